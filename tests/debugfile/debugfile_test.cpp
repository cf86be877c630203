// Separate debug files: a program linked by vk with its debugging
// information split off (a stripped copy written through the library,
// carrying a .gnu_debuglink made by the library) finds its debug file in
// each searched directory, by debug link and by build-id; CRC mismatches,
// unsafe link names and files that are not regular are refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/e2e.h"
#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf/dwarf2.h"
#include "objfile/arch.h"
#include "objfile/debugfile.h"
#include "objfile/elf/elf_class.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace fs = std::filesystem;

namespace {

// Reads the library's current error, so call it before another library call can replace that
// error.
std::string failure(const char* what) {
  return std::string(what) + ": " + kam_error_text(kam_current_error());
}

// Returns null both when the file cannot be opened and when it is not an object; in the second
// case the handle is closed here. A handle that is returned belongs to the caller, who ends it
// with kam_close_after_done.
kam* open_object(const std::string& path) {
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd == nullptr) return nullptr;
  if (!kam_recognize_format(abfd, kam_kind_object)) {
    kam_close_after_done(abfd);
    return nullptr;
  }
  return abfd;
}

// Writes a copy of IN without its debugging sections and with a
// .gnu_debuglink naming DEBUG_FILE (when not empty).  "" on success.
std::string strip_with_link(const std::string& in, const std::string& out,
                            const std::string& debug_file) {
  // Works in a fixed order: create and size all output sections, copy the private header data, set
  // the symbols, then write contents. The two passes over the input sections are linked by
  // output_section, which the first pass sets and the later steps read.
  kam* ibfd = open_object(in);
  if (ibfd == nullptr) return failure("open input");
  // The named target only serves to open the file; the input's own target vector replaces it
  // below, so that the methods of t fit both handles.
  kam* obfd = kam_open_for_writing(out.c_str(), "elf64-powerpc");
  std::string err;
  std::vector<asymbol*> symbols, kept;
  const kam_format_vector* t = ibfd->target;
  asection* link = nullptr;
  // Common exit: closes whichever handles are still open and passes the message through. The
  // argument, and with it the error text, is built before the closing calls run.
  auto done = [&](const std::string& e) {
    if (obfd != nullptr) kam_close_after_done(obfd);
    kam_close_after_done(ibfd);
    return e;
  };
  if (obfd == nullptr) return done(failure("open output"));
  obfd->target = t;
  if (!kam_assign_format(obfd, kam_kind_object)) return done(failure("format"));
  if (!t->choose_arch_mach(obfd, ibfd->cpu->arch, ibfd->cpu->mach)) return done(failure("arch"));
  // Carries over just these three properties of the input; its other file flags are not copied.
  obfd->file_flags |= ibfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_HAS_SYMS | KAM_FILE_D_PAGED);
  kam_set_start_address(obfd, ibfd->start_address);
  const long bytes = t->symtab_space_needed(ibfd);
  if (bytes < 0) return done(failure("symbols"));
  // The space is given in bytes, and one extra null slot is added. With 8-byte pointers, 24 bytes
  // give 3 + 1 slots.
  symbols.assign(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1, nullptr);
  const long count = t->read_symbols(ibfd, symbols.data());
  if (count < 0) return done(failure("symbols"));
  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    // A dropped section gets no output_section, and the symbol and contents loops below take a
    // null there to mean dropped.
    if (is->flags & KAM_SEC_DEBUGGING) continue;
    asection* os = kam_create_section_with_flags(obfd, is->name, is->flags);
    if (os == nullptr) return done(failure(is->name));
    kam_assign_section_size(os, is->size);
    os->vma = is->vma;
    // The load address is copied on its own because it may differ from the virtual address.
    kam_set_section_lma(os, kam_section_lma(is));
    os->alignment_power = is->alignment_power;
    os->entsize = is->entsize;
    is->output_section = os;
    // Sections map one to one, so each input section starts at offset 0 of its output section.
    is->output_offset = 0;
    if (!t->clone_private_section_data(ibfd, is, obfd, os)) return done(failure("section data"));
  }
  // The link section is created along with the others, before any contents are written; its own
  // contents are filled in near the end.
  if (!debug_file.empty()) {
    link = kam_add_debuglink_section(obfd, debug_file.c_str());
    if (link == nullptr) return done(failure("add debug link"));
  }
  if (!t->clone_private_header_data(ibfd, obfd)) return done(failure("headers"));
  for (long i = 0; i < count; i++) {
    asymbol* s = symbols[i];
    // Symbols of dropped sections go too. Absolute symbols have no section to be copied, so they
    // are let through explicitly.
    if (s->section->output_section == nullptr && !kam_is_abs_section(s->section)) continue;
    if (!t->clone_private_symbol_data(ibfd, s, obfd, s)) return done(failure("symbol data"));
    kept.push_back(s);
  }
  // The table ends in a null pointer that is not part of the count, hence size() - 1 below.
  kept.push_back(nullptr);
  kam_give_symbol_table(obfd, kept.data(), static_cast<unsigned>(kept.size() - 1));
  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    if (is->output_section == nullptr) continue;
    // The output sections are given an empty relocation list.
    t->assign_section_relocs(obfd, is->output_section, nullptr, 0);
    // Sections such as .bss occupy no bytes in the file, so there is nothing to read or write for
    // them.
    if (!(is->flags & KAM_SEC_HAS_CONTENTS) || is->size == 0) continue;
    kam_byte* buf = nullptr;
    if (!kam_malloc_and_get_section(ibfd, is, &buf)) return done(failure("read"));
    const bool ok = kam_put_section_data(obfd, is->output_section, buf, 0, is->size);
    // Freed before the result is looked at, so that the failing path releases the buffer as well.
    free(buf);
    if (!ok) return done(failure("write contents"));
  }
  if (link != nullptr && !kam_fill_debuglink_section(obfd, link, debug_file.c_str()))
    return done(failure("fill debug link"));
  if (!t->clone_private_file_data(ibfd, obfd)) return done(failure("file data"));
  // The handle is given up before the closing call, so done does not close it a second time,
  // whether or not the write succeeds.
  kam* o = obfd;
  obfd = nullptr;
  if (!kam_finish_and_close(o)) return done(failure("write"));
  return done("");
}

// Output on stderr counts as a failure even with status 0, so a tool that merely warns about the
// file fails the test.
std::string dump(const std::vector<std::string>& argv) {
  vktest::run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

// Takes ownership of a path returned by the library and frees it. Null becomes "", so a failed
// search shows up as an unequal string instead of a crash.
std::string located(char* path) {
  std::string s = path != nullptr ? path : "";
  free(path);
  return s;
}

// Each test starts with the stripped program in bin/prog, its debug file beside it in
// bin/prog.debug, and empty global and root directories. The tests then move, damage or delete the
// debug file to steer the search.
class DebugFile : public testing::Test {
 protected:
  void SetUp() override {
    objtest::reset_library();
    for (const char* tool : {"clang", "llvm-readelf", "llvm-objcopy", "llvm-objdump"})
      if (!vktest::have_program(tool)) GTEST_SKIP() << tool << " missing";
    bin = dir.file("bin");
    global = dir.file("global");
    root = dir.file("root");
    fs::create_directories(bin);
    fs::create_directories(global);
    fs::create_directories(root);
    // Replaces the system's debug root with an empty scratch directory, so that files installed on
    // the host cannot affect the results.
    _kam_set_global_debug_root_for_tests(root.c_str());
    const std::string obj = dir.file("prog.o");
    vktest::run_result cc = vktest::compile_c("powerpc64-unknown-freebsd15.1",
                                              vktest::read_file(vktest::fixture("copy_start.c")),
                                              obj, {"-g", "-ffreestanding", "-fno-builtin"});
    ASSERT_EQ(cc.status, 0) << cc.err;
    full = dir.file("prog.full");
    // The sha1 style gives a 20-byte build-id, which FoundByBuildIdOnly relies on.
    vktest::run_result ld = vktest::vk({"-static", "--build-id=sha1", obj, "-o", full});
    ASSERT_EQ(ld.status, 0) << ld.err;
    // The debug file is the linked program itself.
    debug = bin + "/prog.debug";
    // A copy, so that full survives when a test moves or removes the debug file. It has to exist
    // before the stripping step, which records its CRC in the link.
    fs::copy_file(full, debug);
    prog = bin + "/prog";
    std::string e = strip_with_link(full, prog, debug);
    ASSERT_EQ(e, "");
  }
  // The override is process-wide and would otherwise outlast the scratch directory it names.
  void TearDown() override { _kam_set_global_debug_root_for_tests(nullptr); }

  vktest::scratch_dir dir;
  std::string bin, global, root, full, debug, prog;
};

TEST(DebugFileCrc, StandardCheckValues) {
  const char* text = "123456789";
  const auto* b = reinterpret_cast<const kam_byte*>(text);
  // 0xcbf43926 is the well-known CRC-32 check value for these nine digits. A new computation
  // starts from 0, and a returned value can be passed in again to continue.
  EXPECT_EQ(kam_crc32_update(0, b, 9), 0xcbf43926u);
  // In pieces, and an empty or negative piece changes nothing.
  uint32_t c = kam_crc32_update(0, b, 4);
  c = kam_crc32_update(c, b + 4, 0);
  c = kam_crc32_update(c, b + 4, -3);
  // Adds the remaining "56789" to the CRC of "1234"; the total matches only if the two calls in
  // between left c alone.
  EXPECT_EQ(kam_crc32_update(c, b + 4, 5), 0xcbf43926u);
}

TEST_F(DebugFile, StrippedCopyRunsAndCarriesTheLink) {
  // The stripped program lost its debugging sections only.
  const std::string sections = dump({"llvm-readelf", "-S", "-W", prog});
  EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
  EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos);
  EXPECT_NE(sections.find(".note.gnu.build-id"), std::string::npos);
  EXPECT_EQ(dump({"llvm-readelf", "-l", prog}).find("warning"), std::string::npos);
  // Without the emulator just this part is left out; the checks on the file itself still run.
  if (vktest::have_program("qemu-ppc64")) {
    vktest::run_result r = vktest::run({"qemu-ppc64", prog});
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(r.out, "copied ok\n");
  }
  // "prog.debug" is 10 characters: 16 bytes, the CRC at 12; the same
  // bytes as llvm-objcopy writes for the same file.
  const std::string other = dir.file("other");
  // This copy gets no link of its own, so that llvm-objcopy can add one for the comparison.
  ASSERT_EQ(strip_with_link(full, other, ""), "");
  ASSERT_EQ(vktest::run({"llvm-objcopy", "--add-gnu-debuglink=" + debug, other}).status, 0);
  const std::string ours = dump({"llvm-objdump", "-s", "-j", ".gnu_debuglink", prog});
  const std::string theirs = dump({"llvm-objdump", "-s", "-j", ".gnu_debuglink", other});
  // The text before "Contents" includes the file name, which differs between the two dumps, so the
  // comparison starts after it.
  EXPECT_EQ(ours.substr(ours.find("Contents")), theirs.substr(theirs.find("Contents")));

  kam* abfd = open_object(prog);
  ASSERT_NE(abfd, nullptr);
  asection* sec = kam_find_section(abfd, ".gnu_debuglink");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->size, 16u);
  uint32_t crc = 0;
  char* name = kam_get_debuglink_info(abfd, &crc);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "prog.debug");
  free(name);
  std::vector<uint8_t> bytes = vktest::read_bytes(debug);
  // The stored CRC covers the whole debug file, from its first byte to its last.
  EXPECT_EQ(crc, kam_crc32_update(0, bytes.data(), static_cast<int64_t>(bytes.size())));
  kam_close_after_done(abfd);
}

TEST_F(DebugFile, FoundByLinkInEverySearchedDirectory) {
  kam* abfd = open_object(prog);
  ASSERT_NE(abfd, nullptr);
  // The search under the debug roots uses the canonical directory, and the scratch path may
  // contain symbolic links. canon starts and ends with a slash, so for a program in /tmp/x/bin the
  // file is expected at global + "/tmp/x/bin/prog.debug".
  char* real = realpath(bin.c_str(), nullptr);
  const std::string canon = std::string(real) + "/";
  free(real);
  // Beside the program.
  EXPECT_EQ(located(kam_locate_debuglink_file(abfd, global.c_str())), debug);
  // In its .debug subdirectory.
  fs::create_directories(bin + "/.debug");
  // The file is moved at each step, not copied, so there is a single candidate and a hit proves
  // that this very directory was searched.
  fs::rename(debug, bin + "/.debug/prog.debug");
  EXPECT_EQ(located(kam_locate_debuglink_file(abfd, global.c_str())), bin + "/.debug/prog.debug");
  // Under the global debug directory, by the program's real directory.
  fs::create_directories(global + canon);
  fs::rename(bin + "/.debug/prog.debug", global + canon + "prog.debug");
  EXPECT_EQ(located(kam_locate_debuglink_file(abfd, global.c_str())), global + canon + "prog.debug");
  // Under the system's debug root.
  fs::create_directories(root + canon);
  fs::rename(global + canon + "prog.debug", root + canon + "prog.debug");
  EXPECT_EQ(located(kam_locate_debuglink_file(abfd, global.c_str())), root + canon + "prog.debug");
  // A file of that name whose CRC differs is not the debug file.
  std::vector<uint8_t> bytes = vktest::read_bytes(root + canon + "prog.debug");
  // Flipping one bit keeps the size and the name but always changes a CRC-32. No other candidate
  // is left, so the search must return null.
  bytes[bytes.size() / 2] ^= 1;
  vktest::write_bytes(root + canon + "prog.debug", bytes);
  EXPECT_EQ(kam_locate_debuglink_file(abfd, global.c_str()), nullptr);
  kam_close_after_done(abfd);
}

// The DWARF reader finds source lines of the stripped program in its debug
// file, and none once the debug file is gone.
TEST_F(DebugFile, DwarfReaderUsesTheDebugFile) {
  // The second round deletes the debug file and opens the program afresh, so nothing loaded in the
  // first round can answer for it.
  for (bool present : {true, false}) {
    if (!present) fs::remove(debug);
    kam* abfd = open_object(prog);
    ASSERT_NE(abfd, nullptr);
    const long bytes = abfd->target->symtab_space_needed(abfd);
    ASSERT_GT(bytes, 0);
    std::vector<asymbol*> syms(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1, nullptr);
    const long count = abfd->target->read_symbols(abfd, syms.data());
    ASSERT_GT(count, 0);
    asymbol* compute = nullptr;
    for (long i = 0; i < count; i++)
      if (strcmp(syms[i]->name, "compute") == 0) compute = syms[i];
    ASSERT_NE(compute, nullptr);
    const char* file = nullptr;
    const char* function = nullptr;
    unsigned line = 0, disc = 0;
    // The symbol's value is relative to its section. Adding 4 asks about the second instruction of
    // compute, since PowerPC instructions are 4 bytes long.
    bool found = abfd->target->locate_source_line(abfd, syms.data(), compute->section,
                                                  compute->value + 4, &file, &function, &line,
                                                  &disc);
    if (present) {
      ASSERT_TRUE(found);
      ASSERT_NE(file, nullptr);
      EXPECT_NE(std::string(file).find("prog.o.c"), std::string::npos) << file;
      // The range depends on where the code sits in copy_start.c; lines added above it there shift
      // these bounds.
      EXPECT_GE(line, 20u);
      EXPECT_LE(line, 24u);
    } else {
      // A positive answer is accepted here as long as it carries no line number.
      EXPECT_TRUE(!found || line == 0);
    }
    kam_close_after_done(abfd);
  }
}

TEST_F(DebugFile, FoundByBuildIdOnly) {
  kam* abfd = open_object(prog);
  ASSERT_NE(abfd, nullptr);
  const kam_build_id* id = kam_get_build_id(abfd);
  ASSERT_NE(id, nullptr);
  // The size must be settled before the loop: 20 bytes need 40 digits and a NUL, which fits in
  // hex.
  ASSERT_EQ(id->size, 20u);
  char hex[64];
  // Each round writes two digits and a NUL, and the next round overwrites that NUL.
  for (uint64_t i = 0; i < id->size; i++) snprintf(hex + 2 * i, 3, "%02x", id->data[i]);
  // The first byte names the directory and the other 19 bytes, 38 digits, name the file.
  const std::string rel = std::string(".build-id/") + std::string(hex, 2) + "/" + (hex + 2) + ".debug";
  fs::create_directories(global + "/.build-id/" + std::string(hex, 2));
  // Moved, not copied, so that nothing stays beside the program for the debug link search below.
  fs::rename(debug, global + "/" + rel);
  EXPECT_EQ(located(kam_locate_build_id_debug_file(abfd, global.c_str())), global + "/" + rel);
  // The debug link no longer finds it (not in its directories) ...
  EXPECT_EQ(kam_locate_debuglink_file(abfd, global.c_str()), nullptr);
  // ... and a file under that name with another build-id is refused.
  const std::string wrong = dir.file("wrong");
  ASSERT_EQ(vktest::vk({"-static", "--build-id=0xabcdef", dir.file("prog.o"), "-o", wrong}).status,
            0);
  // The name has to be free first, because fs::copy_file throws when the destination exists.
  fs::rename(global + "/" + rel, dir.file("saved"));
  fs::copy_file(wrong, global + "/" + rel);
  EXPECT_EQ(kam_locate_build_id_debug_file(abfd, global.c_str()), nullptr);
  kam_close_after_done(abfd);
  // A build-id of bytes ab cd ef names .build-id/ab/cdef.debug.
  kam* w = open_object(wrong);
  ASSERT_NE(w, nullptr);
  fs::create_directories(global + "/.build-id/ab");
  fs::copy_file(wrong, global + "/.build-id/ab/cdef.debug");
  EXPECT_EQ(located(kam_locate_build_id_debug_file(w, global.c_str())),
            global + "/.build-id/ab/cdef.debug");
  kam_close_after_done(w);
}

TEST_F(DebugFile, UnsafeLinkNamesAndOddFilesAreRefused) {
  kam* abfd = open_object(prog);
  ASSERT_NE(abfd, nullptr);
  // Not a regular file: a FIFO (never blocked on) and a link to /dev/zero
  // (never read).
  fs::remove(debug);
  ASSERT_EQ(mkfifo(debug.c_str(), 0600), 0);
  EXPECT_EQ(kam_locate_debuglink_file(abfd, global.c_str()), nullptr);
  EXPECT_EQ(kam_locate_debugaltlink_file(abfd, global.c_str()), nullptr);
  fs::remove(debug);
  fs::create_symlink("/dev/zero", debug);
  EXPECT_EQ(kam_locate_debuglink_file(abfd, global.c_str()), nullptr);
  fs::remove(debug);
  // A file larger than the CRC limit is refused without being read.
  int fd = open(debug.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extending the empty file makes it one byte too large without writing any data.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kam_debug_file_crc_limit + 1)), 0);
  close(fd);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kam_locate_debuglink_file(abfd, global.c_str()), nullptr);
  // The time limit catches an implementation that reads the whole file before giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  fs::remove(debug);
  kam_close_after_done(abfd);

  // Link names with directory parts or dots, written by hand.
  struct name_case {
    const char* name;
  } cases[] = {{"../prog.debug"}, {"sub/prog.debug"}, {".."}, {"/etc/passwd"}};
  fs::create_directories(dir.file("sub"));
  for (const name_case& c : cases) {
    std::string contents(c.name);
    // Pads the name as a debug link does: a NUL, zeros up to a multiple of 4, then 4 bytes for the
    // CRC, left at zero. "../prog.debug" has 13 characters, so 12 + 8 = 20 bytes in all and 7 are
    // appended.
    contents.append(((contents.size() & ~size_t{3}) + 8) - contents.size(), '\0');
    const std::string section = dir.file("link.bin"), linked = bin + "/linked";
    vktest::write_file(section, contents);
    // Starts from a new program in each round, since the link sections of the previous name would
    // still be in the old one.
    fs::remove(linked);
    ASSERT_EQ(strip_with_link(full, linked, ""), "");
    vktest::run_result r = vktest::run(
        {"llvm-objcopy", "--add-section", ".gnu_debuglink=" + section, linked});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vktest::run({"llvm-objcopy", "--add-section", ".gnu_debugaltlink=" + section, linked});
    ASSERT_EQ(r.status, 0) << r.err;
    // Puts a real file where "../prog.debug" leads from bin, so that a missing file cannot be the
    // reason for the refusal of that name.
    fs::copy_file(full, dir.file("prog.debug"), fs::copy_options::overwrite_existing);
    kam* l = open_object(linked);
    ASSERT_NE(l, nullptr) << c.name;
    EXPECT_EQ(kam_locate_debuglink_file(l, global.c_str()), nullptr) << c.name;
    // The error code matters more than the null result: it tells a rejected name from a file that
    // was not found or whose CRC differs.
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE) << c.name;
    EXPECT_EQ(kam_locate_debugaltlink_file(l, global.c_str()), nullptr) << c.name;
    kam_close_after_done(l);
  }
}

// The alternate link: a name and a build-id; the file is found when it
// can be opened, beside the program or under the global directory.
TEST_F(DebugFile, AlternateLink) {
  const std::string section = dir.file("alt.bin"), t = bin + "/alt";
  // Nothing in the section states the length of the build-id; it is what remains after the name
  // and its NUL. Here that is 15 - 10 = 5 bytes.
  std::string contents = std::string("dwz.debug") + '\0' + std::string("\x01\x02\x03\x04\x05", 5);
  vktest::write_file(section, contents);
  ASSERT_EQ(strip_with_link(full, t, ""), "");
  ASSERT_EQ(vktest::run({"llvm-objcopy", "--add-section", ".gnu_debugaltlink=" + section, t}).status, 0);
  kam* abfd = open_object(t);
  ASSERT_NE(abfd, nullptr);
  kam_size_type len = 0;
  kam_byte* id = nullptr;
  char* name = kam_get_debugaltlink_info(abfd, &len, &id);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "dwz.debug");
  ASSERT_EQ(len, 5u);
  EXPECT_EQ(memcmp(id, "\x01\x02\x03\x04\x05", 5), 0);
  free(name);
  free(id);
  // The file does not exist yet, so the link can be read but leads nowhere.
  EXPECT_EQ(kam_locate_debugaltlink_file(abfd, global.c_str()), nullptr);
  // One byte of content is enough, which shows that this search compares neither a CRC nor a
  // build-id.
  vktest::write_file(bin + "/dwz.debug", "x");
  EXPECT_EQ(located(kam_locate_debugaltlink_file(abfd, global.c_str())), bin + "/dwz.debug");
  EXPECT_EQ(located(dwarf2_locate_alt_debug_file(abfd, global.c_str())), bin + "/dwz.debug");
  kam_close_after_done(abfd);
}

TEST_F(DebugFile, ShortAndBadSections) {
  // A 7-byte debug link is no link; an alternate link whose name fills the
  // section has no build-id; a build-id note of another type is refused.
  const std::string seven = dir.file("seven"), note = dir.file("note");
  // The explicit length keeps the trailing NUL. The shortest complete debug link takes 8 bytes: a
  // name and its NUL padded to 4, then the CRC.
  vktest::write_file(seven, std::string("abc.de\0", 7));
  // Note: name size 4, descriptor 20, type 4 (not a build-id), "GNU".
  std::string n = std::string("\0\0\0\4\0\0\0\x14\0\0\0\4GNU\0", 16) + std::string(20, 'x');
  vktest::write_file(note, n);
  const std::string t = bin + "/t";
  ASSERT_EQ(strip_with_link(full, t, ""), "");
  // The linker's own build-id note is removed in the same run, so the made-up note is the one
  // under that name.
  ASSERT_EQ(vktest::run({"llvm-objcopy", "--remove-section", ".note.gnu.build-id", "--add-section",
                         ".gnu_debuglink=" + seven, "--add-section", ".gnu_debugaltlink=" + seven,
                         "--add-section", ".note.gnu.build-id=" + note, t})
                .status,
            0);
  kam* abfd = open_object(t);
  ASSERT_NE(abfd, nullptr);
  uint32_t crc = 0;
  EXPECT_EQ(kam_get_debuglink_info(abfd, &crc), nullptr);
  kam_size_type len = 0;
  kam_byte* id = nullptr;
  EXPECT_EQ(kam_get_debugaltlink_info(abfd, &len, &id), nullptr);
  EXPECT_EQ(kam_get_build_id(abfd), nullptr);
  // This is the error left by kam_get_build_id, the last library call before it.
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  // A second debug link cannot be added.
  EXPECT_EQ(kam_add_debuglink_section(abfd, "x.debug"), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_close_after_done(abfd);
}

TEST(ObjectOnly, SectionExtractedToATemporaryObject) {
  objtest::reset_library();
  for (const char* tool : {"clang", "llvm-objcopy"})
    if (!vktest::have_program(tool)) GTEST_SKIP() << tool << " missing";
  vktest::scratch_dir dir;
  const std::string inner = dir.file("inner.o"), outer = dir.file("outer.o");
  ASSERT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1", "int inner = 7;\n", inner).status, 0);
  ASSERT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1", "int outer;\n", outer).status, 0);
  // The complete inner object file becomes the contents of one section of the outer object.
  ASSERT_EQ(vktest::run({"llvm-objcopy", "--add-section", ".gnu_object_only=" + inner, outer}).status,
            0);
  kam* abfd = open_object(outer);
  ASSERT_NE(abfd, nullptr);
  // Already set once the format has been recognized, with no separate lookup by name.
  ASSERT_NE(abfd->object_only_section, nullptr);
  char* path = kam_extract_object_only_section(abfd);
  ASSERT_NE(path, nullptr);
  // Copied because the path is needed after its buffer is freed, up to the unlink below.
  const std::string p = path;
  free(path);
  // The suffix is 11 characters long.
  EXPECT_EQ(p.substr(p.size() - 11), ".obj-only.o");
  EXPECT_EQ(vktest::read_bytes(p), vktest::read_bytes(inner));
  // The extracted file is left in place by the library, so the test deletes it.
  unlink(p.c_str());
  kam_close_after_done(abfd);
  // A file without the section has nothing to extract.
  kam* plain = open_object(inner);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(kam_extract_object_only_section(plain), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_close_after_done(plain);
}

}  // namespace
