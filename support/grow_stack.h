// Chunked stack allocator: objects laid end to end in chunks.  The object on
// top may still grow; when its chunk is full it moves to a new, larger one.
// Finished objects never move, and everything above a chosen object is
// released in one step.
#pragma once

#include <cstdint>
#include <cstring>

// Header at the start of every chunk.
struct grow_stack_chunk {
  char* limit;             // end of the chunk
  grow_stack_chunk* prev;  // next older chunk; NULL in the first
};

using grow_stack_alloc_fn = void* (*)(uint64_t size);
using grow_stack_free_fn = void (*)(void* chunk);
using grow_stack_alloc_arg_fn = void* (*)(void* arg, uint64_t size);
using grow_stack_free_arg_fn = void (*)(void* arg, void* chunk);

struct grow_stack {
  uint64_t chunk_size;      // size of an ordinary chunk
  grow_stack_chunk* chunk;  // current (newest) chunk
  char* object_base;        // start of the growing object
  char* next_free;          // end of the growing object
  char* chunk_limit;        // end of the current chunk
  uint64_t alignment_mask;  // alignment - 1
  union {
    grow_stack_alloc_fn plain;
    grow_stack_alloc_arg_fn with_arg;
  } chunk_alloc;
  union {
    grow_stack_free_fn plain;
    grow_stack_free_arg_fn with_arg;
  } chunk_free;
  void* user_arg;
  unsigned uses_user_arg : 1;       // callbacks take user_arg first
  unsigned maybe_empty_object : 1;  // the current chunk may start with an empty object
  unsigned alloc_failed : 1;        // cleared at begin; nothing here sets it
};

constexpr uint64_t GROW_STACK_DEFAULT_CHUNK = 4064;
constexpr uint64_t GROW_STACK_DEFAULT_ALIGN = 16;

// Called when no chunk can be had; must not return.
extern void (*grow_stack_fail_handler)();
// Prints "memory exhausted" and exits 1 (without the exit registry).
[[noreturn]] void grow_stack_default_fail();

int grow_stack_begin(grow_stack* s, uint64_t chunk_size, uint64_t alignment,
                     grow_stack_alloc_fn alloc, grow_stack_free_fn release);
int grow_stack_begin_arg(grow_stack* s, uint64_t chunk_size, uint64_t alignment,
                         grow_stack_alloc_arg_fn alloc, grow_stack_free_arg_fn release, void* arg);
// Moves the growing object to a new chunk with room for LENGTH more bytes.
void grow_stack_new_chunk(grow_stack* s, uint64_t length);
int grow_stack_owns(const grow_stack* s, const void* p);
// Frees every object at or above OBJECT; NULL frees every chunk (begin the
// stack again before using it further).  Aborts when OBJECT lies in no chunk.
void grow_stack_release_to(grow_stack* s, void* object);
uint64_t grow_stack_in_use(const grow_stack* s);

inline uint64_t grow_stack_room(const grow_stack* s) {
  return static_cast<uint64_t>(s->chunk_limit - s->next_free);
}

// Appends N bytes to the growing object.
inline void grow_stack_grow(grow_stack* s, const void* bytes, uint64_t n) {
  if (grow_stack_room(s) < n) grow_stack_new_chunk(s, n);
  if (n) memcpy(s->next_free, bytes, n);
  s->next_free += n;
}

inline void grow_stack_grow_byte(grow_stack* s, char c) {
  if (grow_stack_room(s) < 1) grow_stack_new_chunk(s, 1);
  *s->next_free++ = c;
}

// Ends the growing object and returns it; the next object starts aligned.
inline void* grow_stack_finish(grow_stack* s) {
  char* value = s->object_base;
  if (s->next_free == value) s->maybe_empty_object = 1;
  uintptr_t next = (reinterpret_cast<uintptr_t>(s->next_free) + s->alignment_mask) & ~s->alignment_mask;
  uintptr_t limit = reinterpret_cast<uintptr_t>(s->chunk_limit);
  // The rounded address is formed from the pointer by offset, so it stays a
  // pointer into the chunk.
  if (next > limit || next < reinterpret_cast<uintptr_t>(s->next_free))
    s->next_free = s->chunk_limit;
  else
    s->next_free += next - reinterpret_cast<uintptr_t>(s->next_free);
  s->object_base = s->next_free;
  return value;
}

// A finished object of N uninitialised bytes.
inline void* grow_stack_alloc(grow_stack* s, uint64_t n) {
  if (grow_stack_room(s) < n) grow_stack_new_chunk(s, n);
  s->next_free += n;
  return grow_stack_finish(s);
}

inline uint64_t grow_stack_object_size(const grow_stack* s) {
  return static_cast<uint64_t>(s->next_free - s->object_base);
}
