// Two small ELF link services: INPUT_SECTION_FLAGS of a wildcard matched
// against the ELF flags of input sections (names that must be present,
// names that must be absent, a name that is no flag), and GOT offsets for
// counted references.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elflink/elflink_fixture.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/section.h"

namespace {

// One row of the table: the flag names of one request, the section offered to it, and the answer
// expected.
struct flags_case {
  std::vector<std::pair<const char*, bool>> names;  // {name, must be clear}
  const char* section;
  bool admitted;
};

// Each case turns its names into a linked list, offers one section to a fresh request and compares
// the answer. Two further requests are then used twice each, to show what a request keeps between
// calls and what happens when a name can't be resolved.
TEST(SectionFlags, NamesMatchTheSectionHeaderFlags) {
  if (!elflinktest::have_tools()) GTEST_SKIP() << "clang or llvm tools not found";
  vktest::scratch_dir dir;
  elflinktest::link_fixture fx;
  bool ok = false;
  kam* f = fx.add_file(
      elflinktest::assemble(dir, "f.o",
                            "  .text\n  blr\n"
                            "  .section .data,\"aw\",@progbits\n  .long 1\n"
                            "  .section .rodata,\"a\",@progbits\n  .long 2\n"
                            "  .section .rodata.str1.1,\"aMS\",@progbits,1\n  .asciz \"x\"\n"
                            "  .section .tdata,\"awT\",@progbits\n  .long 3\n"
                            "  .section .note.x,\"\",@note\n  .long 4\n"),
      kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  // Every name in a list has to hold at once. With SHF_ALLOC required and SHF_WRITE forbidden,
  // .rodata ("a") passes, .data ("aw") fails on the second name, and .note.x, which has no flags,
  // fails on the first. An empty list asks for nothing, so it admits even .note.x.
  const flags_case cases[] = {
      {{{"SHF_ALLOC", false}, {"SHF_WRITE", true}}, ".rodata", true},
      {{{"SHF_ALLOC", false}, {"SHF_WRITE", true}}, ".data", false},
      {{{"SHF_ALLOC", false}, {"SHF_WRITE", true}}, ".text", true},
      {{{"SHF_ALLOC", false}, {"SHF_WRITE", true}}, ".note.x", false},
      {{{"SHF_EXECINSTR", false}}, ".text", true},
      {{{"SHF_EXECINSTR", true}}, ".text", false},
      {{{"SHF_MERGE", false}, {"SHF_STRINGS", false}}, ".rodata.str1.1", true},
      {{{"SHF_MERGE", false}}, ".rodata", false},
      {{{"SHF_TLS", false}, {"SHF_WRITE", false}}, ".tdata", true},
      {{{"SHF_TLS", false}}, ".data", false},
      {{}, ".note.x", true},
  };
  for (const flags_case& c : cases) {
    // The vector gets its full size before any node is linked, because the next pointers refer to
    // its own elements and growing it would leave them dangling.
    std::vector<elf_section_flag_name> list(c.names.size());
    for (size_t i = 0; i < c.names.size(); i++) {
      list[i].name = c.names[i].first;
      list[i].must_be_clear = c.names[i].second;
      list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    // The request holds the computed masks, so sharing one between cases would apply the first
    // case's names to all the later ones.
    elf_section_flag_request request{0, 0, list.empty() ? nullptr : list.data(), false};
    asection* s = kam_find_section(f, c.section);
    ASSERT_NE(s, nullptr) << c.section;
    EXPECT_EQ(_kam_elf_match_section_flag_names(&fx.info, &request, s), c.admitted)
        << c.section << " with " << c.names.size() << " names";
    // This holds for refused sections and for the empty list too: being initialised says that the
    // names were resolved, not that the section matched.
    EXPECT_TRUE(request.initialised);
  }
  EXPECT_TRUE(fx.log.empty());

  // The masks are made once, on the first section offered, and serve every
  // later one.
  elf_section_flag_name ro[2] = {{&ro[1], "SHF_ALLOC", false, false},
                                 {nullptr, "SHF_WRITE", true, false}};
  elf_section_flag_request once{0, 0, ro, false};
  EXPECT_TRUE(_kam_elf_match_section_flag_names(&fx.info, &once, kam_find_section(f, ".rodata")));
  // SHF_ALLOC is 0x2 and SHF_WRITE is 0x1 in the ELF header flags; must_be_clear decides which of
  // the two masks a name's bit goes into.
  EXPECT_EQ(once.only_with_flags, 0x2u);
  EXPECT_EQ(once.not_with_flags, 0x1u);
  EXPECT_TRUE(ro[0].valid && ro[1].valid);
  ro[0].name = "SHF_SHINY";  // no longer looked up
  EXPECT_FALSE(_kam_elf_match_section_flag_names(&fx.info, &once, kam_find_section(f, ".data")));
  // A failed lookup would also have returned false, so the empty log is what shows that .data was
  // refused by the stored masks.
  EXPECT_TRUE(fx.log.empty());

  // A name that is no flag fails the admission with the message, for every
  // section offered, and the record stays unmade.
  elf_section_flag_name unknown[2] = {{&unknown[1], "SHF_ALLOC", false, false},
                                      {nullptr, "SHF_SHINY", false, false}};
  // Both sections offered below have SHF_ALLOC, so only the unknown second name can cause the
  // refusals.
  elf_section_flag_request bad{0, 0, unknown, false};
  EXPECT_FALSE(_kam_elf_match_section_flag_names(&fx.info, &bad, kam_find_section(f, ".data")));
  EXPECT_FALSE(_kam_elf_match_section_flag_names(&fx.info, &bad, kam_find_section(f, ".text")));
  EXPECT_FALSE(bad.initialised);
  // One message per call: as the request stays uninitialised, the second call looks the names up
  // again.
  ASSERT_EQ(fx.log.size(), 2u);
  EXPECT_NE(fx.log[0].find("unrecognized INPUT_SECTION_FLAG %s\n"), std::string::npos) << fx.log[0];
}

}  // namespace

namespace {

// GOT offsets for counted references: referenced locals first, in file
// order, then referenced entries; the rest get all ones.
TEST(GotOffsets, ReferencedSymbolsTakeConsecutiveEntries) {
  if (!elflinktest::have_tools()) GTEST_SKIP() << "clang or llvm tools not found";
  vktest::scratch_dir dir;
  elflinktest::link_fixture fx;
  bool ok = false;
  kam* f = fx.add_file(elflinktest::assemble(dir, "g.o",
                                             "  .text\na:\n  blr\nb:\n  blr\n"
                                             "  .globl g1, g2, g3\ng1:\n  blr\ng2:\n  blr\n"
                                             "g3:\n  blr\n"),
                       kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx.info.inputs = f;
  fx.info.output = fx.output;
  elf_object_record* od = elf_object_of(f);
  // In a symbol table header sh_info is one more than the index of the last local symbol, so it
  // counts the locals including the null symbol at index 0.
  const uint64_t locals = od->symtab_hdr.sh_info;
  // With at least three locals, indexes 1 and locals - 1 are different slots.
  ASSERT_GE(locals, 3u);
  std::vector<elf_slot_value> counts(locals);
  for (auto& c : counts) c.refcount = 0;
  // A count of 2 still takes a single entry: the next referenced local is expected just one entry
  // further on.
  counts[1].refcount = 2;
  counts[locals - 1].refcount = 1;
  void* saved = od->local_got;
  od->local_got = counts.data();
  fx.find("g1")->got_slot.refcount = 1;
  fx.find("g2")->got_slot.refcount = 0;
  fx.find("g3")->got_slot.refcount = 3;
  ASSERT_TRUE(elf_gc_assign_got_offsets(fx.output, &fx.info));
  // The vector is destroyed before the fixture, so the record must not go on pointing into it.
  od->local_got = saved;

  const elf_backend_data* bed = elf_backend_of(fx.output);
  const uint64_t entry = bed->got_entry_bytes != nullptr ? bed->got_entry_bytes(fx.output) : 8;
  // The header's bytes are skipped only when the backend does not set ELF_BE_WANT_GOT_PLT. With a
  // start of 0 and entries of 8 bytes, the locals get 0 and 8 and the globals 16 and 24.
  const uint64_t start = (bed->flags & ELF_BE_WANT_GOT_PLT) ? 0 : bed->got_header_bytes;
  EXPECT_EQ(counts[0].offset, ~uint64_t{0});
  EXPECT_EQ(counts[1].offset, start);
  EXPECT_EQ(counts[locals - 1].offset, start + entry);
  EXPECT_EQ(fx.find("g2")->got_slot.offset, ~uint64_t{0});
  const uint64_t g1 = fx.find("g1")->got_slot.offset, g3 = fx.find("g3")->got_slot.offset;
  // The test leaves open which of g1 and g3 comes first, and requires only that they fill the two
  // entries after the locals.
  EXPECT_EQ(std::min(g1, g3), start + 2 * entry);
  EXPECT_EQ(std::max(g1, g3), start + 3 * entry);
}

}  // namespace
