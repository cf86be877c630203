// The object-only output.

#include "linker/object_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linker/emulation.h"
#include "linker/exptree.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/layout.h"
#include "linker/load_inputs.h"
#include "linker/messages.h"
#include "linker/phases.h"
#include "linker/settings.h"
#include "objfile/arch.h"
#include "objfile/debugfile.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "support/alloc.h"
#include "support/paths.h"

namespace {

// Singly linked list with constant-time append: tail holds the address of the pointer that the
// next node goes into, which is head while the list is empty. As tail may point into the object
// itself, a list must not be copied.
struct cmdline_list {
  cmdline_union_type* head = nullptr;
  cmdline_union_type** tail = &head;
};

cmdline_list files, archives, temp_files;

// The node owns its copy of NAME, freed by the test reset; INPUT is only borrowed. Zeroed memory
// gives the null next pointer that append and the list walks depend on.
cmdline_union_type* new_node(uint32_t kind, const char* name, kam* input) {
  auto* n = static_cast<cmdline_union_type*>(must_calloc(1, sizeof(cmdline_union_type)));
  n->kind = kind;
  n->name = name != nullptr ? must_strdup(name) : nullptr;
  n->input = input;
  return n;
}

void append(cmdline_list* list, cmdline_union_type* n) {
  *list->tail = n;
  list->tail = &n->next;
}

const char* archive_name(const cmdline_union_type* n) { return n->input->archive->filename; }

}  // namespace

cmdline_union_type* cmdline_object_only_files() { return files.head; }
cmdline_union_type* cmdline_object_only_archives() { return archives.head; }
cmdline_union_type* cmdline_object_only_temp_files() { return temp_files.head; }

// Adds a node to files or, for an archive member, to archives. With members of a.a at 100 and 300
// followed by one of b.a, a member of a.a at 200 goes between the first two. The grouping lets the
// second link name each archive once by comparing neighbours.
void cmdline_object_only_list_append(uint32_t kind, const char* name, kam* input) {
  cmdline_union_type* n = new_node(kind, name, input);
  if (kind != CMDLINE_INPUT || input->archive == nullptr) {
    append(&files, n);
    return;
  }
  // Grouped by archive, each group in the order of the members' positions.
  const char* owner = input->archive->filename;
  cmdline_union_type** at = &archives.head;
  while (*at != nullptr && strcmp(archive_name(*at), owner) != 0) at = &(*at)->next;
  if (*at == nullptr) {
    append(&archives, n);
    return;
  }
  while (*at != nullptr && strcmp(archive_name(*at), owner) == 0 &&
         (*at)->input->origin <= input->origin)
    at = &(*at)->next;
  n->next = *at;
  *at = n;
  // An insertion at the very end bypassed append, so tail has to follow, or the next append would
  // cut this node off.
  if (n->next == nullptr) archives.tail = &n->next;
}

// Records the extracted file in temp_files, so the returned name stays valid as long as that list
// does. The caller decides whether the file is also linked: files then gets its own copy of the
// name.
const char* lang_object_only_extract(kam* input) {
  char* name = kam_extract_object_only_section(input);
  if (name == nullptr) msg_stderr("%P%F: cannot extract object-only section from %pB: %E\n", input);
  // The list keeps the name for the exit handler; that copy is handed out.
  cmdline_union_type* n = new_node(CMDLINE_FILE_NAME, name, nullptr);
  free(name);
  append(&temp_files, n);
  return n->name;
}

// An input claimed by a plug-in is handled at once: its object-only part is extracted and its
// symbols join the current link. An unclaimed one is only recorded for the second link, and only
// in a relocatable link. During the second link nothing is done, so the lists being walked there
// do not grow.
void cmdline_check_object_only_section(kam* input, bool claimed) {
  if (link_config.object_only_relink || input == nullptr || input->kind != kam_kind_object)
    return;
  if (input->lto_kind == lto_unknown) _kam_note_lto_kind(input);
  if (claimed) {
    if (input->lto_kind != lto_object_only) return;
    const char* name = lang_object_only_extract(input);
    lang_input_statement_type* entry =
        lang_input_stmt_build(name, INPUT_KIND_FILE, nullptr, nullptr);
    input_open_entry(entry);
    // Could not be opened again: the reason was printed.
    if (entry->the_kam == nullptr) msg_stderr("%F");
    if (link_args.trace_files != 0 || link_args.verbose) msg_stdout("%pI\n", entry);
    // A section that holds no object is a corrupt input, not our fault.
    kam* carried = entry->the_kam;
    const bool archive = carried->kind == kam_kind_archive;
    // An archive is refused without trying the format, so the error is set by hand to give %E a
    // reason that fits.
    if (archive || !kam_recognize_format(carried, kam_kind_object)) {
      if (archive) kam_set_error(KAM_E_UNRECOGNIZED);
      msg_stderr("%P%F: cannot extract object-only section from %pB: %E\n", input);
    }
    lang_input_register(entry);
    if (!entry->the_kam->target->add_link_symbols(entry->the_kam, &link_info))
      msg_stderr("%F%P: %pB: error adding symbols: %E\n", entry->the_kam);
    entry->flags.loaded = 1;
    return;
  }
  if (!kam_link_relocatable(&link_info)) return;
  // A plain object is recorded as itself, a mixed one by the name of its extracted file. Inputs of
  // other kinds leave no node.
  if (input->lto_kind == lto_none) {
    cmdline_object_only_list_append(CMDLINE_INPUT, nullptr, input);
  } else if (input->lto_kind == lto_object_only) {
    const char* name = lang_object_only_extract(input);
    cmdline_object_only_list_append(CMDLINE_FILE_NAME, name, nullptr);
  }
}

void cmdline_remove_object_only_files() {
  if (link_config.plugin_save_temps) return;
  for (cmdline_union_type* n = temp_files.head; n != nullptr; n = n->next) unlink(n->name);
}

// Compares the archive's name and the member's origin rather than handles, because the second link
// opens the archives again by name.
bool cmdline_object_only_member_wanted(kam* archive, kam* member) {
  for (cmdline_union_type* n = archives.head; n != nullptr; n = n->next)
    if (strcmp(archive_name(n), archive->filename) == 0 && n->input->origin == member->origin)
      return true;
  return false;
}

// One mixed object is enough; otherwise a plain object and intermediate code must both occur: a
// plain a.o with an intermediate b.o gives true, two plain objects give false. The listing under
// verbose is printed whatever the result.
void lang_object_only_decide() {
  if (link_info.plugin_active || !kam_link_relocatable(&link_info)) return;
  bool mixed = false, plain = false, ir = false;
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (f->kind != kam_kind_object) continue;
    switch (f->lto_kind) {
      case lto_none: plain = true; break;
      case lto_ir_only:
      case lto_ir_and_code: ir = true; break;
      case lto_object_only: mixed = true; break;
      default: break;
    }
  }
  link_config.object_only_output = mixed || (plain && ir);
  if (!link_args.verbose) return;
  for (const cmdline_union_type* list : {files.head, archives.head}) {
    msg_stdout("Object-only input files:\n ");
    for (const cmdline_union_type* n = list; n != nullptr; n = n->next) {
      if (n->kind == CMDLINE_FILE_NAME)
        msg_stdout(" %s", n->name);
      else
        msg_stdout(" [%pB]", n->input);
    }
    msg_stdout("\n");
  }
}

// --- The second link and the rewritten output -------------------------------------------

namespace {

const char* const kSectionName = ".gnu_object_only";

// Set by fail and read by lang_object_only_finish once rewrite_with_section has returned false.
std::string failure;  // the reason of a failed rewrite

bool fail(const char* why) {
  failure = why;
  return false;
}

bool fail_library() { return fail(kam_error_text(kam_current_error())); }

// Reads the whole file PATH.
std::vector<unsigned char> read_whole(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    kam_set_error(KAM_E_SYSCALL);
    msg_stderr("%P%F:%s: cannot open object-only output: %E\n", path);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    kam_set_error(KAM_E_SYSCALL);
    msg_stderr("%P%F:%s: cannot stat object-only output: %E\n", path);
  }
  // The size is taken once, and the loop below reads until that many bytes have arrived, since one
  // read may return fewer. An empty file gives an empty vector and no read.
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that ends early is as bad as a failed read.
      if (n == 0) errno = EIO;
      kam_set_error(KAM_E_SYSCALL);
      msg_stderr("%P%F:%s: read failed on object-only output: %E\n", path);
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return bytes;
}

// Copies OUTPUT_NAME (an object) into a new file beside it with the
// section of BYTES added, then renames it over OUTPUT_NAME.
bool rewrite_with_section(const char* output_name, const char* target,
                          const std::vector<unsigned char>& bytes, std::string* new_name) {
  kam* ibfd = kam_open_for_reading(output_name, target);
  if (ibfd == nullptr || !kam_recognize_format(ibfd, kam_kind_object)) {
    if (ibfd != nullptr) kam_close_after_done(ibfd);
    return fail_library();
  }
  // The new file goes in the output's own directory, because rename cannot cross file systems:
  // out/a.o gives out/vkXXXXXX, and a plain a.o gives vkXXXXXX in the current directory.
  const char* slash = strrchr(output_name, '/');
  std::string templ = slash != nullptr ? std::string(output_name, slash + 1 - output_name) : "";
  templ += "vkXXXXXX";
  std::vector<char> path(templ.begin(), templ.end());
  path.push_back('\0');
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    kam_close_after_done(ibfd);
    kam_set_error(KAM_E_SYSCALL);
    return fail_library();
  }
  *new_name = path.data();
  // A vector the name lookup does not know (the little-endian PowerPC64
  // ones) opens with its listed twin's name and then takes its own place.
  const kam_format_vector* vec = ibfd->target;
  const char* open_name = vec->name;
  bool listed = false;
  for (const kam_format_vector* v : kam_target_list) listed |= v == vec;
  if (!listed && vec->opposite_endian_twin != nullptr) open_name = vec->opposite_endian_twin->name;
  kam* obfd = kam_fd_open_for_writing(new_name->c_str(), open_name, fd);
  if (obfd != nullptr) obfd->target = vec;
  bool ok = obfd != nullptr;
  if (!ok) close(fd);
  std::vector<asymbol*> symbols;
  if (ok && !kam_assign_format(obfd, kam_kind_object)) ok = fail_library();
  if (ok && (!kam_set_start_address(obfd, ibfd->start_address) ||
             !kam_assign_file_flags(obfd, ibfd->file_flags & obfd->target->allowed_file_flags) ||
             !obfd->target->choose_arch_mach(obfd, kam_file_arch(ibfd), kam_file_mach(ibfd))))
    ok = fail_library();
  if (ok) {
    const long room = ibfd->target->symtab_space_needed(ibfd);
    if (room < 0) {
      ok = fail_library();
    } else {
      // The room is in bytes: 24 bytes with 8-byte pointers make 3 slots, plus a spare one so that
      // the array is never empty. The later resize drops the slots past the count.
      symbols.assign(static_cast<size_t>(room) / sizeof(asymbol*) + 1, nullptr);
      const long count = ibfd->target->read_symbols(ibfd, symbols.data());
      if (count < 0) ok = fail_library();
      else symbols.resize(static_cast<size_t>(count));
    }
  }
  // Holds a raw pointer into symbols, so that vector must not grow while st is in use. The section
  // callbacks report trouble through failed, which is read after each pass.
  lang_copy_state st{obfd, symbols.data(), false};
  if (ok) {
    kam_map_over_sections(ibfd, setup_section, &st);
    if (st.failed) ok = fail("error setting up sections");
  }
  if (ok && obfd->target->clone_private_header_data != nullptr &&
      !obfd->target->clone_private_header_data(ibfd, obfd))
    ok = fail("error copying private header data");
  asection* added = nullptr;
  // Created after the input's sections were set up, and sized before any contents are written,
  // because the place of data in an object file can depend on the sizes of the sections.
  if (ok) {
    added = kam_create_section_with_flags(
        obfd, kSectionName,
        KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY | KAM_SEC_DATA | KAM_SEC_LINKER_CREATED);
    if (added == nullptr) ok = fail("can't create object-only section");
    else if (!kam_assign_section_size(added, bytes.size()))
      ok = fail("can't set object-only section size");
  }
  if (ok) {
    // Symbols of an object-only section that the input already has are left out. The table ends in
    // a null that the count does not include: 5 symbols with 1 dropped give a count of 4 and 5
    // slots.
    std::vector<asymbol*> kept;
    kept.reserve(symbols.size() + 1);
    for (asymbol* s : symbols)
      if (ibfd->object_only_section == nullptr || s->section != ibfd->object_only_section)
        kept.push_back(s);
    const unsigned count = static_cast<unsigned>(kept.size());
    kept.push_back(nullptr);
    // Allocated from obfd, because the table must last until the output is finished, after kept
    // has gone out of scope.
    auto** table = static_cast<asymbol**>(kam_obj_alloc(obfd, kept.size() * sizeof(asymbol*)));
    if (table == nullptr) {
      ok = fail_library();
    } else {
      memcpy(table, kept.data(), kept.size() * sizeof(asymbol*));
      if (!kam_give_symbol_table(obfd, table, count)) ok = fail_library();
    }
  }
  if (ok) {
    kam_map_over_sections(ibfd, copy_section, &st);
    if (st.failed) ok = fail("error copying sections");
  }
  if (ok && !kam_put_section_data(obfd, added, bytes.data(), 0, bytes.size()))
    ok = fail("error adding object-only section");
  if (ok && obfd->target->clone_private_file_data != nullptr &&
      !obfd->target->clone_private_file_data(ibfd, obfd))
    ok = fail("error copying private KAM data");
  // Only the new file has been written so far, so removing it leaves OUTPUT_NAME as it was.
  if (!ok) {
    if (obfd != nullptr) kam_close_after_done(obfd);
    kam_close_after_done(ibfd);
    unlink(new_name->c_str());
    return false;
  }
  // The output is finished while ibfd is still open, since the symbols given to obfd were read
  // from ibfd.
  const bool closed = kam_finish_and_close(obfd);
  kam_close_after_done(ibfd);
  if (!closed) {
    unlink(new_name->c_str());
    msg_stderr("%P%F: failed to finish output with object-only section\n");
  }
  // Renaming comes last, when the new file is complete, so OUTPUT_NAME holds either the old object
  // or the whole new one.
  if (rename(new_name->c_str(), output_name) != 0) {
    unlink(new_name->c_str());
    msg_stderr("%P%F: failed to rename output with object-only section\n");
  }
  return true;
}

}  // namespace

// The link table of the first link: its output is closed, but the table
// stays until the program ends, as the second link's does (the first
// link's inputs still point into it).
static kam_link_symbol_table* volatile earlier_link_table;

// Runs a second link into a scratch file, then adds that file's bytes as a section of the finished
// output. It has to follow the close of the first output, which is reopened by name. Inputs are
// opened before sections are placed, sizes are settled before writing, and the tables go only
// after the close.
void lang_object_only_finish() {
  earlier_link_table = link_info.hash;
  link_info.hash = nullptr;
  const char* kept_name = output_filename;
  char* temp = scratch_file_create_default(".obj-only.o");
  const char* temp_name = lang_pool_strdup(temp);
  free(temp);
  output_filename = temp_name;
  output_filename_set = false;
  // The input chain starts empty, with the tail reset along with the head; otherwise new inputs
  // would be linked after those of the first link.
  link_info.inputs = nullptr;
  link_info.inputs_tail = &link_info.inputs;

  lang_engine_setup(true);
  exp_defined_table_init();
  lang_output_stmt_add();
  lang_create_output_file();
  emul_call_make_output_statements();
  // Once-only sections of the first link must not hide those of the second.
  if (!_kam_duplicate_table_init()) msg_stderr("%P%F: Failed to create hash table\n");

  // Members are then taken whether or not a symbol asks for them; the archive list decides which,
  // through cmdline_object_only_member_wanted.
  input_flags.whole_archive = 1;
  link_config.object_only_relink = true;
  for (cmdline_union_type* n = files.head; n != nullptr; n = n->next) {
    if (n->kind == CMDLINE_FILE_NAME)
      lang_input_stmt_add(n->name, INPUT_KIND_FILE, nullptr);
    else if (n->kind == CMDLINE_INPUT && n->input->archive == nullptr)
      lang_input_stmt_add(n->input->filename, INPUT_KIND_FILE, nullptr);
    else
      LANG_ABORT();
  }
  for (cmdline_union_type* n = archives.head; n != nullptr; n = n->next) {
    if (n->kind != CMDLINE_INPUT) LANG_ABORT();
    if (n != archives.head) {
      // The list has no back links, so the predecessor is found from the head. Members of one
      // archive are neighbours, so nodes for a.a, a.a and b.a add a.a and b.a once each.
      cmdline_union_type* prev = archives.head;
      while (prev->next != n) prev = prev->next;
      if (strcmp(archive_name(prev), archive_name(n)) == 0) continue;
    }
    lang_input_stmt_add(archive_name(n), INPUT_KIND_FILE, nullptr);
  }

  lang_open_inputs();
  emul_call_inputs_opened();
  _kam_duplicate_table_free();
  lang_inputs_compat_check();
  lang_commons_allocate();
  lang_sort_section_apply(statement_list.head);
  lang_bind_inputs_to_outputs(statement_list.head, nullptr, nullptr);
  lang_orphans_settle();
  emul_call_pre_layout();
  bool relax = false;
  lang_size_with_relro(&relax, static_cast<unsigned>(link_info.relax_setting) >= 2);
  emul_call_layout_done();
  emul_call_link_finish();
  if (link_args.check_section_addresses != 0) lang_addresses_check();
  lang_link_wrapup();
  vkwrite_run();

  // The output's section names live in the output-section table: the
  // output is closed before the table goes.
  kam* out = link_info.output;
  link_info.output = nullptr;
  if (!kam_finish_and_close(out))
    msg_stderr("%P%F:%s: final close failed on object-only output: %E\n", temp_name);
  exp_defined_table_free();
  lang_engine_teardown();
  search_lists_free();

  // The bytes are in memory before the scratch file is removed, so the rewrite no longer needs it.
  const std::vector<unsigned char> bytes = read_whole(temp_name);
  unlink(temp_name);
  output_filename = kept_name;

  std::string new_name;
  if (!rewrite_with_section(kept_name, nullptr, bytes, &new_name))
    msg_stderr("%P%F: failed to add object-only section: %s\n", failure.c_str());
}

void cmdline_object_only_note(kam* input) { cmdline_check_object_only_section(input, false); }

void cmdline_object_only_reset_for_tests() {
  for (cmdline_list* l : {&files, &archives, &temp_files}) {
    while (l->head != nullptr) {
      // Saved first, because the node is freed below. The handle in input is not owned by the node
      // and is left alone.
      cmdline_union_type* next = l->head->next;
      free(const_cast<char*>(l->head->name));
      free(l->head);
      l->head = next;
    }
    l->tail = &l->head;
  }
  failure.clear();
}
