// Section garbage collection: marking every input section that the roots
// reach through relocations, then excluding the rest.  Marking is an
// explicit worklist, so a chain of references as long as the input does
// not deepen the stack.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"

namespace {

constexpr uint32_t kShtNote = 7;
constexpr uint32_t kShtInitArray = 14;
constexpr uint32_t kShtFiniArray = 15;
constexpr uint32_t kShtPreinitArray = 16;
constexpr uint64_t kShfGnuRetain = 0x200000;

// Link-level messages go to the front end's printer.
template <typename... A>
void report(kam_link_info* info, const char* format, A... args) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
}

kam* next_input(const kam* f) { return static_cast<kam*>(f->link_data); }

// Set once a usage record of a virtual table was made in this process,
// never cleared: until then no entry has one, and the two walks over every
// symbol that spread and apply the usage need not run.
bool g_vtable_usage_made = false;

bool gc_marked(const asection* s) { return s->section_state.gc_kept != 0; }
void set_gc_mark(asection* s) { s->section_state.gc_kept = 1; }

bool is_shared_or_foreign(kam* f) {
  return !kam_is_elf(f) || elf_object_of(f) == nullptr || (f->file_flags & KAM_FILE_DYNAMIC);
}

// An ELF input whose sections take part in collection.
bool collectable_input(kam* f, kam* obfd) {
  if (!kam_is_elf(f) || elf_object_of(f) == nullptr) return false;
  if (f->sections == nullptr || f->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
    return false;
  if (f->file_flags & KAM_FILE_DYNAMIC) return false;
  const elf_backend_data* bed = elf_backend_of(obfd);
  if (bed->reloc_vectors_compatible != nullptr &&
      !bed->reloc_vectors_compatible(f->target, obfd->target))
    return false;
  return true;
}

}  // namespace

// What a cursor on the sections of each file whose relocations a pass
// follows starts from, the local symbols read once per pass: reading them
// again for each section would make the pass quadratic in the sections of
// a file.
struct elf_gc_file_symbols {
  Elf_Internal_Sym* local_syms;
  kam_link_hash_entry** sym_hashes;
  uint64_t local_count;
  uint64_t ext_sym_offset;
  uint64_t sym_count;
  elf_reloc_file_facts relocs;  // what the reads of its relocation tables share
  uint32_t sym_shift;
  bool bad_symtab;
  bool filled;
};

struct elf_gc_symbol_cache {
  // By the file's handle number: a pass hops from file to file.
  std::vector<elf_gc_file_symbols> files;
  // Whether the link caches relocations with no cap (then whether an array
  // read is kept needs no count of the memory used): -1 until asked.
  int unbounded = -1;
  ~elf_gc_symbol_cache() {
    for (const elf_gc_file_symbols& f : files) free(f.local_syms);
  }
};

struct elf_gc_state {
  kam_link_info* info;
  elf_gc_symbol_cache symbols;
  // The sections marked and not yet followed, taken from WORK_HEAD on in
  // the order they were marked (the set marked is the same in any order).
  std::vector<asection*> work;
  // The relocations of each file's parsed .eh_frame, read once per pass
  // rather than once per section with FDEs.
  std::unordered_map<asection*, elf_reloc_walker> eh_cookies;
  // The backend's hook, and its entry asked once per section whose
  // relocations that hook follows (NULL: the hook is asked as it is).
  elf_slot::gc_reloc_target backend_hook = nullptr;
  elf_slot::gc_section_reloc_target section_hook = nullptr;
  // The relocations of the section being followed where they were not
  // kept before the marking (keep_input_relocs), read into one array used
  // again for each: the marking reads each section's once.  A backend hook
  // may mark from within a section's relocations: the nested sections then
  // read into arrays of their own (FOLLOWED_BUSY).
  Elf_Internal_Rela* followed = nullptr;
  uint64_t followed_room = 0;
  bool followed_busy = false;
  size_t work_head = 0;  // the first section of WORK not yet followed
  ~elf_gc_state() {
    for (auto& [sec, cookie] : eh_cookies) elf_gc_close_reloc_cookie(&cookie);
    free(followed);
  }
};

elf_gc_symbol_cache* elf_gc_symbol_cache_new() { return new elf_gc_symbol_cache; }
void elf_gc_symbol_cache_free(elf_gc_symbol_cache* cache) { delete cache; }

namespace {

// Fills the cursor's symbol fields from FS.
void take_file_symbols(elf_reloc_walker* cookie, kam* file, const elf_gc_file_symbols& fs) {
  cookie->owner = file;
  cookie->bad_symtab = fs.bad_symtab;
  cookie->sym_hashes = fs.sym_hashes;
  cookie->sym_shift = fs.sym_shift;
  cookie->sym_count = fs.sym_count;
  cookie->local_count = fs.local_count;
  cookie->ext_sym_offset = fs.ext_sym_offset;
  cookie->local_syms = fs.local_syms;
}

// The entry of FILE in CACHE, read now; NULL (said) when its local
// symbols cannot be read.
[[gnu::noinline]] const elf_gc_file_symbols* read_file_symbols(kam_link_info* info, kam* file,
                                                               elf_gc_symbol_cache* cache) {
  elf_object_record* od = elf_object_of(file);
  Elf_Internal_Shdr* symtab = &od->symtab_hdr;
  elf_gc_file_symbols fs{};
  fs.bad_symtab = od->bad_symtab != 0;
  fs.sym_hashes = od->sym_hashes;
  fs.sym_shift = elf_backend_of(file)->class_info->address_bits == 32 ? 8 : 32;
  const uint64_t entsize = symtab->sh_entsize != 0 ? symtab->sh_entsize : 1;
  const uint64_t count = symtab->sh_size / entsize;
  fs.sym_count = count;
  fs.local_count = fs.bad_symtab ? count : symtab->sh_info;
  fs.ext_sym_offset = fs.bad_symtab ? 0 : symtab->sh_info;
  if (fs.local_count > count) fs.local_count = count;
  if (fs.local_count != 0) {
    fs.local_syms =
        kam_elf_get_elf_syms(file, symtab, fs.local_count, 0, nullptr, nullptr, nullptr);
    if (fs.local_syms == nullptr) {
      report(info, "%P%X: can not read symbols: %E\n");
      return nullptr;
    }
  }
  // (Asked as the relocation scan asks it: the answer leaves no error.)
  const kam_error_type saved = kam_current_error();
  fs.relocs = _kam_elf_reloc_file_facts(file, kam_readable_size(file));
  kam_set_error(saved);
  fs.filled = true;
  if (file->id >= cache->files.size()) cache->files.resize(size_t{file->id} + 1);
  cache->files[file->id] = fs;
  return &cache->files[file->id];
}

// The entry of FILE in CACHE, read on the first visit; NULL (said) when
// its local symbols cannot be read.
inline const elf_gc_file_symbols* file_symbols(kam_link_info* info, kam* file,
                                               elf_gc_symbol_cache* cache) {
  if (file->id < cache->files.size() && cache->files[file->id].filled)
    return &cache->files[file->id];
  return read_file_symbols(info, file, cache);
}

// The relocations of SEC, whose file's entry is FS, for a cursor.  Kept
// when the link keeps what it reads: a cursor's section (an .eh_frame, a
// section with debugging or stabs information) is read again by later
// passes.
Elf_Internal_Rela* read_section_relocs(kam_link_info* info, asection* sec,
                                       const elf_gc_file_symbols& fs, elf_gc_symbol_cache* cache) {
  bool keep = false;
  if (info != nullptr) {
    // (What _kam_elf_may_keep_memory asks first, once for the pass.)
    if (cache->unbounded < 0) {
      const elf_backend_data* bed = elf_link_backend(info);
      cache->unbounded = !(bed != nullptr && elf_backend_flag(bed, ELF_BE_USE_MMAP)) &&
                         info->max_cache_size == ~uint64_t{0};
    }
    keep = cache->unbounded != 0 ? info->keep_memory != 0 : _kam_elf_may_keep_memory(info);
  }
  return _kam_elf_load_relocs_known(sec->owner, info, sec, keep, fs.relocs);
}

}  // namespace

bool elf_cookie_load_symbols(elf_reloc_walker* cookie, kam_link_info* info, kam* file,
                             elf_gc_symbol_cache* cache) {
  const elf_gc_file_symbols* fs = file_symbols(info, file, cache);
  if (fs == nullptr) return false;
  take_file_symbols(cookie, file, *fs);
  return true;
}

bool elf_gc_open_reloc_cookie(elf_reloc_walker* cookie, kam_link_info* info, asection* sec,
                              elf_gc_symbol_cache* cache) {
  const elf_gc_file_symbols* fs = file_symbols(info, sec->owner, cache);
  if (fs == nullptr) return false;
  take_file_symbols(cookie, sec->owner, *fs);
  cookie->section = sec;
  if (!(sec->flags & KAM_SEC_RELOC) || sec->reloc_count == 0) {
    cookie->relocs = cookie->current = cookie->relocs_end = nullptr;
    return true;
  }
  Elf_Internal_Rela* relocs = read_section_relocs(info, sec, *fs, cache);
  if (relocs == nullptr) return false;
  cookie->relocs = cookie->current = relocs;
  cookie->relocs_end = relocs + sec->reloc_count;
  return true;
}

void elf_gc_close_reloc_cookie(elf_reloc_walker* cookie) {
  if (cookie->relocs != nullptr) _kam_elf_free_relocs(cookie->section, cookie->relocs);
  cookie->relocs = cookie->current = cookie->relocs_end = nullptr;
}

namespace {

// The section the relocation at COOKIE's cursor keeps, through MARK_HOOK;
// *CORRUPT is set (and said) when its symbol index names no symbol.
inline asection* reloc_target(kam_link_info* info, asection* sec,
                              elf_slot::gc_reloc_target mark_hook, const elf_reloc_walker* cookie,
                              Elf_Internal_Rela* rel, bool* start_stop, bool* corrupt) {
  const uint64_t index = rel->r_info >> cookie->sym_shift;
  if (index == 0) return nullptr;
  if (index < cookie->local_count && cookie->local_syms != nullptr &&
      elf_st_bind(cookie->local_syms[index].st_info) == STB_LOCAL)
    return mark_hook(sec, info, rel, nullptr, &cookie->local_syms[index]);
  const uint64_t pos = index - cookie->ext_sym_offset;
  elf_link_hash_entry* h = nullptr;
  if (index >= cookie->ext_sym_offset && cookie->sym_hashes != nullptr && index < cookie->sym_count)
    h = elf_entry_of(cookie->sym_hashes[pos]);
  if (h == nullptr) [[unlikely]] {
    report(info, "%F%P: corrupt input: %pB\n", sec->owner);
    kam_set_error(KAM_E_BAD_VALUE);
    *corrupt = true;
    return nullptr;
  }
  h = elf_follow_links(h);
  if (h == nullptr) return nullptr;
  const bool was_marked = h->gc_marked != 0;
  h->gc_marked = 1;
  // The whole ring of weak aliases is marked with its strong definition;
  // the ring is closed, so the walk stops where it began.
  for (elf_link_hash_entry* a = h; a->weak_alias_member && a->alias_or_hash.weak_alias != nullptr;) {
    a = a->alias_or_hash.weak_alias;
    if (a == h || a->gc_marked) break;
    a->gc_marked = 1;
  }
  if (h->bounds_symbol && !h->base.script_defined) {
    // With -z start-stop-gc no reference to a bounds symbol keeps its
    // section, the second one no more than the first.
    if (info->start_stop_gc) return nullptr;
    if (!was_marked && start_stop != nullptr) {
      *start_stop = true;
      return elf_entry_rare(h).extra.bounds_section;
    }
  }
  return mark_hook(sec, info, rel, link_entry_of(h), nullptr);
}

}  // namespace

asection* _kam_elf_gc_reloc_target_section(kam_link_info* info, asection* sec,
                                            elf_slot::gc_reloc_target mark_hook,
                                            elf_reloc_walker* cookie, bool* start_stop) {
  bool corrupt = false;
  return reloc_target(info, sec, mark_hook, cookie, cookie->current, start_stop, &corrupt);
}

namespace {

// The next input section named like S after it: later in its file, then in
// the files that follow.
asection* next_same_name(asection* s) {
  for (asection* n = s->next; n != nullptr; n = n->next)
    if (strcmp(n->name, s->name) == 0) return n;
  for (kam* f = next_input(s->owner); f != nullptr; f = next_input(f))
    if (asection* n = kam_find_section(f, s->name)) return n;
  return nullptr;
}

void enqueue(elf_gc_state* st, asection* s) {
  set_gc_mark(s);
  if (is_shared_or_foreign(s->owner)) return;
  st->work.push_back(s);
}

// Marks and queues T, the section a relocation of a section of QUEUED_FILE
// keeps.  A queued section's file takes part in collection, so a target in
// the same file is queued without asking its file again.
inline void keep_target(elf_gc_state* st, asection* t, const kam* queued_file) {
  if (t != nullptr && !gc_marked(t) && !kam_is_abs_section(t) && !kam_is_und_section(t) &&
      !kam_is_com_section(t) && t->owner != nullptr) {
    set_gc_mark(t);
    if (t->owner == queued_file || !is_shared_or_foreign(t->owner)) {
      st->work.push_back(t);
      // Its record is read when it is taken off the list, often next.
      __builtin_prefetch(t->format_data);
    }
  }
}

// The same for the first reference to a bounds symbol: T and the sections
// named like it after it.
[[gnu::noinline]] void keep_named_targets(elf_gc_state* st, asection* t, const kam* queued_file) {
  for (; t != nullptr; t = next_same_name(t)) keep_target(st, t, queued_file);
}

// Follows the relocation REL of SEC (a queued section), whose symbols
// COOKIE has; false when its symbol index names no symbol.
inline bool follow_reloc(elf_gc_state* st, asection* sec, elf_slot::gc_reloc_target hook,
                         const elf_reloc_walker* cookie, Elf_Internal_Rela* rel) {
  bool start_stop = false, corrupt = false;
  asection* t = reloc_target(st->info, sec, hook, cookie, rel, &start_stop, &corrupt);
  if (corrupt) [[unlikely]]
    return false;
  if (start_stop) [[unlikely]]
    keep_named_targets(st, t, sec->owner);
  else
    keep_target(st, t, sec->owner);
  return true;
}

// Asks for what following the COUNT relocations at RELOCS (of cursor C's
// section) reads, all at once, before they are followed one by one: the
// symbols lie all over memory, and each would otherwise be waited for in
// turn.  First the entries of the globals and the local symbols; then,
// with those on their way, the section a defined global lies in and the
// header of a local symbol's section (where the mark hooks go next).  (A
// hint only, within the bounds the following checks.  Always inlined: a
// function that only asks for memory has no effect the compiler keeps,
// and its calls would be dropped.)
[[gnu::always_inline]] inline void ask_for_reloc_symbols(const elf_reloc_walker& c,
                                                         const Elf_Internal_Rela* relocs,
                                                         uint64_t count) {
  if (count < 2) return;
  const uint64_t first = c.sym_hashes != nullptr ? std::max(c.local_count, c.ext_sym_offset)
                                                 : UINT64_MAX;
  const bool locals = c.local_syms != nullptr;
  for (uint64_t k = 0; k < count; k++) {
    const uint64_t index = relocs[k].r_info >> c.sym_shift;
    if (index >= first && index < c.sym_count)
      __builtin_prefetch(c.sym_hashes[index - c.ext_sym_offset]);
    else if (locals && index < c.local_count)
      __builtin_prefetch(&c.local_syms[index]);
  }
  const elf_object_record* rec = elf_object_of(c.owner);
  Elf_Internal_Shdr* const* headers = rec != nullptr ? rec->section_headers : nullptr;
  const uint32_t header_count = headers != nullptr ? rec->num_elf_sections : 0;
  for (uint64_t k = 0; k < count; k++) {
    const uint64_t index = relocs[k].r_info >> c.sym_shift;
    if (index >= first && index < c.sym_count) {
      const kam_link_hash_entry* h = c.sym_hashes[index - c.ext_sym_offset];
      if (h != nullptr && (h->type == link_sym_defined || h->type == link_sym_weak_defined))
        __builtin_prefetch(reinterpret_cast<const char*>(h->def_section) +
                           offsetof(asection, section_state));
    } else if (locals && index < c.local_count) {
      const uint32_t shndx = c.local_syms[index].st_shndx;
      if (shndx < header_count && headers[shndx] != nullptr)
        __builtin_prefetch(&headers[shndx]->kam_section);
    }
  }
}

// Room in ST's array of followed relocations for COUNT of them; false
// (out of memory said) when there is none.
[[gnu::noinline]] bool grow_followed(elf_gc_state* st, uint64_t count) {
  const uint64_t room = std::max<uint64_t>(count, std::max<uint64_t>(st->followed_room * 2, 256));
  void* grown = room <= UINT64_MAX / sizeof(Elf_Internal_Rela)
                    ? realloc(st->followed, room * sizeof(Elf_Internal_Rela))
                    : nullptr;
  if (grown == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  st->followed = static_cast<Elf_Internal_Rela*>(grown);
  st->followed_room = room;
  return true;
}

// Follows every relocation of S, a queued section.
// (A cursor opened here rather than by elf_gc_open_reloc_cookie: its
// address is not taken, so its fields can stay in registers across the
// calls of the hook.)
bool follow_section_relocs(elf_gc_state* st, asection* s, elf_slot::gc_reloc_target hook) {
  const elf_gc_file_symbols* fs = file_symbols(st->info, s->owner, &st->symbols);
  if (fs == nullptr) return false;
  // (The array grows only for a count the file can hold, at 8 bytes an
  // entry at the least: a larger one is the reader's to refuse.)
  const bool nested = st->followed_busy;
  const bool shared = !nested && s->reloc_count <= fs->relocs.readable / 8;
  if (shared && s->reloc_count > st->followed_room && !grow_followed(st, s->reloc_count))
    return false;
  Elf_Internal_Rela* relocs = _kam_elf_load_relocs_known(s->owner, st->info, s, false, fs->relocs,
                                                         shared ? st->followed : nullptr);
  if (relocs == nullptr) return false;
  if (st->section_hook != nullptr && hook == st->backend_hook) hook = st->section_hook(s, st->info);
  elf_reloc_walker cookie;
  take_file_symbols(&cookie, s->owner, *fs);
  cookie.section = s;
  cookie.relocs = cookie.current = relocs;
  cookie.relocs_end = relocs + s->reloc_count;
  ask_for_reloc_symbols(cookie, relocs, s->reloc_count);
  kam_set_error(KAM_E_OK);
  bool ok = true;
  st->followed_busy = true;
  for (Elf_Internal_Rela* rel = cookie.relocs; ok && rel < cookie.relocs_end; rel++)
    ok = follow_reloc(st, s, hook, &cookie, rel);
  st->followed_busy = nested;
  if (relocs != st->followed) _kam_elf_free_relocs(s, relocs);
  return ok;
}

// Drains the worklist: each section's group partner and relocation
// targets are marked and queued in turn.
bool drain(elf_gc_state* st, elf_slot::gc_reloc_target hook) {
  while (st->work_head < st->work.size()) {
    asection* s = st->work[st->work_head++];
    // The sections followed leave the front once they are half of the
    // list: it then holds no more than twice the sections waiting.
    if (st->work_head == st->work.size()) {
      st->work.clear();
      st->work_head = 0;
    } else if (st->work_head >= 4096 && st->work_head >= st->work.size() / 2) {
      st->work.erase(st->work.begin(), st->work.begin() + static_cast<ptrdiff_t>(st->work_head));
      st->work_head = 0;
    }
    // The header of the next one's relocations, asked for meanwhile.
    if (st->work_head < st->work.size()) {
      const elf_section_record* later = elf_section_of(st->work[st->work_head]);
      if (later != nullptr) __builtin_prefetch(later->rela.hdr);
    }
    elf_section_record* esd = elf_section_of(s);
    if (esd != nullptr && elf_section_group_of(esd).next_in_group != nullptr &&
        !gc_marked(elf_section_group_of(esd).next_in_group))
      enqueue(st, elf_section_group_of(esd).next_in_group);
    // A file's parsed .eh_frame keeps code only through the FDEs of code
    // that is kept for other reasons.
    // (Only a section named ".eh_frame" is ever a file's parsed one, and
    // it was parsed: its file's record is read only for such a section or
    // for one with FDEs.)
    asection* eh = (s->section_state.info_kind == KAM_SEC_INFO_EH_FRAME ||
                    (esd != nullptr && esd->fde_list != nullptr)) &&
                           kam_section_names_seen(KAM_NAMES_EH_FRAME) && kam_is_elf(s->owner) &&
                           elf_object_of(s->owner) != nullptr
                       ? elf_object_of(s->owner)->eh_frame_section
                       : nullptr;
    if ((s->flags & KAM_SEC_RELOC) && s->reloc_count > 0 && s != eh &&
        !follow_section_relocs(st, s, hook))
      return false;
    // The compact unwind table of a kept code section is kept with it.
    if (esd != nullptr && elf_section_extra_of(esd).eh_frame_entry != nullptr) {
      auto* entry = static_cast<asection*>(elf_section_extra_of(esd).eh_frame_entry);
      if (!gc_marked(entry)) enqueue(st, entry);
    }
    if (eh != nullptr && esd != nullptr && esd->fde_list != nullptr) {
      auto found = st->eh_cookies.find(eh);
      if (found == st->eh_cookies.end()) {
        elf_reloc_walker opened{};
        if (!elf_gc_open_reloc_cookie(&opened, st->info, eh, &st->symbols)) return false;
        found = st->eh_cookies.emplace(eh, opened).first;
      }
      elf_reloc_walker& cookie = found->second;
      struct fde_follow {
        elf_gc_state* st;
        elf_slot::gc_reloc_target hook;
      } ff{st, hook};
      const bool ok = _kam_elf_gc_keep_fde_relocs(
          st->info, s, eh, hook, &cookie,
          [](void* d, asection* sec, elf_reloc_walker* c) {
            auto* f = static_cast<fde_follow*>(d);
            kam_set_error(KAM_E_OK);
            return follow_reloc(f->st, sec, f->hook, c, c->current);
          },
          &ff);
      if (!ok) return false;
    }
  }
  return true;
}

// Where the link keeps every table it reads, the relocations of the loaded
// sections of each input are read and kept before marking, file by file in
// the order they lie in: marking then follows each section's from memory,
// not from a page of its file met in the order the sections are marked (the
// ordinary pages of all the mapped inputs rarely stay in the address cache),
// and the relocation scan after it reads none of them again.  As after the
// scan, an input's view then goes (beyond the budget of views kept): the few
// later reads of its bytes go to its descriptor.  A table that is not one of
// the plain ones, or that does not read, is left to the pass that wants it,
// which says what is wrong.
void keep_input_relocs(kam_link_info* info, kam* obfd) {
  if (info->max_cache_size != ~uint64_t{0} || !_kam_elf_may_keep_memory(info)) return;
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!collectable_input(f, obfd)) continue;
    const kam_error_type saved = kam_current_error();
    const elf_reloc_file_facts facts = _kam_elf_reloc_file_facts(f, kam_readable_size(f));
    kam_set_error(saved);
    if (!facts.plain) continue;
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if ((s->flags & (KAM_SEC_ALLOC | KAM_SEC_RELOC)) == (KAM_SEC_ALLOC | KAM_SEC_RELOC) &&
          (s->flags & KAM_SEC_EXCLUDE) == 0 && s->reloc_count != 0)
        _kam_elf_keep_plain_relocs(f, info, s, facts);
    kam_cache_release_view(f);
  }
}

bool mark_from(elf_gc_state* st, asection* sec, elf_slot::gc_reloc_target hook) {
  enqueue(st, sec);
  return drain(st, hook);
}

// The mark hook of the second debug pass: only debugging sections are kept.
asection* debug_only_hook(asection* sec, kam_link_info*, Elf_Internal_Rela*,
                          kam_link_hash_entry* h, Elf_Internal_Sym* sym) {
  asection* t = nullptr;
  if (h != nullptr) {
    if (h->type == link_sym_defined || h->type == link_sym_weak_defined) t = h->def_section;
  } else if (sym != nullptr) {
    t = kam_elf_section_by_index(sec->owner, sym->st_shndx);
  }
  return t != nullptr && (t->flags & KAM_SEC_DEBUGGING) ? t : nullptr;
}

bool in_group(asection* s) {
  elf_section_record* esd = elf_section_of(s);
  return esd != nullptr && elf_section_group_of(esd).next_in_group != nullptr;
}
asection* linked_to(asection* s) {
  elf_section_record* esd = elf_section_of(s);
  return esd != nullptr ? elf_section_extra_of(esd).linked_to : nullptr;
}

bool mark_extras(elf_gc_state* st, kam* obfd, elf_slot::gc_reloc_target hook) {
  kam_link_info* info = st->info;
  // (Until a section's name starts with no dot, none is read here but for
  // debugging sections: a section's name lies in its file's string table.)
  const bool undotted_names = kam_section_names_seen(KAM_NAMES_UNDOTTED);
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!collectable_input(f, obfd)) continue;
    bool some_kept = false, fragment_seen = false, kept_debug = false;
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      if (s->flags & KAM_SEC_LINKER_CREATED) {
        set_gc_mark(s);
      } else if (!elf_linked_sections_seen) {
        // (No section has a linked-to one: only whether some section of
        // the file is kept is left to find, from its record once.)
        if (!some_kept && gc_marked(s) && (s->flags & KAM_SEC_ALLOC) &&
            elf_section_of(s)->this_hdr.sh_type != kShtNote)
          some_kept = true;
      } else if (gc_marked(s) && (s->flags & KAM_SEC_ALLOC) &&
                 elf_section_of(s)->this_hdr.sh_type != kShtNote) {
        some_kept = true;
      } else {
        // A section linked to a kept one is kept with it; the linker mark
        // stops a cycle of links.
        asection* hit = nullptr;
        for (asection* l = linked_to(s); l != nullptr && !kam_section_linker_mark(l);
             l = linked_to(l)) {
          if (gc_marked(l)) {
            hit = l;
            break;
          }
          kam_set_section_linker_mark(l, true);
        }
        for (asection* l = linked_to(s); l != nullptr && kam_section_linker_mark(l);
             l = linked_to(l))
          kam_set_section_linker_mark(l, false);
        if (hit != nullptr && !gc_marked(s) && !mark_from(st, s, hook)) return false;
      }
      if (!fragment_seen && (s->flags & KAM_SEC_DEBUGGING) &&
          strncmp(s->name, ".debug_line.", 12) == 0) {
        fragment_seen = true;
      } else if (undotted_names && s->name[0] == '_' &&
                 strcmp(s->name, "__patchable_function_entries") == 0 && linked_to(s) == nullptr) {
        report(info, "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n", f, s);
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
    }
    if (!some_kept) continue;
    constexpr flagword kUsed = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_RELOC;
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      if (s->flags & KAM_SEC_GROUP) {
        elf_section_record* esd = elf_section_of(s);
        asection* first = esd != nullptr ? elf_section_group_of(esd).next_in_group : nullptr;
        if (first == nullptr) continue;
        bool all_debug = true, none_used = true;
        asection* m = first;
        do {
          if (!(m->flags & KAM_SEC_DEBUGGING)) all_debug = false;
          if (m->flags & kUsed) none_used = false;
          m = elf_section_group_of(elf_section_of(m)).next_in_group;
        } while (m != nullptr && m != first);
        if (all_debug || none_used) {
          m = first;
          do {
            set_gc_mark(m);
            m = elf_section_group_of(elf_section_of(m)).next_in_group;
          } while (m != nullptr && m != first);
        }
      } else if (((s->flags & KAM_SEC_DEBUGGING) || !(s->flags & kUsed)) && !in_group(s) &&
                 linked_to(s) == nullptr) {
        set_gc_mark(s);
      }
      if (gc_marked(s) && (s->flags & KAM_SEC_DEBUGGING)) kept_debug = true;
    }
    if (fragment_seen) {
      // ".debug_line.NAME" goes with the code section NAME.  The unmarked
      // code sections are looked up by name for every proper tail of a
      // debugging section's name: a map lookup, not a search of every pair.
      std::unordered_map<std::string_view, asection*> dropped_code;
      for (asection* c = f->sections; c != nullptr; c = c->next)
        if ((c->flags & KAM_SEC_CODE) && !gc_marked(c)) dropped_code.emplace(c->name, c);
      if (!dropped_code.empty())
        for (asection* d = f->sections; d != nullptr; d = d->next) {
          if (!(d->flags & KAM_SEC_DEBUGGING) || !gc_marked(d)) continue;
          const std::string_view name(d->name);
          for (size_t cut = 1; cut < name.size(); cut++)
            if (dropped_code.count(name.substr(cut)) != 0) {
              d->section_state.gc_kept = 0;
              break;
            }
        }
    }
    if (kept_debug) {
      for (asection* s = f->sections; s != nullptr; s = s->next)
        if ((s->flags & KAM_SEC_DEBUGGING) && gc_marked(s)) st->work.push_back(s);
      if (!drain(st, debug_only_hook)) return false;
    }
  }
  return true;
}

elf_gc_state* g_pass = nullptr;  // the running collection, for the backend hooks

}  // namespace

bool _kam_elf_gc_mark_from_section(kam_link_info* info, asection* sec,
                                   elf_slot::gc_reloc_target mark_hook) {
  if (g_pass != nullptr && g_pass->info == info) return mark_from(g_pass, sec, mark_hook);
  elf_gc_state st{info, {}, {}, {}};
  return mark_from(&st, sec, mark_hook);
}

bool _kam_elf_gc_mark_extras(kam_link_info* info, void* mark_hook) {
  auto hook = reinterpret_cast<elf_slot::gc_reloc_target>(mark_hook);
  if (g_pass != nullptr && g_pass->info == info) return mark_extras(g_pass, info->output, hook);
  elf_gc_state st{info, {}, {}, {}};
  return mark_extras(&st, info->output, hook);
}

bool _kam_elf_gc_keep_listed_symbols(kam*, kam_link_info* info) {
  for (auto* n = static_cast<const kam_gc_root_name*>(info->gc_roots); n != nullptr; n = n->next) {
    kam_link_hash_entry* h = kam_link_symbol_find(info->hash, n->name, false, false, false);
    if (h == nullptr || (h->type != link_sym_defined && h->type != link_sym_weak_defined))
      continue;
    asection* s = h->def_section;
    if (s == nullptr || kam_is_abs_section(s) || kam_is_com_section(s) ||
        kam_is_und_section(s) || kam_is_ind_section(s))
      continue;
    s->flags |= KAM_SEC_KEEP;
  }
  return true;
}

bool _kam_elf_gc_keep_dynamic_ref(kam_link_hash_entry* bh, void* data) {
  auto* info = static_cast<kam_link_info*>(data);
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (!elf_entry_defined(h)) return true;
  if (h->bounds_symbol && !h->base.script_defined && info->start_stop_gc) return true;
  asection* s = h->base.def_section;
  if (s == nullptr) return true;
  const bool common_def = !h->def_in_regular && !h->def_in_shared;
  const unsigned vis = elf_entry_visibility(h);
  const bool exported = info->output_kind == kam_output_shared || info->gc_keep_exported ||
                        info->export_dynamic;
  if ((h->ref_shared && !h->made_local) ||
      ((h->def_in_regular || common_def) && vis != 1 && vis != 2 &&
       exported))
    s->flags |= KAM_SEC_KEEP;
  return true;
}

asection* _kam_elf_gc_mark_hook(asection* sec, kam_link_info* info, Elf_Internal_Rela* rel,
                                kam_link_hash_entry* h, Elf_Internal_Sym* sym) {
  return _kam_elf_gc_target_section(sec, info, rel, h, sym);
}

bool _kam_elf_gc_collect(kam* obfd, kam_link_info* info) {
  const elf_backend_data* bed = elf_backend_of(obfd);
  elf_link_table* table = elf_link_table_of(info);
  if (bed == nullptr || !elf_backend_flag(bed, ELF_BE_CAN_GC_SECTIONS) || table == nullptr) {
    _kam_report_error("warning: gc-sections option ignored");
    return true;
  }
  elf_gc_state st{info, {}, {}, {}};
  g_pass = &st;
  struct reset {
    ~reset() { g_pass = nullptr; }
  } reset_pass;
  keep_input_relocs(info, obfd);
  if (bed->gc_roots != nullptr && !bed->gc_roots(obfd, info)) return false;
  // Every .eh_frame is parsed first, so that marking can keep code only
  // through its FDEs.
  if (info->eh_frame_hdr_kind != 2) {
    for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
      // (A file that made no section named like ".eh_frame" has none.)
      if (!kam_is_elf(f) || elf_object_of(f) == nullptr || (f->file_flags & KAM_FILE_DYNAMIC) ||
          f->sections == nullptr ||
          f->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS ||
          !kam_file_section_names_seen(f, KAM_NAMES_EH_FRAME))
        continue;
      for (asection* s = f->sections; s != nullptr; s = s->next) {
        if (strcmp(s->name, ".eh_frame") != 0 || (s->flags & KAM_SEC_LINKER_CREATED)) continue;
        elf_reloc_walker cookie{};
        if (!elf_gc_open_reloc_cookie(&cookie, info, s, &st.symbols)) break;
        _kam_elf_scan_eh_frame(f, info, s, &cookie);
        if (s->section_state.info_kind == KAM_SEC_INFO_EH_FRAME)
          elf_object_of(f)->eh_frame_section = s;
        elf_gc_close_reloc_cookie(&cookie);
      }
    }
  }
  if (g_vtable_usage_made) {
    bool walk_ok = true;
    kam_link_walk_symbols(&table->base, elf_gc_spread_vtable_usage, &walk_ok);
    struct drop_state {
      kam_link_info* info;
      bool failed;
    } drop{info, false};
    kam_link_walk_symbols(
        &table->base,
        [](kam_link_hash_entry* h, void* d) {
          auto* st = static_cast<drop_state*>(d);
          if (elf_gc_drop_unused_vtentry_relocs(h, st->info)) return true;
          st->failed = true;
          return false;
        },
        &drop);
    if (drop.failed) return false;
  }
  if ((table->dynamic_sections_made || info->gc_keep_exported) &&
      bed->gc_mark_dynamic_refs != nullptr)
    kam_link_walk_symbols(&table->base, bed->gc_mark_dynamic_refs, info);
  const elf_slot::gc_reloc_target hook =
      bed->gc_reloc_target != nullptr ? bed->gc_reloc_target : _kam_elf_gc_mark_hook;
  st.backend_hook = hook;
  st.section_hook = bed->gc_section_reloc_target;
  const bool relocatable = kam_link_relocatable(info);
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!collectable_input(f, obfd)) continue;
    const bool retain = elf_object_of(f)->has_gnu_retain != 0;
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      if (gc_marked(s) || (s->flags & KAM_SEC_EXCLUDE)) continue;
      elf_section_record* esd = elf_section_of(s);
      if (esd == nullptr) continue;
      const uint32_t type = esd->this_hdr.sh_type;
      const bool root = (s->flags & KAM_SEC_KEEP) ||
                        (relocatable && (type == kShtInitArray || type == kShtFiniArray ||
                                         type == kShtPreinitArray)) ||
                        (type == kShtNote && elf_section_group_of(esd).next_in_group == nullptr &&
                         elf_section_extra_of(esd).linked_to == nullptr) ||
                        (retain && (esd->this_hdr.sh_flags & kShfGnuRetain));
      if (root && !mark_from(&st, s, hook)) return false;
    }
  }
  if (bed->gc_mark_more != nullptr &&
      !bed->gc_mark_more(info, reinterpret_cast<void*>(hook)))
    return false;
  for (kam* f = info->inputs; f != nullptr; f = next_input(f)) {
    if (!collectable_input(f, obfd)) continue;
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      if (s->flags & KAM_SEC_GROUP) {
        elf_section_record* esd = elf_section_of(s);
        asection* first = esd != nullptr ? elf_section_group_of(esd).next_in_group : nullptr;
        if (first != nullptr) s->section_state.gc_kept = first->section_state.gc_kept;
      }
      if (!gc_marked(s) && !(s->flags & KAM_SEC_EXCLUDE)) {
        s->flags |= KAM_SEC_EXCLUDE;
        if (info->print_gc_sections && s->size != 0)
          _kam_report_error("removing unused section '%pA' in file '%pB'", s, f);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Virtual-table usage.

namespace {

elf_vtable_usage* no_parent() { return nullptr; }
elf_link_hash_entry* all_ones_parent() {
  return reinterpret_cast<elf_link_hash_entry*>(~uintptr_t{0});
}
elf_vtable_usage* usage_of(elf_link_hash_entry* h) {
  return static_cast<elf_vtable_usage*>(elf_entry_rare(h).extra.vtable_info);
}
uint64_t slot_size(kam* abfd) {
  return uint64_t{1} << elf_backend_of(abfd)->class_info->log2_file_align;
}

}  // namespace

bool _kam_elf_gc_note_vtinherit(kam* abfd, asection* sec, kam_link_hash_entry* parent,
                                kam_vma offset) {
  elf_object_record* od = elf_object_of(abfd);
  const Elf_Internal_Shdr* symtab = &od->symtab_hdr;
  const uint64_t entsize = symtab->sh_entsize != 0 ? symtab->sh_entsize : 1;
  const uint64_t count = symtab->sh_size / entsize;
  const uint64_t first = od->bad_symtab ? 0 : std::min<uint64_t>(symtab->sh_info, count);
  elf_link_hash_entry* child = nullptr;
  for (uint64_t i = 0; od->sym_hashes != nullptr && i < count - first; i++) {
    elf_link_hash_entry* h = elf_entry_of(od->sym_hashes[i]);
    if (h != nullptr && elf_entry_defined(h) && h->base.def_section == sec &&
        h->base.def_value == offset) {
      child = h;
      break;
    }
  }
  if (child == nullptr) {
    _kam_report_error("%pB: %pA+%#lx: no symbol found for INHERIT", abfd, sec,
                      static_cast<unsigned long>(offset));
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (usage_of(child) == no_parent()) {
    elf_link_entry_rare* rare = elf_entry_rare_in(abfd, child);
    if (rare == nullptr) return false;
    rare->extra.vtable_info = kam_obj_alloc_zeroed(abfd, sizeof(elf_vtable_usage));
    if (rare->extra.vtable_info == nullptr) return false;
    g_vtable_usage_made = true;
  }
  usage_of(child)->parent = parent != nullptr ? elf_entry_of(parent) : all_ones_parent();
  return true;
}

namespace {
constexpr uint64_t kMaxVtableSlots = uint64_t{1} << 24;
}  // namespace

bool _kam_elf_gc_note_vtentry(kam* abfd, asection* sec, kam_link_hash_entry* bh, kam_vma addend) {
  if (bh == nullptr) {
    _kam_report_error("%pB: section '%pA': corrupt VTENTRY entry", abfd, sec);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (usage_of(h) == nullptr) {
    elf_link_entry_rare* rare = elf_entry_rare_in(abfd, h);
    if (rare == nullptr) return false;
    rare->extra.vtable_info = kam_obj_alloc_zeroed(abfd, sizeof(elf_vtable_usage));
    if (rare->extra.vtable_info == nullptr) return false;
    g_vtable_usage_made = true;
  }
  elf_vtable_usage* u = usage_of(h);
  const uint64_t slot = slot_size(abfd);
  if (addend >= u->size) {
    // Every step is checked: the addend comes from the file.
    uint64_t size;
    if (elf_entry_undefined(h) || addend >= h->size) {
      if (__builtin_add_overflow(addend, slot, &size)) {
        _kam_report_error("%pB: section '%pA': corrupt VTENTRY entry", abfd, sec);
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
    } else {
      size = h->size;
    }
    if (__builtin_add_overflow(size, slot - 1, &size)) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    size &= ~(slot - 1);
    // A table's slots are counted from the addend or the symbol's size,
    // both the file's word: past 2^24 of them (no compiler makes a table
    // of sixteen million virtual functions) the entry is taken as corrupt
    // rather than given an array of that size.
    if (size / slot >= kMaxVtableSlots) {
      _kam_report_error("%pB: section '%pA': corrupt VTENTRY entry", abfd, sec);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    const uint64_t bytes = size / slot + 1;
    auto* arr = static_cast<kam_byte*>(kam_obj_alloc_zeroed(abfd, bytes));
    if (arr == nullptr) return false;
    if (u->used != nullptr) memcpy(arr, u->used - 1, u->size / slot + 1);
    u->used = arr + 1;
    u->size = size;
  }
  u->used[addend / slot] = 1;
  return true;
}

bool elf_gc_spread_vtable_usage(kam_link_hash_entry* bh, void* okp) {
  (void)okp;
  // The chain up to the first table already handled, walked without
  // recursion; a cycle of parents ends the walk.
  std::vector<elf_link_hash_entry*> chain;
  for (elf_link_hash_entry* h = elf_entry_of(bh); h != nullptr;) {
    if (h->bounds_symbol || usage_of(h) == nullptr) break;
    elf_vtable_usage* u = usage_of(h);
    if (u->parent == nullptr || u->parent == all_ones_parent()) break;
    if (u->used != nullptr && u->used[-1] != 0) break;
    if (std::find(chain.begin(), chain.end(), h) != chain.end()) break;
    chain.push_back(h);
    if (chain.size() > (1u << 16)) break;
    h = u->parent;
  }
  for (size_t i = chain.size(); i-- > 0;) {
    elf_link_hash_entry* h = chain[i];
    elf_vtable_usage* u = usage_of(h);
    elf_vtable_usage* p = usage_of(u->parent);
    if (p == nullptr || u->parent->bounds_symbol) continue;
    if (u->used == nullptr) {
      u->used = p->used;
      u->size = p->size;
      continue;
    }
    u->used[-1] = 1;
    if (p->used == nullptr) continue;
    const uint64_t slot = slot_size(h->base.def_section != nullptr && elf_entry_defined(h)
                                        ? h->base.def_section->owner
                                        : u->parent->base.def_section->owner);
    // Only the slots both tables have.
    const uint64_t n = std::min(p->size, u->size) / slot;
    for (uint64_t k = 0; k < n; k++)
      if (p->used[k]) u->used[k] = 1;
  }
  return true;
}

bool elf_gc_drop_unused_vtentry_relocs(kam_link_hash_entry* bh, void* state) {
  auto* info = static_cast<kam_link_info*>(state);
  elf_link_hash_entry* h = elf_entry_of(bh);
  if (h->bounds_symbol || usage_of(h) == nullptr || usage_of(h)->parent == nullptr) return true;
  if (!elf_entry_defined(h)) {
    _kam_report_error("assertion fail: virtual table %s is not defined", h->base.root.string);
    return true;
  }
  asection* sec = h->base.def_section;
  if (sec == nullptr || sec->owner == nullptr || !(sec->flags & KAM_SEC_RELOC) ||
      sec->reloc_count == 0)
    return true;
  Elf_Internal_Rela* relocs =
      _kam_elf_load_relocs_with_info(sec->owner, info, sec, nullptr, nullptr, true);
  if (relocs == nullptr) return false;
  elf_vtable_usage* u = usage_of(h);
  const uint64_t slot = slot_size(sec->owner);
  const kam_vma lo = h->base.def_value;
  const kam_vma hi = lo + h->size;
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    Elf_Internal_Rela* r = &relocs[i];
    if (r->r_offset < lo || r->r_offset >= hi) continue;
    const kam_vma at = r->r_offset - lo;
    if (u->used != nullptr && at < u->size && u->used[at / slot]) continue;
    r->r_offset = 0;
    r->r_info = 0;
    r->r_addend = 0;
  }
  return true;
}
