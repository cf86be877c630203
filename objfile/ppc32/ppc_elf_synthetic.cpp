// Synthetic symbols of linked PowerPC32 files: one "name@plt" per .glink
// call stub of a secure-plt file, "__glink" at the branch table and
// "__glink_PLTresolve" at the lazy-resolution code.  A bss-plt file's
// .plt is code and gets the generic PLT symbols.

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
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/handle.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/ppc_insn.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

namespace {

constexpr uint64_t DT_PPC_GOT = 0x70000000;

// The contents of SEC, freed with the object.
struct section_bytes {
  kam_byte* data = nullptr;
  ~section_bytes() { free(data); }
};

// The allocated section holding ADDRESS, or NULL.
asection* section_at(kam* abfd, kam_vma address) {
  for (asection* s = abfd->sections; s != nullptr; s = s->next)
    if ((s->flags & KAM_SEC_ALLOC) != 0 && s->vma <= address && address - s->vma < s->size)
      return s;
  return nullptr;
}

// The 32-bit word at ADDRESS of SEC (whose contents are BYTES).
bool word_at(kam* abfd, const asection* sec, const kam_byte* bytes, kam_vma address,
             uint32_t* word) {
  if (bytes == nullptr || address < sec->vma || address - sec->vma > sec->size ||
      sec->size - (address - sec->vma) < 4)
    return false;
  *word = abfd->target->data_load32(bytes + (address - sec->vma));
  return true;
}

// The address of the .glink branch table: from DT_PPC_GOT, whose GOT
// header's second word holds it when set, else from the first .plt word
// (which points at the table's first word until the loader binds it).  0
// when neither gives one; false when a section cannot be read.
bool glink_address(kam* abfd, asection* plt, kam_vma* out) {
  *out = 0;
  asection* dynamic = kam_find_section(abfd, ".dynamic");
  kam_vma got_address = 0;
  if (dynamic != nullptr && (dynamic->flags & KAM_SEC_ALLOC) != 0 &&
      (dynamic->flags & KAM_SEC_HAS_CONTENTS) != 0) {
    section_bytes dyn;
    if (!kam_full_section_bytes(abfd, dynamic, &dyn.data) || dyn.data == nullptr) return false;
    for (kam_size_type off = 0; off + 8 <= dynamic->size; off += 8) {
      const uint32_t tag = abfd->target->data_load32(dyn.data + off);
      if (tag == DT_PPC_GOT) {
        got_address = abfd->target->data_load32(dyn.data + off + 4);
        break;
      }
      if (tag == 0) break;
    }
  }
  if (got_address != 0) {
    asection* got = kam_find_section(abfd, ".got");
    if (got != nullptr && (got->flags & KAM_SEC_HAS_CONTENTS) != 0) {
      section_bytes bytes;
      if (!kam_full_section_bytes(abfd, got, &bytes.data)) return false;
      uint32_t w = 0;
      if (word_at(abfd, got, bytes.data, got_address + 4, &w)) *out = w;
      if (*out != 0) return true;
    }
  }
  if ((plt->flags & KAM_SEC_HAS_CONTENTS) == 0) return true;
  section_bytes bytes;
  if (!kam_full_section_bytes(abfd, plt, &bytes.data)) return false;
  uint32_t w = 0;
  if (word_at(abfd, plt, bytes.data, plt->vma, &w)) *out = w;
  return true;
}

struct pending {
  const asymbol* from;
  kam_vma address;
  std::string name;
  bool global;
};

}  // namespace

long ppc_elf_make_synthetic_symbols(kam* abfd, long static_count, asymbol** statics,
                                    long dynamic_count, asymbol** dynamics, asymbol** ret) {
  *ret = nullptr;
  if ((abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) == 0 || dynamic_count <= 0)
    return 0;
  asection* relplt = kam_find_section(abfd, ".rela.plt");
  asection* plt = kam_find_section(abfd, ".plt");
  if (relplt == nullptr || plt == nullptr || elf_section_of(relplt) == nullptr ||
      elf_section_of(plt) == nullptr)
    return 0;
  // Bss-plt: the .plt entries are the stubs.
  if ((elf_section_of(plt)->this_hdr.sh_flags & SHF_EXECINSTR) != 0)
    return _kam_elf_plt_synthetic_symbols(abfd, static_count, statics, dynamic_count, dynamics,
                                          ret);

  kam_vma glink_vma = 0;
  if (!glink_address(abfd, plt, &glink_vma)) return -1;
  if (glink_vma == 0) return 0;
  asection* glink = section_at(abfd, glink_vma);
  if (glink == nullptr || (glink->flags & KAM_SEC_HAS_CONTENTS) == 0) return 0;
  section_bytes code;
  if (!kam_full_section_bytes(abfd, glink, &code.data) || code.data == nullptr) return -1;

  // The branch table's first word branches to the lazy-resolution code,
  // or nops lead to it.
  kam_vma resolver = 0;
  uint32_t w = 0;
  if (word_at(abfd, glink, code.data, glink_vma, &w)) {
    if ((w & (ppc_insn::OPCODE_MASK | 3)) == ppc_insn::B) {
      const int32_t disp = static_cast<int32_t>((w & ppc_insn::LI_MASK) << 6) >> 6;
      resolver = static_cast<uint32_t>(glink_vma + static_cast<kam_vma>(disp));
    } else if (w == ppc_insn::NOP) {
      kam_vma at = glink_vma;
      while (word_at(abfd, glink, code.data, at, &w) && w == ppc_insn::NOP) at += 4;
      resolver = at;
    }
  }
  // The stubs end right before the branch table: lis/lwz (or the PIC
  // loads) then mtctr r11; bctr, padded to the stub size.
  kam_vma stub_size = 0;
  for (kam_vma size : {16, 24, 32}) {
    if (glink_vma < glink->vma + size) break;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    const kam_vma at = glink_vma - size;
    if (word_at(abfd, glink, code.data, at, &a) && word_at(abfd, glink, code.data, at + 4, &b) &&
        word_at(abfd, glink, code.data, at + 8, &c) &&
        word_at(abfd, glink, code.data, at + 12, &d) && (a & 0xffff0000) == 0x3d600000 &&
        (b & 0xffff0000) == 0x816b0000 && c == 0x7d6903a6 && d == 0x4e800420) {
      stub_size = size;
      break;
    }
  }
  if (stub_size == 0) return 0;

  const Elf_Internal_Shdr* hdr = &elf_section_of(relplt)->this_hdr;
  if (hdr->sh_entsize == 0) return 0;
  if (!kam_elf32_load_relocs(abfd, relplt, dynamics, true)) return -1;
  const uint64_t count =
      kam_section_rare_of(relplt).relocation != nullptr ? hdr->sh_size / hdr->sh_entsize : 0;
  std::vector<pending> made;
  made.reserve(count + 2);
  // The last relocation's stub ends at the branch table; each earlier one
  // lies a stub further back.
  kam_vma end = glink_vma;
  for (uint64_t i = count; i-- > 0;) {
    const arelent* rel = &kam_section_rare_of(relplt).relocation[i];
    const asymbol* sym = rel->symbol_slot != nullptr ? *rel->symbol_slot : nullptr;
    const char* base = sym != nullptr && sym->name != nullptr ? sym->name : "";
    kam_vma size = stub_size;
    if (strcmp(base, "__tls_get_addr_opt") == 0) size += 32;
    if (end < glink->vma + size) break;
    end -= size;
    std::string name = base;
    if (rel->addend != 0) {
      char hex[24];
      snprintf(hex, sizeof hex, "+0x%08" PRIx32, static_cast<uint32_t>(rel->addend));
      name += hex;
    }
    name += "@plt";
    made.push_back({sym, end, std::move(name), sym == nullptr || (sym->flags & KAM_SYM_LOCAL) == 0});
  }
  made.push_back({nullptr, glink_vma, "__glink", true});
  if (resolver != 0) made.push_back({nullptr, resolver, "__glink_PLTresolve", true});

  uint64_t bytes = made.size() * sizeof(asymbol);
  for (const pending& p : made) bytes += p.name.size() + 1;
  auto* block = static_cast<kam_byte*>(kam_heap_alloc(bytes));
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
    s->section = glink;
    s->value = p.address - glink->vma;
    s->udata.p = nullptr;
    memcpy(names, p.name.c_str(), p.name.size() + 1);
    s->name = names;
    names += p.name.size() + 1;
  }
  *ret = syms;
  return static_cast<long>(made.size());
}
