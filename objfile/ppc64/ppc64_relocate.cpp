// Relocating PowerPC64 input sections: the TOC base and the relocate hook
// for links without linkage stubs, GOT or PLT entries (static programs
// whose data is reached through the TOC).

#include "objfile/ppc64/ppc64_relocate.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "objfile/arch.h"
#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_relocs.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc64/ppc64_dynamic.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/ppc64/ppc64_toc.h"
#include "objfile/ppc64/ppc64_prefetch.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_stubs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/ppc64/ppc64_tls.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"

namespace {

constexpr uint32_t NOP = 0x60000000;

// Instruction words in the input's byte order, inline for the two plain
// orders every PowerPC64 vector has.
uint32_t load_word(const kam* abfd, const kam_byte* p) {
  const int order = kam_plain_data32_order(abfd->target);
  if (order >= 0) return kam_load32_in(p, order != 0);
  return static_cast<uint32_t>(abfd->target->data_load32(p));
}

void store_word(const kam* abfd, uint64_t value, kam_byte* p) {
  const kam_format_vector* v = abfd->target;
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  uint32_t w = static_cast<uint32_t>(value);
  if (v->data_store32 == kam_store_be32) {
    if (!host_big) w = __builtin_bswap32(w);
  } else if (v->data_store32 == kam_store_le32) {
    if (host_big) w = __builtin_bswap32(w);
  } else {
    v->data_store32(value, p);
    return;
  }
  __builtin_memcpy(p, &w, sizeof w);
}

bool is_ppc64_input(const kam* abfd) {
  return abfd != nullptr && kam_is_elf(abfd) &&
         elf_backend_of(abfd)->target_kind == ELF_TARGET_PPC64;
}

// The offset from a function's global entry to its local entry, from the
// three st_other bits of ELFv2.
kam_vma local_entry_offset(unsigned st_other) {
  return (kam_vma{1} << (st_other >> 5)) & ~kam_vma{3};
}

constexpr uint16_t high_adjusted_kinds[] = {6,   36,  40,  42,  50,  72,  77,  98,  100, 104,
                                            106, 111, 113, 115, 241, 243, 245, 246, 252};
struct kind_set {
  uint64_t bits[4] = {};
  constexpr explicit kind_set(const uint16_t* kinds, size_t n) {
    for (size_t i = 0; i < n; i++) bits[kinds[i] >> 6] |= uint64_t{1} << (kinds[i] & 63);
  }
  constexpr bool has(uint32_t r) const { return r < 256 && ((bits[r >> 6] >> (r & 63)) & 1) != 0; }
};
constexpr kind_set high_adjusted(high_adjusted_kinds, std::size(high_adjusted_kinds));

bool is_high_adjusted(uint32_t r) { return high_adjusted.has(r); }

bool is_ds_form(uint32_t r) {
  return (r >= 56 && r <= 66) || r == 87 || r == 88 || r == 91 || r == 92 || r == 95 || r == 96 ||
         r == 101 || r == 102;
}

// Branches whose overflow against an undefined symbol goes unreported.
bool is_branch(uint32_t r) {
  return r == 2 || (r >= 7 && r <= 13) || r == 116 || r == 120 || r == 122 || r == 124;
}

// Branches and calls that may go through a linkage stub or take a hint.
bool is_stub_branch(uint32_t r) {
  return (r >= 8 && r <= 13) || r == 116 || r == 120 || r == 122 || r == 124;
}

// Kinds whose value is the symbol's address plus the addend (pc-relative
// ones have the field's address taken off when inserted).
bool is_plain_value(uint32_t r) {
  return (r >= 1 && r <= 13) || (r >= 24 && r <= 26) || (r >= 37 && r <= 44) || r == 56 ||
         r == 57 || r == 110 || r == 111 || r == 116 || r == 124 || (r >= 128 && r <= 132) ||
         (r >= 136 && r <= 145) || (r >= 240 && r <= 245) || (r >= 249 && r <= 252);
}

bool is_toc16(uint32_t r) { return (r >= 47 && r <= 50) || r == 63 || r == 64; }

bool is_prefixed(uint32_t r) { return (r >= 128 && r <= 135) || (r >= 144 && r <= 151); }

bool is_discarded_target(const asection* s) {
  return !kam_is_abs_section(s) && s->output_section != nullptr &&
         kam_is_abs_section(s->output_section) &&
         s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

bool in_range(const asection* sec, kam_vma offset, kam_vma bytes) {
  const kam_size_type size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  return offset <= size && size - offset >= bytes;
}

uint64_t load64_insn(const kam* abfd, const kam_byte* p) {
  return (uint64_t{load_word(abfd, p)} << 32) | load_word(abfd, p + 4);
}

void store64_insn(const kam* abfd, uint64_t insn, kam_byte* p) {
  store_word(abfd, static_cast<uint32_t>(insn >> 32), p);
  store_word(abfd, static_cast<uint32_t>(insn), p + 4);
}

// Inserts the value of a prefixed (34-bit) field: 18 bits in the prefix
// word, 16 in the instruction word.
kam_reloc_status_type insert_prefixed(const reloc_howto_type* howto, kam* ibfd, asection* sec,
                                      kam_byte* contents, kam_vma offset, kam_vma value) {
  if (!in_range(sec, offset, 8)) return kam_reloc_outside_section;
  if (howto->pc_based) value -= sec->output_section->vma + sec->output_offset + offset;
  value >>= howto->value_shift;
  uint64_t insn = load64_insn(ibfd, contents + offset);
  insn = (insn & ~howto->write_mask) | (((value << 16) | (value & 0xffff)) & howto->write_mask);
  store64_insn(ibfd, insn, contents + offset);
  if (howto->overflow_rule == complain_as_signed &&
      ((value + (kam_vma{1} << (howto->bit_size - 1))) >> howto->bit_size) != 0)
    return kam_reloc_overflowed;
  return kam_reloc_done;
}

// Applies R_PPC64_PCREL_OPT to the pc-relative add-immediate at REL (the
// relocation after it is the PCREL_OPT naming the access that uses the
// address): the pair becomes one pc-relative access and a nop, and
// *ADDEND grows by the access's displacement.
void pcrel_opt_pair(kam* ibfd, asection* sec, kam_byte* contents, Elf_Internal_Rela* rel,
                    const Elf_Internal_Rela& opt, kam_vma* addend) {
  if (!in_range(sec, rel->r_offset, 8)) return;
  uint64_t p = load64_insn(ibfd, contents + rel->r_offset);
  if ((p & 0xfffc0000fc000000) != 0x0610000038000000) return;  // paddi rt,0,d,1
  const kam_vma at = rel->r_offset + (opt.r_addend != 0 ? static_cast<kam_vma>(opt.r_addend) : 8);
  if (!in_range(sec, at, 4)) return;
  uint64_t q = uint64_t{load_word(ibfd, contents + at)} << 32;
  const bool prefixed = (q >> 58) == 1;
  if (prefixed) {
    if (!in_range(sec, at, 8)) return;
    q = load64_insn(ibfd, contents + at);
  }
  int64_t disp = 0;
  if (!ppc64_elf_pcrel_pair_edit(&p, &q, &disp)) return;
  *addend += static_cast<kam_vma>(disp);
  rel->r_addend = static_cast<int64_t>(*addend);
  store64_insn(ibfd, p, contents + rel->r_offset);
  if (prefixed)
    store64_insn(ibfd, q, contents + at);
  else
    store_word(ibfd, static_cast<uint32_t>(q >> 32), contents + at);
}

// The plain byte order (1 most significant byte first, 0 least) in which
// the input's 16-, 32- and 64-bit data fields are all both loaded and
// stored, or -1 when they are left to the vector's accessors.
int plain_field_order(const kam_format_vector* v) {
  if (v->data_load16 == kam_load_be16 && v->data_load32 == kam_load_be32 &&
      v->data_load64 == kam_load_be64 && v->data_store16 == kam_store_be16 &&
      v->data_store32 == kam_store_be32 && v->data_store64 == kam_store_be64)
    return 1;
  if (v->data_load16 == kam_load_le16 && v->data_load32 == kam_load_le32 &&
      v->data_load64 == kam_load_le64 && v->data_store16 == kam_store_le16 &&
      v->data_store32 == kam_store_le32 && v->data_store64 == kam_store_le64)
    return 0;
  return -1;
}

// _kam_relocate_contents for the fields of this port's howtos (no addend
// kept in the field, none negated: the field's old bits count for nothing
// but those the write mask leaves), inline, with the field in the plain
// byte order ORDER.  Any other howto or order goes to the library.
[[gnu::always_inline]] inline kam_reloc_status_type relocate_contents(
    const reloc_howto_type* howto, kam* ibfd, kam_vma value, kam_byte* location, int order) {
  const uint32_t octets = howto->field_octets;
  if (order < 0 || howto->negated || howto->read_mask != 0 ||
      (octets != 2 && octets != 4 && octets != 8))
    return _kam_relocate_contents(howto, ibfd, value, location);
  const bool big = order != 0;
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  uint64_t x;
  if (octets == 8) {
    x = kam_load64_in(location, big);
  } else if (octets == 4) {
    x = kam_load32_in(location, big);
  } else {
    uint16_t h;
    __builtin_memcpy(&h, location, sizeof h);
    x = big == host_big ? h : __builtin_bswap16(h);
  }
  kam_reloc_status_type status = kam_reloc_done;
  if (howto->overflow_rule != complain_ignore) {
    // The library's checks with no addend in the field: only the bits of
    // the value above the field (above its sign for a signed one) count.
    const uint64_t field = kam_low_ones(howto->bit_size);
    const uint64_t addr =
        kam_low_ones(kam_file_bits_per_address(ibfd)) | (field << howto->value_shift);
    const uint64_t a = (value & addr) >> howto->value_shift;
    const uint64_t addr_shifted = addr >> howto->value_shift;
    if (howto->overflow_rule == complain_as_unsigned) {
      if (((a | (a & addr_shifted)) & ~field) != 0) status = kam_reloc_overflowed;
    } else {
      const uint64_t sign = howto->overflow_rule == complain_as_signed ? ~(field >> 1) : ~field;
      const uint64_t top = a & sign;
      if (top != 0 && top != (addr_shifted & sign)) status = kam_reloc_overflowed;
    }
  }
  // The field is written also after an overflow, with the truncated value.
  x = (x & ~howto->write_mask) |
      (((value >> howto->value_shift) << howto->bit_position) & howto->write_mask);
  if (octets == 8) {
    const uint64_t w = big == host_big ? x : __builtin_bswap64(x);
    __builtin_memcpy(location, &w, sizeof w);
  } else if (octets == 4) {
    const uint32_t w32 = static_cast<uint32_t>(x);
    const uint32_t w = big == host_big ? w32 : __builtin_bswap32(w32);
    __builtin_memcpy(location, &w, sizeof w);
  } else {
    const uint16_t w16 = static_cast<uint16_t>(x);
    const uint16_t w = big == host_big ? w16 : __builtin_bswap16(w16);
    __builtin_memcpy(location, &w, sizeof w);
  }
  return status;
}

// Inserts VALUE + ADDEND into the field at ADDRESS, as
// _kam_relocate_field_at does, with the section's octets per byte (OPB)
// and the input's field byte order (ORDER, plain_field_order) worked out
// once for all its relocations.
kam_reloc_status_type insert_field(const reloc_howto_type* howto, kam* ibfd, asection* sec,
                                   kam_byte* contents, uint32_t opb, int order,
                                   kam_vma address, kam_vma value, kam_vma addend) {
  const kam_size_type octets = address * opb;
  const kam_size_type limit = kam_section_readable_size(ibfd, sec);
  if (octets > limit || limit - octets < howto->field_octets) return kam_reloc_outside_section;
  kam_vma r = value + addend;
  if (howto->pc_based) {
    const asection* os = sec->output_section;
    r -= (os != nullptr ? os->vma : 0) + sec->output_offset;
    if (howto->pc_from_field) r -= address;
  }
  return relocate_contents(howto, ibfd, r, contents + octets, order);
}

bool is_tls_get_addr_entry(const ppc_link_hash_table* htab, const elf_link_hash_entry* h) {
  const auto* e = reinterpret_cast<const ppc_link_hash_entry*>(h);
  return e == htab->tls_get_addr || e == htab->tls_get_addr_fd || e == htab->tls_get_addr_desc ||
         e == htab->tls_get_addr_desc_fd;
}

// Whether a call through a stub that changes r2 may be made: the caller
// restores r2 after it (a nop after the call becomes the restore), or
// needs not.
bool ppc64_toc_restore_ok(kam_link_info* info, ppc_link_hash_table* htab, kam* ibfd,
                          asection* sec, kam_byte* contents, const Elf_Internal_Rela* rel,
                          elf_link_hash_entry* h, asection* target,
                          const ppc_stub_hash_entry* stub) {
  const ppc64_link_options* p = htab->params;
  if (stub->type.main_kind == ppc_stub_plt_call && !htab->uses_opd && p != nullptr &&
      p->plt_localentry != 0 && h != nullptr && h->base.type == link_sym_defined &&
      h->sym_type == STT_FUNC && (h->sym_other >> 5) == 0 &&
      !reinterpret_cast<const ppc_link_hash_entry*>(h)->nonzero_localentry && h->def_in_regular)
    return true;
  const uint32_t restore = htab->uses_opd ? 0xe8410028 : 0xe8410018;
  if (in_range(sec, rel->r_offset, 8)) {
    const uint32_t insn = load_word(ibfd, contents + rel->r_offset);
    const uint32_t next = load_word(ibfd, contents + rel->r_offset + 4);
    if ((insn & 1) != 0) {
      if (next == restore) return true;
      if (next == NOP || next == 0x4def7b82 || next == 0x4ffffb82) {
        if (!(h != nullptr && p != nullptr && p->tls_get_addr_optimize != 0 &&
              is_tls_get_addr_entry(htab, h)))
          store_word(ibfd, restore, contents + rel->r_offset + 4);
        return true;
      }
    }
  }
  if (h != nullptr) {
    const char* n = h->base.root.string;
    if (n[0] == '.') ++n;
    if (strncmp(n, "__libc_start_main", 17) == 0 && (n[17] == '\0' || n[17] == '@')) return true;
  }
  asection* dest = target;
  if (dest != nullptr && dest->output_section != nullptr && kam_is_opd_named(dest)) {
    asection* code = nullptr;
    const kam_vma at = (h != nullptr ? h->base.def_value : 0) + static_cast<kam_vma>(rel->r_addend);
    if (ppc64_elf_read_opd_entry(dest, at, &code, nullptr, false) != ~kam_vma{0}) dest = code;
  }
  (void)info;
  return dest == sec;
}


// The TLS kind of a GOT-using relocation, or -1 for other relocations.
int got_kind_of(uint32_t r) {
  if ((r >= 14 && r <= 17) || r == 58 || r == 59 || r == 133) return 0;
  if ((r >= 79 && r <= 82) || r == 148) return TLS_KIND_ANY | TLS_KIND_GLOBAL_DYN;
  if ((r >= 83 && r <= 86) || r == 149) return TLS_KIND_ANY | TLS_KIND_LOCAL_DYN;
  if ((r >= 87 && r <= 90) || r == 150) return TLS_KIND_ANY | TLS_KIND_TPREL;
  if ((r >= 91 && r <= 94) || r == 151) return TLS_KIND_ANY | TLS_KIND_DTPREL;
  return -1;
}

bool is_plt_kind(uint32_t r) {
  return r == 27 || (r >= 29 && r <= 31) || r == 45 || r == 60 || (r >= 119 && r <= 122) ||
         r == 134 || r == 135;
}

// Appends RELA to the relocation section SREL (at its running count).
void append_rela(kam* obfd, asection* srel, const Elf_Internal_Rela& rela) {
  const uint64_t at = uint64_t{srel->reloc_count} * 24;
  if (srel->contents == nullptr || at + 24 > srel->size) {
    KAM_ASSERT(srel->contents != nullptr && at + 24 <= srel->size);
    return;
  }
  kam_elf64_rela_to_file(obfd, &rela, srel->contents + at);
  srel->reloc_count++;
}

constexpr kam_vma kDtpOffset = 0x8000;

// Writes GOT entry ENT (once) for a relocation of kind KIND against H (or
// a local symbol of section LSEC) whose value is RELOCATION; answers the
// output address of the entry, or all ones when the entry has no word.
kam_vma write_got_entry(kam* obfd, kam_link_info* info, ppc_link_hash_table* htab,
                        ppc64_got_entry* ent, uint32_t kind, elf_link_hash_entry* h,
                        const asection* lsec, bool local_abs, bool ifunc, kam_vma relocation,
                        int64_t addend) {
  ppc64_object_data* owner = ppc64_object_of(ent->owner);
  asection* got = owner != nullptr ? owner->got : nullptr;
  // An entry that sizing gave no word (its references were all relaxed
  // away, say) cannot be used: the caller reports it.
  if (got == nullptr || got->contents == nullptr || got->output_section == nullptr)
    return ~kam_vma{0};
  const uint64_t off = ent->slot.offset & ~uint64_t{1};
  if (ent->slot.offset == ~uint64_t{0} || ent->slot.offset == ~uint64_t{1} ||
      off + ((kind & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0 ? 16 : 8) > got->size)
    return ~kam_vma{0};
  const kam_vma got_addr = got->output_section->vma + got->output_offset;
  if ((ent->slot.offset & 1) == 0) {
    ent->slot.offset |= 1;
    const bool dynamic = htab->elf.dynamic_sections_made;
    const bool weak_zero = h != nullptr && h->base.type == link_sym_weak_undefined &&
                           ((h->sym_other & 3) != STV_DEFAULT || info->dynamic_undefined_weak == 0);
    const bool local = h == nullptr || ppc64_refs_resolve_locally(info, h, false);
    int64_t indx = 0;
    if (h != nullptr && h->dynsym_index != -1 && dynamic && !local && !weak_zero)
      indx = h->dynsym_index;
    const kam_vma tls_base = htab->elf.tls_section != nullptr ? htab->elf.tls_section->vma : 0;
    const bool absolute = h != nullptr ? (elf_entry_defined(h) && h->base.def_section != nullptr &&
                                          kam_is_abs_section(h->base.def_section))
                                       : local_abs;
    (void)lsec;
    asection* srel = nullptr;
    if (ifunc) {
      srel = htab->elf.irelplt_section;
      if (indx == 0 || (h != nullptr && elf_entry_defined(h))) htab->elf.has_ifunc_resolvers = true;
    } else if ((indx != 0 || (kam_link_pic(info) && !weak_zero &&
                              (kind == 0 || kam_link_dll(info) || !local))) &&
               !absolute) {
      srel = owner->relgot;
    }
    if (srel != nullptr) {
      Elf_Internal_Rela rela{};
      rela.r_offset = got_addr + off;
      rela.r_addend = addend;
      uint32_t type;
      if ((kind & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0) {
        rela.r_addend = 0;
        type = R_PPC64_DTPMOD64;
        if (kind == (TLS_KIND_ANY | TLS_KIND_GLOBAL_DYN)) {
          rela.r_info = (static_cast<uint64_t>(indx) << 32) | type;
          append_rela(obfd, srel, rela);
          rela.r_offset += 8;
          rela.r_addend = addend;
          type = R_PPC64_DTPREL64;
        }
      } else if (kind == (TLS_KIND_ANY | TLS_KIND_DTPREL)) {
        type = R_PPC64_DTPREL64;
      } else if (kind == (TLS_KIND_ANY | TLS_KIND_TPREL)) {
        type = R_PPC64_TPREL64;
      } else if (indx != 0) {
        type = R_PPC64_GLOB_DAT;
      } else {
        type = ifunc ? R_PPC64_IRELATIVE : R_PPC64_RELATIVE;
        obfd->target->data_store64(rela.r_addend + relocation, got->contents + off);
      }
      if (indx == 0 && kind != (TLS_KIND_ANY | TLS_KIND_LOCAL_DYN)) {
        rela.r_addend += relocation;
        if ((kind & (TLS_KIND_GLOBAL_DYN | TLS_KIND_DTPREL | TLS_KIND_TPREL)) != 0)
          rela.r_addend = htab->elf.tls_section != nullptr ? rela.r_addend - tls_base : 0;
      }
      rela.r_info = (static_cast<uint64_t>(indx) << 32) | type;
      if (!(info->pack_relative_relocs && type == R_PPC64_RELATIVE))
        append_rela(obfd, srel, rela);
    } else {
      kam_vma v = relocation + addend;
      if (kind != 0) {
        if (htab->elf.tls_section == nullptr)
          v = 0;
        else if (kind == (TLS_KIND_ANY | TLS_KIND_LOCAL_DYN))
          v = 0;
        else
          v = v - tls_base - kDtpOffset + (kind == (TLS_KIND_ANY | TLS_KIND_TPREL) ? 0x1000 : 0);
        if ((kind & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0) {
          obfd->target->data_store64(v, got->contents + off + 8);
          v = 1;
        }
      }
      obfd->target->data_store64(v, got->contents + off);
    }
  }
  return got_addr + off;
}

// --- Rewrites of TOC-pointer set-up and TOC, GOT and TLS accesses ------------------

bool fits_16(kam_vma v) { return v + 0x8000 < 0x10000; }
bool fits_32(kam_vma v) { return v + 0x80008000 <= 0xffffffff; }

// An executable whose address is fixed at link time, linked with the
// usual rewrites: its TOC pointer can be loaded as an absolute address.
bool absolute_toc_ok(const kam_link_info* info) {
  return kam_link_executable(info) && !kam_link_pic(info) && !info->traditional_format;
}

// The ELFv2 global entry under R_PPC64_ENTRY: ld r2,x(r12); add r2,r2,r12
// (the TOC pointer's offset kept in a word before the function) becomes a
// lis/addi pair with the absolute TOC pointer TOC in a fixed-address
// executable, else an addis/addi pair relative to r12 when in reach.
void rewrite_global_entry(const kam_link_info* info, kam* ibfd, asection* sec,
                          kam_byte* contents, const Elf_Internal_Rela* rel, kam_vma toc) {
  if (!in_range(sec, rel->r_offset, 8)) return;
  const uint32_t w1 = load_word(ibfd, contents + rel->r_offset);
  const uint32_t w2 = load_word(ibfd, contents + rel->r_offset + 4);
  if ((w1 & ~uint32_t{0xfffc}) != 0xe84c0000 || w2 != 0x7c426214) return;
  uint32_t hi, lo;
  if (absolute_toc_ok(info) && fits_32(toc)) {
    hi = 0x3c400000 | static_cast<uint32_t>(((toc + 0x8000) >> 16) & 0xffff);  // lis r2
    lo = 0x38420000 | static_cast<uint32_t>(toc & 0xffff);                       // addi r2,r2
  } else {
    const kam_vma d = toc - (sec->output_section->vma + sec->output_offset + rel->r_offset);
    if (!fits_32(d)) return;
    hi = 0x3c4c0000 | static_cast<uint32_t>(((d + 0x8000) >> 16) & 0xffff);  // addis r2,r12
    lo = 0x38420000 | static_cast<uint32_t>(d & 0xffff);
  }
  store_word(ibfd, hi, contents + rel->r_offset);
  store_word(ibfd, lo, contents + rel->r_offset + 4);
}

// The ELFv2 global entry addis r2,r12,.TOC.-entry@ha; addi r2,r2,.TOC.-entry@l
// in a fixed-address executable becomes lis r2,.TOC.@ha; addi r2,r2,.TOC.@l:
// REL (R_PPC64_REL16_HA against .TOC.) becomes R_PPC64_ADDR16_HA and the
// R_PPC64_REL16_LO after it R_PPC64_ADDR16_LO.  True when rewritten.
bool rewrite_toc_setup(const kam_link_info* info, kam* obfd, kam* ibfd, asection* sec,
                       kam_byte* contents, Elf_Internal_Rela* rel, const Elf_Internal_Rela* end,
                       kam_vma toc) {
  const kam_vma d_offset = ibfd->target->data_endian == KAM_ENDIAN_BIG ? 2 : 0;
  Elf_Internal_Rela* lo = rel + 1;
  if (!absolute_toc_ok(info) || (elf_header_of(obfd)->e_flags & 3) != 2 || lo >= end ||
      rel->r_addend != static_cast<int64_t>(d_offset) ||
      static_cast<uint32_t>(lo->r_info) != R_PPC64_REL16_LO ||
      (lo->r_info >> 32) != (rel->r_info >> 32) || lo->r_offset != rel->r_offset + 4 ||
      lo->r_addend != static_cast<int64_t>(d_offset + 4) || !fits_32(toc) ||
      rel->r_offset < d_offset || !in_range(sec, rel->r_offset - d_offset, 8))
    return false;
  const kam_vma at = rel->r_offset - d_offset;
  const uint32_t w1 = load_word(ibfd, contents + at);
  const uint32_t w2 = load_word(ibfd, contents + at + 4);
  if ((w1 >> 16) != 0x3c4c || (w2 >> 16) != 0x3842) return false;
  rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | R_PPC64_ADDR16_HA;
  rel->r_addend = 0;
  lo->r_info = (lo->r_info & ~uint64_t{0xffffffff}) | R_PPC64_ADDR16_LO;
  lo->r_addend -= static_cast<int64_t>(d_offset + 4);
  store_word(ibfd, 0x3c400000, contents + at);  // lis r2,0
  return true;
}

// The high-adjusted halves of TOC- and GOT-relative accesses whose nop
// leaves the low half addressing from r2 directly.
bool is_toc_high_half(uint32_t r) {
  return r == 17 || r == 50 || r == 82 || r == 86 || r == 90 || r == 94;
}
bool is_toc_low_half(uint32_t r) {
  return r == 15 || r == 48 || r == 59 || r == 64 || r == 80 || r == 84 || r == 88 || r == 92;
}

// What the relocations done in one step below need of the section they
// write: its readable size, and the plain byte order its 32-bit words are
// both loaded and stored in (1 most significant byte first, 0 least, -1
// neither, when they are left to the general path).
struct section_words {
  kam_size_type size;
  int order;
};

section_words words_of(const kam* ibfd, const asection* sec) {
  const kam_format_vector* vec = ibfd->target;
  int order = kam_plain_data32_order(vec);
  if (order >= 0 && vec->data_store32 != (order != 0 ? kam_store_be32 : kam_store_le32))
    order = -1;
  return {sec->rawsize != 0 ? sec->rawsize : sec->size, order};
}

// The instruction word holding a 16-bit field at OFFSET, for the common
// relocations done in one step below: the word in range, the field a half
// of it, and the input in one of the two plain byte orders.
struct half_field {
  kam_vma at;      // the word's offset
  bool big;        // most significant byte first
  unsigned shift;  // the field's place in the word
  uint32_t insn;
};

bool half_field_at(const section_words& w, const kam_byte* contents, kam_vma offset,
                   half_field* f) {
  f->at = offset & ~kam_vma{3};
  if ((offset & 1) != 0 || w.order < 0 || f->at > w.size || w.size - f->at < 4) return false;
  f->big = w.order != 0;
  f->shift = (((offset & 2) != 0) == f->big) ? 0 : 16;
  f->insn = kam_load32_in(contents + f->at, f->big);
  return true;
}

// The value of a high-adjusted half (@ha) of V, checked as
// ppc64_elf_relocate_section checks it: signed, unless an instruction of
// code takes a logical immediate.  False when out of range or logical.
bool high_half_value(const asection* sec, uint32_t insn, kam_vma v, kam_vma* value) {
  const uint32_t op = insn >> 26;
  if ((sec->flags & KAM_SEC_CODE) != 0 && (op == 25 || op == 27 || op == 29)) return false;
  if (!fits_32(v)) return false;
  *value = (v + 0x8000) >> 16;
  return true;
}

// Stores INSN with VALUE in the field F names, under WRITE_MASK.
void put_half_field(kam_byte* contents, const half_field& f, uint32_t insn, kam_vma value,
                    uint32_t write_mask) {
  insn = (insn & ~(write_mask << f.shift)) |
         ((static_cast<uint32_t>(value) & write_mask) << f.shift);
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (f.big != host_big) insn = __builtin_bswap32(insn);
  __builtin_memcpy(contents + f.at, &insn, sizeof insn);
}

// The common case of a plain TOC-relative access (TOC16_HA, TOC16_LO or
// TOC16_LO_DS against a symbol at a fixed address, V its offset from the
// TOC pointer), done in one step as the general path of
// ppc64_elf_relocate_section does it: the access rewrite when V fits 16
// bits, the DS-form alignment, the overflow check of the high half and the
// field.  False, with nothing written, leaves the relocation to the general
// path: an odd placement or byte order, a field out of the section, a
// logical immediate, a misaligned or out-of-range value (which that path
// reports).  (Inline: it is most of the work of a plain run.)
[[gnu::always_inline]] inline bool plain_toc_field(const ppc_link_hash_table* htab,
                                                   const ppc64_object_data* iobj, const kam* ibfd,
                                                   const asection* sec, const section_words& w,
                                                   kam_byte* contents, kam_vma offset,
                                                   uint32_t r_type, kam_vma v) {
  half_field f;
  if (!half_field_at(w, contents, offset, &f)) return false;
  uint32_t insn = f.insn;
  const bool rewrite = htab->toc_edit_run && fits_16(v) && !iobj->unexpected_toc_insn;
  kam_vma value = v;
  uint32_t write_mask = 0xffff;
  if (r_type == R_PPC64_TOC16_HA) {
    if (rewrite) {
      store_word(ibfd, NOP, contents + f.at);
      return true;
    }
    if (!high_half_value(sec, insn, v, &value)) return false;
  } else {
    if (rewrite)
      insn = (insn >> 26) == 12 ? (insn & 0x3e0ffff) | 0x38020000  // addic -> addi
                                : (insn & 0xffe0ffff) | 0x20000;
    if (r_type == R_PPC64_TOC16_LO_DS) {
      const uint32_t op = insn >> 26;
      const kam_vma mask = (op == 56 || (op == 61 && (insn & 3) == 1)) ? 15 : 3;
      if ((v & mask) != 0) return false;
      value = v + (insn & (mask ^ 3));
      write_mask = 0xfffc;
    }
  }
  put_half_field(contents, f, insn, value, write_mask);
  return true;
}

// Likewise the absolute halves of the TOC pointer's set-up in a
// fixed-address executable (ADDR16_HA and ADDR16_LO of .TOC., V the TOC
// pointer plus the addend).
[[gnu::always_inline]] inline bool toc_setup_field(const asection* sec, const section_words& w,
                                                   kam_byte* contents, kam_vma offset,
                                                   uint32_t r_type, kam_vma v) {
  half_field f;
  if (!half_field_at(w, contents, offset, &f)) return false;
  kam_vma value = v;
  if (r_type == R_PPC64_ADDR16_HA && !high_half_value(sec, f.insn, v, &value)) return false;
  put_half_field(contents, f, f.insn, value, 0xffff);
  return true;
}

// Whether a TOC-relative access to global E (defined in T, else T NULL)
// is plain: E defined in a section of the output, not the TOC base symbol,
// no TLS, no indirect function, nothing for the dynamic loader, not a word
// of an edited .toc.
inline bool plain_toc_target(elf_link_hash_entry* e, asection* t,
                             const elf_link_hash_entry* toc_symbol) {
  return t != nullptr && e != toc_symbol && e->sym_type != STT_TLS &&
         e->sym_type != STT_GNU_IFUNC && e->dyn_reloc_list == nullptr &&
         t->output_section != nullptr && !is_discarded_target(t) &&
         (ppc64_entry_of(&e->base)->tls_kinds & TLS_KIND_ANY) == 0 &&
         (t->format_data == nullptr || ppc64_section_of(t)->sec_kind != PPC64_SEC_TOC ||
          ppc64_section_state_of(ppc64_section_of(t)).u.toc.toc_symndx == nullptr);
}

// Whether a half of the TOC pointer's set-up against E (defined in T) is
// plain: E is the TOC base symbol, not TLS, nothing for the dynamic loader,
// and undefined or in a kept section of the output.
inline bool plain_toc_setup(elf_link_hash_entry* e, asection* t,
                            const elf_link_hash_entry* toc_symbol) {
  return e == toc_symbol && e->sym_type != STT_TLS && e->dyn_reloc_list == nullptr &&
         (!elf_entry_defined(e) ||
          (t != nullptr && t->output_section != nullptr && !is_discarded_target(t)));
}

// Whether a TOC-relative access to local symbol SYM in TARGET can be done
// in one step as far as the symbol goes: no TLS, no indirect function, in a
// kept section of the output.
inline bool plain_local_toc_target(const Elf_Internal_Sym& sym, const asection* target) {
  return elf_st_type(sym.st_info) != STT_TLS && elf_st_type(sym.st_info) != STT_GNU_IFUNC &&
         target != nullptr && !kam_is_abs_section(target) && target->output_section != nullptr &&
         !is_discarded_target(target);
}

// A TOC load whose word .toc editing removed (REL, of the internal kind
// 200): the load becomes the address computation (ld -> addi, same
// registers and offset), and REL a TOC16_LO.  False, with nothing changed,
// when the instruction there is no ld (*INSN).
inline bool toc_load_to_addi(const kam* ibfd, const asection* sec, kam_byte* contents,
                             Elf_Internal_Rela* rel, uint32_t* insn) {
  const kam_vma d = ibfd->target->data_endian == KAM_ENDIAN_BIG ? 2 : 0;
  const kam_vma at = rel->r_offset - d;
  if (rel->r_offset >= d && in_range(sec, at, 4)) {
    *insn = load_word(ibfd, contents + at);
    if ((*insn >> 26) != 58) return false;
    store_word(ibfd, (*insn & 0x2bffffff) | 0x10000000, contents + at);
  }
  rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | R_PPC64_TOC16_LO;
  return true;
}

// What the plain relocations of one input section are worked with: a final
// link, octets of one byte, the input's global entries at hand.
struct plain_run {
  const kam_link_info* info;
  kam* obfd;
  kam* ibfd;
  asection* sec;
  kam_byte* contents;
  Elf_Internal_Rela* relocs;
  uint64_t count;
  kam_link_hash_entry** hashes;  // indexed from the first global symbol
  uint64_t local_count;
  // The symbols from here on are left to the loop: all globals in a
  // position-independent link, where the loader may have a say in them.
  uint64_t global_count;
  const elf_link_hash_entry* toc_symbol;
  kam_vma toc_pointer;
  const ppc_link_hash_table* htab;
  const ppc64_object_data* iobj;
  const Elf_Internal_Sym* local_syms;  // NULL: local symbols are left to the loop
  asection* const* local_sections;
  section_words words;
};

// Works the relocations from K on while each is one of the plain kinds
// that ppc64_elf_relocate_section finishes in one step: a TOC-relative
// access to a global symbol at a fixed address or to a local one in a
// plain section (a .toc word, mostly), or a half of the TOC pointer's
// set-up.  Each is done exactly as that function does it, in the same
// order; the index of the first one left to it (COUNT when none) is
// returned, with nothing done to that one but a rewrite that function
// would make first (and then reads as made).  Kept out of line: in a loop
// of its own the few values it needs stay in registers.
[[gnu::noinline]] uint64_t apply_plain_run(const plain_run& p, uint64_t k,
                                           const ppc64_reloc_prefetch& ahead) {
  for (; k < p.count; k++) {
    ahead.at(k);
    Elf_Internal_Rela* rel = &p.relocs[k];
    uint32_t r_type = static_cast<uint32_t>(rel->r_info);
    const uint64_t si = rel->r_info >> 32;
    if (si == 0) return k;
    if (r_type == 200) {
      // The relocation then reads as a TOC16_LO, also to the loop when this
      // one leaves it.  An unexpected instruction is the loop's to report.
      uint32_t insn;
      if (!toc_load_to_addi(p.ibfd, p.sec, p.contents, rel, &insn)) return k;
      r_type = R_PPC64_TOC16_LO;
    }
    const bool access = r_type == R_PPC64_TOC16_HA || r_type == R_PPC64_TOC16_LO ||
                        r_type == R_PPC64_TOC16_LO_DS;
    if (si < p.local_count) {
      // Only a symbol whose address needs no merged-section mapping (which
      // would edit the addend), .opd or .toc-word adjustment.
      if (!access || p.local_syms == nullptr) return k;
      const Elf_Internal_Sym& sym = p.local_syms[si];
      asection* target = p.local_sections[si];
      const unsigned type = elf_st_type(sym.st_info);
      if (!plain_local_toc_target(sym, target) || kam_is_opd_named(target) ||
          ((target->flags & KAM_SEC_MERGE) != 0 && type == STT_SECTION &&
           target->section_state.info_kind == KAM_SEC_INFO_MERGE) ||
          (sym.st_value != 0 && type != STT_SECTION && target->format_data != nullptr &&
           ppc64_section_of(target)->sec_kind == PPC64_SEC_TOC))
        return k;
      const kam_vma v = target->output_section->vma + target->output_offset + sym.st_value +
                        static_cast<kam_vma>(rel->r_addend) - p.toc_pointer;
      if (!plain_toc_field(p.htab, p.iobj, p.ibfd, p.sec, p.words, p.contents, rel->r_offset,
                           r_type, v))
        return k;
      continue;
    }
    if (si >= p.global_count) return k;
    const bool setup = r_type == R_PPC64_REL16_HA || r_type == R_PPC64_ADDR16_HA ||
                       r_type == R_PPC64_ADDR16_LO;
    if (!access && !setup) return k;
    elf_link_hash_entry* e = elf_entry_of(p.hashes[si - p.local_count]);
    asection* t = elf_entry_defined(e) ? e->base.def_section : nullptr;
    if (access) {
      if (!plain_toc_target(e, t, p.toc_symbol)) return k;
      const kam_vma v = e->base.def_value + t->output_section->vma + t->output_offset +
                        static_cast<kam_vma>(rel->r_addend) - p.toc_pointer;
      if (!plain_toc_field(p.htab, p.iobj, p.ibfd, p.sec, p.words, p.contents, rel->r_offset,
                           r_type, v))
        return k;
      continue;
    }
    if (!plain_toc_setup(e, t, p.toc_symbol)) return k;
    // The relocation the rewrite leaves is worked on afresh when the field
    // cannot be done here: it reads as the rewrite made it.
    if (r_type == R_PPC64_REL16_HA) {
      if (!rewrite_toc_setup(p.info, p.obfd, p.ibfd, p.sec, p.contents, rel, p.relocs + p.count,
                             p.toc_pointer))
        return k;
      r_type = R_PPC64_ADDR16_HA;
    }
    if (!toc_setup_field(p.sec, p.words, p.contents, rel->r_offset, r_type,
                         p.toc_pointer + static_cast<kam_vma>(rel->r_addend)))
      return k;
  }
  return k;
}

// A branch with a static prediction: bit 0x200000 set (taken) or clear
// (not taken), with the "hint present" bit of the branch's BO form.
bool branch_hint(uint32_t r_type, uint32_t insn, uint32_t* out) {
  if (r_type != 8 && r_type != 9 && r_type != 12 && r_type != 13) return false;
  uint32_t w = insn & ~uint32_t{0x200000};
  if (r_type == 8 || r_type == 12) w |= 0x200000;
  if ((w & 0x2800000) == 0x800000)
    w |= 0x400000;  // on a condition-register bit
  else if ((w & 0x2800000) == 0x2000000)
    w |= 0x1000000;  // on the count register
  else
    return false;
  *out = w;
  return true;
}
}  // namespace

void ppc64_elf_merge_st_other(kam_link_hash_entry* h, unsigned st_other, bool definition,
                              bool dynamic) {
  elf_link_hash_entry* eh = elf_entry_of(h);
  if (!definition || (dynamic && eh->def_in_regular)) return;
  eh->sym_other = (st_other & ~3u) | (eh->sym_other & 3u);
}

kam_vma ppc64_elf_compute_toc_base(kam_link_info* info, kam* obfd) {
  elf_link_table* table = info != nullptr ? elf_link_table_of(info) : nullptr;
  elf_link_hash_entry* toc = nullptr;
  if (info != nullptr && info->hash != nullptr) {
    toc = table != nullptr ? table->got_symbol : nullptr;
    if (toc == nullptr) {
      kam_link_hash_entry* h = kam_link_symbol_find(info->hash, ".TOC.", false, false, true);
      toc = h != nullptr ? elf_follow_links(elf_entry_of(h)) : nullptr;
      if (table != nullptr) table->got_symbol = toc;
    }
    ppc_link_hash_table* htab = ppc64_link_table_of(info);
    if (toc != nullptr && toc->base.type == link_sym_defined && toc->def_in_regular &&
        (htab == nullptr || !htab->toc_base_from_sections)) {
      asection* s = toc->base.def_section;
      kam_vma v = toc->base.def_value;
      if (s != nullptr && s->output_section != nullptr)
        v += s->output_offset + s->output_section->vma;
      const kam_vma base = v - 0x8000;
      if (elf_object_of(obfd) != nullptr) elf_object_of(obfd)->gp = base;
      if (htab != nullptr) htab->toc_base_known = 1;
      return base;
    }
  }
  const kam_vma base = ppc64_elf_toc_base_from_sections(obfd);
  if (ppc_link_hash_table* htab = ppc64_link_table_of(info)) {
    htab->toc_base_known = 1;
    // A referenced ".TOC." names the value r2 holds.
    if (toc != nullptr && (toc->base.type != link_sym_defined || htab->toc_base_from_sections)) {
      toc->base.type = link_sym_defined;
      toc->base.def_section = kam_abs_section();
      toc->base.def_value = base + 0x8000;
      toc->def_in_regular = 1;
      toc->sym_type = STT_NOTYPE;
      htab->toc_base_from_sections = 1;
    }
  }
  return base;
}

kam_vma ppc64_elf_toc_pointer_of(kam_link_info* info, kam* obfd, const asection* sec) {
  const kam_vma base = elf_object_of(obfd) != nullptr ? elf_object_of(obfd)->gp : 0;
  const ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab != nullptr && sec != nullptr && htab->section_info != nullptr &&
      sec->id < htab->section_info_count && htab->section_info[sec->id].toc_offset != 0)
    return base + htab->section_info[sec->id].toc_offset;
  return base + 0x8000;
}

int ppc64_elf_relocate_section(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                               kam_byte* contents, Elf_Internal_Rela* relocs,
                               Elf_Internal_Sym* local_syms, asection** local_sections) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  // A link kept in the plain ELF table (no PowerPC64 state) has its
  // relocations applied through their howtos.
  if (htab == nullptr)
    return _kam_elf_default_apply_relocs(obfd, info, ibfd, sec, contents, relocs, local_syms,
                                         local_sections);
  if (htab->params != nullptr && htab->params->stub_object == ibfd) return 1;
  if (!is_ppc64_input(ibfd) || elf_object_of(ibfd) == nullptr) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return 0;
  }
  if (sec->reloc_count == 0 || relocs == nullptr) return 1;
  const bool relocatable = kam_link_relocatable(info);
  if (!relocatable && !htab->toc_base_known) ppc64_elf_compute_toc_base(info, obfd);

  elf_object_record* ir = elf_object_of(ibfd);
  const uint64_t local_count = ir->bad_symtab ? 0 : ir->symtab_hdr.sh_info;
  const uint64_t global_count =
      ir->symtab_hdr.sh_entsize != 0 ? ir->symtab_hdr.sh_size / ir->symtab_hdr.sh_entsize : 0;
  const kam_vma toc_pointer = relocatable ? 0 : ppc64_elf_toc_pointer_of(info, obfd, sec);
  const kam_vma d_offset = ibfd->target->data_endian == KAM_ENDIAN_BIG ? 2 : 0;
  elf_link_hash_entry* toc_symbol = htab->elf.got_symbol;
  ppc64_object_data* const iobj = ppc64_object_of(ibfd);
  int result = 1;
  bool loader_reported = false;

  const uint32_t opb = kam_section_octets_per_byte(ibfd, sec);
  static ppc64_input_prefetch input_ahead;
  input_ahead.at(ibfd, ir);
  const ppc64_reloc_prefetch ahead(ir, relocs, sec->reloc_count);
  const section_words words = words_of(ibfd, sec);
  const int field_order = plain_field_order(ibfd->target);
  // Runs of plain relocations are worked apart (`apply_plain_run`); the
  // loop below takes each one that stops a run.
  const bool plain_runs = !relocatable && opb == 1 && ir->sym_hashes != nullptr;
  const plain_run run{info, obfd, ibfd, sec, contents, relocs, sec->reloc_count, ir->sym_hashes,
                      local_count, kam_link_pic(info) ? local_count : global_count, toc_symbol,
                      toc_pointer, htab, iobj,
                      htab->tls_opt_enabled && htab->tls_reloc_seen ? nullptr : local_syms,
                      local_sections, words};
  // A relocatable output keeps no reference into a discarded section: the
  // field is cleared and the relocation becomes none, and one in a
  // debugging section goes altogether (its index is noted here, and the
  // array closes over it once the loop is done).
  const bool debugging = (sec->flags & KAM_SEC_DEBUGGING) != 0;
  std::vector<uint64_t> dropped;
  auto keep_for_output = [&](uint64_t k, Elf_Internal_Rela* rel, const asection* target,
                             uint32_t r_type) {
    if (target == nullptr || !is_discarded_target(target)) return;
    const reloc_howto_type* howto = ppc64_elf_howto_of(r_type);
    if (howto != nullptr) _kam_zero_reloc_field(howto, ibfd, sec, contents, rel->r_offset);
    rel->r_info = 0;
    rel->r_addend = 0;
    if (debugging) dropped.push_back(k);
  };
  for (uint64_t k = 0; k < sec->reloc_count; k++) {
    if (plain_runs) {
      k = apply_plain_run(run, k, ahead);
      if (k >= sec->reloc_count) break;
    }
    ahead.at(k);
    Elf_Internal_Rela* rel = &relocs[k];
    uint32_t restarts = 0;
  again:
    uint32_t r_type = static_cast<uint32_t>(rel->r_info);
    // The TOC word of a function descriptor takes the TOC pointer of the
    // function's own section: its symbol is that of the code address
    // before it.
    const uint64_t si = r_type == R_PPC64_TOC && k > 0 &&
                                static_cast<uint32_t>(relocs[k - 1].r_info) == R_PPC64_ADDR64 &&
                                kam_is_opd_named(sec)
                            ? relocs[k - 1].r_info >> 32
                            : rel->r_info >> 32;
    if (r_type == 200 && !relocatable) {
      uint32_t insn = 0;
      if (!toc_load_to_addi(ibfd, sec, contents, rel, &insn)) {
        char text[16];
        snprintf(text, sizeof text, "0x%x", insn);
        if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
          info->callbacks->print_error("%H: error: %s unexpected insn %s.\n", ibfd, sec,
                                       rel->r_offset, "R_PPC64_TOC16_LO_DS", text);
        kam_set_error(KAM_E_BAD_VALUE);
        result = 0;
        continue;
      }
      r_type = R_PPC64_TOC16_LO;
    }
    const reloc_howto_type* howto = ppc64_elf_howto_of(r_type);
    if (howto == nullptr) {
      _kam_report_error("%pB: unsupported relocation type %#x", ibfd, r_type);
      kam_set_error(KAM_E_BAD_VALUE);
      result = 0;
      continue;
    }
    if (r_type == R_PPC64_NONE) continue;
    const int64_t input_addend = rel->r_addend;

    // Most relocations of compiled code are TOC-relative accesses to data
    // defined elsewhere: a symbol defined (directly, not through an alias)
    // in a section of the output, no TLS, nothing for the dynamic loader,
    // not a word of a .toc.  None of the TLS, GOT, PLT or stub rules below
    // applies to them; they go straight to the TOC access rewrite and the
    // field.  The halves of the TOC pointer's set-up at ELFv2 global
    // entries (addis r2,r12,.TOC.-func@ha; addi r2,r2,.TOC.-func@l) are as
    // plain: of those rules only the rewrite for a fixed TOC address applies.
    elf_link_hash_entry* plain_toc_access = nullptr;
    bool toc_setup = false;
    const bool toc_access_kind = r_type == R_PPC64_TOC16_HA || r_type == R_PPC64_TOC16_LO ||
                                 r_type == R_PPC64_TOC16_LO_DS;
    const bool toc_setup_kind = r_type == R_PPC64_REL16_HA || r_type == R_PPC64_REL16_LO ||
                                r_type == R_PPC64_ADDR16_HA || r_type == R_PPC64_ADDR16_LO;
    // In a position-independent link the loader may have a say in a global
    // symbol: only the pc-relative halves of the set-up stay plain there.
    const bool pic_setup_kind = r_type == R_PPC64_REL16_HA || r_type == R_PPC64_REL16_LO;
    if ((toc_access_kind || toc_setup_kind) && !relocatable &&
        (!kam_link_pic(info) || pic_setup_kind) && si != 0 && si >= local_count &&
        si < global_count && ir->sym_hashes != nullptr) {
      elf_link_hash_entry* e =
          elf_entry_of(ir->sym_hashes[si - (ir->bad_symtab ? 0 : local_count)]);
      asection* t = elf_entry_defined(e) ? e->base.def_section : nullptr;
      if (toc_access_kind) {
        if (plain_toc_target(e, t, toc_symbol)) plain_toc_access = e;
      } else if (plain_toc_setup(e, t, toc_symbol)) {
        plain_toc_access = e;
        toc_setup = true;
      }
    }
    if (plain_toc_access != nullptr && !toc_setup && opb == 1) {
      const asection* t = plain_toc_access->base.def_section;
      const kam_vma v = plain_toc_access->base.def_value + t->output_section->vma +
                        t->output_offset + static_cast<kam_vma>(rel->r_addend) - toc_pointer;
      if (plain_toc_field(htab, iobj, ibfd, sec, words, contents, rel->r_offset, r_type, v))
        continue;
    }

    // The symbol and its address.
    const Elf_Internal_Sym* sym = nullptr;
    elf_link_hash_entry* h = nullptr;
    asection* target = nullptr;
    const char* name = nullptr;  // a local symbol's is looked up for messages only
    kam_vma relocation = 0;
    bool warned = false;
    bool unresolved = false;  // defined where only the dynamic loader can place it
    unsigned st_other = 0;
    if (toc_setup) {
      h = plain_toc_access;
      name = h->base.root.string;
      st_other = h->sym_other;
      target = kam_abs_section();
      relocation = toc_pointer;
    } else if (plain_toc_access != nullptr) {
      h = plain_toc_access;
      name = h->base.root.string;
      st_other = h->sym_other;
      target = h->base.def_section;
      relocation = h->base.def_value + target->output_section->vma + target->output_offset;
    } else if (si != 0 && si < local_count) {
      sym = &local_syms[si];
      target = local_sections[si];
      st_other = sym->st_other;
      // A relocatable output keeps the relocation; the final link moves
      // the addends of section symbols with their sections.
      if (relocatable) {
        keep_for_output(k, rel, target, r_type);
        continue;
      }
      asection* msec = target;
      relocation = _kam_elf_merged_local_rela(obfd, const_cast<Elf_Internal_Sym*>(sym), &msec, rel);
      // A reference into an edited .opd follows its descriptor.
      if (target != nullptr && kam_is_opd_named(target))
        relocation += ppc64_elf_opd_offset_adjust(target, sym->st_value + rel->r_addend);
      // So does a symbol defined in an edited .toc with its word.
      else if (sym->st_value != 0 && elf_st_type(sym->st_info) != STT_SECTION &&
               target != nullptr && ppc64_section_of(target) != nullptr &&
               ppc64_section_of(target)->sec_kind == PPC64_SEC_TOC)
        relocation += ppc64_elf_toc_symbol_offset(target, sym->st_value) - sym->st_value;
      // A TOC-relative access to a local symbol (a .toc word, mostly) is as
      // plain as those to globals above, once no TLS kind can rewrite it.
      if ((r_type == R_PPC64_TOC16_HA || r_type == R_PPC64_TOC16_LO ||
           r_type == R_PPC64_TOC16_LO_DS) &&
          opb == 1 && !(htab->tls_opt_enabled && htab->tls_reloc_seen) &&
          plain_local_toc_target(*sym, target) &&
          plain_toc_field(htab, iobj, ibfd, sec, words, contents, rel->r_offset, r_type,
                          relocation + static_cast<kam_vma>(rel->r_addend) - toc_pointer))
        continue;
    } else if (si != 0) {
      const uint64_t first = ir->bad_symtab ? 0 : local_count;
      if (si >= global_count || ir->sym_hashes == nullptr) {
        _kam_report_error("%pB: bad symbol index %lu in relocation", ibfd,
                          static_cast<unsigned long>(si));
        kam_set_error(KAM_E_BAD_VALUE);
        result = 0;
        continue;
      }
      h = elf_follow_links(elf_entry_of(ir->sym_hashes[si - first]));
      if (relocatable) {
        keep_for_output(k, rel, elf_entry_defined(h) ? h->base.def_section : nullptr, r_type);
        continue;
      }
      name = h->base.root.string;
      st_other = h->sym_other;
      if (elf_entry_defined(h)) {
        target = h->base.def_section;
        relocation = h->base.def_value;
        if (target != nullptr && target->output_section != nullptr)
          relocation += target->output_section->vma + target->output_offset;
        else
          unresolved = true;
      } else if (h->base.type == link_sym_weak_undefined) {
        relocation = 0;
      } else if (h != toc_symbol) {
        // The report decides whether the link fails.
        const bool default_vis = (h->sym_other & 3) == STV_DEFAULT;
        if (!(info->unresolved_in_objects == kam_unresolved_ignore && default_vis) &&
            info->callbacks != nullptr && info->callbacks->on_undefined != nullptr)
          info->callbacks->on_undefined(
              info, name, ibfd, sec, rel->r_offset,
              (info->unresolved_in_objects != kam_unresolved_ignore && !info->warn_unresolved) ||
                  !default_vis);
        warned = true;
      }
    } else if (relocatable) {
      continue;
    }

    auto symbol_name = [&]() -> const char* {
      if (name == nullptr && sym != nullptr)
        name = kam_elf_name_of_symbol(ibfd, &ir->symtab_hdr, sym, target);
      return name != nullptr ? name : "";
    };
    bool tls_value = false;
    bool keep_access = false;  // the value is no offset from r2 (r13): no access rewrite
    bool has_section = true;
    kam_vma addend = 0;
    bool via_opd = false;
    kam_vma at = 0;
    ppc64_plt_entry* plt_entry = nullptr;
    if (toc_setup) {
      if (r_type == R_PPC64_REL16_HA &&
          rewrite_toc_setup(info, obfd, ibfd, sec, contents, rel, relocs + sec->reloc_count,
                            relocation)) {
        r_type = R_PPC64_ADDR16_HA;
        howto = ppc64_elf_howto_of(r_type);
      }
      addend = static_cast<kam_vma>(rel->r_addend);
      at = rel->r_offset & ~kam_vma{3};
      if ((r_type == R_PPC64_ADDR16_HA || r_type == R_PPC64_ADDR16_LO) && opb == 1 &&
          toc_setup_field(sec, words, contents, rel->r_offset, r_type, relocation + addend))
        continue;
      // The pc-relative halves are their absolute counterparts' of the
      // distance from the field.
      if ((r_type == R_PPC64_REL16_HA || r_type == R_PPC64_REL16_LO) && opb == 1 &&
          sec->output_section != nullptr &&
          toc_setup_field(sec, words, contents, rel->r_offset,
                          r_type == R_PPC64_REL16_HA ? R_PPC64_ADDR16_HA : R_PPC64_ADDR16_LO,
                          relocation + addend -
                              (sec->output_section->vma + sec->output_offset + rel->r_offset)))
        continue;
    } else if (plain_toc_access != nullptr) {
      addend = static_cast<kam_vma>(rel->r_addend) - toc_pointer;
      at = rel->r_offset & ~kam_vma{3};
    } else {
      // A reference into a discarded section becomes none.
      if (target != nullptr && !kam_is_abs_section(target) && target->output_section != nullptr &&
          kam_is_abs_section(target->output_section) &&
          target->section_state.info_kind != KAM_SEC_INFO_MERGE &&
          target->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS) {
        _kam_zero_reloc_field(howto, ibfd, sec, contents, rel->r_offset);
        rel->r_info = 0;
        rel->r_addend = 0;
        continue;
      }

      if (h != nullptr && h == toc_symbol) {
        relocation = toc_pointer;
        target = kam_abs_section();
        warned = false;
      }
      // The TLS kinds governing the relocation: its symbol's, or for a
      // marker on a .toc word, those of the symbol the word holds.
      uint8_t tls_mask = 0;
      if (h != nullptr) {
        tls_mask = ppc64_entry_of(&h->base)->tls_kinds;
      } else if (sym != nullptr) {
        ppc64_local_tables t;
        if (ppc64_local_tables_of(ibfd, false, &t)) tls_mask = t.kinds[si];
      }
      uint64_t toc_symndx = ~uint64_t{0};
      int64_t toc_addend = 0;
      if ((r_type == R_PPC64_TLS || r_type == R_PPC64_TLSGD || r_type == R_PPC64_TLSLD) &&
          ((tls_mask & TLS_KIND_ANY) == 0 || tls_mask == (TLS_KIND_ANY | TLS_KIND_MARK))) {
        uint8_t* kinds = nullptr;
        if (ppc64_elf_tls_kind_of_reloc(&kinds, &toc_symndx, &toc_addend, local_syms, rel, ibfd) ==
            0) {
          result = 0;
          continue;
        }
        if (toc_symndx != ~uint64_t{0}) tls_mask = kinds != nullptr ? *kinds : 0;
      }
      // A TLS relocation must name a thread-local symbol, and only TLS
      // relocations may.
      if (si != 0 && (sym != nullptr || elf_entry_defined(h))) {
        const bool tls_sym = h != nullptr ? h->sym_type == STT_TLS
                                          : elf_st_type(sym->st_info) == STT_TLS;
        const bool tls_rel = ppc64_is_tls_reloc(r_type);
        const bool marker = (r_type == R_PPC64_TLS || r_type == R_PPC64_TLSGD ||
                             r_type == R_PPC64_TLSLD) &&
                            (tls_mask & TLS_KIND_ANY) != 0;
        if (tls_sym != tls_rel && !marker && (sym == nullptr || elf_st_type(sym->st_info) != STT_SECTION) &&
            info->callbacks != nullptr && info->callbacks->print_error != nullptr)
          info->callbacks->print_error(tls_rel ? "%H: %s used with non-TLS symbol `%pT'\n"
                                               : "%H: %s used with TLS symbol `%pT'\n",
                                       ibfd, sec, rel->r_offset, howto->display_name,
                                       symbol_name());
      }
      if (htab->tls_opt_enabled && !relocatable) {
        ppc64_tls_rewrite_args ta{info,      htab,     ibfd,        sec,
                                  contents,  relocs,   k,           tls_mask,
                                  toc_symndx, toc_addend, toc_symndx != ~uint64_t{0}, local_syms};
        const ppc64_tls_step step = ppc64_tls_rewrite(ta);
        if (step == PPC64_TLS_FAILED) {
          result = 0;
          continue;
        }
        if (step == PPC64_TLS_AGAIN && restarts++ < 4) goto again;
        if (static_cast<uint32_t>(rel->r_info) != r_type) {
          r_type = static_cast<uint32_t>(rel->r_info);
          howto = ppc64_elf_howto_of(r_type);
          if (r_type == R_PPC64_NONE || howto == nullptr) continue;
        }
      }
      // TOC-pointer set-up at ELFv2 global entries.
      if (r_type == R_PPC64_ENTRY) {
        rewrite_global_entry(info, ibfd, sec, contents, rel, toc_pointer);
        continue;
      }
      if (r_type == R_PPC64_REL16_HA && h != nullptr && h == toc_symbol &&
          rewrite_toc_setup(info, obfd, ibfd, sec, contents, rel, relocs + sec->reloc_count,
                            relocation)) {
        r_type = R_PPC64_ADDR16_HA;
        howto = ppc64_elf_howto_of(r_type);
      }
      has_section = target != nullptr || h == toc_symbol;
      addend = static_cast<kam_vma>(rel->r_addend);

      // A GOT access to a symbol whose address is fixed here becomes a
      // direct TOC- or pc-relative one, once .toc editing has shown that the
      // object's TOC accesses have the expected forms.
      const bool got_access = r_type == R_PPC64_GOT16_DS || r_type == R_PPC64_GOT16_HA ||
                              r_type == R_PPC64_GOT16_LO_DS || r_type == R_PPC64_GOT_PCREL34;
      auto fixed_here = [&]() {
        return target != nullptr && !is_discarded_target(target) &&
               (!kam_link_pic(info) || !kam_is_abs_section(target)) &&
               (h == nullptr || ppc64_refs_resolve_locally(info, h, false)) &&
               !(h != nullptr && h->sym_type == STT_GNU_IFUNC) &&
               !(sym != nullptr && elf_st_type(sym->st_info) == STT_GNU_IFUNC);
      };
      at = rel->r_offset & ~kam_vma{3};
      if (got_access && htab->toc_edit_run && fixed_here() &&
          !iobj->unexpected_toc_insn) {
        const kam_vma v = relocation + addend - toc_pointer;
        if (r_type == R_PPC64_GOT16_DS && v + 0x8000 < 0x10000 && in_range(sec, at, 4)) {
          const uint32_t insn = load_word(ibfd, contents + at);
          if ((insn & 0xfc000003) == 0xe8000000) {
            store_word(ibfd, (insn & 0x2bfffffc) | 0x10000000, contents + at);
            r_type = R_PPC64_TOC16;
          }
        } else if ((r_type == R_PPC64_GOT16_HA || r_type == R_PPC64_GOT16_LO_DS) &&
                   v + 0x80008000 <= 0xffffffff && in_range(sec, at, 4)) {
          const uint32_t insn = load_word(ibfd, contents + at);
          if (r_type == R_PPC64_GOT16_LO_DS && (insn & 0xfc000003) == 0xe8000000) {
            store_word(ibfd, insn + 0x50000000, contents + at);  // ld -> addi
            r_type = R_PPC64_TOC16_LO;
          } else if (r_type == R_PPC64_GOT16_HA && (insn >> 26) == 15) {
            r_type = R_PPC64_TOC16_HA;
          }
        } else if (r_type == R_PPC64_GOT_PCREL34 && in_range(sec, rel->r_offset, 8)) {
          const kam_vma from = sec->output_section->vma + sec->output_offset + rel->r_offset;
          const uint64_t insn = load64_insn(ibfd, contents + rel->r_offset);
          if (relocation + addend - from + (kam_vma{1} << 33) < (kam_vma{1} << 34) &&
              (insn & 0xfffc0000fc000000) == 0x04100000e4000000) {
            store64_insn(ibfd, insn + 0x01ffffff54000000, contents + rel->r_offset);  // pld -> paddi
            r_type = R_PPC64_PCREL34;
          }
        }
        rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | r_type;
        howto = ppc64_elf_howto_of(r_type);
      }

      // An address computed only for the access that follows becomes that
      // access, pc-relative.
      if (r_type == R_PPC64_PCREL34 && k + 1 < sec->reloc_count &&
          static_cast<uint32_t>(relocs[k + 1].r_info) == R_PPC64_PCREL_OPT &&
          relocs[k + 1].r_offset == rel->r_offset &&
          (htab->params == nullptr || htab->params->no_pcrel_optimize == 0) &&
          (h == nullptr || ppc64_refs_resolve_locally(info, h, false)))
        pcrel_opt_pair(ibfd, sec, contents, rel, relocs[k + 1], &addend);

      // Inline PLT sequences whose call has no PLT entry become direct.  A
      // call from code without a TOC pointer to a function that sets up its
      // own (local-entry field 2 or more) enters at the global entry with
      // r12 holding its address: the PLT word load becomes that address.
      bool inline_notoc_call = false;  // a converted call from code without a TOC pointer
      bool global_entry_call = false;
      const bool sets_up_toc = (st_other >> 5) >= 2;
      if (is_plt_kind(r_type)) {
        ppc64_plt_entry* list = nullptr;
        if (h != nullptr) {
          list = static_cast<ppc64_plt_entry*>(h->plt_slot.entry_list);
        } else if (si != 0) {
          ppc64_local_tables t;
          if (ppc64_local_tables_of(ibfd, false, &t)) list = t.plt[si];
        }
        for (ppc64_plt_entry* p = list; p != nullptr; p = p->next)
          if (p->addend == input_addend && p->slot.offset != ~uint64_t{0}) plt_entry = p;
        if (plt_entry == nullptr) {
          const uint32_t bits = in_range(sec, at, 4) ? load_word(ibfd, contents + at) : 0;
          switch (r_type) {
            case R_PPC64_PLT16_HA: case R_PPC64_PLT16_LO: case R_PPC64_PLT16_LO_DS:
            case R_PPC64_PLTSEQ: case R_PPC64_PLTSEQ_NOTOC:
              if (in_range(sec, at, 4)) store_word(ibfd, NOP, contents + at);
              continue;
            case R_PPC64_PLT_PCREL34: case R_PPC64_PLT_PCREL34_NOTOC:
              if (in_range(sec, rel->r_offset, 8)) {
                const uint64_t insn = load64_insn(ibfd, contents + rel->r_offset);
                if (r_type == R_PPC64_PLT_PCREL34_NOTOC && sets_up_toc &&
                    (insn & 0xfffc0000fc000000) == 0x04100000e4000000) {
                  store64_insn(ibfd, insn + 0x01ffffff54000000, contents + rel->r_offset);  // pld -> paddi
                  r_type = R_PPC64_PCREL34;
                  howto = ppc64_elf_howto_of(r_type);
                  break;
                }
                store64_insn(ibfd, 0x0700000000000000, contents + rel->r_offset);
                continue;
              }
              break;
            case R_PPC64_PLTCALL:
            case R_PPC64_PLTCALL_NOTOC:
              if (in_range(sec, rel->r_offset, r_type == R_PPC64_PLTCALL ? 8 : 4)) {
                store_word(ibfd, 0x48000000 | (bits & 1), contents + rel->r_offset);
                if (r_type == R_PPC64_PLTCALL)
                  store_word(ibfd, NOP, contents + rel->r_offset + 4);
                inline_notoc_call = r_type == R_PPC64_PLTCALL_NOTOC;
                global_entry_call = inline_notoc_call && sets_up_toc;
                // The direct call is what a kept relocation describes.
                r_type = R_PPC64_REL24;
                rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | r_type;
                howto = ppc64_elf_howto_of(r_type);
              }
              break;
            default:
              break;
          }
        }
      }

      if (const int got_kind = got_kind_of(r_type); got_kind >= 0) {
        // The value is the address of the symbol's GOT entry.
        ppc64_got_entry* ent = nullptr;
        if (got_kind == (TLS_KIND_ANY | TLS_KIND_LOCAL_DYN) &&
            (h == nullptr || ppc64_refs_resolve_locally(info, h, false))) {
          ent = &iobj->tlsld_got;
          for (uint32_t steps = 0; ent->is_indirect && steps < 64; steps++) ent = ent->slot.ent;
          if (ent->owner == nullptr) ent = nullptr;
        } else {
          ent = ppc64_find_got_entry(ibfd, h, si, input_addend, static_cast<uint32_t>(got_kind));
        }
        if (ent == nullptr) {
          if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
            info->callbacks->print_error("%H: unresolvable %s against `%s'\n", ibfd, sec,
                                         rel->r_offset, howto->display_name,
                                         symbol_name());
          kam_set_error(KAM_E_BAD_VALUE);
          result = 0;
          continue;
        }
        const bool ifunc = h != nullptr ? h->sym_type == STT_GNU_IFUNC
                                        : sym != nullptr && elf_st_type(sym->st_info) == STT_GNU_IFUNC;
        relocation = write_got_entry(obfd, info, htab, ent, static_cast<uint32_t>(got_kind), h,
                                     target, sym != nullptr && sym->st_shndx == SHN_ABS, ifunc,
                                     relocation, rel->r_addend);
        if (relocation == ~kam_vma{0}) {
          if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
            info->callbacks->print_error("%H: unresolvable %s against `%s'\n", ibfd, sec,
                                         rel->r_offset, howto->display_name, symbol_name());
          kam_set_error(KAM_E_BAD_VALUE);
          result = 0;
          continue;
        }
        addend = (r_type == R_PPC64_GOT_PCREL34 || (r_type >= 148 && r_type <= 151))
                     ? 0
                     : kam_vma{0} - toc_pointer;
        unresolved = false;
      } else if (is_plt_kind(r_type) && plt_entry != nullptr) {
        const bool via_plt = h != nullptr && h->dynsym_index != -1 && htab->elf.dynamic_sections_made;
        const bool ifunc = h != nullptr ? h->sym_type == STT_GNU_IFUNC
                                        : sym != nullptr && elf_st_type(sym->st_info) == STT_GNU_IFUNC;
        asection* plt = via_plt ? htab->elf.plt_section
                                : ifunc ? htab->elf.iplt_section : htab->local_plt;
        if (plt == nullptr || plt->output_section == nullptr) {
          // An entry sized for a table this link does not have: the
          // input's symbols contradict its relocations.
          _kam_report_error("%pB: PLT relocation %#x against a symbol with no PLT", ibfd, r_type);
          kam_set_error(KAM_E_BAD_VALUE);
          result = 0;
          continue;
        }
        relocation = plt_entry->slot.offset + plt->output_section->vma + plt->output_offset;
        unresolved = false;
        addend = 0;
        // The loader learns that some PLT calls come without a valid r2.
        if (r_type == R_PPC64_PLTCALL_NOTOC || r_type == R_PPC64_PLT_PCREL34_NOTOC)
          htab->notoc_plt = 1;
        if (r_type == R_PPC64_PLT16_LO || r_type == R_PPC64_PLT16_HI || r_type == R_PPC64_PLT16_HA ||
            r_type == R_PPC64_PLT16_LO_DS)
          addend = kam_vma{0} - toc_pointer;
        if (r_type == R_PPC64_PLTSEQ || r_type == R_PPC64_PLTSEQ_NOTOC ||
            r_type == R_PPC64_PLTCALL || r_type == R_PPC64_PLTCALL_NOTOC)
          continue;
      } else if (is_plt_kind(r_type)) {
        if (r_type != R_PPC64_REL24) {
          if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
            info->callbacks->print_error("%H: unresolvable %s against `%s'\n", ibfd, sec,
                                         rel->r_offset, howto->display_name,
                                         symbol_name());
          kam_set_error(KAM_E_BAD_VALUE);
          result = 0;
          continue;
        }
      }

      if (got_kind_of(r_type) >= 0 || (is_plt_kind(r_type) && plt_entry != nullptr)) {
        // Settled above.
      } else if (is_stub_branch(r_type)) {
        // The linkage stub of this branch, if sizing made one.
        ppc_stub_hash_entry* stub =
            h != nullptr || target != nullptr
                ? ppc64_elf_find_stub(info, sec, target,
                                      h != nullptr ? ppc64_entry_of(&h->base) : nullptr,
                                      rel->r_info, rel->r_addend)
                : nullptr;
        // A call to an undefined weak function becomes a nop, unless it goes
        // through a stub (a code entry whose descriptor a shared library
        // defines is left weak undefined by the stub builder).
        if ((r_type == R_PPC64_REL24 || r_type == 116 || r_type == 124) && h != nullptr &&
            stub == nullptr && h->base.type == link_sym_weak_undefined && h->dynsym_index == -1 &&
            relocation == 0 && addend == 0 && in_range(sec, rel->r_offset, 4)) {
          store_word(ibfd, NOP, contents + rel->r_offset);
          continue;
        }
        // An inline PLT call sequence does its own call.
        if (stub != nullptr && stub->type.main_kind == ppc_stub_plt_call &&
            (r_type == 120 || r_type == 122))
          stub = nullptr;
        const bool notoc_call = r_type == R_PPC64_REL24_NOTOC || r_type == 124 || inline_notoc_call;
        if (stub != nullptr && (stub->type.main_kind == ppc_stub_plt_call || stub->type.r2save) &&
            !notoc_call && !ppc64_toc_restore_ok(info, htab, ibfd, sec, contents, rel, h, target,
                                                 stub)) {
          if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
            info->callbacks->print_error(
                stub->type.main_kind == ppc_stub_plt_call
                    ? "%H: call to `%pT' lacks nop, can't restore toc; (plt call stub)\n"
                    : "%H: call to `%pT' lacks nop, can't restore toc; (toc save/adjust stub)\n",
                ibfd, sec, rel->r_offset, name != nullptr ? name : "");
          kam_set_error(KAM_E_BAD_VALUE);
          result = 0;
        }
        // A call to an ABI version 1 function descriptor goes to its code.
        if ((stub == nullptr || stub->type.main_kind == ppc_stub_long_branch ||
             stub->type.main_kind == ppc_stub_plt_branch) &&
            target != nullptr && target->output_section != nullptr &&
            kam_is_opd_named(target)) {
          const kam_vma at =
              relocation + addend - target->output_section->vma - target->output_offset;
          const kam_vma code = ppc64_elf_read_opd_entry(target, at, nullptr, nullptr, false);
          if (code != ~kam_vma{0}) {
            relocation = code;
            addend = 0;
            via_opd = true;
          }
        }
        // Calls enter ELFv2 functions at their local entry: r2 is already set.
        if (!global_entry_call) relocation += local_entry_offset(st_other);
        const unsigned entry_field = st_other >> 5;
        if (stub != nullptr && (stub->type.main_kind == ppc_stub_long_branch ||
                                stub->type.main_kind == ppc_stub_plt_branch)) {
          // A long-branch stub is left out when the target is in reach after all.
          const kam_vma max =
              (r_type >= 8 && r_type <= 13 && r_type != R_PPC64_REL24) ? kam_vma{1} << 15
                                                                       : kam_vma{1} << 25;
          const kam_vma from = sec->output_section->vma + sec->output_offset + rel->r_offset;
          const bool reach = relocation + addend - from + max < 2 * max;
          // What the stub does beside reaching: set up r2 at the callee's
          // global entry for a call without a TOC pointer, or save r2 for
          // a TOC call (a stub shared with pc-relative calls then has their
          // sub kind).  A branch in reach still needs the stub for either.
          const bool sets_up_r2 = notoc_call && entry_field >= 2;
          const bool saves_r2 = !notoc_call && stub->type.r2save;
          if (stub->type.sub_kind == ppc_stub_toc && !stub->type.r2save) {
            if (reach || r_type == 8 || r_type == 9) stub = nullptr;
          } else if (stub->type.sub_kind != ppc_stub_toc) {
            if (reach && !sets_up_r2 && !saves_r2) stub = nullptr;
          }
          if (stub != nullptr && stub->type.r2save && notoc_call && reach && !sets_up_r2)
            stub = nullptr;
        }
        if (stub != nullptr) {
          if (stub->type.main_kind == ppc_stub_save_res) {
            const asection* ss = stub->group->stub_section;
            const asection* sfpr = htab->sfpr;
            relocation += ss->output_section->vma + ss->output_offset + ss->size -
                          (sfpr->size + sfpr->output_offset + sfpr->output_section->vma);
          } else {
            relocation = ppc64_stub_address(stub);
            unresolved = false;
            const bool tls_call = htab->params != nullptr &&
                                  htab->params->tls_get_addr_optimize != 0 && h != nullptr &&
                                  is_tls_get_addr_entry(htab, h);
            const bool next_tocsave = k + 1 < sec->reloc_count &&
                                      static_cast<uint32_t>(relocs[k + 1].r_info) ==
                                          R_PPC64_TOCSAVE &&
                                      relocs[k + 1].r_offset == rel->r_offset + 4;
            if (stub->type.r2save &&
                (notoc_call || (stub->type.main_kind == ppc_stub_plt_call && next_tocsave)) &&
                !(stub->type.main_kind == ppc_stub_plt_call && tls_call))
              relocation += 4;
            if (stub->type.main_kind == ppc_stub_plt_call && stub->type.sub_kind != ppc_stub_toc)
              htab->notoc_plt = 1;
          }
          addend = 0;
        } else if ((r_type == R_PPC64_REL24 || notoc_call) && !global_entry_call &&
                   (h == nullptr || elf_entry_defined(h)) &&
                   ((notoc_call && entry_field >= 2) || (!notoc_call && entry_field == 1))) {
          // Calls that need a stub to set up or restore r2 from a section
          // that has no stub group (stubs were not sized for it): a direct
          // branch would run the callee with the wrong TOC pointer.
          if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
            info->callbacks->print_error(
                "%H: call to `%s' needs a linkage stub, which this link does not make\n", ibfd,
                sec, rel->r_offset, symbol_name());
          kam_set_error(KAM_E_BAD_VALUE);
          result = 0;
          continue;
        }
        // Conditional branches with a static prediction say so in their BO field.
        uint32_t hinted = 0;
        if (in_range(sec, rel->r_offset, 4) &&
            branch_hint(r_type, load_word(ibfd, contents + rel->r_offset), &hinted))
          store_word(ibfd, hinted, contents + rel->r_offset);
      } else if (r_type == R_PPC64_TOCSAVE) {
        // The r2 save after a PLT call whose stub leaves it to the caller.
        const kam_vma here = sec->output_section->vma + sec->output_offset + rel->r_offset;
        if (relocation + addend == here && htab->toc_save_table != nullptr &&
            in_range(sec, rel->r_offset, 4)) {
          Elf_Internal_Sym* locals = local_syms;
          const uint32_t insn = load_word(ibfd, contents + rel->r_offset);
          if (ppc64_elf_find_toc_save(htab, false, &locals, rel, ibfd) != nullptr &&
              (insn == NOP || insn == 0x4def7b82 || insn == 0x4ffffb82))
            store_word(ibfd, htab->uses_opd ? 0xf8410028 : 0xf8410018,
                                       contents + rel->r_offset);
        }
        continue;
      } else if (is_toc16(r_type)) {
        addend -= toc_pointer;
      } else if (r_type == R_PPC64_TOC) {
        relocation = ppc64_elf_toc_pointer_of(info, obfd, si == 0 ? sec : target);
        if (h != nullptr && h != toc_symbol && !elf_entry_defined(h)) warned = true;
        // The TOC pointer of a symbol the loader may place in another module.
        if (h != nullptr && h != toc_symbol &&
            (target == nullptr || !kam_is_opd_named(target)) &&
            !ppc64_refs_resolve_locally(info, h, false) && info->callbacks != nullptr &&
            info->callbacks->print_error != nullptr)
          info->callbacks->print_error("%H: %s against %pT is not supported\n", ibfd, sec,
                                       rel->r_offset, "R_PPC64_TOC", symbol_name());
      } else if (((r_type >= 69 && r_type <= 72) || (r_type >= 95 && r_type <= 100) ||
                  r_type == 112 || r_type == 113) &&
                 h != nullptr && h->base.type == link_sym_weak_undefined && h->dynsym_index == -1 &&
                 rel->r_offset >= d_offset && in_range(sec, rel->r_offset - d_offset, 4)) {
        // An undefined weak thread-local variable is at address 0: its access
        // drops the thread pointer.
        kam_byte* p = contents + rel->r_offset - d_offset;
        const uint32_t insn = ppc_elf_tprel_insn_rewrite(load_word(ibfd, p), 13);
        if (insn != 0) store_word(ibfd, insn, p);
        keep_access = true;  // not an offset from r13: the access keeps its form
      } else if (ppc64_is_tprel_value(r_type) || ppc64_is_dtprel_value(r_type)) {
        // Offsets from the thread pointer, or from the module's TLS block
        // (biased as __tls_get_addr expects).
        const asection* tls = htab->elf.tls_section;
        if (tls != nullptr)
          relocation -= tls->vma + (ppc64_is_tprel_value(r_type) ? PPC64_TP_OFFSET : PPC64_DTP_OFFSET);
        else
          relocation = 0;
        tls_value = true;
      } else if (r_type == R_PPC64_DTPMOD64 && !kam_link_dll(info)) {
        // An executable's own TLS block is module 1.
        relocation = 1;
        addend = 0;
      } else if (r_type == R_PPC64_ADDR64_LOCAL) {
        relocation += local_entry_offset(st_other);
      } else if ((r_type >= 33 && r_type <= 36) || r_type == 61 || r_type == 62) {
        if (target != nullptr && target->output_section != nullptr)
          addend -= target->output_section->vma;
      } else if (r_type == R_PPC64_TLS || r_type == R_PPC64_TLSGD || r_type == R_PPC64_TLSLD ||
                 r_type == R_PPC64_TOCSAVE || r_type == R_PPC64_ENTRY ||
                 r_type == R_PPC64_PCREL_OPT || r_type == R_PPC64_GNU_VTINHERIT ||
                 r_type == R_PPC64_GNU_VTENTRY) {
        continue;
      } else if ((r_type >= 19 && r_type <= 22) || r_type == 28 || r_type == 46 ||
                 (r_type >= 52 && r_type <= 55) || r_type == 65 || r_type == 66 || r_type == 247) {
        // Kinds only the dynamic loader or other ABIs use.
        if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
          info->callbacks->print_error("%P: %pB: %s is not supported for `%pT'\n", ibfd,
                                       howto->display_name, symbol_name());
        kam_set_error(KAM_E_BAD_OPERATION);
        result = 0;
        continue;
      } else if (!is_plain_value(r_type)) {
        _kam_report_error("%pB: %s unsupported", ibfd, howto->display_name);
        kam_set_error(KAM_E_BAD_VALUE);
        result = 0;
        continue;
      }
    }

    // Values the dynamic loader must supply go to the section's dynamic
    // relocations.
    // Only a position-independent output, a symbol dynamic relocations were
    // counted for, or a local ifunc can need one.
    const bool may_need_loader =
        kam_link_pic(info) || (h != nullptr ? h->dyn_reloc_list != nullptr
                                            : sym != nullptr &&
                                                  elf_st_type(sym->st_info) == STT_GNU_IFUNC);
    if ((sec->flags & KAM_SEC_ALLOC) && may_need_loader &&
        ppc64_dynamic_copy_possible(r_type, h != nullptr)) {
      // The addend as the symbol's section was edited (a merged-constants
      // section gives the distance to the constant's merged place), not as
      // it was read.
      const ppc64_dyn_copy_request rq{obfd, info, htab, ibfd, sec, r_type, rel->r_offset, h,
                                      sym, target, relocation, rel->r_addend, &loader_reported};
      bool keep = true, failed = false;
      kam_vma dyn_relocation = 0, dyn_addend = 0;
      if (ppc64_elf_dynamic_copy(rq, &keep, &dyn_relocation, &dyn_addend, &failed)) {
        if (failed) {
          result = 0;
          continue;
        }
        if (!keep) {
          relocation = dyn_relocation;
          addend = dyn_addend;
          warned = true;  // an undefined symbol is the loader's to resolve
          keep_access = true;
          unresolved = false;
        }
      }
    }

    // Accesses whose offset from r2 (or from the thread pointer r13) fits
    // the low half alone: the high-adjusted addis becomes nop and the low
    // half addresses from r2 (r13) directly.  .toc editing has checked
    // that every such access of the object has a known form.
    if (!keep_access) {
      const kam_vma v = relocation + addend;
      const bool resolved_plt = plt_entry != nullptr;
      const bool high = is_toc_high_half(r_type) || (r_type == R_PPC64_PLT16_HA && resolved_plt);
      const bool low = is_toc_low_half(r_type) ||
                       ((r_type == R_PPC64_PLT16_LO || r_type == R_PPC64_PLT16_LO_DS) &&
                        resolved_plt);
      const bool abs_sym = target != nullptr && kam_is_abs_section(target);
      if ((high || low) && htab->toc_edit_run && fits_16(v) &&
          !iobj->unexpected_toc_insn && !(kam_link_pic(info) && abs_sym) &&
          in_range(sec, at, 4)) {
        const uint32_t insn = load_word(ibfd, contents + at);
        if (high) {
          store_word(ibfd, NOP, contents + at);
          continue;
        }
        store_word(ibfd, (insn >> 26) == 12 ? (insn & 0x3e0ffff) | 0x38020000  // addic -> addi
                                                      : (insn & 0xffe0ffff) | 0x20000,
                                   contents + at);
      }
      if ((r_type == R_PPC64_TPREL16_HA || r_type == R_PPC64_TPREL16_LO ||
           r_type == R_PPC64_TPREL16_LO_DS) &&
          htab->tls_opt_enabled && fits_16(v) && in_range(sec, at, 4)) {
        if (r_type == R_PPC64_TPREL16_HA) {
          store_word(ibfd, NOP, contents + at);
          continue;
        }
        const uint32_t insn = load_word(ibfd, contents + at);
        store_word(ibfd, (insn & 0xffe0ffff) | 0xd0000, contents + at);
      }
    }
    if (is_high_adjusted(r_type) && (has_section || tls_value)) addend += 0x8000;
    if (r_type == 17 || r_type == 31 || r_type == 55 || r_type == 82 || r_type == 86 ||
        r_type == 90 || r_type == 94)
      addend += 0x8000;
    if ((r_type == 131 || r_type == 137 || r_type == 139 || r_type == 141 || r_type == 143) &&
        (has_section || tls_value))
      addend += kam_vma{1} << 33;
    if (is_ds_form(r_type) && in_range(sec, rel->r_offset & ~kam_vma{3}, 4)) {
      const uint32_t insn = load_word(ibfd, contents + (rel->r_offset & ~kam_vma{3}));
      const uint32_t op = insn >> 26;
      const kam_vma mask = (op == 56 || (op == 61 && (insn & 3) == 1)) ? 15 : 3;
      relocation += addend;
      addend = insn & (mask ^ 3);
      if ((relocation & mask) != 0) {
        if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
          info->callbacks->print_error("%H: error: %s not a multiple of %u\n", ibfd, sec,
                                       rel->r_offset, howto->display_name,
                                       static_cast<unsigned>(mask + 1));
        kam_set_error(KAM_E_BAD_VALUE);
        result = 0;
        continue;
      }
    }

    // A 16-bit immediate of an instruction is checked by what the
    // instruction does with it: logical immediates are unsigned, a compare
    // logical is checked as a field, arithmetic is signed.
    reloc_howto_type checked;
    if (howto->overflow_rule != complain_ignore && howto->write_mask == 0xffff &&
        (sec->flags & KAM_SEC_CODE) != 0 && in_range(sec, rel->r_offset & ~kam_vma{3}, 4)) {
      const uint32_t op = load_word(ibfd, contents + (rel->r_offset & ~kam_vma{3})) >> 26;
      complain_overflow rule = complain_as_signed;
      if (op == 10)
        rule = static_cast<complain_overflow>(howto->overflow_rule);
      else if (howto->value_shift == 0 ? (op == 24 || op == 26 || op == 28)
                                       : (op == 25 || op == 27 || op == 29))
        rule = complain_as_unsigned;
      if (rule != howto->overflow_rule) {
        checked = *howto;
        checked.overflow_rule = rule;
        howto = &checked;
      }
    }

    // A symbol of a shared library that no GOT, PLT, stub or dynamic
    // relocation stands for: its address is not known here.
    if (unresolved && h != nullptr && kam_is_opd_named(sec) &&
        (r_type == R_PPC64_ADDR64 || r_type == R_PPC64_TOC))
      unresolved = false;
    if (unresolved &&
        !((sec->flags & KAM_SEC_DEBUGGING) != 0 && h != nullptr && h->def_in_shared) &&
        _kam_elf_output_offset_of(obfd, info, sec, rel->r_offset) != ~kam_vma{0}) {
      if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
        info->callbacks->print_error("%H: unresolvable %s against `%pT'\n", ibfd, sec,
                                     rel->r_offset, howto->display_name, symbol_name());
      kam_set_error(KAM_E_BAD_VALUE);
      result = 0;
    }
    const kam_reloc_status_type r =
        is_prefixed(r_type)
            ? insert_prefixed(howto, ibfd, sec, contents, rel->r_offset, relocation + addend)
            : insert_field(howto, ibfd, sec, contents, opb, field_order, rel->r_offset,
                           relocation, addend);
    if (r == kam_reloc_done) continue;
    if (r == kam_reloc_overflowed) {
      const bool weak_branch = h != nullptr && !elf_entry_defined(h) && is_branch(r_type);
      if (!warned && !weak_branch && info->callbacks != nullptr &&
          info->callbacks->on_reloc_overflow != nullptr) {
        char reloc_name[64];
        snprintf(reloc_name, sizeof reloc_name, "%s%s", howto->display_name,
                 via_opd ? " (OPD)" : "");
        const char* shown = sym != nullptr || name != nullptr ? symbol_name() : "*ABS*";
        info->callbacks->on_reloc_overflow(info, link_entry_of(h), shown,
                                           reloc_name, rel->r_addend, ibfd, sec, rel->r_offset);
      }
      if (!warned && !weak_branch) result = 0;
      continue;
    }
    if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%H: %s against `%pT': error %d\n", ibfd, sec, rel->r_offset,
                                   howto->display_name, symbol_name(),
                                   static_cast<int>(r));
    kam_set_error(KAM_E_BAD_VALUE);
    result = 0;
  }
  if (!dropped.empty()) {
    // The dropped relocations leave the array, and the headers that
    // count them (the output's keeps at least one entry: an emptied one).
    uint64_t gone = dropped.size();
    uint64_t w = 0;
    for (uint64_t k = 0, d = 0; k < sec->reloc_count; k++) {
      if (d < dropped.size() && dropped[d] == k) {
        d++;
        continue;
      }
      relocs[w++] = relocs[k];
    }
    Elf_Internal_Shdr* ohdr =
        sec->output_section != nullptr ? _kam_elf_only_reloc_header(sec->output_section) : nullptr;
    if (ohdr != nullptr && ohdr->sh_entsize != 0) {
      if (ohdr->sh_size <= gone * ohdr->sh_entsize) {
        gone--;
        relocs[w] = relocs[sec->reloc_count - 1];
        relocs[w].r_info = 0;
        relocs[w].r_addend = 0;
      }
      ohdr->sh_size -= gone * ohdr->sh_entsize;
    }
    Elf_Internal_Shdr* ihdr = _kam_elf_only_reloc_header(sec);
    if (ihdr != nullptr && ihdr->sh_entsize != 0 && ihdr->sh_size >= gone * ihdr->sh_entsize)
      ihdr->sh_size -= gone * ihdr->sh_entsize;
    sec->reloc_count -= static_cast<uint32_t>(gone);
  }
  // The final link rewrites these relocations for the output (offsets,
  // symbol indices) once this returns; descriptors are still read through
  // them by later inputs, so the reader gets a copy of them as they are.
  if ((relocatable || info->emit_relocs) && sec->format_data != nullptr &&
      (ppc64_section_of(sec)->sec_kind == PPC64_SEC_OPD || kam_is_opd_named(sec))) {
    const uint64_t bytes = uint64_t{sec->reloc_count} * sizeof(Elf_Internal_Rela);
    auto* copy = static_cast<Elf_Internal_Rela*>(kam_obj_alloc(ibfd, bytes));
    if (copy == nullptr) return 0;
    memcpy(copy, relocs, bytes);
    elf_section_of(sec)->relocs = copy;
  }
  if (result == 0 && kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_VALUE);
  return result;
}

bool ppc64_elf_pcrel_pair_edit(uint64_t* p, uint64_t* q, int64_t* disp) {
  const uint64_t insn = *q;
  const unsigned rt = static_cast<unsigned>(*p >> 21) & 0x1f;  // the address register
  if ((insn >> 58) == 1) {
    // A prefixed access: its own 34-bit displacement moves to P.
    if ((insn & 0x06fc000000000000) != 0x0400000000000000 ||
        (static_cast<unsigned>(insn >> 16) & 0x1f) != rt)
      return false;
    *p = (insn & 0x05000000ffe00000) | 0x0010000000000000;
    *q = 0x0700000000000000;
    const uint64_t d34 = ((insn >> 16) & 0x3ffff0000) | (insn & 0xffff);
    *disp = static_cast<int64_t>(d34 << 30) >> 30;
    return true;
  }
  const uint32_t w = static_cast<uint32_t>(insn >> 32);
  const unsigned op = w >> 26;
  if (((w >> 16) & 0x1f) != rt || op < 6 || op > 62) return false;
  const uint64_t t = w & 0x03e00000;
  const uint64_t l = w & 3;
  int64_t mask = ~int64_t{0};
  uint64_t np = 0;
  switch (op) {
    case 6:  // lxvp, stxvp
      if ((w & 0xe) != 0) return false;
      np = t | (uint64_t{w & 1} << 28) | 0x04100000a0000000 | 0x48000000;
      mask = ~int64_t{0xf};
      break;
    case 32: case 34: case 36: case 38: case 40: case 42: case 44:  // lwz .. sth
    case 48: case 50: case 52: case 54:                               // lfs .. stfd
      np = (w & 0xffe00000) | 0x0610000000000000;
      break;
    case 56:  // lq
      np = (w & 0xffe00000) | 0x0410000000000000;
      break;
    case 57:  // lxsd, lxssp
      if (l < 2) return false;
      np = t | (l << 26) | 0x04100000a0000000;
      mask = ~int64_t{3};
      break;
    case 58:  // ld, lwa
      if ((w & 1) != 0) return false;
      np = t | (uint64_t{l < 2} << 30) | 0x04100000a4000000;
      mask = ~int64_t{3};
      break;
    case 61:  // lxv, stxv; stxsd, stxssp
      if (l == 0) return false;
      if (l == 1) {
        np = (t | (uint64_t{((w >> 3) & 1) | (w & 4)} << 26) | 0x04100000a0000000) + 0x28000000;
        mask = ~int64_t{0xf};
      } else {
        np = t | (l << 26) | 0x04100000b0000000;
        mask = ~int64_t{3};
      }
      break;
    case 62:  // std, stq
      if ((w & 1) != 0) return false;
      np = t | (uint64_t{l < 2} << 26) | 0x04100000f0000000;
      mask = ~int64_t{3};
      break;
    default:
      return false;
  }
  *p = np;
  *q = (insn & 0xffffffff) | (uint64_t{0x60000000} << 32);
  *disp = static_cast<int64_t>(static_cast<int16_t>(w & 0xffff)) & mask;
  return true;
}
