// Section garbage collection driven directly on the ELF link table: the
// debug-line fragments of dropped code, linked-to sections, the
// refusals and the target without collection.
#include <gtest/gtest.h>

#include <string>

#include "common/objtest.h"
#include "elflink/elflink_fixture.h"
#include "objfile/elflink/elflink.h"
#include "objfile/section.h"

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

}  // namespace
