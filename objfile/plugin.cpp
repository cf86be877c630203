/*
 * Lets loadable plugins claim input files and presents the symbols they report as ordinary symbols
 * of the file. A probe picks candidate libraries, opens each in turn, runs its onload entry with a
 * table of callbacks, and offers the file to the claim hook registered there. During the claim the
 * library reports symbols through the callbacks, which store copies in the file's own memory
 * because the library is closed before the probe returns. The symbol table functions later turn
 * those records into symbols placed in a few fixed sections. The library list, the current library
 * and the search state are process-wide globals with no locking, so probes must not run at the
 * same time.
 */
#include "objfile/plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "objfile/debugfile.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"
#include "support/argv.h"
#include "support/host.h"
#include "support/paths.h"

kam_plugin_library* kam_plugin_library_list;

namespace {

// This and explicit_library keep the caller's pointer without copying the text, so the strings
// must stay valid for as long as probes may run.
const char* program_name_for_search;
const char* explicit_library;
kam_plugin_linker_probe linker_probe;
kam_plugin_substitute_finder substitute_finder;
// The registration callbacks carry no library argument, so this tells them whose record to fill.
// It stays set after the library is closed, and kam_plugin_read_symbols still reads
// has_symbol_type from it.
kam_plugin_library* current_library;

// The directories are scanned at most once between resets; either of the searched values stops
// another scan, even when no library was found.
enum search_state { not_searched, searched_none, searched_some };
search_state search_done = not_searched;

constexpr asection make_fixed(const char* name, flagword flags) {
  asection s{};
  s.name = name;
  s.flags = flags;
  return s;
}

// These four sections are shared by the plugin symbols of all files. A symbol points at one of
// them to show its class (code, data, zero-filled or common), not a real place in the file.
asection plugin_text =
    make_fixed("plug", KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS);
asection plugin_data =
    make_fixed("plug", KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS);
asection plugin_bss = make_fixed("plug", KAM_SEC_ALLOC);
asection plugin_common = make_fixed("", KAM_SEC_COMMON);

// The file whose bytes hold FILE: the file itself, or the outermost
// archive that is not thin.
kam* container_of(kam* file) {
  // A member of a thin archive lives in a file of its own, so the climb stops there and the member
  // is its own container.
  kam* c = file;
  while (c->archive != nullptr && !c->archive->thin_archive) c = c->archive;
  return c;
}

int open_read_only(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  // Only running out of descriptors is worth a second try: the soft limit is raised to the hard
  // one and the open repeated once. With a soft limit of 1024 and a hard limit of 4096, the retry
  // runs under 4096. Other errors go straight back to the caller.
  if (fd >= 0 || errno != EMFILE) return fd;
  uint64_t soft, hard;
  if (host_get_nofile_limit(&soft, &hard) && soft < hard) {
    host_set_nofile_limit(hard);
    fd = open(name, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0 && errno == EMFILE)
    _kam_report_error("plugin framework: out of file descriptors. Try using fewer "
                      "objects/archives\n");
  return fd;
}

// Registers every regular file of DIR that loads as a library.
void register_directory(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    // The entries "." and ".." need no special test, because the regular-file check drops
    // directories. stat follows symbolic links, so a link to a library counts as a file. The load
    // result is ignored: a register-only call returns false even when it succeeds.
    char* path = concat_new(dir, "/", e->d_name, nullptr);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
      kam_plugin_load_library(path, nullptr, nullptr, true);
    free(path);
  }
  closedir(d);
}

// The directory for TARGET relative to the running program (or TARGET
// itself when the program lies where it was configured to); heap memory.
char* plugin_directory(const char* target) {
  char* d = install_dir_relocate(program_name_for_search, "/usr/local/bin", target);
  return d != nullptr ? d : strdup(target);
}

// Scans both plugin directories, which may turn out to be one place under two spellings. Comparing
// device and inode numbers keeps its libraries from being listed twice; an inode number of 0 is
// not taken as proof of identity.
void search_directories() {
  char* first = plugin_directory("/usr/local/lib/kam-plugins");
  struct stat st1 {};
  const bool have_first = first != nullptr && stat(first, &st1) == 0 && S_ISDIR(st1.st_mode);
  if (have_first) register_directory(first);
  char* second = plugin_directory("/usr/local/bin/../lib/kam-plugins");
  struct stat st2 {};
  if (second != nullptr && stat(second, &st2) == 0 && S_ISDIR(st2.st_mode) &&
      !(have_first && st1.st_dev == st2.st_dev && st1.st_ino != 0 && st1.st_ino == st2.st_ino))
    register_directory(second);
  free(first);
  free(second);
  // The result is read off the whole list, so a library registered before the scan also gives
  // searched_some.
  search_done = kam_plugin_library_list != nullptr ? searched_some : searched_none;
}

// The global symbols of a mixed object's object-only section, as symbols
// of FILE in the fixed sections; nothing when there is no such section.
void read_object_only_symbols(kam* file, kam_plugin_data* data) {
  kam* obj = file;
  bool reopened = false;
  // A file with sections already read, or an archive member, is examined through its own handle,
  // since a member cannot be reached by opening its name alone. Any other file is opened a second
  // time by name, leaving the caller's handle undisturbed.
  if (file->sections != nullptr || file->archive != nullptr) {
    if (!kam_recognize_format(file, kam_kind_object)) {
      _kam_report_error("%pB: invalid file to extract object only section: %s", file,
                        kam_error_text(kam_current_error()));
      return;
    }
  } else {
    obj = kam_open_for_reading(file->filename, nullptr);
    if (obj == nullptr) {
      _kam_report_error("%s: failed to open to extract object only section: %s",
                        file->filename, kam_error_text(kam_current_error()));
      return;
    }
    if (!kam_recognize_format(obj, kam_kind_object)) {
      kam_close_after_done(obj);
      return;
    }
    reopened = true;
  }
  char* temp = nullptr;
  if (obj->lto_kind == lto_object_only && (obj->file_flags & KAM_FILE_HAS_SYMS) != 0) {
    temp = kam_extract_object_only_section(obj);
    if (temp == nullptr)
      _kam_report_error("%pB: failed to extract object only section: %s", obj,
                        kam_error_text(kam_current_error()));
  }
  // The extracted section now sits in a separate temporary file, so the second handle is no longer
  // needed. From here on, temp must be both unlinked and freed.
  if (reopened) kam_close_after_done(obj);
  if (temp == nullptr) return;
  kam* inner = kam_open_for_reading(temp, nullptr);
  if (inner == nullptr || !kam_recognize_format(inner, kam_kind_object)) {
    _kam_report_error("%pB: failed to open object only section: %s", file,
                      kam_error_text(kam_current_error()));
  } else {
    const long space = inner->target->symtab_space_needed(inner);
    // If the needed space is zero or negative, or malloc fails, syms stays null and n becomes -1,
    // so these cases all end in the error report below.
    asymbol** syms = space > 0 ? static_cast<asymbol**>(malloc(static_cast<size_t>(space)))
                               : nullptr;
    const long n = syms != nullptr ? inner->target->read_symbols(inner, syms) : -1;
    if (space < 0 || n < 0) {
      _kam_report_error("%pB: failed to get symbol table in object only section: %s", file,
                        kam_error_text(kam_current_error()));
    } else {
      // The extra byte keeps the request above zero when the table has no symbols.
      auto* kept = static_cast<asymbol**>(
          kam_obj_alloc(file, static_cast<uint64_t>(n) * sizeof(asymbol*) + 1));
      uint32_t count = 0;
      for (long i = 0; kept != nullptr && i < n; ++i) {
        const asymbol* s = syms[i];
        const bool common = s->section != nullptr && (s->section->flags & KAM_SEC_COMMON) != 0;
        const bool undefined = s->section == kam_und_section();
        // Common and undefined symbols are kept whatever their flags. A defined symbol must be
        // global, weak or unique, so local ones are dropped.
        if (!common && !undefined &&
            (s->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK | KAM_SYM_GNU_UNIQUE)) == 0)
          continue;
        // The symbol and its name are copied into memory of FILE because the inner handle, which
        // owns the originals, is closed below. If memory runs out, the loop stops and the symbols
        // gathered so far are kept.
        auto* c = static_cast<asymbol*>(kam_obj_alloc_zeroed(file, sizeof(asymbol)));
        const size_t len = strlen(s->name) + 1;
        auto* name = static_cast<char*>(kam_obj_alloc(file, len));
        if (c == nullptr || name == nullptr) break;
        memcpy(name, s->name, len);
        c->owner = file;
        c->name = name;
        c->flags = s->flags;
        // The order of the tests matters: code sections are usually loaded too, so the code test
        // must come before the load test. For example, ALLOC, LOAD and CODE give plugin_text,
        // ALLOC and LOAD give plugin_data, and ALLOC alone gives plugin_bss.
        if (common)
          c->section = &plugin_common;
        else if (undefined)
          c->section = kam_und_section();
        else if ((s->section->flags & KAM_SEC_CODE) != 0)
          c->section = &plugin_text;
        else if ((s->section->flags & KAM_SEC_LOAD) != 0)
          c->section = &plugin_data;
        else
          c->section = &plugin_bss;
        kept[count++] = c;
      }
      data->object_only_nsyms = count;
      data->object_only_syms = kept;
    }
    free(syms);
  }
  if (inner != nullptr) kam_close_after_done(inner);
  unlink(temp);
  free(temp);
}

// HANDLE is the file that kam_plugin_acquire_input_fd put in the claim record. SYMS is stored as
// it is, not copied, so it must live as long as the file; kam_plugin_take_symbols passes an array
// allocated from the file for this reason.
vk_plugin_status take_symbols(void* handle, int nsyms, const vk_plugin_symbol* syms) {
  kam* file = static_cast<kam*>(handle);
  if (nsyms < 0) return VKPS_ERR;
  auto* data = static_cast<kam_plugin_data*>(kam_obj_alloc_zeroed(file, sizeof(kam_plugin_data)));
  if (data == nullptr) return VKPS_ERR;
  data->nsyms = static_cast<uint32_t>(nsyms);
  data->syms = syms;
  file->private_data = data;
  read_object_only_symbols(file, data);
  // Either source is enough to mark the file as having symbols: a library may report none while
  // the object-only section supplies some.
  if (data->nsyms + data->object_only_nsyms != 0) file->file_flags |= KAM_FILE_HAS_SYMS;
  return VKPS_OK;
}

}  // namespace

void kam_plugin_remember_progname(const char* progname) { program_name_for_search = progname; }
void kam_plugin_choose_library(const char* path) { explicit_library = path; }
void kam_plugin_install_linker_probe(kam_plugin_linker_probe hook) { linker_probe = hook; }
bool kam_plugin_any_loaded() { return kam_plugin_library_list != nullptr; }

bool kam_plugin_linker_claims(kam* file) {
  return linker_probe != nullptr && linker_probe(file, 0) != nullptr;
}

void kam_plugin_install_substitute_finder(kam_plugin_substitute_finder finder) {
  substitute_finder = finder;
}

// Only a file whose plugin_kind is 2 is handed to the finder; other files, or having no finder
// installed, give null.
kam* kam_plugin_substitute(kam* file) {
  return substitute_finder != nullptr && file->plugin_kind == 2 ? substitute_finder(file) : nullptr;
}

bool kam_is_plugin_vector(const kam_format_vector* vec) {
  return vec != nullptr && vec->name != nullptr && strcmp(vec->name, "plugin") == 0;
}

kam_probe_cleanup kam_plugin_probe_format(kam* file) {
  // The linker's host decides alone: the library's own search never runs.
  if (linker_probe != nullptr) {
    kam_probe_cleanup claimed = linker_probe(file, 1);
    if (claimed == nullptr) kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return claimed;
  }
  // Kind 0 means no library has yet got through onload for this file. A load sets 3 first and then
  // 1 if the file is claimed, so a repeated probe answers from the recorded result without loading
  // anything again.
  if (file->plugin_kind == 0) {
    if (explicit_library != nullptr) {
      // A newly registered library goes to the head of the list, so after the first probe with an
      // explicit library its record is found here and reused instead of being added again for each
      // file.
      kam_plugin_library* node = kam_plugin_library_list;
      if (node != nullptr && node->path != nullptr && strcmp(node->path, explicit_library) == 0)
        kam_plugin_load_library(nullptr, node, file, false);
      else
        kam_plugin_load_library(explicit_library, nullptr, file, false);
    } else if (program_name_for_search != nullptr) {
      if (search_done == not_searched) search_directories();
      // Passing an existing node adds nothing to the list, so walking it during the loads is
      // sound. The walk ends at the first library that claims the file.
      for (kam_plugin_library* l = kam_plugin_library_list; l != nullptr; l = l->next)
        if (kam_plugin_load_library(nullptr, l, file, false)) break;
    }
  }
  if (file->plugin_kind == 1) return _kam_probe_cleanup_none;
  kam_set_error(KAM_E_NOT_THIS_FORMAT);
  return nullptr;
}

// Fills RECORD with a descriptor and the byte range of FILE. A successful call must be paired with
// kam_plugin_release_input_fd, which closes the descriptor or drops the share in it.
bool kam_plugin_acquire_input_fd(kam* file, vk_plugin_input_file* record) {
  kam* c = container_of(file);
  record->name = c->filename;
  record->handle = file;
  if (c->stream == nullptr && kam_cache_open_file(c) == nullptr) return false;
  // A file that is its own container gets a fresh descriptor on each call and covers the range
  // from 0 to its full size. Archive members share one descriptor held by the container, opened
  // only when there is none yet.
  if (c == file || c->plugin_fd < 0) {
    int fd = open_read_only(c->filename);
    if (fd < 0) return false;
    if (c == file) {
      struct stat st;
      if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
      }
      record->fd = fd;
      record->offset = 0;
      record->filesize = st.st_size;
      return true;
    }
    c->plugin_fd = fd;
    c->plugin_counter = 0;
  }
  // Counts the members now using the shared descriptor. A member with origin 4096 and readable
  // size 900 is reported as offset 4096 and filesize 900 within the archive.
  c->plugin_counter++;
  record->fd = c->plugin_fd;
  record->offset = static_cast<off_t>(file->origin);
  record->filesize = static_cast<off_t>(kam_readable_size(file));
  return true;
}

void kam_plugin_release_input_fd(kam* file, int fd) {
  kam* c = file != nullptr ? container_of(file) : nullptr;
  if (c != nullptr && c != file && c->plugin_fd >= 0 && fd == c->plugin_fd) {
    // With two members holding the descriptor, the first release takes the count from 2 to 1 and
    // leaves it open; the second reaches 0 and retires that descriptor number. If dup fails,
    // plugin_fd becomes -1 and the next acquire opens the archive again.
    if (--c->plugin_counter <= 0) {
      c->plugin_counter = 0;
      // The archive keeps a copy for later claims of its members.
      c->plugin_fd = dup(fd);
      close(fd);
    }
    return;
  }
  if (fd >= 0) close(fd);
}

// Loads a library by NODE, or by PATH when NODE is null, and offers FILE to it. True means the
// file was claimed. With REGISTER_ONLY the library is only listed, FILE is not touched and may be
// null, and the result is false either way.
bool kam_plugin_load_library(const char* path, kam_plugin_library* node, kam* file,
                             bool register_only) {
  // The hooks of the previous library point into code that has since been closed, so they are
  // cleared before anything can call them. onload registers them afresh on each load, even when
  // the same library is loaded again.
  if (current_library != nullptr) {
    current_library->claim_file = nullptr;
    current_library->claim_file_v2 = nullptr;
    current_library->has_symbol_type = 0;
  }
  const char* name = node != nullptr ? node->path : path;
  void* lib = host_dl_open(name);
  if (lib == nullptr) {
    if (!register_only)
      _kam_report_error("Failed to load plugin '%s', reason: %s\n", name, host_dl_error());
    return false;
  }
  if (node == nullptr) {
    node = static_cast<kam_plugin_library*>(calloc(1, sizeof(kam_plugin_library)));
    char* copy = node != nullptr ? strdup(path) : nullptr;
    if (copy == nullptr) {
      free(node);
      host_dl_close(lib);
      return false;
    }
    // Insertion at the head means the latest registration is tried first: registering a and then b
    // gives the order b, a.
    node->path = copy;
    node->next = kam_plugin_library_list;
    kam_plugin_library_list = node;
  }
  // This must be set before onload runs, because the hook setters called from inside it store into
  // current_library.
  current_library = node;
  // The open above was the test that the file is a loadable library; its onload is left for the
  // first real probe.
  if (register_only) {
    host_dl_close(lib);
    return false;
  }
  auto onload = reinterpret_cast<vk_plugin_onload>(host_dl_symbol(lib, "onload"));
  if (onload == nullptr) {
    host_dl_close(lib);
    return false;
  }
  // A list of tag and value pairs closed by VKPT_NULL, from which the library picks the callbacks
  // it knows. The array is on the stack, so it is gone once this function returns.
  vk_plugin_tv tv[6];
  tv[0].tv_tag = VKPT_MESSAGE;
  tv[0].tv_u.tv_message = kam_plugin_print_message;
  tv[1].tv_tag = VKPT_REGISTER_CLAIM_FILE_HOOK;
  tv[1].tv_u.tv_register_claim_file = kam_plugin_set_claim_hook;
  tv[2].tv_tag = VKPT_REGISTER_CLAIM_FILE_HOOK_V2;
  tv[2].tv_u.tv_register_claim_file_v2 = kam_plugin_set_claim_hook_v2;
  tv[3].tv_tag = VKPT_ADD_SYMBOLS;
  tv[3].tv_u.tv_add_symbols = kam_plugin_take_symbols;
  tv[4].tv_tag = VKPT_ADD_SYMBOLS_V2;
  tv[4].tv_u.tv_add_symbols = kam_plugin_take_symbols_v2;
  tv[5].tv_tag = VKPT_NULL;
  tv[5].tv_u.tv_val = 0;
  if (onload(tv) != VKPS_OK) {
    host_dl_close(lib);
    return false;
  }
  // Records that a library has examined the file; 1 replaces it below if the claim succeeds.
  file->plugin_kind = 3;
  int claimed = 0;
  if (node->claim_file != nullptr) {
    vk_plugin_input_file record{};
    if (kam_plugin_acquire_input_fd(file, &record)) {
      // When both hooks are registered, the second version is called in place of the first, so the
      // file is offered once per load.
      if (node->claim_file_v2 != nullptr)
        node->claim_file_v2(&record, &claimed, 0);
      else
        node->claim_file(&record, &claimed);
      kam_plugin_release_input_fd(file, record.fd);
    }
  }
  // A library may add symbols and still decline the file, so the data attached during the attempt
  // is dropped before another library or format gets its turn.
  if (!claimed) file->private_data = nullptr;
  // The library goes away here; the file keeps copies of the records it
  // reported (kam_plugin_take_symbols), never the library's own array.
  host_dl_close(lib);
  if (!claimed) return false;
  file->plugin_kind = 1;
  return true;
}

// The message level in the first argument is ignored, so messages of any level go to standard
// output, each ended by a newline.
vk_plugin_status kam_plugin_print_message(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("kam plugin: ");
  vprintf(format, args);
  putchar('\n');
  va_end(args);
  return VKPS_OK;
}

// Called back from inside onload. With no current library the hook is dropped, yet the status is
// still VKPS_OK.
vk_plugin_status kam_plugin_set_claim_hook(vk_plugin_claim_file_handler hook) {
  if (current_library != nullptr) current_library->claim_file = hook;
  return VKPS_OK;
}

vk_plugin_status kam_plugin_set_claim_hook_v2(vk_plugin_claim_file_handler_v2 hook) {
  if (current_library != nullptr) current_library->claim_file_v2 = hook;
  return VKPS_OK;
}

vk_plugin_status kam_plugin_take_symbols(void* handle, int nsyms, const vk_plugin_symbol* syms) {
  // A null array is accepted when the count is 0. A negative count passes this test and is refused
  // in take_symbols.
  if (handle == nullptr || (nsyms > 0 && syms == nullptr)) return VKPS_ERR;
  // The library is closed right after the claim: keep copies of the
  // records and their strings in the file's memory.
  kam* file = static_cast<kam*>(handle);
  vk_plugin_symbol* copy = nullptr;
  if (nsyms > 0) {
    copy = static_cast<vk_plugin_symbol*>(
        kam_obj_alloc(file, static_cast<uint64_t>(nsyms) * sizeof(vk_plugin_symbol)));
    if (copy == nullptr) return VKPS_ERR;
    for (int i = 0; i < nsyms; ++i) {
      if (syms[i].name == nullptr) return VKPS_ERR;
      copy[i] = syms[i];
      // Each string pointer in the copied record still points into the library, so it is replaced
      // by a copy in file memory; a null version or comdat_key stays null.
      for (char** s : {&copy[i].name, &copy[i].version, &copy[i].comdat_key}) {
        if (*s == nullptr) continue;
        const size_t len = strlen(*s) + 1;
        auto* text = static_cast<char*>(kam_obj_alloc(file, len));
        if (text == nullptr) return VKPS_ERR;
        memcpy(text, *s, len);
        *s = text;
      }
    }
  }
  return take_symbols(handle, nsyms, copy);
}

vk_plugin_status kam_plugin_take_symbols_v2(void* handle, int nsyms,
                                            const vk_plugin_symbol* syms) {
  // Notes that this library fills in the symbol type and section kind, which
  // kam_plugin_read_symbols then uses to tell variables from code.
  if (current_library != nullptr) current_library->has_symbol_type = 1;
  return kam_plugin_take_symbols(handle, nsyms, syms);
}

long kam_plugin_symtab_space_needed(kam* file) {
  auto* data = static_cast<kam_plugin_data*>(file->private_data);
  const int64_t n = data == nullptr ? 0
                                    : static_cast<int64_t>(data->nsyms) +
                                          static_cast<int64_t>(data->object_only_nsyms);
  if (n < 0) {
    KAM_ASSERT(n >= 0);
    return 0;
  }
  // Room for one pointer more than the count: with 3 reported and 2 object-only symbols and 8-byte
  // pointers, (5 + 1) * 8 = 48 bytes.
  return static_cast<long>((n + 1) * static_cast<int64_t>(sizeof(asymbol*)));
}

// Writes the reported symbols first and the object-only ones after them, so 3 and 2 fill out[0] to
// out[4] and give 5. The caller sizes OUT with kam_plugin_symtab_space_needed. The result is -1
// when memory runs out, and 0 when no symbols were attached.
long kam_plugin_read_symbols(kam* file, asymbol** out) {
  auto* data = static_cast<kam_plugin_data*>(file->private_data);
  if (data == nullptr) return 0;
  const bool kinds = current_library != nullptr && current_library->has_symbol_type;
  long n = 0;
  for (uint32_t i = 0; i < data->nsyms; ++i) {
    const vk_plugin_symbol& p = data->syms[i];
    auto* s = static_cast<asymbol*>(kam_obj_alloc_zeroed(file, sizeof(asymbol)));
    if (s == nullptr) return -1;
    s->owner = file;
    s->name = p.name;
    s->value = 0;
    // Binding and placement are chosen separately: this switch sets only the flags and the next
    // one the section. A weak undefined symbol thus gets the global and weak flags here and the
    // undefined section there.
    switch (p.def) {
      case VKPK_DEF:
      case VKPK_UNDEF:
      case VKPK_COMMON: s->flags = KAM_SYM_GLOBAL; break;
      case VKPK_WEAKDEF:
      case VKPK_WEAKUNDEF: s->flags = KAM_SYM_GLOBAL | KAM_SYM_WEAK; break;
      default: KAM_ASSERT(p.def <= VKPK_COMMON); break;
    }
    switch (p.def) {
      case VKPK_DEF:
      case VKPK_WEAKDEF:
        // Without type information a defined symbol is placed in plugin_text, as is any definition
        // that is not a variable of default or bss kind.
        if (kinds && p.symbol_type == VKST_VARIABLE && p.section_kind == VKSSK_DEFAULT)
          s->section = &plugin_data;
        else if (kinds && p.symbol_type == VKST_VARIABLE && p.section_kind == VKSSK_BSS)
          s->section = &plugin_bss;
        else
          s->section = &plugin_text;
        break;
      case VKPK_UNDEF:
      case VKPK_WEAKUNDEF: s->section = kam_und_section(); break;
      case VKPK_COMMON: s->section = &plugin_common; break;
      default: s->section = kam_und_section(); break;
    }
    out[n++] = s;
  }
  // These symbols were built in full when the file was claimed, so the same pointers are handed
  // out on each call, while the reported ones above are made anew.
  for (uint32_t i = 0; i < data->object_only_nsyms; ++i) out[n++] = data->object_only_syms[i];
  return n;
}

asymbol* kam_plugin_new_symbol(kam* file) {
  auto* s = static_cast<asymbol*>(kam_obj_alloc_zeroed(file, sizeof(asymbol)));
  if (s != nullptr) s->owner = file;
  return s;
}

// Frees the nodes and their paths, which this code allocated, and only forgets the borrowed
// strings and hooks. current_library must be cleared too, as it may point at a node just freed.
void kam_plugin_reset_for_tests() {
  while (kam_plugin_library_list != nullptr) {
    kam_plugin_library* next = kam_plugin_library_list->next;
    free(kam_plugin_library_list->path);
    free(kam_plugin_library_list);
    kam_plugin_library_list = next;
  }
  current_library = nullptr;
  program_name_for_search = nullptr;
  explicit_library = nullptr;
  linker_probe = nullptr;
  substitute_finder = nullptr;
  search_done = not_searched;
}
