// PowerPC64 file hooks: ELF header flag merging (the ABI version) with the
// shared floating-point attribute merge, flag printing, the machine choice
// from an APUinfo note, small-data flags, symbols-only inputs, dropping
// cached .opd contents and the archive-map lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/stream_capture.h"
#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "ppc64/ppc64_test_util.h"

namespace {

using ppc64test::opened;

// Runs each test between two resets of the library and of the files the floating-point merge
// remembers, so that a conflict message cannot name an input of an earlier test. The output is a
// member because TearDown must close it before the library is reset.
class Ppc64Object : public ::testing::Test {
 protected:
  void SetUp() override {
    objtest::reset_library();
    ppc_elf_forget_abi_files();
  }
  void TearDown() override {
    // Tests that make several outputs close each one themselves and set out_ back to null, which
    // keeps this from closing the last one twice.
    if (out_ != nullptr) kam_close_after_done(out_);
    ppc_elf_forget_abi_files();
    objtest::reset_library();
  }

  // A PowerPC64 output of ENDIAN with E_FLAGS; its link settings in info_.
  void make_output(const char* target, uint64_t e_flags) {
    // The ASSERT checks return from this helper only, not from the calling test. A previous out_
    // is overwritten without being closed, so a loop has to close it before the next call.
    out_ = kam_open_for_writing(dir_.file("out").c_str(), target);
    ASSERT_NE(out_, nullptr);
    ASSERT_TRUE(kam_assign_format(out_, kam_kind_object));
    elf_header_of(out_)->e_flags = e_flags;
    info_.output = out_;
  }

  // Assembles a single nop and then writes E_FLAGS into the ELF header on disk, so any value can
  // be tried, including ones an assembler would not emit. The path comes back even when assembly
  // fails; the checks of `recognised` after opening are what notice that. Reusing NAME replaces
  // the earlier file.
  std::string object(const char* name, const char* triple, uint32_t e_flags) {
    const std::string path = dir_.file(name);
    if (!ppc64test::assemble(triple, "nop\n", path)) return path;
    ppc64test::elf64_edit e(path);
    e.set_e_flags(e_flags);
    e.save(path);
    return path;
  }

  vktest::scratch_dir dir_;
  kam* out_ = nullptr;
  kam_link_info info_{};
};

const char* const kBig = "powerpc64-unknown-freebsd15.1";
const char* const kLittle = "powerpc64le-unknown-freebsd15.1";

TEST_F(Ppc64Object, AbiVersionMerge) {
  // An input version of 0 goes with the outputs tried here, but an output version of 0 does not
  // accept an input of version 2. Unknown bits are refused before versions are compared:
  // 0x80000002 carries the matching version 2 in its low bits and still fails, with the whole
  // value printed.
  struct merge_case {
    uint64_t output_flags;
    uint32_t input_flags;
    bool ok;
    const char* message;  // after the input's name
  } cases[] = {
      {2, 2, true, ""},
      {2, 0, true, ""},
      {1, 0, true, ""},
      {0, 0, true, ""},
      {1, 1, true, ""},
      {2, 1, false, ": ABI version 1 is not compatible with ABI version 2 output\n"},
      {1, 2, false, ": ABI version 2 is not compatible with ABI version 1 output\n"},
      {0, 2, false, ": ABI version 2 is not compatible with ABI version 0 output\n"},
      {2, 4, false, " uses unknown e_flags 0x4\n"},
      {2, 0x80000002, false, " uses unknown e_flags 0x80000002\n"},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.output_flags) + " <- " + std::to_string(c.input_flags));
    make_output("elf64-powerpc-freebsd", c.output_flags);
    const std::string in = object("in.o", kBig, c.input_flags);
    opened f(in);
    ASSERT_TRUE(f.recognised);
    objtest::reporter_capture cap;
    // Cleared so that the check after the merge sees only what this call set; an accepted input
    // must leave no error behind.
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(f.abfd->target->combine_private_file_data(f.abfd, &info_), c.ok);
    EXPECT_EQ(cap.text, c.ok ? std::string() : in + c.message);
    EXPECT_EQ(kam_current_error(), c.ok ? KAM_E_OK : KAM_E_BAD_VALUE);
    // The next round overwrites out_, so this output is closed now and the pointer cleared for
    // TearDown.
    kam_close_after_done(out_);
    out_ = nullptr;
  }
}

TEST_F(Ppc64Object, MergeSkipsForeignAndLinkerMadeInputsAndChecksByteOrder) {
  make_output("elf64-powerpc-freebsd", 2);
  {
    // Made by the linker: nothing merged, whatever its flags.
    opened f(object("made.o", kBig, 1));
    // Version 1 against this version 2 output would be refused as a conflict, so success here can
    // only come from the flag.
    f.abfd->file_flags |= KAM_FILE_LINKER_CREATED;
    EXPECT_TRUE(f.abfd->target->combine_private_file_data(f.abfd, &info_));
  }
  {
    // A 32-bit PowerPC input is not this port's to merge.
    const std::string p32 = dir_.file("p32.o");
    ASSERT_TRUE(ppc64test::assemble("powerpc-unknown-freebsd15.1", "nop\n", p32));
    opened f(p32);
    ASSERT_TRUE(f.recognised);
    // Called directly, because going through the file's own target would use whatever hook the
    // 32-bit target holds instead of this one.
    EXPECT_TRUE(ppc64_elf_merge_object_flags(f.abfd, &info_));
  }
  {
    // The version matches the output's, which leaves the byte order as the one reason to refuse.
    const std::string le = object("le.o", kLittle, 2);
    opened f(le);
    ASSERT_TRUE(f.recognised);
    objtest::reporter_capture cap;
    EXPECT_FALSE(f.abfd->target->combine_private_file_data(f.abfd, &info_));
    EXPECT_EQ(cap.text, le + ": compiled for a little endian system and target is big endian\n");
  }
}

// The floating-point and long-double attribute (tag 4) through the merge.
TEST_F(Ppc64Object, FloatingPointAttributeMerge) {
  // The value has two independent halves. The low two bits give the float kind: 1 double-precision
  // hard, 2 soft, 3 single-precision hard. The next two give long double: 4 is IBM 128-bit, 8 is
  // 64-bit, 12 is IEEE 128-bit. So 5 is 1 + 4 and 9 is 1 + 8. Each half is merged by itself: 4
  // then 1 gives 5. A shared library's conflict is reported but accepted, and its value never
  // fills an unset output, as the last row shows.
  struct fp_case {
    uint32_t first, second;
    bool second_shared;
    bool ok;
    const char* message;  // %1 first file, %2 second
    uint32_t output_after;
  } cases[] = {
      {1, 1, false, true, "", 1},
      {1, 2, false, false, "%1 uses hard float, %2 uses soft float", 1},
      {2, 1, false, false, "%2 uses hard float, %1 uses soft float", 2},
      {1, 3, false, false, "%1 uses double-precision hard float, %2 uses single-precision hard float", 1},
      {3, 1, false, false, "%2 uses double-precision hard float, %1 uses single-precision hard float", 3},
      {1, 2, true, true, "%1 uses hard float, %2 uses soft float", 1},
      {5, 9, false, false, "%2 uses 64-bit long double, %1 uses 128-bit long double", 5},
      {9, 5, false, false, "%1 uses 64-bit long double, %2 uses 128-bit long double", 9},
      {5, 13, false, false, "%1 uses IBM long double, %2 uses IEEE long double", 5},
      {13, 5, false, false, "%2 uses IBM long double, %1 uses IEEE long double", 13},
      {5, 9, true, true, "%2 uses 64-bit long double, %1 uses 128-bit long double", 5},
      {4, 1, false, true, "", 5},
      {0, 6, false, true, "", 6},
      {0, 6, true, true, "", 0},
  };
  for (const fp_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    // Each row starts with no remembered inputs; otherwise a message could name a file that set
    // the value in an earlier row.
    ppc_elf_forget_abi_files();
    make_output("elf64-powerpc-freebsd", 2);
    const std::string a = object("a.o", kBig, 2);
    const std::string b = object("b.o", kBig, 2);
    // Both files stay open across both merges, since the message for the second can name the
    // first.
    opened fa(a), fb(b);
    ASSERT_TRUE(fa.recognised && fb.recognised);
    kam_elf_attr_add_int(fa.abfd, ATTR_VENDOR_STD, 4, c.first);
    kam_elf_attr_add_int(fb.abfd, ATTR_VENDOR_STD, 4, c.second);
    if (c.second_shared) fb.abfd->file_flags |= KAM_FILE_DYNAMIC;
    // The first input meets an output without a value, so it must be accepted. The reporter is
    // captured only afterwards, which limits the text compared to what the second merge prints.
    ASSERT_TRUE(ppc64_elf_merge_object_flags(fa.abfd, &info_));
    objtest::reporter_capture cap;
    EXPECT_EQ(ppc64_elf_merge_object_flags(fb.abfd, &info_), c.ok);
    std::string want = c.message;
    // Puts the real paths in place of the markers. One replacement for each is enough, as no
    // message holds a marker twice. The order in the text depends on the kinds and not on the
    // merge order: hard float is named before soft whichever file came first.
    for (auto [key, path] : {std::pair{"%1", a}, std::pair{"%2", b}}) {
      const size_t at = want.find(key);
      if (at != std::string::npos) want.replace(at, 2, path);
    }
    EXPECT_EQ(cap.text, want.empty() ? want : want + "\n");
    // This refers to the attribute stored in the output, so both checks on it must come before the
    // output is closed.
    const elf_attr_value& out = kam_elf_known_attrs(out_, ATTR_VENDOR_STD)[4];
    EXPECT_EQ(out.int_value, c.output_after);
    // A refused input marks the output's attribute as in error.
    EXPECT_EQ(out.kind == (ATTR_KIND_INT | ATTR_KIND_NEVER), !c.ok);
    kam_close_after_done(out_);
    out_ = nullptr;
  }
}

// An output value that no remembered input set (it came with the output)
// is named by the output file in the conflict message.
TEST_F(Ppc64Object, ConflictWithTheOutputsOwnValue) {
  make_output("elf64-powerpc-freebsd", 2);
  // Soft float is set straight on the output, so no input is on record as its source. The input
  // below brings 1, hard float, and is therefore named first in the message.
  kam_elf_attr_add_int(out_, ATTR_VENDOR_STD, 4, 2);
  const std::string a = object("a.o", kBig, 2);
  opened fa(a);
  ASSERT_TRUE(fa.recognised);
  kam_elf_attr_add_int(fa.abfd, ATTR_VENDOR_STD, 4, 1);
  objtest::reporter_capture cap;
  EXPECT_FALSE(ppc64_elf_merge_object_flags(fa.abfd, &info_));
  EXPECT_EQ(cap.text, a + " uses hard float, " + out_->filename + " uses soft float\n");
}

// Version 0 prints nothing, yet the hook still reports success. Decimal digits after "0x" are
// correct here because the versions tried are single digits.
TEST_F(Ppc64Object, PrintsTheAbiVersion) {
  for (uint32_t flags : {0u, 1u, 2u}) {
    opened f(object("p.o", kBig, flags));
    ASSERT_TRUE(f.recognised);
    const std::string text = vktest::capture(
        [&](FILE* stream) { EXPECT_TRUE(f.abfd->target->dump_private_file_data(f.abfd, stream)); });
    EXPECT_EQ(text, flags == 0 ? "" : "private flags = 0x" + std::to_string(flags) + ": [abiv" +
                                          std::to_string(flags) + "]\n");
  }
}

// The machine named by an APUinfo note.
TEST_F(Ppc64Object, MachineFromApuinfo) {
  // The choice depends on the whole set of entries and not on one alone. 0x00410001 by itself
  // gives titan, but together with 0x00400001 it gives e500mc; 0x01000001 gives e500 until
  // 0x012c0001 joins it, and then the default machine stays.
  struct apu_case {
    std::vector<uint32_t> apus;
    const char* machine;
    uint32_t desc_size = 0;  // 0: the entries' own size
  } cases[] = {
      {{0x00410001, 0x00400001}, "powerpc:e500mc"},
      {{0x00400001}, "powerpc:common64"},
      {{0x01040001, 0x01000001}, "powerpc:vle"},
      {{0x01000001}, "powerpc:e500"},
      {{0x01000001, 0x012c0001}, "powerpc:common64"},
      {{0x00410001}, "powerpc:titan"},
      // A descriptor size past the section: the entries inside still count.
      {{0x01040001}, "powerpc:vle", 0x1000},
  };
  for (const apu_case& c : cases) {
    // Builds the note by hand: name size 8 ("APUinfo" and its final zero), descriptor size, type
    // 2, the name, then one word for each entry. Two entries give a descriptor size of 8 unless
    // the row overrides it.
    std::string src = ".section .PPC.EMB.apuinfo,\"\",@note\n.long 8\n.long " +
                      std::to_string(c.desc_size ? c.desc_size : 4 * c.apus.size()) +
                      "\n.long 2\n.asciz \"APUinfo\"\n";
    for (uint32_t a : c.apus) src += ".long " + std::to_string(a) + "\n";
    const std::string path = dir_.file("apu.o");
    ASSERT_TRUE(ppc64test::assemble(kBig, src, path));
    opened f(path);
    ASSERT_TRUE(f.recognised);
    EXPECT_STREQ(kam_cpu_display_name(f.abfd), c.machine) << src;
  }
  // A note too small to hold an entry is ignored.
  const std::string path = dir_.file("small.o");
  // The four words make 16 bytes, while a header of 12, a name of 8 and one entry of 4 would need
  // 24.
  ASSERT_TRUE(ppc64test::assemble(
      kBig, ".section .PPC.EMB.apuinfo,\"\",@note\n.long 8\n.long 4\n.long 2\n.long 0\n", path));
  opened f(path);
  ASSERT_TRUE(f.recognised);
  EXPECT_STREQ(kam_cpu_display_name(f.abfd), "powerpc:common64");
}

// A 32-bit big-endian object with VLE code (SHF_PPC_VLE) is a VLE object;
// a little-endian one is not switched by its sections.
TEST_F(Ppc64Object, MachineFromVleSections) {
  for (const char* triple : {"powerpc-unknown-freebsd15.1", "powerpcle-unknown-freebsd15.1"}) {
    for (bool vle : {false, true}) {
      SCOPED_TRACE(std::string(triple) + (vle ? " vle" : ""));
      const std::string path = dir_.file("vle.o");
      ASSERT_TRUE(ppc64test::assemble(triple, ".text\nnop\n.section .text.vle,\"ax\"\nnop\n", path));
      std::vector<uint8_t> bytes = vktest::read_bytes(path);
      // Byte 5 of the ELF identification is the data encoding, where 1 means little endian. The
      // edits below must use the file's own byte order.
      const bool little = bytes[5] == 1;
      // Reads WIDTH bytes at AT in that order: for a big-endian word the first byte is shifted by
      // 24, for a little-endian one by 0.
      auto get = [&](uint64_t at, unsigned width) {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
          v |= uint64_t{bytes.at(at + i)} << (little ? 8 * i : 8 * (width - 1 - i));
        return v;
      };
      if (vle) {
        // Section 3 is .text.vle; its 32-bit sh_flags gain SHF_PPC_VLE.
        const uint64_t flags_at = get(0x20, 4) + 3 * 40 + 8;
        const uint64_t flags = get(flags_at, 4) | 0x10000000;
        for (unsigned i = 0; i < 4; ++i)
          bytes.at(flags_at + i) = static_cast<uint8_t>(flags >> (little ? 8 * i : 8 * (3 - i)));
        vktest::write_bytes(path, bytes);
      }
      opened f(path);
      ASSERT_TRUE(f.recognised);
      // The 32-bit port's own check starts such a file at the 32-bit entry.
      kam_set_cpu_desc(f.abfd, kam_find_cpu(kam_arch_powerpc, 32));
      // Held as a string of its own, so that it can be compared after the call below has possibly
      // changed the machine.
      const std::string before = kam_cpu_display_name(f.abfd);
      EXPECT_EQ(before, "powerpc:common");
      // Success is reported whether or not the machine changes; only the name tells the cases
      // apart.
      EXPECT_TRUE(ppc_elf_machine_from_apuinfo(f.abfd));
      EXPECT_EQ(kam_cpu_display_name(f.abfd),
                vle && !little ? std::string("powerpc:vle") : before);
    }
  }
}

// The flag follows the section's name, with or without file contents. A prefix match accepts
// .sdata2, but .sdat is too short to match .sdata.
TEST_F(Ppc64Object, SmallDataSections) {
  const std::string path = dir_.file("sd.o");
  ASSERT_TRUE(ppc64test::assemble(kBig,
                                  ".section .sdata2,\"aw\"\n.long 1\n"
                                  ".section .sbss,\"aw\",@nobits\n.long 0\n"
                                  ".section .sdat,\"aw\"\n.long 1\n"
                                  ".section .sdata,\"aw\"\n.long 1\n",
                                  path));
  opened f(path);
  ASSERT_TRUE(f.recognised);
  for (auto [name, small] : {std::pair{".sdata2", true}, std::pair{".sbss", true},
                             std::pair{".sdat", false}, std::pair{".sdata", true},
                             std::pair{".text", false}}) {
    asection* s = kam_find_section(f.abfd, name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ((s->flags & KAM_SEC_SMALL_DATA) != 0, small) << name;
  }
}

// Code of an ELFv2 or ELFv1 shared library used for its symbols only is
// marked as reached through TOC-using calls; relocatable objects are not.
TEST_F(Ppc64Object, SymbolsOnlyInputs) {
  if (!vktest::have_program("ld.lld")) GTEST_SKIP();
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"-fPIC"}, std::vector<std::string>{"-fPIC", "-mabi=elfv1"}}) {
    const std::string obj = dir_.file("lib.o");
    ASSERT_TRUE(ppc64test::compile(kBig, "int f(int x) { return x + 1; }\n", obj, flags));
    const std::string lib = dir_.file("lib.so");
    ASSERT_EQ(vktest::run({"ld.lld", "-shared", obj, "-o", lib}).status, 0);
    // The object file is the control: it gets the same call and the same absolute output section,
    // but its .text must not gain the bit.
    for (const std::string& path : {lib, obj}) {
      opened f(path);
      ASSERT_TRUE(f.recognised);
      asection* text = kam_find_section(f.abfd, ".text");
      ASSERT_NE(text, nullptr);
      f.abfd->target->symbols_only_input(text, &info_);
      EXPECT_EQ(ppc64_section_bit_of(text, ppc64_section_bit::has_toc_reloc), path == lib) << path;
      EXPECT_EQ(text->output_section, kam_abs_section());
      // The other backend bits are untouched.
      EXPECT_FALSE(ppc64_section_bit_of(text, ppc64_section_bit::has_tls_reloc));
      EXPECT_FALSE(ppc64_section_bit_of(text, ppc64_section_bit::toc_call_check_done));
    }
  }
}

// Cached .opd contents go with the file's caches when the section has no
// relocations (a linked file).
TEST_F(Ppc64Object, DroppingCachesFreesOpdContents) {
  if (!vktest::have_program("ld.lld")) GTEST_SKIP();
  const std::string obj = dir_.file("v1.o");
  ASSERT_TRUE(ppc64test::compile(kBig, "int f(int x) { return x + 1; }\n", obj,
                                 {"-fPIC", "-mabi=elfv1"}));
  const std::string lib = dir_.file("v1.so");
  ASSERT_EQ(vktest::run({"ld.lld", "-shared", obj, "-o", lib}).status, 0);
  opened f(lib);
  ASSERT_TRUE(f.recognised);
  asection* opd = kam_find_section(f.abfd, ".opd");
  ASSERT_NE(opd, nullptr);
  // The block stored below is handed over to the section's state, so the test does not free it.
  // Its bytes stay unset because the test never reads them.
  ppc64_section_state* state = ppc64_section_state_for(opd);
  ASSERT_NE(state, nullptr);
  // The leak checker reports the block if dropping the caches keeps it.
  state->u.opd.opd_contents = malloc(opd->size);
  EXPECT_TRUE(f.abfd->target->drop_caches(f.abfd));
}

// The archive-map lookup finds "name" through ".name" and
// __tls_get_addr_opt through __tls_get_addr_desc.
TEST_F(Ppc64Object, ArchiveLookup) {
  make_output("elf64-powerpc-freebsd", 1);
  kam_link_symbol_table* table = out_->target->new_link_table(out_);
  ASSERT_NE(table, nullptr);
  // The lookup gets at the table through the link settings, so it is installed there first; the
  // next check confirms it is recognised as a PowerPC64 table.
  info_.hash = table;
  ASSERT_NE(ppc64_link_table_of(&info_), nullptr);
  const std::string in = object("a.o", kBig, 1);
  opened f(in);
  ASSERT_TRUE(f.recognised);
  auto find = [&](const char* name) {
    return ppc64_elf_find_archive_symbol(f.abfd, &info_, name, nullptr);
  };
  // Creates the entry if the name is new and adds no definition to it. The lookups below therefore
  // succeed on the presence of a name alone.
  auto make = [&](const char* name) { return kam_link_symbol_find(table, name, true, true, false); };
  EXPECT_EQ(find("foo"), nullptr);
  kam_link_hash_entry* dot_foo = make(".foo");
  EXPECT_EQ(find("foo"), dot_foo);
  // A real "foo" wins, unless the linker made it as a descriptor.
  kam_link_hash_entry* foo = make("foo");
  EXPECT_EQ(find("foo"), foo);
  // The entry stays in the table, but once marked as made by the linker it no longer hides the
  // dotted name.
  ppc64_entry_of(foo)->marks().synthesized = 1;
  EXPECT_EQ(find("foo"), dot_foo);
  // A name that already starts with a dot is looked up as it is, and a miss gives null.
  EXPECT_EQ(find(".foo"), dot_foo);
  EXPECT_EQ(find(".bar"), nullptr);
  EXPECT_EQ(find("__tls_get_addr_opt"), nullptr);
  kam_link_hash_entry* desc = make("__tls_get_addr_desc");
  EXPECT_EQ(find("__tls_get_addr_opt"), desc);
  // Versioned names: the default version, then the bare name.
  kam_link_hash_entry* versioned = make("sym@V1");
  // The lookup of "sym@@V1" tries "sym@V1" first. "other@@V2" has no such entry and falls back to
  // "other"; with neither present the result is null.
  EXPECT_EQ(find("sym@@V1"), versioned);
  kam_link_hash_entry* bare = make("other");
  EXPECT_EQ(find("other@@V2"), bare);
  EXPECT_EQ(find("nothing@@V2"), nullptr);
  // Released while out_, for which it was created, is still open; TearDown closes out_ later.
  table->release(out_);
}

}  // namespace
