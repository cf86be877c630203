/*
 * These helpers give the linking tests their input objects and archives by running clang, llvm-mc
 * and llvm-ar into a scratch directory, and a ready link whose callbacks turn reports into log
 * lines. A link_fixture opens an output, fills the callback table, creates the ELF hash table on
 * that output, and then takes inputs through add_file, which opens, chains and adds them. The
 * callbacks find their fixture through one file-level pointer set by the constructor and cleared
 * by the destructor, so one fixture can be alive at a time. The tool helpers report a failed
 * command as a non-fatal test failure and return a path, so callers go on running.
 */
#include "elflink/elflink_fixture.h"

#include <gtest/gtest.h>

#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace elflinktest {

bool have_tools() {
  return vktest::have_program("clang") && vktest::have_program("llvm-mc") &&
         vktest::have_program("llvm-ar");
}

std::string compile_fixture(const vktest::scratch_dir& dir, const std::string& source,
                            const std::string& out, const std::vector<std::string>& extra,
                            const char* triple) {
  // The size test keeps the subtraction from wrapping on short names, and a bare ".cpp" (size 4)
  // counts as C. "a.cpp" has size 5, so its last four characters are compared and clang++ is
  // chosen.
  const bool cxx = source.size() > 4 && source.compare(source.size() - 4, 4, ".cpp") == 0;
  std::vector<std::string> argv = {cxx ? "clang++" : "clang", std::string("--target=") + triple,
                                   "-c", "-fintegrated-as", "-O0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {vktest::fixture("elflink/" + source), "-o", dir.file(out)});
  auto r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? dir.file(out) : std::string();
}

std::string assemble(const vktest::scratch_dir& dir, const std::string& out,
                     const std::string& text) {
  auto r = vktest::assemble(kTriple, text, dir.file(out));
  EXPECT_EQ(r.status, 0) << r.err;
  // The path is returned even when the assembler failed; the failed expectation is then the sign
  // that the file may be absent.
  return dir.file(out);
}

std::string archive(const vktest::scratch_dir& dir, const std::string& name,
                    const std::vector<std::string>& members) {
  std::vector<std::string> argv = {"llvm-ar", "rcs", dir.file(name)};
  argv.insert(argv.end(), members.begin(), members.end());
  auto r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.file(name);
}

void tool_test::SetUp() {
  if (!have_tools()) GTEST_SKIP() << "clang or llvm tools not found";
  objtest::reset_library();
}

kam* open_as(const std::string& path, kam_format_kind kind) {
  kam* f = kam_open_for_reading(path.c_str(), nullptr);
  if (f == nullptr) return nullptr;
  if (!kam_recognize_format(f, kind)) {
    // The handle is closed here because the caller gets NULL and could not close it. On success
    // ownership passes to the caller.
    kam_close_after_done(f);
    return nullptr;
  }
  return f;
}

std::string file_label(const kam* abfd) {
  if (abfd == nullptr) return "-";
  std::string name = abfd->filename != nullptr ? abfd->filename : "?";
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return name;
}

namespace {

// The callback table holds plain function pointers, so the lambdas stored in it cannot capture the
// fixture and reach it through this pointer.
link_fixture* current = nullptr;

std::string entry_name(kam_link_hash_entry* h) { return h != nullptr ? h->root.string : "-"; }

void admit_sections(kam* input, kam_link_info* info) {
  for (asection* s = input->sections; s != nullptr; s = s->next)
    input->target->dedupe_linked_section(input, s, info);
}

// Just the format string is logged, with its conversions unexpanded, so a test compares against
// the text before arguments are filled in.
void record_error(const char* format, ...) { current->log.push_back(std::string("error:") + format); }
void record_map(const char* format, ...) { current->log.push_back(std::string("map:") + format); }

}  // namespace

link_fixture::link_fixture(const char* output_target) {
  current = this;
  _kam_duplicate_table_init();
  // The output: never written, only its vector and sections are used.
  output = kam_open_for_writing("/dev/null", output_target);
  EXPECT_NE(output, nullptr);
  if (output != nullptr) {
    EXPECT_TRUE(kam_assign_format(output, kam_kind_object));
  }
  callbacks.on_duplicate_definition = [](kam_link_info*, kam_link_hash_entry* h, kam* file,
                                         asection*, kam_vma) {
    current->log.push_back("dup:" + entry_name(h) + ":" + file_label(file));
  };
  callbacks.on_common_clash = [](kam_link_info*, kam_link_hash_entry* h, kam*, int state,
                                 kam_vma size) {
    current->log.push_back("clash:" + entry_name(h) + ":" + std::to_string(state) + ":" +
                           std::to_string(size));
  };
  callbacks.on_archive_member = [](kam_link_info* info, kam* member, const char* name, kam**) {
    current->log.push_back(std::string("member:") + name + ":" + file_label(member));
    // The member is logged before it is refused, so a test sees the offer either way. For an
    // accepted member the sections are admitted here, as add does for a plain object.
    if (current->refuse_members) return false;
    admit_sections(member, info);
    return true;
  };
  callbacks.print_error = record_error;
  callbacks.print_map = record_map;
  callbacks.on_warning = [](kam_link_info*, const char* text, const char* symbol, kam*, asection*,
                            kam_vma) {
    current->log.push_back(std::string("warning:") + (symbol ? symbol : "-") + ":" +
                           (text ? text : "-"));
  };
  info.callbacks = &callbacks;
  info.output = output;
  info.keep_memory = 1;
  info.max_cache_size = ~uint64_t{0};
  info.hash = output != nullptr ? _kam_elf_new_link_hash_table(output) : nullptr;
  EXPECT_NE(info.hash, nullptr);
  table = elf_link_table_of(&info);
}

link_fixture::~link_fixture() {
  if (output != nullptr) {
    // The hash table is released through the output handle, so this has to come before that handle
    // is closed.
    if (output->linker_output && info.hash != nullptr) info.hash->release(output);
    kam_close_after_done(output);
  }
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) kam_close_after_done(*it);
  _kam_duplicate_table_free();
  current = nullptr;
}

bool link_fixture::add(kam* input) {
  // An archive skips this step; its members pass through admit_sections in the on_archive_member
  // callback when they are pulled in.
  if (input->kind == kam_kind_object) admit_sections(input, &info);
  return input->target->add_link_symbols(input, &info);
}

kam* link_fixture::add_file(const std::string& path, kam_format_kind kind, bool* ok) {
  kam* f = open_as(path, kind);
  EXPECT_NE(f, nullptr) << path << ": " << kam_error_text(kam_current_error());
  if (f == nullptr) {
    *ok = false;
    return nullptr;
  }
  // Recorded before the symbols are added, so the destructor closes the handle even if adding
  // fails.
  opened.push_back(f);
  // The link's input chain.
  kam** tail = &info.inputs;
  while (*tail != nullptr) tail = reinterpret_cast<kam**>(&(*tail)->link_data);
  // Archives stay out of the input chain. The object is linked in before add runs, so it is
  // already part of the link while its symbols are read.
  if (kind == kam_kind_object) *tail = f;
  *ok = add(f);
  return f;
}

elf_link_hash_entry* link_fixture::find(const char* name, bool follow) {
  return elf_entry_of(kam_link_symbol_find(info.hash, name, false, false, follow));
}

}  // namespace elflinktest
