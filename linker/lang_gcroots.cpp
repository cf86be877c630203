// The names that section garbage collection keeps: the entry symbol (the
// default entry "start" when none was named), the -u and EXTERN names, and
// the initialisation and finalisation functions.
#include <vector>

#include "linker/lang.h"
#include "linker/phases.h"
#include "linker/settings.h"
#include "objfile/elflink/elflink.h"

void lang_gc_roots_record() {
  static std::vector<kam_gc_root_name> roots;
  roots.clear();
  roots.push_back({nullptr, entry_symbol_name != nullptr ? entry_symbol_name : "start"});
  for (lang_undef_name* u = lang_undef_list; u != nullptr; u = u->next)
    roots.push_back({nullptr, u->name});
  roots.push_back({nullptr, link_info.init_function != nullptr ? link_info.init_function : "_init"});
  roots.push_back({nullptr, link_info.fini_function != nullptr ? link_info.fini_function : "_fini"});
  for (size_t i = 0; i + 1 < roots.size(); i++) roots[i].next = &roots[i + 1];
  link_info.gc_roots = roots.data();
}
