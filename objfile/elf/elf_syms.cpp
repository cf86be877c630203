// ELF symbol tables.

#include "objfile/elf/elf_syms.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_dynamic.h"
#include "objfile/elf/elf_io_util.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_versions.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

namespace {

// Picks the record layout at compile time, so the converters drop the branch of the other class.
// The 64-bit symbol is 24 bytes with the index at byte 6, the 32-bit one 16 bytes with the index
// at byte 14.
template <typename T>
constexpr bool is64 = T::elf_class == elfc::ELFCLASS64;

// ---------------------------------------------------------------------------
// Converters.

// A 64-bit symbol of a plain byte order (most significant byte first when
// BE).  False when it needs an extended index and there is none.
template <bool BE>
inline bool plain64_sym_in(const kam_byte* p, const void* ext_shndx, Elf_Internal_Sym* dst) {
  dst->st_name = kam_load32_in(p, BE);
  dst->st_info = p[4];
  dst->st_other = p[5];
  uint32_t shndx = BE ? (uint32_t{p[6]} << 8 | p[7]) : (uint32_t{p[7]} << 8 | p[6]);
  dst->st_value = kam_load64_in(p + 8, BE);
  dst->st_size = kam_load64_in(p + 16, BE);
  // The escape value is tested on the raw field, before any mapping. An escaped symbol takes its
  // index from the extended word as it stands, while other fields go through elf_shndx_from_file.
  // On a false return the name, value and size are already written but st_shndx is not, so the
  // record must not be used.
  if (shndx == SHN_XINDEX_FILE) {
    if (ext_shndx == nullptr) return false;
    shndx = kam_load32_in(ext_shndx, BE);
  } else {
    shndx = elf_shndx_from_file(shndx);
  }
  dst->st_shndx = shndx;
  dst->st_target_internal = 0;
  return true;
}

#if defined(__x86_64__)
// The record's form: value and size, then the name, info, other, target
// byte and section index, sixteen bytes each, as the shuffles below make them.
constexpr bool sym64_record_by_halves =
    offsetof(Elf_Internal_Sym, st_value) == 0 && offsetof(Elf_Internal_Sym, st_size) == 8 &&
    offsetof(Elf_Internal_Sym, st_name) == 16 && sizeof(Elf_Internal_Sym::st_name) == 8 &&
    offsetof(Elf_Internal_Sym, st_info) == 24 && offsetof(Elf_Internal_Sym, st_other) == 25 &&
    offsetof(Elf_Internal_Sym, st_target_internal) == 26 &&
    offsetof(Elf_Internal_Sym, st_shndx) == 28 && sizeof(Elf_Internal_Sym) == 32;
// The vector loop stores whole sixteen-byte halves over the record, so a field moved, widened or
// added in Elf_Internal_Sym would be filled with the wrong bytes. This stops the build instead.
static_assert(sym64_record_by_halves);

// COUNT 64-bit symbols as plain64_syms_in below takes them, sixteen bytes
// at a time: one byte shuffle makes the record's value and size from the
// symbol's last sixteen bytes, another its name, info, other and section
// index (zero-extended, the target byte 0) from the first sixteen.  Only a
// section index of the reserved range is looked at again.
template <bool BE>
__attribute__((target("ssse3"))) uint64_t plain64_syms_ssse3(const kam_byte* ext,
                                                              const kam_byte* shndx,
                                                              uint64_t count,
                                                              Elf_Internal_Sym* out) {
  constexpr uint64_t kSize = 24;
  constexpr char z = static_cast<char>(0x80);  // a zero byte
  // Used on the symbol's bytes 8 to 23. Big-endian input has each group of eight reversed, which
  // turns value and size into host order; for little-endian input the order is the identity and
  // the shuffle is skipped below.
  const __m128i words =
      BE ? _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8)
         : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // A selector with its top bit set makes a zero byte. For the little-endian form, bytes 6 and 7
  // of the symbol land at record bytes 28 and 29 with 30 and 31 zero: a field of 05 00 becomes the
  // 32-bit index 5. The four zeros after the name widen it to 64 bits in the same way.
  const __m128i head = BE ? _mm_setr_epi8(3, 2, 1, 0, z, z, z, z, 4, 5, z, z, 7, 6, z, z)
                          : _mm_setr_epi8(0, 1, 2, 3, z, z, z, z, 4, 5, z, z, 6, 7, z, z);
  for (uint64_t i = 0; i < count; ++i) {
    const kam_byte* p = ext + i * kSize;
    auto* o = reinterpret_cast<__m128i*>(&out[i]);
    // The two loads cover bytes 8 to 23 and 0 to 15 of a 24-byte symbol. They overlap rather than
    // run on, so the last symbol is converted without touching anything past the end of the input.
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    _mm_storeu_si128(o, BE ? _mm_shuffle_epi8(tail, words) : tail);
    // This leaves the section index as the file has it. That is the final value below 0xff00; when
    // the high byte is 0xff the scalar converter below redoes the whole record, to map a reserved
    // index or fetch the extended one.
    _mm_storeu_si128(o + 1,
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), head));
    // The high byte of the index tells the reserved range.
    if (__builtin_expect(p[BE ? 6 : 7] == 0xff, 0) &&
        !plain64_sym_in<BE>(p, shndx != nullptr ? shndx + i * 4 : nullptr, &out[i]))
      return i;
  }
  return count;
}
#endif

// COUNT 64-bit symbols of a plain byte order from EXT (and their extended
// indexes from SHNDX, or none) into OUT in one loop.  The index of the first
// that needs a missing extended index, or COUNT.
template <bool BE>
uint64_t plain64_syms_in(const kam_byte* ext, const kam_byte* shndx, uint64_t count,
                         Elf_Internal_Sym* out) {
#if defined(__x86_64__)
  // Only the vector function is built for SSSE3, by its target attribute, so the processor has to
  // be asked at run time before it is entered. Both ways give the same records and the same
  // failing index.
  if (__builtin_cpu_supports("ssse3")) return plain64_syms_ssse3<BE>(ext, shndx, count, out);
#endif
  constexpr uint64_t kSize = 24;
  for (uint64_t i = 0; i < count; ++i)
    if (!plain64_sym_in<BE>(ext + i * kSize, shndx != nullptr ? shndx + i * 4 : nullptr, &out[i]))
      return i;
  return count;
}

// Converts one symbol of either class through the target's header loaders, after trying the inline
// 64-bit path. Answers false when the section index is escaped and EXT_SHNDX is null.
template <typename T>
bool sym_in(kam* abfd, const void* ext, const void* ext_shndx, Elf_Internal_Sym* dst) {
  const auto* p = static_cast<const kam_byte*>(ext);
  const kam_format_vector* v = abfd->target;
  if constexpr (is64<T>) {
    // The plain byte orders (every format here) are read inline.
    const int order = kam_plain_header_order(v);
    // The shortcut can come before the sign-extension flag is looked at: a 64-bit value fills
    // st_value, so a signed and an unsigned load give the same bits.
    if (order == 1) return plain64_sym_in<true>(p, ext_shndx, dst);
    if (order == 0) return plain64_sym_in<false>(p, ext_shndx, dst);
  }
  bool sign = elf_backend_flag(elf_backend_of(abfd), ELF_BE_SIGN_EXTEND_VMA);
  dst->st_name = v->hdr_load32(p);
  unsigned shndx_off;
  if constexpr (is64<T>) {
    dst->st_info = p[4];
    dst->st_other = p[5];
    shndx_off = 6;
    dst->st_value = sign ? static_cast<uint64_t>(v->hdr_load64_signed(p + 8)) : v->hdr_load64(p + 8);
    dst->st_size = v->hdr_load64(p + 16);
  } else {
    // Sign extension matters here, where 32 bits widen to 64: 0x80000000 becomes
    // 0xffffffff80000000 for a back end with the flag and stays 0x80000000 for the others. The
    // size is never sign-extended.
    dst->st_value = sign ? static_cast<uint64_t>(v->hdr_load32_signed(p + 4)) : v->hdr_load32(p + 4);
    dst->st_size = v->hdr_load32(p + 8);
    dst->st_info = p[12];
    dst->st_other = p[13];
    shndx_off = 14;
  }
  uint32_t shndx = static_cast<uint32_t>(v->hdr_load16(p + shndx_off));
  if (shndx == SHN_XINDEX_FILE) {
    if (ext_shndx == nullptr) return false;
    shndx = static_cast<uint32_t>(v->hdr_load32(ext_shndx));
  } else {
    shndx = elf_shndx_from_file(shndx);
  }
  dst->st_shndx = shndx;
  dst->st_target_internal = 0;
  return true;
}

// Writes one symbol, and its extended index when the table has one. The index is split first, as
// the extended word is needed on the inline path and on the general path alike.
template <typename T>
void sym_out(kam* abfd, const Elf_Internal_Sym* src, void* ext, void* ext_shndx) {
  auto* p = static_cast<kam_byte*>(ext);
  const kam_format_vector* v = abfd->target;
  uint32_t shndx = src->st_shndx;
  uint32_t field;
  // In memory the reserved indexes sit from SHN_LORESERVE_INT up, so a number between the two
  // limits is a real section that the 16-bit field cannot name. Section 0xff00, for instance, goes
  // into the extended word and the field gets the escape value. Without a place for that word the
  // number would be lost, hence the abort.
  if (shndx >= SHN_LORESERVE && shndx < SHN_LORESERVE_INT) {
    if (ext_shndx == nullptr) KAM_ABORT();
    v->hdr_store32(shndx, ext_shndx);
    field = SHN_XINDEX_FILE;
  } else {
    // The extended table runs parallel to the symbols, one word each, so a symbol that does not
    // need its word still stores a zero there. The field then takes the low sixteen bits, which
    // brings a reserved index back to its file form.
    if (ext_shndx != nullptr) v->hdr_store32(0, ext_shndx);
    field = shndx & 0xffff;
  }
  if constexpr (is64<T>) {
    // The plain byte orders (every format here) are written inline.
    const int order = kam_plain_header_store_order(v);
    if (order >= 0) {
      // The extended word has to be stored before this early return. The field worked out above is
      // not passed on: the plain writer gets only the source record.
      kam_elf_plain_sym_out(order == 1 ? elf_plain_sym_form::be64 : elf_plain_sym_form::le64, src,
                            p);
      return;
    }
  }
  v->hdr_store32(src->st_name, p);
  if constexpr (is64<T>) {
    p[4] = src->st_info;
    p[5] = src->st_other;
    v->hdr_store16(field, p + 6);
    v->hdr_store64(src->st_value, p + 8);
    v->hdr_store64(src->st_size, p + 16);
  } else {
    v->hdr_store32(src->st_value, p + 4);
    v->hdr_store32(src->st_size, p + 8);
    p[12] = src->st_info;
    p[13] = src->st_other;
    v->hdr_store16(field, p + 14);
  }
}

}  // namespace

bool kam_elf64_swap_symbol_in(kam* abfd, const void* ext, const void* ext_shndx,
                              Elf_Internal_Sym* dst) {
  return sym_in<elf64_traits>(abfd, ext, ext_shndx, dst);
}
bool kam_elf32_swap_symbol_in(kam* abfd, const void* ext, const void* ext_shndx,
                              Elf_Internal_Sym* dst) {
  return sym_in<elf32_traits>(abfd, ext, ext_shndx, dst);
}
void kam_elf64_swap_symbol_out(kam* abfd, const Elf_Internal_Sym* src, void* ext,
                               void* ext_shndx) {
  sym_out<elf64_traits>(abfd, src, ext, ext_shndx);
}
void kam_elf32_swap_symbol_out(kam* abfd, const Elf_Internal_Sym* src, void* ext,
                               void* ext_shndx) {
  sym_out<elf32_traits>(abfd, src, ext, ext_shndx);
}

// Tells a caller whether symbols may be written by the plain writer instead of through the class's
// sym_out. Byte order alone does not settle it: the back end must also use the standard converter
// and the standard symbol size, or the answer is other and its own function has to be called.
elf_plain_sym_form kam_elf_plain_sym_form(const kam* abfd) {
  const int order = kam_plain_header_store_order(abfd->target);
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  if (order < 0 || ci == nullptr) return elf_plain_sym_form::other;
  if (ci->sym_out == kam_elf64_swap_symbol_out && ci->sym_size == 24)
    return order == 1 ? elf_plain_sym_form::be64 : elf_plain_sym_form::le64;
  if (ci->sym_out == kam_elf32_swap_symbol_out && ci->sym_size == 16)
    return order == 1 ? elf_plain_sym_form::be32 : elf_plain_sym_form::le32;
  return elf_plain_sym_form::other;
}

// ---------------------------------------------------------------------------
// The range reader.

namespace {

// Reads SIZE bytes at OFFSET into BUF when given, else answers them in
// place in the file's view, else reads them into a new heap block stored
// in *OWNED.  Answers the bytes (only read by the caller) or NULL.
kam_byte* read_into(kam* abfd, uint64_t offset, uint64_t size, void* buf, kam_byte** owned) {
  *owned = nullptr;
  // Without a buffer the bytes may lie in the file's own view. *OWNED stays null then, and that is
  // how the caller knows there is nothing to free; the const is cast away only to share one return
  // type.
  if (!buf) {
    if (const kam_byte* in_place = kam_peek_bytes(abfd, offset, size))
      return const_cast<kam_byte*>(in_place);
    *owned = _kam_elf_read_heap(abfd, offset, size);
    return *owned;
  }
  // File positions are signed, so an offset above INT64_MAX is refused before the cast could make
  // it negative. The range is checked before the seek and the read, and a short read counts as
  // failure.
  if (offset > static_cast<uint64_t>(INT64_MAX) || !_kam_elf_range_readable(abfd, offset, size) ||
      kam_set_position(abfd, static_cast<file_ptr>(offset), SEEK_SET) != 0 ||
      kam_read_bytes(buf, size, abfd) != size) {
    // An error already recorded by a failing step is kept; truncation is reported only when none
    // was.
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  return static_cast<kam_byte*>(buf);
}

}  // namespace

// Reads COUNT symbols from index FIRST. Each buffer may be null: the raw bytes are then viewed in
// place or read into a temporary block, and the records go into a new heap block that the caller
// frees. Answers null with an error set on failure, except that a COUNT of 0 simply gives back
// INTSYM_BUF, which may itself be null.
Elf_Internal_Sym* kam_elf_get_elf_syms(kam* abfd, Elf_Internal_Shdr* symtab_hdr, uint64_t count,
                                       uint64_t first, Elf_Internal_Sym* intsym_buf,
                                       void* extsym_buf, void* extshndx_buf) {
  if (!kam_is_elf(abfd)) KAM_ABORT();
  if (count == 0) return intsym_buf;
  elf_object_record* rec = elf_object_of(abfd);

  // A file with a dt_symtab is answered from that table, whatever header was passed. The result
  // points into the dynamic part, so the caller must not free it, and only a request for
  // everything from FIRST to the end is accepted.
  if (rec->dyn != nullptr && rec->dyn->dt_symtab != nullptr) {
    const elf_dynamic_part* dyn = rec->dyn;
    if (first <= dyn->dt_symtab_count && count == dyn->dt_symtab_count - first)
      return dyn->dt_symtab + first;
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }

  // The extended-index table of this symbol table.
  const Elf_Internal_Shdr* shndx_hdr = nullptr;
  // An extended-index section names its symbol table through sh_link. The link is checked against
  // the section count before it indexes the headers, as it comes from the file.
  for (elf_shndx_list* n = rec->symtab_shndx_list; n; n = n->next) {
    if (n->hdr.sh_link < rec->num_elf_sections && rec->section_headers &&
        rec->section_headers[n->hdr.sh_link] == symtab_hdr) {
      shndx_hdr = &n->hdr;
      break;
    }
  }
  // The main symbol table falls back on the first extended-index section of the list when no link
  // matched. Other tables get none, and an escaped index in them then fails the conversion.
  if (!shndx_hdr && symtab_hdr == &rec->symtab_hdr && rec->symtab_shndx_list)
    shndx_hdr = &rec->symtab_shndx_list->hdr;

  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  const unsigned sym_size = ci->sym_size;
  // The range must lie inside the table.
  uint64_t table_count = symtab_hdr->sh_size / sym_size;
  // The order of the tests keeps the subtraction from wrapping. A table of 240 bytes with 24-byte
  // symbols holds 10: first 8 with count 3 fails as 3 > 2, and first 11 is caught before 10 - 11
  // is formed.
  if (first > table_count || count > table_count - first) {
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  if (count > UINT64_MAX / sym_size) {
    kam_set_error(KAM_E_TOO_BIG);
    return nullptr;
  }
  uint64_t offset = symtab_hdr->sh_offset;
  // The product first * sym_size cannot overflow, being at most sh_size after the check above, but
  // adding it to the table's file offset could.
  if (offset > UINT64_MAX - first * sym_size) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  kam_byte* owned_ext = nullptr;
  kam_byte* ext = read_into(abfd, offset + first * sym_size, count * sym_size, extsym_buf,
                            &owned_ext);
  if (!ext) return nullptr;
  // Frees the temporary block on every return from here on. It holds null when the bytes came from
  // the file's view or the caller's buffer, and then does nothing.
  std::unique_ptr<kam_byte, decltype(&free)> ext_guard(owned_ext, &free);

  kam_byte* shndx = nullptr;
  kam_byte* owned_shndx = nullptr;
  if (shndx_hdr && shndx_hdr->sh_size != 0) {
    if (count > (uint64_t{1} << 62)) {
      kam_set_error(KAM_E_TOO_BIG);
      return nullptr;
    }
    uint64_t words = shndx_hdr->sh_size / 4;
    if (first > words || count > words - first || shndx_hdr->sh_offset > UINT64_MAX - first * 4) {
      kam_set_error(KAM_E_BAD_VALUE);
      return nullptr;
    }
    shndx = read_into(abfd, shndx_hdr->sh_offset + first * 4, count * 4, extshndx_buf,
                      &owned_shndx);
    if (!shndx) return nullptr;
  }
  std::unique_ptr<kam_byte, decltype(&free)> shndx_guard(owned_shndx, &free);

  Elf_Internal_Sym* out = intsym_buf;
  if (!out) {
    // Keeps the allocation size from wrapping: 2^59 records of 32 bytes would already be 2^64
    // bytes.
    if (count > (uint64_t{1} << 59) - 1) {
      kam_set_error(KAM_E_TOO_BIG);
      return nullptr;
    }
    out = static_cast<Elf_Internal_Sym*>(kam_heap_alloc(count * sizeof(Elf_Internal_Sym)));
    if (!out) return nullptr;
  }
  // The back end's converter is compared by address, so a back end that brings its own is still
  // called for each symbol even when its byte order is plain.
  elf_slot::sym_in convert = ci->sym_in;
  // The 64-bit tables of the plain byte orders go through one loop of their
  // own, without a call per symbol.
  const int order = convert == kam_elf64_swap_symbol_in && sym_size == 24
                        ? kam_plain_header_order(abfd->target)
                        : -1;
  // COUNT stands for no failure, since a failing index is always below it. The three loops share
  // this convention and the single error path after them.
  uint64_t bad = count;
  if (order == 1) {
    bad = plain64_syms_in<true>(ext, shndx, count, out);
  } else if (order == 0) {
    bad = plain64_syms_in<false>(ext, shndx, count, out);
  } else {
    for (uint64_t i = 0; i < count && bad == count; ++i)
      if (!convert(abfd, ext + i * sym_size, shndx ? shndx + i * 4 : nullptr, &out[i])) bad = i;
  }
  // The message gives the index within the whole table, hence FIRST is added. Records converted
  // before the failure are thrown away, but only a block allocated here is freed, not the
  // caller's.
  if (bad != count) {
    _kam_report_error("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section",
                      abfd, static_cast<unsigned long>(first + bad));
    kam_set_error(KAM_E_BAD_VALUE);
    if (!intsym_buf) free(out);
    return nullptr;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Names.

const char* kam_elf_name_of_symbol(kam* abfd, Elf_Internal_Shdr* symtab_hdr,
                                   const Elf_Internal_Sym* isym, asection* sec) {
  elf_object_record* rec = elf_object_of(abfd);
  uint32_t strindex = symtab_hdr->sh_link;
  uint64_t offset = isym->st_name;
  Elf_Internal_Shdr scratch;
  const Elf_Internal_Shdr* named = nullptr;
  // Section symbols usually carry no name of their own. Such a symbol takes the name of the
  // section its index refers to, which lives in the section-name table, so both the string table
  // and the offset are switched. If the header cannot be had, the symbol's own zero offset is
  // used.
  if (elf_st_type(isym->st_info) == STT_SECTION && isym->st_name == 0 &&
      (named = kam_elf_header_at(abfd, isym->st_shndx, &scratch)) != nullptr) {
    strindex = rec->ehdr.e_shstrndx;
    offset = named->sh_name;
  }
  // kam_elf_string_at takes a 32-bit offset, so a larger one is refused rather than cut down to
  // some other string. A failed lookup gives the shared error name, which callers recognise by its
  // address, not by its text.
  const char* name =
      offset > UINT32_MAX ? nullptr : kam_elf_string_at(abfd, strindex, static_cast<uint32_t>(offset));
  if (!name) return kam_symbol_error_name;
  // An empty name is replaced only when the caller passed a section to name it after.
  if (sec && name[0] == '\0') return sec->name;
  return name;
}

// ---------------------------------------------------------------------------
// The library symbol table.

namespace {

constexpr flagword kPluginCommonFlags =
    KAM_SEC_ALLOC | KAM_SEC_COMMON | KAM_SEC_EXCLUDE | KAM_SEC_KEEP;  // 0x209001

// Looks for the section before making it, so all common symbols of one plugin file share it. Null
// when it could not be created.
asection* plugin_common_section(kam* abfd) {
  asection* s = kam_find_section(abfd, "COMMON");
  if (s) return s;
  return kam_create_section_with_flags(abfd, "COMMON", kPluginCommonFlags);
}

// Builds the library's symbols from the static or dynamic table and answers how many, or -1.
// TABLE, when given, needs room for one pointer more than that, for the closing null. The pointers
// lead into one array of records allocated through the file handle, not to separate blocks for the
// caller to free.
template <typename T>
long load_symbols(kam* abfd, asymbol** table, bool dynamic) {
  elf_object_record* rec = elf_object_of(abfd);
  const elf_backend_data* bed = elf_backend_of(abfd);
  // The dynamic part is made for a file asked for dynamic symbols it has
  // none of (its empty table then reads as none).
  elf_dynamic_part* dyn = dynamic ? elf_dynamic_for(abfd) : nullptr;
  if (dynamic && dyn == nullptr) return -1;
  Elf_Internal_Shdr* hdr = dynamic ? &dyn->dynsymtab_hdr : &rec->symtab_hdr;
  Elf_Internal_Shdr* verhdr = nullptr;
  // With a dt_symtab the count, names, versions and sections below come from the dynamic segment's
  // data, not from section headers.
  const bool from_segment = dynamic && dyn->dt_symtab != nullptr;

  if (dynamic) {
    if (rec->dynversym_section != 0) verhdr = &dyn->dynversym_hdr;
    // Version records are loaded here if a definition or reference section is present but not yet
    // read, or if versions come from the segment. Failure to load them fails the whole call.
    if ((rec->dynverdef_section != 0 && rec->verdef == nullptr) ||
        (rec->dynverref_section != 0 && rec->verref == nullptr) || dyn->dt_versym != nullptr) {
      if (!_kam_elf_load_version_records(abfd, false)) return -1;
    }
  }

  uint64_t count;
  if (from_segment)
    count = dyn->dt_symtab_count;
  else
    count = hdr->sh_size / T::sym_size;

  Elf_Internal_Sym* isyms = nullptr;
  elf_symbol_record* records = nullptr;
  kam_byte* versyms = nullptr;
  uint64_t made = 0;

  if (count != 0) {
    isyms = kam_elf_get_elf_syms(abfd, hdr, count, 0, nullptr, nullptr, nullptr);
    if (!isyms) return -1;
    // The converted symbols are freed only when they are a block of this call's own; those of
    // dt_symtab belong to the dynamic part. Every exit after this point has to call it.
    auto release_isyms = [&] {
      if (isyms != reinterpret_cast<Elf_Internal_Sym*>(hdr->contents) &&
          (dyn == nullptr || isyms != dyn->dt_symtab))
        free(isyms);
    };
    if (count > UINT64_MAX / sizeof(elf_symbol_record) || count > UINT32_MAX) {
      kam_set_error(KAM_E_TOO_BIG);
      release_isyms();
      return -1;
    }
    // Zeroed memory matters: a symbol for which no version is stored below keeps version 0, which
    // later reads as having none.
    records = static_cast<elf_symbol_record*>(
        kam_obj_alloc_zeroed(abfd, count * sizeof(elf_symbol_record)));
    if (!records) {
      release_isyms();
      return -1;
    }

    if (verhdr) {
      // The version table holds two bytes per symbol, index 0 included. If the counts differ the
      // entries cannot be matched to symbols, so it is reported and ignored, and the symbols are
      // still loaded.
      if (verhdr->sh_size / 2 != count) {
        _kam_report_error("%pB: version count (%ld) does not match symbol count (%ld)", abfd,
                          static_cast<long>(verhdr->sh_size / 2), static_cast<long>(count));
      } else {
        versyms = _kam_elf_read_heap(abfd, verhdr->sh_offset, verhdr->sh_size);
        if (!versyms && verhdr->sh_size != 0) {
          release_isyms();
          return -1;
        }
      }
    }
    const kam_byte* dt_versym = from_segment ? dyn->dt_versym : nullptr;
    auto load16 = abfd->target->hdr_load16;
    const bool exec_or_dyn = (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) != 0;

    // Index 0 is the reserved null symbol and is left out, so record MADE holds symbol MADE + 1: a
    // table of 5 entries gives 4 symbols. Version tables are indexed by I, not by MADE, for the
    // same reason.
    for (uint64_t i = 1; i < count; ++i, ++made) {
      const Elf_Internal_Sym* isym = &isyms[i];
      elf_symbol_record* r = &records[made];
      asymbol* sym = &r->symbol;
      r->internal_elf_sym = *isym;
      sym->owner = abfd;
      // st_name comes from the file, so it is held against the string table's size before it is
      // added to the pointer.
      if (from_segment)
        sym->name = isym->st_name < dyn->dt_strsz ? dyn->dt_strtab + isym->st_name
                                                  : kam_symbol_error_name;
      else
        sym->name = kam_elf_name_of_symbol(abfd, hdr, isym, nullptr);
      sym->value = isym->st_value;

      uint32_t shndx = isym->st_shndx;
      if (shndx == SHN_ABS) {
        sym->section = kam_abs_section();
      } else if (shndx == SHN_COMMON) {
        sym->section = kam_com_section();
        if (abfd->file_flags & KAM_FILE_PLUGIN_DUMMY) {
          asection* c = plugin_common_section(abfd);
          if (!c) {
            release_isyms();
            free(versyms);
            return -1;
          }
          sym->section = c;
        }
        // The library keeps a common symbol's size as its value, replacing st_value, which ELF
        // uses for the alignment. The alignment stays available in internal_elf_sym.
        sym->value = isym->st_size;
      } else if (shndx != SHN_UNDEF) {
        asection* s = from_segment ? _kam_elf_section_for_dynamic_symbol(abfd, isym)
                                   : kam_elf_section_by_index(abfd, shndx);
        // An index that leads to no section makes the symbol absolute, so sym->section is never
        // null when the address is taken from it below.
        sym->section = s ? s : kam_abs_section();
      } else {
        sym->section = kam_und_section();
      }
      // Linked files store addresses while the library keeps offsets within the section, so the
      // section must be settled first. A value of 0x401020 in a section at 0x401000 becomes 0x20.
      // Relocatable files store offsets already.
      if (exec_or_dyn) sym->value -= sym->section->vma;

      flagword flags = 0;
      switch (elf_st_bind(isym->st_info)) {
        case STB_LOCAL: flags |= KAM_SYM_LOCAL; break;
        case STB_GLOBAL:
          // An undefined or common global gets no binding flag; its section alone tells what it
          // is. Code that looks for globals has to test the section as well, as the import-library
          // filter below does.
          if (shndx != SHN_UNDEF && shndx != SHN_COMMON) flags |= KAM_SYM_GLOBAL;
          break;
        case STB_WEAK: flags |= KAM_SYM_WEAK; break;
        case STB_GNU_UNIQUE: flags |= KAM_SYM_GNU_UNIQUE; break;
        default: break;
      }
      switch (elf_st_type(isym->st_info)) {
        case STT_OBJECT: flags |= KAM_SYM_OBJECT; break;
        case STT_FUNC: flags |= KAM_SYM_FUNCTION; break;
        case STT_SECTION:
          flags |= KAM_SYM_SECTION_SYM | KAM_SYM_DEBUGGING | KAM_SYM_SECTION_SYM_USED;
          break;
        case STT_FILE: flags |= KAM_SYM_FILE | KAM_SYM_DEBUGGING; break;
        case STT_COMMON: flags |= KAM_SYM_OBJECT | KAM_SYM_ELF_COMMON; break;
        case STT_TLS: flags |= KAM_SYM_THREAD_LOCAL; break;
        case 8: flags |= KAM_SYM_RELC; break;
        case 9: flags |= KAM_SYM_SRELC; break;
        case STT_GNU_IFUNC: flags |= KAM_SYM_GNU_INDIRECT_FUNCTION; break;
        default: break;
      }
      if (dynamic) flags |= KAM_SYM_DYNAMIC;
      sym->flags = flags;

      if (dt_versym)
        r->version = static_cast<uint16_t>(load16(dt_versym + 2 * i));
      else if (versyms)
        r->version = static_cast<uint16_t>(load16(versyms + 2 * i));

      // Called last for each symbol, so the back end sees its section, value, flags and version
      // filled in and may change them.
      if (bed->adjust_read_symbol) bed->adjust_read_symbol(abfd, sym);
    }
    free(versyms);
    release_isyms();
  }

  // Runs even for an empty table, with RECORDS null and a count of 0, so a back end's hook must
  // cope with that.
  if (bed->adjust_symbol_table) bed->adjust_symbol_table(abfd, records, static_cast<unsigned>(made));
  if (table) {
    for (uint64_t j = 0; j < made; ++j) table[j] = &records[j].symbol;
    table[made] = nullptr;
  }
  return static_cast<long>(made);
}

}  // namespace

long kam_elf64_load_symbols(kam* abfd, asymbol** symbols, bool dynamic) {
  return load_symbols<elf64_traits>(abfd, symbols, dynamic);
}
long kam_elf32_load_symbols(kam* abfd, asymbol** symbols, bool dynamic) {
  return load_symbols<elf32_traits>(abfd, symbols, dynamic);
}

// ---------------------------------------------------------------------------
// The local-symbol cache.

Elf_Internal_Sym* kam_elf_cached_local_symbol(elf_local_symbol_cache* cache, kam* abfd,
                                              uint64_t index) {
  // Direct mapped: an index has one possible slot, and two indexes that differ by a multiple of
  // the cache size push each other out. The returned pointer therefore holds good only until
  // another symbol for the same slot, or another file, is asked for.
  unsigned slot = static_cast<unsigned>(index % ELF_LOCAL_SYMBOL_CACHE_SIZE);
  if (cache->abfd != abfd || cache->index[slot] != index) {
    Elf_Internal_Sym sym;
    if (!kam_elf_get_elf_syms(abfd, &elf_object_of(abfd)->symtab_hdr, 1, index, &sym, nullptr,
                              nullptr))
      return nullptr;
    if (cache->abfd != abfd) {
      // The slots do not record their file, so a change of file has to empty them all, or symbol 5
      // of the old file would answer for symbol 5 of the new one. This comes after the read, so a
      // failed read leaves the cache as it was.
      for (uint64_t& i : cache->index) i = UINT64_MAX;
      cache->abfd = abfd;
    }
    cache->index[slot] = index;
    cache->sym[slot] = sym;
  }
  return &cache->sym[slot];
}

// ---------------------------------------------------------------------------
// Version texts and printing.

const char* _kam_elf_symbol_version_text(kam* abfd, asymbol* sym, bool base_version,
                                         bool* hidden) {
  elf_object_record* rec = elf_object_of(abfd);
  // Null means the file has no version information, or the symbol is not an ELF one; an empty
  // string means there is nothing to show. *HIDDEN is not written on the null returns, so callers
  // set it beforehand.
  if (!rec) return nullptr;
  bool from_sections =
      rec->dynversym_section != 0 && (rec->dynverdef_section != 0 || rec->dynverref_section != 0);
  bool from_segment =
      elf_dynamic_of(rec).dt_versym != nullptr &&
      (elf_dynamic_of(rec).dt_verdef != nullptr || elf_dynamic_of(rec).dt_verneed != nullptr);
  if (!from_sections && !from_segment) return nullptr;
  if (!sym->owner || !kam_is_elf(sym->owner)) return nullptr;

  unsigned word = elf_symbol_of(sym)->version;
  *hidden = (word & VERSYM_HIDDEN) != 0;
  // The top bit of the word is the hidden mark and the rest the version number: 0x8002 is version
  // 2, hidden.
  unsigned number = word & VERSYM_VERSION;
  if (number == 0) return "";
  // Version 1 is the base version if the file defines no versions or marks its first definition as
  // the base. Otherwise it is an ordinary definition and goes on to the lookup below.
  if (number == 1 && (rec->verdef == nullptr || rec->cverdefs == 0 ||
                      (rec->verdef[0].vd_flags & VER_FLG_BASE) != 0))
    return base_version ? "Base" : "";
  // A number past the definitions must be a version needed from another file, found by its
  // vna_other. With 3 definitions, 5 is looked for here. A needed version is always marked hidden,
  // whatever the symbol's own bit said.
  if (number > rec->cverdefs || rec->verdef == nullptr) {
    for (Elf_Internal_Verneed* n = rec->verref; n; n = n->vn_nextref)
      for (Elf_Internal_Vernaux* a = n->vn_auxptr; a; a = a->vna_nextptr)
        if (a->vna_other == number) {
          *hidden = true;
          return a->vna_nodename ? a->vna_nodename : "<corrupt>";
        }
    return "<corrupt>";
  }
  // Definitions are numbered from 1 and the array from 0. The tests above leave NUMBER between 1
  // and cverdefs, so the index is in range.
  const char* name = rec->verdef[number - 1].vd_nodename;
  if (!name) return "<corrupt>";
  // A symbol named like its version is the one standing for the version itself, so repeating the
  // name is pointless unless the caller wants base versions too.
  if (!base_version && strcmp(name, sym->name) == 0) return "";
  return name;
}

// HOW picks the form: 0 the bare name, 1 the value and flags, 2 the full listing line; other
// values print nothing.
void _kam_elf_print_one_symbol(kam* abfd, void* stream, asymbol* sym, int how) {
  FILE* f = static_cast<FILE*>(stream);
  const char* name = sym->name == kam_symbol_error_name ? "<corrupt>" : sym->name;
  if (!name) name = "";
  switch (how) {
    case 0:
      fputs(name, f);
      break;
    case 1:
      fputs("elf ", f);
      kam_write_vma_hex(abfd, f, sym->value);
      fprintf(f, " %x", sym->flags);
      break;
    case 2: {
      const elf_backend_data* bed = elf_backend_of(abfd);
      // The back end may print the value and flags itself and answer the name to show. Null means
      // it printed nothing, so the standard columns are written and the symbol's own name is kept.
      const char* printed = bed->symbol_print_name ? bed->symbol_print_name(abfd, f, sym) : nullptr;
      if (!printed)
        kam_print_value_and_flags(abfd, f, sym);
      else
        name = printed == kam_symbol_error_name ? "<corrupt>" : printed;
      fprintf(f, " %s\t", sym->section ? sym->section->name : "(*none*)");
      bool is_elf = sym->owner && kam_is_elf(sym->owner) && elf_object_of(sym->owner);
      const Elf_Internal_Sym* isym = is_elf ? &elf_symbol_of(sym)->internal_elf_sym : nullptr;
      kam_vma v = 0;
      // The column after the section shows the size, except for a common symbol, whose size was
      // already printed as its value; there it shows st_value, the alignment.
      if (isym)
        v = (sym->section && (sym->section->flags & KAM_SEC_COMMON)) ? isym->st_value
                                                                     : isym->st_size;
      kam_write_vma_hex(abfd, f, v);
      if (is_elf) {
        bool hidden = false;
        const char* ver = _kam_elf_symbol_version_text(abfd, sym, true, &hidden);
        if (ver) {
          if (hidden) {
            fprintf(f, " (%s)", ver);
            // Both forms fill 13 columns so that names line up. For the nine characters of
            // "GLIBC_2.5" the brackets and space make 12 and one blank is added; the other branch
            // prints two blanks and a field of 11. Longer texts simply run over.
            for (int pad = 10 - static_cast<int>(strlen(ver)); pad > 0; --pad) fputc(' ', f);
          } else {
            fprintf(f, "  %-11s", ver);
          }
        }
        // The whole byte is compared, not just its visibility bits, so any other bit set gives the
        // hexadecimal form even where the visibility is one of the named ones.
        switch (isym->st_other) {
          case 0: break;
          case 1: fputs(" .internal", f); break;
          case 2: fputs(" .hidden", f); break;
          case 3: fputs(" .protected", f); break;
          default: fprintf(f, " 0x%02x", isym->st_other); break;
        }
      }
      fprintf(f, " %s", name);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Import libraries.

long _kam_elf_keep_import_library_symbols(kam* abfd, kam_link_info* info, asymbol** syms,
                                          long count) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  kam_link_symbol_table* table = info != nullptr ? info->hash : nullptr;
  long kept = 0;
  // Filters the array in place. KEPT never passes I, so an entry is overwritten only after it has
  // been read, and the kept symbols stay in their order.
  for (long i = 0; i < count; ++i) {
    asymbol* sym = syms[i];
    if (sym == nullptr) continue;
    bool global;
    if (bed->symbol_is_global != nullptr)
      global = bed->symbol_is_global(abfd, sym);
    else
      global = (sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK | KAM_SYM_GNU_UNIQUE)) != 0 ||
               (sym->section != nullptr &&
                (kam_is_und_section(sym->section) || (sym->section->flags & KAM_SEC_COMMON)));
    // With no link table nothing can be shown to be defined, so every symbol is dropped and the
    // result is 0.
    if (!global || table == nullptr || sym->name == nullptr) continue;
    kam_link_hash_entry* h = kam_link_symbol_find(table, sym->name, false, false, false);
    if (h == nullptr) continue;
    // Only names this link really defines stay. Undefined and common ones are dropped, and so are
    // those below that the linker or its script made up.
    if (h->type != link_sym_defined && h->type != link_sym_weak_defined) continue;
    if (h->linker_defined || h->script_defined) continue;
    syms[kept++] = sym;
  }
  // The array needs room for COUNT + 1 pointers, as this writes to syms[count] when every symbol
  // is kept.
  syms[kept] = nullptr;
  return kept;
}
