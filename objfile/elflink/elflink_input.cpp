// Relocating and writing one ELF input of the final link: its local
// symbols, the backend's relocate hook over every section, the relocations
// that go to the output, and the sections' final contents.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_reloc_symbol.h"
#include "objfile/elflink/elflink_secmerge.h"
#include "objfile/elflink/elflink_sframe.h"
#include "objfile/elflink/elflink_stabs.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/reloc.h"
#include "objfile/section.h"

namespace {

bool section_removed_from_output(kam* obfd, const asection* os) {
  if (os == nullptr) return true;
  if (kam_is_abs_section(os) || kam_is_und_section(os) || kam_is_com_section(os)) return false;
  return os->owner != obfd || (os->flags & KAM_SEC_EXCLUDE) != 0;
}

// The section of local symbol SYM of INPUT.
asection* local_symbol_section(kam* input, const Elf_Internal_Sym* sym) {
  if (sym->st_shndx == SHN_UNDEF) return kam_und_section();
  if (sym->st_shndx == SHN_ABS) return kam_abs_section();
  if (sym->st_shndx == SHN_COMMON) return kam_com_section();
  if (sym->st_shndx >= SHN_LORESERVE_INT) return kam_und_section();
  asection* s = kam_elf_section_by_index(input, sym->st_shndx);
  return s != nullptr ? s : kam_und_section();
}

// The output ELF index of the output section of SEC; SHN_BAD when none.
uint32_t output_index_of(kam* obfd, asection* sec) {
  asection* os = sec->output_section != nullptr ? sec->output_section : sec;
  return _kam_elf_index_of_section(obfd, os);
}

// The final value of local symbol SYM in SEC in the output.
void relocate_local_value(elf_final_link_info* fl, Elf_Internal_Sym* sym, asection* sec) {
  if (sec->output_section == nullptr) return;
  sym->st_value += sec->output_offset;
  if (!kam_link_relocatable(fl->info)) {
    sym->st_value += sec->output_section->vma;
    if (elf_st_type(sym->st_info) == STT_TLS) {
      elf_link_table* t = elf_link_table_of(fl->info);
      if (t->tls_section != nullptr)
        sym->st_value -= t->tls_section->vma;
      else
        sym->st_info = elf_st_info(elf_st_bind(sym->st_info), STT_NOTYPE);
    }
  }
}

// An input's bytes as its file's view holds them (the final link reads
// every input through one, of the whole file or of its start): BYTES, SIZE
// of them; NULL when there is no view.
struct input_view {
  const kam_byte* bytes = nullptr;
  uint64_t size = 0;
};

input_view view_of_input(kam* input) {
  input_view v;
  // A file made by the link has no size; the lookup leaves no error behind.
  const kam_error_type saved = kam_current_error();
  v.size = kam_readable_size(input);
  kam_set_error(saved);
  if (v.size != 0) v.bytes = kam_peek_start(input, &v.size);
  return v;
}

// The bytes of input section SEC, READ of them, as they stand in its file's
// VIEW, where they are plain (not compressed, not edited in memory, not
// grown past what the file holds) and fit the final link's contents buffer
// of MAX_CONTENTS bytes; NULL when they are to be read the general way.
// (The caller has checked that the view is there, that the input is read
// the generic way and that the buffer exists.)
const kam_byte* bytes_in_view(const asection* sec, kam_size_type read, kam_size_type max_contents,
                              const input_view& view) {
  if (read == 0 || sec->size > read || read > max_contents ||
      (sec->flags & (KAM_SEC_HAS_CONTENTS | KAM_SEC_ZEROS | KAM_SEC_IN_MEMORY |
                     KAM_SEC_LINKER_CREATED)) != KAM_SEC_HAS_CONTENTS ||
      sec->section_state.compress_state != 0 || sec->section_state.contents_mapped ||
      sec->filepos < 0 || static_cast<uint64_t>(sec->filepos) > view.size ||
      read > view.size - static_cast<uint64_t>(sec->filepos))
    return nullptr;
  return view.bytes + sec->filepos;
}

// Whether an editor of the final link may see the bytes of section SEC
// before they are written: its kind has one, or (SPECIAL_WRITER) the
// backend writes some sections its own way.
bool has_editor(bool special_writer, const asection* sec) {
  constexpr uint32_t edited_kinds = 1u << KAM_SEC_INFO_SFRAME | 1u << KAM_SEC_INFO_EH_FRAME |
                                    1u << KAM_SEC_INFO_EH_FRAME_ENTRY | 1u << KAM_SEC_INFO_STABS;
  return special_writer || ((edited_kinds >> sec->section_state.info_kind) & 1) != 0;
}

// Whether the output's bytes may go straight to their place in its file
// (put_output_bytes): it is being written, the ELF way.
bool output_takes_direct_writes(const kam* obfd) {
  return obfd->output_begun && obfd->target->write_section_bytes == _kam_elf_put_section_contents &&
         kam_can_write(obfd);
}

// Writes COUNT bytes at OFFSET of output section OS, as kam_put_section_data
// does; where DIRECT (output_takes_direct_writes) and OS is a section of the
// file whose bytes go straight to their place, without that call's layers.
[[gnu::always_inline]] inline bool put_output_bytes(elf_final_link_info* fl, kam* obfd,
                                                    bool direct, asection* os,
                                                    const void* data, file_ptr offset,
                                                    kam_size_type count) {
  const elf_section_record* es = elf_section_of(os);
  file_ptr at;
  if (!direct || os->contents != nullptr || !(os->flags & KAM_SEC_HAS_CONTENTS) || es == nullptr ||
      es->this_hdr.sh_offset == ELF_OFFSET_DEFERRED || offset < 0 ||
      static_cast<uint64_t>(offset) > os->size || count > os->size - static_cast<uint64_t>(offset) ||
      __builtin_add_overflow(os->filepos, offset, &at))
    return kam_put_section_data(obfd, os, data, offset, count);
  if (count == 0) return true;
  const uint64_t start = static_cast<uint64_t>(at);
  // Most pieces are small and follow the one before of their section: they
  // join its run, across the padding between them where no one else writes
  // there.
  elf_final_link_info::put_end& last = fl->put_ends[os->index % elf_final_link_info::put_end_slots];
  const bool bridged =
      last.section == os && elf_output_takes_padded_runs(os) && start > last.end &&
      start - last.end <= kam_cache_bridged_gap &&
      elf_padding_unwritten(fl->out_of_order, os, last.end - os->filepos,
                            static_cast<uint64_t>(offset)) &&
      _kam_cache_extend_write_past(obfd, data, count, last.end, start);
  last.section = os;
  last.end = start + count;
  return bridged || _kam_cache_extend_write(obfd, data, count, start) ||
         kam_write_bytes_at(data, count, obfd, at) == count;
}

// One input's pass of the final link: what its steps share.
struct input_pass {
  elf_final_link_info* fl;
  kam* input;
  kam* obfd;
  kam_link_info* info;
  const elf_backend_data* obed;
  const elf_class_info* ci;   // the output's class
  const elf_class_info* ici;  // the input's
  elf_object_record* ir;
  bool relocatable;
  bool emit_relocs;
  bool bad_symtab;
  // Whether every global symbol of the input has its entry: the check of
  // the relocations' symbols then needs only their largest index.
  bool globals_complete;
  bool has_file_symbol;
  // Whether a symbol of the input, local or global, lies in a section the
  // link dropped: only then are the relocations looked at for references
  // into one.
  bool may_reach_discarded;
  uint64_t local_count;
  uint64_t first_global;
  uint64_t total_syms;
  // Whether a local symbol lies in a section the link dropped.
  bool local_in_discarded;
  // Whether the output's bytes go straight to their place
  // (output_takes_direct_writes); whether sections are read from the
  // input's view (it has one, read the generic way, and the link has its
  // contents buffer).
  bool direct_writes;
  bool view_reads;
  bool special_writer;  // the backend has write_special_section
  bool keep_groups;     // section groups are not resolved
  uint64_t address_size;  // the output's, in bytes
  Elf_Internal_Sym* isyms;
  input_view view;
  // Of the input's class, taken once: its relocations' info words are of
  // the 64-bit form, and the relocations each entry holds.
  bool elf64;
  uint32_t per_entry;

  // Whether symbol SI is a global one (or, in a symbol table whose locals
  // are not first, a symbol that is not local).
  bool is_global(uint64_t si) const {
    return si >= local_count || (bad_symtab && fl->local_sections[si] == nullptr);
  }
  elf_link_hash_entry* global_entry(uint64_t si) const {
    return elf_follow_links(elf_entry_of(ir->sym_hashes[si - first_global]));
  }
  uint64_t r_sym(uint64_t info) const { return elf64 ? elf64_r_sym(info) : elf32_r_sym(info); }
  uint32_t relocs_per_entry() const { return per_entry; }
};

// The bytes of the section being linked, whatever holds them; a mapping
// or heap block made for them goes on every way out.
struct section_contents {
  asection* sec = nullptr;
  kam_byte* bytes = nullptr;
  bool mapped = false;
  section_contents() = default;
  section_contents(const section_contents&) = delete;
  section_contents& operator=(const section_contents&) = delete;
  ~section_contents() {
    if (mapped) _kam_elf_link_munmap_section_contents(sec);
  }
};

// Outputs local symbol SYM of the pass's input (its value final) under
// NAME for SEC, and notes its index as that of input symbol I when it is
// written; false on failure.  DROPPED_OK: whether the backend may drop it.
bool emit_local_symbol(input_pass& p, uint64_t i, const char* name, Elf_Internal_Sym* sym,
                       asection* sec, bool dropped_ok) {
  const uint64_t before = p.obfd->out_symbol_count;
  const int r = elf_final_emit_symbol(p.fl, name, sym, sec, nullptr);
  if (r == 0) return false;
  if (r != 1 && !dropped_ok) KAM_ABORT();
  if (r == 1) p.fl->local_indices[i] = static_cast<int64_t>(before);
  return true;
}

// 2. Local symbols and the first global.
bool start_pass(input_pass& p, elf_final_link_info* fl, kam* input) {
  p.fl = fl;
  p.input = input;
  p.obfd = fl->output;
  p.info = fl->info;
  p.obed = elf_backend_of(p.obfd);
  p.ci = p.obed->class_info;
  p.ici = elf_backend_of(input)->class_info;
  p.elf64 = p.ici->elf_class == 2;
  p.per_entry = p.ici->relocs_per_entry ? p.ici->relocs_per_entry : 1;
  p.ir = elf_object_of(input);
  p.relocatable = kam_link_relocatable(p.info);
  p.emit_relocs = p.relocatable || p.info->emit_relocs;
  p.bad_symtab = p.ir->bad_symtab != 0;
  if (p.bad_symtab) {
    p.local_count = kam_elf_symbol_count(&p.ir->symtab_hdr, p.ici);
    p.first_global = 0;
  } else {
    p.local_count = p.ir->symtab_hdr.sh_info;
    p.first_global = p.local_count;
  }
  if (p.local_count > fl->max_local_count) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  p.total_syms = kam_elf_symbol_count(&p.ir->symtab_hdr, p.ici);
  return true;
}

// 3. OS-ABI features in use.
void note_osabi_features(const input_pass& p) {
  if (p.obed->os_abi != elfc::ELFOSABI_NONE && p.obed->os_abi != elfc::ELFOSABI_GNU &&
      p.obed->os_abi != elfc::ELFOSABI_FREEBSD)
    return;
  elf_object_record* orec = elf_object_of(p.obfd);
  orec->has_gnu_mbind |= p.ir->has_gnu_mbind;
  orec->has_gnu_osabi_11 |= p.ir->has_gnu_osabi_11;
  orec->has_gnu_osabi_12 |= p.ir->has_gnu_osabi_12;
  if (p.relocatable) orec->has_gnu_retain |= p.ir->has_gnu_retain;
}

// 4. The local symbols.
// (The record's symbuf holds the COMDAT comparison's symbol buckets, not
// symbols: the locals are always read.)
bool read_local_symbols(input_pass& p) {
  p.isyms = nullptr;
  if (p.local_count == 0) return true;
  p.isyms = kam_elf_get_elf_syms(p.input, &p.ir->symtab_hdr, p.local_count, 0,
                                 p.fl->internal_syms_buffer, p.fl->external_syms_buffer,
                                 p.fl->local_shndx_buffer);
  return p.isyms != nullptr;
}

// 5. Which local symbols reach the output.
bool output_local_symbols(input_pass& p) {
  elf_final_link_info* fl = p.fl;
  kam* input = p.input;
  kam* obfd = p.obfd;
  kam_link_info* info = p.info;
  const kam_link_strip strip = static_cast<kam_link_strip>(info->strip);
  const kam_link_discard discard = static_cast<kam_link_discard>(info->discard);
  for (uint64_t i = 0; i < p.local_count; i++) {
    fl->local_indices[i] = -1;
    Elf_Internal_Sym* isym = &p.isyms[i];
    if (p.bad_symtab && elf_st_bind(isym->st_info) != STB_LOCAL) {
      fl->local_sections[i] = nullptr;
      continue;
    }
    asection* sec = local_symbol_section(input, isym);
    kam_vma value = isym->st_value;
    if (sec->section_state.info_kind == KAM_SEC_INFO_MERGE &&
        elf_st_type(isym->st_info) != STT_SECTION) {
      elf_section_record* sd = elf_section_of(sec);
      value = _kam_merge_map_input_offset(obfd, &sec,
                                          sd != nullptr ? elf_section_info_of(sd) : nullptr, value);
      // The relocations below see the symbol where the merge put it: its
      // offset in the section that holds the kept copy, which is the one
      // local_sections names (a label in a merged .rodata.cst8 of one
      // object lands in another object's copy).
      isym->st_value = value;
    } else if (sec->section_state.info_kind == KAM_SEC_INFO_EH_FRAME &&
               elf_st_type(isym->st_info) != STT_SECTION) {
      value += static_cast<kam_vma>(eh_shift_offset(value, sec));
    }
    fl->local_sections[i] = sec;
    if (elf_link_section_dropped(sec)) p.local_in_discarded = true;
    if (kam_is_und_section(sec) || elf_st_type(isym->st_info) == STT_SECTION) continue;
    if (strip == kam_strip_all || discard == kam_discard_all) continue;
    if (isym->st_shndx < SHN_LORESERVE_INT && !kam_is_abs_section(sec) &&
        section_removed_from_output(obfd, sec->output_section))
      continue;
    const char* name = kam_elf_string_at(input, p.ir->symtab_hdr.sh_link,
                                         static_cast<unsigned>(isym->st_name));
    if (name == nullptr) return false;
    if (strip == kam_strip_some &&
        (info->keep_hash == nullptr || kam_hash_find(info->keep_hash, name, false, false) == nullptr))
      continue;
    if (discard == kam_discard_l ||
        (discard == kam_discard_sec_merge && !p.relocatable && (sec->flags & KAM_SEC_MERGE))) {
      if (input->target->is_local_label != nullptr && input->target->is_local_label(input, name))
        continue;
    }
    const bool is_file = elf_st_type(isym->st_info) == STT_FILE;
    if (is_file) {
      if (input->lto_kind == lto_object_only) continue;
      fl->file_symbol_count++;
    } else if (!p.has_file_symbol) {
      Elf_Internal_Sym fsym{};
      fsym.st_info = elf_st_info(STB_LOCAL, STT_FILE);
      fsym.st_shndx = SHN_ABS;
      const char* base = input->filename != nullptr ? strrchr(input->filename, '/') : nullptr;
      base = base != nullptr ? base + 1 : input->filename;
      if (elf_final_emit_symbol(fl, base, &fsym, kam_abs_section(), nullptr) == 0) return false;
      fl->file_symbol_count++;
    }
    p.has_file_symbol = true;
    Elf_Internal_Sym osym = *isym;
    osym.st_value = value;
    const uint32_t idx = output_index_of(obfd, sec);
    if (idx == SHN_BAD) {
      kam_set_error(KAM_E_UNREPRESENTABLE);
      return false;
    }
    osym.st_shndx = idx;
    relocate_local_value(fl, &osym, sec);
    if (!emit_local_symbol(p, i, name, &osym, sec, true)) return false;
  }
  return true;
}

// 5b. The globals, in one walk: whether every one has its entry, and
// whether any symbol a relocation of the input may name is in a dropped
// section (its local symbols' sections, output_local_symbols noted, or the
// definitions of its globals).  A symbol table whose locals are not first
// is taken as one that may.
// Whether none of the N link entries from ENTRIES on is missing.
bool all_entries_present(kam_link_hash_entry* const* entries, uint64_t n) {
  uint64_t k = 0;
  for (; k + 4 <= n; k += 4)
    if (entries[k] == nullptr || entries[k + 1] == nullptr || entries[k + 2] == nullptr ||
        entries[k + 3] == nullptr)
      return false;
  for (; k < n; k++)
    if (entries[k] == nullptr) return false;
  return true;
}
void scan_globals(input_pass& p) {
  kam_link_hash_entry** hashes = p.ir->sym_hashes;
  p.globals_complete = hashes != nullptr;
  p.may_reach_discarded = p.bad_symtab || hashes == nullptr || p.local_in_discarded;
  if (hashes == nullptr) return;
  // With no global in a dropped section (the final link found it once),
  // the entries themselves need not be looked at: only whether each is there.
  const bool definitions_known = p.fl->no_global_in_dropped;
  if (p.may_reach_discarded || definitions_known) {
    if (p.total_syms > p.local_count)
      p.globals_complete =
          all_entries_present(hashes + (p.local_count - p.first_global), p.total_syms - p.local_count);
    return;
  }
  for (uint64_t i = p.local_count; i < p.total_syms; i++) {
    kam_link_hash_entry* e = hashes[i - p.first_global];
    if (e == nullptr) {
      p.globals_complete = false;  // a relocation naming it is refused first
      continue;
    }
    if (p.may_reach_discarded) {
      if (!p.globals_complete) break;
      continue;
    }
    const elf_link_hash_entry* h = elf_follow_links(elf_entry_of(e));
    if (elf_entry_defined(h) && elf_link_section_dropped(h->base.def_section))
      p.may_reach_discarded = true;
  }
}

// The key symbol of group section O kept in a relocatable output: its
// output index, or the mark that the link's global gives it later.
bool set_group_key(input_pass& p, asection* o, const elf_section_record* od) {
  KAM_ASSERT(p.relocatable);
  elf_final_link_info* fl = p.fl;
  elf_section_record* osd = elf_section_of(o->output_section);
  const uint64_t s = od->this_hdr.sh_info;
  if (s >= p.total_syms) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (p.is_global(s)) {
    elf_link_hash_entry* h = p.global_entry(s);
    if (h == nullptr) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    h->base.symtab_index = -2;
    osd->this_hdr.sh_info = ELF_GROUP_KEY_FROM_LINK;
    return true;
  }
  if (elf_st_type(p.isyms[s].st_info) == STT_SECTION) {
    asection* ks = fl->local_sections[s];
    osd->this_hdr.sh_info = ks != nullptr && ks->output_section != nullptr
                                ? static_cast<uint32_t>(ks->output_section->target_index)
                                : 0;
    return true;
  }
  if (fl->local_indices[s] == -1) {
    const char* name = kam_elf_string_at(p.input, p.ir->symtab_hdr.sh_link,
                                         static_cast<unsigned>(p.isyms[s].st_name));
    if (name == nullptr) return false;
    Elf_Internal_Sym osym = p.isyms[s];
    asection* ks = fl->local_sections[s];
    const uint32_t idx = ks != nullptr ? output_index_of(p.obfd, ks) : SHN_BAD;
    if (idx == SHN_BAD) {
      kam_set_error(KAM_E_UNREPRESENTABLE);
      return false;
    }
    osym.st_shndx = idx;
    osym.st_value += o->output_offset;
    if (!emit_local_symbol(p, s, name, &osym, o, false)) return false;
  }
  osd->this_hdr.sh_info = static_cast<uint32_t>(fl->local_indices[s]);
  return true;
}

// The contents of input section O, as they are to be relocated: held in
// memory already, from the file's view (copied into the contents buffer
// unless AS_READ: nothing edits them before they are written), or read.
bool fetch_contents(input_pass& p, asection* o, elf_section_record* od, bool as_read,
                    section_contents& c) {
  elf_final_link_info* fl = p.fl;
  c.sec = o;
  if (od->this_hdr.contents != nullptr && (o->flags & KAM_SEC_IN_MEMORY)) {
    c.bytes = od->this_hdr.contents;
    return true;
  }
  if (o->contents != nullptr && (o->flags & KAM_SEC_IN_MEMORY)) {
    c.bytes = o->contents;
    return true;
  }
  if (p.view_reads) {
    const kam_size_type read = kam_section_readable_size(p.input, o);
    if (const kam_byte* in_view = bytes_in_view(o, read, fl->max_contents, p.view)) {
      // Bytes that nothing edits are written from the file's view itself.
      if (as_read) {
        c.bytes = const_cast<kam_byte*>(in_view);
      } else {
        memcpy(fl->contents_buffer, in_view, read);
        c.bytes = fl->contents_buffer;
      }
      return true;
    }
  }
  const kam_size_type need = o->rawsize > o->size ? o->rawsize : o->size;
  kam_byte* buf = need > fl->max_contents ? nullptr : fl->contents_buffer;
  if (!_kam_elf_link_fetch_section_contents(p.input, o, &buf)) return false;
  c.bytes = buf;
  c.mapped = buf != fl->contents_buffer || fl->contents_buffer == nullptr;
  return true;
}

// Every symbol index of the NREL relocations must name a symbol of the
// input.
bool check_reloc_symbols(const input_pass& p, asection* o, const Elf_Internal_Rela* relocs,
                         uint64_t nrel) {
  if (p.globals_complete) {
    // The index is the info word shifted right, which keeps the order: the
    // largest index is that of the largest word.
    uint64_t top = 0;
#pragma GCC unroll 4
    for (uint64_t k = 0; k < nrel; k++) top = std::max(top, relocs[k].r_info);
    if (p.r_sym(top) < p.total_syms) return true;
  }
  for (uint64_t k = 0; k < nrel; k++) {
    const uint64_t si = p.r_sym(relocs[k].r_info);
    if (si == 0) continue;
    if (si >= p.total_syms ||
        (si >= p.local_count &&
         (p.ir->sym_hashes == nullptr || p.ir->sym_hashes[si - p.first_global] == nullptr))) {
      _kam_report_error(
          "error: %pB contains a reloc (%#lx) for section %pA that references a "
          "non-existent global symbol",
          p.input, static_cast<unsigned long>(relocs[k].r_info), o);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
  }
  return true;
}

// References into sections dropped as duplicates.  The backend is asked
// what to do with them (and the name of the symbol is looked up) only when
// one is found.
void check_discarded_references(input_pass& p, asection* o, const Elf_Internal_Rela* relocs,
                                uint64_t nrel) {
  if (!p.may_reach_discarded) return;
  const uint32_t kind = o->section_state.info_kind;
  int action = kind != KAM_SEC_INFO_STABS && kind != KAM_SEC_INFO_EH_FRAME && kind <= 4 &&
                       p.obed->discarded_reference_action != nullptr
                   ? -1
                   : 0;
  for (uint64_t k = 0; k < nrel && action != 0; k++) {
    const uint64_t si = p.r_sym(relocs[k].r_info);
    if (si == 0) continue;
    asection* target = nullptr;
    elf_link_hash_entry* h = nullptr;
    const bool global = p.is_global(si);
    if (global) {
      h = p.global_entry(si);
      if (elf_entry_defined(h)) target = h->base.def_section;
    } else {
      target = p.fl->local_sections[si];
    }
    if (!elf_link_section_dropped(target)) continue;
    if (action < 0) {
      const elf_backend_data* ibed = elf_backend_of(p.input);
      if (ibed->tolerate_discarded_targets != nullptr &&
          ibed->tolerate_discarded_targets(p.input))
        return;
      const kam_error_type saved = kam_current_error();
      action = static_cast<int>(p.obed->discarded_reference_action(o));
      kam_set_error(saved);
      if (action <= 0) return;
    }
    const char* sname =
        global ? h->base.root.string
               : kam_elf_name_of_symbol(p.input, &p.ir->symtab_hdr, &p.isyms[si], target);
    kam_link_info* info = p.info;
    if ((action & 1) && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error(
          "%X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of "
          "%pB\n",
          sname != nullptr ? sname : "", o, p.input, target, target->owner);
    if ((action & 2) && !global) {
      // The kept copy: a group's member with the same symbols, of the
      // same size.
      asection* kept = _kam_elf_find_surviving_section(target, info);
      if (kept != nullptr) p.fl->local_sections[si] = kept;
    }
  }
}

// The output symbol index of local symbol SI for a relocation kept in the
// output, REL (whose addend a section symbol's may move); the symbol is
// written now when it was not.
bool local_reloc_index(input_pass& p, uint64_t si, Elf_Internal_Rela* rel, bool rela_normal,
                       uint64_t* index) {
  elf_final_link_info* fl = p.fl;
  Elf_Internal_Sym* isym = &p.isyms[si];
  asection* sec = fl->local_sections[si];
  if (elf_st_type(isym->st_info) == STT_SECTION) {
    if (kam_is_abs_section(sec)) {
      *index = 0;
      return true;
    }
    if (sec == nullptr || sec->owner == nullptr) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    asection* osec = sec->output_section;
    if (osec != nullptr && kam_is_abs_section(osec) &&
        kam_section_rare_of(sec).kept_section != nullptr &&
        kam_section_rare_of(sec).kept_section->output_section != nullptr) {
      osec = kam_section_rare_of(sec).kept_section->output_section;
      rel->r_addend -= static_cast<int64_t>(osec->vma);
    }
    if (osec == nullptr || kam_is_abs_section(osec)) {
      *index = 0;
    } else {
      *index = static_cast<uint64_t>(osec->target_index);
      if (*index == 0) {
        rel->r_addend += static_cast<int64_t>(osec->vma);
        asection* near = _kam_closest_kept_section(p.obfd, osec, osec->vma);
        if (near != nullptr) {
          rel->r_addend -= static_cast<int64_t>(near->vma);
          *index = static_cast<uint64_t>(near->target_index);
        }
      }
    }
    if (rela_normal) rel->r_addend += static_cast<int64_t>(sec->output_offset);
    return true;
  }
  if (fl->local_indices[si] == -1) {
    if (p.info->strip == kam_strip_all) {
      kam_set_error(KAM_E_BAD_OPERATION);
      return false;
    }
    const char* name = kam_elf_string_at(p.input, p.ir->symtab_hdr.sh_link,
                                         static_cast<unsigned>(isym->st_name));
    if (name == nullptr) return false;
    Elf_Internal_Sym osym = *isym;
    const uint32_t idx = output_index_of(p.obfd, sec);
    if (idx == SHN_BAD) {
      kam_set_error(KAM_E_UNREPRESENTABLE);
      return false;
    }
    osym.st_shndx = idx;
    relocate_local_value(fl, &osym, sec);
    if (!emit_local_symbol(p, si, name, &osym, sec, false)) return false;
  }
  *index = static_cast<uint64_t>(fl->local_indices[si]);
  return true;
}

// The relocations of input section O that go to the output (every one of
// a relocatable link or --emit-relocs, or those the backend leaves): at
// their output offsets, against output symbols, into the output section's
// relocation sections, noting the global entries whose index comes later.
bool output_relocs(input_pass& p, asection* o, elf_section_record* od, Elf_Internal_Rela* relocs) {
  kam* obfd = p.obfd;
  const uint32_t per = p.relocs_per_entry();
  const bool elf64 = p.ici->elf_class == 2;
  asection* os = o->output_section;
  elf_section_record* osd = elf_section_of(os);
  const uint64_t n_rel_ext = elf_reloc_slot_entries(elf_rel_slot_of(od));
  const uint64_t n_ext = o->reloc_count;
  auto slots_for = [&](kam_elf_section_reloc_data* r, uint64_t n) -> kam_link_hash_entry** {
    if (r == nullptr) return nullptr;
    kam_link_hash_entry** hashes = elf_reloc_hashes_of(osd, r);
    if (r->hdr == nullptr || hashes == nullptr) return nullptr;
    const uint64_t room = r->hdr->sh_entsize ? r->hdr->sh_size / r->hdr->sh_entsize : 0;
    if (r->count > room || n > room - r->count) return nullptr;
    return hashes + r->count;
  };
  kam_link_hash_entry** rel_slot = slots_for(
      n_rel_ext != 0 ? elf_rel_slot_if_made(osd) : &osd->rela, n_rel_ext != 0 ? n_rel_ext : n_ext);
  if (rel_slot == nullptr) {
    // The output relocation section has no room for these.
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  bool rela_normal = false;
  kam_vma last_offset = o->output_offset + (p.relocatable ? 0 : os->vma);
  // A relocation kept for a later link must lie inside its section; the
  // final link's own relocation step says so of the others.  (A section
  // the link edited may have grown (stubs appended) or shrunk: the larger
  // of its sizes bounds its relocations.)
  const kam_size_type in_size = o->rawsize > o->size ? o->rawsize : o->size;
  for (uint64_t e = 0; e < n_ext; e++) {
    if (relocs[e * per].r_offset >= in_size) {
      _kam_report_error("%pB(%pA): relocation offset %#lx lies past the end of the section",
                        p.input, o, static_cast<unsigned long>(relocs[e * per].r_offset));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
  }
  for (uint64_t e = 0; e < n_ext; e++) {
    if (e == n_rel_ext) {
      rel_slot = n_rel_ext != 0 ? slots_for(&osd->rela, n_ext - n_rel_ext) : rel_slot;
      if (rel_slot == nullptr) {
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      rela_normal = elf_backend_flag(p.obed, ELF_BE_RELA_NORMAL);
    }
    Elf_Internal_Rela* rel = &relocs[e * per];
    kam_vma off = _kam_elf_output_offset_of(obfd, p.info, o, rel->r_offset);
    if (off == ~kam_vma{0} || off == ~kam_vma{0} - 1) {
      for (uint32_t k = 0; k < per; k++) {
        rel[k].r_offset = last_offset;
        rel[k].r_info = 0;
        rel[k].r_addend = 0;
      }
      *rel_slot++ = nullptr;
      continue;
    }
    off += o->output_offset + (p.relocatable ? 0 : os->vma);
    last_offset = off;
    for (uint32_t k = 0; k < per; k++) rel[k].r_offset = off;
    const uint64_t si = p.r_sym(rel->r_info);
    uint64_t index = 0;
    kam_link_hash_entry* slot = nullptr;
    if (si == 0) {
      index = 0;
    } else if (p.is_global(si)) {
      elf_link_hash_entry* h = p.global_entry(si);
      if (h->base.symtab_index >= 0) {
        // Already written: a relocation arriving after the walk.
        index = static_cast<uint64_t>(h->base.symtab_index);
      } else {
        h->base.symtab_index = -2;
        h->ref_by_output_reloc = 1;
        slot = link_entry_of(h);
      }
    } else if (!local_reloc_index(p, si, rel, rela_normal, &index)) {
      return false;
    }
    if (!elf64 && index > 0xffffff) {
      kam_set_error(KAM_E_UNREPRESENTABLE);
      return false;
    }
    const uint64_t type = elf64 ? (rel->r_info & 0xffffffffu) : (rel->r_info & 0xffu);
    rel->r_info = elf64 ? elf64_r_info(index, type) : elf32_r_info(index, type);
    *rel_slot++ = slot;
  }
  // (The backends read the input's headers only; they get copies.)
  Elf_Internal_Shdr scratch;
  if (n_rel_ext != 0) {
    Elf_Internal_Shdr in_hdr = *elf_reloc_slot_header(elf_rel_slot_of(od), &scratch);
    if (!p.obed->copy_relocs_out(obfd, o, &in_hdr, relocs)) return false;
  }
  if (n_ext > n_rel_ext && elf_reloc_slot_used(od->rela)) {
    Elf_Internal_Shdr in_hdr = *elf_reloc_slot_header(od->rela, &scratch);
    if (!p.obed->copy_relocs_out(obfd, o, &in_hdr, relocs + n_rel_ext * per)) return false;
  }
  return true;
}

// The relocations of input section O applied to its CONTENTS by the
// backend, and those that go to the output written there.
bool relocate_section(input_pass& p, asection* o, elf_section_record* od, kam_byte* contents) {
  elf_final_link_info* fl = p.fl;
  Elf_Internal_Rela* relocs = _kam_elf_load_relocs_with_info(
      p.input, p.info, o, fl->external_relocs_buffer, fl->internal_relocs_buffer, false);
  if (relocs == nullptr) return false;
  const uint64_t nrel = uint64_t{o->reloc_count} * p.relocs_per_entry();
  if (!check_reloc_symbols(p, o, relocs, nrel)) return false;
  check_discarded_references(p, o, relocs, nrel);
  const int done =
      p.obed->apply_relocs != nullptr
          ? p.obed->apply_relocs(p.obfd, p.info, p.input, o, contents, relocs, p.isyms,
                                 fl->local_sections)
          : _kam_elf_default_apply_relocs(p.obfd, p.info, p.input, o, contents, relocs, p.isyms,
                                          fl->local_sections);
  if (done == 0) return false;
  if (done == 2 || p.emit_relocs) return output_relocs(p, o, od, relocs);
  return true;
}

[[gnu::always_inline]] inline bool write_section_bytes(input_pass& p, asection* o,
                                                       const kam_byte* contents);

// The relocated CONTENTS of input section O written into its output
// section: through the editor of its kind where it has one, else as they
// are (an address-sized word at a time, in reverse, for sections that
// want that).
bool write_section(input_pass& p, asection* o, elf_section_record* od, kam_byte* contents) {
  kam* obfd = p.obfd;
  kam_link_info* info = p.info;
  bool written = false;
  // Decoded .sframe sections go to the link's encoder; the merged section
  // is written once all inputs are in.
  if (o->section_state.info_kind == KAM_SEC_INFO_SFRAME &&
      _kam_elf_combine_sframe(obfd, info, o, contents))
    written = true;
  // Edited .eh_frame sections are rearranged as their records say.
  if (!written && o->section_state.info_kind == KAM_SEC_INFO_EH_FRAME) {
    if (!_kam_elf_emit_eh_frame(obfd, info, o, contents)) return false;
    written = true;
  }
  // .eh_frame_entry tables are checked and get their terminators.
  if (!written && o->section_state.info_kind == KAM_SEC_INFO_EH_FRAME_ENTRY) {
    if (!_kam_elf_emit_eh_frame_entry(obfd, info, o, contents)) return false;
    written = true;
  }
  // Merged .stab sections are written compacted, with merged string
  // indices.
  if (o->section_state.info_kind == KAM_SEC_INFO_STABS && elf_section_info_of(od) != nullptr &&
      elf_link_table_of(info) != nullptr && elf_link_table_of(info)->stabs_state != nullptr) {
    if (!_kam_stabs_emit_section(
            obfd, static_cast<stabs_link_state*>(elf_link_table_of(info)->stabs_state), o,
            elf_section_info_slot(o), contents))
      return false;
    written = true;
  }
  if (p.obed->write_special_section != nullptr &&
      p.obed->write_special_section(obfd, o, info, contents))
    written = true;
  return written || write_section_bytes(p, o, contents);
}

// The CONTENTS of input section O, which no editor took, written into its
// output section as they are (an address-sized word at a time, in reverse,
// for sections that want that); nothing for an excluded or empty one.
[[gnu::always_inline]] inline bool write_section_bytes(input_pass& p, asection* o,
                                                       const kam_byte* contents) {
  kam* obfd = p.obfd;
  if ((o->flags & KAM_SEC_EXCLUDE) || o->size == 0) return true;
  const uint64_t asize = p.address_size;
  if (!(o->flags & KAM_SEC_ELF_REVERSE_COPY) || o->size <= asize)
    return put_output_bytes(p.fl, obfd, p.direct_writes, o->output_section, contents,
                            static_cast<file_ptr>(o->output_offset), o->size);
  const uint32_t per = p.ci->relocs_per_entry ? p.ci->relocs_per_entry : 1;
  if (o->size % asize != 0 ||
      ((o->flags & KAM_SEC_RELOC) && o->size * per != uint64_t{o->reloc_count} * asize)) {
    _kam_report_error("error: %pB: size of section %pA is not multiple of address size",
                      p.input, o);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  const uint64_t n = o->size / asize;
  for (uint64_t k = 0; k < n; k++)
    if (!kam_put_section_data(obfd, o->output_section, contents + (n - 1 - k) * asize,
                              static_cast<file_ptr>(o->output_offset + k * asize), asize))
      return false;
  return true;
}

// 6. One section of the input: the key of a kept group, the blob of a
// merged section, or its contents, relocated and written.
bool link_input_section(input_pass& p, asection* o) {
  if (!kam_section_linker_mark(o)) return true;
  elf_section_record* od = elf_section_of(o);
  if (od == nullptr) return true;
  if ((o->flags & KAM_SEC_GROUP) && p.keep_groups &&
      !(o->flags & KAM_SEC_LINKER_CREATED) && o->output_section != nullptr &&
      !kam_is_abs_section(o->output_section))
    return set_group_key(p, o, od);  // the group's contents are written from the output's members
  if (!(o->flags & KAM_SEC_HAS_CONTENTS) || (o->size == 0 && !(o->flags & KAM_SEC_RELOC)) ||
      (o->flags & KAM_SEC_LINKER_CREATED))
    return true;
  if (o->output_section == nullptr || kam_is_abs_section(o->output_section)) return true;
  // A merged section's bytes are its group's blob, written by its group's
  // first member.
  if (o->section_state.info_kind == KAM_SEC_INFO_MERGE)
    return (o->flags & KAM_SEC_EXCLUDE) ||
           _kam_write_merged_section(p.obfd, o, elf_section_info_of(od));
  const bool relocated = (o->flags & KAM_SEC_RELOC) && o->reloc_count != 0;
  // Nothing to write and nothing to relocate: the bytes are not fetched.
  const bool edited = has_editor(p.special_writer, o);
  if (!relocated && !edited && ((o->flags & KAM_SEC_EXCLUDE) || o->size == 0)) return true;
  section_contents c;
  const bool as_read = !relocated && !edited && !(o->flags & KAM_SEC_ELF_REVERSE_COPY);
  if (!fetch_contents(p, o, od, as_read, c)) return false;
  if (relocated && !relocate_section(p, o, od, c.bytes)) return false;
  return edited ? write_section(p, o, od, c.bytes) : write_section_bytes(p, o, c.bytes);
}

}  // namespace

bool elf_link_input_kam(elf_final_link_info* fl, kam* input) {
  // 1. Shared libraries are the dynamic linker's business.
  if (input->file_flags & KAM_FILE_DYNAMIC) return true;
  input_pass p{};
  if (!start_pass(p, fl, input)) return false;  // 2.
  note_osabi_features(p);                       // 3.
  if (!read_local_symbols(p)) return false;     // 4.
  if (!output_local_symbols(p)) return false;   // 5.
  scan_globals(p);                              // 5b.
  // 6. The sections.
  p.view = view_of_input(input);
  p.view_reads = p.view.bytes != nullptr && fl->contents_buffer != nullptr &&
                 input->target->read_section_bytes == _kam_generic_get_section_contents;
  p.direct_writes = output_takes_direct_writes(p.obfd);
  p.special_writer = p.obed->write_special_section != nullptr;
  p.keep_groups = !p.info->resolve_section_groups;
  p.address_size = p.ci->address_bits / 8;
  for (asection* o = input->sections; o != nullptr; o = o->next) {
    elf_prefetch_next_sections(o->next);
    if (!link_input_section(p, o)) return false;
  }
  return true;
}

asection* _kam_elf_gc_target_section(asection* sec, kam_link_info*, Elf_Internal_Rela*,
                                     kam_link_hash_entry* h, Elf_Internal_Sym* sym) {
  if (h != nullptr) {
    switch (h->type) {
      case link_sym_defined:
      case link_sym_weak_defined:
        return h->def_section;
      case link_sym_common:
        return h->common != nullptr ? h->common->section : nullptr;
      default:
        return nullptr;
    }
  }
  return sym != nullptr ? kam_elf_section_by_index(sec->owner, sym->st_shndx) : nullptr;
}

// ---------------------------------------------------------------------------
// The relocate hook of backends without their own.

int _kam_elf_default_apply_relocs(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                                  kam_byte* contents, Elf_Internal_Rela* relocs,
                                  Elf_Internal_Sym* local_syms, asection** local_sections) {
  const elf_backend_data* ibed = elf_backend_of(ibfd);
  const elf_class_info* ici = ibed->class_info;
  elf_object_record* ir = elf_object_of(ibfd);
  const bool relocatable = kam_link_relocatable(info);
  const bool elf64 = ici->elf_class == 2;
  const uint64_t local_count = ir->bad_symtab ? 0 : ir->symtab_hdr.sh_info;
  const uint32_t per = ici->relocs_per_entry ? ici->relocs_per_entry : 1;
  const uint64_t n = uint64_t{sec->reloc_count} * per;
  elf_section_record* sd = elf_section_of(sec);
  const bool is_rela_hdr = elf_reloc_slot_used(sd->rela);
  const uint64_t n_rel = elf_reloc_slot_entries(elf_rel_slot_of(sd)) * per;
  const elf_reloc_symbols symbols =
      _kam_elf_reloc_symbols(obfd, info, ibfd, sec, local_syms, local_sections);
  bool ok = true;
  for (uint64_t k = 0; k < n; k++) {
    Elf_Internal_Rela* rel = &relocs[k];
    const uint64_t si = elf64 ? elf64_r_sym(rel->r_info) : elf32_r_sym(rel->r_info);
    arelent cache{};
    const bool rela = k >= n_rel && is_rela_hdr;
    const auto howto_of = rela ? ibed->howto_from_rela : ibed->howto_from_rel;
    const auto howto_fn = howto_of != nullptr ? howto_of : ibed->howto_from_rela;
    if (howto_fn == nullptr || !howto_fn(ibfd, &cache, rel) || cache.howto == nullptr) {
      kam_set_error(KAM_E_BAD_VALUE);
      return 0;
    }
    const reloc_howto_type* howto = cache.howto;
    if (howto->field_octets == 0 && howto->bit_size == 0) continue;  // none
    if (relocatable) {
      // Relocations against section symbols move with their section.
      if (si < local_count && elf_st_type(local_syms[si].st_info) == STT_SECTION && rela &&
          local_sections[si] != nullptr)
        rel->r_addend += static_cast<int64_t>(local_sections[si]->output_offset);
      continue;
    }
    elf_reloc_symbol s;
    if (!_kam_elf_resolve_reloc_symbol(symbols, rel, si, rela, &s)) return 0;
    if (s.error) {
      ok = false;
      continue;
    }
    const kam_vma value = s.value;
    const asection* target = s.sec;
    const char* name = s.name;
    elf_link_hash_entry* h = s.h;
    const kam_vma addend = rela ? static_cast<kam_vma>(rel->r_addend) : 0;
    kam_reloc_status_type r =
        _kam_relocate_field_at(howto, ibfd, sec, contents, rel->r_offset, value, addend);
    if (r == kam_reloc_overflowed) {
      if (info->callbacks != nullptr && info->callbacks->on_reloc_overflow != nullptr)
        info->callbacks->on_reloc_overflow(info, link_entry_of(h),
                                           name != nullptr ? name
                                           : target != nullptr ? target->name
                                                               : "*ABS*",
                                           howto->display_name, addend, ibfd, sec,
                                           rel->r_offset);
      ok = false;
    } else if (r == kam_reloc_outside_section) {
      _kam_report_error("%pB(%pA+%#lx): reloc against `%s': error %d", ibfd, sec,
                        static_cast<unsigned long>(rel->r_offset),
                        name != nullptr ? name : "", static_cast<int>(r));
      kam_set_error(KAM_E_BAD_VALUE);
      return 0;
    }
  }
  if (!ok) kam_set_error(KAM_E_BAD_VALUE);
  return ok ? 1 : 0;
}

bool _kam_elf_copy_relocs_out(kam* obfd, asection* sec, Elf_Internal_Shdr* rel_hdr,
                              Elf_Internal_Rela* relocs) {
  return _kam_elf_write_output_relocs(obfd, sec, rel_hdr, relocs, nullptr);
}
