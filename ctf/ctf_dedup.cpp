// Type deduplication for the CTF link.
//
// Every type of every input gets a SHA-1 content hash.  A named struct or
// union met through a reference (a pointer, a member, a typedef ...)
// contributes only its scoped name ("s node"), so a struct's hash depends on
// its own layout and on the names of the structs it points to: recursive
// structures hash without cycles, and each type is hashed once (later
// references cost a table lookup).  Identical types of different inputs
// share a hash; one output type is made per hash.
//
// A hash is conflicted when it cannot live in the shared output: two
// different definitions of one struct, union or enum name conflict, and in
// the plain namespace (typedefs, base types, enumerators) every definition
// but the commonest does.  Conflictedness climbs to every type that cites a
// conflicted hash.  Conflicted types go to the per-unit child dictionary of
// each input that has them; a shared type that refers to a conflicted
// struct refers to a forward of it in the shared dictionary instead.
//
// Hashes are interned into dense numbers, so every table below is a vector
// or keyed by a number; the whole run is linear in the number of types.

#include "ctf/ctf_dedup.h"
#include "support/probe_table.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "ctf/ctf_errors.h"
#include "ctf/ctf_link.h"
#include "support/digest.h"

namespace {

using digest = std::array<unsigned char, 20>;

// SHA-1 output is already evenly spread, so its first 8 bytes serve directly as the table hash.
// They are copied with memcpy because a byte array need not be aligned for a 64-bit read.
struct digest_hasher {
  size_t operator()(const digest& d) const {
    uint64_t v;
    memcpy(&v, d.data(), 8);
    return static_cast<size_t>(v);
  }
};

// kNoHash is what the hashing functions return on failure, and kInProgress marks a cache slot
// whose type is still being hashed. Real hash numbers must stay below kInProgress. The places that
// intern a digest test for >= kInProgress, which catches both a failure and an exhausted number
// space.
constexpr uint32_t kNoHash = 0xffffffffu;
constexpr uint32_t kInProgress = 0x7fffffffu;
constexpr uint32_t kHashMask = 0x7fffffffu;
// Chains of references (pointers to pointers, typedefs of typedefs) are
// short in any real program; a damaged dictionary can make one of any
// length, and the recursion over it stops here.
constexpr int kMaxDepth = 1024;

// What is known of one type hash (by hash number).
struct hash_info {
  // Set by the first ctf_dedup_note_type call for the hash and fixed from then on. A hash that is
  // not conflicted is emitted from this type; it also orders the emission and breaks ties between
  // equally common definitions.
  ctf_gid cd_first_gid = 0;  // the first type recorded with this hash
  // Every type with this hash: filled (from cd_gid_hashes, in input and
  // type order) only for conflicted hashes, which are emitted once per type.
  std::vector<ctf_gid> gids;
  // The citers of a stub hash are the types that refer to a struct by name only. A stub is never
  // tallied under a name, so it is not marked conflicted, and that is where a struct's conflict
  // stops climbing: a pointer to a conflicted struct can stay shared.
  std::vector<uint32_t> cd_citers;  // hashes of the types that cite this one
  uint32_t name = 0;                // scoped name number + 1, or 0
  // Meetings through references count as well as the plain scan, except those answered by a stub.
  // A hash made only from a scoped name keeps 0 here, is left out of the emission order, and is an
  // internal error if the emitter ever walks to it.
  uint64_t notes = 0;               // how often a type with this hash was met
  uint32_t enum_begin = 0;          // enumerator names in enum_names
  uint32_t enum_end = 0;
  uint8_t kind = 0;
  uint8_t fwd_kind = 0;
  bool known = false;  // content seen (kind, names, citers recorded)
  bool cd_conflicted = false;  // in the set of conflicted hashes
};

// One dictionary receiving types: the shared output or a per-unit child.
struct target_tables {
  ctf_dict* dict = nullptr;
  // When several types with one hash land in the same dictionary, the id of the first one emitted
  // is kept and stands for all of them.
  std::unordered_map<uint32_t, uint32_t> cd_output_emission_hashes;  // hash -> type id
  // Filled for the shared output only; ctf_dedup_conflict_forward answers 0 for any other target.
  std::unordered_map<uint32_t, uint32_t> cd_conflict_forwards;       // scoped name -> forward id
};

}  // namespace

// The state hangs off the output dictionary from ctf_dedup until it is released, and it borrows
// the caller's input array, which must live as long. Tables indexed by hash number (digests,
// cd_output_mapping) grow in step in intern_digest; tables indexed by scoped name number grow in
// step in ctf_dedup_scoped_name.
struct ctf_dedup_state {
  int cd_flags = 0;
  uint32_t ninputs = 0;
  ctf_dict** inputs = nullptr;
  // An input without a parent among the inputs holds its own number here, so parents[n] can be
  // used as an index without a test.
  std::vector<uint32_t> parents;
  std::unordered_map<const ctf_dict*, uint32_t> cd_input_numbers;
  // Per input, per type index: hash number (0: not hashed), or kInProgress
  // while it is being hashed.
  std::vector<std::vector<uint32_t>> cd_gid_hashes;

  std::unordered_map<digest, uint32_t, digest_hasher> hash_numbers;
  std::vector<digest> digests;
  // Per hash number: its first type, the types having it, its citers and
  // whether it is conflicted.
  std::vector<hash_info> cd_output_mapping;

  // Scoped names ("s node", "u value", "e kind", plain "int") by number,
  // found through an open-addressed table of name number + 1 (0: empty).
  std::vector<uint32_t> name_slots;
  std::vector<uint64_t> name_keys;  // per scoped name: its hash
  // A tagged name is recognised later by the space in its second place, so the two-character
  // prefixes are part of the format that detect_ambiguity_in and ctf_dedup_conflict_forward rely
  // on.
  std::vector<std::string> cd_scoped_names;
  // Holds a type id plus one, 0 while unset, or CTF_GID_MANY once types of two different inputs
  // carried the name. It is kept up only when duplicates are to be shared, and only
  // conflictify_unshared reads it.
  std::vector<ctf_gid> cd_origins;                     // per scoped name
  // A name with two or more hashes here is a candidate for a conflict. Each hash is entered when
  // it is first noted, so the list says which definitions exist, while the notes counter of each
  // hash says how common it is.
  std::vector<std::vector<uint32_t>> cd_name_tallies;  // per scoped name: hashes tallied
  std::vector<uint32_t> enum_names;
  sha1_feed_fn feed = nullptr;
  // The content of a type, by recursion depth: its kind (one byte), then
  // the bytes its digest is computed from, except that each referenced
  // type stands as its 4-byte hash number instead of its 20-byte digest
  // (REFS holds where).  The hash number of every distinct content is
  // kept: identical types (the common case across inputs) are found
  // without computing their digest again.
  struct byte_buf {
    // Bytes appended without the checks and calls of a string: the
    // storage only grows, and fixed-size appends become plain stores.
    std::vector<char> bytes;
    size_t used = 0;
    void clear() { used = 0; }
    size_t size() const { return used; }
    const char* data() const { return bytes.data(); }
    void push_back(char c) { append(&c, 1); }
    void append(const char* p, size_t n) {
      // Storage at least doubles, with some slack for small buffers: the first append of 5 bytes
      // to an empty buffer gives max(0, 0 + 5 + 256) = 261 bytes. P must not point into this same
      // buffer, because the resize may move it before the copy.
      if (n > bytes.size() - used) bytes.resize(std::max(bytes.size() * 2, used + n + 256));
      memcpy(bytes.data() + used, p, n);
      used += n;
    }
  };
  struct content_buf {
    byte_buf key;
    std::vector<uint32_t> refs;
  };
  // One buffer per recursion depth, so hashing a referenced type at depth + 1 leaves the
  // half-built content of the type at depth untouched. The vector gets its full size before
  // hashing starts; growing it later would leave the outer levels with dangling references.
  std::vector<content_buf> content;
  std::string sha_input;  // a new content with the digests put in
  // An entry keeps the full 64-bit hash, so the slot table can be rebuilt without rereading the
  // pool, and a probe can reject most mismatches before comparing bytes.
  struct content_entry {
    uint64_t hash;
    uint64_t offset;  // in content_pool
    uint32_t length;
    uint32_t number;  // hash number
  };
  std::string content_pool;
  std::vector<content_entry> contents;
  std::vector<uint32_t> content_slots;  // open addressing: entry + 1, or 0
  std::vector<uint32_t> stub_hashes;  // per scoped name: hash number + 1
  // Saves the scoped name lookup when the same struct is referred to again. The value equals
  // stub_hashes of its name, so a definition and a forward of one name give the same stub.
  std::vector<std::vector<uint32_t>> stub_of;  // per input, per type index: its stub hash + 1
  // Per input, per type index: 0 not seen, 1 never a stub, 2 a stub when
  // referred to (a named struct or union, or a forward to one).
  std::vector<std::vector<uint8_t>> stub_kind;

  // Emission.
  target_tables shared;
  // Sized to the number of inputs before emission begins and not resized during it, since the
  // emitter holds pointers to its elements. An element whose dict is null means that the input has
  // had no conflicted type to emit.
  std::vector<target_tables> cd_cu_output;  // per input number: its per-unit output
  std::unordered_map<const ctf_dict*, uint32_t> cu_numbers;
  // The shared output's type id of every hash emitted there (0: none), for
  // mapping input types quickly; shared.cd_output_emission_hashes holds the same.
  std::vector<uint32_t> shared_ids;
  // The last input whose types were mapped, and its number.
  const ctf_dict* last_mapped = nullptr;
  uint32_t last_mapped_number = 0;
  // Pairs of a source struct and the place of its empty copy. The high half of the second value is
  // the input number of the per-unit output, or all ones for the shared output; the low half is
  // the new type id.
  std::vector<std::pair<ctf_gid, ctf_gid>> cd_struct_fixups;
  // One flag per hash, set when the walk first reaches it, so a type cited from many places is
  // emitted on one visit only.
  std::vector<uint8_t> visited;
  bool cu_mapped = false;
};

namespace {

// The input number fills the high 32 bits and the type id the low 32: input 2, type 5 gives
// 0x0000000200000005. Comparing two of these as plain integers therefore orders by input first and
// by type id second.
ctf_gid make_gid(uint32_t n, uint64_t type) { return (static_cast<ctf_gid>(n) << 32) | (type & 0xffffffffu); }
uint32_t gid_input(ctf_gid g) { return static_cast<uint32_t>(g >> 32); }
uint64_t gid_type(ctf_gid g) { return g & 0xffffffffu; }

void release_state(ctf_dict* fp) {
  ctf_dedup_state* st = fp->ctf_dedup;
  if (st == nullptr) return;
  // This drops the state's own reference to each per-unit dictionary. After a successful
  // ctf_dedup_write_outputs the caller holds another one, so those dictionaries outlive the state.
  for (target_tables& t : st->cd_cu_output)
    if (t.dict != nullptr) ctf_dict_close(t.dict);
  delete st;
  // Clearing both fields makes a second release return at the null test, and lets ctf_dedup start
  // over on the same output.
  fp->ctf_dedup = nullptr;
  fp->ctf_dedup_release_fn = nullptr;
}

// The hex digits of D into BUF (41 bytes), allocating nothing.
const char* hex_into(const digest& d, char* buf) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 20; i++) {
    buf[2 * i] = digits[d[i] >> 4];
    buf[2 * i + 1] = digits[d[i] & 15];
  }
  buf[40] = '\0';
  return buf;
}

// The hex digits of a digest for a message, without allocating.
struct hex_text {
  // Meant to be used as a temporary in a call's argument list: the buffer lives until the end of
  // the full expression, so c_str() must not be kept beyond that statement.
  char b[41];
  explicit hex_text(const digest& d) { hex_into(d, b); }
  const char* c_str() const { return b; }
};

std::string hex_of(const digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s(40, '0');
  for (int i = 0; i < 20; i++) {
    s[2 * i] = digits[d[i] >> 4];
    s[2 * i + 1] = digits[d[i] & 15];
  }
  return s;
}

// Computes the hash number of a type by recursion over the types it cites, and records in the
// state what each new hash is. Hashing, citer lists and name tallies are filled in one pass here;
// conflicts are decided only after the last input is done. The object holds no data of its own
// besides the output, used for errors, and the state.
class hasher {
 public:
  hasher(ctf_dict* out, ctf_dedup_state* st) : out_(out), st_(st) {}

  uint32_t ctf_dedup_type_hash(uint32_t n, uint64_t type, int flags, int depth);
  int ctf_dedup_note_type(uint32_t n, uint32_t idx, uint64_t type, uint32_t h);

 private:
  static uint64_t content_hash(const ctf_dedup_state::byte_buf& c) {
    // Two lanes of 8-byte words, so that the multiplications overlap; the
    // last word is read whole (overlapping the one before) when it can be.
    const char* p = c.data();
    const size_t size = c.size();
    // The length goes into the starting value, so contents that differ only in trailing zero bytes
    // start out differently. The result is used inside this process only, so reading words in the
    // machine's byte order does no harm.
    uint64_t a = 0x9e3779b97f4a7c15ull ^ size, b = 0x6a09e667f3bcc909ull;
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
      uint64_t w0, w1;
      memcpy(&w0, p + i, 8);
      memcpy(&w1, p + i + 8, 8);
      a = (a ^ w0) * 0xff51afd7ed558ccdull;
      b = (b ^ w1) * 0xc4ceb9fe1a85ec53ull;
      a ^= a >> 29;
      b ^= b >> 31;
    }
    uint64_t w = 0;
    // With 20 bytes, the loop takes bytes 0 to 15, no whole word is left, and W is read from bytes
    // 12 to 19, overlapping by four. With 24 bytes, the word at 16 is mixed into A and stays in W
    // for the final step. Neither case reads past the end.
    if (size >= 8) {
      if (i + 8 <= size) {
        memcpy(&w, p + i, 8);
        a = (a ^ w) * 0xff51afd7ed558ccdull;
        a ^= a >> 29;
        i += 8;
      }
      if (i < size) memcpy(&w, p + size - 8, 8);
    } else {
      // Below 8 bytes an overlapping read would start before the buffer, so the bytes are put
      // together one at a time.
      for (size_t k = 0; k < size; k++) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    }
    uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull) ^ w) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 32);
  }
  // The hash number of a content met before, or kNoHash.
  uint32_t find_content(const ctf_dedup_state::byte_buf& c) {
    if (st_->content_slots.empty()) return kNoHash;
    const uint64_t hv = content_hash(c);
    const size_t mask = st_->content_slots.size() - 1;
    // The slot count is a power of two, so the mask wraps the probe. add_content keeps the table
    // at most half full, so an empty slot is found and the loop ends.
    for (size_t i = hv & mask;; i = (i + 1) & mask) {
      const uint32_t e = st_->content_slots[i];
      if (e == 0) return kNoHash;
      const auto& ent = st_->contents[e - 1];
      // The hash and length only filter; the byte comparison decides. Equal bytes mean equal
      // digests, because a referenced type stands there as its hash number and each digest has
      // exactly one number.
      if (ent.hash == hv && ent.length == c.size() &&
          memcmp(st_->content_pool.data() + ent.offset, c.data(), c.size()) == 0)
        return ent.number;
    }
  }
  void add_content(const ctf_dedup_state::byte_buf& c, uint32_t number) {
    // Grows before the table would be more than half full: with 512 contents and 1024 slots, 513 *
    // 2 = 1026 exceeds 1024 and the table goes to 2048. The caller must already know from
    // find_content that the content is new, since no duplicate is looked for here.
    if ((st_->contents.size() + 1) * 2 > st_->content_slots.size()) {
      std::vector<uint32_t> slots(st_->content_slots.empty() ? 1024 : st_->content_slots.size() * 2, 0);
      const size_t mask = slots.size() - 1;
      for (size_t k = 0; k < st_->contents.size(); k++) {
        size_t i = st_->contents[k].hash & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = static_cast<uint32_t>(k + 1);
      }
      st_->content_slots.swap(slots);
    }
    const uint64_t hv = content_hash(c);
    // The entry takes the pool's current size as its offset, so it has to be pushed before the
    // bytes are appended.
    st_->contents.push_back({hv, st_->content_pool.size(), static_cast<uint32_t>(c.size()), number});
    st_->content_pool.append(c.data(), c.size());
    const size_t mask = st_->content_slots.size() - 1;
    size_t i = hv & mask;
    while (st_->content_slots[i] != 0) i = (i + 1) & mask;
    st_->content_slots[i] = static_cast<uint32_t>(st_->contents.size());
  }
  uint32_t intern_digest(const digest& d) {
    // The next number is the size of cd_output_mapping, which already holds hash 0, so the first
    // real hash gets 1. A new number may move the whole mapping vector: no reference to a
    // hash_info may be held across a call that can intern.
    auto [it, fresh] = st_->hash_numbers.emplace(d, static_cast<uint32_t>(st_->cd_output_mapping.size()));
    if (fresh) {
      st_->digests.push_back(d);
      st_->cd_output_mapping.emplace_back();
    }
    return it->second;
  }
  // Running over the prefix and then the name gives the same value as hashing the joined string,
  // so a lookup needs no temporary string.
  static uint64_t name_hash(const char* prefix, size_t plen, const char* name, size_t nlen) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < plen; i++) h = (h ^ static_cast<unsigned char>(prefix[i])) * 0x100000001b3ull;
    for (size_t i = 0; i < nlen; i++) h = (h ^ static_cast<unsigned char>(name[i])) * 0x100000001b3ull;
    return h ^ (h >> 29);
  }
  uint32_t ctf_dedup_scoped_name(const char* name, uint64_t kind) {
    // Struct, union and enum tags each get a namespace of their own, and everything else falls
    // into the plain one. Callers pass the kind a forward stands for, so a forward to struct node
    // and its definition both come out as "s node".
    const char* prefix = kind == CTF_K_STRUCT ? "s " : kind == CTF_K_UNION ? "u " : kind == CTF_K_ENUM ? "e " : "";
    const size_t plen = prefix[0] != '\0' ? 2 : 0;
    const size_t nlen = strlen(name);
    const uint64_t hv = name_hash(prefix, plen, name, nlen);
    std::vector<uint32_t>& slots = st_->name_slots;
    if (!slots.empty()) {
      const size_t mask = slots.size() - 1;
      for (size_t i = hv & mask;; i = (i + 1) & mask) {
        const uint32_t e = slots[i];
        if (e == 0) break;
        const std::string& s = st_->cd_scoped_names[e - 1];
        // The size is compared before the bytes, so the two memcmp calls stay inside the stored
        // string. "s node" is matched as the 2-byte prefix followed by "node".
        if (st_->name_keys[e - 1] == hv && s.size() == plen + nlen && memcmp(s.data(), prefix, plen) == 0 &&
            memcmp(s.data() + plen, name, nlen) == 0)
          return e - 1;
      }
    }
    const uint32_t num = static_cast<uint32_t>(st_->cd_scoped_names.size());
    if ((st_->cd_scoped_names.size() + 1) * 2 > slots.size()) {
      std::vector<uint32_t> grown(slots.empty() ? 1024 : slots.size() * 2, 0);
      const size_t mask = grown.size() - 1;
      for (size_t k = 0; k < st_->cd_scoped_names.size(); k++) {
        // The stored name hashes are reused, so growing the table never rereads the names. The new
        // name is not in the list yet; it is placed after the swap by a fresh probe.
        size_t i = st_->name_keys[k] & mask;
        while (grown[i] != 0) i = (i + 1) & mask;
        grown[i] = static_cast<uint32_t>(k + 1);
      }
      slots.swap(grown);
    }
    std::string s;
    s.reserve(plen + nlen);
    s.append(prefix, plen);
    s.append(name, nlen);
    st_->cd_scoped_names.push_back(std::move(s));
    st_->name_keys.push_back(hv);
    const size_t mask = slots.size() - 1;
    size_t i = hv & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = num + 1;
    // These three tables are indexed by the name's number, so each new name must add one element
    // to each of them.
    st_->cd_origins.push_back(0);
    st_->cd_name_tallies.emplace_back();
    st_->stub_hashes.push_back(0);
    return num;
  }
  void note_origin(uint32_t name, ctf_gid gid) {
    // Input 1, type 7 is stored as 0x0000000100000008. Another type of input 1 with this name
    // leaves it alone, while one of input 2 turns it into CTF_GID_MANY, which is final.
    ctf_gid& o = st_->cd_origins[name];
    if (o == 0) o = gid + 1;  // stored plus one so that 0 means unset
    else if (o != CTF_GID_MANY && gid_input(o - 1) != gid_input(gid)) o = CTF_GID_MANY;
  }
  void ctf_dedup_tally_name(uint32_t name, uint32_t h) {
    std::vector<uint32_t>& hs = st_->cd_name_tallies[name];
    // Looking at the last entry is enough to keep the list free of repeats: all tallies of one
    // hash are made in a single ctf_dedup_note_type call, so no other hash can come between them.
    // An enum that lists the same enumerator name twice is the case this catches.
    if (hs.empty() || hs.back() != h) hs.push_back(h);
  }
  uint32_t fail(uint32_t n, const char* what, uint64_t type, uint64_t kind, int err) {
    ctf_dict* in = st_->inputs[n];
    // ERR 0 means that the input's own last error tells the reason, with ECTF_CORRUPT if it has
    // none. Callers whose nested hashing failed pass the output's error instead, so every level
    // reports the original cause with its own type, innermost first.
    if (err == 0) err = ctf_last_error(in) != 0 ? ctf_last_error(in) : ECTF_CORRUPT;
    ctf_set_errno(out_, err);
    ctf_report(out_, 0, err, "%s (%i): %s: during type hashing for type %lx, kind %i",
               ctf_link_input_label(in), static_cast<int>(n), what, static_cast<unsigned long>(type),
               static_cast<int>(kind));
    return kNoHash;
  }
  // A failure once the content is hashed: interning the hash, recording
  // its citers or noting the type (all out of memory).
  uint32_t fail_after_hashing(uint32_t n, const char* what, uint64_t type, uint64_t kind) {
    ctf_set_errno(out_, ENOMEM);
    ctf_report(out_, 0, ENOMEM, "%s (%i): %s: during type hashing, type %lx, kind %i",
               ctf_link_input_label(st_->inputs[n]), static_cast<int>(n), what, static_cast<unsigned long>(type),
               static_cast<int>(kind));
    return kNoHash;
  }
  // Feeds the hash of the referenced REF of input N; false on failure.
  bool feed_ref(ctf_dedup_state::content_buf* c, uint32_t n, uint64_t ref, int depth, uint32_t* cited,
                uint32_t* ncited, uint32_t max_cited) {
    // Flag 1 says that the type is reached through a reference, which is what lets a named struct
    // answer with its stub. Type 0 becomes hash 0 without a lookup.
    const uint32_t h = ref == 0 ? 0 : ctf_dedup_type_hash(n, ref, 1, depth + 1);
    if (h == kNoHash) return false;
    // The offset is noted before the four bytes go in, so that digest_of can later swap exactly
    // those bytes for the 20-byte digest.
    c->refs.push_back(static_cast<uint32_t>(c->key.size()));
    c->key.append(reinterpret_cast<const char*>(&h), 4);
    if (*ncited < max_cited) cited[(*ncited)++] = h;
    return true;
  }
  // The digest of content C (met for the first time).
  digest digest_of(const ctf_dedup_state::content_buf& c) {
    std::string& in = st_->sha_input;
    in.clear();
    // The leading kind byte belongs to the lookup key only; the digest still covers the kind,
    // which is fed again as 32 bits. The loop copies the stretch before each reference, then the
    // referenced digest, and goes on 4 bytes later.
    size_t at = 1;  // past the kind
    for (uint32_t pos : c.refs) {
      in.append(c.key.data() + at, pos - at);
      uint32_t h;
      memcpy(&h, c.key.data() + pos, 4);
      // Putting the digest in place of the number makes the result independent of the order in
      // which hashes were numbered.
      in.append(reinterpret_cast<const char*>(st_->digests[h].data()), 20);
      at = pos + 4;
    }
    in.append(c.key.data() + at, c.key.size() - at);
    digest d;
    sha1_state state;
    sha1_begin(&state);
    st_->feed(in.data(), in.size(), &state);
    sha1_end(&state, d.data());
    return d;
  }

  ctf_dict* out_;
  ctf_dedup_state* st_;
};

uint32_t hasher::ctf_dedup_type_hash(uint32_t n, uint64_t type, int flags, int depth) {
  // Type 0 stands for a type that cannot be represented. It has the reserved hash 0 and is not
  // noted.
  if (type == 0) return 0;
  {
    // Most calls meet a type hashed before: find it without reading its
    // record (a parentless dictionary's type ids are its indexes).
    const ctf_dict* in = st_->inputs[n];
    const std::vector<uint32_t>& cache = st_->cd_gid_hashes[n];
    if (!(in->ctf_flags & LWEND_CHILD) && type < cache.size()) {
      const uint32_t cached = cache[type] & kHashMask;
      // A finished hash is good enough for the plain scan, and for a reference only if the type is
      // never a stub: a reference to a named struct must give the name's hash, not the hash of its
      // layout. The meeting is still noted, since popularity decides between plain names.
      if (cached != 0 && cached != kInProgress && (!(flags & 1) || st_->stub_kind[n][type] == 1))
        return ctf_dedup_note_type(n, static_cast<uint32_t>(type), type, cached) < 0
                   ? fail_after_hashing(n, "error calling population function", type,
                                        st_->cd_output_mapping[cached].kind)
                   : cached;
      // A struct met again through a reference (origins need the slow way).
      if ((flags & 1) && st_->stub_kind[n][type] == 2 && st_->stub_of[n][type] != 0 &&
          !(st_->cd_flags & CTFL_SHARE_DUPLICATES))
        return st_->stub_of[n][type] - 1;
    }
  }
  // The record lookup moves OWNER to the dictionary that really holds the type, which is the
  // parent when a child cites a parent type.
  ctf_dict* owner = st_->inputs[n];
  const ctf_type_t* tp = ctf_type_record_of(&owner, type);
  if (tp == nullptr) {
    ctf_dict* in = st_->inputs[n];
    const int err = ctf_last_error(owner) != 0 ? ctf_last_error(owner) : ECTF_BADID;
    ctf_set_errno(out_, err);
    ctf_report(out_, 0, err, "%s (%i): lookup failure for type %lx: flags %x", ctf_link_input_label(in),
               static_cast<int>(n), static_cast<unsigned long>(type), static_cast<unsigned>(flags));
    return kNoHash;
  }
  if (owner != st_->inputs[n]) {
    // A type of the parent: it belongs to the parent's input number.
    const uint32_t p = st_->parents[n];
    if (p >= st_->ninputs || st_->inputs[p] != owner) {
      ctf_internal_failure(out_, __FILE__, __LINE__, "parent of a child input is not an input");
      return kNoHash;
    }
    n = p;
  }
  const uint32_t idx = ctf_index_of(owner, type);
  const uint32_t kind = owner->ctf_vops->ctfo_get_kind(ctf_get32(&tp->ctt_info));
  if (kind > CTF_K_MAX) return fail(n, "error: unknown type kind", type, kind, ECTF_CORRUPT);
  const uint32_t nameoff = ctf_get32(&tp->ctt_nameoff);
  const char* name = nameoff == 0 ? nullptr : ctf_string_raw(owner, nameoff);
  // An empty name counts as no name. An unnamed struct can therefore not be a stub, and its whole
  // layout goes into the hash of whatever refers to it.
  if (name != nullptr && name[0] == '\0') name = nullptr;
  // A forward keeps the kind it stands for in the size/type field; for other kinds this is simply
  // the type's own kind.
  const uint32_t fwd_kind = kind == CTF_K_FORWARD ? ctf_get32(&tp->ctt_sizetype) : kind;
  const ctf_gid gid = make_gid(n, type);
  // Enums are not stubbed: they cite no types and so cannot be part of a cycle. The price is that
  // a conflicted enum makes the types that cite it conflicted as well.
  const bool stub = (flags & 1) && name != nullptr && (fwd_kind == CTF_K_STRUCT || fwd_kind == CTF_K_UNION);

  std::vector<uint32_t>& cache = st_->cd_gid_hashes[n];
  if (idx >= cache.size()) return fail(n, "error: type index out of range", type, kind, ECTF_BADID);
  // Recorded on the first visit so that the quick path above can later tell stubs from other types
  // without reading the record.
  st_->stub_kind[n][idx] = name != nullptr && (fwd_kind == CTF_K_STRUCT || fwd_kind == CTF_K_UNION) ? 2 : 1;
  if (!stub) {
    const uint32_t cached = cache[idx] & kHashMask;
    // Only a cycle that passes through no named struct or union gets here, such as a typedef to a
    // pointer to the same typedef. For struct node { struct node *next; } the inner reference asks
    // for a stub, skips this test and returns the hash of "s node" while the struct is still in
    // progress.
    if (cached == kInProgress)
      return fail(n, "error: type refers to itself", type, kind, ECTF_CORRUPT);
    if (cached != 0)
      return ctf_dedup_note_type(n, idx, type, cached) < 0
                 ? fail_after_hashing(n, "error calling population function", type, kind)
                 : cached;
  }
  // The test must come before the depth is used as an index below: the buffers cover depths up to
  // kMaxDepth + 1.
  if (depth > kMaxDepth) return fail(n, "error: types nest too deeply", type, kind, ECTF_CORRUPT);

  // The scoped name is looked up only when needed: most types are
  // found by their content (or as a known stub) without it.
  uint32_t scoped = kNoHash;
  auto get_scoped = [&] {
    if (scoped == kNoHash) scoped = name != nullptr ? ctf_dedup_scoped_name(name, fwd_kind) : 0;
    return scoped;
  };
  const bool share_dups = (st_->cd_flags & CTFL_SHARE_DUPLICATES) != 0;
  if (stub) {
    // Every reference counts as an origin of the name, even when the stub is already known, so
    // this has to come before the early return.
    if (share_dups) note_origin(get_scoped(), gid);
    uint32_t& known = st_->stub_of[n][idx];
    if (known != 0) return known - 1;
    get_scoped();
    if (st_->stub_hashes[scoped] == 0) {
      const std::string& s = st_->cd_scoped_names[scoped];
      digest d;
      // The terminating zero is hashed too. Only the name takes part, so two inputs with different
      // layouts of struct node get the same stub, and their pointers to it the same hash.
      sha1_of_buffer(s.c_str(), s.size() + 1, d.data());
      uint32_t sh = kNoHash;
      try {
        sh = intern_digest(d);
      } catch (const std::bad_alloc&) {
      }
      // Covers both an allocation failure, where SH is still kNoHash, and a number that would
      // collide with the in-progress mark.
      if (sh >= kInProgress) {
        ctf_set_errno(out_, ENOMEM);
        ctf_report(out_, 0, ENOMEM, "%s (%i): out of memory during forwarding-stub hashing for type with GID %p",
                   ctf_link_input_label(st_->inputs[n]), static_cast<int>(n),
                   reinterpret_cast<void*>(static_cast<uintptr_t>(gid)));
        return kNoHash;
      }
      st_->stub_hashes[scoped] = sh + 1;
    }
    known = st_->stub_hashes[scoped];
    return known - 1;
  }
  // A forward that is hashed for its own sake does not count as an origin of the name; a
  // definition or any other named type does.
  if (share_dups && name != nullptr && kind != CTF_K_FORWARD) note_origin(get_scoped(), gid);

  // From here until the real number is stored, meeting this slot again means a cycle. An error
  // return leaves the mark behind, which is harmless because ctf_dedup then discards the whole
  // state.
  cache[idx] = kInProgress;
  // Hashes this type cites; functions and structs with more than fit here
  // record the rest through a second buffer.
  uint32_t cited_small[16];
  std::vector<uint32_t> cited_big;
  uint32_t ncited = 0;
  uint32_t* cited = cited_small;
  uint32_t max_cited = 16;
  ctf_dedup_state::content_buf& cb = st_->content[static_cast<size_t>(depth)];
  ctf_dedup_state::byte_buf& sha = cb.key;
  sha.clear();
  cb.refs.clear();
  sha.push_back(static_cast<char>(kind));
  auto feed32 = [&](uint32_t v) { sha.append(reinterpret_cast<const char*>(&v), 4); };
  auto feed64 = [&](uint64_t v) { sha.append(reinterpret_cast<const char*>(&v), 8); };

  // For these kinds the name is left out of the content, so a stray name in the record cannot
  // split otherwise equal pointers or arrays.
  const bool nameless_kind = kind == CTF_K_POINTER || kind == CTF_K_ARRAY || kind == CTF_K_FUNCTION ||
                             kind == CTF_K_VOLATILE || kind == CTF_K_CONST || kind == CTF_K_RESTRICT ||
                             kind == CTF_K_SLICE;
  if (!nameless_kind) {
    const char* nm = name != nullptr ? name : "";
    // The terminating zero is kept so that a name cannot run into the bytes that follow it; the
    // same holds for member and enumerator names below.
    sha.append(nm, strlen(nm) + 1);
  }
  feed32(kind);
  ctf_dict* in = owner;
  switch (kind) {
    case CTF_K_UNKNOWN:
      break;
    case CTF_K_INTEGER:
    case CTF_K_FLOAT: {
      ctf_encoding enc;
      if (ctf_encoding_of(in, type, &enc) != 0) return fail(n, "error getting encoding", type, kind, 0);
      // The size and the full encoding take part, so two base types called int that differ in
      // width get different hashes and then compete for the plain name.
      feed32(ctf_get32(&tp->ctt_sizetype));
      feed32(enc.cte_format);
      feed32(enc.cte_offset);
      feed32(enc.cte_bits);
      break;
    }
    case CTF_K_POINTER:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      // The referent enters through its hash. For a pointer to a named struct that is the hash of
      // the name, for a pointer to int the hash of int's full content.
      if (!feed_ref(&cb, n, ctf_get32(&tp->ctt_sizetype), depth, cited, &ncited, max_cited)) {
        fail(n, "error doing referenced type hashing", type, kind, ctf_last_error(out_));
        return kNoHash;
      }
      break;
    case CTF_K_SLICE: {
      ctf_encoding enc;
      const int64_t size = ctf_size_of(in, type);
      const ctf_id_t ref = ctf_referent_of(in, type);
      if (size < 0 || ref == CTF_ERR || ctf_encoding_of(in, type, &enc) != 0)
        return fail(n, "error getting encoding", type, kind, 0);
      feed64(static_cast<uint64_t>(size));
      if (!feed_ref(&cb, n, static_cast<uint64_t>(ref), depth, cited, &ncited, max_cited))
        return fail(n, "error doing slice-referenced type hashing", type, kind, ctf_last_error(out_));
      // Both fields are narrowed to 16 bits before they are fed, so only their low 16 bits tell
      // two slices apart.
      const uint16_t off = static_cast<uint16_t>(enc.cte_offset), bits = static_cast<uint16_t>(enc.cte_bits);
      sha.append(reinterpret_cast<const char*>(&off), 2);
      sha.append(reinterpret_cast<const char*>(&bits), 2);
      break;
    }
    case CTF_K_ARRAY: {
      ctf_arinfo ai;
      if (ctf_array_of(in, type, &ai) != 0) return fail(n, "error getting array info", type, kind, 0);
      if (!feed_ref(&cb, n, static_cast<uint64_t>(ai.ctr_contents), depth, cited, &ncited, max_cited))
        return fail(n, "error doing array contents type hashing", type, kind, ctf_last_error(out_));
      if (!feed_ref(&cb, n, static_cast<uint64_t>(ai.ctr_index), depth, cited, &ncited, max_cited))
        return fail(n, "error doing array index type hashing", type, kind, ctf_last_error(out_));
      // The element count follows the two references, so int[4] and int[8] differ only in these
      // four bytes and get separate hashes.
      feed32(ai.ctr_nelems);
      break;
    }
    case CTF_K_FUNCTION: {
      ctf_funcinfo fi;
      if (ctf_function_of(in, type, &fi) != 0) return fail(n, "error getting func type info", type, kind, 0);
      if (!feed_ref(&cb, n, static_cast<uint64_t>(fi.ctc_return), depth, cited, &ncited, max_cited))
        return fail(n, "error getting func return type", type, kind, ctf_last_error(out_));
      // The argument count is fed ahead of the arguments, so the list that follows has a known
      // length.
      feed32(fi.ctc_argc);
      feed32(fi.ctc_flags);
      ctf_id_t args_small[16];
      std::vector<ctf_id_t> args_big;
      ctf_id_t* args = args_small;
      if (fi.ctc_argc > 16) {
        args_big.resize(fi.ctc_argc);
        args = args_big.data();
        cited_big.assign(cited, cited + ncited);
        cited_big.resize(static_cast<size_t>(fi.ctc_argc) + 1);
        cited = cited_big.data();
        max_cited = fi.ctc_argc + 1;
      }
      if (fi.ctc_argc != 0 && ctf_function_args_of(in, type, fi.ctc_argc, args) != 0)
        return fail(n, "error getting func arg type", type, kind, 0);
      for (uint32_t i = 0; i < fi.ctc_argc; i++)
        if (!feed_ref(&cb, n, static_cast<uint64_t>(args[i]), depth, cited, &ncited, max_cited))
          return fail(n, "error doing func arg type hashing", type, kind, ctf_last_error(out_));
      break;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      // Types added after opening, and dictionaries of the first format version, take the iterator
      // path below instead. Both paths must feed the same bytes in the same order (size, then per
      // member the name, type and offset), or equal structs would get different hashes depending
      // on how they are stored.
      if (in->ctf_format_version != CTF_VERSION_1 && idx <= in->ctf_static_types) {
        // A record of the type section, checked when it was opened: its
        // members are read in place.
        int64_t rsize = 0, increment = 0;
        in->ctf_vops->ctfo_get_ctt_size(in, tp, &rsize, &increment);
        const uint64_t size = static_cast<uint64_t>(rsize);
        // A size that does not fit a signed 64-bit value is fed as 0, as the iterator path does
        // for a negative size.
        feed64(size <= static_cast<uint64_t>(INT64_MAX) ? size : 0);
        const uint32_t vlen = in->ctf_vops->ctfo_get_vlen(ctf_get32(&tp->ctt_info));
        if (vlen > 16) {
          cited_big.assign(cited, cited + ncited);
          cited_big.resize(vlen);
          cited = cited_big.data();
          max_cited = vlen;
        }
        // Big structs use 16-byte member records with the offset split in two words. High word 1
        // and low word 0x20 give offset 0x100000020. Smaller structs use 12-byte records with a
        // single 32-bit offset. The name and type words sit at 0 and 8 in both.
        const bool long_members = size >= CTF_LSTRUCT_THRESH;
        const unsigned char* mp = reinterpret_cast<const unsigned char*>(tp) + increment;
        for (uint32_t i = 0; i < vlen; i++, mp += long_members ? 16 : 12) {
          const uint32_t mname = ctf_get32(mp);
          const uint64_t off = long_members
                                   ? (static_cast<uint64_t>(ctf_get32(mp + 4)) << 32) | ctf_get32(mp + 12)
                                   : ctf_get32(mp + 4);
          const uint32_t mtype = ctf_get32(mp + 8);
          // An offset above INT64_MAX would look like a negative value to the iterator interface
          // and is rejected as corrupt. The error is set on the input because fail() is called
          // with 0 and reads it from there.
          if (off > static_cast<uint64_t>(INT64_MAX)) {
            ctf_set_errno(in, ECTF_CORRUPT);
            return fail(n, "error doing struct/union member iteration", type, kind, 0);
          }
          const char* nm = ctf_string(in, mname);
          sha.append(nm, strlen(nm) + 1);
          // A member whose type is a named struct contributes only that struct's name, so a change
          // in the inner struct's layout does not change the hash of the outer one.
          if (!feed_ref(&cb, n, mtype, depth, cited, &ncited, max_cited))
            return fail(n, "error doing struct/union member type hashing", type, kind, ctf_last_error(out_));
          feed64(off);
        }
        break;
      }
      const int64_t size = ctf_size_of(in, type);
      feed64(static_cast<uint64_t>(size < 0 ? 0 : size));
      const int64_t vlen = ctf_vlen_of(in, type);
      if (vlen > 16) {
        cited_big.assign(cited, cited + ncited);
        cited_big.resize(static_cast<size_t>(vlen));
        cited = cited_big.data();
        max_cited = static_cast<uint32_t>(vlen);
      }
      ctf_iter* it = nullptr;
      const char* mname;
      ctf_id_t mtype;
      int64_t off;
      while ((off = ctf_member_step(in, type, &it, &mname, &mtype, 0)) >= 0) {
        const char* nm = mname != nullptr ? mname : "";
        sha.append(nm, strlen(nm) + 1);
        if (!feed_ref(&cb, n, static_cast<uint64_t>(mtype), depth, cited, &ncited, max_cited)) {
          ctf_iter_free(it);
          return fail(n, "error doing struct/union member type hashing", type, kind, ctf_last_error(out_));
        }
        feed64(static_cast<uint64_t>(off));
      }
      ctf_iter_free(it);  // left behind by a failing step
      // The iterator returns a negative offset both at the end and on failure; only ECTF_NEXT_END
      // in the input's error tells a finished list from a broken one.
      if (ctf_last_error(in) != ECTF_NEXT_END)
        return fail(n, "error doing struct/union member iteration", type, kind, 0);
      break;
    }
    case CTF_K_ENUM: {
      feed32(ctf_get32(&tp->ctt_sizetype));
      ctf_iter* it = nullptr;
      int value;
      const char* ename;
      while ((ename = ctf_enumerator_step(in, type, &it, &value)) != nullptr) {
        // Names and values are fed in declaration order, so the same enumerators in another order
        // make a different hash.
        sha.append(ename, strlen(ename) + 1);
        feed32(static_cast<uint32_t>(value));
      }
      ctf_iter_free(it);  // left behind by a failing step
      if (ctf_last_error(in) != ECTF_NEXT_END) return fail(n, "error doing enum member iteration", type, kind, 0);
      break;
    }
    case CTF_K_FORWARD:
      // The kind it stands for is part of the content, so a forward to struct x and one to union x
      // do not share a hash.
      feed32(fwd_kind);
      break;
    default:
      break;
  }
  // The digest is computed only when the key is unknown. In a link of many similar inputs most
  // types stop at this lookup and never reach SHA-1.
  uint32_t h = find_content(sha);
  if (h == kNoHash) {
    try {
      h = intern_digest(digest_of(cb));
      add_content(sha, h);
    } catch (const std::bad_alloc&) {
      h = kNoHash;
    }
  }
  if (h >= kInProgress) return fail_after_hashing(n, "cannot intern hash", type, kind);
  // The reference is taken only now, after all recursion and interning for this type. Nothing
  // below adds a hash number, only names, so it stays valid to the end.
  hash_info& info = st_->cd_output_mapping[h];
  // The content fixes everything recorded here, so the first type with a
  // hash records it for all.
  const bool fresh = !info.known;
  if (fresh) {
    info.known = true;
    info.kind = static_cast<uint8_t>(kind);
    info.fwd_kind = static_cast<uint8_t>(fwd_kind);
    try {
      info.name = name != nullptr ? get_scoped() + 1 : 0;
      for (uint32_t i = 0; i < ncited; i++) {
        // A struct with ten int members cites int ten times but is entered once: in this loop only
        // H is appended to the list, so comparing with the last entry is enough.
        std::vector<uint32_t>& c = st_->cd_output_mapping[cited[i]].cd_citers;
        if (c.empty() || c.back() != h) c.push_back(h);
      }
    } catch (const std::bad_alloc&) {
      return fail_after_hashing(n, "error tracking citers", type, kind);
    }
  }
  if (fresh && kind == CTF_K_ENUM) {
    try {
      // Adding a scoped name does not touch enum_names, so this enum's names form one unbroken
      // range. The range has to be complete before ctf_dedup_note_type runs below, which tallies
      // the enumerators on the first meeting.
      info.enum_begin = static_cast<uint32_t>(st_->enum_names.size());
      ctf_iter* it = nullptr;
      int value;
      const char* ename;
      while ((ename = ctf_enumerator_step(in, type, &it, &value)) != nullptr)
        st_->enum_names.push_back(ctf_dedup_scoped_name(ename, CTF_K_INTEGER));
      ctf_iter_free(it);
      info.enum_end = static_cast<uint32_t>(st_->enum_names.size());
    } catch (const std::bad_alloc&) {
      return fail_after_hashing(n, "error calling population function", type, kind);
    }
  }
  // Replaces the in-progress mark. From here on, other types may cite this one by its real hash.
  cache[idx] = h;
  if (ctf_dedup_note_type(n, idx, type, h) < 0)
    return fail_after_hashing(n, "error calling population function", type, kind);
  return h;
}

int hasher::ctf_dedup_note_type(uint32_t n, uint32_t idx, uint64_t type, uint32_t h) {
  hash_info& info = st_->cd_output_mapping[h];
  (void)idx;
  // Every meeting counts once for the hash's name and for each of its
  // enumerators' names: one counter per hash serves them all.
  if (info.notes++ == 0) {
    // The first meeting can come through a reference: if pointer 1 of input 0 cites int 2, then
    // int is recorded as input 0, type 2 while the pointer is still being hashed.
    info.cd_first_gid = make_gid(n, type);
    try {
      // Names are tallied once per hash, at its first meeting; later meetings only raise the
      // counter. A conflict in one enumerator name therefore marks the enum's whole hash.
      for (uint32_t i = info.enum_begin; i < info.enum_end; i++) ctf_dedup_tally_name(st_->enum_names[i], h);
      if (info.name != 0) ctf_dedup_tally_name(info.name - 1, h);
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  return 0;
}

// Marks hash H conflicted, and with it every hash citing it, directly or
// not.  0, or -1 with OUTPUT's error set.
int ctf_dedup_mark_conflicted(ctf_dict* output, ctf_dedup_state* st, uint32_t h) {
  // Nothing is left to do for a hash that is already marked, because its citers were marked along
  // with it.
  if (st->cd_output_mapping[h].cd_conflicted) return 0;
  try {
    // A work list is used instead of recursion, so long chains of citers cannot exhaust the stack.
    // If int is conflicted, then pointer-to-int, a typedef of that pointer and a struct with an
    // int member all follow, but a pointer to that named struct does not, since it cites the stub.
    std::vector<uint32_t> work{h};
    st->cd_output_mapping[h].cd_conflicted = true;
    while (!work.empty()) {
      const uint32_t x = work.back();
      work.pop_back();
      ctf_debug_print("Marking %s as conflicted\n", hex_text(st->digests[x]).c_str());
      for (uint32_t c : st->cd_output_mapping[x].cd_citers) {
        if (st->cd_output_mapping[c].cd_conflicted) continue;
        // The flag is set when a hash is put on the list, not when it is taken off, so each hash
        // is listed at most once and the loop ends.
        st->cd_output_mapping[c].cd_conflicted = true;
        work.push_back(c);
      }
    }
  } catch (const std::bad_alloc&) {
    char hex[41];
    ctf_debug_print("Out of memory marking %s as conflicted\n", hex_into(st->digests[h], hex));
    ctf_set_errno(output, ENOMEM);
    return -1;
  }
  return 0;
}

// A hash that nothing recorded: the tallies and the mapping disagree.
bool nonexistent_hash(ctf_dict* output, ctf_dedup_state* st, uint32_t h) {
  if (h < st->cd_output_mapping.size() && st->cd_output_mapping[h].notes != 0) return false;
  ctf_debug_print("Looked up type kind by nonexistent hash %s.\n",
                  h < st->digests.size() ? hex_text(st->digests[h]).c_str() : "(none)");
  ctf_set_errno(output, ECTF_INTERNAL);
  return true;
}

// How many of the hashes of a name are not forwards, counting up to 2;
// -1 for a hash with no record.
int ctf_dedup_tally_definitions(ctf_dict* output, ctf_dedup_state* st, const std::vector<uint32_t>& hs) {
  int non_forwards = 0;
  for (uint32_t h : hs) {
    if (nonexistent_hash(output, st, h)) return -1;
    if (st->cd_output_mapping[h].kind != CTF_K_FORWARD) ++non_forwards;
    if (ctf_debug_enabled())
      ctf_debug_print("Counting hash %s: kind %i: num_non_forwards is %i\n", hex_text(st->digests[h]).c_str(),
                      static_cast<int>(st->cd_output_mapping[h].kind), non_forwards);
    // The caller only asks whether there are at least two definitions, so counting further would
    // change nothing.
    if (non_forwards >= 2) break;
  }
  return non_forwards;
}

int ambiguity_failed(ctf_dict* output, const char* what) {
  ctf_report(output, 0, ctf_last_error(output), "iteration failed: %s", what);
  return -1;
}

// Names defined differently by several inputs.  0, or -1 with OUTPUT's
// error set and reported.
int detect_ambiguity_in(ctf_dict* output, ctf_dedup_state* st) {
  for (uint32_t name = 0; name < st->cd_scoped_names.size(); name++) {
    const std::vector<uint32_t>& hs = st->cd_name_tallies[name];
    // A name with one hash has one definition, however many inputs contain it.
    if (hs.size() < 2) continue;
    const std::string& s = st->cd_scoped_names[name];
    if (s.size() > 1 && s[1] == ' ') {
      const int defs = ctf_dedup_tally_definitions(output, st, hs);
      if (defs < 0) return ambiguity_failed(output, "error marking conflicting structs/unions");
      // One definition with any number of forwards is not a conflict: the forwards simply refer to
      // that struct.
      if (defs < 2) continue;
      // Every definition is marked, with no winner picked, since types that refer to the struct by
      // name can be served by one forward in the shared output. Forwards are passed over here.
      for (uint32_t h : hs) {
        if (st->cd_output_mapping[h].kind == CTF_K_FORWARD) continue;
        ctf_debug_print("Marking %s, with hash %s, conflicting: one of many non-forward GIDs for %s\n",
                        s.c_str(), hex_text(st->digests[h]).c_str(), s.c_str());
        if (ctf_dedup_mark_conflicted(output, st, h) < 0)
          return ambiguity_failed(output, "error marking conflicting structs/unions");
      }
      continue;
    }
    // The plain namespace: the commonest definition wins; on a tie the one
    // first seen in the lower-numbered input, then the lower type id.
    for (uint32_t h : hs)
      if (nonexistent_hash(output, st, h)) return ambiguity_failed(output, "error finding commonest conflicting type");
    uint32_t best = hs[0];
    uint64_t best_count = st->cd_output_mapping[best].notes;
    for (size_t i = 1; i < hs.size(); i++) {
      const uint32_t h = hs[i];
      const uint64_t count = st->cd_output_mapping[h].notes;
      // With counts 4, 4 and 2, the first two tie. If their first types are input 1, type 9 and
      // input 0, type 30, the second wins, because the input number sits in the high half of the
      // compared value.
      if (count > best_count ||
          (count == best_count && st->cd_output_mapping[h].cd_first_gid < st->cd_output_mapping[best].cd_first_gid)) {
        best = h;
        best_count = count;
      }
    }
    for (uint32_t h : hs) {
      if (h == best) continue;
      ctf_debug_print("Marking %s, an uncommon hash for %s, conflicting\n", hex_text(st->digests[h]).c_str(),
                      s.c_str());
      // Marking also climbs to the citers, so a pointer to the losing int leaves the shared output
      // together with it.
      if (ctf_dedup_mark_conflicted(output, st, h) < 0) {
        ctf_report(output, 0, ctf_last_error(output), "error marking hashes as conflicting");
        return -1;
      }
    }
  }
  return 0;
}

int detect_ambiguity(ctf_dict* output, ctf_dedup_state* st) {
  try {
    return detect_ambiguity_in(output, st);
  } catch (const std::bad_alloc&) {
    ctf_set_errno(output, ENOMEM);
    return ambiguity_failed(output, "scanning for ambiguous names");
  }
}

// Under sharing of duplicates only: what one input (or one parent and
// its child) alone has goes to that input's child dictionary.  0, or -1
// with OUTPUT's error set.
int conflictify_unshared(ctf_dict* output, ctf_dedup_state* st) try {
  // The first two inputs having each hash, and how many inputs (up to 3).
  const size_t nh = st->cd_output_mapping.size();
  std::vector<std::array<uint32_t, 2>> first_inputs(nh, {0, 0});
  std::vector<uint8_t> ninputs(nh, 0);
  std::vector<uint32_t> last_input(nh, 0xffffffffu);
  for (uint32_t n = 0; n < st->ninputs; n++) {
    for (uint32_t slot : st->cd_gid_hashes[n]) {
      const uint32_t h = slot & kHashMask;
      // Each input counts once per hash, however many of its types have it; the last-input table
      // makes that test without a set.
      if (h == 0 || h == kInProgress || last_input[h] == n) continue;
      last_input[h] = n;
      if (ninputs[h] < 2) first_inputs[h][ninputs[h]] = n;
      // The counter stops at 3: one or two inputs need a closer look, and anything beyond counts
      // as shared.
      if (ninputs[h] < 3) ninputs[h]++;
    }
  }
  std::vector<uint32_t> collected;
  for (uint32_t h = 1; h < nh; h++) {
    const hash_info& info = st->cd_output_mapping[h];
    if (info.notes == 0) continue;
    const uint32_t* seen = first_inputs[h].data();
    bool shared = ninputs[h] >= 3;
    // A parent and its child count as one place. With input 1 the child of input 0, a type found
    // in just these two has parents[1] == 0 and is not shared, whereas two unrelated inputs are
    // enough to make it so.
    if (ninputs[h] == 2)
      shared = st->parents[seen[0]] != seen[1] && st->parents[seen[1]] != seen[0];
    if (shared) continue;
    // A struct or union whose name was met in several inputs stays in the shared output even if
    // this particular layout occurs in one input only.
    if ((info.fwd_kind == CTF_K_STRUCT || info.fwd_kind == CTF_K_UNION) && info.name != 0 &&
        st->cd_origins[info.name - 1] == CTF_GID_MANY)
      continue;
    collected.push_back(h);
  }
  for (uint32_t h : collected)
    if (ctf_dedup_mark_conflicted(output, st, h) < 0) return -1;
  return 0;
} catch (const std::bad_alloc&) {
  ctf_set_errno(output, ENOMEM);
  return -1;
}

}  // namespace

// Finishes STATE in every case, even when BUFFER is null and no text is wanted. A buffer that is
// given must have room for 41 bytes: 40 digits and the terminating zero.
void ctf_sha1_hex(sha1_state* state, char* buffer) {
  digest d;
  sha1_end(state, d.data());
  if (buffer == nullptr) return;
  const std::string s = hex_of(d);
  memcpy(buffer, s.c_str(), 41);
}

void ctf_dedup_release(ctf_dict* output) { release_state(output); }

// Hashes every type of every input and decides which hashes conflict; nothing is written to the
// output yet. On success the state stays attached to OUTPUT for ctf_dedup_write_outputs, which
// must be given the same INPUTS array. On failure the state is released, the error is set on
// OUTPUT and -1 is returned.
int ctf_dedup(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs, int cu_mapped) {
  release_state(output);
  ctf_dedup_state* st = new (std::nothrow) ctf_dedup_state;
  if (st == nullptr) {
    ctf_set_errno(output, ENOMEM);
    ctf_report(output, 0, ENOMEM, "ctf_dedup_init: cannot initialize: out of memory");
    return -1;
  }
  // Attached before any table is filled, so every failure path below can clean up through
  // release_state.
  output->ctf_dedup = st;
  output->ctf_dedup_release_fn = release_state;
  try {
    st->ninputs = ninputs;
    st->inputs = inputs;
    st->cu_mapped = cu_mapped != 0;
    st->parents.resize(ninputs);
    st->cd_gid_hashes.resize(ninputs);
    st->stub_of.reserve(ninputs);
    st->stub_kind.reserve(ninputs);
    for (uint32_t i = 0; i < ninputs; i++) {
      ctf_debug_print("Input %i: %s\n", static_cast<int>(i), ctf_link_input_label(inputs[i]));
      st->cd_input_numbers[inputs[i]] = i;
      st->parents[i] = i;
      // One slot more than the highest type index, so a type's index can be used directly; slot 0
      // stays unused.
      st->cd_gid_hashes[i].assign(inputs[i]->ctf_typemax + 1, 0);
      st->stub_of.emplace_back(inputs[i]->ctf_typemax + 1, 0);
      st->stub_kind.emplace_back(inputs[i]->ctf_typemax + 1, 0);
    }
    // A child's parent is the input dictionary it is attached to.
    for (uint32_t i = 0; i < ninputs; i++) {
      ctf_dict* p = inputs[i]->ctf_parent_ref;
      if ((inputs[i]->ctf_flags & LWEND_CHILD) && p != nullptr) {
        auto found = st->cd_input_numbers.find(p);
        if (found != st->cd_input_numbers.end()) st->parents[i] = found->second;
      }
    }
    st->cd_flags = output->ctf_link_mode;
    // When the output is itself a per-unit link, the step that moves unshared types into child
    // dictionaries must not run, since all types then go into the one output.
    if (cu_mapped) st->cd_flags &= ~CTFL_SHARE_DUPLICATES;
    st->feed = sha1_pick_feed();
    st->content.resize(kMaxDepth + 2);
    // Hash 0 is the hash of type 0.
    digest zero;
    memset(zero.data(), '0', zero.size());
    // Reserving number 0 lets 0 in a cache slot mean "not hashed", and gives a reference to type 0
    // a digest to contribute.
    st->hash_numbers.emplace(zero, 0);
    st->digests.push_back(zero);
    st->cd_output_mapping.emplace_back();

    ctf_debug_print("Computing type hashes\n");
    hasher hs(output, st);
    for (uint32_t i = 0; i < ninputs; i++) {
      // Every type, hidden ones too, in id order.
      ctf_dict* in = inputs[i];
      // A child's type ids start above its parent's limit. With a limit of 0x7fffffff the base is
      // 0x80000000, and index 5 becomes id 0x80000005. For a dictionary that is not a child, the
      // id is the index.
      const uint64_t base = (in->ctf_flags & LWEND_CHILD) ? static_cast<uint64_t>(in->ctf_parent_limit) + 1 : 0;
      for (uint64_t k = 1; k <= in->ctf_typemax; k++) {
        const uint64_t id = k | base;
        if (k > in->ctf_static_types) {
          // An added type may be gone again (undone): it is skipped.
          ctf_dict* ofp = in;
          if (ctf_type_record_of(&ofp, id) == nullptr) continue;
        }
        // Flags 0 asks for the full content, so a named struct gets the hash of its layout here
        // even if it was only met as a stub so far.
        if (hs.ctf_dedup_type_hash(i, id, 0, 0) == kNoHash) {
          release_state(output);
          return -1;
        }
      }
      ctf_set_errno(in, ECTF_NEXT_END);
    }
    ctf_debug_print("Detecting type name ambiguity\n");
    // Runs only after the last input, because the counts that choose the commonest definition must
    // be final.
    if (detect_ambiguity(output, st) < 0) {
      release_state(output);
      return -1;
    }
    if (st->cd_flags & CTFL_SHARE_DUPLICATES) {
      ctf_debug_print("Conflictifying unshared types\n");
      if (conflictify_unshared(output, st) < 0) {
        ctf_report(output, 0, ctf_last_error(output), "conflictifying unshared types");
        release_state(output);
        return -1;
      }
    }
  } catch (const std::bad_alloc&) {
    release_state(output);
    ctf_set_errno(output, ENOMEM);
    ctf_report(output, 0, ENOMEM, "ctf_dedup: cannot initialize: out of memory");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Emission.

namespace {

// Writes the hashed types out in two phases. The walk emits each type after the types it refers
// to, with structs and unions still empty, and emit_members fills those in at the end. Because
// members are left for later, structs that point to each other need no special order.
class emitter {
 public:
  emitter(ctf_dict* out, ctf_dedup_state* st) : out_(out), st_(st) {}
  int ctf_dedup_walk_hash(uint32_t h, int depth);
  int emit_members();

 private:
  int ctf_dedup_walk_refs(ctf_gid gid, uint32_t h, int depth);
  int ctf_dedup_emit_one(ctf_gid gid, uint32_t h, int depth);
  target_tables* target_for(uint32_t n, bool conflicted);
  ctf_id_t ctf_dedup_target_id(target_tables* t, uint32_t n, uint64_t id);
  ctf_id_t ctf_dedup_conflict_forward(target_tables* t, uint32_t h);
  bool ref_hash(uint32_t n, uint64_t r, uint32_t* h) {
    // This gives the real hash of the referred type, not the stub it contributed to its citer's
    // hash: emission needs to know which definition is meant in this input.
    ctf_dict* in = st_->inputs[n];
    if ((in->ctf_flags & LWEND_CHILD) && ctf_type_isparent(in, r)) n = st_->parents[n];
    const std::vector<uint32_t>& cache = st_->cd_gid_hashes[n];
    const uint32_t idx = ctf_index_of(st_->inputs[n], r);
    if (idx >= cache.size() || (cache[idx] & kHashMask) == 0 || (cache[idx] & kHashMask) == kInProgress) {
      ctf_internal_failure(out_, __FILE__, __LINE__, "hashval");
      return false;
    }
    *h = cache[idx] & kHashMask;
    return true;
  }
  int input_fail(uint32_t n, const char* what, uint64_t type, int err) {
    ctf_dict* in = st_->inputs[n];
    if (err == 0) err = ctf_last_error(in) != 0 ? ctf_last_error(in) : ECTF_CORRUPT;
    ctf_set_errno(out_, err);
    ctf_report(out_, 0, err, "%s in input file %s at type ID %lx", what, ctf_link_input_label(in),
               static_cast<unsigned long>(type));
    return -1;
  }

  ctf_dict* out_;
  ctf_dedup_state* st_;
};

// The order in which hashes are emitted, by the first type recorded with
// each: a type of a dictionary that is not a child comes before one of a
// child, then the lower input number, then the lower type id.  Two hashes
// never share a first type.
bool sort_output_mapping(const ctf_dedup_state* st, uint32_t a, uint32_t b) {
  auto key = [st](uint32_t h) {
    const ctf_gid g = st->cd_output_mapping[h].cd_first_gid;
    const bool child = (st->inputs[gid_input(g)]->ctf_flags & LWEND_CHILD) != 0;
    return std::make_tuple(child, gid_input(g), gid_type(g));
  };
  return key(a) < key(b);
}

int emitter::ctf_dedup_walk_hash(uint32_t h, int depth) {
  if (st_->visited[h]) return 0;
  // Set before the references are walked. Struct members are not followed and other cycles were
  // rejected during hashing, so a hash found visited has been emitted already and its id can be
  // looked up.
  st_->visited[h] = 1;
  const hash_info& info = st_->cd_output_mapping[h];
  if (info.notes == 0 || (info.cd_conflicted && info.gids.empty())) {
    ctf_set_errno(out_, ECTF_INTERNAL);
    ctf_report(out_, 0, ECTF_INTERNAL, "looked up type kind by nonexistent hash %s",
               hex_text(st_->digests[h]).c_str());
    return -1;
  }
  if (depth > kMaxDepth) {
    ctf_set_errno(out_, ECTF_CORRUPT);
    ctf_report(out_, 0, ECTF_CORRUPT, "types nest too deeply at type %lx of %s",
               static_cast<unsigned long>(gid_type(info.cd_first_gid)),
               ctf_link_input_label(st_->inputs[gid_input(info.cd_first_gid)]));
    return -1;
  }
  // A shared hash is emitted once, from its first type. A conflicted one is emitted for each type
  // that has it, as every input needs its own copy in its own dictionary.
  if (!info.cd_conflicted) return ctf_dedup_walk_refs(info.cd_first_gid, h, depth + 1);
  const size_t count = info.gids.size();
  for (size_t i = 0; i < count; i++)
    if (ctf_dedup_walk_refs(st_->cd_output_mapping[h].gids[i], h, depth + 1) < 0) return -1;
  return 0;
}

int emitter::ctf_dedup_walk_refs(ctf_gid gid, uint32_t h, int depth) {
  const uint32_t n = gid_input(gid);
  const uint64_t t = gid_type(gid);
  ctf_dict* in = st_->inputs[n];
  const uint32_t kind = st_->cd_output_mapping[h].kind;
  uint64_t refs_small[16];
  std::vector<uint64_t> refs_big;
  uint64_t* refs = refs_small;
  uint32_t nrefs = 0;
  const bool debug = ctf_debug_enabled() != 0;
  if (debug)
    ctf_debug_print("%lu: Starting walk over type %s, %i/%lx (%p), from %s, kind %i\n",
                    static_cast<unsigned long>(depth), hex_text(st_->digests[h]).c_str(),
                    static_cast<int>(n), static_cast<unsigned long>(t), static_cast<void*>(in),
                    ctf_link_input_label(in), static_cast<int>(kind));
  switch (kind) {
    case CTF_K_POINTER:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
    case CTF_K_SLICE: {
      const ctf_id_t r = ctf_referent_of(in, t);
      if (r == CTF_ERR) return input_fail(n, "error during referenced type lookup", t, 0);
      refs[nrefs++] = static_cast<uint64_t>(r);
      break;
    }
    case CTF_K_ARRAY: {
      ctf_arinfo ai;
      if (ctf_array_of(in, t, &ai) != 0) return input_fail(n, "error during array info lookup", t, 0);
      refs[nrefs++] = static_cast<uint64_t>(ai.ctr_contents);
      refs[nrefs++] = static_cast<uint64_t>(ai.ctr_index);
      break;
    }
    case CTF_K_FUNCTION: {
      ctf_funcinfo fi;
      if (ctf_function_of(in, t, &fi) != 0) return input_fail(n, "error during func type info lookup", t, 0);
      std::vector<ctf_id_t> args(fi.ctc_argc);
      if (fi.ctc_argc != 0 && ctf_function_args_of(in, t, fi.ctc_argc, args.data()) != 0)
        return input_fail(n, "error doing func arg type lookup", t, 0);
      // The return type takes one place besides the arguments, so a function with 15 arguments
      // still fits the small buffer and one with 16 needs the vector.
      if (fi.ctc_argc + 1 > 16) {
        refs_big.resize(fi.ctc_argc + 1);
        refs = refs_big.data();
      }
      refs[nrefs++] = static_cast<uint64_t>(fi.ctc_return);
      for (ctf_id_t a : args) refs[nrefs++] = static_cast<uint64_t>(a);
      break;
    }
    // Structs and unions arrive here with no references on purpose. Following members would run
    // into cycles such as a node pointing to itself, and would need ids that do not exist yet.
    default:
      break;
  }
  for (uint32_t i = 0; i < nrefs; i++) {
    if (refs[i] == 0) {
      if (debug) ctf_debug_print("Walking: unimplemented type\n");
      continue;
    }
    if (debug)
      ctf_debug_print("Looking up ID %i/%lx in type hashes\n", static_cast<int>(n),
                      static_cast<unsigned long>(refs[i]));
    uint32_t rh;
    if (!ref_hash(n, refs[i], &rh)) return -1;
    if (debug)
      ctf_debug_print("ID %i/%lx has hash %s\n", static_cast<int>(n),
                      static_cast<unsigned long>(refs[i]), hex_text(st_->digests[rh]).c_str());
    if (ctf_dedup_walk_hash(rh, depth) < 0) return -1;
  }
  // Must come after the loop above: emitting a citer looks up the new ids of its referents and
  // fails if one is absent.
  return ctf_dedup_emit_one(gid, h, depth);
}

target_tables* emitter::target_for(uint32_t n, bool conflicted) {
  // In a per-unit link even conflicted types go into the single output, where ctf_dedup_emit_one
  // hides them instead.
  if (!conflicted || st_->cu_mapped) return &st_->shared;
  target_tables& t = st_->cd_cu_output[n];
  if (t.dict != nullptr) return &t;
  ctf_dict* in = st_->inputs[n];
  int err = 0;
  ctf_dict* cu = ctf_dict_new_writable(&err);
  if (cu == nullptr) {
    ctf_set_errno(out_, err);
    ctf_report(out_, 0, err, "cannot create per-CU CTF archive for CU %s", ctf_link_input_label(in));
    return nullptr;
  }
  cu->ctf_flags |= LWEND_UNIQUE_ENUMERATORS;
  const char* unit = ctf_get_unit_name(in);
  if (unit == nullptr || unit[0] == '\0') unit = "unnamed-CU";
  if (ctf_attach_parent_unowned(cu, out_) < 0 || ctf_set_unit_name(cu, unit) < 0 ||
      ctf_set_parent_name(cu, ".ctf") < 0) {
    // The new dictionary is not stored in the state yet, so it has to be closed here;
    // release_state would not find it.
    ctf_dict_close(cu);
    ctf_set_errno(out_, ENOMEM);
    ctf_report(out_, 0, ENOMEM, "cannot create per-CU CTF archive for CU %s", ctf_link_input_label(in));
    return nullptr;
  }
  t.dict = cu;
  // Lets ctf_dedup_type_mapping find the right tables when it is asked about this child dictionary
  // instead of the shared one.
  st_->cu_numbers[cu] = n;
  in->ctf_link_partner = cu;
  cu->ctf_link_partner = in;
  return &t;
}

// Returns the id of a forward that stands in for a conflicted struct or union in the shared
// output, 0 when none applies and the caller should look for the type itself, or CTF_ERR when the
// forward could not be added.
ctf_id_t emitter::ctf_dedup_conflict_forward(target_tables* t, uint32_t h) {
  const hash_info& info = st_->cd_output_mapping[h];
  // A per-unit target gets 0 because it can hold the real definition. An unnamed struct also gets
  // 0, since a forward needs a name.
  if (!info.cd_conflicted || t != &st_->shared || info.name == 0) return 0;
  if (info.kind != CTF_K_STRUCT && info.kind != CTF_K_UNION && info.kind != CTF_K_FORWARD) return 0;
  if (info.fwd_kind != CTF_K_STRUCT && info.fwd_kind != CTF_K_UNION && info.fwd_kind != CTF_K_ENUM) return 0;
  ctf_debug_print("Using synthetic forward for conflicted struct/union with hval %s\n",
                  hex_text(st_->digests[h]).c_str());
  // Keyed by name and not by hash, so all conflicting definitions of struct node are represented
  // by the same forward.
  auto found = t->cd_conflict_forwards.find(info.name - 1);
  if (found != t->cd_conflict_forwards.end()) return found->second;
  const std::string& scoped = st_->cd_scoped_names[info.name - 1];
  // Skips the tag prefix: "s node" becomes "node", and the tag itself is passed on as the kind the
  // forward stands for.
  const char* plain = scoped.c_str() + ((scoped.size() > 1 && scoped[1] == ' ') ? 2 : 0);
  const ctf_id_t f = ctf_add_forward_decl(t->dict, 1, plain, info.fwd_kind);
  if (f == CTF_ERR) return CTF_ERR;
  t->cd_conflict_forwards.emplace(info.name - 1, static_cast<uint32_t>(f));
  ctf_debug_print("Cross-TU conflicted struct: passing back forward, %lx\n", static_cast<unsigned long>(f));
  return f;
}

ctf_id_t emitter::ctf_dedup_target_id(target_tables* t, uint32_t n, uint64_t id) {
  const bool debug = ctf_debug_enabled() != 0;
  if (id == 0) {
    if (debug) ctf_debug_print("%i/%lx: unimplemented type\n", static_cast<int>(n), 0ul);
    return 0;
  }
  if (debug)
    ctf_debug_print("Mapping %i/%lx to target %p (%s)\n", static_cast<int>(n),
                    static_cast<unsigned long>(id), static_cast<void*>(t->dict),
                    ctf_link_input_label(t->dict));
  ctf_dict* in = st_->inputs[n];
  if ((in->ctf_flags & LWEND_CHILD) && ctf_type_isparent(in, id)) n = st_->parents[n];
  uint32_t h;
  if (!ref_hash(n, id, &h)) return CTF_ERR;
  if (debug)
    ctf_debug_print("Looking up %i/%lx, hash %s, in target\n", static_cast<int>(n),
                    static_cast<unsigned long>(id), hex_text(st_->digests[h]).c_str());
  const ctf_id_t f = ctf_dedup_conflict_forward(t, h);
  if (f != 0) {
    if (f == CTF_ERR) {
      ctf_set_errno(out_, ctf_last_error(t->dict));
      ctf_report(out_, 0, ctf_last_error(t->dict), "cannot add synthetic forward for type %i/%lx",
                 static_cast<int>(n), static_cast<unsigned long>(id));
    }
    return f;
  }
  auto found = t->cd_output_emission_hashes.find(h);
  if (found != t->cd_output_emission_hashes.end()) return found->second;
  // The shared output has no parent to fall back on, so a type it lacks at this point was not
  // emitted in time.
  if (t == &st_->shared) {
    ctf_internal_failure(out_, __FILE__, __LINE__, "target_id");
    return CTF_ERR;
  }
  auto shared = st_->shared.cd_output_emission_hashes.find(h);
  // Reached for a child that does not hold the conflicted struct itself, for instance when the
  // struct belongs to the parent input and was therefore emitted into that input's output. The
  // shared forward stands in for it.
  const ctf_id_t sf = ctf_dedup_conflict_forward(&st_->shared, h);
  if (sf != 0) return sf;
  if (shared == st_->shared.cd_output_emission_hashes.end()) {
    ctf_internal_failure(out_, __FILE__, __LINE__, "target_id");
    return CTF_ERR;
  }
  return shared->second;
}

const char* kind_label(uint32_t kind) {
  switch (kind) {
    case CTF_K_UNKNOWN: return "unknown type";
    case CTF_K_INTEGER:
    case CTF_K_FLOAT: return "float/int";
    case CTF_K_ARRAY: return "array info";
    case CTF_K_FUNCTION: return "function";
    case CTF_K_STRUCT:
    case CTF_K_UNION: return "structure/union";
    case CTF_K_ENUM: return "enum";
    case CTF_K_FORWARD: return "forward";
    case CTF_K_TYPEDEF: return "typedef";
    case CTF_K_SLICE: return "slice";
    default: return "pointer or cvr-qual";
  }
}

int emitter::ctf_dedup_emit_one(ctf_gid gid, uint32_t h, int depth) {
  const uint32_t n = gid_input(gid);
  const uint64_t t = gid_type(gid);
  const hash_info& info = st_->cd_output_mapping[h];
  const bool debug = ctf_debug_enabled() != 0;
  if (debug) {
    ctf_debug_print("%i: Emitting type with hash %s from %s: determining target\n", depth,
                    hex_text(st_->digests[h]).c_str(), ctf_link_input_label(st_->inputs[n]));
    if (info.cd_conflicted && !st_->cu_mapped)
      ctf_debug_print("%i: Type %s in %i/%lx is conflicted: inserting into per-CU target.\n", depth,
                      hex_text(st_->digests[h]).c_str(), static_cast<int>(n),
                      static_cast<unsigned long>(t));
  }
  // The target is chosen by the input the type comes from, so two inputs with the same conflicted
  // hash write to different dictionaries.
  target_tables* target = target_for(n, info.cd_conflicted);
  if (target == nullptr) return -1;
  ctf_dict* in = st_->inputs[n];
  ctf_dict* owner = in;
  const ctf_type_t* tp = ctf_type_record_of(&owner, t);
  if (tp == nullptr) return input_fail(n, "lookup failure for type", t, ctf_last_error(owner));
  const uint32_t kind = info.kind;
  const uint32_t nameoff = ctf_get32(&tp->ctt_nameoff);
  const char* name = nameoff == 0 ? nullptr : ctf_string_raw(owner, nameoff);
  if (name == nullptr) name = "";
  uint32_t root = owner->ctf_vops->ctfo_get_root(ctf_get32(&tp->ctt_info)) != 0 ? 1 : 0;
  ctf_dict* td = target->dict;
  // In the per-unit case several definitions of one name can end up in one dictionary, so the
  // conflicted ones are made non-root and do not take the name.
  if (info.cd_conflicted && st_->cu_mapped) {
    root = 0;
  } else if (name[0] != '\0') {
    const uint32_t found = ctf_name_table_find(td, kind == CTF_K_FORWARD ? info.fwd_kind : kind, name);
    // A name already held by a real type keeps that type visible and the new one is added hidden.
    // A forward holding the name does not count, so a definition that arrives later can still be
    // visible.
    if (found != 0 && ctf_kind_of(td, found) != CTF_K_FORWARD) root = 0;
  }
  bool input_side = false;
  ctf_id_t made = CTF_ERR;
  // Translates a reference and remembers a failure in INPUT_SIDE. The cases below test that flag
  // before adding, so an invalid id is not passed on, and the error report knows where to look for
  // the cause.
  auto tr = [&](uint64_t r) {
    const ctf_id_t x = ctf_dedup_target_id(target, n, r);
    if (x == CTF_ERR) input_side = true;
    return x;
  };
  switch (kind) {
    case CTF_K_UNKNOWN:
      made = ctf_add_unknown(td, root, name);
      break;
    case CTF_K_INTEGER:
    case CTF_K_FLOAT: {
      ctf_encoding enc;
      if (ctf_encoding_of(in, t, &enc) != 0) {
        input_side = true;
        break;
      }
      made = ctf_add_by_encoding(td, root, name, &enc, kind);
      break;
    }
    case CTF_K_ARRAY: {
      ctf_arinfo ai;
      if (ctf_array_of(in, t, &ai) != 0) {
        input_side = true;
        break;
      }
      ctf_array_desc ad;
      ad.ctr_contents = tr(static_cast<uint64_t>(ai.ctr_contents));
      ad.ctr_index = tr(static_cast<uint64_t>(ai.ctr_index));
      ad.ctr_nelems = ai.ctr_nelems;
      if (!input_side) made = ctf_add_array(td, root, &ad);
      break;
    }
    case CTF_K_FUNCTION: {
      ctf_funcinfo fi;
      if (ctf_function_of(in, t, &fi) != 0) {
        input_side = true;
        break;
      }
      std::vector<ctf_id_t> args(fi.ctc_argc);
      if (fi.ctc_argc != 0 && ctf_function_args_of(in, t, fi.ctc_argc, args.data()) != 0) {
        input_side = true;
        break;
      }
      ctf_func_desc fd;
      fd.ctc_return = tr(static_cast<uint64_t>(fi.ctc_return));
      fd.ctc_argc = fi.ctc_argc;
      fd.ctc_flags = fi.ctc_flags;
      for (ctf_id_t& a : args) a = tr(static_cast<uint64_t>(a));
      if (!input_side) made = ctf_add_function_type(td, root, &fd, args.data());
      break;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      const int64_t size = ctf_size_of(in, t);
      if (size < 0) {
        input_side = true;
        break;
      }
      made = kind == CTF_K_STRUCT ? ctf_add_struct_of_size(td, root, name, static_cast<uint64_t>(size))
                                  : ctf_add_union_of_size(td, root, name, static_cast<uint64_t>(size));
      if (made != CTF_ERR) {
        // The members come later, so the place of the empty struct is noted. For the output of
        // input 2 and new id 0x80000007 the value is 0x0000000280000007; the shared output has all
        // ones in the high half, which emit_members tests for.
        const ctf_gid where = target == &st_->shared ? (CTF_GID_MANY & ~static_cast<ctf_gid>(0xffffffffu))
                                                     : (static_cast<ctf_gid>(n) << 32);
        st_->cd_struct_fixups.emplace_back(gid, where | (static_cast<uint64_t>(made) & 0xffffffffu));
        ctf_debug_print("%i: Noting need to emit members of %p -> %p\n", static_cast<int>(n),
                        static_cast<void*>(in), static_cast<void*>(td));
      }
      break;
    }
    case CTF_K_ENUM: {
      made = ctf_add_enum_type(td, root, name);
      if (made == CTF_ERR) break;
      ctf_iter* it = nullptr;
      int value;
      const char* ename;
      // Enumerators refer to no other type, so they can be added at once, unlike struct members.
      while ((ename = ctf_enumerator_step(in, t, &it, &value)) != nullptr) {
        if (ctf_add_enum_constant(td, made, ename, value) < 0) {
          ctf_iter_free(it);
          ctf_set_errno(out_, ctf_last_error(td));
          ctf_report(out_, 0, ctf_last_error(td), "%s (%i): cannot add enumeration value %s from input type %lx",
                     ctf_link_input_label(in), static_cast<int>(n), ename, static_cast<unsigned long>(t));
          return -1;
        }
      }
      ctf_iter_free(it);  // left behind by a failing step
      if (ctf_last_error(in) != ECTF_NEXT_END) input_side = true;
      break;
    }
    case CTF_K_FORWARD:
      made = ctf_add_forward_decl(td, root, name, info.fwd_kind);
      break;
    case CTF_K_TYPEDEF: {
      const ctf_id_t r = tr(ctf_get32(&tp->ctt_sizetype));
      if (!input_side) made = ctf_add_typedef_type(td, root, name, r);
      break;
    }
    case CTF_K_SLICE: {
      ctf_encoding enc;
      const ctf_id_t ref = ctf_referent_of(in, t);
      if (ref == CTF_ERR || ctf_encoding_of(in, t, &enc) != 0) {
        input_side = true;
        break;
      }
      const ctf_id_t r = tr(static_cast<uint64_t>(ref));
      if (!input_side) made = ctf_add_bitslice(td, root, r, &enc);
      break;
    }
    case CTF_K_POINTER:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT: {
      const ctf_id_t r = tr(ctf_get32(&tp->ctt_sizetype));
      if (!input_side) made = ctf_add_ref_kind(td, root, r, kind);
      break;
    }
    default:
      ctf_set_errno(out_, ECTF_CORRUPT);
      ctf_report(out_, 0, ECTF_CORRUPT, "%s: unknown type kind for input type %lx",
                 ctf_link_input_label(in), static_cast<unsigned long>(t));
      return -1;
  }
  if (made == CTF_ERR) {
    // An input-side failure may have been raised on the output by the id lookup or on the input by
    // a reader, and the output's error is preferred. Otherwise the cause lies with the dictionary
    // that refused the new type.
    const int err = input_side ? (ctf_last_error(out_) != 0 ? ctf_last_error(out_) : ctf_last_error(in))
                               : ctf_last_error(td);
    ctf_set_errno(out_, err != 0 ? err : ECTF_CORRUPT);
    ctf_report(out_, 0, ctf_last_error(out_),
               input_side ? "%s (%i): while emitting deduplicated %s, error getting input type %lx"
                          : "%s (%i): while emitting deduplicated %s, error emitting target type from input "
                            "type %lx",
               ctf_link_input_label(in), static_cast<int>(n), kind_label(kind), static_cast<unsigned long>(t));
    return -1;
  }
  if (made != 0 && debug)
    ctf_debug_print("%i: Inserted %s, %i/%lx -> %lx into emission hash for target %p (%s)\n", depth,
                    hex_text(st_->digests[h]).c_str(), static_cast<int>(n), static_cast<unsigned long>(t),
                    static_cast<unsigned long>(made), static_cast<void*>(td), ctf_link_input_label(td));
  // If two types of one input share a conflicted hash, both are emitted but emplace keeps the
  // first id, and references resolve to that one.
  if (made != 0 && target->cd_output_emission_hashes.emplace(h, static_cast<uint32_t>(made)).second && target == &st_->shared) {
    // Sized for all hashes in one go at the first shared emission; the number of hashes no longer
    // changes by then.
    if (st_->shared_ids.size() <= h) st_->shared_ids.resize(st_->cd_output_mapping.size(), 0);
    st_->shared_ids[h] = static_cast<uint32_t>(made);
  }
  return 0;
}

// Fills the structs and unions noted during the walk. It must run after the last hash is walked,
// because a member may have any type, including one emitted after the struct that holds it.
int emitter::emit_members() {
  ctf_debug_print("Populating struct members.\n");
  for (const auto& [gid, where] : st_->cd_struct_fixups) {
    const uint32_t n = gid_input(gid);
    const uint64_t t = gid_type(gid);
    const uint32_t tn = static_cast<uint32_t>(where >> 32);
    // Undoes the encoding from ctf_dedup_emit_one: all ones means the shared output, anything else
    // is the number of the input whose child dictionary holds the struct.
    target_tables* target = tn == 0xffffffffu ? &st_->shared : &st_->cd_cu_output[tn];
    if (target->dict == nullptr) {
      ctf_internal_failure(out_, __FILE__, __LINE__, "target");
      return -1;
    }
    ctf_dict* in = st_->inputs[n];
    ctf_dict* td = target->dict;
    ctf_id_t made = static_cast<ctf_id_t>(where & 0xffffffffu);
    ctf_iter* it = nullptr;
    const char* mname;
    ctf_id_t mtype;
    int64_t off;
    while ((off = ctf_member_step(in, t, &it, &mname, &mtype, 0)) >= 0) {
      // A member type goes through the same lookup as any other reference, so a conflicted struct
      // seen from the shared output becomes a forward here as well.
      const ctf_id_t m = ctf_dedup_target_id(target, n, static_cast<uint64_t>(mtype));
      if (m == CTF_ERR ||
          ctf_add_member_offset(td, made, mname != nullptr ? mname : "", m, static_cast<uint64_t>(off)) < 0) {
        ctf_iter_free(it);
        const int err = m == CTF_ERR ? ctf_last_error(out_) : ctf_last_error(td);
        ctf_set_errno(out_, err != 0 ? err : ECTF_INTERNAL);
        ctf_report(out_, 0, ctf_last_error(out_), "%s (%i): error emitting members for structure type %lx",
                   ctf_link_input_label(in), static_cast<int>(n), static_cast<unsigned long>(t));
        return -1;
      }
    }
    ctf_iter_free(it);  // left behind by a failing step
    if (ctf_last_error(in) != ECTF_NEXT_END) {
      ctf_set_errno(out_, ctf_last_error(in));
      ctf_report(out_, 0, ctf_last_error(in), "iteration failure emitting structure members");
      return -1;
    }
  }
  return 0;
}

}  // namespace

ctf_dict** ctf_dedup_write_outputs(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs,
                                   const uint32_t* parents, uint32_t* noutputs, int cu_mapped) {
  ctf_dedup_state* st = output->ctf_dedup;
  // The state's gids hold input numbers, so they mean nothing with another input list. The array
  // itself must be the one given to ctf_dedup, not merely an equal copy.
  if (st == nullptr || st->inputs != inputs || st->ninputs != ninputs) {
    ctf_internal_failure(output, __FILE__, __LINE__, "dedup state");
    return nullptr;
  }
  ctf_debug_print("Triggering emission.\n");
  try {
    for (uint32_t i = 0; i < ninputs; i++)
      if (parents[i] < ninputs) st->parents[i] = parents[i];
    st->cu_mapped = cu_mapped != 0;
    st->shared.dict = output;
    st->cd_cu_output.resize(ninputs);
    // Also fixes the size: hashes are not added during emission, so every hash number has a flag.
    st->visited.assign(st->cd_output_mapping.size(), 0);
    // Types of parents (and of inputs without children) come before those
    // of child dictionaries, then link-line order, then type id order.
    std::vector<uint32_t> order;
    for (uint32_t h = 1; h < st->cd_output_mapping.size(); h++)
      if (st->cd_output_mapping[h].notes != 0) order.push_back(h);
    // Conflicted hashes are emitted once for every type that has them.
    for (uint32_t n = 0; n < ninputs; n++) {
      const std::vector<uint32_t>& cache = st->cd_gid_hashes[n];
      const uint64_t child_base =
          (inputs[n]->ctf_flags & LWEND_CHILD) ? static_cast<uint64_t>(inputs[n]->ctf_parent_limit) + 1 : 0;
      for (uint32_t idx = 1; idx < cache.size(); idx++) {
        const uint32_t h = cache[idx] & kHashMask;
        // Scanning inputs in order and indexes in order gives each list the input and type order
        // in which its copies are emitted.
        if (h != 0 && h != kInProgress && st->cd_output_mapping[h].cd_conflicted)
          st->cd_output_mapping[h].gids.push_back(make_gid(n, child_base | idx));
      }
    }
    std::sort(order.begin(), order.end(),
              [st](uint32_t a, uint32_t b) { return sort_output_mapping(st, a, b); });
    emitter em(output, st);
    // A hash may already have been emitted as a referent of an earlier one, in which case the call
    // returns at once.
    for (uint32_t h : order)
      if (em.ctf_dedup_walk_hash(h, 0) < 0) return nullptr;
    if (em.emit_members() < 0) return nullptr;
    uint32_t count = 1;
    // Only inputs that had a conflicted type got a dictionary, so the number of outputs lies
    // between 1 and ninputs + 1.
    for (const target_tables& t : st->cd_cu_output) count += t.dict != nullptr;
    if (cu_mapped && count != 1) {
      ctf_internal_failure(output, __FILE__, __LINE__, "!cu_mapped || (cu_mapped && num_outputs == 1)");
      return nullptr;
    }
    // The caller receives a calloc'd array: the shared output first, then the per-unit ones in
    // input order. Every entry carries a reference taken for the caller.
    auto* outs = static_cast<ctf_dict**>(calloc(count, sizeof(ctf_dict*)));
    if (outs == nullptr) {
      ctf_set_errno(output, ENOMEM);
      ctf_report(output, 0, ENOMEM, "out of memory allocating link outputs array");
      return nullptr;
    }
    ctf_dict_ref(output);
    outs[0] = output;
    uint32_t k = 1;
    for (target_tables& t : st->cd_cu_output) {
      if (t.dict == nullptr) continue;
      outs[k++] = t.dict;
      // The caller owns it now; the state keeps the pointer for the type
      // mapping until it is released.
      ctf_dict_ref(t.dict);
    }
    *noutputs = count;
    return outs;
  } catch (const std::bad_alloc&) {
    ctf_set_errno(output, ENOMEM);
    ctf_report(output, 0, ENOMEM, "out of memory tracking deduplicated global type IDs");
    return nullptr;
  }
}

// Tells which id an input's type got, seen from OUTPUT, which may be the shared output or one of
// its children. It returns 0 for type 0 and for a type with no counterpart there, and CTF_ERR if
// OUTPUT has no state, or INPUT or the type is unknown to it.
ctf_id_t ctf_dedup_type_mapping(ctf_dict* output, ctf_dict* input, ctf_id_t type) {
  ctf_dedup_state* st = output->ctf_dedup;
  // A child dictionary carries no state of its own; its parent, the shared output, does.
  if (st == nullptr && output->ctf_parent_ref != nullptr) st = output->ctf_parent_ref->ctf_dedup;
  if (st == nullptr) {
    ctf_set_errno(output, ECTF_INTERNAL);
    ctf_report(output, 0, ECTF_INTERNAL, "dict %p passed to ctf_dedup_type_mapping is not a deduplicated output",
               static_cast<void*>(output));
    return CTF_ERR;
  }
  if (type == 0) return 0;
  if ((input->ctf_flags & LWEND_CHILD) && input->ctf_parent_ref != nullptr &&
      ctf_type_isparent(input, static_cast<uint64_t>(type)))
    input = input->ctf_parent_ref;
  // Callers tend to map many types of one input in a row, so the number of the last input is
  // remembered and the table lookup is skipped. The test follows the switch to the parent, so the
  // remembered input is the one that owns the type.
  if (input != st->last_mapped) {
    auto num = st->cd_input_numbers.find(input);
    if (num == st->cd_input_numbers.end()) {
      ctf_internal_failure(output, __FILE__, __LINE__, "found != 0");
      return CTF_ERR;
    }
    st->last_mapped = input;
    st->last_mapped_number = num->second;
  }
  const std::vector<uint32_t>& cache = st->cd_gid_hashes[st->last_mapped_number];
  const uint32_t idx = ctf_index_of(input, static_cast<uint64_t>(type));
  if (idx >= cache.size() || (cache[idx] & kHashMask) == 0) {
    ctf_internal_failure(output, __FILE__, __LINE__, "hval != NULL");
    return CTF_ERR;
  }
  const uint32_t h = cache[idx] & kHashMask;
  const target_tables* t = &st->shared;
  // For the shared output a single vector read answers. A hash past the end of the vector, or one
  // with 0 there, was not emitted into it.
  if (output == st->shared.dict) return h < st->shared_ids.size() ? st->shared_ids[h] : 0;
  if (output != st->shared.dict) {
    auto cu = st->cu_numbers.find(output);
    t = cu != st->cu_numbers.end() ? &st->cd_cu_output[cu->second] : nullptr;
  }
  if (t != nullptr) {
    auto found = t->cd_output_emission_hashes.find(h);
    if (found != t->cd_output_emission_hashes.end()) return found->second;
  }
  // The child's own table was searched first, because a conflicted type lives there; types it
  // shares with others are found in the parent's table.
  if (t != &st->shared) {
    auto found = st->shared.cd_output_emission_hashes.find(h);
    if (found != st->shared.cd_output_emission_hashes.end()) return found->second;
  }
  return 0;
}

int ctf_dedup_atoms_ready(ctf_dict* fp) {
  // The set is created on first use, so repeated calls cost one test and leave the existing set
  // alone. On an allocation failure the field stays null and a later call tries again.
  if (fp->ctf_atoms != nullptr) return 0;
  fp->ctf_atoms = ctf_keyset_new(probe_table_string_hash, probe_table_string_equal, free);
  if (fp->ctf_atoms == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  return 0;
}
