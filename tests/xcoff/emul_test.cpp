// The entry points an XCOFF emulation calls: imports (of descriptors, with
// values, with import files), exports by visibility, loader-relocation
// counts, assignments and sizes, the "__rtinit" object, and the stub
// lookups of the branch calculators.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

int g_duplicates = 0;
void note_duplicate(kam_link_info*, kam_link_hash_entry*, kam*, asection*, kam_vma) {
  g_duplicates++;
}

struct emul_link {
  kam* out = nullptr;
  kam_link_callback_table callbacks{};
  kam_link_info info{};
  explicit emul_link(const char* target = "aixcoff-rs6000") {
    objtest::reset_library();
    out = kam_open_for_writing("/dev/null", target);
    EXPECT_TRUE(kam_assign_format(out, kam_kind_object));
    callbacks.on_duplicate_definition = note_duplicate;
    info.callbacks = &callbacks;
    info.output = out;
    info.hash = out->target->new_link_table(out);
  }
  // The hash table is released through the output handle, so it must go before that handle is
  // closed.
  ~emul_link() {
    info.hash->release(out);
    kam_close_after_done(out);
  }
  // Finds the name or creates it. The type takes effect just on a fresh entry, so a second call
  // returns the same entry with its state kept. The cast relies on root being the start of the
  // XCOFF entry.
  xcoff_link_hash_entry* entry(const char* name, uint8_t type = link_sym_undefined) {
    kam_link_hash_entry* h = kam_link_symbol_find(info.hash, name, true, true, false);
    if (h->type == link_sym_fresh) {
      h->type = type;
      h->undef_owner = nullptr;
    }
    return reinterpret_cast<xcoff_link_hash_entry*>(h);
  }
};

TEST(XcoffEmulation, ImportsGoToDescriptorsAndImportFiles) {
  emul_link link;
  g_duplicates = 0;
  xcoff_link_hash_entry* code = link.entry(".foo");
  ASSERT_TRUE(xcoff_import_symbol(link.out, &link.info, &code->root, static_cast<kam_vma>(-1),
                                  "/usr/lib", "libc.a", "shr.o", xlh_syscall32));
  // The import of .foo, with -1 for no fixed value, has already made foo and tied the two together
  // both ways. The import and syscall flags land on the descriptor foo, not on the code symbol.
  xcoff_link_hash_entry* ds = link.entry("foo");
  EXPECT_EQ(code->descriptor, ds);
  EXPECT_EQ(ds->descriptor, code);
  EXPECT_EQ(ds->flags, xlh_descriptor | xlh_imported | xlh_syscall32);
  EXPECT_EQ(code->flags & xlh_imported, 0u);
  EXPECT_EQ(ds->loader_index, 1);

  // Same file: same number; another file: the next one.
  xcoff_link_hash_entry* bar = link.entry("bar");
  ASSERT_TRUE(xcoff_import_symbol(link.out, &link.info, &bar->root, static_cast<kam_vma>(-1),
                                  "/usr/lib", "libc.a", "shr.o", 0));
  EXPECT_EQ(bar->loader_index, 1);
  xcoff_link_hash_entry* baz = link.entry("baz");
  ASSERT_TRUE(xcoff_import_symbol(link.out, &link.info, &baz->root, static_cast<kam_vma>(-1),
                                  "/usr/lib", "libm.a", "", 0));
  EXPECT_EQ(baz->loader_index, 2);
  xcoff_link_hash_entry* nofile = link.entry("nofile");
  // Null path, file and member give -1, which keeps such a symbol apart from those whose import
  // files are numbered from 1 on.
  ASSERT_TRUE(xcoff_import_symbol(link.out, &link.info, &nofile->root,
                                  static_cast<kam_vma>(-1), nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(nofile->loader_index, -1);
  EXPECT_STREQ(xcoff_link_table_of(&link.info)->imports->next->file, "libm.a");

  // With a value: absolute, XMC_XO; an earlier definition is reported.
  xcoff_link_hash_entry* fixed = link.entry("fixed", link_sym_defined);
  fixed->root.def_section = kam_abs_section();
  ASSERT_TRUE(xcoff_import_symbol(link.out, &link.info, &fixed->root, 0x2000, nullptr, nullptr,
                                  nullptr, 0));
  // The entry was already defined, so importing it at 0x2000 calls note_duplicate once. The import
  // still succeeds and the new value takes effect.
  EXPECT_EQ(g_duplicates, 1);
  EXPECT_EQ(fixed->root.type, link_sym_defined);
  EXPECT_EQ(fixed->root.def_section, kam_abs_section());
  EXPECT_EQ(fixed->root.def_value, 0x2000u);
  EXPECT_EQ(fixed->storage_class, XMC_XO);
}

TEST(XcoffEmulation, ExportsCountsAssignmentsAndSizes) {
  emul_link link;
  xcoff_link_hash_entry* hidden = link.entry("hidden", link_sym_defined);
  hidden->visibility = 0x2000;
  // A hidden symbol is passed over without an error: the call succeeds but sets no flag. For an
  // internal one, below, the same call fails.
  EXPECT_TRUE(xcoff_export_symbol(link.out, &link.info, &hidden->root));
  EXPECT_EQ(hidden->flags, 0u);

  xcoff_link_hash_entry* internal = link.entry("internal", link_sym_defined);
  internal->visibility = 0x1000;
  {
    objtest::reporter_capture cap;
    EXPECT_FALSE(xcoff_export_symbol(link.out, &link.info, &internal->root));
    EXPECT_EQ(cap.text, "/dev/null: cannot export internal symbol `internal`.\n");
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  }
  xcoff_link_hash_entry* ds = link.entry("func", link_sym_defined);
  xcoff_link_hash_entry* code = link.entry(".func", link_sym_defined);
  ds->flags |= xlh_descriptor;
  ds->descriptor = code;
  // The export has to follow the descriptor pointer and mark the code symbol as well, though only
  // func itself is exported.
  ASSERT_TRUE(xcoff_export_symbol(link.out, &link.info, &ds->root));
  EXPECT_NE(ds->flags & xlh_exported, 0u);
  EXPECT_NE(code->flags & xlh_marked, 0u);

  {
    objtest::reporter_capture cap;
    EXPECT_FALSE(xcoff_count_symbol_reloc(link.out, &link.info, "missing"));
    EXPECT_EQ(cap.text, "missing: no such symbol\n");
    EXPECT_EQ(kam_current_error(), KAM_E_NO_SYMBOLS);
  }
  ASSERT_TRUE(xcoff_count_symbol_reloc(link.out, &link.info, "func"));
  EXPECT_NE(ds->flags & xlh_referenced, 0u);

  ASSERT_TRUE(xcoff_record_assignment(link.out, &link.info, "assigned"));
  // Looking up a missing name here would create it without flags, so xlh_defined shows that the
  // assignment itself made the entry.
  EXPECT_NE(link.entry("assigned")->flags & xlh_defined, 0u);
  ASSERT_TRUE(xcoff_record_symbol_size(link.out, &link.info, &ds->root, 24));
  xcoff_link_table* t = xcoff_link_table_of(&link.info);
  ASSERT_NE(t->size_list, nullptr);
  EXPECT_EQ(t->size_list->entry, ds);
  EXPECT_EQ(t->size_list->size, 24u);
  EXPECT_NE(ds->flags & xlh_has_size, 0u);

  // Another output format: nothing is done, and that is no failure.
  emul_link elf("elf64-powerpc");
  // The entry is fetched directly and not through the helper, because that one casts to the XCOFF
  // entry type and this table belongs to an ELF target.
  kam_link_hash_entry* e = kam_link_symbol_find(elf.info.hash, "x", true, true, false);
  EXPECT_TRUE(xcoff_record_assignment(elf.out, &elf.info, "x"));
  EXPECT_TRUE(xcoff_count_symbol_reloc(elf.out, &elf.info, "nothing"));
  EXPECT_TRUE(xcoff_record_symbol_size(elf.out, &elf.info, e, 8));
}

TEST(XcoffEmulation, StubNamesAndLookups) {
  char buf[64];
  // The name is .@FIX with the stub csect's number, then .tramp and the symbol. A symbol with a
  // leading dot is joined as it stands, while g gets a dot put in front.
  ASSERT_TRUE(xcoff_stub_name(3, ".f", buf, sizeof buf));
  EXPECT_STREQ(buf, ".@FIX3.tramp.f");
  ASSERT_TRUE(xcoff_stub_name(0, "g", buf, sizeof buf));
  EXPECT_STREQ(buf, ".@FIX0.tramp.g");
  EXPECT_FALSE(xcoff_stub_name(0, "a_rather_long_name", buf, 10));

  emul_link link;
  kam* stubs = kam_open_for_writing("/dev/null", "aixcoff-rs6000");
  ASSERT_TRUE(kam_assign_format(stubs, kam_kind_object));
  xcoff_link_params params{stubs, nullptr, nullptr};
  ASSERT_TRUE(xcoff_set_link_params(&link.info, &params));
  asection* outsec = kam_create_section(link.out, ".text");
  // Two stub csects: the second lies near the calling section.
  asection* far = kam_create_section(stubs, ".pr");
  far->output_section = outsec;
  // 0x8000000 is 128 MiB from the caller, which sits at offset 0. A PowerPC relative branch
  // reaches 32 MiB (0x2000000) either way, so only the csect at 0x1000 can serve; its number,
  // counted from zero, is 1.
  far->output_offset = 0x8000000;
  far->size = 0x100;
  asection* near = kam_create_section(stubs, ".pr");
  near->output_section = outsec;
  near->output_offset = 0x1000;
  near->size = 0x100;
  asection caller{};
  caller.output_section = outsec;
  caller.size = 0x40;
  unsigned number = 99;
  EXPECT_EQ(xcoff_stub_csect_for(&caller, &link.info, &number), near);
  EXPECT_EQ(number, 1u);

  xcoff_link_hash_entry* target = link.entry(".f");
  EXPECT_EQ(xcoff_find_stub(&caller, target, &link.info), nullptr);
  // Planted by hand under the name the lookup has to build from number 1 of the near csect and the
  // symbol .f. The null result just before shows that the lookup does not create stubs itself.
  auto* stub = reinterpret_cast<xcoff_stub_entry*>(kam_hash_find(
      &xcoff_link_table_of(&link.info)->stub_table, ".@FIX1.tramp.f", true, true));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->stub_type, xcoff_stub_none);
  EXPECT_EQ(xcoff_find_stub(&caller, target, &link.info), stub);
  // A caller out of reach of every stub csect finds none.
  caller.output_offset = 0x4000000;
  EXPECT_EQ(xcoff_find_stub(&caller, target, &link.info), nullptr);
  kam_close_after_done(stubs);
}

TEST(XcoffEmulation, RtinitObjectIsReadable) {
  objtest::reset_library();
  kam* templ = kam_open_for_writing("/dev/null", "aixcoff-rs6000");
  ASSERT_NE(templ, nullptr);
  kam* rt = kam_new_named_handle("rtinit.o", templ);
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(xcoff_generate_rtinit(rt, "init_fn", "fini_fn", false))
      << kam_error_text(kam_current_error());
  EXPECT_EQ(rt->kind, kam_kind_object);
  // The position must be back at 0, because the read below starts from wherever the handle stands.
  EXPECT_EQ(rt->position, 0u);
  // The bytes read back as an XCOFF object that defines __rtinit.
  std::vector<uint8_t> bytes(2048);
  const kam_size_type n = kam_read_bytes(bytes.data(), bytes.size(), rt);
  // An XCOFF32 file header alone takes 20 bytes, so a larger count means that something follows
  // it.
  ASSERT_GT(n, 20u);
  bytes.resize(n);
  vktest::scratch_dir dir;
  const std::string path = dir.file("rtinit.o");
  xtest::write(path, bytes);
  auto ro = xtest::readobj(path);
  bool found = false;
  for (const auto& s : ro.symbols) found |= s.name == "__rtinit";
  EXPECT_TRUE(found) << ro.raw;
  kam_close_after_done(rt);
  kam_close_after_done(templ);
}

}  // namespace
