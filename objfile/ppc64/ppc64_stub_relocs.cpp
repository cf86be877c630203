// Relocations of linkage stubs kept in the output under --emit-relocs.

#include "objfile/ppc64/ppc64_stub_relocs.h"

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/section.h"

namespace {

constexpr uint64_t kRelaSize = 24;

int64_t ha16(int64_t v) { return ((v + 0x8000) >> 16) & 0xffff; }

bool fits(int64_t v, unsigned bits) {
  const uint64_t half = uint64_t{1} << (bits - 1);
  return static_cast<uint64_t>(v) + half < (half << 1);
}

struct plan {
  ppc64_stub_reloc* out;
  unsigned n = 0;
  void add(uint64_t offset, uint32_t type, kam_vma addend) {
    if (n < ppc64_stub_reloc_max) out[n++] = ppc64_stub_reloc{offset, type, addend};
  }
};

uint64_t stub_length(const ppc64_stub_code& c) {
  ppc64_stub_writer w;
  ppc64_emit_stub_code(w, c);
  return w.pos;
}

// Bytes of the __tls_get_addr_opt wrapper in front of a PLT call.
uint64_t tls_prologue_length(const ppc64_stub_code& c) {
  if (!c.tls_wrapper) return 0;
  if (c.tls_regsave) return 72;
  return c.type.r2save ? 36 : 28;
}

// The Power10 address computation (see the stub emitter): the pieces of
// the 34-bit split value T - (address of the pla or pld).
void pcrel_address(plan& p, const ppc64_stub_code& c, uint64_t at, uint64_t b) {
  const kam_vma a = c.at + at;
  const int64_t off = static_cast<int64_t>(c.target - a);
  const int64_t odd = static_cast<int64_t>(a & 4);
  if (fits(off - odd, 34)) {
    p.add(at + odd, R_PPC64_PCREL34, c.target);
    return;
  }
  const int64_t x = off - 8 + odd;
  if (static_cast<uint64_t>(x) + 0x2000200000000 < 0x4000400000000) {
    // li r11 holds the high part of x, computed from the li's own field.
    p.add(at + b, R_PPC64_REL16_HIGHERA34, c.target + b + odd - 8);
    p.add(at + 8 - odd, R_PPC64_PCREL34, c.target);
    return;
  }
  p.add(at + b, R_PPC64_REL16_HIGHESTA34, c.target + b - odd - 8);
  p.add(at + 4 + b, R_PPC64_REL16_HIGHERA34, c.target + b - odd - 4);
  p.add(at + 8 + odd, R_PPC64_PCREL34, c.target);
}

// The address computation from a bcl: r11 holds the address of the
// instruction after the bcl; every record yields its piece of T - r11.
void bcl_address(plan& p, const ppc64_stub_code& c, uint64_t at, uint64_t b) {
  const uint64_t first = at + 16;
  const int64_t x = static_cast<int64_t>(c.target - (c.at + at)) - 8;
  auto add = [&](uint64_t io, uint32_t type) {
    p.add(io + b, type, c.target + (io + b - first) + 8);
  };
  if (fits(x, 16)) {
    add(first, R_PPC64_REL16);
    return;
  }
  if (static_cast<uint64_t>(x) + 0x80008000 < (uint64_t{1} << 32)) {
    add(first, R_PPC64_REL16_HA);
    add(first + 4, R_PPC64_REL16_LO);
    return;
  }
  uint64_t io = first;
  if (fits(x, 48)) {
    add(io, R_PPC64_REL16_HIGHER);
    io += 4;
  } else {
    add(io, R_PPC64_REL16_HIGHEST);
    io += 4;
    if (((x >> 32) & 0xffff) != 0) {
      add(io, R_PPC64_REL16_HIGHER);
      io += 4;
    }
  }
  if ((static_cast<uint64_t>(x) >> 32) != 0) io += 4;  // sldi
  if (((x >> 16) & 0xffff) != 0) {
    add(io, R_PPC64_REL16_HIGH);
    io += 4;
  }
  if ((x & 0xffff) != 0) add(io, R_PPC64_REL16_LO);
}

// The TOC-relative loads of a PLT call through r2 (see the stub emitter):
// the slot at SLOT, the sequence's first word at AT.
void plt_call_loads(plan& p, const ppc64_stub_code& c, kam_vma slot, uint64_t at, uint64_t b) {
  const int64_t off = c.toc_off;
  if (!c.abi_v1) {
    if (ha16(off) != 0) {
      p.add(at + b, R_PPC64_TOC16_HA, slot);
      p.add(at + 4 + b, R_PPC64_TOC16_LO_DS, slot);
    } else {
      p.add(at + b, R_PPC64_TOC16_DS, slot);
    }
    return;
  }
  // A thread-safe stub has a fake dependency after the mtctr unless it
  // ends in the compare and branch to the slot's lazy entry.
  bool fake_dependency = false;
  if (c.plt_thread_safe) {
    fake_dependency = true;
    if (!c.tls_wrapper && c.lazy_entry != 0) {
      const kam_vma b_at = c.at + stub_length(c) - 4;
      fake_dependency = !fits(static_cast<int64_t>(c.lazy_entry - b_at), 26);
    }
  }
  const int64_t last = off + (c.plt_static_chain ? 16 : 8);
  uint64_t io = at;
  if (ha16(off) != 0) {
    p.add(io + b, R_PPC64_TOC16_HA, slot);
    p.add(io + 4 + b, R_PPC64_TOC16_LO_DS, slot);
    io += 8;
    if (ha16(last) != ha16(off)) {
      // addi r11,r11,LO: the later loads are relative to the slot.
      p.add(io + b, R_PPC64_TOC16_LO, slot);
      return;
    }
    io += 4 + (fake_dependency ? 8 : 0);  // mtctr and the dependency
    p.add(io + b, R_PPC64_TOC16_LO_DS, slot + 8);
    if (c.plt_static_chain) p.add(io + 4 + b, R_PPC64_TOC16_LO_DS, slot + 16);
    return;
  }
  p.add(io + b, R_PPC64_TOC16_DS, slot);
  io += 4;
  if (ha16(last) != 0) {
    // addi r2,r2,LO: the later loads are relative to the slot.
    p.add(io + b, R_PPC64_TOC16, slot);
    return;
  }
  io += 4 + (fake_dependency ? 8 : 0);
  if (c.plt_static_chain) {
    p.add(io + b, R_PPC64_TOC16_DS, slot + 16);
    io += 4;
  }
  p.add(io + b, R_PPC64_TOC16_DS, slot + 8);
}

}  // namespace

unsigned ppc64_stub_relocs(const ppc64_stub_code& c, kam_vma toc_pointer, bool big_endian,
                           ppc64_stub_reloc* out, bool* symbolic) {
  plan p{out};
  const uint64_t b = big_endian ? 2 : 0;
  const unsigned main = c.type.main_kind;
  *symbolic = false;
  if (main != ppc_stub_long_branch && main != ppc_stub_plt_branch && main != ppc_stub_plt_call)
    return 0;
  const uint64_t r2save = c.type.r2save ? 4 : 0;

  if (c.type.sub_kind != ppc_stub_toc) {
    const bool plt = main == ppc_stub_plt_call;
    const uint64_t at = (plt ? tls_prologue_length(c) : 0) + r2save;
    if (c.type.sub_kind == ppc_stub_notoc)
      pcrel_address(p, c, at, b);
    else
      bcl_address(p, c, at, b);
    if (main == ppc_stub_long_branch) p.add(stub_length(c) - 4, R_PPC64_REL24, c.target);
    *symbolic = !plt;
    return p.n;
  }

  switch (main) {
    case ppc_stub_long_branch:
      p.add(stub_length(c) - 4, R_PPC64_REL24, c.target);
      *symbolic = true;
      break;
    case ppc_stub_plt_branch: {
      const kam_vma slot = toc_pointer + static_cast<kam_vma>(c.toc_off);
      if (ha16(c.toc_off) != 0) {
        p.add(r2save + b, R_PPC64_TOC16_HA, slot);
        p.add(r2save + 4 + b, R_PPC64_TOC16_LO_DS, slot);
      } else {
        p.add(r2save + b, R_PPC64_TOC16_DS, slot);
      }
      break;
    }
    case ppc_stub_plt_call:
      plt_call_loads(p, c, c.target, tls_prologue_length(c) + r2save, b);
      break;
    default:
      break;
  }
  return p.n;
}

bool ppc64_stub_relocs_begin(kam* stub_object, asection* sec) {
  if (sec == nullptr || sec->reloc_count == 0) return true;
  elf_section_record* es = elf_section_of(sec);
  if (es == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  const uint64_t n = sec->reloc_count;
  auto* relocs = static_cast<Elf_Internal_Rela*>(
      kam_obj_alloc_zeroed(stub_object, n * sizeof(Elf_Internal_Rela)));
  if (relocs == nullptr) return false;
  if (es->rela.hdr == nullptr) {
    es->rela.hdr = static_cast<Elf_Internal_Shdr*>(
        kam_obj_alloc_zeroed(stub_object, sizeof(Elf_Internal_Shdr)));
    if (es->rela.hdr == nullptr) return false;
  }
  es->rela.hdr->sh_type = SHT_RELA;
  es->rela.hdr->sh_entsize = kRelaSize;
  es->rela.hdr->sh_size = n * kRelaSize;  // room reserved by sizing
  es->relocs = relocs;
  sec->reloc_count = 0;
  sec->flags |= KAM_SEC_RELOC;
  return true;
}

Elf_Internal_Rela* ppc64_elf_stub_reloc_buffer(asection* sec, uint64_t count) {
  elf_section_record* es = sec != nullptr ? elf_section_of(sec) : nullptr;
  if (es == nullptr || es->relocs == nullptr || es->rela.hdr == nullptr) {
    KAM_ASSERT(false);
    return nullptr;
  }
  const uint64_t room = es->rela.hdr->sh_size / kRelaSize;
  if (sec->reloc_count > room || count > room - sec->reloc_count) {
    KAM_ASSERT(false);
    return nullptr;
  }
  Elf_Internal_Rela* r = es->relocs + sec->reloc_count;
  sec->reloc_count += static_cast<uint32_t>(count);
  return r;
}

void ppc64_stub_relocs_end(asection* sec) {
  elf_section_record* es = sec != nullptr ? elf_section_of(sec) : nullptr;
  if (es == nullptr || es->relocs == nullptr || es->rela.hdr == nullptr) return;
  es->rela.hdr->sh_size = uint64_t{sec->reloc_count} * kRelaSize;
  if (sec->reloc_count == 0) sec->flags &= ~KAM_SEC_RELOC;
}

bool ppc64_elf_stub_reloc_symbol(ppc_link_hash_table* htab, const ppc_stub_hash_entry* stub,
                                 Elf_Internal_Rela* last, unsigned count) {
  kam* stub_object = htab->params->stub_object;
  elf_object_record* rec = elf_object_of(stub_object);
  if (rec == nullptr) return true;
  if (rec->sym_hashes == nullptr) {
    // Index 0 is the null symbol; the stub object has no local symbols.
    const uint64_t n = htab->global_stub_count + 1;
    rec->sym_hashes = static_cast<kam_link_hash_entry**>(
        kam_obj_alloc_zeroed(stub_object, n * sizeof(kam_link_hash_entry*)));
    if (rec->sym_hashes == nullptr) return false;
    rec->symtab_hdr.sh_info = 0;
    rec->symtab_hdr.sh_entsize = elf_backend_of(stub_object)->class_info->sym_size;
    rec->symtab_hdr.sh_size = n * rec->symtab_hdr.sh_entsize;
    htab->global_stub_count = 1;  // the next free index from now on
  }
  const uint64_t room =
      rec->symtab_hdr.sh_entsize != 0 ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize : 0;
  const uint64_t index = htab->global_stub_count;
  if (index >= room) return true;  // more targets than counted: records keep their addresses

  ppc_link_hash_entry* h = stub->symbol;
  // An ELFv1 function descriptor: its code entry names the code.
  if (h->partner() != nullptr) {
    auto* code = ppc64_entry_of(&elf_follow_links(&h->partner()->elf)->base);
    if (code->marks().is_code_entry) h = code;
  }
  h = ppc64_entry_of(&elf_follow_links(&h->elf)->base);
  if (!elf_entry_defined(&h->elf)) {
    KAM_ASSERT(false);
    return true;
  }
  rec->sym_hashes[index] = &h->elf.base;
  htab->global_stub_count++;
  asection* sec = h->elf.base.def_section;
  kam_vma value = h->elf.base.def_value;
  if (sec != nullptr && sec->output_section != nullptr && !kam_is_abs_section(sec))
    value += sec->output_section->vma + sec->output_offset;
  for (unsigned k = 0; k < count; ++k) {
    Elf_Internal_Rela* r = last - k;
    r->r_info = elf64_r_info(index, elf64_r_type(r->r_info));
    if (sec == stub->target_section) {
      r->r_addend -= static_cast<int64_t>(value);
    } else {
      r->r_addend = 0;
      break;
    }
  }
  return true;
}
