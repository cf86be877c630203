// Merged (SHF_MERGE) sections: every distinct constant or string of the
// sections that share their properties and output section is kept once,
// in the first section of the group, and strings that are the tail of a
// longer string share its bytes.  Every offset into a member is mapped to
// the blob.

#include "objfile/elflink/elflink_secmerge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "support/radix_sort.h"

// An entry's bytes follow it (in the same block).
struct merge_string_entry {
  uint32_t len;
  uint32_t alignment;
  union {
    uint64_t position;
    merge_string_entry* suffix_of;
  } u;
  merge_string_entry* next;

  kam_byte* bytes() { return reinterpret_cast<kam_byte*>(this + 1); }
  const kam_byte* bytes() const { return reinterpret_cast<const kam_byte*>(this + 1); }
};

struct merge_string_table {
  // Entries and their bytes live in blocks freed with the table.
  std::vector<std::unique_ptr<kam_byte[]>> blocks;
  size_t block_left = 0;
  kam_byte* block_next = nullptr;
  kam_byte* block_start = nullptr;  // the last block
  uint32_t block_ref = 0;           // the ref of its first word
  uint64_t count = 0;
  merge_string_entry* first = nullptr;
  merge_string_entry* last = nullptr;
  uint32_t entry_size = 0;
  bool strings = false;
  // Open addressing: a slot holds the hash of an entry and where it is
  // (ref_of; 0 marks a free slot), eight bytes a slot.
  struct slot {
    uint32_t hash;
    uint32_t ref;
  };
  // The slots are made once the group's members are counted (calloc'd:
  // fresh pages are zero already), and let go when all are in.
  uint32_t bucket_count = 0;
  uint32_t grow_at = 0;  // the count of entries past which the slots are doubled
  slot* buckets = nullptr;

  merge_string_table() = default;
  merge_string_table(const merge_string_table&) = delete;
  merge_string_table& operator=(const merge_string_table&) = delete;
  ~merge_string_table() { drop_slots(); }

  // COUNT free slots, cleared a wide store at a time.  (Left to the C
  // library, clearing goes a byte a step.)
  static slot* new_slots(uint64_t count) {
    auto* p = static_cast<slot*>(malloc(count * sizeof(slot)));
    if (p != nullptr) std::uninitialized_fill_n(p, count, slot{0, 0});
    return p;
  }
  void drop_slots() {
    free(buckets);
    buckets = nullptr;
    bucket_count = 0;
  }

  // Room for N bytes in the last block, or a new one (64 KiB, or the N
  // bytes alone where more); *REF is where it is: one more than the
  // block's number above the eight-byte word it starts at.
  static constexpr size_t kBlockWords = 8192;
  static constexpr unsigned kWordBits = 13;
  static constexpr size_t kMaxBlocks = size_t{1} << (32 - kWordBits);
  void* take(size_t n, uint32_t* ref) {
    n = (n + 7) & ~size_t{7};
    if (n > block_left) {
      if (blocks.size() + 1 >= kMaxBlocks) return nullptr;
      const size_t size = std::max<size_t>(n, kBlockWords * 8);
      blocks.emplace_back(new (std::nothrow) kam_byte[size]);
      if (blocks.back() == nullptr) {
        blocks.pop_back();
        return nullptr;
      }
      block_next = block_start = blocks.back().get();
      block_left = size;
      block_ref = static_cast<uint32_t>(((blocks.size() - 1) << kWordBits) + 1);
    }
    void* p = block_next;
    *ref = block_ref + static_cast<uint32_t>(static_cast<size_t>(block_next - block_start) / 8);
    block_next += n;
    block_left -= n;
    return p;
  }
  merge_string_entry* entry_at(uint32_t ref) const {
    const uint32_t r = ref - 1;
    return reinterpret_cast<merge_string_entry*>(blocks[r >> kWordBits].get() +
                                                 size_t{r & (kBlockWords - 1)} * 8);
  }
};

namespace {

constexpr uint32_t kInitialBuckets = 8192;
constexpr uint64_t kHashMul = 0x9e3779b97f4a7c15u;
constexpr uint64_t kHashSeed = 0x2545f4914f6cdd1du;

// The hash only places entries in the table, whose order is that of
// insertion.  Eight bytes at a time (the strings of debugging sections run
// long); the last word is padded with zeros, and the length is mixed in
// last.
inline uint64_t hash_word(uint64_t h, uint64_t w) {
  h = (h ^ w) * kHashMul;
  return h ^ (h >> 29);
}

inline uint32_t hash_end(uint64_t h, uint64_t len) {
  h = (h ^ len) * kHashMul;
  return static_cast<uint32_t>(h >> 32);
}

uint32_t hash_bytes(const kam_byte* p, uint64_t n) {
  const uint64_t len = n;
  uint64_t h = kHashSeed;
  for (; n >= 8; n -= 8, p += 8) h = hash_word(h, kam_load64_in(p, false));
  uint64_t w = 0;
  for (uint64_t k = 0; k < n; k++) w |= uint64_t{p[k]} << (8 * k);
  h = hash_word(h, w);
  return hash_end(h, len);
}

// The string of single bytes at P (LEFT bytes to the end of its section):
// its length with the terminator (one more than LEFT when it has none) and
// its hash, found in one pass eight bytes at a time.
struct string_found {
  uint64_t len;
  uint32_t hash;
};

string_found find_string(const kam_byte* p, uint64_t left) {
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  uint64_t h = kHashSeed;
  uint64_t n = 0;
  for (; left - n >= 8; n += 8) {
    const uint64_t w = kam_load64_in(p + n, false);
    const uint64_t zeros = (w - ones) & ~w & highs;
    if (zeros != 0) {
      // The first zero byte ends the string; the bytes after it are not
      // the string's.
      const unsigned z = static_cast<unsigned>(__builtin_ctzll(zeros)) / 8;
      const uint64_t keep = z == 7 ? ~uint64_t{0} >> 8 : (uint64_t{1} << (8 * z)) - 1;
      h = hash_word(h, w & keep);
      return {n + z + 1, hash_end(h, n + z + 1)};
    }
    h = hash_word(h, w);
  }
  uint64_t w = 0;
  uint64_t k = 0;
  for (; n + k < left && p[n + k] != 0; k++) w |= uint64_t{p[n + k]} << (8 * k);
  // (A string that runs to the section's end ends with a zero not there.)
  h = hash_word(h, w);
  return {n + k + 1, hash_end(h, n + k + 1)};
}

bool grow_to(merge_string_table* t, uint64_t count) {
  if (count > (uint64_t{1} << 31)) return false;
  merge_string_table::slot* fresh = merge_string_table::new_slots(count);
  if (fresh == nullptr) return false;
  for (uint32_t k = 0; k < t->bucket_count; k++) {
    const merge_string_table::slot& b = t->buckets[k];
    if (b.ref == 0) continue;
    uint64_t i = b.hash & (count - 1);
    while (fresh[i].ref != 0) i = (i + 1) & (count - 1);
    fresh[i] = b;
  }
  t->drop_slots();
  t->buckets = fresh;
  t->bucket_count = static_cast<uint32_t>(count);
  t->grow_at = static_cast<uint32_t>(count / 3 * 2);
  return true;
}

bool grow(merge_string_table* t) {
  uint64_t count = std::max<uint64_t>(t->bucket_count, kInitialBuckets);
  while (t->count + 1 > count / 3 * 2) count *= 2;
  return grow_to(t, count);
}

// The entry with BYTES (LEN of them) and HASH (hash_bytes of them), made
// when new.
merge_string_entry* intern(merge_string_table* t, const kam_byte* bytes, uint32_t len,
                           uint32_t alignment, uint32_t hash) {
  // (The slots are doubled once they are two thirds full, before the
  // entry is looked for: a free one is then always found.)
  if (t->count >= t->grow_at && !grow(t)) return nullptr;
  merge_string_table::slot* const slots = t->buckets;
  const uint32_t mask = t->bucket_count - 1;
  uint32_t i = hash & mask;
  for (; slots[i].ref != 0; i = (i + 1) & mask) {
    if (slots[i].hash != hash) continue;
    merge_string_entry* e = t->entry_at(slots[i].ref);
    if (e->len != len || memcmp(e->bytes(), bytes, len) != 0) continue;
    e->alignment = std::max(e->alignment, alignment);
    return e;
  }
  uint32_t ref;
  auto* e = static_cast<merge_string_entry*>(t->take(sizeof(merge_string_entry) + len, &ref));
  if (e == nullptr) return nullptr;
  e->len = len;
  e->alignment = alignment;
  e->u.position = 0;
  e->next = nullptr;
  memcpy(e->bytes(), bytes, len);
  slots[i] = merge_string_table::slot{hash, ref};
  t->count++;
  if (t->last != nullptr) t->last->next = e;
  else t->first = e;
  t->last = e;
  return e;
}

void drop_member(kam* obfd, merge_input_info* m, void (*remove)(kam*, asection*)) {
  elf_section_record* esd = elf_section_of(m->section);
  elf_section_extra* ex = esd != nullptr ? elf_section_extra_if_made(esd) : nullptr;
  if (ex != nullptr && ex->sec_info == m) ex->sec_info = nullptr;
  m->info_slot = nullptr;
  if (remove != nullptr) remove(obfd, m->section);
}

// Room for CAP pairs of M's map.
bool reserve_pairs(merge_input_info* m, uint64_t cap) {
  if (cap > UINT32_MAX) return false;
  auto* offs = static_cast<uint32_t*>(realloc(m->map_input_offsets, cap * sizeof(uint32_t)));
  if (offs == nullptr) return false;
  m->map_input_offsets = offs;
  auto* tg = static_cast<merge_map_target*>(realloc(m->map_targets, cap * sizeof(merge_map_target)));
  if (tg == nullptr) return false;
  m->map_targets = tg;
  m->map_capacity = static_cast<uint32_t>(cap);
  return true;
}

inline bool append_pair(merge_input_info* m, uint32_t offset, merge_string_entry* e) {
  if (m->map_count + 1 >= m->map_capacity) {
    // Geometric growth keeps recording linear in the entries.
    const uint64_t cap = std::max<uint64_t>(16, uint64_t{m->map_capacity} * 2);
    if (!reserve_pairs(m, cap)) return false;
    return append_pair(m, offset, e);
  }
  m->map_input_offsets[m->map_count] = offset;
  m->map_targets[m->map_count].entry = e;
  return true;
}

// The block the bytes of members whose file has no view are read into,
// kept from one member to the next.
struct read_block {
  std::unique_ptr<kam_byte[]> bytes;
  uint64_t size = 0;

  kam_byte* room(uint64_t n) {
    if (n > size) {
      bytes.reset(new (std::nothrow) kam_byte[n]);
      size = bytes != nullptr ? n : 0;
    }
    return bytes.get();
  }
};

// The count of strings of single bytes in the SIZE bytes at P: one a zero
// byte, and one more for a last string without its terminator.
uint64_t count_strings(const kam_byte* p, uint64_t size) {
  constexpr uint64_t lows = 0x7f7f7f7f7f7f7f7fu, lane_pairs = 0x00ff00ff00ff00ffu;
  uint64_t zeros = 0;
  uint64_t i = 0;
  while (size - i >= 8) {
    // Each byte of LANES counts the zero bytes at its place, for up to 255
    // words at a time.  (Exact: a byte's top bit is set where the byte is
    // zero, no carry crossing into the next.)
    uint64_t lanes = 0;
    const uint64_t stop = i + 8 * std::min<uint64_t>((size - i) / 8, 255);
    for (; i < stop; i += 8) {
      const uint64_t w = kam_load64_in(p + i, false);
      lanes += (~(((w & lows) + lows) | w | lows)) >> 7;
    }
    const uint64_t pairs = (lanes & lane_pairs) + ((lanes >> 8) & lane_pairs);
    zeros += (pairs * 0x0001000100010001u) >> 48;
  }
  for (; i < size; i++) zeros += p[i] == 0;
  return zeros + (size != 0 && p[size - 1] != 0);
}

// The bytes of SEC copied as its file's sections were made (see
// elf_object_record::merge_bytes), NULL when there are none.
const kam_byte* kept_bytes(const asection* sec) {
  const elf_object_record* od = elf_object_of(sec->owner);
  if (od == nullptr || od->merge_bytes == nullptr ||
      elf_section_of(sec)->this_hdr.sh_size != sec->size)
    return nullptr;
  for (uint32_t i = 0; i < od->merge_section_count; i++)
    if (od->merge_sections[i] == sec) return od->merge_bytes[i];
  return nullptr;
}

// Records one member: its entries go into the group's table and its map.
bool record_section(kam* obfd, merge_input_info* m, read_block* block) {
  (void)obfd;
  asection* sec = m->section;
  merge_string_table* t = m->group->table;
  // The bytes of a section stored plain are read where the file's view
  // holds them, else from their copy made with the section, else into the
  // block; others are copied out whole.
  const kam_byte* contents = nullptr;
  kam_byte* copied = nullptr;
  const bool plain = sec->section_state.compress_state == 0 && sec->contents == nullptr &&
                     !(sec->flags & KAM_SEC_IN_MEMORY) &&
                     (sec->rawsize == 0 || sec->rawsize == sec->size) && sec->filepos >= 0;
  if (plain) {
    contents = kam_peek_bytes(sec->owner, static_cast<uint64_t>(sec->filepos), sec->size);
    if (contents == nullptr) contents = kept_bytes(sec);
    if (contents == nullptr && !sec->section_state.contents_mapped &&
        !_kam_section_size_implausible(sec->owner, sec)) {
      kam_byte* room = block->room(sec->size);
      if (room != nullptr) {
        if (!kam_fetch_section_data(sec->owner, sec, room, 0, sec->size)) return false;
        contents = room;
      }
    }
  }
  if (contents == nullptr) {
    if (!kam_malloc_and_get_section(sec->owner, sec, &copied)) return false;
    contents = copied;
  }
  std::unique_ptr<kam_byte, decltype(&free)> hold(copied, free);
  const uint64_t size = sec->size;
  sec->rawsize = size;
  const uint32_t es = t->entry_size;
  const uint64_t max_align = uint64_t{1} << sec->alignment_power;
  // Room for the map at once: constants fill it exactly, strings of
  // debugging and string sections mostly run to a dozen bytes or more.
  // (Strings of single bytes that turn out shorter have the rest of their
  // section counted when the room runs out, and get room for exactly
  // those.)
  if (m->map_capacity == 0 && !reserve_pairs(m, (t->strings ? size / 12 : size / es) + 2))
    return false;
  std::vector<kam_byte> padded;
  // Strings of single bytes are found a few ahead of their interning, and
  // their slots asked for then: a slot lies anywhere in a table of
  // megabytes, and most strings of a debugging section are already in it
  // (the lookup is all the work they cost).  When the entry is in a slot,
  // half as far on, its bytes are asked for too.  (Hints only: a table that
  // grows meanwhile just gets useless ones.)
  constexpr uint32_t ahead = 16;
  string_found found_ring[ahead];
  uint32_t ring_head = 0, ring_count = 0;
  uint64_t scan_off = 0;  // where the next string to find starts
  const auto find_ahead = [&] {
    while (ring_count < ahead && scan_off < size) {
      const string_found f = find_string(contents + scan_off, size - scan_off);
      if (t->bucket_count != 0) __builtin_prefetch(&t->buckets[f.hash & (t->bucket_count - 1)]);
      found_ring[(ring_head + ring_count) % ahead] = f;
      ring_count++;
      scan_off += f.len;
    }
    if (ring_count > ahead / 2 && t->bucket_count != 0) {
      const string_found& f = found_ring[(ring_head + ahead / 2) % ahead];
      const merge_string_table::slot& b = t->buckets[f.hash & (t->bucket_count - 1)];
      if (b.ref != 0 && b.hash == f.hash) __builtin_prefetch(t->entry_at(b.ref));
    }
  };
  for (uint64_t off = 0; off < size;) {
    uint64_t len;
    uint32_t hash = 0;
    bool hashed = false;
    if (!t->strings) {
      len = es;
    } else if (es == 1) {
      find_ahead();
      const string_found found = found_ring[ring_head];
      ring_head = (ring_head + 1) % ahead;
      ring_count--;
      len = found.len;
      hash = found.hash;
      hashed = true;
    } else {
      len = 0;
      for (;;) {
        const uint64_t at = off + len;
        len += es;
        if (at >= size) break;  // the zeroed unit past the end
        bool zero = true;
        for (uint32_t k = 0; k < es && at + k < size; k++) zero &= contents[at + k] == 0;
        if (zero) break;
      }
    }
    if (len > UINT32_MAX) return false;
    // (Most merged sections are aligned to a byte: every entry is then.)
    const uint64_t low = off & (~off + 1);
    const uint32_t align = max_align == 1 ? 1
                           : static_cast<uint32_t>(off == 0 ? max_align : std::min(low, max_align));
    // The last entry may run past the section's end: it ends in zeros.
    const kam_byte* bytes = contents + off;
    if (len > size - off) {
      padded.assign(len, 0);
      memcpy(padded.data(), bytes, size - off);
      bytes = padded.data();
    }
    if (!hashed) hash = hash_bytes(bytes, len);
    merge_string_entry* e = intern(t, bytes, static_cast<uint32_t>(len), align, hash);
    if (e == nullptr) return false;
    if (hashed && m->map_count + 1 >= m->map_capacity &&
        !reserve_pairs(m, uint64_t{m->map_count} + count_strings(contents + off, size - off) + 2))
      return false;
    if (!append_pair(m, static_cast<uint32_t>(off), e)) return false;
    m->map_count++;
    off += len;
  }
  if (!append_pair(m, static_cast<uint32_t>(size), nullptr)) return false;
  return true;
}

// Eight bytes of a string read backwards: the bytes [END - SKIP - 8,
// END - SKIP) of a string of LEN bytes as a number whose first byte back
// from the end is the most significant, missing bytes (before the
// string's start) as zeros.  The string is an entry's: its header lies
// right before its bytes, so eight bytes before its end can always be
// read, those before the string being masked off.
static_assert(sizeof(merge_string_entry) >= 16);
uint64_t tail_word(const kam_byte* end, uint32_t len, uint32_t skip) {
  if (len <= skip) return 0;
  const uint32_t take = len - skip;
  const uint64_t w = kam_load64_in(end - skip - 8, false);
  return take >= 8 ? w : w & (~uint64_t{0} << (64 - 8 * take));
}

// The strings compared from their ends back (a string before every longer
// one that ends with it), eight bytes at a time.
int compare_tails(const merge_string_entry* a, const merge_string_entry* b) {
  const kam_byte* ea = a->bytes() + a->len;
  const kam_byte* eb = b->bytes() + b->len;
  const uint32_t n = std::min(a->len, b->len);
  uint32_t skip = 0;
  for (; n - skip >= 8; skip += 8) {
    const uint64_t wa = kam_load64_in(ea - skip - 8, false);
    const uint64_t wb = kam_load64_in(eb - skip - 8, false);
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  for (; skip < n; skip++) {
    const int d = int{ea[-1 - static_cast<int64_t>(skip)]} - int{eb[-1 - static_cast<int64_t>(skip)]};
    if (d != 0) return d;
  }
  return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

// A string of the folding sort: its last eight bytes read backwards
// (tail_word at 0, or its narrow_word while sorted by those), the eight
// before those, and its entry.
struct tail_keyed {
  uint64_t key;
  uint64_t more;
  merge_string_entry* entry;
};

// A tail word whose bytes are all below 0x80 (as the strings of debugging
// sections mostly are) with each pair of bytes' fourteen low bits at the
// bottom of its 16-bit lane, in the same order: sorted a lane a pass, in
// one pass fewer than the whole word takes.
uint64_t narrow_word(uint64_t w) {
  return (w & 0x007f007f007f007full) | ((w >> 1) & 0x3f803f803f803f80ull);
}

// Notes each entry of T at WORK with its tail words, its length made bare
// (without the terminator), and whether all have the alignment of the
// first.  With COUNTS, the last eight bytes are noted in their narrow word,
// whose digits are counted on the way for radix_sort_lanes_counted, their
// differing bits at DIFFER and the OR of the words themselves at WIDE.
template <bool counted>
__attribute__((always_inline)) inline void collect_tails(merge_string_table* t,
                                                         std::vector<tail_keyed>& work,
                                                         bool* same_align,
                                                         radix_lane_counts* counts = nullptr,
                                                         uint64_t* differ = nullptr,
                                                         uint64_t* wide = nullptr) {
  bool same = true;
  const uint32_t common = t->first->alignment;
  uint64_t any = 0, all = ~uint64_t{0}, bits = 0;
  for (merge_string_entry* e = t->first; e != nullptr; e = e->next) {
    e->len -= t->entry_size;
    same &= e->alignment == common;
    const kam_byte* end = e->bytes() + e->len;
    const uint64_t key = tail_word(end, e->len, 0);
    const uint64_t narrow = narrow_word(key);
    work.push_back(tail_keyed{counted ? narrow : key, tail_word(end, e->len, 8), e});
    if (counted) {
      bits |= key;
      any |= narrow;
      all &= narrow;
      counts->count(narrow);
    }
  }
  *same_align = same;
  if (counted) {
    *differ = any ^ all;
    *wide = bits;
  }
}

// collect_tails with the digits counted, and the sort by the narrow words
// when every word has a narrow form (true: the records keep the narrow
// words; else WORK is filled with the tail words, not sorted), SCRATCH its
// room.  (The counts, a quarter of a megabyte, are on the stack only here.)
__attribute__((noinline)) bool collect_and_sort_narrow(merge_string_table* t,
                                                       std::vector<tail_keyed>& work,
                                                       tail_keyed* scratch, bool* same_align) {
  radix_lane_counts counts;
  memset(counts.c, 0, sizeof counts.c);
  uint64_t differ = 0, wide = 0;
  collect_tails<true>(t, work, same_align, &counts, &differ, &wide);
  if ((wide & 0x8080808080808080ull) != 0) {
    // (Rare: the words are read again.)
    for (tail_keyed& k : work) k.key = tail_word(k.entry->bytes() + k.entry->len, k.entry->len, 0);
    return false;
  }
  radix_sort_lanes_counted(work.data(), scratch, work.size(),
                           [](const tail_keyed& k) { return k.key; }, differ, counts);
  return true;
}

// Strings that are the tails of others are folded into them.  The strings
// are sorted by their tails; each is folded into the nearest later one
// that ends with it, where alignment allows.  The sort goes by the last
// sixteen bytes of each string, kept beside it, and reads the strings
// themselves only where those are alike.
void fold_suffixes(merge_string_table* t) {
  if (t->first == nullptr) return;
  // While sorted, an entry's length leaves out the terminator; each gets
  // it back as the folding below reaches it.
  using keyed = tail_keyed;
  std::vector<keyed> work;
  work.reserve(t->count);
  keyed* scratch = static_cast<keyed*>(malloc(t->count * sizeof(keyed)));
  // Many strings whose last bytes are all below 0x80 are sorted by their
  // narrow words, the digits counted as the words are made; others by the
  // words themselves.  (The order is the same; the narrow words stay in
  // the records.)
  bool same_align = true;
  bool sorted = false;
  if (scratch != nullptr && t->count >= (uint64_t{1} << 15))
    sorted = collect_and_sort_narrow(t, work, scratch, &same_align);
  else
    collect_tails<false>(t, work, &same_align);
  const uint32_t common = t->first->alignment;
  const uint32_t rest_mask = same_align && common > t->entry_size ? common - 1 : 0;
  // (The length's remainder by the common alignment is read from the
  // entry, rarely: most merged strings are aligned to a byte.)
  const auto rest = [rest_mask](const keyed& k) { return k.entry->len & rest_mask; };
  const auto before = [rest_mask, &rest](const keyed& a, const keyed& b) {
    if (rest_mask != 0 && rest(a) != rest(b)) return rest(a) < rest(b);
    if (a.key != b.key) return a.key < b.key;
    if (a.more != b.more) return a.more < b.more;
    return compare_tails(a.entry, b.entry) < 0;
  };
  // By radix on the last eight bytes, then (a stable pass) on the length's
  // remainder; the strings alike in both are then sorted by comparison,
  // a long run of them (the strings of many units that end alike) first by
  // radix on the eight bytes before.  (The order is the comparison's,
  // whichever sort makes it.)
  if (scratch == nullptr) {
    std::sort(work.begin(), work.end(), before);
  } else {
    if (!sorted)
      radix_sort_by_u64(work.data(), scratch, work.size(), [](const keyed& k) { return k.key; });
    // (The remainder is a few bits: a byte pass each of those that vary.)
    if (rest_mask != 0)
      radix_sort_stable(work.data(), scratch, work.size(), rest);
    constexpr size_t long_run = 64;
    keyed* const w = work.data();
    for (size_t i = 0; i < work.size();) {
      size_t j = i + 1;
      while (j < work.size() && w[j].key == w[i].key && (rest_mask == 0 || rest(w[j]) == rest(w[i])))
        j++;
      if (j - i > long_run) {
        radix_sort_stable(w + i, scratch, j - i, [](const keyed& k) { return k.more; });
        for (size_t a = i; a < j;) {
          size_t b = a + 1;
          while (b < j && w[b].more == w[a].more) b++;
          if (b - a > 1) std::sort(w + a, w + b, before);
          a = b;
        }
      } else if (j - i > 1) {
        std::sort(w + i, w + j, before);
      }
      i = j;
    }
    free(scratch);
  }
  // Whether C's bytes (LEN of them, without the terminator) end B's, from
  // the numbers where they hold them all.  (A narrow word holds the byte J
  // from its bottom at bit 16 * (J / 2) + 7 * (J % 2).)
  auto tail_of = [sorted](const keyed& c, const keyed& b, uint32_t len) {
    if (len == 0) return true;
    if (len <= 8) {
      const uint32_t j = 8 - len;
      const uint32_t shift = sorted ? 16 * (j / 2) + 7 * (j % 2) : 8 * j;
      return (c.key >> shift) == (b.key >> shift);
    }
    if (c.key != b.key) return false;
    if (len <= 16) return (c.more >> (128 - 8 * len)) == (b.more >> (128 - 8 * len));
    return c.more == b.more;
  };
  const keyed* host = &work.back();
  host->entry->len += t->entry_size;
  for (size_t i = work.size() - 1; i-- > 0;) {
    merge_string_entry* c = work[i].entry;
    merge_string_entry* h = host->entry;
    c->len += t->entry_size;
    // (Alignments are powers of two.)
    if (c->len < h->len && tail_of(work[i], *host, c->len - t->entry_size) &&
        h->alignment >= c->alignment && ((h->len - c->len) & (c->alignment - 1)) == 0 &&
        memcmp(h->bytes() + h->len - c->len, c->bytes(), c->len) == 0) {
      c->u.suffix_of = h;
      c->alignment = 0;
    } else {
      host = &work[i];
    }
  }
}

}  // namespace

bool _kam_add_merge_section(kam* obfd, merge_group** groups, asection* sec, void** info_slot) {
  if ((obfd->file_flags & KAM_FILE_DYNAMIC) || !(sec->flags & KAM_SEC_MERGE)) KAM_ABORT();
  const uint64_t es = sec->entsize;
  if (!(sec->flags & KAM_SEC_HAS_CONTENTS) || (sec->flags & KAM_SEC_EXCLUDE) || sec->size == 0 ||
      es == 0 || sec->size >= (uint64_t{1} << 32) || (sec->flags & KAM_SEC_RELOC) ||
      sec->size % es != 0 || sec->alignment_power >= 32)
    return true;
  const uint64_t align = uint64_t{1} << sec->alignment_power;
  const bool strings = (sec->flags & KAM_SEC_STRINGS) != 0;
  if (es < align && (!strings || (es & (es - 1)) != 0)) return true;
  if (es > align && es % align != 0) return true;
  auto* m = static_cast<merge_input_info*>(calloc(1, sizeof(merge_input_info)));
  if (m == nullptr) {
    *info_slot = nullptr;
    return false;
  }
  m->section = sec;
  m->info_slot = info_slot;
  const flagword kinds = KAM_SEC_MERGE | KAM_SEC_STRINGS;
  merge_group* g = *groups;
  for (; g != nullptr; g = g->next) {
    asection* r = g->members->section;
    if ((r->flags & kinds) == (sec->flags & kinds) && r->entsize == sec->entsize &&
        r->alignment_power == sec->alignment_power && r->output_section == sec->output_section)
      break;
  }
  if (g == nullptr) {
    g = static_cast<merge_group*>(calloc(1, sizeof(merge_group)));
    merge_string_table* t = g != nullptr ? merge_group_hash_new(static_cast<uint32_t>(es), strings)
                                         : nullptr;
    if (t == nullptr) {
      free(g);
      free(m);
      *info_slot = nullptr;
      return false;
    }
    g->table = t;
    g->members_tail = &g->members;
    g->next = *groups;
    *groups = g;
  }
  *g->members_tail = m;
  g->members_tail = &m->next;
  m->group = g;
  m->representative = g->members->section;
  *info_slot = m;
  return true;
}

merge_string_table* merge_group_hash_new(uint32_t entry_size, bool strings) {
  auto* t = new (std::nothrow) merge_string_table;
  if (t == nullptr) return nullptr;
  t->entry_size = entry_size;
  t->strings = strings;
  return t;
}

bool merge_group_build(kam* obfd, kam_link_info* info, merge_group* groups,
                       void (*remove)(kam* obfd, asection* sec)) {
  (void)info;
  read_block block;
  for (merge_group* g = groups; g != nullptr; g = g->next) {
    if (g->members == nullptr) continue;
    // The table is made big enough at once for as many entries as the
    // members' bytes would hold at sixteen bytes a string (each constant
    // once), rather than grown step by step from its first size.  A member
    // counts for no more than its file holds: a size the file cannot back
    // is refused when the member is read, and must not size the table first.
    uint64_t bytes = 0;
    for (merge_input_info* m = g->members; m != nullptr; m = m->next) {
      const uint64_t file_size = kam_readable_size(m->section->owner);
      bytes += file_size != 0 ? std::min<uint64_t>(m->section->size, file_size) : m->section->size;
    }
    merge_string_table* gt = g->table;
    const uint64_t expected =
        std::min<uint64_t>(gt->strings ? bytes / 16 : bytes / gt->entry_size, uint64_t{1} << 24);
    uint64_t buckets = std::max<uint64_t>(gt->bucket_count, kInitialBuckets);
    while (expected > buckets / 3 * 2) buckets *= 2;
    if (buckets > gt->bucket_count && !grow_to(gt, buckets)) return false;
    uint64_t align = 1;
    for (merge_input_info* m = g->members; m != nullptr; m = m->next) {
      if ((m->section->flags & KAM_SEC_EXCLUDE) || !record_section(obfd, m, &block)) {
        drop_member(obfd, m, remove);
        continue;
      }
      if (align != 0) {
        const uint64_t a = uint64_t{1} << m->section->alignment_power;
        align = m->section->size % a == 0 ? a : 0;
      }
    }
    merge_string_table* t = g->table;
    // Every member is in: the entries stay (the blob is written from them),
    // the slots that found them go.
    t->drop_slots();
    t->grow_at = 0;
    if (t->first == nullptr) continue;
    merge_input_info* rep = g->members;
    if (rep->first_entry != nullptr) _kam_report_error("assertion fail: merged section built twice");
    if (t->strings) fold_suffixes(t);
    // The entries that stay are placed in order; the folded ones are
    // unlinked on the way and then take their places inside their hosts
    // (which all stay).
    uint64_t size = 0;
    merge_string_entry** link = &t->first;
    merge_string_entry* folded = nullptr;
    t->last = nullptr;
    for (merge_string_entry* e = t->first; e != nullptr;) {
      merge_string_entry* next = e->next;
      if (e->alignment == 0) {
        *link = next;
        e->next = folded;
        folded = e;
      } else {
        size = (size + e->alignment - 1) & ~uint64_t{e->alignment - 1};
        e->u.position = size;
        size += e->len;
        link = &e->next;
        t->last = e;
      }
      e = next;
    }
    while (folded != nullptr) {
      merge_string_entry* e = folded;
      folded = e->next;
      e->next = nullptr;
      merge_string_entry* host = e->u.suffix_of;
      e->alignment = host->alignment;
      e->u.position = host->u.position + (host->len - e->len);
    }
    rep->first_entry = t->first;
    if (align != 0) size = (size + align - 1) & ~(align - 1);
    rep->section->size = size;
    for (merge_input_info* m = g->members; m != nullptr; m = m->next)
      if (m->first_entry == nullptr && m->info_slot != nullptr &&
          m->section->section_state.info_kind == KAM_SEC_INFO_MERGE)
        m->section->flags |= KAM_SEC_EXCLUDE | KAM_SEC_KEEP;
  }
  return true;
}

// The blob goes into the output a piece at a time from a small block
// rather than made whole first: the entries' bytes and the zeros between
// them are put into the block, and a string as long as the block goes out
// straight from its entry.
bool _kam_write_merged_section(kam* obfd, asection* sec, void* record) {
  auto* m = static_cast<merge_input_info*>(record);
  if (m == nullptr) return false;
  if (m->first_entry == nullptr) return true;
  if (m->section != sec || m->group->members != m) {
    _kam_report_error("assertion fail: merged section written through another member");
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  constexpr uint64_t kPiece = 64 * 1024;
  const uint64_t size = sec->size;
  const uint64_t room = std::min(size, kPiece);
  // (Eight bytes more: a short string is copied a word at a time, the
  // bytes past it overwritten by what follows.)
  std::unique_ptr<kam_byte[]> block(new (std::nothrow) kam_byte[room + 8]);
  if (block == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  kam_byte* const base = block.get();
  uint64_t done = 0;  // the blob's bytes put out
  uint64_t fill = 0;  // those in the block after them
  const auto put = [obfd, sec, &done](const void* p, uint64_t n) {
    const bool ok = kam_put_section_data(obfd, sec->output_section, p,
                                         static_cast<file_ptr>(sec->output_offset + done), n);
    done += n;
    return ok;
  };
  const auto zeros = [&](uint64_t n) {
    while (n != 0) {
      if (fill == room) {
        if (!put(base, fill)) return false;
        fill = 0;
      }
      const uint64_t k = std::min(n, room - fill);
      memset(base + fill, 0, k);
      fill += k;
      n -= k;
    }
    return true;
  };
  uint64_t written = 0;
  for (const merge_string_entry* e = m->first_entry; e != nullptr; e = e->next) {
    const uint32_t len = e->len, alignment = e->alignment;
    if (len == 0) continue;
    if (alignment == 0) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    const uint64_t at = (written + alignment - 1) & ~uint64_t{alignment - 1};
    if (at > size || len > size - at) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    if (at != written && !zeros(at - written)) return false;
    written = at + len;
    if (fill + len > room) {
      if (fill != 0 && !put(base, fill)) return false;
      fill = 0;
      if (len >= room) {
        if (!put(e->bytes(), len)) return false;
        continue;
      }
    }
    // (An entry's bytes are followed by room up to the next eight.)
    const kam_byte* from = e->bytes();
    kam_byte* to = base + fill;
    fill += len;
    if (len > 24) {
      memcpy(to, from, len);
      continue;
    }
    memcpy(to, from, 8);
    if (len > 8) memcpy(to + 8, from + 8, 8);
    if (len > 16) memcpy(to + 16, from + 16, 8);
  }
  return zeros(size - written) && (fill == 0 || put(base, fill));
}

namespace {

bool prepare_index(merge_input_info* m) {
  m->map_state = 1;
  for (uint32_t i = 0; i < m->map_count; i++)
    m->map_targets[i].position = m->map_targets[i].entry->u.position;
  const uint64_t raw = m->section->rawsize;
  const uint64_t cells = raw / 32 + 1;
  m->map_index = static_cast<uint32_t*>(calloc(cells, sizeof(uint32_t)));
  if (m->map_index == nullptr) return false;
  uint32_t i = 0;
  for (uint64_t l = 0; l < raw; l += 32) {
    while (i < m->map_count && m->map_input_offsets[i] <= l) i++;
    m->map_index[l / 32] = i;
  }
  m->map_state = 2;
  return true;
}

}  // namespace

kam_vma _kam_merge_map_input_offset(kam* obfd, asection** psec, void* merge_data,
                                    kam_vma offset) {
  (void)obfd;
  auto* m = static_cast<merge_input_info*>(merge_data);
  if (m == nullptr) return offset;
  asection* sec = *psec;
  if (offset >= sec->rawsize) {
    if (offset > sec->rawsize)
      _kam_report_error("%pB: access beyond end of merged section (%ld)", sec->owner,
                        static_cast<long>(offset));
    return m->first_entry != nullptr ? sec->size : 0;
  }
  if (m->map_state == 0) prepare_index(m);
  if (m->map_state != 2) {
    // Without the index the offset cannot be placed: say so and fail
    // rather than hand back an offset into the wrong bytes.
    _kam_report_error("%pB: cannot map offsets of merged section %pA", sec->owner, sec);
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return offset;
  }
  uint32_t i = m->map_index[offset / 32];
  while (i < m->map_count && m->map_input_offsets[i] <= offset) i++;
  if (i == 0) return offset;  // unreachable: the first entry starts at 0
  i--;
  *psec = m->representative;
  return m->map_targets[i].position + (offset - m->map_input_offsets[i]);
}

void _kam_merge_info_release(merge_group* groups) {
  while (groups != nullptr) {
    merge_group* g = groups;
    groups = g->next;
    for (merge_input_info* m = g->members; m != nullptr;) {
      merge_input_info* next = m->next;
      free(m->map_index);
      free(m->map_targets);
      free(m->map_input_offsets);
      free(m);
      m = next;
    }
    delete g->table;
    free(g);
  }
}

namespace {

void leave_merging(kam*, asection* sec) { sec->section_state.info_kind = KAM_SEC_INFO_NONE; }

// Enters S into its group when it is a mergeable section the merging takes.
bool offer_section(kam* obfd, merge_group** groups, asection* s) {
  if (!(s->flags & KAM_SEC_MERGE) || s->output_section == nullptr ||
      kam_is_abs_section(s->output_section))
    return true;
  // A section another editor holds (frame information that claims to
  // be mergeable, say) keeps its own record.
  elf_section_record* esd = elf_section_of(s);
  if (esd == nullptr || s->section_state.info_kind != KAM_SEC_INFO_NONE ||
      elf_section_info_of(esd) != nullptr)
    return true;
  void** slot = elf_section_info_slot(s);
  if (slot == nullptr || !_kam_add_merge_section(obfd, groups, s, slot)) return false;
  if (*slot != nullptr) s->section_state.info_kind = KAM_SEC_INFO_MERGE;
  return true;
}

}  // namespace

bool _kam_elf_combine_merge_sections(kam* obfd, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return true;
  auto** groups = reinterpret_cast<merge_group**>(&table->merge_info);
  for (kam* f = info->inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    elf_object_record* od = kam_is_elf(f) ? elf_object_of(f) : nullptr;
    if (od == nullptr || (f->file_flags & KAM_FILE_DYNAMIC) || f->sections == nullptr ||
        f->sections->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
      continue;
    // The sections made from headers, when they are all the file has:
    // those found mergeable as they were made, in the list's order.
    if (od->sections_from_headers == f->section_count) {
      for (uint32_t i = 0; i < od->merge_section_count; i++)
        if (!offer_section(obfd, groups, od->merge_sections[i])) return false;
      continue;
    }
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if (!offer_section(obfd, groups, s)) return false;
  }
  return *groups == nullptr || merge_group_build(obfd, info, *groups, leave_merging);
}
