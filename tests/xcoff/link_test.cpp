// Adding XCOFF inputs to a link: the XCOFF link table and its small
// services, objects cut into csects (in an XCOFF link and in an ELF link),
// shared objects read through their .loader section, and the refusals and
// diagnostics of damaged inputs.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

// A link in progress: an output of the given target and its table.
struct link_setup {
  kam* out = nullptr;
  kam_link_callback_table callbacks{};
  kam_link_info info{};
  std::vector<kam*> inputs;
  explicit link_setup(const char* target) {
    // The target name decides which kind of link table the tests get, because the table is made by
    // the output's own target. The output path is /dev/null, as these tests look only at the state
    // in memory.
    out = kam_open_for_writing("/dev/null", target);
    EXPECT_NE(out, nullptr);
    // Constructors cannot use the ASSERT macros, which return from the function, so failures here
    // are only recorded.
    EXPECT_TRUE(kam_assign_format(out, kam_kind_object));
    info.callbacks = &callbacks;
    info.output = out;
    info.hash = out->target->new_link_table(out);
    EXPECT_NE(info.hash, nullptr);
  }
  // The output is closed last because releasing the table still takes it as an argument. The table
  // can be null if its creation failed in the constructor.
  ~link_setup() {
    for (kam* in : inputs) kam_close_after_done(in);
    if (info.hash != nullptr) info.hash->release(out);
    kam_close_after_done(out);
  }
  // Opens PATH and adds it; the input stays open with the link.
  bool add(const std::string& path, kam** opened = nullptr) {
    kam* in = kam_open_for_reading(path.c_str(), nullptr);
    if (in == nullptr) return false;
    // The handle is recorded before its format is known, so the destructor also closes inputs that
    // are refused.
    inputs.push_back(in);
    if (!kam_recognize_format(in, kam_kind_object) &&
        !kam_recognize_format(in, kam_kind_archive))
      return false;
    // Set before the symbols are added, so the caller gets the handle even when the add fails. The
    // damage test depends on this.
    if (opened != nullptr) *opened = in;
    // The link's input list runs through `link_data`.
    kam** tail = &info.inputs;
    while (*tail != nullptr) tail = reinterpret_cast<kam**>(&(*tail)->link_data);
    *tail = in;
    return in->target->add_link_symbols(in, &info);
  }
  // With the first flag false, a missing name gives a null pointer and no new entry, so looking a
  // name up does not alter the table.
  kam_link_hash_entry* find(const char* name) {
    return kam_link_symbol_find(info.hash, name, false, false, false);
  }
  // The cast holds only when the output is XCOFF, where each entry begins with the generic one.
  // Tests that link into ELF must stay with find().
  xcoff_link_hash_entry* xfind(const char* name) {
    return reinterpret_cast<xcoff_link_hash_entry*>(find(name));
  }
};

// Compiles SOURCE as NAME.c into a 32-bit XCOFF object NAME.o in DIR and returns its path. A
// compiler error is recorded as a failure, but the path is returned all the same. The name also
// matters to callers, as it shows up in expected archive member names.
std::string compile_xcoff(const vktest::scratch_dir& dir, const std::string& name,
                          const std::string& source, std::vector<std::string> flags = {}) {
  const std::string src = dir.file(name + ".c");
  const std::string out = dir.file(name + ".o");
  vktest::write_file(src, source);
  std::vector<std::string> argv = {"clang", "--target=powerpc-ibm-aix", "-fintegrated-as", "-c",
                                   src, "-o", out};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// --- The table's own services ---------------------------------------------------

TEST(XcoffLinkTable, EntriesFindRelocAndImportPaths) {
  objtest::reset_library();
  link_setup link("aixcoff-rs6000");
  ASSERT_NE(xcoff_link_table_of(&link.info), nullptr);
  // Making the link table marks the output as needing the full auxiliary header; nothing else has
  // touched it yet.
  EXPECT_TRUE(xcoff_data(link.out)->full_aouthdr);

  // Here the first flag is true, so the entry is created and shows the defaults the table gives to
  // a new symbol.
  auto* h = reinterpret_cast<xcoff_link_hash_entry*>(
      kam_link_symbol_find(link.info.hash, "fresh", true, true, false));
  ASSERT_NE(h, nullptr);
  // The index fields use -1 for "none yet", because 0 would be a valid index.
  EXPECT_EQ(h->output_index, -1);
  EXPECT_EQ(h->toc_offset, -1);
  EXPECT_EQ(h->loader_index, -1);
  EXPECT_EQ(h->toc_section, nullptr);
  EXPECT_EQ(h->descriptor, nullptr);
  EXPECT_EQ(h->loader_symbol, nullptr);
  EXPECT_EQ(h->flags, 0u);
  EXPECT_EQ(h->visibility, 0);
  EXPECT_EQ(h->storage_class, XMC_UA);

  // Lowest index at or above an address, over sorted relocations.
  const internal_reloc relocs[] = {{4, 0, 0, 0, 0}, {8, 0, 0, 0, 0}, {8, 0, 0, 0, 0},
                                   {12, 0, 0, 0, 0}};
  // Address 8 occurs at indices 1 and 2, and the lower one is wanted. Address 9 falls between 8
  // and 12 and gives 3. When nothing is high enough the answer is the count itself, as with 13
  // among four relocations or any address among none, so callers must compare the result with the
  // count before using it.
  const struct {
    uint64_t count;
    kam_vma address;
    uint64_t want;
  } finds[] = {{4, 8, 1}, {4, 9, 3}, {4, 0, 0}, {4, 13, 4}, {1, 5, 1}, {1, 4, 0}, {0, 4, 0}};
  for (const auto& f : finds)
    EXPECT_EQ(xcoff_find_reloc(relocs, f.count, f.address), f.want)
        << f.count << " relocations, address " << f.address;

  // The slash that separates the two parts is dropped, except for a file in the root directory,
  // where it is all there is of the directory. No slash gives an empty directory, and a trailing
  // slash gives an empty base.
  const struct {
    const char* path;
    const char* dir;
    const char* base;
  } paths[] = {{"/libc.a", "/", "libc.a"},
               {"libc.a", "", "libc.a"},
               {"/usr/lib/threads/libc.a", "/usr/lib/threads", "libc.a"},
               {"lib/", "lib", ""}};
  for (const auto& p : paths) {
    const char* dir = nullptr;
    const char* base = nullptr;
    ASSERT_TRUE(xcoff_split_import_path(link.out, p.path, &dir, &base));
    EXPECT_STREQ(dir, p.dir) << p.path;
    EXPECT_STREQ(base, p.base) << p.path;
  }

  // The archive records: one per archive, made on first use.
  kam other{};
  // A blank handle is enough, since the record is looked up by the handle's address. The second
  // call must give back the same record.
  xcoff_archive_info* a1 = xcoff_archive_info_for(&link.info, &other);
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(xcoff_archive_info_for(&link.info, &other), a1);
  EXPECT_EQ(a1->archive, &other);
  EXPECT_EQ(a1->import_file, nullptr);
}

TEST(XcoffLinkTable, CommonSymbolGetsItsPlaceAndTheDefinedFlag) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  link_setup link("aixcoff-rs6000");
  // With -fcommon the uninitialised variable becomes a common symbol instead of a definition in a
  // data csect.
  ASSERT_TRUE(link.add(compile_xcoff(dir, "c", "int shared_thing;\n", {"-fcommon"})))
      << kam_error_text(kam_current_error());
  kam_link_hash_entry* h = link.find("shared_thing");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->type, link_sym_common);
  EXPECT_EQ(h->common_size, 4u);
  EXPECT_EQ(link.xfind("shared_thing")->flags & xlh_defined, 0u);
  // Saved before the allocation, because that call turns the entry from common into defined. The
  // symbol has to stay in the section that was set aside for it.
  asection* common_section = h->common->section;
  ASSERT_TRUE(link.out->target->allocate_common_symbol(link.out, &link.info, h));
  EXPECT_EQ(h->type, link_sym_defined);
  EXPECT_EQ(h->def_section, common_section);
  EXPECT_NE(link.xfind("shared_thing")->flags & xlh_defined, 0u);
}

// --- Objects cut into csects -------------------------------------------------------

const char kProgram[] =
    "int counter = 5;\n"
    "extern int other(int);\n"
    "int twice(int x) { return other(x) * 2 + counter; }\n";

TEST(XcoffLinkAdd, ObjectInAnElfLinkEntersCsectsAndSymbols) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  link_setup link("elf64-powerpc");
  kam* in = nullptr;
  ASSERT_TRUE(link.add(compile_xcoff(dir, "a", kProgram), &in))
      << kam_error_text(kam_current_error());
  // An ELF output has a different kind of table, and the accessor reports that with a null
  // pointer. The checks below therefore use generic entries only.
  EXPECT_EQ(xcoff_link_table_of(&link.info), nullptr);

  // The descriptor "twice" is a csect of class XMC_DS, ".twice" a label in
  // the code csect, "counter" a csect of class XMC_RW.
  struct want {
    // A null section stands for a symbol that is expected to be undefined.
    const char* name;
    uint8_t type;
    const char* section;
  };
  // The call leaves two undefined names behind: the code symbol with the leading dot and the
  // descriptor without it.
  const want wants[] = {{"twice", link_sym_defined, ".ds"},
                        {".twice", link_sym_defined, ".pr"},
                        {"counter", link_sym_defined, ".rw"},
                        {"other", link_sym_undefined, nullptr},
                        {".other", link_sym_undefined, nullptr}};
  for (const auto& w : wants) {
    kam_link_hash_entry* h = link.find(w.name);
    ASSERT_NE(h, nullptr) << w.name;
    EXPECT_EQ(h->type, w.type) << w.name;
    if (w.section != nullptr) {
      EXPECT_STREQ(h->def_section->name, w.section) << w.name;
      // The csect sections belong to the input handle itself, next to the file sections they were
      // cut from.
      EXPECT_EQ(h->def_section->owner, in);
    }
  }
  // The code csect starts where the file's .text does and keeps its
  // relocations; the file sections are emptied.
  asection* text = kam_find_section(in, ".text");
  ASSERT_NE(text, nullptr);
  // The contents and relocations have moved to the csects. If the file section kept its size as
  // well, the same bytes would take part in the link twice.
  EXPECT_EQ(text->size, 0u);
  EXPECT_EQ(text->reloc_count, 0u);
  asection* code = link.find(".twice")->def_section;
  EXPECT_EQ(code->vma, 0u);
  EXPECT_GT(code->size, 0u);
  EXPECT_GT(code->reloc_count, 0u);
  EXPECT_EQ(code->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_RELOC),
            KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_RELOC);
  // Values are relative to the csect, not to the file section, and "counter" is a csect of its
  // own.
  EXPECT_EQ(link.find("counter")->def_value, 0u);
  EXPECT_EQ(link.find("counter")->def_section->size, 4u);
}

// clang makes no XCOFF64 objects: the test tree's builder does.
TEST(XcoffLinkAdd, Xcoff64ObjectsInBothKindsOfLink) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  builder b;
  b.is64 = true;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x20, 0x60), 0, {}, {}},
                {".data", STYP_DATA, 0x20, std::vector<uint8_t>(8, 0), 0, {}, {}}};
  // The table index is kept because the label below has to name the csect that contains it.
  const uint32_t code =
      b.add({"code", 0, 1, 0, C_HIDEXT, {b.csect_aux(0x20, (2 << 3) | XTY_SD, XMC_PR)}});
  // For a label (XTY_LD) the first argument is the index of the containing csect, not a length.
  // The label is at 0x8 in a csect that starts at 0, so its value in the link is 8.
  b.add({".fn", 0x8, 1, 0, C_EXT, {b.csect_aux(code, XTY_LD, XMC_PR)}});
  b.add({"counter", 0x20, 2, 0, C_EXT, {b.csect_aux(8, (3 << 3) | XTY_SD, XMC_RW)}});
  const uint32_t other = b.add({"other", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_DS)}});
  // Address 0x10 lies inside the "code" csect, which covers 0 to 0x20. The relocation must be
  // counted there, and .fn shares that csect.
  b.sections[0].relocs = {{0x10, other, 63, 0x00}};
  const std::string obj = dir.file("a64.o");
  xtest::write(obj, b.bytes());
  // The same object goes into a link of its own format, an ELF link and an XCOFF link of the other
  // size. Its symbols must come out the same in all three.
  for (const char* target : {"aixcoff64-rs6000", "elf64-powerpc", "aixcoff-rs6000"}) {
    SCOPED_TRACE(target);
    link_setup link(target);
    kam* in = nullptr;
    ASSERT_TRUE(link.add(obj, &in)) << kam_error_text(kam_current_error());
    EXPECT_EQ(link.find("counter")->type, link_sym_defined);
    EXPECT_EQ(link.find("counter")->def_section->size, 8u);
    EXPECT_EQ(link.find(".fn")->type, link_sym_defined);
    EXPECT_EQ(link.find(".fn")->def_value, 8u);
    EXPECT_EQ(link.find(".fn")->def_section->reloc_count, 1u);
    EXPECT_EQ(link.find("other")->type, link_sym_undefined);
    // Only an output of the object's own vector gets the linker's sections.
    const bool own = strcmp(target, in->target->name) == 0;
    EXPECT_EQ(kam_find_section(in, ".gl") != nullptr, own);
  }
}

// Covers what only a link into the object's own format does: pairing code symbols with
// descriptors, merging TOC entries and noting csects with special names.
TEST(XcoffLinkAdd, XcoffLinkMarksCallsDescriptorsAndSpecialCsects) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  link_setup link("aixcoff-rs6000");
  kam* in = nullptr;
  // The program defines _end itself, so that the link has a csect to record under that special
  // name.
  ASSERT_TRUE(link.add(compile_xcoff(dir, "a", std::string(kProgram) + "int _end = 1;\n"), &in))
      << kam_error_text(kam_current_error());
  xcoff_link_table* t = xcoff_link_table_of(&link.info);
  ASSERT_NE(t, nullptr);
  // The linker's own sections live in the first XCOFF input.
  for (asection* s : {t->loader_section, t->linkage_section, t->toc_section,
                      t->descriptor_section, t->debug_section}) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->owner, in);
  }
  xcoff_link_hash_entry* call = link.xfind(".other");
  ASSERT_NE(call, nullptr);
  EXPECT_NE(call->flags & xlh_called, 0u);
  EXPECT_NE(call->flags & xlh_referenced, 0u);
  // The pair is linked in both directions: .other leads to other and other leads back. Code that
  // changes one side has to keep the other in step.
  ASSERT_NE(call->descriptor, nullptr);
  EXPECT_EQ(call->descriptor, link.xfind("other"));
  EXPECT_NE(call->descriptor->flags & xlh_descriptor, 0u);
  EXPECT_EQ(call->descriptor->descriptor, call);

  xcoff_link_hash_entry* counter = link.xfind("counter");
  EXPECT_NE(counter->flags & xlh_defined, 0u);
  EXPECT_EQ(counter->storage_class, XMC_RW);
  // The TOC entry of "counter" is merged into the entry.
  ASSERT_NE(counter->toc_section, nullptr);
  // The TOC csect is remembered on the symbol it refers to, which is how a later TOC entry for the
  // same symbol is recognised.
  EXPECT_STREQ(counter->toc_section->name, ".tc");
  ASSERT_NE(t->special_sections[xcoff_special_end], nullptr);
  EXPECT_EQ(t->special_sections[xcoff_special_end], link.find("_end")->def_section);
}

TEST(XcoffLinkAdd, TocEntriesForOneSymbolAreMerged) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  link_setup link("aixcoff-rs6000");
  // The placeholder gives the two functions different names, geta and getb, so that the files
  // share nothing but the reference to "ext".
  const char* src = "extern int ext;\nint get%s(void) { return ext; }\n";
  char a[128], b[128];
  snprintf(a, sizeof a, src, "a");
  snprintf(b, sizeof b, src, "b");
  kam* first = nullptr;
  kam* second = nullptr;
  ASSERT_TRUE(link.add(compile_xcoff(dir, "a", a), &first));
  ASSERT_TRUE(link.add(compile_xcoff(dir, "b", b), &second));
  xcoff_link_hash_entry* ext = link.xfind("ext");
  ASSERT_NE(ext, nullptr);
  ASSERT_NE(ext->toc_section, nullptr);
  // The first file's TOC entry is the one that is kept.
  EXPECT_EQ(ext->toc_section->owner, first);
  // The second file's TOC entry for "ext" has no csect any more.
  xcoff_object_data* d = xcoff_data(second);
  // symbol_hashes and csects are parallel arrays over the raw symbol table. A merged entry still
  // names "ext" in the first but has a null pointer in the second, so code walking csects has to
  // expect nulls.
  bool dropped = false;
  for (uint64_t i = 0; i < d->raw_syment_count; i++)
    if (d->symbol_hashes[i] == ext && d->csects[i] == nullptr) dropped = true;
  EXPECT_TRUE(dropped);
  // In an ELF link the entries stay apart.
  link_setup elf("elf64-powerpc");
  ASSERT_TRUE(elf.add(compile_xcoff(dir, "a", a)));
  ASSERT_TRUE(elf.add(compile_xcoff(dir, "b", b)));
}

// Counts duplicate-definition reports.
int g_duplicates = 0;
// The callback gets no pointer to the test, so the count lives in a global that each test using it
// must reset first.
void note_duplicate(kam_link_info*, kam_link_hash_entry*, kam*, asection*, kam_vma) {
  g_duplicates++;
}

TEST(XcoffLinkAdd, SecondDefinitionsByStorageClass) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  struct dup_case {
    const char* name;
    const char* first;
    const char* second;
    const char* third;  // a later reference, or nullptr
    int reports;
    // Whether xlh_multiply_defined is still set at the end. It marks a duplicate that has not been
    // reported yet, so in the second case the report clears it.
    bool multiply_defined;
  };
  // In the last case "x" is first a data csect and then a function descriptor, so the storage
  // classes differ.
  const dup_case cases[] = {
      // Same class, no reference: set aside quietly, reported once at the
      // first later reference.
      {"same class", "int x = 1;\n", "int x = 2;\n", nullptr, 0, true},
      {"same class referenced later", "int x = 1;\n", "int x = 2;\n",
       "extern int x;\nint *px = &x;\n", 1, false},
      // Another class: the generic rule reports at once.
      {"other class", "int x = 1;\n", "int x(void) { return 0; }\n", nullptr, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_setup link("aixcoff-rs6000");
    // Installed before any input is added, because the reports come while symbols are being
    // entered.
    link.callbacks.on_duplicate_definition = note_duplicate;
    g_duplicates = 0;
    ASSERT_TRUE(link.add(compile_xcoff(dir, "d1", c.first)));
    ASSERT_TRUE(link.add(compile_xcoff(dir, "d2", c.second)));
    if (c.third != nullptr) {
      ASSERT_TRUE(link.add(compile_xcoff(dir, "d3", c.third)));
    }
    EXPECT_EQ(g_duplicates, c.reports);
    EXPECT_EQ((link.xfind("x")->flags & xlh_multiply_defined) != 0, c.multiply_defined);
    // Whatever is reported, the first definition stays in the table.
    EXPECT_EQ(link.find("x")->def_section->owner, link.inputs[0]);
  }
}

TEST(XcoffLinkAdd, FunctionLineNumbersAreCounted) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  builder b;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x40, 0x60), 0, {}, {}}};
  const uint32_t code = b.add({"code", 0, 1, 0, C_HIDEXT,
                               {b.csect_aux(0x40, (2 << 3) | XTY_SD, XMC_PR)}});
  const uint32_t fn = b.add({".fn", 0, 1, COFF_DT_FCN, C_EXT,
                             {b.fcn_aux(0x20, 0, 0), b.csect_aux(code, XTY_LD, XMC_PR)}});
  const uint32_t g = b.add({".g", 0x20, 1, COFF_DT_FCN, C_EXT,
                            {b.fcn_aux(0x20, 0, 0), b.csect_aux(code, XTY_LD, XMC_PR)}});
  b.sections[0].lines = {{fn, 0}, {4, 1}, {8, 2}, {g, 0}, {0x24, 1}};
  // This first pass is made only for its side effect of filling line_offsets. The function entries
  // need the file offset of their line numbers, which is not known until the layout is done.
  // Exchanging one auxiliary entry for another of the same size does not move anything, so the
  // offsets still hold when the bytes are made again.
  b.bytes();
  const uint64_t at = b.line_offsets[0];
  b.symbols[1].auxes[0] = b.fcn_aux(0x20, at, 0);
  // The run of .fn has three entries of 6 bytes each in XCOFF32, so the run of .g begins 18 bytes
  // later.
  b.symbols[2].auxes[0] = b.fcn_aux(0x20, at + 3 * 6, 0);
  const std::string path = dir.file("lines.o");
  xtest::write(path, b.bytes());
  link_setup link("aixcoff-rs6000");
  kam* in = nullptr;
  ASSERT_TRUE(link.add(path, &in)) << kam_error_text(kam_current_error());
  xcoff_object_data* d = xcoff_data(in);
  // The opening entry with the symbol index is counted, so two source lines give 3 and one gives
  // 2.
  EXPECT_EQ(d->lineno_counts[fn], 3u);
  EXPECT_EQ(d->lineno_counts[g], 2u);
  asection* csect = link.find(".fn")->def_section;
  // The csect's line position is that of its first function, .fn. The csect holds both functions.
  EXPECT_EQ(coff_section_data(csect)->line_filepos, static_cast<file_ptr>(at));
  // Stripped links read no line numbers.
  link_setup stripped("aixcoff-rs6000");
  // Has to be set before the add, because the lines are counted while the symbols are read.
  stripped.info.strip = kam_strip_debugger;
  kam* in2 = nullptr;
  ASSERT_TRUE(stripped.add(path, &in2));
  EXPECT_EQ(xcoff_data(in2)->lineno_counts[fn], 0u);
}

// --- Shared objects -----------------------------------------------------------------

struct loader_symbol {
  // Names of up to eight bytes are stored in the symbol itself and longer ones in the string
  // table, so the length of a name decides which path a test takes.
  std::string name;
  uint32_t value;
  uint8_t type;
  uint8_t smclas;
};

// A .loader section of XCOFF32 with the given symbols (long names go to
// the loader string table).
struct loader_reloc {
  uint32_t address;
  // Indices 0, 1 and 2 stand for the .text, .data and .bss sections, and loader symbols start at
  // 3. Index 3 therefore means the first symbol in the list.
  int32_t symbol_index;
};

// The parts follow one another: a 32-byte header, 24 bytes per symbol, 12 per relocation, the
// import names and the strings. With four symbols and one relocation, the relocations start at 128
// and the import names at 140. The header is filled in last, when the offsets are known.
std::vector<uint8_t> loader_bytes(const std::vector<loader_symbol>& syms,
                                  const std::vector<loader_reloc>& relocs = {}) {
  std::vector<uint8_t> strings;
  std::vector<uint8_t> b(32 + 24 * syms.size() + 12 * relocs.size(), 0);
  for (size_t i = 0; i < relocs.size(); i++) {
    const size_t at = 32 + 24 * syms.size() + 12 * i;
    xtest::put32(b, at, relocs[i].address);
    xtest::put32(b, at + 4, static_cast<uint32_t>(relocs[i].symbol_index));
    // The high byte 0x1f is the bit length less one, 31 for a 32-bit field, and the low byte 0 is
    // the type R_POS.
    xtest::put16(b, at + 8, 0x1f00);
    xtest::put16(b, at + 10, 2);
  }
  for (size_t i = 0; i < syms.size(); i++) {
    const size_t at = 32 + 24 * i;
    const loader_symbol& s = syms[i];
    if (s.name.size() <= 8) {
      // The buffer starts out zeroed, which pads short names. A name of exactly eight bytes has no
      // terminator.
      memcpy(&b[at], s.name.data(), s.name.size());
    } else {
      // The first four name bytes stay zero, which marks the next four as a string table offset.
      // The offset points past the two-byte length in front of the string. In kExports
      // "absolute_value" gets 2 and takes up 17 bytes with its length and terminator, so
      // "data_item" gets 19.
      xtest::put32(b, at + 4, strings.size() + 2);
      strings.push_back(static_cast<uint8_t>((s.name.size() + 1) >> 8));
      strings.push_back(static_cast<uint8_t>(s.name.size() + 1));
      strings.insert(strings.end(), s.name.begin(), s.name.end());
      strings.push_back(0);
    }
    xtest::put32(b, at + 8, s.value);
    // The section number 0xffff is -1, which means an absolute symbol.
    xtest::put16(b, at + 12, s.smclas == XMC_XO ? 0xffff : 2);
    b[at + 14] = s.type;
    b[at + 15] = s.smclas;
  }
  const uint64_t impoff = b.size();
  // One import entry made of path, file and member, each ending in a zero byte. The first entry is
  // the library search path and has no file or member. The zeros are appended one by one because a
  // literal with zeros inside would be cut at the first.
  const std::string imports = std::string("/usr/lib") + '\0' + '\0' + '\0';
  b.insert(b.end(), imports.begin(), imports.end());
  const uint64_t stoff = b.size();
  b.insert(b.end(), strings.begin(), strings.end());
  xtest::put32(b, 0, 1);
  xtest::put32(b, 4, syms.size());
  xtest::put32(b, 8, relocs.size());
  xtest::put32(b, 12, imports.size());
  xtest::put32(b, 16, 1);
  xtest::put32(b, 20, impoff);
  xtest::put32(b, 24, strings.size());
  // Without long names there is no string table, and its offset is 0 as well as its length.
  xtest::put32(b, 28, strings.empty() ? 0 : stoff);
  return b;
}

// An XCOFF32 shared object whose .loader section holds LOADER.
std::vector<uint8_t> shared_object(const std::vector<uint8_t>& loader) {
  builder b;
  builder::section text;
  text.name = ".text";
  text.flags = STYP_TEXT;
  text.data = std::vector<uint8_t>(8, 0);
  builder::section ld;
  ld.name = ".loader";
  ld.flags = STYP_LOADER;
  ld.data = loader;
  b.sections = {text, ld};
  std::vector<uint8_t> bytes = b.bytes();
  // The flags are at byte 18 of the XCOFF32 file header. They are patched in the finished bytes so
  // that the file is taken for a shared object.
  xtest::put16(bytes, 18, xtest::get16(bytes, 18) | F_SHROBJ | F_EXEC);
  return bytes;
}

constexpr uint8_t kSD = XTY_SD, kER = XTY_ER;
// Other tests depend on this order. The damaged name offset is written into the second entry,
// which needs a name long enough for the string table, and the relocation tests reach "func" as
// index 3 and "imported" as index 6.
const std::vector<loader_symbol> kExports = {
    {"func", 0x100, uint8_t(kSD | loader_sym_export), XMC_DS},
    {"absolute_value", 0x1234, uint8_t(kSD | loader_sym_export | loader_sym_weak), XMC_XO},
    {"data_item", 0x200, uint8_t(kSD | loader_sym_export), XMC_RW},
    {"imported", 0, uint8_t(kER | loader_sym_import), XMC_DS},
};

TEST(XcoffLinkShared, ExportsEnterTheTableWithAnImportFile) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string lib = dir.file("libs.so");
  xtest::write(lib, shared_object(loader_bytes(kExports)));
  link_setup link("aixcoff-rs6000");
  kam* in = nullptr;
  ASSERT_TRUE(link.add(lib, &in)) << kam_error_text(kam_current_error());
  // None of its own sections is left; the linker's sections went into it.
  for (asection* s = in->sections; s != nullptr; s = s->next) {
    // The sections still on the list are the ones the linker made in memory, which it puts into
    // the first XCOFF input.
    EXPECT_NE(s->flags & KAM_SEC_IN_MEMORY, 0u) << s->name;
    EXPECT_STRNE(s->name, ".text");
  }

  xcoff_link_hash_entry* func = link.xfind("func");
  ASSERT_NE(func, nullptr);
  // A definition in a shared object does not make the generic entry defined. It stays undefined,
  // with the library as owner, and only the flag records that the library provides it.
  EXPECT_EQ(func->root.type, link_sym_undefined);
  EXPECT_EQ(func->root.undef_owner, in);
  EXPECT_EQ(func->flags & (xlh_defined_shared | xlh_descriptor),
            xlh_defined_shared | xlh_descriptor);
  // "func" is exported with class XMC_DS, a descriptor, so the code symbol .func gets an entry as
  // well although the library does not list it.
  ASSERT_NE(func->descriptor, nullptr);
  EXPECT_STREQ(func->descriptor->root.root.string, ".func");
  EXPECT_EQ(func->descriptor->storage_class, XMC_PR);
  EXPECT_NE(func->descriptor->flags & xlh_defined_shared, 0u);

  xcoff_link_hash_entry* abs = link.xfind("absolute_value");
  ASSERT_NE(abs, nullptr);
  // An absolute export carries its value with it, so unlike "func" it is defined right away, and
  // weakly because of its flag.
  EXPECT_EQ(abs->root.type, link_sym_weak_defined);
  EXPECT_EQ(abs->root.def_section, kam_abs_section());
  EXPECT_EQ(abs->root.def_value, 0x1234u);
  // The XMC_XO export is treated as a descriptor just like "func", whereas "data_item" of class
  // XMC_RW is not.
  EXPECT_NE(abs->flags & xlh_descriptor, 0u);

  xcoff_link_hash_entry* data = link.xfind("data_item");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->flags & (xlh_defined_shared | xlh_descriptor), xlh_defined_shared);
  // What is not exported stays out.
  EXPECT_EQ(link.find("imported"), nullptr);

  xcoff_link_table* t = xcoff_link_table_of(&link.info);
  ASSERT_NE(t->imports, nullptr);
  EXPECT_STREQ(t->imports->path, dir.path().c_str());
  EXPECT_STREQ(t->imports->file, "libs.so");
  // The member is empty because the library was named directly and did not come from an archive.
  EXPECT_STREQ(t->imports->member, "");
  EXPECT_EQ(xcoff_data(in)->import_file_id, 1u);

  // An ordinary definition takes over from the shared one.
  ASSERT_TRUE(link.add(compile_xcoff(dir, "def", "int data_item = 3;\n")));
  // The pointer taken before the second add is still good, because the entry is updated in place.
  EXPECT_EQ(data->root.type, link_sym_defined);
  EXPECT_STREQ(data->root.def_section->name, ".rw");
  EXPECT_NE(data->flags & xlh_defined, 0u);
}

// One refused library: the output it is linked into, its .loader bytes and the exact message. The
// loader bytes are ignored when with_loader is false.
struct refusal_case {
  const char* name;
  const char* target;  // the output's
  std::vector<uint8_t> loader;
  bool with_loader;
  const char* message;  // after "<path>: "
};

TEST(XcoffLinkShared, RefusalsAndDamagedLoaderSections) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  std::vector<uint8_t> good = loader_bytes(kExports);
  std::vector<uint8_t> many_symbols = good;
  // Byte 4 of the loader header is the symbol count. At 24 bytes each, this many symbols cannot
  // fit in the section.
  xtest::put32(many_symbols, 4, 0x10000000);  // symbols far past the end
  std::vector<uint8_t> far_strings = good;
  // Byte 28 is the offset of the string table. It is so close to the 32-bit limit that adding a
  // length of 16 or more would wrap in 32-bit arithmetic.
  xtest::put32(far_strings, 28, 0xfffffff0);
  std::vector<uint8_t> bad_name = good;
  // The second symbol starts at 32 + 24, and its string offset is 4 bytes in. The value 0x7000 is
  // the 28672 in the expected message.
  xtest::put32(bad_name, 32 + 24 + 4, 0x7000);  // a name offset past the strings
  // Twenty bytes are less than the 32 of the header, so not even the header can be read.
  std::vector<uint8_t> short_header(good.begin(), good.begin() + 20);
  const refusal_case cases[] = {
      {"elf output", "elf64-powerpc", good, true,
       "XCOFF shared object when not producing XCOFF output"},
      {"no loader", "aixcoff-rs6000", {}, false, "dynamic object with no .loader section"},
      {"symbols past the end", "aixcoff-rs6000", many_symbols, true,
       ".loader section header names data beyond its end"},
      {"strings past the end", "aixcoff-rs6000", far_strings, true,
       ".loader section header names data beyond its end"},
      {"name past the strings", "aixcoff-rs6000", bad_name, true,
       "loader symbol name offset 28672 out of range"},
      {"header cut short", "aixcoff-rs6000", short_header, true,
       ".loader section is too small for its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lib = dir.file("lib.so");
    std::vector<uint8_t> bytes;
    if (c.with_loader) {
      bytes = shared_object(c.loader);
    } else {
      builder b;
      builder::section text;
      text.name = ".text";
      text.flags = STYP_TEXT;
      text.data = std::vector<uint8_t>(8, 0);
      b.sections = {text};
      bytes = b.bytes();
      // Still flagged as shared, so the missing .loader section is what gets the file refused.
      xtest::put16(bytes, 18, xtest::get16(bytes, 18) | F_SHROBJ);
    }
    xtest::write(lib, bytes);
    link_setup link(c.target);
    // The capture starts after the link is set up. Comparing the whole text also proves that
    // nothing further is reported.
    objtest::reporter_capture cap;
    EXPECT_FALSE(link.add(lib));
    EXPECT_EQ(cap.text, lib + ": " + c.message + "\n");
  }
}

TEST(XcoffLinkShared, LoaderSymbolsAndRelocsAsDynamicOnes) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string lib = dir.file("libd.so");
  // .text is section 1; a .data section is missing, so index 1 is refused.
  xtest::write(lib, shared_object(loader_bytes(
                        kExports, {{0x10, 3}, {0x14, 0}, {0x18, 7}, {0x1c, 6}})));
  xtest::opened so(lib);
  ASSERT_NE(so.abfd, nullptr);
  kam* abfd = so.abfd;
  // Room for the four loader symbols and the null pointer that ends the list. The read returns 4,
  // without counting the null.
  ASSERT_EQ(abfd->target->dynsym_space_needed(abfd),
            static_cast<long>(5 * sizeof(asymbol*)));
  std::vector<asymbol*> syms(5);
  ASSERT_EQ(abfd->target->read_dynamic_symbols(abfd, syms.data()), 4);
  EXPECT_EQ(syms[4], nullptr);
  EXPECT_STREQ(syms[0]->name, "func");
  EXPECT_EQ(syms[0]->flags, KAM_SYM_GLOBAL);
  EXPECT_STREQ(syms[1]->name, "absolute_value");
  EXPECT_EQ(syms[1]->flags, KAM_SYM_WEAK);
  EXPECT_EQ(syms[1]->section, kam_abs_section());
  EXPECT_EQ(syms[1]->value, 0x1234u);
  // "imported" is still listed here, while adding the same library to a link leaves it out.
  EXPECT_EQ(syms[3]->flags, 0u);  // imported only

  ASSERT_EQ(abfd->target->dynreloc_space_needed(abfd),
            static_cast<long>(5 * sizeof(arelent*)));
  std::vector<arelent*> relocs(5);
  objtest::reporter_capture cap;
  // Less the three section indices, 3 is syms[0] and 6 is syms[3], while 0 is the .text section.
  // Index 7 would be a fifth symbol and there are four, so it draws a warning and is tied to the
  // absolute section. It still counts, which makes the result 4.
  ASSERT_EQ(abfd->target->read_dynamic_relocs(abfd, relocs.data(), syms.data()), 4);
  EXPECT_EQ(cap.text, lib + ": warning: illegal symbol index 7 in relocs\n");
  EXPECT_EQ(*relocs[0]->symbol_slot, syms[0]);
  EXPECT_EQ(relocs[0]->address, 0x10u);
  EXPECT_EQ(*relocs[1]->symbol_slot, kam_section_symbol_if_made(kam_find_section(abfd, ".text")));
  EXPECT_EQ(relocs[2]->symbol_slot, kam_section_symbol_slot(kam_abs_section()));
  EXPECT_EQ(*relocs[3]->symbol_slot, syms[3]);
  EXPECT_STREQ(relocs[0]->howto->display_name, "R_POS");
  // The stored 0x1f plus one gives 32 bits.
  EXPECT_EQ(relocs[0]->howto->bit_size, 32u);

  xtest::write(lib, shared_object(loader_bytes(kExports, {{0x10, 1}})));
  xtest::opened missing_data(lib);
  ASSERT_NE(missing_data.abfd, nullptr);
  // Naming a section the file does not have fails the whole read, whereas an index past the
  // symbols only brings a warning.
  EXPECT_EQ(missing_data.abfd->target->read_dynamic_relocs(missing_data.abfd, relocs.data(),
                                                           syms.data()),
            -1);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  // An ordinary object has no dynamic symbols.
  builder b;
  const std::string obj = dir.file("plain.o");
  xtest::write(obj, b.bytes());
  xtest::opened plain(obj);
  ASSERT_NE(plain.abfd, nullptr);
  EXPECT_EQ(plain.abfd->target->dynsym_space_needed(plain.abfd), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
}

// Writes the files PATHS into a big XCOFF archive with an index at OUT.
void write_archive(const std::string& out, const std::vector<std::string>& paths) {
  kam* a = kam_open_for_writing(out.c_str(), "aixcoff-rs6000");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(kam_assign_format(a, kam_kind_archive));
  // Asks for the symbol index through which the link finds its members.
  a->has_index = 1;
  a->file_flags |= KAM_FILE_DETERMINISTIC;
  // Members are chained through archive_next in the order of PATHS. The chain has to be complete
  // before the archive is closed, since closing is what writes it.
  kam** tail = &a->archive_head;
  for (const std::string& p : paths) {
    kam* m = kam_open_for_reading(p.c_str(), nullptr);
    ASSERT_NE(m, nullptr);
    *tail = m;
    tail = &m->archive_next;
  }
  ASSERT_TRUE(kam_finish_and_close(a)) << kam_error_text(kam_current_error());
}

std::vector<std::string> g_members_taken;
// Records which symbol pulled in which member. Returning true lets the link go on with that
// member.
bool take_member(kam_link_info*, kam* member, const char* name, kam**) {
  g_members_taken.push_back(std::string(member->filename) + " for " + name);
  return true;
}

TEST(XcoffLinkArchive, MembersByIndexAndSharedMembersOutsideIt) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string user = compile_xcoff(
      dir, "user",
      "int dup = 1;\nextern int only_in_member(void);\nextern int func(void);\n"
      "int use(void) { return only_in_member() + func(); }\n");
  // The member defines "dup" a second time, next to the function that causes it to be loaded.
  const std::string member = compile_xcoff(
      dir, "member", "int dup = 2;\nint only_in_member(void) { return 3; }\n");
  const std::string shr = dir.file("shr.o");
  xtest::write(shr, shared_object(loader_bytes(kExports)));
  const std::string ar = dir.file("libx.a");
  write_archive(ar, {member, shr});

  link_setup link("aixcoff-rs6000");
  // Both callbacks write to globals, so the globals are cleared before the first add.
  link.callbacks.on_archive_member = take_member;
  link.callbacks.on_duplicate_definition = note_duplicate;
  g_members_taken.clear();
  g_duplicates = 0;
  ASSERT_TRUE(link.add(user));
  ASSERT_TRUE(link.add(ar)) << kam_error_text(kam_current_error());
  // The ordinary member is found through the index under its code symbol .only_in_member. The
  // shared one comes after it, under the descriptor name "func".
  EXPECT_EQ(g_members_taken,
            (std::vector<std::string>{"member.o for .only_in_member", "shr.o for func"}));
  // The member's own "dup" is dropped quietly: the object's stays.
  EXPECT_EQ(g_duplicates, 0);
  EXPECT_EQ(link.find("dup")->def_section->owner, link.inputs[0]);
  EXPECT_EQ(link.find("only_in_member")->type, link_sym_defined);
  EXPECT_NE(link.xfind("func")->flags & xlh_defined_shared, 0u);
  // The shared member is imported under the archive's name.
  xcoff_import_file* imp = xcoff_link_table_of(&link.info)->imports;
  ASSERT_NE(imp, nullptr);
  EXPECT_STREQ(imp->path, dir.path().c_str());
  EXPECT_STREQ(imp->file, "libx.a");
  EXPECT_STREQ(imp->member, "shr.o");
  // One record for one shared member; the ordinary member does not add an import file.
  EXPECT_EQ(imp->next, nullptr);
}

// --- Damaged objects -------------------------------------------------------------------

// An XCOFF32 object with one .text csect "code" of 8 bytes at 0 whose
// relocation is given.
std::vector<uint8_t> object_with_reloc(uint64_t vaddr, uint32_t symndx, uint64_t text_size) {
  // The csect is 8 bytes long whatever TEXT_SIZE is, so a larger section leaves a tail that
  // belongs to no csect. The "code" symbol has index 0, the only index with a csect behind it.
  builder b;
  builder::section text;
  text.name = ".text";
  text.flags = STYP_TEXT;
  text.data = std::vector<uint8_t>(text_size, 0);
  text.relocs = {{vaddr, symndx, 31, 0}};
  b.sections = {text};
  builder::symbol code;
  code.name = "code";
  code.scnum = 1;
  code.sclass = C_EXT;
  code.auxes = {b.csect_aux(8, XTY_SD | (2 << 3), XMC_PR)};
  b.add(code);
  return b.bytes();
}

TEST(XcoffLinkAdd, DamagedObjectsAreRefusedWithTheirMessage) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  struct damage {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  builder bad_er;
  builder::section text;
  text.name = ".text";
  text.flags = STYP_TEXT;
  text.data = std::vector<uint8_t>(8, 0);
  bad_er.sections = {text};
  builder::symbol er;
  er.name = "ext";
  er.scnum = 1;  // an external reference with a section
  er.sclass = C_EXT;
  er.auxes = {bad_er.csect_aux(0, XTY_ER, XMC_PR)};
  bad_er.add(er);
  builder no_aux;
  no_aux.sections = {text};
  builder::symbol bare;
  bare.name = "bare";
  bare.scnum = 1;
  bare.sclass = C_EXT;
  no_aux.add(bare);
  builder outside;
  outside.sections = {text};
  builder::symbol big;
  big.name = "big";
  big.scnum = 1;
  big.sclass = C_EXT;
  // The csect claims 16 bytes in a section of 8.
  big.auxes = {outside.csect_aux(16, XTY_SD, XMC_PR)};
  outside.add(big);

  // In the first case the relocation at 12 lies inside the 16-byte section but past the csect,
  // which ends at 8. In the second the address is fine and index 7 is beyond the table. Class 2 in
  // the messages is the number of C_EXT.
  const damage cases[] = {
      {"reloc outside every csect", object_with_reloc(12, 0, 16), "reloc .text:0 not in csect"},
      {"reloc symbol index past the table", object_with_reloc(4, 7, 8),
       "reloc .text:0 refers to symbol index 7 beyond the symbol table"},
      {"XTY_ER with a section", bad_er.bytes(),
       "bad XTY_ER symbol `ext': class 2 scnum 1 scnlen 0"},
      {"no auxiliary entry", no_aux.bytes(), "class 2 symbol `bare' has no aux entries"},
      {"csect past its section", outside.bytes(), "csect `big' not in enclosing section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.o");
    xtest::write(path, c.bytes);
    // Objects are cut into csects whatever the output is, so the refusal must read the same in
    // both kinds of link.
    for (const char* target : {"aixcoff-rs6000", "elf64-powerpc"}) {
      link_setup link(target);
      objtest::reporter_capture cap;
      EXPECT_FALSE(link.add(path)) << target;
      EXPECT_EQ(cap.text, path + ": " + c.message + "\n") << target;
    }
  }
  // The well-formed variant links.
  const std::string path = dir.file("good.o");
  // Made by the same helper, with the relocation at 4 inside the csect and index 0 for "code".
  // This shows that the refusals above come from the changed values and not from the helper.
  xtest::write(path, object_with_reloc(4, 0, 8));
  link_setup link("aixcoff-rs6000");
  ASSERT_TRUE(link.add(path));
  EXPECT_EQ(link.find("code")->def_section->reloc_count, 1u);
}

// Damaged copies of a clang object and of a shared object: every one is
// added or refused, never read out of bounds (the sanitizers watch).
TEST(XcoffLinkDamage, DamagedCopiesAreAddedOrRefused) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::vector<uint8_t> object = vktest::read_bytes(compile_xcoff(dir, "a", kProgram));
  const std::vector<uint8_t> shared = shared_object(loader_bytes(kExports, {{0x10, 3}}));
  // A fixed seed makes each run damage the same bytes, so a failure can be repeated. The seed must
  // not be zero, since shifts and exclusive ors would then yield zero forever.
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::string path = dir.file("damaged.o");
  int refused = 0;
  for (int round = 0; round < 300; round++) {
    // Even rounds damage the object and odd rounds the shared library. The number of writes
    // follows the round as well: 1 or 3 for the object, 2 or 4 for the library. Round 5 makes two
    // writes to the library.
    std::vector<uint8_t> bytes = (round & 1) ? shared : object;
    for (int k = 0; k < 1 + round % 4; k++)
      bytes[next() % bytes.size()] = static_cast<uint8_t>(next());
    xtest::write(path, bytes);
    for (const char* target : {"aixcoff-rs6000", "elf64-powerpc"}) {
      link_setup link(target);
      // Keeps the messages of damaged inputs out of the test output; their text is not checked.
      objtest::reporter_capture cap;
      kam* in = nullptr;
      if (!link.add(path, &in)) refused++;
      // The handle is set once the format was recognised, even if the add was refused, so the
      // dynamic symbols of refused libraries are read as well.
      if (in != nullptr && (in->file_flags & KAM_FILE_DYNAMIC)) {
        std::vector<asymbol*> syms(1);
        const long bytes_needed = in->target->dynsym_space_needed(in);
        // A negative size reports an error, and then there is nothing to read.
        if (bytes_needed > 0) {
          syms.resize(static_cast<size_t>(bytes_needed) / sizeof(asymbol*) + 1);
          in->target->read_dynamic_symbols(in, syms.data());
        }
      }
    }
  }
  // Guards the test itself: if no copy were refused, the damage would not be reaching the readers.
  EXPECT_GT(refused, 0);
}

// --- Sizing an XCOFF output -------------------------------------------------------------

TEST(XcoffLinkSizing, GarbageCollectionGlueAndTheLoaderSection) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string lib = dir.file("libs.so");
  // The library provides the "other" that the program calls, which makes the call leave the
  // output.
  xtest::write(lib, shared_object(loader_bytes(
                        {{"other", 0x100, uint8_t(kSD | loader_sym_export), XMC_DS}})));
  link_setup link("aixcoff-rs6000");
  kam* a = nullptr;
  kam* unused = nullptr;
  ASSERT_TRUE(link.add(compile_xcoff(dir, "a", kProgram), &a));
  ASSERT_TRUE(link.add(compile_xcoff(dir, "u", "int unused_fn(void) { return 7; }\n"), &unused));
  ASSERT_TRUE(link.add(lib));
  xcoff_link_table* t = xcoff_link_table_of(&link.info);
  // The export must be requested before sizing, because sizing is what decides on the loader
  // symbols and their numbers.
  ASSERT_TRUE(xcoff_export_symbol(link.out, &link.info, &link.xfind("twice")->root));

  asection* special[6];
  // The library search path and the entry symbol come first. 0x10000 is the stack limit checked
  // below, and the first true turns garbage collection on. The entry symbol and the exported ones
  // are where the collection starts.
  ASSERT_TRUE(xcoff_size_loader_sections(link.out, &link.info, "/usr/lib:/lib", "twice", 0,
                                         0x10000, 0x20000, true, 1, true, 0, special, false))
      << kam_error_text(kam_current_error());
  EXPECT_TRUE(t->gc_done);
  EXPECT_EQ(xcoff_data(link.out)->maxstack, 0x10000u);
  // The call to the shared "other" goes through glue in .gl with a TOC entry.
  xcoff_link_hash_entry* call = link.xfind(".other");
  // Sizing turns the undefined code symbol into a defined one that points at the glue.
  EXPECT_EQ(call->root.type, link_sym_defined);
  EXPECT_EQ(call->root.def_section, t->linkage_section);
  EXPECT_EQ(call->storage_class, XMC_GL);
  // Nine 4-byte words, the size of a single piece of glue. Only one function is called across the
  // border.
  EXPECT_EQ(t->linkage_section->size, 36u);
  xcoff_link_hash_entry* other = link.xfind("other");
  EXPECT_EQ(other->toc_section, t->toc_section);
  // One 4-byte word, which holds the address of the descriptor of "other" for the glue to load.
  EXPECT_EQ(t->toc_section->size, 4u);
  EXPECT_NE(other->flags & xlh_set_toc, 0u);
  // What the entry does not reach is dropped.
  EXPECT_EQ(link.find("unused_fn")->def_section->size, 0u);
  EXPECT_FALSE(link.find("unused_fn")->def_section->section_state.gc_kept);
  // "counter" is neither an entry nor exported; it is kept because "twice" refers to it.
  EXPECT_TRUE(link.find("counter")->def_section->section_state.gc_kept);
  // Loader symbols: the exported "twice" and the imported "other".
  EXPECT_EQ(t->loader_info.loader_symbol_count, 2u);
  // The loader numbers its symbols from 3, as 0 to 2 stand for the sections. The order of the two
  // is left open, so the test asks only that they differ.
  EXPECT_GE(link.xfind("twice")->loader_index, 3);
  EXPECT_GE(other->loader_index, 3);
  EXPECT_NE(link.xfind("twice")->loader_index, other->loader_index);

  // Runs after sizing, since it fills the sections whose sizes were settled there.
  ASSERT_TRUE(xcoff_prepare_link_sections(link.out, &link.info));
  asection* ld = t->loader_section;
  ASSERT_NE(ld->contents, nullptr);
  xcoff_loader_header h{};
  xcoff_ops_of(link.out)->read_loader_header(link.out, ld->contents, &h);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.symbol_count, 2u);
  EXPECT_EQ(h.reloc_count, t->loader_info.loader_reloc_count);
  EXPECT_GT(h.reloc_count, 0u);
  // The search path counts as the first import entry and libs.so as the second.
  EXPECT_EQ(h.import_file_count, 2u);
  // The import names follow the 32-byte header, two symbols of 24 bytes and the relocations of 12
  // bytes each. With three relocations, for instance, they would start at 116.
  EXPECT_EQ(h.import_table_offset, 32 + 24 * 2 + 12 * uint64_t{h.reloc_count});
  // "twice" and "other" both fit into the eight bytes inside the symbol, so there is no string
  // table and its offset is 0 too.
  EXPECT_EQ(h.string_table_length, 0u);
  EXPECT_EQ(h.string_table_offset, 0u);
  EXPECT_EQ(ld->size, h.import_table_offset + h.import_table_length);
  // Built with an explicit length, because the table has zero bytes inside and a plain C string
  // would end at the first.
  const std::string imports(reinterpret_cast<const char*>(ld->contents + h.import_table_offset),
                            h.import_table_length);
  EXPECT_EQ(imports, std::string("/usr/lib:/lib") + '\0' + '\0' + '\0' + dir.path() + '\0' +
                         "libs.so" + '\0' + '\0');
  EXPECT_NE(t->linkage_section->contents, nullptr);
  // Symbols: those of kept csects stay, each global once; the rest go.
  EXPECT_NE(link.xfind("twice")->flags & xlh_allocated, 0u);
  EXPECT_NE(link.xfind("counter")->flags & xlh_allocated, 0u);
  EXPECT_EQ(link.xfind("unused_fn")->flags & xlh_allocated, 0u);
  xcoff_object_data* du = xcoff_data(unused);
  ASSERT_NE(du->debug_indices, nullptr);
  // In debug_indices -2 marks a symbol that is dropped and -1 one that is kept. Symbols without a
  // csect and absolute ones are left out, as their fate does not follow from the collection of a
  // csect.
  for (uint64_t i = 0; i < du->raw_syment_count; i++) {
    if (du->csects[i] != nullptr && !kam_is_abs_section(du->csects[i])) {
      EXPECT_EQ(du->debug_indices[i], static_cast<uint64_t>(-2)) << i;
    }
  }
  xcoff_object_data* da = xcoff_data(a);
  uint64_t kept = 0;
  for (uint64_t i = 0; i < da->raw_syment_count; i++)
    kept += da->debug_indices[i] == static_cast<uint64_t>(-1);
  EXPECT_GT(kept, 3u);
}

TEST(XcoffLinkSizing, WithoutCollectionEverythingIsKept) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  link_setup link("aixcoff-rs6000");
  ASSERT_TRUE(link.add(compile_xcoff(dir, "a", kProgram)));
  ASSERT_TRUE(link.add(compile_xcoff(dir, "u", "int unused_fn(void) { return 7; }\n")));
  asection* special[6];
  // No entry symbol, no collection, and 2 as the export setting, which asks for all symbols to be
  // exported. A null entry name is accepted.
  ASSERT_TRUE(xcoff_size_loader_sections(link.out, &link.info, "", nullptr, 0, 0, 0, false, 1,
                                         false, 2, special, false));
  xcoff_link_table* t = xcoff_link_table_of(&link.info);
  EXPECT_FALSE(t->gc_done);
  EXPECT_TRUE(link.find("unused_fn")->def_section->section_state.gc_kept);
  EXPECT_GT(link.find("unused_fn")->def_section->size, 0u);
  // Export everything: the descriptors, not the code symbols.
  EXPECT_NE(link.xfind("unused_fn")->flags & xlh_exported, 0u);
  EXPECT_EQ(link.xfind(".unused_fn")->flags & xlh_exported, 0u);
  // The undefined, uncalled descriptor is imported from no file.
  EXPECT_NE(link.xfind("other")->flags & xlh_was_undefined, 0u);
  // An init function needs __rtinit.
  link.info.init_function = "init";
  objtest::reporter_capture cap;
  // Sizing again on the same link, now with an init function and no __rtinit among the inputs, has
  // to fail with the message below and not produce an output that cannot run it.
  EXPECT_FALSE(xcoff_size_loader_sections(link.out, &link.info, "", nullptr, 0, 0, 0, false, 1,
                                          false, 0, special, false));
  EXPECT_EQ(cap.text, "error: undefined symbol __rtinit\n");
}

// --- From the command line -------------------------------------------------------------

TEST(XcoffLinkCommandLine, SharedObjectInElfLinkIsRefused) {
  vktest::scratch_dir dir;
  const std::string lib = dir.file("libs.so");
  xtest::write(lib, shared_object(loader_bytes(kExports)));
  const std::string obj = dir.file("e.o");
  // An ordinary ELF object comes first, so the output is ELF and the library is the foreign input.
  auto cc = vktest::compile_c("powerpc64-unknown-freebsd15.1", "void _start(void) {}\n", obj);
  ASSERT_EQ(cc.status, 0) << cc.err;
  const std::string out = dir.file("out");
  const std::string vk = vktest::vk_path();

  auto r = vktest::run({vk, "-o", out, obj, lib});
  EXPECT_EQ(r.status, 1);
  // Two lines are expected: the specific reason from reading the library, then the general report
  // of the input that failed.
  EXPECT_EQ(r.err, vk + ": " + lib + ": XCOFF shared object when not producing XCOFF output\n" +
                       vk + ": " + lib + ": error adding symbols: invalid operation\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

// XCOFF objects among the inputs of an ELF link: their csects and symbols
// take part, their data relocations are applied by the generic path, and
// what does not fit the ELF output (a TOC-relative reference) is reported.
// A relocatable ELF output cannot carry their relocations.
TEST(XcoffLinkCommandLine, XcoffObjectsInAnElfLink) {
  vktest::scratch_dir dir;
  const auto& abi = vktest::abi_ppc32();
  // Holds data only. Its one reference is a plain 32-bit address, which the generic relocation
  // code can apply in an ELF output.
  const std::string data = compile_xcoff(dir, "xd", "int xval = 42;\nint *xptr = &xval;\n");
  const std::string unused = compile_xcoff(dir, "unused", "int unused_x(void) { return 7; }\n");
  // Reads xval from code, which takes a TOC-relative load. It defines xval itself, so it replaces
  // the first object in the failing link and is not added to it.
  const std::string code =
      compile_xcoff(dir, "x", "int xval = 42;\nint xfun(int a) { return a + xval; }\n");
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string both = dir.file("both.o");
  auto cc = vktest::compile_c(abi.triple,
                              "extern int xval; extern int *xptr;\n"
                              "int main(void) { return *xptr == 42 && xptr == &xval ? 0 : 1; }\n",
                              both);
  ASSERT_EQ(cc.status, 0) << cc.err;
  // Needs xval but not xptr, because the object with the TOC reference defines only xval.
  const std::string one = dir.file("one.o");
  cc = vktest::compile_c(abi.triple,
                         "extern int xval;\nint main(void) { return xval == 42 ? 0 : 1; }\n", one);
  ASSERT_EQ(cc.status, 0) << cc.err;
  const std::string vk = vktest::vk_path();
  // The rest of the warning about the missing stack note. The input's path goes in front of it
  // when the expected text is put together.
  const std::string stack = ": missing .note.GNU-stack section implies executable stack\n" + vk +
                            ": NOTE: This behaviour is deprecated and will be removed in a future "
                            "version of the linker\n";

  // The ELF code refers to XCOFF data: the program runs; an unused XCOFF
  // object only adds its csects.
  const std::string prog = dir.file("prog");
  auto r = vktest::link(abi, {"-o", prog, start, both, data, unused});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string nm = vktest::run({"llvm-nm", prog}).out;
  // The letter D stands for global initialised data. The function "unused_x" has it too, because
  // the name without a dot is the descriptor, which is data.
  EXPECT_NE(nm.find(" D xval\n"), std::string::npos) << nm;
  EXPECT_NE(nm.find(" D xptr\n"), std::string::npos) << nm;
  EXPECT_NE(nm.find(" D unused_x\n"), std::string::npos) << nm;
  if (vktest::can_run(abi)) {
    // main returns 0 only if xptr holds the address of xval and 42 is found there, so a wrongly
    // applied relocation shows up in the exit status.
    auto ran = vktest::run_on(abi, prog);
    EXPECT_EQ(ran.status, 0) << ran.err;
  }

  // A TOC-relative load in XCOFF code has no TOC in an ELF output.
  const std::string bad = dir.file("bad");
  r = vktest::link(abi, {"-o", bad, start, one, code});
  EXPECT_EQ(r.status, 1);
  // The field is the low half of the 4-byte instruction at 8, hence offset 0xa. The addend is
  // printed as a 64-bit two's complement number: ffffffffffffffbc is -0x44, or -68.
  EXPECT_EQ(r.err, vk + ": warning: " + code + stack + code +
                       ":.file:(.pr+0xa): relocation truncated to fit: R_TOC against "
                       "`xval'+ffffffffffffffbc\n");
  EXPECT_TRUE(vktest::absent(bad));

  // A relocatable link cannot carry XCOFF relocations into ELF.
  const std::string rel = dir.file("rel.o");
  // With -r the relocations would have to be written out again, and ELF has no form for the XCOFF
  // ones. The same unused object was accepted in the final link above, where they are applied
  // instead.
  r = vktest::link(abi, {"-r", "-o", rel, one, unused});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vk +
                       ": relocatable linking with relocations from format aixcoff-rs6000 (" +
                       unused + ") to format elf32-powerpc-freebsd (" + rel +
                       ") is not supported\n");
  EXPECT_TRUE(vktest::absent(rel));
}

}  // namespace
