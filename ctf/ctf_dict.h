// The in-memory CTF dictionary: opening serialised dictionaries, the
// record's fields, reference counting, parents and children, the string
// tables, byte-order conversion and the few type queries that opening needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ctf/ctf_errors.h"
#include "ctf/ctf_format.h"
#include "ctf/ctf_hash.h"
#include "ctf/ctf_util.h"

using ctf_id_t = int64_t;
constexpr ctf_id_t CTF_ERR = -1;

struct ctf_section {
  const char* cts_name;
  const void* cts_data;
  uint64_t cts_size;
  uint64_t cts_entsize;
};

struct ctf_data_model {
  const char* ctd_name;
  int32_t ctd_code;
  uint64_t ctd_pointer;
  uint64_t ctd_char;
  uint64_t ctd_short;
  uint64_t ctd_int;
  uint64_t ctd_long;
};
constexpr int CTF_MODEL_ILP32 = 1;
constexpr int CTF_MODEL_LP64 = 2;
extern const ctf_data_model ctf_data_models[2];

struct ctf_strtab_view {
  const char* cts_strs;
  uint64_t cts_len;
};

struct ctf_lookup_prefix {
  const char* ctl_prefix;
  uint64_t ctl_len;
  ctf_dynhash* ctl_hash;
};

struct ctf_arc_handle;
struct ctf_dedup_state;

// A type added to a writable dictionary.  Struct and union members are
// held in the 16-byte long form and the size in the two big-size words.
struct ctf_dyntype {
  ctf_chain_links dtd_links;
  uint64_t dtd_type;
  ctf_type_t dtd_data;
  uint64_t dtd_vlen_alloc;
  unsigned char* dtd_vlen;
};

// A variable added to a writable dictionary.
struct ctf_dynvar {
  ctf_chain_links dvd_links;
  char* dvd_name;
  uint64_t dvd_type;
  uint64_t dvd_snapshots;
};

// Flags of ctf_flags.
constexpr uint32_t LWEND_CHILD = 0x1;
constexpr uint32_t LWEND_IN_LINK = 0x2;
constexpr uint32_t LWEND_UNIQUE_ENUMERATORS = 0x4;

using ctf_link_member_namer_fn = char* (*)(const char* name, void* arg);
using ctf_link_var_filter_fn = int (*)(ctf_dict* fp, const char* name, ctf_id_t type, void* arg);

struct ctf_dict {
  const ctf_version_ops* ctf_vops;
  ctf_header_t* ctf_header;
  ctf_section ctf_data_sect;
  ctf_section ctf_ext_symtab;
  ctf_section ctf_ext_strsect;
  int ctf_symsect_le;

  // Symbol-name caches of the symbol table (lookup by symbol).
  ctf_dynhash* ctf_symname_fn;
  ctf_dynhash* ctf_symname_obj;
  uint64_t ctf_symname_scanned;

  // String tables.
  ctf_dynhash* ctf_provisional_strings;
  ctf_dynhash* ctf_ext_string_map;
  ctf_strtab_view ctf_strtab_internal;
  ctf_strtab_view ctf_strtab_external;
  ctf_strtab_view ctf_written_strtab;
  ctf_dynhash* ctf_string_atoms;  // read through ctf_str_atoms
  // Non-zero while the internal string table is not interned yet (it is
  // interned at the first use of the atoms): the snapshot count at opening
  // plus one.
  uint64_t ctf_strings_pending;
  ctf_dynhash* ctf_movable_refs;
  uint32_t ctf_next_provisional;

  void* ctf_mapped_data;
  uint64_t ctf_mapped_len;

  ctf_dynhash* ctf_struct_names;
  ctf_dynhash* ctf_union_names;
  ctf_dynhash* ctf_enum_names;
  ctf_dynhash* ctf_other_names;
  ctf_lookup_prefix ctf_prefix_table[5];
  // Non-zero while the name tables of a static dictionary are still to be
  // filled: ctf_names_ready fills them at their first use.
  int ctf_names_pending;

  const unsigned char* ctf_image;
  unsigned char* ctf_owned_image;
  const unsigned char* ctf_buf;
  uint64_t ctf_body_size;

  uint32_t* ctf_symxlate;
  uint64_t ctf_nsymbols;
  uint32_t* ctf_type_offsets;
  uint32_t* ctf_ptr_index;
  uint64_t ctf_ptr_index_len;
  uint32_t* ctf_parent_ptr_index;
  uint64_t ctf_parent_ptr_len;
  uint32_t ctf_parent_ptr_upto;
  ctf_keyset* ctf_enum_clashes;

  const uint32_t* ctf_fn_name_index;
  const uint32_t* ctf_obj_name_index;
  uint64_t ctf_fn_name_count;
  uint32_t* ctf_fn_name_order;
  uint32_t* ctf_obj_name_order;
  uint64_t ctf_obj_name_count;

  ctf_dynhash* ctf_object_syms;
  ctf_dynhash* ctf_function_syms;
  ctf_dynhash* ctf_reported_syms;
  ctf_linker_symbol** ctf_reported_by_index;
  uint32_t ctf_dynsymmax;
  ctf_chain ctf_pending_syms;

  const ctf_variable_t* ctf_static_vars;
  uint64_t ctf_nstatic_vars;
  uint64_t ctf_typemax;
  uint64_t ctf_static_types;
  const ctf_data_model* ctf_model;
  const char* ctf_unit_name;
  char* ctf_unit_name_owned;
  ctf_dict* ctf_parent_ref;
  int ctf_parent_unowned;
  const char* ctf_parentlabel_str;
  const char* ctf_parentname_str;
  char* ctf_parentname_owned;
  uint32_t ctf_parent_limit;
  uint32_t ctf_refs;
  uint32_t ctf_flags;
  int ctf_error;
  int ctf_format_version;

  // Dynamic part (writable dictionaries).
  ctf_dynhash* ctf_dyntypes_by_id;
  ctf_chain ctf_dyntypes;
  ctf_dynhash* ctf_dynvars_by_name;
  ctf_chain ctf_dynvars;
  uint64_t ctf_committed_max;
  uint64_t ctf_snapshot_count;
  uint64_t ctf_snapshot_committed;

  ctf_arc_handle* ctf_archive_of;
  ctf_chain ctf_diagnostics;

  // Link and deduplication state.  Every table here is a ctf_dynhash
  // whose entries release themselves, so closing frees them with
  // ctf_dynhash_free.
  ctf_dynhash* ctf_link_input_table;
  ctf_dynhash* ctf_link_output_table;
  ctf_dict* ctf_link_partner;
  ctf_dynhash* ctf_link_cu_in_map;
  ctf_dynhash* ctf_link_cu_out_map;
  int ctf_link_mode;
  ctf_link_member_namer_fn ctf_link_member_namer;
  void* ctf_link_member_namer_arg;
  ctf_link_var_filter_fn ctf_link_var_filter;
  void* ctf_link_var_filter_arg;
  ctf_dynhash* ctf_link_type_mapping;  // (source dict, type) -> destination type
  ctf_dynhash* ctf_add_processing;     // types being copied from this dictionary
  ctf_keyset* ctf_atoms;
  ctf_keyset* ctf_atoms_owned;
  // The deduplicator's state and the routine that releases it; set by the
  // deduplicator, called at close when present.
  ctf_dedup_state* ctf_dedup;
  void (*ctf_dedup_release_fn)(ctf_dict* fp);

  char* ctf_name_scratch;
  void* ctf_user_ptr;
};

// Opening and closing.
ctf_dict* ctf_bufopen(const ctf_section* ctfsect, const ctf_section* symsect,
                      const ctf_section* strsect, int* errp);
ctf_dict* ctf_open_from_buffers(const void* ctf_data, uint64_t ctf_size, const void* sym_data,
                                uint64_t sym_size, uint64_t sym_entsize, const void* str_data,
                                uint64_t str_size, int* errp);
void ctf_dict_close(ctf_dict* fp);
void ctf_dict_release(ctf_dict* fp);
void ctf_dict_ref(ctf_dict* fp);
void ctf_arc_release(ctf_arc_handle* arc);

int ctf_attach_parent(ctf_dict* fp, ctf_dict* pfp);
int ctf_attach_parent_unowned(ctf_dict* fp, ctf_dict* pfp);
int ctf_set_parent_name(ctf_dict* fp, const char* name);
int ctf_set_unit_name(ctf_dict* fp, const char* name);
const char* ctf_get_unit_name(const ctf_dict* fp);
const char* ctf_parent_name_of(const ctf_dict* fp);
ctf_dict* ctf_parent_of(const ctf_dict* fp);
int ctf_set_data_model(ctf_dict* fp, int model);
int ctf_data_model_code(const ctf_dict* fp);
void ctf_symsect_endianness(ctf_dict* fp, int little_endian);

ctf_arc_handle* ctf_dict_archive(const ctf_dict* fp);
ctf_section ctf_data_section(const ctf_dict* fp);
ctf_section ctf_symbol_section(const ctf_dict* fp);
ctf_section ctf_string_section(const ctf_dict* fp);
void ctf_set_user_data(ctf_dict* fp, void* data);
void* ctf_user_data(const ctf_dict* fp);

// Internal steps of opening, shared with the writer and the converters.
void ctf_set_base(ctf_dict* fp, const ctf_header_t* hp, const unsigned char* base);
void ctf_set_lookup_prefixes(ctf_dict* fp);
ctf_dynhash* ctf_names_of_kind(ctf_dict* fp, uint32_t kind);
// Fills FP's name tables (struct, union, enum and other names, enumerator
// clashes) if they are not yet: 0, or -1 with FP's error set.
int ctf_names_fill(ctf_dict* fp);
inline int ctf_names_ready(ctf_dict* fp) { return fp->ctf_names_pending ? ctf_names_fill(fp) : 0; }
int ctf_symbol_ignored(const ctf_linker_symbol* sym);

// Byte order and old versions.
void ctf_header_swap(ctf_header_t* hp);
void ctf_header_upgrade(ctf_header_t* hp);
int flip_types(ctf_dict* fp, const ctf_header_t* hp, unsigned char* body, int to_foreign);
int ctf_upgrade_v1_types(ctf_dict* fp, ctf_header_t* hp);

// String tables.
const char* ctf_string_in(ctf_dict* fp, uint32_t name, const ctf_strtab_view* view);
const char* ctf_string_raw(ctf_dict* fp, uint32_t name);
const char* ctf_string(ctf_dict* fp, uint32_t name);
const char* ctf_string_strict(ctf_dict* fp, uint32_t name);
int ctf_strings_init(ctf_dict* fp);
ctf_dynhash* ctf_str_atoms(ctf_dict* fp);
uint32_t ctf_str_intern(ctf_dict* fp, const char* str);
uint32_t ctf_str_intern_ref(ctf_dict* fp, const char* str, uint32_t* ref);
uint32_t ctf_str_intern_movable(ctf_dict* fp, const char* str, uint32_t* ref);
int ctf_str_intern_external(ctf_dict* fp, const char* str, uint32_t offset);
int ctf_str_move_refs(ctf_dict* fp, void* src, uint64_t len, void* dest);
void ctf_str_drop_ref(ctf_dict* fp, const char* str, uint32_t* ref);
void ctf_str_undo_to(ctf_dict* fp, uint64_t snapshot);
const ctf_strtab_view* ctf_str_write_strtab(ctf_dict* fp);
void ctf_strings_free(ctf_dict* fp);

// Type records and the queries that opening relies on.
struct ctf_encoding {
  uint32_t cte_format;
  uint32_t cte_offset;
  uint32_t cte_bits;
};
inline uint32_t ctf_index_of(const ctf_dict* fp, uint64_t id) {
  return static_cast<uint32_t>(id & fp->ctf_parent_limit);
}
int ctf_type_isparent(const ctf_dict* fp, uint64_t id);
int ctf_type_ischild(const ctf_dict* fp, uint64_t id);
ctf_dict* ctf_type_owner(ctf_dict* fp, uint64_t id);
// The host-order record of ID (the dictionary that holds it through FPP),
// or NULL with 1011 or 1018.  Static records may be unaligned: read their
// words with ctf_get32.
const ctf_type_t* ctf_type_record_of(ctf_dict** fpp, uint64_t id);
// The variable data after a static record, and its byte length.
const unsigned char* ctf_vardata_of(ctf_dict* fp, const ctf_type_t* tp, int64_t* vbytes);
ctf_id_t ctf_raw_kind_of(ctf_dict* fp, uint64_t id);
ctf_id_t ctf_kind_of(ctf_dict* fp, uint64_t id);
const char* ctf_name_of(ctf_dict* fp, uint64_t id);
int ctf_encoding_of(ctf_dict* fp, uint64_t id, ctf_encoding* enc);
const char* ctf_enumerator_step(ctf_dict* fp, uint64_t id, ctf_iter** it, int* value);
int ctf_note_enum_constant(ctf_dict* fp, uint64_t enum_id, const char* name);
uint32_t ctf_name_table_find(ctf_dict* fp, uint32_t kind, const char* name);

// Unaligned loads of host-order words.
inline uint32_t ctf_get32(const void* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint16_t ctf_get16(const void* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
inline void ctf_put32(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

// ---------------------------------------------------------------------------
// Type queries and iteration.

struct ctf_arinfo {
  ctf_id_t ctr_contents;
  ctf_id_t ctr_index;
  uint32_t ctr_nelems;
};
struct ctf_funcinfo {
  ctf_id_t ctc_return;
  uint32_t ctc_argc;
  uint32_t ctc_flags;
};
constexpr uint32_t CTF_FUNC_VARARG = 0x1;
struct ctf_membinfo {
  ctf_id_t ctm_type;
  uint64_t ctm_offset;
};
constexpr int CTF_MN_RECURSE = 0x1;

ctf_id_t ctf_fwd_kind_of(ctf_dict* fp, uint64_t id);
ctf_id_t ctf_referent_of(ctf_dict* fp, uint64_t id);
ctf_id_t ctf_type_unalias(ctf_dict* fp, uint64_t id);
ctf_id_t ctf_type_unalias_unsliced(ctf_dict* fp, uint64_t id);
char* ctf_name_copy_of(ctf_dict* fp, uint64_t id);
int64_t ctf_size_of(ctf_dict* fp, uint64_t id);
int64_t ctf_align_of(ctf_dict* fp, uint64_t id);
int ctf_array_of(ctf_dict* fp, uint64_t id, ctf_arinfo* info);
int ctf_function_of(ctf_dict* fp, uint64_t id, ctf_funcinfo* info);
int ctf_function_args_of(ctf_dict* fp, uint64_t id, uint32_t n, ctf_id_t* ids);
int64_t ctf_member_step(ctf_dict* fp, uint64_t id, ctf_iter** it, const char** name,
                        ctf_id_t* membtype, int flags);
int ctf_member_named(ctf_dict* fp, uint64_t id, const char* name, ctf_membinfo* info);
int ctf_enumerator_value(ctf_dict* fp, uint64_t id, const char* name, int* value);
const char* ctf_enumerator_name(ctf_dict* fp, uint64_t id, int value);
int64_t ctf_vlen_of(ctf_dict* fp, uint64_t id);
ctf_id_t ctf_pointer_to(ctf_dict* fp, uint64_t id);
ctf_id_t ctf_type_step(ctf_dict* fp, ctf_iter** it, int* root, int want_hidden);
ctf_id_t ctf_variable_step(ctf_dict* fp, ctf_iter** it, const char** name);

using ctf_member_fn = int (*)(const char* name, ctf_id_t membtype, uint64_t offset, void* arg);
using ctf_enum_fn = int (*)(const char* name, int value, void* arg);
using ctf_type_fn = int (*)(ctf_id_t type, void* arg);
using ctf_type_all_fn = int (*)(ctf_id_t type, int root, void* arg);
using ctf_variable_fn = int (*)(const char* name, ctf_id_t type, void* arg);
using ctf_visit_fn = int (*)(const char* name, ctf_id_t type, uint64_t offset, int depth, void* arg);
int ctf_member_each(ctf_dict* fp, uint64_t id, ctf_member_fn fn, void* arg);
int ctf_enumerator_each(ctf_dict* fp, uint64_t id, ctf_enum_fn fn, void* arg);
int ctf_type_each(ctf_dict* fp, ctf_type_fn fn, void* arg);
int ctf_type_each_all(ctf_dict* fp, ctf_type_all_fn fn, void* arg);
int ctf_variable_each(ctf_dict* fp, ctf_variable_fn fn, void* arg);
int ctf_types_compatible(ctf_dict* lfp, ctf_id_t ltype, ctf_dict* rfp, ctf_id_t rtype);
int ctf_types_order(ctf_dict* lfp, ctf_id_t ltype, ctf_dict* rfp, ctf_id_t rtype);
int ctf_type_walk(ctf_dict* fp, ctf_id_t type, ctf_visit_fn fn, void* arg);
// The C declaration of a type ("const char *", "int (*) (int, ...)"): a
// heap string; the buffer forms copy it and fail with 1025 when it does
// not fit (the length form still returns the full length).
char* ctf_decl_text(ctf_dict* fp, ctf_id_t type);
int64_t ctf_decl_text_len(ctf_dict* fp, ctf_id_t type, char* buf, uint64_t len);
char* ctf_decl_text_buf(ctf_dict* fp, ctf_id_t type, char* buf, uint64_t len);

// ---------------------------------------------------------------------------
// Writable dictionaries and type creation.

struct ctf_array_desc {
  ctf_id_t ctr_contents;
  ctf_id_t ctr_index;
  uint32_t ctr_nelems;
};
struct ctf_func_desc {
  ctf_id_t ctc_return;
  uint32_t ctc_argc;
  uint32_t ctc_flags;
};
struct ctf_snap_point {
  uint64_t dtd_id;
  uint64_t snapshot_id;
};

ctf_dict* ctf_dict_new_writable(int* errp);
ctf_dyntype* ctf_dyntype_get(ctf_dict* fp, uint64_t id);
ctf_dyntype* ctf_dyntype_find(ctf_dict* fp, uint64_t id);
ctf_id_t ctf_add_by_encoding(ctf_dict* fp, uint32_t root, const char* name, const ctf_encoding* enc,
                             uint32_t kind);
ctf_id_t ctf_add_int_type(ctf_dict* fp, uint32_t root, const char* name, const ctf_encoding* enc);
ctf_id_t ctf_add_float_type(ctf_dict* fp, uint32_t root, const char* name, const ctf_encoding* enc);
ctf_id_t ctf_add_ref_kind(ctf_dict* fp, uint32_t root, ctf_id_t ref, uint32_t kind);
ctf_id_t ctf_add_pointer_to(ctf_dict* fp, uint32_t root, ctf_id_t ref);
ctf_id_t ctf_add_volatile_of(ctf_dict* fp, uint32_t root, ctf_id_t ref);
ctf_id_t ctf_add_const_of(ctf_dict* fp, uint32_t root, ctf_id_t ref);
ctf_id_t ctf_add_restrict_of(ctf_dict* fp, uint32_t root, ctf_id_t ref);
ctf_id_t ctf_add_typedef_type(ctf_dict* fp, uint32_t root, const char* name, ctf_id_t ref);
ctf_id_t ctf_add_bitslice(ctf_dict* fp, uint32_t root, ctf_id_t ref, const ctf_encoding* enc);
ctf_id_t ctf_add_array(ctf_dict* fp, uint32_t root, const ctf_array_desc* arp);
int ctf_array_set(ctf_dict* fp, ctf_id_t type, const ctf_array_desc* arp);
ctf_id_t ctf_add_function_type(ctf_dict* fp, uint32_t root, const ctf_func_desc* ctc,
                               const ctf_id_t* argv);
ctf_id_t ctf_add_struct_of_size(ctf_dict* fp, uint32_t root, const char* name, uint64_t size);
ctf_id_t ctf_add_union_of_size(ctf_dict* fp, uint32_t root, const char* name, uint64_t size);
ctf_id_t ctf_add_struct_type(ctf_dict* fp, uint32_t root, const char* name);
ctf_id_t ctf_add_union_type(ctf_dict* fp, uint32_t root, const char* name);
ctf_id_t ctf_add_enum_type(ctf_dict* fp, uint32_t root, const char* name);
ctf_id_t ctf_add_enum_by_encoding(ctf_dict* fp, uint32_t root, const char* name,
                                  const ctf_encoding* enc);
ctf_id_t ctf_add_forward_decl(ctf_dict* fp, uint32_t root, const char* name, uint32_t kind);
ctf_id_t ctf_add_unknown(ctf_dict* fp, uint32_t root, const char* name);
int ctf_add_enum_constant(ctf_dict* fp, ctf_id_t enid, const char* name, int value);
int ctf_add_member_offset(ctf_dict* fp, ctf_id_t souid, const char* name, ctf_id_t type,
                          uint64_t bit_offset);
int ctf_add_member_natural(ctf_dict* fp, ctf_id_t souid, const char* name, ctf_id_t type);
int ctf_add_member_by_encoding(ctf_dict* fp, ctf_id_t souid, const char* name, ctf_id_t type,
                               uint64_t bit_offset, const ctf_encoding* enc);
ctf_snap_point ctf_take_snapshot(ctf_dict* fp);
int ctf_undo_to(ctf_dict* fp, ctf_snap_point id);
int ctf_mark_committed(ctf_dict* fp);
int ctf_discard_uncommitted(ctf_dict* fp);

// ---------------------------------------------------------------------------
// Variables, symbol types and copying types.

int ctf_add_variable_raw(ctf_dict* fp, const char* name, ctf_id_t type);
int ctf_add_variable_once(ctf_dict* fp, const char* name, ctf_id_t type);
ctf_dynvar* ctf_dynvar_get(ctf_dict* fp, const char* name);
void ctf_dynvar_delete(ctf_dict* fp, ctf_dynvar* dvd);
int ctf_dynvar_insert(ctf_dict* fp, ctf_dynvar* dvd);
int ctf_add_symbol_type_raw(ctf_dict* fp, int is_function, const char* name, ctf_id_t type);
int ctf_add_symbol_type(ctf_dict* fp, int is_function, const char* name, ctf_id_t type);
int ctf_add_data_symbol(ctf_dict* fp, const char* name, ctf_id_t type);
int ctf_add_function_symbol(ctf_dict* fp, const char* name, ctf_id_t type);
ctf_id_t ctf_add_type(ctf_dict* dst, ctf_dict* src, ctf_id_t src_type);
void ctf_type_mapping_add(ctf_dict* src_fp, ctf_id_t src_type, ctf_dict* dst_fp, ctf_id_t dst_type);

// ---------------------------------------------------------------------------
// Lookup by name and by symbol.

ctf_id_t ctf_type_by_name(ctf_dict* fp, const char* name);
ctf_id_t ctf_variable_type_here(ctf_dict* fp, const char* name);
ctf_id_t ctf_variable_type(ctf_dict* fp, const char* name);
ctf_id_t ctf_enum_constant_find(ctf_dict* fp, const char* name, int64_t* value);
ctf_id_t ctf_symbol_type(ctf_dict* fp, uint64_t symidx, const char* name, int try_parent, int kind);
ctf_id_t ctf_symbol_type_by_index(ctf_dict* fp, uint64_t symidx);
ctf_id_t ctf_symbol_type_by_name(ctf_dict* fp, const char* name);
const char* ctf_lookup_symbol_name(ctf_dict* fp, uint64_t symidx);
int64_t ctf_symbol_index_of(ctf_dict* fp, const char* name, int try_parent, int kind);
int ctf_symbol_function_info(ctf_dict* fp, uint64_t symidx, ctf_funcinfo* info);
int ctf_symbol_function_args(ctf_dict* fp, uint64_t symidx, uint32_t n, ctf_id_t* ids);
ctf_id_t ctf_symbol_step(ctf_dict* fp, ctf_iter** it, const char** name, int functions);
ctf_id_t ctf_enum_constant_step(ctf_dict* fp, const char* name, ctf_iter** it, int64_t* value);
// The next (name, type) of the static data-object or function-info
// section; -1 with 1052 at the end.
ctf_id_t ctf_symbol_step_static(ctf_dict* fp, ctf_iter** it, const char** name, int functions);

// ---------------------------------------------------------------------------
// Serialising.

unsigned char* ctf_serialize(ctf_dict* fp, uint64_t* size);
unsigned char* ctf_write_mem(ctf_dict* fp, uint64_t* size, uint64_t threshold);
int ctf_fd_write_compressed(ctf_dict* fp, int fd);
int ctf_fd_write_plain(ctf_dict* fp, int fd);
struct gzFile_s;
int ctf_write_gzip(ctf_dict* fp, gzFile_s* gz);
