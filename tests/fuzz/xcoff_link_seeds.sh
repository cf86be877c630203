#!/usr/bin/env bash
# Seeds for xcoff_link_fuzz, written into $1: the XCOFF object seeds.
set -euo pipefail
exec "$(dirname "$0")/xcoff_seeds.sh" "$1"
