// Chunked object allocator: bump allocation, small and large chunks,
// release back to a mark, failures.
#include "support/chunk_pool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <vector>

#include "support/child_process.h"

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

size_t chunk_count(const chunk_pool* p) {
  size_t n = 0;
  for (const chunk_pool_chunk* c = p->chunks; c; c = c->prev) ++n;
  return n;
}

struct pool_holder {
  chunk_pool* p = chunk_pool_create();
  ~pool_holder() { chunk_pool_destroy(p); }
};

TEST(ChunkPool, SmallObjectsAreBumpedEightBytesApart) {
  pool_holder h;
  ASSERT_NE(h.p, nullptr);
  char* a = static_cast<char*>(chunk_pool_alloc(h.p, 1));
  char* b = static_cast<char*>(chunk_pool_alloc(h.p, 1));
  char* z = static_cast<char*>(chunk_pool_alloc(h.p, 0));
  char* d = static_cast<char*>(chunk_pool_alloc(h.p, 9));
  char* e = static_cast<char*>(chunk_pool_alloc(h.p, 3));
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(z - b, 8);
  EXPECT_EQ(d - z, 8);
  EXPECT_EQ(e - d, 16);
  EXPECT_EQ(addr(a) % 8, 0u);
}

// A pool gets no chunk until it is asked for memory; its first chunk is
// small even when the first request is large, so releasing back to that
// request keeps the pool usable.
TEST(ChunkPool, FirstChunkWaitsForTheFirstAllocation) {
  pool_holder untouched;
  EXPECT_EQ(chunk_count(untouched.p), 0u);
  EXPECT_EQ(untouched.p->free_left, 0u);

  pool_holder h;
  char* large = static_cast<char*>(chunk_pool_alloc(h.p, 6000));
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(chunk_count(h.p), 2u);
  EXPECT_EQ(addr(large) - addr(h.p->chunks), 16u);
  EXPECT_EQ(h.p->chunks->prev->saved_next_free, nullptr);
  chunk_pool_release_to(h.p, large);
  EXPECT_EQ(chunk_count(h.p), 1u);
  EXPECT_EQ(h.p->free_left, CHUNK_POOL_SMALL_ROOM);
  char* small = static_cast<char*>(chunk_pool_alloc(h.p, 8));
  EXPECT_EQ(addr(small) - addr(h.p->chunks), 16u);
}

TEST(ChunkPool, FirstChunkHolds506EightByteObjects) {
  pool_holder h;
  char* first = static_cast<char*>(chunk_pool_alloc(h.p, 8));
  for (int i = 1; i < 506; ++i) {
    char* o = static_cast<char*>(chunk_pool_alloc(h.p, 8));
    ASSERT_EQ(o, first + 8 * i);
  }
  EXPECT_EQ(h.p->free_left, 0u);
  EXPECT_EQ(chunk_count(h.p), 1u);
  char* next = static_cast<char*>(chunk_pool_alloc(h.p, 8));
  EXPECT_NE(next, first + 8 * 506);
  EXPECT_EQ(chunk_count(h.p), 2u);
  EXPECT_EQ(h.p->free_left, CHUNK_POOL_SMALL_ROOM - 8);
}

TEST(ChunkPool, LargeRequestsGetTheirOwnChunkOnlyWhenTheyDoNotFit) {
  pool_holder h;
  // Fill the first chunk so that 496 bytes remain.
  chunk_pool_alloc(h.p, CHUNK_POOL_SMALL_ROOM - 496);
  ASSERT_EQ(h.p->free_left, 496u);

  // 505 rounds to 512: large chunk; small requests keep using the old chunk.
  char* before = h.p->next_free;
  char* large = static_cast<char*>(chunk_pool_alloc(h.p, 505));
  EXPECT_EQ(chunk_count(h.p), 2u);
  EXPECT_EQ(addr(large) - addr(h.p->chunks), 16u);
  EXPECT_EQ(h.p->chunks->saved_next_free, before);
  memset(large, 0xab, 505);
  char* small = static_cast<char*>(chunk_pool_alloc(h.p, 16));
  EXPECT_EQ(small, before);

  // 504 does not fit the remaining 480 and is small: a new small chunk.
  char* s504 = static_cast<char*>(chunk_pool_alloc(h.p, 504));
  EXPECT_EQ(chunk_count(h.p), 3u);
  EXPECT_EQ(addr(s504) - addr(h.p->chunks), 16u);
  EXPECT_EQ(h.p->chunks->saved_next_free, nullptr);

  // 600 fits the fresh chunk and is taken from it.
  char* s600 = static_cast<char*>(chunk_pool_alloc(h.p, 600));
  EXPECT_EQ(s600, s504 + 504);
  EXPECT_EQ(chunk_count(h.p), 3u);
}

TEST(ChunkPool, OverflowingSizesFailAndLeaveThePoolAlone) {
  pool_holder h;
  chunk_pool_alloc(h.p, 24);
  chunk_pool before = *h.p;
  for (uint64_t size : {UINT64_MAX, UINT64_MAX - 7, UINT64_MAX - 15, UINT64_MAX - 22}) {
    EXPECT_EQ(chunk_pool_alloc(h.p, size), nullptr) << size;
    EXPECT_EQ(h.p->next_free, before.next_free);
    EXPECT_EQ(h.p->free_left, before.free_left);
    EXPECT_EQ(h.p->chunks, before.chunks);
  }
}

TEST(ChunkPool, ReleaseToMarkFreesLargeAndNewerSmallChunks) {
  pool_holder h;
  chunk_pool_alloc(h.p, 100);
  char* keep = static_cast<char*>(chunk_pool_alloc(h.p, 40));
  memset(keep, 0x5a, 40);
  size_t chunks_at_mark = chunk_count(h.p);
  char* mark = static_cast<char*>(chunk_pool_alloc(h.p, 24));
  chunk_pool_alloc(h.p, 5000);  // large chunk
  for (int i = 0; i < 20; ++i) chunk_pool_alloc(h.p, 400);  // newer small chunks
  chunk_pool_alloc(h.p, 700);
  ASSERT_GT(chunk_count(h.p), chunks_at_mark + 2);

  chunk_pool_release_to(h.p, mark);
  EXPECT_EQ(chunk_count(h.p), chunks_at_mark);
  EXPECT_EQ(chunk_pool_alloc(h.p, 24), mark);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(static_cast<unsigned char>(keep[i]), 0x5a);
}

TEST(ChunkPool, ReleaseKeepsLargeChunksMadeBeforeTheMark) {
  pool_holder h;
  chunk_pool_alloc(h.p, 64);
  char* big_before = static_cast<char*>(chunk_pool_alloc(h.p, 4000));  // does not fit: large
  ASSERT_EQ(chunk_count(h.p), 2u);
  memset(big_before, 0x11, 4000);
  char* mark = static_cast<char*>(chunk_pool_alloc(h.p, 8));
  chunk_pool_alloc(h.p, 3990);  // does not fit either: large, after the mark
  chunk_pool_alloc(h.p, 8);
  ASSERT_EQ(chunk_count(h.p), 3u);

  chunk_pool_release_to(h.p, mark);
  EXPECT_EQ(chunk_count(h.p), 2u);
  EXPECT_EQ(h.p->chunks->saved_next_free, mark);  // the kept large chunk is the newest
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(big_before[i], 0x11);
  EXPECT_EQ(chunk_pool_alloc(h.p, 8), mark);
}

TEST(ChunkPool, ReleaseToLargeObjectRestoresTheSmallChunkPosition) {
  pool_holder h;
  chunk_pool_alloc(h.p, 4000);  // 48 bytes left in the first chunk
  char* at_large = h.p->next_free;
  char* large = static_cast<char*>(chunk_pool_alloc(h.p, 1000));
  chunk_pool_alloc(h.p, 16);   // from the first chunk, after the large one
  chunk_pool_alloc(h.p, 800);  // large again
  chunk_pool_alloc(h.p, 100);  // new small chunk
  ASSERT_EQ(chunk_count(h.p), 4u);

  chunk_pool_release_to(h.p, large);
  EXPECT_EQ(chunk_count(h.p), 1u);
  EXPECT_EQ(h.p->next_free, at_large);
  EXPECT_EQ(h.p->free_left, 48u);
  EXPECT_EQ(chunk_pool_alloc(h.p, 48), at_large);
}

// Zeroed requests are zero even in reused memory; a large one is a chunk
// of its own (the first chunk stays small) that releases like any large one.
TEST(ChunkPool, ZeroedRequestsSmallAndMapped) {
  pool_holder h;
  char* dirty = static_cast<char*>(chunk_pool_alloc(h.p, 64));
  memset(dirty, 0xff, 64);
  chunk_pool_release_to(h.p, dirty);
  char* small = static_cast<char*>(chunk_pool_alloc_zeroed(h.p, 64));
  ASSERT_EQ(small, dirty);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(small[i], 0);

  const uint64_t big_size = CHUNK_POOL_MAPPED_REQUEST + 5;
  char* mark = static_cast<char*>(chunk_pool_alloc(h.p, 8));
  char* big = static_cast<char*>(chunk_pool_alloc_zeroed(h.p, big_size));
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(chunk_count(h.p), 2u);
  EXPECT_EQ(addr(big) - addr(h.p->chunks), 16u);
  for (uint64_t i = 0; i < big_size; ++i) ASSERT_EQ(big[i], 0);
  memset(big, 0x22, big_size);
  char* after = static_cast<char*>(chunk_pool_alloc(h.p, 8));
  EXPECT_EQ(after, mark + 8);  // the small chunk goes on where it was
  chunk_pool_release_to(h.p, big);
  EXPECT_EQ(chunk_count(h.p), 1u);
  EXPECT_EQ(chunk_pool_alloc(h.p, 8), mark + 8);

  // Released to an older mark, and left for destroy.
  ASSERT_NE(chunk_pool_alloc_zeroed(h.p, big_size), nullptr);
  chunk_pool_release_to(h.p, mark);
  EXPECT_EQ(chunk_count(h.p), 1u);
  EXPECT_EQ(chunk_pool_alloc(h.p, 8), mark);
  ASSERT_NE(chunk_pool_alloc_zeroed(h.p, big_size), nullptr);
  ASSERT_NE(chunk_pool_alloc(h.p, 8), nullptr);
  chunk_pool_release_to(h.p, mark + 8);  // keeps the mapped chunk made before it
  EXPECT_EQ(chunk_count(h.p), 2u);

  pool_holder fresh;
  char* first = static_cast<char*>(chunk_pool_alloc_zeroed(fresh.p, big_size));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(chunk_count(fresh.p), 2u);
  EXPECT_EQ(fresh.p->chunks->prev->saved_next_free, nullptr);
  EXPECT_EQ(fresh.p->free_left, CHUNK_POOL_SMALL_ROOM);
}

// Random allocations and releases against a model of the live objects: the
// contents of every surviving object stay intact (the sanitizer build also
// catches any use of freed chunks) and every object is 8-byte aligned.
TEST(ChunkPool, RandomMarksKeepOlderObjectsIntact) {
  struct obj {
    unsigned char* p;
    uint32_t size;
    unsigned char fill;
  };
  std::mt19937 rng(12345);
  pool_holder h;
  std::vector<obj> live;
  for (int round = 0; round < 3000; ++round) {
    unsigned r = rng() % 100;
    if (r < 3 && !live.empty()) {
      size_t k = rng() % live.size();
      obj o = live[k];
      live.resize(k);
      chunk_pool_release_to(h.p, o.p);
      if (o.size < CHUNK_POOL_LARGE_REQUEST) {
        ASSERT_EQ(chunk_pool_alloc(h.p, o.size), o.p);
        live.push_back({o.p, o.size, 0});
        memset(o.p, 0, o.size);
      }
    } else {
      uint32_t size = r < 10 ? 500 + rng() % 3000 : rng() % 200;
      auto* p = static_cast<unsigned char*>(chunk_pool_alloc(h.p, size));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(addr(p) % 8, 0u);
      unsigned char fill = static_cast<unsigned char>(rng());
      memset(p, fill, size);
      live.push_back({p, size, fill});
    }
  }
  for (const obj& o : live)
    for (uint32_t i = 0; i < o.size; ++i) ASSERT_EQ(o.p[i], o.fill);
}

// A destroyed pool's small chunks wait in a bounded cache for later pools;
// large chunks go straight back.
TEST(ChunkPool, DestroyedSmallChunksAreReused) {
  chunk_pool_drop_cache();
  chunk_pool* a = chunk_pool_create();
  ASSERT_NE(chunk_pool_alloc(a, 40), nullptr);
  chunk_pool_chunk* first = a->chunks;
  for (int i = 1; i < 1000; i++) ASSERT_NE(chunk_pool_alloc(a, 40), nullptr);  // 10 small chunks
  ASSERT_NE(chunk_pool_alloc(a, 9000), nullptr);                              // and a large one
  const size_t small = chunk_count(a) - 1;
  chunk_pool_destroy(a);
  EXPECT_EQ(chunk_pool_cached_chunks(), small);
  // A new pool takes its first chunk at its first allocation.
  chunk_pool* b = chunk_pool_create();
  EXPECT_EQ(chunk_pool_cached_chunks(), small);
  char* in_b = static_cast<char*>(chunk_pool_alloc(b, 8));
  EXPECT_EQ(chunk_pool_cached_chunks(), small - 1);
  // The cache is a stack: the oldest chunk of A, freed last, comes first.
  EXPECT_EQ(b->chunks, first);
  EXPECT_EQ(b->free_left, CHUNK_POOL_SMALL_ROOM - 8);
  memset(in_b, 0x5a, CHUNK_POOL_SMALL_ROOM);
  chunk_pool_destroy(b);
  chunk_pool_drop_cache();
  EXPECT_EQ(chunk_pool_cached_chunks(), 0u);

  // Never more than the bound.
  std::vector<chunk_pool*> pools;
  for (uint32_t i = 0; i < CHUNK_POOL_CACHED_CHUNKS + 10; i++) {
    pools.push_back(chunk_pool_create());
    ASSERT_NE(chunk_pool_alloc(pools.back(), 8), nullptr);
  }
  for (chunk_pool* p : pools) chunk_pool_destroy(p);
  EXPECT_EQ(chunk_pool_cached_chunks(), CHUNK_POOL_CACHED_CHUNKS);
  chunk_pool_drop_cache();
}

// A pool kept apart packs its chunks together, whatever other pools take
// meanwhile, and takes no chunk from the cache nor gives one to it.
TEST(ChunkPool, PoolKeptApartPacksItsChunksTogether) {
  chunk_pool_drop_cache();
  chunk_pool* warm = chunk_pool_create();
  ASSERT_NE(chunk_pool_alloc(warm, 8), nullptr);
  chunk_pool_destroy(warm);
  ASSERT_EQ(chunk_pool_cached_chunks(), 1u);

  chunk_pool* apart = chunk_pool_create();
  chunk_pool_keep_apart(apart);
  std::vector<chunk_pool*> others;
  std::vector<char*> objects;
  for (int i = 0; i < 40; i++) {
    // A chunk's worth of objects, then another pool's first chunk.
    for (uint32_t n = 0; n < CHUNK_POOL_SMALL_ROOM / 64; n++) {
      auto* o = static_cast<char*>(chunk_pool_alloc(apart, 64));
      ASSERT_NE(o, nullptr);
      memset(o, i, 64);
      objects.push_back(o);
    }
    others.push_back(chunk_pool_create());
    ASSERT_NE(chunk_pool_alloc(others.back(), 8), nullptr);
  }
  EXPECT_EQ(chunk_pool_cached_chunks(), 0u);  // the first other pool took the cached one
  EXPECT_EQ(chunk_count(apart), 40u);
  // Forty chunks back to back: no other pool's chunk among them.
  for (const chunk_pool_chunk* c = apart->chunks; c->prev; c = c->prev)
    EXPECT_EQ(addr(c), addr(c->prev) + CHUNK_POOL_SMALL_CHUNK);
  for (size_t i = 0; i < objects.size(); i++)
    ASSERT_EQ(objects[i][63], static_cast<char>(i / (CHUNK_POOL_SMALL_ROOM / 64)));
  // Its chunks wait for the next pool kept apart, not in the cache.
  chunk_pool_chunk* oldest = apart->chunks;
  while (oldest->prev) oldest = oldest->prev;
  chunk_pool_destroy(apart);
  EXPECT_EQ(chunk_pool_cached_chunks(), 0u);
  chunk_pool* again = chunk_pool_create();
  chunk_pool_keep_apart(again);
  ASSERT_NE(chunk_pool_alloc(again, 8), nullptr);
  EXPECT_EQ(again->chunks, oldest);  // freed last, so taken first
  chunk_pool_destroy(again);
  for (chunk_pool* p : others) chunk_pool_destroy(p);
  chunk_pool_drop_cache();
}

// A pool kept apart holds tens of megabytes: what it holds stays as it was
// written, across the steps its pages are made present in and into a
// second slab.
TEST(ChunkPool, PoolKeptApartHoldsTensOfMegabytes) {
  chunk_pool* apart = chunk_pool_create();
  chunk_pool_keep_apart(apart);
  constexpr uint64_t objects = (uint64_t{40} << 20) / 256;
  std::vector<uint64_t*> at;
  at.reserve(objects);
  for (uint64_t i = 0; i < objects; i++) {
    auto* o = static_cast<uint64_t*>(chunk_pool_alloc(apart, 256));
    ASSERT_NE(o, nullptr);
    for (int w = 0; w < 32; w++) o[w] = i * 32 + w;
    at.push_back(o);
  }
  for (uint64_t i = 0; i < objects; i++)
    for (int w = 0; w < 32; w++) ASSERT_EQ(at[i][w], i * 32 + w) << i;
  chunk_pool_destroy(apart);
}

#if defined(__SANITIZE_ADDRESS__)
// A destroyed pool's memory stays out of bounds for the sanitizer while
// its chunk waits in the cache.
TEST(ChunkPool, CachedChunksArePoisoned) {
  auto used_after_destroy = vktest::run_in_child([] {
    chunk_pool* p = chunk_pool_create();
    auto* object = static_cast<volatile char*>(chunk_pool_alloc(p, 8));
    chunk_pool_destroy(p);
    object[0] = 1;
  });
  EXPECT_NE(used_after_destroy.status, 0);
}
#endif

TEST(ChunkPool, ReleaseToForeignPointerAborts) {
  auto never_handed_out = vktest::run_in_child([] {
    chunk_pool* p = chunk_pool_create();
    chunk_pool_alloc(p, 8);
    static char elsewhere[16];
    chunk_pool_release_to(p, elsewhere);
  });
  EXPECT_EQ(never_handed_out.status, 128 + SIGABRT);

  auto inside_large = vktest::run_in_child([] {
    chunk_pool* p = chunk_pool_create();
    char* big = static_cast<char*>(chunk_pool_alloc(p, 8000));
    chunk_pool_release_to(p, big + 8);
  });
  EXPECT_EQ(inside_large.status, 128 + SIGABRT);
}

}  // namespace
