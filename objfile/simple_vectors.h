// The slots of the simple formats' target vectors, filled on top of the
// vector defaults (usable in the vectors' constant initialisers).
#pragma once

#include "objfile/arch.h"
#include "objfile/genlink.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/simple_formats.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"

// Symbol and line slots of a format without symbols.
constexpr void kam_use_symbolless_slots(kam_format_vector& v) {
  // The symbol slots below overlap with those of kam_use_simple_common_slots, so a format that
  // uses both must call this one second; the last assignment to a slot wins.
  v.symtab_space_needed = _kam_stub_zero_symtab;
  // Ordinary symbols are read with the same function that the common slots install for dynamic
  // symbols.
  v.read_symbols = _kam_symbolless_read_dynamic_symbols;
  v.describe_symbol = _kam_symbolless_describe_symbol;
  v.symbol_summary = _kam_symbolless_symbol_summary;
  v.symbol_version_text = _kam_symbolless_symbol_version_text;
  // This slot and the two compact-symbol slots are where the order matters: the common slots put
  // generic helpers there, and these replace them.
  v.is_local_label = _kam_symbolless_is_local_label;
  v.read_compact_symbols = _kam_symbolless_read_compact_symbols;
  v.expand_compact_symbol = _kam_symbolless_expand_compact_symbol;
  v.new_symbol = _kam_generic_new_symbol;
}

// Line lookups, relocation stubs and the generic symbol helpers shared by
// every simple format.
constexpr void kam_use_simple_common_slots(kam_format_vector& v) {
  v.line_numbers_of = _kam_symbolless_line_numbers_of;
  v.locate_source_line = _kam_symbolless_locate_source_line;
  v.locate_source_line_alt = _kam_symbolless_locate_source_line_alt;
  v.locate_symbol_line = _kam_symbolless_locate_symbol_line;
  v.locate_inline_caller = _kam_symbolless_locate_inline_caller;
  v.new_debug_symbol = _kam_symbolless_new_debug_symbol;
  v.symbol_version_text = _kam_symbolless_symbol_version_text;
  v.reloc_space_needed = _kam_stub_reloc_space;
  v.read_relocs = _kam_stub_read_no_relocs;
  v.assign_section_relocs = _kam_stub_assign_relocs;
  v.howto_for_code = _kam_relocless_howto_for_code;
  v.howto_for_name = _kam_relocless_howto_for_name;
  // The dynamic-symbol slots stay as set here even for formats with ordinary symbols, since no
  // fill function below assigns them again.
  v.dynsym_space_needed = _kam_stub_zero_symtab;
  v.read_dynamic_symbols = _kam_symbolless_read_dynamic_symbols;
  v.make_synthetic_symbols = _kam_symbolless_make_synthetic_symbols;
  v.new_symbol = _kam_generic_new_symbol;
  v.is_local_label = _kam_generic_is_local_label;
  v.read_compact_symbols = _kam_generic_read_compact_symbols;
  v.expand_compact_symbol = _kam_generic_expand_compact_symbol;
  v.member_at_index = _kam_stub_member_at_index;
  v.next_member = _kam_stub_next_member;
}

// The common slots go in first so that the format's own assignments override them; slots named in
// neither place keep the vector's defaults.
constexpr void kam_fill_binary_slots(kam_format_vector& v) {
  kam_use_simple_common_slots(v);
  v.probe_format[kam_kind_object] = binary_probe_format;
  v.begin_format[kam_kind_object] = binary_begin_format;
  // The other four formats install an emitter of their own here, while binary output only has this
  // stub.
  v.emit_format[kam_kind_object] = _kam_stub_true;
  v.read_section_bytes = binary_read_section_bytes;
  v.symtab_space_needed = binary_symtab_space_needed;
  v.read_symbols = binary_read_symbols;
  v.symbol_summary = binary_symbol_summary;
  v.write_section_bytes = binary_write_section_bytes;
}

// Common slots, then symbolless ones, then the format's own: swapping the first two would bring
// back the generic local-label and compact-symbol helpers.
constexpr void kam_fill_ihex_slots(kam_format_vector& v) {
  kam_use_simple_common_slots(v);
  kam_use_symbolless_slots(v);
  v.probe_format[kam_kind_object] = ihex_probe_format;
  v.begin_format[kam_kind_object] = ihex_begin_format;
  v.emit_format[kam_kind_object] = ihex_emit_format;
  v.read_section_bytes = ihex_read_section;
  v.choose_arch_mach = ihex_choose_arch_mach;
  v.write_section_bytes = ihex_write_section_bytes;
}

// WITH_SYMBOLS changes just the probe and the emitter; both variants share their private data,
// section access and symbol reading.
constexpr void kam_fill_srec_slots(kam_format_vector& v, bool with_symbols) {
  kam_use_simple_common_slots(v);
  v.probe_format[kam_kind_object] = with_symbols ? symbolsrec_probe_format : srec_probe_format;
  // The S-record probe also calls this function itself, so input and output start from the same
  // private data.
  v.begin_format[kam_kind_object] = srec_begin_format;
  v.emit_format[kam_kind_object] = with_symbols ? symbolsrec_emit_format : srec_emit_format;
  v.read_section_bytes = srec_read_section_bytes;
  v.symtab_space_needed = srec_symtab_space_needed;
  v.read_symbols = srec_read_symbols;
  v.describe_symbol = srec_describe_symbol;
  v.symbol_summary = srec_symbol_summary;
  v.choose_arch_mach = srec_choose_arch_mach;
  v.write_section_bytes = srec_write_section_bytes;
  v.headers_size = srec_headers_size;
}

constexpr void kam_fill_tekhex_slots(kam_format_vector& v) {
  kam_use_simple_common_slots(v);
  v.probe_format[kam_kind_object] = tekhex_probe_format;
  v.begin_format[kam_kind_object] = tekhex_begin_format;
  v.emit_format[kam_kind_object] = tekhex_emit_format;
  v.read_section_bytes = tekhex_read_section_bytes;
  v.symtab_space_needed = tekhex_symtab_space_needed;
  v.read_symbols = tekhex_read_symbols;
  // Replaces the generic constructor that the common slots installed, so it has to come after that
  // call.
  v.new_symbol = tekhex_new_symbol;
  v.describe_symbol = tekhex_describe_symbol;
  v.symbol_summary = tekhex_symbol_summary;
  v.choose_arch_mach = tekhex_choose_arch_mach;
  v.write_section_bytes = tekhex_write_section_bytes;
  v.headers_size = tekhex_headers_size;
}

// No probe is assigned, so that slot keeps the vector's default; the begin, emit and write slots
// carry the format's own output path.
constexpr void kam_fill_verilog_slots(kam_format_vector& v) {
  kam_use_simple_common_slots(v);
  kam_use_symbolless_slots(v);
  v.begin_format[kam_kind_object] = verilog_begin_format;
  v.emit_format[kam_kind_object] = verilog_emit_format;
  v.read_section_bytes = _kam_generic_get_section_contents;
  v.choose_arch_mach = verilog_choose_arch_mach;
  v.write_section_bytes = verilog_write_section_bytes;
}
