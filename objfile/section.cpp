// Sections of a file: creation, lookup, renaming, iteration and contents.

#include "objfile/section.h"

#include <cstdlib>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/symbol.h"
#include "objfile/compress.h"
#include "objfile/elf/elf_records.h"
#include "objfile/plugin.h"
#include "objfile/services.h"
#include "support/chunk_pool.h"

// ---------------------------------------------------------------------------
// The special sections and their symbols.

extern asymbol kam_special_symbols[4];

namespace {

// Their rare fields: each holds the section's symbol, so that the symbol
// slot of a special section lies where every section's does.
constexpr kam_section_rare make_special_rare(uint32_t id) {
  kam_section_rare r{};
  r.symbol = &kam_special_symbols[id];
  return r;
}

kam_section_rare special_rares[4] = {
    make_special_rare(0),
    make_special_rare(1),
    make_special_rare(2),
    make_special_rare(3),
};

constexpr asection make_special(const char* name, uint32_t id, flagword flags) {
  asection s{};
  s.name = name;
  s.id = id;
  s.flags = flags;
  s.section_state.gc_kept = 1;
  s.output_section = &kam_special_sections[id];
  s.rare = &special_rares[id];
  return s;
}

constexpr asymbol make_special_symbol(const char* name, uint32_t id) {
  asymbol s{};
  s.name = name;
  s.flags = KAM_SYM_SECTION_SYM;
  s.section = &kam_special_sections[id];
  return s;
}

}  // namespace

asymbol kam_special_symbols[4] = {
    make_special_symbol("*COM*", 0),
    make_special_symbol("*UND*", 1),
    make_special_symbol("*ABS*", 2),
    make_special_symbol("*IND*", 3),
};

asection kam_special_sections[4] = {
    make_special("*COM*", 0, KAM_SEC_COMMON),
    make_special("*UND*", 1, 0),
    make_special("*ABS*", 2, 0),
    make_special("*IND*", 3, 0),
};

namespace {
// The rare fields of the sections of no file other than the special ones
// (which have theirs above): a test's own record.  Process-wide, like the
// section numbers below; made on first use, freed by
// _kam_release_loose_section_records.
chunk_pool* loose_rares = nullptr;

void* new_loose_rare() {
  if (loose_rares == nullptr) loose_rares = chunk_pool_create();
  void* block = loose_rares != nullptr ? chunk_pool_alloc(loose_rares, sizeof(kam_section_rare))
                                       : nullptr;
  if (block == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  memset(block, 0, sizeof(kam_section_rare));
  return block;
}
}  // namespace

kam_section_rare* kam_section_rare_for(asection* sec) {
  if (sec->rare != nullptr) return sec->rare;
  void* block = sec->owner != nullptr ? kam_obj_alloc_zeroed(sec->owner, sizeof(kam_section_rare))
                                      : new_loose_rare();
  sec->rare = static_cast<kam_section_rare*>(block);
  return sec->rare;
}

void _kam_release_loose_section_records() {
  if (loose_rares != nullptr) chunk_pool_destroy(loose_rares);
  loose_rares = nullptr;
}

bool kam_opd_section_made = false;
uint32_t kam_section_names_made = 0;

namespace {

// The number of the bit of a name's class in `section_name_marks`: from its
// first three characters A, B, C (fewer for a shorter name: the characters
// past its NUL count as 0), mixed by a multiplication whose top bits tell
// the usual families of input names (".te", ".da", ".de", ".no", ".ll",
// ...) apart from the names a link asks every input for (".op", ".ct",
// ".st", ".gn", ...).
inline uint32_t mark_index_of(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t key = a | (b << 8) | (c << 16);
  return (key * 0x85ebca6bu) >> 26;
}

uint32_t name_mark_index(const char* name) {
  const uint32_t a = static_cast<unsigned char>(name[0]);
  const uint32_t b = a != 0 ? static_cast<unsigned char>(name[1]) : 0;
  const uint32_t c = b != 0 ? static_cast<unsigned char>(name[2]) : 0;
  return mark_index_of(a, b, c);
}

constexpr uint32_t name_mark_classes = 64;

// The families of kam_section_names_made that NAME, whose second character
// is B (its first a '.'), belongs to.
uint32_t name_families(const char* name, uint32_t b) {
  switch (b) {
    case 'o':
      if (strcmp(name, ".opd") == 0) kam_opd_section_made = true;
      return 0;
    case 'e':
      if (strncmp(name, ".eh_frame", 9) != 0) return 0;
      return strncmp(name + 9, "_entry", 6) == 0
                 ? uint32_t{KAM_NAMES_EH_FRAME | KAM_NAMES_EH_FRAME_ENTRY}
                 : uint32_t{KAM_NAMES_EH_FRAME};
    case 's':
      return strncmp(name, ".sframe", 7) == 0 ? uint32_t{KAM_NAMES_SFRAME} : 0;
    case 'g':
      // (".group", which every object of groups has by the dozen, is not.)
      return name[2] == 'n' && strncmp(name, ".gnu", 4) == 0 ? uint32_t{KAM_NAMES_GNU} : 0;
    case 'n':
      return strncmp(name, ".note.gnu.build-id", 18) == 0 ? uint32_t{KAM_NAMES_BUILD_ID} : 0;
    default:
      return 0;
  }
}

// Notes the name families NAME belongs to, for the link (see
// kam_section_names_made) and for OWNER, whose list now holds SEC of that
// name (NULL for a renamed section).  A section is made by the hundred
// thousand: the name's first characters are read once, for its class and
// its families both.
inline void note_name_made(kam* owner, const char* name, asection* sec = nullptr) {
  if (name == nullptr) return;
  const uint32_t a = static_cast<unsigned char>(name[0]);
  const uint32_t b = a != 0 ? static_cast<unsigned char>(name[1]) : 0;
  const uint32_t c = b != 0 ? static_cast<unsigned char>(name[2]) : 0;
  // Of the families, only names ".e", ".g", ".n", ".o" and ".s" are.
  constexpr uint64_t family_starts = (uint64_t{1} << ('e' - 'a')) | (uint64_t{1} << ('g' - 'a')) |
                                     (uint64_t{1} << ('n' - 'a')) | (uint64_t{1} << ('o' - 'a')) |
                                     (uint64_t{1} << ('s' - 'a'));
  const uint32_t families =
      a == '.' ? (b - 'a' < 26 && ((family_starts >> (b - 'a')) & 1) != 0 ? name_families(name, b)
                                                                           : 0)
      : a != 0 ? uint32_t{KAM_NAMES_UNDOTTED}
               : 0;
  if (owner != nullptr) {
    const uint32_t mark_index = mark_index_of(a, b, c);
    const uint64_t bit = uint64_t{1} << mark_index;
    if ((owner->section_name_marks & bit) == 0 && owner->section_first_of_mark != nullptr) {
      // The first section of its class since the list began to wait (see
      // start_deferred_run); a name that comes any other way leaves the
      // classes' starts unknown.
      if (sec != nullptr)
        owner->section_first_of_mark[mark_index] = sec;
      else
        owner->section_first_of_mark = nullptr;
    }
    owner->section_name_marks |= bit;
    if (families != 0) owner->section_names_made |= families;
  }
  if (families != 0) kam_section_names_made |= families;
}

}  // namespace

// ---------------------------------------------------------------------------
// Section numbers.

namespace {
constexpr uint32_t first_section_id = 16;
uint32_t section_id_counter = first_section_id;
}  // namespace

uint32_t _kam_section_id_counter() { return section_id_counter; }
void _kam_set_section_id_counter(uint32_t value) { section_id_counter = value; }
void _kam_section_ids_reset_for_tests() { section_id_counter = first_section_id; }

// What %pA prints and which file it names.
const char* _kam_section_name(const asection* sec) { return sec->name; }

// ---------------------------------------------------------------------------
// The section table.

namespace {

// Zeroes SEC field by field: a section is made by the hundred thousand, and
// the stores cost less than a block clear of its size.
inline void clear_section_record(asection* sec) {
  sec->name = nullptr;
  sec->next = nullptr;
  sec->flags = 0;
  sec->reloc_count = 0;
  sec->output_section = nullptr;
  sec->output_offset = 0;
  sec->size = 0;
  sec->format_data = nullptr;
  sec->alignment_power = 0;
  sec->section_state = kam_section_state{};
  sec->owner = nullptr;
  sec->prev = nullptr;
  sec->id = 0;
  sec->index = 0;
  sec->vma = 0;
  sec->rawsize = 0;
  sec->filepos = 0;
  sec->contents = nullptr;
  sec->entsize = 0;
  sec->target_index = 0;
  sec->rare = nullptr;
}
static_assert(sizeof(asection) == 136, "clear_section_record writes every field");

// A zeroed section cut from TABLE's memory (a file makes its sections by
// the hundred: not through the general allocator), or NULL.
asection* new_section_record(kam_hash_table* table) {
  auto* sec = static_cast<asection*>(chunk_pool_alloc(table->memory, sizeof(asection)));
  if (sec == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  clear_section_record(sec);
  return sec;
}

}  // namespace

kam_hash_entry* _kam_section_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                        const char*) {
  if (entry == nullptr) {
    // The entry and its section in one block.
    void* block = chunk_pool_alloc(table->memory, sizeof(kam_section_entry) + sizeof(asection));
    if (block == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return nullptr;
    }
    auto* made = static_cast<kam_section_entry*>(block);
    made->section = reinterpret_cast<asection*>(made + 1);
    memset(made->section, 0, sizeof(asection));
    return &made->root;
  }
  asection* sec = new_section_record(table);
  if (sec == nullptr) return nullptr;
  reinterpret_cast<kam_section_entry*>(entry)->section = sec;
  return entry;
}

uint32_t _kam_section_entry_bytes() { return sizeof(kam_section_entry); }
static_assert(sizeof(kam_section_entry) % alignof(asection) == 0);

// Section names in the tables of sections (a file's) and of output
// statements (the link's) are hashed here, and no walk goes by those
// tables' order, so the hash need only be quick and spread well: the
// length and a word from each end tell nearly every pair of names apart
// (".text.f_5_12" from ".text.f_5_13"), and the words between them are
// mixed in for long names.
uint64_t kam_section_name_hash(const char* name, size_t* length) {
  const size_t n = strlen(name);
  *length = n;
  constexpr uint64_t k0 = 0x9e3779b97f4a7c15u, k1 = 0xff51afd7ed558ccdu, k2 = 0xc4ceb9fe1a85ec53u;
  uint64_t h = (n + 1) * k0;
  if (n >= 8) {
    uint64_t word;
    for (size_t i = 0; i + 8 < n; i += 8) {
      memcpy(&word, name + i, 8);
      h = (h ^ word) * k1;
      h ^= h >> 31;
    }
    memcpy(&word, name + n - 8, 8);
    h = (h ^ word) * k2;
  } else {
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(name[i])) * k1;
  }
  h ^= h >> 29;
  h *= k0;
  return h ^ (h >> 32);
}

namespace {

// Forgets where each mark class begins in ABFD's list: the list is no
// longer known to be in the order of making.
inline void forget_mark_starts(kam* abfd) { abfd->section_first_of_mark = nullptr; }

// Puts the sections of a file whose name table was left for later into the
// table, in the order they were made: the first section of a name is the
// one found, the later ones chained right behind it, newest first (as
// make_section_entry chains them).  The list is the order of making: a file
// read as an input has its sections neither moved nor taken out of the list
// before the table is filled (kam_exclude_listed_section and
// kam_change_section_name fill it first).  False, with the out-of-memory
// error set, when the entries cannot be had (the table then still waits).
bool fill_deferred_index(kam* abfd) {
  kam_hash_table* table = &abfd->section_table;
  if (table->buckets == nullptr) {
    abfd->section_index_deferred = 0;
    forget_mark_starts(abfd);
    return true;
  }
  // The entries in one block: the table's memory holds them as long as the
  // sections.
  auto* entries = static_cast<kam_section_entry*>(
      chunk_pool_alloc(table->memory, uint64_t{abfd->section_count} * sizeof(kam_section_entry)));
  if (entries == nullptr && abfd->section_count != 0) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  abfd->section_index_deferred = 0;
  forget_mark_starts(abfd);
  kam_hash_reserve(table, abfd->section_count);
  uint32_t room = abfd->section_count;
  for (asection* sec = abfd->sections; sec != nullptr && room != 0; sec = sec->next, room--) {
    kam_section_entry* made = entries++;
    made->section = sec;
    kam_hash_entry* entry = &made->root;
    size_t length;
    const uint64_t hash = kam_section_name_hash(sec->name, &length);
    entry->string = sec->name;
    entry->hash = hash;
    kam_hash_entry** chain = &table->buckets[kam_hash_slot(table, hash)];
    kam_hash_entry* first = *chain;
    while (first != nullptr && (first->hash != hash || strcmp(first->string, sec->name) != 0))
      first = first->next;
    kam_hash_entry** link = first != nullptr ? &first->next : chain;
    entry->next = *link;
    *link = entry;
    table->entry_count++;
  }
  table->changes++;
  return true;
}

inline bool fill_index_if_deferred(kam* abfd) {
  return !abfd->section_index_deferred || fill_deferred_index(abfd);
}

// The table entry of SEC, a section of ABFD's, or NULL when it has none.
kam_section_entry* entry_of_section(kam* abfd, const asection* sec) {
  kam_hash_table* table = &abfd->section_table;
  if (table->buckets == nullptr || table->bucket_count == 0) return nullptr;
  if (sec->name != nullptr) {
    size_t length;
    const uint64_t hash = kam_section_name_hash(sec->name, &length);
    for (kam_hash_entry* e = table->buckets[kam_hash_slot(table, hash)]; e != nullptr;
         e = e->next) {
      auto* entry = reinterpret_cast<kam_section_entry*>(e);
      if (entry->section == sec) return entry;
    }
  }
  // A name stored behind the table's back: every chain is looked at.
  for (uint32_t b = 0; b < table->bucket_count; b++) {
    for (kam_hash_entry* e = table->buckets[b]; e != nullptr; e = e->next) {
      auto* entry = reinterpret_cast<kam_section_entry*>(e);
      if (entry->section == sec) return entry;
    }
  }
  return nullptr;
}

// Whether a section made now in ABFD may wait to go into its name table: a
// file read as an ELF input, whose table is then filled in one pass when a
// name is first asked for (a pass that costs less than a lookup per section
// as it is made).  Other files, whose lists the link edits, index each
// section as it is made.
bool index_may_wait(const kam* abfd) {
  if (abfd->section_index_deferred) return true;
  return abfd->sections == nullptr && abfd->section_table.entry_count == 0 &&
         abfd->section_table.buckets != nullptr && abfd->direction == kam_dir_read &&
         abfd->target != nullptr && abfd->target->flavour == kam_flavour_elf;
}

kam_section_entry* section_entry_lookup(kam* abfd, const char* name, bool create) {
  if (name == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  if (!fill_index_if_deferred(abfd)) return nullptr;
  size_t length;
  const uint64_t hash = kam_section_name_hash(name, &length);
  return reinterpret_cast<kam_section_entry*>(
      kam_hash_find_hashed(&abfd->section_table, name, hash, length, create, false));
}

// Takes ENTRY out of its bucket chain.  Used when a section could not be
// completed, so that no lookup finds the half-made section.
void unlink_section_entry(kam_hash_table* table, kam_hash_entry* entry) {
  if (table->buckets == nullptr || table->bucket_count == 0) return;
  kam_hash_entry** link = &table->buckets[kam_hash_slot(table, entry->hash)];
  for (; *link != nullptr; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      entry->next = nullptr;
      if (table->entry_count > 0) table->entry_count--;
      table->changes++;
      return;
    }
  }
}

bool is_special_name(const char* name) {
  for (const asection& s : kam_special_sections)
    if (strcmp(name, s.name) == 0) return true;
  return false;
}

asection* special_section_named(const char* name) {
  for (asection& s : kam_special_sections)
    if (strcmp(name, s.name) == 0) return &s;
  return nullptr;
}

// Runs the target's creation hook on SEC, numbered and owned, and puts it
// at the end of ABFD's list; the lock is held and is left here.
asection* hook_and_list_section(kam* abfd, asection* sec, kam_section_entry* entry) {
  if (abfd->target != nullptr && abfd->target->on_section_created != nullptr &&
      !abfd->target->on_section_created(abfd, sec)) {
    // The section never became part of the file: do not let lookups find it.
    if (entry != nullptr) unlink_section_entry(&abfd->section_table, &entry->root);
    _kam_leave_lock();
    return nullptr;
  }
  section_id_counter++;
  abfd->section_count++;
  abfd->section_list_changes++;
  note_name_made(abfd, sec->name, entry == nullptr ? sec : nullptr);
  sec->prev = abfd->section_last;
  sec->next = nullptr;
  if (abfd->section_last != nullptr)
    abfd->section_last->next = sec;
  else
    abfd->sections = sec;
  abfd->section_last = sec;
  if (!_kam_leave_lock()) return nullptr;
  return sec;
}

// Completes SEC, named in the table by ENTRY (NULL while the table waits):
// number, owner, the target's creation hook, then the file's list.
asection* finish_new_section(kam* abfd, asection* sec, kam_section_entry* entry) {
  if (!_kam_enter_lock()) {
    if (entry != nullptr) unlink_section_entry(&abfd->section_table, &entry->root);
    return nullptr;
  }
  sec->id = section_id_counter;
  sec->index = abfd->section_count;
  sec->owner = abfd;
  return hook_and_list_section(abfd, sec, entry);
}

// The list of ABFD, empty, starts taking sections whose entries wait: no
// names walked yet.  When no section was ever made in the file (no class
// marked), the first section of each class is noted as it is made: an
// entry is written, and read, only once its class's mark is set.  A file
// whose list starts again (after a probe) or whose starts cannot have
// memory walks its list from the head.
void start_deferred_run(kam* abfd) {
  abfd->section_name_walks = 0;
  abfd->section_first_of_mark = nullptr;
  if (abfd->section_name_marks != 0) return;
  abfd->section_first_of_mark = static_cast<asection**>(
      chunk_pool_alloc(abfd->section_table.memory, sizeof(asection*) * name_mark_classes));
}

// Makes a new section named NAME whether or not one exists; an older section
// of the same name stays the one that lookups find.
asection* make_section_entry(kam* abfd, const char* name, flagword flags) {
  kam_hash_table* table = &abfd->section_table;
  if (name != nullptr && index_may_wait(abfd)) {
    // The section gets its entry when the table is filled.
    asection* sec = new_section_record(table);
    if (sec == nullptr) return nullptr;
    if (!abfd->section_index_deferred) start_deferred_run(abfd);
    abfd->section_index_deferred = 1;
    sec->name = name;
    sec->flags = flags;
    return finish_new_section(abfd, sec, nullptr);
  }
  kam_section_entry* entry = section_entry_lookup(abfd, name, true);
  if (entry == nullptr) return nullptr;
  if (entry->section->name != nullptr) {
    // The name exists: chain a fresh entry right behind the first one.
    kam_hash_entry* fresh = table->make_entry(nullptr, table, name);
    if (fresh == nullptr) return nullptr;
    fresh->string = entry->root.string;
    fresh->hash = entry->root.hash;
    fresh->next = entry->root.next;
    entry->root.next = fresh;
    table->entry_count++;
    table->changes++;
    entry = reinterpret_cast<kam_section_entry*>(fresh);
  }
  entry->section->name = name;
  entry->section->flags = flags;
  return finish_new_section(abfd, entry->section, entry);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookup.

namespace {

// How many names a file whose table waits is asked for by walking its list
// before the table is filled.  A file read as an input is mostly asked for
// about a dozen names, of which its marks turn most away: walking its list
// for those few costs less than filling the table (and its entries' memory).
constexpr uint32_t walks_before_filling = 16;

// The first-made section named NAME in ABFD's list, the one the table would
// find: while the table waits, the list is in the order of making, so the
// walk may start at the first section of NAME's mark class (MARK_INDEX).
asection* walk_list_for(kam* abfd, const char* name, uint32_t mark_index) {
  // The class's mark is set: its entry was written.
  asection* start = abfd->sections;
  if (abfd->section_first_of_mark != nullptr) start = abfd->section_first_of_mark[mark_index];
  // The first characters are told apart before any call: a character is
  // read only past one that is not the NUL.
  const char c0 = name[0];
  const char c1 = c0 != '\0' ? name[1] : '\0';
  const char c2 = c1 != '\0' ? name[2] : '\0';
  for (asection* sec = start; sec != nullptr; sec = sec->next) {
    const char* n = sec->name;
    if (n[0] != c0) continue;
    if (c0 != '\0' && (n[1] != c1 || (c1 != '\0' && n[2] != c2))) continue;
    if (strcmp(n, name) == 0) return sec;
  }
  return nullptr;
}

}  // namespace

bool kam_file_may_have_section_named(const kam* abfd, const char* name) {
  return (abfd->section_name_marks & (uint64_t{1} << name_mark_index(name))) != 0;
}

asection* kam_first_section_of_class(kam* abfd, const char* name) {
  const uint32_t mark_index = name_mark_index(name);
  if ((abfd->section_name_marks & (uint64_t{1} << mark_index)) == 0) return nullptr;
  // While the table waits the list is in the order of making (see
  // walk_list_for).
  if (abfd->section_index_deferred && abfd->section_first_of_mark != nullptr)
    return abfd->section_first_of_mark[mark_index];
  return abfd->sections;
}

asection* kam_find_section(kam* abfd, const char* name) {
  if (name == nullptr) return nullptr;
  const uint32_t mark_index = name_mark_index(name);
  if ((abfd->section_name_marks & (uint64_t{1} << mark_index)) == 0) return nullptr;
  if (abfd->section_index_deferred && abfd->section_name_walks < walks_before_filling) {
    abfd->section_name_walks++;
    return walk_list_for(abfd, name, mark_index);
  }
  kam_section_entry* entry = section_entry_lookup(abfd, name, false);
  return entry != nullptr ? entry->section : nullptr;
}

asection* kam_find_same_named_input_section(kam_link_info* info, asection* sec) {
  const char* name = sec->name;
  kam_section_entry* self = sec->owner != nullptr && fill_index_if_deferred(sec->owner)
                                ? entry_of_section(sec->owner, sec)
                                : nullptr;
  for (kam_hash_entry* e = self != nullptr ? self->root.next : nullptr; e != nullptr; e = e->next) {
    if (e->hash == self->root.hash && strcmp(e->string, name) == 0)
      return reinterpret_cast<kam_section_entry*>(e)->section;
  }
  if (info == nullptr) return nullptr;
  // The link's inputs are chained through `link_data`.
  kam* input = info->inputs;
  for (; input != nullptr; input = static_cast<kam*>(input->link_data)) {
    asection* found = kam_find_section(input, name);
    if (found != nullptr && found != sec) return found;
  }
  return nullptr;
}

asection* kam_find_section_matching(kam* abfd, const char* name, kam_section_predicate pred,
                                    void* data) {
  if (name == nullptr) return nullptr;
  kam_section_entry* entry = section_entry_lookup(abfd, name, false);
  if (entry == nullptr) return nullptr;
  uint64_t hash = entry->root.hash;
  for (kam_hash_entry* e = &entry->root; e != nullptr; e = e->next) {
    if (e->hash != hash || strcmp(e->string, name) != 0) continue;
    asection* sec = reinterpret_cast<kam_section_entry*>(e)->section;
    if (pred(abfd, sec, data)) return sec;
  }
  return nullptr;
}

namespace {
bool is_linker_made(kam*, asection* sec, void*) {
  return (sec->flags & KAM_SEC_LINKER_CREATED) != 0;
}
}  // namespace

asection* kam_find_linker_made_section(kam* abfd, const char* name) {
  return kam_find_section_matching(abfd, name, is_linker_made, nullptr);
}

char* kam_get_unique_section_name(kam* abfd, const char* templ, int* counter) {
  // "." and up to six digits and the NUL fit the eight extra bytes.
  constexpr long limit = 1000000;
  size_t len = strlen(templ);
  // The name table is filled before the name is made: its entries go to
  // the file's memory too, where giving the name back would take them along.
  if (!fill_index_if_deferred(abfd)) return nullptr;
  char* name = static_cast<char*>(kam_obj_alloc(abfd, len + 8));
  if (name == nullptr) return nullptr;
  long num = counter != nullptr ? *counter : 1;
  if (num < 0) num = 0;
  for (;; num++) {
    if (num >= limit) {
      // Out of numbers that fit the name: a failure of this call, not of
      // the program.
      kam_obj_release(abfd, name);
      kam_set_error(KAM_E_BAD_VALUE);
      return nullptr;
    }
    snprintf(name, len + 8, "%s.%ld", templ, num);
    if (section_entry_lookup(abfd, name, false) == nullptr) break;
  }
  if (counter != nullptr) *counter = static_cast<int>(num + 1);
  return name;
}

// ---------------------------------------------------------------------------
// Creation.

asection* kam_get_or_make_section(kam* abfd, const char* name) {
  if (abfd->output_begun) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  if (asection* special = special_section_named(name)) return special;
  kam_section_entry* entry = section_entry_lookup(abfd, name, true);
  if (entry == nullptr) return nullptr;
  if (entry->section->name != nullptr) return entry->section;
  entry->section->name = name;
  return finish_new_section(abfd, entry->section, entry);
}

asection* kam_create_section_with_flags(kam* abfd, const char* name, flagword flags) {
  if (abfd->output_begun) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  return make_section_entry(abfd, name, flags);
}

asection* kam_create_section(kam* abfd, const char* name) {
  return kam_create_section_with_flags(abfd, name, 0);
}

namespace {
// Stores FACTS in SEC, made with no flags.
void store_section_facts(asection* sec, const kam_section_facts& facts) {
  sec->flags = facts.flags;
  sec->alignment_power = facts.alignment_power;
  sec->entsize = facts.entsize;
  sec->vma = facts.vma;
  sec->size = facts.size;
  sec->filepos = facts.filepos;
  sec->section_state.vma_set = 1;
}
}  // namespace

asection* kam_create_section_with_facts(kam* abfd, const char* name,
                                        const kam_section_facts& facts) {
  if (abfd->output_begun) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  if (name == nullptr || !index_may_wait(abfd)) {
    asection* sec = make_section_entry(abfd, name, 0);
    if (sec != nullptr) store_section_facts(sec, facts);
    return sec;
  }
  // The section gets its entry when the table is filled; every field of
  // its record is written here, once.
  kam_hash_table* table = &abfd->section_table;
  auto* sec = static_cast<asection*>(chunk_pool_alloc(table->memory, sizeof(asection)));
  if (sec == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  if (!abfd->section_index_deferred) start_deferred_run(abfd);
  abfd->section_index_deferred = 1;
  if (!_kam_enter_lock()) return nullptr;
  kam_section_state state{};
  state.vma_set = 1;
  sec->name = name;
  sec->next = nullptr;
  sec->flags = facts.flags;
  sec->reloc_count = 0;
  sec->output_section = nullptr;
  sec->output_offset = 0;
  sec->size = facts.size;
  sec->format_data = nullptr;
  sec->alignment_power = facts.alignment_power;
  sec->section_state = state;
  sec->owner = abfd;
  sec->prev = nullptr;
  sec->id = section_id_counter;
  sec->index = abfd->section_count;
  sec->vma = facts.vma;
  sec->rawsize = 0;
  sec->filepos = facts.filepos;
  sec->contents = nullptr;
  sec->entsize = facts.entsize;
  sec->target_index = 0;
  sec->rare = nullptr;
  static_assert(sizeof(asection) == 136, "kam_create_section_with_facts writes every field");
  return hook_and_list_section(abfd, sec, nullptr);
}

asection* kam_new_named_section_with_flags(kam* abfd, const char* name, flagword flags) {
  if (abfd == nullptr || name == nullptr || abfd->output_begun) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  if (is_special_name(name)) return nullptr;
  kam_section_entry* entry = section_entry_lookup(abfd, name, true);
  if (entry == nullptr) return nullptr;
  if (entry->section->name != nullptr) return nullptr;
  entry->section->name = name;
  entry->section->flags = flags;
  return finish_new_section(abfd, entry->section, entry);
}

asection* kam_new_named_section(kam* abfd, const char* name) {
  return kam_new_named_section_with_flags(abfd, name, 0);
}

void kam_change_section_name(asection* sec, const char* name) {
  // A renamed section is found first under its new name: the table is
  // filled under the old names before it moves.
  kam* owner = sec->owner;
  owner->section_list_changes++;
  if (!fill_index_if_deferred(owner)) {
    // Out of memory for the table: the list still answers for it, walked
    // from its head.
    forget_mark_starts(owner);
    sec->name = name;
    note_name_made(owner, name);
    return;
  }
  kam_section_entry* entry = entry_of_section(owner, sec);
  if (entry == nullptr) KAM_ABORT();
  sec->name = name;
  note_name_made(owner, name);
  size_t length;
  const uint64_t hash = name != nullptr ? kam_section_name_hash(name, &length) : 0;
  kam_hash_rename_hashed(&owner->section_table, name, hash, &entry->root);
}

void kam_map_over_sections(kam* abfd, kam_section_visitor fn, void* data) {
  uint32_t visited = 0;
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next, visited++)
    fn(abfd, sec, data);
  if (visited != abfd->section_count) KAM_ABORT();
}

asection* kam_search_sections(kam* abfd, kam_section_predicate pred, void* data) {
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next)
    if (pred(abfd, sec, data)) return sec;
  return nullptr;
}

bool kam_assign_section_size(asection* sec, kam_size_type size) {
  if (sec->owner == nullptr || sec->owner->output_begun) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  sec->size = size;
  return true;
}

void kam_exclude_listed_section(kam* abfd, asection* sec) {
  // The section stays findable by name once out of the list.  Should the
  // table stay waiting (out of memory), walks start from the head again: a
  // class's first section may be this one.
  if (!fill_index_if_deferred(abfd)) forget_mark_starts(abfd);
  sec->flags |= KAM_SEC_EXCLUDE;
  _kam_unlink_listed_section(abfd, sec);
}

void _kam_unlink_listed_section(kam* abfd, asection* sec) {
  if (sec->prev != nullptr)
    sec->prev->next = sec->next;
  else
    abfd->sections = sec->next;
  if (sec->next != nullptr)
    sec->next->prev = sec->prev;
  else
    abfd->section_last = sec->prev;
  sec->next = sec->prev = nullptr;
  abfd->section_count--;
  abfd->section_list_changes++;
}

void kam_section_records_apart(kam* abfd, uint64_t count) {
  // Below this many, the sections' walks show no cost of the records
  // between them (a link of 2,000 objects of 211 headers each), and the
  // pool's last chunk would cost more.
  constexpr uint64_t apart_from = 1024;
  kam_hash_table* table = &abfd->section_table;
  if (count < apart_from || !table->memory_borrowed || table->entry_count != 0 ||
      abfd->sections != nullptr)
    return;
  chunk_pool* own = chunk_pool_create();
  if (own == nullptr) return;
  table->memory = own;
  table->memory_borrowed = 0;
}

void kam_reset_section_list(kam* abfd) {
  abfd->section_index_deferred = 0;
  forget_mark_starts(abfd);
  // No section of the file is left to be found by name: the classes start
  // again with the next list (and a waiting table notes where each begins,
  // as for a file never probed).
  abfd->section_name_marks = 0;
  abfd->sections = nullptr;
  abfd->section_last = nullptr;
  abfd->section_count = 0;
  abfd->section_list_changes++;
  kam_hash_table* table = &abfd->section_table;
  if (table->buckets != nullptr)
    memset(table->buckets, 0, sizeof(*table->buckets) * table->bucket_count);
  table->entry_count = 0;
  table->changes++;
}

// ---------------------------------------------------------------------------
// Contents.

namespace {
// Whether [offset, offset + count) lies within LIMIT bytes.
bool range_within(file_ptr offset, kam_size_type count, kam_size_type limit) {
  if (offset < 0) return false;
  uint64_t off = static_cast<uint64_t>(offset);
  return off <= limit && count <= limit - off;
}
}  // namespace

bool kam_put_section_data(kam* abfd, asection* sec, const void* data, file_ptr offset,
                          kam_size_type count) {
  if ((sec->flags & KAM_SEC_HAS_CONTENTS) == 0) {
    kam_set_error(KAM_E_NO_CONTENTS);
    return false;
  }
  if (!range_within(offset, count, sec->size)) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (!kam_can_write(abfd)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (sec->contents != nullptr && count != 0 &&
      static_cast<const kam_byte*>(data) != sec->contents + offset)
    memmove(sec->contents + offset, data, count);
  if (abfd->target == nullptr || abfd->target->write_section_bytes == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (!abfd->target->write_section_bytes(abfd, sec, data, offset, count)) return false;
  abfd->output_begun = 1;
  return true;
}

bool kam_fetch_section_data(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                            kam_size_type count) {
  if (count == 0) return true;
  if (sec == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (buffer == nullptr) {
    // Only a mapped section may be read without a buffer: the target then
    // establishes the mapping.
    if (!sec->section_state.contents_mapped || abfd == nullptr) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    return abfd->target->read_section_bytes(abfd, sec, nullptr, offset, count);
  }
  if ((sec->flags & KAM_SEC_ZEROS) != 0 || (sec->flags & KAM_SEC_HAS_CONTENTS) == 0) {
    memset(buffer, 0, count);
    return true;
  }
  if (abfd == nullptr) return false;
  if (!range_within(offset, count, kam_section_readable_size(abfd, sec))) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if ((sec->flags & KAM_SEC_IN_MEMORY) == 0)
    return abfd->target->read_section_bytes(abfd, sec, buffer, offset, count);
  if (sec->contents == nullptr) {
    sec->flags &= ~(KAM_SEC_IN_MEMORY | KAM_SEC_ZEROS);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  memmove(buffer, sec->contents + offset, count);
  return true;
}

bool kam_malloc_and_get_section(kam* abfd, asection* sec, kam_byte** buffer) {
  *buffer = nullptr;
  if (sec->section_state.contents_mapped) KAM_ABORT();
  return kam_full_section_bytes(abfd, sec, buffer);
}

namespace {
// Size of the member ABFD within its archive, from the first two fields of
// its member record (raw header pointer, parsed size).
bool member_size(const kam* abfd, uint64_t* size) {
  if (abfd->archive == nullptr || abfd->archive->thin_archive || abfd->member_data == nullptr)
    return false;
  memcpy(size, reinterpret_cast<const char*>(abfd->member_data) + sizeof(void*), sizeof(*size));
  return true;
}
}  // namespace

namespace {
// The contents of a mapped ELF section: COUNT bytes at the current position
// are mapped and become the section's contents; the mapping (or, where the
// channel cannot map, the heap block read instead, recorded with length 0)
// stays in the section record until the section is unmapped or its file
// closed.
bool map_section_region(kam* abfd, asection* sec, kam_size_type count) {
  elf_section_record* esd = elf_section_of(sec);
  if (abfd->target->flavour != kam_flavour_elf || esd == nullptr) KAM_ABORT();
  void* base = nullptr;
  uint64_t length = 0;
  elf_section_extra* ex = elf_section_extra_for(sec);
  if (ex == nullptr) return false;
  void* data = _kam_map_region_checked(abfd, count, &base, &length);
  if (data == nullptr) return false;
  // Closing the file walks its sections for what is held here.
  (sec->owner != nullptr ? sec->owner : abfd)->section_contents_mapped = 1;
  if (data != reinterpret_cast<void*>(-1)) {
    kam_set_position(abfd, static_cast<file_ptr>(count), SEEK_CUR);
    ex->contents_addr = base;
    ex->contents_size = length;
    sec->contents = static_cast<kam_byte*>(data);
    return true;
  }
  auto* block = static_cast<kam_byte*>(malloc(count));
  if (block == nullptr) {
    _kam_report_error("error: %pB(%pA) is too large (%#lx bytes)", abfd, sec,
                      static_cast<unsigned long>(count));
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  if (kam_read_bytes(block, count, abfd) != count) {
    free(block);
    return false;
  }
  ex->contents_addr = block;
  ex->contents_size = 0;
  sec->contents = block;
  return true;
}
}  // namespace

bool _kam_generic_get_section_contents(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                                       kam_size_type count) {
  if (sec->section_state.compress_state != 0) {
    _kam_report_error("%pB: unable to get decompressed section %pA", abfd, sec);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  bool mapped = sec->section_state.contents_mapped;
  if (mapped && (buffer != nullptr || sec->contents != nullptr)) {
    _kam_report_error("%pB: mapped section %pA has non-NULL buffer", abfd, sec);
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (count == 0) return true;
  kam_size_type limit = kam_section_readable_size(abfd, sec);
  if (!range_within(offset, count, limit)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  uint64_t msize;
  if (member_size(abfd, &msize)) {
    uint64_t start = static_cast<uint64_t>(sec->filepos);
    if (sec->filepos < 0 || start > msize || static_cast<uint64_t>(offset) > msize - start ||
        count > msize - start - static_cast<uint64_t>(offset)) {
      kam_set_error(KAM_E_BAD_OPERATION);
      return false;
    }
  }
  file_ptr where;
  if (sec->filepos < 0 || offset < 0 || __builtin_add_overflow(sec->filepos, offset, &where)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // Bytes of a file read through its view are copied from there at once.
  if (!mapped && buffer != nullptr) {
    if (const kam_byte* in_place = kam_peek_bytes(abfd, static_cast<uint64_t>(where), count)) {
      memcpy(buffer, in_place, count);
      return true;
    }
  }
  if (kam_set_position(abfd, where, SEEK_SET) != 0) return false;
  if (mapped) return map_section_region(abfd, sec, count);
  return kam_read_bytes(buffer, count, abfd) == count;
}

const kam_byte* kam_section_bytes_in_view(kam* abfd, asection* sec, kam_size_type size) {
  if (abfd == nullptr || sec == nullptr || size == 0 ||
      (sec->flags & (KAM_SEC_HAS_CONTENTS | KAM_SEC_ZEROS | KAM_SEC_IN_MEMORY)) !=
          KAM_SEC_HAS_CONTENTS ||
      sec->section_state.compress_state != 0 || sec->section_state.contents_mapped ||
      abfd->target == nullptr ||
      abfd->target->read_section_bytes != _kam_generic_get_section_contents ||
      sec->filepos < 0 || size > kam_section_readable_size(abfd, sec))
    return nullptr;
  return kam_peek_bytes(abfd, static_cast<uint64_t>(sec->filepos), size);
}

bool _kam_generic_write_section_bytes(kam* abfd, asection* sec, const void* data,
                                      file_ptr offset, kam_size_type count) {
  if (count == 0) return true;
  file_ptr where;
  if (__builtin_add_overflow(sec->filepos, offset, &where)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (kam_set_position(abfd, where, SEEK_SET) != 0) return false;
  return kam_write_bytes(data, count, abfd) == count;
}

bool _kam_section_size_refused(kam* abfd, asection* sec) {
  if (!_kam_section_size_implausible(abfd, sec)) return false;
  _kam_report_error("error: %pB(%pA) is too large (%#lx bytes)", abfd, sec,
                    static_cast<unsigned long>(kam_section_readable_size(abfd, sec)));
  return true;
}

bool _kam_section_size_implausible(kam* abfd, asection* sec) {
  if ((sec->flags & KAM_SEC_HAS_CONTENTS) == 0) return false;
  if ((sec->flags & (KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED)) != 0) return false;
  if (abfd->target != nullptr && abfd->target->flavour == kam_flavour_mmo) return false;
  uint64_t size = kam_section_readable_size(abfd, sec);
  if (size == 0) return false;
  uint64_t file_size = kam_readable_size(abfd);
  if (file_size == 0) return false;
  if ((sec->section_state.compress_state & 2) != 0) {
    // A compressed stream rarely shrinks its data below a tenth.
    if (file_size < size / 10) {
      kam_set_error(KAM_E_BAD_VALUE);
      return true;
    }
    size = kam_section_rare_of(sec).compressed_size;
  }
  if (sec->filepos < 0 || static_cast<uint64_t>(sec->filepos) > file_size ||
      size > file_size - static_cast<uint64_t>(sec->filepos)) {
    kam_set_error(KAM_E_TRUNCATED);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Slot defaults.

bool _kam_generic_on_section_created(kam* abfd, asection* sec) {
  asymbol* sym = abfd->target->new_symbol(abfd);
  if (sym == nullptr) return false;
  sym->name = sec->name;
  sym->value = 0;
  sym->flags = KAM_SYM_SECTION_SYM;
  sym->section = sec;
  asymbol** slot = kam_section_symbol_slot(sec);
  if (slot == nullptr) return false;
  *slot = sym;
  return true;
}

asymbol* kam_section_symbol(asection* sec) {
  if (asymbol* sym = kam_section_symbol_if_made(sec)) return sym;
  // Only ELF inputs leave it to be made here; other formats that make no
  // section symbols keep none.
  kam* abfd = sec->owner;
  if (abfd == nullptr || abfd->target == nullptr || abfd->target->flavour != kam_flavour_elf ||
      abfd->target->new_symbol == nullptr || !_kam_generic_on_section_created(abfd, sec))
    return nullptr;
  return kam_section_symbol_if_made(sec);
}

bool _kam_generic_is_section_group(kam*, const asection*) { return false; }
const char* _kam_generic_section_group_name(kam*, const asection*) { return nullptr; }
bool _kam_generic_drop_section_group(kam*, asection*) { return true; }
