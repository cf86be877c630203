// TOC editing of .toc sections that define symbols or hold thread-local
// words: the words that go take nothing with them.  Symbols defined on kept
// words slide down with them (in the symbol table and in the relocations
// against them), symbols on removed words move to the next word kept and
// are reported, relocations against the section follow their words, and
// the TLS words keep their meaning for relaxation.  Programs in both byte
// orders run under qemu.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"
#include "common/testutil.h"

namespace {

// Address computations of register R that replaced TOC loads: "addi R, R, x"
// after an addis, or "addi R, 2, x" once the offset fits 16 bits and the
// addis became a nop.
size_t address_adds(const std::string& code, int r) {
  size_t n = 0;
  for (const std::string& form : {"\taddi " + std::to_string(r) + ", " + std::to_string(r) + ", ",
                                  "\taddi " + std::to_string(r) + ", 2, "})
    for (size_t at = code.find(form); at != std::string::npos; at = code.find(form, at + 1)) n++;
  return n;
}

using vktest::run_result;
using vktest::scratch_dir;

const char* triple_of(const vktest::target_abi& abi) {
  return std::string(abi.name) == "ppc64" ? "powerpc64-unknown-freebsd"
                                          : "powerpc64le-unknown-freebsd";
}

// FIXTURE (of link/ppc64_toc_symbols/) assembled for ABI into DIR's
// OBJECT, with EXTRA appended to its text; the object's path, or "" when
// it does not assemble.
std::string assemble_fixture(scratch_dir& dir, const vktest::target_abi& abi, const char* fixture,
                             const char* object, const std::string& extra = "") {
  const std::string obj = dir.file(object);
  const std::string text =
      vktest::read_file(vktest::fixture(std::string("link/ppc64_toc_symbols/") + fixture)) + extra;
  return vktest::assemble(triple_of(abi), text, obj).status == 0 ? obj : "";
}

// Values (or with INDEXES, symbol-table indexes) of the named symbols of
// PATH (llvm-readelf -s).
std::map<std::string, uint64_t> symbol_values(const std::string& path, bool indexes = false) {
  std::map<std::string, uint64_t> values;
  run_result r = vktest::run({"llvm-readelf", "-s", path});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':') continue;
    values[name] = indexes ? std::strtoull(num.c_str(), nullptr, 10)
                           : std::strtoull(value.c_str(), nullptr, 16);
  }
  return values;
}

// The disassembly of function NAME in PATH.
std::string function_code(const std::string& path, const std::string& name) {
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", path});
  const size_t at = dis.out.find("<" + name + ">:");
  if (at == std::string::npos) return "";
  return dis.out.substr(at, dis.out.find("\n\n", at) - at);
}

// A copy of labels.o whose loads of lword and laddr name those local
// labels instead of the .toc section (the assembler always uses the
// section): relocations against symbols that move with their words.
std::string with_label_relocations(const scratch_dir& dir, const std::string& obj) {
  std::map<std::string, uint64_t> index = symbol_values(obj, true);
  vktest::elf_patch p = vktest::elf_patch::load(obj);
  uint64_t size = 0;
  const uint64_t at = p.section_offset(".rela.text.main", &size);
  for (uint64_t r = at; r + 24 <= at + size; r += 24) {
    const uint64_t info = p.read(r + 8, 8);
    const uint64_t addend = p.read(r + 16, 8);
    if ((info >> 32) != index[".toc"] || (addend != 0x18 && addend != 0x28)) continue;
    const uint64_t label = index[addend == 0x18 ? "lword" : "laddr"];
    p.write(r + 8, 8, (label << 32) | (info & 0xffffffff));
    p.write(r + 16, 8, 0);
  }
  const std::string out = dir.file("labels_sym.o");
  p.save(out);
  return out;
}

// labels.s: words labelled gdead (only unused loads it), .LCx (x's
// address), gword, lword (values), gaddr, laddr (addresses of y and z)
// and gend (a value read through a pointer in .data).  Address words go,
// their ld pairs become addis/addi; the labels on them move to gend.
TEST(Ppc64TocSymbols, LabelsMoveWithTheirWords) {
  struct variant {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> removed;  // symbols reported on removed words
    int64_t gdead_below_gword;  // gword - gdead
    int64_t gaddr_below_gend;   // gend - gaddr (and laddr)
    bool loads_left;            // main still loads addresses from the TOC
  };
  const std::vector<variant> variants = {
      {"edited", {}, {"laddr", "gaddr"}, 8, 0, false},
      {"gc", {"--gc-sections"}, {"laddr", "gaddr", "gdead"}, 0, 0, false},
      {"kept", {"--no-toc-optimize"}, {}, 16, 16, true},
  };
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    const std::string obj = assemble_fixture(dir, abi, "labels.s", "labels.o");
    ASSERT_FALSE(obj.empty());
    const std::string obj_sym = with_label_relocations(dir, obj);
    ASSERT_NE(vktest::run({"llvm-readelf", "-r", obj_sym})
                  .out.find("R_PPC64_TOC16_LO_DS    0000000000000018 lword + 0"),
              std::string::npos);
    for (const auto& [v, input] : std::vector<std::pair<variant, std::string>>{
             {variants[0], obj}, {variants[1], obj}, {variants[2], obj},
             {variants[0], obj_sym}, {variants[1], obj_sym}, {variants[2], obj_sym}}) {
      SCOPED_TRACE(v.name + (" " + input));
      const std::string out = dir.file(v.name);
      std::vector<std::string> args = {start, input, "-o", out};
      args.insert(args.end(), v.flags.begin(), v.flags.end());
      run_result l = vktest::link(abi, args);
      ASSERT_EQ(l.status, 0) << l.err;
      std::string err;
      for (const std::string& name : v.removed)
        err += vktest::vk_path() + ": " + name + " defined on removed toc entry\n";
      EXPECT_EQ(l.err, err);

      std::map<std::string, uint64_t> sym = symbol_values(out);
      for (const char* name : {"gdead", "gword", "lword", "gaddr", "laddr", "gend"})
        ASSERT_EQ(sym.count(name), 1u) << name;
      EXPECT_EQ(sym["lword"] - sym["gword"], 8u);
      EXPECT_EQ(sym["gend"] - sym["gword"], 16u + 16 * v.loads_left);
      EXPECT_EQ(static_cast<int64_t>(sym["gword"] - sym["gdead"]), v.gdead_below_gword);
      EXPECT_EQ(static_cast<int64_t>(sym["gend"] - sym["gaddr"]), v.gaddr_below_gend);
      EXPECT_EQ(static_cast<int64_t>(sym["gend"] - sym["laddr"]), v.gaddr_below_gend - 8 * v.loads_left);

      const std::string code = function_code(out, "main");
      ASSERT_FALSE(code.empty());
      // x, y and z: ld from the TOC, or addi once the words are gone.
      const size_t adds = address_adds(code, 3) + address_adds(code, 4);
      EXPECT_EQ(adds, v.loads_left ? 0u : 3u) << code;

      if (!vktest::can_run(abi)) continue;
      run_result ran = vktest::run_on(abi, out);
      EXPECT_EQ(ran.status, 63) << ran.err;
    }
  }
}

// A .toc word holding the address of a later word of the same .toc: both
// the word and the address word before its target go, and the load
// through it becomes the address of the target where it now lies.
TEST(Ppc64TocSymbols, WordHoldingTheAddressOfAnotherWord) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    const std::string obj = assemble_fixture(dir, abi, "pointer.s", "pointer.o");
    ASSERT_FALSE(obj.empty());
    // An object that also reaches the TOC with 16-bit offsets (ld rT,x@toc(2))
    // keeps its address words.
    const std::string small = assemble_fixture(dir, abi, "pointer.s", "small.o",
                                               "\t.text\nsmall:\n\tld 6,.LCa@toc(2)\n\tblr\n");
    ASSERT_FALSE(small.empty());
    for (const int variant : {0, 1, 2}) {
      SCOPED_TRACE(variant);
      const bool keep = variant != 0;
      const std::string out = dir.file("out" + std::to_string(variant));
      std::vector<std::string> args = {start, variant == 2 ? small : obj, "-o", out};
      if (variant == 1) args.push_back("--no-toc-optimize");
      run_result l = vktest::link(abi, args);
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.err, "");
      const std::string code = function_code(out, "main");
      EXPECT_EQ(address_adds(code, 4) != 0, !keep) << code;
      run_result ro = vktest::run({"llvm-readelf", "-S", out});
      EXPECT_NE(ro.out.find(keep ? " 000020 00  WA" : " 000010 00  WA"), std::string::npos)
          << ro.out;
      if (!vktest::can_run(abi)) continue;
      run_result ran = vktest::run_on(abi, out);
      EXPECT_EQ(ran.status, 36) << ran.err;
    }
  }
}

// Thread-local words in a .toc behind words that go (an address word, and
// with --gc-sections a thread-pointer offset word only unused code loads):
// the initial-exec word and the general-dynamic pair slide down, the
// relocations and TLS markers naming them follow, and relaxation still
// finds their symbols.
TEST(Ppc64TocSymbols, TlsWordsFollowTheirWords) {
  struct variant {
    const char* name;
    std::vector<std::string> flags;
    bool call_left;        // bl __tls_get_addr stays in main
    bool edited;           // the address word of x went
    const char* got_size;  // of the output section holding the .toc
  };
  const std::vector<variant> variants = {
      {"relaxed", {}, false, true, "000020"},
      {"kept_tls", {"--no-tls-optimize"}, true, true, "000020"},
      {"kept_toc", {"--no-toc-optimize"}, false, false, "000028"},
      {"kept_both", {"--no-toc-optimize", "--no-tls-optimize"}, true, false, "000028"},
      {"gc", {"--gc-sections"}, false, true, "000018"},
      {"gc_kept_tls", {"--gc-sections", "--no-tls-optimize"}, true, true, "000018"},
      {"gc_kept_toc", {"--gc-sections", "--no-toc-optimize"}, false, false, "000028"},
  };
  for (vktest::target_abi abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    abi.start = "start_elfv2_tls.c";
    scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    const std::string obj = assemble_fixture(dir, abi, "tls.s", "tls.o");
    ASSERT_FALSE(obj.empty());
    for (const variant& v : variants) {
      SCOPED_TRACE(v.name);
      const std::string out = dir.file(v.name);
      std::vector<std::string> args = {start, obj, "-o", out};
      args.insert(args.end(), v.flags.begin(), v.flags.end());
      run_result l = vktest::link(abi, args);
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.err, "");
      const std::string code = function_code(out, "main");
      ASSERT_FALSE(code.empty());
      EXPECT_EQ(code.find("<__tls_get_addr>") != std::string::npos, v.call_left) << code;
      EXPECT_EQ(address_adds(code, 4) != 0, v.edited) << code;
      run_result ro = vktest::run({"llvm-readelf", "-S", out});
      EXPECT_EQ(ro.err, "");
      EXPECT_NE(ro.out.find(std::string(" ") + v.got_size + " 00  WA"), std::string::npos)
          << ro.out;
      if (!vktest::can_run(abi)) continue;
      run_result ran = vktest::run_on(abi, out);
      EXPECT_EQ(ran.status, 15) << ran.err;
    }
  }
}

// A file with two sections named .toc, its general-dynamic pair in the
// second: the TLS relaxation looks for the sequence's words in the file's
// last .toc (not the first, which the .toc edit uses), and the call goes.
TEST(Ppc64TocSymbols, TlsPairInASecondToc) {
  for (vktest::target_abi abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    abi.start = "start_elfv2_tls.c";
    scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    const std::string obj = assemble_fixture(dir, abi, "tls_two_tocs.s", "two.o");
    ASSERT_FALSE(obj.empty());
    const std::string out = dir.file("two");
    run_result l = vktest::link(abi, {start, obj, "-o", out});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const std::string code = function_code(out, "main");
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code.find("<__tls_get_addr>"), std::string::npos) << code;
    if (!vktest::can_run(abi)) continue;
    EXPECT_EQ(vktest::run_on(abi, out).status, 10);
  }
}

// Data objects that C code places in the .toc (a global and a static, read
// directly, through a pointer and, for the global, from another object).  Linked as compiled, the words after
// them go; after a relocatable link that puts another object's .toc first,
// the words before them go and they move down.
TEST(Ppc64TocSymbols, CDataInTheToc) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    std::map<std::string, std::string> obj;
    for (const char* src : {"main", "first", "data"}) {
      obj[src] = dir.file(std::string(src) + ".o");
      run_result r = vktest::cc(abi, std::string("link/ppc64_toc_symbols/") + src + ".c", obj[src],
                                {"-O1"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // The relocatable link keeps the .toc sections a .toc (and first.c's
    // words before data.c's).
    const std::string both = dir.file("both.o");
    const std::string script = dir.file("r.ld");
    vktest::write_file(script, "SECTIONS\n{\n  .toc 0 : { *(.toc) }\n}\n");
    run_result r = vktest::link(abi, {"-r", "-T", script, obj["first"], obj["data"], "-o", both});
    ASSERT_EQ(r.status, 0) << r.err;

    struct variant {
      const char* name;
      std::vector<std::string> inputs;
      std::vector<std::string> flags;
      uint64_t tv_offset;  // from the start of the TOC words
      const char* got_size;
    };
    const std::vector<variant> variants = {
        {"direct", {obj["main"], obj["first"], obj["data"]}, {}, 0, "000010"},
        {"moved", {obj["main"], both}, {}, 0, "000010"},
        {"kept", {obj["main"], both}, {"--no-toc-optimize"}, 16, "000028"},
    };
    for (const variant& v : variants) {
      SCOPED_TRACE(v.name);
      const std::string out = dir.file(v.name);
      std::vector<std::string> args = {start};
      args.insert(args.end(), v.inputs.begin(), v.inputs.end());
      args.insert(args.end(), v.flags.begin(), v.flags.end());
      args.insert(args.end(), {"-o", out});
      run_result l = vktest::link(abi, args);
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.err, "");
      std::map<std::string, uint64_t> sym = symbol_values(out);
      ASSERT_EQ(sym.count("tv"), 1u);
      ASSERT_EQ(sym.count("sv"), 1u);
      EXPECT_EQ(sym["sv"] - sym["tv"], 8u);
      // The words of ext's and tv's addresses go unless kept.
      run_result ro = vktest::run({"llvm-readelf", "-S", out});
      EXPECT_EQ(ro.err, "");
      const size_t got = ro.out.find(" .got ");
      ASSERT_NE(got, std::string::npos) << ro.out;
      const std::string line = ro.out.substr(got, ro.out.find('\n', got) - got);
      EXPECT_NE(line.find(std::string(" ") + v.got_size + " 00  WA"), std::string::npos) << line;
      std::istringstream fields(line.substr(line.find("PROGBITS") + 8));
      std::string address;
      fields >> address;
      EXPECT_EQ(sym["tv"] - std::strtoull(address.c_str(), nullptr, 16), v.tv_offset);
      if (!vktest::can_run(abi)) continue;
      run_result ran = vktest::run_on(abi, out);
      EXPECT_EQ(ran.status, 224) << ran.err;
      EXPECT_EQ(ran.out, "119");
    }
  }
}

// A pointer object defined in the .toc, compiled with debugging
// information: its word goes (the load becomes x's address), the link
// reports the symbol on the removed word, and the debugging information,
// which refers to the word, follows the symbol instead of failing the link.
TEST(Ppc64TocSymbols, PointerObjectWithDebugInfo) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    scratch_dir dir;
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    const std::string obj = dir.file("pointer_var.o");
    run_result r =
        vktest::cc(abi, "link/ppc64_toc_symbols/pointer_var.c", obj, {"-O1", "-g"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir.file("prog");
    run_result l = vktest::link(abi, {start, obj, "-o", out});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, vktest::vk_path() + ": gq defined on removed toc entry\n");
    std::map<std::string, uint64_t> sym = symbol_values(out);
    ASSERT_EQ(sym.count("gq"), 1u);
    run_result dw = vktest::run({"llvm-dwarfdump", "--debug-info", out});
    const size_t at = dw.out.find("(\"gq\")");
    ASSERT_NE(at, std::string::npos) << dw.out;
    const size_t loc = dw.out.find("DW_OP_addr 0x", at);
    ASSERT_NE(loc, std::string::npos);
    EXPECT_EQ(std::strtoull(dw.out.c_str() + loc + 11, nullptr, 16), sym["gq"]);
    if (!vktest::can_run(abi)) continue;
    run_result ran = vktest::run_on(abi, out);
    EXPECT_EQ(ran.status, 84) << ran.err;
  }
}

}  // namespace
