// Conversion of ELF headers, program headers, section headers, relocations
// and dynamic entries between the file's form and the internal form; the
// class records; the writers of the file header and program headers, and
// the digest of an output's headers and contents.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "objfile/byteorder.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/io.h"
#include "objfile/section.h"

namespace {

// The converters are templates over a traits class that gives field offsets and word width, so one
// body serves both ELF classes. Most fields go through the load and store hooks of the target
// vector, while section headers being read and 64-bit relocations being written take an inline
// path when the byte order is a plain one. Readers fill internal records, writers fill a buffer of
// the caller's, and the header writer and the digest are built from those writers. The macro near
// the end turns the templates into plain functions for each class, and the two class records at
// the bottom hand many of them out as function pointers.
const kam_byte* at(const void* p, unsigned off) { return static_cast<const kam_byte*>(p) + off; }
kam_byte* at(void* p, unsigned off) { return static_cast<kam_byte*>(p) + off; }

// A target without backend data counts as not sign extending, so its 32-bit addresses are widened
// with zeros.
bool sign_extends(const kam* abfd) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  return bed != nullptr && elf_backend_flag(bed, ELF_BE_SIGN_EXTEND_VMA);
}

// A class-width word: 64 bits for ELFCLASS64, 32 for ELFCLASS32.
template <typename T>
uint64_t get_word(const kam* abfd, const void* p) {
  // Because the choice is made at compile time, a 32-bit class reads just four bytes here, and the
  // result is widened with zeros.
  if constexpr (T::word == 8)
    return abfd->target->hdr_load64(p);
  else
    return abfd->target->hdr_load32(p);
}
// Reads an address field. SIGN matters for the 32-bit class: 0x80001000 becomes 0xffffffff80001000
// with it and stays 0x80001000 without. For the 64-bit class both loads give the same 64 bits.
template <typename T>
uint64_t get_addr(const kam* abfd, const void* p, bool sign) {
  if constexpr (T::word == 8)
    return sign ? static_cast<uint64_t>(abfd->target->hdr_load64_signed(p))
                : abfd->target->hdr_load64(p);
  else
    return sign ? static_cast<uint64_t>(abfd->target->hdr_load32_signed(p))
                : abfd->target->hdr_load32(p);
}
// For fields that are signed by definition, the dynamic tag and the relocation addend, whatever
// the backend says about addresses. A 32-bit addend stored as 0xfffffffc has to come back as -4
// and not as 4294967292.
template <typename T>
int64_t get_sword(const kam* abfd, const void* p) {
  if constexpr (T::word == 8)
    return abfd->target->hdr_load64_signed(p);
  else
    return abfd->target->hdr_load32_signed(p);
}
// The inverse of the three readers above. A 32-bit class has room for the low half alone, so a
// sign extended address such as 0xffffffff80001000 goes out as 0x80001000 again. No range check is
// made here, so the value must already fit the class.
template <typename T>
void put_word(const kam* abfd, uint64_t v, void* p) {
  if constexpr (T::word == 8)
    abfd->target->hdr_store64(v, p);
  else
    abfd->target->hdr_store32(v, p);
}

}  // namespace

// SRC must hold a whole file header of class T. The 16-bit counts are taken as they stand: an
// e_phnum of 0xffff, an e_shnum of 0 or an e_shstrndx of 0xffff may mean that the real value is in
// section header 0, and resolving that is left to the caller.
template <typename T>
void elf_ehdr_in(kam* abfd, const void* src, Elf_Internal_Ehdr* dst) {
  const kam_format_vector* v = abfd->target;
  bool sign = sign_extends(abfd);
  // The identification bytes are single bytes, so they are copied with no regard to byte order.
  memcpy(dst->e_ident, src, 16);
  dst->e_type = static_cast<uint16_t>(v->hdr_load16(at(src, T::e_type)));
  dst->e_machine = static_cast<uint16_t>(v->hdr_load16(at(src, T::e_machine)));
  dst->e_version = v->hdr_load32(at(src, T::e_version));
  // The entry point is the one address in this header and so the one field that may be sign
  // extended; the two table offsets are read unsigned.
  dst->e_entry = get_addr<T>(abfd, at(src, T::e_entry), sign);
  dst->e_phoff = get_word<T>(abfd, at(src, T::e_phoff));
  dst->e_shoff = get_word<T>(abfd, at(src, T::e_shoff));
  dst->e_flags = v->hdr_load32(at(src, T::e_flags));
  dst->e_ehsize = static_cast<uint32_t>(v->hdr_load16(at(src, T::e_ehsize)));
  dst->e_phentsize = static_cast<uint32_t>(v->hdr_load16(at(src, T::e_phentsize)));
  dst->e_phnum = static_cast<uint32_t>(v->hdr_load16(at(src, T::e_phnum)));
  dst->e_shentsize = static_cast<uint32_t>(v->hdr_load16(at(src, T::e_shentsize)));
  dst->e_shnum = static_cast<uint32_t>(v->hdr_load16(at(src, T::e_shnum)));
  dst->e_shstrndx = static_cast<uint32_t>(v->hdr_load16(at(src, T::e_shstrndx)));
}

// Writes the file header with the large counts replaced by their ELF escape values. The true
// values are not recorded here: elf_put_file_headers puts them into section header 0, and the two
// must use the same limits.
template <typename T>
void elf_ehdr_out(kam* abfd, const Elf_Internal_Ehdr* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  // When the output is to carry no section headers, the table's offset, entry size, count and
  // string index are all written as zero, so that a reader does not look for a table that was not
  // written.
  bool no_shdrs = (abfd->file_flags & KAM_FILE_NO_SECTION_HEADERS) != 0;
  memcpy(dst, src->e_ident, 16);
  v->hdr_store16(src->e_type, at(dst, T::e_type));
  v->hdr_store16(src->e_machine, at(dst, T::e_machine));
  v->hdr_store32(src->e_version, at(dst, T::e_version));
  put_word<T>(abfd, src->e_entry, at(dst, T::e_entry));
  put_word<T>(abfd, src->e_phoff, at(dst, T::e_phoff));
  put_word<T>(abfd, no_shdrs ? 0 : src->e_shoff, at(dst, T::e_shoff));
  v->hdr_store32(src->e_flags, at(dst, T::e_flags));
  v->hdr_store16(src->e_ehsize, at(dst, T::e_ehsize));
  v->hdr_store16(src->e_phentsize, at(dst, T::e_phentsize));
  // 65534 program headers are written as they are, while 65535 or 70000 become 0xffff, which sends
  // the reader to sh_info of section header 0.
  v->hdr_store16(src->e_phnum < 0xffff ? src->e_phnum : 0xffff, at(dst, T::e_phnum));
  v->hdr_store16(no_shdrs ? 0 : src->e_shentsize, at(dst, T::e_shentsize));
  // Section numbers from 0xff00 up are reserved, so a count of 65279 is stored directly and one of
  // 65280 or more is stored as 0, with the real count in sh_size of section header 0.
  uint32_t shnum = src->e_shnum >= 0xff00 ? 0 : src->e_shnum;
  v->hdr_store16(no_shdrs ? 0 : shnum, at(dst, T::e_shnum));
  // Here the escape is 0xffff (SHN_XINDEX) and not 0, since 0 would mean that there is no section
  // name table. The real index goes into sh_link of section header 0.
  uint32_t strndx = src->e_shstrndx >= 0xff00 ? 0xffff : src->e_shstrndx;
  v->hdr_store16(no_shdrs ? 0 : strndx, at(dst, T::e_shstrndx));
}

// Declared ahead because decode_shdr calls it before its definition further down.
template <typename T>
void elf_shdr_fields_in(kam* abfd, const void* src, Elf_Internal_Shdr* dst);

// Asks for the file's size on each call; a caller with many headers to read can get the size once
// and use the overload that takes it.
template <typename T>
void elf_shdr_in(kam* abfd, const void* src, Elf_Internal_Shdr* dst) {
  elf_shdr_in<T>(abfd, src, dst, kam_readable_size(abfd));
}

namespace {

// Decodes the section header at SRC into DST in byte order BIG (most
// significant byte first): fixed loads, one swap a field where the order is
// not the host's.  Addresses of a 32-bit class are sign extended where SIGN
// says so.
template <typename T, bool BIG>
[[gnu::always_inline]] inline void decode_plain_shdr(const kam_byte* src, Elf_Internal_Shdr* dst,
                                                     bool sign) {
  // Reads a field of class width; in a 32-bit class the four bytes are widened with zeros, so the
  // sign of an address is dealt with separately below.
  auto word = [src](unsigned off) -> uint64_t {
    if constexpr (T::word == 8)
      return kam_load64_in(src + off, BIG);
    else
      return kam_load32_in(src + off, BIG);
  };
  dst->sh_name = kam_load32_in(src + T::sh_name, BIG);
  dst->sh_type = kam_load32_in(src + T::sh_type, BIG);
  dst->sh_flags = word(T::sh_flags);
  dst->sh_addr = word(T::sh_addr);
  // The cast to int32_t makes bit 31 the sign and the one to int64_t copies it upward, so
  // 0x80001000 becomes 0xffffffff80001000 and 0x08048000 is unchanged. A 64-bit address has no
  // upper half to fill.
  if constexpr (T::word == 4)
    if (sign)
      dst->sh_addr = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(dst->sh_addr)));
  dst->sh_offset = word(T::sh_offset);
  dst->sh_size = word(T::sh_size);
  dst->sh_link = kam_load32_in(src + T::sh_link, BIG);
  dst->sh_info = kam_load32_in(src + T::sh_info, BIG);
  dst->sh_addralign = word(T::sh_addralign);
  dst->sh_entsize = word(T::sh_entsize);
  // These two members have no counterpart in the file. They are cleared so that DST may be raw
  // memory and later code can test them for null.
  dst->kam_section = nullptr;
  dst->contents = nullptr;
}

// The internal record of a 64-bit header starts with the fields of the
// file's form, at the same places and of the same widths.
constexpr bool shdr64_matches_file_form =
    offsetof(Elf_Internal_Shdr, sh_name) == elf64_traits::sh_name &&
    offsetof(Elf_Internal_Shdr, sh_type) == elf64_traits::sh_type &&
    offsetof(Elf_Internal_Shdr, sh_flags) == elf64_traits::sh_flags &&
    offsetof(Elf_Internal_Shdr, sh_addr) == elf64_traits::sh_addr &&
    offsetof(Elf_Internal_Shdr, sh_offset) == elf64_traits::sh_offset &&
    offsetof(Elf_Internal_Shdr, sh_size) == elf64_traits::sh_size &&
    offsetof(Elf_Internal_Shdr, sh_link) == elf64_traits::sh_link &&
    offsetof(Elf_Internal_Shdr, sh_info) == elf64_traits::sh_info &&
    offsetof(Elf_Internal_Shdr, sh_addralign) == elf64_traits::sh_addralign &&
    offsetof(Elf_Internal_Shdr, sh_entsize) == elf64_traits::sh_entsize &&
    offsetof(Elf_Internal_Shdr, kam_section) == elf64_traits::shdr_size &&
    sizeof(Elf_Internal_Shdr) == elf64_traits::shdr_size + 2 * sizeof(void*);
// The copy and the byte shuffle below both write the file's 64 bytes straight over the start of
// the record. If a member is moved, widened or put in between, the build stops here instead of
// headers being misread.
static_assert(shdr64_matches_file_form);

#if defined(__x86_64__)
// COUNT 64-bit headers at SRC in the byte order that is not the host's,
// sixteen bytes at a time: one byte shuffle reverses the bytes of every
// field of a quarter of the header.
__attribute__((target("ssse3"))) void swap_shdrs64_ssse3(const kam_byte* src,
                                                          Elf_Internal_Shdr* dst, uint32_t count) {
  // (name, type, flags), (addr, offset), (size, link, info), (addralign, entsize).
  const __m128i q0 = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 15, 14, 13, 12, 11, 10, 9, 8);
  // Reverses two eight-byte fields, each within its own half, which suits both the second and the
  // fourth quarter of the header.
  const __m128i q1 = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  // One eight-byte field and then two of four bytes: sh_link and sh_info are reversed separately,
  // since reversing the upper half as a whole would also exchange them.
  const __m128i q2 = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m128i none = _mm_setzero_si128();
  // The source advances by the 64 bytes of the file's form, the destination by a whole record,
  // which is longer by its two pointers.
  for (uint32_t i = 0; i < count; i++, src += elf64_traits::shdr_size) {
    const auto* in = reinterpret_cast<const __m128i*>(src);
    auto* out = reinterpret_cast<__m128i*>(&dst[i]);
    // Unaligned loads and stores, so neither the file buffer nor the records need a 16-byte
    // boundary. For example a big-endian sh_type of 2, bytes 00 00 00 02 at offsets 4 to 7, is
    // picked up in the order 7, 6, 5, 4 and stored as 02 00 00 00.
    _mm_storeu_si128(out, _mm_shuffle_epi8(_mm_loadu_si128(in), q0));
    _mm_storeu_si128(out + 1, _mm_shuffle_epi8(_mm_loadu_si128(in + 1), q1));
    _mm_storeu_si128(out + 2, _mm_shuffle_epi8(_mm_loadu_si128(in + 2), q2));
    _mm_storeu_si128(out + 3, _mm_shuffle_epi8(_mm_loadu_si128(in + 3), q1));
    _mm_storeu_si128(out + 4, none);  // kam_section, contents
  }
}
#endif

// COUNT headers at SRC in byte order BIG decoded into DST.
template <typename T, bool BIG>
void decode_plain_shdrs(const kam_byte* src, Elf_Internal_Shdr* dst, uint32_t count, bool sign) {
  // The 64-bit class has two quicker ways than decoding field by field. Neither looks at SIGN,
  // which has no effect on addresses that are already 64 bits wide.
  if constexpr (T::word == 8) {
    constexpr bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    // Settled at compile time: for the host's own byte order the copy is all that is built, and
    // the code after it serves the other order.
    if constexpr (BIG == host_big) {
      // The file's form is the record's: a copy.
      for (uint32_t i = 0; i < count; i++, src += T::shdr_size) {
        // Headers are copied one by one and not as a single block, because each record has two
        // pointers after the 64 bytes from the file.
        memcpy(&dst[i], src, T::shdr_size);
        dst[i].kam_section = nullptr;
        dst[i].contents = nullptr;
      }
      return;
    }
#if defined(__x86_64__)
    // SSSE3 is not part of the x86-64 baseline, so the processor is asked at run time. Without it
    // the shuffle would be an illegal instruction, and the loop at the end does the work instead.
    if (__builtin_cpu_supports("ssse3")) {
      swap_shdrs64_ssse3(src, dst, count);
      return;
    }
#endif
  }
  // Reached by the 32-bit class in either order, and by the 64-bit class when bytes must be
  // swapped and the shuffle cannot be used.
  for (uint32_t i = 0; i < count; i++, src += T::shdr_size)
    decode_plain_shdr<T, BIG>(src, &dst[i], sign);
}

// Decodes the section header at SRC into DST, in byte order ORDER when it
// is a plain one (kam_plain_header_order), else through the vector's loads.
template <typename T>
void decode_shdr(kam* abfd, const void* src, Elf_Internal_Shdr* dst, int order, bool sign) {
  // ORDER is 1 for big-endian and 0 for little-endian; any other value means that the vector's own
  // loads must be used.
  const auto* bytes = static_cast<const kam_byte*>(src);
  if (order == 1) {
    decode_plain_shdr<T, true>(bytes, dst, sign);
  } else if (order == 0) {
    decode_plain_shdr<T, false>(bytes, dst, sign);
  } else {
    elf_shdr_fields_in<T>(abfd, src, dst);
    // elf_shdr_fields_in leaves these two members alone, so they are cleared here to give the same
    // result as the inline paths.
    dst->kam_section = nullptr;
    dst->contents = nullptr;
  }
}

}  // namespace

// The flag is set after the first report, so an input with many such sections gives one warning
// and not one for each.
void _kam_elf_warn_shdr_past_end(kam* abfd) {
  if (abfd->warned_once) return;
  _kam_report_error("warning: %pB has a section extending past end of file", abfd);
  abfd->warned_once = 1;
}

template <typename T>
void elf_shdr_in(kam* abfd, const void* src, Elf_Internal_Shdr* dst, uint64_t filesize) {
  // The plain byte orders (every format here) are read inline.
  const bool sign = T::word == 4 && sign_extends(abfd);
  // Passing SIGN as false for the 64-bit class spares the backend lookup where the answer makes no
  // difference.
  decode_shdr<T>(abfd, src, dst, kam_plain_header_order(abfd->target), sign);
  // Has to follow the decoding, as it is given the filled record to hold against FILESIZE.
  _kam_elf_check_shdr_extent(abfd, dst, filesize);
}

// Decodes a whole table. Unlike elf_shdr_in it makes no check against the file's size, so a caller
// that needs one must make it for each record. SRC must hold COUNT headers of class T, and a COUNT
// of zero touches nothing.
template <typename T>
void elf_shdrs_decode(kam* abfd, const void* src, Elf_Internal_Shdr* dst, uint32_t count) {
  // The byte order and the sign rule belong to the target, so they are looked up once for the
  // table and not for each header.
  const int order = kam_plain_header_order(abfd->target);
  const bool sign = T::word == 4 && sign_extends(abfd);
  const auto* bytes = static_cast<const kam_byte*>(src);
  // The plain byte orders (every format here) get a loop of their own.
  if (order == 1)
    decode_plain_shdrs<T, true>(bytes, dst, count, sign);
  else if (order == 0)
    decode_plain_shdrs<T, false>(bytes, dst, count, sign);
  else
    for (uint32_t i = 0; i < count; i++)
      decode_shdr<T>(abfd, at(src, i * T::shdr_size), &dst[i], order, sign);
}

// The slow way, with an indirect call for each field. It fills the ten fields that the file has
// and does not touch kam_section or contents, which decode_shdr clears after it.
template <typename T>
void elf_shdr_fields_in(kam* abfd, const void* src, Elf_Internal_Shdr* dst) {
  const kam_format_vector* v = abfd->target;
  dst->sh_name = static_cast<uint32_t>(v->hdr_load32(at(src, T::sh_name)));
  dst->sh_type = static_cast<uint32_t>(v->hdr_load32(at(src, T::sh_type)));
  dst->sh_flags = get_word<T>(abfd, at(src, T::sh_flags));
  dst->sh_addr = get_addr<T>(abfd, at(src, T::sh_addr), sign_extends(abfd));
  dst->sh_offset = get_word<T>(abfd, at(src, T::sh_offset));
  dst->sh_size = get_word<T>(abfd, at(src, T::sh_size));
  dst->sh_link = static_cast<uint32_t>(v->hdr_load32(at(src, T::sh_link)));
  dst->sh_info = static_cast<uint32_t>(v->hdr_load32(at(src, T::sh_info)));
  dst->sh_addralign = get_word<T>(abfd, at(src, T::sh_addralign));
  dst->sh_entsize = get_word<T>(abfd, at(src, T::sh_entsize));
}

// Writes T::shdr_size bytes at DST, with the record's values unchanged: the escapes for large
// counts must already be in section header 0 when it comes through here. The two pointers of the
// record stay behind.
template <typename T>
void elf_shdr_out(kam* abfd, const Elf_Internal_Shdr* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  v->hdr_store32(src->sh_name, at(dst, T::sh_name));
  v->hdr_store32(src->sh_type, at(dst, T::sh_type));
  put_word<T>(abfd, src->sh_flags, at(dst, T::sh_flags));
  put_word<T>(abfd, src->sh_addr, at(dst, T::sh_addr));
  put_word<T>(abfd, src->sh_offset, at(dst, T::sh_offset));
  put_word<T>(abfd, src->sh_size, at(dst, T::sh_size));
  v->hdr_store32(src->sh_link, at(dst, T::sh_link));
  v->hdr_store32(src->sh_info, at(dst, T::sh_info));
  put_word<T>(abfd, src->sh_addralign, at(dst, T::sh_addralign));
  put_word<T>(abfd, src->sh_entsize, at(dst, T::sh_entsize));
}

// The two classes place p_flags differently, second in the 64-bit form and next to last in the
// 32-bit one; the offsets in the traits hide this, so the order of the loads here has no meaning.
template <typename T>
void elf_phdr_in(kam* abfd, const void* src, Elf_Internal_Phdr* dst) {
  const kam_format_vector* v = abfd->target;
  // Applies to the two addresses alone. Offsets, sizes and the alignment are unsigned and must not
  // be extended.
  bool sign = sign_extends(abfd);
  dst->p_type = v->hdr_load32(at(src, T::p_type));
  dst->p_flags = v->hdr_load32(at(src, T::p_flags));
  dst->p_offset = get_word<T>(abfd, at(src, T::p_offset));
  dst->p_vaddr = get_addr<T>(abfd, at(src, T::p_vaddr), sign);
  dst->p_paddr = get_addr<T>(abfd, at(src, T::p_paddr), sign);
  dst->p_filesz = get_word<T>(abfd, at(src, T::p_filesz));
  dst->p_memsz = get_word<T>(abfd, at(src, T::p_memsz));
  dst->p_align = get_word<T>(abfd, at(src, T::p_align));
}

template <typename T>
void elf_phdr_out(kam* abfd, const Elf_Internal_Phdr* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  const elf_backend_data* bed = elf_backend_of(abfd);
  // For backends with this flag the physical address is zero in the file, while the record in
  // memory keeps its own p_paddr.
  bool zero_paddr = bed != nullptr && elf_backend_flag(bed, ELF_BE_WANT_P_PADDR_ZERO);
  v->hdr_store32(src->p_type, at(dst, T::p_type));
  v->hdr_store32(src->p_flags, at(dst, T::p_flags));
  put_word<T>(abfd, src->p_offset, at(dst, T::p_offset));
  put_word<T>(abfd, src->p_vaddr, at(dst, T::p_vaddr));
  put_word<T>(abfd, zero_paddr ? 0 : src->p_paddr, at(dst, T::p_paddr));
  put_word<T>(abfd, src->p_filesz, at(dst, T::p_filesz));
  put_word<T>(abfd, src->p_memsz, at(dst, T::p_memsz));
  put_word<T>(abfd, src->p_align, at(dst, T::p_align));
}

// The tag is signed. d_un is read unsigned whatever the tag, so a 32-bit address held there is not
// sign extended even where sign_extends is true.
template <typename T>
void elf_dyn_in(kam* abfd, const void* src, Elf_Internal_Dyn* dst) {
  dst->d_tag = get_sword<T>(abfd, at(src, T::d_tag));
  dst->d_un = get_word<T>(abfd, at(src, T::d_un));
}
template <typename T>
void elf_dyn_out(kam* abfd, const Elf_Internal_Dyn* src, void* dst) {
  put_word<T>(abfd, static_cast<uint64_t>(src->d_tag), at(dst, T::d_tag));
  put_word<T>(abfd, src->d_un, at(dst, T::d_un));
}
// r_info stays packed, because the split into symbol and type depends on the class: the symbol
// starts at bit 32 in the 64-bit form and at bit 8 in the 32-bit one.
template <typename T>
void elf_rel_in(kam* abfd, const void* src, Elf_Internal_Rela* dst) {
  dst->r_offset = get_addr<T>(abfd, at(src, T::r_offset), sign_extends(abfd));
  dst->r_info = get_word<T>(abfd, at(src, T::r_info));
  // A REL entry has no addend field. The record is shared with RELA, so the member is set to zero
  // and not left with an old value.
  dst->r_addend = 0;
}
// The record's r_addend is not written, as this form has no place for it; elf_rela_out adds it
// after calling this.
template <typename T>
void elf_rel_out(kam* abfd, const Elf_Internal_Rela* src, void* dst) {
  if constexpr (T::word == 8) {
    // The plain byte orders (every format here) are written inline.
    const int order = kam_plain_header_store_order(abfd->target);
    // A negative order means that the target has no plain store order, and the vector's stores
    // below are used. The 32-bit class goes that way every time.
    if (order >= 0) {
      kam_store64_in(src->r_offset, at(dst, T::r_offset), order == 1);
      kam_store64_in(src->r_info, at(dst, T::r_info), order == 1);
      return;
    }
  }
  put_word<T>(abfd, src->r_offset, at(dst, T::r_offset));
  put_word<T>(abfd, src->r_info, at(dst, T::r_info));
}
template <typename T>
void elf_rela_in(kam* abfd, const void* src, Elf_Internal_Rela* dst) {
  elf_rel_in<T>(abfd, src, dst);
  // Must come after elf_rel_in, which sets the addend to zero.
  dst->r_addend = get_sword<T>(abfd, at(src, T::r_addend));
}
// Has an inline path of its own and does not go through elf_rel_out for it, so the byte order is
// asked for once for the three fields.
template <typename T>
void elf_rela_out(kam* abfd, const Elf_Internal_Rela* src, void* dst) {
  if constexpr (T::word == 8) {
    const int order = kam_plain_header_store_order(abfd->target);
    if (order >= 0) {
      kam_store64_in(src->r_offset, at(dst, T::r_offset), order == 1);
      kam_store64_in(src->r_info, at(dst, T::r_info), order == 1);
      kam_store64_in(static_cast<uint64_t>(src->r_addend), at(dst, T::r_addend), order == 1);
      return;
    }
  }
  elf_rel_out<T>(abfd, src, dst);
  put_word<T>(abfd, static_cast<uint64_t>(src->r_addend), at(dst, T::r_addend));
}

// Writes at the file's current position, so the caller must have moved there first. Returns 0, or
// -1 at the first short write, when earlier headers may already be in the file.
template <typename T>
int elf_put_program_headers(kam* abfd, Elf_Internal_Phdr* phdrs, unsigned count) {
  for (unsigned i = 0; i < count; i++) {
    kam_byte ext[T::phdr_size];
    elf_phdr_out<T>(abfd, &phdrs[i], ext);
    if (kam_write_bytes(ext, sizeof ext, abfd) != sizeof ext) return -1;
  }
  return 0;
}

// Writes the file header at offset 0 and then the section header table at e_shoff. The counts, the
// offsets and the section headers must be final by now. Program headers are not written here.
template <typename T>
bool elf_put_file_headers(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  Elf_Internal_Ehdr* eh = &rec->ehdr;
  kam_byte ext[T::ehdr_size];
  elf_ehdr_out<T>(abfd, eh, ext);
  if (kam_set_position(abfd, 0, SEEK_SET) != 0 || kam_write_bytes(ext, sizeof ext, abfd) != sizeof ext)
    return false;
  if ((abfd->file_flags & KAM_FILE_NO_SECTION_HEADERS) != 0) return true;
  Elf_Internal_Shdr** shdrs = rec->section_headers;
  // With no sections or no table the file header alone is a complete result, so this counts as
  // success.
  if (eh->e_shnum == 0 || shdrs == nullptr) return true;
  Elf_Internal_Shdr* h0 = shdrs[0];
  if (h0 != nullptr) {
    // Supplies the values that elf_ehdr_out replaced by escapes, and must happen before the table
    // is converted below. With 70000 sections the file header says 0 and sh_size of header 0 says
    // 70000. The record itself is changed, not a copy.
    if (eh->e_phnum >= 0xffff) h0->sh_info = eh->e_phnum;
    if (eh->e_shnum >= 0xff00) h0->sh_size = eh->e_shnum;
    if (eh->e_shstrndx >= 0xff00) h0->sh_link = eh->e_shstrndx;
  }
  // Widened before the multiplication, since 0x4000000 headers of 64 bytes would already wrap to 0
  // in 32 bits.
  uint64_t bytes = static_cast<uint64_t>(eh->e_shnum) * T::shdr_size;
  // Zeroed memory matters: a null slot is skipped by the loop below and so goes out as an all-zero
  // header, which reads as SHT_NULL, and the later headers keep their indexes.
  auto* buf = static_cast<kam_byte*>(calloc(bytes, 1));
  if (buf == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  for (uint32_t i = 0; i < eh->e_shnum; i++)
    if (shdrs[i] != nullptr) elf_shdr_out<T>(abfd, shdrs[i], buf + static_cast<uint64_t>(i) * T::shdr_size);
  // The table goes out in one write, and a short write counts as failure. The buffer is freed on
  // either outcome.
  bool ok = kam_set_position(abfd, static_cast<file_ptr>(eh->e_shoff), SEEK_SET) == 0 &&
            kam_write_bytes(buf, bytes, abfd) == bytes;
  free(buf);
  return ok;
}

// Feeds FN the file header, the program headers, and then each section's header followed by its
// contents. The digest depends on this order and on the file's byte order, so changing either
// changes the result for the same output.
template <typename T>
bool elf_digest_contents(kam* abfd, elf_slot::digest_callback fn, void* arg) {
  elf_object_record* rec = elf_object_of(abfd);
  // Works on a copy, so the record keeps its real offsets. With both zeroed, where the two header
  // tables lie in the file does not affect the digest.
  Elf_Internal_Ehdr eh = rec->ehdr;
  eh.e_phoff = 0;
  eh.e_shoff = 0;
  kam_byte ehdr[T::ehdr_size];
  elf_ehdr_out<T>(abfd, &eh, ehdr);
  fn(ehdr, sizeof ehdr, arg);
  if (rec->program_headers != nullptr) {
    for (uint32_t i = 0; i < rec->ehdr.e_phnum; i++) {
      kam_byte ext[T::phdr_size];
      elf_phdr_out<T>(abfd, &rec->program_headers[i], ext);
      fn(ext, sizeof ext, arg);
    }
  }
  Elf_Internal_Shdr** shdrs = rec->section_headers;
  for (uint32_t i = 0; shdrs != nullptr && i < rec->num_elf_sections; i++) {
    if (shdrs[i] == nullptr) continue;
    Elf_Internal_Shdr h = *shdrs[i];
    // Cleared in a copy for the same reason as the table offsets above: moving a section within
    // the file leaves its header's bytes in the digest the same.
    h.sh_offset = 0;
    kam_byte ext[T::shdr_size];
    elf_shdr_out<T>(abfd, &h, ext);
    fn(ext, sizeof ext, arg);
    // Such a section takes no space in the file, so its header, which includes the size, is all
    // there is to feed.
    if (h.sh_type == SHT_NOBITS) continue;
    // Contents held by the header record are used first; the section is looked up only when there
    // are none.
    if (h.contents != nullptr) {
      fn(h.contents, h.sh_size, arg);
      continue;
    }
    asection* sec = kam_elf_section_by_index(abfd, i);
    if (sec == nullptr) continue;
    if (sec->contents != nullptr && (sec->flags & KAM_SEC_IN_MEMORY) != 0) {
      fn(sec->contents, sec->size, arg);
      continue;
    }
    // Here either there is no buffer or the flag is clear already. Clearing it keeps the section
    // from claiming contents in memory when they are about to be fetched, and it stays clear
    // afterwards.
    sec->flags &= ~static_cast<flagword>(KAM_SEC_IN_MEMORY);
    kam_byte* contents = nullptr;
    // The fetched buffer belongs to this function and is freed right after the call, so FN must
    // use the bytes at once and not keep the pointer.
    if (kam_malloc_and_get_section(abfd, sec, &contents) && contents != nullptr) {
      fn(contents, sec->size, arg);
      free(contents);
    }
  }
  return true;
}

// The templates are defined in this source file, so other files can link only to instances made
// here. A template used directly elsewhere needs its line in this list; the rest are reached
// through the names for each class below.
template void elf_ehdr_in<elf64_traits>(kam*, const void*, Elf_Internal_Ehdr*);
template void elf_ehdr_in<elf32_traits>(kam*, const void*, Elf_Internal_Ehdr*);
template void elf_shdr_in<elf64_traits>(kam*, const void*, Elf_Internal_Shdr*);
template void elf_shdr_in<elf32_traits>(kam*, const void*, Elf_Internal_Shdr*);
template void elf_shdr_in<elf64_traits>(kam*, const void*, Elf_Internal_Shdr*, uint64_t);
template void elf_shdr_in<elf32_traits>(kam*, const void*, Elf_Internal_Shdr*, uint64_t);
template void elf_shdrs_decode<elf64_traits>(kam*, const void*, Elf_Internal_Shdr*, uint32_t);
template void elf_shdrs_decode<elf32_traits>(kam*, const void*, Elf_Internal_Shdr*, uint32_t);
template void elf_phdr_in<elf64_traits>(kam*, const void*, Elf_Internal_Phdr*);
template void elf_phdr_in<elf32_traits>(kam*, const void*, Elf_Internal_Phdr*);

// Per-class names.
#define ELF_CLASS_FORWARDERS(N, T)                                                                \
  void kam_elf##N##_ehdr_from_file(kam* a, const void* s, Elf_Internal_Ehdr* d) {                \
    elf_ehdr_in<T>(a, s, d);                                                                      \
  }                                                                                               \
  void kam_elf##N##_ehdr_to_file(kam* a, const Elf_Internal_Ehdr* s, void* d) {                  \
    elf_ehdr_out<T>(a, s, d);                                                                     \
  }                                                                                               \
  void kam_elf##N##_shdr_from_file(kam* a, const void* s, Elf_Internal_Shdr* d) {                \
    elf_shdr_in<T>(a, s, d);                                                                      \
  }                                                                                               \
  void kam_elf##N##_shdr_to_file(kam* a, const Elf_Internal_Shdr* s, void* d) {                  \
    elf_shdr_out<T>(a, s, d);                                                                     \
  }                                                                                               \
  void kam_elf##N##_phdr_from_file(kam* a, const void* s, Elf_Internal_Phdr* d) {                \
    elf_phdr_in<T>(a, s, d);                                                                      \
  }                                                                                               \
  void kam_elf##N##_phdr_to_file(kam* a, const Elf_Internal_Phdr* s, void* d) {                  \
    elf_phdr_out<T>(a, s, d);                                                                     \
  }                                                                                               \
  void kam_elf##N##_dyn_from_file(kam* a, const void* s, Elf_Internal_Dyn* d) {                  \
    elf_dyn_in<T>(a, s, d);                                                                       \
  }                                                                                               \
  void kam_elf##N##_dyn_to_file(kam* a, const Elf_Internal_Dyn* s, void* d) {                    \
    elf_dyn_out<T>(a, s, d);                                                                      \
  }                                                                                               \
  void kam_elf##N##_rel_from_file(kam* a, const void* s, Elf_Internal_Rela* d) {                 \
    elf_rel_in<T>(a, s, d);                                                                       \
  }                                                                                               \
  void kam_elf##N##_rel_to_file(kam* a, const Elf_Internal_Rela* s, void* d) {                   \
    elf_rel_out<T>(a, s, d);                                                                      \
  }                                                                                               \
  void kam_elf##N##_rela_from_file(kam* a, const void* s, Elf_Internal_Rela* d) {                \
    elf_rela_in<T>(a, s, d);                                                                      \
  }                                                                                               \
  void kam_elf##N##_rela_to_file(kam* a, const Elf_Internal_Rela* s, void* d) {                  \
    elf_rela_out<T>(a, s, d);                                                                     \
  }                                                                                               \
  int kam_elf##N##_put_program_headers(kam* a, Elf_Internal_Phdr* p, unsigned c) {               \
    return elf_put_program_headers<T>(a, p, c);                                                   \
  }                                                                                               \
  bool kam_elf##N##_put_file_headers(kam* a) { return elf_put_file_headers<T>(a); }              \
  bool kam_elf##N##_digest_contents(kam* a, elf_slot::digest_callback f, void* g) {              \
    return elf_digest_contents<T>(a, f, g);                                                       \
  }

// The number is pasted into the function names and the traits choose the code, so the two
// arguments must name the same class.
ELF_CLASS_FORWARDERS(64, elf64_traits)
ELF_CLASS_FORWARDERS(32, elf32_traits)
#undef ELF_CLASS_FORWARDERS

const elf_class_info elf64_class_info = {
    .ehdr_size = 64,
    .phdr_size = 56,
    .shdr_size = 64,
    .rel_size = 16,
    .rela_size = 24,
    .sym_size = 24,
    .dyn_size = 16,
    .note_header_size = 13,
    .hash_entry_size = 4,
    .relocs_per_entry = 1,
    .address_bits = 64,
    .log2_file_align = 3,
    .elf_class = elfc::ELFCLASS64,
    .elf_version = elfc::EV_CURRENT,
    .put_program_headers = kam_elf64_put_program_headers,
    .put_file_headers = kam_elf64_put_file_headers,
    .digest_contents = kam_elf64_digest_contents,
    .put_relocs = kam_elf64_write_relocs,
    .sym_in = kam_elf64_swap_symbol_in,
    .sym_out = kam_elf64_swap_symbol_out,
    .load_relocs = kam_elf64_load_relocs,
    .load_symbols = kam_elf64_load_symbols,
    .dyn_in = kam_elf64_dyn_from_file,
    .dyn_out = kam_elf64_dyn_to_file,
    .rel_in = kam_elf64_rel_from_file,
    .rel_out = kam_elf64_rel_to_file,
    .rela_in = kam_elf64_rela_from_file,
    .rela_out = kam_elf64_rela_to_file,
};

// Sizes follow from the four-byte word: a section header has six fields of class width, so 64
// bytes less 6 times 4 gives 40, and a RELA entry of three words takes 12 bytes in place of 24.
// They are plain numbers here and must agree with the sizes in the traits, which the converters
// use for their buffers. Tables are aligned to 1 << 2, or 4 bytes, against 8 for the 64-bit class.
const elf_class_info elf32_class_info = {
    .ehdr_size = 52,
    .phdr_size = 32,
    .shdr_size = 40,
    .rel_size = 8,
    .rela_size = 12,
    .sym_size = 16,
    .dyn_size = 8,
    .note_header_size = 13,
    .hash_entry_size = 4,
    .relocs_per_entry = 1,
    .address_bits = 32,
    .log2_file_align = 2,
    .elf_class = elfc::ELFCLASS32,
    .elf_version = elfc::EV_CURRENT,
    .put_program_headers = kam_elf32_put_program_headers,
    .put_file_headers = kam_elf32_put_file_headers,
    .digest_contents = kam_elf32_digest_contents,
    .put_relocs = kam_elf32_write_relocs,
    .sym_in = kam_elf32_swap_symbol_in,
    .sym_out = kam_elf32_swap_symbol_out,
    .load_relocs = kam_elf32_load_relocs,
    .load_symbols = kam_elf32_load_symbols,
    .dyn_in = kam_elf32_dyn_from_file,
    .dyn_out = kam_elf32_dyn_to_file,
    .rel_in = kam_elf32_rel_from_file,
    .rel_out = kam_elf32_rel_to_file,
    .rela_in = kam_elf32_rela_from_file,
    .rela_out = kam_elf32_rela_to_file,
};
