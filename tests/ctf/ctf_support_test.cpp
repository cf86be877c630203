// The CTF library's building blocks: lists, sorting, symbol conversion,
// hash tables and sets, error texts, message queues, the debug trace and
// options.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <unistd.h>

#include "ctf_test_util.h"

namespace {

// Drives the CTF library's helper layer directly, mostly without opening a dictionary. Lists,
// sorting, symbol conversion and the hash containers are fed hand-built data and checked against
// values worked out in the test. The container tests hinge on who owns keys and values and on
// iterators that are bound to one container and one stepping function. The CtfErrors tests touch
// process-wide state, namely the global message queue, the debug switch and an environment
// variable, so their fixture resets the library before and after each test.
struct elem {
  // The links sit at offset 0, so a list pointer is also the address of its elem. values() casts
  // list pointers straight back and would read the wrong memory if a field came before this one.
  ctf_chain_links links;
  int value;
};

// Follows only the forward links, so a broken back link does not show up here and needs its own
// check with ctf_chain_prev_of.
std::vector<int> values(const ctf_chain& list) {
  std::vector<int> out;
  for (void* e = list.first; e != nullptr; e = ctf_chain_next_of(e)) out.push_back(static_cast<elem*>(e)->value);
  return out;
}

TEST(CtfChain, PushUnlinkSplice) {
  elem e[5] = {};
  for (int i = 0; i < 5; ++i) e[i].value = i;
  ctf_chain a = {}, b = {};
  ctf_chain_push_back(&a, &e[1]);
  ctf_chain_push_back(&a, &e[2]);
  ctf_chain_push_front(&a, &e[0]);
  EXPECT_EQ(values(a), (std::vector<int>{0, 1, 2}));
  // The order of removals sets up each case: {0,1,2} loses its head, {1,2} its tail, and {1} its
  // sole element, which must clear both ends.
  ctf_chain_unlink(&a, &e[0]);  // first
  EXPECT_EQ(a.first, &e[1]);
  ctf_chain_unlink(&a, &e[2]);  // last
  EXPECT_EQ(a.last, &e[1]);
  ctf_chain_unlink(&a, &e[1]);  // only
  EXPECT_TRUE(ctf_chain_is_empty(&a));

  ctf_chain_push_back(&b, &e[3]);
  ctf_chain_push_back(&b, &e[4]);
  ctf_chain empty = {};
  // Splicing an empty list must leave the target's tail alone.
  ctf_chain_splice(&b, &empty);
  EXPECT_EQ(values(b), (std::vector<int>{3, 4}));
  ctf_chain_splice(&a, &b);  // into an empty list
  EXPECT_EQ(values(a), (std::vector<int>{3, 4}));
  EXPECT_TRUE(ctf_chain_is_empty(&b));
  // The splice left b empty but usable, and e[0] was unlinked earlier, so it is free to join
  // another list.
  ctf_chain_push_back(&b, &e[0]);
  ctf_chain_splice(&a, &b);
  EXPECT_EQ(values(a), (std::vector<int>{3, 4, 0}));
  // Checks the back link across the seam between the two spliced lists, which values() cannot see.
  EXPECT_EQ(ctf_chain_prev_of(&e[0]), &e[4]);
}

// Counts its calls through the sort's extra argument. The keys are copied out with memcpy because
// a 7-byte element width puts most of them at addresses not aligned for int.
int compare_ints(const void* a, const void* b, void* arg) {
  ++*static_cast<int*>(arg);
  int x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? -1 : x > y;
}

TEST(CtfSort, SortsLikeStdSortForEverySizeAndElementWidth) {
  std::mt19937 rng(45);
  for (size_t width : {sizeof(int), size_t{7}, size_t{40}}) {
    for (size_t n = 0; n < 70; ++n) {
      std::vector<int> keys(n);
      // Keys range from 0 to n/2: for n=10, ten keys share the six values 0 to 5, so duplicates
      // are certain.
      for (int& k : keys) k = static_cast<int>(rng() % (n / 2 + 1));  // with duplicates
      // Only the first bytes of an element hold its key; the rest stay 0xee. A sort that moved
      // elements by the wrong width would put key bytes into this filler.
      std::vector<unsigned char> buf(n * width, 0xee);
      for (size_t i = 0; i < n; ++i) memcpy(&buf[i * width], &keys[i], sizeof(int));
      int calls = 0;
      ctf_sort_with_arg(buf.data(), n, width, compare_ints, &calls);
      std::sort(keys.begin(), keys.end());
      for (size_t i = 0; i < n; ++i) {
        int got;
        memcpy(&got, &buf[i * width], sizeof got);
        ASSERT_EQ(got, keys[i]) << "n=" << n << " width=" << width;
        if (width > sizeof(int)) {
          ASSERT_EQ(buf[i * width + width - 1], 0xee);
        }
      }
    }
  }
  // Already sorted and reversed inputs of some size.
  std::vector<int> big(5000);
  for (int i = 0; i < 5000; ++i) big[i] = 5000 - i;
  int calls = 0;
  ctf_sort_with_arg(big.data(), big.size(), sizeof(int), compare_ints, &calls);
  EXPECT_TRUE(std::is_sorted(big.begin(), big.end()));
  // The limit is 200,000 calls. n log2 n is about 61,000 for 5000 elements, while comparing every
  // pair would take about 12.5 million.
  EXPECT_LT(calls, 5000 * 40);  // n log n, not quadratic
}

TEST(CtfSymbols, ElfEntriesOfBothClassesAndOrders) {
  // A zeroed dictionary is enough here: the test fills in just the external string table and the
  // byte-order flag. In that table "alpha" starts at offset 1 and "beta" at offset 7.
  ctf_dict fp = {};
  const char strs[] = "\0alpha\0beta";
  fp.ctf_strtab_external = {strs, sizeof strs};
  ctf_linker_symbol sym;

  // ELF64, little-endian: name 1, info 0x11 (global object), shndx 3,
  // value 0x100000000.
  unsigned char e64[24] = {1, 0, 0, 0, 0x11, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  fp.ctf_symsect_le = 1;
  ctf_symbol_from_elf64(&fp, &sym, e64, 7);
  EXPECT_STREQ(sym.st_name, "alpha");
  EXPECT_EQ(sym.st_type, 1u);
  EXPECT_EQ(sym.st_shndx, 3u);
  // The low 32 bits of 0x100000000 are all zero, so plain narrowing would give 0. That matters
  // because ctf_symbol_ignored treats a zero value specially for some symbols.
  EXPECT_EQ(sym.st_value, 1u);  // a non-zero value never reads as 0
  EXPECT_EQ(sym.st_symidx, 7u);
  EXPECT_EQ(sym.st_nameidx_set, 0);
  // Bytes 8 to 15 hold the ELF64 value. With them cleared the value really is zero, and must stay
  // so.
  memset(e64 + 8, 0, 8);
  ctf_symbol_from_elf64(&fp, &sym, e64, 7);
  EXPECT_EQ(sym.st_value, 0u);

  // ELF32, big-endian: name 7 ("beta"), value 0x1234, info 0x12, shndx 0xfff1.
  unsigned char e32[16] = {0, 0, 0, 7, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0x12, 0, 0xff, 0xf1};
  fp.ctf_symsect_le = 0;
  ctf_symbol_from_elf32(&fp, &sym, e32, 2);
  EXPECT_STREQ(sym.st_name, "beta");
  EXPECT_EQ(sym.st_value, 0x1234u);
  EXPECT_EQ(sym.st_type, 2u);
  EXPECT_EQ(sym.st_shndx, 0xfff1u);

  // A name offset beyond the string table reads as the empty name.
  e32[3] = 200;
  // Offset 200 lies past the 12-byte table. The resulting empty name is enough to have the symbol
  // ignored.
  ctf_symbol_from_elf32(&fp, &sym, e32, 2);
  EXPECT_STREQ(sym.st_name, "");
  EXPECT_TRUE(ctf_symbol_ignored(&sym));

  // An empty name, section index 0 and the names _START_ and _END_ each cause a symbol to be
  // ignored. The last three rows change one field at a time: with section index 0xfff1, type 1 and
  // value 0 is ignored, but value 4 or type 2 keeps the symbol.
  struct {
    const char* name;
    uint32_t shndx, type, value;
    int ignored;
  } cases[] = {{"x", 1, 1, 0, 0}, {"", 1, 1, 0, 1},      {"x", 0, 1, 0, 1},      {"_START_", 1, 2, 0, 1},
               {"_END_", 1, 2, 0, 1}, {"x", 0xfff1, 1, 0, 1}, {"x", 0xfff1, 1, 4, 0}, {"x", 0xfff1, 2, 0, 0}};
  for (const auto& c : cases) {
    ctf_linker_symbol s = {c.name, 0, 0, 0, c.shndx, c.type, c.value};
    EXPECT_EQ(ctf_symbol_ignored(&s), c.ignored) << c.name << " " << c.shndx;
  }
}

using ctftest::bytes;

TEST(CtfStrAppend, GrowsAndKeeps) {
  char* s = ctf_str_append(nullptr, "ab");
  // Appending null leaves the string as it was, just as a null first argument starts a new one.
  // The result replaces s each time, since growing may move the buffer.
  s = ctf_str_append(s, nullptr);
  s = ctf_str_append(s, "cd");
  EXPECT_STREQ(s, "abcd");
  free(s);
  ctf_iter_free(nullptr);
}

// ---------------------------------------------------------------------------
// Hash tables and sets.

int g_key_frees, g_value_frees;
// The release callback receives nothing but the stored pointer, so the tally has to be global, and
// the test zeroes it before use.
void count_key_free(void* p) {
  ++g_key_frees;
  free(p);
}
void count_value_free(void* p) {
  ++g_value_frees;
  free(p);
}

TEST(CtfDynhash, PutReplacesAndReleases) {
  g_key_frees = g_value_frees = 0;
  ctf_dynhash* h = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, count_key_free, count_value_free);
  ASSERT_NE(h, nullptr);
  char* k1 = strdup("name");
  ASSERT_EQ(ctf_dynhash_put(h, k1, strdup("first")), 0);
  // The table owns what it is given. On an equal key it keeps the stored key k1, frees the newly
  // passed duplicate, and swaps in the new value after releasing the old one.
  ASSERT_EQ(ctf_dynhash_put(h, strdup("name"), strdup("second")), 0);
  EXPECT_EQ(g_key_frees, 1);  // the new key
  EXPECT_EQ(g_value_frees, 1);  // the old value
  const void* stored = nullptr;
  void* value = nullptr;
  ASSERT_EQ(ctf_dynhash_get_kv(h, "name", &stored, &value), 1);
  EXPECT_EQ(stored, k1);
  EXPECT_STREQ(static_cast<char*>(value), "second");
  // Both output pointers may be null when only presence matters.
  EXPECT_EQ(ctf_dynhash_get_kv(h, "other", nullptr, nullptr), 0);
  EXPECT_EQ(ctf_dynhash_elements(h), 1u);
  ctf_dynhash_delete(h, "name");
  EXPECT_EQ(ctf_dynhash_elements(h), 0u);
  EXPECT_EQ(g_key_frees, 2);
  for (int i = 0; i < 100; ++i) ctf_dynhash_put(h, strdup(std::to_string(i).c_str()), strdup("v"));
  // A non-zero return deletes the entry, so the 50 odd keys of 0 to 99 go and the 50 even ones
  // stay.
  ctf_dynhash_each_delete(
      h, [](void* k, void*, void*) { return atoi(static_cast<char*>(k)) % 2; }, nullptr);
  EXPECT_EQ(ctf_dynhash_elements(h), 50u);
  // The search returns the matching key, not its value; the values are all "v" here.
  EXPECT_STREQ(static_cast<char*>(ctf_dynhash_find_first(
                   h, [](void* k, void*, void*) { return strcmp(static_cast<char*>(k), "42") == 0 ? 1 : 0; },
                   nullptr)),
               "42");
  int seen = 0;
  ctf_dynhash_each(h, [](void*, void*, void* a) { ++*static_cast<int*>(a); }, &seen);
  EXPECT_EQ(seen, 50);
  ctf_dynhash_free(h);
  // Two keys were released earlier. Of the 100 added since, 50 went in the conditional delete and
  // 50 when the table was freed.
  EXPECT_EQ(g_key_frees, 2 + 100);
  ctf_dynhash_free(nullptr);
}

TEST(CtfDynhash, SteppingAndIteratorChecks) {
  // No release callbacks: one table holds integers packed into pointers, the other string
  // literals, and neither may be freed.
  ctf_dynhash* a = ctf_dynhash_new(ctf_key_hash_word, ctf_key_equal_word, nullptr, nullptr);
  ctf_dynhash* b = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, nullptr, nullptr);
  for (uint64_t i = 1; i <= 20; ++i) ctf_dynhash_put(a, ctf_word_key(i), ctf_word_key(i * 10));
  const char* names[] = {"delta", "alpha", "charlie", "bravo"};
  for (const char* n : names) ctf_dynhash_put(b, const_cast<char*>(n), nullptr);

  // A null iterator starts a walk. The step function allocates one, and at the end it frees it and
  // sets the pointer back to null, so the variable can be reused at once.
  ctf_iter* it = nullptr;
  void* key;
  void* value;
  uint64_t sum = 0;
  int err;
  while ((err = ctf_dynhash_step(a, &it, &key, &value)) == 0) sum += ctf_word_of(value);
  EXPECT_EQ(err, ECTF_NEXT_END);
  EXPECT_EQ(it, nullptr);
  // The values are 10, 20, up to 200, that is 10 times 210.
  EXPECT_EQ(sum, 2100u);

  // Leaves a walk over a unfinished, to be misused next: first with another table, then with the
  // right table but another stepping function.
  ASSERT_EQ(ctf_dynhash_step(a, &it, &key, &value), 0);
  EXPECT_EQ(ctf_dynhash_step(b, &it, &key, &value), ECTF_NEXT_WRONGFP);
  EXPECT_EQ(ctf_dynhash_step_sorted(a, &it, &key, &value, ctf_dynhash_order_by_name, nullptr),
            ECTF_NEXT_WRONGFUN);
  // A refused call leaves the iterator with the caller, who must free an unfinished walk and null
  // the pointer before starting another.
  ctf_iter_free(it);
  it = nullptr;

  std::vector<std::string> order;
  while ((err = ctf_dynhash_step_sorted(b, &it, &key, nullptr, ctf_dynhash_order_by_name, nullptr)) == 0)
    order.push_back(static_cast<char*>(key));
  EXPECT_EQ(err, ECTF_NEXT_END);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
  // A sorted iterator handed to the plain step is refused.
  ASSERT_EQ(ctf_dynhash_step_sorted(b, &it, &key, nullptr, ctf_dynhash_order_by_name, nullptr), 0);
  EXPECT_EQ(ctf_dynhash_step(b, &it, &key, nullptr), ECTF_NEXT_WRONGFUN);
  // The copy is a separate object, so both it and the original need freeing.
  ctf_iter* copy = ctf_iter_copy(it);
  ASSERT_NE(copy, nullptr);
  ctf_iter_free(copy);
  ctf_iter_free(it);
  it = nullptr;

  ctf_dynhash* empty = ctf_dynhash_new(ctf_key_hash_word, ctf_key_equal_word, nullptr, nullptr);
  EXPECT_EQ(ctf_dynhash_step_sorted(empty, &it, &key, &value, ctf_dynhash_order_by_name, nullptr),
            ECTF_NEXT_END);
  EXPECT_EQ(it, nullptr);
  ctf_dynhash_clear(a);
  EXPECT_EQ(ctf_dynhash_elements(a), 0u);
  ctf_dynhash_free(a);
  ctf_dynhash_free(b);
  ctf_dynhash_free(empty);
}

TEST(CtfDynhash, PairKeys) {
  ctf_dynhash* h = ctf_dynhash_new(ctf_key_hash_dict_type, ctf_key_equal_dict_type, free, nullptr);
  // Just an address to compare: there is no dictionary behind it, so hashing and equality must
  // work on the pointer value without following it.
  ctf_dict* d1 = reinterpret_cast<ctf_dict*>(0x1000);
  for (uint64_t t = 1; t <= 3; ++t) {
    auto* k = static_cast<ctf_dict_type_key*>(malloc(sizeof(ctf_dict_type_key)));
    *k = {d1, t};
    ctf_dynhash_put(h, k, ctf_word_key(t + 100));
  }
  // Lookup goes by content, so a key on the stack finds the heap key holding the same pair: type 2
  // gives 102. Changing only the dictionary half must then miss.
  ctf_dict_type_key probe = {d1, 2};
  EXPECT_EQ(ctf_word_of(ctf_dynhash_get(h, &probe)), 102u);
  probe.cltk_fp = nullptr;
  EXPECT_EQ(ctf_dynhash_get(h, &probe), nullptr);
  ctf_dynhash_free(h);
  ctf_input_type_key a = {-1, 5}, b = {-1, 5};
  ctf_hash_item ia = {&a, nullptr, nullptr}, ib = {&b, nullptr, nullptr};
  // Equal keys at different addresses must hash alike, or a lookup could miss an entry that is
  // there.
  EXPECT_EQ(ctf_key_hash_input_type(&ia), ctf_key_hash_input_type(&ib));
  EXPECT_TRUE(ctf_key_equal_input_type(&ia, &ib));
}

TEST(CtfKeyset, ZeroAndOneAreKeys) {
  ctf_keyset* s = ctf_keyset_new(default_pointer_hash, default_pointer_equal, nullptr);
  EXPECT_EQ(ctf_keyset_any(s), nullptr);
  ASSERT_EQ(ctf_keyset_add(s, nullptr), 0);
  // The sole member is the null key, so this null looks the same as the one for an empty set.
  // ctf_keyset_has tells the two apart.
  EXPECT_EQ(ctf_keyset_any(s), nullptr);
  EXPECT_EQ(ctf_keyset_has(s, nullptr, nullptr), 1);
  ASSERT_EQ(ctf_keyset_add(s, ctf_word_key(1)), 0);
  ASSERT_EQ(ctf_keyset_add(s, ctf_word_key(77)), 0);
  ASSERT_EQ(ctf_keyset_add(s, ctf_word_key(77)), 0);
  // Adding 77 twice succeeds both times but counts once, leaving 0, 1 and 77.
  EXPECT_EQ(ctf_keyset_count(s), 3u);
  // Starts at a value that is not in the set, so the check below proves that the call wrote the
  // stored key.
  const void* stored = reinterpret_cast<const void*>(99);
  EXPECT_EQ(ctf_keyset_has(s, ctf_word_key(1), &stored), 1);
  EXPECT_EQ(stored, ctf_word_key(1));
  EXPECT_EQ(ctf_keyset_get(s, ctf_word_key(1)), ctf_word_key(1));
  EXPECT_EQ(ctf_keyset_has(s, ctf_word_key(2), nullptr), 0);
  std::vector<uint64_t> keys;
  ctf_iter* it = nullptr;
  const void* k;
  int err;
  while ((err = ctf_keyset_step(s, &it, &k)) == 0) keys.push_back(ctf_word_of(k));
  EXPECT_EQ(err, ECTF_NEXT_END);
  // The walk promises no order, so the keys are sorted before comparing.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{0, 1, 77}));
  ctf_keyset_delete(s, nullptr);
  EXPECT_EQ(ctf_keyset_has(s, nullptr, nullptr), 0);
  ctf_keyset_free(s);
  ctf_keyset_free(nullptr);
}

// ---------------------------------------------------------------------------
// Errors, messages, the debug trace, versions and options.

class CtfErrors : public ::testing::Test {
 protected:
  // Messages on the global queue and the debug setting outlive a dictionary, so a test must not
  // inherit them from the one before.
  void SetUp() override { ctf_reset_for_tests(); }
  void TearDown() override {
    unsetenv("LIBWEND_DEBUG");
    ctf_reset_for_tests();
  }
};

TEST_F(CtfErrors, Texts) {
  EXPECT_STREQ(ctf_error_text(1000), "File is not in CTF or ELF format.");
  EXPECT_STREQ(ctf_error_text(1052), "End of iteration.");
  EXPECT_STREQ(ctf_error_text(1059), "Invalid CTF dict flag specified.");
  std::string unknown = ctf_error_text(1060);  // strerror's buffer is reused: copy first
  std::string system = strerror(1060);
  EXPECT_EQ(unknown, system);
  EXPECT_STREQ(ctf_error_text(ENOMEM), strerror(ENOMEM));
}

TEST_F(CtfErrors, MessagesComeBackInOrder) {
  ctftest::dict_builder b;
  ctf_dict* fp = ctftest::open_bytes(b.build(), nullptr);
  ASSERT_NE(fp, nullptr);
  ctf_report(fp, 0, ECTF_CORRUPT, "first %d", 1);
  ctf_report(fp, 1, 0, "second");
  ctf_report(fp, 0, 0, "third");
  ctf_iter* it = nullptr;
  int warning = -1;
  std::vector<std::pair<std::string, int>> got;
  // Reading removes a message from the queue, and the caller owns the returned text. Null ends the
  // loop; with no error pointer passed, the reason is then found on the dictionary.
  while (char* text = ctf_next_diagnostic(fp, &it, &warning, nullptr)) {
    got.emplace_back(text, warning);
    free(text);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"first 1", 0}, {"second", 1}, {"third", 0}}));
  EXPECT_EQ(ctf_last_error(fp), ECTF_NEXT_END);
  EXPECT_EQ(it, nullptr);

  // An iterator of another dictionary is refused.
  ctf_report(fp, 0, 0, "again");
  // A report without a dictionary goes to the global queue, which is read back by passing null as
  // well.
  ctf_report(nullptr, 0, 0, "global");
  char* t = ctf_next_diagnostic(nullptr, &it, nullptr, nullptr);
  EXPECT_STREQ(t, "global");
  free(t);
  int err = 0;
  // The iterator belongs to the global queue, so fp must refuse it. The refusal consumes nothing:
  // "again" is still queued and turns up in the next walk.
  EXPECT_EQ(ctf_next_diagnostic(fp, &it, nullptr, &err), nullptr);
  EXPECT_EQ(err, ECTF_NEXT_WRONGFP);
  ctf_iter_free(it);

  // Internal failures set 1050 and queue their report.
  ctf_internal_failure(fp, "file.cpp", 12, "a == b");
  EXPECT_EQ(ctf_last_error(fp), ECTF_INTERNAL);
  it = nullptr;
  std::vector<std::string> texts;
  while (char* s = ctf_next_diagnostic(fp, &it, nullptr, nullptr)) {
    texts.push_back(s);
    free(s);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"again", "file.cpp: 12: libwend assertion failed: a == b"}));
  ctf_dict_close(fp);
}

TEST_F(CtfErrors, FailedOpensLeaveTheirMessagesOnTheGlobalQueue) {
  ctftest::dict_builder b;
  bytes d = b.build();
  // Overwrites the flags byte of the header, so the open fails there with the 40 seen in the
  // expected message.
  d[3] = 0x40;
  int err = 0;
  EXPECT_EQ(ctftest::open_bytes(d, &err), nullptr);
  // A dictionary failing after its record was made moves its own
  // messages to the global queue too.
  ctftest::dict_builder k;
  // One hand-made type record: no name, then an info word with kind 15 in the bits from 26 up,
  // then a zero word. The kind is reported in hex, as f.
  k.word(k.types, 0);
  k.word(k.types, 15u << 26);
  k.word(k.types, 0);
  EXPECT_EQ(ctftest::open_bytes(k.build(), &err), nullptr);
  EXPECT_EQ(err, ECTF_CORRUPT);
  EXPECT_EQ(ctftest::drain_global(), (std::vector<std::string>{"ctf_bufopen: invalid header flags: 40",
                                                               "detected invalid CTF kind: f"}));
}

// Runs FN with standard output and standard error going to files; returns
// what each received.
std::pair<std::string, std::string> capture_std(const std::function<void()>& fn) {
  vktest::scratch_dir dir;
  // Text already buffered must reach the real streams before the descriptors change, or it would
  // end up in the capture files.
  fflush(stdout);
  fflush(stderr);
  // Keeps duplicates of the original descriptors, the only way back once dup2 has replaced 1 and
  // 2.
  int saved_out = dup(1), saved_err = dup(2);
  int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int errf = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(errf, 2);
  fn();
  // Pushes out what fn printed while 1 and 2 still point to the files. After the restore it would
  // go to the real output and be missing from the result.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(out);
  close(errf);
  close(saved_out);
  close(saved_err);
  return {vktest::read_file(dir.file("out")), vktest::read_file(dir.file("err"))};
}

TEST_F(CtfErrors, DebugTraceGoesToStandardErrorOnly) {
  setenv("LIBWEND_DEBUG", "", 1);  // set, even empty: debugging is on
  ctftest::dict_builder b;
  bytes d = b.build();
  auto [out, err] = capture_std([&] {
    ctf_dict* fp = ctftest::open_bytes(d, nullptr);
    ctf_dict_close(fp);
  });
  EXPECT_EQ(ctf_debug_enabled(), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("libwend DEBUG: ctf_bufopen: magic=0xdff2 version=4\n"), std::string::npos) << err;
  EXPECT_NE(err.find("libwend DEBUG: ctf_dict_close("), std::string::npos) << err;

  // Switching off must itself be silent, while switching on announces itself, so the message
  // depends on the new setting and not the old one.
  auto [out2, err2] = capture_std([] { ctf_debug_switch(0); });
  EXPECT_EQ(ctf_debug_enabled(), 0);
  EXPECT_EQ(out2 + err2, "");
  auto [out3, err3] = capture_std([] { ctf_debug_switch(1); });
  EXPECT_EQ(out3, "");
  EXPECT_EQ(err3, "libwend DEBUG: CTF debugging set to 1\n");
}

TEST_F(CtfErrors, DebugIsOffWithoutTheVariable) {
  // Clears any value inherited from the shell that runs the tests.
  unsetenv("LIBWEND_DEBUG");
  auto [out, err] = capture_std([] {
    ctftest::dict_builder b;
    ctf_dict_close(ctftest::open_bytes(b.build(), nullptr));
  });
  EXPECT_EQ(ctf_debug_enabled(), 0);
  EXPECT_EQ(out + err, "");
}

TEST_F(CtfErrors, VersionsAndOptions) {
  // No dictionary is involved, so failures are reported through errno. Version 3 is known but
  // unsupported, a negative one is invalid, and 0 just asks for the current version, 4.
  errno = 0;
  EXPECT_EQ(ctf_version(3), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(ctf_version(-1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ctf_version(0), 4);
  EXPECT_EQ(ctf_version(4), 4);

  ctftest::dict_builder b;
  ctf_dict* fp = ctftest::open_bytes(b.build(), nullptr);
  EXPECT_EQ(ctf_dict_option(fp, LWEND_OPT_UNIQUE_ENUMERATORS), 0);
  EXPECT_EQ(ctf_dict_set_option(fp, LWEND_OPT_UNIQUE_ENUMERATORS, 1), 0);
  EXPECT_EQ(ctf_dict_option(fp, LWEND_OPT_UNIQUE_ENUMERATORS), 1);
  // The option takes 0 or 1; 2 is rejected with an error on the dictionary. An option number that
  // is not known, such as 7 below, gives -1 even when only read.
  EXPECT_EQ(ctf_dict_set_option(fp, LWEND_OPT_UNIQUE_ENUMERATORS, 2), -1);
  EXPECT_EQ(ctf_last_error(fp), ECTF_BADFLAG);
  EXPECT_EQ(ctf_dict_option(fp, 7), -1);
  ctf_dict_close(fp);
}

TEST_F(CtfErrors, ReadAtReadsToTheEnd) {
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("f"), "0123456789");
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  char buf[16] = {};
  EXPECT_EQ(ctf_read_at(fd, buf, 4, 3), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Only 4 of the 16 bytes asked for remain after offset 6 in the 10-byte file. Reaching the end
  // gives a short count, not an error; -1 is kept for real failures such as the bad descriptor
  // below.
  EXPECT_EQ(ctf_read_at(fd, buf, 16, 6), 4);
  EXPECT_EQ(ctf_read_at(fd, buf, 0, 0), 0);
  close(fd);
  EXPECT_EQ(ctf_read_at(-1, buf, 4, 0), -1);
}

}  // namespace
