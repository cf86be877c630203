/*
 * Builds assembly text for small DWARF 4 sections and runs it through the assembler and the reader
 * under test. The text builders return plain strings that a caller joins into one input, and their
 * contents depend on each other: a unit's entries are laid out to match the abbreviation table,
 * and its line offset 0 expects the line section to start with the minimal table. The reading half
 * assembles such text into a numbered object, loads it and copies what was found into a plain
 * result that outlives the object.
 */
#include "dwarf_asm.h"

#include <gtest/gtest.h>

#include "common/objtest.h"
#include "common/testutil.h"

namespace dwtest {

// Both end labels fall together, so the table has a header but no line program and yields no rows.
// The opcode base 13 calls for exactly the twelve length bytes on the following row.
std::string minimal_line_section() {
  return R"(
  .section .debug_line,"",@progbits
  .long .Lline_end-.Lline_start
.Lline_start:
  .short 4
  .long .Lheader_end-.Lheader_start
.Lheader_start:
  .byte 4, 1, 1, -5, 14, 13
  .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1
  .asciz "/src"
  .byte 0
  .asciz "u.c"
  .uleb128 1
  .uleb128 0
  .uleb128 0
  .byte 0
.Lheader_end:
.Lline_end:
)";
}

// EXTRA goes before the final 0 that ends the table, so its codes must avoid 1 to 3 and each of
// its abbreviations needs its own closing 0, 0.
std::string standard_abbrevs(const std::string& extra) {
  return R"(
  .section .debug_abbrev,"",@progbits
  .uleb128 1
  .uleb128 0x11
  .byte 1
  .uleb128 0x03
  .uleb128 0x08
  .uleb128 0x10
  .uleb128 0x17
  .uleb128 0x11
  .uleb128 0x01
  .uleb128 0x12
  .uleb128 0x06
  .uleb128 0x13
  .uleb128 0x0b
  .byte 0, 0
  .uleb128 2
  .uleb128 0x2e
  .byte 0
  .uleb128 0x03
  .uleb128 0x08
  .uleb128 0x11
  .uleb128 0x01
  .uleb128 0x12
  .uleb128 0x06
  .byte 0, 0
  .uleb128 3
  .uleb128 0x34
  .byte 0
  .uleb128 0x03
  .uleb128 0x08
  .uleb128 0x02
  .uleb128 0x18
  .byte 0, 0
)" + extra +
         "  .byte 0\n";
}

// The length counts from the start label, after the length field itself. Values must keep the
// order and sizes of abbreviation 1; 0x100 is a size, so the range ends at 0x1000 + 0x100 =
// 0x1100. Units joined in one input need different labels.
std::string v4_unit(const std::string& body, const std::string& label) {
  return ".L" + label + "_hdr:\n  .long .L" + label + "_end-.L" + label + "_start\n.L" + label +
         "_start:\n"
         "  .short 4\n"
         "  .long 0\n"
         "  .byte 8\n"
         "  .uleb128 1\n"
         "  .asciz \"u.c\"\n"
         "  .long 0\n"
         "  .quad 0x1000\n"
         "  .long 0x100\n"
         "  .byte 0x0c\n" +
         body + ".L" + label + "_end:\n";
}

std::string assemble_object(const std::string& dir, const std::string& name,
                            const std::string& text, const std::string& triple) {
  const std::string out = dir + "/" + name + ".o";
  vktest::run_result r = vktest::assemble(triple, text, out);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and the empty path tells the caller to stop.
  EXPECT_EQ(r.status, 0) << r.err << text;
  return r.status == 0 ? out : std::string{};
}

vktest::scratch_dir& scratch() {
  static vktest::scratch_dir dir;
  return dir;
}

// Assembles TEXT, loads its stash and reads every unit and its tables.
read_result read_crafted(const std::string& text, const std::string& triple) {
  static int counter = 0;
  read_result r;
  const std::string path =
      assemble_object(scratch().path(), "t" + std::to_string(counter++), text, triple);
  if (path.empty()) return r;
  opened_object obj(path);
  EXPECT_NE(obj.abfd, nullptr);
  if (obj.abfd == nullptr) return r;
  // Capturing starts before the load, so messages from a failed load are kept too.
  objtest::reporter_capture capture;
  r.loaded = obj.load(false, false);
  if (r.loaded) {
    r.tables = read_all_tables(obj.stash(), &r.failed);
    for (comp_unit* u = obj.stash()->main_file.first_unit; u != nullptr; u = u->newer) {
      ++r.units;
      r.unit_names.push_back(u->unit_name ? u->unit_name : "");
    }
    r.abbrev_parsed = obj.stash()->main_file.abbrev_bytes_parsed;
    r.abbrev_size = obj.stash()->main_file.abbrev_size;
  }
  r.messages = capture.text;
  return r;
}

std::string info(const std::string& units) {
  return "  .section .debug_info,\"\",@progbits\n" + units;
}

}  // namespace dwtest
