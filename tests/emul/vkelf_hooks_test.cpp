// The generic ELF hooks of the PowerPC64 emulations that run while options
// are settled and inputs are opened: the parse-end review, shared
// libraries for -l, the --just-symbols check and class marks, and the
// expansion of search-path candidates.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "linker/emul/emulations.h"
#include "linker/emul/vkelf.h"
#include "linker/input_test_util.h"
#include "objfile/elf/elf_records.h"

namespace {

// Calls the emulation hooks through the emul_call_ dispatchers and checks what they leave in the
// global link_info and in the input statements. The PowerPC64 emulation has to be current before
// any hook is called, which select() ensures. Cases that end in a fatal error run in a child
// process, whose exit status and error output are compared, so neither the exit nor the changed
// settings reach the test itself.
class VkelfHooks : public inputtest::InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    select();
  }
  // The settings back to their start, with the PowerPC64 emulation current.
  static void restart() {
    linkertest::reset_front_end();
    select();
  }
  static void select() {
    // The list is static because only a pointer to it is handed over, and it must still be valid
    // after this function returns. A null pointer ends it.
    static const emulation_ops* list[] = {&elf64ppc_fbsd_emulation, &elf64ppc_emulation, nullptr};
    emul_use_list_for_tests(list);
    emul_select_by_name("elf64ppc_fbsd");
  }
};

TEST_F(VkelfHooks, ParseEndReview) {
  struct page_case {
    uint64_t common, max;
    bool common_set, max_set;
    uint64_t want_common, want_max;
  };
  // A size the user gave wins over one that was not given. In the first row common 0x10000 is
  // given and the default maximum 0x1000 is raised to it; in the second the maximum 0x1000 is
  // given and common is lowered to it. With both given and in order, nothing changes.
  const page_case pages[] = {
      {0x10000, 0x1000, true, false, 0x10000, 0x10000},  // only the common size given
      {0x10000, 0x1000, false, true, 0x1000, 0x1000},    // only the maximum given
      {0x1000, 0x10000, true, true, 0x1000, 0x10000},
  };
  for (const page_case& c : pages) {
    restart();
    link_info.common_page_size = c.common;
    link_info.max_page_size = c.max;
    link_info.commonpagesize_is_set = c.common_set;
    link_info.maxpagesize_is_set = c.max_set;
    emul_call_parse_end();
    EXPECT_EQ(link_info.common_page_size, c.want_common);
    EXPECT_EQ(link_info.max_page_size, c.want_max);
  }
  // Here both sizes count as given and contradict each other, so neither may be adjusted and the
  // hook ends the link.
  auto r = linkertest::run_in_child_both([] {
    link_info.common_page_size = 0x10000;
    link_info.max_page_size = 0x1000;
    link_info.commonpagesize_is_set = 1;
    link_info.maxpagesize_is_set = 1;
    emul_call_parse_end();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: common page size (0x10000) > maximum page size (0x1000)\n");

  restart();
  link_info.output_kind = kam_output_pie;
  link_info.no_interpreter = 1;
  link_info.dynamic_undefined_weak = 1;
  link_info.pack_relative_relocs = 1;
  // The count is taken before the call because the hook adds to it: packed relative relocations
  // reserve three more dynamic tags for this PIE.
  const int spare = link_info.spare_dynamic_tags;
  emul_call_parse_end();
  EXPECT_NE(link_info.dt_flags_1 & 0x08000000, 0u);
  EXPECT_EQ(link_info.dynamic_undefined_weak, 0);
  EXPECT_EQ(link_info.spare_dynamic_tags, spare + 3);

  restart();
  link_info.output_kind = kam_output_exec;
  link_info.pack_relative_relocs = 1;
  const int spare2 = link_info.spare_dynamic_tags;
  emul_call_parse_end();
  // For this plain executable the request is withdrawn, so no tags are reserved. The PIE bit
  // 0x08000000 stays clear as well.
  EXPECT_EQ(link_info.pack_relative_relocs, 0u);
  EXPECT_EQ(link_info.spare_dynamic_tags, spare2);
  EXPECT_EQ(link_info.dt_flags_1 & 0x08000000, 0u);
}

TEST_F(VkelfHooks, SharedLibraryForDashLAndItsMarks) {
  vktest::scratch_dir dir;
  const std::string so = dir.file("libfoo.so");
  inputtest::copy_file(inputtest::objects().at("so64"), so);
  inputtest::copy_file(inputtest::objects().at("so64"), dir.file("exact.so.1"));
  // The entry borrows the path string of the scratch directory, so dir must outlive d.
  search_dir_type d{nullptr, const_cast<char*>(dir.path().c_str()), true};

  lang_input_statement_type entry{};
  entry.filename = "foo";
  entry.flags.library_search = 1;
  entry.flags.search_dirs = 1;
  entry.flags.dynamic = 1;
  entry.flags.as_needed = 1;
  ASSERT_TRUE(emul_call_open_shared_library("", &d, &entry));
  // The name foo was expanded to libfoo.so in the search directory, and the statement now carries
  // the full path that was found.
  EXPECT_EQ(std::string(entry.filename), so);
  ASSERT_NE(entry.the_kam, nullptr);
  // Both libraries are copies of the same file yet end up with different names here and below, so
  // the name comes from the file found, not from its contents.
  EXPECT_STREQ(elf_object_of(entry.the_kam)->dt_name, "libfoo.so");
  EXPECT_FALSE(emul_call_known_input(&entry));
  // With as_needed set and add_needed_for_dynamic clear the class is 1 | 4. The exact entry below
  // has both the other way round and gets 0.
  EXPECT_EQ(elf_object_of(entry.the_kam)->dyn_lib_class, 1u | 4u);

  lang_input_statement_type exact{};
  exact.filename = "exact.so.1";
  exact.flags.library_search = 1;
  // With exact_name the file name is looked up as written, without the lib prefix and .so ending.
  exact.flags.exact_name = 1;
  exact.flags.search_dirs = 1;
  exact.flags.dynamic = 1;
  exact.flags.add_needed_for_dynamic = 1;
  ASSERT_TRUE(emul_call_open_shared_library("", &d, &exact));
  EXPECT_STREQ(elf_object_of(exact.the_kam)->dt_name, "exact.so.1");
  EXPECT_FALSE(emul_call_known_input(&exact));
  EXPECT_EQ(elf_object_of(exact.the_kam)->dyn_lib_class, 0u);

  lang_input_statement_type missing{};
  missing.filename = "bar";
  missing.flags.library_search = 1;
  missing.flags.search_dirs = 1;
  EXPECT_FALSE(emul_call_open_shared_library("", &d, &missing));
  lang_input_statement_type plain{};
  plain.filename = "foo";
  // A plain file name without library_search is declined although libfoo.so lies in the directory.
  EXPECT_FALSE(emul_call_open_shared_library("", &d, &plain));

  auto r = linkertest::run_in_child_both([&] {
    // The flag is set on a library that is already open, and only in the child's copy of entry.
    entry.flags.symbols_only = 1;
    emul_call_known_input(&entry);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: " + so + ": --just-symbols may not be used on DSO\n");
}

TEST_F(VkelfHooks, SearchCandidates) {
  struct candidate_case {
    const char* element;
    const char* name;
    const char* origin;
    int elf_class;
    std::string want;
  };
  char* cwd = getcwd(nullptr, 0);
  const std::string here = cwd;
  free(cwd);
  // The origin's file name is cut off and the rest joined without tidying: /x/y/libbar.so with
  // $ORIGIN/../lib gives /x/y/../lib. A relative origin is first placed under the current
  // directory, and an empty element yields the bare name with no slash. Unknown tokens, and
  // $ORIGIN without an origin, stay as written while later tokens are still expanded.
  const candidate_case cases[] = {
      {"/a/b", "libfoo.so.1", nullptr, 64, "/a/b/libfoo.so.1"},
      {"", "libfoo.so.1", nullptr, 64, "libfoo.so.1"},
      {"$ORIGIN/../lib", "libfoo.so.1", "/x/y/libbar.so", 64, "/x/y/../lib/libfoo.so.1"},
      {"${ORIGIN}/sub", "l.so", "/x/libbar.so", 64, "/x/sub/l.so"},
      {"$ORIGIN", "l.so", "rel/libbar.so", 64, here + "/rel/l.so"},
      {"/usr/$LIB", "l.so", nullptr, 64, "/usr/lib64/l.so"},
      {"/usr/${LIB}", "l.so", nullptr, 32, "/usr/lib/l.so"},
      {"/p/$PLATFORM/$LIB", "l.so", nullptr, 64, "/p/$PLATFORM/lib64/l.so"},
      {"$ORIGIN/x", "l.so", nullptr, 64, "$ORIGIN/x/l.so"},
  };
  for (const candidate_case& c : cases) {
    char* got = vkelf_search_candidate(c.element, c.name, c.origin, c.elf_class);
    EXPECT_EQ(std::string(got), c.want) << c.element;
    // The candidate is allocated for the caller, who has to free it.
    free(got);
  }
  auto r = linkertest::run_in_child_both([] {
    link_args.verbose = true;
    free(vkelf_search_candidate("/p/$PLATFORM/x", "l.so", nullptr, 64));
    fflush(stdout);
  });
  EXPECT_EQ(r.err, "unrecognised or unsupported token 'PLATFORM' in search path\n");
}

}  // namespace
