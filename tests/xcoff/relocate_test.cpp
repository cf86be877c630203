// Relocating XCOFF input sections: the branch calculator's TOC-restore
// rewrites, absolute branches and far calls without a stub, the size byte
// of R_POS, and the relocator's refusals of damaged relocations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

using xtest::builder;

// Builds a link of one small object and runs hand-made relocations through
// xcoff_ppc_relocate_section, then compares the patched words. reloc_env owns the link: its
// constructor writes the object, reads it back and places its csect, define_callee says where the
// target lies, and relocate patches a buffer in place. What a branch turns into depends on how the
// target was defined before that call. The stub test adds passes around it, in the order size,
// relocate, write. The tests share g_overflows, so one that reads it sets it to zero first.
constexpr uint32_t kBl = 0x48000001;
constexpr uint32_t kNop = 0x60000000;
// This is lwz r2,20(r1): it reloads the TOC pointer from its save slot in the 32-bit stack frame.
constexpr uint32_t kTocRestore32 = 0x80410014;
// cror 15,15,15 has no effect when run. It can hold the place after a call just as kNop does.
constexpr uint32_t kCror15 = 0x4def7b82;
constexpr kam_vma kOutBase = 0x10000000;
// With kOutBase this puts the first word of the csect at 0x10000100, the address from which the
// reach of a branch is measured below.
constexpr kam_vma kCsectOffset = 0x100;

// Counts the overflow reports.
int g_overflows = 0;
// The parameters match the on_reloc_overflow callback. An overflow is only counted, so a test can
// tell it apart from a relocation that is refused.
void note_overflow(kam_link_info*, kam_link_hash_entry*, const char*, const char*, kam_vma, kam*,
                   asection*, kam_vma) {
  g_overflows++;
}

// An XCOFF link of one object: csect "code" of 16 bytes in .text and an
// external reference "callee", with the code csect placed at
// kOutBase + kCsectOffset.
struct reloc_env {
  vktest::scratch_dir dir;
  kam* out = nullptr;
  kam* in = nullptr;
  kam_link_callback_table callbacks{};
  kam_link_info info{};
  asection* code = nullptr;
  xcoff_link_hash_entry* callee = nullptr;
  // One zeroed entry for each raw symbol table entry. A relocation therefore sees a symbol value
  // of 0 unless the test fills one in.
  std::vector<internal_syment> syms;

  // The order matters: the output and its hash table must exist before the input's symbols are
  // added, and the entries for "code" and "callee" can be looked up only after that.
  reloc_env() {
    objtest::reset_library();
    builder b;
    builder::section text;
    text.name = ".text";
    text.flags = STYP_TEXT;
    text.data = std::vector<uint8_t>(16, 0);
    b.sections = {text};
    builder::symbol c;
    c.name = "code";
    c.scnum = 1;
    c.sclass = C_EXT;
    // The low three bits hold the symbol type and the bits above them the alignment as a power of
    // two, so 2 << 3 asks for 4-byte alignment.
    c.auxes = {b.csect_aux(16, XTY_SD | (2 << 3), XMC_PR)};
    b.add(c);
    builder::symbol e;
    e.name = "callee";
    e.sclass = C_EXT;
    e.auxes = {b.csect_aux(0, XTY_ER, XMC_PR)};
    b.add(e);
    const std::string path = dir.file("in.o");
    xtest::write(path, b.bytes());

    out = kam_open_for_writing("/dev/null", "aixcoff-rs6000");
    EXPECT_TRUE(kam_assign_format(out, kam_kind_object));
    callbacks.on_reloc_overflow = note_overflow;
    info.callbacks = &callbacks;
    info.output = out;
    info.hash = out->target->new_link_table(out);
    in = kam_open_for_reading(path.c_str(), nullptr);
    EXPECT_TRUE(kam_recognize_format(in, kam_kind_object));
    EXPECT_TRUE(in->target->add_link_symbols(in, &info)) << kam_error_text(kam_current_error());
    code = kam_link_symbol_find(info.hash, "code", false, false, false)->def_section;
    // The cast relies on the table having been made by the output's own XCOFF target, whose
    // entries begin with the generic link entry.
    callee = reinterpret_cast<xcoff_link_hash_entry*>(
        kam_link_symbol_find(info.hash, "callee", false, false, false));
    asection* osec = kam_create_section(out, ".text");
    osec->vma = kOutBase;
    // The relocator computes addresses from the output section and offset. A real link would have
    // set both while laying out the output.
    code->output_section = osec;
    code->output_offset = kCsectOffset;
    syms.assign(xcoff_data(in)->raw_syment_count, internal_syment{});
  }
  // The hash table is released through the output handle, so this has to happen before the output
  // is closed.
  ~reloc_env() {
    kam_close_after_done(in);
    info.hash->release(out);
    kam_close_after_done(out);
  }
  // Writes the definition straight into the hash entry, as if another input had supplied it. The
  // value is an offset within sec, not an address.
  void define_callee(asection* sec, kam_vma value, uint8_t smclas) {
    callee->root.type = link_sym_defined;
    callee->root.def_section = sec;
    callee->root.def_value = value;
    callee->storage_class = smclas;
  }
  // The relocator gets no count with the array and reads it from the section, so reloc_count is
  // set on each call. The relocations are taken by value, which keeps the caller's list as it was,
  // while contents is changed in place.
  bool relocate(std::vector<uint8_t>& contents, std::vector<internal_reloc> relocs) {
    code->reloc_count = static_cast<uint32_t>(relocs.size());
    return xcoff_ppc_relocate_section(out, &info, in, code, contents.data(), relocs.data(),
                                      syms.data(), xcoff_data(in)->csects);
  }
};

// Stores each word with its high byte first, the byte order of XCOFF.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> b;
  for (uint32_t w : ws) {
    b.push_back(static_cast<uint8_t>(w >> 24));
    b.push_back(static_cast<uint8_t>(w >> 16));
    b.push_back(static_cast<uint8_t>(w >> 8));
    b.push_back(static_cast<uint8_t>(w));
  }
  return b;
}

uint32_t word_at(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(xtest::get32(b, off));
}

// Auxiliary entries take up indexes too: "code" is 0, its csect entry 1, "callee" 2 and its csect
// entry 3.
constexpr uint32_t kCallee = 2;  // symbol index of "callee"

// A call through glink code returns with another module's TOC pointer in r2, so the no-op after it
// must become a reload. A call to an ordinary function needs none, so a reload there becomes a
// no-op. A word that is neither is left alone.
TEST(XcoffRelocate, BranchRewritesTheWordAfterACall) {
  struct branch_case {
    const char* name;
    uint8_t smclas;
    const char* entry_name;  // renames the target ("._ptrgl")
    uint64_t vaddr;          // the call's address in the csect
    uint32_t after;          // the word after the call
    uint32_t want_after;
  };
  const branch_case cases[] = {
      {"glink, nop", XMC_GL, nullptr, 0, kNop, kTocRestore32},
      {"glink, cror 15", XMC_GL, nullptr, 0, kCror15, kTocRestore32},
      {"glink, other word", XMC_GL, nullptr, 0, 0x7c0802a6, 0x7c0802a6},
      {"function, TOC restore", XMC_PR, nullptr, 0, kTocRestore32, kNop},
      {"function, nop", XMC_PR, nullptr, 0, kNop, kNop},
      {"._ptrgl of any class", XMC_PR, "._ptrgl", 0, kNop, kTocRestore32},
      // The next word would lie past the end of the section.
      {"last word", XMC_GL, nullptr, 12, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reloc_env env;
    const kam_vma target_off = 0x40;
    env.define_callee(env.code, target_off, c.smclas);
    // Swaps the name without moving the entry in the hash table. That is enough here because the
    // relocation finds its target by symbol index.
    if (c.entry_name != nullptr) env.callee->root.root.string = c.entry_name;
    std::vector<uint8_t> contents = words({0, 0, 0, 0});
    // An unrelocated branch holds the distance from the call to address 0. For a call at 12 this
    // is -12, or 0x3fffff4 in the field, and relocation makes it 0x40 - 12 = 0x34.
    const uint32_t site_field = static_cast<uint32_t>(-c.vaddr) & 0x3fffffc;
    xtest::put32(contents, c.vaddr, kBl | site_field);
    if (c.vaddr + 8 <= 16) xtest::put32(contents, c.vaddr + 4, c.after);
    // A relocation reads as address, symbol index, type, size byte, then a last member left at 0.
    // The size byte is the bit length less one, so 25 means the 26-bit branch field.
    ASSERT_TRUE(env.relocate(contents, {{c.vaddr, kCallee, 0x0a, 25, 0}}));
    // The displacement reaches the target csect offset from the call.
    EXPECT_EQ(word_at(contents, c.vaddr), kBl | ((target_off - c.vaddr) & 0x3fffffc));
    if (c.vaddr + 8 <= 16) {
      EXPECT_EQ(word_at(contents, c.vaddr + 4), c.want_after);
    }
  }
}

TEST(XcoffRelocate, AbsoluteTargetsFarCallsAndUndefinedTargets) {
  {
    SCOPED_TRACE("absolute target");
    reloc_env env;
    env.define_callee(kam_abs_section(), 0x1000, XMC_XO);
    std::vector<uint8_t> contents = words({kBl | (static_cast<uint32_t>(-4) & 0x3fffffc), 0});
    contents.resize(16);
    // The call is at 4: the field held -4.
    xtest::put32(contents, 4, kBl | (static_cast<uint32_t>(-4) & 0x3fffffc));
    ASSERT_TRUE(env.relocate(contents, {{4, kCallee, 0x0a, 25, 0}}));
    // The bit 0x2 marks the branch as absolute, so the field holds the address 0x1000 itself and
    // not a distance from the call.
    EXPECT_EQ(word_at(contents, 4), kBl | 0x2 | 0x1000);
  }
  {
    SCOPED_TRACE("far call without a stub");
    reloc_env env;
    // A descriptor makes a far call need a stub, which nobody made.
    asection* far = kam_create_section(env.out, ".far");
    // With the section at address 0, output_offset below is the full address of the target.
    far->vma = 0;
    asection* far_csect = kam_create_section(env.in, ".pr");
    far_csect->output_section = far;
    // The target is 0x2000000 past the call. A signed 26-bit distance ends at 0x1fffffc, so this
    // is the first word out of reach.
    far_csect->output_offset = kOutBase + kCsectOffset + 0x2000000;
    env.define_callee(far_csect, 0, XMC_PR);
    xcoff_link_hash_entry ds{};
    env.callee->descriptor = &ds;
    std::vector<uint8_t> contents = words({kBl, kNop, 0, 0});
    objtest::reporter_capture cap;
    EXPECT_FALSE(env.relocate(contents, {{0, kCallee, 0x0a, 25, 0}}));
    EXPECT_EQ(cap.text, "Unable to find the stub entry targeting callee\n");
    EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
    // One word nearer needs none, and just overflows nothing.
    far_csect->output_offset -= 4;
    contents = words({kBl, kNop, 0, 0});
    g_overflows = 0;
    EXPECT_TRUE(env.relocate(contents, {{0, kCallee, 0x0a, 25, 0}}));
    EXPECT_EQ(g_overflows, 0);
  }
  {
    SCOPED_TRACE("undefined target never overflows");
    reloc_env env;
    std::vector<uint8_t> contents = words({kBl, 0, 0, 0});
    g_overflows = 0;
    // The entry stays undefined, so it has no address to measure from. Taken as 0, it would be far
    // beyond the reach of a call at 0x10000100, yet nothing may be reported.
    env.callee->flags |= xlh_imported;
    ASSERT_TRUE(env.relocate(contents, {{0, kCallee, 0x0a, 25, 0}}));
    EXPECT_EQ(g_overflows, 0);
  }
}

TEST(XcoffRelocate, FieldSizesAndRefusals) {
  {
    SCOPED_TRACE("R_POS of 16 bits, signed check");
    reloc_env env;
    env.define_callee(kam_abs_section(), 0x1234, XMC_XO);
    std::vector<uint8_t> contents = words({0xaaaa0000, 0, 0, 0});
    // Size byte 15 means 16 bits, and address 2 is the lower half of the first word. The 0xaaaa in
    // the upper half must survive.
    ASSERT_TRUE(env.relocate(contents, {{2, kCallee, 0x00, 15, 0}}));
    EXPECT_EQ(word_at(contents, 0), 0xaaaa1234u);
    // 0x8f: the same field checked as signed: 0x9234 does not fit.
    env.define_callee(kam_abs_section(), 0x9234, XMC_XO);
    contents = words({0, 0, 0, 0});
    g_overflows = 0;
    // The 0x80 bit asks for a signed check, and the low bits still give 16 bits. 0x9234 is above
    // 0x7fff, so the callback runs, but the field is written and the call succeeds.
    ASSERT_TRUE(env.relocate(contents, {{2, kCallee, 0x00, 0x8f, 0}}));
    EXPECT_EQ(g_overflows, 1);
    EXPECT_EQ(word_at(contents, 0), 0x9234u);
  }
  {
    SCOPED_TRACE("R_REF changes nothing");
    reloc_env env;
    std::vector<uint8_t> contents = words({1, 2, 3, 4});
    ASSERT_TRUE(env.relocate(contents, {{0, kCallee, 0x0f, 7, 0}, {4, kCallee, 0x0f, 31, 0}}));
    EXPECT_EQ(contents, words({1, 2, 3, 4}));
  }
  struct refusal {
    const char* name;
    internal_reloc rel;
    const char* message;
  };
  // The table has 4 entries, so index 9 is outside it. A 32-bit field at 14 would need bytes 14 to
  // 17 of a 16-byte section. Type 50 is refused without a message.
  const refusal refusals[] = {
      {"wrong size byte", {0, kCallee, 0x0a, 31, 0},
       "in.o: relocation (10) at 0x0 has wrong r_rsize (0x1f)\n\n"},
      {"symbol index past the table", {0, 9, 0x00, 31, 0},
       "in.o: relocation at 0x0 refers to symbol index 9 beyond the symbol table\n"},
      {"field past the section", {14, kCallee, 0x00, 31, 0},
       "in.o: relocation at 0xe lies outside section .pr\n"},
      {"type 50", {0, kCallee, 50, 31, 0}, ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    reloc_env env;
    env.define_callee(kam_abs_section(), 0x10, XMC_XO);
    std::vector<uint8_t> contents = words({0, 0, 0, 0});
    objtest::reporter_capture cap;
    EXPECT_FALSE(env.relocate(contents, {r.rel}));
    // The report names the input by its path.
    std::string text = cap.text;
    const std::string prefix = env.dir.file("");
    // The scratch directory differs between runs, so its path is cut out wherever it occurs before
    // the text is compared.
    for (size_t at; (at = text.find(prefix)) != std::string::npos;)
      text.erase(at, prefix.size());
    EXPECT_EQ(text, r.message);
  }
}

TEST(XcoffRelocate, LocalSymbolOfTheTocAnchorTakesTheOutputToc) {
  reloc_env env;
  xcoff_data(env.out)->toc = 0x20008000;
  asection* tc0 = kam_create_section(env.in, ".tc0");
  xcoff_data(env.in)->csects[kCallee] = tc0;
  // A null hash entry makes the symbol local, so the relocator has to work from the csects table
  // and the symbol's own value.
  xcoff_data(env.in)->symbol_hashes[kCallee] = nullptr;
  env.syms[kCallee].value = 0x30;
  std::vector<uint8_t> contents = words({0x30, 0, 0, 0});
  ASSERT_TRUE(env.relocate(contents, {{0, kCallee, 0x00, 31, 0}}));
  // The field held the symbol's own value; it now holds the TOC value.
  EXPECT_EQ(word_at(contents, 0), 0x20008000u);
}

// The emulation's stub file and the section it makes there.
kam* g_stub_file = nullptr;
asection* g_stub_output = nullptr;
// Called by the sizing pass when it needs a stub csect. The output section is set at once because
// the new csect must have a place in the output, and a failed creation is passed on as null.
asection* make_stub_section(const char* name, asection*) {
  asection* s = kam_create_section(g_stub_file, name);
  if (s != nullptr) s->output_section = g_stub_output;
  return s;
}

TEST(XcoffRelocate, FarCallsShareOneStub) {
  reloc_env env;
  asection* far = kam_create_section(env.in, ".pr");
  far->output_section = env.code->output_section;
  // The distance from the caller is 0x3000000, beyond the 0x1fffffc that a branch can reach.
  far->output_offset = kCsectOffset + 0x3000000;
  env.define_callee(far, 0, XMC_PR);
  auto* ds = reinterpret_cast<xcoff_link_hash_entry*>(
      kam_link_symbol_find(env.info.hash, "callee_ds", true, true, false));
  ds->root.type = link_sym_defined;
  ds->root.def_section = kam_abs_section();
  ds->flags |= xlh_marked | xlh_descriptor;
  env.callee->descriptor = ds;

  g_stub_file = kam_open_for_writing("/dev/null", "aixcoff-rs6000");
  ASSERT_TRUE(kam_assign_format(g_stub_file, kam_kind_object));
  g_stub_output = env.code->output_section;
  xcoff_link_params params{g_stub_file, make_stub_section, nullptr};
  ASSERT_TRUE(xcoff_set_link_params(&env.info, &params));
  std::vector<internal_reloc> relocs = {{0, kCallee, 0x0a, 25, 0}, {8, kCallee, 0x0a, 25, 0}};
  // The object on disk has no relocations, so the sizing pass is handed this array through the
  // section's cached table.
  coff_section_data(env.code)->relocs = relocs.data();
  env.code->reloc_count = 2;
  env.code->section_state.gc_kept = 1;
  env.info.inputs = env.in;
  // The list of inputs consists of this one object.
  env.in->link_data = nullptr;

  ASSERT_TRUE(xcoff_size_stubs(&env.info)) << kam_error_text(kam_current_error());
  // One stub csect, "@FIX0", after the calling csect, with one 16-byte stub.
  asection* cs = g_stub_file->sections;
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->next, nullptr);
  EXPECT_EQ(cs->size, 16u);
  EXPECT_EQ(cs->output_offset, kCsectOffset + 16);
  kam_link_hash_entry* fix = kam_link_symbol_find(env.info.hash, "@FIX0", false, false, false);
  ASSERT_NE(fix, nullptr);
  EXPECT_EQ(fix->def_section, cs);
  // The stub's name joins the name of its csect and that of the target. A second call from the
  // same csect therefore finds the stub that the first one made.
  auto* stub = reinterpret_cast<xcoff_stub_entry*>(kam_hash_find(
      &xcoff_link_table_of(&env.info)->stub_table, ".@FIX0.tramp.callee", false, false));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->stub_type, xcoff_stub_indirect);
  EXPECT_EQ(stub->target, ds);
  EXPECT_EQ(stub->target_section, far);
  // The descriptor gets a TOC entry that the final link fills in.
  EXPECT_EQ(ds->toc_section, xcoff_link_table_of(&env.info)->toc_section);
  EXPECT_NE(ds->flags & xlh_set_toc, 0u);

  // Both calls branch to the stub.
  const uint32_t back8 = static_cast<uint32_t>(-8) & 0x3fffffc;
  std::vector<uint8_t> contents = words({kBl, kNop, kBl | back8, kNop});
  coff_section_data(env.code)->relocs = nullptr;
  ASSERT_TRUE(env.relocate(contents, relocs));
  EXPECT_EQ(word_at(contents, 0), kBl | 0x10);
  EXPECT_EQ(word_at(contents, 8), kBl | 0x08);
  // The stub's code, waiting for its TOC offset.
  ASSERT_TRUE(xcoff_write_stubs(&env.info));
  ASSERT_NE(cs->contents, nullptr);
  std::vector<uint8_t> stub_code(cs->contents, cs->contents + 16);
  // Loads the descriptor's address from the TOC, then the code address from the descriptor, moves
  // that to CTR and jumps. The offset in the first load is still 0.
  EXPECT_EQ(stub_code, words({0x81820000, 0x800c0000, 0x7c0903a6, 0x4e800420}));
  // A second sizing pass makes nothing new.
  coff_section_data(env.code)->relocs = relocs.data();
  ASSERT_TRUE(xcoff_size_stubs(&env.info));
  EXPECT_EQ(cs->size, 16u);
  // The array belongs to the local vector, which is destroyed before env closes the input, so the
  // section must not keep the pointer.
  coff_section_data(env.code)->relocs = nullptr;
  kam_close_after_done(g_stub_file);
}

}  // namespace
