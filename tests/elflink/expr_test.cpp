// Complex-relocation expressions: operators in their recognition order,
// signed and unsigned evaluation, symbol and section lookups, and the
// inputs that must fail cleanly (division by zero, unknown operators,
// undefined names, overlong or too deeply nested texts) rather than trap.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "elflink/elflink_fixture.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

// One row of the table: an expression, how to evaluate it, and either the value or the message and
// error code it must give. Rows that succeed leave report null, and the test does not read it for
// them.
struct expr_case {
  const char* text;
  bool is_signed;
  bool ok;
  kam_vma value;         // when ok
  const char* report;    // when !ok: what the library prints ("" for nothing)
  kam_error_type error;  // when !ok
};

constexpr kam_vma kAll = ~kam_vma{0};
constexpr kam_vma kMin = kam_vma{1} << 63;

// Operands after '#' are hexadecimal, and the number after 's' or 'S' is the length of the name
// that follows the colon. The addresses come from SetUp: foo is 0x1000, so adding #10 gives
// 0x1010; .bss starts at 0x2000 and is 0x100 long, so .bss.end is 0x2100. "0-" negates, so 0-:#7
// is kAll - 6 when read as unsigned, which is why its unsigned half is (kAll - 6) / 2 while the
// signed one is -3.
const expr_case kCases[] = {
    {"+:s3:foo,#10", false, true, 0x1010, nullptr, KAM_E_OK},
    {"+s3:foo,#10", true, true, 0x1010, nullptr, KAM_E_OK},
    {".", false, true, 0x400, nullptr, KAM_E_OK},
    {"-:.,s3:foo", false, true, kam_vma{0x400} - 0x1000, nullptr, KAM_E_OK},
    {"0-:#1", false, true, kAll, nullptr, KAM_E_OK},
    {"~#0", false, true, kAll, nullptr, KAM_E_OK},
    {"!#0", false, true, 1, nullptr, KAM_E_OK},
    {"!=:#1,#2", false, true, 1, nullptr, KAM_E_OK},
    {"<<:#1,#3f", false, true, kMin, nullptr, KAM_E_OK},
    {"<<:#1,#40", false, true, 0, nullptr, KAM_E_OK},
    {"<<:#1,#40", true, true, 0, nullptr, KAM_E_OK},
    {">>:#8000000000000000,#40", true, true, kAll, nullptr, KAM_E_OK},
    {">>:#8000000000000000,#40", false, true, 0, nullptr, KAM_E_OK},
    {">>:#8000000000000000,#3f", true, true, kAll, nullptr, KAM_E_OK},
    {">>:#8000000000000000,#3f", false, true, 1, nullptr, KAM_E_OK},
    {">>:#10,#ffffffffffffffff", true, true, 0, nullptr, KAM_E_OK},
    {"<=:#1,#1", false, true, 1, nullptr, KAM_E_OK},
    {"<:0-:#1,#1", true, true, 1, nullptr, KAM_E_OK},
    {"<:0-:#1,#1", false, true, 0, nullptr, KAM_E_OK},
    {">=:0-:#1,#1", false, true, 1, nullptr, KAM_E_OK},
    {"&&:#1,#0", false, true, 0, nullptr, KAM_E_OK},
    {"||:#0,#2", false, true, 1, nullptr, KAM_E_OK},
    {"&:#6,#3", false, true, 2, nullptr, KAM_E_OK},
    {"|:#6,#3", false, true, 7, nullptr, KAM_E_OK},
    {"^:#6,#3", false, true, 5, nullptr, KAM_E_OK},
    {"*:#ffffffffffffffff,#2", false, true, kAll - 1, nullptr, KAM_E_OK},
    {"/:0-:#7,#2", true, true, static_cast<kam_vma>(-3), nullptr, KAM_E_OK},
    {"%:0-:#7,#2", true, true, static_cast<kam_vma>(-1), nullptr, KAM_E_OK},
    {"/:0-:#7,#2", false, true, (kAll - 6) / 2, nullptr, KAM_E_OK},
    // The quotient that does not fit wraps; no trap.
    {"/:#8000000000000000,0-:#1", true, true, kMin, nullptr, KAM_E_OK},
    {"%:#8000000000000000,0-:#1", true, true, 0, nullptr, KAM_E_OK},
    {"/:#8000000000000000,0-:#1", false, true, 0, nullptr, KAM_E_OK},
    {"S8:.bss.end", false, true, 0x2100, nullptr, KAM_E_OK},
    {"S4:.bss", false, true, 0x2000, nullptr, KAM_E_OK},
    {"s3:loc", false, true, 0x2010, nullptr, KAM_E_OK},
    {"/:#5,#0", false, false, 0, "division by zero\n", KAM_E_BAD_VALUE},
    {"%:0-:#5,#0", true, false, 0, "division by zero\n", KAM_E_BAD_VALUE},
    {"s3:bar", false, false, 0, "undefined symbol reference in complex symbol: bar\n", KAM_E_BAD_VALUE},
    {"S4:.foo", false, false, 0, "undefined section reference in complex symbol: .foo\n",
     KAM_E_BAD_VALUE},
    {"?#1", false, false, 0, "unknown operator '?' in complex symbol\n", KAM_E_BAD_OPERATION},
    {"+:#1,", false, false, 0, "", KAM_E_BAD_OPERATION},
    {"+:#1", false, false, 0, "", KAM_E_BAD_OPERATION},
    {"", false, false, 0, "", KAM_E_BAD_OPERATION},
    {"s9:foo", false, false, 0, "", KAM_E_BAD_OPERATION},
    {"s99999:foo", false, false, 0, "", KAM_E_BAD_OPERATION},
};

class Expr : public testing::Test {
 protected:
  void SetUp() override {
    // The library state is reset before the fixture opens its output, so errors and settings left
    // by an earlier test do not reach this one.
    objtest::reset_library();
    fx = std::make_unique<link_fixture>();
    text = kam_create_section(fx->output, ".text");
    bss = kam_create_section(fx->output, ".bss");
    ASSERT_NE(bss, nullptr);
    // Address and size are set by hand since no layout runs here; the .bss and .bss.end rows
    // depend on both numbers.
    bss->vma = 0x2000;
    bss->size = 0x100;
    ASSERT_TRUE(_kam_generic_link_add_one_symbol(&fx->info, fx->output, "foo", KAM_SYM_GLOBAL, text,
                                                 0x1000, nullptr, false, false, nullptr));
    // "loc" lies in a section placed in the output's .bss.
    in_sec = kam_create_section(fx->output, ".bss.in");
    // The value of loc has to go through the output section: 0x2000 for .bss, plus output offset
    // 0, plus 0x10 inside the input section, gives the 0x2010 in the table.
    in_sec->output_section = bss;
    in_sec->output_offset = 0;
    ASSERT_TRUE(_kam_generic_link_add_one_symbol(&fx->info, fx->output, "loc", KAM_SYM_GLOBAL,
                                                 in_sec, 0x10, nullptr, false, false, nullptr));
  }
  void TearDown() override { fx.reset(); }

  // Evaluates one whole text with 0x400 as the value of '.'. The evaluator advances a cursor over
  // the characters, so the string has to outlive the call, which the reference parameter ensures.
  bool eval(const std::string& s, bool is_signed, kam_vma* v) {
    elf_complex_expr_context ctx{fx->output, &fx->info};
    const char* cursor = s.c_str();
    return elf_complex_expr_eval(v, &cursor, nullptr, &ctx, 0x400, nullptr, 0, is_signed);
  }

  std::unique_ptr<link_fixture> fx;
  asection* text = nullptr;
  asection* bss = nullptr;
  asection* in_sec = nullptr;
};

TEST_F(Expr, Table) {
  for (const expr_case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + (c.is_signed ? " signed" : " unsigned"));
    objtest::reporter_capture reports;
    // The error code is cleared for each row, so a code left by the previous row cannot satisfy
    // the check below.
    kam_set_error(KAM_E_OK);
    // A recognisable starting value shows whether a failed evaluation wrote to its result; failing
    // rows must leave 0xdead in place.
    kam_vma v = 0xdead;
    const bool ok = eval(c.text, c.is_signed, &v);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(reports.text, "");
    } else {
      EXPECT_EQ(v, 0xdeadu);  // never a partial result
      EXPECT_EQ(reports.text, c.report);
      EXPECT_EQ(kam_current_error(), c.error);
    }
  }
}

TEST_F(Expr, OverlongAndDeepTextsFailCleanly) {
  kam_vma v = 0;
  kam_set_error(KAM_E_OK);
  // Each '~' is a unary operator that nests one level, so the number of tildes sets both the
  // length and the depth of the text.
  EXPECT_FALSE(eval(std::string(5000, '~') + "#1", false, &v));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  // Within the length limit but nested beyond what any assembler writes.
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(eval(std::string(3000, '~') + "#1", false, &v));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  // A depth of 100 must still work. Complementing an even number of times cancels out, so the
  // result is the operand 1 again.
  EXPECT_TRUE(eval(std::string(100, '~') + "#1", false, &v));
  EXPECT_EQ(v, 1u);
}

}  // namespace
