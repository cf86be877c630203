// CTF archives: several named dictionaries in one file or section, the
// handle that also wraps a single dictionary, and the archive writer.
#pragma once

#include <cstdint>

#include "ctf/ctf_dict.h"

constexpr uint64_t CTFA_MAGIC = 0x8b47f2a4d7623eebULL;
constexpr uint64_t CTFA_HEADER_SIZE = 40;
constexpr uint64_t CTFA_INDEX_ENTRY_SIZE = 16;

// The archive header and index entries, as 64-bit little-endian words.
struct ctf_arc_header {
  uint64_t magic;
  uint64_t model;
  uint64_t count;
  uint64_t names_offset;
  uint64_t members_offset;
};
struct ctf_arc_index_entry {
  uint64_t name_offset;
  uint64_t member_offset;
};

struct kam;

struct ctf_arc_handle {
  int32_t holds_archive;
  int32_t is_mapped;
  ctf_dict* single_dict;
  unsigned char* archive;
  ctf_dynhash* member_cache;
  ctf_dict* first_opened;
  ctf_dict** symbol_index_cache;
  ctf_dynhash* symbol_name_cache;
  ctf_section symtab_sect;
  int32_t symtab_little_endian;
  ctf_section strtab_sect;
  int32_t owns_symtab_data;
  int32_t owns_strtab_data;
  void* owned_data;
  kam* object;
  void (*close_hook)(ctf_arc_handle* arc);
  // Bytes of the archive (its mapping length for a mapped archive); every
  // offset read from the archive is checked against it.
  uint64_t archive_size;
  // Members being opened through the cache right now (a child opens its
  // parent); bounds parent chains that loop.
  uint32_t open_depth;
};

// Writing.
int ctf_arc_store_fd(int fd, ctf_dict** dicts, uint64_t count, const char** names,
                     uint64_t threshold);
int ctf_arc_write(const char* path, ctf_dict** dicts, uint64_t count, const char** names,
                  uint64_t threshold);

// Opening.
unsigned char* ctf_arc_open(const char* path, int* errp);
ctf_arc_handle* ctf_arc_bufopen(const ctf_section* ctfsect, const ctf_section* symsect,
                                const ctf_section* strsect, int* errp);
ctf_arc_handle* ctf_arc_handle_new(int is_archive, int unmap_on_close, unsigned char* archive,
                                   ctf_dict* fp, const ctf_section* symsect,
                                   const ctf_section* strsect, int* errp);
void ctf_arc_set_symsect_byte_order(ctf_arc_handle* arc, int little_endian);
const void* ctf_arc_first_dict_bytes(const ctf_section* ctfsect);
uint64_t ctf_arc_member_count(const ctf_arc_handle* arc);

// Members.
ctf_dict* ctf_dict_open_internal(ctf_arc_handle* arc, const ctf_section* symsect,
                                 const ctf_section* strsect, const char* name, int* errp);
ctf_dict* ctf_dict_open_by_offset(ctf_arc_handle* arc, const ctf_section* symsect,
                                  const ctf_section* strsect, uint64_t offset, int* errp);
ctf_dict* ctf_arc_open_member(ctf_arc_handle* arc, const char* name, int* errp);
ctf_dict* ctf_arc_open_member_by_name(ctf_arc_handle* arc, const char* name, int* errp);
ctf_dict* ctf_arc_open_member_with_sections(ctf_arc_handle* arc, const ctf_section* symsect,
                                            const ctf_section* strsect, const char* name,
                                            int* errp);
ctf_dict* ctf_arc_cached_member(ctf_arc_handle* arc, const char* name, int* errp);
ctf_dict* ctf_arc_next_member(ctf_arc_handle* arc, ctf_iter** it, const char** name,
                              int skip_parent, int* errp);
using ctf_arc_dict_visit_fn = int (*)(ctf_dict* fp, const char* name, void* arg);
using ctf_arc_raw_visit_fn = int (*)(const char* name, const void* content, uint64_t size,
                                     void* arg);
int ctf_arc_iter(ctf_arc_handle* arc, ctf_arc_dict_visit_fn fn, void* arg);
int ctf_arc_iter_raw(const ctf_arc_handle* arc, ctf_arc_raw_visit_fn fn, void* arg);
void ctf_arc_drop_caches(ctf_arc_handle* arc);
// The member that types a symbol (one more reference for the caller) and
// the type through TYPEP; NULL with the error through ERRP.
ctf_dict* ctf_arc_symbol_dict_by_index(ctf_arc_handle* arc, uint64_t symidx, ctf_id_t* typep, int* errp);
ctf_dict* ctf_arc_symbol_dict_by_name(ctf_arc_handle* arc, const char* name, ctf_id_t* typep, int* errp);
// The next enum of any member defining enumerator NAME; the member through
// DICTP, to be closed by the caller.  -1 with 1052 at the end.
ctf_id_t ctf_arc_next_enumerator(ctf_arc_handle* arc, const char* name, ctf_iter** it, int64_t* value,
                                 ctf_dict** dictp, int* errp);

// Closing.
void ctf_arc_dispose(ctf_arc_handle* arc);
void ctf_arc_unmap(unsigned char* archive);

// Serialises a dictionary with DESCRIPTOR's position as its start,
// compressed when its body reaches THRESHOLD bytes; 0 or -1 with the
// dictionary's error set.
int ctf_compress_write(ctf_dict* fp, int fd, uint64_t threshold);
