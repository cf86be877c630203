// Core-file queries: which command produced a core file, the signal that
// ended it, its process id and whether it belongs to an executable.
#pragma once

#include "objfile/kam.h"

char* kam_core_crash_command(kam* abfd);
int kam_core_crash_signal(kam* abfd);
int kam_core_process_id(kam* abfd);
bool kam_core_fits_executable(kam* core, kam* exec);
bool _kam_generic_core_fits_executable(kam* core, kam* exec);
