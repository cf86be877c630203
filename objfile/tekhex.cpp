// Tektronix extended hex: '%' records with a length, a type, a checksum
// over a fixed table of character values and a body of hexadecimal fields.
// Data live in a sparse store of 8 KiB chunks and are written back in
// 32-byte blocks; sections and symbols come from symbol records.

#include <cinttypes>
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
#include "objfile/symbol.h"
#include "support/char_class.h"

namespace {

// Has to stay a power of two, because chunk bases and offsets are found by masking with kChunkSize
// - 1. It also has to be a multiple of kBlockSize: 8192 / 32 gives 256 blocks for each chunk.
constexpr unsigned kChunkSize = 8192;
constexpr unsigned kBlockSize = 32;
constexpr unsigned kBlocks = kChunkSize / kBlockSize;
// The record length is two hex digits, at most 255, and includes 5 header characters, so a body
// read from a file has at most 250 characters. The emitter stays far below: a data record needs up
// to 17 + 64 = 81 and a symbol record up to 17 + 1 + 17 + 17 = 52.
constexpr unsigned kMaxBody = 254;

// One aligned window of the address space. Chunks come zeroed from the file's memory, so bytes
// never stored read as 0 and their blocks count as unwritten.
struct tekhex_chunk {
  kam_byte data[kChunkSize];
  // One flag for each 32-byte block, set by the first nonzero byte stored in it and never cleared.
  // The emitter writes only flagged blocks.
  kam_byte written[kBlocks];
  kam_vma base;
  tekhex_chunk* next;
};

struct tekhex_symbol {
  // Has to remain the first member: parse_record casts the asymbol pointer from tekhex_new_symbol
  // back to the tekhex_symbol around it.
  asymbol symbol;
  tekhex_symbol* next;
};

// State of one open file, reached through private_data. Chunks are keyed by address and not by
// section, so sections that cover the same addresses see the same bytes.
struct tekhex_data {
  tekhex_symbol* symbols;  // newest first
  tekhex_chunk* chunks;    // newest first
  // A shortcut for runs of neighbouring addresses; null until the first successful lookup.
  tekhex_chunk* last;      // the chunk found last
};

// No destructor is run for either type; their memory is given back in bulk with the file's other
// allocations. A member that owned something would leak, and these checks stop it from compiling.
static_assert(std::is_trivially_destructible_v<tekhex_chunk>);
static_assert(std::is_trivially_destructible_v<tekhex_symbol>);

// Checksum weight of each character. It stays all zero until tekhex_init_char_values runs, and
// characters outside the format's set keep weight 0.
unsigned char char_value[256];

tekhex_data* tekhex_of(kam* abfd) { return static_cast<tekhex_data*>(abfd->private_data); }

// The chunk that holds ADDRESS; made when CREATE is set, else NULL when
// there is none.
tekhex_chunk* find_chunk(kam* abfd, kam_vma address, bool create) {
  // Splits the address by masking: 0x2345 belongs to the chunk with base 0x2000, at offset 0x345.
  // With CREATE clear, null means nothing was stored there; with CREATE set, it means the
  // allocation failed.
  tekhex_data* d = tekhex_of(abfd);
  const kam_vma base = address & ~static_cast<kam_vma>(kChunkSize - 1);
  if (d->last != nullptr && d->last->base == base) return d->last;
  for (tekhex_chunk* c = d->chunks; c != nullptr; c = c->next)
    if (c->base == base) return d->last = c;
  if (!create) return nullptr;
  auto* c = static_cast<tekhex_chunk*>(kam_obj_alloc_zeroed(abfd, sizeof(tekhex_chunk)));
  if (c == nullptr) return nullptr;
  c->base = base;
  c->next = d->chunks;
  d->chunks = c;
  return d->last = c;
}

// Stores one byte; zero bytes neither make a chunk nor mark their block.
bool store_byte(kam* abfd, kam_vma address, kam_byte b) {
  // A missing chunk already reads as 0, so a zero needs no memory. If the chunk exists the byte is
  // still written, because it may replace an earlier nonzero value.
  if (b == 0) {
    tekhex_chunk* c = find_chunk(abfd, address, false);
    if (c != nullptr) c->data[address & (kChunkSize - 1)] = 0;
    return true;
  }
  tekhex_chunk* c = find_chunk(abfd, address, true);
  if (c == nullptr) return false;
  // For address 0x2345 the offset is 0x345, or 837, which marks block 837 / 32 = 26.
  const unsigned i = address & (kChunkSize - 1);
  c->data[i] = b;
  c->written[i / kBlockSize] = 1;
  return true;
}

// A number field: one digit giving the length (0 stands for 16), then the
// digits.  False when the field is cut short or holds a non-digit.
bool get_number(const char** p, const char* end, kam_vma* value) {
  // Works on a copy of the cursor, so the caller's position and value change only on success. The
  // field "41234" has length 4 and yields 0x1234.
  const char* s = *p;
  if (s >= end || !c_isxdigit(static_cast<unsigned char>(*s))) return false;
  unsigned n = hex_value(static_cast<unsigned char>(*s++));
  // One hex digit cannot express 16, so 0 takes that meaning. Sixteen digits of 4 bits fill 64
  // bits exactly, which is why the shifts below lose nothing.
  if (n == 0) n = 16;
  if (static_cast<uint64_t>(end - s) < n) return false;
  kam_vma v = 0;
  for (unsigned i = 0; i < n; i++) {
    if (!c_isxdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v << 4 | hex_value(static_cast<unsigned char>(s[i]));
  }
  *value = v;
  *p = s + n;
  return true;
}

// A name field: the length digit, then the characters; the name is copied
// into the file's memory.
bool get_name(kam* abfd, const char** p, const char* end, char** name) {
  const char* s = *p;
  if (s >= end || !c_isxdigit(static_cast<unsigned char>(*s))) return false;
  unsigned n = hex_value(static_cast<unsigned char>(*s++));
  if (n == 0) n = 16;
  if (static_cast<uint64_t>(end - s) < n) return false;
  // The characters are not NUL-terminated in the record, hence the extra byte. The copy outlives
  // the body buffer, which parse_file reuses for each record, so sections and symbols may keep
  // pointing to it.
  char* copy = static_cast<char*>(kam_obj_alloc(abfd, n + 1));
  if (copy == nullptr) return false;
  memcpy(copy, s, n);
  copy[n] = '\0';
  *name = copy;
  *p = s + n;
  return true;
}

// Picks out the absolute, common, undefined and indirect pseudo-sections. parse_record leaves
// their address, size and flags alone, since they do not stand for a range of this file.
bool is_special(const asection* s) {
  return kam_is_abs_section(s) || kam_is_com_section(s) || kam_is_und_section(s) ||
         kam_is_ind_section(s);
}

// Handles one body whose checksum has been verified. Type '6' puts data in the store and type '3'
// defines a section with its symbols; other types, the closing '8' record among them, are accepted
// and ignored.
bool parse_record(kam* abfd, int type, const char* body, const char* end) {
  const char* p = body;
  if (type == '6') {
    kam_vma address;
    if (!get_number(&p, end, &address)) return false;
    // After the load address come two digits for each byte. The body "410004142" stores 0x41 at
    // 0x1000 and 0x42 at 0x1001.
    while (end - p >= 2 && *p != '\0') {
      const kam_byte b =
          static_cast<kam_byte>(hex_value(static_cast<unsigned char>(p[0])) * 16 +
                                hex_value(static_cast<unsigned char>(p[1])));
      if (!store_byte(abfd, address, b)) return false;
      address++;
      p += 2;
    }
    return true;
  }
  if (type != '3') return true;
  char* secname;
  if (!get_name(abfd, &p, end, &secname)) return false;
  // Several records may name the same section, and the emitter itself writes one for the range and
  // one for each symbol, so an existing section is looked up before a new one is made.
  asection* sec = kam_find_section(abfd, secname);
  if (sec == nullptr) sec = kam_get_or_make_section(abfd, secname);
  if (sec == nullptr) return false;
  asection* alternate = nullptr;
  while (p < end && *p != '\0') {
    const char item = *p++;
    // Item digits 0 to 4 and 6 to 8 are accepted; anything else rejects the record. Item 1 gives
    // the section's range and the others each introduce a symbol.
    if (item > '8' || item == '5' || item < '0') return false;
    if (item == '1') {
      kam_vma start, stop;
      if (!get_number(&p, end, &start) || !get_number(&p, end, &stop)) return false;
      if (!is_special(sec)) {
        sec->vma = start;
        if (!kam_set_section_lma(sec, start)) return false;
        // The second number is the address just past the end: 0x1000 and 0x1020 give a size of
        // 0x20. A stop below the start counts as empty instead of wrapping round to a huge size.
        sec->size = stop < start ? 0 : stop - start;
        // A size with bit 31 set, such as 0x80000000, is refused.
        if (static_cast<int32_t>(static_cast<uint32_t>(sec->size)) < 0) return false;
        sec->flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;
      }
      continue;
    }
    asymbol* sym = tekhex_new_symbol(abfd);
    if (sym == nullptr) return false;
    tekhex_symbol* ts = reinterpret_cast<tekhex_symbol*>(sym);
    // The count and the list grow together; tekhex_read_symbols relies on the count to place the
    // newest symbol last.
    abfd->out_symbol_count++;
    abfd->file_flags |= KAM_FILE_HAS_SYMS;
    ts->next = tekhex_of(abfd)->symbols;
    tekhex_of(abfd)->symbols = ts;
    char* name;
    if (!get_name(abfd, &p, end, &name)) return false;
    sym->name = name;
    sym->section = sec;
    // Digits up to 4 are the global kinds and 6 to 8 the local ones. They pair up as 2 and 6 for
    // absolute, 3 and 7 for code, 4 and 8 for data.
    sym->flags = item <= '4' ? KAM_SYM_GLOBAL : KAM_SYM_LOCAL;
    if (item == '2' || item == '6') {
      sym->section = kam_abs_section();
    } else if (!is_special(sec) && item != '0') {
      const bool code = item == '3' || item == '7';
      const flagword mine = code ? KAM_SEC_CODE : KAM_SEC_DATA;
      const flagword other = code ? KAM_SEC_DATA : KAM_SEC_CODE;
      // One section is not marked as both code and data. If a code symbol arrives for a section
      // already marked as data, it goes to a second section with the same name, address and size
      // but the code flag instead.
      if (sec->flags & other) {
        if (alternate == nullptr) {
          // Looks for a same-named section made by an earlier record before creating another. The
          // result is kept in alternate, so later symbols of this record skip the search.
          for (asection* s = sec->next; s != nullptr; s = s->next)
            if (strcmp(s->name, sec->name) == 0) {
              alternate = s;
              break;
            }
          if (alternate == nullptr) {
            alternate = kam_create_section_with_flags(abfd, sec->name, (sec->flags & ~other) | mine);
            if (alternate == nullptr) return false;
            alternate->vma = sec->vma;
            if (!kam_set_section_lma(alternate, sec->vma)) return false;
            alternate->size = sec->size;
          }
        }
        sym->section = alternate;
      } else {
        sec->flags |= mine;
      }
    }
    if (p >= end) return false;
    kam_vma value;
    if (!get_number(&p, end, &value)) return false;
    // The file holds full addresses while symbols keep offsets: 0x1010 in a section at 0x1000
    // becomes 0x10. The section's range therefore has to be known before its symbols, and the
    // emitter writes records in that order.
    sym->value = value - sec->vma;
  }
  return true;
}

// Reads records until the text ends, and returns true only if no record was rejected and the
// reader did not fail. Every way out of the loop is a break, so the reader from malloc is freed at
// a single place.
bool parse_file(kam* abfd) {
  auto* r = static_cast<kam_text_reader*>(malloc(sizeof(kam_text_reader)));
  if (r == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  bool ok = false;
  if (_kam_text_reader_start(r, abfd, 0)) {
    for (;;) {
      int c;
      // Whatever stands between records, line ends included, is skipped up to the next '%'. A
      // negative value means end or error, and r->failed tells the two apart.
      do c = _kam_text_reader_get(r);
      while (c >= 0 && c != '%');
      if (c < 0) {
        ok = !r->failed;
        break;
      }
      char hdr[5];
      if (!_kam_text_reader_read(r, hdr, 5)) break;
      // A '%' not followed by two hex digits ends the reading without an error, and what was read
      // up to then is kept.
      if (!c_isxdigit(static_cast<unsigned char>(hdr[0])) ||
          !c_isxdigit(static_cast<unsigned char>(hdr[1]))) {
        ok = true;
        break;
      }
      const unsigned length = hex_value(static_cast<unsigned char>(hdr[0])) * 16 +
                              hex_value(static_cast<unsigned char>(hdr[1]));
      // The length counts the five characters in hdr, so less than 5 is impossible. Without this
      // test the unsigned subtraction below would wrap to a huge body length.
      if (length < 5 || length - 5 > kMaxBody) {
        kam_set_error(KAM_E_BAD_VALUE);
        break;
      }
      const unsigned body_len = length - 5;
      char body[kMaxBody + 1];
      if (!_kam_text_reader_read(r, body, body_len)) break;
      body[body_len] = '\0';
      // The checksum covers the length, the type and the body.
      if (!c_isxdigit(static_cast<unsigned char>(hdr[3])) ||
          !c_isxdigit(static_cast<unsigned char>(hdr[4]))) {
        kam_set_error(KAM_E_BAD_VALUE);
        break;
      }
      // The two checksum digits are themselves left out of the sum, and only its low 8 bits are
      // compared.
      unsigned sum = char_value[static_cast<unsigned char>(hdr[0])] +
                     char_value[static_cast<unsigned char>(hdr[1])] +
                     char_value[static_cast<unsigned char>(hdr[2])];
      for (unsigned i = 0; i < body_len; i++) sum += char_value[static_cast<unsigned char>(body[i])];
      const unsigned found = hex_value(static_cast<unsigned char>(hdr[3])) * 16 +
                             hex_value(static_cast<unsigned char>(hdr[4]));
      if ((sum & 0xff) != found) {
        kam_set_error(KAM_E_BAD_VALUE);
        break;
      }
      if (!parse_record(abfd, static_cast<unsigned char>(hdr[2]), body, body + body_len)) {
        // Keeps a more telling error, such as running out of memory, and turns a missing or
        // truncation error into a bad value.
        if (kam_current_error() == KAM_E_OK || kam_current_error() == KAM_E_TRUNCATED)
          kam_set_error(KAM_E_BAD_VALUE);
        break;
      }
    }
  }
  free(r);
  return ok;
}

// The copy between a section's bytes and the store, in either direction.
bool move_bytes(kam* abfd, asection* sec, kam_byte* buffer, file_ptr offset, kam_size_type count,
                bool get) {
  // Only sections that are allocated or loaded have contents in the store, so both directions
  // refuse the rest before touching any byte.
  if ((sec->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) == 0) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (offset < 0) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  kam_vma address = sec->vma + static_cast<kam_vma>(offset);
  for (kam_size_type i = 0; i < count; i++, address++) {
    if (get) {
      tekhex_chunk* c = find_chunk(abfd, address, false);
      // Reading never creates chunks; addresses that nothing was stored at come back as 0.
      buffer[i] = c != nullptr ? c->data[address & (kChunkSize - 1)] : 0;
    } else if (!store_byte(abfd, address, buffer[i])) {
      return false;
    }
  }
  return true;
}

// Appends a number field in the fewest digits.
char* put_number(char* p, kam_vma value) {
  static const char digit[] = "0123456789ABCDEF";
  // Counts the digits needed, at least one: 0 becomes "10" and 0x1234 becomes "41234". Stopping at
  // 16 avoids a shift by the full 64 bits, and masking the length then writes 16 as '0', as
  // get_number expects.
  unsigned n = 1;
  while (n < 16 && (value >> (4 * n)) != 0) n++;
  *p++ = digit[n & 0xf];
  for (int i = static_cast<int>(n) - 1; i >= 0; i--) *p++ = digit[(value >> (4 * i)) & 0xf];
  return p;
}

char* put_name(char* p, const char* name) {
  static const char digit[] = "0123456789ABCDEF";
  size_t n = strlen(name);
  // A length digit of 0 would mean 16, so an empty name cannot be written as such. It goes out as
  // the one-character name "$" and reads back as that.
  if (n == 0) {
    *p++ = '1';
    *p++ = '$';
    return p;
  }
  // Longer names are cut to their first 16 characters, with '0' as the length digit, so names that
  // differ only after that become equal in the output.
  if (n > 16) n = 16;
  *p++ = digit[n & 0xf];
  memcpy(p, name, n);
  return p + n;
}

// Writes one record; false (with the library error set) on a short write.
bool out(kam* abfd, int type, const char* body, const char* end) {
  static const char digit[] = "0123456789ABCDEF";
  // The 5 stands for two length digits, the type and two checksum digits; '%' and the newline are
  // not counted. A full block at 0x1000 has 5 + 64 body characters, giving 74, written as 4A.
  const unsigned length = static_cast<unsigned>(end - body) + 5;
  char header[6];
  header[0] = '%';
  header[1] = digit[(length >> 4) & 0xf];
  header[2] = digit[length & 0xf];
  header[3] = static_cast<char>(type);
  unsigned sum = char_value[static_cast<unsigned char>(header[1])] +
                 char_value[static_cast<unsigned char>(header[2])] +
                 char_value[static_cast<unsigned char>(header[3])];
  for (const char* p = body; p < end; p++) sum += char_value[static_cast<unsigned char>(*p)];
  header[4] = digit[(sum >> 4) & 0xf];
  header[5] = digit[sum & 0xf];
  if (kam_write_bytes(header, 6, abfd) != 6) return false;
  const kam_size_type n = static_cast<kam_size_type>(end - body);
  if (kam_write_bytes(body, n, abfd) != n) return false;
  return kam_write_bytes("\n", 1, abfd) == 1;
}

// The kind digit of a symbol class letter; 0 for symbols left out.
char kind_digit(const asymbol* sym, int letter) {
  // The digits returned are the item digits parse_record understands, so a symbol written here
  // reads back with the same binding.
  switch (letter) {
    case 'A': return '2';
    case 'B': case 'D': case 'O': return '4';
    case 'T': return '3';
    case 'a': return '6';
    case 'b': case 'd': case 'o': return '8';
    case 't': return '7';
    case 'w': case 'v': return 0;  // weak undefined: nothing to define
    default: break;
  }
  // Other classes (read-only data, weak definitions, ...) take their kind
  // from their section.
  const bool global = letter >= 'A' && letter <= 'Z';
  // An upper-case letter means global. A class such as 'R' in a section without the code flag
  // becomes '4', and its local form 'r' becomes '8'.
  if (kam_is_abs_section(sym->section)) return global ? '2' : '6';
  if (sym->section->flags & KAM_SEC_CODE) return global ? '3' : '7';
  return global ? '4' : '8';
}

}  // namespace

// Fills the weights once: digits 0 to 9, capitals 10 to 35, four punctuation marks 36 to 39, small
// letters 40 to 65. Case matters, since 'A' counts 10 and 'a' counts 40. Reading and writing both
// call this before any checksum.
void tekhex_init_char_values() {
  static bool done = false;
  if (done) return;
  hex_table_setup();
  for (int c = '0'; c <= '9'; c++) char_value[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'A'; c <= 'Z'; c++) char_value[c] = static_cast<unsigned char>(c - 'A' + 10);
  for (int c = 'a'; c <= 'z'; c++) char_value[c] = static_cast<unsigned char>(c - 'a' + 40);
  char_value[static_cast<unsigned char>('$')] = 36;
  char_value[static_cast<unsigned char>('%')] = 37;
  char_value[static_cast<unsigned char>('.')] = 38;
  char_value[static_cast<unsigned char>('_')] = 39;
  done = true;
}

// Gives the file an empty store and symbol list. The probe uses it too, so files being read and
// files being written start from the same state.
bool tekhex_begin_format(kam* abfd) {
  tekhex_init_char_values();
  auto* d = static_cast<tekhex_data*>(kam_obj_alloc_zeroed(abfd, sizeof(tekhex_data)));
  if (d == nullptr) return false;
  abfd->private_data = d;
  return true;
}

// Tests four characters first and then parses the entire file, so a bad checksum or record later
// on also means the format is not recognised. On success the store, sections and symbols are
// already in place.
kam_probe_cleanup tekhex_probe_format(kam* abfd) {
  tekhex_init_char_values();
  char b[4];
  if (kam_set_position(abfd, 0, SEEK_SET) != 0 || kam_read_bytes(b, 4, abfd) != 4) return nullptr;
  if (b[0] != '%' || !c_isxdigit(static_cast<unsigned char>(b[1])) ||
      !c_isxdigit(static_cast<unsigned char>(b[2])) || !c_isxdigit(static_cast<unsigned char>(b[3])))
    return nullptr;
  // Taken before anything else is allocated, so releasing it also drops what the parse allocated
  // afterwards. private_data is cleared on that path because it would point into the released
  // memory.
  void* marker = kam_obj_alloc(abfd, 1);
  if (marker == nullptr || !tekhex_begin_format(abfd)) return nullptr;
  if (!parse_file(abfd)) {
    abfd->private_data = nullptr;
    kam_obj_release(abfd, marker);
    return nullptr;
  }
  return _kam_probe_cleanup_none;
}

bool tekhex_read_section_bytes(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                               kam_size_type count) {
  return move_bytes(abfd, sec, static_cast<kam_byte*>(buffer), offset, count, true);
}

bool tekhex_write_section_bytes(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                kam_size_type count) {
  // The const_cast is sound because move_bytes only reads the buffer when get is false. The bytes
  // go to the store; the file gets them when tekhex_emit_format runs.
  return move_bytes(abfd, sec, static_cast<kam_byte*>(const_cast<void*>(data)), offset, count,
                    false);
}

long tekhex_symtab_space_needed(kam* abfd) {
  // The extra entry holds the null pointer that ends the table, so a file without symbols still
  // needs room for one pointer.
  return static_cast<long>((abfd->out_symbol_count + 1) * sizeof(asymbol*));
}

long tekhex_read_symbols(kam* abfd, asymbol** array) {
  // The list is newest first; the table is in reading order.
  const unsigned n = abfd->out_symbol_count;
  // Fills the table from the back: with three symbols the newest lands at index 2 and the oldest
  // at index 0.
  unsigned i = n;
  for (tekhex_symbol* s = tekhex_of(abfd)->symbols; s != nullptr && i > 0; s = s->next)
    array[--i] = &s->symbol;
  array[n] = nullptr;
  return n;
}

// Allocates the whole tekhex_symbol but returns its inner symbol. It does not join the file's list
// or count here; parse_record does that for symbols it reads.
asymbol* tekhex_new_symbol(kam* abfd) {
  auto* s = static_cast<tekhex_symbol*>(kam_obj_alloc_zeroed(abfd, sizeof(tekhex_symbol)));
  if (s == nullptr) return nullptr;
  s->symbol.owner = abfd;
  return &s->symbol;
}

void tekhex_describe_symbol(kam* abfd, void* stream, asymbol* sym, int style) {
  FILE* f = static_cast<FILE*>(stream);
  // Style 0 prints the bare name and style 2 the value, flags, section and name; other styles
  // print nothing.
  if (style == 0) {
    fprintf(f, "%s", sym->name);
  } else if (style == 2) {
    kam_print_value_and_flags(abfd, f, sym);
    fprintf(f, " %-5s %s", sym->section->name, sym->name);
  }
}

void tekhex_symbol_summary(kam*, asymbol* sym, kam_symbol_summary* out) {
  kam_fill_symbol_summary(sym, out);
}

bool tekhex_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach) {
  // The generic routine runs in every case, so its effect on the file is kept; only its failure is
  // overlooked, and only for an unknown architecture.
  const bool ok = _kam_generic_choose_arch_mach(abfd, arch, mach);
  return arch == kam_arch_unknown ? true : ok;
}

int tekhex_headers_size(kam*, kam_link_info*) { return 0; }

// Writes data, then section ranges, then symbols, then the closing record. Data records follow the
// chunk list, newest first, and need no address order because each carries its own address.
bool tekhex_emit_format(kam* abfd) {
  tekhex_init_char_values();
  static const char digit[] = "0123456789ABCDEF";
  char body[kMaxBody + 1];
  for (tekhex_chunk* c = tekhex_of(abfd)->chunks; c != nullptr; c = c->next)
    for (unsigned b = 0; b < kBlocks; b++) {
      // A block that never got a nonzero byte is left out and reads back as zeros. One nonzero
      // byte is enough for all 32 bytes to be written.
      if (!c->written[b]) continue;
      char* p = put_number(body, c->base + b * kBlockSize);
      for (unsigned i = 0; i < kBlockSize; i++) {
        const kam_byte v = c->data[b * kBlockSize + i];
        *p++ = digit[v >> 4];
        *p++ = digit[v & 0xf];
      }
      if (!out(abfd, '6', body, p)) return false;
    }
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    // A section .text at 0x1000 with size 0x20 gives the body "5.text14100041020": the name, item
    // 1, the start and the address past the end.
    char* p = put_name(body, s->name);
    *p++ = '1';
    p = put_number(p, s->vma);
    p = put_number(p, s->vma + s->size);
    if (!out(abfd, '3', body, p)) return false;
  }
  for (unsigned i = 0; abfd->out_symbols != nullptr && i < abfd->out_symbol_count; i++) {
    asymbol* sym = abfd->out_symbols[i];
    if (sym == nullptr) continue;
    const int letter = kam_symbol_type_char(sym);
    if (letter == '?') continue;
    // Common and undefined symbols have no item digit in this format, so one of them fails the
    // whole write, whereas a '?' symbol is merely left out.
    if (letter == 'C' || letter == 'U') {
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return false;
    }
    const char kind = kind_digit(sym, letter);
    if (kind == 0) continue;
    char* p = put_name(body, sym->section->name);
    *p++ = kind;
    p = put_name(p, sym->name);
    // Turns the section offset back into a full address, the reverse of the subtraction in
    // parse_record.
    p = put_number(p, sym->section->vma + sym->value);
    if (!out(abfd, '3', body, p)) return false;
  }
  // The closing record is constant: length 07, type 8, checksum 10 and the body "10", a one-digit
  // zero. The weights 0 + 7 + 8 + 1 + 0 make 16, which is hex 10.
  return kam_write_bytes("%0781010\n", 9, abfd) == 9;
}
