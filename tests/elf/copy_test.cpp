// Copying ELF files through the library: clang-made objects and the
// programs linked from them, read and written back section by section,
// are accepted by llvm-readelf, keep their relocations, symbols and
// program headers, and run the same; and the pieces of the copy: section
// types, symbols in the input's own tables, links of special sections,
// section groups that lost members.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/testutil.h"
#include "common/elf_patch.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "output_harness.h"

namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// TEXT without the lines that name file offsets or the file itself, the
// section-header count and string-table index (the copy has a section-name
// table of its own) and the list of sections outside every segment (the
// copy writes the string tables in its own order).
std::string comparable(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // "ection header" lacks its first letter so that it matches both "Section header" and "section
    // header".
    if (line.find("at offset") != std::string::npos || line.find("file format") != std::string::npos ||
        line.find("   None   ") != std::string::npos || line.find("ection header") != std::string::npos ||
        line.find("Start of section headers") != std::string::npos)
      continue;
    out += line + "\n";
  }
  return out;
}

// The command is taken by value, so adding the file name leaves the caller's list unchanged and it
// can be used for the second file. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string tool_output(std::vector<std::string> argv, const std::string& file) {
  argv.push_back(file);
  vktest::run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return comparable(r.out);
}

// A zero exit status is not enough, since llvm-readelf can warn about a damaged file and go on. So
// stderr must be empty and stdout must not mention a warning.
void expect_clean_readelf(const std::string& file) {
  vktest::run_result rd = vktest::run({"llvm-readelf", "-h", "-S", "-l", "-s", "-r", "-g", file});
  EXPECT_EQ(rd.status, 0);
  EXPECT_EQ(rd.err, "");
  EXPECT_EQ(rd.out.find("warning"), std::string::npos) << rd.out;
}

// One platform of the parameterized test. The emulator's name also supplies the test's name
// suffix.
struct triple_case {
  const char* triple;
  const char* qemu;
  const kam_format_vector* vec;
};

class ElfCopyRun : public testing::TestWithParam<triple_case> {};

TEST_P(ElfCopyRun, ObjectAndProgramCopiedThroughTheLibraryRunTheSame) {
  const triple_case& c = GetParam();
  for (const char* tool : {"clang", "llvm-readelf", "llvm-nm", "llvm-objdump", "ld.lld"})
    if (!vktest::have_program(tool)) GTEST_SKIP() << tool << " missing";
  // A missing emulator does not skip the test: copying, comparing and linking still run, and only
  // the execution at the end is left out.
  const bool can_run = vktest::have_program(c.qemu);
  vktest::scratch_dir dir;
  const std::string obj = dir.file("orig.o"), copy = dir.file("copy.o");
  // The program is linked below without any library and enters at its own _start, so it is
  // compiled as freestanding code.
  vktest::run_result cc = vktest::compile_c(c.triple, read_text(vktest::fixture("copy_start.c")), obj,
                                            {"-ffreestanding", "-fno-builtin"});
  ASSERT_EQ(cc.status, 0) << cc.err;
  const kam_format_vector* vec = elfout::raw_reloc_vector(c.vec);

  // The object.
  elfout::copy_result r = elfout::copy_object(obj, copy, vec);
  ASSERT_TRUE(r.ok) << r.error;
  expect_clean_readelf(copy);
  for (const std::vector<std::string>& q :
       {std::vector<std::string>{"llvm-readelf", "-h", "-r"}, std::vector<std::string>{"llvm-nm", "-n"},
        std::vector<std::string>{"llvm-objdump", "-s", "-j", ".text", "-j", ".data", "-j", ".rodata"}}) {
    const std::string a = tool_output(q, obj), b = tool_output(q, copy);
    // Guards the comparison after it, since two empty outputs would also be equal.
    EXPECT_NE(a, "");
    EXPECT_EQ(a, b) << q[0] << " " << q[1];
  }
  const std::string exe = dir.file("orig"), exe_of_copy = dir.file("of_copy");
  // The original object and its copy are linked with the same command, so a difference in how the
  // two programs behave points to the copied object.
  for (const auto& [in, out] : {std::pair{obj, exe}, std::pair{copy, exe_of_copy}}) {
    vktest::run_result ld = vktest::run({"ld.lld", "-static", "-e", "_start", in, "-o", out});
    ASSERT_EQ(ld.status, 0) << ld.err;
    EXPECT_EQ(ld.err, "");
  }

  // The program: its sections are unchanged, so its program headers are
  // kept as they are.
  const std::string exe_copy = dir.file("copied");
  // Here the input is the linked program, not an object. Its copy goes through the same vector and
  // is run later beside the program linked from the copied object.
  r = elfout::copy_object(exe, exe_copy, vec);
  ASSERT_TRUE(r.ok) << r.error;
  expect_clean_readelf(exe_copy);
  EXPECT_EQ(tool_output({"llvm-readelf", "-l"}, exe), tool_output({"llvm-readelf", "-l"}, exe_copy));

  // A plain return lets the test pass on the checks already made, where a skip would hide them.
  if (!can_run) return;
  vktest::run_result ra = vktest::run({c.qemu, exe});
  // The original program is held to fixed values first. Otherwise all three programs could fail in
  // the same way and still compare equal.
  EXPECT_EQ(ra.status, 42) << ra.err;
  EXPECT_EQ(ra.out, "copied ok\n");
  for (const std::string& other : {exe_of_copy, exe_copy}) {
    vktest::run_result rb = vktest::run({c.qemu, other});
    EXPECT_EQ(rb.status, ra.status) << other << rb.err;
    EXPECT_EQ(rb.out, ra.out) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Triples, ElfCopyRun,
    testing::Values(triple_case{"powerpc64-unknown-freebsd15.1", "qemu-ppc64", &powerpc_elf64_fbsd_vec},
                    triple_case{"powerpc64le-unknown-freebsd15.1", "qemu-ppc64le", &powerpc_elf64_le_fbsd_vec},
                    triple_case{"powerpc-unknown-freebsd15.1", "qemu-ppc", &powerpc_elf32_fbsd_vec}),
    [](const testing::TestParamInfo<triple_case>& p) {
      // Drops the five characters of "qemu-", so "qemu-ppc64le" becomes "ppc64le". GoogleTest
      // allows no hyphen in a parameter name.
      return std::string(p.param.qemu + 5);
    });

// ---------------------------------------------------------------------------
// The pieces.

constexpr const char* kTriple = "powerpc64-unknown-freebsd15.1";

// Opens PATH as a 64-bit big-endian object. The vector is put in place and marked as not defaulted
// before the format is recognized. On failure the handle is already closed, so a caller that gets
// null has nothing to release.
kam* open_input(const std::string& path) {
  kam* ibfd = kam_open_for_reading(path.c_str(), nullptr);
  if (ibfd == nullptr) return nullptr;
  ibfd->target = elfout::raw_reloc_vector(&powerpc_elf64_fbsd_vec);
  ibfd->target_defaulted = 0;
  if (!kam_recognize_format(ibfd, kam_kind_object)) {
    kam_close_after_done(ibfd);
    return nullptr;
  }
  return ibfd;
}

// The vector named at opening is replaced by VEC before the format is set, which lets a test pass
// a vector with changed hooks. A handle whose format cannot be set is closed here.
kam* open_output(const std::string& path, const kam_format_vector* vec) {
  kam* obfd = kam_open_for_writing(path.c_str(), "elf64-powerpc");
  if (obfd == nullptr) return nullptr;
  obfd->target = vec;
  if (!kam_assign_format(obfd, kam_kind_object)) {
    kam_close_after_done(obfd);
    return nullptr;
  }
  return obfd;
}

TEST(ElfCopy, SectionTypeFollowsTheInputWhenTheFlagsAgree) {
  vktest::scratch_dir dir;
  const std::string obj = dir.file("note.o");
  ASSERT_EQ(vktest::assemble(kTriple, ".section .note.test,\"a\",@note\n.long 4,4,1\n.asciz \"abc\"\n.long 7\n", obj).status, 0);
  kam* ibfd = open_input(obj);
  ASSERT_NE(ibfd, nullptr);
  kam* obfd = open_output(dir.file("out.o"), ibfd->target);
  ASSERT_NE(obfd, nullptr);
  asection* is = kam_find_section(ibfd, ".note.test");
  ASSERT_NE(is, nullptr);
  ASSERT_EQ(elf_section_type_of(is), SHT_NOTE);
  // With the input's own flags the type is carried over as SHT_NOTE. One differing flag, here
  // KAM_SEC_CODE, leaves SHT_NULL instead.
  struct {
    flagword flags;
    uint32_t type;
  } cases[] = {{is->flags, SHT_NOTE}, {is->flags | KAM_SEC_CODE, SHT_NULL}};
  for (const auto& k : cases) {
    asection* os = kam_create_section_with_flags(obfd, ".note.test", k.flags);
    ASSERT_NE(os, nullptr);
    // The starting type differs from both expected results, so either result shows that the clone
    // call has written the field.
    elf_section_of(os)->this_hdr.sh_type = SHT_PROGBITS;
    EXPECT_TRUE(obfd->target->clone_private_section_data(ibfd, is, obfd, os));
    EXPECT_EQ(elf_section_type_of(os), k.type);
  }
  EXPECT_TRUE(kam_close_after_done(obfd));
  EXPECT_TRUE(kam_close_after_done(ibfd));
}

// A symbol whose section is the input's string table is written with the
// output's string-table index.
TEST(ElfCopy, SymbolInTheInputStringTableGetsTheOutputIndex) {
  if (!vktest::have_program("llvm-readelf")) GTEST_SKIP();
  vktest::scratch_dir dir;
  const std::string obj = dir.file("in.o"), copy = dir.file("out.o");
  ASSERT_EQ(vktest::assemble(kTriple, ".text\nnop\n.data\nmarker:\n.long 1\n.globl g\ng:\n.long 2\n", obj).status, 0);
  vktest::elf_patch p = vktest::elf_patch::load(obj);
  const int symtab = p.find(".symtab"), strtab = p.find(".strtab");
  ASSERT_GT(symtab, 0);
  ASSERT_GT(strtab, 0);
  const uint64_t off = p.get(symtab, vktest::shdr_field::offset);
  // 24 is the size of one 64-bit ELF symbol entry.
  const uint64_t n = p.get(symtab, vktest::shdr_field::size) / 24;
  const uint64_t names = p.get(strtab, vktest::shdr_field::offset);
  bool patched = false;
  // Starts at 1 because entry 0 of a symbol table is the reserved null symbol.
  for (uint64_t i = 1; i < n; i++) {
    const uint64_t name = p.read(off + i * 24, 4);
    // The name's offset is the first word of the entry. Building a string from the pointer stops
    // at the terminating zero, so the whole name is compared and not just a prefix.
    if (std::string(reinterpret_cast<const char*>(&p.bytes().at(names + name))) != "marker") continue;
    // The section index is the two-byte field at offset 6, after the 4-byte name and two single
    // bytes. No assembler source puts a symbol in the string table, so the field is rewritten in
    // the file.
    p.write(off + i * 24 + 6, 2, static_cast<uint64_t>(strtab));
    patched = true;
  }
  ASSERT_TRUE(patched);
  p.save(obj);

  elfout::copy_result r = elfout::copy_object(obj, copy, elfout::raw_reloc_vector(&powerpc_elf64_fbsd_vec));
  ASSERT_TRUE(r.ok) << r.error;
  vktest::elf_patch q = vktest::elf_patch::load(copy);
  const int out_strtab = q.find(".strtab");
  ASSERT_GT(out_strtab, 0);
  // With equal numbers an index copied over unchanged would pass the check below as well.
  ASSERT_NE(out_strtab, strtab);  // the copy numbers its tables differently
  vktest::run_result rd = vktest::run({"llvm-readelf", "-s", copy});
  EXPECT_EQ(rd.err, "");
  std::istringstream lines(rd.out);
  std::string line;
  bool seen = false;
  while (std::getline(lines, line)) {
    if (line.find(" marker") == std::string::npos) continue;
    seen = true;
    // The space before the number matters: " 3 marker" is not found in a line that ends in "13
    // marker".
    EXPECT_NE(line.find(" " + std::to_string(out_strtab) + " marker"), std::string::npos) << line;
  }
  EXPECT_TRUE(seen) << rd.out;
}

// Links of special sections: an output without the section an input
// header's sh_info names reports it and keeps its own value; a NOBITS
// output takes the input's fields.  (The output's backend has no hook of
// its own for these fields.)
TEST(ElfCopy, SpecialSectionLinks) {
  vktest::scratch_dir dir;
  const std::string obj = dir.file("in.o");
  // The branch to an undefined symbol makes the assembler emit a relocation section for .text. The
  // output below gets only .data, so that relocation section's target has no counterpart there.
  ASSERT_EQ(vktest::assemble(kTriple, ".text\nbl f\n.data\n.long 3\n", obj).status, 0);
  kam* ibfd = open_input(obj);
  ASSERT_NE(ibfd, nullptr);
  // The hook is cleared in a copy, which leaves the shared backend as it is for the other tests.
  // Backend and vector are static so that they outlive the handle that points at them.
  static elf_backend_data backend = *elf_backend_of(ibfd);
  backend.copy_link_info_fields = nullptr;
  static kam_format_vector vec = *ibfd->target;
  vec.format_private_data = &backend;
  kam* obfd = open_output(dir.file("out.o"), &vec);
  ASSERT_NE(obfd, nullptr);
  asection* os = kam_create_section_with_flags(obfd, ".data", KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_DATA);
  ASSERT_NE(os, nullptr);
  // Set before the layout, because the sh_link check further down needs the output to have a
  // symbol table.
  obfd->file_flags |= KAM_FILE_HAS_SYMS;
  ASSERT_TRUE(_kam_elf_lay_out_file(obfd, nullptr));

  // (The relocation header has left the table for its section's slot: it
  // is read again from the file.)
  Elf_Internal_Shdr scratch;
  // The header found may live in scratch, so scratch is declared outside the loop, and the loop
  // stops at the first match before another read can overwrite it.
  const Elf_Internal_Shdr* rela = nullptr;
  for (uint32_t i = 1; i < elf_section_count_of(ibfd) && rela == nullptr; i++) {
    const Elf_Internal_Shdr* h = kam_elf_header_at(ibfd, i, &scratch);
    if (h != nullptr && h->sh_type == SHT_RELA) rela = h;
  }
  ASSERT_NE(rela, nullptr);
  // This flag says that sh_info holds a section index, which is the condition for looking up a
  // matching output section at all.
  ASSERT_NE(rela->sh_flags & SHF_INFO_LINK, 0u);

  Elf_Internal_Shdr out{};
  out.sh_type = SHT_RELA;
  testing::internal::CaptureStderr();
  // The missing section is reported but is not a failure: the call still returns true. The last
  // argument is the section number that appears in the message.
  EXPECT_TRUE(_kam_elf_copy_special_section_links(ibfd, obfd, rela, &out, 5));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to find info section for section 5"), std::string::npos) << err;
  EXPECT_EQ(out.sh_info, 0u);
  // The link is the output's own symbol table index, not the number the input header carried.
  EXPECT_EQ(out.sh_link, elf_object_of(obfd)->symtab_section);

  Elf_Internal_Shdr bss{};
  bss.sh_type = SHT_NOBITS;
  // A link already set stays 9, while the sh_info left at zero is filled with the input's number,
  // not translated to an output index.
  bss.sh_link = 9;
  EXPECT_TRUE(_kam_elf_copy_special_section_links(ibfd, obfd, rela, &bss, 3));
  EXPECT_EQ(bss.sh_link, 9u);
  EXPECT_EQ(bss.sh_info, rela->sh_info);

  EXPECT_TRUE(kam_close_after_done(obfd));
  EXPECT_TRUE(kam_close_after_done(ibfd));
}

// A group whose members all went away keeps only its flag word: it is
// emptied and excluded, whether the output section or the group's own
// size is adjusted.
TEST(ElfCopy, GroupLeftWithItsFlagWordIsExcluded) {
  vktest::scratch_dir dir;
  const std::string obj = dir.file("in.o");
  ASSERT_EQ(vktest::assemble(kTriple,
                             ".section .text.f,\"axG\",@progbits,f,comdat\n.globl f\nf:\nblr\n"
                             ".text\nnop\n",
                             obj)
                .status,
            0);
  // Both rounds drop the same member. With a marker section the input group's own size is changed;
  // with null it is the output section's size.
  for (bool with_marker : {false, true}) {
    SCOPED_TRACE(with_marker);
    kam* ibfd = open_input(obj);
    ASSERT_NE(ibfd, nullptr);
    kam* obfd = open_output(dir.file("out.o"), ibfd->target);
    ASSERT_NE(obfd, nullptr);
    asection* group = nullptr;
    for (asection* s = ibfd->sections; s != nullptr; s = s->next)
      if (elf_section_type_of(s) == SHT_GROUP) group = s;
    ASSERT_NE(group, nullptr);
    // Four bytes of flag word and four for the index of the single member .text.f.
    ASSERT_EQ(group->size, 8u);
    asection* member = kam_find_section(ibfd, ".text.f");
    ASSERT_NE(member, nullptr);
    asection* og = kam_create_section_with_flags(obfd, group->name, group->flags);
    ASSERT_NE(og, nullptr);
    // No copy runs here, so the output group gets its size by hand; the null round starts from
    // these 8 bytes.
    og->size = group->size;
    group->output_section = og;
    asection* text = kam_find_section(ibfd, ".text");
    text->output_section = kam_create_section_with_flags(obfd, ".text", text->flags);
    // The absolute section stands for "dropped" and is the same one passed as the marker below.
    // .text keeps a real output section, but it is not in the group.
    member->output_section = kam_abs_section();
    if (with_marker) {
      EXPECT_TRUE(_kam_elf_recount_group_members(ibfd, kam_abs_section()));
      // The former size is kept in rawsize. The new size is 0 and not 4, since a flag word without
      // members is not worth keeping.
      EXPECT_EQ(group->rawsize, 8u);
      EXPECT_EQ(group->size, 0u);
      EXPECT_NE(group->flags & KAM_SEC_EXCLUDE, 0u);
    } else {
      EXPECT_TRUE(_kam_elf_recount_group_members(ibfd, nullptr));
      EXPECT_EQ(og->size, 0u);
      EXPECT_NE(og->flags & KAM_SEC_EXCLUDE, 0u);
    }
    EXPECT_TRUE(kam_close_after_done(obfd));
    EXPECT_TRUE(kam_close_after_done(ibfd));
  }
}

}  // namespace
