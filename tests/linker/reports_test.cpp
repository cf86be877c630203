// The reports written after a link, at library level: the memory-usage
// table, the cross-reference listing's order, the build-id styles and the
// constructor-set priorities.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linker/buildid.h"
#include "linker/cref.h"
#include "linker/ctor_sets.h"
#include "linker/ldmap.h"
#include "linker/object_only.h"
#include "common/testutil.h"
#include "linker_test_util.h"
#include "objfile/arch.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "linker/script/tokens.h"
#include "objfile/linkhash.h"
#include "objfile/reloc_names.h"

namespace {

using linkertest::FrontEnd;

// Feeds hand-built regions, symbols, sections and file handles straight into the linker's report
// and bookkeeping calls, then compares the resulting text, statements and lists with expected
// values. No link is run, so each test fills only the fields its calls need. Regions, cross
// references and constructor sets live in state shared by the whole process, so the fixture clears
// them on both sides of a test. The front end is set up before those resets and torn down after
// them. Tests that change other global settings put several of them back themselves.
class Reports : public FrontEnd {
 protected:
  void SetUp() override {
    FrontEnd::SetUp();
    lang_regions_reset();
    cref_reset_for_tests();
    ctorset_reset_for_tests();
  }
  void TearDown() override {
    lang_regions_reset();
    cref_reset_for_tests();
    ctorset_reset_for_tests();
    FrontEnd::TearDown();
  }
};

// Finds or creates the region and sets its bounds. Usage is not stored as such: it is the distance
// of current from origin, so 8 bytes used at origin 0x20000000 leave current at 0x20000008.
lang_region_record* region(const char* name, kam_vma origin, uint64_t length, uint64_t used) {
  lang_region_record* r = lang_region_get(name, true);
  r->origin = origin;
  r->length = length;
  r->current = origin + used;
  return r;
}

std::string usage_report() {
  testing::internal::CaptureStdout();
  lang_region_usage_report();
  // The report goes through C stdio, so its buffer is pushed out to the redirected stream before
  // the captured text is read.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

constexpr char kHeader[] = "Memory region         Used Size  Region Size  %age Used\n";

TEST_F(Reports, MemoryUsageLines) {
  struct row {
    const char* name;
    uint64_t length, used;
    const char* line;
  };
  const uint64_t kib = 1024, mib = kib * kib, gib = mib * kib;
  // A size is printed in the largest unit that divides it exactly: 4660 is no multiple of 1024 and
  // stays in bytes, while 256 * 1024 becomes 256 KB. The percentage is used over length, so 4660 /
  // 65536 gives 7.11%. A region of length zero has no percentage, and its line ends after the
  // size. The 4 GB row needs 64-bit arithmetic.
  const row rows[] = {
      {"RAM", 64 * kib, 4660, "             RAM:        4660 B        64 KB      7.11%\n"},
      {"FLASH", mib, 256 * kib, "           FLASH:        256 KB         1 MB     25.00%\n"},
      {"EMPTY", 0, 0, "           EMPTY:           0 B          0 B\n"},
      {"BIG", 4 * gib, 3 * gib, "             BIG:          3 GB         4 GB     75.00%\n"},
  };
  std::string expected = kHeader;
  for (const row& r : rows) {
    region(r.name, 0x1000, r.length, r.used);
    expected += r.line;
  }
  EXPECT_EQ(usage_report(), expected);
}

// The catch-all region is left out wherever the list holds it, and every
// region the script declared is shown, the last one included.
TEST_F(Reports, MemoryUsageSkipsOnlyTheDefaultRegion) {
  lang_region_get("*default*", false);
  region("ROM", 0x10000000, 64 * 1024, 100);
  region("RAM", 0x20000000, 1024 * 1024, 8);
  EXPECT_EQ(usage_report(), std::string(kHeader) +
                                "             ROM:         100 B        64 KB      0.15%\n"
                                "             RAM:           8 B         1 MB      0.00%\n");
  // Starts a fresh list, so that the one declared region is both first and last. It is exactly
  // full, which must read 100.00%.
  lang_regions_reset();
  region("ONLY", 0, 4096, 4096);
  EXPECT_EQ(usage_report(),
            std::string(kHeader) + "            ONLY:          4 KB         4 KB    100.00%\n");
  lang_regions_reset();
  // With the default region alone, the header is still printed and no line follows it.
  lang_region_get("*default*", false);
  EXPECT_EQ(usage_report(), kHeader);
}

// --- Cross references ---------------------------------------------------------------------

kam_format_vector plain_vector() {
  kam_format_vector v{};
  v.name = "test-format";
  return v;
}
// Shared by the file records below, which keep its address. Two files agree on their format when
// they point here; a test that wants a mismatch points one of them at another vector.
const kam_format_vector kVector = plain_vector();

// An input file with one .text section. The section points back at the file inside the same
// object, so a record has to stay where it was built: a copy's section would still name the
// original as its owner.
struct file_rec {
  kam file{};
  asection text{};
  explicit file_rec(const char* name) {
    file.filename = name;
    file.target = &kVector;
    text.name = ".text";
    text.owner = &file;
  }
};

// Definitions first, then commons, then references, each group newest first.
TEST_F(Reports, CrossReferenceGroupsFilesAndSortsNames) {
  file_rec a("a.o"), b("b.o"), c("c.o"), d("d.o");
  // The section passed with a symbol decides its group: a real section is a definition, the common
  // section a common, the undefined section a reference. The two references arrive as c.o, d.o and
  // must be listed as d.o, c.o.
  cref_add_entry("var", &a.file, &a.text, 0);
  cref_add_entry("var", &b.file, kam_com_section(), 0);
  cref_add_entry("var", &c.file, kam_und_section(), 0);
  cref_add_entry("var", &d.file, kam_und_section(), 0);
  cref_add_entry("_ZN2ns1fEi", &a.file, &a.text, 0);
  cref_add_entry("cfunc", &c.file, &c.text, 0);
  link_args.demangling = true;
  const std::string pad(50, ' ');
  const std::string head = "\nCross Reference Table\n\nSymbol" + std::string(44, ' ') + "File\n";
  testing::internal::CaptureStderr();
  std::string listing = linkertest::capture([](FILE* f) { cref_print_table(f); });
  testing::internal::GetCapturedStderr();  // no link table: each name is reported missing
  // File names start at column 50, so each symbol is padded to that width: "cfunc" takes 45 spaces
  // and "ns::f(int)" takes 40. Further files of the same symbol get a blank name column.
  EXPECT_EQ(listing, head + "cfunc" + std::string(45, ' ') + "c.o\n" + "ns::f(int)" +
                         std::string(40, ' ') + "a.o\n" + "var" + std::string(47, ' ') + "a.o\n" +
                         pad + "b.o\n" + pad + "d.o\n" + pad + "c.o\n");
  // Sorting follows the name as shown. Demangled, ns::f(int) falls between cfunc and var; raw,
  // _ZN2ns1fEi comes first because '_' sorts before 'c'. The same table is printed twice, so the
  // order has to be worked out anew for each listing.
  link_args.demangling = false;
  testing::internal::CaptureStderr();
  listing = linkertest::capture([](FILE* f) { cref_print_table(f); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(listing.substr(head.size(), 11), "_ZN2ns1fEi ");
}

// A library that was not needed leaves nothing behind; one that was keeps
// its entries.
TEST_F(Reports, CrossReferenceCheckpoints) {
  file_rec a("a.o"), lib("libx.so");
  const auto listing = [] {
    testing::internal::CaptureStderr();
    std::string s = linkertest::capture([](FILE* f) { cref_print_table(f); });
    testing::internal::GetCapturedStderr();
    return s;
  };
  // The last argument picks the step: 0 opens a checkpoint, 1 drops what was added since, 2 keeps
  // it. Another value, such as the 3 tried at the end, returns false.
  EXPECT_TRUE(cref_checkpoint(&lib.file, 0));
  cref_add_entry("x", &lib.file, &lib.text, 0);
  EXPECT_TRUE(cref_checkpoint(&lib.file, 1));
  EXPECT_NE(listing().find("No symbols\n"), std::string::npos);

  cref_add_entry("y", &a.file, kam_und_section(), 0);
  const std::string before = listing();
  // This round touches both an existing name and a new one. Dropping it must take lib's record off
  // y while leaving a.o's, and must remove z altogether, so the listing equals the earlier one to
  // the byte.
  EXPECT_TRUE(cref_checkpoint(&lib.file, 0));
  cref_add_entry("y", &lib.file, &lib.text, 0);
  cref_add_entry("z", &lib.file, &lib.text, 0);
  EXPECT_TRUE(cref_checkpoint(&lib.file, 1));
  EXPECT_EQ(listing(), before);

  EXPECT_TRUE(cref_checkpoint(&lib.file, 0));
  cref_add_entry("z", &lib.file, &lib.text, 0);
  EXPECT_TRUE(cref_checkpoint(&lib.file, 2));
  EXPECT_NE(listing().find("z "), std::string::npos);
  EXPECT_FALSE(cref_checkpoint(&lib.file, 3));
}

// A table that can take no more names or records fails the link with one
// message per lost reference and keeps what it has.
TEST_F(Reports, CrossReferenceTableFull) {
  file_rec a("a.o"), b("b.o"), c("c.o");
  // Room for one name and two file records. The name x and its records for a.o and b.o fill the
  // table, so y fails on the name and c.o fails on the record.
  cref_limit_for_tests(1, 2);
  link_config.output_ok = true;
  testing::internal::CaptureStderr();
  cref_add_entry("x", &a.file, &a.text, 0);
  cref_add_entry("y", &a.file, kam_und_section(), 0);  // a second name
  cref_add_entry("x", &b.file, kam_und_section(), 0);
  cref_add_entry("x", &c.file, kam_und_section(), 0);  // a third record
  // Repeating a file already recorded for x needs no new record, so it succeeds in a full table
  // and adds no third message.
  cref_add_entry("x", &b.file, kam_und_section(), 0);  // b.o's record is there
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vk: cref_hash_lookup failed: memory exhausted\n"
            "vk: cref alloc failed: memory exhausted\n");
  EXPECT_FALSE(link_config.output_ok);
  testing::internal::CaptureStderr();
  const std::string listing = linkertest::capture([](FILE* f) { cref_print_table(f); });
  testing::internal::GetCapturedStderr();
  const std::string pad(50, ' ');
  EXPECT_NE(listing.find("x" + std::string(49, ' ') + "a.o\n" + pad + "b.o\n"), std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("c.o"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("y "), std::string::npos) << listing;
  link_config.output_ok = true;
}

// --- Build-id styles --------------------------------------------------------------------

TEST_F(Reports, BuildIdStyles) {
  struct style_case {
    const char* style;
    bool valid;
    uint64_t size;
  };
  // Validity and size are separate answers. A style starting with 0x counts as valid, but its size
  // is zero when the digits are odd in number, absent or not hexadecimal. Dashes and colons
  // between bytes are skipped: 0x0123-4567:89ab has 12 digits and so 6 bytes. Style names are
  // case-sensitive, which is why SHA1 is refused.
  const style_case cases[] = {
      {"md5", true, 16},           {"sha1", true, 20},   {"uuid", true, 16},
      {"0x0123-4567:89ab", true, 6}, {"0x123", true, 0},   {"0x", true, 0},
      {"0x12zz", true, 0},         {"tree", false, 0},   {"SHA1", false, 0},
  };
  for (const style_case& c : cases) {
    EXPECT_EQ(buildid_style_valid(c.style), c.valid) << c.style;
    EXPECT_EQ(buildid_payload_size(c.style), c.size) << c.style;
  }
  unsigned char bytes[6] = {};
  // The hexadecimal style takes its bytes from the style text, and upper-case digits are accepted
  // as well. Neither this style nor uuid needs the arguments passed as null here.
  ASSERT_TRUE(buildid_fill_bits(nullptr, "0x0123-4567:89AB", nullptr, bytes, 6));
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 6),
            (std::vector<unsigned char>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}));
  // A uuid is made afresh on each call, so two fills must not match.
  unsigned char r1[16] = {}, r2[16] = {};
  ASSERT_TRUE(buildid_fill_bits(nullptr, "uuid", nullptr, r1, 16));
  ASSERT_TRUE(buildid_fill_bits(nullptr, "uuid", nullptr, r2, 16));
  EXPECT_NE(memcmp(r1, r2, 16), 0);
}

// --- Constructor sets -------------------------------------------------------------------

TEST_F(Reports, ConstructorPriorities) {
  struct prio_case {
    const char* name;
    int priority;
  };
  const prio_case cases[] = {
      {"_GLOBAL_$I$65535", 65535}, {"__GLOBAL_.D.100foo", 100}, {"GLOBAL_$I$0", 0},
      {"_GLOBAL_$I.1", -1},        {"_GLOBAL_$X$1", -1},         {"_GLOBAL_$I$x", -1},
      {"ctor", -1},                {nullptr, -1},                {"_GLOBAL_", -1},
  };
  for (const prio_case& c : cases)
    EXPECT_EQ(ctorset_name_priority(c.name), c.priority) << (c.name ? c.name : "(none)");
  // The comparison answers whether the first element goes before the second, given each one's
  // position. The higher priority wins whatever the positions, and an element without a priority
  // ranks below one that has it. On a tie the earlier position goes first, which keeps equal
  // elements in order of arrival.
  ctorset_element hi{nullptr, "_GLOBAL_$I$65535", nullptr, 0};
  ctorset_element mid{nullptr, "_GLOBAL_$I$100", nullptr, 0};
  ctorset_element none{nullptr, nullptr, nullptr, 0};
  EXPECT_TRUE(ctorset_priority_cmp(&hi, 2, &mid, 0));
  EXPECT_TRUE(ctorset_priority_cmp(&mid, 1, &none, 0));
  EXPECT_TRUE(ctorset_priority_cmp(&none, 0, &none, 1));
  EXPECT_FALSE(ctorset_priority_cmp(&none, 1, &none, 0));
}

// Elements of one set must agree on the relocation and the file format.
TEST_F(Reports, ConstructorSetElementsThatDisagreeAreDropped) {
  kam_link_hash_entry set{};
  set.root.string = "__CTOR_LIST__";
  file_rec a("a.o"), b("b.o");
  kam_format_vector other = plain_vector();
  other.name = "other-format";
  // Only the format differs for b.o, so h fails on that check alone while its relocation agrees
  // with the set.
  b.file.target = &other;
  testing::internal::CaptureStderr();
  // The first element fixes the relocation and format for the set. g then differs in relocation
  // and h in format; each is reported and dropped. i matches f again and is taken, which shows
  // that a rejected element does not change what later ones are compared with.
  ctorset_add_element(&set, KAM_RELOC_CTOR, "f", &a.text, 0);
  ctorset_add_element(&set, KAM_RELOC_64, "g", &a.text, 8);
  ctorset_add_element(&set, KAM_RELOC_CTOR, "h", &b.text, 16);
  ctorset_add_element(&set, KAM_RELOC_CTOR, "i", &a.text, 24);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "vk: different relocs used in set __CTOR_LIST__\n"
            "vk: different object file formats composing set __CTOR_LIST__\n");
  EXPECT_FALSE(link_config.output_ok);
  ctorset_entry* s = ctorset_list();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->count, 2u);
  EXPECT_STREQ(s->elements->name, "f");
  EXPECT_STREQ(s->elements->next->name, "i");
}

// An undefined set becomes: . = ALIGN (size); SET = .; the count; one
// entry per element in priority order; a zero.  The map lists the set.
TEST_F(Reports, ConstructorSetTable) {
  vktest::scratch_dir dir;
  lang_engine_setup(false);
  kam* out = kam_open_for_writing(lang_pool_strdup(dir.file("out.o").c_str()), "elf64-powerpc");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kam_assign_format(out, kam_kind_object));
  // The set's table is built for this output file, so it must be in place before the data is
  // emitted. It is a 64-bit format, and the entries expected below are QUADs.
  link_info.output = out;
  kam_link_hash_entry set{}, defined_set{};
  set.root.string = "__CTOR_LIST__";
  set.type = link_sym_undefined;
  defined_set.root.string = "__DTOR_LIST__";
  defined_set.type = link_sym_defined;
  file_rec a("a.o");
  // Added in reverse of the wanted order, with offsets 0, 8 and 16 to tell them apart later.
  // ctor_plain has no digits where the priority belongs, so it ranks last.
  ctorset_add_element(&set, KAM_RELOC_CTOR, "_GLOBAL_$I$ctor_plain", &a.text, 0);
  ctorset_add_element(&set, KAM_RELOC_CTOR, "_GLOBAL_$I$100", &a.text, 8);
  ctorset_add_element(&set, KAM_RELOC_CTOR, "_GLOBAL_$I$65535", &a.text, 16);
  ctorset_add_element(&defined_set, KAM_RELOC_CTOR, "d", &a.text, 24);
  // Asks for priority order, and is switched off again at the end because it is a global setting.
  lang_constructors_sorted = true;
  std::string map = linkertest::capture([](FILE* f) {
    link_config.map_file = f;
    ctorset_emit_data();
    ctorset_emit_data();  // only once
    link_config.map_file = nullptr;
  });
  EXPECT_EQ(map,
            "\nSet                 Symbol\n\n"
            "__CTOR_LIST__       _GLOBAL_$I$65535\n"
            "__CTOR_LIST__       _GLOBAL_$I$100\n"
            "__CTOR_LIST__       _GLOBAL_$I$ctor_plain\n");
  std::vector<std::string> shape;
  // Reduces the statements to short strings: an assignment by its target, a data item by its width
  // and value. Plain numbers are printed bare and relocated entries as "+offset", so the count 3
  // cannot be confused with an address.
  for (lang_statement_union_type* st = constructor_list.head; st != nullptr; st = st->header.next) {
    if (st->header.kind == STMT_ASSIGNMENT) {
      shape.push_back(std::string("assign ") + st->assignment_statement.exp->assign.dst);
    } else if (st->header.kind == STMT_DATA) {
      const exp_tree_node* e = st->data_statement.exp;
      std::string item = st->data_statement.type == QUAD ? "QUAD " : "other ";
      item += e->type.node_class == etree_value ? std::to_string(e->value.value)
                                                : "+" + std::to_string(e->rel.value);
      shape.push_back(item);
    }
  }
  // The entries run +16, +8, +0, that is 65535, 100, then no priority. Nothing appears for
  // __DTOR_LIST__, which is already defined, and the second emit call adds no statements.
  EXPECT_EQ(shape, (std::vector<std::string>{"assign .", "assign __CTOR_LIST__", "QUAD 3",
                                             "QUAD +16", "QUAD +8", "QUAD +0", "QUAD 0"}));
  // The file record never sets this flag, so it comes from the constructor-set calls above.
  EXPECT_TRUE(a.text.flags & KAM_SEC_KEEP);
  // Cleared before the close, so that the global link state does not keep a pointer to a closed
  // handle.
  link_info.output = nullptr;
  kam_close_after_done(out);
  lang_constructors_sorted = false;
}

// --- Object-only lists --------------------------------------------------------------------

// Archive members are grouped by archive, in member order within a group;
// everything else keeps the order of arrival.
TEST_F(Reports, ObjectOnlyListOrder) {
  // The lists are global and hold pointers to the local handles of this test, so they are emptied
  // here and again before those handles go out of scope.
  cmdline_object_only_reset_for_tests();
  kam lib_a{}, lib_b{}, m300{}, m100{}, m200{}, b1{}, plain{};
  lib_a.filename = "liba.a";
  lib_b.filename = "libb.a";
  const auto member = [](kam* m, kam* archive, const char* name, uint64_t origin) {
    m->filename = name;
    m->archive = archive;
    m->origin = origin;
  };
  member(&m300, &lib_a, "x.o", 300);
  member(&m100, &lib_a, "y.o", 100);
  member(&b1, &lib_b, "z.o", 50);
  member(&m200, &lib_a, "w.o", 200);
  plain.filename = "p.o";
  // The arrival order is mixed on purpose. m200 comes last, after liba.a's group has been followed
  // by b1, and must still land between m100 and m300. A handle without an archive, or an entry
  // with only a name, goes to the files list instead.
  cmdline_object_only_list_append(CMDLINE_INPUT, nullptr, &m300);
  cmdline_object_only_list_append(CMDLINE_INPUT, nullptr, &plain);
  cmdline_object_only_list_append(CMDLINE_INPUT, nullptr, &m100);
  cmdline_object_only_list_append(CMDLINE_INPUT, nullptr, &b1);
  cmdline_object_only_list_append(CMDLINE_FILE_NAME, "t.obj-only.o", nullptr);
  cmdline_object_only_list_append(CMDLINE_INPUT, nullptr, &m200);
  std::vector<const kam*> order;
  for (cmdline_union_type* n = cmdline_object_only_archives(); n != nullptr; n = n->next)
    order.push_back(n->input);
  // Groups stand in the order their archives first arrived, and members within a group by
  // ascending origin: 100, 200, 300, then b1, although its origin is just 50.
  EXPECT_EQ(order, (std::vector<const kam*>{&m100, &m200, &m300, &b1}));
  cmdline_union_type* f = cmdline_object_only_files();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->input, &plain);
  ASSERT_NE(f->next, nullptr);
  EXPECT_STREQ(f->next->name, "t.obj-only.o");
  EXPECT_EQ(f->next->next, nullptr);
  // The second link takes exactly the listed members.
  kam again{};
  // A different handle with the same archive, name and origin as m100 is wanted, so the match does
  // not depend on the handle's address. Moving the origin to 400 is enough to make it unwanted,
  // even though the name still fits.
  member(&again, &lib_a, "y.o", 100);
  EXPECT_TRUE(cmdline_object_only_member_wanted(&lib_a, &again));
  again.origin = 400;
  EXPECT_FALSE(cmdline_object_only_member_wanted(&lib_a, &again));
  cmdline_object_only_reset_for_tests();
}

}  // namespace
