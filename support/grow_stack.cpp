/*
 * Manages the chunks beneath the inline object operations of the stack allocator. Chunks form a
 * list from newest to oldest through prev, and only the newest takes new bytes. The begin
 * functions record the callbacks before begin_common uses them for the first chunk;
 * grow_stack_new_chunk adds chunks on demand, and grow_stack_release_to walks back down the list,
 * freeing as it goes. Allocation failure is not returned to callers but ends in fail.
 */
#include "support/grow_stack.h"

#include <cstdio>
#include <cstdlib>

void (*grow_stack_fail_handler)() = grow_stack_default_fail;

void grow_stack_default_fail() {
  fprintf(stderr, "%s\n", "memory exhausted");
  exit(1);
}

namespace {

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// First address behind the chunk header that is a multiple of the alignment.
inline char* first_object(const grow_stack* s, grow_stack_chunk* c) {
  char* p = reinterpret_cast<char*>(c + 1);
  // Rounding up this way needs a power-of-two alignment. With alignment 16, an address ending in
  // 0x18 moves to 0x20.
  uintptr_t a = (addr(p) + s->alignment_mask) & ~s->alignment_mask;
  return p + (a - addr(p));
}

void* call_alloc(grow_stack* s, uint64_t size) {
  // uses_user_arg tells which union member was stored; calling through the other would pass the
  // wrong arguments.
  return s->uses_user_arg ? s->chunk_alloc.with_arg(s->user_arg, size) : s->chunk_alloc.plain(size);
}

void call_free(grow_stack* s, void* chunk) {
  if (s->uses_user_arg)
    s->chunk_free.with_arg(s->user_arg, chunk);
  else
    s->chunk_free.plain(chunk);
}

[[noreturn]] void fail() {
  grow_stack_fail_handler();
  abort();  // a handler that returns leaves no sound way on
}

int begin_common(grow_stack* s, uint64_t chunk_size, uint64_t alignment) {
  if (alignment == 0) alignment = GROW_STACK_DEFAULT_ALIGN;
  if (chunk_size == 0) chunk_size = GROW_STACK_DEFAULT_CHUNK;
  s->alignment_mask = alignment - 1;
  // A chunk must at least hold its header and the alignment padding.
  uint64_t least = sizeof(grow_stack_chunk) + s->alignment_mask;
  // This keeps the first object at or below the chunk's limit; otherwise the unsigned subtraction
  // in grow_stack_room would wrap to a huge value.
  if (chunk_size < least) chunk_size = least;
  s->chunk_size = chunk_size;
  s->maybe_empty_object = 0;
  s->alloc_failed = 0;
  auto* c = static_cast<grow_stack_chunk*>(call_alloc(s, chunk_size));
  if (!c) fail();
  s->chunk = c;
  s->next_free = s->object_base = first_object(s, c);
  s->chunk_limit = c->limit = reinterpret_cast<char*>(c) + chunk_size;
  c->prev = nullptr;
  return 1;
}

}  // namespace

int grow_stack_begin(grow_stack* s, uint64_t chunk_size, uint64_t alignment,
                     grow_stack_alloc_fn alloc, grow_stack_free_fn release) {
  s->chunk_alloc.plain = alloc;
  s->chunk_free.plain = release;
  s->user_arg = nullptr;
  s->uses_user_arg = 0;
  return begin_common(s, chunk_size, alignment);
}

int grow_stack_begin_arg(grow_stack* s, uint64_t chunk_size, uint64_t alignment,
                         grow_stack_alloc_arg_fn alloc, grow_stack_free_arg_fn release, void* arg) {
  s->chunk_alloc.with_arg = alloc;
  s->chunk_free.with_arg = release;
  s->user_arg = arg;
  s->uses_user_arg = 1;
  return begin_common(s, chunk_size, alignment);
}

void grow_stack_new_chunk(grow_stack* s, uint64_t length) {
  grow_stack_chunk* old = s->chunk;
  uint64_t obj_size = static_cast<uint64_t>(s->next_free - s->object_base);
  uint64_t sum = length + obj_size;
  if (sum < length) fail();
  uint64_t size = sum + s->alignment_mask;
  if (size < sum) fail();
  // The slack also covers the chunk header, which the sum leaves out, and its share of an eighth
  // makes repeated growth copy less often. An 8000-byte object growing by 1 at alignment 16 asks
  // for 8001 + 15 + 1100 = 9116 bytes.
  uint64_t slack = obj_size / 8 + 100;
  if (size + slack >= size) size += slack;
  if (size < s->chunk_size) size = s->chunk_size;

  auto* c = static_cast<grow_stack_chunk*>(call_alloc(s, size));
  if (!c) fail();
  s->chunk = c;
  c->prev = old;
  s->chunk_limit = c->limit = reinterpret_cast<char*>(c) + size;

  char* base = first_object(s, c);
  if (obj_size) memcpy(base, s->object_base, obj_size);

  // The old chunk goes at once when it held nothing but the moved object.
  if (old && !s->maybe_empty_object && s->object_base == first_object(s, old)) {
    // An empty object finished at the chunk's start would share this address, so
    // maybe_empty_object blocks the release. The object's bytes must be copied before this point.
    c->prev = old->prev;
    call_free(s, old);
  }
  s->object_base = base;
  s->next_free = base + obj_size;
  s->maybe_empty_object = 0;
}

int grow_stack_owns(const grow_stack* s, const void* p) {
  for (grow_stack_chunk* c = s->chunk; c; c = c->prev)
    if (addr(c) < addr(p) && addr(p) <= addr(c->limit)) return 1;
  return 0;
}

void grow_stack_release_to(grow_stack* s, void* object) {
  grow_stack_chunk* c = s->chunk;
  while (c) {
    if (addr(c) < addr(object) && addr(object) <= addr(c->limit)) {
      s->object_base = s->next_free = static_cast<char*>(object);
      s->chunk_limit = c->limit;
      s->chunk = c;
      return;
    }
    grow_stack_chunk* prev = c->prev;
    call_free(s, c);
    // Whether the older chunk starts with an empty object is no longer known, so assume it may;
    // the cost is only that new_chunk keeps that chunk.
    s->maybe_empty_object = 1;
    c = prev;
  }
  s->chunk = nullptr;
  s->object_base = s->next_free = s->chunk_limit = nullptr;
  if (object) abort();
}

uint64_t grow_stack_in_use(const grow_stack* s) {
  uint64_t total = 0;
  // Whole chunks are counted, with headers, padding and unused room.
  for (grow_stack_chunk* c = s->chunk; c; c = c->prev) total += static_cast<uint64_t>(c->limit - reinterpret_cast<char*>(c));
  return total;
}
