// Opening dictionaries: real ones made by gcc -gctf from C sources, their
// foreign-endian and compressed twins, old format versions, and damaged
// headers and bodies.

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <unistd.h>
#include <zlib.h>

#include "ctf_test_util.h"

namespace {

using ctftest::bytes;

// The tests share one real dictionary, compiled anew for each of them, and edit copies of it.
// Global state is reset on both sides of a test, because failed opens leave messages on a global
// queue that many tests compare exactly.
class CtfOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ctf_reset_for_tests();
    if (!ctftest::have_gcc_ctf()) GTEST_SKIP() << "gcc -gctf is not available";
    types_ = ctftest::fixture_ctf(dir_, "ctf_types.c");
    // The tests patch header fields and cut the data at fixed offsets, so a dictionary with
    // nothing after its header is refused here.
    ASSERT_GT(types_.size(), sizeof(ctf_header_t));
  }
  void TearDown() override { ctf_reset_for_tests(); }

  vktest::scratch_dir dir_;
  bytes types_;
};

// A type record in decoded form. tp and vp point into the owning dictionary, so a view is usable
// only while that dictionary stays open.
struct type_view {
  ctf_dict* owner;
  const ctf_type_t* tp;
  uint32_t kind;
  int64_t size;
  uint32_t vlen;
  const unsigned char* vp;
};

type_view view(ctf_dict* fp, uint64_t id) {
  type_view v{};
  v.owner = fp;
  // The owner is passed by address because the lookup may change it, as when a child's id refers
  // to a type in its parent. Everything after this line must use v.owner and not fp.
  v.tp = ctf_type_record_of(&v.owner, id);
  EXPECT_NE(v.tp, nullptr) << id;
  // An unknown id returns a view with kind 0 and null pointers, after recording a failure that
  // does not stop the test.
  if (v.tp == nullptr) return v;
  v.kind = v.owner->ctf_vops->ctfo_get_kind(v.tp->ctt_info);
  v.vlen = v.owner->ctf_vops->ctfo_get_vlen(v.tp->ctt_info);
  v.owner->ctf_vops->ctfo_get_ctt_size(v.owner, v.tp, &v.size, nullptr);
  v.vp = ctf_vardata_of(v.owner, v.tp, nullptr);
  return v;
}

// Member N of a struct or union: name, type, bit offset.
struct member {
  std::string name;
  uint32_t type;
  uint64_t offset;
};
member member_at(const type_view& v, uint32_t n) {
  // A member takes 12 bytes: name at 0, bit offset at 4, type at 8. Member 2 starts at byte 24, so
  // its type is read at byte 32. Larger structs can use a longer member form, which this helper
  // does not read.
  const unsigned char* mp = v.vp + 12 * n;
  return {ctf_string(v.owner, ctf_get32(mp)), ctf_get32(mp + 8), ctf_get32(mp + 4)};
}

// Everything the fixture declares is there, with the shape C gives it.
void check_fixture_types(ctf_dict* fp) {
  EXPECT_EQ(ctf_data_model_code(fp), CTF_MODEL_LP64);

  uint32_t node = ctftest::type_named(fp, CTF_K_STRUCT, "node");
  uint32_t list_head = ctftest::type_named(fp, CTF_K_STRUCT, "list_head");
  uint32_t flags = ctftest::type_named(fp, CTF_K_STRUCT, "flags");
  uint32_t value = ctftest::type_named(fp, CTF_K_UNION, "value");
  uint32_t colour = ctftest::type_named(fp, CTF_K_ENUM, "colour");
  // This type is a forward, yet it is looked up as a union, the kind it stands for. The record
  // itself is checked further down and does have kind CTF_K_FORWARD.
  uint32_t opaque = ctftest::type_named(fp, CTF_K_UNION, "opaque_union");
  uint32_t size_type = ctftest::type_named(fp, CTF_K_TYPEDEF, "size_type");
  uint32_t callback = ctftest::type_named(fp, CTF_K_TYPEDEF, "callback");
  uint32_t int_id = ctftest::type_named(fp, CTF_K_INTEGER, "int");
  uint32_t uint_id = ctftest::type_named(fp, CTF_K_INTEGER, "unsigned int");
  for (uint32_t id : {node, list_head, flags, value, colour, opaque, size_type, callback, int_id, uint_id})
    ASSERT_NE(id, 0u);

  // struct node: pointer to itself, volatile int, restrict pointer to
  // const char, the union, the enum and the typedef.
  type_view n = view(fp, node);
  ASSERT_EQ(n.kind, CTF_K_STRUCT);
  // All six members start on 8-byte boundaries, at bit 64 times their index. The last one begins
  // at bit 320, which is byte 40, and takes 8 bytes, giving 48.
  EXPECT_EQ(n.size, 48);
  ASSERT_EQ(n.vlen, 6u);
  const char* names[] = {"next", "counter", "label", "val", "hue", "size"};
  for (uint32_t i = 0; i < 6; ++i) {
    member m = member_at(n, i);
    EXPECT_EQ(m.name, names[i]);
    EXPECT_EQ(m.offset, 64u * i);
  }
  type_view next = view(fp, member_at(n, 0).type);
  EXPECT_EQ(next.kind, CTF_K_POINTER);
  // The same word of a record holds a size for a struct and a type id for a pointer, so for next
  // it must be the id of node itself.
  EXPECT_EQ(next.tp->ctt_sizetype, node);
  EXPECT_EQ(fp->ctf_ptr_index[node], member_at(n, 0).type);  // the pointer to node is indexed
  type_view counter = view(fp, member_at(n, 1).type);
  EXPECT_EQ(counter.kind, CTF_K_VOLATILE);
  EXPECT_EQ(counter.tp->ctt_sizetype, int_id);
  type_view label = view(fp, member_at(n, 2).type);
  // The qualifiers are separate records linked by reference, outermost first: restrict, then the
  // pointer, then const for what it points at.
  EXPECT_EQ(label.kind, CTF_K_RESTRICT);
  type_view label_ptr = view(fp, label.tp->ctt_sizetype);
  EXPECT_EQ(label_ptr.kind, CTF_K_POINTER);
  EXPECT_EQ(view(fp, label_ptr.tp->ctt_sizetype).kind, CTF_K_CONST);
  EXPECT_EQ(member_at(n, 3).type, value);
  EXPECT_EQ(member_at(n, 4).type, colour);
  EXPECT_EQ(member_at(n, 5).type, size_type);

  // The typedef names a 64-bit unsigned integer.
  type_view st = view(fp, size_type);
  ctf_encoding enc;
  ASSERT_EQ(ctf_encoding_of(fp, st.tp->ctt_sizetype, &enc), 0);
  EXPECT_EQ(enc.cte_bits, 64u);
  EXPECT_EQ(ctf_name_of(fp, st.tp->ctt_sizetype), std::string("long unsigned int"));

  // Bit-fields are slices over their declared types.
  type_view f = view(fp, flags);
  ASSERT_EQ(f.vlen, 5u);
  struct {
    const char* name;
    uint32_t base;
    uint64_t offset;
    uint32_t bits;
  } fields[] = {{"ready", uint_id, 0, 1}, {"mode", uint_id, 1, 3}, {"level", int_id, 4, 4}};
  // The fields are packed without gaps: ready takes bit 0, mode the 3 bits from bit 1, and level
  // the 4 bits from bit 4. The fourth member is not looked at, and the fifth is the array checked
  // below.
  for (uint32_t i = 0; i < 3; ++i) {
    member m = member_at(f, i);
    EXPECT_EQ(m.name, fields[i].name);
    EXPECT_EQ(m.offset, fields[i].offset);
    type_view s = view(fp, m.type);
    // The raw record is a slice, but ctf_kind_of looks through it and reports the integer
    // underneath. Code that needs to notice a bit-field must therefore read the record's own kind.
    ASSERT_EQ(s.kind, CTF_K_SLICE);
    EXPECT_EQ(ctf_kind_of(fp, m.type), CTF_K_INTEGER);
    EXPECT_EQ(ctf_get32(s.vp), fields[i].base);
    ASSERT_EQ(ctf_encoding_of(fp, m.type, &enc), 0);
    // The encoding of a slice has the narrowed width, such as 3 bits for mode, and not the 32 bits
    // of the declared type.
    EXPECT_EQ(enc.cte_bits, fields[i].bits) << fields[i].name;
  }
  type_view tag = view(fp, member_at(f, 4).type);
  ASSERT_EQ(tag.kind, CTF_K_ARRAY);
  // An array's data starts with the element type, and its element count is the third word, at byte
  // 8.
  EXPECT_EQ(ctf_get32(tag.vp + 8), 16u);
  EXPECT_EQ(ctf_name_of(fp, ctf_get32(tag.vp)), std::string("char"));

  // The union's members all sit at offset 0.
  type_view u = view(fp, value);
  ASSERT_EQ(u.vlen, 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(member_at(u, i).offset, 0u);
  EXPECT_EQ(ctf_name_of(fp, member_at(u, 2).type), std::string("double"));

  // The enum, its enumerators (also names of the enum) and their values.
  ctf_iter* it = nullptr;
  int v;
  std::vector<std::pair<std::string, int>> seen;
  while (const char* e = ctf_enumerator_step(fp, colour, &it, &v)) seen.emplace_back(e, v);
  // The walk returns null both at its end and on failure. The last error tells them apart, and
  // here it must be the normal end.
  EXPECT_EQ(ctf_last_error(fp), ECTF_NEXT_END);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"RED", 0}, {"GREEN", 5}, {"BLUE", -3}}));
  EXPECT_EQ(ctftest::type_named(fp, 0, "GREEN"), colour);

  // The forward declaration that is never completed forwards to a union.
  type_view fwd = view(fp, opaque);
  EXPECT_EQ(fwd.kind, CTF_K_FORWARD);
  // A forward has no size, so that word holds the kind it stands for.
  EXPECT_EQ(fwd.tp->ctt_sizetype, CTF_K_UNION);

  // callback: pointer to a variadic function (int, const char *, ...) -> int.
  type_view cb_ptr = view(fp, view(fp, callback).tp->ctt_sizetype);
  ASSERT_EQ(cb_ptr.kind, CTF_K_POINTER);
  type_view fn = view(fp, cb_ptr.tp->ctt_sizetype);
  ASSERT_EQ(fn.kind, CTF_K_FUNCTION);
  EXPECT_EQ(fn.tp->ctt_sizetype, int_id);
  // Two declared arguments and the variadic marker make three. The marker is a final argument of
  // type 0, found at byte 8 after int at 0 and the string pointer at 4.
  ASSERT_EQ(fn.vlen, 3u);
  EXPECT_EQ(ctf_get32(fn.vp), int_id);
  EXPECT_EQ(ctf_get32(fn.vp + 8), 0u);  // the variadic marker

  // The functions and variables defined.
  uint32_t visit = ctftest::type_named(fp, CTF_K_FUNCTION, "visit");
  ASSERT_NE(visit, 0u);
  EXPECT_EQ(view(fp, visit).vlen, 2u);
  // A set is compared, so the order in which the dictionary sorts its variables does not matter,
  // while a missing or extra name fails.
  std::set<std::string> vars;
  for (uint64_t i = 0; i < fp->ctf_nstatic_vars; ++i)
    vars.insert(ctf_string(fp, fp->ctf_static_vars[i].ctv_name));
  EXPECT_EQ(vars, (std::set<std::string>{"current_flags", "enabled", "favourite", "handler", "heads",
                                         "matrix", "precise", "root_node", "small_uc"}));
  // const volatile long double: a qualifier chain over a 128-bit float.
  for (uint64_t i = 0; i < fp->ctf_nstatic_vars; ++i) {
    if (std::string(ctf_string(fp, fp->ctf_static_vars[i].ctv_name)) != "precise") continue;
    uint64_t t = fp->ctf_static_vars[i].ctv_type;
    int quals = 0;
    // Steps from one qualifier to the type it qualifies until something else turns up. Either
    // order of const and volatile passes, but there must be exactly two, and t ends on the float.
    for (type_view q = view(fp, t); q.kind == CTF_K_CONST || q.kind == CTF_K_VOLATILE;
         q = view(fp, t)) {
      t = q.tp->ctt_sizetype;
      ++quals;
    }
    EXPECT_EQ(quals, 2);
    EXPECT_EQ(view(fp, t).kind, CTF_K_FLOAT);
    ASSERT_EQ(ctf_encoding_of(fp, t, &enc), 0);
    EXPECT_EQ(enc.cte_bits, 128u);
  }
}

TEST_F(CtfOpen, GccDictionaryGivesTheDeclaredTypes) {
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(types_, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  // A new dictionary holds one reference, so a single close releases it.
  EXPECT_EQ(fp->ctf_refs, 1u);
  EXPECT_EQ(fp->ctf_owned_image, nullptr);  // host order, uncompressed: read in place
  check_fixture_types(fp);
  ctf_dict_close(fp);
}

TEST_F(CtfOpen, ForeignByteOrderOpensToTheSameTypes) {
  bytes foreign = ctftest::foreign_copy(types_);
  ASSERT_EQ(foreign.size(), types_.size());
  // Byte order is recognised from the magic: a host-order dictionary starts with f2 df, and the
  // swapped copy with df f2.
  EXPECT_EQ(foreign[0], 0xdf);  // the magic as a big-endian producer stores it
  EXPECT_EQ(foreign[1], 0xf2);
  EXPECT_NE(foreign, types_);

  int err = 0;
  ctf_dict* host = ctftest::open_bytes(types_, &err);
  ctf_dict* other = ctftest::open_bytes(foreign, &err);
  ASSERT_NE(host, nullptr);
  ASSERT_NE(other, nullptr) << ctf_error_text(err);
  // Swapping needs a copy that the dictionary owns. The caller's bytes are read and left
  // unchanged, whereas a host-order dictionary is used in place.
  EXPECT_NE(other->ctf_owned_image, nullptr);
  EXPECT_EQ(ctftest::describe(other), ctftest::describe(host));
  check_fixture_types(other);
  // Converting back gives the original bytes.
  bytes back = foreign;
  // Round trip: the body of the foreign copy is flipped in place, using the header of the opened
  // dictionary, which is already in host order. That header is then copied over the foreign one,
  // and the result must match the original byte for byte.
  ASSERT_EQ(flip_types(other, other->ctf_header, back.data() + 52, 0), 0);
  memcpy(back.data(), other->ctf_header, 52);
  EXPECT_EQ(back, types_);
  ctf_dict_close(host);
  ctf_dict_close(other);
}

TEST_F(CtfOpen, CompressedBodyOpensToTheSameTypes) {
  int err = 0;
  ctf_dict* host = ctftest::open_bytes(types_, &err);
  ASSERT_NE(host, nullptr);
  std::string path = dir_.file("z.ctf");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ctf_compress_write(host, fd, 0), 0);
  close(fd);
  bytes z = vktest::read_bytes(path);
  // Byte 3 of the header holds the flags. Without this check the test could pass on a file that
  // was written uncompressed.
  ASSERT_EQ(z[3] & CTF_HDR_COMPRESSED, CTF_HDR_COMPRESSED);
  EXPECT_LT(z.size(), types_.size());

  ctf_dict* fp = ctftest::open_bytes(z, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  // The opened dictionary describes its inflated body, so the compressed flag must no longer be
  // set. Otherwise code that trusts the header would take plain data for a zlib stream.
  EXPECT_EQ(fp->ctf_header->cth_flagbits & CTF_HDR_COMPRESSED, 0);
  EXPECT_EQ(ctftest::describe(fp), ctftest::describe(host));
  ctf_dict_close(fp);
  ctf_dict_close(host);
}

TEST_F(CtfOpen, EmptyHeaderIsTheSmallestDictionary) {
  ctftest::dict_builder b;
  // The builder does not start with an empty string section. Clearing it leaves the 52-byte header
  // and nothing else.
  b.strings.clear();
  bytes d = b.build();
  ASSERT_EQ(d.size(), 52u);
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(d, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  EXPECT_EQ(fp->ctf_typemax, 0u);
  ASSERT_EQ(ctf_names_ready(fp), 0);
  EXPECT_EQ(ctf_dynhash_elements(fp->ctf_other_names), 0u);
  EXPECT_EQ(ctf_data_model_code(fp), CTF_MODEL_LP64);
  EXPECT_STREQ(ctf_string(fp, 0), "");  // offset 0 is the empty string
  // An offset outside the string table gives the placeholder "(?)" and not a null pointer, so
  // callers can print or compare the result directly.
  EXPECT_STREQ(ctf_string(fp, 5), "(?)");
  ctf_dict_close(fp);
}

// A version-1 dictionary: 16-bit type references, a large struct with
// long members, a function with an odd number of arguments.
bytes version1_dictionary(bool child) {
  ctftest::dict_builder b;
  b.version = 1;
  if (child) b.parent_name = b.str("parent");
  // Writes the 8-byte head of a version-1 record: a name word, then 16 bits of info and 16 bits of
  // size or type reference. Info has the kind from bit 11, the root flag at bit 10 and the count
  // below. For big that is 6 << 11 | 1 << 10 | 2, or 0x3402.
  auto rec = [&](uint32_t kind, uint32_t root, uint32_t vlen, const std::string& name, uint16_t size) {
    b.word(b.types, b.str(name));
    b.half(b.types, static_cast<uint16_t>(kind << 11 | root << 10 | vlen));
    b.half(b.types, size);
  };
  rec(CTF_K_INTEGER, 1, 0, "int", 4);  // 1
  b.word(b.types, 1u << 24 | 32);
  rec(CTF_K_STRUCT, 1, 2, "big", 9000);  // 2: long v1 members
  // A long member takes 16 bytes, with its bit offset split into a high and a low word. Member b
  // sits at byte 8992 of 9000, bit 71936, which does not fit in the 16-bit offset that the short
  // form used for small has.
  for (auto [name, type, off] : {std::tuple{"a", 1, 0u}, std::tuple{"b", 1, 71936u}}) {
    b.word(b.types, b.str(name));
    b.half(b.types, static_cast<uint16_t>(type));
    b.half(b.types, 0);
    b.word(b.types, 0);
    b.word(b.types, off);
  }
  rec(CTF_K_FUNCTION, 1, 3, "fn", 1);  // 3: int fn(int, int, int)
  // Three 16-bit arguments take 6 bytes, so a fourth, zero half-word keeps the next record on a
  // 4-byte boundary. The count in the record stays 3.
  for (int i = 0; i < 4; ++i) b.half(b.types, i < 3 ? 1 : 0);
  rec(CTF_K_POINTER, 1, 0, "", 2);  // 4: pointer to big
  rec(CTF_K_STRUCT, 1, 1, "small", 4);  // 5: short v1 members
  b.word(b.types, b.str("x"));
  b.half(b.types, 1);
  b.half(b.types, 0);
  return b.build();
}

TEST_F(CtfOpen, VersionOneIsWidenedToVersionTwo) {
  bytes d = version1_dictionary(false);
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(d, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  EXPECT_EQ(fp->ctf_format_version, 2);
  EXPECT_EQ(fp->ctf_header->cth_formatver, 2);
  // Widening the records does not renumber the types. The version-1 split stays in force, with
  // parent ids up to 0x7fff and child ids from 0x8001.
  EXPECT_EQ(fp->ctf_parent_limit, 0x7fffu);
  EXPECT_EQ(fp->ctf_typemax, 5u);
  EXPECT_EQ(ctftest::describe(fp),
            "0x1 kind 1 root 1 'int' size/ref 0x4 vlen 0 enc 1/0/32\n"
            "0x2 kind 6 root 1 'big' size/ref 0x2328 vlen 2 {a 0x1 @0} {b 0x1 @71936}\n"
            "0x3 kind 5 root 1 'fn' size/ref 0x1 vlen 3 args 0x1 0x1 0x1\n"
            "0x4 kind 3 root 1 '' size/ref 0x2 vlen 0\n"
            "0x5 kind 6 root 1 'small' size/ref 0x4 vlen 1 {x 0x1 @0}\n");
  // The function keeps a zero pad word: 16 bytes of variable data.
  type_view f = view(fp, 3);
  int64_t vbytes = 0;
  ctf_vardata_of(fp, f.tp, &vbytes);
  EXPECT_EQ(vbytes, 16);
  EXPECT_EQ(ctf_get32(f.vp + 12), 0u);
  // The pointer index is built for widened dictionaries too: type 4 is the pointer to big, which
  // is type 2.
  EXPECT_EQ(fp->ctf_ptr_index[2], 4u);
  EXPECT_EQ(ctftest::type_named(fp, CTF_K_STRUCT, "big"), 2u);
  ctf_dict_close(fp);
}

TEST_F(CtfOpen, VersionOneChildTypesStartAt0x8001) {
  bytes d = version1_dictionary(true);
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(d, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  EXPECT_TRUE(fp->ctf_flags & LWEND_CHILD);
  EXPECT_STREQ(fp->ctf_parentname_str, "parent");
  // A child's id is the type's position with bit 0x8000 set, so big, the second record, becomes
  // 0x8002. Here a parent name in the header is what makes the dictionary a child; no parent is
  // attached.
  EXPECT_EQ(ctftest::type_named(fp, CTF_K_STRUCT, "big"), 0x8002u);
  EXPECT_EQ(ctftest::type_named(fp, CTF_K_INTEGER, "int"), 0x8001u);
  ctf_dict_close(fp);
}

TEST_F(CtfOpen, VersionTwoAndThreeHeadersAreWidened) {
  for (int version : {2, 3}) {
    ctftest::dict_builder b;
    b.version = version;
    b.word(b.types, b.str("long"));
    b.word(b.types, ctf_v2_type_info(CTF_K_INTEGER, 1, 0));
    b.word(b.types, 8);
    b.word(b.types, 1u << 24 | 64);
    b.word(b.vars, b.str("counter"));
    b.word(b.vars, 1);
    bytes d = b.build();
    int err = 0;
    ctf_dict* fp = ctftest::open_bytes(d, &err);
    ASSERT_NE(fp, nullptr) << ctf_error_text(err);
    const ctf_header_t* h = fp->ctf_header;
    // An offset equal to that of the following section means an empty section. Both index sections
    // end where the variables begin, so neither has any entries.
    EXPECT_EQ(h->cth_objidxoff, h->cth_varoff);
    EXPECT_EQ(h->cth_fnidxoff, h->cth_varoff);
    EXPECT_EQ(h->cth_unitname, 0u);
    EXPECT_EQ(fp->ctf_unit_name, nullptr);
    // Just the header is brought up to date. The version stays 2 or 3, unlike version 1, whose
    // records are rewritten and which reports version 2 afterwards.
    EXPECT_EQ(fp->ctf_format_version, version);
    EXPECT_EQ(ctftest::describe(fp),
              "0x1 kind 1 root 1 'long' size/ref 0x8 vlen 0 enc 1/0/64\nvar 'counter' 0x1\n");
    ctf_dict_close(fp);
  }
}

// Damaged dictionaries: each case edits a copy and names the error and the
// messages that the failed open leaves on the global queue.
struct damage_case {
  // An error of 0 marks a case that must still open. The messages are compared in full and in
  // order, so an empty list means that the open must stay silent.
  const char* name;
  std::function<void(bytes&)> edit;
  int error;
  std::vector<std::string> messages;
};

void set_header_word(bytes& b, size_t off, uint32_t v) { ctftest::put32(b, off, v); }

TEST_F(CtfOpen, DamagedDictionariesFailWithTheirCodes) {
  // Section offsets in the header count from the end of the 52-byte header. The cases below
  // therefore add 52 to reach a byte in the file.
  const uint32_t stroff = ctftest::get32(types_, 44);
  const uint32_t strsize = ctftest::get32(types_, 48);
  const uint32_t typeoff = ctftest::get32(types_, 40);
  // Each edit damages one thing. The oversized record is the last type, visit: a 12-byte head and
  // two 4-byte arguments put it 20 bytes before the strings, and its info word 4 bytes further on.
  // For the invalid kind, 15 is written into the top six bits of the first type's info word, and
  // the message prints it in hexadecimal as f.
  const std::vector<damage_case> cases = {
      {"3 bytes", [](bytes& b) { b.resize(3); }, ECTF_NOCTFBUF, {}},
      {"header cut short", [](bytes& b) { b.resize(51); }, ECTF_NOCTFBUF, {}},
      {"bad magic", [](bytes& b) { b[0] = 0x12; }, ECTF_NOCTFBUF, {}},
      {"version 0", [](bytes& b) { b[2] = 0; }, ECTF_CTFVERS, {}},
      {"version 5", [](bytes& b) { b[2] = 5; }, ECTF_CTFVERS, {}},
      {"unknown flags", [](bytes& b) { b[3] = 0x12; }, ECTF_FLAGS,
       {"ctf_bufopen: invalid header flags: 12"}},
      {"offset past the body", [](bytes& b) { set_header_word(b, 40, 0xfffffff0); }, ECTF_CORRUPT,
       {"header offset exceeds CTF size"}},
      {"variables below the function index",
       [](bytes& b) { set_header_word(b, 36, ctftest::get32(b, 32) - 4); }, ECTF_CORRUPT,
       {"overlapping CTF sections"}},
      {"misaligned section", [](bytes& b) { set_header_word(b, 20, 2); }, ECTF_CORRUPT,
       {"CTF sections not properly aligned"}},
      {"string size wraps 32 bits", [](bytes& b) { set_header_word(b, 48, 0xffffffff); }, ECTF_CORRUPT,
       {std::to_string(types_.size()) + " byte long CTF dictionary overruns " + std::to_string(52 + uint64_t{stroff} + 0xffffffffu) +
        " byte long CTF section"}},
      {"body cut short", [](bytes& b) { b.pop_back(); }, ECTF_CORRUPT,
       {std::to_string(types_.size() - 1) + " byte long CTF dictionary overruns " +
        std::to_string(types_.size()) + " byte long CTF section"}},
      {"invalid kind",
       [typeoff](bytes& b) { ctftest::put32(b, 52 + typeoff + 4, 15u << 26); }, ECTF_CORRUPT,
       {"detected invalid CTF kind: f"}},
      {"record runs past the strings",
       // The last record (function 'visit', 2 args) claims a huge vlen.
       [stroff](bytes& b) { ctftest::put32(b, 52 + stroff - 20 + 4, ctf_v2_type_info(5, 1, 0xffffff)); },
       ECTF_CORRUPT, {}},
      {"string section without a final NUL",
       [stroff, strsize](bytes& b) {
         // The last string (the unit's file name, which no type uses)
         // loses its NUL: it is never read, the rest opens as before.
         b[52 + stroff + strsize - 1] = 'x';
       },
       0, {}},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so damage does not add up from one case to the next.
    bytes d = types_;
    c.edit(d);
    // An exact-size heap copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
    memcpy(exact.get(), d.data(), d.size());
    ctf_section sect = {".ctf", exact.get(), d.size(), 1};
    int err = 0;
    ctf_dict* fp = ctf_bufopen(&sect, nullptr, nullptr, &err);
    if (c.error == 0) {
      EXPECT_NE(fp, nullptr) << ctf_error_text(err);
      ctf_dict_close(fp);
    } else {
      EXPECT_EQ(fp, nullptr);
      EXPECT_EQ(err, c.error) << ctf_error_text(err);
    }
    // Draining also empties the global queue, so the next case sees its own messages and no
    // others.
    EXPECT_EQ(ctftest::drain_global(), c.messages);
  }
}

TEST_F(CtfOpen, IndexLengthMismatchNamesBothLengths) {
  ctftest::dict_builder b;
  b.flags = CTF_HDR_NEW_FUNCINFO;
  // Three object entries take 12 bytes and two index entries take 8, the two lengths that the
  // message must name. An index may be missing altogether, but if there is one it must match its
  // section in length.
  for (int i = 0; i < 3; ++i) b.word(b.objts, 0);
  for (int i = 0; i < 2; ++i) b.word(b.objidx, 0);
  int err = 0;
  EXPECT_EQ(ctftest::open_bytes(b.build(), &err), nullptr);
  EXPECT_EQ(err, ECTF_CORRUPT);
  // The queue has to be emptied here, or the message about objects would also show up in the check
  // of the function index below.
  EXPECT_EQ(ctftest::drain_global(),
            (std::vector<std::string>{"Object index section is neither empty nor the same length "
                                      "as the object section: 12 versus 8 bytes"}));

  ctftest::dict_builder f;
  f.flags = CTF_HDR_NEW_FUNCINFO;
  f.word(f.funcs, 0);
  f.word(f.funcidx, 0);
  f.word(f.funcidx, 0);
  EXPECT_EQ(ctftest::open_bytes(f.build(), &err), nullptr);
  EXPECT_EQ(ctftest::drain_global(),
            (std::vector<std::string>{"Function index section is neither empty nor the same length "
                                      "as the function section: 4 versus 8 bytes"}));
}

TEST_F(CtfOpen, CompressionFailures) {
  // Just the header, marked as compressed. Every case below copies it and appends its own body, so
  // the sizes in the header still describe the uncompressed data.
  bytes z(types_.begin(), types_.begin() + 52);
  z[3] |= CTF_HDR_COMPRESSED;
  // The variable is the buffer's capacity going into compress and the real length coming out,
  // hence the resize afterwards.
  uLongf bound = compressBound(types_.size());
  bytes packed(bound);
  ASSERT_EQ(compress(packed.data(), &bound, types_.data() + 52, types_.size() - 52), Z_OK);
  packed.resize(bound);

  // Garbage instead of a zlib stream.
  bytes garbage = z;
  garbage.insert(garbage.end(), 64, 0x55);
  int err = 0;
  EXPECT_EQ(ctftest::open_bytes(garbage, &err), nullptr);
  EXPECT_EQ(err, ECTF_DECOMPRESS);
  EXPECT_EQ(ctftest::drain_global(), (std::vector<std::string>{"zlib inflate err: data error"}));

  // The header promises 4 bytes more than the stream holds.
  bytes longer = z;
  // The string section's length is raised by 4, so the body should be the file size less 48 bytes,
  // while the stream still inflates to the file size less 52. The stream itself is sound, and the
  // error is therefore about corruption and not about decompression.
  ctftest::put32(longer, 48, ctftest::get32(longer, 48) + 4);
  longer.insert(longer.end(), packed.begin(), packed.end());
  EXPECT_EQ(ctftest::open_bytes(longer, &err), nullptr);
  EXPECT_EQ(err, ECTF_CORRUPT);
  EXPECT_EQ(ctftest::drain_global(),
            (std::vector<std::string>{"zlib inflate short: got " + std::to_string(types_.size() - 52) +
                                      " of " + std::to_string(types_.size() - 48) + " bytes"}));

  // A header claiming a body of 4 GiB: the stream comes out short without
  // a buffer of the claimed size being made.
  bytes huge = z;
  // The expected total is the string offset plus 0xfffff000. It is added in 64 bits in the check
  // below, because the sum can pass the 32-bit limit.
  ctftest::put32(huge, 48, 0xfffff000u);
  huge.insert(huge.end(), packed.begin(), packed.end());
  EXPECT_EQ(ctftest::open_bytes(huge, &err), nullptr);
  EXPECT_EQ(err, ECTF_CORRUPT);
  EXPECT_EQ(ctftest::drain_global(),
            (std::vector<std::string>{"zlib inflate short: got " + std::to_string(types_.size() - 52) + " of " +
                                      std::to_string(uint64_t{ctftest::get32(z, 44)} + 0xfffff000u) +
                                      " bytes"}));

  // A stream cut short.
  bytes cut = z;
  // Half a stream is an error in the zlib data itself, unlike the complete but short streams
  // above, so the code is ECTF_DECOMPRESS. The text of the message is not checked.
  cut.insert(cut.end(), packed.begin(), packed.begin() + packed.size() / 2);
  EXPECT_EQ(ctftest::open_bytes(cut, &err), nullptr);
  EXPECT_EQ(err, ECTF_DECOMPRESS);
  ctftest::drain_global();
}

TEST_F(CtfOpen, ArgumentAndSectionChecks) {
  int err = 0;
  EXPECT_EQ(ctf_bufopen(nullptr, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  ctf_section ctf = {".ctf", types_.data(), types_.size(), 1};
  unsigned char syms[48] = {};
  const char strs[] = "\0name";
  ctf_section sym = {".symtab", syms, sizeof syms, 24};
  ctf_section str = {".strtab", strs, sizeof strs, 0};
  // A symbol table needs a string table for its names, so passing one without the other is an
  // argument error.
  EXPECT_EQ(ctf_bufopen(&ctf, &sym, nullptr, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  // Entries of 24 and 16 bytes are accepted in this test, as the ELF symbol sizes for 64 and 32
  // bits. With 12 the section cannot be a symbol table, even though 48 divides evenly by it.
  ctf_section odd = {".symtab", syms, sizeof syms, 12};
  EXPECT_EQ(ctf_bufopen(&ctf, &odd, &str, &err), nullptr);
  EXPECT_EQ(err, ECTF_SYMTAB);
  ctf_section nodata = {".symtab", nullptr, 0, 24};
  EXPECT_EQ(ctf_bufopen(&ctf, &nodata, &str, &err), nullptr);
  EXPECT_EQ(err, ECTF_SYMBAD);
  ctf_section nostr = {".strtab", nullptr, 0, 0};
  EXPECT_EQ(ctf_bufopen(&ctf, &sym, &nostr, &err), nullptr);
  EXPECT_EQ(err, ECTF_STRBAD);

  // Version 2 with a symbol section is refused with a message.
  ctftest::dict_builder b;
  b.version = 2;
  bytes v2 = b.build();
  ctf_section v2sect = {".ctf", v2.data(), v2.size(), 1};
  EXPECT_EQ(ctf_bufopen(&v2sect, &sym, &str, &err), nullptr);
  EXPECT_EQ(err, ECTF_NOTSUP);
  EXPECT_EQ(ctftest::drain_global(),
            (std::vector<std::string>{"ctf_bufopen: CTF version 2 symsect not supported"}));

  // A version-1 dictionary of the other byte order is not read.
  bytes v1 = version1_dictionary(false);
  // Swapping the two magic bytes is enough to make the dictionary pass for one of the other byte
  // order. The rest is left as it was, since the open is refused anyway.
  std::swap(v1[0], v1[1]);
  EXPECT_EQ(ctftest::open_bytes(v1, &err), nullptr);
  EXPECT_EQ(err, ECTF_NOTSUP);

  // 16-byte symbols give the ILP32 model.
  unsigned char syms32[32] = {};
  ctf_section sym32 = {".symtab", syms32, sizeof syms32, 16};
  ctf_dict* fp = ctf_bufopen(&ctf, &sym32, &str, &err);
  ASSERT_NE(fp, nullptr) << ctf_error_text(err);
  EXPECT_EQ(ctf_data_model_code(fp), CTF_MODEL_ILP32);
  // 32 bytes of symbols at 16 bytes each make two.
  EXPECT_EQ(fp->ctf_nsymbols, 2u);
  EXPECT_STREQ(ctf_symbol_section(fp).cts_name, ".symtab");
  EXPECT_STREQ(ctf_string_section(fp).cts_name, ".strtab");
  ctf_dict_close(fp);
}

// Every prefix of a dictionary, in each byte order and compressed, fails
// cleanly (the sanitizers watch the reads).
TEST_F(CtfOpen, EveryTruncationFailsCleanly) {
  int err = 0;
  ctf_dict* host = ctftest::open_bytes(types_, &err);
  ASSERT_NE(host, nullptr);
  std::string path = dir_.file("z.ctf");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(ctf_compress_write(host, fd, 0), 0);
  close(fd);
  ctf_dict_close(host);
  for (const bytes& whole : {types_, ctftest::foreign_copy(types_), vktest::read_bytes(path)}) {
    // Runs from the empty prefix to one byte short of the whole. The complete image is left out
    // because it opens successfully.
    for (size_t n = 0; n < whole.size(); ++n) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[n + 1]);
      memcpy(exact.get(), whole.data(), n);
      ctf_section sect = {".ctf", exact.get(), n, 1};
      ctf_dict* fp = ctf_bufopen(&sect, nullptr, nullptr, &err);
      EXPECT_EQ(fp, nullptr) << n;
      // fp is null whenever the prefix is refused as expected, so this relies on closing a null
      // dictionary being allowed.
      ctf_dict_close(fp);
    }
    // Which message appears depends on where the cut falls, so the queue is emptied without being
    // compared.
    ctftest::drain_global();
  }
}

TEST_F(CtfOpen, ReferencesParentsAndNames) {
  int err = 0;
  ctf_dict* parent = ctftest::open_bytes(types_, &err);
  ctf_dict* child = ctftest::open_bytes(version1_dictionary(true), &err);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);

  // Two references: the first close only lowers the count.
  ctf_dict_ref(parent);
  ctf_dict_close(parent);
  EXPECT_EQ(parent->ctf_refs, 1u);

  // The attached child holds a reference; closing the child releases it.
  ASSERT_EQ(ctf_attach_parent(child, parent), 0);
  EXPECT_EQ(parent->ctf_refs, 2u);
  EXPECT_EQ(ctf_parent_of(child), parent);
  // A dictionary cannot be its own parent. The refusal leaves the parent attached before in place,
  // as the checks below confirm.
  EXPECT_EQ(ctf_attach_parent(child, child), -1);
  EXPECT_EQ(ctf_last_error(child), EINVAL);

  // A parent of the other data model is refused and the current one stays.
  ctf_dict* other = ctftest::open_bytes(types_, &err);
  // Opened without symbols, both dictionaries are LP64. Changing this one to ILP32 gives it a
  // model that differs from the child's, which is the reason for the refusal.
  ASSERT_EQ(ctf_set_data_model(other, CTF_MODEL_ILP32), 0);
  EXPECT_EQ(ctf_attach_parent(child, other), -1);
  EXPECT_EQ(ctf_last_error(child), ECTF_DMODEL);
  EXPECT_EQ(ctf_parent_of(child), parent);
  EXPECT_EQ(ctf_set_data_model(other, 3), -1);
  EXPECT_EQ(ctf_last_error(other), EINVAL);

  // A dictionary without a parent name gets "PARENT" when attached.
  ctf_dict* plain = ctftest::open_bytes(types_, &err);
  // plain must have the same model as other, or the attachment would be refused like the one
  // above.
  ASSERT_EQ(ctf_set_data_model(plain, CTF_MODEL_ILP32), 0);
  ASSERT_EQ(ctf_attach_parent_unowned(plain, other), 0);
  EXPECT_STREQ(ctf_parent_name_of(plain), "PARENT");
  // The unowned form takes no reference, so the count stays at 1. Nothing then keeps the parent
  // alive for the child, and plain has to be closed before other.
  EXPECT_EQ(other->ctf_refs, 1u);
  EXPECT_TRUE(plain->ctf_flags & LWEND_CHILD);
  ctf_dict_close(plain);

  ASSERT_EQ(ctf_set_unit_name(child, "unit.c"), 0);
  EXPECT_STREQ(ctf_get_unit_name(child), "unit.c");
  // Setting the name again replaces the earlier one.
  ASSERT_EQ(ctf_set_unit_name(child, "other.c"), 0);
  EXPECT_STREQ(ctf_get_unit_name(child), "other.c");

  ctf_dict_close(child);
  // Closing the child gave back the reference taken when it was attached, so the parent is left
  // with the test's own and the next close releases it.
  EXPECT_EQ(parent->ctf_refs, 1u);
  ctf_dict_close(parent);
  ctf_dict_close(other);
}

}  // namespace

namespace {

// One ELF64 symbol in the given byte order.
void elf64_symbol(bytes& out, bool big, uint32_t name, uint8_t info, uint16_t shndx, uint64_t value) {
  // An ELF64 symbol has 24 bytes: name at 0, info at 4, section index at 6, value at 8 and size at
  // 16. The fields not passed in, such as the size, stay zero.
  unsigned char s[24] = {};
  auto put = [big](unsigned char* p, uint64_t v, int n) {
    // Byte i counts from the least significant end. It goes to position i in little-endian order
    // and to n - 1 - i in big-endian order, so a 4-byte name of 13 is written as 0d 00 00 00 or 00
    // 00 00 0d.
    for (int i = 0; i < n; ++i) p[big ? n - 1 - i : i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(s, name, 4);
  s[4] = info;
  put(s + 6, shndx, 2);
  put(s + 8, value, 8);
  out.insert(out.end(), s, s + 24);
}

// A padded symtypetab follows the symbol table: ignored symbols take no
// entry, data objects and functions take the next entry of their section.
TEST(CtfSymtab, PaddedSectionsFollowTheSymbolTable) {
  ctf_reset_for_tests();
  ctftest::dict_builder b;
  b.version = 4;
  b.flags = CTF_HDR_NEW_FUNCINFO;
  b.word(b.types, b.str("int"));
  b.word(b.types, ctf_v2_type_info(CTF_K_INTEGER, 1, 0));
  b.word(b.types, 4);
  b.word(b.types, 1u << 24 | 32);
  b.word(b.objts, 1);  // first data object: int
  b.word(b.objts, 0);  // second: a pad
  b.word(b.funcs, 1);
  bytes d = b.build();
  // The symbols name their strings by offset: a is at 1, b at 3, _START_ at 5, f at 13, g at 15
  // and c at 17. Changing a string here shifts the offsets of those after it.
  const char strs[] = "\0a\0b\0_START_\0f\0g\0c";
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian symbols" : "little-endian symbols");
    bytes syms;
    elf64_symbol(syms, big, 0, 0, 0, 0);        // 0: null symbol
    // The low four bits of info are the symbol type, 1 for a data object and 2 for a function. The
    // high four bits are the binding, here 1 for global.
    elf64_symbol(syms, big, 1, 0x11, 1, 8);     // 1: a, data object
    elf64_symbol(syms, big, 5, 0x11, 1, 16);    // 2: _START_, ignored
    elf64_symbol(syms, big, 3, 0x11, 0, 0);     // 3: b, undefined: ignored
    elf64_symbol(syms, big, 13, 0x12, 1, 0);    // 4: f, function
    elf64_symbol(syms, big, 17, 0x11, 0xfff1, 0);  // 5: c, absolute 0: ignored
    // This is b again, now with a real section index. It counts as a data object, while the
    // undefined b at index 3 took no entry.
    elf64_symbol(syms, big, 3, 0x11, 2, 4);     // 6: b, data object (pad entry)
    elf64_symbol(syms, big, 15, 0x12, 1, 0);    // 7: g, function: no entries left
    ctf_section ctf = {".ctf", d.data(), d.size(), 1};
    ctf_section sym = {".symtab", syms.data(), syms.size(), 24};
    ctf_section str = {".strtab", strs, sizeof strs, 0};
    int err = 0;
    ctf_dict* fp = ctf_bufopen(&ctf, &sym, &str, &err);
    ASSERT_NE(fp, nullptr) << ctf_error_text(err);
    // Opened symbols are taken as little-endian until told otherwise.
    ctf_symsect_endianness(fp, big ? 0 : 1);
    ASSERT_EQ(fp->ctf_nsymbols, 8u);
    const uint32_t none = 0xffffffff;
    const uint32_t objoff = fp->ctf_header->cth_objoff, fnoff = fp->ctf_header->cth_fnoff;
    // Symbols 1 and 6 take the two object entries, 4 bytes apart, and symbol 4 takes the single
    // function entry. Symbol 6 has an offset although its entry is a pad holding type 0, whereas
    // symbol 7 finds the function section used up and gets the marker for none.
    std::vector<uint32_t> want = {none, objoff, none, none, fnoff, none, objoff + 4, none};
    EXPECT_EQ(std::vector<uint32_t>(fp->ctf_symxlate, fp->ctf_symxlate + 8), want);
    ctf_dict_close(fp);
  }
}

}  // namespace
