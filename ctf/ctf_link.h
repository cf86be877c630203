// The CTF link: merging the dictionaries of the link inputs into one
// output dictionary (with per-unit child dictionaries for what cannot be
// shared), taking the output's strings and symbols, and writing the result
// as a dictionary or an archive.
#pragma once

#include <cstdint>

#include "ctf/ctf_archive.h"
#include "ctf/ctf_dict.h"

// Link flags.
constexpr int CTFL_SHARE_DUPLICATES = 0x1;
constexpr int CTFL_EMPTY_CU_OUTPUTS = 0x4;
constexpr int CTFL_DROP_VARIABLES = 0x8;
constexpr int CTFL_KEEP_UNREPORTED = 0x10;

// One input of the link.
struct ctf_link_input {
  char* cli_name;
  ctf_arc_handle* cli_archive;
  ctf_dict* cli_dict;
  int64_t cli_ordinal;
};

int ctf_link_input_add(ctf_dict* fp, ctf_arc_handle* arc, const char* name);
int ctf_link_input_insert(ctf_dict* fp, ctf_arc_handle* arc, ctf_dict* dict, const char* name);
void ctf_link_input_release(void* input);
int ctf_link_run(ctf_dict* fp, int flags);
const char* ctf_link_input_label(ctf_dict* fp);
ctf_dict* ctf_link_per_cu_output(ctf_dict* fp, ctf_dict* input, const char* cu_name);
// Maps the inputs of unit FROM_CU to the output unit TO_NAME: a run then
// merges all inputs mapped to one name into one dictionary of that name.
int ctf_link_map_unit(ctf_dict* fp, const char* from_cu, const char* to_name);
void ctf_link_set_member_namer(ctf_dict* fp, ctf_link_member_namer_fn fn, void* arg);
void ctf_link_set_var_filter(ctf_dict* fp, ctf_link_var_filter_fn fn, void* arg);
// The type that INPUT's TYPE became in DST (not its parent), or 0.
ctf_id_t ctf_link_type_in(ctf_dict* dst, ctf_dict* input, ctf_id_t type);

// Output: strings, symbols and writing.
using ctf_strtab_iter_fn = const char* (*)(uint32_t* offset, void* arg);
int ctf_link_take_strtab(ctf_dict* fp, ctf_strtab_iter_fn next, void* arg);
int ctf_link_note_symbol(ctf_dict* fp, const ctf_linker_symbol* sym);
int ctf_link_index_symbols(ctf_dict* fp);
unsigned char* ctf_link_emit(ctf_dict* fp, uint64_t* size, uint64_t threshold);
