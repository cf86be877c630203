// Chunked stack allocator: aligned objects, growing objects that move,
// release to an object, chunk accounting and the failure handler.
#include "support/grow_stack.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/alloc.h"
#include "support/child_process.h"

namespace {

// Turns a pointer into an integer, so the tests can check alignment with a remainder.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Chunk functions that count what they hand out, through the user argument.
struct counter {
  int allocs = 0;
  int frees = 0;
  std::vector<uint64_t> sizes;
};

// The user argument is the counter handed to grow_stack_begin_arg. The size is recorded as
// requested, so a test can check how large a chunk the stack asked for.
void* counting_alloc(void* arg, uint64_t size) {
  auto* c = static_cast<counter*>(arg);
  c->allocs++;
  c->sizes.push_back(size);
  return must_malloc(size);
}

// Counts each chunk given back. allocs - frees is therefore the number of chunks still held.
void counting_free(void* arg, void* chunk) {
  static_cast<counter*>(arg)->frees++;
  free(chunk);
}

// Has the one-argument form that grow_stack_begin expects, and pairs with plain free.
void* plain_alloc(uint64_t size) { return must_malloc(size); }

// A stack with its counter, cleaned up at the end of the test. The stack stores the address of c,
// so a holder must not be copied or moved. Size 0 and alignment 0 ask for the defaults.
struct stack_holder {
  grow_stack s{};
  counter c;
  explicit stack_holder(uint64_t size = 0, uint64_t align = 0) {
    grow_stack_begin_arg(&s, size, align, counting_alloc, counting_free, &c);
  }
  // Releasing to null frees all chunks. The destructor's body runs before the members are
  // destroyed, so c is still there when counting_free writes to it.
  ~stack_holder() { grow_stack_release_to(&s, nullptr); }
};

TEST(GrowStack, DefaultsAndAlignment) {
  stack_holder h;
  EXPECT_EQ(h.s.chunk_size, 4064u);
  // The mask is the alignment minus one: 15 stands for 16 bytes.
  EXPECT_EQ(h.s.alignment_mask, 15u);
  // The first chunk is taken when the stack is set up and counts with its full size before any
  // object exists.
  EXPECT_EQ(grow_stack_in_use(&h.s), 4064u);
  for (uint64_t n : {1, 7, 16, 17, 3, 100}) {
    void* p = grow_stack_alloc(&h.s, n);
    EXPECT_EQ(addr(p) % 16, 0u) << n;
  }
  stack_holder h1000(1000);
  EXPECT_EQ(grow_stack_in_use(&h1000.s), 1000u);

  stack_holder h64(0, 64);
  // The objects are only 5 bytes long, so each start on a 64-byte boundary comes from padding
  // after the previous one.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(addr(grow_stack_alloc(&h64.s, 5)) % 64, 0u);
}

TEST(GrowStack, PlainCallbacksWork) {
  grow_stack s;
  grow_stack_begin(&s, 200, 8, plain_alloc, free);
  EXPECT_EQ(s.uses_user_arg, 0u);
  // 100 objects of 24 bytes do not fit in chunks of 200, so the plain callbacks are used for later
  // chunks as well.
  for (int i = 0; i < 100; ++i) {
    auto* p = static_cast<char*>(grow_stack_alloc(&s, 24));
    ASSERT_EQ(addr(p) % 8, 0u);
    memset(p, i, 24);
  }
  grow_stack_release_to(&s, nullptr);
}

TEST(GrowStack, EmptyObjectSharesItsAddressWithTheNext) {
  stack_holder h;
  char* base = h.s.object_base;
  void* empty = grow_stack_alloc(&h.s, 0);
  EXPECT_EQ(empty, base);
  // The address alone cannot tell an empty object from none. This flag records that one may sit at
  // the chunk's start, which decides whether a later move may free the chunk.
  EXPECT_EQ(h.s.maybe_empty_object, 1u);
  EXPECT_EQ(grow_stack_alloc(&h.s, 8), base);
}

TEST(GrowStack, OversizedObjectGetsItsOwnChunkAndKeepsTheOld) {
  stack_holder h(1000);
  char* small = static_cast<char*>(grow_stack_alloc(&h.s, 32));
  memset(small, 7, 32);
  char* big = static_cast<char*>(grow_stack_alloc(&h.s, 5000));
  memset(big, 9, 5000);
  ASSERT_EQ(h.c.allocs, 2);
  // The new chunk holds the 5000 bytes asked for, the alignment mask of 15 and 100 spare bytes:
  // 5115 in all, well above the normal 1000.
  EXPECT_EQ(h.c.sizes[1], 5000u + 15 + 100);
  EXPECT_EQ(h.c.frees, 0);
  EXPECT_EQ(grow_stack_in_use(&h.s), 1000u + 5115);
  EXPECT_TRUE(grow_stack_owns(&h.s, small));
  // Checks the last byte of the large object, so ownership has to cover the whole chunk and not
  // just its start.
  EXPECT_TRUE(grow_stack_owns(&h.s, big + 4999));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(small[i], 7);
}

TEST(GrowStack, GrowingObjectMovesAndFreesAChunkItFilledAlone) {
  stack_holder h(256);
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    // A repeating alphabet instead of one letter, so bytes lost or copied to the wrong place in a
    // move would show.
    char c = static_cast<char>('a' + i % 26);
    grow_stack_grow_byte(&h.s, c);
    want += c;
  }
  grow_stack_grow(&h.s, "!", 1);
  want += '!';
  // Every move left a chunk that held only the growing object: freed at once.
  EXPECT_GT(h.c.allocs, 5);
  EXPECT_EQ(h.c.frees, h.c.allocs - 1);
  // The object's address is final only once it is finished, since growing may still move it to
  // another chunk.
  auto* s = static_cast<char*>(grow_stack_finish(&h.s));
  EXPECT_EQ(std::string(s, want.size()), want);
}

TEST(GrowStack, MoveKeepsTheOldChunkAfterAnEmptyObject) {
  stack_holder h(256);
  grow_stack_alloc(&h.s, 0);  // empty object at the start of the chunk
  std::string text(1000, 'x');
  // 1000 bytes cannot fit in a 256-byte chunk, so the growing object has to move. The empty object
  // shares its address with the old start, and freeing that chunk would leave its pointer
  // dangling.
  grow_stack_grow(&h.s, text.data(), text.size());
  EXPECT_EQ(h.c.frees, 0);
  EXPECT_EQ(h.c.allocs, 2);
  // Without the empty object the same move frees the chunk.
  stack_holder h2(256);
  grow_stack_grow(&h2.s, text.data(), text.size());
  EXPECT_EQ(h2.c.frees, 1);
}

TEST(GrowStack, ReleaseToAnObject) {
  stack_holder h(512);
  void* first = grow_stack_alloc(&h.s, 40);
  std::vector<char*> objs;
  // 100 bytes are rounded up to 112 for the next aligned start, so at most four objects fit in a
  // 512-byte chunk and 50 of them need many chunks.
  for (int i = 0; i < 50; ++i) objs.push_back(static_cast<char*>(grow_stack_alloc(&h.s, 100)));
  ASSERT_GT(h.c.allocs, 5);

  char* mid = objs[25];
  // Releases objs[25] and all objects made after it. Its address becomes the start of the next
  // object, as the allocation below confirms.
  grow_stack_release_to(&h.s, mid);
  EXPECT_EQ(h.s.object_base, mid);
  EXPECT_EQ(h.s.next_free, mid);
  // An empty object may have shared this address, so after a release the stack has to assume that
  // one is there.
  EXPECT_EQ(h.s.maybe_empty_object, 1u);
  EXPECT_EQ(grow_stack_alloc(&h.s, 100), mid);

  grow_stack_release_to(&h.s, first);
  // Only the chunk that holds the first object is left.
  EXPECT_EQ(h.c.allocs - h.c.frees, 1);
  EXPECT_EQ(grow_stack_in_use(&h.s), 512u);
  EXPECT_EQ(grow_stack_alloc(&h.s, 8), first);

  // Null gives back the first chunk too. The holder's destructor does the same again, so releasing
  // an already empty stack has to work.
  grow_stack_release_to(&h.s, nullptr);
  EXPECT_EQ(h.c.allocs, h.c.frees);
  EXPECT_EQ(grow_stack_in_use(&h.s), 0u);
}

// Random growing and finished objects with releases: every surviving object
// keeps its bytes.
TEST(GrowStack, RandomObjectsSurviveMovesAndReleases) {
  struct obj {
    unsigned char* p;
    uint32_t size;
    unsigned char fill;
  };
  std::mt19937 rng(777);
  stack_holder h(1000, 8);
  std::vector<obj> live;
  for (int round = 0; round < 2000; ++round) {
    unsigned r = rng() % 100;
    if (r < 4 && !live.empty()) {
      size_t k = rng() % live.size();
      // Frees the chosen object and all later ones, so live is cut at the same place. The order of
      // live must stay the order of allocation.
      grow_stack_release_to(&h.s, live[k].p);
      live.resize(k);
      continue;
    }
    // Some objects reach 3999 bytes, far more than the 1000-byte chunk, and the others stay below
    // 60. A size of 0 can come up as well.
    uint32_t size = rng() % (r < 10 ? 4000 : 60);
    unsigned char fill = static_cast<unsigned char>(rng());
    // About half of the objects grow byte by byte and may move between chunks on the way. The
    // others are allocated in one step.
    if (r < 50) {
      for (uint32_t i = 0; i < size; ++i) grow_stack_grow_byte(&h.s, static_cast<char>(fill));
      auto* p = static_cast<unsigned char*>(grow_stack_finish(&h.s));
      live.push_back({p, size, fill});
    } else {
      auto* p = static_cast<unsigned char*>(grow_stack_alloc(&h.s, size));
      memset(p, fill, size);
      live.push_back({p, size, fill});
    }
    ASSERT_EQ(addr(live.back().p) % 8, 0u);
  }
  // Contents are checked only at the end, so damage done by any later allocation, move or release
  // is caught.
  for (const obj& o : live)
    for (uint32_t i = 0; i < o.size; ++i) ASSERT_EQ(o.p[i], o.fill);
}

TEST(GrowStack, ReleaseToForeignObjectAborts) {
  // The abort would end the test program, so it runs in a child process. The expected status is
  // 128 plus the signal number.
  auto r = vktest::run_in_child([] {
    grow_stack s;
    grow_stack_begin(&s, 0, 0, plain_alloc, free);
    static char elsewhere[8];
    grow_stack_release_to(&s, elsewhere);
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
}

// Lets the first chunk of 1000 bytes through and refuses the larger one that the 3000-byte object
// needs.
void* refusing_alloc(uint64_t size) { return size < 2000 ? malloc(size) : nullptr; }

TEST(GrowStack, ExhaustedMemoryPrintsAndExitsWithoutTheRegistry) {
  auto r = vktest::run_in_child([] {
    exit_registry_reset_for_tests();
    // Leaves a visible trace on standard error if the exit registry runs. The exact comparison of
    // the output below then fails.
    exit_register([] { fputs("registry ran\n", stderr); });
    grow_stack s;
    grow_stack_begin(&s, 1000, 0, refusing_alloc, free);
    grow_stack_alloc(&s, 3000);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "memory exhausted\n");

  // A size that wraps never reaches the allocator.
  auto wrap = vktest::run_in_child([] {
    grow_stack s;
    grow_stack_begin(&s, 1000, 0, plain_alloc, free);
    // Gives the growing object a size of 1, so that adding UINT64_MAX wraps round to 0. Unchecked,
    // the request would look tiny.
    grow_stack_grow_byte(&s, 'x');
    grow_stack_new_chunk(&s, UINT64_MAX);
  });
  EXPECT_EQ(wrap.status, 1);
  EXPECT_EQ(wrap.err, "memory exhausted\n");
}

}  // namespace
