// What the linker's PowerPC64 emulations use of the port: the link table and
// its parameter record, the linkage sections, the file and section records,
// function descriptors, the TOC base, the stubs, the TLS decisions and the
// TOC groups.
#pragma once

#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_linkage.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/ppc64/ppc64_relocate.h"
#include "objfile/ppc64/ppc64_stubs.h"
#include "objfile/ppc64/ppc64_tls.h"
#include "objfile/ppc64/ppc64_toc.h"
