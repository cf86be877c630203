#include "support/chunk_pool.h"

#include <cstdlib>
#include <cstring>

#include "support/host.h"

// Under AddressSanitizer a cached chunk is poisoned, so that a use of a
// destroyed pool's memory is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define VK_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_POOL_ASAN 1
#endif
#endif
#ifdef VK_POOL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define VK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VK_POISON(p, n) ((void)(p), (void)(n))
#define VK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
// The leak checker looks for pointers in the slabs too (they are not C
// library memory, which it scans by itself).
#ifdef VK_POOL_ASAN
#define VK_SCAN_REGION(p, n) __lsan_register_root_region(p, n)
#define VK_UNSCAN_REGION(p, n) __lsan_unregister_root_region(p, n)
#else
#define VK_SCAN_REGION(p, n) ((void)(p), (void)(n))
#define VK_UNSCAN_REGION(p, n) ((void)(p), (void)(n))
#endif

namespace {

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

inline char* chunk_data(chunk_pool_chunk* c) { return reinterpret_cast<char*>(c + 1); }

inline char* small_end(chunk_pool_chunk* c) {
  return reinterpret_cast<char*>(c) + CHUNK_POOL_SMALL_CHUNK;
}

inline bool is_large(const chunk_pool_chunk* c) { return c->saved_next_free != nullptr; }

// A large chunk that is a mapping of its own: it starts MAPPED_PREFIX bytes
// into the mapping, whose length is the mapping's first word.
constexpr uint64_t mapped_prefix = 16;

inline bool is_mapped(const chunk_pool_chunk* c) { return (addr(c->saved_next_free) & 1) != 0; }

// The pool's next_free when the large chunk C was made.
inline char* saved_of(const chunk_pool_chunk* c) {
  return reinterpret_cast<char*>(addr(c->saved_next_free) & ~uintptr_t{1});
}

void unmap_chunk(chunk_pool_chunk* c) {
  char* base = reinterpret_cast<char*>(c) - mapped_prefix;
  uint64_t length;
  memcpy(&length, base, sizeof length);
  VK_UNSCAN_REGION(base, length);
  (void)host_unmap(base, length);
}

// Small chunks of destroyed pools, kept for the pools made later: a link
// opens, reads and closes inputs by the thousand, and handing every chunk
// back to the C library (which then shrinks the heap, only to grow it again
// for the next file) costs more system time than the reading itself.  The
// cache is bounded; chunks beyond it go back to where they came from.
struct chunk_cache {
  chunk_pool_chunk* head = nullptr;  // linked through `prev`
  uint32_t count = 0;
};
chunk_cache cache;

// Small chunks are cut from large mappings (slabs): a link fills a few
// hundred megabytes of small chunks, one slab holds hundreds of them, and
// none costs the C library's heap a header or a search.  A slab is mapped
// as the rest of the link's large memory is, asked to come in large pages
// (host_map_anonymous): the records and symbol entries cut from slabs are
// read all over them, pass after pass.  A slab is never given back; its
// chunks beyond the cache's bound wait on a list of their own (not counted
// by the cache) for later pools.
constexpr uint64_t slab_size = uint64_t{32} << 20;
constexpr uint32_t max_slabs = 64;
// Slab pages are made present ahead of the chunks cut from them, in steps
// that double from 64 KiB to 512 KiB: one system call instead of up to 128
// page faults, and a link does not clear pages it never uses (at most a
// step's worth; a slab is 32 MiB, and there are at most 64 of them, 2 GiB:
// beyond that chunks come from malloc).
constexpr uint64_t populate_first_step = uint64_t{64} << 10;
constexpr uint64_t populate_last_step = uint64_t{512} << 10;
struct slab_state {
  char* begin[max_slabs];
  uint32_t count = 0;
  char* next = nullptr;  // first uncut byte of the newest slab
  char* end = nullptr;
  char* present = nullptr;  // end of the newest slab's pages made present
  uint64_t step = 0;        // the next step to make present (0: the first)
  chunk_pool_chunk* spare = nullptr;  // slab chunks beyond the cache's bound
};
// Slabs of pools kept apart (index 1) hold nothing else, so that what such
// a pool holds stays close together in memory.
slab_state slab_sets[2];

bool from_slab(const slab_state& slabs, const chunk_pool_chunk* c) {
  const char* p = reinterpret_cast<const char*>(c);
  for (uint32_t i = 0; i < slabs.count; i++)
    if (p >= slabs.begin[i] && p < slabs.begin[i] + slab_size) return true;
  return false;
}

chunk_pool_chunk* cut_from_slab(slab_state& slabs) {
  if (slabs.spare) {
    chunk_pool_chunk* c = slabs.spare;
    slabs.spare = c->prev;
    VK_UNPOISON(chunk_data(c), CHUNK_POOL_SMALL_ROOM);
    return c;
  }
  if (static_cast<uint64_t>(slabs.end - slabs.next) < CHUNK_POOL_SMALL_CHUNK) {
    if (slabs.count == max_slabs) return nullptr;
    char* fresh = static_cast<char*>(host_map_anonymous(slab_size));
    if (!fresh) return nullptr;
    VK_SCAN_REGION(fresh, slab_size);
    slabs.begin[slabs.count++] = fresh;
    slabs.next = fresh;
    slabs.end = fresh + slab_size;
    slabs.present = fresh;
  }
  if (slabs.next + CHUNK_POOL_SMALL_CHUNK > slabs.present) {
    uint64_t step = slabs.step != 0 ? slabs.step : populate_first_step;
    if (step > static_cast<uint64_t>(slabs.end - slabs.present))
      step = static_cast<uint64_t>(slabs.end - slabs.present);
    host_populate(slabs.present, step);
    slabs.present += step;
    slabs.step = step < populate_last_step ? step * 2 : populate_last_step;
  }
  auto* c = reinterpret_cast<chunk_pool_chunk*>(slabs.next);
  slabs.next += CHUNK_POOL_SMALL_CHUNK;
  return c;
}

void to_spare(slab_state& slabs, chunk_pool_chunk* c) {
  c->prev = slabs.spare;
  slabs.spare = c;
  VK_POISON(chunk_data(c), CHUNK_POOL_SMALL_ROOM);
}

void free_chunk(chunk_pool_chunk* c) {
  if (!is_large(c) && from_slab(slab_sets[1], c)) {
    to_spare(slab_sets[1], c);
    return;
  }
  if (!is_large(c) && cache.count < CHUNK_POOL_CACHED_CHUNKS) {
    c->prev = cache.head;
    cache.head = c;
    ++cache.count;
    VK_POISON(chunk_data(c), CHUNK_POOL_SMALL_ROOM);
    return;
  }
  if (!is_large(c) && from_slab(slab_sets[0], c)) {
    to_spare(slab_sets[0], c);
    return;
  }
  if (is_large(c) && is_mapped(c)) {
    unmap_chunk(c);
    return;
  }
  free(c);
}

chunk_pool_chunk* new_small_chunk(chunk_pool_chunk* prev, uint32_t apart) {
  chunk_pool_chunk* c = nullptr;
  if (apart != 0) {
    c = cut_from_slab(slab_sets[1]);
  } else if (cache.head) {
    c = cache.head;
    cache.head = c->prev;
    --cache.count;
    VK_UNPOISON(chunk_data(c), CHUNK_POOL_SMALL_ROOM);
  } else {
    c = cut_from_slab(slab_sets[0]);
  }
  if (!c) c = static_cast<chunk_pool_chunk*>(malloc(CHUNK_POOL_SMALL_CHUNK));
  if (!c) return nullptr;
  c->prev = prev;
  c->saved_next_free = nullptr;
  return c;
}

}  // namespace

chunk_pool* chunk_pool_create() {
  auto* pool = static_cast<chunk_pool*>(malloc(sizeof(chunk_pool)));
  if (!pool) return nullptr;
  // The first chunk waits for the first allocation: many pools (a section
  // table that is never filled, a file never read) get none.
  pool->chunks = nullptr;
  pool->next_free = nullptr;
  pool->free_left = 0;
  pool->apart = 0;
  return pool;
}

void chunk_pool_keep_apart(chunk_pool* pool) {
  if (pool->chunks == nullptr) pool->apart = 1;
}

namespace {

// Gives POOL its first chunk, small whatever the request, when it has none.
bool ensure_first_chunk(chunk_pool* pool) {
  if (pool->chunks != nullptr) return true;
  chunk_pool_chunk* first = new_small_chunk(nullptr, pool->apart);
  if (!first) return false;
  pool->chunks = first;
  pool->next_free = chunk_data(first);
  pool->free_left = CHUNK_POOL_SMALL_ROOM;
  return true;
}

}  // namespace

void* chunk_pool_alloc_zeroed(chunk_pool* pool, uint64_t size) {
  if (size < CHUNK_POOL_MAPPED_REQUEST) {
    void* p = chunk_pool_alloc(pool, size);
    if (p != nullptr && size != 0) memset(p, 0, size);
    return p;
  }
  const uint64_t page = host_page_size();
  const uint64_t head = mapped_prefix + sizeof(chunk_pool_chunk);
  if (size > SIZE_MAX - head - page) return nullptr;
  const uint64_t length = (size + head + page - 1) & ~(page - 1);
  if (!ensure_first_chunk(pool)) return nullptr;
  char* base = static_cast<char*>(host_map_anonymous(length));
  if (!base) return nullptr;
  host_populate(base, length);
  VK_SCAN_REGION(base, length);
  memcpy(base, &length, sizeof length);
  auto* c = reinterpret_cast<chunk_pool_chunk*>(base + mapped_prefix);
  c->prev = pool->chunks;
  c->saved_next_free = reinterpret_cast<char*>(addr(pool->next_free) | 1);
  pool->chunks = c;
  return chunk_data(c);
}

void* chunk_pool_alloc_slow(chunk_pool* pool, uint64_t size) {
  if (size == 0) size = 1;
  uint64_t rounded = (size + CHUNK_POOL_ALIGN - 1) & ~(CHUNK_POOL_ALIGN - 1);
  if (rounded + sizeof(chunk_pool_chunk) < size) return nullptr;  // the sum wrapped
  if (!ensure_first_chunk(pool)) return nullptr;
  if (rounded <= pool->free_left) {
    char* p = pool->next_free;
    pool->next_free += rounded;
    pool->free_left -= static_cast<uint32_t>(rounded);
    return p;
  }
  if (rounded >= CHUNK_POOL_LARGE_REQUEST) {
    uint64_t total = rounded + sizeof(chunk_pool_chunk);
    if (total > SIZE_MAX) return nullptr;
    auto* c = static_cast<chunk_pool_chunk*>(malloc(total));
    if (!c) return nullptr;
    c->prev = pool->chunks;
    c->saved_next_free = pool->next_free;
    pool->chunks = c;
    return chunk_data(c);
  }
  chunk_pool_chunk* c = new_small_chunk(pool->chunks, pool->apart);
  if (!c) return nullptr;
  pool->chunks = c;
  char* p = chunk_data(c);
  pool->next_free = p + rounded;
  pool->free_left = CHUNK_POOL_SMALL_ROOM - static_cast<uint32_t>(rounded);
  return p;
}

void chunk_pool_destroy(chunk_pool* pool) {
  if (!pool) return;
  for (chunk_pool_chunk* c = pool->chunks; c;) {
    chunk_pool_chunk* prev = c->prev;
    free_chunk(c);
    c = prev;
  }
  free(pool);
}

void chunk_pool_drop_cache() {
  while (cache.head) {
    chunk_pool_chunk* c = cache.head;
    cache.head = c->prev;
    if (from_slab(slab_sets[0], c))
      to_spare(slab_sets[0], c);
    else
      free(c);
  }
  cache.count = 0;
}

uint32_t chunk_pool_cached_chunks() { return cache.count; }

void chunk_pool_release_to(chunk_pool* pool, void* object) {
  const uintptr_t b = addr(object);
  // Find the chunk holding the object.  Only addresses at which an object can
  // start count: inside the data area of a small chunk on the 8-byte grid,
  // or exactly the first data byte of a large chunk.
  chunk_pool_chunk* holder = nullptr;
  chunk_pool_chunk* newer_small = nullptr;  // nearest small chunk newer than the holder
  for (chunk_pool_chunk* c = pool->chunks; c; c = c->prev) {
    if (is_large(c)) {
      if (b == addr(chunk_data(c))) {
        holder = c;
        break;
      }
    } else if (addr(c) < b && b < addr(small_end(c))) {
      if (b < addr(chunk_data(c)) || (b - addr(chunk_data(c))) % CHUNK_POOL_ALIGN != 0) abort();
      holder = c;
      break;
    } else {
      newer_small = c;
    }
  }
  if (!holder) abort();

  if (is_large(holder)) {
    // Everything from the newest chunk through the large one goes.
    chunk_pool_chunk* c = pool->chunks;
    chunk_pool_chunk* stop = holder->prev;
    char* saved = saved_of(holder);
    while (c != stop) {
      chunk_pool_chunk* prev = c->prev;
      free_chunk(c);
      c = prev;
    }
    pool->chunks = stop;
    pool->next_free = saved;
    chunk_pool_chunk* small = stop;
    while (small && is_large(small)) small = small->prev;
    // The first chunk is always small, so SMALL is never NULL here.
    pool->free_left = static_cast<uint32_t>(small_end(small) - saved);
    return;
  }

  // The object lies in the small chunk HOLDER.  Chunks newer than the
  // nearest newer small chunk (and that one) were all made after the object;
  // between it and HOLDER, a large chunk survives only when it was made
  // while next_free was at or before the object.
  chunk_pool_chunk* c = pool->chunks;
  bool past_newer_small = newer_small == nullptr;
  chunk_pool_chunk* newest_kept = nullptr;
  chunk_pool_chunk** link = &newest_kept;
  while (c != holder) {
    chunk_pool_chunk* prev = c->prev;
    bool keep = past_newer_small && addr(saved_of(c)) <= b;
    if (c == newer_small) past_newer_small = true;
    if (keep) {
      *link = c;
      link = &c->prev;
    } else {
      free_chunk(c);
    }
    c = prev;
  }
  *link = holder;
  pool->chunks = newest_kept;
  pool->next_free = static_cast<char*>(object);
  pool->free_left = static_cast<uint32_t>(addr(small_end(holder)) - b);
}
