// Format recognition (the declarations the handle code uses; the full
// header comes with the recognition area).
#pragma once

#include "objfile/kam.h"

bool kam_recognize_format(kam* abfd, kam_format_kind kind);
bool kam_assign_format(kam* abfd, kam_format_kind kind);
