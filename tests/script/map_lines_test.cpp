// The link map's lines for statements as a script writes them: section
// patterns with their sort and exclusion forms, and the statements that
// print a fixed text.

#include <gtest/gtest.h>

#include <string>

#include "linker/ldmap.h"
#include "linker/settings.h"
#include "script_test_util.h"

namespace {

// Parses one script and compares the map text printed for its statement tree. SetUp resets the
// scanner state and then sets up the language engine, so the parser has lists to add to. The test
// pushes the script, sets its input kind, parses it and lets map_of_tree print the global
// statement_list through a captured stream.
class MapLines : public scripttest::Script {
 protected:
  void SetUp() override {
    Script::SetUp();
    lang_engine_setup(false);
  }
};

std::string map_of_tree() {
  return linkertest::capture([](FILE* f) {
    // lang_map_statement writes to this global, so it has to point at the captured stream during
    // the walk and is cleared before that stream goes away.
    link_config.map_file = f;
    // Visits the top level; the contents of output sections are printed from within
    // lang_map_statement.
    for (lang_statement_union_type* s = statement_list.head; s != nullptr; s = s->header.next)
      lang_map_statement(s, abs_output_section);
    link_config.map_file = nullptr;
  });
}

TEST_F(MapLines, ScriptStatements) {
  lex_push_string(
      "TARGET(elf64-powerpc)\n"
      "SECTIONS {\n"
      "  .text : {\n"
      "    KEEP(*(.init))\n"
      "    EXCLUDE_FILE(*crtend.o) *(.ctors)\n"
      "    *(EXCLUDE_FILE(a.o b.o) .data)\n"
      "    *(SORT_BY_NAME(.a.*) SORT_BY_ALIGNMENT(.b.*) SORT_BY_NAME(SORT_BY_ALIGNMENT(.c.*))"
      " SORT_BY_ALIGNMENT(SORT_BY_NAME(.d.*)) SORT_NONE(.e) SORT_BY_INIT_PRIORITY(.f.*))\n"
      "    SORT_BY_NAME(lib*.a:)(.g)\n"
      "    FILL(0x0102)\n"
      "    CREATE_OBJECT_SYMBOLS\n"
      "    CONSTRUCTORS\n"
      "    PROVIDE(unused = 1);\n"
      "  }\n"
      "  .a_rather_long_name : { *(.x) }\n"
      "}\n"
      "INSERT AFTER .data\n",
      "t.ld", 1);
  lex_set_input_kind(script_input_script);
  ASSERT_EQ(script_parse(), 0);
  // KEEP and CONSTRUCTORS leave no trace in the text, and the unreferenced PROVIDE is marked
  // [!provide] with its value.
  EXPECT_EQ(map_of_tree(),
            "TARGET(elf64-powerpc)\n"
            "\n.text\n"
            " *(.init)\n"
            " EXCLUDE_FILE(*crtend.o) *(.ctors)\n"
            " *(EXCLUDE_FILE(b.o a.o) .data)\n"  // the list as the parser keeps it
            " *(SORT_BY_NAME(.a.*) SORT_BY_ALIGNMENT(.b.*) SORT_BY_NAME(SORT_BY_ALIGNMENT(.c.*))"
            " SORT_BY_ALIGNMENT(SORT_BY_NAME(.d.*)) SORT_NONE(.e) SORT_BY_INIT_PRIORITY(.f.*))\n"
            " SORT_BY_NAME(lib*.a:)(.g)\n"
            " FILL mask 0x0102\n"
            " CREATE_OBJECT_SYMBOLS\n"
            "                [!provide]                        PROVIDE (unused = 0x1)\n"
            "\n.a_rather_long_name\n"
            " *(.x)\n"
            "INSERT AFTER .data\n");
}

}  // namespace
