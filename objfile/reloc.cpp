// Relocation kinds, the overflow rules and inserting values into fields.
#include "objfile/reloc.h"

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/compress.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

// Works out the value a relocation needs, checks that it fits its field and merges it into section
// contents, leaving the bits outside the write mask alone. Two ways lead to a field: a value
// already resolved goes through _kam_relocate_field_at and _kam_relocate_contents, while an
// arelent with its symbol goes through kam_apply_arelent or kam_embed_arelent and update_field.
// Both check the field against the section size before touching it, and both end in read_reloc and
// write_reloc, which use the target's data byte order. _kam_generic_relocated_section_bytes drives
// kam_apply_arelent over the relocations of one input section and turns each status into a linker
// callback. The howto is only read; the arelent is changed in place.
const reloc_howto_type kam_ctor_howto =
    kam_howto(0, 4, 32, 0, 0, complain_ignore, false, false, true, 0xffffffffu, 0xffffffffu,
              "VRT32");

// With 0 octets, zero masks and no overflow rule, a relocation of this kind reads 0 and writes
// nothing, so it can stay in a relocation list without affecting the contents.
const reloc_howto_type kam_empty_howto = kam_howto(0, 0, 0, 0, 0, complain_ignore, false, false,
                                                   false, 0, 0, "unused");

// ---------------------------------------------------------------------------
// Overflow.

kam_reloc_status_type kam_check_overflow(complain_overflow rule, uint32_t bit_size,
                                         uint32_t value_shift, uint32_t address_bits,
                                         kam_vma value) {
  // A kind without value bits cannot overflow. Without this exit the field mask would be 0 and a
  // nonzero value could be reported as too large.
  if (bit_size == 0) return kam_reloc_done;
  const uint64_t field = kam_low_ones(bit_size);
  uint64_t sign = ~field;
  // Bits above the address size are ignored, so a 32-bit address that was sign-extended to 64 bits
  // compares like the plain one. The field's own bits are added back in case the shifted field
  // reaches beyond the address size.
  const uint64_t addr = kam_low_ones(address_bits) | (field << value_shift);
  const uint64_t a = (value & addr) >> value_shift;

  switch (rule) {
    case complain_ignore:
      return kam_reloc_done;
    case complain_as_unsigned:
      // Any bit above the field is an overflow: for 16 bits 0xffff passes and 0x10000 fails.
      return (a & sign) != 0 ? kam_reloc_overflowed : kam_reloc_done;
    case complain_as_signed:
      // The field's top bit now counts as a sign bit too, so for 16 bits the sign mask starts at
      // bit 15 and not at bit 16.
      sign = ~(field >> 1);
      [[fallthrough]];
    case complain_as_field: {
      const uint64_t top = a & sign;
      // The bits under the sign mask must be all clear or all set up to the address size. With 16
      // bits and 32-bit addresses, 0xffff8000 passes both rules, as its upper bits are all set.
      // 0x8000 passes as a field, where nothing lies above bit 15, but fails as signed, where only
      // bit 15 of the sign bits is set.
      if (top != 0 && top != ((addr >> value_shift) & sign)) return kam_reloc_overflowed;
      return kam_reloc_done;
    }
  }
  return kam_reloc_done;
}

// ---------------------------------------------------------------------------
// Field access in the file's data byte order.

namespace {

bool data_big_endian(const kam* abfd) { return abfd->target->data_endian == KAM_ENDIAN_BIG; }

// Three-octet fields are put together by hand, where the other sizes go through the target's
// loaders. The octets 12 34 56 (hex) give 0x123456 in big-endian order and 0x563412 in
// little-endian order.
uint64_t load24(const kam_byte* p, bool big) {
  return big ? (uint64_t{p[0]} << 16) | (uint64_t{p[1]} << 8) | p[2]
             : (uint64_t{p[2]} << 16) | (uint64_t{p[1]} << 8) | p[0];
}

void store24(uint64_t v, kam_byte* p, bool big) {
  const kam_byte b0 = static_cast<kam_byte>(v >> 16), b1 = static_cast<kam_byte>(v >> 8),
                 b2 = static_cast<kam_byte>(v);
  if (big) {
    p[0] = b0, p[1] = b1, p[2] = b2;
  } else {
    p[0] = b2, p[1] = b1, p[2] = b0;
  }
}

// Being noreturn, this lets read_reloc end its switch without a return value. It is reached for
// sizes that the 4-bit field_octets can hold but no case handles, such as 5.
[[noreturn]] void bad_field_size() { KAM_ABORT(); }

uint32_t address_bits_of(const kam* abfd) { return kam_file_bits_per_address(abfd); }

}  // namespace

// Returns all the octets that hold the field, with neighbouring bits included; callers apply the
// masks. With 0 octets the location is not read at all.
uint64_t read_reloc(kam* abfd, const kam_byte* location, const reloc_howto_type* howto) {
  switch (howto->field_octets) {
    case 0:
      return 0;
    case 1:
      return location[0];
    case 2:
      return abfd->target->data_load16(location);
    case 3:
      return load24(location, data_big_endian(abfd));
    case 4:
      return abfd->target->data_load32(location);
    case 8:
      return abfd->target->data_load64(location);
    default:
      bad_field_size();
  }
}

// Stores whole octets, so the caller must first merge the new field into the value read from the
// same place, or neighbouring bits are lost.
void write_reloc(kam* abfd, uint64_t value, kam_byte* location, const reloc_howto_type* howto) {
  switch (howto->field_octets) {
    case 0:
      return;
    case 1:
      location[0] = static_cast<kam_byte>(value);
      return;
    case 2:
      abfd->target->data_store16(value, location);
      return;
    case 3:
      store24(value, location, data_big_endian(abfd));
      return;
    case 4:
      abfd->target->data_store32(value, location);
      return;
    case 8:
      abfd->target->data_store64(value, location);
      return;
    default:
      bad_field_size();
  }
}

kam_reloc_status_type _kam_relocate_contents(const reloc_howto_type* howto, kam* abfd,
                                             kam_vma value, kam_byte* location) {
  // Negation comes before the overflow test, so the test sees the value that is really inserted.
  if (howto->negated) value = -value;
  uint64_t x = read_reloc(abfd, location, howto);
  kam_reloc_status_type status = kam_reloc_done;

  if (howto->overflow_rule != complain_ignore) {
    const uint64_t field = kam_low_ones(howto->bit_size);
    uint64_t sign = ~field;
    const uint64_t addr =
        kam_low_ones(address_bits_of(abfd)) | (field << howto->value_shift);
    const uint64_t a = (value & addr) >> howto->value_shift;
    // The addend already in the field, brought down to bit 0 so that it can be added to the
    // shifted value. A kind with a read mask of 0 gives 0 here.
    uint64_t c = (x & howto->read_mask & addr) >> howto->bit_position;
    const uint64_t addr_shifted = addr >> howto->value_shift;

    switch (howto->overflow_rule) {
      case complain_as_unsigned: {
        const uint64_t sum = (a + c) & addr_shifted;
        // The operands are tested as well as the sum, because the sum is cut to the address size
        // and may wrap to something small. With 16 bits, 0xfff0 + 0x20 gives 0x10010 and fails by
        // its sum; with 32-bit addresses, 0xffffffff + 1 wraps to 0 and fails by its first
        // operand.
        if (((a | c | sum) & sign) != 0) status = kam_reloc_overflowed;
        break;
      }
      case complain_as_signed:
        sign = ~(field >> 1);
        [[fallthrough]];
      case complain_as_field: {
        const uint64_t top = a & sign;
        // The value must fit by itself before the in-place addend is considered, by the same
        // all-clear or all-set test as in kam_check_overflow.
        if (top != 0 && top != (addr_shifted & sign)) status = kam_reloc_overflowed;
        // Sign-extend the in-place addend from the top bit of the read mask.
        const uint64_t m = ((~howto->read_mask >> 1) & howto->read_mask) >> howto->bit_position;
        // M is the top bit of the read mask. For mask 0xffff it is 0x8000, and an addend of 0xfffe
        // becomes 0x7ffe after the exclusive or and -2 after the subtraction. For a mask of all 64
        // bits M is 0 and the addend is already at full width.
        c = (c ^ m) - m;
        const uint64_t sum = a + c;
        // The addition overflowed when both operands agree in a sign bit and the sum differs from
        // them there. For a signed 16-bit field, 0x7fff + 1 gives 0x8000: bit 15 is clear in both
        // operands and set in the sum. Bits beyond the address size are masked out, so wrapping
        // around the address space is allowed.
        if ((~(a ^ c) & (a ^ sum) & sign & addr_shifted) != 0) status = kam_reloc_overflowed;
        break;
      }
      default:
        break;
    }
  }

  // The field is written also after an overflow, with the truncated value.
  x = (x & ~howto->write_mask) |
      (((x & howto->read_mask) + ((value >> howto->value_shift) << howto->bit_position)) &
       howto->write_mask);
  write_reloc(abfd, x, location, howto);
  return status;
}

// ---------------------------------------------------------------------------
// Howto lookup and the slots of formats without relocations.

const reloc_howto_type* kam_lookup_howto(kam* abfd, kam_reloc_code code) {
  return abfd->target->howto_for_code(abfd, code);
}

const reloc_howto_type* kam_lookup_howto_by_name(kam* abfd, const char* name) {
  return abfd->target->howto_for_name(abfd, name);
}

// The constructor howto covers four octets, so it is offered only where addresses have 32 bits. In
// other cases the result is NULL with no error set, unlike the relocless slots below.
const reloc_howto_type* _kam_ctor_only_howto_for_code(kam* abfd, kam_reloc_code code) {
  if (code == KAM_RELOC_CTOR && kam_file_bits_per_address(abfd) == 32) return &kam_ctor_howto;
  return nullptr;
}

const reloc_howto_type* _kam_relocless_howto_for_code(kam*, kam_reloc_code) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

const reloc_howto_type* _kam_relocless_howto_for_name(kam*, const char*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

// Fails with -1, since a count of 0 would read as success with an empty list.
long _kam_relocless_read_dynamic_relocs(kam*, arelent**, asymbol**) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return -1;
}

// ---------------------------------------------------------------------------
// Fields within sections.

namespace {

uint32_t opb_of(kam* abfd, const asection* sec) { return kam_section_octets_per_byte(abfd, sec); }

bool is_common_section(const asection* sec) {
  return sec != nullptr && (kam_is_com_section(sec) || (sec->flags & KAM_SEC_COMMON) != 0);
}

// Symbol addresses of an ELF section flagged as counted in octets.
bool octet_symbols(const kam* abfd, const asection* sec) {
  return abfd->target->flavour == kam_flavour_elf && sec != nullptr &&
         (sec->flags & KAM_SEC_OCTETS) != 0;
}

// Step 10 of applying a relocation: the shifted value R added to the
// field's in-place part under the write mask.
void update_field(const reloc_howto_type* howto, kam* abfd, kam_vma r, kam_byte* location) {
  r = (r >> howto->value_shift) << howto->bit_position;
  uint64_t x = read_reloc(abfd, location, howto);
  // Here the sign changes after the shift, so the dropped low bits are gone first: with shift 2
  // and position 0, 6 becomes 1 and then -1.
  if (howto->negated) r = -r;
  x = (x & ~howto->write_mask) | (((x & howto->read_mask) + r) & howto->write_mask);
  write_reloc(abfd, x, location, howto);
}

}  // namespace

bool kam_reloc_offset_within_section(const reloc_howto_type* howto, kam* abfd,
                                     asection* section, kam_size_type octet) {
  const kam_size_type limit = kam_section_readable_size(abfd, section);
  // Comparing the room left avoids adding to octet, which could wrap for a huge offset. With 8
  // readable octets a 4-octet field fits at 4 but not at 5; a field of 0 octets fits even at the
  // very end.
  return octet <= limit && limit - octet >= howto->field_octets;
}

kam_reloc_status_type _kam_relocate_field_at(const reloc_howto_type* howto, kam* input,
                                             asection* input_section, kam_byte* contents,
                                             kam_vma address, kam_vma value, kam_vma addend) {
  // The address counts target bytes while the contents are indexed in octets, so the two differ on
  // machines whose bytes are wider than 8 bits.
  const kam_size_type octets = address * opb_of(input, input_section);
  if (!kam_reloc_offset_within_section(howto, input, input_section, octets))
    return kam_reloc_outside_section;
  kam_vma r = value + addend;
  if (howto->pc_based) {
    const asection* os = input_section->output_section;
    // Makes the value relative to where the section ends up in the output; the field's own address
    // goes off only when the kind asks for it. A value of 0x1000 with the section at 0x400 + 0x20
    // and the field at 8 gives 0xbe0, then 0xbd8.
    r -= (os != nullptr ? os->vma : 0) + input_section->output_offset;
    if (howto->pc_from_field) r -= address;
  }
  return _kam_relocate_contents(howto, input, r, contents + octets);
}

// Clears only the bits under the write mask. In .debug_ranges bit 0 is set again where the mask
// covers it, so a pair cleared at both ends reads 1, 1: an empty range and not the end of the
// list.
kam_reloc_status_type _kam_zero_reloc_field(const reloc_howto_type* howto, kam* input,
                                            asection* input_section, kam_byte* buffer,
                                            kam_size_type octet) {
  if (!kam_reloc_offset_within_section(howto, input, input_section, octet))
    return kam_reloc_outside_section;
  kam_byte* location = buffer + octet;
  uint64_t x = read_reloc(input, location, howto) & ~howto->write_mask;
  // A zero pair would end a range list early.
  if (input_section->name != nullptr && strcmp(input_section->name, ".debug_ranges") == 0)
    x |= howto->write_mask & 1;
  write_reloc(input, x, location, howto);
  return kam_reloc_done;
}

// ---------------------------------------------------------------------------
// Applying and installing one relocation.

kam_reloc_status_type kam_apply_arelent(kam* input, arelent* reloc, void* data,
                                        asection* input_section, kam* output,
                                        char** message) {
  // OUTPUT chooses the mode: NULL applies the relocation for good, otherwise the link is
  // relocatable and RELOC is rewritten for the output file. The undefined status set below does
  // not stop the work, so the field is still filled in unless a later exit is taken.
  asymbol* symbol = *reloc->symbol_slot;
  const reloc_howto_type* howto = reloc->howto;
  kam_reloc_status_type status = kam_reloc_done;
  if (kam_is_und_section(symbol->section) && (symbol->flags & KAM_SYM_WEAK) == 0 &&
      output == nullptr)
    status = kam_reloc_symbol_undefined;

  if (howto != nullptr && howto->hook != nullptr) {
    // The hook runs before the NULL howto and range checks below, and any status other than
    // kam_reloc_keep_going is final.
    const kam_reloc_status_type hooked =
        howto->hook(input, reloc, symbol, data, input_section, output, message);
    if (hooked != kam_reloc_keep_going) return hooked;
  }

  // In a relocatable link an absolute symbol does not move, so the relocation only follows its
  // section to the new offset.
  if (kam_is_abs_section(symbol->section) && output != nullptr) {
    reloc->address += input_section->output_offset;
    return kam_reloc_done;
  }
  if (howto == nullptr) return kam_reloc_symbol_undefined;

  // Must be computed before the address is moved below: DATA holds the input section, so the field
  // lies at the input offset even in a relocatable link.
  const kam_size_type octets = reloc->address * opb_of(input, input_section);
  if (!kam_reloc_offset_within_section(howto, input, input_section, octets))
    return kam_reloc_outside_section;

  // A common symbol's value is left out, so only its section's placement and the addend count.
  kam_vma r = is_common_section(symbol->section) ? 0 : symbol->value;
  const asection* target_os = symbol->section->output_section;
  // When the addend travels in the relocation of a relocatable link, the base leaves out the
  // output section's address and keeps just the offset within it. A final link and the in-place
  // kinds include that address.
  kam_vma base = (output != nullptr && !howto->addend_in_place) || target_os == nullptr
                     ? 0
                     : target_os->vma;
  base += symbol->section->output_offset;
  if (octet_symbols(input, symbol->section)) base *= opb_of(input, input_section);
  r += base + reloc->addend;

  if (howto->pc_based) {
    const asection* os = input_section->output_section;
    r -= (os != nullptr ? os->vma : 0) + input_section->output_offset;
    // Uses the input address, which is why the relocation is moved to its output offset only after
    // this step.
    if (howto->pc_from_field) r -= reloc->address;
  }

  if (output != nullptr) {
    reloc->address += input_section->output_offset;
    reloc->addend = r;
    // Without an in-place part the whole value travels in the relocation.
    if (!howto->addend_in_place) return status;
  }

  // An undefined status is kept and not replaced by an overflow. The check sees only the computed
  // value, not the addend already in the field, unlike the one in _kam_relocate_contents.
  if (howto->overflow_rule != complain_ignore && status == kam_reloc_done)
    status = kam_check_overflow(static_cast<complain_overflow>(howto->overflow_rule),
                                howto->bit_size, howto->value_shift,
                                kam_file_bits_per_address(input), r);

  update_field(howto, input, r, static_cast<kam_byte*>(data) + octets);
  return status;
}

kam_reloc_status_type kam_embed_arelent(kam* output, arelent* reloc, void* data_start,
                                        kam_vma data_start_offset, asection* section,
                                        char** message) {
  // DATA_START holds the section from DATA_START_OFFSET on. Moving the pointer back lets section
  // offsets index it directly: with an offset of 0x100, octet 0x104 lands at DATA_START + 4.
  kam_byte* data = static_cast<kam_byte*>(data_start) - data_start_offset;
  asymbol* symbol = *reloc->symbol_slot;
  const reloc_howto_type* howto = reloc->howto;

  if (howto != nullptr && howto->hook != nullptr) {
    const kam_reloc_status_type hooked =
        howto->hook(output, reloc, symbol, data, section, output, message);
    if (hooked != kam_reloc_keep_going) return hooked;
  }
  if (howto == nullptr) return kam_reloc_symbol_undefined;

  kam_vma r;
  // Such a kind stores the addend as it stands, with no symbol or section address and no pc
  // adjustment.
  if (howto->store_addend) {
    r = reloc->addend;
  } else {
    // Leaves both the addend and the contents untouched for an absolute symbol.
    if (kam_is_abs_section(symbol->section)) return kam_reloc_done;
    r = is_common_section(symbol->section) ? 0 : symbol->value;
    kam_vma base = howto->addend_in_place ? symbol->section->vma : 0;
    if (octet_symbols(output, symbol->section)) base *= opb_of(output, section);
    r += base + reloc->addend;
    if (howto->pc_based) {
      r -= section->vma;
      // The field's address is taken off only for in-place kinds; for the others the section
      // address alone is subtracted.
      if (howto->pc_from_field && howto->addend_in_place) r -= reloc->address;
    }
  }

  // The addend is updated for both sorts of kinds, and the contents change only when the addend is
  // held in place.
  reloc->addend = r;
  if (!howto->addend_in_place) return kam_reloc_done;

  const kam_size_type octets = reloc->address * opb_of(output, section);
  // The range is checked against the whole section, so the caller must pass a buffer that really
  // covers the field.
  if (!kam_reloc_offset_within_section(howto, output, section, octets))
    return kam_reloc_outside_section;

  kam_reloc_status_type status = kam_reloc_done;
  if (howto->overflow_rule != complain_ignore)
    status = kam_check_overflow(static_cast<complain_overflow>(howto->overflow_rule),
                                howto->bit_size, howto->value_shift,
                                kam_file_bits_per_address(output), r);
  update_field(howto, output, r, data + octets);
  return status;
}

// ---------------------------------------------------------------------------
// The relocated-contents and output-relocation slots.

namespace {

// A symbol of a section the link threw away: not the absolute section
// itself, placed into the absolute section, and not a merged or
// symbols-only input.
bool in_discarded_section(const asymbol* sym) {
  const asection* s = sym->section;
  if (s == nullptr || kam_is_abs_section(s) || s->output_section == nullptr ||
      !kam_is_abs_section(s->output_section))
    return false;
  const uint32_t kind = s->section_state.info_kind;
  return kind != KAM_SEC_INFO_MERGE && kind != KAM_SEC_INFO_JUST_SYMS;
}

}  // namespace

// Returns the contents of the order's input section with its relocations applied, or NULL on
// failure. With a NULL BUFFER the contents are allocated on the way: the caller then owns the
// result, and a failure after loading frees it here. SYMBOLS is the table the relocations are read
// against.
kam_byte* _kam_generic_relocated_section_bytes(kam* output, kam_link_info* info,
                                               kam_link_order* order, kam_byte* buffer,
                                               bool relocatable, asymbol** symbols) {
  asection* input_section = order->u.input_section;
  kam* input = input_section->owner;
  const kam_link_callback_table* cb = info != nullptr ? info->callbacks : nullptr;

  const long vector_size = kam_reloc_vector_size(input, input_section);
  if (vector_size < 0) return nullptr;
  kam_byte* data = buffer;
  if (!kam_full_section_bytes(input, input_section, &data) || data == nullptr) return nullptr;
  // Nothing to apply, so the loaded contents are returned as they are.
  if (vector_size == 0) return data;

  auto** relocs = static_cast<arelent**>(kam_heap_alloc(static_cast<uint64_t>(vector_size)));
  bool ok = relocs != nullptr;
  long count = 0;
  if (ok) {
    count = kam_read_section_relocs(input, input_section, relocs, symbols);
    ok = count >= 0;
  }
  if (ok && count > 0) {
    const uint32_t opb = opb_of(input, input_section);
    // The list ends with a NULL pointer, which the loop relies on; the count only tells whether
    // there is anything to do.
    for (arelent** parent = relocs; *parent != nullptr; parent++) {
      arelent* r = *parent;
      asymbol* sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
      if (sym == nullptr) {
        if (cb != nullptr && cb->print_error != nullptr)
          cb->print_error("%X%P: %pB(%pA): error: relocation for offset %V has no value\n",
                          output, input_section, r->address);
        ok = false;
        break;
      }

      char* message = nullptr;
      kam_reloc_status_type status;
      // These symbols have no usable address: their section was discarded, or they are undefined
      // and used from debugging data while OUTPUT is also the first input of the link. The field
      // is cleared without an undefined-symbol report.
      if (in_discarded_section(sym) ||
          (kam_is_und_section(sym->section) &&
           (input_section->flags & KAM_SEC_DEBUGGING) != 0 && info != nullptr &&
           info->inputs == output)) {
        if (r->howto != nullptr)
          _kam_zero_reloc_field(r->howto, input, input_section, data, r->address * opb);
        // The entry is neutralised and not dropped, so a relocatable link still has one output
        // relocation for each input relocation handled. SYM keeps the old symbol, whose name is
        // read further down.
        r->symbol_slot = kam_section_symbol_slot(kam_abs_section());
        r->addend = 0;
        r->howto = &kam_empty_howto;
        status = kam_reloc_done;
      } else {
        status = kam_apply_arelent(input, r, data, input_section,
                                   relocatable ? output : nullptr, &message);
      }

      if (relocatable) {
        asection* os = input_section->output_section;
        KAM_ASSERT(os != nullptr && kam_section_rare_of(os).orelocation != nullptr);
        // The output section's reloc_count serves as the next free index, so successive inputs
        // append to one array. The array must be in place beforehand, with room for them. The
        // entry is added before its status is looked at.
        if (os != nullptr && kam_section_rare_of(os).orelocation != nullptr)
          kam_section_rare_of(os).orelocation[os->reloc_count++] = r;
      }

      const char* name = sym->name;
      // Overflows, undefined symbols and dangerous relocations are reported and the loop goes on,
      // so one pass can show several of them. A field outside the section or an unsupported kind
      // makes the whole call fail.
      switch (status) {
        case kam_reloc_done:
          break;
        case kam_reloc_overflowed:
          if (cb != nullptr && cb->on_reloc_overflow != nullptr)
            cb->on_reloc_overflow(info, nullptr, name, r->howto->display_name, r->addend, input,
                                  input_section, r->address);
          break;
        case kam_reloc_symbol_undefined:
          if (cb != nullptr && cb->on_undefined != nullptr)
            cb->on_undefined(info, name, input, input_section, r->address, true);
          break;
        case kam_reloc_risky:
          KAM_ASSERT(message != nullptr);
          if (cb != nullptr && cb->on_dangerous_reloc != nullptr)
            cb->on_dangerous_reloc(info, message, input, input_section, r->address);
          break;
        case kam_reloc_outside_section:
          if (cb != nullptr && cb->print_error != nullptr)
            cb->print_error("%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n", output,
                            input_section, r);
          ok = false;
          break;
        case kam_reloc_unsupported:
          if (cb != nullptr && cb->print_error != nullptr)
            cb->print_error("%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", output,
                            input_section, r);
          ok = false;
          break;
        default:
          if (cb != nullptr && cb->print_error != nullptr)
            cb->print_error("%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n",
                            output, input_section, r, static_cast<unsigned>(status));
          break;
      }
      // A break inside the switch leaves only the switch, so the loop needs its own exit after a
      // fatal status.
      if (!ok) break;
    }
  }

  // Frees just the array of pointers; the relocations themselves may now be referenced from the
  // output section.
  free(relocs);
  if (!ok) {
    // A buffer passed in by the caller stays the caller's, even on failure.
    if (buffer == nullptr) free(data);
    return nullptr;
  }
  return data;
}

void _kam_generic_assign_section_relocs(kam*, asection* section, arelent** relocs,
                                        unsigned count) {
  kam_section_rare* rare = kam_section_rare_for(section);
  // (A block of a few words: this slot has no way to fail.)
  if (rare == nullptr) KAM_ABORT();
  // The pointer is kept, not a copy of the array, so RELOCS must live as long as the section uses
  // it.
  rare->orelocation = relocs;
  section->reloc_count = count;
  // The flag follows the count in both directions, so assigning 0 relocations also clears a flag
  // set earlier.
  if (count != 0)
    section->flags |= KAM_SEC_RELOC;
  else
    section->flags &= ~KAM_SEC_RELOC;
}

// The result is false in every case, so a caller can report the problem and fail in a single
// return statement.
bool _kam_report_unknown_reloc_type(kam* abfd, asection* section, uint32_t number) {
  _kam_report_error("%pB: unrecognized relocation type %#x in section `%pA'", abfd, number,
                    section);
  _kam_report_error("is this version of the linker - %s - out of date ?", "(ZUNT Pelmix) 2.44");
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}
