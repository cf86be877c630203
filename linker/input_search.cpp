/*
 * Turns the names of inputs, libraries and linker scripts into open files. Search directories,
 * architectures and name remappings are kept in lists that the lookups walk in order of addition.
 * An input goes from input_open_entry through input_search_dirs to input_try_open, which turns
 * down a searched file that does not suit the output so that the search moves on. Scripts go
 * through script_open, which hands the stream to the script reader's hook. The sysroot must be set
 * before directories are added, because its text is pasted into their names at once.
 */
#include "linker/input_search.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linker/emulation.h"
#include "linker/front_hooks.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/plugin.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/child.h"
#include "support/host.h"
#include "support/paths.h"
#include "support/wildcard.h"

search_dir_type* search_dir_list;
search_arch_type* search_arch_list;
input_remap_type* input_remap_head;
script_name_list* opened_scripts;
const char* input_sysroot_canonical;
// Minus one while there is no canonical sysroot; try_open_script needs a value above zero before
// it compares paths.
int64_t input_sysroot_canonical_len = -1;
// Borrowed, either from a node of search_arch_list or from a CPU description, so it is never freed
// through this pointer.
const char* output_machine_name;
FILE* script_current_file;
const char* script_current_name;


namespace {

// Each tail points at the null link that ends its list, so appending keeps the order given without
// a walk. Freeing a list has to point its tail back at the head.
search_dir_type** search_dir_list_tail = &search_dir_list;
search_arch_type** search_arch_list_tail = &search_arch_list;
input_remap_type** input_remap_tail = &input_remap_head;

// The script-directory list: at most the installed scripts directory.
search_dir_type* script_search;
// Remembers that the lookup was done even when it found nothing, so the file system is asked once.
bool script_dir_looked_up;

// Owned copies behind input_sysroot_canonical and lang_sysroot; the next input_sysroot_set frees
// them.
char* canon_sysroot_owned;
char* sysroot_owned;

// The identity of the output once it is open, to refuse it as an input.
const kam* output_seen;
host_file_identity output_identity;
// False also when the output path could not be identified, in which case refuse_output_as_input
// has nothing to compare and lets the input pass.
bool output_identity_known;

// Information (not a warning) on standard error.
void info_stderr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Standard output is flushed first so that the two streams appear in the order they were
  // written.
  fflush(stdout);
  vfinfo(stderr, format, args, false);
  fflush(stderr);
  va_end(args);
}

bool is_absolute(const char* name) { return name != nullptr && name[0] == '/'; }

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

char* join_path(const char* dir, const char* name) {
  return concat_new(dir, "/", name, nullptr);
}

// Sets the flag on the statement and in the global input flags, so a missing file is recorded
// without stopping the search for the remaining inputs.
void mark_missing(lang_input_statement_type* entry) {
  entry->flags.missing_file = 1;
  input_flags.missing_file = 1;
}

// Clearing the handle matters as much as closing it: input_open_entry takes a non-null handle to
// mean that the input is already open.
void close_entry(lang_input_statement_type* entry) {
  if (entry->the_kam != nullptr) kam_close_after_done(entry->the_kam);
  entry->the_kam = nullptr;
}

// The device and inode of an open input, through the library's stat.
bool identity_of_kam(kam* abfd, host_file_identity* out) {
  struct stat st;
  if (kam_file_stat(abfd, &st) != 0) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Fatal when ABFD, just opened as an input, is not a regular file: a
// directory cannot be read, and a device or a pipe (/dev/zero) may never
// end.
void refuse_irregular_input(kam* abfd, const char* path) {
  struct stat st;
  // A failed stat is let through here, since it says nothing about the kind of file.
  if (kam_file_stat(abfd, &st) != 0 || S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode))
    msg_stderr("%F%P: %s: is a directory\n", path);
  else
    msg_stderr("%F%P: %s: is not a regular file\n", path);
}

// Fatal when ABFD, just opened as an input, is the output file itself.
void refuse_output_as_input(kam* abfd, const char* path) {
  kam* out = link_info.output;
  if (out == nullptr) return;
  // The output's identity is looked up once per output handle, not once per input. A different
  // handle triggers a new lookup.
  if (out != output_seen) {
    output_seen = out;
    output_identity_known = host_identity_of_path(out->filename, &output_identity);
  }
  if (!output_identity_known) return;
  host_file_identity id;
  // Device and inode are compared instead of names, so another spelling of the output's path or a
  // hard link to it is caught too.
  if (identity_of_kam(abfd, &id) && host_same_file(id, output_identity))
    msg_stderr("%F%P: input file '%s' is the same as output file\n", path);
}

// --- Scanning a found script for OUTPUT_FORMAT ------------------------------------------

struct script_token {
  enum kind_t { end, name, punct } kind;
  std::string text;
};

// The tokens of the script language that matter here: names (bare or
// quoted) and the punctuation between them; comments are skipped.
class format_scanner {
 public:
  // Keeps a reference, so the text must outlive the scanner.
  explicit format_scanner(const std::string& text) : text_(text) {}

  // Returns the next token and moves past it; at the end of the text it keeps returning the end
  // token. A call consumes at least one character otherwise, so the callers' loops finish.
  script_token next() {
    for (;;) {
      while (pos_ < text_.size() && isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '*') {
        // An unterminated comment swallows the rest of the text.
        size_t close = text_.find("*/", pos_ + 2);
        pos_ = close == std::string::npos ? text_.size() : close + 2;
        continue;
      }
      break;
    }
    if (pos_ >= text_.size()) return {script_token::end, {}};
    const char c = text_[pos_];
    // Quoted text is taken as it stands, without escapes, and may be empty. A missing closing
    // quote makes the name run to the end of the text.
    if (c == '"') {
      size_t close = text_.find('"', pos_ + 1);
      if (close == std::string::npos) close = text_.size();
      script_token t{script_token::name, text_.substr(pos_ + 1, close - pos_ - 1)};
      pos_ = close < text_.size() ? close + 1 : close;
      return t;
    }
    // strchr also matches the terminator of its list, so a NUL byte comes out as a punctuation
    // token and the scan still advances.
    if (strchr("(),;{}", c) != nullptr) {
      ++pos_;
      return {script_token::punct, std::string(1, c)};
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && !isspace(static_cast<unsigned char>(text_[pos_])) &&
           strchr("(),;{}\"", text_[pos_]) == nullptr &&
           !(text_[pos_] == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*'))
      ++pos_;
    return {script_token::name, text_.substr(start, pos_ - start)};
  }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

bool is_punct(const script_token& t, char c) {
  return t.kind == script_token::punct && t.text.size() == 1 && t.text[0] == c;
}

// The output format that the script at PATH asks for with OUTPUT_FORMAT
// (the last one wins), chosen for the byte order requested; empty when it
// names none.
std::string script_output_format(FILE* f) {
  // Reads from the stream's current position to its end and leaves closing to the caller.
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  format_scanner scan(text);
  std::string chosen;
  for (script_token t = scan.next(); t.kind != script_token::end; t = scan.next()) {
    // Malformed uses are ignored by going on to the next token; reporting syntax errors is not the
    // job of this scan.
    if (t.kind != script_token::name || t.text != "OUTPUT_FORMAT") continue;
    if (!is_punct(scan.next(), '(')) continue;
    script_token a = scan.next();
    if (a.kind != script_token::name) continue;
    script_token after = scan.next();
    if (is_punct(after, ')')) {
      chosen = a.text;
      continue;
    }
    if (!is_punct(after, ',')) continue;
    script_token b = scan.next();
    if (b.kind != script_token::name || !is_punct(scan.next(), ',')) continue;
    script_token c = scan.next();
    if (c.kind != script_token::name || !is_punct(scan.next(), ')')) continue;
    // The three arguments are the default, big-endian and little-endian names. OUTPUT_FORMAT("x",
    // "y", "z") gives "y" for a big-endian request, "z" for a little-endian one and "x" when
    // neither was requested. An empty second or third name falls back to the first.
    if (link_args.endian == endian_big)
      chosen = b.text.empty() ? a.text : b.text;
    else if (link_args.endian == endian_little)
      chosen = c.text.empty() ? a.text : c.text;
    else
      chosen = a.text;
  }
  return chosen;
}

// Records NAME as an opened script; fatal when it was opened before and
// either open is not a plain one.
void script_name_record(const char* name, int kind) {
  // Two plain opens of one name are allowed, which script_names_other_format relies on: it records
  // a script that may be opened again for parsing.
  for (script_name_list* s = opened_scripts; s != nullptr; s = s->next)
    if (strcmp(s->name, name) == 0 && (kind != script_open_kind_plain ||
                                       s->open_kind != script_open_kind_plain))
      msg_stderr("%F%P: error: linker script file '%s' appears multiple times\n", name);
  const size_t len = strlen(name);
  // The name is stored inside the node, so freeing the node frees both.
  auto* node = static_cast<script_name_list*>(must_malloc(sizeof(script_name_list) + len));
  node->open_kind = kind;
  memcpy(node->name, name, len + 1);
  node->next = opened_scripts;
  opened_scripts = node;
}

// A found input that is a script naming another output format is skipped
// like an incompatible library.
bool script_names_other_format(const char* path) {
  // Stays null while there is no output yet; no script counts as mismatched then.
  const char* output_target =
      link_info.output != nullptr && link_info.output->target != nullptr
          ? link_info.output->target->name
          : nullptr;
  // The name is recorded before the file is read, whatever the scan finds.
  script_name_record(path, script_open_kind_plain);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  std::string format = script_output_format(f);
  fclose(f);
  // The names are compared as exact text. A script without OUTPUT_FORMAT suits any output.
  return !format.empty() && output_target != nullptr && format != output_target;
}

// The byte order and the architecture of a searched object must suit the
// output.
bool fits_output(kam* check, kam* output) {
  // The CPU check comes first and can fail for any kind of object. An unknown architecture passes
  // or fails by the accept_unknown_input_arch option.
  if (kam_cpu_compatible_files(check, output, link_args.accept_unknown_input_arch) == nullptr)
    return false;
  // Intermediate code claimed by a plug-in has no byte order of its own.
  if (kam_is_plugin_vector(check->target)) return true;
  // An ELF32 object never goes into an ELF64 output, nor the reverse.
  if (check->target->flavour == kam_flavour_elf && output->target->flavour == kam_flavour_elf &&
      elf_backend_of_vector(check->target)->class_info->elf_class !=
          elf_backend_of_vector(output->target)->class_info->elf_class)
    return false;
  const uint32_t a = check->target != nullptr ? check->target->data_endian : KAM_ENDIAN_UNKNOWN;
  const uint32_t b = output->target != nullptr ? output->target->data_endian : KAM_ENDIAN_UNKNOWN;
  // An unknown byte order on either side fits everything; two known ones must be equal.
  return a == KAM_ENDIAN_UNKNOWN || b == KAM_ENDIAN_UNKNOWN || a == b;
}

// --- Script files -------------------------------------------------------------------------

FILE* try_open_script(const char* path, bool* sysrooted) {
  FILE* f = fopen(path, "r");
  // Saved because the verbose message may change errno, while the caller's error text depends on
  // it.
  const int saved_errno = errno;
  if (link_args.verbose) {
    if (f != nullptr)
      msg_stdout("opened script file %s\n", path);
    else
      msg_stdout("cannot find script file %s\n", path);
  }
  if (f == nullptr) {
    errno = saved_errno;
    return nullptr;
  }
  *sysrooted = false;
  if (input_sysroot_canonical != nullptr && input_sysroot_canonical_len > 0) {
    char* real = real_path_copy(path);
    const size_t len = static_cast<size_t>(input_sysroot_canonical_len);
    // The slash test stops a longer sibling name from matching. With the sysroot "/opt/root", 9
    // characters long, "/opt/root/lib/x" has a slash at index 9 and counts as inside, while
    // "/opt/rootfs/x" has an "f" there and does not.
    if (real != nullptr && strlen(real) > len && real[len] == '/' &&
        fname_prefix_compare(input_sysroot_canonical, real, len) == 0)
      *sysrooted = true;
    free(real);
  }
  if (front_hooks.note_dependency != nullptr) front_hooks.note_dependency(path);
  return f;
}

// Finds and opens a script, then passes the stream on. User and plain scripts are tried by the
// name as given, then in the search directories, then in the script directory; the default kind
// looks in the script directory alone. Failure to find the file is fatal.
void script_open(const char* name, int kind) {
  script_name_record(name, kind);
  bool sysrooted = false;
  FILE* f = nullptr;
  const char* opened = name;
  char* joined = nullptr;
  if (kind != script_open_kind_default) f = try_open_script(name, &sysrooted);
  if (f == nullptr) {
    // Called for its effect on script_search, which stays null when no script directory exists.
    script_dir_find();
    // The script directory goes behind the search directories for this
    // search only.
    if (kind != script_open_kind_default) *search_dir_list_tail = script_search;
    // Read after the script directory was attached: with no search directories the list head
    // itself is the tail, so only now does it lead to that directory.
    search_dir_type* first = kind == script_open_kind_default ? script_search : search_dir_list;
    for (search_dir_type* d = first; d != nullptr && f == nullptr; d = d->next) {
      joined = join_path(d->name, name);
      f = try_open_script(joined, &sysrooted);
      if (f != nullptr) {
        // The joined path is kept until it has been copied below; paths that did not open are
        // freed straight away.
        opened = joined;
      } else {
        free(joined);
        joined = nullptr;
      }
    }
    *search_dir_list_tail = nullptr;
  }
  if (f == nullptr) {
    kam_set_error(KAM_E_SYSCALL);
    msg_stderr("%F%P: cannot open linker script file %s: %E\n", name);
  }
  // A pool copy, since the joined path is freed next and the name is needed beyond this call.
  script_current_name = lang_pool_strdup(opened);
  free(joined);
  script_current_file = f;
  // With the hook set, the stream belongs to the reader from here on; without it, the stream is
  // closed and script_current_file goes back to null.
  if (front_hooks.push_script_file != nullptr) {
    front_hooks.push_script_file(f, script_current_name, sysrooted);
  } else {
    fclose(f);
    script_current_file = nullptr;
  }
}

// A candidate for the library directory beside the program: the
// configured one translated to where the program lies, or the configured
// one itself.  A translation that is not an absolute path would depend on
// the working directory and is not used.
char* library_dir_candidate(const char* bin_dir, const char* lib_dir) {
  // Either result is a heap string that the caller has to free.
  char* relocated = install_dir_relocate(program_name, bin_dir, lib_dir);
  if (relocated != nullptr && is_absolute(relocated)) return relocated;
  free(relocated);
  return must_strdup(lib_dir);
}

bool is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// --- Sysroot ----------------------------------------------------------------------------------

void input_sysroot_set(const char* sysroot) {
  // The old copies are freed before the argument is read, so the argument must not point into the
  // sysroot kept from an earlier call.
  free(sysroot_owned);
  sysroot_owned = nullptr;
  free(canon_sysroot_owned);
  canon_sysroot_owned = nullptr;
  input_sysroot_canonical = nullptr;
  input_sysroot_canonical_len = -1;
  // Null, empty and "/" all mean no sysroot. lang_sysroot then becomes an empty string, not null,
  // so it can be pasted in front of a path without a test.
  if (sysroot == nullptr || sysroot[0] == '\0' || strcmp(sysroot, "/") == 0) {
    lang_sysroot = "";
    return;
  }
  sysroot_owned = must_strdup(sysroot);
  lang_sysroot = sysroot_owned;
  canon_sysroot_owned = real_path_copy(sysroot);
  // When the path cannot be resolved, lang_sysroot still holds the name as given, but no script is
  // counted as lying under the sysroot.
  if (canon_sysroot_owned == nullptr) return;
  size_t len = strlen(canon_sysroot_owned);
  // try_open_script expects the slash right after the prefix, so a trailing one must not be part
  // of the length.
  if (len > 1 && canon_sysroot_owned[len - 1] == '/') canon_sysroot_owned[--len] = '\0';
  input_sysroot_canonical = canon_sysroot_owned;
  input_sysroot_canonical_len = static_cast<int64_t>(len);
}

// --- Remapping ---------------------------------------------------------------------------------

void remap_add_pattern(const char* pattern, const char* file) {
  auto* node = static_cast<input_remap_type*>(must_malloc(sizeof(input_remap_type)));
  node->next = nullptr;
  node->pattern = must_strdup(pattern);
  // A null replacement means that the input is dropped, so both null-device names are stored that
  // way.
  node->replacement =
      strcmp(file, "/dev/null") == 0 || strcmp(file, "NUL") == 0 ? nullptr : must_strdup(file);
  *input_remap_tail = node;
  input_remap_tail = &node->next;
  // The hook is installed with the first pattern, so names go through remap_apply once there is
  // something to match.
  lang_input_remap = remap_apply;
}

// Takes one pattern and replacement per line, split by a blank or "=": both "a.o b.o" and
// "a.o=b.o" map a.o to b.o. Returns false only when the file cannot be opened; a line without a
// replacement is fatal.
bool remap_read_file(const char* name) {
  FILE* f = fopen(name, "r");
  if (f == nullptr) return false;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) >= 0) {
    char* nl = strchr(line, '\n');
    if (nl != nullptr) *nl = '\0';
    // A "#" starts a comment anywhere in the line, so neither a pattern nor a replacement can
    // contain one.
    char* hash = strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    char* p = line;
    while (is_blank(*p)) ++p;
    if (*p == '\0') continue;
    char* pattern = p;
    while (*p != '\0' && !is_blank(*p) && *p != '=') ++p;
    // Relies on the fatal message not returning, because the next step moves past the character
    // tested here.
    if (*p == '\0') msg_stderr("%F%P: malformed remap file entry: %s\n", pattern);
    *p++ = '\0';
    while (is_blank(*p)) ++p;
    if (*p == '\0') msg_stderr("%F%P: malformed remap file entry: %s\n", pattern);
    char* replacement = p;
    while (*p != '\0' && !is_blank(*p) && *p != '=') ++p;
    *p = '\0';
    remap_add_pattern(pattern, replacement);
  }
  free(line);
  fclose(f);
  return true;
}

// The first matching pattern decides, and its replacement is not matched again. Null means that
// the input is to be dropped, and a name without a match comes back as the same pointer.
const char* remap_apply(const char* name) {
  if (name == nullptr) return nullptr;
  for (input_remap_type* r = input_remap_head; r != nullptr; r = r->next) {
    if (vk_fnmatch(r->pattern, name, 0) != 0) continue;
    if (link_args.verbose) {
      const bool wild = strpbrk(r->pattern, "?*[") != nullptr;
      if (r->replacement != nullptr) {
        if (wild)
          msg_stdout("remap input file '%s' to '%s' based upon pattern '%s'\n", name,
                     r->replacement, r->pattern);
        else
          msg_stdout("remap input file '%s' to '%s'\n", name, r->replacement);
      } else {
        if (wild)
          msg_stdout("remove input file '%s' based upon pattern '%s'\n", name, r->pattern);
        else
          msg_stdout("remove input file '%s'\n", name);
      }
    }
    return r->replacement;
  }
  return name;
}

void remap_print() {
  if (input_remap_head == nullptr) return;
  msg_map("\nInput File Remapping\n\n");
  for (input_remap_type* r = input_remap_head; r != nullptr; r = r->next)
    msg_map("  Pattern: %s\tMaps To: %s\n", r->pattern,
            r->replacement != nullptr ? r->replacement : "<discard>");
}

// --- Directories and architectures ---------------------------------------------------------------

void search_dir_add(const char* name, bool from_command_line) {
  // Directories that do not come from the command line, such as those a script names, are ignored
  // when the configuration restricts the search.
  if (!from_command_line && link_config.only_cmdline_lib_dirs) return;
  auto* node = static_cast<search_dir_type*>(must_malloc(sizeof(search_dir_type)));
  node->next = nullptr;
  node->from_command_line = from_command_line;
  // With the sysroot "/opt/root", both "=/usr/lib" and "$SYSROOT/usr/lib" become
  // "/opt/root/usr/lib". With no sysroot they become "/usr/lib". A sysroot set later does not
  // change names already stored.
  if (name[0] == '=')
    node->name = concat_new(lang_sysroot, name + 1, nullptr);
  else if (strncmp(name, "$SYSROOT", 8) == 0)
    node->name = concat_new(lang_sysroot, name + 8, nullptr);
  else
    node->name = must_strdup(name);
  *search_dir_list_tail = node;
  search_dir_list_tail = &node->next;
}

void arch_add(const char* name) {
  auto* node = static_cast<search_arch_type*>(must_malloc(sizeof(search_arch_type)));
  node->next = nullptr;
  node->name = must_strdup(name);
  for (char* p = node->name; *p != '\0'; ++p)
    *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  *search_arch_list_tail = node;
  search_arch_list_tail = &node->next;
  // The latest name added wins. It borrows the node's string, which is why search_lists_free
  // clears it before freeing that node.
  output_machine_name = node->name;
}

// A name the library knows sets architecture, machine and display name together. Otherwise a
// non-zero default is used with machine 0, leaving output_machine_name alone, and without a
// default the name is fatal.
void arch_set_output(const char* name, uint32_t default_arch) {
  const kam_cpu_desc* cpu = kam_find_cpu_by_name(name);
  if (cpu != nullptr) {
    lang_output_arch = cpu->arch;
    lang_output_mach = cpu->mach;
    output_machine_name = cpu->display_name;
  } else if (default_arch != 0) {
    lang_output_arch = default_arch;
    lang_output_mach = 0;
  } else {
    msg_stderr("%F%P: cannot represent machine `%s'\n", name);
  }
}

// --- Inputs --------------------------------------------------------------------------------------

bool input_try_open(const char* path, lang_input_statement_type* entry) {
  // Tries one path. True leaves the handle in the statement, even for a file that is not an object
  // and may prove to be a script; false leaves the handle null, so the caller can try the next
  // candidate.
  entry->the_kam = kam_open_for_reading(path, entry->target);
  const int open_errno = errno;
  if (link_args.verbose) {
    if (entry->the_kam != nullptr)
      msg_stdout("attempt to open %s succeeded\n", path);
    else
      msg_stdout("attempt to open %s failed\n", path);
  }
  if (entry->the_kam == nullptr) {
    if (kam_current_error() == KAM_E_BAD_TARGET)
      msg_stderr("%F%P: invalid KAM target `%s'\n", entry->target);
    // Restored after the messages, so that the caller's "cannot find" text gives the reason the
    // open failed.
    errno = open_errno;
    return false;
  }
  kam* abfd = entry->the_kam;
  refuse_irregular_input(abfd, path);
  refuse_output_as_input(abfd, path);
  if (!entry->flags.lto_output && front_hooks.note_dependency != nullptr)
    front_hooks.note_dependency(path);
  abfd->file_flags |= KAM_FILE_DECOMPRESS;
  abfd->linker_input = 1;
  // What a plug-in compiled replaces the once-only sections of its dummy.
  if (entry->flags.lto_output) abfd->plugin_made = 1;

  // Examined when the file was searched for, since a misfit can then be skipped, or when shared
  // objects are ruled out and have to be detected.
  if (entry->flags.search_dirs || !entry->flags.dynamic) {
    kam* check = abfd;
    bool examine = true;
    if (kam_recognize_format(abfd, kam_kind_archive)) {
      // An archive is judged by its first member. An empty one has nothing to judge and is
      // accepted.
      check = kam_open_next_member(abfd, nullptr);
      examine = check != nullptr;
    }
    if (examine) {
      if (!kam_recognize_format(check, kam_kind_object)) {
        // The order of these tests matters: the emulation may take the file first, and
        // script_names_other_format comes last because it reads the file and records its name.
        // Archive members never get that far, as the handle checked is then not the file's own.
        if (check == abfd && entry->flags.search_dirs &&
            kam_current_error() == KAM_E_UNRECOGNIZED &&
            !(current_emulation != nullptr && emul_call_unknown_input(entry)) &&
            script_names_other_format(path)) {
          if (link_args.warn_search_mismatch)
            msg_stderr("%P: skipping incompatible %s when searching for %s\n", path,
                       entry->local_sym_name);
          close_entry(entry);
          return false;
        }
        // Anything else that is not an object is read as a script later or
        // reported then.
        return true;
      }
      // With shared objects ruled out, meeting one is fatal and not a reason to search on.
      if (!entry->flags.dynamic && (abfd->file_flags & KAM_FILE_DYNAMIC) != 0) {
        msg_stderr("%F%P: attempted static link of dynamic object `%s'\n", path);
        close_entry(entry);
        return false;
      }
      kam* output = link_info.output;
      // A misfit is closed and refused so that a later directory can still supply the right file.
      // An XCOFF archive for an XCOFF output is kept even when its first member does not fit.
      if (entry->flags.search_dirs && output != nullptr && !fits_output(check, output) &&
          !(check->target->flavour == kam_flavour_xcoff &&
            output->target->flavour == kam_flavour_xcoff && abfd->kind == kam_kind_archive)) {
        if (link_args.warn_search_mismatch)
          msg_stderr("%P: skipping incompatible %s when searching for %s\n", path,
                     entry->local_sym_name);
        close_entry(entry);
        return false;
      }
    }
  }

  // Offered after the checks above, so plug-ins do not see a file that the search refused. An
  // empty plugins_may_claim slot counts as yes.
  if (link_info.plugin_active && front_hooks.offer_to_plugins != nullptr &&
      (front_hooks.plugins_may_claim == nullptr || front_hooks.plugins_may_claim()) &&
      kam_recognize_format(abfd, kam_kind_object))
    front_hooks.offer_to_plugins(entry);
  // A claimed file was closed: its statement holds the dummy object now.
  if (front_hooks.check_object_only != nullptr && !entry->flags.plugin_claimed)
    front_hooks.check_object_only(abfd);
  return true;
}

// Tries the places for one architecture and stops at the first success, where entry->filename
// becomes the path that opened, copied to the pool. On failure the name is left for the next
// attempt.
bool input_search_dirs(const char* arch, lang_input_statement_type* entry, const char* prefix,
                       const char* suffix) {
  if (!entry->flags.library_search) {
    // An absolute name from a script under the sysroot is looked up inside it: "/lib/x.o" with the
    // sysroot "/opt/root" opens "/opt/root/lib/x.o".
    if (entry->flags.sysrooted && is_absolute(entry->filename)) {
      char* name = concat_new(lang_sysroot, entry->filename, nullptr);
      if (input_try_open(name, entry)) {
        entry->filename = lang_pool_strdup(name);
        free(name);
        return true;
      }
      free(name);
    } else if (input_try_open(entry->filename, entry)) {
      return true;
    }
    // An absolute name is not joined to search directories, so its one attempt is final.
    if (is_absolute(entry->filename)) return false;
  }
  for (search_dir_type* dir = search_dir_list; dir != nullptr; dir = dir->next) {
    // Asked per directory, before the archive: a shared library wins over an archive in the same
    // directory, but an archive in an earlier directory wins over a shared library in a later one.
    // Relocatable links skip this step.
    if (entry->flags.dynamic && !kam_link_relocatable(&link_info) && current_emulation != nullptr &&
        emul_call_open_shared_library(arch, dir, entry))
      return true;
    char* candidate;
    // For the name "m" with prefix "lib", empty architecture and suffix ".a", the directory
    // "/usr/lib" gives "/usr/lib/libm.a". With exact_name set, the name is joined unchanged.
    if (entry->flags.library_search && !entry->flags.exact_name)
      candidate = concat_new(dir->name, "/", prefix, entry->filename, arch, suffix, nullptr);
    else
      candidate = join_path(dir->name, entry->filename);
    if (input_try_open(candidate, entry)) {
      entry->filename = lang_pool_strdup(candidate);
      free(candidate);
      return true;
    }
    free(candidate);
  }
  return false;
}

// Runs the script with the kind of error and the name as its two arguments. True means that it
// could be run; its exit status is collected but does not affect the result.
bool input_run_error_handler(const char* script, const char* kind, const char* name) {
  if (link_args.verbose)
    info_stderr("%P: About to run error handling script '%s' with arguments: '%s' '%s'\n",
               script, kind, name);
  char* argv[] = {const_cast<char*>(script), const_cast<char*>(kind), const_cast<char*>(name),
                  nullptr};
  int status = 0;
  int err = 0;
  // Flushed before the child starts, so that text still buffered here is written first.
  fflush(stdout);
  fflush(stderr);
  // What the program prints goes nowhere: no temporary file to leave behind.
  const char* failed = pex_run_one_program(PEX_PATH_LOOKUP, script, argv, "error handling script",
                                           "/dev/null", nullptr, &status, &err);
  if (failed == nullptr) return true;
  // The reason is added to the same line by the direct prints below, with the system's error text
  // when there is an error number.
  msg_stderr("%P: Failed to run error handling script '%s', reason: ", script);
  fflush(stdout);
  if (err != 0)
    fprintf(stderr, "%s: %s\n", failed, sys_error_text(err));
  else
    fprintf(stderr, "%s\n", failed);
  fflush(stderr);
  return false;
}

// Opens the statement's file unless it is open already. A file that cannot be found is reported
// and marked missing instead of ending the link here.
void input_open_entry(lang_input_statement_type* entry) {
  if (entry->the_kam != nullptr) return;

  if (!entry->flags.search_dirs) {
    if (input_try_open(entry->filename, entry)) return;
    // Both names are shown when they differ, since the file name tried may not be what the user
    // wrote.
    if (fname_compare(entry->filename, entry->local_sym_name) != 0)
      msg_stderr("%P: cannot find %s (%s): %E\n", entry->filename, entry->local_sym_name);
    else
      msg_stderr("%P: cannot find %s: %E\n", entry->local_sym_name);
    mark_missing(entry);
    return;
  }

  // This directory comes before the search list, and the name is used there as it is, without
  // "lib" or ".a".
  if (entry->extra_search_path != nullptr) {
    char* path = join_path(entry->extra_search_path, entry->filename);
    if (input_try_open(path, entry)) {
      entry->filename = lang_pool_strdup(path);
      free(path);
      // Cleared once filename is a path that opened; input_check_output_is_not_input skips
      // statements that still have the flag.
      entry->flags.search_dirs = 0;
      return;
    }
    free(path);
  }

  // All directories are tried for one architecture before the next one gets its turn, and the
  // emulation's own lookup follows the directories. With an empty architecture list no directory
  // is searched.
  for (search_arch_type* arch = search_arch_list; arch != nullptr; arch = arch->next) {
    if (input_search_dirs(arch->name, entry, "lib", ".a") ||
        (current_emulation != nullptr && emul_call_locate_libraries(arch->name, entry))) {
      entry->flags.search_dirs = 0;
      return;
    }
  }

  // Not found.  Keep the reason the last attempt failed for %E; with no
  // place to search, there is no such file.
  if (kam_current_error() == KAM_E_OK) {
    errno = ENOENT;
    kam_set_error(KAM_E_SYSCALL);
  }
  // Kept because running the script may change both values, and the message after it has to give
  // the original reason.
  const int saved_errno = errno;
  const kam_error_type saved_error = kam_current_error();
  if (entry->flags.sysrooted && lang_sysroot[0] != '\0' && is_absolute(entry->local_sym_name)) {
    msg_stderr("%P: cannot find %s inside %s\n", entry->local_sym_name, lang_sysroot);
  } else if (link_args.error_handling_script != nullptr) {
    const bool ran = input_run_error_handler(link_args.error_handling_script, "missing-lib",
                                             entry->local_sym_name);
    if (ran) {
      errno = saved_errno;
      kam_set_error(saved_error);
      msg_stderr("%P: cannot find %s: %E\n", entry->local_sym_name);
    }
  } else {
    msg_stderr("%P: cannot find %s: %E\n", entry->local_sym_name);
  }

  // The offset skips the "-l", so "-lfoo" names the library "foo" in this hint.
  if (!entry->flags.dynamic && strncmp(entry->local_sym_name, "-l", 2) == 0)
    msg_stderr("%P: have you installed the static version of the %s library ?\n",
               entry->local_sym_name + 2);

  // Searches again without the "lib" prefix, purely for a hint. If "-lfoo" meets "/usr/lib/foo.a",
  // the note suggests "-l:foo.a" or the new name "libfoo.a".
  for (search_arch_type* arch = search_arch_list; arch != nullptr; arch = arch->next) {
    const char* saved_name = entry->filename;
    if (input_search_dirs(arch->name, entry, "", ".a")) {
      const char* base = base_name_of(entry->filename);
      msg_stderr("%P: note to link with %s use -l:%s or rename it to lib%s\n", entry->filename,
                 base, base);
      // The find is only reported: the handle is closed and the old name put back, so the
      // statement still ends up marked as missing.
      close_entry(entry);
      entry->filename = saved_name;
      break;
    }
  }
  mark_missing(entry);
}

void input_check_output_is_not_input(const char* output_name) {
  host_file_identity out;
  // An output that cannot be identified, for example because it does not exist yet, cannot clash
  // with an input.
  if (output_name == nullptr || !host_identity_of_path(output_name, &out)) return;
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file) {
    // Libraries still to be searched for have no path to compare yet; refuse_output_as_input
    // checks them when they are opened.
    if (!f->flags.real_file || f->flags.search_dirs || f->filename == nullptr) continue;
    host_file_identity id;
    if (host_identity_of_path(f->filename, &id) && host_same_file(id, out))
      msg_stderr("%F%P: input file '%s' is the same as output file\n", f->filename);
  }
}

// --- Scripts ------------------------------------------------------------------------------------

const char* script_dir_find() {
  // Later calls return the first answer, including null for none found.
  if (script_dir_looked_up) return script_search != nullptr ? script_search->name : nullptr;
  script_dir_looked_up = true;
  static const char* const lib_dir = "/usr/local/powerpc64-unknown-freebsd15.1/lib";
  char* candidates[3] = {
      library_dir_candidate("/usr/local/bin", lib_dir),
      library_dir_candidate("/usr/local/powerpc64-unknown-freebsd15.1/bin", lib_dir),
      // "." is the directory of the running program itself, never the
      // working directory.
      host_program_directory(),
  };
  // The first candidate with a "vkscripts" directory wins; the loop then passes over the others,
  // which are freed below with the rest.
  for (char* dir : candidates) {
    if (dir == nullptr || script_search != nullptr) continue;
    char* scripts = join_path(dir, "vkscripts");
    if (is_directory(scripts)) {
      auto* node = static_cast<search_dir_type*>(must_malloc(sizeof(search_dir_type)));
      node->next = nullptr;
      // The node takes over the joined path, which search_lists_free releases.
      node->name = scripts;
      node->from_command_line = true;
      script_search = node;
    } else {
      free(scripts);
    }
  }
  for (char* dir : candidates) free(dir);
  return script_search != nullptr ? script_search->name : nullptr;
}

void script_open_for_parse(const char* name) { script_open(name, script_open_kind_plain); }
void script_open_user(const char* name) { script_open(name, script_open_kind_user); }
void script_open_emulation_file(const char* name) { script_open(name, script_open_kind_default); }

// Frees the lists and leaves them ready for use again. lang_input_remap is not touched; with no
// patterns left, remap_apply returns names unchanged.
void search_lists_free() {
  while (input_remap_head != nullptr) {
    input_remap_type* next = input_remap_head->next;
    free(input_remap_head->pattern);
    free(input_remap_head->replacement);
    free(input_remap_head);
    input_remap_head = next;
  }
  input_remap_tail = &input_remap_head;
  // The script directory is a separate list of the same node type, so one loop frees both.
  for (search_dir_type** list : {&script_search, &search_dir_list}) {
    while (*list != nullptr) {
      search_dir_type* next = (*list)->next;
      free((*list)->name);
      free(*list);
      *list = next;
    }
  }
  search_dir_list_tail = &search_dir_list;
  // Reset together with script_search, or script_dir_find would go on answering null without
  // looking.
  script_dir_looked_up = false;
  while (search_arch_list != nullptr) {
    search_arch_type* next = search_arch_list->next;
    // Tested before the string is freed; a name borrowed from a CPU description stays valid and is
    // kept.
    if (output_machine_name == search_arch_list->name) output_machine_name = nullptr;
    free(search_arch_list->name);
    free(search_arch_list);
    search_arch_list = next;
  }
  search_arch_list_tail = &search_arch_list;
  while (opened_scripts != nullptr) {
    script_name_list* next = opened_scripts->next;
    free(opened_scripts);
    opened_scripts = next;
  }
}

// Undoes lists, sysroot, current script and the hooks that this code calls, so one test does not
// see what another left behind.
void input_search_reset_for_tests() {
  search_lists_free();
  input_sysroot_set(nullptr);
  output_machine_name = nullptr;
  script_current_file = nullptr;
  script_current_name = nullptr;
  front_hooks.push_script_file = nullptr;
  front_hooks.note_dependency = nullptr;
  front_hooks.offer_to_plugins = nullptr;
  front_hooks.plugins_may_claim = nullptr;
  front_hooks.check_object_only = nullptr;
  // Forgotten because a new output handle may get the address of an old one, and the cached
  // identity would then be taken for its own.
  output_seen = nullptr;
  output_identity_known = false;
}
