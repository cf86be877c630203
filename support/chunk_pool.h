// Chunked object allocator: many small objects with no per-object header,
// released all at once or back to a chosen object like a stack.  Exhausted
// memory is reported by a NULL result, never by exiting.
#pragma once

#include <cstdint>

// Header at the start of every chunk, small or large.
struct chunk_pool_chunk {
  chunk_pool_chunk* prev;  // next older chunk; NULL in the pool's first chunk
  char* saved_next_free;   // NULL in a small chunk; the pool's next_free when a large one was
                           // made, plus 1 when the large chunk is a mapping of its own
};

struct chunk_pool {
  char* next_free;          // first free byte of the newest small chunk
  uint32_t free_left;       // free bytes behind next_free in that chunk
  uint32_t apart;           // 1: small chunks come from slabs no other pool shares
  chunk_pool_chunk* chunks; // newest chunk; the list runs to the first (small) chunk;
                            // NULL until the first allocation
};

static_assert(sizeof(chunk_pool_chunk) == 16);

constexpr uint32_t CHUNK_POOL_SMALL_CHUNK = 4064;  // bytes per small chunk, header included
constexpr uint32_t CHUNK_POOL_SMALL_ROOM = CHUNK_POOL_SMALL_CHUNK - sizeof(chunk_pool_chunk);
constexpr uint64_t CHUNK_POOL_LARGE_REQUEST = 512;  // rounded lengths from here get their own chunk
constexpr uint64_t CHUNK_POOL_ALIGN = 8;
// Small chunks of destroyed pools kept for reuse (16 MiB).
constexpr uint32_t CHUNK_POOL_CACHED_CHUNKS = 4096;

// An empty pool: its first (always small) chunk is made by its first
// allocation.
chunk_pool* chunk_pool_create();
// Makes POOL, which has no chunk yet, take its small chunks from slabs of
// their own: what it holds is then packed together in memory, not spread
// among the chunks of pools made at the same time.  For a pool that holds
// many small objects visited over and over.
void chunk_pool_keep_apart(chunk_pool* pool);
// Frees every chunk and the pool record; small chunks go to a bounded
// process-wide cache that later pools take their small chunks from.
void chunk_pool_destroy(chunk_pool* pool);
// Hands the cached chunks back (those cut from a slab to its spare list, the
// others to the C library); and their number.
void chunk_pool_drop_cache();
uint32_t chunk_pool_cached_chunks();
// Frees OBJECT and everything allocated after it; aborts when OBJECT is not
// an object of this pool.
void chunk_pool_release_to(chunk_pool* pool, void* object);

// SIZE bytes of zeros, or NULL, as chunk_pool_alloc gives.  A request from
// CHUNK_POOL_MAPPED_REQUEST up gets a chunk of fresh pages, made present at
// once and zero already: it is neither cleared twice nor faulted in a page at
// a time.
constexpr uint64_t CHUNK_POOL_MAPPED_REQUEST = uint64_t{256} << 10;
void* chunk_pool_alloc_zeroed(chunk_pool* pool, uint64_t size);

// Out-of-line part of chunk_pool_alloc: new chunks, large requests, overflow.
void* chunk_pool_alloc_slow(chunk_pool* pool, uint64_t size);

// 8-byte-aligned memory of at least SIZE bytes, or NULL (size overflow or
// malloc failure; the pool is then unchanged).  A fitting request is a
// pointer bump.
inline void* chunk_pool_alloc(chunk_pool* pool, uint64_t size) {
  // free_left is always a multiple of 8, so size <= free_left means the
  // rounded size fits too; size 0 wraps to the slow path.
  if (size - 1 < pool->free_left) {
    uint32_t rounded = static_cast<uint32_t>((size + CHUNK_POOL_ALIGN - 1) & ~(CHUNK_POOL_ALIGN - 1));
    char* p = pool->next_free;
    pool->next_free = p + rounded;
    pool->free_left -= rounded;
    return p;
  }
  return chunk_pool_alloc_slow(pool, size);
}
