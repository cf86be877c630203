// The front end's CTF steps: reading the CTF of PowerPC objects (moved in
// from gcc -gctf output), linking it into the output's ".ctf" section, and
// the --ctf-variables choice.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "common/testutil.h"
#include "ctf/ctf_archive.h"
#include "ctf/ctf_link.h"
#include "linker/callbacks.h"
#include "linker/lang_ctf.h"
#include "linker_test_util.h"
#include "objfile/format.h"
#include "objfile/handle.h"

namespace {

// Builds PowerPC64 objects that carry CTF, registers them as linker inputs and drives the open,
// link and emit steps over them. The fixture makes its files in a scratch directory and turns each
// path into an opened, recognized input statement. The steps work on shared globals and in a fixed
// order: the inputs are registered and link_info.output is set, then lang_ctf_output holds the
// merged dictionary from the open step until the emit step. The emitted bytes are finally read
// back as a CTF archive and its contents counted.
class LangCtf : public linkertest::FrontEnd {
 protected:
  vktest::scratch_dir dir;

  // A PowerPC64 object carrying the CTF gcc makes for fixture UNIT; empty
  // when gcc does not make CTF here.
  std::string object_with_ctf(const std::string& unit) {
    const std::string host = dir.file(unit + ".host.o");
    // A failing gcc gives an empty path, which the caller turns into a skip; the later tools are
    // expected to work, so their failures fail the test.
    if (vktest::gcc_ctf_object(vktest::fixture(unit), host).status != 0) return {};
    const std::string ctf = dir.file(unit + ".ctf");
    // The separate scratch.o keeps objcopy from rewriting the host object in place.
    EXPECT_EQ(vktest::run({"llvm-objcopy", "--dump-section", ".ctf=" + ctf, host, dir.file("scratch.o")}).status, 0);
    const std::string base = dir.file(unit + ".base.o");
    EXPECT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1", "int anchor;\n", base).status, 0);
    const std::string with = dir.file(unit + ".o");
    vktest::run_result r = vktest::run({"llvm-objcopy", "--add-section", ".ctf=" + ctf, base, with});
    EXPECT_EQ(r.status, 0) << r.err;
    return with;
  }

  lang_input_statement_type* add_input(const std::string& path) {
    // The pool copy does not depend on the life of the caller's string, so the statement and the
    // handle may go on using the pointer.
    const char* name = lang_pool_strdup(path.c_str());
    lang_input_statement_type* f = lang_input_stmt_add(name, INPUT_KIND_FILE, nullptr);
    f->the_kam = kam_open_for_reading(name, nullptr);
    EXPECT_TRUE(f->the_kam != nullptr && kam_recognize_format(f->the_kam, kam_kind_object));
    return f;
  }
};

int count_named(ctf_dict* fp, uint32_t kind, const char* name) {
  int n = 0;
  ctf_iter* it = nullptr;
  ctf_id_t id;
  // The id CTF_ERR stops the count, and running to that point also lets the iterator finish its
  // work.
  while ((id = ctf_type_step(fp, &it, nullptr, 1)) != CTF_ERR)
    if (ctf_kind_of(fp, id) == kind && strcmp(ctf_name_of(fp, id), name) == 0) n++;
  return n;
}

TEST_F(LangCtf, InputsAreLinkedIntoTheOutputSection) {
  for (bool variables : {true, false}) {
    SCOPED_TRACE(variables);
    // The second pass must not see the first pass's statements, so the front end is reset and set
    // up again.
    linkertest::reset_front_end();
    emul_select_by_name("elf64ppc_fbsd");
    lang_engine_setup(false);
    const std::string a = object_with_ctf("ctf_link_a.c");
    if (a.empty()) GTEST_SKIP() << "gcc does not emit CTF here";
    const std::string b = object_with_ctf("ctf_link_b.c");
    const std::string c = object_with_ctf("ctf_link_c.c");
    lang_input_statement_type* inputs[] = {add_input(a), add_input(b), add_input(c)};
    // Taking the first input's target gives the output the same format as the inputs.
    kam* out = kam_open_for_writing(lang_pool_strdup(dir.file("out.o").c_str()),
                                    inputs[0]->the_kam->target->name);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(kam_assign_format(out, kam_kind_object));
    asection* out_ctf = kam_create_section_with_flags(out, ".ctf", KAM_SEC_HAS_CONTENTS);
    ASSERT_NE(out_ctf, nullptr);
    link_info.output = out;
    link_config.ctf_variables = variables;

    lang_ctf_open_inputs();
    ASSERT_NE(lang_ctf_output, nullptr);
    for (int i = 0; i < 3; i++) {
      asection* sec = kam_find_section(inputs[i]->the_kam, ".ctf");
      ASSERT_NE(sec, nullptr);
      EXPECT_EQ(sec->size, 0u);
      EXPECT_TRUE(sec->flags & KAM_SEC_LINKER_CREATED);
      // Of the three emptied input sections only the first (i = 0) stays included; the other two
      // are excluded.
      EXPECT_EQ((sec->flags & KAM_SEC_EXCLUDE) != 0, i > 0);
      EXPECT_NE(inputs[i]->the_ctf, nullptr);
    }
    // An ELF output takes its CTF late, from the final link, once its
    // string table and symbols exist: nothing is written by the link step.
    lang_ctf_link();
    ASSERT_NE(lang_ctf_output, nullptr);
    EXPECT_EQ(out_ctf->contents, nullptr);
    lang_ctf_emit(true);
    EXPECT_EQ(lang_ctf_output, nullptr);
    for (auto* f : inputs) EXPECT_EQ(f->the_ctf, nullptr);
    ASSERT_NE(out_ctf->contents, nullptr);
    ASSERT_GT(out_ctf->size, 0u);
    EXPECT_TRUE(out_ctf->flags & KAM_SEC_IN_MEMORY);

    ctf_section sect = {".ctf", out_ctf->contents, out_ctf->size, 1};
    int err = 0;
    ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    ASSERT_NE(arc, nullptr) << ctf_error_text(err);
    ctf_dict* shared = ctf_arc_open_member(arc, ".ctf", &err);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(count_named(shared, CTF_K_STRUCT, "point"), 1);
    // The variable is expected in the shared dictionary only in the pass with ctf_variables true.
    EXPECT_EQ(ctf_variable_type_here(shared, "corner") != CTF_ERR, variables);
    EXPECT_EQ(ctf_arc_member_count(arc), 3u);  // the shared dictionary and two units
    // The dictionary and archive are closed before the section drops the bytes they were opened
    // on.
    ctf_dict_close(shared);
    ctf_arc_dispose(arc);
    out_ctf->contents = nullptr;  // the output's memory
    out_ctf->size = 0;
    // Cleared before out is closed, so that the global does not point at a closed handle.
    link_info.output = nullptr;
    for (auto* f : inputs) kam_close_after_done(f->the_kam);
    kam_close_after_done(out);
  }
}

TEST_F(LangCtf, NoInputWithCtfMakesNoOutputDictionary) {
  emul_select_by_name("elf64ppc_fbsd");
  lang_engine_setup(false);
  const std::string base = dir.file("plain.o");
  ASSERT_EQ(vktest::compile_c("powerpc64-unknown-freebsd15.1", "int anchor;\n", base).status, 0);
  lang_input_statement_type* f = add_input(base);
  lang_ctf_open_inputs();
  EXPECT_EQ(lang_ctf_output, nullptr);
  EXPECT_EQ(f->the_ctf, nullptr);
  // The link step has to accept a null lang_ctf_output and simply return.
  lang_ctf_link();
  kam_close_after_done(f->the_kam);
}

}  // namespace
