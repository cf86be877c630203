// Architecture descriptions: lookup by numbers and names, compatibility,
// fill patterns.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/targets.h"

namespace {

const kam_cpu_desc* by_name(const char* n) { return kam_find_cpu_by_name(n); }
// Turns a failed lookup into text, because building a std::string from a null pointer is
// undefined. A wrong result then shows up as a readable mismatch.
std::string display(const kam_cpu_desc* d) { return d != nullptr ? d->display_name : "(none)"; }

TEST(Arch, FindByNumbers) {
  // Machine number 0 asks for the default entry of an architecture: 16 gives powerpc:common64 and
  // 17 gives rs6000:6000. A machine number that is not listed finds nothing instead of falling
  // back to that default.
  EXPECT_EQ(display(kam_find_cpu(16, 0)), "powerpc:common64");
  EXPECT_EQ(display(kam_find_cpu(17, 0)), "rs6000:6000");
  EXPECT_EQ(kam_find_cpu(16, 999), nullptr);
  EXPECT_EQ(kam_find_cpu(0, 0), nullptr);
  EXPECT_EQ(display(kam_find_cpu(16, 84)), "powerpc:vle");
  EXPECT_EQ(display(kam_find_cpu(17, 6002)), "rs6000:rs2");
  EXPECT_STREQ(kam_cpu_display_name_of(16, 750), "powerpc:750");
  // The helpers that take numbers have an answer for unknown pairs too: the name becomes
  // "UNKNOWN!", and octets per byte is 1 even for architecture 99.
  EXPECT_STREQ(kam_cpu_display_name_of(16, 1), "UNKNOWN!");
  EXPECT_EQ(kam_cpu_octets_per_byte(16, 0), 1u);
  EXPECT_EQ(kam_cpu_octets_per_byte(99, 0), 1u);
}

TEST(Arch, NameListInChainOrder) {
  const char** names = kam_cpu_name_list();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  // A null pointer ends the list. The names are copied first, then the array alone is freed; the
  // strings in it are not the caller's to free.
  for (const char** n = names; *n != nullptr; n++) got.push_back(*n);
  free(names);
  ASSERT_EQ(got.size(), 26u);
  EXPECT_EQ(got[0], "rs6000:6000");
  EXPECT_EQ(got[3], "rs6000:rs2");
  // The rs6000 entries come before the powerpc ones: index 3 is still rs6000:rs2, and index 4
  // starts powerpc with its default.
  EXPECT_EQ(got[4], "powerpc:common64");
  EXPECT_EQ(got[23], "powerpc:vle");
  EXPECT_EQ(got[25], "powerpc:e6500");
}

TEST(Arch, ScanRules) {
  const struct {
    const char* text;
    const char* expect;  // display name or "(none)"
  } cases[] = {
      {"powerpc", "powerpc:common64"},     // architecture name: the default
      {"POWERPC", "powerpc:common64"},     // case ignored
      {"rs6000", "rs6000:6000"},
      {"powerpc:750", "powerpc:750"},      // display name
      {"PowerPC:e500mc", "powerpc:e500mc"},
      {"powerpc750", "powerpc:750"},       // head and tail without the ":"
      {"powerpc603", "powerpc:603"},
      {"rs6000rs1", "rs6000:rs1"},
      {"powerpc:", "powerpc:common64"},    // nothing after ":" names the default
      {"6000", "rs6000:6000"},             // the one well-known number
      {"rs6000:6000", "rs6000:6000"},
      {"powerpc:9999", "(none)"},
      {"powerpc64", "(none)"},             // 64 is no well-known number
      {"sparc", "(none)"},
      {"x", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(by_name(c.text)), c.expect) << c.text;
  EXPECT_EQ(by_name(nullptr), nullptr);
}

TEST(Arch, Compatibility) {
  // Most pairs agree on the larger machine number, as 603 with 750 gives 750 in either order.
  // powerpc:vle is an exception: its number is 84, yet it wins over 603.
  const struct {
    const char* a;
    const char* b;
    const char* expect;
  } cases[] = {
      {"powerpc:603", "powerpc:750", "powerpc:750"},
      {"powerpc:750", "powerpc:603", "powerpc:750"},
      {"powerpc:common64", "powerpc:common", "(none)"},  // different word sizes
      {"powerpc:common64", "powerpc:620", "powerpc:620"},
      {"powerpc:603", "powerpc:603", "powerpc:603"},
      {"powerpc:vle", "powerpc:603", "powerpc:vle"},
      {"powerpc:603", "powerpc:vle", "powerpc:vle"},
      {"powerpc:vle", "powerpc:common64", "(none)"},
      {"powerpc:603", "rs6000:6000", "powerpc:603"},     // POWER 6000 fits PowerPC
      {"powerpc:603", "rs6000:rs1", "(none)"},
      {"rs6000:6000", "powerpc:750", "powerpc:750"},     // and the other way round
      {"rs6000:rs1", "powerpc:750", "(none)"},
      {"rs6000:6000", "rs6000:rs2", "rs6000:rs2"},       // larger machine number wins
      {"rs6000:rs1", "rs6000:rsc", "rs6000:rsc"},
  };
  for (const auto& c : cases) {
    const kam_cpu_desc* a = by_name(c.a);
    const kam_cpu_desc* b = by_name(c.b);
    // The call below goes through a, so a name in the table that finds nothing has to stop the
    // test here.
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The function comes from the first description, so swapping a pair also tests the rules of
    // the other architecture.
    EXPECT_EQ(display(a->compatible(a, b)), c.expect) << c.a << " + " << c.b;
  }
}

TEST(Arch, CompatibleFilesWithUnknownArchitecture) {
  kam known{};
  kam unknown{};
  known.cpu = by_name("powerpc:750");
  unknown.cpu = &kam_cpu_unknown;
  unknown.target = &srec_vec;
  // The last argument decides whether an unknown architecture is acceptable. With false the pair
  // is refused; with true the known side's description is the result.
  EXPECT_EQ(kam_cpu_compatible_files(&known, &unknown, false), nullptr);
  EXPECT_EQ(kam_cpu_compatible_files(&unknown, &known, true), known.cpu);
  unknown.target = &binary_vec;  // raw binary fits anything
  EXPECT_EQ(kam_cpu_compatible_files(&unknown, &known, false), known.cpu);
  EXPECT_EQ(kam_cpu_compatible_files(&known, &unknown, false), known.cpu);
  unknown.target = &srec_vec;
  unknown.plugin_kind = 1;  // claimed by a plug-in
  EXPECT_EQ(kam_cpu_compatible_files(&known, &unknown, false), known.cpu);
  // Not every nonzero plugin_kind lifts the check: 1 does, 3 does not.
  unknown.plugin_kind = 3;
  EXPECT_EQ(kam_cpu_compatible_files(&known, &unknown, false), nullptr);

  kam other{};
  other.cpu = by_name("powerpc:603");
  // With both architectures known, the ordinary rule applies and 603 with 750 gives 750.
  EXPECT_EQ(kam_cpu_compatible_files(&other, &known, false), known.cpu);
}

TEST(Arch, ChooseArchMach) {
  kam f{};
  f.cpu = &kam_cpu_unknown;
  EXPECT_TRUE(binary_vec.choose_arch_mach(&f, 16, 603));
  EXPECT_STREQ(kam_cpu_display_name(&f), "powerpc:603");
  EXPECT_EQ(kam_file_bits_per_address(&f), 32u);
  // A failed choice does not keep the earlier powerpc:603. The file goes back to the unknown
  // description, and the error is BAD_VALUE.
  EXPECT_FALSE(_kam_generic_choose_arch_mach(&f, 16, 999));
  EXPECT_EQ(f.cpu, &kam_cpu_unknown);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  // The stub refuses even the valid pair 16, 0, and reports BAD_OPERATION, so callers can tell an
  // unsupported request from a bad number.
  EXPECT_FALSE(_kam_stub_choose_arch_mach(&f, 16, 0));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
}

// Copies the buffer that fill allocated and frees it. The single byte 0xee keeps a null result
// apart from an empty pattern, which would give an empty vector.
std::vector<uint8_t> fill_of(const kam_cpu_desc* d, uint64_t count, bool big, bool code) {
  auto* p = static_cast<uint8_t*>(d->fill(count, big, code));
  if (p == nullptr) return {0xee};  // marks a NULL result
  std::vector<uint8_t> out(p, p + count);
  free(p);
  return out;
}

TEST(Arch, FillPatterns) {
  const kam_cpu_desc* ppc = by_name("powerpc:750");
  // Code is filled with the four-byte word 0x60000000 in the requested byte order, so the 0x60
  // comes first in big-endian and last in little-endian output.
  EXPECT_EQ(fill_of(ppc, 8, true, true),
            (std::vector<uint8_t>{0x60, 0, 0, 0, 0x60, 0, 0, 0}));
  EXPECT_EQ(fill_of(ppc, 4, false, true), (std::vector<uint8_t>{0, 0, 0, 0x60}));
  // Six bytes are not a whole number of four-byte words, so the result is all zeros instead of a
  // cut-off pattern.
  EXPECT_EQ(fill_of(ppc, 6, true, true), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(fill_of(ppc, 8, true, false), std::vector<uint8_t>(8, 0));  // data
  EXPECT_EQ(fill_of(ppc, 0, true, true), std::vector<uint8_t>{0xee});   // NULL
  const kam_cpu_desc* vle = by_name("powerpc:vle");
  // Neither powerpc:vle nor rs6000 uses the word pattern; both get zeros even where code is asked
  // for.
  EXPECT_EQ(fill_of(vle, 8, true, true), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(fill_of(by_name("rs6000"), 4, true, true), std::vector<uint8_t>(4, 0));
}

}  // namespace
