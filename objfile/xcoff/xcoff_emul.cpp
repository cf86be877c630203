// The entry points by which an XCOFF emulation hands the XCOFF linker its
// parameters, imported and exported symbols, explicit sizes and script
// assignments, and the branch-stub lookups that the branch calculators use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"
#include "support/wildcard.h"

namespace {

// A false result means that the job is not for XCOFF, not that something went wrong: the entry
// points for sizes, imports, exports, relocation counts and assignments then return true without
// doing anything. A null output or one without a target counts as not XCOFF.
bool output_is_xcoff(kam* output) {
  return output != nullptr && output->target != nullptr &&
         output->target->flavour == kam_flavour_xcoff;
}

xcoff_link_hash_entry* xentry(kam_link_hash_entry* h) {
  return reinterpret_cast<xcoff_link_hash_entry*>(h);
}

bool same_name(const char* a, const char* b) { return fname_compare(a, b) == 0; }

}  // namespace

// Keeps the pointer, not a copy, so PARAMS must outlive the link. Stub lookup, sizing and writing
// all read it back through the table, and without it they find or make no stubs.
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

// Puts the new record at the head of the list. The global-symbol writer takes the first record
// that matches an entry, so a second size for the same symbol wins: after 8 and then 16, 16 is
// written. The flag tells that writer whether to search the list.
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

// Gives H the number of its import file, held in loader_index: -1 without a path, otherwise the
// one-based place of the path, file and member triple in the table's list. Equal triples share one
// record. The record keeps the caller's string pointers, so the strings must live as long as the
// link.
bool xcoff_set_import_path(kam* output, kam_link_info* info, xcoff_link_hash_entry* h,
                     const char* path, const char* file, const char* member) {
  // The import must be settled before H gets its loader symbol, since loader_index later serves as
  // the number of that symbol.
  KAM_ASSERT(h->loader_symbol == nullptr);
  KAM_ASSERT(!(h->flags & xlh_defined) || h->root.def_section == kam_abs_section());
  if (path == nullptr) {
    h->loader_index = -1;
    return true;
  }
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (file == nullptr) file = "";
  if (member == nullptr) member = "";
  // Numbers start at 1 because number 0 in an XCOFF import table belongs to the library search
  // path.
  int64_t n = 1;
  xcoff_import_file** pp = &t->imports;
  // PP ends either on the matching record or on the null link at the tail, and N counts along with
  // it. With two records and no match, N is 3 and the new record is hung on the second one's next
  // link.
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

// A VALUE of -1 means that the import has no fixed address; another value makes H an absolute
// symbol. For an undefined dot name without an address, the import moves to the descriptor if that
// is undefined too, so importing .foo marks foo.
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
      // Skipping the dot gives the descriptor's name. A fresh entry was just made by the lookup,
      // so it becomes undefined and takes over the owner of the code symbol's reference; an entry
      // already known keeps its state.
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
  // The mask lets through the two system-call bits alone, so other bits in SYSCALL_FLAGS cannot
  // change the entry's state.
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
  return xcoff_set_import_path(output, info, h, path, file, member);
}

// Visibility 0x2000 is passed over quietly as a success, while 0x1000 is an error. An exported
// entry is marked so that garbage collection keeps it; for a descriptor, the code entry it points
// to is marked as well.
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

// Announces a relocation that a script will ask for by symbol name. The final link writes a loader
// relocation for it when there is a loader section, so it must be counted here, before that
// section is sized. An unknown name is an error.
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

// The lookup may create the entry, so a script can assign a symbol that no input mentions. Null
// therefore means that the lookup itself failed.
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
  // Stubs are for these two branch types and for global targets. A stub reaches its target through
  // the descriptor's TOC entry, so a target without a descriptor gets none, however far away it
  // is.
  if (rel->r_type != R_BR && rel->r_type != R_RBR) return xcoff_stub_none;
  if (h == nullptr) return xcoff_stub_none;
  const kam_vma site = (sec->output_section != nullptr ? sec->output_section->vma : 0) +
                       sec->output_offset + (rel->r_vaddr - sec->vma);
  const int64_t distance = static_cast<int64_t>(target - site);
  // A branch holds a signed 26-bit byte displacement: -0x2000000 still fits, 0x2000000 does not.
  // The final link makes the same test, and both must agree or it would look for a stub that was
  // never sized.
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
  // Both extremes must be in reach: from the start of SEC to the end of the stub csect, and from
  // the end of SEC back to the stub csect's start. For SEC at 0x10000000 of size 0x1000 and a stub
  // csect at 0x11000000 of size 0x100, the distances are 0x1000100 and -0xfff000, so it serves.
  // The first fit in list order wins.
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr || t->params == nullptr || t->params->stub_file == nullptr) return nullptr;
  const kam_vma start = output_address(sec);
  const kam_vma end = start + sec->size;
  unsigned n = 0;
  // N counts each section of the stub file, fitting or not, so the number matches the place from
  // which the csect's @FIX name was made.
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

// Looks up only and creates nothing. The key depends on the csect chosen for SEC, so addresses
// must be those that the last sizing pass saw; otherwise another csect may be picked and the stub
// not found.
xcoff_stub_entry* xcoff_find_stub(asection* sec, xcoff_link_hash_entry* h, kam_link_info* info) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr || h == nullptr) return nullptr;
  unsigned number = 0;
  if (xcoff_stub_csect_for(sec, info, &number) == nullptr) return nullptr;
  const char* target = h->root.root.string;
  // The text around the target needs at most 22 characters, 10 of them digits, plus the
  // terminator, so 32 extra bytes are enough.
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
  // After the build, the handle is set up like an opened object at position 0, so that it can be
  // read back.
  abfd->kind = kam_kind_object;
  abfd->direction = kam_dir_both;
  abfd->position = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Sizing branch stubs.

namespace {

bool is_defined_entry(const xcoff_link_hash_entry* h) {
  return h->root.type == link_sym_defined || h->root.type == link_sym_weak_defined;
}

// The stub csect for SEC, made through the emulation when none is in reach.
asection* stub_csect_making(asection* sec, kam_link_info* info, unsigned* number) {
  asection* cs = xcoff_stub_csect_for(sec, info, number);
  if (cs != nullptr) return cs;
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t->params->make_stub_section == nullptr) return nullptr;
  cs = t->params->make_stub_section(".pr", sec);
  if (cs == nullptr) return nullptr;
  unsigned n = 0;
  // Counts to the new csect's place in the list, which is the number that xcoff_stub_csect_for
  // will report for it later.
  for (asection* s = t->params->stub_file->sections; s != nullptr && s != cs; s = s->next) n++;
  if (n > 999999) return nullptr;
  cs->section_state.gc_kept = 1;
  cs->alignment_power = 2;
  // Sets the csect right behind SEC on a 4-byte boundary: offset 0x100 and size 0x16 give 0x118.
  // The pass in progress uses this place for its reach tests until a new layout is made.
  cs->output_offset = sec->output_offset + ((sec->size + 3) & ~kam_size_type{3});
  char name[32];
  snprintf(name, sizeof name, "@FIX%u", n);
  kam_link_hash_entry* slot = nullptr;
  if (!_kam_generic_link_add_one_symbol(info, t->params->stub_file, name, KAM_SYM_GLOBAL, cs, 0,
                                        nullptr, true, false, &slot) ||
      slot == nullptr)
    return nullptr;
  auto* h = xentry(slot);
  h->storage_class = XMC_PR;
  h->flags |= xlh_marked | xlh_defined;
  *number = n;
  return cs;
}

}  // namespace

// Repeats whole passes over the branches of the XCOFF inputs, because new stubs move code and can
// push other branches out of reach. A pass that makes no stub ends the loop. Sizes, relocation
// counts and TOC entries are settled here; the code is written later by xcoff_write_stubs.
bool xcoff_size_stubs(kam_link_info* info) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr || t->params == nullptr || t->params->stub_file == nullptr) return true;
  kam* output = info->output;
  const bool is64 = xcoff_is64(output);
  const xcoff_format_ops* ops = xcoff_ops_of(output);
  for (;;) {
    bool made = false;
    for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
      if (in->target->flavour != kam_flavour_xcoff || xcoff_data(in) == nullptr) continue;
      xcoff_object_data* d = xcoff_data(in);
      if (d->symbol_hashes == nullptr) continue;
      for (asection* sec = in->sections; sec != nullptr; sec = sec->next) {
        if (sec->reloc_count == 0 || sec->output_section == nullptr ||
            !sec->section_state.gc_kept)
          continue;
        internal_reloc* relocs = xcoff_read_internal_relocs(in, sec, true, nullptr, false, nullptr);
        if (relocs == nullptr) return false;
        for (uint32_t k = 0; k < sec->reloc_count; k++) {
          const internal_reloc& r = relocs[k];
          if ((r.r_type != R_BR && r.r_type != R_RBR) ||
              static_cast<uint32_t>(r.r_symndx) == 0xffffffffu)
            continue;
          if (r.r_symndx >= d->raw_syment_count) {
            _kam_assert_warning(__FILE__, __LINE__);
            continue;
          }
          xcoff_link_hash_entry* h = d->symbol_hashes[r.r_symndx];
          if (h == nullptr) continue;  // a local target never needs a stub
          // An undefined target has no address to measure, so it ends the sizing with an error.
          if (!is_defined_entry(h)) {
            kam_set_error(KAM_E_BAD_VALUE);
            return false;
          }
          const kam_vma target = h->root.def_value +
                                 (h->root.def_section->output_section != nullptr
                                      ? h->root.def_section->output_section->vma
                                      : 0) +
                                 h->root.def_section->output_offset;
          const xcoff_stub_type type = xcoff_branch_needs_stub(sec, &r, target, h);
          if (type == xcoff_stub_none) continue;
          unsigned number = 0;
          asection* cs = stub_csect_making(sec, info, &number);
          if (cs == nullptr) {
            _kam_report_error("%pB: Unable to find a stub csect in rangeof relocation at %#lx "
                              "targeting'%s'",
                              in, static_cast<unsigned long>(r.r_vaddr), h->root.root.string);
            kam_set_error(KAM_E_BAD_VALUE);
            return false;
          }
          const char* tname = h->root.root.string;
          const size_t size = strlen(tname) + 32;
          std::string name(size, '\0');
          if (!xcoff_stub_name(number, tname, name.data(), size)) return false;
          auto* stub = reinterpret_cast<xcoff_stub_entry*>(
              kam_hash_find(&t->stub_table, name.c_str(), true, true));
          if (stub == nullptr) {
            _kam_report_error("%pB: Cannot create stub entry '%s'", in, name.c_str());
            kam_set_error(KAM_E_BAD_VALUE);
            return false;
          }
          if (stub->stub_csect != nullptr) continue;  // made by an earlier call
          char csect_name[32];
          snprintf(csect_name, sizeof csect_name, "@FIX%u", number);
          stub->stub_csect =
              xentry(kam_link_symbol_find(info->hash, csect_name, false, false, false));
          // The stub takes the current end of the csect, which then grows by the template's size.
          // The relocation count grows by one as well, matching the single TOC relocation that the
          // final link adds for each stub.
          stub->stub_offset = cs->size;
          cs->size += type == xcoff_stub_shared ? ops->stub_shared_size : ops->stub_indirect_size;
          cs->reloc_count++;
          xcoff_link_hash_entry* ds = h->descriptor;
          stub->target = ds;
          // A descriptor that garbage collection dropped is needed again, as the stub loads
          // through it. Its section gets back the size saved in rawsize and two relocations, one
          // for the code address and one for the TOC address.
          if (!(ds->flags & xlh_marked)) {
            if (is_defined_entry(ds) && ds->root.def_section != nullptr &&
                ds->root.def_section->size == 0 && ds->root.def_section->rawsize != 0) {
              ds->root.def_section->size = ds->root.def_section->rawsize;
              ds->root.def_section->reloc_count = 2;
            }
            if (!xcoff_mark_entry(info, ds)) return false;
          }
          // Without a TOC entry for the descriptor, one is reserved at the end of the linker's TOC
          // section, 8 or 4 bytes wide. The value -2 in output_index makes the final link write
          // the symbol, and the set-TOC flag makes it fill the entry.
          if (ds->toc_section == nullptr && t->toc_section != nullptr) {
            asection* tc = t->toc_section;
            ds->toc_section = tc;
            ds->toc_offset = static_cast<int64_t>(tc->size);
            tc->size += is64 ? 8 : 4;
            tc->section_state.gc_kept = 1;
            tc->reloc_count++;
            t->loader_info.loader_reloc_count++;
            ds->output_index = -2;
            ds->flags |= xlh_set_toc;
          }
          stub->stub_type = type;
          stub->target_section = h->root.def_section;
          made = true;
        }
      }
    }
    if (!made) return true;
    if (t->loader_section != nullptr) {
      // Counts changed: the header is measured again.
      t->loader_header.version = 0;
      if (!xcoff_size_loader_header(output, info)) return false;
    }
    if (t->params->relayout != nullptr) t->params->relayout();
  }
}

// ---------------------------------------------------------------------------
// Writing branch stubs.

namespace {

struct stub_writing {
  kam_link_info* info;
  kam* output;
};

// Copies the instruction template for one stub as it stands; the TOC displacement is put in during
// the final link. Entries without a csect are passed over, and each path returns true, so the walk
// covers the whole table.
bool xcoff_write_one_stub(kam_hash_entry* e, void* data) {
  auto* w = static_cast<stub_writing*>(data);
  auto* stub = reinterpret_cast<xcoff_stub_entry*>(e);
  if (stub->stub_csect == nullptr) return true;
  if (stub->target_section != nullptr && stub->target_section->output_section == nullptr &&
      w->info->non_contiguous_regions && w->info->callbacks != nullptr &&
      w->info->callbacks->print_error != nullptr)
    w->info->callbacks->print_error(
        "%F%P: Could not assign `%pA' to an output section. Retry without "
        "--enable-non-contiguous-regions.\n",
        stub->target_section);
  const xcoff_format_ops* ops = xcoff_ops_of(w->output);
  const uint32_t* code = nullptr;
  uint32_t size = 0;
  if (stub->stub_type == xcoff_stub_indirect) {
    code = ops->stub_indirect_code;
    size = ops->stub_indirect_size;
  } else if (stub->stub_type == xcoff_stub_shared) {
    code = ops->stub_shared_code;
    size = ops->stub_shared_size;
  } else {
    _kam_assert_warning(__FILE__, __LINE__);
    return true;
  }
  KAM_ASSERT(stub->target != nullptr && stub->target->toc_section != nullptr);
  asection* cs = stub->stub_csect->root.def_section;
  // The offset is checked before it is subtracted, so the room left cannot wrap around.
  if (cs == nullptr || cs->contents == nullptr || code == nullptr ||
      stub->stub_offset > cs->size || size > cs->size - stub->stub_offset)
    return true;
  kam_byte* p = cs->contents + stub->stub_offset;
  for (uint32_t i = 0; i < size / 4; i++) w->output->target->data_store32(code[i], p + 4 * i);
  return true;
}

}  // namespace

// Buffers come first, since the walk skips a stub whose csect has none. They start zeroed, and the
// contents flag set here is what makes the final link write these sections to the output.
bool xcoff_write_stubs(kam_link_info* info) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr || t->params == nullptr || t->params->stub_file == nullptr) return true;
  kam* stubs = t->params->stub_file;
  for (asection* s = stubs->sections; s != nullptr; s = s->next) {
    s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(stubs, s->size));
    if (s->contents == nullptr && s->size != 0) return false;
    s->flags |= KAM_SEC_HAS_CONTENTS | KAM_SEC_IN_MEMORY;
  }
  stub_writing w{info, info->output};
  kam_hash_walk(&t->stub_table, xcoff_write_one_stub, &w);
  return true;
}
