// The message formatter: every directive printed byte for byte, the control
// directives and what -w, --fatal-warnings and %F do with a message, source
// positions with the in-function memory, the option-note queue, the map
// entry points and the percent decoder.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "linker/exptree.h"
#include "linker_test_util.h"
#include "objfile/arch.h"
#include "objfile/reloc.h"
#include "objfile/symbol.h"

namespace {

using linkertest::capture;
using linkertest::FrontEnd;
using linkertest::run_in_child_both;

// --- A hand-made file format whose source-line answer a test chooses -----------

struct line_answer {
  // While this is false the look-up reports no answer, and a message falls back to the section and
  // offset.
  bool found = false;
  // A null file or function and a line of 0 stand for a part the look-up could not tell, even when
  // found is true.
  const char* file = nullptr;
  const char* function = nullptr;
  unsigned line = 0;
  bool clobber_error = false;  // the look-up sets a library error of its own
  // Makes the size query for the symbol table fail, which a source position needs before it can
  // look up a line.
  bool symbols_fail = false;
};
// The format's entries are plain function pointers and cannot carry data of their own, so a test
// passes its answer through this global. The fixture resets it before each test.
line_answer answer;

bool fake_locate(kam*, asymbol**, asection*, kam_vma, const char** file, const char** function,
                 unsigned* line, unsigned*) {
  // The error is set before found is looked at, so a look-up that finds nothing disturbs the
  // library error as well.
  if (answer.clobber_error) kam_set_error(KAM_E_NO_DEBUG_SECTION);
  // The output arguments are left untouched on failure, so the caller must not rely on them.
  if (!answer.found) return false;
  *file = answer.file;
  *function = answer.function;
  *line = answer.line;
  return true;
}

long fake_symtab_space(kam*) {
  // A failure returns -1 with the error set, which later shows up as "file truncated" in the fatal
  // message. Otherwise the size is 0, meaning there are no symbols to read.
  if (answer.symbols_fail) {
    kam_set_error(KAM_E_TRUNCATED);
    return -1;
  }
  return 0;
}

const char* fake_group_name(kam*, const asection* sec) {
  // One section name alone belongs to a group. For all others null is returned, and the section is
  // printed without a bracketed group.
  return strcmp(sec->name, ".text.grouped") == 0 ? "grp" : nullptr;
}

kam_format_vector make_vector() {
  // Entries not assigned below stay zero, so a formatter that called any other operation of this
  // format would go through a null pointer.
  kam_format_vector v{};
  v.name = "test-format";
  v.symtab_space_needed = fake_symtab_space;
  v.locate_source_line = fake_locate;
  v.section_group_name = fake_group_name;
  return v;
}
const kam_format_vector fake_vector = make_vector();

struct fake_file {
  kam file{};
  kam archive{};
  // With an archive name the file becomes a member, and file.archive points into this same object.
  // A fake_file must therefore stay where it was built: a copy would still point at the archive of
  // the original.
  fake_file(const char* name, const char* archive_name = nullptr, bool thin = false) {
    file.filename = name;
    file.target = &fake_vector;
    // This processor has 32-bit addresses, which is what makes the padded address eight digits
    // wide once such a file is the output.
    file.cpu = kam_find_cpu_by_name("powerpc:common");
    if (archive_name != nullptr) {
      archive.filename = archive_name;
      archive.target = &fake_vector;
      archive.thin_archive = thin;
      file.archive = &archive;
    }
  }
};

struct fake_section {
  asection sec{};
  // Both pointers are stored as given, so the name and the owning file have to outlive the
  // section. A null owner is allowed and is used for the absolute section.
  fake_section(const char* name, kam* owner) {
    sec.name = name;
    sec.owner = owner;
  }
};

class Messages : public FrontEnd {
 protected:
  void SetUp() override {
    FrontEnd::SetUp();
    // The base set-up resets the front end but does not know about the answer, which would
    // otherwise carry over from the test before.
    answer = line_answer{};
  }
};

// --- Every directive --------------------------------------------------------------

struct format_case {
  const char* what;
  // Each case prints to the stream it is handed and may change global state around the call, so it
  // is a function and not just a format string.
  std::function<void(FILE*)> print;
  std::string expected;
};

TEST_F(Messages, DirectivesPrintByteForByte) {
  // The objects are static so that the capture-less lambdas in the table can refer to them.
  static fake_file obj("m.o");
  static fake_file member("m.o", "libx.a");
  static fake_file thin_member("sub/m.o", "libthin.a", true);
  static fake_section text(".text", &obj.file);
  static fake_section grouped(".text.grouped", &obj.file);
  static fake_section ownerless("*ABS*", nullptr);

  static lang_input_statement_type plain_input{};
  // This statement has no open file, so its own file name is printed. The next one belongs to an
  // archive member, and there the archive's name and local_sym_name are printed in place of the
  // file name.
  plain_input.filename = "/lib/crt1.o";
  plain_input.local_sym_name = "crt1.o";
  static lang_input_statement_type member_input{};
  member_input.filename = "m.o";
  member_input.local_sym_name = "-lx";
  member_input.the_kam = &member.file;

  static asymbol target_sym{};
  target_sym.name = "callee";
  // A relocation refers to its symbol through a slot, a pointer to a pointer, so the slot needs
  // storage of its own.
  static asymbol* target_slot = &target_sym;
  static reloc_howto_type howto{};
  howto.display_name = "R_PPC64_REL24";
  static arelent reloc{};
  reloc.symbol_slot = &target_slot;
  reloc.addend = 0x1c;
  reloc.howto = &howto;

  static exp_tree_node node{};
  node.type.file_name = "link.t";
  node.type.line = 42;
  // With no file name the position prints as nothing at all, without a stray colon or line number.
  static exp_tree_node nameless{};

  // The cases run in order in one process, so one that changes the output file or the demangling
  // puts it back. The aligned address is padded to ten columns: 0x1234 gets four spaces, while the
  // eleven characters of 0x123456789 are printed whole.
  const std::vector<format_case> cases = {
      {"percent", [](FILE* f) { msg_file(f, "100%% done"); }, "100% done"},
      {"percent at end", [](FILE* f) { msg_file(f, "tail %"); }, "tail %"},
      {"program name", [](FILE* f) { msg_file(f, "%P: x"); }, "vk: x"},
      {"library error",
       [](FILE* f) {
         // The error is set right before the call, because the directive takes no argument and
         // prints the library's current error.
         kam_set_error(KAM_E_NO_SYMBOLS);
         msg_file(f, "%E");
       },
       "no symbols"},
      {"padded address, no output", [](FILE* f) { msg_file(f, "%V", kam_vma{0x1234}); },
       "0000000000001234"},
      {"padded address, 32-bit output",
       [](FILE* f) {
         // The width follows the output file. With none it is 16 digits, and with this 32-bit file
         // it is 8. The output is cleared again so that later cases print the wide form.
         link_info.output = &obj.file;
         msg_file(f, "%V", kam_vma{0x1234});
         link_info.output = nullptr;
       },
       "00001234"},
      {"padded address of a 32-bit output, its low half",
       [](FILE* f) {
         link_info.output = &obj.file;
         // A 32-bit output keeps the low eight digits: 0x123456789a loses its leading 12 and
         // prints as 3456789a.
         msg_file(f, "%V %V", kam_vma{0x123456789a}, ~kam_vma{0});
         link_info.output = nullptr;
       },
       "3456789a ffffffff"},
      {"widest padded address", [](FILE* f) { msg_file(f, "%V", ~kam_vma{0}); },
       "ffffffffffffffff"},
      {"zero addresses",
       [](FILE* f) { msg_file(f, "%v|%W|%V", kam_vma{0}, kam_vma{0}, kam_vma{0}); },
       "0|       0x0|0000000000000000"},
      {"short address", [](FILE* f) { msg_file(f, "%v", kam_vma{0xabc0}); }, "abc0"},
      {"text longer than one gathering",
       [](FILE* f) {
         // The pieces add up to 1020 + 1 + 3000 + 1 + 1 = 4023 characters, so output has to go on
         // in the right order across more than one gathering. The temporary string in the call
         // lives until the call has returned.
         const std::string name(3000, 'n');
         msg_file(f, "%s:%s;%v", std::string(1020, 'a').c_str(), name.c_str(), kam_vma{0xf});
       },
       std::string(1020, 'a') + ":" + std::string(3000, 'n') + ";f"},
      {"aligned address", [](FILE* f) { msg_file(f, "[%W]", kam_vma{4660}); }, "[    0x1234]"},
      {"wide aligned address", [](FILE* f) { msg_file(f, "[%W]", kam_vma{0x123456789}); },
       "[0x123456789]"},
      {"integers", [](FILE* f) { msg_file(f, "%d %u %x", -5, 4000000000u, 255); },
       "-5 4000000000 ff"},
      {"alternate hex", [](FILE* f) { msg_file(f, "%#x %#x.", 0x3c820000u, 0u); },
       "0x3c820000 0."},
      {"longs", [](FILE* f) { msg_file(f, "%ld %lu %lx", -5L, 18446744073709551615UL, 0xfffL); },
       "-5 18446744073709551615 fff"},
      {"string", [](FILE* f) { msg_file(f, "<%s>", "abc"); }, "<abc>"},
      {"missing string", [](FILE* f) { msg_file(f, "<%s>", nullptr); }, "<(null)>"},
      {"positional", [](FILE* f) { msg_file(f, "%2$s %1$s", "a", "b"); }, "b a"},
      {"positional mixed kinds",
       [](FILE* f) { msg_file(f, "%2$d/%1$s/%3$v", "s", 7, kam_vma{0x10}); }, "7/s/10"},
      {"section", [](FILE* f) { msg_file(f, "%pA", &text.sec); }, ".text"},
      {"section in a group", [](FILE* f) { msg_file(f, "%pA", &grouped.sec); },
       ".text.grouped[grp]"},
      {"section without owner", [](FILE* f) { msg_file(f, "%pA", &ownerless.sec); }, "*ABS*"},
      {"file", [](FILE* f) { msg_file(f, "%pB", &obj.file); }, "m.o"},
      {"no file", [](FILE* f) { msg_file(f, "%pB", nullptr); }, "vk generated"},
      {"archive member", [](FILE* f) { msg_file(f, "%pB", &member.file); }, "libx.a(m.o)"},
      {"thin archive member", [](FILE* f) { msg_file(f, "%pB", &thin_member.file); },
       "sub/m.o"},
      {"input statement", [](FILE* f) { msg_file(f, "%pI", &plain_input); }, "/lib/crt1.o"},
      {"input statement of a member", [](FILE* f) { msg_file(f, "%pI", &member_input); },
       "(libx.a)-lx"},
      {"relocation", [](FILE* f) { msg_file(f, "%pR", &reloc); },
       "callee+0x1c (type R_PPC64_REL24)"},
      {"script position", [](FILE* f) { msg_file(f, "%pS: x", &node); }, "link.t:42: x"},
      {"script file", [](FILE* f) { msg_file(f, "%pU", &node); }, "link.t"},
      {"script position without a file", [](FILE* f) { msg_file(f, "[%pS]", &nameless); },
       "[]"},
      {"reader position, no script", [](FILE* f) { msg_file(f, "[%pS]", nullptr); }, "[]"},
      {"reader position",
       [](FILE* f) {
         // The source stays installed after this case, so the case that expects an empty position
         // for a null node has to come earlier in the table.
         msg_set_script_position_source([](const char** file, unsigned* line) {
           *file = "built in linker script";
           *line = 9;
         });
         msg_file(f, "%pS", nullptr);
       },
       "built in linker script:9"},
      {"symbol", [](FILE* f) { msg_file(f, "%pT", "main"); }, "main"},
      {"mangled symbol", [](FILE* f) { msg_file(f, "%pT", "_Z3fooi"); }, "foo(int)"},
      {"mangled symbol, demangling off",
       [](FILE* f) {
         // Demangling is switched back on after the call, because the flag is global and would
         // affect later symbols.
         link_args.demangling = false;
         msg_file(f, "%pT", "_Z3fooi");
         link_args.demangling = true;
       },
       "_Z3fooi"},
      {"no symbol", [](FILE* f) { msg_file(f, "%pT|%pT", nullptr, ""); },
       "no symbol|no symbol"},
      {"unknown directives", [](FILE* f) { msg_file(f, "%q %lz %0 %y"); }, "%q %lz %0 %y"},
      {"plain pointer", [](FILE* f) { msg_file(f, "%pq", nullptr); },
       [] {
         // How a null pointer is printed depends on the C library, so the expected text is made by
         // snprintf on the same platform. The q after the directive is plain text in both.
         char buf[64];
         snprintf(buf, sizeof buf, "%pq", static_cast<void*>(nullptr));
         return std::string(buf);
       }()},
      {"control directives print nothing", [](FILE* f) { msg_file(f, "%X<%s>", "e"); }, "<e>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture(c.print), c.expected) << c.what;
  }
}

TEST_F(Messages, ErrorDirectiveFailsTheLink) {
  // The fixture has just reset the state, so a link starts out as good, and the false below is due
  // to the directive.
  EXPECT_TRUE(link_config.output_ok);
  EXPECT_EQ(capture([](FILE* f) { msg_file(f, "%X"); }), "");
  EXPECT_FALSE(link_config.output_ok);
  // A %% before an X is text, not the directive.
  link_config.output_ok = true;
  // The pair of percent signs is used up as one literal percent, so the X after it stands alone
  // and the link stays good.
  EXPECT_EQ(capture([](FILE* f) { msg_file(f, "%%X"); }), "%X");
  EXPECT_TRUE(link_config.output_ok);
}

// --- Source positions -----------------------------------------------------------------

TEST_F(Messages, SourcePositionsFallBackToSectionOffsets) {
  static fake_file obj("m.o");
  static fake_section text(".text", &obj.file);
  // No line information (no debug reader answers): every form gives the
  // section and offset.
  for (const char* fmt : {"%C", "%D", "%G", "%H"}) {
    // No answer has been set, so the look-up fails for all four directives. The header, function
    // and line that set them apart drop out, and they print the same text.
    EXPECT_EQ(capture([&](FILE* f) { msg_file(f, fmt, &obj.file, &text.sec, kam_vma{0x10}); }),
              "m.o:(.text+0x10)")
        << fmt;
  }
  // A null file is printed as "vk generated", while the section is still named from its own
  // argument.
  EXPECT_EQ(capture([](FILE* f) { msg_file(f, "%C", nullptr, &text.sec, kam_vma{0x4}); }),
            "vk generated:(.text+0x4)");
}

TEST_F(Messages, SourcePositionsWithLines) {
  static fake_file obj("m.o");
  static fake_file other("n.o");
  static fake_section text(".text", &obj.file);
  static fake_section other_text(".text", &other.file);
  // Every call passes "sym" as a last argument. Formats without a %s leave it unread, which is
  // harmless in a variable argument list.
  auto at = [](fake_file& file, fake_section& sec, const char* fmt) {
    return capture(
        [&](FILE* f) { msg_file(f, fmt, &file.file, &sec.sec, kam_vma{0x10}, "sym"); });
  };
  // The two failure switches are not listed here and so keep their default of false.
  answer = {true, "m.c", "main", 12};
  const char* undefined = "%C: undefined reference to `%s'\n";
  EXPECT_EQ(at(obj, text, undefined),
            "m.o: in function `main':\nm.c:12: undefined reference to `sym'\n");
  // The same function again: no second header, the line still shows.
  answer.line = 13;
  // The formatter remembers the file and function of its last header across messages, so these
  // steps depend on their order, and each expected text follows from the calls before it.
  EXPECT_EQ(at(obj, text, undefined), "m.c:13: undefined reference to `sym'\n");
  // Another function: a new header.
  answer.function = "helper";
  EXPECT_EQ(at(obj, text, undefined),
            "m.o: in function `helper':\nm.c:13: undefined reference to `sym'\n");
  // Another file with the same function name: a new header too.
  EXPECT_EQ(at(other, other_text, undefined),
            "n.o: in function `helper':\nm.c:13: undefined reference to `sym'\n");
  // %D has no header and forgets the function.
  EXPECT_EQ(at(obj, text, "%D"), "m.o:m.c:13");
  // The function is the same as before, but the %D in between cleared the memory, so the header
  // comes back.
  EXPECT_EQ(at(obj, text, "%C"), "m.o: in function `helper':\nm.c:13");
  // %G gives the function name where %D gives the line, and it prints no header.
  EXPECT_EQ(at(obj, text, "%G"), "m.o:m.c:helper");
  answer.function = "_Z4workv";
  // %H prints the header and the line like %C and adds the section offset. The function name in
  // the header is demangled.
  EXPECT_EQ(at(obj, text, "%H"), "m.o: in function `work()':\nm.c:13:(.text+0x10)");
  // A function without source file or line.
  answer = {true, nullptr, "start", 0};
  // The function is known, so the header is printed, but without a file and line the section
  // offset takes their place.
  EXPECT_EQ(at(obj, text, "%C"), "m.o: in function `start':\n(.text+0x10)");
  // A source file without a line.
  answer = {true, "s.S", nullptr, 0};
  // A file name alone is shown between the object and the offset. There is no function, so there
  // is no header either.
  EXPECT_EQ(at(obj, text, "%C"), "m.o:s.S:(.text+0x10)");
}

TEST_F(Messages, SourcePositionKeepsTheLibraryError) {
  static fake_file obj("m.o");
  static fake_section text(".text", &obj.file);
  // The look-up will set an error of its own while %C is printed. The %E later in the same message
  // must still show the error from before the call, so the formatter has to keep that one.
  answer.clobber_error = true;
  kam_set_error(KAM_E_BAD_VALUE);
  EXPECT_EQ(capture([](FILE* f) { msg_file(f, "%C: %E", &obj.file, &text.sec, kam_vma{0}); }),
            "m.o:(.text+0x0): bad value");
}

TEST_F(Messages, UnreadableSymbolsForAPositionAreFatal) {
  static fake_file obj("m.o");
  static fake_section text(".text", &obj.file);
  answer.symbols_fail = true;
  // Reading the symbols fails while the position is being worked out, so the program ends with its
  // own message and the ": x" of this format is not printed.
  auto r = vktest::run_in_child([] { msg_stderr("%C: x\n", &obj.file, &text.sec, kam_vma{0}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: m.o: could not read symbols: file truncated\n");
}

// --- Ending the program, -w and --fatal-warnings ---------------------------------------------

void say_cleanup() {
  const char text[] = "cleanup ran\n";
  // Writing straight to the descriptor bypasses the stdio buffers, so the text lands at the moment
  // the handler runs. The length leaves out the closing null byte.
  ssize_t k = write(2, text, sizeof text - 1);
  (void)k;
}

TEST_F(Messages, FatalEndsAfterTheTextAndTheExitHandlers) {
  auto r = vktest::run_in_child([] {
    exit_register(say_cleanup);
    // The %F stands at the front, yet the whole message is printed before the program ends, and
    // the exit handlers run after it. Were the call to return, the cleanup text would appear
    // twice.
    msg_stderr("%F%P: cannot go on: %s\n", "reason");
    say_cleanup();  // not reached
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: cannot go on: reason\ncleanup ran\n");
}

TEST_F(Messages, StandardOutputIsFlushedBeforeStandardError) {
  auto r = run_in_child_both([] {
    // Standard output is a pipe here and so is buffered. The line would come out after the error
    // text if msg_stderr did not flush it first.
    printf("first on stdout\n");
    msg_stderr("%P: then stderr\n");
    msg_stdout("then stdout\n");
  });
  // A status of 99 means that the child's function returned, so none of the three messages ended
  // the program.
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(r.err, "first on stdout\nvk: then stderr\nthen stdout\n");
}

TEST_F(Messages, NoWarningsHidesTextButNotTheFailure) {
  // The option is set in the parent and the child starts with it, so each child below runs with
  // warnings off.
  link_config.no_warnings = true;
  auto r = vktest::run_in_child([] {
    msg_stderr("%P: warning: quiet\n");
    // The exit codes tell the outcomes apart: 2 means the hidden warning already failed the link,
    // 3 that the hidden error did not, and 4 that the error alone did.
    if (!link_config.output_ok) _exit(2);
    // An error hidden by -w still fails the link.
    msg_stderr("%X%P: error: hidden\n");
    _exit(link_config.output_ok ? 3 : 4);
  });
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "");

  auto fatal = vktest::run_in_child([] {
    exit_register(say_cleanup);
    msg_stderr("%F%P: hidden but fatal\n");
  });
  // Hiding the text does not soften %F: the program still ends with status 1 and the handlers
  // still run, so their text is all that is printed.
  EXPECT_EQ(fatal.status, 1);
  EXPECT_EQ(fatal.err, "cleanup ran\n");

  // With --fatal-warnings as well, a hidden warning is an error too.
  link_config.fatal_warnings = true;
  // The same warning left the link good in the first child. With the second option added it ends
  // in 4, and still nothing is printed.
  auto both = vktest::run_in_child([] {
    msg_stderr("%P: warning: quiet\n");
    _exit(link_config.output_ok ? 3 : 4);
  });
  EXPECT_EQ(both.status, 4);
  EXPECT_EQ(both.err, "");
}

TEST_F(Messages, FatalWarningsFailTheLink) {
  link_config.fatal_warnings = true;
  auto r = run_in_child_both([] {
    msg_stdout("information is no warning\n");
    // Text sent through msg_stdout does not count as a warning. Exit code 2 would show that it had
    // failed the link.
    if (!link_config.output_ok) _exit(2);
    msg_stderr("%P: warning: something\n");
    _exit(link_config.output_ok ? 3 : 4);
  });
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "information is no warning\nvk: warning: something\n");
}

TEST_F(Messages, ArgumentMistakesAreInternalAborts) {
  struct bad {
    const char* what;
    std::function<void()> call;
  };
  // The first case goes past the limit of nine arguments. The second uses argument 2 and never
  // argument 1, whose type would then be unknown, so the argument list could not be walked.
  const std::vector<bad> cases = {
      {"ten arguments",
       [] { msg_stderr("%s%s%s%s%s%s%s%s%s%s", "", "", "", "", "", "", "", "", "", ""); }},
      {"a gap before an explicit position", [] { msg_stderr("%2$s", "a", "b"); }},
  };
  for (const auto& c : cases) {
    auto r = vktest::run_in_child(c.call);
    EXPECT_EQ(r.status, 1) << c.what;
    // The start and the end of the message are compared, but not the source file and line between
    // them, which change whenever the formatter is edited.
    EXPECT_EQ(r.err.rfind("vk: internal error: aborting at ", 0), 0u) << c.what << r.err;
    const std::string tail =
        " in void vfinfo(FILE *, const char *, va_list, bool)\nvk: please report this bug\n";
    // This has to stop the test on a short text: the unsigned subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(r.err.size(), tail.size()) << c.what;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << c.what;
  }
  // Nine arguments are fine.
  EXPECT_EQ(capture([](FILE* f) {
              msg_file(f, "%s%s%s%s%s%s%s%s%s", "1", "2", "3", "4", "5", "6", "7", "8", "9");
            }),
            "123456789");
}

TEST_F(Messages, InternalErrorsEndWithStatusOne) {
  auto r = vktest::run_in_child([] { msg_internal_error("lang.cpp", 77); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: internal error lang.cpp 77\n");

  // With a null function name the "in ..." part of the message is left out, unlike in the aborts
  // of the test above.
  auto a = vktest::run_in_child([] { msg_internal_abort("lang.cpp", 12, nullptr); });
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.err, "vk: internal error: aborting at lang.cpp:12\nvk: please report this bug\n");
}

// --- Option notes --------------------------------------------------------------------------------

TEST_F(Messages, OptionNotesWaitForTheFlush) {
  auto r = vktest::run_in_child([] {
    // A queued note is formatted now and printed at the flush, which also adds the words around
    // it: "-z foo" becomes "vk: warning: -z foo ignored".
    msg_queue_option_note("-z %s", "foo");
    msg_queue_option_note("--bar");
    const char mark[] = "-- before flush --\n";
    // The mark goes straight to the descriptor, so its place in the text shows that both notes
    // came after it.
    ssize_t k = write(2, mark, sizeof mark - 1);
    (void)k;
    msg_flush_option_notes();
    msg_flush_option_notes();  // the queue is empty now
    // The notes are plain warnings here, so the link stays good and the child exits with 0.
    _exit(link_config.output_ok ? 0 : 5);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "-- before flush --\nvk: warning: -z foo ignored\nvk: warning: --bar ignored\n");

  link_config.fatal_warnings = true;
  auto f = vktest::run_in_child([] {
    // With fatal warnings the same note is worded as an unsupported option and the flush fails the
    // link, which gives exit code 5.
    msg_queue_option_note("-z %s", "foo");
    msg_flush_option_notes();
    _exit(link_config.output_ok ? 0 : 5);
  });
  EXPECT_EQ(f.status, 5);
  EXPECT_EQ(f.err, "vk: error: unsupported option: -z foo\n");
}

TEST_F(Messages, LongOptionNoteIsPrintedAtOnce) {
  auto r = vktest::run_in_child([] {
    const std::string long_text(300, 'n');
    // A text of 300 characters is too long for the queue. It is printed as it stands, without the
    // program name or "ignored", and the flush that follows has nothing to add.
    msg_queue_option_note("%s\n", long_text.c_str());
    msg_flush_option_notes();
  });
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(r.err, std::string(300, 'n') + "\n");
}

// --- Map entry points --------------------------------------------------------------------------

TEST_F(Messages, MapOutputAndTheAsNeededQueue) {
  static fake_file obj("m.o");
  // Without a map nothing happens, not even queueing.
  msg_map("%!", "libx.so", &obj.file, "sym");
  msg_map("text");
  msg_map_spaces(4);
  msg_map_newline();
  EXPECT_EQ(msg_as_needed_list(), nullptr);

  std::string text = capture([](FILE* f) {
    // The captured stream stands in for the map file. It is taken out again before the lambda
    // returns, so that nothing later writes to a stream that has ended.
    link_config.map_file = f;
    msg_map("%s:", "a");
    msg_map_spaces(3);
    msg_map("%pB", &obj.file);
    msg_map_newline();
    // This directive takes a library, an input file and a symbol and puts them on the as-needed
    // list. It prints nothing, so the captured text ends with the line before it.
    msg_map("%!", "libx.so", &obj.file, "sym");
    msg_map("%!", "liby.so", nullptr, "other");
    link_config.map_file = nullptr;
  });
  EXPECT_EQ(text, "a:   m.o\n");
  msg_as_needed_entry* e = msg_as_needed_list();
  ASSERT_NE(e, nullptr);
  // Entries keep the order in which they were queued, and a null input file, as in the second one,
  // is accepted.
  EXPECT_STREQ(e->library, "libx.so");
  EXPECT_EQ(e->referencing_input, &obj.file);
  EXPECT_STREQ(e->symbol, "sym");
  ASSERT_NE(e->next, nullptr);
  EXPECT_STREQ(e->next->library, "liby.so");
  EXPECT_EQ(e->next->next, nullptr);
  msg_as_needed_clear();
  EXPECT_EQ(msg_as_needed_list(), nullptr);
}

// --- Percent decoding ---------------------------------------------------------------------------

TEST(PercentDecode, EscapesAndWhatIsLeftAlone) {
  // An escape is a percent sign with two hex digits of either case, or with a known name in
  // brackets. Anything else is copied as it is. In "%%41" the first percent starts no escape and
  // is copied, and the second one with 41 gives A.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Cb%[space]c%zz", "a,b c%zz"},
      {"%41%4a%4A", "AJJ"},
      {"%4g", "%4g"},
      {"%[comma]%[lbrace]%[quot]%[rbrace]", ",{\"}"},
      {"%[other]", "%[other]"},
      {"end%", "end%"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Decoding can only shorten the text, since an escape of three or more characters becomes one,
    // so the input's length plus the null byte is enough. The filler is not zero, so a missing
    // terminator would show up in the comparison.
    std::string out(strlen(c.in) + 1, '\x7f');
    msg_percent_decode(c.in, out.data());
    EXPECT_STREQ(out.c_str(), c.out) << c.in;
  }
}

}  // namespace
