// The small PowerPC32 hooks: core notes in and out, dynamic relocation
// classes, discarded sections, PLT symbol values, garbage-collection
// targets and which dynamic symbols are hashed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "ppc32/ppc32_test_util.h"

namespace {

using ppc32test::kBig;
using ppc32test::kLittle;
using ppc32test::opened;

// Calls the PowerPC32 backend's hooks directly instead of running a link, once for a big-endian
// and once for a little-endian triple. The note tests open an object assembled by object() and
// pass descriptors to the parsers, whose results land in the handle's core record and in new
// sections. LinkHooks builds an elf32-powerpc output and link table by hand, whichever triple is
// given, and steps one symbol and a few sections through the states the hooks tell apart.
class Ppc32Hooks : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }

  // Fails with EXPECT since gtest's ASSERT macros need a void function. The path is the same on
  // each call, so a second call overwrites the first object.
  std::string object(const std::string& text = "nop\n") {
    const std::string path = dir_.file("o.o");
    EXPECT_TRUE(ppc32test::assemble(GetParam(), text, path));
    return path;
  }

  vktest::scratch_dir dir_;
};

// Core records written by the backend read back through its parsers.
TEST_P(Ppc32Hooks, CoreNotesRoundTrip) {
  opened f(object());
  ASSERT_TRUE(f.recognised);
  const elf_backend_data* bed = elf_backend_of(f.abfd);
  int size = 0;
  char* buf = bed->put_core_note(f.abfd, nullptr, &size, 3, "prog", "prog -x arg ");
  ASSERT_NE(buf, nullptr);
  // A note header of 12 bytes, "CORE" with its NUL padded to 8, then the 128-byte process record.
  ASSERT_EQ(size, 12 + 8 + 128);
  std::vector<uint8_t> regs(192);
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint8_t>(i + 1);
  // The second note is appended to the first. buf is replaced by the result, since the buffer may
  // move as it grows, and size counts on from 148 to 436.
  buf = bed->put_core_note(f.abfd, buf, &size, 1, 4242L, 11, regs.data());
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(size, 148 + 12 + 8 + 268);
  const kam_format_vector* v = f.abfd->target;
  EXPECT_EQ(v->hdr_load32(reinterpret_cast<kam_byte*>(buf)), 5u);
  EXPECT_EQ(v->hdr_load32(reinterpret_cast<kam_byte*>(buf) + 4), 128u);
  EXPECT_EQ(v->hdr_load32(reinterpret_cast<kam_byte*>(buf) + 8), 3u);
  EXPECT_STREQ(buf + 12, "CORE");

  // Both records are filled by hand from the buffer: the name follows the 12-byte header and the
  // descriptor starts at 20. The last field is the descriptor's file position, made up here so
  // that filepos below can be checked: 2000 + 72 = 2072.
  elf_note_record psinfo{5, 128, 3, buf + 12, buf + 20, 1000};
  EXPECT_TRUE(bed->read_psinfo_note(f.abfd, &psinfo));
  elf_core_info* core = elf_object_of(f.abfd)->core;
  ASSERT_NE(core, nullptr);
  EXPECT_STREQ(core->program, "prog");
  EXPECT_STREQ(core->command, "prog -x arg");  // one trailing space dropped

  elf_note_record prstatus{5, 268, 1, buf + 148 + 12, buf + 148 + 20, 2000};
  EXPECT_TRUE(bed->read_prstatus_note(f.abfd, &prstatus));
  EXPECT_EQ(core->signal, 11);
  EXPECT_EQ(core->lwpid, 4242);
  // The registers, at 72 of the descriptor; 264..267 zero.
  EXPECT_EQ(memcmp(buf + 148 + 20 + 72, regs.data(), 192), 0);
  EXPECT_EQ(v->data_load32(reinterpret_cast<kam_byte*>(buf) + 148 + 20 + 264), 0u);
  for (const char* name : {".reg", ".reg/4242"}) {
    asection* reg = kam_find_section(f.abfd, name);
    ASSERT_NE(reg, nullptr) << name;
    EXPECT_EQ(reg->size, 192u);
    EXPECT_EQ(reg->filepos, 2072);
  }
  // Other note types are not this backend's: the buffer stays the caller's.
  EXPECT_EQ(bed->put_core_note(f.abfd, buf, &size, 2), nullptr);
  free(buf);
}

TEST_P(Ppc32Hooks, CoreNotesOfOtherSizesAreIgnored) {
  opened f(object());
  ASSERT_TRUE(f.recognised);
  std::vector<char> desc(300, 0);
  // One byte either side of the 268 used above is refused, as is an empty descriptor, and no .reg
  // section may be left behind.
  for (uint64_t n : {0, 267, 269}) {
    elf_note_record note{5, n, 1, "CORE", desc.data(), 0};
    EXPECT_FALSE(ppc_elf_parse_prstatus(f.abfd, &note));
  }
  EXPECT_EQ(kam_find_section(f.abfd, ".reg"), nullptr);
  elf_note_record ps{5, 127, 3, "CORE", desc.data(), 0};
  EXPECT_FALSE(ppc_elf_parse_psinfo(f.abfd, &ps));
  // A command line ending in two spaces keeps one; a full one has no NUL.
  memset(desc.data(), 0, desc.size());
  // The program field is 16 bytes at 32 and the command 80 bytes at 48, up to the descriptor's end
  // at 128.
  memcpy(desc.data() + 48, "ls  ", 4);
  ps.desc_size = 128;
  EXPECT_TRUE(ppc_elf_parse_psinfo(f.abfd, &ps));
  EXPECT_STREQ(elf_object_of(f.abfd)->core->command, "ls ");
  // With both fields full, the program runs straight into the command, so a copy that went on to a
  // NUL would return the 'p's followed by the 'c's.
  memset(desc.data() + 32, 'p', 16);
  memset(desc.data() + 48, 'c', 80);
  EXPECT_TRUE(ppc_elf_parse_psinfo(f.abfd, &ps));
  EXPECT_EQ(std::string(elf_object_of(f.abfd)->core->program), std::string(16, 'p'));
  EXPECT_EQ(std::string(elf_object_of(f.abfd)->core->command), std::string(80, 'c'));
}

TEST_P(Ppc32Hooks, LinkHooks) {
  kam* out = kam_open_for_writing(dir_.file("out").c_str(), "elf32-powerpc");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kam_assign_format(out, kam_kind_object));
  kam_link_info info{};
  info.output = out;
  info.hash = out->target->new_link_table(out);
  ASSERT_NE(info.hash, nullptr);
  ppc32_link_hash_table* htab = ppc32_link_table_of(&info);
  const elf_backend_data* bed = elf_backend_of(out);

  // Dynamic relocation classes.
  asection* iplt = kam_create_section_with_flags(out, ".rela.iplt", 0);
  asection* dyn = kam_create_section_with_flags(out, ".rela.dyn", 0);
  // Makes iplt the table's irelplt section: both types tried there are class 3, while in dyn the
  // type decides and R_PPC_IRELATIVE falls to 0.
  htab->elf.irelplt_section = iplt;
  struct class_case {
    const asection* sec;
    uint32_t type;
    int cls;
  } classes[] = {
      {iplt, R_PPC_RELATIVE, 3}, {iplt, R_PPC_IRELATIVE, 3}, {dyn, R_PPC_RELATIVE, 1},
      {dyn, R_PPC_JMP_SLOT, 4},  {dyn, R_PPC_COPY, 2},       {dyn, R_PPC_ADDR32, 0},
      {dyn, R_PPC_IRELATIVE, 0},
  };
  for (const class_case& c : classes) {
    Elf_Internal_Rela r{};
    r.r_info = c.type;
    EXPECT_EQ(bed->classify_reloc(&info, c.sec, &r), c.cls) << c.sec->name << " " << c.type;
  }

  // Relocations against discarded sections.
  struct discard_case {
    const char* name;
    flagword flags;
    unsigned action;
  } discards[] = {{".fixup", 0, 0},
                  {".got2", 0, 0},
                  {".eh_frame", 0, 0},
                  {".debug_info", KAM_SEC_DEBUGGING, 2},
                  {".text", KAM_SEC_CODE, 3},
                  {".got2x", 0, 3}};
  // Exempt names must match in full: .got2 gives 0, but .got2x gives 3 as .text does.
  for (const discard_case& c : discards) {
    asection* s = kam_create_section_with_flags(out, c.name, c.flags);
    EXPECT_EQ(bed->discarded_reference_action(s), c.action) << c.name;
  }

  // A PLT relocation's synthetic symbol is at the relocation's address.
  arelent rel{};
  rel.address = 0x10010;
  EXPECT_EQ(bed->plt_entry_address(3, nullptr, &rel), 0x10010u);

  // Garbage collection does not follow vtable relocations of globals.
  asection* text = kam_create_section_with_flags(out, ".text.f", KAM_SEC_CODE);
  kam_link_hash_entry* h = kam_link_symbol_find(info.hash, "f", true, true, false);
  h->type = link_sym_defined;
  h->def_section = text;
  Elf_Internal_Rela r{};
  // h is defined in text, so R_PPC_ADDR32 leads there; the two vtable types give null, which
  // leaves nothing to mark.
  for (uint32_t type : {R_PPC_GNU_VTINHERIT, R_PPC_GNU_VTENTRY, R_PPC_ADDR32}) {
    r.r_info = type;
    EXPECT_EQ(bed->gc_reloc_target(text, &info, &r, h, nullptr),
              type == R_PPC_ADDR32 ? text : nullptr)
        << type;
  }

  // Imported functions whose address is never taken stay out of the hash
  // sections.
  ppc32_link_hash_entry* eh = ppc32_entry_of(h);
  ppc32_plt_entry plt{};
  eh->elf.plt_slot.entry_list = &plt;
  text->output_section = text;
  struct hash_case {
    bool defined_regular, ptr_eq, strong_ref;
    bool hashed;
  } hashes[] = {{false, false, false, false},
                {false, true, false, false},
                {false, false, true, false},
                {false, true, true, true},
                {true, false, false, true}};
  // With a PLT entry on its list and no regular definition, f is hashed when ptr_eq and strong_ref
  // are both set; one alone is not enough.
  for (const hash_case& c : hashes) {
    eh->elf.def_in_regular = c.defined_regular;
    eh->elf.needs_ptr_equality = c.ptr_eq;
    eh->elf.strong_ref_regular = c.strong_ref;
    EXPECT_EQ(bed->symbol_hashed(h), c.hashed)
        << c.defined_regular << c.ptr_eq << c.strong_ref;
  }
  // The last row left ptr_eq and strong_ref false, so this is the first row's state except for the
  // empty PLT list, and that alone gets the symbol hashed. It also unhooks the local plt before
  // the table is released.
  eh->elf.plt_slot.entry_list = nullptr;
  eh->elf.def_in_regular = 0;
  EXPECT_TRUE(bed->symbol_hashed(h));
  h->type = link_sym_undefined;
  EXPECT_FALSE(bed->symbol_hashed(h));

  info.hash->release(out);
  kam_close_after_done(out);
}

INSTANTIATE_TEST_SUITE_P(BothByteOrders, Ppc32Hooks, ::testing::Values(kBig, kLittle));

}  // namespace
