// Shared libraries in a link: their .dynamic entries, names, version words
// and the as-needed undo journal; the linker-made dynamic sections, the
// DT_* entries appended while sizing, DT_NEEDED entries, script
// assignments and the binding queries.

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "support/chunk_pool.h"

// --- Accessors ------------------------------------------------------------------------

kam_link_needed_list* kam_elf_link_needed_list(kam*, kam_link_info* info) {
  // Null stands both for a link without an ELF table and for an empty list. The nodes are the
  // table's own and lie in the memory of the libraries that named them, so the caller must not
  // free them.
  elf_link_table* t = elf_link_table_of(info);
  return t != nullptr ? t->needed_list : nullptr;
}
// Holds the DT_RUNPATH entries of the libraries taken in, or the DT_RPATH entries of those without
// a DT_RUNPATH, as elf_shared_prepare gathered them.
kam_link_needed_list* kam_elf_link_runpath_list(kam*, kam_link_info* info) {
  elf_link_table* t = elf_link_table_of(info);
  return t != nullptr ? t->runpath_list : nullptr;
}
// Stores the pointer and no copy, so NAME must live as long as the file's record uses it.
// elf_shared_prepare falls back on this name when the library has no DT_SONAME.
void kam_elf_store_needed_name(kam* abfd, const char* name) {
  if (elf_object_record* r = elf_object_of(abfd); r != nullptr) r->dt_name = name;
}
const char* kam_elf_query_needed_name(kam* abfd) {
  elf_object_record* r = elf_object_of(abfd);
  return r != nullptr ? r->dt_name : nullptr;
}
unsigned kam_elf_query_dyn_lib_class(kam* abfd) {
  elf_object_record* r = elf_object_of(abfd);
  return r != nullptr ? r->dyn_lib_class : 0;
}
void kam_elf_store_dyn_lib_class(kam* abfd, unsigned cls) {
  // The class has four bits; higher ones are cut off, so 0x13 is stored as 3.
  if (elf_object_record* r = elf_object_of(abfd); r != nullptr) r->dyn_lib_class = cls & 0xf;
}

namespace {

// Calls VISIT (tag, value, string-section index) for every entry of the
// file's .dynamic up to DT_NULL; false on a read error or when VISIT fails.
template <typename Visit>
bool walk_dynamic(kam* abfd, Visit&& visit) {
  // A file without a readable .dynamic counts as an empty one: the result is true and VISIT is not
  // called.
  asection* s = kam_find_section(abfd, ".dynamic");
  if (s == nullptr || s->size == 0 || !(s->flags & KAM_SEC_HAS_CONTENTS)) return true;
  elf_object_record* rec = elf_object_of(abfd);
  elf_section_record* sd = elf_section_of(s);
  if (rec == nullptr || sd == nullptr) return true;
  // sh_link names the string table that the entries' string offsets refer to. It is checked once
  // here and handed to VISIT, which passes it to dyn_string.
  const uint32_t link = sd->this_hdr.sh_link;
  if (link == 0 || link >= rec->num_elf_sections || rec->section_headers[link] == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  kam_byte* buf = nullptr;
  if (!kam_malloc_and_get_section(abfd, s, &buf)) return false;
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  const uint64_t size = kam_section_readable_size(abfd, s);
  bool ok = true;
  // A partial entry at the end is ignored: with 16-byte entries and 40 bytes, those at 0 and 16
  // are read.
  for (uint64_t off = 0; off + ci->dyn_size <= size; off += ci->dyn_size) {
    Elf_Internal_Dyn d;
    ci->dyn_in(abfd, buf + off, &d);
    if (d.d_tag == elfdt::NULL_) break;
    // A visitor can also return false merely to stop early, as kam_elf_read_soname does; such a
    // caller has to ignore the result of the walk.
    if (!visit(d, link)) {
      ok = false;
      break;
    }
  }
  free(buf);
  return ok;
}

const char* dyn_string(kam* abfd, unsigned link, uint64_t offset) {
  // The string lookup takes a 32-bit offset. Without this test 0x100000004 would be cut to 4 and
  // yield an unrelated string.
  if (offset > UINT32_MAX) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  const char* s = kam_elf_string_at(abfd, link, static_cast<unsigned>(offset));
  if (s == nullptr) kam_set_error(KAM_E_BAD_VALUE);
  return s;
}

// Node and name both go into OWNER's memory, so the list stays valid after the section buffer is
// freed, and nothing has to be undone when the second allocation fails.
kam_link_needed_list* new_needed(kam* owner, const char* name) {
  auto* n = static_cast<kam_link_needed_list*>(kam_obj_alloc_zeroed(owner, sizeof(kam_link_needed_list)));
  if (n == nullptr) return nullptr;
  const size_t len = strlen(name);
  auto* copy = static_cast<char*>(kam_obj_alloc(owner, len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, name, len + 1);
  n->owner = owner;
  n->name = copy;
  return n;
}

// Walks to the end on every call, so that the entries stay in the order in which the libraries
// were read.
void append_list(kam_link_needed_list** head, kam_link_needed_list* list) {
  while (*head != nullptr) head = &(*head)->next;
  *head = list;
}

// A path without a slash is returned whole: "lib/libm.so" gives "libm.so", and "libm.so" gives
// itself.
const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

// A file that is not an ELF shared library gives an empty list and true. On false, *LIST may
// already hold the entries read before the failure.
bool kam_elf_get_kam_needed_list(kam* abfd, kam_link_needed_list** list) {
  *list = nullptr;
  if (abfd == nullptr || !kam_is_elf(abfd) || (abfd->file_flags & KAM_FILE_DYNAMIC) == 0)
    return true;
  // TAIL points at the link to fill next, so entries are appended in file order without walking
  // the list.
  kam_link_needed_list** tail = list;
  return walk_dynamic(abfd, [&](const Elf_Internal_Dyn& d, unsigned link) {
    if (d.d_tag != elfdt::NEEDED) return true;
    const char* s = dyn_string(abfd, link, d.d_un);
    if (s == nullptr) return false;
    kam_link_needed_list* n = new_needed(abfd, s);
    if (n == nullptr) return false;
    *tail = n;
    tail = &n->next;
    return true;
  });
}

const char* kam_elf_read_soname(kam* abfd) {
  const char* soname = nullptr;
  if (abfd == nullptr || !kam_is_elf(abfd) || (abfd->file_flags & KAM_FILE_DYNAMIC) == 0)
    return nullptr;
  // The result is dropped on purpose: the visitor returns false as soon as it has a name, which
  // the walk reports just like a failure.
  walk_dynamic(abfd, [&](const Elf_Internal_Dyn& d, unsigned link) {
    if (d.d_tag == elfdt::SONAME) soname = dyn_string(abfd, link, d.d_un);
    return soname == nullptr;
  });
  return soname;
}

// --- Intake of one shared library -------------------------------------------------------

bool elf_shared_prepare(kam* abfd, kam_link_info* info, bool add_needed, bool* already) {
  *already = false;
  // Gathers the library's dynamic entries, settles its name and looks for a library of the same
  // name that is already loaded. On a duplicate it returns true with *ALREADY set, before dynamic
  // sections are made for it.
  elf_link_table* table = elf_link_table_of(info);
  elf_object_record* rec = elf_object_of(abfd);
  const char* soname = nullptr;
  const char* audit = nullptr;
  kam_link_needed_list* runpath = nullptr;
  kam_link_needed_list* rpath = nullptr;
  kam_link_needed_list** runpath_tail = &runpath;
  kam_link_needed_list** rpath_tail = &rpath;
  bool is_pie = false;
  const bool ok = walk_dynamic(abfd, [&](const Elf_Internal_Dyn& d, unsigned link) {
    const int64_t tag = d.d_tag;
    if (tag != elfdt::SONAME && tag != elfdt::NEEDED && tag != elfdt::RUNPATH &&
        tag != elfdt::RPATH && tag != elfdt::AUDIT) {
      if (tag == elfdt::FLAGS_1) is_pie = (d.d_un & elfdt::DF_1_PIE) != 0;
      return true;
    }
    const char* s = dyn_string(abfd, link, d.d_un);
    if (s == nullptr) return false;
    if (tag == elfdt::SONAME) {
      soname = s;
    } else if (tag == elfdt::AUDIT) {
      audit = s;
    } else if (tag == elfdt::NEEDED) {
      kam_link_needed_list* n = new_needed(abfd, s);
      if (n == nullptr) return false;
      // Needed names go straight to the link's list, while run paths are collected locally first,
      // because which kind counts is known only at the end of the table.
      append_list(&table->needed_list, n);
    } else if (tag == elfdt::RUNPATH) {
      kam_link_needed_list* n = new_needed(abfd, s);
      if (n == nullptr) return false;
      *runpath_tail = n;
      runpath_tail = &n->next;
    } else if (runpath == nullptr) {
      kam_link_needed_list* n = new_needed(abfd, s);
      if (n == nullptr) return false;
      *rpath_tail = n;
      rpath_tail = &n->next;
    }
    return true;
  });
  if (!ok) return false;
  // DT_RUNPATH overrides DT_RPATH whichever comes first. An RPATH seen after a RUNPATH is not
  // collected at all, and one collected before it is replaced here.
  if (runpath != nullptr) rpath = runpath;
  if (rpath != nullptr) append_list(&table->runpath_list, rpath);
  (void)is_pie;

  // Sections inside the library's PT_GNU_RELRO are read-only.
  const uint64_t phnum = rec->ehdr.e_phnum;
  if (rec->program_headers != nullptr) {
    for (uint64_t i = phnum; i-- > 0;) {
      const Elf_Internal_Phdr& p = rec->program_headers[i];
      if (p.p_type != 0x6474e552) continue;  // PT_GNU_RELRO
      // A section has to lie wholly inside the segment. For a segment from 0x3000 to 0x4000, a
      // section at 0x3800 of size 0x400 is marked, and one at 0x3e00 of the same size ends at
      // 0x4200 and is not. The comparison with s->vma rejects sizes that wrap.
      const uint64_t end = p.p_vaddr + p.p_memsz;
      for (asection* s = abfd->sections; s != nullptr; s = s->next)
        if ((s->flags & KAM_SEC_ALLOC) && s->vma >= p.p_vaddr && s->vma + s->size >= s->vma &&
            s->vma + s->size <= end)
          s->flags |= KAM_SEC_READONLY;
      break;
    }
  }
  // Its sections never reach the output.
  kam_reset_section_list(abfd);

  // An empty DT_SONAME counts as none. Next comes a name stored earlier through
  // kam_elf_store_needed_name, and last the file name as it was given.
  const char* name = soname != nullptr && *soname != '\0' ? soname
                     : rec->dt_name != nullptr            ? rec->dt_name
                                                          : abfd->filename;
  rec->dt_name = name;
  // The library being prepared must not be on this list yet, or it would match its own name and be
  // taken for a duplicate.
  for (elf_loaded_shared* l = table->loaded_shared_list; l != nullptr; l = l->next) {
    const char* other = kam_elf_query_needed_name(l->file);
    if (other != nullptr && strcmp(other, name) == 0) {
      *already = true;
      return true;
    }
  }
  if (add_needed && !_kam_elf_build_dynamic_sections(abfd, info)) return false;
  rec->dt_audit = audit;
  return true;
}

// On success with a nonzero *COUNT the caller owns *WORDS and releases it with free. A library
// without version words gives true, null and 0.
bool elf_shared_version_words(kam* abfd, uint16_t** words, uint64_t* count) {
  *words = nullptr;
  *count = 0;
  elf_object_record* rec = elf_object_of(abfd);
  if (rec->dynversym_section == 0) return true;
  const Elf_Internal_Shdr& h = elf_dynamic_of(rec).dynversym_hdr;
  const uint64_t readable = kam_readable_size(abfd);
  if (h.sh_size == 0) return true;
  // The size is compared with what remains after the offset, so the sum cannot wrap. A readable
  // size of 0 skips that test, which leaves the fixed upper limit to bound the allocation.
  if ((readable != 0 && (h.sh_offset > readable || h.sh_size > readable - h.sh_offset)) ||
      h.sh_size > (uint64_t{1} << 40)) {
    kam_set_error(KAM_E_TRUNCATED);
    return false;
  }
  if (kam_set_position(abfd, static_cast<file_ptr>(h.sh_offset), SEEK_SET) != 0) return false;
  auto* raw = static_cast<kam_byte*>(kam_read_new_buffer(abfd, h.sh_size, h.sh_size));
  if (raw == nullptr) return false;
  const uint64_t n = h.sh_size / 2;
  // The two extra bytes keep the request above zero. A section of 7 bytes gives n = 3 and a
  // request of 8; its odd last byte is not used.
  auto* out = static_cast<uint16_t*>(malloc(n * 2 + 2));
  if (out == nullptr) {
    free(raw);
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  const kam_slot::load16 load = abfd->target->data_load16;
  // The words are converted from the target's byte order to the host's.
  for (uint64_t i = 0; i < n; i++) out[i] = static_cast<uint16_t>(load(raw + 2 * i));
  free(raw);
  *words = out;
  *count = n;
  return true;
}

// --- The as-needed journal ---------------------------------------------------------------

struct elf_as_needed_journal {
  // Filled by elf_journal_note_created in the order of creation.
  std::vector<kam_link_hash_entry*> created;
  struct saved_entry {
    elf_link_hash_entry* entry;
    // An offset and no pointer, because the buffer moves as it grows.
    uint64_t offset;  // of its bytes in `bytes`
    // The common and rare records lie outside the entry, so each is kept as its address together
    // with a copy of its contents.
    kam_link_common_info* common;
    kam_link_common_info common_bytes;
    elf_link_entry_rare* rare;
    elf_link_entry_rare rare_words;
  };
  std::vector<saved_entry> saved;
  std::vector<unsigned char> bytes;
  // Keeps an entry from being saved twice; a second save would record contents that the library
  // had already changed.
  std::unordered_set<const void*> seen;
  kam_link_hash_entry* undefs;
  kam_link_hash_entry* undefs_tail;
  uint64_t dynsym_count;
  // Compared at undo time to find out whether the table has grown and has a new bucket array.
  kam_hash_entry** buckets;
  uint32_t made_count;  // the table's made order when the journal began
  elf_string_pool* dynstr;
  elf_string_pool_snapshot* dynstr_snapshot;
  // A one-byte allocation that marks how far the table's memory was used when the journal began;
  // releasing back to it drops what came later.
  void* mark;
};

namespace {

// Bytes of an entry after its hash-chain header: the chain itself is put
// back by unlinking the entries made meanwhile.
constexpr uint64_t kChainBytes = sizeof(kam_hash_entry);

// Must run before the entry is changed. It follows alias and warning links for at most eight
// steps, and a link that leads back to a saved entry ends the walk as well.
void save_one(elf_link_table* table, elf_as_needed_journal* j, elf_link_hash_entry* h) {
  for (int steps = 0; h != nullptr && steps < 8; steps++) {
    if (!j->seen.insert(h).second) return;
    // The size comes from the table and not from the type, so fields that a larger entry type adds
    // behind the common ones are saved too.
    const uint64_t size = table->base.table.entry_size;
    elf_as_needed_journal::saved_entry s{h, j->bytes.size(), nullptr, {}, h->rare, {}};
    if (h->rare != nullptr) s.rare_words = *h->rare;
    const auto* p = reinterpret_cast<const unsigned char*>(h);
    j->bytes.insert(j->bytes.end(), p + kChainBytes, p + size);
    if (h->base.type == link_sym_common && h->base.common != nullptr) {
      s.common = h->base.common;
      s.common_bytes = *h->base.common;
    }
    j->saved.push_back(s);
    // The entries this one leads to may change with it.
    if (h->weak_alias_member && h->alias_or_hash.weak_alias != nullptr)
      save_one(table, j, h->alias_or_hash.weak_alias);
    if (h->base.type == link_sym_alias || h->base.type == link_sym_warning)
      h = elf_entry_of(h->base.link);
    else
      return;
  }
}

void save_lookup(elf_link_table* table, elf_as_needed_journal* j, const char* name) {
  // Looks the name up without creating it. A name that is not there needs no saving: if the
  // library adds it, the entry is recorded as created and simply unlinked on undo.
  kam_link_hash_entry* h = kam_link_symbol_find(&table->base, name, false, false, false);
  if (h != nullptr) save_one(table, j, elf_entry_of(h));
}

// Searches just the chain of the entry's hash. It marks the made order as broken, which
// elf_journal_undo takes back when it can prove the order intact.
void unlink_entry(kam_hash_table* t, kam_hash_entry* e) {
  for (kam_hash_entry** link = &t->buckets[kam_hash_slot(t, e->hash)]; *link != nullptr;
       link = &(*link)->next) {
    if (*link == e) {
      *link = e->next;
      t->entry_count--;
      t->changes++;
      t->made_order_broken = 1;
      return;
    }
  }
}

}  // namespace

// Call before the library's symbols are added, because what is stored here is the state that
// elf_journal_undo returns to. From the return on, new entries are recorded through the table's
// as_needed_journal.
elf_as_needed_journal* elf_journal_begin(elf_link_table* table) {
  auto* j = new elf_as_needed_journal{};
  j->undefs = table->base.undefs;
  j->undefs_tail = table->base.undefs_tail;
  // Adding an undefined symbol links it behind the present tail and so changes that entry, even if
  // the library does not mention it.
  if (j->undefs_tail != nullptr) save_one(table, j, elf_entry_of(j->undefs_tail));
  j->dynsym_count = table->dynsym_count;
  j->dynstr = table->dynstr;
  // Without a pool there is nothing to snapshot; undo then destroys a pool that was created in the
  // meantime.
  if (table->dynstr != nullptr) j->dynstr_snapshot = _kam_elf_strpool_snapshot(table->dynstr);
  j->buckets = table->base.table.buckets;
  j->made_count = table->base.table.made_count;
  j->mark = chunk_pool_alloc(table->base.table.memory, 1);
  table->as_needed_journal = j;
  return j;
}

// Saves the spellings under which adding NAME can touch an entry. For "foo@@V1" these are
// "foo@@V1", "foo" and "foo@V1"; for "foo@V1" they are that name and "foo".
void elf_journal_save_name(elf_link_table* table, elf_as_needed_journal* j, const char* name) {
  save_lookup(table, j, name);
  const char* at = strchr(name, '@');
  if (at == nullptr) return;
  std::string plain(name, static_cast<size_t>(at - name));
  save_lookup(table, j, plain.c_str());
  if (at[1] == '@') {
    std::string single = plain + (at + 1);
    save_lookup(table, j, single.c_str());
  }
}

void elf_journal_note_created(elf_link_table* table, kam_link_hash_entry* entry) {
  // Does nothing while no journal is open, so it can be called for every new entry.
  auto* j = static_cast<elf_as_needed_journal*>(table->as_needed_journal);
  if (j != nullptr) j->created.push_back(entry);
}

// Ends a journal without changing the table back, which is also how a library that turned out to
// be needed keeps its symbols. The table's pointer is cleared only if it still names this journal.
void elf_journal_free(elf_link_table* table, elf_as_needed_journal* j) {
  if (j == nullptr) return;
  if (table->as_needed_journal == j) table->as_needed_journal = nullptr;
  free(j->dynstr_snapshot);
  delete j;
}

// Restores the table and then frees the journal, so J must not be used after the call.
void elf_journal_undo(elf_link_table* table, elf_as_needed_journal* j) {
  table->as_needed_journal = nullptr;
  kam_hash_table* t = &table->base.table;
  // The entries made by the library leave the table, newest first; when
  // they are all the table made since the journal began, its made order
  // goes back to what it was then.
  const bool made_kept =
      !t->made_order_broken && t->made_count - j->made_count == j->created.size();
  // The decision on the made order has to come before this loop, since unlink_entry sets
  // made_order_broken. With a count of 120 at the start, 123 now and 3 recorded entries, nothing
  // else was made and the count can go back to 120.
  for (auto it = j->created.rbegin(); it != j->created.rend(); ++it) unlink_entry(t, &(*it)->root);
  if (made_kept) {
    t->made_order_broken = 0;
    t->made_count = j->made_count;
  }
  // The entries it changed get their old contents back; a reference from a
  // non-IR shared object stays noted.
  const uint64_t size = t->entry_size;
  for (const auto& s : j->saved) {
    // Read before the copy below overwrites the flag with its old value.
    const bool dyn_ref = s.entry->base.dynamic_ref;
    memcpy(reinterpret_cast<unsigned char*>(s.entry) + kChainBytes, j->bytes.data() + s.offset,
           size - kChainBytes);
    if (s.common != nullptr) *s.common = s.common_bytes;
    // The copied bytes bring back the pointer to the rare record; this brings back what the record
    // held.
    if (s.rare != nullptr) *s.rare = s.rare_words;
    if (dyn_ref) s.entry->base.dynamic_ref = 1;
  }
  table->base.undefs = j->undefs;
  table->base.undefs_tail = j->undefs_tail;
  table->dynsym_count = j->dynsym_count;
  // A pool that existed at the start is rolled back to its snapshot, which leaves the strings
  // added earlier in place. One created since then is destroyed.
  if (j->dynstr != nullptr) {
    if (j->dynstr_snapshot != nullptr) _kam_elf_strpool_rollback(j->dynstr, j->dynstr_snapshot);
  } else if (table->dynstr != nullptr) {
    _kam_elf_strpool_destroy(table->dynstr);
    table->dynstr = nullptr;
  }
  // What the library allocated in the table's memory goes too, unless the
  // table grew meanwhile.
  if (j->mark != nullptr && t->buckets == j->buckets) chunk_pool_release_to(t->memory, j->mark);
  elf_journal_free(table, j);
}

// --- Dynamic sections -------------------------------------------------------------------

bool _kam_elf_report_as_needed(kam* abfd, kam_link_info* info, int action) {
  // Without a callback there is nobody to tell, and that counts as success. The action code
  // travels in the notice's address argument.
  if (info->callbacks == nullptr || info->callbacks->on_notice == nullptr) return true;
  return info->callbacks->on_notice(info, nullptr, nullptr, abfd, nullptr,
                                    static_cast<kam_vma>(action), 0);
}

// The file that will carry the linker-made dynamic sections is chosen once and then kept for the
// whole link. The string pool is made here as well, so callers test table->dynstr afterwards.
kam* elf_link_choose_dynamic_owner(kam* abfd, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (table->dynamic_owner == nullptr) {
    kam* owner = abfd;
    auto unsuitable = [](const kam* f) {
      return (f->file_flags & (KAM_FILE_DYNAMIC | KAM_FILE_PLUGIN_DUMMY)) != 0;
    };
    // A shared library or plugin dummy should not own them, so the first regular ELF input of the
    // link's target takes its place. If there is none, ABFD stays the owner.
    if (unsuitable(abfd)) {
      for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
        if (unsuitable(f) || f->linker_output || !kam_is_elf(f) || elf_object_of(f) == nullptr ||
            elf_backend_of(f)->target_kind != table->target_id)
          continue;
        // A file read just for its symbols contributes no sections to the output.
        if (f->sections != nullptr &&
            f->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
          continue;
        owner = f;
        break;
      }
    }
    table->dynamic_owner = owner;
  }
  if (table->dynstr == nullptr) table->dynstr = _kam_elf_strpool_create();
  return table->dynamic_owner;
}

namespace {

// The owner is an input file, which may have a section of the same name
// (.data.rel.ro is common): the linker's own section is made beside it.
asection* make_section(kam* owner, const char* name, flagword flags, int align_power) {
  asection* s = kam_create_section_with_flags(owner, name, flags | KAM_SEC_LINKER_CREATED);
  if (s == nullptr) return nullptr;
  // The alignment is a power of two, so 3 means 8 bytes; -1 leaves the new section's own value.
  if (align_power >= 0) s->alignment_power = static_cast<unsigned>(align_power);
  return s;
}

}  // namespace

elf_link_hash_entry* _kam_elf_create_hidden_linker_symbol(kam* owner, kam_link_info* info,
                                                          asection* sec, const char* name) {
  kam_link_hash_entry* h = kam_link_symbol_find(info->hash, name, false, false, false);
  // An entry that an input already made is reset to fresh, so that defining it cannot clash with
  // what was there, while the references that point at the entry remain valid.
  if (h != nullptr) {
    h->type = link_sym_fresh;
    h->undef_owner = nullptr;
  }
  const elf_backend_data* bed = elf_link_backend(info);
  kam_link_hash_entry* slot = h;
  if (!_kam_generic_link_add_one_symbol(info, owner, name, KAM_SYM_GLOBAL, sec, 0, nullptr, false,
                                        elf_backend_flag(bed, ELF_BE_COLLECT), &slot))
    return nullptr;
  elf_link_hash_entry* e = elf_entry_of(slot);
  e->def_in_regular = 1;
  e->from_non_elf = 0;
  e->base.linker_defined = 1;
  e->sym_type = STT_OBJECT;
  // The low two bits of sym_other are the visibility: 0x63 becomes 0x62. Internal is stricter than
  // hidden and is therefore left.
  if (elf_entry_visibility(e) != STV_INTERNAL) e->sym_other = (e->sym_other & ~3u) | STV_HIDDEN;
  elf_link_hide_symbol(info, e, true);
  return e;
}

bool _kam_elf_make_got_sections(kam* owner, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  // Returns at once when the sections exist, so the PLT code below and a backend can both call
  // this.
  if (table->got_section != nullptr) return true;
  const elf_backend_data* bed = elf_link_backend(info);
  const flagword f = bed->dynamic_section_flags;
  const int al = bed->class_info->log2_file_align;
  const bool rela = elf_backend_flag(bed, ELF_BE_DEFAULT_USE_RELA);
  table->relgot_section = make_section(owner, rela ? ".rela.got" : ".rel.got", f | KAM_SEC_READONLY, al);
  table->got_section = make_section(owner, ".got", f, al);
  if (table->relgot_section == nullptr || table->got_section == nullptr) return false;
  // The reserved header and _GLOBAL_OFFSET_TABLE_ belong to the same section: .got.plt if the
  // backend wants one, else .got. With a 24-byte header .got.plt starts at size 24, .got stays at
  // 0, and the symbol is at offset 0 of .got.plt.
  asection* last = table->got_section;
  if (elf_backend_flag(bed, ELF_BE_WANT_GOT_PLT)) {
    table->gotplt_section = make_section(owner, ".got.plt", f, al);
    if (table->gotplt_section == nullptr) return false;
    last = table->gotplt_section;
  }
  last->size += bed->got_header_bytes;
  if (elf_backend_flag(bed, ELF_BE_WANT_GOT_SYM)) {
    table->got_symbol = _kam_elf_create_hidden_linker_symbol(owner, info, last, "_GLOBAL_OFFSET_TABLE_");
    if (table->got_symbol == nullptr) return false;
  }
  return true;
}

bool _kam_elf_build_plt_and_copy_sections(kam* owner, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  const elf_backend_data* bed = elf_link_backend(info);
  const flagword f = bed->dynamic_section_flags;
  const int al = bed->class_info->log2_file_align;
  const bool rela = elf_backend_flag(bed, ELF_BE_DEFAULT_USE_RELA);
  // A PLT that is not loaded from the file loses its code, load and contents flags; otherwise it
  // is made allocated, loaded code.
  flagword pf = elf_backend_flag(bed, ELF_BE_PLT_NOT_LOADED)
                    ? (f & ~(KAM_SEC_CODE | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS))
                    : (f | KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_CODE);
  if (elf_backend_flag(bed, ELF_BE_PLT_READONLY)) pf |= KAM_SEC_READONLY;
  table->plt_section = make_section(owner, ".plt", pf, static_cast<int>(elf_backend_plt_alignment(bed)));
  if (table->plt_section == nullptr) return false;
  if (elf_backend_flag(bed, ELF_BE_WANT_PLT_SYM)) {
    table->plt_symbol = _kam_elf_create_hidden_linker_symbol(owner, info, table->plt_section,
                                                              "_PROCEDURE_LINKAGE_TABLE_");
    if (table->plt_symbol == nullptr) return false;
  }
  table->relplt_section = make_section(owner, rela ? ".rela.plt" : ".rel.plt", f | KAM_SEC_READONLY, al);
  if (table->relplt_section == nullptr) return false;
  if (!_kam_elf_make_got_sections(owner, info)) return false;
  if (elf_backend_flag(bed, ELF_BE_WANT_DYNBSS)) {
    // Space for shared-library data that is copied into the output. It has no contents in the
    // file, hence the bare ALLOC flag; with relro wanted, .data.rel.ro takes the copies that
    // become read-only after relocation.
    table->dynbss_section = make_section(owner, ".dynbss", KAM_SEC_ALLOC, -1);
    if (table->dynbss_section == nullptr) return false;
    const bool relro = elf_backend_flag(bed, ELF_BE_WANT_DYNRELRO);
    if (relro && (table->dynrelro_section = make_section(owner, ".data.rel.ro", f, -1)) == nullptr)
      return false;
    // Copy relocations are made for executables, so a shared library gets no relocation sections
    // for them.
    if (kam_link_executable(info)) {
      table->relbss_section = make_section(owner, rela ? ".rela.bss" : ".rel.bss", f | KAM_SEC_READONLY, al);
      if (table->relbss_section == nullptr) return false;
      if (relro && (table->reldynrelro_section = make_section(
                        owner, rela ? ".rela.data.rel.ro" : ".rel.data.rel.ro",
                        f | KAM_SEC_READONLY, al)) == nullptr)
        return false;
    }
  }
  return true;
}

// Makes the sections every dynamic output needs, with sizes still to be filled in. Later calls
// return at once. The flag that says so is set at the very end, so a failed attempt does not pass
// for a finished one.
bool _kam_elf_build_dynamic_sections(kam* abfd, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return false;
  if (table->dynamic_sections_made) return true;
  kam* owner = elf_link_choose_dynamic_owner(abfd, info);
  if (table->dynstr == nullptr) return false;
  const elf_backend_data* bed = elf_link_backend(info);
  const flagword f = bed->dynamic_section_flags;
  const flagword ro = f | KAM_SEC_READONLY;
  const int al = bed->class_info->log2_file_align;
  if (kam_link_executable(info) && !info->no_interpreter &&
      make_section(owner, ".interp", ro, -1) == nullptr)
    return false;
  // The alignment power 1 of .gnu.version is two bytes, the size of one version word.
  if (make_section(owner, ".gnu.version_d", ro, al) == nullptr ||
      make_section(owner, ".gnu.version", ro, 1) == nullptr ||
      make_section(owner, ".gnu.version_r", ro, al) == nullptr)
    return false;
  table->dynsym_section = make_section(owner, ".dynsym", ro, al);
  if (table->dynsym_section == nullptr || make_section(owner, ".dynstr", ro, -1) == nullptr)
    return false;
  table->dynamic_section = make_section(owner, ".dynamic", f, al);
  if (table->dynamic_section == nullptr) return false;
  table->dynamic_symbol =
      _kam_elf_create_hidden_linker_symbol(owner, info, table->dynamic_section, "_DYNAMIC");
  if (table->dynamic_symbol == nullptr) return false;
  if (info->emit_hash) {
    asection* s = make_section(owner, ".hash", ro, al);
    if (s == nullptr) return false;
    elf_section_of(s)->this_hdr.sh_entsize = bed->class_info->hash_entry_size;
  }
  // A backend with a hash symbol hook of its own does not get the generic .gnu.hash section.
  if (info->emit_gnu_hash && bed->record_alt_hash_symbol == nullptr) {
    asection* s = make_section(owner, ".gnu.hash", ro, al);
    if (s == nullptr) return false;
    // The 64-bit table mixes 8-byte filter words with 4-byte words, so it has no single entry size
    // and says 0.
    elf_section_of(s)->this_hdr.sh_entsize = bed->class_info->address_bits == 64 ? 0 : 4;
  }
  if (info->pack_relative_relocs &&
      (table->relr_section = make_section(owner, ".relr.dyn", ro, al)) == nullptr)
    return false;
  // The backend's own sections; without a hook, the generic PLT, GOT and
  // copy sections are not made (the backend has no use for them).
  if (bed->make_dynamic_sections != nullptr && !bed->make_dynamic_sections(owner, info))
    return false;
  table->dynamic_sections_made = true;
  return true;
}

// The dynamic section must have been made before. The new entry goes behind the existing ones, and
// the section's size always tells how many there are.
bool _kam_elf_append_dynamic_tag(kam_link_info* info, int64_t tag, uint64_t value) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return false;
  if (tag == elfdt::REL || tag == elfdt::RELA) table->has_dynamic_relocs = true;
  asection* s = table->dynamic_section;
  if (s == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return false;
  }
  const elf_class_info* ci = elf_link_backend(info)->class_info;
  const uint64_t size = s->size + ci->dyn_size;
  // The entries live in the output's memory; the buffer doubles when full.
  const uint64_t entries = s->size / ci->dyn_size;
  kam_byte* grown = s->contents;
  // The capacity is not stored but follows from the count: the first buffer holds 8 entries, and a
  // count of 8, 16 or 32 means full, so the next one holds 16, 32 or 64. The old buffer stays in
  // the output's memory and is not freed.
  if (grown == nullptr || (entries >= 8 && (entries & (entries - 1)) == 0)) {
    const uint64_t capacity = entries < 8 ? 8 : 2 * entries;
    grown = static_cast<kam_byte*>(kam_obj_alloc(info->output, capacity * ci->dyn_size));
    if (grown == nullptr) return false;
    if (s->size != 0) memcpy(grown, s->contents, s->size);
  }
  Elf_Internal_Dyn d{tag, value};
  // Written at the old end, before contents and size are updated.
  ci->dyn_out(info->output, &d, grown + s->size);
  s->contents = grown;
  s->size = size;
  return true;
}

// Returns 0 when a DT_NEEDED entry was added, 1 when the name already had one and -1 on failure.
int _kam_elf_enter_needed_library(kam* library, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return -1;
  elf_link_choose_dynamic_owner(library, info);
  if (table->dynstr == nullptr) return -1;
  const char* name = kam_elf_query_needed_name(library);
  // A library without a stored name is recorded by the last part of its path, so that the
  // directory used at link time does not get into the output.
  if (name == nullptr) name = last_component(library->filename);
  const uint64_t index = _kam_elf_strpool_add(table->dynstr, name, false);
  if (index == ELF_STRPOOL_FAILED) return -1;
  // More than one reference means that the name was in the pool before, and only then can an entry
  // for it exist. The name may also be there for another reason, such as a symbol spelled alike,
  // so the entries themselves are searched.
  if (_kam_elf_strpool_refs(table->dynstr, index) > 1 && table->dynamic_section != nullptr) {
    const elf_class_info* ci = elf_link_backend(info)->class_info;
    asection* s = table->dynamic_section;
    for (uint64_t off = 0; s->contents != nullptr && off + ci->dyn_size <= s->size;
         off += ci->dyn_size) {
      Elf_Internal_Dyn d;
      ci->dyn_in(info->output, s->contents + off, &d);
      if (d.d_tag == elfdt::NEEDED && d.d_un == index) {
        // Gives back the reference taken by the add above, since the existing entry already holds
        // one.
        _kam_elf_strpool_unref(table->dynstr, index);
        return 1;
      }
    }
  }
  if (!_kam_elf_build_dynamic_sections(library, info)) return -1;
  if (!_kam_elf_append_dynamic_tag(info, elfdt::NEEDED, index)) return -1;
  return 0;
}

bool _kam_elf_note_script_assignment(kam* obfd, kam_link_info* info, const char* name,
                                     bool provide, bool hidden) {
  (void)obfd;
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  // A plain assignment creates the symbol. PROVIDE does not, so finding no entry means that nobody
  // asked for the symbol, which is success; for a plain assignment it is a failure.
  kam_link_hash_entry* b = kam_link_symbol_find(info->hash, name, !provide, true, false);
  if (b == nullptr) return provide;
  if (b->type == link_sym_warning) b = b->link;
  elf_link_hash_entry* h = elf_entry_of(b);
  if (h->version_kind == version_unset) {
    // The last '@' decides: "foo@@V2" has another one before it and is the default version, while
    // "foo@V1" is hidden. The test for at == name keeps at[-1] from reading before the string.
    const char* at = strrchr(name, '@');
    if (at != nullptr)
      h->version_kind = (at == name || at[-1] == '@') ? version_default : version_hidden;
  }
  if (h->from_non_elf) {
    if (!kam_link_relocatable(info) && info->dynamic_data &&
        (h->sym_type == STT_OBJECT || h->sym_type == STT_COMMON))
      h->listed_dynamic = 1;
    h->from_non_elf = 0;
  }
  switch (h->base.type) {
    case link_sym_defined:
    case link_sym_weak_defined:
    case link_sym_common:
    case link_sym_fresh:
      break;
    case link_sym_undefined:
    case link_sym_weak_undefined: {
      // The last entry of the undefined list has no successor, so it has to be recognized by the
      // tail pointer. Once the type is fresh, pruning takes the entry off the list.
      const bool listed = h->base.next_undef != nullptr || table->base.undefs_tail == &h->base;
      h->base.type = link_sym_fresh;
      if (listed) kam_link_prune_undefined_list(&table->base);
      break;
    }
    case link_sym_alias: {
      // The roles are swapped: this name becomes the real entry and its former target an alias of
      // it, and elf_link_transfer hands over what was recorded on the target. The script's
      // definition then applies to both names.
      elf_link_hash_entry* hv = elf_follow_links(h);
      h->base.type = link_sym_undefined;
      hv->base.type = link_sym_alias;
      hv->base.link = &h->base;
      elf_link_transfer(info, h, hv);
      break;
    }
    default:
      _kam_assert_warning(__FILE__, __LINE__);
      return false;
  }
  // A definition from a shared library does not satisfy PROVIDE. The entry is made undefined, so
  // that the script's value is used.
  if (provide && h->def_in_shared && !h->def_in_regular) h->base.type = link_sym_undefined;
  // The version belonged to the library's definition and must not stay on the script's.
  if (h->def_in_shared && !h->def_in_regular) elf_entry_forget_version_def(h);
  // Keeps section garbage collection from dropping a symbol that no input may refer to.
  h->gc_marked = 1;
  h->def_in_regular = 1;
  if (hidden) {
    if (elf_entry_visibility(h) != STV_INTERNAL) h->sym_other = (h->sym_other & ~3u) | STV_HIDDEN;
    elf_link_hide_symbol(info, h, true);
  }
  const unsigned vis = elf_entry_visibility(h);
  if (!kam_link_relocatable(info) && h->dynsym_index != -1 &&
      (vis == STV_INTERNAL || vis == STV_HIDDEN))
    h->made_local = 1;
  // The loader needs the symbol when a shared library defines or uses it or when the output is one
  // itself. Symbols made local just above, or already numbered, are left out.
  if ((h->def_in_shared || h->ref_shared || kam_link_dll(info)) && !h->made_local &&
      h->dynsym_index == -1) {
    if (!_kam_elf_enter_dynamic_symbol(info, h)) return false;
    // The definition behind a weak alias is entered too, so that both names are in the table. The
    // step limit ends the walk if the chain is circular.
    if (h->weak_alias_member) {
      elf_link_hash_entry* def = h->alias_or_hash.weak_alias;
      for (int i = 0; def != nullptr && def->weak_alias_member && i < 1 << 20; i++)
        def = def->alias_or_hash.weak_alias;
      if (def != nullptr && def->dynsym_index == -1 && !_kam_elf_enter_dynamic_symbol(info, def))
        return false;
    }
  }
  return true;
}

// Takes the first run of adjacent thread-local sections and gives its first section the largest
// alignment found in the run, so that the segment's start suits them all: powers 3, 5 and 4 give
// 5. The result is also kept on the table.
asection* _kam_elf_find_tls_segment_start(kam* obfd, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  asection* first = nullptr;
  for (asection* s = obfd->sections; s != nullptr; s = s->next) {
    if (!(s->flags & KAM_SEC_THREAD_LOCAL)) continue;
    first = s;
    unsigned power = s->alignment_power;
    for (asection* n = s->next; n != nullptr && (n->flags & KAM_SEC_THREAD_LOCAL); n = n->next)
      if (n->alignment_power > power) power = n->alignment_power;
    s->alignment_power = power;
    break;
  }
  if (table != nullptr) table->tls_section = first;
  return first;
}

// Tells whether references to H from within the output are bound at link time. The order of the
// tests matters: hidden or forced-local symbols are settled before it is asked where the
// definition comes from. A null entry stands for a local symbol.
bool _kam_elf_refs_resolve_locally(elf_link_hash_entry* h, kam_link_info* info,
                                   bool local_protected) {
  if (h == nullptr) return true;
  const unsigned vis = elf_entry_visibility(h);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN || h->made_local) return true;
  // A common symbol that the link itself allocates is defined, yet neither definition flag is set;
  // it still counts as the output's own.
  const bool common_made = elf_entry_defined(h) && !h->def_in_regular && !h->def_in_shared;
  if (!common_made && !h->def_in_regular) return false;
  // With a definition in the output and no dynamic symbol, nothing at run time can replace it. An
  // executable's own definitions come first in the loader's search, hence the next test.
  if (h->dynsym_index == -1) return true;
  if (kam_link_executable(info)) return true;
  const bool symbolic = !h->unique_binding &&
                        (info->symbolic || h->bounds_symbol ||
                         (info->dynamic && !h->listed_dynamic));
  if (symbolic) return true;
  // What remains is a shared output without symbolic binding. Default visibility can be overridden
  // there; the lines below deal with protected symbols.
  if (vis == STV_DEFAULT) return false;
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr || info->indirect_external_access > 0) return true;
  const elf_backend_data* bed = elf_link_backend(info);
  const bool may_external = info->protected_data_external > 0 ||
                            (info->protected_data_external < 0 &&
                             elf_backend_flag(bed, ELF_BE_EXTERN_PROTECTED_DATA));
  const bool func = h->sym_type == STT_FUNC || h->sym_type == STT_GNU_IFUNC;
  // Protected data binds locally unless an executable may hold a copy of it. For a protected
  // function, whose address may be taken elsewhere, the caller decides through LOCAL_PROTECTED.
  if (!may_external && !func) return true;
  return local_protected;
}

// --- Local symbols in .dynsym ---------------------------------------------------------------

namespace {

// A local symbol of an input given a .dynsym entry (on the table's
// `dynamic_locals`).
struct elf_local_dynamic_entry {
  elf_local_dynamic_entry* next;
  kam* input;
  // Index in the input's own symbol table. Together with the input it identifies the entry.
  uint64_t symbol_index;
  // Taken from the table's running count of dynamic symbols when the entry is made.
  int64_t dynsym_index;
  Elf_Internal_Sym symbol;  // st_name is the .dynstr offset; binding local
};
static_assert(std::is_trivially_destructible_v<elf_local_dynamic_entry>);

elf_local_dynamic_entry* find_local_dynamic(elf_link_table* table, const kam* input,
                                            uint64_t symbol_index) {
  for (auto* e = static_cast<elf_local_dynamic_entry*>(table->dynamic_locals); e != nullptr;
       e = e->next)
    if (e->input == input && e->symbol_index == symbol_index) return e;
  return nullptr;
}

}  // namespace

// Returns 1 when the symbol has an entry, new or old, 2 when its section was dropped from the
// output and 0 on failure.
int _kam_elf_enter_local_dynamic_symbol(kam_link_info* info, kam* input, uint64_t symbol_index) {
  elf_link_table* table = elf_link_table_of(info);
  elf_object_record* rec = kam_is_elf(input) ? elf_object_of(input) : nullptr;
  if (table == nullptr || rec == nullptr) return 0;
  if (find_local_dynamic(table, input, symbol_index) != nullptr) return 1;
  Elf_Internal_Sym sym;
  if (kam_elf_get_elf_syms(input, &rec->symtab_hdr, 1, symbol_index, &sym, nullptr, nullptr) ==
      nullptr)
    return 0;
  // Undefined symbols and reserved indexes have no section that could have been dropped.
  if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE_INT) {
    asection* s = kam_elf_section_by_index(input, sym.st_shndx);
    // A symbol of a section the link dropped has no place in the output.
    if (s != nullptr && !kam_is_abs_section(s) && s->output_section != nullptr &&
        kam_is_abs_section(s->output_section) &&
        s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
        s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS)
      return 2;
  }
  const char* name = sym.st_name <= UINT32_MAX
                         ? kam_elf_string_at(input, rec->symtab_hdr.sh_link,
                                             static_cast<unsigned>(sym.st_name))
                         : nullptr;
  if (name == nullptr) return 0;
  if (table->dynstr == nullptr && (table->dynstr = _kam_elf_strpool_create()) == nullptr) return 0;
  const uint64_t offset = _kam_elf_strpool_add(table->dynstr, name, false);
  if (offset == ELF_STRPOOL_FAILED) return 0;
  auto* e = static_cast<elf_local_dynamic_entry*>(
      kam_obj_alloc_zeroed(input, sizeof(elf_local_dynamic_entry)));
  if (e == nullptr) return 0;
  e->input = input;
  e->symbol_index = symbol_index;
  e->symbol = sym;
  e->symbol.st_name = offset;
  // Keeps the symbol's type and sets its binding to local, whatever it was in the input.
  e->symbol.st_info = elf_st_info(STB_LOCAL, elf_st_type(sym.st_info));
  e->dynsym_index = static_cast<int64_t>(table->dynsym_count++);
  e->next = static_cast<elf_local_dynamic_entry*>(table->dynamic_locals);
  table->dynamic_locals = e;
  return 1;
}

// The answer -1 means that _kam_elf_enter_local_dynamic_symbol did not enter this symbol.
int64_t _kam_elf_local_dynamic_index(kam_link_info* info, kam* input, uint64_t symbol_index) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return -1;
  const elf_local_dynamic_entry* e = find_local_dynamic(table, input, symbol_index);
  return e != nullptr ? e->dynsym_index : -1;
}

bool _kam_elf_drop_empty_dynamic_sections(kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  kam* out = info->output;
  if (table == nullptr || out == nullptr || !table->dynamic_sections_made) return true;
  // The output section is compared by identity, since the PLT relocations may have been placed
  // under another name.
  asection* plt_relocs =
      table->relplt_section != nullptr ? table->relplt_section->output_section : nullptr;
  bool dropped = false;
  bool dropped_plt_relocs = false;
  for (asection* os = out->sections; os != nullptr;) {
    // Read before the section is excluded, because that can take it out of the list.
    asection* next = os->next;
    const bool dyn_relocs = strcmp(os->name, ".rela.dyn") == 0 || strcmp(os->name, ".rel.dyn") == 0;
    if ((dyn_relocs || os == plt_relocs) && os->size == 0 && (os->flags & KAM_SEC_KEEP) == 0) {
      kam_exclude_listed_section(out, os);
      dropped = true;
      dropped_plt_relocs |= os == plt_relocs;
    }
    os = next;
  }
  // Without PLT relocations the loader is told of none.
  asection* dyn = table->dynamic_section;
  if (dropped_plt_relocs && dyn != nullptr && dyn->contents != nullptr) {
    const elf_class_info* ci = elf_link_backend(info)->class_info;
    // Closes the gaps in place. With 16-byte entries at 0, 16, 32 and 48 and the second one
    // dropped, the last two move to 16 and 32 and the size falls from 64 to 48.
    uint64_t kept = 0;
    for (uint64_t at = 0; at + ci->dyn_size <= dyn->size; at += ci->dyn_size) {
      Elf_Internal_Dyn d;
      ci->dyn_in(out, dyn->contents + at, &d);
      if (d.d_tag == elfdt::PLTRELSZ || d.d_tag == elfdt::PLTREL || d.d_tag == elfdt::JMPREL)
        continue;
      if (kept != at) memmove(dyn->contents + kept, dyn->contents + at, ci->dyn_size);
      kept += ci->dyn_size;
    }
    dyn->size = kept;
  }
  if (!dropped) return true;
  // The segments lose the sections that went (a map not yet made is made).
  if (elf_output_layout_of(out) == nullptr) return true;
  bool need_layout = false;
  return _kam_elf_build_segment_map(out, info, &need_layout);
}

bool _kam_elf_sections_same_type(kam* file1, asection* sec1, kam* file2, asection* sec2) {
  auto elf_record = [](kam* f, asection* s) {
    return s != nullptr && f != nullptr && kam_is_elf(f) && elf_object_of(f) != nullptr &&
           elf_section_of(s) != nullptr;
  };
  // Sections without ELF records cannot be compared and pass as alike.
  if (!elf_record(file1, sec1) || !elf_record(file2, sec2)) return true;
  const uint64_t t1 = elf_section_of(sec1)->this_hdr.sh_type;
  const uint64_t t2 = elf_section_of(sec2)->this_hdr.sh_type;
  // An output section that has no type yet takes any; the kinds of plain
  // data (init and fini arrays included) go together.
  if (t1 == SHT_NULL || t1 == t2) return true;
  auto plain = [](uint64_t t) {
    return t == SHT_PROGBITS || t == SHT_INIT_ARRAY || t == SHT_FINI_ARRAY ||
           t == SHT_PREINIT_ARRAY;
  };
  return plain(t1) && plain(t2);
}

// Tells whether references to H have to go through the dynamic linker. A symbol without a dynamic
// index, made local or hidden cannot; one that no regular input defines must.
bool _kam_elf_is_dynamic_symbol(elf_link_hash_entry* h, kam_link_info* info,
                                bool not_local_protected) {
  if (h == nullptr) return false;
  h = elf_follow_links(h);
  if (h->dynsym_index == -1 || h->made_local) return false;
  const unsigned vis = elf_entry_visibility(h);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN) return false;
  bool stays_local = kam_link_executable(info) ||
                     (!h->unique_binding &&
                      (info->symbolic || h->bounds_symbol || (info->dynamic && !h->listed_dynamic)));
  if (vis == STV_PROTECTED) {
    if (elf_link_table_of(info) == nullptr) return false;
    const bool func = h->sym_type == STT_FUNC || h->sym_type == STT_GNU_IFUNC;
    // Protected data stays local. A protected function does as well, unless the caller asks
    // through NOT_LOCAL_PROTECTED for the other treatment, which pointer comparison across modules
    // may need.
    if (!not_local_protected || !func) stays_local = true;
  }
  const bool common_made = elf_entry_defined(h) && !h->def_in_regular && !h->def_in_shared;
  if (!h->def_in_regular && !common_made) return true;
  return !stays_local;
}

// In a position-independent executable a weak undefined symbol gets a dynamic entry, so that a
// library loaded at run time can still supply it. Other symbols and other kinds of output are left
// alone with success.
bool _kam_elf_pie_undefweak_dynamic(kam_link_info* info, elf_link_hash_entry* h) {
  if (info->output_kind == kam_output_pie && h->dynsym_index == -1 &&
      h->base.type == link_sym_weak_undefined)
    return _kam_elf_enter_dynamic_symbol(info, h);
  return true;
}

bool _kam_elf_symbol_is_hashable(kam_link_hash_entry* b) {
  elf_link_hash_entry* h = elf_entry_of(b);
  // The hash table serves to find definitions, so undefined and local symbols stay out, as do
  // those whose section has no place in the output.
  if (h->made_local || elf_entry_undefined(h)) return false;
  if (elf_entry_defined(h) && h->base.def_section != nullptr &&
      h->base.def_section->output_section == nullptr)
    return false;
  return true;
}

// True means that the section gets no section symbol in .dynsym. Once index sections are chosen,
// those are the only ones kept; until then the linker's own dynamic sections are left out.
bool _kam_elf_no_dynsym_for_section(kam* obfd, kam_link_info* info, asection* sec) {
  (void)obfd;
  elf_section_record* sd = elf_section_of(sec);
  const uint32_t type = sd != nullptr ? sd->this_hdr.sh_type : 0;
  if (type != 0 && type != 1 && type != 8) return true;  // SHT_NULL, PROGBITS, NOBITS
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  if (table->text_index_section != nullptr)
    return sec != table->text_index_section && sec != table->data_index_section;
  kam* owner = table->dynamic_owner;
  if (owner == nullptr) return false;
  asection* ip = kam_find_linker_made_section(owner, sec->name);
  return ip != nullptr && ip->output_section == sec;
}


namespace {

// Shared by both choosers below. It asks _kam_elf_no_dynsym_for_section, whose answer changes as
// soon as text_index_section is set, so that field may be stored only after the search.
bool index_candidate(kam* obfd, kam_link_info* info, asection* s) {
  if ((s->flags & (KAM_SEC_ALLOC | KAM_SEC_EXCLUDE)) != KAM_SEC_ALLOC) return false;
  elf_section_record* sd = elf_section_of(s);
  const uint32_t type = sd != nullptr ? sd->this_hdr.sh_type : 0;
  if (type != 0 && type != 1 && type != 8) return false;
  return !_kam_elf_no_dynsym_for_section(obfd, info, s);
}

kam_link_info* link_of(kam* obfd) {
  kam_link_symbol_table* t = kam_link_table_of(obfd);
  // The output may be linked with a table of another kind, and the ELF fields must not be read
  // then.
  if (!elf_is_link_table(t)) return nullptr;
  elf_output_layout* lay = elf_output_layout_of(obfd);
  return lay != nullptr ? lay->link : nullptr;
}

}  // namespace

void _kam_elf_choose_one_index_section(kam* obfd) {
  kam_link_info* info = link_of(obfd);
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return;
  asection* found = nullptr;
  for (asection* s = obfd->sections; s != nullptr; s = s->next) {
    if (!index_candidate(obfd, info, s)) continue;
    // A thread-local section is kept as a fallback while the search goes on; the first other
    // candidate ends it.
    found = s;
    if (!(s->flags & KAM_SEC_THREAD_LOCAL)) break;
  }
  table->text_index_section = found;
}

void _kam_elf_choose_two_index_sections(kam* obfd) {
  kam_link_info* info = link_of(obfd);
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return;
  asection* data = nullptr;
  for (asection* s = obfd->sections; s != nullptr; s = s->next) {
    if (!index_candidate(obfd, info, s) || (s->flags & KAM_SEC_READONLY)) continue;
    data = s;
    if (!(s->flags & KAM_SEC_THREAD_LOCAL)) break;
  }
  // Storing the data section does not disturb the search that follows, because the candidate test
  // looks at text_index_section first. That is why the text section is stored last.
  table->data_index_section = data;
  asection* text = nullptr;
  for (asection* s = obfd->sections; s != nullptr && text == nullptr; s = s->next)
    if ((s->flags & KAM_SEC_READONLY) && index_candidate(obfd, info, s)) text = s;
  // Without a read-only candidate both fields name the data section, so that text_index_section is
  // still set and the choice takes effect.
  table->text_index_section = text != nullptr ? text : data;
}

// Moves the definition of H from the shared library into DYNBSS, where the loader will copy the
// data. Section and value are overwritten, so whatever needs the library's original place must be
// read before the call.
bool _kam_elf_place_copy_reloc_symbol(kam_link_info* info, elf_link_hash_entry* h,
                                      asection* dynbss) {
  asection* from = h->base.def_section;
  // The section's alignment is only an upper bound. For power 5 and value 0x1008, the tests
  // against 32 and 16 fail and 8 fits, so the symbol gets power 3.
  unsigned power = from != nullptr ? from->alignment_power : 0;
  // The alignment the symbol's value shows, at most its section's.
  while (power > 0 && (h->base.def_value & ((uint64_t{1} << power) - 1)) != 0) power--;
  if (power > 62) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (power > dynbss->alignment_power) dynbss->alignment_power = power;
  const uint64_t align = uint64_t{1} << power;
  uint64_t at = dynbss->size;
  // Rounds up to the alignment: size 20 with alignment 8 gives 27 & ~7 = 24. Close to the top of
  // the range the offset becomes the maximum instead of wrapping to a small one.
  if (at % align != 0) at = at > UINT64_MAX - align ? UINT64_MAX : (at + align - 1) & ~(align - 1);
  dynbss->size = at;
  h->base.def_section = dynbss;
  h->base.def_value = at;
  dynbss->size += h->size;
  const elf_backend_data* bed = elf_link_backend(info);
  // A positive setting allows external protected data, a negative one leaves the answer to the
  // backend, and 0 forbids it.
  const bool may_external = info->protected_data_external > 0 ||
                            (info->protected_data_external < 0 &&
                             elf_backend_flag(bed, ELF_BE_EXTERN_PROTECTED_DATA));
  // A property note that forbids copying protected data (or asks for
  // indirect access) makes the copy dangerous whatever the backend allows.
  const bool no_copy = !may_external || info->protected_copy_mode == 0;
  // This is a message and not a failure: the symbol keeps its new place and the result is still
  // true.
  if (h->protected_shared_data && no_copy && info->callbacks != nullptr &&
      info->callbacks->print_error != nullptr)
    info->callbacks->print_error("%P: copy reloc against protected `%pT' is dangerous\n",
                                 h->base.root.string);
  return true;
}
