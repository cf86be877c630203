// ELF core files: notes written by the library (process status and
// information, registers, auxiliary vector, mapped files) for PowerPC64 and
// PowerPC32 in both byte orders, put into a core file, read back by the
// library and decoded by llvm-readelf -n; the core queries on them; damaged
// note tables and program headers refused without harm.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/core.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_core.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

// Byte buffer that writes integers in the chosen order. put(0x1234, 2) appends 12 34 when big is
// set and 34 12 otherwise. N may be at most 8, and put_at overwrites bytes that must already
// exist, as it does not grow the buffer.
struct bytes_out {
  bool big;
  std::vector<uint8_t> b;
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (big ? 8 * (n - 1 - i) : 8 * i)));
  }
  void put_at(size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (big ? 8 * (n - 1 - i) : 8 * i));
  }
};

constexpr uint64_t kLoadVaddr = 0x10000000;

// A core file: ELF header, a PT_NOTE with NOTES and a PT_LOAD of 0x1000
// file bytes and 0x3000 memory bytes.
std::vector<uint8_t> make_core(bool e64, bool big, uint8_t osabi, const std::vector<uint8_t>& notes) {
  bytes_out o{big, {}};
  const int w = e64 ? 8 : 4;
  const uint64_t ehsize = e64 ? 64 : 52, phsize = e64 ? 56 : 32;
  // The two program headers follow the ELF header and the notes follow them, at 176 for 64-bit and
  // 116 for 32-bit. The load data starts at the next multiple of 0x1000, to agree with the
  // alignment its header declares.
  const uint64_t notes_at = ehsize + 2 * phsize;
  const uint64_t load_at = (notes_at + notes.size() + 0xfff) & ~uint64_t{0xfff};
  const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', static_cast<uint8_t>(e64 ? 2 : 1),
                             static_cast<uint8_t>(big ? 2 : 1), 1, osabi};
  o.b.assign(ident, ident + 16);
  o.put(4, 2);                 // ET_CORE
  o.put(e64 ? 21 : 20, 2);     // EM_PPC64 / EM_PPC
  o.put(1, 4);
  o.put(0, w);                 // entry
  o.put(ehsize, w);            // phoff
  o.put(0, w);                 // shoff
  o.put(0, 4);
  o.put(ehsize, 2);
  o.put(phsize, 2);
  o.put(2, 2);
  o.put(0, 2);
  o.put(0, 2);
  o.put(0, 2);
  auto phdr = [&](uint32_t type, uint32_t flags, uint64_t off, uint64_t vaddr, uint64_t filesz,
                  uint64_t memsz, uint64_t align) {
    o.put(type, 4);
    // ELF64 keeps the flags right after the type, ELF32 after the memory size.
    if (e64) o.put(flags, 4);
    o.put(off, w);
    o.put(vaddr, w);
    o.put(vaddr, w);
    o.put(filesz, w);
    o.put(memsz, w);
    if (!e64) o.put(flags, 4);
    o.put(align, w);
  };
  // Type 4 is PT_NOTE and 1 is PT_LOAD. The tests rely on this order: the sections made from them
  // are numbered 0 and 1, as in note0 and load1a.
  phdr(4, 4, notes_at, 0, notes.size(), 0, 4);
  phdr(1, 6, load_at, kLoadVaddr, 0x1000, 0x3000, 0x1000);
  o.b.insert(o.b.end(), notes.begin(), notes.end());
  // The filler also covers the gap between the notes and load_at, so the file ends exactly where
  // the load segment's file bytes end.
  o.b.resize(load_at + 0x1000, 0xa5);
  return o.b;
}

struct core_case {
  const char* name;
  const kam_format_vector* vec;
  bool e64, big;
  uint8_t osabi;
  bool freebsd_notes;  // PowerPC32: FreeBSD-owner status and information
};

const core_case kCases[] = {
    {"ppc64", &powerpc_elf64_vec, true, true, 0, false},
    {"ppc64le", &powerpc_elf64_le_vec, true, false, 0, false},
    {"ppc32", &powerpc_elf32_vec, false, true, 0, true},
    {"ppc32le", &powerpc_elf32_le_vec, false, false, 0, true},
};

// A handle that only lends its vector and backend to the note writers.
kam writer_for(const kam_format_vector* vec) {
  kam k{};
  k.target = vec;
  return k;
}

// The notes with what a test needs to check or damage them: regs is compared with .reg, and
// prstatus_desc_at needs the file offset of the notes added before it can patch a file.
struct written {
  std::vector<uint8_t> notes;
  std::vector<uint8_t> regs;
  size_t prstatus_desc_at = 0;  // offset of the first status descriptor in the notes
};

// Builds the notes of one imagined crash: process 4321, signal 11, command /usr/local/bin/crasher.
// Each writer takes the buffer and its length and returns the buffer to use from then on, so buf
// is reassigned each time and n is where the next note begins.
written write_notes(const core_case& c) {
  kam w = writer_for(c.vec);
  char* buf = nullptr;
  int n = 0;
  written out;
  out.regs.resize(c.e64 ? 384 : 192);
  // The pattern 1, 8, 15 and so on does not repeat within 256 bytes, so registers read from a
  // slightly wrong offset would not compare equal.
  for (size_t i = 0; i < out.regs.size(); i++) out.regs[i] = static_cast<uint8_t>(i * 7 + 1);
  bytes_out d{c.big, {}};
  if (!c.freebsd_notes) {
    elf_linux_prpsinfo info{};
    info.pid = 4321;
    info.ppid = 1;
    strcpy(info.file_name, "crasher");
    strcpy(info.arguments, "/usr/local/bin/crasher");
    buf = kam_elfcore_write_linux_prpsinfo64(&w, buf, &n, &info);
    EXPECT_NE(buf, nullptr);
    // The descriptor follows a 12-byte note header and the owner name, "CORE" with its null padded
    // from 5 to 8 bytes: 12 + 8 = 20. "FreeBSD" with its null is 8 bytes too, so the other branch
    // adds the same 20.
    out.prstatus_desc_at = static_cast<size_t>(n) + 20;
    buf = kam_elfcore_write_prstatus(&w, buf, &n, 4322, 11, out.regs.data());
    EXPECT_NE(buf, nullptr);
  } else {
    // FreeBSD: status (version 1, register set size, signal, thread id,
    // registers) and process information (version 1, names, pid).
    d.put(1, 4);
    d.put(96, 4);
    d.put(out.regs.size(), 4);
    d.put(0, 4);
    d.put(1400000, 4);
    d.put(11, 4);
    d.put(100102, 4);
    // Seven 4-byte words precede the registers, so they start at byte 28; the signal is the sixth
    // word and the thread id the seventh.
    d.b.insert(d.b.end(), out.regs.begin(), out.regs.end());
    out.prstatus_desc_at = static_cast<size_t>(n) + 20;
    buf = kam_elfcore_append_note(&w, buf, &n, "FreeBSD", 1, d.b.data(), static_cast<int>(d.b.size()));
    d.b.clear();
    d.put(1, 4);
    d.put(112, 4);
    // Name field 17, argument field 81 and 2 bytes of padding: after the two leading words the
    // process id lands at 8 + 100 = 108, and the descriptor ends at 112, the size written above.
    std::vector<uint8_t> names(17 + 81 + 2, 0);
    memcpy(names.data(), "crasher", 7);
    memcpy(names.data() + 17, "/usr/local/bin/crasher", 22);
    d.b.insert(d.b.end(), names.begin(), names.end());
    d.put(4321, 4);
    buf = kam_elfcore_append_note(&w, buf, &n, "FreeBSD", 3, d.b.data(), static_cast<int>(d.b.size()));
    // The Linux layout as well; the PowerPC32 backend reads it too, so it
    // tells the same story.
    elf_linux_prpsinfo info{};
    info.pid = 4321;
    strcpy(info.file_name, "crasher");
    strcpy(info.arguments, "/usr/local/bin/crasher");
    buf = kam_elfcore_write_linux_prpsinfo32(&w, buf, &n, &info);
  }
  // Auxiliary vector: AT_PAGESZ, AT_NULL.
  d.b.clear();
  // Two pairs of type and value; the pair of zeros ends the vector. That makes 32 bytes for 64-bit
  // and 16 for 32-bit, the sizes the test expects of .auxv.
  d.put(6, c.e64 ? 8 : 4);
  d.put(4096, c.e64 ? 8 : 4);
  d.put(0, c.e64 ? 8 : 4);
  d.put(0, c.e64 ? 8 : 4);
  buf = kam_elfcore_append_note(&w, buf, &n, "CORE", 6, d.b.data(), static_cast<int>(d.b.size()));
  // Mapped files: one range.
  d.b.clear();
  const int ws = c.e64 ? 8 : 4;
  d.put(1, ws);
  d.put(4096, ws);
  d.put(kLoadVaddr, ws);
  d.put(kLoadVaddr + 0x3000, ws);
  d.put(0, ws);
  for (char ch : std::string("/usr/local/bin/crasher")) d.b.push_back(static_cast<uint8_t>(ch));
  d.b.push_back(0);
  buf = kam_elfcore_write_file_note(&w, buf, &n, d.b.data(), static_cast<int>(d.b.size()));
  std::vector<uint8_t> fp(544, 0x11);
  buf = _kam_elfcore_write_register_note(&w, buf, &n, ".reg2", fp.data(), 264);
  buf = _kam_elfcore_write_register_note(&w, buf, &n, ".reg-ppc-vmx", fp.data(), 544);
  EXPECT_NE(buf, nullptr);
  out.notes.assign(buf, buf + n);
  free(buf);
  return out;
}

// Opens PATH as a core with VEC set by hand and marked as not defaulted. Null means that the file
// did not open or was not recognised, and then no handle is left open; otherwise the caller closes
// it.
kam* open_core(const std::string& path, const kam_format_vector* vec) {
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd == nullptr) return nullptr;
  abfd->target = vec;
  abfd->target_defaulted = 0;
  if (!kam_recognize_format(abfd, kam_kind_core)) {
    kam_close_after_done(abfd);
    return nullptr;
  }
  return abfd;
}

class CoreFile : public testing::TestWithParam<core_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
  vktest::scratch_dir dir;
};

TEST_P(CoreFile, NotesWrittenReadBackAndDecoded) {
  const core_case& c = GetParam();
  written wr = write_notes(c);
  const std::string path = dir.file("core");
  vktest::write_bytes(path, make_core(c.e64, c.big, c.osabi, wr.notes));

  kam* core = open_core(path, c.vec);
  ASSERT_NE(core, nullptr) << kam_error_text(kam_current_error());
  EXPECT_EQ(kam_core_crash_signal(core), 11);
  EXPECT_EQ(kam_core_process_id(core), 4321);
  ASSERT_NE(kam_core_crash_command(core), nullptr);
  EXPECT_STREQ(kam_core_crash_command(core), "/usr/local/bin/crasher");
  // The registers appear under the plain name and again with the thread id, such as .reg/4322
  // beside .reg.
  const int tid = c.freebsd_notes ? 100102 : 4322;
  const std::string thread = ".reg/" + std::to_string(tid);
  // The digit is the program header's index. Header 1 has more memory than file bytes, so it is
  // split into load1a for the file part and load1b for the rest.
  for (const std::string& name : {std::string(".reg"), thread, std::string(".reg2"),
                                  ".reg2/" + std::to_string(tid), std::string(".auxv"),
                                  std::string(".note.linuxcore.file"), std::string(".reg-ppc-vmx"),
                                  std::string("note0"), std::string("load1a"), std::string("load1b")})
    EXPECT_NE(kam_find_section(core, name.c_str()), nullptr) << name;
  // The registers come back as written.
  asection* reg = kam_find_section(core, ".reg");
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg->size, wr.regs.size());
  std::vector<uint8_t> got(reg->size);
  ASSERT_TRUE(kam_fetch_section_data(core, reg, got.data(), 0, reg->size));
  EXPECT_EQ(got, wr.regs);
  asection* auxv = kam_find_section(core, ".auxv");
  EXPECT_EQ(auxv->size, c.e64 ? 32u : 16u);
  EXPECT_EQ(auxv->alignment_power, c.e64 ? 3u : 2u);
  asection* b = kam_find_section(core, "load1b");
  // 0x3000 bytes of memory less the 0x1000 in the file leaves 0x2000, starting where the file part
  // ends. Such a section takes address space but has no contents.
  EXPECT_EQ(b->size, 0x2000u);
  EXPECT_EQ(b->vma, kLoadVaddr + 0x1000);
  EXPECT_EQ(b->flags & KAM_SEC_HAS_CONTENTS, 0u);
  EXPECT_NE(b->flags & KAM_SEC_ALLOC, 0u);

  // The executable of that name fits; another does not.
  const std::string exe = dir.file("crasher"), other = dir.file("crasher2");
  const char* triple = c.e64 ? (c.big ? "powerpc64-unknown-freebsd15.1" : "powerpc64le-unknown-freebsd15.1")
                             : (c.big ? "powerpc-unknown-freebsd15.1" : "powerpcle-unknown-freebsd15.1");
  if (vktest::have_program("clang")) {
    ASSERT_EQ(vktest::compile_c(triple, "int x;\n", exe).status, 0);
    ASSERT_EQ(vktest::compile_c(triple, "int x;\n", other).status, 0);
    for (const auto& [file, fits] : {std::pair{exe, true}, std::pair{other, false}}) {
      kam* e = kam_open_for_reading(file.c_str(), nullptr);
      ASSERT_NE(e, nullptr);
      e->target = c.vec;
      e->target_defaulted = 0;
      ASSERT_TRUE(kam_recognize_format(e, kam_kind_object)) << file;
      EXPECT_EQ(kam_core_fits_executable(core, e), fits) << file;
      EXPECT_EQ(_kam_generic_core_fits_executable(core, e), fits) << file;
      // Object-file handles answer no core question.
      EXPECT_EQ(kam_core_crash_signal(e), 0);
      EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
      EXPECT_EQ(kam_core_crash_command(e), nullptr);
      EXPECT_FALSE(kam_core_fits_executable(e, e));
      EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
      kam_close_after_done(e);
    }
  }
  kam_close_after_done(core);

  if (!vktest::have_program("llvm-readelf")) return;
  vktest::run_result r = vktest::run({"llvm-readelf", "-n", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
  for (const char* text : {"NT_PRSTATUS", "NT_PRPSINFO", "NT_AUXV", "NT_FILE", "NT_FPREGSET",
                           "NT_PPC_VMX", "/usr/local/bin/crasher"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  EXPECT_NE(r.out.find(c.freebsd_notes ? "FreeBSD" : "CORE"), std::string::npos);
}

TEST_P(CoreFile, DamagedNotesAndHeadersAreRefused) {
  const core_case& c = GetParam();
  written wr = write_notes(c);
  const std::vector<uint8_t> good = make_core(c.e64, c.big, c.osabi, wr.notes);
  const size_t notes_at = c.e64 ? 64 + 2 * 56 : 52 + 2 * 32;
  // Stepping back 20 bytes from the descriptor reaches the note header, whose second word is the
  // descriptor size. For PowerPC64 the 156-byte process note comes first, so the status note
  // starts at 156 and this is 160, or 336 in the file.
  const size_t desc_size_at = wr.prstatus_desc_at - 20 + 4;  // the status note's header
  bytes_out p{c.big, {}};
  struct damage {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
    bool still_recognised;
  };
  // Offsets of e_phnum in the ELF header and of p_filesz in the first program header, the one for
  // the notes: 96 in ELF64 and 68 in ELF32.
  const size_t phnum_at = c.e64 ? 56 : 44;
  const size_t note_filesz_at = c.e64 ? 64 + 32 : 52 + 16;
  // Each row overwrites one field of a good core. The last one hits a version word where the
  // status note is FreeBSD's; in the Linux layout the same bytes hold no version, so that core is
  // still read.
  const damage cases[] = {
      {"descriptor past the segment", notes_at + desc_size_at, 0x7ffffff0, 4, false},
      {"name past the segment", notes_at, 0xfffffff0, 4, false},
      {"note segment past the file", note_filesz_at, 0x7fffff00, c.e64 ? 8 : 4, false},
      {"program headers past the file", phnum_at, 0xfff0, 2, false},
      {"FreeBSD status version 2", notes_at + wr.prstatus_desc_at, 2, 4, !c.freebsd_notes},
  };
  for (const damage& d : cases) {
    p.b = good;
    // put_at writes without a bounds check, so a field outside the file is passed over.
    if (d.at + d.width > p.b.size()) continue;
    p.put_at(d.at, d.value, d.width);
    const std::string path = dir.file("bad");
    vktest::write_bytes(path, p.b);
    objtest::reporter_capture cap;
    kam* core = open_core(path, c.vec);
    EXPECT_EQ(core != nullptr, d.still_recognised) << d.what;
    if (core != nullptr) kam_close_after_done(core);
  }

  // A status note of the wrong size: the PowerPC64 hook declines it (no
  // registers, the core is still read); the FreeBSD reader refuses a
  // status too short for its header.
  kam w = writer_for(c.vec);
  char* buf = nullptr;
  int n = 0;
  // A full PowerPC64 status descriptor is 504 bytes, so 500 is four short. FreeBSD's fixed words
  // take 28 bytes before the registers, and 20 stops inside them.
  std::vector<uint8_t> d(c.freebsd_notes ? 20 : 500, 0);
  // Sets the version word to 1 in the file's byte order, so that the size and not the version is
  // what gets refused.
  if (c.freebsd_notes) d[c.big ? 3 : 0] = 1;
  buf = kam_elfcore_append_note(&w, buf, &n, c.freebsd_notes ? "FreeBSD" : "CORE", 1, d.data(),
                                static_cast<int>(d.size()));
  ASSERT_NE(buf, nullptr);
  const std::string path = dir.file("short");
  vktest::write_bytes(path, make_core(c.e64, c.big, c.osabi, std::vector<uint8_t>(buf, buf + n)));
  free(buf);
  kam* core = open_core(path, c.vec);
  EXPECT_EQ(core != nullptr, !c.freebsd_notes);
  if (core != nullptr) {
    EXPECT_EQ(kam_find_section(core, ".reg"), nullptr);
    EXPECT_NE(kam_find_section(core, "note0"), nullptr);
    kam_close_after_done(core);
  }
}

// Segments of other kinds and segments past the end of the file.
TEST_P(CoreFile, SegmentSections) {
  const core_case& c = GetParam();
  written wr = write_notes(c);
  const std::vector<uint8_t> good = make_core(c.e64, c.big, c.osabi, wr.notes);
  // Start of the second program header, 120 in ELF64 or 84 in ELF32; its file size field lies 32
  // or 16 bytes further on.
  const size_t ph1 = (c.e64 ? 64 : 52) + (c.e64 ? 56 : 32);
  const size_t filesz_at = ph1 + (c.e64 ? 32 : 16);
  const int w = c.e64 ? 8 : 4;
  bytes_out p{c.big, good};
  // A processor-specific kind goes through the generic hook as "proc".
  p.put_at(ph1, 0x60000001, 4);
  std::string path = dir.file("kinds");
  vktest::write_bytes(path, p.b);
  kam* core = open_core(path, c.vec);
  ASSERT_NE(core, nullptr);
  EXPECT_NE(kam_find_section(core, "proc1a"), nullptr);
  EXPECT_NE(kam_find_section(core, "proc1b"), nullptr);
  EXPECT_EQ(kam_find_section(core, "load1a"), nullptr);
  kam_close_after_done(core);
  // A loaded segment past the end of the file: a warning, still a core.
  p.b = good;
  // The file holds 0x1000 bytes from load_at on, so a file size of 0x2000 ends 0x1000 past the end
  // of the file.
  p.put_at(filesz_at, 0x2000, w);
  path = dir.file("past");
  vktest::write_bytes(path, p.b);
  {
    objtest::reporter_capture cap;
    core = open_core(path, c.vec);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(cap.text, "warning: " + path + " has a segment extending past end of file\n");
    kam_close_after_done(core);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CoreFile, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<core_case>& p) { return std::string(p.param.name); });

// Notes of other owners and systems, one core each (PowerPC64, big-endian).
TEST(CoreNotes, OwnersAndSystems) {
  // One note to synthesise: SIZE zero bytes of descriptor with WORDS stored into it big-endian.
  // Each offset plus 4 must stay within SIZE.
  struct note {
    const char* owner;
    uint32_t type;
    uint32_t size;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // 32-bit values at offsets
  };
  // A core holding NOTES in order. Order matters where a note leans on the one before: the QNX
  // type 9 note has no thread number of its own, and its registers become .reg/3 from the status
  // note's second word. NetBSD carries the thread in the owner name instead, as in NetBSD-CORE@3.
  struct owner_case {
    const char* what;
    std::vector<note> notes;
    bool recognised;
    // Section names that must exist. In the win32 case the first word of each note picks its
    // meaning: 1 gives process 66 and signal 3, 2 gives thread 5, and 3 gives a module at 0x1000,
    // named .module/00001000 with eight hex digits.
    std::vector<const char*> sections;
    std::vector<const char*> absent;
    // Expected crash signal and process id, 0 where no note gives one. With two FreeBSD threads
    // the signals are 6 and 9 and the first is kept, so 6. The lwpstatus signal is a halfword:
    // 0x00080000 at offset 12 puts 8 in its upper half.
    int signal, pid;
  } cases[] = {
      {"LINUX vmx", {{"LINUX", 0x100, 32, {}}}, true, {".reg-ppc-vmx"}, {}, 0, 0},
      {"FreeBSD ignores 0x100", {{"FreeBSD", 0x100, 32, {}}}, true, {}, {".reg-ppc-vmx"}, 0, 0},
      {"siginfo under any owner", {{"LINUX", 0x53494749, 128, {}}}, true, {".note.linuxcore.siginfo"}, {}, 0, 0},
      {"FreeBSD ignores siginfo", {{"FreeBSD", 0x53494749, 128, {}}}, true, {}, {".note.linuxcore.siginfo"}, 0, 0},
      {"two FreeBSD threads",
       {{"FreeBSD", 1, 48 + 16, {{0, 1}, {20, 16}, {36, 6}, {40, 100}}},
        {"FreeBSD", 1, 48 + 16, {{0, 1}, {20, 16}, {36, 9}, {40, 101}}}},
       true, {".reg", ".reg/100", ".reg/101"}, {}, 6, 0},
      {"NetBSD", {{"NetBSD-CORE", 1, 156, {{8, 5}, {80, 77}}}, {"NetBSD-CORE@3", 33, 64, {}}},
       true, {".note.netbsdcore.procinfo", ".reg/3", ".reg"}, {}, 5, 77},
      {"OpenBSD", {{"OpenBSD", 10, 104, {{8, 4}, {32, 55}}}, {"OpenBSD", 20, 64, {}}},
       true, {".reg"}, {}, 4, 55},
      {"QNX", {{"QNX", 8, 16, {{0, 9}, {4, 3}, {12, 7}}}, {"QNX", 9, 64, {}}},
       true, {".qnx_core_status/3", ".qnx_core_status", ".reg/3", ".reg"}, {}, 7, 9},
      {"CORE lwpstatus", {{"CORE", 16, 800, {{4, 12}, {12, 0x00080000}}}}, true,
       {".reg/12", ".reg", ".reg2/12", ".reg2"}, {}, 8, 0},
      {"SPU", {{"SPU/7/regs", 1, 16, {}}}, true, {"SPU/7/regs"}, {}, 0, 0},
      {"win32 process and thread",
       {{"win32", 18, 12, {{0, 1}, {4, 66}, {8, 3}}}, {"win32", 18, 40, {{0, 2}, {4, 5}, {8, 1}}},
        {"win32", 18, 20, {{0, 3}, {4, 0x1000}, {8, 4}}}},
       true, {".reg/5", ".reg", ".module/00001000"}, {}, 3, 66},
      {"empty build-id", {{"GNU", 3, 0, {}}}, false, {}, {}, 0, 0},
      {"NetBSD short", {{"NetBSD-CORE", 1, 100, {}}}, false, {}, {}, 0, 0},
      {"QNX short", {{"QNX", 8, 8, {}}}, false, {}, {}, 0, 0},
  };
  kam w = writer_for(&powerpc_elf64_vec);
  vktest::scratch_dir dir;
  for (const owner_case& c : cases) {
    char* buf = nullptr;
    int n = 0;
    for (const note& nt : c.notes) {
      std::vector<uint8_t> d(nt.size, 0);
      bytes_out o{true, d};
      for (auto [at, v] : nt.words) o.put_at(at, v, 4);
      buf = kam_elfcore_append_note(&w, buf, &n, nt.owner, static_cast<int>(nt.type), o.b.data(),
                                    static_cast<int>(o.b.size()));
      ASSERT_NE(buf, nullptr);
    }
    const std::string path = dir.file("core");
    vktest::write_bytes(path, make_core(true, true, 0, std::vector<uint8_t>(buf, buf + n)));
    free(buf);
    objtest::reporter_capture cap;
    kam* core = open_core(path, &powerpc_elf64_vec);
    EXPECT_EQ(core != nullptr, c.recognised) << c.what;
    EXPECT_EQ(cap.text, "") << c.what;
    if (core == nullptr) continue;
    for (const char* name : c.sections) EXPECT_NE(kam_find_section(core, name), nullptr) << c.what << " " << name;
    for (const char* name : c.absent) EXPECT_EQ(kam_find_section(core, name), nullptr) << c.what << " " << name;
    EXPECT_EQ(kam_core_crash_signal(core), c.signal) << c.what;
    EXPECT_EQ(kam_core_process_id(core), c.pid) << c.what;
    kam_close_after_done(core);
  }
}

// Short win32 notes get a report, but the core is still recognised, unlike the short NetBSD and
// QNX notes above.
TEST(CoreNotes, Win32StatusTooSmall) {
  kam w = writer_for(&powerpc_elf64_vec);
  vktest::scratch_dir dir;
  // The third row passes the fixed part and fails on the name: 12 bytes are used before it, so 16
  // leaves 4 where 9 are claimed.
  struct win_case {
    uint32_t size, kind, name_size;
    std::string message;
  } cases[] = {
      {8, 2, 0, ": warning: win32pstatus NOTE_INFO_THREAD of size 8 bytes is too small\n"},
      {14, 4, 0, ": warning: win32pstatus NOTE_INFO_MODULE64 of size 14 bytes is too small\n"},
      {16, 3, 9, ": win32pstatus NOTE_INFO_MODULE of size 16 is too small to contain a name of size 9\n"},
  };
  for (const win_case& c : cases) {
    bytes_out o{true, std::vector<uint8_t>(c.size, 0)};
    o.put_at(0, c.kind, 4);
    if (c.size >= 12) o.put_at(8, c.name_size, 4);
    char* buf = nullptr;
    int n = 0;
    buf = kam_elfcore_append_note(&w, buf, &n, "win32", 18, o.b.data(), static_cast<int>(c.size));
    const std::string path = dir.file("core");
    vktest::write_bytes(path, make_core(true, true, 0, std::vector<uint8_t>(buf, buf + n)));
    free(buf);
    objtest::reporter_capture cap;
    kam* core = open_core(path, &powerpc_elf64_vec);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(cap.text, path + c.message);
    kam_close_after_done(core);
  }
}

TEST(CoreNotes, AppendLayout) {
  kam w = writer_for(&powerpc_elf64_vec);
  char* buf = nullptr;
  int n = 0;
  const char desc[6] = {1, 2, 3, 4, 5, 6};
  buf = kam_elfcore_append_note(&w, buf, &n, "CORE", 1, desc, 6);
  ASSERT_NE(buf, nullptr);
  // 12 bytes of header, the name padded from 5 to 8 and the descriptor from 6 to 8. The size words
  // keep the unpadded 5 and 6.
  EXPECT_EQ(n, 28);
  const uint8_t want[28] = {0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 1, 'C', 'O', 'R', 'E',
                            0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
  EXPECT_EQ(memcmp(buf, want, 28), 0);
  // No owner: name size 0 and no name bytes.
  buf = kam_elfcore_append_note(&w, buf, &n, nullptr, 7, desc, 4);
  EXPECT_EQ(n, 28 + 16);
  EXPECT_EQ(memcmp(buf + 28, "\0\0\0\0\0\0\0\4\0\0\0\7\1\2\3\4", 16), 0);
  // An unknown register-set name leaves the buffer alone.
  EXPECT_EQ(_kam_elfcore_write_register_note(&w, buf, &n, ".reg-nothing", desc, 4), nullptr);
  // The null result was not stored in buf, so the notes built so far are still reachable and n
  // still counts them.
  EXPECT_EQ(n, 44);
  // .reg-xstate: "FreeBSD" for the FreeBSD backend, "LINUX" otherwise.
  buf = _kam_elfcore_write_register_note(&w, buf, &n, ".reg-xstate", desc, 4);
  EXPECT_EQ(memcmp(buf + 44 + 12, "LINUX", 6), 0);
  kam f = writer_for(&powerpc_elf64_fbsd_vec);
  int m = n;
  buf = _kam_elfcore_write_register_note(&f, buf, &n, ".reg-xstate", desc, 4);
  EXPECT_EQ(memcmp(buf + m + 12, "FreeBSD", 8), 0);
  // The 64-bit Linux process information is 20 + 136 bytes; the PowerPC64
  // process information and status descriptors are 136 and 504 bytes.
  m = n;
  elf_linux_prpsinfo info{};
  buf = kam_elfcore_write_linux_prpsinfo64(&w, buf, &n, &info);
  EXPECT_EQ(n - m, 156);
  m = n;
  // The 24-character name does not lengthen the descriptor, which has a fixed size.
  buf = kam_elfcore_write_prpsinfo(&w, buf, &n, "a-very-long-program-name", "cmd");
  EXPECT_EQ(n - m, 20 + 136);
  m = n;
  buf = kam_elfcore_write_prstatus(&w, buf, &n, 7, 6, nullptr);
  EXPECT_EQ(n - m, 20 + 504);
  ASSERT_NE(buf, nullptr);
  free(buf);
}

}  // namespace
