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
  // Each register adds its own store or load, and control falls through to the row's last
  // register, whose step also adds the tail with the return. Entering at a higher register
  // therefore just drops leading instructions.
  std::string s;
  auto add = [&s](const std::string& l) { s += l + "\n"; };
  // Offset of the 8-byte slot of register n: 31 gives -8 and 14 gives -144.
  auto d = [](int n) { return std::to_string(n * 8 - 256); };
  const ppc64_savres_row& r = ppc64_savres_rows[row];
  const std::string prefix = r.prefix;
  for (int n = from; n <= r.last; ++n) {
    const bool last = n == r.last;
    const std::string N = std::to_string(n);
    if (prefix == "_savegpr0_") {
      add("std " + N + "," + d(n) + "(1)");
      // r0 holds the caller's return address here, and 16(1) is where the ABI saves the link
      // register.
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
      // These rows address the slots from r12 instead of r1 and leave the link register to the
      // caller, so the tail is a bare blr.
      add((prefix == "_savegpr1_" ? "std " : "ld ") + N + "," + d(n) + "(12)");
      if (last) add("blr");
    } else if (prefix == "_savefpr_") {
      add("stfd " + N + "," + d(n) + "(1)");
      if (last) add("std 0,16(1)\nblr");
    } else if (prefix == "._savef" || prefix == "._restf") {
      add((prefix == "._savef" ? "stfd " : "lfd ") + N + "," + d(n) + "(1)");
      if (last) add("blr");
    } else {
      // stvx and lvx take no displacement, so r12 is loaded with the offset of the 16-byte slot,
      // -16 for register 31, and added to the base in r0. Each register thus takes two
      // instructions.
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
  // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal form.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> out;
  static const std::regex enc(R"(encoding: \[([^\]]*)\])");
  // One match for each instruction, capturing the byte list between the brackets.
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), enc), end; it != end; ++it) {
    std::string bytes = (*it)[1];
    // Picks the two digits after each 0x, so [0xfa,0x81] gives fa and 81; stepping by 2 moves past
    // the prefix just found.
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
    // The longest and the shortest form of the row: all its registers, then the last one with the
    // tail.
    for (int from : {r.first, r.last}) {
      kam_byte buf[ppc64_sfpr_max_size];
      kam_byte* end = ppc64_savres_write_from(be, buf, row, from);
      std::vector<uint8_t> got(buf, end);
      EXPECT_EQ(got, encodings(row_assembly(row, from), dir_.path())) << "from " << from;
      // Only the full form counts towards the total, since the shorter one is a part of it.
      if (from == r.first) total += static_cast<uint32_t>(end - buf);
      kam_byte lbuf[ppc64_sfpr_max_size];
      kam_byte* lend = ppc64_savres_write_from(le, lbuf, row, from);
      // Fatal, because the loop below reads both buffers up to the big-endian length.
      ASSERT_EQ(lend - lbuf, end - buf);
      // Little-endian output has the same words in the same order, with the four bytes of each
      // reversed.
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
    // Expected names in the order of the stub object's section list, with repeated names kept.
    std::vector<std::string> names;
  };
  // .glink and .branch_lt each occur twice because two separate sections share the name. Only the
  // shared case gets .rela.branch_lt, and a relocatable link gets at most .sfpr.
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
    // The options must name the stub object before the set-up call, which creates its sections
    // there.
    params.stub_object = stub;
    params.save_restore_funcs = c.save_restore;
    ASSERT_TRUE(ppc64_elf_setup_stub_object(&info, &params));
    ppc_link_hash_table* htab = ppc64_link_table_of(&info);
    // The table keeps the caller's pointer, not a copy, so params has to live as long as the table
    // is used.
    EXPECT_EQ(htab->params, &params);
    std::vector<std::string> names;
    for (asection* s = stub->sections; s != nullptr; s = s->next) names.emplace_back(s->name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(htab->sfpr != nullptr, c.save_restore != 0);
    if (htab->sfpr != nullptr) {
      // Power 2 means 4 bytes, the size of one instruction.
      EXPECT_EQ(htab->sfpr->alignment_power, 2u);
      EXPECT_NE(htab->sfpr->flags & KAM_SEC_CODE, 0u);
    }
    // Skipped for the relocatable cases, which make no .glink.
    if (htab->glink != nullptr) {
      EXPECT_NE(htab->glink, htab->global_entry_glink);
      EXPECT_EQ(htab->glink->alignment_power, 3u);
      EXPECT_EQ(htab->global_entry_glink->alignment_power, 2u);
      EXPECT_NE(htab->branch_lt, htab->local_plt);
      // .branch_lt must stay writable.
      EXPECT_EQ(htab->branch_lt->flags & KAM_SEC_READONLY, 0u);
    }
    // The table goes first, since release still needs the open output.
    info.hash->release(out);
    kam_close_after_done(stub);
    kam_close_after_done(out);
  }
}

}  // namespace

namespace {

class Ppc64SaveRestore : public Ppc64Linkage {
 protected:
  void SetUp() override {
    Ppc64Linkage::SetUp();
    out_ = kam_open_for_writing(dir_.file("out").c_str(), "elf64-powerpc-freebsd");
    ASSERT_NE(out_, nullptr);
    ASSERT_TRUE(kam_assign_format(out_, kam_kind_object));
    stub_ = kam_open_for_writing(dir_.file("stub").c_str(), "elf64-powerpc-freebsd");
    ASSERT_NE(stub_, nullptr);
    ASSERT_TRUE(kam_assign_format(stub_, kam_kind_object));
    other_ = kam_open_for_writing(dir_.file("other").c_str(), "elf64-powerpc-freebsd");
    ASSERT_TRUE(kam_assign_format(other_, kam_kind_object));
    info_.output = out_;
    info_.output_kind = kam_output_exec;
    info_.hash = out_->target->new_link_table(out_);
    ASSERT_NE(info_.hash, nullptr);
    params_ = ppc64_link_options_defaults(1);
    params_.stub_object = stub_;
    params_.save_restore_funcs = 1;
    ASSERT_TRUE(ppc64_elf_setup_stub_object(&info_, &params_));
    htab_ = ppc64_link_table_of(&info_);
  }
  void TearDown() override {
    // Null when SetUp stopped before making the table.
    if (info_.hash != nullptr) info_.hash->release(out_);
    for (kam* k : {stub_, other_, out_})
      if (k != nullptr) kam_close_after_done(k);
    Ppc64Linkage::TearDown();
  }
  // Without create, an unknown name gives null and adds nothing, so tests can check that a symbol
  // was never made.
  kam_link_hash_entry* find(const char* name, bool create = false) {
    return kam_link_symbol_find(info_.hash, name, create, true, false);
  }
  // Leaves the entry as a link does when an object uses the name and nothing has defined it yet.
  void reference(const char* name) { find(name, true)->type = link_sym_undefined; }
  kam_link_info info_{};
  ppc64_link_options params_{};
  ppc_link_hash_table* htab_ = nullptr;
  kam* out_ = nullptr;
  kam* stub_ = nullptr;
  kam* other_ = nullptr;
};

TEST_F(Ppc64SaveRestore, OnlyReferencedRowsFromTheFirstReferencedRegister) {
  reference("_restgpr0_30");
  reference("_savegpr0_20");
  asection* elsewhere = kam_create_section_with_flags(other_, ".text", KAM_SEC_CODE);
  // A definition from another object, inside the range that the reference to _savegpr0_20 pulls
  // in; it must survive.
  kam_link_hash_entry* own = find("_savegpr0_25", true);
  own->type = link_sym_defined;
  own->def_section = elsewhere;
  own->def_value = 0x40;
  // Code is appended at the section's current size, so a sizing run starts from zero.
  htab_->sfpr->size = 0;
  for (int row = 0; row < ppc64_savres_row_count; ++row)
    ASSERT_TRUE(ppc64_elf_define_save_restore_symbol(&info_, row, nullptr));

  // _savegpr0_20.._31 (row 0 from 20), then _restgpr0_30/31 (row 2).
  kam_byte want[ppc64_sfpr_max_size];
  // Twelve stores for registers 20 to 31 plus the two-instruction tail make 14 words, so row0 is
  // 56. The second write continues at the returned end and adds 5 words, 76 bytes in all.
  kam_byte* end = ppc64_savres_write_from(out_, want, 0, 20);
  const uint64_t row0 = static_cast<uint64_t>(end - want);
  end = ppc64_savres_write_from(out_, end, 2, 30);
  ASSERT_EQ(htab_->sfpr->size, static_cast<uint64_t>(end - want));
  EXPECT_EQ(memcmp(htab_->sfpr->contents, want, htab_->sfpr->size), 0);
  for (int reg = 14; reg <= 31; ++reg) {
    std::string name = "_savegpr0_" + std::to_string(reg);
    kam_link_hash_entry* h = find(name.c_str());
    SCOPED_TRACE(name);
    if (reg < 20) {
      EXPECT_EQ(h, nullptr);
    } else if (reg == 25) {
      // The object's own definition is kept, but the store for register 25 is still written, as
      // entries at 20 to 24 fall through it. So _savegpr0_26 stays at 24.
      EXPECT_EQ(h->def_section, elsewhere);
      EXPECT_EQ(h->def_value, 0x40u);
    } else {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->def_section, htab_->sfpr);
      EXPECT_EQ(h->def_value, static_cast<uint64_t>(4 * (reg - 20)));
    }
  }
  EXPECT_EQ(find("_restgpr0_29"), nullptr);
  EXPECT_EQ(find("_restgpr0_30")->def_value, row0);
  EXPECT_EQ(find("_restgpr0_31")->def_value, row0 + 4);
  EXPECT_EQ(find("_savefpr_14"), nullptr);

  // A stub section ending in a copy of .sfpr names the copies.
  asection* stubsec = kam_create_section_with_flags(stub_, ".stub", KAM_SEC_CODE);
  // The copy is taken to be the last part of the stub section, so it starts at size minus .sfpr's
  // size, here 0x100.
  stubsec->size = 0x100 + htab_->sfpr->size;
  ASSERT_TRUE(ppc64_elf_define_save_restore_symbol(&info_, 2, stubsec));
  char copy[64];
  // The section id as eight hex digits keeps the names of copies in different stub sections apart.
  snprintf(copy, sizeof copy, "%08x._restgpr0_31", stubsec->id);
  kam_link_hash_entry* c = find(copy);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->def_section, stubsec);
  // 0x100 + 56 + 4 is 0x13c.
  EXPECT_EQ(c->def_value, 0x100 + row0 + 4);

  // Sizing again from an empty .sfpr writes the same code and symbols.
  htab_->sfpr->size = 0;
  for (int row = 0; row < ppc64_savres_row_count; ++row)
    ASSERT_TRUE(ppc64_elf_define_save_restore_symbol(&info_, row, nullptr));
  ASSERT_EQ(htab_->sfpr->size, static_cast<uint64_t>(end - want));
  EXPECT_EQ(memcmp(htab_->sfpr->contents, want, htab_->sfpr->size), 0);
  EXPECT_EQ(find("_restgpr0_30")->def_value, row0);
  // Without emptying it first, the writes stop at the buffer's end.
  bool ok = true;
  // Each pass appends row 0 again, 56 bytes a time, until a call reports that the buffer is full;
  // the limit of 32 ends the loop should none do so.
  for (int pass = 0; pass < 32 && ok; ++pass)
    ok = ppc64_elf_define_save_restore_symbol(&info_, 0, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_LE(htab_->sfpr->size, ppc64_sfpr_max_size);
}

}  // namespace
