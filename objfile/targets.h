// Target selection (the declarations the handle code uses; the full header
// comes with the target area).
#pragma once

#include "objfile/kam.h"

const kam_format_vector* kam_resolve_target(const char* name, kam* abfd);
