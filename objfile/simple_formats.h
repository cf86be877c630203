// The simple formats: raw binary, Intel Hex, Motorola S-records (plain and
// with a symbol block), Tektronix extended hex and Verilog memory images.
// Each format's operations fill the slots of its target vector.
#pragma once

#include <cstdint>
#include <cstdio>

#include "objfile/kam.h"

// --- Raw binary ------------------------------------------------------------------
kam_probe_cleanup binary_probe_format(kam* abfd);
bool binary_begin_format(kam* abfd);
bool binary_read_section_bytes(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                               kam_size_type count);
long binary_symtab_space_needed(kam* abfd);
long binary_read_symbols(kam* abfd, asymbol** array);
void binary_symbol_summary(kam* abfd, asymbol* sym, kam_symbol_summary* out);
bool binary_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                kam_size_type count);

// --- Intel Hex ---------------------------------------------------------------------
kam_probe_cleanup ihex_probe_format(kam* abfd);
bool ihex_begin_format(kam* abfd);
bool ihex_emit_format(kam* abfd);
bool ihex_read_section(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                       kam_size_type count);
bool ihex_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach);
bool ihex_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                              kam_size_type count);
bool ihex_parse_file(kam* abfd);
bool ihex_emit_record(kam* abfd, unsigned count, unsigned address, unsigned type,
                      const kam_byte* data);

// --- S-records -----------------------------------------------------------------------
// Process-wide writer settings: data bytes per record (default 16) and
// whether every output uses 32-bit addresses (default off).
extern unsigned srec_record_length;
extern bool srec_force_s3;
kam_probe_cleanup srec_probe_format(kam* abfd);
kam_probe_cleanup symbolsrec_probe_format(kam* abfd);
bool srec_begin_format(kam* abfd);
bool srec_emit_format(kam* abfd);
bool symbolsrec_emit_format(kam* abfd);
bool srec_read_section_bytes(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                             kam_size_type count);
long srec_symtab_space_needed(kam* abfd);
long srec_read_symbols(kam* abfd, asymbol** array);
void srec_describe_symbol(kam* abfd, void* stream, asymbol* sym, int style);
void srec_symbol_summary(kam* abfd, asymbol* sym, kam_symbol_summary* out);
bool srec_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach);
bool srec_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                              kam_size_type count);
int srec_headers_size(kam* abfd, kam_link_info* info);
// Tests only: the writer settings back to their defaults.
void _srec_reset_settings_for_tests();

// --- Tektronix extended hex ----------------------------------------------------------
kam_probe_cleanup tekhex_probe_format(kam* abfd);
bool tekhex_begin_format(kam* abfd);
bool tekhex_emit_format(kam* abfd);
bool tekhex_read_section_bytes(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                               kam_size_type count);
bool tekhex_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                kam_size_type count);
long tekhex_symtab_space_needed(kam* abfd);
long tekhex_read_symbols(kam* abfd, asymbol** array);
asymbol* tekhex_new_symbol(kam* abfd);
void tekhex_describe_symbol(kam* abfd, void* stream, asymbol* sym, int style);
void tekhex_symbol_summary(kam* abfd, asymbol* sym, kam_symbol_summary* out);
bool tekhex_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach);
int tekhex_headers_size(kam* abfd, kam_link_info* info);
void tekhex_init_char_values();

// --- Verilog ---------------------------------------------------------------------------
// Process-wide writer settings: the word width in bytes (default 1) and the
// word byte order (default 2: reversed only for little-endian outputs; 1
// always reversed; any other value keeps memory order).
extern unsigned verilog_data_width;
extern unsigned verilog_data_endianness;
bool verilog_begin_format(kam* abfd);
bool verilog_emit_format(kam* abfd);
bool verilog_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach);
bool verilog_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                 kam_size_type count);
// Tests only: the writer settings back to their defaults.
void _verilog_reset_settings_for_tests();

// --- Shared by the text formats ---------------------------------------------------------
// A chunk of output bytes at an address, kept in an address-ordered list.
struct kam_text_chunk {
  kam_text_chunk* next;
  kam_byte* data;
  kam_vma address;
  kam_size_type size;
};
struct kam_text_chunks {
  kam_text_chunk* head;
  kam_text_chunk* tail;
};
// Copies COUNT bytes of DATA into ABFD's memory as a chunk at ADDRESS and
// inserts it in address order.
bool _kam_text_chunk_add(kam* abfd, kam_text_chunks* list, kam_vma address, const void* data,
                         kam_size_type count);
// A new input section ".secN" (N: the file's section count + 1) of loaded
// data at ADDRESS, SIZE bytes whose records start at file position POS;
// NULL on failure.
asection* _kam_text_new_section(kam* abfd, kam_vma address, kam_size_type size, file_ptr pos);
// Writes VALUE as DIGITS upper-case hexadecimal digits at P (no terminator).
void _kam_text_put_hex(char* p, uint64_t value, int digits);
// How a character is shown in a message: itself when printable, otherwise
// a backslash and three octal digits.
const char* _kam_shown_char(int c, char buffer[8]);

// A buffered character reader over a file, from a given position: the text
// formats read their files one character at a time through it.
struct kam_text_reader {
  kam* abfd;
  file_ptr base;      // file position of buf[0]
  uint32_t length;    // valid bytes in buf
  uint32_t index;     // next byte of buf
  bool at_end;        // the file has no more bytes
  bool failed;        // a read failed for another reason than the file's end
  kam_byte buf[4096];
};
// Seeks ABFD to POSITION and starts reading there; false when the seek fails.
bool _kam_text_reader_start(kam_text_reader* r, kam* abfd, file_ptr position);
// The next character, or -1 at the end of the file or after a failed read.
int _kam_text_reader_get(kam_text_reader* r);
// The file position of the next character.
inline file_ptr _kam_text_reader_position(const kam_text_reader* r) { return r->base + r->index; }
// Reads COUNT characters into OUT; false when the file ends first.
bool _kam_text_reader_read(kam_text_reader* r, char* out, uint64_t count);
