// The Intel Hex format: data records grouped into sections by contiguous
// address on input; on output the loaded bytes in address order, at most 16
// a record, never crossing a 64 KiB block, with segment and linear address
// records as needed.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/simple_formats.h"
#include "objfile/stub_ops.h"
#include "support/char_class.h"

namespace {

// Reads Intel Hex text into sections and turns queued section bytes back into such text. The probe
// checks the first record header, then parses the whole file, but the parse keeps just section
// addresses, sizes and file positions. Section bytes are decoded on the first read of a section
// and cached in its format_data. For output, section writes only queue chunks on the handle's
// private data, and the emit step later walks that list and writes the records, so writes must
// come before it.
enum : unsigned {
  IHEX_DATA = 0,
  IHEX_END = 1,
  IHEX_EXT_SEGMENT = 2,
  IHEX_START_SEGMENT = 3,
  IHEX_EXT_LINEAR = 4,
  IHEX_START_LINEAR = 5,
};

// Per-handle state, reached through private_data. The list collects output bytes until
// ihex_emit_format writes them.
struct ihex_data {
  kam_text_chunks chunks;
};

ihex_data* ihex_of(kam* abfd) { return static_cast<ihex_data*>(abfd->private_data); }

// Joins two digits with the high one first, so "1E" gives 1 * 16 + 14 = 30. It does no checking
// itself: the parser and the probe test the digits with c_isxdigit before relying on the result.
unsigned hex2(const char* p) { return hex_value(p[0]) * 16 + hex_value(p[1]); }

void bad_char(kam* abfd, unsigned line, int c) {
  char shown[8];
  _kam_report_error("%pB:%d: unexpected character `%s' in Intel Hex file", abfd, line,
                    _kam_shown_char(c, shown));
  kam_set_error(KAM_E_BAD_VALUE);
}

void bad_record(const char* format, kam* abfd, unsigned line) {
  _kam_report_error(format, abfd, line);
  kam_set_error(KAM_E_BAD_VALUE);
}

}  // namespace

bool ihex_begin_format(kam* abfd) {
  // Zeroed storage matters here, because a null chunks.head is how ihex_emit_format recognises an
  // empty list.
  auto* d = static_cast<ihex_data*>(kam_obj_alloc_zeroed(abfd, sizeof(ihex_data)));
  if (d == nullptr) return false;
  abfd->private_data = d;
  return true;
}

// Makes one pass over the file, checking each record's digits and checksum before acting on it.
// Failures leave through the done label, which frees the reader and the digit buffer. Reaching the
// end of input without an end record still counts as success, provided the reader has not failed.
bool ihex_parse_file(kam* abfd) {
  kam_text_reader* r = static_cast<kam_text_reader*>(malloc(sizeof(kam_text_reader)));
  if (r == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  bool ok = false;
  char* buf = nullptr;
  uint64_t buf_size = 0;
  unsigned line = 1;
  // Both bases are added to each data address and stay in force until another record of their own
  // kind replaces them.
  kam_vma segment_base = 0, linear_base = 0;
  asection* current = nullptr;
  abfd->start_address = 0;
  if (!_kam_text_reader_start(r, abfd, 0)) goto done;
  for (;;) {
    const int c = _kam_text_reader_get(r);
    if (c < 0) {
      ok = !r->failed;
      goto done;
    }
    if (c == '\r') continue;
    if (c == '\n') {
      line++;
      continue;
    }
    if (c != ':') {
      bad_char(abfd, line, c);
      goto done;
    }
    // Offset of the colon itself, which has just been consumed. It becomes the section's file
    // position, so ihex_read_section starts on a record mark.
    const file_ptr pos = _kam_text_reader_position(r) - 1;
    char hdr[8];
    if (!_kam_text_reader_read(r, hdr, 8)) {
      kam_set_error(r->failed ? KAM_E_SYSCALL : KAM_E_TRUNCATED);
      goto done;
    }
    for (int i = 0; i < 8; i++)
      if (!c_isxdigit(static_cast<unsigned char>(hdr[i]))) {
        bad_char(abfd, line, static_cast<unsigned char>(hdr[i]));
        goto done;
      }
    const unsigned count = hex2(hdr), address = hex2(hdr + 2) * 256 + hex2(hdr + 4),
                   type = hex2(hdr + 6);
    // Two digits for each data byte plus two for the checksum. With the largest count, 255, that
    // is 512 characters, so the buffer never grows beyond this.
    const uint64_t need = 2 * count + 2;
    if (need > buf_size) {
      // The result goes to a separate pointer because a failed realloc leaves the old block
      // allocated, and done still has to free it.
      char* nb = static_cast<char*>(realloc(buf, need));
      if (nb == nullptr) {
        kam_set_error(KAM_E_OUT_OF_MEMORY);
        goto done;
      }
      buf = nb;
      buf_size = need;
    }
    if (!_kam_text_reader_read(r, buf, need)) {
      kam_set_error(r->failed ? KAM_E_SYSCALL : KAM_E_TRUNCATED);
      goto done;
    }
    for (uint64_t i = 0; i < need; i++)
      if (!c_isxdigit(static_cast<unsigned char>(buf[i]))) {
        bad_char(abfd, line, static_cast<unsigned char>(buf[i]));
        goto done;
      }
    unsigned sum = count + (address >> 8) + (address & 0xff) + type;
    for (unsigned i = 0; i < count; i++) sum += hex2(buf + 2 * i);
    // The checksum makes all bytes of the record add up to 0 modulo 256. For ":0300300002337A1E"
    // the sum is 03 + 00 + 30 + 00 + 02 + 33 + 7A = E2, and 0x100 - 0xE2 = 0x1E. The outer mask
    // turns 0x100 into 0 when the low byte of the sum is already 0.
    const unsigned expected = (0x100 - (sum & 0xff)) & 0xff, found = hex2(buf + 2 * count);
    if (expected != found) {
      _kam_report_error("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", abfd,
                        line, expected, found);
      kam_set_error(KAM_E_BAD_VALUE);
      goto done;
    }
    switch (type) {
      case IHEX_DATA: {
        const kam_vma a = linear_base + segment_base + address;
        // A record that starts where the current section ends extends it. Otherwise a new section
        // begins, unless the record is empty, in which case the current section stays open.
        if (current != nullptr && a == current->vma + current->size) {
          current->size += count;
        } else if (count != 0) {
          current = _kam_text_new_section(abfd, a, count, pos);
          if (current == nullptr) goto done;
        }
        break;
      }
      case IHEX_END:
        // The address field of the end record serves as the start address only if no earlier
        // record gave a nonzero one. Text after this record is not looked at.
        if (abfd->start_address == 0) abfd->start_address = address;
        ok = true;
        goto done;
      case IHEX_EXT_SEGMENT:
        if (count != 2) {
          bad_record("%pB:%u: bad extended address record length in Intel Hex file", abfd, line);
          goto done;
        }
        // The value is a paragraph number, so 0x1000 gives a base of 0x10000.
        segment_base = static_cast<kam_vma>(hex2(buf) * 256 + hex2(buf + 2)) << 4;
        // Closing the section here, and at the other non-data records below, keeps each section a
        // run of data records alone. ihex_read_section depends on that and fails on any other
        // type.
        current = nullptr;
        break;
      case IHEX_START_SEGMENT:
        if (count != 4) {
          bad_record("%pB:%u: bad extended start address length in Intel Hex file", abfd, line);
          goto done;
        }
        // Segment and offset are combined as on the 8086: the bytes 10 00 00 20 give 0x10000 +
        // 0x20 = 0x10020.
        abfd->start_address += (static_cast<kam_vma>(hex2(buf) * 256 + hex2(buf + 2)) << 4) +
                               hex2(buf + 4) * 256 + hex2(buf + 6);
        current = nullptr;
        break;
      case IHEX_EXT_LINEAR:
        if (count != 2) {
          bad_record("%pB:%u: bad extended linear address record length in Intel Hex file", abfd,
                     line);
          goto done;
        }
        linear_base = static_cast<kam_vma>(hex2(buf) * 256 + hex2(buf + 2)) << 16;
        current = nullptr;
        break;
      case IHEX_START_LINEAR:
        // The two-byte form adds an upper half to the address gathered so far, while the four-byte
        // form replaces the whole address, high byte first.
        if (count == 2) {
          abfd->start_address += static_cast<kam_vma>(hex2(buf) * 256 + hex2(buf + 2)) << 16;
        } else if (count == 4) {
          abfd->start_address = (static_cast<kam_vma>(hex2(buf)) << 24) |
                                (static_cast<kam_vma>(hex2(buf + 2)) << 16) |
                                (static_cast<kam_vma>(hex2(buf + 4)) << 8) | hex2(buf + 6);
        } else {
          bad_record("%pB:%u: bad extended linear start address length in Intel Hex file", abfd,
                     line);
          goto done;
        }
        current = nullptr;
        break;
      default:
        _kam_report_error("%pB:%u: unrecognized ihex type %u in Intel Hex file", abfd, line, type);
        kam_set_error(KAM_E_BAD_VALUE);
        goto done;
    }
  }
done:
  free(buf);
  free(r);
  return ok;
}

kam_probe_cleanup ihex_probe_format(kam* abfd) {
  // Prepares the digit table before the first use of hex2.
  hex_table_setup();
  char b[9];
  if (kam_set_position(abfd, 0, SEEK_SET) != 0) return nullptr;
  if (kam_read_bytes(b, 9, abfd) != 9) {
    // A file shorter than nine characters is simply not in this format, so the truncation error is
    // replaced. Other read errors are kept.
    if (kam_current_error() == KAM_E_TRUNCATED) kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  // A bad digit wipes the colon, so the single test below rejects both faults. Characters 7 and 8
  // hold the record type, of which 5 is the highest known.
  for (int i = 1; i < 9; i++)
    if (!c_isxdigit(static_cast<unsigned char>(b[i]))) b[0] = 0;
  if (b[0] != ':' || hex2(b + 7) > 5) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  // This byte is not used as storage. It is allocated ahead of the format data to give a failed
  // parse a point to release back to.
  void* marker = kam_obj_alloc(abfd, 1);
  if (marker == nullptr || !ihex_begin_format(abfd)) return nullptr;
  if (!ihex_parse_file(abfd)) {
    abfd->private_data = nullptr;
    kam_obj_release(abfd, marker);
    return nullptr;
  }
  return _kam_probe_cleanup_none;
}

bool ihex_read_section(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                       kam_size_type count) {
  // The first request decodes the complete section, whatever range was asked for, and later ones
  // copy from the cache. The cache pointer is set only after a full decode, so a failed attempt is
  // not mistaken for data.
  if (sec->format_data == nullptr) {
    auto* out = static_cast<kam_byte*>(kam_obj_alloc(abfd, sec->size != 0 ? sec->size : 1));
    if (out == nullptr) return false;
    kam_text_reader* r = static_cast<kam_text_reader*>(malloc(sizeof(kam_text_reader)));
    if (r == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    bool ok = false;
    kam_size_type have = 0;
    if (_kam_text_reader_start(r, abfd, sec->filepos)) {
      for (;;) {
        int c = _kam_text_reader_get(r);
        if (c < 0) break;
        if (c == '\r' || c == '\n') continue;
        KAM_ASSERT(c == ':');
        char hdr[8];
        if (!_kam_text_reader_read(r, hdr, 8)) break;
        const unsigned type = hex2(hdr + 6);
        if (type != IHEX_DATA) {
          _kam_report_error("%pB: internal error in ihex_read_section", abfd);
          kam_set_error(KAM_E_BAD_VALUE);
          free(r);
          return false;
        }
        const unsigned n = hex2(hdr);
        char two[2];
        bool cut = false;
        for (unsigned i = 0; i < n; i++) {
          if (!_kam_text_reader_read(r, two, 2)) {
            cut = true;
            break;
          }
          // The parse checked every record's length against the section.
          if (have < sec->size) out[have++] = static_cast<kam_byte>(hex2(two));
        }
        if (cut) break;
        // Leaves before the last record's checksum, which the parse has already verified. For
        // earlier records the two checksum digits are read and dropped to reach the line end.
        if (have == sec->size) {
          ok = true;
          break;
        }
        if (!_kam_text_reader_read(r, two, 2)) break;
      }
    }
    free(r);
    if (!ok) {
      _kam_report_error("%pB: bad section length in ihex_read_section", abfd);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    sec->format_data = out;
  }
  // Subtracting avoids overflow in offset + count. With size 16 and offset 10, a count of 7 fails
  // because 7 > 6.
  if (offset < 0 || static_cast<uint64_t>(offset) > sec->size ||
      count > sec->size - static_cast<uint64_t>(offset)) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  memcpy(buffer, static_cast<kam_byte*>(sec->format_data) + offset, count);
  return true;
}

bool ihex_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                              kam_size_type count) {
  constexpr flagword need = KAM_SEC_ALLOC | KAM_SEC_LOAD;
  // Bytes of sections that are not both allocated and loaded are skipped, yet the call succeeds.
  // The addresses queued below are load addresses, not virtual ones.
  if (count == 0 || (sec->flags & need) != need) return true;
  return _kam_text_chunk_add(abfd, &ihex_of(abfd)->chunks, kam_section_lma(sec) + offset, data,
                             count);
}

// Formats one record and writes it in a single call. The count must fit in two hex digits and the
// address in four, and data may be null when count is 0.
bool ihex_emit_record(kam* abfd, unsigned count, unsigned address, unsigned type,
                      const kam_byte* data) {
  // Thirteen characters surround the data: the colon, eight header digits, two checksum digits, CR
  // and LF.
  char buf[2 * 255 + 13];
  buf[0] = ':';
  _kam_text_put_hex(buf + 1, count, 2);
  _kam_text_put_hex(buf + 3, address, 4);
  _kam_text_put_hex(buf + 7, type, 2);
  unsigned sum = count + (address >> 8) + (address & 0xff) + type;
  for (unsigned i = 0; i < count; i++) {
    _kam_text_put_hex(buf + 9 + 2 * i, data[i], 2);
    sum += data[i];
  }
  _kam_text_put_hex(buf + 9 + 2 * count, (0x100 - (sum & 0xff)) & 0xff, 2);
  buf[11 + 2 * count] = '\r';
  buf[12 + 2 * count] = '\n';
  const kam_size_type len = 2 * count + 13;
  return kam_write_bytes(buf, len, abfd) == len;
}

// Tracks the bases a reader would hold at each point and emits a new base record only when the
// next address falls outside the 64 KiB window they reach.
bool ihex_emit_format(kam* abfd) {
  kam_vma segment_base = 0, linear_base = 0;
  for (kam_text_chunk* c = ihex_of(abfd)->chunks.head; c != nullptr; c = c->next) {
    kam_vma where = c->address;
    if (where >= (kam_vma{1} << 32)) {
      // Addresses from here up are taken as sign-extended 32-bit values and cut to their low half:
      // 0xFFFFFFFF80000000 becomes 0x80000000. Those between 4 GiB and this bound are refused.
      if (where < 0xFFFFFFFF80000000ull) {
        _kam_report_error("%pB 64-bit address %#lx out of range for Intel Hex file", abfd,
                          static_cast<unsigned long>(where));
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      where &= 0xFFFFFFFFull;
    }
    const kam_byte* p = c->data;
    kam_size_type left = c->size;
    while (left > 0) {
      if (!(where >= linear_base && where - linear_base >= segment_base &&
            where - linear_base <= segment_base + 0xFFFF)) {
        kam_byte v[2];
        // Below 1 MiB, and while no linear base is set, a segment record is enough. Address
        // 0x12345 gives segment 0x1000, base 0x10000 and record address 0x2345.
        if (where < 0x100000 && linear_base == 0) {
          const unsigned seg = static_cast<unsigned>((where >> 16) << 12);
          v[0] = static_cast<kam_byte>(seg >> 8);
          v[1] = static_cast<kam_byte>(seg);
          if (!ihex_emit_record(abfd, 2, 0, IHEX_EXT_SEGMENT, v)) return false;
          segment_base = where & 0xF0000;
        } else {
          // Readers add both bases together, as ihex_parse_file does, so an old segment base must
          // be cancelled before a linear one takes effect.
          if (segment_base != 0) {
            v[0] = v[1] = 0;
            if (!ihex_emit_record(abfd, 2, 0, IHEX_EXT_SEGMENT, v)) return false;
          }
          const unsigned high = static_cast<unsigned>(where >> 16);
          v[0] = static_cast<kam_byte>(high >> 8);
          v[1] = static_cast<kam_byte>(high);
          if (!ihex_emit_record(abfd, 2, 0, IHEX_EXT_LINEAR, v)) return false;
          linear_base = where & 0xFFFF0000ull;
          segment_base = 0;
        }
      }
      const kam_vma rec = where - linear_base - segment_base;
      kam_size_type n = left < 16 ? left : 16;
      // Stops the record at the end of the window. With rec 0xFFF8 and 16 bytes left, n becomes 8,
      // and the next pass emits a new base for the rest.
      if (rec + n > 0x10000) n = 0x10000 - rec;
      if (!ihex_emit_record(abfd, static_cast<unsigned>(n), static_cast<unsigned>(rec), IHEX_DATA,
                            p))
        return false;
      where += n;
      p += n;
      left -= n;
    }
  }
  const kam_vma start = abfd->start_address;
  // Zero stands for no start address, so no start record is written for it.
  if (start != 0) {
    kam_byte v[4];
    // Anything above 20 bits needs the linear form. A smaller start is split so that the parser
    // rebuilds it: 0x12345 becomes segment 0x1000 and offset 0x2345.
    if (start > 0xFFFFF) {
      for (int i = 0; i < 4; i++) v[i] = static_cast<kam_byte>(start >> (24 - 8 * i));
      if (!ihex_emit_record(abfd, 4, 0, IHEX_START_LINEAR, v)) return false;
    } else {
      const unsigned seg = static_cast<unsigned>((start >> 16) << 12), off = start & 0xFFFF;
      v[0] = static_cast<kam_byte>(seg >> 8);
      v[1] = static_cast<kam_byte>(seg);
      v[2] = static_cast<kam_byte>(off >> 8);
      v[3] = static_cast<kam_byte>(off);
      if (!ihex_emit_record(abfd, 4, 0, IHEX_START_SEGMENT, v)) return false;
    }
  }
  return ihex_emit_record(abfd, 0, 0, IHEX_END, nullptr);
}

bool ihex_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach) {
  // The generic routine runs in every case, but its refusal is ignored for the unknown
  // architecture, since the records written here carry no architecture at all.
  const bool ok = _kam_generic_choose_arch_mach(abfd, arch, mach);
  return arch == kam_arch_unknown ? true : ok;
}
