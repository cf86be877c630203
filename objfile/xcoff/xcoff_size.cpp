// Preparing an XCOFF output before addresses are assigned: marking the
// csects and symbols that the output keeps (garbage collection of csects),
// deciding the loader symbols and loader relocations, sizing the ".loader"
// section, and writing its header, import-file table and strings once the
// sizes are final.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

namespace {

xcoff_link_hash_entry* xentry(kam_link_hash_entry* h) {
  return reinterpret_cast<xcoff_link_hash_entry*>(h);
}

bool is_defined(const xcoff_link_hash_entry* h) {
  return h->root.type == link_sym_defined || h->root.type == link_sym_weak_defined;
}

// The absolute, undefined, common and indirect sections hold no csect contents, so marking treats
// them as already handled.
bool is_fixed_section(const asection* s) {
  return kam_is_abs_section(s) || kam_is_und_section(s) || kam_is_com_section(s) ||
         kam_is_ind_section(s);
}

}  // namespace

// Whether a relocation of kind TYPE against H (or a local symbol when H is
// NULL) from a section whose output section is OUTSEC needs a loader
// relocation: the thread-local kinds always, the TOC-relative ones never,
// an address (R_POS, R_NEG, R_RL, R_RLA) unless its symbol is absolute or
// the section read-only, any other kind only for an entry nothing defines
// that is not called.
bool xcoff_needs_loader_reloc(unsigned type, const xcoff_link_hash_entry* h,
                              const asection* outsec) {
  switch (type) {
    case R_TLS: case R_TLS_IE: case R_TLS_LD: case R_TLS_LE: case R_TLSM: case R_TLSML:
      return true;
    case R_TOC: case R_GL: case R_TCL: case R_TRL: case R_TRLA:
      return false;
    case R_POS: case R_NEG: case R_RL: case R_RLA:
      // An absolute address stays the same wherever the module is loaded. A symbol with
      // rel_from_abs set skips this exemption and goes on to the read-only test.
      if (h != nullptr && is_defined(h) && !h->root.rel_from_abs &&
          (kam_is_abs_section(h->root.def_section) ||
           (h->root.def_section->output_section != nullptr &&
            kam_is_abs_section(h->root.def_section->output_section))))
        return false;
      // A null outsec counts as writable and so needs the loader relocation.
      return outsec == nullptr || !(outsec->flags & KAM_SEC_READONLY);
    default:
      return h != nullptr && !is_defined(h) && h->root.type != link_sym_common &&
             !(h->flags & xlh_called);
  }
}

namespace {

// State carried through the marking recursion and, by way of visit, through the hash table walks;
// failed is how a walk callback reports an error to the caller.
struct sizing {
  kam* output;
  kam_link_info* info;
  xcoff_link_table* table;
  bool failed;
};

bool xcoff_mark_section(sizing* z, asection* sec);

// Marks H and what it depends on, in mutual recursion with xcoff_mark_section. An undefined symbol
// is first given a source: a descriptor made by the linker, an import, or glue code for a call.
// This grows sections and counts loader relocations, so marking must precede any use of those
// sizes.
bool mark_entry(sizing* z, xcoff_link_hash_entry* h) {
  if (h->flags & xlh_marked) return true;
  // Set before any recursion, so that cycles end here and space for glue or a descriptor is
  // reserved once per symbol.
  h->flags |= xlh_marked;
  xcoff_link_table* t = z->table;
  const bool is64 = xcoff_is64(z->output);
  if (!(h->flags & (xlh_imported | xlh_defined)) && !kam_link_relocatable(z->info) &&
      (h->root.type == link_sym_undefined || h->root.type == link_sym_weak_undefined)) {
    const char* name = h->root.root.string;
    // Function foo has its code under .foo and its descriptor under foo. If foo is undefined but
    // .foo is defined code, the two are linked both ways so that the descriptor can be made below.
    if (!(h->flags & xlh_descriptor) && name[0] != '.') {
      std::string dotted = std::string(".") + name;
      xcoff_link_hash_entry* code =
          xentry(kam_link_symbol_find(z->info->hash, dotted.c_str(), false, false, true));
      if (code != nullptr && is_defined(code) && code->storage_class == XMC_PR) {
        h->flags |= xlh_descriptor;
        h->descriptor = code;
        code->descriptor = h;
      }
    }
    xcoff_link_hash_entry* code = h->descriptor;
    if ((h->flags & xlh_descriptor) && code != nullptr && is_defined(code) &&
        t->descriptor_section != nullptr) {
      // The linker makes the descriptor.
      asection* ds = t->descriptor_section;
      h->root.type = link_sym_defined;
      h->root.def_section = ds;
      // The descriptor takes the section's current end, so this must precede the growth of size:
      // with size 24 and 12-byte descriptors it lands at 24, the next at 36.
      h->root.def_value = ds->size;
      h->storage_class = XMC_DS;
      h->flags |= xlh_defined;
      ds->size += xcoff_ops_of(z->output)->descriptor_size;
      // A descriptor holds two addresses, of the code and of the TOC, and each needs a section
      // relocation and a loader relocation. Both targets are marked below so that the output keeps
      // them.
      ds->reloc_count += 2;
      t->loader_info.loader_reloc_count += 2;
      if (!mark_entry(z, code)) return false;
      if (t->toc_section != nullptr && !xcoff_mark_section(z, t->toc_section)) return false;
    } else if (!(h->flags & xlh_called) || h->descriptor == nullptr ||
               t->linkage_section == nullptr) {
      // Reached when H is not called or glue cannot be built. A symbol that a shared object
      // defines is left as it is; any other becomes an import.
      if (!(h->flags & xlh_defined_shared)) {
        h->flags |= xlh_was_undefined | xlh_imported;
        // Runtime linking imports from the file "..", which is appended if the list lacks it.
        // Numbers start at 1 because entry 0 of the import table is the library path: after two
        // other files the new one gets 3.
        if (t->runtime_linking) {
          xcoff_import_file* rec = nullptr;
          int64_t n = 1;
          xcoff_import_file** pp = &t->imports;
          for (; *pp != nullptr; pp = &(*pp)->next, n++)
            if (strcmp((*pp)->path, "") == 0 && strcmp((*pp)->file, "..") == 0 &&
                strcmp((*pp)->member, "") == 0) {
              rec = *pp;
              break;
            }
          if (rec == nullptr) {
            rec = static_cast<xcoff_import_file*>(
                kam_obj_alloc_zeroed(z->output, sizeof(xcoff_import_file)));
            if (rec == nullptr) return false;
            rec->path = "";
            rec->file = "..";
            rec->member = "";
            *pp = rec;
          }
          h->loader_index = n;
        } else {
          // No import file is known; xcoff_build_loader_symbol turns this negative value into
          // ifile 0.
          h->loader_index = -1;
        }
      }
    } else {
      // Glue code for a call to a function the link does not define.
      xcoff_link_hash_entry* ds = h->descriptor;
      KAM_ASSERT(!is_defined(ds) && !(ds->flags & xlh_defined));
      const bool was_undefined = ds->root.type == link_sym_undefined;
      if (!mark_entry(z, ds)) return false;
      if (was_undefined) h->flags |= xlh_was_undefined;
      asection* gl = t->linkage_section;
      h->root.type = link_sym_defined;
      h->root.def_section = gl;
      // As with descriptors, the glue's offset is read before the section grows.
      h->root.def_value = gl->size;
      h->storage_class = XMC_GL;
      h->flags |= xlh_defined;
      gl->size += xcoff_ops_of(z->output)->glink_size;
      // One TOC slot per descriptor, 4 or 8 bytes wide, serves the glue. A descriptor that already
      // has a slot reuses it, so no further space or relocation is counted.
      if (ds->toc_section == nullptr && t->toc_section != nullptr) {
        asection* tc = t->toc_section;
        ds->toc_section = tc;
        ds->toc_offset = static_cast<int64_t>(tc->size);
        tc->size += is64 ? 8 : 4;
        tc->reloc_count++;
        t->loader_info.loader_reloc_count++;
        ds->output_index = -2;
        // xlh_loader_reloc makes the still undefined descriptor qualify for a loader symbol in
        // xcoff_build_loader_symbol.
        ds->flags |= xlh_set_toc | xlh_loader_reloc;
        if (!xcoff_mark_section(z, tc)) return false;
      }
    }
  }
  // Tested after the block above, which may just have defined H in the descriptor or linkage
  // section.
  if (is_defined(h) && h->root.def_section != nullptr &&
      !is_fixed_section(h->root.def_section) &&
      !xcoff_mark_section(z, h->root.def_section))
    return false;
  if (h->toc_section != nullptr && !xcoff_mark_section(z, h->toc_section)) return false;
  return true;
}

// Keeps a section and follows its references: first the symbols lying in it, then the targets of
// its relocations. Setting gc_kept beforehand ends cycles and makes its loader relocations count
// once. False means failure; a section already kept is a success.
bool xcoff_mark_section(sizing* z, asection* sec) {
  if (sec == nullptr || is_fixed_section(sec) || sec->section_state.gc_kept) return true;
  sec->section_state.gc_kept = 1;
  kam* owner = sec->owner;
  // Sections without an owner or of another format are kept but not followed, since the steps
  // below work on XCOFF records.
  if (owner == nullptr || owner->target != z->output->target) return true;
  xcoff_object_data* d = xcoff_data(owner);
  coff_section_record* rec = coff_section_data(sec);
  auto* cs = rec != nullptr ? static_cast<xcoff_csect_record*>(rec->extension) : nullptr;
  if (cs != nullptr && d->symbol_hashes != nullptr && d->csects != nullptr) {
    // The range may include slots of other csects, hence the comparison with csects[i]. A negative
    // first_symbol skips the loop.
    for (int64_t i = cs->first_symbol; i >= 0 && i <= cs->last_symbol &&
                                       static_cast<uint64_t>(i) < d->raw_syment_count;
         i++) {
      xcoff_link_hash_entry* h = d->symbol_hashes[i];
      if (h != nullptr && d->csects[i] == sec && !(h->flags & xlh_marked) &&
          !mark_entry(z, h))
        return false;
    }
  }
  if (sec->reloc_count == 0 || cs == nullptr) return true;
  internal_reloc* relocs = xcoff_read_internal_relocs(owner, sec, true, nullptr, false, nullptr);
  if (relocs == nullptr) return false;
  // Relocations in debugging sections still keep their targets but add nothing for the loader.
  const bool loader = z->table->loader_section != nullptr && !(sec->flags & KAM_SEC_DEBUGGING);
  for (uint32_t k = 0; k < sec->reloc_count; k++) {
    const internal_reloc& r = relocs[k];
    if (r.r_symndx >= d->raw_syment_count) continue;
    xcoff_link_hash_entry* h = d->symbol_hashes != nullptr ? d->symbol_hashes[r.r_symndx] : nullptr;
    if (h != nullptr) {
      if (!mark_entry(z, h)) return false;
    } else if (d->csects != nullptr && d->csects[r.r_symndx] != nullptr &&
               d->csects[r.r_symndx] != sec && !xcoff_mark_section(z, d->csects[r.r_symndx])) {
      return false;
    }
    // Asked only after mark_entry, which may have defined H as glue or a descriptor or made it an
    // import; an earlier answer could count a relocation for a symbol the linker goes on to
    // define.
    if (loader && xcoff_needs_loader_reloc(r.r_type, h, sec->output_section)) {
      z->table->loader_info.loader_reloc_count++;
      if (h != nullptr) h->flags |= xlh_loader_reloc;
    }
  }
  if (!z->info->keep_memory) coff_section_data(sec)->relocs = nullptr;
  return true;
}

// Whether ARCHIVE has a member that is a shared object: decided once per
// archive, by walking its members, and kept in its archive record.
bool xcoff_archive_has_shared_member(kam_link_info* info, kam* archive) {
  xcoff_archive_info* a = xcoff_archive_info_for(info, archive);
  if (a == nullptr) return false;
  // The walk stops at the first shared member. The separate known flag lets a negative answer be
  // remembered too.
  if (!a->shared_member_known) {
    bool shared = false;
    for (kam* m = kam_open_next_member(archive, nullptr); m != nullptr && !shared;
         m = kam_open_next_member(archive, m))
      shared = kam_recognize_format(m, kam_kind_object) && (m->file_flags & KAM_FILE_DYNAMIC);
    a->has_shared_member = shared;
    a->shared_member_known = 1;
  }
  return a->has_shared_member;
}

// A section without an owner, or whose owner did not come from an archive, gives false.
bool is_defined_in_member(const xcoff_link_hash_entry* h) {
  return is_defined(h) && h->root.def_section->owner != nullptr &&
         h->root.def_section->owner->archive != nullptr;
}

// The test of the "export all" mode: no name beginning with "_", and
// nothing defined in an archive member unless a shared object defines it.
bool xcoff_export_all_eligible(const xcoff_link_hash_entry* h) {
  if (h->root.root.string[0] == '_') return false;
  return (h->flags & xlh_defined_shared) || !is_defined(h) || !is_defined_in_member(h);
}

// Whether the export mode exports H: a global that an ordinary input (and
// no shared object) defines, not a code symbol, not internal or hidden,
// and not defined in a member of an archive that holds a shared object.
bool is_export_candidate(sizing* z, const xcoff_link_hash_entry* h) {
  if (!(h->flags & xlh_defined) || (h->flags & xlh_defined_shared)) return false;
  const char* name = h->root.root.string;
  if (name[0] == '.' || h->visibility == 0x1000 || h->visibility == 0x2000) return false;
  const uint32_t mode = z->table->loader_info.export_mode;
  // Value 2 in the mode exports each candidate, value 1 only those passing
  // xcoff_export_all_eligible, and neither exports nothing. So _foo is refused under mode 1 but
  // accepted under mode 2.
  if (!(mode & 3)) return false;
  if (is_defined_in_member(h) &&
      xcoff_archive_has_shared_member(z->info, h->root.def_section->owner->archive))
    return false;
  return (mode & 2) || xcoff_export_all_eligible(h);
}

struct visit {
  sizing* z;
};

// Marks an entry that the export mode exports.
bool xcoff_export_candidate(kam_link_hash_entry* e, void* data) {
  sizing* z = static_cast<visit*>(data)->z;
  xcoff_link_hash_entry* h = xentry(e);
  // Exported symbols act as further roots of the collection. The error goes into failed, which the
  // caller checks after the walk.
  if (is_export_candidate(z, h) && !mark_entry(z, h)) z->failed = true;
  return !z->failed;
}

// Decides whether an entry gets a loader symbol, and makes it.
bool xcoff_build_loader_symbol(kam_link_hash_entry* e, void* data) {
  sizing* z = static_cast<visit*>(data)->z;
  xcoff_link_table* t = z->table;
  xcoff_link_hash_entry* h = xentry(e);
  // __rtinit received its loader symbol and index before the walk.
  if (h->flags & xlh_rtinit) return true;
  // The collection leaves sections of other formats in place, so symbols defined there are marked
  // here instead of being skipped by the next test.
  if (t->gc_done && !(h->flags & xlh_marked) && is_defined(h) &&
      h->root.def_section->owner != nullptr &&
      h->root.def_section->owner->target != z->output->target)
    h->flags |= xlh_marked;
  if (t->gc_done && !(h->flags & xlh_marked)) return true;
  // A common symbol that survived gets its space now: its section is still empty and takes the
  // size recorded in the entry.
  if (h->root.type == link_sym_common && h->root.common != nullptr &&
      h->root.common->section != nullptr && h->root.common->section->size == 0) {
    KAM_ASSERT(h->root.common->section->flags & KAM_SEC_COMMON);
    h->root.common->section->size = h->root.common_size;
  }
  if (t->loader_section != nullptr && is_export_candidate(z, h)) h->flags |= xlh_exported;
  // An undefined symbol has no address to export, so it is reported and gets no loader symbol, but
  // the walk goes on.
  if ((h->flags & xlh_exported) && (h->flags & xlh_was_undefined)) {
    _kam_report_error("warning: attempt to export undefined symbol `%s'", h->root.root.string);
    return true;
  }
  // Exports and the entry point need a loader symbol, and so do undefined targets of loader
  // relocations. Defined and common targets do not, as a relocation can refer to their section.
  const bool wanted = (h->flags & (xlh_exported | xlh_entry)) ||
                      ((h->flags & xlh_loader_reloc) && !is_defined(h) &&
                       h->root.type != link_sym_common);
  if (!wanted || (h->flags & xlh_ldsym_built)) return true;
  auto* ls = static_cast<xcoff_loader_symbol*>(
      kam_obj_alloc_zeroed(z->output, sizeof(xcoff_loader_symbol)));
  if (ls == nullptr) {
    t->loader_info.failed = true;
    return false;
  }
  // loader_index still holds the import file number here and is overwritten with the symbol index
  // below, so ifile must be taken first.
  if (h->flags & xlh_imported) {
    if (h->flags & xlh_descriptor) ls->smclas = XMC_DS;
    ls->ifile = h->loader_index > 0 ? static_cast<uint32_t>(h->loader_index) : 0;
  }
  h->loader_symbol = ls;
  // XCOFF loader relocations use indices 0 to 2 for .text, .data and .bss, so the first symbol
  // gets 3, or 4 when __rtinit already has 3. The count is raised only afterwards.
  h->loader_index = static_cast<int64_t>(t->loader_info.loader_symbol_count) + 3;
  t->loader_info.loader_symbol_count++;
  if (!xcoff_ops_of(z->output)->store_loader_symbol_name(z->output, &t->loader_info, ls,
                                                         h->root.root.string)) {
    t->loader_info.failed = true;
    return false;
  }
  h->flags |= xlh_ldsym_built;
  return true;
}

// Must agree with the strings xcoff_prepare_link_sections writes, three per entry, each with its
// NUL. A 13-character library path gives 13 + 3 = 16; an import of "", ".." and "" adds 5, making
// 21 with a count of 2.
uint64_t import_table_length(const xcoff_link_table* t, uint32_t* count) {
  const char* libpath = t->loader_info.library_path != nullptr ? t->loader_info.library_path : "";
  uint64_t len = strlen(libpath) + 3;
  uint32_t n = 1;
  for (const xcoff_import_file* f = t->imports; f != nullptr; f = f->next, n++)
    len += strlen(f->path) + strlen(f->file) + strlen(f->member) + 3;
  *count = n;
  return len;
}

}  // namespace

// Lets code outside the sizing pass mark a symbol; without an XCOFF link table it does nothing and
// succeeds. Loader relocations counted here are carried over by xcoff_size_loader_sections.
bool xcoff_mark_entry(kam_link_info* info, xcoff_link_hash_entry* h) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr) return true;
  sizing z{info->output, info, t, false};
  return mark_entry(&z, h);
}

bool xcoff_size_loader_header(kam* output, kam_link_info* info) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr || t->loader_section == nullptr) return true;
  const xcoff_format_ops* ops = xcoff_ops_of(output);
  xcoff_loader_header& h = t->loader_header;
  const xcoff_loader_info& li = t->loader_info;
  // A nonzero version shows that the header was filled before; while both counts still match, it
  // is left alone.
  if (h.version != 0 && h.symbol_count == li.loader_symbol_count &&
      h.reloc_count == li.loader_reloc_count)
    return true;
  uint32_t nimpid = 0;
  const uint64_t istlen = import_table_length(t, &nimpid);
  h.version = ops->loader_version;
  h.symbol_count = static_cast<uint32_t>(li.loader_symbol_count);
  h.reloc_count = static_cast<uint32_t>(li.loader_reloc_count);
  h.import_table_length = static_cast<uint32_t>(istlen);
  h.import_file_count = nimpid;
  // The parts follow one another: header, symbols, relocations, import table, strings. With a
  // 32-byte header, 24-byte symbols and 12-byte relocations, 2 symbols and 3 relocations put the
  // relocations at 80 and the import table at 116.
  h.symbols_offset = ops->loader_header_size;
  h.relocs_offset = ops->loader_header_size + uint64_t{h.symbol_count} * ops->loader_symbol_size;
  h.import_table_offset = h.relocs_offset + uint64_t{h.reloc_count} * ops->loader_reloc_size;
  h.string_table_length = static_cast<uint32_t>(li.string_size);
  // An empty string table is recorded with offset 0 instead of the section's end.
  h.string_table_offset =
      h.string_table_length == 0 ? 0 : h.import_table_offset + h.import_table_length;
  t->loader_section->size = h.import_table_offset + h.import_table_length + h.string_table_length;
  return true;
}

// The order matters: state is reset, __rtinit is made, sections are marked or dropped, and only
// then are loader symbols chosen and the header sized, because marking settles the imports and the
// relocation count. Another output flavour or a missing link table succeeds with six null special
// sections.
bool xcoff_size_loader_sections(kam* output, kam_link_info* info, const char* libpath,
                                const char* entry, uint64_t file_align, uint64_t maxstack,
                                uint64_t maxdata, bool gc, int modtype, bool textro,
                                unsigned export_mode, asection** special_sections, bool rtld) {
  for (int k = 0; k < 6; k++) special_sections[k] = nullptr;
  if (output->target->flavour != kam_flavour_xcoff) return true;
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr) return true;
  t->prepared = true;
  xcoff_loader_info& li = t->loader_info;
  // Loader relocations counted while the emulation exported symbols or
  // counted relocations (each section is marked and counted once) stay
  // counted; the loader symbols are decided afresh.
  const uint64_t relocs_so_far = li.loader_reloc_count;
  // The strings are heap memory, so they are freed before the next line overwrites their pointer;
  // free accepts null on a first call.
  free(li.strings);
  li = xcoff_loader_info{};
  li.loader_reloc_count = relocs_so_far;
  li.output = output;
  li.link_info = info;
  li.export_mode = export_mode;
  li.library_path = libpath;
  xcoff_object_data* od = xcoff_data(output);
  od->maxstack = maxstack;
  od->maxdata = maxdata;
  od->modtype = static_cast<uint16_t>(modtype);
  t->file_align = file_align;
  t->text_read_only = textro;
  t->runtime_linking = rtld;
  sizing z{output, info, t, false};
  visit v{&z};

  // __rtinit must be the first loader symbol: its index is fixed at 3, and the assertion checks
  // that none came before it. xlh_rtinit later keeps the walk from making a second one.
  if (t->loader_section != nullptr &&
      (info->init_function != nullptr || info->fini_function != nullptr || rtld)) {
    xcoff_link_hash_entry* h =
        xentry(kam_link_symbol_find(info->hash, "__rtinit", false, false, true));
    if (h == nullptr) {
      _kam_report_error("error: undefined symbol __rtinit");
      kam_set_error(KAM_E_NO_SYMBOLS);
      return false;
    }
    if (!mark_entry(&z, h)) return false;
    h->flags |= xlh_rtinit | xlh_defined;
    KAM_ASSERT(li.loader_symbol_count == 0);
    auto* ls = static_cast<xcoff_loader_symbol*>(
        kam_obj_alloc_zeroed(output, sizeof(xcoff_loader_symbol)));
    if (ls == nullptr) return false;
    ls->scnum = 2;
    ls->type = XTY_SD;
    ls->smclas = XMC_RW;
    if (!xcoff_ops_of(output)->store_loader_symbol_name(output, &li, ls, "__rtinit"))
      return false;
    h->loader_symbol = ls;
    h->loader_index = 3;
    li.loader_symbol_count = 1;
    h->flags |= xlh_marked | xlh_defined | xlh_ldsym_built;
  }

  // Nothing is dropped, but sections are still marked, because marking also counts loader
  // relocations and creates descriptors, glue and imports. The TOC section is passed over here and
  // marked when a descriptor or glue needs it.
  if (!gc || kam_link_relocatable(info)) {
    t->gc_done = false;
    for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data))
      for (asection* s = in->sections; s != nullptr; s = s->next)
        if (s != t->toc_section && !s->section_state.gc_kept && !xcoff_mark_section(&z, s))
          return false;
  } else {
    // The roots of the collection. A null, unknown or undefined name is passed over without an
    // error.
    for (const char* name : {entry, info->init_function, info->fini_function}) {
      if (name == nullptr) continue;
      xcoff_link_hash_entry* h =
          xentry(kam_link_symbol_find(info->hash, name, false, false, true));
      if (h == nullptr || !is_defined(h)) continue;
      if (name == entry) h->flags |= xlh_entry;
      if (!mark_entry(&z, h)) return false;
    }
    if (export_mode != 0) {
      kam_link_walk_symbols(info->hash, xcoff_export_candidate, &v);
      if (z.failed) return false;
    }
    for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
      // If nothing in an XCOFF input was reached, the whole input goes, debugging sections
      // included. One kept section is enough to keep its debugging sections as well.
      bool any = false;
      for (asection* s = in->sections; s != nullptr && !any; s = s->next)
        any = s->section_state.gc_kept;
      for (asection* s = in->sections; s != nullptr; s = s->next) {
        if (in->target == output->target && !any) {
          s->size = 0;
          s->reloc_count = 0;
          continue;
        }
        if (s->section_state.gc_kept) continue;
        // These linker tables stay even when no relocation leads to them. The TOC section is not
        // among them and survives only if marked.
        const bool table_section = s == t->debug_section || s == t->loader_section ||
                                   s == t->linkage_section || s == t->descriptor_section;
        if (in->target == output->target && !table_section &&
            !(s->flags & KAM_SEC_DEBUGGING) && strcmp(s->name, ".debug") != 0) {
          s->size = 0;
          s->reloc_count = 0;
        } else {
          // Set directly, without xcoff_mark_section, so that what the section refers to is not
          // kept on its account and no loader relocations are counted.
          s->section_state.gc_kept = 1;
        }
      }
    }
    // From here on the walk below skips unmarked symbols, and decide_input_symbols drops those of
    // csects that were not kept.
    t->gc_done = true;
  }

  for (int k = 0; k < 6; k++) {
    asection* s = t->special_sections[k];
    // A section that was collected is handed back as null, just like one that was never made.
    special_sections[k] = (s != nullptr && (!t->gc_done || s->section_state.gc_kept)) ? s : nullptr;
  }
  kam_link_walk_symbols(info->hash, xcoff_build_loader_symbol, &v);
  if (li.failed) return false;
  return xcoff_size_loader_header(output, info);
}

namespace {

// Whether IN's csect CSECT holds the final definition of H.
bool final_definition(kam* in, xcoff_link_hash_entry* h, asection* csect) {
  switch (h->root.type) {
    case link_sym_defined:
    case link_sym_weak_defined:
      // No input claims an absolute symbol, even when the csect matches.
      return !kam_is_abs_section(csect) && h->root.def_section == csect;
    case link_sym_common:
      return h->root.common != nullptr && h->root.common->section != nullptr &&
             h->root.common->section->owner == in;
    case link_sym_undefined:
    case link_sym_weak_undefined:
      // Each input qualifies for an undefined symbol; xlh_allocated then leaves it to the first
      // one that keeps it.
      return true;
    default:
      _kam_report_error("%s: unexpected symbol state", "xcoff_final_definition_p");
      abort();
  }
}

// Decides which symbols of IN the output keeps: one debug index per symbol
// slot, -2 for a dropped symbol, else the offset of a name kept in ".debug"
// or -1.
bool decide_input_symbols(kam* output, kam_link_info* info, xcoff_link_table* t, kam* in) {
  xcoff_object_data* d = xcoff_data(in);
  const uint64_t nsyms = d->raw_syment_count;
  if (nsyms == 0 || d->csects == nullptr) return true;
  if (!coff_load_raw_symbols(in)) return false;
  const coff_format_ops* ops = coff_ops_of(in);
  // Slots of auxiliary entries are not assigned below and stay zero, so only a symbol's first slot
  // carries a decision.
  d->debug_indices = static_cast<uint64_t*>(kam_obj_alloc_zeroed(in, nsyms * sizeof(uint64_t)));
  if (d->debug_indices == nullptr) return false;
  const bool strip_all = info->strip == kam_strip_all;
  const bool strip_debug = info->strip == kam_strip_debugger;
  const bool discard_all = info->discard == kam_discard_all;
  asection* debug_sec = nullptr;
  const char* debug_names = nullptr;
  if (!strip_debug && !strip_all && !discard_all && kam_find_section(in, ".debug") != nullptr)
    debug_names = coff_load_debug_names(in, &debug_sec);
  const uint64_t debug_size = debug_sec != nullptr ? debug_sec->size : 0;
  char buf[9];
  for (uint64_t i = 0; i < nsyms;) {
    internal_syment sym{};
    ops->read_syment(in, d->external_syms + i * ops->syment_size, &sym);
    // Auxiliary entries occupy slots too: after a symbol at 5 with numaux 2 comes the next symbol
    // at 8.
    const uint64_t next = i + 1 + uint64_t{sym.numaux};
    asection* csect = d->csects[i];
    const bool global = sym.sclass == C_EXT || sym.sclass == C_WEAKEXT;
    // The later tests can only clear keep, so one reason is enough to drop a symbol.
    bool keep = csect != nullptr && !strip_all && sym.sclass != C_STAT;
    if (keep && t->gc_done && !kam_is_abs_section(csect) && !kam_is_und_section(csect) &&
        !csect->section_state.gc_kept)
      keep = false;
    // The csect data is in the last auxiliary entry, and next <= nsyms ensures that it lies within
    // the table. TC0 marks an input's own TOC anchor, which is not carried over.
    if (keep && sym.sclass == C_HIDEXT && sym.numaux > 0 && next <= nsyms) {
      coff_aux_entry aux{};
      ops->read_auxent(in, d->external_syms + (next - 1) * ops->syment_size, &aux, sym.type,
                       sym.sclass, sym.numaux - 1, sym.numaux);
      if (aux.csect.smclas == XMC_TC0) keep = false;
    }
    xcoff_link_hash_entry* h = d->symbol_hashes != nullptr ? d->symbol_hashes[i] : nullptr;
    // A global can appear in many inputs but is kept once, from the input holding its final
    // definition; xlh_allocated records that an earlier slot has claimed it.
    if (keep && global && h != nullptr &&
        ((h->flags & xlh_allocated) || !final_definition(in, h, csect)))
      keep = false;
    if (keep && discard_all && !global && sym.sclass != C_HIDEXT) keep = false;
    if (keep && strip_debug && sym.scnum == N_DEBUG) keep = false;
    const char* name = nullptr;
    const bool in_debug = ops->name_in_debug(in, &sym);
    // A name held in .debug is not fetched, so name stays null and the two name-based tests below
    // do not apply.
    if (keep && !in_debug) name = coff_syment_name(in, &sym, buf);
    if (keep && info->strip == kam_strip_some && name != nullptr &&
        (info->keep_hash == nullptr ||
         kam_hash_find(info->keep_hash, name, false, false) == nullptr))
      keep = false;
    if (keep && info->discard == kam_discard_l && !global && name != nullptr &&
        in->target->is_local_label(in, name))
      keep = false;
    uint64_t index = static_cast<uint64_t>(-2);
    if (keep) {
      index = static_cast<uint64_t>(-1);
      // The name is used only if it starts inside .debug and a NUL ends it there; otherwise the
      // symbol stays, with index -1.
      if (in_debug && debug_names != nullptr && sym.n.l.offset < debug_size) {
        const char* dname = debug_names + sym.n.l.offset;
        if (memchr(dname, 0, debug_size - sym.n.l.offset) != nullptr) {
          index = _kam_strtab_append(t->debug_strings, dname, true, true);
          if (index == static_cast<uint64_t>(-1)) return false;
        }
      }
      if (global && h != nullptr) h->flags |= xlh_allocated;
      // Only kept symbols add their line numbers to the output section's total, so dropped ones
      // reserve no room.
      if (d->lineno_counts != nullptr && d->lineno_counts[i] != 0 &&
          csect->output_section != nullptr && coff_section_data(csect->output_section) != nullptr &&
          csect->output_section->owner == output)
        coff_section_data(csect->output_section)->lineno_count += d->lineno_counts[i];
    }
    d->debug_indices[i] = index;
    i = next;
  }
  // The kept names now live in t->debug_strings, so the input's own .debug must not add its size
  // to the output.
  if (debug_sec != nullptr) debug_sec->size = 0;
  if (!info->keep_memory) coff_release_symbol_buffers(in);
  return true;
}

}  // namespace

// Relies on the counts and header left by xcoff_size_loader_sections. The areas for loader symbols
// and relocations are allocated here but stay zero; only the header, import table and strings are
// filled.
bool xcoff_prepare_link_sections(kam* output, kam_link_info* info) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr) return true;
  const xcoff_format_ops* ops = xcoff_ops_of(output);
  if (asection* ld = t->loader_section; ld != nullptr) {
    const xcoff_loader_header& h = t->loader_header;
    KAM_ASSERT(h.symbol_count == t->loader_info.loader_symbol_count);
    KAM_ASSERT(h.reloc_count == t->loader_info.loader_reloc_count);
    kam* owner = ld->owner;
    ld->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(owner, ld->size));
    if (ld->contents == nullptr && ld->size != 0) return false;
    ops->write_loader_header(output, &h, ld->contents);
    kam_byte* p = ld->contents + h.import_table_offset;
    auto put = [&](const char* s) {
      const size_t n = strlen(s) + 1;
      memcpy(p, s, n);
      p += n;
    };
    // Entry 0 of the import table: the library path, then an empty file and member name, which are
    // the extra bytes in import_table_length.
    put(t->loader_info.library_path != nullptr ? t->loader_info.library_path : "");
    put("");
    put("");
    for (const xcoff_import_file* f = t->imports; f != nullptr; f = f->next) {
      put(f->path);
      put(f->file);
      put(f->member);
    }
    // The strings are copied to p next, so p must stand exactly at the end of the import table.
    KAM_ASSERT(static_cast<uint64_t>(p - ld->contents) ==
               h.import_table_offset + h.import_table_length);
    if (t->loader_info.string_size != 0)
      memcpy(p, t->loader_info.strings, t->loader_info.string_size);
    free(t->loader_info.strings);
    // Clearing the pointer keeps a later free in xcoff_size_loader_sections from releasing the
    // buffer twice.
    t->loader_info.strings = nullptr;
    t->loader_info.string_size = 0;
    t->loader_info.string_capacity = 0;
  }
  for (asection* s : {t->linkage_section, t->toc_section, t->descriptor_section}) {
    // Empty sections need no contents, and skipping them means that a null allocation below is a
    // real failure.
    if (s == nullptr || s->size == 0) continue;
    s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(s->owner, s->size));
    if (s->contents == nullptr) return false;
  }
  for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
    if (in->target != output->target || xcoff_data(in) == nullptr) continue;
    if (in->file_flags & KAM_FILE_DYNAMIC) continue;  // shared objects only in a static link
    if (!decide_input_symbols(output, info, t, in)) return false;
  }
  // Taken last, since each input may have added names to the shared table.
  if (info->strip != kam_strip_all && t->debug_section != nullptr)
    t->debug_section->size = _kam_strtab_total_size(t->debug_strings);
  return true;
}
