// Merging .stab sections: one string table, the second copy of a header
// file's group replaced by N_EXCL, unit headers after the first dropped,
// nested groups kept, offsets mapped.  llvm-mc has no .stabs directive, so
// the fixtures write the 12-byte entries one by one.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "sframe/link_harness.h"
#include "objfile/elflink/elflink_stabs.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

// Merges the .stab sections of small big-endian objects into one shared link state, then compacts
// them and decodes the surviving entries to check types, string indices and offset mapping. Each
// merge yields a record that the later steps need: dropping removed functions, compacting and
// mapping offsets all take it. The order of merging matters, because the first input keeps its
// unit header and header group and later ones are reduced against it. The last test leaves the
// shared state aside and checks the same result in a linked executable.
struct stab {
  uint32_t strx;
  uint8_t type;
  uint16_t desc;
  uint32_t value;
};

// Reads a big-endian word, the order of the powerpc64 objects used here. The casts come before the
// shifts so that a top byte of 0x80 or more is not shifted into the sign bit of an int.
uint32_t be32(const kam_byte* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

class StabsMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("llvm-mc")) GTEST_SKIP() << "llvm-mc missing";
    capture.emplace(&reports, false);
  }
  void TearDown() override {
    capture.reset();
    // The files stay open until here because the tests use their sections up to the end. The
    // scratch directory is a member and outlives this call.
    for (kam* f : files) kam_close_after_done(f);
  }
  // Assembles and opens one fixture. It returns a value, so only non-fatal checks can be used
  // inside; callers must assert that the result is not null.
  kam* open(const std::string& fixture) {
    const std::string out = dir.file(fixture + ".o");
    auto r = vktest::assemble("powerpc64-unknown-freebsd15.1",
                              vktest::read_file(vktest::fixture("stabs/" + fixture)), out);
    EXPECT_EQ(r.status, 0) << r.err;
    kam* f = kam_open_for_reading(out.c_str(), nullptr);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return nullptr;
    EXPECT_TRUE(kam_recognize_format(f, kam_kind_object));
    // Registered even if the format check failed, so that TearDown closes it.
    files.push_back(f);
    return f;
  }
  // Merges FILE's .stab; the record in *REC.
  bool merge(kam* f, void** rec) {
    asection* stab = kam_find_section(f, ".stab");
    asection* str = kam_find_section(f, ".stabstr");
    EXPECT_NE(stab, nullptr);
    EXPECT_NE(str, nullptr);
    uint64_t string_offset = 0;
    const bool ok = _kam_stabs_merge_input(f, &state, stab, str, rec, &string_offset);
    // The text is copied at once for the caller's failure message, before another library call can
    // change the current error.
    if (!ok) last_error = kam_error_text(kam_current_error());
    return ok;
  }
  // The compacted stabs of FILE's .stab.
  std::vector<stab> compacted(kam* f, void* rec) {
    asection* sec = kam_find_section(f, ".stab");
    kam_byte* contents = nullptr;
    EXPECT_TRUE(kam_malloc_and_get_section(f, sec, &contents));
    kam_byte* out = nullptr;
    EXPECT_TRUE(stabs_compact_section(f, &state, sec, rec, contents, &out));
    std::vector<stab> v;
    // sec->size is already the size after merging, not that of the input, so it bounds the
    // compacted buffer. Byte 5 of each entry is not kept.
    for (uint64_t at = 0; out != nullptr && at < sec->size; at += 12)
      v.push_back({be32(out + at), out[at + 4],
                   static_cast<uint16_t>(out[at + 6] << 8 | out[at + 7]), be32(out + at + 8)});
    free(contents);
    free(out);
    return v;
  }
  // Looks an index up in the merged table, not in the input's own .stabstr. An index out of range
  // gives a marker text, so it shows up as a mismatch and not as a read past the table.
  std::string string_at(uint64_t off) {
    return off < state.strings.bytes.size() ? std::string(state.strings.bytes.c_str() + off)
                                            : std::string("<out of range>");
  }

  vktest::scratch_dir dir;
  // Shared by the merges of one test; value-initialised so that the first merge starts from
  // nothing.
  stabs_link_state state{};
  std::vector<kam*> files;
  std::vector<std::string> reports;
  std::optional<sframetest::report_capture> capture;
  std::string last_error;
};

TEST_F(StabsMerge, RepeatedHeaderGroupBecomesExclAndUnitHeadersMerge) {
  kam* a = open("stabs_a.s");
  kam* b = open("stabs_b.s");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  void* ra = nullptr;
  void* rb = nullptr;
  // a goes first, so its copy of hdr.h is the one kept and b's is the one replaced.
  ASSERT_TRUE(merge(a, &ra)) << last_error;
  ASSERT_TRUE(merge(b, &rb)) << last_error;
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rb, nullptr);
  EXPECT_TRUE(reports.empty());
  // Every distinct string once, the empty string first.
  for (const char* s : {"a.c", "b.c", "hdr.h", "x:t(1,2)=r(1,2);", "inner.h", "z:(4,1)"})
    EXPECT_NE(state.strings.index.find(s), state.strings.index.end()) << s;
  // The strings of the replaced group's stabs are never added.
  EXPECT_EQ(state.strings.index.find("x:t(3,2)=r(3,2);"), state.strings.index.end());
  EXPECT_EQ(state.strings.bytes[0], '\0');
  ASSERT_NE(state.stabstr_section, nullptr);
  EXPECT_EQ(state.stabstr_section->size, state.strings.bytes.size());

  // The first unit keeps all 7 stabs; its header counts the output.
  asection* sa = kam_find_section(a, ".stab");
  EXPECT_EQ(sa->size, 7u * 12);
  const std::vector<stab> va = compacted(a, ra);
  ASSERT_EQ(va.size(), 7u);
  EXPECT_EQ(va[0].type, 0);
  // Compaction runs after both merges, so the header already holds the size of the table with b's
  // strings in it.
  EXPECT_EQ(va[0].value, state.strings.bytes.size());
  // Six stabs follow the header among the seven.
  EXPECT_EQ(va[0].desc, 6);
  EXPECT_EQ(va[2].type, STABS_N_BINCL);
  EXPECT_EQ(string_at(va[2].strx), "hdr.h");
  EXPECT_EQ(string_at(va[3].strx), "x:t(1,2)=r(1,2);");
  EXPECT_EQ(string_at(va[6].strx), "main:F(0,1)");

  // The second: its header, hdr.h's own stabs and their N_EINCL are gone;
  // the N_BINCL is an N_EXCL carrying the checksum; inner.h stays.
  asection* sb = kam_find_section(b, ".stab");
  // b has nine stabs before merging. Four go: the unit header, the two that belong to hdr.h
  // itself, and its closing N_EINCL.
  EXPECT_EQ(sb->size, 5u * 12);
  const std::vector<stab> vb = compacted(b, rb);
  ASSERT_EQ(vb.size(), 5u);
  const std::vector<uint8_t> types = {0x64, STABS_N_EXCL, STABS_N_BINCL, 0x80, STABS_N_EINCL};
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(vb[i].type, types[i]) << i;
  EXPECT_EQ(string_at(vb[0].strx), "b.c");
  EXPECT_EQ(string_at(vb[1].strx), "hdr.h");
  // The checksum adds up the characters of the group's own strings without the file number after
  // each "(". So "x:t(1,2)=r(1,2);" in a and "x:t(3,2)=r(3,2);" in b both count as
  // "x:t(,2)=r(,2);", which is how the copies are recognised as equal. The two strings here give
  // 878 + 355 = 1233. The string of the nested inner.h is not part of the sum.
  int64_t sum = 0;
  for (const char* s : {"x:t(,2)=r(,2);", "y:(,3)"})
    for (const char* p = s; *p != '\0'; ++p) sum += static_cast<signed char>(*p);
  EXPECT_EQ(vb[1].value, static_cast<uint32_t>(sum));
  EXPECT_EQ(string_at(vb[2].strx), "inner.h");
  EXPECT_EQ(string_at(vb[3].strx), "z:(4,1)");

  // Offsets: deleted stabs map to all ones, the others move down.
  EXPECT_EQ(_kam_stabs_map_offset(sb, rb, 0), ~kam_vma{0});
  // One stab before this one was deleted, so 20 becomes 8; the position inside the entry is kept.
  EXPECT_EQ(_kam_stabs_map_offset(sb, rb, 12 + 8), 8u);
  EXPECT_EQ(_kam_stabs_map_offset(sb, rb, 3 * 12 + 4), ~kam_vma{0});
  // Stabs 0 and 3 were deleted before this one, so 6 becomes 4.
  EXPECT_EQ(_kam_stabs_map_offset(sb, rb, 6 * 12), 4u * 12);
  EXPECT_EQ(_kam_stabs_map_offset(sb, rb, 9 * 12 + 3), 5u * 12 + 3);  // past the raw size
  // Nothing was deleted from a, so its offsets stay as they were.
  EXPECT_EQ(_kam_stabs_map_offset(sa, ra, 5 * 12), 5u * 12);
}

TEST_F(StabsMerge, StringIndexPastTheStringsFails) {
  kam* a = open("stabs_a.s");
  kam* bad = open("stabs_bad.s");
  ASSERT_TRUE(a != nullptr && bad != nullptr);
  void* ra = nullptr;
  void* rbad = nullptr;
  ASSERT_TRUE(merge(a, &ra));
  EXPECT_FALSE(merge(bad, &rbad));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  ASSERT_EQ(reports.size(), 1u);
  // 0xc is the offset of the offending entry: the second one, at 12 bytes each.
  EXPECT_EQ(reports[0], std::string(bad->filename) + "(.stab+0xc): stabs entry has invalid string index");
}

// Answers yes for any offset, as if every function had been removed from the link.
bool all_removed(uint64_t, void*) { return true; }

TEST_F(StabsMerge, StabsOfRemovedFunctionsAreDeleted) {
  kam* a = open("stabs_a.s");
  ASSERT_NE(a, nullptr);
  void* ra = nullptr;
  ASSERT_TRUE(merge(a, &ra));
  asection* sa = kam_find_section(a, ".stab");
  // Needs the record from merge, and shrinks the section at once, before anything is compacted.
  EXPECT_TRUE(_kam_stabs_drop_removed(a, sa, ra, all_removed, nullptr));
  // Only the last stab, the one for main, goes. The header group and the unit's other stabs do not
  // depend on a function and stay.
  EXPECT_EQ(sa->size, 6u * 12);
  EXPECT_EQ(_kam_stabs_map_offset(sa, ra, 6 * 12), ~kam_vma{0});
  EXPECT_EQ(_kam_stabs_map_offset(sa, ra, 5 * 12), 5u * 12);
  EXPECT_EQ(compacted(a, ra).size(), 6u);
}

// The link itself: the output .stab holds both units' surviving stabs with
// indices into the output .stabstr, and every index names its string.
TEST_F(StabsMerge, LinkedOutputHasOneStringTableAndValidIndices) {
  const std::string a = dir.file("a.o"), b = dir.file("b.o"), exe = dir.file("prog");
  for (auto [src, out] : {std::pair{"stabs_a.s", a}, std::pair{"stabs_b.s", b}}) {
    auto r = vktest::assemble("powerpc64-unknown-freebsd15.1",
                              vktest::read_file(vktest::fixture(std::string("stabs/") + src)), out);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(sframetest::link_exec({a, b}, exe, false)) << kam_error_text(kam_current_error());
  auto r = vktest::run({"llvm-readelf", "-S", "-W", exe});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  const std::vector<uint8_t> file = vktest::read_bytes(exe);
  // Cuts a section out of the file image using the listing read above. A missing or unreadable
  // section gives an empty string, which the size checks below turn into a failure.
  auto section = [&](const std::string& name) {
    const size_t at = r.out.find(" " + name + " ");
    std::string bytes;
    if (at == std::string::npos) return bytes;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    char nm[64], ty[32], ad[32], of[32], sz[32];
    if (sscanf(line.c_str(), " %63s %31s %31s %31s %31s", nm, ty, ad, of, sz) != 5) return bytes;
    const uint64_t off = strtoull(of, nullptr, 16), size = strtoull(sz, nullptr, 16);
    if (off + size <= file.size()) bytes.assign(file.begin() + off, file.begin() + off + size);
    return bytes;
  };
  const std::string stab = section(".stab"), str = section(".stabstr");
  // Seven stabs from a and five from b.
  ASSERT_EQ(stab.size(), 12u * 12) << r.out;
  ASSERT_FALSE(str.empty());
  EXPECT_EQ(str[0], '\0');
  // The first seven strings are a's and the other five b's. b has no unit header left, so its part
  // begins with its own "b.c", and the final empty string belongs to the N_EINCL that closes
  // inner.h.
  const std::vector<std::string> want = {"a.c", "a.c", "hdr.h", "x:t(1,2)=r(1,2);", "y:(1,3)",
                                         "",    "main:F(0,1)", "b.c", "hdr.h", "inner.h",
                                         "z:(4,1)", ""};
  const auto* p = reinterpret_cast<const kam_byte*>(stab.data());
  for (size_t i = 0; i < want.size(); ++i) {
    const uint32_t strx = be32(p + i * 12);
    // Fatal, because the next line would otherwise read outside the string table.
    ASSERT_LT(strx, str.size()) << i;
    EXPECT_EQ(std::string(str.c_str() + strx), want[i]) << i;
  }
  EXPECT_EQ(be32(p + 8), str.size());              // the unit header: the strings' size
  EXPECT_EQ(p[6] << 8 | p[7], 11);                  // and the stabs after it
  // Entry 8 is b's second survivor after a's seven, so its type byte is at 8 * 12 + 4 = 100.
  EXPECT_EQ(p[8 * 12 + 4], STABS_N_EXCL);           // b's hdr.h
}

}  // namespace
