// Compressed sections.

#include "objfile/compress.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/byteorder.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "support/char_class.h"

namespace {

// Converts section contents between plain bytes and zlib or zstd streams, prefixed either by an
// ELF compression header or by the 12-byte "ZLIB" header. On input,
// kam_start_section_decompression only parses the header and records the sizes and the state; the
// bytes are inflated later, by kam_full_section_bytes. For compression,
// kam_start_section_compression and kam_compress_section_buffer attach a buffer to the section and
// let kam_compress_section_contents replace it with the final image. The two copy functions adapt
// names, sizes and headers when a section moves to another file. All of them depend on
// compress_state and size changing together, since size means stored or uncompressed bytes
// according to that state.
struct compression_row {
  uint32_t code;
  const char* name;
};
// Two names may share a code: "zlib" and "zlib-gabi" both give KAM_COMPRESS_ZLIB.
const compression_row compression_rows[5] = {
    {KAM_COMPRESS_NONE, "none"},
    {KAM_COMPRESS_ZLIB, "zlib"},
    {KAM_COMPRESS_ZLIB_LEGACY, "zlib-zunt"},
    {KAM_COMPRESS_ZLIB, "zlib-gabi"},
    {KAM_COMPRESS_ZSTD, "zstd"},
};
// Indexed directly by code, with null for the values that are not codes. Code 4 points at row 1,
// so a kind parsed from "zlib-gabi" is printed back as "zlib". A new code above 8 needs a larger
// table and a new bound in kam_compression_name.
const compression_row* const compression_by_code[9] = {
    &compression_rows[0], nullptr, &compression_rows[2], nullptr, &compression_rows[1],
    nullptr,              nullptr, nullptr,              &compression_rows[4],
};

// Both strings must be non-null. Equality is reported only when both end at the same position, so
// a prefix such as "zlib" does not match "zlib-gabi".
bool same_ignoring_case(const char* a, const char* b) {
  for (;; a++, b++) {
    // The cast keeps bytes above 0x7f from reaching c_tolower as negative values.
    int ca = c_tolower(static_cast<unsigned char>(*a));
    int cb = c_tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

bool elf_compressed(const kam* abfd, const asection* sec) {
  // format_data has to be tested before elf_section_of is used, as a section may not have its ELF
  // record yet.
  if (!kam_is_elf(abfd) || sec == nullptr || sec->format_data == nullptr) return false;
  return (elf_section_of(sec)->this_hdr.sh_flags & SHF_COMPRESSED) != 0;
}

bool elf_is_64(const kam* abfd) {
  const elf_object_record* rec = elf_object_of(abfd);
  if (rec != nullptr && rec->ehdr.e_ident[elfc::EI_CLASS] != 0)
    return rec->ehdr.e_ident[elfc::EI_CLASS] == elfc::ELFCLASS64;
  // Files being written may not have their header filled yet: use the
  // name of the vector ("elf64-...").
  const char* n = abfd->target->name;
  // Without a vector name the file counts as 32-bit.
  return n != nullptr && strncmp(n, "elf64", 5) == 0;
}

// Size of the compression header of SEC: 12 or 24 for an ELF section with
// SHF_COMPRESSED; 0 otherwise (the legacy layout of 12 bytes).
unsigned section_header_size(const kam* abfd, const asection* sec) {
  // Zero means only that the ELF flag is absent. The section may still carry the legacy header, so
  // callers then read 12 bytes and look for "ZLIB".
  if (!elf_compressed(abfd, sec)) return 0;
  return elf_is_64(abfd) ? 24 : 12;
}

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8. Zero passes as well.
bool power_of_two_or_zero(uint64_t v) { return (v & (v - 1)) == 0; }

// Reads COUNT stored bytes of SEC with the compression state set to plain.
bool read_stored(kam* abfd, asection* sec, kam_byte* buf, uint64_t count) {
  kam_section_state saved = sec->section_state;
  // In an inflating state the section describes uncompressed data; marking it plain for the call
  // makes the fetch deliver the stored bytes, header included.
  sec->section_state.compress_state = KAM_SECTION_PLAIN;
  bool ok = kam_fetch_section_data(abfd, sec, buf, 0, count);
  // Only compress_state is put back, so a change the fetch makes to another field of section_state
  // survives.
  sec->section_state.compress_state = saved.compress_state;
  return ok;
}

// Does nothing for a section that has no ELF record.
void set_elf_flag(asection* sec, bool on) {
  if (sec->format_data == nullptr) return;
  uint64_t& f = elf_section_of(sec)->this_hdr.sh_flags;
  f = on ? (f | SHF_COMPRESSED) : (f & ~SHF_COMPRESSED);
}

}  // namespace

// The match ignores case. A null or unmatched name gives KAM_COMPRESS_UNKNOWN (16), for which
// kam_compression_name returns null.
uint32_t kam_compression_from_name(const char* name) {
  if (name == nullptr) return KAM_COMPRESS_UNKNOWN;
  for (const compression_row& r : compression_rows)
    if (same_ignoring_case(name, r.name)) return r.code;
  return KAM_COMPRESS_UNKNOWN;
}

const char* kam_compression_name(uint32_t code) {
  // The range test must come first, because codes such as 16 lie beyond the table.
  if (code >= 9 || compression_by_code[code] == nullptr) return nullptr;
  return compression_by_code[code]->name;
}

// The flags build on each other: zstd also sets the ELF header flag, since the legacy header has
// no field to name the algorithm. Kinds without compression give 0.
flagword kam_compression_file_flags(uint32_t kind) {
  switch (kind) {
    case KAM_COMPRESS_ZLIB_LEGACY:
      return KAM_FILE_COMPRESS;
    case KAM_COMPRESS_ZLIB:
      return KAM_FILE_COMPRESS | KAM_FILE_COMPRESS_ELF_HEADER;
    case KAM_COMPRESS_ZSTD:
      return KAM_FILE_COMPRESS | KAM_FILE_COMPRESS_ELF_HEADER | KAM_FILE_COMPRESS_ZSTD;
    default:
      return 0;
  }
}

bool kam_starts_with(const char* text, const char* prefix) {
  // strncmp stops at the end of a shorter text, so text may be shorter than prefix; an empty
  // prefix matches everything.
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// With a section, the answer describes the header that section carries now; with a null section,
// the header the file's flags ask for on output. The legacy form yields 0 in both cases, although
// its header takes 12 bytes.
uint32_t kam_compression_header_size(kam* abfd, asection* sec) {
  if (!kam_is_elf(abfd)) return 0;
  if (sec != nullptr) return section_header_size(abfd, sec);
  if ((abfd->file_flags & KAM_FILE_COMPRESS_ELF_HEADER) == 0) return 0;
  return elf_is_64(abfd) ? 24 : 12;
}

// Gives the size in the machine's addressable units rather than octets: 100 octets at 2 octets per
// byte give 50. When not writing, a non-zero rawsize takes precedence over size.
kam_size_type kam_section_limit(kam* abfd, asection* sec) {
  kam_size_type size = abfd->direction == kam_dir_write ? sec->size
                       : sec->rawsize != 0              ? sec->rawsize
                                                        : sec->size;
  uint32_t opb = 1;
  // ELF sections marked KAM_SEC_OCTETS are counted in octets on every machine, so they skip the
  // division.
  if (!(kam_is_elf(abfd) && (sec->flags & KAM_SEC_OCTETS) != 0)) {
    opb = kam_cpu_octets_per_byte(kam_file_arch(abfd), kam_file_mach(abfd));
    if (opb == 0) opb = 1;
  }
  return size / opb;
}

// CONTENTS must hold the full header, 12 or 24 bytes by class. Fields are read in the target's
// data byte order. On a rejected type or alignment *ch_type is already set, but *size and
// *alignment_power keep the caller's values.
bool _kam_read_elf_compression_header(kam* abfd, const kam_byte* contents, asection* sec,
                                      unsigned* ch_type, uint64_t* size, unsigned* alignment_power) {
  if (!elf_compressed(abfd, sec)) return false;
  const kam_format_vector* v = abfd->target;
  uint32_t type = static_cast<uint32_t>(v->data_load32(contents));
  uint64_t csize, calign;
  if (elf_is_64(abfd)) {
    // The 64-bit layout has a reserved word at offset 4, which puts the size at 8 and the
    // alignment at 16.
    csize = v->data_load64(contents + 8);
    calign = v->data_load64(contents + 16);
  } else {
    csize = v->data_load32(contents + 4);
    calign = v->data_load32(contents + 8);
  }
  *ch_type = type;
  if ((type != ELFCOMPRESS_ZLIB && type != ELFCOMPRESS_ZSTD) || !power_of_two_or_zero(calign))
    return false;
  *size = csize;
  *alignment_power = kam_ceil_log2(calign);
  return true;
}

// The result needs care. True with *header_size 12 or 24 is a valid ELF header; true with -1 is a
// section flagged as compressed whose header is unusable; true with 0 is the legacy header, whose
// 12 bytes the caller must add itself. On false, *uncompressed_size is the section's current size
// and *ch_type may be unset.
bool _kam_read_compression_header(kam* abfd, asection* sec, int* header_size,
                                  uint64_t* uncompressed_size, unsigned* alignment_power,
                                  unsigned* ch_type) {
  *alignment_power = 0;
  unsigned hsize = section_header_size(abfd, sec);
  *header_size = static_cast<int>(hsize);
  kam_byte header[24];
  if (!read_stored(abfd, sec, header, hsize != 0 ? hsize : 12)) {
    *uncompressed_size = sec->size;
    return false;
  }
  if (hsize != 0) {
    *uncompressed_size = sec->size;
    if (!_kam_read_elf_compression_header(abfd, header, sec, ch_type, uncompressed_size,
                                          alignment_power)) {
      *header_size = -1;
      return true;
    }
    return true;
  }
  *uncompressed_size = sec->size;
  *header_size = 0;
  if (memcmp(header, "ZLIB", 4) != 0) return false;
  // A plain string table may happen to start with the text "ZLIB". Byte 4 is the top byte of the
  // big-endian size, so a printable value there would mean at least 2^61 bytes; it is taken as
  // text instead.
  if (sec->name != nullptr && strcmp(sec->name, ".debug_str") == 0 &&
      header[4] >= 0x20 && header[4] <= 0x7e)
    return false;
  *uncompressed_size = kam_load_be64(header + 4);
  *ch_type = 0;
  return true;
}

bool kam_section_has_compression_header(kam* abfd, asection* sec) {
  int hsize;
  uint64_t usize;
  unsigned power, type;
  // A negative header size marks a flagged section with a bad header, which does not count here,
  // nor does a size of zero.
  return _kam_read_compression_header(abfd, sec, &hsize, &usize, &power, &type) && hsize >= 0 &&
         usize != 0;
}

// Switches an untouched section to its uncompressed view without inflating anything. With 1000
// stored bytes and a header announcing 4096, size becomes 4096, compressed_size keeps 1000, and
// the state tells kam_full_section_bytes which decoder to run.
bool kam_start_section_decompression(kam* abfd, asection* sec) {
  unsigned hsize = sec != nullptr ? section_header_size(abfd, sec) : kam_compression_header_size(abfd, nullptr);
  // A section that already has a raw size, contents or another state has been processed before; a
  // second pass would take the uncompressed size for the stored one.
  if (sec == nullptr || sec->rawsize != 0 || sec->contents != nullptr ||
      sec->section_state.compress_state != KAM_SECTION_PLAIN) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  kam_byte header[24];
  if (!read_stored(abfd, sec, header, hsize != 0 ? hsize : 12)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  uint64_t usize;
  unsigned power = 0, type = 0;
  if (hsize != 0) {
    if (!_kam_read_elf_compression_header(abfd, header, sec, &type, &usize, &power)) {
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return false;
    }
  } else {
    if (memcmp(header, "ZLIB", 4) != 0) {
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return false;
    }
    usize = kam_load_be64(header + 4);
    type = 0;
  }
  // The same 4 GiB limit that _kam_inflate_section sets for zlib, applied here to zstd too and
  // before any section field changes.
  if (usize >= (uint64_t{1} << 32) || sec->size >= (uint64_t{1} << 32)) {
    kam_set_error(KAM_E_UNREPRESENTABLE);
    return false;
  }
  // A header that says the data is empty, or aligned beyond any address,
  // is damaged: taken at its word the section's data would vanish.
  if (usize == 0 || power > 62) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  // Obtained before the section is modified, so a failure leaves size, alignment and state as they
  // were.
  kam_section_rare* rare = kam_section_rare_for(sec);
  if (rare == nullptr) return false;
  rare->compressed_size = sec->size;
  sec->size = usize;
  sec->alignment_power = power <= 62 ? power : sec->alignment_power;
  if (hsize == 0) sec->alignment_power = 0;
  // The legacy header has type 0 and therefore falls to zlib.
  sec->section_state.compress_state =
      type == ELFCOMPRESS_ZSTD ? KAM_SECTION_INFLATE_ZSTD : KAM_SECTION_INFLATE_ZLIB;
  return true;
}

// Succeeds only if the data fills OUT to exactly OUT_SIZE bytes; a shorter result is a failure for
// both algorithms.
bool _kam_inflate_section(bool zstd, const kam_byte* stream, uint64_t stream_size, kam_byte* out,
                          uint64_t out_size) {
  if (zstd) {
    size_t r = ZSTD_decompress(out, out_size, stream, stream_size);
    return !ZSTD_isError(r) && r == out_size;
  }
  // zlib counts the available input and output in 32-bit fields, so larger sizes would be
  // truncated by the casts below.
  if (stream_size >= (uint64_t{1} << 32) || out_size >= (uint64_t{1} << 32)) return false;
  z_stream z;
  memset(&z, 0, sizeof z);
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(stream_size);
  z.avail_out = static_cast<uInt>(out_size);
  int rc = inflateInit(&z);
  // The input may be several zlib streams back to back. Each pass decodes one; inflateReset then
  // prepares for the next while keeping the input position and the remaining counts.
  while (rc == Z_OK && z.avail_in > 0 && z.avail_out > 0) {
    // The write position follows from the space left: with out_size 100 and avail_out 40, the next
    // stream continues at out + 60.
    z.next_out = out + (out_size - z.avail_out);
    rc = inflate(&z, Z_FINISH);
    // With Z_FINISH anything but Z_STREAM_END means the stream is damaged, cut short or too long
    // for the output; rc then stays different from Z_OK and fails the final test.
    if (rc != Z_STREAM_END) break;
    rc = inflateReset(&z);
  }
  int end = inflateEnd(&z);
  return rc == Z_OK && end == Z_OK && z.avail_out == 0;
}

// A buffer supplied by the caller must hold the larger of rawsize and size when reading, or size
// when writing. An empty section succeeds with *BUFFER set to null. A block allocated here passes
// to the caller on success and is freed on failure.
bool kam_full_section_bytes(kam* abfd, asection* sec, kam_byte** buffer) {
  kam_size_type read_len, buf_len;
  if (abfd->direction == kam_dir_write) {
    read_len = buf_len = sec->size;
  } else {
    read_len = sec->rawsize != 0 ? sec->rawsize : sec->size;
    // With rawsize 80 and size 100, 80 bytes are read into a block of 100.
    buf_len = sec->rawsize > sec->size ? sec->rawsize : sec->size;
  }
  if (buf_len == 0) {
    *buffer = nullptr;
    return true;
  }
  unsigned state = sec->section_state.compress_state;
  // The plausibility check guards the allocation, so it is skipped when the caller brings a buffer
  // or the contents are already compressed in memory.
  if (*buffer == nullptr && state != KAM_SECTION_COMPRESSED_DONE &&
      _kam_section_size_implausible(abfd, sec)) {
    _kam_report_error("error: %pB(%pA) is too large (%#lx bytes)", abfd, sec,
                      static_cast<unsigned long>(read_len));
    return false;
  }
  if (state == KAM_SECTION_INFLATE_ZLIB || state == KAM_SECTION_INFLATE_ZSTD) {
    uint64_t csize = kam_section_rare_of(sec).compressed_size;
    auto* stored = static_cast<kam_byte*>(kam_heap_alloc(csize ? csize : 1));
    if (stored == nullptr) return false;
    kam_size_type saved_size = sec->size, saved_raw = sec->rawsize;
    // size holds the uncompressed length in this state. It is swapped for the stored length during
    // the read and restored before the result is tested, so a failed read cannot leave the wrong
    // size behind.
    sec->size = csize;
    sec->rawsize = 0;
    bool ok = read_stored(abfd, sec, stored, csize);
    sec->size = saved_size;
    sec->rawsize = saved_raw;
    if (!ok) {
      free(stored);
      return false;
    }
    kam_byte* out = *buffer;
    bool ours = out == nullptr;
    if (ours) {
      out = static_cast<kam_byte*>(kam_heap_alloc(buf_len));
      if (out == nullptr) {
        free(stored);
        return false;
      }
    }
    unsigned skip = elf_compressed(abfd, sec) ? (elf_is_64(abfd) ? 24 : 12) : 12;
    // Checking csize first keeps the unsigned subtraction from wrapping when fewer bytes are
    // stored than the header takes.
    ok = csize >= skip &&
         _kam_inflate_section(state == KAM_SECTION_INFLATE_ZSTD, stored + skip, csize - skip, out,
                              read_len);
    free(stored);
    if (!ok) {
      _kam_report_error("%pB: unable to decompress section %pA", abfd, sec);
      kam_set_error(KAM_E_BAD_VALUE);
      if (ours) free(out);
      return false;
    }
    *buffer = out;
    return true;
  }
  // Contents compressed in memory are handed out as they are, header and stream, not inflated.
  if (state == KAM_SECTION_COMPRESSED_DONE) {
    if (sec->contents == nullptr) return false;
    kam_byte* out = *buffer;
    if (out == nullptr) {
      out = static_cast<kam_byte*>(kam_heap_alloc(buf_len));
      if (out == nullptr) return false;
    }
    // The caller may pass sec->contents itself, and memcpy must not be given overlapping blocks.
    if (out != sec->contents) memcpy(out, sec->contents, read_len);
    *buffer = out;
    return true;
  }
  // Plain.
  kam_byte* out = *buffer;
  bool ours = false;
  if (out == nullptr && !sec->section_state.contents_mapped) {
    out = static_cast<kam_byte*>(kam_heap_alloc(buf_len));
    if (out == nullptr) {
      if (kam_current_error() == KAM_E_OUT_OF_MEMORY)
        _kam_report_error("error: %pB(%pA) is too large (%#lx bytes)", abfd, sec,
                          static_cast<unsigned long>(buf_len));
      return false;
    }
    ours = true;
  }
  if (!kam_fetch_section_data(abfd, sec, out, 0, read_len)) {
    if (ours) free(out);
    return false;
  }
  *buffer = out;
  return true;
}

// Call this while sec->size is still the uncompressed size and alignment_power still that of the
// data: both go into the header. CONTENTS needs room for the header at its start. The caller sets
// the compressed size afterwards.
void kam_update_compression_header(kam* abfd, kam_byte* contents, asection* sec) {
  if ((abfd->file_flags & KAM_FILE_COMPRESS) == 0) KAM_ABORT();
  const kam_format_vector* v = abfd->target;
  if (kam_is_elf(abfd) && (abfd->file_flags & KAM_FILE_COMPRESS_ELF_HEADER) != 0) {
    set_elf_flag(sec, true);
    uint32_t type = (abfd->file_flags & KAM_FILE_COMPRESS_ZSTD) != 0 ? ELFCOMPRESS_ZSTD
                                                                      : ELFCOMPRESS_ZLIB;
    // The header stores the alignment itself, not its power: 4 becomes 16.
    uint64_t align = uint64_t{1} << sec->alignment_power;
    Elf_Internal_Shdr* hdr = sec->format_data != nullptr ? &elf_section_of(sec)->this_hdr : nullptr;
    if (!elf_is_64(abfd)) {
      v->data_store32(type, contents);
      v->data_store32(sec->size, contents + 4);
      v->data_store32(align, contents + 8);
      // From here the section's alignment is that of the header structure, 4 bytes for 32-bit and
      // 8 for 64-bit; the alignment of the data survives only in the header.
      sec->alignment_power = 2;
      if (hdr != nullptr) hdr->sh_addralign = 4;
    } else {
      v->data_store32(type, contents);
      v->data_store32(0, contents + 4);
      v->data_store64(sec->size, contents + 8);
      v->data_store64(align, contents + 16);
      sec->alignment_power = 3;
      if (hdr != nullptr) hdr->sh_addralign = 8;
    }
    return;
  }
  // Readers look for "ZLIB" only when the ELF flag is clear, so it must not remain set from an
  // earlier form.
  if (kam_is_elf(abfd)) set_elf_flag(sec, false);
  memcpy(contents, "ZLIB", 4);
  // The legacy size is big-endian whatever the byte order of the target.
  kam_store_be64(sec->size, contents + 4);
  sec->alignment_power = 0;
}

// Turns sec->contents, which must be a heap block, into the form the file's flags ask for. Returns
// the uncompressed size, or all ones on failure, in which case sec->contents is still a heap block
// the caller can free. On success the image comes from kam_obj_alloc and must not be passed to
// free.
kam_size_type kam_compress_section_contents(kam* abfd, asection* sec) {
  const kam_size_type fail = ~kam_size_type{0};
  bool elf_header = kam_is_elf(abfd) && (abfd->file_flags & KAM_FILE_COMPRESS_ELF_HEADER) != 0;
  uint64_t new_hsize = elf_header ? (elf_is_64(abfd) ? 24 : 12) : 12;
  bool want_zstd = (abfd->file_flags & KAM_FILE_COMPRESS_ZSTD) != 0;

  int old_hsize = 0;
  uint64_t usize = 0;
  unsigned power = 0, old_type = 0;
  bool compressed = _kam_read_compression_header(abfd, sec, &old_hsize, &usize, &power, &old_type);
  if (compressed && old_hsize < 0) KAM_ABORT();
  if (usize == fail) return fail;
  // The reader reports 0 for the legacy form; its stream starts after 12 bytes.
  if (compressed && old_type == 0) old_hsize = 12;

  bool store_plain = false;
  if (compressed) {
    uint64_t stream_len = sec->size - static_cast<uint64_t>(old_hsize);
    // Both zlib forms hold the same kind of stream, so only the header needs replacing. With a
    // 500-byte stream and a 24-byte header the image takes 524 bytes, and it is kept if the data
    // is larger than that.
    if ((old_type == 0 || old_type == ELFCOMPRESS_ZLIB) && !want_zstd) {
      if (usize > new_hsize + stream_len) {
        auto* image = static_cast<kam_byte*>(kam_obj_alloc(abfd, new_hsize + stream_len));
        if (image == nullptr) return fail;
        memcpy(image + new_hsize, sec->contents + old_hsize, stream_len);
        kam_size_type keep = sec->size;
        // The header writer takes the uncompressed size from sec->size, so that is set first and
        // the compressed size only after the call.
        sec->size = usize;
        kam_update_compression_header(abfd, image, sec);
        sec->size = new_hsize + stream_len;
        (void)keep;
        sec->section_state.compress_state = KAM_SECTION_COMPRESSED_DONE;
        free(sec->contents);
        sec->contents = image;
        sec->flags |= KAM_SEC_IN_MEMORY;
        return usize;
      }
      // With the new header the stream would save nothing, so the data is inflated below and
      // stored plain without another compression attempt.
      store_plain = true;
    }
    // Inflate the old stream.
    auto* plain = static_cast<kam_byte*>(kam_heap_alloc(usize ? usize : 1));
    if (plain == nullptr) return fail;
    if (!_kam_inflate_section(old_type == ELFCOMPRESS_ZSTD, sec->contents + old_hsize, stream_len,
                              plain, usize)) {
      free(plain);
      kam_set_error(KAM_E_BAD_VALUE);
      return fail;
    }
    // The old stream is released only after inflation has succeeded. The section then looks as if
    // it had never been compressed, with the size and alignment from its old header.
    free(sec->contents);
    sec->contents = plain;
    sec->flags |= KAM_SEC_IN_MEMORY;
    sec->section_state.compress_state = KAM_SECTION_PLAIN;
    sec->size = usize;
    sec->alignment_power = old_type == 0 ? 0 : (power <= 62 ? power : sec->alignment_power);
  }

  usize = sec->size;
  uint64_t bound = compressBound(static_cast<uLong>(usize));
  uint64_t zbound = ZSTD_compressBound(usize);
  // The larger of the two bounds also exceeds usize, so the same image has room for the plain copy
  // if compression does not pay.
  if (zbound > bound) bound = zbound;
  auto* image = static_cast<kam_byte*>(kam_obj_alloc(abfd, new_hsize + bound));
  if (image == nullptr) return fail;
  uint64_t clen = 0;
  if (!store_plain) {
    if (want_zstd) {
      size_t r = ZSTD_compress(image + new_hsize, bound, sec->contents, usize, 3);
      if (ZSTD_isError(r)) {
        kam_obj_release(abfd, image);
        kam_set_error(KAM_E_BAD_VALUE);
        return fail;
      }
      clen = r;
    } else {
      uLongf dlen = static_cast<uLongf>(bound);
      if (compress(image + new_hsize, &dlen, sec->contents, static_cast<uLong>(usize)) != Z_OK) {
        kam_obj_release(abfd, image);
        kam_set_error(KAM_E_BAD_VALUE);
        return fail;
      }
      clen = dlen;
    }
  }
  // Header and stream together must be strictly smaller: for 100 bytes of data, a 24-byte header
  // and a 76-byte stream make 100, and the data stays plain.
  if (!store_plain && new_hsize + clen < usize) {
    kam_update_compression_header(abfd, image, sec);
    sec->size = new_hsize + clen;
    sec->section_state.compress_state = KAM_SECTION_COMPRESSED_DONE;
  } else {
    memcpy(image, sec->contents, usize);
    // Without a header in front of the data the flag must be clear, or readers would parse the
    // first data bytes as one.
    if (kam_is_elf(abfd)) set_elf_flag(sec, false);
    sec->section_state.compress_state = KAM_SECTION_PLAIN;
  }
  free(sec->contents);
  sec->contents = image;
  sec->flags |= KAM_SEC_IN_MEMORY;
  return usize;
}

// Reads an untouched input section in full and compresses it in memory. An empty section is
// refused.
bool kam_start_section_compression(kam* abfd, asection* sec) {
  if (abfd->direction != kam_dir_read || sec->size == 0 || sec->rawsize != 0 ||
      sec->contents != nullptr || sec->section_state.compress_state != KAM_SECTION_PLAIN ||
      _kam_section_size_implausible(abfd, sec)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  kam_byte* buf = nullptr;
  if (!kam_full_section_bytes(abfd, sec, &buf)) return false;
  sec->contents = buf;
  if (kam_compress_section_contents(abfd, sec) == ~kam_size_type{0}) {
    // The compressor may have swapped the block for an inflated one, so the current sec->contents
    // is freed, not buf.
    free(sec->contents);
    sec->contents = nullptr;
    return false;
  }
  return true;
}

// BUFFER must come from malloc, as the section takes it over and the compressor frees it. If the
// first check refuses the call, the buffer remains the caller's; after a later failure it has been
// freed.
bool kam_compress_section_buffer(kam* abfd, asection* sec, kam_byte* buffer) {
  if (buffer == nullptr || abfd->direction != kam_dir_write || sec->size == 0 ||
      sec->contents != nullptr || kam_section_rare_of(sec).compressed_size != 0 ||
      sec->section_state.compress_state != KAM_SECTION_PLAIN) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  sec->contents = buffer;
  if (kam_compress_section_contents(abfd, sec) == ~kam_size_type{0}) {
    free(sec->contents);
    sec->contents = nullptr;
    return false;
  }
  return true;
}

// Renames only debugging sections with contents. ".zdebug_info" becomes ".debug_info" if the
// output is decompressed or uses ELF headers; otherwise ".debug_info" becomes ".zdebug_info" if
// the section was compressed in memory. New names are allocated from OBFD.
bool kam_copy_section_setup(kam* ibfd, asection* isec, kam* obfd, const char** new_name,
                            kam_size_type* new_size) {
  const char* name = *new_name;
  if ((isec->flags & KAM_SEC_HAS_CONTENTS) != 0 && (isec->flags & KAM_SEC_DEBUGGING) != 0) {
    if ((obfd->file_flags & (KAM_FILE_DECOMPRESS | KAM_FILE_COMPRESS_ELF_HEADER)) != 0) {
      if (kam_starts_with(name, ".zdebug_")) {
        size_t len = strlen(name);
        // Dropping the "z" frees one byte for the terminator: ".zdebug_info" has 12 characters,
        // and ".debug_info" with its terminator needs 12 bytes.
        auto* n = static_cast<char*>(kam_obj_alloc(obfd, len));
        if (n == nullptr) return false;
        n[0] = '.';
        memcpy(n + 1, name + 2, len - 1);
        name = n;
      }
    } else if (isec->section_state.compress_state == KAM_SECTION_COMPRESSED_DONE &&
               kam_starts_with(name, ".debug_")) {
      size_t len = strlen(name);
      auto* n = static_cast<char*>(kam_obj_alloc(obfd, len + 2));
      if (n == nullptr) return false;
      n[0] = '.';
      n[1] = 'z';
      // Copies len bytes from name + 1, which includes the terminator.
      memcpy(n + 2, name + 1, len);
      name = n;
    }
  }
  *new_name = name;
  *new_size = isec->size;
  if (kam_is_elf(ibfd) && kam_is_elf(obfd) && elf_is_64(ibfd) != elf_is_64(obfd)) {
    if (kam_starts_with(isec->name, ".note.gnu.property")) {
      *new_size = _kam_elf_property_note_bytes(ibfd, obfd);
    } else if (elf_compressed(ibfd, isec) && (ibfd->file_flags & KAM_FILE_DECOMPRESS) == 0) {
      // Only the header differs between the classes, 24 bytes against 12, so the size moves by 12
      // while the stream stays the same.
      if (elf_is_64(obfd))
        *new_size = isec->size + 12;
      else
        *new_size = isec->size - 12;
    }
  }
  return true;
}

// Matches the sizes announced by kam_copy_section_setup. Returns true with nothing changed when
// the classes agree or there is no header to convert. *CONTENTS must be a malloc'd block, since
// growing the header replaces and frees it.
bool kam_copy_section_contents(kam* ibfd, asection* isec, kam* obfd, kam_byte** contents,
                               kam_size_type* size) {
  if (!(kam_is_elf(ibfd) && kam_is_elf(obfd) && elf_is_64(ibfd) != elf_is_64(obfd))) return true;
  if (kam_starts_with(isec->name, ".note.gnu.property"))
    return _kam_elf_rewrite_property_note(ibfd, isec, obfd, contents, size);
  if (!elf_compressed(ibfd, isec) || (ibfd->file_flags & KAM_FILE_DECOMPRESS) != 0) return true;
  kam_size_type limit = kam_section_limit(ibfd, isec);
  unsigned in_hsize = elf_is_64(ibfd) ? 24 : 12;
  // Ensures the input header is there before its fields are read and its length is subtracted from
  // the size.
  if (limit < in_hsize) return false;
  const kam_format_vector* iv = ibfd->target;
  const kam_format_vector* ov = obfd->target;
  kam_byte* buf = *contents;
  if (!elf_is_64(ibfd)) {
    // 32 -> 64.
    uint64_t sz = isec->size;
    auto* fresh = static_cast<kam_byte*>(kam_heap_alloc(sz + 12));
    if (fresh == nullptr) return false;
    ov->data_store32(iv->data_load32(buf), fresh);
    ov->data_store32(0, fresh + 4);
    ov->data_store64(iv->data_load32(buf + 4), fresh + 8);
    ov->data_store64(iv->data_load32(buf + 8), fresh + 16);
    memcpy(fresh + 24, buf + 12, sz - 12);
    // The old block is freed only once the new one is complete; if the allocation fails, the
    // caller still has its data.
    free(buf);
    *contents = fresh;
    *size = sz + 12;
  } else {
    uint64_t sz = isec->size;
    // All three fields are loaded before anything is stored, because the smaller header is written
    // over the same bytes: the new alignment at offset 8 overwrites the old size.
    uint32_t type = static_cast<uint32_t>(iv->data_load32(buf));
    uint64_t csize = iv->data_load64(buf + 8);
    uint64_t calign = iv->data_load64(buf + 16);
    ov->data_store32(type, buf);
    ov->data_store32(csize, buf + 4);
    ov->data_store32(calign, buf + 8);
    // Source and destination overlap, hence memmove. For 1000 bytes, 976 stream bytes move down by
    // 12 and the new size is 988.
    memmove(buf + 12, buf + 24, sz - 24);
    *size = sz - 12;
  }
  return true;
}
