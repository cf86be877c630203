// Prints what the scripts built (the statement tree, memory regions,
// program headers, version nodes and the other script settings) back as
// script text that parses into the same records.
#pragma once

#include <cstdio>

void lang_script_print(FILE* f);
