// libFuzzer target: the deduplicating CTF link of two dictionaries made
// from arbitrary bytes.  Byte 0 chooses the link flags, bytes 1-4 (little
// endian) the length of the first dictionary; the rest is the second.
// Every pair that opens is linked, in both orders, and the result written.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_link.h"

namespace {

void free_key(void* p) { free(p); }

void link_pair(ctf_dict* a, ctf_dict* b, int flags) {
  int err = 0;
  ctf_dict* out = ctf_dict_new_writable(&err);
  if (out == nullptr) return;
  out->ctf_link_input_table =
      ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free_key, ctf_link_input_release);
  if (out->ctf_link_input_table != nullptr && ctf_link_input_insert(out, nullptr, a, "a") == 0 &&
      ctf_link_input_insert(out, nullptr, b, "b") == 0 && ctf_link_run(out, flags) == 0) {
    uint64_t size = 0;
    free(ctf_link_emit(out, &size, 4096));
  }
  ctf_dict_close(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int flags = data[0] & (CTFL_SHARE_DUPLICATES | CTFL_DROP_VARIABLES);
  uint32_t first;
  memcpy(&first, data + 1, 4);
  data += 5;
  size -= 5;
  if (first > size) first = static_cast<uint32_t>(size / 2);
  // Private copies, aligned, that live as long as the dictionaries.
  auto* a_bytes = static_cast<unsigned char*>(malloc(first + 1));
  auto* b_bytes = static_cast<unsigned char*>(malloc(size - first + 1));
  if (a_bytes == nullptr || b_bytes == nullptr) {
    free(a_bytes);
    free(b_bytes);
    return 0;
  }
  memcpy(a_bytes, data, first);
  memcpy(b_bytes, data + first, size - first);
  int err = 0;
  ctf_section sa = {".ctf", a_bytes, first, 1};
  ctf_section sb = {".ctf", b_bytes, size - first, 1};
  ctf_dict* a = ctf_bufopen(&sa, nullptr, nullptr, &err);
  ctf_dict* b = a != nullptr ? ctf_bufopen(&sb, nullptr, nullptr, &err) : nullptr;
  if (a != nullptr && b != nullptr) {
    link_pair(a, b, flags);
    link_pair(b, a, flags);
  }
  if (b != nullptr) ctf_dict_close(b);
  if (a != nullptr) ctf_dict_close(a);
  free(a_bytes);
  free(b_bytes);
  return 0;
}
