// COMDAT groups and linkonce sections: the first copy of a group (by group
// name) or of a ".gnu.linkonce." section (by key) is kept and later copies
// are discarded; a single-member group and a linkonce section stand for
// the same code when their symbols match.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/section.h"

namespace {

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}
bool is_plugin(const kam* f) { return f != nullptr && (f->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0; }
bool is_group(const asection* s) { return (s->flags & KAM_SEC_GROUP) != 0; }
// The group section's own link leads to its first member, and from there the members' links form a
// ring. Null when the section has no ELF record.
asection* first_member(const asection* group) {
  const elf_section_record* es = elf_section_of(group);
  return es != nullptr ? elf_section_group_of(es).next_in_group : nullptr;
}
// A member whose link leads back to itself is alone in its ring.
bool single_member(const asection* member) {
  return member != nullptr && elf_section_of(member) != nullptr &&
         elf_section_group_of(elf_section_of(member)).next_in_group == member;
}
void fatal_table_failure(kam_link_info* info) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error("%F%P: already_linked_table: %E\n");
}

// The bucket table of ABFD's symbols: the one kept in its record, or a new
// one (kept when KEEP, else handed to the caller through OWNED).
elf_symbol_buckets* buckets_of(kam* abfd, bool keep, std::unique_ptr<elf_symbol_buckets, decltype(&free)>* owned) {
  // The caller must have checked that the record exists. A table already cached is returned
  // whatever KEEP says, and OWNED then stays empty; otherwise the result lives only as long as
  // OWNED does.
  elf_object_record* rec = elf_object_of(abfd);
  if (rec->symbuf != nullptr) return static_cast<elf_symbol_buckets*>(rec->symbuf);
  const uint64_t count = kam_elf_symbol_count(&rec->symtab_hdr, elf_backend_of(abfd)->class_info);
  std::unique_ptr<Elf_Internal_Sym, decltype(&free)> syms(
      kam_elf_get_elf_syms(abfd, &rec->symtab_hdr, count, 0, nullptr, nullptr, nullptr), &free);
  if (syms == nullptr) return nullptr;
  elf_symbol_buckets* table = elf_build_symbol_buckets(count, syms.get());
  if (table == nullptr) return nullptr;
  if (keep)
    rec->symbuf = table;
  else
    owned->reset(table);
  return table;
}

// A binary search, so the buckets must be in ascending section index. With buckets for sections 2,
// 5 and 9, a search for 7 tries 5, then 9, and ends with null: no bucket for that section.
const elf_symbol_bucket* bucket_for(const elf_symbol_buckets* t, uint32_t shndx) {
  uint64_t lo = 0, hi = t->bucket_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (t->buckets[mid].shndx < shndx)
      lo = mid + 1;
    else if (t->buckets[mid].shndx > shndx)
      hi = mid;
    else
      return &t->buckets[mid];
  }
  return nullptr;
}

// The named symbols of SEC's bucket, sorted by name; false when a name
// cannot be read.
bool collect_named(kam* abfd, const elf_symbol_bucket* b, bool ignore_section_syms,
                   std::vector<elf_named_symbol>* out) {
  const Elf_Internal_Shdr& symtab = elf_object_of(abfd)->symtab_hdr;
  for (uint64_t i = 0; i < b->count; i++) {
    const elf_symbol_bucket_record* r = &b->first[i];
    if (ignore_section_syms && elf_st_type(r->st_info) == STT_SECTION) continue;
    // A name offset over 32 bits would be cut short by the cast and name some other string, so it
    // counts as unreadable.
    const char* name =
        r->name <= UINT32_MAX ? kam_elf_string_at(abfd, symtab.sh_link, static_cast<unsigned>(r->name)) : nullptr;
    if (name == nullptr) return false;
    out->push_back({r, name});
  }
  // Two files may list the same symbols in different orders; sorting lets the caller compare them
  // pair by pair.
  qsort(out->data(), out->size(), sizeof(elf_named_symbol), elf_symbol_name_compare);
  return true;
}

}  // namespace

// Compares names, st_info and st_other, but not symbol values or section contents. Whatever cannot
// be read or compared gives false, so a doubtful pair is treated as different code. INFO may be
// null; the tables are then not cached.
bool elf_link_sections_have_same_symbols(asection* sec1, asection* sec2, kam_link_info* info) {
  kam* bfd1 = sec1->owner;
  kam* bfd2 = sec2->owner;
  if (!kam_is_elf(bfd1) || !kam_is_elf(bfd2) || elf_object_of(bfd1) == nullptr ||
      elf_object_of(bfd2) == nullptr)
    return false;
  const elf_section_record* es1 = elf_section_of(sec1);
  const elf_section_record* es2 = elf_section_of(sec2);
  if (es1 == nullptr || es2 == nullptr || es1->this_hdr.sh_type != es2->this_hdr.sh_type)
    return false;
  const uint32_t shndx1 = es1->this_idx;
  const uint32_t shndx2 = es2->this_idx;
  if (shndx1 == SHN_BAD || shndx2 == SHN_BAD) return false;
  const elf_object_record* r1 = elf_object_of(bfd1);
  const elf_object_record* r2 = elf_object_of(bfd2);
  if (r1->symtab_section == 0 || r2->symtab_section == 0 ||
      r1->symtab_hdr.sh_size < elf_backend_of(bfd1)->class_info->sym_size ||
      r2->symtab_hdr.sh_size < elf_backend_of(bfd2)->class_info->sym_size)
    return false;
  // Section symbols count only when SEC1 is debugging data and both sections agree on SHF_GROUP. A
  // group member set against a linkonce section normally differs in that flag, and its section
  // symbols are left out.
  const bool ignore_section_syms =
      !((sec1->flags & KAM_SEC_DEBUGGING) != 0 &&
        (es1->this_hdr.sh_flags & SHF_GROUP) == (es2->this_hdr.sh_flags & SHF_GROUP));

  const bool keep = info != nullptr && !info->reduce_memory;
  // These owners must outlive the comparison below, since the named symbols point at records
  // inside the tables.
  std::unique_ptr<elf_symbol_buckets, decltype(&free)> own1(nullptr, &free), own2(nullptr, &free);
  const elf_symbol_buckets* t1 = buckets_of(bfd1, keep, &own1);
  if (t1 == nullptr) return false;
  const elf_symbol_buckets* t2 = buckets_of(bfd2, keep, &own2);
  if (t2 == nullptr) return false;

  const elf_symbol_bucket* b1 = bucket_for(t1, shndx1);
  const elf_symbol_bucket* b2 = bucket_for(t2, shndx2);
  if (b1 == nullptr || b2 == nullptr) return false;
  std::vector<elf_named_symbol> n1, n2;
  if (!collect_named(bfd1, b1, ignore_section_syms, &n1) ||
      !collect_named(bfd2, b2, ignore_section_syms, &n2))
    return false;
  // Two sections with no named symbols left give no evidence of being the same code, so they do
  // not match.
  if (n1.empty() || n1.size() != n2.size()) return false;
  for (size_t i = 0; i < n1.size(); i++) {
    const auto* a = static_cast<const elf_symbol_bucket_record*>(n1[i].symbol);
    const auto* b = static_cast<const elf_symbol_bucket_record*>(n2[i].symbol);
    if (a->st_info != b->st_info || a->st_other != b->st_other ||
        strcmp(n1[i].name, n2[i].name) != 0)
      return false;
  }
  return true;
}

namespace {

// The work of _kam_elf_resolve_duplicate_section for a link-once section
// (a group or a linkonce-named one).
[[gnu::noinline]] bool resolve_link_once_section(kam* abfd, asection* sec, kam_link_info* info) {
  // Already dropped, for instance as a member of a group that lost to an earlier copy; there is
  // nothing more to decide.
  if (sec->output_section != nullptr && kam_is_abs_section(sec->output_section)) return false;
  const elf_section_record* es = elf_section_of(sec);
  // A group member stands or falls with its group section, not by its own name.
  if (!is_group(sec) && es != nullptr && elf_section_group_of(es).group_section != nullptr)
    return false;

  // The key.
  const char* name = sec->name;
  const char* key = name;
  if (is_group(sec)) {
    asection* first = first_member(sec);
    if (first != nullptr && elf_section_group_of(elf_section_of(first)).group_name != nullptr)
      key = elf_section_group_of(elf_section_of(first)).group_name;
  } else if (starts_with(name, ".gnu.linkonce.")) {
    // The key starts after the kind letter: ".gnu.linkonce.t.foo" gives "foo", the same key as a
    // group named "foo", so both land in one table entry. With no further dot the whole section
    // name stays the key.
    const char* p = strchr(name + strlen(".gnu.linkonce."), '.');
    if (p != nullptr) key = p + 1;
  }

  kam_duplicate_section_entry* entry = _kam_duplicate_table_lookup(key);
  if (entry == nullptr) {
    fatal_table_failure(info);
    return false;
  }

  for (kam_duplicate_section_node* l = entry->kept; l != nullptr; l = l->next) {
    asection* ls = l->section;
    const bool same_kind = is_group(ls) == is_group(sec);
    // Groups under one key are copies as they stand, but linkonce sections need equal full names,
    // because ".gnu.linkonce.t.foo" and ".gnu.linkonce.r.foo" share the key "foo". A plug-in's
    // dummy file on either side matches any kind.
    if ((same_kind && (is_group(sec) || strcmp(ls->name, name) == 0)) || is_plugin(ls->owner) ||
        is_plugin(abfd)) {
      if (!is_group(sec) && same_kind) return _kam_settle_duplicate_section(sec, l, info);
      if (!_kam_settle_duplicate_section(sec, l, info)) return false;
      if (is_group(sec)) {
        asection* first = first_member(sec);
        asection* s = first;
        // The members must go along with their group. Each notes the kept group section, not its
        // own counterpart, which is looked for later when a survivor is asked for. The guard ends
        // the walk if a damaged ring does not lead back to the first member.
        for (uint32_t guard = 0; s != nullptr && guard < (1u << 24); guard++) {
          s->output_section = kam_abs_section();
          kam_section_rare* rare = kam_section_rare_for(s);
          if (rare == nullptr) return false;
          rare->kept_section = ls;
          s = elf_section_group_of(elf_section_of(s)).next_in_group;
          if (s == first) break;
        }
      }
      return true;
    }
  }

  // No copy of the same kind yet: a single-member group and a linkonce
  // section with the same symbols are copies of each other.
  if (is_group(sec)) {
    asection* first = first_member(sec);
    if (single_member(first)) {
      for (kam_duplicate_section_node* l = entry->kept; l != nullptr; l = l->next) {
        if (!is_group(l->section) && elf_link_sections_have_same_symbols(l->section, first, info)) {
          // Both the lone member and the group section go, but only the member notes a survivor.
          first->output_section = kam_abs_section();
          kam_section_rare* rare = kam_section_rare_for(first);
          if (rare == nullptr) return false;
          rare->kept_section = l->section;
          sec->output_section = kam_abs_section();
          break;
        }
      }
    }
  } else {
    for (kam_duplicate_section_node* l = entry->kept; l != nullptr; l = l->next) {
      if (!is_group(l->section)) continue;
      asection* first = first_member(l->section);
      if (single_member(first) && elf_link_sections_have_same_symbols(first, sec, info)) {
        sec->output_section = kam_abs_section();
        kam_section_rare* rare = kam_section_rare_for(sec);
        if (rare == nullptr) return false;
        // The note names the member itself rather than its group, so no search through the group
        // is needed later.
        rare->kept_section = first;
        break;
      }
    }
    // The read-only part of a linkonce function goes with its text part.
    if (starts_with(name, ".gnu.linkonce.r.")) {
      for (kam_duplicate_section_node* l = entry->kept; l != nullptr; l = l->next) {
        if (!is_group(l->section) && starts_with(l->section->name, ".gnu.linkonce.t.")) {
          // With ".gnu.linkonce.t.foo" recorded from another file, this file's
          // ".gnu.linkonce.r.foo" goes too; when both come from this file it stays. No survivor is
          // noted here.
          if (l->section->owner != abfd) sec->output_section = kam_abs_section();
          break;
        }
      }
    }
  }

  // A section just dropped in favour of the other kind is recorded as well, so that later copies
  // of its own kind find it. Survivor notes can therefore form a chain.
  if (!_kam_duplicate_table_record(entry, sec)) fatal_table_failure(info);
  return sec->output_section != nullptr && kam_is_abs_section(sec->output_section);
}

}  // namespace

// Every input section comes here; only link-once ones have anything to do.
bool _kam_elf_resolve_duplicate_section(kam* abfd, asection* sec, kam_link_info* info) {
  if ((sec->flags & KAM_SEC_LINK_ONCE) == 0) return false;
  return resolve_link_once_section(abfd, sec, info);
}

asection* _kam_elf_find_surviving_section(asection* sec, kam_link_info* info) {
  // The note may name a whole group, a single section, or one that was itself dropped; the steps
  // below narrow it to one final section.
  asection* kept = kam_section_rare_of(sec).kept_section;
  if (kept == nullptr) return nullptr;
  if (is_group(kept)) {
    asection* first = first_member(kept);
    asection* found = nullptr;
    asection* s = first;
    for (uint32_t guard = 0; s != nullptr && guard < (1u << 24); guard++) {
      if (elf_link_sections_have_same_symbols(s, sec, info)) {
        found = s;
        break;
      }
      s = elf_section_group_of(elf_section_of(s)).next_in_group;
      if (s == first) break;
    }
    if (found == nullptr) {
      // Clearing the note makes later calls for this section answer null at once.
      if (sec->rare != nullptr) sec->rare->kept_section = nullptr;
      return nullptr;
    }
    kept = found;
  }
  // A nonzero rawsize is the size before editing, so input sizes are compared: a kept section
  // edited from 64 to 48 bytes still matches an unedited one of 64.
  const kam_size_type kept_size = kept->rawsize != 0 ? kept->rawsize : kept->size;
  const kam_size_type size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  if (kept_size != size) {
    if (sec->rare != nullptr) sec->rare->kept_section = nullptr;
    return nullptr;
  }
  // Follows the chain to a section with no note of its own; the guard stops a chain that loops.
  // The end is stored below, so the next call starts from it.
  for (uint32_t guard = 0; kam_section_rare_of(kept).kept_section != nullptr && guard < (1u << 16);
       guard++)
    kept = kam_section_rare_of(kept).kept_section;
  kam_section_rare* rare = kam_section_rare_for(sec);
  if (rare == nullptr) return nullptr;
  rare->kept_section = kept;
  return kept;
}

// Tells how to treat references from SEC to discarded sections. Debugging data has them resolved
// as if the target were kept, with no complaint.
unsigned _kam_elf_discarded_ref_policy(asection* sec) {
  if ((sec->flags & KAM_SEC_DEBUGGING) != 0) return kam_discarded_pretend_kept;
  const char* name = sec->name;
  // (The names below differ from most in their second letter.)
  const bool maybe = name[0] == '.' && (name[1] == 'e' || name[1] == 's' || name[1] == 'g');
  // Zero asks for neither a complaint nor a pretended target. A name added here must also pass the
  // second-letter test above, or it is not compared at all.
  if (maybe && (strcmp(name, ".eh_frame") == 0 || strcmp(name, ".sframe") == 0 ||
                strcmp(name, ".gcc_except_table") == 0))
    return 0;
  // The ten characters include the final dot, so ".eh_frame.foo" passes but ".eh_frame_hdr" does
  // not; the backend must also allow such subsections.
  if (maybe && sec->owner != nullptr && strncmp(name, ".eh_frame.", 10) == 0) {
    const elf_backend_data* bed = elf_backend_of(sec->owner);
    if (bed != nullptr && bed->eh_frame_subsections) return 0;
  }
  return kam_discarded_complain | kam_discarded_pretend_kept;
}
