// Dynamic information of ld.lld executables and shared libraries: the
// private-information dump against llvm-objdump -p, version records and
// dynamic segments damaged by the patcher, and files rebuilt from memory
// images through a reader over a buffer.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/elf_patch.h"
#include "common/stream_capture.h"
#include "common/testutil.h"
#include "elf_test_util.h"
#include "objfile/elf/elf_dynamic.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/kam.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

using vktest::elf_patch;
using vktest::shdr_field;
using vktest::ehdr_field;
using vktest::run;

const char kLibSource[] =
    "int f1(void){return 1;}\nint f2(void){return 2;}\nint d1 = 3;\n"
    "__asm__(\".symver f1_old,f1@V1\");\nint f1_old(void){return 0;}\n";
const char kExeSource[] = "extern int d1;\nint *p = &d1;\nvoid _start(void){ for(;;); }\n";

// Libraries (one per hash style) and an executable linked against the
// first, made once per byte order for the suite.
struct made_files {
  std::unique_ptr<vktest::scratch_dir> dir;
  std::string lib_both, lib_gnu, lib_sysv, exe;
  std::string error;
};

made_files build_files(const char* triple, bool all_styles) {
  made_files f;
  f.dir = std::make_unique<vktest::scratch_dir>();
  auto& d = *f.dir;
  vktest::write_file(d.file("v.map"),
                     "V1 { global: f2; local: *; };\nV2 { global: f1; d1; } V1;\n");
  auto r = vktest::compile_c(triple, kLibSource, d.file("s.o"), {"-fPIC"});
  if (r.status != 0) f.error += r.err;
  r = vktest::compile_c(triple, kExeSource, d.file("m.o"));
  if (r.status != 0) f.error += r.err;
  std::vector<std::pair<const char*, std::string*>> styles = {{"both", &f.lib_both}};
  if (all_styles) {
    styles.push_back({"gnu", &f.lib_gnu});
    styles.push_back({"sysv", &f.lib_sysv});
  }
  for (auto& [style, out] : styles) {
    *out = d.file(std::string("libs-") + style + ".so");
    r = run({"ld.lld", "-shared", "--version-script", d.file("v.map"),
             std::string("--hash-style=") + style, "-soname", "libs.so.1", d.file("s.o"), "-o",
             *out});
    if (r.status != 0) f.error += r.err;
  }
  f.exe = d.file("m.exe");
  r = run({"ld.lld", d.file("m.o"), f.lib_both, "-rpath", "/opt/x", "-o", f.exe});
  if (r.status != 0) f.error += r.err;
  return f;
}

made_files& files() {
  static made_files m = build_files("powerpc64-unknown-freebsd15.1", true);
  return m;
}
made_files& files_le() {
  static made_files m = build_files("powerpc64le-unknown-freebsd15.1", false);
  return m;
}

struct handle {
  kam* abfd = nullptr;
  bool recognised = false;
  explicit handle(const std::string& path) { abfd = elftest::open_object(path, &recognised); }
  ~handle() { elftest::close_file(abfd); }
};

// Everything from "Program Header:" on, with runs of white space made one
// blank.  llvm-objdump shows the alignment of a segment with p_align 0 as
// 2**64; the library, like the published printer, as 2**0.
std::string normalise_dump(const std::string& text) {
  size_t at = text.find("Program Header:");
  std::istringstream in(at == std::string::npos ? std::string() : text.substr(at));
  std::string word, out;
  while (in >> word) {
    if (word == "2**64") word = "2**0";
    out += word + " ";
  }
  return out;
}

// What the library's print-private-data operation prints for ABFD.
std::string library_dump(kam* abfd, bool* ok) {
  return vktest::capture([&](FILE* f) { *ok = abfd->target->dump_private_file_data(abfd, f); });
}

std::vector<asymbol*> dynamic_symbols(kam* abfd, long* n) {
  long bytes = abfd->target->dynsym_space_needed(abfd);
  std::vector<asymbol*> t(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(asymbol*) + 1 : 1);
  *n = bytes > 0 ? abfd->target->read_dynamic_symbols(abfd, t.data()) : -1;
  t.resize(*n > 0 ? static_cast<size_t>(*n) : 0);
  return t;
}

TEST(ElfPrivateDump, AgreesWithObjdump) {
  made_files& m = files();
  made_files& le = files_le();
  ASSERT_TRUE(m.error.empty()) << m.error;
  ASSERT_TRUE(le.error.empty()) << le.error;
  for (const std::string& path : {m.exe, m.lib_both, m.lib_sysv, le.exe, le.lib_both}) {
    handle h(path);
    ASSERT_TRUE(h.recognised) << path;
    bool ok = false;
    std::string ours = library_dump(h.abfd, &ok);
    EXPECT_TRUE(ok) << path;
    auto r = run({"llvm-objdump", "-p", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The PowerPC64 ABI version line is the library's own addition.
    const std::string abi_line = "private flags = 0x2: [abiv2]\n";
    const size_t at = ours.rfind(abi_line);
    ASSERT_NE(at, std::string::npos) << ours;
    EXPECT_EQ(at + abi_line.size(), ours.size()) << ours;
    ours.erase(at);
    EXPECT_EQ(normalise_dump(ours), normalise_dump(r.out)) << path << "\n" << ours;
    // Both kinds of version table are shown: needs in the executable,
    // definitions in the library.
    EXPECT_NE(ours.find(path == m.exe || path == le.exe ? "Version References:"
                                                          : "Version definitions:"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Damaged version records.

// The file offset of the version records' section NAME and its size.
struct located {
  int index;
  uint64_t offset, size;
};
located locate(const elf_patch& p, const char* name) {
  int i = p.find(name);
  if (i < 0) return {-1, 0, 0};
  return {i, p.get(static_cast<unsigned>(i), shdr_field::offset),
          p.get(static_cast<unsigned>(i), shdr_field::size)};
}

enum class expect_v { refused_d, refused_r, corrupt_marker };

struct version_case {
  const char* name;
  bool exe;  // patch the executable's needs instead of the library's definitions
  void (*patch)(elf_patch& p);
  expect_v expect;
};

const version_case kVersionCases[] = {
    // A verneed table whose sh_info claims more records than sh_size holds.
    {"need count beyond size", true,
     [](elf_patch& p) {
       located v = locate(p, ".gnu.version_r");
       p.set(static_cast<unsigned>(v.index), shdr_field::info, v.size / 16 + 1);
     },
     expect_v::refused_r},
    // The need's auxiliary chain starts past the end of the data.
    {"need aux past end", true,
     [](elf_patch& p) {
       located v = locate(p, ".gnu.version_r");
       p.write(v.offset + 8, 4, v.size - 4);
     },
     expect_v::refused_r},
    // A need whose auxiliary names a string past the string table.
    {"need name past strings", true,
     [](elf_patch& p) {
       located v = locate(p, ".gnu.version_r");
       uint64_t aux = v.offset + p.read(v.offset + 8, 4);
       p.write(aux + 8, 4, 0x7fffffff);
     },
     expect_v::refused_r},
    // The first definition's vd_next runs past the data.
    {"definition next past end", false,
     [](elf_patch& p) {
       located v = locate(p, ".gnu.version_d");
       p.write(v.offset + 16, 4, v.size);
     },
     expect_v::refused_d},
    // An auxiliary record that would straddle the end of the data.
    {"definition aux straddles end", false,
     [](elf_patch& p) {
       located v = locate(p, ".gnu.version_d");
       p.write(v.offset + 12, 4, v.size - 4);
     },
     expect_v::refused_d},
    // A definition section too small for one record.
    {"definition section of 12 bytes", false,
     [](elf_patch& p) {
       located v = locate(p, ".gnu.version_d");
       p.set(static_cast<unsigned>(v.index), shdr_field::size, 12);
     },
     expect_v::refused_d},
    // A definition with version index 0.
    {"definition index 0", false,
     [](elf_patch& p) {
       located v = locate(p, ".gnu.version_d");
       p.write(v.offset + 4, 2, 0);
     },
     expect_v::refused_d},
    // The second definition renumbered from 2 to 4: slot 2 stays empty and
    // is listed with the corrupt marker, as are symbols of version 2.
    {"empty definition slot", false,
     [](elf_patch& p) {
       located v = locate(p, ".gnu.version_d");
       uint64_t second = v.offset + p.read(v.offset + 16, 4);
       p.write(second + 4, 2, 4);
     },
     expect_v::corrupt_marker},
};

TEST(ElfVersionFaults, DamagedRecordsAreRefusedOrMarked) {
  made_files& m = files();
  ASSERT_TRUE(m.error.empty()) << m.error;
  for (const version_case& c : kVersionCases) {
    SCOPED_TRACE(c.name);
    elf_patch p = elf_patch::load(c.exe ? m.exe : m.lib_both);
    c.patch(p);
    std::string path = m.dir->file("ver.bin");
    p.save(path);
    elftest::report_capture cap;
    handle h(path);
    ASSERT_TRUE(h.recognised);
    bool ok = true;
    std::string dump = library_dump(h.abfd, &ok);
    long n = 0;
    std::vector<asymbol*> syms = dynamic_symbols(h.abfd, &n);
    switch (c.expect) {
      case expect_v::refused_d:
      case expect_v::refused_r: {
        const char* msg = c.expect == expect_v::refused_d ? ".gnu.version_d invalid entry"
                                                          : ".gnu.version_r invalid entry";
        EXPECT_FALSE(ok);
        EXPECT_NE(cap.text.find(msg), std::string::npos) << cap.text;
        EXPECT_EQ(n, -1);
        EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
        break;
      }
      case expect_v::corrupt_marker: {
        EXPECT_TRUE(ok);
        EXPECT_NE(dump.find("0 0x00 0x00000000 <corrupt>"), std::string::npos) << dump;
        ASSERT_GT(n, 0);
        bool saw = false;
        for (asymbol* s : syms) {
          if ((elf_symbol_of(s)->version & 0x7fff) != 2) continue;
          bool hidden = false;
          const char* v = h.abfd->target->symbol_version_text(h.abfd, s, false, &hidden);
          ASSERT_NE(v, nullptr);
          EXPECT_STREQ(v, "<corrupt>") << s->name;
          saw = true;
        }
        EXPECT_TRUE(saw);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Dynamic segments of libraries without section headers.

// The file offset of the value of the first dynamic entry with TAG, or 0.
uint64_t dyn_value_at(const elf_patch& p, uint64_t tag) {
  located d = locate(p, ".dynamic");
  const unsigned w = p.is64() ? 8 : 4;
  for (uint64_t off = 0; off + 2 * w <= d.size; off += 2 * w) {
    uint64_t t = p.read(d.offset + off, w);
    if (t == tag) return d.offset + off + w;
    if (t == 0) break;
  }
  return 0;
}

// File offset of address A (through the section that holds it).
uint64_t offset_of_address(const elf_patch& p, uint64_t a) {
  for (unsigned i = 1; i < p.section_count(); ++i) {
    uint64_t addr = p.get(i, shdr_field::addr), size = p.get(i, shdr_field::size);
    if (addr != 0 && a >= addr && a < addr + size) return a - addr + p.get(i, shdr_field::offset);
  }
  return 0;
}

void strip_section_headers(elf_patch& p) {
  p.set(ehdr_field::shoff, 0);
  p.set(ehdr_field::shnum, 0);
  p.set(ehdr_field::shstrndx, 0);
}

enum class expect_d { accepted, refused, accepted_corrupt_strings, no_crash, no_dynamic_symbols };

struct dyn_case {
  const char* name;
  int lib;  // 0 both, 1 gnu only, 2 sysv only
  void (*patch)(elf_patch& p);
  expect_d expect;
};

uint64_t gnu_hash_offset(const elf_patch& p) {
  return offset_of_address(p, p.read(dyn_value_at(p, DT_GNU_HASH), 8));
}

const dyn_case kDynCases[] = {
    {"intact, DT_HASH and DT_GNU_HASH", 0, [](elf_patch&) {}, expect_d::accepted},
    {"intact, DT_GNU_HASH only", 1, [](elf_patch&) {}, expect_d::accepted},
    {"intact, DT_HASH only", 2, [](elf_patch&) {}, expect_d::accepted},
    {"DT_SYMENT 16", 0, [](elf_patch& p) { p.write(dyn_value_at(p, DT_SYMENT), 8, 16); },
     expect_d::refused},
    {"DT_STRTAB outside every segment", 0,
     [](elf_patch& p) { p.write(dyn_value_at(p, DT_STRTAB), 8, 0x7000000000000000ull); },
     expect_d::refused},
    {"DT_SYMTAB at the top of the address space", 1,
     [](elf_patch& p) { p.write(dyn_value_at(p, DT_SYMTAB), 8, ~uint64_t{0} - 8); },
     expect_d::refused},
    {"DT_STRSZ beyond the file", 0,
     [](elf_patch& p) { p.write(dyn_value_at(p, DT_STRSZ), 8, 0xffffffffffffull); },
     expect_d::refused},
    {"DT_HASH nchain beyond the segment", 2,
     [](elf_patch& p) {
       uint64_t h = offset_of_address(p, p.read(dyn_value_at(p, DT_HASH), 8));
       p.write(h + 4, 4, 0x10000000);
     },
     expect_d::refused},
    {"DT_GNU_HASH bucket below symoffset", 1,
     // Every non-empty bucket now names a symbol below the first hashed one.
     [](elf_patch& p) { p.write(gnu_hash_offset(p) + 4, 4, 0x1000); },
     expect_d::refused},
    {"DT_GNU_HASH with 2^32-1 buckets", 1,
     [](elf_patch& p) { p.write(gnu_hash_offset(p), 4, 0xffffffffu); },
     expect_d::refused},
    {"DT_GNU_HASH bloom filter past the segment", 1,
     [](elf_patch& p) { p.write(gnu_hash_offset(p) + 8, 4, 0x40000000u); },
     expect_d::refused},
    // Chains that never end: the walk stops at the segment's end.
    {"DT_GNU_HASH chains without an end bit", 1,
     [](elf_patch& p) {
       uint64_t g = gnu_hash_offset(p);
       uint64_t nb = p.read(g, 4), bloom = p.read(g + 8, 4);
       uint64_t chains = g + 16 + bloom * 8 + nb * 4;
       for (uint64_t off = chains; off + 4 <= p.bytes().size() && off < chains + 4096; off += 4)
         p.write(off, 4, p.read(off, 4) & ~uint64_t{1});
     },
     expect_d::no_crash},
    {"DT_STRTAB without a final NUL", 0,
     [](elf_patch& p) {
       uint64_t s = offset_of_address(p, p.read(dyn_value_at(p, DT_STRTAB), 8));
       uint64_t n = p.read(dyn_value_at(p, DT_STRSZ), 8);
       p.write(s + n - 1, 1, 'X');
     },
     expect_d::accepted_corrupt_strings},
    {"PT_DYNAMIC past the end of the file", 0,
     [](elf_patch& p) {
       uint64_t phoff = p.get(ehdr_field::phoff);
       for (unsigned i = 0; i < p.get(ehdr_field::phnum); ++i)
         if (p.read(phoff + i * 56, 4) == 2) p.write(phoff + i * 56 + 8, 8, 0x7fffffff0000ull);
     },
     expect_d::no_dynamic_symbols},
};

TEST(ElfDynamicSegment, DamagedTablesAreRefusedWithoutCrashing) {
  made_files& m = files();
  ASSERT_TRUE(m.error.empty()) << m.error;
  auto rr = run({"llvm-readelf", "--dyn-syms", m.lib_both});
  ASSERT_EQ(rr.status, 0);
  // llvm-readelf lists the null symbol too.
  long theirs = 0;
  {
    std::istringstream in(rr.out);
    std::string line;
    while (std::getline(in, line))
      if (line.find(": ") != std::string::npos && line.find("Num:") == std::string::npos &&
          line.find("Symbol table") == std::string::npos)
        ++theirs;
  }
  ASSERT_GT(theirs, 1);
  for (const dyn_case& c : kDynCases) {
    SCOPED_TRACE(c.name);
    const std::string& src = c.lib == 0 ? m.lib_both : c.lib == 1 ? m.lib_gnu : m.lib_sysv;
    elf_patch p = elf_patch::load(src);
    c.patch(p);
    strip_section_headers(p);
    std::string path = m.dir->file("dyn.bin");
    p.save(path);
    elftest::report_capture cap;
    handle h(path);
    if (c.expect == expect_d::refused) {
      EXPECT_FALSE(h.recognised);
      continue;
    }
    if (c.expect == expect_d::no_crash) continue;
    ASSERT_TRUE(h.recognised);
    if (c.expect == expect_d::no_dynamic_symbols) {
      // A segment past the end of the file is not read: the file is taken
      // without dynamic symbols.
      EXPECT_EQ(h.abfd->target->dynsym_space_needed(h.abfd), -1);
      EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
      continue;
    }
    long n = 0;
    std::vector<asymbol*> syms = dynamic_symbols(h.abfd, &n);
    EXPECT_EQ(n, theirs - 1);
    if (c.expect == expect_d::accepted_corrupt_strings)
      EXPECT_NE(cap.text.find("DT_STRTAB table is corrupt"), std::string::npos) << cap.text;
    else
      EXPECT_EQ(cap.text, "");
  }
}

// ---------------------------------------------------------------------------
// Files from memory images.

// The "process memory" the reader sees: each PT_LOAD of the file maps its
// file bytes from its page-aligned start on; addresses beyond the file read
// as zeros; addresses no segment covers fail with EFAULT.
struct memory_image {
  std::vector<uint8_t> file;
  struct seg {
    uint64_t vaddr, offset, memsz;
  };
  std::vector<seg> segs;  // sorted by vaddr
  int fail_after = -1;    // reader calls before the reader fails with EIO
  int calls = 0;
};
memory_image* g_image = nullptr;

int image_reader(kam_vma addr, kam_byte* buf, kam_size_type size) {
  memory_image& m = *g_image;
  if (m.fail_after >= 0 && m.calls++ >= m.fail_after) return EIO;
  for (kam_size_type i = 0; i < size; ++i) {
    uint64_t a = addr + i;
    const memory_image::seg* s = nullptr;
    for (const auto& g : m.segs)
      if (a >= g.vaddr - g.offset && a < g.vaddr + g.memsz + 0x10000) s = &g;
    if (!s) return EFAULT;
    uint64_t off = a - s->vaddr + s->offset;
    buf[i] = off < m.file.size() ? m.file[off] : 0;
  }
  return 0;
}

void map_segments(memory_image& m) {
  elf_patch p{m.file};
  uint64_t phoff = p.get(ehdr_field::phoff);
  for (unsigned i = 0; i < p.get(ehdr_field::phnum); ++i) {
    uint64_t h = phoff + i * 56;
    if (p.read(h, 4) != 1) continue;
    m.segs.push_back({p.read(h + 16, 8), p.read(h + 8, 8), p.read(h + 40, 8)});
  }
}

enum class expect_m { made, made_without_shdrs, reader_error, not_elf, too_big };

struct memory_case {
  const char* name;
  bool caller_size;  // pass the file's size
  void (*patch)(elf_patch& p);
  int fail_after;
  expect_m expect;
};


// The last PT_LOAD by file end.
void patch_last_load(elf_patch& p, unsigned field_offset, uint64_t v) {
  uint64_t phoff = p.get(ehdr_field::phoff), best = 0, end = 0;
  for (unsigned i = 0; i < p.get(ehdr_field::phnum); ++i) {
    uint64_t h = phoff + i * 56;
    if (p.read(h, 4) != 1) continue;
    uint64_t e = p.read(h + 8, 8) + p.read(h + 32, 8);
    if (e > end) end = e, best = h;
  }
  p.write(best + field_offset, 8, v);
}

const memory_case kMemoryCases[] = {
    // The section headers end within the page of the last segment's end.
    {"headers within the last page", false, [](elf_patch&) {}, -1, expect_m::made},
    {"headers beyond the last page", false,
     [](elf_patch& p) { p.set(ehdr_field::shoff, 0x40000); }, -1, expect_m::made_without_shdrs},
    {"caller size covers the headers", true, [](elf_patch&) {}, -1, expect_m::made},
    {"reader fails on the header", false, [](elf_patch&) {}, 0, expect_m::reader_error},
    {"reader fails on a segment", false, [](elf_patch&) {}, 2, expect_m::reader_error},
    {"no ELF magic", false, [](elf_patch& p) { p.bytes()[1] = 'X'; }, -1, expect_m::not_elf},
    {"no program headers", false, [](elf_patch& p) { p.set(ehdr_field::phnum, 0); }, -1,
     expect_m::not_elf},
    {"wrong program-header size", false, [](elf_patch& p) { p.set(ehdr_field::phentsize, 32); },
     -1, expect_m::not_elf},
    // p_offset + p_filesz wraps around: refused before any allocation.
    {"segment end overflows", false,
     [](elf_patch& p) {
       patch_last_load(p, 8, 0xfffffffffffff000ull);
       patch_last_load(p, 32, 0x2000);
     },
     -1, expect_m::not_elf},
    {"segment of a terabyte", false, [](elf_patch& p) { patch_last_load(p, 32, 1ull << 42); }, -1,
     expect_m::too_big},
    {"no loaded bytes", false,
     [](elf_patch& p) {
       uint64_t phoff = p.get(ehdr_field::phoff);
       for (unsigned i = 0; i < p.get(ehdr_field::phnum); ++i)
         if (p.read(phoff + i * 56, 4) == 1) {
           p.write(phoff + i * 56 + 8, 8, 0);
           p.write(phoff + i * 56 + 32, 8, 0);
         }
     },
     -1, expect_m::not_elf},
    // Section-header table whose end wraps: treated as never covered.
    {"section headers at the top of the file space", true,
     [](elf_patch& p) { p.set(ehdr_field::shoff, 0xffffffffffffff00ull); }, -1,
     expect_m::made_without_shdrs},
};

TEST(ElfMemoryImage, ImagesAreRebuiltOrRefused) {
  made_files& m = files();
  ASSERT_TRUE(m.error.empty()) << m.error;
  handle templ(m.exe);
  ASSERT_TRUE(templ.recognised);
  const std::vector<uint8_t> original = vktest::read_bytes(m.exe);
  elf_patch orig{original};
  auto pr = run({"llvm-readelf", "-l", "-W", m.exe});
  ASSERT_EQ(pr.status, 0);
  for (const memory_case& c : kMemoryCases) {
    SCOPED_TRACE(c.name);
    memory_image img;
    img.file = original;
    map_segments(img);  // from the intact headers
    elf_patch p{original};
    c.patch(p);
    img.file = p.bytes();
    img.fail_after = c.fail_after;
    g_image = &img;
    kam_set_error(KAM_E_OK);
    errno = 0;
    kam_vma base = 12345;
    const uint64_t ehdr_vma = 0x10000000;  // the first PT_LOAD, at file offset 0
    kam* f = kam_elf64_object_from_memory(templ.abfd, ehdr_vma, c.caller_size ? original.size() : 0,
                                          &base, image_reader);
    g_image = nullptr;
    switch (c.expect) {
      case expect_m::reader_error:
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(kam_current_error(), KAM_E_SYSCALL);
        EXPECT_EQ(errno, EIO);
        continue;
      case expect_m::not_elf:
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
        continue;
      case expect_m::too_big:
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(kam_current_error(), KAM_E_TOO_BIG);
        continue;
      default:
        break;
    }
    ASSERT_NE(f, nullptr) << kam_error_text(kam_current_error());
    std::unique_ptr<kam, decltype(&kam_close_after_done)> guard(f, &kam_close_after_done);
    EXPECT_EQ(base, 0u);  // the executable is linked at its load address
    EXPECT_STREQ(f->filename, "<in-memory>");
    EXPECT_TRUE(f->file_flags & KAM_FILE_IN_MEMORY);
    ASSERT_TRUE(kam_recognize_format(f, kam_kind_object)) << kam_error_text(kam_current_error());
    elf_object_record* rec = elf_object_of(f);
    if (c.expect == expect_m::made_without_shdrs) {
      EXPECT_EQ(rec->ehdr.e_shoff, 0u);
      EXPECT_EQ(rec->ehdr.e_shnum, 0u);
      // The dynamic symbols come from the dynamic segment.
      long n = 0;
      dynamic_symbols(f, &n);
      EXPECT_GT(n, 0);
    } else {
      EXPECT_EQ(rec->ehdr.e_shoff, p.get(ehdr_field::shoff));
      EXPECT_NE(kam_find_section(f, ".dynsym"), nullptr);
      EXPECT_NE(kam_find_section(f, ".text"), nullptr);
    }
    // The rebuilt file's program headers are the file's.
    EXPECT_EQ(rec->ehdr.e_phnum, orig.get(ehdr_field::phnum));
    for (unsigned i = 0; i < rec->ehdr.e_phnum; ++i) {
      uint64_t h = orig.get(ehdr_field::phoff) + i * 56;
      EXPECT_EQ(rec->program_headers[i].p_type, orig.read(h, 4));
      EXPECT_EQ(rec->program_headers[i].p_vaddr, orig.read(h + 16, 8));
    }
  }
}

}  // namespace
