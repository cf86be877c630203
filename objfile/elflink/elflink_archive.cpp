// Choosing the members of an archive for an ELF link: passes over the
// archive's symbol map that load a member when it defines a name the link
// still needs, repeated while loaded members add new undefined names.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "objfile/archive.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/plugin.h"

kam_link_hash_entry* _kam_elf_find_archive_symbol(kam* archive, kam_link_info* info,
                                                  const char* name, const kam_hashed_name* known) {
  kam_link_hash_entry* h = kam_link_symbol_find_known(info->hash, name, known, false, false, true);
  if (h != nullptr) return h;
  const char* at = strchr(name, '@');
  if (at != nullptr && at[1] == '@') {
    // "name@@ver" also stands for "name@ver" and for "name".
    const size_t len = strlen(name);
    const size_t first = static_cast<size_t>(at - name);
    char* copy = static_cast<char*>(kam_obj_alloc(archive, len + 1));
    if (copy == nullptr) return elf_archive_lookup_failed();
    memcpy(copy, name, first + 1);
    memcpy(copy + first + 1, at + 2, len - first - 1);
    h = kam_link_symbol_find(info->hash, copy, false, false, true);
    if (h == nullptr) {
      copy[first] = '\0';
      h = kam_link_symbol_find(info->hash, copy, false, false, true);
    }
    kam_obj_release(archive, copy);
    return h;
  }
  elf_link_table* table = elf_link_table_of(info);
  if (table != nullptr && table->first_hash != nullptr)
    elf_first_hash_add_name(archive, info, name, true);
  return nullptr;
}

namespace {

bool is_function_type(const elf_backend_data* bed, unsigned type) {
  if (type == STT_NOTYPE) return false;
  if (bed->is_code_type != nullptr) return bed->is_code_type(type);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// Whether the member at POSITION defines NAME as global data (not a
// function, not a common): only such a member replaces a common symbol.
bool member_defines_global_data(kam* archive, kam_link_info* info, uint64_t position,
                                const char* name) {
  kam* member = _kam_archive_member_at_offset(archive, position, info);
  if (member == nullptr) return false;
  // Intermediate code: the plug-in's symbols tell, through the object the
  // linker's host made for them.
  if (member->plugin_kind == 0 && member->lto_kind == lto_unknown)
    kam_plugin_linker_claims(member);
  if (member->plugin_kind == 1 || member->plugin_kind == 2) {
    member = kam_plugin_substitute(member);
    if (member == nullptr || !kam_is_elf(member)) return false;
  } else if (!kam_recognize_format(member, kam_kind_object) || !kam_is_elf(member) ||
             member->lto_kind == lto_ir_only) {
    return false;
  }
  elf_object_record* rec = elf_object_of(member);
  if (rec == nullptr || (member->file_flags & KAM_FILE_NO_SECTION_HEADERS) != 0) return false;
  const elf_backend_data* bed = elf_backend_of(member);
  const bool dynamic = (member->file_flags & KAM_FILE_DYNAMIC) != 0 && rec->dynsymtab_section != 0;
  // (A dynamic symbol table has the dynamic part made.)
  Elf_Internal_Shdr* hdr = dynamic ? &rec->dyn->dynsymtab_hdr : &rec->symtab_hdr;
  if (!dynamic && rec->symtab_section == 0) return false;
  const uint64_t count = kam_elf_symbol_count(hdr, bed->class_info);
  uint64_t first = rec->bad_symtab ? 0 : hdr->sh_info;
  if (first >= count) return false;
  std::unique_ptr<Elf_Internal_Sym, decltype(&free)> syms(
      kam_elf_get_elf_syms(member, hdr, count - first, first, nullptr, nullptr, nullptr), &free);
  if (syms == nullptr) return false;
  for (uint64_t i = 0; i < count - first; i++) {
    const Elf_Internal_Sym* s = &syms.get()[i];
    const char* sname =
        s->st_name <= UINT32_MAX ? kam_elf_string_at(member, hdr->sh_link, static_cast<unsigned>(s->st_name))
                                 : nullptr;
    if (sname == nullptr) return false;
    if (strcmp(sname, name) != 0) continue;
    const unsigned bind = elf_st_bind(s->st_info);
    const bool common = bed->is_common_definition != nullptr ? bed->is_common_definition(s)
                                                             : _kam_elf_symbol_in_common(s);
    return (bind == STB_GLOBAL || bind >= STB_GNU_UNIQUE) &&
           !is_function_type(bed, elf_st_type(s->st_info)) && s->st_shndx != SHN_UNDEF &&
           !common && (s->st_shndx < SHN_LORESERVE_INT || s->st_shndx >= SHN_ABS);
  }
  return false;
}

// Notes in W the bucket of its hash in TABLE as the table is now.
void note_bucket(const kam_hash_table* table, kam_hashed_name& w) {
  w.slot = kam_hash_slot(table, w.hash);
  w.slot_of = table->bucket_count;
}

}  // namespace

bool elf_link_add_archive_symbols(kam* archive, kam_link_info* info) {
  kam_archive_data* data = kam_archive_data_of(archive);
  if (!archive->has_index || data == nullptr) {
    // An archive of no members at all links as nothing; a first member
    // that cannot be read is a damaged archive.
    if (kam_open_next_member(archive, nullptr) == nullptr)
      return kam_current_error() == KAM_E_END_OF_ARCHIVE;
    kam_set_error(KAM_E_NO_INDEX);
    return false;
  }
  const uint64_t n = data->index_count;
  if (n == 0) return true;
  const kam_archive_index_entry* index = data->index;
  kam_link_symbol_table* generic = info->hash;
  elf_link_table* table = elf_link_table_of(info);
  const elf_backend_data* bed = kam_is_elf(archive) ? elf_backend_of(archive) : nullptr;
  auto lookup = bed != nullptr && bed->find_archive_member_symbol != nullptr
                    ? bed->find_archive_member_symbol
                    : _kam_elf_find_archive_symbol;
  const kam_link_callback_table* cb = info->callbacks;

  // One byte per map entry: settled, no more looking.  The entries still
  // unsettled are kept in order in `pending`, so that each pass looks only
  // at names the link may still need.
  std::unique_ptr<uint8_t, decltype(&free)> included(
      static_cast<uint8_t*>(kam_heap_alloc_zeroed(n)), &free);
  std::unique_ptr<uint64_t, decltype(&free)> pending(
      static_cast<uint64_t*>(kam_heap_alloc(n * sizeof(uint64_t))), &free);
  if (included == nullptr || pending == nullptr) return false;
  uint8_t* inc = included.get();
  uint64_t* pend = pending.get();
  uint64_t pending_count = n;
  for (uint64_t k = 0; k < n; k++) pend[k] = k;
  // Each name of the map is hashed once, for the archive: every pass (and
  // every pass of a group) looks the names still pending up again, and asks
  // for their buckets ahead of its turn (a link table of any size is mostly
  // out of the caches).
  kam_hash_table* names = &generic->table;
  kam_hashed_name* known = data->index_hashed_for == index ? data->index_hashes : nullptr;
  if (known == nullptr) {
    known = static_cast<kam_hashed_name*>(kam_obj_alloc(archive, n * sizeof(kam_hashed_name)));
    if (known == nullptr) return false;
    for (uint64_t k = 0; k < n; k++) {
      kam_hashed_name& w = known[k];
      w = kam_hashed_name{};
      if (index[k].name == nullptr) continue;
      w.hash = kam_hash_string(index[k].name, &w.length);
      note_bucket(names, w);
    }
    data->index_hashes = known;
    data->index_hashed_for = index;
  }
  constexpr uint64_t bucket_ahead = 16, entry_ahead = 8;

  bool loop;
  do {
    loop = false;
    bool have_last = false;
    uint64_t last = 0;
    for (uint64_t j = 0; j < pending_count; j++) {
      if (j + bucket_ahead < pending_count) {
        // (The bucket is noted again for the table as it is now: it grows
        // as members are loaded, and a group's later passes find it grown.)
        kam_hashed_name& w = known[pend[j + bucket_ahead]];
        if (w.slot_of != names->bucket_count) note_bucket(names, w);
        __builtin_prefetch(&names->buckets[w.slot]);
      }
      if (j + entry_ahead < pending_count) {
        const kam_hashed_name& w = known[pend[j + entry_ahead]];
        if (const kam_hash_entry* head =
                names->buckets[kam_hash_slot_found(names, w.hash, w.slot, w.slot_of)])
          __builtin_prefetch(head);
      }
      const uint64_t k = pend[j];
      if (inc[k]) continue;
      const kam_archive_index_entry* e = &index[k];
      if (have_last && e->file_offset == last) {
        inc[k] = 1;
        continue;
      }
      if (e->name == nullptr) {
        kam_set_error(KAM_E_BAD_ARCHIVE);
        return false;
      }
      kam_link_hash_entry* h = lookup(archive, info, e->name, &known[k]);
      if (h == elf_archive_lookup_failed()) return false;
      if (h == nullptr) continue;

      if (h->type == link_sym_undefined) {
        if (table != nullptr && h->symtab_index == -3) continue;
      } else if (h->type == link_sym_common) {
        if (!member_defines_global_data(archive, info, e->file_offset, e->name)) continue;
      } else {
        if (h->type != link_sym_weak_undefined) inc[k] = 1;
        if (table == nullptr || !elf_entry_of(h)->ref_regular || !elf_entry_of(h)->def_in_shared ||
            table->first_hash == nullptr)
          continue;
        auto* first = reinterpret_cast<elf_first_hash_entry*>(
            kam_hash_find(table->first_hash, e->name, false, false));
        if (first == nullptr || first->file != archive) continue;
      }

      // Load the member.
      kam* member = _kam_archive_member_at_offset(archive, e->file_offset, info);
      if (member == nullptr || !kam_recognize_format(member, kam_kind_object)) return false;
      kam_link_hash_entry* tail_before = generic->undefs_tail;
      kam* chosen = member;
      if (cb == nullptr || cb->on_archive_member == nullptr ||
          !cb->on_archive_member(info, member, e->name, &chosen))
        continue;
      if (chosen == nullptr) chosen = member;
      if (!chosen->target->add_link_symbols(chosen, info)) return false;
      if (generic->undefs_tail != tail_before) loop = true;
      for (uint64_t m = k;; m--) {
        inc[m] = 1;
        if (m == 0 || index[m - 1].file_offset != e->file_offset) break;
      }
      last = e->file_offset;
      have_last = true;
    }
    uint64_t kept = 0;
    for (uint64_t j = 0; j < pending_count; j++)
      if (!inc[pend[j]]) pend[kept++] = pend[j];
    pending_count = kept;
  } while (loop && pending_count != 0);
  return true;
}
