// Loading inputs: objects, archives, scripts read in an input's place (and
// the depth limit of scripts that name themselves), files in no format,
// --whole-archive members that are not objects, --exclude-libs, the output
// target choice and the closest target for a byte-order request.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "input_test_util.h"
#include "linker/front_hooks.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

using inputtest::replace_all;

// The tests call load_symbols and its neighbours on real objects, archives and scripts placed in a
// scratch directory. Much of what they check is process-wide state, such as input_flags, stat_ptr,
// file_chain and link_info. A case that ends the program, or that is loaded afresh for each
// library, therefore runs in a child process, and the parent compares its exit status and its
// text.
class LoadInputs : public inputtest::InputFixture {};

// A stand-in for the script parser: every "INPUT(name)" in the script just
// opened adds an input statement, as the parser would.
void fake_parse(const char*) {
  // The whole script is gathered before any search, so a directive that straddles two 512-byte
  // reads is still found. With no current script the text stays empty and no statement is added.
  std::string text;
  char buf[512];
  size_t n;
  // The null test comes first, so fread is not reached without a stream. A count of 0, at the end
  // of the file or on a read error, ends the loop.
  while (script_current_file != nullptr && (n = fread(buf, 1, sizeof buf, script_current_file)) > 0)
    text.append(buf, n);
  for (size_t at = text.find("INPUT("); at != std::string::npos; at = text.find("INPUT(", at + 1)) {
    size_t close = text.find(')', at);
    // "INPUT(" is six characters long, so the name starts at at + 6. For "INPUT(ab)" at offset 0,
    // close is 8 and the length is 8 - 0 - 6 = 2.
    std::string name = text.substr(at + 6, close - at - 6);
    // The local string is gone at the end of this pass while the statement lives on, so the
    // statement is given a pool copy of the name.
    lang_input_stmt_add(lang_pool_strdup(name.c_str()), INPUT_KIND_FILE, nullptr);
  }
  // This is a second pass over the same text, so the statements from INPUT are added before those
  // from GROUP, whatever their order in the script.
  for (size_t at = text.find("GROUP("); at != std::string::npos; at = text.find("GROUP(", at + 1)) {
    size_t close = text.find(')', at);
    std::string name = text.substr(at + 6, close - at - 6);
    auto* group = lang_stmt_add<lang_group_statement_type>(STMT_GROUP);
    lang_stmt_list_start(&group->children);
    // While the group's child list is pushed, the new input statement lands in the group and not
    // on the list that was current. The list must be started before it is pushed, and popped
    // before the next directive is handled.
    push_stat_ptr(&group->children);
    lang_input_stmt_add(lang_pool_strdup(name.c_str()), INPUT_KIND_SEARCH_FILE, nullptr);
    pop_stat_ptr();
  }
  // A missing-file mark set while the script is read survives it.
  if (text.find("MISSING") != std::string::npos) input_flags.missing_file = 1;
}

// Keeps the file open for fake_parse, as the script reader does.
void keep_file(FILE*, const char*, bool) {}

// Loads ENTRY, then (as the phase driver does) every input the scripts
// read in its place add, breadth first; prints what was loaded.
void load_all(lang_input_statement_type* entry) {
  std::vector<lang_input_statement_type*> work{entry};
  // The vector grows inside the loop, and a push may move its storage, so the walk goes by index.
  // Nothing here counts depth: a script that names itself would keep this loop going for good if
  // load_symbols did not end the program.
  for (size_t i = 0; i < work.size(); ++i) {
    lang_statement_list_type added;
    // Each load gets a fresh list, so the walk below sees just the statements that this one input
    // added.
    lang_stmt_list_start(&added);
    load_symbols(work[i], &added);
    // The script hook left the stream open for the parser, so it is closed here. The pointer is
    // cleared as well, or a later parse would read from a closed stream.
    if (script_current_file != nullptr) {
      fclose(script_current_file);
      script_current_file = nullptr;
    }
    for (lang_statement_union_type* s = added.head; s != nullptr; s = s->header.next) {
      if (s->header.kind == STMT_INPUT_FILE) work.push_back(&s->input_statement);
      // A group is opened up one level deep, which is enough because fake_parse puts plain input
      // statements and no further groups inside it.
      if (s->header.kind == STMT_GROUP)
        for (lang_statement_union_type* c = s->group_statement.children.head; c != nullptr;
             c = c->header.next)
          if (c->header.kind == STMT_INPUT_FILE) work.push_back(&c->input_statement);
    }
  }
}

// Loads one object with tracing on and checks that it is entered in the chains, then loads the
// same statement again to show that the second call does no work.
TEST_F(LoadInputs, ObjectsAreRegistered) {
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("be64"), dir.file("x.o"));
  open_output(dir.file("out"));
  // Both streams go to one pipe here, so the trace line on standard output and the results on
  // standard error can be compared as one text.
  auto r = linkertest::run_in_child_both([&] {
    link_args.trace_files = 1;
    lang_input_statement_type* e =
        lang_input_stmt_add(lang_pool_strdup(dir.file("x.o").c_str()), INPUT_KIND_FILE, nullptr);
    // The input is opened and recognized ahead of load_symbols so that its target vector is known
    // and can be swapped before the load uses it.
    input_open_entry(e);
    kam_recognize_format(e->the_kam, kam_kind_object);
    // Symbol intake is the ELF layer's; a stand-in that accepts.
    static kam_format_vector no_intake;
    // The real vector is copied and one entry is replaced, so all other operations of the format
    // still work on the file. The copy is static because the file keeps a pointer to it.
    no_intake = *e->the_kam->target;
    no_intake.add_link_symbols = [](kam*, kam_link_info*) { return true; };
    e->the_kam->target = &no_intake;
    const bool loaded = load_symbols(e, nullptr);
    // Standard output is buffered when it is a pipe. Without this flush the trace line could come
    // out after the results written to standard error below.
    fflush(stdout);
    fprintf(stderr, "%d %d %d %d %d\n", loaded, e->flags.loaded, file_chain.head == e,
            link_info.inputs == e->the_kam, e->the_kam->user_data == e);
    // Loaded once only.
    e->the_kam->target = nullptr;
    // The target is null by now, so a second load that went through the format's operations would
    // crash. Printing 1 shows that the call returns success on the strength of the loaded flag.
    fprintf(stderr, "%d\n", load_symbols(e, nullptr));
  });
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"), "$D/x.o\n1 1 1 1 1\n1\n");
}

// Follows a script that stands where an input was named: its statements go on the caller's list,
// the input's own flags apply to them, and the global state is put back afterwards.
TEST_F(LoadInputs, ScriptReadInPlaceOfAnInput) {
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("be64"), dir.file("x.o"));
  // The file absent.o does not exist, and that does not matter: loading the script adds a
  // statement for it but does not open it.
  vktest::write_file(dir.file("list.ld"), "MISSING\nINPUT(" + dir.file("absent.o") + ")\n");
  front_hooks.push_script_file = keep_file;
  front_hooks.parse_input_script = fake_parse;
  lang_input_statement_type* e =
      lang_input_stmt_add(lang_pool_strdup(dir.file("list.ld").c_str()), INPUT_KIND_FILE, nullptr);
  // The bit is set on this one statement and not in input_flags. The checks below can then tell a
  // bit handed on to the script's statements from one left behind in the global flags.
  e->flags.whole_archive = 1;
  lang_statement_list_type added;
  lang_stmt_list_start(&added);
  // Statements are added through stat_ptr, so the load has to point it at the given list during
  // the parse and restore it before it returns.
  lang_statement_list_type* before = stat_ptr;
  ASSERT_TRUE(load_symbols(e, &added));
  if (script_current_file != nullptr) fclose(script_current_file);
  script_current_file = nullptr;
  EXPECT_TRUE(e->flags.loaded);
  // The file turned out to be a script, so no open object stays attached to the statement even
  // though it counts as loaded.
  EXPECT_EQ(e->the_kam, nullptr);
  EXPECT_EQ(stat_ptr, before);
  // The statement the script added went on the given list, with the
  // input's whole-archive bit; the missing-file mark stays.
  ASSERT_NE(added.head, nullptr);
  EXPECT_EQ(added.head->input_statement.flags.whole_archive, 1u);
  // The two flags are treated differently after the parse: whole_archive goes back to its earlier
  // 0, while missing_file, which the script itself set, keeps its 1.
  EXPECT_EQ(input_flags.whole_archive, 0u);
  EXPECT_EQ(input_flags.missing_file, 1u);
  EXPECT_FALSE(lang_script_input_in_place);
}

// Covers three kinds of loop: a script naming itself, two scripts naming each other, and a script
// naming itself inside a group. Each must end with a fatal message, so each runs in a child.
TEST_F(LoadInputs, ScriptNamingItselfHitsTheDepthLimit) {
  vktest::scratch_dir dir;
  const std::string self = dir.file("self.ld");
  vktest::write_file(self, "INPUT(" + self + ")\n");
  front_hooks.push_script_file = keep_file;
  front_hooks.parse_input_script = fake_parse;
  auto r = vktest::run_in_child([&] {
    // Every round loads the script, which adds a statement for the same path, which load_all
    // queues again. The nesting grows by one each time until the limit stops it.
    load_all(lang_input_stmt_add(lang_pool_strdup(self.c_str()), INPUT_KIND_FILE, nullptr));
    fprintf(stderr, "not reached\n");
  });
  // The child exits 99 when its function returns, so status 1 shows that the program was ended
  // from inside the load.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: $D/self.ld: linker script inputs nested too deeply (more than 16 levels)\n");

  // Two scripts naming each other stop the same way.
  vktest::write_file(dir.file("a.ld"), "INPUT(" + dir.file("b.ld") + ")\n");
  vktest::write_file(dir.file("b.ld"), "INPUT(" + dir.file("a.ld") + ")\n");
  r = vktest::run_in_child([&] {
    load_all(lang_input_stmt_add(lang_pool_strdup(dir.file("a.ld").c_str()), INPUT_KIND_FILE,
                                 nullptr));
  });
  EXPECT_EQ(r.status, 1);
  // Just the wording is checked here, since the message may name either of the two scripts,
  // depending on which one is at the limit.
  EXPECT_NE(r.err.find("nested too deeply"), std::string::npos) << r.err;

  // And a script that names itself in a GROUP.
  const std::string grouped = dir.file("group.ld");
  // The repeated name now sits among a group's children and not directly on the added list, so the
  // depth has to be carried through the group as well.
  vktest::write_file(grouped, "GROUP(" + grouped + ")\n");
  r = vktest::run_in_child([&] {
    load_all(lang_input_stmt_add(lang_pool_strdup(grouped.c_str()), INPUT_KIND_FILE, nullptr));
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: $D/group.ld: linker script inputs nested too deeply (more than 16 levels)\n");
}

TEST_F(LoadInputs, FileInNoFormatWithoutAListIsFatal) {
  vktest::scratch_dir dir;
  // The literal is split because a hex escape takes in every hex digit that follows it. Written as
  // one piece, the E of ELF would become part of the escape.
  vktest::write_file(dir.file("junk"), "\x7f" "ELF garbage");
  auto r = vktest::run_in_child([&] {
    // With a null list there is nowhere to put a script's statements, so an unrecognized file
    // cannot be tried as a script and the load is fatal.
    load_symbols(lang_input_stmt_add(lang_pool_strdup(dir.file("junk").c_str()), INPUT_KIND_FILE,
                                     nullptr),
                 nullptr);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: $D/junk: file not recognized: file format not recognized\n");
}

TEST_F(LoadInputs, WholeArchiveMemberThatIsNotAnObject) {
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("be64"), dir.file("good.o"));
  vktest::write_file(dir.file("notes.txt"), "not an object\n");
  // The object is named before the text file, so the archive holds a good member first and the
  // walk meets the bad one second.
  auto made = vktest::run({"llvm-ar", "rc", dir.file("libw.a"), dir.file("good.o"),
                           dir.file("notes.txt")});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = vktest::run_in_child([&] {
    // The flag is set before the statement is added, so that the new statement picks it up.
    // Setting it inside the child leaves the parent's input_flags as they were.
    input_flags.whole_archive = 1;
    load_symbols(lang_input_stmt_add(lang_pool_strdup(dir.file("libw.a").c_str()),
                                     INPUT_KIND_FILE, nullptr),
                 nullptr);
  });
  EXPECT_EQ(r.status, 1);
  // The first member is offered and its symbols added before the second is
  // found wanting; either failure names the archive.
  EXPECT_NE(replace_all(r.err, dir.path(), "$D").find("vk: $D/libw.a"), std::string::npos)
      << r.err;
}

TEST_F(LoadInputs, ExcludeLibs) {
  // Both the comma and the colon separate names, and the empty piece between ":" and "," is kept
  // as an empty name. New names go to the front, so the list reads backwards: x, the empty name,
  // libbar, libfoo.a.
  lang_name_list_split("libfoo.a,libbar:,x");
  std::vector<std::string> names;
  for (lang_name_list* n = lang_excluded_libs; n != nullptr; n = n->next) names.push_back(n->name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "", "libbar", "libfoo.a"}));

  vktest::scratch_dir dir;
  for (const char* lib : {"libfoo.a", "libbar.a", "libbaz.a"})
    inputtest::make_archive(dir.file(lib), "be64");
  // Loading stops at the ELF intake here; the mark is made before it.
  for (const auto& [lib, hidden] : std::vector<std::pair<std::string, int>>{
           {"libfoo.a", 1}, {"libbar.a", 1}, {"libbaz.a", 0}}) {
    // Each library is loaded in its own child, which starts with the name list built above and
    // with nothing loaded. libfoo.a matches by its full name, libbar.a matches the entry libbar
    // without its suffix, and libbaz.a matches nothing.
    auto r = vktest::run_in_child([&] {
      lang_input_statement_type* e = lang_input_stmt_add(
          lang_pool_strdup(dir.file(lib).c_str()), INPUT_KIND_FILE, nullptr);
      input_open_entry(e);
      kam_recognize_format(e->the_kam, kam_kind_archive);
      kam* k = e->the_kam;
      // Skip the symbol intake: only the exclusion matters here.
      const kam_format_vector* real = k->target;
      static kam_format_vector no_intake;
      // As in the object test, a copy of the vector with one entry replaced lets the load run to
      // its end without adding symbols.
      no_intake = *real;
      no_intake.add_link_symbols = [](kam*, kam_link_info*) { return true; };
      k->target = &no_intake;
      load_symbols(e, nullptr);
      fprintf(stderr, "%d\n", k->hide_symbols);
    });
    EXPECT_EQ(r.err, std::to_string(hidden) + "\n") << lib;
  }
  // The name ALL stands for every archive. libbaz.a gave 0 with the earlier names, which are still
  // on the list, so the 1 expected below comes from this entry.
  lang_name_list_split("ALL");
  auto r = vktest::run_in_child([&] {
    lang_input_statement_type* e = lang_input_stmt_add(
        lang_pool_strdup(dir.file("libbaz.a").c_str()), INPUT_KIND_FILE, nullptr);
    input_open_entry(e);
    kam_recognize_format(e->the_kam, kam_kind_archive);
    static kam_format_vector no_intake;
    no_intake = *e->the_kam->target;
    no_intake.add_link_symbols = [](kam*, kam_link_info*) { return true; };
    e->the_kam->target = &no_intake;
    load_symbols(e, nullptr);
    fprintf(stderr, "%d\n", e->the_kam->hide_symbols);
  });
  EXPECT_EQ(r.err, "1\n");
}

// --- Commons -------------------------------------------------------------------------------------

TEST_F(LoadInputs, CommonSymbolMapLines) {
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("be64"), dir.file("c.o"));
  open_output(dir.file("out"));
  static kam_format_vector allocating;
  // The output must be open by now, since its vector is the one copied. The replaced entry marks
  // the symbol as defined, which is how the test sees that a common was placed.
  allocating = *link_info.output->target;
  allocating.allocate_common_symbol = [](kam*, kam_link_info*, kam_link_hash_entry* h) {
    h->type = link_sym_defined;
    return true;
  };
  link_info.output->target = &allocating;
  kam* in = kam_open_for_reading(lang_pool_strdup(dir.file("c.o").c_str()), nullptr);
  ASSERT_TRUE(in != nullptr && kam_recognize_format(in, kam_kind_object));
  // The section gives each common its file: the map prints the name of the input that owns the
  // section, here c.o.
  kam_link_common_info small{2, kam_find_section(in, ".text")};
  kam_link_common_info big{4, kam_find_section(in, ".text")};
  kam_link_hash_entry a{};
  a.root.string = "buf";
  a.type = link_sym_common;
  a.common = &small;
  a.common_size = 0x20;
  kam_link_hash_entry b{};
  // This name is 19 characters long and the size column starts at 20, so the map breaks the line
  // after the name. The short name buf is padded with 17 spaces to reach the same column.
  b.root.string = "nineteen_char_name_";
  b.type = link_sym_common;
  b.common = &big;
  b.common_size = 0x1000;
  kam_link_hash_entry d{};
  d.root.string = "defined";
  d.type = link_sym_defined;

  char* buf = nullptr;
  size_t len = 0;
  // The buffer and length of a memory stream are valid after a flush or a close, so the text is
  // taken from them after the fclose below.
  link_config.map_file = open_memstream(&buf, &len);
  // In descending order the limit is the smallest alignment power a pass accepts. With limit 3,
  // the symbol of power 4 is placed and the one of power 2 waits; the pass with limit 0 then takes
  // it. That is why the long name comes first in the map.
  link_config.sort_common = sort_common_descending;
  uint32_t limit = 3;
  lang_common_place_symbol(&a, &limit);  // power 2 below the limit: later
  // This symbol is already defined and not common, so it is passed over and has no line in the
  // map.
  lang_common_place_symbol(&d, &limit);
  lang_common_place_symbol(&b, &limit);
  limit = 0;
  lang_common_place_symbol(&a, &limit);
  fclose(link_config.map_file);
  link_config.map_file = nullptr;
  std::string map(buf, len);
  // The memory stream allocates its buffer with malloc and leaves it to the caller to free once
  // the text is copied.
  free(buf);
  kam_close_after_done(in);
  EXPECT_EQ(a.type, link_sym_defined);
  EXPECT_EQ(replace_all(map, dir.path(), "$D"),
            "\nAllocating common symbols\n"
            "Common symbol       size              file\n\n"
            "nineteen_char_name_\n" + std::string(20, ' ') + "0x1000            $D/c.o\n"
            "buf" + std::string(17, ' ') + "0x20              $D/c.o\n");
}

// --- The object-only copy --------------------------------------------------------------------------

TEST_F(LoadInputs, CopySectionsOfAnObject) {
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("be64"), dir.file("in.o"));
  kam* in = kam_open_for_reading(lang_pool_strdup(dir.file("in.o").c_str()), nullptr);
  ASSERT_TRUE(in != nullptr && kam_recognize_format(in, kam_kind_object));
  // The copy is opened with the input's own target name, so both files have the same format.
  kam* out = kam_open_for_writing(lang_pool_strdup(dir.file("copy.o").c_str()), in->target->name);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kam_assign_format(out, kam_kind_object));
  ASSERT_TRUE(kam_link_fetch_symbol_table(in));
  // The state takes the symbol pointer from the input, so the symbol table has to be fetched
  // before this line. The last member starts as false and reports a failure inside the callbacks.
  lang_copy_state st{out, in->out_symbols, false};
  // The setup pass covers all sections before the first one is copied, so each section's
  // output_section is in place when the copy pass begins.
  kam_map_over_sections(in, setup_section, &st);
  kam_map_over_sections(in, copy_section, &st);
  EXPECT_FALSE(st.failed);
  asection* text = kam_find_section(in, ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(text->output_section, nullptr);
  EXPECT_EQ(text->output_section->owner, out);
  EXPECT_EQ(text->output_section->size, text->size);
  EXPECT_STREQ(text->output_section->name, ".text");
  // The output is closed first, while the input whose symbols were handed to it is still open.
  kam_close_after_done(out);
  kam_close_after_done(in);
}

// --- Output target ---------------------------------------------------------------------------------

TEST_F(LoadInputs, PickOutputTarget) {
  // The first argument wins when it is given. When it is null the second is used, and when both
  // are null the default in third place is returned.
  EXPECT_STREQ(lang_pick_output_target("elf32-powerpc", "x", "elf64-powerpc-freebsd"),
               "elf32-powerpc");
  EXPECT_STREQ(lang_pick_output_target(nullptr, "elf32-powerpc", "elf64-powerpc-freebsd"),
               "elf32-powerpc");
  EXPECT_STREQ(lang_pick_output_target(nullptr, nullptr, "elf64-powerpc-freebsd"),
               "elf64-powerpc-freebsd");
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("le64"), dir.file("le.o"));
  lang_input_stmt_add(lang_pool_strdup(dir.file("le.o").c_str()), INPUT_KIND_FILE, nullptr);
  // Here the second argument is the same as the default, so it does not count as a real choice,
  // and the little-endian input added above decides the target.
  EXPECT_STREQ(lang_pick_output_target(nullptr, "elf64-powerpc-freebsd", "elf64-powerpc-freebsd"),
               "elf64-powerpcle-freebsd");
  // Picking the target opened the input to learn its format, so the test has to close it.
  // Statements without an open file are skipped.
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file)
    if (f->the_kam != nullptr) kam_close_after_done(f->the_kam);
}

TEST_F(LoadInputs, TargetNameScore) {
  // The score is the number of leading characters that agree: all 13 of "elf64-powerpc" match the
  // start of the longer name.
  EXPECT_EQ(lang_target_name_score("elf64-powerpc", "elf64-powerpcle"), 13);
  // The words big and little are left out before comparing. That leaves "elf64-powerpc" and
  // "elf64-powerpc-", which agree in 13 characters.
  EXPECT_EQ(lang_target_name_score("elf64-bigpowerpc", "elf64-powerpc-little"), 13);
  // Without big both names are "x--y". Names that are equal score ten per character, so 4
  // characters give 40.
  EXPECT_EQ(lang_target_name_score("x-big-y", "x--y"), 40);
  // Letter case is ignored and both names shrink to "elf32-", so 6 equal characters give 60.
  EXPECT_EQ(lang_target_name_score("ELF32-BIG", "elf32-little"), 60);
  EXPECT_EQ(lang_target_name_score("elf64-powerpc-freebsd", "elf64-powerpc"), 13);
  // The first characters differ, so nothing after them counts.
  EXPECT_EQ(lang_target_name_score("abc", "xbc"), 0);
}

TEST_F(LoadInputs, NearestTargetForAByteOrder) {
  const kam_format_vector* be = kam_target_by_name("elf64-powerpc-freebsd");
  ASSERT_NE(be, nullptr);
  const kam_format_vector* le = lang_target_nearest(be, endian_little);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->data_endian, static_cast<uint32_t>(KAM_ENDIAN_LITTLE));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the name begins with this text.
  EXPECT_EQ(std::string(le->name).rfind("elf64-powerpcle", 0), 0u) << le->name;
  const kam_format_vector* back = lang_target_nearest(le, endian_big);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back->name).rfind("elf64-powerpc", 0), 0u) << back->name;
  // The name check above would also accept a name starting with "elf64-powerpcle", so the byte
  // order has to be checked on its own.
  EXPECT_EQ(back->data_endian, static_cast<uint32_t>(KAM_ENDIAN_BIG));
  // The generic targets are never chosen.
  const kam_format_vector* generic = kam_target_by_name("elf64-big");
  if (generic != nullptr) {
    // By score alone the generic little-endian target would win: without big and little both names
    // are "elf64-", worth 60. It has to be left out explicitly for another target to be chosen.
    const kam_format_vector* near = lang_target_nearest(generic, endian_little);
    ASSERT_NE(near, nullptr);
    EXPECT_STRNE(near->name, "elf64-little");
  }
  // The callback takes its name as a pointer to non-const, hence the cast. The text is a literal
  // and must not be written to.
  EXPECT_TRUE(lang_name_eq_cb(be, const_cast<char*>("elf64-powerpc-freebsd")));
}

}  // namespace
