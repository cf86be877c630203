// The PowerPC64 link table: creation through the vectors, its entries and
// their constructors, the dot-symbol list, the stub and branch tables, the
// TOC-save keys and the order of synthetic symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

// Makes PowerPC64 link tables through the vectors' new_link_table slot and checks them directly,
// without running a link. The fixture keeps one scratch output open as an object. A test makes its
// table on an output, reaches it as the generic, ELF or port type by casting the same pointer,
// looks up or builds entries, and calls release before the output is closed. The last test needs
// no table: it sorts symbols and tests addresses against sections of the output.
class Ppc64LinkTable : public ::testing::Test {
 protected:
  void SetUp() override {
    objtest::reset_library();
    out_ = kam_open_for_writing(dir_.file("out").c_str(), "elf64-powerpc-freebsd");
    ASSERT_NE(out_, nullptr);
    ASSERT_TRUE(kam_assign_format(out_, kam_kind_object));
  }
  void TearDown() override {
    // out_ is null when the open in SetUp failed, since TearDown still runs after a fatal failure
    // there.
    if (out_ != nullptr) kam_close_after_done(out_);
    objtest::reset_library();
  }
  vktest::scratch_dir dir_;
  kam* out_ = nullptr;
};

TEST_F(Ppc64LinkTable, MadeThroughEveryVector) {
  // The slot is called on v itself, not on out->target, so one output name serves all four
  // vectors. Each pass opens a new output, because making a table marks the output and release
  // clears the mark.
  for (const kam_format_vector* v : {&powerpc_elf64_vec, &powerpc_elf64_le_vec,
                                     &powerpc_elf64_fbsd_vec, &powerpc_elf64_le_fbsd_vec}) {
    SCOPED_TRACE(v->name);
    // (The plain little-endian vector is reached only as a twin.)
    kam* out = kam_open_for_writing(dir_.file("o").c_str(), "elf64-powerpc-freebsd");
    ASSERT_NE(out, nullptr);
    kam_link_symbol_table* t = v->new_link_table(out);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(out->linker_output);
    kam_link_info info{};
    info.hash = t;
    ppc_link_hash_table* htab = ppc64_link_table_of(&info);
    // Equal addresses mean that the port's table begins with the ELF table, which begins with the
    // generic one. The other tests rely on this when they cast the slot's result straight to
    // ppc_link_hash_table.
    ASSERT_EQ(reinterpret_cast<void*>(htab), reinterpret_cast<void*>(t));
    EXPECT_NE(htab->toc_save_table, nullptr);
    // Stays null until ppc64_elf_setup_stub_object stores the caller's options there.
    EXPECT_EQ(htab->params, nullptr);
    EXPECT_EQ(htab->dot_symbols, nullptr);
    EXPECT_EQ(htab->stub_iteration, 0u);
    // The ELF link table underneath: the final link takes it.
    elf_link_table* et = elf_link_table_of(&info);
    ASSERT_NE(et, nullptr);
    EXPECT_EQ(et->target_id, 30u);
    EXPECT_EQ(et->init_got.refcount, 0);
    EXPECT_EQ(et->init_plt.refcount, 0);
    EXPECT_EQ(et->init_got_offset.offset, 0u);
    EXPECT_EQ(et->init_plt_offset.offset, 0u);
    // Entries must be allocated at the port's size: ppc_link_hash_entry holds the ELF entry as a
    // member and adds its own fields, so the ELF size would be too small.
    EXPECT_EQ(t->table.entry_size, sizeof(ppc_link_hash_entry));
    // The table must not be used after this. Release also undoes what creation did to the output,
    // the linker_output flag and link_data, which the next checks look at.
    t->release(out);
    EXPECT_FALSE(out->linker_output);
    EXPECT_EQ(out->link_data, nullptr);
    kam_close_after_done(out);
  }
  // Another link's table is not the PowerPC64 one.
  kam_link_symbol_table* generic = _kam_generic_new_link_table(out_);
  // The lookup has to answer null for a table of another kind, because a blind cast would read
  // port fields that are not there.
  ASSERT_NE(generic, nullptr);
  kam_link_info info{};
  info.hash = generic;
  EXPECT_EQ(ppc64_link_table_of(&info), nullptr);
  generic->release(out_);
  // So is a plain ELF table of a PowerPC64 output.
  info.hash = _kam_elf_new_link_hash_table(out_);
  ASSERT_NE(info.hash, nullptr);
  EXPECT_NE(elf_link_table_of(&info), nullptr);
  // info carries nothing but the hash, and the ELF lookup accepts it, so being an ELF table is not
  // enough for the port's lookup.
  EXPECT_EQ(ppc64_link_table_of(&info), nullptr);
  info.hash->release(out_);
}

TEST_F(Ppc64LinkTable, EntriesAndDotSymbols) {
  kam_link_symbol_table* t = out_->target->new_link_table(out_);
  ASSERT_NE(t, nullptr);
  auto* htab = reinterpret_cast<ppc_link_hash_table*>(t);
  // Three names begin with '.', among them the lone "." and one with a second '.' inside. "foo"
  // and "bar" must stay off the dot-symbol list.
  const char* names[] = {"foo", ".foo", ".", "bar", ".bar.part"};
  for (const char* n : names) {
    kam_link_hash_entry* h = kam_link_symbol_find(t, n, true, true, false);
    ASSERT_NE(h, nullptr) << n;
    ppc_link_hash_entry* eh = ppc64_entry_of(h);
    EXPECT_EQ(eh->partner(), nullptr);
    EXPECT_EQ(eh->marks().tls_kinds, 0);
    EXPECT_EQ(eh->marks().synthesized, 0);
    EXPECT_EQ(h->type, link_sym_fresh);
  }
  // Every name beginning with '.', "." too, newest first.
  std::vector<std::string> dots;
  // New entries go in at the head, so ".foo", the first dot name looked up, comes out last.
  for (ppc_link_hash_entry* e = htab->dot_symbols; e != nullptr; e = e->u.next_dot_symbol)
    dots.push_back(e->elf.base.root.string);
  EXPECT_EQ(dots, (std::vector<std::string>{".bar.part", ".", ".foo"}));
  // A second lookup finds the entry without adding it again.
  kam_link_symbol_find(t, ".foo", true, true, false);
  int n = 0;
  for (ppc_link_hash_entry* e = htab->dot_symbols; e != nullptr; e = e->u.next_dot_symbol) ++n;
  // A second entry for ".foo" would make this 4.
  EXPECT_EQ(n, 3);
  t->release(out_);
}

// An entry made in memory that holds old bytes is, past its key, what the
// ELF entry set-up makes of it with the port's own part: the flag of a
// port entry, the mark of a '.' name and the link of the dot-symbol list.
TEST_F(Ppc64LinkTable, EntriesOverwriteOldBytesLikeTheElfSetUp) {
  kam_link_symbol_table* t = out_->target->new_link_table(out_);
  ASSERT_NE(t, nullptr);
  auto* htab = reinterpret_cast<ppc_link_hash_table*>(t);
  struct name_case {
    const char* name;
    // Wider than dot_name: the lone "." goes on the list but does not get the dot_name mark. A
    // null name gets neither.
    bool on_dot_list;
    bool dot_name;
  };
  const name_case cases[] = {
      {"foo", false, false}, {".foo", true, true}, {".", true, false}, {nullptr, false, false}};
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    // Aligned to 64 bytes because the table's own entries start on such boundaries.
    alignas(64) unsigned char made[sizeof(ppc_link_hash_entry)];
    alignas(64) unsigned char expected[sizeof(ppc_link_hash_entry)];
    // Both buffers start with the same pattern, so bytes that neither side writes, such as
    // padding, compare equal, while a field set on one side alone differs.
    memset(made, 0xa5, sizeof made);
    memset(expected, 0xa5, sizeof expected);
    // Kept because the constructor puts a dot name's entry at the head of the table's real list,
    // even when the entry lies outside the table's memory.
    ppc_link_hash_entry* const list_before = htab->dot_symbols;
    // Given memory, the constructor builds the entry in place and returns that same address
    // instead of allocating.
    kam_hash_entry* e = ppc64_elf_new_link_entry(reinterpret_cast<kam_hash_entry*>(made),
                                                 &t->table, c.name);
    ASSERT_EQ(e, reinterpret_cast<kam_hash_entry*>(made));
    auto* want = reinterpret_cast<ppc_link_hash_entry*>(expected);
    elf_link_entry_init(&want->elf, &htab->elf);
    want->elf.port_entry = 1;
    want->marks().dot_name = c.dot_name;
    // An entry off the list must hold null here, not the old 0xa5 bytes.
    want->u.next_dot_symbol = c.on_dot_list ? list_before : nullptr;
    // The leading kam_hash_entry, which holds the key, is skipped in both buffers, and the length
    // shrinks by the same amount so that the compare ends at the entry's last byte.
    EXPECT_EQ(memcmp(made + sizeof(kam_hash_entry), expected + sizeof(kam_hash_entry),
                     sizeof made - sizeof(kam_hash_entry)),
              0);
    EXPECT_EQ(htab->dot_symbols,
              c.on_dot_list ? reinterpret_cast<ppc_link_hash_entry*>(made) : list_before);
    // Takes the stack buffer off the list again; it dies with this pass, and the next case would
    // otherwise link to it.
    htab->dot_symbols = list_before;
  }
  t->release(out_);
}

// Entries start on a cache line however the table's memory is shared out:
// copied names of every length, pair records and fresh chunks come between
// them, and each entry keeps its own name, marks and partner.
TEST_F(Ppc64LinkTable, EntriesStartOnCacheLines) {
  kam_link_symbol_table* t = out_->target->new_link_table(out_);
  ASSERT_NE(t, nullptr);
  kam_link_info info{};
  info.hash = t;
  std::vector<std::string> names;
  // entries[i] belongs to names[i]; the second loop depends on the two growing together.
  std::vector<ppc_link_hash_entry*> entries;
  for (int i = 0; i < 400; i++) {
    // Lengths run from 1, for i = 0, to 39, for i = 110 (36 letters and three digits), so names
    // leave the table's memory at varying offsets. The number at the end keeps the names distinct.
    names.push_back(std::string(static_cast<size_t>(i % 37), 'n') + std::to_string(i));
    kam_link_hash_entry* h = kam_link_symbol_find(t, names.back().c_str(), true, true, false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 64, 0u) << i;
    ppc_link_hash_entry* eh = ppc64_entry_of(h);
    // Wraps above 255, so entry 300 holds 44; the check below narrows i the same way.
    eh->marks().tls_kinds = static_cast<uint8_t>(i);
    // First true for i = 1, so entries.back() exists, and it is entry i - 1 because the current
    // entry is pushed only afterwards. The link goes one way: the partner's own partner stays
    // null.
    if (i % 3 == 1) {
      ASSERT_TRUE(ppc64_set_partner(&info, eh, entries.back()));
    }
    entries.push_back(eh);
  }
  // A separate pass once all 400 entries exist, so that a later allocation overlapping an earlier
  // entry shows up.
  for (int i = 0; i < 400; i++) {
    SCOPED_TRACE(i);
    ppc_link_hash_entry* eh = entries[static_cast<size_t>(i)];
    EXPECT_EQ(eh->elf.base.root.string, names[static_cast<size_t>(i)]);
    EXPECT_EQ(eh->marks().tls_kinds, static_cast<uint8_t>(i));
    EXPECT_EQ(eh->elf.base.symtab_index, -1);
    EXPECT_EQ(eh->partner(), i % 3 == 1 ? entries[static_cast<size_t>(i) - 1] : nullptr);
  }
  t->release(out_);
}

TEST_F(Ppc64LinkTable, StubAndBranchTables) {
  kam_link_symbol_table* t = out_->target->new_link_table(out_);
  ASSERT_NE(t, nullptr);
  auto* htab = reinterpret_cast<ppc_link_hash_table*>(t);
  // The cast relies on kam_hash_entry being the first part of the entry. The find creates the
  // entry through the table's own constructor, whose starting values are checked next.
  auto* stub = reinterpret_cast<ppc_stub_hash_entry*>(
      kam_hash_find(&htab->stub_table, "00000001.plt_call.foo", true, true));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->type.main_kind, ppc_stub_none);
  EXPECT_EQ(stub->group, nullptr);
  EXPECT_EQ(stub->stub_offset, 0u);
  EXPECT_EQ(stub->symbol, nullptr);
  EXPECT_EQ(stub->id, 0u);
  auto* br = reinterpret_cast<ppc_branch_target_entry*>(
      kam_hash_find(&htab->branch_table, "plt_call.foo", true, true));
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->offset, 0u);
  EXPECT_EQ(br->iteration, 0u);
  EXPECT_STREQ(ppc64_stub_main_kind_name(ppc_stub_plt_call), "plt_call");
  EXPECT_STREQ(ppc64_stub_main_kind_name(ppc_stub_save_res), "save_res");
  // A number that names no kind gives a printable placeholder, so callers can put the result into
  // a message unchecked.
  EXPECT_STREQ(ppc64_stub_main_kind_name(6), "???");
  EXPECT_STREQ(ppc64_stub_sub_kind_name(ppc_stub_p9notoc), "p9notoc");
  EXPECT_STREQ(ppc64_stub_sub_kind_name(3), "???");
  t->release(out_);
}

TEST_F(Ppc64LinkTable, TocSaveKeys) {
  kam_link_symbol_table* t = out_->target->new_link_table(out_);
  ASSERT_NE(t, nullptr);
  auto* htab = reinterpret_cast<ppc_link_hash_table*>(t);
  asection* a = kam_create_section(out_, ".text.a");
  asection* b = kam_create_section(out_, ".text.b");
  // Keys 0 and 1 share the offset and keys 0 and 2 the section, so neither field alone can tell
  // the keys apart. The table stores pointers to these objects, so they have to outlive its use.
  ppc_toc_save_key keys[] = {{a, 0x10}, {b, 0x10}, {a, 0x14}};
  for (ppc_toc_save_key& k : keys) {
    // An empty slot means that the key is new, and the caller must fill it; locate itself stores
    // nothing.
    void** slot = probe_table_locate(htab->toc_save_table, &k, PROBE_MAY_ADD);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr);
    *slot = &k;
  }
  // The same offset in another section is another key.
  for (ppc_toc_save_key& k : keys) {
    // A copy at another address, so the lookup has to compare section and offset, yet return the
    // stored key.
    ppc_toc_save_key probe = k;
    EXPECT_EQ(probe_table_lookup(htab->toc_save_table, &probe), &k);
  }
  // Section and offset both occur in the table, but not together.
  ppc_toc_save_key missing{b, 0x14};
  EXPECT_EQ(probe_table_lookup(htab->toc_save_table, &missing), nullptr);
  EXPECT_FALSE(ppc64_elf_toc_save_equal(&keys[0], &keys[1]));
  t->release(out_);
}

TEST_F(Ppc64LinkTable, SyntheticSymbolOrder) {
  asection* text = kam_create_section_with_flags(out_, ".text", KAM_SEC_ALLOC | KAM_SEC_CODE);
  asection* opd = kam_create_section_with_flags(out_, ".opd", KAM_SEC_ALLOC | KAM_SEC_DATA);
  asection* data = kam_create_section_with_flags(out_, ".data", KAM_SEC_ALLOC | KAM_SEC_DATA);
  // .data lies between .text and .opd, so moving the .opd symbols forward changes the order
  // visibly.
  text->vma = 0x1000;
  opd->vma = 0x3000;
  data->vma = 0x2000;
  auto sym = [](const char* name, asection* sec, kam_vma value, flagword flags) {
    asymbol s{};
    s.name = name;
    s.section = sec;
    s.value = value;
    s.flags = flags;
    return s;
  };
  // Five symbols share address 0x1010, so only their flags can order them.
  asymbol syms[] = {
      sym("data_obj", data, 0, KAM_SYM_GLOBAL),
      sym("local_fn", text, 0x10, KAM_SYM_LOCAL | KAM_SYM_FUNCTION | KAM_SYM_DYNAMIC),
      sym("global_obj", text, 0x10, KAM_SYM_GLOBAL),
      sym("global_fn", text, 0x10, KAM_SYM_GLOBAL | KAM_SYM_FUNCTION),
      sym("weak_fn", text, 0x10, KAM_SYM_GLOBAL | KAM_SYM_FUNCTION | KAM_SYM_WEAK),
      sym("dyn_fn", text, 0x10, KAM_SYM_GLOBAL | KAM_SYM_FUNCTION | KAM_SYM_WEAK | KAM_SYM_DYNAMIC),
      sym("early", text, 0x4, KAM_SYM_LOCAL),
      sym("desc", opd, 0, KAM_SYM_GLOBAL),
      sym(".text", text, 0, KAM_SYM_LOCAL | KAM_SYM_SECTION_SYM),
  };
  auto order = [&](bool opd_first) {
    std::vector<asymbol*> v;
    for (asymbol& s : syms) v.push_back(&s);
    // The comparison takes just the two symbols, so the mode is set beforehand and must be in
    // place when the sort starts.
    ppc64_elf_set_synthetic_order(opd_first, false);
    // The comparison works like a qsort callback and takes the addresses of the elements, hence &a
    // and &b.
    std::sort(v.begin(), v.end(), [](asymbol* a, asymbol* b) {
      return ppc64_elf_compare_synthetic(&a, &b) < 0;
    });
    std::vector<std::string> names;
    for (asymbol* s : v) names.push_back(s->name);
    return names;
  };
  // At 0x1010, global comes before local, then function before object, then strong before weak,
  // then dynamic before not. So local_fn is last although it is a dynamic function, and global_fn
  // beats dyn_fn.
  EXPECT_EQ(order(false), (std::vector<std::string>{".text", "early", "global_fn", "dyn_fn",
                                                     "weak_fn", "global_obj", "local_fn",
                                                     "data_obj", "desc"}));
  // desc at 0x3000 now precedes early at 0x1004, but the section symbol .text still comes before
  // both.
  EXPECT_EQ(order(true), (std::vector<std::string>{".text", "desc", "early", "global_fn",
                                                    "dyn_fn", "weak_fn", "global_obj",
                                                    "local_fn", "data_obj"}));
  asymbol* a = &syms[0];
  EXPECT_EQ(ppc64_elf_compare_synthetic(&a, &a), 0);

  kam_vma addr = 0x2000;
  // With size 0 a section does not contain even its own start address.
  EXPECT_FALSE(ppc64_elf_synthetic_in_section(out_, data, &addr));  // empty
  data->size = 0x10;
  EXPECT_TRUE(ppc64_elf_synthetic_in_section(out_, data, &addr));
  addr = 0x2010;
  // The end is exclusive: 0x2000 + 0x10 is outside, and 0x200f is the last address inside.
  EXPECT_FALSE(ppc64_elf_synthetic_in_section(out_, data, &addr));
  addr = 0x200f;
  EXPECT_TRUE(ppc64_elf_synthetic_in_section(out_, data, &addr));
  data->flags &= ~KAM_SEC_ALLOC;
  // The address is still in range; losing KAM_SEC_ALLOC alone rules the section out.
  EXPECT_FALSE(ppc64_elf_synthetic_in_section(out_, data, &addr));
  data->size = 0;
}

}  // namespace
