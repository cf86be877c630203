// Small building blocks of the CTF library: the intrusive list, the heap
// iterator behind every iteration, symbol-table entry conversion, string
// appending, the open-error helper and the in-place sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct ctf_dict;

// An intrusive doubly linked list.  The head holds the last element, then
// the first; every element starts with its previous and next links.
struct ctf_chain {
  void* last;
  void* first;
};
struct ctf_chain_links {
  void* prev;
  void* next;
};
static_assert(std::is_trivially_destructible_v<ctf_chain>);

void ctf_chain_push_back(ctf_chain* list, void* element);
void ctf_chain_push_front(ctf_chain* list, void* element);
void ctf_chain_unlink(ctf_chain* list, void* element);
int ctf_chain_is_empty(const ctf_chain* list);
void ctf_chain_splice(ctf_chain* list, ctf_chain* other);
inline void* ctf_chain_next_of(const void* element) {
  return static_cast<const ctf_chain_links*>(element)->next;
}
inline void* ctf_chain_prev_of(const void* element) {
  return static_cast<const ctf_chain_links*>(element)->prev;
}

// The iterator of every stepping operation of the library.  Zero-filled on
// creation; freed by the last step or by ctf_iter_free.
struct ctf_iter {
  const void* ctn_step_fn;
  uint64_t ctn_pending;
  uint64_t ctn_count;
  uint64_t ctn_stride;
  const void* ctn_record;
  uint32_t ctn_index;
  ctf_iter* ctn_next;
  ctf_iter* ctn_inner;
  void* ctn_cursor;
  const void* ctn_owner;
};

ctf_iter* ctf_iter_new();
void ctf_iter_free(ctf_iter* it);
ctf_iter* ctf_iter_copy(const ctf_iter* it);

// A symbol of the linker or of an object's symbol table.
struct ctf_linker_symbol {
  const char* st_name;
  uint64_t st_nameidx;
  int st_nameidx_set;
  uint32_t st_symidx;
  uint32_t st_shndx;
  uint32_t st_type;
  uint32_t st_value;
};

// Converts one 16-byte ELF32 or 24-byte ELF64 symbol-table entry, read in
// the byte order the dictionary records for its symbol section.
ctf_linker_symbol* ctf_symbol_from_elf32(ctf_dict* fp, ctf_linker_symbol* dst,
                                         const unsigned char* src, uint32_t symidx);
ctf_linker_symbol* ctf_symbol_from_elf64(ctf_dict* fp, ctf_linker_symbol* dst,
                                         const unsigned char* src, uint32_t symidx);

// Heap string STR (NULL allowed) extended by APPEND.  ctf_str_append
// returns NULL when reallocation fails (STR is then still allocated);
// ctf_str_append_keep returns STR unchanged instead.
char* ctf_str_append(char* str, const char* append);
char* ctf_str_append_keep(char* str, const char* append);

// Stores CODE through ERRP when it is not NULL; always yields NULL.
inline std::nullptr_t ctf_set_open_errno(int* errp, int code) {
  if (errp != nullptr) *errp = code;
  return nullptr;
}

using ctf_sort_cmp_fn = int (*)(const void* a, const void* b, void* arg);
void ctf_sort_with_arg(void* base, size_t count, size_t size, ctf_sort_cmp_fn cmp, void* arg);
