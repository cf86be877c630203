// Architecture descriptions (the declarations the handle code uses; the
// full header comes with the architecture area).
#pragma once

#include "objfile/kam.h"

// The description of every new handle; in no chain.
extern const kam_cpu_desc kam_cpu_unknown;
