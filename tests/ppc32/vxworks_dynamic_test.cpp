// Dynamic links for VxWorks: shared libraries and position-dependent
// programs with the VxWorks PLT (code entries that jump through .got.plt),
// ".rela.plt.unloaded" for the loader of position-dependent modules, the
// loader's GOT-table symbols and the TLS section tags.
//
// No compiler here makes VxWorks objects and nothing on the command line
// chooses the VxWorks vector, so the tests run the whole front end (vk's
// own main, in a child process) with an emulation that does what a
// VxWorks emulation would: elf32ppc whose output, and whose big-endian
// inputs, use the VxWorks vector.  Inputs are written in assembly for
// llvm-mc.  The results are read back with llvm-readelf and
// llvm-objdump; no program runs, since there is no VxWorks loader here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/testutil.h"
#include "linker/emul/emulations.h"
#include "linker/emulation.h"
#include "linker/lang.h"
#include "linker/settings.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/targets.h"
#include "ppc32/ppc32_test_util.h"

int vk_program_main(int argc, char** argv);
extern "C" void __lsan_disable() __attribute__((weak));

namespace {

using vktest::run_result;

// --- The VxWorks emulation of these tests --------------------------------------------------------

bool vx_known_input(lang_input_statement_type* entry) {
  kam* f = entry->the_kam;
  if (f != nullptr && (f->target == &powerpc_elf32_vec || f->target == &powerpc_elf32_fbsd_vec))
    f->target = &powerpc_elf32_vxworks_vec;
  return elf32ppc_emulation.known_input(entry);
}

void vx_output_arch() {
  kam* out = link_info.output;
  if (out->target == &powerpc_elf32_vec) {
    link_info.hash->release(out);
    out->target = &powerpc_elf32_vxworks_vec;
    link_info.hash = out->target->new_link_table(out);
  }
  elf32ppc_emulation.output_arch();
}

const emulation_ops* const* vx_emulations() {
  static emulation_ops vx = [] {
    emulation_ops e = elf32ppc_emulation;
    e.emul_name = "elf32ppcvxworks";
    e.known_input = vx_known_input;
    e.output_arch = vx_output_arch;
    return e;
  }();
  static const emulation_ops* const list[] = {&vx, nullptr};
  return list;
}

// Runs the front end with "-m elf32ppcvxworks ARGS" in a child process.
run_result vk_vxworks(const vktest::scratch_dir& dir, const std::vector<std::string>& args) {
  const std::string out = dir.file("vk.out"), err = dir.file("vk.err");
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (__lsan_disable != nullptr) __lsan_disable();
    if (freopen(out.c_str(), "w", stdout) == nullptr || freopen(err.c_str(), "w", stderr) == nullptr)
      _exit(98);
    std::vector<std::string> words = {"vk", "-m", "elf32ppcvxworks"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    emul_use_list_for_tests(vx_emulations());
    vk_program_main(static_cast<int>(words.size()), argv.data());
    _exit(97);
  }
  run_result r;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = vktest::read_file(out);
  r.err = vktest::read_file(err);
  return r;
}

std::string tool(const std::vector<std::string>& argv) {
  run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  EXPECT_EQ(r.err, "") << argv[0];
  return r.out;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// One row of llvm-readelf -S.
struct section_row {
  int index = -1;
  std::string type;
  uint64_t addr = 0, size = 0, entsize = 0;
  std::string flags;
  int link = 0, info = 0;
};

std::map<std::string, section_row> sections(const std::string& path) {
  std::map<std::string, section_row> rows;
  std::istringstream in(tool({"llvm-readelf", "-S", "-W", path}));
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('['), close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        line.find_first_of("0123456789", open) > close)
      continue;
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> f;
    for (std::string t; fields >> t;) f.push_back(t);
    if (f.size() != 9 && f.size() != 10) continue;
    if (f.size() == 9) f.insert(f.begin() + 6, "");  // no flags
    section_row r;
    r.index = std::atoi(line.substr(open + 1, close - open - 1).c_str());
    r.type = f[1];
    r.addr = std::stoull(f[2], nullptr, 16);
    r.size = std::stoull(f[4], nullptr, 16);
    r.entsize = std::stoull(f[5], nullptr, 16);
    r.flags = f[6];
    r.link = std::atoi(f[7].c_str());
    r.info = std::atoi(f[8].c_str());
    rows[f[0]] = r;
  }
  return rows;
}

// The big-endian words of SECTION from llvm-objdump -s.
std::vector<uint32_t> words(const std::string& path, const std::string& section) {
  std::vector<uint32_t> out;
  std::istringstream in(tool({"llvm-objdump", "-s", "-j", section, path}));
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Contents of section ", 0) == 0) {
      in_section = line == "Contents of section " + section + ":";
      continue;
    }
    if (!in_section || line.size() < 2 || line[0] != ' ') continue;
    const size_t first = line.find(' ', 1);
    for (size_t at = first + 1; at + 8 <= line.size(); at += 9) {
      const std::string g = line.substr(at, 8);
      if (g.find_first_not_of("0123456789abcdef") != std::string::npos) break;
      out.push_back(static_cast<uint32_t>(std::stoul(g, nullptr, 16)));
    }
  }
  return out;
}

// The (tag, value) pairs of .dynamic.
std::vector<std::pair<uint32_t, uint32_t>> dynamic_entries(const std::string& path) {
  const std::vector<uint32_t> w = words(path, ".dynamic");
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t i = 0; i + 1 < w.size() && w[i] != 0; i += 2) out.push_back({w[i], w[i + 1]});
  return out;
}

// The records of relocation section NAME from llvm-readelf -r, each as
// "OFFSET TYPE SYMBOL + ADDEND" (the symbol's value left out).
std::vector<std::string> relocations(const std::string& path, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(tool({"llvm-readelf", "-r", "-W", path}));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Relocation section ", 0) == 0) {
      inside = has(line, "'" + name + "'");
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string t; fields >> t;) f.push_back(t);
    if (!inside || f.size() < 3 || f[2].rfind("R_PPC_", 0) != 0) continue;
    std::string text = f[0] + " " + f[2];
    for (size_t i = 4; i < f.size(); i++) text += " " + f[i];
    out.push_back(text);
  }
  return out;
}

// The line of llvm-readelf's symbol listing TABLE ("-s" or "--dyn-syms")
// that names NAME, "" when none does.
std::string symbol_line(const std::string& path, const char* table, const std::string& name) {
  std::istringstream in(tool({"llvm-readelf", table, "-W", path}));
  bool dynamic = false;
  const bool want_dynamic = std::string(table) == "--dyn-syms";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Symbol table ", 0) == 0) dynamic = has(line, "'.dynsym'");
    if (dynamic == want_dynamic && line.size() > name.size() &&
        line.compare(line.size() - name.size() - 1, name.size() + 1, " " + name) == 0)
      return line;
  }
  return "";
}

// The VxWorks PLT entry at OFF with relocation INDEX: its .got.plt word
// is found from r30 (position-independent code) or from GOT, the value
// of _GLOBAL_OFFSET_TABLE_.
std::vector<uint32_t> plt_entry(bool pic, uint32_t off, uint32_t index, uint32_t got) {
  const uint32_t g = (index + 3) * 4;
  const uint32_t at = pic ? g : got + g;
  return {(pic ? 0x3d9e0000u : 0x3d800000u) | (((at + 0x8000) >> 16) & 0xffff),
          0x818c0000u | (at & 0xffff),
          0x7d8903a6u,
          0x4e800420u,
          0x39600000u | index,
          0x48000000u | ((0u - (off + 20)) & 0x03fffffcu),
          0x60000000u,
          0x60000000u};
}

std::vector<uint32_t> slice(const std::vector<uint32_t>& w, size_t from, size_t count) {
  if (from + count > w.size()) return {};
  return std::vector<uint32_t>(w.begin() + static_cast<long>(from),
                               w.begin() + static_cast<long>(from + count));
}

class VxworksDynamic : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-readelf") ||
        !vktest::have_program("llvm-objdump"))
      GTEST_SKIP() << "llvm-mc, llvm-readelf or llvm-objdump not found";
  }
  std::string object(const std::string& name) {
    const std::string out = dir.file(name + ".o");
    EXPECT_TRUE(ppc32test::assemble(
        ppc32test::kBig, vktest::read_file(vktest::fixture("ppc32/vxworks/" + name + ".s")), out));
    return out;
  }
  // Links with the VxWorks emulation.  The elf32ppc script it borrows
  // puts .plt with the data, where a VxWorks script would keep the PLT
  // code after the text: the writable segment is executable too.
  run_result link(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-warn-rwx-segments");
    return vk_vxworks(dir, args);
  }
  // libvx.so of lib.s and the sections EXTRA names.
  std::string library(const std::vector<std::string>& extra = {"tls"}) {
    const std::string lib = dir.file("libvx.so");
    std::vector<std::string> args = {"-shared", "-soname", "libvx.so", object("lib")};
    for (const std::string& e : extra) args.push_back(object(e));
    args.insert(args.end(), {"-o", lib});
    run_result r = link(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return lib;
  }
  vktest::scratch_dir dir;
};

// A shared library: PLT code that finds its .got.plt word from r30, the
// loader's GOT-table symbols weak in .dynsym and global in .symtab, no
// unloaded relocations, and the TLS tags.
TEST_F(VxworksDynamic, SharedLibraryHasThePicPltAndTheLoaderSymbols) {
  const std::string lib = library();
  auto s = sections(lib);
  ASSERT_EQ(s.count(".plt") + s.count(".got.plt") + s.count(".dynamic"), 3u);
  EXPECT_EQ(s[".plt"].type, "PROGBITS");
  EXPECT_EQ(s[".plt"].flags, "AX");
  EXPECT_EQ(s[".got.plt"].flags, "WA");
  EXPECT_EQ(s.count(".rela.plt.unloaded"), 0u);
  const uint32_t plt = static_cast<uint32_t>(s[".plt"].addr);
  const uint32_t gotplt = static_cast<uint32_t>(s[".got.plt"].addr);

  // The first entry calls the resolver through the reserved words; the
  // entry of helper (index 0) jumps through .got.plt + 12, which starts
  // at the entry's lazy part.
  std::vector<uint32_t> expect = {0x819e0008, 0x7d8903a6, 0x819e0004, 0x4e800420,
                                  0x60000000, 0x60000000, 0x60000000, 0x60000000};
  const std::vector<uint32_t> entry = plt_entry(true, 32, 0, 0);
  expect.insert(expect.end(), entry.begin(), entry.end());
  EXPECT_EQ(words(lib, ".plt"), expect);
  EXPECT_EQ(words(lib, ".got.plt"),
            (std::vector<uint32_t>{static_cast<uint32_t>(s[".dynamic"].addr), 0, 0, plt + 48}));
  const std::string code = tool({"llvm-objdump", "-d", lib});
  EXPECT_TRUE(has(code, "addis 12, 30, 0") && has(code, "lwz 12, 12(12)") &&
              has(code, "li 11, 0") && has(code, "b 0x" + hex(plt) + " ") &&
              has(code, "bl 0x" + hex(plt + 32) + " "))
      << code;

  EXPECT_EQ(relocations(lib, ".rela.plt"),
            std::vector<std::string>{"000" + hex(gotplt + 12) + " R_PPC_JMP_SLOT helper + 0"});
  const std::string relocs = tool({"llvm-readelf", "-r", lib});
  // The loader relocates .tls_vars itself: no dynamic relocation for it,
  // its word holds the link-time address.
  EXPECT_FALSE(has(relocs, "tls_value")) << relocs;
  EXPECT_EQ(slice(words(lib, ".tls_vars"), 0, 1),
            std::vector<uint32_t>{static_cast<uint32_t>(s[".tls_data"].addr)});

  EXPECT_TRUE(has(symbol_line(lib, "--dyn-syms", "__GOTT_BASE__"), "WEAK   DEFAULT   UND"));
  EXPECT_TRUE(has(symbol_line(lib, "--dyn-syms", "__GOTT_INDEX__"), "WEAK   DEFAULT   UND"));
  EXPECT_TRUE(has(symbol_line(lib, "-s", "__GOTT_BASE__"), "GLOBAL DEFAULT   UND"));
  EXPECT_TRUE(has(symbol_line(lib, "-s", "__GOTT_INDEX__"), "GLOBAL DEFAULT   UND"));
  EXPECT_TRUE(has(symbol_line(lib, "--dyn-syms", "_GLOBAL_OFFSET_TABLE_"), "GLOBAL DEFAULT"));

  const std::map<uint32_t, uint32_t> tags = [&] {
    std::map<uint32_t, uint32_t> m;
    for (const auto& [tag, value] : dynamic_entries(lib)) m[tag] = value;
    return m;
  }();
  const std::string dyn = tool({"llvm-readelf", "-d", lib});
  for (const char* tag : {"(PLTGOT)", "(JMPREL)", "(PLTRELSZ)", "0x60000010", "0x60000011",
                          "0x60000012", "0x60000013", "0x60000015"})
    EXPECT_TRUE(has(dyn, tag)) << tag << "\n" << dyn;
  EXPECT_EQ(tags.at(3), gotplt);  // DT_PLTGOT
  EXPECT_EQ(tags.at(0x60000010), s[".tls_data"].addr);
  EXPECT_EQ(tags.at(0x60000011), 12u);
  EXPECT_EQ(tags.at(0x60000015), 8u);
  EXPECT_EQ(tags.at(0x60000012), s[".tls_vars"].addr);
  EXPECT_EQ(tags.at(0x60000013), 8u);
}

// A position-dependent program with two PLT entries: absolute PLT code,
// 2 + 2 x 3 unloaded relocations that name _GLOBAL_OFFSET_TABLE_ and
// _PROCEDURE_LINKAGE_TABLE_ by their final symbol numbers, and no TLS
// tags.
TEST_F(VxworksDynamic, ProgramHasTheAbsolutePltAndItsUnloadedRelocations) {
  const std::string lib = library();
  const std::string prog = dir.file("prog");
  run_result r = link({object("main"), lib, "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto s = sections(prog);
  ASSERT_EQ(s.count(".plt") + s.count(".got.plt") + s.count(".rela.plt.unloaded"), 3u);
  const uint32_t plt = static_cast<uint32_t>(s[".plt"].addr);
  const uint32_t gotplt = static_cast<uint32_t>(s[".got.plt"].addr);
  EXPECT_EQ(s[".plt"].flags, "AX");
  const section_row& unloaded = s[".rela.plt.unloaded"];
  EXPECT_EQ(unloaded.type, "RELA");
  EXPECT_EQ(unloaded.size, 96u);
  EXPECT_EQ(unloaded.entsize, 12u);
  EXPECT_EQ(unloaded.flags, "");  // not loaded
  EXPECT_EQ(unloaded.link, s[".symtab"].index);
  EXPECT_EQ(unloaded.info, s[".plt"].index);
  EXPECT_EQ(s.count(".got"), 0u);  // no GOT entries: no empty .got

  // _GLOBAL_OFFSET_TABLE_ is the start of .got.plt, a dynamic symbol for
  // the loader; _PROCEDURE_LINKAGE_TABLE_ a function at .plt.
  EXPECT_TRUE(has(symbol_line(prog, "--dyn-syms", "_GLOBAL_OFFSET_TABLE_"),
                  hex(gotplt) + "     0 OBJECT  GLOBAL DEFAULT"));
  EXPECT_TRUE(has(symbol_line(prog, "-s", "_PROCEDURE_LINKAGE_TABLE_"), hex(plt) + "     0 FUNC"));

  // Which function has which entry: from its JMP_SLOT record, whose
  // offset is the entry's .got.plt word.
  std::map<std::string, uint32_t> index;
  for (const std::string& rec : relocations(prog, ".rela.plt")) {
    ASSERT_TRUE(has(rec, " R_PPC_JMP_SLOT ")) << rec;
    const uint32_t at = static_cast<uint32_t>(std::stoul(rec.substr(0, 8), nullptr, 16));
    index[rec.substr(rec.find("SLOT ") + 5, rec.find(" + ") - rec.find("SLOT ") - 5)] =
        (at - gotplt) / 4 - 3;
  }
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index["helper"] + index["lib_fn"], 1u);

  std::vector<uint32_t> expect = {0x3d800000u | (((gotplt + 0x8000) >> 16) & 0xffff),
                                  0x398c0000u | (gotplt & 0xffff),
                                  0x800c0008,
                                  0x7c0903a6,
                                  0x818c0004,
                                  0x4e800420,
                                  0x60000000,
                                  0x60000000};
  for (uint32_t i = 0; i < 2; i++) {
    const std::vector<uint32_t> e = plt_entry(false, 32 * (i + 1), i, gotplt);
    expect.insert(expect.end(), e.begin(), e.end());
  }
  EXPECT_EQ(words(prog, ".plt"), expect);
  EXPECT_EQ(words(prog, ".got.plt"),
            (std::vector<uint32_t>{static_cast<uint32_t>(s[".dynamic"].addr), 0, 0, plt + 48,
                                   plt + 80}));
  // The address of lib_fn taken in data is its PLT entry, which the
  // dynamic symbol names for the library's references.
  const uint32_t lib_fn_entry = plt + 32 * (index["lib_fn"] + 1);
  EXPECT_EQ(words(prog, ".data"), std::vector<uint32_t>{lib_fn_entry});
  EXPECT_TRUE(has(symbol_line(prog, "--dyn-syms", "lib_fn"),
                  hex(lib_fn_entry) + "     0 FUNC    GLOBAL DEFAULT   UND"));
  const std::string code = tool({"llvm-objdump", "-d", prog});
  EXPECT_TRUE(has(code, "bl 0x" + hex(plt + 32 * (index["lib_fn"] + 1)) + " ") &&
              has(code, "bl 0x" + hex(plt + 32 * (index["helper"] + 1)) + " ") &&
              has(code, "lwz 0, 8(12)") && has(code, "li 11, 1"))
      << code;

  // Records 0 and 1 for the first entry, then three per entry.
  auto rec = [](uint32_t offset, const char* type, const char* sym, uint32_t addend) {
    char b[160];
    snprintf(b, sizeof b, "%08x %s %s + %x", offset, type, sym, addend);
    return std::string(b);
  };
  const std::vector<std::string> want = {
      rec(plt + 2, "R_PPC_ADDR16_HA", "_GLOBAL_OFFSET_TABLE_", 0),
      rec(plt + 6, "R_PPC_ADDR16_LO", "_GLOBAL_OFFSET_TABLE_", 0),
      rec(plt + 34, "R_PPC_ADDR16_HA", "_GLOBAL_OFFSET_TABLE_", 12),
      rec(plt + 38, "R_PPC_ADDR16_LO", "_GLOBAL_OFFSET_TABLE_", 12),
      rec(gotplt + 12, "R_PPC_ADDR32", "_PROCEDURE_LINKAGE_TABLE_", 48),
      rec(plt + 66, "R_PPC_ADDR16_HA", "_GLOBAL_OFFSET_TABLE_", 16),
      rec(plt + 70, "R_PPC_ADDR16_LO", "_GLOBAL_OFFSET_TABLE_", 16),
      rec(gotplt + 16, "R_PPC_ADDR32", "_PROCEDURE_LINKAGE_TABLE_", 80)};
  EXPECT_EQ(relocations(prog, ".rela.plt.unloaded"), want);

  const std::string dyn = tool({"llvm-readelf", "-d", prog});
  EXPECT_FALSE(has(dyn, "0x6000001")) << dyn;
  for (const auto& [tag, value] : dynamic_entries(prog)) {
    if (tag == 3) {
      EXPECT_EQ(value, gotplt);  // DT_PLTGOT
    }
  }
}

// With --emit-relocs a program keeps its relocations against library
// functions, which live at the program's PLT entries, as relocations
// against .plt at the entry.
TEST_F(VxworksDynamic, KeptRelocationsNameThePltForFunctionsItHolds) {
  const std::string lib = library();
  const std::string prog = dir.file("prog");
  run_result r = link({"--emit-relocs", object("main"), lib, "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto s = sections(prog);
  const uint32_t plt = static_cast<uint32_t>(s[".plt"].addr);
  std::map<std::string, uint32_t> slot;  // .got.plt word of each function
  for (const std::string& rec : relocations(prog, ".rela.plt"))
    slot[rec.substr(rec.find("SLOT ") + 5, rec.find(" + ") - rec.find("SLOT ") - 5)] =
        static_cast<uint32_t>(std::stoul(rec.substr(0, 8), nullptr, 16));
  ASSERT_EQ(slot.size(), 2u);
  const uint32_t gotplt = static_cast<uint32_t>(s[".got.plt"].addr);
  const uint32_t lib_fn_off = 32 + 32 * ((slot["lib_fn"] - gotplt) / 4 - 3);
  const uint32_t helper_off = 32 + 32 * ((slot["helper"] - gotplt) / 4 - 3);
  const uint32_t text = static_cast<uint32_t>(s[".text"].addr);
  const std::vector<std::string> want_text = {
      "0" + hex(text + 8) + " R_PPC_REL24 .plt + " + hex(lib_fn_off),
      "0" + hex(text + 12) + " R_PPC_REL24 .plt + " + hex(helper_off),
      "0" + hex(text + 16) + " R_PPC_REL24 .plt + " + hex(lib_fn_off)};
  EXPECT_EQ(relocations(prog, ".rela.text"), want_text);
  EXPECT_EQ(relocations(prog, ".rela.data"),
            std::vector<std::string>{"0" + hex(static_cast<uint32_t>(s[".data"].addr)) +
                                     " R_PPC_ADDR32 .plt + " + hex(lib_fn_off)});
  EXPECT_EQ(words(prog, ".data"), std::vector<uint32_t>{plt + lib_fn_off});
}

// The TLS tags follow the sections: only the three of ".tls_data" when
// there is no ".tls_vars", none without either.
TEST_F(VxworksDynamic, TlsTagsFollowTheSectionsPresent) {
  struct tls_case {
    const char* name;
    std::vector<std::string> extra;
    bool data;
  };
  for (const tls_case& c : std::vector<tls_case>{{"data only", {"tls_data_only"}, true},
                                                 {"neither", {}, false}}) {
    SCOPED_TRACE(c.name);
    const std::string lib = library(c.extra);
    auto s = sections(lib);
    std::map<uint32_t, uint32_t> tags;
    for (const auto& [tag, value] : dynamic_entries(lib))
      if (tag >= 0x60000010 && tag <= 0x60000015) tags[tag] = value;
    std::map<uint32_t, uint32_t> want;
    if (c.data)
      want = {{0x60000010, static_cast<uint32_t>(s[".tls_data"].addr)},
              {0x60000011, 8},
              {0x60000015, 16}};
    EXPECT_EQ(tags, want);
    const std::string dyn = tool({"llvm-readelf", "-d", lib});
    EXPECT_EQ(has(dyn, "0x60000010"), c.data) << dyn;
    EXPECT_FALSE(has(dyn, "0x60000012")) << dyn;
  }
}

// The linker defines nothing for the loader's GOT table: in a program of
// position-dependent code the references stay strong and undefined, the
// link fails and leaves no output.
TEST_F(VxworksDynamic, ProgramCannotUseTheLoaderSymbols) {
  const std::string prog = dir.file("prog");
  run_result r = link({object("main_gott"), "-o", prog});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, ":(.text+0x2): undefined reference to `__GOTT_BASE__'\n")) << r.err;
  EXPECT_TRUE(has(r.err, ":(.text+0xa): undefined reference to `__GOTT_INDEX__'\n")) << r.err;
  EXPECT_TRUE(vktest::absent(prog));
}

// Stripping every symbol keeps a symbol table for the unloaded
// relocations: the two symbols they name (and the section symbols),
// nothing else.  Without it the link failed on an assertion.
TEST_F(VxworksDynamic, StrippedProgramKeepsTheSymbolsOfItsUnloadedRelocations) {
  const std::string lib = library();
  const std::string prog = dir.file("prog");
  run_result r = link({"-s", object("main"), lib, "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto s = sections(prog);
  ASSERT_EQ(s.count(".symtab") + s.count(".rela.plt.unloaded"), 2u);
  EXPECT_EQ(s[".rela.plt.unloaded"].link, s[".symtab"].index);
  EXPECT_NE(symbol_line(prog, "-s", "_GLOBAL_OFFSET_TABLE_"), "");
  EXPECT_NE(symbol_line(prog, "-s", "_PROCEDURE_LINKAGE_TABLE_"), "");
  EXPECT_EQ(symbol_line(prog, "-s", "_start"), "");
  EXPECT_EQ(symbol_line(prog, "-s", "fn_pointer"), "");
  const std::vector<std::string> unloaded = relocations(prog, ".rela.plt.unloaded");
  ASSERT_EQ(unloaded.size(), 8u);
  EXPECT_TRUE(has(unloaded[0], " R_PPC_ADDR16_HA _GLOBAL_OFFSET_TABLE_ + 0")) << unloaded[0];
  EXPECT_TRUE(has(unloaded[4], " R_PPC_ADDR32 _PROCEDURE_LINKAGE_TABLE_ + 30")) << unloaded[4];
}

}  // namespace
