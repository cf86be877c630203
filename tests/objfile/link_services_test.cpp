// The smaller services of the generic link: the link slots the simple
// vectors carry, the byte-order check of inputs, section start and stop
// symbols, moving symbols off removed output sections, and version-script
// matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "link_testvec.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/kam.h"
#include "objfile/linkhash.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "common/objtest.h"

namespace {

using linktest::link_fixture;

// An object handle of vector V that is neither read nor written (the
// simple formats' own readers and writers are not needed here).
kam* handle_of(const kam_format_vector* v, const char* name) {
  kam* abfd = _kam_allocate_handle();
  if (abfd == nullptr) return nullptr;
  abfd->target = v;
  abfd->kind = kam_kind_object;
  if (kam_store_filename(abfd, name) == nullptr) {
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  return abfd;
}

// --- The link slots of the simple vectors ------------------------------------------

TEST(LinkSlots, SimpleVectorsLinkAndVerilogRefuses) {
  objtest::reset_library();
  const kam_format_vector* linkable[] = {&binary_vec, &srec_vec,   &symbolsrec_vec,
                                         &ihex_vec,   &tekhex_vec, &plugin_vec};
  for (const kam_format_vector* v : linkable) {
    SCOPED_TRACE(v->name);
    kam* out = handle_of(v, "out");
    ASSERT_NE(out, nullptr);
    kam_link_symbol_table* t = v->new_link_table(out);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(out->linker_output);
    EXPECT_EQ(v->add_link_symbols, _kam_generic_add_link_symbols);
    EXPECT_EQ(v->complete_link, _kam_generic_complete_link);
    EXPECT_EQ(v->allocate_common_symbol, _kam_generic_allocate_common_symbol);
    EXPECT_EQ(v->define_section_bounds_symbol, _kam_generic_define_section_bounds_symbol);
    EXPECT_EQ(v->dedupe_linked_section, _kam_generic_dedupe_linked_section);
    EXPECT_FALSE(v->may_split_section(out, nullptr));
    EXPECT_TRUE(v->scan_link_relocs(out, nullptr));

    // A section of an input whose symbols only are taken stays where it is.
    asection* s = kam_create_section(out, ".data");
    ASSERT_NE(s, nullptr);
    s->vma = 0x4000;
    v->symbols_only_input(s, nullptr);
    EXPECT_EQ(s->section_state.info_kind, KAM_SEC_INFO_JUST_SYMS);
    EXPECT_EQ(s->output_section, kam_abs_section());
    EXPECT_EQ(s->output_offset, 0x4000u);
    t->release(out);
    EXPECT_FALSE(out->linker_output);
    kam_close_after_done(out);
  }
  for (const kam_format_vector* v : {&binary_vec, &ihex_vec, &verilog_vec})
    EXPECT_EQ(v->headers_size(nullptr, nullptr), 0) << v->name;

  // Verilog cannot take part in a link.
  const kam_format_vector& v = verilog_vec;
  kam* out = handle_of(&v, "out");
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(v.new_link_table(out), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_FALSE(out->linker_output);
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(v.add_link_symbols(out, nullptr));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(v.allocate_common_symbol(out, nullptr, nullptr));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(v.define_section_bounds_symbol(nullptr, "__start_x", nullptr), nullptr);
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_TRUE(v.scan_link_relocs(out, nullptr));
  asection* s = kam_create_section(out, ".data");
  ASSERT_NE(s, nullptr);
  v.symbols_only_input(s, nullptr);
  EXPECT_EQ(s->output_section, nullptr);
  EXPECT_EQ(s->section_state.info_kind, 0u);
  kam_close_after_done(out);
}

// An input taken for its symbols only: its sections stay at their own
// addresses, and its global symbols reach the output with those addresses.
TEST(LinkSlots, SymbolsOnlyInputInAFinalLink) {
  objtest::reset_library();
  link_fixture fx;
  kam* in = linktest::new_memory_object("syms.o");
  asection* text = linktest::add_section(in, ".text", KAM_SEC_ALLOC | KAM_SEC_CODE, {}, 0x40);
  asection* data = linktest::add_section(in, ".data", KAM_SEC_ALLOC, {}, 0x10);
  text->vma = 0x5000;
  data->vma = 0x9000;
  linktest::set_symbols(in, {linktest::make_symbol(in, "ext", KAM_SYM_GLOBAL, text, 0x10),
                             linktest::make_symbol(in, "obj", KAM_SYM_GLOBAL, data, 0),
                             linktest::make_symbol(in, "loc", KAM_SYM_LOCAL, text, 4)});
  for (asection* s = in->sections; s != nullptr; s = s->next)
    in->target->symbols_only_input(s, &fx.info);
  fx.info.inputs = in;
  ASSERT_TRUE(in->target->add_link_symbols(in, &fx.info));
  ASSERT_TRUE(fx.output->target->complete_link(fx.output, &fx.info));

  std::vector<std::string> names;
  for (uint32_t i = 0; i < fx.output->out_symbol_count; i++) {
    asymbol* sym = fx.output->out_symbols[i];
    names.push_back(sym->name);
    const asection* sec = sym->section;
    const kam_vma address = sec->output_section->vma + sec->output_offset + sym->value;
    if (strcmp(sym->name, "ext") == 0) {
      EXPECT_EQ(address, 0x5010u);
    } else if (strcmp(sym->name, "obj") == 0) {
      EXPECT_EQ(address, 0x9000u);
    }
  }
  std::sort(names.begin(), names.end());
  // The local symbol's section has no output section of its own: it is
  // not written.
  EXPECT_EQ(names, (std::vector<std::string>{"ext", "obj"}));
  kam_close_after_done(in);
}

// --- Byte order of inputs ------------------------------------------------------------

TEST(LinkServices, ByteOrderCheck) {
  objtest::reset_library();
  struct order_case {
    const kam_format_vector* input;
    const kam_format_vector* output;
    const char* message;  // NULL: the orders fit
  };
  const order_case cases[] = {
      {&elf64_big_vec, &elf64_big_vec, nullptr},
      {&elf64_little_vec, &elf32_little_vec, nullptr},
      {&elf64_big_vec, &elf64_little_vec,
       "in.o: compiled for a big endian system and target is little endian\n"},
      {&elf32_little_vec, &elf32_big_vec,
       "in.o: compiled for a little endian system and target is big endian\n"},
      {&binary_vec, &elf64_little_vec, nullptr},  // no fixed byte order
      {&elf64_big_vec, &srec_vec, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input->name) + " -> " + c.output->name);
    kam in{};
    in.target = c.input;
    in.filename = "in.o";
    kam out{};
    out.target = c.output;
    kam_link_info info{};
    info.output = &out;
    objtest::reporter_capture cap;
    kam_set_error(KAM_E_OK);
    const bool fits = _kam_check_byte_order_match(&in, &info);
    EXPECT_EQ(fits, c.message == nullptr);
    EXPECT_EQ(cap.text, c.message != nullptr ? c.message : "");
    EXPECT_EQ(kam_current_error(), fits ? KAM_E_OK : KAM_E_NOT_THIS_FORMAT);
  }
}

// --- Section start and stop symbols ----------------------------------------------------

TEST(LinkServices, SectionBoundsSymbols) {
  objtest::reset_library();
  link_fixture fx;
  kam* in = linktest::new_memory_object("in.o");
  asection* sec = linktest::add_section(fx.output, "my_sec", KAM_SEC_ALLOC, {}, 0x20);
  asection* other = linktest::add_section(in, ".data", KAM_SEC_ALLOC, {}, 0x10);
  kam_link_symbol_table* t = fx.table();
  auto add = [&](const char* name, flagword flags, asection* s, kam_vma value,
                 const char* string = nullptr) {
    return _kam_generic_link_add_one_symbol(&fx.info, in, name, flags, s, value, string, false,
                                            false, nullptr);
  };
  ASSERT_TRUE(add("__start_my_sec", KAM_SYM_GLOBAL, kam_und_section(), 0));
  ASSERT_TRUE(add("__stop_my_sec", KAM_SYM_WEAK, kam_und_section(), 0));
  ASSERT_TRUE(add("__start_defined", KAM_SYM_GLOBAL, other, 8));
  ASSERT_TRUE(add("__start_common", KAM_SYM_GLOBAL, kam_com_section(), 8));
  ASSERT_TRUE(add("__start_script", KAM_SYM_GLOBAL, kam_und_section(), 0));
  kam_link_symbol_find(t, "__start_script", false, false, false)->script_defined = 1;
  // An alias whose target is still undefined: the target gets defined.
  ASSERT_TRUE(add("__start_alias", KAM_SYM_INDIRECT, kam_ind_section(), 0, "__start_target"));
  kam_link_symbol_find(t, "__start_my_sec", false, false, false)->regular_ref = 1;

  struct bounds_case {
    const char* name;
    const char* defined;  // the entry that becomes defined; NULL: nothing changes
  };
  const bounds_case cases[] = {
      {"__start_my_sec", "__start_my_sec"}, {"__stop_my_sec", "__stop_my_sec"},
      {"__start_defined", nullptr},         {"__start_common", nullptr},
      {"__start_script", nullptr},          {"__start_alias", "__start_target"},
      {"__start_absent", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kam_link_hash_entry* before = kam_link_symbol_find(t, c.name, false, false, true);
    const uint32_t type_before = before != nullptr ? before->type : 0;
    kam_link_hash_entry* h = binary_vec.define_section_bounds_symbol(&fx.info, c.name, sec);
    if (c.defined == nullptr) {
      EXPECT_EQ(h, nullptr);
      if (before != nullptr) {
        EXPECT_EQ(before->type, type_before);
      }
      continue;
    }
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->root.string, c.defined);
    EXPECT_EQ(h->type, link_sym_defined);
    EXPECT_EQ(h->def_section, sec);
    EXPECT_EQ(h->def_value, 0u);
    EXPECT_EQ(h->script_defined, 0u);
  }
  EXPECT_EQ(kam_link_symbol_find(t, "__start_absent", false, false, false), nullptr);
  EXPECT_EQ(kam_link_symbol_find(t, "__start_my_sec", false, false, false)->regular_ref, 1u);
  EXPECT_EQ(kam_link_symbol_find(t, "__start_script", false, false, false)->type,
            link_sym_undefined);
  // A second request finds the name defined and leaves it alone.
  EXPECT_EQ(_kam_generic_define_section_bounds_symbol(&fx.info, "__start_my_sec", other),
            nullptr);
  EXPECT_EQ(kam_link_symbol_find(t, "__start_my_sec", false, false, false)->def_section, sec);
  kam_close_after_done(in);
}

// --- Moving symbols off removed output sections ----------------------------------------

constexpr flagword kText = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_CODE;
constexpr flagword kRodata = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY;
constexpr flagword kData = KAM_SEC_ALLOC | KAM_SEC_LOAD;
constexpr flagword kBss = KAM_SEC_ALLOC;
constexpr flagword kTbss = KAM_SEC_ALLOC | KAM_SEC_THREAD_LOCAL;
constexpr flagword kNote = 0;

// Takes SEC out of its file's section list the way the front end does: the
// neighbours forget it, its own links stay as they were.
void unlink_section(kam* abfd, asection* sec) {
  if (sec->prev != nullptr)
    sec->prev->next = sec->next;
  else
    abfd->sections = sec->next;
  if (sec->next != nullptr)
    sec->next->prev = sec->prev;
  else
    abfd->section_last = sec->prev;
  abfd->section_count--;
}

struct closest_case {
  const char* label;
  flagword prev, excluded, next;  // ~0u: no such section
  kam_vma address;                // of the symbol (the excluded section is at 0x2000)
  int expect;                     // -1 previous, 1 next, 0 absolute
};

TEST(LinkServices, ClosestKeptSection) {
  objtest::reset_library();
  constexpr flagword kNone = ~flagword{0};
  const closest_case cases[] = {
      {"no neighbours", kNone, kData, kNone, 0x2000, 0},
      {"only previous", kText, kData, kNone, 0x2000, -1},
      {"only next", kNone, kData, kData, 0x2000, 1},
      {"next differs in allocation from the excluded one", kData, kData, kNote, 0x2000, -1},
      {"next is thread-local, the excluded one is not", kData, kData, kTbss, 0x2000, -1},
      {"previous loaded, next not", kData, kBss | KAM_SEC_LOAD, kBss, 0x2000, -1},
      {"previous not loaded, next like the excluded one", kBss, kData, kData, 0x2000, 1},
      {"read-only differs, next like the excluded", kRodata, kData, kData, 0x2000, 1},
      {"read-only differs, next unlike the excluded", kData, kData, kRodata, 0x2000, -1},
      {"code differs, next unlike the excluded", kText, kText, kRodata, 0x2000, -1},
      {"code differs, next like the excluded", kRodata, kText, kText, 0x2000, 1},
      {"alike, symbol below the next", kData, kData, kData, 0x2fff, -1},
      {"alike, symbol at the next", kData, kData, kData, 0x3000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kam* out = linktest::new_memory_object("out");
    asection* prev = nullptr;
    asection* next = nullptr;
    if (c.prev != kNone) prev = linktest::add_section(out, "prev", c.prev, {}, 0x100);
    // A section already removed sits between the previous one and the
    // excluded one; it must be skipped.
    asection* gone = linktest::add_section(out, "gone", kData, {}, 0x10);
    asection* x = linktest::add_section(out, "x", c.excluded | KAM_SEC_EXCLUDE, {}, 0x100);
    if (c.next != kNone) next = linktest::add_section(out, "next", c.next, {}, 0x100);
    if (prev) prev->vma = 0x1000;
    x->vma = 0x2000;
    if (next) next->vma = 0x3000;
    unlink_section(out, x);
    unlink_section(out, gone);
    asection* k = _kam_closest_kept_section(out, x, c.address);
    asection* want = c.expect < 0 ? prev : c.expect > 0 ? next : kam_abs_section();
    EXPECT_EQ(k, want) << (k ? k->name : "(null)");
    kam_close_after_done(out);
  }
}

TEST(LinkServices, SymbolsOfRemovedSectionsMove) {
  objtest::reset_library();
  link_fixture fx;
  kam* out = fx.output;
  kam* in = linktest::new_memory_object("in.o");
  asection* text = linktest::add_section(out, ".text", kText, {}, 0x100);
  asection* dropped = linktest::add_section(out, ".dropped", kData | KAM_SEC_EXCLUDE, {}, 0x40);
  asection* excluded_kept =
      linktest::add_section(out, ".kept", kData | KAM_SEC_EXCLUDE, {}, 0x40);
  asection* data = linktest::add_section(out, ".data", kData, {}, 0x100);
  text->vma = 0x1000;
  dropped->vma = 0x2000;
  excluded_kept->vma = 0x2100;
  data->vma = 0x3000;
  unlink_section(out, dropped);

  // Input sections placed into the output sections.
  asection* in_dropped = linktest::add_section(in, ".d1", kData, {}, 0x20);
  in_dropped->output_section = dropped;
  in_dropped->output_offset = 0x10;
  asection* in_kept = linktest::add_section(in, ".d2", kData, {}, 0x20);
  in_kept->output_section = excluded_kept;
  in_kept->output_offset = 0x8;

  auto add = [&](const char* name, flagword flags, asection* s, kam_vma value,
                 const char* string = nullptr) {
    ASSERT_TRUE(_kam_generic_link_add_one_symbol(&fx.info, in, name, flags, s, value, string,
                                                 false, false, nullptr));
  };
  add("moved", KAM_SYM_GLOBAL, in_dropped, 4);
  add("weak_moved", KAM_SYM_WEAK, in_dropped, 0);
  add("in_excluded_but_listed", KAM_SYM_GLOBAL, in_kept, 4);
  add("in_text", KAM_SYM_GLOBAL, text, 0x20);
  add("undef", 0, kam_und_section(), 0);
  // A warning entry stands in front of a definition: the walk reaches the
  // definition behind it.
  add("warned", KAM_SYM_GLOBAL, in_dropped, 8);
  add("warned", KAM_SYM_WARNING, kam_und_section(), 0, "do not use");

  ASSERT_TRUE(_kam_move_symbols_off_excluded_sections(out, &fx.info));

  // .dropped (data) sits between .text (code) and .kept (excluded but still
  // listed, so not a candidate) and .data: the neighbours differ in
  // read-only, and .data is like .dropped, so .data is chosen.
  struct where {
    const char* name;
    uint32_t type;
    asection* section;
    kam_vma address;  // of a moved symbol: section address + value
    kam_vma value;    // of one left alone
  };
  const where expect[] = {
      {"moved", link_sym_defined, data, 0x2014, 0},
      {"weak_moved", link_sym_weak_defined, data, 0x2010, 0},
      {"warned", link_sym_defined, data, 0x2018, 0},
      {"in_excluded_but_listed", link_sym_defined, in_kept, 0, 4},
      {"in_text", link_sym_defined, text, 0, 0x20},
  };
  for (const auto& w : expect) {
    SCOPED_TRACE(w.name);
    kam_link_hash_entry* h = kam_link_symbol_find(fx.table(), w.name, false, false, true);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, w.type);
    EXPECT_EQ(h->def_section, w.section);
    if (w.address != 0)
      EXPECT_EQ(h->def_section->vma + h->def_value, w.address);  // the address is kept
    else
      EXPECT_EQ(h->def_value, w.value);
  }
  EXPECT_EQ(kam_link_symbol_find(fx.table(), "warned", false, false, false)->type,
            link_sym_warning);
  kam_link_hash_entry* u = kam_link_symbol_find(fx.table(), "undef", false, false, false);
  EXPECT_EQ(u->type, link_sym_undefined);
  EXPECT_EQ(u->undef_owner, in);
  kam_close_after_done(in);
}

// --- Version-script matching ------------------------------------------------------------

// Patterns: an exact name, "*", or a prefix followed by "*".
bool pattern_matches(const symbol_version_pattern* p, const char* name) {
  const size_t n = strlen(p->text);
  if (!p->literal && n != 0 && p->text[n - 1] == '*') return strncmp(p->text, name, n - 1) == 0;
  return strcmp(p->text, name) == 0;
}

symbol_version_pattern* match_next(symbol_version_pattern* list, symbol_version_pattern* prev,
                                   const char* name) {
  for (symbol_version_pattern* p = prev != nullptr ? prev->next : list; p != nullptr; p = p->next)
    if (pattern_matches(p, name)) return p;
  return nullptr;
}

// A version script written as node strings: "global-patterns|local-patterns",
// patterns separated by blanks; a pattern without '*' is literal, one
// ending in '@' was made from a versioned symbol (the '@' is dropped).
struct script {
  std::vector<symbol_version_node> nodes;
  std::vector<symbol_version_pattern> patterns;
  std::vector<std::string> texts;

  explicit script(const std::vector<std::string>& spec) {
    size_t count = 0;
    for (const auto& s : spec) count += std::count(s.begin(), s.end(), ' ') + 2;
    patterns.reserve(count);
    texts.reserve(count);
    nodes.resize(spec.size());
    for (size_t i = 0; i < spec.size(); i++) {
      const std::string& s = spec[i];
      const size_t bar = s.find('|');
      nodes[i].globals = parse(s.substr(0, bar));
      nodes[i].locals = parse(s.substr(bar + 1));
      nodes[i].match = match_next;
      nodes[i].next = i + 1 < spec.size() ? &nodes[i + 1] : nullptr;
    }
  }

  symbol_version_pattern* parse(const std::string& list) {
    symbol_version_pattern* first = nullptr;
    symbol_version_pattern* last = nullptr;
    size_t at = 0;
    while (at < list.size()) {
      size_t end = list.find(' ', at);
      if (end == std::string::npos) end = list.size();
      std::string text = list.substr(at, end - at);
      at = end + 1;
      if (text.empty()) continue;
      symbol_version_pattern p{};
      if (text.back() == '@') {
        p.symver = 1;
        text.pop_back();
      }
      p.literal = text.find('*') == std::string::npos;
      texts.push_back(text);
      p.text = texts.back().c_str();
      patterns.push_back(p);
      symbol_version_pattern* made = &patterns.back();
      (last != nullptr ? last->next : first) = made;
      last = made;
    }
    return first;
  }
};

TEST(LinkServices, VersionScriptMatching) {
  struct version_case {
    std::vector<std::string> nodes;
    const char* name;
    int node;  // index of the node found, -1 none
    bool hide;
  };
  const version_case cases[] = {
      // global { foo; } local { * };
      {{"foo|*"}, "foo", 0, false},
      {{"foo|*"}, "bar", 0, true},
      // global { * }; local { foo; };
      {{"*|foo"}, "foo", 0, true},
      {{"*|foo"}, "bar", 0, false},
      // Nothing matches: no node.
      {{"foo|bar"}, "baz", -1, false},
      // A wildcard global in an earlier node loses to a literal in a later one.
      {{"foo*|", "foobar|"}, "foobar", 1, false},
      // A literal global ends the walk at the first node that names it.
      {{"foobar|", "foo*|"}, "foobar", 0, false},
      // A literal local in a later node clears an earlier wildcard global.
      {{"foo*|", "|foobar"}, "foobar", 1, true},
      // A pattern global beats a star local of an earlier node.
      {{"|*", "foo*|"}, "foobar", 1, false},
      // Star global and star local: the star global wins.
      {{"*|", "|*"}, "any", 0, false},
      // A pattern local beats a star global.
      {{"*|", "|an*"}, "any", 1, true},
      // Made from a versioned symbol: the unversioned name is hidden.
      {{"foo@|"}, "foo", 0, true},
      {{"foo@|", "bar|"}, "bar", 1, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& n : c.nodes) label += "{" + n + "}";
    SCOPED_TRACE(label + " " + c.name);
    script s(c.nodes);
    bool hide = false;
    symbol_version_node* got = kam_version_node_for_symbol(&s.nodes[0], c.name, &hide);
    EXPECT_EQ(got, c.node < 0 ? nullptr : &s.nodes[c.node]);
    EXPECT_EQ(hide, c.hide);
    EXPECT_EQ(kam_version_script_makes_local(&s.nodes[0], c.name), c.hide);
  }

  // Global patterns that matched are marked; locals are not.
  script s({"foo* bar|baz"});
  bool hide = true;
  kam_version_node_for_symbol(&s.nodes[0], "foox", &hide);
  EXPECT_FALSE(hide);
  EXPECT_EQ(s.nodes[0].globals->script, 1u);
  EXPECT_EQ(s.nodes[0].globals->next->script, 0u);
  // No match leaves the hide result alone.
  hide = true;
  EXPECT_EQ(kam_version_node_for_symbol(&s.nodes[0], "nothing", &hide), nullptr);
  EXPECT_TRUE(hide);
}

}  // namespace

namespace {

// --- Names a lookup copies ----------------------------------------------------------

// A lookup that creates with COPY keeps its own copy of the name: the
// caller's buffer may change at once, a second lookup (plain or with the
// hash known) finds the entry, and one that finds it makes nothing more.
TEST(LinkServices, CopiedNamesOutliveTheCallersBuffer) {
  objtest::reset_library();
  link_fixture fx;
  kam_link_symbol_table* t = fx.table();
  char buffer[32];
  std::vector<kam_link_hash_entry*> made;
  // Enough names for the table to grow between them.
  for (int i = 0; i < 3000; i++) {
    snprintf(buffer, sizeof buffer, "%08x.copied_%d", i * 7, i);
    kam_hashed_name known;
    known.hash = kam_hash_string(buffer, &known.length);
    kam_link_hash_entry* h = i % 2 == 0
                                 ? kam_link_symbol_find(t, buffer, true, true, false)
                                 : kam_link_symbol_find_known(t, buffer, &known, true, true, false);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->root.string, buffer);
    made.push_back(h);
  }
  const uint64_t count = t->table.entry_count;
  memset(buffer, 'x', sizeof buffer - 1);
  buffer[sizeof buffer - 1] = '\0';
  for (int i = 0; i < 3000; i++) {
    SCOPED_TRACE(i);
    snprintf(buffer, sizeof buffer, "%08x.copied_%d", i * 7, i);
    EXPECT_STREQ(made[i]->root.string, buffer);
    EXPECT_EQ(kam_link_symbol_find(t, buffer, false, false, false), made[i]);
    EXPECT_EQ(kam_link_symbol_find(t, buffer, true, true, false), made[i]);
  }
  EXPECT_EQ(t->table.entry_count, count);
}

}  // namespace
