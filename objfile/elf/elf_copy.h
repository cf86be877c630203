// The output-side slots every ELF vector shares: writing the file, section
// contents and headers size, relocations of an output section, and the
// copying of ELF-only data from one ELF file to another.
#pragma once

#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/kam.h"
#include "objfile/reloc.h"

constexpr void kam_elf_fill_output_slots(kam_format_vector& v) {
  v.emit_format[kam_kind_object] = _kam_elf_write_object;
  v.emit_format[kam_kind_core] = _kam_elf_write_core;
  v.write_section_bytes = _kam_elf_put_section_contents;
  v.headers_size = _kam_elf_header_bytes;
  v.assign_section_relocs = _kam_generic_assign_section_relocs;
  v.clone_private_file_data = _kam_elf_copy_object_private;
  v.prepare_private_section_data = _kam_elf_init_private_section;
  v.clone_private_section_data = _kam_elf_copy_private_section;
  v.clone_private_symbol_data = _kam_elf_copy_private_symbol;
  v.clone_private_header_data = _kam_elf_copy_private_headers;
}
