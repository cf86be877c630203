// The simple formats case by case: what the writers make of sections at
// chosen addresses, what the readers make of small hand-written files, and
// the messages for damaged ones.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/format_compare.h"
#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/simple_formats.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

// Tests the small object formats in both directions: write_file builds an output from a list of
// sections and symbols, and open_text puts text in a file and has the library recognise it. The
// record builders work out lengths and checksums without the library, so they serve both as input
// for the readers and as expected output of the writers. Writer settings such as the S-record
// length and the Verilog word width are global variables, which the fixture resets around each
// test. Library messages are captured while a file is opened, or by the test itself around a
// write.
constexpr flagword kLoaded = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;

// The one address serves as both load and virtual address, and the default flags describe a loaded
// section with contents. For a section without contents the bytes supply only the size.
struct sec {
  std::string name;
  uint64_t lma;
  std::vector<uint8_t> bytes;
  flagword flags = kLoaded;
};

// Values wrap after 255, so counting(300) has 0 again at index 256; counting(4, 16) gives 10 11 12
// 13 in hex.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// When ok is false, error holds the library's text. The file is read back even after a failed
// write, but not when the open failed.
struct written {
  bool ok = false;
  std::string text;
  std::string error;
};

// Writes SECTIONS into PATH with VEC; SYMBOLS name (section, value) pairs.
written write_file(const std::string& path, const kam_format_vector* vec, const std::vector<sec>& sections,
                   uint64_t start = 0,
                   const std::vector<std::pair<std::string, std::pair<std::string, uint64_t>>>& symbols = {}) {
  written w;
  kam* o = kam_open_for_writing(path.c_str(), vec->name);
  if (o == nullptr) {
    w.error = kam_error_text(kam_current_error());
    return w;
  }
  o->target = vec;
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(kam_assign_format(o, kam_kind_object));
  kam_set_start_address(o, start);
  // Kept in the order of the input list, so that the contents loop below can pair section i with
  // its handle.
  std::vector<asection*> made;
  for (const sec& s : sections) {
    asection* os = kam_create_section_with_flags(o, s.name.c_str(), s.flags);
    EXPECT_NE(os, nullptr);
    kam_assign_section_size(os, s.bytes.size());
    os->vma = s.lma;
    kam_set_section_lma(os, s.lma);
    // No input file stands behind these sections, so each one is its own output section.
    os->output_section = os;
    made.push_back(os);
  }
  if (!symbols.empty()) {
    auto** table = static_cast<asymbol**>(kam_obj_alloc(o, symbols.size() * sizeof(asymbol*)));
    for (size_t i = 0; i < symbols.size(); i++) {
      asymbol* y = o->target->new_symbol(o);
      // The name is copied with its terminating null into the output's own memory, so the symbol
      // does not depend on the caller's vector.
      char* name = static_cast<char*>(kam_obj_alloc(o, symbols[i].first.size() + 1));
      memcpy(name, symbols[i].first.c_str(), symbols[i].first.size() + 1);
      y->name = name;
      y->flags = KAM_SYM_GLOBAL;
      // The lookup is by name, so the sections must exist before the symbols are made. The value
      // is relative to the section: 0x1b in a section at 0x100 means address 0x11b.
      y->section = kam_find_section(o, symbols[i].second.first.c_str());
      y->value = symbols[i].second.second;
      table[i] = y;
    }
    kam_give_symbol_table(o, table, static_cast<unsigned>(symbols.size()));
  }
  bool ok = true;
  // Stops at the first failure, so that the error reported below belongs to that write. Sections
  // that are empty or have no contents are sized but get no data.
  for (size_t i = 0; i < sections.size() && ok; i++)
    if (!sections[i].bytes.empty() && (sections[i].flags & KAM_SEC_HAS_CONTENTS))
      ok = kam_put_section_data(o, made[i], sections[i].bytes.data(), 0, sections[i].bytes.size());
  // After a failed write the error text is taken first and the handle is then closed without
  // finishing the file. Once kam_finish_and_close has been called the handle is not touched again,
  // whether it succeeded or not.
  if (!ok) {
    w.error = kam_error_text(kam_current_error());
    kam_close_after_done(o);
  } else if (!kam_finish_and_close(o)) {
    w.error = kam_error_text(kam_current_error());
  } else {
    w.ok = true;
  }
  // Reading /dev/full gives endless zero bytes, so reading it back would not end.
  if (path != "/dev/full") w.text = vktest::read_file(path);
  return w;
}

// An Intel Hex record with its checksum.
std::string ihex(unsigned count, unsigned address, unsigned type, const std::vector<uint8_t>& data = {}) {
  char buf[16];
  std::string r = ":";
  // The sum covers count, both address bytes, type and data. The address must fit in 16 bits, and
  // count is used as given, not taken from the data's size.
  unsigned sum = count + (address >> 8) + (address & 0xff) + type;
  snprintf(buf, sizeof buf, "%02X%04X%02X", count, address, type);
  r += buf;
  for (uint8_t b : data) {
    snprintf(buf, sizeof buf, "%02X", b);
    r += buf;
    sum += b;
  }
  // The checksum brings the sum of all bytes to 0 modulo 256. For ihex(2, 0, 2, {0x10, 0x00}) the
  // sum is 0x14 and the checksum EC, giving ":020000021000EC". The outer mask turns 0x100 into 00
  // when the low byte of the sum is 0.
  snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xff)) & 0xff);
  return r + buf;
}

// An S-record with its checksum.
std::string srec(char type, unsigned address_bytes, uint64_t address, const std::vector<uint8_t>& data = {}) {
  char buf[20];
  // The count covers the address, the data and the checksum byte itself, and must fit in two hex
  // digits.
  const unsigned count = address_bytes + static_cast<unsigned>(data.size()) + 1;
  std::string r = std::string("S") + type;
  snprintf(buf, sizeof buf, "%02X", count);
  r += buf;
  unsigned sum = count;
  for (unsigned i = 0; i < address_bytes; i++) {
    // Takes the address bytes from the highest down: 0x123456 in three bytes gives 12, 34, 56.
    const unsigned b = static_cast<unsigned>(address >> (8 * (address_bytes - 1 - i))) & 0xff;
    snprintf(buf, sizeof buf, "%02X", b);
    r += buf;
    sum += b;
  }
  for (uint8_t b : data) {
    snprintf(buf, sizeof buf, "%02X", b);
    r += buf;
    sum += b;
  }
  // The checksum is the complement of the sum's low byte, and the type digit is not part of the
  // sum. For srec('1', 2, 0x100, {1, 2, 3, 4}) the sum is 7 + 1 + 10 = 0x12, so the record ends in
  // ED.
  snprintf(buf, sizeof buf, "%02X", ~sum & 0xff);
  return r + buf;
}

// A Tektronix record of TYPE with BODY and its checksum.
std::string tek(char type, const std::string& body) {
  // The checksum adds these per-character values, not bytes decoded from digit pairs, so letters
  // in names count too and upper and lower case differ.
  auto value = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 40;
    return c == '$' ? 36 : c == '%' ? 37 : c == '.' ? 38 : c == '_' ? 39 : 0;
  };
  char len[3];
  // The length counts all characters after the percent sign: the body plus two length digits, the
  // type and two checksum digits. The termination record "%0781010" has the body "10", so its
  // length is 07, and its characters sum to 0 + 7 + 8 + 1 + 0 = 16, written as checksum 10.
  snprintf(len, sizeof len, "%02X", static_cast<unsigned>(body.size() + 5) & 0xff);
  unsigned sum = 0;
  for (char c : std::string(len) + type + body) sum += value(c);
  char head[8];
  snprintf(head, sizeof head, "%%%s%c%02X", len, type, sum & 0xff);
  return head + body;
}

// Owns the handle and closes it at the end of the scope. It is filled through a pointer and should
// not be copied, since both copies would close the same handle.
struct opened {
  kam* abfd = nullptr;
  std::string messages;
  kam_error_type error = KAM_E_OK;  // when not recognised
  ~opened() {
    if (abfd != nullptr) kam_close_after_done(abfd);
  }
};

// Opens TEXT (written to a file) as TARGET; NULL when not recognised.
void open_text(opened* out, const std::string& path, const std::string& text, const char* target) {
  vktest::write_file(path, text);
  // The capture has to be in place before the open and the probe, whose messages the tests check.
  objtest::reporter_capture cap;
  kam* abfd = kam_open_for_reading(path.c_str(), target);
  // A failure here returns from this helper only. The caller's handle stays null, which is why the
  // tests check it again before using it.
  ASSERT_NE(abfd, nullptr);
  if (kam_recognize_format(abfd, kam_kind_object)) {
    out->abfd = abfd;
  } else {
    // Taken before the close, which may change the current error.
    out->error = kam_current_error();
    kam_close_after_done(abfd);
  }
  out->messages = cap.text;
}

// Gives the sections in file order as name@address+size, separated by spaces, such as
// ".sec1@0x10+2 .sec2@0x20+1". The size is decimal, and address 0 appears as plain "0" because the
// # flag adds no 0x to zero.
std::string section_list(kam* abfd) {
  std::string s;
  char buf[80];
  for (asection* x = abfd->sections; x != nullptr; x = x->next) {
    snprintf(buf, sizeof buf, "%s%s@%#llx+%llu", s.empty() ? "" : " ", x->name,
             static_cast<unsigned long long>(kam_section_lma(x)),
             static_cast<unsigned long long>(x->size));
    s += buf;
  }
  return s;
}

// The default count means the rest of the section from the offset, which must not exceed the size
// or the subtraction would wrap. A missing section and a failed read both give an empty vector, so
// callers compare with bytes that are not empty.
std::vector<uint8_t> contents(kam* abfd, const char* name, uint64_t offset = 0, uint64_t count = ~0ull) {
  asection* s = kam_find_section(abfd, name);
  if (s == nullptr) return {};
  if (count == ~0ull) count = s->size - offset;
  std::vector<uint8_t> v(count);
  if (!kam_fetch_section_data(abfd, s, v.data(), static_cast<file_ptr>(offset), count)) return {};
  return v;
}

class SimpleFormats : public testing::Test {
 protected:
  void SetUp() override {
    objtest::reset_library();
    _srec_reset_settings_for_tests();
    _verilog_reset_settings_for_tests();
  }
  // Resetting here as well keeps a changed setting, such as forced S3 records, from reaching tests
  // of other fixtures in the same process.
  void TearDown() override {
    _srec_reset_settings_for_tests();
    _verilog_reset_settings_for_tests();
  }
  vktest::scratch_dir dir_;
};

// ---------------------------------------------------------------------------
// Raw binary.

TEST_F(SimpleFormats, BinaryInputIsOneBlockWithThreeSymbols) {
  // The empty file is tested too: it still has to give a .data section, of size 0, and all three
  // symbols.
  for (const std::string& data : {std::string("0123456789"), std::string()}) {
    const std::string path = dir_.file("blob.bin");
    opened f;
    open_text(&f, path, data, "binary");
    ASSERT_NE(f.abfd, nullptr);
    EXPECT_EQ(section_list(f.abfd), ".data@0+" + std::to_string(data.size()));
    // The reported space has to cover four slots, three symbols and the null that ends the table,
    // because the last check of the loop reads syms[3].
    std::vector<asymbol*> syms(static_cast<size_t>(f.abfd->target->symtab_space_needed(f.abfd)) / sizeof(asymbol*));
    ASSERT_EQ(f.abfd->target->read_symbols(f.abfd, syms.data()), 3);
    // The whole path goes into the name, with each character that is not a letter or digit made an
    // underscore: "/tmp/x/blob.bin" gives "_binary__tmp_x_blob_bin_start".
    std::string mangled = "_binary_" + path + "_start";
    for (char& c : mangled)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    EXPECT_EQ(std::string(syms[0]->name), mangled);
    // The block starts at address 0, so the second symbol's value equals the file's size.
    EXPECT_EQ(syms[1]->value, data.size());
    EXPECT_TRUE(kam_is_abs_section(syms[2]->section));
    EXPECT_EQ(syms[3], nullptr);
  }
  // Without a target name the raw format never claims a file.
  opened g;
  open_text(&g, dir_.file("plain.txt"), "just text\n", nullptr);
  EXPECT_EQ(g.abfd, nullptr);
}

TEST_F(SimpleFormats, BinaryPlacesSectionsFromTheLowestLoadAddress) {
  const std::string path = dir_.file("out.bin");
  written w = write_file(path, &binary_vec,
                         {{".a", 0x1000, {1, 2}},
                          {".b", 0x1800, {3}},
                          {".bss", 0x800, {0, 0}, KAM_SEC_ALLOC},              // no contents
                          {".gone", 0x400, {9}, kLoaded | KAM_SEC_NEVER_LOAD}});  // never loaded
  ASSERT_TRUE(w.ok) << w.error;
  // File offsets count from 0x1000, the lowest address among sections that are loaded and have
  // contents. So .b lands at 0x1800 - 0x1000 = 0x800 and the file is 0x801 bytes long, with zeros
  // in the gap. The lower addresses of .bss and .gone do not move the base.
  std::vector<uint8_t> expect(0x801, 0);
  expect[0] = 1;
  expect[1] = 2;
  expect[0x800] = 3;
  EXPECT_TRUE(vktest::read_bytes(path) == expect);

  // A section with contents below the loaded ones would lie before the file.
  objtest::reporter_capture cap;
  // Without the load flag .low does not count for the base, which stays 0x1000, yet its contents
  // are still written. Its offset would be 0x10 - 0x1000, below zero.
  written bad = write_file(dir_.file("neg.bin"), &binary_vec,
                           {{".a", 0x1000, {1}}, {".low", 0x10, {2}, KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(cap.text.find("warning: writing section `.low' at huge (ie negative) file offset"), std::string::npos)
      << cap.text;
}

// ---------------------------------------------------------------------------
// Intel Hex.

TEST_F(SimpleFormats, IntelHexAddressRecords) {
  // Address 0x12345 is written as segment 0x1000, which stands for 0x10000, plus offset 0x2345,
  // and its 20 bytes split into records of 16 and 4. Address 0x200000 is too high for a segment
  // and takes a linear record with the upper half 0x0020. Data from 0xFFF8 is cut after 8 bytes,
  // because a record must not run past a 64 KiB block. Start addresses follow the same split:
  // 0x12345 becomes 1000:2345 in a type 3 record, and 0x123456 a type 5 record.
  const struct {
    const char* what;
    uint64_t lma;
    size_t size;
    uint64_t start;
    std::vector<std::string> records;
  } cases[] = {
      {"segment", 0x12345, 20, 0,
       {ihex(2, 0, 2, {0x10, 0x00}), ihex(16, 0x2345, 0, counting(16)), ihex(4, 0x2355, 0, counting(4, 16))}},
      {"linear", 0x200000, 1, 0, {ihex(2, 0, 4, {0x00, 0x20}), ihex(1, 0, 0, {0})}},
      {"block end", 0xFFF8, 16, 0,
       {ihex(8, 0xFFF8, 0, counting(8)), ihex(2, 0, 2, {0x10, 0x00}), ihex(8, 0, 0, counting(8, 8))}},
      {"sign-extended", 0xFFFFFFFF80001000ull, 1, 0, {ihex(2, 0, 4, {0x80, 0x00}), ihex(1, 0x1000, 0, {0})}},
      {"start segment", 0x10, 1, 0x12345, {ihex(1, 0x10, 0, {0}), ihex(4, 0, 3, {0x10, 0x00, 0x23, 0x45})}},
      {"start linear", 0x10, 1, 0x123456, {ihex(1, 0x10, 0, {0}), ihex(4, 0, 5, {0x00, 0x12, 0x34, 0x56})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    written w = write_file(dir_.file("out.hex"), &ihex_vec, {{".d", c.lma, counting(c.size)}}, c.start);
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<std::string> expect = c.records;
    expect.push_back(":00000001FF");
    EXPECT_EQ(fmtcmp::text_records(w.text), expect);
    // The first newline must be the second half of the first CR LF pair; a bare newline before it
    // would have a smaller index.
    EXPECT_EQ(w.text.find('\n'), w.text.find("\r\n") + 1);
  }
  objtest::reporter_capture cap;
  // This is the first address past 32 bits. Unlike the sign-extended case above, its upper half is
  // not a copy of bit 31, so it cannot be shortened to 32 bits.
  written far = write_file(dir_.file("far.hex"), &ihex_vec, {{".d", 0x100000000ull, {1}}});
  EXPECT_FALSE(far.ok);
  EXPECT_NE(cap.text.find("64-bit address 0x100000000 out of range for Intel Hex file"), std::string::npos)
      << cap.text;
}

TEST_F(SimpleFormats, IntelHexReading) {
  // Data records that follow on from each other join into one section, while a gap starts a new
  // one. An address record also starts a new one, even if it changes nothing and the next byte is
  // adjacent. In the extended case the segment base 0x10000 stays in force after the linear
  // record: 0x20000 + 0x10000 + 5 = 0x30005.
  const struct {
    const char* what;
    std::string text;
    std::string sections;
    uint64_t start;
  } cases[] = {
      {"end only", ":00000001FF\n", "", 0},
      {"no end record", ihex(2, 0x10, 0, {1, 2}) + "\n", ".sec1@0x10+2", 0},
      {"contiguous", ihex(16, 0, 0, counting(16)) + "\r\n" + ihex(16, 0x10, 0, counting(16)) + "\r\n:00000001FF\r\n",
       ".sec1@0+32", 0},
      {"gap", ihex(16, 0, 0, counting(16)) + "\n" + ihex(1, 0x20, 0, {1}) + "\n", ".sec1@0+16 .sec2@0x20+1", 0},
      {"address record between", ihex(1, 0, 0, {1}) + "\n" + ihex(2, 0, 4, {0, 0}) + "\n" + ihex(1, 1, 0, {2}) + "\n",
       ".sec1@0+1 .sec2@0x1+1", 0},
      {"empty data record", ihex(0, 0x40, 0, {}) + "\n:00000001FF\n", "", 0},
      {"extended addresses", ihex(2, 0, 2, {0x10, 0}) + "\n" + ihex(1, 5, 0, {7}) + "\n" + ihex(2, 0, 4, {0, 2}) +
                                 "\n" + ihex(1, 5, 0, {8}) + "\n" + ihex(4, 0, 5, {0x12, 0x34, 0x56, 0x78}) + "\n",
       ".sec1@0x10005+1 .sec2@0x30005+1", 0x12345678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened f;
    open_text(&f, dir_.file("in.hex"), c.text, "ihex");
    ASSERT_NE(f.abfd, nullptr) << f.messages;
    EXPECT_EQ(section_list(f.abfd), c.sections);
    EXPECT_EQ(f.abfd->start_address, c.start);
  }
  opened f;
  open_text(&f, dir_.file("in.hex"), ihex(4, 0x100, 0, {1, 2, 3, 4}) + "\n" + ihex(2, 0x104, 0, {5, 6}) + "\n", nullptr);
  ASSERT_NE(f.abfd, nullptr);  // recognised without a target name
  EXPECT_TRUE(contents(f.abfd, ".sec1") == std::vector<uint8_t>({1, 2, 3, 4, 5, 6}));
  // Offset 3 is the last byte of the first record and the next byte comes from the second, so this
  // read crosses a record boundary.
  EXPECT_TRUE(contents(f.abfd, ".sec1", 3, 2) == std::vector<uint8_t>({4, 5}));
}

// Damaged inputs of the three readable hex formats: each is refused, with
// the format's message where it has one.
TEST_F(SimpleFormats, DamagedHexInputsAreRefused) {
  const std::string good_ihex = ihex(4, 0x100, 0, {1, 2, 3, 4});
  const std::string good_srec = srec('1', 2, 0x100, {1, 2, 3, 4});
  std::string bad_tek = tek('6', "3100" "01020304");
  // Index 5 is the second checksum digit, after the percent sign, two length digits, the type and
  // the first checksum digit. The swap always picks a different digit, so the checksum is wrong
  // whatever it was.
  bad_tek[5] = bad_tek[5] == '0' ? '1' : '0';
  // The expected checksum 241 comes from the good record: 4 + 1 + 10 = 15, and 256 - 15 = 241. An
  // S1 record needs a count of at least 3, for two address bytes and the checksum, so 2 is too
  // small. An unknown Intel Hex type is reported only after a good record; in the first record it
  // is refused silently.
  const struct {
    const char* what;
    const char* target;
    std::string text;
    std::string message;  // "" when the refusal has no message of its own
    bool refused;
  } cases[] = {
      {"ihex checksum", "ihex", good_ihex.substr(0, good_ihex.size() - 2) + "00\n",
       "in.txt:1: bad checksum in Intel Hex file (expected 241, found 0)", true},
      {"ihex digit", "ihex", ":00000001FF\n", "", false},  // (a good file, for contrast)
      {"ihex bad digit", "ihex", good_ihex + "\n" + ":0200000G1000EC\n",
       "in.txt:2: unexpected character `G' in Intel Hex file", true},
      {"ihex stray byte", "ihex", good_ihex + "\n\001",
       "in.txt:2: unexpected character `\\001' in Intel Hex file", true},
      {"ihex truncated", "ihex", good_ihex.substr(0, 11), "", true},
      {"ihex type", "ihex", good_ihex + "\n" + ihex(0, 0, 6) + "\n", "in.txt:2: unrecognized ihex type 6 in Intel Hex file",
       true},
      {"ihex type at the start", "ihex", ihex(0, 0, 6) + "\n", "", true},
      {"ihex segment length", "ihex", ihex(1, 0, 2, {1}) + "\n",
       "in.txt:1: bad extended address record length in Intel Hex file", true},
      {"ihex linear length", "ihex", ihex(3, 0, 4, {1, 2, 3}) + "\n",
       "in.txt:1: bad extended linear address record length in Intel Hex file", true},
      {"srec checksum", "srec", good_srec.substr(0, good_srec.size() - 2) + "00\n",
       "in.txt:1: bad checksum in S-record file", true},
      {"srec bad digit", "srec", good_srec + "\nS1x30000FC\n", "in.txt:2: unexpected character `x' in S-record file",
       true},
      {"srec stray", "srec", good_srec + "\n#\n", "in.txt:2: unexpected character `#' in S-record file",
       true},
      {"srec count", "srec", "S1020000\n", "in.txt:1: byte count 2 too small", true},
      {"srec truncated", "srec", good_srec.substr(0, 9), "", true},
      {"tekhex good", "tekhex", tek('6', "3100" "01020304") + "\n%0781010\n", "", false},
      {"tekhex checksum", "tekhex", bad_tek + "\n%0781010\n", "", true},
      {"tekhex bad digit", "tekhex", tek('6', "3X00" "01020304") + "\n", "", true},
      {"tekhex truncated", "tekhex", tek('6', "3100" "01020304").substr(0, 12), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened f;
    // Cleared so that an error left by the previous case cannot pass for this one's.
    kam_set_error(KAM_E_OK);
    open_text(&f, dir_.file("in.txt"), c.text, c.target);
    if (!c.refused) {
      EXPECT_NE(f.abfd, nullptr);
      continue;
    }
    EXPECT_EQ(f.abfd, nullptr);
    EXPECT_EQ(f.error, KAM_E_UNRECOGNIZED) << kam_error_text(f.error);
    // A case without a message must be refused in complete silence; the others are searched for
    // their text, because the path is printed in front of it.
    if (c.message.empty()) {
      EXPECT_EQ(f.messages, "");
    } else {
      EXPECT_NE(f.messages.find(c.message), std::string::npos) << f.messages;
    }
  }
}

// ---------------------------------------------------------------------------
// S-records.

TEST_F(SimpleFormats, SRecordReading) {
  // A count record between two data records ends the section, although 0x10 follows directly on
  // the first 16 bytes. S2 carries three address bytes and S3 four, and the end record supplies
  // the start address.
  const struct {
    const char* what;
    std::string text;
    std::string sections;
    uint64_t start;
  } cases[] = {
      {"header and end", "S00600004844521B\nS9030000FC\n", "", 0},
      {"contiguous", srec('1', 2, 0, counting(16)) + "\r\n" + srec('1', 2, 0x10, counting(16)) + "\r\n", ".sec1@0+32", 0},
      {"count record splits", srec('1', 2, 0, counting(16)) + "\n" + srec('5', 2, 1) + "\n" + srec('1', 2, 0x10, {1}) + "\n",
       ".sec1@0+16 .sec2@0x10+1", 0},
      {"wide addresses", srec('2', 3, 0x123456, {1}) + "\n" + srec('3', 4, 0x12345678, {2}) + "\n" + srec('7', 4, 0x12345678) + "\n",
       ".sec1@0x123456+1 .sec2@0x12345678+1", 0x12345678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened f;
    open_text(&f, dir_.file("in.srec"), c.text, "srec");
    ASSERT_NE(f.abfd, nullptr) << f.messages;
    EXPECT_EQ(section_list(f.abfd), c.sections);
    EXPECT_EQ(f.abfd->start_address, c.start);
  }
  opened f;
  open_text(&f, dir_.file("sym.srec"),
            "$$ prog\r\n  start $100\r\n  other $1a2b  third $0\r\n$$ \r\n" + srec('1', 2, 0x100, {1, 2}) + "\r\n" +
                srec('9', 2, 0x100) + "\r\n",
            "symbolsrec");
  ASSERT_NE(f.abfd, nullptr) << f.messages;
  EXPECT_TRUE(f.abfd->file_flags & KAM_FILE_HAS_SYMS);
  std::vector<asymbol*> syms(static_cast<size_t>(f.abfd->target->symtab_space_needed(f.abfd)) / sizeof(asymbol*));
  // Three symbols come from two lines, as one line may hold several. Their values are hex after a
  // dollar sign, and they are absolute rather than tied to .sec1.
  ASSERT_EQ(f.abfd->target->read_symbols(f.abfd, syms.data()), 3);
  EXPECT_STREQ(syms[0]->name, "start");
  EXPECT_EQ(syms[0]->value, 0x100u);
  EXPECT_TRUE(kam_is_abs_section(syms[0]->section));
  EXPECT_STREQ(syms[1]->name, "other");
  EXPECT_EQ(syms[1]->value, 0x1a2bu);
  EXPECT_STREQ(syms[2]->name, "third");
  EXPECT_TRUE(contents(f.abfd, ".sec1") == std::vector<uint8_t>({1, 2}));
}

TEST_F(SimpleFormats, SRecordWidths) {
  // Each case lies at the edge of a width: 16 bytes from 0xFFF0 end at 0xFFFF and still fit 16-bit
  // addresses, while 0x10000 needs 24 bits and 0x1000000 needs 32.
  const struct {
    const char* what;
    uint64_t lma;
    char data_type, end_type;
  } cases[] = {{"16-bit", 0xFFF0, '1', '9'}, {"24-bit", 0x10000, '2', '8'}, {"32-bit", 0x1000000, '3', '7'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    written w = write_file(dir_.file("o.srec"), &srec_vec, {{".d", c.lma, counting(16)}});
    ASSERT_TRUE(w.ok) << w.error;
    const std::vector<std::string> r = fmtcmp::text_records(w.text);
    ASSERT_EQ(r.size(), 3u);
    // The type digit gives the address size: S1 has 2 bytes, S2 has 3 and S3 has 4. The matching
    // end record uses the same width.
    const unsigned ab = c.data_type - '0' + 1;
    EXPECT_EQ(r[1], srec(c.data_type, ab, c.lma, counting(16)));
    EXPECT_EQ(r[2], srec(c.end_type, ab, 0));
  }
  // The S0 record carries the first 40 characters of the file's name.
  const size_t dir_length = dir_.path().size() + 1;
  // Pads the full path to 50 characters, or adds a single letter when the directory is already
  // long. Either way the name has at least 50, so taking 40 from it below stays in range.
  const std::string name = dir_.file(std::string(dir_length < 49 ? 50 - dir_length : 1, 'n'));
  written w = write_file(name, &srec_vec, {{".d", 0, {1}}});
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(fmtcmp::text_records(w.text)[0],
            srec('0', 2, 0, std::vector<uint8_t>(name.begin(), name.begin() + 40)));
  // Records are cut to the record length, at most 252 bytes with S1.
  srec_record_length = 300;
  w = write_file(dir_.file("long.srec"), &srec_vec, {{".d", 0, counting(300)}});
  ASSERT_TRUE(w.ok);
  // The count byte reaches at most 255, and two address bytes and the checksum take 3 of it, which
  // leaves 252 for data.
  EXPECT_EQ(fmtcmp::text_records(w.text)[1], srec('1', 2, 0, counting(252)));
  // The writer stores the lowered limit back in the global setting, one more reason for the
  // fixture to reset it.
  EXPECT_EQ(srec_record_length, 252u);
}

// Addresses the record type cannot hold are refused, not cut.
TEST_F(SimpleFormats, SRecordAddressesOutOfRangeAreRefused) {
  // Data at 0x100 selects S1 records, whose end record has a 16-bit address, so the start address
  // 0x12345 does not fit even though the data does.
  const struct {
    const char* what;
    uint64_t lma;
    uint64_t start;
    const char* message;
  } cases[] = {
      {"data above 4 GiB", 0x100000000ull, 0, "address 0x100000000 out of range for S-record file"},
      {"start beyond 16-bit records", 0x100, 0x12345, "address 0x12345 out of range for S-record file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    objtest::reporter_capture cap;
    written w = write_file(dir_.file("o.srec"), &srec_vec, {{".d", c.lma, {1}}}, c.start);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, kam_error_text(KAM_E_BAD_VALUE));
    EXPECT_NE(cap.text.find(c.message), std::string::npos) << cap.text;
  }
  // A sign-extended 32-bit address is written as its low 32 bits.
  written ext = write_file(dir_.file("ext.srec"), &srec_vec, {{".d", 0xFFFFFFFF80001000ull, {1}}});
  ASSERT_TRUE(ext.ok) << ext.error;
  EXPECT_EQ(fmtcmp::text_records(ext.text)[1], srec('3', 4, 0x80001000, {1}));
  // With force-S3 a start address up to 4 GiB fits.
  srec_force_s3 = true;
  // The same data and start address as the refused case above; the end record is now an S7 with
  // four address bytes.
  written w = write_file(dir_.file("s3.srec"), &srec_vec, {{".d", 0x100, {1}}}, 0x12345);
  EXPECT_TRUE(w.ok) << w.error;
  EXPECT_EQ(fmtcmp::text_records(w.text).back(), srec('7', 4, 0x12345));
}

TEST_F(SimpleFormats, SymbolSRecordsWriteTheirSymbols) {
  written w = write_file(dir_.file("s.srec"), &symbolsrec_vec, {{".text", 0x100, {1, 2}}}, 0x100,
                         {{"entry", {".text", 0}}, {"later", {".text", 0x1b}}});
  ASSERT_TRUE(w.ok) << w.error;
  const std::vector<std::string> r = fmtcmp::text_records(w.text);
  // Only a lower bound, because the header, data and end records follow the symbol block.
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0], "$$ " + dir_.file("s.srec"));
  EXPECT_EQ(r[1], "  entry $100");
  // Symbols are written with their full address: 0x100 of the section plus the value 0x1b.
  EXPECT_EQ(r[2], "  later $11b");
  EXPECT_EQ(r[3], "$$ ");
}

// ---------------------------------------------------------------------------
// Tektronix hex.

TEST_F(SimpleFormats, TektronixTerminationRecordAlone) {
  opened f;
  // The body "10" is a number in this format: the first digit says how many digits follow, so it
  // reads as 0. A file with nothing else is still accepted, with no sections and no symbols.
  open_text(&f, dir_.file("t.tek"), "%0781010\n", "tekhex");
  ASSERT_NE(f.abfd, nullptr);
  EXPECT_EQ(section_list(f.abfd), "");
  EXPECT_EQ(f.abfd->out_symbol_count, 0u);
}

TEST_F(SimpleFormats, TektronixWritesAndReadsSectionsSymbolsAndData) {
  const std::string path = dir_.file("o.tek");
  written w = write_file(path, &tekhex_vec,
                         {{".text", 0x12345, {0x11, 0, 0x22, 0x33}, kLoaded | KAM_SEC_CODE},
                          {"a_name_of_20_chars__", 0x40, {0, 0}}},
                         0, {{"entry", {".text", 2}}, {"", {".text", 0}}});
  ASSERT_TRUE(w.ok) << w.error;
  const std::vector<std::string> r = fmtcmp::text_records(w.text);
  // Data of the written block; the section ranges (names cut to 16); the
  // symbols ("$" for an empty name); the termination record.
  ASSERT_EQ(r.size(), 6u) << w.text;
  // The first 6 characters, from the percent sign through the checksum, are skipped. Data goes out
  // in blocks of 32 bytes at multiples of 32, so 0x12345 falls into the block at 0x12340: 5 zero
  // bytes, the 4 data bytes and 23 zero bytes. The other section holds only zeros and gets no data
  // record.
  EXPECT_EQ(r[0].substr(6), "512340" + std::string(10, '0') + "11002233" + std::string(46, '0'));
  // Reads as a name of 5 characters, item kind 1, then the start 0x12345 and the end 0x12349, each
  // number led by its digit count.
  EXPECT_EQ(r[1].substr(6), "5.text1512345512349");
  // A length digit of 0 stands for 16, the longest name that can be written. The range runs from
  // 0x40 to 0x42.
  EXPECT_EQ(r[2].substr(6), "0a_name_of_20_cha1240242");
  // The symbol carries its full address, 0x12345 + 2 = 0x12347; reading it back subtracts the
  // section's address and gives 2 again.
  EXPECT_EQ(r[3].substr(6), "5.text35entry512347");
  EXPECT_EQ(r[4].substr(6), "5.text31$512345");
  EXPECT_EQ(r[5], "%0781010");

  opened f;
  open_text(&f, path, w.text, "tekhex");
  ASSERT_NE(f.abfd, nullptr);
  EXPECT_EQ(section_list(f.abfd), ".text@0x12345+4 a_name_of_20_cha@0x40+2");
  EXPECT_TRUE(contents(f.abfd, ".text") == std::vector<uint8_t>({0x11, 0, 0x22, 0x33}));
  // Reading at an offset starts at the section's address plus the offset.
  EXPECT_TRUE(contents(f.abfd, ".text", 2, 2) == std::vector<uint8_t>({0x22, 0x33}));
  std::vector<asymbol*> syms(static_cast<size_t>(f.abfd->target->symtab_space_needed(f.abfd)) / sizeof(asymbol*));
  ASSERT_EQ(f.abfd->target->read_symbols(f.abfd, syms.data()), 2);
  EXPECT_STREQ(syms[0]->name, "entry");
  EXPECT_EQ(syms[0]->value, 2u);
  EXPECT_TRUE(syms[0]->section->flags & KAM_SEC_CODE);
}

TEST_F(SimpleFormats, TektronixNumbersAndKinds) {
  // Symbol items of kinds code and data for one section name make two
  // sections of that name.
  const std::string body = "5.text131003120" "35start3100" "45table3110";
  opened f;
  open_text(&f, dir_.file("k.tek"), tek('3', body) + "\n%0781010\n", "tekhex");
  ASSERT_NE(f.abfd, nullptr);
  // The range item runs from 0x100 to 0x120, hence size 32 for both. The symbol of kind 3 makes
  // its section code, and the one of kind 4 needs a second section marked as data.
  EXPECT_EQ(section_list(f.abfd), ".text@0x100+32 .text@0x100+32");
  EXPECT_TRUE(f.abfd->sections->flags & KAM_SEC_CODE);
  EXPECT_TRUE(f.abfd->sections->next->flags & KAM_SEC_DATA);

  // The widest value is written as the digit 0 and sixteen digits.
  written w = write_file(dir_.file("w.tek"), &tekhex_vec, {{".z", 0xFFFFFFFFFFFFFFF0ull, {}}});
  ASSERT_TRUE(w.ok) << w.error;
  // The section is empty, so its start and end are the same number, and each is led by the digit 0
  // for sixteen digits.
  EXPECT_NE(w.text.find("2.z10FFFFFFFFFFFFFFF00FFFFFFFFFFFFFFF0"), std::string::npos) << w.text;
}

// Writes at an offset land at the section's address plus the offset.
TEST_F(SimpleFormats, TektronixWritesAtOffsets) {
  const std::string path = dir_.file("off.tek");
  // The library is called directly, because write_file always writes a section in one piece at
  // offset 0.
  kam* o = kam_open_for_writing(path.c_str(), "tekhex");
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(kam_assign_format(o, kam_kind_object));
  asection* s = kam_create_section_with_flags(o, ".d", kLoaded);
  ASSERT_NE(s, nullptr);
  kam_assign_section_size(s, 8);
  s->vma = 0x200;
  kam_set_section_lma(s, 0x200);
  const uint8_t first[4] = {1, 2, 3, 4}, second[4] = {5, 6, 7, 8};
  // The second half is written first, so the bytes come out right only if the offset decides their
  // place and not the order of the calls.
  ASSERT_TRUE(kam_put_section_data(o, s, second, 4, 4));
  ASSERT_TRUE(kam_put_section_data(o, s, first, 0, 4));
  ASSERT_TRUE(kam_finish_and_close(o));
  opened f;
  open_text(&f, path, vktest::read_file(path), "tekhex");
  ASSERT_NE(f.abfd, nullptr);
  EXPECT_TRUE(contents(f.abfd, ".d") == std::vector<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8}));
}

// A write that cannot be completed is reported, not fatal.
TEST_F(SimpleFormats, TektronixShortWriteIsAnError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Writes to /dev/full fail for lack of space. The filler is not zero, because blocks of zeros
  // would produce no data records.
  written w = write_file("/dev/full", &tekhex_vec, {{".d", 0, std::vector<uint8_t>(16384, 0x5a)}});
  EXPECT_FALSE(w.ok);
}

// ---------------------------------------------------------------------------
// Verilog.

TEST_F(SimpleFormats, VerilogImages) {
  // The address line counts words, not bytes: 0x10 with 4-byte words is written as 4. Order 2
  // keeps the bytes as they lie in memory and order 1 reverses them within each word, including a
  // short last word, so 08 09 comes out as 0908. A line holds 16 bytes. Section .c lacks the load
  // flag and is left out, and an address above 32 bits takes 16 digits.
  const struct {
    const char* what;
    unsigned width, order;
    std::vector<sec> sections;
    std::string text;
  } cases[] = {
      {"two sections", 1, 2,
       {{".a", 0x1000, counting(20)}, {".b", 0x2000, counting(20, 0x80)}, {".c", 0x3000, {1}, KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS}},
       "@00001000\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n10 11 12 13\r\n"
       "@00002000\r\n80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F\r\n90 91 92 93\r\n"},
      {"words in memory order", 4, 2, {{".a", 0x10, counting(18)}},
       "@00000004\r\n00010203 04050607 08090A0B 0C0D0E0F \r\n1011\r\n"},
      {"words reversed", 4, 1, {{".a", 0x10, counting(10)}}, "@00000004\r\n03020100 07060504 0908\r\n"},
      {"wide address", 1, 2, {{".a", 0x100000000ull, {0xab}}}, "@0000000100000000\r\nAB\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The writer takes both settings from globals, so they have to be set before each write.
    verilog_data_width = c.width;
    verilog_data_endianness = c.order;
    written w = write_file(dir_.file("o.v"), &verilog_vec, c.sections);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.text, c.text);
  }
  verilog_data_width = 4;
  // Address 0x12 is not a multiple of 4, so no word address can express it and the write is
  // refused.
  written w = write_file(dir_.file("odd.v"), &verilog_vec, {{".a", 0x12, {1}}});
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, kam_error_text(KAM_E_BAD_OPERATION));
  // Write only: no probe takes a file.
  opened f;
  // The text is valid Verilog and the target is named, yet the probe must still fail.
  open_text(&f, dir_.file("o.v"), "@00000000\r\n00\r\n", "verilog");
  EXPECT_EQ(f.abfd, nullptr);
}

}  // namespace
