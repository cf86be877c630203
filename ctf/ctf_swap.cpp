// Byte-order conversion of dictionaries and the widening of old format
// versions to the version-4 layout.

#include <cstdlib>
#include <cstring>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"
#include "ctf/ctf_format.h"

namespace {

void swap32_at(unsigned char* p) { ctf_put32(p, __builtin_bswap32(ctf_get32(p))); }
void swap16_at(unsigned char* p) {
  uint16_t v = __builtin_bswap16(ctf_get16(p));
  memcpy(p, &v, 2);
}
// Swaps whole words only: for 10 bytes it converts two words and leaves the last two bytes as they
// are.
void swap_words(unsigned char* p, uint64_t bytes) {
  for (uint64_t i = 0; i + 4 <= bytes; i += 4) swap32_at(p + i);
}

}  // namespace

// The loop starts at byte 4, so in the first word only the 16-bit magic changes. Applying the
// function twice restores the header.
void ctf_header_swap(ctf_header_t* hp) {
  hp->cth_magicnum = __builtin_bswap16(hp->cth_magicnum);
  unsigned char* p = reinterpret_cast<unsigned char*>(hp);
  for (size_t off = 4; off < sizeof(ctf_header_t); off += 4) swap32_at(p + off);
}

// Works in place and writes up to byte 52, while the old layout it reads ends at byte 40, so hp
// must point at storage for the full new header.
void ctf_header_upgrade(ctf_header_t* hp) {
  unsigned char* p = reinterpret_cast<unsigned char*>(hp);
  auto word = [p](size_t off) { return ctf_get32(p + off); };
  auto set = [p](size_t off, uint32_t v) { ctf_put32(p + off, v); };
  // Moved from the highest word down, so that nothing is overwritten
  // before it is read.
  set(48, word(36));  // string length
  set(44, word(32));  // string offset
  set(40, word(28));  // type offset
  // Kept in a local because word 24 is overwritten below. Both index sections get the offset where
  // the variables start, so the lengths that flip_types takes from offset differences come out as
  // 0.
  const uint32_t varoff = word(24);
  set(36, varoff);
  set(32, varoff);  // function index: empty
  set(28, varoff);  // data-object index: empty
  set(24, word(20));
  set(20, word(16));
  set(16, word(12));
  set(12, 0);  // no unit name
}

// Swaps the body in place. hp must already be in native order with ascending section offsets, as
// lengths come from subtracting them. With to_foreign set, the body is native on entry; otherwise
// it is native on return. After ECTF_CORRUPT the body is left partly swapped and should not be
// used.
int flip_types(ctf_dict* fp, const ctf_header_t* hp, unsigned char* body, int to_foreign) {
  ctf_debug_print("flipping endianness\n");
  // Sections of words.
  swap_words(body + hp->cth_labeloff, (hp->cth_objoff - hp->cth_labeloff) / 8 * 8);
  swap_words(body + hp->cth_objoff, hp->cth_fnoff - hp->cth_objoff);
  swap_words(body + hp->cth_fnoff, hp->cth_objidxoff - hp->cth_fnoff);
  swap_words(body + hp->cth_objidxoff, hp->cth_fnidxoff - hp->cth_objidxoff);
  swap_words(body + hp->cth_fnidxoff, hp->cth_varoff - hp->cth_fnidxoff);
  // Rounds down to whole 8-byte entries, so leftover bytes before the types are not touched.
  swap_words(body + hp->cth_varoff, (hp->cth_typeoff - hp->cth_varoff) / 8 * 8);

  auto corrupt = [fp]() {
    ctf_set_errno(fp, ECTF_CORRUPT);
    return ECTF_CORRUPT;
  };
  const uint64_t stroff = hp->cth_stroff;
  uint64_t off = hp->cth_typeoff;
  while (off < stroff) {
    unsigned char* tp = body + off;
    if (off + CTF_STYPE_SIZE > stroff) return corrupt();
    // The info and size words have to be read in native order, so an incoming record is swapped
    // before they are read and an outgoing one after. The long size below follows the same
    // pattern.
    if (!to_foreign) swap_words(tp, CTF_STYPE_SIZE);
    uint32_t info = ctf_get32(tp + 4);
    uint32_t sizeword = ctf_get32(tp + 8);
    if (to_foreign) swap_words(tp, CTF_STYPE_SIZE);
    uint64_t size = sizeword;
    uint64_t inc = CTF_STYPE_SIZE;
    if (sizeword == CTF_LSIZE_SENT) {
      if (off + CTF_LTYPE_SIZE > stroff) return corrupt();
      if (!to_foreign) swap_words(tp + 12, 8);
      size = (static_cast<uint64_t>(ctf_get32(tp + 12)) << 32) | ctf_get32(tp + 16);
      if (to_foreign) swap_words(tp + 12, 8);
      inc = CTF_LTYPE_SIZE;
    }
    const uint32_t kind = ctf_v2_info_kind(info);
    const uint32_t vlen = ctf_v2_info_vlen(info);
    if (kind > CTF_K_MAX) {
      ctf_set_errno(fp, ECTF_CORRUPT);
      ctf_report(fp, 0, ECTF_CORRUPT, "detected invalid CTF kind: %x", kind);
      ctf_report(fp, 0, ECTF_CORRUPT, "unhandled CTF kind in endianness conversion: %x", kind);
      return ECTF_CORRUPT;
    }
    int64_t vbytes = ctf_version_ops_table[CTF_VERSION_4].ctfo_get_vbytes(
        fp, kind, static_cast<int64_t>(size), vlen);
    // The subtraction cannot wrap, because the checks above established that the fixed part ends
    // at or before stroff.
    if (vbytes < 0 || static_cast<uint64_t>(vbytes) > stroff - off - inc) return corrupt();
    unsigned char* vp = tp + inc;
    switch (kind) {
      case CTF_K_SLICE:
        // A slice holds one 32-bit and two 16-bit values. Swapping the last four bytes as one word
        // would also exchange the two halves.
        swap32_at(vp);
        swap16_at(vp + 4);
        swap16_at(vp + 6);
        break;
      default:
        // Every other kind's variable data is 32-bit words (the function
        // pad included).
        swap_words(vp, static_cast<uint64_t>(vbytes));
        break;
    }
    off += inc + static_cast<uint64_t>(vbytes);
  }
  return 0;
}

namespace {

// Kinds whose size word holds a size rather than a type.
bool carries_size(uint32_t kind) {
  switch (kind) {
    case CTF_K_UNKNOWN:
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
    case CTF_K_ARRAY:
    case CTF_K_STRUCT:
    case CTF_K_UNION:
    case CTF_K_ENUM:
    case CTF_K_SLICE:
      return true;
    // For these kinds the word is a type ID, so it must not be tested against the long-size limit.
    default:
      return false;
  }
}

// The decoded fields of one version-1 type, with its fixed length and variable bytes in both
// layouts. The old sizes advance the reading position, the new ones the writing position.
struct v1_record {
  uint32_t kind, root, vlen;
  uint64_t size;
  uint64_t old_len, old_vbytes;
  uint64_t new_len, new_vbytes;
};

// Decodes the record at off and measures it in both layouts. Returns false if it would run past
// limit or a size cannot be computed; r may then be partly filled.
bool decode_v1(ctf_dict* fp, const unsigned char* buf, uint64_t off, uint64_t limit, v1_record* r) {
  if (off + CTF_V1_STYPE_SIZE > limit) return false;
  const unsigned char* tp = buf + off;
  uint32_t info = ctf_get16(tp + 4);
  uint16_t s = ctf_get16(tp + 6);
  r->kind = ctf_v1_info_kind(info);
  r->root = ctf_v1_info_root(info);
  r->vlen = ctf_v1_info_vlen(info);
  // The sentinel means the real size follows as two 32-bit words, high word first.
  if (s == CTF_V1_LSIZE_SENT) {
    if (off + CTF_V1_LTYPE_SIZE > limit) return false;
    r->size = (static_cast<uint64_t>(ctf_get32(tp + 8)) << 32) | ctf_get32(tp + 12);
    r->old_len = CTF_V1_LTYPE_SIZE;
  } else {
    r->size = s;
    r->old_len = CTF_V1_STYPE_SIZE;
  }
  int64_t ov = ctf_version_ops_table[CTF_VERSION_1].ctfo_get_vbytes(
      fp, r->kind, static_cast<int64_t>(r->size), r->vlen);
  int64_t nv = ctf_version_ops_table[CTF_VERSION_2].ctfo_get_vbytes(
      fp, r->kind, static_cast<int64_t>(r->size), r->vlen);
  if (ov < 0 || nv < 0) return false;
  // Cannot wrap, as old_len was already checked against limit.
  if (static_cast<uint64_t>(ov) > limit - off - r->old_len) return false;
  r->old_vbytes = static_cast<uint64_t>(ov);
  r->new_vbytes = static_cast<uint64_t>(nv);
  // The form is chosen afresh. A size of 70000 does not fit the 16-bit field of version 1, but
  // takes the short header here as long as it is below CTF_LSIZE_SENT.
  r->new_len = carries_size(r->kind) && r->size >= CTF_LSIZE_SENT ? CTF_LTYPE_SIZE : CTF_STYPE_SIZE;
  return true;
}

}  // namespace

// Measures all records first, then converts them into a new buffer. The dictionary's buffers and
// the header are replaced only at the end, so a failure leaves them as they were.
int ctf_upgrade_v1_types(ctf_dict* fp, ctf_header_t* hp) {
  const unsigned char* old = fp->ctf_buf;
  const uint64_t typeoff = hp->cth_typeoff;
  const uint64_t stroff = hp->cth_stroff;

  // Signed, because a record can shrink when its long header becomes a short one, even though most
  // data widens: an array's goes from 8 to 12 bytes.
  int64_t growth = 0;
  v1_record r;
  for (uint64_t off = typeoff; off < stroff; off += r.old_len + r.old_vbytes) {
    if (!decode_v1(fp, old, off, stroff, &r)) {
      ctf_set_errno(fp, ECTF_CORRUPT);
      return ECTF_CORRUPT;
    }
    growth += static_cast<int64_t>(r.new_len + r.new_vbytes) -
              static_cast<int64_t>(r.old_len + r.old_vbytes);
  }
  const uint64_t new_stroff = static_cast<uint64_t>(static_cast<int64_t>(stroff) + growth);
  // Header offsets are 32 bits wide, so both the start and the end of the moved string table must
  // fit.
  if (new_stroff > 0xffffffffu || new_stroff + hp->cth_strsize > 0xffffffffu) {
    ctf_set_errno(fp, ECTF_CORRUPT);
    return ECTF_CORRUPT;
  }
  const uint64_t new_size = new_stroff + hp->cth_strsize;
  unsigned char* nb = static_cast<unsigned char*>(malloc(new_size != 0 ? new_size : 1));
  if (nb == nullptr) return ECTF_ZALLOC;
  memcpy(nb, old, typeoff);
  // Only the start of the strings moves. Names are offsets within that table, so they can be
  // copied unchanged.
  memcpy(nb + new_stroff, old + stroff, hp->cth_strsize);
  // Zeroing first gives a defined value to bytes that the conversion does not write, such as
  // padding after function arguments.
  memset(nb + typeoff, 0, new_stroff - typeoff);

  // Second pass, record by record, from the old body into the new.
  uint64_t out = typeoff;
  for (uint64_t off = typeoff; off < stroff; off += r.old_len + r.old_vbytes) {
    // The result needs no check, because the first pass accepted the same records.
    decode_v1(fp, old, off, stroff, &r);
    const unsigned char* tp = old + off;
    unsigned char* np = nb + out;
    ctf_put32(np, ctf_get32(tp));
    ctf_put32(np + 4, ctf_v2_type_info(r.kind, r.root, r.vlen));
    if (carries_size(r.kind)) {
      if (r.size < CTF_LSIZE_SENT) {
        ctf_put32(np + 8, static_cast<uint32_t>(r.size));
      } else {
        ctf_put32(np + 8, CTF_LSIZE_SENT);
        ctf_put32(np + 12, static_cast<uint32_t>(r.size >> 32));
        ctf_put32(np + 16, static_cast<uint32_t>(r.size));
      }
    } else {
      ctf_put32(np + 8, ctf_get16(tp + 6));
    }
    const unsigned char* ov = tp + r.old_len;
    unsigned char* nv = np + r.new_len;
    switch (r.kind) {
      case CTF_K_ARRAY:
        // The two 16-bit type IDs widen to words, which moves the element count from byte 4 to
        // byte 8.
        ctf_put32(nv, ctf_get16(ov));
        ctf_put32(nv + 4, ctf_get16(ov + 2));
        ctf_put32(nv + 8, ctf_get32(ov + 4));
        break;
      case CTF_K_STRUCT:
      case CTF_K_UNION: {
        // Each layout has its own threshold for the long member form, so a structure can be long
        // in the old one and short in the new. The two choices must stay separate.
        const bool old_long = r.size >= CTF_V1_LSTRUCT_THRESH;
        const bool new_long = r.size >= CTF_LSTRUCT_THRESH;
        for (uint32_t m = 0; m < r.vlen; ++m) {
          const unsigned char* om = ov + m * (old_long ? 16 : 8);
          uint32_t name = ctf_get32(om);
          uint32_t type = ctf_get16(om + 4);
          uint64_t offset = old_long ? (static_cast<uint64_t>(ctf_get32(om + 8)) << 32) | ctf_get32(om + 12)
                                     : ctf_get16(om + 6);
          if (new_long) {
            unsigned char* nm = nv + m * sizeof(ctf_lmember_t);
            ctf_put32(nm, name);
            ctf_put32(nm + 4, static_cast<uint32_t>(offset >> 32));
            // The field order changes too: in the new long form the type sits between the high and
            // low halves of the offset.
            ctf_put32(nm + 8, type);
            ctf_put32(nm + 12, static_cast<uint32_t>(offset));
          } else {
            unsigned char* nm = nv + m * sizeof(ctf_smember_t);
            ctf_put32(nm, name);
            ctf_put32(nm + 4, static_cast<uint32_t>(offset));
            ctf_put32(nm + 8, type);
          }
        }
        break;
      }
      case CTF_K_FUNCTION:
        for (uint32_t a = 0; a < r.vlen; ++a) ctf_put32(nv + 4 * a, ctf_get16(ov + 2 * a));
        break;
      default:
        // Integers, floats, enums and slices keep their variable data.
        memcpy(nv, ov, r.old_vbytes < r.new_vbytes ? r.old_vbytes : r.new_vbytes);
        break;
    }
    out += r.new_len + r.new_vbytes;
  }
  // Confirms that the second pass filled exactly the space measured by the first, before anything
  // in the dictionary is replaced.
  if (out != new_stroff) {
    free(nb);
    ctf_internal_failure(fp, __FILE__, __LINE__, "out == new_stroff");
    return ECTF_INTERNAL;
  }

  hp->cth_stroff = static_cast<uint32_t>(new_stroff);
  fp->ctf_body_size = new_size;
  // Kept until the new pointers are in place, since the old body just read may lie in this block.
  // If the dictionary owned no image this is null, and free ignores it.
  unsigned char* previous = fp->ctf_owned_image;
  fp->ctf_image = nb;
  fp->ctf_buf = nb;
  fp->ctf_owned_image = nb;
  ctf_set_base(fp, hp, nb);
  free(previous);
  fp->ctf_format_version = CTF_VERSION_2;
  hp->cth_formatver = CTF_VERSION_2;
  fp->ctf_vops = &ctf_version_ops_table[CTF_VERSION_2];
  // Type IDs were widened without changing their values, so the boundary between parent and child
  // IDs is still that of version 1.
  fp->ctf_parent_limit = CTF_MAX_PTYPE_V1;
  return 0;
}
