// ELF recognition and sections from section headers, checked against
// objects made by clang and llvm-mc and against llvm-readelf's listing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "common/elf_patch.h"
#include "elf_test_util.h"
#include "objfile/compress.h"
#include "objfile/errors.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/section.h"

namespace {

using elftest::readelf_section;

// Gives the object a spread of section kinds: initialised data, zero-filled data, thread-local
// storage, a read-only string, and code that needs relocations to reach them. The mask keeps the
// array index within its 64 elements.
const char* const kSource = R"(
int counter = 3;
static int hidden[64];
__thread int tls_value;
const char* greeting(void) { return "hello"; }
int add(int a, int b) { hidden[a & 63] += b; return a + b + counter + tls_value; }
)";

// Every section header and every library section made from it agree with
// llvm-readelf.
void check_against_readelf(kam* abfd, const std::string& path, bool decompressed) {
  std::vector<readelf_section> want = elftest::readelf_sections(path);
  elf_object_record* rec = elf_object_of(abfd);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->num_elf_sections, want.size());
  for (const readelf_section& w : want) {
    SCOPED_TRACE(w.name + " [" + std::to_string(w.index) + "]");
    Elf_Internal_Shdr scratch;
    // The result may point at a header the library keeps or at scratch. Relocation headers have
    // left the table, as checked below, yet they must still be readable here.
    const Elf_Internal_Shdr* h = kam_elf_header_at(abfd, w.index, &scratch);
    ASSERT_NE(h, nullptr);
    const char* name = kam_elf_string_at(abfd, rec->ehdr.e_shstrndx, h->sh_name);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(w.name, name);
    EXPECT_EQ(w.type, h->sh_type);
    EXPECT_EQ(w.flags, h->sh_flags);
    EXPECT_EQ(w.address, h->sh_addr);
    EXPECT_EQ(w.size, h->sh_size);
    EXPECT_EQ(w.link, h->sh_link);
    EXPECT_EQ(w.info, h->sh_info);
    EXPECT_EQ(w.alignment, h->sh_addralign);

    asection* sec = kam_elf_section_by_index(abfd, w.index);
    // Types with contents of their own must have a library section, and the symbol table must not.
    // Relocation headers are checked through the section they apply to, and types not listed, such
    // as string tables, are free to go either way.
    switch (w.type) {
      case SHT_PROGBITS: case SHT_NOBITS: case SHT_NOTE: case SHT_INIT_ARRAY:
      case SHT_FINI_ARRAY: case SHT_GROUP:
        ASSERT_NE(sec, nullptr);
        break;
      case SHT_SYMTAB:
        EXPECT_EQ(rec->symtab_section, w.index);
        EXPECT_EQ(sec, nullptr);
        break;
      case SHT_REL: case SHT_RELA: {
        // sh_info of a relocation header is the index of the section that it relocates.
        asection* target = kam_elf_section_by_index(abfd, static_cast<unsigned>(w.info));
        ASSERT_NE(target, nullptr);
        EXPECT_NE(target->flags & KAM_SEC_RELOC, 0u);
        // The count is the header's size divided by its entry size: 72 bytes of 24-byte entries
        // make 3 relocations. This holds because each target here has a single relocation header.
        EXPECT_EQ(target->reloc_count, w.size / w.entsize);
        // The relocation slot holds the header's compact record, which
        // left the table.
        const kam_elf_section_reloc_data& slot = w.type == SHT_RELA
                                                     ? elf_section_of(target)->rela
                                                     : elf_rel_slot_of(elf_section_of(target));
        EXPECT_TRUE(slot.compact);
        EXPECT_EQ(rec->section_headers[w.index], nullptr);
        EXPECT_EQ(elf_reloc_slot_type(slot), w.type);
        EXPECT_EQ(elf_reloc_slot_flags(slot), w.flags);
        EXPECT_EQ(elf_reloc_slot_size(slot), w.size);
        EXPECT_EQ(elf_reloc_slot_entsize(slot), w.entsize);
        EXPECT_EQ(elf_reloc_slot_offset(slot), h->sh_offset);
        break;
      }
      default:
        break;
    }
    // Headers without a library section, such as the null header and the symbol table, have
    // nothing further to compare.
    if (sec == nullptr) continue;
    EXPECT_EQ(elf_section_of(sec)->this_idx, w.index);
    // A section's header is kept once: the table names the section's own.
    if (!decompressed) {
      EXPECT_EQ(h, &elf_section_of(sec)->this_hdr);
    }
    EXPECT_EQ(sec->vma, w.address);
    bool inflates = decompressed && (w.flags & SHF_COMPRESSED) != 0;
    if (inflates) {
      // For a section to be inflated, the size that llvm-readelf lists is the stored one, so it is
      // compared with compressed_size. sec->size is left out because it no longer stands for the
      // stored size.
      EXPECT_EQ(kam_section_rare_of(sec).compressed_size, w.size);
      // Relies on the order of the enumerators: the inflating states begin at
      // KAM_SECTION_INFLATE_ZLIB.
      EXPECT_GE(sec->section_state.compress_state, KAM_SECTION_INFLATE_ZLIB);
    } else {
      EXPECT_EQ(sec->size, w.size);
      // Power 0 stands for an sh_addralign of both 0 and 1, so the header's own value is used to
      // tell them apart. An alignment of 16 must give power 4, as 1 << 4 is 16; if it gave power
      // 0, the left side would be 1 and the check would fail.
      EXPECT_EQ(sec->alignment_power == 0 ? (w.alignment <= 1 ? w.alignment : 1)
                                          : uint64_t{1} << sec->alignment_power,
                w.alignment == 0 ? 0 : w.alignment);
    }
    // Each line compares two truth values, because the library's flag bits and the ELF ones have
    // different values.
    EXPECT_EQ((sec->flags & KAM_SEC_ALLOC) != 0, (w.flags & SHF_ALLOC) != 0);
    EXPECT_EQ((sec->flags & KAM_SEC_CODE) != 0, (w.flags & SHF_EXECINSTR) != 0);
    EXPECT_EQ((sec->flags & KAM_SEC_HAS_CONTENTS) != 0, w.type != SHT_NOBITS);
    EXPECT_EQ((sec->flags & KAM_SEC_THREAD_LOCAL) != 0, (w.flags & SHF_TLS) != 0);
  }
}

// vector is the name of the target that must claim the file when none is asked for, so each case
// also tests the choice among targets.
struct clang_case {
  const char* label;
  const char* triple;
  std::vector<std::string> options;
  const char* vector;
};

class ElfRecognise : public ::testing::TestWithParam<clang_case> {
 protected:
  void SetUp() override { elftest::reset_library(); }
  vktest::scratch_dir dir;
};

TEST_P(ElfRecognise, ClangObjectsMatchReadelf) {
  const clang_case& c = GetParam();
  std::string obj = dir.file("t.o");
  vktest::run_result r = vktest::compile_c(c.triple, kSource, obj, c.options);
  ASSERT_EQ(r.status, 0) << r.err;
  // The same object is opened twice. Without -gz there is nothing to inflate, and the second pass
  // shows that asking for decompression leaves ordinary sections as they were.
  for (bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompressing" : "as stored");
    elftest::report_capture reports;
    bool ok;
    kam* abfd = elftest::open_object(obj, &ok, decompress ? flagword{KAM_FILE_DECOMPRESS} : flagword{0});
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
    EXPECT_STREQ(abfd->target->name, c.vector);
    check_against_readelf(abfd, obj, decompress);
    // Sound input must give no reports at all, whichever way it is opened.
    EXPECT_EQ(reports.text, "");
    elftest::close_file(abfd);
  }
}

// -ffunction-sections puts each function in a section of its own, which also gives several
// relocation headers, each with a different target.
const std::vector<std::string> kDebug = {"-g", "-ffunction-sections"};

// The labels become the endings of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Triples, ElfRecognise,
    ::testing::Values(
        clang_case{"ppc64", "powerpc64-unknown-freebsd15.1", {}, "elf64-powerpc-freebsd"},
        clang_case{"ppc64_elfv1", "powerpc64-unknown-freebsd15.1",
                   {"-mabi=elfv1", "-g", "-ffunction-sections"}, "elf64-powerpc-freebsd"},
        clang_case{"ppc64le", "powerpc64le-unknown-freebsd15.1", kDebug,
                   "elf64-powerpcle-freebsd"},
        clang_case{"ppc32", "powerpc-unknown-freebsd15.1", kDebug, "elf32-powerpc-freebsd"},
        clang_case{"ppc64_gz", "powerpc64-unknown-freebsd15.1", {"-g", "-gz=zlib"},
                   "elf64-powerpc-freebsd"},
        clang_case{"ppc64le_gz", "powerpc64le-unknown-freebsd15.1", {"-g", "-gz=zlib"},
                   "elf64-powerpcle-freebsd"},
        clang_case{"ppc32_gz", "powerpc-unknown-freebsd15.1",
                   {"-g", "-gz=zlib", "-ffunction-sections"}, "elf32-powerpc-freebsd"},
        // Without the FreeBSD OS ABI the plain vectors claim the files; the
        // little-endian one is reached through its listed big-endian twin.
        clang_case{"ppc64le_plain", "powerpc64le-unknown-linux-gnu", kDebug, "elf64-powerpcle"},
        clang_case{"ppc64_plain", "powerpc64-unknown-linux-gnu", {}, "elf64-powerpc"},
        // Other machines fall to the generic vectors.
        clang_case{"x86_64", "x86_64-unknown-freebsd15.1", kDebug, "elf64-little"}),
    [](const ::testing::TestParamInfo<clang_case>& info) { return std::string(info.param.label); });

// More than 65,280 sections: the section count and string-table index come
// through the escapes in section header 0.
TEST(ElfRecogniseMany, ExtendedSectionNumbering) {
  elftest::reset_library();
  vktest::scratch_dir dir;
  // Just above 0xff00, or 65,280, where the reserved section indexes begin and the 16-bit count in
  // the ELF header can no longer be used.
  const unsigned count = 65300;
  std::string text;
  text.reserve(count * 32);
  for (unsigned i = 0; i < count; i++) {
    text += ".section .t";
    text += std::to_string(i);
    text += ",\"a\",@progbits\n.byte ";
    // Masked so that the value fits the single byte that .byte emits.
    text += std::to_string(i & 0xff);
    text += "\n";
  }
  std::string obj = dir.file("many.o");
  vktest::run_result r = vktest::assemble("powerpc64-unknown-freebsd15.1", text, obj);
  ASSERT_EQ(r.status, 0) << r.err;
  bool ok;
  kam* abfd = elftest::open_object(obj, &ok);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  EXPECT_STREQ(abfd->target->name, "elf64-powerpc-freebsd");
  elf_object_record* rec = elf_object_of(abfd);
  EXPECT_GT(rec->num_elf_sections, 0xff00u);
  // The comparison below looks up every name through this field, so it must already hold the real
  // index and not the escape value.
  EXPECT_GE(rec->ehdr.e_shstrndx, 1u);
  EXPECT_GT(abfd->section_count, count);
  check_against_readelf(abfd, obj, false);
  // The last section made, numbered 65,299. Finding it with its one byte shows that indexes in and
  // past the reserved range lead to the right header.
  asection* last = kam_find_section(abfd, ".t65299");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->size, 1u);
  elftest::close_file(abfd);
}

}  // namespace

namespace {

// An executable made by ld.lld: program headers are read, a p_align that is
// not a power of two is taken as its lowest set bit with one warning, and
// the sections still agree with llvm-readelf.
TEST(ElfRecogniseExec, ProgramHeaders) {
  elftest::reset_library();
  vktest::scratch_dir dir;
  std::string obj = dir.file("e.o"), exe = dir.file("e");
  ASSERT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1",
                              "int data = 5;\nint _start(void) { return data; }\n", obj)
                .status,
            0);
  vktest::run_result r = vktest::run({"ld.lld", "-o", exe, obj});
  ASSERT_EQ(r.status, 0) << r.err;
  vktest::elf_patch p = vktest::elf_patch::load(exe);
  uint64_t phoff = p.get(vktest::ehdr_field::phoff);
  // In a 64-bit program header p_align is the last field, at offset 48. 24 is binary 11000, whose
  // lowest set bit is 8, the value expected below.
  p.write(phoff + 48, 8, 24);  // p_align of the first program header
  // Written back over the executable, so that the library and llvm-readelf both read the patched
  // file.
  p.save(exe);
  elftest::report_capture reports;
  bool ok;
  kam* abfd = elftest::open_object(exe, &ok);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(abfd->target->name, "elf64-powerpc-freebsd");
  EXPECT_NE(abfd->file_flags & KAM_FILE_EXEC, 0u);
  elf_object_record* rec = elf_object_of(abfd);
  ASSERT_NE(rec->program_headers, nullptr);
  EXPECT_EQ(rec->program_headers[0].p_align, 8u);
  // Compares the whole text rather than searching it, so a second warning or any other report
  // would fail.
  EXPECT_EQ(reports.text, "warning: " + exe + " has a program header with invalid alignment\n");
  EXPECT_EQ(abfd->start_address, rec->ehdr.e_entry);
  check_against_readelf(abfd, exe, false);
  elftest::close_file(abfd);
}

}  // namespace

namespace {

// Each combination of the header's flags and kind gives its library flags:
// the base set from WRITE, ALLOC, EXECINSTR and the kind of contents, and
// MERGE, STRINGS, TLS and EXCLUDE each to its own flag.
TEST(ElfRecogniseFlags, HeaderFlagsGiveSectionFlags) {
  elftest::reset_library();
  vktest::scratch_dir dir;
  // Short names to keep the table below readable. They are the flags that nearly every row
  // combines.
  constexpr flagword A = KAM_SEC_ALLOC, L = KAM_SEC_LOAD, R = KAM_SEC_READONLY,
                     C = KAM_SEC_CODE, D = KAM_SEC_DATA, H = KAM_SEC_HAS_CONTENTS;
  struct flag_case {
    const char* name;
    const char* directive;  // after the name in `.section`
    flagword want;
  };
  // The rows show the rules. Without "w" a section is read-only, allocated or not, as .nb shows.
  // LOAD needs both "a" and contents, so .bss.b has ALLOC alone and .xonly has no LOAD. DATA goes
  // to loaded sections that are not code: .wx gets CODE and no DATA.
  const flag_case cases[] = {
      {".text.f", "\"ax\",@progbits", A | L | R | C | H},
      {".data.d", "\"aw\",@progbits", A | L | D | H},
      {".wx", "\"awx\",@progbits", A | L | C | H},
      {".rodata.r", "\"a\",@progbits", A | L | R | D | H},
      {".bss.b", "\"aw\",@nobits", A},
      {".nb", "\"\",@nobits", R},
      {".xonly", "\"x\",@progbits", R | C | H},
      {".plain", "\"\",@progbits", R | H},
      {".rodata.str", "\"aMS\",@progbits,1", A | L | R | D | H | KAM_SEC_MERGE | KAM_SEC_STRINGS},
      {".mergeonly", "\"aM\",@progbits,4", A | L | R | D | H | KAM_SEC_MERGE},
      {".tdata.t", "\"awT\",@progbits", A | L | D | H | KAM_SEC_THREAD_LOCAL},
      {".tbss.t", "\"awT\",@nobits", A | KAM_SEC_THREAD_LOCAL},
      {".excl", "\"e\",@progbits", R | H | KAM_SEC_EXCLUDE},
      {".note.n", "\"a\",@note", A | L | R | D | H},
      {".init_array.i", "\"aw\",@init_array", A | L | D | H},
      {".group", "", R | H | KAM_SEC_GROUP},
  };
  std::string text;
  for (const flag_case& c : cases) {
    // The assembler makes .group itself for the comdat member below, so it has no directive here.
    // Its row stays in the table for the check.
    if (strcmp(c.name, ".group") == 0) continue;
    // Zeros are used because a nobits section cannot hold anything else. Four bytes also make one
    // whole entry for .mergeonly, whose entry size is 4.
    text += std::string(".section ") + c.name + "," + c.directive + "\n.p2align 2\n.long 0\n";
  }
  // The group section llvm-mc makes for a comdat member.
  text += ".section .text.g,\"axG\",@progbits,sig,comdat\n.long 0\n";
  std::string obj = dir.file("flags.o");
  vktest::run_result r = vktest::assemble("powerpc64-unknown-freebsd15.1", text, obj);
  ASSERT_EQ(r.status, 0) << r.err;
  bool ok;
  kam* abfd = elftest::open_object(obj, &ok);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  // Limits the comparison to flags that come from the header's type and flags. Others in the same
  // word, such as those given by a section's name, would otherwise break the equality.
  constexpr flagword from_header = A | L | R | C | D | H | KAM_SEC_MERGE | KAM_SEC_STRINGS |
                                   KAM_SEC_THREAD_LOCAL | KAM_SEC_EXCLUDE | KAM_SEC_GROUP;
  for (const flag_case& c : cases) {
    SCOPED_TRACE(c.name);
    asection* sec = kam_find_section(abfd, c.name);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->flags & from_header, c.want);
  }
  elftest::close_file(abfd);
}

// The names of unallocated sections mark debugging information and
// contents addressed in bytes; an allocated section, or a name that only
// comes close, is marked by none.  Link-once names are marked allocated or
// not.
TEST(ElfRecogniseFlags, NamesGiveSectionFlags) {
  elftest::reset_library();
  vktest::scratch_dir dir;
  // The only three flags this test looks at, as they are the ones that names give.
  constexpr flagword G = KAM_SEC_DEBUGGING, O = KAM_SEC_OCTETS, L1 = KAM_SEC_LINK_ONCE;
  struct name_case {
    const char* name;
    const char* directive;  // after the name in `.section`
    flagword want;
  };
  // Near misses sit beside the matches. Most names match by prefix: .stabstr counts as .stab, and
  // .debug counts without an underscore, but .debu does not. .vurm_index must match whole, so
  // .vurm_index2 is unmarked. .debug_a has a debugging name but is allocated, which rules it out,
  // while .gnu.linkonce.t.f is allocated and still link-once. .gnu.linkonce.wi. adds the debugging
  // marks that .gnu.linkonce.w. lacks.
  const name_case cases[] = {
      {".debug", "\"\",@progbits", G | O},
      {".debug_info", "\"\",@progbits", G | O},
      {".debu", "\"\",@progbits", 0},
      {".debug_a", "\"a\",@progbits", 0},
      {".gnu.debuglto_.debug_info", "\"\",@progbits", G | O},
      {".gnu.debuglto_.info", "\"\",@progbits", 0},
      {".gnu.linkonce.wi.x", "\"\",@progbits", G | O | L1},
      {".gnu.linkonce.w.x", "\"\",@progbits", L1},
      {".gnu.linkonce.t.f", "\"ax\",@progbits", L1},
      {".gnu.build.attributes.x", "\"\",@progbits", O},
      {".gnu.build.attribute", "\"\",@progbits", 0},
      {".zdebug_str", "\"\",@progbits", G | O},
      {".zdebu", "\"\",@progbits", 0},
      {".note.gnu.x", "\"\",@progbits", O},
      {".note.gn", "\"\",@progbits", 0},
      {".line", "\"\",@progbits", G},
      {".lin", "\"\",@progbits", 0},
      {".stab.x", "\"\",@progbits", G},
      {".stabstr", "\"\",@progbits", G},
      {".vurm_index", "\"\",@progbits", G},
      {".vurm_index2", "\"\",@progbits", 0},
      {"debug_undotted", "\"\",@progbits", 0},
      {".comment.x", "\"\",@progbits", 0},
  };
  std::string text;
  for (const name_case& c : cases)
    text += std::string(".section ") + c.name + "," + c.directive + "\n.long 0\n";
  std::string obj = dir.file("names.o");
  vktest::run_result r = vktest::assemble("powerpc64-unknown-freebsd15.1", text, obj);
  ASSERT_EQ(r.status, 0) << r.err;
  bool ok;
  kam* abfd = elftest::open_object(obj, &ok);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    asection* sec = kam_find_section(abfd, c.name);
    ASSERT_NE(sec, nullptr);
    // Only the flags given by names are compared, so read-only, contents and the rest may differ
    // from row to row without being listed.
    EXPECT_EQ(sec->flags & (G | O | L1), c.want);
  }
  elftest::close_file(abfd);
}

}  // namespace
