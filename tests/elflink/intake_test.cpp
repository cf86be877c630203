// Adding the symbols of clang objects (C and C++) to an ELF link table: the
// states, flags, sizes, types and visibilities the entries end with, the
// multiple-definition and TLS-mismatch reports, and COMDAT copies dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "elflink/elflink_fixture.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

class Intake : public elflinktest::tool_test {};

TEST_F(Intake, CObjectsGiveTheExpectedGlobalStates) {
  const std::string a = elflinktest::compile_fixture(dir, "syms_a.c", "a.o", {"-fcommon"});
  const std::string b = elflinktest::compile_fixture(dir, "syms_b.c", "b.o", {"-fcommon"});
  ASSERT_FALSE(a.empty() || b.empty());
  link_fixture fx;
  objtest::reporter_capture reports;
  bool ok = false;
  fx.add_file(a, kam_kind_object, &ok);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  fx.add_file(b, kam_kind_object, &ok);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());

  // One multiple definition; the common grows to the larger size without a
  // size warning; the strong definition replaces the weak one.
  EXPECT_EQ(fx.log, (std::vector<std::string>{"dup:dup_fn:b.o", "clash:common_var:5:32"}));
  EXPECT_EQ(reports.text, "");

  struct expect {
    const char* name;
    kam_link_symbol_state state;
    unsigned type;
    unsigned visibility;
    const char* file;  // defining (or common) file
  };
  const expect table[] = {
      {"common_var", link_sym_common, STT_OBJECT, STV_DEFAULT, "b.o"},
      {"weak_fn", link_sym_defined, STT_FUNC, STV_DEFAULT, "b.o"},
      {"hidden_fn", link_sym_defined, STT_FUNC, STV_HIDDEN, "a.o"},
      {"prot_var", link_sym_defined, STT_OBJECT, STV_HIDDEN, "a.o"},
      {"tls_var", link_sym_defined, STT_TLS, STV_DEFAULT, "a.o"},
      {"dup_fn", link_sym_defined, STT_FUNC, STV_DEFAULT, "a.o"},
      {"ext_data", link_sym_defined, STT_OBJECT, STV_DEFAULT, "b.o"},
  };
  for (const expect& e : table) {
    SCOPED_TRACE(e.name);
    elf_link_hash_entry* h = fx.find(e.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->base.type, e.state);
    EXPECT_EQ(h->sym_type, e.type);
    EXPECT_EQ(elf_entry_visibility(h), e.visibility);
    const kam* owner = h->base.type == link_sym_common ? h->base.common->section->owner
                                                       : h->base.def_section->owner;
    EXPECT_EQ(elflinktest::file_label(owner), e.file);
    EXPECT_EQ(h->base.symtab_index, -1);
    EXPECT_EQ(h->dynsym_index, -1);
    EXPECT_FALSE(h->from_non_elf);
  }
  // Commons keep their size and the larger alignment; references and
  // definitions are both recorded.
  elf_link_hash_entry* c = fx.find("common_var");
  EXPECT_EQ(c->base.common_size, 32u);
  EXPECT_EQ(c->size, 32u);
  EXPECT_EQ(c->base.common->alignment_power, 3u);
  EXPECT_TRUE(c->ref_regular);
  elf_link_hash_entry* ext = fx.find("ext_data");
  EXPECT_TRUE(ext->ref_regular && ext->strong_ref_regular && ext->def_in_regular);
  EXPECT_EQ(ext->size, 4u);
  // A protected definition met by a hidden reference becomes hidden.
  EXPECT_TRUE(fx.find("prot_var")->def_in_regular);
  EXPECT_EQ(fx.find("tls_var")->size, 4u);
}

TEST_F(Intake, OtherClassesAndByteOrders) {
  struct target_case {
    const char* triple;
    const char* output;
  };
  const target_case cases[] = {
      {"powerpc-unknown-freebsd15.1", "elf32-powerpc-freebsd"},
      {"powerpc64le-unknown-freebsd15.1", "elf64-powerpc-freebsd"},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.triple);
    const std::string a = elflinktest::compile_fixture(dir, "syms_a.c", std::string("a-") + c.triple + ".o",
                                                       {"-fcommon"}, c.triple);
    const std::string b = elflinktest::compile_fixture(dir, "syms_b.c", std::string("b-") + c.triple + ".o",
                                                       {"-fcommon"}, c.triple);
    ASSERT_FALSE(a.empty() || b.empty());
    link_fixture fx(c.output);
    bool ok = false;
    kam* fa = fx.add_file(a, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    fx.add_file(b, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(fx.log.size(), 2u);
    EXPECT_EQ(fx.log[0].substr(0, 11), "dup:dup_fn:");
    EXPECT_EQ(fx.find("weak_fn")->base.type, link_sym_defined);
    EXPECT_EQ(fx.find("tls_var")->sym_type, STT_TLS);
    EXPECT_EQ(elf_entry_visibility(fx.find("hidden_fn")), STV_HIDDEN);
    EXPECT_EQ(fx.find("common_var")->base.type, link_sym_common);
    // Relocations of the other class and byte order read back too.
    for (asection* s = fa->sections; s != nullptr; s = s->next) {
      if (s->reloc_count == 0) continue;
      Elf_Internal_Rela* r = _kam_elf_load_relocs(fa, s, nullptr, nullptr, false);
      ASSERT_NE(r, nullptr) << s->name;
      for (uint32_t i = 0; i < s->reloc_count; i++) EXPECT_LT(r[i].r_offset, s->size) << s->name;
      _kam_elf_free_relocs(s, r);
    }
  }
}

TEST_F(Intake, TlsDefinitionAgainstPlainReferenceFails) {
  const std::string a = elflinktest::compile_fixture(dir, "syms_a.c", "a.o", {"-fcommon"});
  const std::string c = elflinktest::compile_fixture(dir, "syms_c.c", "c.o");
  ASSERT_FALSE(a.empty() || c.empty());
  link_fixture fx;
  objtest::reporter_capture reports;
  bool ok = false;
  fx.add_file(a, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  kam_set_error(KAM_E_OK);
  fx.add_file(c, kam_kind_object, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_NE(reports.text.find("tls_var: TLS definition in "), std::string::npos) << reports.text;
  EXPECT_NE(reports.text.find("a.o section .tdata mismatches non-TLS reference in "),
            std::string::npos)
      << reports.text;
  EXPECT_NE(reports.text.find("c.o\n"), std::string::npos) << reports.text;

  // The other order: the plain reference first.
  link_fixture fx2;
  objtest::reporter_capture reports2;
  fx2.add_file(c, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx2.add_file(a, kam_kind_object, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(reports2.text.find("tls_var: TLS definition in "), std::string::npos) << reports2.text;
}

TEST_F(Intake, CxxInlineFunctionsKeepTheFirstComdatCopy) {
  const std::string x = elflinktest::compile_fixture(dir, "inline_x.cpp", "x.o");
  const std::string y = elflinktest::compile_fixture(dir, "inline_y.cpp", "y.o");
  ASSERT_FALSE(x.empty() || y.empty());
  link_fixture fx;
  bool ok = false;
  kam* fx_x = fx.add_file(x, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  kam* fx_y = fx.add_file(y, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  // No multiple definition: y's copy of twice() was dropped before its
  // symbols came in.
  EXPECT_EQ(fx.log, std::vector<std::string>{});

  auto group_of = [](kam* f) -> asection* {
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if ((s->flags & KAM_SEC_GROUP) != 0) return s;
    return nullptr;
  };
  asection* gx = group_of(fx_x);
  asection* gy = group_of(fx_y);
  ASSERT_NE(gx, nullptr);
  ASSERT_NE(gy, nullptr);
  EXPECT_NE(gx->output_section, kam_abs_section());
  EXPECT_EQ(gy->output_section, kam_abs_section());
  // Every member of y's group is gone and points at x's group.
  int members = 0;
  for (asection* s = fx_y->sections; s != nullptr; s = s->next) {
    if (elf_section_group_of(elf_section_of(s)).group_section != gy) continue;
    members++;
    EXPECT_EQ(s->output_section, kam_abs_section()) << s->name;
    EXPECT_EQ(kam_section_rare_of(s).kept_section, gx) << s->name;
  }
  EXPECT_GE(members, 1);

  elf_link_hash_entry* twice = fx.find("_Z5twicei");
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice->base.type, link_sym_weak_defined);
  EXPECT_EQ(twice->base.def_section->owner, fx_x);
  // The discarded copy's symbol was entered as undefined: the entry is
  // marked as met in a discarded section.
  EXPECT_EQ(twice->base.symtab_index, -3);
  for (const char* n : {"_Z6call_xi", "_Z6call_yi"}) {
    ASSERT_NE(fx.find(n), nullptr) << n;
    EXPECT_EQ(fx.find(n)->base.type, link_sym_defined) << n;
  }
}

TEST_F(Intake, SymbolsOfADiscardedSectionBecomeUndefined) {
  // "only" is defined only in y's copy of a group that x already brought:
  // it ends undefined, and marked so archives do not pull for it.
  const std::string x = elflinktest::assemble(
      dir, "x.o",
      ".section .text.g,\"axG\",@progbits,g,comdat\n.globl g\ng: blr\n");
  const std::string y = elflinktest::assemble(
      dir, "y.o",
      ".section .text.g,\"axG\",@progbits,g,comdat\n.globl g\ng: blr\n.globl only\nonly: blr\n");
  link_fixture fx;
  bool ok = false;
  fx.add_file(x, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx.add_file(y, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  elf_link_hash_entry* only = fx.find("only");
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->base.type, link_sym_undefined);
  EXPECT_EQ(only->base.symtab_index, -3);
}

TEST_F(Intake, LocalSymbolAmongTheGlobalsFails) {
  // A symbol table whose sh_info is one too small: the last local sits
  // among the globals.
  const std::string path =
      elflinktest::assemble(dir, "bad.o", "loc: blr\n.globl g\ng: blr\n");
  auto bytes = vktest::read_bytes(path);
  kam* f = elflinktest::open_as(path, kam_kind_object);
  ASSERT_NE(f, nullptr);
  elf_object_record* rec = elf_object_of(f);
  const uint64_t shoff = rec->ehdr.e_shoff + uint64_t{rec->symtab_section} * 64;
  const uint32_t info = rec->symtab_hdr.sh_info;
  kam_close_after_done(f);
  // sh_info at offset 44 of a 64-bit big-endian section header.
  ASSERT_GT(info, 1u);
  const uint32_t patched = info - 1;
  for (int i = 0; i < 4; i++) bytes[shoff + 44 + i] = static_cast<uint8_t>(patched >> (24 - 8 * i));
  vktest::write_bytes(path, bytes);

  link_fixture fx;
  objtest::reporter_capture reports;
  bool ok = true;
  kam_set_error(KAM_E_OK);
  fx.add_file(path, kam_kind_object, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_VALUE);
  EXPECT_EQ(reports.text, path + ": .symtab local symbol at index " + std::to_string(patched) +
                              " (>= sh_info of " + std::to_string(patched) + ")\n");
}

TEST_F(Intake, VersionedDefinitionsAnswerToTheirPlainNames) {
  // foo@@V2 is the default version, foo@V1 an older one; bar@V1 alone is
  // hidden; the plain "foo" becomes an alias of the default version.
  const std::string v = elflinktest::assemble(
      dir, "v.o",
      ".globl foo_v1\nfoo_v1: blr\n.globl foo_v2\nfoo_v2: blr\n.globl bar_v1\nbar_v1: blr\n"
      ".symver foo_v1, foo@V1\n.symver foo_v2, foo@@V2\n.symver bar_v1, bar@V1\n");
  const std::string user = elflinktest::assemble(dir, "u.o", ".globl use\nuse: bl foo\nblr\n");
  link_fixture fx;
  bool ok = false;
  fx.add_file(user, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx.add_file(v, kam_kind_object, &ok);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  EXPECT_EQ(fx.log, std::vector<std::string>{});

  elf_link_hash_entry* def = fx.find("foo@@V2", false);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->base.type, link_sym_defined);
  EXPECT_EQ(def->version_kind, version_default);
  elf_link_hash_entry* plain = fx.find("foo", false);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->base.type, link_sym_alias);
  EXPECT_EQ(fx.find("foo"), def);
  EXPECT_TRUE(def->ref_regular);  // the reference moved over with the alias
  elf_link_hash_entry* single = fx.find("foo@V2", false);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->base.type, link_sym_alias);
  elf_link_hash_entry* old = fx.find("foo@V1", false);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->base.type, link_sym_defined);
  EXPECT_EQ(old->version_kind, version_hidden);
  EXPECT_EQ(fx.find("bar", false), nullptr);
}

TEST_F(Intake, PlainNameAtAHiddenVersionBecomesItsAlias) {
  // f and f@V1 name the same place: f turns into an alias of f@V1, and the
  // file's symbol entries name the versioned entry for both.
  const std::string v = elflinktest::assemble(
      dir, "v.o", ".globl f\n.globl f_v1\nf:\nf_v1: blr\n.symver f_v1, f@V1\n.globl g\ng: blr\n");
  link_fixture fx;
  bool ok = false;
  kam* f = fx.add_file(v, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  elf_link_hash_entry* versioned = fx.find("f@V1", false);
  ASSERT_NE(versioned, nullptr);
  EXPECT_EQ(versioned->base.type, link_sym_defined);
  EXPECT_EQ(fx.find("f", false)->base.type, link_sym_alias);
  EXPECT_EQ(fx.find("f"), versioned);
  EXPECT_TRUE(fx.find("f", false)->made_local);
  int naming_versioned = 0;
  const elf_object_record* rec = elf_object_of(f);
  const uint64_t globals = rec->symtab_hdr.sh_size / 24 - rec->symtab_hdr.sh_info;
  for (uint64_t i = 0; i < globals; i++)
    if (rec->sym_hashes[i] == &versioned->base) naming_versioned++;
  EXPECT_EQ(naming_versioned, 2);
  EXPECT_EQ(fx.find("g")->base.type, link_sym_defined);
}

TEST_F(Intake, WeakDefinitionAfterAStrongOneKeepsTheNarrowerVisibility) {
  const std::string s = elflinktest::assemble(dir, "s.o", ".globl f\nf: blr\n");
  const std::string w =
      elflinktest::assemble(dir, "w.o", ".weak f\n.hidden f\nf: blr\n");
  link_fixture fx;
  bool ok = false;
  fx.add_file(s, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx.add_file(w, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  elf_link_hash_entry* f = fx.find("f");
  EXPECT_EQ(f->base.type, link_sym_defined);
  EXPECT_EQ(elflinktest::file_label(f->base.def_section->owner), "s.o");
  EXPECT_EQ(elf_entry_visibility(f), STV_HIDDEN);
  EXPECT_EQ(fx.log, std::vector<std::string>{});
}

// The intake of a plain symbol (a global or weak definition in a section,
// or a reference, by a name without a version, meeting a fresh, undefined
// or regularly defined entry) takes a short way; every other meeting goes
// through the full merge.  An empty table of wrapped names sends every
// symbol the full way without changing what any lookup finds, so each
// ordered pair of these symbols must leave the same entry, reports and
// outcome both ways.
TEST_F(Intake, PlainSymbolsEndAsTheFullMergeLeavesThem) {
  struct form {
    const char* label;
    const char* text;
  };
  const form forms[] = {
      {"func", ".text\n.globl x\n.type x,@function\nx: blr\n.size x,4\n"},
      {"func8", ".text\n.globl x\n.type x,@function\nx: nop\nblr\n.size x,8\n"},
      {"obj4", ".data\n.globl x\n.type x,@object\n.p2align 2\nx: .long 1\n.size x,4\n"},
      {"obj8", ".data\n.globl x\n.type x,@object\n.p2align 3\nx: .quad 1\n.size x,8\n"},
      {"weakfunc", ".text\n.weak x\n.type x,@function\nx: blr\n.size x,4\n"},
      {"weakobj", ".data\n.weak x\n.type x,@object\nx: .long 2\n.size x,4\n"},
      {"notype", ".data\n.globl x\nx: .long 3\n"},
      {"hidden", ".text\n.globl x\n.hidden x\n.type x,@function\nx: blr\n"},
      {"protweak", ".data\n.weak x\n.protected x\nx: .long 4\n"},
      {"abs", ".globl x\n.set x,0x1000\n"},
      {"tls", ".section .tdata,\"awT\",@progbits\n.globl x\n.type x,@tls_object\nx: .long 1\n"
              ".size x,4\n"},
      {"common", ".comm x,8,8\n"},
      {"ref", ".data\n.quad x\n"},
      {"weakref", ".weak x\n.data\n.quad x\n"},
      {"hiddenref", ".hidden x\n.data\n.quad x\n"},
      {"funcref", ".text\nbl x\nnop\n"},
      {"tlsref", ".text\naddis 3,13,x@tprel@ha\n"},
      {"unique", ".data\n.globl x\n.type x,@gnu_unique_object\nx: .long 5\n.size x,4\n"},
  };
  std::vector<std::string> paths;
  for (const form& f : forms) paths.push_back(obj(std::string(f.label) + ".o", f.text));

  // Everything the entry of "x" holds, with files by name.
  auto describe = [](link_fixture& fx) {
    kam_link_hash_entry* b = kam_link_symbol_find(fx.info.hash, "x", false, false, false);
    if (b == nullptr) return std::string("none");
    elf_link_hash_entry* h = elf_entry_of(b);
    std::string d = "state " + std::to_string(h->base.type);
    switch (h->base.type) {
      case link_sym_undefined:
      case link_sym_weak_undefined:
        d += " owner " + elflinktest::file_label(h->base.undef_owner);
        break;
      case link_sym_defined:
      case link_sym_weak_defined:
        d += " in " + std::string(h->base.def_section->name) + " of " +
             elflinktest::file_label(h->base.def_section->owner) + " at " +
             std::to_string(h->base.def_value);
        break;
      case link_sym_common:
        d += " size " + std::to_string(h->base.common_size) + " align " +
             std::to_string(h->base.common->alignment_power) + " of " +
             elflinktest::file_label(h->base.common->section->owner);
        break;
      default:
        break;
    }
    uint16_t link_bits;
    memcpy(&link_bits, reinterpret_cast<const char*>(b) + sizeof(kam_hash_entry), 2);
    uint64_t elf_bits;
    memcpy(&elf_bits, &h->dyn_reloc_list + 1, 8);
    const bool listed = h->base.next_undef != nullptr && h->base.next_undef != b;
    d += " bits " + std::to_string(link_bits) + "/" + std::to_string(elf_bits) + " undefs " +
         std::to_string(listed || fx.info.hash->undefs_tail == b) + " referenced " +
         std::to_string(h->base.next_undef == b) + " size " + std::to_string(h->size) +
         " symtab " + std::to_string(h->base.symtab_index) + " dynsym " +
         std::to_string(h->dynsym_index);
    return d;
  };
  auto link = [&](size_t first, size_t second, bool full) {
    link_fixture fx;
    kam_hash_table wraps{};
    if (full) {
      EXPECT_TRUE(kam_hash_table_setup(&wraps, kam_hash_entry_construct, sizeof(kam_hash_entry)));
      fx.info.wrap_hash = &wraps;
    }
    std::string outcome;
    {
      objtest::reporter_capture reports;
      for (size_t k : {first, second}) {
        bool ok = false;
        fx.add_file(paths[k], kam_kind_object, &ok);
        outcome += ok ? "ok " : "failed ";
      }
      outcome += "| " + describe(fx) + " | reports " + reports.text;
    }
    for (const std::string& line : fx.log) outcome += " | " + line;
    fx.info.wrap_hash = nullptr;
    if (full) kam_hash_table_dispose(&wraps);
    return outcome;
  };
  for (size_t a = 0; a < paths.size(); a++)
    for (size_t b = 0; b < paths.size(); b++) {
      SCOPED_TRACE(std::string(forms[a].label) + " then " + forms[b].label);
      EXPECT_EQ(link(a, b, false), link(a, b, true));
    }
  // Some of the meetings, spelt out.
  EXPECT_EQ(link(0, 4, false).substr(0, 40), "ok ok | state 3 in .text of func.o at 0 ");
  EXPECT_EQ(link(4, 0, false).substr(0, 40), "ok ok | state 3 in .text of func.o at 0 ");
  EXPECT_NE(link(0, 1, false).find("dup:x:func8.o"), std::string::npos);
  EXPECT_EQ(link(12, 13, false).substr(0, 28), "ok ok | state 1 owner ref.o ");
  EXPECT_EQ(link(13, 12, false).substr(0, 27), "ok ok | state 1 owner ref.o");
}

TEST_F(Intake, NamesOfEqualHashKeepEntriesOfTheirOwn) {
  // Two pairs of names of one hash each: the names of the first pair have
  // different tags, those of the second the same one.
  const char* const names[] = {"sp_333_27", "sp_703_27", "sp_1467_26", "sp_1817_26"};
  auto tag = [&](int k) { return kam_link_name_tag(names[k], strlen(names[k])); };
  ASSERT_EQ(kam_hash_string(names[0]), kam_hash_string(names[1]));
  ASSERT_EQ(kam_hash_string(names[2]), kam_hash_string(names[3]));
  ASSERT_NE(tag(0), tag(1));
  ASSERT_EQ(tag(2), tag(3));
  // Each object defines one name of each pair and refers to the other.
  const std::string a = obj("a.o",
                            ".text\n.globl sp_333_27\nsp_333_27: blr\n.globl sp_1467_26\n"
                            "sp_1467_26: blr\n.data\n.quad sp_703_27\n.quad sp_1817_26\n");
  const std::string b = obj("b.o",
                            ".text\n.globl sp_703_27\nsp_703_27: blr\n.globl sp_1817_26\n"
                            "sp_1817_26: blr\n.data\n.quad sp_333_27\n.quad sp_1467_26\n");
  const char* const definer[] = {"a.o", "b.o", "a.o", "b.o"};
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a.o first" : "b.o first");
    link_fixture fx;
    // An entry made by a lookup before the add has no tag yet: the add of
    // its name must still find it.
    kam_link_hash_entry* early = kam_link_symbol_find(fx.info.hash, names[3], true, true, false);
    ASSERT_NE(early, nullptr);
    objtest::reporter_capture reports;
    for (const std::string* path : {a_first ? &a : &b, a_first ? &b : &a}) {
      bool ok = false;
      fx.add_file(*path, kam_kind_object, &ok);
      ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
    }
    EXPECT_EQ(reports.text, "");
    EXPECT_TRUE(fx.log.empty());
    for (int k = 0; k < 4; k++) {
      SCOPED_TRACE(names[k]);
      elf_link_hash_entry* h = fx.find(names[k]);
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->base.root.string, names[k]);
      ASSERT_EQ(h->base.type, link_sym_defined);
      EXPECT_EQ(elflinktest::file_label(h->base.def_section->owner), definer[k]);
      EXPECT_TRUE(h->ref_regular && h->def_in_regular);
    }
    EXPECT_EQ(&fx.find(names[3])->base, early);
  }
}

TEST_F(Intake, LongFilesOfEqualHashNamesFindTheirEntries) {
  // Groups of three names of one hash, many of them: each file has more
  // globals than the lookups look ahead, so every name is found (or made)
  // down a chain of several entries of its hash while later names are
  // hashed and their chains followed.
  std::unordered_map<uint64_t, std::vector<std::string>> by_hash;
  std::vector<std::vector<std::string>> groups;
  for (int i = 0; i < 4000 && groups.size() < 16; i++)
    for (int j = 0; j < 40 && groups.size() < 16; j++) {
      std::string name = "q_" + std::to_string(i) + "_" + std::to_string(j);
      std::vector<std::string>& same = by_hash[kam_hash_string(name.c_str())];
      same.push_back(name);
      if (same.size() == 3) groups.push_back(same);
    }
  ASSERT_EQ(groups.size(), 16u);
  // a.o defines the first of each group and refers to the second; b.o
  // defines the second and third and refers to the first.
  std::string a_text = ".text\n";
  std::string b_text = ".text\n";
  std::string a_refs = ".data\n";
  std::string b_refs = ".data\n";
  for (const std::vector<std::string>& g : groups) {
    a_text += ".globl " + g[0] + "\n" + g[0] + ": blr\n";
    a_refs += ".quad " + g[1] + "\n";
    b_text += ".globl " + g[1] + "\n" + g[1] + ": blr\n.globl " + g[2] + "\n" + g[2] + ": blr\n";
    b_refs += ".quad " + g[0] + "\n";
  }
  const std::string a = obj("a.o", a_text + a_refs);
  const std::string b = obj("b.o", b_text + b_refs);
  link_fixture fx;
  objtest::reporter_capture reports;
  for (const std::string* path : {&a, &b}) {
    bool ok = false;
    fx.add_file(*path, kam_kind_object, &ok);
    ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  }
  EXPECT_EQ(reports.text, "");
  EXPECT_TRUE(fx.log.empty());
  for (const std::vector<std::string>& g : groups)
    for (int k = 0; k < 3; k++) {
      SCOPED_TRACE(g[k]);
      elf_link_hash_entry* h = fx.find(g[k].c_str());
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->base.root.string, g[k].c_str());
      ASSERT_EQ(h->base.type, link_sym_defined);
      EXPECT_EQ(elflinktest::file_label(h->base.def_section->owner), k == 0 ? "a.o" : "b.o");
      EXPECT_EQ(h->ref_regular, k != 2);
    }
}

}  // namespace
