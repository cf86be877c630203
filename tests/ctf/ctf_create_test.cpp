// Writable dictionaries: creating every kind of type, serialising and
// reopening (plain, compressed, both byte orders), copying types between
// dictionaries, and the type queries against the compiler's own layout.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ctf_test_util.h"

namespace {

using ctftest::bytes;

// Writes the id in lowercase hex without a prefix, so the first type of a child dictionary comes
// out as "80000001" and its child bit is easy to spot in a failed comparison.
std::string hexid(ctf_id_t id) {
  std::ostringstream s;
  s << std::hex << id;
  return s.str();
}

// Every answer the queries give about FP's types, variables and a few
// C-name lookups, one line per type.
std::string answers(ctf_dict* fp, const std::vector<std::string>& lookups = {}) {
  // The text is the unit of comparison: two dictionaries agree when their strings are equal. It
  // holds raw ids, so a round trip must keep the numbering as well as the names and sizes. Use
  // named_answers where ids may differ.
  std::ostringstream out;
  ctf_iter* it = nullptr;
  int root = 0;
  ctf_id_t id;
  // The iterator starts out null and is passed by address, so the step function can keep its place
  // between calls. CTF_ERR ends the walk; a real id cannot be mistaken for it.
  while ((id = ctf_type_step(fp, &it, &root, 1)) != CTF_ERR) {
    out << hexid(id) << " kind " << ctf_kind_of(fp, id) << " root " << root << " '" << ctf_name_of(fp, id)
        << "' size " << ctf_size_of(fp, id) << " align " << ctf_align_of(fp, id);
    ctf_encoding enc;
    if (ctf_encoding_of(fp, id, &enc) == 0)
      out << " enc " << enc.cte_format << "/" << enc.cte_offset << "/" << enc.cte_bits;
    // The optional parts are printed when their query succeeds and left out otherwise. A query
    // that starts to fail after a round trip therefore changes the line, and so does one that
    // starts to succeed.
    ctf_id_t ref = ctf_referent_of(fp, id);
    if (ref != CTF_ERR) out << " ref " << hexid(ref);
    ctf_arinfo ai;
    if (ctf_array_of(fp, id, &ai) == 0)
      out << " array " << hexid(ai.ctr_contents) << "/" << hexid(ai.ctr_index) << "/" << ai.ctr_nelems;
    ctf_funcinfo fi;
    // The kind is tested first, so ctf_function_of runs for function types alone and the last
    // error is not touched for the other kinds.
    if (ctf_kind_of(fp, id) == CTF_K_FUNCTION && ctf_function_of(fp, id, &fi) == 0) {
      out << " returns " << hexid(fi.ctc_return) << " flags " << fi.ctc_flags << " args";
      // One slot more than the argument count keeps data() a usable pointer for a function without
      // arguments. With two arguments the vector has three slots and the loop below reads the
      // first two.
      std::vector<ctf_id_t> args(fi.ctc_argc + 1);
      ctf_function_args_of(fp, id, fi.ctc_argc, args.data());
      for (uint32_t i = 0; i < fi.ctc_argc; ++i) out << " " << hexid(args[i]);
    }
    ctf_id_t k = ctf_kind_of(fp, id);
    if (k == CTF_K_STRUCT || k == CTF_K_UNION) {
      ctf_iter* mit = nullptr;
      const char* name;
      ctf_id_t mtype;
      int64_t off;
      // Offset 0 is a good answer, being that of a first member, so the loop runs while the result
      // is not negative. With CTF_MN_RECURSE the members of an unnamed struct or union are listed
      // too, at offsets counted from the outer type.
      while ((off = ctf_member_step(fp, id, &mit, &name, &mtype, CTF_MN_RECURSE)) >= 0)
        out << " {" << name << " " << hexid(mtype) << " @" << off << "}";
    }
    if (k == CTF_K_ENUM) {
      ctf_iter* eit = nullptr;
      const char* name;
      int value;
      while ((name = ctf_enumerator_step(fp, id, &eit, &value)) != nullptr) out << " " << name << "=" << value;
    }
    out << "\n";
  }
  // Variables go through a sorted map because the order of the walk may change once the dictionary
  // is written: build_every_kind adds "v_int" before "a_s", and the text lists "a_s" first in
  // either case.
  std::map<std::string, ctf_id_t> vars;
  const char* vname;
  ctf_iter* vit = nullptr;
  while ((id = ctf_variable_step(fp, &vit, &vname)) != CTF_ERR) vars[vname] = id;
  for (const auto& [n, t] : vars) out << "var " << n << " " << hexid(t) << "\n";
  // A failed lookup is part of the answer. Its error code is read straight after the call, before
  // another query on the same dictionary can replace it, and printed in decimal, as in "lookup
  // 'int **' error 1026".
  for (const std::string& l : lookups) {
    ctf_id_t t = ctf_type_by_name(fp, l.c_str());
    out << "lookup '" << l << "' " << (t == CTF_ERR ? "error " + std::to_string(ctf_last_error(fp)) : hexid(t))
        << "\n";
  }
  return out.str();
}

// Opens a copy of the serialised bytes, so the caller may free the written buffer at once. The
// copy lives in the caller's vector, which has to stay unchanged until the dictionary is closed.
// The check here is an EXPECT because ASSERT cannot be used in a function that returns a value;
// callers must test the result for null themselves.
ctf_dict* reopen(const unsigned char* buf, uint64_t len, bytes* keep) {
  keep->assign(buf, buf + len);
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(*keep, &err);
  EXPECT_NE(fp, nullptr) << ctf_error_text(err);
  return fp;
}

// Gives each test one empty writable dictionary. The library's state is reset before it is made
// and again after it is closed, so errors and messages of one test do not reach the next.
class CtfCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    ctf_reset_for_tests();
    int err = 0;
    fp_ = ctf_dict_new_writable(&err);
    ASSERT_NE(fp_, nullptr) << ctf_error_text(err);
  }
  void TearDown() override {
    ctf_dict_close(fp_);
    // The round-trip test ends on a foreign-endian form with the variable still set, and it can
    // also stop early at an ASSERT. Clearing it here keeps the tests that follow in the same
    // process writing in host order.
    unsetenv("LIBWEND_WRITE_FOREIGN_ENDIAN");
    ctf_reset_for_tests();
  }
  // Adds a root-visible integer at bit offset 0. The format defaults to 1, the value the other
  // plain integers in these tests use, so most callers give just a name and a width.
  ctf_id_t add_int(const char* name, uint32_t bits, uint32_t format = 1) {
    ctf_encoding e = {format, 0, bits};
    return ctf_add_int_type(fp_, 1, name, &e);
  }
  ctf_dict* fp_ = nullptr;
};

// A dictionary holding every kind of type.
void build_every_kind(ctf_dict* fp) {
  // The three numbers of an encoding are format, bit offset and width in bits, the same order in
  // which answers prints them: "int" shows up there as "enc 1/0/32".
  ctf_encoding ie = {1, 0, 32}, ce = {3, 0, 8}, le = {1, 0, 64}, fe = {1, 0, 64};
  ctf_id_t i = ctf_add_int_type(fp, 1, "int", &ie);
  ctf_id_t c = ctf_add_int_type(fp, 1, "char", &ce);
  ctf_id_t l = ctf_add_int_type(fp, 1, "long", &le);
  ctf_id_t d = ctf_add_float_type(fp, 1, "double", &fe);
  ctf_id_t ip = ctf_add_pointer_to(fp, 1, i);
  ctf_id_t cc = ctf_add_const_of(fp, 1, c);
  ctf_id_t ccp = ctf_add_pointer_to(fp, 1, cc);
  ctf_id_t vi = ctf_add_volatile_of(fp, 1, i);
  ctf_id_t rp = ctf_add_restrict_of(fp, 1, ccp);
  ctf_id_t td = ctf_add_typedef_type(fp, 1, "myint", i);
  ctf_id_t td2 = ctf_add_typedef_type(fp, 1, "myint2", td);
  // The array takes its element type first, then the index type, then the count: ten chars indexed
  // by long, 10 bytes in all.
  ctf_array_desc ad = {c, l, 10};
  ctf_id_t arr = ctf_add_array(fp, 1, &ad);
  ctf_id_t args[] = {i, ccp};
  ctf_func_desc fd = {i, 2, CTF_FUNC_VARARG};
  ctf_id_t fn = ctf_add_function_type(fp, 1, &fd, args);
  ctf_id_t fwd = ctf_add_forward_decl(fp, 1, "later", CTF_K_STRUCT);
  ctf_id_t en = ctf_add_enum_type(fp, 1, "colour");
  ASSERT_EQ(ctf_add_enum_constant(fp, en, "RED", 0), 0);
  // A negative value checks that the sign survives serialisation in both byte orders.
  ASSERT_EQ(ctf_add_enum_constant(fp, en, "BLUE", -3), 0);
  ctf_id_t st = ctf_add_struct_type(fp, 1, "s");
  // The pointer is made while the struct is still empty, because the member "next" needs its id.
  // This gives the dictionary a type that refers to itself.
  ctf_id_t sp = ctf_add_pointer_to(fp, 1, st);
  ASSERT_EQ(ctf_add_member_natural(fp, st, "a", c), 0);
  ASSERT_EQ(ctf_add_member_natural(fp, st, "b", l), 0);
  ASSERT_EQ(ctf_add_member_natural(fp, st, "next", sp), 0);
  ASSERT_EQ(ctf_add_member_natural(fp, st, "name", arr), 0);
  ctf_encoding be = {1, 0, 3};
  // The four natural members fill bytes 0 to 33: "a" at 0, "b" at 8, "next" at 16 and the ten
  // chars of "name" at 24. The explicit bit offsets then put "bits" at byte 40 and "hue" at byte
  // 44, past that end and with gaps that the written form must keep.
  ASSERT_EQ(ctf_add_member_by_encoding(fp, st, "bits", i, 8 * 40, &be), 0);
  ASSERT_EQ(ctf_add_member_offset(fp, st, "hue", en, 8 * 44), 0);
  ctf_id_t un = ctf_add_union_type(fp, 1, "u");
  ASSERT_EQ(ctf_add_member_natural(fp, un, "x", d), 0);
  ASSERT_EQ(ctf_add_member_natural(fp, un, "y", vi), 0);
  ASSERT_EQ(ctf_add_member_natural(fp, un, "z", rp), 0);
  ctf_id_t lt = ctf_add_struct_type(fp, 1, "later");
  // Adding a struct under the forward's name turns the forward into that struct and keeps its id,
  // so whatever already refers to the id needs no update.
  EXPECT_EQ(lt, fwd);
  ASSERT_EQ(ctf_add_member_natural(fp, lt, "f", fn == CTF_ERR ? i : ip), 0);
  // The empty name makes the union an unnamed member, so a recursive walk of "struct later" also
  // reports "x", "y" and "z". That exercises the descent in answers.
  ASSERT_EQ(ctf_add_member_natural(fp, lt, "", un), 0);
  ASSERT_EQ(ctf_add_member_natural(fp, lt, "g", td2), 0);
  ctf_id_t unk = ctf_add_unknown(fp, 1, "mystery");
  ASSERT_NE(unk, CTF_ERR);
  // The slice takes 4 bits of the long, starting at bit 4. It is the one type here added with root
  // flag 0, where the others pass 1.
  ctf_encoding se = {1, 4, 4};
  ASSERT_NE(ctf_add_bitslice(fp, 0, l, &se), CTF_ERR);
  ASSERT_NE(ctf_add_struct_of_size(fp, 1, "huge", 0x30000000ull), CTF_ERR);
  ASSERT_EQ(ctf_add_member_offset(fp, ctf_type_by_name(fp, "struct huge"), "m", l, 0), 0);
  // The byte offset 0x2fffff00 is 0x17ffff800 in bits, which needs more than 32 bits. The member
  // therefore checks that the high word of an offset is written and read back along with the low
  // one.
  ASSERT_EQ(ctf_add_member_offset(fp, ctf_type_by_name(fp, "struct huge"), "far", l, 8ull * 0x2fffff00), 0);
  ASSERT_NE(fn, CTF_ERR);
  // The names are given out of alphabetical order, so writing and reading have to cope with an
  // order other than the one in which they were added.
  ASSERT_EQ(ctf_add_variable_raw(fp, "v_int", i), 0);
  ASSERT_EQ(ctf_add_variable_raw(fp, "a_s", st), 0);
  // The second argument tells the two symbol tables apart: 1 files the name under functions, 0
  // under data objects.
  ASSERT_EQ(ctf_add_symbol_type_raw(fp, 1, "func", fn), 0);
  ASSERT_EQ(ctf_add_symbol_type_raw(fp, 0, "obj", st), 0);
}

const std::vector<std::string> kLookups = {
    "int",     "struct s", "struct s *", "int *",     "int **", "const char *", "myint2",
    "union u", "enum colour", "struct later", "",     "struct", "unsigned int", "const int",
};

// Takes the answers of the writable dictionary as the reference, writes it in four forms (plain
// and compressed, host and foreign byte order), and requires the reopened dictionary to give the
// very same text. After each write the source is asked again, since serialising works on live
// records and must not change what they say.
TEST_F(CtfCreate, EveryKindRoundTripsThroughEachWriteForm) {
  build_every_kind(fp_);
  // An ASSERT inside build_every_kind leaves that helper but not this test, so the failure has to
  // be looked up here. Going on would compare a half-built dictionary.
  if (HasFatalFailure()) return;
  const std::string before = answers(fp_, kLookups);
  // These checks pin the reference itself. Without them a lookup that is wrong in the same way
  // before and after the round trip would go unnoticed.
  EXPECT_NE(before.find("lookup 'struct s *' "), std::string::npos);
  EXPECT_NE(before.find("lookup 'int **' error 1026"), std::string::npos);
  EXPECT_NE(before.find("lookup '' error 1027"), std::string::npos);
  EXPECT_NE(before.find("lookup 'struct' error 1026"), std::string::npos);
  EXPECT_NE(before.find("lookup 'unsigned int' error 1026"), std::string::npos);
  // The dictionary has a const char but no const int, yet the lookup succeeds: the qualifier is
  // passed over and the plain int is found. "unsigned int" gets no such treatment and fails with
  // 1026 above.
  EXPECT_EQ(ctf_type_by_name(fp_, "const int"), ctf_type_by_name(fp_, "int"));

  struct form {
    uint64_t threshold;
    bool foreign;
  };
  // A threshold of 0 compresses even the smallest dictionary and UINT64_MAX leaves it plain, so
  // the two extremes select the form whatever the size of the contents.
  for (form f : {form{UINT64_MAX, false}, form{0, false}, form{UINT64_MAX, true}, form{0, true}}) {
    SCOPED_TRACE(std::string(f.threshold == 0 ? "compressed" : "plain") + (f.foreign ? " foreign" : " host"));
    if (f.foreign)
      setenv("LIBWEND_WRITE_FOREIGN_ENDIAN", "1", 1);
    else
      unsetenv("LIBWEND_WRITE_FOREIGN_ENDIAN");
    uint64_t len = 0;
    unsigned char* buf = ctf_write_mem(fp_, &len, f.threshold);
    ASSERT_NE(buf, nullptr) << ctf_error_text(ctf_last_error(fp_));
    if (f.foreign) {
      // The CTF magic is the 16-bit value 0xdff2. With its bytes swapped on a little-endian host
      // the high byte comes first, which is what these two checks expect.
      EXPECT_EQ(buf[0], 0xdf);
      EXPECT_EQ(buf[1], 0xf2);
    }
    // The flags are a single byte, so this test reads the same in either byte order.
    EXPECT_EQ((buf[3] & CTF_HDR_COMPRESSED) != 0, f.threshold == 0);
    bytes keep;
    ctf_dict* back = reopen(buf, len, &keep);
    free(buf);
    ASSERT_NE(back, nullptr);
    // Equal text means equal ids too, so reopening may not renumber types. The kLookups part also
    // goes through the name tables that are rebuilt on opening.
    EXPECT_EQ(answers(back, kLookups), before);
    // Symbols do not appear in the text of answers, so they are checked on their own.
    EXPECT_EQ(ctf_kind_of(back, ctf_symbol_type_by_name(back, "func")), CTF_K_FUNCTION);
    EXPECT_EQ(ctf_symbol_type_by_name(back, "obj"), ctf_type_by_name(back, "struct s"));
    EXPECT_EQ(ctf_variable_type(back, "a_s"), ctf_type_by_name(back, "struct s"));
    ctf_dict_close(back);
    // The writable dictionary still answers the same after being written.
    EXPECT_EQ(answers(fp_, kLookups), before);
  }
}

// Works through the layout rules of the adders: byte sizes of odd widths, explicit and natural
// member placement, growth of the member block, completion of forwards, and the errors for bad
// arguments.
TEST_F(CtfCreate, SizesMembersAndPlacement) {
  // An integer's size is its width in bytes rounded up to a power of two: 1 bit takes 1 byte, 24
  // bits take 3 and so become 4, and a width of 0 stays 0.
  EXPECT_EQ(ctf_size_of(fp_, add_int("b1", 1)), 1);
  EXPECT_EQ(ctf_size_of(fp_, add_int("b24", 24)), 4);
  EXPECT_EQ(ctf_size_of(fp_, add_int("b0", 0)), 0);
  ctf_id_t i = add_int("int", 32), c = add_int("char", 8), l = add_int("long", 64);

  ctf_id_t s = ctf_add_struct_type(fp_, 1, "s");
  ASSERT_EQ(ctf_add_member_offset(fp_, s, "first", i, 64), 0);  // first member: offset 0
  ASSERT_EQ(ctf_add_member_offset(fp_, s, "second", i, 64), 0);
  // "second" starts at bit 64 and is 32 bits wide, so it ends at bit 96, which is byte 12. The
  // offset asked for "first" was dropped, but the one for "second" is used as given.
  EXPECT_EQ(ctf_size_of(fp_, s), 12);
  ctf_membinfo mi;
  ASSERT_EQ(ctf_member_named(fp_, s, "first", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 0u);

  ctf_id_t n = ctf_add_struct_type(fp_, 1, "natural");
  ASSERT_EQ(ctf_add_member_natural(fp_, n, "i", i), 0);
  ASSERT_EQ(ctf_add_member_natural(fp_, n, "c", c), 0);
  ASSERT_EQ(ctf_add_member_natural(fp_, n, "l", l), 0);
  ASSERT_EQ(ctf_member_named(fp_, n, "c", &mi), 0);
  // "c" follows the 32 bits of "i" directly. It ends at bit 40, and "l" needs 64-bit alignment, so
  // its offset is rounded up from 40 to 64 and the struct ends at byte 16.
  EXPECT_EQ(mi.ctm_offset, 32u);
  ASSERT_EQ(ctf_member_named(fp_, n, "l", &mi), 0);
  EXPECT_EQ(mi.ctm_offset, 64u);
  EXPECT_EQ(ctf_size_of(fp_, n), 16);
  // A repeated member name is refused and nothing is added, unlike a repeated enumerator, which is
  // kept unless the option for unique enumerators is set.
  EXPECT_EQ(ctf_add_member_natural(fp_, n, "c", c), -1);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_DUPLICATE);

  // The 16th member doubles the block; earlier names still resolve.
  ctf_id_t big = ctf_add_struct_type(fp_, 1, "big");
  for (int k = 0; k < 40; ++k)
    ASSERT_EQ(ctf_add_member_natural(fp_, big, ("m" + std::to_string(k)).c_str(), i), 0);
  ctf_dyntype* dtd = ctf_dyntype_get(fp_, big);
  ASSERT_NE(dtd, nullptr);
  // Member records are 16 bytes, so forty of them take 640 bytes: too many for a block of 512,
  // which leaves 1024 after the next doubling.
  EXPECT_EQ(dtd->dtd_vlen_alloc, 1024u);
  ASSERT_EQ(ctf_member_named(fp_, big, "m0", &mi), 0);
  ASSERT_EQ(ctf_member_named(fp_, big, "m39", &mi), 0);
  // The first and last names are looked up after the block has moved to a larger size. "m39"
  // follows 39 ints of 32 bits, so its offset is 1248.
  EXPECT_EQ(mi.ctm_offset, 39u * 32);

  // Forward completion, then a second struct of the name takes it over.
  ctf_id_t f = ctf_add_forward_decl(fp_, 1, "fw", CTF_K_STRUCT);
  // Declaring the same forward again gives back the existing id instead of a second type.
  EXPECT_EQ(ctf_add_forward_decl(fp_, 1, "fw", CTF_K_STRUCT), f);
  EXPECT_EQ(ctf_size_of(fp_, f), -1);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_INCOMPLETE);
  EXPECT_EQ(ctf_add_struct_type(fp_, 1, "fw"), f);
  EXPECT_EQ(ctf_kind_of(fp_, f), CTF_K_STRUCT);
  // The name now belongs to a complete struct, so there is no forward left to complete. The new
  // struct gets an id of its own, and lookups by name lead to it from here on.
  ctf_id_t f2 = ctf_add_struct_type(fp_, 1, "fw");
  EXPECT_NE(f2, f);
  EXPECT_EQ(ctf_type_by_name(fp_, "struct fw"), f2);

  // Errors of the adders.
  struct err_case {
    const char* what;
    ctf_id_t got;
    int code;
  } cases[] = {
      {"forward of a function kind", ctf_add_forward_decl(fp_, 1, "x", CTF_K_FUNCTION), ECTF_NOTSUE},
      {"root flag 2", ctf_add_struct_type(fp_, 2, "y"), EINVAL},
      {"unnamed integer", ctf_add_int_type(fp_, 1, "", nullptr), EINVAL},
      {"typedef without a name", ctf_add_typedef_type(fp_, 1, "", i), ECTF_NONAME},
      {"pointer to a missing type", ctf_add_pointer_to(fp_, 1, 999), ECTF_BADID},
      {"slice of a struct", [&] {
         // The adder wants the address of an encoding, so a lambda called on the spot holds one in
         // a local while the table is being initialised.
         ctf_encoding e = {0, 0, 3};
         return ctf_add_bitslice(fp_, 0, s, &e);
       }(), ECTF_NOTINTFP},
      {"slice too wide", [&] {
         ctf_encoding e = {0, 0, 300};
         return ctf_add_bitslice(fp_, 0, i, &e);
       }(), ECTF_SLICEOVERFLOW},
      {"function with flags 2", [&] {
         ctf_func_desc d = {i, 0, 2};
         return ctf_add_function_type(fp_, 1, &d, nullptr);
       }(), EINVAL},
      {"member of an int", ctf_add_member_natural(fp_, i, "q", i), ECTF_NOTSOU},
  };
  // The adders have already run, in table order, when the array was initialised. The loop looks at
  // the stored results.
  for (const err_case& ec : cases) {
    SCOPED_TRACE(ec.what);
    EXPECT_EQ(ec.got, CTF_ERR);
  }
  // The codes, checked one by one since each call overwrites the last.
  EXPECT_EQ(ctf_add_forward_decl(fp_, 1, "x", CTF_K_FUNCTION), CTF_ERR);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_NOTSUE);
  EXPECT_EQ(ctf_add_pointer_to(fp_, 1, 999), CTF_ERR);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_BADID);
}

// Covers the three ways a name clash is treated (kept, refused, replaced) and the snapshots that
// take back what was added after them.
TEST_F(CtfCreate, EnumeratorsClashesAndUndo) {
  ctf_id_t e = ctf_add_enum_type(fp_, 1, "e");
  ASSERT_EQ(ctf_add_enum_constant(fp_, e, "RED", 1), 0);
  ASSERT_EQ(ctf_add_enum_constant(fp_, e, "RED", 2), 0);  // a clash, both kept
  EXPECT_EQ(ctf_vlen_of(fp_, e), 2);
  int64_t v;
  // With two constants called "RED" a lookup has no single answer, so it reports the duplicate
  // instead of choosing one of the values.
  EXPECT_EQ(ctf_enum_constant_find(fp_, "RED", &v), CTF_ERR);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_DUPLICATE);
  // The option acts on additions made from now on. The two "RED" entries that are already there
  // stay.
  ASSERT_EQ(ctf_dict_set_option(fp_, LWEND_OPT_UNIQUE_ENUMERATORS, 1), 0);
  EXPECT_EQ(ctf_add_enum_constant(fp_, e, "RED", 3), -1);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_DUPLICATE);
  ASSERT_EQ(ctf_add_enum_constant(fp_, e, "GREEN", 7), 0);
  EXPECT_EQ(ctf_enum_constant_find(fp_, "GREEN", &v), e);
  EXPECT_EQ(v, 7);
  EXPECT_STREQ(ctf_enumerator_name(fp_, e, 7), "GREEN");

  const uint64_t before = fp_->ctf_typemax;
  // The snapshot marks the state to return to. The struct, its member and the variable added below
  // are later than it, so one undo removes them all and brings the highest type id back to its old
  // value.
  ctf_snap_point snap = ctf_take_snapshot(fp_);
  ctf_id_t s = ctf_add_struct_type(fp_, 1, "gone");
  ASSERT_NE(s, CTF_ERR);
  ASSERT_EQ(ctf_add_member_natural(fp_, s, "m", e), 0);
  ASSERT_EQ(ctf_add_variable_raw(fp_, "gone_var", s), 0);
  ASSERT_EQ(ctf_undo_to(fp_, snap), 0);
  EXPECT_EQ(fp_->ctf_typemax, before);
  EXPECT_EQ(ctf_type_by_name(fp_, "struct gone"), CTF_ERR);
  EXPECT_EQ(ctf_variable_type(fp_, "gone_var"), CTF_ERR);
  ctf_mark_committed(fp_);
  // Raising the committed mark to the current snapshot count puts the older snapshot behind it.
  // Undoing to a point before the mark would drop committed types, so it fails with
  // ECTF_OVERROLLBACK.
  fp_->ctf_snapshot_committed = fp_->ctf_snapshot_count;
  EXPECT_EQ(ctf_undo_to(fp_, snap), -1);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_OVERROLLBACK);

  // Variables: once refuses a second, raw replaces in the table.
  ctf_id_t i;
  {
    ctf_encoding ie = {1, 0, 32};
    i = ctf_add_int_type(fp_, 1, "int", &ie);
  }
  ASSERT_EQ(ctf_add_variable_once(fp_, "v", i), 0);
  EXPECT_EQ(ctf_add_variable_once(fp_, "v", e), -1);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_DUPLICATE);
  ASSERT_EQ(ctf_add_variable_raw(fp_, "v", e), 0);
  EXPECT_EQ(ctf_variable_type(fp_, "v"), e);
  // A function symbol must have a function type. The int is refused here, while the raw variants
  // are used elsewhere in this file to store a type for a symbol of the other sort.
  EXPECT_EQ(ctf_add_symbol_type(fp_, 1, "f", i), -1);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_NOTFUNC);
}

TEST_F(CtfCreate, EmptyDictionaryIsAHeaderAndOneNul) {
  uint64_t len = 0;
  unsigned char* buf = ctf_write_mem(fp_, &len, UINT64_MAX);
  ASSERT_NE(buf, nullptr);
  // The header is 52 bytes. The string table after it holds the empty string alone, one NUL at
  // offset 52, for a total of 53.
  ASSERT_EQ(len, 53u);
  EXPECT_EQ(buf[3], 10);
  EXPECT_EQ(buf[52], 0);
  free(buf);
}

// The full test uses the real limit of type ids: a dictionary one below it
// takes one more type, then reports 1039.
TEST_F(CtfCreate, FullAtTheLimitOfTypeIds) {
  // Sets the counter by hand, since creating two billion types is out of the question. The next id
  // is one higher, 0x7ffffffe, and after it the dictionary is full. Ids with the top bit set
  // belong to child dictionaries.
  fp_->ctf_typemax = 0x7ffffffd;
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t last = ctf_add_int_type(fp_, 1, "int", &ie);
  EXPECT_EQ(last, 0x7ffffffe);
  EXPECT_EQ(ctf_add_int_type(fp_, 1, "int2", &ie), CTF_ERR);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_FULL);
}

// The members a recursive walk of the damaged struct or union ID answers
// before it ends with ECTF_CORRUPT, leaving no iterator behind.
int damaged_recursive_walk(ctf_dict* fp, ctf_id_t id) {
  // The count lets callers put a bound on the work done before the loop was noticed. The iterator
  // must be null at the end, because a walk that fails has to release it just like one that
  // finishes.
  int steps = 0;
  ctf_iter* it = nullptr;
  while (ctf_member_step(fp, id, &it, nullptr, nullptr, CTF_MN_RECURSE) >= 0) ++steps;
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(ctf_last_error(fp), ECTF_CORRUPT);
  return steps;
}

// Damaged dictionaries whose type graphs loop: every walk ends with an
// error instead of running away.
TEST_F(CtfCreate, CyclesInTheTypeGraphEndWithErrors) {
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t i = ctf_add_int_type(fp_, 1, "int", &ie);
  ctf_id_t a = ctf_add_typedef_type(fp_, 1, "a", i);
  ctf_id_t b = ctf_add_typedef_type(fp_, 1, "b", a);
  ctf_id_t c = ctf_add_const_of(fp_, 1, b);
  ctf_id_t d = ctf_add_volatile_of(fp_, 1, c);
  ctf_id_t s = ctf_add_struct_type(fp_, 1, "self");
  ctf_id_t u = ctf_add_union_type(fp_, 1, "uself");
  ctf_id_t arr;
  {
    ctf_array_desc ad = {i, i, 2};
    arr = ctf_add_array(fp_, 1, &ad);
  }
  ASSERT_EQ(ctf_add_member_natural(fp_, s, "x", i), 0);
  ASSERT_EQ(ctf_add_member_natural(fp_, u, "x", i), 0);
  // Both pointers are made with a valid target first and then redirected at each other. A
  // pointer's target sits in ctt_sizetype, and the adders take ids of existing types, so a loop
  // like this has to be written into the records directly.
  ctf_id_t pa = ctf_add_pointer_to(fp_, 1, i);
  ctf_id_t pb = ctf_add_pointer_to(fp_, 1, i);
  ctf_dyntype_get(fp_, pa)->dtd_data.ctt_sizetype = static_cast<uint32_t>(pb);
  ctf_dyntype_get(fp_, pb)->dtd_data.ctt_sizetype = static_cast<uint32_t>(pa);
  // Damage: a -> b -> a; a long loop d -> c -> b -> a -> b through a; the
  // struct and union contain themselves unnamed; the array holds itself.
  ctf_dyntype_get(fp_, a)->dtd_data.ctt_sizetype = static_cast<uint32_t>(b);
  ctf_put32(ctf_dyntype_get(fp_, s)->dtd_vlen + 8, static_cast<uint32_t>(s));
  // A member record starts with its name word, and zero there makes the member unnamed. That
  // matters because recursive walks and name searches go down into unnamed members, here into the
  // struct itself.
  ctf_put32(ctf_dyntype_get(fp_, s)->dtd_vlen, 0);
  ctf_put32(ctf_dyntype_get(fp_, u)->dtd_vlen + 8, static_cast<uint32_t>(u));
  // An array record starts with the id of its element type, so the array becomes two elements of
  // itself and has no finite size.
  ctf_put32(ctf_dyntype_get(fp_, arr)->dtd_vlen, static_cast<uint32_t>(arr));

  uint64_t len = 0;
  unsigned char* buf = ctf_write_mem(fp_, &len, UINT64_MAX);
  ASSERT_NE(buf, nullptr);
  bytes keep;
  ctf_dict* st = reopen(buf, len, &keep);
  free(buf);
  ASSERT_NE(st, nullptr);
  // Writing patched the member's name back in; damage it again.
  ctf_put32(ctf_dyntype_get(fp_, s)->dtd_vlen, 0);
  // The same damage is met in two forms, the live records of the writable dictionary and the
  // parsed buffer of the reopened one, and the queries must stop in both.
  for (ctf_dict* fp : {fp_, st}) {
    SCOPED_TRACE(fp == fp_ ? "writable" : "reopened");
    ctftest::drain_global();
    EXPECT_EQ(ctf_type_unalias(fp, a), CTF_ERR);
    EXPECT_EQ(ctf_last_error(fp), ECTF_CORRUPT);
    // This chain enters the loop from outside: d, c, b, a, then b again. It does not come back to
    // d, so a check that compares with the starting type alone would run on without end.
    EXPECT_EQ(ctf_type_unalias(fp, d), CTF_ERR);
    EXPECT_EQ(ctf_last_error(fp), ECTF_CORRUPT);
    EXPECT_EQ(ctf_size_of(fp, d), -1);
    EXPECT_EQ(ctf_size_of(fp, arr), -1);
    EXPECT_EQ(ctf_align_of(fp, arr), -1);
    EXPECT_EQ(ctf_align_of(fp, u), -1);
    EXPECT_EQ(ctf_align_of(fp, s), -1);
    // Comparing these two means comparing their targets, which are the same two pointers the other
    // way round. The comparison has to give up and answer no.
    EXPECT_FALSE(ctf_types_compatible(fp, pa, fp, pb));
    ctf_membinfo mi;
    // The name does not exist, so the search cannot stop at an early match and has to go down into
    // the self-containing member.
    EXPECT_EQ(ctf_member_named(fp, s, "nothing", &mi), -1);
    EXPECT_LT(damaged_recursive_walk(fp, s), 5000);
    EXPECT_EQ(ctf_type_walk(fp, s, [](const char*, ctf_id_t, uint64_t, int, void*) { return 0; }, nullptr),
              -1);
    // Copying a looping type into a new dictionary fails cleanly.
    int err = 0;
    ctf_dict* dst = ctf_dict_new_writable(&err);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(ctf_add_type(dst, fp, arr), CTF_ERR);
    EXPECT_EQ(ctf_add_type(dst, fp, pa), CTF_ERR);
    // Both CTF_ERR and a real id differ from 0, so this accepts either outcome. What it
    // establishes is that copying the self-containing struct comes back at all.
    EXPECT_NE(ctf_add_type(dst, fp, s), 0);
    ctf_dict_close(dst);
  }
  std::vector<std::string> msgs = ctftest::drain_global();
  ctf_dict_close(st);
}

// Structs holding the next one twice, thirty levels deep: a valid type
// whose member tree has a billion paths.  Its alignment is found at once,
// and so is every member's as the levels are made.
TEST_F(CtfCreate, AlignmentOfStructsSharedLevelAfterLevel) {
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t inner = ctf_add_int_type(fp_, 1, "int", &ie);
  // Two members per level give 2 to the power of 30 paths to the int at the bottom. An alignment
  // query that followed every path would not finish in reasonable time, so a type met before must
  // not be worked out again from scratch.
  for (int level = 0; level < 30; ++level) {
    const std::string name = "level" + std::to_string(level);
    ctf_id_t s = ctf_add_struct_type(fp_, 1, name.c_str());
    ASSERT_NE(s, CTF_ERR);
    ASSERT_EQ(ctf_add_member_natural(fp_, s, "a", inner), 0);
    ASSERT_EQ(ctf_add_member_natural(fp_, s, "b", inner), 0);
    inner = s;
  }
  EXPECT_EQ(ctf_align_of(fp_, inner), 4);
  // The first level is two ints, 8 bytes, and each of the 29 levels above it doubles that, which
  // makes 4294967296. The value passes 32 bits, so the constant is widened before the shift.
  EXPECT_EQ(ctf_size_of(fp_, inner), int64_t{8} << 29);
}

// Two structs holding each other as unnamed members, each with more
// members: a recursive member walk reports the damage where the loop
// closes, instead of descending a thousand levels on every step.
TEST_F(CtfCreate, MutuallyNestedUnnamedMembersEndTheWalkAtOnce) {
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t i = ctf_add_int_type(fp_, 1, "int", &ie);
  ctf_id_t p = ctf_add_struct_type(fp_, 1, "p");
  ctf_id_t q = ctf_add_struct_type(fp_, 1, "q");
  for (ctf_id_t s : {p, q})
    for (const char* n : {"a", "x", "y"}) ASSERT_EQ(ctf_add_member_natural(fp_, s, n, i), 0);
  // Damage: the first member of each is unnamed and of the other's type.
  ctf_put32(ctf_dyntype_get(fp_, p)->dtd_vlen + 8, static_cast<uint32_t>(q));
  // The type word is at byte 8 of a record and the name word at byte 0. With both changed, the
  // first member of p is an unnamed q and, two lines on, the first member of q an unnamed p.
  ctf_put32(ctf_dyntype_get(fp_, p)->dtd_vlen, 0);
  ctf_put32(ctf_dyntype_get(fp_, q)->dtd_vlen + 8, static_cast<uint32_t>(p));
  ctf_put32(ctf_dyntype_get(fp_, q)->dtd_vlen, 0);
  ctftest::drain_global();
  EXPECT_LT(damaged_recursive_walk(fp_, p), 3);
  // Without descending, the members are listed as they are.
  int steps = 0;
  ctf_iter* it = nullptr;
  while (ctf_member_step(fp_, p, &it, nullptr, nullptr, 0) >= 0) ++steps;
  // Without CTF_MN_RECURSE the walk does not look inside members, so the damage stays out of its
  // way and the unnamed first member counts like "x" and "y".
  EXPECT_EQ(steps, 3);
  // A search by name meets the loop once, however many unnamed members
  // each struct has (the second would search the loop again).
  ctf_put32(ctf_dyntype_get(fp_, p)->dtd_vlen + 16 + 8, static_cast<uint32_t>(q));
  // The second record starts 16 bytes in, so this turns "x" into another unnamed q. There are now
  // two ways from p into the same loop.
  ctf_put32(ctf_dyntype_get(fp_, p)->dtd_vlen + 16, 0);
  ctf_membinfo mi;
  EXPECT_EQ(ctf_member_named(fp_, p, "nothing", &mi), -1);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_CORRUPT);
}

// The queries on a dictionary that gcc made agree with the compiler's own
// layout of the same source.
TEST(CtfLayout, QueriesMatchTheCompiler) {
  ctf_reset_for_tests();
  if (!ctftest::have_gcc_ctf()) GTEST_SKIP() << "gcc -gctf is not available";
  vktest::scratch_dir dir;
  std::string obj = ctftest::gcc_ctf_object(dir, "ctf_layout.c");
  bytes ctf = ctftest::dump_ctf(dir, obj);
  vktest::run_result r = vktest::run(
      {"llvm-objcopy", "--dump-section", ".layout=" + dir.file("layout.bin"), obj, dir.file("l2.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  bytes lb = vktest::read_bytes(dir.file("layout.bin"));
  std::vector<uint64_t> lay;
  // The .layout section is read as little-endian 64-bit numbers, one per entry of the table below.
  // The loop condition ignores a tail shorter than 8 bytes.
  for (size_t k = 0; k + 8 <= lb.size(); k += 8) lay.push_back(ctftest::get64le(lb, k));
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(ctf, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);

  // Byte offsets of members, in bits in CTF.
  auto off = [&](const char* type, const char* member) -> int64_t {
    // Failure gives -1, which no real offset equals, so a missing type or member shows up as a
    // mismatch under its own label. The division turns CTF's bits into the bytes the compiler
    // reports.
    ctf_membinfo mi;
    ctf_id_t t = ctf_type_by_name(fp, type);
    if (t == CTF_ERR || ctf_member_named(fp, t, member, &mi) < 0) return -1;
    return static_cast<int64_t>(mi.ctm_offset / 8);
  };
  auto size = [&](const char* type) { return ctf_size_of(fp, ctf_type_by_name(fp, type)); };
  auto align = [&](const char* type) { return ctf_align_of(fp, ctf_type_by_name(fp, type)); };
  auto member_size = [&](const char* type, const char* member) -> int64_t {
    // Goes through the member to reach its type, which is how the size of an array without a name
    // of its own can be asked for.
    ctf_membinfo mi;
    if (ctf_member_named(fp, ctf_type_by_name(fp, type), member, &mi) < 0) return -1;
    return ctf_size_of(fp, mi.ctm_type);
  };
  // The entries are matched with the compiler's numbers by position alone. A new entry has to be
  // added at the same place here and in the .layout data of the fixture.
  struct check {
    const char* what;
    int64_t got;
  } checks[] = {
      {"sizeof struct x", size("struct x")},
      {"alignof struct x", align("struct x")},
      {"x.c", off("struct x", "c")},
      {"x.l", off("struct x", "l")},
      {"x.s", off("struct x", "s")},
      {"sizeof struct bits", size("struct bits")},
      {"alignof struct bits", align("struct bits")},
      {"bits.wide", off("struct bits", "wide")},
      {"sizeof union u", size("union u")},
      {"alignof union u", align("union u")},
      {"sizeof struct nested", size("struct nested")},
      {"alignof struct nested", align("struct nested")},
      {"nested.inner", off("struct nested", "inner")},
      {"nested.un", off("struct nested", "un")},
      {"nested.name", off("struct nested", "name")},
      {"nested.matrix", off("struct nested", "matrix")},
      {"nested.next", off("struct nested", "next")},
      {"nested.h", off("struct nested", "h")},
      {"nested.kind", off("struct nested", "kind")},
      {"sizeof enum e", size("enum e")},
      {"alignof enum e", align("enum e")},
      {"sizeof handle_t", size("handle_t")},
      {"alignof handle_t", align("handle_t")},
      {"sizeof fnptr", size("fnptr")},
      {"sizeof int *", size("int *")},
      {"sizeof nested.name", member_size("struct nested", "name")},
      {"sizeof nested.matrix", member_size("struct nested", "matrix")},
      {"sizeof long double", size("long double")},
      {"alignof long double", align("long double")},
      {"sizeof _Bool", size("_Bool")},
  };
  // A fatal check, because the loop below indexes both lists with one counter and would read past
  // the table if the section held more numbers.
  ASSERT_EQ(lay.size(), std::size(checks));
  for (size_t k = 0; k < lay.size(); ++k) EXPECT_EQ(checks[k].got, static_cast<int64_t>(lay[k])) << checks[k].what;

  // Array bounds and function arguments.
  ctf_membinfo mi;
  ctf_arinfo ai;
  ASSERT_EQ(ctf_member_named(fp, ctf_type_by_name(fp, "struct nested"), "name", &mi), 0);
  ASSERT_EQ(ctf_array_of(fp, mi.ctm_type, &ai), 0);
  EXPECT_EQ(ai.ctr_nelems, 7u);
  // A typedef of a function pointer is two steps away from the function: removing the typedef
  // gives the pointer, and the pointer's referent is the function type.
  ctf_id_t fnp = ctf_type_unalias(fp, ctf_type_by_name(fp, "fnptr"));
  ctf_id_t fn = ctf_referent_of(fp, fnp);
  ctf_funcinfo fi;
  ASSERT_EQ(ctf_function_of(fp, fn, &fi), 0);
  ASSERT_EQ(fi.ctc_argc, 3u);
  EXPECT_EQ(fi.ctc_return, ctf_type_by_name(fp, "int"));
  ctf_id_t args[3];
  ASSERT_EQ(ctf_function_args_of(fp, fn, 3, args), 0);
  EXPECT_EQ(args[0], ctf_type_by_name(fp, "int"));
  EXPECT_EQ(ctf_size_of(fp, args[1]), 8);
  EXPECT_EQ(ctf_kind_of(fp, args[1]), CTF_K_POINTER);
  EXPECT_EQ(args[2], ctf_type_by_name(fp, "double"));
  // The typedef chain ends at unsigned int.
  EXPECT_EQ(ctf_type_unalias(fp, ctf_type_by_name(fp, "handle_t")), ctf_type_by_name(fp, "unsigned int"));
  // The pointer is reached by its C name and from the struct's id, and both ways must lead to the
  // same type.
  EXPECT_EQ(ctf_type_by_name(fp, "struct x *"), ctf_pointer_to(fp, ctf_type_by_name(fp, "struct x")));

  // Bit-field offsets, from clang's DWARF for the same source (DWARF 4
  // counts bit offsets from the top of the storage unit).
  r = vktest::run({"clang", "-gdwarf-4", "-c", vktest::fixture("ctf_layout.c"), "-o", dir.file("d.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vktest::run({"llvm-dwarfdump", "--debug-info", dir.file("d.o")});
  ASSERT_EQ(r.status, 0);
  // Collects the bit offset of each bit-field by member name. The dump is read line by line:
  // attributes pile up until the next tag begins, and then flush turns them into one entry.
  std::map<std::string, uint64_t> dwarf_bits;
  {
    std::istringstream in(r.out);
    std::string line, name;
    uint64_t byte_size = 0, bit_size = 0, bit_offset = 0, loc = 0;
    bool have_bits = false;
    auto flush = [&] {
      // Changes a distance from the top of the storage unit into an offset from its bottom. A
      // 3-bit field at the low end of a 4-byte unit has a bit offset of 29, giving 32 - 29 - 3 =
      // 0. A 5-bit field above it has 24, giving 32 - 24 - 5 = 3. The unit's own byte position is
      // added in bits.
      if (have_bits) dwarf_bits[name] = loc * 8 + byte_size * 8 - bit_offset - bit_size;
      have_bits = false;
      byte_size = bit_size = bit_offset = loc = 0;
    };
    // Attribute values stand in parentheses. Base 0 lets stoull take both hex and decimal, so
    // "(0x04)" and "(4)" are read as 4.
    auto value = [](const std::string& l) { return std::stoull(l.substr(l.find('(') + 1), nullptr, 0); };
    while (std::getline(in, line)) {
      // The tag line opens a new entry, so the attributes gathered so far belong to the one before
      // and have to be stored before they are overwritten.
      if (line.find("DW_TAG_") != std::string::npos) flush();
      if (line.find("DW_AT_name") != std::string::npos) {
        size_t a = line.find("(\""), b = line.rfind("\")");
        if (a != std::string::npos && b != std::string::npos) name = line.substr(a + 2, b - a - 2);
      }
      if (line.find("DW_AT_byte_size") != std::string::npos) byte_size = value(line);
      if (line.find("DW_AT_bit_size") != std::string::npos) bit_size = value(line);
      if (line.find("DW_AT_bit_offset") != std::string::npos) {
        bit_offset = value(line);
        // DW_AT_bit_offset marks a bit-field in this format. Ordinary members and types lack it,
        // and flush discards what was gathered for them.
        have_bits = true;
      }
      if (line.find("DW_AT_data_member_location") != std::string::npos) loc = value(line);
    }
    // No tag follows the last entry, so it has to be stored by hand.
    flush();
  }
  // Guards the loop below, which would pass without checking anything if the dump's wording
  // changed and no field was recognised.
  ASSERT_EQ(dwarf_bits.size(), 5u);
  for (const auto& [name, bit] : dwarf_bits) {
    ASSERT_EQ(ctf_member_named(fp, ctf_type_by_name(fp, "struct bits"), name.c_str(), &mi), 0) << name;
    EXPECT_EQ(mi.ctm_offset, bit) << name;
  }
  ctf_dict_close(fp);
}

// A signature of a type by names rather than ids, for comparing two
// dictionaries whose ids differ.
std::string sig(ctf_dict* fp, ctf_id_t id, int depth) {
  // Type id 0 stands for void, for instance as the target of a void pointer. It is no entry of the
  // dictionary, so it is answered before the queries.
  if (id == 0) return "void";
  std::ostringstream s;
  ctf_id_t k = ctf_kind_of(fp, id);
  s << k << ":" << ctf_name_of(fp, id);
  // Forwards and functions are left out because they have no size to compare.
  if (k != CTF_K_FORWARD && k != CTF_K_FUNCTION) s << ":" << ctf_size_of(fp, id) << "/" << ctf_align_of(fp, id);
  // The depth limit ends the recursion for types that refer to themselves. Beyond depth 2 a type
  // is described by kind, name, size and alignment alone.
  if (depth > 2) return s.str();
  ctf_id_t ref = ctf_referent_of(fp, id);
  if (ref != CTF_ERR && k != CTF_K_POINTER) s << "(" << sig(fp, ref, depth + 1) << ")";
  // A pointer's target is described at depth 3, which means without its members. For a struct
  // "node" with a member "next" pointing to itself, the text goes from node to the pointer to the
  // head line of node and stops there.
  if (k == CTF_K_POINTER) s << "(" << sig(fp, ref, 3) << ")";
  ctf_arinfo ai;
  if (ctf_array_of(fp, id, &ai) == 0) s << "[" << ai.ctr_nelems << " " << sig(fp, ai.ctr_contents, depth + 1) << "]";
  if (k == CTF_K_STRUCT || k == CTF_K_UNION) {
    ctf_iter* it = nullptr;
    const char* name;
    ctf_id_t mt;
    int64_t off;
    // No recursion flag here: an unnamed member is listed as a member, and its contents appear
    // through the nested call.
    while ((off = ctf_member_step(fp, id, &it, &name, &mt, 0)) >= 0)
      s << " {" << name << "@" << off << " " << sig(fp, mt, depth + 1) << "}";
  }
  if (k == CTF_K_ENUM) {
    ctf_iter* it = nullptr;
    const char* name;
    int v;
    while ((name = ctf_enumerator_step(fp, id, &it, &v)) != nullptr) s << " " << name << "=" << v;
  }
  ctf_funcinfo fi;
  if (k == CTF_K_FUNCTION && ctf_function_of(fp, id, &fi) == 0)
    s << " ret " << sig(fp, fi.ctc_return, depth + 1) << " flags " << fi.ctc_flags;
  return s.str();
}

// Builds a text that does not depend on ids or on the order of types: one line per named type or
// variable, sorted by name. Unnamed types get no line of their own but appear inside the
// signatures of the types that use them.
std::string named_answers(ctf_dict* fp) {
  std::map<std::string, std::string> by_name;
  ctf_iter* it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_step(fp, &it, nullptr, 0)) != CTF_ERR) {
    std::string n = ctf_name_of(fp, id);
    if (n.empty()) continue;
    ctf_id_t k = ctf_kind_of(fp, id);
    // C keeps struct, union and enum tags apart from typedef names, so the prefix stops a "struct
    // x" and a typedef "x" from overwriting each other in the map.
    std::string key = (k == CTF_K_STRUCT ? "struct " : k == CTF_K_UNION ? "union " : k == CTF_K_ENUM ? "enum " : "") + n;
    by_name[key] = sig(fp, id, 0);
  }
  const char* vname;
  while ((id = ctf_variable_step(fp, &it, &vname)) != CTF_ERR) by_name[std::string("var ") + vname] = sig(fp, id, 0);
  std::string out;
  for (const auto& [k, v] : by_name) out += k + " = " + v + "\n";
  return out;
}

// Copies all types and variables of a dictionary made by gcc into a new one, then writes and
// reopens the copy. Source, copy and reopened copy must agree by name. Ids are not compared, as
// copying a type also brings in the types it refers to and so may number them in another order.
TEST(CtfCopy, GccDictionaryCopiedTypeByTypeReopensWithEqualAnswers) {
  ctf_reset_for_tests();
  if (!ctftest::have_gcc_ctf()) GTEST_SKIP() << "gcc -gctf is not available";
  vktest::scratch_dir dir;
  for (const char* source : {"ctf_types.c", "ctf_layout.c"}) {
    SCOPED_TRACE(source);
    bytes ctf = ctftest::fixture_ctf(dir, source);
    int err = 0;
    ctf_dict* src = ctftest::open_bytes(ctf, &err);
    ASSERT_NE(src, nullptr) << ctf_error_text(err);
    ctf_dict* dst = ctf_dict_new_writable(&err);
    ASSERT_NE(dst, nullptr);
    ctf_iter* it = nullptr;
    ctf_id_t id;
    while ((id = ctf_type_step(src, &it, nullptr, 1)) != CTF_ERR)
      ASSERT_NE(ctf_add_type(dst, src, id), CTF_ERR)
          << hexid(id) << " " << ctf_error_text(ctf_last_error(dst));
    const char* vname;
    // Asking for the copy again is how the source id is translated: the type is already in the
    // destination, so the call gives back its id there.
    while ((id = ctf_variable_step(src, &it, &vname)) != CTF_ERR)
      ASSERT_EQ(ctf_add_variable_raw(dst, vname, ctf_add_type(dst, src, id)), 0);
    // Copying again reuses everything.
    const uint64_t count = dst->ctf_typemax;
    while ((id = ctf_type_step(src, &it, nullptr, 1)) != CTF_ERR) ASSERT_NE(ctf_add_type(dst, src, id), CTF_ERR);
    // A second pass over the source may not add anything. If equal types were not recognised, the
    // highest id would grow here.
    EXPECT_EQ(dst->ctf_typemax, count);

    uint64_t len = 0;
    unsigned char* buf = ctf_write_mem(dst, &len, 0);
    ASSERT_NE(buf, nullptr);
    bytes keep;
    ctf_dict* back = reopen(buf, len, &keep);
    free(buf);
    ASSERT_NE(back, nullptr);
    const std::string want = named_answers(src);
    // Makes sure there is something to compare, since two empty texts would be equal too.
    EXPECT_GT(want.size(), 100u);
    EXPECT_EQ(named_answers(back), want);
    EXPECT_EQ(named_answers(dst), want);
    ctf_dict_close(back);
    ctf_dict_close(dst);
    ctf_dict_close(src);
  }
}

// Looks at copies that need care: a struct that contains a pointer to itself, an enum whose
// constants clash halfway through, and a struct that disagrees with one of the same name.
TEST(CtfCopy, SelfReferenceUnionsAndEnumUndo) {
  ctf_reset_for_tests();
  int err = 0;
  ctf_dict* src = ctf_dict_new_writable(&err);
  ctf_dict* dst = ctf_dict_new_writable(&err);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  ctf_id_t s = ctf_add_struct_type(src, 1, "node");
  ctf_id_t sp = ctf_add_pointer_to(src, 1, s);
  ASSERT_EQ(ctf_add_member_natural(src, s, "next", sp), 0);
  ctf_id_t u = ctf_add_union_type(src, 1, "un");
  ASSERT_EQ(ctf_add_member_natural(src, u, "p", sp), 0);
  ctf_id_t e = ctf_add_enum_type(src, 1, "en");
  ASSERT_EQ(ctf_add_enum_constant(src, e, "ONE", 1), 0);
  ASSERT_EQ(ctf_add_enum_constant(src, e, "TWO", 2), 0);

  ctf_id_t ds = ctf_add_type(dst, src, s);
  ASSERT_NE(ds, CTF_ERR);
  EXPECT_EQ(ctf_kind_of(dst, ds), CTF_K_STRUCT);
  ctf_membinfo mi;
  ASSERT_EQ(ctf_member_named(dst, ds, "next", &mi), 0);
  // The copied member must point to the copied struct. The count of 2 below shows that the loop
  // was closed with one struct and one pointer, without a second copy of "node".
  EXPECT_EQ(ctf_referent_of(dst, mi.ctm_type), ds);
  EXPECT_EQ(dst->ctf_typemax, 2u);
  EXPECT_EQ(ctf_kind_of(dst, ctf_add_type(dst, src, u)), CTF_K_UNION);

  // TWO already names an enumerator of another enum: the copy is undone.
  ASSERT_EQ(ctf_dict_set_option(dst, LWEND_OPT_UNIQUE_ENUMERATORS, 1), 0);
  ctf_id_t other = ctf_add_enum_type(dst, 1, "other");
  ASSERT_EQ(ctf_add_enum_constant(dst, other, "TWO", 2), 0);
  const uint64_t before = dst->ctf_typemax;
  EXPECT_EQ(ctf_add_type(dst, src, e), CTF_ERR);
  // "ONE" has no rival, so the clash comes with the second constant. The half-copied enum must not
  // stay behind, neither as an id nor under its name.
  EXPECT_EQ(dst->ctf_typemax, before);
  EXPECT_EQ(ctf_type_by_name(dst, "enum en"), CTF_ERR);

  // A struct of the same name and a different size conflicts.
  ctf_dict* src2 = ctf_dict_new_writable(&err);
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t i2 = ctf_add_int_type(src2, 1, "int", &ie);
  ctf_id_t s2 = ctf_add_struct_type(src2, 1, "node");
  // This "node" has two ints where the copied one has a single pointer. Both come to 8 bytes, but
  // their members differ, and a name cannot stand for both.
  ASSERT_EQ(ctf_add_member_natural(src2, s2, "x", i2), 0);
  ASSERT_EQ(ctf_add_member_natural(src2, s2, "y", i2), 0);
  EXPECT_EQ(ctf_add_type(dst, src2, s2), CTF_ERR);
  EXPECT_EQ(ctf_last_error(dst), ECTF_CONFLICT);
  ctf_dict_close(src2);
  ctf_dict_close(src);
  ctf_dict_close(dst);
}

}  // namespace

namespace {

// Symbol types laid out against the symbols a linker reported: padded in
// symbol order when pads are few, else indexed by name.
struct linked_case {
  const char* what;
  int reported;                // data symbols reported, indexes 0..reported-1
  std::vector<int> typed;      // indexes that get a type
  // Expected bytes of the object table. An entry is a 4-byte type id, and in the padded layout
  // untyped symbols take an entry too.
  uint64_t objt_size;
  // Expected bytes of the name index, 0 for the padded layout, where an entry's position alone
  // tells which symbol it belongs to.
  uint64_t index_size;
  std::vector<std::string> trace;  // the layout's debug lines, in order
};

// The debug lines of the symbol-type layout in what FN printed.
std::vector<std::string> layout_trace(const std::function<void()>& fn) {
  // Debug output is on just for the call, and standard error is captured meanwhile, so the trace
  // holds what the function printed and nothing from the setup.
  ctf_debug_switch(1);
  ::testing::internal::CaptureStderr();
  fn();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ctf_debug_switch(0);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    // A last line without a newline is taken up to the end of the text: with the end set to the
    // last character, the next start equals the size and the loop stops.
    if (end == std::string::npos) end = err.size() - 1;
    const std::string line = err.substr(at, end + 1 - at);
    at = end + 1;
    static const std::string prefix = "libwend DEBUG: ";
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string text = line.substr(prefix.size());
    // Keeps the lines about table sizes and about emitting, with their newlines, and drops the
    // other debug output so that unrelated messages do not break the comparison.
    if (text.find("symtypetab") != std::string::npos || text.compare(0, 9, "Emitting ") == 0)
      lines.push_back(text);
  }
  return lines;
}

class CtfLinkedSymtypetab : public ::testing::TestWithParam<linked_case> {};

// Plays the linker's part by filling in the reported symbols by hand, gives types to some of them,
// and checks the layout chosen through the debug trace and the header's offsets. Two extra symbols
// must be left out: a function typed as data, and a name the linker did not report.
TEST_P(CtfLinkedSymtypetab, PaddedOrIndexed) {
  const linked_case& c = GetParam();
  ctf_reset_for_tests();
  int err = 0;
  ctf_dict* fp = ctf_dict_new_writable(&err);
  ASSERT_NE(fp, nullptr);
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t i = ctf_add_int_type(fp, 1, "int", &ie);
  ctf_func_desc fd = {i, 0, 0};
  ctf_id_t fn = ctf_add_function_type(fp, 1, &fd, nullptr);
  std::vector<std::string> names;
  // All names are stored before a pointer to one is taken below. Adding another later could move
  // the strings and leave the symbol records pointing at freed memory.
  for (int k = 0; k < c.reported + 1; ++k) names.push_back("sym" + std::to_string(1000 + k));
  std::vector<ctf_linker_symbol> syms(c.reported + 1);
  // The table holds borrowed pointers into the local vectors, so both vectors must outlive the
  // dictionary, which is closed at the end of the test.
  fp->ctf_reported_syms = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, nullptr, nullptr);
  fp->ctf_reported_by_index =
      static_cast<ctf_linker_symbol**>(calloc(c.reported + 1, sizeof(ctf_linker_symbol*)));
  for (int k = 0; k < c.reported + 1; ++k) {
    // The last one is a function that was typed as a data object.
    syms[k] = {names[k].c_str(), 0, 0, static_cast<uint32_t>(k), 1, k == c.reported ? 2u : 1u, 0};
    ctf_dynhash_put(fp->ctf_reported_syms, const_cast<char*>(names[k].c_str()), &syms[k]);
    fp->ctf_reported_by_index[k] = &syms[k];
  }
  // This is the highest symbol index, not the count. For 12 reported data symbols the function
  // sits at index 12, which makes the 13 entries seen in the trace.
  fp->ctf_dynsymmax = static_cast<uint32_t>(c.reported);
  for (int k : c.typed) ASSERT_EQ(ctf_add_symbol_type_raw(fp, 0, names[k].c_str(), i), 0);
  ASSERT_EQ(ctf_add_symbol_type_raw(fp, 0, names[c.reported].c_str(), i), 0);
  ASSERT_EQ(ctf_add_symbol_type_raw(fp, 0, "unreported", i), 0);
  (void)fn;
  // The flag makes the writer lay the tables out against the reported symbols. Without it, as in
  // the test outside a link, all typed symbols are written with an index.
  fp->ctf_flags |= LWEND_IN_LINK;

  uint64_t len = 0;
  unsigned char* buf = nullptr;
  EXPECT_EQ(layout_trace([&] { buf = ctf_serialize(fp, &len); }), c.trace);
  ASSERT_NE(buf, nullptr) << ctf_error_text(ctf_last_error(fp));
  ctf_header_t h;
  memcpy(&h, buf, sizeof h);
  EXPECT_EQ(h.cth_flagbits, 14);
  // The header stores where sections start, so a section's size is the distance to the next one:
  // objects end where functions begin, and the object index ends where the function index begins.
  EXPECT_EQ(h.cth_fnoff - h.cth_objoff, c.objt_size);
  EXPECT_EQ(h.cth_fnidxoff - h.cth_objidxoff, c.index_size);
  bool warned = false;
  ctf_iter* it = nullptr;
  int is_warning, e;
  char* m;
  // Each message is handed over as allocated text that the caller frees. The loop reads them all,
  // since the expected warning need not be the first.
  while ((m = ctf_next_diagnostic(fp, &it, &is_warning, &e)) != nullptr) {
    if (strstr(m, "added to CTF as a data object but is of type 2") != nullptr) warned = true;
    free(m);
  }
  EXPECT_TRUE(warned);
  // The reopened dictionary gets no symbol table, so a lookup by name needs the name index, and
  // this part runs for the indexed layout alone.
  if (c.index_size != 0) {
    bytes keep(buf, buf + len);
    ctf_dict* back = ctftest::open_bytes(keep, &err);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ctf_symbol_type_by_name(back, names[c.typed[0]].c_str()), i);
    EXPECT_EQ(ctf_symbol_type_by_name(back, "unreported"), CTF_ERR);
    EXPECT_EQ(ctf_last_error(back), ECTF_NOTYPEDAT);
    ctf_dict_close(back);
  }
  free(buf);
  ctf_dict_close(fp);
}

// Lists the indexes below n without those in skip: all_but(12, {3, 7}) gives ten of them, the
// highest being 11.
std::vector<int> all_but(int n, std::vector<int> skip) {
  std::vector<int> v;
  for (int k = 0; k < n; ++k)
    if (std::find(skip.begin(), skip.end(), k) == skip.end()) v.push_back(k);
  return v;
}

// Padding is chosen when it costs less than the index. Ten typed symbols up to index 11 need 12
// entries, 48 bytes, of which 8 are pads against an index of 40. A lone symbol at index 99 would
// need 400 bytes, 396 of them pads, against an index of 4, so it is indexed. At index 0 the same
// symbol needs no pads at all.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CtfLinkedSymtypetab,
    ::testing::Values(
        linked_case{"ten_of_twelve_padded", 12, all_but(12, {3, 7}), 48, 0,
                    {"Object symtypetab: 10 objects, max 11, unpadded size 40, 8 bytes of pads, index size 40\n",
                     "Function symtypetab: 0 functions, max 0, unpadded size 0, 0 bytes of pads, index size 0\n",
                     "Emitting unindexed objt symtypetab\n",
                     "Emitting table of size 48, outmax 11, 13 symtypetab entries, flags 2\n",
                     "Emitting unindexed func symtypetab\n",
                     "Emitting table of size 0, outmax 0, 13 symtypetab entries, flags 3\n"}},
        linked_case{"last_of_hundred_indexed", 100, {99}, 4, 4,
                    {"Object symtypetab: 1 objects, max 99, unpadded size 4, 396 bytes of pads, index size 4\n",
                     "Function symtypetab: 0 functions, max 0, unpadded size 0, 0 bytes of pads, index size 0\n",
                     "Emitting indexed objt symtypetab\n",
                     "Emitting table of size 4, outmax 99, 101 symtypetab entries, flags 0\n",
                     "Emitting unindexed func symtypetab\n",
                     "Emitting table of size 0, outmax 0, 101 symtypetab entries, flags 3\n",
                     "Emitting index of size 4, 101 entries reported by linker, flags 0\n"}},
        linked_case{"first_of_hundred_padded", 100, {0}, 4, 0,
                    {"Object symtypetab: 1 objects, max 0, unpadded size 4, 0 bytes of pads, index size 4\n",
                     "Function symtypetab: 0 functions, max 0, unpadded size 0, 0 bytes of pads, index size 0\n",
                     "Emitting unindexed objt symtypetab\n",
                     "Emitting table of size 4, outmax 0, 101 symtypetab entries, flags 2\n",
                     "Emitting unindexed func symtypetab\n",
                     "Emitting table of size 0, outmax 0, 101 symtypetab entries, flags 3\n"}}),
    [](const ::testing::TestParamInfo<linked_case>& i) { return std::string(i.param.what); });

// Outside a link every typed symbol is written, indexed by name, and the
// trace says so: both tables name every symbol of the two sections.
TEST(CtfLinkedSymtypetab, OutsideALinkEverySymbolIsIndexed) {
  ctf_reset_for_tests();
  int err = 0;
  ctf_dict* fp = ctf_dict_new_writable(&err);
  ASSERT_NE(fp, nullptr);
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t i = ctf_add_int_type(fp, 1, "int", &ie);
  ctf_func_desc fd = {i, 0, 0};
  ctf_id_t fn = ctf_add_function_type(fp, 1, &fd, nullptr);
  // "b" is added before "a", so the order in which symbols are added is not already the sorted
  // one.
  ASSERT_EQ(ctf_add_symbol_type_raw(fp, 0, "b", i), 0);
  ASSERT_EQ(ctf_add_symbol_type_raw(fp, 0, "a", i), 0);
  ASSERT_EQ(ctf_add_symbol_type_raw(fp, 1, "f", fn), 0);
  uint64_t len = 0;
  unsigned char* buf = nullptr;
  const std::vector<std::string> want = {
      "Object symtypetab: 2 objects, max 2, unpadded size 8, 0 bytes of pads, index size 8\n",
      "Function symtypetab: 1 functions, max 1, unpadded size 4, 0 bytes of pads, index size 4\n",
      "Emitting indexed objt symtypetab\n",
      "Emitting table of size 8, outmax 2, 3 symtypetab entries, flags 4\n",
      "Emitting indexed func symtypetab\n",
      "Emitting table of size 4, outmax 1, 3 symtypetab entries, flags 5\n",
      "Emitting index of size 8, 3 entries reported by linker, flags 4\n",
      "Emitting index of size 4, 3 entries reported by linker, flags 5\n"};
  EXPECT_EQ(layout_trace([&] { buf = ctf_serialize(fp, &len); }), want);
  ASSERT_NE(buf, nullptr);
  ctf_header_t h;
  memcpy(&h, buf, sizeof h);
  // Two objects take 4 bytes each in the table and again in the index. The one function has 4
  // bytes in its index, which ends where the variables begin.
  EXPECT_EQ(h.cth_fnoff - h.cth_objoff, 8u);
  EXPECT_EQ(h.cth_fnidxoff - h.cth_objidxoff, 8u);
  EXPECT_EQ(h.cth_varoff - h.cth_fnidxoff, 4u);
  free(buf);
  ctf_dict_close(fp);
}

}  // namespace

namespace {

// Symbol lookups by index and by name, in one dictionary and across the
// members of an archive, and enumerators across members.
TEST(CtfSymbols, LookupsAcrossArchiveMembers) {
  ctf_reset_for_tests();
  vktest::scratch_dir dir;
  int err = 0;
  ctf_dict* a = ctf_dict_new_writable(&err);
  ctf_dict* b = ctf_dict_new_writable(&err);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t ai = ctf_add_int_type(a, 1, "int", &ie);
  ctf_func_desc fd = {ai, 0, 0};
  ctf_id_t afn = ctf_add_function_type(a, 1, &fd, nullptr);
  ASSERT_EQ(ctf_add_function_symbol(a, "alpha", afn), 0);
  // A second type for the same function symbol is refused and the first stays.
  EXPECT_EQ(ctf_add_function_symbol(a, "alpha", afn), -1);
  EXPECT_EQ(ctf_last_error(a), ECTF_DUPLICATE);
  ctf_id_t ae = ctf_add_enum_type(a, 1, "ea");
  // "SHARED" is in both dictionaries with different values, 1 here and 9 in the other, so the walk
  // over the archive can show which member an answer came from.
  ASSERT_EQ(ctf_add_enum_constant(a, ae, "SHARED", 1), 0);
  ASSERT_EQ(ctf_add_enum_constant(a, ae, "ONLY_A", 2), 0);
  ctf_id_t bi = ctf_add_int_type(b, 1, "long", &ie);
  ASSERT_EQ(ctf_add_data_symbol(b, "beta", bi), 0);
  ctf_id_t be = ctf_add_enum_type(b, 1, "eb");
  ASSERT_EQ(ctf_add_enum_constant(b, be, "SHARED", 9), 0);

  bytes arcbytes = ctftest::make_archive(dir, {a, b}, {"a", "b"});
  // An ELF64 little-endian symbol table: null, alpha (function), beta
  // (object), gamma (object, typed nowhere).
  const char strtab[] = "\0alpha\0beta\0gamma";
  bytes symtab(4 * 24, 0);
  // Fills in what the lookups need of a 24-byte symbol: the name's offset at byte 0, binding and
  // type at byte 4 (0x10 is a global symbol), and a section index of 1 at byte 6, which makes the
  // symbol defined.
  auto sym = [&](int k, uint32_t name, uint8_t type) {
    ctftest::put32(symtab, k * 24, name);
    symtab[k * 24 + 4] = static_cast<uint8_t>(0x10 | type);
    ctftest::put16(symtab, k * 24 + 6, 1);
  };
  // The name offsets follow from the string table: "alpha" starts after the leading NUL at 1,
  // "beta" at 1 + 5 + 1 = 7 and "gamma" at 7 + 4 + 1 = 12.
  sym(1, 1, 2);
  sym(2, 7, 1);
  sym(3, 12, 1);
  ctf_section cs = {".ctf", arcbytes.data(), arcbytes.size(), 1};
  ctf_section ss = {".symtab", symtab.data(), symtab.size(), 24};
  // sizeof counts the NUL that ends the literal, so the last name is terminated inside the
  // section.
  ctf_section ts = {".strtab", strtab, sizeof strtab, 1};
  ctf_arc_handle* arc = ctf_arc_bufopen(&cs, &ss, &ts, &err);
  ASSERT_NE(arc, nullptr) << ctf_error_text(err);

  ctf_id_t type = 0;
  // The result is the member that has the symbol's type, and the id is valid in that dictionary.
  // The caller closes it after use.
  ctf_dict* fp = ctf_arc_symbol_dict_by_name(arc, "alpha", &type, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  EXPECT_EQ(ctf_kind_of(fp, type), CTF_K_FUNCTION);
  ctf_funcinfo fi;
  ASSERT_EQ(ctf_symbol_function_info(fp, 1, &fi), 0);
  EXPECT_EQ(ctf_name_of(fp, fi.ctc_return), std::string("int"));
  ctf_dict_close(fp);
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the caches
    fp = ctf_arc_symbol_dict_by_index(arc, 2, &type, &err);
    ASSERT_NE(fp, nullptr) << ctf_error_text(err);
    EXPECT_EQ(ctf_name_of(fp, type), std::string("long"));
    EXPECT_EQ(ctf_symbol_index_of(fp, "beta", 0, 0), 2);
    ctf_dict_close(fp);
    // "gamma" is in the symbol table but has no type in either member. The second round asks
    // again, so a failed search must give the same error when it is repeated.
    EXPECT_EQ(ctf_arc_symbol_dict_by_index(arc, 3, &type, &err), nullptr);
    EXPECT_EQ(err, ECTF_NOTYPEDAT);
    EXPECT_EQ(ctf_arc_symbol_dict_by_name(arc, "gamma", &type, &err), nullptr);
    EXPECT_EQ(err, ECTF_NOTYPEDAT);
  }

  std::vector<int64_t> values;
  ctf_iter* it = nullptr;
  int64_t value;
  ctf_dict* member;
  // Every step hands out the member in which the constant was found, and the caller closes it. The
  // values arrive in the order of the members, "a" before "b".
  while (ctf_arc_next_enumerator(arc, "SHARED", &it, &value, &member, &err) != CTF_ERR) {
    values.push_back(value);
    ctf_dict_close(member);
  }
  EXPECT_EQ(err, ECTF_NEXT_END);
  EXPECT_EQ(values, (std::vector<int64_t>{1, 9}));

  // Typed symbols of one member, dynamic and static alike.
  fp = ctf_arc_open_member(arc, "a", &err);
  ASSERT_NE(fp, nullptr);
  const char* name;
  std::vector<std::string> funcs;
  while ((type = ctf_symbol_step(fp, &it, &name, 1)) != CTF_ERR) funcs.push_back(name);
  EXPECT_EQ(funcs, std::vector<std::string>{"alpha"});
  ctf_dict_close(fp);
  ctf_arc_dispose(arc);
  ctf_dict_close(a);
  ctf_dict_close(b);
}

}  // namespace

namespace {

// A child sees its parent's types: C-name lookups fall back to the parent,
// and a child's pointer to a parent type is found through the child's
// table of pointers to parent types.
TEST(CtfChild, LookupsFallBackToTheParent) {
  ctf_reset_for_tests();
  int err = 0;
  ctf_dict* parent = ctf_dict_new_writable(&err);
  ctf_dict* child = ctf_dict_new_writable(&err);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);
  ctf_id_t bar = ctf_add_struct_type(parent, 1, "bar");
  ctf_id_t baz = ctf_add_struct_type(parent, 1, "baz");
  ctf_id_t bazp = ctf_add_pointer_to(parent, 1, baz);
  // The parent is attached before the child gets its first type, and the child's ids then start at
  // 0x80000001. The top bit keeps them apart from the parent's ids, so both kinds can be used with
  // the child.
  ASSERT_EQ(ctf_attach_parent(child, parent), 0);
  ctf_id_t local = ctf_add_struct_type(child, 1, "local");
  EXPECT_EQ(local, 0x80000001);
  // This pointer lives in the child while its target lives in the parent. The parent has no
  // "struct bar *" itself, so the lookup below can succeed only through the child.
  ctf_id_t barp = ctf_add_pointer_to(child, 1, bar);
  EXPECT_EQ(barp, 0x80000002);
  ASSERT_EQ(ctf_add_member_natural(child, local, "b", barp), 0);

  EXPECT_EQ(ctf_type_by_name(child, "struct local"), local);
  EXPECT_EQ(ctf_type_by_name(child, "struct bar"), bar);
  EXPECT_EQ(ctf_type_by_name(child, "struct baz *"), bazp);
  EXPECT_EQ(ctf_type_by_name(child, "struct bar *"), barp);
  EXPECT_EQ(ctf_type_by_name(child, "struct nothing"), CTF_ERR);
  // The search went on to the parent, but the error is reported on the dictionary that was asked.
  EXPECT_EQ(ctf_last_error(child), ECTF_NOTYPE);
  EXPECT_EQ(ctf_size_of(child, barp), 8);
  EXPECT_EQ(ctf_kind_of(child, bar), CTF_K_STRUCT);

  // The child's type walk yields its own ids only, with the child bit.
  std::vector<ctf_id_t> ids;
  ctf_iter* it = nullptr;
  ctf_id_t id;
  while ((id = ctf_type_step(child, &it, nullptr, 1)) != CTF_ERR) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<ctf_id_t>{local, barp}));
  ctf_dict_close(child);
  ctf_dict_close(parent);
}

}  // namespace

namespace {

TEST(CtfDecl, DeclarationTexts) {
  ctf_reset_for_tests();
  int err = 0;
  ctf_dict* fp = ctf_dict_new_writable(&err);
  ASSERT_NE(fp, nullptr);
  ctf_encoding ie = {1, 0, 32}, ce = {3, 0, 8};
  ctf_id_t i = ctf_add_int_type(fp, 1, "int", &ie);
  ctf_id_t c = ctf_add_int_type(fp, 1, "char", &ce);
  ctf_id_t cc = ctf_add_const_of(fp, 1, c);
  ctf_id_t ccp = ctf_add_pointer_to(fp, 1, cc);
  ctf_array_desc ad = {i, i, 4};
  ctf_id_t arr = ctf_add_array(fp, 1, &ad);
  // The pointer applies to the whole array, hence the parentheses in "int (*)[4]". Without them
  // the text would mean an array of four pointers.
  ctf_id_t parr = ctf_add_pointer_to(fp, 1, arr);
  ctf_id_t args[] = {i, ccp};
  ctf_func_desc fd = {i, 2, CTF_FUNC_VARARG};
  ctf_id_t fn = ctf_add_function_type(fp, 1, &fd, args);
  ctf_id_t fnp = ctf_add_pointer_to(fp, 1, fn);
  ctf_id_t s = ctf_add_forward_decl(fp, 1, "node", CTF_K_STRUCT);
  // A typedef is written as its own name, and the function pointer behind it is not spelled out.
  ctf_id_t td = ctf_add_typedef_type(fp, 1, "callback", fnp);
  struct {
    ctf_id_t type;
    const char* text;
  } cases[] = {
      {i, "int"},
      {ccp, "const char *"},
      {arr, "int [4]"},
      {parr, "int (*)[4]"},
      {fn, "int (*) (int, const char *, ...)"},
      {fnp, "int (*)(*) (int, const char *, ...)"},
      {s, "struct node"},
      {td, "callback"},
  };
  for (const auto& k : cases) {
    char* text = ctf_decl_text(fp, k.type);
    ASSERT_NE(text, nullptr) << k.text;
    EXPECT_STREQ(text, k.text);
    free(text);
  }
  char small[4];
  EXPECT_EQ(ctf_decl_text_buf(fp, ccp, small, sizeof small), nullptr);
  EXPECT_EQ(ctf_last_error(fp), ECTF_NAMELEN);
  // "const char *" has 12 characters and needs 13 bytes with its NUL, so it does not fit in 4.
  // This variant answers with the length it would need, not counting the NUL, while the one above
  // returns null and sets ECTF_NAMELEN.
  EXPECT_EQ(ctf_decl_text_len(fp, ccp, small, sizeof small), 12);
  ctf_dict_close(fp);
}

}  // namespace

// A member offset of 2^63 bits or more cannot be a walk's answer: the walk
// ends with ECTF_CORRUPT and gives its iterator back, directly and when the
// sum of an unnamed member's offset and its own member's offset overflows.
TEST_F(CtfCreate, MemberOffsetsBeyondTheAnswerRangeEndTheWalk) {
  ctf_encoding ie = {1, 0, 32};
  ctf_id_t i = ctf_add_int_type(fp_, 1, "int", &ie);
  ctf_id_t direct = ctf_add_struct_type(fp_, 1, "direct");
  ctf_id_t inner = ctf_add_struct_type(fp_, 1, "inner");
  ctf_id_t outer = ctf_add_struct_type(fp_, 1, "outer");
  ASSERT_EQ(ctf_add_member_natural(fp_, direct, "a", i), 0);
  ASSERT_EQ(ctf_add_member_natural(fp_, direct, "b", i), 0);
  ASSERT_EQ(ctf_add_member_natural(fp_, inner, "x", i), 0);
  ASSERT_EQ(ctf_add_member_natural(fp_, outer, "", inner), 0);
  // Members of a writable dictionary are long records: name, offset high
  // word, type, offset low word.
  ctf_put32(ctf_dyntype_get(fp_, direct)->dtd_vlen + 16 + 4, 0x80000000u);
  // A high word of 0x40000000 is an offset of 2^62 bits, which still fits the signed answer. Inner
  // and outer both get it, so neither is out of range alone, but their sum is 2^63, one more than
  // the largest answer.
  ctf_put32(ctf_dyntype_get(fp_, inner)->dtd_vlen + 4, 0x40000000u);
  ctf_put32(ctf_dyntype_get(fp_, outer)->dtd_vlen + 4, 0x40000000u);

  struct walk {
    ctf_id_t type;
    int answers;  // good answers before the error
  };
  // Both walks give one answer first. For "direct" it is "a" at offset 0, before "b" fails. For
  // "outer" it is the unnamed member itself at 2^62, before "x" inside it fails.
  for (const walk& w : {walk{direct, 1}, walk{outer, 1}}) {
    SCOPED_TRACE(ctf_name_of(fp_, w.type));
    ctf_iter* it = nullptr;
    int answers = 0;
    int64_t off;
    while ((off = ctf_member_step(fp_, w.type, &it, nullptr, nullptr, CTF_MN_RECURSE)) >= 0) ++answers;
    EXPECT_EQ(answers, w.answers);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(ctf_last_error(fp_), ECTF_CORRUPT);
  }
}
