// The SFrame stack-trace format: a decoder that validates a .sframe section
// (turning a foreign-byte-order one into host order) and answers queries about
// its function descriptors and frame-row entries, and an encoder that collects
// descriptors and rows and writes a version-2 section with the descriptors
// sorted by start address.
//
// Every operation reports through its result (NULL or -1) and, where it has
// one, the error out-parameter; nothing is printed except the SFRAME_DEBUG
// trace.

#ifndef VK_OBJFILE_ELFLINK_SFRAME_SFRAME_H
#define VK_OBJFILE_ELFLINK_SFRAME_SFRAME_H

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t SFRAME_MAGIC = 0xdee2;
inline constexpr uint8_t SFRAME_VERSION_1 = 1;
inline constexpr uint8_t SFRAME_VERSION_2 = 2;
inline constexpr uint8_t SFRAME_VERSION = SFRAME_VERSION_2;

// sfh_flags.
inline constexpr uint8_t SFRAME_F_FDE_SORTED = 0x1;
inline constexpr uint8_t SFRAME_F_FRAME_POINTER = 0x2;

// sfh_abi_arch: the ABI/architecture codes of the format.  Code 1 is the one
// big-endian ABI.
inline constexpr uint8_t SFRAME_ABI_AARCH64_ENDIAN_BIG = 1;
inline constexpr uint8_t SFRAME_ABI_AARCH64_ENDIAN_LITTLE = 2;
inline constexpr uint8_t SFRAME_ABI_AMD64_ENDIAN_LITTLE = 3;

// Row types (bits 0-3 of sfde_func_info): the size of a row's start offset.
inline constexpr uint8_t SFRAME_FRE_TYPE_ADDR1 = 0;
inline constexpr uint8_t SFRAME_FRE_TYPE_ADDR2 = 1;
inline constexpr uint8_t SFRAME_FRE_TYPE_ADDR4 = 2;
// Descriptor types (bit 4 of sfde_func_info).
inline constexpr uint8_t SFRAME_FDE_TYPE_PCINC = 0;
inline constexpr uint8_t SFRAME_FDE_TYPE_PCMASK = 1;

// Offset sizes (bits 5-6 of fre_info).
inline constexpr uint8_t SFRAME_FRE_OFFSET_1B = 0;
inline constexpr uint8_t SFRAME_FRE_OFFSET_2B = 1;
inline constexpr uint8_t SFRAME_FRE_OFFSET_4B = 2;
// CFA base register (bit 0 of fre_info).
inline constexpr uint8_t SFRAME_BASE_REG_FP = 0;
inline constexpr uint8_t SFRAME_BASE_REG_SP = 1;

inline constexpr unsigned SFRAME_FRE_OFFSETS_MAX = 3;
inline constexpr unsigned SFRAME_HEADER_SIZE = 28;
inline constexpr unsigned SFRAME_FDE_SIZE = 20;

// Error codes written through the error out-parameters.
enum sframe_error_code : int {
  SFRAME_ERR_VERSION_INVAL = 2000,  // unsupported version at creation
  SFRAME_ERR_NOMEM = 2001,          // out of memory
  SFRAME_ERR_INVAL = 2002,          // missing argument or empty buffer
  SFRAME_ERR_BUF_INVAL = 2003,      // invalid buffer
  SFRAME_ERR_FRE_INVAL = 2007,      // missing or invalid row
  SFRAME_ERR_FREOFFSET_NOPRESENT = 2011,  // the asked-for offset is not in the row
};

// The 28-byte section header, host order.
struct sframe_preamble {
  uint16_t sfp_magic;
  uint8_t sfp_version;
  uint8_t sfp_flags;
};

struct sframe_header {
  sframe_preamble sfh_preamble;
  uint8_t sfh_abi_arch;
  int8_t sfh_cfa_fixed_fp_offset;
  int8_t sfh_cfa_fixed_ra_offset;
  uint8_t sfh_auxhdr_len;
  uint32_t sfh_num_fdes;
  uint32_t sfh_num_fres;
  uint32_t sfh_fre_len;
  uint32_t sfh_fdeoff;
  uint32_t sfh_freoff;
};
static_assert(sizeof(sframe_header) == SFRAME_HEADER_SIZE);

// A function descriptor, host order, 20 bytes.
struct sframe_func_desc_entry {
  int32_t sfde_func_start_address;
  uint32_t sfde_func_size;
  uint32_t sfde_func_start_fre_off;
  uint32_t sfde_func_num_fres;
  uint8_t sfde_func_info;
  uint8_t sfde_func_rep_size;
  uint16_t sfde_func_padding2;
};
static_assert(sizeof(sframe_func_desc_entry) == SFRAME_FDE_SIZE);

// A frame-row entry as the decoder returns it and the encoder takes it: the
// row's start offset within its function, the offsets as stored (host order,
// each of the row's offset size) and the info byte.
struct sframe_frame_row_entry {
  uint32_t fre_start_addr;
  unsigned char fre_offsets[12];
  unsigned char fre_info;
};

// Fields of sfde_func_info.
inline constexpr uint8_t sframe_func_info_fre_type(uint8_t info) { return info & 0xf; }
inline constexpr uint8_t sframe_func_info_fde_type(uint8_t info) { return (info >> 4) & 1; }
inline constexpr uint8_t sframe_func_info_pauth_key(uint8_t info) { return (info >> 5) & 1; }

// Fields of fre_info.
inline constexpr uint8_t sframe_fre_info_base_reg(uint8_t info) { return info & 1; }
inline constexpr uint8_t sframe_fre_info_offset_count(uint8_t info) { return (info >> 1) & 0xf; }
inline constexpr uint8_t sframe_fre_info_offset_size(uint8_t info) { return (info >> 5) & 3; }
inline constexpr uint8_t sframe_fre_info_mangled_ra(uint8_t info) { return (info >> 7) & 1; }
inline constexpr uint8_t sframe_fre_info(uint8_t base_reg, uint8_t count, uint8_t offset_size,
                                         bool mangled_ra = false) {
  return static_cast<uint8_t>((base_reg & 1) | ((count & 0xf) << 1) | ((offset_size & 3) << 5) |
                              (mangled_ra ? 0x80 : 0));
}

struct sframe_decoder_state {
  sframe_header sfd_header;
  sframe_func_desc_entry* sfd_funcdesc;
  unsigned char* sfd_fres;
  uint32_t sfd_fre_nbytes;
  // The byte-flipped copy of a foreign-order input.
  unsigned char* sfd_buf;
  // Where the last row read ended, so that reading a descriptor's rows in
  // order is linear.
  uint32_t sfd_cursor_fde;
  uint32_t sfd_cursor_row;
  uint32_t sfd_cursor_off;
};

struct sframe_fde_table {
  uint32_t count;
  uint32_t alloced;
  sframe_func_desc_entry* entry;
};

struct sframe_fre_table {
  uint32_t count;
  uint32_t alloced;
  sframe_frame_row_entry* entry;
};

struct sframe_encoder_state {
  sframe_header sfe_header;
  sframe_fde_table* sfe_funcdesc;
  sframe_fre_table* sfe_fres;
  uint32_t sfe_fre_nbytes;
  unsigned char* sfe_data;
  size_t sfe_data_size;
};

// Decoder.
sframe_decoder_state* sframe_decode(const char* sf_buf, size_t sf_size, int* errp);
void sframe_decoder_release(sframe_decoder_state** dctx);
unsigned sframe_decoder_header_length(const sframe_decoder_state* dctx);
uint8_t sframe_decoder_abi(const sframe_decoder_state* dctx);
uint8_t sframe_decoder_format_version(const sframe_decoder_state* dctx);
int8_t sframe_decoder_fixed_fp(const sframe_decoder_state* dctx);
int8_t sframe_decoder_fixed_ra(const sframe_decoder_state* dctx);
uint32_t sframe_decoder_fde_total(const sframe_decoder_state* dctx);
int sframe_decoder_read_fde(sframe_decoder_state* dctx, uint32_t idx, uint32_t* num_fres,
                            uint32_t* func_size, int32_t* func_start, uint8_t* func_info,
                            uint8_t* rep_block_size);
// The older reader: no repeat size and no version check.
int sframe_decoder_get_funcdesc(sframe_decoder_state* dctx, uint32_t idx, uint32_t* num_fres,
                                uint32_t* func_size, int32_t* func_start,
                                uint8_t* func_info);
// 28 + sfh_auxhdr_len of a raw header.
unsigned sframe_get_hdr_size(const sframe_header* hdr);
int sframe_decoder_get_fre(sframe_decoder_state* dctx, uint32_t func_idx, uint32_t fre_idx,
                           sframe_frame_row_entry* fre);
// Decodes one row from FRE_BUF, which must hold the whole row.
int sframe_decode_fre(const char* fre_buf, sframe_frame_row_entry* fre, uint8_t fre_type,
                      size_t* esz);
int sframe_lookup_fre_by_pc(sframe_decoder_state* dctx, int32_t pc, sframe_frame_row_entry* fre);

// Row accessors.
uint8_t sframe_fre_get_base_reg_id(const sframe_frame_row_entry* fre, int* errp);
int32_t sframe_fre_get_cfa_offset(const sframe_decoder_state* dctx,
                                  const sframe_frame_row_entry* fre, int* errp);
int32_t sframe_fre_get_fp_offset(const sframe_decoder_state* dctx,
                                 const sframe_frame_row_entry* fre, int* errp);
int32_t sframe_fre_get_ra_offset(const sframe_decoder_state* dctx,
                                 const sframe_frame_row_entry* fre, int* errp);
bool sframe_fre_get_ra_mangle_p(const sframe_decoder_state* dctx,
                                const sframe_frame_row_entry* fre, int* errp);

uint8_t sframe_fde_create_func_info(uint8_t fre_type, uint8_t fde_type);
uint8_t sframe_calc_fre_type(size_t func_size);

// Turns a section between host and foreign byte order in place.  The header
// must be in host order.
int sframe_swap_section(char* buf, size_t size, bool to_foreign);

// Encoder.
sframe_encoder_state* sframe_encoder_create(uint8_t ver, uint8_t flags, uint8_t abi_arch,
                                            int8_t fixed_fp_offset, int8_t fixed_ra_offset,
                                            int* errp);
void sframe_encoder_release(sframe_encoder_state** ectx);
uint8_t sframe_encoder_abi(const sframe_encoder_state* ectx);
uint8_t sframe_encoder_format_version(const sframe_encoder_state* ectx);
uint32_t sframe_encoder_fde_total(const sframe_encoder_state* ectx);
int sframe_encoder_append_fde(sframe_encoder_state* ectx, int32_t start_addr, uint32_t func_size,
                              uint8_t func_info, uint8_t rep_block_size, uint32_t num_fres);
int sframe_encoder_add_funcdesc(sframe_encoder_state* ectx, int32_t start_addr,
                                uint32_t func_size, uint8_t func_info);
int sframe_encoder_add_fre(sframe_encoder_state* ectx, uint32_t func_idx,
                           const sframe_frame_row_entry* fre);
char* sframe_encoder_serialize(sframe_encoder_state* ectx, size_t* encoded_size, int* errp);

// Resets the once-read SFRAME_DEBUG switch (for tests).
void sframe_debug_reset();

#endif
