// Synthetic symbols of PowerPC64 files: the code-entry symbols (".name")
// of ELFv1 function descriptors, "__glink_PLTresolve" and one "name@plt"
// per lazy PLT entry on the .glink branch table.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objfile/compress.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/handle.h"
#include "objfile/ppc64/ppc64_backend.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

namespace {

// Dynamic-section tag whose value leads to the lazy branch table: by the PowerPC64 ABI the first
// lazy entry lies 32 bytes past that address, which is where plt_symbols starts.
constexpr uint64_t DT_PPC64_GLINK = 0x70000000;

// One symbol to make: a copy of FROM (or a blank one) placed at SECTION +
// VALUE under NAME.
struct pending {
  // With a null source the result starts from a zeroed asymbol, and the final copy loop sets its
  // owner; otherwise the source's flags, owner and other fields carry over.
  const asymbol* from;
  asection* section;
  kam_vma value;
  // Owned here only until the final loop copies the text into the returned block, since these
  // records die when the function returns.
  std::string name;
  // Ends up in udata.p of the result: the descriptor symbol for a code-entry symbol, null for the
  // .glink symbols.
  void* user;
  // Adds KAM_SYM_GLOBAL to the copied flags; false clears nothing, so a copy of a global symbol
  // stays global.
  bool global;
};

// Section-relative value turned into an absolute address, which is how symbols of linked files are
// compared with descriptor words.
kam_vma address_of(const asymbol* s) { return s->section->vma + s->value; }

bool is_code_section_symbol(const asymbol* s) {
  const flagword f = s->section->flags;
  return (s->flags & KAM_SYM_SECTION_SYM) != 0 &&
         (f & (KAM_SEC_ALLOC | KAM_SEC_CODE | KAM_SEC_THREAD_LOCAL)) ==
             (KAM_SEC_ALLOC | KAM_SEC_CODE);
}

bool is_plain_code(const asymbol* s) {
  const flagword f = s->section->flags;
  return (f & (KAM_SEC_ALLOC | KAM_SEC_CODE | KAM_SEC_THREAD_LOCAL)) ==
         (KAM_SEC_ALLOC | KAM_SEC_CODE);
}

// The ranges of the sorted symbol array.
struct ranges {
  // Each pair is a half-open range of indices into the sorted array, empty when both ends are
  // equal.
  size_t code_sections_begin, code_sections_end;  // section symbols of code sections
  size_t descriptors_begin, descriptors_end;      // symbols in .opd
  size_t code_begin, code_end;                    // symbols in code sections
};

// Walks the array once, so it depends on the order ppc64_elf_compare_synthetic gives: section
// symbols first (the one of .opd leading, then those of code sections), next the symbols in .opd,
// then those in code sections. Each loop stops at the first symbol that does not fit, so in
// another order the ranges would be cut short.
ranges split(const std::vector<asymbol*>& sorted, const asection* opd) {
  ranges r{};
  size_t i = 0;
  const size_t n = sorted.size();
  if (i < n && (sorted[i]->flags & KAM_SYM_SECTION_SYM) != 0 && sorted[i]->section == opd) ++i;
  r.code_sections_begin = i;
  while (i < n && is_code_section_symbol(sorted[i])) ++i;
  r.code_sections_end = i;
  while (i < n && (sorted[i]->flags & KAM_SYM_SECTION_SYM) != 0) ++i;
  r.descriptors_begin = i;
  while (i < n && sorted[i]->section == opd) ++i;
  r.descriptors_end = i;
  r.code_begin = i;
  while (i < n && is_plain_code(sorted[i])) ++i;
  r.code_end = i;
  return r;
}

// Descriptor symbols of a relocatable file: each descriptor's code address
// is the target of the R_PPC64_ADDR64 at its start.
bool relocatable_descriptors(kam* abfd, asection* opd, asymbol** statics,
                             const std::vector<asymbol*>& sorted, const ranges& r,
                             std::vector<pending>* out) {
  // Without relocations no code address can be found; that counts as success with nothing made,
  // not as an error.
  if ((opd->flags & KAM_SEC_RELOC) == 0 || opd->reloc_count == 0) return true;
  const long bytes = kam_reloc_vector_size(abfd, opd);
  if (bytes < 0) return false;
  auto** relocs = static_cast<arelent**>(kam_heap_alloc(static_cast<uint64_t>(bytes)));
  if (relocs == nullptr) return false;
  const long count = kam_read_section_relocs(abfd, opd, relocs, statics);
  if (count < 0) {
    free(relocs);
    return false;
  }
  // Address order lets the loop below pair descriptors and relocations in one forward pass, as the
  // descriptor symbols are ordered by value too. A stable sort keeps relocations at one address in
  // their given order, and the first of them is the one examined.
  std::stable_sort(relocs, relocs + count,
                   [](const arelent* a, const arelent* b) { return a->address < b->address; });
  // Sections of a relocatable file commonly all have address 0, so a location is keyed by section
  // id and then value, not by address. The code range must be sorted the same way for the binary
  // search to work.
  auto code_less = [](const asymbol* s, const std::pair<unsigned, kam_vma>& key) {
    if (s->section->id != key.first) return s->section->id < key.first;
    return s->value < key.second;
  };
  long at = 0;
  for (size_t i = r.descriptors_begin; i < r.descriptors_end; ++i) {
    const asymbol* d = sorted[i];
    while (at < count && relocs[at]->address < d->value) ++at;
    if (at == count) break;
    const arelent* rel = relocs[at];
    if (rel->address != d->value || rel->howto == nullptr || rel->howto->number != R_PPC64_ADDR64 ||
        rel->symbol_slot == nullptr || *rel->symbol_slot == nullptr)
      continue;
    const asymbol* target = *rel->symbol_slot;
    asection* sec = target->section;
    // The addend counts: a relocation against a section symbol of value 0 with addend 0x40 means
    // code at offset 0x40 of that section.
    const kam_vma value = target->value + static_cast<kam_vma>(rel->addend);
    const std::pair<unsigned, kam_vma> key{sec->id, value};
    auto first = sorted.begin() + static_cast<ptrdiff_t>(r.code_begin);
    auto last = sorted.begin() + static_cast<ptrdiff_t>(r.code_end);
    auto hit = std::lower_bound(first, last, key, code_less);
    // The code address already has a symbol of its own, so a made-up name would only duplicate it.
    if (hit != last && (*hit)->section->id == sec->id && (*hit)->value == value) continue;
    out->push_back({d, sec, value, std::string(".") + d->name, const_cast<asymbol*>(d), false});
  }
  free(relocs);
  return true;
}

// Descriptor symbols of a linked file: the code address is the first word
// of the descriptor.
bool linked_descriptors(kam* abfd, asection* opd, const std::vector<asymbol*>& sorted,
                        const ranges& r, std::vector<pending>* out) {
  kam_byte* contents = nullptr;
  if ((opd->flags & KAM_SEC_HAS_CONTENTS) == 0 || !kam_full_section_bytes(abfd, opd, &contents) ||
      contents == nullptr)
    return false;
  auto first_code = sorted.begin() + static_cast<ptrdiff_t>(r.code_begin);
  auto last_code = sorted.begin() + static_cast<ptrdiff_t>(r.code_end);
  auto first_sec = sorted.begin() + static_cast<ptrdiff_t>(r.code_sections_begin);
  auto last_sec = sorted.begin() + static_cast<ptrdiff_t>(r.code_sections_end);
  for (size_t i = r.descriptors_begin; i < r.descriptors_end; ++i) {
    const asymbol* d = sorted[i];
    // The size is tested first because the unsigned subtraction would wrap for a section under 8
    // bytes. With 24 bytes, offsets up to 16 pass, so the 8-byte load stays inside the contents.
    if (opd->size < 8 || d->value > opd->size - 8) continue;
    const kam_vma entry = abfd->target->data_load64(contents + d->value);
    // Searches by absolute address, which requires the code symbols of a linked file to be in
    // address order; an exact hit means the entry point is already named.
    auto hit = std::lower_bound(first_code, last_code, entry,
                                [](const asymbol* s, kam_vma a) { return address_of(s) < a; });
    if (hit != last_code && address_of(*hit) == entry) continue;
    // The section: the code section starting at ENTRY, else the one before,
    // then onwards through the list while sections start at or below ENTRY.
    auto after = std::upper_bound(first_sec, last_sec, entry,
                                  [](kam_vma a, const asymbol* s) { return a < s->section->vma; });
    // With no code section symbol at or below the entry, the walk starts from the file's first
    // section instead.
    asection* start = after != first_sec ? (*(after - 1))->section : abfd->sections;
    asection* code = nullptr;
    // The last code section passed wins: with code sections at 0x1000 and 0x2000, entry 0x2040
    // gives the second one and value 0x40. A section that is not allocated ends the walk.
    for (asection* s = start; s != nullptr && s->vma <= entry && (s->flags & KAM_SEC_ALLOC) != 0;
         s = s->next)
      if ((s->flags & KAM_SEC_CODE) != 0) code = s;
    if (code == nullptr) continue;
    out->push_back(
        {d, code, entry - code->vma, std::string(".") + d->name, const_cast<asymbol*>(d), false});
  }
  free(contents);
  return true;
}

// The word at ADDRESS inside SEC's CONTENTS, when there.
bool word_at(kam* abfd, const asection* sec, const kam_byte* contents, kam_vma address,
             uint32_t* word) {
  // The order of the tests keeps the unsigned subtractions from wrapping: the address is known to
  // be at or after the start before the offset is formed, and the offset within the size before
  // the remainder is.
  if (address < sec->vma || address - sec->vma > sec->size || sec->size - (address - sec->vma) < 4)
    return false;
  *word = abfd->target->data_load32(contents + (address - sec->vma));
  return true;
}

// "__glink_PLTresolve" and one symbol per .rela.plt entry.
bool plt_symbols(kam* abfd, unsigned abi, asymbol** dynamics, std::vector<pending>* out) {
  // A file without .dynamic, without the .glink tag or without .rela.plt is no failure: the
  // function returns true with whatever it has made so far, and false only when a read fails.
  asection* dynamic = kam_find_section(abfd, ".dynamic");
  if (dynamic == nullptr || (dynamic->flags & KAM_SEC_HAS_CONTENTS) == 0) return true;
  kam_byte* dyn = nullptr;
  if (!kam_full_section_bytes(abfd, dynamic, &dyn) || dyn == nullptr) return false;
  kam_vma glink_value = 0;
  bool found = false;
  // Entries are 16 bytes, a tag and then its value. A partial entry at the end is not read, and
  // tag 0 (DT_NULL) ends the table even if more bytes follow.
  for (kam_size_type off = 0; off + 16 <= dynamic->size; off += 16) {
    const uint64_t tag = abfd->target->data_load64(dyn + off);
    if (tag == DT_PPC64_GLINK) {
      glink_value = abfd->target->data_load64(dyn + off + 8);
      found = true;
      break;
    }
    if (tag == 0) break;
  }
  free(dyn);
  if (!found) return true;

  kam_vma table = glink_value + 32;
  asection* glink = nullptr;
  // The section is chosen by the table's address rather than by name, and the first match ends the
  // search.
  for (asection* s = abfd->sections; s != nullptr && glink == nullptr; s = s->next)
    if (ppc64_elf_synthetic_in_section(abfd, s, &table)) glink = s;
  if (glink == nullptr) return true;

  kam_byte* contents = nullptr;
  // A section without contents skips only the search for the resolver; the name@plt symbols below
  // need just addresses.
  if ((glink->flags & KAM_SEC_HAS_CONTENTS) != 0 &&
      (!kam_full_section_bytes(abfd, glink, &contents) || contents == nullptr))
    return false;
  if (contents != nullptr) {
    // The first lazy entry ends in a branch to the resolver. It is the entry's first word in
    // ELFv2, but in ELFv1 it follows the instruction that loads the slot index, so both words are
    // tried.
    for (kam_vma at : {table, table + 4}) {
      uint32_t w = 0;
      if (!word_at(abfd, glink, contents, at, &w)) break;
      // Matches a plain relative "b": primary opcode 18 with the absolute and link bits clear.
      if ((w & 0xfc000003) == 0x48000000) {
        // Moves the 26-bit displacement's sign bit up to bit 31 and shifts back arithmetically to
        // extend it. For 0x4bffffc8 the masked field 0x3ffffc8 becomes 0xfffff200 and then -56, so
        // a branch at 0x10040 leads to 0x10008.
        const kam_vma disp = static_cast<kam_vma>(
            static_cast<int64_t>(static_cast<int32_t>((w & 0x3fffffc) << 6)) >> 6);
        pending p{nullptr, glink, at + disp - glink->vma, "__glink_PLTresolve", nullptr, true};
        out->push_back(p);
        break;
      }
    }
    free(contents);
  }

  asection* relplt = kam_find_section(abfd, ".rela.plt");
  if (relplt == nullptr || elf_section_of(relplt) == nullptr) return true;
  const Elf_Internal_Shdr* hdr = &elf_section_of(relplt)->this_hdr;
  // Guards the division by the entry size below.
  if (hdr->sh_entsize == 0) return true;
  if (!kam_elf64_load_relocs(abfd, relplt, dynamics, true)) return false;
  const uint64_t count =
      kam_section_rare_of(relplt).relocation != nullptr ? hdr->sh_size / hdr->sh_entsize : 0;
  kam_vma address = table;
  // Relocation i is paired with the i-th entry of the branch table, so names and addresses advance
  // together and no relocation may be skipped, not even one without a symbol.
  for (uint64_t i = 0; i < count; ++i) {
    const arelent* rel = &kam_section_rare_of(relplt).relocation[i];
    const asymbol* sym = rel->symbol_slot != nullptr ? *rel->symbol_slot : nullptr;
    std::string name = sym != nullptr && sym->name != nullptr ? sym->name : "";
    // Slots for one symbol with different addends need distinct names: addend 0x10 on foo gives
    // "foo+0x0000000000000010@plt". The text takes 19 characters and its terminator, within the
    // buffer.
    if (rel->addend != 0) {
      char hex[24];
      snprintf(hex, sizeof hex, "+0x%016" PRIx64, static_cast<uint64_t>(rel->addend));
      name += hex;
    }
    name += "@plt";
    out->push_back({sym, glink, address - glink->vma, std::move(name), nullptr,
                    sym == nullptr || (sym->flags & KAM_SYM_LOCAL) == 0});
    address += abi >= 2 ? 4 : i >= 0x7fff ? 12 : 8;
  }
  return true;
}

}  // namespace

// Collects pending records from .opd and then from .glink, and turns them into asymbols in a
// single heap block. Returns their count with the block in *ret, 0 when there is nothing to make,
// or -1 on failure; *ret stays null in the last two cases.
long ppc64_elf_make_synthetic_symbols(kam* abfd, long static_count, asymbol** statics,
                                      long dynamic_count, asymbol** dynamics, asymbol** ret) {
  *ret = nullptr;
  const bool relocatable = (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) == 0;
  // The low two bits of e_flags hold the ABI version: 2 for ELFv2, which has no descriptors, 1 for
  // ELFv1, and 0 when unspecified. A file marked 0 without .opd can still get .glink symbols.
  const unsigned abi = static_cast<unsigned>(elf_header_of(abfd)->e_flags & 3);
  std::vector<pending> made;

  asection* opd = nullptr;
  if (abi >= 2) {
    if (relocatable) return 0;
  } else {
    opd = kam_find_section(abfd, ".opd");
    if (opd == nullptr && abi == 1) return 0;
  }

  if (opd != nullptr) {
    std::vector<asymbol*> sorted;
    auto take = [&sorted](long count, asymbol** list) {
      // Stops at a null entry even when the count promises more, and accepts a null list.
      for (long i = 0; list != nullptr && i < count && list[i] != nullptr; ++i) {
        asymbol* s = list[i];
        if ((s->flags & (KAM_SYM_FILE | KAM_SYM_OBJECT | KAM_SYM_THREAD_LOCAL | KAM_SYM_RELC |
                         KAM_SYM_SRELC)) != 0 ||
            s->section == nullptr)
          continue;
        sorted.push_back(s);
      }
    };
    take(static_count, statics);
    if (!relocatable) take(dynamic_count, dynamics);
    if (sorted.empty()) return 0;
    // The comparator is not passed the mode, so it must be set here before the sort.
    ppc64_elf_set_synthetic_order(true, relocatable);
    std::sort(sorted.begin(), sorted.end(), [](asymbol* a, asymbol* b) {
      return ppc64_elf_compare_synthetic(&a, &b) < 0;
    });
    if (!relocatable) {
      // Of symbols at one address keep the first, unless they differ in
      // being indirect functions.
      std::vector<asymbol*> kept;
      // Static and dynamic tables often both list a symbol, and aliases share an address; without
      // this step one descriptor would give several code-entry symbols. Each symbol is compared
      // with the last one kept, which relies on the sort placing equals together.
      kept.reserve(sorted.size());
      for (asymbol* s : sorted) {
        if (!kept.empty()) {
          const asymbol* prev = kept.back();
          if (prev->section == s->section && prev->value == s->value &&
              ((prev->flags ^ s->flags) & KAM_SYM_GNU_INDIRECT_FUNCTION) == 0)
            continue;
        }
        kept.push_back(s);
      }
      sorted.swap(kept);
    }
    const ranges r = split(sorted, opd);
    const bool ok = relocatable ? relocatable_descriptors(abfd, opd, statics, sorted, r, &made)
                                : linked_descriptors(abfd, opd, sorted, r, &made);
    if (!ok) return -1;
  }

  if (!relocatable && dynamic_count > 0 && !plt_symbols(abfd, abi, dynamics, &made)) return -1;
  if (made.empty()) return 0;

  // The asymbol array comes first for alignment and the terminated names follow, so one free() of
  // the returned pointer releases everything. Two symbols named ".foo" and ".bar" need two
  // asymbols plus 10 bytes.
  uint64_t size = made.size() * sizeof(asymbol);
  for (const pending& p : made) size += p.name.size() + 1;
  auto* block = static_cast<kam_byte*>(kam_heap_alloc(size));
  if (block == nullptr) return -1;
  auto* syms = reinterpret_cast<asymbol*>(block);
  char* names = reinterpret_cast<char*>(block + made.size() * sizeof(asymbol));
  for (size_t i = 0; i < made.size(); ++i) {
    const pending& p = made[i];
    asymbol* s = &syms[i];
    *s = p.from != nullptr ? *p.from : asymbol{};
    if (p.from == nullptr) s->owner = abfd;
    if (p.global) s->flags |= KAM_SYM_GLOBAL;
    s->flags |= KAM_SYM_SYNTHETIC;
    s->section = p.section;
    s->value = p.value;
    // Replaces whatever the copied symbol held here, so a caller can get from a code-entry symbol
    // back to its descriptor.
    s->udata.p = p.user;
    // The copied symbol still points at its source's name until the new text, terminator included,
    // is in the block.
    memcpy(names, p.name.c_str(), p.name.size() + 1);
    s->name = names;
    names += p.name.size() + 1;
  }
  *ret = syms;
  return static_cast<long>(made.size());
}
