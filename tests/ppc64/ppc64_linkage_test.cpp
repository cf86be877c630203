// The linkage sections of the stub object and the register save/restore
// code: every row's words against llvm-mc's encodings of the same
// instructions, in both byte orders, and the sections made per output
// kind.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_linkage.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

class Ppc64Linkage : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
  vktest::scratch_dir dir_;
};

// The assembly of one row entered at register FROM.
std::string row_assembly(int row, int from) {
  std::string s;
  auto add = [&s](const std::string& l) { s += l + "\n"; };
  auto d = [](int n) { return std::to_string(n * 8 - 256); };
  const ppc64_savres_row& r = ppc64_savres_rows[row];
  const std::string prefix = r.prefix;
  for (int n = from; n <= r.last; ++n) {
    const bool last = n == r.last;
    const std::string N = std::to_string(n);
    if (prefix == "_savegpr0_") {
      add("std " + N + "," + d(n) + "(1)");
      if (last) add("std 0,16(1)\nblr");
    } else if (prefix == "_restgpr0_" || prefix == "_restfpr_") {
      const char* op = prefix == "_restgpr0_" ? "ld " : "lfd ";
      if (!last) {
        add(op + N + "," + d(n) + "(1)");
      } else if (n == 29) {
        add("ld 0,16(1)");
        add(std::string(op) + "29,-24(1)\nmtlr 0");
        add(std::string(op) + "30,-16(1)");
        add(std::string(op) + "31,-8(1)\nblr");
      } else {
        add("ld 0,16(1)");
        add(std::string(op) + "31,-8(1)\nmtlr 0\nblr");
      }
    } else if (prefix == "_savegpr1_" || prefix == "_restgpr1_") {
      add((prefix == "_savegpr1_" ? "std " : "ld ") + N + "," + d(n) + "(12)");
      if (last) add("blr");
    } else if (prefix == "_savefpr_") {
      add("stfd " + N + "," + d(n) + "(1)");
      if (last) add("std 0,16(1)\nblr");
    } else if (prefix == "._savef" || prefix == "._restf") {
      add((prefix == "._savef" ? "stfd " : "lfd ") + N + "," + d(n) + "(1)");
      if (last) add("blr");
    } else {
      add("li 12," + std::to_string(n * 16 - 512));
      add((prefix == "_savevr_" ? "stvx " : "lvx ") + N + ",12,0");
      if (last) add("blr");
    }
  }
  return s;
}

// The big-endian words llvm-mc gives for TEXT.
std::vector<uint8_t> encodings(const std::string& text, const std::string& dir) {
  const std::string src = dir + "/row.s";
  vktest::write_file(src, text);
  auto r = vktest::run({"llvm-mc", "-triple=powerpc64-unknown-freebsd15.1", "--show-encoding", src});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> out;
  static const std::regex enc(R"(encoding: \[([^\]]*)\])");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), enc), end; it != end; ++it) {
    std::string bytes = (*it)[1];
    for (size_t at = 0; (at = bytes.find("0x", at)) != std::string::npos; at += 2)
      out.push_back(static_cast<uint8_t>(std::stoul(bytes.substr(at + 2, 2), nullptr, 16)));
  }
  return out;
}

TEST_F(Ppc64Linkage, SaveRestoreCodeMatchesTheAssembler) {
  // The writers need only the output's byte order.
  kam big{};
  big.target = &powerpc_elf64_fbsd_vec;
  kam little{};
  little.target = &powerpc_elf64_le_fbsd_vec;
  kam* be = &big;
  kam* le = &little;
  uint32_t total = 0;
  for (int row = 0; row < ppc64_savres_row_count; ++row) {
    const ppc64_savres_row& r = ppc64_savres_rows[row];
    SCOPED_TRACE(r.prefix + std::to_string(r.first));
    for (int from : {r.first, r.last}) {
      kam_byte buf[ppc64_sfpr_max_size];
      kam_byte* end = ppc64_savres_write_from(be, buf, row, from);
      std::vector<uint8_t> got(buf, end);
      EXPECT_EQ(got, encodings(row_assembly(row, from), dir_.path())) << "from " << from;
      if (from == r.first) total += static_cast<uint32_t>(end - buf);
      kam_byte lbuf[ppc64_sfpr_max_size];
      kam_byte* lend = ppc64_savres_write_from(le, lbuf, row, from);
      ASSERT_EQ(lend - lbuf, end - buf);
      for (long i = 0; i < end - buf; i += 4)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(lbuf[i + j], buf[i + 3 - j]);
    }
  }
  // The buffer holds every function of every row.
  EXPECT_EQ(total, ppc64_sfpr_max_size);
}

TEST_F(Ppc64Linkage, StubObjectSections) {
  struct kind_case {
    const char* what;
    unsigned kind;
    int save_restore;
    bool no_unwind;
    std::vector<std::string> names;
  };
  const kind_case cases[] = {
      {"executable", kam_output_exec, 1, false,
       {".sfpr", ".glink", ".glink", ".eh_frame", ".iplt", ".rela.iplt", ".branch_lt",
        ".branch_lt"}},
      {"shared, no unwind info, no .sfpr", kam_output_shared, 0, true,
       {".glink", ".glink", ".iplt", ".rela.iplt", ".branch_lt", ".branch_lt",
        ".rela.branch_lt", ".rela.branch_lt"}},
      {"relocatable", kam_output_relocatable, 1, false, {".sfpr"}},
      {"relocatable without .sfpr", kam_output_relocatable, 0, false, {}},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.what);
    kam* out = kam_open_for_writing(dir_.file("out").c_str(), "elf64-powerpc-freebsd");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(kam_assign_format(out, kam_kind_object));
    kam* stub = kam_open_for_writing(dir_.file("stub").c_str(), "elf64-powerpc-freebsd");
    ASSERT_NE(stub, nullptr);
    ASSERT_TRUE(kam_assign_format(stub, kam_kind_object));
    kam_link_info info{};
    info.output_kind = c.kind;
    info.no_generated_unwind_info = c.no_unwind;
    info.hash = out->target->new_link_table(out);
    ASSERT_NE(info.hash, nullptr);
    ppc64_link_options params = ppc64_link_options_defaults(1);
    params.stub_object = stub;
    params.save_restore_funcs = c.save_restore;
    ASSERT_TRUE(ppc64_elf_setup_stub_object(&info, &params));
    ppc_link_hash_table* htab = ppc64_link_table_of(&info);
    EXPECT_EQ(htab->params, &params);
    std::vector<std::string> names;
    for (asection* s = stub->sections; s != nullptr; s = s->next) names.emplace_back(s->name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(htab->sfpr != nullptr, c.save_restore != 0);
    if (htab->sfpr != nullptr) {
      EXPECT_EQ(htab->sfpr->alignment_power, 2u);
      EXPECT_NE(htab->sfpr->flags & KAM_SEC_CODE, 0u);
    }
    if (htab->glink != nullptr) {
      EXPECT_NE(htab->glink, htab->global_entry_glink);
      EXPECT_EQ(htab->glink->alignment_power, 3u);
      EXPECT_EQ(htab->global_entry_glink->alignment_power, 2u);
      EXPECT_NE(htab->branch_lt, htab->local_plt);
      EXPECT_EQ(htab->branch_lt->flags & KAM_SEC_READONLY, 0u);
    }
    info.hash->release(out);
    kam_close_after_done(stub);
    kam_close_after_done(out);
  }
}

}  // namespace
