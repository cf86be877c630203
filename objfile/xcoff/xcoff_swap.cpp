// Conversions between the XCOFF records on disk (both sizes) and their
// in-memory forms.  Every field goes through the vector's header load and
// store slots, relocations through its data slots.

#include <cstring>

#include "objfile/errors.h"
#include "objfile/xcoff/xcoff.h"

namespace {

// Binds a kam to the header slots of its target vector for the length of one conversion. Loads
// come back widened to uint64_t, so one accessor serves fields of differing width and the caller
// narrows. Offsets are plain byte positions in the disk record and are not checked here, so the
// buffer must span the whole record being converted.
struct hdr {
  // Borrowed from abfd->target at construction. The target has to be set before an hdr is built,
  // and an hdr must not be kept across a change of target.
  const kam_format_vector* v;
  explicit hdr(kam* abfd) : v(abfd->target) {}
  uint64_t l8(const void* p, size_t off) const { return static_cast<const kam_byte*>(p)[off]; }
  uint64_t l16(const void* p, size_t off) const {
    return v->hdr_load16(static_cast<const kam_byte*>(p) + off);
  }
  uint64_t l32(const void* p, size_t off) const {
    return v->hdr_load32(static_cast<const kam_byte*>(p) + off);
  }
  uint64_t l64(const void* p, size_t off) const {
    return v->hdr_load64(static_cast<const kam_byte*>(p) + off);
  }
  // A single byte has no byte order, so this store bypasses the vector and keeps the low eight
  // bits of x.
  void s8(uint64_t x, void* p, size_t off) const {
    static_cast<kam_byte*>(p)[off] = static_cast<kam_byte>(x);
  }
  void s16(uint64_t x, void* p, size_t off) const {
    v->hdr_store16(x, static_cast<kam_byte*>(p) + off);
  }
  void s32(uint64_t x, void* p, size_t off) const {
    v->hdr_store32(x, static_cast<kam_byte*>(p) + off);
  }
  void s64(uint64_t x, void* p, size_t off) const {
    v->hdr_store64(x, static_cast<kam_byte*>(p) + off);
  }
};

// Both file sizes use the same length for an auxiliary entry, and it equals the 18 bytes that the
// symbol writers return. Auxiliary entries therefore take up ordinary symbol table slots.
constexpr unsigned kAuxentSize = 18;

// These classes can carry several auxiliary entries, with the csect entry last. The 32-bit
// auxiliary converters spell out the same three classes as case labels, so a class added here has
// to be added there as well.
bool is_external_class(int sclass) {
  return sclass == C_EXT || sclass == C_HIDEXT || sclass == C_WEAKEXT;
}

}  // namespace

// ---------------------------------------------------------------------------
// File header.

void coff_read_filehdr(kam* abfd, const void* src, coff_file_header* dst) {
  // The 20-byte form. Section count is two bytes on disk although it is widened to 32 bits in
  // memory, while the symbol table offset takes four bytes here and eight in the 64-bit form.
  hdr h(abfd);
  dst->magic = static_cast<uint16_t>(h.l16(src, 0));
  dst->section_count = static_cast<uint32_t>(h.l16(src, 2));
  dst->timestamp = static_cast<int32_t>(h.l32(src, 4));
  dst->symtab_offset = h.l32(src, 8);
  dst->symbol_count = h.l32(src, 12);
  dst->aouthdr_size = static_cast<uint16_t>(h.l16(src, 16));
  dst->flags = static_cast<uint16_t>(h.l16(src, 18));
}

unsigned coff_write_filehdr(kam* abfd, const coff_file_header* src, void* dst) {
  hdr h(abfd);
  h.s16(src->magic, dst, 0);
  // The disk field is two bytes wide in both sizes, so the caller must keep the section count
  // within 0xffff.
  h.s16(src->section_count, dst, 2);
  h.s32(static_cast<uint64_t>(src->timestamp), dst, 4);
  h.s32(src->symtab_offset, dst, 8);
  h.s32(src->symbol_count, dst, 12);
  h.s16(src->aouthdr_size, dst, 16);
  h.s16(src->flags, dst, 18);
  // The return value is the number of bytes the record takes on disk, which is a different figure
  // for the 64-bit form.
  return 20;
}

void coff64_read_filehdr(kam* abfd, const void* src, coff_file_header* dst) {
  hdr h(abfd);
  dst->magic = static_cast<uint16_t>(h.l16(src, 0));
  dst->section_count = static_cast<uint32_t>(h.l16(src, 2));
  dst->timestamp = static_cast<int32_t>(h.l32(src, 4));
  dst->symtab_offset = h.l64(src, 8);
  // The symbol count sits at the end of the 64-bit record. The symbol table offset fills bytes 8
  // to 15, which takes over the place the count has in the 32-bit layout, while the two fields at
  // 16 and 18 keep their positions.
  dst->symbol_count = h.l32(src, 20);
  dst->aouthdr_size = static_cast<uint16_t>(h.l16(src, 16));
  dst->flags = static_cast<uint16_t>(h.l16(src, 18));
}

unsigned coff64_write_filehdr(kam* abfd, const coff_file_header* src, void* dst) {
  hdr h(abfd);
  h.s16(src->magic, dst, 0);
  h.s16(src->section_count, dst, 2);
  h.s32(static_cast<uint64_t>(src->timestamp), dst, 4);
  h.s64(src->symtab_offset, dst, 8);
  h.s16(src->aouthdr_size, dst, 16);
  h.s16(src->flags, dst, 18);
  h.s32(src->symbol_count, dst, 20);
  return 24;
}

// ---------------------------------------------------------------------------
// Auxiliary header.

void coff_read_aouthdr(kam* abfd, const void* src, coff_aux_header* dst) {
  // dst is not cleared first, so a member with no assignment below keeps the value the caller gave
  // it. A caller that looks at such members must initialise the structure beforehand.
  hdr h(abfd);
  dst->magic = static_cast<uint16_t>(h.l16(src, 0));
  dst->version = static_cast<uint16_t>(h.l16(src, 2));
  dst->text_size = h.l32(src, 4);
  dst->data_size = h.l32(src, 8);
  dst->bss_size = h.l32(src, 12);
  dst->entry = h.l32(src, 16);
  dst->text_start = h.l32(src, 20);
  dst->data_start = h.l32(src, 24);
  dst->toc = h.l32(src, 28);
  dst->sn_entry = static_cast<uint16_t>(h.l16(src, 32));
  dst->sn_text = static_cast<uint16_t>(h.l16(src, 34));
  dst->sn_data = static_cast<uint16_t>(h.l16(src, 36));
  dst->sn_toc = static_cast<uint16_t>(h.l16(src, 38));
  dst->sn_loader = static_cast<uint16_t>(h.l16(src, 40));
  dst->sn_bss = static_cast<uint16_t>(h.l16(src, 42));
  dst->text_align = static_cast<uint16_t>(h.l16(src, 44));
  dst->data_align = static_cast<uint16_t>(h.l16(src, 46));
  dst->module_type = static_cast<uint16_t>(h.l16(src, 48));
  dst->cpu = static_cast<uint16_t>(h.l16(src, 50));
  dst->max_stack = h.l32(src, 52);
  dst->max_data = h.l32(src, 56);
}

unsigned coff_write_aouthdr(kam* abfd, const coff_aux_header* src, void* dst) {
  hdr h(abfd);
  // The stores below skip bytes 60 to 66. Clearing the record first makes those bytes zero instead
  // of leftovers from the buffer.
  memset(dst, 0, 72);
  h.s16(src->magic, dst, 0);
  h.s16(src->version, dst, 2);
  h.s32(src->text_size, dst, 4);
  h.s32(src->data_size, dst, 8);
  h.s32(src->bss_size, dst, 12);
  h.s32(src->entry, dst, 16);
  h.s32(src->text_start, dst, 20);
  h.s32(src->data_start, dst, 24);
  h.s32(src->toc, dst, 28);
  h.s16(src->sn_entry, dst, 32);
  h.s16(src->sn_text, dst, 34);
  h.s16(src->sn_data, dst, 36);
  h.s16(src->sn_toc, dst, 38);
  h.s16(src->sn_loader, dst, 40);
  h.s16(src->sn_bss, dst, 42);
  h.s16(src->text_align, dst, 44);
  h.s16(src->data_align, dst, 46);
  h.s16(src->module_type, dst, 48);
  h.s16(src->cpu, dst, 50);
  h.s32(src->max_stack, dst, 52);
  h.s32(src->max_data, dst, 56);
  h.s8(src->aux_flags, dst, 67);
  h.s16(src->sn_tdata, dst, 68);
  h.s16(src->sn_tbss, dst, 70);
  return 72;
}

// The 64-bit record is more than a widened copy of the 32-bit one. The start addresses and toc
// move to the front, the sizes and entry point follow the cpu field, and only the magic, the
// version and the block of 16-bit fields from 32 to 50 keep their offsets. As in the 32-bit
// reader, members not assigned here keep the caller's values.
void coff64_read_aouthdr(kam* abfd, const void* src, coff_aux_header* dst) {
  hdr h(abfd);
  dst->magic = static_cast<uint16_t>(h.l16(src, 0));
  dst->version = static_cast<uint16_t>(h.l16(src, 2));
  dst->text_start = h.l64(src, 8);
  dst->data_start = h.l64(src, 16);
  dst->toc = h.l64(src, 24);
  dst->sn_entry = static_cast<uint16_t>(h.l16(src, 32));
  dst->sn_text = static_cast<uint16_t>(h.l16(src, 34));
  dst->sn_data = static_cast<uint16_t>(h.l16(src, 36));
  dst->sn_toc = static_cast<uint16_t>(h.l16(src, 38));
  dst->sn_loader = static_cast<uint16_t>(h.l16(src, 40));
  dst->sn_bss = static_cast<uint16_t>(h.l16(src, 42));
  dst->text_align = static_cast<uint16_t>(h.l16(src, 44));
  dst->data_align = static_cast<uint16_t>(h.l16(src, 46));
  dst->module_type = static_cast<uint16_t>(h.l16(src, 48));
  dst->cpu = static_cast<uint16_t>(h.l16(src, 50));
  dst->text_size = h.l64(src, 56);
  dst->data_size = h.l64(src, 64);
  dst->bss_size = h.l64(src, 72);
  dst->entry = h.l64(src, 80);
  dst->max_stack = h.l64(src, 88);
  dst->max_data = h.l64(src, 96);
}

unsigned coff64_write_aouthdr(kam* abfd, const coff_aux_header* src, void* dst) {
  hdr h(abfd);
  // Bytes 4 to 7, 52 to 54 and 110 to 119 receive no store below, so this clear is what gives them
  // a defined value.
  memset(dst, 0, 120);
  h.s16(src->magic, dst, 0);
  h.s16(src->version, dst, 2);
  h.s64(src->text_start, dst, 8);
  h.s64(src->data_start, dst, 16);
  h.s64(src->toc, dst, 24);
  h.s16(src->sn_entry, dst, 32);
  h.s16(src->sn_text, dst, 34);
  h.s16(src->sn_data, dst, 36);
  h.s16(src->sn_toc, dst, 38);
  h.s16(src->sn_loader, dst, 40);
  h.s16(src->sn_bss, dst, 42);
  h.s16(src->text_align, dst, 44);
  h.s16(src->data_align, dst, 46);
  h.s16(src->module_type, dst, 48);
  h.s16(src->cpu, dst, 50);
  h.s8(src->aux_flags, dst, 55);
  h.s64(src->text_size, dst, 56);
  h.s64(src->data_size, dst, 64);
  h.s64(src->bss_size, dst, 72);
  h.s64(src->entry, dst, 80);
  h.s64(src->max_stack, dst, 88);
  h.s64(src->max_data, dst, 96);
  h.s16(src->sn_tdata, dst, 104);
  h.s16(src->sn_tbss, dst, 106);
  h.s16(src->xcoff64_flags, dst, 108);
  return 120;
}

// ---------------------------------------------------------------------------
// Section header.

void coff_read_scnhdr(kam* abfd, const void* src, coff_section_header* dst) {
  hdr h(abfd);
  // The name is eight raw bytes, copied without swapping. A name that uses all eight has no
  // terminator, so it can't be handed to string functions as it stands.
  memcpy(dst->name, src, 8);
  dst->paddr = h.l32(src, 8);
  dst->vaddr = h.l32(src, 12);
  dst->size = h.l32(src, 16);
  dst->scnptr = h.l32(src, 20);
  dst->relptr = h.l32(src, 24);
  dst->lnnoptr = h.l32(src, 28);
  dst->nreloc = h.l16(src, 32);
  dst->nlnno = h.l16(src, 34);
  dst->flags = h.l32(src, 36);
}

// Returns 40, or 0 when the relocation count does not fit its two-byte field. The two counts are
// handled last, after the other fields are stored, so dst is completely filled even when 0 is
// returned.
unsigned coff_write_scnhdr(kam* abfd, const coff_section_header* src, void* dst) {
  hdr h(abfd);
  unsigned ret = 40;
  memcpy(dst, src->name, 8);
  h.s32(src->paddr, dst, 8);
  h.s32(src->vaddr, dst, 12);
  h.s32(src->size, dst, 16);
  h.s32(src->scnptr, dst, 20);
  h.s32(src->relptr, dst, 24);
  h.s32(src->lnnoptr, dst, 28);
  h.s32(src->flags, dst, 36);
  // The ninth byte supplies the terminator that a full eight-character section name lacks, so the
  // messages below can print it with %s.
  char name[9];
  memcpy(name, src->name, 8);
  name[8] = 0;
  // Too many line numbers only costs a warning: the count is pinned at 0xffff and the return value
  // stays 40. A count of exactly 0xffff is stored without a message.
  if (src->nlnno <= 0xffff) {
    h.s16(src->nlnno, dst, 34);
  } else {
    _kam_report_error("%pB: warning: %s: line number overflow: 0x%lx > 0xffff", abfd, name,
                      static_cast<unsigned long>(src->nlnno));
    h.s16(0xffff, dst, 34);
  }
  // Too many relocations is a failure, unlike the line number case. For example, 70000 is 0x11170,
  // so the field gets 0xffff, the error becomes KAM_E_TRUNCATED and the caller sees 0 in place of
  // a length.
  if (src->nreloc <= 0xffff) {
    h.s16(src->nreloc, dst, 32);
  } else {
    _kam_report_error("%pB: %s: reloc overflow: 0x%lx > 0xffff", abfd, name,
                      static_cast<unsigned long>(src->nreloc));
    kam_set_error(KAM_E_TRUNCATED);
    h.s16(0xffff, dst, 32);
    ret = 0;
  }
  return ret;
}

void coff64_read_scnhdr(kam* abfd, const void* src, coff_section_header* dst) {
  hdr h(abfd);
  memcpy(dst->name, src, 8);
  dst->paddr = h.l64(src, 8);
  dst->vaddr = h.l64(src, 16);
  dst->size = h.l64(src, 24);
  dst->scnptr = h.l64(src, 32);
  dst->relptr = h.l64(src, 40);
  dst->lnnoptr = h.l64(src, 48);
  dst->nreloc = h.l32(src, 56);
  dst->nlnno = h.l32(src, 60);
  dst->flags = h.l32(src, 64);
}

// Relocation and line number counts have four bytes each in this layout, so the 0xffff limit of
// the 32-bit writer does not apply and there is no failing return.
unsigned coff64_write_scnhdr(kam* abfd, const coff_section_header* src, void* dst) {
  hdr h(abfd);
  memcpy(dst, src->name, 8);
  h.s64(src->paddr, dst, 8);
  h.s64(src->vaddr, dst, 16);
  h.s64(src->size, dst, 24);
  h.s64(src->scnptr, dst, 32);
  h.s64(src->relptr, dst, 40);
  h.s64(src->lnnoptr, dst, 48);
  h.s32(src->nreloc, dst, 56);
  h.s32(src->nlnno, dst, 60);
  h.s32(src->flags, dst, 64);
  // Fills bytes 68 to 71, which hold no member. The record is not cleared beforehand, so without
  // this store the tail would carry whatever was in the buffer.
  h.s32(0, dst, 68);
  return 72;
}

// ---------------------------------------------------------------------------
// Relocations (data byte order).

void coff_read_reloc(kam* abfd, const void* src, internal_reloc* dst) {
  const kam_format_vector* v = abfd->target;
  const auto* p = static_cast<const kam_byte*>(src);
  // The disk record supplies only four members, so the clear gives any others a known value of
  // zero.
  memset(dst, 0, sizeof *dst);
  // Relocations use the data slots, not hdr, because a target vector may give headers and section
  // data different byte orders.
  dst->r_vaddr = v->data_load32(p);
  dst->r_symndx = v->data_load32(p + 4);
  dst->r_size = p[8];
  dst->r_type = p[9];
}

unsigned coff_write_reloc(kam* abfd, const internal_reloc* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* p = static_cast<kam_byte*>(dst);
  v->data_store32(src->r_vaddr, p);
  v->data_store32(src->r_symndx, p + 4);
  p[8] = src->r_size;
  p[9] = static_cast<kam_byte>(src->r_type);
  // Records are packed at 10 bytes with no padding: the second one starts at byte 10, the third at
  // 20. Step by this value, not by the size of an aligned structure.
  return 10;
}

// Only the address widens to eight bytes. The symbol index remains 32 bits and moves to offset 8,
// with size and type in the two bytes after it, for 14 bytes in total.
void coff64_read_reloc(kam* abfd, const void* src, internal_reloc* dst) {
  const kam_format_vector* v = abfd->target;
  const auto* p = static_cast<const kam_byte*>(src);
  memset(dst, 0, sizeof *dst);
  dst->r_vaddr = v->data_load64(p);
  dst->r_symndx = v->data_load32(p + 8);
  dst->r_size = p[12];
  dst->r_type = p[13];
}

unsigned coff64_write_reloc(kam* abfd, const internal_reloc* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* p = static_cast<kam_byte*>(dst);
  v->data_store64(src->r_vaddr, p);
  v->data_store32(src->r_symndx, p + 8);
  p[12] = src->r_size;
  // The type has one byte on disk, so only the low eight bits of r_type survive a write and read
  // back.
  p[13] = static_cast<kam_byte>(src->r_type);
  return 14;
}

// ---------------------------------------------------------------------------
// Line numbers.

void coff_read_lineno(kam* abfd, const void* src, coff_line_entry* dst) {
  hdr h(abfd);
  dst->addr = h.l32(src, 0);
  dst->lnno = static_cast<uint32_t>(h.l16(src, 4));
}

unsigned coff_write_lineno(kam* abfd, const coff_line_entry* src, void* dst) {
  hdr h(abfd);
  h.s32(src->addr, dst, 0);
  // The line number has two bytes in the 32-bit record and four in the 64-bit one, so a value
  // above 0xffff fits only the latter.
  h.s16(src->lnno, dst, 4);
  return 6;
}

void coff64_read_lineno(kam* abfd, const void* src, coff_line_entry* dst) {
  hdr h(abfd);
  // The line number has to be read first, because it decides how wide the field at offset 0 is.
  dst->lnno = static_cast<uint32_t>(h.l32(src, 8));
  // A line number of zero marks the start of a function, and the first field is then a four-byte
  // symbol index instead of an eight-byte address. Loading eight bytes in that case would go
  // wrong: in big-endian order index 5 would come out as 5 shifted left by 32, plus whatever
  // follows it.
  dst->addr = dst->lnno == 0 ? h.l32(src, 0) : h.l64(src, 0);
}

unsigned coff64_write_lineno(kam* abfd, const coff_line_entry* src, void* dst) {
  hdr h(abfd);
  h.s32(src->lnno, dst, 8);
  // Mirrors the reader's choice of width. For a zero line number only bytes 0 to 3 of the address
  // field are stored, and bytes 4 to 7 stay as the caller left them.
  if (src->lnno == 0)
    h.s32(src->addr, dst, 0);
  else
    h.s64(src->addr, dst, 0);
  return 12;
}

// ---------------------------------------------------------------------------
// Symbols.

void xcoff_read_syment(kam* abfd, const void* src, internal_syment* dst) {
  hdr h(abfd);
  const auto* p = static_cast<const kam_byte*>(src);
  memset(&dst->n, 0, sizeof dst->n);
  // A nonzero first byte means the name is stored inline, up to eight characters and unterminated
  // when it uses all eight. Otherwise the first four bytes are zero and the next four give an
  // offset into the string table.
  if (p[0] != 0) {
    memcpy(dst->n.short_name, p, 8);
  } else {
    dst->n.l.offset = h.l32(src, 4);
  }
  dst->value = h.l32(src, 8);
  // The trip through int16_t keeps the sign of the reserved section numbers: 0xffff on disk
  // becomes -1 and 0xfffe becomes -2, not 65535 and 65534.
  dst->scnum = static_cast<int16_t>(h.l16(src, 12));
  // The record has no such field on disk, so it is reset here to keep an old value from lingering.
  dst->flags = 0;
  dst->type = static_cast<uint16_t>(h.l16(src, 14));
  dst->sclass = p[16];
  dst->numaux = p[17];
}

unsigned xcoff_write_syment(kam* abfd, const internal_syment* src, void* dst) {
  hdr h(abfd);
  auto* p = static_cast<kam_byte*>(dst);
  // The form is chosen by the first character alone, so short_name[0] must be zero for a symbol
  // whose name lives in the string table.
  if (src->n.short_name[0] != 0) {
    memcpy(p, src->n.short_name, 8);
  } else {
    // The four zero bytes are the mark by which the reader recognises an offset, so they must be
    // written explicitly; this function does not clear dst.
    h.s32(0, dst, 0);
    h.s32(src->n.l.offset, dst, 4);
  }
  h.s32(src->value, dst, 8);
  h.s16(static_cast<uint16_t>(src->scnum), dst, 12);
  h.s16(src->type, dst, 14);
  p[16] = src->sclass;
  p[17] = src->numaux;
  return 18;
}

void xcoff64_read_syment(kam* abfd, const void* src, internal_syment* dst) {
  hdr h(abfd);
  const auto* p = static_cast<const kam_byte*>(src);
  memset(&dst->n, 0, sizeof dst->n);
  // The 64-bit record has no room for an inline name, because the value takes the first eight
  // bytes. The name is always a string table offset, and from byte 12 on the layout matches the
  // 32-bit one.
  dst->n.l.offset = h.l32(src, 8);
  dst->value = h.l64(src, 0);
  dst->scnum = static_cast<int16_t>(h.l16(src, 12));
  dst->flags = 0;
  dst->type = static_cast<uint16_t>(h.l16(src, 14));
  dst->sclass = p[16];
  dst->numaux = p[17];
}

// Ignores short_name entirely. Even a name of eight characters or fewer must already be in the
// string table, with its offset set, before this is called.
unsigned xcoff64_write_syment(kam* abfd, const internal_syment* src, void* dst) {
  hdr h(abfd);
  auto* p = static_cast<kam_byte*>(dst);
  h.s64(src->value, dst, 0);
  h.s32(src->n.l.offset, dst, 8);
  h.s16(static_cast<uint16_t>(src->scnum), dst, 12);
  h.s16(src->type, dst, 14);
  p[16] = src->sclass;
  p[17] = src->numaux;
  return 18;
}

// ---------------------------------------------------------------------------
// Auxiliary entries.

void xcoff_read_auxent(kam* abfd, const void* src, coff_aux_entry* dst, int type, int sclass,
                       int index, int count) {
  (void)type;
  // The layout follows from the storage class and, for external symbols, from the entry's
  // position; type plays no part. Nothing is returned, so an unsupported class shows only through
  // the error code and the message.
  hdr h(abfd);
  const auto* p = static_cast<const kam_byte*>(src);
  switch (sclass) {
    case C_EXT:
    case C_HIDEXT:
    case C_WEAKEXT:
      // The clear is repeated inside the cases instead of being done once before the switch, so
      // that an unsupported class leaves dst untouched.
      memset(dst, 0, sizeof *dst);
      // The last entry of an external symbol is the csect entry and earlier ones describe the
      // function. With count 2, index 0 is read as a function entry and index 1 as the csect; with
      // count 1, the sole entry is the csect.
      if (index + 1 == count) {
        dst->csect.scnlen.index = h.l32(src, 0);
        dst->csect.parmhash = static_cast<uint32_t>(h.l32(src, 4));
        dst->csect.snhash = static_cast<uint16_t>(h.l16(src, 8));
        dst->csect.smtyp = p[10];
        dst->csect.smclas = p[11];
        dst->csect.stab = static_cast<uint32_t>(h.l32(src, 12));
        dst->csect.snstab = static_cast<uint16_t>(h.l16(src, 16));
      } else {
        dst->fcn.fsize = static_cast<uint32_t>(h.l32(src, 4));
        dst->fcn.lnnoptr = h.l32(src, 8);
        dst->fcn.endndx.index = h.l32(src, 12);
      }
      return;
    case C_STAT:
      memset(dst, 0, sizeof *dst);
      dst->scn.scnlen = static_cast<uint32_t>(h.l32(src, 0));
      dst->scn.nreloc = static_cast<uint16_t>(h.l16(src, 4));
      dst->scn.nlinno = static_cast<uint16_t>(h.l16(src, 6));
      return;
    case C_BLOCK:
    case C_FCN:
      memset(dst, 0, sizeof *dst);
      // Loads a four-byte field starting at offset 2 and keeps its low 16 bits.
      dst->line.lnno = static_cast<uint16_t>(h.l32(src, 2));
      return;
    case C_FILE:
      memset(dst, 0, sizeof *dst);
      // Works like a symbol name but with 14 inline bytes. A name that fills them has no
      // terminator.
      if (p[0] != 0) {
        memcpy(dst->file.n.name, p, 14);
      } else {
        dst->file.n.l.offset = h.l32(src, 4);
      }
      dst->file.ftype = p[14];
      return;
    case C_DWARF:
      memset(dst, 0, sizeof *dst);
      dst->dwarf.length = h.l32(src, 0);
      dst->dwarf.nreloc = h.l32(src, 8);
      return;
    default:
      _kam_report_error("%pB: unsupported swap_aux_in for storage class %#x", abfd,
                        static_cast<unsigned>(sclass));
      kam_set_error(KAM_E_BAD_VALUE);
      return;
  }
}

// Always returns the entry size, even for an unsupported class, where the result is a zeroed entry
// with the error set. The length therefore can't be used to detect failure.
unsigned xcoff_write_auxent(kam* abfd, const coff_aux_entry* src, int type, int sclass,
                            int index, int count, void* dst) {
  (void)type;
  hdr h(abfd);
  auto* p = static_cast<kam_byte*>(dst);
  // Gives bytes the chosen layout doesn't use a value of zero. The offset form of a file name also
  // depends on it, since its first four bytes must be zero and are not stored separately.
  memset(dst, 0, kAuxentSize);
  switch (sclass) {
    case C_EXT:
    case C_HIDEXT:
    case C_WEAKEXT:
      // Must use the same position test as the reader, or a function entry and a csect entry would
      // be taken for each other when the file is read back.
      if (index + 1 == count) {
        h.s32(src->csect.scnlen.index, dst, 0);
        h.s32(src->csect.parmhash, dst, 4);
        h.s16(src->csect.snhash, dst, 8);
        p[10] = src->csect.smtyp;
        p[11] = src->csect.smclas;
        h.s32(src->csect.stab, dst, 12);
        h.s16(src->csect.snstab, dst, 16);
      } else {
        h.s32(src->fcn.fsize, dst, 4);
        h.s32(src->fcn.lnnoptr, dst, 8);
        h.s32(src->fcn.endndx.index, dst, 12);
      }
      break;
    case C_STAT:
      h.s32(src->scn.scnlen, dst, 0);
      h.s16(src->scn.nreloc, dst, 4);
      h.s16(src->scn.nlinno, dst, 6);
      break;
    case C_BLOCK:
    case C_FCN:
      h.s32(src->line.lnno, dst, 2);
      break;
    case C_FILE:
      if (src->file.n.name[0] != 0) {
        memcpy(p, src->file.n.name, 14);
      } else {
        h.s32(src->file.n.l.offset, dst, 4);
      }
      p[14] = src->file.ftype;
      break;
    case C_DWARF:
      h.s32(src->dwarf.length, dst, 0);
      h.s32(src->dwarf.nreloc, dst, 8);
      break;
    default:
      _kam_report_error("%pB: unsupported swap_aux_out for storage class %#x", abfd,
                        static_cast<unsigned>(sclass));
      kam_set_error(KAM_E_BAD_VALUE);
      break;
  }
  return kAuxentSize;
}

namespace {

// The auxiliary type an XCOFF64 entry must carry; 0 when the class has no
// layout.
int xcoff64_expected_auxtype(int sclass, int index, int count) {
  // Position decides for external classes: with count 3, indexes 0 and 1 give _AUX_FCN and index 2
  // gives _AUX_CSECT. Reader and writer share this function, so the tag that is written is the one
  // later demanded.
  if (is_external_class(sclass)) return index + 1 == count ? _AUX_CSECT : _AUX_FCN;
  switch (sclass) {
    case C_BLOCK:
    case C_FCN:
      return _AUX_SYM;
    case C_FILE:
      return _AUX_FILE;
    case C_DWARF:
      return _AUX_SECT;
    default:
      return 0;
  }
}

}  // namespace

// Checks the class and then the tag before touching dst, so a rejected entry leaves it unchanged.
// Failure is reported through the error code only.
void xcoff64_read_auxent(kam* abfd, const void* src, coff_aux_entry* dst, int type,
                         int sclass, int index, int count) {
  (void)type;
  hdr h(abfd);
  const auto* p = static_cast<const kam_byte*>(src);
  // Tested ahead of the lookup, which would return 0 for this class too, so that the message can
  // name the real reason.
  if (sclass == C_STAT) {
    _kam_report_error("%pB: C_STAT isn't supported by XCOFF64", abfd);
    kam_set_error(KAM_E_BAD_VALUE);
    return;
  }
  int expected = xcoff64_expected_auxtype(sclass, index, count);
  if (expected == 0) {
    _kam_report_error("%pB: unsupported swap_aux_in for storage class %#x", abfd,
                      static_cast<unsigned>(sclass));
    kam_set_error(KAM_E_BAD_VALUE);
    return;
  }
  // In the 64-bit format the last byte of an auxiliary entry states its kind. It has to agree with
  // what class and position imply, because the same bytes mean different things in the layouts
  // below.
  if (p[17] != expected) {
    _kam_report_error("%pB: wrong auxtype %#x for storage class %#x", abfd,
                      static_cast<unsigned>(p[17]), static_cast<unsigned>(sclass));
    kam_set_error(KAM_E_BAD_VALUE);
    return;
  }
  memset(dst, 0, sizeof *dst);
  switch (expected) {
    case _AUX_CSECT:
      // The 64-bit length is split, with the low half at offset 0 and the high half at 12. A
      // length of 0x100000010 is stored as 0x10 and 1. The shift works because l32 already returns
      // 64 bits. Offset 12 holds stab in the 32-bit layout, so stab and snstab stay zero here.
      dst->csect.scnlen.index = h.l32(src, 0) | (h.l32(src, 12) << 32);
      dst->csect.parmhash = static_cast<uint32_t>(h.l32(src, 4));
      dst->csect.snhash = static_cast<uint16_t>(h.l16(src, 8));
      dst->csect.smtyp = p[10];
      dst->csect.smclas = p[11];
      break;
    case _AUX_FCN:
      // The line number pointer takes eight bytes and comes first, which pushes the function size
      // to offset 8; the 32-bit layout has the size at 4 and the pointer at 8.
      dst->fcn.lnnoptr = h.l64(src, 0);
      dst->fcn.fsize = static_cast<uint32_t>(h.l32(src, 8));
      dst->fcn.endndx.index = h.l32(src, 12);
      break;
    case _AUX_SYM:
      dst->line.lnno = static_cast<uint16_t>(h.l32(src, 0));
      break;
    case _AUX_FILE:
      if (p[0] != 0) {
        memcpy(dst->file.n.name, p, 14);
      } else {
        dst->file.n.l.offset = h.l32(src, 4);
      }
      dst->file.ftype = p[14];
      break;
    case _AUX_SECT:
      dst->dwarf.length = h.l64(src, 0);
      dst->dwarf.nreloc = h.l64(src, 8);
      break;
  }
}

unsigned xcoff64_write_auxent(kam* abfd, const coff_aux_entry* src, int type, int sclass,
                              int index, int count, void* dst) {
  (void)type;
  hdr h(abfd);
  auto* p = static_cast<kam_byte*>(dst);
  // Done before any check, so the error returns below hand back 18 zero bytes, including a zero
  // tag, along with the usual length.
  memset(dst, 0, kAuxentSize);
  if (sclass == C_STAT) {
    _kam_report_error("%pB: C_STAT isn't supported by XCOFF64", abfd);
    kam_set_error(KAM_E_BAD_VALUE);
    return kAuxentSize;
  }
  int expected = xcoff64_expected_auxtype(sclass, index, count);
  switch (expected) {
    case _AUX_CSECT:
      // Splits the length into the halves that the reader joins again, low at 0 and high at 12.
      h.s32(src->csect.scnlen.index & 0xffffffffu, dst, 0);
      h.s32(src->csect.parmhash, dst, 4);
      h.s16(src->csect.snhash, dst, 8);
      p[10] = src->csect.smtyp;
      p[11] = src->csect.smclas;
      h.s32(src->csect.scnlen.index >> 32, dst, 12);
      break;
    case _AUX_FCN:
      h.s64(src->fcn.lnnoptr, dst, 0);
      h.s32(src->fcn.fsize, dst, 8);
      h.s32(src->fcn.endndx.index, dst, 12);
      break;
    case _AUX_SYM:
      h.s32(src->line.lnno, dst, 0);
      break;
    case _AUX_FILE: {
      uint64_t first8;
      memcpy(&first8, src->file.n.name, 8);
      if (first8 != 0) {
        memcpy(p, src->file.n.name, 14);
      } else {
        h.s32(src->file.n.l.offset, dst, 4);
      }
      p[14] = src->file.ftype;
      break;
    }
    case _AUX_SECT:
      h.s64(src->dwarf.length, dst, 0);
      h.s64(src->dwarf.nreloc, dst, 8);
      break;
    // Reached when the lookup returns 0, meaning the class has no layout. Returning from here
    // keeps the tag from being stored.
    default:
      _kam_report_error("%pB: unsupported swap_aux_out for storage class %#x", abfd,
                        static_cast<unsigned>(sclass));
      kam_set_error(KAM_E_BAD_VALUE);
      return kAuxentSize;
  }
  // One store tags whichever layout was written above. The 64-bit reader rejects an entry without
  // the matching tag, so a new case must leave the switch by break to reach this line, and must
  // keep byte 17 free.
  p[17] = static_cast<kam_byte>(expected);
  return kAuxentSize;
}
