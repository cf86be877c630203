// Format recognition over fake target vectors whose probes accept, refuse,
// or build state and then refuse.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "objfile/handle.h"

namespace {

// Drives format recognition with up to five scripted vectors and checks which one ends up owning
// the handle and what is left behind. A scenario's script goes into the global fakes, make_vectors
// then builds vectors whose probes find their script through a template index, and the library is
// given that list before the handle is opened. Probes count calls and live states while the
// capturing reporter collects messages, so the outcome can be compared afterwards. Separate tests
// cover handles of a fixed kind, assigning a format and the LTO kind.
enum behaviour {
  refuse,        // NULL, nothing built
  build_refuse,  // builds state, then NULL
  accept,        // builds state, succeeds
  accept_once,   // succeeds the first time only
  weak_archive,  // succeeds as an archive without an index
};

// Bounds the script, vector and name arrays together, and also fixes how many probe<I> functions
// make_vectors instantiates. A larger value needs more entries in names, or the new slots would
// hold null names.
constexpr int max_vectors = 5;

// The first three fields are the script and the last two are counters. A successful probe raises
// live and its cleanup lowers it, so a sum above 1 after recognition means that a losing match was
// not cleaned up.
struct fake {
  behaviour how = refuse;
  unsigned rank = 1;
  const char* message = nullptr;
  int probes = 0;  // times probed
  int live = 0;    // states built by successful probes and not yet cleaned up
};

// These are globals because a probe receives just the handle: the template index selects its slot
// here. The vectors need addresses that outlast recognition, since the handle's target points at
// one of them.
fake fakes[max_vectors];
kam_format_vector vectors[max_vectors];
const char* const names[max_vectors] = {"fake-a", "fake-b", "fake-c", "fake-d", "fake-e"};
std::string printed;

// Adds a newline after each message, so a scenario's expected text "same\n" stands for one report
// and would differ if the message came out twice.
void capture_reporter(const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  printed += text;
  printed += '\n';
}

// What a probe builds: private data, a section, file flags, an entry
// address, the warned-once bit.
void build_state(kam* abfd, int i) {
  abfd->private_data = kam_obj_alloc(abfd, 64);
  // The section carries the vector's name, which lets the test tell whose section survived and
  // whose should have been removed.
  kam_create_section_with_flags(abfd, names[i], KAM_SEC_HAS_CONTENTS);
  abfd->file_flags |= KAM_FILE_HAS_SYMS;
  // The address differs by builder: fake-c leaves 0x1002, so a leftover from another probe shows
  // up in the winner's check.
  abfd->start_address = 0x1000 + i;
  abfd->warned_once = 1;
}

// Recognition calls this to drop a match made by probe<I>. The private data must still be in place
// at that moment; if it is null the assertion returns early and live stays raised, which the
// scenario's count then catches too.
template <int I>
void cleanup(kam* abfd) {
  ASSERT_NE(abfd->private_data, nullptr);
  fakes[I].live--;
}

// Plays the script of slot I. Success is a non-null cleanup function, refusal is null with
// KAM_E_NOT_THIS_FORMAT set.
template <int I>
kam_probe_cleanup probe(kam* abfd) {
  fake& f = fakes[I];
  f.probes++;
  // Reported before the decision, so refusing probes also produce messages and the test can see
  // which ones the library lets through.
  if (f.message != nullptr) _kam_report_error("%s", f.message);
  switch (f.how) {
    case refuse:
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return nullptr;
    case build_refuse:
      // No cleanup is returned on this path and live is not raised, so the library itself has to
      // undo the private data, section, flags and address.
      build_state(abfd, I);
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return nullptr;
    case accept_once:
      // probes was already raised above, so the first call sees 1 and goes on to accept, while the
      // second sees 2 and refuses.
      if (f.probes > 1) {
        kam_set_error(KAM_E_NOT_THIS_FORMAT);
        return nullptr;
      }
      [[fallthrough]];
    case accept:
    case weak_archive:
      // An archive without an index is the weaker kind of match; the other accepting behaviours
      // set the flag, even when probed as an object.
      abfd->has_index = f.how != weak_archive;
      build_state(abfd, I);
      f.live++;
      return cleanup<I>;
  }
  return nullptr;
}

// Rebuilds all the vectors through a fold over the indices. It has to run after fakes is filled,
// because the rank is copied into the vector here, whereas the probes read the rest of the script
// when they are called. Objects and archives share one probe.
template <int... I>
void make_vectors(std::integer_sequence<int, I...>) {
  ((vectors[I] = kam_vector_defaults({names[I], kam_flavour_elf, KAM_ENDIAN_BIG, 0, 0, '/', 15,
                                      static_cast<uint8_t>(fakes[I].rank)}),
    vectors[I].probe_format[kam_kind_object] = probe<I>,
    vectors[I].probe_format[kam_kind_archive] = probe<I>),
   ...);
}

// The fields recognition promises to give back after a failure.
struct handle_state {
  const kam_format_vector* target;
  uint32_t kind;
  void* private_data;
  flagword file_flags;
  const kam_cpu_desc* cpu;
  asection* sections;
  uint32_t section_count;
  kam_vma start_address;
  uint32_t warned_once;
  // The global id counter is part of the state, so a failed recognition must also give back the
  // section ids its probes used up.
  uint32_t section_ids;
  // Compares member by member, pointers by address: a rebuilt but equal private block or section
  // list would count as a change.
  bool operator==(const handle_state&) const = default;
};

handle_state state_of(kam* abfd) {
  return {abfd->target,        abfd->kind,          abfd->private_data,
          abfd->file_flags,    abfd->cpu,           abfd->sections,
          abfd->section_count, abfd->start_address, abfd->warned_once,
          _kam_section_id_counter()};
}

// One row of the table: the script, how the target is chosen, the question asked and the expected
// outcome. Indices refer to positions in setup, which are also positions in fakes, vectors and
// names.
struct scenario {
  const char* title;
  std::vector<fake> setup;   // one per probed vector, in probe order
  int default_index;         // -1: the default is none of them
  int explicit_index;        // -1: target chosen by default
  kam_format_kind kind;
  bool with_list;
  bool ok;
  kam_error_type error;      // when !ok
  int winner;                // when ok
  std::vector<int> listed;   // names in the ambiguity list
  std::vector<int> unprobed; // vectors that must never be probed
  std::string messages;      // printed messages
};

// GoogleTest finds this by argument-dependent lookup and prints the title in failures instead of
// the raw bytes of the struct.
void PrintTo(const scenario& sc, std::ostream* os) { *os << sc.title; }

class Recognize : public ::testing::TestWithParam<scenario> {
 protected:
  void SetUp() override {
    kam_install_error_reporter(capture_reporter);
    printed.clear();
    path_ = dir_.file("input.o");
    vktest::write_file(path_, "not really an object file");
  }
  void TearDown() override {
    // The list installed by the test body is a local array there, so the override is dropped
    // before another test can recognise anything.
    _kam_recognize_use_targets_for_tests(nullptr, 0, nullptr);
    kam_install_error_reporter(_kam_default_error_reporter);
  }
  vktest::scratch_dir dir_;
  std::string path_;
};

// Runs one row: fill the scripts, build and install the vectors, open a file, recognise it, then
// check either the winner's state or the full rollback.
TEST_P(Recognize, Scenario) {
  const scenario& sc = GetParam();
  int n = static_cast<int>(sc.setup.size());
  // Unused slots are reset as well, so counters and ranks of an earlier scenario do not carry
  // over.
  for (int i = 0; i < max_vectors; i++) fakes[i] = i < n ? sc.setup[i] : fake{};
  make_vectors(std::make_integer_sequence<int, max_vectors>{});
  const kam_format_vector* list[max_vectors];
  for (int i = 0; i < n; i++) list[i] = &vectors[i];
  _kam_recognize_use_targets_for_tests(list, n,
                                       sc.default_index >= 0 ? &vectors[sc.default_index] : nullptr);

  kam* abfd = kam_open_for_reading(path_.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  if (sc.explicit_index >= 0) {
    // Imitates a handle whose target was named by the caller: clearing target_defaulted is what
    // separates this from a target picked by default.
    abfd->target = &vectors[sc.explicit_index];
    abfd->target_defaulted = 0;
  }
  // Taken after the explicit target is set, so a failed recognition is expected to hand back that
  // target and not the one from opening.
  handle_state before = state_of(abfd);

  static char* sentinel[1] = {nullptr};
  char** names_out = sentinel;  // must be reset to NULL
  bool ok = kam_recognize_format_list(abfd, sc.kind, sc.with_list ? &names_out : nullptr);
  EXPECT_EQ(ok, sc.ok);
  int live = 0;
  for (int i = 0; i < n; i++) live += fakes[i].live;
  if (ok) {
    // The library may have tried several vectors on the handle, so the target is checked by
    // address against the expected one.
    EXPECT_EQ(abfd->target, &vectors[sc.winner]);
    EXPECT_EQ(abfd->kind, static_cast<uint32_t>(sc.kind));
    // Exactly the winner's state is left, its section findable.
    EXPECT_EQ(live, 1);
    // Together with the sum of 1 above, this shows that the one remaining state belongs to the
    // winner and not to a match that should have been cleaned up.
    EXPECT_EQ(fakes[sc.winner].live, 1);
    ASSERT_NE(kam_find_section(abfd, names[sc.winner]), nullptr);
    EXPECT_EQ(abfd->section_count, 1u);
    EXPECT_EQ(abfd->start_address, static_cast<kam_vma>(0x1000 + sc.winner));
    for (int i = 0; i < n; i++)
      if (i != sc.winner) {
        EXPECT_EQ(kam_find_section(abfd, names[i]), nullptr) << names[i];
      }
  } else {
    EXPECT_EQ(kam_current_error(), sc.error);
    // Every probe's work undone: the handle is as it was.
    EXPECT_EQ(live, 0);
    // This comparison comes before "again" is created, since a new section changes the list and
    // the count that it checks.
    EXPECT_TRUE(state_of(abfd) == before);
    for (int i = 0; i < n; i++) EXPECT_EQ(kam_find_section(abfd, names[i]), nullptr);
    // And its section table still works: a section made now is found.
    asection* again = kam_create_section(abfd, "again");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kam_find_section(abfd, "again"), again);
  }
  if (sc.with_list) {
    // An empty expectation covers successes and failures without candidates alike: in both the
    // caller's pointer must have been set to null.
    if (sc.listed.empty()) {
      EXPECT_EQ(names_out, nullptr);
    } else {
      ASSERT_NE(names_out, nullptr);
      std::vector<std::string> got, want;
      for (char** p = names_out; *p != nullptr; p++) got.push_back(*p);
      for (int i : sc.listed) want.push_back(names[i]);
      EXPECT_EQ(got, want);
      // One free releases the list; the strings in it are not freed separately.
      free(names_out);
    }
  }
  for (int i : sc.unprobed) EXPECT_EQ(fakes[i].probes, 0) << names[i];
  // Compares the whole output, so an unexpected message fails the row just as a lost one does.
  EXPECT_EQ(printed, sc.messages);
  EXPECT_TRUE(kam_close_after_done(abfd));
}

fake F(behaviour how, unsigned rank = 1, const char* message = nullptr) {
  fake f;
  f.how = how;
  f.rank = rank;
  f.message = message;
  return f;
}

constexpr kam_format_kind obj = kam_kind_object;
constexpr kam_format_kind ar = kam_kind_archive;

// Values follow the field order of scenario. In "rank_decides" fake-a accepts with rank 2 and
// fake-b with rank 1: the lower rank is better, so the winner is 1 and just "b" is printed. In
// "all_refusers_agree" both probes refuse with the same text, which is printed once, while the
// differing texts of "nothing_matches" are not printed at all. A failing row leaves winner at 0
// unread, and a successful row does not read error.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Recognize,
    ::testing::Values(
        scenario{"strong", {F(refuse, 1, "a says no"), F(accept, 1, "b says yes"), F(build_refuse)},
                 -1, -1, obj, false, true, KAM_E_OK, 1, {}, {}, "b says yes\n"},
        scenario{"rank_decides", {F(accept, 2, "a"), F(accept, 1, "b")}, -1, -1, obj, false, true,
                 KAM_E_OK, 1, {}, {}, "b\n"},
        scenario{"two_best_ambiguous", {F(accept, 1), F(accept, 1)}, -1, -1, obj, true, false,
                 KAM_E_AMBIGUOUS, 0, {0, 1}, {}, ""},
        scenario{"two_best_one_worse_no_list", {F(accept, 1), F(accept, 2), F(accept, 1)}, -1, -1,
                 obj, false, false, KAM_E_AMBIGUOUS, 0, {}, {}, ""},
        // A worse rank after a strong match cannot change a success: it is
        // not probed.  When the best rank ends up shared it is, for the
        // messages of the ambiguous file (here they differ, so none print).
        scenario{"worse_after_match_unprobed", {F(accept, 1, "a"), F(accept, 2, "b"), F(refuse, 1)},
                 -1, -1, obj, false, true, KAM_E_OK, 0, {}, {1}, "a\n"},
        scenario{"worse_probed_when_best_shared",
                 {F(accept, 1, "m"), F(accept, 2, "x"), F(accept, 1, "m")}, -1, -1, obj, false,
                 false, KAM_E_AMBIGUOUS, 0, {}, {}, ""},
        scenario{"worse_before_match_probed", {F(accept, 2, "w"), F(accept, 1, "b")}, -1, -1, obj,
                 false, true, KAM_E_OK, 1, {}, {}, "b\n"},
        scenario{"two_best_one_worse_list", {F(accept, 2), F(accept, 1), F(accept, 1)}, -1, -1,
                 obj, true, true, KAM_E_OK, 1, {}, {}, ""},
        scenario{"weak_archives_no_list", {F(weak_archive), F(refuse), F(weak_archive)}, -1, -1,
                 ar, false, false, KAM_E_AMBIGUOUS, 0, {}, {}, ""},
        scenario{"weak_archives_list", {F(refuse), F(weak_archive), F(weak_archive)}, -1, -1, ar,
                 true, true, KAM_E_OK, 1, {}, {}, ""},
        scenario{"strong_beats_weak", {F(weak_archive), F(accept, 2)}, -1, -1, ar, false, true,
                 KAM_E_OK, 1, {}, {}, ""},
        scenario{"weak_default_wins", {F(weak_archive), F(weak_archive)}, 1, -1, ar, false, true,
                 KAM_E_OK, 1, {}, {}, ""},
        scenario{"default_shortcut", {F(accept, 1, "a"), F(accept, 0, "d"), F(accept, 0, "c")}, 1,
                 -1, obj, false, true, KAM_E_OK, 1, {}, {2}, "d\n"},
        scenario{"explicit_target", {F(accept, 1, "a"), F(accept, 1, "e")}, -1, 1, obj, false, true,
                 KAM_E_OK, 1, {}, {0}, "e\n"},
        scenario{"explicit_fails_then_search", {F(accept, 1, "a"), F(build_refuse, 1, "e")}, -1, 1,
                 obj, false, true, KAM_E_OK, 0, {}, {}, "a\n"},
        scenario{"nothing_matches", {F(refuse, 1, "x"), F(build_refuse, 1, "y")}, -1, -1, obj,
                 true, false, KAM_E_UNRECOGNIZED, 0, {}, {}, ""},
        scenario{"all_refusers_agree", {F(refuse, 1, "same"), F(build_refuse, 1, "same")}, -1, -1,
                 obj, false, false, KAM_E_UNRECOGNIZED, 0, {}, {}, "same\n"},
        // The chosen vector accepted once and refuses on the second probe:
        // recognition fails instead of succeeding on a half-built state.
        scenario{"reprobe_fails", {F(accept, 2), F(accept_once, 1)}, -1, -1, obj, false, false,
                 KAM_E_NOT_THIS_FORMAT, 0, {}, {}, ""}),
    [](const ::testing::TestParamInfo<scenario>& info) { return std::string(info.param.title); });

// Covers answers that are decided without probing: an explicit "binary" target asked for an
// archive, a handle whose kind is already set, and a handle opened for writing.
TEST(RecognizeRules, BinaryArchiveAndFixedKinds) {
  kam_install_error_reporter(capture_reporter);
  vktest::scratch_dir dir;
  std::string path = dir.file("x");
  vktest::write_file(path, "xx");

  // An archive asked of the explicit "binary" target: refused at once.
  kam* abfd = kam_open_for_reading(path.c_str(), "binary");
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(kam_recognize_format(abfd, kam_kind_archive));
  EXPECT_EQ(kam_current_error(), KAM_E_UNRECOGNIZED);
  // The refusal leaves the kind unset and the target as named, so the handle can still be asked
  // for another kind.
  EXPECT_EQ(abfd->kind, 0u);
  EXPECT_STREQ(abfd->target->name, "binary");

  // A handle that already is an object only compares.
  abfd->kind = kam_kind_object;
  abfd->lto_kind = lto_none;
  EXPECT_FALSE(kam_recognize_format(abfd, kam_kind_archive));
  EXPECT_TRUE(kam_recognize_format(abfd, kam_kind_object));
  EXPECT_TRUE(kam_close_after_done(abfd));

  // Not readable: refused.
  abfd = kam_open_for_writing(dir.file("out").c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(kam_recognize_format(abfd, kam_kind_object));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  EXPECT_TRUE(kam_close_after_done(abfd));
  kam_install_error_reporter(_kam_default_error_reporter);
}

bool begin_ok(kam*) { return true; }
bool begin_fails(kam*) {
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// Assigning a format works on a write handle through the vector's begin_format slot. A failed
// begin leaves the kind at 0, repeating the kind already set succeeds, and a different kind is
// then refused.
TEST(RecognizeRules, AssignFormat) {
  kam_format_vector vec =
      kam_vector_defaults({"fake-out", kam_flavour_elf, KAM_ENDIAN_BIG, 0, 0, '/', 15, 1});
  vec.begin_format[kam_kind_object] = begin_ok;
  vec.begin_format[kam_kind_archive] = begin_fails;
  kam* abfd = _kam_allocate_handle();
  ASSERT_NE(abfd, nullptr);
  abfd->target = &vec;
  abfd->direction = kam_dir_write;
  EXPECT_FALSE(kam_assign_format(abfd, kam_kind_archive));
  EXPECT_EQ(abfd->kind, 0u);
  EXPECT_TRUE(kam_assign_format(abfd, kam_kind_object));
  EXPECT_TRUE(kam_assign_format(abfd, kam_kind_object));
  EXPECT_FALSE(kam_assign_format(abfd, kam_kind_core));
  // Resets the kind so that the refusal below comes from the read direction and not from a kind
  // that is already assigned.
  abfd->kind = 0;
  abfd->direction = kam_dir_read;
  EXPECT_FALSE(kam_assign_format(abfd, kam_kind_object));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
  // vec is local to this test and the handle's target points at it, so the handle is destroyed
  // before vec goes out of scope.
  _kam_destroy_handle(abfd);
}

// Serves section reads straight from memory, so the LTO check can run on handles that have no file
// behind them.
bool read_lto_head(kam*, asection* sec, void* buffer, file_ptr offset, kam_size_type count) {
  memcpy(buffer, sec->contents + offset, count);
  return true;
}

// Each case builds a handle with the listed sections and checks the kind noted for it. The same
// LTO section name gives different kinds with the two heads, ".gnu_object_only" takes precedence
// over the LTO section, and a dynamic or executable file stays lto_unknown.
TEST(RecognizeRules, LtoKind) {
  kam_format_vector vec =
      kam_vector_defaults({"fake-lto", kam_flavour_elf, KAM_ENDIAN_BIG, 0, 0, '/', 15, 1});
  vec.read_section_bytes = read_lto_head;
  static kam_byte ir_only[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  static kam_byte ir_and_code[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  struct lto_case {
    std::vector<const char*> sections;
    kam_byte* head;
    flagword file_flags;
    uint32_t want;
  } cases[] = {
      {{}, ir_only, 0, lto_none},
      {{".text", ".data"}, ir_only, 0, lto_none},
      {{".text", ".gnu.lto_.lto.abc"}, ir_only, 0, lto_ir_only},
      {{".gnu.lto_.lto.abc"}, ir_and_code, 0, lto_ir_and_code},
      {{".gnu.lto_.lto.abc", ".gnu_object_only"}, ir_only, 0, lto_object_only},
      {{".gnu.lto_.lto.abc"}, ir_only, KAM_FILE_DYNAMIC, lto_unknown},
      {{".gnu.lto_.lto.abc"}, ir_only, KAM_FILE_EXEC, lto_unknown},
  };
  for (const lto_case& c : cases) {
    kam* abfd = _kam_allocate_handle();
    ASSERT_NE(abfd, nullptr);
    abfd->target = &vec;
    abfd->direction = kam_dir_read;
    for (const char* name : c.sections) {
      asection* sec = kam_create_section_with_flags(abfd, name, KAM_SEC_HAS_CONTENTS);
      ASSERT_NE(sec, nullptr);
      // Matches the length of both heads; read_lto_head copies without a bounds check, so size and
      // contents have to agree.
      sec->size = 8;
      sec->contents = c.head;
    }
    abfd->kind = kam_kind_object;
    abfd->file_flags = c.file_flags;
    // Sections, kind and file flags must be in place before this call, since the expected results
    // depend on them.
    _kam_note_lto_kind(abfd);
    EXPECT_EQ(abfd->lto_kind, c.want) << (c.sections.empty() ? "none" : c.sections.back());
    if (c.want == lto_object_only) {
      ASSERT_NE(abfd->object_only_section, nullptr);
      EXPECT_STREQ(abfd->object_only_section->name, ".gnu_object_only");
    }
    _kam_destroy_handle(abfd);
  }
}

}  // namespace
