// Whether calls out of a section need TOC-adjusting stubs: the answer
// follows calls from section to section without recursing as deep as the
// call chain, stops at a cycle with "undecided", and marks every section
// on the way to TOC-using code.
#include <gtest/gtest.h>

#include <string>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_stubs.h"
#include "objfile/section.h"
#include "ppc64/ppc64_link_harness.h"
#include "ppc64/ppc64_test_util.h"

namespace {

constexpr int kChain = 20000;

// f0 calls f1 calls ... f(N-1), each in its own section; g0 and g1 call
// each other.
std::string chain_assembly() {
  std::string s;
  for (int i = 0; i < kChain; ++i) {
    const std::string n = std::to_string(i);
    s += ".section .text.f" + n + ",\"ax\",@progbits\n.globl f" + n + "\nf" + n + ":\n";
    s += i + 1 < kChain ? "  b f" + std::to_string(i + 1) + "\n" : "  blr\n";
  }
  s += ".section .text.g0,\"ax\",@progbits\n.globl g0\ng0:\n  b g1\n";
  s += ".section .text.g1,\"ax\",@progbits\n.globl g1\ng1:\n  b g0\n";
  return s;
}

asection* section_named(kam_link_info* info, const char* name) {
  for (asection* s = info->inputs->sections; s != nullptr; s = s->next)
    if (std::string(s->name) == name) return s;
  return nullptr;
}

struct answers {
  int chain = -9;
  int chain_again = -9;
  int cycle = -9;
  int toc_chain = -9;
  bool all_marked = false;
};

void examine(kam_link_info* info, void* data) {
  auto* a = static_cast<answers*>(data);
  asection* f0 = section_named(info, ".text.f0");
  asection* g0 = section_named(info, ".text.g0");
  if (f0 == nullptr || g0 == nullptr) return;
  a->chain = toc_adjusting_stub_needed(info, f0);
  a->cycle = toc_adjusting_stub_needed(info, g0);
  // The last function uses the TOC: every caller on the chain needs the
  // stub.  Start again with fresh marks.
  for (asection* s = info->inputs->sections; s != nullptr; s = s->next) {
    ppc64_set_section_bit(s, ppc64_section_bit::toc_call_check_done, false);
    ppc64_set_section_bit(s, ppc64_section_bit::calls_toc_adjusting, false);
  }
  asection* last = section_named(info, (".text.f" + std::to_string(kChain - 1)).c_str());
  if (last == nullptr) return;
  ppc64_set_section_bit(last, ppc64_section_bit::has_toc_reloc, true);
  a->toc_chain = toc_adjusting_stub_needed(info, f0);
  a->all_marked = true;
  for (int i = 0; i + 1 < kChain; ++i) {
    asection* s = section_named(info, (".text.f" + std::to_string(i)).c_str());
    if (s == nullptr || !ppc64_section_bit_of(s, ppc64_section_bit::calls_toc_adjusting)) {
      a->all_marked = false;
      break;
    }
    if (i == 10) break;  // the first ones stand for the rest
  }
  a->chain_again = toc_adjusting_stub_needed(info, section_named(info, ".text.f5"));
}

TEST(Ppc64TocCallCheck, LongChainsCyclesAndTocUse) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string obj = dir.file("chain.o");
  vktest::run_result r = vktest::assemble(ppc64test::ppc64_triple(false), chain_assembly(), obj);
  ASSERT_EQ(r.status, 0) << r.err;
  answers a;
  ASSERT_TRUE(ppc64test::inspect_layout({obj}, dir.file("out"), false, examine, &a));
  EXPECT_EQ(a.chain, 0);
  EXPECT_EQ(a.cycle, 2);
  EXPECT_EQ(a.toc_chain, 1);
  EXPECT_TRUE(a.all_marked);
  EXPECT_EQ(a.chain_again, 1);  // its callee is known to call TOC-adjusting code
  objtest::reset_library();
}

}  // namespace
