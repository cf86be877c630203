// String hash tables (the declarations the handle code uses; the full
// header comes with the hash-table area).
#pragma once

#include "objfile/kam.h"

bool kam_hash_table_setup_sized(kam_hash_table* table, kam_hash_newfunc make_entry,
                                uint32_t entry_size, uint32_t bucket_count);
void kam_hash_table_dispose(kam_hash_table* table);
