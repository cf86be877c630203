// What the options do: a table of command lines and the settings,
// statements and requests they leave; the fatal and warning messages of
// bad values; the -z keywords; the checks after the last option.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "linker/emul/emulations.h"
#include "options_test_util.h"
#include "objfile/hash.h"

namespace {

using optiontest::calls_of;
using optiontest::Options;
using optiontest::statements;
using strings = std::vector<std::string>;

// Walks the chain of real input files and returns the first match, or null. The name is compared
// in its command line form, so a library is found as "-lc". Callers mostly use the result without
// a null check, so they must ask for names that the parsed line adds.
const lang_input_statement_type* input_named(const char* name) {
  // Entries may have no name, and strcmp must not see a null pointer.
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file)
    if (f->local_sym_name != nullptr && strcmp(f->local_sym_name, name) == 0) return f;
  return nullptr;
}

// A null table counts as not holding the name, so a check fails cleanly when no option has created
// the table.
bool in_table(kam_hash_table* t, const char* name) {
  return t != nullptr && kam_hash_find(t, name, false, false) != nullptr;
}

// Returns the names in list order, which is newest first: options naming a, b and c give c, b, a.
std::vector<std::string> undefined_names() {
  std::vector<std::string> out;
  for (lang_undef_name* u = lang_undef_list; u != nullptr; u = u->next) out.push_back(u->name);
  return out;
}

// One command line with the checks to run after it. The check takes no arguments because the
// parser leaves its results in globals.
struct effect_case {
  strings args;
  std::function<void()> check;
};

// References and not copies, so a check reads the settings as they stand when it runs. The table
// holding the checks is built once, before most of the command lines are parsed.
const kam_link_info& li = link_info;
const linker_config& cfg = link_config;
const linker_args& la = link_args;

// The table is built on the first call and kept. Building it only stores the lambdas; their
// expectations run when the Table test calls them, right after parsing the arguments beside them.
// Options are read from left to right, so many cases put an option after its opposite to show that
// the later one decides.
const std::vector<effect_case>& effect_cases() {
  // Two cases need tracing. A second -Y replaces the first, its "P," prefix and empty parts are
  // dropped, and its directories come after those of -L: "P,/a::/b:" with -L/c gives /c, /a, /b. A
  // repeated -rpath is dropped when it equals one directory already in the path, but "/a:/b" as a
  // whole equals none, so it is appended and gives "/a:/b:/a:/b". -rpath-link keeps repeats.
  static const std::vector<effect_case> cases = {
      // Output kind and layout.
      {{"-shared"}, [] {
         // A shared library turns off the reports of unresolved symbols for objects and for shared
         // libraries alike, while an executable keeps both.
         EXPECT_EQ(li.output_kind, kam_output_shared);
         EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_ignore);
         EXPECT_EQ(li.unresolved_in_shared_libs, kam_unresolved_ignore);
       }},
      {{"-Bshareable", "--no-undefined"}, [] {
         // --no-undefined brings back the report for objects after the shared output kind has
         // turned it off.
         EXPECT_EQ(li.output_kind, kam_output_shared);
         EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_report);
       }},
      {{"-pie"}, [] {
         // A position independent executable is treated as an executable here: unresolved symbols
         // are reported, unlike with -shared.
         EXPECT_EQ(li.output_kind, kam_output_pie);
         EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_report);
         EXPECT_EQ(li.unresolved_in_shared_libs, kam_unresolved_report);
       }},
      {{"--pic-executable", "-no-pie"}, [] { EXPECT_EQ(li.output_kind, kam_output_exec); }},
      {{"-r"}, [] {
         // A relocatable link also changes paging, read-only text, the search for shared libraries
         // and the address check. The check goes from -1, not given, to 0.
         EXPECT_EQ(li.output_kind, kam_output_relocatable);
         EXPECT_FALSE(cfg.build_constructors);
         EXPECT_FALSE(cfg.demand_paged);
         EXPECT_FALSE(cfg.text_read_only);
         EXPECT_EQ(input_flags.dynamic, 0u);
         EXPECT_EQ(la.check_section_addresses, 0);
       }},
      {{"-i", "--check-sections"}, [] {
         // An explicit --check-sections wins over the 0 that a relocatable link would otherwise
         // leave.
         EXPECT_EQ(li.output_kind, kam_output_relocatable);
         EXPECT_EQ(la.check_section_addresses, 1);
       }},
      {{"--relocatable"}, [] { EXPECT_EQ(li.output_kind, kam_output_relocatable); }},
      {{"-Ur"}, [] {
         // The difference from -r is that constructors are built.
         EXPECT_EQ(li.output_kind, kam_output_relocatable);
         EXPECT_TRUE(cfg.build_constructors);
       }},
      {{"--task-link", "main"}, [] {
         // Task linking implies the same output kind and constructor building as -Ur.
         EXPECT_EQ(li.task_link, 1u);
         EXPECT_EQ(li.output_kind, kam_output_relocatable);
         EXPECT_TRUE(cfg.build_constructors);
       }},
      {{"-Bdynamic", "-n"}, [] {
         // -n also turns off the use of shared libraries, which undoes the -Bdynamic before it.
         EXPECT_TRUE(cfg.text_read_only);
         EXPECT_FALSE(cfg.demand_paged);
         EXPECT_EQ(input_flags.dynamic, 0u);
       }},
      {{"-N"}, [] {
         // Unlike -n, this leaves the text writable.
         EXPECT_FALSE(cfg.text_read_only);
         EXPECT_FALSE(cfg.demand_paged);
       }},
      {{"-N", "--no-omagic"}, [] {
         // Both settings that -N cleared are set again, not just one of them.
         EXPECT_TRUE(cfg.text_read_only);
         EXPECT_TRUE(cfg.demand_paged);
       }},
      {{"-G", "16"}, [] { EXPECT_EQ(small_data_size, 16u); }},
      {{"--gpsize=0x20"}, [] { EXPECT_EQ(small_data_size, 32u); }},
      {{}, [] {
         // An empty command line pins the defaults that other cases differ from. The -1 means that
         // neither form of the section check was given, which keeps it apart from an explicit 0 or
         // 1.
         EXPECT_EQ(small_data_size, 8u);
         EXPECT_EQ(reloc_overflow_limit, 10);
         EXPECT_FALSE(force_output);
         EXPECT_EQ(li.output_kind, kam_output_exec);
         EXPECT_EQ(la.check_section_addresses, -1);
       }},
      {{"-O", "2"}, [] { EXPECT_EQ(li.optimize, 1u); }},
      {{"-O0"}, [] { EXPECT_EQ(li.optimize, 0u); }},
      {{"-q", "--embedded-relocs"}, [] {
         // Both options only record a request; neither changes the output kind.
         EXPECT_EQ(li.emit_relocs, 1u);
         EXPECT_TRUE(la.embedded_relocs);
       }},
      {{"--split-by-reloc", "--split-by-file"}, [] {
         // The value is optional: without one, splitting is still turned on, with these sizes.
         EXPECT_EQ(cfg.split_by_reloc, 32768u);
         EXPECT_EQ(cfg.split_by_file, 1u);
       }},
      {{"--split-by-reloc=100", "--split-by-file=0x1000"}, [] {
         // Values may be decimal or hexadecimal, so 0x1000 is read as 4096.
         EXPECT_EQ(cfg.split_by_reloc, 100u);
         EXPECT_EQ(cfg.split_by_file, 4096u);
       }},
      {{"-EB"}, [] { EXPECT_EQ(la.endian, endian_big); }},
      {{"-EL"}, [] { EXPECT_EQ(la.endian, endian_little); }},
      {{"--traditional-format", "--force-exe-suffix"}, [] {
         EXPECT_EQ(li.traditional_format, 1u);
         EXPECT_TRUE(la.force_exe_suffix);
       }},

      // Output file and targets.
      {{"-o", "prog"}, [] { EXPECT_STREQ(output_filename, "prog"); }},
      {{"--oformat", "elf64-powerpc"},
       [] { EXPECT_EQ(calls_of(OPTCALL_OUTPUT_FORMAT), strings{"elf64-powerpc"}); }},
      {{"a.o", "-b", "binary", "b.o", "--format=elf64-powerpc", "-lc"}, [] {
         // A format option takes its place among the inputs as a statement and holds for the
         // inputs after it until the next one. So a.o has no target, b.o has binary, and the
         // library has the second format.
         EXPECT_EQ(statements(), (strings{"a.o", "target=binary", "b.o", "target=elf64-powerpc", "-lc"}));
         EXPECT_EQ(input_named("a.o")->target, nullptr);
         EXPECT_STREQ(input_named("b.o")->target, "binary");
         EXPECT_STREQ(input_named("-lc")->target, "elf64-powerpc");
       }},
      {{"-A", "PowerPC:Common64", "--architecture=x"},
       [] { EXPECT_EQ(calls_of(OPTCALL_ARCH), (strings{"powerpc:common64", "x"})); }},
      {{"--out-implib", "imp.a", "--print-output-format"}, [] {
         EXPECT_STREQ(la.implib_filename, "imp.a");
         EXPECT_TRUE(la.print_output_format);
       }},
      {{"-m", "elf32ppc", "-melf64ppc", "--sysroot=/s"}, [] {
         // These are accepted by the parser but must leave neither a statement nor a queued
         // request behind.
         EXPECT_EQ(statements(), strings{});
         EXPECT_EQ(options_calls, nullptr);
       }},

      // Inputs and libraries.
      {{"a.o", "-lc", "-l:libz.a", "--library", "m", "c.o"},
       [] { EXPECT_EQ(statements(), (strings{"a.o", "-lc", "-l:libz.a", "-lm", "c.o"})); }},
      {{"-L", "/d", "-L/e", "--library-path=/f"},
       [] { EXPECT_EQ(calls_of(OPTCALL_SEARCH_DIR), (strings{"/d", "/e", "/f"})); }},
      {{"-Y", "/x", "-Y", "P,/a::/b:", "-L/c"},
       [] { EXPECT_EQ(calls_of(OPTCALL_SEARCH_DIR), (strings{"/c", "/a", "/b"})); }},
      {{"-T", "s.ld", "a.o", "--script=t.ld"}, [] {
         // Each script is queued as its own request in command line order, whether given by the
         // short or the long option.
         EXPECT_EQ(calls_of(OPTCALL_SCRIPT_FILE), (strings{"s.ld", "t.ld"}));
       }},
      {{"-c", "m.mri", "--mri-script", "n.mri"},
       [] { EXPECT_EQ(calls_of(OPTCALL_MRI_SCRIPT), (strings{"m.mri", "n.mri"})); }},
      {{"--defsym", "a=1", "--defsym=b=a+1"}, [] {
         // With the second argument true, calls_of joins the fields of each request with bars: the
         // text, the option name and a number. The number counts the definitions from 1, and the
         // text is split off whole, so "b=a+1" keeps its second half unevaluated.
         EXPECT_EQ(calls_of(OPTCALL_DEFSYM, true), (strings{"a=1|--defsym|1", "b=a+1|--defsym|2"}));
         EXPECT_EQ(defsym_count, 2u);
       }},
      {{"-dT", "d.ld"}, [] { EXPECT_STREQ(la.default_script, "d.ld"); }},
      {{"--default-script", "e.ld"}, [] { EXPECT_STREQ(la.default_script, "e.ld"); }},
      {{"--version-script", "v.map"},
       [] { EXPECT_EQ(calls_of(OPTCALL_VERSION_SCRIPT), strings{"v.map"}); }},
      {{"--dynamic-list", "d.lst"}, [] {
         // Naming a list file turns on the dynamic list but not the treatment of data symbols,
         // which needs --dynamic-list-data.
         EXPECT_EQ(calls_of(OPTCALL_DYNAMIC_LIST), strings{"d.lst"});
         EXPECT_EQ(options_state.dynamic_list, dynamic_list_given);
         EXPECT_EQ(li.dynamic, 1u);
         EXPECT_EQ(li.dynamic_data, 0u);
       }},
      {{"--dynamic-list-data", "--dynamic-list-cpp-new"}, [] {
         // The option for the C++ operators adds a request but must not lower the mode that
         // --dynamic-list-data has already chosen.
         EXPECT_EQ(calls_of(OPTCALL_DYNAMIC_LIST_CPP_NEW).size(), 1u);
         EXPECT_EQ(options_state.dynamic_list, dynamic_list_data_mode);
         EXPECT_EQ(li.dynamic, 1u);
         EXPECT_EQ(li.dynamic_data, 1u);
       }},
      {{"--dynamic-list-cpp-typeinfo"}, [] {
         EXPECT_EQ(calls_of(OPTCALL_DYNAMIC_LIST_CPP_TYPEINFO).size(), 1u);
         EXPECT_EQ(li.dynamic, 1u);
       }},
      // Exported symbols: kept for an executable, dropped for a shared
      // library without -Bsymbolic or a dynamic list, dropped for -r.
      {{"--export-dynamic-symbol", "foo", "--export-dynamic-symbol=bar*"}, [] {
         // The patterns of both options are gathered into one text, each ended by a newline, and
         // handed over in a single request after parsing. The last field is 2 for the two
         // patterns.
         EXPECT_EQ(calls_of(OPTCALL_EXPORT_DYNAMIC_MERGE, true), strings{"foo\nbar*\n||2"});
         EXPECT_EQ(li.dynamic, 1u);
       }},
      {{"-shared", "--export-dynamic-symbol", "foo"}, [] {
         // Without -Bsymbolic or a dynamic list, the gathered symbols are dropped for a shared
         // library, and the dynamic flag stays off.
         EXPECT_EQ(calls_of(OPTCALL_EXPORT_DYNAMIC_MERGE).size(), 0u);
         EXPECT_EQ(li.dynamic, 0u);
       }},
      {{"-shared", "-Bsymbolic", "--export-dynamic-symbol", "foo"}, [] {
         // Here -Bsymbolic makes the exported symbol count, so the merge is requested. The
         // symbolic flag then ends at 0 and the list is not cleared, the opposite of -Bsymbolic on
         // its own.
         EXPECT_EQ(calls_of(OPTCALL_EXPORT_DYNAMIC_MERGE).size(), 1u);
         EXPECT_EQ(li.dynamic, 1u);
         EXPECT_EQ(li.symbolic, 0u);
         EXPECT_EQ(calls_of(OPTCALL_DYNAMIC_LIST_CLEAR).size(), 0u);
       }},
      {{"-shared", "--dynamic-list-data", "--export-dynamic-symbol-list", "e.lst"}, [] {
         // The list file is queued as its own request, and the merge follows because a dynamic
         // list is in use. The data mode must survive both.
         EXPECT_EQ(calls_of(OPTCALL_EXPORT_DYNAMIC_LIST), strings{"e.lst"});
         EXPECT_EQ(calls_of(OPTCALL_EXPORT_DYNAMIC_MERGE).size(), 1u);
         EXPECT_EQ(li.dynamic_data, 1u);
       }},
      {{"-r", "--export-dynamic-symbol", "foo"},
       [] { EXPECT_EQ(calls_of(OPTCALL_EXPORT_DYNAMIC_MERGE).size(), 0u); }},
      {{"-shared", "-Bsymbolic"}, [] {
         // With no list to merge, plain -Bsymbolic sets the flag and asks for the dynamic list to
         // be cleared.
         EXPECT_EQ(li.symbolic, 1u);
         EXPECT_EQ(calls_of(OPTCALL_DYNAMIC_LIST_CLEAR).size(), 1u);
       }},
      {{"-shared", "-Bsymbolic-functions"}, [] {
         // Binding functions alone works through the dynamic list with data symbols in it, so the
         // symbolic flag must stay 0.
         EXPECT_EQ(li.symbolic, 0u);
         EXPECT_EQ(li.dynamic, 1u);
         EXPECT_EQ(li.dynamic_data, 1u);
       }},
      {{"-shared", "-Bsymbolic", "-Bno-symbolic"}, [] { EXPECT_EQ(li.symbolic, 0u); }},
      {{"-shared", "-Bsymbolic", "--dynamic-list", "x"}, [] { EXPECT_EQ(li.symbolic, 0u); }},
      {{"-Bsymbolic"}, [] { EXPECT_EQ(li.symbolic, 0u); }},
      {{"--section-ordering-file", "o.txt", "--section-ordering-file=o.txt"},
       [] { EXPECT_STREQ(la.section_ordering_file, "o.txt"); }},
      {{"a.o", "-(", "-lc", "--start-group", "-lm", "--end-group", "-)", "b.o"}, [] {
         // Groups may nest, and the short and long spellings are interchangeable. The depth has to
         // be back at 0, or the parser would add closing brackets of its own.
         EXPECT_EQ(statements(), (strings{"a.o", "(", "-lc", "(", "-lm", ")", ")", "b.o"}));
         EXPECT_EQ(options_state.group_depth, 0);
       }},
      {{"--whole-archive", "a.a", "--no-whole-archive", "b.a", "--as-needed", "c.so",
        "--no-as-needed", "d.so", "--copy-dt-needed-entries", "e.so", "--no-add-needed", "f.so",
        "--add-needed", "g.so", "--no-copy-dt-needed-entries", "h.so"},
       [] {
         // The flags are copied into an input when it is added, so an option changes the files
         // after it and not those before it. Each file here follows one switch and shows the state
         // at that point.
         EXPECT_EQ(input_named("a.a")->flags.whole_archive, 1u);
         EXPECT_EQ(input_named("b.a")->flags.whole_archive, 0u);
         EXPECT_EQ(input_named("c.so")->flags.as_needed, 1u);
         EXPECT_EQ(input_named("d.so")->flags.as_needed, 0u);
         // The add-needed options are other spellings of the copy-dt-needed-entries pair: all four
         // write the same flag, so e.so to h.so read 1, 0, 1, 0.
         EXPECT_EQ(input_named("e.so")->flags.add_needed_for_dynamic, 1u);
         EXPECT_EQ(input_named("f.so")->flags.add_needed_for_dynamic, 0u);
         EXPECT_EQ(input_named("g.so")->flags.add_needed_for_dynamic, 1u);
         EXPECT_EQ(input_named("h.so")->flags.add_needed_for_dynamic, 0u);
       }},
      {{"-Bdynamic", "a", "-Bstatic", "b", "-dy", "c", "-dn", "d", "-call_shared", "e",
        "-non_shared", "f", "-a", "shared", "g", "-static", "h", "-a", "default", "i", "-a",
        "archive", "j"},
       [] {
         // The two arrays run in parallel, one entry per input, and the command line alternates
         // options that allow shared libraries with options that forbid them. The "default" value
         // of -a counts as allowing them, so i has 1, and "archive" gives j 0.
         const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
         const unsigned dynamic[] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
         // The bound of 10 must match both arrays. The input's name is printed on a failure, since
         // the line is the same for all of them.
         for (int i = 0; i < 10; ++i) EXPECT_EQ(input_named(names[i])->flags.dynamic, dynamic[i]) << names[i];
       }},
      {{"--as-needed", "--push-state", "--no-as-needed", "--whole-archive", "a", "--pop-state", "b"},
       [] {
         // The pushed state is a copy of the flags. Input a sees both changes made after the push;
         // popping restores the saved flags, so b is as-needed again and no longer whole-archive.
         EXPECT_EQ(input_named("a")->flags.as_needed, 0u);
         EXPECT_EQ(input_named("a")->flags.whole_archive, 1u);
         EXPECT_EQ(input_named("b")->flags.as_needed, 1u);
         EXPECT_EQ(input_named("b")->flags.whole_archive, 0u);
       }},
      {{"--remap-inputs", "*.o=x.o", "--remap-inputs-file", "r.txt"}, [] {
         // The argument is split at the equals sign into a pattern and a replacement. The file
         // form is queued under its own kind and is not read at this point.
         EXPECT_EQ(calls_of(OPTCALL_REMAP_INPUTS, true), strings{"*.o|x.o|0"});
         EXPECT_EQ(calls_of(OPTCALL_REMAP_INPUTS_FILE), strings{"r.txt"});
       }},
      {{"-nostdlib", "--accept-unknown-input-arch", "--no-warn-mismatch",
        "--no-warn-search-mismatch", "-t", "--trace", "-plugin-save-temps"},
       [] {
         // Tracing is a counter and not a switch: -t and --trace together give 2. The other
         // options here are plain flags.
         EXPECT_TRUE(cfg.only_cmdline_lib_dirs);
         EXPECT_TRUE(la.accept_unknown_input_arch);
         EXPECT_FALSE(la.warn_mismatch);
         EXPECT_FALSE(la.warn_search_mismatch);
         EXPECT_EQ(la.trace_files, 2u);
         EXPECT_TRUE(cfg.plugin_save_temps);
       }},
      {{"--accept-unknown-input-arch", "--no-accept-unknown-input-arch"},
       [] { EXPECT_FALSE(la.accept_unknown_input_arch); }},
      {{"-plugin", "p.so", "-plugin-opt", "x=1", "--plugin-opt=y"}, [] {
         // The plugin and its options are queued under separate kinds, and the options keep their
         // order.
         EXPECT_EQ(calls_of(OPTCALL_PLUGIN), strings{"p.so"});
         EXPECT_EQ(calls_of(OPTCALL_PLUGIN_OPT), (strings{"x=1", "y"}));
       }},

      // Symbols.
      {{"-e", "main", "--entry=start2"}, [] {
         // The last entry option wins, and the flag records that the name came from the command
         // line.
         EXPECT_STREQ(entry_symbol_name, "start2");
         EXPECT_TRUE(entry_from_cmdline);
       }},
      {{"-u", "a", "--undefined=b", "--require-defined", "c"}, [] {
         // --require-defined does two things: it adds the name to the undefined list like -u, and
         // it queues a request that the symbol be required. So c is in both places.
         EXPECT_EQ(undefined_names(), (strings{"c", "b", "a"}));
         EXPECT_EQ(calls_of(OPTCALL_REQUIRED_SYMBOL), strings{"c"});
       }},
      {{"-y", "s", "--trace-symbol=t", "--wrap", "w", "--ignore-unresolved-symbol", "i"}, [] {
         // Traced, wrapped and ignored names live in separate tables, so the wrapped name must not
         // turn up among the traced ones.
         EXPECT_TRUE(in_table(li.notice_hash, "s"));
         EXPECT_TRUE(in_table(li.notice_hash, "t"));
         EXPECT_FALSE(in_table(li.notice_hash, "w"));
         EXPECT_TRUE(in_table(li.wrap_hash, "w"));
         EXPECT_TRUE(in_table(li.ignore_hash, "i"));
         // The bucket count shows that the table was created with a size of its own and not the
         // general hash size.
         EXPECT_EQ(li.notice_hash->bucket_count, 61u);
       }},
      {{"-init", "my_init", "-fini", "my_fini"}, [] {
         EXPECT_STREQ(li.init_function, "my_init");
         EXPECT_STREQ(li.fini_function, "my_fini");
       }},
      {{}, [] {
         // These names hold when neither -init nor -fini is given.
         EXPECT_STREQ(li.init_function, "_init");
         EXPECT_STREQ(li.fini_function, "_fini");
       }},
      {{"-E"}, [] { EXPECT_EQ(li.export_dynamic, 1u); }},
      {{"--export-dynamic", "--no-export-dynamic"}, [] { EXPECT_EQ(li.export_dynamic, 0u); }},
      {{"-d"}, [] { EXPECT_TRUE(la.force_common_definition); }},
      {{"-dc"}, [] { EXPECT_TRUE(la.force_common_definition); }},
      {{"-dp", "--no-define-common"}, [] {
         // The two settings are independent: forcing common definitions and inhibiting them are
         // stored in different places, and neither option clears the other.
         EXPECT_TRUE(la.force_common_definition);
         EXPECT_EQ(li.inhibit_common_definition, 1u);
       }},
      {{"--sort-common"}, [] { EXPECT_EQ(cfg.sort_common, sort_common_descending); }},
      {{"--sort-common=ascending"}, [] { EXPECT_EQ(cfg.sort_common, sort_common_ascending); }},
      {{"--sort_common"}, [] { EXPECT_EQ(cfg.sort_common, sort_common_descending); }},
      {{"--default-symver", "--default-imported-symver", "--allow-multiple-definition",
        "--disable-multiple-abs-defs"},
       [] {
         // Four unrelated switches share one command line because none of them affects another.
         EXPECT_EQ(li.create_default_symver, 1u);
         EXPECT_EQ(li.default_imported_symver, 1u);
         EXPECT_EQ(li.allow_multiple_definition, 1u);
         EXPECT_EQ(li.prohibit_multiple_abs_definition, 1u);
       }},
      {{"--no-undefined-version"}, [] { EXPECT_EQ(li.allow_undefined_version, 0u); }},
      {{"--no-undefined-version", "--undefined-version"},
       [] { EXPECT_EQ(li.allow_undefined_version, 1u); }},
      {{"--allow-shlib-undefined"},
       [] { EXPECT_EQ(li.unresolved_in_shared_libs, kam_unresolved_ignore); }},
      {{"-shared", "--no-allow-shlib-undefined"},
       [] { EXPECT_EQ(li.unresolved_in_shared_libs, kam_unresolved_report); }},
      {{"--unresolved-symbols=ignore-all"}, [] {
         // The choice covers both kinds of input; the two partial choices further down each change
         // one side and leave the other at report.
         EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_ignore);
         EXPECT_EQ(li.unresolved_in_shared_libs, kam_unresolved_ignore);
       }},
      {{"-shared", "--unresolved-symbols=report-all"}, [] {
         // report-all after -shared undoes both of the settings that the output kind changed.
         EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_report);
         EXPECT_EQ(li.unresolved_in_shared_libs, kam_unresolved_report);
       }},
      {{"--unresolved-symbols", "ignore-in-object-files"}, [] {
         EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_ignore);
         EXPECT_EQ(li.unresolved_in_shared_libs, kam_unresolved_report);
       }},
      {{"--unresolved-symbols=ignore-in-shared-libs"}, [] {
         EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_report);
         EXPECT_EQ(li.unresolved_in_shared_libs, kam_unresolved_ignore);
       }},
      {{"--warn-unresolved-symbols"}, [] { EXPECT_EQ(li.warn_unresolved, 1u); }},
      {{"--warn-unresolved-symbols", "--error-unresolved-symbols"},
       [] { EXPECT_EQ(li.warn_unresolved, 0u); }},
      {{"--error-handling-script", "eh.sh"}, [] { EXPECT_STREQ(la.error_handling_script, "eh.sh"); }},
      {{"-s"}, [] { EXPECT_EQ(li.strip, kam_strip_all); }},
      {{"--strip-all", "-S"}, [] { EXPECT_EQ(li.strip, kam_strip_debugger); }},
      {{"-r", "-s"}, [] {
         // A relocatable output still needs its symbols, so -s is lowered to removing debugging
         // information, and the discard setting is raised to all.
         EXPECT_EQ(li.strip, kam_strip_debugger);
         EXPECT_EQ(li.discard, kam_discard_all);
       }},
      {{"-r", "-s", "-X"}, [] {
         // The raised discard setting is a default: the explicit -X keeps its own, while the strip
         // setting is lowered as before.
         EXPECT_EQ(li.strip, kam_strip_debugger);
         EXPECT_EQ(li.discard, kam_discard_l);
       }},
      {{"--no-strip-discarded"}, [] { EXPECT_EQ(li.strip_discarded, 0u); }},
      {{"--no-strip-discarded", "--strip-discarded"}, [] { EXPECT_EQ(li.strip_discarded, 1u); }},
      {{"-x"}, [] { EXPECT_EQ(li.discard, kam_discard_all); }},
      {{"--discard-locals"}, [] { EXPECT_EQ(li.discard, kam_discard_l); }},
      {{"-x", "--discard-none"}, [] { EXPECT_EQ(li.discard, kam_discard_none); }},

      // Sections and layout.
      {{"--gc-sections", "--print-gc-sections", "--gc-keep-exported"}, [] {
         EXPECT_EQ(li.gc_sections, 1u);
         EXPECT_EQ(li.print_gc_sections, 1u);
         EXPECT_EQ(li.gc_keep_exported, 1u);
       }},
      {{"--gc-sections", "--no-gc-sections", "--print-gc-sections", "--no-print-gc-sections"}, [] {
         // Each "no" form undoes its own partner and leaves the other setting alone.
         EXPECT_EQ(li.gc_sections, 0u);
         EXPECT_EQ(li.print_gc_sections, 0u);
       }},
      {{"--section-start", ".foo=1000", "--section-start=.bar=0x20"},
       [] { EXPECT_EQ(statements(), (strings{"address .foo=4096", "address .bar=32"})); }},
      {{"-Ttext", "0x1000", "-Tdata=2000", "-Tbss", "30", "-Ttext-segment", "10000000",
        "--image-base", "20000000", "-Trodata-segment", "40", "-Tldata-segment", "50"},
       [] {
         // Addresses are hexadecimal with or without 0x: 2000 becomes 8192 and 30 becomes 48.
         // --image-base is another way to set the text segment, so 20000000 appears as a second
         // .text-segment statement with 536870912.
         EXPECT_EQ(statements(),
                   (strings{"address .text=4096", "address .data=8192", "address .bss=48",
                            "address .text-segment=268435456", "address .text-segment=536870912",
                            "address .rodata-segment=64", "address .ldata-segment=80"}));
         // Each of these options also queues a segment start, with the name without its dot, the
         // section name and the address. --image-base is queued under text-segment too.
         EXPECT_EQ(calls_of(OPTCALL_SEGMENT_START, true),
                   (strings{"text|.text|4096", "data|.data|8192", "bss|.bss|48",
                            "text-segment|.text-segment|268435456",
                            "text-segment|.text-segment|536870912",
                            "rodata-segment|.rodata-segment|64", "ldata-segment|.ldata-segment|80"}));
       }},
      {{"--unique"}, [] { EXPECT_TRUE(cfg.unique_orphan_sections); }},
      {{"--unique=.text", "--unique=.data", "--unique=.text"}, [] {
         // With a name, the option marks just that section and leaves the flag for all orphans
         // off. The repeated .text is queued once.
         EXPECT_FALSE(cfg.unique_orphan_sections);
         EXPECT_EQ(calls_of(OPTCALL_UNIQUE_SECTION), (strings{".text", ".data"}));
       }},
      {{"--sort-section", "name"}, [] { EXPECT_EQ(la.sort_section, sort_section_by_name); }},
      {{"--sort-section=alignment"}, [] { EXPECT_EQ(la.sort_section, sort_section_by_alignment); }},
      {{"--orphan-handling=DISCARD"}, [] { EXPECT_EQ(cfg.orphan_handling, orphan_handling_discard); }},
      {{"--orphan-handling", "Warn"}, [] { EXPECT_EQ(cfg.orphan_handling, orphan_handling_warn); }},
      {{"--orphan-handling=error", "--orphan-handling=place"},
       [] { EXPECT_EQ(cfg.orphan_handling, orphan_handling_place); }},
      {{"--orphan-handling=error"}, [] { EXPECT_EQ(cfg.orphan_handling, orphan_handling_error); }},
      {{"--no-check-sections"}, [] { EXPECT_EQ(la.check_section_addresses, 0); }},
      {{"--enable-non-contiguous-regions", "--enable-non-contiguous-regions-warnings",
        "--force-group-allocation"},
       [] {
         EXPECT_EQ(li.non_contiguous_regions, 1u);
         EXPECT_EQ(li.non_contiguous_regions_warnings, 1u);
         EXPECT_TRUE(la.force_group_allocation);
       }},
      {{"--relax"}, [] { EXPECT_EQ(li.relax_setting, 0); }},
      {{"--no-relax"}, [] { EXPECT_EQ(li.relax_setting, 2); }},
      {{"--spare-dynamic-tags", "7"}, [] { EXPECT_EQ(li.spare_dynamic_tags, 7); }},
      {{"--hash-size=31"}, [] { EXPECT_EQ(cfg.hash_table_size, 31u); }},
      {{"--reduce-memory-overheads"}, [] {
         // The smaller table size applies when no size was asked for; the next case shows that an
         // explicit 31 survives the option.
         EXPECT_EQ(li.reduce_memory, 1u);
         EXPECT_EQ(cfg.hash_table_size, 1021u);
       }},
      {{"--hash-size=31", "--reduce-memory-overheads"},
       [] { EXPECT_EQ(cfg.hash_table_size, 31u); }},
      {{"--max-cache-size=0x1000", "--no-keep-memory"}, [] {
         // The cache limit and the memory switch are separate settings, and the limit may be
         // written in hexadecimal.
         EXPECT_EQ(li.max_cache_size, 4096u);
         EXPECT_EQ(li.keep_memory, 0u);
       }},

      // Dynamic linking.
      {{"--no-dynamic-linker", "-I", "/libexec/ld.so"}, [] {
         // Naming an interpreter cancels an earlier --no-dynamic-linker. In the opposite order the
         // later option sets the flag again.
         EXPECT_STREQ(la.interpreter, "/libexec/ld.so");
         EXPECT_EQ(li.no_interpreter, 0u);
       }},
      {{"--dynamic-linker=/ld.so", "--no-dynamic-linker"}, [] { EXPECT_EQ(li.no_interpreter, 1u); }},
      {{"-h", "libx.so.1", "-soname", "liby.so.2"}, [] { EXPECT_STREQ(la.soname, "liby.so.2"); }},
      {{"-rpath", "/a", "-rpath", "/b", "-rpath", "/a", "-rpath=/a:/b"},
       [] { EXPECT_STREQ(la.rpath, "/a:/b:/a:/b"); }},
      {{"-rpath-link", "/a", "-rpath-link", "/a"}, [] { EXPECT_STREQ(la.rpath_link, "/a:/a"); }},
      {{"-shared", "-F", "libf.so", "-f", "liba.so", "--auxiliary", "libb.so"}, [] {
         EXPECT_STREQ(la.filter_shlib, "libf.so");
         // The assertion stops this check before a null array is indexed.
         ASSERT_NE(la.auxiliary_filters, nullptr);
         EXPECT_STREQ(la.auxiliary_filters[0], "liba.so");
         EXPECT_STREQ(la.auxiliary_filters[1], "libb.so");
         // The filters form an array that ends with a null pointer, in command line order; a
         // missing end would let a reader run past it.
         EXPECT_EQ(la.auxiliary_filters[2], nullptr);
       }},
      {{"--version-exports-section", "V1", "--warn-textrel", "--warn-alternate-em"}, [] {
         EXPECT_STREQ(la.version_exports_section, "V1");
         // The value 1 is the warning level; -z text sets 2 in the same field and -z notext clears
         // it, so the three share one setting.
         EXPECT_EQ(li.textrel_check, 1u);
         EXPECT_EQ(li.warn_alternate_em, 1u);
       }},
      {{"--warn-shared-textrel"}, [] { EXPECT_EQ(li.textrel_check, 1u); }},

      // Messages, reports and information.
      {{"-M"}, [] { EXPECT_STREQ(cfg.map_filename, "-"); }},
      {{"--print-map"}, [] { EXPECT_STREQ(cfg.map_filename, "-"); }},
      {{"--cref", "--print-memory-usage", "--dependency-file=deps.d", "--stats"}, [] {
         // The cross reference also needs every symbol to be noticed, so --cref sets the second
         // flag as well.
         EXPECT_TRUE(la.cref);
         EXPECT_EQ(li.notice_all, 1u);
         EXPECT_TRUE(la.print_memory_usage);
         EXPECT_STREQ(cfg.dependency_file, "deps.d");
         EXPECT_TRUE(cfg.stats);
       }},
      {{"--no-print-map-discarded", "--print-map-locals"}, [] {
         // The two map settings start from opposite values: discarded sections are shown unless
         // turned off, and local symbols are shown when asked for.
         EXPECT_FALSE(cfg.print_map_discarded);
         EXPECT_TRUE(cfg.print_map_locals);
       }},
      {{"--no-print-map-discarded", "--print-map-discarded", "--print-map-locals",
        "--no-print-map-locals"},
       [] {
         EXPECT_TRUE(cfg.print_map_discarded);
         EXPECT_FALSE(cfg.print_map_locals);
       }},
      {{"--demangle=rust"}, [] {
         // Giving a style also turns demangling on, so no bare --demangle is needed beside it.
         EXPECT_TRUE(la.demangling);
         EXPECT_EQ(current_demangle_style, DEMANGLE_RUST);
       }},
      {{"--demangle", "--no-demangle"}, [] { EXPECT_FALSE(la.demangling); }},
      {{"--fatal-warnings"}, [] { EXPECT_TRUE(cfg.fatal_warnings); }},
      {{"--fatal-warnings", "--no-fatal-warnings"}, [] { EXPECT_FALSE(cfg.fatal_warnings); }},
      {{"--fatal-warnings", "-w"}, [] {
         // -w wins over --fatal-warnings: it both silences warnings and clears the fatal flag.
         EXPECT_TRUE(cfg.no_warnings);
         EXPECT_FALSE(cfg.fatal_warnings);
       }},
      {{"--noinhibit_exec"}, [] { EXPECT_TRUE(force_output); }},
      {{"--warn-common", "--warn-constructors", "--warn-multiple-gp", "--warn-once",
        "--warn-section-align"},
       [] {
         EXPECT_TRUE(cfg.warn_common);
         EXPECT_TRUE(cfg.warn_constructors);
         EXPECT_TRUE(cfg.warn_multiple_gp);
         EXPECT_TRUE(cfg.warn_once);
         EXPECT_TRUE(cfg.warn_section_align);
       }},
      {{"--warn-execstack-objects", "--error-execstack"}, [] {
         // The field holds a level: 2 for objects only, 1 for the plain option and 0 for the "no"
         // form. The error switch is stored apart from it.
         EXPECT_EQ(li.warn_execstack, 2u);
         EXPECT_EQ(li.error_execstack, 1u);
       }},
      {{"--warn-execstack", "--error-execstack", "--no-error-execstack"}, [] {
         EXPECT_EQ(li.warn_execstack, 1u);
         EXPECT_EQ(li.error_execstack, 0u);
       }},
      {{"--no-warn-execstack"}, [] { EXPECT_EQ(li.warn_execstack, 0u); }},
      {{"--no-warn-rwx-segments", "--error-rwx-segments"}, [] {
         // The set flag records that the user spoke about these segments, whichever way. The error
         // switch is independent, so it stays 1 even with the warning off.
         EXPECT_EQ(li.no_warn_rwx_segments, 1u);
         EXPECT_EQ(li.rwx_warning_set, 1u);
         EXPECT_EQ(li.error_rwx_segments, 1u);
       }},
      {{"--no-warn-rwx-segments", "--warn-rwx-segments", "--error-rwx-segments",
        "--no-error-rwx-segments"},
       [] {
         // After both pairs the values are back to 0, but the set flag stays 1 because the warning
         // was chosen explicitly.
         EXPECT_EQ(li.no_warn_rwx_segments, 0u);
         EXPECT_EQ(li.rwx_warning_set, 1u);
         EXPECT_EQ(li.error_rwx_segments, 0u);
       }},
      {{"--enable-linker-version"}, [] { EXPECT_TRUE(linker_version_enabled); }},
      {{"--enable-linker-version", "--disable-linker-version"},
       [] { EXPECT_FALSE(linker_version_enabled); }},
      {{"--ctf-variables", "--ctf-share-types=share-duplicated"}, [] {
         EXPECT_TRUE(cfg.ctf_variables);
         EXPECT_TRUE(cfg.ctf_share_duplicated);
       }},
      {{"--ctf-variables", "--no-ctf-variables", "--ctf-share-types=share-unconflicted"}, [] {
         // share-unconflicted is the opposite of share-duplicated and clears the same flag.
         EXPECT_FALSE(cfg.ctf_variables);
         EXPECT_FALSE(cfg.ctf_share_duplicated);
       }},
      // Accepted and ignored.
      {{"-g", "-Qy", "-qmagic", "-flto", "-flto=auto", "-flto-partition=none", "-fuse-vk=gold",
        "--map-whole-files", "--no-map-whole-files=x", "-assert", "definitions", "-assert",
        "nodefinitions", "-assert", "nosymbolic", "-assert", "pure-text"},
       [] {
         // Options accepted for compatibility must leave no trace: no statement, and an empty
         // queue of requests. That also shows that the words after -assert are consumed as its
         // arguments and not taken for input files.
         EXPECT_EQ(statements(), strings{});
         EXPECT_EQ(options_calls, nullptr);
       }},
  };
  return cases;
}

class OptionEffects : public Options {
 protected:
  // Runs the fixture's own teardown and setup, so one test can parse many command lines, each from
  // the starting state. Pointers taken from the linker's globals should not be used after it.
  void restart() {
    TearDown();
    SetUp();
  }
};

// The whole table is one test. The reset comes before each parse, not after the check, so a case
// cannot see what the one before it left.
TEST_F(OptionEffects, Table) {
  for (const effect_case& c : effect_cases()) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // Puts the command line into each failure message, since the check lambdas do not know which
    // case they belong to.
    SCOPED_TRACE(line);
    restart();
    parse(c.args);
    c.check();
  }
}

TEST_F(OptionEffects, VerboseAndVersionPrinting) {
  // The child's captured text includes the version lines, which are written before any error. The
  // search is anchored at position 0, so it tests the beginning and ignores the rest.
  auto r = parse_in_child({"--verbose"});
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(r.err.rfind("ZUNT vk (ZUNT Pelmix) 1.00\n  Supported emulations:\n", 0), 0u);
  testing::internal::CaptureStdout();
  // Parsed in this process, because the settings made in a child are lost when it ends. The
  // version text is captured and dropped so that it does not clutter the test's output.
  parse({"--verbose=2"});
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(la.verbose);
  EXPECT_TRUE(la.version_printed);
  EXPECT_EQ(reloc_overflow_limit, -2);
  // --verbose is also passed on to the plugins, while -V below prints the version without that
  // request.
  EXPECT_EQ(calls_of(OPTCALL_PLUGIN_VERBOSE).size(), 1u);
  restart();
  testing::internal::CaptureStdout();
  parse({"-V"});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls_of(OPTCALL_PLUGIN_VERBOSE).size(), 0u);
}

TEST_F(OptionEffects, JustSymbolsFileOrRunPath) {
  vktest::scratch_dir dir;
  const std::string file = dir.file("syms.o");
  vktest::write_file(file, "x");
  // The same option has two meanings, chosen by what the path is: a regular file gives its
  // symbols, while a directory or a path that does not exist is added to the run path. The two
  // spellings behave alike.
  parse({"-R", file, "--just-symbols", dir.path(), "-R", dir.file("missing")});
  const lang_input_statement_type* s = input_named(file.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flags.symbols_only, 1u);
  // The file is absent from the run path, and the two others are joined by a colon in their order.
  EXPECT_EQ(std::string(la.rpath), dir.path() + ":" + dir.file("missing"));
}

TEST_F(OptionEffects, RetainSymbolsFile) {
  vktest::scratch_dir dir;
  const std::string a = dir.file("a.txt");
  const std::string b = dir.file("b.txt");
  // Names are separated by any run of white space: spaces, a tab, a newline, a carriage return and
  // a form feed all occur here. The last name ends at the end of the file, without a newline.
  vktest::write_file(a, "  one\ttwo\n\r\fthree");
  // A name of 250 characters has to be stored whole, so the reader must cope with names longer
  // than a small buffer.
  vktest::write_file(b, std::string(250, 'x') + "\n");
  parse({"--retain-symbols-file", a});
  // Naming a list of symbols to keep changes the strip setting to the mode that consults the
  // table.
  EXPECT_EQ(li.strip, kam_strip_some);
  for (const char* n : {"one", "two", "three"}) EXPECT_TRUE(in_table(li.keep_hash, n)) << n;
  EXPECT_FALSE(in_table(li.keep_hash, "four"));

  // Twice: an error, and both files' names are kept; over -s a note.
  restart();
  // The checks inside the child cannot report to this process, so they are folded into one printed
  // line. It appears when both names are in the table and the link is marked as failed, and the
  // text comparison below covers it.
  const auto r = linkertest::run_in_child_both([&] {
    parse({"-s", "--retain-symbols-file", a, "--retain-symbols-file", b});
    if (in_table(link_info.keep_hash, "two") &&
        in_table(link_info.keep_hash, std::string(250, 'x').c_str()) && !link_config.output_ok)
      fprintf(stderr, "kept both\n");
  });
  // The order matters: the first file brings the note about -s, the second brings the duplicate
  // error and then the note again. None of them stops the parser, since the last line is still
  // printed.
  EXPECT_EQ(r.err,
            "vk: `-retain-symbols-file' overrides `-s' and `-S'\n"
            "vk: error: duplicate retain-symbols-file\n"
            "vk: `-retain-symbols-file' overrides `-s' and `-S'\n"
            "kept both\n");

  restart();
  // A file that cannot be opened is reported with its name and the system's reason.
  const auto missing = parse_in_child({"--retain-symbols-file", dir.file("none.txt")});
  EXPECT_EQ(missing.err, "vk: " + dir.file("none.txt") + ": No such file or directory\n");
}

// --- Messages ------------------------------------------------------------------------------

struct message_case {
  strings args;
  // The child's complete output, so an extra or repeated message makes the case fail.
  const char* expected;
  // 1 when the message is fatal; 99 when parsing returns and the child reaches its normal end, as
  // for warnings and for errors that are noted but do not stop.
  int status;
};

// Conflicting output kinds give the same message in either order. Each group left open brings its
// own note, so two open brackets give the text twice. A page size must be a power of two: 0x3000
// and 12 each have two bits set and are refused. Numbers are read to their end, so a trailing
// letter as in 8x, 4k or 1g makes them invalid. An empty -h keeps an earlier name if there is one
// and is otherwise ignored, with a different message for each.
const message_case message_cases[] = {
    {{"-r", "-shared"}, "vk: -r and -shared may not be used together\n", 1},
    {{"-shared", "-r"}, "vk: -r and -shared may not be used together\n", 1},
    {{"-pie", "-i"}, "vk: -r and -pie may not be used together\n", 1},
    {{"-r", "-pie"}, "vk: -r and -pie may not be used together\n", 1},
    {{"-Ur", "-Bshareable"}, "vk: -r and -shared may not be used together\n", 1},
    {{"-G", "8x"}, "vk: invalid number `8x'\n", 1},
    {{"-)"}, "vk: group ended before it began (--help for usage)\n", 1},
    {{"-(", "-)", "--end-group"}, "vk: group ended before it began (--help for usage)\n", 1},
    {{"-(", "a.o"}, "vk: missing --end-group; added as last command line option\n", 99},
    {{"-(", "-(", "a.o"},
     "vk: missing --end-group; added as last command line option\n"
     "vk: missing --end-group; added as last command line option\n",
     99},
    {{"-a", "foo"}, "vk: unrecognized -a option `foo'\n", 1},
    {{"--remap-inputs", "x"}, "vk: invalid argument to option --remap-inputs\n", 1},
    {{"--sort-common=up"}, "vk: invalid common section sorting option: up\n", 1},
    {{"--unresolved-symbols=x"}, "vk: bad --unresolved-symbols option: x\n", 1},
    {{"--section-start", "x"}, "vk: invalid argument to option \"--section-start\"\n", 1},
    {{"--section-start", "=1"}, "vk: missing argument(s) to option \"--section-start\"\n", 1},
    {{"--section-start", ".t="}, "vk: missing argument(s) to option \"--section-start\"\n", 1},
    {{"--section-start", ".t=1g"}, "vk: invalid hex number `1g'\n", 1},
    {{"-Ttext", "0x10q"}, "vk: invalid hex number `0x10q'\n", 1},
    {{"--image-base=x"}, "vk: invalid hex number `x'\n", 1},
    {{"--sort-section", "size"}, "vk: invalid section sorting option: size\n", 1},
    {{"--orphan-handling", "keep"}, "vk: invalid argument to option \"--orphan-handling\"\n", 1},
    {{"--hash-size=0"}, "vk: --hash-size needs a numeric argument\n", 99},
    {{"--hash-size=none"}, "vk: --hash-size needs a numeric argument\n", 99},
    {{"--max-cache-size=12k"}, "vk: invalid cache memory size: 12k\n", 1},
    {{"-h", "x", "-h", ""}, "vk: SONAME must not be empty string; keeping previous one\n", 99},
    {{"-h", ""}, "vk: SONAME must not be empty string; ignored\n", 99},
    {{"--demangle=klingon"}, "vk: unknown demangling style `klingon'\n", 1},
    {{"--ctf-share-types=x"}, "vk: bad --ctf-share-types option: x\n", 1},
    {{"-assert", "x"}, "vk: unrecognized -assert option `x'\n", 1},
    {{"--pop-state"}, "vk: no state pushed before popping\n", 1},
    {{"-plugin-opt", "x"}, "vk: bad -plugin-opt option\n", 1},
    {{"-F", "x"}, "vk: -F may not be used without -shared\n", 1},
    {{"-pie", "-f", "x"}, "vk: -f may not be used without -shared\n", 1},
    {{"-r", "-z", "nosectionheader"}, "vk: -r and -z nosectionheader may not be used together\n", 1},
    {{"--section-ordering-file", "a", "--section-ordering-file", "b"},
     "vk: warning: section ordering file changed.  Ignoring earlier definition\n", 99},
    {{"--section-ordering-file", "a", "--section-ordering-file", "b", "--fatal-warnings"},
     "vk: warning: section ordering file changed.  Ignoring earlier definition\n", 99},
    {{"-Map", ""}, "vk: no file/directory name provided for map output; ignored\n", 99},
    {{"--verbose=x"},
     "ZUNT vk (ZUNT Pelmix) 1.00\n  Supported emulations:\n   elf64ppc_fbsd\n   elf64ppc\n"
     "   elf32ppc_fbsd\n   elf32ppc\nvk: invalid number `x'\n",
     1},
    {{"-z", "max-page-size=0x3000"}, "vk: invalid maximum page size `0x3000'\n", 1},
    {{"-z", "max-page-size=4k"}, "vk: invalid maximum page size `4k'\n", 1},
    {{"-z", "common-page-size=12"}, "vk: invalid common page size `12'\n", 1},
    {{"-z", "stack-size=-1"}, "vk: invalid stack size `-1'\n", 1},
    {{"-z", "stack-size=1m"}, "vk: invalid stack size `1m'\n", 1},
    {{"-z", "start-stop-visibility=x"},
     "vk: invalid visibility in `-z start-stop-visibility=x'; must be default, internal, "
     "hidden, or protected",
     1},
};

class OptionEffectMessages : public Options,
                             public ::testing::WithParamInterface<message_case> {};

// Runs the command line in a child because many of these messages are fatal. The text is compared
// before the status, so a failure shows the wrong message first.
TEST_P(OptionEffectMessages, ExactText) {
  const message_case& c = GetParam();
  const auto r = parse_in_child(c.args);
  EXPECT_EQ(r.err, c.expected);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Values, OptionEffectMessages, ::testing::ValuesIn(message_cases));

TEST_F(OptionEffects, SharedAndPieNeedTheEmulationsSupport) {
  // Cleared before the child starts, so the child begins with an emulation that has no shared
  // support. The one flag governs both -shared and the position independent executable.
  link_config.has_shared = false;
  auto r = parse_in_child({"-shared"});
  EXPECT_EQ(r.err, "vk: -shared not supported\n");
  EXPECT_EQ(r.status, 1);
  r = parse_in_child({"--pic-executable"});
  EXPECT_EQ(r.err, "vk: -pie not supported\n");
}

TEST_F(OptionEffects, HashSizeErrorMarksTheLinkFailed) {
  // Status 99 shows that the error is not fatal: parsing goes on to its end.
  const auto r = parse_in_child({"--hash-size=0"});
  EXPECT_EQ(r.status, 99);
  testing::internal::CaptureStderr();
  // Parsed again in this process, because the failure mark set in the child cannot be seen from
  // here. The message is captured just to keep it out of the test's output.
  parse({"--hash-size=0"});
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(link_config.output_ok);
}

// --- -z keywords ------------------------------------------------------------------------------

struct z_case {
  // The text after -z, with its value if it takes one.
  const char* keyword;
  std::function<void()> check;
};

// Each keyword is checked from a fresh state, so a flag word must hold exactly the bits of that
// keyword. Some values are less plain: a stack size of 0 is stored as -1, which keeps it apart
// from a size never given; "nocommon" stores 2 and not 0, so it differs from no choice; and
// "start-stop-gc-and-more" is accepted, as this keyword is matched by its beginning. A maximum
// page size of 0 passes the power of two test.
const std::vector<z_case>& z_cases() {
  static const std::vector<z_case> cases = {
      {"defs", [] { EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_report); }},
      {"undefs", [] { EXPECT_EQ(li.unresolved_in_objects, kam_unresolved_ignore); }},
      {"muldefs", [] { EXPECT_EQ(li.allow_multiple_definition, 1u); }},
      {"max-page-size=0x10000", [] {
         // A second flag records that the size was given, so later code can tell it from a default
         // of the same value.
         EXPECT_EQ(li.max_page_size, 0x10000u);
         EXPECT_EQ(li.maxpagesize_is_set, 1u);
       }},
      {"max-page-size=0", [] { EXPECT_EQ(li.max_page_size, 0u); }},
      {"common-page-size=4096", [] {
         EXPECT_EQ(li.common_page_size, 4096u);
         EXPECT_EQ(li.commonpagesize_is_set, 1u);
       }},
      {"stack-size=0x800000", [] { EXPECT_EQ(li.stack_size, 0x800000); }},
      {"stack-size=0", [] { EXPECT_EQ(li.stack_size, -1); }},
      {"execstack", [] {
         // The two flags are kept opposite: each keyword sets its own and clears the other.
         EXPECT_EQ(li.execstack, 1u);
         EXPECT_EQ(li.noexecstack, 0u);
       }},
      {"noexecstack", [] {
         EXPECT_EQ(li.execstack, 0u);
         EXPECT_EQ(li.noexecstack, 1u);
       }},
      {"unique-symbol", [] { EXPECT_EQ(li.unique_symbol, 1u); }},
      {"globalaudit", [] { EXPECT_EQ(li.dt_flags_1, 0x01000000u); }},
      {"start-stop-gc", [] { EXPECT_EQ(li.start_stop_gc, 1); }},
      {"start-stop-gc-and-more", [] { EXPECT_EQ(li.start_stop_gc, 1); }},
      {"nostart-stop-gc", [] { EXPECT_EQ(li.start_stop_gc, 0); }},
      {"start-stop-visibility=default", [] { EXPECT_EQ(li.start_stop_visibility, 0); }},
      {"start-stop-visibility=internal", [] { EXPECT_EQ(li.start_stop_visibility, 1); }},
      {"start-stop-visibility=hidden", [] { EXPECT_EQ(li.start_stop_visibility, 2); }},
      {"start-stop-visibility=protected", [] { EXPECT_EQ(li.start_stop_visibility, 3); }},
      {"nosectionheader", [] {
         // A file without section headers cannot describe a symbol table section, so the keyword
         // also strips all symbols.
         EXPECT_TRUE(cfg.no_section_header);
         EXPECT_EQ(li.strip, kam_strip_all);
       }},
      {"sectionheader", [] { EXPECT_FALSE(cfg.no_section_header); }},
      {"global", [] { EXPECT_EQ(li.dt_flags_1, 0x2u); }},
      {"initfirst", [] { EXPECT_EQ(li.dt_flags_1, 0x20u); }},
      {"interpose", [] { EXPECT_EQ(li.dt_flags_1, 0x400u); }},
      {"loadfltr", [] { EXPECT_EQ(li.dt_flags_1, 0x10u); }},
      {"nodefaultlib", [] { EXPECT_EQ(li.dt_flags_1, 0x800u); }},
      {"nodelete", [] { EXPECT_EQ(li.dt_flags_1, 0x8u); }},
      {"nodlopen", [] { EXPECT_EQ(li.dt_flags_1, 0x40u); }},
      {"nodump", [] { EXPECT_EQ(li.dt_flags_1, 0x1000u); }},
      {"now", [] {
         // Immediate binding is recorded in both dynamic flag words, with a different bit in each.
         EXPECT_EQ(li.dt_flags, 0x8u);
         EXPECT_EQ(li.dt_flags_1, 0x1u);
       }},
      {"origin", [] {
         // Like "now", this sets one bit in each word, and the bits differ from those of "now" so
         // the two can be combined.
         EXPECT_EQ(li.dt_flags, 0x1u);
         EXPECT_EQ(li.dt_flags_1, 0x80u);
       }},
      {"unique", [] { EXPECT_EQ(li.dt_gnu_flags_1, 0x1u); }},
      {"nocombreloc", [] { EXPECT_EQ(li.combreloc, 0u); }},
      {"nocopyreloc", [] { EXPECT_EQ(li.no_copy_relocs, 1); }},
      {"memory-seal", [] { EXPECT_EQ(li.memory_seal, 1u); }},
      {"relro", [] { EXPECT_EQ(li.relro, 1u); }},
      {"separate-code", [] { EXPECT_EQ(li.separate_code, 1u); }},
      {"common", [] { EXPECT_EQ(li.elf_stt_common, 1u); }},
      {"nocommon", [] { EXPECT_EQ(li.elf_stt_common, 2u); }},
      {"text", [] { EXPECT_EQ(li.textrel_check, 2u); }},
      {"dynamic-undefined-weak", [] { EXPECT_EQ(li.dynamic_undefined_weak, 1); }},
      {"nodynamic-undefined-weak", [] { EXPECT_EQ(li.dynamic_undefined_weak, 0); }},
      {"pack-relative-relocs", [] { EXPECT_EQ(li.pack_relative_relocs, 1u); }},
  };
  return cases;
}

// Each keyword is tried as a separate argument and joined to -z. The state is reset between the
// two, or the second check could pass on what the first form had set.
TEST_F(OptionEffects, ZKeywords) {
  for (const z_case& c : z_cases()) {
    SCOPED_TRACE(c.keyword);
    restart();
    parse({"-z", c.keyword});
    c.check();
    restart();
    parse({std::string("-z") + c.keyword});
    c.check();
  }
}

// Keywords that undo another, each after its partner.
TEST_F(OptionEffects, ZKeywordsUndo) {
  // One line with each keyword followed by its opposite, except that origin has none. "lazy" must
  // clear just the bits of "now": the first word goes from 0x9 to 0x1 and the second from 0x81 to
  // 0x80, so both bits of origin remain.
  parse({"-z", "now", "-z", "origin", "-z", "lazy", "-z", "unique", "-z", "nounique", "-z",
         "unique-symbol", "-z", "nounique-symbol", "-z", "memory-seal", "-z", "nomemory-seal",
         "-z", "relro", "-z", "norelro", "-z", "separate-code", "-z", "noseparate-code", "-z",
         "text", "-z", "textoff", "-z", "pack-relative-relocs", "-z", "nopack-relative-relocs",
         "-z", "nocombreloc", "-z", "combreloc"});
  EXPECT_EQ(li.dt_flags, 0x1u);
  EXPECT_EQ(li.dt_flags_1, 0x80u);
  EXPECT_EQ(li.dt_gnu_flags_1, 0u);
  EXPECT_EQ(li.unique_symbol, 0u);
  EXPECT_EQ(li.memory_seal, 0u);
  EXPECT_EQ(li.relro, 0u);
  EXPECT_EQ(li.separate_code, 0u);
  EXPECT_EQ(li.textrel_check, 0u);
  EXPECT_EQ(li.pack_relative_relocs, 0u);
  // This pair runs the other way round: combining is on at the start, so the "no" form comes first
  // and the plain form restores 1.
  EXPECT_EQ(li.combreloc, 1u);
  restart();
  // notext is a second spelling of textoff and needs its own run, as both end in the same value.
  parse({"-z", "text", "-z", "notext"});
  EXPECT_EQ(li.textrel_check, 0u);
}

TEST_F(OptionEffects, UnknownZKeywordsAreQueuedNotes) {
  // The notes are held until they are flushed: "parsed" is printed before them, though the
  // keywords were read earlier. Both the separate and the joined form are queued, in order.
  auto r = linkertest::run_in_child_both([&] {
    parse({"-z", "foo", "a.o", "-zbar"});
    fprintf(stderr, "parsed\n");
    msg_flush_option_notes();
  });
  EXPECT_EQ(r.err, "parsed\nvk: warning: -z foo ignored\nvk: warning: -z bar ignored\n");
  EXPECT_EQ(r.status, 99);

  r = linkertest::run_in_child_both([&] {
    // With --fatal-warnings the queued note becomes an error and marks the link as failed. It
    // still does not end the process, because the line after the flush is printed.
    parse({"--fatal-warnings", "-z", "foo"});
    msg_flush_option_notes();
    fprintf(stderr, "output_ok=%d\n", link_config.output_ok);
  });
  EXPECT_EQ(r.err, "vk: error: unsupported option: -z foo\noutput_ok=0\n");

  // The 32-bit emulations know no pack-relative-relocs.
  restart();
  // Chosen after the restart and before the child starts, because the set of accepted keywords
  // depends on the emulation in force while parsing.
  emul_select_by_name("elf32ppc");
  r = linkertest::run_in_child_both([&] {
    parse({"-z", "pack-relative-relocs", "-z", "now"});
    // The unknown keyword must leave its setting at 0 and must not keep the next keyword from
    // working. The line is printed when both hold, since the child's globals cannot be read from
    // outside.
    if (link_info.dt_flags == 0x8 && link_info.pack_relative_relocs == 0)
      fprintf(stderr, "now only\n");
    msg_flush_option_notes();
  });
  EXPECT_EQ(r.err, "now only\nvk: warning: -z pack-relative-relocs ignored\n");
}

// --- After the last option -------------------------------------------------------------------

TEST_F(OptionEffects, MapFileNames) {
  vktest::scratch_dir dir;
  struct map_case {
    strings args;
    std::string expected;  // empty: no map
  };
  // An existing regular file, used below both as a map name that is accepted as it stands and as a
  // path component that is not a directory.
  const std::string regular = dir.file("given.map");
  vktest::write_file(regular, "");
  // A percent sign is replaced by the output name, and .map is added when nothing follows it:
  // "out/%" gives out/prog.map, but "out/%.txt" gives out/prog.txt. Without -o the name is a.out.
  // For a directory the last part of the output name is used, so sub/prog gives prog.map inside
  // it, and a slash already at the end is not doubled. A single dash stays as it is, and a name
  // given with -Map replaces the dash from -M.
  const std::vector<map_case> cases = {
      {{"-o", "prog", "-Map=out/%.txt"}, "out/prog.txt"},
      {{"-o", "prog", "-Map", "out/%"}, "out/prog.map"},
      {{"-Map", "%"}, "a.out.map"},
      {{"-o", "sub/prog", "-Map", dir.path()}, dir.path() + "/prog.map"},
      {{"-o", "prog", "-Map", dir.path() + "/"}, dir.path() + "/prog.map"},
      {{"-Map", regular}, regular},
      {{"-Map", dir.file("new.map")}, dir.file("new.map")},
      {{"-Map", "-"}, "-"},
      {{"-M", "-Map", "x.map"}, "x.map"},
  };
  for (const map_case& c : cases) {
    SCOPED_TRACE(c.args.back());
    restart();
    parse(c.args);
    // Stops before a string is built from a null pointer, which is not allowed.
    ASSERT_NE(cfg.map_filename, nullptr);
    EXPECT_EQ(std::string(cfg.map_filename), c.expected);
  }

  restart();
  auto r = linkertest::run_in_child_both([&] {
    // A device exists but is neither a directory nor a regular file, so the name is dropped after
    // the message and the link goes on without a map.
    parse({"-Map", "/dev/null"});
    fprintf(stderr, "map=%s\n", link_config.map_filename ? link_config.map_filename : "none");
  });
  EXPECT_EQ(r.err, "vk: linker map file is not a regular file\nmap=none\n");

  // A name whose examination fails for another reason than absence.
  const std::string file_as_dir = regular + "/x.map";
  r = linkertest::run_in_child_both([&] {
    parse({"-Map", file_as_dir});
    fprintf(stderr, "map=%s\n", link_config.map_filename ? link_config.map_filename : "none");
  });
  // The failure is reported but the name is kept, unlike for the device above.
  EXPECT_EQ(r.err, "vk: cannot stat linker map file: Not a directory\nmap=" + file_as_dir + "\n");
}

TEST_F(OptionEffects, OpenGroupsAreClosedAtTheEnd) {
  testing::internal::CaptureStderr();
  // Two groups are left open. The notes about them are captured and dropped here, as the message
  // table already compares their text.
  parse({"a.o", "-(", "-lc", "-(", "-lm"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(options_state.group_depth, 0);
  // Each group redirects new statements into its own list, so closing must undo both redirections
  // and not just lower the depth.
  EXPECT_EQ(stat_ptr, &statement_list);
  // New statements land in the main list again.
  lang_input_stmt_add("late.o", INPUT_KIND_FILE, nullptr);
  // The closing brackets come after the last library, one for each open group, and the late file
  // lands outside both.
  EXPECT_EQ(statements(), (strings{"a.o", "(", "-lc", "(", "-lm", ")", ")", "late.o"}));
}

}  // namespace
