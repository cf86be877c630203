// What the relocation scan notes of calls, address words and TOC accesses
// in a static link: PLT entries per symbol and addend, the pointer-equality
// and reference flags of address words, the sections' TLS-call bits and
// their marks for the TOC and GOT edits.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/lib_link.h"
#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/genlink.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/section.h"
#include "ppc64/ppc64_link_harness.h"

namespace {

constexpr const char* kSource =
    ".abiversion 2\n"
    ".section .text.a,\"ax\",@progbits\n"
    ".globl _start\n"
    "_start:\n"
    "  bl ext\n  nop\n"
    "  bl ext\n  nop\n"
    "  bl ext+8\n  nop\n"
    "  bl __tls_get_addr\n  nop\n"
    ".section .text.b,\"ax\",@progbits\n"
    "b:\n"
    "  addis 3,2,x@got@tlsgd@ha\n"
    "  addi 3,3,x@got@tlsgd@l\n"
    "  bl __tls_get_addr(x@tlsgd)\n  nop\n"
    ".section .text.c,\"ax\",@progbits\n"
    "c:\n"
    "  addis 4,2,loc@toc@ha\n"
    "  ld 4,loc@toc@l(4)\n"
    "  addis 5,2,g@toc@ha\n"
    "  addi 5,5,g@toc@l\n"
    ".section .data.w,\"aw\",@progbits\n"
    ".p2align 3\n"
    "loc:\n"
    "  .quad g\n"
    "  .quad g+4\n"
    "  .quad h\n";

asection* section_named(kam* f, const char* name) {
  for (asection* s = f->sections; s != nullptr; s = s->next)
    if (std::string(s->name) == name) return s;
  return nullptr;
}

// The (addend, count) pairs of H's PLT list, newest first.
std::vector<std::pair<int64_t, int64_t>> plt_list(elf_link_hash_entry* h) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (auto* e = static_cast<ppc64_plt_entry*>(h->plt_slot.entry_list); e != nullptr; e = e->next)
    out.emplace_back(e->addend, e->slot.refcount);
  return out;
}

TEST(Ppc64Scan, CallsAddressWordsAndTocAccessesOfAStaticLink) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string obj = dir.file("s.o");
  vktest::run_result r = vktest::assemble(ppc64test::ppc64_triple(false), kSource, obj);
  ASSERT_EQ(r.status, 0) << r.err;
  vktest::lib_link_options o;
  o.abi_flags = 2;
  vktest::lib_linker l(dir.file("out"), o);
  ASSERT_TRUE(l.ready());
  ASSERT_TRUE(l.add(obj));
  ASSERT_EQ(l.inputs.size(), 1u);
  kam* f = l.inputs[0];
  ASSERT_TRUE(kam_link_scan_relocs(f, &l.info));
  auto entry = [&](const char* name) {
    kam_link_hash_entry* h = kam_link_symbol_find(l.info.hash, name, false, false, true);
    return h != nullptr ? elf_follow_links(elf_entry_of(h)) : nullptr;
  };

  // Calls: one PLT entry per addend, counted per call.
  elf_link_hash_entry* ext = entry("ext");
  ASSERT_NE(ext, nullptr);
  EXPECT_TRUE(ext->wants_plt);
  EXPECT_EQ(plt_list(ext), (std::vector<std::pair<int64_t, int64_t>>{{8, 1}, {0, 2}}));
  EXPECT_FALSE(ext->needs_ptr_equality);

  // A call to __tls_get_addr marks its section; without its marker
  // relocation the section is marked for that too.
  asection* a = section_named(f, ".text.a");
  asection* b = section_named(f, ".text.b");
  asection* c = section_named(f, ".text.c");
  asection* w = section_named(f, ".data.w");
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr && w != nullptr);
  EXPECT_TRUE(ppc64_section_bit_of(a, ppc64_section_bit::has_tls_reloc));
  EXPECT_TRUE(ppc64_section_bit_of(a, ppc64_section_bit::nomark_tls_get_addr));
  EXPECT_TRUE(ppc64_section_bit_of(b, ppc64_section_bit::has_tls_reloc));
  EXPECT_FALSE(ppc64_section_bit_of(b, ppc64_section_bit::nomark_tls_get_addr));
  EXPECT_FALSE(ppc64_section_bit_of(c, ppc64_section_bit::has_tls_reloc));
  EXPECT_EQ(plt_list(entry("__tls_get_addr")),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 2}}));

  // Address words in a fixed-address executable: a word of a symbol
  // itself asks for its PLT entry (the symbol's address may be one) and
  // for pointer equality; one with an addend does not.
  elf_link_hash_entry* g = entry("g");
  elf_link_hash_entry* h = entry("h");
  ASSERT_TRUE(g != nullptr && h != nullptr);
  EXPECT_EQ(plt_list(g), (std::vector<std::pair<int64_t, int64_t>>{{0, 1}}));
  EXPECT_TRUE(g->needs_ptr_equality);
  EXPECT_TRUE(g->ref_not_via_got);
  EXPECT_FALSE(g->wants_plt);
  // (g is reached by TOC16 too: a copy may be wanted.)
  EXPECT_TRUE(g->wants_copy);
  EXPECT_EQ(plt_list(h), (std::vector<std::pair<int64_t, int64_t>>{{0, 1}}));
  EXPECT_TRUE(h->ref_not_via_got);
  EXPECT_FALSE(h->wants_copy);

  // The sections' marks: TOC references, TOC/GOT instructions of known
  // forms, kinds the edits may change.
  auto mark = [](asection* s, ppc64_section_mark m) {
    return ppc64_section_mark_of(ppc64_section_of(s), m);
  };
  EXPECT_TRUE(ppc64_section_bit_of(b, ppc64_section_bit::has_toc_reloc));
  EXPECT_TRUE(ppc64_section_bit_of(c, ppc64_section_bit::has_toc_reloc));
  EXPECT_FALSE(ppc64_section_bit_of(a, ppc64_section_bit::has_toc_reloc));
  EXPECT_FALSE(ppc64_section_bit_of(w, ppc64_section_bit::has_toc_reloc));
  for (asection* s : {a, b, c, w}) {
    EXPECT_TRUE(mark(s, ppc64_section_mark::toc_loads_checked)) << s->name;
    EXPECT_TRUE(mark(s, ppc64_section_mark::optrel_insns_fine)) << s->name;
    EXPECT_FALSE(mark(s, ppc64_section_mark::has_got_load)) << s->name;
  }
  EXPECT_FALSE(mark(a, ppc64_section_mark::has_optrel));
  EXPECT_TRUE(mark(b, ppc64_section_mark::has_optrel));
  EXPECT_TRUE(mark(c, ppc64_section_mark::has_optrel));
  EXPECT_FALSE(mark(w, ppc64_section_mark::has_optrel));
  objtest::reset_library();
}

}  // namespace
