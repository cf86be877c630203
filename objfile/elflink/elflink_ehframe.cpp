// .eh_frame parsing, editing and CIE merging.  Every read is bounded by the
// entry that holds it; every length, offset and count from the file is
// checked in 64-bit arithmetic before use.

#include "objfile/elflink/elflink_ehframe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"
#include "support/probe_table.h"

namespace {

// The encoding byte that says a field is absent. In encoding_width it yields 0, because 0xff &
// 0x60 is 0x60, so an omitted field has no width and can't be read by mistake.
constexpr uint8_t kOmit = 0xff;
constexpr unsigned kMaxInsns = 50;

// The width of a pointer encoding; 0 when it is unusable.
unsigned encoding_width(uint8_t enc, unsigned addr_size) {
  // Application bits of 0x60 and 0x70 are refused here, which covers kOmit as well. What remains
  // is judged by its low three bits, so the sign bit 0x08 plays no part: 0x1b gives 0x1b & 7 = 3,
  // a width of 4, just as 0x03 does. LEB128 forms (low bits 1) have no fixed width and fall to the
  // default.
  if ((enc & 0x60) == 0x60) return 0;
  switch (enc & 7) {
    case 0: return addr_size;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
  }
}

// An encoding without a fixed width makes parse_cie refuse the CIE, because the later steps
// rewrite pointers in place and must know their size beforehand.
bool encoding_usable(uint8_t enc, unsigned addr_size) {
  return encoding_width(enc, addr_size) != 0;
}

// The pc-relative form of an encoding.
uint8_t pcrel_encoding(uint8_t enc, unsigned addr_size) {
  // A plain address-sized pointer first becomes the signed form of the same width, since a
  // pc-relative distance can be negative. With 8-byte addresses 0x00 turns into 0x0c and then
  // 0x1c; 0x80 keeps its indirect bit and gives 0x9c; an explicit 0x03 just becomes 0x13. The
  // width stays the same, so the pointers that use the encoding can be rewritten where they are.
  if ((enc & 0x7f) == 0) enc |= addr_size == 2 ? 0x0a : addr_size == 4 ? 0x0b : 0x0c;
  return static_cast<uint8_t>(enc | 0x10);
}

// Signed forms are sign-extended to 64 bits, so that the callers can add and subtract addresses
// with plain unsigned wraparound: a 4-byte -4 arrives as 2^64 - 4. WIDTH has to be 2, 4 or 8; a
// result of 0 from encoding_width must be ruled out first.
uint64_t eh_read_sized_value(kam* abfd, const kam_byte* p, unsigned width, bool is_signed) {
  const kam_format_vector* v = abfd->target;
  switch (width) {
    case 2: return is_signed ? static_cast<uint64_t>(v->data_load16_signed(p)) : v->data_load16(p);
    case 4: return is_signed ? static_cast<uint64_t>(v->data_load32_signed(p)) : v->data_load32(p);
    case 8: return is_signed ? static_cast<uint64_t>(v->data_load64_signed(p)) : v->data_load64(p);
    default: KAM_ASSERT(false); return 0;
  }
}

// Counterpart of eh_read_sized_value for the same widths. It takes no sign flag, because the low
// bytes of a wrapped 64-bit value are the same either way.
void write_value(kam* abfd, kam_byte* p, unsigned width, uint64_t value) {
  const kam_format_vector* v = abfd->target;
  switch (width) {
    case 2: v->data_store16(value, p); break;
    case 4: v->data_store32(value, p); break;
    case 8: v->data_store64(value, p); break;
    default: KAM_ASSERT(false); break;
  }
}

// The backend may pick the address size per section; without a hook it follows the ELF class. A
// result of 0 means the size is unknown: the scan then gives the section up, and the writer copies
// it unedited.
unsigned address_bytes(kam* abfd, asection* sec) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  return bed->eh_address_bytes != nullptr ? bed->eh_address_bytes(abfd, sec)
                                          : _kam_elf_eh_frame_addr_width(abfd, sec);
}

// The section's info slot is shared between uses: for an .eh_frame section it holds the parsed
// records, for an .eh_frame_entry section the code section. The kind has to be tested before the
// cast. Null tells the callers that the section was not parsed and keeps its input layout.
eh_frame_section_state* state_of(asection* sec) {
  if (sec->section_state.info_kind != KAM_SEC_INFO_EH_FRAME) return nullptr;
  elf_section_record* sd = elf_section_of(sec);
  return sd != nullptr ? static_cast<eh_frame_section_state*>(elf_section_info_of(sd)) : nullptr;
}

// The record that holds OFFSET: the last one starting at or before it.
eh_frame_record* record_at(eh_frame_section_state* st, kam_vma offset) {
  // Binary search over records that the scan stored in ascending offset order. With records at 0,
  // 24 and 64, offset 30 ends with lo = 2 and yields the record at 24. Null comes back when no
  // record starts at or before OFFSET. The record's size is not checked, so an offset past the
  // last record yields that last record.
  uint32_t lo = 0, hi = st->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (st->records[mid].offset <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == 0 ? nullptr : &st->records[lo - 1];
}

// The relocation cursor, as positions in the section.
struct reloc_reader {
  // The cursor lives in the walker, not here, and it moves forwards only. Questions therefore have
  // to be asked in ascending offset order, over relocations sorted by r_offset; a question about
  // an earlier offset would no longer see the relocations already passed.
  elf_reloc_walker* cookie;
  // Once the relocations have run out this equals their number, so an index that was stored from
  // here must be compared with the count before it is used. merge_cie and the pruning pass both do
  // that.
  uint32_t index() const {
    return cookie->relocs == nullptr ? 0 : static_cast<uint32_t>(cookie->current - cookie->relocs);
  }
  bool more() const { return cookie->relocs != nullptr && cookie->current < cookie->relocs_end; }
  void skip_before(uint64_t off) {
    while (more() && cookie->current->r_offset < off) cookie->current++;
  }
  // A relocation sits exactly at OFF (the cursor stays on it).
  bool at(uint64_t off) {
    skip_before(off);
    return more() && cookie->current->r_offset == off;
  }
  // No relocation other than a null one lies in [LO, HI).
  bool none_in(uint64_t lo, uint64_t hi) {
    // Null relocations inside the range are stepped over. The first real one stops the walk with
    // the cursor still on it.
    skip_before(lo);
    while (more() && cookie->current->r_offset < hi) {
      if (cookie->current->r_info != 0) return false;
      cookie->current++;
    }
    return true;
  }
};

// Walks the call-frame instructions of [P, END): *LAST_END is the end of the
// last instruction that is not DW_CFA_nop; SET_LOC receives the operand
// offsets (from BASE) of DW_CFA_set_loc when not NULL, else only counts.
bool eh_skip_cfa_program(const kam_byte* p, const kam_byte* end, unsigned width,
                      const kam_byte** last_end, uint32_t* count, uint32_t* set_loc,
                      const kam_byte* base) {
  *last_end = p;
  *count = 0;
  // Ends exactly at END or fails: an operand that would run past END makes eh_skip_one_cfa_op
  // refuse. The bytes 0c 07 08 00 00 leave *last_end after the third byte, so the two padding nops
  // can be cut. A nop between two other instructions stays, because the later instruction moves
  // *last_end beyond it.
  while (p < end) {
    const kam_byte* op = p;
    uint32_t before = *count;
    if (!eh_skip_one_cfa_op(&p, end, width, count)) return false;
    // The count has already been raised here, so the first operand goes to set_loc[1]. Slot 0 is
    // left for the caller to store the count, and the list needs room for one more element than
    // there are operands.
    if (*count != before && set_loc != nullptr)
      set_loc[*count] = static_cast<uint32_t>(op + 1 - base);
    if (*op != 0) *last_end = p;
  }
  return true;
}

// Lets the table get an entry's hash without computing it again; merge_cie fills the field in
// before the key reaches the table.
uint32_t eh_cie_stored_hash(const void* e) { return static_cast<const eh_cie_key*>(e)->hash; }

}  // namespace

// Bits from position 64 upwards are dropped, but their bytes are still consumed. The bytes 80 01
// give 0 | 1 << 7 = 128. When the data ends before a byte with a clear top bit, the result is
// false and neither *p nor *value has changed.
bool eh_read_uleb_bounded(const kam_byte** p, const kam_byte* end, uint64_t* value) {
  uint64_t v = 0;
  unsigned shift = 0;
  const kam_byte* q = *p;
  while (q < end) {
    const kam_byte b = *q++;
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) {
      *p = q;
      *value = v;
      return true;
    }
  }
  return false;
}

// The last byte's 0x40 bit is the sign and is spread over the higher bits: the single byte 0x78
// gives 120, then ~0 << 7 is or-ed in, and the result is -8. The shift test matters because
// shifting a 64-bit value by 64 or more is undefined. On failure the outputs are untouched, as in
// the unsigned reader.
bool eh_read_sleb_bounded(const kam_byte** p, const kam_byte* end, int64_t* value) {
  uint64_t v = 0;
  unsigned shift = 0;
  const kam_byte* q = *p;
  while (q < end) {
    const kam_byte b = *q++;
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) {
      if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
      *p = q;
      *value = static_cast<int64_t>(v);
      return true;
    }
  }
  return false;
}

// Steps over one call-frame instruction by the shape of its operands, without interpreting it. *pp
// moves only on success, so a caller that gets false still points at the instruction that could
// not be read.
bool eh_skip_one_cfa_op(const kam_byte** pp, const kam_byte* end, unsigned width,
                        uint32_t* set_loc) {
  const kam_byte* p = *pp;
  if (p >= end) return false;
  const kam_byte byte = *p++;
  // Opcodes with a nonzero top pair of bits carry an operand in the low six bits, so that pair
  // alone selects the case: 0x86 is handled as 0x80 and is followed by one LEB128 operand. Other
  // opcodes are matched by the full byte.
  const unsigned op = (byte & 0xc0) != 0 ? (byte & 0xc0) : byte;
  uint64_t v;
  // Signed operands go through the unsigned reader too. Only their length matters here, and both
  // LEB128 forms end at the first byte whose top bit is clear.
  auto leb = [&]() { return eh_read_uleb_bounded(&p, end, &v); };
  // N can be a block length taken from the file. Comparing it with the bytes that are left, rather
  // than adding it to p first, keeps a huge length from wrapping the pointer.
  auto fixed = [&](uint64_t n) {
    if (static_cast<uint64_t>(end - p) < n) return false;
    p += n;
    return true;
  };
  bool ok;
  switch (op) {
    case 0x00: case 0x0a: case 0x0b: case 0x2c: case 0x2d: case 0x40: case 0xc0:
      ok = true;
      break;
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13: case 0x2e: case 0x80:
      ok = leb();
      break;
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14: case 0x15: case 0x2f:
      ok = leb() && leb();
      break;
    // An expression block: its LEB128 length lands in v, and fixed(v) then skips that many bytes.
    // The next case has a register number in front, whose value the second leb() overwrites with
    // the length.
    case 0x0f:
      ok = leb() && fixed(v);
      break;
    case 0x10: case 0x16:
      ok = leb() && leb() && fixed(v);
      break;
    // The operand of DW_CFA_set_loc is an address in the FDE pointer encoding, so its size comes
    // from the caller. These are counted because such an operand may have to be rewritten when its
    // record moves or changes encoding.
    case 0x01:
      ok = width != 0 && fixed(width);
      if (ok && set_loc != nullptr) ++*set_loc;
      break;
    case 0x02: ok = fixed(1); break;
    case 0x03: ok = fixed(2); break;
    case 0x04: ok = fixed(4); break;
    case 0x1d: ok = fixed(8); break;
    // The operand length of an unknown opcode can't be known, so nothing behind it can be found
    // either. The failure travels up to the scan, which then leaves the section unedited.
    default: ok = false; break;
  }
  if (ok) *pp = p;
  return ok;
}

// ---------------------------------------------------------------------------
// The link's .eh_frame_hdr state.

unsigned _kam_elf_eh_frame_addr_width(kam* abfd, asection*) {
  // Default used by address_bytes: 8 bytes for the 64-bit ELF class and 4 for anything else. The
  // section has no influence.
  return elf_backend_of(abfd)->class_info->elf_class == elfc::ELFCLASS64 ? 8 : 4;
}

// Gives the same answer that the scan and merge_cie assume when a backend leaves eh_pcrel_ok
// empty.
bool _kam_elf_eh_frame_rel_allowed(kam*, kam_link_info*) { return true; }

kam_byte _kam_elf_eh_frame_pcrel_encoding(kam*, kam_link_info*, asection* osec, kam_vma offset,
                                          asection* loc_sec, kam_vma loc_offset,
                                          kam_vma* encoded) {
  // LOC_SEC may be an input section mapped into an output section, or a section without a mapping,
  // which then stands for itself. The result is the distance from the field to the target: with
  // OSEC at 0x2000, the header at 0x1000 and the field 4 bytes in, *encoded is 0x2000 - 0x1004 =
  // 0xffc.
  const asection* loc_out = loc_sec->output_section ? loc_sec->output_section : loc_sec;
  *encoded = osec->vma + offset - (loc_out->vma + loc_sec->output_offset + loc_offset);
  return 0x1b;  // DW_EH_PE_pcrel | DW_EH_PE_sdata4
}

// The state hangs off the ELF link table and is made zeroed on first demand. Null means that the
// link has no ELF table, that there is no state and MAKE was false, or that memory ran out, so
// callers have to test the result even when MAKE is true.
eh_frame_hdr_state* elf_eh_frame_hdr_state(kam_link_info* info, bool make) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return nullptr;
  if (table->eh_frame_hdr == nullptr && make)
    table->eh_frame_hdr = calloc(1, sizeof(eh_frame_hdr_state));
  return static_cast<eh_frame_hdr_state*>(table->eh_frame_hdr);
}

// The CIE table frees its own key copies through the free callback it was created with. Rows and
// entries are plain heap arrays. The header section is only pointed to and is left alone. Clearing
// *state makes a second call harmless.
void elf_eh_frame_hdr_release(void** state) {
  auto* st = static_cast<eh_frame_hdr_state*>(*state);
  if (st == nullptr) return;
  if (st->cie_table != nullptr) probe_table_destroy(st->cie_table);
  free(st->rows);
  free(st->entries);
  free(st);
  *state = nullptr;
}

namespace {

// Does not create the state: when there is none, no table has been asked for.
void clear_table_wanted(kam_link_info* info) {
  if (eh_frame_hdr_state* h = elf_eh_frame_hdr_state(info, false)) h->table_wanted = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing.

namespace {

// What one scan of a section carries along. BUF is the heap copy of the contents and is freed
// before the scan returns, so records must keep offsets into the section and no pointers into BUF.
struct parse_context {
  kam* abfd;
  kam_link_info* info;
  asection* sec;
  const kam_byte* buf;
  uint64_t size;
  unsigned addr_size;
  reloc_reader relocs;
  bool pic_ok;      // position-independent output whose backend allows pc-relative forms
  bool relocatable;
};

// Fills the record and its merge key from one CIE, and decides which pointers will be turned into
// pc-relative ones. Positions kept for later are counted from 8 bytes into the record, behind the
// length word and the id. False means that something could not be understood or followed; the
// whole section is then linked without editing.
bool parse_cie(parse_context& c, eh_frame_record* r, eh_cie_key* key, uint64_t end) {
  const kam_byte* const buf = c.buf;
  uint64_t pos = r->offset + 8;
  if (!c.relocs.none_in(r->offset, pos)) return false;
  // The value that the length word stands for, without the word's own 4 bytes. Trailing nops are
  // taken off again at the end of this function.
  key->length = r->size - 4;
  key->record = r;
  key->personality_encoding = kOmit;
  key->lsda_encoding = kOmit;
  key->fde_encoding = kOmit;
  if (pos >= end) return false;
  key->version = buf[pos++];
  if (key->version != 1 && key->version != 3 && key->version != 4) return false;
  uint64_t n = 0;
  while (pos + n < end && buf[pos + n] != 0 && n < sizeof(key->augmentation)) n++;
  // The string has to end inside the record and fit the key's array together with its terminator.
  // After this test the copy can be used as an ordinary C string.
  if (pos + n >= end || n >= sizeof(key->augmentation) || buf[pos + n] != 0) return false;
  memcpy(key->augmentation, buf + pos, n);
  key->augmentation[n] = 0;
  pos += n + 1;
  // The distance from here to the end of the augmentation data is what aug_data_bytes records. It
  // takes in the alignment factors and the return register as well as the letters' data.
  const uint64_t aug_end = pos;
  r->aug_text_bytes = static_cast<uint8_t>(n + 1);
  const char* aug = key->augmentation;
  // An "eh" augmentation has one address-sized pointer between the string and the alignment
  // factors. It is stepped over and does not become part of the key, which is why eh_cie_same
  // refuses to match such CIEs.
  if (aug[0] == 'e' && aug[1] == 'h') {
    if (end - pos < c.addr_size) return false;
    pos += c.addr_size;
  }
  // Version 4 adds an address size and a segment selector size. Widths elsewhere in this code come
  // from addr_size and no selectors are handled, so a CIE that says otherwise is refused.
  if (key->version == 4) {
    if (end - pos < 2 || buf[pos] != c.addr_size || buf[pos + 1] != 0) return false;
    pos += 2;
  }
  const kam_byte* p = buf + pos;
  const kam_byte* const e = buf + end;
  if (!eh_read_uleb_bounded(&p, e, &key->code_alignment)) return false;
  if (!eh_read_sleb_bounded(&p, e, &key->data_alignment)) return false;
  // The return register is a single byte in version 1 and a LEB128 number in the later versions.
  if (key->version == 1) {
    if (p >= e) return false;
    key->return_register = *p++;
  } else if (!eh_read_uleb_bounded(&p, e, &key->return_register)) {
    return false;
  }
  pos = static_cast<uint64_t>(p - buf);
  if (aug[0] == 'z') {
    uint64_t len;
    if (!eh_read_uleb_bounded(&p, e, &len)) return false;
    // The 32-bit limit is for aug_size. The length is tested against the end of the record here,
    // but the data is then walked letter by letter, with a bounds test for each item.
    if (len > end - static_cast<uint64_t>(p - buf) || len > UINT32_MAX) return false;
    key->aug_size = static_cast<uint32_t>(len);
    pos = static_cast<uint64_t>(p - buf);
    // The letters after 'z' describe the augmentation data in the same order, so pos advances in
    // step with them. 'S' and 'B' have no data of their own.
    for (const char* l = aug + 1; *l != 0; l++) {
      switch (*l) {
        case 'L':
          // The encoding byte must be a plain constant. A relocation on it would mean that the
          // value read here is not the final one.
          if (pos >= end || !c.relocs.none_in(pos, pos + 1)) return false;
          key->lsda_encoding = buf[pos++];
          if (!encoding_usable(key->lsda_encoding, c.addr_size)) return false;
          break;
        case 'R':
          if (pos >= end || !c.relocs.none_in(pos, pos + 1)) return false;
          key->fde_encoding = buf[pos++];
          if (!encoding_usable(key->fde_encoding, c.addr_size)) return false;
          break;
        case 'S':
        case 'B':
          break;
        case 'P': {
          if (pos >= end || !c.relocs.none_in(pos, pos + 1)) return false;
          key->personality_encoding = buf[pos++];
          const unsigned w = encoding_width(key->personality_encoding, c.addr_size);
          if (w == 0) return false;
          // An aligned pointer starts at the next multiple of its width, counted from the start of
          // the section: with w = 8, pos 21 becomes 24. The padding is right only while the CIE
          // keeps its position modulo 8, so personality_align8 makes the layout place it on a
          // multiple of 8.
          if ((key->personality_encoding & 0x70) == 0x50) {
            pos = (pos + w - 1) & ~uint64_t{w - 1};
            if (w == 8) r->personality_align8 = 1;
          }
          if (pos > end || end - pos < w) return false;
          // The offset is kept in one byte.
          const uint64_t at = pos - (r->offset + 8);
          if (at > 0xff) return false;
          // The personality pointer must be relocated, because the relocation's symbol is what
          // identifies the routine when CIEs are compared. Nothing between the string and this
          // field may carry a relocation.
          if (!c.relocs.none_in(aug_end, pos) || !c.relocs.at(pos)) return false;
          r->personality_at = static_cast<uint8_t>(at);
          // For now this is the position of the field's first relocation. merge_cie replaces it
          // with an identity of the symbol that can be compared between sections.
          key->personality = c.relocs.index();
          while (c.relocs.more() && c.relocs.cookie->current->r_offset == pos)
            c.relocs.cookie->current++;
          pos += w;
          break;
        }
        // The size of an unknown letter's data is not known, so the letters behind it could not be
        // matched to their bytes.
        default:
          return false;
      }
    }
  }
  if (pos > end) return false;
  if (pos - aug_end > 0xff) return false;
  r->aug_data_bytes = static_cast<uint8_t>(pos - aug_end);
  const bool fde_absent = key->fde_encoding == kOmit;
  // In position-independent output an absolute code address would need a dynamic relocation, so it
  // becomes pc-relative. A CIE without 'R' must first be given one to say so: "zP" becomes "zRP",
  // one letter and one data byte more, and an empty string becomes "zR", two of each. With an
  // aligned personality pointer nothing is inserted, since the extra bytes would upset its
  // padding.
  if (c.pic_ok) {
    if (!fde_absent && (key->fde_encoding & 0x70) == 0) {
      r->fde_to_pcrel = 1;
    } else if (fde_absent && (key->personality_encoding & 0x70) != 0x50 &&
               (aug[0] == 0 || aug[0] == 'z')) {
      r->insert_fde_encoding = 1;
      r->fde_to_pcrel = 1;
      if (aug[0] == 0) r->insert_aug_size = 1;
    }
    // Only a permission. parse_fde turns it into lsda_to_pcrel once an FDE of this CIE is seen to
    // have a relocation on its LSDA pointer.
    if (key->lsda_encoding != kOmit && (key->lsda_encoding & 0x70) == 0) key->lsda_pcrel_ok = 1;
  }
  // Without 'R' the FDE addresses are plain address-sized pointers, which is encoding 0. From here
  // on kOmit can't reach the width computations for FDEs.
  if (fde_absent) key->fde_encoding = 0;
  if (!c.relocs.none_in(pos, end)) return false;
  const kam_byte* last_end;
  uint32_t set_locs;
  // DW_CFA_set_loc is refused in a CIE. The operand positions that the writer needs for moving
  // such an address are recorded for FDEs only.
  if (!eh_skip_cfa_program(buf + pos, e, encoding_width(key->fde_encoding, c.addr_size), &last_end,
                        &set_locs, nullptr, nullptr) ||
      set_locs != 0)
    return false;
  // Trailing nops are padding. They leave both the record size and the key's length, so that CIEs
  // differing only in padding can match: a record of 24 bytes with 3 trailing nops counts as 21.
  // The writer puts zero bytes back as the new layout needs them.
  const uint64_t insns = static_cast<uint64_t>(last_end - (buf + pos));
  const uint64_t nops = end - static_cast<uint64_t>(last_end - buf);
  key->insn_bytes = static_cast<uint8_t>(std::min<uint64_t>(insns, kMaxInsns));
  memcpy(key->insns, buf + pos, key->insn_bytes);
  r->size -= static_cast<uint32_t>(nops);
  key->length -= static_cast<uint32_t>(nops);
  // A personality pointer that is already pc-relative has to be corrected when the CIE moves. In a
  // relocatable link the flag stays clear and the writer does not touch the field.
  if (!c.relocatable && (key->personality_encoding & 0x70) == 0x10 &&
      key->personality_encoding != kOmit)
    r->personality_pcrel = 1;
  // Copied into the record because the keys are let go after the first pruning pass, while the
  // writer still needs both encodings.
  r->fde_encoding = key->fde_encoding;
  r->lsda_encoding = key->lsda_encoding;
  return true;
}

// Ties an FDE to its CIE and to the code section it describes, and records where its pointers are.
// It relies on st->count covering the records parsed so far, and on the CIE having been parsed
// before. On failure the caller unlinks what was already put on the code sections' lists.
bool parse_fde(parse_context& c, eh_frame_section_state* st, uint32_t index, uint32_t id,
               uint64_t end) {
  eh_frame_record* r = &st->records[index];
  const kam_byte* const buf = c.buf;
  // The id is the distance back from its own field to the CIE: an FDE at 24 with id 28 refers to
  // 24 + 4 - 28 = 0. A larger id would point before the start of the section.
  if (id > uint64_t{r->offset} + 4) return false;
  const uint64_t cie_offset = uint64_t{r->offset} + 4 - id;
  eh_frame_record* cie = record_at(st, cie_offset);
  // The lookup returns the record that contains the offset, so the exact start has to be tested as
  // well. An FDE that refers to the middle of a record, to a later record or to another FDE is
  // refused.
  if (cie == nullptr || cie >= r || cie->offset != cie_offset || !cie->is_cie || cie->key == nullptr)
    return false;
  eh_cie_key* key = cie->key;
  // The choices made for the CIE bind its FDEs too: what the CIE's augmentation says about
  // pointers and about a length byte must be true of each of them.
  r->fde_to_pcrel = cie->fde_to_pcrel;
  r->insert_aug_size = cie->insert_aug_size;
  r->fde_encoding = cie->fde_encoding;
  r->lsda_encoding = cie->lsda_encoding;
  const unsigned w = encoding_width(r->fde_encoding, c.addr_size);
  uint64_t pos = r->offset + 8;
  // The start address and the address range both have width w and must fit in the record.
  if (w == 0 || end - pos < 2 * uint64_t{w}) return false;
  if (!c.relocs.none_in(r->offset, pos)) return false;
  // A section that the linker made may come without relocations. Then there is no symbol to
  // follow, and the FDE is not put on a code section's list.
  const bool no_relocs = (c.sec->flags & KAM_SEC_LINKER_CREATED) && c.relocs.cookie->relocs == nullptr;
  if (!no_relocs) {
    if (!c.relocs.at(pos)) return false;
    const elf_backend_data* bed = elf_backend_of(c.abfd);
    const elf_slot::gc_reloc_target hook =
        bed->gc_reloc_target != nullptr ? bed->gc_reloc_target : _kam_elf_gc_mark_hook;
    // A null section is a valid answer, so the error state is cleared first. KAM_E_BAD_VALUE after
    // the call is then what tells a failed lookup from a relocation that leads to no section.
    kam_set_error(KAM_E_OK);
    asection* code = _kam_elf_gc_reloc_target_section(c.info, c.sec, hook, c.relocs.cookie, nullptr);
    if (code == nullptr && kam_current_error() == KAM_E_BAD_VALUE) return false;
    if (code != nullptr) {
      // The code has to belong to the same file. The failure path of the scan unlinks records from
      // this file's sections alone, so a record on another file's list would be left behind.
      if (code->owner != c.abfd || elf_section_of(code) == nullptr) return false;
      elf_section_record* cd = elf_section_of(code);
      // FDEs are pushed at the front, which leaves the list in reverse order of their offsets.
      // Garbage collection walks it from a code section that stays.
      r->next_in_section = cd->fde_list;
      cd->fde_list = r;
    }
  }
  r->cie_ref = cie;
  const uint64_t range_at = pos + w;
  // A range of zero covers no code. A relocation on the range means that the value is not known
  // yet, and such an FDE is kept. Otherwise the FDE loses its cie_ref, which is how the pruning
  // pass recognizes it and leaves it marked as removed.
  if (!c.relocs.at(range_at) &&
      eh_read_sized_value(c.abfd, buf + range_at, w, (r->fde_encoding & 0x08) != 0) == 0) {
    if (c.info->callbacks != nullptr && c.info->callbacks->print_map != nullptr)
      c.info->callbacks->print_map("discarding zero address range FDE in %pB(%pA).\n", c.abfd,
                                   c.sec);
    r->cie_ref = nullptr;
  }
  pos += 2 * uint64_t{w};
  const kam_byte* p = buf + pos;
  const kam_byte* const e = buf + end;
  uint64_t aug_len = 0;
  const bool has_z = key->augmentation[0] == 'z';
  if (has_z && !eh_read_uleb_bounded(&p, e, &aug_len)) return false;
  pos = static_cast<uint64_t>(p - buf);
  if (key->lsda_encoding != kOmit) {
    // The flag goes on the CIE because its 'L' encoding byte is shared by the FDEs that use it.
    // The writer reads it back through cie_ref.
    if (key->lsda_pcrel_ok && c.relocs.at(pos)) cie->lsda_to_pcrel = 1;
    const uint64_t at = pos - (r->offset + 8);
    if (at > 0xff) return false;
    r->lsda_at = static_cast<uint8_t>(at);
    if (!has_z) aug_len = end - pos;
  }
  if (aug_len > end - pos) return false;
  pos += aug_len;
  const kam_byte* last_end;
  uint32_t set_locs;
  // Operand offsets are counted from 8 bytes into the record. The offset mapping and the writer
  // add them to that same place.
  const kam_byte* base = buf + r->offset + 8;
  if (!eh_skip_cfa_program(buf + pos, e, w, &last_end, &set_locs, nullptr, nullptr)) return false;
  r->size -= static_cast<uint32_t>(end - static_cast<uint64_t>(last_end - buf));
  // These operands need attention only if they are relative to their own position, or are about to
  // be. Absolute ones that stay absolute are right wherever the FDE goes.
  if (set_locs != 0 && ((r->fde_encoding & 0x70) == 0x10 || r->fde_to_pcrel)) {
    // One element more than there are operands: element 0 holds the count and the offsets follow
    // from element 1. The list comes from the file's memory, so nothing has to free it.
    auto* list = static_cast<uint32_t*>(
        kam_obj_alloc_zeroed(c.abfd, (uint64_t{set_locs} + 1) * sizeof(uint32_t)));
    if (list == nullptr) return false;
    uint32_t again;
    // The same bytes were walked successfully just above, so this second walk only fills in the
    // offsets.
    eh_skip_cfa_program(buf + pos, e, w, &last_end, &again, list, base);
    list[0] = set_locs;
    r->set_loc_list = list;
  }
  return true;
}

}  // namespace

// Parses one input section in two walks: the first checks the chain of lengths and counts the
// records, the second fills them in. The result is attached to the section only at the very end.
// If anything fails, the section stays without state, the other functions treat it as unedited,
// and the lookup table is no longer wanted, because it would lack this section's FDEs.
void _kam_elf_scan_eh_frame(kam* abfd, kam_link_info* info, asection* sec,
                            elf_reloc_walker* cookie) {
  if (sec->size == 0 || !(sec->flags & KAM_SEC_HAS_CONTENTS) ||
      sec->section_state.info_kind != KAM_SEC_INFO_NONE ||
      (sec->output_section != nullptr && kam_is_abs_section(sec->output_section)) ||
      elf_section_of(sec) == nullptr)
    return;
  kam_byte* contents = nullptr;
  eh_cie_key* keys = nullptr;
  // Offsets are kept in 32 bits; editing can at most double the size.
  bool ok = sec->size <= UINT32_MAX / 2 && kam_malloc_and_get_section(abfd, sec, &contents);
  parse_context c{abfd, info, sec, contents, sec->size, address_bytes(abfd, sec),
                  reloc_reader{cookie}, false, kam_link_relocatable(info)};
  if (c.addr_size == 0) ok = false;
  if (ok) {
    const elf_backend_data* bed = elf_backend_of(abfd);
    c.pic_ok = kam_link_pic(info) &&
               (bed->eh_pcrel_ok == nullptr || bed->eh_pcrel_ok(abfd, info));
  }
  // Count pass.
  uint32_t count = 0, cie_count = 0;
  // With lengths of 20 and 28, records start at 0 and 24 and the walk ends at 56. A zero length is
  // the terminator and ends the count. A length below 4 would leave no room for the id read next,
  // and 0xffffffff announces the 64-bit format, which is not handled.
  for (uint64_t off = 0; ok && off < c.size;) {
    if (c.size - off < 4) {
      ok = false;
      break;
    }
    const uint64_t len = abfd->target->data_load32(contents + off);
    count++;
    if (len == 0) break;
    if (len == 0xffffffff || len < 4 || len > c.size - off - 4) {
      ok = false;
      break;
    }
    if (abfd->target->data_load32(contents + off + 4) == 0) cie_count++;
    off += 4 + len;
  }
  eh_frame_section_state* st = nullptr;
  if (ok) {
    // The state and its record array share one zeroed block in the file's memory, with the records
    // directly behind the state.
    st = static_cast<eh_frame_section_state*>(kam_obj_alloc_zeroed(
        abfd, sizeof(eh_frame_section_state) + uint64_t{count} * sizeof(eh_frame_record)));
    ok = st != nullptr;
  }
  if (ok && cie_count != 0) {
    // In the file's memory: a link that stops before editing leaves
    // nothing behind.
    keys = static_cast<eh_cie_key*>(
        kam_obj_alloc_zeroed(abfd, uint64_t{cie_count} * sizeof(eh_cie_key)));
    ok = keys != nullptr;
  }
  if (ok) {
    st->records = reinterpret_cast<eh_frame_record*>(st + 1);
    st->cie_keys = keys;
    // The questions about relocations go forwards through the section, so the cursor has to start
    // at the first one.
    if (cookie->relocs != nullptr) cookie->current = cookie->relocs;
    uint32_t n = 0, cies = 0;
    uint64_t off = 0;
    while (ok && n < count && off < c.size) {
      eh_frame_record* r = &st->records[n];
      const uint64_t len = abfd->target->data_load32(contents + off);
      r->offset = static_cast<uint32_t>(off);
      r->size = static_cast<uint32_t>(len + 4);
      // A record counts as removed until the pruning pass decides to keep it. merge_cie depends on
      // this to tell a CIE it has not handled yet from one already kept.
      r->removed = 1;
      c.relocs.skip_before(off);
      // The index of the first relocation at or after the start of the record. Later passes go
      // straight to it without searching.
      r->first_reloc = c.relocs.index();
      n++;
      if (len == 0) {
        // The terminator: zero words up to the end of the section.
        if ((c.size - off) % 4 != 0) ok = false;
        for (uint64_t z = off; ok && z < c.size; z += 4)
          if (abfd->target->data_load32(contents + z) != 0) ok = false;
        if (ok && !c.relocs.none_in(off, c.size)) ok = false;
        break;
      }
      const uint64_t end = off + 4 + len;
      const uint32_t id = static_cast<uint32_t>(abfd->target->data_load32(contents + off + 4));
      if (id == 0) {
        r->is_cie = 1;
        r->key = &keys[cies++];
        ok = parse_cie(c, r, r->key, end);
      } else {
        st->count = n;  // the records parsed so far, for the CIE lookup
        ok = parse_fde(c, st, n - 1, id, end);
      }
      off = end;
    }
    if (ok) {
      KAM_ASSERT(n == count && cies == cie_count);
      st->count = n;
      st->cie_count = cies;
    }
  }
  free(contents);
  void** slot = ok ? elf_section_info_slot(sec) : nullptr;
  if (slot == nullptr) ok = false;
  if (!ok) {
    // FDE lists that this section started point into records that go.
    if (st != nullptr)
      for (kam_section* s = abfd->sections; s != nullptr; s = s->next) {
        elf_section_record* sd = elf_section_of(s);
        if (sd == nullptr) continue;
        eh_frame_record** link = &sd->fde_list;
        while (*link != nullptr) {
          // The addresses of this section's records form one range, which tells them from records
          // that other .eh_frame sections of the file have put on the same lists.
          if (*link >= st->records && *link < st->records + count)
            *link = (*link)->next_in_section;
          else
            link = &(*link)->next_in_section;
        }
      }
    _kam_report_error("error in %pB(%pA); no .eh_frame_hdr table will be created", abfd, sec);
    clear_table_wanted(info);
    return;
  }
  // Without keys merge_cie keeps each CIE as it is, so a relocatable output does not share CIEs
  // between sections.
  if (c.relocatable) {
    for (uint32_t i = 0; i < st->count; i++) st->records[i].key = nullptr;
    st->cie_keys = nullptr;
  }
  *slot = st;
  // Setting the kind is what makes state_of find the records. It also stops a second scan of the
  // section at the first test.
  sec->section_state.info_kind = KAM_SEC_INFO_EH_FRAME;
}

// Called for a code section that stays in the link. It follows the relocations of the FDEs that
// describe the code and of their CIEs, so that exception tables and personality routines reached
// only from there stay too. Code with no FDE list has nothing to follow, which counts as success.
bool _kam_elf_gc_keep_fde_relocs(kam_link_info*, asection* code, asection* eh,
                                 elf_slot::gc_reloc_target, elf_reloc_walker* cookie,
                                 bool (*follow)(void* state, asection* sec,
                                                elf_reloc_walker* cookie),
                                 void* state) {
  elf_section_record* cd = elf_section_of(code);
  if (cd == nullptr || cookie->relocs == nullptr) return true;
  auto follow_from = [&](const eh_frame_record* r) {
    // A start index beyond the end of the relocations would put the cursor outside the array.
    if (r->first_reloc > static_cast<uint64_t>(cookie->relocs_end - cookie->relocs)) return true;
    const uint64_t end = uint64_t{r->offset} + r->size;
    for (cookie->current = cookie->relocs + r->first_reloc;
         cookie->current < cookie->relocs_end && cookie->current->r_offset < end;
         cookie->current++)
      if (!follow(state, eh, cookie)) return false;
    return true;
  };
  for (eh_frame_record* f = cd->fde_list; f != nullptr; f = f->next_in_section) {
    if (!follow_from(f)) return false;
    eh_frame_record* cie = f->cie_ref;
    if (cie == nullptr) {
      // A zero-range FDE still names its CIE through its pointer field.
      continue;
    }
    // Many FDEs can share a CIE. The mark lets its relocations be followed once, when the first of
    // them is reached.
    if (!cie->gc_marked) {
      cie->gc_marked = 1;
      if (!follow_from(cie)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Editing.

namespace {

unsigned fde_width(const eh_frame_record* r, unsigned addr_size) {
  return encoding_width(r->fde_encoding, addr_size);
}

int eh_cie_same(const void* a, const void* b) {
  const auto* x = static_cast<const eh_cie_key*>(a);
  const auto* y = static_cast<const eh_cie_key*>(b);
  // The hash is compared first because it is cheap and settles nearly all mismatches. The output
  // section has to agree because an FDE reaches its CIE by a distance within one output section.
  // The test against "eh" makes such a key unequal even to itself, so these CIEs are not shared.
  return x->hash == y->hash && x->length == y->length && x->version == y->version &&
         x->personality_is_local == y->personality_is_local &&
         strcmp(x->augmentation, y->augmentation) == 0 && strcmp(x->augmentation, "eh") != 0 &&
         x->code_alignment == y->code_alignment && x->data_alignment == y->data_alignment &&
         x->return_register == y->return_register && x->aug_size == y->aug_size &&
         x->personality == y->personality && x->output_section == y->output_section &&
         x->personality_encoding == y->personality_encoding &&
         x->lsda_encoding == y->lsda_encoding && x->fde_encoding == y->fde_encoding &&
         x->insn_bytes <= kMaxInsns && x->insn_bytes == y->insn_bytes &&
         memcmp(x->insns, y->insns, x->insn_bytes) == 0;
}

// Hashes the raw bytes of one scalar. The key is fed in field by field and not as a whole, because
// the record pointer differs between otherwise equal keys and would keep them apart.
template <typename T>
uint32_t mix(uint32_t h, const T& v) {
  return buffer_mix_hash(&v, sizeof v, h);
}

// Whether the global entry H binds within the output.
bool binds_locally(kam_link_info* info, elf_link_hash_entry* h) {
  // A symbol without a section, an absolute one, or one defined in a shared library has no fixed
  // distance from the unwind data. An executable's own definitions can't be replaced at run time.
  // In a shared library that holds only for internal or hidden visibility (1 and 2) or for a
  // symbol made local.
  if (!elf_entry_defined(h) || h->base.def_section == nullptr) return false;
  if (kam_is_abs_section(h->base.def_section) || h->def_in_shared) return false;
  if (!kam_link_dll(info)) return true;
  const unsigned vis = elf_entry_visibility(h);
  return vis == 1 || vis == 2 || h->made_local;
}

// The CIE that a kept FDE of CIE record C ends up using.
eh_frame_record* merge_cie(kam* abfd, kam_link_info* info, asection* sec,
                           elf_reloc_walker* cookie, eh_frame_record* c) {
  // The removed flag doubles as "not handled yet". A kept CIE stands for itself, and one merged
  // earlier answers with its replacement. A fresh one is kept first and then looked up, so each
  // early return below leaves a valid, unshared CIE.
  if (!c->removed) return c;
  if (c->is_merged) return c->merged_with;
  c->removed = 0;
  c->holder = sec;
  eh_cie_key* key = c->key;
  // No key means a relocatable link, or a later pass after the keys were dropped. Sharing is then
  // no longer attempted.
  if (key == nullptr) return c;
  bool local_binding = false;
  if (key->personality_encoding != kOmit) {
    const uint64_t index = key->personality;
    // The field changes its meaning here, from a relocation index to an identity. The CIE is not
    // entered in the table if no identity can be worked out.
    key->personality = 0;
    const uint64_t nrel = cookie->relocs == nullptr ? 0 : cookie->relocs_end - cookie->relocs;
    if (index >= nrel) return c;
    const uint64_t sym = cookie->relocs[index].r_info >> cookie->sym_shift;
    // An index below local_count is not enough to call the symbol local; its binding has to say so
    // too. Other symbols are looked up among the global entries, after their index has been
    // checked against that range.
    if (sym >= cookie->local_count || cookie->local_syms == nullptr ||
        elf_st_bind(cookie->local_syms[sym].st_info) != STB_LOCAL) {
      if (sym < cookie->ext_sym_offset || sym >= cookie->sym_count ||
          cookie->sym_hashes == nullptr)
        return c;
      // Following indirect entries to the final one gives references from different files the same
      // pointer, and so the same identity.
      elf_link_hash_entry* h =
          elf_follow_links(elf_entry_of(cookie->sym_hashes[sym - cookie->ext_sym_offset]));
      if (h == nullptr) return c;
      key->personality = reinterpret_cast<uintptr_t>(h);
      local_binding = binds_locally(info, h);
    } else {
      asection* s = kam_elf_section_by_index(abfd, cookie->local_syms[sym].st_shndx);
      // When the symbol's section was dropped in favour of an equal one, the kept section decides
      // whether the personality routine is in the output.
      if (s != nullptr && kam_section_rare_of(s).kept_section != nullptr)
        s = kam_section_rare_of(s).kept_section;
      if (s == nullptr || s->output_section == nullptr) return c;
      // A local symbol is identified by its file and index: file 3 and symbol 7 give 0x300000007.
      // Such CIEs can match within one file only. The flag beside it keeps this number from being
      // taken for the address of a global entry.
      key->personality = (uint64_t{abfd->id} << 32) | static_cast<uint32_t>(sym);
      key->personality_is_local = 1;
      local_binding = true;
    }
    const elf_backend_data* bed = elf_backend_of(abfd);
    // An absolute pointer to a routine whose distance is fixed can become pc-relative and then
    // needs no dynamic relocation. Both flags are needed: the first changes the encoding byte and
    // the offset mapping, the second makes the writer rewrite the pointer.
    if (local_binding && kam_link_pic(info) && (key->personality_encoding & 0x70) == 0 &&
        (bed->eh_pcrel_ok == nullptr || bed->eh_pcrel_ok(abfd, info))) {
      c->personality_to_pcrel = 1;
      c->personality_pcrel = 1;
    }
  }
  key->output_section = sec->output_section;
  // Each field mixed in here is also compared by eh_cie_same, as equal keys must have equal
  // hashes. A new field that decides about merging has to be added to the comparison first.
  uint32_t h = 0;
  h = mix(h, key->length);
  h = mix(h, key->version);
  h = buffer_mix_hash(key->augmentation, strlen(key->augmentation) + 1, h);
  h = mix(h, key->code_alignment);
  h = mix(h, key->data_alignment);
  h = mix(h, key->return_register);
  h = mix(h, key->aug_size);
  h = mix(h, key->personality);
  h = mix(h, key->output_section);
  h = mix(h, key->personality_encoding);
  h = mix(h, key->lsda_encoding);
  h = mix(h, key->fde_encoding);
  h = mix(h, key->insn_bytes);
  h = buffer_mix_hash(key->insns, std::min<unsigned>(key->insn_bytes, kMaxInsns), h);
  key->hash = h;
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, true);
  if (hs == nullptr) return c;
  if (hs->cie_table == nullptr) {
    // The table owns heap copies of the keys and frees them with this callback. They are therefore
    // made with malloc and not taken from a file's memory.
    hs->cie_table = probe_table_create_quiet(1, eh_cie_stored_hash, eh_cie_same, free);
    if (hs->cie_table == nullptr) return c;
  }
  void** slot = probe_table_locate_hashed(hs->cie_table, key, h, PROBE_MAY_ADD);
  if (slot == nullptr) return c;
  // The first CIE of its kind: a copy of its key goes in, and the copy's record pointer leads
  // later duplicates to this CIE.
  if (*slot == nullptr) {
    auto* copy = static_cast<eh_cie_key*>(malloc(sizeof(eh_cie_key)));
    if (copy == nullptr) return c;
    *copy = *key;
    *slot = copy;
    return c;
  }
  eh_frame_record* kept = static_cast<eh_cie_key*>(*slot)->record;
  // From here on the duplicate takes no space in its section. The kept CIE may belong to another
  // input section, even of another file, which is why holder was recorded.
  c->removed = 1;
  c->is_merged = 1;
  c->merged_with = kept;
  // FDEs of the duplicate will now use the kept CIE, and their LSDA pointers are to be converted.
  // Its encoding byte has to change accordingly.
  if (c->lsda_to_pcrel) kept->lsda_to_pcrel = 1;
  return kept;
}

unsigned warned_fde_encodings = 0;  // over the whole run

}  // namespace

// Decides which records stay, merges their CIEs, and gives the kept records their new offsets. It
// can run again after sizes change. True means that the layout differs from the previous one;
// false is also the answer for an unparsed section or one whose contents could not be read.
bool _kam_elf_prune_eh_frame(kam* abfd, kam_link_info* info, asection* sec,
                             bool (*deleted)(kam_vma offset, void* cookie),
                             elf_reloc_walker* cookie, bool last_in_output) {
  eh_frame_section_state* st = state_of(sec);
  if (st == nullptr) return false;
  const unsigned addr_size = address_bytes(abfd, sec);
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, true);
  const bool pic = kam_link_pic(info);
  const bool linker_made = (sec->flags & KAM_SEC_LINKER_CREATED) && cookie->relocs == nullptr;
  kam_byte* contents = nullptr;
  for (uint32_t i = 0; i < st->count; i++) {
    eh_frame_record* r = &st->records[i];
    // A record of 4 bytes is a bare zero length, the terminator. It may stand only in the last
    // input of the output section; anywhere else it would make a reader stop before the following
    // inputs.
    if (r->size == 4 && !r->is_cie) {
      r->removed = !last_in_output;
      continue;
    }
    // CIEs are not judged by themselves: one survives when a kept FDE leads merge_cie to it. An
    // FDE without cie_ref has an empty range and stays removed.
    if (r->is_cie || r->cie_ref == nullptr) continue;
    bool keep;
    const unsigned w = fde_width(r, addr_size);
    // With no relocations there is no symbol to ask about, so the range stored in the contents
    // decides. It lies behind the start address, at offset + 8 + w, and a range of zero drops the
    // FDE. The contents are read once, for the first FDE that needs them.
    if (linker_made) {
      if (contents == nullptr && !kam_malloc_and_get_section(abfd, sec, &contents)) return false;
      const uint64_t at = uint64_t{r->offset} + 8 + w;
      keep = w != 0 && at + w <= (sec->rawsize ? sec->rawsize : sec->size) &&
             eh_read_sized_value(abfd, contents + at, w, (r->fde_encoding & 0x08) != 0) != 0;
    } else {
      const uint64_t nrel = cookie->relocs == nullptr ? 0 : cookie->relocs_end - cookie->relocs;
      if (r->first_reloc >= nrel) continue;
      // DELETED is asked about the relocation on the start address, that is, whether the code
      // described by this FDE has gone from the output. The cursor has to stand on that relocation
      // before the call.
      cookie->current = cookie->relocs + r->first_reloc;
      KAM_ASSERT(cookie->current->r_offset == uint64_t{r->offset} + 8);
      keep = !deleted(uint64_t{r->offset} + 8, cookie);
    }
    if (!keep) {
      r->removed = 1;
      continue;
    }
    // The table holds addresses: an FDE whose address is relative to the
    // text (unknown here), or in a position-independent output absolute or
    // aligned, leaves none to put in it.
    const unsigned application = r->fde_encoding & 0x70;
    if (application == 0x20 ||
        (pic && ((application == 0 && !r->fde_to_pcrel) || application == 0x50))) {
      if (hs != nullptr) hs->table_wanted = false;
      if (info->eh_frame_hdr_kind != 0) {
        // Ten sections' worth of messages at most are not the measure here, but FDEs: counter
        // values 0 to 9 print the full message, 10 prints the closing one, and at 11 the counter
        // stops and nothing more is printed.
        if (warned_fde_encodings < 10)
          _kam_report_error("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created",
                            abfd, sec);
        else if (warned_fde_encodings == 10)
          _kam_report_error(
              "further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
        if (warned_fde_encodings <= 10) warned_fde_encodings++;
      }
    }
    const bool was_removed = r->removed;
    r->removed = 0;
    // Counted only on the step from removed to kept, so that another pass over the same section
    // does not count the FDE twice. The header's size and its row array are both made from this
    // number.
    if (was_removed && hs != nullptr) hs->fde_count++;
    // From now on cie_ref names the CIE that will really be in the output, possibly one held by
    // another section.
    r->cie_ref = merge_cie(abfd, info, sec, cookie, r->cie_ref);
  }
  free(contents);
  // The first pass has settled the merging. With the keys gone, a later pass finds the kept CIEs
  // and does not compare them again.
  st->cie_keys = nullptr;
  for (uint32_t i = 0; i < st->count; i++) st->records[i].key = nullptr;

  // Layout.  A change is one against the previous pass (the first pass
  // compares with the input).
  const bool first = sec->rawsize == 0;
  bool changed = false;
  uint64_t off = 0;
  for (uint32_t i = 0; i < st->count; i++) {
    eh_frame_record* r = &st->records[i];
    if (r->removed) continue;
    // FDEs are aligned to their pointer width but to no less than 4. Any gap this leaves is added
    // to the length of the record before it when the section is written.
    uint64_t align;
    if (r->size == 4 && !r->is_cie)
      align = 4;
    else if (r->is_cie)
      align = r->personality_align8 ? 8 : 4;
    else
      align = std::max(4u, fde_width(r, addr_size));
    // Rounds up to a power of two: offset 45 with alignment 8 gives (45 + 7) & ~7 = 48.
    off = (off + align - 1) & ~(align - 1);
    if (off != (first ? r->offset : r->new_offset)) changed = true;
    r->new_offset = static_cast<uint32_t>(off);
    // The terminator is its 4 bytes. A CIE grows by a letter and a data byte for each insertion, 4
    // bytes when both 'z' and 'R' are added, and an FDE by the one length byte that a new 'z'
    // requires. The writer inserts exactly these amounts, so the two must be changed together.
    if (r->size == 4 && !r->is_cie)
      off += 4;
    else if (r->is_cie)
      off += r->size + 2u * (r->insert_aug_size + r->insert_fde_encoding);
    else
      off += r->size + r->insert_aug_size;
  }
  off = (off + 3) & ~uint64_t{3};
  // The input size is saved once, before the first new size replaces it. Later passes, the offset
  // mapping and the writer need it to know how much the input really holds.
  if (first) sec->rawsize = sec->size;
  if (off != sec->size) changed = true;
  sec->size = off;
  return changed;
}

// Returns what must be added to an offset in the input section to reach the matching place in the
// output, relative to this section. Callers need the layout to be finished. Sections without state
// don't change, so the answer is 0.
int64_t eh_shift_offset(kam_vma offset, asection* sec) {
  eh_frame_section_state* st = state_of(sec);
  if (st == nullptr) return 0;
  eh_frame_record* r = record_at(st, offset);
  if (r == nullptr) return 0;
  if (r->removed) {
    // A merged CIE leads to its replacement, which may be in another section, so both output
    // offsets come in. With offset 0x40 in a section at 0x300 and the kept CIE at 0 in a holder at
    // 0x100, the result is 0x100 - 0x40 - 0x300 = -0x240.
    if (r->is_cie && r->is_merged && r->merged_with != nullptr &&
        r->merged_with->holder != nullptr)
      return static_cast<int64_t>(r->merged_with->new_offset +
                                  r->merged_with->holder->output_offset - offset -
                                  sec->output_offset);
    // An offset in any other removed record moves to the start of the next kept record, or to the
    // end of the section when none follows.
    for (eh_frame_record* n = r + 1; n < st->records + st->count; n++)
      if (!n->removed) return static_cast<int64_t>(n->new_offset) - static_cast<int64_t>(offset);
    return static_cast<int64_t>(sec->size) - static_cast<int64_t>(offset);
  }
  int64_t delta = static_cast<int64_t>(r->new_offset) - static_cast<int64_t>(r->offset);
  const uint64_t into = offset - r->offset;
  if (r->is_cie) {
    const unsigned extra = r->insert_aug_size + r->insert_fde_encoding;
    if (extra != 0) {
      // The string starts 9 bytes into a CIE, after the length, the id and the version. An offset
      // past the old string moves by the inserted letters, and one past the augmentation data by
      // the inserted data bytes as well. With both insertions extra is 2, so the far end moves by
      // 4.
      if (into > 9u + r->aug_text_bytes) delta += extra;
      if (into > 9u + r->aug_text_bytes + r->aug_data_bytes) delta += extra;
    }
  } else if (r->insert_aug_size) {
    const unsigned w = fde_width(r, address_bytes(sec->owner, sec));
    // The length byte goes right after the address range.
    if (into >= 8u + 2 * w) delta += 1;
  }
  return delta;
}

// Callback for a walk over the link's symbols; true lets the walk go on. It reads def_value as an
// input offset and replaces it with the edited one, so it must be applied to a symbol once. A
// second call would shift an offset that has already moved.
bool eh_adjust_symbol_value(kam_link_hash_entry* bh, void*) {
  if (bh->type != link_sym_defined && bh->type != link_sym_weak_defined) return true;
  asection* s = bh->def_section;
  if (s == nullptr || state_of(s) == nullptr) return true;
  bh->def_value += static_cast<kam_vma>(eh_shift_offset(bh->def_value, s));
  return true;
}

// ---------------------------------------------------------------------------
// Output: offset mapping and writing.

namespace {

// Bytes inserted into a kept record.
unsigned inserted_bytes(const eh_frame_record* r) {
  // Must agree with what the layout in _kam_elf_prune_eh_frame adds to a record.
  if (r->is_cie) return 2u * (r->insert_aug_size + r->insert_fde_encoding);
  return r->insert_aug_size;
}

}  // namespace

// Tells the relocation code where a field ends up. Two results are not offsets: all ones means
// that the record is gone, and one less means that the field becomes pc-relative, so its value is
// final at link time and no dynamic relocation is wanted.
kam_vma _kam_elf_eh_frame_map_offset(kam*, kam_link_info*, asection* sec, kam_vma offset) {
  eh_frame_section_state* st = state_of(sec);
  if (st == nullptr) return offset;
  const kam_size_type raw = sec->rawsize != 0 ? sec->rawsize : sec->size;
  // Offsets at or beyond the input's end keep their distance from the end: with 100 bytes in and
  // 80 out, offset 100 maps to 80.
  if (offset >= raw) return offset - raw + sec->size;
  eh_frame_record* r = record_at(st, offset);
  if (r == nullptr) {
    KAM_ASSERT(false);
    return ~kam_vma{0};
  }
  if (r->removed) return ~kam_vma{0};
  const kam_vma converted = ~kam_vma{0} - 1;
  // The recorded positions of the personality, LSDA and set_loc fields are counted from here,
  // behind the length and the id.
  const kam_vma at8 = kam_vma{r->offset} + 8;
  if (r->is_cie) {
    // The relocation of a converted personality pointer. Other fields of a CIE fall through to the
    // plain mapping below.
    if (r->personality_to_pcrel && offset == at8 + r->personality_at) return converted;
  } else {
    // The converted fields of an FDE: its start address, its LSDA pointer, and the operands of
    // DW_CFA_set_loc, whose list holds its count in element 0.
    if (r->fde_to_pcrel && offset == at8) return converted;
    if (r->cie_ref != nullptr && r->cie_ref->lsda_to_pcrel && offset == at8 + r->lsda_at)
      return converted;
    if (r->fde_to_pcrel && r->set_loc_list != nullptr)
      for (uint32_t k = 1; k <= r->set_loc_list[0]; k++)
        if (offset == at8 + r->set_loc_list[k]) return converted;
  }
  // Moves the offset with its record and past the inserted bytes. A personality pointer lies
  // behind both insertions of its CIE, since new letters and new data go in front of the existing
  // ones.
  return offset + r->new_offset - r->offset + inserted_bytes(r);
}

// CONTENTS arrives in the input layout with relocations already applied for the old positions. The
// kept records are moved to their new offsets, then lengths, CIE pointers and position-dependent
// pointers are corrected, and rows for the lookup table are collected on the way. The header has
// to be written after the .eh_frame sections, because it uses these rows.
bool _kam_elf_emit_eh_frame(kam* obfd, kam_link_info* info, asection* sec, kam_byte* contents) {
  eh_frame_section_state* st = state_of(sec);
  kam* abfd = sec->owner;
  if (st == nullptr)
    return kam_put_section_data(obfd, sec->output_section, contents,
                                static_cast<file_ptr>(sec->output_offset), sec->size);
  const unsigned addr_size = address_bytes(abfd, sec);
  if (addr_size == 0) {
    KAM_ASSERT(false);
    return kam_put_section_data(obfd, sec->output_section, contents,
                                static_cast<file_ptr>(sec->output_offset), sec->size);
  }
  const bool relocatable = kam_link_relocatable(info);
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, false);
  // The row array is made when the first section is written, with room for each FDE counted as
  // kept. If there is no memory for it the link goes on, and the header comes out without a table.
  if (hs != nullptr && hs->table_wanted && hs->rows == nullptr && hs->fde_count != 0 &&
      !relocatable) {
    hs->rows = static_cast<eh_frame_hdr_row*>(calloc(hs->fde_count, sizeof(eh_frame_hdr_row)));
    hs->rows_allocated = hs->rows != nullptr ? hs->fde_count : 0;
    hs->is_compact = false;
  }
  const kam_size_type raw = sec->rawsize != 0 ? sec->rawsize : sec->size;
  // The records move within one buffer as large as the larger size.
  kam_byte* buf = contents;
  kam_byte* grown = nullptr;
  // Insertions and alignment can outweigh the records that were dropped. CONTENTS holds only the
  // input size, so a larger result needs its own buffer.
  if (sec->size > raw) {
    grown = static_cast<kam_byte*>(calloc(1, sec->size));
    if (grown == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    memcpy(grown, contents, raw);
    buf = grown;
  }
  eh_frame_record* const first = st->records;
  eh_frame_record* const last = st->records + st->count;
  // Records that move up are handled from the last to the first, then those that move down from
  // the first to the last. In the opposite order a record could overwrite a neighbour that has not
  // been moved yet. The sizes are those of the input; gaps for inserted bytes are opened later,
  // within the new place.
  for (eh_frame_record* r = last; r-- > first;)
    if (!r->removed && r->new_offset > r->offset)
      memmove(buf + r->new_offset, buf + r->offset, r->size);
  for (eh_frame_record* r = first; r < last; r++)
    if (!r->removed && r->new_offset < r->offset)
      memmove(buf + r->new_offset, buf + r->offset, r->size);

  const asection* os = sec->output_section;
  // The run-time address of the section's first byte. Adding a position in the buffer gives the
  // address that a pc-relative field is measured from.
  const kam_vma sec_addr = os->vma + sec->output_offset;
  const kam_format_vector* v = abfd->target;
  // Backwards, so that the start of the next kept record is at hand.
  uint64_t next = sec->size;
  for (eh_frame_record* r = last; r-- > first; next = r->removed ? next : r->new_offset) {
    if (r->removed) continue;
    if (r->size == 4 && !r->is_cie) {
      KAM_ASSERT(r + 1 == last);
      continue;
    }
    // The record reaches up to the next kept one, so alignment gaps become part of it. With a
    // start at 24, the next record at 48 and 21 bytes of data, the length word becomes 20 and the
    // 3 remaining bytes are zero, which is the nop instruction.
    const uint64_t new_len = next - r->new_offset;
    kam_byte* e = buf + r->new_offset;
    v->data_store32(new_len - 4, e);
    if (new_len > r->size) memset(e + r->size, 0, new_len - r->size);
    const unsigned w = encoding_width(r->fde_encoding, addr_size);

    if (r->is_cie) {
      // Nothing in the CIE depends on its position or encoding, so the moved bytes can stay. An
      // inserted 'R' comes together with fde_to_pcrel and is therefore not missed by this test.
      if (!(r->fde_to_pcrel || r->lsda_to_pcrel || r->personality_pcrel)) continue;
      // Walk to the augmentation string.
      kam_byte* p = e + 8;
      kam_byte* const end = e + new_len;
      const kam_byte version = *p++;
      char* aug = reinterpret_cast<char*>(p);
      p += strlen(aug) + 1;
      const kam_byte* q = p;
      uint64_t skip;
      int64_t sskip;
      if (!eh_read_uleb_bounded(&q, end, &skip) || !eh_read_sleb_bounded(&q, end, &sskip)) {
        KAM_ASSERT(false);
        continue;
      }
      if (version == 1) {
        q++;
      } else if (!eh_read_uleb_bounded(&q, end, &skip)) {
        KAM_ASSERT(false);
        continue;
      }
      p = const_cast<kam_byte*>(q);
      // One letter and one data byte go with each insertion, so the same number serves for both.
      const unsigned extra_string = r->insert_aug_size + r->insert_fde_encoding;
      const unsigned extra_data = extra_string;
      if (*aug == 'z') {
        // The one-byte augmentation length grows by the inserted data.
        *p++ += static_cast<kam_byte>(extra_data);
        aug++;
      }
      if (extra_string != 0) {
        // Open gaps: the data moves by string + data bytes, the rest of the
        // string by the string bytes.
        const uint64_t tail = r->size - static_cast<uint64_t>(p - e);
        memmove(p + extra_string + extra_data, p, tail);
        kam_byte* rest = reinterpret_cast<kam_byte*>(aug);
        memmove(rest + extra_string, rest, static_cast<uint64_t>(p - rest));
        p += extra_string;
        char* ins = aug;
        aug += extra_string;
        kam_byte* data = p;
        // The new length counts the data bytes that follow it, so it leaves itself out: with 'z'
        // and 'R' added, extra_data is 2 and the byte is 1.
        if (r->insert_aug_size) {
          *ins++ = 'z';
          *data++ = static_cast<kam_byte>(extra_data - 1);
        }
        // The new letter goes right behind 'z', and its data byte is the pc-relative form of a
        // plain pointer: 0x1b for 4-byte addresses and 0x1c for 8-byte ones.
        if (r->insert_fde_encoding) {
          *ins++ = 'R';
          *data++ = pcrel_encoding(0, addr_size);
        }
        p = data;
      }
      bool stop = false;
      // Walks the letters that were in the input together with their data, as parse_cie did.
      // Inserted letters are already behind aug and p, so their finished bytes are not converted
      // again.
      for (; !stop && *aug != 0 && p < end; aug++) {
        switch (*aug) {
          case 'L':
            if (r->lsda_to_pcrel) *p = pcrel_encoding(*p, addr_size);
            p++;
            break;
          case 'R':
            if (r->fde_to_pcrel) *p = pcrel_encoding(*p, addr_size);
            p++;
            break;
          case 'S':
          case 'B':
            break;
          case 'P': {
            if (r->personality_to_pcrel) *p = pcrel_encoding(*p, addr_size);
            const kam_byte enc = *p++;
            const unsigned pw = encoding_width(enc, addr_size);
            if (pw == 0) {
              KAM_ASSERT(false);
              stop = true;
              break;
            }
            // The padding is counted from the start of the section, as in the parser. It comes out
            // the same because the layout kept the CIE's alignment.
            if ((enc & 0x70) == 0x50) {
              const uint64_t at = static_cast<uint64_t>(p - buf);
              p = buf + ((at + pw - 1) & ~uint64_t{pw - 1});
            }
            // A converted pointer holds the routine's absolute address, from which the field's own
            // address is taken. One that was pc-relative before is corrected by the distance the
            // field moved, including the inserted letters and data: a CIE going from 64 to 40
            // without insertions adds 24.
            if (r->personality_pcrel && p + pw <= end) {
              uint64_t val = eh_read_sized_value(abfd, p, pw, (enc & 0x08) != 0);
              if (r->personality_to_pcrel)
                val -= sec_addr + static_cast<uint64_t>(p - buf);
              else
                val += uint64_t{r->offset} - r->new_offset - 2 * extra_string;
              write_value(abfd, p, pw, val);
            }
            p += pw;
            break;
          }
          default:
            KAM_ASSERT(false);
            stop = true;
            break;
        }
      }
      continue;
    }

    // An FDE: its CIE pointer first.
    eh_frame_record* cie = r->cie_ref;
    // The CIE pointer is the distance back from this field to the CIE, and both ends are taken as
    // offsets in the output section because the CIE may sit in another input. An FDE at 0x20 in a
    // section at 0x100 with its CIE at the very start gets 0x124.
    if (cie != nullptr && cie->holder != nullptr) {
      const uint64_t here = uint64_t{r->new_offset} + sec->output_offset + 4;
      const uint64_t there = uint64_t{cie->new_offset} + cie->holder->output_offset;
      v->data_store32(here - there, e + 4);
    }
    // In a relocatable output the pointers are left to the relocations that go with it.
    if (relocatable || w == 0) continue;
    kam_byte* loc = e + 8;
    uint64_t value = eh_read_sized_value(abfd, loc, w, (r->fde_encoding & 0x08) != 0);
    // A start of zero is left as it is and gets no row. The number of rows then falls short of
    // fde_count, and the header is written without a table.
    if (value != 0) {
      // Two results are worked out side by side: address is the absolute start for the lookup
      // table, value is what goes back into the field.
      uint64_t address = value;
      switch (r->fde_encoding & 0x70) {
        case 0x20:
          KAM_ASSERT(hs == nullptr || hs->rows == nullptr);
          break;
        case 0x30: {
          _kam_report_error("DW_EH_PE_datarel unspecified for this architecture");
          elf_link_table* table = elf_link_table_of(info);
          elf_link_hash_entry* got = table != nullptr ? table->got_symbol : nullptr;
          if (got != nullptr && elf_entry_defined(got) && got->base.def_section != nullptr &&
              got->base.def_section->output_section != nullptr)
            address += got->base.def_value + got->base.def_section->output_offset +
                       got->base.def_section->output_section->vma;
          break;
        }
        // The relocated value is still relative to the old position. With the section at 0x1000, a
        // move from 64 to 40 and a value of 0x500, the code is at 0x500 + 0x1000 + 72 = 0x1548.
        // The field becomes 0x500 + 24 = 0x518, and from its new place at 0x1030 that reaches
        // 0x1548 again.
        case 0x10:
          address = value + sec_addr + r->offset + 8;
          value += uint64_t{r->offset} - r->new_offset;
          break;
        default:
          break;
      }
      // A converted field held the absolute address until now, so it is enough to subtract the
      // field's new address. This comes after address was taken, which must remain absolute.
      if (r->fde_to_pcrel) value -= sec_addr + r->new_offset + 8;
      write_value(abfd, loc, w, value);
      if (hs != nullptr && hs->rows != nullptr && hs->row_count < hs->rows_allocated) {
        eh_frame_hdr_row& row = hs->rows[hs->row_count++];
        // A signed 4-byte read may have filled the upper half with ones. The mask keeps 32-bit
        // addresses comparable when the rows are sorted.
        row.initial_loc = addr_size == 4 ? (address & 0xffffffff) : address;
        row.range = eh_read_sized_value(abfd, loc + w, w, false);
        row.fde_address = sec_addr + r->new_offset;
      }
    }
    const kam_byte lsda_enc = r->lsda_encoding;
    const bool lsda_converted = cie != nullptr && cie->lsda_to_pcrel;
    // An LSDA pointer that was pc-relative before is corrected for the move, and a converted one
    // is measured from its own address. A zero means that the function has no LSDA and must stay
    // zero.
    if (lsda_enc != kOmit && ((lsda_enc & 0x70) == 0x10 || lsda_converted)) {
      const unsigned lw = encoding_width(lsda_enc, addr_size);
      kam_byte* lp = loc + r->lsda_at;
      if (lw != 0 && lp + lw <= e + new_len) {
        uint64_t lv = eh_read_sized_value(abfd, lp, lw, (lsda_enc & 0x08) != 0);
        if (lv != 0) {
          if ((lsda_enc & 0x70) == 0x10)
            lv += uint64_t{r->offset} - r->new_offset;
          else if (lsda_converted)
            lv -= sec_addr + static_cast<uint64_t>(lp - buf);
          write_value(abfd, lp, lw, lv);
        }
      }
    } else if (r->insert_aug_size) {
      // The zero augmentation length that "z" now asks for.
      kam_byte* at = loc + 2 * w;
      // The instructions behind the two address fields move up by one byte to make room. An FDE
      // whose CIE is given a new 'z' had an empty augmentation string, so it has no LSDA pointer
      // and does not take the branch above.
      const uint64_t tail = r->size - (8 + 2 * uint64_t{w});
      if (at + 1 + tail <= e + new_len) {
        memmove(at + 1, at, tail);
        *at = 0;
      }
    }
    // This has to follow the insertion above, because the operands have moved up by the length
    // byte and are looked up at their final place. Their values are corrected in the same way as
    // the start address.
    if (r->set_loc_list != nullptr) {
      for (uint32_t k = 1; k <= r->set_loc_list[0]; k++) {
        kam_byte* op = loc + r->set_loc_list[k] + r->insert_aug_size;
        if (op + w > e + new_len) continue;
        uint64_t sv = eh_read_sized_value(abfd, op, w, (r->fde_encoding & 0x08) != 0);
        if (sv == 0) continue;
        if ((r->fde_encoding & 0x70) == 0x10)
          sv += uint64_t{r->offset} + 8 - (uint64_t{r->new_offset} + 8 + r->insert_aug_size);
        if (r->fde_to_pcrel) sv -= sec_addr + static_cast<uint64_t>(op - buf);
        write_value(abfd, op, w, sv);
      }
    }
  }
  // The output gets sec->size bytes: when the section shrank, whatever is left in the buffer
  // behind them is not written.
  const bool ok = kam_put_section_data(obfd, sec->output_section, buf,
                                       static_cast<file_ptr>(sec->output_offset), sec->size);
  free(grown);
  return ok;
}

// ---------------------------------------------------------------------------
// .eh_frame_hdr.

bool _kam_elf_record_eh_frame_hdr_section(kam_link_info* info, asection* sec) {
  // Creates the state when needed, so the header section can be recorded before any .eh_frame has
  // been scanned.
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, true);
  if (hs == nullptr) return false;
  hs->hdr_section = sec;
  return true;
}

// Null when the link has no ELF table, when no header was recorded, or after
// _kam_elf_prepare_eh_frame_hdr took the header out.
asection* _kam_elf_eh_frame_hdr_section(kam_link_info* info) {
  if (info == nullptr || elf_link_table_of(info) == nullptr) return nullptr;
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, false);
  return hs != nullptr ? hs->hdr_section : nullptr;
}

bool _kam_elf_inputs_have_eh_frame(kam_link_info* info) {
  // Looks for an input section mapped to the output's .eh_frame with more than 8 bytes. Anything
  // smaller has no room for an FDE's addresses, so a header would have nothing to describe.
  asection* os = info->output != nullptr ? kam_find_section(info->output, ".eh_frame") : nullptr;
  if (os == nullptr) return false;
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data))
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if (s->output_section == os && s->size > 8) return true;
  return false;
}

bool _kam_elf_prepare_eh_frame_hdr(kam_link_info* info) {
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, false);
  if (hs == nullptr || hs->hdr_section == nullptr || hs->prepared) return true;
  hs->prepared = true;
  asection* sec = hs->hdr_section;
  const unsigned kind = info->eh_frame_hdr_kind;
  // Kind 1 needs .eh_frame input and kind 2 needs .eh_frame_entry input; kind 0 asks for no
  // header. Taking the section out also clears hdr_section, which makes the sizing and writing
  // steps pass over it.
  if (sec->output_section == nullptr || kam_is_abs_section(sec->output_section) || kind == 0 ||
      (kind == 1 && !_kam_elf_inputs_have_eh_frame(info)) ||
      (kind == 2 && !eh_has_entry_sections(info))) {
    sec->flags |= KAM_SEC_EXCLUDE;
    hs->hdr_section = nullptr;
    return true;
  }
  // The symbol marks the start of the header. It is given hidden visibility and handed to the
  // backend to be made local, so that it is not visible outside the output.
  kam_link_hash_entry* bh = nullptr;
  if (!_kam_generic_link_add_one_symbol(info, sec->owner, "__GNU_EH_FRAME_HDR", KAM_SYM_LOCAL, sec,
                                        0, nullptr, false, false, &bh))
    return false;
  elf_link_hash_entry* h = elf_entry_of(bh);
  h->def_in_regular = 1;
  h->sym_other = static_cast<uint8_t>((h->sym_other & ~3u) | 2u);  // STV_HIDDEN
  const elf_backend_data* bed = elf_backend_of(info->output);
  if (bed->make_symbol_local != nullptr) bed->make_symbol_local(info, bh, true);
  if (kind == 1) hs->table_wanted = true;
  // A first size keeps the output section until the discard pass sizes it.
  if (sec->size == 0) sec->size = 8;
  return true;
}

// Sizes the header from the number of kept FDEs, so the pruning pass must have run. The CIE table
// is no longer needed after that and is freed here. False means that there is no header to size.
bool _kam_elf_size_eh_frame_hdr(kam_link_info* info) {
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, false);
  if (hs == nullptr) return false;
  if (!hs->is_compact && hs->cie_table != nullptr) {
    probe_table_destroy(hs->cie_table);
    hs->cie_table = nullptr;
  }
  if (info->eh_frame_hdr_kind == 0 || kam_link_relocatable(info) || hs->hdr_section == nullptr)
    return false;
  // Four encoding bytes and the pointer to .eh_frame make 8. A table adds a 4-byte count and 8
  // bytes for each FDE: three FDEs need 12 + 24 = 36 bytes.
  const uint64_t size = hs->is_compact ? 8
                        : hs->table_wanted ? 12 + 8 * uint64_t{hs->fde_count}
                                           : 8;
  hs->hdr_section->size = size;
  return true;
}

namespace {

// Sorts by start address, as the reader of the table uses binary search. The range breaks ties so
// that the order does not depend on how qsort treats equal rows.
int eh_hdr_entry_compare(const void* a, const void* b) {
  const auto* x = static_cast<const eh_frame_hdr_row*>(a);
  const auto* y = static_cast<const eh_frame_hdr_row*>(b);
  if (x->initial_loc != y->initial_loc) return x->initial_loc < y->initial_loc ? -1 : 1;
  if (x->range != y->range) return x->range < y->range ? -1 : 1;
  return 0;
}

}  // namespace

namespace {
bool write_compact_eh_frame_hdr(kam* obfd, kam_link_info* info, eh_frame_hdr_state* hs);
}  // namespace

// Writes the header after the .eh_frame sections have delivered their rows. Having no header
// section, a discarded one or no requested kind counts as success with nothing written. The row
// array is used up here and freed.
bool _kam_elf_emit_eh_frame_hdr(kam* obfd, kam_link_info* info) {
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, false);
  if (hs == nullptr || hs->hdr_section == nullptr) return true;
  if (info->eh_frame_hdr_kind == 2) return write_compact_eh_frame_hdr(obfd, info, hs);
  if (info->eh_frame_hdr_kind != 1) return true;
  asection* sec = hs->hdr_section;
  asection* os = sec->output_section;
  if (os == nullptr || kam_is_abs_section(os)) return true;
  // The table is written only if each counted FDE has delivered its row. With a row missing, a
  // lookup would silently fail to find that FDE, so the header then says that there is no table.
  const bool table = hs->rows != nullptr && hs->row_count == hs->fde_count;
  const uint64_t need = table ? 12 + 8 * uint64_t{hs->fde_count} : 8;
  // The section was sized for a table that may not have come: the rest of
  // it is written as zeros.
  const uint64_t size = std::max<uint64_t>(need, sec->size);
  auto* buf = static_cast<kam_byte*>(calloc(1, size));
  if (buf == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  asection* eh = kam_find_section(obfd, ".eh_frame");
  if (eh == nullptr) {
    free(buf);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  const elf_backend_data* bed = elf_backend_of(obfd);
  const auto encode =
      bed->eh_encode_address != nullptr ? bed->eh_encode_address : _kam_elf_eh_frame_pcrel_encoding;
  kam_vma ptr = 0;
  // Version 1, then the encodings of the .eh_frame pointer, the count and the table. 0x03 is an
  // unsigned 4-byte number and 0x3b a signed 4-byte distance from the header. The two kOmit bytes
  // announce that count and table are absent.
  buf[0] = 1;
  buf[1] = encode(obfd, info, eh, 0, sec, 4, &ptr);
  buf[2] = table ? 0x03 : kOmit;
  buf[3] = table ? 0x3b : kOmit;
  const kam_format_vector* v = obfd->target;
  v->data_store32(ptr, buf + 4);
  bool overflow = false, overlap = false;
  if (table && need <= sec->size) {
    v->data_store32(hs->fde_count, buf + 8);
    qsort(hs->rows, hs->row_count, sizeof(eh_frame_hdr_row), eh_hdr_entry_compare);
    const kam_vma base = os->vma;
    const bool elf64 = elf_backend_of(obfd)->class_info->elf_class == 2;
    for (uint32_t i = 0; i < hs->row_count; i++) {
      const eh_frame_hdr_row& row = hs->rows[i];
      // Both columns are stored as 32-bit distances from the start of the output section, so the
      // table needs no relocation.
      const kam_vma a = row.initial_loc - base;
      const kam_vma f = row.fde_address - base;
      const int64_t a32 = static_cast<int32_t>(static_cast<uint32_t>(a));
      const int64_t f32 = static_cast<int32_t>(static_cast<uint32_t>(f));
      // In a 64-bit output the distance has to survive being cut to 32 bits and sign-extended:
      // 0x80000000 comes back as -0x80000000 and counts as overflow. In a 32-bit output the
      // addition wraps anyway and the test is not needed.
      if (elf64 && (static_cast<kam_vma>(a32) != a || static_cast<kam_vma>(f32) != f))
        overflow = true;
      v->data_store32(a, buf + 12 + 8 * uint64_t{i});
      v->data_store32(f, buf + 16 + 8 * uint64_t{i});
      // The rows are sorted, so comparing each with the one before is enough to find an overlap: a
      // row at 0x1030 after one at 0x1000 with range 0x40 is reported.
      if (i != 0 && row.initial_loc < hs->rows[i - 1].initial_loc + hs->rows[i - 1].range)
        overlap = true;
    }
  }
  if (overflow) _kam_report_error(".eh_frame_hdr entry overflow");
  if (overlap) _kam_report_error(".eh_frame_hdr refers to overlapping FDEs");
  bool ok = kam_put_section_data(obfd, os, buf, static_cast<file_ptr>(sec->output_offset),
                                 sec->size);
  free(buf);
  free(hs->rows);
  hs->rows = nullptr;
  hs->rows_allocated = 0;
  // The bytes have been written by now, but the link is made to fail, because a lookup in such a
  // table could find the wrong FDE or none.
  if (overflow || overlap) {
    kam_set_error(KAM_E_BAD_VALUE);
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// The compact .eh_frame_hdr.  Each .eh_frame_entry input is a table of
// 8-byte entries {start of a code range relative to the entry, unwind
// data} for one code section.  The inputs are placed after the header in
// the order of their code sections, and a cannot-unwind entry follows each
// one whose code is not followed directly by the next one's, and the last.

namespace {

// For a section noted as an .eh_frame_entry the info slot holds its code section. Other sections
// keep something else there, so this must be asked only after _kam_elf_note_eh_frame_entry has
// accepted the section.
asection* entry_code_section(const asection* sec) {
  const elf_section_record* sd = elf_section_of(sec);
  return sd != nullptr ? static_cast<asection*>(elf_section_info_of(sd)) : nullptr;
}

// A section that is not mapped contributes just its offset.
kam_vma output_address(const asection* sec) {
  const asection* os = sec->output_section;
  return (os != nullptr ? os->vma : 0) + sec->output_offset;
}

// Compares 15 characters, the full length of the prefix, so names with a suffix behind it match
// too.
bool is_entry_name(const char* name) { return strncmp(name, ".eh_frame_entry", 15) == 0; }

// A section that has left the link: mapped to the absolute section (and not
// a merged or symbols-only one), or excluded before it was mapped.
bool code_discarded(const asection* s) {
  if (kam_is_abs_section(s)) return false;
  const uint32_t kind = s->section_state.info_kind;
  if (kind == KAM_SEC_INFO_MERGE || kind == KAM_SEC_INFO_JUST_SYMS) return false;
  if (s->output_section != nullptr) return kam_is_abs_section(s->output_section);
  return (s->flags & KAM_SEC_EXCLUDE) != 0;
}

int eh_entry_compare_text_addr(const void* a, const void* b) {
  // Orders by the address of the code and not by that of the entry section, because the finished
  // table is searched by code address.
  const kam_vma x = output_address(entry_code_section(*static_cast<asection* const*>(a)));
  const kam_vma y = output_address(entry_code_section(*static_cast<asection* const*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

bool fail_bad_value() {
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

bool write_compact_eh_frame_hdr(kam* obfd, kam_link_info* info, eh_frame_hdr_state* hs) {
  asection* sec = hs->hdr_section;
  asection* os = sec->output_section;
  if (os == nullptr || kam_is_abs_section(os)) return true;
  // The compact header has a fixed size; its entries come from the input sections placed behind
  // it.
  if (sec->size != 8) KAM_ABORT();
  const elf_backend_data* bed = elf_backend_of(obfd);
  kam_byte contents[8] = {};
  contents[0] = 2;
  KAM_ASSERT(bed->compact_eh_encoding != nullptr);
  if (bed->compact_eh_encoding != nullptr)
    contents[1] = static_cast<kam_byte>(bed->compact_eh_encoding(info));
  // The header's own 8 bytes are taken off and the rest is counted in 8-byte entries: an output
  // section of 40 bytes has 4. Added cannot-unwind entries are part of the section's size and so
  // are included.
  const uint64_t table = os->size > 8 ? (os->size - 8) / 8 : 0;
  obfd->target->data_store32(table, contents + 4);
  return kam_put_section_data(obfd, os, contents, static_cast<file_ptr>(sec->output_offset), 8);
}

}  // namespace

// Shared libraries are passed over, as are sections already mapped to the absolute section. The
// test of the names seen in a file avoids walking the sections of files that have none.
bool eh_has_entry_sections(kam_link_info* info) {
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (!kam_file_section_names_seen(f, KAM_NAMES_EH_FRAME) || (f->file_flags & KAM_FILE_DYNAMIC))
      continue;
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if (is_entry_name(s->name) && !(s->output_section != nullptr && kam_is_abs_section(s->output_section)))
        return true;
  }
  return false;
}

// Ties an entry section to the code it describes and adds it to the list that is sorted later.
// Empty, discarded or already used sections are accepted without being recorded. False means that
// the code section could not be determined or that memory ran out, and it stops the collection.
bool _kam_elf_note_eh_frame_entry(kam_link_info* info, asection* sec, elf_reloc_walker* cookie) {
  if (sec->size == 0 || sec->section_state.info_kind != KAM_SEC_INFO_NONE ||
      (sec->output_section != nullptr && kam_is_abs_section(sec->output_section)))
    return true;
  if (cookie->relocs == nullptr || cookie->relocs == cookie->relocs_end) return false;
  // The first relocation belongs to the first entry's code address, so its symbol leads to the
  // code section. Symbol index 0 names nothing.
  const uint64_t index = cookie->relocs[0].r_info >> cookie->sym_shift;
  if (index == 0) return false;
  asection* code = _kam_elf_reloc_symbol_section(cookie, index, false);
  elf_section_record* sd = elf_section_of(sec);
  elf_section_record* cd = code != nullptr ? elf_section_of(code) : nullptr;
  if (cd == nullptr || sd == nullptr) return false;
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, true);
  if (hs == nullptr) return false;
  elf_section_extra* cx = elf_section_extra_for(code);
  void** slot = elf_section_info_slot(sec);
  if (cx == nullptr || slot == nullptr) return false;
  // The link is kept in both directions: the code section learns its entry section here, and the
  // entry section's slot receives the code section below.
  cx->eh_frame_entry = sec;
  // A table for code that has left the link must leave as well. The section is still recorded, and
  // _kam_elf_finish_eh_frame_scan sorts it out by this flag.
  if (code_discarded(code)) sec->flags |= KAM_SEC_EXCLUDE;
  sec->section_state.info_kind = KAM_SEC_INFO_EH_FRAME_ENTRY;
  *slot = code;
  // In the compact form row_count counts these sections, while in the other form it counts rows of
  // addresses. The array grows from 2 to 4 to 8 and so on, and is_compact is set with the first
  // allocation.
  if (hs->row_count == hs->entries_allocated) {
    const uint32_t grown = hs->entries_allocated == 0 ? 2 : hs->entries_allocated * 2;
    auto* e = static_cast<asection**>(realloc(hs->entries, sizeof(asection*) * uint64_t{grown}));
    KAM_ASSERT(e != nullptr);
    if (e == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    hs->entries = e;
    hs->entries_allocated = grown;
    hs->is_compact = true;
  }
  hs->entries[hs->row_count++] = sec;
  return true;
}

bool kam_elf_collect_eh_frame_entries(kam*, kam_link_info* info) {
  elf_gc_symbol_cache* cache = elf_gc_symbol_cache_new();
  // Frees the cache on each way out of the function, including the early returns on failure.
  struct release {
    elf_gc_symbol_cache* c;
    ~release() { elf_gc_symbol_cache_free(c); }
  } release_cache{cache};
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    // A shared library's tables describe its own code, not the output's.
    if (!kam_is_elf(f) || elf_object_of(f) == nullptr || (f->file_flags & KAM_FILE_DYNAMIC) ||
        f->sections == nullptr ||
        f->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS ||
        !kam_file_section_names_seen(f, KAM_NAMES_EH_FRAME))
      continue;
    // Most files have none: their symbols are not read.
    bool any = false;
    for (asection* s = f->sections; s != nullptr && !any; s = s->next) any = is_entry_name(s->name);
    if (!any) continue;
    elf_reloc_walker cookie{};
    if (!elf_cookie_load_symbols(&cookie, info, f, cache)) return false;
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      if (!is_entry_name(s->name)) continue;
      // The symbols were loaded once for the file and are shared by this copy. Each section adds
      // its own relocations to a copy, which are closed again before the result is tested, so a
      // failure does not leave them open.
      elf_reloc_walker c = cookie;
      // A section whose relocations cannot be read is passed over.
      if (!elf_gc_open_reloc_cookie(&c, info, s, cache)) continue;
      const bool ok = _kam_elf_note_eh_frame_entry(info, s, &c);
      elf_gc_close_reloc_cookie(&c);
      if (!ok) return false;
    }
  }
  return true;
}

// Prepares the compact table once the code sections have their addresses: it drops entries that
// left the link, sorts the others by code address and sets their sizes. The sizes decide where the
// stop entries go, and _kam_elf_fixup_eh_frame_hdr then turns them into offsets.
void _kam_elf_finish_eh_frame_scan(kam_link_info* info) {
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, false);
  if (info->eh_frame_hdr_kind != 2 || hs == nullptr || hs->row_count == 0) return;
  // Entries dropped since they were recorded (with their code, by garbage
  // collection or as part of a discarded group) leave the table.
  uint32_t kept = 0;
  // Compacts the array in place; kept never passes i, so no unread element is overwritten.
  for (uint32_t i = 0; i < hs->row_count; i++) {
    asection* s = hs->entries[i];
    if ((s->flags & KAM_SEC_EXCLUDE) || s->output_section == nullptr ||
        kam_is_abs_section(s->output_section))
      continue;
    hs->entries[kept++] = s;
  }
  hs->row_count = kept;
  if (kept == 0) return;
  qsort(hs->entries, kept, sizeof(asection*), eh_entry_compare_text_addr);
  // The pass may run again after relaxation: sizes are worked out from the
  // input's own size each time.
  for (uint32_t i = 0; i < kept; i++) {
    asection* s = hs->entries[i];
    if (s->rawsize == 0) s->rawsize = s->size;
    const asection* code = entry_code_section(s);
    bool stop = i + 1 == kept;
    if (!stop) {
      const asection* next = entry_code_section(hs->entries[i + 1]);
      // Code at 0x1000 with 0x40 bytes needs no stop entry if the next code starts at 0x1040. If
      // that starts at 0x1050, the gap would appear to belong to the first section, so 8 bytes are
      // added for an entry that ends it.
      stop = output_address(next) != output_address(code) + code->size;
    }
    s->size = s->rawsize + (stop ? 8 : 0);
  }
}

bool _kam_elf_fixup_eh_frame_hdr(kam_link_info* info) {
  eh_frame_hdr_state* hs = elf_eh_frame_hdr_state(info, false);
  if (info->eh_frame_hdr_kind != 2 || hs == nullptr || hs->hdr_section == nullptr ||
      hs->row_count == 0)
    return true;
  asection* os = hs->entries[0]->output_section;
  // The header takes the first 8 bytes. Entry sections of 16 and 24 bytes then get offsets 8 and
  // 24. This uses the sorted order and the sizes from _kam_elf_finish_eh_frame_scan, which must
  // have run before.
  kam_vma offset = 8;
  for (uint32_t i = 0; i < hs->row_count; i++) {
    asection* s = hs->entries[i];
    if (s->output_section != os) {
      _kam_report_error("invalid output section for .eh_frame_entry: %pA", s->output_section);
      return fail_bad_value();
    }
    s->output_offset = offset;
    offset += s->size;
  }
  // The header leads its output section; the entries follow it in order.
  if (hs->hdr_section->output_section == os) hs->hdr_section->output_offset = 0;
  uint64_t orders = 0;
  // The link orders still carry the old offsets and would place the contents there, so they are
  // brought into line with the sections.
  for (kam_link_order* l = kam_section_rare_of(os).link_order_head; l != nullptr; l = l->next) {
    if (l->kind != link_piece_section) {
      _kam_report_error("invalid contents in %pA section", os);
      return fail_bad_value();
    }
    l->offset = l->u.input_section->output_offset;
    orders++;
  }
  // The output section must consist of the header and the recorded entries and nothing else. Any
  // other section in it would be read as part of the table.
  if (orders != uint64_t{hs->row_count} + 1) {
    _kam_report_error("invalid contents in %pA section", os);
    return fail_bad_value();
  }
  return true;
}

// Writes the input's entries as they are, then checks their order and bounds, and adds the stop
// entry if the section was enlarged for one. The checks need CONTENTS with relocations applied.
// Entries whose own section or code is excluded are passed over as a success.
bool _kam_elf_emit_eh_frame_entry(kam* obfd, kam_link_info* info, asection* sec,
                                  kam_byte* contents) {
  if (sec->rawsize == 0) sec->rawsize = sec->size;
  KAM_ASSERT(sec->section_state.info_kind == KAM_SEC_INFO_EH_FRAME_ENTRY);
  asection* code = entry_code_section(sec);
  if (code == nullptr || (sec->flags & KAM_SEC_EXCLUDE) || (code->flags & KAM_SEC_EXCLUDE))
    return true;
  kam* abfd = sec->owner;
  const kam_size_type raw = sec->rawsize;
  if (!kam_put_section_data(obfd, sec->output_section, contents,
                            static_cast<file_ptr>(sec->output_offset), raw))
    return false;
  // Whole entries only, in strictly increasing order of their code.
  const uint64_t count = raw / 8;
  const kam_vma base = output_address(sec);
  // The end of the code with its lowest bit cleared. ADDR is the distance to it from the place of
  // the stop entry, directly behind the input's entries, since an entry's first word is relative
  // to the entry itself.
  const kam_vma end = (output_address(code) + code->size) & ~kam_vma{1};
  const kam_vma addr = end - (base + raw);
  const kam_format_vector* v = abfd->target;
  if (count == 0 || raw % 8 != 0 || (addr & 1) != 0) {
    _kam_report_error("%pB: %pA invalid input section size", abfd, sec);
    return fail_bad_value();
  }
  int64_t last = v->data_load32_signed(contents);
  for (uint64_t i = 1; i < count; i++) {
    // Each value is relative to its own entry, so 8 * i is added to make them comparable: stored
    // values 0x100 and 0x118 mean 0x100 and 0x120 from the start of the section.
    const int64_t here = v->data_load32_signed(contents + 8 * i) + static_cast<int64_t>(8 * i);
    if (here <= last) {
      _kam_report_error("%pB: %pA not in order", abfd, sec);
      return fail_bad_value();
    }
    last = here;
  }
  // The values increase, so testing the last one covers the others. It is compared with the end of
  // the code, measured from the same base.
  if (last >= static_cast<int64_t>(end - base)) {
    _kam_report_error("%pB: %pA points past end of text section", abfd, sec);
    return fail_bad_value();
  }
  // The size was raised by 8 only where a stop entry is needed; an unchanged size means that the
  // next section's code follows directly.
  if (sec->size == raw) return true;
  KAM_ASSERT(sec->size == raw + 8);
  const elf_backend_data* bed = elf_backend_of(obfd);
  const kam_format_vector* ov = obfd->target;
  // The stop entry starts where the code ends and carries the backend's cannot-unwind value, so a
  // lookup in the gap behind the code does not find the last function's data.
  kam_byte stop[8] = {};
  ov->data_store32(addr, stop);
  KAM_ASSERT(bed->unwind_stop_opcode != nullptr);
  if (bed->unwind_stop_opcode != nullptr) ov->data_store32(bed->unwind_stop_opcode(info), stop + 4);
  return kam_put_section_data(obfd, sec->output_section, stop,
                              static_cast<file_ptr>(sec->output_offset + raw), 8);
}
