// Lists, iterators, symbol conversion, string appending and sorting.

#include "ctf/ctf_util.h"

#include <cstdlib>
#include <cstring>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_hash.h"

namespace {
// The cast relies on the two links sitting at offset zero of an element. A type that put another
// field first would have that field overwritten as if it were a link.
ctf_chain_links* links_of(void* e) { return static_cast<ctf_chain_links*>(e); }
}  // namespace

// Both links are written here, so a new element needs no preparation. The list allocates nothing
// and stores the pointer itself, so an element must stay at its address while it is linked.
void ctf_chain_push_back(ctf_chain* list, void* element) {
  ctf_chain_links* e = links_of(element);
  e->prev = list->last;
  e->next = nullptr;
  if (list->last != nullptr)
    links_of(list->last)->next = element;
  else
    list->first = element;
  list->last = element;
}

void ctf_chain_push_front(ctf_chain* list, void* element) {
  ctf_chain_links* e = links_of(element);
  e->prev = nullptr;
  e->next = list->first;
  if (list->first != nullptr)
    links_of(list->first)->prev = element;
  else
    list->last = element;
  list->first = element;
}

// ELEMENT must be on LIST: a null link is taken to mean the end of this list, and the head is
// rewritten accordingly. Unlinking a sole element has both links null, so first and last both
// become null. The element is not freed and keeps its old links.
void ctf_chain_unlink(ctf_chain* list, void* element) {
  ctf_chain_links* e = links_of(element);
  if (e->prev != nullptr)
    links_of(e->prev)->next = e->next;
  else
    list->first = e->next;
  if (e->next != nullptr)
    links_of(e->next)->prev = e->prev;
  else
    list->last = e->prev;
}

int ctf_chain_is_empty(const ctf_chain* list) {
  return list->first == nullptr && list->last == nullptr;
}

void ctf_chain_splice(ctf_chain* list, ctf_chain* other) {
  // Without this return an empty OTHER would store its null last pointer into LIST below and cut
  // off the tail of a filled list.
  if (other->first == nullptr) return;
  if (list->last == nullptr) {
    list->first = other->first;
  } else {
    links_of(list->last)->next = other->first;
    links_of(other->first)->prev = list->last;
  }
  list->last = other->last;
  // The elements now belong to LIST, so OTHER is emptied; otherwise two heads would edit the same
  // links.
  other->first = nullptr;
  other->last = nullptr;
}

// The zero fill matters to ctf_iter_free, which takes a null nested iterator as absent. Yields
// null when memory runs out.
ctf_iter* ctf_iter_new() { return static_cast<ctf_iter*>(calloc(1, sizeof(ctf_iter))); }

void ctf_iter_free(ctf_iter* it) {
  if (it == nullptr) return;
  // An iterator of the sorted hash step owns its cursor, a heap snapshot of the table's pairs. The
  // cursor of another step function is left alone here.
  if (it->ctn_step_fn == reinterpret_cast<const void*>(&ctf_dynhash_step_sorted))
    free(it->ctn_cursor);
  ctf_iter_free(it->ctn_next);
  ctf_iter_free(it->ctn_inner);
  free(it);
}

ctf_iter* ctf_iter_copy(const ctf_iter* it) {
  ctf_iter* c = ctf_iter_new();
  if (c == nullptr) return nullptr;
  *c = *it;
  // The struct assignment also copied the source's nested iterators. They are cleared before
  // anything can fail, so that freeing the half-built copy cannot free iterators the source still
  // owns.
  c->ctn_next = nullptr;
  c->ctn_inner = nullptr;
  if (it->ctn_step_fn == reinterpret_cast<const void*>(&ctf_dynhash_step_sorted)) {
    // A fresh snapshot sized by the table's current element count.
    const ctf_dynhash* h = static_cast<const ctf_dynhash*>(it->ctn_owner);
    uint64_t n = ctf_dynhash_elements(h);
    c->ctn_cursor = nullptr;
    if (n != 0) {
      void* snap = malloc(n * sizeof(ctf_hash_pair));
      if (snap == nullptr) {
        free(c);
        return nullptr;
      }
      uint64_t copy = n < it->ctn_count ? n : it->ctn_count;
      memcpy(snap, it->ctn_cursor, copy * sizeof(ctf_hash_pair));
      c->ctn_cursor = snap;
    }
  }
  if (it->ctn_next != nullptr && (c->ctn_next = ctf_iter_copy(it->ctn_next)) == nullptr) {
    // Releases whatever has been copied so far. The step function was copied too, so ctf_iter_free
    // recognises a sorted iterator and frees its new snapshot as well.
    ctf_iter_free(c);
    return nullptr;
  }
  if (it->ctn_inner != nullptr && (c->ctn_inner = ctf_iter_copy(it->ctn_inner)) == nullptr) {
    ctf_iter_free(c);
    return nullptr;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Symbol-table entries.

namespace {

// Stores 0x0001 and looks at its first byte in memory, which is 1 exactly when the low byte comes
// first.
bool host_little_endian() {
  const uint16_t one = 1;
  unsigned char b;
  memcpy(&b, &one, 1);
  return b == 1;
}

template <typename T>
T load(const unsigned char* p, bool swap) {
  // The copy through memcpy allows P to be unaligned. The swap reverses all eight bytes of the
  // widened value and shifts the useful ones back down: a 16-bit 0x1234 becomes
  // 0x3412000000000000, and the shift by 48 leaves 0x3412.
  T v;
  memcpy(&v, p, sizeof v);
  return swap ? static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)) >> (64 - 8 * sizeof(T)))
              : v;
}

const char* external_name(ctf_dict* fp, uint32_t offset) {
  const ctf_strtab_view& ext = fp->ctf_strtab_external;
  // An offset at or past the table's length, or a missing table, gives the empty string, so
  // st_name is not null.
  if (ext.cts_strs != nullptr && offset < ext.cts_len) return ext.cts_strs + offset;
  return "";
}

}  // namespace

ctf_linker_symbol* ctf_symbol_from_elf32(ctf_dict* fp, ctf_linker_symbol* dst,
                                         const unsigned char* src, uint32_t symidx) {
  // Bytes are swapped when the section's byte order and the host's differ, whichever of the two is
  // little-endian.
  bool swap = (fp->ctf_symsect_le != 0) != host_little_endian();
  uint32_t name = load<uint32_t>(src, swap);
  uint32_t value = load<uint32_t>(src + 4, swap);
  uint8_t info = src[12];
  uint16_t shndx = load<uint16_t>(src + 14, swap);
  dst->st_name = external_name(fp, name);
  dst->st_nameidx_set = 0;
  dst->st_nameidx = 0;
  dst->st_symidx = symidx;
  dst->st_shndx = shndx;
  // The low four bits of the info byte hold the symbol type; the high four hold the binding, which
  // is dropped.
  dst->st_type = info & 0xf;
  dst->st_value = value;
  return dst;
}

ctf_linker_symbol* ctf_symbol_from_elf64(ctf_dict* fp, ctf_linker_symbol* dst,
                                         const unsigned char* src, uint32_t symidx) {
  bool swap = (fp->ctf_symsect_le != 0) != host_little_endian();
  uint32_t name = load<uint32_t>(src, swap);
  // ELF64 orders its fields differently from ELF32: the info byte and section index come before
  // the value, hence offsets 4, 6 and 8 here.
  uint8_t info = src[4];
  uint16_t shndx = load<uint16_t>(src + 6, swap);
  uint64_t value = load<uint64_t>(src + 8, swap);
  dst->st_name = external_name(fp, name);
  dst->st_nameidx_set = 0;
  dst->st_nameidx = 0;
  dst->st_symidx = symidx;
  dst->st_shndx = shndx;
  dst->st_type = info & 0xf;
  // A non-zero value never reads as zero.
  uint32_t low = static_cast<uint32_t>(value);
  // st_value has 32 bits, so the upper half is lost: 0x100000005 becomes 5, while 0x100000000
  // would become 0 and is stored as 1.
  dst->st_value = (value != 0 && low == 0) ? 1 : low;
  return dst;
}

// ---------------------------------------------------------------------------
// Strings.

char* ctf_str_append(char* str, const char* append) {
  if (append == nullptr) return str;
  size_t old_len = str != nullptr ? strlen(str) : 0;
  size_t add = strlen(append);
  // A null STR makes realloc act as malloc. Appending "cd" to "ab" asks for 2 + 2 + 1 bytes and
  // then copies three, terminator included. APPEND must not point into STR, because the block may
  // move before it is read.
  char* grown = static_cast<char*>(realloc(str, old_len + add + 1));
  if (grown == nullptr) return nullptr;
  memcpy(grown + old_len, append, add + 1);
  return grown;
}

char* ctf_str_append_keep(char* str, const char* append) {
  char* r = ctf_str_append(str, append);
  return r != nullptr ? r : str;
}

// ---------------------------------------------------------------------------
// Sorting: quicksort with an explicit stack, then one insertion pass.

namespace {

// Works down through chunks of 32, 8, 4 and 1 bytes, so a 45-byte element takes one step of each.
// Elements must not partly overlap; equal pointers return at once.
void swap_bytes(unsigned char* a, unsigned char* b, size_t size) {
  if (a == b) return;
  while (size >= 32) {
    unsigned char t[32];
    memcpy(t, a, 32);
    memcpy(a, b, 32);
    memcpy(b, t, 32);
    a += 32, b += 32, size -= 32;
  }
  while (size >= 8) {
    uint64_t t;
    memcpy(&t, a, 8);
    memcpy(a, b, 8);
    memcpy(b, &t, 8);
    a += 8, b += 8, size -= 8;
  }
  while (size >= 4) {
    uint32_t t;
    memcpy(&t, a, 4);
    memcpy(a, b, 4);
    memcpy(b, &t, 4);
    a += 4, b += 4, size -= 4;
  }
  while (size > 0) {
    unsigned char t = *a;
    *a++ = *b;
    *b++ = t;
    --size;
  }
}

constexpr size_t kSmallRun = 4;  // partitions of at most 5 elements stay as they are

}  // namespace

void ctf_sort_with_arg(void* base, size_t count, size_t size, ctf_sort_cmp_fn cmp, void* arg) {
  if (count == 0 || size == 0) return;
  unsigned char* const first = static_cast<unsigned char*>(base);
  const size_t max_thresh = kSmallRun * size;

  if (count > kSmallRun) {
    struct range {
      unsigned char* lo;
      unsigned char* hi;
    };
    range stack[8 * sizeof(size_t)];
    size_t top = 0;
    unsigned char* lo = first;
    unsigned char* hi = first + size * (count - 1);
    for (;;) {
      // Halving the element count rather than the byte distance keeps mid on an element boundary:
      // ten 8-byte elements span 72 bytes, 72 / 8 is 9, half is 4, so mid is lo + 32.
      unsigned char* mid = lo + size * ((static_cast<size_t>(hi - lo) / size) >> 1);
      if (cmp(mid, lo, arg) < 0) swap_bytes(mid, lo, size);
      // Afterwards lo, mid and hi are in order. The end elements then stop the two scans below,
      // which have no bounds check of their own.
      if (cmp(hi, mid, arg) < 0) {
        swap_bytes(mid, hi, size);
        if (cmp(mid, lo, arg) < 0) swap_bytes(mid, lo, size);
      }
      unsigned char* left = lo + size;
      unsigned char* right = hi - size;
      do {
        while (cmp(left, mid, arg) < 0) left += size;
        while (cmp(mid, right, arg) < 0) right -= size;
        if (left < right) {
          swap_bytes(left, right, size);
          // The pivot is tracked by address, not copied, so mid must follow when the pivot itself
          // has just been exchanged.
          if (mid == left)
            mid = right;
          else if (mid == right)
            mid = left;
          left += size;
          right -= size;
        } else if (left == right) {
          // Both scans met on an element equal to the pivot. It is already in place, so each side
          // steps past it.
          left += size;
          right -= size;
          break;
        }
      } while (left <= right);

      bool left_big = static_cast<size_t>(right - lo) > max_thresh;
      bool right_big = static_cast<size_t>(hi - left) > max_thresh;
      if (!left_big && !right_big) {
        if (top == 0) break;
        --top;
        lo = stack[top].lo;
        hi = stack[top].hi;
      } else if (!left_big) {
        lo = left;
      } else if (!right_big) {
        hi = right;
      } else if (right - lo > hi - left) {
        // The larger part is stacked and the smaller one is handled next. Each pending range thus
        // at least halves the work, which keeps the depth within one entry per bit of size_t.
        stack[top++] = {lo, right};
        lo = left;
      } else {
        stack[top++] = {left, hi};
        hi = right;
      }
    }
  }

  // Insertion pass with the smallest of the first elements as sentinel.
  unsigned char* const end = first + size * (count - 1);
  // Unsorted runs hold at most five elements and are ordered among themselves, so the overall
  // minimum lies within the first five.
  unsigned char* run_limit = first + max_thresh < end ? first + max_thresh : end;
  unsigned char* smallest = first;
  for (unsigned char* p = first + size; p <= run_limit; p += size)
    if (cmp(p, smallest, arg) < 0) smallest = p;
  if (smallest != first) swap_bytes(smallest, first, size);

  unsigned char tmp_small[64];
  // Elements over 64 bytes need a heap buffer. If that allocation fails tmp is null and the pass
  // goes on by swapping.
  unsigned char* tmp = size <= sizeof tmp_small ? tmp_small : static_cast<unsigned char*>(malloc(size));
  for (unsigned char* p = first + 2 * size; p <= end; p += size) {
    // The scan back needs no bounds check because the minimum sits at first. For 2, 5, 3 the 3
    // passes 5, stops at 2, and goes into the slot after it while 5 moves up.
    unsigned char* q = p - size;
    while (cmp(p, q, arg) < 0) q -= size;
    q += size;
    if (q != p) {
      if (tmp != nullptr) {
        memcpy(tmp, p, size);
        memmove(q + size, q, static_cast<size_t>(p - q));
        memcpy(q, tmp, size);
      } else {
        for (unsigned char* r = p; r > q; r -= size) swap_bytes(r, r - size, size);
      }
    }
  }
  if (tmp != tmp_small) free(tmp);
}
