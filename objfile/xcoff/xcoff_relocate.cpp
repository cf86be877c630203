// Relocating an XCOFF input section during the XCOFF final link: every
// relocation's value comes from the calculator of its type, is checked for
// overflow and added into the field the assembler already filled.  The
// branch calculators also keep the TOC register right after calls, send
// far calls through their stubs and turn branches to absolute targets into
// absolute branches.
#include <cstdio>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/link_info.h"
#include "objfile/ppc_insn.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

namespace {

using ppc_insn::CROR_15;
using ppc_insn::CROR_31;
using ppc_insn::NOP;

// A section without an output section counts as starting at zero, which leaves just its output
// offset.
kam_vma output_address(asection* s) {
  return (s->output_section != nullptr ? s->output_section->vma : 0) + s->output_offset;
}

bool is_defined(const xcoff_link_hash_entry* h) {
  return h->root.type == link_sym_defined || h->root.type == link_sym_weak_defined;
}

// Null means no global entry: no XCOFF data or hash table, an index past the symbol table, or an
// empty slot, as for a local symbol.
xcoff_link_hash_entry* entry_of(kam* input, const internal_reloc* rel) {
  xcoff_object_data* d = xcoff_data(input);
  if (d == nullptr || d->symbol_hashes == nullptr || rel->r_symndx >= d->raw_syment_count)
    return nullptr;
  return d->symbol_hashes[rel->r_symndx];
}

// The two callers differ only in toc_restore. Besides computing the relocation this edits contents
// and howto; relocate passes a fresh copy of the table's howto for each relocation, so the changes
// do not reach the next one.
bool calc_br(kam* input, asection* sec, kam* output, const internal_reloc* rel,
             const internal_syment*, reloc_howto_type* howto, kam_vma val, kam_vma addend,
             kam_vma* relocation, kam_byte* contents, kam_link_info* info, uint32_t toc_restore) {
  (void)output;
  if (static_cast<int32_t>(static_cast<uint32_t>(rel->r_symndx)) < 0) return false;
  xcoff_link_hash_entry* h = entry_of(input, rel);
  const kam_vma off = rel->r_vaddr - sec->vma;
  const kam_format_vector* v = input->target;

  if (h != nullptr && is_defined(h)) {
    if (off + 8 <= sec->size) {
      kam_byte* next = contents + off + 4;
      const uint32_t word = static_cast<uint32_t>(v->data_load32(next));
      // Glue code and ._ptrgl can return with another module's TOC pointer, so a placeholder after
      // the call becomes the restore instruction. Any other word is left alone.
      if (h->storage_class == XMC_GL || strcmp(h->root.root.string, "._ptrgl") == 0) {
        if (word == CROR_15 || word == CROR_31 || word == NOP) v->data_store32(toc_restore, next);
      } else if (word == toc_restore) {
        // A callee reached directly shares the caller's TOC, so the reload is not needed.
        v->data_store32(NOP, next);
      }
    }
  } else if (h != nullptr && h->root.type == link_sym_undefined) {
    // The target has no final address, so the distance computed below means nothing and an
    // overflow report would only mislead.
    howto->overflow_rule = complain_ignore;
  }

  // The test uses the symbol's own address. If a stub is needed, val is replaced before the
  // distance is worked out, so the rest aims at the stub.
  if (xcoff_branch_needs_stub(sec, rel, val, h) != xcoff_stub_none) {
    xcoff_stub_entry* stub = xcoff_find_stub(sec, h, info);
    if (stub == nullptr || stub->stub_csect == nullptr || !is_defined(stub->stub_csect)) {
      _kam_report_error("Unable to find the stub entry targeting %s", h->root.root.string);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    val = stub->stub_offset + output_address(stub->stub_csect->root.def_section);
  }

  // The assembled field holds target minus r_vaddr in input addresses. Adding r_vaddr back, while
  // addend cancels the symbol's input value, yields the absolute target once r is added to the
  // field.
  kam_vma r = val + addend + rel->r_vaddr;
  // The low two bits of a branch word are its absolute and link flags, so both masks leave them
  // out of the addition.
  howto->read_mask &= ~uint64_t{3};
  howto->write_mask = howto->read_mask;
  if (h != nullptr && is_defined(h) && kam_is_abs_section(h->root.def_section) &&
      off + 4 <= sec->size) {
    kam_byte* site = contents + off;
    // The bit of value 2 makes the branch absolute. Writing it to contents now works because
    // relocate loads the field afterwards and the narrowed write mask preserves it.
    v->data_store32(v->data_load32(site) | 2, site);
    howto->pc_based = 0;
    howto->overflow_rule = complain_as_field;
  } else {
    howto->pc_based = 1;
    // Example: a branch at 0x20 to a symbol at 0x100 holds 0xe0. Moved to 0x1020 with the target
    // at 0x1300, r is 0x1300 - 0x100 + 0x20 - 0x1020 = 0x200, and the field becomes 0x2e0.
    r -= output_address(sec) + off;
  }
  *relocation = r;
  return true;
}

// A failure returns at once and leaves the fields already relocated changed in contents. An
// overflow is only passed to the callback, and the loop carries on.
bool relocate(kam* output, kam_link_info* info, kam* input, asection* sec, kam_byte* contents,
              internal_reloc* relocs, internal_syment* syms, asection** sections, bool is64) {
  const reloc_howto_type* table = is64 ? xcoff64_howto_table : xcoff_howto_table;
  const xcoff_reloc_calculator* calcs = is64 ? xcoff64_reloc_calculators : xcoff_reloc_calculators;
  xcoff_object_data* d = xcoff_data(input);
  const uint64_t nsyms = d != nullptr ? d->raw_syment_count : 0;
  const kam_format_vector* v = input->target;
  const kam_link_callback_table* cb = info->callbacks;
  const uint64_t count = sec->reloc_count;

  for (uint64_t i = 0; i < count; i++) {
    const internal_reloc* rel = &relocs[i];
    if (rel->r_type == R_REF) continue;  // it only keeps its target alive
    if (rel->r_type >= 50) return false;
    reloc_howto_type howto = table[rel->r_type];
    const unsigned L = (rel->r_size & (is64 ? 0x3f : 0x1f)) + 1;
    if (L != howto.bit_size) {
      // Only R_POS and R_NEG may differ from their table length. Size and masks are rebuilt:
      // r_size 0x0f gives L = 16, two octets and mask 0xffff. A length of 64 needs its own case
      // because shifting by 64 is undefined.
      if (rel->r_type == R_POS || rel->r_type == R_NEG) {
        howto.bit_size = L;
        howto.field_octets = is64 ? (L <= 16 ? 2 : L <= 32 ? 4 : 8) : (L >= 17 ? 4 : 2);
        howto.read_mask = howto.write_mask = L >= 64 ? ~uint64_t{0} : (uint64_t{1} << L) - 1;
      } else {
        _kam_report_error(is64 ? "%pB: relocation (%d) at (0x%lx) has wrong r_rsize (0x%x)\n"
                               : "%pB: relocation (%d) at 0x%lx has wrong r_rsize (0x%x)\n",
                          input, static_cast<int>(rel->r_type),
                          static_cast<unsigned long>(rel->r_vaddr),
                          static_cast<unsigned>(rel->r_size));
        return false;
      }
    }
    howto.overflow_rule = (rel->r_size & 0x80) ? complain_as_signed : complain_as_field;

    kam_vma val = 0, addend = 0;
    const internal_syment* sym = nullptr;
    xcoff_link_hash_entry* h = nullptr;
    const bool no_symbol = static_cast<uint32_t>(rel->r_symndx) == 0xffffffffu;
    if (!no_symbol) {
      // Every other index must name a symbol of the input.
      if (rel->r_symndx >= nsyms) {
        _kam_report_error("%pB: relocation at 0x%lx refers to symbol index %lu beyond the "
                          "symbol table",
                          input, static_cast<unsigned long>(rel->r_vaddr),
                          static_cast<unsigned long>(rel->r_symndx));
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      sym = &syms[rel->r_symndx];
      // The assembled field already includes the symbol's input value; cancelling it leaves the
      // distance the symbol moved.
      addend = -sym->value;
      h = d->symbol_hashes != nullptr ? d->symbol_hashes[rel->r_symndx] : nullptr;
      if (h == nullptr) {
        // A local symbol moves with its section: value 0x120 in a section of vma 0x100 placed at
        // 0x10000040 ends at 0x10000060. A .tc0 section takes the output's TOC value instead.
        asection* s = sections != nullptr ? sections[rel->r_symndx] : nullptr;
        if (s != nullptr && strcmp(s->name, ".tc0") == 0)
          val = xcoff_data(output)->toc;
        else if (s != nullptr)
          val = output_address(s) + sym->value - s->vma;
      } else {
        // The flag is tested instead of the entry's type, because an undefined function may have
        // been given glue code and look defined by now.
        if (info->unresolved_in_objects != kam_unresolved_ignore &&
            (h->flags & xlh_was_undefined) && cb != nullptr && cb->on_undefined != nullptr)
          cb->on_undefined(info, h->root.root.string, input, sec, rel->r_vaddr - sec->vma,
                           info->unresolved_in_objects == kam_unresolved_report &&
                               !info->warn_unresolved);
        if (is_defined(h)) {
          val = h->root.def_value + output_address(h->root.def_section);
        } else if (h->root.type == link_sym_common) {
          val = output_address(h->root.common->section);
        } else if (!kam_link_relocatable(info) &&
                   !(h->flags & (xlh_defined_shared | xlh_imported))) {
          // Imported symbols and those of shared objects keep val at zero. Any other entry without
          // a definition is unexpected in a final link.
          _kam_assert_warning(__FILE__, __LINE__);
        }
      }
    }

    kam_vma r = 0;
    if (!calcs[rel->r_type](input, sec, output, rel, sym, &howto, val, addend, &r, contents,
                            info))
      return false;

    const uint64_t size = howto.field_octets == 2 ? 2 : (is64 && howto.field_octets == 8) ? 8 : 4;
    const uint64_t off = rel->r_vaddr - sec->vma;
    // Comparing size with what remains after off, once off is known to be within the section,
    // keeps off + size from wrapping.
    if (rel->r_vaddr < sec->vma || off > sec->size || size > sec->size - off) {
      _kam_report_error("%pB: relocation at 0x%lx lies outside section %pA", input,
                        static_cast<unsigned long>(rel->r_vaddr), sec);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    kam_byte* field = contents + off;
    const uint64_t old = size == 2 ? v->data_load16(field)
                         : size == 4 ? v->data_load32(field)
                                     : v->data_load64(field);
    if (xcoff_overflow_checkers[howto.overflow_rule](input, old, r, &howto) && cb != nullptr &&
        cb->on_reloc_overflow != nullptr) {
      char type_name[8];
      snprintf(type_name, sizeof type_name, "0x%02x", static_cast<unsigned>(rel->r_type));
      const char* name = nullptr;
      char buf[9];
      if (no_symbol)
        name = "*ABS*";
      else if (h == nullptr) {
        name = coff_syment_name(input, sym, buf);
        if (name == nullptr) name = "UNKNOWN";
      }
      cb->on_reloc_overflow(info, h != nullptr ? &h->root : nullptr, name, type_name, 0, input,
                            sec, off);
    }
    // With both masks 0x03fffffc, old 0x48000101 and r = 0x200, the kept bits are 0x48000001, the
    // sum is 0x300, and 0x48000301 is stored.
    const uint64_t value = (old & ~howto.write_mask) |
                           (((old & howto.read_mask) + r) & howto.write_mask);
    if (size == 2)
      v->data_store16(value, field);
    else if (size == 4)
      v->data_store32(value, field);
    else
      v->data_store64(value, field);
  }
  return true;
}

}  // namespace

bool xcoff_calc_reloc_br(kam* input, asection* sec, kam* output, const internal_reloc* rel,
                         const internal_syment* sym, reloc_howto_type* howto, kam_vma val,
                         kam_vma addend, kam_vma* relocation, kam_byte* contents,
                         kam_link_info* info) {
  return calc_br(input, sec, output, rel, sym, howto, val, addend, relocation, contents, info,
                 0x80410014);
}

bool xcoff64_calc_reloc_br(kam* input, asection* sec, kam* output, const internal_reloc* rel,
                           const internal_syment* sym, reloc_howto_type* howto, kam_vma val,
                           kam_vma addend, kam_vma* relocation, kam_byte* contents,
                           kam_link_info* info) {
  return calc_br(input, sec, output, rel, sym, howto, val, addend, relocation, contents, info,
                 0xe8410028);
}

bool xcoff_ppc_relocate_section(kam* output, kam_link_info* info, kam* input, asection* sec,
                                kam_byte* contents, internal_reloc* relocs,
                                internal_syment* syms, asection** sections) {
  // The final false selects the 32-bit howto and calculator tables and a five-bit length in
  // r_size.
  return relocate(output, info, input, sec, contents, relocs, syms, sections, false);
}

bool xcoff64_ppc_relocate_section(kam* output, kam_link_info* info, kam* input, asection* sec,
                                  kam_byte* contents, internal_reloc* relocs,
                                  internal_syment* syms, asection** sections) {
  return relocate(output, info, input, sec, contents, relocs, syms, sections, true);
}

bool xcoff_output_started(kam* abfd) { return abfd->output_begun != 0; }
bool xcoff64_output_started(kam* abfd) { return abfd->output_begun != 0; }
bool xcoff_final_link_done(kam*, kam_link_info*) { return true; }
bool xcoff64_final_link_done(kam*, kam_link_info*) { return true; }
