// Loading the link's inputs: deciding whether an opened input is an
// object, an archive or a linker script read in its place, handing objects
// and archive members to the target's symbol intake, and putting loaded
// objects on the link's chains.  Also the choice of the output target (with
// the closest target for a byte-order request), the excluded-library list
// of --exclude-libs and the placement of one common symbol.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

struct lang_input_statement_type;
struct lang_statement_list_type;
struct lang_name_list;

// The names given to --exclude-libs, newest first.
extern lang_name_list* lang_excluded_libs;
// Splits TEXT at ',' and ':' (empty pieces included) and pushes a copy of
// each piece on lang_excluded_libs.
void lang_name_list_split(const char* text);

// Opens and loads ENTRY; statements that a script read in its place adds
// go on PLACE (NULL: a file in no object format is fatal).  True when it is
// loaded, or missing (the missing-file flag reports it later), or an
// emulation took it.
bool load_symbols(lang_input_statement_type* entry, lang_statement_list_type* place);

// Puts a loaded object on the file chain and the link's input chain and
// settles each of its sections (symbols-only inputs, excluded sections,
// duplicates of sections already linked).
void lang_input_register(lang_input_statement_type* entry);
void lang_section_discard_check(kam* abfd, asection* sec, void* entry);

// Scripts read in place of inputs may name further scripts; past this
// depth the link stops with a message.
constexpr int LANG_SCRIPT_INPUT_DEPTH_MAX = 16;
// True while a script is being read in place of an input.
extern bool lang_script_input_in_place;

// The output target: REQUESTED (OUTPUT_FORMAT, --oformat) when given; else
// CURRENT when set and not DEFAULT_TARGET; else the target of the first
// real input that opens as an object; else DEFAULT_TARGET.
const char* lang_pick_output_target(const char* requested, const char* current,
                                    const char* default_target);
// The target of the wanted byte order (endian_big or endian_little) and of
// the same flavour as ORIGINAL whose name is closest to ORIGINAL's, never a
// generic ELF target; NULL when none.
const kam_format_vector* lang_target_nearest(const kam_format_vector* original, int want_endian);
int lang_target_nearest_cb(const kam_format_vector* candidate, void* state);
int lang_target_name_score(const char* a, const char* b);
// Predicate of kam_each_target_until: the vector named by DATA.
int lang_name_eq_cb(const kam_format_vector* candidate, void* data);

// The -G value set on every registered input (8 unless -G says otherwise).
extern uint32_t lang_input_small_data_size;

// Defines one common symbol through the output target, skipping entries
// whose alignment power lies on the wrong side of LIMIT for the
// --sort-common order, with its line in the map.  For every link-table
// entry (a kam_link_walk_symbols visitor takes the limit by address).
bool lang_common_place_symbol(kam_link_hash_entry* h, void* limit);

// --- The object-only copy --------------------------------------------------------------------
//
// Per-section callbacks (kam_map_over_sections) with which the object-only
// output copies a temporary object: the output file, the copied object's
// symbol table, and whether a step failed.
struct lang_copy_state {
  kam* output;
  asymbol** symbols;
  bool failed;
};
void setup_section(kam* ibfd, asection* isec, void* state);
void copy_section(kam* ibfd, asection* isec, void* state);

// Tests only.
void load_inputs_reset_for_tests();
