// Image comparison helpers for the simple formats.

#include "format_compare.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace fmtcmp {

// Makes images comparable however their bytes were split into records: 0x100+4 followed by 0x104+2
// becomes 0x100+6. Runs with a gap between them or that overlap stay separate, and the stable sort
// keeps runs at the same address in their original order.
image normalize(image runs) {
  std::stable_sort(runs.begin(), runs.end(),
                   [](const run& a, const run& b) { return a.address < b.address; });
  image out;
  for (run& r : runs) {
    // An empty run carries no bytes, and keeping it would make otherwise equal images differ.
    if (r.bytes.empty()) continue;
    if (!out.empty() && out.back().address + out.back().bytes.size() == r.address)
      out.back().bytes.insert(out.back().bytes.end(), r.bytes.begin(), r.bytes.end());
    else
      out.push_back(std::move(r));
  }
  return out;
}

std::string describe(const image& img) {
  std::string s;
  // Large enough for two 64-bit hex numbers with their prefixes, the separator and the plus sign.
  // A zero address prints as plain 0, since %# adds no prefix to zero.
  char buf[64];
  for (const run& r : img) {
    snprintf(buf, sizeof buf, "%s%#llx+%#zx", s.empty() ? "" : " ",
             static_cast<unsigned long long>(r.address), r.bytes.size());
    s += buf;
  }
  return s;
}

std::vector<std::string> text_records(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    // A last line without a newline still counts; i then passes the end and stops the loop.
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    i = j + 1;
  }
  return out;
}

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of the hexadecimal text S; false on an odd length or a non-digit.
bool hex_bytes(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    const int a = digit(s[i]), b = digit(s[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<uint8_t>(a * 16 + b));
  }
  return true;
}

// LINE is a zero-based index into the text_records result, so the number in the message counts
// non-empty lines from 1. Returning false lets a decoder report and leave in one statement.
bool fail(std::string* error, size_t line, const std::string& what) {
  *error = "record " + std::to_string(line + 1) + ": " + what;
  return false;
}

}  // namespace

// Walks the records in order, with BASE carrying the upper address from one record to the data
// records after it. Runs are collected as they come and normalized only at the end, so after a
// failure *OUT may hold a partial, unsorted image.
bool decode_ihex(const std::string& text, image* out, uint64_t* start, std::string* error) {
  out->clear();
  *start = 0;
  uint64_t base = 0;
  const std::vector<std::string> recs = text_records(text);
  bool ended = false;
  for (size_t n = 0; n < recs.size(); n++) {
    const std::string& r = recs[n];
    if (ended) return fail(error, n, "after the end record");
    std::vector<uint8_t> b;
    // Eleven characters are the colon and five bytes: count, two address bytes, type and checksum.
    // The check makes b[0] to b[3] readable below.
    if (r.size() < 11 || r[0] != ':' || !hex_bytes(r.substr(1), &b)) return fail(error, n, "malformed");
    if (b.size() != b[0] + 5u) return fail(error, n, "length");
    unsigned sum = 0;
    for (uint8_t v : b) sum += v;
    // The checksum byte brings the sum of all bytes to a multiple of 256: for :00000001FF it is
    // 0x01 + 0xff = 0x100.
    if ((sum & 0xff) != 0) return fail(error, n, "checksum");
    const unsigned count = b[0], addr = b[1] * 256u + b[2], type = b[3];
    const uint8_t* d = b.data() + 4;
    switch (type) {
      case 0:
        out->push_back({base + addr, std::vector<uint8_t>(d, d + count)});
        // The 16-bit offset must not wrap: 0x10 bytes at 0xfff0 end exactly at 0x10000 and pass,
        // 0x11 bytes do not.
        if (addr + count > 0x10000) return fail(error, n, "crosses a 64 KiB block");
        break;
      case 1: ended = true; break;
      // A segment base counts 16-byte units, so 0x1000 gives 0x10000.
      case 2: if (count != 2) return fail(error, n, "segment length"); base = (d[0] * 256u + d[1]) << 4; break;
      // A linear base is the upper half of a 32-bit address, so 0x1000 gives 0x10000000.
      case 4: if (count != 2) return fail(error, n, "linear length"); base = static_cast<uint64_t>(d[0] * 256u + d[1]) << 16; break;
      // The start is a segment and offset pair, flattened as segment * 16 + offset.
      case 3: if (count != 4) return fail(error, n, "start length"); *start = ((d[0] * 256u + d[1]) << 4) + d[2] * 256u + d[3]; break;
      case 5: if (count != 4) return fail(error, n, "start length"); *start = (uint64_t{d[0]} << 24) | (d[1] << 16) | (d[2] << 8) | d[3]; break;
      default: return fail(error, n, "type");
    }
  }
  if (!ended) return fail(error, recs.size(), "no end record");
  *out = normalize(*out);
  return true;
}

// Each S-record carries its full address, so unlike decode_ihex no base is kept between records.
bool decode_srec(const std::string& text, image* out, uint64_t* start, std::string* error) {
  out->clear();
  *start = 0;
  const std::vector<std::string> recs = text_records(text);
  bool ended = false;
  for (size_t n = 0; n < recs.size(); n++) {
    const std::string& r = recs[n];
    // Skipped before the ENDED test, so symbol lines may also follow the end record.
    if (r[0] == '$' || r[0] == ' ') continue;  // the symbol block
    if (ended) return fail(error, n, "after the end record");
    std::vector<uint8_t> b;
    if (r.size() < 4 || r[0] != 'S' || !hex_bytes(r.substr(2), &b)) return fail(error, n, "malformed");
    // The count byte covers everything after itself: address, data and checksum.
    if (b.size() != b[0] + 1u) return fail(error, n, "length");
    unsigned sum = 0;
    for (uint8_t v : b) sum += v;
    // The checksum is the ones' complement of the other bytes' sum, so the total ends in 0xff: for
    // S9030000FC it is 0x03 + 0xfc.
    if ((sum & 0xff) != 0xff) return fail(error, n, "checksum");
    const char t = r[1];
    // The number of address bytes, fixed by the type digit. Types 5 and 6 are only checked for
    // form; their value is not compared with the number of records.
    unsigned ab = 0;
    switch (t) {
      case '0': case '1': case '9': case '5': ab = 2; break;
      case '2': case '8': case '6': ab = 3; break;
      case '3': case '7': ab = 4; break;
      default: return fail(error, n, "type");
    }
    // Room for the count byte, the address and the checksum; the data range below depends on it.
    if (b.size() < ab + 2) return fail(error, n, "too short");
    uint64_t addr = 0;
    for (unsigned i = 0; i < ab; i++) addr = addr << 8 | b[1 + i];
    if (t >= '1' && t <= '3')
      out->push_back({addr, std::vector<uint8_t>(b.begin() + 1 + ab, b.end() - 1)});
    else if (t >= '7') {
      *start = addr;
      ended = true;
    }
  }
  if (!ended) return fail(error, recs.size(), "no end record");
  *out = normalize(*out);
  return true;
}

namespace {

// Collects the non-empty sections that have every flag in NEED. A failed read discards the whole
// image, so a partial one cannot pass for the real contents.
image sections_of(kam* abfd, flagword need) {
  image img;
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & need) != need || s->size == 0) continue;
    run r;
    r.address = kam_section_lma(s);
    r.bytes.resize(s->size);
    if (!kam_fetch_section_data(abfd, s, r.bytes.data(), 0, s->size)) return {};
    img.push_back(std::move(r));
  }
  return normalize(img);
}

}  // namespace

// An unreadable file and one without matching sections both give an empty image, so a caller
// should check for that before comparing two results.
image elf_load_image(const std::string& path) {
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd == nullptr) return {};
  image img;
  if (kam_recognize_format(abfd, kam_kind_object))
    img = sections_of(abfd, KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS);
  kam_close_after_done(abfd);
  return img;
}

// Returns 0 on failure, which looks the same as an entry point of 0.
uint64_t elf_entry(const std::string& path) {
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd == nullptr) return 0;
  uint64_t e = kam_recognize_format(abfd, kam_kind_object) ? abfd->start_address : 0;
  kam_close_after_done(abfd);
  return e;
}

image library_image(const std::string& path, const char* target, std::string* error,
                    uint64_t* start) {
  kam* abfd = kam_open_for_reading(path.c_str(), target);
  if (abfd == nullptr) {
    *error = kam_error_text(kam_current_error());
    return {};
  }
  image img;
  if (!kam_recognize_format(abfd, kam_kind_object)) {
    *error = kam_error_text(kam_current_error());
  } else {
    // KAM_SEC_ALLOC is not asked for here, unlike in elf_load_image. *START is set once the format
    // is recognized, even if no section qualifies.
    img = sections_of(abfd, KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS);
    if (start != nullptr) *start = abfd->start_address;
    if (img.empty()) *error = "no loaded sections";
  }
  kam_close_after_done(abfd);
  return img;
}

bool objcopy_to(const std::string& elf, const std::string& format, const std::string& out,
                std::string* error, bool* unsupported) {
  *unsupported = false;
  // The tool's error text tells a format it does not know from a real failure, so a test can treat
  // the two differently.
  vktest::run_result r = vktest::run({"llvm-objcopy", "-O", format, elf, out});
  if (r.status == 0) return true;
  *error = r.err;
  *unsupported = r.err.find("invalid output format") != std::string::npos;
  return false;
}

std::string link_program(const std::string& triple, const std::string& source,
                         const std::string& dir, const std::string& out) {
  // The object name is fixed, so a second call with the same DIR overwrites the first object.
  const std::string obj = dir + "/prog.o";
  vktest::run_result cc =
      vktest::compile_c(triple, source, obj, {"-O1", "-ffreestanding", "-fno-builtin"});
  if (cc.status != 0) return "clang: " + cc.err;
  // No start file or library is linked in, so SOURCE has to define _start itself.
  vktest::run_result ld = vktest::run({"ld.lld", "-static", "-e", "_start", obj, "-o", out});
  if (ld.status != 0) return "ld.lld: " + ld.err;
  return "";
}

}  // namespace fmtcmp
