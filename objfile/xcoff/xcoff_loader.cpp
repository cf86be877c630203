// The ".loader" section of XCOFF executables and shared objects: moving its
// header, symbols and relocations between file and memory, and reading a
// shared object's section once, with every table it names checked against
// the bytes that exist.
#include <cstdlib>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

namespace {

// Converts the .loader header, symbols and relocations of 32-bit and 64-bit XCOFF between their
// byte layouts and host structures, using the target's own load and store functions for byte
// order. xcoff_loader_contents reads the section once into a buffer kept on the section's record,
// and refuses a header whose tables run past the end. The symbol and relocation readers reach that
// buffer through dynamic_contents and build asymbol and arelent objects from it. A caller asks for
// the bound, allocates the pointer array, reads the symbols, then hands them to the relocation
// reader. Long symbol names point into the kept buffer, so it must outlive them.
const kam_byte* in(const void* p, unsigned off) { return static_cast<const kam_byte*>(p) + off; }
kam_byte* out(void* p, unsigned off) { return static_cast<kam_byte*>(p) + off; }

}  // namespace

// Decodes the 32-byte header of the 32-bit format. It has no room for symbols_offset and
// relocs_offset, so those two stay as the caller set them; xcoff_loader_contents passes a zeroed
// structure and asks the format operations for both positions.
void xcoff_read_loader_header(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* h = static_cast<xcoff_loader_header*>(dst);
  h->version = static_cast<uint32_t>(v->hdr_load32(in(src, 0)));
  h->symbol_count = static_cast<uint32_t>(v->hdr_load32(in(src, 4)));
  h->reloc_count = static_cast<uint32_t>(v->hdr_load32(in(src, 8)));
  h->import_table_length = static_cast<uint32_t>(v->hdr_load32(in(src, 12)));
  h->import_file_count = static_cast<uint32_t>(v->hdr_load32(in(src, 16)));
  h->import_table_offset = v->hdr_load32(in(src, 20));
  h->string_table_length = static_cast<uint32_t>(v->hdr_load32(in(src, 24)));
  h->string_table_offset = v->hdr_load32(in(src, 28));
}

// Mirrors xcoff_read_loader_header, so a layout change belongs in both. Each table offset gets
// four bytes here and must therefore fit in 32 bits.
void xcoff_write_loader_header(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* h = static_cast<const xcoff_loader_header*>(src);
  v->hdr_store32(h->version, out(dst, 0));
  v->hdr_store32(h->symbol_count, out(dst, 4));
  v->hdr_store32(h->reloc_count, out(dst, 8));
  v->hdr_store32(h->import_table_length, out(dst, 12));
  v->hdr_store32(h->import_file_count, out(dst, 16));
  v->hdr_store32(h->import_table_offset, out(dst, 20));
  v->hdr_store32(h->string_table_length, out(dst, 24));
  v->hdr_store32(h->string_table_offset, out(dst, 28));
}

// Decodes the 56-byte header of the 64-bit format. The string table length sits at 20, before the
// import table offset, where the 32-bit layout has it at 24. That lets the four eight-byte offsets
// follow each other from 24 on.
void xcoff64_read_loader_header(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* h = static_cast<xcoff_loader_header*>(dst);
  h->version = static_cast<uint32_t>(v->hdr_load32(in(src, 0)));
  h->symbol_count = static_cast<uint32_t>(v->hdr_load32(in(src, 4)));
  h->reloc_count = static_cast<uint32_t>(v->hdr_load32(in(src, 8)));
  h->import_table_length = static_cast<uint32_t>(v->hdr_load32(in(src, 12)));
  h->import_file_count = static_cast<uint32_t>(v->hdr_load32(in(src, 16)));
  h->string_table_length = static_cast<uint32_t>(v->hdr_load32(in(src, 20)));
  h->import_table_offset = v->hdr_load64(in(src, 24));
  h->string_table_offset = v->hdr_load64(in(src, 32));
  h->symbols_offset = v->hdr_load64(in(src, 40));
  h->relocs_offset = v->hdr_load64(in(src, 48));
}

// Nothing is computed here: symbols_offset and relocs_offset must already hold the final table
// positions, because readers of this format find the tables through them.
void xcoff64_write_loader_header(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* h = static_cast<const xcoff_loader_header*>(src);
  v->hdr_store32(h->version, out(dst, 0));
  v->hdr_store32(h->symbol_count, out(dst, 4));
  v->hdr_store32(h->reloc_count, out(dst, 8));
  v->hdr_store32(h->import_table_length, out(dst, 12));
  v->hdr_store32(h->import_file_count, out(dst, 16));
  v->hdr_store32(h->string_table_length, out(dst, 20));
  v->hdr_store64(h->import_table_offset, out(dst, 24));
  v->hdr_store64(h->string_table_offset, out(dst, 32));
  v->hdr_store64(h->symbols_offset, out(dst, 40));
  v->hdr_store64(h->relocs_offset, out(dst, 48));
}

void xcoff_read_loader_symbol(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* s = static_cast<xcoff_loader_symbol*>(dst);
  // A name of up to eight bytes is stored in the record itself. Testing the first four bytes
  // against zero gives the same answer in either byte order.
  if (v->hdr_load32(in(src, 0)) != 0) {
    // Name bytes are copied unswapped. A name of exactly eight bytes has no terminating zero, so
    // users of the structure must limit their reads to eight.
    memcpy(s->n.name, in(src, 0), 8);
  } else {
    // Clearing the name also clears l.zeroes, which shares its first bytes. That zero is how
    // xcoff_write_loader_symbol and xcoff_loader_symtab_read recognise a string table offset, so
    // the clearing has to come before the offset is stored.
    memset(s->n.name, 0, 8);
    s->n.l.offset = static_cast<uint32_t>(v->hdr_load32(in(src, 4)));
  }
  s->value = v->hdr_load32(in(src, 8));
  s->scnum = static_cast<int16_t>(v->hdr_load16(in(src, 12)));
  s->type = *in(src, 14);
  s->smclas = *in(src, 15);
  s->ifile = static_cast<uint32_t>(v->hdr_load32(in(src, 16)));
  s->parm = static_cast<uint32_t>(v->hdr_load32(in(src, 20)));
}

void xcoff_write_loader_symbol(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* s = static_cast<const xcoff_loader_symbol*>(src);
  // The record keeps the offset of a long name in the place of the name's
  // last four bytes: a name is inline when its first four are not zero.
  if (s->n.l.zeroes != 0) {
    memcpy(out(dst, 0), s->n.name, 8);
  } else {
    // The zero word is written explicitly, since old bytes left in the destination would make the
    // offset read back as an inline name.
    v->hdr_store32(0, out(dst, 0));
    v->hdr_store32(s->n.l.offset, out(dst, 4));
  }
  v->hdr_store32(s->value, out(dst, 8));
  v->hdr_store16(static_cast<uint16_t>(s->scnum), out(dst, 12));
  *out(dst, 14) = s->type;
  *out(dst, 15) = s->smclas;
  v->hdr_store32(s->ifile, out(dst, 16));
  v->hdr_store32(s->parm, out(dst, 20));
}

// The 64-bit record has no inline form: its first eight bytes are the value, and the name is given
// by a string table offset at 8. From byte 12 on it matches the 32-bit record.
void xcoff64_read_loader_symbol(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* s = static_cast<xcoff_loader_symbol*>(dst);
  // Leaves l.zeroes at 0, so that code shared by both formats takes the string table path for each
  // 64-bit symbol.
  memset(s->n.name, 0, 8);
  s->value = v->hdr_load64(in(src, 0));
  s->n.l.offset = static_cast<uint32_t>(v->hdr_load32(in(src, 8)));
  s->scnum = static_cast<int16_t>(v->hdr_load16(in(src, 12)));
  s->type = *in(src, 14);
  s->smclas = *in(src, 15);
  s->ifile = static_cast<uint32_t>(v->hdr_load32(in(src, 16)));
  s->parm = static_cast<uint32_t>(v->hdr_load32(in(src, 20)));
}

// The name must already be in the string table, because l.offset is stored without looking at
// l.zeroes.
void xcoff64_write_loader_symbol(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* s = static_cast<const xcoff_loader_symbol*>(src);
  v->hdr_store64(s->value, out(dst, 0));
  v->hdr_store32(s->n.l.offset, out(dst, 8));
  v->hdr_store16(static_cast<uint16_t>(s->scnum), out(dst, 12));
  *out(dst, 14) = s->type;
  *out(dst, 15) = s->smclas;
  v->hdr_store32(s->ifile, out(dst, 16));
  v->hdr_store32(s->parm, out(dst, 20));
}

// A 32-bit relocation takes 12 bytes. The symbol index is converted to a signed number because
// negative values are in use: xcoff_loader_relocs_read maps -1 and -2 to thread-local sections.
void xcoff_read_loader_reloc(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* r = static_cast<xcoff_loader_reloc*>(dst);
  r->address = v->hdr_load32(in(src, 0));
  r->symbol_index = static_cast<int32_t>(v->hdr_load32(in(src, 4)));
  r->reloc_type = static_cast<uint16_t>(v->hdr_load16(in(src, 8)));
  r->section_number = static_cast<int16_t>(v->hdr_load16(in(src, 10)));
}

void xcoff_write_loader_reloc(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* r = static_cast<const xcoff_loader_reloc*>(src);
  v->hdr_store32(r->address, out(dst, 0));
  v->hdr_store32(static_cast<uint32_t>(r->symbol_index), out(dst, 4));
  v->hdr_store16(r->reloc_type, out(dst, 8));
  v->hdr_store16(static_cast<uint16_t>(r->section_number), out(dst, 10));
}

// A 64-bit relocation takes 16 bytes, and the symbol index moves behind the type and section
// number, to offset 12. The order of the loads follows the record.
void xcoff64_read_loader_reloc(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* r = static_cast<xcoff_loader_reloc*>(dst);
  r->address = v->hdr_load64(in(src, 0));
  r->reloc_type = static_cast<uint16_t>(v->hdr_load16(in(src, 8)));
  r->section_number = static_cast<int16_t>(v->hdr_load16(in(src, 10)));
  r->symbol_index = static_cast<int32_t>(v->hdr_load32(in(src, 12)));
}

// Counterpart of xcoff64_read_loader_reloc; the signed fields go out as their two's complement
// bits and come back unchanged.
void xcoff64_write_loader_reloc(kam* abfd, const void* src, void* dst) {
  const kam_format_vector* v = abfd->target;
  auto* r = static_cast<const xcoff_loader_reloc*>(src);
  v->hdr_store64(r->address, out(dst, 0));
  v->hdr_store16(r->reloc_type, out(dst, 8));
  v->hdr_store16(static_cast<uint16_t>(r->section_number), out(dst, 10));
  v->hdr_store32(static_cast<uint32_t>(r->symbol_index), out(dst, 12));
}

namespace {

// True when [offset, offset + count * unit) lies inside SIZE bytes.
bool table_fits(uint64_t offset, uint64_t count, uint64_t unit, uint64_t size) {
  uint64_t bytes;
  // Count and unit come from the file and the format, so the product is checked for overflow
  // before it is compared.
  if (__builtin_mul_overflow(count, unit, &bytes)) return false;
  // Subtracting from size avoids the sum offset + bytes, which could wrap. With size 100, two
  // 24-byte entries at offset 32 need 48 of the 68 bytes left and fit; at offset 80 only 20 are
  // left and they do not.
  return offset <= size && bytes <= size - offset;
}

}  // namespace

// Returns the cached section bytes, or null with an error set. The record owns the buffer: callers
// must not free it, and xcoff_loader_contents_release ends its life. The header is decoded and
// checked on each call, even when the bytes are already cached. Both hdr and size may be null.
kam_byte* xcoff_loader_contents(kam* abfd, xcoff_loader_header* hdr, uint64_t* size) {
  asection* sec = kam_find_section(abfd, ".loader");
  if (sec == nullptr || !(sec->flags & KAM_SEC_HAS_CONTENTS)) {
    kam_set_error(KAM_E_NO_SYMBOLS);
    return nullptr;
  }
  coff_section_record* rec = coff_section_data(sec);
  // A section can arrive without a record, so one is made here in the object's own storage; the
  // cache needs a place to live.
  if (rec == nullptr) {
    rec = static_cast<coff_section_record*>(kam_obj_alloc_zeroed(abfd, sizeof *rec));
    if (rec == nullptr) return nullptr;
    sec->format_data = rec;
  }
  if (rec->loader_contents == nullptr) {
    kam_byte* buf = nullptr;
    if (!kam_malloc_and_get_section(abfd, sec, &buf)) {
      // The call may fail after it has allocated the buffer, and free accepts null when it has
      // not.
      free(buf);
      return nullptr;
    }
    rec->loader_contents = buf;
    rec->loader_size = kam_section_readable_size(abfd, sec);
  }
  const xcoff_format_ops* ops = xcoff_ops_of(abfd);
  const uint64_t len = rec->loader_size;
  xcoff_loader_header h{};
  // The header's size is checked first because read_loader_header takes a bare pointer and cannot
  // tell where the buffer ends.
  if (len < ops->loader_header_size) {
    _kam_report_error("%pB: .loader section is too small for its header", abfd);
    xcoff_loader_contents_release(abfd);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  ops->read_loader_header(abfd, rec->loader_contents, &h);
  // Every table the header names must lie inside the section.
  const uint64_t symoff = ops->loader_symbols_offset(abfd, &h);
  const uint64_t reloff = ops->loader_relocs_offset(abfd, &h);
  // An empty string table is exempt from the check, so its offset may hold anything;
  // xcoff_loader_symtab_read does not use the offset when the length is 0. An empty table of
  // another kind must still have an offset within the section.
  if (!table_fits(symoff, h.symbol_count, ops->loader_symbol_size, len) ||
      !table_fits(reloff, h.reloc_count, ops->loader_reloc_size, len) ||
      !table_fits(h.import_table_offset, h.import_table_length, 1, len) ||
      (h.string_table_length != 0 &&
       !table_fits(h.string_table_offset, h.string_table_length, 1, len))) {
    _kam_report_error("%pB: .loader section header names data beyond its end", abfd);
    xcoff_loader_contents_release(abfd);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  // Results are stored only after all checks have passed, so a failed call leaves the caller's
  // variables alone.
  if (hdr != nullptr) *hdr = h;
  if (size != nullptr) *size = len;
  return rec->loader_contents;
}

// Drops the cached bytes, and with them the long names of symbols that xcoff_loader_symtab_read
// made. Calling it twice is harmless, and a later xcoff_loader_contents reads the section again.
void xcoff_loader_contents_release(kam* abfd) {
  asection* sec = kam_find_section(abfd, ".loader");
  if (sec == nullptr || coff_section_data(sec) == nullptr) return;
  coff_section_record* rec = coff_section_data(sec);
  free(rec->loader_contents);
  rec->loader_contents = nullptr;
  rec->loader_size = 0;
}

// ---------------------------------------------------------------------------
// A shared object's loader symbols and relocations as its dynamic ones.

namespace {

// Restricts the dynamic tables to shared objects. The flag is set from F_SHROBJ when the file
// header is read.
kam_byte* dynamic_contents(kam* abfd, xcoff_loader_header* hdr) {
  if (!(abfd->file_flags & KAM_FILE_DYNAMIC)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  return xcoff_loader_contents(abfd, hdr, nullptr);
}

}  // namespace

long xcoff_loader_symtab_bound(kam* abfd) {
  xcoff_loader_header hdr{};
  if (dynamic_contents(abfd, &hdr) == nullptr) return -1;
  // The extra slot is for the closing null pointer. Widening before the addition keeps a count of
  // 0xffffffff from wrapping to 0. Three symbols need four pointers, or 32 bytes where a pointer
  // takes eight.
  return static_cast<long>((uint64_t{hdr.symbol_count} + 1) * sizeof(asymbol*));
}

// The array must have the room that xcoff_loader_symtab_bound reports. Symbols are allocated as
// one block in the object's storage, and the return value is their number without the closing
// null, or -1.
long xcoff_loader_symtab_read(kam* abfd, asymbol** array) {
  xcoff_loader_header hdr{};
  kam_byte* contents = dynamic_contents(abfd, &hdr);
  if (contents == nullptr) return -1;
  const xcoff_format_ops* ops = xcoff_ops_of(abfd);
  auto* syms = static_cast<coff_symbol*>(
      kam_obj_alloc_zeroed(abfd, uint64_t{hdr.symbol_count} * sizeof(coff_symbol)));
  // A null result counts as failure only when there was something to allocate.
  if (syms == nullptr && hdr.symbol_count != 0) return -1;
  const uint64_t symoff = ops->loader_symbols_offset(abfd, &hdr);
  for (uint64_t i = 0; i < hdr.symbol_count; i++) {
    xcoff_loader_symbol ls{};
    ops->read_loader_symbol(abfd, contents + symoff + i * ops->loader_symbol_size, &ls);
    asymbol* s = &syms[i].symbol;
    s->owner = abfd;
    // An inline name is copied to nine bytes to gain a terminator. A long name is used in place,
    // provided that its offset is inside the string table and a zero byte follows before the
    // table's end: with length 20 and offset 15, five bytes are searched. Otherwise the symbol is
    // kept under the error name.
    if (ls.n.l.zeroes != 0) {
      auto* name = static_cast<char*>(kam_obj_alloc(abfd, 9));
      if (name == nullptr) return -1;
      memcpy(name, ls.n.name, 8);
      name[8] = 0;
      s->name = name;
    } else if (ls.n.l.offset < hdr.string_table_length &&
               memchr(contents + hdr.string_table_offset + ls.n.l.offset, 0,
                      hdr.string_table_length - ls.n.l.offset) != nullptr) {
      s->name = reinterpret_cast<const char*>(contents + hdr.string_table_offset + ls.n.l.offset);
    } else {
      s->name = kam_symbol_error_name;
    }
    // Class XMC_XO marks a symbol at a fixed address, so its section number is ignored.
    asection* sec = ls.smclas == XMC_XO ? kam_abs_section() : coff_section_by_index(abfd, ls.scnum);
    if (sec == nullptr) sec = kam_und_section();
    s->section = sec;
    // The file holds an address, while an asymbol holds an offset in its section: address 0x1150
    // in a section at 0x1000 becomes 0x150.
    s->value = ls.value - sec->vma;
    // Symbols that are not exported keep the zero flags of the cleared allocation.
    if (ls.type & loader_sym_export)
      s->flags = (ls.type & loader_sym_weak) ? KAM_SYM_WEAK : KAM_SYM_GLOBAL;
    array[i] = s;
  }
  array[hdr.symbol_count] = nullptr;
  return static_cast<long>(hdr.symbol_count);
}

long xcoff_loader_relocs_bound(kam* abfd) {
  xcoff_loader_header hdr{};
  if (dynamic_contents(abfd, &hdr) == nullptr) return -1;
  return static_cast<long>((uint64_t{hdr.reloc_count} + 1) * sizeof(arelent*));
}

// Takes the array filled by xcoff_loader_symtab_read. The relocations point at its slots and not
// at the symbols, so the array must live as long as they do.
long xcoff_loader_relocs_read(kam* abfd, arelent** array, asymbol** symbols) {
  xcoff_loader_header hdr{};
  kam_byte* contents = dynamic_contents(abfd, &hdr);
  if (contents == nullptr) return -1;
  const xcoff_format_ops* ops = xcoff_ops_of(abfd);
  auto* relocs =
      static_cast<arelent*>(kam_obj_alloc(abfd, uint64_t{hdr.reloc_count} * sizeof(arelent)));
  if (relocs == nullptr && hdr.reloc_count != 0) return -1;
  // Ordered by symbol index plus 2: index -2 gives .tbss, 0 gives .text and 2 gives .bss.
  static const char* const section_names[5] = {".tbss", ".tdata", ".text", ".data", ".bss"};
  const uint64_t reloff = ops->loader_relocs_offset(abfd, &hdr);
  for (uint64_t i = 0; i < hdr.reloc_count; i++) {
    xcoff_loader_reloc lr{};
    ops->read_loader_reloc(abfd, contents + reloff + i * ops->loader_reloc_size, &lr);
    arelent* r = &relocs[i];
    // The five indices from -2 to 2 name sections, and a file that uses one without having that
    // section is rejected. Real symbols start at 3, so index 3 is symbols[0], and with five
    // symbols the last valid index is 7.
    if (lr.symbol_index >= -2 && lr.symbol_index <= 2) {
      asection* sec = kam_find_section(abfd, section_names[lr.symbol_index + 2]);
      if (sec == nullptr) {
        kam_set_error(KAM_E_BAD_VALUE);
        return -1;
      }
      r->symbol_slot = kam_section_symbol_slot(sec);
      if (r->symbol_slot == nullptr) return -1;
    } else if (lr.symbol_index >= 3 &&
               static_cast<uint64_t>(lr.symbol_index) - 3 < hdr.symbol_count &&
               symbols != nullptr) {
      r->symbol_slot = &symbols[lr.symbol_index - 3];
    } else {
      // A bad index, or a missing symbol array, costs only a warning: the relocation is kept
      // against the absolute section so that the count still matches the header.
      _kam_report_error("%pB: warning: illegal symbol index %lu in relocs", abfd,
                        static_cast<unsigned long>(static_cast<uint32_t>(lr.symbol_index)));
      r->symbol_slot = kam_section_symbol_slot(kam_abs_section());
    }
    r->address = lr.address;
    r->addend = 0;
    r->howto = ops->loader_reloc_howto;
    array[i] = r;
  }
  array[hdr.reloc_count] = nullptr;
  return static_cast<long>(hdr.reloc_count);
}
