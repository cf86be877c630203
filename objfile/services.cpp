// Small services of the library.

#include "objfile/services.h"

#include "objfile/arch.h"

#include <cstdlib>

#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/io.h"

bool _kam_emit_be32(kam* abfd, uint32_t value) {
  kam_byte bytes[4];
  kam_store_be32(value, bytes);
  return kam_write_bytes(bytes, 4, abfd) == 4;
}

kam_vma kam_parse_vma(const char* text, const char** end, int base) {
  char* stop = nullptr;
  const kam_vma v = strtoul(text, &stop, base);
  if (end != nullptr) *end = stop;
  return v;
}

long kam_reloc_vector_size(kam* abfd, asection* sec) {
  if (abfd->kind != kam_kind_object) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  return abfd->target->reloc_space_needed(abfd, sec);
}

long kam_read_section_relocs(kam* abfd, asection* sec, arelent** array, asymbol** symbols) {
  if (abfd->kind != kam_kind_object) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  return abfd->target->read_relocs(abfd, sec, array, symbols);
}

void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value) {
  if (kam_file_cpu_desc(abfd)->bits_per_address <= 32)
    fprintf(stream, "%08lx", static_cast<unsigned long>(value & 0xffffffff));
  else
    fprintf(stream, "%016lx", static_cast<unsigned long>(value));
}
