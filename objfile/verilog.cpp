// Verilog memory images (write only): an '@' line with the word address of
// each run of bytes, then lines of up to 16 bytes grouped into words.

#include <cstdio>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/simple_formats.h"
#include "support/char_class.h"

// Turns the loaded contents of sections into a Verilog hex image in two stages.
// verilog_begin_format hangs an empty chunk list on the handle and must run first; each section
// write then adds a copy of its bytes to that list, and verilog_emit_format walks it in address
// order and writes the text. The two settings here are global, are read only while emitting, and
// decide how many bytes form a word and whether a word is printed last byte first.
unsigned verilog_data_width = 1;
unsigned verilog_data_endianness = 2;

void _verilog_reset_settings_for_tests() {
  verilog_data_width = 1;
  verilog_data_endianness = 2;
}

namespace {

struct verilog_data {
  kam_text_chunks chunks;
};

verilog_data* verilog_of(kam* abfd) { return static_cast<verilog_data*>(abfd->private_data); }

const char kDigits[] = "0123456789ABCDEF";

char* put_byte(char* p, kam_byte b) {
  *p++ = kDigits[b >> 4];
  *p++ = kDigits[b & 0xf];
  return p;
}

// One data line of N bytes at DATA.
bool emit_line(kam* abfd, const kam_byte* data, unsigned n, unsigned width, bool reversed) {
  char buf[16 * 3 + 16 + 2];
  char* p = buf;
  if (width <= 1) {
    for (unsigned i = 0; i < n; i++) {
      if (i != 0) *p++ = ' ';
      p = put_byte(p, data[i]);
    }
  } else if (!reversed) {
    for (unsigned i = 0; i < n; i++) {
      p = put_byte(p, data[i]);
      // A blank follows each whole word, also the last one of a line.
      if ((i + 1) % width == 0) *p++ = ' ';
    }
  } else {
    unsigned i = 0;
    // The strict test leaves the last word, whole or partial, to the loop below. With width 4 and
    // bytes 00 to 05 the line reads 03020100 0504.
    for (; i + width < n; i += width) {
      for (unsigned k = width; k > 0; k--) p = put_byte(p, data[i + k - 1]);
      *p++ = ' ';
    }
    // The bytes left at the line's end, last first, with no blank after.
    for (unsigned k = n; k > i; k--) p = put_byte(p, data[k - 1]);
  }
  *p++ = '\r';
  *p++ = '\n';
  const kam_size_type len = static_cast<kam_size_type>(p - buf);
  return kam_write_bytes(buf, len, abfd) == len;
}

}  // namespace

bool verilog_begin_format(kam* abfd) {
  hex_table_setup();
  auto* d = static_cast<verilog_data*>(kam_obj_alloc_zeroed(abfd, sizeof(verilog_data)));
  if (d == nullptr) return false;
  abfd->private_data = d;
  return true;
}

bool verilog_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                 kam_size_type count) {
  constexpr flagword need = KAM_SEC_ALLOC | KAM_SEC_LOAD;
  // Sections that are not both allocated and loaded are skipped with success, as they have no
  // place in a memory image.
  if (count == 0 || (sec->flags & need) != need) return true;
  return _kam_text_chunk_add(abfd, &verilog_of(abfd)->chunks, kam_section_lma(sec) + offset, data,
                             count);
}

bool verilog_emit_format(kam* abfd) {
  const unsigned width = verilog_data_width != 0 ? verilog_data_width : 1;
  // Setting 1 reverses, 2 follows the target's data byte order, and one-byte words have no order
  // to reverse.
  const bool reversed =
      width > 1 && (verilog_data_endianness == 1 ||
                    (verilog_data_endianness == 2 && abfd->target->data_endian == KAM_ENDIAN_LITTLE));
  for (kam_text_chunk* c = verilog_of(abfd)->chunks.head; c != nullptr; c = c->next) {
    // The address line counts words, so a chunk must start on a word boundary: with width 4, 0x100
    // becomes @00000040 and 0x102 is refused. Chunks before the refused one have already been
    // written.
    if (c->address % width != 0) {
      kam_set_error(KAM_E_BAD_OPERATION);
      return false;
    }
    const kam_vma word = c->address / width;
    char line[24];
    const int n = word < (kam_vma{1} << 32)
                      ? snprintf(line, sizeof line, "@%08llX\r\n", static_cast<unsigned long long>(word))
                      : snprintf(line, sizeof line, "@%016llX\r\n", static_cast<unsigned long long>(word));
    if (kam_write_bytes(line, static_cast<kam_size_type>(n), abfd) != static_cast<kam_size_type>(n))
      return false;
    for (kam_size_type done = 0; done < c->size; done += 16) {
      const unsigned len = static_cast<unsigned>(c->size - done < 16 ? c->size - done : 16);
      if (!emit_line(abfd, c->data + done, len, width, reversed)) return false;
    }
  }
  return true;
}

bool verilog_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach) {
  // An unknown architecture is accepted here without asking the generic lookup.
  if (arch == kam_arch_unknown) {
    abfd->cpu = &kam_cpu_unknown;
    return true;
  }
  return _kam_generic_choose_arch_mach(abfd, arch, mach);
}
