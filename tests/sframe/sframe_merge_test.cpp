// Linking .sframe sections: the inputs' descriptors and rows are merged into
// one output .sframe whose function index is sorted and points at each
// function's own rows, with start addresses relative to the section.
//
// No PowerPC compiler writes .sframe, so the inputs are assembler sources
// that write the section byte by byte (tests/fixtures/sframe/), with one
// pc-relative relocation per descriptor.  The links are driven through the
// library the way the front end's write phase drives them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "sframe/link_harness.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/elflink/sframe/sframe.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

using vktest::run;
using vktest::scratch_dir;

// Assembles fixture objects, links them into an executable and checks the merged .sframe against
// what llvm-readelf and llvm-nm say about the same file. The section bytes go through the
// library's own decoder, while function addresses come from the symbol table, so the two sides of
// the comparison are obtained separately. The tests run once per byte order, and the fixture has
// to set that order before anything is assembled. Diagnostics issued while linking collect in a
// vector that the tests compare with the expected text.
struct section_bytes {
  uint64_t addr = 0;
  std::string bytes;
};

// The address and contents of section NAME of FILE, from llvm-readelf's
// section table (any warning fails the test).
section_bytes read_section(const std::string& file, const std::string& name) {
  auto r = run({"llvm-readelf", "-S", "-W", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  section_bytes out;
  // The spaces on both sides make this a whole-name match: ".sframe" does not hit ".rela.sframe",
  // where an "a" comes before the dot.
  const size_t at = r.out.find(" " + name + " ");
  if (at == std::string::npos) return out;
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  char nm[64], ty[32], ad[32], of[32], sz[32];
  // The fields are name, type, address, file offset and size, each width one less than its buffer
  // to leave room for the terminator. A line that does not parse gives the same empty result as a
  // missing section.
  if (sscanf(line.c_str(), " %63s %31s %31s %31s %31s", nm, ty, ad, of, sz) != 5) return out;
  out.addr = strtoull(ad, nullptr, 16);
  const uint64_t off = strtoull(of, nullptr, 16), size = strtoull(sz, nullptr, 16);
  const std::vector<uint8_t> all = vktest::read_bytes(file);
  // A range that runs past the end of the file leaves bytes empty although addr is already set, so
  // callers test bytes and not addr.
  if (off + size <= all.size()) out.bytes.assign(all.begin() + off, all.begin() + off + size);
  return out;
}

// Maps each symbol name to its address. Undefined symbols have no address column, so their lines
// yield two fields and are skipped; if a name occurs twice, the later line wins.
std::map<std::string, uint64_t> symbol_addresses(const std::string& file) {
  std::map<std::string, uint64_t> m;
  auto r = run({"llvm-nm", file});
  EXPECT_EQ(r.status, 0) << r.err;
  char addr[32], type[8], name[256];
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t end = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, end - pos);
    // A last line without a newline has to end the loop here, since npos + 1 would wrap to 0 and
    // start the scan over.
    pos = end == std::string::npos ? r.out.size() : end + 1;
    if (sscanf(line.c_str(), "%31s %7s %255s", addr, type, name) == 3)
      m[name] = strtoull(addr, nullptr, 16);
  }
  return m;
}

// What one function should look like after the link: its size and its rows in order, with each
// row's start counted from the function's own start.
struct want_func {
  const char* name;
  uint32_t size;
  std::vector<std::pair<uint32_t, int32_t>> rows;  // start, CFA offset
};

// The parameter is the byte order, true for little endian.
class SframeMerge : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-readelf") ||
        !vktest::have_program("llvm-nm"))
      GTEST_SKIP() << "llvm-mc, llvm-readelf or llvm-nm missing";
    // Must precede any call of assemble, which picks the triple and the default ABI from it.
    le = GetParam();
    capture.emplace(&reports, true);
  }
  // Also runs after a skipped SetUp, when capture is still empty and reset does nothing.
  void TearDown() override { capture.reset(); }

  // ABI 0 means the one that matches the byte order.
  std::string assemble(const std::string& fixture, const std::string& out, int abi = 0) {
    const std::string triple =
        le ? "powerpc64le-unknown-freebsd15.1" : "powerpc64-unknown-freebsd15.1";
    // 3 and 1 are the little and big endian values that expect_merged looks for in the output
    // header. A test passing 2 therefore mismatches in both byte orders.
    if (abi == 0) abi = le ? 3 : 1;
    auto r = vktest::assemble(triple, vktest::read_file(vktest::fixture("sframe/" + fixture)),
                              dir.file(out), {"--defsym=ABI=" + std::to_string(abi)});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(out);
  }

  // Decodes the output's .sframe and checks it holds exactly FUNCS, sorted,
  // each pointing at its function and its own rows.
  void expect_merged(const std::string& exe, std::vector<want_func> funcs) {
    const section_bytes sec = read_section(exe, ".sframe");
    ASSERT_FALSE(sec.bytes.empty());
    int err = 0;
    sframe_decoder_state* d = sframe_decode(sec.bytes.data(), sec.bytes.size(), &err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(sframe_decoder_abi(d), le ? SFRAME_ABI_AMD64_ENDIAN_LITTLE
                                        : SFRAME_ABI_AARCH64_ENDIAN_BIG);
    EXPECT_NE(d->sfd_header.sfh_preamble.sfp_flags & SFRAME_F_FDE_SORTED, 0);
    const auto syms = symbol_addresses(exe);
    // Addresses are known only after the link, so the expected order is taken from the symbols.
    // Entry i of a sorted index must then be funcs[i], whatever order the caller listed them in.
    std::sort(funcs.begin(), funcs.end(), [&](const want_func& a, const want_func& b) {
      return syms.at(a.name) < syms.at(b.name);
    });
    ASSERT_EQ(sframe_decoder_fde_total(d), funcs.size());
    for (uint32_t i = 0; i < funcs.size(); ++i) {
      uint32_t n, size;
      int32_t start;
      uint8_t info, rep;
      ASSERT_EQ(sframe_decoder_read_fde(d, i, &n, &size, &start, &info, &rep), 0);
      // start is a signed distance from the beginning of the section, negative for code placed
      // below it. With the section at 0x2000 and the function at 0x1000 it is -0x1000, and the
      // unsigned sum wraps to the right address.
      EXPECT_EQ(sec.addr + static_cast<int64_t>(start), syms.at(funcs[i].name)) << funcs[i].name;
      EXPECT_EQ(size, funcs[i].size) << funcs[i].name;
      // Fatal on mismatch because the loop below indexes rows by the decoded count.
      ASSERT_EQ(n, funcs[i].rows.size()) << funcs[i].name;
      for (uint32_t j = 0; j < n; ++j) {
        sframe_frame_row_entry fre;
        ASSERT_EQ(sframe_decoder_get_fre(d, i, j, &fre), 0);
        EXPECT_EQ(fre.fre_start_addr, funcs[i].rows[j].first);
        EXPECT_EQ(sframe_fre_get_cfa_offset(d, &fre, nullptr), funcs[i].rows[j].second);
      }
    }
    sframe_decoder_release(&d);
  }

  scratch_dir dir;
  bool le = false;
  std::vector<std::string> reports;
  // Holds the address of reports, so it is declared after it and destroyed before it.
  std::optional<sframetest::report_capture> capture;
};

// The expected contents of the two good fixtures: fa1 and fa2 come from sframe_a.s, fb1 and fb2
// from sframe_b.s. The only row of fb2 starts at 4, so a first row need not start at 0.
const want_func fa1{"fa1", 16, {{0, 16}}};
const want_func fa2{"fa2", 32, {{0, 0}, {8, 32}}};
const want_func fb1{"fb1", 8, {{0, 48}}};
const want_func fb2{"fb2", 12, {{4, 64}}};

TEST_P(SframeMerge, InputsMergeIntoOneSortedIndex) {
  const std::string a = assemble("sframe_a.s", "a.o");
  const std::string b = assemble("sframe_b.s", "b.o");
  const std::string exe = dir.file("prog");
  ASSERT_TRUE(sframetest::link_exec({b, a}, exe, le)) << kam_error_text(kam_current_error());
  // The message is evaluated only when the check fails, so reports[0] is not touched while the
  // vector is empty.
  EXPECT_TRUE(reports.empty()) << reports[0];
  expect_merged(exe, {fa1, fa2, fb1, fb2});
  // One header, four descriptors and the five rows (3 + 4 + 3 + 3 + 3 bytes).
  const section_bytes sec = read_section(exe, ".sframe");
  // That makes 124 bytes; a header carried over from the second input would add another 28.
  EXPECT_EQ(sec.bytes.size(), 28u + 4 * 20 + 16);
  // A PT_GNU_SFRAME program header covers exactly the merged section.
  auto r = run({"llvm-readelf", "-l", "-W", exe});
  // (llvm-readelf of this LLVM does not name the type.)
  const size_t at = r.out.find("0x6474e554");
  ASSERT_NE(at, std::string::npos) << r.out;
  char off[32], va[32], pa[32], fs[32], ms[32];
  // The columns after the type are file offset, virtual address, physical address, file size and
  // memory size.
  ASSERT_EQ(sscanf(r.out.c_str() + at, "0x6474e554 %31s %31s %31s %31s %31s", off, va, pa, fs, ms),
            5);
  EXPECT_EQ(strtoull(va, nullptr, 16), sec.addr);
  EXPECT_EQ(strtoull(fs, nullptr, 16), sec.bytes.size());
  EXPECT_EQ(strtoull(ms, nullptr, 16), sec.bytes.size());
}

TEST_P(SframeMerge, DescriptorsOfDiscardedFunctionsAreDropped) {
  const std::string a = assemble("sframe_a.s", "a.o");
  const std::string b = assemble("sframe_b.s", "b.o");
  const std::string exe = dir.file("prog");
  // Discarding .text.fb2 removes the function but not the input's descriptor for it, which the
  // merge has to drop. The exact count in expect_merged would catch a leftover.
  ASSERT_TRUE(sframetest::link_exec({a, b}, exe, le, {".text.fb2"})) << kam_error_text(kam_current_error());
  expect_merged(exe, {fa1, fa2, fb1});
}

TEST_P(SframeMerge, UndecodableInputIsReportedAndCopied) {
  const std::string a = assemble("sframe_a.s", "a.o");
  const std::string bad = assemble("sframe_bad.s", "bad.o");
  const std::string exe = dir.file("prog");
  // An input that cannot be decoded does not fail the link.
  ASSERT_TRUE(sframetest::link_exec({a, bad}, exe, le)) << kam_error_text(kam_current_error());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "error in " + bad + "(.sframe); no .sframe will be created");
  // Despite the wording of the report, the output does have an .sframe, holding the descriptors of
  // the good input.
  expect_merged(exe, {fa1, fa2});
}

TEST_P(SframeMerge, InputOfAnotherAbiIsNotMerged) {
  const std::string a = assemble("sframe_a.s", "a.o");
  // ABI 2 differs from the default in either byte order, so b disagrees with a in both runs.
  const std::string b = assemble("sframe_b.s", "b.o", 2);
  const std::string exe = dir.file("prog");
  ASSERT_TRUE(sframetest::link_exec({a, b}, exe, le)) << kam_error_text(kam_current_error());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "input SFrame sections with different abi prevent .sframe generation");
  expect_merged(exe, {fa1, fa2});
}

TEST_P(SframeMerge, RelocationCountMismatchIsAnAssertionNotACrash) {
  const std::string a = assemble("sframe_a.s", "a.o");
  const std::string c = assemble("sframe_norel.s", "c.o");
  const std::string exe = dir.file("prog");
  ASSERT_TRUE(sframetest::link_exec({a, c}, exe, le)) << kam_error_text(kam_current_error());
  ASSERT_FALSE(reports.empty());
  // rfind with position 0 can match only at the start of the string, which makes it a prefix test.
  for (const std::string& r : reports) EXPECT_EQ(r.rfind("assert:", 0), 0u) << r;
  // fc1's descriptor is merged; the one without a relocation is not placed.
  const section_bytes sec = read_section(exe, ".sframe");
  sframe_decoder_state* d = sframe_decode(sec.bytes.data(), sec.bytes.size(), nullptr);
  ASSERT_NE(d, nullptr);
  // fa1, fa2 and fc1 make three. This is a lower bound, leaving open whether the descriptor
  // without a relocation is counted too.
  EXPECT_GE(sframe_decoder_fde_total(d), 3u);
  sframe_decoder_release(&d);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, SframeMerge, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Little" : "Big"; });

}  // namespace
