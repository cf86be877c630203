// The PowerPC32 object hooks: ELF header flag and ABI attribute merging,
// the machine chosen from sections and APUinfo, section headers in and out,
// special sections and small common symbols.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/targets.h"
#include "ppc32/ppc32_test_util.h"

namespace {

using ppc32test::kBig;
using ppc32test::kLittle;
using ppc32test::opened;

// Drives the PowerPC32 object hooks on handles the tests open themselves: object() assembles an
// input and patches its e_flags, while make_output() opens a fresh output and clears info_. The
// table-driven merge tests use a first input to set the output's state, then capture the second's
// messages and compare them with the text expanded by names(). Which files set an ABI is
// remembered apart from the handles, so it is forgotten around each test. TearDown closes the
// output before the library is reset.
class Ppc32Object : public ::testing::Test {
 protected:
  void SetUp() override {
    objtest::reset_library();
    ppc_elf_forget_abi_files();
  }
  void TearDown() override {
    close_output();
    ppc_elf_forget_abi_files();
    objtest::reset_library();
  }

  // Closes the previous output first, while info_ still holds its link table; clearing info_ then
  // keeps settings such as output_kind from reaching the next table row. An ASSERT here ends just
  // this helper, not the calling test.
  void make_output(const char* target = "elf32-powerpc-freebsd") {
    close_output();
    out_ = kam_open_for_writing(dir_.file("out").c_str(), target);
    ASSERT_NE(out_, nullptr);
    ASSERT_TRUE(kam_assign_format(out_, kam_kind_object));
    ASSERT_NE(ppc32_object_of(out_), nullptr);
    info_ = {};
    info_.output = out_;
  }
  // May be called repeatedly, as out_ is null once closed. The link table goes before the handle
  // it was made for.
  void close_output() {
    if (out_ == nullptr) return;
    if (info_.hash != nullptr) info_.hash->release(out_);
    info_.hash = nullptr;
    kam_close_after_done(out_);
    out_ = nullptr;
  }

  // Overwrites the e_flags the assembler wrote, so a test can give an input header bits its source
  // does not ask for. A failed assembly still returns the path, and the caller notices when the
  // file is not recognised.
  std::string object(const std::string& name, const char* triple, uint32_t e_flags,
                     const std::string& text = "nop\n") {
    const std::string path = dir_.file(name);
    if (!ppc32test::assemble(triple, text, path)) return path;
    ppc32test::elf32_edit e(path);
    e.set_e_flags(e_flags);
    e.save(path);
    return path;
  }

  // Expands %1 and %2 to the input paths. An empty text stays empty, matching a merge that reports
  // nothing; otherwise one newline is added, as the captured messages end in one.
  static std::string names(std::string want, const std::string& a, const std::string& b) {
    for (auto [key, path] : {std::pair{"%1", a}, std::pair{"%2", b}})
      for (size_t at = want.find(key); at != std::string::npos; at = want.find(key, at))
        want.replace(at, 2, path);
    return want.empty() ? want : want + "\n";
  }

  vktest::scratch_dir dir_;
  kam* out_ = nullptr;
  kam_link_info info_{};
};

TEST_F(Ppc32Object, HeaderFlagMerge) {
  // The -mrelocatable bit is 0x10000, as the messages show. 0x8000 goes with either side and gives
  // way to it: 0x8000 then 0 leaves 0, and 0x8000 then 0x10000 leaves 0x10000. A refused merge
  // leaves the first input's flags. Where two checks fail, both messages appear; the second prints
  // (0) although the output has 0x10000, so that bit is left out of the comparison.
  struct merge_case {
    uint32_t first, second;
    bool second_shared;
    bool ok;
    const char* message;  // %2 the second input
    uint32_t output_after;
  } cases[] = {
      {0, 0, false, true, "", 0},
      {0x80000000, 0, false, true, "", 0x80000000},
      {0, 0x80000000, false, true, "", 0x80000000},
      {0x10000, 0x10000, false, true, "", 0x10000},
      {0x8000, 0x10000, false, true, "", 0x10000},
      {0x10000, 0x8000, false, true, "", 0x10000},
      {0x8000, 0x8000, false, true, "", 0x8000},
      {0x8000, 0, false, true, "", 0},
      {0, 0x10000, false, false,
       "%2: compiled with -mrelocatable and linked with modules compiled normally", 0},
      {0x10000, 0, false, false,
       "%2: compiled normally and linked with modules compiled with -mrelocatable", 0x10000},
      {0, 0x4, false, false,
       "%2: uses different e_flags (0x4) fields than previous modules (0)", 0},
      {0x10000, 0x4, false, false,
       "%2: compiled normally and linked with modules compiled with -mrelocatable\n"
       "%2: uses different e_flags (0x4) fields than previous modules (0)",
       0x10000},
      // Shared libraries do not take part.
      {0, 0x10004, true, true, "", 0},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    make_output();
    const std::string a = object("a.o", kBig, c.first);
    const std::string b = object("b.o", kBig, c.second);
    opened fa(a), fb(b);
    ASSERT_TRUE(fa.recognised && fb.recognised);
    // Makes the plain object count as a shared library; its 0x10004 would otherwise be refused
    // after 0.
    if (c.second_shared) fb.abfd->file_flags |= KAM_FILE_DYNAMIC;
    // The first input just seeds the output's flags. Capturing starts after it, so cap holds the
    // second merge's messages alone.
    ASSERT_TRUE(fa.abfd->target->combine_private_file_data(fa.abfd, &info_));
    EXPECT_TRUE(ppc32_object_of(out_)->e_flags_initialised);
    objtest::reporter_capture cap;
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(fb.abfd->target->combine_private_file_data(fb.abfd, &info_), c.ok);
    EXPECT_EQ(cap.text, names(c.message, a, b));
    EXPECT_EQ(kam_current_error(), c.ok ? KAM_E_OK : KAM_E_BAD_VALUE);
    EXPECT_EQ(elf_header_of(out_)->e_flags, c.output_after);
  }
}

TEST_F(Ppc32Object, MergeSkipsForeignInputsAndChecksByteOrder) {
  make_output();
  {
    const std::string p64 = dir_.file("p64.o");
    ASSERT_TRUE(ppc32test::assemble("powerpc64-unknown-freebsd15.1", "nop\n", p64));
    opened f(p64);
    ASSERT_TRUE(f.recognised);
    // A 64-bit input is accepted without touching the output, whose flags stay uninitialised.
    EXPECT_TRUE(ppc_elf_merge_object_flags(f.abfd, &info_));
    EXPECT_FALSE(ppc32_object_of(out_)->e_flags_initialised);
  }
  // The default output is big-endian, so the little-endian object is refused even with e_flags of
  // 0.
  const std::string le = object("le.o", kLittle, 0);
  opened f(le);
  ASSERT_TRUE(f.recognised);
  objtest::reporter_capture cap;
  EXPECT_FALSE(f.abfd->target->combine_private_file_data(f.abfd, &info_));
  EXPECT_EQ(cap.text, le + ": compiled for a little endian system and target is big endian\n");
}

// Attributes of two inputs merged in turn: tag, values, whether the second
// is a shared library, result, message and the output's value afterwards.
TEST_F(Ppc32Object, AbiAttributeMerge) {
  // The low two bits of tag 4 are the float ABI and the next two the long double: 9 is 8 + 1 and 5
  // is 4 + 1, both hard float, so just the long double differs. Messages name the hard float,
  // AltiVec or r3/r4 file first, so %1 and %2 swap with the order of the inputs. A conflicting
  // shared library is reported but still accepted.
  struct attr_case {
    uint32_t tag, first, second;
    bool second_shared;
    bool ok;
    const char* message;
    uint32_t output_after;
  } cases[] = {
      {4, 1, 2, false, false, "%1 uses hard float, %2 uses soft float", 1},
      {4, 2, 1, false, false, "%2 uses hard float, %1 uses soft float", 2},
      {4, 1, 2, true, true, "%1 uses hard float, %2 uses soft float", 1},
      {4, 9, 5, false, false, "%1 uses 64-bit long double, %2 uses 128-bit long double", 9},
      // Vector ABI: generic after AltiVec is accepted, SPE and AltiVec conflict.
      {8, 2, 1, false, true, "", 2},
      {8, 1, 2, false, true, "", 2},
      {8, 2, 3, false, false, "%1 uses AltiVec vector ABI, %2 uses SPE vector ABI", 2},
      {8, 3, 2, false, false, "%2 uses AltiVec vector ABI, %1 uses SPE vector ABI", 3},
      {8, 0, 3, false, true, "", 3},
      // Small-structure returns.
      {12, 1, 1, false, true, "", 1},
      {12, 1, 2, false, false, "%1 uses r3/r4 for small structure returns, %2 uses memory", 1},
      {12, 2, 1, false, false, "%2 uses r3/r4 for small structure returns, %1 uses memory", 2},
      {12, 2, 3, false, true, "", 2},
  };
  for (const attr_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag) + ": " + std::to_string(c.first) + " then " +
                 std::to_string(c.second));
    // Drops the files remembered from the previous row, whose handles are closed by now.
    ppc_elf_forget_abi_files();
    make_output();
    // Both inputs have e_flags of 0, so the header flag merge in the same call has nothing to
    // refuse.
    const std::string a = object("a.o", kBig, 0);
    const std::string b = object("b.o", kBig, 0);
    opened fa(a), fb(b);
    ASSERT_TRUE(fa.recognised && fb.recognised);
    // A first value of 0 means no attribute at all; the output then takes over the second's value.
    if (c.first != 0) kam_elf_attr_add_int(fa.abfd, ATTR_VENDOR_STD, c.tag, c.first);
    kam_elf_attr_add_int(fb.abfd, ATTR_VENDOR_STD, c.tag, c.second);
    if (c.second_shared) fb.abfd->file_flags |= KAM_FILE_DYNAMIC;
    ASSERT_TRUE(ppc_elf_merge_object_flags(fa.abfd, &info_));
    objtest::reporter_capture cap;
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(ppc_elf_merge_object_flags(fb.abfd, &info_), c.ok);
    EXPECT_EQ(cap.text, names(c.message, a, b));
    const elf_attr_value& out = kam_elf_known_attrs(out_, ATTR_VENDOR_STD)[c.tag];
    EXPECT_EQ(out.int_value, c.output_after);
    // A refused merge also marks the output's attribute with ATTR_KIND_NEVER; the shared library's
    // conflict does not.
    EXPECT_EQ(out.kind == (ATTR_KIND_INT | ATTR_KIND_NEVER), !c.ok);
    if (!c.ok) {
      EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
    }
  }
}

// Attributes as the assembler writes them reach the merge.
TEST_F(Ppc32Object, AssembledAttributes) {
  make_output();
  const std::string a = object("a.o", kBig, 0, ".gnu_attribute 4, 1\nnop\n");
  const std::string b = object("b.o", kBig, 0, ".gnu_attribute 4, 2\nnop\n");
  opened fa(a), fb(b);
  ASSERT_TRUE(fa.recognised && fb.recognised);
  ASSERT_TRUE(ppc_elf_merge_object_flags(fa.abfd, &info_));
  objtest::reporter_capture cap;
  EXPECT_FALSE(ppc_elf_merge_object_flags(fb.abfd, &info_));
  EXPECT_EQ(cap.text, a + " uses hard float, " + b + " uses soft float\n");
}

TEST_F(Ppc32Object, SettingHeaderFlags) {
  make_output();
  EXPECT_TRUE(out_->target->assign_private_flags(out_, 0x80000000));
  EXPECT_EQ(elf_header_of(out_)->e_flags, 0x80000000u);
  EXPECT_TRUE(ppc32_object_of(out_)->e_flags_initialised);
  // A different value after the first is stored anyway.
  EXPECT_TRUE(out_->target->assign_private_flags(out_, 0x10000));
  EXPECT_EQ(elf_header_of(out_)->e_flags, 0x10000u);
}

// The machine: "powerpc:common" for 32-bit objects, else the one the
// APUinfo note names.
TEST_F(Ppc32Object, MachineFromApuinfo) {
  // The outcome depends on the values together: 0x00400001 alone leaves the common machine, but
  // after 0x00410001 the result is e500mc. 0x01000001 alone gives e500, while adding 0x01050001
  // returns to common.
  struct apu_case {
    std::vector<uint32_t> apus;
    const char* machine;
  } cases[] = {
      {{}, "powerpc:common"},
      {{0x00410001, 0x00400001}, "powerpc:e500mc"},
      {{0x00400001}, "powerpc:common"},
      {{0x00420001}, "powerpc:titan"},
      {{0x01000001}, "powerpc:e500"},
      {{0x01040001, 0x01000001}, "powerpc:vle"},
      {{0x01000001, 0x01050001}, "powerpc:common"},
  };
  for (const apu_case& c : cases) {
    std::string text = "nop\n";
    // No values means no note section at all, not an empty note. The size word is four bytes for
    // each value, such as 8 for two.
    if (!c.apus.empty()) {
      text += ".section .PPC.EMB.apuinfo,\"\",@note\n.long 8\n.long " +
              std::to_string(4 * c.apus.size()) + "\n.long 2\n.asciz \"APUinfo\"\n";
      for (uint32_t a : c.apus) text += ".long " + std::to_string(a) + "\n";
    }
    SCOPED_TRACE(text);
    for (const char* triple : {kBig, kLittle}) {
      opened f(object("m.o", triple, 0, text));
      ASSERT_TRUE(f.recognised);
      EXPECT_STREQ(kam_cpu_display_name(f.abfd), c.machine);
    }
  }
}

// The check leaves a 64-bit object on the 64-bit default machine.
TEST_F(Ppc32Object, SixtyFourBitObjectKeepsItsMachine) {
  const std::string p = dir_.file("p64.o");
  ASSERT_TRUE(ppc32test::assemble("powerpc64-unknown-freebsd15.1", "nop\n", p));
  opened f(p);
  ASSERT_TRUE(f.recognised);
  // Sets the default 64-bit machine by hand, so the outcome does not hang on what recognition
  // chose.
  kam_set_cpu_desc(f.abfd, kam_find_cpu(kam_arch_powerpc, 0));
  ASSERT_STREQ(kam_cpu_display_name(f.abfd), "powerpc:common64");
  EXPECT_TRUE(ppc_elf_object_check(f.abfd));
  EXPECT_STREQ(kam_cpu_display_name(f.abfd), "powerpc:common64");
}

// VLE code sections select "powerpc:vle" in big-endian objects only.
TEST_F(Ppc32Object, VleSectionsSelectVleWhenBigEndian) {
  for (const char* triple : {kBig, kLittle}) {
    const std::string p = object("v.o", triple, 0, ".section .text.vle,\"ax\"\nnop\n");
    ppc32test::elf32_edit e(p);
    const uint64_t h = e.section_header(".text.vle");
    e.write(h + 8, 4, e.read(h + 8, 4) | 0x10000000);
    e.save(p);
    opened f(p);
    ASSERT_TRUE(f.recognised);
    EXPECT_STREQ(kam_cpu_display_name(f.abfd),
                 triple == kBig ? "powerpc:vle" : "powerpc:common");
  }
}

TEST_F(Ppc32Object, SectionHeadersInAndOut) {
  const std::string p = object(
      "s.o", kBig, 0,
      ".section .PPC.EMB.sdata0,\"aw\"\n.long 1\n"
      ".section .sdata2.x,\"a\"\n.long 1\n"
      ".section .sbss,\"aw\",@nobits\n.long 0\n"
      ".section .sdatax,\"aw\"\n.long 1\n"
      ".section .ex,\"ae\"\n.long 1\n"
      ".section .ord,\"a\"\n.long 1\n");
  ppc32test::elf32_edit e(p);
  // sh_type is the word at 4. 0x7fffffff is the type that the hooks turn into
  // PPC32_SEC_SORT_ENTRIES on reading and write back in the header below.
  e.write(e.section_header(".ord") + 4, 4, 0x7fffffff);
  e.save(p);
  opened f(p);
  ASSERT_TRUE(f.recognised);
  // Small data goes by prefix: .sdatax counts although no dot follows .sdata. The exclusion of .ex
  // comes from the e flag in its section directive.
  struct flag_case {
    const char* name;
    bool small, exclude, ordered;
  } cases[] = {
      {".PPC.EMB.sdata0", true, false, false}, {".sdata2.x", true, false, false},
      {".sbss", true, false, false},           {".sdatax", true, false, false},
      {".ex", false, true, false},             {".ord", false, false, true},
  };
  for (const flag_case& c : cases) {
    SCOPED_TRACE(c.name);
    asection* s = kam_find_section(f.abfd, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((s->flags & KAM_SEC_SMALL_DATA) != 0, c.small);
    EXPECT_EQ((s->flags & KAM_SEC_EXCLUDE) != 0, c.exclude);
    EXPECT_EQ(ppc32_section_bit_of(s, PPC32_SEC_SORT_ENTRIES), c.ordered);
    // A fresh PROGBITS header shows that the fixup changes the type of the ordered section and
    // leaves the others as given.
    Elf_Internal_Shdr hdr{};
    hdr.sh_type = SHT_PROGBITS;
    EXPECT_TRUE(ppc_elf_section_header_fixup(f.abfd, &hdr, s));
    EXPECT_EQ(hdr.sh_type, c.ordered ? 0x7fffffffu : static_cast<uint32_t>(SHT_PROGBITS));
  }
}

TEST_F(Ppc32Object, SpecialSections) {
  make_output();
  // The flags decide for .plt: without KAM_SEC_LOAD it is executable NOBITS, with it
  // non-executable PROGBITS. The other rows pass 0 and are told apart by name.
  struct special_case {
    const char* name;
    flagword flags;
    uint32_t type;
    uint64_t attr;
  } cases[] = {
      {".plt", KAM_SEC_ALLOC, SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR},
      {".plt", KAM_SEC_ALLOC | KAM_SEC_LOAD, SHT_PROGBITS, SHF_ALLOC},
      {".sdata2.x", 0, SHT_PROGBITS, SHF_ALLOC},
      {".sbss2", 0, SHT_PROGBITS, SHF_ALLOC},
      {".tags", 0, 0x7fffffff, SHF_ALLOC},
      {".PPC.EMB.apuinfo", 0, SHT_NOTE, 0},
      {".PPC.EMB.sbss0", 0, SHT_PROGBITS, SHF_ALLOC},
      // The generic table answers the rest.
      {".text", 0, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
  };
  for (const special_case& c : cases) {
    SCOPED_TRACE(c.name);
    asection* s = kam_create_section_with_flags(out_, c.name, c.flags);
    ASSERT_NE(s, nullptr);
    const elf_special_section* e = elf_backend_of(out_)->find_special_section(out_, s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->attr, c.attr);
  }
  asection* unnamed = kam_create_section_with_flags(out_, ".x", 0);
  unnamed->name = nullptr;
  EXPECT_EQ(ppc_elf_special_section_lookup(out_, unnamed), nullptr);
  // The name is put back because the section stays in out_ until TearDown closes it.
  unnamed->name = ".x";
}

// Small common symbols go to the link's ".sbss" when they fit the input's
// small-data limit.
TEST_F(Ppc32Object, SmallCommonSymbols) {
  // A size equal to the limit still fits, as 8 and 8 show. A limit of 0 keeps even a one-byte
  // symbol out, and a relocatable link keeps out one that would fit.
  struct common_case {
    uint32_t gp_size;
    uint64_t size;
    bool relocatable;
    bool to_sbss;
  } cases[] = {
      {8, 8, false, true}, {4, 8, false, false}, {8, 8, true, false}, {0, 1, false, false}};
  for (const common_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gp_size) + "/" + std::to_string(c.size));
    make_output();
    info_.hash = out_->target->new_link_table(out_);
    ASSERT_NE(info_.hash, nullptr);
    if (c.relocatable) info_.output_kind = kam_output_relocatable;
    opened f(object("c.o", kBig, 0));
    ASSERT_TRUE(f.recognised);
    kam_set_gp_size(f.abfd, c.gp_size);
    Elf_Internal_Sym sym{};
    sym.st_shndx = SHN_COMMON;
    sym.st_size = c.size;
    // A common symbol's st_value is its alignment, 4 here; the hook replaces value by the size
    // when it moves the symbol to .sbss.
    sym.st_value = 4;
    const char* name = "c";
    flagword flags = 0;
    asection* sec = kam_com_section();
    kam_vma value = 4;
    EXPECT_TRUE(elf_backend_of(f.abfd)->on_symbol_added(f.abfd, &info_, &sym, &name, &flags,
                                                        &sec, &value));
    ppc32_link_hash_table* htab = ppc32_link_table_of(&info_);
    if (c.to_sbss) {
      ASSERT_NE(htab->sbss, nullptr);
      EXPECT_EQ(sec, htab->sbss);
      EXPECT_STREQ(sec->name, ".sbss");
      EXPECT_EQ(sec->flags, KAM_SEC_COMMON | KAM_SEC_LINKER_CREATED | KAM_SEC_SMALL_DATA);
      // The section is created on the input whose symbol needed it, and that input also becomes
      // the link's dynamic owner.
      EXPECT_EQ(sec->owner, f.abfd);
      EXPECT_EQ(htab->elf.dynamic_owner, f.abfd);
      EXPECT_EQ(value, c.size);
    } else {
      EXPECT_EQ(htab->sbss, nullptr);
      EXPECT_EQ(sec, kam_com_section());
      EXPECT_EQ(value, 4u);
    }
    // Closes the output while f is still open, since the table's sbss belongs to f's handle.
    close_output();
  }
}

}  // namespace
