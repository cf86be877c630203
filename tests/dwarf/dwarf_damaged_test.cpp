// Damaged debug sections of a tool-made program: the patcher below edits
// bytes inside named sections of the ld.lld output; every damage gives its
// "DWARF error: ..." message and a failed unit, never a crash or a hang.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf_test_util.h"

namespace {

// Byte-level access to the sections of an ELF file by name.
class section_patcher {
 public:
  explicit section_patcher(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Byte 5 of the ELF identification holds the byte order, 2 for big-endian. Byte 4 below holds
  // the class, 2 for 64-bit, which decides where the header fields lie.
  bool big() const { return bytes_[5] == 2; }
  bool wide() const { return bytes_[4] == 2; }

  // Each byte gets a weight from the file's byte order, so bytes 12 34 read as 0x1234 big-endian
  // and 0x3412 little-endian. Nothing checks the range: at + n must stay inside the vector, and n
  // must not exceed 8.
  uint64_t get(uint64_t at, unsigned n) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
      v |= uint64_t{bytes_[at + i]} << (8 * (big() ? n - 1 - i : i));
    return v;
  }
  // The inverse of get(); bits of v beyond n bytes are dropped.
  void put(uint64_t at, unsigned n, uint64_t v) {
    for (unsigned i = 0; i < n; ++i)
      bytes_[at + i] = static_cast<uint8_t>(v >> (8 * (big() ? n - 1 - i : i)));
  }

  // File offset and size of section NAME.
  bool find(const std::string& name, uint64_t* offset, uint64_t* size) const {
    const uint64_t shoff = get(wide() ? 0x28 : 0x20, wide() ? 8 : 4);
    const unsigned entsize = static_cast<unsigned>(get(wide() ? 0x3a : 0x2e, 2));
    const unsigned count = static_cast<unsigned>(get(wide() ? 0x3c : 0x30, 2));
    const unsigned strndx = static_cast<unsigned>(get(wide() ? 0x3e : 0x32, 2));
    // Reads an address-sized member of section header INDEX, given its offset in each class.
    // 0x18/0x10 is the section's file offset and 0x20/0x14 its size.
    auto field = [&](unsigned index, unsigned off64, unsigned off32) {
      const uint64_t h = shoff + uint64_t{index} * entsize;
      return wide() ? get(h + off64, 8) : get(h + off32, 4);
    };
    const uint64_t strtab = field(strndx, 0x18, 0x10);
    for (unsigned i = 0; i < count; ++i) {
      const uint64_t name_off = get(shoff + uint64_t{i} * entsize, 4);
      // The comparison runs to the terminating NUL, so ".debug_line" does not match
      // ".debug_line_str". When no name matches, the outputs stay untouched.
      if (name == reinterpret_cast<const char*>(&bytes_[strtab + name_off])) {
        *offset = field(i, 0x18, 0x10);
        *size = field(i, 0x20, 0x14);
        return true;
      }
    }
    return false;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Offset of the second abbreviation inside .debug_abbrev at OFFSET.
uint64_t second_abbrev(const section_patcher& p, uint64_t at) {
  // Reads an unsigned LEB128 number, low seven bits first, and moves the position past it: 0x81
  // 0x01 gives 129.
  auto leb = [&](uint64_t* pos) {
    uint64_t v = 0;
    unsigned shift = 0;
    uint8_t b;
    do {
      b = p.bytes()[(*pos)++];
      v |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
    } while (b & 0x80);
    return v;
  };
  // A declaration starts with its code and tag, both LEB128, then one byte telling whether it has
  // children.
  leb(&at);
  leb(&at);
  ++at;
  for (;;) {
    uint64_t name = leb(&at);
    uint64_t form = leb(&at);
    // DW_FORM_implicit_const keeps its value in the abbreviation itself, so a third number must be
    // skipped or the pairs fall out of step.
    if (form == 0x21) leb(&at);
    if (name == 0 && form == 0) return at;
  }
}

// abbrev_second_code also means .debug_abbrev, but its position is found by walking the first
// declaration, so the entry's offset is not used.
enum class where { info, abbrev, abbrev_second_code, line };

struct damage {
  const char* name;
  where section;
  uint64_t offset;   // inside the section
  unsigned width;    // bytes written
  uint64_t value;
  const char* message;  // the first message, up to its variable part
  bool unit_read;       // the unit header survives
};

// Offsets follow the 32-bit DWARF 4 unit header: length at 0, version at 4, abbreviation offset at
// 6, address size at 10. In .debug_abbrev, byte 4 is the first form when code, tag and attribute
// name take one byte each.
const damage kDamages[] = {
    {"VersionNine", where::info, 4, 2, 9,
     "DWARF error: found dwarf version '9', this reader only handles version 2, 3, 4 and 5 "
     "information",
     false},
    {"AbbrevOffsetOutside", where::info, 6, 4, 0x7fffffff,
     "DWARF error: offset (2147483647) greater than or equal to .debug_abbrev size (", false},
    {"AddressSizeFive", where::info, 10, 1, 5,
     "DWARF error: found address size '5', this reader can only handle address sizes '2', '4' "
     "and '8'",
     false},
    {"LengthTooLarge", where::info, 0, 4, 0x7ffffff0, "", false},
    {"UnhandledForm", where::abbrev, 4, 1, 0x24,
     "DWARF error: invalid or unhandled FORM value: 0x24", false},
    {"MissingAbbrev", where::abbrev_second_code, 0, 1, 0x7f,
     "DWARF error: could not find abbrev number 2", true},
    {"LineVersionSeven", where::line, 4, 2, 7, "DWARF error: unhandled .debug_line version 7",
     true},
    {"LineLengthTooLarge", where::line, 0, 4, 0x7ffffff0,
     "DWARF error: line info data is bigger (0x7ffffff0) than the space remaining in the "
     "section (",
     true},
};

class DamagedTest : public ::testing::TestWithParam<damage> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(DamagedTest, ReportsAndFailsTheLookup) {
  const damage& d = GetParam();
  // Static, so the program is built once and shared; each parameter then patches its own copy of
  // the bytes.
  static vktest::scratch_dir dir;
  static std::string program;
  if (program.empty()) {
    const std::string obj = dir.file("prog.o");
    vktest::run_result r =
        vktest::run({"clang", "--target=powerpc64-unknown-freebsd15.1", "-c", "-fintegrated-as",
                     "-O1", "-ffreestanding", "-gdwarf-4", vktest::fixture("dwarf_tables.c"), "-o",
                     obj});
    ASSERT_EQ(r.status, 0) << r.err;
    program = dir.file("prog");
    r = vktest::run({"ld.lld", "-static", "-e", "_start", obj, "-o", program});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  section_patcher p(vktest::read_bytes(program));
  const char* section = d.section == where::info ? ".debug_info"
                        : d.section == where::line ? ".debug_line"
                                                   : ".debug_abbrev";
  uint64_t off = 0, size = 0;
  ASSERT_TRUE(p.find(section, &off, &size));
  uint64_t at = off + d.offset;
  if (d.section == where::abbrev_second_code) at = second_abbrev(p, off);
  // Equivalent to at + width <= off + size: the patch may end exactly at the section's end but not
  // beyond it.
  ASSERT_LT(at + d.width, off + size + 1);
  p.put(at, d.width, d.value);
  const std::string damaged = dir.file(std::string(d.name));
  vktest::write_bytes(damaged, p.bytes());

  dwtest::opened_object obj(damaged);
  ASSERT_NE(obj.abfd, nullptr);
  objtest::reporter_capture capture;
  ASSERT_TRUE(obj.load(false, false));
  int failed = 0;
  dwtest::unit_tables t = dwtest::read_all_tables(obj.stash(), &failed);
  // rfind with position 0 tests for a prefix. An empty expected message would match anything, so
  // the check after it demands that nothing was reported.
  EXPECT_EQ(capture.text.rfind(d.message, 0), 0u) << capture.text;
  if (*d.message == '\0') {
    EXPECT_EQ(capture.text, "");
  }
  EXPECT_TRUE(t.functions.empty());
  EXPECT_EQ(obj.stash()->main_file.units != nullptr, d.unit_read);
  if (d.unit_read) {
    EXPECT_EQ(failed, 1);
    // A unit that failed once must fail again when asked directly, not pass as loaded.
    EXPECT_FALSE(comp_unit_load_tables(obj.stash()->main_file.units));
  }
}

INSTANTIATE_TEST_SUITE_P(Patched, DamagedTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
