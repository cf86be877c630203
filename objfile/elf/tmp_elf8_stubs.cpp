// Temporary stand-ins for operations that other parts of the ELF format
// define (symbol tables, relocations, groups, dynamic information, file
// layout, attributes, property notes).  Each answers as a file without
// that feature would; the owners replace this file.

#include <cstdlib>

#include "objfile/compress.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_layout_alloc.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"

// The layout record's size is not known here; a generous zero-filled block
// stands in for it.
void _kam_elf_parse_attributes(kam*, Elf_Internal_Shdr*) {}
bool _kam_elf_read_property_note(kam*, elf_note_record*) { return true; }
kam_size_type _kam_elf_property_note_bytes(kam*, kam*) { return 0; }
bool _kam_elf_rewrite_property_note(kam*, asection*, kam*, kam_byte**, kam_size_type*) {
  return true;
}
