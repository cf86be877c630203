// The generic final link driven through link orders over the test vector:
// output contents and symbols agree with what the inputs and the layout
// give when worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "link_testvec.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "common/objtest.h"

namespace {

// Builds a small two-input link in memory, runs the generic final link over it, and compares the
// output bytes and symbol list with values worked out by hand. The shared fixture fills in the
// inputs, enters their symbols into the link hash table, assigns each input section a place in the
// output, queues link orders and then completes the link. Placement has to come before the orders,
// because an order copies its offset and size from the placed section. Two further tests hand
// single pieces straight to the functions that write them, to reach fill lengths and a refused
// relocatable link.
constexpr flagword kCode = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS;
constexpr flagword kData = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;

// What is kept of an output symbol: its flags, and an absolute address rather than the
// section-relative value stored in the symbol itself.
struct out_symbol {
  flagword flags;
  uint64_t address;
};

// Holds one complete link and serves a single run, since running adds sections, symbols and link
// orders to the handles it owns. The fill patterns are members because link orders keep pointers
// to them until the link completes.
struct final_link {
  linktest::link_fixture fx;
  kam* in1 = linktest::new_memory_object("in1.o");
  kam* in2 = linktest::new_memory_object("in2.o");
  asection *otext, *odata, *obss;
  std::vector<uint8_t> text1 = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  std::vector<uint8_t> text2 = {0x21, 0x22, 0x23, 0x24};
  std::vector<uint8_t> data2 = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
  const uint8_t pattern2[2] = {0x01, 0x02};
  const uint8_t pattern4[4] = {0x01, 0x02, 0x03, 0x04};

  // The body runs before the members are destroyed, so the inputs are closed while the link
  // fixture still exists.
  ~final_link() {
    kam_close_after_done(in1);
    kam_close_after_done(in2);
  }

  static void place(asection* in, asection* out, kam_vma offset) {
    in->output_section = out;
    in->output_offset = offset;
  }

  // Queues a copy of an input section. Offset and size are read from the section here, so place()
  // must have been called first; a later move would not reach the order.
  kam_link_order* piece(asection* out, asection* in) {
    kam_link_order* l = kam_link_order_append(fx.output, out);
    l->kind = link_piece_section;
    l->offset = in->output_offset;
    l->size = in->size;
    l->u.input_section = in;
    return l;
  }

  // Queues size bytes made by repeating an n-byte pattern. The pattern record is allocated on the
  // output handle, but the bytes are only pointed to, so the caller's array must outlive the link.
  kam_link_order* fill(asection* out, kam_vma offset, kam_size_type size, const uint8_t* bytes,
                       uint32_t n) {
    kam_link_order* l = kam_link_order_append(fx.output, out);
    l->kind = link_piece_fill;
    l->offset = offset;
    l->size = size;
    auto* pattern = static_cast<kam_link_order_fill*>(
        kam_obj_alloc(fx.output, sizeof(kam_link_order_fill)));
    pattern->fill_bytes = bytes;
    pattern->fill_size = n;
    l->u.fill = pattern;
    return l;
  }

  // Returns false if entering symbols or the final link fails. It sets only strip and discard in
  // the link info, so a caller that needs other options, such as a keep table, must set them
  // beforehand.
  bool run(unsigned strip, unsigned discard) {
    fx.info.strip = strip;
    fx.info.discard = discard;
    // Inputs.
    asection* t1 = linktest::add_section(in1, ".text", kCode, text1);
    asection* a1 = linktest::add_section(in1, ".addr", kData, {0, 0, 0, 2});
    asection* t2 = linktest::add_section(in2, ".text", kCode, text2);
    asection* d2 = linktest::add_section(in2, ".data", kData, data2);
    using linktest::make_symbol;
    // The two inputs overlap on purpose: bar is undefined here and defined in in2, and cm is
    // common in both with sizes 6 and 8, so the larger should win. The two local names differ in
    // their .L prefix, which separates the discard modes.
    linktest::set_symbols(in1, {make_symbol(in1, "foo", KAM_SYM_GLOBAL, t1, 4),
                                make_symbol(in1, "bar", 0, kam_und_section(), 0),
                                make_symbol(in1, "lab", KAM_SYM_LOCAL, t1, 0),
                                make_symbol(in1, ".Llocal", KAM_SYM_LOCAL, t1, 2),
                                make_symbol(in1, "cm", KAM_SYM_GLOBAL, kam_com_section(), 6)});
    linktest::set_symbols(in2, {make_symbol(in2, "bar", KAM_SYM_GLOBAL, d2, 4),
                                make_symbol(in2, "wk", KAM_SYM_WEAK, t2, 0),
                                make_symbol(in2, "cm", KAM_SYM_GLOBAL, kam_com_section(), 8)});
    // Output sections.
    otext = linktest::add_section(fx.output, ".text", kCode, {}, 16);
    // The size is the sum of the pieces laid out below: 4 for .addr, 8 for in2's .data and 10 of
    // fill make 22. Likewise .text is 8 + 4 + 4 = 16.
    odata = linktest::add_section(fx.output, ".data", kData, {}, 22);
    obss = linktest::add_section(fx.output, ".bss", KAM_SEC_ALLOC, {}, 0);
    otext->vma = 0x1000;
    odata->vma = 0x2000;
    obss->vma = 0x3000;

    // The inputs form a chain: the link info points at in1, and in1's link_data leads to in2.
    fx.info.inputs = in1;
    in1->link_data = in2;
    if (!_kam_generic_add_link_symbols(in1, &fx.info) ||
        !_kam_generic_add_link_symbols(in2, &fx.info))
      return false;
    kam_link_hash_entry* cm = kam_link_symbol_find(fx.table(), "cm", false, false, false);
    EXPECT_EQ(cm->type, link_sym_common);
    // The section is taken while the entry is still common, as just checked, and is needed
    // afterwards to give cm a place in .bss.
    asection* common = cm->common->section;
    EXPECT_TRUE(_kam_generic_allocate_common_symbol(fx.output, &fx.info, cm));
    place(common, obss, 0);

    // Layout: .text = in1 .text, a 4-byte fill of 01 02, in2 .text;
    // .data = in1 .addr, in2 .data, a 10-byte fill of 01 02 03 04.
    place(t1, otext, 0);
    place(t2, otext, 12);
    place(a1, odata, 0);
    place(d2, odata, 4);
    piece(otext, t1);
    fill(otext, 8, 4, pattern2, 2);
    piece(otext, t2);
    piece(odata, a1);
    piece(odata, d2);
    fill(odata, 12, 10, pattern4, 4);
    return _kam_generic_complete_link(fx.output, &fx.info);
  }

  // Collects the output symbols by name, which also sorts them. A name that occurs twice fails the
  // test, so a symbol shared by both inputs must be written once.
  std::map<std::string, out_symbol> symbols() {
    std::map<std::string, out_symbol> out;
    kam* o = fx.output;
    // A missing list is accepted, as when everything is stripped; otherwise the slot after the
    // last symbol must be null.
    EXPECT_EQ(o->out_symbols == nullptr ? nullptr : o->out_symbols[o->out_symbol_count], nullptr);
    for (uint32_t i = 0; i < o->out_symbol_count; i++) {
      asymbol* s = o->out_symbols[i];
      EXPECT_EQ(out.count(s->name), 0u) << "listed twice: " << s->name;
      asection* sec = s->section;
      // A symbol may still refer to its input section, so the address goes through that section's
      // placement. For wk this gives 0x1000 + 12 + 0 = 0x100c.
      const uint64_t base =
          sec->output_section != nullptr ? sec->output_section->vma + sec->output_offset : sec->vma;
      out[s->name] = {s->flags, base + s->value};
    }
    return out;
  }
};

TEST(LinkFinal, ContentsAndSymbolsAgreeWithTheLayout) {
  objtest::reset_library();
  final_link l;
  ASSERT_TRUE(l.run(kam_strip_none, kam_discard_sec_merge)) << kam_error_text(kam_current_error());

  std::vector<uint8_t> text(l.text1);
  text.insert(text.end(), {0x01, 0x02, 0x01, 0x02});
  text.insert(text.end(), l.text2.begin(), l.text2.end());
  EXPECT_EQ(std::vector<uint8_t>(l.otext->contents, l.otext->contents + 16), text);

  // bar: in2's .data (output offset 4) + 4 in an output section at 0x2000.
  std::vector<uint8_t> data = {0x00, 0x00, 0x20, 0x08};
  // The first four bytes entered as 00 00 00 02 and must leave as bar's address, 0x2008, most
  // significant byte first.
  data.insert(data.end(), l.data2.begin(), l.data2.end());
  // Ten bytes from a four-byte pattern: two full copies, then a cut-off third.
  data.insert(data.end(), {1, 2, 3, 4, 1, 2, 3, 4, 1, 2});
  EXPECT_EQ(std::vector<uint8_t>(l.odata->contents, l.odata->contents + 22), data);

  // The common symbol got room at the start of .bss: size 8, aligned 8.
  EXPECT_EQ(l.obss->size, 0u);  // output size is the front end's business
  auto syms = l.symbols();
  std::vector<std::string> names;
  for (auto& [n, s] : syms) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{".Llocal", "bar", "cm", "foo", "lab", "wk"}));
  EXPECT_EQ(syms["foo"].address, 0x1004u);
  EXPECT_EQ(syms["lab"].address, 0x1000u);
  EXPECT_EQ(syms["bar"].address, 0x2008u);
  EXPECT_EQ(syms["wk"].address, 0x100cu);
  EXPECT_EQ(syms["cm"].address, 0x3000u);
  EXPECT_NE(syms["foo"].flags & KAM_SYM_GLOBAL, 0u);
  EXPECT_NE(syms["wk"].flags & KAM_SYM_WEAK, 0u);
  EXPECT_NE(syms["cm"].flags & KAM_SYM_GLOBAL, 0u);
  EXPECT_NE(syms["lab"].flags & KAM_SYM_LOCAL, 0u);
  // Eight input symbols give six, because bar and cm each appear in both inputs.
  EXPECT_EQ(l.fx.output->out_symbol_count, 6u);
}

TEST(LinkFinal, StripAndDiscardModes) {
  // From discard_l to discard_all the only further loss is lab, a local without the .L prefix;
  // globals and the weak wk survive both.
  struct mode_case {
    unsigned strip, discard;
    std::vector<std::string> names;
  } cases[] = {
      {kam_strip_none, kam_discard_l, {"bar", "cm", "foo", "lab", "wk"}},
      {kam_strip_none, kam_discard_all, {"bar", "cm", "foo", "wk"}},
      {kam_strip_all, kam_discard_none, {}},
  };
  for (const auto& c : cases) {
    // Each case needs its own fixture, as a finished link leaves its symbols and orders behind.
    final_link l;
    ASSERT_TRUE(l.run(c.strip, c.discard));
    std::vector<std::string> names;
    for (auto& [n, s] : l.symbols()) names.push_back(n);
    EXPECT_EQ(names, c.names) << c.strip << "/" << c.discard;
  }
  // Strip some: only the kept names.
  final_link l;
  kam_hash_table keep{};
  ASSERT_TRUE(kam_hash_table_setup(&keep, kam_hash_entry_construct, sizeof(kam_hash_entry)));
  kam_hash_find(&keep, "foo", true, false);
  kam_hash_find(&keep, "lab", true, false);
  // Set before run(), which leaves this field alone. The table must stay alive until the link is
  // done, so it is disposed of only at the end.
  l.fx.info.keep_hash = &keep;
  ASSERT_TRUE(l.run(kam_strip_some, kam_discard_none));
  std::vector<std::string> names;
  for (auto& [n, s] : l.symbols()) names.push_back(n);
  // Being global does not save bar, cm or wk, and being local does not drop lab: the keep table
  // decides.
  EXPECT_EQ(names, (std::vector<std::string>{"foo", "lab"}));
  kam_hash_table_dispose(&keep);
}

TEST(LinkFinal, FillPieces) {
  linktest::link_fixture fx;
  asection* code = linktest::add_section(fx.output, ".text", KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS,
                                         {}, 12);
  const uint8_t one = 0xaa;
  const struct {
    kam_vma offset;
    kam_size_type size;
    const uint8_t* bytes;
    // The second piece has zero size at offset 3, so byte 3 must remain 0 after the three 0xaa
    // bytes.
    uint32_t n;
  } pieces[] = {{0, 3, &one, 1}, {3, 0, &one, 1}};
  for (const auto& p : pieces) {
    kam_link_order l{};
    l.kind = link_piece_fill;
    l.offset = p.offset;
    l.size = p.size;
    const kam_link_order_fill pattern{p.bytes, p.n};
    l.u.fill = &pattern;
    ASSERT_TRUE(_kam_default_link_order(fx.output, &fx.info, code, &l));
  }
  EXPECT_EQ(std::vector<uint8_t>(code->contents, code->contents + 4),
            (std::vector<uint8_t>{0xaa, 0xaa, 0xaa, 0}));
}

TEST(LinkFinal, RelocatableLinkIntoAFormatWithoutRelocations) {
  objtest::reporter_capture cap;
  linktest::link_fixture fx;
  fx.info.output_kind = kam_output_relocatable;
  kam* in = linktest::new_memory_object("in.o");
  asection* t = linktest::add_section(in, ".text", kCode, {1, 2, 3, 4});
  // A nonzero relocation count on the input, together with relocatable output, is what leads to
  // the refusal expected below.
  t->reloc_count = 1;
  asection* o = linktest::add_section(fx.output, ".text", kCode, {}, 4);
  t->output_section = o;
  kam_link_order* l = kam_link_order_append(fx.output, o);
  l->kind = link_piece_section;
  l->size = 4;
  l->u.input_section = t;
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(_kam_copy_input_section_piece(fx.output, &fx.info, o, l, true));
  EXPECT_EQ(kam_current_error(), KAM_E_NOT_THIS_FORMAT);
  EXPECT_NE(cap.text.find("attempt to do relocatable link with test-link input and test-link output"),
            std::string::npos);
  // An empty input section writes nothing and succeeds.
  t->size = 0;
  // The relocation count is still 1 here, so success shows that emptiness takes precedence over
  // the refusal.
  l->size = 0;
  EXPECT_TRUE(_kam_copy_input_section_piece(fx.output, &fx.info, o, l, true));
  kam_close_after_done(in);
}

}  // namespace
