// The entry points by which an XCOFF emulation hands the XCOFF linker its
// parameters, imported and exported symbols, explicit sizes and script
// assignments, and the branch-stub lookups that the branch calculators use.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"
#include "support/wildcard.h"

namespace {

bool output_is_xcoff(kam* output) {
  return output != nullptr && output->target != nullptr &&
         output->target->flavour == kam_flavour_xcoff;
}

xcoff_link_hash_entry* xentry(kam_link_hash_entry* h) {
  return reinterpret_cast<xcoff_link_hash_entry*>(h);
}

bool same_name(const char* a, const char* b) { return fname_compare(a, b) == 0; }

}  // namespace

bool xcoff_set_link_params(kam_link_info* info, xcoff_link_params* params) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr) return false;
  t->params = params;
  return true;
}

bool xcoff_set_archive_import_path(kam_link_info* info, kam* archive, const char* path) {
  xcoff_archive_info* a = xcoff_archive_info_for(info, archive);
  if (a == nullptr) return false;
  return xcoff_split_import_path(info->output, path, &a->import_path, &a->import_file);
}

bool xcoff_record_symbol_size(kam* output, kam_link_info* info, kam_link_hash_entry* h,
                              kam_size_type size) {
  if (!output_is_xcoff(output)) return true;
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr) return true;
  auto* r = static_cast<xcoff_size_record*>(kam_obj_alloc(output, sizeof(xcoff_size_record)));
  if (r == nullptr) return false;
  r->entry = xentry(h);
  r->size = size;
  r->next = t->size_list;
  t->size_list = r;
  xentry(h)->flags |= xlh_has_size;
  return true;
}

namespace {

bool set_import_path(kam* output, kam_link_info* info, xcoff_link_hash_entry* h,
                     const char* path, const char* file, const char* member) {
  KAM_ASSERT(h->loader_symbol == nullptr);
  KAM_ASSERT(!(h->flags & xlh_defined) || h->root.def_section == kam_abs_section());
  if (path == nullptr) {
    h->loader_index = -1;
    return true;
  }
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (file == nullptr) file = "";
  if (member == nullptr) member = "";
  int64_t n = 1;
  xcoff_import_file** pp = &t->imports;
  for (; *pp != nullptr; pp = &(*pp)->next, n++) {
    if (same_name((*pp)->path, path) && same_name((*pp)->file, file) &&
        same_name((*pp)->member, member))
      break;
  }
  if (*pp == nullptr) {
    auto* rec =
        static_cast<xcoff_import_file*>(kam_obj_alloc_zeroed(output, sizeof(xcoff_import_file)));
    if (rec == nullptr) return false;
    rec->path = path;
    rec->file = file;
    rec->member = member;
    *pp = rec;
  }
  h->loader_index = n;
  return true;
}

}  // namespace

bool xcoff_import_symbol(kam* output, kam_link_info* info, kam_link_hash_entry* entry,
                         kam_vma value, const char* path, const char* file, const char* member,
                         unsigned syscall_flags) {
  if (!output_is_xcoff(output) || xcoff_link_table_of(info) == nullptr) return true;
  xcoff_link_hash_entry* h = xentry(entry);
  const char* name = h->root.root.string;
  if (name[0] == '.' && value == static_cast<kam_vma>(-1) &&
      h->root.type == link_sym_undefined) {
    // The import is of the function's descriptor.
    xcoff_link_hash_entry* ds = h->descriptor;
    if (ds == nullptr) {
      ds = xentry(kam_link_symbol_find(info->hash, name + 1, true, true, true));
      if (ds == nullptr) return false;
      if (ds->root.type == link_sym_fresh) {
        ds->root.type = link_sym_undefined;
        ds->root.undef_owner = h->root.undef_owner;
      }
      KAM_ASSERT(ds->descriptor == nullptr || ds->descriptor == h);
      ds->flags |= xlh_descriptor;
      ds->descriptor = h;
      h->descriptor = ds;
    }
    if (ds->root.type == link_sym_undefined) h = ds;
  }
  h->flags |= (syscall_flags & (xlh_syscall32 | xlh_syscall64)) | xlh_imported;
  if (value != static_cast<kam_vma>(-1)) {
    if ((h->root.type == link_sym_defined || h->root.type == link_sym_weak_defined) &&
        info->callbacks != nullptr && info->callbacks->on_duplicate_definition != nullptr)
      info->callbacks->on_duplicate_definition(info, &h->root, output, kam_abs_section(), value);
    h->root.type = link_sym_defined;
    h->root.def_section = kam_abs_section();
    h->root.def_value = value;
    h->storage_class = XMC_XO;
  }
  return set_import_path(output, info, h, path, file, member);
}

bool xcoff_export_symbol(kam* output, kam_link_info* info, kam_link_hash_entry* entry) {
  if (!output_is_xcoff(output) || xcoff_link_table_of(info) == nullptr) return true;
  xcoff_link_hash_entry* h = xentry(entry);
  if (h->visibility == 0x2000) return true;
  if (h->visibility == 0x1000) {
    _kam_report_error("%pB: cannot export internal symbol `%s`.", output, h->root.root.string);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  h->flags |= xlh_exported;
  if (!xcoff_mark_entry(info, h)) return false;
  if ((h->flags & xlh_descriptor) && h->descriptor != nullptr &&
      !xcoff_mark_entry(info, h->descriptor))
    return false;
  return true;
}

bool xcoff_count_symbol_reloc(kam* output, kam_link_info* info, const char* name) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (!output_is_xcoff(output) || t == nullptr) return true;
  kam_link_hash_entry* e = kam_link_symbol_find_wrapped(output, info, name, false, false, false);
  if (e == nullptr) {
    _kam_report_error("%s: no such symbol", name);
    kam_set_error(KAM_E_NO_SYMBOLS);
    return false;
  }
  xcoff_link_hash_entry* h = xentry(e);
  h->flags |= xlh_referenced;
  if (t->loader_section != nullptr) {
    h->flags |= xlh_loader_reloc;
    t->loader_info.loader_reloc_count++;
  }
  return xcoff_mark_entry(info, h);
}

bool xcoff_record_assignment(kam* output, kam_link_info* info, const char* name) {
  if (!output_is_xcoff(output) || xcoff_link_table_of(info) == nullptr) return true;
  kam_link_hash_entry* h = kam_link_symbol_find(info->hash, name, true, true, false);
  if (h == nullptr) return false;
  xentry(h)->flags |= xlh_defined;
  return true;
}

// ---------------------------------------------------------------------------
// Branch stubs.

xcoff_stub_type xcoff_branch_needs_stub(asection* sec, const internal_reloc* rel, kam_vma target,
                                        xcoff_link_hash_entry* h) {
  if (rel->r_type != 0x0a && rel->r_type != 0x1a) return xcoff_stub_none;
  if (h == nullptr) return xcoff_stub_none;
  const kam_vma site = (sec->output_section != nullptr ? sec->output_section->vma : 0) +
                       sec->output_offset + (rel->r_vaddr - sec->vma);
  const int64_t distance = static_cast<int64_t>(target - site);
  if (distance >= -0x2000000 && distance < 0x2000000) return xcoff_stub_none;
  if (h->descriptor == nullptr) return xcoff_stub_none;
  if ((h->root.type == link_sym_defined || h->root.type == link_sym_weak_defined) &&
      kam_is_abs_section(h->root.def_section))
    return xcoff_stub_none;
  return h->storage_class == XMC_GL ? xcoff_stub_shared : xcoff_stub_indirect;
}

namespace {

kam_vma output_address(asection* s) {
  return (s->output_section != nullptr ? s->output_section->vma : 0) + s->output_offset;
}

bool within_reach(kam_vma a, kam_vma b) {
  const int64_t d = static_cast<int64_t>(a - b);
  return d > -0x2000000 && d < 0x2000000;
}

}  // namespace

// The stub csect that serves branches from SEC, and its number in the stub
// file; NULL when none is in reach.
asection* xcoff_stub_csect_for(asection* sec, kam_link_info* info, unsigned* number) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr || t->params == nullptr || t->params->stub_file == nullptr) return nullptr;
  const kam_vma start = output_address(sec);
  const kam_vma end = start + sec->size;
  unsigned n = 0;
  for (asection* s = t->params->stub_file->sections; s != nullptr; s = s->next, n++) {
    const kam_vma s_start = output_address(s);
    const kam_vma s_end = s_start + s->size;
    if (within_reach(s_end, start) && within_reach(end, s_start)) {
      if (number != nullptr) *number = n;
      return s;
    }
  }
  return nullptr;
}

bool xcoff_stub_name(unsigned csect_number, const char* target, char* buf, size_t size) {
  char csect[32];
  snprintf(csect, sizeof csect, "@FIX%u", csect_number);
  const int n = target[0] == '.' ? snprintf(buf, size, ".%s.tramp%s", csect, target)
                                 : snprintf(buf, size, ".%s.tramp.%s", csect, target);
  return n >= 0 && static_cast<size_t>(n) < size;
}

xcoff_stub_entry* xcoff_find_stub(asection* sec, xcoff_link_hash_entry* h, kam_link_info* info) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr || h == nullptr) return nullptr;
  unsigned number = 0;
  if (xcoff_stub_csect_for(sec, info, &number) == nullptr) return nullptr;
  const char* target = h->root.root.string;
  const size_t size = strlen(target) + 32;
  auto* name = static_cast<char*>(kam_heap_alloc(size));
  if (name == nullptr) return nullptr;
  xcoff_stub_entry* e = nullptr;
  if (xcoff_stub_name(number, target, name, size))
    e = reinterpret_cast<xcoff_stub_entry*>(kam_hash_find(&t->stub_table, name, false, false));
  free(name);
  return e;
}

bool xcoff_generate_rtinit(kam* abfd, const char* init, const char* fini, bool rtld) {
  const xcoff_format_ops* ops = xcoff_ops_of(abfd);
  if (ops->build_rtinit == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (!kam_switch_to_memory_writing(abfd)) return false;
  if (!ops->build_rtinit(abfd, init, fini, rtld)) return false;
  abfd->kind = kam_kind_object;
  abfd->direction = kam_dir_both;
  abfd->position = 0;
  return true;
}
