// Function descriptors of ABI version 1 in the link: the code sections of
// local descriptors for garbage collection, the symbol hooks that see a
// function through its descriptor, the garbage-collection hooks, removal of
// the descriptors of discarded functions, the inline PLT scan and the
// settings fixed before layout (dot-symbol pairing, ABI and TOC switches).

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_indirect.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/ppc64/ppc64_toc.h"
#include "objfile/ppc64/ppc64_uncount.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

// The failure value of ppc64_elf_read_opd_entry. All ones is used because zero is a possible code
// address, so callers compare with this constant and do not test for zero.
constexpr kam_vma kNone = ~kam_vma{0};

kam* next_input(const kam* f) { return static_cast<kam*>(f->link_data); }

// The relocation type sits in the low 32 bits of r_info and the symbol index in the high 32, as in
// 64-bit ELF, so the narrowing cast is what drops the index.
uint32_t r_type_of(const Elf_Internal_Rela& r) { return static_cast<uint32_t>(r.r_info); }
uint64_t r_sym_of(const Elf_Internal_Rela& r) { return r.r_info >> 32; }

// A section whose contents do not reach the output.
bool is_discarded(const asection* s) {
  // An absolute output section is the sign that an input section was dropped from the link. Merged
  // sections and just-symbols inputs are left out of the test, so an absolute output section does
  // not count as removal for them.
  return s->output_section != nullptr && kam_is_abs_section(s->output_section) &&
         s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

bool is_opd_section(const asection* s) {
  // The global flag comes first, so a link in which no .opd was marked answers without looking at
  // the section. The ELF check has to precede ppc64_section_of, because the port's per-section
  // data is read only for files that pass it.
  return ppc64_opd_kind_seen && s != nullptr && s->owner != nullptr &&
         ppc64_is_elf_file(s->owner) &&
         ppc64_sec_kind_of(ppc64_section_of(const_cast<asection*>(s))) == PPC64_SEC_OPD;
}

// Resolves aliases and warnings to the entry that carries the real state. Partner pointers may
// name an entry that has since become an alias, which is why the helpers below run them through
// here before use.
ppc_link_hash_entry* follow(ppc_link_hash_entry* e) {
  return e != nullptr ? reinterpret_cast<ppc_link_hash_entry*>(elf_follow_links(&e->elf)) : nullptr;
}

bool defined(const ppc_link_hash_entry* e) { return e != nullptr && elf_entry_defined(&e->elf); }

// The defined descriptor of a code entry, or NULL.
ppc_link_hash_entry* defined_descriptor(ppc_link_hash_entry* e) {
  // The descriptor's own mark is tested as well as its definition, so a partner that is not marked
  // as a descriptor gives NULL even when it is defined.
  if (e == nullptr || !e->marks().is_code_entry) return nullptr;
  ppc_link_hash_entry* d = follow(e->partner());
  return d != nullptr && d->marks().is_descriptor && defined(d) ? d : nullptr;
}

// The defined code entry of a descriptor, or NULL.
ppc_link_hash_entry* defined_code_entry(ppc_link_hash_entry* e) {
  // Mirror of defined_descriptor, except that the mark is asked of the starting entry alone: a
  // partner reached from a marked descriptor needs no mark of its own.
  if (e == nullptr || !e->marks().is_descriptor) return nullptr;
  ppc_link_hash_entry* c = follow(e->partner());
  return defined(c) ? c : nullptr;
}

// The adjustment array of an edited .opd section; the word before the
// first holds the number of words.
int64_t adjust_words(const int64_t* adjust) { return adjust[-1]; }

}  // namespace

// --- Before relocations are scanned ------------------------------------------------

bool ppc64_elf_note_opd_functions(kam* ibfd, kam_link_info* info) {
  // Failures to load data return false, while inputs with nothing to note return true. The section
  // is marked as .opd before the garbage-collection tests, since is_opd_section depends on that
  // mark in links without collection too.
  if (!ppc64_is_elf_file(ibfd)) return true;
  asection* opd = kam_find_section(ibfd, ".opd");
  if (opd == nullptr || opd->size == 0) return true;
  ppc64_section_data* sd = ppc64_section_of(opd);
  ppc64_mark_opd_kind(sd);
  if (ppc64_sec_kind_of(sd) != PPC64_SEC_OPD) return true;
  // The function table below serves garbage collection of relocatable inputs, so it is skipped for
  // shared libraries, for a .opd without relocations and for one that is itself discarded.
  if (ppc64_link_table_of(info) == nullptr || !info->gc_sections ||
      (ibfd->file_flags & KAM_FILE_DYNAMIC) != 0 || (opd->flags & KAM_SEC_RELOC) == 0 ||
      opd->reloc_count == 0 || (opd->output_section != nullptr && kam_is_abs_section(opd->output_section)))
    return true;
  // The table is sized from the section: a size its file cannot back is
  // refused first.
  if (_kam_section_size_refused(ibfd, opd)) return false;
  // Slots are 16 bytes wide although a full descriptor has 24, because descriptors may overlap and
  // take 16. Either spacing gives distinct slots: offsets 0, 24, 48 and 72 map to 0, 1, 3 and 4,
  // with slot 2 left NULL.
  const uint64_t slots = opd->size / 16;
  // The memory belongs to the input file, so the table lives on with it and needs no free on the
  // error paths. The extra byte keeps the request above zero when the section is smaller than one
  // slot.
  auto* funcs = static_cast<asection**>(kam_obj_alloc_zeroed(ibfd, slots * sizeof(asection*) + 1));
  if (funcs == nullptr) return false;
  Elf_Internal_Rela* relocs =
      _kam_elf_load_relocs_with_info(ibfd, info, opd, nullptr, nullptr, info->keep_memory);
  if (relocs == nullptr) return false;
  elf_object_record* rec = elf_object_of(ibfd);
  const uint64_t locals = rec->symtab_hdr.sh_info;
  bool ok = true;
  // The bound is k + 1 because a descriptor is recognised by a pair of neighbouring relocations:
  // an ADDR64 for the code address followed by a TOC for the table pointer. Other relocations are
  // stepped over one at a time.
  for (uint64_t k = 0; k + 1 < opd->reloc_count; ++k) {
    if (r_type_of(relocs[k]) != R_PPC64_ADDR64 || r_type_of(relocs[k + 1]) != R_PPC64_TOC) continue;
    const uint64_t si = r_sym_of(relocs[k]);
    // Indexes from sh_info upwards are global symbols. Their code section is found through the
    // link table in follow_reloc_off_opd, so the slot stays NULL.
    if (si >= locals) continue;
    Elf_Internal_Sym sym;
    if (kam_elf_get_elf_syms(ibfd, &rec->symtab_hdr, 1, si, &sym, nullptr, nullptr) == nullptr) {
      // Leaves the loop instead of returning, so that the relocations are released below before
      // the failure is reported.
      ok = false;
      break;
    }
    asection* s = kam_elf_section_by_index(ibfd, sym.st_shndx);
    const uint64_t slot = relocs[k].r_offset / 16;
    // A code symbol that lies in .opd itself is not recorded, and the slot test keeps a relocation
    // offset beyond the section from writing outside the table.
    if (s != nullptr && s != opd && slot < slots) funcs[slot] = s;
  }
  _kam_elf_free_relocs(opd, relocs);
  if (ok) {
    ppc64_section_state* st = ppc64_section_state_for(opd);
    if (st == nullptr) return false;
    // Stored last, once the table is complete. follow_reloc_off_opd treats a NULL here as "no
    // table" and then keeps the .opd section itself.
    st->u.opd.func_sections = funcs;
  }
  return ok;
}

// --- Symbol hooks --------------------------------------------------------------------

namespace {

// Whether NAME is ".toc", tested a character at a time: every data
// definition asks, and nearly all differ at once.
bool is_toc_name(const char* name) {
  // The tests run left to right and stop at the first difference, so a name shorter than four
  // characters ends the chain at its terminating zero and is not read past.
  return name[0] == '.' && name[1] == 't' && name[2] == 'o' && name[3] == 'c' && name[4] == '\0';
}

// A symbol whose st_other holds a local entry offset makes its file one of
// ABI version 2; a file already marked as version 1 cannot have one.
[[gnu::noinline]] bool check_abi_st_other(kam* ibfd, const char* name) {
  if (!ppc64_is_elf_file(ibfd)) return true;
  Elf_Internal_Ehdr* hdr = elf_header_of(ibfd);
  // The low two bits of e_flags hold the ABI version and 0 means unspecified. Such a file is
  // settled as version 2 by its first symbol with an entry offset, and symbols that follow take
  // the short way out in check_st_other.
  if ((hdr->e_flags & 3) == 0) {
    hdr->e_flags |= 2;
  } else if ((hdr->e_flags & 3) == 1) {
    _kam_report_error("symbol '%s' has invalid st_other for ABI version 1", name != nullptr ? name : "");
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  return true;
}

// The st_other check of a symbol of IBFD, an ELF input whose symbols are
// being added: a file already of ABI version 2 (the common case once its
// first function with an entry offset was seen) has nothing to check.
inline bool check_st_other(kam* ibfd, const Elf_Internal_Sym* sym, const char* name) {
  // The local entry offset occupies the top three bits of st_other, so values below 32 have none.
  // Visibility, in the low two bits, does not matter here.
  if (sym->st_other < 32) return true;
  const elf_object_record* rec = elf_object_of(ibfd);
  if (rec != nullptr && (rec->ehdr.e_flags & 3) >= 2) return true;
  return check_abi_st_other(ibfd, name);
}

// A data object defined in .toc is noted in the link's settings.
[[gnu::noinline]] bool note_toc_object(kam* ibfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                       const char** name) {
  // A link table of another port, or one without settings, is passed over without error; the
  // st_other check still decides the result.
  if (ppc_link_hash_table* htab = ppc64_link_table_of(info))
    if (htab->params != nullptr) htab->params->toc_has_objects = 1;
  return check_st_other(ibfd, sym, *name);
}

// The symbol hook once a section named ".opd" exists: a symbol of a .opd
// section names a function through its descriptor, so it is a function,
// and the function of a discarded descriptor is undefined here (another
// input defines it).  It takes the hook's own arguments, so that the hook
// hands them on untouched.
[[gnu::noipa]] bool check_symbol_beside_opd(kam* ibfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                            const char** name, flagword* /*flags*/,
                                            asection** sec, kam_vma* value) {
  // SEC is read without a NULL test, so the caller must have made it. ppc64_elf_check_added_symbol
  // does so before it comes here.
  asection* s = *sec;
  if (!kam_is_abs_section(s) && !kam_is_und_section(s) && s->name != nullptr && kam_is_opd_named(s)) {
    const unsigned type = elf_st_type(sym->st_info);
    // The binding in the upper four bits of st_info is preserved and the type alone is replaced.
    // An indirect function keeps its type, because turning it into a plain function would lose the
    // resolver call.
    if (type != STT_FUNC && type != STT_GNU_IFUNC)
      sym->st_info = static_cast<unsigned char>((sym->st_info & 0xf0) | STT_FUNC);
    // A relocatable link keeps the symbol as it is. Without relocations the descriptor cannot be
    // traced to an input section, so the test for discarded code would have nothing to work on.
    if (!kam_link_relocatable(info) && (s->flags & KAM_SEC_RELOC) != 0 && s->reloc_count != 0) {
      asection* code = nullptr;
      if (ppc64_elf_read_opd_entry(s, *value, &code, nullptr, false) != kNone && code != nullptr &&
          !kam_is_abs_section(code) && is_discarded(code)) {
        *sec = kam_und_section();
        sym->st_shndx = SHN_UNDEF;
      }
    }
  } else if (elf_st_type(sym->st_info) == STT_OBJECT && s->name != nullptr && is_toc_name(s->name)) {
    return note_toc_object(ibfd, info, sym, name);
  }
  return check_st_other(ibfd, sym, *name);
}

}  // namespace

// Called for every symbol of every input: the common case (no .opd made
// anywhere, not a data object in .toc, st_other without an entry offset or
// in a file already of ABI version 2) touches only the symbol, its section
// and the file's header, and its calls are all tail calls.
bool ppc64_elf_check_added_symbol(kam* ibfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                  const char** name, flagword* flags, asection** sec,
                                  kam_vma* value) {
  asection* s = *sec;
  if (s != nullptr) {
    // Tested ahead of the .toc case because the function it calls handles that case too, along
    // with the .opd rules.
    if (kam_opd_section_made) return check_symbol_beside_opd(ibfd, info, sym, name, flags, sec, value);
    if (elf_st_type(sym->st_info) == STT_OBJECT && s->name != nullptr && is_toc_name(s->name))
      return note_toc_object(ibfd, info, sym, name);
  }
  return check_st_other(ibfd, sym, *name);
}

// The hook above has something to do beside a .opd section, and in a file
// not yet marked as of ABI version 2 (a symbol with a local entry offset
// marks it or is refused); otherwise only for a data object defined in
// .toc, until the first such is noted: in a file with one .toc, the data
// objects of its index.  (A file's sections are all made before its symbols
// come in: a .opd made later is not one of them.)
uint32_t ppc64_elf_added_symbol_types(kam* ibfd, kam_link_info* info, uint32_t* shndx) {
  constexpr uint32_t all = ~uint32_t{0};
  // With a .opd anywhere in the link, each symbol type may need the retyping and the
  // discarded-code test, so no filter is possible.
  if (kam_opd_section_made) return all;
  const elf_object_record* rec = elf_object_of(ibfd);
  if (rec == nullptr || (rec->ehdr.e_flags & 3) < 2) return all;
  const ppc_link_hash_table* htab = ppc64_link_table_of(info);
  // Once toc_has_objects is 1 the hook could only set it to 1 again, and the file is already of
  // ABI version 2, so none of its symbols needs the hook.
  if (htab == nullptr || htab->params == nullptr || htab->params->toc_has_objects == 1) return 0;
  constexpr uint32_t objects = uint32_t{1} << STT_OBJECT;
  asection* toc = nullptr;
  for (asection* s = ibfd->sections; s != nullptr; s = s->next) {
    if (s->name == nullptr || !is_toc_name(s->name)) continue;
    // One section index cannot describe two .toc sections, so with a second one the filter falls
    // back to the type alone and *SHNDX stays as the caller set it.
    if (toc != nullptr) return objects;
    toc = s;
  }
  if (toc == nullptr) return 0;
  if (const elf_section_record* sr = elf_section_of(toc); sr != nullptr) *shndx = sr->this_idx;
  return objects;
}

namespace {
// A descriptor made local, and its code entry with it.
[[gnu::noinline]] void localize_descriptor(kam_link_info* info, ppc_link_hash_entry* desc,
                                           bool force_local) {
  // The descriptor is localized before the link table is examined, so this step happens for a
  // table of another port as well; the code entry that follows needs this port's partner links.
  _kam_elf_make_symbol_local(info, link_entry_of(&desc->elf), force_local);
  if (ppc64_link_table_of(info) == nullptr) return;
  ppc_link_hash_entry* code = desc->partner();
  if (code == nullptr) {
    // With no partner noted, the code entry is looked up by the descriptor's name with a dot in
    // front: "foo" leads to ".foo". The lookup does not create an entry, and a missing one ends
    // the work here.
    const std::string dot = std::string(".") + desc->elf.base.root.string;
    kam_link_hash_entry* f = kam_link_symbol_find(info->hash, dot.c_str(), false, false, false);
    if (f == nullptr) return;
    code = ppc64_entry_of(f);
    // (Short of memory the pair goes unnoted: the error is set and the
    // next allocation stops the link.)
    if (ppc64_set_partner(info, code, desc)) ppc64_set_partner(info, desc, code);
  }
  // The same FORCE_LOCAL goes to both entries, so that the pair does not end up with one half
  // local and the other still exported.
  _kam_elf_make_symbol_local(info, link_entry_of(&code->elf), force_local);
}
}  // namespace

// The port's marks are in every link entry, and the generic step leaves
// them be: all but descriptors are done with in a tail call, before the
// link table is looked at.
void ppc64_elf_localize_symbol(kam_link_info* info, kam_link_hash_entry* h, bool force_local) {
  ppc_link_hash_entry* eh = ppc64_entry_of(h);
  if (eh->marks().is_descriptor) return localize_descriptor(info, eh, force_local);
  _kam_elf_make_symbol_local(info, h, force_local);
}

int ppc64_elf_adjust_output_symbol(kam_link_info* info, const char* /*name*/, Elf_Internal_Sym* sym,
                                   asection* sec, kam_link_hash_entry* h) {
  // Global symbols need no change here: those in an edited .opd were already moved in the link
  // table by move_opd_symbol, and moving them again would shift them twice.
  if (h != nullptr) return 1;
  // A local symbol of an edited .toc moved with its word.
  if (sec != nullptr && sec->owner != nullptr && ppc64_is_elf_file(sec->owner) &&
      sec->format_data != nullptr && ppc64_sec_kind_of(ppc64_section_of(sec)) == PPC64_SEC_TOC &&
      elf_st_type(sym->st_info) != STT_SECTION) {
    // st_value is already an output value, so the section's place in the output is taken off to
    // get the input offset. The helper maps that offset to its new place, and adding the
    // difference leaves the output base untouched.
    kam_vma x = sym->st_value - sec->output_offset;
    if (!kam_link_relocatable(info) && sec->output_section != nullptr) x -= sec->output_section->vma;
    sym->st_value += ppc64_elf_toc_symbol_offset(sec, x) - x;
    return 1;
  }
  if (!is_opd_section(sec)) return 1;
  const int64_t* adjust = ppc64_section_state_of(ppc64_section_of(sec)).u.opd.opd_adjust;
  if (adjust == nullptr) return 1;
  // Back to the offset in the input .opd, which indexes the array. With a section address of
  // 0x10000, an output offset of 0x40 and a value of 0x10058, x is 0x18 and the slot is 0x18 / 16
  // = 1, the second full descriptor.
  kam_vma x = sym->st_value - sec->output_offset;
  // In a relocatable link the value is relative to the output section, so it contains no section
  // address that would have to come off.
  if (!kam_link_relocatable(info) && sec->output_section != nullptr) x -= sec->output_section->vma;
  const uint64_t i = x / 16;
  if (i >= static_cast<uint64_t>(adjust_words(adjust))) return 1;
  // Slot value -1 marks a removed descriptor and is answered with 2, which sets its symbol apart
  // from those that stay (1). It cannot be mistaken for a shift, since shifts are multiples of 8.
  if (adjust[i] == -1) return 2;
  sym->st_value += static_cast<kam_vma>(adjust[i]);
  return 1;
}

// The result is a signed shift in an unsigned type: -24 comes back as its two's complement, and
// adding it to an offset wraps to the right value. A removed descriptor and an unmoved one both
// give 0, so callers that must tell them apart need the array.
kam_vma ppc64_elf_opd_offset_adjust(asection* opd, kam_vma offset) {
  if (!is_opd_section(opd)) return 0;
  const int64_t* adjust = ppc64_section_state_of(ppc64_section_of(opd)).u.opd.opd_adjust;
  if (adjust == nullptr) return 0;
  const uint64_t i = offset / 16;
  if (i >= static_cast<uint64_t>(adjust_words(adjust)) || adjust[i] == -1) return 0;
  return static_cast<kam_vma>(adjust[i]);
}

// --- Garbage collection ----------------------------------------------------------------

namespace {

// The code section of the descriptor at OFFSET of OPD, or NULL.
asection* descriptor_code_section(asection* opd, kam_vma offset) {
  asection* code = nullptr;
  // The section pointer is passed in as NULL with CODE_SEC_GIVEN false, which asks the reader to
  // fill it in. It may still be NULL on success, so callers test the result.
  if (ppc64_elf_read_opd_entry(opd, offset, &code, nullptr, false) == kNone) return nullptr;
  return code;
}

void keep(asection* s) {
  if (s != nullptr && !kam_is_abs_section(s) && !kam_is_und_section(s) && !kam_is_com_section(s))
    s->flags |= KAM_SEC_KEEP;
}

}  // namespace

bool ppc64_elf_keep_gc_roots(kam* obfd, kam_link_info* info) {
  // Without this port's table there are no partner links to follow, and the generic ELF routine
  // handles the root list instead.
  if (ppc64_link_table_of(info) == nullptr) return _kam_elf_gc_keep_listed_symbols(obfd, info);
  for (auto* n = static_cast<const kam_gc_root_name*>(info->gc_roots); n != nullptr; n = n->next) {
    kam_link_hash_entry* bh = kam_link_symbol_find(info->hash, n->name, false, false, true);
    ppc_link_hash_entry* e = bh != nullptr ? follow(ppc64_entry_of(bh)) : nullptr;
    // A root name that is unknown or undefined is passed over; it does not make the step fail.
    if (!defined(e)) continue;
    asection* s = e->elf.base.def_section;
    // The partner link is preferred because it needs no read of section contents. When a
    // descriptor has no defined code entry, its code section is found from the descriptor in .opd.
    if (ppc_link_hash_entry* code = defined_code_entry(e)) {
      keep(code->elf.base.def_section);
    } else if (is_opd_section(s)) {
      keep(descriptor_code_section(s, e->elf.base.def_value));
    }
    // The symbol's own section is kept in addition to the code. For a descriptor that is .opd,
    // whose relocations keep nothing by themselves, so the function has to be kept explicitly
    // above.
    keep(s);
  }
  return true;
}

bool ppc64_elf_gc_mark_exported(kam_link_hash_entry* bh, void* data) {
  auto* info = static_cast<kam_link_info*>(data);
  if (ppc64_link_table_of(info) == nullptr) return _kam_elf_gc_keep_dynamic_ref(bh, data);
  ppc_link_hash_entry* e = ppc64_entry_of(bh);
  // A code entry is judged by its descriptor, since references and visibility as seen by shared
  // libraries belong to the descriptor symbol.
  if (ppc_link_hash_entry* d = defined_descriptor(e)) e = d;
  elf_link_hash_entry* h = &e->elf;
  if (!elf_entry_defined(h)) return true;
  // A defined symbol that neither a regular object nor a shared library defines was allocated from
  // a common symbol. It counts as defined by this link in the export test below.
  const bool common_def = !h->def_in_regular && !h->def_in_shared;
  const unsigned vis = elf_entry_visibility(h);
  const bool exported = info->output_kind == kam_output_shared || info->gc_keep_exported ||
                        info->export_dynamic;
  // Two ways to stay: a shared library refers to the symbol and it was not made local, or this
  // output exports it. Visibility 1 is internal and 2 is hidden; neither is visible outside, so
  // such a symbol does not qualify through export.
  if (!((h->ref_shared && !h->made_local) ||
        ((h->def_in_regular || common_def) && vis != 1 && vis != 2 && exported)))
    return true;
  // Symbols that mark the bounds of a section do not hold it when the link lets such sections be
  // collected, unless a linker script defined the symbol.
  if (h->bounds_symbol && !h->base.script_defined && info->start_stop_gc) return true;
  asection* s = h->base.def_section;
  keep(s);
  if (ppc_link_hash_entry* code = defined_code_entry(e))
    keep(code->elf.base.def_section);
  else if (is_opd_section(s))
    keep(descriptor_code_section(s, h->base.def_value));
  return true;
}

namespace {

// The section a relocation REL of SEC keeps, SEC being no .opd of a link
// whose table is this port's.
asection* follow_reloc_off_opd(asection* sec, kam_link_info* info, Elf_Internal_Rela* rel,
                               kam_link_hash_entry* bh, Elf_Internal_Sym* sym) {
  // No hash entry means a local symbol. Its function is taken from the table built by
  // ppc64_elf_note_opd_functions, so no descriptor has to be read for each reference.
  if (bh == nullptr) {
    if (sym == nullptr) return nullptr;
    asection* s = kam_elf_section_by_index(sec->owner, sym->st_shndx);
    if (is_opd_section(s)) {
      asection** funcs = ppc64_section_state_of(ppc64_section_of(s)).u.opd.func_sections;
      if (funcs != nullptr) {
        // The addend is included because references to local descriptors are often made through
        // the section symbol. A section symbol at 0 with addend 48 gives slot 3, the third full
        // descriptor.
        const uint64_t slot = (sym->st_value + static_cast<kam_vma>(rel->r_addend)) / 16;
        // The .opd is marked as kept directly and the function's section is returned in its place.
        // Returning .opd would lose the function, as relocations inside .opd keep nothing.
        s->section_state.gc_kept = 1;
        return slot < s->size / 16 ? funcs[slot] : nullptr;
      }
    }
    return s;
  }
  const uint32_t r_type = r_type_of(*rel);
  // These two relocation types describe C++ vtable layout and usage to the linker and are no real
  // references, so they hold no section.
  if (r_type == R_PPC64_GNU_VTINHERIT || r_type == R_PPC64_GNU_VTENTRY) return nullptr;
  ppc_link_hash_entry* e = follow(ppc64_entry_of(bh));
  // Undefined and common symbols have no descriptor to look through, so the generic choice of
  // section applies.
  if (!defined(e)) return _kam_elf_gc_target_section(sec, info, rel, bh, sym);
  if (ppc_link_hash_entry* d = defined_descriptor(e)) {
    // The reference may name the code entry, yet the descriptor has to survive with it. Marking
    // the descriptor, and the definition it is a weak alias of, keeps both symbols from being
    // swept as unreferenced.
    d->elf.gc_marked = 1;
    if (d->elf.weak_alias_member && d->elf.alias_or_hash.weak_alias != nullptr)
      d->elf.alias_or_hash.weak_alias->gc_marked = 1;
    e = d;
  }
  asection* s = e->elf.base.def_section;
  if (ppc_link_hash_entry* code = defined_code_entry(e)) {
    // As in the local case, the descriptor's section is marked here and the code section is what
    // the caller goes on to scan.
    if (s != nullptr) s->section_state.gc_kept = 1;
    return code->elf.base.def_section;
  }
  if (is_opd_section(s)) {
    // Reached when the descriptor has no usable partner. If the descriptor cannot be read, control
    // falls through and the .opd section itself is returned.
    if (asection* code = descriptor_code_section(s, e->elf.base.def_value)) {
      s->section_state.gc_kept = 1;
      return code;
    }
  }
  return s;
}

// What a relocation of a descriptor keeps: nothing by itself, its function
// being kept through the references to the descriptor.
asection* follow_reloc_in_opd(asection*, kam_link_info*, Elf_Internal_Rela*, kam_link_hash_entry*,
                              Elf_Internal_Sym*) {
  return nullptr;
}

}  // namespace

asection* ppc64_elf_gc_follow_reloc(asection* sec, kam_link_info* info, Elf_Internal_Rela* rel,
                                    kam_link_hash_entry* bh, Elf_Internal_Sym* sym) {
  if (ppc64_link_table_of(info) == nullptr) return _kam_elf_gc_mark_hook(sec, info, rel, bh, sym);
  // A .opd holds a descriptor for each of its functions, so following its relocations would keep
  // those functions as soon as one descriptor was used.
  if (is_opd_section(sec)) return nullptr;
  return follow_reloc_off_opd(sec, info, rel, bh, sym);
}

elf_slot::gc_reloc_target ppc64_elf_gc_section_follow_reloc(asection* sec, kam_link_info* info) {
  // The choices that depend on the table and on SEC are made once here, so a caller with many
  // relocations of one section does not repeat them for each relocation.
  if (ppc64_link_table_of(info) == nullptr) return _kam_elf_gc_mark_hook;
  return is_opd_section(sec) ? follow_reloc_in_opd : follow_reloc_off_opd;
}

// --- Removing descriptors ------------------------------------------------------------

namespace {

// The symbol of a relocation of an input: its entry (after links) for a
// global, its ELF symbol for a local; the section it is defined in.
struct reloc_symbol {
  // At most one of entry and sym is set, by lookup_symbol. Section stays NULL for a global that is
  // not defined, and may be NULL for a local, so it must be tested even after a successful lookup.
  ppc_link_hash_entry* entry = nullptr;
  const Elf_Internal_Sym* sym = nullptr;
  asection* section = nullptr;
};

// True means that the symbol was identified, not that it is defined. *OUT is cleared first, so
// after a failure its fields are NULL and can still be handed to symbol_name.
bool lookup_symbol(kam* ibfd, uint64_t si, const Elf_Internal_Sym* locals, uint64_t local_count,
                   reloc_symbol* out) {
  *out = reloc_symbol{};
  elf_object_record* rec = elf_object_of(ibfd);
  if (si < local_count) {
    // The caller loads the local symbols and passes the same count here. The sym pointer refers
    // into that array, so the result must not outlive it.
    if (locals == nullptr) return false;
    out->sym = &locals[si];
    out->section = kam_elf_section_by_index(ibfd, locals[si].st_shndx);
    return true;
  }
  const uint64_t global_count =
      rec->symtab_hdr.sh_entsize != 0 ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize : 0;
  if (si >= global_count || rec->sym_hashes == nullptr) return false;
  // sym_hashes begins with the first global, hence the subtraction. With 10 locals, symbol 12 is
  // entry 2. For a bad symbol table the callers pass a local count of 0, and the array is then
  // indexed by the full symbol number.
  ppc_link_hash_entry* e = follow(ppc64_entry_of(rec->sym_hashes[si - local_count]));
  if (e == nullptr) return false;
  out->entry = e;
  if (defined(e)) out->section = e->elf.base.def_section;
  return true;
}

// Works on a failed lookup too: with neither an entry nor a local symbol the name is empty, so the
// error message for an unresolvable symbol can call it.
const char* symbol_name(kam* ibfd, const reloc_symbol& rs) {
  if (rs.entry != nullptr) return rs.entry->elf.base.root.string;
  if (rs.sym != nullptr)
    return kam_elf_name_of_symbol(ibfd, &elf_object_of(ibfd)->symtab_hdr, rs.sym, rs.section);
  return "";
}

// The first discarded section of IBFD, searched once.
asection* deleted_section_of(kam* ibfd) {
  // Gives symbols of removed descriptors a section that belongs to their own file and is known to
  // be discarded. NULL is returned when the file has no such section, and move_opd_symbol then
  // uses the absolute section.
  ppc64_object_data* od = ppc64_object_of(ibfd);
  if (od == nullptr) return nullptr;
  if (od->deleted_section == nullptr) {
    for (asection* s = ibfd->sections; s != nullptr; s = s->next)
      if (!kam_is_abs_section(s) && s->output_section != nullptr &&
          kam_is_abs_section(s->output_section) &&
          s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
          s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS) {
        od->deleted_section = s;
        break;
      }
  }
  return od->deleted_section;
}

bool move_opd_symbol(kam_link_hash_entry* bh, void* /*data*/) {
  ppc_link_hash_entry* e = ppc64_entry_of(bh);
  // The value_adjusted mark stops a second shift. ppc64_elf_prune_opd sets it on descriptors that
  // it has already given their new offset, and those must not be moved by this walk.
  if (!defined(e) || e->marks().value_adjusted) return true;
  asection* s = e->elf.base.def_section;
  if (!is_opd_section(s)) return true;
  const int64_t* adjust = ppc64_section_state_of(ppc64_section_of(s)).u.opd.opd_adjust;
  if (adjust == nullptr) return true;
  const uint64_t i = e->elf.base.def_value / 16;
  if (i < static_cast<uint64_t>(adjust_words(adjust))) {
    if (adjust[i] == -1) {
      asection* gone = deleted_section_of(s->owner);
      // The symbol of a removed descriptor is moved into a discarded section, so that it is
      // treated like other symbols of dropped code. Left in .opd, its old offset would now fall on
      // some other function's descriptor.
      e->elf.base.def_section = gone != nullptr ? gone : kam_abs_section();
      e->elf.base.def_value = 0;
    } else {
      // The stored shift may be negative; the unsigned addition wraps. A symbol at 48 with a shift
      // of -24 ends at 24.
      e->elf.base.def_value += static_cast<kam_vma>(adjust[i]);
    }
  }
  // Set for an offset beyond the array as well, so that such a symbol counts as dealt with and
  // keeps its value.
  e->marks().value_adjusted = 1;
  return true;
}

struct heap_free {
  void operator()(void* p) const { free(p); }
};

}  // namespace

bool ppc64_elf_move_opd_symbol(kam_link_hash_entry* h, void* data) { return move_opd_symbol(h, data); }

// Works in two passes over each input's .opd. The first checks that the section is a regular array
// and whether something must go; nothing is changed in it. The second rebuilds contents and
// relocations and records the shift of each descriptor. Global symbols follow in one walk after
// the last input, and a missing final word is added at the end.
bool ppc64_elf_prune_opd(kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return false;
  const bool relocatable = kam_link_relocatable(info);
  const bool add_words = htab->params != nullptr && htab->params->non_overlapping_opd != 0;
  bool some_edited = false;
  asection* needs_pad = nullptr;

  for (kam* ibfd = info->inputs; ibfd != nullptr; ibfd = next_input(ibfd)) {
    if (!ppc64_is_elf_file(ibfd)) continue;
    asection* sec = kam_find_section(ibfd, ".opd");
    // Sections without contents or relocations, just-symbols inputs and a .opd that is itself
    // discarded have nothing to edit. The reloc_count test also guarantees that relocs[0] exists
    // when it is read below.
    if (sec == nullptr || sec->size == 0 || (sec->flags & KAM_SEC_HAS_CONTENTS) == 0 ||
        (sec->flags & KAM_SEC_RELOC) == 0 ||
        sec->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS ||
        (sec->output_section != nullptr && kam_is_abs_section(sec->output_section)) ||
        sec->reloc_count == 0)
      continue;
    ppc64_section_data* sd = ppc64_section_of(sec);
    ppc64_mark_opd_kind(sd);
    // An adjustment array shows that the section was edited before. A second pass would measure
    // its shifts from offsets that have already moved, so such a section is skipped.
    if (ppc64_sec_kind_of(sd) != PPC64_SEC_OPD ||
        ppc64_section_state_of(sd).u.opd.opd_adjust != nullptr)
      continue;

    elf_section_record* esec = elf_section_of(sec);
    // Has to be noted before the load, which may itself fill in the cache. It decides below
    // whether the relocations are edited in place or in a copy.
    const bool cached = esec->relocs != nullptr;
    Elf_Internal_Rela* relocs =
        _kam_elf_load_relocs_with_info(ibfd, info, sec, nullptr, nullptr, info->keep_memory);
    if (relocs == nullptr) return false;
    // Releases the relocations on the many early exits of this loop body, including the continue
    // statements, unless the edit succeeded and set keep.
    struct release {
      asection* sec;
      Elf_Internal_Rela* relocs;
      bool keep = false;
      ~release() {
        if (!keep) _kam_elf_free_relocs(sec, relocs);
      }
    } release_relocs{sec, relocs};

    elf_object_record* rec = elf_object_of(ibfd);
    // In a bad symbol table locals and globals are not separated by sh_info, so a count of 0 makes
    // lookup_symbol go through the hash entries for each index.
    const uint64_t local_count = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
    std::unique_ptr<Elf_Internal_Sym, heap_free> locals;
    if (local_count != 0) {
      locals.reset(kam_elf_get_elf_syms(ibfd, &rec->symtab_hdr, local_count, 0, nullptr, nullptr,
                                        nullptr));
      if (!locals) return false;
    }

    // Check that the section is an array of descriptors.
    const uint64_t count = sec->reloc_count;
    bool broken = false;
    bool need_edit = false;
    uint64_t short_entries = 0;
    uint64_t k = 0;
    kam_vma offset = relocs[0].r_offset;
    if (offset != 0) broken = true;
    while (!broken) {
      // A descriptor starts at OFFSET with the code address, and its TOC word must be relocated 8
      // bytes later. Descriptors without relocations between others would break this chain, and
      // the section is then left unedited.
      if (k + 1 >= count || relocs[k + 1].r_offset != offset + 8) {
        _kam_report_error("%pB: .opd is not a regular array of opd entries", ibfd);
        broken = true;
        break;
      }
      const uint32_t t0 = r_type_of(relocs[k]), t1 = r_type_of(relocs[k + 1]);
      if (t0 != R_PPC64_ADDR64 || t1 != R_PPC64_TOC) {
        _kam_report_error("%pB: unexpected reloc type %u in .opd section", ibfd,
                          t0 != R_PPC64_ADDR64 ? t0 : t1);
        broken = true;
        break;
      }
      reloc_symbol rs;
      // Each descriptor must lead to a section with an owner. Without one it cannot be decided
      // whether the function stays, so the whole section is left as it is.
      if (!lookup_symbol(ibfd, r_sym_of(relocs[k]), locals.get(), local_count, &rs) ||
          rs.section == nullptr || rs.section->owner == nullptr) {
        _kam_report_error("%pB: undefined sym `%s' in .opd section", ibfd, symbol_name(ibfd, rs));
        broken = true;
        break;
      }
      // Code in another file means that this copy of the function lost to another input's
      // definition, so its descriptor here is superfluous, just like one whose code is discarded.
      if (rs.section->owner != ibfd || is_discarded(rs.section)) need_edit = true;
      k += 2;
      // A relocated environment word.
      if (k < count && r_type_of(relocs[k]) == R_PPC64_TOC) ++k;
      if (k == count) {
        // After the last relocation the section size takes the place of the next offset: 24 more
        // bytes are a full descriptor and 16 a short one. Other sizes mean contents that this
        // check does not understand.
        if (sec->size == offset + 24) break;
        if (sec->size == offset + 16) {
          ++short_entries;
          // A short descriptor at the very end has no following one to overlap with, so its
          // environment word would lie beyond the section. The section is remembered for the
          // padding at the end of this function.
          needs_pad = sec;
          break;
        }
        _kam_report_error("%pB: .opd is not a regular array of opd entries", ibfd);
        broken = true;
        break;
      }
      const kam_vma next = relocs[k].r_offset;
      if (next == offset + 16) {
        // The next descriptor starts 16 bytes on, so this one's environment word overlaps the next
        // one's code address. The count gives the room needed if the link asks for descriptors
        // that do not overlap.
        ++short_entries;
      } else if (next != offset + 24) {
        _kam_report_error("%pB: .opd is not a regular array of opd entries", ibfd);
        broken = true;
        break;
      }
      offset = next;
    }
    if (broken) {
      // A section that stays unedited because it is irregular must not be padded later either.
      if (needs_pad == sec) needs_pad = nullptr;
      continue;
    }
    const bool adding = add_words && short_entries != 0;
    if (!need_edit && !adding) continue;

    // Edit: kept descriptors move down over the removed ones.
    const uint64_t words = sec->size / 16;
    auto* adjust_mem =
        static_cast<int64_t*>(kam_obj_alloc_zeroed(ibfd, (words + 1) * sizeof(int64_t)));
    if (adjust_mem == nullptr) return false;
    adjust_mem[0] = static_cast<int64_t>(words);
    int64_t* adjust = adjust_mem + 1;
    kam_byte* source = nullptr;
    if (!kam_malloc_and_get_section(ibfd, sec, &source)) return false;
    std::unique_ptr<kam_byte, heap_free> source_owner(source);
    // An upper bound: it assumes that no descriptor is removed and adds 8 bytes for each short one
    // when those are widened. Three short descriptors, 48 bytes, need 72.
    const uint64_t out_size = sec->size + (adding ? 8 * short_entries : 0);
    auto* out = static_cast<kam_byte*>(kam_obj_alloc_zeroed(ibfd, out_size));
    if (out == nullptr) return false;
    // Relocations that were already cached are edited in place. Others are copied to memory of the
    // input file first, because the section record goes on pointing at them after this function
    // returns.
    Elf_Internal_Rela* kept = relocs;
    if (!cached) {
      kept = static_cast<Elf_Internal_Rela*>(kam_obj_alloc(ibfd, count * sizeof(Elf_Internal_Rela)));
      if (kept == nullptr) return false;
      memcpy(kept, relocs, count * sizeof(Elf_Internal_Rela));
    }

    uint64_t written = 0;
    uint64_t nkept = 0;
    bool last_short = false;  // the last descriptor kept still lacks a word
    k = 0;
    while (k < count) {
      const kam_vma old = kept[k].r_offset;
      uint64_t end = k + 1;
      // Collects the relocations of one descriptor: its TOC word and a possible environment word
      // are passed over until the code address of the next descriptor. The offset test matches the
      // smallest spacing, 16.
      while (end < count && !(r_type_of(kept[end]) == R_PPC64_ADDR64 && kept[end].r_offset >= old + 16))
        ++end;
      // Read before the offset is rewritten. Since nkept does not exceed k, the compaction below
      // does not overwrite relocations that are still to be visited.
      const kam_vma next = end < count ? kept[end].r_offset : sec->size;
      const uint64_t size = next == old + 16 ? 16 : 24;
      reloc_symbol rs;
      lookup_symbol(ibfd, r_sym_of(kept[k]), locals.get(), local_count, &rs);
      ppc_link_hash_entry* desc = nullptr;
      // A descriptor that refers to its code by the dot-symbol ".foo" leads through the partner
      // link to the descriptor symbol "foo", which is then updated directly and not left to the
      // walk.
      if (rs.entry != nullptr && rs.entry->elf.base.root.string[0] == '.') {
        ppc_link_hash_entry* p = follow(rs.entry->partner());
        if (defined(p)) desc = p;
      }
      asection* code = rs.section;
      if (code != nullptr && code->owner == ibfd && !is_discarded(code)) {
        if (desc != nullptr) {
          desc->elf.base.def_section = sec;
          desc->elf.base.def_value = written;
          // Records that the value is already the new offset; without this mark move_opd_symbol
          // would apply the shift to it a second time.
          desc->marks().value_adjusted = 1;
        }
        // The shift is new offset minus old. With full descriptors at 0, 24 and 48 and the middle
        // one removed, the third is written at 24 and word 48 / 16 = 3 receives -24.
        if (old / 16 < words) adjust[old / 16] = static_cast<int64_t>(written - old);
        if (old + size <= sec->size && written + size <= out_size)
          memcpy(out + written, source + old, size);
        for (uint64_t j = k; j < end; ++j) {
          kept[nkept] = kept[j];
          // The distance from the start of the descriptor is preserved: a TOC relocation at 56 in
          // a descriptor moved from 48 to 24 goes to 32.
          kept[nkept].r_offset = kept[j].r_offset - old + written;
          ++nkept;
        }
        // A short descriptor that is being widened takes 24 bytes. The output buffer was zeroed,
        // so its new environment word reads as zero with no further store.
        written += (size == 16 && adding) ? 24 : size;
        // Removed descriptors leave this untouched, so after the loop it describes the last
        // descriptor that was kept, which is the one now ending the section.
        last_short = size == 16 && !adding;
      } else {
        if (old / 16 < words) adjust[old / 16] = -1;
        if (desc != nullptr && code != nullptr && code->owner == ibfd) {
          // With its code discarded, the descriptor symbol is placed in that same dropped section,
          // so it no longer points at a descriptor that has gone.
          desc->elf.base.def_section = code;
          desc->elf.base.def_value = 0;
        }
        // The descriptor's words no longer go to the dynamic loader.
        for (uint64_t j = k; j < end && !relocatable; ++j)
          if (!ppc64_elf_uncount_dyn_reloc(&kept[j], sec, info, locals.get(), nullptr, nullptr))
            return false;
      }
      k = end;
    }
    // May be zero when the last descriptor went. The size, relocation count, contents and
    // adjustment array describe the same new layout and have to change together.
    sec->size = written;
    sec->reloc_count = static_cast<uint32_t>(nkept);
    sec->contents = out;
    // Marks the new buffer as the section's contents, so that later readers use it and do not go
    // back to the file, which still has the old layout. The buffer belongs to the input and is no
    // mapping of the file.
    sec->flags |= KAM_SEC_IN_MEMORY;
    sec->section_state.contents_mapped = 0;
    esec->relocs = kept;
    release_relocs.keep = true;
    // The relocation header is kept in step with the number of relocations that remain, because
    // its size was that of the unedited section.
    if (elf_reloc_slot_used(esec->rela))
      elf_reloc_slot_set_size(esec->rela, nkept * elf_reloc_slot_entsize(esec->rela));
    ppc64_section_state* state = ppc64_section_state_for(sec);
    if (state == nullptr) return false;
    state->u.opd.opd_adjust = adjust;
    // The section was remembered as ending in a short descriptor. That no longer holds if the
    // descriptor was widened, or if it was removed and the one now last is a full one.
    if (needs_pad == sec && !last_short) needs_pad = nullptr;
    some_edited = true;
  }

  // Runs once, after the last input was edited: an entry may be defined in the .opd of one input
  // and referred to from others, and the walk visits the whole table anyway.
  if (some_edited) kam_link_walk_symbols(&htab->elf.base, move_opd_symbol, nullptr);

  // A last descriptor without its environment word gets one.
  if (needs_pad != nullptr && !relocatable) {
    kam* ibfd = needs_pad->owner;
    const uint64_t size = needs_pad->size;
    // Eight zero bytes follow the old contents and supply the environment word. Existing
    // descriptors keep their offsets, so neither symbols nor relocations need a change.
    auto* grown = static_cast<kam_byte*>(kam_obj_alloc_zeroed(ibfd, size + 8));
    if (grown == nullptr) return false;
    // An edited section has its contents in memory and must be copied from there. Reading the file
    // again would bring back the removed descriptors.
    if ((needs_pad->flags & KAM_SEC_IN_MEMORY) != 0 && needs_pad->contents != nullptr) {
      memcpy(grown, needs_pad->contents, size);
    } else {
      kam_byte* source = nullptr;
      if (!kam_malloc_and_get_section(ibfd, needs_pad, &source)) return false;
      memcpy(grown, source, size);
      free(source);
    }
    needs_pad->contents = grown;
    needs_pad->flags |= KAM_SEC_IN_MEMORY;
    needs_pad->section_state.contents_mapped = 0;
    needs_pad->size = size + 8;
  }
  return true;
}

// --- Inline PLT calls ----------------------------------------------------------------

bool ppc64_elf_scan_inline_plt(kam_link_info* info) {
  // First tries to answer for the link as a whole. If the code spans too much, each inline call is
  // measured on its own, and a callee in reach loses its PLT_KIND_KEEP mark.
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return false;
  const int64_t group = htab->params != nullptr ? htab->params->stub_group_size : 1;
  // The reach allowed follows the stub group size, because stubs placed between groups push code
  // apart. The settings 1 and -1 select built-in limits, 28 MiB and 30 MiB, both below the 32 MiB
  // of a branch; other values are used as sizes with the sign dropped.
  kam_vma limit = group == 1    ? 0x1c00000
                  : group == -1 ? 0x1e00000
                  : group < 0   ? 0 - static_cast<kam_vma>(group)
                                : static_cast<kam_vma>(group);
  // Starting values that any section replaces. With no code section in the output, high - low
  // wraps to 1, which is below the usual limits, so the link counts as reachable throughout.
  kam_vma low = kNone, high = 0;
  for (asection* os = info->output->sections; os != nullptr; os = os->next) {
    if ((os->flags & (KAM_SEC_ALLOC | KAM_SEC_CODE)) != (KAM_SEC_ALLOC | KAM_SEC_CODE)) continue;
    if (os->vma < low) low = os->vma;
    if (os->vma + os->size > high) high = os->vma + os->size;
  }
  // If the whole span of code is shorter than the limit, no pair of addresses in it can be further
  // apart, and the inputs need no scan.
  if (high - low < limit) {
    htab->all_inline_plt_convertible = 1;
    return true;
  }
  for (kam* ibfd = info->inputs; ibfd != nullptr; ibfd = next_input(ibfd)) {
    // (The scan notes which files have such calls at all: the sections of
    // the others are not looked at.)
    if (!ppc64_is_elf_file(ibfd) || !ppc64_object_of(ibfd)->pltcall_sections) continue;
    elf_object_record* rec = elf_object_of(ibfd);
    const uint64_t local_count = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
    std::unique_ptr<Elf_Internal_Sym, heap_free> locals;
    for (asection* sec = ibfd->sections; sec != nullptr; sec = sec->next) {
      if (!ppc64_section_mark_of(ppc64_section_of(sec), ppc64_section_mark::has_pltcall) ||
          sec->reloc_count == 0 || sec->output_section == nullptr || is_discarded(sec))
        continue;
      // Loaded at the first section that needs them and shared by the file's later sections, so a
      // file whose marked sections are all skipped reads no symbols.
      if (!locals && local_count != 0) {
        locals.reset(kam_elf_get_elf_syms(ibfd, &rec->symtab_hdr, local_count, 0, nullptr,
                                          nullptr, nullptr));
        if (!locals) return false;
      }
      Elf_Internal_Rela* relocs =
          _kam_elf_load_relocs_with_info(ibfd, info, sec, nullptr, nullptr, info->keep_memory);
      if (relocs == nullptr) return false;
      for (uint64_t k = 0; k < sec->reloc_count; ++k) {
        const uint32_t t = r_type_of(relocs[k]);
        if (t != R_PPC64_PLTCALL && t != R_PPC64_PLTCALL_NOTOC) continue;
        reloc_symbol rs;
        // Calls to symbols without a place in the output, such as undefined ones, keep their PLT
        // sequence, as there is no address to measure.
        if (!lookup_symbol(ibfd, r_sym_of(relocs[k]), locals.get(), local_count, &rs) ||
            rs.section == nullptr || rs.section->output_section == nullptr)
          continue;
        kam_vma value;
        unsigned other;
        if (rs.entry != nullptr) {
          value = rs.entry->elf.base.def_value;
          other = rs.entry->elf.sym_other;
        } else {
          value = rs.sym->st_value;
          other = rs.sym->st_other;
        }
        // Caller and callee are both brought to output addresses, so the comparison relies on
        // output sections and offsets that have already been assigned.
        const kam_vma to = value + static_cast<kam_vma>(relocs[k].r_addend) +
                           rs.section->output_offset + rs.section->output_section->vma;
        const kam_vma from =
            relocs[k].r_offset + sec->output_offset + sec->output_section->vma;
        // A signed range test done in unsigned arithmetic: distances from -limit up to but not
        // including +limit pass. With a limit of 0x1c00000, a distance of -0x1000 gives 0x1bff000,
        // below 0x3800000, and is in reach.
        if (to - from + limit >= 2 * limit) continue;
        // The field in the top three bits of st_other exceeds 1 when the function has a separate
        // local entry that expects the TOC pointer in r2. A caller without a TOC pointer cannot
        // branch there directly.
        if (t == R_PPC64_PLTCALL_NOTOC && (other >> 5) > 1) continue;
        if (rs.entry != nullptr)
          rs.entry->marks().tls_kinds &= static_cast<uint8_t>(~PLT_KIND_KEEP);
      }
      _kam_elf_free_relocs(sec, relocs);
    }
  }
  return true;
}

// --- Dot-symbols and the settings fixed before layout ----------------------------------

namespace {

struct dot_walk {
  kam_link_info* info;
  bool ok;
};

void hide(kam_link_info* info, ppc_link_hash_entry* e, bool force) {
  _kam_elf_make_symbol_local(info, link_entry_of(&e->elf), force);
}

// Visits one entry of the link table: finds its descriptor, gives an undefined code entry the
// address held in the descriptor, and then moves dynamic-linking state to the descriptor, which is
// what the dynamic loader works with. The code entry is hidden last, after its state was copied.
bool resolve_dot_symbol(kam_link_hash_entry* bh, void* data) {
  auto* walk = static_cast<dot_walk*>(data);
  kam_link_info* info = walk->info;
  ppc_link_hash_entry* code = ppc64_entry_of(bh);
  // An alias is skipped because its state lives in the entry it points to, which the walk visits
  // by itself.
  if (code->elf.base.type == link_sym_alias || !code->marks().is_code_entry) return true;
  const char* name = code->elf.base.root.string;
  if (name[0] != '.' || name[1] == '\0') return true;

  ppc_link_hash_entry* desc = code->partner();
  if (desc != nullptr) {
    if (!ppc64_set_partner(info, desc, code)) return false;
  } else {
    // The descriptor has the same name without the dot: ".foo" looks for "foo". Aliases are not
    // followed here, and no entry is created.
    kam_link_hash_entry* f = kam_link_symbol_find(info->hash, name + 1, false, false, false);
    if (f != nullptr) {
      desc = ppc64_entry_of(f);
      desc->marks().is_descriptor = 1;
      if (!ppc64_set_partner(info, desc, code)) return false;
      if (!ppc64_set_partner(info, code, desc)) return false;
    }
  }
  // An undefined code entry of a defined descriptor takes the descriptor's
  // code address.
  if (desc != nullptr && elf_entry_undefined(&code->elf) && defined(desc) &&
      is_opd_section(desc->elf.base.def_section)) {
    asection* csec = nullptr;
    kam_vma coff = 0;
    if (ppc64_elf_read_opd_entry(desc->elf.base.def_section, desc->elf.base.def_value, &csec,
                                 &coff, false) != kNone &&
        csec != nullptr) {
      // The code entry becomes defined the way the descriptor is, weak or strong, at the address
      // read from .opd. It is then hidden, as the name was not defined by an input under this
      // spelling.
      code->elf.base.type = desc->elf.base.type;
      code->elf.base.def_section = csec;
      code->elf.base.def_value = coff;
      code->elf.def_in_regular = desc->elf.def_in_regular;
      code->elf.def_in_shared = desc->elf.def_in_shared;
      hide(info, code, true);
    }
  }
  // A listed entry whose count is zero is no longer used, so finding an entry in the list is not
  // enough.
  bool has_plt = false;
  for (auto* p = static_cast<const ppc64_plt_entry*>(code->elf.plt_slot.entry_list);
       p != nullptr && !has_plt; p = p->next)
    has_plt = p->slot.refcount > 0;
  // Nothing dynamic hangs on this code entry, so there is nothing to transfer. A descriptor made
  // up only to resolve it is hidden, which keeps an invented name out of the dynamic symbols.
  if (!code->elf.listed_dynamic && !has_plt) {
    if (desc != nullptr && desc->marks().synthesized) hide(info, desc, true);
    return true;
  }
  // A new descriptor is needed only for undefined code in output that is not an executable, where
  // another module may supply the function. In the remaining cases the code entry is simply
  // hidden.
  if (desc == nullptr) {
    if (kam_link_executable(info) || !elf_entry_undefined(&code->elf)) {
      hide(info, code, true);
    } else if (ppc64_elf_new_descriptor_symbol(info, code) == nullptr) {
      walk->ok = false;
      return false;
    }
    return true;
  }
  // An invented descriptor cannot stand for a function that this link defines itself, so it is
  // hidden and the definition stays private to the output.
  if (desc->marks().synthesized && defined(code) && !desc->elf.def_in_regular)
    hide(info, desc, true);
  // Flags are merged with OR, so the descriptor keeps references it already had. This must come
  // before the hiding of the code entry below.
  desc->elf.ref_regular |= code->elf.ref_regular;
  desc->elf.ref_shared |= code->elf.ref_shared;
  desc->elf.strong_ref_regular |= code->elf.strong_ref_regular;
  desc->elf.ref_not_via_got |= code->elf.ref_not_via_got;
  desc->elf.listed_dynamic |= code->elf.listed_dynamic;
  if (code->elf.wants_plt || code->elf.sym_type == STT_FUNC || code->elf.sym_type == STT_GNU_IFUNC)
    desc->elf.wants_plt = 1;
  // The call counts go over to the descriptor, since calls through the PLT load their target from
  // a descriptor and the PLT slot is therefore made for that symbol.
  ppc64_elf_transfer_plt_entries(code, desc);
  // A descriptor that a shared library defines is reached through the
  // dynamic loader, whether or not the code entry had a dynamic index.
  if (!desc->elf.made_local && desc->elf.dynsym_index == -1 &&
      (code->elf.dynsym_index != -1 || (desc->elf.def_in_shared && !desc->elf.def_in_regular)) &&
      !_kam_elf_enter_dynamic_symbol(info, &desc->elf)) {
    walk->ok = false;
    return false;
  }
  // The code entry stays global only if regular inputs define both halves and the descriptor
  // itself was not made local. In the other cases it is forced local.
  const bool both_regular = code->elf.def_in_regular && desc->elf.def_in_regular;
  hide(info, code, both_regular ? desc->elf.made_local != 0 : true);
  return true;
}

}  // namespace

bool ppc64_elf_resolve_dot_symbol(kam_link_hash_entry* h, void* data) {
  return resolve_dot_symbol(h, data);
}

ppc_link_hash_entry* ppc64_elf_new_descriptor_symbol(kam_link_info* info,
                                                     ppc_link_hash_entry* code) {
  // Skips the dot, so the new name shares the storage of the code entry's name. The caller must
  // pass an entry whose name begins with one.
  const char* name = code->elf.base.root.string + 1;
  // The strength is carried over: a weak undefined ".foo" must not produce a strong undefined
  // "foo", which could then fail the link.
  const flagword flags =
      code->elf.base.type == link_sym_weak_undefined ? KAM_SYM_WEAK : KAM_SYM_GLOBAL;
  kam_link_hash_entry* slot = nullptr;
  if (!_kam_generic_link_add_one_symbol(info, code->elf.base.undef_owner, name, flags,
                                        kam_und_section(), 0, nullptr, false, false, &slot) ||
      slot == nullptr)
    return nullptr;
  ppc_link_hash_entry* desc = ppc64_entry_of(slot);
  desc->elf.from_non_elf = 0;
  // Marks the descriptor as invented by the linker. resolve_dot_symbol looks at this mark to hide
  // descriptors that turn out not to be needed.
  desc->marks().synthesized = 1;
  desc->marks().is_descriptor = 1;
  if (!ppc64_set_partner(info, desc, code) || !ppc64_set_partner(info, code, desc)) return nullptr;
  code->marks().is_code_entry = 1;
  return desc;
}

bool ppc64_elf_pair_dot_symbols(kam* ibfd, kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr || !ppc64_is_elf_file(ibfd)) return true;
  const unsigned abi = elf_header_of(ibfd)->e_flags & 3;
  // The list is detached before it is worked through, so entries that are added while descriptors
  // are being created start a new list and do not disturb this one.
  ppc_link_hash_entry* list = htab->dot_symbols;
  htab->dot_symbols = nullptr;
  while (list != nullptr) {
    ppc_link_hash_entry* e = list;
    // The successor is read before the link is cleared. E may be replaced by the target of a
    // warning further down, so the list must not be continued from it.
    list = e->u.next_dot_symbol;
    e->u.next_dot_symbol = nullptr;
    elf_link_hash_entry* got = htab->elf.got_symbol;
    if (&e->elf == got) continue;
    if (got == nullptr && strcmp(e->elf.base.root.string, ".TOC.") == 0) {
      htab->elf.got_symbol = &e->elf;
      continue;
    }
    // ABI version 2 has no descriptors, so a leading dot has no special meaning in such a file.
    // The check for \".TOC.\" comes earlier because both versions use that symbol.
    if (abi > 1) continue;
    // Asks ppc64_elf_pair_all_dot_symbols for a full walk later. Pairing here sees the table as it
    // stands after this input, and later inputs may still define either half.
    htab->needs_dot_symbol_pass = 1;
    if (e->elf.base.type == link_sym_warning) e = ppc64_entry_of(e->elf.base.link);
    if (e == nullptr || e->elf.base.type == link_sym_alias) continue;
    const char* name = e->elf.base.root.string;
    if (name[0] != '.') continue;
    ppc_link_hash_entry* desc = e->partner();
    if (desc == nullptr) {
      kam_link_hash_entry* f = kam_link_symbol_find(info->hash, name + 1, false, false, false);
      desc = f != nullptr ? ppc64_entry_of(f) : nullptr;
    }
    if (desc == nullptr) {
      // An undefined ".name" called from here asks for the descriptor
      // "name", which an archive member may define.
      if (!kam_link_relocatable(info) && elf_entry_undefined(&e->elf) && e->elf.ref_regular &&
          ppc64_elf_new_descriptor_symbol(info, e) == nullptr)
        return false;
      continue;
    }
    desc->marks().is_descriptor = 1;
    if (!ppc64_set_partner(info, desc, e)) return false;
    if (!ppc64_set_partner(info, e, desc)) return false;
    e->marks().is_code_entry = 1;
    // The name may have become an alias of another entry, as happens with versioned symbols. The
    // entry behind it needs the mark and the link to the code as well, since that is where the
    // state is kept.
    desc = follow(desc);
    desc->marks().is_descriptor = 1;
    if (!ppc64_set_partner(info, desc, e)) return false;
    // The more constraining visibility holds for both.
    const unsigned vc = e->elf.sym_other & 3, vd = desc->elf.sym_other & 3;
    // Subtracting 1 modulo 4 orders visibilities by strictness: internal 1 gives 0, hidden 2 gives
    // 1, protected 3 gives 2 and default 0 gives 3. Hidden code with a default descriptor compares
    // 1 with 3, so both become hidden.
    const unsigned v = ((vc - 1) & 3) < ((vd - 1) & 3) ? vc : vd;
    e->elf.sym_other = (e->elf.sym_other & ~3u) | v;
    desc->elf.sym_other = (desc->elf.sym_other & ~3u) | v;
    desc->elf.ref_regular |= e->elf.ref_regular;
    desc->elf.strong_ref_regular |= e->elf.strong_ref_regular;
  }
  return true;
}

namespace {

// May calls of __tls_get_addr (or __tls_get_addr_desc) go to
// __tls_get_addr_opt instead?
bool redirectable(const kam_link_info* info, const ppc_link_hash_table* htab,
                  const ppc_link_hash_entry* tga) {
  // Without dynamic sections there is no run-time loader to supply a faster entry. The remaining
  // tests accept only functions whose calls really leave this output.
  if (tga == nullptr || !htab->elf.dynamic_sections_made) return false;
  const elf_link_hash_entry* h = &tga->elf;
  if (!h->wants_plt && h->sym_type != STT_FUNC) return false;
  if (ppc64_refs_resolve_locally(info, h, true)) return false;
  // A weak undefined symbol that will not be left to the loader resolves to zero, and there is no
  // call worth redirecting.
  return !(h->base.type == link_sym_weak_undefined &&
           ((h->sym_other & 3) != STV_DEFAULT || info->dynamic_undefined_weak == 0));
}

bool has_used_plt_entry(const ppc_link_hash_entry* e) {
  for (auto* p = static_cast<const ppc64_plt_entry*>(e->elf.plt_slot.entry_list); p != nullptr;
       p = p->next)
    if (p->slot.refcount > 0) return true;
  return false;
}

// Makes FROM an alias of TO, moving its link state there.
void make_alias(kam_link_info* info, ppc_link_hash_entry* from, ppc_link_hash_entry* to) {
  // The type and link are set before the merge, so the merge finds FROM already in the form of an
  // alias. Afterwards lookups that follow links arrive at TO.
  from->elf.base.type = link_sym_alias;
  from->elf.base.link = &to->elf.base;
  from->elf.base.warning = nullptr;
  ppc64_elf_merge_indirect_symbol(info, &to->elf.base, &from->elf.base);
}

// The calls of __tls_get_addr and __tls_get_addr_desc of a dynamic link go
// to __tls_get_addr_opt (the run-time loader's fast entry) when the link
// defines it and some call needs a PLT entry.
bool redirect_tls_get_addr(kam_link_info* info, ppc_link_hash_table* htab,
                           ppc_link_hash_entry* opt, ppc_link_hash_entry* opt_code) {
  struct candidate {
    // Pointers to the table's fields and not to the entries, so that the fields can be switched to
    // the optimised entry once the redirection is made.
    ppc_link_hash_entry** desc;  // the table's descriptor field
    ppc_link_hash_entry** code;  // and its code field
  };
  candidate list[2];
  size_t n = 0;
  bool used = false;
  for (candidate c : {candidate{&htab->tls_get_addr_fd, &htab->tls_get_addr},
                      candidate{&htab->tls_get_addr_desc_fd, &htab->tls_get_addr_desc}}) {
    if (!redirectable(info, htab, *c.desc)) continue;
    used |= has_used_plt_entry(*c.desc);
    list[n++] = c;
  }
  // Candidates are collected before anything is changed. If none has a PLT entry in use, the
  // entries and the table stay as they are.
  if (!used) return true;
  elf_link_table* table = &htab->elf;
  for (size_t k = 0; k < n; k++) {
    ppc_link_hash_entry* tga = *list[k].desc;
    make_alias(info, tga, opt);
    opt->elf.gc_marked = 1;
    // The old index and name string belong to the state before the merge. The hold on the string
    // is given up while its offset is still known, then the fields are reset and the symbol is
    // entered anew.
    if (opt->elf.dynsym_index != -1) {
      if (table->dynstr != nullptr) _kam_elf_strpool_unref(table->dynstr, opt->elf.dynstr_offset);
      opt->elf.dynsym_index = -1;
      opt->elf.dynstr_offset = 0;
      if (!_kam_elf_enter_dynamic_symbol(info, &opt->elf)) return false;
    }
    *list[k].desc = opt;
    ppc_link_hash_entry* code = *list[k].code;
    if (code != nullptr && opt_code != nullptr) {
      // Read before make_alias, since the entry is only an alias afterwards. The optimised code
      // entry is then hidden with the locality that the replaced one had.
      const bool was_local = code->elf.made_local;
      make_alias(info, code, opt_code);
      opt_code->elf.gc_marked = 1;
      elf_link_hide_symbol(info, &opt_code->elf, was_local);
      *list[k].code = opt_code;
      code = opt_code;
    }
    // Renews the pairing after the merge. CODE is the optimised code entry if there is one,
    // otherwise the original one, and may be NULL when no dot-symbol exists.
    if (!ppc64_set_partner(info, opt, code)) return false;
    opt->marks().is_descriptor = 1;
    if (code != nullptr) {
      if (!ppc64_set_partner(info, code, opt)) return false;
      code->marks().is_code_entry = 1;
    }
  }
  return true;
}

}  // namespace

// The flag is cleared only after a walk that reported no failure, so a call without new
// dot-symbols costs one test and further inputs can ask for another walk.
bool ppc64_elf_pair_all_dot_symbols(kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return false;
  if (htab->needs_dot_symbol_pass) {
    dot_walk walk{info, true};
    kam_link_walk_symbols(&htab->elf.base, resolve_dot_symbol, &walk);
    if (!walk.ok) return false;
    htab->needs_dot_symbol_pass = 0;
  }
  return true;
}

bool ppc64_elf_tls_prepare(kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  // Pairing comes first, because the lookups and the redirection below rely on partners and on PLT
  // counts that have been moved to the descriptors.
  if (htab == nullptr || !ppc64_elf_pair_all_dot_symbols(info)) return false;
  if ((elf_header_of(info->output)->e_flags & 3) == 1) htab->uses_opd = 1;
  ppc64_link_options* p = htab->params;
  if (p == nullptr) return true;
  // The setting and the table's permission are brought into agreement from both sides: a request
  // for a single TOC withdraws the permission, and a missing permission is reported back in the
  // setting.
  if (p->no_multi_toc != 0)
    htab->multi_toc_allowed = 0;
  else if (!htab->multi_toc_allowed)
    p->no_multi_toc = 1;
  // A value of -1 means that the user did not choose, and the optimisation is then off.
  if (p->plt_localentry == -1) p->plt_localentry = 0;
  if (p->plt_localentry != 0) {
    if (htab->has_power10_code) {
      _kam_report_error("warning: --plt-localentry is incompatible with power10 pc-relative code");
      p->plt_localentry = 0;
    }
    // Tested again because the check above may just have switched the option off. This message is
    // a warning; the option stays in force.
    if (p->plt_localentry != 0 &&
        kam_link_symbol_find(info->hash, "TORVA_2.26", false, false, true) == nullptr)
      _kam_report_error(
          "warning: --plt-localentry is especially dangerous without ld.so support to detect ABI "
          "violations");
  }
  auto find = [&](const char* name) {
    kam_link_hash_entry* h = kam_link_symbol_find(info->hash, name, false, false, true);
    return h != nullptr ? ppc64_entry_of(h) : nullptr;
  };
  // Missing names leave NULL in these fields, which redirectable and redirect_tls_get_addr allow
  // for. Code entries have the dot and descriptors the plain name.
  htab->tls_get_addr = find(".__tls_get_addr");
  htab->tls_get_addr_fd = find("__tls_get_addr");
  htab->tls_get_addr_desc = find(".__tls_get_addr_desc");
  htab->tls_get_addr_desc_fd = find("__tls_get_addr_desc");
  if (p->tls_get_addr_optimize != 0) {
    ppc_link_hash_entry* opt = follow(find("__tls_get_addr_opt"));
    // Without the optimised entry the calls stay as they are.
    if (!defined(opt)) {
      // Only the automatic setting is turned off when the optimised entry is missing; an explicit
      // request keeps its value.
      if (p->tls_get_addr_optimize == -1) p->tls_get_addr_optimize = 0;
    } else if (!redirect_tls_get_addr(info, htab, opt, find(".__tls_get_addr_opt"))) {
      return false;
    }
  }
  // Evaluated after the block above, which may have cleared the optimisation. The register-saving
  // choice is settled here only if the user left it open at -1.
  if (htab->tls_get_addr_desc_fd != nullptr && p->tls_get_addr_optimize != 0 &&
      p->no_tls_get_addr_regsave == -1)
    p->no_tls_get_addr_regsave = 0;
  return true;
}
