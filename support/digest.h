// MD5 (RFC 1321) and SHA-1 (FIPS 180-4) digests, fed incrementally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct md5_state {
  uint32_t chain[4];
  uint32_t total_low;
  uint32_t total_high;
  uint32_t buffered;
  alignas(4) unsigned char buffer[128];
};

struct sha1_state {
  uint32_t chain[5];
  uint32_t total_low;
  uint32_t total_high;
  uint32_t buffered;
  alignas(4) unsigned char buffer[128];
};

void md5_begin(md5_state* state);
void md5_feed_blocks(const void* data, size_t length, md5_state* state);  // length: multiple of 64
void md5_feed(const void* data, size_t length, md5_state* state);
void* md5_end(md5_state* state, void* result);          // 16 bytes
void* md5_copy_digest(const md5_state* state, void* result);
void* md5_of_buffer(const void* data, size_t length, void* result);
int md5_of_stream(FILE* stream, void* result);           // 0, or 1 on a read error

void sha1_begin(sha1_state* state);
void sha1_feed_blocks(const void* data, size_t length, sha1_state* state);
// The same blocks through the x86 SHA instructions; only on a processor that
// has them (see sha1_pick_feed).
void sha1_blocks_shani(const void* data, size_t length, sha1_state* state);
void sha1_feed(const void* data, size_t length, sha1_state* state);
void sha1_feed_shani(const void* data, size_t length, sha1_state* state);
using sha1_feed_fn = void (*)(const void*, size_t, sha1_state*);
// sha1_feed_shani when the processor offers the SHA extensions and SSE4.1,
// else sha1_feed.
sha1_feed_fn sha1_pick_feed();
void* sha1_end(sha1_state* state, void* result);        // 20 bytes
void* sha1_copy_digest(const sha1_state* state, void* result);
void* sha1_of_buffer(const void* data, size_t length, void* result);
int sha1_of_stream(FILE* stream, void* result);
