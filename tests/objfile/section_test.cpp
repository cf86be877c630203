// Sections: creation, lookup, renaming, unique names, contents and the
// size-plausibility check.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "objfile/handle.h"

namespace {

kam_format_vector make_vector(const char* name, uint32_t flavour = kam_flavour_elf) {
  kam_format_vector v = kam_vector_defaults({name, flavour, KAM_ENDIAN_BIG, 0, 0, '/', 15, 1});
  v.read_section_bytes = _kam_generic_get_section_contents;
  v.write_section_bytes = _kam_generic_write_section_bytes;
  v.new_symbol = _kam_generic_new_symbol;
  return v;
}

const kam_format_vector plain_vec = make_vector("sec-plain");

struct handle_deleter {
  void operator()(kam* abfd) const { _kam_destroy_handle(abfd); }
};
using handle_ptr = std::unique_ptr<kam, handle_deleter>;

handle_ptr bare_handle(const kam_format_vector* vec = &plain_vec) {
  kam* abfd = _kam_allocate_handle();
  abfd->target = vec;
  abfd->direction = kam_dir_read;
  return handle_ptr(abfd);
}

std::vector<std::string> names_in_order(kam* abfd) {
  std::vector<std::string> out;
  kam_map_over_sections(
      abfd, [](kam*, asection* sec, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(sec->name);
      },
      &out);
  return out;
}

TEST(Sections, CreateFindAndDuplicates) {
  handle_ptr h = bare_handle();
  uint32_t first_id = _kam_section_id_counter();
  asection* a = kam_create_section(h.get(), ".text");
  asection* d = kam_create_section_with_flags(h.get(), ".data", KAM_SEC_DATA);
  asection* b = kam_create_section(h.get(), ".text");
  ASSERT_TRUE(a && b && d);
  EXPECT_NE(a, b);
  EXPECT_EQ(kam_find_section(h.get(), ".text"), a);
  EXPECT_EQ(kam_find_section(h.get(), nullptr), nullptr);
  EXPECT_EQ(kam_find_section(h.get(), ".bss"), nullptr);
  EXPECT_EQ(names_in_order(h.get()), (std::vector<std::string>{".text", ".data", ".text"}));
  EXPECT_EQ(h->section_count, 3u);
  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(b->index, 2u);
  EXPECT_EQ(a->id, first_id);
  EXPECT_EQ(b->id, first_id + 2);
  EXPECT_EQ(_kam_section_id_counter(), first_id + 3);
  EXPECT_EQ(a->owner, h.get());
  EXPECT_EQ(d->flags, static_cast<flagword>(KAM_SEC_DATA));
  EXPECT_EQ(b->prev, d);
  EXPECT_EQ(h->section_last, b);
  // The same name again, in the same file.
  EXPECT_EQ(kam_find_same_named_input_section(nullptr, a), b);
  EXPECT_EQ(kam_find_same_named_input_section(nullptr, b), nullptr);

  // get_or_make gives the existing one; new_named refuses existing names.
  EXPECT_EQ(kam_get_or_make_section(h.get(), ".text"), a);
  EXPECT_EQ(kam_new_named_section(h.get(), ".data"), nullptr);
  asection* bss = kam_get_or_make_section(h.get(), ".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(kam_find_section(h.get(), ".bss"), bss);

  // Linker-made sections and predicate lookups.
  asection* made = kam_create_section_with_flags(h.get(), ".text", KAM_SEC_LINKER_CREATED);
  EXPECT_EQ(kam_find_linker_made_section(h.get(), ".text"), made);
  EXPECT_EQ(kam_find_linker_made_section(h.get(), ".data"), nullptr);
  auto is_b = [](kam*, asection* sec, void* data) { return sec == data; };
  EXPECT_EQ(kam_find_section_matching(h.get(), ".text", is_b, b), b);
  EXPECT_EQ(kam_search_sections(h.get(), is_b, bss), bss);

  kam_reset_section_list(h.get());
  EXPECT_EQ(h->sections, nullptr);
  EXPECT_EQ(h->section_count, 0u);
  EXPECT_EQ(kam_find_section(h.get(), ".text"), nullptr);
}

TEST(Sections, SpecialNames) {
  handle_ptr h = bare_handle();
  EXPECT_EQ(kam_get_or_make_section(h.get(), "*UND*"), kam_und_section());
  EXPECT_EQ(kam_get_or_make_section(h.get(), "*COM*"), kam_com_section());
  EXPECT_EQ(h->section_count, 0u);
  kam_set_error(KAM_E_NO_SYMBOLS);
  EXPECT_EQ(kam_new_named_section(h.get(), "*UND*"), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_NO_SYMBOLS);  // no error of its own
  EXPECT_EQ(kam_new_named_section(h.get(), nullptr), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  // create_section takes a special name as an ordinary one.
  asection* own = kam_create_section(h.get(), "*ABS*");
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, kam_abs_section());

  for (int i = 0; i < 4; i++) {
    asection* s = &kam_special_sections[i];
    EXPECT_EQ(s->id, static_cast<uint32_t>(i));
    EXPECT_TRUE(s->section_state.gc_kept);
    ASSERT_NE(kam_section_symbol_if_made(s), nullptr);
    EXPECT_EQ(kam_section_symbol_if_made(s)->section, s);
    EXPECT_STREQ(kam_section_symbol_if_made(s)->name, s->name);
  }
  EXPECT_EQ(kam_com_section()->flags, static_cast<flagword>(KAM_SEC_COMMON));

  h->output_begun = 1;
  EXPECT_EQ(kam_create_section(h.get(), ".late"), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_EQ(kam_get_or_make_section(h.get(), ".late"), nullptr);
  EXPECT_EQ(kam_new_named_section(h.get(), ".late"), nullptr);
}

// Names a table must tell apart although they agree in length and in
// their first and last eight bytes, or are shorter than a word: each finds
// its own section, the older of two alike first, and a renamed one under
// its new name only.
TEST(Sections, NamesAlikeAtBothEndsStayApart) {
  handle_ptr h = bare_handle();
  std::vector<std::string> names = {"", ".", ".t", ".text", ".text.f", ".text.f_", ".text.f_0"};
  for (int i = 0; i < 300; i++) {
    char middle[8];
    snprintf(middle, sizeof middle, "%03d", i);
    names.push_back(std::string(".text.f_") + middle + "_suffix_");     // 19 bytes
    names.push_back(std::string(".rodata.") + middle + "." + middle + ".tail_end");
    names.push_back(std::string(".d") + middle);                       // shorter than a word
  }
  std::vector<asection*> first, second;
  for (const std::string& n : names) first.push_back(kam_create_section(h.get(), n.c_str()));
  for (const std::string& n : names) second.push_back(kam_create_section(h.get(), n.c_str()));
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_NE(first[i], nullptr) << names[i];
    EXPECT_EQ(kam_find_section(h.get(), names[i].c_str()), first[i]) << names[i];
    EXPECT_EQ(kam_find_same_named_input_section(nullptr, first[i]), second[i]) << names[i];
    EXPECT_EQ(kam_find_same_named_input_section(nullptr, second[i]), nullptr) << names[i];
  }
  EXPECT_EQ(kam_find_section(h.get(), ".text.f_300_suffix_"), nullptr);
  // A section renamed to a name in use is the one found under it.
  asection* renamed = second[names.size() - 1];
  kam_change_section_name(renamed, names[10].c_str());
  EXPECT_EQ(kam_find_section(h.get(), names[10].c_str()), renamed);
  EXPECT_EQ(kam_find_section(h.get(), names.back().c_str()), first[names.size() - 1]);
  EXPECT_EQ(kam_find_same_named_input_section(nullptr, first[names.size() - 1]), nullptr);
}

// The fields few sections carry read as zero until stored, and are then
// kept in one record of the section's file.
TEST(Sections, RareFieldsAreMadeWhenStored) {
  handle_ptr h = bare_handle();
  asection* s = kam_create_section(h.get(), ".text");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rare, nullptr);
  EXPECT_EQ(kam_section_rare_of(s).kept_section, nullptr);
  EXPECT_EQ(kam_section_rare_of(s).compressed_size, 0u);
  kam_section_rare* rare = kam_section_rare_for(s);
  ASSERT_NE(rare, nullptr);
  rare->kept_section = s;
  EXPECT_EQ(kam_section_rare_for(s), rare);
  EXPECT_EQ(kam_section_rare_of(s).kept_section, s);
  EXPECT_EQ(kam_section_rare_of(s).link_order_head, nullptr);
  // A section of no file gets one too.
  asection loose{};
  ASSERT_NE(kam_section_rare_for(&loose), nullptr);
  EXPECT_EQ(kam_section_rare_of(&loose).user_data, nullptr);
  // Freeing those leaves the special sections' own fields.
  _kam_release_loose_section_records();
  EXPECT_NE(kam_section_symbol_if_made(kam_abs_section()), nullptr);

  // A zero load address (every input section of a relocatable object)
  // makes no record; a later zero after a nonzero one is stored.
  asection* data = kam_create_section(h.get(), ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(kam_set_section_lma(data, 0));
  EXPECT_EQ(data->rare, nullptr);
  EXPECT_TRUE(kam_set_section_lma(data, 0x8000));
  ASSERT_NE(data->rare, nullptr);
  EXPECT_EQ(kam_section_lma(data), 0x8000u);
  EXPECT_TRUE(kam_set_section_lma(data, 0));
  EXPECT_EQ(kam_section_lma(data), 0u);
  // The symbol slot of a special section holds its symbol; an ordinary
  // section's slot is empty until the symbol is made.
  asymbol** abs_slot = kam_section_symbol_slot(kam_abs_section());
  ASSERT_NE(abs_slot, nullptr);
  ASSERT_NE(*abs_slot, nullptr);
  EXPECT_EQ((*abs_slot)->section, kam_abs_section());
  asymbol** slot = kam_section_symbol_slot(data);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, nullptr);
  asymbol* made = kam_section_symbol(data);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(*slot, made);
  EXPECT_EQ(kam_section_symbol(data), made);
}

TEST(Sections, RenameMovesTheTableEntry) {
  handle_ptr h = bare_handle();
  asection* s = kam_create_section(h.get(), ".old");
  kam_change_section_name(s, ".new");
  EXPECT_STREQ(s->name, ".new");
  EXPECT_EQ(kam_find_section(h.get(), ".new"), s);
  EXPECT_EQ(kam_find_section(h.get(), ".old"), nullptr);
}

// A file read as an input fills its name table only when a name is first
// asked for; a file being written indexes each section as it is made.  The
// same steps give the same answers either way: the older of two sections
// of a name found first, the later ones behind it newest first, a renamed
// section found first under its new name, an excluded one still found.
TEST(Sections, NameTableFilledLaterAnswersAsOneFilledAtOnce) {
  struct answers {
    std::vector<std::string> list;
    std::vector<int> found;  // positions in `made`, -1 for none
  };
  auto run = [](kam_direction direction, bool rename, bool exclude) {
    handle_ptr h = bare_handle();
    h->direction = direction;
    std::vector<asection*> made;
    for (const char* n : {".a", ".b", ".a", ".c", ".a"})
      made.push_back(kam_create_section(h.get(), n));
    if (rename) kam_change_section_name(made[3], ".a");
    if (exclude) kam_exclude_listed_section(h.get(), made[0]);
    auto pos = [&](asection* s) {
      for (size_t i = 0; i < made.size(); i++)
        if (made[i] == s) return static_cast<int>(i);
      return -1;
    };
    answers out{names_in_order(h.get()), {}};
    asection* s = kam_find_section(h.get(), ".a");
    for (int steps = 0; steps < 6; steps++) {
      out.found.push_back(pos(s));
      if (s != nullptr) s = kam_find_same_named_input_section(nullptr, s);
    }
    out.found.push_back(pos(kam_find_section(h.get(), ".b")));
    out.found.push_back(pos(kam_find_section(h.get(), ".c")));
    return out;
  };
  struct scenario {
    bool rename, exclude;
    std::vector<int> found;
  };
  const scenario cases[] = {
      {false, false, {0, 4, 2, -1, -1, -1, 1, 3}},
      {true, false, {3, 0, 4, 2, -1, -1, 1, -1}},
      {false, true, {0, 4, 2, -1, -1, -1, 1, 3}},
      {true, true, {3, 0, 4, 2, -1, -1, 1, -1}},
  };
  for (const scenario& c : cases) {
    answers later = run(kam_dir_read, c.rename, c.exclude);
    answers at_once = run(kam_dir_write, c.rename, c.exclude);
    EXPECT_EQ(later.found, c.found) << c.rename << c.exclude;
    EXPECT_EQ(at_once.found, c.found) << c.rename << c.exclude;
    EXPECT_EQ(later.list, at_once.list);
    EXPECT_EQ(later.list.size(), c.exclude ? 4u : 5u);
  }
}

// While a read file's table waits, names are answered from its list, and
// after some asks from the filled table: every answer is the one a file
// indexing as it goes gives, for names short, alike in their first
// characters, made twice, or never made.
TEST(Sections, LookupsBeforeAndAfterFillingAgree) {
  const char* made[] = {"", ".", ".t", ".text", ".text.a", ".toc", ".te", ".text", "COMMON", ".tc"};
  const char* asked[] = {"",     ".",     ".t",     ".text",   ".text.a", ".toc", ".te",
                         ".tex", ".toc.", "COMMON", "COMMONS", ".tc",     "C",    ".x",
                         ".text", ".toc", "",       ".t",      ".text.b", ".tc"};
  handle_ptr later = bare_handle();
  handle_ptr at_once = bare_handle();
  at_once->direction = kam_dir_write;
  std::vector<asection*> mine, theirs;
  for (const char* n : made) {
    mine.push_back(kam_create_section(later.get(), n));
    theirs.push_back(kam_create_section(at_once.get(), n));
  }
  auto pos = [](const std::vector<asection*>& v, asection* s) {
    for (size_t i = 0; i < v.size(); i++)
      if (v[i] == s) return static_cast<int>(i);
    return -1;
  };
  for (const char* n : asked)
    EXPECT_EQ(pos(mine, kam_find_section(later.get(), n)),
              pos(theirs, kam_find_section(at_once.get(), n)))
        << "'" << n << "'";
  EXPECT_EQ(pos(mine, kam_find_section(later.get(), ".text")), 3);
  EXPECT_EQ(kam_find_same_named_input_section(nullptr, mine[3]), mine[7]);
}

// The walk after a family of names starts where its class may begin: no
// section of the class lies before that start, whether the table waits
// (read files), was filled at once (written ones) or after a rename.
TEST(Sections, FirstSectionOfAClassLeavesNoneOfItBehind) {
  for (const bool rename : {false, true}) {
    for (const kam_direction direction : {kam_dir_read, kam_dir_write}) {
      handle_ptr h = bare_handle();
      h->direction = direction;
      EXPECT_EQ(kam_first_section_of_class(h.get(), ".eh_frame"), nullptr);
      std::vector<asection*> made;
      for (const char* n : {".text", ".text.a", ".data", ".eh_frame", ".text.b", ".eh_frame"})
        made.push_back(kam_create_section(h.get(), n));
      if (rename) kam_change_section_name(made[1], ".eh_frame.a");
      asection* first = kam_first_section_of_class(h.get(), ".eh_frame");
      ASSERT_NE(first, nullptr);
      bool reached = false;
      for (asection* sec = h->sections; sec != nullptr; sec = sec->next) {
        reached = reached || sec == first;
        if (strncmp(sec->name, ".eh", 3) == 0) EXPECT_TRUE(reached) << sec->name;
      }
      if (direction == kam_dir_read && !rename) EXPECT_EQ(first, made[3]);
      EXPECT_EQ(kam_first_section_of_class(h.get(), ".bss"), nullptr);
    }
  }
}

// A probe that fails gives the file back its sections: names asked for
// then are answered from the restored list (not from where the probe's
// sections began), whether the probe had a table of its own or kept the
// file's empty one.
TEST(Sections, LookupsAfterAFailedProbeFindTheRestoredSections) {
  for (bool before_probe : {true, false}) {
    handle_ptr h = bare_handle();
    asection* text = nullptr;
    asection* toc = nullptr;
    if (before_probe) {
      text = kam_create_section(h.get(), ".text");
      toc = kam_create_section(h.get(), ".toc");
    }
    kam_probe_snapshot snap;
    ASSERT_TRUE(_kam_snapshot_file_state(h.get(), &snap, nullptr));
    _kam_reset_file_for_probe(h.get(), _kam_section_id_counter(), &snap, nullptr);
    asection* probe_data = kam_create_section(h.get(), ".data");
    asection* probe_toc = kam_create_section(h.get(), ".toc");
    EXPECT_EQ(kam_find_section(h.get(), ".toc"), probe_toc);
    EXPECT_EQ(kam_find_section(h.get(), ".data"), probe_data);
    _kam_restore_file_state(h.get(), &snap);
    EXPECT_EQ(kam_find_section(h.get(), ".toc"), toc) << before_probe;
    EXPECT_EQ(kam_find_section(h.get(), ".text"), text) << before_probe;
    EXPECT_EQ(kam_find_section(h.get(), ".data"), nullptr) << before_probe;
    // Sections made after it are found as in a file never probed.
    asection* later_toc = kam_create_section(h.get(), ".toc");
    EXPECT_EQ(kam_find_section(h.get(), ".toc"), before_probe ? toc : later_toc) << before_probe;
  }
}

// The name families that walks over all sections look for are noted as
// sections are made or renamed (short and unrelated names included).
TEST(Sections, NameFamiliesAreNotedWhenMadeOrRenamed) {
  handle_ptr h = bare_handle();
  for (const char* n : {".", ".e", ".s", ".text", ".eh", ".sfram"})
    ASSERT_NE(kam_create_section(h.get(), n), nullptr) << n;
  ASSERT_NE(kam_create_section(h.get(), ".eh_frame_entry.f"), nullptr);
  EXPECT_TRUE(kam_section_names_seen(KAM_NAMES_EH_FRAME));
  ASSERT_NE(kam_create_section(h.get(), ".gnu_object_only"), nullptr);
  EXPECT_TRUE(kam_section_names_seen(KAM_NAMES_GNU));
  ASSERT_NE(kam_create_section(h.get(), ".note.GNU-stack"), nullptr);
  ASSERT_NE(kam_create_section(h.get(), ".note.gnu.build-id"), nullptr);
  EXPECT_TRUE(kam_section_names_seen(KAM_NAMES_BUILD_ID));
  kam_change_section_name(kam_create_section(h.get(), ".x"), ".sframe");
  EXPECT_TRUE(kam_section_names_seen(KAM_NAMES_SFRAME));
  kam_change_section_name(kam_create_section(h.get(), ".y"), ".opd");
  EXPECT_TRUE(kam_is_opd_named(kam_find_section(h.get(), ".opd")));
}

// A file is marked once it has a section whose name has no leading dot
// (made so or renamed so); dotted and empty names leave it clear.
TEST(Sections, UndottedNamesAreNotedPerFile) {
  handle_ptr made = bare_handle();
  for (const char* n : {".text", ".data.x", ".", ""})
    ASSERT_NE(kam_create_section(made.get(), n), nullptr) << n;
  EXPECT_FALSE(kam_file_section_names_seen(made.get(), KAM_NAMES_UNDOTTED));
  ASSERT_NE(kam_create_section(made.get(), "my_list"), nullptr);
  EXPECT_TRUE(kam_file_section_names_seen(made.get(), KAM_NAMES_UNDOTTED));

  handle_ptr renamed = bare_handle();
  asection* sec = kam_create_section(renamed.get(), ".rodata");
  ASSERT_NE(sec, nullptr);
  EXPECT_FALSE(kam_file_section_names_seen(renamed.get(), KAM_NAMES_UNDOTTED));
  kam_change_section_name(sec, "set_of_hooks");
  EXPECT_TRUE(kam_file_section_names_seen(renamed.get(), KAM_NAMES_UNDOTTED));
}

TEST(Sections, UniqueNames) {
  handle_ptr h = bare_handle();
  kam_create_section(h.get(), ".text.1");
  int counter = 1;
  char* name = kam_get_unique_section_name(h.get(), ".text", &counter);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, ".text.2");
  EXPECT_EQ(counter, 3);
  name = kam_get_unique_section_name(h.get(), ".text", nullptr);
  EXPECT_STREQ(name, ".text.2");

  // Running out of numbers that fit is an error of the call.
  kam_create_section(h.get(), ".x.999999");
  counter = 999999;
  EXPECT_EQ(kam_get_unique_section_name(h.get(), ".x", &counter), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(counter, 999999);
  counter = 1000000;
  EXPECT_EQ(kam_get_unique_section_name(h.get(), ".y", &counter), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  counter = 999998;
  name = kam_get_unique_section_name(h.get(), ".x", &counter);
  EXPECT_STREQ(name, ".x.999998");
}

bool refuse_creation(kam*, asection*) {
  kam_set_error(KAM_E_OUT_OF_MEMORY);
  return false;
}

TEST(Sections, FailedCreationHookLeavesNoTrace) {
  kam_format_vector vec = make_vector("sec-refusing");
  handle_ptr h = bare_handle(&vec);
  asection* first = kam_create_section(h.get(), ".a");
  ASSERT_NE(first, nullptr);
  vec.on_section_created = refuse_creation;
  uint32_t ids = _kam_section_id_counter();
  EXPECT_EQ(kam_create_section(h.get(), ".a"), nullptr);
  EXPECT_EQ(kam_create_section(h.get(), ".b"), nullptr);
  EXPECT_EQ(kam_get_or_make_section(h.get(), ".c"), nullptr);
  EXPECT_EQ(kam_new_named_section(h.get(), ".d"), nullptr);
  EXPECT_EQ(_kam_section_id_counter(), ids);
  EXPECT_EQ(h->section_count, 1u);
  for (const char* n : {".b", ".c", ".d"}) EXPECT_EQ(kam_find_section(h.get(), n), nullptr) << n;
  EXPECT_EQ(kam_find_same_named_input_section(nullptr, first), nullptr);
  EXPECT_EQ(h->section_table.entry_count, 1u);

  // With a working hook again, the names are free.
  vec.on_section_created = _kam_generic_on_section_created;
  asection* b = kam_new_named_section(h.get(), ".b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kam_find_section(h.get(), ".b"), b);
  // The generic hook gives the section its symbol.
  ASSERT_NE(kam_section_symbol_if_made(b), nullptr);
  EXPECT_EQ(kam_section_symbol_if_made(b)->section, b);
  EXPECT_EQ(kam_section_symbol_if_made(b)->flags, static_cast<flagword>(KAM_SYM_SECTION_SYM));
  EXPECT_STREQ(kam_section_symbol_if_made(b)->name, ".b");
  EXPECT_EQ(kam_section_symbol_if_made(b)->owner, h.get());
}

TEST(Sections, SizeAssignment) {
  handle_ptr h = bare_handle();
  asection* s = kam_create_section(h.get(), ".s");
  EXPECT_TRUE(kam_assign_section_size(s, 12));
  EXPECT_EQ(s->size, 12u);
  EXPECT_TRUE(kam_assign_section_flags(s, KAM_SEC_CODE));
  EXPECT_EQ(s->flags, static_cast<flagword>(KAM_SEC_CODE));
  h->output_begun = 1;
  EXPECT_FALSE(kam_assign_section_size(s, 20));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  asection orphan{};
  EXPECT_FALSE(kam_assign_section_size(&orphan, 1));
}

TEST(Sections, ContentsWrittenAndRead) {
  vktest::scratch_dir dir;
  std::string path = dir.file("sec.bin");
  kam* out = kam_open_for_writing(path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  out->target = &plain_vec;
  asection* s = kam_create_section_with_flags(out, ".data", KAM_SEC_HAS_CONTENTS);
  asection* empty = kam_create_section(out, ".bss");
  s->filepos = 16;
  s->size = 8;
  empty->size = 8;
  const char bytes[] = "ABCDEFGH";
  // Failures first: no contents, out of range.
  EXPECT_FALSE(kam_put_section_data(out, empty, bytes, 0, 8));
  EXPECT_EQ(kam_current_error(), KAM_E_NO_CONTENTS);
  EXPECT_FALSE(kam_put_section_data(out, s, bytes, 8, 1));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_FALSE(kam_put_section_data(out, s, bytes, 4, 5));
  EXPECT_FALSE(kam_put_section_data(out, s, bytes, -1, 1));
  EXPECT_FALSE(out->output_begun);
  EXPECT_TRUE(kam_put_section_data(out, s, bytes, 0, 4));
  EXPECT_TRUE(kam_put_section_data(out, s, bytes + 4, 4, 4));
  EXPECT_TRUE(out->output_begun);
  EXPECT_TRUE(kam_close_after_done(out));
  std::vector<uint8_t> file = vktest::read_bytes(path);
  ASSERT_EQ(file.size(), 24u);
  EXPECT_EQ(std::string(file.begin() + 16, file.end()), "ABCDEFGH");

  kam* in = kam_open_for_reading(path.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  in->target = &plain_vec;
  s = kam_create_section_with_flags(in, ".data", KAM_SEC_HAS_CONTENTS);
  s->filepos = 16;
  s->size = 8;
  char buf[9] = {};
  EXPECT_TRUE(kam_fetch_section_data(in, s, buf, 2, 3));
  EXPECT_STREQ(buf, "CDE");
  EXPECT_FALSE(kam_fetch_section_data(in, s, buf, 6, 3));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_TRUE(kam_fetch_section_data(in, s, buf, 100, 0));  // nothing asked
  EXPECT_FALSE(kam_fetch_section_data(in, nullptr, buf, 0, 1));
  EXPECT_FALSE(kam_fetch_section_data(in, s, nullptr, 0, 1));  // not a mapped section
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  // rawsize bounds reading on an input.
  s->rawsize = 4;
  EXPECT_FALSE(kam_fetch_section_data(in, s, buf, 4, 1));
  s->rawsize = 0;

  kam_byte* whole = nullptr;
  ASSERT_TRUE(kam_malloc_and_get_section(in, s, &whole));
  EXPECT_EQ(memcmp(whole, "ABCDEFGH", 8), 0);
  free(whole);

  // A section past the end of the file cannot be read.
  asection* beyond = kam_create_section_with_flags(in, ".far", KAM_SEC_HAS_CONTENTS);
  beyond->filepos = 20;
  beyond->size = 8;
  EXPECT_FALSE(kam_fetch_section_data(in, beyond, buf, 0, 8));

  // Zero-filled and content-less sections give zeros without reading.
  memset(buf, 'x', 8);
  beyond->flags |= KAM_SEC_ZEROS;
  EXPECT_TRUE(kam_fetch_section_data(in, beyond, buf, 0, 8));
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));

  // Contents held in memory.
  asection* mem = kam_create_section_with_flags(in, ".mem", KAM_SEC_HAS_CONTENTS | KAM_SEC_IN_MEMORY);
  mem->size = 4;
  kam_byte held[4] = {1, 2, 3, 4};
  mem->contents = held;
  EXPECT_TRUE(kam_fetch_section_data(in, mem, buf, 1, 3));
  EXPECT_EQ(buf[0], 2);
  mem->contents = nullptr;
  EXPECT_FALSE(kam_fetch_section_data(in, mem, buf, 0, 1));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_EQ(mem->flags & (KAM_SEC_IN_MEMORY | KAM_SEC_ZEROS), 0u);

  // Writing needs the write direction.
  EXPECT_FALSE(kam_put_section_data(in, s, bytes, 0, 1));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_TRUE(kam_close_after_done(in));
}

std::string reported;
void record_reporter(const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  reported += text;
}

TEST(Sections, GenericReaderRefusesCompressedAndMapped) {
  handle_ptr h = bare_handle();
  asection* s = kam_create_section_with_flags(h.get(), ".z", KAM_SEC_HAS_CONTENTS);
  s->size = 4;
  s->section_state.compress_state = 2;
  char buf[4];
  kam_error_reporter old = kam_install_error_reporter(record_reporter);
  reported.clear();
  EXPECT_FALSE(_kam_generic_get_section_contents(h.get(), s, buf, 0, 4));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_NE(reported.find("unable to get decompressed section"), std::string::npos);
  s->section_state.compress_state = 0;
  s->section_state.contents_mapped = 1;
  reported.clear();
  EXPECT_FALSE(_kam_generic_get_section_contents(h.get(), s, buf, 0, 4));
  EXPECT_NE(reported.find("has non-NULL buffer"), std::string::npos);
  kam_install_error_reporter(old);
}

TEST(Sections, SizePlausibility) {
  vktest::scratch_dir dir;
  struct plausibility_case {
    const char* title;
    uint64_t file_size;
    flagword flags;
    int compress_state;
    uint64_t size;
    uint64_t compressed_size;
    file_ptr filepos;
    uint32_t flavour;
    bool implausible;
    kam_error_type error;
  } cases[] = {
      {"fits", 4096, KAM_SEC_HAS_CONTENTS, 0, 4000, 0, 96, kam_flavour_elf, false, KAM_E_OK},
      {"one_too_many", 4096, KAM_SEC_HAS_CONTENTS, 0, 4001, 0, 96, kam_flavour_elf, true,
       KAM_E_TRUNCATED},
      {"1MiB_in_4KiB", 4096, KAM_SEC_HAS_CONTENTS, 0, 1 << 20, 0, 0, kam_flavour_elf, true,
       KAM_E_TRUNCATED},
      {"offset_beyond_file", 4096, KAM_SEC_HAS_CONTENTS, 0, 1, 0, 5000, kam_flavour_elf, true,
       KAM_E_TRUNCATED},
      {"compressed_1MiB_in_200KiB", 200 * 1024, KAM_SEC_HAS_CONTENTS, 2, 1 << 20, 150000, 64,
       kam_flavour_elf, false, KAM_E_OK},
      {"compressed_1MiB_in_4KiB", 4096, KAM_SEC_HAS_CONTENTS, 2, 1 << 20, 100, 64,
       kam_flavour_elf, true, KAM_E_BAD_VALUE},
      {"compressed_stream_too_long", 200 * 1024, KAM_SEC_HAS_CONTENTS, 3, 1 << 20, 300000, 64,
       kam_flavour_elf, true, KAM_E_TRUNCATED},
      {"no_contents", 4096, 0, 0, 1 << 20, 0, 0, kam_flavour_elf, false, KAM_E_OK},
      {"in_memory", 4096, KAM_SEC_HAS_CONTENTS | KAM_SEC_IN_MEMORY, 0, 1 << 20, 0, 0,
       kam_flavour_elf, false, KAM_E_OK},
      {"linker_made", 4096, KAM_SEC_HAS_CONTENTS | KAM_SEC_LINKER_CREATED, 0, 1 << 20, 0, 0,
       kam_flavour_elf, false, KAM_E_OK},
      {"mmo_format", 4096, KAM_SEC_HAS_CONTENTS, 0, 1 << 20, 0, 0, kam_flavour_mmo, false,
       KAM_E_OK},
  };
  for (const plausibility_case& c : cases) {
    std::string path = dir.file(c.title);
    vktest::write_file(path, std::string(c.file_size, 'q'));
    kam_format_vector vec = make_vector("sec-size", c.flavour);
    kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    abfd->target = &vec;
    asection* s = kam_create_section_with_flags(abfd, ".s", c.flags);
    s->size = c.size;
    kam_section_rare_for(s)->compressed_size = c.compressed_size;
    s->filepos = c.filepos;
    s->section_state.compress_state = c.compress_state;
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(_kam_section_size_implausible(abfd, s), c.implausible) << c.title;
    EXPECT_EQ(kam_current_error(), c.error) << c.title;
    EXPECT_TRUE(kam_close_after_done(abfd));
  }
}

}  // namespace
