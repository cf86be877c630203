/*
 * Lets loaded plug-ins take part in a link: they may claim input files, supply those files'
 * symbols, and learn how each symbol was resolved. Libraries are opened and given options first,
 * then their onload entries register hooks through a vector of tagged callbacks. Each offered
 * input gets a dummy object that holds the plug-in's symbols and stands in for the file once
 * claimed. A wrapper around the link's notice callback records which symbols real objects refer
 * to, and the resolution answers rest on that. The all-symbols-read step ends claiming, and
 * cleanup finally closes the libraries.
 */
#include "linker/plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "linker/input_search.h"
#include "linker/messages.h"
#include "linker/object_only.h"
#include "linker/option_calls.h"
#include "linker/settings.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/plugin.h"
#include "objfile/section.h"
#include "objfile/stub_ops.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "support/alloc.h"
#include "support/host.h"

namespace {

// One option string for a plug-in. The text is borrowed, not copied, so it must stay alive until
// plugin_load_all has handed it over.
struct plugin_option {
  plugin_option* next;
  const char* text;
};

// One loaded library with the hooks it registered. A hook left null is skipped, and claim_file_v2
// is preferred when both claim hooks are set. The options_tail field points at the last null link
// of the option list, so appending keeps command-line order without a walk.
struct plugin_record {
  plugin_record* next;
  const char* name;
  void* handle;
  plugin_option* options;
  plugin_option** options_tail;
  int option_count;
  vk_plugin_claim_file_handler claim_file;
  vk_plugin_claim_file_handler_v2 claim_file_v2;
  vk_plugin_all_symbols_read_handler all_symbols_read;
  vk_plugin_cleanup_handler cleanup;
  bool cleanup_done;
};

// One claimed (or being offered) input; lives in the dummy object's memory.
struct plugin_input {
  // The plug-in sees a pointer to this struct as its opaque file handle, so the struct must live
  // as long as the dummy does.
  kam* dummy;
  kam* member;  // the archive member, or NULL
  // The last view handed out. It is valid only while view_size and view_offset match filesize and
  // offset. The map fields are set only when the view is a mapping rather than a buffer.
  const void* view_addr;
  void* map_base;
  uint64_t map_length;
  off_t view_size;
  off_t view_offset;
  const char* name;
  // Set to -1 once released, which keeps a second release from closing a descriptor twice.
  int fd;
  bool use_mmap;
  // Where the input starts within the opened file and how long it is; a view begins at this
  // offset.
  off_t offset;
  off_t filesize;
};

// Plug-ins in load order, which is also the order in which files are offered and hooks run.
plugin_record* plugin_list;
plugin_record** plugin_tail = &plugin_list;
// The record that later options attach to: the one most recently added to the list.
plugin_record* last_plugin;
// The plug-in whose code is running now, or null. Set only through call_guard.
plugin_record* called_plugin;
// Name of a plug-in that reported failure. It is not cleared between steps, so one failure also
// makes later checks of it fail.
const char* error_plugin;
// Set when the all-symbols-read hooks start, so that files added from then on are linked as they
// are and not offered.
bool no_more_claiming;
// The link's own callback table, kept so the notice wrapper can forward to it. The wrapped table
// is a copy with one entry replaced, and it is static because link_info keeps a pointer to it.
const kam_link_callback_table* saved_callbacks;
kam_link_callback_table wrapped_callbacks;
// The notice_all setting as it was before loading forced it to 1. The wrapper needs it to tell
// which notices the link itself asked for.
bool saved_notice_all;
// Read in plugin_load_all after the onload calls; get_view divides by it to align mappings.
uint64_t page_size;
// --verbose=2 or more: each resolution is listed.
bool report_resolutions;

// A file's answer once offered: the dummy object when claimed.
struct claim_state {
  // Points into the dummy's memory, so the entry must not be used after that dummy is closed.
  plugin_input* input;
  bool waiting_for_use;  // claimed through a v2 hook while not yet in use
};
// Holds claimed files only; a refusal is recorded in the file's plugin_kind. The keys are
// addresses that may be reused after a close, which is why stale entries are erased before a new
// offer.
std::unordered_map<kam*, claim_state> offered;

// Every callback but the message one is refused outside a call into a
// plug-in: nothing may change the link from elsewhere.
#define NEED_CALLER()                                  \
  do {                                                 \
    if (called_plugin == nullptr) LANG_INTERNAL_ERROR(); \
  } while (0)

// Names the running plug-in for one scope and puts the previous one back on exit. Saving the old
// value, and not just clearing it, keeps nested calls right: a hook may do something that offers a
// file to another plug-in.
struct call_guard {
  plugin_record* saved;
  explicit call_guard(plugin_record* p) : saved(called_plugin) { called_plugin = p; }
  ~call_guard() { called_plugin = saved; }
  call_guard(const call_guard&) = delete;
  call_guard& operator=(const call_guard&) = delete;
};

// Joins A and an optional B in memory owned by the dummy object, so the copy is released with the
// dummy and must not be freed by itself.
char* dummy_strdup(kam* dummy, const char* a, const char* b = nullptr) {
  const size_t la = strlen(a), lb = b != nullptr ? strlen(b) : 0;
  auto* s = static_cast<char*>(kam_obj_alloc(dummy, la + lb + 1));
  if (s == nullptr)
    msg_stderr("%F%P: plugin_strdup failed to allocate memory: %s\n", strerror(ENOMEM));
  memcpy(s, a, la);
  if (b != nullptr) memcpy(s + la, b, lb);
  s[la + lb] = '\0';
  return s;
}

// The reverse of handing out the handle: it was made from a plugin_input pointer, so only the type
// is restored. A null handle is an internal error.
plugin_input* input_of(const void* handle) {
  if (handle == nullptr) LANG_INTERNAL_ERROR();
  return static_cast<plugin_input*>(const_cast<void*>(handle));
}

// --- Callbacks -----------------------------------------------------------------------------

vk_plugin_status plugin_cb_message(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string f;
  switch (level) {
    case VKPL_INFO:
      vfinfo(stdout, format, args, false);
      putchar('\n');
      break;
    case VKPL_WARNING:
      f = std::string("%P: warning: ") + format + "\n";
      vfinfo(stdout, f.c_str(), args, true);
      break;
    default:
      f = std::string(level == VKPL_FATAL ? "%F" : "%X") + "%P: error: " + format + "\n";
      // Standard output is flushed first so that earlier messages appear before the error when
      // both streams go to the same place.
      fflush(stdout);
      vfinfo(stderr, f.c_str(), args, false);
      fflush(stderr);
      break;
  }
  va_end(args);
  return VKPS_OK;
}

vk_plugin_status plugin_cb_register_claim_file(vk_plugin_claim_file_handler h) {
  NEED_CALLER();
  called_plugin->claim_file = h;
  return VKPS_OK;
}
vk_plugin_status plugin_cb_register_claim_file_v2(vk_plugin_claim_file_handler_v2 h) {
  NEED_CALLER();
  called_plugin->claim_file_v2 = h;
  return VKPS_OK;
}
vk_plugin_status plugin_cb_register_all_symbols_read(vk_plugin_all_symbols_read_handler h) {
  NEED_CALLER();
  called_plugin->all_symbols_read = h;
  return VKPS_OK;
}
vk_plugin_status plugin_cb_register_cleanup(vk_plugin_cleanup_handler h) {
  NEED_CALLER();
  called_plugin->cleanup = h;
  return VKPS_OK;
}

// Gives the dummy one link-once section per comdat key: key "foo" becomes ".gnu.linkonce.t.foo". A
// second symbol with the same key gets the same section, so the group is kept or dropped as a
// whole. The name is copied because the local string ends with the call.
asection* comdat_section(kam* dummy, const char* key) {
  std::string name = std::string(".gnu.linkonce.t.") + key;
  asection* s = kam_find_section(dummy, name.c_str());
  if (s != nullptr) return s;
  return kam_create_section_with_flags(
      dummy, dummy_strdup(dummy, name.c_str()),
      KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY | KAM_SEC_ALLOC | KAM_SEC_LOAD |
          KAM_SEC_KEEP | KAM_SEC_EXCLUDE | KAM_SEC_LINK_ONCE);
}

// Turns the plug-in's symbol array into a symbol table on the dummy. A bad count, a missing name
// or an unknown kind gives an error before the table is attached, so the dummy never holds a
// partly filled one.
vk_plugin_status plugin_cb_add_symbols(void* handle, int nsyms, const vk_plugin_symbol* syms) {
  NEED_CALLER();
  plugin_input* in = input_of(handle);
  kam* dummy = in->dummy;
  if (nsyms < 0 || (nsyms > 0 && syms == nullptr)) return VKPS_ERR;
  // One slot more than the symbols, for the null that ends the table. Widening before the addition
  // keeps the sum from overflowing an int.
  auto* table = static_cast<asymbol**>(
      kam_obj_alloc(dummy, (static_cast<uint64_t>(nsyms) + 1) * sizeof(asymbol*)));
  if (table == nullptr) return VKPS_ERR;
  // Created by plugin_claim_input before any hook runs; definitions without a comdat key are
  // placed here.
  asection* text = kam_find_section(dummy, ".text");
  const bool elf = kam_is_elf(dummy);
  for (int i = 0; i < nsyms; ++i) {
    const vk_plugin_symbol& p = syms[i];
    if (p.name == nullptr) return VKPS_ERR;
    asymbol* s = dummy->target->new_symbol(dummy);
    if (s == nullptr) return VKPS_ERR;
    // Names are copied: the plug-in's array is its own.
    s->name = p.version != nullptr && *p.version != '\0'
                  ? dummy_strdup(dummy, p.name, (std::string("@") + p.version).c_str())
                  : dummy_strdup(dummy, p.name);
    s->value = 0;
    switch (p.def) {
      case VKPK_WEAKDEF:
      case VKPK_DEF:
        s->flags = p.def == VKPK_WEAKDEF ? KAM_SYM_GLOBAL | KAM_SYM_WEAK : KAM_SYM_GLOBAL;
        s->section = p.comdat_key != nullptr ? comdat_section(dummy, p.comdat_key) : text;
        if (s->section == nullptr) return VKPS_ERR;
        break;
      case VKPK_UNDEF:
        s->flags = 0;
        s->section = kam_und_section();
        break;
      case VKPK_WEAKUNDEF:
        s->flags = KAM_SYM_WEAK;
        s->section = kam_und_section();
        break;
      case VKPK_COMMON:
        s->flags = KAM_SYM_GLOBAL;
        s->section = kam_com_section();
        // A common symbol has no place yet, so its value carries the size, which the link uses
        // when it merges commons.
        s->value = p.size;
        break;
      default:
        return VKPS_ERR;
    }
    if (elf) {
      // The ELF fields below live only in a symbol its ELF vector made.
      const kam* owner = s->owner;
      if (owner == nullptr || !kam_is_elf(owner) || owner->target->new_symbol == nullptr ||
          owner->target->new_symbol == _kam_generic_new_symbol)
        msg_stderr("%F%P: %s: non-ELF symbol in ELF KAM!\n", s->name);
      elf_symbol_record* e = elf_symbol_of(s);
      if (p.def == VKPK_COMMON) {
        e->internal_elf_sym.st_shndx = SHN_COMMON;
        // For a common symbol ELF keeps the alignment in st_value, so 1 means no alignment demand.
        e->internal_elf_sym.st_value = 1;
      }
      if (p.visibility < 0 || p.visibility > 3) {
        msg_stderr("%F%P: unknown ELF symbol visibility: %d!\n", p.visibility);
        return VKPS_ERR;
      }
      // STV_DEFAULT, STV_PROTECTED, STV_INTERNAL, STV_HIDDEN.
      static const unsigned char vis[] = {0, 3, 1, 2};
      e->internal_elf_sym.st_other =
          static_cast<unsigned char>((e->internal_elf_sym.st_other & ~3u) | vis[p.visibility]);
    }
    table[i] = s;
  }
  table[nsyms] = nullptr;
  if (!kam_give_symbol_table(dummy, table, static_cast<unsigned>(nsyms))) return VKPS_ERR;
  return VKPS_OK;
}

// Describes the input from the saved fields. The descriptor field of the caller's record is left
// untouched.
vk_plugin_status plugin_cb_get_input_file(const void* handle, vk_plugin_input_file* file) {
  NEED_CALLER();
  plugin_input* in = input_of(handle);
  file->name = in->name;
  file->offset = in->offset;
  file->filesize = in->filesize;
  file->handle = const_cast<void*>(handle);
  return VKPS_OK;
}

// Gives the plug-in the file's bytes, mapped when possible and read into the dummy's memory
// otherwise.
vk_plugin_status plugin_cb_get_view(const void* handle, const void** viewp) {
  NEED_CALLER();
  plugin_input* in = input_of(handle);
  // A repeated request returns the same pointer without using the descriptor, so it still works
  // after the file was released.
  if (in->view_addr != nullptr && in->view_size == in->filesize &&
      in->view_offset == in->offset) {
    *viewp = in->view_addr;
    return VKPS_OK;
  }
  const uint64_t size = static_cast<uint64_t>(in->filesize);
  // A mapping must start on a page boundary. With offset 5000 and 4096-byte pages delta is 904:
  // the map starts at 4096, is 904 bytes longer than the input, and the view starts 904 bytes into
  // it.
  const uint64_t delta = static_cast<uint64_t>(in->offset) % page_size;
  // An empty mapping is not allowed, so an empty input at an aligned offset goes straight to the
  // buffer.
  void* base = size + delta == 0 ? nullptr
                                 : host_map_file(nullptr, size + delta, host_prot_read(),
                                                 host_map_private(), in->fd,
                                                 static_cast<int64_t>(in->offset - delta));
  if (base != nullptr) {
    // The true base and length are kept besides the view because unmapping needs them, not the
    // shifted address.
    in->map_base = base;
    in->map_length = size + delta;
    in->use_mmap = true;
    in->view_addr = static_cast<char*>(base) + delta;
  } else {
    // The extra byte makes the request non-zero for an empty input, so the view still has an
    // address.
    auto* buf = static_cast<char*>(kam_obj_alloc(in->dummy, size + 1));
    if (buf == nullptr || lseek(in->fd, in->offset, SEEK_SET) != in->offset) return VKPS_ERR;
    uint64_t got = 0;
    // A read may return less than asked or be interrupted, so it goes on until the whole size is
    // in. End of file before that is an error, since the plug-in was promised filesize bytes.
    while (got < size) {
      ssize_t n = read(in->fd, buf + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return VKPS_ERR;
      got += static_cast<uint64_t>(n);
    }
    in->view_addr = buf;
  }
  in->view_size = in->filesize;
  in->view_offset = in->offset;
  *viewp = in->view_addr;
  return VKPS_OK;
}

vk_plugin_status plugin_cb_release_input_file(const void* handle) {
  NEED_CALLER();
  plugin_input* in = input_of(handle);
  if (in->fd != -1) {
    kam_plugin_release_input_fd(in->member, in->fd);
    in->fd = -1;
  }
  return VKPS_OK;
}

// BUF must hold 48 bytes and is written only for an unknown value, shown in hexadecimal: 16 prints
// as 10. The result may point into it, so use it before BUF goes.
const char* kind_name(int def, char* buf) {
  static const char* const names[] = {"DEF", "WEAKDEF", "UNDEF", "WEAKUNDEF", "COMMON"};
  if (def >= 0 && def <= 4) return names[def];
  snprintf(buf, 48, "unknown LTO kind value %x", def);
  return buf;
}
const char* visibility_name(int v, char* buf) {
  static const char* const names[] = {"DEFAULT", "PROTECTED", "INTERNAL", "HIDDEN"};
  if (v >= 0 && v <= 3) return names[v];
  snprintf(buf, 48, "unknown LTO visibility value %x", v);
  return buf;
}
// The order of names must follow the numeric values of the resolution codes, as the code is the
// index.
const char* resolution_name(int r) {
  static const char* const names[] = {"UNKNOWN",           "UNDEF",
                                      "PREVAILING_DEF",    "PREVAILING_DEF_IRONLY",
                                      "PREEMPTED_REG",     "PREEMPTED_IR",
                                      "RESOLVED_IR",       "RESOLVED_EXEC",
                                      "RESOLVED_DYN",      "PREVAILING_DEF_IRONLY_EXP"};
  return r >= 0 && r <= 9 ? names[r] : "UNKNOWN";
}

bool is_dummy(const kam* f) { return f != nullptr && (f->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0; }

// Answers how the link settled symbol P of this input. The order of tests matters: no entry, still
// undefined, defined by another owner, and last defined by this dummy. EXPORT_RESOLUTION is the
// answer for a definition that only plug-in code refers to but that can be seen from outside.
int resolve(plugin_input* in, const vk_plugin_symbol& p, int export_resolution) {
  kam* dummy = in->dummy;
  kam_link_hash_entry* h =
      kam_link_symbol_find(link_info.hash, p.name, false, false, true);
  bool wrapper = false, wrapped = false;
  // A reference is looked up through symbol wrapping, so it may land on another entry than its own
  // name; WRAPPED notes that. A definition keeps its own entry, and WRAPPER notes that wrapping
  // can lead references to it from elsewhere.
  if (p.def == VKPK_UNDEF || p.def == VKPK_WEAKUNDEF) {
    kam_link_hash_entry* w =
        kam_link_symbol_find_wrapped(dummy, &link_info, p.name, false, false, true);
    wrapped = w != h;
    h = w;
  } else if (h != nullptr) {
    wrapper = h->is_wrapper ||
              (link_info.wrap_hash != nullptr &&
               kam_link_entry_behind_wrap(&link_info, dummy, h) != h);
  }
  // Without a table entry nothing else can refer to a definition, so it prevails for plug-in code
  // alone.
  if (h == nullptr) {
    if (p.def == VKPK_UNDEF || p.def == VKPK_WEAKUNDEF) return VKPR_UNDEF;
    if (p.def <= VKPK_COMMON) return VKPR_PREVAILING_DEF_IRONLY;
    LANG_ABORT();
  }
  if (h->type == link_sym_undefined || h->type == link_sym_weak_undefined) return VKPR_UNDEF;
  if (h->type != link_sym_defined && h->type != link_sym_weak_defined &&
      h->type != link_sym_common)
    msg_stderr("%F%P: %s: plugin symbol table corrupt (sym type %d)\n", called_plugin->name,
               static_cast<int>(h->type));
  asection* sec = h->type == link_sym_common ? h->common->section : h->def_section;
  kam* owner = sec != nullptr ? sec->owner : nullptr;
  // For these kinds a definition found in another owner resolves the symbol. For a real definition
  // the same finding means it was preempted. A common symbol counts with the references here.
  const bool resolved_elsewhere =
      p.def == VKPK_UNDEF || p.def == VKPK_WEAKUNDEF || p.def == VKPK_COMMON;
  if (owner != dummy) {
    if (owner == link_info.output)
      return resolved_elsewhere ? VKPR_RESOLVED_EXEC : VKPR_PREEMPTED_REG;
    // The winner is another claimed file, so the plug-in itself will produce the definition.
    if (is_dummy(owner)) return resolved_elsewhere ? VKPR_RESOLVED_IR : VKPR_PREEMPTED_IR;
    if (resolved_elsewhere && owner != nullptr && (owner->file_flags & KAM_FILE_DYNAMIC) != 0)
      return VKPR_RESOLVED_DYN;
    return resolved_elsewhere ? VKPR_RESOLVED_EXEC : VKPR_PREEMPTED_REG;
  }
  // This dummy object's own definition prevails.
  if (h->regular_ref || h->real_ref || wrapper) return VKPR_PREVAILING_DEF;
  if (wrapped) return VKPR_RESOLVED_IR;
  // Visibility: the link table's for an ELF table (STV_DEFAULT 0 or
  // STV_PROTECTED 3), else the plug-in's.
  const unsigned elf_vis =
      link_info.hash->kind == 1 ? elf_entry_of(h)->sym_other & 3u : 0u;
  const bool default_or_protected =
      link_info.hash->kind == 1 ? elf_vis == 0 || elf_vis == 3
                                : p.visibility == VKPV_DEFAULT || p.visibility == VKPV_PROTECTED;
  // Relocatable output exposes every such symbol. Otherwise something outside must be able to bind
  // to it, the version script must not make it local, and its visibility must allow it. For a
  // default-visibility function in a shared library the first interface answers PREVAILING_DEF and
  // the second PREVAILING_DEF_IRONLY_EXP; a hidden one gets PREVAILING_DEF_IRONLY from both.
  const bool visible =
      kam_link_relocatable(&link_info) ||
      ((h->dynamic_ref || link_info.export_dynamic || kam_link_dll(&link_info)) &&
       !kam_version_script_makes_local(link_info.version_info, p.name) && default_or_protected);
  return visible ? export_resolution : VKPR_PREVAILING_DEF_IRONLY;
}

// Fills in the resolution field of the plug-in's own array, in place, one symbol after another.
vk_plugin_status get_symbols(const void* handle, int nsyms, vk_plugin_symbol* syms,
                             int export_resolution) {
  plugin_input* in = input_of(handle);
  for (int i = 0; i < nsyms; ++i) {
    vk_plugin_symbol& p = syms[i];
    p.resolution = resolve(in, p, export_resolution);
    if (report_resolutions) {
      char kb[48], vb[48];
      msg_stdout("%P: %pB: symbol `%s' definition: %s, visibility: %s, resolution: %s\n",
                 in->dummy, p.name, kind_name(p.def, kb), visibility_name(p.visibility, vb),
                 resolution_name(p.resolution));
    }
  }
  return VKPS_OK;
}

// The first interface has no code for "exported but otherwise used by plug-in code only", so it
// gives the stronger PREVAILING_DEF, which makes the plug-in keep the symbol.
vk_plugin_status plugin_cb_get_symbols_v1(const void* handle, int nsyms, vk_plugin_symbol* syms) {
  NEED_CALLER();
  return get_symbols(handle, nsyms, syms, VKPR_PREVAILING_DEF);
}
vk_plugin_status plugin_cb_get_symbols_v2(const void* handle, int nsyms, vk_plugin_symbol* syms) {
  NEED_CALLER();
  return get_symbols(handle, nsyms, syms, VKPR_PREVAILING_DEF_IRONLY_EXP);
}

// Adds a file the plug-in produced, such as compiled code, to the inputs. The path is copied into
// the linker's pool since the string belongs to the plug-in, and the lto_output flag marks where
// the input came from.
vk_plugin_status plugin_cb_add_input_file(const char* path) {
  NEED_CALLER();
  lang_input_statement_type* s =
      lang_input_stmt_add(lang_pool_strdup(path), INPUT_KIND_FILE, nullptr);
  if (s == nullptr) return VKPS_ERR;
  s->flags.lto_output = 1;
  return VKPS_OK;
}
vk_plugin_status plugin_cb_add_input_library(const char* name) {
  NEED_CALLER();
  lang_input_statement_type* s =
      lang_input_stmt_add(lang_pool_strdup(name), INPUT_KIND_LIBRARY, nullptr);
  if (s == nullptr) return VKPS_ERR;
  s->flags.lto_output = 1;
  return VKPS_OK;
}
vk_plugin_status plugin_cb_set_extra_library_path(const char* path) {
  NEED_CALLER();
  search_dir_add(path, false);
  return VKPS_OK;
}

// --- The notice wrapper ---------------------------------------------------------------------

void mark_reference(kam_link_hash_entry* h, kam* file) {
  if (file != nullptr && (file->file_flags & KAM_FILE_DYNAMIC) != 0)
    h->dynamic_ref = 1;
  else
    h->regular_ref = 1;
}

// Sees each symbol as it enters the link and does two jobs. It marks references from files that
// are not dummies, and it makes a plug-in's placeholder definition give way to a real one. Symbols
// from dummies are not marked, or each plug-in definition would look used by real code.
bool plugin_notice_wrapper(kam_link_info* info, kam_link_hash_entry* h, kam_link_hash_entry* target,
                    kam* file, asection* sec, kam_vma value, flagword flags) {
  if (h != nullptr && !is_dummy(file)) {
    if (kam_is_ind_section(sec) || (flags & KAM_SYM_INDIRECT) != 0) {
      if (target != nullptr && (h->type != link_sym_fresh || target->type == link_sym_fresh))
        mark_reference(target, file);
      if (h->type != link_sym_fresh) mark_reference(h, file);
    } else if ((flags & (KAM_SYM_WARNING | KAM_SYM_CONSTRUCTOR)) != 0) {
    } else if (kam_is_und_section(sec)) {
      // The first real file to refer to the symbol takes over from a dummy as the owner of the
      // undefined reference.
      if ((h->type == link_sym_undefined || h->type == link_sym_weak_undefined) &&
          (h->undef_owner == nullptr || is_dummy(h->undef_owner)))
        h->undef_owner = file;
      mark_reference(h, file);
    } else if (kam_is_com_section(sec) || (sec != nullptr && (sec->flags & KAM_SEC_COMMON))) {
      // A real common replaces a placeholder common: the entry is turned back to weak undefined so
      // the new one is taken afresh and not merged with the placeholder's size. The common then
      // also counts as a reference.
      if (h->type == link_sym_common && h->common->section != nullptr &&
          is_dummy(h->common->section->owner)) {
        kam* d = h->common->section->owner;
        h->type = link_sym_weak_undefined;
        h->undef_owner = d;
      }
      mark_reference(h, file);
    } else if (link_info.plugin_symbols_read || (file != nullptr && !kam_is_elf(file))) {
      kam* d = nullptr;
      if ((h->type == link_sym_defined || h->type == link_sym_weak_defined) &&
          h->def_section != nullptr && is_dummy(h->def_section->owner))
        d = h->def_section->owner;
      else if (h->type == link_sym_common && h->common->section != nullptr &&
               is_dummy(h->common->section->owner))
        d = h->common->section->owner;
      // Making the placeholder weak undefined lets the real definition settle the symbol without a
      // multiple-definition error. For ELF files this waits until the plug-in symbols are read;
      // before that the normal rules choose between the two.
      if (d != nullptr) {
        h->type = link_sym_weak_undefined;
        h->undef_owner = d;
      }
    }
  }
  // Loading turned on notices for all symbols, so only those the link had asked for itself are
  // passed on: all of them if that was set before, else the names in notice_hash.
  if (h == nullptr || saved_notice_all ||
      (info->notice_hash != nullptr &&
       kam_hash_find(info->notice_hash, h->root.string, false, false) != nullptr))
    return saved_callbacks->on_notice(info, h, target, file, sec, value, flags);
  return true;
}

// Called when a file's format is probed. A non-null cleanup says the file was claimed. A non-zero
// AS_PROBE means the file is not yet known to be used.
kam_probe_cleanup probe_hook(kam* file, int as_probe) {
  return plugin_claim_input(file, as_probe == 0) ? _kam_probe_cleanup_none : nullptr;
}

// The dummy object that holds the plug-in's symbols of a claimed file.
kam* substitute_of(kam* file) {
  auto it = offered.find(file);
  return it != offered.end() ? it->second.input->dummy : nullptr;
}

}  // namespace

// --- Loading -------------------------------------------------------------------------------------

void plugin_load_one(const char* path) {
  void* handle = host_dl_open(path);
  if (handle == nullptr) msg_stderr("%F%P: %s: error loading plugin: %s\n", path, host_dl_error());
  for (plugin_record* p = plugin_list; p != nullptr; p = p->next) {
    // Opening the same library twice gives the same handle with a higher count, so the close here
    // drops only the extra reference.
    if (p->handle == handle) {
      msg_stderr("%P: %s: duplicated plugin\n", path);
      host_dl_close(handle);
      return;
    }
  }
  auto* p = static_cast<plugin_record*>(must_calloc(1, sizeof(plugin_record)));
  p->name = path;
  p->handle = handle;
  p->options_tail = &p->options;
  *plugin_tail = p;
  plugin_tail = &p->next;
  last_plugin = p;
}

// Attaches TEXT to the plug-in added last. Returns -1, with the error name set, if none was added
// yet.
int plugin_add_option(const char* text) {
  if (last_plugin == nullptr) {
    error_plugin = "<no plugin>";
    return -1;
  }
  // Pass-through options are accepted but not forwarded, so they take no slot in the vector.
  if (strncmp(text, "-pass-through=", 14) == 0 || strncmp(text, "--pass-through=", 15) == 0)
    return 0;
  auto* o = static_cast<plugin_option*>(must_calloc(1, sizeof(plugin_option)));
  o->text = text;
  *last_plugin->options_tail = o;
  last_plugin->options_tail = &o->next;
  last_plugin->option_count++;
  return 0;
}

const char* plugin_failed_name() { return error_plugin != nullptr ? error_plugin : "<no plugin>"; }

bool plugin_any_named() { return plugin_list != nullptr; }

bool plugin_may_claim() { return !no_more_claiming; }

// Runs every plug-in's onload, then hooks the plug-in code into the link. Does nothing without
// plug-ins, so a plain link keeps its own callbacks.
void plugin_load_all() {
  if (plugin_list == nullptr) return;
  int max_options = 0;
  // One vector serves all plug-ins, so it is sized for the longest option list. With at most 3
  // options it has 18 + 3 + 1 = 22 entries.
  for (plugin_record* p = plugin_list; p != nullptr; p = p->next)
    if (p->option_count > max_options) max_options = p->option_count;
  // Must equal the number of put calls below; the check after them stops the link if an entry is
  // added without changing it.
  constexpr int fixed = 18;
  auto* tv = static_cast<vk_plugin_tv*>(
      must_calloc(static_cast<size_t>(fixed + max_options + 1), sizeof(vk_plugin_tv)));
  int n = 0;
  auto put = [&](vk_plugin_tag tag) -> vk_plugin_tv& {
    tv[n].tv_tag = tag;
    return tv[n++];
  };
  put(VKPT_MESSAGE).tv_u.tv_message = plugin_cb_message;
  put(VKPT_API_VERSION).tv_u.tv_val = 1;
  put(VKPT_ZUNT_VK_VERSION).tv_u.tv_val = 244;
  int kind = VKPO_EXEC;
  if (kam_link_relocatable(&link_info))
    kind = VKPO_REL;
  else if (kam_link_dll(&link_info))
    kind = VKPO_DYN;
  else if (kam_link_pic(&link_info))
    kind = VKPO_PIE;
  put(VKPT_LINKER_OUTPUT).tv_u.tv_val = kind;
  put(VKPT_OUTPUT_NAME).tv_u.tv_string = output_filename;
  put(VKPT_REGISTER_CLAIM_FILE_HOOK).tv_u.tv_register_claim_file = plugin_cb_register_claim_file;
  put(VKPT_REGISTER_CLAIM_FILE_HOOK_V2).tv_u.tv_register_claim_file_v2 =
      plugin_cb_register_claim_file_v2;
  put(VKPT_REGISTER_ALL_SYMBOLS_READ_HOOK).tv_u.tv_register_all_symbols_read =
      plugin_cb_register_all_symbols_read;
  put(VKPT_REGISTER_CLEANUP_HOOK).tv_u.tv_register_cleanup = plugin_cb_register_cleanup;
  put(VKPT_ADD_SYMBOLS).tv_u.tv_add_symbols = plugin_cb_add_symbols;
  put(VKPT_GET_INPUT_FILE).tv_u.tv_get_input_file = plugin_cb_get_input_file;
  put(VKPT_GET_VIEW).tv_u.tv_get_view = plugin_cb_get_view;
  put(VKPT_RELEASE_INPUT_FILE).tv_u.tv_release_input_file = plugin_cb_release_input_file;
  put(VKPT_GET_SYMBOLS).tv_u.tv_get_symbols = plugin_cb_get_symbols_v1;
  put(VKPT_GET_SYMBOLS_V2).tv_u.tv_get_symbols = plugin_cb_get_symbols_v2;
  put(VKPT_ADD_INPUT_FILE).tv_u.tv_add_input_file = plugin_cb_add_input_file;
  put(VKPT_ADD_INPUT_LIBRARY).tv_u.tv_add_input_library = plugin_cb_add_input_library;
  put(VKPT_SET_EXTRA_LIBRARY_PATH).tv_u.tv_set_extra_library_path = plugin_cb_set_extra_library_path;
  if (n != fixed) LANG_INTERNAL_ERROR();

  for (plugin_record* p = plugin_list; p != nullptr; p = p->next) {
    void* entry = host_dl_symbol(p->handle, "onload");
    if (entry == nullptr) entry = host_dl_symbol(p->handle, "_onload");
    if (entry == nullptr)
      msg_stderr("%F%P: %s: error loading plugin: %s\n", p->name, host_dl_error());
    // Options start again at the first slot after the fixed part for each plug-in. One with a
    // single option uses slot 18 and ends the vector at 19, which hides any longer list left by
    // the plug-in before it.
    int k = fixed;
    for (plugin_option* o = p->options; o != nullptr; o = o->next) {
      tv[k].tv_tag = VKPT_OPTION;
      tv[k++].tv_u.tv_string = o->text;
    }
    tv[k].tv_tag = VKPT_NULL;
    tv[k].tv_u.tv_val = 0;
    vk_plugin_status rv;
    {
      call_guard g(p);
      rv = reinterpret_cast<vk_plugin_onload>(entry)(tv);
    }
    if (rv != VKPS_OK) msg_stderr("%F%P: %s: plugin error: %d\n", p->name, static_cast<int>(rv));
  }
  // The plug-ins keep pointers into the vector only during onload.
  free(tv);

  // The old setting and table must be saved before they are replaced below, since the wrapper
  // reads both.
  saved_notice_all = link_info.notice_all;
  saved_callbacks = link_info.callbacks;
  wrapped_callbacks = *link_info.callbacks;
  wrapped_callbacks.on_notice = plugin_notice_wrapper;
  link_info.callbacks = &wrapped_callbacks;
  link_info.notice_all = 1;
  link_info.plugin_active = 1;
  kam_plugin_install_linker_probe(probe_hook);
  kam_plugin_install_substitute_finder(substitute_of);
  page_size = host_page_size();
  for (options_call* c = options_calls; c != nullptr; c = c->next)
    if (c->kind == OPTCALL_PLUGIN_VERBOSE) report_resolutions = true;
}

// --- Claiming --------------------------------------------------------------------------------

bool plugin_claim_input(kam* file, bool known_used) {
  if (is_dummy(file)) return false;
  // The file's own state says whether it was offered; the table only
  // finds the dummy object of a claimed file.
  if (file->plugin_kind == 3) return false;
  auto seen = offered.find(file);
  if (file->plugin_kind == 1 || file->plugin_kind == 2) {
    // A v2 hook that claimed the file before its use was certain is asked again when it is; any
    // other claimed file keeps its first answer.
    if (seen == offered.end() || !(seen->second.waiting_for_use && known_used)) return true;
    offered.erase(seen);
  } else if (seen != offered.end()) {
    offered.erase(seen);  // a closed file's address, reused
  }
  if (no_more_claiming) return false;

  const bool plugin_format = kam_is_plugin_vector(file->target);
  std::string dname = std::string(file->filename) + " (symbol from plugin)";
  // A file in the plug-in's own format cannot serve as a model for the dummy, so the output's
  // format and processor are used instead.
  kam* tmpl = plugin_format ? link_info.output : file;
  kam* dummy = kam_new_named_handle(dname.c_str(), tmpl);
  if (dummy == nullptr) msg_stderr("%F%P: could not create dummy IR kam: %E\n");
  kam_set_cpu_desc(dummy, kam_file_cpu_desc(plugin_format ? link_info.output : file));
  dummy->file_flags |= KAM_FILE_LINKER_CREATED | KAM_FILE_PLUGIN_DUMMY;
  // The dummy has no file behind it, so it is built in memory. Its .text must exist before the
  // hooks run, because add_symbols looks it up.
  if (!kam_switch_to_memory_writing(dummy) ||
      kam_create_section_with_flags(dummy, ".text",
                                    KAM_SEC_CODE | KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY |
                                        KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_KEEP |
                                        KAM_SEC_EXCLUDE) == nullptr)
    msg_stderr("%F%P: could not create dummy IR kam: %E\n");

  auto* in = static_cast<plugin_input*>(kam_obj_alloc_zeroed(dummy, sizeof(plugin_input)));
  if (in == nullptr)
    msg_stderr("%F%P: plugin failed to allocate memory for input: %s\n", strerror(ENOMEM));
  in->dummy = dummy;
  // Null for a file that stands alone; the release call uses it to tell members from whole files.
  in->member = file->archive != nullptr ? file : nullptr;
  vk_plugin_input_file record{};
  // If the file cannot be opened plugin_kind stays as it was, so a later call may offer it again.
  if (!kam_plugin_acquire_input_fd(file, &record)) {
    kam_close_after_done(dummy);
    return false;
  }
  in->fd = record.fd;
  in->offset = record.offset;
  in->filesize = record.filesize;
  in->name = dummy_strdup(dummy, record.name);
  record.name = in->name;
  record.handle = in;

  int claimed = 0;
  bool used_v2 = false;
  // The first plug-in to claim the file ends the loop, so load order decides between plug-ins that
  // know the same format.
  for (plugin_record* p = plugin_list; p != nullptr && !claimed; p = p->next) {
    if (p->claim_file == nullptr && p->claim_file_v2 == nullptr) continue;
    vk_plugin_status rv;
    {
      call_guard g(p);
      if (p->claim_file_v2 != nullptr) {
        used_v2 = true;
        rv = p->claim_file_v2(&record, &claimed, known_used ? 1 : 0);
      } else {
        used_v2 = false;
        rv = p->claim_file(&record, &claimed);
      }
    }
    if (rv != VKPS_OK) error_plugin = p->name;
  }
  if (error_plugin != nullptr)
    msg_stderr("%F%P: %s: plugin reported error claiming file\n", plugin_failed_name());

  // The descriptor stays open only for a claimed file in the plug-in format, until the plug-in
  // releases it. In every other case it is given back now.
  if ((!claimed || !plugin_format) && in->fd != -1) {
    kam_plugin_release_input_fd(in->member, in->fd);
    in->fd = -1;
  }
  if (claimed) {
    offered[file] = claim_state{in, used_v2 && !known_used};
    file->plugin_kind = 2;
    // The plug-in has attached its symbols by now; the link can load them from the dummy only
    // after it is switched to reading.
    if (!kam_switch_to_reading(dummy))
      msg_stderr("%F%P: could not create dummy IR kam: %E\n");
    dummy->file_flags |= KAM_FILE_PLUGIN_DUMMY;
    // The symbols enter the link from the dummy, so it has to carry the file's hiding setting.
    dummy->hide_symbols = file->hide_symbols;
    return true;
  }
  // The mapping goes before the dummy is closed, because IN itself lives in the dummy's memory.
  if (in->use_mmap) host_unmap(in->map_base, in->map_length);
  file->plugin_kind = 3;
  kam_close_after_done(dummy);
  return false;
}

// Offers an input that is certain to be used and, if it is claimed, makes the statement point at
// the dummy. An entry whose file is refused is left unchanged.
void plugin_claim_member(lang_input_statement_type* entry) {
  if (entry->header.kind != STMT_INPUT_FILE) LANG_INTERNAL_ERROR();
  kam* file = entry->the_kam;
  if (file == nullptr || !plugin_claim_input(file, true)) return;
  auto it = offered.find(file);
  if (it == offered.end()) return;
  // Fetched before the table entry is erased, since erasing invalidates the iterator. An archive
  // member keeps its entry, so substitute_of can still find its dummy.
  kam* dummy = it->second.input->dummy;
  // The claimed file's answer goes with it: a later file at the same
  // address is a new file.
  if (file->archive == nullptr) offered.erase(it);
  // The plain object a mixed file carries joins the link at once.
  cmdline_check_object_only_section(file, true);
  // Closed only after the object-only check above, which still reads the file. Members are left
  // open.
  if (file->archive == nullptr) kam_close_after_done(file);
  entry->the_kam = dummy;
  entry->flags.plugin_claimed = 1;
}

// Tells each plug-in that all symbols are known; this is when they ask for resolutions and add
// their output. Later plug-ins are still called after one fails, and the result is -1 if any
// failure is on record.
int plugin_run_all_symbols_read() {
  // Set before the hooks run, so files they add are not offered back to them.
  no_more_claiming = true;
  for (plugin_record* p = plugin_list; p != nullptr; p = p->next) {
    if (p->all_symbols_read == nullptr) continue;
    vk_plugin_status rv;
    {
      call_guard g(p);
      rv = p->all_symbols_read();
    }
    if (rv != VKPS_OK) error_plugin = p->name;
  }
  return error_plugin != nullptr ? -1 : 0;
}

// Runs each cleanup hook at most once and closes the libraries. When temporary files are to be
// saved the hook is skipped but the library is still closed.
void plugin_run_cleanup() {
  for (plugin_record* p = plugin_list; p != nullptr; p = p->next) {
    if (p->cleanup != nullptr && !p->cleanup_done) {
      if (!link_config.plugin_save_temps) {
        // Marked before the call, so a cleanup pass started from inside the hook does not call it
        // again.
        p->cleanup_done = true;
        vk_plugin_status rv;
        {
          call_guard g(p);
          rv = p->cleanup();
        }
        if (rv != VKPS_OK)
          msg_stdout("%P: %s: error in plugin cleanup: %d (ignored)\n", p->name,
                     static_cast<int>(rv));
      }
    }
    // Closed after the hook, whose code lives in the library. The null handle makes a second pass
    // skip it.
    if (p->handle != nullptr) {
      host_dl_close(p->handle);
      p->handle = nullptr;
    }
  }
}

// Returns the plug-in list and its state to the start. Names and option texts are borrowed, so
// only the records are freed.
void plugin_reset_for_tests() {
  while (plugin_list != nullptr) {
    plugin_record* next = plugin_list->next;
    if (plugin_list->handle != nullptr) host_dl_close(plugin_list->handle);
    while (plugin_list->options != nullptr) {
      plugin_option* o = plugin_list->options->next;
      free(plugin_list->options);
      plugin_list->options = o;
    }
    free(plugin_list);
    plugin_list = next;
  }
  // The tail pointed into a record that is now freed, so it has to go back to the list head before
  // another load.
  plugin_tail = &plugin_list;
  last_plugin = nullptr;
  called_plugin = nullptr;
  error_plugin = nullptr;
  no_more_claiming = false;
  saved_callbacks = nullptr;
  saved_notice_all = false;
  offered.clear();
  report_resolutions = false;
  kam_plugin_install_linker_probe(nullptr);
}
