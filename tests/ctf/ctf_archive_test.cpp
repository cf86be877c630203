// CTF archives: written by the library's writer, opened from buffers,
// mapped files and paths, members by name and by index, parents of
// children, and damaged archives.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "ctf_test_util.h"
#include "ctf/ctf_kamopen.h"

namespace {

using ctftest::bytes;

class CtfArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    ctf_reset_for_tests();
    if (!ctftest::have_gcc_ctf()) GTEST_SKIP() << "gcc -gctf is not available";
    types_ = ctftest::fixture_ctf(dir_, "ctf_types.c");
    small_ = ctftest::fixture_ctf(dir_, "ctf_small.c");
    int err = 0;
    types_fp_ = ctftest::open_bytes(types_, &err);
    small_fp_ = ctftest::open_bytes(small_, &err);
    ASSERT_NE(types_fp_, nullptr);
    ASSERT_NE(small_fp_, nullptr);
  }
  void TearDown() override {
    ctf_dict_close(types_fp_);
    ctf_dict_close(small_fp_);
    ctf_reset_for_tests();
  }

  // Archive of the two fixtures: "unnamed-CU" (ctf_types.c), then ".ctf"
  // (ctf_small.c).
  bytes two_member_archive(uint64_t threshold = UINT64_MAX) {
    return ctftest::make_archive(dir_, {types_fp_, small_fp_}, {"unnamed-CU", ".ctf"}, threshold);
  }

  vktest::scratch_dir dir_;
  bytes types_, small_;
  ctf_dict* types_fp_ = nullptr;
  ctf_dict* small_fp_ = nullptr;
};

TEST_F(CtfArchive, WriterLayout) {
  bytes a = two_member_archive();
  EXPECT_EQ(ctftest::get64le(a, 0), CTFA_MAGIC);
  EXPECT_EQ(ctftest::get64le(a, 8), 2u);   // LP64
  EXPECT_EQ(ctftest::get64le(a, 16), 2u);  // members
  EXPECT_EQ(ctftest::get64le(a, 32), 40u + 2 * 16);
  const uint64_t names = ctftest::get64le(a, 24);
  const uint64_t members = ctftest::get64le(a, 32);
  // The name table keeps the given order; the index is sorted by name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + names), 11), std::string("unnamed-CU\0", 11));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + names + 11)), ".ctf");
  EXPECT_EQ(ctftest::get64le(a, 40), 11u);  // ".ctf" first in the index
  EXPECT_EQ(ctftest::get64le(a, 56), 0u);
  // Members start at multiples of 8; each length word counts itself.
  const uint64_t m0 = members + ctftest::get64le(a, 64);  // unnamed-CU, written first
  const uint64_t m1 = members + ctftest::get64le(a, 48);
  EXPECT_EQ(m0, 72u);
  EXPECT_EQ(ctftest::get64le(a, m0), types_.size() + 8);
  EXPECT_EQ(m1 % 8, 0u);
  EXPECT_EQ(m1, (m0 + types_.size() + 8 + 7) / 8 * 8);
  EXPECT_EQ(ctftest::get64le(a, m1), small_.size() + 8);
  EXPECT_EQ(names, (m1 + small_.size() + 8 + 7) / 8 * 8);  // after aligning past the last member
  EXPECT_EQ(0, memcmp(a.data() + m0 + 8, types_.data(), types_.size()));
}

// Opens the members by name and by index (iteration order) and checks
// that each holds its dictionary's types.
void check_two_members(ctf_arc_handle* arc, const std::string& types_text, const std::string& small_text) {
  ASSERT_NE(arc, nullptr);
  EXPECT_EQ(ctf_arc_member_count(arc), 2u);
  int err = 0;
  ctf_dict* cu = ctf_arc_open_member(arc, "unnamed-CU", &err);
  ASSERT_NE(cu, nullptr) << ctf_error_text(err);
  EXPECT_EQ(ctftest::describe(cu), types_text);
  EXPECT_EQ(ctf_dict_archive(cu), arc);
  ctf_dict_close(cu);
  ctf_dict* shared = ctf_arc_open_member(arc, nullptr, &err);  // the default name is ".ctf"
  ASSERT_NE(shared, nullptr) << ctf_error_text(err);
  EXPECT_EQ(ctftest::describe(shared), small_text);
  ctf_dict_close(shared);
  EXPECT_EQ(ctf_arc_open_member(arc, "missing", &err), nullptr);
  EXPECT_EQ(err, ECTF_ARNNAME);

  // By index: the members come in index (name) order.
  ctf_iter* it = nullptr;
  const char* name;
  std::vector<std::string> names;
  while (ctf_dict* fp = ctf_arc_next_member(arc, &it, &name, 0, &err)) {
    names.push_back(name);
    EXPECT_EQ(ctftest::describe(fp), names.size() == 1 ? small_text : types_text);
    ctf_dict_close(fp);
  }
  EXPECT_EQ(err, ECTF_NEXT_END);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{".ctf", "unnamed-CU"}));
  // Skipping the parent leaves the other member.
  names.clear();
  while (ctf_dict* fp = ctf_arc_next_member(arc, &it, &name, 1, &err)) {
    names.push_back(name);
    ctf_dict_close(fp);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"unnamed-CU"}));
  // The cache hands out the same dictionary again.
  ctf_dict* a = ctf_arc_cached_member(arc, "unnamed-CU", &err);
  ctf_dict* b = ctf_arc_cached_member(arc, "unnamed-CU", &err);
  EXPECT_EQ(a, b);
  ctf_dict_close(a);
  ctf_dict_close(b);
}

TEST_F(CtfArchive, OpensByNameAndByIndexFromEverySource) {
  const std::string types_text = ctftest::describe(types_fp_);
  const std::string small_text = ctftest::describe(small_fp_);
  for (uint64_t threshold : {UINT64_MAX, uint64_t{0}}) {
    SCOPED_TRACE(threshold == 0 ? "compressed members" : "plain members");
    bytes a = two_member_archive(threshold);
    int err = 0;
    ctf_section sect = {".ctf", a.data(), a.size(), 1};
    ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    check_two_members(arc, types_text, small_text);
    ctf_arc_dispose(arc);

    // A mapped archive file, and the same file opened by path.
    std::string path = dir_.file("two.ctfa");
    vktest::write_bytes(path, a);
    unsigned char* mapped = ctf_arc_open(path.c_str(), &err);
    ASSERT_NE(mapped, nullptr) << ctf_error_text(err);
    arc = ctf_arc_handle_new(1, 1, mapped, nullptr, nullptr, nullptr, &err);
    check_two_members(arc, types_text, small_text);
    ctf_arc_dispose(arc);
    arc = ctf_open_path(path.c_str(), nullptr, &err);
    check_two_members(arc, types_text, small_text);
    ctf_arc_release(arc);
  }
}

TEST_F(CtfArchive, BareDictionaryIsOneMemberNamedCtf) {
  int err = 0;
  ctf_section sect = {".ctf", small_.data(), small_.size(), 1};
  ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  ASSERT_NE(arc, nullptr);
  EXPECT_EQ(ctf_arc_member_count(arc), 1u);
  ctf_dict* fp = ctf_arc_open_member(arc, ".ctf", &err);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->ctf_refs, 2u);
  ctf_dict_close(fp);
  EXPECT_EQ(ctf_arc_open_member(arc, "other", &err), nullptr);
  EXPECT_EQ(err, ECTF_ARNNAME);
  ctf_iter* it = nullptr;
  EXPECT_EQ(ctf_arc_next_member(arc, &it, nullptr, 1, &err), nullptr);
  EXPECT_EQ(err, ECTF_NEXT_END);
  ctf_arc_dispose(arc);

  // Eight bytes or fewer are never an archive, even with its magic.
  bytes magic(8);
  ctftest::put64le(magic, 0, CTFA_MAGIC);
  ctf_section tiny = {".ctf", magic.data(), magic.size(), 1};
  EXPECT_EQ(ctf_arc_bufopen(&tiny, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, ECTF_NOCTFBUF);
  EXPECT_EQ(ctftest::drain_global(), (std::vector<std::string>{"ctf_arc_bufopen(): cannot open CTF"}));
}

// A child dictionary named NAME whose parent is PARENT.
ctf_dict* child_dict(const std::string& parent, bytes* keep) {
  ctftest::dict_builder b;
  b.parent_name = b.str(parent);
  b.word(b.types, b.str("child_int"));
  b.word(b.types, ctf_v2_type_info(CTF_K_INTEGER, 1, 0));
  b.word(b.types, 4);
  b.word(b.types, 1u << 24 | 32);
  *keep = b.build();
  int err = 0;
  ctf_dict* fp = ctftest::open_bytes(*keep, &err);
  EXPECT_NE(fp, nullptr) << ctf_error_text(err);
  return fp;
}

TEST_F(CtfArchive, ChildrenFindTheirParents) {
  bytes kid_bytes, orphan_bytes, a_bytes, b_bytes;
  ctf_dict* kid = child_dict(".ctf", &kid_bytes);
  ctf_dict* orphan = child_dict("nobody", &orphan_bytes);
  ctf_dict* loop_a = child_dict("loop-b", &a_bytes);
  ctf_dict* loop_b = child_dict("loop-a", &b_bytes);
  bytes a = ctftest::make_archive(dir_, {small_fp_, kid, orphan, loop_a, loop_b},
                                  {".ctf", "kid", "orphan", "loop-a", "loop-b"});
  int err = 0;
  ctf_section sect = {".ctf", a.data(), a.size(), 1};
  ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  ASSERT_NE(arc, nullptr);

  ctf_dict* k = ctf_arc_open_member(arc, "kid", &err);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(err, 0);
  ASSERT_NE(ctf_parent_of(k), nullptr);
  EXPECT_EQ(ctftest::describe(ctf_parent_of(k)), ctftest::describe(small_fp_));
  EXPECT_EQ(ctftest::type_named(k, CTF_K_INTEGER, "child_int"), 0x80000001u);
  ctf_dict_close(k);

  // A missing parent member leaves the child without a parent.
  ctf_dict* o = ctf_arc_open_member(arc, "orphan", &err);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(err, ECTF_ARNNAME);
  EXPECT_EQ(ctf_parent_of(o), nullptr);
  ctf_dict_close(o);

  // Children naming each other end without looping.
  ctf_dict* l = ctf_arc_open_member(arc, "loop-a", &err);
  ASSERT_NE(l, nullptr);
  ctf_dict_close(l);
  ctf_arc_dispose(arc);
  for (ctf_dict* fp : {kid, orphan, loop_a, loop_b}) ctf_dict_close(fp);
}

TEST_F(CtfArchive, VisitorsAndTheWriterByPath) {
  std::string path = dir_.file("written.ctfa");
  ctf_dict* dicts[] = {types_fp_, small_fp_};
  const char* names[] = {"b-unit", "a-unit"};
  ASSERT_EQ(ctf_arc_write(path.c_str(), dicts, 2, names, 0), 0);
  int err = 0;
  ctf_arc_handle* arc = ctf_open_path(path.c_str(), nullptr, &err);
  ASSERT_NE(arc, nullptr) << ctf_error_text(err);

  std::vector<std::string> seen;
  auto visit = [](ctf_dict* fp, const char* name, void* arg) {
    auto* out = static_cast<std::vector<std::string>*>(arg);
    out->push_back(std::string(name) + ":" + std::to_string(fp->ctf_typemax));
    return 0;
  };
  EXPECT_EQ(ctf_arc_iter(arc, visit, &seen), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"a-unit:" + std::to_string(small_fp_->ctf_typemax),
                                            "b-unit:" + std::to_string(types_fp_->ctf_typemax)}));
  // A visitor's non-zero result stops the walk and is returned.
  EXPECT_EQ(ctf_arc_iter(arc, [](ctf_dict*, const char*, void*) { return 7; }, nullptr), 7);

  // The raw walk hands out each member's bytes after its length word;
  // compressed members (threshold 0) start with a compressed header.
  std::vector<std::string> raw;
  auto raw_visit = [](const char* name, const void* content, uint64_t size, void* arg) {
    const unsigned char* b = static_cast<const unsigned char*>(content);
    static_cast<std::vector<std::string>*>(arg)->push_back(
        std::string(name) + (b[3] & CTF_HDR_COMPRESSED ? " compressed" : " plain") +
        (size > 60 ? "" : " short"));
    return 0;
  };
  EXPECT_EQ(ctf_arc_iter_raw(arc, raw_visit, &raw), 0);
  EXPECT_EQ(raw, (std::vector<std::string>{"a-unit compressed", "b-unit compressed"}));
  ctf_arc_drop_caches(arc);
  EXPECT_EQ(arc->member_cache, nullptr);
  ctf_dict* fp = ctf_arc_open_member(arc, "b-unit", &err);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(ctftest::describe(fp), ctftest::describe(types_fp_));
  ctf_dict_close(fp);
  ctf_arc_dispose(arc);

  // The raw walk has nothing to walk in a wrapped dictionary.
  ctf_section sect = {".ctf", small_.data(), small_.size(), 1};
  arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  ASSERT_NE(arc, nullptr);
  EXPECT_EQ(ctf_arc_iter_raw(arc, raw_visit, &raw), -EINVAL);
  ctf_arc_dispose(arc);

  EXPECT_NE(ctf_arc_write(dir_.file("no/such/dir/x.ctfa").c_str(), dicts, 2, names, 0), 0);
  EXPECT_EQ(ctftest::drain_global(), std::vector<std::string>{});  // reported on the dictionary
  ctf_iter* it = nullptr;
  char* text = ctf_next_diagnostic(types_fp_, &it, nullptr, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "ctf_arc_write(): cannot create " + dir_.file("no/such/dir/x.ctfa"));
  free(text);
  ctf_iter_free(it);

  // The header is a shared mapping of the file: a device that cannot be
  // mapped refuses the archive with the system's error.
  EXPECT_EQ(ctf_arc_write("/dev/null", dicts, 2, names, 0), ENODEV);
  it = nullptr;
  text = ctf_next_diagnostic(types_fp_, &it, nullptr, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "ctf_arc_write(): cannot mmap");
  free(text);
  ctf_iter_free(it);
}

struct archive_damage {
  const char* name;
  std::function<void(bytes&)> edit;
};

TEST_F(CtfArchive, DamagedArchivesAreRefused) {
  const bytes good = two_member_archive();
  const uint64_t names = ctftest::get64le(good, 24);
  const uint64_t members = ctftest::get64le(good, 32);
  const std::vector<archive_damage> cases = {
      {"member count beyond the file", [](bytes& b) { ctftest::put64le(b, 16, uint64_t{1} << 60); }},
      {"index overruns the file", [&](bytes& b) { ctftest::put64le(b, 16, (b.size() - 40) / 16 + 1); }},
      {"names offset beyond the file", [](bytes& b) { ctftest::put64le(b, 24, b.size() + 1); }},
      {"members offset beyond the file", [](bytes& b) { ctftest::put64le(b, 32, ~uint64_t{0} - 4); }},
      {"member offset beyond the file", [](bytes& b) { ctftest::put64le(b, 48, b.size()); }},
      {"member offset wraps", [](bytes& b) { ctftest::put64le(b, 48, ~uint64_t{0} - 16); }},
      {"length word beyond the file", [&](bytes& b) { ctftest::put64le(b, members, b.size()); }},
      {"length word below 8", [&](bytes& b) { ctftest::put64le(b, members, 7); }},
      {"name offset beyond the file", [](bytes& b) { ctftest::put64le(b, 40, b.size()); }},
      {"names not terminated", [&](bytes& b) {
         for (size_t i = names; i < b.size(); ++i) b[i] = 'n';
       }},
  };
  for (const archive_damage& c : cases) {
    SCOPED_TRACE(c.name);
    bytes a = good;
    c.edit(a);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[a.size()]);
    memcpy(exact.get(), a.data(), a.size());
    ctf_section sect = {".ctf", exact.get(), a.size(), 1};
    int err = 0;
    EXPECT_EQ(ctf_arc_bufopen(&sect, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, ECTF_CORRUPT);
    // The same archive as a file.
    std::string path = dir_.file("bad.ctfa");
    vktest::write_bytes(path, a);
    EXPECT_EQ(ctf_arc_open(path.c_str(), &err), nullptr);
    EXPECT_EQ(err, ECTF_CORRUPT);
  }
  // A member whose dictionary is damaged: the archive opens, the member
  // does not.
  bytes a = good;
  a[members + 8 + 2] = 9;  // version 9
  ctf_section sect = {".ctf", a.data(), a.size(), 1};
  int err = 0;
  ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  ASSERT_NE(arc, nullptr);
  EXPECT_EQ(ctf_arc_open_member(arc, "unnamed-CU", &err), nullptr);
  EXPECT_EQ(err, ECTF_CTFVERS);
  ctf_arc_dispose(arc);

  // A file without the magic.
  std::string path = dir_.file("plain.bin");
  vktest::write_bytes(path, bytes(64, 1));
  EXPECT_EQ(ctf_arc_open(path.c_str(), &err), nullptr);
  EXPECT_EQ(err, ECTF_FMT);
  EXPECT_EQ(ctftest::drain_global(),
            (std::vector<std::string>{"ctf_arc_open(): " + path + ": invalid magic number"}));
}

TEST_F(CtfArchive, EveryTruncationFailsCleanly) {
  const bytes good = two_member_archive();
  for (size_t n = 0; n < good.size(); ++n) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n + 1]);
    memcpy(exact.get(), good.data(), n);
    ctf_section sect = {".ctf", exact.get(), n, 1};
    int err = 0;
    ctf_arc_handle* arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    // Only the cut that loses nothing but the name table's tail could
    // still pass; every opened member must then be whole.
    if (arc != nullptr) {
      ctf_iter* it = nullptr;
      while (ctf_dict* fp = ctf_arc_next_member(arc, &it, nullptr, 0, &err)) ctf_dict_close(fp);
      ctf_arc_dispose(arc);
    }
  }
  ctftest::drain_global();
}

}  // namespace
