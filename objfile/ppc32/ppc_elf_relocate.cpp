// Relocating a PowerPC32 input section.  `ppc_elf_relocate_section` takes
// each relocation through the same steps, in this order:
//
//   1. resolve its symbol: the value, and where a call or an indirect
//      function's reference really goes (a .glink stub, a .plt slot);
//      a reference into a discarded section only clears its field, and a
//      relocatable link stops here and copies the relocation out;
//   2. rewrite the instruction sequence around it where the link decided
//      so: the trampolines relaxation appended, the TLS optimisation's
//      shorter sequences, the branch-prediction hint, the PIC fix-up of a
//      protected variable's lis;
//   3. compute the value of its kind, with the GOT entries and dynamic
//      relocations it needs;
//   4. insert the value into the field with the kind's overflow rule and
//      report what could not be applied.
//
// The relocation array is edited in place: rewritten kinds, moved offsets
// and dropped entries are what --emit-relocs and -r write.
#include "objfile/ppc32/ppc_elf_relocate.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_relocs.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_reloc_symbol.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc32/ppc_elf_dynamic.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_linkage.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/ppc32/ppc_elf_tramp.h"
#include "objfile/ppc_insn.h"
#include "objfile/section.h"

namespace {

using namespace ppc_insn;

constexpr flagword SHF_PPC_VLE = 0x10000000;

// The thread pointer is r2 in 32-bit code; it points 0x7000 past the start
// of the thread's block, and a dtprel offset counts from 0x8000 into its
// module's block.
constexpr unsigned TP_REG = 2;
constexpr kam_vma TP_OFFSET = 0x7000;
constexpr kam_vma DTP_OFFSET = 0x8000;

// -fPIC code with secure-plt calls and loads PLT words through the .got2
// copy that r30 points at: its relocations carry r30's offset into that
// .got2 (0x8000) as addend.
bool got2_keyed(int64_t addend) { return addend >= 0x8000; }

struct words {
  bool big;
  uint32_t get(const kam_byte* p) const {
    return static_cast<uint32_t>(big ? kam_load_be32(p) : kam_load_le32(p));
  }
  void put(uint32_t v, kam_byte* p) const {
    if (big)
      kam_store_be32(v, p);
    else
      kam_store_le32(v, p);
  }
};

// N bytes at OFFSET lie inside a section of SIZE bytes.
bool in_range(uint64_t size, uint64_t offset, uint64_t n) {
  return offset <= size && size - offset >= n;
}

uint32_t ha16(uint32_t v) { return ((v + 0x8000) >> 16) & 0xffff; }
uint32_t lo16(uint32_t v) { return v & 0xffff; }

bool is_branch_kind(uint32_t t) {
  switch (t) {
    case R_PPC_ADDR24:
    case R_PPC_ADDR14:
    case R_PPC_ADDR14_BRTAKEN:
    case R_PPC_ADDR14_BRNTAKEN:
    case R_PPC_REL24:
    case R_PPC_REL14:
    case R_PPC_REL14_BRTAKEN:
    case R_PPC_REL14_BRNTAKEN:
    case R_PPC_PLTREL24:
    case R_PPC_LOCAL24PC:
    case R_PPC_VLE_REL24:
      return true;
    default:
      return false;
  }
}

bool is_plt16_kind(uint32_t t) {
  return t == R_PPC_PLT16_LO || t == R_PPC_PLT16_HI || t == R_PPC_PLT16_HA;
}

// The value of a statically defined entry (defined, with a section placed
// in the output); false otherwise.
bool static_value(kam_link_hash_entry* e, kam_vma* value) {
  if (e == nullptr) return false;
  elf_link_hash_entry* h = elf_follow_links(elf_entry_of(e));
  if (h == nullptr || !elf_entry_defined(h) || h->base.def_section == nullptr ||
      h->base.def_section->output_section == nullptr)
    return false;
  asection* s = h->base.def_section;
  *value = h->base.def_value + s->output_offset + s->output_section->vma;
  return true;
}

kam_link_hash_entry* find_symbol(kam_link_info* info, const char* name) {
  if (info->hash == nullptr) return nullptr;
  return kam_link_symbol_find(info->hash, name, false, false, true);
}

// Calls to H bind to its definition in this output.
// An undefined symbol that no shared library defines either.
bool nowhere_defined(const elf_link_hash_entry* h) {
  return h->base.type == link_sym_undefined && !h->def_in_shared;
}

bool calls_resolve_locally(kam_link_info* info, elf_link_hash_entry* h) {
  if (h == nullptr) return true;
  if (!elf_entry_defined(h)) return false;
  if (h->def_in_shared && !h->def_in_regular) return false;
  if (!kam_link_dll(info)) return true;
  return elf_entry_visibility(h) != STV_DEFAULT || h->made_local || h->dynsym_index == -1;
}

// The @ha kinds: their value is rounded for the signed low half, those of
// the first list only against a symbol with a section.
bool is_ha_kind(uint32_t t) {
  switch (t) {
    case R_PPC_ADDR16_HA:
    case R_PPC_REL16_HA:
    case R_PPC_REL16DX_HA:
    case R_PPC_SECTOFF_HA:
    case R_PPC_TPREL16_HA:
    case R_PPC_DTPREL16_HA:
    case R_PPC_EMB_NADDR16_HA:
      return true;
    default:
      return false;
  }
}

bool is_always_ha_kind(uint32_t t) {
  switch (t) {
    case R_PPC_PLT16_HA:
    case R_PPC_GOT16_HA:
    case R_PPC_GOT_TLSGD16_HA:
    case R_PPC_GOT_TLSLD16_HA:
    case R_PPC_GOT_TPREL16_HA:
    case R_PPC_GOT_DTPREL16_HA:
      return true;
    default:
      return false;
  }
}

// 16-bit displacement kinds whose instruction may be a DS or DQ form.
bool is_ds_candidate(uint32_t t) {
  switch (t) {
    case R_PPC_ADDR16:
    case R_PPC_ADDR16_LO:
    case R_PPC_GOT16:
    case R_PPC_GOT16_LO:
    case R_PPC_SDAREL16:
    case R_PPC_SECTOFF:
    case R_PPC_SECTOFF_LO:
    case R_PPC_TPREL16:
    case R_PPC_TPREL16_LO:
    case R_PPC_DTPREL16:
    case R_PPC_DTPREL16_LO:
    case R_PPC_GOT_TLSGD16:
    case R_PPC_GOT_TLSGD16_LO:
    case R_PPC_GOT_TLSLD16:
    case R_PPC_GOT_TLSLD16_LO:
    case R_PPC_GOT_TPREL16:
    case R_PPC_GOT_TPREL16_LO:
    case R_PPC_GOT_DTPREL16:
    case R_PPC_GOT_DTPREL16_LO:
      return true;
    default:
      return false;
  }
}

bool is_branch_hint_kind(uint32_t t) {
  return t == R_PPC_ADDR14_BRTAKEN || t == R_PPC_ADDR14_BRNTAKEN || t == R_PPC_REL14_BRTAKEN ||
         t == R_PPC_REL14_BRNTAKEN;
}

bool is_trampoline_kind(uint32_t t) {
  return t == R_PPC_TRAMP || t == R_PPC_TRAMP_PLT || t == R_PPC_TRAMP_PLTREL24;
}

template <typename... A>
void link_message(kam_link_info* info, const char* format, A... args) {
  if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
}

// A kind this port never applies (a dynamic kind, or no kind at all).
void report_unsupported(kam* ibfd, uint32_t r_type, const reloc_howto_type* howto) {
  const bool bad_operation = r_type == R_PPC_COPY || r_type == R_PPC_GLOB_DAT ||
                             r_type == R_PPC_JMP_SLOT || r_type == R_PPC_RELATIVE ||
                             r_type == R_PPC_PLT32 || r_type == R_PPC_PLTREL32 ||
                             r_type == R_PPC_IRELATIVE || r_type == R_PPC_ADDR30 ||
                             (r_type >= R_PPC_EMB_RELSEC16 && r_type <= R_PPC_EMB_BIT_FLD);
  if (howto != nullptr)
    _kam_report_error("%pB: %s unsupported", ibfd, howto->display_name);
  else
    _kam_report_error("%pB: reloc %#x unsupported", ibfd, r_type);
  kam_set_error(bad_operation ? KAM_E_BAD_OPERATION : KAM_E_BAD_VALUE);
}

bool is_rel16_addend_kind(uint32_t t) {
  return t == R_PPC_REL16 || t == R_PPC_REL16_LO || t == R_PPC_REL16_HI || t == R_PPC_REL16_HA;
}

// The instructions the ppc476 work-around leaves in place at the end of a
// page: those that never fall through to the next one (blr, b, bc
// always).
bool ends_flow(uint32_t insn) {
  return (insn & 0xfe8007fe) == 0x4e800020 || (insn & OPCODE_MASK) == B ||
         (insn & 0xfe800000) == 0x42800000;
}

// Moves the last instruction of every page that SEC's code crosses into
// its patch area (WS bytes at the end) and branches there instead: the
// ppc476 must not fetch across a page boundary there.  RELOCS (COUNT of
// them, in any order) are the section's relocations as written out;
// those of a moved word move with it.
bool ppc476_patch(kam_link_info* info, asection* sec, kam_byte* contents, Elf_Internal_Rela* relocs,
                  uint64_t count, uint64_t ws, bool big) {
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  const words w{big};
  const bool relocatable = kam_link_relocatable(info);
  const uint64_t size = sec->size;
  if (ws > size) return true;
  for (uint64_t at = size - ws; ws >= 4 && at + 4 <= size; at += 4) w.put(BA_0, contents + at);
  const uint32_t p2 = htab->params->pagesize_p2;
  if (p2 == 0 || p2 > 31) return true;
  const uint64_t page = uint64_t{1} << p2;
  const uint64_t start = sec->output_section->vma + sec->output_offset;
  const uint64_t end = start + size - ws;
  // The relocations need not be sorted (trampolines moved some to the
  // end of the code): an index sorted by offset, swept page by page.
  std::vector<std::pair<uint64_t, uint64_t>> order;
  order.reserve(count);
  for (uint64_t i = 0; i < count; i++) order.push_back({relocs[i].r_offset, i});
  std::sort(order.begin(), order.end());
  uint64_t next = 0;
  for (uint64_t addr = (start & ~(page - 1)) + page - 4; addr < end; addr += page) {
    const uint64_t off = addr - start;
    while (next < order.size() && order[next].first < off) next++;
    Elf_Internal_Rela* found = nullptr;
    if (next < order.size() && order[next].first <= off + 3) found = &relocs[order[next].second];
    if (found != nullptr) {
      const uint32_t t = static_cast<uint32_t>(elf32_r_type(found->r_info));
      if (t == R_PPC_ADDR32 || t == R_PPC_UADDR32 || t == R_PPC_REL32 || t == R_PPC_ADDR30)
        continue;  // data
    }
    if (off + 4 > size) break;
    const uint32_t insn = w.get(contents + off);
    if (ends_flow(insn)) continue;
    const uint64_t patch = ((start + size - ws + 15) & ~uint64_t{15}) - start;
    w.put(static_cast<uint32_t>(B + ((patch - off) & LI_MASK)), contents + off);
    const uint32_t back = B | (static_cast<uint32_t>(off - patch) & LI_MASK);
    uint32_t words_out[3];
    uint64_t n = 2;
    if ((insn & (OPCODE_MASK | 2)) == (OP_BC << 26)) {
      // A relative bc: its offset counts from the patch now.
      int64_t delta = static_cast<int16_t>(insn & BD_MASK) + static_cast<int64_t>(off) -
                      static_cast<int64_t>(patch);
      uint32_t cond = insn;
      if (found != nullptr) {
        if (relocatable) delta = 0;
        const uint32_t t = static_cast<uint32_t>(elf32_r_type(found->r_info));
        if (!relocatable && (t == R_PPC_REL14_BRTAKEN || t == R_PPC_REL14_BRNTAKEN)) {
          cond = t == R_PPC_REL14_BRTAKEN ? cond | BO_HINT : cond & ~BO_HINT;
          if (delta >= -0x8000 && delta < 0) cond ^= BO_HINT;
        }
      }
      if (delta >= -0x8000 && delta < 0x8000) {
        words_out[0] = (cond & ~BD_MASK) | (static_cast<uint32_t>(delta) & BD_MASK);
        words_out[1] = back;
      } else {
        // Out of the conditional branch's reach from the patch: it skips
        // the branch back to an unconditional branch to its target.
        if (found != nullptr) {
          found->r_offset += 8;
          found->r_info = elf32_r_info(elf32_r_sym(found->r_info), R_PPC_REL24);
        }
        words_out[0] = (cond & ~BD_MASK) | 8;
        words_out[1] = back;
        words_out[2] = B | (static_cast<uint32_t>(delta - 8) & LI_MASK);
        n = 3;
      }
    } else {
      words_out[0] = insn;
      words_out[1] = back;
    }
    if (found != nullptr) {
      found->r_offset += patch - off;
      const uint32_t t = static_cast<uint32_t>(elf32_r_type(found->r_info));
      if (is_rel16_addend_kind(t)) found->r_addend += static_cast<int64_t>(patch - off);
    }
    if (patch + 4 * n > size) {
      _kam_report_error("%pA: ppc476 patch area exhausted", sec);
      return false;
    }
    for (uint64_t i = 0; i < n; i++) w.put(words_out[i], contents + patch + 4 * i);
    ws = size - (patch + 4 * n);
  }
  return true;
}

// --- The pass over one section's relocations ---------------------------------------

// What the relocations of the section share, and the pass's running state.
struct section_pass {
  kam* obfd;
  kam_link_info* info;
  kam* ibfd;
  asection* sec;
  kam_byte* contents;
  Elf_Internal_Rela* relocs;
  uint64_t n;  // relocations in the array
  Elf_Internal_Sym* local_syms;
  asection** local_sections;
  elf_object_record* ir;
  ppc32_object_data* obj;
  elf_link_table* etab;
  ppc32_link_hash_table* htab;
  elf_reloc_symbols symbols;
  words w;
  uint64_t d;  // a 16-bit field's offset inside its instruction
  uint64_t local_count;
  uint64_t size;
  asection* got2_section;  // see got2()
  bool got2_known;
  const asection* tls_sec;
  bool relocatable;
  bool pic;
  bool debug_section;
  bool vle_fixup;
  bool do_tls_opt;
  bool secure_plt;
  // The VxWorks loader relocates the ".tls_vars" of a position-independent
  // module itself: its relocations make no dynamic ones.
  bool vxworks_tls;

  bool ok;
  uint64_t picfixup_used;   // bytes of the section's PIC fix-up area taken so far
  Elf_Internal_Rela* wrel;  // where the next relocation kept for output goes
  uint64_t k;               // the relocation being applied

  // The input's .got2, looked up when a relocation first needs it.
  asection* got2() {
    if (!got2_known) {
      got2_section = kam_find_section(ibfd, ".got2");
      got2_known = true;
    }
    return got2_section;
  }
  // The output address of OFFSET in the section.
  kam_vma place(uint64_t offset) const {
    return offset + sec->output_offset +
           (sec->output_section != nullptr ? sec->output_section->vma : 0);
  }
  // The instruction holding the 16-bit field at OFFSET lies in the section.
  bool insn_in(uint64_t offset) const { return offset >= d && in_range(size, offset - d, 4); }
  bool word_in(uint64_t offset) const { return in_range(size, offset, 4); }

  // REL goes to the output as it is now.
  void keep(const Elf_Internal_Rela* rel) {
    if (wrel != rel) *wrel = *rel;
    wrel++;
  }
  // REL goes to the output as the two relocations HA and LO: a dropped
  // entry before it, or else the spare R_PPC_NONE that relaxation left at
  // the end of the array, makes room for the second.  False when there is
  // no room: LO is lost.
  bool keep_pair(Elf_Internal_Rela* rel, const Elf_Internal_Rela& ha, const Elf_Internal_Rela& lo) {
    *wrel++ = ha;
    if (wrel == rel + 1) {
      const Elf_Internal_Rela& spare = relocs[n - 1];
      if (k + 1 >= n || elf32_r_type(spare.r_info) != R_PPC_NONE || spare.r_offset != 0)
        return false;
      memmove(rel + 2, rel + 1, (n - k - 2) * sizeof(Elf_Internal_Rela));
      k++;
    }
    *wrel++ = lo;
    return true;
  }
};

// One relocation as the steps see it.
struct reloc_state {
  Elf_Internal_Rela* rel;
  uint32_t r_type;
  uint64_t r_symndx;
  const reloc_howto_type* howto;
  elf_reloc_symbol symbol;  // as resolved; see name()
  elf_link_hash_entry* h;   // the global symbol, or NULL
  Elf_Internal_Sym* sym;   // the local symbol, or NULL
  asection* sym_sec;
  kam_vma relocation;  // the symbol's value
  kam_vma addend;
  kam_reloc_status_type status;
  bool unresolved;            // the value is not known here: reported unless cleared
  bool warned;                // an undefined symbol was reported
  bool via_plt;               // the call goes through a .glink stub or .plt slot
  bool store;                 // the value goes into the field
  bool needs_dynamic;         // the kind may need the loader to fill the field
  bool fixup_lo;              // the @l half of a PIC fix-up: only the addend
  reloc_howto_type adjusted;  // the howto with the instruction's overflow rule

  explicit reloc_state(Elf_Internal_Rela* r)
      : rel(r),
        r_type(static_cast<uint32_t>(elf32_r_type(r->r_info))),
        r_symndx(elf32_r_sym(r->r_info)),
        howto(ppc_elf_howto_of(r_type)),
        h(nullptr),
        sym(nullptr),
        sym_sec(nullptr),
        relocation(0),
        addend(0),
        status(kam_reloc_done),
        unresolved(false),
        warned(false),
        via_plt(false),
        store(true),
        needs_dynamic(false),
        fixup_lo(false) {}

  // The symbol's name, for messages: a local's is read on first use.
  const char* name(const section_pass& p) { return _kam_elf_reloc_symbol_name(p.symbols, &symbol); }
  // The relocation becomes one of kind T against the same symbol.
  void retype(uint32_t t) {
    r_type = t;
    rel->r_info = elf32_r_info(r_symndx, t);
    howto = ppc_elf_howto_of(t);
  }
  // The symbol's value is absolute: it is in the absolute section, or an
  // undefined weak symbol without a dynamic symbol (which stays 0).
  bool absolute() const {
    return (sym_sec != nullptr && kam_is_abs_section(sym_sec)) ||
           (h != nullptr && h->base.type == link_sym_weak_undefined && h->dynsym_index == -1);
  }
};

void no_got_entry(section_pass& p, reloc_state& r) {
  link_message(p.info, "%X%H: no GOT entry for `%s'\n", p.ibfd, p.sec, r.rel->r_offset, r.name(p));
  p.ok = false;
}

void no_room_for_dynamic_reloc(section_pass& p, reloc_state& r) {
  link_message(p.info, "%X%H: no room for the dynamic relocation of `%s'\n", p.ibfd, p.sec,
               r.rel->r_offset, r.name(p));
  p.ok = false;
}

void unexpected_instruction(section_pass& p, reloc_state& r, const char* kind, uint32_t insn) {
  _kam_report_error("%pB(%pA+%#lx): error: %s with unexpected instruction %#x", p.ibfd, p.sec,
                    static_cast<unsigned long>(r.rel->r_offset), kind, insn);
}

// --- 1. The symbol ---------------------------------------------------------------------

// The symbol and its value.  An indirect function is reached through its
// .glink stub, which calls the implementation its resolver chose at
// start-up; a call of a function that binds at load time goes through its
// .glink stub (secure-plt) or its .plt slot (bss-plt).  False when the
// index names no symbol.
[[gnu::always_inline]] inline bool resolve_symbol(section_pass& p, reloc_state& r) {
  elf_reloc_symbol& s = r.symbol;
  if (!_kam_elf_resolve_reloc_symbol(p.symbols, r.rel, r.r_symndx, true, &s)) return false;
  r.h = s.h;
  r.sym = s.sym;
  r.sym_sec = s.sec;
  // A symbol this output has no address for counts as 0.
  r.relocation = s.unresolved ? 0 : s.value;
  r.unresolved = s.unresolved;
  r.warned = s.reported;
  if (s.error) p.ok = false;
  if (p.relocatable) return true;

  kam_vma stub = 0;
  if (r.h != nullptr && r.h->sym_type == STT_GNU_IFUNC &&
      ppc_elf_ifunc_stub(p.info, link_entry_of(r.h), &stub)) {
    r.relocation = stub;
    // The stub of a position-independent output loads its .iplt word
    // relative to the caller's GOT pointer, which bss-plt code without
    // a .got2 key does not set up the secure-plt way.
    const bool plt16 = is_plt16_kind(r.r_type);
    const bool keyed =
        (r.r_type == R_PPC_PLTREL24 || plt16) && got2_keyed(r.rel->r_addend) && p.got2() != nullptr;
    if (p.pic && !keyed && (is_branch_kind(r.r_type) || plt16) && p.htab != nullptr &&
        p.htab->plt_type != PLT_NEW &&
        (p.etab == nullptr || !p.etab->dynamic_sections_made || r.h->dynsym_index == -1)) {
      link_message(p.info, "%X%H: unsupported bss-plt -fPIC ifunc %s\n", p.ibfd, p.sec,
                   r.rel->r_offset, r.name(p));
      p.ok = false;
    }
  }
  if (r.h != nullptr && is_branch_kind(r.r_type)) {
    const bool keyed = p.pic && r.r_type == R_PPC_PLTREL24 && got2_keyed(r.rel->r_addend);
    if (ppc_elf_plt_call_target(p.info, r.h, keyed ? p.got2() : nullptr,
                                keyed ? r.rel->r_addend : 0, &stub)) {
      r.relocation = stub;
      r.unresolved = false;
      r.warned = false;
      r.via_plt = true;
    }
  }
  // Local indirect functions get no stub: the relocation would reach
  // the resolver instead of the function.
  if (r.sym != nullptr && elf_st_type(r.sym->st_info) == STT_GNU_IFUNC) r.unresolved = true;
  return true;
}

// A symbol in a section the link discarded: the field is cleared and the
// relocation emptied (dropped from a relocatable link's debugging
// sections).  False when the symbol's section is kept.
[[gnu::always_inline]] inline bool clear_discarded_reference(section_pass& p, reloc_state& r) {
  const asection* s = r.sym_sec;
  if (s == nullptr || kam_is_abs_section(s) || s->output_section == nullptr ||
      !kam_is_abs_section(s->output_section) || s->section_state.info_kind == KAM_SEC_INFO_MERGE ||
      s->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
    return false;
  if (r.howto != nullptr)
    _kam_zero_reloc_field(r.howto, p.ibfd, p.sec, p.contents, r.rel->r_offset);
  if (p.relocatable && p.debug_section) return true;  // dropped
  r.rel->r_info = 0;
  r.rel->r_addend = 0;
  p.keep(r.rel);
  return true;
}

// A relocatable link adjusts only what must move: a -fPIC call's .got2
// key moves with the input's .got2.
[[gnu::noinline]] void copy_out_relocatable(section_pass& p, reloc_state& r) {
  Elf_Internal_Rela* rel = r.rel;
  if (r.r_type == R_PPC_PLTREL24 && rel->r_addend != 0 && p.got2() != nullptr)
    rel->r_addend += static_cast<int64_t>(p.got2()->output_offset);
  p.keep(rel);
}

// --- 2. The instruction sequence -------------------------------------------------------

// A trampoline that relaxation appended to the code for a branch out of
// reach: its words, and the @ha and @l halves of its target as the
// relocations of those words.  R_PPC_TRAMP marks the @ha word:
//
//   position-dependent             position-independent
//                                  mflr  r0
//                                  bcl   20,31,1f
//                                1:mflr  r12
//   lis   r12,target@ha            addis r12,r12,(target-1b)@ha
//   addi  r12,r12,target@l         addi  r12,r12,(target-1b)@l
//                                  mtlr  r0
//   mtctr r12                      mtctr r12
//   bctr                           bctr
[[gnu::noinline]] void write_trampoline(section_pass& p, reloc_state& r) {
  static constexpr uint32_t pic_words[8] = {MFLR_R0,      BCL_20_31, MFLR_R12,  ADDIS_R12_R12,
                                            ADDI_R12_R12, MTLR_R0,   MTCTR_R12, BCTR};
  static constexpr uint32_t abs_words[4] = {LIS_R12, ADDI_R12_R12, MTCTR_R12, BCTR};
  constexpr uint64_t pic_ha_word = 3;  // the words before the @ha one
  Elf_Internal_Rela* rel = r.rel;
  const uint64_t stub_start = p.pic ? rel->r_offset - 4 * pic_ha_word : rel->r_offset;
  if ((p.pic && rel->r_offset < 4 * pic_ha_word) ||
      !in_range(p.size, stub_start, p.pic ? sizeof pic_words : sizeof abs_words)) {
    report_unsupported(p.ibfd, r.r_type, r.howto);
    p.ok = false;
    p.keep(rel);
    return;
  }
  kam_vma value = r.relocation;
  if (r.r_type == R_PPC_TRAMP_PLTREL24) rel->r_addend = 0;
  const uint32_t* tmpl = p.pic ? pic_words : abs_words;
  const uint32_t count = p.pic ? 8 : 4;
  if (p.pic) value -= p.place(rel->r_offset) - 4;  // mflr r12 yields the address after the bcl
  const uint32_t v =
      p.relocatable ? 0 : static_cast<uint32_t>(value + static_cast<kam_vma>(rel->r_addend));
  for (uint32_t i = 0; i < count; i++) {
    uint32_t word = tmpl[i];
    const uint64_t at = stub_start + 4 * i;
    if (at == rel->r_offset) word |= ha16(v);
    if (at == rel->r_offset + 4) word |= lo16(v);
    p.w.put(word, p.contents + at);
  }
  Elf_Internal_Rela ha = *rel;
  ha.r_info = elf32_r_info(r.r_symndx, R_PPC_ADDR16_HA);
  ha.r_offset = rel->r_offset + p.d;
  Elf_Internal_Rela lo = ha;
  lo.r_info = elf32_r_info(r.r_symndx, R_PPC_ADDR16_LO);
  lo.r_offset = rel->r_offset + 4 + p.d;
  if (!p.keep_pair(rel, ha, lo))
    _kam_report_error("%pB: %pA: no spare relocation for a trampoline", p.ibfd, p.sec);
}

// The TLS optimisation (ppc_elf_linkage.cpp) settled, per symbol, which
// model each of its sequences keeps; the symbol's mask says so.
uint8_t tls_mask_of(const section_pass& p, reloc_state& r) {
  if (r.h != nullptr) return ppc32_entry_of(link_entry_of(r.h))->marks().tls_mask;
  if (r.r_symndx < p.local_count && p.obj != nullptr && p.obj->local_tls_mask != nullptr)
    return p.obj->local_tls_mask[r.r_symndx];
  return 0;
}

// The initial-exec sequence that loads a variable's thread-pointer offset
// from the GOT, when the offset is known here (local exec):
//
//   before                          after
//   addis rT,rA,x@got@tprel@ha      nop
//   lwz   rT,x@got@tprel@l(rT)      addis rT,r2,x@tprel@ha
//   add   rD,rB,rT    (x@tls)       addi  rD,rB,x@tprel@l
//
// The indexed loads and stores under the @tls marker become their D-forms
// (lwzx rD,rB,rT: lwz rD,x@tprel@l(rB)); a 16-bit GOT offset (lwz
// rT,x@got@tprel(rA), no @ha) becomes the same addis.
[[gnu::noinline]] void rewrite_initial_exec(section_pass& p, reloc_state& r) {
  const uint8_t mask = tls_mask_of(p, r);
  if ((mask & TLS_MASK_ANY) == 0 || (mask & TLS_MASK_TPREL) != 0) return;
  Elf_Internal_Rela* rel = r.rel;
  if (r.r_type == R_PPC_TLS) {
    if (!p.word_in(rel->r_offset)) return;
    const uint32_t insn = p.w.get(p.contents + rel->r_offset);
    const uint32_t rewritten = ppc_elf_tls_marker_insn_rewrite(insn, TP_REG);
    if (rewritten == 0) {
      link_message(p.info, "%X%H: error: %s with unexpected instruction %x\n", p.ibfd, p.sec,
                   rel->r_offset, "R_PPC_TLS", insn);
      p.ok = false;
      return;
    }
    p.w.put(rewritten, p.contents + rel->r_offset);
    rel->r_offset += p.d;
    r.retype(R_PPC_TPREL16_LO);
    return;
  }
  if (!p.insn_in(rel->r_offset)) return;
  if (r.r_type == R_PPC_GOT_TPREL16 || r.r_type == R_PPC_GOT_TPREL16_LO) {
    kam_byte* at = p.contents + rel->r_offset - p.d;
    p.w.put((p.w.get(at) & RT_MASK) | ADDIS_R2, at);
    r.retype(R_PPC_TPREL16_HA);
  } else {
    // The high part of a GOT offset whose entry is gone.
    rel->r_offset -= p.d;
    p.w.put(NOP, p.contents + rel->r_offset);
    r.retype(R_PPC_NONE);
  }
}

// The general-dynamic and local-dynamic sequences, when the variable's
// offset from the thread pointer is known here (to local exec), or for a
// general-dynamic variable at least the module (to initial exec).  The
// call's argument is set up by @got@tlsgd or @got@tlsld halves; the call
// is marked with R_PPC_TLSGD or R_PPC_TLSLD (or, in a section flagged as
// having unmarked calls, simply follows the set-up):
//
//   general dynamic               -> initial exec               -> local exec
//   addis r3,rA,x@got@tlsgd@ha      addis r3,rA,x@got@tprel@ha    nop
//   addi  r3,r3,x@got@tlsgd@l       lwz   r3,x@got@tprel@l(r3)    addis r3,r2,x@tprel@ha
//   bl    __tls_get_addr(x@tlsgd)   add   r3,r3,r2                addi  r3,r3,x@tprel@l
//
//   local dynamic                 -> local exec
//   addis r3,rA,x@got@tlsld@ha      nop
//   addi  r3,r3,x@got@tlsld@l       addis r3,r2,b@tprel@ha
//   bl    __tls_get_addr(x@tlsld)   addi  r3,r3,b@tprel@l
//
// where b stands for the module's block + 0x8000 (the base its @dtprel
// offsets count from), written against the first local symbol of the
// section.  A 16-bit GOT offset (addi r3,rA,x@got@tlsgd, no @ha) rewrites
// the same way.  A set-up followed by an inline PLT call (the marker on
// the mtctr or its PLT16 loads) keeps its call: only the marker's
// instruction becomes a nop.

// The local symbol and addend that stand for the block's base b.
void local_dynamic_base(const section_pass& p, uint64_t* index, int64_t* addend) {
  uint64_t i = 1;
  if (p.local_syms == nullptr || p.local_sections == nullptr) i = p.local_count;
  while (i < p.local_count && p.local_sections[i] != p.sec) i++;
  if (i >= p.local_count) i = 0;
  kam_vma base = p.tls_sec != nullptr ? p.tls_sec->vma : 0;
  base += DTP_OFFSET;
  if (i != 0) base -= p.place(p.local_syms[i].st_value);
  *index = i;
  *addend = static_cast<int64_t>(base);
}

// The unmarked call of __tls_get_addr that follows a set-up: the next
// relocation, when the section has such calls.
Elf_Internal_Rela* unmarked_call(const section_pass& p) {
  Elf_Internal_Rela* next = p.k + 1 < p.n ? &p.relocs[p.k + 1] : nullptr;
  if (p.htab == nullptr || next == nullptr ||
      !ppc32_section_bit_of(p.sec, PPC32_SEC_NOMARK_TLS_GET_ADDR) ||
      !is_branch_kind(static_cast<uint32_t>(elf32_r_type(next->r_info))))
    return nullptr;
  const uint64_t callee = elf32_r_sym(next->r_info);
  if (callee < p.local_count || p.ir->sym_hashes == nullptr) return nullptr;
  elf_link_hash_entry* c =
      elf_follow_links(elf_entry_of(p.ir->sym_hashes[callee - p.symbols.first_global]));
  return c != nullptr && c == p.htab->tls_get_addr ? next : nullptr;
}

bool is_tlsgd_kind(uint32_t t) {
  return t == R_PPC_GOT_TLSGD16 || t == R_PPC_GOT_TLSGD16_LO || t == R_PPC_GOT_TLSGD16_HI ||
         t == R_PPC_GOT_TLSGD16_HA || t == R_PPC_TLSGD;
}

// The kind of the initial-exec GOT load that replaces a @got@tlsgd kind.
uint32_t tprel_got_kind(uint32_t tlsgd_kind) {
  return tlsgd_kind - R_PPC_GOT_TLSGD16 + R_PPC_GOT_TPREL16;
}

// Rewrites one relocation of those sequences; true when it now names the
// local-dynamic base b and is to be resolved anew.
[[gnu::noinline]] bool rewrite_dynamic_model(section_pass& p, reloc_state& r) {
  const uint8_t mask = tls_mask_of(p, r);
  const bool gd = is_tlsgd_kind(r.r_type);
  if ((mask & TLS_MASK_ANY) == 0 || (mask & (gd ? TLS_MASK_GD : TLS_MASK_LOCAL_DYN)) != 0)
    return false;
  const bool to_ie = gd && (mask & TLS_MASK_GD_IE) != 0;
  Elf_Internal_Rela* rel = r.rel;
  switch (r.r_type) {
    case R_PPC_GOT_TLSGD16_HI:
    case R_PPC_GOT_TLSGD16_HA:
    case R_PPC_GOT_TLSLD16_HI:
    case R_PPC_GOT_TLSLD16_HA:
      if (!p.insn_in(rel->r_offset)) return false;
      if (to_ie) {
        r.retype(tprel_got_kind(r.r_type));
      } else {
        rel->r_offset -= p.d;
        p.w.put(NOP, p.contents + rel->r_offset);
        r.retype(R_PPC_NONE);
      }
      return false;
    case R_PPC_GOT_TLSGD16:
    case R_PPC_GOT_TLSGD16_LO:
    case R_PPC_GOT_TLSLD16:
    case R_PPC_GOT_TLSLD16_LO: {
      if (!p.insn_in(rel->r_offset)) return false;
      Elf_Internal_Rela* call = unmarked_call(p);
      const bool call_in = call != nullptr && p.word_in(call->r_offset);
      kam_byte* at = p.contents + rel->r_offset - p.d;
      const uint32_t insn = p.w.get(at);
      if (to_ie) {
        p.w.put((insn & (RT_MASK | RA_MASK)) | LWZ, at);
        if (call_in) {
          p.w.put(ADD_R3_R3_R2, p.contents + call->r_offset);
          call->r_info = elf32_r_info(0, R_PPC_NONE);
        }
        r.retype(tprel_got_kind(r.r_type));
        return false;
      }
      p.w.put((insn & RT_MASK) | ADDIS_R2, at);
      uint64_t symndx = r.r_symndx;
      if (!gd) {
        int64_t addend = 0;
        local_dynamic_base(p, &symndx, &addend);
        rel->r_addend = addend;
      }
      rel->r_info = elf32_r_info(symndx, R_PPC_TPREL16_HA);
      if (call_in) {
        p.w.put(ADDI_R3_R3, p.contents + call->r_offset);
        call->r_info = elf32_r_info(symndx, R_PPC_TPREL16_LO);
        call->r_offset += p.d;
        call->r_addend = rel->r_addend;
      }
      if (!gd) return true;
      r.retype(R_PPC_TPREL16_HA);
      return false;
    }
    case R_PPC_TLSGD:
    case R_PPC_TLSLD: {
      Elf_Internal_Rela* next = p.k + 1 < p.n ? &p.relocs[p.k + 1] : nullptr;
      if (next == nullptr || !p.word_in(rel->r_offset)) return false;
      const uint32_t next_type = static_cast<uint32_t>(elf32_r_type(next->r_info));
      if (is_plt16_kind(next_type) || next_type == R_PPC_PLTSEQ) {
        p.w.put(NOP, p.contents + rel->r_offset);
        next->r_info = elf32_r_info(0, R_PPC_NONE);
        return false;
      }
      // The call's own relocation follows its marker, on the call it marks.
      if (next->r_offset != rel->r_offset) {
        link_message(p.info, "%X%H: error: %s with unexpected instruction %x\n", p.ibfd, p.sec,
                     rel->r_offset, gd ? "R_PPC_TLSGD" : "R_PPC_TLSLD",
                     p.w.get(p.contents + rel->r_offset));
        p.ok = false;
        return false;
      }
      next->r_info = elf32_r_info(0, R_PPC_NONE);
      if (to_ie) {
        p.w.put(ADD_R3_R3_R2, p.contents + rel->r_offset);
        r.retype(R_PPC_NONE);
        return false;
      }
      p.w.put(ADDI_R3_R3, p.contents + rel->r_offset);
      rel->r_offset += p.d;
      if (gd) {
        r.retype(R_PPC_TPREL16_LO);
        return false;
      }
      uint64_t symndx = 0;
      int64_t addend = 0;
      local_dynamic_base(p, &symndx, &addend);
      rel->r_addend = addend;
      rel->r_info = elf32_r_info(symndx, R_PPC_TPREL16_LO);
      return true;
    }
    default:
      return false;
  }
}

// The TLS sequences the TLS optimisation took out of the general- or
// local-dynamic (or GOT-loaded initial-exec) model.  True when the
// relocation is to be resolved anew.
[[gnu::always_inline]] inline bool rewrite_tls_sequence(section_pass& p, reloc_state& r) {
  switch (r.r_type) {
    case R_PPC_GOT_TPREL16:
    case R_PPC_GOT_TPREL16_LO:
    case R_PPC_GOT_TPREL16_HI:
    case R_PPC_GOT_TPREL16_HA:
    case R_PPC_TLS:
      rewrite_initial_exec(p, r);
      return false;
    case R_PPC_GOT_TLSGD16:
    case R_PPC_GOT_TLSGD16_LO:
    case R_PPC_GOT_TLSGD16_HI:
    case R_PPC_GOT_TLSGD16_HA:
    case R_PPC_GOT_TLSLD16:
    case R_PPC_GOT_TLSLD16_LO:
    case R_PPC_GOT_TLSLD16_HI:
    case R_PPC_GOT_TLSLD16_HA:
    case R_PPC_TLSGD:
    case R_PPC_TLSLD:
      return rewrite_dynamic_model(p, r);
    default:
      return false;
  }
}

// Branch prediction hints follow the branch's direction: the "y" bit of
// a taken (not taken) hint is set (clear) for a forward branch and
// flipped for a backward one.
[[gnu::always_inline]] inline void set_branch_hint(section_pass& p, reloc_state& r) {
  if (!is_branch_hint_kind(r.r_type) || !p.word_in(r.rel->r_offset)) return;
  const bool taken = r.r_type == R_PPC_ADDR14_BRTAKEN || r.r_type == R_PPC_REL14_BRTAKEN;
  kam_byte* at = p.contents + r.rel->r_offset;
  uint32_t insn = (p.w.get(at) & ~BO_HINT) | (taken ? BO_HINT : 0);
  if (static_cast<int64_t>(r.relocation + r.rel->r_addend - p.place(r.rel->r_offset)) < 0)
    insn ^= BO_HINT;
  p.w.put(insn, at);
}

enum class pic_fixup : uint8_t {
  none,      // not a fix-up: the relocation goes on as it is
  low_half,  // the @l half: the field gets only the addend
  done,      // the @ha half: rewritten and copied out
};

// The PIC fix-up of a protected variable v of a shared library: its @ha
// half in position-dependent code branches to a patch (12 bytes that
// relaxation reserved at the end of the section) that loads v's address
// from its GOT entry, and the @l half then only applies the addend:
//
//   before              after
//   lis  rT,v@ha          b    1f          1: lis rT,G@ha
//   addi rD,rT,v@l      2:addi rD,rT,0        lwz rT,G@l(rT)
//                                             b   2b
//
// where G is the address of v's GOT entry.  Written out, the relocations
// are those of the patch's two halves of G.
[[gnu::noinline]] pic_fixup rewrite_pic_fixup(section_pass& p, reloc_state& r) {
  Elf_Internal_Rela* rel = r.rel;
  const uint64_t at = rel->r_offset - p.d;
  const uint32_t insn = p.w.get(p.contents + at);
  if (r.r_type == R_PPC_ADDR16_LO) {
    if (is_displacement_form(insn)) return pic_fixup::low_half;
    unexpected_instruction(p, r, "R_PPC_ADDR16_LO", insn);
    return pic_fixup::none;
  }
  if ((insn & (OPCODE_MASK | RA_MASK)) != LIS) {
    unexpected_instruction(p, r, "R_PPC_ADDR16_HA", insn);
    return pic_fixup::none;
  }
  constexpr uint64_t patch_size = 12;
  int64_t got_offset = 0;
  bool first_write = false;
  bool patched = false;
  kam_vma got_base = 0;
  ppc32_section_patch_info* fix = ppc32_patch_info_of(p.sec);
  const uint64_t areas = fix != nullptr ? uint64_t{fix->workaround_size} + fix->picfixup_size : 0;
  const uint64_t patch = p.size - areas + p.picfixup_used;
  if (fix == nullptr || areas > p.size || fix->picfixup_size < p.picfixup_used + patch_size) {
    // Never past the section: relaxation reserves a patch for each.
    link_message(p.info, "%X%H: no room for the PIC fix-up of `%s'\n", p.ibfd, p.sec, rel->r_offset,
                 r.name(p));
    p.ok = false;
  } else if (p.etab == nullptr || p.etab->got_symbol == nullptr ||
             !static_value(link_entry_of(p.etab->got_symbol), &got_base) ||
             !ppc_elf_got_entry(p.info, p.ibfd, link_entry_of(r.h), 0, 0, &got_offset,
                                &first_write)) {
    no_got_entry(p, r);
  } else {
    const uint32_t g = static_cast<uint32_t>(got_base + static_cast<kam_vma>(got_offset));
    const uint64_t off = patch - at;
    if (off >= 0x1fffffd || (off & 3) != 0) {
      link_message(p.info, "%X%H: fixup branch overflow\n", p.ibfd, p.sec, rel->r_offset);
      p.ok = false;
    } else {
      p.picfixup_used += patch_size;
      patched = true;
      const uint32_t rt = insn & RT_MASK;
      p.w.put(static_cast<uint32_t>(B | off), p.contents + at);
      p.w.put(LIS | rt | ha16(g), p.contents + patch);
      p.w.put(LWZ | rt | (rt >> 5) | lo16(g), p.contents + patch + 4);
      p.w.put(B | (static_cast<uint32_t>(-4 - static_cast<int64_t>(off)) & LI_MASK),
              p.contents + patch + 8);
      Elf_Internal_Rela ha{};
      ha.r_offset = patch + p.d;
      ha.r_info = elf32_r_info(0, R_PPC_ADDR16_HA);
      ha.r_addend = static_cast<int64_t>(g);
      Elf_Internal_Rela lo = ha;
      lo.r_offset = patch + 4 + p.d;
      lo.r_info = elf32_r_info(0, R_PPC_ADDR16_LO);
      p.keep_pair(rel, ha, lo);
    }
    if (first_write && r.h->dynsym_index != -1) {
      Elf_Internal_Rela outrel{};
      outrel.r_offset = g;
      outrel.r_info = elf32_r_info(static_cast<uint64_t>(r.h->dynsym_index), R_PPC_GLOB_DAT);
      if (!elf_append_rela_entry(p.obfd, p.etab->relgot_section, &outrel))
        no_room_for_dynamic_reloc(p, r);
    }
  }
  if (!patched) p.keep(rel);
  return pic_fixup::done;
}

[[gnu::always_inline]] inline pic_fixup apply_pic_fixup(section_pass& p, reloc_state& r) {
  if ((r.r_type != R_PPC_ADDR16_HA && r.r_type != R_PPC_ADDR16_LO) ||
      !ppc_elf_pic_fixup_candidate(p.info, r.h) || !p.insn_in(r.rel->r_offset))
    return pic_fixup::none;
  return rewrite_pic_fixup(p, r);
}

// --- 3. The value ----------------------------------------------------------------------

// The small-data area that output section NAME belongs to: 1 for .sdata
// and .sbss (r13, _SDA_BASE_), 2 for .sdata2 and .sbss2 (r2, _SDA2_BASE_),
// 0 for .PPC.EMB.sdata0 and .PPC.EMB.sbss0 (r0: absolute); -1 for others.
int small_data_area_of(const char* name) {
  if (strcmp(name, ".sdata") == 0 || strcmp(name, ".sbss") == 0) return 1;
  if (strcmp(name, ".sdata2") == 0 || strcmp(name, ".sbss2") == 0) return 2;
  if (strcmp(name, ".PPC.EMB.sdata0") == 0 || strcmp(name, ".PPC.EMB.sbss0") == 0) return 0;
  return -1;
}

// The address of area 1's or 2's base symbol; false when it has none.
bool small_data_base(section_pass& p, int area, kam_vma* base) {
  return static_value(find_symbol(p.info, area == 1 ? "_SDA_BASE_" : "_SDA2_BASE_"), base);
}

void wrong_small_data_section(section_pass& p, reloc_state& r, const char* oname) {
  _kam_report_error("%pB: the target (%s) of a %s relocation is in the wrong output section (%s)",
                    p.ibfd, r.name(p), r.howto->display_name, oname);
}

// An inline PLT sequence (-fplt=no, secure-plt):
//
//   lis   r11,f@plt@ha      (-fPIC: addis r11,r30,f@plt@ha)
//   lwz   r11,f@plt@l(r11)
//   mtctr r11               (R_PPC_PLTSEQ)
//   bctrl                   (R_PPC_PLTCALL)
//
// loads the function's address from its PLT word.  The lis of
// position-dependent code may come as -fPIC's addis and becomes a lis;
// without a PLT word for the caller's key the sequence becomes a direct
// call (after the value is known).
[[gnu::noinline]] void inline_plt_value(section_pass& p, reloc_state& r) {
  Elf_Internal_Rela* rel = r.rel;
  if (r.r_type == R_PPC_PLT16_HA && p.insn_in(rel->r_offset)) {
    kam_byte* at = p.contents + rel->r_offset - p.d;
    const uint32_t insn = p.w.get(at);
    if (opcode_of(insn) == OP_ADDIS && (insn & RA_MASK) != 0) {
      if (!p.pic) p.w.put(insn & ~RA_MASK, at);  // addis rT,rA,x -> lis rT,x
    } else if (p.pic) {
      link_message(p.info, "%P: %H: error: %s with unexpected instruction %x\n", p.ibfd, p.sec,
                   rel->r_offset, r.howto->display_name, insn);
    }
  }
  const bool keyed =
      p.pic && r.r_type != R_PPC_PLTSEQ && r.r_type != R_PPC_PLTCALL && got2_keyed(rel->r_addend);
  kam_vma word = 0;
  if (r.h != nullptr && ppc_elf_inline_plt_word(p.info, r.h, keyed ? p.got2() : nullptr,
                                                keyed ? rel->r_addend : 0, &word)) {
    r.relocation = word;
    r.unresolved = false;
    r.warned = false;
  } else {
    r.unresolved = true;
  }
  r.addend = 0;
}

// R_PPC_SDAREL16 and R_PPC_EMB_SDA2REL: the offset from the base of the
// kind's small-data area; a target in another output section is
// reported.
[[gnu::noinline]] void small_data_offset_value(section_pass& p, reloc_state& r) {
  const int area = r.r_type == R_PPC_SDAREL16 ? 1 : 2;
  kam_vma base = 0;
  if (r.sym_sec == nullptr || r.sym_sec->output_section == nullptr ||
      !small_data_base(p, area, &base)) {
    r.unresolved = true;
    return;
  }
  r.addend -= base;
  const char* oname = r.sym_sec->output_section->name;
  if (small_data_area_of(oname) != area) wrong_small_data_section(p, r, oname);
}

// The small-data area of the relocation's target (0 the absolute one, 1
// .sdata/.sbss, 2 .sdata2/.sbss2; area 0 only where ABSOLUTE_OK), with the
// area's base in BASE (0 for area 0); or -1 when the relocation is done
// with: its word outside the section, its target unresolved, or its target
// in a section of no area (reported, and the link fails).
int small_data_target(section_pass& p, reloc_state& r, bool absolute_ok, kam_vma* base) {
  *base = 0;
  if (!p.word_in(r.rel->r_offset)) {
    r.status = kam_reloc_outside_section;
    return -1;
  }
  if (r.sym_sec == nullptr || r.sym_sec->output_section == nullptr) {
    r.unresolved = true;
    return -1;
  }
  const char* oname = r.sym_sec->output_section->name;
  const int area = small_data_area_of(oname);
  if (area < 0 || (area == 0 && !absolute_ok)) {
    wrong_small_data_section(p, r, oname);
    kam_set_error(KAM_E_BAD_VALUE);
    p.ok = false;
    r.store = false;
    return -1;
  }
  if (area != 0 && !small_data_base(p, area, base)) {
    r.unresolved = true;
    return -1;
  }
  return area;
}

// The 21-bit small-data forms: the offset from the base of the target's
// area, and the area's base register put into the instruction's RA
// (R_PPC_EMB_SDA21, R_PPC_VLE_SDA21*; R_PPC_EMB_RELSDA only the offset).
// The VLE forms of the absolute area become e_li with the address.
[[gnu::noinline]] void small_data_21_value(section_pass& p, reloc_state& r) {
  static constexpr unsigned base_reg[3] = {0, 13, 2};  // per area
  Elf_Internal_Rela* rel = r.rel;
  kam_vma base = 0;
  const int area = small_data_target(p, r, true, &base);
  if (area < 0) return;
  r.addend -= base;
  if (r.r_type == R_PPC_EMB_RELSDA) return;
  if (r.r_type == R_PPC_EMB_SDA21) rel->r_offset &= ~uint64_t{1};
  kam_byte* at = p.contents + rel->r_offset;
  uint32_t insn = p.w.get(at);
  if (area == 0 && (r.r_type == R_PPC_VLE_SDA21 || r.r_type == R_PPC_VLE_SDA21_LO)) {
    const uint32_t v = static_cast<uint32_t>(r.relocation + r.addend);
    insn = E_LI | (insn & RT_MASK) | ((v >> 5) & 0x7800) | ((v << 5) & RA_MASK) | (v & 0x7ff);
    p.w.put(insn, at);
    if (r.r_type == R_PPC_VLE_SDA21 && uint32_t(v + 0x80000) > 0x100000)
      r.status = kam_reloc_overflowed;
    r.store = false;
    return;
  }
  p.w.put((insn & ~RA_MASK) | (base_reg[area] << 16), at);
}

// The split 16-bit fields of VLE instructions, format A (e_add2i. and the
// like) or D (e_or2i and the like): the low, high or high-adjusted half of
// the address, or of its offset from the small-data base (SDAREL).
[[gnu::noinline]] void vle_split16_value(section_pass& p, reloc_state& r) {
  const uint32_t t = r.r_type;
  const bool sda = t >= R_PPC_VLE_SDAREL_LO16A;
  uint32_t v = static_cast<uint32_t>(r.relocation + r.addend);
  r.store = false;
  if (sda) {
    kam_vma base = 0;
    if (small_data_target(p, r, false, &base) < 0) return;
    v -= static_cast<uint32_t>(base);
  }
  const uint32_t plain = sda ? t - (R_PPC_VLE_SDAREL_LO16A - R_PPC_VLE_LO16A) : t;
  if (plain == R_PPC_VLE_HI16A || plain == R_PPC_VLE_HI16D)
    v >>= 16;
  else if (plain == R_PPC_VLE_HA16A || plain == R_PPC_VLE_HA16D)
    v = (v + 0x8000) >> 16;
  const ppc32_split16_format fmt = (plain - R_PPC_VLE_LO16A) % 2 == 0 ? SPLIT16A : SPLIT16D;
  r.status =
      ppc_elf_vle_split16_insert(p.ibfd, p.sec, p.contents, r.rel->r_offset, fmt, v, p.vle_fixup);
}

// R_PPC_GOT16*: the entry holds the symbol's address; the field its offset
// from _GLOBAL_OFFSET_TABLE_.  Entries that need a dynamic relocation
// (position-independent output, symbols bound at load time) get it in
// .rela.got when the entry is first written.  An undefined weak symbol
// with a dynamic symbol is the loader's to find (0 when nothing defines
// it); one without stays 0, absolute.
[[gnu::noinline]] void got_value(section_pass& p, reloc_state& r) {
  elf_link_hash_entry* h = r.h;
  const bool preemptible = h != nullptr && !calls_resolve_locally(p.info, h) &&
                           (h->base.type != link_sym_weak_undefined || h->dynsym_index != -1);
  if (r.warned) {
    r.store = false;
    return;
  }
  const bool dynamic_got = (preemptible && h->dynsym_index != -1) || (p.pic && !r.absolute());
  if ((preemptible && h->dynsym_index == -1) ||
      (dynamic_got && (p.etab == nullptr || p.etab->relgot_section == nullptr))) {
    r.status = kam_reloc_unsupported;
    r.store = false;
    return;
  }
  int64_t got_offset = 0;
  bool first_write = false;
  if (!ppc_elf_got_entry(p.info, p.ibfd, link_entry_of(h), h != nullptr ? 0 : r.r_symndx,
                         r.relocation, &got_offset, &first_write)) {
    no_got_entry(p, r);
    r.store = false;
    return;
  }
  if (first_write && dynamic_got) {
    // The loader fills the entry: the symbol's address (GLOB_DAT) or this
    // output's load address plus the link-time one (RELATIVE).
    kam_vma got_at = 0;
    static_value(link_entry_of(p.etab->got_symbol), &got_at);
    Elf_Internal_Rela outrel{};
    outrel.r_offset = got_at + static_cast<kam_vma>(got_offset);
    if (preemptible) {
      outrel.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), R_PPC_GLOB_DAT);
    } else {
      outrel.r_info = elf32_r_info(0, R_PPC_RELATIVE);
      outrel.r_addend = static_cast<int64_t>(r.relocation);
    }
    if (!elf_append_rela_entry(p.obfd, p.etab->relgot_section, &outrel))
      no_room_for_dynamic_reloc(p, r);
  }
  r.relocation = static_cast<kam_vma>(got_offset);
  r.unresolved = false;
  // The entry holds the symbol's address: the addend moves the field off
  // it, to whatever entry follows.
  if (r.rel->r_addend != 0)
    link_message(p.info, "%H: non-zero addend on %s reloc against `%s'\n", p.ibfd, p.sec,
                 r.rel->r_offset, r.howto->display_name, r.name(p));
}

// The thread-local GOT kinds: the offset of the entry (a module and offset
// pair, or an offset word) from _GLOBAL_OFFSET_TABLE_.  An executable
// knows its own thread-local block (module 1) and every offset in it; a
// shared library's entries, and those of a variable that binds at load
// time, are filled by the loader.
[[gnu::noinline]] void tls_got_value(section_pass& p, reloc_state& r) {
  elf_link_hash_entry* h = r.h;
  const bool preemptible = h != nullptr && !_kam_elf_refs_resolve_locally(h, p.info, true);
  const bool symbolic = ppc_elf_symbolic_dynamic_reloc(p.info, h);
  if (r.warned) {
    r.store = false;
    return;
  }
  if ((preemptible && !symbolic) || (!symbolic && p.tls_sec == nullptr)) {
    r.status = kam_reloc_unsupported;
    r.store = false;
    return;
  }
  int64_t got_offset = 0;
  bool record_failed = false;
  if (!ppc_elf_tls_got_entry(p.info, p.obfd, p.ibfd, link_entry_of(h),
                             h != nullptr ? 0 : r.r_symndx, r.r_type, r.relocation + r.addend,
                             &got_offset, &record_failed)) {
    no_got_entry(p, r);
    r.store = false;
    return;
  }
  if (record_failed) no_room_for_dynamic_reloc(p, r);
  r.relocation = static_cast<kam_vma>(got_offset);
  r.addend = 0;
  r.unresolved = false;
}

// R_PPC_EMB_SDAI16 and R_PPC_EMB_SDA2I16: the field addresses a word of the
// small-data area that holds the symbol's address.
[[gnu::noinline]] void small_data_pointer_value(section_pass& p, reloc_state& r) {
  // Refused by the scan: no word was made.
  if (p.pic) {
    p.ok = false;
    r.store = false;
    return;
  }
  const ppc32_small_data_area* area =
      p.htab != nullptr ? &p.htab->sdata[r.r_type == R_PPC_EMB_SDAI16 ? 0 : 1] : nullptr;
  // No word was made: the scan passes over sections outside memory.
  if (area == nullptr || area->sym_sec == nullptr) {
    r.unresolved = true;
    return;
  }
  kam_vma base = 0;
  kam_vma offset = 0;
  if (!static_value(area->sym != nullptr ? link_entry_of(area->sym) : nullptr, &base) ||
      !ppc_elf_sda_pointer_entry_value(p.ibfd, area, r.h, r.relocation, r.rel, &offset)) {
    r.unresolved = true;
    return;
  }
  r.relocation = offset;
  r.addend = 0;
}

// R_PPC_LOCAL24PC: a call that must bind here; an undefined target fails
// the link and the field stays.
[[gnu::noinline]] void local_call_value(section_pass& p, reloc_state& r) {
  if (r.unresolved) {
    if (p.info->callbacks != nullptr && p.info->callbacks->on_undefined != nullptr)
      p.info->callbacks->on_undefined(p.info, r.name(p), p.ibfd, p.sec, r.rel->r_offset, true);
    p.ok = false;
    r.store = false;
  } else if (r.h != nullptr && r.h->sym_type == STT_GNU_IFUNC && p.pic) {
    link_message(p.info, "%X%H: @local call to ifunc %s\n", p.ibfd, p.sec, r.rel->r_offset,
                 r.name(p));
    p.ok = false;
  }
}

// R_PPC_TOC16: the offset from the middle of the first 64 KiB of the
// input's .got.
[[gnu::noinline]] void toc16_value(section_pass& p, reloc_state& r) {
  if (r.sym_sec == nullptr || r.sym_sec->output_section == nullptr) {
    r.unresolved = true;
    return;
  }
  if (strcmp(r.sym_sec->name, ".got") != 0 && strcmp(r.sym_sec->name, ".cgot") != 0)
    _kam_report_error("%pB: %s against `%s' in section %pA, which is not .got", p.ibfd,
                      r.howto->display_name, r.name(p), r.sym_sec);
  r.addend -= r.sym_sec->output_section->vma + r.sym_sec->output_offset + 0x8000;
}

// The offset from the thread pointer.  An undefined weak variable without
// a dynamic symbol is at the thread pointer itself: the access uses r2
// with offset 0.
[[gnu::noinline]] void tprel_value(section_pass& p, reloc_state& r) {
  const elf_link_hash_entry* h = r.h;
  if (r.r_type != R_PPC_TPREL32 && h != nullptr && h->base.type == link_sym_weak_undefined &&
      h->dynsym_index == -1 && p.insn_in(r.rel->r_offset)) {
    kam_byte* at = p.contents + r.rel->r_offset - p.d;
    const uint32_t insn = ppc_elf_tprel_insn_rewrite(p.w.get(at), TP_REG);
    if (insn != 0) p.w.put(insn, at);
    return;
  }
  if (p.tls_sec != nullptr) r.addend -= p.tls_sec->vma + TP_OFFSET;
  r.needs_dynamic = true;
}

// The value of the relocation's kind (with the GOT entry it uses), and
// whether the kind may need a dynamic relocation.  False for a kind this
// port does not apply: reported, and the relocation copied out.
[[gnu::always_inline]] inline bool compute_value(section_pass& p, reloc_state& r) {
  elf_link_hash_entry* h = r.h;
  r.addend = static_cast<kam_vma>(r.rel->r_addend);
  if (r.howto == nullptr) {
    report_unsupported(p.ibfd, r.r_type, r.howto);
    p.ok = false;
    p.keep(r.rel);
    return false;
  }
  switch (r.r_type) {
    case R_PPC_NONE:
    case R_PPC_TLS:
    case R_PPC_TLSGD:
    case R_PPC_TLSLD:
    case R_PPC_EMB_MRKREF:
    case R_PPC_GNU_VTINHERIT:
    case R_PPC_GNU_VTENTRY:
      // Markers: nothing is stored, so a symbol that only the loader
      // resolves (a shared library's variable) is fine.
      r.store = false;
      r.unresolved = false;
      break;
    case R_PPC_ADDR32:
    case R_PPC_ADDR16:
    case R_PPC_ADDR16_LO:
    case R_PPC_ADDR16_HI:
    case R_PPC_ADDR16_HA:
    case R_PPC_UADDR32:
    case R_PPC_UADDR16:
      r.needs_dynamic = true;
      break;
    case R_PPC_ADDR24:
    case R_PPC_ADDR14:
    case R_PPC_ADDR14_BRTAKEN:
    case R_PPC_ADDR14_BRNTAKEN:
      r.needs_dynamic = !(h != nullptr && !p.pic);
      break;
    case R_PPC_REL24:
    case R_PPC_REL14:
    case R_PPC_REL14_BRTAKEN:
    case R_PPC_REL14_BRNTAKEN:
    case R_PPC_VLE_REL8:
    case R_PPC_VLE_REL15:
    case R_PPC_VLE_REL24:
      r.needs_dynamic =
          !(r.via_plt || calls_resolve_locally(p.info, h) ||
            (p.etab != nullptr && h == p.etab->got_symbol) || (h != nullptr && !p.pic));
      break;
    case R_PPC_REL32:
      r.needs_dynamic = !(h == nullptr || (p.etab != nullptr && h == p.etab->got_symbol));
      break;
    case R_PPC_PLTREL24:
      // Without a PLT entry the call goes straight to the symbol; a
      // non-zero addend is the .got2 key and never applied.
      r.addend = 0;
      break;
    case R_PPC_LOCAL24PC:
      local_call_value(p, r);
      break;
    case R_PPC_PLT16_LO:
    case R_PPC_PLT16_HI:
    case R_PPC_PLT16_HA:
    case R_PPC_PLTSEQ:
    case R_PPC_PLTCALL:
      inline_plt_value(p, r);
      break;
    case R_PPC_SDAREL16:
    case R_PPC_EMB_SDA2REL:
      small_data_offset_value(p, r);
      break;
    case R_PPC_SECTOFF:
    case R_PPC_SECTOFF_LO:
    case R_PPC_SECTOFF_HI:
    case R_PPC_SECTOFF_HA:
      if (r.sym_sec == nullptr || r.sym_sec->output_section == nullptr)
        r.unresolved = true;
      else
        r.addend -= r.sym_sec->output_section->vma;
      break;
    case R_PPC_TOC16:
      toc16_value(p, r);
      break;
    case R_PPC_DTPMOD32:
      // An executable's own block is module 1.
      r.relocation = 1;
      r.addend = 0;
      r.needs_dynamic = true;
      break;
    case R_PPC_TPREL16:
    case R_PPC_TPREL16_LO:
    case R_PPC_TPREL16_HI:
    case R_PPC_TPREL16_HA:
    case R_PPC_TPREL32:
      tprel_value(p, r);
      break;
    case R_PPC_DTPREL16:
    case R_PPC_DTPREL16_LO:
    case R_PPC_DTPREL16_HI:
    case R_PPC_DTPREL16_HA:
      if (p.tls_sec != nullptr) r.addend -= p.tls_sec->vma + DTP_OFFSET;
      break;
    case R_PPC_DTPREL32:
      if (p.tls_sec != nullptr) r.addend -= p.tls_sec->vma + DTP_OFFSET;
      r.needs_dynamic = true;
      break;
    case R_PPC_EMB_NADDR32:
    case R_PPC_EMB_NADDR16:
    case R_PPC_EMB_NADDR16_LO:
    case R_PPC_EMB_NADDR16_HI:
    case R_PPC_EMB_NADDR16_HA:
      // The negated address: addend - value.
      r.addend -= 2 * r.relocation;
      break;
    case R_PPC_EMB_SDA21:
    case R_PPC_EMB_RELSDA:
    case R_PPC_VLE_SDA21:
    case R_PPC_VLE_SDA21_LO:
      small_data_21_value(p, r);
      break;
    case R_PPC_VLE_LO16A:
    case R_PPC_VLE_LO16D:
    case R_PPC_VLE_HI16A:
    case R_PPC_VLE_HI16D:
    case R_PPC_VLE_HA16A:
    case R_PPC_VLE_HA16D:
    case R_PPC_VLE_SDAREL_LO16A:
    case R_PPC_VLE_SDAREL_LO16D:
    case R_PPC_VLE_SDAREL_HI16A:
    case R_PPC_VLE_SDAREL_HI16D:
    case R_PPC_VLE_SDAREL_HA16A:
    case R_PPC_VLE_SDAREL_HA16D:
      vle_split16_value(p, r);
      break;
    case R_PPC_VLE_ADDR20:
      r.store = false;
      if (!p.word_in(r.rel->r_offset))
        r.status = kam_reloc_outside_section;
      else
        ppc_elf_vle_split20_store(p.obfd, p.contents + r.rel->r_offset,
                                  static_cast<uint32_t>(r.relocation));
      break;
    case R_PPC_REL16DX_HA:
    case R_PPC_REL16:
    case R_PPC_REL16_LO:
    case R_PPC_REL16_HI:
    case R_PPC_REL16_HA:
      break;
    case R_PPC_GOT16:
    case R_PPC_GOT16_LO:
    case R_PPC_GOT16_HI:
    case R_PPC_GOT16_HA:
      got_value(p, r);
      break;
    case R_PPC_GOT_TLSGD16:
    case R_PPC_GOT_TLSGD16_LO:
    case R_PPC_GOT_TLSGD16_HI:
    case R_PPC_GOT_TLSGD16_HA:
    case R_PPC_GOT_TLSLD16:
    case R_PPC_GOT_TLSLD16_LO:
    case R_PPC_GOT_TLSLD16_HI:
    case R_PPC_GOT_TLSLD16_HA:
    case R_PPC_GOT_DTPREL16:
    case R_PPC_GOT_DTPREL16_LO:
    case R_PPC_GOT_DTPREL16_HI:
    case R_PPC_GOT_DTPREL16_HA:
    case R_PPC_GOT_TPREL16:
    case R_PPC_GOT_TPREL16_LO:
    case R_PPC_GOT_TPREL16_HI:
    case R_PPC_GOT_TPREL16_HA:
      tls_got_value(p, r);
      break;
    case R_PPC_EMB_SDAI16:
    case R_PPC_EMB_SDA2I16:
      small_data_pointer_value(p, r);
      break;
    default:
      report_unsupported(p.ibfd, r.r_type, r.howto);
      p.ok = false;
      p.keep(r.rel);
      return false;
  }
  return true;
}

// Thread-local words and fields: an executable knows its own variables; a
// shared library's, and those of other modules, are the loader's (a record
// with the offset in this output's TLS segment, or one naming the
// variable).
[[gnu::noinline]] void tls_dynamic_reloc(section_pass& p, reloc_state& r) {
  r.needs_dynamic = false;
  elf_link_hash_entry* h = r.h;
  const bool symbolic = ppc_elf_symbolic_dynamic_reloc(p.info, h);
  if (!symbolic && !kam_link_dll(p.info)) {
    if (h != nullptr && !calls_resolve_locally(p.info, h) &&
        h->base.type != link_sym_weak_undefined) {
      r.status = kam_reloc_unsupported;
      r.store = false;
    }
    return;
  }
  const kam_vma out = _kam_elf_output_offset_of(p.obfd, p.info, p.sec, r.rel->r_offset);
  Elf_Internal_Rela outrel{};
  if (out != kam_vma(-1)) {
    outrel.r_offset = out + p.sec->output_offset + p.sec->output_section->vma;
    if (symbolic) {
      outrel.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), r.r_type);
      outrel.r_addend = r.rel->r_addend;
    } else {
      outrel.r_info = elf32_r_info(0, r.r_type);
      if (r.r_type != R_PPC_DTPMOD32)
        outrel.r_addend =
            static_cast<int64_t>(r.relocation + static_cast<kam_vma>(r.rel->r_addend) -
                                 (p.tls_sec != nullptr ? p.tls_sec->vma : 0));
    }
  }
  r.store = false;
  r.unresolved = false;
  if (!ppc_elf_append_dynamic_reloc(p.obfd, p.sec, outrel)) no_room_for_dynamic_reloc(p, r);
}

void not_in_pic_output(section_pass& p, reloc_state& r) {
  link_message(p.info,
               "%X%H: relocation %s against `%s' cannot be used when making a "
               "position-independent output\n",
               p.ibfd, p.sec, r.rel->r_offset, r.howto->display_name, r.name(p));
  p.ok = false;
}

// A field whose value is not known until load time: the loader writes it,
// from a record in the section's dynamic relocation section naming the
// symbol, or (an address word) this output's load address plus the
// link-time value.  Other fields cannot be made so: reported.
[[gnu::always_inline]] inline void address_dynamic_reloc(section_pass& p, reloc_state& r) {
  const bool pc_relative = r.howto != nullptr && r.howto->pc_based;
  const bool absolute = r.absolute();
  elf_link_hash_entry* h = r.h;
  if (ppc_elf_needs_dynamic_reloc(p.info, h, p.sec, pc_relative, absolute)) {
    const kam_vma out = _kam_elf_output_offset_of(p.obfd, p.info, p.sec, r.rel->r_offset);
    const bool symbolic = ppc_elf_symbolic_dynamic_reloc(p.info, h);
    const bool word = r.r_type == R_PPC_ADDR32 || r.r_type == R_PPC_UADDR32;
    Elf_Internal_Rela outrel{};
    if (out == kam_vma(-1)) {
      // Deleted bytes: an empty record and no store.
      r.store = false;
    } else if (symbolic) {
      uint32_t t = r.r_type;
      if (t == R_PPC_ADDR32 && (r.rel->r_offset & 3) != 0) t = R_PPC_UADDR32;
      outrel.r_offset = out + p.sec->output_offset + p.sec->output_section->vma;
      outrel.r_info = elf32_r_info(static_cast<uint64_t>(h->dynsym_index), t);
      outrel.r_addend = r.rel->r_addend;
      r.store = false;
      r.unresolved = false;  // the loader finds the symbol
    } else if (word) {
      outrel.r_offset = out + p.sec->output_offset + p.sec->output_section->vma;
      outrel.r_info = elf32_r_info(0, R_PPC_RELATIVE);
      outrel.r_addend = static_cast<int64_t>(r.relocation + r.addend);
    } else {
      not_in_pic_output(p, r);
      r.store = false;
      return;
    }
    if (!ppc_elf_append_dynamic_reloc(p.obfd, p.sec, outrel)) no_room_for_dynamic_reloc(p, r);
    return;
  }
  // A symbol that nothing defines was reported (or let go by
  // --unresolved-symbols) as undefined: its field gets 0.
  const bool preemptible =
      h != nullptr && !calls_resolve_locally(p.info, h) && !nowhere_defined(h) &&
      h->base.type != link_sym_weak_undefined &&
      !(elf_entry_defined(h) && h->base.def_section != nullptr &&
        (_kam_section_owner(h->base.def_section) == nullptr ||
         (_kam_section_owner(h->base.def_section)->file_flags & KAM_FILE_DYNAMIC) == 0));
  if (preemptible) {
    r.status = kam_reloc_unsupported;
    r.store = false;
  } else if (p.pic && !pc_relative && !absolute) {
    // Only a word can hold the address an indirect function's resolver
    // returns.
    if (h != nullptr && h->sym_type == STT_GNU_IFUNC && r.r_type != R_PPC_ADDR32 &&
        r.r_type != R_PPC_UADDR32) {
      link_message(p.info, "%H: relocation %s for indirect function %s unsupported\n", p.ibfd,
                   p.sec, r.rel->r_offset, r.howto->display_name, r.name(p));
      p.ok = false;
    } else {
      not_in_pic_output(p, r);
    }
    r.store = false;
  }
}

// The dynamic relocations of the kinds that may need them.
[[gnu::always_inline]] inline void make_dynamic_relocs(section_pass& p, reloc_state& r) {
  if (r.fixup_lo) {
    // Only the addend: the patch loaded the variable's address.
    r.rel->r_info = elf32_r_info(0, R_PPC_ADDR16_LO);
    r.needs_dynamic = false;
    r.relocation = 0;
    r.unresolved = false;
  }
  if (!r.needs_dynamic || r.status != kam_reloc_done || (p.sec->flags & KAM_SEC_ALLOC) == 0) return;
  if (is_tls_data_kind(r.r_type)) {
    tls_dynamic_reloc(p, r);
    return;
  }
  if (!p.vxworks_tls) address_dynamic_reloc(p, r);
}

// Sequences whose form depends on the value: a local-exec access whose
// offset fits 16 bits needs no @ha half, and an inline PLT sequence
// without a PLT word becomes a direct call:
//
//   addis rT,r2,x@tprel@ha      nop
//   addi  rD,rT,x@tprel@l       addi  rD,r2,x@tprel@l
//
//   lis   r11,f@plt@ha          nop
//   lwz   r11,f@plt@l(r11)      nop
//   mtctr r11                   nop
//   bctrl                       bl    f
[[gnu::always_inline]] inline void finish_sequence(section_pass& p, reloc_state& r) {
  Elf_Internal_Rela* rel = r.rel;
  const uint64_t word_at = rel->r_offset & ~uint64_t{3};
  if (p.do_tls_opt && (r.r_type == R_PPC_TPREL16_HA || r.r_type == R_PPC_TPREL16_LO) &&
      r.relocation + r.addend + 0x8000 < 0x10000 && p.word_in(word_at)) {
    kam_byte* at = p.contents + word_at;
    if (r.r_type == R_PPC_TPREL16_HA)
      p.w.put(NOP, at);
    else
      p.w.put((p.w.get(at) & ~RA_MASK) + (TP_REG << 16), at);
  }
  if (r.r_type == R_PPC_PLTCALL) {
    if (r.unresolved && p.word_in(rel->r_offset)) {
      const uint32_t insn = p.w.get(p.contents + rel->r_offset);
      p.w.put(B | (insn & 1), p.contents + rel->r_offset);
      r.retype(R_PPC_REL24);
      elf_link_hash_entry* h = r.h;
      r.unresolved =
          h != nullptr && elf_entry_defined(h) &&
          (h->base.def_section == nullptr || h->base.def_section->output_section == nullptr);
      r.addend = static_cast<kam_vma>(rel->r_addend);
    }
  } else if (r.r_type == R_PPC_PLT16_LO || r.r_type == R_PPC_PLT16_HA || r.r_type == R_PPC_PLTSEQ) {
    if (r.unresolved && p.word_in(word_at)) {
      p.w.put(NOP, p.contents + word_at);
      r.unresolved = false;
      r.retype(R_PPC_NONE);
      r.store = false;
    }
  }
  if (!r.unresolved && !p.secure_plt &&
      (r.r_type == R_PPC_PLTCALL || r.r_type == R_PPC_PLT16_LO || r.r_type == R_PPC_PLT16_HA ||
       r.r_type == R_PPC_PLTSEQ)) {
    link_message(p.info, "%X%P: %H: %s relocation unsupported for bss-plt\n", p.ibfd, p.sec,
                 rel->r_offset, r.howto->display_name);
    p.ok = false;
  }
}

// --- 4. The field ----------------------------------------------------------------------

// DS and DQ form instructions keep their low opcode bits: the value must
// be a multiple of 4 (16), and those bits go in as the addend.
[[gnu::always_inline]] inline void keep_ds_bits(section_pass& p, reloc_state& r) {
  if (!r.store || !is_ds_candidate(r.r_type) || !p.insn_in(r.rel->r_offset)) return;
  const uint32_t insn = p.w.get(p.contents + r.rel->r_offset - p.d);
  uint32_t mask = 0;
  switch (opcode_of(insn)) {
    case OP_LFDP:
    case OP_DS_LOAD:
    case OP_STFDP:
    case OP_DS_STORE:
      mask = 3;
      break;
    case OP_LQ:
      mask = 15;
      break;
    default:
      return;
  }
  r.relocation += r.addend;
  r.addend = insn & mask;
  if (r.relocation & mask) {
    r.relocation &= ~kam_vma{mask};
    link_message(p.info, "%H: error: %s against `%s' not a multiple of %u\n", p.ibfd, p.sec,
                 r.rel->r_offset, r.howto->display_name, r.name(p), mask + 1);
    kam_set_error(KAM_E_BAD_VALUE);
    p.ok = false;
  }
}

// The overflow rule of a 16-bit instruction field follows the instruction:
// a signed immediate but for cmpli (a field) and the logical immediates
// (unsigned).
[[gnu::always_inline]] inline void overflow_rule_of_insn(section_pass& p, reloc_state& r) {
  const reloc_howto_type* howto = r.howto;
  const uint64_t word_at = r.rel->r_offset & ~uint64_t{3};
  if (!r.store || howto == nullptr || howto->overflow_rule == complain_ignore ||
      howto->write_mask != 0xffff || (p.sec->flags & KAM_SEC_CODE) == 0 || !p.word_in(word_at))
    return;
  complain_overflow rule = complain_as_signed;
  if (!(elf_section_of(p.sec)->this_hdr.sh_flags & SHF_PPC_VLE)) {
    const uint32_t op = opcode_of(p.w.get(p.contents + word_at));
    if (op == OP_CMPLI)
      rule = complain_as_field;
    else if (op == OP_ORI || op == OP_XORI || op == OP_ANDI)
      rule = complain_as_unsigned;
  }
  if (rule == howto->overflow_rule) return;
  r.adjusted = *howto;
  r.adjusted.overflow_rule = rule;
  r.howto = &r.adjusted;
}

// The value goes into the field; what could not be applied is reported.
[[gnu::always_inline]] inline void insert_field(section_pass& p, reloc_state& r) {
  Elf_Internal_Rela* rel = r.rel;
  // The low half is signed: the high-adjusted half carries its sign.
  if ((is_ha_kind(r.r_type) && r.sym_sec != nullptr) || is_always_ha_kind(r.r_type))
    r.addend += 0x8000;
  keep_ds_bits(p, r);
  elf_link_hash_entry* h = r.h;
  if (r.unresolved && !(p.debug_section && h != nullptr && h->def_in_shared) &&
      _kam_elf_output_offset_of(p.obfd, p.info, p.sec, rel->r_offset) != kam_vma(-1)) {
    link_message(p.info, "%H: unresolvable %s relocation against symbol `%s'\n", p.ibfd, p.sec,
                 rel->r_offset, r.howto != nullptr ? r.howto->display_name : "", r.name(p));
    p.ok = false;
  }
  overflow_rule_of_insn(p, r);

  if (r.store && r.status == kam_reloc_done) {
    if (r.r_type == R_PPC_REL16DX_HA) {
      // addpcis: the high half of the distance, split over three fields.
      if (p.word_in(rel->r_offset) && p.sec->output_section != nullptr) {
        const uint32_t v =
            static_cast<uint32_t>(r.relocation + r.addend - p.place(rel->r_offset)) >> 16;
        uint32_t insn = p.w.get(p.contents + rel->r_offset);
        insn = (insn & ~0x001fffc1u) | (v & 0xffc1) | ((v & 0x3e) << 15);
        p.w.put(insn, p.contents + rel->r_offset);
      } else {
        r.status = kam_reloc_outside_section;
      }
    } else if (r.howto != nullptr) {
      r.status = _kam_relocate_field_at(r.howto, p.ibfd, p.sec, p.contents, rel->r_offset,
                                        r.relocation, r.addend);
    }
  }

  if (r.status == kam_reloc_overflowed) {
    // A branch to an undefined symbol was reported as such already.
    const bool quiet_branch =
        h != nullptr && is_branch_kind(r.r_type) &&
        (h->base.type == link_sym_undefined || h->base.type == link_sym_weak_undefined);
    if (r.warned || quiet_branch) return;
    if (p.info->callbacks != nullptr && p.info->callbacks->on_reloc_overflow != nullptr)
      p.info->callbacks->on_reloc_overflow(
          p.info, link_entry_of(h), r.name(p), r.howto->display_name,
          static_cast<kam_vma>(rel->r_addend), p.ibfd, p.sec, rel->r_offset);
    p.ok = false;
  } else if (r.status != kam_reloc_done) {
    link_message(p.info, "%H: %s reloc against `%s': error %d\n", p.ibfd, p.sec, rel->r_offset,
                 r.howto != nullptr ? r.howto->display_name : "", r.name(p),
                 static_cast<int>(r.status));
    p.ok = false;
  }
}

// Dropped relocations shrink the relocation headers.
void shrink_reloc_headers(section_pass& p) {
  uint64_t dropped = static_cast<uint64_t>(p.relocs + p.n - p.wrel);
  if (dropped == 0) return;
  asection* sec = p.sec;
  Elf_Internal_Shdr* ohdr =
      sec->output_section != nullptr ? _kam_elf_only_reloc_header(sec->output_section) : nullptr;
  if (ohdr != nullptr && ohdr->sh_entsize != 0) {
    if (ohdr->sh_size <= dropped * ohdr->sh_entsize) {
      // The section keeps one entry: the last, emptied one.
      dropped--;
      *p.wrel = p.relocs[p.n - 1];
      p.wrel->r_info = 0;
      p.wrel->r_addend = 0;
    }
    ohdr->sh_size -= dropped * ohdr->sh_entsize;
  }
  if (kam_elf_section_reloc_data* islot = _kam_elf_only_reloc_slot(sec)) {
    const uint64_t entsize = elf_reloc_slot_entsize(*islot);
    if (entsize != 0 && elf_reloc_slot_size(*islot) >= dropped * entsize)
      elf_reloc_slot_set_size(*islot, elf_reloc_slot_size(*islot) - dropped * entsize);
  }
  sec->reloc_count -= static_cast<uint32_t>(dropped);
}

}  // namespace

kam_reloc_status_type ppc_elf_vle_split16_insert(kam* abfd, asection* sec, kam_byte* contents,
                                                 uint64_t offset, ppc32_split16_format fmt,
                                                 uint32_t value, bool fixup) {
  if (!in_range(sec->size, offset, 4)) return kam_reloc_outside_section;
  const words w{abfd->target->data_endian != KAM_ENDIAN_LITTLE};
  uint32_t insn = w.get(contents + offset);
  // The opcode and extended opcode: the A forms (e_add2i., e_add2is,
  // e_cmp16i, e_mull2i, e_cmpl16i) and the D forms (e_or2i and the rest).
  const uint32_t opcode = insn & 0xfc00f800;
  const bool is_a = opcode == 0x7000C000 || opcode == 0x7000C800 || opcode == 0x7000D000 ||
                    opcode == 0x7000E000 || opcode == 0x7000E800;
  const bool is_d = opcode == 0x70008800 || opcode == 0x70009000 || opcode == 0x70009800 ||
                    opcode == 0x7000A000 || opcode == 0x7000A800 || opcode == 0x7000B000 ||
                    opcode == 0x7000B800;
  if (is_a && fmt == SPLIT16D) {
    if (fixup)
      fmt = SPLIT16A;
    else
      _kam_report_error("%pB(%pA+0x%lx): expected 16A style relocation on 0x%08x insn", abfd, sec,
                        static_cast<unsigned long>(offset), opcode);
  } else if (is_d && fmt == SPLIT16A) {
    if (fixup)
      fmt = SPLIT16D;
    else
      _kam_report_error("%pB(%pA+0x%lx): expected 16D style relocation on 0x%08x insn", abfd, sec,
                        static_cast<unsigned long>(offset), opcode);
  }
  if (fmt == SPLIT16A) {
    insn = (insn & 0xffe0f800) | ((value << 5) & RA_MASK);
    if ((insn & 0xfc008000) == E_LI) {
      if (value & 0x8000)
        insn |= 0x7800;
      else
        insn &= ~0x7800u;
    }
  } else {
    insn = (insn & 0xfc1ff800) | ((value << 10) & RT_MASK);
  }
  insn |= value & 0x7ff;
  w.put(insn, contents + offset);
  return kam_reloc_done;
}

void ppc_elf_vle_split20_store(kam* obfd, kam_byte* field, uint32_t value) {
  const words w{obfd->target->data_endian != KAM_ENDIAN_LITTLE};
  uint32_t insn = w.get(field);
  insn |= ((value >> 5) & 0x7800) | ((value << 5) & RA_MASK) | (value & 0x7ff);
  w.put(insn, field);
}

int ppc_elf_relocate_section(kam* obfd, kam_link_info* info, kam* ibfd, asection* sec,
                             kam_byte* contents, Elf_Internal_Rela* relocs,
                             Elf_Internal_Sym* local_syms, asection** local_sections) {
  if (ibfd == nullptr || ibfd->target->flavour != kam_flavour_elf ||
      elf_backend_of(ibfd)->target_kind != ELF_TARGET_PPC32) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return 0;
  }
  ppc_elf_howto_init();
  section_pass p;
  p.obfd = obfd;
  p.info = info;
  p.ibfd = ibfd;
  p.sec = sec;
  p.contents = contents;
  p.relocs = relocs;
  p.n = sec->reloc_count;
  p.local_syms = local_syms;
  p.local_sections = local_sections;
  p.ir = elf_object_of(ibfd);
  p.obj = ppc32_object_of(ibfd);
  p.etab = elf_link_table_of(info);
  p.htab = ppc32_link_table_of(info);
  p.symbols = _kam_elf_reloc_symbols(obfd, info, ibfd, sec, local_syms, local_sections);
  p.w = words{ibfd->target->data_endian != KAM_ENDIAN_LITTLE};
  p.d = p.w.big ? 2 : 0;
  p.local_count = p.symbols.local_count;
  p.size = sec->size;
  p.got2_section = nullptr;
  p.got2_known = false;
  p.tls_sec = p.etab != nullptr ? p.etab->tls_section : nullptr;
  p.relocatable = kam_link_relocatable(info);
  p.pic = kam_link_pic(info);
  p.debug_section = (sec->flags & KAM_SEC_DEBUGGING) != 0;
  ppc32_link_hash_table* htab = p.htab;
  p.vle_fixup = htab != nullptr && htab->params != nullptr && htab->params->vle_reloc_fixup;
  p.do_tls_opt = htab != nullptr && (htab->flags & PPC32_DO_TLS_OPT) != 0;
  p.secure_plt = htab != nullptr && htab->plt_type == PLT_NEW;
  p.vxworks_tls = htab != nullptr && htab->plt_type == PLT_VXWORKS && p.pic &&
                  sec->output_section != nullptr &&
                  strcmp(sec->output_section->name, ".tls_vars") == 0;
  p.ok = true;
  p.picfixup_used = 0;
  p.wrel = relocs;

  for (p.k = 0; p.k < p.n; p.k++) {
    reloc_state r(&relocs[p.k]);
    // 1. The symbol.
    if (!resolve_symbol(p, r)) return 0;
    if (clear_discarded_reference(p, r)) continue;
    if (is_trampoline_kind(r.r_type)) {
      write_trampoline(p, r);
      continue;
    }
    if (p.relocatable) {
      copy_out_relocatable(p, r);
      continue;
    }
    // 2. The instruction sequence.
    if (rewrite_tls_sequence(p, r)) {
      p.k--;  // the relocation now names the local-dynamic base: resolved anew
      continue;
    }
    set_branch_hint(p, r);
    const pic_fixup fixup = apply_pic_fixup(p, r);
    if (fixup == pic_fixup::done) continue;
    r.fixup_lo = fixup == pic_fixup::low_half;
    // 3. The value.
    if (!compute_value(p, r)) continue;
    make_dynamic_relocs(p, r);
    finish_sequence(p, r);
    // 4. The field.
    insert_field(p, r);
    p.keep(r.rel);
  }

  shrink_reloc_headers(p);
  // The ppc476 work-around: the last word of each page moves into the
  // patch area at the end of the section.
  ppc32_section_patch_info* patch = ppc32_patch_info_of(sec);
  if (htab != nullptr && htab->params->ppc476_workaround && patch != nullptr &&
      sec->output_section != nullptr &&
      (!p.relocatable || sec->output_section->alignment_power >= htab->params->pagesize_p2) &&
      !ppc476_patch(info, sec, contents, relocs, static_cast<uint64_t>(p.wrel - relocs),
                    patch->workaround_size, p.w.big))
    p.ok = false;

  // Code of .init and .fini falls through: it branches over the
  // trampolines appended to it.
  if ((sec->flags & KAM_SEC_CODE) != 0 && sec->rawsize != 0 && sec->size > sec->rawsize &&
      sec->output_section != nullptr &&
      (strcmp(sec->output_section->name, ".init") == 0 ||
       strcmp(sec->output_section->name, ".fini") == 0) &&
      in_range(p.size, sec->rawsize, 4))
    p.w.put(B + static_cast<uint32_t>(sec->size - sec->rawsize), contents + sec->rawsize);
  if (!p.ok) {
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_VALUE);
    return 0;
  }
  return 1;
}
