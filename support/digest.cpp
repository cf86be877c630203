/*
 * Computes MD5 and SHA-1 digests of memory buffers and stdio streams. For each algorithm a begin
 * call sets the chain words, feed calls pass input through a shared buffering template to a block
 * function, and an end call pads, processes the tail and writes the digest. The state carries the
 * chain words, a byte count split into two 32-bit halves, and the bytes still waiting for a full
 * block. The block functions do the counting, so waiting bytes enter the total only when processed
 * or padded. SHA-1 also has a block function using x86 SHA instructions, chosen at run time by a
 * CPUID check.
 */
#include "support/digest.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VK_HAVE_X86 1
#endif

namespace {

// Needs n from 1 to 31: with n at 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembling the word from bytes gives the same value on any host byte order and puts no alignment
// demand on p.
inline uint32_t load_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load_be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = v;
  p[1] = v >> 8;
  p[2] = v >> 16;
  p[3] = v >> 24;
}
inline void store_be32(unsigned char* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

// The sum is done in 64 bits so that a carry reaches the high half: low 0xFFFFFFF0 plus 32 gives
// low 0x10 and high one greater.
template <class State>
void add_count(State* s, size_t length) {
  uint64_t total = (uint64_t(s->total_high) << 32 | s->total_low) + length;
  s->total_low = uint32_t(total);
  s->total_high = uint32_t(total >> 32);
}

// Buffering shared by both algorithms.  MD5 leaves a whole block in the
// buffer when exactly 64 bytes remain; SHA-1 processes it at once.
template <class State, bool is_sha1>
void feed(const void* data, size_t length, State* s, void (*blocks)(const void*, size_t, State*)) {
  const unsigned char* in = static_cast<const unsigned char*>(data);
  // Tops up waiting bytes first, using up to 128 bytes of the buffer. With 60 waiting and 10
  // arriving, 70 are held, one block is processed and 6 stay. With 50 waiting and 100 arriving, 78
  // are taken, two blocks are processed and the last 22 go on below. Input is left over only when
  // the buffer reached 128 and was emptied, so the code below can start from an empty buffer.
  if (s->buffered != 0) {
    size_t left = s->buffered;
    size_t add = 128 - left > length ? length : 128 - left;
    memcpy(&s->buffer[left], in, add);
    s->buffered += add;
    if (s->buffered > 64) {
      blocks(s->buffer, s->buffered & ~63u, s);
      s->buffered &= 63;
      // The remainder is under 64 bytes and starts at offset 64 or later, so source and
      // destination cannot overlap.
      memcpy(s->buffer, &s->buffer[(left + add) & ~63u], s->buffered);
    }
    in += add;
    length -= add;
  }
  if (is_sha1 ? length >= 64 : length > 64) {
    // Aligned input goes to the block function in place with one call. Other input is copied
    // through the buffer block by block, and that loop stops with 1 to 64 bytes left.
    if (reinterpret_cast<uintptr_t>(in) % 4 == 0) {
      size_t whole = length & ~size_t(63);
      blocks(in, whole, s);
      in += whole;
      length &= 63;
    } else {
      while (length > 64) {
        memcpy(s->buffer, in, 64);
        blocks(s->buffer, 64, s);
        in += 64;
        length -= 64;
      }
    }
  }
  if (length > 0) {
    size_t left = is_sha1 ? s->buffered : 0;
    memcpy(&s->buffer[left], in, length);
    left += length;
    if (is_sha1 && left >= 64) {
      blocks(s->buffer, 64, s);
      left -= 64;
      memcpy(s->buffer, &s->buffer[64], left);
    }
    s->buffered = left;
  }
}

// Padding: 0x80, zeros up to 56 (or 120) bytes, then the bit count.
template <class State, bool is_sha1>
void finish(State* s, void (*blocks)(const void*, size_t, State*)) {
  uint32_t n = s->buffered;
  // The waiting bytes have not been counted yet, so they are added before the bit length is taken
  // from the total.
  add_count(s, n);
  // The marker byte and the 8-byte length must both fit after the data. With n at 55 they exactly
  // fill one block and the memset covers nothing; with n at 56 a second block is needed.
  size_t size = n < 56 ? 64 : 128;
  s->buffer[n] = 0x80;
  memset(&s->buffer[n + 1], 0, size - 8 - (n + 1));
  // Multiplies the byte count by 8 across both halves; the top three bits of the low half move
  // into the high half.
  uint32_t bits_low = s->total_low << 3;
  uint32_t bits_high = (s->total_high << 3) | (s->total_low >> 29);
  if (is_sha1) {
    store_be32(&s->buffer[size - 8], bits_high);
    store_be32(&s->buffer[size - 4], bits_low);
  } else {
    store_le32(&s->buffer[size - 8], bits_low);
    store_le32(&s->buffer[size - 4], bits_high);
  }
  blocks(s->buffer, size, s);
}

}  // namespace

// ---- MD5 ----

void md5_begin(md5_state* s) {
  s->chain[0] = 0x67452301;
  s->chain[1] = 0xEFCDAB89;
  s->chain[2] = 0x98BADCFE;
  s->chain[3] = 0x10325476;
  s->total_low = s->total_high = 0;
  s->buffered = 0;
}

// Length must be a multiple of 64, since each pass reads a whole block. The bytes go straight into
// the chain, so nothing may be waiting in the buffer that belongs before them.
void md5_feed_blocks(const void* data, size_t length, md5_state* s) {
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  const unsigned char* p = static_cast<const unsigned char*>(data);
  add_count(s, length);
  for (size_t off = 0; off < length; off += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(p + off + 4 * i);
    uint32_t a = s->chain[0], b = s->chain[1], c = s->chain[2], d = s->chain[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      // Each group of 16 steps has its own mixing function and word order. For i = 17 the word
      // index is (5 * 17 + 1) & 15 = 6, and the rotation is shift[1][1] = 9.
      switch (i >> 4) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
        default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
      }
      uint32_t t = d;
      d = c;
      c = b;
      b = b + rotl(a + f + k[i] + m[g], shift[i >> 4][i & 3]);
      a = t;
    }
    // Adding to the old chain values, not replacing them, links each block to those before it.
    s->chain[0] += a;
    s->chain[1] += b;
    s->chain[2] += c;
    s->chain[3] += d;
  }
}

void md5_feed(const void* data, size_t length, md5_state* s) { feed<md5_state, false>(data, length, s, md5_feed_blocks); }

// Writes 16 bytes from the chain words alone; waiting bytes are not included unless md5_end has
// run.
void* md5_copy_digest(const md5_state* s, void* result) {
  unsigned char* out = static_cast<unsigned char*>(result);
  for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, s->chain[i]);
  return result;
}

void* md5_end(md5_state* s, void* result) {
  // The padding blocks must not count towards the length: keep the count.
  uint32_t low = s->total_low, high = s->total_high;
  // Padding leaves the buffered count and the changed chain in place, so call md5_begin before
  // starting another message with this state.
  finish<md5_state, false>(s, md5_feed_blocks);
  s->total_low = low;
  s->total_high = high;
  return md5_copy_digest(s, result);
}

void* md5_of_buffer(const void* data, size_t length, void* result) {
  md5_state s;
  md5_begin(&s);
  md5_feed(data, length, &s);
  return md5_end(&s, result);
}

// ---- SHA-1 ----

void sha1_begin(sha1_state* s) {
  s->chain[0] = 0x67452301;
  s->chain[1] = 0xEFCDAB89;
  s->chain[2] = 0x98BADCFE;
  s->chain[3] = 0x10325476;
  s->chain[4] = 0xC3D2E1F0;
  s->total_low = s->total_high = 0;
  s->buffered = 0;
}

// Has the same whole-block rule as the MD5 function, but reads words big-endian and expands 16 of
// them to 80.
void sha1_feed_blocks(const void* data, size_t length, sha1_state* s) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  add_count(s, length);
  for (size_t off = 0; off < length; off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + off + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = s->chain[0], b = s->chain[1], c = s->chain[2], d = s->chain[3], e = s->chain[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    s->chain[0] += a;
    s->chain[1] += b;
    s->chain[2] += c;
    s->chain[3] += d;
    s->chain[4] += e;
  }
}

#ifdef VK_HAVE_X86
namespace {

// The round selector must be a compile-time constant for the instruction, hence a template
// parameter. It selects both the mixing function and the constant for those rounds.
template <int F>
__attribute__((target("sha,sse4.1"))) inline __m128i rounds4(__m128i abcd, __m128i e) {
  return _mm_sha1rnds4_epu32(abcd, e, F);
}

}  // namespace

// Four rounds per SHA1RNDS4; message words four at a time, each group being
// SHA1MSG2(SHA1MSG1(W[g-4], W[g-3]) ^ W[g-2], W[g-1]).
__attribute__((target("sha,sse4.1"))) void sha1_blocks_shani(const void* data, size_t length, sha1_state* s) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  add_count(s, length);
  // The mask reverses all 16 bytes, which makes each word big-endian and also puts the first word
  // in the top lane, where the SHA instructions expect it.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // Shuffle 0x1B reverses the lanes so that chain[0] sits on top; the same shuffle restores the
  // order when storing.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s->chain)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(s->chain[4]), 0, 0, 0);
  for (size_t off = 0; off < length; off += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + off + 16 * i)), byte_swap);
    __m128i previous = abcd;
    // The first group adds e directly because it is already in final form. Later groups derive e
    // from the earlier a, rotated by 30, through sha1nexte.
    __m128i e = _mm_add_epi32(e0, w[0]);
    abcd = rounds4<0>(abcd, e);
    for (int g = 1; g < 20; ++g) {
      __m128i m;
      if (g < 4) {
        m = w[g];
      } else {
        // w is a ring of four groups: slot g & 3 still holds group g - 4 until it is overwritten.
        // At g = 4 the inputs are slots 0, 1, 2 and 3 in that order.
        m = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[g & 3], w[(g + 1) & 3]), w[(g + 2) & 3]),
                               w[(g + 3) & 3]);
        w[g & 3] = m;
      }
      e = _mm_sha1nexte_epu32(previous, m);
      previous = abcd;
      // Five groups of four rounds make 20 rounds, so g = 5 starts round 20 with the second
      // function.
      switch (g / 5) {
        case 0: abcd = rounds4<0>(abcd, e); break;
        case 1: abcd = rounds4<1>(abcd, e); break;
        case 2: abcd = rounds4<2>(abcd, e); break;
        default: abcd = rounds4<3>(abcd, e); break;
      }
    }
    // Rotates the a from before the last group and adds the saved e in the top lane. The lower
    // lanes stay zero, which the plain addition at the start of the next block relies on.
    e0 = _mm_sha1nexte_epu32(previous, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s->chain), _mm_shuffle_epi32(abcd, 0x1B));
  s->chain[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#else
void sha1_blocks_shani(const void* data, size_t length, sha1_state* s) { sha1_feed_blocks(data, length, s); }
#endif

void sha1_feed(const void* data, size_t length, sha1_state* s) {
  feed<sha1_state, true>(data, length, s, sha1_feed_blocks);
}

void sha1_feed_shani(const void* data, size_t length, sha1_state* s) {
  feed<sha1_state, true>(data, length, s, sha1_blocks_shani);
}

sha1_feed_fn sha1_pick_feed() {
#ifdef VK_HAVE_X86
  unsigned a, b, c, d;
  // Leaf 7 may be queried only if the CPU reports it as supported.
  if (__get_cpuid(0, &a, &b, &c, &d) == 0 || a < 7) return sha1_feed;
  __cpuid_count(7, 0, a, b, c, d);
  // Bit 29 of EBX in leaf 7 signals the SHA instructions, and bit 19 of ECX in leaf 1 signals
  // SSE4.1. The first test must precede the second query, which overwrites b.
  if (!(b & (1u << 29))) return sha1_feed;
  __cpuid(1, a, b, c, d);
  if (c & (1u << 19)) return sha1_feed_shani;
#endif
  return sha1_feed;
}

void* sha1_copy_digest(const sha1_state* s, void* result) {
  unsigned char* out = static_cast<unsigned char*>(result);
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, s->chain[i]);
  return result;
}

void* sha1_end(sha1_state* s, void* result) {
  uint32_t low = s->total_low, high = s->total_high;
  // The portable block function can finish a state fed by either feed function, as both keep the
  // same chain layout.
  finish<sha1_state, true>(s, sha1_feed_blocks);
  s->total_low = low;
  s->total_high = high;
  return sha1_copy_digest(s, result);
}

void* sha1_of_buffer(const void* data, size_t length, void* result) {
  sha1_state s;
  sha1_begin(&s);
  sha1_feed(data, length, &s);
  return sha1_end(&s, result);
}

// ---- Streams ----

namespace {

template <class State>
int digest_stream(FILE* stream, State* s, void (*blocks)(const void*, size_t, State*),
                  void (*feed_fn)(const void*, size_t, State*)) {
  constexpr size_t block_size = 4096;
  alignas(16) unsigned char buffer[block_size];
  for (;;) {
    size_t got = 0;
    // Short reads are gathered until the chunk is full or fread returns 0, so only the last chunk
    // can be partial.
    for (;;) {
      size_t n = fread(buffer + got, 1, block_size - got, stream);
      got += n;
      if (got == block_size || n == 0) break;
    }
    if (got == block_size) {
      // A full chunk is 64 whole blocks and may bypass the buffer, which is still empty because
      // feed_fn runs only once, on the tail.
      blocks(buffer, block_size, s);
      continue;
    }
    // A zero read can mean end of file or an error. On error the partial chunk is dropped and the
    // callers return 1 without writing a result; an empty stream gives the digest of an empty
    // message.
    if (ferror(stream)) return 1;
    if (got > 0) feed_fn(buffer, got, s);
    return 0;
  }
}

}  // namespace

int md5_of_stream(FILE* stream, void* result) {
  md5_state s;
  md5_begin(&s);
  if (digest_stream(stream, &s, md5_feed_blocks, md5_feed) != 0) return 1;
  md5_end(&s, result);
  return 0;
}

int sha1_of_stream(FILE* stream, void* result) {
  sha1_state s;
  sha1_begin(&s);
  if (digest_stream(stream, &s, sha1_feed_blocks, sha1_feed) != 0) return 1;
  sha1_end(&s, result);
  return 0;
}
