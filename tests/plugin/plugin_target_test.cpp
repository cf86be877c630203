// The "plugin" target of the object-file library: a plug-in library chosen
// explicitly or found beside the program claims files and the symbols it
// reported stay readable after the library is closed; with the linker's
// recognition hook registered the library never searches for plug-ins.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/plugin.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "test_plugin.h"

namespace {

class PluginTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    kam_plugin_reset_for_tests();
    unsetenv("VK_TEST_PLUGIN_MODE");
    plugin_ = plugintest::build_plugin(dir_);
    vktest::write_file(ir_, "VKIR intermediate code\n");
    vktest::write_file(plain_, "plain text, no IR\n");
  }
  void TearDown() override {
    kam_plugin_reset_for_tests();
    unsetenv("VK_TEST_PLUGIN_MODE");
  }

  // Opens PATH with the plugin target named and probes it as an object.
  kam* probe(const std::string& path, bool* recognised) {
    kam* f = kam_open_for_reading(path.c_str(), "plugin");
    EXPECT_NE(f, nullptr);
    *recognised = f != nullptr && kam_recognize_format(f, kam_kind_object);
    return f;
  }

  vktest::scratch_dir dir_;
  std::string plugin_;
  std::string ir_ = dir_.file("ir.o");
  std::string plain_ = dir_.file("plain.o");
};

std::vector<std::string> symbol_lines(kam* f) {
  const long space = f->target->symtab_space_needed(f);
  EXPECT_EQ(space, 3 * static_cast<long>(sizeof(asymbol*)));
  std::vector<asymbol*> syms(static_cast<size_t>(space) / sizeof(asymbol*));
  const long n = f->target->read_symbols(f, syms.data());
  std::vector<std::string> out;
  for (long i = 0; i < n; ++i)
    out.push_back(std::string(syms[i]->name) + " " + syms[i]->section->name + " " +
                  std::to_string(syms[i]->flags));
  return out;
}

// The library is closed once it has claimed the file; its own symbol
// array is gone with it, so the file must hold copies.
TEST_F(PluginTarget, ExplicitLibraryClaimsAndSymbolsOutliveIt) {
  kam_plugin_choose_library(plugin_.c_str());
  bool ok = false;
  kam* f = probe(ir_, &ok);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  EXPECT_TRUE(kam_is_plugin_vector(f->target));
  EXPECT_EQ(f->plugin_kind, 1u);
  EXPECT_NE(f->file_flags & KAM_FILE_HAS_SYMS, 0u);
  EXPECT_TRUE(kam_plugin_any_loaded());
  EXPECT_EQ(symbol_lines(f),
            (std::vector<std::string>{"ir_defined plug " + std::to_string(KAM_SYM_GLOBAL),
                                      "ir_needed *UND* " + std::to_string(KAM_SYM_GLOBAL)}));
  kam_close_after_done(f);

  kam* g = probe(plain_, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(g->plugin_kind, 3u);
  kam_close_after_done(g);
}

// A mixed object: the plug-in's symbols, then the global symbols of the
// object inside its ".gnu_object_only" section (locals dropped).
TEST_F(PluginTarget, MixedObjectAddsObjectOnlySymbols) {
  const std::string triple = "powerpc64-unknown-freebsd15.1";
  const std::string inner = dir_.file("inner.o");
  vktest::run_result r = vktest::assemble(triple,
                                          "  .text\n  .globl inner_fn\ninner_fn:\n  blr\n"
                                          "local_fn:\n  blr\n  .data\n  .globl inner_data\n"
                                          "inner_data:\n  .long 1\n  .globl inner_ref\n"
                                          "  .quad inner_ref\n",
                                          inner);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string mixed = dir_.file("mixed.o");
  r = vktest::assemble(triple,
                       "  .section .gnu_object_only,\"e\",@progbits\n  .incbin \"" + inner +
                           "\"\n  .text\n  .globl outer\nouter:\n  blr\n",
                       mixed);
  ASSERT_EQ(r.status, 0) << r.err;
  setenv("VK_TEST_PLUGIN_MODE", "claimall", 1);
  kam_plugin_choose_library(plugin_.c_str());
  bool ok = false;
  kam* f = probe(mixed, &ok);
  ASSERT_TRUE(ok);
  const long space = f->target->symtab_space_needed(f);
  std::vector<asymbol*> syms(static_cast<size_t>(space) / sizeof(asymbol*));
  const long n = f->target->read_symbols(f, syms.data());
  std::vector<std::string> seen;
  for (long i = 0; i < n; ++i)
    seen.push_back(std::string(syms[i]->name) + " " + syms[i]->section->name);
  EXPECT_EQ(seen, (std::vector<std::string>{"ir_defined plug", "ir_needed *UND*", "inner_fn plug",
                                            "inner_data plug", "inner_ref *UND*"}));
  EXPECT_EQ(syms.size(), static_cast<size_t>(n) + 1);
  kam_close_after_done(f);
}

TEST_F(PluginTarget, OnlySecondVersionHookNeverClaims) {
  setenv("VK_TEST_PLUGIN_MODE", "v2only", 1);
  kam_plugin_choose_library(plugin_.c_str());
  bool ok = true;
  kam* f = probe(ir_, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(f->plugin_kind, 3u);
  kam_close_after_done(f);
}

TEST_F(PluginTarget, MissingExplicitLibraryIsNoMatch) {
  const std::string none = dir_.file("none.so");
  kam_plugin_choose_library(none.c_str());
  bool ok = true;
  kam* f = probe(ir_, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(kam_plugin_any_loaded());
  kam_close_after_done(f);
}

int hook_calls;
kam_probe_cleanup refusing_hook(kam*, int as_probe) {
  EXPECT_EQ(as_probe, 1);
  ++hook_calls;
  return nullptr;
}

// root/bin/prog finds its plug-ins in root/lib/kam-plugins, which holds a
// text file, a subdirectory and the plug-in.
TEST_F(PluginTarget, DirectorySearchOnlyWithoutLinkerHook) {
  const std::string root = dir_.file("root");
  for (const char* d : {"", "/bin", "/lib", "/lib/kam-plugins", "/lib/kam-plugins/sub"})
    ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
  vktest::write_file(root + "/bin/prog", "");
  vktest::write_file(root + "/lib/kam-plugins/notes.txt", "not a library\n");
  vktest::write_bytes(root + "/lib/kam-plugins/p.so", vktest::read_bytes(plugin_));
  const std::string prog = root + "/bin/prog";

  kam_plugin_remember_progname(prog.c_str());
  kam_plugin_install_linker_probe(refusing_hook);
  hook_calls = 0;
  bool ok = true;
  kam* f = probe(ir_, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(kam_plugin_library_list, nullptr);
  EXPECT_EQ(f->plugin_kind, 0u);
  kam_close_after_done(f);

  kam_plugin_install_linker_probe(nullptr);
  f = probe(ir_, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(f->plugin_kind, 1u);
  ASSERT_NE(kam_plugin_library_list, nullptr);
  char* found = realpath(kam_plugin_library_list->path, nullptr);
  char* want = realpath((root + "/lib/kam-plugins/p.so").c_str(), nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, want);
  free(found);
  free(want);
  // The second directory is the first one again: scanned once.
  EXPECT_EQ(kam_plugin_library_list->next, nullptr);
  kam_close_after_done(f);
}

}  // namespace
