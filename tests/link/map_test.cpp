// Reports of real links: the link map (-M, -Map) of 64- and 32-bit
// outputs, the cross-reference table, NOCROSSREFS, the memory-usage
// report and the build-id and package-metadata notes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;
using vktest::target_abi;

// Each test compiles small fixtures into a scratch directory, links them with particular options,
// and compares what the linker prints or writes with exact expected text. Expected addresses are
// not hard-coded for symbols: they are read back from the finished program with llvm-nm, so the
// report is checked against the real layout. The link's status is checked before its reports are
// read, because a failed link would make the text comparisons meaningless. Where the target can be
// run, many tests also run the program and expect exit status 42, which shows that the options
// left it working.
const std::string kMap = std::string(VK_FIXTURES_DIR) + "/link/map/";

// Compiles the fixture NAME (under link/map) into DIR.
std::string compile(const scratch_dir& dir, const target_abi& abi, const std::string& name,
                    const std::vector<std::string>& flags = {"-O1"}) {
  // Only the part after the last dot is replaced, so "main.c" gives "main.o". Two fixtures in one
  // DIR that differ only in their extension would overwrite each other's object.
  const std::string obj = dir.file(name.substr(0, name.rfind('.')) + ".o");
  run_result r = vktest::cc(abi, kMap + name, obj, flags);
  // This is EXPECT because gtest's ASSERT macros return without a value and so need a void
  // function. After a failed compile the path is still returned, and the link that uses it fails
  // in turn.
  EXPECT_EQ(r.status, 0) << r.err;
  return obj;
}

// The address of SYMBOL in PROGRAM, as llvm-nm prints it.
std::string nm_address(const std::string& program, const std::string& symbol) {
  run_result r = vktest::run({"llvm-nm", program});
  std::smatch m;
  // SYMBOL goes into the pattern unescaped, so it must hold no regex metacharacters. The space
  // before it and the newline after it demand the whole name: "main" does not match "main_loop".
  // llvm-nm pads addresses to the target's width, so the digits compare directly with the map's.
  const std::regex re("([0-9a-f]+) [A-Za-z] " + symbol + "\n");
  // A missing symbol gives "?", so the caller looks for "0x?", which a printed address cannot
  // match. An empty string would let a bare "0x" match by accident.
  return std::regex_search(r.out, m, re) ? m[1].str() : std::string("?");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" in "aaa" is found
  // at 0 and 1, giving 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The objects of the map program: start, main and the archive holding
// helper (pulled in) and unused (left alone).
struct map_inputs {
  std::string start, main, archive;
};

map_inputs map_program(const scratch_dir& dir, const target_abi& abi) {
  map_inputs in;
  in.start = vktest::start_object(dir, abi);
  in.main = compile(dir, abi, "main.c");
  const std::string helper = compile(dir, abi, "helper.c");
  const std::string unused = compile(dir, abi, "unused.c");
  in.archive = dir.file("libh.a");
  // The "s" asks llvm-ar for a symbol index, through which a linker finds the member that defines
  // a wanted symbol. Both members go in, so leaving one out of the link is the linker's choice.
  run_result ar = vktest::run({"llvm-ar", "rcs", in.archive, helper, unused});
  EXPECT_EQ(ar.status, 0) << ar.err;
  return in;
}

// The positions of HEADERS in TEXT, which must all be there in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& headers) {
  size_t at = 0;
  for (const std::string& h : headers) {
    const size_t found = text.find(h, at);
    // ASSERT returns from this helper only; the calling test goes on. Stopping here matters
    // because without a position for this header the later ones could not be judged.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << h << "\n" << text;
    // The next search starts past the matched text, so one stretch of output cannot satisfy two
    // entries. It also gives a leading newline its meaning: when the entry before ended in "\n",
    // the next entry's "\n" has to be a further one.
    at = found + h.size();
  }
}

TEST(LinkMap, EveryBlockOfA64BitLink) {
  const target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  map_inputs in = map_program(dir, abi);
  const std::string prog = dir.file("prog");
  const std::string map = dir.file("prog.map");
  // With both -Map and --cref the cross-reference table is expected at the end of the map file,
  // not on standard output, so everything below is read from that file.
  run_result r = vktest::link(abi, {"-T", kMap + "map.ld", "-Map", map, "--cref",
                                    "--print-map-locals", in.start, in.main, in.archive, "-o",
                                    prog});
  ASSERT_EQ(r.status, 0) << r.err;
  if (vktest::can_run(abi)) {
    run_result ran = vktest::run_on(abi, prog);
    EXPECT_EQ(ran.status, 42) << ran.err;
  }
  const std::string text = vktest::read_file(map);
  // Text between two entries is not checked, so an entry stops where a value may vary: the
  // "*fill*" line is split in two around its address, and ".text" is matched up to its address but
  // not its size. Fixed addresses come from the script's regions, the others from nm_address.
  expect_in_order(text, {"Archive member included to satisfy reference by file (symbol)\n\n",
                         in.archive + "(helper.o)\n",
                         in.main + " (helper)\n",
                         "\nDiscarded input sections\n\n",
                         " .discard_me    0x0000000000000000        0x4 " + in.main + "\n",
                         "\nMemory Configuration\n\n"
                         "Name             Origin             Length             Attributes\n"
                         "ROM              0x0000000010000000 0x0000000000010000 xr!w\n"
                         "RAM              0x0000000010100000 0x0000000000100000 w!x\n"
                         "*default*        0x0000000000000000 0xffffffffffffffff\n",
                         "\nLinker script and memory map\n\n",
                         "\n.text           0x0000000010000000 ",
                         " *(.text .text.*)\n",
                         "                0x" + nm_address(prog, "main") +
                             "                main\n",
                         "                0x" + nm_address(prog, "helper") +
                             "                helper\n",
                         " FILL mask 0x60000000\n",
                         " *fill*         0x",
                          "        0x8 60000000\n",
                         "        0x1 BYTE 0x7\n",
                         "\n.data           0x0000000010100000 ",
                         "                [0x0000000010100000]              data_start = .\n",
                         "                0x" + nm_address(prog, "counter") +
                             "                counter\n",
                         "                [!provide]                        PROVIDE (never_used = ",
                         "LOAD " + in.start + "\nLOAD " + in.main + "\nLOAD " + in.archive + "\n",
                         "OUTPUT(" + prog + " elf64-powerpc-freebsd)\n",
                         "\nCross Reference Table\n\n",
                         "helper                                            " + in.archive +
                             "(helper.o)\n                                                  " +
                             in.main + "\n"});
  // --print-map-locals adds the local function under its input section.
  EXPECT_NE(text.find("                0x" + nm_address(prog, "twice") + "        (local) twice\n"),
            std::string::npos)
      << text;
  // The archive member left alone is neither loaded nor listed.
  EXPECT_EQ(text.find("unused"), std::string::npos);
}

// A 32-bit output prints its addresses with 8 digits.
TEST(LinkMap, AddressWidthOfA32BitLink) {
  const target_abi& abi = vktest::abi_ppc32();
  scratch_dir dir;
  map_inputs in = map_program(dir, abi);
  const std::string prog = dir.file("prog");
  // -M without a file name sends the map to standard output, so this test reads r.out where the
  // 64-bit one reads a file.
  run_result r = vktest::link(abi, {"-T", kMap + "map.ld", "-M", in.start, in.main, in.archive,
                                    "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  // The columns keep their 64-bit positions: a short address takes 10 characters and 9 spaces, as
  // a long one takes 18 and 1. The catch-all region's length shrinks to 32 bits as well.
  expect_in_order(r.out, {"ROM              0x10000000         0x00010000         xr!w\n"
                          "RAM              0x10100000         0x00100000         w!x\n"
                          "*default*        0x00000000         0xffffffff\n",
                          "\n.text           0x10000000 ",
                          "                0x" + nm_address(prog, "main") +
                              "                main\n",
                          "\n.data           0x10100000        0x4\n",
                          "OUTPUT(" + prog + " elf32-powerpc-freebsd)\n"});
}

// -Map=DIR names the map after the output inside DIR; a '%' in the name
// stands for the output's name.
TEST(LinkMap, DirectoryAndPercentForms) {
  const target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  map_inputs in = map_program(dir, abi);
  // The directory has to exist before the link, since "-Map=maps" looks the same as a plain file
  // name and only the directory on disk tells them apart.
  ASSERT_EQ(mkdir(dir.file("maps").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The links run from inside the scratch directory so that the output can be the bare name
  // "prog". The first map then becomes maps/prog.map, and "out/%.txt" becomes out/prog.txt.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  run_result a = vktest::link(abi, {"-Map=maps", in.start, in.main, in.archive, "-o", "prog"});
  run_result b = vktest::link(abi, {"-Map=out/%.txt", in.start, in.main, in.archive, "-o", "prog"});
  // The working directory belongs to the whole process. It is restored before either link's status
  // is asserted, because an ASSERT that returned earlier would leave later tests running in the
  // scratch directory.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(vktest::read_file(dir.file("maps/prog.map")).find("\nLinker script and memory map\n"),
            std::string::npos);
  EXPECT_NE(vktest::read_file(dir.file("out/prog.txt")).find("\nMemory Configuration\n"),
            std::string::npos);
}

// Without -M the table goes to standard output, sorted by the demangled
// names, or by the names themselves with --no-demangle.
TEST(CrossReferences, SortedAndDemangled) {
  const target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  const std::string def = compile(dir, abi, "cref.cpp");
  const std::string use = compile(dir, abi, "cref_use.c");
  const std::string prog = dir.file("prog");
  // The file column starts at character 50, so each name is padded to that width: "main" is 4
  // characters plus 46 spaces, "ns::f(int)" is 10 plus 40. Further files of the same symbol stand
  // under the first, after 50 spaces.
  const std::string col(50, ' ');
  struct cref_case {
    const char* flag;
    std::vector<std::string> lines;
  };
  // The two orders differ because '_' sorts before lowercase letters: the mangled _ZN2ns1fEi comes
  // ahead of main, while its demangled form ns::f(int) falls between main and shared_var. Files
  // are not in command-line order either: main lists the cref_use object before the start object,
  // which is linked first.
  const cref_case cases[] = {
      {"--demangle",
       {"main" + std::string(46, ' ') + use + "\n" + col + start + "\n",
        "ns::f(int)" + std::string(40, ' ') + def + "\n" + col + use + "\n",
        "shared_var" + std::string(40, ' ') + def + "\n" + col + use + "\n"}},
      {"--no-demangle",
       {"_ZN2ns1fEi" + std::string(40, ' ') + def + "\n" + col + use + "\n",
        "main" + std::string(46, ' ') + use + "\n",
        "shared_var" + std::string(40, ' ') + def + "\n"}},
  };
  for (const cref_case& c : cases) {
    run_result r = vktest::link(abi, {"--cref", c.flag, start, def, use, "-o", prog});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = {"\nCross Reference Table\n\nSymbol" +
                                         std::string(44, ' ') + "File\n"};
    // The heading goes in front of the case's lines, so a symbol line counts only when it follows
    // the table's heading.
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expect_in_order(r.out, expected);
    if (vktest::can_run(abi)) {
      EXPECT_EQ(vktest::run_on(abi, prog).status, 42);
    }
  }
}

TEST(CrossReferences, NoCrossRefsFailTheLink) {
  const target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  const std::string obj = compile(dir, abi, "nocross.c");
  const std::string base = vktest::read_file(kMap + "nocross.ld");
  const std::string banned = "prohibited cross reference from .text to `helper' in .other\n";
  struct ban_case {
    const char* line;
    int errors;
  };
  // NOCROSSREFS forbids references in both directions, so the order of its sections does not
  // matter. NOCROSSREFS_TO forbids only references to its first section from the others, so
  // swapping the names turns one error into none. The last case names a pair with no references
  // between them.
  const ban_case cases[] = {
      {"NOCROSSREFS(.text .other)", 1},
      {"NOCROSSREFS(.other .text)", 1},
      {"NOCROSSREFS_TO(.other .text)", 1},  // references to .other from .text
      {"NOCROSSREFS_TO(.text .other)", 0},  // .other never refers to .text
      {"NOCROSSREFS(.other .data)", 0},
  };
  for (const ban_case& c : cases) {
    const std::string script = dir.file("s.ld");
    // The script is written anew for each case from the same base, so a case's ban does not carry
    // over into the next.
    vktest::write_file(script, base + c.line + "\n");
    const std::string prog = dir.file("prog");
    run_result r = vktest::link(abi, {"-T", script, start, obj, "-o", prog});
    // The two counts work together: the first wants the exact message, the second counts every
    // "prohibited" line. Equal counts mean that no other pair of sections was reported.
    EXPECT_EQ(count(r.err, banned), static_cast<size_t>(c.errors)) << c.line << "\n" << r.err;
    EXPECT_EQ(count(r.err, "prohibited"), static_cast<size_t>(c.errors)) << c.line;
    if (c.errors != 0) {
      EXPECT_EQ(r.status, 1) << c.line;
      // All cases share one output path. The failing ones come first, so no earlier case has left
      // a program there; a failing case added after the passing ones would start with an existing
      // file.
      EXPECT_TRUE(vktest::absent(prog)) << c.line;
      EXPECT_NE(r.err.find("vk: " + obj + ": in function `in_text':\n"), std::string::npos)
          << r.err;
    } else {
      ASSERT_EQ(r.status, 0) << c.line << "\n" << r.err;
      if (vktest::can_run(abi)) {
      EXPECT_EQ(vktest::run_on(abi, prog).status, 42);
    }
    }
  }
}

// The check reads each input's relocations again once the output is
// written, after the final link has let go of those it kept from the scan:
// also where section collection or -pie read them, or where nothing was kept.
TEST(CrossReferences, NoCrossRefsSeenAfterTheRelocationsAreLetGo) {
  const target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  const std::string obj = compile(dir, abi, "nocross.c");
  const std::string script = dir.file("s.ld");
  vktest::write_file(script, vktest::read_file(kMap + "nocross.ld") + "NOCROSSREFS(.text .other)\n");
  // The modes match the situations named above in turn: section collection, a position-independent
  // output, and a link told not to keep what it read.
  const char* const modes[] = {"--gc-sections", "-pie", "--no-keep-memory"};
  for (const char* mode : modes) {
    const std::string prog = dir.file("prog");
    run_result r = vktest::link(abi, {mode, "-T", script, start, obj, "-o", prog});
    // Exactly one message is wanted: none would mean the relocations were not read again, and two
    // that the same reference was reported twice.
    EXPECT_EQ(count(r.err, "prohibited cross reference from .text to `helper' in .other\n"), 1u)
        << mode << "\n" << r.err;
    EXPECT_EQ(count(r.err, "prohibited"), 1u) << mode;
    EXPECT_NE(r.err.find("vk: " + obj + ": in function `in_text':\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_TRUE(vktest::absent(prog)) << mode;
  }
}

// Every region the script declares is reported, also when the catch-all
// region is not the last of the list.
TEST(MemoryUsage, EveryDeclaredRegion) {
  const target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  map_inputs in = map_program(dir, abi);
  const std::string prog = dir.file("prog");
  run_result r = vktest::link(abi, {"-T", kMap + "usage.ld", "--print-memory-usage", in.start,
                                    in.main, in.archive, "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  // Used sizes are left open because they depend on the code the compiler generates. The
  // percentages still bound them: ROM must stay below 1% of 64 KB, about 655 bytes, and RAM must
  // be small enough to print as 0.00% of 1 MB, a few dozen bytes.
  const std::regex report(
      "Memory region         Used Size  Region Size  %age Used\n"
      "             ROM: +[0-9]+ B        64 KB      0\\.[0-9][0-9]%\n"
      "             RAM: +[0-9]+ B         1 MB      0\\.00%\n");
  EXPECT_TRUE(std::regex_search(r.out, report)) << r.out;
  // The catch-all region is not declared by the script, so it must get no row of its own.
  EXPECT_EQ(r.out.find("*default*"), std::string::npos);
  if (vktest::can_run(abi)) {
      EXPECT_EQ(vktest::run_on(abi, prog).status, 42);
    }
}

// --- Build-id and package notes ---------------------------------------------------------

std::string build_id(const std::string& program) {
  run_result r = vktest::run({"llvm-readelf", "-n", program});
  // The tool's error output must be empty, so a complaint about the note fails the test even when
  // an id can still be read.
  EXPECT_EQ(r.err, "");
  std::smatch m;
  const std::regex re("Build ID: ([0-9a-f]+)\n");
  // A program without an id gives an empty string, which DroppedRequestsWarn relies on to show
  // that no note was written.
  return std::regex_search(r.out, m, re) ? m[1].str() : std::string();
}

class BuildId : public testing::TestWithParam<target_abi> {};

TEST_P(BuildId, EveryStyle) {
  const target_abi& abi = GetParam();
  scratch_dir dir;
  map_inputs in = map_program(dir, abi);
  // EXTRA defaults to an option that leaves the program's contents alone, so every call passes the
  // same number of arguments and a caller can swap in one that does change them. Each call names
  // its own output, which keeps the links apart.
  const auto link_with = [&](const std::string& flag, const std::string& out,
                             const std::string& extra = "--no-demangle") {
    run_result r =
        vktest::link(abi, {flag, extra, in.start, in.main, in.archive, "-o", dir.file(out)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << flag;
    if (vktest::can_run(abi)) {
      EXPECT_EQ(vktest::run_on(abi, dir.file(out)).status, 42) << flag;
    }
    return build_id(dir.file(out));
  };
  // A SHA-1 digest is 20 bytes, hence 40 hexadecimal digits. The next link must repeat it under
  // another output name, so the plain option means sha1 and the id does not depend on the file's
  // name.
  const std::string sha1 = link_with("--build-id", "a");
  EXPECT_EQ(sha1.size(), 40u);
  EXPECT_EQ(link_with("--build-id=sha1", "b"), sha1);
  // The digest covers the contents: one more symbol gives another id.
  EXPECT_NE(link_with("--build-id", "b2", "--defsym=one_more=1"), sha1);
  const std::string md5 = link_with("--build-id=md5", "c");
  EXPECT_EQ(md5.size(), 32u);
  EXPECT_EQ(link_with("--build-id=md5", "d"), md5);
  // MD5 gives 16 bytes, or 32 digits. This comparison rules out a shortened SHA-1 digest, which
  // would pass the length check.
  EXPECT_NE(md5, sha1.substr(0, 32));
  const std::string uuid = link_with("--build-id=uuid", "e");
  EXPECT_EQ(uuid.size(), 32u);
  // The uuid style is the one that must differ between two links of the same inputs; the digests
  // must not.
  EXPECT_NE(link_with("--build-id=uuid", "f"), uuid);
  // An explicit id is taken byte by byte, with '-' and ':' dropped as separators: 0123, 4567 and
  // 89ab join into six bytes.
  EXPECT_EQ(link_with("--build-id=0x0123-4567:89ab", "g"), "0123456789ab");
}

// gtest accepts only letters, digits and underscores in the generated names and needs them to be
// distinct, so each ABI's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Abis, BuildId, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<target_abi>& info) {
                           return std::string(info.param.name);
                         });

TEST(BuildIdNotes, DroppedRequestsWarn) {
  const target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  map_inputs in = map_program(dir, abi);
  const std::string script = dir.file("drop.ld");
  // The script is map.ld with one more rule that throws the note's section away, so the request
  // itself is valid and only its result is lost.
  vktest::write_file(script, vktest::read_file(kMap + "map.ld") +
                                 "SECTIONS { /DISCARD/ : { *(.note.gnu.build-id) } }\n");
  struct drop_case {
    std::vector<std::string> flags;
    std::string warning;
  };
  // "0x123" has an odd number of digits and so does not fill whole bytes, "0x12zz" has digits that
  // are not hexadecimal, and "tree" is not a style this linker takes. The last case is a good
  // request whose section the script discards.
  const drop_case cases[] = {
      {{"--build-id=0x123"}, "vk: warning: unrecognized --build-id style ignored\n"},
      {{"--build-id=0x12zz"}, "vk: warning: unrecognized --build-id style ignored\n"},
      {{"--build-id=tree"}, "vk: warning: unrecognized --build-id style ignored\n"},
      {{"--build-id", "-T", script},
       "vk: warning: .note.gnu.build-id section discarded, --build-id ignored\n"},
  };
  for (const drop_case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {in.start, in.main, in.archive, "-o", dir.file("prog")});
    run_result r = vktest::link(abi, args);
    // A dropped request is only a warning: the link must succeed, and the program must run and
    // carry no id.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(build_id(dir.file("prog")), "");
    if (vktest::can_run(abi)) {
      EXPECT_EQ(vktest::run_on(abi, dir.file("prog")).status, 42);
    }
  }
}

TEST(BuildIdNotes, PackageMetadataIsPercentDecoded) {
  const target_abi& abi = vktest::abi_ppc64();
  scratch_dir dir;
  map_inputs in = map_program(dir, abi);
  const std::string prog = dir.file("prog");
  // Each %XX stands for one byte: %7B and %7D are the braces, %22 the quotes, %5B and %5D the
  // brackets. The letter, the colon and the digit pass through unchanged.
  run_result r = vktest::link(abi, {"--package-metadata=%7B%22a%22:%5B1%5D%7D", in.start, in.main,
                                    in.archive, "-o", prog});
  ASSERT_EQ(r.status, 0) << r.err;
  // {"a":[1]} is 9 bytes: the section holds the 16-byte header and the
  // text with its NUL, padded to 28 bytes; the size word says 12.
  run_result dump = vktest::run({"llvm-readelf", "-x", ".note.package", prog});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // The first row is the note's header: name size 4, description size 0x0c, type and the name. The
  // second is the text: 9 bytes and a NUL make 10, and two more zeros bring it to 12, so 7d is
  // followed by three zero bytes. The dump shows bytes in file order, so the size words read this
  // way only for a big-endian target.
  const std::regex bytes(
      "0x[0-9a-f]+ 00000004 0000000c cafe1a7e 46444f00 .*\n"
      "0x[0-9a-f]+ 7b226122 3a5b315d 7d000000 +\\{\"a\":\\[1\\]\\}\\.\\.\\.\n");
  EXPECT_TRUE(std::regex_search(dump.out, bytes)) << dump.out;
  // An empty value asks for no note at all. This link overwrites prog, so the section listing and
  // the run below are of this second program.
  run_result empty = vktest::link(abi, {"--package-metadata=", in.start, in.main, in.archive,
                                        "-o", prog});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(vktest::run({"llvm-readelf", "-S", prog}).out.find(".note.package"),
            std::string::npos);
  if (vktest::can_run(abi)) {
      EXPECT_EQ(vktest::run_on(abi, prog).status, 42);
    }
}

}  // namespace
