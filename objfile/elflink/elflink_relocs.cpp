// Reading the relocations of an input section into one internal array
// (cached within the link's memory budget), the relocation-scan pass over
// an input, writing rewritten relocations to an output section, and the
// relocation-compatibility hooks.

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"

namespace {

const elf_class_info* class_of(kam* abfd) { return elf_backend_of(abfd)->class_info; }

// Decodes COUNT plain 64-bit RELA entries at P into OUT; the index of the
// first whose symbol index is LIMIT or more (COUNT when none is).
template <bool Big>
uint64_t decode_plain64(const kam_byte* p, uint64_t count, uint64_t limit, Elf_Internal_Rela* out) {
  for (uint64_t i = 0; i < count; i++, p += elf64_traits::rela_size) {
    Elf_Internal_Rela& r = out[i];
    r.r_offset = kam_load64_in(p, Big);
    r.r_info = kam_load64_in(p + 8, Big);
    r.r_addend = static_cast<int64_t>(kam_load64_in(p + 16, Big));
    if ((r.r_info >> 32) >= limit) return i;
  }
  return count;
}

// The common case of elf_link_decode_reloc_block, with none of its set-up:
// the plain 64-bit RELA entries of HDR (of a class whose RELA entries are
// those) in place in the file's view, every symbol index in range, decoded
// into OUT.  False, with nothing said, when any of that does not hold: the
// full decode then runs and says what is wrong.
bool decode_plain_in_view(kam* abfd, const elf_class_info* ci, const Elf_Internal_Shdr* hdr,
                          Elf_Internal_Rela* out) {
  const int order = kam_plain_header_order(abfd->target);
  if (order < 0) return false;
  const uint64_t count = hdr->sh_size / elf64_traits::rela_size;
  const kam_byte* p = kam_peek_bytes(abfd, hdr->sh_offset, count * elf64_traits::rela_size);
  if (p == nullptr) return false;
  const uint64_t symcount = kam_elf_symbol_count(&elf_object_of(abfd)->symtab_hdr, ci);
  const uint64_t limit = symcount != 0 ? symcount : 1;
  return (order == 1 ? decode_plain64<true>(p, count, limit, out)
                     : decode_plain64<false>(p, count, limit, out)) == count;
}

// Entries of a relocation header; 0 for a header whose entry size is 0.
uint64_t entries_of(const Elf_Internal_Shdr* hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
}

}  // namespace

bool elf_link_decode_reloc_block(kam* abfd, asection* sec, const Elf_Internal_Shdr* hdr,
                                 void** external, uint64_t* external_size,
                                 Elf_Internal_Rela* internal) {
  const elf_class_info* ci = class_of(abfd);
  elf_slot::rel_in swap_in;
  if (hdr->sh_entsize != 0 && hdr->sh_entsize == ci->rel_size) {
    swap_in = ci->rel_in;
  } else if (hdr->sh_entsize != 0 && hdr->sh_entsize == ci->rela_size) {
    swap_in = ci->rela_in;
  } else {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  const uint64_t count = hdr->sh_size / hdr->sh_entsize;
  const uint64_t bytes = count * hdr->sh_entsize;

  // The caller's buffer, the bytes in place in the file's view, or a
  // temporary (possibly mapped) read released here.
  void* buffer = external != nullptr ? *external : nullptr;
  void* mapping = nullptr;
  uint64_t map_length = 0;
  const kam_byte* in_place =
      external == nullptr ? kam_peek_bytes(abfd, hdr->sh_offset, bytes) : nullptr;
  if (in_place == nullptr) {
    if (kam_set_position(abfd, static_cast<file_ptr>(hdr->sh_offset), SEEK_SET) != 0)
      return false;
    if (!_kam_mmap_read_temporary(&buffer, bytes, &mapping, &map_length, abfd, false)) {
      if (buffer != nullptr && (external == nullptr || buffer != *external))
        _kam_munmap_temporary(mapping, map_length);
      return false;
    }
  }
  if (external_size != nullptr) *external_size = bytes;

  elf_object_record* rec = elf_object_of(abfd);
  const uint64_t symcount = kam_elf_symbol_count(&rec->symtab_hdr, ci);
  const uint32_t per = ci->relocs_per_entry != 0 ? ci->relocs_per_entry : 1;
  const auto* p = in_place != nullptr ? in_place : static_cast<const kam_byte*>(buffer);
  // One compare per relocation: an index at or past LIMIT is refused (with
  // no symbol table, every index but 0).
  const uint64_t limit = symcount != 0 ? symcount : 1;
  const unsigned sym_shift = rec->ehdr.e_ident[elfc::EI_CLASS] == elfc::ELFCLASS32 ? 8 : 32;
  // 64-bit RELA entries of the plain layout (all but a few targets') are
  // three words in the file's byte order: read here without a call per word.
  const kam_format_vector* v = abfd->target;
  const int order = swap_in == kam_elf64_rela_from_file && per == 1 &&
                            hdr->sh_entsize == elf64_traits::rela_size
                        ? kam_plain_header_order(v)
                        : -1;
  uint64_t refused = count;
  if (order == 1) {
    refused = decode_plain64<true>(p, count, limit, internal);
  } else if (order == 0) {
    refused = decode_plain64<false>(p, count, limit, internal);
  } else {
    for (uint64_t i = 0; i < count; i++, p += hdr->sh_entsize) {
      Elf_Internal_Rela* r = internal + i * per;
      swap_in(abfd, p, r);
      if ((r->r_info >> sym_shift) >= limit) {
        refused = i;
        break;
      }
    }
  }
  const bool ok = refused == count;
  if (!ok) {
    const Elf_Internal_Rela* r = internal + refused * per;
    const uint64_t index = r->r_info >> sym_shift;
    if (symcount != 0)
      _kam_report_error(
          "%pB: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in section `%pA'", abfd,
          static_cast<unsigned long>(index), static_cast<unsigned long>(symcount),
          static_cast<unsigned long>(r->r_offset), sec);
    else
      _kam_report_error(
          "%pB: non-zero symbol index (%#lx) for offset %#lx in section `%pA' when the object "
          "file has no symbol table",
          abfd, static_cast<unsigned long>(index), static_cast<unsigned long>(r->r_offset), sec);
  }
  if (in_place == nullptr && (external == nullptr || buffer != *external))
    _kam_munmap_temporary(mapping, map_length);
  if (!ok) kam_set_error(KAM_E_BAD_VALUE);
  return ok;
}

bool _kam_elf_may_keep_memory(kam_link_info* info) {
  const elf_backend_data* bed = elf_link_backend(info);
  if (bed != nullptr && elf_backend_flag(bed, ELF_BE_USE_MMAP)) return false;
  if (!info->keep_memory) return false;
  if (info->max_cache_size == ~uint64_t{0}) return true;
  // The memory of the inputs counted so far stays counted; only the input
  // the last count stopped at (which may have grown) and the ones after it
  // are looked at again.
  uint64_t sum = info->keep_memory_sum;
  kam* input = info->keep_memory_last != nullptr ? info->keep_memory_last : info->inputs;
  kam* last = input;
  uint64_t before_last = sum;
  for (; input != nullptr; input = static_cast<kam*>(input->link_data)) {
    before_last = sum;
    last = input;
    sum += input->object_memory_total;
    if (info->cache_size + sum >= info->max_cache_size) {
      info->keep_memory = 0;
      return false;
    }
  }
  info->keep_memory_sum = before_last;
  info->keep_memory_last = last;
  return true;
}

namespace {

// Whether the table HDR describes lies within a file of READABLE bytes (any
// table does when the size is not known).
bool table_within(const Elf_Internal_Shdr* hdr, uint64_t readable) {
  return readable == 0 || (hdr->sh_offset <= readable && hdr->sh_size <= readable - hdr->sh_offset);
}

}  // namespace

bool _kam_elf_relocs_fit_file(kam* abfd, asection* sec, const Elf_Internal_Shdr* hdr) {
  if (table_within(hdr, kam_readable_size(abfd))) return true;
  kam_set_error(KAM_E_TRUNCATED);
  elf_section_record* es = elf_section_of(sec);
  if (es != nullptr) {
    if (es->relocs_size_reported) return false;
    es->relocs_size_reported = 1;
  }
  const char* name = kam_elf_string_at(abfd, elf_object_of(abfd)->ehdr.e_shstrndx, hdr->sh_name);
  _kam_report_error("error: %pB(%s) is too large (%#lx bytes)", abfd,
                    name != nullptr ? name : "<corrupt>", static_cast<unsigned long>(hdr->sh_size));
  kam_set_error(KAM_E_TRUNCATED);
  return false;
}

// ---------------------------------------------------------------------------
// The relocations kept from the scan.

// The link's blocks of kept relocations: each cut from the front, the
// newest last.  A block's size doubles from the first up to the largest, so
// that a small link maps little and a large one's blocks, once freed, leave
// holes the size of the later passes' large requests.
struct elf_kept_relocs {
  struct block {
    char* start;
    uint64_t size;
  };
  block* blocks;
  uint32_t count;
  uint32_t room;
  char* next;            // free room of the newest block
  uint64_t left;
  void* latest;          // the latest array given, for its release
  uint64_t handed;       // bytes given since the blocks were made
};

namespace {

constexpr uint64_t kept_block_first = uint64_t{256} << 10;
constexpr uint64_t kept_block_largest = uint64_t{8} << 20;

// Whether INFO's kept relocations come from the link's blocks: a final
// link's, which lets them go after relocating its inputs.
elf_link_table* kept_relocs_table(const kam_link_info* info) {
  if (info == nullptr || kam_link_relocatable(info) || info->emit_relocs) return nullptr;
  return elf_link_table_of(info);
}

// A new block of at least BYTES for K; false when out of memory.
bool add_kept_block(elf_kept_relocs* k, uint64_t bytes) {
  if (k->count == k->room) {
    const uint32_t room = k->room == 0 ? 8 : k->room * 2;
    auto* blocks =
        static_cast<elf_kept_relocs::block*>(realloc(k->blocks, room * sizeof(elf_kept_relocs::block)));
    if (blocks == nullptr) return false;
    k->blocks = blocks;
    k->room = room;
  }
  uint64_t size = k->count == 0 ? kept_block_first : k->blocks[k->count - 1].size * 2;
  if (size > kept_block_largest) size = kept_block_largest;
  if (size < bytes) size = bytes;
  auto* start = static_cast<char*>(malloc(size));
  if (start == nullptr) return false;
  k->blocks[k->count++] = {start, size};
  k->next = start;
  k->left = size;
  return true;
}

// The block of K that holds P, or NULL.
const elf_kept_relocs::block* kept_block_of(const elf_kept_relocs* k, const void* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  for (uint32_t i = 0; i < k->count; i++)
    if (at - reinterpret_cast<uintptr_t>(k->blocks[i].start) < k->blocks[i].size)
      return &k->blocks[i];
  return nullptr;
}

void free_kept_blocks(elf_kept_relocs* k) {
  for (uint32_t i = 0; i < k->count; i++) free(k->blocks[i].start);
  free(k->blocks);
  *k = elf_kept_relocs{};
}

}  // namespace

void* elf_kept_relocs_alloc(kam* abfd, kam_link_info* info, uint64_t bytes) {
  elf_link_table* table = kept_relocs_table(info);
  if (table == nullptr || bytes == 0) return kam_obj_alloc(abfd, bytes);
  // A failure says so, as the file's memory would.
  const auto out_of_memory = [] {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  };
  elf_kept_relocs* k = table->kept_relocs;
  if (k == nullptr) {
    k = static_cast<elf_kept_relocs*>(calloc(1, sizeof(elf_kept_relocs)));
    if (k == nullptr) return out_of_memory();
    table->kept_relocs = k;
  }
  const uint64_t rounded = (bytes + 7) & ~uint64_t{7};
  if (rounded < bytes) return out_of_memory();
  if (rounded > k->left && !add_kept_block(k, rounded)) return out_of_memory();
  void* p = k->next;
  k->next += rounded;
  k->left -= rounded;
  k->latest = p;
  k->handed += rounded;
  return p;
}

void elf_kept_relocs_release(kam* abfd, kam_link_info* info, void* array) {
  elf_link_table* table = kept_relocs_table(info);
  elf_kept_relocs* k = table != nullptr ? table->kept_relocs : nullptr;
  if (k == nullptr || array == nullptr || kept_block_of(k, array) == nullptr) {
    kam_obj_release(abfd, array);
    return;
  }
  // (Only the latest goes back to its block; an earlier one stays there.)
  if (array != k->latest) return;
  const uint64_t rounded = static_cast<uint64_t>(k->next - static_cast<char*>(array));
  k->left += rounded;
  k->handed -= rounded;
  k->next = static_cast<char*>(array);
  k->latest = nullptr;
}

void elf_kept_relocs_drop(kam_link_info* info) {
  elf_link_table* table = kept_relocs_table(info);
  elf_kept_relocs* k = table != nullptr ? table->kept_relocs : nullptr;
  if (k == nullptr || k->count == 0) return;
  // (The arrays of one input mostly lie in one block: the block of the
  // last one found is looked at first.)
  uintptr_t start = reinterpret_cast<uintptr_t>(k->blocks[0].start);
  uint64_t size = k->blocks[0].size;
  for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
    if (!kam_is_elf(in) || elf_object_of(in) == nullptr) continue;
    for (asection* s = in->sections; s != nullptr; s = s->next) {
      elf_section_record* es = elf_section_of(s);
      if (es == nullptr || es->relocs == nullptr) continue;
      if (reinterpret_cast<uintptr_t>(es->relocs) - start >= size) {
        const elf_kept_relocs::block* b = kept_block_of(k, es->relocs);
        if (b == nullptr) continue;
        start = reinterpret_cast<uintptr_t>(b->start);
        size = b->size;
      }
      es->relocs = nullptr;
    }
  }
  info->cache_size = info->cache_size > k->handed ? info->cache_size - k->handed : 0;
  free_kept_blocks(k);
}

void elf_kept_relocs_free(elf_link_table* table) {
  if (table->kept_relocs == nullptr) return;
  free_kept_blocks(table->kept_relocs);
  free(table->kept_relocs);
  table->kept_relocs = nullptr;
}

namespace {

// Whether HDR, the one relocation table of SEC, holds the plain 64-bit RELA
// entries of a class whose RELA entries are those, as many as SEC claims,
// within a file of READABLE bytes: every check of the headers holds then.
bool plain_rela_table(const elf_class_info* ci, const asection* sec, const Elf_Internal_Shdr* hdr,
                      uint64_t readable) {
  return hdr->sh_entsize == elf64_traits::rela_size &&
         ci->rela_size == elf64_traits::rela_size && ci->rela_in == kam_elf64_rela_from_file &&
         ci->relocs_per_entry <= 1 && hdr->sh_size / elf64_traits::rela_size == sec->reloc_count &&
         table_within(hdr, readable);
}

// Whether the relocation headers of SEC (record ES) describe SEC's
// relocations, lying in the file (of *READABLE bytes; NULL: the check asks
// the file), before an array is sized from them; said when they do not.
bool reloc_headers_fit(kam* abfd, const elf_class_info* ci, asection* sec,
                       const Elf_Internal_Shdr* rel_hdr, const Elf_Internal_Shdr* rela_hdr,
                       const uint64_t* readable) {
  const uint32_t per = ci->relocs_per_entry != 0 ? ci->relocs_per_entry : 1;
  if ((entries_of(rel_hdr) + entries_of(rela_hdr)) * per != sec->reloc_count) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  for (const Elf_Internal_Shdr* h : {rel_hdr, rela_hdr}) {
    if (h == nullptr) continue;
    if (h->sh_entsize != ci->rel_size && h->sh_entsize != ci->rela_size) {
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return false;
    }
    if ((readable == nullptr || !table_within(h, *readable)) &&
        !_kam_elf_relocs_fit_file(abfd, sec, h))
      return false;
  }
  return true;
}

// Reads the relocations of SEC (record ES), which are not cached, from a
// file of *READABLE bytes (NULL: the check asks the file).
[[gnu::noinline]] Elf_Internal_Rela* read_relocs(kam* abfd, kam_link_info* info, asection* sec,
                                                 elf_section_record* es, void* external,
                                                 Elf_Internal_Rela* internal, bool keep,
                                                 const uint64_t* readable) {
  const elf_class_info* ci = class_of(abfd);
  Elf_Internal_Shdr rel_scratch, rela_scratch;
  const Elf_Internal_Shdr* const rel_hdr = elf_reloc_slot_header(elf_rel_slot_of(es), &rel_scratch);
  const Elf_Internal_Shdr* const rela_hdr = elf_reloc_slot_header(es->rela, &rela_scratch);
  // (Most sections have one RELA table, in the view.)
  const bool plain = rel_hdr == nullptr && rela_hdr != nullptr && external == nullptr &&
                     readable != nullptr && plain_rela_table(ci, sec, rela_hdr, *readable);
  if (!plain && !reloc_headers_fit(abfd, ci, sec, rel_hdr, rela_hdr, readable)) return nullptr;
  const uint64_t bytes = uint64_t{sec->reloc_count} * sizeof(Elf_Internal_Rela);

  Elf_Internal_Rela* array = internal;
  if (array == nullptr) {
    array = static_cast<Elf_Internal_Rela*>(keep ? elf_kept_relocs_alloc(abfd, info, bytes)
                                                 : kam_heap_alloc(bytes));
    if (array == nullptr) return nullptr;
    if (keep && info != nullptr) info->cache_size += bytes;
  }
  void* ext = external;
  bool ok = true;
  if (plain) {
    if (!decode_plain_in_view(abfd, ci, rela_hdr, array))
      ok = elf_link_decode_reloc_block(abfd, sec, rela_hdr, nullptr, nullptr, array);
  } else {
    const uint32_t per = ci->relocs_per_entry != 0 ? ci->relocs_per_entry : 1;
    if (rel_hdr != nullptr)
      ok = elf_link_decode_reloc_block(abfd, sec, rel_hdr, external != nullptr ? &ext : nullptr,
                                       nullptr, array);
    if (ok && rela_hdr != nullptr)
      ok = elf_link_decode_reloc_block(abfd, sec, rela_hdr, external != nullptr ? &ext : nullptr,
                                       nullptr, array + entries_of(rel_hdr) * per);
  }
  if (!ok) {
    if (internal == nullptr) {
      if (keep) {
        elf_kept_relocs_release(abfd, info, array);
        if (info != nullptr) info->cache_size -= bytes;
      } else {
        free(array);
      }
    }
    return nullptr;
  }
  if (keep) es->relocs = array;
  return array;
}

// The relocations of SEC: those cached, or read (READABLE as read_relocs
// takes it).
inline Elf_Internal_Rela* cached_or_read(kam* abfd, kam_link_info* info, asection* sec,
                                         void* external, Elf_Internal_Rela* internal, bool keep,
                                         const uint64_t* readable) {
  elf_section_record* es = elf_section_of(sec);
  if (es == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  // Most calls (every pass after the scan) find the array cached.
  if (es->relocs != nullptr) return es->relocs;
  if (sec->reloc_count == 0) return nullptr;
  return read_relocs(abfd, info, sec, es, external, internal, keep, readable);
}

}  // namespace

Elf_Internal_Rela* _kam_elf_load_relocs_with_info(kam* abfd, kam_link_info* info, asection* sec,
                                                  void* external, Elf_Internal_Rela* internal,
                                                  bool keep) {
  return cached_or_read(abfd, info, sec, external, internal, keep, nullptr);
}

Elf_Internal_Rela* _kam_elf_load_relocs_within(kam* abfd, kam_link_info* info, asection* sec,
                                               bool keep, uint64_t readable) {
  return cached_or_read(abfd, info, sec, nullptr, nullptr, keep, &readable);
}

elf_reloc_file_facts _kam_elf_reloc_file_facts(kam* abfd, uint64_t readable) {
  elf_reloc_file_facts f{readable, 1, false, false};
  const elf_class_info* ci = class_of(abfd);
  const int order = kam_plain_header_order(abfd->target);
  if (order < 0 || ci->rela_size != elf64_traits::rela_size ||
      ci->rela_in != kam_elf64_rela_from_file || ci->relocs_per_entry > 1)
    return f;
  const uint64_t symcount = kam_elf_symbol_count(&elf_object_of(abfd)->symtab_hdr, ci);
  f.limit = symcount != 0 ? symcount : 1;
  f.plain = true;
  f.big = order == 1;
  return f;
}

namespace {

// Where the one RELA table of SEC (record ES, none cached) lies, at
// *OFFSET, when its entries are the plain 64-bit ones, as many as SEC claims,
// and it lies within READABLE bytes (0: a size not known); false when any
// of that does not hold.
bool plain_table_at(const asection* sec, const elf_section_record* es, uint64_t readable,
                    uint64_t* offset) {
  if (const elf_section_extra* ex = elf_section_extra_if_made(es);
      ex != nullptr && (ex->rel.compact || ex->rel.hdr != nullptr))
    return false;
  const kam_elf_section_reloc_data& s = es->rela;
  uint64_t size, entsize;
  if (s.compact) {
    *offset = s.in->sh_offset;
    size = s.in->sh_size;
    entsize = s.in->sh_entsize;
  } else if (s.hdr != nullptr) {
    *offset = s.hdr->sh_offset;
    size = s.hdr->sh_size;
    entsize = s.hdr->sh_entsize;
  } else {
    return false;
  }
  return entsize == elf64_traits::rela_size && size / elf64_traits::rela_size == sec->reloc_count &&
         (readable == 0 || (*offset <= readable && size <= readable - *offset));
}

// The COUNT plain entries at P (BIG: most significant byte first) decoded
// into INTERNAL (room for COUNT, not kept) or else a new array, kept as the
// section's (record ES) with KEEP, every symbol index below LIMIT; NULL,
// with nothing said or kept, when one is not.
Elf_Internal_Rela* decode_plain_table(kam* abfd, kam_link_info* info, elf_section_record* es,
                                      const kam_byte* p, uint64_t count, uint64_t limit, bool big,
                                      bool keep, Elf_Internal_Rela* internal) {
  if (internal != nullptr) {
    const bool plain = big ? decode_plain64<true>(p, count, limit, internal) == count
                           : decode_plain64<false>(p, count, limit, internal) == count;
    return plain ? internal : nullptr;
  }
  const uint64_t bytes = count * sizeof(Elf_Internal_Rela);
  auto* array =
      static_cast<Elf_Internal_Rela*>(keep ? elf_kept_relocs_alloc(abfd, info, bytes)
                                           : kam_heap_alloc(bytes));
  if (array == nullptr) return nullptr;
  const bool plain = big ? decode_plain64<true>(p, count, limit, array) == count
                         : decode_plain64<false>(p, count, limit, array) == count;
  if (!plain) {
    if (keep)
      elf_kept_relocs_release(abfd, info, array);
    else
      free(array);
    return nullptr;
  }
  if (keep) {
    if (info != nullptr) info->cache_size += bytes;
    es->relocs = array;
  }
  return array;
}

// read_relocs' plain case for a file whose FACTS say its RELA entries are
// the plain ones, without its set-up: the one RELA table of SEC (record ES,
// none cached), as many entries as SEC claims, in place in the file's view,
// every symbol index in range.  NULL, with nothing said or kept, when any
// of that does not hold.
Elf_Internal_Rela* read_known_plain(kam* abfd, kam_link_info* info, asection* sec,
                                    elf_section_record* es, bool keep,
                                    const elf_reloc_file_facts& f, Elf_Internal_Rela* internal) {
  uint64_t offset;
  if (!plain_table_at(sec, es, f.readable, &offset)) return nullptr;
  const uint64_t count = sec->reloc_count;
  const kam_byte* p = kam_peek_bytes(abfd, offset, count * elf64_traits::rela_size);
  if (p == nullptr) return nullptr;
  return decode_plain_table(abfd, info, es, p, count, f.limit, f.big, keep, internal);
}

}  // namespace

Elf_Internal_Rela* _kam_elf_load_relocs_known(kam* abfd, kam_link_info* info, asection* sec,
                                              bool keep, const elf_reloc_file_facts& facts,
                                              Elf_Internal_Rela* internal) {
  if (internal != nullptr) keep = false;
  elf_section_record* es = elf_section_of(sec);
  if (es == nullptr || es->relocs != nullptr || sec->reloc_count == 0 || !facts.plain)
    return cached_or_read(abfd, info, sec, nullptr, internal, keep, &facts.readable);
  if (Elf_Internal_Rela* relocs = read_known_plain(abfd, info, sec, es, keep, facts, internal))
    return relocs;
  return read_relocs(abfd, info, sec, es, nullptr, internal, keep, &facts.readable);
}

bool _kam_elf_keep_plain_relocs(kam* abfd, kam_link_info* info, asection* sec,
                                const elf_reloc_file_facts& facts) {
  elf_section_record* es = elf_section_of(sec);
  if (es == nullptr || es->relocs != nullptr || sec->reloc_count == 0 || !facts.plain)
    return false;
  const kam_error_type saved = kam_current_error();
  const bool kept = read_known_plain(abfd, info, sec, es, true, facts, nullptr) != nullptr;
  kam_set_error(saved);
  return kept;
}

Elf_Internal_Rela* _kam_elf_load_relocs(kam* abfd, asection* sec, void* external,
                                        Elf_Internal_Rela* internal, bool keep) {
  return _kam_elf_load_relocs_with_info(abfd, nullptr, sec, external, internal, keep);
}

void _kam_elf_free_relocs(asection* sec, Elf_Internal_Rela* relocs) {
  if (relocs != nullptr && elf_section_of(sec)->relocs != relocs) free(relocs);
}

// ---------------------------------------------------------------------------
// The relocation-scan pass.

bool _kam_elf_reloc_vectors_identical(const kam_format_vector* a, const kam_format_vector* b) {
  return a == b;
}

bool _kam_elf_reloc_vectors_same_arch(const kam_format_vector* a, const kam_format_vector* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->flavour != kam_flavour_elf ||
      b->flavour != kam_flavour_elf)
    return false;
  const elf_backend_data* ba = elf_backend_of_vector(a);
  const elf_backend_data* bb = elf_backend_of_vector(b);
  return ba->machine == bb->machine && ba->reloc_vectors_compatible == bb->reloc_vectors_compatible;
}

namespace {

// The size of ABFD for the scan's checks, asked once per file; the lookup
// leaves no error behind.
uint64_t scan_readable_size(kam* abfd) {
  const kam_error_type saved = kam_current_error();
  const uint64_t size = kam_readable_size(abfd);
  kam_set_error(saved);
  return size;
}

// Whether the contents of SEC plainly lie within a file of READABLE bytes
// (else the full check says what is wrong, if anything).
bool contents_plainly_fit(kam* abfd, const asection* sec, uint64_t readable) {
  if ((sec->flags & KAM_SEC_HAS_CONTENTS) == 0 ||
      (sec->flags & (KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED)) != 0 || readable == 0)
    return true;
  const uint64_t size = kam_section_readable_size(abfd, sec);
  return sec->section_state.compress_state == 0 && sec->filepos >= 0 &&
         static_cast<uint64_t>(sec->filepos) <= readable &&
         size <= readable - static_cast<uint64_t>(sec->filepos);
}

// What the scan's reads of one input's relocation tables share, found once
// for the file: its bytes in the file's view (NULL when they are not all
// there, or its class's RELA entries are not the plain 64-bit ones), the
// byte order of its headers and the bound of its symbol indexes.
struct plain_file_relocs {
  const kam_byte* base = nullptr;
  uint64_t readable = 0;
  uint64_t limit = 1;
  bool big = false;
};

plain_file_relocs plain_file_relocs_of(kam* abfd, uint64_t readable) {
  plain_file_relocs f;
  const elf_reloc_file_facts facts = _kam_elf_reloc_file_facts(abfd, readable);
  if (readable == 0 || !facts.plain) return f;
  f.base = kam_peek_bytes(abfd, 0, readable);
  f.readable = readable;
  f.limit = facts.limit;
  f.big = facts.big;
  return f;
}

// The relocations of SEC (record ES, none cached) when they are one table
// of plain RELA entries of file F, as many as SEC claims, every symbol
// index in range: read_relocs' plain case without its set-up.  NULL, with
// nothing said or kept, when any of that does not hold.
Elf_Internal_Rela* read_plain_relocs(kam* abfd, kam_link_info* info, asection* sec,
                                     elf_section_record* es, bool keep,
                                     const plain_file_relocs& f) {
  uint64_t offset;
  if (!plain_table_at(sec, es, f.readable, &offset)) return nullptr;
  return decode_plain_table(abfd, info, es, f.base + offset, sec->reloc_count, f.limit, f.big,
                            keep, nullptr);
}

// The scan's read of the relocations of SEC, from a file of READABLE bytes
// (F: what its tables share); UNBOUNDED: the link caches with no cap (then
// whether the arrays are kept needs no count of the memory used).
Elf_Internal_Rela* scan_relocs_of(kam* abfd, kam_link_info* info, asection* sec,
                                  uint64_t readable, bool unbounded, const plain_file_relocs& f) {
  const bool keep = unbounded ? info->keep_memory != 0 : _kam_elf_may_keep_memory(info);
  elf_section_record* es = elf_section_of(sec);
  if (es == nullptr || es->relocs != nullptr)
    return _kam_elf_load_relocs_with_info(abfd, info, sec, nullptr, nullptr, keep);
  if (f.base != nullptr)
    if (Elf_Internal_Rela* relocs = read_plain_relocs(abfd, info, sec, es, keep, f)) return relocs;
  return read_relocs(abfd, info, sec, es, nullptr, nullptr, keep, &readable);
}

}  // namespace

bool elf_link_scan_input_relocs(kam* abfd, kam_link_info* info, elf_slot::scan_relocs action) {
  elf_link_table* table = elf_link_table_of(info);
  if ((abfd->file_flags & KAM_FILE_DYNAMIC) != 0 || table == nullptr || !kam_is_elf(abfd) ||
      elf_object_of(abfd) == nullptr || elf_object_of(abfd)->object_id != table->target_id)
    return true;
  const elf_backend_data* obed = elf_link_backend(info);
  if (obed == nullptr) return true;
  auto compatible = obed->reloc_vectors_compatible != nullptr ? obed->reloc_vectors_compatible
                                                             : _kam_elf_reloc_vectors_identical;
  if (!compatible(abfd->target, info->output->target)) return true;
  const bool no_debug = info->strip == kam_strip_all || info->strip == kam_strip_debugger;
  const uint64_t readable = scan_readable_size(abfd);
  // (What _kam_elf_may_keep_memory asks first, for the whole file.)
  const bool unbounded =
      !elf_backend_flag(obed, ELF_BE_USE_MMAP) && info->max_cache_size == ~uint64_t{0};
  const plain_file_relocs plain = plain_file_relocs_of(abfd, readable);

  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    elf_prefetch_section_record(sec->next);
    if ((sec->flags & KAM_SEC_ALLOC) == 0 || (sec->flags & KAM_SEC_RELOC) == 0 ||
        (sec->flags & KAM_SEC_EXCLUDE) != 0 || sec->reloc_count == 0 ||
        ((sec->flags & KAM_SEC_DEBUGGING) != 0 && no_debug) ||
        kam_is_abs_section(sec->output_section))
      continue;
    // The backends size their tables of a section from its size, so a size
    // the file cannot hold is refused before any of them is made.
    if (!contents_plainly_fit(abfd, sec, readable) && _kam_section_size_refused(abfd, sec))
      return false;
    Elf_Internal_Rela* relocs = scan_relocs_of(abfd, info, sec, readable, unbounded, plain);
    if (relocs == nullptr) return false;
    const bool ok = action(abfd, info, sec, relocs);
    // (Most arrays are kept: no call for those.)
    if (relocs != elf_section_of(sec)->relocs) free(relocs);
    if (!ok) return false;
  }
  return true;
}

bool _kam_elf_prescan_relocs(kam* abfd, kam_link_info* info) {
  if (!kam_is_elf(abfd)) return true;
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (bed->scan_relocs == nullptr) return true;
  return elf_link_scan_input_relocs(abfd, info, bed->scan_relocs);
}

// ---------------------------------------------------------------------------
// Writing relocations.

bool _kam_elf_write_output_relocs(kam* obfd, asection* isec, Elf_Internal_Shdr* in_hdr,
                                  Elf_Internal_Rela* relocs, kam_link_hash_entry** hashes) {
  asection* osec = isec->output_section;
  elf_section_record* os = osec != nullptr ? elf_section_of(osec) : nullptr;
  const elf_class_info* ci = elf_backend_of(obfd)->class_info;
  kam_elf_section_reloc_data* data = nullptr;
  bool rela = false;
  if (os != nullptr && elf_rel_slot_of(os).hdr != nullptr &&
      elf_rel_slot_of(os).hdr->sh_entsize == in_hdr->sh_entsize) {
    data = elf_rel_slot_if_made(os);
  } else if (os != nullptr && os->rela.hdr != nullptr &&
             os->rela.hdr->sh_entsize == in_hdr->sh_entsize) {
    data = &os->rela;
    rela = true;
  }
  if (data == nullptr || in_hdr->sh_entsize == 0 ||
      (in_hdr->sh_entsize != ci->rel_size && in_hdr->sh_entsize != ci->rela_size)) {
    _kam_report_error("%pB: relocation size mismatch in %pB section %pA", obfd, isec->owner, isec);
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  rela = in_hdr->sh_entsize == ci->rela_size;
  const uint64_t entsize = in_hdr->sh_entsize;
  const uint64_t count = in_hdr->sh_size / entsize;
  Elf_Internal_Shdr* ohdr = data->hdr;
  // Room check: the output relocation section was sized for every
  // relocation it receives; writing past it would corrupt the heap.
  const uint64_t room = ohdr->sh_size / entsize;
  if (ohdr->contents == nullptr || data->count > room || count > room - data->count) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  elf_slot::rel_out swap_out = rela ? ci->rela_out : ci->rel_out;
  const uint32_t per = ci->relocs_per_entry != 0 ? ci->relocs_per_entry : 1;
  kam_byte* dst = ohdr->contents + uint64_t{data->count} * entsize;
  for (uint64_t i = 0; i < count; i++, dst += entsize) {
    if (hashes != nullptr && hashes[i] != nullptr) elf_entry_of(hashes[i])->ref_by_output_reloc = 1;
    swap_out(obfd, &relocs[i * per], dst);
  }
  data->count += static_cast<uint32_t>(count);
  return true;
}
