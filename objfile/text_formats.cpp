// Pieces shared by the text formats (Intel Hex, S-records, Verilog): the
// address-ordered chunk list of output bytes, the buffered character reader
// and the way a character is shown in a message.

#include <cstdio>
#include <cstring>

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/simple_formats.h"
#include "support/char_class.h"

// Gathers output bytes into a list of chunks sorted by address, and hands input characters to a
// parser from a buffer refilled on demand. Each chunk holds its own copy of the bytes, so a caller
// may reuse its buffer after the add. A reader must pass through _kam_text_reader_start before the
// first get. _kam_text_reader_read is a loop over get, so both move the same position, and the
// failed flag tells a read error from a plain end of file.
bool _kam_text_chunk_add(kam* abfd, kam_text_chunks* list, kam_vma address, const void* data,
                         kam_size_type count) {
  auto* c = static_cast<kam_text_chunk*>(kam_obj_alloc_zeroed(abfd, sizeof(kam_text_chunk)));
  if (c == nullptr) return false;
  c->data = static_cast<kam_byte*>(kam_obj_alloc(abfd, count));
  if (c->data == nullptr) return false;
  memcpy(c->data, data, count);
  c->address = address;
  c->size = count;
  if (list->tail == nullptr) {
    list->head = list->tail = c;
  } else if (address >= list->tail->address) {
    list->tail->next = c;
    list->tail = c;
  } else {
    // The tail lies above the new address here, so the walk stops there at the latest and needs no
    // null test. With chunks at 0, 16 and 32, address 8 goes in before 16.
    kam_text_chunk** at = &list->head;
    while ((*at)->address < address) at = &(*at)->next;
    c->next = *at;
    *at = c;
  }
  return true;
}

asection* _kam_text_new_section(kam* abfd, kam_vma address, kam_size_type size, file_ptr pos) {
  char buf[32];
  snprintf(buf, sizeof buf, ".sec%u", abfd->section_count + 1);
  const size_t len = strlen(buf) + 1;
  char* name = static_cast<char*>(kam_obj_alloc(abfd, len));
  if (name == nullptr) return nullptr;
  memcpy(name, buf, len);
  asection* sec = kam_new_named_section_with_flags(
      abfd, name, KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS);
  if (sec == nullptr) return nullptr;
  sec->vma = address;
  if (!kam_set_section_lma(sec, address)) return nullptr;
  sec->size = size;
  sec->filepos = pos;
  return sec;
}

// Fills from the right and adds no NUL; digits that do not fit are dropped. 0x1A in 4 digits gives
// 001A.
void _kam_text_put_hex(char* p, uint64_t value, int digits) {
  static const char digit[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; i--) {
    p[i] = digit[value & 0xf];
    value >>= 4;
  }
}

const char* _kam_shown_char(int c, char buffer[8]) {
  if (c >= 0 && c_isprint(static_cast<unsigned char>(c))) {
    buffer[0] = static_cast<char>(c);
    buffer[1] = '\0';
  } else {
    // The mask keeps a negative value to three octal digits: -1 shows as \377, a newline as \012.
    snprintf(buffer, 8, "\\%03o", static_cast<unsigned>(c) & 0xff);
  }
  return buffer;
}

bool _kam_text_reader_start(kam_text_reader* r, kam* abfd, file_ptr position) {
  r->abfd = abfd;
  r->base = position;
  r->length = 0;
  r->index = 0;
  r->at_end = false;
  r->failed = false;
  return kam_set_position(abfd, position, SEEK_SET) == 0;
}

int _kam_text_reader_get(kam_text_reader* r) {
  if (r->index == r->length) {
    if (r->at_end) return -1;
    r->base += r->length;
    r->index = 0;
    r->length = 0;
    // Cleared first, so that an error left by an earlier call is not blamed on a short read below.
    kam_set_error(KAM_E_OK);
    const kam_size_type n = kam_read_bytes(r->buf, sizeof r->buf, r->abfd);
    if (n == static_cast<kam_size_type>(-1)) {
      r->at_end = true;
      r->failed = true;
      return -1;
    }
    r->length = static_cast<uint32_t>(n);
    if (n < sizeof r->buf) {
      r->at_end = true;
      const kam_error_type e = kam_current_error();
      // The bytes that did arrive are still handed out before get returns -1.
      if (e != KAM_E_OK && e != KAM_E_TRUNCATED) r->failed = true;
    }
    if (n == 0) return -1;
  }
  return r->buf[r->index++];
}

bool _kam_text_reader_read(kam_text_reader* r, char* out, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) {
    const int c = _kam_text_reader_get(r);
    if (c < 0) return false;
    out[i] = static_cast<char>(c);
  }
  return true;
}
