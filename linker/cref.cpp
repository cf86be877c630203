// The cross-reference table and the NOCROSSREFS checks.

#include "linker/cref.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/genlink.h"
#include "objfile/linkhash.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "support/alloc.h"

namespace {

// Records which files define, hold as common or mention each symbol name, then reads that record
// back for a sorted listing and for a search of relocations that cross between listed output
// sections. Names arrive through cref_note and cref_add_entry into one table shared by the whole
// file, and cref_checkpoint can put that table back to an earlier state. The printing and checking
// passes leave the table alone and look each name up again in the link hash. They read output
// sections, so they belong after sections have been placed.
constexpr int kFileColumn = 50;

// One file's part in a name: a definition, a common, or a reference.
struct cref_ref {
  // Links are indexes, not pointers, so they survive both growth of the vector and the whole-table
  // copy made by cref_checkpoint.
  int32_t next;    // index into refs, -1 ends the list (newest first)
  uint32_t entry;  // the name's entry
  kam* file;
  // One record covers all mentions of the name by the file, so several of these flags can be set
  // together; print_files then picks the strongest.
  bool defines;
  bool common;
  bool undefined;
};

struct cref_entry {
  std::string name;
  int32_t refs;  // newest first
};

// The members depend on each other by position: index maps a name to its place in entries, and
// entries and ref_slots both hold places in refs. Nothing may be erased or reordered in one
// without the others.
struct cref_table {
  std::vector<cref_entry> entries;
  std::vector<cref_ref> refs;
  std::unordered_map<std::string, uint32_t> index;
  // The ref of each (entry, file), by open addressing: indexes into refs,
  // -1 for a free slot; at most half full.  A name that many files use
  // (the TOC base, say) is found without walking its list.
  std::vector<int32_t> ref_slots;
};

// The caller keeps only the low bits. Aligned pointers have zeros there, and multiplying by an odd
// number leaves them zero, so the high bits are folded down at the end.
size_t ref_slot_hash(uint32_t entry, const kam* file) {
  uint64_t h = uint64_t{entry} * 0x9e3779b97f4a7c15u;
  h ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(file)) * 0xc2b2ae3d27d4eb4fu;
  return static_cast<size_t>(h ^ (h >> 29));
}

// The slot of (ENTRY, FILE): its ref's, or the free one where it goes.
size_t ref_slot(const cref_table& t, uint32_t entry, const kam* file) {
  // The size must be a power of two for the mask to work, and must not be zero: cref_add_entry
  // grows the slots before its first lookup.
  const size_t mask = t.ref_slots.size() - 1;
  size_t i = ref_slot_hash(entry, file) & mask;
  for (;;) {
    const int32_t r = t.ref_slots[i];
    // Records are never removed singly, so a free slot proves the pair is absent. Keeping the
    // slots at most half full guarantees that the loop meets one.
    if (r < 0 || (t.refs[r].entry == entry && t.refs[r].file == file)) return i;
    i = (i + 1) & mask;
  }
}

// Makes room for one more record and places the old ones again, since a new mask moves them. With
// 64 slots and 32 records the next one needs 2 * 33 = 66, so the size becomes 128.
void grow_ref_slots(cref_table& t) {
  size_t size = t.ref_slots.empty() ? 64 : t.ref_slots.size() * 2;
  while (size < 2 * (t.refs.size() + 1)) size *= 2;
  t.ref_slots.assign(size, -1);
  for (size_t r = 0; r < t.refs.size(); ++r)
    t.ref_slots[ref_slot(t, t.refs[r].entry, t.refs[r].file)] = static_cast<int32_t>(r);
}

// The table indexes its names with 32-bit numbers and its records with
// signed 32-bit links: past these it can hold no more (tests lower them).
constexpr size_t kMaxEntries = UINT32_MAX;
constexpr size_t kMaxRefs = INT32_MAX;
size_t max_entries = kMaxEntries;
size_t max_refs = kMaxRefs;

// Null until the first name is recorded; the listing and the checks take null to mean that there
// are no symbols.
std::unique_ptr<cref_table> table;
// The state before the as-needed library being loaded, when there was a
// table then.
std::unique_ptr<cref_table> snapshot;
// A null snapshot alone could not tell "there was no table then" from "no checkpoint is open".
bool snapshot_taken;

// A null file counts as not shared, which covers sections without an owner.
bool is_shared(const kam* f) { return f != nullptr && (f->file_flags & KAM_FILE_DYNAMIC) != 0; }

bool sym_defined(const kam_link_hash_entry* h) {
  return h->type == link_sym_defined || h->type == link_sym_weak_defined;
}

}  // namespace

// Finds or makes the entry for the name, then the record for this name and file, and sets one flag
// on it. Repeated calls for the same pair add flags but no second record. SECTION must not be
// null, as its flags are read.
void cref_add_entry(const char* name, kam* file, asection* section, kam_vma) {
  if (table == nullptr) {
    table.reset(new (std::nothrow) cref_table);
    if (table == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      msg_stderr("%X%P: kam_hash_table_init of cref table failed: %E\n");
      return;
    }
  }
  // The number offered is the place the new entry will take when it is pushed below, so the two
  // must stay in step.
  auto [it, added] = table->index.try_emplace(name, static_cast<uint32_t>(table->entries.size()));
  if (added) {
    if (table->entries.size() >= max_entries) {
      // Without this the index would keep a number that has no entry behind it, and a later lookup
      // of the name would read past the end.
      table->index.erase(it);
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      msg_stderr("%X%P: cref_hash_lookup failed: %E\n");
      return;
    }
    table->entries.push_back(cref_entry{name, -1});
  }
  cref_entry& e = table->entries[it->second];
  // Growing moves every slot, so it has to come before the lookup; the slot found next then stays
  // valid until the new record is stored in it.
  if (2 * (table->refs.size() + 1) > table->ref_slots.size()) grow_ref_slots(*table);
  const size_t slot = ref_slot(*table, it->second, file);
  int32_t r = table->ref_slots[slot];
  if (r < 0) {
    if (table->refs.size() >= max_refs) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      msg_stderr("%X%P: cref alloc failed: %E\n");
      return;
    }
    r = static_cast<int32_t>(table->refs.size());
    // The new record takes the old list head as its successor and becomes the head, which gives
    // the newest-first order.
    table->refs.push_back(cref_ref{e.refs, it->second, file, false, false, false});
    e.refs = r;
    table->ref_slots[slot] = r;
  }
  cref_ref& ref = table->refs[r];
  // A section that merely carries KAM_SEC_COMMON counts as common too, so it must be tested before
  // falling through to a definition.
  if (kam_is_und_section(section))
    ref.undefined = true;
  else if (kam_is_com_section(section) || (section->flags & KAM_SEC_COMMON) != 0)
    ref.common = true;
  else
    ref.defines = true;
}

bool cref_checkpoint(kam*, int action) {
  switch (action) {
    case 0:
      snapshot_taken = true;
      // A full copy, of which one is held at a time: a second checkpoint replaces the first.
      snapshot = table != nullptr ? std::make_unique<cref_table>(*table) : nullptr;
      return true;
    // Restoring with no checkpoint open leaves the table as it is.
    case 1:
      // Without a table before, the one made while loading goes.
      if (snapshot_taken) table = std::move(snapshot);
      snapshot.reset();
      snapshot_taken = false;
      return true;
    case 2:
      snapshot.reset();
      snapshot_taken = false;
      return true;
    default:
      return false;
  }
}

bool cref_note(kam_link_hash_entry* h, kam* abfd, asection* sec, kam_vma value) {
  // Tested before the checkpoint case, so when nothing is being recorded no snapshots are copied
  // either.
  if (!link_args.cref && lang_nocrossref_list == nullptr) return true;
  if (h == nullptr) return cref_checkpoint(abfd, static_cast<int>(value));
  cref_add_entry(h->root.string, abfd, sec, value);
  return true;
}

namespace {

// LEN is the column the caller has already reached. After "main" and a space it is 5, so 45 spaces
// follow; a name past the column gets its first file with no padding. Later files start at column
// 0 and are padded in full.
void print_files(FILE* fp, const cref_entry& e, int len) {
  // Definitions, then commons, then the rest; each group newest first.
  for (int group = 0; group < 3; ++group) {
    for (int32_t r = e.refs; r >= 0; r = table->refs[r].next) {
      const cref_ref& ref = table->refs[r];
      // A file that both defines and refers to the name is shown once, among the definitions.
      const int kind = ref.defines ? 0 : ref.common ? 1 : 2;
      if (kind != group) continue;
      while (len < kFileColumn) {
        fputc(' ', fp);
        ++len;
      }
      msg_file(fp, "%pB\n", ref.file);
      len = 0;
    }
  }
  // LEN returns to 0 only when a file has been printed, so the name needs at least one record.
  LANG_ASSERT(len == 0);
}

}  // namespace

void cref_print_table(FILE* fp) {
  fputs("\nCross Reference Table\n\n", fp);
  fputs("Symbol", fp);
  for (int len = 6; len < kFileColumn; ++len) fputc(' ', fp);
  fputs("File\n", fp);
  if (table == nullptr) {
    fputs("No symbols\n", fp);
    return;
  }
  // The entry pointers stay good because nothing is added to the table while it is printed.
  struct shown {
    const cref_entry* entry;
    std::string demangled;
  };
  std::vector<shown> list;
  list.reserve(table->entries.size());
  for (const cref_entry& e : table->entries) {
    // The result is heap memory to be freed here, or null when the name does not demangle; then
    // the raw name serves for sorting and printing.
    char* d = kam_demangle_symbol_name(link_info.output, e.name.c_str(), 3);
    list.push_back(shown{&e, d != nullptr ? d : e.name});
    free(d);
  }
  const bool demangled = link_args.demangling;
  std::sort(list.begin(), list.end(), [demangled](const shown& a, const shown& b) {
    const char* x = demangled ? a.demangled.c_str() : a.entry->name.c_str();
    const char* y = demangled ? b.demangled.c_str() : b.entry->name.c_str();
    return strcmp(x, y) < 0;
  });
  for (const shown& s : list) {
    const cref_entry& e = *s.entry;
    kam_link_hash_entry* h =
        link_info.hash != nullptr
            ? kam_link_symbol_find(link_info.hash, e.name.c_str(), false, false, true)
            : nullptr;
    // A missing name is reported but still listed.
    if (h == nullptr) {
      msg_stderr("%P: symbol `%pT' missing from main hash table\n", e.name.c_str());
    } else if (h->type == link_sym_defined) {
      if (h->def_section->output_section == nullptr) continue;
      // A symbol defined by a shared library is listed only if some file that is not shared
      // mentions it; otherwise the library's own symbols would flood the table.
      if (is_shared(h->def_section->owner)) {
        bool regular_ref = false;
        for (int32_t r = e.refs; r >= 0; r = table->refs[r].next)
          if (!is_shared(table->refs[r].file)) regular_ref = true;
        if (!regular_ref) continue;
      }
    }
    const char* name = demangled ? s.demangled.c_str() : e.name.c_str();
    fprintf(fp, "%s ", name);
    print_files(fp, e, static_cast<int>(strlen(name)) + 1);
  }
}

// --- NOCROSSREFS ------------------------------------------------------------------------

namespace {

// With only_first, just the first name counts as the defining section. For a list of A and B,
// symbols defined in A are then checked against references from B, but not the other way round.
bool name_in_list(const lang_nocrossref_type* n, const char* name) {
  for (const lang_name_list* l = n->names; l != nullptr; l = l->next) {
    if (strcmp(l->name, name) == 0) return true;
    if (n->only_first) break;
  }
  return false;
}

void read_symbols(kam* file) {
  if (!kam_link_fetch_symbol_table(file))
    msg_stderr("%F%P: %pB: could not read symbols: %E\n", file);
}

// Reports the relocations of FILE's sections in other listed output
// sections that reach the symbol NAME (NULL: a section symbol) of DEFSEC.
void check_refs(const char* name, bool global, asection* defsec, kam* file,
                const lang_nocrossref_type* list) {
  // The symbols come first because the relocations below are read against file->out_symbols.
  read_symbols(file);
  const char* defname = defsec->output_section->name;
  std::vector<arelent*> relocs;
  for (asection* s = file->sections; s != nullptr; s = s->next) {
    asection* out = s->output_section;
    if (out == nullptr) continue;
    // References inside one output section are allowed; sections are compared by output name.
    if (strcmp(out->name, defname) == 0) continue;
    bool listed = false;
    // The whole list is searched here, even when only_first limits the defining side.
    for (const lang_name_list* l = list->names; l != nullptr; l = l->next)
      if (strcmp(l->name, out->name) == 0) listed = true;
    if (!listed) continue;
    const long bytes = kam_reloc_vector_size(file, s);
    if (bytes < 0) msg_stderr("%F%P: %pB: could not read relocs: %E\n", file);
    if (bytes == 0) continue;
    // The byte size covers an array of pointers: 40 bytes with 8-byte pointers give 5, plus one
    // spare that stays null and ends the loop below.
    relocs.assign(static_cast<size_t>(bytes) / sizeof(arelent*) + 1, nullptr);
    const long count = kam_read_section_relocs(file, s, relocs.data(), file->out_symbols);
    if (count < 0) msg_stderr("%F%P: %pB: could not read relocs: %E\n", file);
    for (long k = 0; k < count && relocs[k] != nullptr; ++k) {
      const arelent* r = relocs[k];
      if (r->symbol_slot == nullptr || *r->symbol_slot == nullptr) continue;
      const asymbol* sym = *r->symbol_slot;
      // A global is matched by name, since each file has its own symbol for it. Local names can
      // repeat, so a local must also lie in the defining section itself.
      bool match;
      if (global)
        match = kam_is_und_section(sym->section) || kam_is_com_section(sym->section) ||
                (sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK)) != 0;
      else
        match = (sym->flags & (KAM_SYM_LOCAL | KAM_SYM_SECTION_SYM)) != 0 &&
                sym->section == defsec;
      if (!match) continue;
      // With a null name only section symbols pass; otherwise the names must be equal.
      if (name != nullptr ? sym->name == nullptr || strcmp(sym->name, name) != 0
                          : (sym->flags & KAM_SYM_SECTION_SYM) == 0)
        continue;
      msg_stderr("%X%P: %H: prohibited cross reference from %s to `%pT' in %s\n", file, s,
                 r->address, out->name, sym->name, defname);
    }
  }
}

}  // namespace

// Works in two passes: recorded names against every file that mentions them, then each file's
// local and section symbols against that same file, as no other file can refer to them.
void nocross_check_all() {
  if (table == nullptr) return;
  for (const cref_entry& e : table->entries) {
    kam_link_hash_entry* h =
        kam_link_symbol_find(link_info.hash, e.name.c_str(), false, false, true);
    if (h == nullptr) {
      msg_stderr("%P: symbol `%pT' missing from main hash table\n", e.name.c_str());
      continue;
    }
    if (!sym_defined(h) || h->def_section->output_section == nullptr) continue;
    const char* defname = h->def_section->output_section->name;
    for (const lang_nocrossref_type* n = lang_nocrossref_list; n != nullptr; n = n->next) {
      if (!name_in_list(n, defname)) continue;
      for (int32_t r = e.refs; r >= 0; r = table->refs[r].next)
        check_refs(h->root.string, true, h->def_section, table->refs[r].file, n);
    }
  }
  // References to local symbols and to sections.
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    kam* file = f->the_kam;
    if (file == nullptr) continue;
    read_symbols(file);
    for (uint32_t k = 0; k < file->out_symbol_count; ++k) {
      asymbol* sym = file->out_symbols[k];
      if (sym == nullptr) continue;
      // Globals were handled by the first pass and would be reported twice.
      if ((sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_WARNING | KAM_SYM_INDIRECT | KAM_SYM_FILE)) != 0)
        continue;
      if ((sym->flags & (KAM_SYM_LOCAL | KAM_SYM_SECTION_SYM)) == 0) continue;
      asection* out = sym->section != nullptr ? sym->section->output_section : nullptr;
      if (out == nullptr) continue;
      for (const lang_nocrossref_type* n = lang_nocrossref_list; n != nullptr; n = n->next) {
        if (!name_in_list(n, out->name)) continue;
        const bool section_symbol = (sym->flags & KAM_SYM_SECTION_SYM) != 0;
        check_refs(section_symbol ? nullptr : sym->name, false, sym->section, file, n);
      }
    }
  }
}

void cref_reset_for_tests() {
  table.reset();
  snapshot.reset();
  snapshot_taken = false;
  max_entries = kMaxEntries;
  max_refs = kMaxRefs;
}

void cref_limit_for_tests(size_t entries, size_t refs) {
  max_entries = entries;
  max_refs = refs;
}
