// The ELF link table and its entries, the default hooks that join an alias
// to its target and hide a symbol, dynamic-symbol numbering, section-bounds
// symbols, visibility merging, text-relocation checks and the comparators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elflink/elflink_fixture.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/hash.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

// Checks the ELF link table by building small symbol sets by hand and calling the linker hooks on
// them directly. SetUp gives each test a new link_fixture, so dynamic symbol counts, sections and
// the message log start over. Entries come from make, which only looks a name up with creation
// allowed, or from define and refer, which go through the generic symbol adder. The tests then set
// the ELF flags they depend on themselves, run one hook and read the entry, the table or fx->log.
// Relocation records live on the test's stack and are linked into the entries by pointer.
class Table : public testing::Test {
 protected:
  void SetUp() override {
    // The library state is reset before the fixture is built, so whatever the fixture creates
    // belongs to the new state.
    objtest::reset_library();
    fx = std::make_unique<link_fixture>();
  }
  void TearDown() override { fx.reset(); }
  // Creates the entry if needed without going through the symbol adder, so a new one keeps the
  // type link_sym_fresh until a test changes it.
  elf_link_hash_entry* make(const char* name) {
    return elf_entry_of(kam_link_symbol_find(fx->info.hash, name, true, false, false));
  }
  // Adds a definition at value 0 of the given section. The assertion inside this helper returns
  // only from the helper, so a caller still goes on after a failure.
  void define(const char* name, asection* sec, flagword flags = KAM_SYM_GLOBAL) {
    ASSERT_TRUE(_kam_generic_link_add_one_symbol(&fx->info, fx->output, name, flags, sec, 0,
                                                 nullptr, false, false, nullptr));
  }
  // The undefined section is what turns the added symbol into a reference; passing KAM_SYM_WEAK
  // makes that reference weak.
  void refer(const char* name, flagword flags = 0) {
    ASSERT_TRUE(_kam_generic_link_add_one_symbol(&fx->info, fx->output, name, flags,
                                                 kam_und_section(), 0, nullptr, false, false,
                                                 nullptr));
  }
  std::unique_ptr<link_fixture> fx;
};

TEST_F(Table, FreshEntriesAndTheTable) {
  EXPECT_EQ(fx->info.hash->kind, KAM_LINK_TABLE_ELF);
  // The count starts at 1 because index 0 of an ELF symbol table is the reserved null symbol. The
  // first symbol made dynamic therefore gets index 1, which later tests rely on.
  EXPECT_EQ(fx->table->dynsym_count, 1u);
  EXPECT_EQ(fx->table->target_id, ELF_TARGET_PPC64);
  // The PowerPC64 backend counts GOT and PLT references.
  EXPECT_EQ(fx->table->init_got.refcount, 0);
  // All ones means that no PLT offset is assigned; hiding a symbol puts the same value into its
  // plt_slot.
  EXPECT_EQ(fx->table->init_plt_offset.offset, ~uint64_t{0});
  elf_link_hash_entry* h = make("fresh");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->base.type, link_sym_fresh);
  // Both indexes use -1 for "none", since 0 is a possible index.
  EXPECT_EQ(h->base.symtab_index, -1);
  EXPECT_EQ(h->dynsym_index, -1);
  EXPECT_EQ(h->got_slot.refcount, 0);
  EXPECT_EQ(h->plt_slot.refcount, 0);
  EXPECT_EQ(h->size, 0u);
  EXPECT_EQ(h->sym_type, 0u);
  EXPECT_EQ(h->version_kind, version_unset);
  // An entry counts as coming from a non-ELF reader until ELF input says otherwise, and make reads
  // no input at all.
  EXPECT_TRUE(h->from_non_elf);
  EXPECT_FALSE(h->ref_regular || h->def_in_regular || h->made_local);
}

TEST_F(Table, TransferJoinsCountsAndFlags) {
  elf_link_hash_entry* dir = make("dir");
  elf_link_hash_entry* ind = make("ind");
  asection* s1 = kam_create_section(fx->output, ".s1");
  asection* s2 = kam_create_section(fx->output, ".s2");
  // The fields are next record, section, total count and PC-relative count. dir holds 3 and 1 for
  // .s1; ind holds 4 and 2 for .s1, then 2 and 0 for .s2. Joining gives 3 + 4 = 7 and 1 + 2 = 3
  // for .s1, while the .s2 record has no partner and moves over whole.
  elf_dyn_reloc_count d1{nullptr, s1, 3, 1};
  elf_dyn_reloc_count i1{nullptr, s2, 2, 0};
  elf_dyn_reloc_count i0{&i1, s1, 4, 2};
  dir->dyn_reloc_list = &d1;
  ind->dyn_reloc_list = &i0;
  // ind is given the type and link of an alias that points at dir, the state in which its counts
  // are to move to the target.
  ind->base.type = link_sym_alias;
  ind->base.link = &dir->base;
  ind->ref_shared = 1;
  ind->ref_regular = 1;
  ind->wants_plt = 1;
  ind->got_slot.refcount = 2;
  // A negative count on the target must not eat into the sum: -1 is raised to 0 before the 2 is
  // added, so the result is 2 and not 1.
  dir->got_slot.refcount = -1;
  ind->plt_slot.refcount = 0;
  _kam_elf_transfer_indirect_symbol(&fx->info, &dir->base, &ind->base);
  // The same section's records add up; the other goes in front.
  ASSERT_EQ(dir->dyn_reloc_list, &i1);
  // The records are relinked, not copied: i1 now leads to d1, and the merged i0 has dropped out of
  // the list.
  EXPECT_EQ(i1.next, &d1);
  EXPECT_EQ(d1.count, 7u);
  EXPECT_EQ(d1.pc_count, 3u);
  EXPECT_EQ(ind->dyn_reloc_list, nullptr);
  EXPECT_TRUE(dir->ref_shared && dir->ref_regular && dir->wants_plt);
  EXPECT_EQ(dir->got_slot.refcount, 2);
  // The alias goes back to the table's initial count, so its references cannot be counted a second
  // time.
  EXPECT_EQ(ind->got_slot.refcount, 0);
  EXPECT_EQ(dir->plt_slot.refcount, 0);

  // A hidden-versioned target does not take the shared reference.
  elf_link_hash_entry* v = make("v@V1");
  elf_link_hash_entry* a = make("a");
  // Only the shared reference is held back by the hidden version; the regular reference set on a
  // still gets through.
  v->version_kind = version_hidden;
  a->ref_shared = 1;
  a->ref_regular = 1;
  _kam_elf_transfer_indirect_symbol(&fx->info, &v->base, &a->base);
  EXPECT_FALSE(v->ref_shared);
  EXPECT_TRUE(v->ref_regular);
}

TEST_F(Table, HidingAndDynamicSymbols) {
  asection* text = kam_create_section(fx->output, ".text");
  define("f@@V1", text);
  elf_link_hash_entry* f = fx->find("f@@V1");
  // The symbol takes the current dynsym_count as its index, 1, and the count then rises to 2.
  ASSERT_TRUE(_kam_elf_enter_dynamic_symbol(&fx->info, f));
  EXPECT_EQ(f->dynsym_index, 1);
  EXPECT_EQ(fx->table->dynsym_count, 2u);
  ASSERT_NE(fx->table->dynstr, nullptr);
  // Adding a string that is already in the pool returns its existing offset and takes a second
  // reference. The unref that follows gives it back; otherwise the count would be 2 here and
  // hiding would leave 1 behind.
  EXPECT_EQ(_kam_elf_strpool_add(fx->table->dynstr, "f", false), f->dynstr_offset);  // the cut name
  _kam_elf_strpool_unref(fx->table->dynstr, f->dynstr_offset);
  EXPECT_EQ(_kam_elf_strpool_refs(fx->table->dynstr, f->dynstr_offset), 1u);
  // Already dynamic: nothing changes.
  ASSERT_TRUE(_kam_elf_enter_dynamic_symbol(&fx->info, f));
  EXPECT_EQ(fx->table->dynsym_count, 2u);

  // Hiding drops the dynamic index and the .dynstr reference.
  const uint64_t index = f->dynstr_offset;
  f->wants_plt = 1;
  // The last argument forces the symbol local. With true the entry loses its dynamic index and is
  // marked made_local; with false, as in the IFUNC case, it is not marked.
  _kam_elf_make_symbol_local(&fx->info, &f->base, true);
  EXPECT_TRUE(f->made_local);
  EXPECT_EQ(f->dynsym_index, -1);
  EXPECT_FALSE(f->wants_plt);
  // The PLT slot is reset to the table's "no offset" value along with the cleared request.
  EXPECT_EQ(f->plt_slot.offset, ~uint64_t{0});
  // Checked through the offset saved before hiding, so the result does not depend on what hiding
  // leaves in the entry. The count goes from 1 to 0.
  EXPECT_EQ(_kam_elf_strpool_refs(fx->table->dynstr, index), 0u);

  // An IFUNC keeps its PLT request.
  elf_link_hash_entry* ifunc = make("ifn");
  // The address of an indirect function is known only once its resolver has run, so calls need a
  // PLT entry even when the symbol is local.
  ifunc->sym_type = STT_GNU_IFUNC;
  ifunc->wants_plt = 1;
  _kam_elf_make_symbol_local(&fx->info, &ifunc->base, false);
  EXPECT_TRUE(ifunc->wants_plt);
  EXPECT_FALSE(ifunc->made_local);

  // A hidden definition is made local instead of dynamic.
  define("h", text);
  elf_link_hash_entry* h = fx->find("h");
  h->sym_other = STV_HIDDEN;
  // The call succeeds although no index is assigned, so a true result does not mean that the
  // symbol is dynamic; dynsym_index tells that.
  ASSERT_TRUE(_kam_elf_enter_dynamic_symbol(&fx->info, h));
  EXPECT_EQ(h->dynsym_index, -1);
  EXPECT_TRUE(h->made_local);

  // The vector's hide slot also forgets the shared-library state.
  elf_link_hash_entry* s = make("s");
  s->ref_shared = s->def_in_shared = s->shared_def_seen = 1;
  // Called through the output's target vector, so this runs the backend's own hook and not the
  // default one used above.
  fx->output->target->hide_link_symbol(fx->output, &fx->info, &s->base);
  EXPECT_TRUE(s->made_local);
  EXPECT_FALSE(s->ref_shared || s->def_in_shared || s->shared_def_seen);
}

// Each pair is merged in both orders, because the result must not depend on which input comes
// first. Default is numerically 0 but the widest, so it gives way to the others; among the rest
// the smaller value is narrower: internal 1, hidden 2, protected 3. Hidden and protected on top of
// 0x40 thus give 0x42 either way.
TEST_F(Table, VisibilityMergeKeepsTheNarrowest) {
  struct vis_case {
    unsigned first, second, result;
  };
  const vis_case cases[] = {
      {STV_HIDDEN, STV_PROTECTED, STV_HIDDEN}, {STV_PROTECTED, STV_HIDDEN, STV_HIDDEN},
      {STV_DEFAULT, STV_PROTECTED, STV_PROTECTED}, {STV_PROTECTED, STV_DEFAULT, STV_PROTECTED},
      {STV_INTERNAL, STV_HIDDEN, STV_INTERNAL}, {STV_HIDDEN, STV_INTERNAL, STV_INTERNAL},
  };
  int n = 0;
  for (const vis_case& c : cases) {
    // The running number gives every case a name of its own, so no visibility carries over from
    // the case before.
    elf_link_hash_entry* h = make(("v" + std::to_string(n++)).c_str());
    // Other bits stay (references: the PowerPC64 output's hook hands the
    // local-entry bits of definitions to the entry).
    h->sym_other = 0x40;
    elf_merge_symbol_visibility(fx->output, h, c.first, nullptr, false, false);
    elf_merge_symbol_visibility(fx->output, h, c.second, nullptr, false, false);
    EXPECT_EQ(h->sym_other, 0x40u | c.result) << c.first << " " << c.second;
  }
  // A shared library's protected definition in writable data.
  asection* data = kam_create_section(fx->output, ".data");
  elf_link_hash_entry* p = make("pd");
  // The two true arguments mark a definition that comes from a shared library. Its visibility is
  // not merged into the entry, which stays at default; only the protected_shared_data flag records
  // it.
  elf_merge_symbol_visibility(fx->output, p, STV_PROTECTED, data, true, true);
  EXPECT_TRUE(p->protected_shared_data);
  EXPECT_EQ(elf_entry_visibility(p), STV_DEFAULT);
}

TEST_F(Table, SectionBoundsSymbols) {
  asection* sec = kam_create_section(fx->output, "mysec");
  refer("__start_mysec", KAM_SYM_WEAK);
  elf_link_hash_entry* start = fx->find("__start_mysec");
  start->ref_regular = 1;
  // The bounds symbol has default visibility when it is made, so it takes this setting.
  fx->info.start_stop_visibility = STV_PROTECTED;
  // The existing reference is turned into a definition in place, and the same entry is returned. A
  // null result means that nothing was converted.
  kam_link_hash_entry* got = _kam_elf_make_start_stop_symbol(&fx->info, "__start_mysec", sec);
  ASSERT_EQ(got, &start->base);
  EXPECT_EQ(start->base.type, link_sym_defined);
  EXPECT_EQ(start->base.def_section, sec);
  EXPECT_EQ(start->base.def_value, 0u);
  EXPECT_TRUE(start->def_in_regular && start->bounds_symbol);
  // The section is also kept in the rare part of the entry, apart from def_section.
  EXPECT_EQ(elf_entry_rare(start).extra.bounds_section, sec);
  EXPECT_EQ(elf_entry_visibility(start), STV_PROTECTED);

  // Unknown names, a script's definition and a regular definition stay.
  EXPECT_EQ(_kam_elf_make_start_stop_symbol(&fx->info, "__stop_mysec", sec), nullptr);
  refer("__stop_mysec");
  // The symbol is still undefined here, yet the script's claim on the name is enough for the call
  // to refuse it.
  fx->find("__stop_mysec")->base.script_defined = 1;
  EXPECT_EQ(_kam_elf_make_start_stop_symbol(&fx->info, "__stop_mysec", sec), nullptr);
  asection* text = kam_create_section(fx->output, ".text");
  define("__start_other", text);
  fx->find("__start_other")->def_in_regular = 1;
  EXPECT_EQ(_kam_elf_make_start_stop_symbol(&fx->info, "__start_other", sec), nullptr);

  // A shared library's definition that a regular object uses becomes the
  // bounds symbol and is made dynamic again.
  define("__stop_dyn", text);
  elf_link_hash_entry* dyn = fx->find("__stop_dyn");
  // Without this flag the entry would be an ordinary definition; with it the definition belongs to
  // a shared library and may be replaced.
  dyn->def_in_shared = 1;
  ASSERT_NE(_kam_elf_make_start_stop_symbol(&fx->info, "__stop_dyn", sec), nullptr);
  EXPECT_FALSE(dyn->def_in_shared);
  // Index 1 also shows that __start_mysec, converted earlier in this test, took no dynamic index.
  EXPECT_EQ(dyn->dynsym_index, 1);
  // A ".startof." name is made local.
  refer(".startof.mysec");
  fx->find(".startof.mysec")->ref_regular = 1;
  ASSERT_NE(_kam_elf_make_start_stop_symbol(&fx->info, ".startof.mysec", sec), nullptr);
  EXPECT_TRUE(fx->find(".startof.mysec")->made_local);
}

TEST_F(Table, TextRelocationsStopAtTheFirstSymbol) {
  asection* ro = kam_create_section(fx->output, ".text");
  ro->flags |= KAM_SEC_READONLY;
  asection* in = kam_create_section(fx->output, ".text.in");
  // The input section itself carries no read-only flag; the check has to follow output_section to
  // find it.
  in->output_section = ro;
  // Two symbols have a relocation in read-only text, but the log must hold one pair of messages,
  // because the walk ends at the first hit. The log keeps the format strings, so it does not
  // matter which symbol is visited first.
  elf_dyn_reloc_count rec1{nullptr, in, 1, 0};
  elf_dyn_reloc_count rec2{nullptr, in, 1, 0};
  make("a")->dyn_reloc_list = &rec1;
  make("b")->dyn_reloc_list = &rec2;
  // This asks for the second, per-symbol message. The tags test does not set it and gets only the
  // map line from the walk.
  fx->info.textrel_check = 1;
  kam_link_walk_symbols(fx->info.hash, _kam_elf_warn_readonly_dynreloc, &fx->info);
  // The value 4 is DF_TEXTREL among the ELF dynamic flags.
  EXPECT_EQ(fx->info.dt_flags & 4, 4u);
  EXPECT_EQ(fx->log,
            (std::vector<std::string>{
                "map:%pB: dynamic relocation against `%pT' in read-only section `%pA'\n",
                "error:%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n"}));
  // The dynamic relocation section of an input section is made once.
  asection* rela = _kam_elf_dynreloc_section_for(in, fx->output, 3, fx->output, true);
  ASSERT_NE(rela, nullptr);
  // The name comes from the input section, not from the .text it is placed in; the final true
  // argument selects the .rela prefix.
  EXPECT_STREQ(rela->name, ".rela.text.in");
  EXPECT_EQ(rela->alignment_power, 3u);
  EXPECT_EQ(_kam_elf_dynreloc_section_for(in, fx->output, 3, fx->output, true), rela);
  EXPECT_EQ(_kam_elf_find_dynreloc_section(fx->output, in, true), rela);
}

// The size-dependent dynamic tags: DT_DEBUG, the PLT tags, the relocation
// tags and DT_TEXTREL, with the warning about indirect functions.
TEST_F(Table, TagsAfterSizing) {
  asection* dyn = kam_create_section_with_flags(fx->output, ".dynamic",
                                                KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS);
  asection* plt = kam_create_section(fx->output, ".plt");
  asection* relplt = kam_create_section(fx->output, ".rela.plt");
  ASSERT_NE(dyn, nullptr);
  ASSERT_NE(plt, nullptr);
  ASSERT_NE(relplt, nullptr);
  // A PLT and its relocations with nonzero sizes give the PLT tags something to describe.
  plt->size = 16;
  relplt->size = 24;
  fx->table->dynamic_section = dyn;
  fx->table->plt_section = plt;
  fx->table->relplt_section = relplt;
  // Each tag takes one entry, so the section size divided by this gives the number of tags added.
  // With 16-byte ELF64 entries the two expected sizes are 80 and 144.
  const uint64_t entry = elf_backend_of(fx->output)->class_info->dyn_size;
  // Without dynamic sections nothing is added.
  ASSERT_TRUE(_kam_elf_post_size_dynamic_tags(fx->output, &fx->info, true));
  EXPECT_EQ(dyn->size, 0u);
  fx->table->dynamic_sections_made = true;
  // The last argument says whether the link has dynamic relocations; false leaves out RELA, RELASZ
  // and RELAENT.
  ASSERT_TRUE(_kam_elf_post_size_dynamic_tags(fx->output, &fx->info, false));
  EXPECT_EQ(dyn->size, 5 * entry);  // DEBUG, PLTGOT, PLTRELSZ, PLTREL, JMPREL
  EXPECT_TRUE(fx->log.empty());

  // A dynamic relocation in read-only text with indirect functions around.
  asection* ro = kam_create_section(fx->output, ".text");
  ro->flags |= KAM_SEC_READONLY;
  asection* in = kam_create_section(fx->output, ".text.in");
  in->output_section = ro;
  elf_dyn_reloc_count rec{nullptr, in, 1, 0};
  make("a")->dyn_reloc_list = &rec;
  // This flag together with a text relocation is what brings the warning about indirect functions.
  fx->table->has_ifunc_resolvers = true;
  // The size is cleared so that the second call is counted alone: the same 5 tags, 3 for
  // relocations and TEXTREL make 9.
  dyn->size = 0;
  ASSERT_TRUE(_kam_elf_post_size_dynamic_tags(fx->output, &fx->info, true));
  EXPECT_EQ(dyn->size, 9 * entry);  // and RELA, RELASZ, RELAENT, TEXTREL
  EXPECT_EQ(fx->info.dt_flags & 4, 4u);
  EXPECT_EQ(fx->log,
            (std::vector<std::string>{
                "map:%pB: dynamic relocation against `%pT' in read-only section `%pA'\n",
                "error:%P: warning: ZUNT indirect functions with DT_TEXTREL may result in a "
                "segfault at runtime; recompile with %s\n"}));
}

TEST(Comparators, AliasCandidatesAndBuckets) {
  // Underscore names sort first at the first difference.
  elf_link_hash_entry e[3]{};
  const char* names[3] = {"foo", "_foo", "__foo"};
  // Everything except the name stays zero, so the names alone decide the first sort.
  for (int i = 0; i < 3; i++) e[i].base.root.string = names[i];
  elf_link_hash_entry* v[3] = {&e[0], &e[1], &e[2]};
  // The array holds pointers, so the comparator receives pointers to entry pointers.
  qsort(v, 3, sizeof v[0], elf_sort_alias_candidates);
  EXPECT_STREQ(v[0]->base.root.string, "__foo");
  EXPECT_STREQ(v[1]->base.root.string, "_foo");
  EXPECT_STREQ(v[2]->base.root.string, "foo");
  e[0].base.def_value = 1;  // value first
  qsort(v, 3, sizeof v[0], elf_sort_alias_candidates);
  EXPECT_EQ(v[2], &e[0]);

  Elf_Internal_Sym syms[5]{};
  // Symbol 0 has section index 0, undefined, and gets no record, which leaves 4 of 5. Symbols 2
  // and 4 fall into section 1, symbols 1 and 3 into section 3, and the buckets are ordered by
  // section index. st_name holds the symbol's own position so that the order can be read back.
  const uint32_t shndx[5] = {0, 3, 1, 3, 1};
  for (int i = 0; i < 5; i++) {
    syms[i].st_shndx = shndx[i];
    syms[i].st_name = static_cast<uint64_t>(i);
  }
  elf_symbol_buckets* t = elf_build_symbol_buckets(5, syms);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->bucket_count, 2u);
  EXPECT_EQ(t->buckets[0].shndx, 1u);
  EXPECT_EQ(t->buckets[0].count, 2u);
  EXPECT_EQ(t->buckets[0].first[0].name, 2u);  // in table order within a bucket
  EXPECT_EQ(t->buckets[0].first[1].name, 4u);
  EXPECT_EQ(t->buckets[1].shndx, 3u);
  EXPECT_EQ(t->record_count, 4u);
  // The caller owns the table and releases it with a plain free.
  free(t);
}

}  // namespace

namespace {

TEST(HashReserve, OneRehashAndHintsStayHarmless) {
  kam_hash_table t{};
  ASSERT_TRUE(kam_hash_table_setup_sized(&t, kam_hash_entry_construct, sizeof(kam_hash_entry), 31));
  kam_hash_reserve(&t, 1000);
  const uint32_t buckets = t.bucket_count;
  // The table grows when its entry count passes a threshold, so the threshold and not the bucket
  // count has to cover the 1000 names.
  EXPECT_GE(_kam_hash_grow_threshold(buckets), 1000u);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; i++) names.push_back("n" + std::to_string(i));
  // Hints for names not yet there, then for a slot taken before the table
  // grew past its reservation.
  const uint64_t h0 = kam_hash_string(names[0].c_str());
  // The slot is worked out for the present bucket count and becomes outdated once the table grows.
  const uint32_t slot0 = kam_hash_prefetch_slot(&t, h0);
  for (const auto& n : names) ASSERT_NE(kam_hash_find(&t, n.c_str(), true, true), nullptr);
  EXPECT_EQ(t.bucket_count, buckets);  // no growth on the way
  // These bring the total to 3000 names, enough to push the table past its reservation and force a
  // rehash.
  for (int i = 0; i < 2000; i++)
    ASSERT_NE(kam_hash_find(&t, ("m" + std::to_string(i)).c_str(), true, true), nullptr);
  EXPECT_GT(t.bucket_count, buckets);
  // After the growth slot0 may belong to another chain, but it is still within the larger table.
  // The prefetch calls may only be hints: the lookups below must find every name as before.
  kam_hash_prefetch_chain(&t, slot0);
  kam_hash_prefetch_key(&t, slot0, h0);
  for (const auto& n : names) EXPECT_NE(kam_hash_find(&t, n.c_str(), false, false), nullptr);
  kam_hash_table_dispose(&t);
}

}  // namespace
