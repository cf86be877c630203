// Merged string sections (.rodata.str1.1, .comment, .debug_str) take the
// size of their merged strings in the output: the members whose strings
// went into the first one add no room of their own, so no zeros pad the
// section out to the sum of its inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

// The bytes of section NAME of FILE, read from llvm-readelf's hex dump.
std::string section_bytes(const std::string& file, const std::string& name) {
  vktest::run_result r = vktest::run({"llvm-readelf", "-x", name, file});
  std::string bytes;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("0x", 0) != 0 || line.size() < 11) continue;
    // "0x00000000 776f7264 73007368 ... ascii": four groups of 8 digits.
    const std::string hex = line.substr(11, 35);
    std::string digits;
    for (char c : hex)
      if (c != ' ') digits += c;
    for (size_t k = 0; k + 1 < digits.size(); k += 2)
      bytes += static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16));
  }
  return bytes;
}

std::vector<std::string> split_strings(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(MergedStrings, OutputSizeIsTheMergedSize) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  vktest::program_result r = vktest::build_and_run(
      dir, abi,
      {{"a.c",
        "#include \"vkrt.h\"\nconst char* greet(int k);\n"
        "int main(void) {\n  vk_puts(greet(0));\n  vk_puts(\"shared words\");\n"
        "  return (int)vk_strlen(greet(1)) + 37;\n}\n"},
       {"b.c", "const char* greet(int k) { return k ? \"words\" : \"shared words\"; }\n"}},
      {"-O1", "-g", "-gdwarf-5"}, {"-static"});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_EQ(r.linked.err, "");

  const std::vector<std::string> inputs = {dir.file("a.o"), dir.file("b.o"), dir.file("start.o")};
  for (const char* in_name : {".rodata.str1.1", ".comment", ".debug_str"}) {
    const std::string out_name = std::string(in_name) == ".rodata.str1.1" ? ".rodata" : in_name;
    SCOPED_TRACE(out_name);
    size_t input_total = 0;
    std::vector<std::string> wanted;
    for (const std::string& in : inputs) {
      const std::string bytes = section_bytes(in, in_name);
      input_total += bytes.size();
      for (const std::string& s : split_strings(bytes)) wanted.push_back(s);
    }
    const std::string merged = section_bytes(r.program, out_name);
    ASSERT_FALSE(merged.empty());
    // The inputs repeat strings, so merging shrinks the section.
    EXPECT_LT(merged.size(), input_total);
    EXPECT_EQ(merged.back(), '\0');
    const std::vector<std::string> held = split_strings(merged);
    // Each string is there once, the empty one at most once: no padding.
    for (size_t i = 0; i < held.size(); i++)
      for (size_t j = i + 1; j < held.size(); j++) EXPECT_NE(held[i], held[j]) << i << " " << j;
    // Every input string is there, whole or as the tail of another.
    for (const std::string& w : wanted) {
      bool found = false;
      for (const std::string& h : held) found = found || ends_with(h, w);
      EXPECT_TRUE(found) << w;
    }
  }

  // The debugging information still reads its names from .debug_str.
  vktest::run_result dd = vktest::run({"llvm-dwarfdump", "--debug-info", r.program});
  EXPECT_EQ(dd.status, 0) << dd.err;
  EXPECT_NE(dd.out.find("DW_AT_name\t(\"greet\")"), std::string::npos) << dd.out;
  EXPECT_NE(dd.out.find("DW_AT_name\t(\"main\")"), std::string::npos) << dd.out;
  vktest::run_result verify = vktest::run({"llvm-dwarfdump", "--verify", r.program});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(r.ran.status, 42) << r.ran.err;
  EXPECT_EQ(r.ran.out, "shared wordsshared words");
}

// The gap between the merged strings and an aligned piece after them is
// the section's fill, as between any two pieces: the members whose strings
// went into the first one stand in no room of their own.
TEST(MergedStrings, FillFollowsTheMergedStrings) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string triple = abi.triple;
  ASSERT_EQ(vktest::compile_c(triple, "const char* a(void) { return \"shared words\"; }\n",
                              dir.file("a.o"), {"-O1"})
                .status,
            0);
  ASSERT_EQ(vktest::compile_c(triple,
                              "const long tbl[2] = {1, 2};\n"
                              "const char* b(void) { return \"shared words\"; }\n",
                              dir.file("b.o"), {"-O1", "-fdata-sections"})
                .status,
            0);
  vktest::write_file(dir.file("fill.ld"),
                     "SECTIONS {\n  . = 0x10000000;\n  .text : { *(.text*) }\n"
                     "  .rodata : { *(.rodata.str*) *(.rodata*) } =0xdeadbeef\n}\n");
  vktest::run_result linked =
      vktest::vk({"-static", "-e", "a", "-T", dir.file("fill.ld"), dir.file("a.o"), dir.file("b.o"),
                  "-o", dir.file("out")});
  ASSERT_EQ(linked.status, 0) << linked.err;
  const std::string rodata = section_bytes(dir.file("out"), ".rodata");
  // "shared words" once, three bytes of fill, then the table.
  const std::string expect = std::string("shared words\0", 13) + "\xde\xad\xbe" +
                             std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x02", 16);
  EXPECT_EQ(rodata, expect);
}

// A merged section larger than the block its bytes are written through:
// strings aligned by where they lay (zeros between them in the output),
// one longer than the block, and pieces that cross the block's end all
// land where the merge placed them.
TEST(MergedStrings, LargeAlignedBlobIsWrittenWhole) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  // Every string starts with its only 'x', so none is the tail of another.
  std::vector<std::string> strings;
  for (int i = 0; i < 12000; i++) {
    if (i == 5000) strings.push_back("x" + std::string(70000, 'L'));
    strings.push_back("x" + std::to_string(i * 7) + std::string(i % 6, 'y'));
  }
  std::string text = ".section .rodata.str1.4,\"aMS\",@progbits,1\n.p2align 2\n";
  for (const std::string& s : strings) text += ".asciz \"" + s + "\"\n";
  ASSERT_EQ(vktest::assemble(abi.triple, text, dir.file("s.o")).status, 0);
  // The model: each string in its first-seen order at the alignment of its
  // input offset (up to the section's 4), then the whole padded to 4 when
  // the input's size was a multiple of it.
  std::string expect;
  uint64_t in_off = 0;
  for (const std::string& s : strings) {
    const uint64_t align = in_off == 0 ? 4 : std::min<uint64_t>(in_off & (~in_off + 1), 4);
    expect.resize((expect.size() + align - 1) / align * align, '\0');
    expect += s;
    expect += '\0';
    in_off += s.size() + 1;
  }
  if (in_off % 4 == 0) expect.resize((expect.size() + 3) / 4 * 4, '\0');
  vktest::write_file(dir.file("big.ld"),
                     "SECTIONS {\n  . = 0x10000000;\n  .rodata : { *(.rodata.str*) }\n}\n");
  vktest::run_result linked = vktest::vk(
      {"-static", "-e", "0", "-T", dir.file("big.ld"), dir.file("s.o"), "-o", dir.file("out")});
  ASSERT_EQ(linked.status, 0) << linked.err;
  const std::string rodata = section_bytes(dir.file("out"), ".rodata");
  ASSERT_EQ(rodata.size(), expect.size());
  EXPECT_TRUE(rodata == expect);
}

// Pointers in data, one section each (as -fdata-sections makes them),
// into an input's merged strings: mostly rising through its own strings,
// now and then back to one it shares with the other input (laid out with
// that input's), and in turn into its wide strings, a second merged
// section.  Each pointer reads its own string in the program.
TEST(MergedStrings, DataPointersIntoMergedStrings) {
  const char* a_c =
      "#include \"vkrt.h\"\n"
      "const char* p0 = \"shared one\";\n"
      "const char* p1 = \"a first\";\n"
      "const int* w0 = (const int*)L\"wide a\";\n"
      "const char* p2 = \"a second\";\n"
      "const char* p3 = \"a third\";\n"
      "const char* p4 = \"shared one\";\n"
      "const char* p5 = \"a fourth\";\n"
      "const int* w1 = (const int*)L\"wide b\";\n"
      "const char* p6 = \"shared two\";\n"
      "const char* p7 = \"a fifth\";\n"
      "const char* p8 = \"a first\";\n"
      "const char* p9 = \"a sixth\";\n"
      "const int* w2 = (const int*)L\"wide a\";\n"
      "const char* b_text(int k);\n"
      "static void put_wide(const int* w) {\n"
      "  char buf[16]; int n = 0;\n"
      "  while (w[n] != 0 && n < 15) { buf[n] = (char)w[n]; n++; }\n"
      "  buf[n] = 0; vk_puts(buf); vk_puts(\"|\");\n"
      "}\n"
      "static void put(const char* s) { vk_puts(s); vk_puts(\"|\"); }\n"
      "int main(void) {\n"
      "  put(p0); put(p1); put(p2); put(p3); put(p4); put(p5);\n"
      "  put(p6); put(p7); put(p8); put(p9);\n"
      "  put_wide(w0); put_wide(w1); put_wide(w2);\n"
      "  put(b_text(0)); put(b_text(1));\n"
      "  return 0;\n"
      "}\n";
  const char* b_c =
      "const char* q0 = \"shared two\";\n"
      "const char* q1 = \"b only\";\n"
      "const char* q2 = \"shared one\";\n"
      "const char* b_text(int k) { return k ? q2 : q1; }\n";
  const std::string expect =
      "shared one|a first|a second|a third|shared one|a fourth|shared two|a fifth|a first|"
      "a sixth|wide a|wide b|wide a|b only|shared one|";
  for (const vktest::target_abi* abi : {&vktest::abi_ppc64(), &vktest::abi_ppc64le()}) {
    SCOPED_TRACE(abi->triple);
    vktest::scratch_dir dir;
    // (The other input first: the strings it shares go where its own are.)
    vktest::program_result r = vktest::build_and_run(dir, *abi, {{"b.c", b_c}, {"a.c", a_c}},
                                                     {"-O1", "-fdata-sections"}, {"-static"});
    ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    EXPECT_EQ(r.linked.err, "");
    if (!vktest::can_run(*abi)) GTEST_SKIP() << abi->qemu << " missing";
    EXPECT_EQ(r.ran.status, 0) << r.ran.err;
    EXPECT_EQ(r.ran.out, expect);
  }
}

}  // namespace
