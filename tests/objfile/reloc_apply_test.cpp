// Applying relocations to the sections of an object: kam_apply_arelent in
// both byte orders against llvm-mc's encodings, partial in-place addends,
// relocatable output, fields at and past the end of a section, hooks,
// installing relocations, and the generic relocated-contents slot with its
// discarded-section, overflow, undefined and out-of-range paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkorder.h"
#include "objfile/reloc.h"
#include "reloc_test_util.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "common/objtest.h"

namespace {

using namespace reloctest;

// ---------------------------------------------------------------------------
// A test-made object: an in-memory file of a vector whose relocations are
// the arrays a test puts in each section's `relocation` / `reloc_count`.

long reloc_space(kam*, asection* sec) {
  // One pointer more than there are relocations, for the null that read_relocs puts at the end.
  return static_cast<long>((sec->reloc_count + 1) * sizeof(arelent*));
}

// Hands out pointers into the section's own relocation array rather than copies. Whatever the
// library changes in an entry is therefore visible in the array the test supplied, which several
// tests rely on.
long read_relocs(kam*, asection* sec, arelent** array, asymbol**) {
  for (uint32_t i = 0; i < sec->reloc_count; i++)
    array[i] = &kam_section_rare_of(sec).relocation[i];
  array[sec->reloc_count] = nullptr;
  return sec->reloc_count;
}

// Accepts without doing anything; the vector needs a begin function in its object slot for an
// object to be started.
bool begin_object(kam*) { return true; }

// Builds a vector that differs between the two byte orders in just its name and endianness.
// Relocations come from the two functions above, and relocated contents come from the generic slot
// under test.
kam_format_vector make_vector(bool big) {
  kam_format_vector v = kam_vector_defaults({big ? "test-reloc-big" : "test-reloc-little",
                                             kam_flavour_unknown,
                                             big ? KAM_ENDIAN_BIG : KAM_ENDIAN_LITTLE,
                                             KAM_FILE_HAS_RELOC | KAM_FILE_HAS_SYMS, 0xffffffff,
                                             '/', 15, 0});
  v.begin_format[kam_kind_object] = begin_object;
  v.reloc_space_needed = reloc_space;
  v.read_relocs = read_relocs;
  v.relocated_section_bytes = _kam_generic_relocated_section_bytes;
  return v;
}

// Both live at namespace scope because test handles point at them until they are closed.
const kam_format_vector big_vector = make_vector(true);
const kam_format_vector little_vector = make_vector(false);

// Owns an in-memory object handle and closes it on destruction. Sections and symbols made through
// it belong to the handle, so they must not be used after the test_object is gone.
struct test_object {
  kam* abfd = nullptr;
  explicit test_object(bool big, const char* name = "t.o") {
    kam templ{};
    templ.target = big ? &big_vector : &little_vector;
    abfd = kam_new_named_handle(name, &templ);
    EXPECT_NE(abfd, nullptr);
    EXPECT_TRUE(kam_switch_to_memory_writing(abfd));
    kam_set_cpu_desc(abfd, kam_find_cpu(kam_arch_powerpc, 0));  // 64-bit addresses
  }
  // Copying is deleted below because two owners would close the same handle twice.
  ~test_object() { kam_close_after_done(abfd); }
  test_object(const test_object&) = delete;
  test_object& operator=(const test_object&) = delete;

  // Makes a section whose contents are a copy of bytes in the object's memory. No output section
  // is set here; tests that need one call placed::place or set it themselves.
  asection* section(const char* name, const std::vector<uint8_t>& bytes, kam_vma vma = 0) {
    asection* s = kam_create_section_with_flags(abfd, name, KAM_SEC_HAS_CONTENTS | KAM_SEC_ALLOC |
                                                                KAM_SEC_IN_MEMORY);
    s->size = bytes.size();
    s->vma = vma;
    // One zeroed octet more than size is allocated, which gives an empty section a non-null buffer
    // and leaves room for a guard byte behind the last octet.
    s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(abfd, bytes.size() + 1));
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!bytes.empty()) memcpy(s->contents, bytes.data(), bytes.size());
    return s;
  }
  // The name pointer is stored as it is, so it has to outlive the symbol; the tests pass string
  // literals. The value is relative to sec.
  asymbol* symbol(const char* name, asection* sec, kam_vma value, flagword flags = 0) {
    asymbol* s = _kam_generic_new_symbol(abfd);
    s->name = name;
    s->section = sec;
    s->value = value;
    s->flags = flags;
    return s;
  }
};

// The layout every test uses: the relocated input section .text is placed at
// output offset 0x100 of an output section at 0x10000000; .data at offset
// 0x40 of an output section at 0x20000000.
constexpr kam_vma kTextVma = 0x10000000, kTextOffset = 0x100;
constexpr kam_vma kDataVma = 0x20000000, kDataOffset = 0x40;

// The output side of a link: one object with a .text and a .data section that inputs are mapped
// into. It is big-endian whatever the input's order, so the field bytes have to follow the input
// object.
struct placed {
  test_object out{true, "out"};
  asection* otext;
  asection* odata;
  placed() {
    otext = out.section(".text", {}, kTextVma);
    odata = out.section(".data", {}, kDataVma);
  }
  // Maps the inputs to their output places, after which a symbol's final address is output vma +
  // output offset + value. data may be null for tests without a data section.
  void place(asection* text, asection* data) {
    text->output_section = otext;
    text->output_offset = kTextOffset;
    if (data != nullptr) {
      data->output_section = odata;
      data->output_offset = kDataOffset;
    }
  }
};

// PowerPC field layouts.
const reloc_howto_type ppc_rel32 =
    kam_howto(26, 4, 32, 0, 0, complain_as_signed, true, false, true, 0, 0xffffffff, "REL32");
// The field is as wide as the address, so no overflow check is asked for, unlike the 32-bit form
// above.
const reloc_howto_type ppc_rel64 =
    kam_howto(44, 8, 64, 0, 0, complain_ignore, true, false, true, 0, ~0ull, "REL64");
// A REL-style word whose addend sits in the field.
const reloc_howto_type inplace32 = kam_howto(1, 4, 32, 0, 0, complain_as_field, false, true,
                                             false, 0xffffffff, 0xffffffff, "INPLACE32");

// ---------------------------------------------------------------------------
// llvm-mc and llvm-objdump.


// Offsets of the relocations of .text, in order.
std::vector<uint64_t> reloc_offsets(const std::string& obj) {
  auto dump = vktest::run({"llvm-objdump", "-r", obj});
  EXPECT_EQ(dump.status, 0) << dump.err;
  std::vector<uint64_t> out;
  size_t pos = 0;
  // Relocation lines begin with a zero-padded offset, so a newline followed by 0 picks them out
  // and passes over the headings.
  while ((pos = dump.out.find("\n0", pos)) != std::string::npos) {
    // Steps over the newline, which puts pos on the first digit and makes the next search start
    // beyond this match.
    pos++;
    // Takes the digits up to the first space as hexadecimal: "0000000000000018 ..." gives 24.
    out.push_back(std::stoull(dump.out.substr(pos, dump.out.find(' ', pos) - pos), nullptr, 16));
  }
  return out;
}

std::string triple_of(bool big) {
  return big ? "powerpc64-unknown-freebsd15.1" : "powerpc64le-unknown-freebsd15.1";
}

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The sign is written even for positive values because the result follows a "." in the source:
// 0x1f8 becomes ".+0x1f8" and -4 becomes ".-0x4".
std::string signed_hex(int64_t v) {
  return v < 0 ? "-" + hex(static_cast<uint64_t>(-v)) : "+" + hex(static_cast<uint64_t>(v));
}

bool have_tools() { return vktest::have_program("llvm-mc") && vktest::have_program("llvm-objdump"); }

// ---------------------------------------------------------------------------
// Applying relocations with no output file, against llvm-mc's encodings.

struct encoding_case {
  const char* with_reloc;  // against the undefined symbol "sym"
  const char* with_value;  // "@" stands for the value llvm-mc should encode
  const reloc_howto_type* howto;
  // near also selects the symbol's section when the expected value is computed, so it must agree
  // with the symbol handed to the relocation.
  bool near;               // symbol in .text (pc-relative cases) or in .data
  // Does not appear in with_reloc: it goes into the relocation record and into the expected value.
  kam_vma addend;
};

// Symbol values: "far" at .data + 0x30, "near" at .text + 0x10.
constexpr kam_vma kFarValue = 0x30, kNearValue = 0x10;

// Assembles the cases twice, once with relocations left open and once with the computed values
// written in. The library applies the relocations to the first result, which must then equal the
// second octet for octet.
TEST(RelocApplyArelent, MatchesAssemblerEncodingsInBothByteOrders) {
  if (!have_tools()) GTEST_SKIP() << "llvm-mc or llvm-objdump not found";
  // Just the first "@" of with_value is replaced, so "@@l" keeps the assembler's own @l operator.
  // For the first case the value is 0x20000000 + 0x40 + 0x30 + 4, giving "addi 3,3,0x20000074@l".
  const encoding_case cases[] = {
      {"addi 3,3,sym@l", "addi 3,3,@@l", &ppc_addr16_lo, false, 4},
      {"addis 3,3,sym@h", "addis 3,3,@@h", &ppc_addr16_hi, false, 0},
      {"ld 5,sym@l(4)", "ld 5,@@l(4)", &ppc_addr16_lo_ds, false, 8},
      {".quad sym", ".quad @", &ppc_addr64, false, 0x10},
      {".long sym", ".long @", &ppc_addr32, false, 0},
      {"bl sym", "bl .@", &ppc_rel24, true, 0x200},
      {"b sym", "b .@", &ppc_rel24, true, 0},  // backwards from later fields
      {"beq 0,sym", "beq 0,.@", &ppc_rel14, true, 0x100},
      {".long sym-.", ".long @", &ppc_rel32, true, 0},
      {".quad sym-.", ".quad @", &ppc_rel64, false, 0},
  };
  vktest::scratch_dir dir;
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::string src;
    for (const auto& c : cases) src += std::string(c.with_reloc) + "\n";
    const std::string reloc_obj = dir.file(big ? "rb.o" : "rl.o");
    auto r = vktest::assemble(triple_of(big), src, reloc_obj);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> original = text_bytes(reloc_obj);
    const std::vector<uint64_t> offsets = reloc_offsets(reloc_obj);
    // Offsets are paired with cases by index, so each source line has to produce exactly one
    // relocation, in source order.
    ASSERT_EQ(offsets.size(), std::size(cases));

    placed p;
    test_object obj(big);
    asection* text = obj.section(".text", original);
    asection* data = obj.section(".data", std::vector<uint8_t>(0x100));
    p.place(text, data);
    asymbol* far = obj.symbol("far", data, kFarValue, KAM_SYM_GLOBAL);
    asymbol* near = obj.symbol("near", text, kNearValue, KAM_SYM_GLOBAL);

    // The values, from the layout alone.
    std::string expected_src;
    for (size_t i = 0; i < std::size(cases); i++) {
      const auto& c = cases[i];
      const kam_vma target = c.near ? kTextVma + kTextOffset + kNearValue + c.addend
                                    : kDataVma + kDataOffset + kFarValue + c.addend;
      // The field's own final address, which pc-relative values are measured from.
      const kam_vma place_at = kTextVma + kTextOffset + offsets[i];
      // For bl the target is 0x10000110 + 0x200 = 0x10000310; with the field at section offset
      // 0x18 the place is 0x10000118 and the text becomes ".+0x1f8".
      const std::string value = c.howto->pc_based
                                    ? signed_hex(static_cast<int64_t>(target - place_at))
                                    : hex(target);
      std::string line = c.with_value;
      const size_t at = line.find('@');
      // Three spellings are needed: branches take a signed offset after ".", pc-relative data
      // takes a plain signed decimal number, and absolute cases take the hexadecimal address.
      line = line.substr(0, at) + (c.howto->pc_based && line[at - 1] != '.'
                                       ? std::to_string(static_cast<int64_t>(target - place_at))
                                       : value) +
             line.substr(at + 1);
      expected_src += line + "\n";

      // The record holds the address of a symbol pointer, not the symbol itself, so near and far
      // must stay alive while it is in use.
      arelent rel{c.near ? &near : &far, offsets[i], c.addend, c.howto};
      char* message = nullptr;
      // A null output object asks for the final value to be written into the contents.
      EXPECT_EQ(kam_apply_arelent(obj.abfd, &rel, text->contents, text, nullptr, &message),
                kam_reloc_done)
          << c.with_reloc;
      EXPECT_EQ(rel.address, offsets[i]);  // without an output file nothing moves
      EXPECT_EQ(rel.addend, c.addend);
    }
    const std::string value_obj = dir.file(big ? "vb.o" : "vl.o");
    auto v = vktest::assemble(triple_of(big), expected_src, value_obj);
    ASSERT_EQ(v.status, 0) << v.err << expected_src;
    // The whole section is compared, so opcode bits and neighbouring fields that should have
    // stayed as they were are checked along with the relocated ones.
    EXPECT_EQ(std::vector<uint8_t>(text->contents, text->contents + text->size),
              text_bytes(value_obj))
        << expected_src;
  }
}

// A field that already holds part of the addend: the value is added to it,
// with and without an output file; with one, the relocation also moves to
// the output section and carries the value.
TEST(RelocApplyArelent, PartialInPlaceAddend) {
  if (!have_tools()) GTEST_SKIP() << "llvm-mc or llvm-objdump not found";
  vktest::scratch_dir dir;
  const kam_vma sym_address = kDataVma + kDataOffset + kFarValue;
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    // Lets the assembler produce the bytes of a word in the wanted order, so the expectation does
    // not rest on the library's own byte-order code. The object file is overwritten by each call,
    // but its text has been read by then.
    auto enc = [&](uint64_t v) {
      const std::string o = dir.file("w.o");
      auto r = vktest::assemble(triple_of(big), ".long " + hex(v) + "\n", o);
      EXPECT_EQ(r.status, 0) << r.err;
      return text_bytes(o);
    };
    for (bool with_output : {false, true}) {
      placed p;
      test_object obj(big);
      // The field starts out holding 0x10, the part of the addend that is stored in place.
      asection* text = obj.section(".text", enc(0x10));
      asection* data = obj.section(".data", std::vector<uint8_t>(0x100));
      p.place(text, data);
      asymbol* far = obj.symbol("far", data, kFarValue, KAM_SYM_GLOBAL);
      // A fresh record is made for each run, because applying it with an output object changes its
      // address and addend.
      arelent rel{&far, 0, 4, &inplace32};
      char* message = nullptr;
      EXPECT_EQ(kam_apply_arelent(obj.abfd, &rel, text->contents, text,
                                  with_output ? p.out.abfd : nullptr, &message),
                kam_reloc_done);
      // 0x10 from the field, 0x20000070 for the symbol and 4 from the record add up to 0x20000084,
      // the same with and without an output object.
      EXPECT_EQ(std::vector<uint8_t>(text->contents, text->contents + 4),
                enc(0x10 + sym_address + 4));
      // With an output object the address moves from 0 in the input section to 0x100 in the output
      // section.
      EXPECT_EQ(rel.address, with_output ? kTextOffset : 0u);
      EXPECT_EQ(rel.addend, with_output ? sym_address + 4 : 4u);
    }
  }
}

// With an output file and no in-place part, the value travels in the
// relocation (relative to the symbol's output section) and the field is
// left alone; a symbol of the absolute section only moves the relocation.
TEST(RelocApplyArelent, RelocatableOutputLeavesFieldsAlone) {
  for (bool big : {true, false}) {
    placed p;
    test_object obj(big);
    asection* text = obj.section(".text", {0x38, 0x63, 0x00, 0x00, 0xaa, 0xbb, 0xcc, 0xdd});
    asection* data = obj.section(".data", std::vector<uint8_t>(0x100));
    p.place(text, data);
    asymbol* far = obj.symbol("far", data, kFarValue, KAM_SYM_GLOBAL);
    asymbol* abs = obj.symbol("abs", kam_abs_section(), 0x1234, KAM_SYM_GLOBAL);
    // Copied up front, since both relocations below work on the same contents and neither may
    // change them.
    const std::vector<uint8_t> before(text->contents, text->contents + 8);
    char* message = nullptr;

    arelent rel{&far, 2, 4, &ppc_addr16_lo};
    EXPECT_EQ(kam_apply_arelent(obj.abfd, &rel, text->contents, text, p.out.abfd, &message),
              kam_reloc_done);
    // 0x40 + 0x30 + 4 = 0x74. The output section's address 0x20000000 is left out, because the
    // addend is now relative to that section.
    EXPECT_EQ(rel.addend, kDataOffset + kFarValue + 4);
    EXPECT_EQ(rel.address, kTextOffset + 2);

    // The absolute symbol's value 0x1234 is not folded into the addend, which stays 0.
    arelent rel_abs{&abs, 4, 0, &ppc_addr32};
    EXPECT_EQ(kam_apply_arelent(obj.abfd, &rel_abs, text->contents, text, p.out.abfd, &message),
              kam_reloc_done);
    EXPECT_EQ(rel_abs.address, kTextOffset + 4);
    EXPECT_EQ(rel_abs.addend, 0u);
    EXPECT_EQ(std::vector<uint8_t>(text->contents, text->contents + 8), before);
  }
}

// Fields at the end of a section fit; one octet further, or at an address
// whose octet offset would wrap, nothing is written.
TEST(RelocApplyArelent, FieldsPastTheEndAreRefused) {
  for (bool big : {true, false}) {
    placed p;
    test_object obj(big);
    std::vector<uint8_t> bytes(8, 0);
    asection* text = obj.section(".text", bytes);
    p.place(text, nullptr);
    asymbol* abs = obj.symbol("v", kam_abs_section(), 0x1234, KAM_SYM_GLOBAL);
    text->contents[8] = 0x5a;  // guard byte behind the section
    char* message = nullptr;

    // The section is 8 octets long, so a 2-octet field fits at 6 and ends at 9 when placed at 7.
    // For the all-ones address, adding the field size wraps round to 1, which a simple comparison
    // of the field's end with the section size would accept.
    struct range_case {
      kam_size_type address;
      const reloc_howto_type* howto;
      kam_reloc_status_type status;
    } cases[] = {
        {6, &ppc_addr16_lo, kam_reloc_done},
        {7, &ppc_addr16_lo, kam_reloc_outside_section},
        {8, &ppc_addr16_lo, kam_reloc_outside_section},
        {4, &ppc_addr32, kam_reloc_done},
        {5, &ppc_addr32, kam_reloc_outside_section},
        {1, &ppc_addr64, kam_reloc_outside_section},
        {~kam_size_type{0}, &ppc_addr16_lo, kam_reloc_outside_section},
    };
    // Each case goes through the three entry points that write fields, and they must agree on the
    // status. The clearing call comes last, so a field that fits ends up zero.
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "address " << c.address << " " << c.howto->display_name);
      arelent rel{&abs, c.address, 0, c.howto};
      EXPECT_EQ(kam_apply_arelent(obj.abfd, &rel, text->contents, text, nullptr, &message),
                c.status);
      EXPECT_EQ(_kam_relocate_field_at(c.howto, obj.abfd, text, text->contents, c.address,
                                       0x1234, 0),
                c.status);
      EXPECT_EQ(_kam_zero_reloc_field(c.howto, obj.abfd, text, text->contents, c.address),
                c.status);
      // Checked in each round, so a write past the end is tied to the case that caused it.
      EXPECT_EQ(text->contents[8], 0x5a);
    }
    // The last 2-octet field got the value, then was cleared.
    EXPECT_EQ(text->contents[6], 0);
    EXPECT_EQ(text->contents[7], 0);
  }
}

// Uses _kam_relocate_field_at directly, without a symbol or a record: the caller supplies the
// final target address and the function subtracts the place of the field.
TEST(RelocApplyArelent, FieldAtPlacesAValueRelativeToTheField) {
  // A pc-relative field at address 8 of a section placed at 0x1000, for a
  // symbol at 0x2000.
  const reloc_howto_type rel32_field =
      kam_howto(26, 4, 32, 0, 0, complain_as_signed, true, false, true, 0, 0xffffffff, "REL32");
  for (bool big : {true, false}) {
    test_object out(big, "out");
    test_object obj(big);
    asection* osec = out.section(".text", {}, 0x1000);
    asection* text = obj.section(".text", std::vector<uint8_t>(16));
    text->output_section = osec;
    EXPECT_EQ(_kam_relocate_field_at(&rel32_field, obj.abfd, text, text->contents, 8, 0x2000, 0),
              kam_reloc_done);
    // Read back in the input object's byte order, which is the order the field must have been
    // written in.
    const uint64_t got = big ? kam_load_be32(text->contents + 8) : kam_load_le32(text->contents + 8);
    // The place is 0x1000 + 8, so the stored distance is 0x2000 - 0x1008 = 0xff8.
    EXPECT_EQ(got, 0x2000u - 0x1000u - 8u);
  }
}

// Collects the statuses other than plain success. An undefined symbol is an error in a final link
// unless it is weak, in which case the relocation goes through.
TEST(RelocApplyArelent, UndefinedWeakAndOverflow) {
  placed p;
  test_object obj(true);
  asection* text = obj.section(".text", std::vector<uint8_t>(8));
  p.place(text, nullptr);
  asymbol* undef = obj.symbol("u", kam_und_section(), 0);
  // Differs from undef by the weak flag alone, so the different result below is due to that flag.
  asymbol* weak = obj.symbol("w", kam_und_section(), 0, KAM_SYM_WEAK);
  asymbol* big_value = obj.symbol("b", kam_abs_section(), 0x18000, KAM_SYM_GLOBAL);
  char* message = nullptr;
  arelent r1{&undef, 0, 0, &ppc_addr32};
  EXPECT_EQ(kam_apply_arelent(obj.abfd, &r1, text->contents, text, nullptr, &message),
            kam_reloc_symbol_undefined);
  arelent r2{&weak, 0, 0, &ppc_addr32};
  EXPECT_EQ(kam_apply_arelent(obj.abfd, &r2, text->contents, text, nullptr, &message),
            kam_reloc_done);
  // The same undefined symbol is accepted when there is an output object, since a later link can
  // still define it.
  arelent r3{&undef, 0, 0, &ppc_addr32};
  EXPECT_EQ(kam_apply_arelent(obj.abfd, &r3, text->contents, text, p.out.abfd, &message),
            kam_reloc_done);
  // A signed 16-bit field overflows and still gets the truncated value.
  arelent r4{&big_value, 4, 0, &ppc_addr16};
  EXPECT_EQ(kam_apply_arelent(obj.abfd, &r4, text->contents, text, nullptr, &message),
            kam_reloc_overflowed);
  // 0x18000 does not fit in 16 signed bits; its low half 0x8000 is stored although the status
  // reports the overflow.
  EXPECT_EQ(kam_load_be16(text->contents + 4), 0x8000u);
  // No howto at all.
  arelent r5{&big_value, 0, 0, nullptr};
  // The status is the one for an undefined symbol although big_value is defined, so callers cannot
  // tell the two cases apart by status.
  EXPECT_EQ(kam_apply_arelent(obj.abfd, &r5, text->contents, text, nullptr, &message),
            kam_reloc_symbol_undefined);
}

// Changes the record and asks for normal processing to go on, so the raised addend must show up in
// the stored value.
kam_reloc_status_type hook_keep_going(kam*, arelent* r, asymbol*, void*, asection*, kam*,
                                      char**) {
  r->addend += 1;
  return kam_reloc_keep_going;
}
kam_reloc_status_type hook_risky(kam*, arelent*, asymbol*, void*, asection*, kam*,
                                 char** message) {
  // Static storage, because the caller reads the message after the hook has returned.
  static char text[] = "risky";
  *message = text;
  return kam_reloc_risky;
}

// A howto's hook runs before the generic code and its status decides what follows:
// kam_reloc_keep_going continues with the record as the hook left it, while another status ends
// the work and is returned.
TEST(RelocApplyArelent, HooksComeFirst) {
  const reloc_howto_type go_on = kam_howto(1, 4, 32, 0, 0, complain_ignore, false, false, false,
                                           0, 0xffffffff, "GO", hook_keep_going);
  const reloc_howto_type stop = kam_howto(1, 4, 32, 0, 0, complain_ignore, false, false, false,
                                          0, 0xffffffff, "STOP", hook_risky);
  test_object obj(true);
  asection* text = obj.section(".text", std::vector<uint8_t>(4));
  asymbol* abs = obj.symbol("v", kam_abs_section(), 0x100, KAM_SYM_GLOBAL);
  char* message = nullptr;
  arelent r1{&abs, 0, 0, &go_on};
  EXPECT_EQ(kam_apply_arelent(obj.abfd, &r1, text->contents, text, nullptr, &message),
            kam_reloc_done);
  // 0x100 from the symbol plus the 1 the hook added to the addend.
  EXPECT_EQ(kam_load_be32(text->contents), 0x101u);
  arelent r2{&abs, 0, 0, &stop};
  EXPECT_EQ(kam_apply_arelent(obj.abfd, &r2, text->contents, text, nullptr, &message),
            kam_reloc_risky);
  EXPECT_STREQ(message, "risky");
  // Still the value of the first relocation: hook_risky ended the second one before the field was
  // touched.
  EXPECT_EQ(kam_load_be32(text->contents), 0x101u);
}

// ---------------------------------------------------------------------------
// Installing relocations into contents being produced.

TEST(RelocEmbed, InstallsByTheHowtoRules) {
  // The in-place flag is set, so the computed value goes into the field as well as into the
  // record.
  const reloc_howto_type pc_inplace = kam_howto(26, 4, 32, 0, 0, complain_as_signed, true, true,
                                                true, 0xffffffff, 0xffffffff, "PCIN");
  const reloc_howto_type store = kam_howto(1, 4, 32, 0, 0, complain_ignore, false, true, false,
                                           0xffffffff, 0xffffffff, "STORE", nullptr, false, true);
  for (bool big : {true, false}) {
    test_object obj(big);
    // No output sections are set in this test; the addresses that enter the results are the
    // sections' own, 0x4000 and 0x8000.
    asection* text = obj.section(".text", std::vector<uint8_t>(16), 0x4000);
    asection* data = obj.section(".data", std::vector<uint8_t>(16), 0x8000);
    asymbol* sym = obj.symbol("s", data, 0x10, KAM_SYM_GLOBAL);
    asymbol* abs = obj.symbol("a", kam_abs_section(), 0x10, KAM_SYM_GLOBAL);
    auto load32 = [&](size_t at) {
      return big ? kam_load_be32(text->contents + at) : kam_load_le32(text->contents + at);
    };
    char* message = nullptr;
    // Not in place: only the addend changes (data's own address is not
    // added).
    arelent r1{&sym, 0, 4, &ppc_addr32};
    EXPECT_EQ(kam_embed_arelent(obj.abfd, &r1, text->contents, 0, text, &message), kam_reloc_done);
    // The symbol's value 0x10 plus the addend 4; neither 0x8000 nor the field's place takes part.
    EXPECT_EQ(r1.addend, 0x14u);
    EXPECT_EQ(load32(0), 0u);
    // In place, pc-relative from the field: s + addend - text - address.
    arelent r2{&sym, 8, 4, &pc_inplace};
    // The data pointer starts 4 octets into the section and the next argument says so. Address 8
    // therefore lies at offset 4 of the buffer, and the value must still land at section offset 8.
    EXPECT_EQ(kam_embed_arelent(obj.abfd, &r2, text->contents + 4, 4, text, &message),
              kam_reloc_done);
    // 0x8014 is the target and 0x4008 the place, so the record and the field both receive 0x400c.
    EXPECT_EQ(r2.addend, 0x8000u + 0x10 + 4 - 0x4000 - 8);
    EXPECT_EQ(load32(8), 0x8000u + 0x10 + 4 - 0x4000 - 8);
    // The record's addend as the value.
    arelent r3{&abs, 12, 0x77, &store};
    EXPECT_EQ(kam_embed_arelent(obj.abfd, &r3, text->contents, 0, text, &message), kam_reloc_done);
    EXPECT_EQ(load32(12), 0x77u);
    // An absolute symbol without a stored addend ends at once.
    arelent r4{&abs, 4, 1, &pc_inplace};
    EXPECT_EQ(kam_embed_arelent(obj.abfd, &r4, text->contents, 0, text, &message), kam_reloc_done);
    EXPECT_EQ(load32(4), 0u);
    // The addend is unchanged too, which shows that the early end leaves the whole record as it
    // was.
    EXPECT_EQ(r4.addend, 1u);
    // In place but outside the section.
    arelent r5{&sym, 14, 0, &pc_inplace};
    // A 4-octet field at 14 would end at 18 in a section of 16 octets.
    EXPECT_EQ(kam_embed_arelent(obj.abfd, &r5, text->contents, 0, text, &message),
              kam_reloc_outside_section);
  }
}

// ---------------------------------------------------------------------------
// The relocated-contents slot.

struct callback_log {
  std::vector<std::string> lines;
};
// The callbacks are plain functions and print_error receives nothing but a format and its
// arguments, so the current test's log has to be reached through a global. This allows one
// slot_fixture at a time.
callback_log* active_log = nullptr;

// Stores the format unexpanded. Tests therefore match directives such as %pB literally, and the
// library's own format extensions need no support here.
void log_print(const char* format, ...) { active_log->lines.push_back(std::string("error:") + format); }

// A link settings record with logging callbacks and the output layout of placed. The callbacks
// turn their arguments into short strings such as "overflow:b:ADDR16:12", so a test can compare
// which reports came and in which order.
struct slot_fixture {
  callback_log log;
  kam_link_callback_table table{};
  kam_link_info info{};
  placed p;
  slot_fixture() {
    active_log = &log;
    table.print_error = log_print;
    // These lambdas capture nothing, which is what lets them convert to the function pointers the
    // table holds.
    table.on_reloc_overflow = [](kam_link_info*, kam_link_hash_entry*, const char* name,
                                 const char* reloc_name, kam_vma, kam*, asection*,
                                 kam_vma address) {
      active_log->lines.push_back(std::string("overflow:") + name + ":" + reloc_name + ":" +
                                  std::to_string(address));
    };
    table.on_undefined = [](kam_link_info*, const char* name, kam*, asection*, kam_vma address,
                            bool is_error) {
      active_log->lines.push_back(std::string("undefined:") + name + ":" +
                                  std::to_string(address) + (is_error ? ":error" : ""));
    };
    info.callbacks = &table;
    info.output = p.out.abfd;
  }
  ~slot_fixture() { active_log = nullptr; }

  // Wraps the input section in a link order and calls the generic slot directly. With a null
  // buffer the slot allocates the result and the caller frees it; a buffer that is passed in is
  // filled and returned.
  kam_byte* run(asection* input, kam_byte* buffer, bool relocatable) {
    kam_link_order order{};
    order.kind = link_piece_section;
    order.u.input_section = input;
    order.size = input->size;
    return _kam_generic_relocated_section_bytes(p.out.abfd, &info, &order, buffer, relocatable,
                                                nullptr);
  }
};

// One section holds four relocations with different fates: applied, against a discarded section,
// undefined and overflowing. The last report is for address 12, so the problems at 4 and 8 did not
// stop the run.
TEST(RelocGenericContents, AppliesEveryRelocationAndReports) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    slot_fixture fx;
    test_object obj(big);
    asection* text = obj.section(".text", std::vector<uint8_t>(16));
    asection* data = obj.section(".data", std::vector<uint8_t>(0x100));
    asection* gone = obj.section(".gone", std::vector<uint8_t>(16));
    fx.p.place(text, data);
    gone->output_section = kam_abs_section();  // discarded by the link
    asymbol* far = obj.symbol("far", data, kFarValue, KAM_SYM_GLOBAL);
    asymbol* lost = obj.symbol("lost", gone, 4, KAM_SYM_GLOBAL);
    asymbol* undef = obj.symbol("u", kam_und_section(), 0);
    asymbol* big_value = obj.symbol("b", kam_abs_section(), 0x18000, KAM_SYM_GLOBAL);
    // Non-zero bytes where the discarded symbol's field lies.
    text->contents[4] = text->contents[5] = text->contents[6] = text->contents[7] = 0xee;
    arelent relocs[] = {
        {&far, 0, 0, &ppc_addr32},
        {&lost, 4, 8, &ppc_addr32},
        {&undef, 8, 0, &ppc_addr16_lo},
        {&big_value, 12, 0, &ppc_addr16},
    };
    // The relocation array is local to this loop round and the slot changes its entries, as the
    // checks on relocs[1] show.
    kam_section_rare_for(text)->relocation = relocs;
    text->reloc_count = 4;

    kam_byte* out = fx.run(text, nullptr, false);
    ASSERT_NE(out, nullptr);
    auto load32 = [&](size_t at) { return big ? kam_load_be32(out + at) : kam_load_le32(out + at); };
    auto load16 = [&](size_t at) { return big ? kam_load_be16(out + at) : kam_load_le16(out + at); };
    // 0x20000000 + 0x40 + 0x30 = 0x20000070, stored in the input's byte order.
    EXPECT_EQ(load32(0), kDataVma + kDataOffset + kFarValue);
    // The old 0xee octets are cleared and the addend 8 is not stored either, so nothing of the
    // lost symbol remains in the field.
    EXPECT_EQ(load32(4), 0u);
    EXPECT_EQ(load16(12), 0x8000u);
    // The discarded symbol causes no report; the undefined one is flagged as an error and the
    // overflow follows in relocation order.
    EXPECT_EQ(fx.log.lines,
              (std::vector<std::string>{"undefined:u:8:error", "overflow:b:ADDR16:12"}));
    // The relocation against the discarded section now refers to nothing.
    EXPECT_EQ(*relocs[1].symbol_slot, kam_section_symbol_if_made(kam_abs_section()));
    // The record is neutralised along with the field, so applying it again would bring nothing of
    // the old value back.
    EXPECT_EQ(relocs[1].addend, 0u);
    EXPECT_EQ(relocs[1].howto, &kam_empty_howto);
    // The input's own contents are untouched.
    EXPECT_EQ(text->contents[4], 0xee);
    free(out);
  }
}

TEST(RelocGenericContents, DiscardedRangeEntriesKeepTheListGoing) {
  slot_fixture fx;
  test_object obj(true);
  // Filled with 0xff so that a field which was not written differs from both 0 and 1.
  asection* ranges = obj.section(".debug_ranges", std::vector<uint8_t>(16, 0xff));
  asection* info = obj.section(".debug_info", std::vector<uint8_t>(8, 0xff));
  asection* gone = obj.section(".gone", std::vector<uint8_t>(16));
  asection* merged = obj.section(".merged", std::vector<uint8_t>(16));
  fx.p.place(ranges, nullptr);
  fx.p.place(info, nullptr);
  gone->output_section = kam_abs_section();
  merged->output_section = kam_abs_section();
  // A merged section is also mapped to the absolute section, so this mark is what tells it apart
  // from one that was dropped.
  merged->section_state.info_kind = KAM_SEC_INFO_MERGE;  // not discarded
  asymbol* lost = obj.symbol("lost", gone, 0, KAM_SYM_GLOBAL);
  asymbol* kept = obj.symbol("kept", merged, 4, KAM_SYM_GLOBAL);
  arelent r_ranges[] = {{&lost, 0, 0, &ppc_addr64}, {&kept, 8, 0, &ppc_addr64}};
  kam_section_rare_for(ranges)->relocation = r_ranges;
  ranges->reloc_count = 2;
  kam_byte* out = fx.run(ranges, nullptr, false);
  ASSERT_NE(out, nullptr);
  // A pair of zeros ends a list in .debug_ranges, so the entry of a discarded section becomes 1
  // and the entries behind it stay reachable.
  EXPECT_EQ(kam_load_be64(out), 1u);
  EXPECT_EQ(kam_load_be64(out + 8), 4u);  // merged symbols keep their value
  free(out);

  arelent r_info[] = {{&lost, 0, 0, &ppc_addr64}};
  kam_section_rare_for(info)->relocation = r_info;
  info->reloc_count = 1;
  kam_byte buffer[8];
  // The caller's buffer comes back as the result, so there is nothing to free here.
  EXPECT_EQ(fx.run(info, buffer, false), buffer);
  // In a section other than .debug_ranges the field of a discarded symbol is cleared to plain
  // zero.
  EXPECT_EQ(kam_load_be64(buffer), 0u);
}

// Both failures abandon the section: the slot returns null, so the caller has nothing to free, and
// it reports exactly once.
TEST(RelocGenericContents, FailuresFreeAndReport) {
  struct failure_case {
    const char* title;
    bool null_symbol;
    kam_size_type address;
    const char* message;
  } cases[] = {
      {"no symbol", true, 0, "has no value"},
      {"out of range", false, 6, "goes out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    slot_fixture fx;
    test_object obj(true);
    asection* text = obj.section(".text", std::vector<uint8_t>(8));
    fx.p.place(text, nullptr);
    asymbol* abs = obj.symbol("v", kam_abs_section(), 1, KAM_SYM_GLOBAL);
    asymbol* none = nullptr;
    // A missing symbol is a slot that holds null, not a null slot. The other case puts a 4-octet
    // field at 6 in a section of 8 octets.
    arelent rel{c.null_symbol ? &none : &abs, c.address, 0, &ppc_addr32};
    kam_section_rare_for(text)->relocation = &rel;
    text->reloc_count = 1;
    EXPECT_EQ(fx.run(text, nullptr, false), nullptr);
    ASSERT_EQ(fx.log.lines.size(), 1u);
    EXPECT_NE(fx.log.lines[0].find(c.message), std::string::npos) << fx.log.lines[0];
    // rfind with start position 0 can match just at the beginning, so this checks that both
    // messages share the same prefix.
    EXPECT_EQ(fx.log.lines[0].rfind("error:%X%P: %pB(%pA): ", 0), 0u);
  }
}

TEST(RelocGenericContents, RelocatableLinkCollectsOutputRelocations) {
  slot_fixture fx;
  test_object obj(true);
  asection* text = obj.section(".text", std::vector<uint8_t>(8));
  asection* data = obj.section(".data", std::vector<uint8_t>(0x100));
  fx.p.place(text, data);
  asymbol* far = obj.symbol("far", data, kFarValue, KAM_SYM_GLOBAL);
  arelent relocs[] = {{&far, 0, 0, &ppc_addr32}, {&far, 4, 2, &ppc_addr32}};
  kam_section_rare_for(text)->relocation = relocs;
  text->reloc_count = 2;
  // Room for the two relocations and one null entry behind them.
  arelent* slots[3] = {};
  // The output section needs its pointer array before the run, because the slot stores the kept
  // relocations there, starting at reloc_count.
  kam_section_rare_for(fx.p.otext)->orelocation = slots;
  fx.p.otext->reloc_count = 0;
  kam_byte* out = fx.run(text, nullptr, true);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(kam_load_be64(out), 0u);  // fields stay for the final link
  ASSERT_EQ(fx.p.otext->reloc_count, 2u);
  // The input's own records are passed on, not copies, so they must live until the output
  // relocations have been written.
  EXPECT_EQ(slots[0], &relocs[0]);
  EXPECT_EQ(slots[1], &relocs[1]);
  // 0x100 + 4 = 0x104 in the output section; the addend checked next is 0x40 + 0x30 + 2 = 0x72.
  EXPECT_EQ(relocs[1].address, kTextOffset + 4);
  EXPECT_EQ(relocs[1].addend, kDataOffset + kFarValue + 2);
  free(out);
  // slots is local and goes out of scope before the fixture closes the output object, so the
  // section must not keep pointing at it.
  kam_section_rare_for(fx.p.otext)->orelocation = nullptr;
}

// Without relocations the slot still returns an allocated copy of the contents, which the caller
// frees.
TEST(RelocGenericContents, NoRelocationsGiveTheContents) {
  slot_fixture fx;
  test_object obj(false);
  asection* text = obj.section(".text", {1, 2, 3, 4});
  fx.p.place(text, nullptr);
  kam_byte* out = fx.run(text, nullptr, false);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  free(out);
  // Through the dispatcher, which asks the input's vector.
  kam_link_order order{};
  order.kind = link_piece_section;
  order.u.input_section = text;
  // The input is little-endian and the output big-endian; both vectors have the generic function
  // in this slot, and the result belongs to the caller again.
  out = kam_relocated_section_bytes(fx.p.out.abfd, &fx.info, &order, nullptr, false, nullptr);
  ASSERT_NE(out, nullptr);
  free(out);
}

// ---------------------------------------------------------------------------
// Output relocations and unknown kinds.

TEST(RelocSlots, AssignSectionRelocsAndUnknownTypes) {
  // Attaching output relocations must keep three things in step: the pointer array, the count and
  // the KAM_SEC_RELOC flag.
  test_object obj(true);
  asection* text = obj.section(".text", {});
  arelent r{};
  arelent* array[] = {&r, nullptr};
  _kam_generic_assign_section_relocs(obj.abfd, text, array, 1);
  // The section keeps the caller's array itself, so the array has to outlive its use by the
  // section.
  EXPECT_EQ(kam_section_rare_of(text).orelocation, array);
  EXPECT_EQ(text->reloc_count, 1u);
  EXPECT_NE(text->flags & KAM_SEC_RELOC, 0u);
  // A count of 0 takes the flag away again, so the section no longer claims to have relocations.
  _kam_generic_assign_section_relocs(obj.abfd, text, nullptr, 0);
  EXPECT_EQ(text->reloc_count, 0u);
  EXPECT_EQ(text->flags & KAM_SEC_RELOC, 0u);

  // Must exist before the call below, since it collects what the error reporter prints.
  objtest::reporter_capture cap;
  // Cleared first, so the error code checked afterwards is known to come from this call.
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(_kam_report_unknown_reloc_type(obj.abfd, text, 0xab));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  // "t.o" is the default name given by test_object, and the unknown type is printed in
  // hexadecimal.
  EXPECT_NE(cap.text.find("t.o: unrecognized relocation type 0xab in section `.text'\n"),
            std::string::npos)
      << cap.text;
  EXPECT_NE(cap.text.find("is this version of the linker - (ZUNT Pelmix) 2.44 - out of date ?\n"),
            std::string::npos)
      << cap.text;
}

}  // namespace
