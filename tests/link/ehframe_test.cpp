// .eh_frame editing, .eh_frame_hdr, garbage collection and merged
// constants, shown on programs linked by vk and run under qemu; the
// discard pass on .stab; and damaged .eh_frame inputs, which leave the
// frame data as it came and the header without a table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;

// Links small programs and reads the results back from the text that llvm-readelf, llvm-nm and
// llvm-dwarfdump print, so the expectations do not rest on the linker's own account of its output.
// The small parsers turn that text into values, and expect_header_matches_frames joins them into
// one check of the header against the frame data. Compiled fixtures run once per 64-bit ABI, while
// hand-written assembly covers layouts a compiler would not emit. Each test checks for its tools
// first and for the link status before it parses the output, because the parsers give empty
// results when a tool prints nothing useful.
bool tools_present() {
  return vktest::have_program("clang") && vktest::have_program("llvm-dwarfdump") &&
         vktest::have_program("llvm-readelf") && vktest::have_program("llvm-nm");
}

// --- Reading the output with the independent tools -------------------------------------

struct frame_entry {
  // Offsets count from the start of .eh_frame. For an FDE, cie is the offset of the CIE it belongs
  // to, and the code range runs from pc_begin up to but not including pc_end; a CIE leaves all
  // three at zero.
  uint64_t offset = 0;
  bool is_cie = false;
  uint64_t cie = 0;
  uint64_t pc_begin = 0, pc_end = 0;
  std::string augmentation;
};

// The CIEs and FDEs llvm-dwarfdump finds in .eh_frame.
std::vector<frame_entry> frames_of(const std::string& file) {
  run_result r = vktest::run({"llvm-dwarfdump", "--eh-frame", file});
  std::vector<frame_entry> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string off, len, id, kind;
    // Indented lines give details of the entry last pushed, so the augmentation is stored in
    // out.back(). The colon in the search text keeps a line that starts with "Augmentation data:"
    // from matching.
    if (line.empty() || line[0] == ' ') {
      size_t a = line.find("Augmentation:");
      if (a != std::string::npos && !out.empty()) {
        size_t q = line.find('"', a);
        size_t e = q == std::string::npos ? q : line.find('"', q + 1);
        if (e != std::string::npos) out.back().augmentation = line.substr(q + 1, e - q - 1);
      }
      continue;
    }
    // An entry line has at least four words: offset, length, id and kind. A "ZERO terminator" line
    // has only three, so it is dropped here and terminators never count as frames; tests that care
    // about them search the raw dump.
    if (!(ls >> off >> len >> id >> kind)) continue;
    if (kind != "CIE" && kind != "FDE") continue;
    frame_entry f;
    f.offset = std::stoull(off, nullptr, 16);
    f.is_cie = kind == "CIE";
    std::string tok;
    while (ls >> tok) {
      if (tok.rfind("cie=", 0) == 0) f.cie = std::stoull(tok.substr(4), nullptr, 16);
      if (tok.rfind("pc=", 0) == 0) {
        // For pc=00000010...00000018 the dots are found at 11, so the first substr takes the 8
        // digits after "pc=" and the second starts after the three dots, giving 0x10 and 0x18.
        size_t dots = tok.find("...");
        f.pc_begin = std::stoull(tok.substr(3, dots - 3), nullptr, 16);
        f.pc_end = std::stoull(tok.substr(dots + 3), nullptr, 16);
      }
    }
    out.push_back(f);
  }
  return out;
}

struct section_info {
  uint64_t address = 0;
  uint64_t size = 0;
  // Tells a missing section from one that is present with address and size zero.
  bool found = false;
};

section_info section_of(const std::string& file, const std::string& name) {
  run_result r = vktest::run({"llvm-readelf", "-S", "--wide", file});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing starts after the bracket because an index below ten is printed as "[ 1]" and would
    // add a word to the row. --wide keeps each section on one line, which the five reads below
    // depend on.
    size_t b = line.find(']');
    if (line.find('[') == std::string::npos || b == std::string::npos) continue;
    std::istringstream ls(line.substr(b + 1));
    std::string n, type, addr, off, size;
    if (!(ls >> n >> type >> addr >> off >> size) || n != name) continue;
    return {std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16), true};
  }
  return {};
}

// The bytes of a section, from llvm-readelf's hex dump.
std::vector<uint8_t> bytes_of(const std::string& file, const std::string& name) {
  run_result r = vktest::run({"llvm-readelf", "-x", name, file});
  std::vector<uint8_t> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr;
    // Only rows that begin with an address hold data; the title and blank lines are passed over.
    if (!(ls >> addr) || addr.rfind("0x", 0) != 0) continue;
    // A row shows up to four words of four bytes and then the same bytes as text. Stopping after
    // four keeps that text column out of the result on a full row, and a shorter row stops at the
    // first word that is not lowercase hex of even length.
    for (int k = 0; k < 4; k++) {
      std::string word;
      if (!(ls >> word) || word.size() % 2 != 0 ||
          word.find_first_not_of("0123456789abcdef") != std::string::npos)
        break;
      for (size_t i = 0; i < word.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(word.substr(i, 2), nullptr, 16)));
    }
  }
  return out;
}

// Reads four bytes in the given byte order: 00 00 00 08 is 8 when big and 0x08000000 when not.
// There is no bounds check, so the caller must know that at + 3 lies inside b. The casts to
// uint32_t come before the shifts because a plain uint8_t would be promoted to a signed int, which
// a shift by 24 can overflow.
uint32_t load32(const std::vector<uint8_t>& b, size_t at, bool big) {
  if (big)
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
  return (uint32_t{b[at + 3]} << 24) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 1]} << 8) |
         b[at];
}

std::set<std::string> symbols_of(const std::string& file) {
  run_result r = vktest::run({"llvm-nm", file});
  std::set<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // The name is whatever follows the last space, so this works both for defined symbols and for
    // undefined ones, whose lines carry no address.
    size_t sp = line.rfind(' ');
    if (sp != std::string::npos) out.insert(line.substr(sp + 1));
  }
  return out;
}

// Reads the listing three words at a time, which needs an address on every line. Use it on linked
// programs whose symbols are all defined, not on objects with undefined symbols, whose two-word
// lines would shift everything after them.
std::map<std::string, uint64_t> function_addresses(const std::string& file) {
  run_result r = vktest::run({"llvm-nm", file});
  std::map<std::string, uint64_t> out;
  std::istringstream in(r.out);
  std::string addr, type, name;
  while (in >> addr >> type >> name)
    if (type == "T" || type == "t" || type == "W") out[name] = std::stoull(addr, nullptr, 16);
  return out;
}

// Checks the DWARF-form .eh_frame_hdr of FILE against the FDEs that
// llvm-dwarfdump finds: a sorted table whose rows each name an FDE that
// starts at the row's address.
void expect_header_matches_frames(const std::string& file, bool big) {
  section_info hdr = section_of(file, ".eh_frame_hdr");
  section_info eh = section_of(file, ".eh_frame");
  // An ASSERT in this helper returns from the helper only. The calling test is marked as failed
  // but continues with the statement after the call.
  ASSERT_TRUE(hdr.found && eh.found);
  std::vector<uint8_t> b = bytes_of(file, ".eh_frame_hdr");
  // Compares the dump with the size in the section table first, so a row that bytes_of failed to
  // read shows up here and not as a wrong field further down.
  ASSERT_EQ(b.size(), hdr.size);
  ASSERT_GE(b.size(), 12u);
  EXPECT_EQ(b[0], 1);     // version
  EXPECT_EQ(b[1], 0x1b);  // pc-relative signed 4-byte pointer to .eh_frame
  EXPECT_EQ(b[2], 0x03);  // unsigned 4-byte count
  EXPECT_EQ(b[3], 0x3b);  // rows relative to the header
  // The pointer is relative to its own place, 4 bytes into the header. With the header at 0x1000
  // and .eh_frame at 0x1020 the field holds 0x1c. The signed cast lets the frame data lie below
  // the header as well.
  EXPECT_EQ(hdr.address + 4 + static_cast<int32_t>(load32(b, 4, big)), eh.address);
  const uint32_t count = load32(b, 8, big);
  // The fixed part is 12 bytes: four encoding bytes, the pointer and the count. Each row adds 8,
  // so three FDEs make a header of 36 bytes.
  ASSERT_EQ(b.size(), 12 + 8 * uint64_t{count});
  // Keyed by offset within .eh_frame, as llvm-dwarfdump prints it; the rows hold addresses, so the
  // section address is subtracted before the lookup.
  std::map<uint64_t, frame_entry> fdes;
  for (const frame_entry& f : frames_of(file))
    if (!f.is_cie) fdes[f.offset] = f;
  EXPECT_EQ(count, fdes.size());
  uint64_t previous = 0;
  for (uint32_t i = 0; i < count; i++) {
    // Row i has its code address at 12 + 8 * i and its FDE address 4 bytes later, so row 2 is read
    // at 28 and 32. Unlike the pointer above, both are relative to the start of the header and not
    // to the field itself.
    const uint64_t start = hdr.address + static_cast<int32_t>(load32(b, 12 + 8 * i, big));
    const uint64_t fde = hdr.address + static_cast<int32_t>(load32(b, 16 + 8 * i, big));
    EXPECT_GE(start, previous) << "row " << i;
    previous = start;
    auto it = fdes.find(fde - eh.address);
    ASSERT_NE(it, fdes.end()) << "row " << i << " names no FDE";
    EXPECT_EQ(it->second.pc_begin, start) << "row " << i;
  }
  // The section alone is not enough: an unwinder finds the table at run time through the program
  // header, so that has to be there too.
  EXPECT_NE(vktest::run({"llvm-readelf", "-l", file}).out.find("GNU_EH_FRAME"), std::string::npos);
}

// --- Programs ---------------------------------------------------------------------------

struct built {
  // In link order, with the start object first. The list may be partly filled when ok is false, so
  // callers check ok before they use it.
  std::vector<std::string> objects;
  bool ok = false;
};

// Compiles the frame fixtures: two C++ objects with cleanups and a C one.
built compile_frames(const vktest::scratch_dir& dir, const vktest::target_abi& abi,
                     const std::vector<std::string>& extra) {
  built b;
  std::string start = vktest::start_object(dir, abi, {"-fasynchronous-unwind-tables"});
  if (start.empty()) return b;
  b.objects.push_back(start);
  std::vector<std::string> flags = {"-O1", "-fasynchronous-unwind-tables"};
  flags.insert(flags.end(), extra.begin(), extra.end());
  for (const char* src : {"main.cpp", "lib.cpp", "util.c"}) {
    std::string obj = dir.file(std::string(src) + ".o");
    std::vector<std::string> f = flags;
    // Only the C++ sources get these flags; -fexceptions is what gives their cleanups a
    // personality and so a second kind of CIE. util.c is left with the plain unwind tables that
    // the common flags ask for.
    if (std::string(src).find(".cpp") != std::string::npos)
      f.insert(f.end(), {"-fexceptions", "-fno-rtti", "-std=c++17"});
    run_result r = vktest::cc(abi, std::string("link/ehframe/") + src, obj, f);
    // EXPECT and an early return, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return b;
    b.objects.push_back(obj);
  }
  b.ok = true;
  return b;
}

class Frames : public testing::TestWithParam<vktest::target_abi> {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the tests below need no tool
  // check of their own.
  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "clang or llvm tools missing";
  }
};

TEST_P(Frames, MergedCiesAndASortedHeaderThatRuns) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  built b = compile_frames(dir, abi, {});
  ASSERT_TRUE(b.ok);
  // Counted over the separate objects, start object included, to give the number of CIEs there
  // would be without merging. The comparison with the output further down is what shows that some
  // were really merged.
  uint64_t input_cies = 0;
  for (const std::string& o : b.objects)
    for (const frame_entry& f : frames_of(o)) input_cies += f.is_cie;
  const std::string prog = dir.file("prog");
  std::vector<std::string> args = {"--eh-frame-hdr", "-o", prog};
  args.insert(args.end(), b.objects.begin(), b.objects.end());
  run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  // One CIE per distinct augmentation; every FDE names one of them.
  std::vector<frame_entry> frames = frames_of(prog);
  std::set<std::string> kinds;
  std::set<uint64_t> cies;
  uint64_t out_cies = 0;
  for (const frame_entry& f : frames)
    if (f.is_cie) {
      out_cies++;
      kinds.insert(f.augmentation);
      cies.insert(f.offset);
    }
  // A set holds each augmentation string once, so the two numbers differ as soon as two CIEs share
  // a string. An output with one "zR" and one "zPLR" gives 2 and 2.
  EXPECT_EQ(out_cies, kinds.size());
  EXPECT_LT(out_cies, input_cies);
  EXPECT_TRUE(kinds.count("zPLR") != 0) << "the C++ cleanups carry a personality";
  for (const frame_entry& f : frames) {
    if (f.is_cie) continue;
    EXPECT_TRUE(cies.count(f.cie) != 0) << std::hex << f.offset;
  }
  // ppc64 is the big-endian ABI here, and the header fields are read in the target's byte order.
  // Wrapping the literal in std::string makes this a comparison of text and not of pointers.
  expect_header_matches_frames(prog, abi.name == std::string("ppc64"));
  // __GNU_EH_FRAME_HDR names the header and stays local.
  EXPECT_NE(vktest::run({"llvm-nm", prog}).out.find(
                [&] {
                  char buf[64];
                  // llvm-nm prints a 64-bit address as 16 digits padded with zeros. The lowercase
                  // r stands for a local symbol in read-only data; a global one would be shown as
                  // R and not be found.
                  snprintf(buf, sizeof buf, "%016llx r __GNU_EH_FRAME_HDR",
                           static_cast<unsigned long long>(section_of(prog, ".eh_frame_hdr").address));
                  return std::string(buf);
                }()),
            std::string::npos);

  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  run_result r = vktest::run_on(abi, prog);
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_EQ(r.out, "frames\n40\n");
}

// Without frame data (only terminators, or none) there is no header and no
// PT_GNU_EH_FRAME.
TEST(FrameHeader, NoFrameDataNoHeader) {
  if (!tools_present() || !vktest::have_program("llvm-mc")) GTEST_SKIP() << "tools missing";
  vktest::scratch_dir dir;
  const std::string obj = dir.file("f.o"), prog = dir.file("prog");
  // The single zero word is a terminator and nothing else, so the section exists but holds no CIE
  // or FDE.
  run_result a = vktest::assemble(
      "powerpc64-unknown-freebsd15.1",
      "  .text\n  .globl _start\n_start:\n  li 0,1\n  sc\n"
      "  .section .eh_frame,\"a\",@progbits\n  .long 0\n",
      obj);
  ASSERT_EQ(a.status, 0) << a.err;
  run_result l = vktest::vk({"--eh-frame-hdr", "-o", prog, obj});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  EXPECT_FALSE(section_of(prog, ".eh_frame_hdr").found);
  EXPECT_EQ(vktest::run({"llvm-readelf", "-l", prog}).out.find("GNU_EH_FRAME"), std::string::npos);
}

TEST_P(Frames, CollectedFunctionsLoseTheirFdes) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  // Collection removes whole sections, so each function needs a section of its own before an
  // unused one can go.
  built b = compile_frames(dir, abi, {"-ffunction-sections"});
  ASSERT_TRUE(b.ok);
  const std::string all = dir.file("all"), gc = dir.file("gc");
  std::vector<std::string> args = {"--eh-frame-hdr", "-o", all};
  args.insert(args.end(), b.objects.begin(), b.objects.end());
  run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  // Index 2 is the output path only while "--eh-frame-hdr" and "-o" come before it. The new path
  // has to be stored before --gc-sections is inserted at the front, which moves every element up
  // by one.
  args[2] = gc;
  args.insert(args.begin(), "--gc-sections");
  l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;

  std::set<std::string> syms = symbols_of(gc);
  EXPECT_EQ(syms.count("_Z10unused_cppi"), 0u);
  EXPECT_EQ(syms.count("unused_c"), 0u);
  // The plain link serves as a control: the function is really in the inputs, so its absence above
  // is the work of --gc-sections.
  EXPECT_EQ(symbols_of(all).count("unused_c"), 1u);
  auto count_fdes = [](const std::string& f) {
    uint64_t n = 0;
    for (const frame_entry& e : frames_of(f)) n += !e.is_cie;
    return n;
  };
  // The two are the FDEs of unused_cpp and unused_c. The C function has one as well because
  // compile_frames asks for asynchronous unwind tables for every source.
  EXPECT_EQ(count_fdes(all), count_fdes(gc) + 2);
  // Every FDE left starts at a function that is still there.
  std::map<std::string, uint64_t> funcs = function_addresses(gc);
  std::set<uint64_t> starts;
  for (const auto& [name, addr] : funcs) starts.insert(addr);
  for (const frame_entry& e : frames_of(gc)) {
    if (e.is_cie) continue;
    // An FDE left behind for a removed function would have a start address that matches no
    // remaining function symbol.
    EXPECT_TRUE(starts.count(e.pc_begin) != 0) << std::hex << e.pc_begin;
  }
  expect_header_matches_frames(gc, abi.name == std::string("ppc64"));

  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  run_result r = vktest::run_on(abi, gc);
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_EQ(r.out, "frames\n40\n");
}

INSTANTIATE_TEST_SUITE_P(Abis, Frames, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<vktest::target_abi>& info) {
                           return std::string(info.param.name);
                         });

// --- Garbage collection and merged constants -------------------------------------------

class GcMerge : public testing::TestWithParam<vktest::target_abi> {
 protected:
  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "clang or llvm tools missing";
  }
};

TEST_P(GcMerge, UnusedCodeGoesKeptAndBoundedSectionsStayStringsMerge) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  std::vector<std::string> objects = {vktest::start_object(dir, abi)};
  ASSERT_FALSE(objects[0].empty());
  for (const char* src : {"main.c", "items.c", "a.c", "b.c"}) {
    std::string obj = dir.file(std::string(src) + ".o");
    // Separate sections for functions and data let the linker drop them one by one, and they give
    // the names, such as .text.unused_function, that the messages below are checked for.
    run_result r = vktest::cc(abi, std::string("link/gcmerge/") + src, obj,
                              {"-O1", "-ffunction-sections", "-fdata-sections",
                               "-fmerge-constants"});
    ASSERT_EQ(r.status, 0) << r.err;
    objects.push_back(obj);
  }
  const std::string prog = dir.file("prog");
  // --print-gc-sections reports each dropped section on stderr, which is why l.err is searched
  // here and not expected to be empty as in other tests.
  std::vector<std::string> args = {"--gc-sections", "--print-gc-sections", "-o", prog};
  args.insert(args.end(), objects.begin(), objects.end());
  run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string main_o = dir.file("main.c.o");
  EXPECT_NE(l.err.find("removing unused section '.text.unused_function' in file '" + main_o + "'"),
            std::string::npos)
      << l.err;
  EXPECT_NE(l.err.find("removing unused section '.data.unused_data' in file '" + main_o + "'"),
            std::string::npos)
      << l.err;
  // No removal message may mention vk_items at all, whether as a section name or as part of one.
  EXPECT_EQ(l.err.find("vk_items"), std::string::npos) << l.err;

  std::set<std::string> syms = symbols_of(prog);
  for (const char* gone : {"unused_function", "unused_data", "unused_a"})
    EXPECT_EQ(syms.count(gone), 0u) << gone;
  for (const char* kept : {"_start", "main", "kept_by_init", "init_entry", "vk_one", "vk_two",
                           "greet", "tail"})
    EXPECT_EQ(syms.count(kept), 1u) << kept;

  // The literal both objects use is in the output once.
  std::string image = vktest::read_file(prog);
  // Searches the whole file and not just one section, so a second copy is counted wherever the
  // linker might have put it.
  size_t copies = 0;
  for (size_t at = image.find("shared literal"); at != std::string::npos;
       at = image.find("shared literal", at + 1))
    copies++;
  EXPECT_EQ(copies, 1u);

  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  run_result r = vktest::run_on(abi, prog);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello world\nworld\ntail merged\nshared\n33\n");
}

INSTANTIATE_TEST_SUITE_P(Abis, GcMerge, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<vktest::target_abi>& info) {
                           return std::string(info.param.name);
                         });

// Marking follows a chain of references one section long per link, far
// deeper than a recursive walk could go on the stack.
TEST(GcChain, AHundredThousandSectionsDeep) {
  if (!tools_present() || !vktest::have_program("llvm-mc")) GTEST_SKIP() << "tools missing";
  constexpr int kLength = 100000;
  vktest::scratch_dir dir;
  // _start does not refer to s0, so the chain hangs on the -u option in the link below, which
  // makes s0 a root for the marking.
  std::string text = "  .text\n  .globl _start, s0\n_start:\n  blr\n";
  text.reserve(kLength * 64);
  for (int i = 0; i < kLength; i++) {
    const std::string n = std::to_string(i);
    // Section i holds one 8-byte pointer to symbol i + 1, and the last one holds 0. Each section
    // can therefore be reached only through the one before it.
    text += "  .section .data.s" + n + ",\"aw\",@progbits\ns" + n + ":\n  .quad " +
            (i + 1 < kLength ? "s" + std::to_string(i + 1) : std::string("0")) + "\n";
  }
  text += "  .section .data.dead,\"aw\",@progbits\n  .quad 7\n";
  const std::string obj = dir.file("chain.o"), prog = dir.file("prog");
  run_result a = vktest::assemble("powerpc64-unknown-freebsd15.1", text, obj);
  ASSERT_EQ(a.status, 0) << a.err;
  run_result l = vktest::vk({"--gc-sections", "--print-gc-sections", "-u", "s0", "-o", prog, obj});
  ASSERT_EQ(l.status, 0) << l.err;
  // Comparing the complete stderr means that .data.dead must be the only section removed; a chain
  // cut at any depth would add more lines.
  EXPECT_EQ(l.err, vktest::vk_path() + ": removing unused section '.data.dead' in file '" + obj +
                       "'\n");
  // Every link is kept at 8 bytes and the dead quad is gone, which makes 800000 bytes.
  EXPECT_EQ(section_of(prog, ".data").size, 8u * kLength);
}

// --- Damaged frame data -----------------------------------------------------------------

// A CIE and an FDE for _start written out by hand; each case replaces one
// piece of it.
struct damage_case {
  // Doubles as the gtest case name, so it is limited to letters, digits and underscores. The test
  // body compares it with "good" to choose what to expect.
  const char* name;
  const char* cie_body;  // after the CIE id
  const char* fde_tail;  // after the address range
  // An assembler expression, by default the true length. A case that lies about the length puts a
  // constant here while the bytes that follow stay the same.
  const char* cie_length = "cie_end - cie_start";
};

// The augmentation length of 1 covers just the last byte of the first line. That byte, 0x1b,
// announces pc-relative signed 4-byte addresses and must agree with the ".long _start - ." that
// frame_source writes into the FDE.
const char kGoodCie[] =
    "  .byte 1\n  .asciz \"zR\"\n  .byte 4, 0x78, 65\n  .byte 1\n  .byte 0x1b\n"
    "  .byte 0x0c, 1, 0\n";
// A zero augmentation length. The z in the CIE's augmentation obliges each FDE to carry this field
// even when there is no data.
const char kGoodFde[] = "  .byte 0\n";

// Both length fields leave themselves out, which is why the start labels come after them. The
// FDE's second word is the distance from that word back to the CIE, and its range of 8 covers the
// two instructions of _start. With the good parts each entry is padded to 20 bytes, a figure that
// later size checks rely on.
std::string frame_source(const damage_case& c) {
  return std::string(
             "  .text\n  .globl _start\n  .type _start,@function\n_start:\n  li 0,1\n  sc\n"
             "  .size _start,.-_start\n"
             "  .section .eh_frame,\"a\",@progbits\n"
             "cie:\n  .long ") +
         c.cie_length +
         "\ncie_start:\n  .long 0\n" + c.cie_body +
         "  .p2align 2\ncie_end:\n"
         "fde:\n  .long fde_end - fde_start\nfde_start:\n  .long fde_start - cie\n"
         "  .long _start - .\n  .long 8\n" +
         c.fde_tail + "  .p2align 2\nfde_end:\n";
}

class DamagedFrames : public testing::TestWithParam<damage_case> {
 protected:
  void SetUp() override {
    if (!tools_present() || !vktest::have_program("llvm-mc")) GTEST_SKIP() << "tools missing";
  }
};

TEST_P(DamagedFrames, LeaveTheFrameDataAsItCameAndTheHeaderWithoutATable) {
  const damage_case& c = GetParam();
  vktest::scratch_dir dir;
  const std::string obj = dir.file("f.o"), prog = dir.file("prog");
  run_result a = vktest::assemble("powerpc64-unknown-freebsd15.1", frame_source(c), obj);
  ASSERT_EQ(a.status, 0) << a.err;
  run_result l = vktest::vk({"--eh-frame-hdr", "-o", prog, obj});
  // The undamaged input goes through the same builder as a control. Without it, a mistake in
  // frame_source could make every damaged case pass for the wrong reason.
  if (std::string(c.name) == "good") {
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    expect_header_matches_frames(prog, true);
    return;
  }
  // Damage costs only the lookup table: the link still succeeds, with a single message.
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, vktest::vk_path() + ": error in " + obj +
                       "(.eh_frame); no .eh_frame_hdr table will be created\n");
  // Copied as it came (only relocated), and an 8-byte header without a
  // table.
  std::vector<uint8_t> in = bytes_of(obj, ".eh_frame"), out = bytes_of(prog, ".eh_frame");
  ASSERT_EQ(out.size(), in.size());
  // Only the first 24 bytes are compared. With a 20-byte CIE these are the CIE and the FDE's
  // length word, which come before the FDE's start address at offset 28, a field that relocation
  // changes.
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 24, out.begin()));
  std::vector<uint8_t> hdr = bytes_of(prog, ".eh_frame_hdr");
  // Four encoding bytes and the pointer to .eh_frame remain. The value 0xff in the count and table
  // encodings says that the field is omitted.
  ASSERT_EQ(hdr.size(), 8u);
  EXPECT_EQ(hdr[2], 0xff);
  EXPECT_EQ(hdr[3], 0xff);
}

// Two FDEs for the same code: the header is written, but the link fails
// and leaves no output.
TEST(FrameHeader, OverlappingFdesFailTheLink) {
  if (!tools_present() || !vktest::have_program("llvm-mc")) GTEST_SKIP() << "tools missing";
  vktest::scratch_dir dir;
  const std::string obj = dir.file("f.o"), prog = dir.file("prog");
  damage_case one{"twice", kGoodCie, kGoodFde};
  // The second FDE uses the same CIE, start and range as the first, so the two overlap completely.
  std::string text = frame_source(one) +
                     "fde2:\n  .long fde2_end - fde2_start\nfde2_start:\n  .long fde2_start - cie\n"
                     "  .long _start - .\n  .long 8\n  .byte 0\n  .p2align 2\nfde2_end:\n";
  run_result a = vktest::assemble("powerpc64-unknown-freebsd15.1", text, obj);
  ASSERT_EQ(a.status, 0) << a.err;
  run_result l = vktest::vk({"--eh-frame-hdr", "-o", prog, obj});
  // The message is searched for and not compared whole, so further lines on stderr are accepted
  // here.
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find(vktest::vk_path() + ": .eh_frame_hdr refers to overlapping FDEs\n"),
            std::string::npos)
      << l.err;
  EXPECT_TRUE(vktest::absent(prog));
}

// A 64-bit output whose code lies more than 2 GiB from the header: the
// rows do not fit their 32 bits (absolute FDE addresses, so that only the
// table overflows).
TEST(FrameHeader, FarCodeOverflowsTheTable) {
  if (!tools_present() || !vktest::have_program("llvm-mc")) GTEST_SKIP() << "tools missing";
  vktest::scratch_dir dir;
  const std::string obj = dir.file("f.o"), near = dir.file("near"), far = dir.file("far");
  // The encoding byte 0x04 stands for absolute 8-byte values, so the FDE can describe its code at
  // any distance. The tail is empty because the replacement below brings its own augmentation
  // length.
  damage_case absolute{"absolute",
                       "  .byte 1\n  .asciz \"zR\"\n  .byte 4, 0x78, 65\n  .byte 1\n"
                       "  .byte 0x04\n  .byte 0x0c, 1, 0\n",
                       ""};
  std::string text = frame_source(absolute);
  const std::string pc32 = "  .long _start - .\n  .long 8\n";
  // Widens the start and the range to 8 bytes to match that encoding. The searched text must stay
  // identical to what frame_source writes; if it is not found, replace throws std::out_of_range.
  text.replace(text.find(pc32), pc32.size(), "  .quad _start\n  .quad 8\n  .byte 0\n");
  run_result a = vktest::assemble("powerpc64-unknown-freebsd15.1", text, obj);
  ASSERT_EQ(a.status, 0) << a.err;
  // The same object first links with the default layout and gets a correct table, so the failure
  // that follows comes from the distance alone.
  run_result l = vktest::vk({"--eh-frame-hdr", "-o", near, obj});
  ASSERT_EQ(l.status, 0) << l.err;
  expect_header_matches_frames(near, true);
  // Places the header at 16 GiB, while a row can express only about 2 GiB in either direction.
  l = vktest::vk({"--eh-frame-hdr", "--section-start=.eh_frame_hdr=0x400000000", "-o", far, obj});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, vktest::vk_path() + ": .eh_frame_hdr entry overflow\n" + vktest::vk_path() +
                       ": final link failed: bad value\n");
  EXPECT_TRUE(vktest::absent(far));
}

// The discard pass also edits .stab: the stabs of a collected function
// go, unless --traditional-format asks for the inputs as they are.
TEST(DiscardPass, StabsOfCollectedFunctionsGo) {
  if (!tools_present() || !vktest::have_program("llvm-mc")) GTEST_SKIP() << "tools missing";
  vktest::scratch_dir dir;
  const std::string obj = dir.file("s.o");
  // Entry: string index (4), type (1), other (1), description (2), value (4).
  run_result a = vktest::assemble(
      "powerpc64-unknown-freebsd15.1",
      "  .section .text.keep,\"ax\",@progbits\n  .globl _start\n_start:\n  li 0,1\n  sc\n"
      "  .section .text.drop,\"ax\",@progbits\ndrop:\n  blr\n"
      "  .section .stab,\"\",@progbits\n"
      "  .long 1;  .byte 0x00, 0; .short 3; .long 24\n"  // unit header
      "  .long 1;  .byte 0x64, 0; .short 0; .long 0\n"   // N_SO s.c
      "  .long 8;  .byte 0x24, 0; .short 0; .long _start\n"  // N_FUN
      "  .long 17; .byte 0x24, 0; .short 0; .long drop\n"    // N_FUN
      "  .section .stabstr,\"\",@progbits\n"
      "  .asciz \"\"\n  .asciz \"s.c\"\n  .asciz \"  \"\n  .asciz \"_start:F1\"\n"
      "  .asciz \"drop:F1\"\n",
      obj);
  ASSERT_EQ(a.status, 0) << a.err;
  // An entry takes 12 bytes, so the section is 48 bytes with all four entries and 36 once the
  // entry for drop has gone. The first case shows that nothing is edited unless drop is really
  // collected.
  struct {
    std::vector<std::string> flags;
    uint64_t stabs;
  } cases[] = {
      {{}, 4},
      {{"--gc-sections"}, 3},
      {{"--gc-sections", "--traditional-format"}, 4},
  };
  for (const auto& c : cases) {
    const std::string prog = dir.file("prog");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", prog, obj});
    run_result l = vktest::vk(args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(section_of(prog, ".stab").size, 12 * c.stabs) << testing::PrintToString(c.flags);
  }
}

// A unit whose function START lies in .text.START, with a good CIE, its FDE
// and a terminator.
std::string unit_frame_source(const std::string& start) {
  damage_case c{"", kGoodCie, kGoodFde};
  std::string text = frame_source(c) + "  .long 0\n";
  // This also renames the labels, cie_start to cief1 and fde_start to fdef1 for "f1", but in
  // definitions and uses alike, so the source still assembles. START must not contain "_start"
  // itself, or the loop would never end.
  for (size_t at; (at = text.find("_start")) != std::string::npos;) text.replace(at, 6, start);
  // The 8 characters are the two spaces, ".text" and the newline. Giving each unit its own section
  // name keeps the code of the two units apart.
  text.replace(text.find("  .text\n"), 8,
               std::string("  .section .text.") + start + ",\"ax\",@progbits\n");
  return text;
}

// Two inputs, each a CIE, an FDE and a terminator: one CIE is left, and
// only the last input's terminator, at the very end.
TEST(FrameHeader, OneCieAndOnlyTheLastTerminator) {
  if (!tools_present() || !vktest::have_program("llvm-mc")) GTEST_SKIP() << "tools missing";
  vktest::scratch_dir dir;
  // The units define f1 and f2 but no _start, so the entry point has to be named.
  std::vector<std::string> args = {"--eh-frame-hdr", "-e", "f1", "-o", dir.file("prog")};
  for (const char* n : {"1", "2"}) {
    const std::string start = std::string("f") + n;
    std::string text = unit_frame_source(start);
    const std::string obj = dir.file(start + ".o");
    run_result a = vktest::assemble("powerpc64-unknown-freebsd15.1", text, obj);
    ASSERT_EQ(a.status, 0) << a.err;
    args.push_back(obj);
  }
  run_result l = vktest::vk(args);
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string prog = dir.file("prog");
  std::vector<frame_entry> frames = frames_of(prog);
  // One CIE and two FDEs; frames_of leaves terminators out, so they are checked in the raw dump
  // below.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].is_cie);
  // The CIE that is left comes first, at offset 0, and the FDE of the second input must have been
  // redirected to it.
  EXPECT_EQ(frames[1].cie, 0u);
  EXPECT_EQ(frames[2].cie, 0u);
  std::string dump = vktest::run({"llvm-dwarfdump", "--eh-frame", prog}).out;
  const size_t zero = dump.find("ZERO terminator");
  ASSERT_NE(zero, std::string::npos);
  EXPECT_EQ(dump.find("ZERO terminator", zero + 1), std::string::npos);
  // The search starts at the terminator: an entry after it would be out of reach for an unwinder,
  // which stops at the zero word.
  EXPECT_EQ(dump.find(" FDE ", zero), std::string::npos);
  EXPECT_EQ(dump.find(" CIE", zero), std::string::npos);
  expect_header_matches_frames(prog, true);
}

// A script may fill .eh_frame with sections of other names, here from a
// file that has no .eh_frame at all: they are edited as the others are
// (one CIE for both, every FDE in the header's table).  The empty input
// placed last leaves no terminator.
TEST(FrameHeader, ScriptedInputsOfOtherNamesAreEdited) {
  if (!tools_present() || !vktest::have_program("llvm-mc")) GTEST_SKIP() << "tools missing";
  vktest::scratch_dir dir;
  const std::string prog = dir.file("prog");
  // The order in the .eh_frame line matters: .unwind.empty has to come last, so that the
  // terminator of f2 no longer belongs to the final input.
  vktest::write_file(dir.file("link.t"),
                     "SECTIONS {\n  .text : { *(.text*) }\n"
                     "  .eh_frame : { *(.eh_frame) *(.unwind.mine) *(.unwind.empty) }\n}\n");
  std::vector<std::string> args = {"--eh-frame-hdr", "-e", "f1", "-T", dir.file("link.t"),
                                   "-o",             prog};
  for (const char* n : {"1", "2"}) {
    const std::string start = std::string("f") + n;
    std::string text = unit_frame_source(start);
    if (start == "f2") {
      // The 18 characters are exactly ".section .eh_frame", so the flags and type after the name
      // are kept. The second object then has no section called .eh_frame.
      text.replace(text.find(".section .eh_frame"), 18, ".section .unwind.mine");
      text += "  .section .unwind.empty,\"a\",@progbits\n";
    }
    const std::string obj = dir.file(start + ".o");
    run_result a = vktest::assemble("powerpc64-unknown-freebsd15.1", text, obj);
    ASSERT_EQ(a.status, 0) << a.err;
    args.push_back(obj);
  }
  run_result l = vktest::vk(args);
  ASSERT_EQ(l.status, 0) << l.err;
  std::vector<frame_entry> frames = frames_of(prog);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].is_cie);
  EXPECT_FALSE(frames[1].is_cie);
  EXPECT_FALSE(frames[2].is_cie);
  EXPECT_EQ(frames[2].cie, 0u);
  // Three entries of 20 bytes, the CIE and two FDEs, make 60 or 0x3c. A terminator would bring it
  // to 0x40.
  EXPECT_EQ(section_of(prog, ".eh_frame").size, 0x3cu);
  expect_header_matches_frames(prog, true);
}

// A ULEB128 of N bytes (value 4): pushes later fields far from the start.
std::string long_uleb(int n) {
  std::string s = "  .byte ";
  // The first byte carries the value 4 with the continuation bit set, and each 0x80 adds seven
  // zero bits. For n = 3 the bytes are 0x84, 0x80, 0, which still decode to 4. It needs n of at
  // least 2, since a single byte would give 0.
  for (int i = 0; i < n - 1; i++) s += i == 0 ? "0x84, " : "0x80, ";
  return s + "0\n";
}

// The 300-byte number puts the personality pointer 317 bytes from the start of the entry, beyond
// the 255 that one byte can hold. This is a named string because damage_case keeps only the
// c_str() pointer, which must stay valid for as long as the tests run.
const std::string kFarPersonality =
    "  .byte 1\n  .asciz \"zPR\"\n" + long_uleb(300) +
    "  .byte 0x78, 65\n  .byte 10\n  .byte 0x00\n  .quad _start\n  .byte 0x1b\n";

// Every case except "good" must assemble, link with status 0 and give exactly the one message that
// the test body expects. Damage that ends in another message or a failed link needs a test of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFrames,
    testing::Values(
        damage_case{"good", kGoodCie, kGoodFde},
        // The augmentation length runs past the CIE.
        damage_case{"aug_length_past_entry",
                    "  .byte 1\n  .asciz \"zR\"\n  .byte 4, 0x78, 65\n  .byte 200\n  .byte 0x1b\n",
                    kGoodFde},
        // FDE pointer encodings that name no width.
        damage_case{"unusable_fde_encoding",
                    "  .byte 1\n  .asciz \"zR\"\n  .byte 4, 0x78, 65\n  .byte 1\n  .byte 0x07\n",
                    kGoodFde},
        damage_case{"both_0x60_bits",
                    "  .byte 1\n  .asciz \"zR\"\n  .byte 4, 0x78, 65\n  .byte 1\n  .byte 0x6b\n",
                    kGoodFde},
        // An FDE's augmentation length beyond its entry.
        damage_case{"fde_aug_length_past_entry", kGoodCie, "  .byte 0x7f\n"},
        // A CIE length beyond the section, and the 64-bit DWARF escape.
        damage_case{"cie_past_section", kGoodCie, kGoodFde, "0x1000"},
        damage_case{"dwarf64", kGoodCie, kGoodFde, "0xffffffff"},
        damage_case{"bad_version",
                    "  .byte 2\n  .asciz \"zR\"\n  .byte 4, 0x78, 65\n  .byte 1\n  .byte 0x1b\n",
                    kGoodFde},
        damage_case{"long_augmentation",
                    "  .byte 1\n  .asciz \"zRRRRRRRRRRRRRRRRRRRRR\"\n  .byte 4, 0x78, 65\n",
                    kGoodFde},
        damage_case{"unknown_letter",
                    "  .byte 1\n  .asciz \"zQ\"\n  .byte 4, 0x78, 65\n  .byte 1\n  .byte 0x1b\n",
                    kGoodFde},
        // A call-frame instruction that is not known, and one whose
        // expression runs past the entry.
        damage_case{"unknown_cfa_op", kGoodCie, "  .byte 0, 0x3f\n"},
        damage_case{"cfa_expression_past_entry", kGoodCie, "  .byte 0, 0x0f, 0x40\n"},
        // The personality field lies further from the CIE start than its
        // one-byte offset can say.
        damage_case{"personality_offset_too_far", kFarPersonality.c_str(), kGoodFde}),
    [](const testing::TestParamInfo<damage_case>& info) { return std::string(info.param.name); });

}  // namespace
