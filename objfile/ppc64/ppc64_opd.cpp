// Reading function descriptors.

#include "objfile/ppc64/ppc64_opd.h"

#include <cstdlib>
#include <memory>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_io_util.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/section.h"

namespace {

// Resolves an .opd function descriptor to the address of the code it names, and optionally to its
// code section and the offset within it. A section without relocations is read as final contents,
// whose doubleword is already an address; otherwise the relocation on that word names a symbol,
// and symbol value plus addend gives the answer. Both paths cache what they read on the section,
// so repeated lookups cost no further file access. All ones means no answer.
constexpr kam_vma kNone = ~kam_vma{0};

// The RELA entries of SEC, read once and kept in the file's memory; NULL
// when they cannot be read.
const Elf_Internal_Rela* cached_relocs(kam* abfd, asection* sec, uint64_t* count) {
  elf_section_record* esec = elf_section_of(sec);
  const kam_elf_section_reloc_data& slot = esec->rela;
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  const uint64_t entsize = elf_reloc_slot_entsize(slot);
  // Only RELA entries of the class's own size are accepted, since the loop below steps by that
  // size and decodes with rela_in.
  if (!elf_reloc_slot_used(slot) || entsize != ci->rela_size) return nullptr;
  *count = elf_reloc_slot_size(slot) / entsize;
  if (esec->relocs != nullptr) return esec->relocs;
  std::unique_ptr<kam_byte, decltype(&free)> raw(
      _kam_elf_read_heap(abfd, elf_reloc_slot_offset(slot), *count * entsize), &free);
  if (!raw) return nullptr;
  auto* relocs = static_cast<Elf_Internal_Rela*>(
      kam_obj_alloc(abfd, *count * sizeof(Elf_Internal_Rela)));
  if (relocs == nullptr) return nullptr;
  for (uint64_t i = 0; i < *count; ++i) ci->rela_in(abfd, raw.get() + i * entsize, &relocs[i]);
  // Stored only once every entry is decoded, so a failed read leaves no partial table behind.
  esec->relocs = relocs;
  return relocs;
}

// From the contents of a linked file's .opd.
kam_vma from_contents(kam* abfd, asection* opd, ppc64_section_data* sd, kam_vma offset,
                      asection** code_sec, kam_vma* code_off, bool code_sec_given) {
  if (ppc64_section_state_of(sd).u.opd.opd_contents == nullptr) {
    if (!(opd->flags & KAM_SEC_HAS_CONTENTS)) return kNone;
    ppc64_section_state* state = ppc64_section_state_for(opd);
    if (state == nullptr) return kNone;
    kam_byte* contents = nullptr;
    if (!kam_malloc_and_get_section(abfd, opd, &contents)) return kNone;
    // The heap buffer now belongs to the section state; ppc64_elf_release_cached_data frees it.
    state->u.opd.opd_contents = contents;
  }
  // Testing the size first keeps size - 8 from wrapping. With a size of 24, offset 16 is the last
  // one accepted.
  if (opd->size < 8 || offset > opd->size - 8) return kNone;
  const kam_vma addr =
      abfd->target->data_load64(
          static_cast<const kam_byte*>(ppc64_section_state_of(sd).u.opd.opd_contents) + offset);
  if (code_sec_given) {
    const asection* s = *code_sec;
    // The lower bound is tested first so that the unsigned subtraction cannot wrap.
    if (addr < s->vma || addr - s->vma >= s->size) return kNone;
  } else {
    asection* found = nullptr;
    // The last loaded section in list order starting at or below the address wins: with starts
    // 0x1000 and 0x2000, address 0x2010 gives the second section and offset 0x10.
    for (asection* s = abfd->sections; s != nullptr; s = s->next)
      if ((s->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) == (KAM_SEC_ALLOC | KAM_SEC_LOAD) &&
          s->vma <= addr)
        found = s;
    // The address is still returned, but the caller's section and offset stay unset.
    if (found == nullptr) return addr;
    if (code_sec != nullptr) *code_sec = found;
    if (code_off != nullptr) *code_off = addr - found->vma;
    return addr;
  }
  if (code_off != nullptr) *code_off = addr - (*code_sec)->vma;
  return addr;
}

}  // namespace

kam_vma ppc64_elf_read_opd_entry(asection* opd, kam_vma offset, asection** code_sec,
                                 kam_vma* code_off, bool code_sec_given) {
  kam* abfd = opd->owner;
  if (!ppc64_is_elf_file(abfd)) return kNone;
  ppc64_section_data* sd = ppc64_section_of(opd);
  // Only a section of normal kind becomes an .opd here; one already marked as TOC or stubs keeps
  // its kind and is refused next.
  ppc64_mark_opd_kind(sd);
  if (ppc64_sec_kind_of(sd) != PPC64_SEC_OPD) return kNone;
  if (opd->reloc_count == 0)
    return from_contents(abfd, opd, sd, offset, code_sec, code_off, code_sec_given);

  uint64_t count = 0;
  const Elf_Internal_Rela* relocs = cached_relocs(abfd, opd, &count);
  if (relocs == nullptr || count < 2) return kNone;
  // The descriptor's code word relocation, followed by its TOC word's.
  uint64_t lo = 0, hi = count - 1;
  const Elf_Internal_Rela* hit = nullptr;
  // The search relies on relocations sorted by offset. As hi starts at the last index and mid
  // stays below it, a hit always has a following entry, which makes hit[1] valid.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (relocs[mid].r_offset < offset)
      lo = mid + 1;
    else if (relocs[mid].r_offset > offset)
      hi = mid;
    else {
      hit = &relocs[mid];
      break;
    }
  }
  if (hit == nullptr || elf64_r_type(hit->r_info) != R_PPC64_ADDR64 ||
      elf64_r_type(hit[1].r_info) != R_PPC64_TOC)
    return kNone;

  elf_object_record* rec = elf_object_of(abfd);
  const uint64_t symndx = elf64_r_sym(hit->r_info);
  // With a bad symtab, locals and globals are mixed, so sym_hashes is indexed from symbol 0.
  const uint64_t locals = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
  // Symbols are read before the relocation scan checks the indices.
  const uint64_t symbols =
      rec->symtab_hdr.sh_entsize != 0 ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize : 0;
  if (symndx >= symbols) return kNone;
  asection* sec = nullptr;
  kam_vma value = 0;
  kam_link_hash_entry* h = nullptr;
  if (symndx >= locals && rec->sym_hashes != nullptr) h = rec->sym_hashes[symndx - locals];
  // A definition from another file is passed over in favour of this file's own symbol entry, so
  // the section found belongs to this input.
  if (h != nullptr && (h->type == link_sym_defined || h->type == link_sym_weak_defined) &&
      h->def_section != nullptr && h->def_section->owner == abfd) {
    sec = h->def_section;
    value = h->def_value;
  } else {
    Elf_Internal_Sym sym;
    if (kam_elf_get_elf_syms(abfd, &rec->symtab_hdr, 1, symndx, &sym, nullptr, nullptr) == nullptr)
      return kNone;
    if (sym.st_shndx == SHN_UNDEF) return kNone;
    sec = sym.st_shndx == SHN_ABS ? kam_abs_section() : kam_elf_section_by_index(abfd, sym.st_shndx);
    if (sec == nullptr) return kNone;
    value = sym.st_value;
  }
  const kam_vma off = value + static_cast<kam_vma>(hit->r_addend);
  if (code_sec != nullptr) {
    // A caller that supplied a section gets an answer only if the code lies in it.
    if (code_sec_given && *code_sec != sec) return kNone;
    *code_sec = sec;
  }
  if (code_off != nullptr) *code_off = off;
  // The offset handed back stays relative to the input section, while the result moves to the
  // output: offset 0x48 placed at 0x200 in a section at 0x10000 returns 0x10248.
  if (sec->output_section != nullptr) return off + sec->output_section->vma + sec->output_offset;
  return off;
}
