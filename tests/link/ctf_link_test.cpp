// Programs whose objects carry CTF (gcc -gctf dictionaries moved into
// PowerPC objects): the linked output's .ctf opens with our library, types
// shared by the units appear once, a struct the units define differently
// lands in per-unit children, the result repeats byte for byte, and the
// --ctf-variables and --ctf-share-types choices.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "ctf/ctf_archive.h"
#include "ctf/ctf_dict.h"

namespace {

using vktest::run_result;

bool gcc_makes_ctf(const vktest::scratch_dir& dir) {
  vktest::write_file(dir.file("probe.c"), "int probe;\n");
  return vktest::gcc_ctf_object(dir.file("probe.c"), dir.file("probe.o"))
             .status == 0;
}

const char kMain[] = R"(#include "vkrt.h"
int main(void) {
  vk_puts("ctf\n");
  return 3;
}
)";

class CtfLink : public testing::Test {
 protected:
  vktest::scratch_dir dir;
  const vktest::target_abi& abi = vktest::abi_ppc64();
  std::vector<std::string> objects;

  void SetUp() override {
    if (!gcc_makes_ctf(dir)) GTEST_SKIP() << "gcc does not emit CTF here";
    const std::string start = vktest::start_object(dir, abi);
    ASSERT_FALSE(start.empty());
    vktest::write_file(dir.file("main.c"), kMain);
    ASSERT_EQ(vktest::cc(abi, dir.file("main.c"), dir.file("main.o")).status, 0);
    objects = {start, dir.file("main.o")};
    for (const char* u : {"a", "b", "c"}) objects.push_back(unit(u));
  }

  // The fixture ctf_link_<U>.c compiled for PowerPC, carrying the CTF gcc
  // makes for it (so the CTF describes the object's own functions and
  // variables).
  std::string unit(const std::string& u) {
    const std::string host = dir.file("host_" + u + ".o");
    run_result r = vktest::gcc_ctf_object(vktest::fixture("ctf_link_" + u + ".c"), host);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string ctf = dir.file(u + ".ctf");
    r = vktest::run({"llvm-objcopy", "--dump-section", ".ctf=" + ctf, host, dir.file("scratch.o")});
    EXPECT_EQ(r.status, 0) << r.err;
    return with_section(u, vktest::read_file(vktest::fixture("ctf_link_" + u + ".c")), ctf);
  }

  // Compiles CODE and adds the file CTF as its .ctf section.
  std::string with_section(const std::string& name, const std::string& code,
                           const std::string& ctf) {
    vktest::write_file(dir.file("unit_" + name + ".c"), code);
    const std::string plain = dir.file("plain_" + name + ".o");
    // Units a and b both define `nodes'; each object gets its own.
    EXPECT_EQ(vktest::cc(abi, dir.file("unit_" + name + ".c"), plain, {"-Dnodes=nodes_" + name})
                  .status,
              0);
    const std::string out = dir.file("unit_" + name + ".o");
    run_result r = vktest::run({"llvm-objcopy", "--add-section", ".ctf=" + ctf, plain, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  run_result link(const std::string& out, const std::vector<std::string>& flags) {
    std::vector<std::string> args = flags;
    args.insert(args.end(), objects.begin(), objects.end());
    args.insert(args.end(), {"-o", out});
    return vktest::link(abi, args);
  }

  // The output's .ctf section (empty when it has none).
  std::string ctf_of(const std::string& program) {
    const std::string dump = program + ".ctf";
    run_result r =
        vktest::run({"llvm-objcopy", "--dump-section", ".ctf=" + dump, program, program + ".x"});
    if (r.status != 0) return {};
    return vktest::read_file(dump);
  }
};

int count_named(ctf_dict* fp, uint32_t kind, const char* name) {
  int n = 0;
  ctf_iter* it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_step(fp, &it, nullptr, 1)) != CTF_ERR)
    if (ctf_kind_of(fp, id) == kind && strcmp(ctf_name_of(fp, id), name) == 0) n++;
  return n;
}

// The opened archive of BYTES and its members, the shared one first.
struct opened {
  ctf_arc_handle* arc = nullptr;
  ctf_dict* shared = nullptr;
  std::vector<std::string> child_names;
  std::vector<ctf_dict*> children;

  explicit opened(const std::string& bytes) {
    ctf_section sect = {".ctf", bytes.data(), bytes.size(), 1};
    int err = 0;
    arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    EXPECT_NE(arc, nullptr) << ctf_error_text(err);
    if (arc == nullptr) return;
    shared = ctf_arc_open_member(arc, ".ctf", &err);
    EXPECT_NE(shared, nullptr) << ctf_error_text(err);
    ctf_iter* it = nullptr;
    const char* name;
    ctf_dict* member;
    while ((member = ctf_arc_next_member(arc, &it, &name, 1, &err)) != nullptr) {
      child_names.push_back(name);
      children.push_back(member);
    }
  }
  ~opened() {
    for (ctf_dict* c : children) ctf_dict_close(c);
    if (shared != nullptr) ctf_dict_close(shared);
    if (arc != nullptr) ctf_arc_dispose(arc);
  }
};

TEST_F(CtfLink, ProgramCarriesTheMergedTypes) {
  const std::string prog = dir.file("prog");
  run_result r = link(prog, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  if (vktest::can_run(abi)) {
    run_result ran = vktest::run_on(abi, prog);
    EXPECT_EQ(ran.out, "ctf\n");
    EXPECT_EQ(ran.status, 3);
  }
  const std::string ctf = ctf_of(prog);
  ASSERT_FALSE(ctf.empty());
  opened o(ctf);
  ASSERT_NE(o.shared, nullptr);
  // Shared by all three units: once, in the parent.
  EXPECT_EQ(count_named(o.shared, CTF_K_STRUCT, "point"), 1);
  EXPECT_EQ(count_named(o.shared, CTF_K_TYPEDEF, "point_t"), 1);
  EXPECT_EQ(count_named(o.shared, CTF_K_STRUCT, "node"), 1);
  EXPECT_EQ(count_named(o.shared, CTF_K_STRUCT, "cfg"), 0);
  // struct cfg differs between units a and b: each has its own child,
  // named after the unit, holding its definition.
  ASSERT_EQ(o.child_names.size(), 2u);
  const char* units[] = {"ctf_link_a.c", "ctf_link_b.c"};
  const char* members[] = {"level", "weight"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(o.child_names[i].find(units[i]), std::string::npos) << o.child_names[i];
    ctf_dict* child = o.children[i];
    EXPECT_EQ(count_named(child, CTF_K_STRUCT, "cfg"), 1);
    EXPECT_EQ(count_named(child, CTF_K_STRUCT, "point"), 0);
    ctf_iter* it = nullptr;
    ctf_id_t id;
    while ((id = ctf_type_step(child, &it, nullptr, 1)) != CTF_ERR) {
      if (ctf_kind_of(child, id) != CTF_K_STRUCT || strcmp(ctf_name_of(child, id), "cfg") != 0)
        continue;
      ctf_membinfo mi;
      EXPECT_EQ(ctf_member_named(child, id, members[i], &mi), 0) << units[i];
    }
  }
  // Static variables are left out unless asked for.
  EXPECT_EQ(ctf_variable_type_here(o.shared, "corner"), CTF_ERR);

  // The same link again gives the same bytes.
  const std::string again = dir.file("again");
  ASSERT_EQ(link(again, {}).status, 0);
  EXPECT_EQ(ctf_of(again), ctf);
  EXPECT_EQ(vktest::read_file(again), vktest::read_file(prog));
}

// A relocatable link keeps every function's and object's type (a final
// link keeps those of the symbols it reports, the dynamic ones).  A
// function that only points at a unit's own struct cfg is shared (its
// pointer goes to a forward of cfg); an object of that struct keeps its
// type in its unit's child.
TEST_F(CtfLink, RelocatableLinkKeepsSymbolTypes) {
  objects.erase(objects.begin(), objects.begin() + 2);  // no start file, no main
  const std::string out = dir.file("units.o");
  run_result r = link(out, {"-r"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = ctf_of(out);
  opened o(bytes);
  ASSERT_NE(o.shared, nullptr);
  auto symbols = [](ctf_dict* fp, int functions) {
    std::map<std::string, std::string> found;
    ctf_iter* it = nullptr;
    const char* name;
    ctf_id_t type;
    while ((type = ctf_symbol_step(fp, &it, &name, functions)) != CTF_ERR) {
      char* text = ctf_decl_text(fp, type);
      found[name] = text != nullptr ? text : "?";
      free(text);
    }
    return found;
  };
  std::map<std::string, std::string> shared = symbols(o.shared, 1);
  EXPECT_EQ(shared["area"], "int (*) (point_t *)");
  EXPECT_EQ(shared["shade"], "enum colour (*) (point_t *)");
  EXPECT_EQ(shared["use_cfg_a"], "int (*) (struct cfg *)");
  EXPECT_EQ(shared["use_cfg_b"], "double (*) (struct cfg *)");
  EXPECT_EQ(symbols(o.shared, 0).count("cfg_a"), 0u);
  ASSERT_EQ(o.children.size(), 2u);
  EXPECT_EQ(symbols(o.children[0], 0)["cfg_a"], "struct cfg");
  EXPECT_EQ(symbols(o.children[1], 0)["cfg_b"], "struct cfg");
  EXPECT_EQ(symbols(o.children[0], 1).count("use_cfg_a"), 0u);
}

// --ctf-variables keeps the variables with their types; sharing only the
// duplicated types moves a type that one unit alone uses into its child.
TEST_F(CtfLink, VariablesAndShareTypesChoices) {
  struct choice {
    std::vector<std::string> flags;
    bool corner_variable;
    int char_in_shared;
  };
  const choice choices[] = {
      {{}, false, 1},
      {{"--ctf-variables"}, true, 1},
      {{"--ctf-share-types=share-unconflicted"}, false, 1},
      {{"--ctf-share-types=share-duplicated"}, false, 0},
      {{"--ctf-variables", "--no-ctf-variables"}, false, 1},
  };
  for (const choice& c : choices) {
    SCOPED_TRACE(c.flags.empty() ? "defaults" : c.flags.back());
    const std::string prog = dir.file("prog");
    run_result r = link(prog, c.flags);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = ctf_of(prog);  // the archive reads these
    opened o(bytes);
    ASSERT_NE(o.shared, nullptr);
    const ctf_id_t corner = ctf_variable_type_here(o.shared, "corner");
    EXPECT_EQ(corner != CTF_ERR, c.corner_variable);
    if (corner != CTF_ERR) {
      char* text = ctf_decl_text(o.shared, corner);
      EXPECT_STREQ(text, "point_t");
      free(text);
    }
    EXPECT_EQ(count_named(o.shared, CTF_K_INTEGER, "char"), c.char_in_shared);
    EXPECT_EQ(count_named(o.shared, CTF_K_STRUCT, "point"), 1);
  }
  run_result r = link(dir.file("bad"), {"--ctf-share-types=everything"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() + ": bad --ctf-share-types option: everything\n");
  EXPECT_TRUE(vktest::absent(dir.file("bad")));
}

// Inputs without CTF make no .ctf; an input whose CTF cannot be read is
// reported and left out, and the others are still linked.
TEST_F(CtfLink, MissingAndDamagedInputCtf) {
  std::vector<std::string> with_ctf = objects;
  objects.resize(2);
  for (const char* u : {"a", "b", "c"}) objects.push_back(dir.file(std::string("plain_") + u + ".o"));
  const std::string plain = dir.file("plain");
  run_result r = link(plain, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ctf_of(plain).empty());

  vktest::write_file(dir.file("junk.ctf"), std::string(64, '\x5a'));
  objects = with_ctf;
  objects[2] = with_section("junk", vktest::read_file(vktest::fixture("ctf_link_a.c")),
                            dir.file("junk.ctf"));
  const std::string prog = dir.file("prog");
  r = link(prog, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(": warning: CTF section in " + objects[2] +
                       " not loaded; its types will be discarded: "),
            std::string::npos)
      << r.err;
  const std::string bytes = ctf_of(prog);  // the archive reads these
  opened o(bytes);
  ASSERT_NE(o.shared, nullptr);
  EXPECT_EQ(count_named(o.shared, CTF_K_STRUCT, "point"), 1);
  // Unit b alone defines struct cfg now: nothing conflicts.
  EXPECT_TRUE(o.child_names.empty());
  if (vktest::can_run(abi)) {
    EXPECT_EQ(vktest::run_on(abi, prog).status, 3);
  }
}

}  // namespace
