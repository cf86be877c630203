// Section garbage collection of the COFF family: the COFF collection judges
// inputs of the COFF flavour and leaves XCOFF inputs to the XCOFF link's
// own collection.  No vector of this library has the COFF flavour, so a
// COFF-flavoured copy of the XCOFF vector (reading the same files, linking
// through the generic link slots, collecting with coff_collect_sections)
// stands for one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/elflink/elflink.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

std::string compile(const vktest::scratch_dir& dir, const std::string& name, const std::string& source) {
  const std::string src = dir.file(name + ".c");
  const std::string out = dir.file(name + ".o");
  vktest::write_file(src, source);
  auto r = vktest::run({"clang", "--target=powerpc-ibm-aix", "-fintegrated-as", "-c", src, "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// main calls g of b.o; b.o's data (g's descriptor, an unused variable) is
// reached by nothing, nor is anything of c.o.
struct objects {
  vktest::scratch_dir dir;
  std::string a = compile(dir, "a", "int g(void);\nint main(void) { return g(); }\n");
  std::string b = compile(dir, "b", "int unused_b = 5;\nint g(void) { return 1; }\n");
  std::string c = compile(dir, "c", "int c_data = 7;\nint h(void) { return c_data; }\n");
};

// A link of the given output vector: the inputs are read as XCOFF and then
// given VEC (the same reading slots).
struct gc_link {
  kam* out = nullptr;
  kam_link_callback_table callbacks{};
  kam_link_info info{};
  std::vector<kam*> inputs;
  kam_gc_root_name root{nullptr, "main"};
  explicit gc_link(const kam_format_vector* vec) {
    out = kam_open_for_writing("/dev/null", "aixcoff-rs6000");
    EXPECT_NE(out, nullptr);
    EXPECT_TRUE(kam_assign_format(out, kam_kind_object));
    out->target = vec;
    info.callbacks = &callbacks;
    info.output = out;
    info.hash = vec->new_link_table(out);
    EXPECT_NE(info.hash, nullptr);
    info.gc_sections = 1;
    info.print_gc_sections = 1;
    info.gc_roots = &root;
  }
  ~gc_link() {
    for (kam* in : inputs) kam_close_after_done(in);
    if (info.hash != nullptr) info.hash->release(out);
    kam_close_after_done(out);
  }
  // Opens PATH as an input of the output's vector, not yet in the link.
  kam* open(const std::string& path) {
    kam* in = kam_open_for_reading(path.c_str(), nullptr);
    EXPECT_NE(in, nullptr);
    if (in == nullptr) return nullptr;
    inputs.push_back(in);
    EXPECT_TRUE(kam_recognize_format(in, kam_kind_object));
    in->target = out->target;
    return in;
  }
  kam* add(const std::string& path) {
    kam* in = open(path);
    if (in == nullptr) return nullptr;
    kam** tail = &info.inputs;
    while (*tail != nullptr) tail = reinterpret_cast<kam**>(&(*tail)->link_data);
    *tail = in;
    EXPECT_TRUE(in->target->add_link_symbols(in, &info)) << path;
    return in;
  }
  kam_link_hash_entry* find(const char* name) {
    return kam_link_symbol_find(info.hash, name, false, false, false);
  }
};

bool excluded(kam* f, const char* name) {
  asection* s = xtest::section_named(f, name);
  EXPECT_NE(s, nullptr) << name;
  return s != nullptr && (s->flags & KAM_SEC_EXCLUDE) != 0;
}

TEST(CoffGc, UnreachedSectionsOfCoffInputsAreRemovedAndTheirSymbolsHidden) {
  objtest::reset_library();
  objects o;
  const kam_format_vector* xcoff = kam_target_by_name("aixcoff-rs6000");
  ASSERT_NE(xcoff, nullptr);
  kam_format_vector coff = *xcoff;
  coff.name = "coff-gc-test";
  coff.flavour = kam_flavour_coff;
  kam_use_generic_link_slots(&coff);
  coff.collect_unused_sections = coff_collect_sections;

  gc_link link(&coff);
  kam* a = link.add(o.a);
  kam* b = link.add(o.b);
  kam* c = link.add(o.c);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  ASSERT_NE(link.find("main"), nullptr);
  objtest::reporter_capture cap;
  ASSERT_TRUE(link.out->target->collect_unused_sections(link.out, &link.info));

  // main's descriptor, its code, and the code of g it calls stay.
  EXPECT_FALSE(excluded(a, ".data"));
  EXPECT_FALSE(excluded(a, ".text"));
  EXPECT_FALSE(excluded(b, ".text"));
  EXPECT_TRUE(xtest::section_named(b, ".text")->section_state.gc_kept);
  // g's descriptor and b.o's variable are in a section nothing reaches.
  EXPECT_TRUE(excluded(b, ".data"));
  EXPECT_TRUE(excluded(c, ".text"));
  EXPECT_TRUE(excluded(c, ".data"));
  for (const auto& [file, sec] : std::vector<std::pair<std::string, std::string>>{
           {o.b, ".data"}, {o.c, ".text"}, {o.c, ".data"}})
    EXPECT_NE(cap.text.find("removing unused section '" + sec + "' in file '" + file + "'\n"), std::string::npos)
        << sec << " of " << file << " in:\n"
        << cap.text;
  EXPECT_EQ(cap.text.find("in file '" + o.a + "'"), std::string::npos) << cap.text;

  // The link's entries for symbols of swept sections are in no section the
  // output has; the input symbols became hidden ones.
  for (const char* name : {"h", ".h", "c_data", "unused_b", "g"}) {
    kam_link_hash_entry* h = link.find(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->def_section, kam_und_section()) << name;
  }
  for (const char* name : {"main", ".main", ".g"}) {
    kam_link_hash_entry* h = link.find(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_NE(h->def_section, kam_und_section()) << name;
  }
  auto sclass_of = [](kam* f, const char* name) -> int {
    for (uint32_t i = 0; i < f->out_symbol_count; i++)
      if (strcmp(f->out_symbols[i]->name, name) == 0) {
        coff_symbol* cs = coff_symbol_of(f->out_symbols[i]);
        return cs != nullptr && cs->native != nullptr ? cs->native->u.syment.sclass : -1;
      }
    return -2;
  };
  EXPECT_EQ(sclass_of(c, ".h"), C_HIDDEN);
  EXPECT_EQ(sclass_of(c, "c_data"), C_HIDDEN);
  EXPECT_EQ(sclass_of(b, ".g"), C_EXT);
}

// Without a root symbol in the inputs only what the script keeps stays,
// with what it reaches.
TEST(CoffGc, NamedAndScriptKeptSectionsAreRoots) {
  objtest::reset_library();
  objects o;
  kam_format_vector coff = *kam_target_by_name("aixcoff-rs6000");
  coff.flavour = kam_flavour_coff;
  kam_use_generic_link_slots(&coff);
  coff.collect_unused_sections = coff_collect_sections;
  gc_link link(&coff);
  link.root.name = "no_such_entry";
  link.info.print_gc_sections = 0;
  kam* b = link.add(o.b);
  kam* c = link.add(o.c);
  ASSERT_TRUE(b != nullptr && c != nullptr);
  // c.o's data is kept by the script; it holds the TOC entry of c_data and
  // h's descriptor, which reach h's code.
  xtest::section_named(c, ".data")->flags |= KAM_SEC_KEEP;
  objtest::reporter_capture cap;
  ASSERT_TRUE(link.out->target->collect_unused_sections(link.out, &link.info));
  EXPECT_EQ(cap.text, "");
  EXPECT_FALSE(excluded(c, ".data"));
  EXPECT_FALSE(excluded(c, ".text"));
  EXPECT_TRUE(excluded(b, ".text"));
  EXPECT_TRUE(excluded(b, ".data"));
}

// An object whose .data carries a section symbol (the place of COMDAT
// data) and the external symbol COMDAT_NAME; .text defines KEPT.
std::string comdat_object(const vktest::scratch_dir& dir, const std::string& name, const std::string& kept,
                          const std::string& comdat_name) {
  xtest::builder b;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x10, 0), 0, {}, {}},
                {".data", STYP_DATA, 0x10, std::vector<uint8_t>(0x10, 0), 0, {}, {}}};
  b.add({kept, 0, 1, 0, C_EXT, {b.csect_aux(0x10, XTY_SD, XMC_PR)}});
  b.add({".data", 0x10, 2, 0, C_STAT, {xtest::builder::aux{}}});
  b.add({comdat_name, 0x10, 2, 0, C_EXT, {b.csect_aux(0x10, XTY_SD, XMC_RW)}});
  const std::string path = dir.file(name + ".o");
  xtest::write(path, b.bytes());
  return path;
}

// Gives .data of F the COMDAT data SELECTION, associated with section 1.
void set_comdat(kam* f, uint8_t selection) {
  ASSERT_NE(coff_build_entry_table(f), nullptr);
  xcoff_object_data* d = xcoff_data(f);
  for (uint64_t i = 0; i + 1 < d->raw_syment_count; i += 1 + d->raw_syments[i].u.syment.numaux)
    if (d->raw_syments[i].u.syment.sclass == C_STAT && d->raw_syments[i].u.syment.scnum == 2) {
      d->raw_syments[i + 1].u.auxent.scn.comdat = selection;
      d->raw_syments[i + 1].u.auxent.scn.assoc = 1;
      return;
    }
  FAIL() << "no section symbol";
}

kam_format_vector coff_copy() {
  kam_format_vector coff = *kam_target_by_name("aixcoff-rs6000");
  coff.flavour = kam_flavour_coff;
  kam_use_generic_link_slots(&coff);
  coff.collect_unused_sections = coff_collect_sections;
  coff.dedupe_linked_section = coff_section_seen_before;
  return coff;
}

// A section associated by COMDAT data with a kept one stays with it; the
// same section without that data goes.  Once-only COMDAT sections are
// known by their COMDAT symbol, not by the section's name.
TEST(CoffGc, ComdatAssociatesStayAndComdatSymbolsNameOnceOnlySections) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string k1 = comdat_object(dir, "k1", ".kept1", "x1");
  const std::string k2 = comdat_object(dir, "k2", ".kept2", "x2");
  const kam_format_vector coff = coff_copy();
  {
    gc_link link(&coff);
    kam_gc_root_name second{nullptr, ".kept2"};
    link.root = {&second, ".kept1"};
    kam* a = link.add(k1);
    kam* b = link.add(k2);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    set_comdat(a, COFF_COMDAT_ASSOCIATIVE);
    coff_comdat_record c;
    ASSERT_TRUE(coff_comdat_info(a, xtest::section_named(a, ".data"), &c));
    EXPECT_EQ(c.selection, COFF_COMDAT_ASSOCIATIVE);
    EXPECT_EQ(c.assoc, 1);
    EXPECT_STREQ(c.name, "x1");
    EXPECT_FALSE(coff_comdat_info(b, xtest::section_named(b, ".data"), &c));
    objtest::reporter_capture cap;
    ASSERT_TRUE(link.out->target->collect_unused_sections(link.out, &link.info));
    EXPECT_FALSE(excluded(a, ".text"));
    EXPECT_FALSE(excluded(a, ".data"));
    EXPECT_FALSE(excluded(b, ".text"));
    EXPECT_TRUE(excluded(b, ".data"));
    EXPECT_EQ(cap.text, "removing unused section '.data' in file '" + k2 + "'\n");
  }
  _kam_duplicate_table_free();
  {
    gc_link link(&coff);
    kam* a = link.open(k1);
    kam* b = link.open(k2);
    kam* again = link.open(k1);
    ASSERT_TRUE(a != nullptr && b != nullptr && again != nullptr);
    for (kam* f : {a, b, again}) {
      set_comdat(f, 2);
      xtest::section_named(f, ".data")->flags |= KAM_SEC_LINK_ONCE;
    }
    const auto seen_before = link.out->target->dedupe_linked_section;
    // Two .data sections with different COMDAT symbols are both kept; the
    // second with the symbol x1 is a duplicate.
    EXPECT_FALSE(seen_before(a, xtest::section_named(a, ".data"), &link.info));
    EXPECT_FALSE(seen_before(b, xtest::section_named(b, ".data"), &link.info));
    EXPECT_TRUE(seen_before(again, xtest::section_named(again, ".data"), &link.info));
  }
  _kam_duplicate_table_free();
}

// An XCOFF link's inputs are left to its own collection (which marks
// csects while the loader section is sized): the COFF collection changes
// nothing of them.
TEST(CoffGc, XcoffInputsAreLeftToTheXcoffLink) {
  objtest::reset_library();
  objects o;
  gc_link link(kam_target_by_name("aixcoff-rs6000"));
  std::vector<kam*> files = {link.add(o.a), link.add(o.b), link.add(o.c)};
  objtest::reporter_capture cap;
  ASSERT_TRUE(coff_collect_sections(link.out, &link.info));
  EXPECT_EQ(cap.text, "");
  for (kam* f : files) {
    ASSERT_NE(f, nullptr);
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      EXPECT_EQ(s->flags & KAM_SEC_EXCLUDE, 0u) << s->name;
      EXPECT_FALSE(s->section_state.gc_kept) << s->name;
    }
  }
}

}  // namespace
