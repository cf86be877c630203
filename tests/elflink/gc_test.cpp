// Section garbage collection driven directly on the ELF link table: the
// debug-line fragments of dropped code, linked-to sections, the
// refusals and the target without collection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/objtest.h"
#include "common/testutil.h"
#include "elflink/elflink_fixture.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

using elflinktest::link_fixture;

class Gc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!elflinktest::have_tools()) GTEST_SKIP() << "clang or llvm tools not found";
  }
  kam* object(const std::string& name, const std::string& text) {
    bool ok = false;
    kam* f = fx.add_file(elflinktest::assemble(dir, name, text), kam_kind_object, &ok);
    EXPECT_TRUE(ok);
    return f;
  }
  static bool excluded(kam* f, const char* name) {
    asection* s = kam_find_section(f, name);
    EXPECT_NE(s, nullptr) << name;
    return s != nullptr && (s->flags & KAM_SEC_EXCLUDE) != 0;
  }
  vktest::scratch_dir dir;
  link_fixture fx;
};

constexpr const char* kDebugFragments =
    "  .section .text.a,\"ax\",@progbits\n  .globl _start\n_start:\n  blr\n"
    "  .section .text.b,\"ax\",@progbits\nb:\n  blr\n"
    "  .section .debug_line..text.a,\"\",@progbits\n  .long 1\n"
    "  .section .debug_line..text.b,\"\",@progbits\n  .long 2\n"
    "  .section .debug_str,\"MS\",@progbits,1\n  .asciz \"x\"\n"
    "  .section .comment.b,\"\",@progbits\n  .byte 0\n"
    "  .section .rodata.b,\"ao\",@progbits,.text.b\n  .byte 1\n"
    "  .section .rodata.a,\"ao\",@progbits,.text.a\n  .byte 1\n";

TEST_F(Gc, DebugFragmentsAndLinkedSectionsFollowTheirCode) {
  kam* f = object("debug.o", kDebugFragments);
  const kam_gc_root_name entry{nullptr, "_start"};
  fx.info.gc_sections = 1;
  fx.info.gc_roots = const_cast<kam_gc_root_name*>(&entry);
  ASSERT_TRUE(_kam_elf_gc_collect(fx.output, &fx.info));
  EXPECT_FALSE(excluded(f, ".text.a"));
  EXPECT_TRUE(excluded(f, ".text.b"));
  EXPECT_FALSE(excluded(f, ".debug_line..text.a"));
  EXPECT_TRUE(excluded(f, ".debug_line..text.b"));
  EXPECT_FALSE(excluded(f, ".debug_str"));
  EXPECT_FALSE(excluded(f, ".comment.b"));  // not allocated: kept
  EXPECT_FALSE(excluded(f, ".rodata.a"));   // linked to kept code
  EXPECT_TRUE(excluded(f, ".rodata.b"));    // linked to dropped code
  // The scratch mark used on linked-to chains is left clear.
  for (asection* s = f->sections; s != nullptr; s = s->next)
    EXPECT_FALSE(s->section_state.mark_1) << s->name;
}

TEST_F(Gc, RefusalsAndTablesWithoutCollection) {
  // Patchable entries need the code section they describe.
  kam* f = object("patch.o",
                  "  .text\n  .globl _start\n_start:\n  blr\n"
                  "  .section __patchable_function_entries,\"aw\",@progbits\n  .quad 0\n");
  (void)f;
  fx.info.gc_sections = 1;
  EXPECT_FALSE(_kam_elf_gc_collect(fx.output, &fx.info));
  ASSERT_FALSE(fx.log.empty());
  EXPECT_EQ(fx.log.back(),
            "error:%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n");

  // A link table that is not the ELF one: the option is ignored.
  kam_link_symbol_table* table = fx.info.hash;
  fx.info.hash = nullptr;
  objtest::reporter_capture cap;
  EXPECT_TRUE(_kam_elf_gc_collect(fx.output, &fx.info));
  fx.info.hash = table;
  EXPECT_EQ(cap.text, "warning: gc-sections option ignored\n");
}

// Virtual tables: slots noted by VTENTRY, inherited through VTINHERIT,
// relocations of unused slots dropped.
TEST_F(Gc, VirtualTableSlotsAreRecordedSpreadAndDropped) {
  kam* f = object("vt.o",
                  "  .section .data.rel.ro,\"aw\",@progbits\n  .p2align 3\n"
                  "  .globl base_vt\n  .type base_vt,@object\nbase_vt:\n"
                  "  .quad f0\n  .quad f1\n  .quad f2\n  .size base_vt, 24\n"
                  "  .globl child_vt\n  .type child_vt,@object\nchild_vt:\n"
                  "  .quad f0\n  .quad f1\n  .quad f2\n  .size child_vt, 24\n"
                  "  .text\n  .globl f0\nf0: blr\n  .globl f1\nf1: blr\n  .globl f2\nf2: blr\n");
  asection* data = kam_find_section(f, ".data.rel.ro");
  ASSERT_NE(data, nullptr);
  elf_link_hash_entry* base = fx.find("base_vt");
  elf_link_hash_entry* child = fx.find("child_vt");
  ASSERT_TRUE(base && child);
  objtest::reporter_capture cap;
  // Slot 1 of the base is used; the child uses none of its own.
  ASSERT_TRUE(_kam_elf_gc_note_vtentry(f, data, link_entry_of(base), 8));
  ASSERT_TRUE(_kam_elf_gc_note_vtinherit(f, data, link_entry_of(base), 24));
  auto* bu = static_cast<elf_vtable_usage*>(elf_entry_rare(base).extra.vtable_info);
  EXPECT_EQ(bu->size, 24u);
  // An addend past the table grows the slots to addend + one slot.
  ASSERT_TRUE(_kam_elf_gc_note_vtentry(f, data, link_entry_of(base), 40));
  EXPECT_EQ(bu->size, 48u);
  EXPECT_EQ(bu->used[1], 1);
  EXPECT_EQ(bu->used[5], 1);
  EXPECT_EQ(bu->used[0], 0);
  // Addends that overflow and missing entries fail cleanly.
  EXPECT_FALSE(_kam_elf_gc_note_vtentry(f, data, link_entry_of(child), ~uint64_t{0} - 2));
  EXPECT_FALSE(_kam_elf_gc_note_vtentry(f, data, nullptr, 0));
  EXPECT_FALSE(_kam_elf_gc_note_vtinherit(f, data, nullptr, 4));
  EXPECT_NE(cap.text.find("corrupt VTENTRY entry"), std::string::npos) << cap.text;
  EXPECT_NE(cap.text.find("+0x4: no symbol found for INHERIT"), std::string::npos) << cap.text;
  // The overflowing note left the child's record without slots: it takes
  // its parent's.
  auto* cu = static_cast<elf_vtable_usage*>(elf_entry_rare(child).extra.vtable_info);
  ASSERT_NE(cu, nullptr);
  cu->used = nullptr;
  cu->size = 0;
  bool ok = true;
  ASSERT_TRUE(elf_gc_spread_vtable_usage(link_entry_of(child), &ok));
  EXPECT_EQ(cu->used, bu->used);
  // Relocations of the base's unused slots 0 and 2 are emptied.
  bu->parent = reinterpret_cast<elf_link_hash_entry*>(~uintptr_t{0});
  ASSERT_TRUE(elf_gc_drop_unused_vtentry_relocs(link_entry_of(base), &fx.info));
  Elf_Internal_Rela* relocs = elf_section_of(data)->relocs;
  ASSERT_NE(relocs, nullptr);
  EXPECT_EQ(relocs[0].r_info, 0u);
  EXPECT_NE(relocs[1].r_info, 0u);
  EXPECT_EQ(relocs[2].r_info, 0u);
  EXPECT_NE(relocs[3].r_info, 0u);  // the child's table is not this one
}

}  // namespace

namespace {

// The text of _start calling a hub that calls COUNT functions f0, f1, ...,
// each in a section of its own; function CALLER (when one of them) starts
// with EXTRA.
std::string hub_of_calls(int count, int caller, const std::string& extra) {
  std::string text =
      "  .section .text.a,\"ax\",@progbits\n  .globl _start\n_start:\n  bl hub\n  nop\n  blr\n"
      "  .section .text.hub,\"ax\",@progbits\nhub:\n";
  for (int i = 0; i < count; i++) text += "  bl f" + std::to_string(i) + "\n  nop\n";
  text += "  blr\n";
  for (int i = 0; i < count; i++)
    text += "  .section .text.f" + std::to_string(i) + ",\"ax\",@progbits\n  .globl f" +
            std::to_string(i) + "\nf" + std::to_string(i) + ":\n" + (i == caller ? extra : "") +
            "  blr\n";
  return text;
}

}  // namespace

// Where the link keeps what it reads, the relocations of every loaded
// section are read before the marking, file by file, and stay on their
// sections for the relocation scan (those of a collected section too).
// Without it, the marking reads each section's into one array used again
// from section to section (grown for a table longer than any before it),
// and none is left on its section.  The sections marked are the same.
TEST_F(Gc, RelocationsAreKeptOnTheirSectionsWhereTheLinkKeepsMemory) {
  // _start calls a hub that calls 300 functions, each in a section of its
  // own; the section of one of them calls the last, which only that call
  // keeps.
  std::string text = hub_of_calls(300, 7, "  bl last\n");
  text += "  .section .text.last,\"ax\",@progbits\nlast:\n  blr\n"
          "  .section .text.c,\"ax\",@progbits\nc:\n  bl f1\n  blr\n";
  const std::string path = elflinktest::assemble(dir, "many.o", text);
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep memory" : "no keep memory");
    link_fixture local;
    bool ok = false;
    kam* f = local.add_file(path, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    local.info.keep_memory = keep ? 1 : 0;
    const kam_gc_root_name entry{nullptr, "_start"};
    local.info.gc_sections = 1;
    local.info.gc_roots = const_cast<kam_gc_root_name*>(&entry);
    ASSERT_TRUE(_kam_elf_gc_collect(local.output, &local.info));
    EXPECT_FALSE(excluded(f, ".text.a"));
    EXPECT_FALSE(excluded(f, ".text.hub"));
    EXPECT_FALSE(excluded(f, ".text.f0"));
    EXPECT_FALSE(excluded(f, ".text.f299"));
    EXPECT_FALSE(excluded(f, ".text.last"));
    EXPECT_TRUE(excluded(f, ".text.c"));
    for (const char* name : {".text.a", ".text.hub", ".text.f7", ".text.c"}) {
      const asection* sec = kam_find_section(f, name);
      const Elf_Internal_Rela* relocs = elf_section_of(sec)->relocs;
      EXPECT_EQ(relocs != nullptr, keep) << name;
      // What is kept is the section's own table: a call first (R_PPC64_REL24).
      if (relocs != nullptr) {
        EXPECT_EQ(relocs[0].r_info & 0xffffffff, uint64_t{10}) << name;
      }
    }
  }
}

// A backend hook may mark from inside a section's relocations (the
// collection's public marking entry): the sections marked there read their
// relocations into arrays of their own, and the relocations of the section
// being followed, read into the pass's shared array, are all followed as
// they were.  The hub's first relocation has the hook mark from a section
// with relocations of its own before the hub's 300 calls are followed.
namespace {
asection* nested_start = nullptr;
bool nested_marked = false;
asection* mark_nested_first(asection* sec, kam_link_info* info, Elf_Internal_Rela* rel,
                            kam_link_hash_entry* h, Elf_Internal_Sym* sym) {
  if (!nested_marked && std::string(sec->name) == ".text.hub") {
    nested_marked = true;
    EXPECT_TRUE(_kam_elf_gc_mark_from_section(info, nested_start, mark_nested_first));
  }
  return _kam_elf_gc_mark_hook(sec, info, rel, h, sym);
}
}  // namespace

TEST_F(Gc, MarkingFromInsideAHookLeavesTheFollowedRelocationsWhole) {
  std::string text = hub_of_calls(300, -1, "");
  // Reached only through the hook: a section with calls of its own.
  text += "  .section .text.nested,\"ax\",@progbits\nnested:\n";
  for (int i = 0; i < 40; i++) text += "  bl deep" + std::to_string(i) + "\n  nop\n";
  text += "  blr\n";
  for (int i = 0; i < 40; i++)
    text += "  .section .text.deep" + std::to_string(i) + ",\"ax\",@progbits\ndeep" +
            std::to_string(i) + ":\n  blr\n";
  text += "  .section .text.unused,\"ax\",@progbits\nunused:\n  bl f3\n  blr\n";
  static elf_backend_data bed;
  static kam_format_vector vec;
  bed = ppc64_elf_fbsd_backend;
  bed.gc_reloc_target = mark_nested_first;
  bed.gc_section_reloc_target = nullptr;
  vec = powerpc_elf64_fbsd_vec;
  vec.format_private_data = &bed;
  kam* f = object("nested.o", text);
  ASSERT_NE(f, nullptr);
  nested_start = kam_find_section(f, ".text.nested");
  ASSERT_NE(nested_start, nullptr);
  nested_marked = false;
  const kam_format_vector* own = fx.output->target;
  fx.output->target = &vec;
  const kam_gc_root_name entry{nullptr, "_start"};
  fx.info.gc_sections = 1;
  fx.info.gc_roots = const_cast<kam_gc_root_name*>(&entry);
  const bool collected = _kam_elf_gc_collect(fx.output, &fx.info);
  fx.output->target = own;
  ASSERT_TRUE(collected);
  EXPECT_TRUE(nested_marked);
  EXPECT_FALSE(excluded(f, ".text.nested"));
  for (int i = 0; i < 40; i++)
    EXPECT_FALSE(excluded(f, (".text.deep" + std::to_string(i)).c_str())) << i;
  for (int i = 0; i < 300; i++)
    EXPECT_FALSE(excluded(f, (".text.f" + std::to_string(i)).c_str())) << i;
  EXPECT_TRUE(excluded(f, ".text.unused"));
}

// A relocation of a followed section whose global symbol has no link entry
// stops the collection with a message; the relocations before it in the
// section were followed, the ones after it are not.
TEST_F(Gc, RelocationWhoseSymbolHasNoEntryStopsTheCollection) {
  kam* f = object("hole.o",
                  "  .section .text.a,\"ax\",@progbits\n  .globl _start\n"
                  "_start:\n  bl b\n  nop\n  bl c\n  nop\n  bl d\n  nop\n  blr\n"
                  "  .section .text.b,\"ax\",@progbits\n  .globl b\nb:\n  blr\n"
                  "  .section .text.c,\"ax\",@progbits\n  .globl c\nc:\n  blr\n"
                  "  .section .text.d,\"ax\",@progbits\n  .globl d\nd:\n  blr\n");
  elf_object_record* od = elf_object_of(f);
  ASSERT_NE(od->sym_hashes, nullptr);
  const uint64_t globals = od->symtab_hdr.sh_size / od->symtab_hdr.sh_entsize - od->symtab_hdr.sh_info;
  bool cleared = false;
  for (uint64_t i = 0; i < globals; i++)
    if (od->sym_hashes[i] == link_entry_of(fx.find("c"))) {
      od->sym_hashes[i] = nullptr;
      cleared = true;
    }
  ASSERT_TRUE(cleared);
  const kam_gc_root_name entry{nullptr, "_start"};
  fx.info.gc_sections = 1;
  fx.info.gc_roots = const_cast<kam_gc_root_name*>(&entry);
  EXPECT_FALSE(_kam_elf_gc_collect(fx.output, &fx.info));
  ASSERT_FALSE(fx.log.empty());
  EXPECT_EQ(fx.log.back(), "error:%F%P: corrupt input: %pB\n");
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_NE(kam_find_section(f, ".text.b")->section_state.gc_kept, 0u);
  EXPECT_EQ(kam_find_section(f, ".text.d")->section_state.gc_kept, 0u);
}

// With the file's view mapped, a followed section's one RELA table is
// decoded in place; a symbol index past the symbol table stops the
// collection with the full decode's report.
TEST_F(Gc, FollowedTablesAreDecodedInPlaceAndABadIndexIsRefused) {
  const std::string path =
      elflinktest::assemble(dir, "inplace.o",
                            "  .section .text.a,\"ax\",@progbits\n  .globl _start\n"
                            "_start:\n  nop\n  bl b\n  nop\n  blr\n"
                            "  .section .text.b,\"ax\",@progbits\n  .globl b\nb:\n  blr\n"
                            "  .section .text.c,\"ax\",@progbits\nc:\n  bl b\n  blr\n");
  uint64_t rela_at = 0, symcount = 0;
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    if (damaged) {
      auto bytes = vktest::read_bytes(path);
      for (int i = 0; i < 4; i++)
        bytes[rela_at + 8 + i] = static_cast<uint8_t>(symcount >> (24 - 8 * i));
      vktest::write_bytes(path, bytes);
    }
    link_fixture local;
    bool ok = false;
    kam* f = local.add_file(path, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    kam_cache_map_view(f);
    ASSERT_NE(kam_peek_bytes(f, 0, 1), nullptr);
    asection* a = kam_find_section(f, ".text.a");
    ASSERT_NE(a, nullptr);
    rela_at = elf_reloc_slot_offset(elf_section_of(a)->rela);
    symcount = elf_object_of(f)->symtab_hdr.sh_size / 24;
    local.info.keep_memory = 1;
    local.info.max_cache_size = ~uint64_t{0};
    const kam_gc_root_name entry{nullptr, "_start"};
    local.info.gc_sections = 1;
    local.info.gc_roots = const_cast<kam_gc_root_name*>(&entry);
    objtest::reporter_capture reports;
    kam_set_error(KAM_E_OK);
    const bool collected = _kam_elf_gc_collect(local.output, &local.info);
    if (!damaged) {
      EXPECT_TRUE(collected);
      EXPECT_EQ(local.find("b")->base.def_section->section_state.gc_kept, 1u);
      EXPECT_TRUE(excluded(f, ".text.c"));
    } else {
      EXPECT_FALSE(collected);
      EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
      char text[64];
      snprintf(text, sizeof text, "(%#lx >= %#lx) for offset 0x4",
               static_cast<unsigned long>(symcount), static_cast<unsigned long>(symcount));
      EXPECT_EQ(reports.text,
                path + ": bad reloc symbol index " + text + " in section `.text.a'\n");
      EXPECT_EQ(elf_section_of(a)->relocs, nullptr);
    }
    kam_cache_release_view(f);
  }
}
