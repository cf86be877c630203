// The linker's plug-in host: the transfer vector a plug-in is handed, the
// options it gets, and callbacks refused outside a call into a plug-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linker/callbacks.h"
#include "linker/linker_test_util.h"
#include "linker/plugin.h"
#include "objfile/link_info.h"
#include "objfile/plugin_api.h"
#include "support/host.h"
#include "test_plugin.h"

namespace {

using vector_fn = const vk_plugin_tv* (*)();

// Builds the test plug-in in a scratch directory and drives the host in the order it needs: load a
// library, add its options, then plugin_load_all. Host state and link_info are global, so the host
// is reset on both sides of each test and the callbacks are put back, because plugin_load_all
// replaces them.
class PluginHost : public linkertest::FrontEnd {
 protected:
  void SetUp() override {
    linkertest::FrontEnd::SetUp();
    plugin_reset_for_tests();
    plugin_ = plugintest::build_plugin(dir_);
    link_info.callbacks = &main_link_callbacks;
  }
  void TearDown() override {
    plugin_reset_for_tests();
    linkertest::FrontEnd::TearDown();
  }
  // The vector the loaded test plug-in was handed.
  const vk_plugin_tv* handed() {
    // Call this after plugin_load_all. Opening the same path again reaches the library already
    // loaded, so the function returns the pointer that copy saved; the close gives back only this
    // extra reference.
    void* h = host_dl_open(plugin_.c_str());
    EXPECT_NE(h, nullptr);
    auto fn = reinterpret_cast<vector_fn>(host_dl_symbol(h, "test_plugin_vector"));
    EXPECT_NE(fn, nullptr);
    const vk_plugin_tv* tv = fn();
    host_dl_close(h);
    return tv;
  }
  vktest::scratch_dir dir_;
  std::string plugin_;
};

TEST_F(PluginHost, VectorTagsAndOptionsInOrder) {
  // An option belongs to the plug-in loaded last, so with none loaded it is refused.
  EXPECT_EQ(plugin_add_option("early"), -1);
  EXPECT_STREQ(plugin_failed_name(), "<no plugin>");
  plugin_load_one(plugin_.c_str());
  EXPECT_EQ(plugin_add_option("first"), 0);
  // Pass-through options are accepted with one dash or two, but they do not show up among the
  // option entries: of four added, only "first" and "second" are handed over.
  EXPECT_EQ(plugin_add_option("-pass-through=-lc"), 0);
  EXPECT_EQ(plugin_add_option("--pass-through=-lm"), 0);
  EXPECT_EQ(plugin_add_option("second"), 0);
  // Set before plugin_load_all, because the vector built there carries this name.
  output_filename = "out.elf";
  plugin_load_all();
  EXPECT_TRUE(link_info.plugin_active);
  EXPECT_TRUE(link_info.notice_all);
  EXPECT_NE(link_info.callbacks, &main_link_callbacks);
  const vk_plugin_tv* tv = handed();
  std::vector<int> tags;
  std::vector<std::string> options;
  for (const vk_plugin_tv* p = tv;; ++p) {
    // The tag is stored before the test for the end, so the expected list closes with the 0 of
    // VKPT_NULL. The two 4s before it are the two options.
    tags.push_back(p->tv_tag);
    if (p->tv_tag == VKPT_OPTION) options.push_back(p->tv_u.tv_string);
    switch (p->tv_tag) {
      case VKPT_API_VERSION: EXPECT_EQ(p->tv_u.tv_val, 1); break;
      case VKPT_ZUNT_VK_VERSION: EXPECT_EQ(p->tv_u.tv_val, 244); break;
      case VKPT_LINKER_OUTPUT: EXPECT_EQ(p->tv_u.tv_val, VKPO_EXEC); break;
      case VKPT_OUTPUT_NAME: EXPECT_STREQ(p->tv_u.tv_string, "out.elf"); break;
      default: break;
    }
    if (p->tv_tag == VKPT_NULL) break;
  }
  EXPECT_EQ(tags, (std::vector<int>{11, 1, 17, 3, 15, 5, 35, 6, 7, 8, 12, 18, 13, 9, 25, 10, 14,
                                    16, 4, 4, 0}));
  EXPECT_EQ(options, (std::vector<std::string>{"first", "second"}));
  plugin_run_cleanup();
}

TEST_F(PluginHost, SameLibraryTwice) {
  // plugin_load_one itself reports the duplicate, as plugin_load_all is not called here.
  auto r = linkertest::run_in_child_both([&] {
    plugin_load_one(plugin_.c_str());
    plugin_load_one(plugin_.c_str());
    EXPECT_EQ(plugin_add_option("x"), 0);
  });
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(r.err, "vk: " + plugin_ + ": duplicated plugin\n");
}

// A plug-in that keeps the vector must not change the link from outside
// its calls: only the message callback is always open.
TEST_F(PluginHost, CallbacksOutsideAPluginCallAreRefused) {
  // Run in a child because the refused callback ends the process with status 1. The message loop
  // must therefore come first.
  auto r = linkertest::run_in_child_both([&] {
    plugin_load_one(plugin_.c_str());
    plugin_load_all();
    const vk_plugin_tv* tv = handed();
    for (const vk_plugin_tv* p = tv; p->tv_tag != VKPT_NULL; ++p)
      if (p->tv_tag == VKPT_MESSAGE) p->tv_u.tv_message(VKPL_INFO, "note %d", 7);
    for (const vk_plugin_tv* p = tv; p->tv_tag != VKPT_NULL; ++p)
      if (p->tv_tag == VKPT_ADD_INPUT_FILE) p->tv_u.tv_add_input_file("/tmp/never.o");
  });
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 tests for a prefix, leaving the rest of the internal error text open.
  EXPECT_EQ(r.err.rfind("note 7\nvk: internal error ", 0), 0u) << r.err;
  EXPECT_EQ(input_file_chain.head, nullptr);
}

}  // namespace
