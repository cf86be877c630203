// The symbol-name tables that options fill: names to trace (-y), undefined
// names not to report (--ignore-unresolved-symbol), names to wrap (--wrap)
// and the names a retain-symbols file keeps.  Each is created on first use
// and hung on the link settings.
#pragma once

#include "objfile/link_info.h"

void main_trace_symbol_add(const char* name);
void main_ignore_unresolved_add(kam_link_info* info, const char* name);
void main_wrap_symbol_add(const char* name);
// Reads the white-space separated names of PATH into the keep table and
// makes the link keep only those.
void main_retain_symbols_read(const char* path);

// Tests only: release the tables and clear their pointers.
void name_tables_reset_for_tests();
