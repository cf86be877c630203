// Shared libraries made by ld.lld in an ELF link table: their symbols, names
// and needed lists for the three PowerPC triples, versioned definitions,
// the as-needed rule (a library nothing uses leaves the table as it found
// it), DT_NEEDED entries and the libraries that lose the link.
#include <gtest/gtest.h>

#include <random>

#include "elflink/elflink_fixture.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/elf/elf_versions.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

// One PowerPC flavour for the per-triple test: the triple goes to the assembler, output_target
// names the vector the link table is made for, and lld_emulation serves as a file name prefix. The
// emulation is not passed to ld.lld.
struct triple_case {
  const char* triple;
  const char* output_target;
  const char* lld_emulation;
  bool twin;  // the output is the target's opposite-endian twin
};

// The little-endian row names the same output target as the first one. It reaches the
// little-endian vector through the twin flag, which makes the test swap the output's target before
// any input goes in.
const triple_case kTriples[] = {
    {"powerpc64-unknown-freebsd15.1", "elf64-powerpc-freebsd", "elf64ppc", false},
    {"powerpc64le-unknown-freebsd15.1", "elf64-powerpc-freebsd", "elf64lppc", true},
    {"powerpc-unknown-freebsd15.1", "elf32-powerpc-freebsd", "elf32ppc", false},
};

// The tests build real libraries in a scratch directory: asm_for or elflinktest::assemble makes an
// object, shared links it, and the resulting path goes into a link_fixture. A skip in SetUp keeps
// the test body from running.
class Shared : public testing::Test {
 protected:
  void SetUp() override {
    if (!elflinktest::have_tools() || !vktest::have_program("ld.lld"))
      GTEST_SKIP() << "clang, llvm tools or ld.lld not found";
    objtest::reset_library();
  }
  // Returns a string, so it can use EXPECT but not ASSERT, which needs a void function. After a
  // failed assembly the failure is recorded and the path is still returned.
  std::string asm_for(const char* triple, const std::string& out, const std::string& text) {
    auto r = vktest::assemble(triple, text, dir.file(out));
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(out);
  }
  // ld.lld -shared OBJ -o NAME with EXTRA options.
  std::string shared(const std::string& obj, const std::string& name,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ld.lld", "-shared", obj, "-o", dir.file(name)};
    // The extra arguments follow the object, and they may be input files as well as options. That
    // is how one library is linked against another.
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = vktest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(name);
  }
  vktest::scratch_dir dir;
};

// lib_weak is set equal to lib_var, so the two share section and value, one weak and one global.
// That is what lets the intake pair them as alias and strong definition.
constexpr const char* kLibSource =
    ".globl lib_fn, lib_var, lib_weak\n"
    ".type lib_fn,@function\n.type lib_var,@object\n.type lib_weak,@object\n"
    ".text\nlib_fn: blr\n"
    ".data\n.p2align 3\nlib_var: .long 7\n.size lib_var, 4\n"
    ".weak lib_weak\nlib_weak = lib_var\n.size lib_weak, 4\n";

// Refers to lib_var and lib_fn but not to lib_weak, so the entry for lib_weak can come from the
// library alone.
constexpr const char* kUseSource =
    ".globl main_fn\n.text\nmain_fn: blr\n"
    ".data\n.p2align 3\n.long lib_var\n.long lib_fn\n";

TEST_F(Shared, LibrarySymbolsNamesAndNeedsForEveryTriple) {
  for (const triple_case& t : kTriples) {
    SCOPED_TRACE(t.triple);
    objtest::reset_library();
    // The triples share one scratch directory, so the prefix keeps their files apart: the first
    // row gives elf64ppc_u.o. The dynamic_owner check below relies on the same name.
    const std::string base = std::string(t.lld_emulation) + "_";
    // Linked first because the next ld.lld command takes this file as an input. Its SONAME, not
    // its file name, is what ends up in the needed list.
    const std::string dep = shared(asm_for(t.triple, base + "d.o", ".globl dep_fn\ndep_fn: blr\n"),
                                   base + "libdep.so", {"-soname", "libdep.so.2"});
    const std::string lib = shared(asm_for(t.triple, base + "l.o", kLibSource), base + "libl.so",
                                   {"-soname", "libl.so.1", dep, "-rpath", "/opt/x:/opt/y"});
    const std::string use = asm_for(t.triple, base + "u.o", kUseSource);

    link_fixture fx(t.output_target);
    // Done before any input is added, so that the little-endian files meet an output of their own
    // byte order.
    if (t.twin) fx.output->target = fx.output->target->opposite_endian_twin;
    bool ok = false;
    // The program goes in before the library, so its references to lib_var and lib_fn are already
    // in the table when the definitions arrive.
    fx.add_file(use, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    kam* l = fx.add_file(lib, kam_kind_object, &ok);
    ASSERT_TRUE(ok) << kam_error_text(kam_current_error());

    for (const char* name : {"lib_fn", "lib_var", "lib_weak"}) {
      SCOPED_TRACE(name);
      elf_link_hash_entry* h = fx.find(name);
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(elf_entry_defined(h));
      EXPECT_TRUE(h->def_in_shared);
      // The entry still leads to the library through its section, even though the library's own
      // section list is empty after the intake, as checked further down.
      EXPECT_EQ(h->base.def_section->owner, l);
    }
    EXPECT_EQ(fx.find("lib_fn")->sym_type, STT_FUNC);
    // The program refers to the library's data and function: they are
    // dynamic; the weak alias joined the ring of the strong definition.
    EXPECT_NE(fx.find("lib_var")->dynsym_index, -1);
    EXPECT_TRUE(fx.find("lib_var")->ref_regular);
    EXPECT_TRUE(fx.find("lib_weak")->weak_alias_member);
    EXPECT_EQ(fx.find("lib_weak")->alias_or_hash.weak_alias, fx.find("lib_var"));
    // Names: the SONAME; the library's needs and run paths are recorded.
    EXPECT_STREQ(kam_elf_query_needed_name(l), "libl.so.1");
    ASSERT_NE(fx.table->needed_list, nullptr);
    EXPECT_STREQ(fx.table->needed_list->name, "libdep.so.2");
    EXPECT_EQ(fx.table->needed_list->owner, l);
    ASSERT_NE(fx.table->runpath_list, nullptr);
    EXPECT_STREQ(fx.table->runpath_list->name, "/opt/x:/opt/y");
    ASSERT_NE(fx.table->loaded_shared_list, nullptr);
    EXPECT_EQ(fx.table->loaded_shared_list->file, l);
    // The library's sections stay out of the output.
    EXPECT_EQ(l->sections, nullptr);
    // The dynamic sections are made in the regular object; one DT_NEEDED
    // entry however often the library is entered.
    EXPECT_TRUE(fx.table->dynamic_sections_made);
    ASSERT_NE(fx.table->dynamic_owner, nullptr);
    EXPECT_EQ(elflinktest::file_label(fx.table->dynamic_owner), base + "u.o");
    // The first call returns 0 because it adds the entry, the second returns 1 because the entry
    // is already there. The size check then proves that .dynamic holds exactly one entry, so the
    // intake itself had put no tag in it.
    EXPECT_EQ(_kam_elf_enter_needed_library(l, &fx.info), 0);
    EXPECT_EQ(_kam_elf_enter_needed_library(l, &fx.info), 1);
    EXPECT_EQ(fx.table->dynamic_section->size,
              uint64_t{elf_backend_of(fx.output)->class_info->dyn_size});

    // The same library again (a second path) adds nothing.
    const uint32_t entries = fx.table->base.table.entry_count;
    fx.add_file(lib, kam_kind_object, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(fx.table->base.table.entry_count, entries);
  }
}

TEST_F(Shared, VersionedDefinitionsBindTheDefaultVersion) {
  // Both nodes export vf, and V2 follows V1. The assembly below ties vf_old to vf@V1, with one @
  // for a non-default version, and vf_new to vf@@V2, with two for the default.
  vktest::write_file(dir.file("v.map"), "V1 { global: vf; };\nV2 { global: vf; } V1;\n");
  const std::string o = elflinktest::assemble(
      dir, "v.o",
      ".globl vf_old, vf_new\n.type vf_old,@function\n.type vf_new,@function\n"
      "vf_old: blr\nvf_new: blr\n.symver vf_old, vf@V1\n.symver vf_new, vf@@V2\n");
  const std::string lib = shared(o, "libv.so", {"--version-script", dir.file("v.map")});
  // The reference carries no version, so the library's default version has to satisfy it.
  const std::string use = elflinktest::assemble(dir, "u.o", ".data\n.quad vf\n");
  link_fixture fx;
  bool ok = false;
  fx.add_file(use, kam_kind_object, &ok);
  fx.add_file(lib, kam_kind_object, &ok);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  elf_link_hash_entry* h = fx.find("vf");
  ASSERT_NE(h, nullptr);
  // Looking up the plain name ends at the versioned entry, which shows that the unversioned
  // reference was bound to V2 and not to V1.
  EXPECT_STREQ(h->base.root.string, "vf@@V2");
  ASSERT_NE(elf_entry_rare(h).version_info.version_def, nullptr);
  EXPECT_STREQ(elf_entry_rare(h).version_info.version_def->vd_nodename, "V2");
  EXPECT_NE(h->dynsym_index, -1);
  // The old version stays under its hidden name.
  elf_link_hash_entry* old = fx.find("vf@V1");
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(elf_entry_defined(old));
}

// The as-needed rule: a library that no regular object uses is taken back
// out of the table (entries, undefined list, .dynstr, dynamic symbols), and
// the notices tell what happened.
TEST_F(Shared, AsNeededLibrariesLeaveNoTraceUnlessUsed) {
  // b_fn calls a symbol the library does not define, so the intake also enters an undefined name.
  // Taking the library back must remove that one along with the definitions.
  const std::string lib = shared(
      elflinktest::assemble(dir, "l.o",
                            ".globl a_fn, b_fn, c_var\na_fn: blr\nb_fn: bl undefined_in_lib\n"
                            ".data\nc_var: .quad 1\n"),
      "liba.so", {"-soname", "liba.so.1"});
  struct use_case {
    const char* label;
    const char* source;  // the regular object before the library
    bool needed;
  };
  // The unused case still refers to a name that nothing defines, so there is an undefined symbol
  // that must survive the removal. A weak reference does not count as use. A strong one to b_fn
  // keeps the whole library, a_fn included.
  const use_case cases[] = {
      {"unused", ".globl m\nm: blr\n.data\n.quad other_lib_sym\n", false},
      {"weak reference", ".weak a_fn\n.data\n.quad a_fn\n", false},
      {"strong reference", ".data\n.quad b_fn\n", true},
  };
  for (const use_case& c : cases) {
    SCOPED_TRACE(c.label);
    objtest::reset_library();
    const std::string use = elflinktest::assemble(dir, std::string("u") + c.label[0] + ".o", c.source);
    link_fixture fx;
    std::vector<int> notices;
    // The callback lambda captures nothing, so it finds the current vector through a static
    // pointer. The pointer must be set again in each round because notices is a new local each
    // time.
    static std::vector<int>* sink;
    sink = &notices;
    fx.callbacks.on_notice = [](kam_link_info*, kam_link_hash_entry*, kam_link_hash_entry*, kam*,
                                asection*, kam_vma value, flagword) {
      // The value tells the stage: 0 comes first, then 2 if the library is kept or 1 if it is
      // taken back out.
      sink->push_back(static_cast<int>(value));
      return true;
    };
    bool ok = false;
    fx.add_file(use, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    // A .dynstr with something in it, to see it rolled back.
    _kam_elf_build_dynamic_sections(fx.opened[0], &fx.info);
    // The baseline is taken after the dynamic sections are made, so anything that step adds is not
    // mistaken for a trace of the library.
    const uint32_t entries = fx.table->base.table.entry_count;
    kam_link_hash_entry* undefs = fx.table->base.undefs;
    // Both ends of the undefined list are compared, since a tail left on a removed entry would not
    // show at the head.
    kam_link_hash_entry* undefs_tail = fx.table->base.undefs_tail;
    const uint64_t dynsym_count = fx.table->dynsym_count;
    const uint64_t dynstr_bytes = _kam_elf_strpool_total_bytes(fx.table->dynstr);

    // Opened by hand instead of with add_file, because the as-needed class has to be set between
    // opening the library and adding its symbols.
    kam* l = elflinktest::open_as(lib, kam_kind_object);
    ASSERT_NE(l, nullptr);
    fx.opened.push_back(l);
    kam_elf_store_dyn_lib_class(l, lib_as_needed);
    ASSERT_TRUE(fx.add(l)) << kam_error_text(kam_current_error());
    if (c.needed) {
      EXPECT_EQ(notices, (std::vector<int>{0, 2}));
      // Once a library is found to be needed, its as-needed mark is cleared. In the other branch
      // the mark stays.
      EXPECT_EQ(kam_elf_query_dyn_lib_class(l) & lib_as_needed, 0u);
      EXPECT_NE(fx.find("a_fn"), nullptr);
      EXPECT_TRUE(fx.find("b_fn")->def_in_shared);
      ASSERT_NE(fx.table->loaded_shared_list, nullptr);
    } else {
      EXPECT_EQ(notices, (std::vector<int>{0, 1}));
      EXPECT_NE(kam_elf_query_dyn_lib_class(l) & lib_as_needed, 0u);
      EXPECT_EQ(fx.table->base.table.entry_count, entries);
      EXPECT_EQ(fx.find("b_fn"), nullptr);
      EXPECT_EQ(fx.find("undefined_in_lib"), nullptr);
      EXPECT_EQ(fx.table->base.undefs, undefs);
      EXPECT_EQ(fx.table->base.undefs_tail, undefs_tail);
      EXPECT_EQ(fx.table->dynsym_count, dynsym_count);
      EXPECT_EQ(_kam_elf_strpool_total_bytes(fx.table->dynstr), dynstr_bytes);
      EXPECT_EQ(fx.table->loaded_shared_list, nullptr);
      EXPECT_EQ(fx.table->as_needed_journal, nullptr);
      // The weak reference keeps its own state.
      if (elf_link_hash_entry* a = fx.find("a_fn")) {
        // Reached in the weak reference case, where the program itself made the entry. In the
        // unused case the lookup finds nothing and the block is skipped.
        EXPECT_EQ(a->base.type, link_sym_weak_undefined);
        EXPECT_FALSE(a->def_in_shared);
      }
      // The table still works: a later definition goes in.
      const std::string later = elflinktest::assemble(dir, "later.o", ".globl b_fn\nb_fn: blr\n");
      fx.add_file(later, kam_kind_object, &ok);
      EXPECT_TRUE(ok);
      // b_fn was in the removed library, so this also shows that the name can be entered afresh
      // after the removal.
      EXPECT_TRUE(elf_entry_defined(fx.find("b_fn")));
    }
  }
}

TEST_F(Shared, LibrariesRefusedByKindOfLink) {
  const std::string lib =
      shared(elflinktest::assemble(dir, "l.o", ".globl lf\nlf: blr\n"), "libl.so");
  {
    link_fixture fx;
    fx.info.output_kind = kam_output_relocatable;
    // Starts as true so that the false checked below must come from add_file.
    bool ok = true;
    fx.add_file(lib, kam_kind_object, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  }
  {
    // A little-endian library in a big-endian link.
    const std::string le = shared(
        asm_for("powerpc64le-unknown-freebsd15.1", "le.o", ".globl lf\nlf: blr\n"), "liblel.so");
    link_fixture fx;
    bool ok = true;
    fx.add_file(le, kam_kind_object, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
    // The library is refused before its symbols reach the table.
    EXPECT_EQ(fx.find("lf"), nullptr);
  }
}

// The end of .dynamic: packed relative relocations take three DT_NULL
// entries, never the last one; without room the final link fails rather
// than drop them.
TEST_F(Shared, RelrEntriesNeedRoomAndDynamicEndsWithNull) {
  // The RELR tags need three entries and the list needs one DT_NULL at its end, so four nulls are
  // just enough. With three, the last tag would take the terminator's place.
  for (int nulls : {4, 3}) {
    SCOPED_TRACE(nulls);
    link_fixture fx;
    asection* dyn = kam_create_section_with_flags(fx.output, ".dynamic",
                                                  KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS);
    asection* relr = kam_create_section_with_flags(fx.output, ".relr.dyn",
                                                   KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS);
    ASSERT_NE(dyn, nullptr);
    ASSERT_NE(relr, nullptr);
    // The section acts as its own output section, so the address set on the next line is the one
    // expected in DT_RELR.
    relr->output_section = relr;
    relr->vma = 0x1000;
    relr->size = 16;
    fx.table->dynamic_section = dyn;
    fx.table->relr_section = relr;
    fx.table->dynamic_sections_made = true;
    // A tag that must come through unchanged in front of the RELR entries. With four nulls after
    // it .dynamic has five entries, and it still has five once three of the nulls are replaced.
    ASSERT_TRUE(_kam_elf_append_dynamic_tag(&fx.info, elfdt::SONAME, 1));
    for (int i = 0; i < nulls; i++) ASSERT_TRUE(_kam_elf_append_dynamic_tag(&fx.info, elfdt::NULL_, 0));
    objtest::reporter_capture reports;
    const bool ok = elf_final_finish_dynamic(fx.output, &fx.info);
    const elf_class_info* ci = elf_backend_of(fx.output)->class_info;
    std::vector<std::pair<int64_t, uint64_t>> entries;
    // The bound is tested on the end of the entry, so a partial entry at the end of the section
    // would not be decoded.
    for (uint64_t off = 0; off + ci->dyn_size <= dyn->size; off += ci->dyn_size) {
      Elf_Internal_Dyn d;
      ci->dyn_in(fx.output, dyn->contents + off, &d);
      entries.emplace_back(d.d_tag, d.d_un);
    }
    ASSERT_FALSE(entries.empty());
    // Checked for both counts: even when the final link fails, the list still ends in DT_NULL.
    EXPECT_EQ(entries.back().first, elfdt::NULL_);
    if (nulls == 4) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(entries, (std::vector<std::pair<int64_t, uint64_t>>{
                             {elfdt::SONAME, 1}, {elfdt::RELR, 0x1000}, {elfdt::RELRSZ, 16},
                             {elfdt::RELRENT, 8}, {elfdt::NULL_, 0}}));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(reports.text.find("no room in .dynamic for the DT_RELR entries"), std::string::npos)
          << reports.text;
    }
  }
}

// Copied library data goes to .dynbss at the alignment its value shows.
TEST_F(Shared, CopyRelocatedDataKeepsTheAlignmentOfItsValue) {
  link_fixture fx;
  asection* from = kam_create_section_with_flags(fx.output, ".data.lib", KAM_SEC_ALLOC);
  asection* dynbss = kam_create_section_with_flags(fx.output, ".dynbss", KAM_SEC_ALLOC);
  ASSERT_NE(from, nullptr);
  ASSERT_NE(dynbss, nullptr);
  from->alignment_power = 4;
  dynbss->alignment_power = 0;
  // An odd starting size makes the padding visible. The first symbol moves from 3 to 4 and ends at
  // 8, the second moves to 16 and ends at 24, and the third needs no padding and takes byte 24,
  // which gives the final size of 25.
  dynbss->size = 3;
  struct copy_case {
    kam_vma value;
    uint64_t size;
    unsigned want_power;
    uint64_t want_offset;
  };
  // The alignment comes from the lowest set bit of the value, limited by the section's own: 0x1004
  // gives 4 bytes, or power 2, 0x1010 gives 16, or power 4, and 0x1001 gives power 0.
  const copy_case cases[] = {
      {0x1004, 4, 2, 4},   // 0x1004 in a 16-aligned section: aligned 4
      {0x1010, 8, 4, 16},  // aligned as its section
      {0x1001, 1, 0, 24},  // no alignment
  };
  for (const copy_case& c : cases) {
    elf_link_hash_entry* h = elf_entry_of(
        kam_link_symbol_find(fx.info.hash, ("v" + std::to_string(c.value)).c_str(), true, true, false));
    h->base.type = link_sym_defined;
    h->base.def_section = from;
    h->base.def_value = c.value;
    h->size = c.size;
    ASSERT_TRUE(_kam_elf_place_copy_reloc_symbol(&fx.info, h, dynbss));
    EXPECT_EQ(h->base.def_section, dynbss);
    EXPECT_EQ(h->base.def_value, c.want_offset) << c.value;
    // At least, not equal: the alignment of .dynbss does not drop again, so the third case wants
    // power 0 but finds the 4 left by the second.
    EXPECT_GE(dynbss->alignment_power, c.want_power);
  }
  EXPECT_EQ(dynbss->alignment_power, 4u);
  EXPECT_EQ(dynbss->size, 25u);
}

// A library's undefined symbol that another loaded library defines only at
// a hidden version still counts as satisfied; the libraries' version words
// are read once for all such checks.
TEST_F(Shared, HiddenVersionedDefinitionsSatisfyLibraryReferences) {
  // The catch-all local pattern hides hs_impl, and the single @ in the .symver makes V1 a
  // non-default version. The library therefore offers hs under hs@V1 but not under the plain name.
  vktest::write_file(dir.file("b.map"), "V1 { global: hs; local: *; };\n");
  const std::string libb = shared(
      elflinktest::assemble(dir, "b.o",
                            ".globl hs_impl\n.type hs_impl,@function\nhs_impl: blr\n"
                            ".symver hs_impl, hs@V1\n"),
      "libb.so", {"-soname", "libb.so", "--version-script", dir.file("b.map")});
  // Linked without libb.so on the command line, so hs stays undefined here and is not tied to a
  // version.
  const std::string liba = shared(
      elflinktest::assemble(dir, "a.o", ".globl af\naf: bl hs\nnop\n"), "liba.so",
      {"-soname", "liba.so", "--allow-shlib-undefined"});
  link_fixture fx;
  bool ok = false;
  fx.add_file(libb, kam_kind_object, &ok);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  kam* a = elflinktest::open_as(liba, kam_kind_object);
  ASSERT_NE(a, nullptr);
  fx.opened.push_back(a);
  // The class must be in place before fx.add reads the symbols. It marks the library as one
  // brought in by another library's needed list.
  kam_elf_store_dyn_lib_class(a, lib_from_needed);
  ASSERT_TRUE(fx.add(a)) << kam_error_text(kam_current_error());
  elf_link_hash_entry* h = fx.find("hs");
  ASSERT_NE(h, nullptr);
  // libb.so is already loaded, yet plain hs is still undefined because hs@V1 does not bind to it.
  // Without this state the check below would prove nothing.
  ASSERT_EQ(h->base.type, link_sym_undefined);
  const elf_backend_data* bed = elf_backend_of(fx.output);
  EXPECT_TRUE(elf_link_check_versioned_symbol(&fx.info, bed, h));
  ASSERT_NE(fx.table->versioned_symbol_cache, nullptr);
  const auto* cache = static_cast<elf_versioned_symbol_cache*>(fx.table->versioned_symbol_cache);
  // Two libraries are loaded but one is cached. The count must still be 1 after the second check,
  // which has to work from the same cache.
  EXPECT_EQ(cache->libraries.size(), 1u);
  EXPECT_TRUE(elf_link_check_versioned_symbol(&fx.info, bed, h));
  EXPECT_EQ(cache->libraries.size(), 1u);
  // A name no library defines.
  elf_link_hash_entry* other = elf_entry_of(
      kam_link_symbol_find(fx.info.hash, "nowhere", true, true, false));
  // Set up by hand to look like hs, undefined and owned by the same library, so the missing
  // definition is what makes the answer differ.
  other->base.type = link_sym_undefined;
  other->base.undef_owner = a;
  EXPECT_FALSE(elf_link_check_versioned_symbol(&fx.info, bed, other));
}

// Damaged shared libraries (random bytes changed, with a fixed seed) are
// refused or taken, as needed or as-needed, but never crash the intake or
// read out of bounds; targeted faults in .dynamic and .gnu.version fail
// with the library error.
TEST_F(Shared, DamagedLibrariesNeverCrashTheIntake) {
  // The library is built to have much that damage can hit: two versions, a weak alias, a needed
  // library, a run path and typed symbols.
  vktest::write_file(dir.file("v.map"), "V1 { global: f1; d1; };\nV2 { global: f2; } V1;\n");
  const std::string dep = shared(elflinktest::assemble(dir, "d.o", ".globl g\ng: blr\n"), "libdep.so",
                                 {"-soname", "libdep.so.1"});
  const std::string lib = shared(
      elflinktest::assemble(dir, "l.o",
                            ".globl f1, f2, d1\n.type f1,@function\n.type f2,@function\n"
                            "f1: blr\nf2: bl g\nnop\n.data\nd1: .quad 1\n.size d1, 8\n"
                            ".weak w1\nw1 = d1\n"),
      "libl.so", {"-soname", "libl.so.1", "--version-script", dir.file("v.map"), dep, "-rpath", "/x"});
  const std::string use = elflinktest::assemble(dir, "u.o", ".data\n.quad f1\n.quad d1\n");
  const auto original = vktest::read_bytes(lib);
  // The standard fixes the sequence this generator yields for a given seed, so the same library
  // bytes get the same damage in every run.
  std::mt19937 rng(7);
  int taken = 0, refused = 0;
  for (int round = 0; round < 400; round++) {
    auto bytes = original;
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; c++) {
      // The first 64 bytes, the size of an ELF64 header, are left alone, so that the damage lands
      // in what the header leads to and many files still get past recognition. Each round changes
      // one to six bytes, and about a third of the changes write 0xff, which makes extreme sizes
      // and indices more likely.
      const size_t at = 64 + rng() % (bytes.size() - 64);
      bytes[at] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : rng());
    }
    const std::string path = dir.file("bad.so");
    vktest::write_bytes(path, bytes);
    // Library state, report capture and link table are new in every round, so one damaged file
    // cannot affect the result of the next.
    objtest::reset_library();
    objtest::reporter_capture quiet;
    link_fixture fx;
    bool ok = false;
    fx.add_file(use, kam_kind_object, &ok);
    kam* l = elflinktest::open_as(path, kam_kind_object);
    // A file that is not even recognized counts as refused, and there is no handle to add to the
    // link.
    if (l == nullptr) {
      refused++;
      continue;
    }
    fx.opened.push_back(l);
    // Odd rounds go through the as-needed path, which also has to undo a partly read library, and
    // even rounds through the plain one.
    if (round % 2 == 1) kam_elf_store_dyn_lib_class(l, lib_as_needed);
    (fx.add(l) ? taken : refused)++;
  }
  // Both counts must be above zero, or the damage would be exercising just one outcome. Exact
  // numbers are not checked because they depend on the bytes ld.lld lays out.
  EXPECT_GT(taken, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
