// Symbols: class letters, summaries, local labels, printing of value and
// flags, output tables, compact symbols and the symbolless slots.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/stream_capture.h"
#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "objfile/handle.h"

namespace {

// Checks the symbol functions on handles built in memory, with no object file opened. make_vector
// fills a format vector with the generic symbol functions, bare_handle attaches it to a new
// handle, and the tests then make sections on that handle and point local asymbol values at them.
// The compact symbol test replaces the table readers with stubs steered by the global table_mode.
// Where an error code is checked after several calls, it is first set back to KAM_E_OK, since it
// outlives a single call.
kam_format_vector make_vector(const char* name, uint8_t prefix = 0) {
  kam_format_vector v = kam_vector_defaults({name, kam_flavour_srec, KAM_ENDIAN_BIG, 0, 0, ' ', 16, 0});
  v.new_symbol = _kam_generic_new_symbol;
  v.is_local_label = _kam_generic_is_local_label;
  v.symbol_prefix_char = prefix;
  return v;
}

const kam_format_vector sym_vec = make_vector("sym-plain");

// Handles come from _kam_allocate_handle, so they must go back through _kam_destroy_handle, not
// delete.
struct handle_deleter {
  void operator()(kam* abfd) const { _kam_destroy_handle(abfd); }
};
using handle_ptr = std::unique_ptr<kam, handle_deleter>;

// The handle stores only the address of vec, so a test passing its own vector declares it before
// the handle; destruction in reverse order then keeps the vector alive longer.
handle_ptr bare_handle(const kam_format_vector* vec = &sym_vec) {
  kam* abfd = _kam_allocate_handle();
  abfd->target = vec;
  abfd->direction = kam_dir_read;
  return handle_ptr(abfd);
}

// Each row gives one section and one set of flags with the letter expected. Common, undefined and
// indirect sections and the weak, unique and indirect function flags decide the letter first;
// otherwise it comes from the section's name or flags, and a global binding turns it to upper
// case. Text thus gives 't' when local and 'T' when global.
TEST(Symbols, ClassLetters) {
  handle_ptr h = bare_handle();
  auto sec = [&](const char* name, flagword flags) {
    return kam_create_section_with_flags(h.get(), name, flags);
  };
  constexpr flagword code = KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS | KAM_SEC_ALLOC;
  constexpr flagword data = KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS | KAM_SEC_ALLOC;
  asection* text = sec(".text", code);
  asection* rw = sec(".data", data);
  asection* ro = sec(".rodata", data | KAM_SEC_READONLY);
  asection* sdata = sec(".sdata", data | KAM_SEC_SMALL_DATA);
  asection* bss = sec(".bss", KAM_SEC_ALLOC);
  asection* sbss = sec(".sbss", KAM_SEC_ALLOC | KAM_SEC_SMALL_DATA);
  asection* debug = sec(".debug_info", KAM_SEC_HAS_CONTENTS | KAM_SEC_DEBUGGING);
  asection* note = sec(".note", KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY);
  asection* other = sec(".other", KAM_SEC_HAS_CONTENTS);
  asection* scommon = sec(".scommon", KAM_SEC_COMMON | KAM_SEC_SMALL_DATA);
  // These three share the same data flags and differ only in what follows ".idata". A '$' or a
  // digit still counts as that name and gives 'i', while the 'x' does not, so .idatax falls back
  // to 'd' from its flags.
  asection* idata2 = sec(".idata$2", data);
  asection* idata9 = sec(".idata9", data);
  asection* idatax = sec(".idatax", data);
  asection* edata = sec(".edata", data);
  asection* pdata = sec(".pdata.x", data);
  asection* drectve = sec(".drectve", KAM_SEC_HAS_CONTENTS);

  constexpr flagword L = KAM_SYM_LOCAL, G = KAM_SYM_GLOBAL, W = KAM_SYM_WEAK,
                     O = KAM_SYM_OBJECT, IF = KAM_SYM_GNU_INDIRECT_FUNCTION,
                     U = KAM_SYM_GNU_UNIQUE;
  struct class_case {
    asection* section;
    flagword flags;
    char want;
  } cases[] = {
      {nullptr, G, '?'},
      {kam_com_section(), G, 'C'},
      {scommon, G, 'c'},
      {kam_und_section(), 0, 'U'},
      {kam_und_section(), G, 'U'},
      {kam_und_section(), W, 'w'},
      {kam_und_section(), W | O, 'v'},
      {kam_ind_section(), G, 'I'},
      {text, G | IF, 'i'},
      {text, W, 'W'},
      {rw, W | O, 'V'},
      {rw, U, 'u'},
      {text, 0, '?'},
      {kam_abs_section(), L, 'a'},
      {kam_abs_section(), G, 'A'},
      {text, L, 't'},
      {text, G, 'T'},
      {rw, L, 'd'},
      {rw, G, 'D'},
      {ro, L, 'r'},
      {ro, G, 'R'},
      {sdata, L, 'g'},
      {sdata, G, 'G'},
      {bss, L, 'b'},
      {bss, G, 'B'},
      {sbss, L, 's'},
      {sbss, G, 'S'},
      {debug, L, 'N'},
      {note, L, 'n'},
      {other, L, '?'},
      {other, G, '?'},
      {idata2, L, 'i'},
      {idata9, L, 'i'},
      {idatax, L, 'd'},
      {edata, L, 'e'},
      {pdata, G, 'P'},
      {drectve, L, 'i'},
  };
  for (const class_case& c : cases) {
    asymbol sym{};
    sym.name = "s";
    sym.section = c.section;
    sym.flags = c.flags;
    EXPECT_EQ(kam_symbol_type_char(&sym), c.want)
        << (c.section ? c.section->name : "(none)") << " flags " << std::hex << c.flags;
  }
  EXPECT_EQ(kam_symbol_type_char(nullptr), '?');
  // Lower case 'v' and 'w' are weak undefined symbols. Upper case 'V' and 'W' are weak but
  // defined, so the next loop expects only 'U' from its letters to count as undefined.
  for (char c : std::string("Uvw")) EXPECT_TRUE(kam_symbol_class_is_undefined(c));
  for (char c : std::string("TtWVCuUi")) EXPECT_EQ(kam_symbol_class_is_undefined(c), c == 'U');
}

TEST(Symbols, Summary) {
  handle_ptr h = bare_handle();
  asection* text = kam_create_section_with_flags(h.get(), ".text", KAM_SEC_CODE);
  text->vma = 0x1000;
  asymbol sym{};
  sym.name = "main";
  sym.value = 0x20;
  sym.section = text;
  sym.flags = KAM_SYM_GLOBAL;
  kam_symbol_summary info{};
  kam_fill_symbol_summary(&sym, &info);
  EXPECT_EQ(info.class_letter, 'T');
  // The summary adds the section's address to the symbol's offset: 0x1000 + 0x20 = 0x1020.
  EXPECT_EQ(info.value, 0x1020u);
  EXPECT_STREQ(info.name, "main");
  sym.section = kam_und_section();
  sym.name = kam_symbol_error_name;
  kam_fill_symbol_summary(&sym, &info);
  EXPECT_EQ(info.class_letter, 'U');
  // sym.value is still 0x20 here, so the zero comes from the undefined class and not from the
  // field.
  EXPECT_EQ(info.value, 0u);
  EXPECT_STREQ(info.name, "<corrupt>");
}

// A local label needs both a fitting name and flags that rule nothing out: global, weak, section
// and file symbols are refused even when named ".L12". The name test depends on the vector's
// prefix character. With none a label starts with ".L"; with '_' it starts with a plain "L", so
// the two handles give opposite answers for "L12" and ".L12".
TEST(Symbols, LocalLabels) {
  handle_ptr h = bare_handle();
  kam_format_vector prefixed = make_vector("sym-prefixed", '_');
  handle_ptr hp = bare_handle(&prefixed);
  struct label_case {
    kam* abfd;
    const char* name;
    flagword flags;
    bool want;
  } cases[] = {
      {h.get(), ".L12", KAM_SYM_LOCAL, true},
      {h.get(), ".L12", KAM_SYM_GLOBAL, false},
      {h.get(), ".L12", KAM_SYM_WEAK, false},
      {h.get(), ".L12", KAM_SYM_SECTION_SYM, false},
      {h.get(), ".L12", KAM_SYM_FILE, false},
      {h.get(), "L12", KAM_SYM_LOCAL, false},
      {h.get(), "x", 0, false},
      {h.get(), nullptr, KAM_SYM_LOCAL, false},
      {h.get(), kam_symbol_error_name, KAM_SYM_LOCAL, false},
      {hp.get(), "L12", KAM_SYM_LOCAL, true},
      {hp.get(), ".L12", KAM_SYM_LOCAL, false},
  };
  for (const label_case& c : cases) {
    asymbol sym{};
    sym.name = c.name;
    sym.flags = c.flags;
    EXPECT_EQ(kam_local_label_symbol_p(c.abfd, &sym), c.want)
        << (c.name ? c.name : "(null)") << " flags " << c.flags;
  }
  EXPECT_FALSE(_kam_symbolless_is_local_label(h.get(), ".L1"));
}

std::string print_value_and_flags(kam* abfd, const asymbol* sym) {
  return vktest::capture([&](FILE* f) { kam_print_value_and_flags(abfd, f, sym); });
}

// The output is the address, a space and seven flag columns. Each column holds one letter or a
// blank, so "l     F" is a local function with five empty columns between. Local and global
// together print '!' in the first column.
TEST(Symbols, PrintValueAndFlags) {
  handle_ptr h = bare_handle();
  asection* text = kam_create_section(h.get(), ".text");
  text->vma = 0x100;
  asymbol sym{};
  sym.section = text;
  sym.value = 0x10;
  struct print_case {
    flagword flags;
    const char* letters;
  } cases[] = {
      {0, "       "},
      {KAM_SYM_LOCAL | KAM_SYM_FUNCTION, "l     F"},
      {KAM_SYM_GLOBAL | KAM_SYM_OBJECT | KAM_SYM_DYNAMIC, "g    DO"},
      {KAM_SYM_LOCAL | KAM_SYM_GLOBAL, "!      "},
      {KAM_SYM_GNU_UNIQUE | KAM_SYM_WEAK | KAM_SYM_CONSTRUCTOR | KAM_SYM_WARNING |
           KAM_SYM_INDIRECT | KAM_SYM_DEBUGGING | KAM_SYM_FILE,
       "uwCWIdf"},
      {KAM_SYM_GNU_INDIRECT_FUNCTION, "    i  "},
  };
  for (const print_case& c : cases) {
    sym.flags = c.flags;
    std::string got = print_value_and_flags(h.get(), &sym);
    // Skipping eight characters relies on the 32-bit address width, so this loop has to run before
    // the handle is switched to a 64-bit architecture.
    EXPECT_EQ(got.substr(8), std::string(" ") + c.letters) << std::hex << c.flags;
  }
  // The unknown architecture has 32-bit addresses; a 64-bit one prints
  // sixteen digits.
  sym.flags = 0;
  std::string narrow = print_value_and_flags(h.get(), &sym);
  // Section address 0x100 plus value 0x10 gives 0x110. The whole line is 8 digits, 1 space and 7
  // flags, 16 characters.
  EXPECT_EQ(narrow.substr(0, 8), "00000110");
  EXPECT_EQ(narrow.size(), 16u);
  kam_set_cpu_desc(h.get(), kam_find_cpu_by_name("powerpc:common64"));
  std::string wide = print_value_and_flags(h.get(), &sym);
  EXPECT_EQ(wide.substr(0, 16), "0000000000000110");
}

TEST(Symbols, OutputTableAndNewSymbol) {
  handle_ptr h = bare_handle();
  asymbol* sym = _kam_generic_new_symbol(h.get());
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(sym->owner, h.get());
  EXPECT_EQ(sym->name, nullptr);
  EXPECT_EQ(sym->flags, 0u);
  asymbol* table[1] = {sym};
  // Only an object open for writing takes a symbol table.
  h->kind = kam_kind_object;
  EXPECT_FALSE(kam_give_symbol_table(h.get(), table, 1));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  h->direction = kam_dir_write;
  h->kind = kam_kind_archive;
  // Direction is now right and only the kind is wrong, so this shows that the kind alone is enough
  // to refuse.
  EXPECT_FALSE(kam_give_symbol_table(h.get(), table, 1));
  h->kind = kam_kind_object;
  EXPECT_TRUE(kam_give_symbol_table(h.get(), table, 1));
  // The handle keeps the caller's array itself, not a copy, so the array must stay valid while the
  // handle uses it.
  EXPECT_EQ(h->out_symbols, table);
  EXPECT_EQ(h->out_symbol_count, 1u);
}

// A symbol table of two symbols, or a failure, or nothing.
int table_mode = 0;
asymbol fixed_symbols[2];
// Mode 1 reports no space needed and mode 2 a failure. The other modes ask for three pointers: two
// symbols and the closing null. Modes 3 and 4 therefore get past this step and end in read_table,
// by failure or with an empty table.
long space_needed(kam*) { return table_mode == 2 ? -1 : table_mode == 1 ? 0 : 3 * sizeof(asymbol*); }
long read_table(kam*, asymbol** array) {
  if (table_mode == 3) return -1;
  if (table_mode == 4) return 0;
  array[0] = &fixed_symbols[0];
  array[1] = &fixed_symbols[1];
  array[2] = nullptr;
  return 2;
}

// The static and dynamic slots share the same stubs, so both passes must give the same results.
TEST(Symbols, CompactSymbols) {
  kam_format_vector vec = make_vector("sym-compact");
  vec.symtab_space_needed = space_needed;
  vec.read_symbols = read_table;
  vec.dynsym_space_needed = space_needed;
  vec.read_dynamic_symbols = read_table;
  handle_ptr h = bare_handle(&vec);
  for (bool dynamic : {false, true}) {
    // The failure loop of the previous pass leaves the mode at 4, so it has to be reset before the
    // successful read.
    table_mode = 0;
    void* array = nullptr;
    unsigned size = 0;
    EXPECT_EQ(_kam_generic_read_compact_symbols(h.get(), dynamic, &array, &size), 2);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(size, sizeof(asymbol*));
    asymbol** symbols = static_cast<asymbol**>(array);
    // A compact symbol here is just a pointer to an asymbol, so expanding takes the address of an
    // array element and gives back the symbol it points to.
    EXPECT_EQ(_kam_generic_expand_compact_symbol(h.get(), dynamic, &symbols[1], nullptr),
              &fixed_symbols[1]);
    // After a successful read the array belongs to the caller.
    free(array);
    struct failure_case {
      int mode;
      long want;
    } failures[] = {{1, 0}, {2, -1}, {3, -1}, {4, 0}};
    for (const failure_case& f : failures) {
      table_mode = f.mode;
      array = nullptr;
      kam_set_error(KAM_E_OK);
      EXPECT_EQ(_kam_generic_read_compact_symbols(h.get(), dynamic, &array, &size), f.want);
      EXPECT_EQ(array, nullptr);
      // The stubs set no error themselves, so KAM_E_NO_SYMBOLS comes from the generic reader. An
      // empty table is no failure and leaves the error untouched.
      EXPECT_EQ(kam_current_error(), f.want < 0 ? KAM_E_NO_SYMBOLS : KAM_E_OK);
    }
  }
}

TEST(Symbols, SymbollessSlots) {
  handle_ptr h = bare_handle();
  asymbol* symbols[1] = {nullptr};
  EXPECT_EQ(_kam_symbolless_read_dynamic_symbols(h.get(), symbols), 0);
  // The calls below are all expected to leave the same error, so without a reset before each one
  // an earlier call's error could hide a call that sets none.
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(_kam_symbolless_symbol_version_text(h.get(), nullptr, false, nullptr), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(_kam_symbolless_locate_source_line(h.get(), nullptr, nullptr, 0, nullptr, nullptr,
                                                  nullptr, nullptr));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(_kam_symbolless_read_compact_symbols(h.get(), false, nullptr, nullptr), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(_kam_symbolless_make_synthetic_symbols(h.get(), 0, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_FALSE(_kam_stub_not_special(h.get(), nullptr));
}

}  // namespace
