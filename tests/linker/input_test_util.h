// Helpers of the input-search, loading and callback tests: a fixture that
// also resets those parts, a small emulation whose shared-library hook
// looks for lib<name>.so, tool-made objects of both byte orders and
// classes, and an output handle for the compatibility checks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "common/testutil.h"
#include "linker/callbacks.h"
#include "linker/input_search.h"
#include "linker/load_inputs.h"
#include "linker_test_util.h"
#include "objfile/arch.h"
#include "objfile/handle.h"
#include "support/paths.h"

namespace inputtest {

// Tries DIR/lib<name><arch>.so, as the ELF emulations do.
inline bool open_shared_lib(const char* arch, search_dir_type* dir,
                            lang_input_statement_type* entry) {
  if (!entry->flags.library_search || entry->flags.exact_name) return false;
  std::string path = std::string(dir->name) + "/lib" + entry->filename + arch + ".so";
  if (!input_try_open(path.c_str(), entry)) return false;
  entry->filename = lang_pool_strdup(path.c_str());
  return true;
}

inline const emulation_ops* test_emulation() {
  static const emulation_ops ops = [] {
    emulation_ops e{};
    e.emul_name = "inputtest";
    e.default_target = "elf64-powerpc-freebsd";
    e.open_shared_library = open_shared_lib;
    return e;
  }();
  return &ops;
}

inline void reset_all() {
  linkertest::reset_front_end();
  input_search_reset_for_tests();
  load_inputs_reset_for_tests();
  callbacks_reset_for_tests();
  paths_reset_for_tests();
}

class InputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    static const emulation_ops* list[] = {test_emulation(), nullptr};
    emul_use_list_for_tests(list);
    emul_select_by_name("inputtest");
    lang_engine_setup(false);
    link_info.callbacks = &main_link_callbacks;
    arch_add("");
  }
  void TearDown() override {
    if (link_info.output != nullptr) kam_close_after_done(link_info.output);
    link_info.output = nullptr;
    reset_all();
  }

  // An output of TARGET at PATH for the compatibility checks.
  void open_output(const std::string& path, const char* target = "elf64-powerpc-freebsd",
                   const char* cpu = "powerpc:common64") {
    link_info.output = kam_open_for_writing(path.c_str(), target);
    ASSERT_NE(link_info.output, nullptr);
    kam_set_cpu_desc(link_info.output, kam_find_cpu_by_name(cpu));
  }
};

// Objects made once per test program by clang from tests/fixtures/linker:
// "be64", "le64", "be32" (libfunc.c for each kind), "so64" (a shared
// library of the big-endian object, made by ld.lld).
// The directory of the shared objects is removed at exit by the process that
// made it only: a test child that ends through exit() must leave it.
struct owned_scratch {
  pid_t owner = getpid();
  vktest::scratch_dir* dir = new vktest::scratch_dir;
  ~owned_scratch() {
    if (getpid() == owner) delete dir;
  }
  std::string file(const std::string& name) const { return dir->file(name); }
};

inline const std::map<std::string, std::string>& objects() {
  static owned_scratch dir;
  static std::map<std::string, std::string> made = [] {
    std::map<std::string, std::string> m;
    const std::string src = vktest::read_file(vktest::fixture("linker/libfunc.c"));
    const std::pair<const char*, const char*> kinds[] = {
        {"be64", "powerpc64-unknown-freebsd15.1"},
        {"le64", "powerpc64le-unknown-freebsd15.1"},
        {"be32", "powerpc-unknown-freebsd15.1"},
    };
    for (const auto& [key, triple] : kinds) {
      const std::string out = dir.file(std::string(key) + ".o");
      auto r = vktest::compile_c(triple, src, out);
      EXPECT_EQ(r.status, 0) << r.err;
      m[key] = out;
    }
    const std::string so = dir.file("so64.so");
    auto r = vktest::run({"ld.lld", "-shared", "-o", so, m["be64"]});
    EXPECT_EQ(r.status, 0) << r.err;
    m["so64"] = so;
    return m;
  }();
  return made;
}

inline void copy_file(const std::string& from, const std::string& to) {
  vktest::write_bytes(to, vktest::read_bytes(from));
}

// An archive at PATH holding a copy of object KEY.
inline void make_archive(const std::string& path, const std::string& key) {
  std::string member = path + ".member.o";
  copy_file(objects().at(key), member);
  auto r = vktest::run({"llvm-ar", "rcs", path, member});
  EXPECT_EQ(r.status, 0) << r.err;
  unlink(member.c_str());
}

// TEXT with every occurrence of FROM replaced by TO.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace inputtest
