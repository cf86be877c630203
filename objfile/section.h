// Sections: the section record, its flags, the per-file section list and
// name table, creation, lookup, renaming, contents access and the four
// process-wide special sections.
#pragma once

#include <cstring>

#include <type_traits>

#include "objfile/kam.h"

// Section flags.
enum : flagword {
  KAM_SEC_ALLOC = 0x1,
  KAM_SEC_LOAD = 0x2,
  KAM_SEC_RELOC = 0x4,
  KAM_SEC_READONLY = 0x8,
  KAM_SEC_CODE = 0x10,
  KAM_SEC_DATA = 0x20,
  KAM_SEC_ZEROS = 0x80,            // contents read as zeros
  KAM_SEC_HAS_CONTENTS = 0x100,
  KAM_SEC_NEVER_LOAD = 0x200,
  KAM_SEC_THREAD_LOCAL = 0x400,
  KAM_SEC_COMMON = 0x1000,
  KAM_SEC_DEBUGGING = 0x2000,
  KAM_SEC_IN_MEMORY = 0x4000,      // contents held in `contents`
  KAM_SEC_EXCLUDE = 0x8000,
  KAM_SEC_LINK_ONCE = 0x20000,
  KAM_SEC_LINK_DUPLICATES = 0xc0000,
  KAM_SEC_LINK_DUPLICATES_0 = 0x40000,
  KAM_SEC_LINK_DUPLICATES_1 = 0x80000,
  KAM_SEC_LINKER_CREATED = 0x100000,
  KAM_SEC_KEEP = 0x200000,
  KAM_SEC_SMALL_DATA = 0x400000,
  KAM_SEC_MERGE = 0x800000,
  KAM_SEC_STRINGS = 0x1000000,
  KAM_SEC_GROUP = 0x2000000,
  KAM_SEC_OCTETS = 0x40000000,
};

// Kinds of edited section information (`section_state.info_kind`).
enum : uint32_t {
  KAM_SEC_INFO_NONE = 0,
  KAM_SEC_INFO_STABS = 1,
  KAM_SEC_INFO_MERGE = 2,
  KAM_SEC_INFO_EH_FRAME = 3,
  KAM_SEC_INFO_JUST_SYMS = 4,
  KAM_SEC_INFO_EH_FRAME_ENTRY = 6,
  KAM_SEC_INFO_SFRAME = 7,
};

// The state word of a section.  Bits not named here are link marks that the
// users of the section record name for themselves.
struct kam_section_state {
  uint32_t vma_set : 1;          // bit 0: address set
  uint32_t mark_1 : 1;
  uint32_t linker_has_input : 1;  // bit 2: an output section that received input
  uint32_t gc_kept : 1;          // bit 3: kept by section garbage collection
  uint32_t compress_state : 2;   // bits 4-5: 0 plain, else compressed
  uint32_t mark_6 : 1;
  uint32_t info_kind : 3;        // bits 7-9
  uint32_t mark_10 : 1;
  uint32_t contents_mapped : 1;  // bit 11: contents are a memory mapping
  uint32_t marks_high : 20;
};
static_assert(sizeof(kam_section_state) == 4);

struct kam_section {
  // The fields that the walks over every section of every input read come
  // first, close to the table entry's header: a walk then touches one or
  // two cache lines of each section rather than three.
  const char* name;               // not copied: lives as long as the file
  kam_section* next;
  flagword flags;
  uint32_t reloc_count;
  kam_section* output_section;
  kam_vma output_offset;
  kam_size_type size;
  void* format_data;
  uint32_t alignment_power;
  kam_section_state section_state;
  kam* owner;
  kam_section* prev;
  uint32_t id;                    // process-wide unique number
  uint32_t index;                 // position in the file's list at creation
  kam_vma vma;
  kam_size_type rawsize;          // size before relaxation or decompression; 0 = size
  file_ptr filepos;
  kam_byte* contents;
  uint32_t entsize;
  int32_t target_index;
  // The fields few sections set (`kam_section_rare`), or NULL.
  struct kam_section_rare* rare;
};

// What few sections carry: an output section's list of link orders, its
// relocation array and its statement; the relocations of a section read
// through the generic interface; the stream size of a compressed section;
// the copy kept of a dropped once-only section; the section's symbol; a
// load address.  An input section is one of a quarter of a million in a
// large link, and it has none of these: they are made when first stored
// (`kam_section_rare_for`) and read through `kam_section_rare_of`, which
// answers all zero for a section without them.
struct kam_section_rare {
  kam_link_order* link_order_head;
  kam_link_order* link_order_tail;
  arelent* relocation;
  arelent** orelocation;
  kam_size_type compressed_size;
  // A once-only section dropped as a later copy: the copy that was kept.
  kam_section* kept_section;
  // The front end's record of the section (an output section's statement).
  void* user_data;
  // &symbol is the section's symbol slot (`kam_section_symbol_slot`); made
  // when first asked (`kam_section_symbol`) for the sections of ELF inputs.
  asymbol* symbol;
  // The load address (`kam_section_lma`): 0 on every input section of a
  // relocatable object, whose addresses are all 0.
  kam_vma lma;
};
static_assert(std::is_trivially_destructible_v<kam_section_rare>);

inline const kam_section_rare& kam_section_rare_of(const kam_section* sec) {
  static constexpr kam_section_rare none{};
  return sec->rare != nullptr ? *sec->rare : none;
}
// The rarely set fields of SEC, made (zero) in its file's memory when
// missing (a section of no file: in a process-wide pool); NULL when out of
// memory.
kam_section_rare* kam_section_rare_for(kam_section* sec);
// The hash of the section name NAME (its length through LENGTH) in the
// tables that hold sections or statements by name and are never walked in
// their order: not the library's string hash, whose values names that
// differ in a digit or two often share.
uint64_t kam_section_name_hash(const char* name, size_t* length);
// Frees the rare fields made for sections of no file: for a caller done
// with every such section (a test, at its end).  The special sections keep
// theirs.
void _kam_release_loose_section_records();

inline kam_vma kam_section_lma(const kam_section* sec) { return kam_section_rare_of(sec).lma; }
// Sets SEC's load address; a zero one of a section without rare fields
// is already stored.  False when out of memory.
inline bool kam_set_section_lma(kam_section* sec, kam_vma lma) {
  if (lma == 0 && sec->rare == nullptr) return true;
  kam_section_rare* rare = kam_section_rare_for(sec);
  if (rare == nullptr) return false;
  rare->lma = lma;
  return true;
}
// The section's symbol if it has one, without making it.
inline asymbol* kam_section_symbol_if_made(const kam_section* sec) {
  return kam_section_rare_of(sec).symbol;
}
// Where SEC's symbol is kept; NULL when out of memory.
inline asymbol** kam_section_symbol_slot(kam_section* sec) {
  kam_section_rare* rare = kam_section_rare_for(sec);
  return rare != nullptr ? &rare->symbol : nullptr;
}

// One entry of a file's section table: the hash-entry header and the
// section it names.  A section made while its file's table waits to be
// filled (section.cpp) has no entry until then: most inputs never fill it.
struct kam_section_entry {
  kam_hash_entry root;
  asection* section;
};

static_assert(std::is_trivially_destructible_v<kam_section>);
// A large link makes a third of a million of them: growing it costs.
static_assert(sizeof(kam_section) == 136);
static_assert(std::is_trivially_destructible_v<kam_section_entry>);

// Section-table entry constructor: the entry and its (zeroed) section.
kam_hash_entry* _kam_section_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                        const char* name);
// Bytes of one section-table entry.
uint32_t _kam_section_entry_bytes();

// The four process-wide special sections, in id order: "*COM*", "*UND*",
// "*ABS*", "*IND*".
extern asection kam_special_sections[4];
inline asection* kam_com_section() { return &kam_special_sections[0]; }
inline asection* kam_und_section() { return &kam_special_sections[1]; }
inline asection* kam_abs_section() { return &kam_special_sections[2]; }
inline asection* kam_ind_section() { return &kam_special_sections[3]; }

// Set once a section named ".opd" was made in any file: until then a name
// test for it cannot succeed, and the hot walks skip it (the name string of
// a section lies in its file's string table, rarely in the cache).
extern bool kam_opd_section_made;
inline bool kam_is_opd_named(const asection* sec) {
  return kam_opd_section_made && strcmp(sec->name, ".opd") == 0;
}
// Likewise for the families of names that walks over every section of
// every input look for; a bit is set once a section whose name starts
// with the family's prefix was made (or renamed so) in any file, and is
// never cleared.
enum : uint32_t {
  KAM_NAMES_EH_FRAME = 1,  // ".eh_frame" (".eh_frame_entry", ".eh_frame_hdr")
  KAM_NAMES_SFRAME = 2,    // ".sframe"
  KAM_NAMES_GNU = 4,       // ".gnu" (".gnu.lto_", ".gnu_object_only")
  KAM_NAMES_BUILD_ID = 8,  // ".note.gnu.build-id"
  KAM_NAMES_UNDOTTED = 16, // a name that does not start with '.' (nor is empty)
  KAM_NAMES_EH_FRAME_ENTRY = 32,  // ".eh_frame_entry" (also of KAM_NAMES_EH_FRAME)
};
extern uint32_t kam_section_names_made;
inline bool kam_section_names_seen(uint32_t family) {
  return (kam_section_names_made & family) != 0;
}
// The same for the sections of one file.
inline bool kam_file_section_names_seen(const kam* abfd, uint32_t family) {
  return (abfd->section_names_made & family) != 0;
}
inline bool kam_is_com_section(const asection* s) { return s == kam_com_section(); }
inline bool kam_is_und_section(const asection* s) { return s == kam_und_section(); }
inline bool kam_is_abs_section(const asection* s) { return s == kam_abs_section(); }
inline bool kam_is_ind_section(const asection* s) { return s == kam_ind_section(); }

// The process-wide section-number counter (starts at 16).  Recognition saves
// and restores it around probes.
uint32_t _kam_section_id_counter();
void _kam_set_section_id_counter(uint32_t value);
// Tests only: back to 16.
void _kam_section_ids_reset_for_tests();

// What "%pA" prints: the section's name and the file that owns it.
const char* _kam_section_name(const asection* sec);
inline kam* _kam_section_owner(const asection* sec) { return sec->owner; }

// Lookup.
asection* kam_find_section(kam* abfd, const char* name);
// Whether ABFD may have a section named NAME: false when no section of the
// name's class (by its first three characters) was made in it.
bool kam_file_may_have_section_named(const kam* abfd, const char* name);
// The section of ABFD's list from which on lie all its sections whose names
// are of NAME's class (by their first three characters): the list's head, or
// a later section where the file knows where the class begins; NULL when no
// section of the class was made in it.  For walks after the sections of a
// family of names.
asection* kam_first_section_of_class(kam* abfd, const char* name);
asection* kam_find_same_named_input_section(kam_link_info* info, asection* sec);
asection* kam_find_linker_made_section(kam* abfd, const char* name);
using kam_section_predicate = bool (*)(kam* abfd, asection* sec, void* data);
asection* kam_find_section_matching(kam* abfd, const char* name, kam_section_predicate pred,
                                    void* data);
char* kam_get_unique_section_name(kam* abfd, const char* templ, int* counter);

// Creation.
asection* kam_get_or_make_section(kam* abfd, const char* name);
asection* kam_create_section_with_flags(kam* abfd, const char* name, flagword flags);
asection* kam_create_section(kam* abfd, const char* name);
asection* kam_new_named_section_with_flags(kam* abfd, const char* name, flagword flags);
asection* kam_new_named_section(kam* abfd, const char* name);
// What a section read from a file's header starts with, stored with the
// rest of its new record.
struct kam_section_facts {
  flagword flags;
  uint32_t alignment_power;
  uint32_t entsize;
  kam_vma vma;
  kam_size_type size;
  file_ptr filepos;
};
// Makes a new section named NAME as kam_create_section does (the target's
// creation hook included) and stores FACTS in it, its address marked set:
// a section of a file read as an input, whose name table waits, has its
// record written once.  NULL on failure.
asection* kam_create_section_with_facts(kam* abfd, const char* name, const kam_section_facts& facts);

inline bool kam_assign_section_flags(asection* sec, flagword flags) {
  sec->flags = flags;
  return true;
}
void kam_change_section_name(asection* sec, const char* name);
using kam_section_visitor = void (*)(kam* abfd, asection* sec, void* data);
void kam_map_over_sections(kam* abfd, kam_section_visitor fn, void* data);
asection* kam_search_sections(kam* abfd, kam_section_predicate pred, void* data);
bool kam_assign_section_size(asection* sec, kam_size_type size);
// A file's section records are made in the file's own memory, among its
// other records, so that a small file fills the last chunk of one pool
// rather than of two.  A file of many sections (COUNT, from its headers;
// UINT64_MAX for a file being written) gets memory of its own for them
// instead, while its section table still holds none: the passes over its
// sections then read them together.  Out of memory, they stay where they
// were.
void kam_section_records_apart(kam* abfd, uint64_t count);
void kam_reset_section_list(kam* abfd);
// Takes SEC out of ABFD's section list and marks it excluded (an output
// section the link found it does not need).
void kam_exclude_listed_section(kam* abfd, asection* sec);
// Takes SEC out of ABFD's section list alone (a header a reader found to
// be no section of the file): its links, the list's count and its count
// of changes.
void _kam_unlink_listed_section(kam* abfd, asection* sec);

// Contents.
bool kam_put_section_data(kam* abfd, asection* sec, const void* data, file_ptr offset,
                          kam_size_type count);
bool kam_fetch_section_data(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                            kam_size_type count);
// The SIZE bytes of SEC where they lie in its file's view: plain contents
// (not made in memory, not compressed, not mapped) of a file read through
// a view, at least SIZE of them readable; else NULL.  Valid while the view
// is.
const kam_byte* kam_section_bytes_in_view(kam* abfd, asection* sec, kam_size_type size);
bool kam_malloc_and_get_section(kam* abfd, asection* sec, kam_byte** buffer);
// The size that can be read from SEC: `size` for a write-only file, else
// `rawsize` when set, else `size`.
inline kam_size_type kam_section_readable_size(const kam* abfd, const asection* sec) {
  if (abfd->direction == kam_dir_write) return sec->size;
  return sec->rawsize != 0 ? sec->rawsize : sec->size;
}
bool _kam_generic_get_section_contents(kam* abfd, asection* sec, void* buffer, file_ptr offset,
                                       kam_size_type count);
bool _kam_generic_write_section_bytes(kam* abfd, asection* sec, const void* data,
                                      file_ptr offset, kam_size_type count);
bool _kam_section_size_implausible(kam* abfd, asection* sec);
// True, after "error: FILE(SECTION) is too large (N bytes)", when the
// section's size is one its file cannot back: for callers about to size a
// table or buffer from it.
bool _kam_section_size_refused(kam* abfd, asection* sec);

// Slot defaults.
bool _kam_generic_on_section_created(kam* abfd, asection* sec);
// The section's symbol.  The sections of files read as inputs get theirs
// only when first asked (few of them are ever named through it); NULL when
// it cannot be made.
asymbol* kam_section_symbol(asection* sec);
bool _kam_generic_is_section_group(kam* abfd, const asection* sec);
const char* _kam_generic_section_group_name(kam* abfd, const asection* sec);
bool _kam_generic_drop_section_group(kam* abfd, asection* sec);
// (`_kam_generic_prepare_private_section_data` lives with the other slot
// defaults in stub_ops.h.)
