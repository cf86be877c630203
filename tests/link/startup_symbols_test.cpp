// What a C library's start-up code needs of the link: "__ehdr_start" at the
// file header in every kind of output, the init and fini arrays named in
// the dynamic section, and a RELRO segment the loader can protect.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

run_result tool(const std::vector<std::string>& argv) { return vktest::run(argv); }

// Section name -> {address, size} from llvm-readelf -S.
std::map<std::string, std::pair<uint64_t, uint64_t>> sections(const std::string& file) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(tool({"llvm-readelf", "-S", "-W", file}).out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t b = line.find(']');
    if (line.find('[') == std::string::npos || b == std::string::npos) continue;
    std::istringstream f(line.substr(b + 1));
    std::string name, type, addr, off, size;
    if (f >> name >> type >> addr >> off >> size)
      out[name] = {strtoull(addr.c_str(), nullptr, 16), strtoull(size.c_str(), nullptr, 16)};
  }
  return out;
}

// Dynamic tag name (as llvm-readelf prints it, "INIT_ARRAY") -> value.
std::map<std::string, uint64_t> dynamic_tags(const std::string& file) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(tool({"llvm-readelf", "-d", file}).out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('('), close = line.find(')');
    if (open == std::string::npos || close == std::string::npos || line.find("0x") != 2) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream v(line.substr(close + 1));
    std::string value;
    v >> value;
    out[name] = strtoull(value.c_str(), nullptr, 0);
  }
  return out;
}

const char kEhdrMain[] = R"(#include "vkrt.h"
extern const char __ehdr_start[] __attribute__((visibility("hidden")));
int main(void) {
  const char* p = __ehdr_start;
  return p[0] == 0x7f && p[1] == 'E' && p[2] == 'L' && p[3] == 'F' ? 42 : 1;
}
)";

// A program that reads its own file header through __ehdr_start runs, in
// each ABI; 64-bit position-independent programs too.
TEST(EhdrStart, ProgramsReadTheirOwnFileHeader) {
  struct variant {
    const target_abi& abi;
    std::vector<std::string> cflags, lflags;
  };
  const variant variants[] = {
      {vktest::abi_ppc64(), {}, {}},
      {vktest::abi_ppc64le(), {}, {}},
      {vktest::abi_ppc64_elfv1(), {}, {}},
      {vktest::abi_ppc32(), {}, {}},
      {vktest::abi_ppc64(), {"-fPIC"}, {"-pie", "--no-dynamic-linker"}},
      {vktest::abi_ppc64le(), {"-fPIC"}, {"-pie", "--no-dynamic-linker"}},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(std::string(v.abi.name) + (v.lflags.empty() ? "" : " -pie"));
    vktest::scratch_dir dir;
    vktest::program_result r =
        vktest::build_and_run(dir, v.abi, {{"main.c", kEhdrMain}}, v.cflags, v.lflags);
    ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    EXPECT_EQ(r.linked.err, "");
    if (!vktest::can_run(v.abi)) continue;
    EXPECT_EQ(r.ran.status, 42) << r.ran.err;
  }
}

// In a shared library the symbol stays local at the library's own header
// (address 0), never an undefined dynamic symbol.
TEST(EhdrStart, SharedLibraryKeepsItLocal) {
  const target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string src = dir.file("lib.c"), obj = dir.file("lib.o"), lib = dir.file("lib.so");
  vktest::write_file(src,
                     "extern const char __ehdr_start[] __attribute__((visibility(\"hidden\")));\n"
                     "const char* header(void) { return __ehdr_start; }\n");
  ASSERT_EQ(vktest::cc(abi, src, obj, {"-fPIC"}).status, 0);
  run_result l = vktest::link(abi, {"-shared", obj, "-o", lib});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(tool({"llvm-readelf", "--dyn-syms", lib}).out.find("__ehdr_start"), std::string::npos);
  const std::string nm = tool({"llvm-nm", lib}).out;
  EXPECT_NE(nm.find("0000000000000000 r __ehdr_start"), std::string::npos) << nm;
}

const char kCtorLib[] = R"(int seen;
__attribute__((constructor)) static void start(void) { seen = 7; }
__attribute__((destructor)) static void stop(void) { seen = 0; }
int value(void) { return seen; }
)";

// Shared libraries and PIEs with .init_array and .fini_array name them
// with DT_INIT_ARRAY/DT_FINI_ARRAY and their sizes: the loader runs a
// library's constructors only through these tags.
TEST(InitArrays, DynamicOutputsNameThem) {
  for (const target_abi* abi : {&vktest::abi_ppc64le(), &vktest::abi_ppc64(), &vktest::abi_ppc32()}) {
    for (const char* kind : {"-shared", "-pie"}) {
      SCOPED_TRACE(std::string(abi->name) + " " + kind);
      vktest::scratch_dir dir;
      const std::string src = dir.file("lib.c"), obj = dir.file("lib.o"), out = dir.file("out");
      vktest::write_file(src, kCtorLib);
      ASSERT_EQ(vktest::cc(*abi, src, obj, {"-fPIC"}).status, 0);
      std::vector<std::string> args = {kind, obj, "-o", out};
      if (std::string(kind) == "-pie") args.insert(args.begin(), {"-e", "value"});
      run_result l = vktest::link(*abi, args);
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.err, "");
      auto secs = sections(out);
      auto tags = dynamic_tags(out);
      ASSERT_TRUE(secs.count(".init_array") && secs.count(".fini_array"));
      EXPECT_EQ(tags["INIT_ARRAY"], secs[".init_array"].first);
      EXPECT_EQ(tags["INIT_ARRAYSZ"], secs[".init_array"].second);
      EXPECT_EQ(tags["FINI_ARRAY"], secs[".fini_array"].first);
      EXPECT_EQ(tags["FINI_ARRAYSZ"], secs[".fini_array"].second);
      EXPECT_EQ(tags.count("PREINIT_ARRAY"), 0u);
    }
  }
}

// Program header line fields from llvm-readelf -l: type, offset, vaddr,
// paddr, filesz, memsz.
struct phdr {
  std::string type;
  uint64_t vaddr, filesz, memsz;
};
std::vector<phdr> program_headers(const std::string& file) {
  std::vector<phdr> out;
  std::istringstream in(tool({"llvm-readelf", "-l", "-W", file}).out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string type, off, va, pa, fs, ms;
    if (!(f >> type >> off >> va >> pa >> fs >> ms) || off.rfind("0x", 0) != 0) continue;
    out.push_back({type, strtoull(va.c_str(), nullptr, 16), strtoull(fs.c_str(), nullptr, 16),
                   strtoull(ms.c_str(), nullptr, 16)});
  }
  return out;
}

// An output whose only writable data is RELRO data: the RELRO segment
// must end within the load that holds it, or the loader refuses to
// protect it.
TEST(Relro, SegmentEndsWithinItsLoad) {
  for (const target_abi* abi : {&vktest::abi_ppc64le(), &vktest::abi_ppc32()}) {
    SCOPED_TRACE(abi->name);
    vktest::scratch_dir dir;
    const std::string src = dir.file("p.c"), obj = dir.file("p.o"), out = dir.file("p");
    vktest::write_file(src,
                       "extern int ext;\n"
                       "static const char msg[] = \"x\";\n"
                       "const char* const table[] = {msg};\n"
                       "int* get(void) { return &ext; }\n"
                       "int start(void) { return table[0][0]; }\n");
    ASSERT_EQ(vktest::cc(*abi, src, obj, {"-fPIC"}).status, 0);
    run_result l = vktest::link(*abi, {"-pie", "-z", "relro", "-e", "start", "--defsym", "ext=0",
                                      obj, "-o", out});
    ASSERT_EQ(l.status, 0) << l.err;
    bool found = false;
    for (const phdr& r : program_headers(out)) {
      if (r.type != "GNU_RELRO") continue;
      found = true;
      bool inside = false;
      for (const phdr& load : program_headers(out))
        if (load.type == "LOAD" && load.vaddr <= r.vaddr && r.vaddr < load.vaddr + load.memsz)
          inside = r.vaddr + r.memsz <= load.vaddr + load.memsz;
      EXPECT_TRUE(inside) << tool({"llvm-readelf", "-l", out}).out;
      EXPECT_LE(r.filesz, r.memsz);
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
