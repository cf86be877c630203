// Unwind information for the code the linker makes: the FDEs of PowerPC64
// stub groups whose stubs keep the return address in r12 around a bcl
// (Power9 pc-relative stubs), the FDE of the PowerPC64 .glink resolver and
// that of the 32-bit .glink.  The output's .eh_frame is read back byte by
// byte, the FDEs are matched with the stub sections and .glink of the link
// map and looked up in the .eh_frame_hdr search table, and the programs
// run under qemu.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "objfile/handle.h"
#include "objfile/ppc64/ppc64_stub_unwind.h"
#include "objfile/targets.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

const std::string kFixtures = "link/stub_unwind/";

// --- Reading the output ------------------------------------------------------------------

struct fde {
  uint64_t start = 0;
  uint64_t range = 0;
  std::vector<uint8_t> insns;  // call-frame instructions, trailing nops dropped
};

struct frame_data {
  uint64_t cies = 0;
  std::vector<fde> fdes;
};

// The bytes and address of section NAME of PATH, from llvm-readelf's hex
// dump; empty when the file has no such section.
std::vector<uint8_t> section_bytes(const std::string& path, const std::string& name,
                                   uint64_t* address) {
  run_result r = vktest::run({"llvm-readelf", "-x", name, path});
  std::vector<uint8_t> bytes;
  const std::regex line(R"(^\s*0x([0-9a-f]+) ((?:[0-9a-f]{2,8} ){1,4}))");
  bool first = true;
  size_t from = 0;
  while (from < r.out.size()) {
    size_t to = r.out.find('\n', from);
    if (to == std::string::npos) to = r.out.size();
    const std::string text = r.out.substr(from, to - from);
    from = to + 1;
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    if (first) *address = std::stoull(m[1].str(), nullptr, 16);
    first = false;
    const std::string hex = m[2].str();
    for (size_t i = 0; i + 1 < hex.size(); i++) {
      if (hex[i] == ' ') continue;
      bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      i++;
    }
  }
  return bytes;
}

uint32_t load32(const std::vector<uint8_t>& b, size_t at, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++)
    v |= uint32_t{b[at + i]} << (big ? 8 * (3 - i) : 8 * i);
  return v;
}

// Every CIE and FDE of the .eh_frame of PATH; FDE addresses are read as
// the 4-byte pc-relative values every CIE here asks for.
frame_data read_frames(const std::string& path, bool big) {
  uint64_t base = 0;
  const std::vector<uint8_t> b = section_bytes(path, ".eh_frame", &base);
  frame_data fd;
  for (size_t off = 0; off + 8 <= b.size();) {
    const uint32_t len = load32(b, off, big);
    if (len == 0 || off + 4 + len > b.size()) break;
    if (load32(b, off + 4, big) == 0) {
      fd.cies++;
    } else if (len >= 13) {
      fde f;
      const auto rel = static_cast<int32_t>(load32(b, off + 8, big));
      f.start = base + off + 8 + static_cast<int64_t>(rel);
      // (In a relocatable object the address is left to a relocation.)
      if (path.size() > 2 && path.compare(path.size() - 2, 2, ".o") == 0) f.start = 0;
      f.range = load32(b, off + 12, big);
      f.insns.assign(b.begin() + static_cast<long>(off + 17),
                     b.begin() + static_cast<long>(off + 4 + len));
      while (!f.insns.empty() && f.insns.back() == 0) f.insns.pop_back();
      fd.fdes.push_back(f);
    }
    off += 4 + len;
  }
  return fd;
}

const fde* fde_at(const frame_data& fd, uint64_t start) {
  for (const fde& f : fd.fdes)
    if (f.start == start) return &f;
  return nullptr;
}

// The initial locations of the .eh_frame_hdr search table of PATH.
std::vector<uint64_t> hdr_locations(const std::string& path) {
  run_result r = vktest::run({"llvm-readelf", "-u", path});
  EXPECT_EQ(r.err, "") << path;
  // The table comes first; the FDEs of .eh_frame follow.
  const std::string header = r.out.substr(0, r.out.find(".eh_frame section at"));
  std::vector<uint64_t> at;
  const std::regex loc(R"(initial_location: 0x([0-9a-f]+))");
  for (std::sregex_iterator it(header.begin(), header.end(), loc), end; it != end; ++it)
    at.push_back(std::stoull((*it)[1].str(), nullptr, 16));
  return at;
}

bool listed(const std::vector<uint64_t>& table, uint64_t start) {
  for (uint64_t a : table)
    if (a == start) return true;
  return false;
}

struct placed {
  std::string name;
  uint64_t address;
  uint64_t size;
};

// Input sections of the link map whose names match PATTERN and that are
// not empty.
std::vector<placed> map_sections(const std::string& map, const std::string& pattern) {
  std::vector<placed> found;
  const std::regex line("\n (" + pattern + R"() +0x([0-9a-f]+) +0x([0-9a-f]+))");
  for (std::sregex_iterator it(map.begin(), map.end(), line), end; it != end; ++it) {
    placed p{(*it)[1].str(), std::stoull((*it)[2].str(), nullptr, 16),
             std::stoull((*it)[3].str(), nullptr, 16)};
    if (p.size != 0) found.push_back(p);
  }
  return found;
}

bool big_endian(const target_abi& abi) { return std::string(abi.name) != "ppc64le"; }

std::vector<std::string> no_unwind_tables() {
  return {"-fno-unwind-tables", "-fno-asynchronous-unwind-tables"};
}

// --- PowerPC64 stub groups ------------------------------------------------------------------

class Ppc64StubUnwind : public testing::TestWithParam<target_abi> {
 protected:
  // start.o, main.o, far.o (with unwind tables unless NO_TABLES) and
  // huge.o (never: 8 GB is out of reach of its FDE's address).
  std::vector<std::string> compile(bool no_tables) {
    const target_abi& abi = GetParam();
    std::vector<std::string> flags = {"-O2", "-mcpu=pwr10", "-mpcrel", "-mprefixed"};
    if (no_tables) {
      for (const std::string& f : no_unwind_tables()) flags.push_back(f);
    } else {
      flags.push_back("-funwind-tables");
    }
    const std::string tag = no_tables ? "plain_" : "";
    std::vector<std::string> objects = {vktest::start_object(dir, abi)};
    EXPECT_FALSE(objects[0].empty());
    for (const char* name : {"main", "far", "huge"}) {
      std::vector<std::string> f = flags;
      if (std::string(name) == "huge" && !no_tables)
        for (const std::string& x : no_unwind_tables()) f.push_back(x);
      const std::string obj = dir.file(tag + name + ".o");
      run_result c = vktest::cc(abi, kFixtures + name + ".c", obj, f);
      EXPECT_EQ(c.status, 0) << c.err;
      objects.push_back(obj);
    }
    return objects;
  }

  run_result link(const std::vector<std::string>& objects, const std::string& out,
                  const char* far, const std::vector<std::string>& extra) {
    std::vector<std::string> args = objects;
    args.insert(args.end(), {std::string("--section-start=.far=") + far,
                             "--section-start=.huge=0x210000000", "--power10-stubs=no",
                             "--eh-frame-hdr", "-Map", out + ".map", "-o", out});
    args.insert(args.end(), extra.begin(), extra.end());
    return vktest::link(GetParam(), args);
  }

  void expect_runs(const std::string& prog) {
    const target_abi& abi = GetParam();
    if (!vktest::can_run(abi)) return;
    run_result r = vktest::run_on(abi, prog, {"-cpu", "power10"});
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_EQ(r.out, "start\n");
  }

  vktest::scratch_dir dir;
};

// Addresses of the "mflr 11" right after each stub's bcl in [FROM, TO).
std::vector<uint64_t> bcl_returns(const std::string& prog, uint64_t from, uint64_t to) {
  char start[80];
  snprintf(start, sizeof start, "--start-address=0x%llx", static_cast<unsigned long long>(from));
  char stop[80];
  snprintf(stop, sizeof stop, "--stop-address=0x%llx", static_cast<unsigned long long>(to));
  run_result d = vktest::run(
      {"llvm-objdump", "-d", "--no-show-raw-insn", "--mcpu=pwr10", start, stop, prog});
  std::vector<uint64_t> at;
  const std::regex insn(R"(\n\s*([0-9a-f]+):\s+mflr 11\n)");
  for (std::sregex_iterator it(d.out.begin(), d.out.end(), insn), end; it != end; ++it)
    at.push_back(std::stoull((*it)[1].str(), nullptr, 16));
  return at;
}

// Walks an FDE of bcl stubs: for each, an advance to the instruction after
// the bcl, DW_CFA_register r65 r12, an advance of 8 bytes and
// DW_CFA_restore_extended r65.  Returns the addresses the first advances
// reach, or {} (after a failure) when the bytes are anything else.
std::vector<uint64_t> walk_bcl_frames(const fde& f, bool big) {
  std::vector<uint64_t> reached;
  uint64_t loc = f.start;
  const std::vector<uint8_t>& b = f.insns;
  for (size_t i = 0; i < b.size();) {
    uint64_t units = 0;
    if ((b[i] & 0xc0) == 0x40) {
      units = b[i] & 0x3f;
      i += 1;
    } else if (b[i] == 0x02 && i + 1 < b.size()) {
      units = b[i + 1];
      i += 2;
    } else if (b[i] == 0x03 && i + 2 < b.size()) {
      units = big ? (b[i + 1] << 8 | b[i + 2]) : (b[i + 2] << 8 | b[i + 1]);
      i += 3;
    } else {
      ADD_FAILURE() << "unexpected operation " << int{b[i]} << " at " << i;
      return {};
    }
    loc += 4 * units;
    reached.push_back(loc);
    const std::vector<uint8_t> body = {0x09, 0x41, 0x0c, 0x42, 0x06, 0x41};
    if (i + body.size() > b.size() ||
        !std::equal(body.begin(), body.end(), b.begin() + static_cast<long>(i))) {
      ADD_FAILURE() << "unexpected bytes after the advance at " << i;
      return {};
    }
    i += body.size();
    loc += 8;
  }
  return reached;
}

// Every stub section with bcl stubs has an FDE from its start over its
// size whose instructions follow each bcl, and the search table lists it;
// the far call back changes from a long branch to a branch through
// .branch_lt with the placement, and the frames follow.
TEST_P(Ppc64StubUnwind, StubGroupsHaveFrames) {
  const target_abi& abi = GetParam();
  const std::vector<std::string> objects = compile(false);
  for (const char* far : {"0x11f00000", "0x12800000"}) {
    SCOPED_TRACE(far);
    const std::string prog = dir.file(std::string("prog") + far);
    run_result l = link(objects, prog, far, {});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const std::string map = vktest::read_file(prog + ".map");
    const std::vector<placed> stubs = map_sections(map, R"(\S+\.stub)");
    ASSERT_EQ(stubs.size(), 2u) << map;
    const frame_data frames = read_frames(prog, big_endian(abi));
    const std::vector<uint64_t> table = hdr_locations(prog);
    for (const placed& s : stubs) {
      SCOPED_TRACE(s.name);
      const fde* f = fde_at(frames, s.address);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->range, s.size);
      EXPECT_TRUE(listed(table, s.address));
      const std::vector<uint64_t> returns = bcl_returns(prog, s.address, s.address + s.size);
      EXPECT_FALSE(returns.empty());
      EXPECT_EQ(walk_bcl_frames(*f, big_endian(abi)), returns);
    }
    // One CIE for all: the linker's merges with the inputs'.
    EXPECT_EQ(frames.cies, 1u);
    EXPECT_EQ(table.size(), frames.fdes.size());
    expect_runs(prog);
  }
}

// --no-vk-generated-unwind-info makes no frames for the stubs, and a link
// whose inputs have no unwind information gets no .eh_frame at all.
TEST_P(Ppc64StubUnwind, NoFramesWhenNotWanted) {
  const target_abi& abi = GetParam();
  const std::vector<std::string> objects = compile(false);
  const std::string with = dir.file("with");
  ASSERT_EQ(link(objects, with, "0x11f00000", {}).status, 0);
  const std::string without = dir.file("without");
  run_result l = link(objects, without, "0x11f00000", {"--no-vk-generated-unwind-info"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const frame_data frames = read_frames(without, big_endian(abi));
  for (const placed& s : map_sections(vktest::read_file(without + ".map"), R"(\S+\.stub)"))
    EXPECT_EQ(fde_at(frames, s.address), nullptr) << s.name;
  EXPECT_EQ(frames.fdes.size() + 2, read_frames(with, big_endian(abi)).fdes.size());
  EXPECT_EQ(hdr_locations(without).size(), frames.fdes.size());
  expect_runs(without);

  const std::vector<std::string> plain = compile(true);
  const std::string bare = dir.file("bare");
  l = link(plain, bare, "0x11f00000", {});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  uint64_t at = 0;
  EXPECT_TRUE(section_bytes(bare, ".eh_frame", &at).empty());
  expect_runs(bare);
}

// A relocatable link makes no frames of its own: the inputs' CIEs and
// FDEs are all there is.
TEST_P(Ppc64StubUnwind, RelocatableLinkMakesNone) {
  const target_abi& abi = GetParam();
  const std::vector<std::string> objects = compile(false);
  const std::string out = dir.file("all.o");
  run_result l = vktest::link(abi, {"-r", "-o", out, objects[1], objects[2]});
  ASSERT_EQ(l.status, 0) << l.err;
  const frame_data in1 = read_frames(objects[1], big_endian(abi));
  const frame_data in2 = read_frames(objects[2], big_endian(abi));
  const frame_data got = read_frames(out, big_endian(abi));
  EXPECT_EQ(got.fdes.size(), in1.fdes.size() + in2.fdes.size());
  EXPECT_EQ(got.cies, in1.cies + in2.cies);
}

// A stub group 8 GB above .eh_frame cannot be described with 4-byte
// pc-relative addresses: the link fails and leaves no output.
TEST_P(Ppc64StubUnwind, GroupOutOfReachOfItsFrameFails) {
  const target_abi& abi = GetParam();
  std::vector<std::string> objects = compile(false);
  const std::string far = dir.file("far_plain.o");
  std::vector<std::string> flags = {"-O2", "-mcpu=pwr10", "-mpcrel", "-mprefixed"};
  for (const std::string& f : no_unwind_tables()) flags.push_back(f);
  run_result c = vktest::cc(abi, kFixtures + "far.c", far, flags);
  ASSERT_EQ(c.status, 0) << c.err;
  objects[2] = far;
  const std::string out = dir.file("out");
  run_result l = link(objects, out, "0x211f00000", {});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, vktest::vk_path() + ": .far.stub offset too large for .eh_frame sdata4 "
                                       "encoding\n" +
                       vktest::vk_path() + ": can not build stubs: bad value\n");
  EXPECT_TRUE(vktest::absent(out));
}

INSTANTIATE_TEST_SUITE_P(Abis, Ppc64StubUnwind, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<target_abi>& i) {
                           return std::string(i.param.name);
                         });

// --- .glink ------------------------------------------------------------------------------

struct loader {
  const char* name;
  const target_abi& (*abi)();
  std::vector<std::string> vk_flags;
  const char* root;
  const char* interpreter;
};

bool have_loader(const target_abi& abi, const loader& l) {
  return vktest::can_run(abi) && !vktest::absent(std::string(l.root) + l.interpreter);
}

// 32-bit Linux code for the elf32ppc emulation (the packaged loader's).
const target_abi& abi_linux32() {
  static const target_abi abi = [] {
    target_abi a = vktest::abi_ppc32();
    a.name = "ppc32_linux";
    a.triple = "powerpc-unknown-linux-gnu";
    a.vk_flags = {"-m", "elf32ppc"};
    return a;
  }();
  return abi;
}

struct glink_case {
  const char* name;
  const loader* ld;
  std::vector<std::string> lib_cflags;
  std::vector<std::string> prog_cflags;
  std::vector<std::string> link_flags;
  const char* start;  // the start file's source: the ABI's own when empty
  // .glink's FDE: its start and range against .glink's address and size
  // (the 64-bit resolver starts after the word at offset 0).
  uint64_t skip;
  // The instructions of the program's FDE; for the 32-bit PIC block the
  // advance depends on the size of .glink and is checked apart
  // (`advance_to_end`).
  std::vector<uint8_t> insns;
  bool advance_to_end;
  // The same for the library (position-independent in every case).
  std::vector<uint8_t> lib_insns;
  bool lib_advance_to_end;
  const char* warning;  // of the program's link, after "vk: "; none when NULL
};
void PrintTo(const glink_case& c, std::ostream* os) { *os << c.name; }

const loader kLE64{"le", vktest::abi_ppc64le, {"-m", "elf64ppc"}, "/usr/powerpc64le-linux-gnu",
                   "/lib64/ld64.so.2"};
const loader kBE64{"be_elfv1", vktest::abi_ppc64_elfv1, {"-m", "elf64ppc"},
                   "/usr/powerpc64-linux-gnu", "/lib64/ld64.so.1"};
const loader k32{"ppc32", abi_linux32, {}, "/usr/powerpc-linux-gnu", "/lib/ld.so.1"};

class GlinkUnwind : public testing::TestWithParam<glink_case> {};

// The resolver and call stubs of .glink get an FDE covering them in the
// program and in the library, listed in the search table; without the
// option they get none; the programs run with the loader.
TEST_P(GlinkUnwind, GlinkHasAFrame) {
  const glink_case& c = GetParam();
  const target_abi& abi = c.ld->abi();
  const bool big = big_endian(abi);
  vktest::scratch_dir dir;
  vktest::run({"mkdir", "-p", dir.file("lib")});
  const std::string lib_o = dir.file("lib.o");
  std::vector<std::string> lib_flags = {"-O1", "-funwind-tables"};
  lib_flags.insert(lib_flags.end(), c.lib_cflags.begin(), c.lib_cflags.end());
  run_result r = vktest::cc(abi, kFixtures + "lib.c", lib_o, lib_flags);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lib = dir.file("lib/libsu.so");
  std::vector<std::string> args = c.ld->vk_flags;
  args.insert(args.end(), {"-shared", "-soname", "libsu.so", "--eh-frame-hdr", "-Map",
                           lib + ".map", "-o", lib, lib_o});
  r = vktest::link(abi, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::vector<std::string> prog_flags = {"-O1", "-funwind-tables"};
  prog_flags.insert(prog_flags.end(), c.prog_cflags.begin(), c.prog_cflags.end());
  std::string start;
  if (c.start != nullptr) {
    start = dir.file("start.o");
    r = vktest::cc(abi, c.start, start, prog_flags);
    ASSERT_EQ(r.status, 0) << r.err;
  } else {
    start = vktest::start_object(dir, abi, c.prog_cflags);
    ASSERT_FALSE(start.empty());
  }
  const std::string prog_o = dir.file("prog.o");
  r = vktest::cc(abi, kFixtures + "prog.c", prog_o, prog_flags);
  ASSERT_EQ(r.status, 0) << r.err;

  for (const bool generated : {true, false}) {
    SCOPED_TRACE(generated ? "generated" : "none");
    const std::string prog = dir.file(generated ? "prog" : "prog_none");
    args = c.ld->vk_flags;
    args.insert(args.end(), c.link_flags.begin(), c.link_flags.end());
    args.insert(args.end(), {"-dynamic-linker", c.ld->interpreter, "--eh-frame-hdr", "-Map",
                             prog + ".map", "-o", prog, start, prog_o, lib});
    if (!generated) args.push_back("--no-vk-generated-unwind-info");
    r = vktest::link(abi, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning != nullptr ? vktest::vk_path() + ": " + c.warning + "\n" : "");

    std::vector<std::string> outputs = {prog};
    if (generated) outputs.push_back(lib);
    for (const std::string& out : outputs) {
      SCOPED_TRACE(out);
      const std::string map = vktest::read_file(out + ".map");
      const std::vector<placed> glink = map_sections(map, R"(\.glink)");
      ASSERT_EQ(glink.size(), 1u) << map;
      const frame_data frames = read_frames(out, big);
      const uint64_t start_at = glink[0].address + c.skip;
      const fde* f = fde_at(frames, start_at);
      if (!generated) {
        EXPECT_EQ(f, nullptr);
        continue;
      }
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->range, glink[0].size - c.skip);
      EXPECT_TRUE(listed(hdr_locations(out), start_at));
      EXPECT_EQ(frames.cies, 1u);
      const bool is_lib = out == lib;
      std::vector<uint8_t> want = is_lib ? c.lib_insns : c.insns;
      if ((is_lib ? c.lib_advance_to_end : c.advance_to_end) && !want.empty()) {
        // To the bcl of the lazy-resolution block, 56 bytes before the end.
        const uint64_t distance = glink[0].size - 56;
        ASSERT_LE(distance, 0xffu);
        want.insert(want.begin(), static_cast<uint8_t>(0x40 | distance / 4));
      }
      EXPECT_EQ(f->insns, want);
    }
    if (!have_loader(abi, *c.ld)) continue;
    run_result ran = vktest::run_on(
        abi, prog, {"-L", c.ld->root, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(ran.status, 37) << ran.err;
    EXPECT_EQ(ran.out, "dyn\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, GlinkUnwind,
    testing::Values(
        // ELFv2: the return address waits in r0 across the resolver's bcl.
        glink_case{"ppc64le",
                   &kLE64,
                   {"-fPIC"},
                   {"-fno-pic"},
                   {},
                   nullptr,
                   8,
                   {0x42, 0x09, 0x41, 0x00, 0x42, 0x06, 0x41},
                   false,
                   {0x42, 0x09, 0x41, 0x00, 0x42, 0x06, 0x41},
                   false,
                   nullptr},
        // --plt-localentry: calls of lib_leaf save no r2, the resolver
        // does, one instruction before its mflr.
        glink_case{"ppc64le_localentry",
                   &kLE64,
                   {"-fPIC"},
                   {"-fno-pic"},
                   {"--plt-localentry"},
                   nullptr,
                   8,
                   {0x43, 0x09, 0x41, 0x00, 0x42, 0x06, 0x41},
                   false,
                   {0x42, 0x09, 0x41, 0x00, 0x42, 0x06, 0x41},
                   false,
                   "warning: --plt-localentry is especially dangerous without ld.so support to "
                   "detect ABI violations"},
        // ELFv1: in r12, for four instructions.
        glink_case{"ppc64_elfv1",
                   &kBE64,
                   {"-fPIC"},
                   {"-fno-pic"},
                   {},
                   nullptr,
                   8,
                   {0x42, 0x09, 0x41, 0x0c, 0x44, 0x06, 0x41},
                   false,
                   {0x42, 0x09, 0x41, 0x0c, 0x44, 0x06, 0x41},
                   false,
                   nullptr},
        // 32-bit position-dependent: an FDE without instructions.
        glink_case{"ppc32_exec",
                   &k32,
                   {"-fPIC", "-msecure-plt"},
                   {"-fno-pic"},
                   {"--secure-plt"},
                   nullptr,
                   0,
                   {},
                   false,
                   {0x09, 0x41, 0x00, 0x44, 0x06, 0x41},
                   true,
                   nullptr},
        // 32-bit PIE: the PIC lazy-resolution block keeps the return
        // address in r0 around its bcl.
        glink_case{"ppc32_pie",
                   &k32,
                   {"-fPIC", "-msecure-plt"},
                   {"-fPIC", "-msecure-plt"},
                   {"-pie", "--secure-plt"},
                   "link/ppc32_dynamic/start_pie.c",
                   0,
                   {0x09, 0x41, 0x00, 0x44, 0x06, 0x41},
                   true,
                   {0x09, 0x41, 0x00, 0x44, 0x06, 0x41},
                   true,
                   nullptr}),
    [](const testing::TestParamInfo<glink_case>& i) { return std::string(i.param.name); });

// --- Call-frame instructions of the __tls_get_addr wrappers -----------------------------

std::vector<uint8_t> ops_of(const ppc64_stub_code& c, uint64_t offset, uint64_t size,
                            uint32_t* lr) {
  static uint8_t buf[128];
  static kam big{};
  big.target = &powerpc_elf64_fbsd_vec;
  ppc64_cfi_writer w;
  w.obfd = &big;
  w.base = buf;
  w.limit = sizeof buf;
  ppc64_stub_unwind_ops(w, c, offset, size, lr);
  EXPECT_FALSE(w.overflow);
  return std::vector<uint8_t>(buf, buf + w.pos);
}

// The wrapper that saves r4..r11 describes its frame from the instruction
// after the stdu to the one after the addi that pops it; the one that only
// saves r2 keeps the return address in the caller's frame across the
// bctrl; the bare one changes nothing.
TEST(StubUnwindOps, TlsWrappers) {
  ppc64_stub_code c{};
  c.type = ppc_stub_type{ppc_stub_plt_call, ppc_stub_toc, 0};
  c.tls_wrapper = true;
  c.tls_regsave = true;
  c.abi_v1 = false;
  uint32_t lr = 0;
  // 72 bytes of prologue, 4 of call sequence (ld, mtctr, bctrl), 52 of
  // epilogue: 136 bytes at offset 8.
  std::vector<uint8_t> regsave = {0x54,        // advance 80: after the stdu at 8 + 68
                                  0x0e, 0x60,  // CFA = r1 + 96
                                  0x11, 0x41, 0x7e,  // LR at CFA + 16
                                  0x84, 8, 0x85, 7, 0x86, 6, 0x87, 5, 0x88, 4, 0x89, 3, 0x8a, 2,
                                  0x8b, 1,
                                  0x4e,        // advance 56: after the addi
                                  0x0e, 0x00,  // CFA = r1
                                  0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb,
                                  0x42, 0x06, 0x41};
  EXPECT_EQ(ops_of(c, 8, 136, &lr), regsave);
  EXPECT_EQ(lr, 8u + 136 - 4);

  c.abi_v1 = true;
  lr = 0;
  std::vector<uint8_t> v1 = ops_of(c, 8, 136, &lr);
  ASSERT_EQ(v1.size(), regsave.size() + 1);
  EXPECT_EQ(std::vector<uint8_t>(v1.begin() + 1, v1.begin() + 4),
            (std::vector<uint8_t>{0x0e, 0x80, 0x01}));
  EXPECT_EQ(v1[8], 9);  // r4 at CFA - 72

  c.tls_regsave = false;
  c.type.r2save = 1;
  lr = 0;
  EXPECT_EQ(ops_of(c, 0, 80, &lr),
            (std::vector<uint8_t>{0x40 | 15, 0x11, 0x41, 0x7c, 0x44, 0x06, 0x41}));
  EXPECT_EQ(lr, 76u);

  c.type.r2save = 0;
  lr = 0;
  EXPECT_TRUE(ops_of(c, 0, 60, &lr).empty());
  EXPECT_EQ(lr, 0u);

  ppc64_cfi_writer w;
  ppc64_tls_desc_unwind_ops(w, true);
  EXPECT_EQ(w.pos, 37u);
  w.pos = 0;
  ppc64_tls_desc_unwind_ops(w, false);
  EXPECT_EQ(w.pos, 36u);
}

// Advances: one byte up to 255 bytes, then 1-, 2- and 4-byte operands in
// the output's byte order.
TEST(StubUnwindOps, AdvanceForms) {
  struct advance_case {
    uint64_t distance;
    std::vector<uint8_t> bytes;
  };
  for (const advance_case& a : {advance_case{8, {0x42}}, advance_case{252, {0x7f}},
                                advance_case{256, {0x02, 64}}, advance_case{1020, {0x02, 255}},
                                advance_case{1024, {0x03, 0x01, 0x00}},
                                advance_case{0x40000, {0x04, 0x00, 0x01, 0x00, 0x00}}}) {
    SCOPED_TRACE(a.distance);
    kam big{};
    big.target = &powerpc_elf64_fbsd_vec;
    kam little{};
    little.target = &powerpc_elf64_le_fbsd_vec;
    uint8_t b[8], l[8];
    ppc64_cfi_writer wb{&big, b, 0, sizeof b};
    ppc64_cfi_writer wl{&little, l, 0, sizeof l};
    ppc64_elf_eh_advance_op(wb, a.distance);
    ppc64_elf_eh_advance_op(wl, a.distance);
    EXPECT_EQ(std::vector<uint8_t>(b, b + wb.pos), a.bytes);
    std::vector<uint8_t> swapped = a.bytes;
    if (swapped.size() > 2) std::reverse(swapped.begin() + 1, swapped.end());
    EXPECT_EQ(std::vector<uint8_t>(l, l + wl.pos), swapped);
  }
}

}  // namespace
