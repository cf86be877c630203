// Fuzz target: wild statements made from the input's section patterns,
// one input file whose sections are named by the input, mapped through
// the prefix tree; every section must land in the output section of the
// first statement (in script order) with a pattern that fnmatch accepts,
// and nowhere when none does.
//
// Input: lines; a line starting with 'S' is a statement whose patterns are
// the rest of the line split at blanks, any other line a section name.
// Bytes are folded into a small alphabet so that patterns use the
// wildcard characters often and names meet them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linker/emulation.h"
#include "linker/exptree.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "support/wildcard.h"

namespace {

// Patterns take whole bracket expressions, never a lone '[' or ']': an
// unterminated bracket is matched by the literal prefix and suffix rules
// where fnmatch refuses it, which is intended.
const char* fold(uint8_t c) {
  static const char* const alphabet[] = {"a", "b", ".", "c", "*", "?", "[ab]", "[!a]", "x"};
  return alphabet[c % (sizeof alphabet / sizeof alphabet[0])];
}

// Names: the same letters, wildcard characters as plain ones.
char fold_name(uint8_t c) {
  static const char alphabet[] = "ab.cx[]*?";
  return alphabet[c % (sizeof alphabet - 1)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::vector<std::string>> statements;
  std::vector<std::string> names;
  size_t i = 0;
  while (i < size) {
    size_t end = i;
    while (end < size && data[end] != '\n') ++end;
    if (end > i && data[i] == 'S') {
      std::vector<std::string> pats;
      std::string cur;
      for (size_t k = i + 1; k <= end; ++k) {
        if (k == end || data[k] == ' ') {
          if (!cur.empty()) pats.push_back(cur);
          cur.clear();
        } else {
          cur += fold(data[k]);
        }
      }
      if (!pats.empty() && statements.size() < 64) statements.push_back(pats);
    } else if (end > i && names.size() < 64) {
      std::string n;
      for (size_t k = i; k < end && n.size() < 32; ++k) n += fold_name(data[k]);
      names.push_back(n);
    }
    i = end + 1;
  }

  linker_settings_reset_for_tests();
  msg_reset_for_tests();
  lang_reset_for_tests();
  exp_reset_for_tests();
  lang_stmts_reset_for_tests();
  lang_engine_setup(false);
  link_info.resolve_section_groups = 1;
  kam tmpl{};
  tmpl.target = kam_target_by_name("elf64-powerpc");
  kam* out = kam_new_named_handle("out", &tmpl);
  link_info.output = out;
  kam* in = kam_new_named_handle("in.o", &tmpl);

  // SECTIONS { .o0 : { *(p p ...) } .o1 : { ... } ... }, patterns newest first.
  std::vector<lang_output_section_statement_type*> outs;
  char buf[16];
  for (size_t s = 0; s < statements.size(); ++s) {
    snprintf(buf, sizeof buf, ".o%zu", s);
    lang_output_section_statement_type* os = lang_out_stmt_begin(
        lang_pool_strdup(buf), nullptr, normal_section, nullptr, nullptr, nullptr, nullptr, 0,
        false);
    lang_section_pattern_type* list = nullptr;
    for (const std::string& p : statements[s]) {
      auto* sp = static_cast<lang_section_pattern_type*>(
          lang_pool_calloc(sizeof(lang_section_pattern_type)));
      sp->name = lang_pool_strdup(p.c_str());
      sp->next = list;
      list = sp;
    }
    lang_wildcard_spec file{};
    lang_wild_stmt_add(&file, list, false);
    lang_out_stmt_end(nullptr, nullptr, nullptr, nullptr);
    outs.push_back(os);
  }

  lang_input_statement_type* f = lang_input_stmt_build("in.o", INPUT_KIND_FILE, nullptr, nullptr);
  f->the_kam = in;
  in->user_data = f;
  *file_chain.tail = f;
  file_chain.tail = &f->next;
  std::vector<asection*> secs;
  for (const std::string& n : names) {
    const char* name = lang_pool_strdup(n.c_str());
    if (kam_find_section(in, name) != nullptr) continue;
    asection* sec = kam_create_section_with_flags(in, name, KAM_SEC_ALLOC | KAM_SEC_LOAD |
                                                                KAM_SEC_HAS_CONTENTS);
    if (sec != nullptr) secs.push_back(sec);
  }

  lang_wilds_resolve();
  lang_bind_inputs_to_outputs(statement_list.head, nullptr, nullptr);

  for (asection* sec : secs) {
    lang_output_section_statement_type* want = nullptr;
    for (size_t s = 0; s < statements.size() && want == nullptr; ++s)
      for (const std::string& p : statements[s])
        if (vk_fnmatch(p.c_str(), sec->name, 0) == 0) {
          want = outs[s];
          break;
        }
    asection* got = sec->output_section;
    asection* expected = want != nullptr ? want->kam_section : nullptr;
    if (got != expected) {
      fprintf(stderr, "section %s went to %s, expected %s\n", sec->name,
              got != nullptr ? got->name : "(none)", expected != nullptr ? expected->name : "(none)");
      abort();
    }
  }

  link_info.output = nullptr;
  kam_close_after_done(in);
  kam_close_after_done(out);
  return 0;
}
