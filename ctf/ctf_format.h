// The serialised CTF dictionary: header, type records and the per-version
// decoding operations.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t CTF_MAGIC = 0xdff2;
constexpr uint16_t CTF_MAGIC_SWAPPED = 0xf2df;
constexpr uint8_t CTF_VERSION_1 = 1;
constexpr uint8_t CTF_VERSION_2 = 2;
constexpr uint8_t CTF_VERSION_3 = 3;
constexpr uint8_t CTF_VERSION_4 = 4;
constexpr uint8_t CTF_VERSION = CTF_VERSION_4;

// Header flag bits.
constexpr uint8_t CTF_HDR_COMPRESSED = 0x1;
constexpr uint8_t CTF_HDR_NEW_FUNCINFO = 0x2;
constexpr uint8_t CTF_HDR_INDEX_SORTED = 0x4;
constexpr uint8_t CTF_HDR_DYNAMIC_SYMTAB = 0x8;
constexpr uint8_t CTF_HDR_FLAGS_MAX = 0xf;

// The version-4 header, 52 bytes, in the producer's byte order on disk and
// in host order inside a dictionary.
struct ctf_header_t {
  uint16_t cth_magicnum;
  uint8_t cth_formatver;
  uint8_t cth_flagbits;
  uint32_t cth_parentlabel;
  uint32_t cth_parentname;
  uint32_t cth_unitname;
  uint32_t cth_labeloff;
  uint32_t cth_objoff;
  uint32_t cth_fnoff;
  uint32_t cth_objidxoff;
  uint32_t cth_fnidxoff;
  uint32_t cth_varoff;
  uint32_t cth_typeoff;
  uint32_t cth_stroff;
  uint32_t cth_strsize;
};
static_assert(sizeof(ctf_header_t) == 52);
constexpr size_t CTF_HEADER_V4_SIZE = 52;
constexpr size_t CTF_HEADER_V1_SIZE = 40;  // versions 1 to 3

// Kinds.
enum : uint32_t {
  CTF_K_UNKNOWN = 0,
  CTF_K_INTEGER = 1,
  CTF_K_FLOAT = 2,
  CTF_K_POINTER = 3,
  CTF_K_ARRAY = 4,
  CTF_K_FUNCTION = 5,
  CTF_K_STRUCT = 6,
  CTF_K_UNION = 7,
  CTF_K_ENUM = 8,
  CTF_K_FORWARD = 9,
  CTF_K_TYPEDEF = 10,
  CTF_K_VOLATILE = 11,
  CTF_K_CONST = 12,
  CTF_K_RESTRICT = 13,
  CTF_K_SLICE = 14,
  CTF_K_MAX = 14,
};

// Type records of versions 2 to 4.  The big-size words follow only after
// the 0xffffffff escape of ctt_sizetype.
struct ctf_type_t {
  uint32_t ctt_nameoff;
  uint32_t ctt_info;
  uint32_t ctt_sizetype;
  uint32_t ctt_bigsize_hi;
  uint32_t ctt_bigsize_lo;
};
constexpr uint32_t CTF_LSIZE_SENT = 0xffffffff;
constexpr size_t CTF_STYPE_SIZE = 12;
constexpr size_t CTF_LTYPE_SIZE = 20;
constexpr uint64_t CTF_LSTRUCT_THRESH = 0x20000000;  // size at which members are long

// Version-1 type records.
constexpr uint16_t CTF_V1_LSIZE_SENT = 0xffff;
constexpr size_t CTF_V1_STYPE_SIZE = 8;
constexpr size_t CTF_V1_LTYPE_SIZE = 16;
constexpr uint64_t CTF_V1_LSTRUCT_THRESH = 8192;

constexpr uint32_t ctf_v2_type_info(uint32_t kind, uint32_t root, uint32_t vlen) {
  return (kind << 26) | ((root & 1) << 25) | (vlen & 0xffffff);
}

struct ctf_array_t {
  uint32_t cta_contents;
  uint32_t cta_index;
  uint32_t cta_nelems;
};
struct ctf_lmember_t {
  uint32_t ctlm_name;
  uint32_t ctlm_offsethi;
  uint32_t ctlm_type;
  uint32_t ctlm_offsetlo;
};
struct ctf_smember_t {
  uint32_t ctm_name;
  uint32_t ctm_offset;
  uint32_t ctm_type;
};
struct ctf_enumerator_t {
  uint32_t cte_name;
  int32_t cte_value;
};
struct ctf_slice_t {
  uint32_t cts_type;
  uint16_t cts_offset;
  uint16_t cts_bits;
};
struct ctf_variable_t {
  uint32_t ctv_name;
  uint32_t ctv_type;
};
struct ctf_label_t {
  uint32_t ctl_label;
  uint32_t ctl_type;
};

// Encoding words of integers and floats.
constexpr uint32_t ctf_int_encoding(uint32_t word) { return (word >> 24) & 0xff; }
constexpr uint32_t ctf_int_offset(uint32_t word) { return (word >> 16) & 0xff; }
constexpr uint32_t ctf_int_bits(uint32_t word) { return word & 0xffff; }

constexpr uint32_t CTF_NAME_EXTERNAL = 0x80000000;
constexpr uint32_t ctf_name_is_external(uint32_t name) { return name >> 31; }
constexpr uint32_t ctf_name_offset(uint32_t name) { return name & 0x7fffffff; }

constexpr uint32_t CTF_MAX_PTYPE = 0x7fffffff;     // highest parent type id
constexpr uint32_t CTF_MAX_PTYPE_V1 = 0x7fff;
constexpr uint32_t CTF_MAX_TYPE = 0xfffffffe;
constexpr uint32_t CTF_MAX_VLEN = 0xffffff;

// One row of format-dependent decoding.
struct ctf_dict;
struct ctf_version_ops {
  uint32_t (*ctfo_get_kind)(uint32_t info);
  uint32_t (*ctfo_get_root)(uint32_t info);
  uint32_t (*ctfo_get_vlen)(uint32_t info);
  // Size of the record at TP (which may not be aligned); its length
  // through LENGTHP when given.  The record must have at least the short
  // length available; the long form needs the longer length.
  int64_t (*ctfo_get_ctt_size)(const ctf_dict* fp, const void* tp, int64_t* sizep,
                               int64_t* incrementp);
  // Bytes of variable data for a record, or -1 (error 1007 set on FP).
  int64_t (*ctfo_get_vbytes)(ctf_dict* fp, uint32_t kind, int64_t size, uint32_t vlen);
};
extern const ctf_version_ops ctf_version_ops_table[5];

uint32_t ctf_v1_info_kind(uint32_t info);
uint32_t ctf_v1_info_root(uint32_t info);
uint32_t ctf_v1_info_vlen(uint32_t info);
uint32_t ctf_v2_info_kind(uint32_t info);
uint32_t ctf_v2_info_root(uint32_t info);
uint32_t ctf_v2_info_vlen(uint32_t info);
inline uint32_t LWEND_INFO_VLEN(uint32_t info) { return info & 0xffffff; }
