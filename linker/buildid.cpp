// Build-id and package-metadata notes.

#include "linker/buildid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "support/digest.h"

namespace {

// Offset of the descriptor within a note: 3 * 4 + 4 = 16.
constexpr uint32_t kNoteHeader = 16;  // three words and a 4-byte name
constexpr uint32_t NT_FDO_PACKAGING_METADATA = 0xcafe1a7e;

asection* build_id_note;
// The requests being set up (owned by the emulation's options).
const char* requested_style;
// These two pass the option strings to the section makers, which take only the input. The pointers
// go on into the output's layout uncopied, so the strings must last until the notes are written.
const char* requested_text;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of a "0x" style, or 0 when it is malformed.  OUT may be NULL.
uint64_t hex_style_bytes(const char* style, unsigned char* out, uint64_t room) {
  // Counts every byte, even those past room or with no buffer, so one routine serves for both
  // sizing and filling. "0x12:34-ab" gives 3 bytes; "0x123" gives 0 because its last digit has no
  // partner.
  uint64_t n = 0;
  const char* p = style + 2;
  while (*p != '\0') {
    // Separators may stand only between whole pairs: "0x1:23" is malformed, since the colon falls
    // where a low digit is needed.
    if (*p == ':' || *p == '-') {
      ++p;
      continue;
    }
    const int hi = hex_digit(p[0]);
    // The second character is read only after a valid first one, so the scan cannot step past the
    // terminating NUL.
    const int lo = hi >= 0 ? hex_digit(p[1]) : -1;
    if (hi < 0 || lo < 0) return 0;
    if (out != nullptr && n < room) out[n] = static_cast<unsigned char>(hi << 4 | lo);
    ++n;
    p += 2;
  }
  return n;
}

bool feed_md5(const void* data, size_t length, void* arg) {
  md5_feed(data, length, static_cast<md5_state*>(arg));
  return true;
}

// The digest's state and the feed that suits the processor (its SHA
// instructions, where it has them).
struct sha1_digest {
  sha1_state state;
  sha1_feed_fn feed;
};

bool feed_sha1(const void* data, size_t length, void* arg) {
  auto* d = static_cast<sha1_digest*>(arg);
  d->feed(data, length, &d->state);
  return true;
}

asection* make_note_section(kam* input, const char* name, uint64_t size) {
  const flagword flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_IN_MEMORY |
                         KAM_SEC_LINKER_CREATED | KAM_SEC_READONLY | KAM_SEC_DATA;
  asection* s = kam_create_section_with_flags(input, name, flags);
  if (s == nullptr) return nullptr;
  // A power of two: 2 aligns the note to 4 bytes, the size of its header words.
  s->alignment_power = 2;
  if (elf_section_of(s) != nullptr) elf_section_of(s)->this_hdr.sh_type = SHT_NOTE;
  s->size = size;
  return s;
}

// True when the section has no place in the output, either unassigned or sent to the absolute
// section. Both write hooks test this before they use output_section.
bool discarded(const asection* s) {
  return s->output_section == nullptr || kam_is_abs_section(s->output_section);
}

// Writes a note of TYPE with NAME ("GNU", "FDO") into the output at the
// place of SEC; FILL gives the descriptor.
template <typename Fill>
bool write_note(kam* output, asection* sec, uint32_t type, const char* name, uint64_t desc_size,
                Fill fill) {
  // Prefers the output section's own buffer, so that contents held in memory match the file, then
  // the input section's, and last a zeroed temporary that is freed here.
  asection* o = sec->output_section;
  unsigned char* image = nullptr;
  bool owned = false;
  if (o->contents != nullptr)
    image = o->contents + sec->output_offset;
  else if (sec->contents != nullptr)
    image = sec->contents;
  if (image == nullptr) {
    image = static_cast<unsigned char*>(calloc(1, sec->size));
    if (image == nullptr) return false;
    owned = true;
  }
  // The whole padded descriptor, which can be longer than the desc_size stored in the header. A
  // 3-byte id has desc_size 3 but desc 4.
  const uint64_t desc = sec->size - kNoteHeader;
  memset(image + kNoteHeader, 0, desc);
  // The target's own 32-bit store keeps the header words in the output's byte order.
  const auto store = output->target->data_store32;
  store(4, image);
  store(desc_size, image + 4);
  store(type, image + 8);
  // Four bytes take in the terminating NUL of "GNU" or "FDO", matching the name size of 4 stored
  // first.
  memcpy(image + 12, name, 4);
  // The note goes out with a zero descriptor first, so that a digest of
  // the file sees zeros there whatever the final link wrote.
  const file_ptr at = o->filepos + static_cast<file_ptr>(sec->output_offset);
  const auto put = [&] {
    return kam_set_position(output, at, SEEK_SET) == 0 &&
           kam_write_bytes(image, sec->size, output) == sec->size;
  };
  // The order matters: zeros are written, fill may then digest the file, and the second put seeks
  // back to write the finished note. Any failure stops the chain and is returned.
  bool ok = put() && fill(image + kNoteHeader, desc) && put();
  if (owned) free(image);
  return ok;
}

}  // namespace

bool buildid_style_valid(const char* style) {
  // Only the prefix of a "0x" style is checked. Malformed digits pass here and show up later as a
  // payload size of 0.
  return style != nullptr && (strcmp(style, "md5") == 0 || strcmp(style, "sha1") == 0 ||
                              strcmp(style, "uuid") == 0 || strncmp(style, "0x", 2) == 0);
}

uint64_t buildid_payload_size(const char* style) {
  if (style == nullptr) return 0;
  if (strcmp(style, "md5") == 0 || strcmp(style, "uuid") == 0) return 16;
  if (strcmp(style, "sha1") == 0) return 20;
  if (strncmp(style, "0x", 2) == 0) return hex_style_bytes(style, nullptr, 0);
  return 0;
}

bool buildid_fill_bits(kam* output, const char* style, buildid_digest_fn digest,
                       unsigned char* buffer, uint64_t size) {
  if (strcmp(style, "md5") == 0) {
    md5_state st;
    md5_begin(&st);
    if (!digest(output, feed_md5, &st)) return false;
    md5_end(&st, buffer);
    return true;
  }
  if (strcmp(style, "sha1") == 0) {
    sha1_digest d;
    sha1_begin(&d.state);
    d.feed = sha1_pick_feed();
    if (!digest(output, feed_sha1, &d)) return false;
    // The digest is always 20 bytes, so it goes through a local buffer and is cut to size; a
    // smaller buffer is not overrun.
    unsigned char out[20];
    sha1_end(&d.state, out);
    memcpy(buffer, out, size < 20 ? size : 20);
    return true;
  }
  if (strcmp(style, "uuid") == 0) {
    FILE* f = fopen("/dev/urandom", "rb");
    if (f == nullptr) return false;
    const size_t got = fread(buffer, 1, size, f);
    fclose(f);
    // A short read counts as failure, so a partly filled id is not accepted.
    return got == size;
  }
  if (strncmp(style, "0x", 2) == 0) {
    hex_style_bytes(style, buffer, size);
    return true;
  }
  return false;
}

bool vkelf_build_id_section_make(kam* input) {
  const char* style = requested_style;
  const uint64_t size = buildid_payload_size(style);
  // Zero covers an unknown style, malformed hex and a bare "0x" alike. All drop the note with a
  // warning.
  if (size == 0) {
    msg_stderr("%P: warning: unrecognized --build-id style ignored\n");
    return false;
  }
  // The descriptor is padded to a multiple of 4 bytes, as every note's is;
  // its size word gives the id's own length.
  asection* s = make_note_section(input, ".note.gnu.build-id", kNoteHeader + ((size + 3) & ~3ull));
  if (s == nullptr) {
    msg_stderr("%P: warning: cannot create .note.gnu.build-id section, --build-id ignored\n");
    return false;
  }
  // The section is made now, but its contents wait: the layout keeps the hook, style and section
  // until the output is written.
  elf_output_layout* lay = elf_output_layout_of(link_info.output);
  if (lay == nullptr) return false;
  lay->build_id_writer = vkelf_build_id_fill;
  lay->build_id_style = style;
  lay->build_id_section = s;
  build_id_note = s;
  return true;
}

bool vkelf_package_note_make(kam* input) {
  const char* text = requested_text;
  if (text == nullptr) return false;
  if (*text == '\0') {
    msg_stderr("%P: warning: --package-metadata is empty, ignoring\n");
    return false;
  }
  // Header plus text plus at least one NUL, rounded up to 4. A 3-byte text gives 23 & ~3 = 20, a
  // 4-byte descriptor; a 4-byte text gives 24, an 8-byte descriptor with four NULs.
  const uint64_t size = (strlen(text) + 20) & ~static_cast<uint64_t>(3);
  asection* s = make_note_section(input, ".note.package", size);
  if (s == nullptr) {
    msg_stderr("%P: warning: cannot create .note.package section, --package-metadata ignored\n");
    return false;
  }
  elf_output_layout* lay = elf_output_layout_of(link_info.output);
  if (lay == nullptr) return false;
  lay->package_note_writer = vkelf_package_note_write;
  lay->package_note_text = text;
  lay->package_note_section = s;
  return true;
}

bool vkelf_build_id_fill(kam* output) {
  elf_output_layout* lay = elf_output_layout_of(output);
  asection* sec = lay->build_id_section;
  if (discarded(sec)) {
    msg_stderr("%P: warning: .note.gnu.build-id section discarded, --build-id ignored\n");
    // A discarded note is not an error, so the write goes on; the package hook does the same.
    return true;
  }
  const char* style = lay->build_id_style;
  buildid_digest_fn digest = elf_backend_of(output)->class_info->digest_contents;
  const uint64_t id_size = buildid_payload_size(style);
  return write_note(output, sec, NT_GNU_BUILD_ID, "GNU", id_size,
                    [&](unsigned char* desc, uint64_t) {
                      // Passes the id's own length rather than the padded one, so the padding
                      // keeps the zeros write_note put there.
                      return buildid_fill_bits(output, style, digest, desc, id_size);
                    });
}

bool vkelf_package_note_write(kam* output) {
  elf_output_layout* lay = elf_output_layout_of(output);
  asection* sec = lay->package_note_section;
  if (discarded(sec)) {
    msg_stderr("%P: warning: .note.package section discarded, --package-metadata ignored\n");
    return true;
  }
  const char* text = lay->package_note_text;
  // Unlike the build id, the descriptor size stored here includes the padding.
  return write_note(output, sec, NT_FDO_PACKAGING_METADATA, "FDO", sec->size - kNoteHeader,
                    [&](unsigned char* desc, uint64_t size) {
                      const uint64_t n = strlen(text);
                      memcpy(desc, text, n < size ? n : size);
                      return true;
                    });
}

void buildid_setup_notes(const char* build_id_style, const char* package_metadata) {
  // Reset first, so that a run without a build id does not report the section of an earlier one.
  build_id_note = nullptr;
  if (build_id_style == nullptr && package_metadata == nullptr) return;
  kam* chosen = nullptr;
  // Inputs are chained through link_data, and user_data holds the input statement. A file without
  // a statement is still eligible.
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    const auto* entry = static_cast<const lang_input_statement_type*>(f->user_data);
    if (entry != nullptr && entry->flags.symbols_only) continue;
    if (kam_is_elf(f) && f->sections != nullptr) {
      chosen = f;
      break;
    }
  }
  if (chosen == nullptr) return;
  requested_style = build_id_style;
  requested_text = package_metadata;
  // The two notes are independent: if one cannot be made, the other is still tried.
  if (build_id_style != nullptr) vkelf_build_id_section_make(chosen);
  if (package_metadata != nullptr) vkelf_package_note_make(chosen);
}

asection* buildid_output_note_section() { return build_id_note; }

void buildid_reset_for_tests() {
  build_id_note = nullptr;
  requested_style = nullptr;
  requested_text = nullptr;
}
