// Relocatable ELF outputs written through the library with relocations and
// a COMDAT group: llvm-readelf lists what was written, and the library
// reads the same relocations and group back.  Also the vector slots that
// size the headers and take section contents, and the import-library
// symbol filter.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf_test_util.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

using vktest::run;

// The named vector with the ELF writer as its object writer.
const kam_format_vector* writing_vector(const char* name) {
  // Static, so the pointer handed out stays valid for each handle that uses it, in later cases and
  // tests too. A second request for the same name finds the slot filled and returns the same copy.
  static std::map<std::string, std::unique_ptr<kam_format_vector>> made;
  auto& slot = made[name];
  if (!slot) {
    // Only a copy is altered: the library's own vector keeps its slots, so tests that read those
    // tables are unaffected. The name must be one kam_target_by_name knows, since its result is
    // dereferenced at once.
    slot = std::make_unique<kam_format_vector>(*kam_target_by_name(name));
    slot->emit_format[kam_kind_object] = _kam_elf_write_object;
  }
  return slot.get();
}

// Output handle with shortcuts for sections and symbols. There is no destructor: a test closes
// abfd itself, and must check it for null first, because the constructor reports both of its
// failures that way.
struct out_file {
  kam* abfd = nullptr;
  out_file(const std::string& path, const char* target) {
    abfd = kam_open_for_writing(path.c_str(), target);
    if (abfd == nullptr) return;
    // The copy goes in before the format is assigned, so that call and all later ones made through
    // abfd->target use the vector that can write objects.
    abfd->target = writing_vector(target);
    if (!kam_assign_format(abfd, kam_kind_object)) {
      // The handle is open by now, so it is closed here; clearing the pointer gives the caller the
      // same null as a failed open.
      kam_close_after_done(abfd);
      abfd = nullptr;
    }
  }
  // The size is stored straight into the section, before anything has been laid out. The alignment
  // is a power of two, so 3 means 8 bytes; a caller that needs another value overwrites it, as the
  // group section does with 2.
  asection* section(const char* name, flagword flags, uint64_t size) {
    asection* s = kam_new_named_section_with_flags(abfd, name, flags);
    s->size = size;
    s->alignment_power = 3;
    return s;
  }
  // The symbol comes from the vector's own new_symbol slot, so it has the form the ELF writer
  // expects. It joins no symbol table here; that takes a separate kam_give_symbol_table call.
  asymbol* symbol(const char* name, asection* sec, uint64_t value, flagword flags) {
    asymbol* s = abfd->target->new_symbol(abfd);
    s->name = name;
    s->section = sec;
    s->value = value;
    s->flags = flags;
    return s;
  }
};

// One relocation to write. The field named type is an index into the test's howtos array, 0 for
// the absolute one and 1 for the branch, and not the ELF relocation number.
struct reloc_spec {
  const char* section;
  uint64_t address;
  int symbol;  // index into the case's symbol list; -1: the absolute zero symbol; -2: .data.key
  unsigned type;
  int64_t addend;
};

// One output to write and read back. When ok is false the close must fail, and the names for
// llvm-readelf stay empty because that case ends before the tool is run.
struct write_case {
  const char* target;
  const char* reader;  // generic vector that reads the output back
  unsigned addr_bits;
  unsigned abs_type, rel_type;  // pointer-sized absolute and 24-bit branch relocation types
  int64_t big_addend;           // addend of the first relocation
  bool ok;
  const char* abs_name;  // as llvm-readelf names the two types
  const char* rel_name;
};

// The addends probe the width of the field: the little-endian case has a negative one that needs
// more than 32 bits, and the last case has 2^32, which is one more than 32 bits can hold.
const write_case kWriteCases[] = {
    {"elf64-powerpc", "elf64-big", 64, 38, 10, 0x10, true, "R_PPC64_ADDR64", "R_PPC64_REL24"},
    // The generic little-endian vector writes machine EM_NONE.
    {"elf64-little", "elf64-little", 64, 38, 10, -0x7fffffffffffll, true, "Unknown", "Unknown"},
    {"elf32-powerpc", "elf32-big", 32, 1, 10, 0x10, true, "R_PPC_ADDR32", "R_PPC_REL24"},
    // A 64-bit howto whose addend does not fit an ELF32 RELA entry.
    {"elf32-powerpc", "elf32-big", 32, 1, 10, 0x100000000ll, false, "", ""},
};

// "offset type symbol+addend" lines of llvm-readelf -r per relocation section.
std::map<std::string, std::vector<std::string>> readelf_relocs(const std::string& path,
                                                               std::string* err) {
  // The -W option keeps each relocation on one line, which the parser below relies on. The tool's
  // error text goes back to the caller through err.
  auto r = run({"llvm-readelf", "-r", "-W", path});
  *err = r.err;
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(r.out);
  std::string line, current;
  while (std::getline(in, line)) {
    // The fixed text before the section name is 20 characters long, quote included, so the name
    // runs from position 20 to the next quote: "Relocation section '.rela.text' at ..." gives
    // ".rela.text".
    if (line.rfind("Relocation section '", 0) == 0) {
      current = line.substr(20, line.find('\'', 20) - 20);
      continue;
    }
    // Only rows that start with a hex digit are relocations; this drops the column headings. The
    // cast matters because isxdigit is undefined for negative char values.
    if (current.empty() || line.empty() || !isxdigit(static_cast<unsigned char>(line[0]))) continue;
    std::istringstream ls(line);
    std::string offset, info, type, value, rest, word;
    ls >> offset >> info >> type;
    std::vector<std::string> words;
    while (ls >> word) words.push_back(word);
    // "value name + addend" or, without a symbol, just the addend.
    std::string sym, addend;
    // Here words holds what follows the type. "0 ext + 10" has four words and gives sym "ext" and
    // addend "+10", with the sign joined on; a lone "1234" leaves sym empty and has no sign.
    if (words.size() >= 4) {
      sym = words[1];
      addend = words[2] + words[3];
    } else if (!words.empty()) {
      addend = words.back();
    }
    // The offset is turned from hex into decimal so that expectations can be built with
    // std::to_string: offset 10 in the listing becomes "16". With no symbol, two spaces stand
    // between type and addend.
    out[current].push_back(std::to_string(strtoull(offset.c_str(), nullptr, 16)) + " " + type +
                           " " + sym + " " + addend);
  }
  return out;
}

// Matches the sign and digits that readelf_relocs joins: 0x10 gives "+10" and -4 gives "-4". The
// negation is done on the unsigned value, so even the smallest int64_t does not overflow.
std::string hex_addend(int64_t a) {
  char buf[32];
  snprintf(buf, sizeof buf, "%c%llx", a < 0 ? '-' : '+',
           static_cast<unsigned long long>(a < 0 ? -static_cast<uint64_t>(a) : a));
  return buf;
}

TEST(ElfWriteRelocsAndGroups, WrittenTablesReadBack) {
  if (!vktest::have_program("llvm-readelf")) GTEST_SKIP();
  vktest::scratch_dir dir;
  for (const write_case& c : kWriteCases) {
    // Two cases share the target elf32-powerpc, so the suffix is what tells them apart in a
    // failure message.
    SCOPED_TRACE(std::string(c.target) + (c.ok ? "" : " (addend too large)"));
    elftest::reset_library();
    std::string path = dir.file("w.o");
    out_file o(path, c.target);
    ASSERT_NE(o.abfd, nullptr) << kam_error_text(kam_current_error());
    kam* abfd = o.abfd;
    kam_set_cpu_desc(abfd, kam_find_cpu_by_name(c.addr_bits == 64 ? "powerpc:common64"
                                                                   : "powerpc:common"));
    // Bytes per pointer, 8 or 4. The four relocations in .text sit w bytes apart, which is why
    // that section is 4 * w bytes long.
    const unsigned w = c.addr_bits / 8;
    const flagword code = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS;
    const flagword data = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS;
    asection* text = o.section(".text", code | KAM_SEC_RELOC, 4 * w);
    asection* tkey = o.section(".text.key", code | KAM_SEC_RELOC, 8);
    asection* dkey = o.section(".data.key", data, 8);
    // Sixteen bytes hold four 32-bit words: the flag word, then the indices of .data.key,
    // .text.key and .rela.text.key. Another member or relocation section would need four more
    // bytes.
    asection* group = o.section(".group", KAM_SEC_GROUP | KAM_SEC_LINK_ONCE, 16);
    // The contents are 32-bit words, so 4-byte alignment replaces the 8 bytes that section() sets.
    group->alignment_power = 2;
    // As a copy gives them: the group's contents are the caller's, and its
    // members are the output's own sections.
    group->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(abfd, group->size));

    // The order matters: reloc_spec::symbol indexes this list, and entry 1 also serves as the
    // group's signature symbol.
    std::vector<asymbol*> syms = {
        o.symbol("loc", text, w, KAM_SYM_LOCAL),
        o.symbol("key", tkey, 0, KAM_SYM_GLOBAL | KAM_SYM_FUNCTION),
        o.symbol("ext", kam_und_section(), 0, 0),
    };
    asymbol* table[3] = {syms[0], syms[1], syms[2]};
    ASSERT_TRUE(kam_give_symbol_table(abfd, table, 3));
    // A section symbol that a relocation uses is written.
    kam_section_symbol_if_made(dkey)->flags |= KAM_SYM_SECTION_SYM_USED;
    abfd->file_flags |= KAM_FILE_HAS_SYMS;
    // Left out of the table given above. It has no name and lies in the absolute section, so a
    // relocation against it must come out with no symbol, just an addend.
    asymbol* abs_zero = o.symbol("", kam_abs_section(), 0, 0);

    // The group: .text.key first in the ring, then .data.key.
    elf_section_record* g = elf_section_of(group);
    g->this_hdr.sh_type = SHT_GROUP;
    // On the group's own record this field carries a pointer to the signature symbol, cast to fit,
    // while on the members it is the text "key". Code that reads it has to know which kind of
    // section it is looking at.
    elf_section_group_for(group)->group_name = reinterpret_cast<const char*>(syms[1]);
    elf_section_group_for(group)->next_in_group = tkey;
    for (asection* m : {tkey, dkey}) {
      elf_section_group_for(m)->group_section = group;
      elf_section_group_for(m)->group_name = "key";
    }
    // The two members point at each other and so close the ring. The group section points into the
    // ring but is not part of it; members lead back to it through group_section.
    elf_section_group_for(tkey)->next_in_group = dkey;
    elf_section_group_for(dkey)->next_in_group = tkey;

    // Relocations.
    static reloc_howto_type howtos[2];
    // The width argument is 64 for the elf64 targets, 32 for the passing elf32 case and 64 again
    // for the failing one. The array is static but refilled for each case, since the entries below
    // point into it.
    howtos[0] = kam_howto(c.abs_type, w, c.addr_bits == 64 && c.ok ? 64 : (c.ok ? 32 : 64), 0, 0,
                          complain_as_field, false, false, false, 0, ~uint64_t{0}, "ABS");
    // The mask 0x3fffffc covers bits 2 to 25, the 24 bits left once the two low bits of the
    // distance are shifted out.
    howtos[1] = kam_howto(c.rel_type, 4, 24, 2, 0, complain_as_signed, true, false, false, 0,
                          0x3fffffc, "REL24");
    // With w = 8 the entries in .text lie at 0, 8, 16 and 24, against ext, loc, the absolute zero
    // symbol and ext again. The last row, in .text.key, refers to .data.key through its section
    // symbol.
    const reloc_spec relocs[] = {
        {".text", 0, 2, 0, c.big_addend}, {".text", w, 0, 0, -4},
        {".text", 2 * w, -1, 0, 0x1234},  {".text", 3 * w, 2, 0, 0},
        {".text.key", 0, -2, 1, 4},
    };
    std::map<asection*, std::vector<arelent*>> per_section;
    // These two lists own the entries and the symbol pointers they refer to. Both have to last
    // until the handle is closed, because the sections hold only raw pointers to the entries.
    static std::vector<std::unique_ptr<arelent>> keep;
    static std::vector<std::unique_ptr<asymbol*>> slots;
    // Clearing is possible here because the previous case has already closed its output, so no
    // open handle refers to the old entries.
    keep.clear();
    slots.clear();
    for (const reloc_spec& r : relocs) {
      auto e = std::make_unique<arelent>();
      asymbol* s = r.symbol == -1   ? abs_zero
                   : r.symbol == -2 ? kam_section_symbol_if_made(dkey)
                                    : syms[r.symbol];
      // An entry names its symbol through a pointer to a pointer. Each pointer gets its own heap
      // slot, whose address stays put while the vector grows.
      slots.push_back(std::make_unique<asymbol*>(s));
      e->symbol_slot = slots.back().get();
      e->address = r.address;
      // A negative addend wraps in the unsigned type; the checks after reading cast it back to
      // int64_t, so -4 is seen as -4 again.
      e->addend = static_cast<kam_vma>(r.addend);
      e->howto = &howtos[r.type];
      asection* sec = kam_find_section(abfd, r.section);
      per_section[sec].push_back(e.get());
      keep.push_back(std::move(e));
    }
    std::vector<std::vector<arelent*>> arrays;
    for (auto& [sec, list] : per_section) {
      // The section keeps the address of this inner array. Growing the outer vector moves the
      // inner ones without copying their buffers, so addresses taken in earlier rounds stay good.
      arrays.push_back(list);
      kam_section_rare_for(sec)->orelocation = arrays.back().data();
      // The count has to agree with the array just attached, as the array itself carries no
      // length.
      sec->reloc_count = static_cast<uint32_t>(list.size());
    }

    // Contents through the vector's section writer (which lays out the file).
    std::vector<uint8_t> zeros(64, 0);
    // The 64 zero bytes are enough for the longest section, .text with 4 * 8 = 32. The group is
    // left for last because its words are not known until the first of these calls has laid out
    // the file.
    for (asection* s : {text, tkey, dkey})
      ASSERT_TRUE(abfd->target->write_section_bytes(abfd, s, zeros.data(), 0, s->size))
          << kam_error_text(kam_current_error());
    // The layout filled in the group's words; the caller writes them.
    ASSERT_TRUE(abfd->target->write_section_bytes(abfd, group, group->contents, 0, group->size));

    // Capturing starts before the close, because the message about the oversized addend comes out
    // while the file is being finished.
    elftest::report_capture cap;
    bool closed = kam_finish_and_close(abfd);
    // The handle is gone whether or not the close succeeded, so the pointer is cleared.
    o.abfd = nullptr;
    if (!c.ok) {
      EXPECT_FALSE(closed);
      EXPECT_NE(cap.text.find("relocation addend 100000000 too large"), std::string::npos)
          << cap.text;
      EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
      continue;
    }
    ASSERT_TRUE(closed) << kam_error_text(kam_current_error()) << cap.text;

    // What llvm-readelf sees.
    std::string err;
    auto theirs = readelf_relocs(path, &err);
    EXPECT_EQ(err, "");
    const char* abs_name = c.abs_name;
    const char* rel_name = c.rel_name;
    // For w = 8 the offsets read 0, 8, 16 and 24, in the order the entries were given. The third
    // row has a double space and no plus sign, since it has no symbol.
    std::vector<std::string> want_text = {
        "0 " + std::string(abs_name) + " ext " + hex_addend(c.big_addend),
        std::to_string(w) + " " + abs_name + " loc -4",
        std::to_string(2 * w) + " " + abs_name + "  1234",
        std::to_string(3 * w) + " " + abs_name + " ext +0",
    };
    EXPECT_EQ(theirs[".rela.text"], want_text);
    ASSERT_EQ(theirs[".rela.text.key"].size(), 1u);
    EXPECT_EQ(theirs[".rela.text.key"][0], std::string("0 ") + rel_name + " .data.key +4");

    auto gr = run({"llvm-readelf", "-g", path});
    EXPECT_EQ(gr.err, "");
    EXPECT_NE(gr.out.find("COMDAT group section"), std::string::npos) << gr.out;
    EXPECT_NE(gr.out.find("[key]"), std::string::npos) << gr.out;
    // Member order as written: the ring walked from its end.
    size_t a = gr.out.find(".data.key"), b = gr.out.find(".text.key"),
           d = gr.out.find(".rela.text.key");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && d != std::string::npos)
        << gr.out;
    EXPECT_LT(a, b);
    // The name .rela.text.key contains .text.key, so the search for the shorter name could land
    // inside the longer one. Were the relocation section listed first, b would be d + 5 and this
    // check would fail.
    EXPECT_LT(b, d);

    // The library reads the same relocations and the group back.
    bool recognised = false;
    // The generic vector is named explicitly, so the file is read back without the PowerPC vector
    // that wrote it.
    kam* in = elftest::open_object(path, &recognised, 0, c.reader);
    ASSERT_TRUE(recognised) << kam_error_text(kam_current_error());
    long bytes = in->target->symtab_space_needed(in);
    std::vector<asymbol*> isyms(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
    // Symbols are read before relocations because read_relocs is handed this array to tie its
    // entries to.
    ASSERT_GE(in->target->read_symbols(in, isyms.data()), 0);
    asection* itext = kam_find_section(in, ".text");
    ASSERT_NE(itext, nullptr);
    std::vector<arelent*> rel(static_cast<size_t>(in->target->reloc_space_needed(in, itext)) /
                              sizeof(arelent*));
    ASSERT_EQ(in->target->read_relocs(in, itext, rel.data(), isyms.data()), 4);
    // The null marks the entry written against the absolute zero symbol; it is checked by its
    // section instead of by name.
    const char* want_names[] = {"ext", "loc", nullptr, "ext"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rel[i]->address, static_cast<kam_vma>(i) * w);
      asymbol* s = *rel[i]->symbol_slot;
      if (want_names[i])
        EXPECT_STREQ(s->name, want_names[i]);
      else
        EXPECT_TRUE(kam_is_abs_section(s->section));
    }
    EXPECT_EQ(static_cast<int64_t>(rel[0]->addend),
              c.addr_bits == 64 ? c.big_addend : static_cast<int32_t>(c.big_addend));
    EXPECT_EQ(static_cast<int64_t>(rel[1]->addend), -4);
    asection* itk = kam_find_section(in, ".text.key");
    asection* idk = kam_find_section(in, ".data.key");
    ASSERT_TRUE(itk && idk);
    EXPECT_STREQ(in->target->section_group_name(in, itk), "key");
    EXPECT_STREQ(in->target->section_group_name(in, idk), "key");
    // Goes from a member back to its group section, the link that was set by hand on the writing
    // side and that the reader must have rebuilt.
    asection* ig = elf_section_group_of(elf_section_of(itk)).group_section;
    ASSERT_NE(ig, nullptr);
    EXPECT_TRUE(ig->flags & KAM_SEC_LINK_ONCE);
    elftest::close_file(in);
  }
}

// Group contents the caller gives: members stored from the end, each
// followed by its relocation sections; a size with room for one word too
// many leaves the extra words zero after a continuing assertion; the key
// from an ELF link's entries cannot be named without them.
TEST(ElfWriteRelocsAndGroups, GroupWriterCases) {
  // An empty words list means the contents are not compared; only the failure flag and the byte
  // after the section are checked then.
  struct group_case {
    const char* name;
    uint64_t size;
    uint32_t key_index;  // sh_info before writing
    bool failed;
    std::vector<uint32_t> words;
  };
  // The members are .text.a with index 2 and relocation section 3, and .data.a with index 4.
  // Filled from the end, 16 bytes hold 1, 4, 2, 3; with 24 bytes the same three indices stay at
  // the end and the two spare words fall just after the flag word.
  const group_case cases[] = {
      {"exact size", 16, 7, false, {1, 4, 2, 3}},
      {"two words too many", 24, 7, false, {1, 0, 0, 4, 2, 3}},
      {"key from the link", 16, ELF_GROUP_KEY_FROM_LINK, true, {}},
      {"empty group", 0, 7, false, {}},
  };
  vktest::scratch_dir dir;
  for (const group_case& c : cases) {
    SCOPED_TRACE(c.name);
    out_file o(dir.file("g.o"), "elf32-powerpc");
    ASSERT_NE(o.abfd, nullptr);
    asection* group = o.section(".group", KAM_SEC_GROUP | KAM_SEC_LINK_ONCE, c.size);
    asection* m1 = o.section(".text.a", KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS, 4);
    asection* m2 = o.section(".data.a", KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS, 4);
    // One byte more than the section, all set to 0xee. The last byte shows a write past the end,
    // and the filling shows that spare words are really set to zero rather than left alone.
    std::vector<uint8_t> contents(c.size + 1, 0xee);
    group->contents = contents.data();
    elf_section_record* g = elf_section_of(group);
    g->this_hdr.sh_info = c.key_index;
    elf_section_group_for(group)->next_in_group = m1;
    elf_section_group_for(m1)->next_in_group = m2;
    elf_section_group_for(m2)->next_in_group = m1;
    // No layout is run in this test, so the section indices that it would assign are set by hand.
    elf_section_of(m1)->this_idx = 2;
    elf_section_of(m2)->this_idx = 4;
    // Only the first member has a relocation section, so index 3 must follow 2 in the output while
    // 4 stands alone. The header starts zeroed, so SHF_GROUP can be there afterwards only if the
    // writer set it.
    Elf_Internal_Shdr rela{};
    elf_section_of(m1)->rela.hdr = &rela;
    elf_section_of(m1)->rela.idx = 3;
    bool failed = false;
    _kam_elf_write_group_contents(o.abfd, group, &failed);
    EXPECT_EQ(failed, c.failed);
    if (!c.words.empty()) {
      for (size_t i = 0; i < c.words.size(); ++i)
        EXPECT_EQ(o.abfd->target->hdr_load32(contents.data() + 4 * i), c.words[i]) << i;
      EXPECT_TRUE(rela.sh_flags & SHF_GROUP);
    }
    EXPECT_EQ(contents[c.size], 0xee);  // nothing written past the section
    // The bytes belong to the local vector, so the section lets go of them before the handle is
    // closed.
    group->contents = nullptr;
    kam_close_after_done(o.abfd);
  }
}

// The header size of outputs with and without program headers, and the
// section writer's rules for sections placed only when the file is written.
TEST(ElfVectorSlots, HeaderBytesAndDeferredSectionWrites) {
  vktest::scratch_dir dir;
  {
    out_file o(dir.file("h.o"), "elf64-powerpc");
    ASSERT_NE(o.abfd, nullptr);
    kam_link_info reloc_link{};
    reloc_link.output_kind = kam_output_relocatable;
    // A relocatable output has no program headers, which leaves just the 64-byte ELF64 file
    // header.
    EXPECT_EQ(o.abfd->target->headers_size(o.abfd, &reloc_link), 64);
    // Two entries in the segment map: two program headers.
    elf_output_layout* lay = elf_output_layout_of(o.abfd);
    // The argument 0 asks for an entry with room for no sections. Zeroed memory also leaves
    // m2->next null, which ends the two-entry chain.
    auto* m1 = static_cast<elf_segment_entry*>(kam_obj_alloc_zeroed(o.abfd, elf_segment_entry_bytes(0)));
    auto* m2 = static_cast<elf_segment_entry*>(kam_obj_alloc_zeroed(o.abfd, elf_segment_entry_bytes(0)));
    m1->next = m2;
    lay->segment_map = m1;
    kam_link_info exec_link{};
    exec_link.output_kind = kam_output_exec;
    // Two ELF64 program headers of 56 bytes follow the file header: 64 + 112 = 176.
    EXPECT_EQ(o.abfd->target->headers_size(o.abfd, &exec_link), 64 + 2 * 56);
    EXPECT_EQ(lay->program_header_bytes, 2u * 56);
    // Remembered: a later map change does not recount.
    lay->segment_map = nullptr;
    EXPECT_EQ(o.abfd->target->headers_size(o.abfd, &exec_link), 64 + 2 * 56);
    kam_close_after_done(o.abfd);
  }
  {
    out_file o(dir.file("h32.o"), "elf32-powerpc");
    ASSERT_NE(o.abfd, nullptr);
    // No segment map: counted from the sections (at least two headers).
    int n = o.abfd->target->headers_size(o.abfd, nullptr);
    // An ELF32 file header is 52 bytes and a program header 32, so two of them make 116. The exact
    // count is left open; the next check only asks that the rest be whole headers.
    EXPECT_GE(n, 52 + 2 * 32);
    EXPECT_EQ((n - 52) % 32, 0);
    kam_close_after_done(o.abfd);
  }

  struct deferred_case {
    const char* name;
    const char* section;
    file_ptr offset;
    kam_size_type count;
    bool buffer;
    bool ok;
    const char* message;
  };
  // Offset 7 plus 4 is 11, past the 10 bytes. In the wrapping case the count is three below 2^N,
  // so adding 8 gives 5, which would pass a plain comparison of the sum with the size. A zero
  // count succeeds even at offset 100 and without a buffer.
  const deferred_case cases[] = {
      {"into the buffer", ".debug_x", 4, 4, true, true, ""},
      {"zero bytes", ".debug_x", 100, 0, false, true, ""},
      {"over the end", ".debug_x", 7, 4, true, false, "attempting to write over the end"},
      {"offset wraps", ".debug_x", 8, ~kam_size_type{0} - 2, true, false,
       "attempting to write over the end"},
      {"no buffer", ".debug_x", 0, 4, false, false, "attempting to write section into an empty buffer"},
      {"ctf ignored", ".ctf", 0, 4, false, true, ""},
      {"ctf with suffix", ".ctf.x", 0, 400, false, true, ""},
      {"not ctf", ".ctfx", 0, 4, false, false, "empty buffer"},
  };
  for (const deferred_case& c : cases) {
    SCOPED_TRACE(c.name);
    out_file o(dir.file("d.o"), "elf64-powerpc");
    ASSERT_NE(o.abfd, nullptr);
    asection* s = o.section(c.section, KAM_SEC_HAS_CONTENTS, 10);
    // Without this the first write would lay out the file and replace the header values set below.
    o.abfd->output_begun = 1;  // laid out
    Elf_Internal_Shdr& h = elf_section_of(s)->this_hdr;
    // This offset marks a section with no place in the file yet, so the written bytes belong in
    // the header's contents buffer.
    h.sh_offset = ELF_OFFSET_DEFERRED;
    h.sh_size = 10;
    std::vector<uint8_t> buf(10, 0);
    if (c.buffer) h.contents = buf.data();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    elftest::report_capture cap;
    // Clears any earlier error, so the code checked after a refusal comes from this write.
    kam_set_error(KAM_E_OK);
    EXPECT_EQ(o.abfd->target->write_section_bytes(o.abfd, s, bytes, c.offset, c.count), c.ok);
    if (c.ok) {
      EXPECT_EQ(cap.text, "");
      if (c.buffer && c.count == 4) {
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 4, buf.begin() + 8),
                  std::vector<uint8_t>(bytes, bytes + 4));
      }
    } else {
      EXPECT_NE(cap.text.find(c.message), std::string::npos) << cap.text;
      EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
    }
    // The buffer is the test's own vector, so the header must not still point to it when the
    // handle is closed.
    h.contents = nullptr;
    kam_close_after_done(o.abfd);
  }
}

// Import-library symbols: globals the link defines from an input.
TEST(ElfVectorSlots, ImportLibraryKeepsLinkDefinedGlobals) {
  vktest::scratch_dir dir;
  out_file o(dir.file("i.o"), "elf64-powerpc");
  ASSERT_NE(o.abfd, nullptr);
  kam_link_symbol_table* table = _kam_generic_new_link_table(o.abfd);
  ASSERT_NE(table, nullptr);
  asection* text = o.section(".text", KAM_SEC_CODE, 4);
  struct entry {
    const char* name;
    kam_link_symbol_state state;
    bool linker, script;
  };
  // The entry local_name is defined by the link like the first one; it is the symbol's own local
  // flag, in the list below, that must keep it out. No entry is made for "absent".
  const entry entries[] = {
      {"defined", link_sym_defined, false, false},
      {"weakdef", link_sym_weak_defined, false, false},
      {"undef", link_sym_undefined, false, false},
      {"common", link_sym_common, false, false},
      {"by_linker", link_sym_defined, true, false},
      {"by_script", link_sym_defined, false, true},
      {"local_name", link_sym_defined, false, false},
  };
  for (const entry& e : entries) {
    // The first flag asks for the entry to be created, as the table starts out empty; the state
    // and flags are then set by hand in place of a real link.
    kam_link_hash_entry* h = kam_link_symbol_find(table, e.name, true, false, false);
    ASSERT_NE(h, nullptr);
    h->type = e.state;
    h->linker_defined = e.linker;
    h->script_defined = e.script;
  }
  kam_link_info info{};
  info.hash = table;
  asymbol* syms[] = {
      o.symbol("weakdef", text, 0, KAM_SYM_WEAK),
      o.symbol("local_name", text, 0, KAM_SYM_LOCAL),
      o.symbol("defined", kam_und_section(), 0, 0),  // undefined: global by section
      o.symbol("undef", text, 0, KAM_SYM_GLOBAL),
      o.symbol("common", kam_com_section(), 4, 0),
      o.symbol("by_linker", text, 0, KAM_SYM_GLOBAL),
      o.symbol("by_script", text, 0, KAM_SYM_GLOBAL),
      o.symbol("absent", text, 0, KAM_SYM_GLOBAL),
      nullptr,
  };
  // The list is filtered in place: 8 counts the symbols without the closing null, and the
  // survivors move to the front in their old order with a new null after them. The symbol
  // "defined" stays although its own section is the undefined one, because the link's entry
  // decides whether it is defined.
  long n = _kam_elf_keep_import_library_symbols(o.abfd, &info, syms, 8);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(syms[0]->name, "weakdef");
  EXPECT_STREQ(syms[1]->name, "defined");
  EXPECT_EQ(syms[2], nullptr);
  // The table was made on this handle, so it is discarded while the handle is still open.
  _kam_link_table_discard(o.abfd);
  kam_close_after_done(o.abfd);
}

}  // namespace
