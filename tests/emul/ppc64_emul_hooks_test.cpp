// The PowerPC64 emulation hooks around the stub object: making it once the
// output exists, the .toc move under -z relro, and link finish.
#include <string>
#include <vector>

#include "common/testutil.h"
#include "linker/emul/emulations.h"
#include "linker/emul/ppc64_emul.h"
#include "linker/emul/ppc_scripts.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_linkage.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/section.h"
#include "script/script_test_util.h"

namespace {

// The hooks work on global state, so SetUp and TearDown both reset the emulation, and SetUp
// selects elf64ppc_fbsd again for each test. Tests then follow the order of a real link:
// open_output, the make-output hook, parse_builtin where a script is needed, and the inputs-opened
// or link-finish hook under test.
class Ppc64EmulHooks : public scripttest::Script {
 protected:
  void SetUp() override {
    Script::SetUp();
    ppc64_emul_reset_for_tests();
    lang_engine_setup(false);
    emul_select_by_name("elf64ppc_fbsd");
  }
  void TearDown() override {
    // The release takes the output handle as its argument, so it has to run before that handle is
    // closed. The null checks let tests share this teardown when they open no output, or an output
    // without a link table.
    if (link_info.hash != nullptr) link_info.hash->release(link_info.output);
    link_info.hash = nullptr;
    if (link_info.output != nullptr) kam_close_after_done(link_info.output);
    link_info.output = nullptr;
    ppc64_emul_reset_for_tests();
    Script::TearDown();
  }
  // A failed ASSERT returns from this helper only, not from the calling test. If the open fails,
  // link_info.output stays null and TearDown skips the close.
  void open_output(const char* target) {
    link_info.output = kam_open_for_writing(dir_.file("out").c_str(), target);
    ASSERT_NE(link_info.output, nullptr);
    ASSERT_TRUE(kam_assign_format(link_info.output, kam_kind_object));
    link_info.hash = link_info.output->target->new_link_table(link_info.output);
    ASSERT_NE(link_info.hash, nullptr);
  }
  // Puts the built-in script's statements in place, among them the .got output section that
  // got_patterns reads. The text is pushed as script source without looking at is_file, so this
  // needs an emulation whose hook returns text and not a file name.
  void parse_builtin() {
    int is_file = 0;
    const char* text = emul_call_builtin_script(&is_file);
    lex_push_string(text, "builtin", 1);
    lex_set_input_kind(script_input_script);
    ASSERT_EQ(script_parse(), 0);
  }
  vktest::scratch_dir dir_;
};

// Collects the pattern names of the wild statements directly under .got, each followed by a space,
// so patterns .got and .toc give ".got .toc ". The lookup result is used at once, so parse_builtin
// has to have run first.
std::string got_patterns() {
  std::string names;
  lang_output_section_statement_type* got = lang_out_stmt_find(".got", 0, 0);
  for (lang_statement_union_type* s = got->children.head; s != nullptr; s = s->header.next) {
    if (s->header.kind != STMT_WILD) continue;
    for (lang_section_pattern_type* p = s->wild_statement.section_list; p != nullptr; p = p->next)
      names += std::string(p->name) + " ";
  }
  return names;
}

TEST_F(Ppc64EmulHooks, StubObjectOnlyForPowerPc64Output) {
  open_output("elf64-powerpc-freebsd");
  emul_call_make_output_statements();
  // A reference, not a copy: the check after link finish has to see what the hook changed in the
  // live state.
  const ppc64_emul_state& st = elf64ppc_fbsd_state;
  ASSERT_NE(st.stub_statement, nullptr);
  kam* stub = st.params.stub_object;
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(st.stub_statement->the_kam, stub);
  EXPECT_STREQ(stub->filename, "linker stubs");
  EXPECT_NE(stub->file_flags & KAM_FILE_LINKER_CREATED, 0u);
  EXPECT_EQ(link_info.wrap_char, '.');
  EXPECT_EQ(st.params.save_restore_funcs, 1);
  ppc_link_hash_table* htab = ppc64_link_table_of(&link_info);
  ASSERT_NE(htab, nullptr);
  // Compared by address: the link table points at the emulation's own params, so a later change to
  // a parameter is visible through the table too.
  EXPECT_EQ(htab->params, &elf64ppc_fbsd_state.params);
  EXPECT_NE(htab->sfpr, nullptr);
  EXPECT_NE(htab->glink, nullptr);
  EXPECT_EQ(kam_find_section(stub, ".sfpr"), htab->sfpr);
  // Making the stub object leaves this at -1. Link finish is the step that turns it into 1.
  EXPECT_EQ(st.params.emit_stub_syms, -1);
  emul_call_link_finish();
  EXPECT_EQ(st.params.emit_stub_syms, 1);
}

TEST_F(Ppc64EmulHooks, RelocatableDefaultsToNoSaveRestoreFunctions) {
  // Has to be set before the make-output hook, which settles save_restore_funcs from it: 0 here,
  // against 1 in the test above. With a relocatable output the table gets neither .sfpr nor glink,
  // although the target is the same.
  link_info.output_kind = kam_output_relocatable;
  open_output("elf64-powerpc-freebsd");
  emul_call_make_output_statements();
  EXPECT_EQ(elf64ppc_fbsd_state.params.save_restore_funcs, 0);
  EXPECT_EQ(ppc64_link_table_of(&link_info)->sfpr, nullptr);
  EXPECT_EQ(ppc64_link_table_of(&link_info)->glink, nullptr);
}

TEST_F(Ppc64EmulHooks, NoStubObjectForOtherOutput) {
  // Opened directly because open_output would also ask the target for a link table. With
  // link_info.hash left null, TearDown only closes the output.
  link_info.output = kam_open_for_writing(dir_.file("out").c_str(), "binary");
  ASSERT_NE(link_info.output, nullptr);
  emul_call_make_output_statements();
  EXPECT_EQ(elf64ppc_fbsd_state.stub_statement, nullptr);
  EXPECT_EQ(elf64ppc_fbsd_state.params.stub_object, nullptr);
  EXPECT_EQ(link_info.wrap_char, '\0');
}

TEST_F(Ppc64EmulHooks, TocLeavesGotUnderRelro) {
  // Only the first row, with all three conditions true, takes .toc out of .got and names .toc as
  // the TOC output section. Each other row turns one condition off, which is enough to keep both
  // patterns under .got.
  struct toc_case {
    bool stub, relro, toc_objects;
    const char* patterns;
    const char* toc_output;
  };
  const toc_case cases[] = {
      {true, true, true, ".got ", ".toc"},
      {true, true, false, ".got .toc ", ".got"},
      {true, false, true, ".got .toc ", ".got"},
      {false, true, true, ".got .toc ", ".got"},
  };
  for (const toc_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stub) + std::to_string(c.relro) + std::to_string(c.toc_objects));
    // The parsed script and the moved pattern would carry over into the next row, so each row
    // starts with a full teardown and setup. The calls stay balanced: the first TearDown here
    // answers the framework's SetUp, and the framework's last TearDown answers the final SetUp
    // here.
    TearDown();
    SetUp();
    open_output("elf64-powerpc-freebsd");
    // Without this call no stub object exists, which is the condition the last row tests.
    if (c.stub) emul_call_make_output_statements();
    parse_builtin();
    link_info.relro = c.relro;
    // Set by hand in place of real inputs. It has to be in place before the inputs-opened hook,
    // which decides on the move, and the script has to be parsed by then so that .got has patterns
    // to give up.
    elf64ppc_fbsd_state.params.toc_has_objects = c.toc_objects;
    emul_call_inputs_opened();
    EXPECT_EQ(got_patterns(), c.patterns);
    EXPECT_STREQ(elf64ppc_fbsd_state.toc_output_name, c.toc_output);
  }
}

}  // namespace

namespace {

// Input sections of objects of three kinds placed in one statement list.
class TocSort : public Ppc64EmulHooks {
 protected:
  // Makes an empty ELF object of one of the kinds the sort tells apart: one with an .init section,
  // one marked as having small TOC relocations, or a plain one. It is opened for writing, so no
  // file has to exist beforehand. The handle goes into objects_, from which TearDown closes it.
  kam* object(const char* name, bool init, bool small) {
    kam* k = kam_open_for_writing(dir_.file(name).c_str(), "elf64-powerpc-freebsd");
    EXPECT_NE(k, nullptr);
    EXPECT_TRUE(kam_assign_format(k, kam_kind_object));
    if (init) kam_create_section_with_flags(k, ".init", KAM_SEC_CODE);
    if (small) ppc64_object_of(k)->has_small_toc_reloc = 1;
    objects_.push_back(k);
    return k;
  }
  void TearDown() override {
    for (kam* k : objects_) kam_close_after_done(k);
    Ppc64EmulHooks::TearDown();
  }
  // Each call appends a new statement, so an object passed twice takes two places in the list, as
  // S does in the "I S S P Q " row.
  lang_statement_union_type* input(lang_statement_list_type* list, kam* owner) {
    asection* sec = kam_create_section_with_flags(owner, ".toc", KAM_SEC_DATA);
    lang_statement_union_type* s =
        lang_stmt_new(STMT_INPUT_SECTION, sizeof(lang_input_section_type), list);
    s->input_section.section = sec;
    return s;
  }
  // Writes the list as text: the last path component of the owner's file name for an input
  // section, "-" for other statements, each followed by a space. A name without a slash stays
  // whole, since rfind then gives npos and npos + 1 wraps to 0; that is how "linker stubs" appears
  // unchanged.
  static std::string order(const lang_statement_list_type& list) {
    std::string out;
    for (lang_statement_union_type* s = list.head; s != nullptr; s = s->header.next) {
      if (s->header.kind == STMT_INPUT_SECTION) {
        const std::string f = s->input_section.section->owner->filename;
        out += f.substr(f.rfind('/') + 1);
      } else {
        out += "-";
      }
      out += ' ';
    }
    return out;
  }
  std::vector<kam*> objects_;
};

TEST_F(TocSort, InitThenSmallThenPlain) {
  kam* plain = object("P", false, false);
  kam* init = object("I", true, false);
  kam* small = object("S", false, true);
  kam* plain2 = object("Q", false, false);
  struct sort_case {
    std::vector<kam*> inputs;  // NULL: an assignment statement
    const char* want;
  };
  // Inputs of equal rank keep their order: in the fourth row S, P, S, I, Q becomes I, S, S, P, Q,
  // with P still before Q. In the fifth row the assignment that stood between P and S ends up
  // behind both inputs.
  const sort_case cases[] = {
      {{init, small, plain}, "I S P "},
      {{plain, init, small}, "I S P "},
      {{plain, small, plain2, init}, "I S P Q "},
      {{small, plain, small, init, plain2}, "I S S P Q "},
      {{plain, nullptr, small}, "S P - "},
      {{}, ""},
  };
  for (const sort_case& c : cases) {
    lang_statement_list_type list;
    lang_stmt_list_start(&list);
    for (kam* k : c.inputs) {
      if (k != nullptr) {
        input(&list, k);
      } else {
        lang_stmt_new(STMT_ASSIGNMENT, sizeof(lang_assignment_statement_type), &list);
      }
    }
    elf64ppc_fbsd_sort_toc_inputs(&list);
    EXPECT_EQ(order(list), c.want);
    // The tail still ends the list.
    lang_statement_union_type** end = &list.head;
    while (*end != nullptr) end = &(*end)->header.next;
    // With an empty list, end never leaves &list.head, so the tail must point there. A stale tail
    // would make the next append overwrite a link in the middle of the list or miss the list
    // altogether.
    EXPECT_EQ(list.tail, end);
  }
}

}  // namespace

namespace {

TEST_F(TocSort, StubSectionGoesInFrontOfItsLinkSection) {
  open_output("elf64-powerpc-freebsd");
  emul_call_make_output_statements();
  ASSERT_NE(elf64ppc_fbsd_state.params.add_stub_section, nullptr);
  kam* a = object("A", false, false);
  // An output section .text with a wild statement holding two inputs.
  lang_output_section_statement_type* text = lang_out_stmt_find(".text", 0, LANG_OS_CREATE);
  ASSERT_NE(text, nullptr);
  asection* out_text = kam_create_section_with_flags(link_info.output, ".text", KAM_SEC_CODE);
  // Together with the kam_section assignment this ties the output section and its statement both
  // ways, so the statement list can be reached from an input section through its output_section.
  kam_section_rare_for(out_text)->user_data = text;
  text->kam_section = out_text;
  lang_statement_union_type* wild =
      lang_stmt_new(STMT_WILD, sizeof(lang_wild_statement_type), &text->children);
  // The wild statement has a child list of its own, which must be started before input() can
  // append to it.
  lang_stmt_list_start(&wild->wild_statement.children);
  lang_statement_union_type* first = input(&wild->wild_statement.children, a);
  lang_statement_union_type* second = input(&wild->wild_statement.children, a);
  first->input_section.section->output_section = out_text;
  second->input_section.section->output_section = out_text;

  // The expected power is the size of plt_align without its sign, but at least 5: -7 gives 7, 3 is
  // raised to 5, 8 stays 8 and -5 gives 5.
  struct align_case {
    int32_t plt_align;
    uint32_t power;
  };
  for (const align_case& c : {align_case{-7, 7}, align_case{3, 5}, align_case{8, 8},
                              align_case{-5, 5}}) {
    elf64ppc_fbsd_state.params.plt_align = c.plt_align;
    // The second input is the link section on every pass, so each new stub section lands directly
    // in front of it and behind the stub sections made earlier.
    asection* stub = elf64ppc_fbsd_state.params.add_stub_section(
        ".text.stub", second->input_section.section);
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->alignment_power, c.power) << c.plt_align;
    EXPECT_EQ(stub->owner, elf64ppc_fbsd_state.params.stub_object);
    EXPECT_EQ(stub->output_section, out_text);
    EXPECT_NE(stub->flags & KAM_SEC_KEEP, 0u);
  }
  // Four stub sections between the two inputs, newest last.
  EXPECT_EQ(order(wild->wild_statement.children), "A linker stubs linker stubs linker stubs linker stubs A ");
  // The insertions happen before the last statement, so the tail must still be the address of that
  // statement's next field.
  EXPECT_EQ(wild->wild_statement.children.tail, &second->header.next);

  // A link section outside every output section is an error, not a stub.
  auto r = linkertest::run_in_child_both([&] {
    // This section is given no output_section, so there is no statement list to put a stub section
    // into.
    asection* loose = kam_create_section_with_flags(a, ".loose", KAM_SEC_CODE);
    // Exit status 7 shows that the call reported the error and returned null, leaving it to the
    // caller to stop.
    if (elf64ppc_fbsd_state.params.add_stub_section(".x.stub", loose) == nullptr) exit(7);
  });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "vk: can not make stub section: invalid operation\n");
}

}  // namespace

namespace {

class PostOpen : public TocSort {
 protected:
  // Threads the inputs through link_data, which serves as the next pointer. For {first, second},
  // link_info.inputs becomes first, first's link_data becomes second and second's becomes null.
  // The tail is the address of the field to fill next, so an empty list simply sets inputs to
  // null.
  void chain(std::initializer_list<kam*> inputs) {
    kam** tail = &link_info.inputs;
    for (kam* k : inputs) {
      *tail = k;
      tail = reinterpret_cast<kam**>(&k->link_data);
    }
    *tail = nullptr;
  }
  void TearDown() override {
    for (kam* k = link_info.inputs; k != nullptr;) {
      // The next input has to be read before link_data is cleared. The chain is taken apart before
      // the base class closes the handles, so the walk never touches a closed one.
      kam* next = static_cast<kam*>(k->link_data);
      k->link_data = nullptr;
      k = next;
    }
    link_info.inputs = nullptr;
    TocSort::TearDown();
  }
};

TEST_F(PostOpen, StackNoteForRelocatableOutput) {
  // A stack note is made only when exactly one of the two flags is set. With execstack it carries
  // the code flag, with noexecstack it does not; with both or neither set, no section appears.
  struct stack_case {
    bool exec, noexec;
    bool made;
    flagword code;
  };
  const stack_case cases[] = {
      {true, false, true, KAM_SEC_CODE},
      {false, true, true, 0},
      {true, true, false, 0},
      {false, false, false, 0},
  };
  int n = 0;
  for (const stack_case& c : cases) {
    SCOPED_TRACE(n);
    link_info.output_kind = kam_output_relocatable;
    // The output is opened in the first row and used by all of them. The inputs are new in each
    // row, with numbered names such as in0 and in0b, because a note made in one row would still be
    // there in the next.
    if (link_info.output == nullptr) open_output("elf64-powerpc-freebsd");
    const std::string name = "in" + std::to_string(n++);
    kam* first = object(name.c_str(), false, false);
    kam* second = object((name + "b").c_str(), false, false);
    asection* note = kam_create_section_with_flags(first, ".note.gnu.build-id", KAM_SEC_ALLOC);
    chain({first, second});
    link_info.execstack = c.exec;
    link_info.noexecstack = c.noexec;
    emul_call_inputs_opened();
    asection* s = kam_find_section(first, ".note.GNU-stack");
    EXPECT_EQ(s != nullptr, c.made);
    if (s != nullptr) {
      EXPECT_EQ(s->flags & KAM_SEC_CODE, c.code);
      EXPECT_NE(s->flags & KAM_SEC_READONLY, 0u);
    }
    // One note is enough for the output, so only the first input in the chain may receive it.
    EXPECT_EQ(kam_find_section(second, ".note.GNU-stack"), nullptr);
    // The hook marks the input's build-id note as excluded in every row, whatever the stack flags
    // say.
    EXPECT_NE(note->flags & KAM_SEC_EXCLUDE, 0u);
  }
}

TEST_F(PostOpen, ExecutableInputIsFatal) {
  open_output("elf64-powerpc-freebsd");
  kam* exe = object("prog", false, false);
  // The handle was set up as an object, so the header type is changed by hand to make it look like
  // a linked program.
  elf_header_of(exe)->e_type = ET_EXEC;
  chain({exe});
  // The fatal error ends the process, so the hook runs in a child, where the exit status and the
  // message can be compared.
  auto r = linkertest::run_in_child_both([] { emul_call_inputs_opened(); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: cannot use executable file '" + dir_.file("prog") +
                       "' as input to a link\n");
}

}  // namespace
