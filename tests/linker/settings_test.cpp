// The link settings: defaults, the checks after the options and after the
// script, and the saved input-file flags of --push-state / --pop-state.
#include <cstdlib>

#include "linker_test_util.h"

namespace {

using linkertest::FrontEnd;

// Adds nothing to FrontEnd. The tests change the global records link_info, link_config, link_args
// and input_flags, so a test that goes through several cases calls linker_settings_defaults again
// between them.
class Settings : public FrontEnd {};

TEST_F(Settings, DefaultsOfTheFourRecords) {
  // Static because link_info.callbacks keeps this very address, as checked below, and link_info is
  // still there after the test body has returned.
  static const kam_link_callback_table table{};
  linker_settings_defaults(&table);
  const kam_link_info& li = link_info;
  EXPECT_EQ(li.output_kind, kam_output_exec);
  EXPECT_EQ(li.strip_discarded, 1u);
  EXPECT_EQ(li.keep_memory, 1u);
  EXPECT_EQ(li.emit_hash, 1u);
  EXPECT_EQ(li.emit_gnu_hash, 0u);
  EXPECT_EQ(li.combreloc, 1u);
  EXPECT_EQ(li.new_dtags, 1u);
  EXPECT_EQ(li.allow_undefined_version, 1u);
  EXPECT_EQ(li.path_separator, ':');
  EXPECT_EQ(li.relax_setting, -1);
  EXPECT_EQ(li.callbacks, &table);
  EXPECT_EQ(li.inputs, nullptr);
  // In an empty list the tail is the address of the head pointer itself, so an append through
  // inputs_tail fills inputs without a special case for the first file.
  EXPECT_EQ(li.inputs_tail, &link_info.inputs);
  EXPECT_STREQ(li.init_function, "_init");
  EXPECT_STREQ(li.fini_function, "_fini");
  EXPECT_EQ(li.relax_pass, 1);
  EXPECT_EQ(li.dynamic_undefined_weak, -1);
  EXPECT_EQ(li.auto_import, -1);
  EXPECT_EQ(li.spare_dynamic_tags, 5);
  EXPECT_EQ(li.start_stop_visibility, 3);
  EXPECT_EQ(li.max_cache_size, ~uint64_t{0});
  EXPECT_EQ(li.protected_data_external, -1);
  EXPECT_EQ(li.max_page_size, 0u);

  EXPECT_TRUE(link_config.demand_paged);
  EXPECT_TRUE(link_config.output_ok);
  EXPECT_TRUE(link_config.build_constructors);
  EXPECT_TRUE(link_config.text_read_only);
  EXPECT_TRUE(link_config.print_map_discarded);
  EXPECT_FALSE(link_config.print_map_locals);
  EXPECT_EQ(link_config.rpath_separator, ':');
  // The limits default to the largest value of their own width, 32 bits here and 64 bits for
  // split_by_file.
  EXPECT_EQ(link_config.split_by_reloc, ~uint32_t{0});
  EXPECT_EQ(link_config.split_by_file, ~uint64_t{0});
  EXPECT_EQ(link_config.map_file, nullptr);

  EXPECT_TRUE(link_args.warn_mismatch);
  EXPECT_TRUE(link_args.warn_search_mismatch);
  EXPECT_EQ(link_args.check_section_addresses, -1);
  EXPECT_EQ(link_args.endian, endian_unset);
}

TEST_F(Settings, DemanglingFollowsTheEnvironment) {
  // Clears a value inherited from the calling shell, which would otherwise decide the first
  // expectation.
  unsetenv("COLLECT_NO_DEMANGLE");
  linker_settings_defaults(nullptr);
  EXPECT_TRUE(link_args.demangling);
  setenv("COLLECT_NO_DEMANGLE", "", 1);
  linker_settings_defaults(nullptr);
  EXPECT_FALSE(link_args.demangling);
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  unsetenv("COLLECT_NO_DEMANGLE");
}

// One row gives the settings as the options left them and the values wanted after both settle
// calls. For the unresolved pair, 0 means that no option chose: {1, 0} settles to {1, 2} and {0,
// 1} to {2, 1}, while a nonzero value stays.
struct after_options_case {
  const char* what;
  unsigned kind;
  unsigned strip, discard;
  unsigned in_objects, in_shared;  // as the options left them
  unsigned want_strip, want_discard;
  unsigned want_objects, want_shared;
};

TEST_F(Settings, ChecksAfterTheOptions) {
  // A relocatable output lowers strip_all to strip_debugger. It also turns discard_sec_merge into
  // discard_all, but leaves discard_l as it was given. The same "-s" on an executable changes
  // neither value.
  const after_options_case cases[] = {
      {"-r -s", kam_output_relocatable, kam_strip_all, kam_discard_sec_merge, 0, 0,
       kam_strip_debugger, kam_discard_all, 2, 2},
      {"-r -s -X", kam_output_relocatable, kam_strip_all, kam_discard_l, 0, 0,
       kam_strip_debugger, kam_discard_l, 2, 2},
      {"-s", kam_output_exec, kam_strip_all, kam_discard_sec_merge, 0, 0, kam_strip_all,
       kam_discard_sec_merge, 2, 2},
      {"-shared", kam_output_shared, 0, 0, 1, 1, 0, 0, 1, 1},
      {"-shared --no-undefined", kam_output_shared, 0, 0, 2, 1, 0, 0, 2, 1},
      {"--unresolved-symbols=ignore-in-object-files", kam_output_exec, 0, 0, 1, 0, 0, 0, 1, 2},
      {"--unresolved-symbols=ignore-in-shared-libs", kam_output_exec, 0, 0, 0, 1, 0, 0, 2, 1},
      {"-pie", kam_output_pie, 0, 0, 0, 0, 0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    // Starts each row from the defaults, so that nothing settled for the previous row carries
    // over.
    linker_settings_defaults(nullptr);
    link_info.output_kind = c.kind;
    link_info.strip = c.strip;
    link_info.discard = c.discard;
    link_info.unresolved_in_objects = c.in_objects;
    link_info.unresolved_in_shared_libs = c.in_shared;
    linker_settings_settle_unresolved();
    linker_settings_settle_strip();
    EXPECT_EQ(link_info.strip, c.want_strip) << c.what;
    EXPECT_EQ(link_info.discard, c.want_discard) << c.what;
    EXPECT_EQ(link_info.unresolved_in_objects, c.want_objects) << c.what;
    EXPECT_EQ(link_info.unresolved_in_shared_libs, c.want_shared) << c.what;
  }
}

TEST_F(Settings, SectionAddressCheckAndSectionHeaders) {
  // A check_section_addresses of -1 means undecided: a relocatable output turns it into 0, an
  // explicit 1 survives, and the default executable output leaves it at -1.
  link_info.output_kind = kam_output_relocatable;
  linker_settings_settle_unresolved();
  EXPECT_EQ(link_args.check_section_addresses, 0);

  linker_settings_defaults(nullptr);
  link_args.check_section_addresses = 1;
  link_info.output_kind = kam_output_relocatable;
  linker_settings_settle_unresolved();
  EXPECT_EQ(link_args.check_section_addresses, 1);

  linker_settings_defaults(nullptr);
  linker_settings_settle_unresolved();
  EXPECT_EQ(link_args.check_section_addresses, -1);

  // Still on the defaults set above, with an executable as output. Leaving out the section headers
  // then forces strip_all, although no strip option was given.
  link_config.no_section_header = true;
  linker_settings_settle_strip();
  EXPECT_EQ(link_info.strip, kam_strip_all);

  // The conflict prints its message and ends the process with status 1, so it runs in a child to
  // keep the test program alive.
  auto r = vktest::run_in_child([] {
    linker_settings_defaults(nullptr);
    link_config.no_section_header = true;
    link_info.output_kind = kam_output_relocatable;
    linker_settings_settle_strip();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: -r and -z nosectionheader may not be used together\n");
}

TEST_F(Settings, SectionGroupsAfterTheScript) {
  // force_group_allocation decides the result for a relocatable output: 0 without it, 1 with it.
  // The executable and shared rows resolve groups without being forced.
  const struct {
    unsigned kind;
    bool forced;
    unsigned want;
  } cases[] = {
      {kam_output_exec, false, 1},
      {kam_output_shared, false, 1},
      {kam_output_relocatable, false, 0},
      {kam_output_relocatable, true, 1},
  };
  for (const auto& c : cases) {
    linker_settings_defaults(nullptr);
    link_info.output_kind = c.kind;
    link_args.force_group_allocation = c.forced;
    linker_settings_after_script();
    EXPECT_EQ(link_info.resolve_section_groups, c.want) << c.kind << c.forced;
  }
}

TEST_F(Settings, PushAndPopInputFlags) {
  // The first push saves dynamic = 1, the second saves dynamic = 0 with whole_archive = 1. The
  // pops bring these back in reverse order, and as_needed, set after the second push, is gone
  // after the first pop.
  input_flags.dynamic = 1;
  input_flags_push();
  input_flags.dynamic = 0;
  input_flags.whole_archive = 1;
  input_flags_push();
  input_flags.as_needed = 1;
  input_flags_pop();
  EXPECT_EQ(input_flags.as_needed, 0u);
  EXPECT_EQ(input_flags.whole_archive, 1u);
  EXPECT_EQ(input_flags.dynamic, 0u);
  // One saved state is left after the first pop. The pointer becomes null only when the second pop
  // has taken that one too.
  EXPECT_NE(input_flags.pushed, nullptr);
  input_flags_pop();
  EXPECT_EQ(input_flags.whole_archive, 0u);
  EXPECT_EQ(input_flags.dynamic, 1u);
  EXPECT_EQ(input_flags.pushed, nullptr);

  auto r = vktest::run_in_child([] { input_flags_pop(); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: no state pushed before popping\n");
}

}  // namespace
