// The library's small services over ELF and other files: addresses as
// text, address width and sign extension, GP values, segment requests, the
// header machine, page sizes of targets, group key symbols, and files built
// from ELF images in memory.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf_test_util.h"
#include "objfile/arch.h"
#include "objfile/byteorder.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

const char* triple_of(bool elf64) {
  return elf64 ? "powerpc64-unknown-freebsd15.1" : "powerpc-unknown-freebsd15.1";
}

// Assembles the source into a scratch directory and opens the object. A constructor cannot use the
// fatal ASSERT checks, so failures here are only recorded and every test checks abfd for null
// before using it. The destructor body runs before the members go, so the handle is closed while
// the directory with its file still exists.
struct elf_file {
  vktest::scratch_dir dir;
  kam* abfd = nullptr;
  elf_file(bool elf64, const std::string& source, const char* target = nullptr) {
    const std::string path = dir.file("in.o");
    auto r = vktest::assemble(triple_of(elf64), source, path);
    EXPECT_EQ(r.status, 0) << r.err;
    bool recognised = false;
    abfd = elftest::open_object(path, &recognised, 0, target);
    EXPECT_TRUE(recognised) << kam_error_text(kam_current_error());
  }
  ~elf_file() {
    // A test may close the file itself; it must then set abfd to null, or the handle would be
    // closed a second time here.
    if (abfd != nullptr) elftest::close_file(abfd);
  }
};

// A written handle of the named target, with its format records made.
struct output_file {
  kam* abfd = nullptr;
  explicit output_file(const char* target) {
    // The template handle is zero-filled except for its target, which is all it has to pass on to
    // the new handle.
    kam templ{};
    templ.target = kam_target_by_name(target);
    EXPECT_NE(templ.target, nullptr) << target;
    abfd = kam_new_named_handle("out", &templ);
    EXPECT_NE(abfd, nullptr) << kam_error_text(kam_current_error());
  }
  ~output_file() {
    if (abfd != nullptr) kam_close_after_done(abfd);
  }
};

TEST(SmallServices, AddressTextAndWidth) {
  elftest::reset_library();
  elf_file f64(true, "nop\n"), f32(false, "nop\n");
  ASSERT_NE(f64.abfd, nullptr);
  ASSERT_NE(f32.abfd, nullptr);
  struct hex_case {
    kam* abfd;
    kam_vma value;
    const char* text;
  } cases[] = {
      {f64.abfd, 0x1234, "0000000000001234"},
      {f64.abfd, 0xffffffff80000000ull, "ffffffff80000000"},
      {f32.abfd, 0x1234, "00001234"},
      {f32.abfd, 0x123456789ull, "23456789"},  // the low 32 bits
  };
  vktest::scratch_dir dir;
  for (const auto& c : cases) {
    // Sixteen digits and the terminating null for a 64-bit address; a 32-bit one fills only nine
    // bytes.
    char text[17];
    kam_vma_to_hex(c.abfd, text, c.value);
    EXPECT_STREQ(text, c.text);
    // All cases share one file. Opening with "w" empties it, and closing before the read flushes
    // the digits, so each comparison sees just the text of its own case.
    const std::string path = dir.file("hex.txt");
    FILE* fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    kam_write_vma_hex(c.abfd, fp, c.value);
    fclose(fp);
    EXPECT_EQ(vktest::read_file(path), c.text);
  }
  EXPECT_EQ(kam_address_width(f64.abfd), 64u);
  EXPECT_EQ(kam_address_width(f32.abfd), 32u);
  // PowerPC ELF addresses do not sign-extend.
  EXPECT_EQ(kam_sign_extends_vma(f64.abfd), 0);
  EXPECT_EQ(kam_section_octets_per_byte(f64.abfd, nullptr), 1u);
  asection* text = kam_find_section(f64.abfd, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(kam_section_octets_per_byte(f64.abfd, text), 1u);
}

// The handles are built by hand with a fixed non-ELF flavour, so only the target's name differs
// between cases. The answer is 1 for sign extension, 0 for none, and -1 with an error set when the
// name is not one the function knows; "aix5coff64-rs6000" is known while "aixcoff64-rs6000" is
// not.
TEST(SmallServices, NonElfFilesByTheirDescriptionAndName) {
  struct name_case {
    const char* target_name;
    int sign_extends;
  } cases[] = {
      {"coff-go32-exe", 1}, {"pe-i386", 1},          {"pei-x86-64", 1},
      {"aixcoff-rs6000", 1}, {"aix5coff64-rs6000", 1}, {"pei-riscv64-little", 1},
      {"mach-o-x86-64", 0}, {"binary", -1},          {"aixcoff64-rs6000", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_name);
    kam_format_vector v{};
    v.name = c.target_name;
    v.flavour = kam_flavour_xcoff;
    kam h{};
    h.target = &v;
    h.cpu = &kam_cpu_unknown;
    // Cleared for each case, since the 0 and 1 answers are expected to leave the error as it was
    // and an earlier -1 would otherwise show through.
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(kam_sign_extends_vma(&h), c.sign_extends);
    EXPECT_EQ(kam_current_error(), c.sign_extends < 0 ? KAM_E_NOT_THIS_FORMAT : KAM_E_OK);
  }
  // Width and text from the architecture description.
  kam h{};
  h.target = &binary_vec;
  h.cpu = kam_find_cpu(kam_arch_rs6000, 0);
  ASSERT_NE(h.cpu, nullptr);
  EXPECT_EQ(kam_address_width(&h), 32u);
  char text[17];
  // The value has 40 bits. At width 32 its top byte 0xab is dropped, giving eight digits; at width
  // 64 below, it is padded with six zeros to sixteen.
  kam_vma_to_hex(&h, text, 0xabcdef0123ull);
  EXPECT_STREQ(text, "cdef0123");
  h.cpu = kam_find_cpu(kam_arch_powerpc, 0);
  EXPECT_EQ(kam_address_width(&h), 64u);
  kam_vma_to_hex(&h, text, 0xabcdef0123ull);
  EXPECT_STREQ(text, "000000abcdef0123");
  // Nothing ELF-only applies.
  h.kind = kam_kind_object;
  // On a non-ELF object the setters do nothing and the getters give 0 or null. A segment request
  // still reports success, so callers need not test the format first, while setting the header
  // machine reports failure.
  kam_set_gp_size(&h, 8);
  EXPECT_EQ(kam_gp_size(&h), 0u);
  _kam_set_gp_value(&h, 0x8000);
  EXPECT_EQ(_kam_gp_value(&h), 0u);
  EXPECT_TRUE(kam_add_segment_request(&h, 1, false, 0, false, 0, false, false, 0, nullptr));
  EXPECT_FALSE(kam_elf_set_header_machine(&h, 0));
  EXPECT_EQ(kam_elf_output_link_info(&h), nullptr);
}

TEST(SmallServices, GpValuesOfElfObjects) {
  elftest::reset_library();
  elf_file f(true, "nop\n");
  ASSERT_NE(f.abfd, nullptr);
  EXPECT_EQ(kam_gp_size(f.abfd), 0u);
  kam_set_gp_size(f.abfd, 8);
  EXPECT_EQ(kam_gp_size(f.abfd), 8u);
  EXPECT_EQ(elf_object_of(f.abfd)->gp_size, 8u);
  _kam_set_gp_value(f.abfd, 0x10008000);
  EXPECT_EQ(_kam_gp_value(f.abfd), 0x10008000u);
  // The death check runs the statement in a child process, so the abort on a null handle leaves
  // this process and its open file untouched.
  EXPECT_DEATH(_kam_set_gp_value(nullptr, 1), "internal error");
}

TEST(SmallServices, SegmentRequestsAppendToTheMap) {
  elftest::reset_library();
  output_file out("elf64-powerpc");
  ASSERT_NE(out.abfd, nullptr);
  asection* a = kam_create_section(out.abfd, ".a");
  asection* b = kam_create_section(out.abfd, ".b");
  asection* both[] = {a, b};
  // After the handle come the type, then the flags and the load address, each preceded by whether
  // it is given, then whether the file and program headers are included, and last the section
  // count and array. The order of the calls is the order of the entries in the map.
  ASSERT_TRUE(kam_add_segment_request(out.abfd, 1, true, 5, true, 0x4000, true, true, 2, both));
  ASSERT_TRUE(kam_add_segment_request(out.abfd, 4, false, 0, false, 0, false, false, 0, nullptr));
  elf_output_layout* lay = elf_object_of(out.abfd)->output;
  ASSERT_NE(lay, nullptr);
  elf_segment_entry* m = lay->segment_map;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->p_type, 1u);
  EXPECT_EQ(m->p_flags, 5u);
  EXPECT_EQ(m->p_paddr, 0x4000u);
  EXPECT_TRUE(m->flags_given && m->paddr_given && m->holds_file_header &&
              m->holds_program_headers);
  ASSERT_EQ(m->section_count, 2u);
  EXPECT_EQ(m->sections[0], a);
  EXPECT_EQ(m->sections[1], b);
  ASSERT_NE(m->next, nullptr);
  EXPECT_EQ(m->next->p_type, 4u);
  EXPECT_FALSE(m->next->flags_given || m->next->paddr_given || m->next->holds_file_header);
  EXPECT_EQ(m->next->section_count, 0u);
  EXPECT_EQ(m->next->next, nullptr);

  // The link settings kept in the layout.
  EXPECT_EQ(kam_elf_output_link_info(out.abfd), nullptr);
  // Any distinct non-null address will do, because the pointer is only stored and compared, never
  // followed. It is set back to null below so that closing the handle does not meet a false link
  // record.
  kam_link_info* marker = reinterpret_cast<kam_link_info*>(&lay);
  lay->link = marker;
  EXPECT_EQ(kam_elf_output_link_info(out.abfd), marker);
  lay->link = nullptr;
}

// The segment map's sort by keys read once orders sections as the
// comparison does: load address, address, sections taking file space
// before those that take none, loaded size, then place in the list.
TEST(SmallServices, SegmentOrderSortMatchesTheComparison) {
  elftest::reset_library();
  output_file out("elf64-powerpc");
  ASSERT_NE(out.abfd, nullptr);
  constexpr flagword loaded = KAM_SEC_ALLOC | KAM_SEC_LOAD;
  struct shape {
    kam_vma lma, vma;
    uint64_t size;
    flagword flags;
  };
  const shape shapes[] = {
      {0x2000, 0x2000, 16, loaded},
      {0x1000, 0x1000, 32, loaded},
      {0x1000, 0x1000, 8, loaded},       // same addresses, smaller
      {0x1000, 0x1000, 64, KAM_SEC_ALLOC},  // takes no file space: after them
      {0x1000, 0x1000, 0, KAM_SEC_ALLOC},   // empty: among the loaded, by size 0
      {0x1000, 0x1000, 64, KAM_SEC_ALLOC | KAM_SEC_THREAD_LOCAL},  // .tbss-like
      {0x1000, 0x1000, 8, loaded},       // ties with the third: list order
      {0x1000, 0x0800, 8, loaded},       // same load address, lower address
      {0x0800, 0x3000, 8, loaded},       // lower load address, higher address
      {0x2000, 0x2000, 16, KAM_SEC_ALLOC},
  };
  // (A section keeps the name it is given, not a copy.)
  static const char* const names[] = {".s0", ".s1", ".s2", ".s3", ".s4",
                                      ".s5", ".s6", ".s7", ".s8", ".s9"};
  static_assert(std::size(names) == std::size(shapes));
  std::vector<asection*> secs;
  for (const shape& sh : shapes) {
    // The vector grows at the end of each pass, so its size is the index of the current shape; the
    // assertion above keeps that index within the names.
    asection* s = kam_create_section(out.abfd, names[secs.size()]);
    ASSERT_NE(s, nullptr);
    s->vma = sh.vma;
    s->size = sh.size;
    s->flags = sh.flags;
    ASSERT_TRUE(kam_set_section_lma(s, sh.lma));
    // The place in the list is the last key. Without distinct values .s2 and .s6 would compare
    // equal, and qsort promises no order for equal elements.
    s->target_index = static_cast<int32_t>(secs.size());
    secs.push_back(s);
  }
  std::vector<asection*> expected = secs;
  // The comparison function gives the reference order on a copy, and the faster sort must match it
  // pointer for pointer, ties included.
  qsort(expected.data(), expected.size(), sizeof(asection*), _kam_elf_segment_order_compare);
  _kam_elf_sort_by_segment_order(secs.data(), secs.size());
  EXPECT_EQ(secs, expected);
  EXPECT_EQ(secs.front()->name, std::string(".s8"));
}

// The second argument picks one of the machine numbers the target's backend offers: 0 is the main
// one, 1 and 2 are alternatives. A choice the backend lacks, or a negative one, fails and leaves
// e_machine at 0.
TEST(SmallServices, HeaderMachineFromTheBackend) {
  elftest::reset_library();
  struct machine_case {
    const char* target;
    int which;
    bool ok;
    uint16_t machine;  // expected e_machine afterwards
  } cases[] = {
      {"elf32-powerpc", 0, true, 20},     {"elf32-powerpc", 1, true, 0x9025},
      {"elf32-powerpc", 2, true, 17},     {"elf32-powerpc", 3, false, 0},
      {"elf64-powerpc", 0, true, 21},     {"elf64-powerpc", 1, false, 0},
      {"elf64-powerpc", -1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.which);
    // A new handle for each case, so a number written by an earlier case cannot pass for the
    // result of a failed one.
    output_file out(c.target);
    ASSERT_NE(out.abfd, nullptr);
    EXPECT_EQ(kam_elf_set_header_machine(out.abfd, c.which), c.ok);
    EXPECT_EQ(elf_header_of(out.abfd)->e_machine, c.machine);
  }
}

TEST(SmallServices, TargetPageSizes) {
  elftest::reset_library();
  struct page_case {
    const char* name;
    uint64_t max_page, common_page;
  } cases[] = {
      {"elf64-powerpc", 0x10000, 0x1000}, {"elf32-powerpc-freebsd", 0x10000, 0x1000},
      {"binary", 0, 0},                   {"no-such-target", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kam_target_max_page_size(c.name), c.max_page);
    EXPECT_EQ(kam_target_common_page_size(c.name), c.common_page);
  }
}

// The assembler makes a group section for the comdat, and its sh_info holds the symbol table index
// of the key symbol, here foo. The lookup turns that index into an entry of the symbol array the
// caller has read, so without an array the answer is null.
TEST(SmallServices, GroupKeySymbol) {
  elftest::reset_library();
  elf_file f(true,
             ".section .text.foo,\"axG\",@progbits,foo,comdat\n"
             ".globl foo\nfoo: nop\n"
             ".text\nbar: nop\n");
  ASSERT_NE(f.abfd, nullptr);
  // The space is in bytes, so it is divided by the pointer size to get the number of elements.
  const long space = f.abfd->target->symtab_space_needed(f.abfd);
  ASSERT_GT(space, 0);
  std::vector<asymbol*> syms(static_cast<size_t>(space) / sizeof(asymbol*));
  ASSERT_GE(f.abfd->target->read_symbols(f.abfd, syms.data()), 0);
  asection* group = nullptr;
  for (asection* s = f.abfd->sections; s != nullptr; s = s->next)
    if (elf_section_type_of(s) == 17) group = s;  // SHT_GROUP
  ASSERT_NE(group, nullptr);
  asymbol* key = kam_group_key_symbol(group, syms.data());
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key->name, "foo");
  EXPECT_EQ(kam_group_key_symbol(group, nullptr), nullptr);
  // A section that does not link to the symbol table has no key.
  EXPECT_EQ(kam_group_key_symbol(kam_find_section(f.abfd, ".text"), syms.data()), nullptr);
  // An index past the symbol table.
  elf_section_record* esd = elf_section_of(group);
  const uint32_t saved = esd->this_hdr.sh_info;
  // Index 1000 is past the few symbols of this file, and index 0 is the reserved null symbol;
  // neither may yield a key. The true value is put back before the file is closed.
  esd->this_hdr.sh_info = 1000;
  EXPECT_EQ(kam_group_key_symbol(group, syms.data()), nullptr);
  esd->this_hdr.sh_info = 0;
  EXPECT_EQ(kam_group_key_symbol(group, syms.data()), nullptr);
  esd->this_hdr.sh_info = saved;
}

// ---------------------------------------------------------------------------
// A file from an image in memory: an executable made by ld.lld, "loaded" as
// the kernel maps it (whole pages of the file at each PT_LOAD address).

struct loaded_image {
  std::vector<uint8_t> file;
  struct segment {
    uint64_t offset, vaddr, filesz;
  };
  std::vector<segment> loads;
  static constexpr uint64_t kPage = 0x10000;

  // Copies byte by byte, so a request may cross from one segment to another; the first segment
  // whose rounded range holds the address wins. Returns 0, or EFAULT at the first unmapped byte,
  // by when the buffer may be partly filled.
  int read(kam_vma address, kam_byte* buffer, kam_size_type size) const {
    for (kam_size_type i = 0; i < size; i++) {
      const uint64_t a = address + i;
      bool mapped = false;
      for (const auto& s : loads) {
        // Rounding out to whole pages makes file bytes around a segment readable too. With vaddr
        // 0x10010200, offset 0x200 and filesz 0x20, the range is 0x10010000 to 0x10020000.
        const uint64_t lo = s.vaddr & ~(kPage - 1);
        const uint64_t hi = (s.vaddr + s.filesz + kPage - 1) & ~(kPage - 1);
        if (a < lo || a >= hi) continue;
        // For an address below vaddr the subtraction wraps, and adding the offset undoes it: in a
        // segment at 0x10010200 with offset 0x200, address 0x10010000 gives file offset 0. Offsets
        // past the end of the file read as zero.
        const uint64_t off = a - s.vaddr + s.offset;
        buffer[i] = off < file.size() ? file[off] : 0;
        mapped = true;
        break;
      }
      if (!mapped) return EFAULT;
    }
    return 0;
  }
};

// The read callback has no context argument, so the image reaches it through this pointer, which
// must be set before the library is asked to read.
const loaded_image* current_image = nullptr;
int read_image(kam_vma address, kam_byte* buffer, kam_size_type size) {
  return current_image->read(address, buffer, size);
}

TEST(SmallServices, ObjectFromMemory) {
  if (!vktest::have_program("ld.lld")) GTEST_SKIP() << "ld.lld not found";
  elftest::reset_library();
  vktest::scratch_dir dir;
  const std::string obj = dir.file("s.o"), exe = dir.file("s");
  auto r = vktest::assemble(triple_of(true), ".globl _start\n_start:\n nop\n blr\n.data\n.quad 7\n",
                            obj);
  ASSERT_EQ(r.status, 0) << r.err;
  auto l = vktest::run({"ld.lld", "-o", exe, obj});
  ASSERT_EQ(l.status, 0) << l.err;

  loaded_image image;
  image.file = vktest::read_bytes(exe);
  const uint8_t* f = image.file.data();
  ASSERT_GE(image.file.size(), 64u);
  // In a 64-bit ELF header the program header offset is at 0x20 and their count at 0x38; the size
  // check above covers both. Each program header takes 56 bytes, and the whole table is checked to
  // lie in the file before the loop reads it.
  const uint64_t phoff = kam_load_be64(f + 0x20);
  const uint64_t phnum = kam_load_be16(f + 0x38);
  ASSERT_LE(phoff + phnum * 56, image.file.size());
  uint64_t header_vaddr = 0;
  for (uint64_t i = 0; i < phnum; i++) {
    const uint8_t* p = f + phoff + i * 56;
    if (kam_load_be32(p) != 1) continue;  // PT_LOAD
    loaded_image::segment s{kam_load_be64(p + 8), kam_load_be64(p + 16), kam_load_be64(p + 32)};
    // The segment that starts at file offset 0 contains the ELF header, so its address is where
    // the header is found in memory.
    if (s.offset == 0) header_vaddr = s.vaddr;
    image.loads.push_back(s);
  }
  ASSERT_NE(header_vaddr, 0u);
  current_image = &image;

  elf_file templ(true, "nop\n", "elf64-powerpc");
  ASSERT_NE(templ.abfd, nullptr);
  // Starts at 1 to show that the call writes it. The image is read at the very addresses it was
  // linked for, so the base must come out as 0.
  kam_vma load_base = 1;
  kam* abfd =
      kam_object_from_memory(templ.abfd, header_vaddr, image.file.size(), &load_base, read_image);
  ASSERT_NE(abfd, nullptr) << "error " << kam_current_error() << " errno " << errno;
  EXPECT_STREQ(abfd->filename, "<in-memory>");
  EXPECT_EQ(load_base, 0u);
  EXPECT_TRUE(kam_recognize_format(abfd, kam_kind_object)) << kam_error_text(kam_current_error());
  EXPECT_NE(abfd->file_flags & KAM_FILE_EXEC, 0u);
  EXPECT_NE(kam_find_section(abfd, ".text"), nullptr);
  kam_close_after_done(abfd);

  // A file of another format cannot serve as the template.
  kam other{};
  other.target = &binary_vec;
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(kam_object_from_memory(&other, header_vaddr, 0, nullptr, read_image), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  current_image = nullptr;
}

// Closing an ELF file gives back the mappings its sections hold as
// contents.
TEST(SmallServices, ClosingUnmapsMappedSectionContents) {
  elftest::reset_library();
  elf_file f(true, "nop\n");
  ASSERT_NE(f.abfd, nullptr);
  asection* text = kam_find_section(f.abfd, ".text");
  ASSERT_NE(text, nullptr);
  const size_t length = 4 * static_cast<size_t>(getpagesize());
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  elf_section_extra_for(text)->contents_addr = map;
  elf_section_extra_for(text)->contents_size = length;
  text->contents = static_cast<kam_byte*>(map);
  text->section_state.contents_mapped = 1;
  f.abfd->section_contents_mapped = 1;
  // Used as a probe: msync succeeds on mapped pages and fails with ENOMEM on unmapped ones. This
  // first call shows that the range is mapped before the close.
  EXPECT_EQ(msync(map, length, MS_ASYNC), 0);
  elftest::close_file(f.abfd);
  f.abfd = nullptr;
  errno = 0;
  EXPECT_EQ(msync(map, length, MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
