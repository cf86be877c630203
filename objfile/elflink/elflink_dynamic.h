// Dynamic linking: shared-library intake (their .dynamic entries, version
// words, as-needed undo), the linker-made dynamic sections, DT_* entries,
// DT_NEEDED bookkeeping and the accessors the front end uses to find the
// libraries that shared inputs need.
#pragma once

#include <cstdint>

#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"

// Dynamic tags and flags written or read by the link.
namespace elfdt {
constexpr int64_t NULL_ = 0, NEEDED = 1, PLTRELSZ = 2, PLTGOT = 3, HASH = 4, STRTAB = 5,
                  SYMTAB = 6, RELA = 7, RELASZ = 8, RELAENT = 9, STRSZ = 10, SYMENT = 11,
                  INIT = 12, FINI = 13, SONAME = 14, RPATH = 15, SYMBOLIC = 16, REL = 17,
                  RELSZ = 18, RELENT = 19, PLTREL = 20, DEBUG = 21, TEXTREL = 22, JMPREL = 23,
                  BIND_NOW = 24, INIT_ARRAY = 25, FINI_ARRAY = 26, INIT_ARRAYSZ = 27,
                  FINI_ARRAYSZ = 28, RUNPATH = 29, FLAGS = 30, PREINIT_ARRAY = 32,
                  PREINIT_ARRAYSZ = 33, RELRSZ = 35, RELR = 36, RELRENT = 37;
constexpr int64_t GNU_HASH = 0x6ffffef5, AUDIT = 0x6ffffefc, DEPAUDIT = 0x6ffffefb,
                  FILTER = 0x7fffffff, AUXILIARY = 0x7ffffffd, VERSYM = 0x6ffffff0,
                  RELACOUNT = 0x6ffffff9, RELCOUNT = 0x6ffffffa, FLAGS_1 = 0x6ffffffb,
                  VERDEF = 0x6ffffffc, VERDEFNUM = 0x6ffffffd, VERNEED = 0x6ffffffe,
                  VERNEEDNUM = 0x6fffffff, GNU_FLAGS_1 = 0x6ffffdf4;
constexpr uint64_t DF_SYMBOLIC = 0x2, DF_TEXTREL = 0x4, DF_BIND_NOW = 0x8, DF_STATIC_TLS = 0x10;
constexpr uint64_t DF_1_NOW = 0x1, DF_1_NODELETE = 0x8, DF_1_INITFIRST = 0x20, DF_1_NOOPEN = 0x40,
                   DF_1_PIE = 0x08000000;
}  // namespace elfdt

// The class bits of a shared input.
enum elf_dyn_lib_class : unsigned {
  lib_as_needed = 1,
  lib_from_needed = 2,
  lib_no_add_needed = 4,
  lib_no_needed = 8,
};

// --- Front-end accessors ----------------------------------------------------------------

kam_link_needed_list* kam_elf_link_needed_list(kam* obfd, kam_link_info* info);
kam_link_needed_list* kam_elf_link_runpath_list(kam* obfd, kam_link_info* info);
void kam_elf_store_needed_name(kam* abfd, const char* name);
const char* kam_elf_query_needed_name(kam* abfd);
unsigned kam_elf_query_dyn_lib_class(kam* abfd);
void kam_elf_store_dyn_lib_class(kam* abfd, unsigned cls);
// The DT_NEEDED names of a shared input (records in its memory), read from
// its .dynamic; false on a read error.
bool kam_elf_get_kam_needed_list(kam* abfd, kam_link_needed_list** list);
// The DT_SONAME of a shared input read from its .dynamic, or NULL.
const char* kam_elf_read_soname(kam* abfd);

// --- Shared-library intake (called by the symbol intake) --------------------------------

// The as-needed undo journal of one library: what the library's symbols
// changed in the link table, so that an unused library can be taken back
// out without a copy of the whole table.
struct elf_as_needed_journal;

// Steps before the symbols: reads .dynamic (SONAME, DT_NEEDED, run paths,
// audit, PIE flag), marks the PT_GNU_RELRO sections read-only, empties the
// section list, names the library and drops a library already loaded
// (*already true) or creates the dynamic sections for a library that is
// needed.
bool elf_shared_prepare(kam* abfd, kam_link_info* info, bool add_needed, bool* already);
// The .gnu.version words of the library (heap, NULL without a section) and
// their count; false on a read error.
bool elf_shared_version_words(kam* abfd, uint16_t** words, uint64_t* count);

// The journal: begun before an as-needed library's symbols come in; each
// symbol's entries are saved before it is merged; entries made meanwhile
// are recorded by the entry constructor.
elf_as_needed_journal* elf_journal_begin(elf_link_table* table);
void elf_journal_save_name(elf_link_table* table, elf_as_needed_journal* j, const char* name);
// (elf_journal_note_created: elflink_table.h.)
// Puts the table back as it was when the journal began (keeping the
// non-IR shared-reference flags) and frees the journal.
void elf_journal_undo(elf_link_table* table, elf_as_needed_journal* j);
void elf_journal_free(elf_link_table* table, elf_as_needed_journal* j);

// --- Dynamic sections and entries ---------------------------------------------------------

bool _kam_elf_report_as_needed(kam* abfd, kam_link_info* info, int action);
kam* elf_link_choose_dynamic_owner(kam* abfd, kam_link_info* info);
bool _kam_elf_build_dynamic_sections(kam* abfd, kam_link_info* info);
bool _kam_elf_build_plt_and_copy_sections(kam* owner, kam_link_info* info);
bool _kam_elf_make_got_sections(kam* owner, kam_link_info* info);
elf_link_hash_entry* _kam_elf_create_hidden_linker_symbol(kam* owner, kam_link_info* info,
                                                          asection* sec, const char* name);
bool _kam_elf_append_dynamic_tag(kam_link_info* info, int64_t tag, uint64_t value);
int _kam_elf_enter_needed_library(kam* library, kam_link_info* info);
bool _kam_elf_note_script_assignment(kam* obfd, kam_link_info* info, const char* name,
                                     bool provide, bool hidden);
asection* _kam_elf_find_tls_segment_start(kam* obfd, kam_link_info* info);
// Moves a library's data symbol that the output copies into DYNBSS (the
// backend's choice of a copy relocation).
bool _kam_elf_place_copy_reloc_symbol(kam_link_info* info, elf_link_hash_entry* h,
                                      asection* dynbss);
bool _kam_elf_refs_resolve_locally(elf_link_hash_entry* h, kam_link_info* info,
                                   bool local_protected);
// Gives local symbol SYMBOL_INDEX of INPUT a .dynsym entry: 1 done (or
// already there), 2 its section was discarded, 0 on failure.
int _kam_elf_enter_local_dynamic_symbol(kam_link_info* info, kam* input, uint64_t symbol_index);
// The .dynsym index of a local symbol entered above; -1 when it has none.
int64_t _kam_elf_local_dynamic_index(kam_link_info* info, kam* input, uint64_t symbol_index);
// Takes empty dynamic relocation sections (and empty PLT relocations with
// their .dynamic entries) out of the output, and maps the segments again.
bool _kam_elf_drop_empty_dynamic_sections(kam_link_info* info);
// The front end's match of an output and an input section by ELF type:
// true when either is not an ELF section.
bool _kam_elf_sections_same_type(kam* file1, asection* sec1, kam* file2, asection* sec2);
// Whether references to H go through the dynamic symbol table at run
// time (a symbol the loader may bind elsewhere).
bool _kam_elf_is_dynamic_symbol(elf_link_hash_entry* h, kam_link_info* info,
                                bool not_local_protected);
// In a position-independent executable, an undefined weak symbol without
// a dynamic index gets one, so that the loader may resolve it.
bool _kam_elf_pie_undefweak_dynamic(kam_link_info* info, elf_link_hash_entry* h);
bool _kam_elf_symbol_is_hashable(kam_link_hash_entry* h);
bool _kam_elf_no_dynsym_for_section(kam* obfd, kam_link_info* info, asection* sec);
void _kam_elf_request_relr_version_need(kam_link_info* info);
// The output sections whose section symbols stand for all others in
// dynamic relocations (the backend's pick_dynamic_index_sections slot).
void _kam_elf_choose_one_index_section(kam* obfd);
void _kam_elf_choose_two_index_sections(kam* obfd);

uint64_t elf_link_number_dynamic_symbols(kam* obfd, kam_link_info* info,
                                         uint64_t* section_symbol_count);
uint32_t elf_version_node_number(const kam_link_info* info, const symbol_version_node* node);
// Binds H, whose name carries VERSION after its '@', to the version node of
// that name when the script has one; *hide says whether the node's local
// patterns take the symbol out of the dynamic symbols.  False only when
// memory runs out.
bool elf_link_version_for_versioned_name(kam_link_info* info, elf_link_hash_entry* h,
                                         const char* version, symbol_version_node** node,
                                         bool* hide);
// Binds H to its version of the version script, if it has none yet, and
// answers whether that version hides it.
bool _kam_elf_hide_by_version(kam_link_info* info, elf_link_hash_entry* h);
// A relocatable output's section groups lose the members that were removed.
bool _kam_elf_size_all_group_sections(kam_link_info* info);
// The stack segment's size: from an absolute definition of LEGACY_NAME
// when the link has one, else -z stack-size, else DEFAULT_SIZE; a
// reference to LEGACY_NAME is then defined with the size.
bool _kam_elf_stack_segment_size(kam* obfd, kam_link_info* info, const char* legacy_name,
                                 int64_t default_size);

// The final link's end: .dynamic values and the linker-made dynamic
// sections' contents.
struct elf_final_link_info;
bool elf_final_finish_dynamic(kam* obfd, kam_link_info* info);
