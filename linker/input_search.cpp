// The library search directories (-L, SEARCH_DIR).

#include <cstring>

#include "linker/lang.h"
#include "linker/settings.h"

search_dir_type* search_dir_list;
static search_dir_type** search_dir_tail = &search_dir_list;

void search_dir_add(const char* directory, bool from_cmdline) {
  if (!from_cmdline && link_config.only_cmdline_lib_dirs) return;
  const char* name;
  if (directory[0] == '=')
    name = lang_pool_concat(lang_sysroot, directory + 1);
  else if (strncmp(directory, "$SYSROOT", 8) == 0)
    name = lang_pool_concat(lang_sysroot, directory + 8);
  else
    name = lang_pool_strdup(directory);
  auto* d = static_cast<search_dir_type*>(lang_pool_calloc(sizeof(search_dir_type)));
  d->name = name;
  d->from_cmdline = from_cmdline;
  *search_dir_tail = d;
  search_dir_tail = &d->next;
}

void search_dirs_reset_for_tests() {
  search_dir_list = nullptr;
  search_dir_tail = &search_dir_list;
}
