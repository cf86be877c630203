// SFrame encoder: collects descriptors and rows, writes a version-2 section.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objfile/elflink/sframe/sframe.h"
#include "objfile/elflink/sframe/sframe_internal.h"

namespace {

// Table capacity grows by this many elements. new_table allocates one step up front, so the first
// 64 appends never reach realloc.
constexpr uint32_t table_step = 64;

void set_error(int* errp, int code) {
  if (errp != nullptr) *errp = code;
}

// Makes room for one more element; on a failed growth the table's elements
// are dropped and its count reset.
template <typename Table, typename Elem>
bool grow(Table* t) {
  // Called before each append, so entry[count] exists once this returns true. With 64 elements in
  // 64 slots, n becomes 128 and slots 64 to 127 are zeroed.
  if (t->count < t->alloced) return true;
  if (t->alloced > UINT32_MAX - table_step) return false;
  const uint32_t n = t->alloced + table_step;
  auto* p = static_cast<Elem*>(realloc(t->entry, sizeof(Elem) * n));
  if (p == nullptr) {
    free(t->entry);
    t->entry = nullptr;
    t->count = 0;
    t->alloced = 0;
    return false;
  }
  memset(p + t->alloced, 0, sizeof(Elem) * table_step);
  t->entry = p;
  t->alloced = n;
  return true;
}

template <typename Table, typename Elem>
Table* new_table() {
  auto* t = static_cast<Table*>(calloc(1, sizeof(Table)));
  if (t == nullptr) return nullptr;
  t->entry = static_cast<Elem*>(calloc(table_step, sizeof(Elem)));
  if (t->entry == nullptr) {
    free(t);
    return nullptr;
  }
  t->alloced = table_step;
  return t;
}

// Size code 3 is refused because sframe_offset_bytes would count it as one byte, and the offset
// count is capped before it serves as a copy length.
bool row_valid(const sframe_frame_row_entry* fre) {
  return sframe_fre_info_offset_count(fre->fre_info) <= SFRAME_FRE_OFFSETS_MAX &&
         sframe_fre_info_offset_size(fre->fre_info) != 3;
}

// Encoded length: start offset, one info byte, then the offsets. A 1-byte start with two 2-byte
// offsets takes 1 + 1 + 2 * 2 = 6 bytes.
uint64_t row_size(const sframe_frame_row_entry* fre, uint8_t fre_type) {
  return sframe_fre_start_size(fre_type) + 1u +
         uint64_t{sframe_fre_info_offset_count(fre->fre_info)} * sframe_offset_bytes(fre->fre_info);
}

// Values go out in host byte order; sframe_encoder_serialize flips the finished section when the
// ABI differs. Rows are packed without padding, so P may be unaligned and memcpy is needed for the
// wider starts.
void put_row(unsigned char* p, const sframe_frame_row_entry* fre, unsigned ssize,
             uint64_t obytes) {
  if (ssize == 1) {
    p[0] = static_cast<unsigned char>(fre->fre_start_addr);
  } else if (ssize == 2) {
    const uint16_t v = static_cast<uint16_t>(fre->fre_start_addr);
    memcpy(p, &v, 2);
  } else {
    memcpy(p, &fre->fre_start_addr, 4);
  }
  p[ssize] = fre->fre_info;
  memcpy(p + ssize + 1, fre->fre_offsets, obytes);
}

// Writes the rows of every descriptor, in the order they were appended,
// right after the descriptor table.
bool write_fres(sframe_encoder_state* e, unsigned char* out, uint64_t out_size) {
  const sframe_fde_table* fdes = e->sfe_funcdesc;
  const sframe_fre_table* fres = e->sfe_fres;
  uint64_t pos = uint64_t{fdes->count} * SFRAME_FDE_SIZE;
  const uint64_t base = SFRAME_HEADER_SIZE + pos;
  uint64_t at = base;
  uint64_t row = 0;
  for (uint32_t i = 0; i < fdes->count; ++i) {
    sframe_func_desc_entry& d = fdes->entry[i];
    const uint8_t fre_type = sframe_func_info_fre_type(d.sfde_func_info);
    const unsigned ssize = sframe_fre_start_size(fre_type);
    if (ssize == 0) return false;
    // Replaces the provisional value from sframe_encoder_add_funcdesc. It is relative to the first
    // row: if the first descriptor's rows take 18 bytes, the second descriptor gets 18.
    d.sfde_func_start_fre_off = static_cast<uint32_t>(at - base);
    // ROW runs on across descriptors because the row table is one flat list; each descriptor
    // consumes the next sfde_func_num_fres entries.
    for (uint32_t j = 0; j < d.sfde_func_num_fres; ++j, ++row) {
      if (row >= fres->count) return false;
      const sframe_frame_row_entry& r = fres->entry[row];
      if (ssize < 4 && r.fre_start_addr >> (8 * ssize) != 0) return false;
      const uint64_t len = row_size(&r, fre_type);
      if (at + len > out_size) return false;
      put_row(out + at, &r, ssize, len - ssize - 1);
      at += len;
    }
  }
  // KAM_ASSERT only reports a mismatch and carries on, so the same three conditions are returned
  // to make serialization fail.
  KAM_ASSERT(at - base == e->sfe_header.sfh_fre_len);
  KAM_ASSERT(row == e->sfe_header.sfh_num_fres);
  KAM_ASSERT(at == out_size);
  return at - base == e->sfe_header.sfh_fre_len && row == e->sfe_header.sfh_num_fres &&
         at == out_size;
}

bool abi_is_big_endian(uint8_t abi) { return abi == SFRAME_ABI_AARCH64_ENDIAN_BIG; }

constexpr bool host_is_big_endian() {
  return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

}  // namespace

// The state is zeroed, so both tables start null and are created by the first append. ABI_ARCH is
// stored unchecked and later decides the byte order of the output.
sframe_encoder_state* sframe_encoder_create(uint8_t ver, uint8_t flags, uint8_t abi_arch,
                                            int8_t fixed_fp_offset, int8_t fixed_ra_offset,
                                            int* errp) {
  if (ver != SFRAME_VERSION_2) {
    set_error(errp, SFRAME_ERR_VERSION_INVAL);
    return nullptr;
  }
  auto* e = static_cast<sframe_encoder_state*>(calloc(1, sizeof(sframe_encoder_state)));
  if (e == nullptr) {
    set_error(errp, SFRAME_ERR_NOMEM);
    return nullptr;
  }
  sframe_header& h = e->sfe_header;
  h.sfh_preamble.sfp_magic = SFRAME_MAGIC;
  h.sfh_preamble.sfp_version = ver;
  h.sfh_preamble.sfp_flags = flags;
  h.sfh_abi_arch = abi_arch;
  h.sfh_cfa_fixed_fp_offset = fixed_fp_offset;
  h.sfh_cfa_fixed_ra_offset = fixed_ra_offset;
  return e;
}

// Frees the last serialized buffer too, so a pointer returned by sframe_encoder_serialize must not
// be used afterwards. Clearing *ECTX makes a repeated call do nothing.
void sframe_encoder_release(sframe_encoder_state** ectx) {
  if (ectx == nullptr || *ectx == nullptr) return;
  sframe_encoder_state* e = *ectx;
  if (e->sfe_funcdesc != nullptr) free(e->sfe_funcdesc->entry);
  free(e->sfe_funcdesc);
  if (e->sfe_fres != nullptr) free(e->sfe_fres->entry);
  free(e->sfe_fres);
  free(e->sfe_data);
  free(e);
  *ectx = nullptr;
}

uint8_t sframe_encoder_abi(const sframe_encoder_state* ectx) {
  return ectx == nullptr ? 0 : ectx->sfe_header.sfh_abi_arch;
}

uint8_t sframe_encoder_format_version(const sframe_encoder_state* ectx) {
  return ectx == nullptr ? 0 : ectx->sfe_header.sfh_preamble.sfp_version;
}

uint32_t sframe_encoder_fde_total(const sframe_encoder_state* ectx) {
  return ectx == nullptr ? 0 : ectx->sfe_header.sfh_num_fdes;
}

// Opens a descriptor with no rows. Its rows must be added before the next descriptor is opened,
// since sframe_encoder_add_fre accepts only the last one.
int sframe_encoder_add_funcdesc(sframe_encoder_state* ectx, int32_t start_addr,
                                uint32_t func_size, uint8_t func_info) {
  if (ectx == nullptr) return -1;
  if (ectx->sfe_funcdesc == nullptr) {
    ectx->sfe_funcdesc = new_table<sframe_fde_table, sframe_func_desc_entry>();
    if (ectx->sfe_funcdesc == nullptr) return -1;
  }
  sframe_fde_table* t = ectx->sfe_funcdesc;
  if (!grow<sframe_fde_table, sframe_func_desc_entry>(t)) {
    ectx->sfe_header.sfh_num_fdes = 0;
    return -1;
  }
  sframe_func_desc_entry& d = t->entry[t->count];
  memset(&d, 0, sizeof d);
  d.sfde_func_start_address = start_addr;
  d.sfde_func_size = func_size;
  d.sfde_func_start_fre_off = ectx->sfe_fre_nbytes;
  d.sfde_func_info = func_info;
  ++t->count;
  ectx->sfe_header.sfh_num_fdes = t->count;
  return 0;
}

int sframe_encoder_append_fde(sframe_encoder_state* ectx, int32_t start_addr, uint32_t func_size,
                              uint8_t func_info, uint8_t rep_block_size, uint32_t) {
  if (ectx == nullptr || ectx->sfe_header.sfh_preamble.sfp_version == SFRAME_VERSION_1) return -1;
  if (sframe_encoder_add_funcdesc(ectx, start_addr, func_size, func_info) != 0) return -1;
  ectx->sfe_funcdesc->entry[ectx->sfe_funcdesc->count - 1].sfde_func_rep_size = rep_block_size;
  return 0;
}

// The checks on the row come before any change, so a row they refuse leaves tables and totals as
// they were. The counters at the end must move together, because write_fres compares them with
// what it writes.
int sframe_encoder_add_fre(sframe_encoder_state* ectx, uint32_t func_idx,
                           const sframe_frame_row_entry* fre) {
  if (ectx == nullptr || fre == nullptr || !row_valid(fre)) return -1;
  sframe_fde_table* fdes = ectx->sfe_funcdesc;
  if (fdes == nullptr || func_idx >= fdes->count) return -1;
  // Rows are laid out descriptor by descriptor: only the last descriptor
  // can still take rows.
  if (func_idx + 1 != fdes->count) return -1;
  sframe_func_desc_entry& d = fdes->entry[func_idx];
  // A row must start inside its function: a size of 16 accepts starts 0 to 15. A size of 0 accepts
  // only start 0.
  if (d.sfde_func_size != 0 ? fre->fre_start_addr >= d.sfde_func_size : fre->fre_start_addr != 0)
    return -1;
  const uint8_t fre_type = sframe_func_info_fre_type(d.sfde_func_info);
  const unsigned ssize = sframe_fre_start_size(fre_type);
  if (ssize == 0) return -1;
  // The start must fit the width set by the descriptor's row type. With 1 byte, 255 >> 8 is 0 and
  // passes, while 300 >> 8 is 1 and fails. Four bytes skip the test, as shifting a 32-bit value by
  // 32 is undefined.
  if (ssize < 4 && fre->fre_start_addr >> (8 * ssize) != 0) return -1;
  const uint64_t len = row_size(fre, fre_type);
  // The byte total is kept in 32 bits, so the sum is made in 64 bits and refused before it can
  // wrap.
  if (uint64_t{ectx->sfe_fre_nbytes} + len > UINT32_MAX || d.sfde_func_num_fres == UINT32_MAX)
    return -1;
  if (ectx->sfe_fres == nullptr) {
    ectx->sfe_fres = new_table<sframe_fre_table, sframe_frame_row_entry>();
    if (ectx->sfe_fres == nullptr) return -1;
  }
  sframe_fre_table* t = ectx->sfe_fres;
  if (!grow<sframe_fre_table, sframe_frame_row_entry>(t)) {
    ectx->sfe_header.sfh_num_fres = 0;
    return -1;
  }
  sframe_frame_row_entry& r = t->entry[t->count];
  r.fre_start_addr = fre->fre_start_addr;
  r.fre_info = fre->fre_info;
  memcpy(r.fre_offsets, fre->fre_offsets, sizeof r.fre_offsets);
  ++t->count;
  ectx->sfe_fre_nbytes += static_cast<uint32_t>(len);
  ectx->sfe_header.sfh_num_fres = t->count;
  ++d.sfde_func_num_fres;
  return 0;
}

// The returned buffer belongs to the encoder: the caller must not free it, and the next call or
// the release invalidates it. Failures after the argument check return null and leave
// *ENCODED_SIZE at 0.
char* sframe_encoder_serialize(sframe_encoder_state* ectx, size_t* encoded_size, int* errp) {
  if (ectx == nullptr || encoded_size == nullptr) {
    set_error(errp, SFRAME_ERR_INVAL);
    return nullptr;
  }
  *encoded_size = 0;
  sframe_header& h = ectx->sfe_header;
  const uint32_t nfdes = ectx->sfe_funcdesc != nullptr ? ectx->sfe_funcdesc->count : 0;
  const uint32_t nfres = ectx->sfe_fres != nullptr ? ectx->sfe_fres->count : 0;
  h.sfh_num_fdes = nfdes;
  h.sfh_num_fres = nfres;
  const uint64_t fde_bytes = uint64_t{nfdes} * SFRAME_FDE_SIZE;
  const uint64_t size = SFRAME_HEADER_SIZE + fde_bytes + ectx->sfe_fre_nbytes;
  free(ectx->sfe_data);
  ectx->sfe_data = nullptr;
  ectx->sfe_data_size = 0;
  if (fde_bytes > UINT32_MAX) {
    set_error(errp, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }
  auto* buf = static_cast<unsigned char*>(calloc(1, size));
  if (buf == nullptr) {
    set_error(errp, SFRAME_ERR_NOMEM);
    return nullptr;
  }
  h.sfh_auxhdr_len = 0;
  h.sfh_fdeoff = 0;
  h.sfh_freoff = static_cast<uint32_t>(fde_bytes);
  h.sfh_fre_len = ectx->sfe_fre_nbytes;
  // An encoder without rows or descriptors is an error, and testing that first keeps write_fres
  // from following null table pointers.
  if (nfres == 0 || nfdes == 0 || !write_fres(ectx, buf, size)) {
    free(buf);
    set_error(errp, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }

  sframe_func_desc_entry* fdes = ectx->sfe_funcdesc->entry;
  // Sorting must come after write_fres, which pairs rows with descriptors in append order. From
  // here on sfde_func_start_fre_off ties each descriptor to its rows. Equal addresses keep their
  // relative order.
  std::stable_sort(fdes, fdes + nfdes,
                   [](const sframe_func_desc_entry& a, const sframe_func_desc_entry& b) {
                     return a.sfde_func_start_address < b.sfde_func_start_address;
                   });
  h.sfh_preamble.sfp_flags |= SFRAME_F_FDE_SORTED;
  memcpy(buf, &h, sizeof h);
  memcpy(buf + SFRAME_HEADER_SIZE, fdes, fde_bytes);

  // BUF is in host order up to here, so it is flipped only when host and ABI differ, as for a
  // big-endian AArch64 target on a little-endian host.
  if (abi_is_big_endian(h.sfh_abi_arch) != host_is_big_endian()) {
    if (sframe_swap_section(reinterpret_cast<char*>(buf), size, true) != 0) {
      free(buf);
      set_error(errp, SFRAME_ERR_BUF_INVAL);
      return nullptr;
    }
    // A copy is swapped so that the encoder's own header stays in host order.
    sframe_header fh = h;
    sframe_swap_header(&fh);
    memcpy(buf, &fh, sizeof fh);
  }
  ectx->sfe_data = buf;
  ectx->sfe_data_size = size;
  *encoded_size = size;
  return reinterpret_cast<char*>(buf);
}
