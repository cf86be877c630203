// The CTF sections of object files (gcc's x86-64 objects, and PowerPC
// objects of both byte orders carrying a .ctf section added with
// llvm-objcopy) and CTF files opened by path.

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "common/objtest.h"
#include "ctf/ctf_kamopen.h"
#include "ctf_test_util.h"
#include "objfile/format.h"
#include "objfile/handle.h"

namespace {

using ctftest::bytes;

// Gives each test an object built by gcc from ctf_types.c and the CTF bytes dumped from it, so a
// test can open the object itself or put the bytes into another file.
class CtfKamopen : public ::testing::Test {
 protected:
  // A skip here also skips the test body, so no test sees object_ or types_ empty for lack of gcc.
  // TearDown still runs and touches neither.
  void SetUp() override {
    objtest::reset_library();
    ctf_reset_for_tests();
    if (!ctftest::have_gcc_ctf()) GTEST_SKIP() << "gcc -gctf is not available";
    object_ = ctftest::gcc_ctf_object(dir_, "ctf_types.c");
    types_ = ctftest::dump_ctf(dir_, object_);
  }
  void TearDown() override {
    ctf_reset_for_tests();
    objtest::reset_library();
  }

  // Checks with EXPECT because ASSERT macros need a function returning void. Callers must
  // therefore test for null themselves, and a file that opens but is not recognized still comes
  // back non-null. The caller closes the handle.
  kam* open_object(const std::string& path) {
    kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
    EXPECT_NE(abfd, nullptr);
    if (abfd != nullptr) {
      EXPECT_TRUE(kam_recognize_format(abfd, kam_kind_object)) << path;
    }
    return abfd;
  }

  vktest::scratch_dir dir_;
  std::string object_;
  bytes types_;
};

// Follows the whole path from object to archive handle to dictionary, and checks that the symbol
// and string tables come along. Everything is released in the reverse order of opening.
TEST_F(CtfKamopen, GccObjectGivesItsTypesAndSymbols) {
  kam* abfd = open_object(object_);
  ASSERT_NE(abfd, nullptr);
  int err = 0;
  ctf_arc_handle* arc = ctf_kamopen(abfd, &err);
  ASSERT_NE(arc, nullptr) << ctf_error_text(err);
  EXPECT_EQ(arc->holds_archive, 0);
  EXPECT_EQ(arc->symtab_little_endian, 1);
  EXPECT_STREQ(arc->symtab_sect.cts_name, ".symtab");
  // An ELF64 symbol table entry is 24 bytes.
  EXPECT_EQ(arc->symtab_sect.cts_entsize, 24u);
  EXPECT_STREQ(arc->strtab_sect.cts_name, ".strtab");
  ctf_dict* fp = ctf_arc_open_member(arc, ".ctf", &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  EXPECT_GT(fp->ctf_nsymbols, 10u);
  EXPECT_EQ(fp->ctf_symsect_le, 1);

  // The indexed symtypetab names every defined variable and function.
  std::string text = ctftest::describe(fp);
  // Type ids are looked up rather than written into the test, so the expected text follows
  // whatever numbering gcc chose: an id of 5 gives "object 'root_node' 0x5".
  uint32_t node = ctftest::type_named(fp, CTF_K_STRUCT, "node");
  char want[64];
  snprintf(want, sizeof want, "object 'root_node' %#x\n", node);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  snprintf(want, sizeof want, "function 'visit' %#x\n", ctftest::type_named(fp, CTF_K_FUNCTION, "visit"));
  EXPECT_NE(text.find(want), std::string::npos) << text;
  ctf_dict_close(fp);
  ctf_arc_dispose(arc);
  kam_close_after_done(abfd);
}

// A missing section is reported only through the null result and the error code; the global
// message queue must stay empty.
TEST_F(CtfKamopen, ObjectWithoutCtfIsSilent) {
  std::string plain = dir_.file("plain.o");
  ASSERT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1", "int x;\n", plain).status, 0);
  kam* abfd = open_object(plain);
  ASSERT_NE(abfd, nullptr);
  int err = 0;
  EXPECT_EQ(ctf_kamopen(abfd, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_NO_CTF_DATA);
  EXPECT_TRUE(ctftest::drain_global().empty());
  kam_close_after_done(abfd);
}

// A PowerPC object of each byte order with a .ctf section of its own byte
// order (gcc's dictionary, converted by the library for big-endian).
TEST_F(CtfKamopen, PowerPcObjectsOfBothByteOrders) {
  // The description of the unconverted dictionary is the reference for all three targets.
  int err = 0;
  ctf_dict* host = ctftest::open_bytes(types_, &err);
  ASSERT_NE(host, nullptr);
  const std::string want = ctftest::describe(host);
  ctf_dict_close(host);
  struct {
    const char* triple;
    bool big;
  } cases[] = {{"powerpc64-unknown-freebsd15.1", true},
               {"powerpc64le-unknown-freebsd15.1", false},
               {"powerpc-unknown-freebsd15.1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.triple);
    std::string base = dir_.file(std::string(c.triple) + ".o");
    ASSERT_EQ(vktest::compile_c(c.triple, "int counter;\nint get(void) { return counter; }\n", base).status, 0);
    std::string ctf_file = base + ".ctf";
    // The dumped bytes are little-endian, coming from an x86-64 object, so only the big-endian
    // targets need the converted copy.
    vktest::write_bytes(ctf_file, c.big ? ctftest::foreign_copy(types_) : types_);
    std::string with = base + ".with-ctf.o";
    vktest::run_result r = vktest::run({"llvm-objcopy", "--add-section", ".ctf=" + ctf_file, base, with});
    ASSERT_EQ(r.status, 0) << r.err;

    kam* abfd = open_object(with);
    ASSERT_NE(abfd, nullptr);
    ctf_arc_handle* arc = ctf_kamopen(abfd, &err);
    ASSERT_NE(arc, nullptr) << ctf_error_text(err);
    EXPECT_EQ(arc->symtab_little_endian, c.big ? 0 : 1);
    ctf_dict* fp = ctf_arc_open_member(arc, nullptr, &err);
    ASSERT_NE(fp, nullptr) << ctf_error_text(err);
    EXPECT_EQ(fp->ctf_symsect_le, c.big ? 0 : 1);
    // Both texts are cut before the first "var ". If there is none, find gives npos and substr
    // keeps the whole text, so the comparison gets stricter rather than empty.
    std::string got = ctftest::describe(fp);
    // Same types; the symbol indexes are the object's own.
    EXPECT_EQ(got.substr(0, got.find("var ")), want.substr(0, want.find("var ")));
    ctf_dict_close(fp);
    ctf_arc_dispose(arc);
    kam_close_after_done(abfd);
  }
}

// With header flag 8 the dictionary's symbols are the dynamic ones.
TEST_F(CtfKamopen, DynamicSymbolTableFlagChoosesDynsym) {
  // Links one shared library, then makes a second copy that differs in one flag bit of its CTF
  // header, so a different choice of symbol table can only come from that bit.
  if (!vktest::have_program("ld.lld")) GTEST_SKIP() << "ld.lld is not available";
  std::string lib = dir_.file("libtypes.so");
  vktest::run_result r = vktest::run({"ld.lld", "-shared", "-o", lib, object_});
  ASSERT_EQ(r.status, 0) << r.err;
  bytes ctf = ctftest::dump_ctf(dir_, lib);
  // Guards the access to ctf[3] below, the flags byte of the header. Being a single byte, it can
  // be patched without regard to byte order.
  ASSERT_GT(ctf.size(), 4u);
  ctf[3] |= CTF_HDR_DYNAMIC_SYMTAB;
  std::string patched_ctf = dir_.file("dyn.ctf");
  vktest::write_bytes(patched_ctf, ctf);
  std::string patched = dir_.file("libtypes-dyn.so");
  // The linked library already has a .ctf section, so its contents are replaced here, where the
  // PowerPC test adds a new section.
  r = vktest::run({"llvm-objcopy", "--update-section", ".ctf=" + patched_ctf, lib, patched});
  ASSERT_EQ(r.status, 0) << r.err;

  for (const auto& [path, symtab, strtab] :
       {std::tuple{lib, ".symtab", ".strtab"}, std::tuple{patched, ".dynsym", ".dynstr"}}) {
    SCOPED_TRACE(path);
    kam* abfd = open_object(path);
    ASSERT_NE(abfd, nullptr);
    int err = 0;
    ctf_arc_handle* arc = ctf_kamopen(abfd, &err);
    ASSERT_NE(arc, nullptr) << ctf_error_text(err);
    EXPECT_STREQ(arc->symtab_sect.cts_name, symtab);
    EXPECT_STREQ(arc->strtab_sect.cts_name, strtab);
    ctf_dict* fp = ctf_arc_open_member(arc, nullptr, &err);
    ASSERT_NE(fp, nullptr) << ctf_error_text(err);
    // The symbol count must match the table that was chosen: at 24 bytes an entry, a section of
    // 240 bytes means 10 symbols.
    EXPECT_EQ(fp->ctf_nsymbols, arc->symtab_sect.cts_size / 24);
    EXPECT_NE(ctftest::type_named(fp, CTF_K_STRUCT, "node"), 0u);
    ctf_dict_close(fp);
    ctf_arc_dispose(arc);
    kam_close_after_done(abfd);
  }
}

// One entry point must accept a bare dictionary in either byte order, an archive and an object,
// and must report a distinct error for unusable paths.
TEST_F(CtfKamopen, PathsOfEveryKind) {
  int err = 0;
  ctf_dict* host = ctftest::open_bytes(types_, &err);
  ASSERT_NE(host, nullptr);
  const std::string want = ctftest::describe(host);

  std::string raw = dir_.file("raw.ctf");
  vktest::write_bytes(raw, types_);
  std::string foreign = dir_.file("foreign.ctf");
  vktest::write_bytes(foreign, ctftest::foreign_copy(types_));
  std::string archive = dir_.file("types.ctfa");
  // host has to stay open until the archive has been built from it.
  vktest::write_bytes(archive, ctftest::make_archive(dir_, {host}, {".ctf"}));
  ctf_dict_close(host);

  for (const std::string& path : {raw, foreign, archive, object_}) {
    SCOPED_TRACE(path);
    ctf_arc_handle* arc = ctf_open_path(path.c_str(), nullptr, &err);
    ASSERT_NE(arc, nullptr) << ctf_error_text(err);
    ctf_dict* fp = ctf_arc_open_member(arc, ".ctf", &err);
    ASSERT_NE(fp, nullptr) << ctf_error_text(err);
    std::string got = ctftest::describe(fp);
    // Only got is cut at the first "object " line, which the object file gains from its symbol
    // table. The bare files have no symbols and are compared whole.
    EXPECT_EQ(got.substr(0, got.find("object ")), want);
    ctf_dict_close(fp);
    // ctf_open_path hands out no object handle, so releasing the archive is the only cleanup left,
    // unlike the ctf_kamopen tests, which also close the object.
    ctf_arc_release(arc);
  }

  // Files that are neither CTF nor an object.
  std::string five = dir_.file("five.bin");
  vktest::write_file(five, "hello");
  EXPECT_EQ(ctf_open_path(five.c_str(), nullptr, &err), nullptr);
  EXPECT_EQ(err, ECTF_FMT);
  std::vector<std::string> msgs = ctftest::drain_global();
  ASSERT_EQ(msgs.size(), 1u);
  // rfind with position 0 tests for a prefix: it returns 0 only if the message starts with this
  // text, leaving the rest of the wording open.
  EXPECT_EQ(msgs[0].rfind("KAM format problem in " + five + ": ", 0), 0u) << msgs[0];

  std::string two = dir_.file("two.bin");
  vktest::write_file(two, "\xf2\xdf");
  EXPECT_EQ(ctf_open_path(two.c_str(), nullptr, &err), nullptr);
  EXPECT_EQ(err, ECTF_FMT);
  // Empties the queue without checking its contents, as the wording was covered by the case
  // before.
  ctftest::drain_global();

  std::string empty = dir_.file("empty.bin");
  vktest::write_file(empty, "");
  // An empty file opens without a system error, so the failure has to be the format code.
  EXPECT_EQ(ctf_open_path(empty.c_str(), nullptr, &err), nullptr);
  EXPECT_EQ(err, ECTF_FMT);

  // The same err also carries plain errno values, here for a file that does not exist.
  EXPECT_EQ(ctf_open_path(dir_.file("missing").c_str(), nullptr, &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
