// Motorola S-records, plain ("srec") and with a symbol block in front
// ("symbolsrec"): one reader and one writer for both.  Contiguous data
// records become one section on input; output uses the narrowest address
// width that holds every address.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/simple_formats.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"
#include "support/char_class.h"

// Translates between S-record text and sections. On input, a probe parses the whole file once,
// noting where each run of contiguous data records starts and how long it is; the bytes themselves
// are decoded on the first read of a section and then cached. On output, section writes only
// collect address-ordered chunks and widen the address size, and the emitter later turns them into
// records. All section writes must therefore come before emission. The per-file state hangs off
// the handle's private data, which srec_begin_format creates for both directions.
unsigned srec_record_length = 16;
// Consulted at each section write and not at emission, so setting it after the last write does not
// change that output.
bool srec_force_s3 = false;

void _srec_reset_settings_for_tests() {
  srec_record_length = 16;
  srec_force_s3 = false;
}

namespace {

// One name and value from the symbol block, kept in file order until srec_read_symbols turns the
// list into asymbols.
struct srec_symbol {
  srec_symbol* next;
  const char* name;
  kam_vma value;
};

// Reading uses the symbol members, writing the chunks and the width. The structure is allocated
// zeroed, so empty lists are null pointers.
struct srec_data {
  kam_text_chunks chunks;
  // Also the digit of the data record type, and 10 minus it is the terminator's. It starts at 1
  // and never shrinks.
  uint32_t width;  // 1: 16-bit addresses, 2: 24-bit, 3: 32-bit
  srec_symbol* symbols_head;
  srec_symbol* symbols_tail;
  // Built by the first srec_read_symbols call that finds symbols; null until then.
  asymbol* symbols;
};

srec_data* srec_of(kam* abfd) { return static_cast<srec_data*>(abfd->private_data); }

// The high digit comes first: "3A" gives 3 * 16 + 10 = 58.
unsigned hex2(const char* p) { return hex_value(p[0]) * 16 + hex_value(p[1]); }

void bad_char(kam* abfd, unsigned line, int c) {
  char shown[8];
  _kam_report_error("%pB:%d: unexpected character `%s' in S-record file", abfd, line,
                    _kam_shown_char(c, shown));
  kam_set_error(KAM_E_BAD_VALUE);
}

// Keeps the NAME pointer without copying, so the string must live as long as the handle. The count
// raised here later sizes the symbol array and decides the has-symbols flag.
bool add_symbol(kam* abfd, const char* name, kam_vma value) {
  srec_data* d = srec_of(abfd);
  auto* s = static_cast<srec_symbol*>(kam_obj_alloc_zeroed(abfd, sizeof(srec_symbol)));
  if (s == nullptr) return false;
  s->name = name;
  s->value = value;
  if (d->symbols_tail == nullptr)
    d->symbols_head = s;
  else
    d->symbols_tail->next = s;
  d->symbols_tail = s;
  abfd->out_symbol_count++;
  return true;
}

// The address in the first AB bytes of a record's BODY; its bytes are added
// to *SUM.
kam_vma read_record_address(const char* body, unsigned ab, unsigned* sum) {
  kam_vma address = 0;
  for (unsigned i = 0; i < ab; i++) {
    const unsigned b = hex2(body + 2 * i);
    // Big-endian: "1234" gives 0x12, then 0x1234, and adds 0x12 + 0x34 = 0x46 to the sum.
    address = address << 8 | b;
    *sum += b;
  }
  return address;
}

bool bad_checksum(kam* abfd, unsigned line) {
  _kam_report_error("%pB:%d: bad checksum in S-record file", abfd, line);
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// The end of input inside a line or record.
bool cut_short(kam_text_reader* r) {
  // The reader returns -1 both at the file's end and after a failed read; only its failed flag
  // tells the two apart.
  kam_set_error(r->failed ? KAM_E_SYSCALL : KAM_E_TRUNCATED);
  return false;
}

// Address bytes of the record types '1'-'3' and '7'-'9'.
unsigned address_bytes(int type) {
  switch (type) {
    case '1': case '9': return 2;
    case '2': case '8': return 3;
    default: return 4;
  }
}

// C always holds the next unhandled character when the loop restarts, so each branch must read one
// ahead before it continues. The buffer is passed by address because growing it may move it; the
// caller frees it.
bool parse(kam* abfd, kam_text_reader* r, char** bufp, uint64_t* buf_size) {
  unsigned line = 1;
  asection* current = nullptr;
  int c = _kam_text_reader_get(r);
  for (;;) {
    if (c < 0) return !r->failed;
    // Line breaks keep the current section open, but other text closes it, because decode_section
    // accepts nothing except line breaks between the records of one section.
    if (c != '\n' && c != '\r' && c != 'S') current = nullptr;
    if (c == '\n') {
      line++;
      c = _kam_text_reader_get(r);
      continue;
    }
    if (c == '\r') {
      c = _kam_text_reader_get(r);
      continue;
    }
    // The rest of the line is skipped, leaving the newline in C for the top of the loop to count.
    if (c == '$') {
      do c = _kam_text_reader_get(r);
      while (c >= 0 && c != '\n');
      if (c < 0) return cut_short(r);
      continue;
    }
    if (c == ' ') {
      // A symbol line: names with values, separated by blanks.
      for (;;) {
        do c = _kam_text_reader_get(r);
        while (c == ' ' || c == '\t');
        if (c < 0) return cut_short(r);
        if (c == '\n') {
          line++;
          c = _kam_text_reader_get(r);
          break;
        }
        // A following newline is left to the outer loop, so a CR LF pair counts as one line.
        if (c == '\r') {
          c = _kam_text_reader_get(r);
          break;
        }
        uint64_t n = 0;
        do {
          // Grows before the buffer is full: with 256 bytes, the character at index 255 triggers
          // the doubling to 512.
          if (n + 1 >= *buf_size) {
            char* nb = static_cast<char*>(realloc(*bufp, *buf_size * 2));
            if (nb == nullptr) {
              kam_set_error(KAM_E_OUT_OF_MEMORY);
              return false;
            }
            *bufp = nb;
            *buf_size *= 2;
          }
          (*bufp)[n++] = static_cast<char>(c);
          c = _kam_text_reader_get(r);
        } while (c >= 0 && !c_isspace(static_cast<unsigned char>(c)));
        if (c < 0) return cut_short(r);
        // The buffer is reused for the next name, so the symbol needs its own copy in the handle's
        // memory.
        char* name = static_cast<char*>(kam_obj_alloc(abfd, n + 1));
        if (name == nullptr) return false;
        memcpy(name, *bufp, n);
        name[n] = '\0';
        while (c == ' ' || c == '\t') c = _kam_text_reader_get(r);
        // The dollar sign is optional: "main $1000" and "main 1000" both give 0x1000. A name with
        // no digits after it gets the value 0.
        if (c == '$') c = _kam_text_reader_get(r);
        kam_vma value = 0;
        while (c >= 0 && c_isxdigit(static_cast<unsigned char>(c))) {
          value = value * 16 + hex_value(static_cast<unsigned char>(c));
          c = _kam_text_reader_get(r);
        }
        if (!add_symbol(abfd, name, value)) return false;
        if (c < 0) return cut_short(r);
        if (c == ' ' || c == '\t') continue;
        if (c == '\n') {
          line++;
          c = _kam_text_reader_get(r);
          break;
        }
        if (c == '\r') {
          c = _kam_text_reader_get(r);
          break;
        }
        bad_char(abfd, line, c);
        return false;
      }
      continue;
    }
    if (c != 'S') {
      bad_char(abfd, line, c);
      return false;
    }
    // The reader is already past the 'S', so one is taken off. If this record opens a section,
    // decode_section restarts from this position.
    const file_ptr pos = _kam_text_reader_position(r) - 1;
    char hdr[3];
    if (!_kam_text_reader_read(r, hdr, 3)) return cut_short(r);
    // Starts at 1 because hdr[0] is the record type; only the two count digits are checked here.
    for (int i = 1; i < 3; i++)
      if (!c_isxdigit(static_cast<unsigned char>(hdr[i]))) {
        bad_char(abfd, line, static_cast<unsigned char>(hdr[i]));
        return false;
      }
    const int type = static_cast<unsigned char>(hdr[0]);
    const unsigned count = hex2(hdr + 1);
    // The smallest count covers the address and the checksum, for example 2 + 1 = 3 for S1. This
    // keeps the data length computed below from wrapping under zero.
    const unsigned least = (type == '2' || type == '8') ? 4 : (type == '3' || type == '7') ? 5 : 3;
    if (count < least) {
      _kam_report_error("%pB:%d: byte count %d too small", abfd, line, count);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    // A count reaches 255 at most, which needs 510 characters, so the initial 256 may not be
    // enough.
    if (2 * count > *buf_size) {
      char* nb = static_cast<char*>(realloc(*bufp, 2 * count));
      if (nb == nullptr) {
        kam_set_error(KAM_E_OUT_OF_MEMORY);
        return false;
      }
      *bufp = nb;
      *buf_size = 2 * count;
    }
    char* body = *bufp;
    if (!_kam_text_reader_read(r, body, 2 * count)) return cut_short(r);
    // Read ahead before the switch, since the cases go straight back to the top of the loop.
    c = _kam_text_reader_get(r);
    switch (type) {
      case '0':
      case '5':
        // decode_section stops at a header or count record, so a section must not extend across
        // one.
        current = nullptr;
        continue;
      case '1':
      case '2':
      case '3': {
        const unsigned ab = address_bytes(type);
        // The count byte is itself part of the checksum.
        unsigned sum = count;
        const kam_vma address = read_record_address(body, ab, &sum);
        // An S1 record with count 0x13 carries 19 - 2 - 1 = 16 data bytes.
        const unsigned data = count - ab - 1;
        for (unsigned i = 0; i < data; i++) sum += hex2(body + 2 * (ab + i));
        // With a section at 0x100 of 16 bytes, a record at 0x110 extends it, while one at 0x120
        // starts a new section.
        if (current != nullptr && current->vma + current->size == address) {
          current->size += data;
        } else {
          current = _kam_text_new_section(abfd, address, data, pos);
          if (current == nullptr) return false;
        }
        // The checksum is the low byte of the sum's complement: S1, count 04, address 0000 and
        // data 41 add up to 0x45, so it must be BA.
        if (((~sum) & 0xff) != hex2(body + 2 * (count - 1))) return bad_checksum(abfd, line);
        continue;
      }
      case '7':
      case '8':
      case '9': {
        const unsigned ab = address_bytes(type);
        unsigned sum = count;
        const kam_vma address = read_record_address(body, ab, &sum);
        if (((~sum) & 0xff) != hex2(body + 2 * ab)) return bad_checksum(abfd, line);
        abfd->start_address = address;
        // The terminator ends parsing; nothing after its line is interpreted.
        return true;
      }
      default:
        continue;  // types 4 and 6, and records whose type is no digit
    }
  }
}

// The reader holds a 4096-byte buffer and is kept on the heap. BUF is freed through the pointer
// that parse may have updated.
bool parse_file(kam* abfd) {
  auto* r = static_cast<kam_text_reader*>(malloc(sizeof(kam_text_reader)));
  uint64_t buf_size = 256;
  char* buf = static_cast<char*>(malloc(buf_size));
  bool ok = false;
  if (r == nullptr || buf == nullptr)
    kam_set_error(KAM_E_OUT_OF_MEMORY);
  else if (_kam_text_reader_start(r, abfd, 0))
    ok = parse(abfd, r, &buf, &buf_size);
  free(buf);
  free(r);
  return ok;
}

// Accepts a file only after a full parse, so one that starts correctly but contains a bad record
// fails with that record's error and not with KAM_E_NOT_THIS_FORMAT.
kam_probe_cleanup probe(kam* abfd, bool symbols) {
  hex_table_setup();
  char b[4];
  if (kam_set_position(abfd, 0, SEEK_SET) != 0) return nullptr;
  if (kam_read_bytes(b, 4, abfd) != 4) return nullptr;
  if (symbols ? (b[0] != '$' || b[1] != '$')
              : (b[0] != 'S' || !c_isxdigit(static_cast<unsigned char>(b[1])) ||
                 !c_isxdigit(static_cast<unsigned char>(b[2])) ||
                 !c_isxdigit(static_cast<unsigned char>(b[3])))) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  // Allocated ahead of the private data and everything parsing adds, so that releasing it on
  // failure can undo those allocations.
  void* marker = kam_obj_alloc(abfd, 1);
  if (marker == nullptr || !srec_begin_format(abfd)) return nullptr;
  if (!parse_file(abfd)) {
    // Cleared so the handle does not keep pointing at the private data being given up.
    abfd->private_data = nullptr;
    kam_obj_release(abfd, marker);
    return nullptr;
  }
  if (abfd->out_symbol_count != 0) abfd->file_flags |= KAM_FILE_HAS_SYMS;
  return _kam_probe_cleanup_none;
}

// Reads the section's records again from its file position and converts their data. The result is
// stored only when exactly the size found by parse was filled.
bool decode_section(kam* abfd, asection* sec) {
  auto* out = static_cast<kam_byte*>(kam_obj_alloc(abfd, sec->size != 0 ? sec->size : 1));
  auto* r = static_cast<kam_text_reader*>(malloc(sizeof(kam_text_reader)));
  if (out == nullptr || r == nullptr) {
    free(r);
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  kam_size_type have = 0;
  bool ok = _kam_text_reader_start(r, abfd, sec->filepos);
  // Room for the 510 characters of a record with the largest count, 255.
  char body[512];
  while (ok) {
    const int c = _kam_text_reader_get(r);
    if (c < 0) break;
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') {
      ok = false;
      break;
    }
    char hdr[3];
    if (!_kam_text_reader_read(r, hdr, 3)) break;
    KAM_ASSERT(c_isxdigit(static_cast<unsigned char>(hdr[1])) &&
               c_isxdigit(static_cast<unsigned char>(hdr[2])));
    const unsigned count = hex2(hdr + 1);
    if (!_kam_text_reader_read(r, body, 2 * count)) break;
    const int type = static_cast<unsigned char>(hdr[0]);
    if (type != '1' && type != '2' && type != '3') break;
    const unsigned ab = address_bytes(type);
    // Without this check the data length below could wrap to a huge unsigned value.
    if (count < ab + 1) break;
    kam_vma address = 0;
    for (unsigned i = 0; i < ab; i++) address = address << 8 | hex2(body + 2 * i);
    // HAVE doubles as the offset of the next expected address; a gap ends the run, and the size
    // test after the loop decides whether that is an error.
    if (address != sec->vma + have) break;
    const unsigned n = count - ab - 1;
    // Compared with the space left, so a record can never write past the end of OUT.
    if (n > sec->size - have) {
      ok = false;
      break;
    }
    for (unsigned i = 0; i < n; i++) out[have++] = static_cast<kam_byte>(hex2(body + 2 * (ab + i)));
    if (have == sec->size) break;
  }
  free(r);
  if (!ok || have != sec->size) {
    // A more specific error, such as a failed read, is kept; a plain truncation becomes a bad
    // value.
    if (kam_current_error() == KAM_E_OK || kam_current_error() == KAM_E_TRUNCATED)
      kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  sec->format_data = out;
  return true;
}

// TYPE selects the address width as well as the digit. COUNT must leave room for address and
// checksum within 255, because the byte count has just two hex digits.
bool emit_record(kam* abfd, int type, kam_vma address, const kam_byte* data, unsigned count) {
  // The longest record takes 4 characters of prefix, 510 of body and 2 of line end, 516 in all.
  char buf[2 * 256 + 20];
  unsigned ab = 0;
  switch (type) {
    case 0: case 1: case 9: ab = 2; break;
    case 2: case 8: ab = 3; break;
    case 3: case 7: ab = 4; break;
    default: ab = 0; break;
  }
  const unsigned total = ab + count + 1;
  buf[0] = 'S';
  buf[1] = static_cast<char>('0' + type);
  _kam_text_put_hex(buf + 2, total, 2);
  char* p = buf + 4;
  unsigned sum = total;
  for (unsigned i = 0; i < ab; i++) {
    // The high byte goes first: 0x1234 in two bytes is shifted by 8 for 0x12, then by 0 for 0x34.
    const unsigned b = static_cast<unsigned>(address >> (8 * (ab - 1 - i))) & 0xff;
    _kam_text_put_hex(p, b, 2);
    p += 2;
    sum += b;
  }
  for (unsigned i = 0; i < count; i++) {
    _kam_text_put_hex(p, data[i], 2);
    p += 2;
    sum += data[i];
  }
  _kam_text_put_hex(p, ~sum & 0xff, 2);
  p += 2;
  *p++ = '\r';
  *p++ = '\n';
  const kam_size_type len = static_cast<kam_size_type>(p - buf);
  return kam_write_bytes(buf, len, abfd) == len;
}

// The largest address each width can hold.
kam_vma width_limit(uint32_t width) {
  return width == 1 ? 0xFFFF : width == 2 ? 0xFFFFFF : 0xFFFFFFFFull;
}

// ADDRESS as the record type holds it: 32-bit records take sign-extended
// 32-bit addresses as their low 32 bits.
kam_vma record_address(uint32_t width, kam_vma address) {
  // 0xFFFFFFFF80001000 becomes 0x80001000. Other addresses above 32 bits pass through unchanged
  // and are then refused by the limit check.
  return width == 3 && address >= 0xFFFFFFFF80000000ull ? address & 0xFFFFFFFFull : address;
}

bool refuse_address(kam* abfd, kam_vma address) {
  _kam_report_error("%pB: address %#" PRIx64 " out of range for S-record file", abfd,
                    static_cast<uint64_t>(address));
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// The order of output is the optional symbol block, an S0 record with the file name, the data
// records and the terminator. The first failed write ends it.
bool emit_all(kam* abfd, bool symbols) {
  srec_data* d = srec_of(abfd);
  const char* fname = abfd->filename != nullptr ? abfd->filename : "";
  if (symbols && abfd->out_symbols != nullptr && abfd->out_symbol_count != 0) {
    if (kam_write_bytes("$$ ", 3, abfd) != 3) return false;
    const kam_size_type fl = strlen(fname);
    if (kam_write_bytes(fname, fl, abfd) != fl || kam_write_bytes("\r\n", 2, abfd) != 2)
      return false;
    for (unsigned i = 0; i < abfd->out_symbol_count; i++) {
      asymbol* s = abfd->out_symbols[i];
      if (s == nullptr || kam_local_label_symbol_p(abfd, s) || (s->flags & KAM_SYM_DEBUGGING) != 0 ||
          s->section == nullptr || s->section->output_section == nullptr)
        continue;
      // Symbols are written at load addresses: an output section at 0x8000, an offset of 0x40 and
      // a value of 4 give 0x8044.
      const kam_vma v =
          kam_section_lma(s->section->output_section) + s->section->output_offset + s->value;
      char tail[32];
      const int tl = snprintf(tail, sizeof tail, " $%" PRIx64 "\r\n", static_cast<uint64_t>(v));
      const kam_size_type nl = strlen(s->name);
      if (kam_write_bytes("  ", 2, abfd) != 2 || kam_write_bytes(s->name, nl, abfd) != nl ||
          kam_write_bytes(tail, static_cast<kam_size_type>(tl), abfd) != static_cast<kam_size_type>(tl))
        return false;
    }
    if (kam_write_bytes("$$ \r\n", 5, abfd) != 5) return false;
  }
  // The header record carries at most the first 40 bytes of the file name.
  const size_t fl = strlen(fname);
  if (!emit_record(abfd, 0, 0, reinterpret_cast<const kam_byte*>(fname),
                   static_cast<unsigned>(fl < 40 ? fl : 40)))
    return false;
  if (srec_record_length == 0) srec_record_length = 1;
  // Keeps the count byte within 255: at width 1, 252 data bytes plus 2 address bytes and the
  // checksum make exactly 255.
  if (srec_record_length > 253 - d->width) srec_record_length = 253 - d->width;
  const kam_vma limit = width_limit(d->width);
  const unsigned octets =
      abfd->cpu != nullptr ? kam_cpu_octets_per_byte(kam_file_arch(abfd), kam_file_mach(abfd)) : 1;
  for (kam_text_chunk* c = d->chunks.head; c != nullptr; c = c->next) {
    for (kam_size_type done = 0; done < c->size;) {
      kam_size_type n = c->size - done;
      if (n > srec_record_length) n = srec_record_length;
      // DONE counts octets while addresses count units: with 2 octets per unit, 16 octets in means
      // 8 addresses further on.
      const kam_vma a = record_address(d->width, c->address + done / (octets != 0 ? octets : 1));
      // A record's first and last address must fit the record type.
      if (a > limit || a + n - 1 > limit || a + n - 1 < a)
        return refuse_address(abfd, a > limit ? a : a + n - 1);
      if (!emit_record(abfd, static_cast<int>(d->width), a, c->data + done, static_cast<unsigned>(n)))
        return false;
      done += n;
    }
  }
  const kam_vma start = record_address(d->width, abfd->start_address);
  // The width was chosen from the data addresses alone, so a start address of 0x10000 is refused
  // when all data fits 16 bits.
  if (start > limit) return refuse_address(abfd, abfd->start_address);
  // Widths 1, 2 and 3 end with S9, S8 and S7, whose addresses are as wide as those of S1, S2 and
  // S3.
  return emit_record(abfd, static_cast<int>(10 - d->width), start, nullptr, 0);
}

}  // namespace

kam_probe_cleanup srec_probe_format(kam* abfd) { return probe(abfd, false); }
kam_probe_cleanup symbolsrec_probe_format(kam* abfd) { return probe(abfd, true); }

bool srec_begin_format(kam* abfd) {
  hex_table_setup();
  auto* d = static_cast<srec_data*>(kam_obj_alloc_zeroed(abfd, sizeof(srec_data)));
  if (d == nullptr) return false;
  // The narrowest width; section writes raise it as needed.
  d->width = 1;
  abfd->private_data = d;
  return true;
}

bool srec_emit_format(kam* abfd) { return emit_all(abfd, false); }
bool symbolsrec_emit_format(kam* abfd) { return emit_all(abfd, true); }

bool srec_read_section_bytes(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                             kam_size_type count) {
  if (count == 0) return true;
  // Subtracting avoids overflow in offset + count: for size 0x20 and offset 0x18, 8 bytes are
  // allowed and 9 are refused.
  if (offset < 0 || static_cast<uint64_t>(offset) > sec->size ||
      count > sec->size - static_cast<uint64_t>(offset)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // The first read decodes the whole section; later ones copy from the cached bytes.
  if (sec->format_data == nullptr && !decode_section(abfd, sec)) return false;
  memcpy(buffer, static_cast<kam_byte*>(sec->format_data) + offset, count);
  return true;
}

long srec_symtab_space_needed(kam* abfd) {
  // One extra slot for the null pointer that srec_read_symbols puts at the end.
  return static_cast<long>((abfd->out_symbol_count + 1) * sizeof(asymbol*));
}

long srec_read_symbols(kam* abfd, asymbol** array) {
  srec_data* d = srec_of(abfd);
  const unsigned n = abfd->out_symbol_count;
  if (d == nullptr) return 0;
  // Built once, so repeated calls hand out pointers to the same asymbols.
  if (d->symbols == nullptr && n != 0) {
    d->symbols = static_cast<asymbol*>(kam_obj_alloc_zeroed(abfd, n * sizeof(asymbol)));
    if (d->symbols == nullptr) return -1;
    unsigned i = 0;
    for (srec_symbol* s = d->symbols_head; s != nullptr && i < n; s = s->next, i++) {
      d->symbols[i].owner = abfd;
      d->symbols[i].name = s->name;
      d->symbols[i].value = s->value;
      d->symbols[i].flags = KAM_SYM_GLOBAL;
      // The symbol block gives bare addresses with no section, so each symbol is absolute.
      d->symbols[i].section = kam_abs_section();
    }
  }
  for (unsigned i = 0; i < n; i++) array[i] = &d->symbols[i];
  array[n] = nullptr;
  return n;
}

void srec_describe_symbol(kam* abfd, void* stream, asymbol* sym, int style) {
  FILE* f = static_cast<FILE*>(stream);
  if (style == 0) {
    fprintf(f, "%s", sym->name);
    return;
  }
  kam_print_value_and_flags(abfd, f, sym);
  fprintf(f, " %-5s %s", sym->section->name, sym->name);
}

void srec_symbol_summary(kam*, asymbol* sym, kam_symbol_summary* out) {
  kam_fill_symbol_summary(sym, out);
}

bool srec_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach) {
  // An unknown architecture is accepted here directly and does not go through the generic choice.
  if (arch == kam_arch_unknown) {
    abfd->cpu = &kam_cpu_unknown;
    return true;
  }
  return _kam_generic_choose_arch_mach(abfd, arch, mach);
}

// Nothing reaches the file here: the bytes are copied into a chunk for the emitter, and the width
// grows to fit their last address.
bool srec_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                              kam_size_type count) {
  srec_data* d = srec_of(abfd);
  constexpr flagword need = KAM_SEC_ALLOC | KAM_SEC_LOAD;
  // Bytes of sections that are not both allocated and loaded are dropped, and the call still
  // succeeds.
  if (count == 0 || (sec->flags & need) != need) return true;
  const unsigned octets = kam_section_octets_per_byte(abfd, sec);
  const uint64_t per = octets != 0 ? octets : 1;
  if (srec_force_s3) {
    d->width = 3;
  } else {
    // 16 bytes at 0xFFF0 end at 0xFFFF and still fit width 1; a 17th would end at 0x10000 and need
    // width 2.
    const kam_vma last = kam_section_lma(sec) + (static_cast<uint64_t>(offset) + count) / per - 1;
    if (last > 0xFFFF) {
      // The test on the present width keeps an output already at 3 from narrowing to 2.
      if (last <= 0xFFFFFF && d->width <= 2)
        d->width = 2;
      else
        d->width = 3;
    }
  }
  return _kam_text_chunk_add(abfd, &d->chunks,
                             kam_section_lma(sec) + static_cast<uint64_t>(offset) / per, data, count);
}

int srec_headers_size(kam*, kam_link_info*) { return 0; }
