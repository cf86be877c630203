// Relocation kinds (`reloc_howto_type`), relocations (`arelent`), the
// overflow rules and the generic routines that insert a value into a field
// of section contents.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/kam.h"
#include "objfile/reloc_names.h"

// How a field complains when the value does not fit.
enum complain_overflow : uint32_t {
  complain_ignore = 0,
  complain_as_field = 1,     // signed or unsigned within the address size
  complain_as_signed = 2,
  complain_as_unsigned = 3,
};

enum kam_reloc_status_type : uint32_t {
  kam_reloc_done = 2,
  kam_reloc_overflowed = 3,
  kam_reloc_outside_section = 4,
  kam_reloc_keep_going = 5,       // a hook lets the generic code carry on
  kam_reloc_unsupported = 6,
  kam_reloc_other_problem = 7,
  kam_reloc_symbol_undefined = 8,
  kam_reloc_risky = 9,            // dangerous; the hook supplies a message
};

// A kind's own first step: (input file, relocation, symbol, data, input
// section, output file or NULL, message slot).
using kam_reloc_hook = kam_reloc_status_type (*)(kam* abfd, arelent* reloc, asymbol* symbol,
                                                 void* data, asection* input_section,
                                                 kam* output, char** message);

struct reloc_howto_struct {
  uint32_t number;               // the format's own relocation number
  uint32_t field_octets : 4;     // 0, 1, 2, 3, 4 or 8
  uint32_t bit_size : 7;
  uint32_t value_shift : 6;
  uint32_t bit_position : 6;
  uint32_t overflow_rule : 2;    // complain_overflow
  uint32_t negated : 1;
  uint32_t pc_based : 1;
  uint32_t addend_in_place : 1;
  uint32_t pc_from_field : 1;
  uint32_t store_addend : 1;
  uint64_t read_mask;
  uint64_t write_mask;
  kam_reloc_hook hook;
  const char* display_name;
};

static_assert(std::is_trivially_copyable_v<reloc_howto_struct>);

// Builds a howto in the order of the record; for the backends' tables.
constexpr reloc_howto_type kam_howto(uint32_t number, uint32_t octets, uint32_t bit_size,
                                     uint32_t value_shift, uint32_t bit_position,
                                     complain_overflow rule, bool pc_based,
                                     bool addend_in_place, bool pc_from_field,
                                     uint64_t read_mask, uint64_t write_mask,
                                     const char* name, kam_reloc_hook hook = nullptr,
                                     bool negated = false, bool store_addend = false) {
  reloc_howto_type h{};
  h.number = number;
  h.field_octets = octets;
  h.bit_size = bit_size;
  h.value_shift = value_shift;
  h.bit_position = bit_position;
  h.overflow_rule = rule;
  h.negated = negated;
  h.pc_based = pc_based;
  h.addend_in_place = addend_in_place;
  h.pc_from_field = pc_from_field;
  h.store_addend = store_addend;
  h.read_mask = read_mask;
  h.write_mask = write_mask;
  h.hook = hook;
  h.display_name = name;
  return h;
}

struct kam_reloc_entry {
  asymbol** symbol_slot;   // slot holding the symbol the relocation refers to
  kam_size_type address;   // offset of the field in the section
  kam_vma addend;
  const reloc_howto_type* howto;
};

static_assert(std::is_trivially_destructible_v<kam_reloc_entry>);

// The constructor howto (KAM_RELOC_CTOR on 32-bit addresses) and the empty
// howto given to relocations against discarded sections.
extern const reloc_howto_type kam_ctor_howto;
extern const reloc_howto_type kam_empty_howto;

// ones(n): the low N bits set (all 64 for n = 64, none for 0).
constexpr uint64_t kam_low_ones(uint32_t n) { return n == 0 ? 0 : (uint64_t{2} << (n - 1)) - 1; }

kam_reloc_status_type kam_check_overflow(complain_overflow rule, uint32_t bit_size,
                                         uint32_t value_shift, uint32_t address_bits,
                                         kam_vma value);

// The field under HOWTO at LOCATION in ABFD's data byte order.
uint64_t read_reloc(kam* abfd, const kam_byte* location, const reloc_howto_type* howto);
void write_reloc(kam* abfd, uint64_t value, kam_byte* location, const reloc_howto_type* howto);

// Inserts VALUE into the field at LOCATION; the field is written also when
// the value overflowed.
kam_reloc_status_type _kam_relocate_contents(const reloc_howto_type* howto, kam* abfd,
                                             kam_vma value, kam_byte* location);

bool kam_reloc_offset_within_section(const reloc_howto_type* howto, kam* abfd,
                                     asection* section, kam_size_type octet);

kam_reloc_status_type _kam_relocate_field_at(const reloc_howto_type* howto, kam* input,
                                             asection* input_section, kam_byte* contents,
                                             kam_vma address, kam_vma value, kam_vma addend);

kam_reloc_status_type _kam_zero_reloc_field(const reloc_howto_type* howto, kam* input,
                                            asection* input_section, kam_byte* buffer,
                                            kam_size_type octet);

kam_reloc_status_type kam_apply_arelent(kam* input, arelent* reloc, void* data,
                                        asection* input_section, kam* output,
                                        char** message);

kam_reloc_status_type kam_embed_arelent(kam* output, arelent* reloc, void* data_start,
                                        kam_vma data_start_offset, asection* section,
                                        char** message);

const reloc_howto_type* kam_lookup_howto(kam* abfd, kam_reloc_code code);
const reloc_howto_type* kam_lookup_howto_by_name(kam* abfd, const char* name);

kam_byte* _kam_generic_relocated_section_bytes(kam* output, kam_link_info* info,
                                               kam_link_order* order, kam_byte* buffer,
                                               bool relocatable, asymbol** symbols);
void _kam_generic_assign_section_relocs(kam* abfd, asection* section, arelent** relocs,
                                        unsigned count);
bool _kam_report_unknown_reloc_type(kam* abfd, asection* section, uint32_t number);

const reloc_howto_type* _kam_ctor_only_howto_for_code(kam* abfd, kam_reloc_code code);
const reloc_howto_type* _kam_relocless_howto_for_code(kam* abfd, kam_reloc_code code);
const reloc_howto_type* _kam_relocless_howto_for_name(kam* abfd, const char* name);
long _kam_relocless_read_dynamic_relocs(kam* abfd, arelent** relocs, asymbol** symbols);
