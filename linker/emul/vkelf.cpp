/*
 * Supplies the linker's ELF hooks for these emulations, from default settings and options through
 * opening the inputs to the work before layout. State lives mostly in the global link_info,
 * link_config and link_args. vkelf_parse_begin stores defaults that vkelf_take_option then
 * changes, and vkelf_post_parse reconciles them. vkelf_post_open checks the opened inputs and ends
 * by loading the libraries that shared inputs need, trying path lists, environment variables, a
 * hints file and script directories. vkelf_pre_layout records script assignments and has the
 * dynamic sections sized, so it depends on the symbols loaded by then.
 */
#include "linker/emul/vkelf.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <unistd.h>

#include "linker/buildid.h"
#include "linker/emul/ppc64_emul.h"
#include "linker/emulation.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/layout.h"
#include "linker/load_inputs.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/arch.h"
#include "objfile/compress.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/linkhash.h"
#include "linker/lang_version.h"
#include "linker/phases.h"
#include "linker/exptree.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "support/alloc.h"
#include "support/host.h"

namespace {

constexpr uint32_t hints_magic = 0x746e6845;  // "Ehnt"
constexpr uint64_t hints_header_size = 128;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 01 00 00 00 give 1 when little is true and 0x01000000 when it is false.
uint32_t word(const unsigned char* p, bool little) {
  return little ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24
                : static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 |
                      static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[0]) << 24;
}

// One zeroed slot is already a complete list, because the null pointer is the terminator. The
// caller owns it and releases it with vkelf_hints_free, just like a filled list.
char** empty_list() { return static_cast<char**>(must_calloc(1, sizeof(char*))); }

// Where the directory list lies, from a header of 128 bytes; false when
// the header is not a hints header.
bool list_span(const unsigned char* header, uint64_t file_size, uint64_t* offset, uint64_t* length) {
  // The byte order is found by reading the magic both ways, and the order that matches is used for
  // the remaining fields. A hints file written for the other byte order is therefore still
  // readable.
  bool little;
  if (word(header, true) == hints_magic) {
    little = true;
  } else if (word(header, false) == hints_magic) {
    little = false;
  } else {
    return false;
  }
  if (word(header + 4, little) != 1) return false;
  const uint64_t strtab = word(header + 8, little);
  const uint64_t dirlist = word(header + 16, little);
  const uint64_t dirlistlen = word(header + 20, little);
  // Sums of 32-bit values cannot overflow 64 bits; the list and its
  // terminating byte must lie within the file.
  const uint64_t start = strtab + dirlist;
  // The first test keeps the subtraction in the second from wrapping below zero. With strtab 128,
  // dirlist 0 and dirlistlen 20, start is 128 and the file must have at least 149 bytes: 20 for
  // the list and one for its terminator.
  if (start > file_size || dirlistlen + 1 > file_size - start) return false;
  *offset = start;
  *length = dirlistlen;
  return true;
}

// Splits at colons, drops empty pieces and puts the sysroot in front of absolute ones. With
// sysroot "/r", the ten bytes "/lib::/usr" become "/r/lib" and "/r/usr". The strings and the array
// belong to the caller.
char** split(const char* list, uint64_t length, const char* sysroot) {
  uint64_t pieces = 1;
  for (uint64_t i = 0; i < length; ++i)
    if (list[i] == ':') ++pieces;
  // The colon count gives an upper bound on the pieces, and one more slot holds the terminator.
  // Slots left over by empty pieces stay null, so the list ends correctly without a final store.
  char** out = static_cast<char**>(must_calloc(pieces + 1, sizeof(char*)));
  uint64_t n = 0;
  uint64_t start = 0;
  const std::string root = sysroot != nullptr ? sysroot : "";
  for (uint64_t i = 0; i <= length; ++i) {
    // The list ends at its length or at an embedded NUL.
    const bool end = i == length || list[i] == '\0';
    if (!end && list[i] != ':') continue;
    if (i > start) {
      std::string dir(list + start, i - start);
      if (dir[0] == '/') dir = root + dir;
      out[n++] = must_strdup(dir.c_str());
    }
    if (end) break;
    start = i + 1;
  }
  return out;
}

// Owned here and filled by the first call of vkelf_hints_dirs. Null means not read yet; a file
// that could not be read leaves an empty list instead, so it is not tried again.
char** cached_dirs = nullptr;

}  // namespace

// Appends path to a separated list unless an equal element is already there. *list must be null or
// a heap string, since it is freed or reallocated here, and the caller has to use the new pointer
// afterwards.
void vkelf_path_list_append(char** list, const char* path) {
  if (*list == nullptr || **list == '\0') {
    free(*list);
    *list = must_strdup(path);
    return;
  }
  const char sep = link_config.rpath_separator != '\0' ? link_config.rpath_separator : ':';
  const size_t len = strlen(path);
  for (const char* p = *list; p != nullptr;) {
    // A match must also end at a separator or at the end of the list, so a mere prefix does not
    // count. Adding "/b" to "/a:/bc" finds "/b" at the start of "/bc", sees 'c' after it, and goes
    // on to produce "/a:/bc:/b".
    if (strncmp(p, path, len) == 0 && (p[len] == '\0' || p[len] == sep)) return;
    p = strchr(p, sep);
    if (p != nullptr) ++p;
  }
  const size_t old = strlen(*list);
  *list = static_cast<char*>(must_realloc(*list, old + len + 2));
  (*list)[old] = sep;
  // Copies the terminator along with path. The block has old + len + 2 bytes: the old text, the
  // separator, the new text and the terminator.
  memcpy(*list + old + 1, path, len + 1);
}

// The in-memory counterpart of vkelf_hints_read. Null data, a short buffer or a header that
// list_span rejects gives an empty list, so the result can be walked without a null check.
char** vkelf_hints_parse(const unsigned char* data, uint64_t size, const char* sysroot) {
  uint64_t offset = 0;
  uint64_t length = 0;
  if (data == nullptr || size < hints_header_size || !list_span(data, size, &offset, &length))
    return empty_list();
  return split(reinterpret_cast<const char*>(data + offset), length, sysroot);
}

// Reads the header first and then just the directory list, not the whole file. A failure at either
// step leaves result null, which the last line turns into an empty list. The descriptor is closed
// on each path once the open has succeeded.
char** vkelf_hints_read(const char* path, const char* sysroot) {
  const int fd = host_open_read(path);
  if (fd < 0) return empty_list();
  char** result = nullptr;
  uint64_t size = 0;
  unsigned char header[hints_header_size];
  uint64_t offset = 0;
  uint64_t length = 0;
  if (host_file_size_of_fd(fd, &size) && size >= hints_header_size &&
      host_pread(fd, header, hints_header_size, 0) == static_cast<int64_t>(hints_header_size) &&
      list_span(header, size, &offset, &length)) {
    // Reads the byte after the list as well, the one list_span has already checked to be within
    // the file. A short read discards the list rather than splitting part of it.
    char* list = static_cast<char*>(must_malloc(length + 1));
    if (host_pread(fd, list, length + 1, static_cast<int64_t>(offset)) ==
        static_cast<int64_t>(length + 1))
      result = split(list, length, sysroot);
    free(list);
  }
  host_close(fd);
  return result != nullptr ? result : empty_list();
}

void vkelf_hints_free(char** dirs) {
  if (dirs == nullptr) return;
  for (char** d = dirs; *d != nullptr; ++d) free(*d);
  free(dirs);
}

// The sysroot is used twice: to find the hints file and, through split, to prefix the directories
// in it. It is taken from lang_sysroot at the first call, so a later change has no effect on the
// kept list. The list stays owned by the cache and must not be freed by callers.
char* const* vkelf_hints_dirs() {
  if (cached_dirs == nullptr) {
    const char* root = lang_sysroot != nullptr ? lang_sysroot : "";
    const std::string path = std::string(root) + "/var/run/ld-elf.so.hints";
    cached_dirs = vkelf_hints_read(path.c_str(), root);
  }
  return cached_dirs;
}

void vkelf_reset_for_tests() {
  vkelf_hints_free(cached_dirs);
  cached_dirs = nullptr;
  vkelf_link_orders_reset();
  vkelf_orphans_reset_for_tests();
}

// --- Hooks while options are settled and inputs open ------------------------------

namespace {

constexpr uint64_t DF_1_PIE = 0x08000000;

bool is_elf_shared_object(const kam* abfd) {
  return abfd != nullptr && abfd->target != nullptr && abfd->target->flavour == kam_flavour_elf &&
         (abfd->file_flags & KAM_FILE_DYNAMIC) != 0;
}

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void vkelf_post_parse() {
  kam_link_info& li = link_info;
  if (li.output_kind == kam_output_pie) li.dt_flags_1 |= DF_1_PIE;
  // An executable without an interpreter gets no dynamic undefined weak symbols. The note is
  // queued for a positive setting alone; zero and negative values are cleared silently.
  if (kam_link_executable(&li) && li.no_interpreter) {
    if (li.dynamic_undefined_weak > 0) msg_queue_option_note("-z dynamic-undefined-weak");
    li.dynamic_undefined_weak = 0;
  }
  if (li.output_kind != kam_output_pie && li.output_kind != kam_output_shared)
    li.pack_relative_relocs = 0;
  // Has to follow the test above, which clears the request for outputs other than PIE and shared
  // ones. Otherwise those would reserve three dynamic tags they have no use for.
  if (li.pack_relative_relocs) li.spare_dynamic_tags += 3;
  emul_default_parse_end();
  // The common page size may not exceed the maximum, and the value that was not set explicitly
  // gives way. If the maximum was set to 0x1000 while the common size is a default 0x10000, the
  // common size drops to 0x1000. If just the common size was set, the maximum rises to it. Two
  // explicit values that disagree are an error.
  if (li.common_page_size > li.max_page_size) {
    if (!li.commonpagesize_is_set) {
      li.common_page_size = li.max_page_size;
    } else if (!li.maxpagesize_is_set) {
      li.max_page_size = li.common_page_size;
    } else {
      msg_stderr("%F%P: common page size (0x%v) > maximum page size (0x%v)\n",
                 static_cast<kam_vma>(li.common_page_size), static_cast<kam_vma>(li.max_page_size));
    }
  }
}

// Passes the per-file option state on to the opened object. The class is stored just for ELF
// shared objects and when it is nonzero, so otherwise the object's present class is left alone.
// kam_elf_query_dyn_lib_class is how the needed-library search asks for a file's class later.
bool vkelf_input_recognized(lang_input_statement_type* entry) {
  kam* abfd = entry->the_kam;
  if (entry->flags.symbols_only && is_elf_shared_object(abfd))
    msg_stderr("%F%P: %pB: --just-symbols may not be used on DSO\n", abfd);
  unsigned cls = 0;
  if (entry->flags.as_needed) cls |= 1;
  if (!entry->flags.add_needed_for_dynamic) cls |= 4;
  if (cls != 0 && is_elf_shared_object(abfd)) elf_object_of(abfd)->dyn_lib_class = cls;
  return false;
}

// Tries one search directory for a library request. Directory "/usr/lib", filename "m" and an
// empty arch give "/usr/lib/libm.so"; with exact_name the filename is joined to the directory
// unchanged. On false, entry->filename still holds the requested name, so the next directory can
// be tried.
bool vkelf_shared_lib_open(const char* arch, search_dir_type* dir,
                           lang_input_statement_type* entry) {
  if (!entry->flags.library_search) return false;
  std::string candidate = dir->name;
  if (entry->flags.exact_name) {
    candidate += "/";
    candidate += entry->filename;
  } else {
    candidate += "/lib";
    candidate += entry->filename;
    candidate += arch;
    candidate += ".so";
  }
  if (!input_try_open(candidate.c_str(), entry)) return false;
  // Kept before the next line replaces entry->filename with the full path, because the exact-name
  // case below still needs the name as it was asked for.
  const char* given = entry->filename;
  entry->filename = lang_pool_strdup(candidate.c_str());
  if (is_elf_shared_object(entry->the_kam)) {
    if (!entry->flags.search_dirs) LANG_INTERNAL_ERROR();
    // The stored name must outlive this call. It is either the original request or a pointer into
    // the pooled copy of the path, not into the local candidate string.
    elf_object_of(entry->the_kam)->dt_name =
        entry->flags.exact_name ? given : last_component(entry->filename);
  }
  return true;
}

// Joins element and name, then expands $LIB and $ORIGIN, plain or in braces. For
// "$ORIGIN/../${LIB}" with "libx.so", origin "/opt/bin/app" and class 64, the result is
// "/opt/bin/../lib64/libx.so". An empty element leaves the name without a directory. The caller
// frees the result.
char* vkelf_search_candidate(const char* element, const char* name, const char* origin_file,
                             int elf_class) {
  std::string path = (element == nullptr || *element == '\0') ? std::string(name)
                                                               : std::string(element) + "/" + name;
  size_t at = 0;
  while ((at = path.find('$', at)) != std::string::npos) {
    size_t start = at + 1;
    const bool braced = start < path.size() && path[start] == '{';
    if (braced) ++start;
    // A token extends to the next slash or the end of the string. For the braced form the closing
    // brace is thus still part of it, which is why the comparisons below also accept "LIB}" and
    // "ORIGIN}".
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string token = path.substr(start, end - start);
    std::string value;
    bool known = false;
    if (token == "LIB" || token == "LIB}") {
      if (elf_class != 32 && elf_class != 64) abort();
      value = elf_class == 32 ? "lib" : "lib64";
      known = true;
    } else if ((token == "ORIGIN" || token == "ORIGIN}") && origin_file != nullptr) {
      std::string file = origin_file;
      // A relative origin is made absolute against the current directory, so that cutting at the
      // last slash yields a directory. getcwd allocates the buffer here, hence the free.
      if (file.empty() || file[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd != nullptr) {
          file = std::string(cwd) + "/" + file;
          free(cwd);
        }
      }
      // Drops the last slash as well. An origin of "/app" gives an empty value, and "$ORIGIN/lib"
      // then correctly becomes "/lib".
      value = file.substr(0, file.rfind('/'));
      known = true;
    }
    if (!known) {
      if (link_args.verbose)
        msg_stdout("unrecognised or unsupported token '%s' in search path\n",
                   path.substr(at + 1, end - at - 1).c_str());
      // An unknown token stays in the path as written. Moving past it is what lets the loop reach
      // the next '$' instead of finding this one again.
      at = end;
      continue;
    }
    path.replace(at, end - at, value);
    // Continues after the inserted text, so a '$' inside the origin directory's own name is not
    // taken for another token.
    at += value.size();
  }
  return must_strdup(path.c_str());
}

// Runs once the inputs are open, since it walks their sections and headers. The default hook goes
// first; without a hash table or with an output that is not ELF, nothing further is done.
void vkelf_post_open() {
  emul_default_inputs_opened();
  if (link_info.hash == nullptr || !kam_is_elf(link_info.output)) return;
  if (link_args.implib_filename != nullptr) {
    unlink_regular_file(link_args.implib_filename);
    // Opened under the default target, then given the output's own vector
    // (a byte-order twin has no name of its own to open by).
    link_info.implib_output = kam_open_for_writing(link_args.implib_filename, nullptr);
    if (link_info.implib_output == nullptr)
      msg_stderr("%F%P: %s: can't open for writing: %E\n", link_args.implib_filename);
    link_info.implib_output->target = link_info.output->target;
  }
  buildid_setup_notes(vkelf_build_id_style, vkelf_package_metadata);
  // The inputs' property notes merge into the one note of the output.
  const elf_backend_data* bed = elf_backend_of(link_info.output);
  if (bed != nullptr && bed->property_setup != nullptr) bed->property_setup(&link_info);
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    // The output carries a build ID of its own, so the notes brought by the inputs are excluded
    // while the section made by buildid_setup_notes is spared. The names-seen query avoids walking
    // the sections of files that have no such note.
    const bool notes = kam_file_section_names_seen(f, KAM_NAMES_BUILD_ID);
    for (asection* s = notes ? f->sections : nullptr; s != nullptr; s = s->next)
      if (strcmp(s->name, ".note.gnu.build-id") == 0 && s != buildid_output_note_section())
        s->flags |= KAM_SEC_EXCLUDE;
    const auto* entry = static_cast<const lang_input_statement_type*>(f->user_data);
    const bool just_symbols = entry != nullptr && entry->flags.symbols_only;
    // Tests for ET_EXEC alone, so a position-independent executable, whose type is ET_DYN, is not
    // caught here. Files given for their symbols only are exempt.
    if (kam_is_elf(f) && !just_symbols && elf_object_of(f) != nullptr &&
        elf_header_of(f)->e_type == ET_EXEC)
      msg_stderr("%F%P: cannot use executable file '%pB' as input to a link\n", f);
  }
  if (kam_link_relocatable(&link_info)) {
    kam* first = link_info.inputs;
    // The two flags differ when exactly one of them is set, meaning that a stack setting was asked
    // for. The first input then gets the marker section if it lacks one, with the code flag
    // standing for an executable stack. An existing note is left as it is.
    if (link_info.execstack != link_info.noexecstack && first != nullptr &&
        kam_find_section(first, ".note.GNU-stack") == nullptr) {
      const flagword flags =
          KAM_SEC_READONLY | (link_info.execstack ? static_cast<flagword>(KAM_SEC_CODE) : 0u);
      kam_create_section_with_flags(first, ".note.GNU-stack", flags);
    }
    return;
  }
  vkelf_choose_frame_table();
  if (link_info.eh_frame_hdr_kind == 2 &&
      !kam_elf_collect_eh_frame_entries(link_info.output, &link_info))
    msg_stderr("%F%P: failed to parse EH frame entries\n");
  // Comes last and is not reached for relocatable output, which returned above: such a link does
  // not search for the libraries its inputs need.
  vkelf_resolve_needed(vkelf_current_params());
}

// --- Libraries that shared inputs need ------------------------------------------------------

vkelf_params vkelf_current_params() {
  vkelf_params p;
  // Just elf64ppc_fbsd turns use_libpath on, which opens the -rpath, run path and hints steps of
  // vkelf_resolve_needed. The remaining parameters keep the values the structure starts with.
  const bool fbsd = current_emulation != nullptr && current_emulation->emul_name != nullptr &&
                    strcmp(current_emulation->emul_name, "elf64ppc_fbsd") == 0;
  p.use_libpath = fbsd;
  return p;
}

namespace {

// The state of the search for one needed name. It passes through vkelf_search_needed as an opaque
// reference, and try_candidate fills in device and inode once a file has passed its checks.
struct needed_run {
  kam_link_needed_list* entry;
  lang_input_statement_type* found;
  dev_t device;
  ino_t inode;
};

bool is_as_needed(const lang_input_statement_type* s) { return s->flags.as_needed; }

// Falls back from the soname to the name recorded for DT_NEEDED and finally to the file's base
// name, so the result is not null and can be compared directly.
const char* library_name(kam* f) {
  const char* n = kam_elf_read_soname(f);
  if (n == nullptr) n = kam_elf_query_needed_name(f);
  return n != nullptr ? n : last_component(f->filename);
}

// The prefix of NAME up to and including ".so." (empty when NAME has no
// such part or contains a '/').
std::string so_stem(const char* name) {
  // The stem identifies a library apart from its version: "libc.so.6" gives the eight characters
  // "libc.so.". Two names that share a stem but differ as a whole are treated as different
  // versions. "libm.so" has no version part and gives an empty stem, which callers must not use as
  // a prefix because it would match everything.
  if (strchr(name, '/') != nullptr) return std::string();
  const char* so = strstr(name, ".so.");
  return so != nullptr ? std::string(name, static_cast<size_t>(so - name) + 4) : std::string();
}

// The target name a candidate is opened with: the output's, or for a
// vector that the name lookup does not know (the little-endian PowerPC64
// ones) its twin's, so that recognition of the file still ends at the
// output's vector.
const char* candidate_target_name() {
  const kam_format_vector* out = link_info.output->target;
  for (const kam_format_vector* v : kam_target_list)
    if (v == out) return out->name;
  return out->opposite_endian_twin != nullptr ? out->opposite_endian_twin->name : out->name;
}

// Tests one file for a needed name and, if it fits, adds it to the link. True means the need is
// met, either by loading the file or because the same file is already an input. With force 0 a
// candidate that may conflict with linked libraries is refused; with force 1 those checks are
// skipped. Refused files are closed here.
bool try_candidate(const char* path, needed_run* run, kam* requester, int force, bool is_linux) {
  kam* f = kam_open_for_reading(path, candidate_target_name());
  if (f == nullptr) {
    if (link_args.verbose) msg_stdout("attempt to open %s failed\n", path);
    return false;
  }
  // Recorded as soon as the file opens, before the checks, so a candidate that is refused below is
  // listed as well.
  depfile_add_name(path);
  f->file_flags |= KAM_FILE_DECOMPRESS;
  if (!kam_recognize_format(f, kam_kind_object) || (f->file_flags & KAM_FILE_DYNAMIC) == 0 ||
      f->target != link_info.output->target) {
    kam_close_after_done(f);
    return false;
  }
  if (force == 0) {
    kam_link_needed_list* needs = nullptr;
    if (!kam_elf_get_kam_needed_list(f, &needs))
      msg_stderr("%F%P: %pB: kam_elf_get_kam_needed_list failed: %E\n", f);
    if (needs != nullptr) {
      // Looks for a version clash one level down. If the candidate needs "libc.so.6" while the
      // link already has "libc.so.7", the stems agree but the names differ, and the candidate is
      // refused in this pass.
      for (kam_link_needed_list* n = needs; n != nullptr; n = n->next) {
        const std::string stem = so_stem(n->name);
        if (stem.empty()) continue;
        for (lang_input_statement_type* s = file_chain.head; s != nullptr; s = s->next) {
          if (s->the_kam == nullptr || (s->the_kam->file_flags & KAM_FILE_DYNAMIC) == 0) continue;
          const char* other = library_name(s->the_kam);
          if (strcmp(other, n->name) != 0 && strncmp(other, stem.c_str(), stem.size()) == 0) {
            kam_close_after_done(f);
            return false;
          }
        }
      }
      // A candidate that lists needed libraries but no "libc.so" among them is refused. One that
      // lists none does not get here and is accepted.
      if (is_linux) {
        bool libc = false;
        for (kam_link_needed_list* n = needs; n != nullptr; n = n->next)
          if (strncmp(n->name, "libc.so", 7) == 0) libc = true;
        if (!libc) {
          kam_close_after_done(f);
          return false;
        }
      }
    }
  }
  struct stat st {};
  if (kam_file_stat(f, &st) != 0) msg_stderr("%F%P: %pB: kam_stat failed: %E\n", f);
  run->device = st.st_dev;
  run->inode = st.st_ino;
  const char* needed_name = last_component(path);
  if (link_args.verbose) msg_stdout("found %s at %s\n", needed_name, path);
  const std::string stem = strchr(run->entry->name, '/') == nullptr ? so_stem(run->entry->name) : "";
  // Compares the candidate with the files already linked. As-needed entries are left out, which
  // lets vkelf_resolve_needed load such a library again by its own path without this loop calling
  // it present.
  for (lang_input_statement_type* s = file_chain.head; s != nullptr; s = s->next) {
    // Files made in memory (the linker's own) have no identity to compare.
    if (s->the_kam == nullptr || is_as_needed(s) || !s->flags.real_file ||
        (s->the_kam->file_flags & KAM_FILE_IN_MEMORY))
      continue;
    struct stat other {};
    if (kam_file_stat(s->the_kam, &other) != 0) {
      msg_stderr("%P: %pB: kam_stat failed: %E\n", s->the_kam);
      continue;
    }
    // Device and inode identify a file whatever path led to it, for example through a symbolic
    // link. Inode 0 is not accepted as an identity. The new handle is closed, as the existing
    // input already meets the need.
    if (other.st_dev == st.st_dev && other.st_ino != 0 && other.st_ino == st.st_ino) {
      kam_close_after_done(f);
      return true;
    }
    if (!stem.empty() && (s->the_kam->file_flags & KAM_FILE_DYNAMIC) != 0) {
      const char* lib = library_name(s->the_kam);
      if (strncmp(lib, stem.c_str(), stem.size()) == 0 && strcmp(lib, run->entry->name) != 0)
        msg_stderr("%P: warning: %s, needed by %pB, may conflict with %s\n", run->entry->name,
                   requester, lib);
    }
  }
  // The name is copied into the pool because path may be a temporary: vkelf_search_needed frees
  // its candidate string right after this function returns.
  kam_elf_store_needed_name(f, lang_pool_strdup(needed_name));
  // A library inherits the restriction of the one that asked for it, so the libraries it needs in
  // turn are treated the same way.
  unsigned cls = lib_from_needed;
  if (requester != nullptr && (kam_elf_query_dyn_lib_class(requester) & lib_no_add_needed) != 0)
    cls |= lib_no_add_needed | lib_no_needed;
  kam_elf_store_dyn_lib_class(f, cls);
  // link_data serves as the next pointer of the input chain. It is cleared before the file is
  // appended, and the tail then points at this field so that the next file lands behind it.
  f->link_data = nullptr;
  *link_info.inputs_tail = f;
  link_info.inputs_tail = reinterpret_cast<kam**>(&f->link_data);
  if (!f->target->add_link_symbols(f, &link_info))
    msg_stderr("%F%P: %pB: error adding symbols: %E\n", f);
  return true;
}

// $ORIGIN refers to the directory of the library that has the need; without a requester the output
// file takes its place.
const char* origin_of(kam* requester) {
  if (requester != nullptr) return requester->filename;
  return link_info.output != nullptr ? link_info.output->filename : nullptr;
}

// Puts the sysroot before absolute elements and leaves others alone. With root "/sr",
// "/lib:$ORIGIN/x" becomes "/sr/lib:$ORIGIN/x", since an origin is already a real location on the
// host.
std::string sysroot_prefixed(const char* list) {
  const char* root = lang_sysroot;
  if (root == nullptr || *root == '\0') return list;
  std::string out;
  const char sep = link_config.rpath_separator;
  for (const char* p = list;;) {
    const char* end = strchr(p, sep);
    const std::string el = end != nullptr ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
    if (!out.empty()) out += sep;
    if (!el.empty() && el[0] == '/') out += root;
    out += el;
    if (end == nullptr) break;
    p = end + 1;
  }
  return out;
}

}  // namespace

// Tries a separated directory list from left to right and stops at the first file that
// try_candidate accepts. An absolute name is tried by itself and the list is not consulted. A null
// list is allowed, so callers can pass a getenv result directly.
bool vkelf_search_needed(const char* list, needed_run_ref run_ref, int force, bool is_linux,
                         int elf_class) {
  auto* run = static_cast<needed_run*>(run_ref);
  const char* name = run->entry->name;
  kam* requester = run->entry->owner;
  if (name[0] == '/') return try_candidate(name, run, requester, force, is_linux);
  if (list == nullptr || *list == '\0') return false;
  const char sep = link_config.rpath_separator;
  for (const char* p = list;;) {
    const char* end = strchr(p, sep);
    const std::string el = end != nullptr ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
    char* cand = vkelf_search_candidate(el.c_str(), name, origin_of(requester), elf_class);
    const bool ok = try_candidate(cand, run, requester, force, is_linux);
    free(cand);
    if (ok) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

// Walks the needed list and loads a library for each name the link does not have yet. The files
// are appended to the input chain while this runs and taken off at the end. A name that is not
// found brings a warning, not an error.
void vkelf_resolve_needed(const vkelf_params& params) {
  elf_link_table* table = elf_link_table_of(&link_info);
  if (table == nullptr) return;
  kam** saved_tail = link_info.inputs_tail;
  const int elf_class = params.elf_class;
  for (kam_link_needed_list* l = table->needed_list; l != nullptr; l = l->next) {
    kam* by = l->owner;
    const unsigned by_class = by != nullptr ? kam_elf_query_dyn_lib_class(by) : 0;
    // What an as-needed library needs is not pursued here.
    if ((by_class & lib_as_needed) != 0) continue;
    if ((by_class & lib_no_add_needed) != 0 &&
        (table->loading_needed || link_info.unresolved_in_shared_libs == kam_unresolved_ignore))
      continue;
    // A repeated name is handled once, by its first entry. An earlier entry whose owner is
    // as-needed does not count, because the test above skipped it without a search.
    bool earlier = false;
    for (kam_link_needed_list* e = table->needed_list; e != l; e = e->next)
      if (strcmp(e->name, l->name) == 0 &&
          (e->owner == nullptr || (kam_elf_query_dyn_lib_class(e->owner) & lib_as_needed) == 0)) {
        earlier = true;
        break;
      }
    if (earlier) continue;
    needed_run run{l, nullptr, 0, 0};
    lang_input_statement_type* found_as_needed = nullptr;
    bool found = false;
    for (lang_input_statement_type* s = file_chain.head; s != nullptr && !found; s = s->next) {
      if (s->the_kam == nullptr) continue;
      kam* f = s->the_kam;
      const bool match =
          strcmp(f->filename, l->name) == 0 ||
          (s->flags.library_search && strcmp(last_component(f->filename), l->name) == 0) ||
          ((f->file_flags & KAM_FILE_DYNAMIC) != 0 && kam_is_elf(f) &&
           kam_elf_query_needed_name(f) != nullptr &&
           strcmp(kam_elf_query_needed_name(f), l->name) == 0);
      if (!match) continue;
      // A matching as-needed input does not settle the matter, as it may not end up in the link.
      // The first one is remembered, and its own file is tried below, with force 1, before the
      // directories are searched.
      if (is_as_needed(s)) {
        if (found_as_needed == nullptr) found_as_needed = s;
      } else {
        found = true;
      }
    }
    // Libraries this search loaded earlier carry their DT_NEEDED names.
    for (elf_loaded_shared* ls = table->loaded_shared_list; ls != nullptr && !found; ls = ls->next) {
      const char* n = kam_elf_query_needed_name(ls->file);
      if (n != nullptr && strcmp(n, l->name) == 0) found = true;
    }
    if (found) continue;
    if (link_args.verbose) msg_stdout("%s needed by %pB\n", l->name, by);
    if (found_as_needed != nullptr &&
        try_candidate(found_as_needed->the_kam->filename, &run, by, 1, params.is_linux))
      continue;
    bool done = false;
    // The places are all searched with force 0 before any is searched with force 1. A candidate
    // without a conflict in a late directory therefore wins over a conflicting one in an early
    // directory, and the latter is still taken when nothing better exists.
    for (int force = 0; force < 2 && !done; force++) {
      if (vkelf_search_needed(link_args.rpath_link, &run, force, params.is_linux, elf_class)) {
        done = true;
        break;
      }
      if (params.use_libpath && link_args.rpath != nullptr &&
          vkelf_search_needed(sysroot_prefixed(link_args.rpath).c_str(), &run, force,
                              params.is_linux, elf_class)) {
        done = true;
        break;
      }
      if (params.native) {
        const char* run_path = getenv("LD_RUN_PATH");
        // LD_RUN_PATH counts only when neither -rpath-link nor -rpath was given, whereas
        // LD_LIBRARY_PATH below is consulted regardless.
        if (link_args.rpath_link == nullptr && link_args.rpath == nullptr && run_path != nullptr &&
            vkelf_search_needed(run_path, &run, force, params.is_linux, elf_class)) {
          done = true;
          break;
        }
        if (vkelf_search_needed(getenv("LD_LIBRARY_PATH"), &run, force, params.is_linux,
                                elf_class)) {
          done = true;
          break;
        }
      }
      if (params.use_libpath) {
        // Only run paths recorded by the library that has this need apply; those of other
        // libraries are passed over.
        for (kam_link_needed_list* rp = table->runpath_list; rp != nullptr && !done; rp = rp->next)
          if (rp->owner == by &&
              vkelf_search_needed(sysroot_prefixed(rp->name).c_str(), &run, force, params.is_linux,
                                  elf_class))
            done = true;
        if (done) break;
        // The directories are joined into one list for vkelf_search_needed. They do not go through
        // sysroot_prefixed, because split has already added the sysroot and a second prefix would
        // spoil them.
        if (params.is_freebsd) {
          std::string hints;
          for (char* const* d = vkelf_hints_dirs(); d != nullptr && *d != nullptr; d++) {
            if (!hints.empty()) hints += link_config.rpath_separator;
            hints += *d;
          }
          if (vkelf_search_needed(hints.c_str(), &run, force, false, elf_class)) {
            done = true;
            break;
          }
        }
      }
      for (search_dir_type* d = search_dir_list; d != nullptr && !done; d = d->next) {
        // Directories given on the command line do not take part, so what remains is the rest of
        // the search list.
        if (d->from_command_line) continue;
        const std::string cand = std::string(d->name) + "/" + l->name;
        if (try_candidate(cand.c_str(), &run, by, force, params.is_linux)) done = true;
      }
    }
    if (!done)
      msg_stderr("%P: warning: %s, needed by %pB, not found (try using -rpath or -rpath-link)\n",
                 l->name, by);
  }
  // Left out of the early pass before plugins, so the tags are entered by the later call from
  // vkelf_post_open. It must precede the cut of the chain below, as it walks the libraries just
  // loaded too.
  if (!table->loading_needed) {
    for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
      if (!kam_is_elf(f) || (f->file_flags & KAM_FILE_DYNAMIC) == 0 ||
          kam_elf_query_needed_name(f) == nullptr)
        continue;
      if ((kam_elf_query_dyn_lib_class(f) & (lib_as_needed | lib_no_needed)) != 0) continue;
      if (_kam_elf_enter_needed_library(f, &link_info) < 0)
        msg_stderr("%F%P: failed to add DT_NEEDED dynamic tag\n");
    }
  }
  // Cuts the chain back to its length at entry. Later walks over the inputs, such as the one in
  // vkelf_pre_layout, then do not see the libraries opened here.
  if (saved_tail != nullptr) {
    *saved_tail = nullptr;
    link_info.inputs_tail = saved_tail;
  }
}

void vkelf_pre_plugin_needed() {
  elf_link_table* table = elf_link_table_of(&link_info);
  if (!link_info.plugin_active || table == nullptr) return;
  // The flag holds for this call alone. It makes vkelf_resolve_needed skip libraries whose owner
  // has lib_no_add_needed and enter no DT_NEEDED tags; leaving it set would suppress the tags in
  // the real pass too.
  table->loading_needed = true;
  vkelf_resolve_needed(vkelf_current_params());
  table->loading_needed = false;
}

// --- Before layout ---------------------------------------------------------------------

namespace {

// Records the assignments from S on, in statement order.  A wild
// statement's children are the input sections it placed, never an
// assignment, and a link has one for each input section: they are not
// walked.
void record_assignments_in(lang_statement_union_type* s) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_ASSIGNMENT:
        vkelf_record_dyn_assignment(s->assignment_statement.exp);
        break;
      // The constructor statements are kept in a list of their own, so they are walked at the
      // place where the script refers to them.
      case STMT_CONSTRUCTORS:
        record_assignments_in(constructor_list.head);
        break;
      case STMT_OUTPUT_SECTION:
        // A section whose constraint is -1 is passed over, so symbols assigned inside it are not
        // recorded.
        if (s->output_section_statement.constraint != -1)
          record_assignments_in(s->output_section_statement.children.head);
        break;
      case STMT_GROUP:
        record_assignments_in(s->group_statement.children.head);
        break;
      default:
        break;
    }
  }
}

// Marks symbols that the dynamic list names. Entries already marked skip the lookup, and the
// return value is true for each symbol, so no match cuts the walk short.
bool mark_dynamic_list(kam_link_hash_entry* b, void*) {
  elf_link_hash_entry* h = elf_entry_of(b);
  if (!h->listed_dynamic &&
      lang_version_lookup_symbol(&link_info.dynamic_list->head, nullptr, b->root.string) != nullptr)
    h->listed_dynamic = 1;
  return true;
}

}  // namespace

void vkelf_record_dyn_assignment(exp_tree_node* node) {
  // Expressions nest as deep as the script wrote them; the walk follows
  // the right operands in a loop.
  for (int depth = 0; node != nullptr && depth < 100000; depth++) {
    switch (node->type.node_class) {
      case etree_binary:
        vkelf_record_dyn_assignment(node->binary.lhs);
        node = node->binary.rhs;
        continue;
      case etree_trinary:
        vkelf_record_dyn_assignment(node->trinary.cond);
        vkelf_record_dyn_assignment(node->trinary.lhs);
        node = node->trinary.rhs;
        continue;
      case etree_unary:
        node = node->unary.child;
        continue;
      case etree_assign:
      case etree_provide:
      case etree_provided:
        // The location counter "." is not a symbol and must not be entered as one. Both provide
        // forms pass true as the fourth argument, which tells them from a plain assignment.
        if (strcmp(node->assign.dst, ".") != 0 &&
            !_kam_elf_note_script_assignment(link_info.output, &link_info, node->assign.dst,
                                             node->type.node_class != etree_assign,
                                             node->assign.hidden))
          msg_stderr("%F%P: failed to record assignment to %s: %E\n", node->assign.dst);
        // The assigned expression is walked too, since it may contain further assignments.
        node = node->assign.src;
        continue;
      default:
        return;
    }
  }
}

// The order matters: symbols are marked and assignments recorded first, then the dynamic sections
// are planned, the default hook runs, and the dynamic symbol, hash and string tables are sized
// last. The temporary state of __ehdr_start spans all of these steps.
void vkelf_pre_layout(const char* audit, const char* depaudit, const char* default_interpreter) {
  elf_link_table* table = elf_link_table_of(&link_info);
  kam_link_hash_entry* ehdr = nullptr;
  kam_link_hash_entry ehdr_saved{};
  if (table != nullptr) {
    _kam_elf_find_tls_segment_start(link_info.output, &link_info);
    if (!kam_link_relocatable(&link_info)) {
      ehdr = kam_link_symbol_find(link_info.hash, "__ehdr_start", false, false, true);
      if (ehdr != nullptr && (ehdr->type == link_sym_fresh || ehdr->type == link_sym_undefined ||
                              ehdr->type == link_sym_weak_undefined || ehdr->type == link_sym_common)) {
        ehdr_saved = *ehdr;
        ehdr->type = link_sym_defined;
        ehdr->def_section = kam_abs_section();
        ehdr->def_value = 0;
      } else {
        ehdr = nullptr;
      }
    }
    if (link_info.dynamic_list != nullptr)
      kam_link_walk_symbols(&table->base, mark_dynamic_list, nullptr);
    record_assignments_in(statement_list.head);
  }
  // The environment is a fallback: an -rpath option, even an empty one, hides LD_RUN_PATH.
  const char* rpath = link_args.rpath != nullptr ? link_args.rpath : getenv("LD_RUN_PATH");
  std::string deps = depaudit != nullptr ? depaudit : "";
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (!kam_is_elf(f) || elf_object_of(f) == nullptr) continue;
    const char* a = elf_object_of(f)->dt_audit;
    if (a == nullptr || *a == '\0') continue;
    const char sep = link_config.rpath_separator;
    for (const char* p = a;;) {
      const char* end = strchr(p, sep);
      const std::string piece = end != nullptr ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
      if (!piece.empty()) {
        // The append function needs a heap string it may reallocate, hence the round trip through
        // a copy. Starting from "a.so", an input that lists "b.so:a.so" yields "a.so:b.so", as the
        // duplicate is dropped.
        char* list = deps.empty() ? nullptr : must_strdup(deps.c_str());
        vkelf_path_list_append(&list, piece.c_str());
        deps = list;
        free(list);
      }
      if (end == nullptr) break;
      p = end + 1;
    }
  }
  asection* interp = nullptr;
  if (!kam_elf_plan_dynamic_sections(link_info.output, link_args.soname, rpath,
                                     link_args.filter_shlib, audit,
                                     deps.empty() ? nullptr : deps.c_str(),
                                     link_args.auxiliary_filters, &link_info, &interp))
    msg_stderr("%F%P: failed to set dynamic section sizes: %E\n");
  if (interp != nullptr) {
    const char* text = link_args.interpreter != nullptr ? link_args.interpreter : default_interpreter;
    // Without an interpreter the empty section stays out of the output;
    // one the target's backend filled in stays.
    if (text == nullptr && (interp->contents == nullptr || interp->size == 0))
      interp->flags |= KAM_SEC_EXCLUDE;
    if (text != nullptr) {
      // The section holds the string with its terminator, so "/libexec/ld-elf.so.1" makes 21
      // bytes. The memory comes from the owner of the section and thus lives as long as that file
      // handle.
      const size_t n = strlen(text) + 1;
      auto* c = static_cast<kam_byte*>(kam_obj_alloc(interp->owner, n));
      memcpy(c, text, n);
      interp->contents = c;
      interp->size = n;
      interp->flags |= KAM_SEC_IN_MEMORY;
    }
  }
  for (lang_input_statement_type* s = file_chain.head; s != nullptr; s = s->next) {
    if (s->flags.symbols_only || s->the_kam == nullptr) continue;
    asection* w = kam_find_section(s->the_kam, ".gnu.warning");
    if (w == nullptr) continue;
    const kam_size_type size = w->size;
    // The extra zero byte terminates the text, because the section's contents need not end in one.
    // An empty section gives an empty message.
    std::vector<char> text(size + 1, '\0');
    if (size != 0 && !kam_fetch_section_data(s->the_kam, w, text.data(), 0, size))
      msg_stderr("%F%P: %pB: can't read contents of section .gnu.warning: %E\n", s->the_kam);
    if (link_info.callbacks != nullptr && link_info.callbacks->on_warning != nullptr)
      link_info.callbacks->on_warning(&link_info, text.data(), nullptr, s->the_kam, nullptr, 0);
    // Takes the text out of the output section's size, as the message is shown now and not stored
    // in the result. The comparison keeps the unsigned size from wrapping.
    if (w->output_section != nullptr && w->output_section->rawsize >= size)
      w->output_section->rawsize -= size;
    w->size = 0;
    w->flags |= KAM_SEC_EXCLUDE | KAM_SEC_KEEP;
  }
  emul_default_pre_layout();
  if (!kam_elf_size_dynsym_hash_dynstr(link_info.output, &link_info))
    msg_stderr("%F%P: failed to set dynamic section sizes: %E\n");
  if (ehdr != nullptr) {
    // The table's own part of the entry is kept as it is now, since it may have changed while
    // symbols were added during sizing. Restoring the older copy of it could break the table.
    const kam_hash_entry root = ehdr->root;
    *ehdr = ehdr_saved;
    ehdr->root = root;
  }
}

// Applies one option and returns true, or returns false for a code it does not know. The audit
// lists belong to the caller and may be reallocated. Settings are simply overwritten, so the last
// of several contradictory options wins.
bool vkelf_take_option(int which, const char* arg, char** audit_list, char** depaudit_list) {
  constexpr uint64_t DF_1_GROUP = 0x4;
  kam_link_info& li = link_info;
  switch (which) {
    case vkelf_opt_depaudit: vkelf_path_list_append(depaudit_list, arg); return true;
    case vkelf_opt_audit: vkelf_path_list_append(audit_list, arg); return true;
    case vkelf_opt_bgroup:
      li.dt_flags_1 |= DF_1_GROUP;
      li.unresolved_in_objects = kam_unresolved_report;
      li.unresolved_in_shared_libs = kam_unresolved_report;
      return true;
    case vkelf_opt_build_id:
      // The previous style is freed first, so a repeated option replaces it. No argument selects
      // "sha1", while "none" leaves the pointer null.
      free(vkelf_build_id_style);
      vkelf_build_id_style = nullptr;
      if (arg == nullptr) {
        vkelf_build_id_style = must_strdup("sha1");
      } else if (strcmp(arg, "none") != 0) {
        vkelf_build_id_style = must_strdup(arg);
      }
      return true;
    case vkelf_opt_package_metadata:
      free(vkelf_package_metadata);
      vkelf_package_metadata = nullptr;
      if (arg != nullptr && *arg != '\0') {
        // Decoding shortens the text or leaves its length alone, since an escape such as %41 turns
        // three characters into one. The length of the argument plus a terminator is therefore
        // enough.
        vkelf_package_metadata = static_cast<char*>(must_malloc(strlen(arg) + 1));
        msg_percent_decode(arg, vkelf_package_metadata);
      }
      return true;
    case vkelf_opt_compress_debug: {
      const uint32_t kind = kam_compression_from_name(arg);
      if (kind == KAM_COMPRESS_UNKNOWN)
        msg_stderr("%F%P: invalid --compress-debug-sections option: `%s'\n", arg);
      link_config.compress_debug = static_cast<int>(kind);
      return true;
    }
    case vkelf_opt_rosegment: li.one_rosegment = 1; return true;
    case vkelf_opt_no_rosegment: li.one_rosegment = 0; return true;
    case vkelf_opt_disable_new_dtags: li.new_dtags = 0; return true;
    case vkelf_opt_enable_new_dtags: li.new_dtags = 1; return true;
    case vkelf_opt_eh_frame_hdr: li.eh_frame_hdr_kind = 1; return true;
    case vkelf_opt_no_eh_frame_hdr: li.eh_frame_hdr_kind = 0; return true;
    case vkelf_opt_exclude_libs: lang_name_list_split(arg); return true;
    case vkelf_opt_hash_style:
      // Each accepted style sets both fields, so nothing of an earlier --hash-style remains:
      // "both" followed by "sysv" leaves just the one table.
      if (strcmp(arg, "sysv") == 0) {
        li.emit_hash = 1;
        li.emit_gnu_hash = 0;
      } else if (strcmp(arg, "zunt") == 0) {
        li.emit_hash = 0;
        li.emit_gnu_hash = 1;
      } else if (strcmp(arg, "both") == 0) {
        li.emit_hash = 1;
        li.emit_gnu_hash = 1;
      } else {
        msg_stderr("%F%P: invalid hash style `%s'\n", arg);
      }
      return true;
    // The field is a negative one, so the enabling option stores 0 and the disabling option stores
    // 1.
    case vkelf_opt_generated_unwind_info: li.no_generated_unwind_info = 0; return true;
    case vkelf_opt_no_generated_unwind_info: li.no_generated_unwind_info = 1; return true;
    default: return false;
  }
}

// Stores the starting values without looking at what is there, so it has to run before options are
// taken. Run later, it would for instance reset the one_rosegment that vkelf_opt_rosegment had
// set.
void vkelf_parse_begin(const char* arch) {
  arch_set_output(arch, kam_arch_powerpc);
  input_flags.dynamic = 1;
  link_info.check_relocs_after_open = 1;
  link_config.has_shared = true;
  kam_link_info& li = link_info;
  li.relro = 0;
  li.separate_code = 0;
  li.one_rosegment = 0;
  li.memory_seal = 0;
  li.warn_execstack = 2;
  li.error_execstack = 0;
  li.no_warn_rwx_segments = 0;
  li.error_rwx_segments = 0;
  li.missing_note_execstack = 1;
}
