// SFrame decoder: validation, byte-order conversion and queries.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/elflink/sframe/sframe.h"
#include "objfile/elflink/sframe/sframe_internal.h"

namespace {

// Cached answer of sframe_debug_enabled(): -1 until the first query, then 0 or 1, and -1 again
// after sframe_debug_reset().
int debug_state = -1;  // -1: not read yet

// Callers may pass a null errp when they only look at the result.
void set_error(int* errp, int code) {
  if (errp != nullptr) *errp = code;
}

// Bytes of the row start offset for a row type; 0 for an invalid type.
unsigned start_size(uint8_t fre_type) {
  switch (fre_type) {
    case SFRAME_FRE_TYPE_ADDR1: return 1;
    case SFRAME_FRE_TYPE_ADDR2: return 2;
    case SFRAME_FRE_TYPE_ADDR4: return 4;
    default: return 0;
  }
}

// Only multi-byte fields are swapped; version, flags, ABI, the two fixed offsets and the auxiliary
// length are single bytes and read the same in either order. Swapping is its own inverse, so this
// serves both directions.
void swap_header_words(sframe_header* h) {
  h->sfh_preamble.sfp_magic = __builtin_bswap16(h->sfh_preamble.sfp_magic);
  h->sfh_num_fdes = __builtin_bswap32(h->sfh_num_fdes);
  h->sfh_num_fres = __builtin_bswap32(h->sfh_num_fres);
  h->sfh_fre_len = __builtin_bswap32(h->sfh_fre_len);
  h->sfh_fdeoff = __builtin_bswap32(h->sfh_fdeoff);
  h->sfh_freoff = __builtin_bswap32(h->sfh_freoff);
}

// Decodes the row at P, of which AVAIL bytes exist.
int decode_row(const unsigned char* p, uint64_t avail, sframe_frame_row_entry* fre,
               uint8_t fre_type, size_t* esz) {
  const unsigned ssize = start_size(fre_type);
  // Start offset plus info byte must exist before the info byte is read, since that byte decides
  // how long the rest of the row is.
  if (ssize == 0 || avail < ssize + 1u) return -1;
  uint32_t start = 0;
  if (ssize == 1) {
    start = p[0];
  } else if (ssize == 2) {
    // Rows are packed without alignment, so values are copied out with memcpy rather than read
    // through a cast pointer.
    uint16_t v;
    memcpy(&v, p, 2);
    start = v;
  } else {
    memcpy(&start, p, 4);
  }
  const uint8_t info = p[ssize];
  const uint64_t osize = sframe_offset_bytes(info);
  if (sframe_debug_enabled()) fprintf(stderr, "offset_size =  %u\n", static_cast<unsigned>(osize));
  // Worked example: info 0x27 has count 3 and size code 1, giving 3 * 2 = 6 offset bytes; with a
  // one-byte start the whole row takes 1 + 1 + 6 = 8 bytes, which is what esz reports.
  const uint64_t obytes = sframe_fre_info_offset_count(info) * osize;
  // The row holds at most three offsets of four bytes; anything larger
  // would not fit the row record.
  if (obytes > sizeof fre->fre_offsets || avail < ssize + 1u + obytes) return -1;
  // The output row is written only after all checks have passed, so a failed decode leaves it
  // untouched.
  fre->fre_start_addr = start;
  fre->fre_info = info;
  // Offset bytes the row does not use are zeroed, so a reused record carries nothing over from an
  // earlier row.
  memset(fre->fre_offsets, 0, sizeof fre->fre_offsets);
  memcpy(fre->fre_offsets, p + ssize + 1, obytes);
  if (esz != nullptr) *esz = ssize + 1 + obytes;
  return 0;
}

// Rules decode_row does not enforce, because it only limits the byte total: four one-byte offsets
// fit in the 12-byte array yet exceed the maximum of three. Size code 3 has no defined width and
// is refused here, although sframe_offset_bytes gives it one byte.
bool row_valid(const sframe_frame_row_entry* fre) {
  const uint8_t info = fre->fre_info;
  return sframe_fre_info_offset_count(info) <= SFRAME_FRE_OFFSETS_MAX &&
         sframe_fre_info_offset_size(info) != 3;
}

// Offset number IDX of a row, sign-extended; false when the row has fewer.
bool row_offset(const sframe_frame_row_entry* fre, unsigned idx, int32_t* out) {
  const uint8_t info = fre->fre_info;
  if (idx >= sframe_fre_info_offset_count(info)) return false;
  const unsigned size = sframe_offset_bytes(info);
  // Offsets sit back to back at the row's own width: with two-byte offsets, number 1 occupies
  // bytes 2 and 3. A one-byte value 0xf0 comes out as -16.
  const unsigned char* p = fre->fre_offsets + idx * size;
  if (idx * size + size > sizeof fre->fre_offsets) return false;
  if (size == 1) {
    *out = static_cast<int8_t>(p[0]);
  } else if (size == 2) {
    int16_t v;
    memcpy(&v, p, 2);
    *out = v;
  } else {
    memcpy(out, p, 4);
  }
  return true;
}

}  // namespace

bool sframe_debug_enabled() {
  // The environment is read once and the answer kept, so later changes go unnoticed until a reset.
  // Only the presence of the variable counts; a value of 0 also turns the trace on.
  if (debug_state < 0) debug_state = getenv("SFRAME_DEBUG") != nullptr ? 1 : 0;
  return debug_state == 1;
}

void sframe_debug_reset() { debug_state = -1; }

// Size code 3 yields 1 so that the row walkers still have a width to step by; row_valid is what
// turns such rows away.
unsigned sframe_offset_bytes(uint8_t fre_info) {
  switch (sframe_fre_info_offset_size(fre_info)) {
    case SFRAME_FRE_OFFSET_1B: return 1;
    case SFRAME_FRE_OFFSET_2B: return 2;
    case SFRAME_FRE_OFFSET_4B: return 4;
    default: return 1;
  }
}

// Exposes start_size outside this file; the result is 0 for an invalid row type, which callers
// must test for.
unsigned sframe_fre_start_size(uint8_t fre_type) { return start_size(fre_type); }

// Checks a host-order header against the byte count of the whole section. It looks at the header
// alone; descriptors and rows are checked when they are walked or read.
bool sframe_header_sane(const sframe_header* h, uint64_t size) {
  if (h->sfh_preamble.sfp_magic != SFRAME_MAGIC) return false;
  const uint8_t ver = h->sfh_preamble.sfp_version;
  if (ver != SFRAME_VERSION_1 && ver != SFRAME_VERSION_2) return false;
  if (h->sfh_preamble.sfp_flags > (SFRAME_F_FDE_SORTED | SFRAME_F_FRAME_POINTER)) return false;
  if (h->sfh_freoff < h->sfh_fdeoff) return false;
  // The sum is done in 64 bits because the counts come from the input: 0x10000000 descriptors of
  // 20 bytes need 0x140000000, which 32 bits would cut to 0x40000000. With 2 descriptors, no
  // auxiliary header and 6 row bytes, the need is 28 + 40 + 6 = 74.
  const uint64_t need = uint64_t{SFRAME_HEADER_SIZE} + h->sfh_auxhdr_len +
                        uint64_t{h->sfh_num_fdes} * SFRAME_FDE_SIZE + h->sfh_fre_len;
  return need <= size;
}

// Walks each descriptor and its rows, swapping as it goes, and leaves the header bytes alone.
// Checks are interleaved with the writes, so after -1 the buffer may be partly converted and has
// to be discarded, as sframe_decode does with its copy.
int sframe_swap_section(char* cbuf, size_t size, bool to_foreign) {
  if (cbuf == nullptr || size < SFRAME_HEADER_SIZE) return -1;
  unsigned char* buf = reinterpret_cast<unsigned char*>(cbuf);
  sframe_header h;
  memcpy(&h, buf, sizeof h);
  // The native magic is required in both directions, so a foreign header is flipped before this
  // call, and one to be written foreign is flipped after it.
  if (!sframe_header_sane(&h, size)) return -1;
  const uint64_t hdr_len = uint64_t{SFRAME_HEADER_SIZE} + h.sfh_auxhdr_len;
  const uint64_t fre_base = hdr_len + h.sfh_freoff;
  uint64_t rows = 0;
  uint64_t row_bytes = 0;
  for (uint64_t i = 0; i < h.sfh_num_fdes; ++i) {
    const uint64_t at = hdr_len + h.sfh_fdeoff + i * SFRAME_FDE_SIZE;
    if (at + SFRAME_FDE_SIZE > size) return -1;
    sframe_func_desc_entry d;
    unsigned char* dp = buf + at;
    memcpy(&d, dp, sizeof d);
    // Kept for the to_foreign direction, where the swaps below make the counts and offsets in d
    // unreadable to the row walk.
    const sframe_func_desc_entry host_before = d;
    d.sfde_func_start_address = static_cast<int32_t>(
        __builtin_bswap32(static_cast<uint32_t>(d.sfde_func_start_address)));
    d.sfde_func_size = __builtin_bswap32(d.sfde_func_size);
    d.sfde_func_start_fre_off = __builtin_bswap32(d.sfde_func_start_fre_off);
    d.sfde_func_num_fres = __builtin_bswap32(d.sfde_func_num_fres);
    memcpy(dp, &d, sizeof d);
    // The walk reads the descriptor's fields in host order.
    const sframe_func_desc_entry& host = to_foreign ? host_before : d;
    const uint8_t fre_type = sframe_func_info_fre_type(host.sfde_func_info);
    const unsigned ssize = start_size(fre_type);
    if (ssize == 0) return -1;
    uint64_t off = fre_base + host.sfde_func_start_fre_off;
    for (uint64_t j = 0; j < host.sfde_func_num_fres; ++j) {
      // Testing off > size first keeps the unsigned subtraction from wrapping.
      if (off > size || size - off < ssize + 1u) return -1;
      unsigned char* p = buf + off;
      if (ssize == 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        v = __builtin_bswap16(v);
        memcpy(p, &v, 2);
      } else if (ssize == 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        v = __builtin_bswap32(v);
        memcpy(p, &v, 4);
      }
      // The info byte is the same in both orders, so it can be read whichever way the conversion
      // runs.
      const uint8_t info = p[ssize];
      const unsigned osize = sframe_offset_bytes(info);
      if (sframe_debug_enabled()) fprintf(stderr, "offset_size =  %u\n", osize);
      const uint64_t count = sframe_fre_info_offset_count(info);
      const uint64_t len = ssize + 1u + count * osize;
      // The full row length must fit before the loop below touches the offsets.
      if (size - off < len) return -1;
      unsigned char* q = p + ssize + 1;
      for (uint64_t k = 0; k < count; ++k, q += osize) {
        if (osize == 2) {
          uint16_t v;
          memcpy(&v, q, 2);
          v = __builtin_bswap16(v);
          memcpy(q, &v, 2);
        } else if (osize == 4) {
          uint32_t v;
          memcpy(&v, q, 4);
          v = __builtin_bswap32(v);
          memcpy(q, &v, 4);
        }
      }
      off += len;
      row_bytes += len;
      ++rows;
    }
  }
  // The descriptors together must account for exactly the number of rows the header declares.
  if (rows != h.sfh_num_fres) return -1;
  const uint64_t walked = uint64_t{SFRAME_HEADER_SIZE} + uint64_t{h.sfh_num_fdes} * SFRAME_FDE_SIZE +
                          row_bytes;
  // The walked bytes must fill the section exactly, so gaps and trailing bytes are refused here.
  // One descriptor with one 3-byte row gives 28 + 20 + 3 = 51; with a 4-byte auxiliary header the
  // size must be 55.
  if (size - h.sfh_auxhdr_len != walked) return -1;
  return 0;
}

void sframe_swap_header(sframe_header* h) { swap_header_words(h); }

// The result owns copies of the descriptors and rows, so the input buffer need not outlive the
// call. Release it with sframe_decoder_release. On success errp is not written, so the returned
// pointer is what tells success from failure.
sframe_decoder_state* sframe_decode(const char* sf_buf, size_t sf_size, int* errp) {
  if (sf_buf == nullptr || sf_size == 0) {
    set_error(errp, SFRAME_ERR_INVAL);
    return nullptr;
  }
  if (sf_size < SFRAME_HEADER_SIZE) {
    set_error(errp, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }
  sframe_header h;
  memcpy(&h, sf_buf, sizeof h);
  if (sframe_debug_enabled())
    fprintf(stderr, "sframe_decode: magic=0x%x version=%u flags=%u\n", h.sfh_preamble.sfp_magic,
            h.sfh_preamble.sfp_version, h.sfh_preamble.sfp_flags);

  // Stays null for host-order input, which makes the free(flipped) calls on the error paths
  // harmless there.
  unsigned char* flipped = nullptr;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(sf_buf);
  // A magic that reads as 0xe2de marks a section in the other byte order; the input itself is
  // const, so the conversion works on a copy.
  if (h.sfh_preamble.sfp_magic == __builtin_bswap16(SFRAME_MAGIC)) {
    flipped = static_cast<unsigned char*>(malloc(sf_size));
    if (flipped == nullptr) {
      set_error(errp, SFRAME_ERR_NOMEM);
      return nullptr;
    }
    memcpy(flipped, sf_buf, sf_size);
    // The header goes first, because sframe_swap_section takes its counts and offsets from a
    // host-order header in the buffer.
    swap_header_words(&h);
    memcpy(flipped, &h, sizeof h);
    if (sframe_swap_section(reinterpret_cast<char*>(flipped), sf_size, false) != 0) {
      free(flipped);
      set_error(errp, SFRAME_ERR_BUF_INVAL);
      return nullptr;
    }
    data = flipped;
  } else if (h.sfh_preamble.sfp_magic != SFRAME_MAGIC) {
    set_error(errp, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }

  // Native input gets its header check here, before any size in it is used for allocating or
  // copying.
  if (!sframe_header_sane(&h, sf_size)) {
    free(flipped);
    set_error(errp, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }

  // Zeroed memory leaves both table pointers null, so the shared cleanup below can free them
  // whichever allocation failed.
  auto* d = static_cast<sframe_decoder_state*>(calloc(1, sizeof(sframe_decoder_state)));
  const uint64_t hdr_len = uint64_t{SFRAME_HEADER_SIZE} + h.sfh_auxhdr_len;
  const uint64_t fde_bytes = uint64_t{h.sfh_num_fdes} * SFRAME_FDE_SIZE;
  if (d != nullptr) {
    d->sfd_header = h;
    // Ownership of the flipped copy passes to the decoder, which frees it on release.
    d->sfd_buf = flipped;
    // One extra byte keeps the allocations non-empty.
    d->sfd_funcdesc = static_cast<sframe_func_desc_entry*>(malloc(fde_bytes + 1));
    d->sfd_fres = static_cast<unsigned char*>(malloc(uint64_t{h.sfh_fre_len} + 1));
  }
  if (d == nullptr || d->sfd_funcdesc == nullptr || d->sfd_fres == nullptr) {
    if (d != nullptr) {
      free(d->sfd_funcdesc);
      free(d->sfd_fres);
      free(d);
    }
    free(flipped);
    set_error(errp, SFRAME_ERR_NOMEM);
    return nullptr;
  }
  memcpy(d->sfd_funcdesc, data + hdr_len, fde_bytes);
  memcpy(d->sfd_fres, data + hdr_len + fde_bytes, h.sfh_fre_len);
  d->sfd_fre_nbytes = h.sfh_fre_len;
  // No valid descriptor index equals UINT32_MAX, so the cursor matches nothing at first. A zeroed
  // cursor would claim that descriptor 0 begins at row offset 0, which its sfde_func_start_fre_off
  // may contradict.
  d->sfd_cursor_fde = UINT32_MAX;
  if (sframe_debug_enabled()) {
    fprintf(stderr, "%u total fidx size\n", static_cast<unsigned>(fde_bytes));
    fprintf(stderr, "%u total fre bytes\n", h.sfh_fre_len);
  }
  return d;
}

// The caller's pointer is cleared, so a second call on it does nothing.
void sframe_decoder_release(sframe_decoder_state** dctx) {
  if (dctx == nullptr || *dctx == nullptr) return;
  sframe_decoder_state* d = *dctx;
  free(d->sfd_funcdesc);
  free(d->sfd_fres);
  free(d->sfd_buf);
  free(d);
  *dctx = nullptr;
}

unsigned sframe_get_hdr_size(const sframe_header* hdr) {
  // An auxiliary header of 8 bytes gives 28 + 8 = 36.
  return hdr == nullptr ? 0 : SFRAME_HEADER_SIZE + hdr->sfh_auxhdr_len;
}

unsigned sframe_decoder_header_length(const sframe_decoder_state* dctx) {
  return dctx == nullptr ? 0 : sframe_get_hdr_size(&dctx->sfd_header);
}

uint8_t sframe_decoder_abi(const sframe_decoder_state* dctx) {
  return dctx == nullptr ? 0 : dctx->sfd_header.sfh_abi_arch;
}

uint8_t sframe_decoder_format_version(const sframe_decoder_state* dctx) {
  return dctx == nullptr ? 0 : dctx->sfd_header.sfh_preamble.sfp_version;
}

// 0 also means that the offset is not fixed, so with a null decoder the row accessors look in the
// row itself.
int8_t sframe_decoder_fixed_fp(const sframe_decoder_state* dctx) {
  return dctx == nullptr ? 0 : dctx->sfd_header.sfh_cfa_fixed_fp_offset;
}

int8_t sframe_decoder_fixed_ra(const sframe_decoder_state* dctx) {
  return dctx == nullptr ? 0 : dctx->sfd_header.sfh_cfa_fixed_ra_offset;
}

uint32_t sframe_decoder_fde_total(const sframe_decoder_state* dctx) {
  return dctx == nullptr ? 0 : dctx->sfd_header.sfh_num_fdes;
}

// Outputs are written only once all arguments and the index have passed, so they keep their old
// values on failure.
int sframe_decoder_get_funcdesc(sframe_decoder_state* dctx, uint32_t idx, uint32_t* num_fres,
                                uint32_t* func_size, int32_t* func_start,
                                uint8_t* func_info) {
  if (dctx == nullptr || func_start == nullptr || num_fres == nullptr || func_size == nullptr ||
      func_info == nullptr)
    return -1;
  if (dctx->sfd_header.sfh_num_fdes == 0 || idx >= dctx->sfd_header.sfh_num_fdes) return -1;
  const sframe_func_desc_entry& e = dctx->sfd_funcdesc[idx];
  *num_fres = e.sfde_func_num_fres;
  *func_size = e.sfde_func_size;
  *func_start = e.sfde_func_start_address;
  *func_info = e.sfde_func_info;
  return 0;
}

int sframe_decoder_read_fde(sframe_decoder_state* dctx, uint32_t idx, uint32_t* num_fres,
                            uint32_t* func_size, int32_t* func_start, uint8_t* func_info,
                            uint8_t* rep_block_size) {
  if (dctx == nullptr || rep_block_size == nullptr) return -1;
  // Version 1 sections are refused here; sframe_decoder_get_funcdesc still reads their
  // descriptors.
  if (dctx->sfd_header.sfh_preamble.sfp_version == SFRAME_VERSION_1) return -1;
  // This call also checks idx and the remaining pointers, which is what allows the direct indexing
  // below.
  if (sframe_decoder_get_funcdesc(dctx, idx, num_fres, func_size, func_start, func_info) != 0)
    return -1;
  *rep_block_size = dctx->sfd_funcdesc[idx].sfde_func_rep_size;
  return 0;
}

// Applies only the byte limits of decode_row, not row_valid, so a row with four one-byte offsets
// is accepted here and then refused by the offset accessors.
int sframe_decode_fre(const char* fre_buf, sframe_frame_row_entry* fre, uint8_t fre_type,
                      size_t* esz) {
  if (fre_buf == nullptr || fre == nullptr) return -1;
  // The caller hands over a whole row: at most a 4-byte start, the info
  // byte and three 4-byte offsets.
  return decode_row(reinterpret_cast<const unsigned char*>(fre_buf), 4 + 1 + 12, fre, fre_type,
                    esz);
}

// Rows vary in length, so row N is found by decoding the rows before it. The cursor in the decoder
// shortens this, which also means that reads modify the decoder and threads sharing one need their
// own locking.
int sframe_decoder_get_fre(sframe_decoder_state* dctx, uint32_t func_idx, uint32_t fre_idx,
                           sframe_frame_row_entry* fre) {
  if (dctx == nullptr || fre == nullptr) return -1;
  if (func_idx >= dctx->sfd_header.sfh_num_fdes) return -1;
  const sframe_func_desc_entry& e = dctx->sfd_funcdesc[func_idx];
  if (e.sfde_func_num_fres == 0 || fre_idx >= e.sfde_func_num_fres) return -1;
  const uint8_t fre_type = sframe_func_info_fre_type(e.sfde_func_info);

  uint32_t row = 0;
  uint64_t off = e.sfde_func_start_fre_off;
  // The cursor helps only when moving forward in the same descriptor. After row 4 is read it
  // stands at row 5, so asking for row 5 decodes one row, while asking for row 2 starts again from
  // row 0.
  if (dctx->sfd_cursor_fde == func_idx && dctx->sfd_cursor_row <= fre_idx) {
    row = dctx->sfd_cursor_row;
    off = dctx->sfd_cursor_off;
  }
  sframe_frame_row_entry r;
  for (;; ++row) {
    // Guards the subtraction below against wrapping when a descriptor points past the row data.
    if (off > dctx->sfd_fre_nbytes) return -1;
    size_t esz = 0;
    if (decode_row(dctx->sfd_fres + off, dctx->sfd_fre_nbytes - off, &r, fre_type, &esz) != 0)
      return -1;
    off += esz;
    if (row == fre_idx) break;
  }
  // Saved before the remaining checks: the row was decoded, so the position after it is right even
  // if the row itself is refused, and later rows can still be reached from it.
  dctx->sfd_cursor_fde = func_idx;
  dctx->sfd_cursor_row = fre_idx + 1;
  dctx->sfd_cursor_off = static_cast<uint32_t>(off);
  if (!row_valid(&r)) return -1;
  // A row must start inside its function; for a function of size 0 only a start of 0 is accepted.
  if (e.sfde_func_size != 0 ? r.fre_start_addr >= e.sfde_func_size : r.fre_start_addr != 0)
    return -1;
  *fre = r;
  return 0;
}

// Finds the function by binary search, then scans its rows in order for the one whose range holds
// the pc. Sections without the sorted flag are refused because the search relies on ascending
// start addresses.
int sframe_lookup_fre_by_pc(sframe_decoder_state* dctx, int32_t pc, sframe_frame_row_entry* fre) {
  if (dctx == nullptr || fre == nullptr) return -1;
  const sframe_header& h = dctx->sfd_header;
  if ((h.sfh_preamble.sfp_flags & SFRAME_F_FDE_SORTED) == 0 || h.sfh_num_fdes == 0) return -1;
  // The last descriptor whose start is not above the pc.
  uint32_t lo = 0, hi = h.sfh_num_fdes;
  // Everything below lo starts at or before pc. For starts 0x10, 0x40, 0x80 and pc 0x50, mid 1
  // moves lo to 2, mid 2 moves hi to 2, and descriptor lo - 1 = 1 is chosen.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (dctx->sfd_funcdesc[mid].sfde_func_start_address <= pc)
      lo = mid + 1;
    else
      hi = mid;
  }
  // The pc lies below the first function.
  if (lo == 0) return -1;
  const uint32_t fidx = lo - 1;
  const sframe_func_desc_entry& e = dctx->sfd_funcdesc[fidx];
  // Taken in 64 bits, since the difference of two int32_t addresses can overflow 32.
  const int64_t rel = int64_t{pc} - e.sfde_func_start_address;
  if (rel >= int64_t{e.sfde_func_size} && e.sfde_func_size != 0) return -1;
  uint64_t target;
  if (sframe_func_info_fde_type(e.sfde_func_info) == SFRAME_FDE_TYPE_PCMASK) {
    // The repeat size is the divisor on the next line, so zero must be turned away first.
    if (e.sfde_func_rep_size == 0) return -1;
    target = static_cast<uint32_t>(pc) % e.sfde_func_rep_size;
  } else {
    target = static_cast<uint64_t>(rel);
  }
  sframe_frame_row_entry cur, next;
  if (e.sfde_func_num_fres == 0 || sframe_decoder_get_fre(dctx, fidx, 0, &cur) != 0) return -1;
  for (uint32_t j = 0; j < e.sfde_func_num_fres; ++j) {
    // A row covers the span from its own start up to the next row's start, and the last row runs
    // to the end of the function. Reading rows j + 1 in sequence keeps the decoder's cursor moving
    // forward, so the scan stays linear.
    uint64_t end = e.sfde_func_size;
    if (j + 1 < e.sfde_func_num_fres) {
      if (sframe_decoder_get_fre(dctx, fidx, j + 1, &next) != 0) return -1;
      end = next.fre_start_addr;
    }
    if (cur.fre_start_addr <= target && target < end) {
      *fre = cur;
      return 0;
    }
    cur = next;
  }
  return -1;
}

// Needs only bit 0 of the info byte, so row_valid is not applied. errp is written only for a null
// row.
uint8_t sframe_fre_get_base_reg_id(const sframe_frame_row_entry* fre, int* errp) {
  if (fre == nullptr) {
    set_error(errp, SFRAME_ERR_FRE_INVAL);
    return 0;
  }
  return sframe_fre_info_base_reg(fre->fre_info);
}

// The CFA offset is always offset 0 of the row. Both -1 (invalid row) and 0 (no such offset) can
// also be real offsets, so callers need errp to tell them apart; it is set to 0 on success.
int32_t sframe_fre_get_cfa_offset(const sframe_decoder_state*, const sframe_frame_row_entry* fre,
                                  int* errp) {
  if (fre == nullptr || !row_valid(fre)) {
    set_error(errp, SFRAME_ERR_FRE_INVAL);
    return -1;
  }
  int32_t v = 0;
  if (!row_offset(fre, 0, &v)) {
    set_error(errp, SFRAME_ERR_FREOFFSET_NOPRESENT);
    return 0;
  }
  set_error(errp, 0);
  return v;
}

int32_t sframe_fre_get_ra_offset(const sframe_decoder_state* dctx,
                                 const sframe_frame_row_entry* fre, int* errp) {
  if (fre == nullptr || !row_valid(fre)) {
    set_error(errp, SFRAME_ERR_FRE_INVAL);
    return -1;
  }
  const int8_t fixed = sframe_decoder_fixed_ra(dctx);
  // A nonzero fixed offset in the header wins, and the row is not searched for a return address
  // offset.
  if (fixed != 0) {
    set_error(errp, 0);
    return fixed;
  }
  int32_t v = 0;
  if (!row_offset(fre, 1, &v)) {
    set_error(errp, SFRAME_ERR_FREOFFSET_NOPRESENT);
    return 0;
  }
  set_error(errp, 0);
  return v;
}

int32_t sframe_fre_get_fp_offset(const sframe_decoder_state* dctx,
                                 const sframe_frame_row_entry* fre, int* errp) {
  if (fre == nullptr || !row_valid(fre)) {
    set_error(errp, SFRAME_ERR_FRE_INVAL);
    return -1;
  }
  const int8_t fixed = sframe_decoder_fixed_fp(dctx);
  if (fixed != 0) {
    set_error(errp, 0);
    return fixed;
  }
  // The return address is tracked in the rows unless its offset is fixed.
  const unsigned idx = 1 + (sframe_decoder_fixed_ra(dctx) == 0 ? 1 : 0);
  int32_t v = 0;
  if (!row_offset(fre, idx, &v)) {
    set_error(errp, SFRAME_ERR_FREOFFSET_NOPRESENT);
    return 0;
  }
  set_error(errp, 0);
  return v;
}

// errp is written only on failure, so false with an untouched errp means the bit is clear.
bool sframe_fre_get_ra_mangle_p(const sframe_decoder_state*, const sframe_frame_row_entry* fre,
                                int* errp) {
  if (fre == nullptr || !row_valid(fre)) {
    set_error(errp, SFRAME_ERR_FRE_INVAL);
    return false;
  }
  return sframe_fre_info_mangled_ra(fre->fre_info) != 0;
}

uint8_t sframe_fde_create_func_info(uint8_t fre_type, uint8_t fde_type) {
  KAM_ASSERT(fre_type <= SFRAME_FRE_TYPE_ADDR4 && fde_type <= SFRAME_FDE_TYPE_PCMASK);
  // The row type fills bits 0-3 and the descriptor type bit 4: ADDR2 with PCMASK gives 0x01 | 0x10
  // = 0x11. The pauth key bit stays 0.
  return static_cast<uint8_t>((fre_type & 0xf) | ((fde_type & 1) << 4));
}

// Picks the narrowest start offset by function size: 0xff gives one byte, 0x100 two bytes and
// 0x10000 four.
uint8_t sframe_calc_fre_type(size_t func_size) {
  if (func_size < 0x100) return SFRAME_FRE_TYPE_ADDR1;
  if (func_size < 0x10000) return SFRAME_FRE_TYPE_ADDR2;
  if (func_size <= 0xffffffffu) return SFRAME_FRE_TYPE_ADDR4;
  return SFRAME_FRE_TYPE_ADDR1;
}
