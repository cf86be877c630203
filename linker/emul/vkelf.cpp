#include "linker/emul/vkelf.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "linker/buildid.h"
#include "linker/emul/ppc64_emul.h"
#include "linker/emulation.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "support/alloc.h"
#include "support/host.h"

namespace {

constexpr uint32_t hints_magic = 0x746e6845;  // "Ehnt"
constexpr uint64_t hints_header_size = 128;

uint32_t word(const unsigned char* p, bool little) {
  return little ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24
                : static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 |
                      static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[0]) << 24;
}

char** empty_list() { return static_cast<char**>(must_calloc(1, sizeof(char*))); }

// Where the directory list lies, from a header of 128 bytes; false when
// the header is not a hints header.
bool list_span(const unsigned char* header, uint64_t file_size, uint64_t* offset, uint64_t* length) {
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
  if (start > file_size || dirlistlen + 1 > file_size - start) return false;
  *offset = start;
  *length = dirlistlen;
  return true;
}

char** split(const char* list, uint64_t length, const char* sysroot) {
  uint64_t pieces = 1;
  for (uint64_t i = 0; i < length; ++i)
    if (list[i] == ':') ++pieces;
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

char** cached_dirs = nullptr;

}  // namespace

void vkelf_path_list_append(char** list, const char* path) {
  if (*list == nullptr || **list == '\0') {
    free(*list);
    *list = must_strdup(path);
    return;
  }
  const char sep = link_config.rpath_separator != '\0' ? link_config.rpath_separator : ':';
  const size_t len = strlen(path);
  for (const char* p = *list; p != nullptr;) {
    if (strncmp(p, path, len) == 0 && (p[len] == '\0' || p[len] == sep)) return;
    p = strchr(p, sep);
    if (p != nullptr) ++p;
  }
  const size_t old = strlen(*list);
  *list = static_cast<char*>(must_realloc(*list, old + len + 2));
  (*list)[old] = sep;
  memcpy(*list + old + 1, path, len + 1);
}

char** vkelf_hints_parse(const unsigned char* data, uint64_t size, const char* sysroot) {
  uint64_t offset = 0;
  uint64_t length = 0;
  if (data == nullptr || size < hints_header_size || !list_span(data, size, &offset, &length))
    return empty_list();
  return split(reinterpret_cast<const char*>(data + offset), length, sysroot);
}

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
  if (kam_link_executable(&li) && li.no_interpreter) {
    if (li.dynamic_undefined_weak > 0) msg_queue_option_note("-z dynamic-undefined-weak");
    li.dynamic_undefined_weak = 0;
  }
  if (li.output_kind != kam_output_pie && li.output_kind != kam_output_shared)
    li.pack_relative_relocs = 0;
  if (li.pack_relative_relocs) li.spare_dynamic_tags += 3;
  emul_default_parse_end();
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
  const char* given = entry->filename;
  entry->filename = lang_pool_strdup(candidate.c_str());
  if (is_elf_shared_object(entry->the_kam)) {
    if (!entry->flags.search_dirs) LANG_INTERNAL_ERROR();
    elf_object_of(entry->the_kam)->dt_name =
        entry->flags.exact_name ? given : last_component(entry->filename);
  }
  return true;
}

char* vkelf_search_candidate(const char* element, const char* name, const char* origin_file,
                             int elf_class) {
  std::string path = (element == nullptr || *element == '\0') ? std::string(name)
                                                               : std::string(element) + "/" + name;
  size_t at = 0;
  while ((at = path.find('$', at)) != std::string::npos) {
    size_t start = at + 1;
    const bool braced = start < path.size() && path[start] == '{';
    if (braced) ++start;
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
      if (file.empty() || file[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd != nullptr) {
          file = std::string(cwd) + "/" + file;
          free(cwd);
        }
      }
      value = file.substr(0, file.rfind('/'));
      known = true;
    }
    if (!known) {
      if (link_args.verbose)
        msg_stdout("unrecognised or unsupported token '%s' in search path\n",
                   path.substr(at + 1, end - at - 1).c_str());
      at = end;
      continue;
    }
    path.replace(at, end - at, value);
    at += value.size();
  }
  return must_strdup(path.c_str());
}

void vkelf_post_open() {
  emul_default_inputs_opened();
  if (link_info.hash == nullptr || !kam_is_elf(link_info.output)) return;
  buildid_setup_notes(vkelf_build_id_style, vkelf_package_metadata);
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if (strcmp(s->name, ".note.gnu.build-id") == 0 && s != buildid_output_note_section())
        s->flags |= KAM_SEC_EXCLUDE;
    const auto* entry = static_cast<const lang_input_statement_type*>(f->user_data);
    const bool just_symbols = entry != nullptr && entry->flags.symbols_only;
    if (kam_is_elf(f) && !just_symbols && elf_object_of(f) != nullptr &&
        elf_header_of(f)->e_type == ET_EXEC)
      msg_stderr("%F%P: cannot use executable file '%pB' as input to a link\n", f);
  }
  if (kam_link_relocatable(&link_info)) {
    kam* first = link_info.inputs;
    if (link_info.execstack != link_info.noexecstack && first != nullptr &&
        kam_find_section(first, ".note.GNU-stack") == nullptr) {
      const flagword flags =
          KAM_SEC_READONLY | (link_info.execstack ? static_cast<flagword>(KAM_SEC_CODE) : 0u);
      kam_create_section_with_flags(first, ".note.GNU-stack", flags);
    }
    return;
  }
  vkelf_choose_frame_table();
}
