// Helpers of the command-line tests: a fixture with the front end set up
// as main leaves it before the options are read, and a runner that keeps
// the words of an argument vector alive for the settings that point into
// them.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "linker/name_tables.h"
#include "linker/option_calls.h"
#include "linker/options.h"
#include "linker_test_util.h"
#include "support/demangle.h"
#include "support/getopt.h"

namespace optiontest {

inline void reset_all() {
  name_tables_reset_for_tests();
  linkertest::reset_front_end();
  options_reset_for_tests();
  demangle_style_set(DEMANGLE_AUTO);
}

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    lang_engine_setup(false);
    emul_select_by_name("elf64ppc_fbsd");
    link_config.has_shared = true;
  }
  void TearDown() override { reset_all(); }

  // Parses "vk" followed by ARGS.  The words live as long as the fixture.
  void parse(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(keep("vk"));
    for (const std::string& a : args) argv.push_back(keep(a));
    argv.push_back(nullptr);
    options_parse(static_cast<int>(args.size() + 1), argv.data());
  }

  // The same in a child: its standard output and error, and its status
  // (99 when parsing returned).
  vktest::child_outcome parse_in_child(const std::vector<std::string>& args) {
    return linkertest::run_in_child_both([&] { parse(args); });
  }

  char* keep(const std::string& s) {
    words_.emplace_back(s.begin(), s.end());
    words_.back().push_back('\0');
    return words_.back().data();
  }

 private:
  std::deque<std::vector<char>> words_;
};

// The recorded requests of one kind, as "text" or "text|extra|value".
inline std::vector<std::string> calls_of(options_call_kind kind, bool full = false) {
  std::vector<std::string> out;
  for (options_call* c = options_calls; c != nullptr; c = c->next) {
    if (c->kind != kind) continue;
    std::string s = c->text != nullptr ? c->text : "";
    if (full)
      s += std::string("|") + (c->extra != nullptr ? c->extra : "") + "|" + std::to_string(c->value);
    out.push_back(s);
  }
  return out;
}

// The input-file statements of LIST in order, as their display names, with
// groups shown as "(" ... ")" and targets as "target=NAME".
inline void describe_statements(lang_statement_union_type* s, std::vector<std::string>* out) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_INPUT_FILE:
        if (s->input_statement.local_sym_name != nullptr)
          out->push_back(s->input_statement.local_sym_name);
        break;
      case STMT_GROUP:
        out->push_back("(");
        describe_statements(s->group_statement.children.head, out);
        out->push_back(")");
        break;
      case STMT_TARGET:
        out->push_back(std::string("target=") + s->target_statement.target);
        break;
      case STMT_SECTION_ADDRESS:
        out->push_back(std::string("address ") + s->address_statement.section_name + "=" +
                       std::to_string(s->address_statement.address->value.value));
        break;
      default:
        break;
    }
  }
}

inline std::vector<std::string> statements() {
  std::vector<std::string> out;
  describe_statements(statement_list.head, &out);
  return out;
}

}  // namespace optiontest
