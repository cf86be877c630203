// Relocation kinds, the overflow rules and inserting values into fields.
#include "objfile/reloc.h"

#include "objfile/arch.h"
#include "objfile/errors.h"

const reloc_howto_type kam_ctor_howto =
    kam_howto(0, 4, 32, 0, 0, complain_ignore, false, false, true, 0xffffffffu, 0xffffffffu,
              "VRT32");

const reloc_howto_type kam_empty_howto = kam_howto(0, 0, 0, 0, 0, complain_ignore, false, false,
                                                   false, 0, 0, "unused");

// ---------------------------------------------------------------------------
// Overflow.

kam_reloc_status_type kam_check_overflow(complain_overflow rule, uint32_t bit_size,
                                         uint32_t value_shift, uint32_t address_bits,
                                         kam_vma value) {
  if (bit_size == 0) return kam_reloc_done;
  const uint64_t field = kam_low_ones(bit_size);
  uint64_t sign = ~field;
  const uint64_t addr = kam_low_ones(address_bits) | (field << value_shift);
  const uint64_t a = (value & addr) >> value_shift;

  switch (rule) {
    case complain_ignore:
      return kam_reloc_done;
    case complain_as_unsigned:
      return (a & sign) != 0 ? kam_reloc_overflowed : kam_reloc_done;
    case complain_as_signed:
      sign = ~(field >> 1);
      [[fallthrough]];
    case complain_as_field: {
      const uint64_t top = a & sign;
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

[[noreturn]] void bad_field_size() { KAM_ABORT(); }

uint32_t address_bits_of(const kam* abfd) { return kam_file_bits_per_address(abfd); }

}  // namespace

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
  if (howto->negated) value = -value;
  uint64_t x = read_reloc(abfd, location, howto);
  kam_reloc_status_type status = kam_reloc_done;

  if (howto->overflow_rule != complain_ignore) {
    const uint64_t field = kam_low_ones(howto->bit_size);
    uint64_t sign = ~field;
    const uint64_t addr =
        kam_low_ones(address_bits_of(abfd)) | (field << howto->value_shift);
    const uint64_t a = (value & addr) >> howto->value_shift;
    uint64_t c = (x & howto->read_mask & addr) >> howto->bit_position;
    const uint64_t addr_shifted = addr >> howto->value_shift;

    switch (howto->overflow_rule) {
      case complain_as_unsigned: {
        const uint64_t sum = (a + c) & addr_shifted;
        if (((a | c | sum) & sign) != 0) status = kam_reloc_overflowed;
        break;
      }
      case complain_as_signed:
        sign = ~(field >> 1);
        [[fallthrough]];
      case complain_as_field: {
        const uint64_t top = a & sign;
        if (top != 0 && top != (addr_shifted & sign)) status = kam_reloc_overflowed;
        // Sign-extend the in-place addend from the top bit of the read mask.
        const uint64_t m = ((~howto->read_mask >> 1) & howto->read_mask) >> howto->bit_position;
        c = (c ^ m) - m;
        const uint64_t sum = a + c;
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

long _kam_relocless_read_dynamic_relocs(kam*, arelent**, asymbol**) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return -1;
}
