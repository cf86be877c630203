// Target vectors, the target list and target selection.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objfile/arch.h"
#include "objfile/archive.h"
#include "objfile/byteorder.h"
#include "objfile/services.h"
#include "objfile/errors.h"
#include "objfile/plugin.h"
#include "objfile/stub_ops.h"
#include "objfile/simple_formats.h"
#include "objfile/targets.h"

namespace {

// Checks the format vectors and the ways a name leads to one of them: an exact match in the target
// list, a configuration-triplet pattern, or the environment and the default. ZUNTTARGET, the
// chosen default and the last error are shared by the whole process. The fixture therefore unsets
// the variable and resets the target state before and after each of its tests, and a test sets the
// error to KAM_E_OK before a call whose error it checks. The suites further down that don't use
// the fixture cover flavour names, relocation access and number parsing.
class Targets : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZUNTTARGET");
    _kam_targets_reset_for_tests();
  }
  void TearDown() override {
    unsetenv("ZUNTTARGET");
    _kam_targets_reset_for_tests();
  }
};

// A failed lookup becomes "(none)", so a comparison reports a mismatch instead of building a
// string from a null pointer, which is undefined.
std::string name_of(const kam_format_vector* v) { return v != nullptr ? v->name : "(none)"; }

// The exact order counts, not just the set of names: EachTargetUntil relies on elf32-powerpcle
// coming before elf64-little. A vector added to the list must be added here at its place, and the
// count of 19 in that test changes with it.
TEST_F(Targets, ListOrder) {
  const char** names = kam_list_target_names();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (const char** n = names; *n != nullptr; n++) got.push_back(*n);
  // One free releases the array alone; the names it points to are not freed. The strings in got
  // are copies, so the comparison below no longer needs the array.
  free(names);
  const std::vector<std::string> expect = {
      "elf64-powerpc-freebsd", "elf64-powerpc",  "elf32-powerpc",     "elf32-powerpc-freebsd",
      "elf32-powerpcle",       "aixcoff-rs6000", "aixcoff64-rs6000",  "aix5coff64-rs6000",
      "elf64-little",          "elf64-big",      "elf32-little",      "elf32-big",
      "srec",                  "symbolsrec",     "verilog",           "tekhex",
      "binary",                "ihex",           "plugin"};
  EXPECT_EQ(got, expect);
}

// The constants of every vector, including those reached only as twins or
// by nothing at all.
TEST_F(Targets, VectorConstants) {
  // There are 23 rows but only 19 listed targets: the two elf64-powerpcle vectors,
  // elf32-powerpc-vxworks and xcoff-powermac are not in the list. Where a twin is given it is
  // mutual, so both rows of a pair must change together.
  const struct {
    const kam_format_vector* v;
    const char* name;
    uint32_t flavour;
    uint32_t endian;
    uint8_t rank;
    const kam_format_vector* twin;
    uint32_t file_flags;
    uint32_t section_flags;
    char pad;
    uint8_t max;
  } cases[] = {
      {&powerpc_elf64_fbsd_vec, "elf64-powerpc-freebsd", kam_flavour_elf, 0, 0, &powerpc_elf64_le_fbsd_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&powerpc_elf64_le_fbsd_vec, "elf64-powerpcle-freebsd", kam_flavour_elf, 1, 0, &powerpc_elf64_fbsd_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&powerpc_elf64_vec, "elf64-powerpc", kam_flavour_elf, 0, 1, &powerpc_elf64_le_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&powerpc_elf64_le_vec, "elf64-powerpcle", kam_flavour_elf, 1, 1, &powerpc_elf64_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&powerpc_elf32_vec, "elf32-powerpc", kam_flavour_elf, 0, 1, &powerpc_elf32_le_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&powerpc_elf32_le_vec, "elf32-powerpcle", kam_flavour_elf, 1, 1, &powerpc_elf32_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&powerpc_elf32_fbsd_vec, "elf32-powerpc-freebsd", kam_flavour_elf, 0, 0, nullptr, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&powerpc_elf32_vxworks_vec, "elf32-powerpc-vxworks", kam_flavour_elf, 0, 1, nullptr, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&elf64_big_vec, "elf64-big", kam_flavour_elf, 0, 2, &elf64_little_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&elf64_little_vec, "elf64-little", kam_flavour_elf, 1, 2, &elf64_big_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&elf32_big_vec, "elf32-big", kam_flavour_elf, 0, 2, &elf32_little_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&elf32_little_vec, "elf32-little", kam_flavour_elf, 1, 2, &elf32_big_vec, 0xcec1ff, 0x3c1a13f, '/', 15},
      {&rs6000_xcoff_vec, "aixcoff-rs6000", kam_flavour_xcoff, 0, 0, nullptr, 0xff, 0x137, '/', 15},
      {&rs6000_xcoff64_vec, "aixcoff64-rs6000", kam_flavour_xcoff, 0, 0, nullptr, 0xff, 0x137, '/', 15},
      {&rs6000_xcoff64_aix_vec, "aix5coff64-rs6000", kam_flavour_xcoff, 0, 0, nullptr, 0xff, 0x137, '/', 15},
      {&powerpc_xcoff_vec, "xcoff-powermac", kam_flavour_xcoff, 0, 0, nullptr, 0xff, 0x137, '/', 15},
      {&srec_vec, "srec", kam_flavour_srec, 2, 0, nullptr, 0x2, 0x173, ' ', 16},
      {&symbolsrec_vec, "symbolsrec", kam_flavour_srec, 2, 0, nullptr, 0x12, 0x173, ' ', 16},
      {&ihex_vec, "ihex", kam_flavour_ihex, 2, 0, nullptr, 0, 0x103, ' ', 16},
      {&tekhex_vec, "tekhex", kam_flavour_tekhex, 2, 0, nullptr, 0x12, 0x173, ' ', 16},
      {&verilog_vec, "verilog", kam_flavour_verilog, 2, 0, nullptr, 0x2, 0x173, ' ', 16},
      {&binary_vec, "binary", kam_flavour_unknown, 2, 255, nullptr, 0x2, 0x173, ' ', 16},
      {&plugin_vec, "plugin", kam_flavour_unknown, 1, 255, nullptr, 0x1ff, 0x177, '/', 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kam_format_vector& v = *c.v;
    EXPECT_STREQ(v.name, c.name);
    EXPECT_EQ(v.flavour, c.flavour);
    EXPECT_EQ(v.data_endian, c.endian);
    EXPECT_EQ(v.header_endian, c.endian);
    EXPECT_EQ(v.probe_rank, c.rank);
    EXPECT_EQ(v.opposite_endian_twin, c.twin);
    EXPECT_EQ(v.allowed_file_flags, c.file_flags);
    EXPECT_EQ(v.allowed_section_flags, c.section_flags);
    EXPECT_EQ(v.archive_name_pad, static_cast<uint8_t>(c.pad));
    EXPECT_EQ(v.archive_name_max, c.max);
    EXPECT_EQ(v.symbol_prefix_char, 0);
    EXPECT_TRUE(v.retain_unused_section_symbols);

    // Endian 1 demands the little-endian accessors, while 0 and 2 both demand the big-endian ones.
    // So srec, with 2, must still load through kam_load_be32, and plugin, with 1, through
    // kam_load_le32.
    const bool little = c.endian == KAM_ENDIAN_LITTLE;
    EXPECT_EQ(v.data_load32, little ? kam_load_le32 : kam_load_be32);
    EXPECT_EQ(v.hdr_store16, little ? kam_store_le16 : kam_store_be16);
    EXPECT_EQ(v.hdr_load64_signed, little ? kam_load_le64_signed : kam_load_be64_signed);

    // Every probe refuses the file as not its own, except that the ELF
    // vectors recognise objects, archives and core files and carry their
    // backend record, the simple formats that can be read recognise objects,
    // and XCOFF recognises objects and archives.
    const bool elf = c.flavour == kam_flavour_elf;
    const bool simple_reader = c.v == &srec_vec || c.v == &symbolsrec_vec || c.v == &ihex_vec ||
                               c.v == &tekhex_vec || c.v == &binary_vec;
    for (unsigned k = 0; k < kam_kind_count; k++) {
      if (elf && (k == kam_kind_object || k == kam_kind_archive || k == kam_kind_core)) continue;
      if (simple_reader && k == kam_kind_object) continue;
      if (c.v == &plugin_vec && k == kam_kind_object) continue;
      if (c.flavour == kam_flavour_xcoff && (k == kam_kind_object || k == kam_kind_archive)) continue;
      // Reset on each round, so that the error seen afterwards was set by this probe and not left
      // by the one before. The file passed is null, so a refusing slot has to answer without
      // looking at it.
      kam_set_error(KAM_E_OK);
      EXPECT_EQ(v.probe_format[k](nullptr), nullptr);
      EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
    }
    if (elf) {
      // The loop skipped this slot, so its address is checked instead of calling it with a null
      // file.
      EXPECT_NE(v.probe_format[kam_kind_object], _kam_stub_not_this_format);
      EXPECT_NE(v.format_private_data, nullptr);
      EXPECT_EQ(v.probe_format[kam_kind_archive], _kam_generic_archive_probe);
    }
    if (c.flavour == kam_flavour_xcoff) {
      EXPECT_NE(v.format_private_data, nullptr);
    }
    if (c.v == &plugin_vec) {
      EXPECT_EQ(v.probe_format[kam_kind_object], kam_plugin_probe_format);
    }
    // Slot 0 is the kind of a zero-initialised kam. Its two tables refuse with different errors:
    // probing says the file is not of this format, while begin_format reports a bad operation.
    EXPECT_EQ(v.probe_format[0], _kam_stub_not_this_format);
    kam_set_error(KAM_E_OK);
    EXPECT_FALSE(v.begin_format[0](nullptr));
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
    EXPECT_FALSE(v.is_format_special_symbol(nullptr, nullptr));
  }
  EXPECT_EQ(binary_vec.choose_arch_mach, _kam_generic_choose_arch_mach);
  EXPECT_EQ(ihex_vec.probe_format[kam_kind_object], ihex_probe_format);
  // Verilog is left out of simple_reader, so the loop has also called this slot and seen it
  // refuse.
  EXPECT_EQ(verilog_vec.probe_format[kam_kind_object], _kam_stub_not_this_format);
  EXPECT_EQ(plugin_vec.choose_arch_mach, _kam_generic_choose_arch_mach);
}

// A vector made from the defaults alone, with no slot replaced. The refusal follows the return
// type: -1 where a size or count is expected, null where a pointer is. release_file is the
// exception and succeeds, even for a null file.
TEST_F(Targets, RefusingSlotsReportBadOperation) {
  const kam_format_vector v = kam_vector_defaults({.name = "refusing",
                                                   .flavour = kam_flavour_unknown,
                                                   .endian = KAM_ENDIAN_BIG,
                                                   .allowed_file_flags = 0,
                                                   .allowed_section_flags = 0,
                                                   .archive_name_pad = '/',
                                                   .archive_name_max = 15,
                                                   .probe_rank = 0});
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(v.symtab_space_needed(nullptr), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(v.read_symbols(nullptr, nullptr), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(v.howto_for_name(nullptr, "R_PPC64_ADDR64"), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_TRUE(v.release_file(nullptr));
}

// The first four missing names belong to vectors that exist and appear in VectorConstants. They
// still fail, because the lookup knows only listed targets and patterns, not every vector that is
// defined.
TEST_F(Targets, ByNameExactAndUnknown) {
  EXPECT_EQ(kam_target_by_name("elf32-powerpcle"), &powerpc_elf32_le_vec);
  EXPECT_EQ(kam_target_by_name("binary"), &binary_vec);
  for (const char* missing : {"elf64-powerpcle", "elf64-powerpcle-freebsd",
                              "elf32-powerpc-vxworks", "xcoff-powermac", "a.out", ""}) {
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(kam_target_by_name(missing), nullptr) << missing;
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_TARGET);
  }
  kam_set_error(KAM_E_OK);
  // Null is an error here, whereas kam_resolve_target takes it to mean the environment or the
  // default.
  EXPECT_EQ(kam_target_by_name(nullptr), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_TARGET);
}

// One name per pattern row that reaches that row first, with the vector the
// row (or the next row with a vector) gives.
TEST_F(Targets, EveryPatternRowResolves) {
  // Row order decides between overlapping patterns. "powerpc-unknown-elf64" fits both
  // "powerpc-*-elf64*" (row 12) and "powerpc-*-elf*" (row 17); with the two swapped it would
  // resolve to elf32-powerpc. Likewise "powerpc64-unknown-freebsd14" must meet the freebsd row
  // before the wider "*bsd*" one.
  const struct {
    const char* pattern;
    const char* name;
    const char* vector;
  } rows[] = {
      {"powerpc-*-aix5.[01]", "powerpc-ibm-aix5.1", "aixcoff-rs6000"},
      {"rs6000-*-aix5.[01]", "rs6000-ibm-aix5.0", "aixcoff-rs6000"},
      {"powerpc-*-aix[5-9]*", "powerpc-ibm-aix7.2", "aixcoff-rs6000"},
      {"rs6000-*-aix[5-9]*", "rs6000-ibm-aix6.1", "aixcoff-rs6000"},
      {"powerpc64-*-aix5.[01]", "powerpc64-ibm-aix5.1", "aix5coff64-rs6000"},
      {"powerpc64-*-aix[5-9]*", "powerpc64-ibm-aix7.1", "aix5coff64-rs6000"},
      {"powerpc-*-aix*", "powerpc-ibm-aix4.3", "aixcoff-rs6000"},
      {"powerpc-*-beos*", "powerpc-be-beos", "aixcoff-rs6000"},
      {"rs6000-*-*", "rs6000-ibm-aix4.3", "aixcoff-rs6000"},
      {"powerpc64-*-aix*", "powerpc64-ibm-aix4.3", "aixcoff64-rs6000"},
      {"powerpc64-*-freebsd*", "powerpc64-unknown-freebsd14", "elf64-powerpc-freebsd"},
      {"powerpc64-*-elf*", "powerpc64-unknown-elf", "elf64-powerpc"},
      {"powerpc-*-elf64*", "powerpc-unknown-elf64", "elf64-powerpc"},
      {"powerpc64-*-linux*", "powerpc64-unknown-linux-gnu", "elf64-powerpc"},
      {"powerpc64-*-*bsd*", "powerpc64-unknown-netbsd", "elf64-powerpc"},
      {"powerpc-*-*freebsd*", "powerpc-unknown-freebsd13.2", "elf32-powerpc-freebsd"},
      {"powerpc-*-*bsd*", "powerpc-unknown-openbsd", "elf32-powerpc"},
      {"powerpc-*-elf*", "powerpc-unknown-elf", "elf32-powerpc"},
      {"powerpc-*-sysv4*", "powerpc-unknown-sysv4", "elf32-powerpc"},
      {"powerpc-*-eabi*", "powerpc-unknown-eabispe", "elf32-powerpc"},
      {"powerpc-*-solaris2*", "powerpc-sun-solaris2.6", "elf32-powerpc"},
      {"powerpc-*-linux-*", "powerpc-unknown-linux-gnu", "elf32-powerpc"},
      {"powerpc-*-rtems*", "powerpc-unknown-rtems6", "elf32-powerpc"},
      {"powerpc-*-chorus*", "powerpc-unknown-chorus", "elf32-powerpc"},
      {"powerpc-*-haiku*", "powerpc-unknown-haiku", "elf32-powerpc"},
      {"powerpc-*-kaos*", "powerpc-unknown-kaos", "elf32-powerpc"},
      {"powerpc-*-nto*", "powerpc-unknown-nto-qnx", "elf32-powerpc"},
      {"powerpcle-*-nto*", "powerpcle-unknown-nto-qnx", "elf32-powerpcle"},
      {"powerpcle-*-elf*", "powerpcle-unknown-elf", "elf32-powerpcle"},
      {"powerpcle-*-sysv4*", "powerpcle-unknown-sysv4", "elf32-powerpcle"},
      {"powerpcle-*-eabi*", "powerpcle-unknown-eabi", "elf32-powerpcle"},
      {"powerpcle-*-solaris2*", "powerpcle-sun-solaris2", "elf32-powerpcle"},
      {"powerpcle-*-linux-*", "powerpcle-unknown-linux-gnu", "elf32-powerpcle"},
      {"powerpcle-*-vxworks*", "powerpcle-wrs-vxworks", "elf32-powerpcle"},
  };
  // This has to be fatal: the loop runs to KAM_TARGET_PATTERN_COUNT and would read past the end of
  // a shorter rows array. A new pattern needs a row here at the same index.
  ASSERT_EQ(std::size(rows), KAM_TARGET_PATTERN_COUNT);
  for (unsigned i = 0; i < KAM_TARGET_PATTERN_COUNT; i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(kam_target_patterns[i].pattern, rows[i].pattern);
    // Getting index i back shows that no earlier pattern catches this name first.
    EXPECT_EQ(_kam_target_pattern_row(rows[i].name), static_cast<int>(i));
    EXPECT_EQ(name_of(kam_target_by_name(rows[i].name)), rows[i].vector);
  }
  // The table has one entry beyond the count, whose null pattern marks its end.
  EXPECT_EQ(kam_target_patterns[KAM_TARGET_PATTERN_COUNT].pattern, nullptr);
}

TEST_F(Targets, PatternEdgeCases) {
  // The name fits both "powerpc-*-elf*" and "powerpc-*-linux-*", and both rows lead to the same
  // vector.
  EXPECT_EQ(name_of(kam_target_by_name("powerpc-unknown-linux-elf")), "elf32-powerpc");
  EXPECT_EQ(name_of(kam_target_by_name("powerpc64-unknown-freebsd14")), "elf64-powerpc-freebsd");
  EXPECT_EQ(name_of(kam_target_by_name("powerpc64-unknown-freebsd15.1")), "elf64-powerpc-freebsd");
  // No row covers these.
  for (const char* name : {"powerpc64le-unknown-linux-gnu", "x86_64-unknown-freebsd",
                           "rs6000", "powerpc64"}) {
    // The patterns want a "-" straight after the processor name, so "powerpc64le-" does not pass
    // for "powerpc64-", and a bare "rs6000" lacks the two dashes of "rs6000-*-*".
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(kam_target_by_name(name), nullptr) << name;
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_TARGET);
  }
  // A bracket that covers neither digit.
  EXPECT_EQ(_kam_target_pattern_row("rs6000-ibm-aix5.2"), 3);
}

// With no name given, ZUNTTARGET is consulted, and the default is used when it is unset or says
// "default". target_defaulted is 1 when the default was used and 0 when the variable named a
// target.
TEST_F(Targets, ResolveDefaultAndEnvironment) {
  kam f{};
  EXPECT_EQ(kam_resolve_target(nullptr, &f), &powerpc_elf64_fbsd_vec);
  EXPECT_EQ(f.target, &powerpc_elf64_fbsd_vec);
  EXPECT_EQ(f.target_defaulted, 1u);

  kam g{};
  EXPECT_EQ(kam_resolve_target("default", &g), &powerpc_elf64_fbsd_vec);
  EXPECT_EQ(g.target_defaulted, 1u);

  setenv("ZUNTTARGET", "elf32-powerpc", 1);
  kam h{};
  EXPECT_EQ(kam_resolve_target(nullptr, &h), &powerpc_elf32_vec);
  EXPECT_EQ(h.target, &powerpc_elf32_vec);
  EXPECT_EQ(h.target_defaulted, 0u);
  // A given name wins over the environment.
  EXPECT_EQ(kam_resolve_target("ihex", &h), &ihex_vec);

  setenv("ZUNTTARGET", "default", 1);
  // The handle is optional; without one the result is only returned.
  EXPECT_EQ(kam_resolve_target(nullptr, nullptr), &powerpc_elf64_fbsd_vec);

  setenv("ZUNTTARGET", "no-such-target", 1);
  kam k{};
  // Both fields start with values that a success or a failure would have to overwrite, so the
  // checks below can tell which of them was written.
  k.target = &srec_vec;
  k.target_defaulted = 1;
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(kam_resolve_target(nullptr, &k), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_TARGET);
  EXPECT_EQ(k.target, &srec_vec);  // unchanged on failure
  // The flag is cleared even though the lookup failed, so a caller may rely only on target keeping
  // its old value.
  EXPECT_EQ(k.target_defaulted, 0u);
}

TEST_F(Targets, ChooseDefault) {
  EXPECT_TRUE(kam_choose_default_target("elf64-powerpc-freebsd"));
  // A triplet is accepted as well as a target name: this one goes through "powerpc-*-*freebsd*" to
  // elf32-powerpc-freebsd, which the next line sees as the new default.
  EXPECT_TRUE(kam_choose_default_target("powerpc-unknown-freebsd"));
  EXPECT_EQ(kam_resolve_target("default", nullptr), &powerpc_elf32_fbsd_vec);
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(kam_choose_default_target("bogus"));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_TARGET);
  EXPECT_EQ(kam_resolve_target(nullptr, nullptr), &powerpc_elf32_fbsd_vec);  // unchanged
  kam_default_target = nullptr;  // NULL stands for the configured default
  EXPECT_EQ(kam_resolve_target(nullptr, nullptr), &powerpc_elf64_fbsd_vec);
}

TEST_F(Targets, Details) {
  bool big = false;
  int prefix = 7;
  const char* arch = "x";
  // This vector exists but is not listed, so the lookup fails. The prefix is written all the same:
  // it goes from 7 to -1, which differs from the 0 of a target without a prefix.
  EXPECT_EQ(kam_target_details("elf64-powerpcle-freebsd", nullptr, &big, &prefix, &arch), nullptr);
  EXPECT_EQ(prefix, -1);
  EXPECT_EQ(kam_target_details("elf32-powerpcle", nullptr, &big, &prefix, &arch),
            &powerpc_elf32_le_vec);
  EXPECT_FALSE(big);
  EXPECT_EQ(prefix, 0);
  EXPECT_EQ(arch, nullptr);  // "powerpcle" names no architecture
  // A null name gives the default target, and null output pointers are skipped.
  EXPECT_EQ(kam_target_details(nullptr, nullptr, &big, nullptr, nullptr), &powerpc_elf64_fbsd_vec);
  EXPECT_TRUE(big);

  // The architecture search: the tail after the first "-", shortened at
  // its last "-" until a printable name ends with it after a ":".
  EXPECT_STREQ(_kam_arch_name_for_target("elf32-603"), "powerpc:603");
  // The tail "750-foo-bar" is cut to "750-foo" and then to "750", which matches.
  EXPECT_STREQ(_kam_arch_name_for_target("x-750-foo-bar"), "powerpc:750");
  // A tail equal to the whole printable name matches too, though no ":" stands before it.
  EXPECT_STREQ(_kam_arch_name_for_target("x-powerpc:e500mc"), "powerpc:e500mc");
  EXPECT_STREQ(_kam_arch_name_for_target("e500mc64"), "powerpc:e500mc64");  // no "-": whole
  // "powerpc:e500mc" does end in "500mc", but the character before it is "e".
  EXPECT_EQ(_kam_arch_name_for_target("x-500mc"), nullptr);  // must start after ":"
  EXPECT_EQ(_kam_arch_name_for_target("binary"), nullptr);
}

TEST_F(Targets, EachTargetUntil) {
  auto little_elf = [](const kam_format_vector* v, void*) -> int {
    return v->flavour == kam_flavour_elf && v->data_endian == KAM_ENDIAN_LITTLE;
  };
  // The walk follows list order and returns the vector for which the callback first gives nonzero.
  // The four entries ahead of elf32-powerpcle are big-endian, and elf64-little comes later.
  EXPECT_EQ(kam_each_target_until(little_elf, nullptr), &powerpc_elf32_le_vec);
  int seen = 0;
  // The lambda captures nothing; its counter travels through the data pointer. Returning 0 each
  // time keeps the walk going to the end, which yields null.
  auto count = [](const kam_format_vector*, void* data) -> int {
    ++*static_cast<int*>(data);
    return 0;
  };
  EXPECT_EQ(kam_each_target_until(count, &seen), nullptr);
  EXPECT_EQ(seen, 19);
}

TEST(TargetsDeathTest, FlavourNames) {
  EXPECT_STREQ(kam_flavour_name(kam_flavour_unknown), "unknown file format");
  EXPECT_STREQ(kam_flavour_name(kam_flavour_elf), "ELF");
  EXPECT_STREQ(kam_flavour_name(kam_flavour_sym), "SYM");
  EXPECT_STREQ(kam_flavour_name(kam_flavour_pef_xlib), "PEF_XLIB");
  // The unknown value ends the process, so EXPECT_EXIT makes the call in a child process. The
  // pattern leaves the source path and line number open.
  EXPECT_EXIT(kam_flavour_name(18), testing::ExitedWithCode(1),
              "internal error, aborting at .*targets.cpp:[0-9]+ in .*kam_flavour_name");
}

}  // namespace

namespace {

TEST(Services, RelocAccessOnlyForObjects) {
  kam_format_vector v = kam_vector_defaults({.name = "test",
                                             .flavour = kam_flavour_elf,
                                             .endian = KAM_ENDIAN_BIG,
                                             .allowed_file_flags = 0,
                                             .allowed_section_flags = 0,
                                             .archive_name_pad = '/',
                                             .archive_name_max = 15,
                                             .probe_rank = 0});
  v.reloc_space_needed = _kam_stub_reloc_space;
  v.read_relocs = _kam_stub_read_no_relocs;
  kam f{};
  f.target = &v;
  kam_set_error(KAM_E_OK);
  // Both relocation slots already work, so this refusal comes from the file's kind alone; the same
  // call succeeds once the kind is object.
  EXPECT_EQ(kam_reloc_vector_size(&f, nullptr), -1);  // kind unknown
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  f.kind = kam_kind_object;
  EXPECT_EQ(kam_reloc_vector_size(&f, nullptr), 8);
  // Filled with a non-null address that is only a marker, so the null found afterwards must have
  // been stored by the call. The returned count of 0 leaves out that terminator.
  arelent* relocs[1] = {reinterpret_cast<arelent*>(&f)};
  EXPECT_EQ(kam_read_section_relocs(&f, nullptr, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
  const char* end = nullptr;
  // Base 16 accepts the "0x" prefix; parsing stops at "g", the first character that is no hex
  // digit, and end is left pointing there.
  EXPECT_EQ(kam_parse_vma("0x1f0g", &end, 16), 0x1f0u);
  EXPECT_STREQ(end, "g");
}

}  // namespace
