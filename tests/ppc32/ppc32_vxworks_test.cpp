// The VxWorks variant of the PowerPC32 backend, through its backend
// record and its library entry points: checks on outputs and symbols the
// tests build themselves.  Whole dynamic links are in
// vxworks_dynamic_test.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf_vxworks.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

class Ppc32Vxworks : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }

  kam* output() {
    kam* out = kam_open_for_writing(dir_.file("out").c_str(), "elf32-powerpc");
    EXPECT_NE(out, nullptr);
    if (out != nullptr) {
      EXPECT_TRUE(kam_assign_format(out, kam_kind_object));
    }
    return out;
  }

  vktest::scratch_dir dir_;
};

TEST_F(Ppc32Vxworks, PltIsAnOrdinarySectionThere) {
  kam* out = output();
  ASSERT_NE(out, nullptr);
  asection* plt = kam_create_section_with_flags(out, ".plt", 0);
  asection* sdata = kam_create_section_with_flags(out, ".sdata", 0);
  ASSERT_NE(plt, nullptr);
  ASSERT_NE(sdata, nullptr);
  const elf_special_section* vx = ppc32_elf_vxworks_backend.find_special_section(out, plt);
  const elf_special_section* plain = ppc32_elf_backend.find_special_section(out, plt);
  ASSERT_NE(plain, nullptr);
  // The PowerPC32 .plt is a no-bits section; the VxWorks one is whatever
  // the generic ELF rules say (none for .plt).
  EXPECT_EQ(plain->type, static_cast<uint32_t>(SHT_NOBITS));
  EXPECT_TRUE(vx == nullptr || vx->type != SHT_NOBITS);
  // Other names keep the PowerPC32 rules.
  EXPECT_EQ(ppc32_elf_vxworks_backend.find_special_section(out, sdata),
            ppc32_elf_backend.find_special_section(out, sdata));
  kam_close_after_done(out);
}

TEST_F(Ppc32Vxworks, GotTableSymbolsAreWeakForPicAndLibraries) {
  kam* out = output();
  ASSERT_NE(out, nullptr);
  struct {
    const char* name;
    bool pic;
    bool weak;
  } cases[] = {{"__GOTT_BASE__", true, true},
               {"__GOTT_INDEX__", true, true},
               {"__GOTT_BASE__", false, false},
               {"__GOTT_BASEX", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.pic ? " pic" : ""));
    kam_link_info info{};
    info.output = out;
    info.output_kind = c.pic ? kam_output_shared : kam_output_exec;
    Elf_Internal_Sym sym{};
    sym.st_info = (STB_GLOBAL << 4) | STT_NOTYPE;
    flagword flags = KAM_SYM_GLOBAL;
    ASSERT_TRUE(vxworks_elf_note_gott_symbol(out, &info, &sym, c.name, &flags));
    EXPECT_EQ(sym.st_info >> 4, c.weak ? STB_WEAK : STB_GLOBAL);
    EXPECT_EQ((flags & KAM_SYM_WEAK) != 0, c.weak);
  }
  // Written out, an undefined weak one is global again.
  kam_link_hash_entry h{};
  h.type = link_sym_weak_undefined;
  Elf_Internal_Sym sym{};
  sym.st_info = (STB_WEAK << 4) | STT_NOTYPE;
  EXPECT_EQ(vxworks_elf_hide_gott_symbol(nullptr, "__GOTT_INDEX__", &sym, nullptr, &h), 1);
  EXPECT_EQ(sym.st_info >> 4, STB_GLOBAL);
  sym.st_info = (STB_WEAK << 4) | STT_NOTYPE;
  vxworks_elf_hide_gott_symbol(nullptr, "other", &sym, nullptr, &h);
  EXPECT_EQ(sym.st_info >> 4, STB_WEAK);
  kam_close_after_done(out);
}

TEST_F(Ppc32Vxworks, TlsTagsDescribeTheirSections) {
  kam* out = output();
  ASSERT_NE(out, nullptr);
  asection* data = kam_create_section_with_flags(out, ".tls_data", KAM_SEC_ALLOC);
  ASSERT_NE(data, nullptr);
  data->vma = 0x10020;
  data->size = 0x44;
  data->alignment_power = 3;
  struct {
    int64_t tag;
    bool owned;
    uint64_t value;
  } cases[] = {{DT_VXWORKS_TLS_DATA_START, true, 0x10020},
               {DT_VXWORKS_TLS_DATA_SIZE, true, 0x44},
               {DT_VXWORKS_TLS_DATA_ALIGN, true, 8},
               // No .tls_vars: owned, left as it was.
               {DT_VXWORKS_TLS_VARS_START, true, 77},
               {DT_VXWORKS_TLS_VARS_SIZE, true, 77},
               {0x60000014, false, 77},
               {0, false, 77}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Elf_Internal_Dyn dyn{c.tag, 77};
    EXPECT_EQ(vxworks_elf_finish_tls_tag(out, &dyn), c.owned);
    EXPECT_EQ(dyn.d_un, c.value);
  }
  kam_close_after_done(out);
}

}  // namespace

namespace {

TEST_F(Ppc32Vxworks, UnloadedPltRelocationsLinkToTheSymbolTableAndPlt) {
  // An output written through the VxWorks vector (not offered by name, so
  // the handle is switched to it as its emulation's output would be).
  const std::string path = dir_.file("vx");
  kam* out = kam_open_for_writing(path.c_str(), "elf32-powerpc");
  ASSERT_NE(out, nullptr);
  out->target = &powerpc_elf32_vxworks_vec;
  ASSERT_TRUE(kam_assign_format(out, kam_kind_object));
  asection* plt = kam_create_section_with_flags(
      out, ".plt", KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_CODE);
  asection* unloaded = kam_create_section_with_flags(
      out, ".rela.plt.unloaded", KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY);
  ASSERT_NE(plt, nullptr);
  ASSERT_NE(unloaded, nullptr);
  ASSERT_TRUE(kam_assign_section_size(plt, 32));
  ASSERT_TRUE(kam_assign_section_size(unloaded, 24));
  const unsigned char zeros[32] = {};
  ASSERT_TRUE(kam_put_section_data(out, plt, zeros, 0, 32));
  ASSERT_TRUE(kam_put_section_data(out, unloaded, zeros, 0, 24));
  ASSERT_TRUE(kam_finish_and_close(out));
  vktest::run_result r = vktest::run({"llvm-readelf", "-S", path});
  EXPECT_EQ(r.err, "");
  // sh_info: .plt's index (1); sh_link: the symbol table's (none here).
  const size_t at = r.out.find(".rela.plt.unloaded RELA ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find(" 0c      0   1  1"), std::string::npos) << line;
}

}  // namespace
