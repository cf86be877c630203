// Format recognition: probe every target vector, undo what each probe built,
// rank the matches and settle on one.

#include "objfile/format.h"

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "objfile/compress.h"
#include "objfile/plugin.h"
#include "objfile/services.h"
#include "objfile/stub_ops.h"

namespace {

// The probe list: the target list, or the vectors a test installed.
constexpr size_t max_probes = 64;

const kam_format_vector* const* test_vectors = nullptr;
size_t test_vector_count = 0;
const kam_format_vector* test_default_target = nullptr;

struct probe_list {
  const kam_format_vector* vectors[max_probes];
  size_t count;
};

int collect_vector(const kam_format_vector* vec, void* data) {
  auto* list = static_cast<probe_list*>(data);
  if (list->count < max_probes) list->vectors[list->count++] = vec;
  return 0;
}

// The target list names only one byte order of some vectors (the
// little-endian PowerPC64 ones are reached through their big-endian twins).
// A file of the other byte order must still be claimed by the vector of its
// own target rather than by a generic one: probe a listed vector's
// opposite-endian twin right after it when the twin is not listed itself.
void add_unlisted_twins(probe_list* list) {
  const kam_format_vector* out[max_probes];
  size_t n = 0;
  for (size_t i = 0; i < list->count && n < max_probes; i++) {
    const kam_format_vector* vec = list->vectors[i];
    out[n++] = vec;
    const kam_format_vector* twin = vec->opposite_endian_twin;
    if (twin == nullptr || n >= max_probes) continue;
    bool listed = false;
    for (size_t j = 0; j < list->count && !listed; j++) listed = list->vectors[j] == twin;
    for (size_t j = 0; j < n && !listed; j++) listed = out[j] == twin;
    if (!listed) out[n++] = twin;
  }
  memcpy(list->vectors, out, n * sizeof(out[0]));
  list->count = n;
}

bool is_named(const kam_format_vector* vec, const char* name) {
  return vec != nullptr && vec->name != nullptr && strcmp(vec->name, name) == 0;
}

// The vectors to probe, in order, and the default target.  The "binary"
// vector, which accepts any file, is never probed by recognition.  The
// target list is fixed: its probe list is gathered once (an input is
// recognised twice, as an archive and as an object, and a link reads
// thousands).
const kam_format_vector* gather_probe_list(probe_list* list) {
  list->count = 0;
  if (test_vectors != nullptr) {
    for (size_t i = 0; i < test_vector_count && i < max_probes; i++)
      if (!is_named(test_vectors[i], "binary")) list->vectors[list->count++] = test_vectors[i];
    return test_default_target;
  }
  static const probe_list gathered = [] {
    probe_list all{};
    kam_each_target_until(collect_vector, &all);
    add_unlisted_twins(&all);
    probe_list kept{};
    for (size_t i = 0; i < all.count; i++)
      if (!is_named(all.vectors[i], "binary")) kept.vectors[kept.count++] = all.vectors[i];
    return kept;
  }();
  memcpy(list->vectors, gathered.vectors, gathered.count * sizeof(gathered.vectors[0]));
  list->count = gathered.count;
  return kam_resolve_target("default", nullptr);
}

// Puts the I/O channel of SNAP back.  A probe may have moved the file to
// memory; when it closed the cached stream to do so, the stream is opened
// again.
void restore_channel(kam* abfd, const kam_probe_snapshot* snap) {
  if (abfd->io_ops == snap->io_ops) return;
  kam_cache_close_file(abfd);
  abfd->io_ops = snap->io_ops;
  abfd->stream = snap->stream;
  constexpr flagword moved = KAM_FILE_IN_MEMORY | KAM_FILE_CACHE_CLOSED;
  if ((abfd->file_flags & moved) == moved && (snap->file_flags & moved) == 0)
    kam_cache_open_file(abfd);
}

}  // namespace

void _kam_recognize_use_targets_for_tests(const kam_format_vector* const* vectors, size_t count,
                                          const kam_format_vector* default_target) {
  test_vectors = vectors;
  test_vector_count = count;
  test_default_target = default_target;
}

// ---------------------------------------------------------------------------
// Snapshots.

bool _kam_snapshot_file_state(kam* abfd, kam_probe_snapshot* snap, kam_probe_cleanup cleanup) {
  snap->marker = kam_obj_alloc(abfd, 1);
  if (snap->marker == nullptr) return false;
  snap->private_data = abfd->private_data;
  snap->file_flags = abfd->file_flags;
  snap->io_ops = abfd->io_ops;
  snap->stream = abfd->stream;
  snap->cpu = abfd->cpu;
  snap->build_id = abfd->build_id;
  snap->cleanup = cleanup;
  snap->sections = abfd->sections;
  snap->section_last = abfd->section_last;
  snap->section_count = abfd->section_count;
  snap->section_name_marks = abfd->section_name_marks;
  snap->first_of_mark = nullptr;
  snap->section_id_counter = _kam_section_id_counter();
  snap->out_symbol_count = abfd->out_symbol_count;
  snap->warned_once = abfd->warned_once;
  snap->start_address = abfd->start_address;
  // Most inputs are probed with no section made yet: their (empty) table
  // serves the probe as it is, without a second table per input.
  snap->kept_empty_table = abfd->sections == nullptr && abfd->section_table.entry_count == 0 &&
                           abfd->section_table.buckets != nullptr;
  if (snap->kept_empty_table) {
    snap->section_table = kam_hash_table{};
    return true;
  }
  snap->section_table = abfd->section_table;
  snap->index_deferred = abfd->section_index_deferred;
  // Where the saved list's classes begin comes back with the list (the
  // starts lie in memory made before the probe's).
  snap->first_of_mark = abfd->section_index_deferred ? abfd->section_first_of_mark : nullptr;
  abfd->section_index_deferred = 0;
  abfd->section_first_of_mark = nullptr;
  // A probe starts with a table as small as a new handle's (it grows as
  // sections are added): every input is probed by many targets.
  if (!kam_hash_table_setup_in(&abfd->section_table, _kam_section_entry_make,
                               sizeof(kam_section_entry), 13, abfd->memory)) {
    abfd->section_table = snap->section_table;
    abfd->section_index_deferred = snap->index_deferred;
    abfd->section_first_of_mark = snap->first_of_mark;
    kam_obj_release(abfd, snap->marker);
    snap->marker = nullptr;
    return false;
  }
  abfd->section_table.dense = 1;
  return true;
}

void _kam_reset_file_for_probe(kam* abfd, uint32_t section_id_counter,
                               const kam_probe_snapshot* snap, kam_probe_cleanup cleanup) {
  _kam_set_section_id_counter(section_id_counter);
  if (cleanup != nullptr) cleanup(abfd);
  abfd->private_data = nullptr;
  abfd->cpu = &kam_cpu_unknown;
  restore_channel(abfd, snap);
  abfd->file_flags = snap->file_flags;
  abfd->out_symbol_count = 0;
  abfd->warned_once = 0;
  abfd->start_address = 0;
  abfd->build_id = nullptr;
  kam_reset_section_list(abfd);
}

kam_probe_cleanup _kam_restore_file_state(kam* abfd, kam_probe_snapshot* snap) {
  if (snap->kept_empty_table) {
    kam_reset_section_list(abfd);
  } else {
    kam_hash_table_dispose(&abfd->section_table);
    abfd->section_table = snap->section_table;
    abfd->section_index_deferred = snap->index_deferred;
    // The restored list's classes begin where they did when it was saved.
    abfd->section_first_of_mark = snap->first_of_mark;
  }
  abfd->private_data = snap->private_data;
  abfd->cpu = snap->cpu;
  restore_channel(abfd, snap);
  abfd->file_flags = snap->file_flags;
  abfd->sections = snap->sections;
  abfd->section_last = snap->section_last;
  abfd->section_count = snap->section_count;
  // (A probe since may have emptied the list and its classes.)
  abfd->section_name_marks |= snap->section_name_marks;
  abfd->section_list_changes++;
  _kam_set_section_id_counter(snap->section_id_counter);
  abfd->out_symbol_count = snap->out_symbol_count;
  abfd->warned_once = snap->warned_once;
  abfd->start_address = snap->start_address;
  abfd->build_id = snap->build_id;
  if (snap->marker != nullptr) kam_obj_release(abfd, snap->marker);
  snap->marker = nullptr;
  return snap->cleanup;
}

void _kam_discard_file_snapshot(kam* abfd, kam_probe_snapshot* snap) {
  if (snap->cleanup != nullptr) {
    void* current = abfd->private_data;
    abfd->private_data = snap->private_data;
    snap->cleanup(abfd);
    abfd->private_data = current;
  }
  if (!snap->kept_empty_table) kam_hash_table_dispose(&snap->section_table);
  snap->marker = nullptr;
}

// ---------------------------------------------------------------------------
// Recognition.

namespace {

// Releases object memory back to SNAP's marker and takes a new marker in its
// place, so that the next probe starts from the same memory state.
void rewind_object_memory(kam* abfd, kam_probe_snapshot* snap) {
  if (snap->marker != nullptr) kam_obj_release(abfd, snap->marker);
  snap->marker = kam_obj_alloc(abfd, 1);
}

struct recognizer {
  kam* abfd;
  kam_format_kind kind;
  const kam_format_vector* saved_target;
  const kam_format_vector* default_target;
  kam_probe_snapshot entry;
  bool entry_held = false;
  kam_probe_snapshot first;
  bool first_held = false;
  const kam_format_vector* first_target = nullptr;
  const kam_format_vector** matches = nullptr;  // strong from 0, weak from `weak_base`
  size_t weak_base = 0;
  size_t strong_count = 0;
  unsigned best_rank = 256;
  size_t best_count = 0;
  const kam_format_vector* best_target = nullptr;
  size_t weak_index = 0;
  const kam_format_vector* weak_target = nullptr;
  kam_probe_cleanup pending = nullptr;
  bool was_pinned = false;
  kam_message_capture head{};
  kam_message_capture* saved_capture = nullptr;
};

bool probe_at_start(recognizer& r, const kam_format_vector* vec) {
  r.abfd->target = vec;
  if (kam_set_position(r.abfd, 0, SEEK_SET) != 0) return false;
  // A stale code from an earlier probe must not decide how this one is read.
  kam_set_error(KAM_E_OK);
  r.pending = vec->probe_format[r.kind](r.abfd);
  return true;
}

bool finish_success(recognizer& r, const kam_format_vector* chosen) {
  kam* abfd = r.abfd;
  abfd->target = chosen;
  if (abfd->direction == kam_dir_both) abfd->output_begun = 1;
  free(r.matches);
  // The chosen state stays; its cleanup is no longer needed.
  r.pending = nullptr;
  if (r.first_held) _kam_discard_file_snapshot(abfd, &r.first);
  _kam_discard_file_snapshot(abfd, &r.entry);
  _kam_restore_message_capture(r.saved_capture);
  _kam_flush_captured_messages(&r.head, chosen);
  _kam_note_lto_kind(abfd);
  bool ignored;
  bool ok = kam_cache_pin_file(abfd, r.was_pinned, &ignored);
  return _kam_leave_lock() && ok;
}

bool finish_failure(recognizer& r) {
  kam* abfd = r.abfd;
  kam_error_type error = kam_current_error();
  if (r.pending != nullptr) r.pending(abfd);
  r.pending = nullptr;
  abfd->target = r.saved_target;
  abfd->kind = kam_kind_unknown;
  free(r.matches);
  if (r.first_held) _kam_discard_file_snapshot(abfd, &r.first);
  if (r.entry_held) _kam_restore_file_state(abfd, &r.entry);
  _kam_restore_message_capture(r.saved_capture);
  _kam_flush_captured_messages(&r.head, KAM_CAPTURE_NO_TARGET);
  bool ignored;
  kam_cache_pin_file(abfd, r.was_pinned, &ignored);
  _kam_leave_lock();
  // Cleanup routines must not hide why recognition failed.
  if (error < KAM_E_INPUT && kam_current_error() != error) kam_set_error(error);
  return false;
}

// What one probe in the loop over the vectors leads to.
enum class probe_step { next, failed, default_matched };

// Probes VEC from the state before any probe and counts a match.
probe_step probe_one(recognizer& r, const kam_format_vector* vec) {
  kam* abfd = r.abfd;
  _kam_reset_file_for_probe(abfd, r.entry.section_id_counter, &r.entry, r.pending);
  r.pending = nullptr;
  rewind_object_memory(abfd, r.first_held ? &r.first : &r.entry);

  if (!probe_at_start(r, vec)) return probe_step::failed;
  if (r.pending == nullptr) return probe_step::next;

  if (r.kind == kam_kind_archive &&
      (!abfd->has_index || kam_current_error() == KAM_E_MEMBER_FORMAT)) {
    // An archive whose members we cannot vouch for: a weak match.
    if (r.weak_target != r.default_target || r.weak_target == nullptr) r.weak_target = vec;
    if (r.matches != nullptr) r.matches[r.weak_index] = vec;
    r.weak_index++;
  } else {
    if (vec == r.default_target) return probe_step::default_matched;
    if (r.matches != nullptr) r.matches[r.strong_count] = vec;
    r.strong_count++;
    if (vec->probe_rank < r.best_rank) {
      r.best_rank = vec->probe_rank;
      r.best_count = 1;
      r.best_target = vec;
    } else if (vec->probe_rank == r.best_rank) {
      r.best_count++;
      r.best_target = vec;
    }
  }
  if (!r.first_held) {
    r.first_target = vec;
    if (!_kam_snapshot_file_state(abfd, &r.first, r.pending)) return probe_step::failed;
    r.first_held = true;
    r.pending = nullptr;
  }
  return probe_step::next;
}

}  // namespace

bool kam_recognize_format(kam* abfd, kam_format_kind kind) {
  return kam_recognize_format_list(abfd, kind, nullptr);
}

bool kam_recognize_format_list(kam* abfd, kam_format_kind kind, char*** list) {
  if (list != nullptr) *list = nullptr;
  if (!kam_can_read(abfd) || abfd->kind >= kam_kind_count || kind >= kam_kind_count) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (abfd->kind != kam_kind_unknown) {
    _kam_note_lto_kind(abfd);
    return abfd->kind == kind;
  }

  probe_list probes;
  recognizer r;
  r.abfd = abfd;
  r.kind = kind;
  r.default_target = gather_probe_list(&probes);
  r.weak_base = probes.count > 20 ? probes.count : 20;
  r.weak_index = r.weak_base;
  if (list != nullptr) {
    r.matches = static_cast<const kam_format_vector**>(
        calloc(2 * r.weak_base + 1, sizeof(*r.matches)));
    if (r.matches == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
  }
  if (!kam_cache_pin_file(abfd, true, &r.was_pinned)) {
    free(r.matches);
    return false;
  }
  abfd->kind = kind;
  r.saved_target = abfd->target;
  r.head = kam_message_capture{abfd, KAM_CAPTURE_NO_TARGET, nullptr, nullptr};
  r.saved_capture = _kam_begin_message_capture(&r.head);
  if (!_kam_enter_lock()) {
    _kam_restore_message_capture(r.saved_capture);
    abfd->kind = kam_kind_unknown;
    bool ignored;
    kam_cache_pin_file(abfd, r.was_pinned, &ignored);
    free(r.matches);
    return false;
  }

  if (!_kam_snapshot_file_state(abfd, &r.entry, nullptr)) return finish_failure(r);
  r.entry_held = true;

  // A target the caller named is tried first and alone.
  bool explicit_target = !abfd->target_defaulted && r.saved_target != nullptr;
  if (explicit_target) {
    if (!probe_at_start(r, r.saved_target)) return finish_failure(r);
    if (r.pending != nullptr) return finish_success(r, r.saved_target);
    if (kind == kam_kind_archive && is_named(r.saved_target, "binary")) {
      kam_set_error(KAM_E_UNRECOGNIZED);
      return finish_failure(r);
    }
  }

  // Once a file has a strong match, a vector of a worse rank can change the
  // outcome only when the best rank ends up shared, and then only in the
  // messages printed for the ambiguous file: such vectors are probed only
  // in that case.  A caller that wants the list of matches gets all of them.
  const bool may_defer = list == nullptr && kind == kam_kind_object;
  const kam_format_vector* deferred[max_probes];
  size_t deferred_count = 0;
  // Every object is first asked whether it is an archive, by each of the
  // vectors: those that share the generic probe all refuse a file without
  // the magic at its start, which one look tells (-1: not looked yet).
  int generic_archive_refused = -1;
  for (size_t i = 0; i < probes.count; i++) {
    const kam_format_vector* vec = probes.vectors[i];
    if (explicit_target && vec == r.saved_target) continue;
    if ((r.strong_count > 0 || kam_plugin_any_loaded()) && is_named(vec, "plugin")) continue;
    // A vector that reads no file of this kind, or whose generic archive
    // probe would refuse the file at its first bytes, refuses it unasked,
    // with the error its probe leaves.
    const auto probe = vec->probe_format[kind];
    bool refused = probe == _kam_stub_not_this_format;
    if (!refused && kind == kam_kind_archive && probe == _kam_generic_archive_probe) {
      if (generic_archive_refused < 0)
        generic_archive_refused = _kam_generic_archive_magic_absent(abfd) ? 1 : 0;
      refused = generic_archive_refused != 0;
    }
    if (refused) {
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      continue;
    }
    if (may_defer && r.strong_count > 0 && vec != r.default_target &&
        vec->probe_rank > r.best_rank) {
      deferred[deferred_count++] = vec;
      continue;
    }
    switch (probe_one(r, vec)) {
      case probe_step::next: break;
      case probe_step::failed: return finish_failure(r);
      case probe_step::default_matched: return finish_success(r, vec);
    }
  }
  if (r.best_count >= 2) {
    for (size_t i = 0; i < deferred_count; i++) {
      if (probe_one(r, deferred[i]) == probe_step::failed) return finish_failure(r);
    }
  }

  // Choose.
  const kam_format_vector* chosen = nullptr;
  size_t n;
  if (r.best_count == 1) {
    chosen = r.best_target;
    n = 1;
  } else if (r.strong_count == 0) {
    if (r.weak_target != nullptr && r.weak_target == r.default_target) {
      chosen = r.weak_target;
      n = 1;
    } else {
      n = r.weak_index - r.weak_base;
      if (n >= 2 && r.matches != nullptr)
        memmove(r.matches, r.matches + r.weak_base, n * sizeof(*r.matches));
      if (n == 1) chosen = r.weak_target;
    }
  } else {
    n = r.strong_count;
  }
  if (n >= 2 && r.matches != nullptr && r.best_count != n) {
    for (size_t i = 0; i < n; i++) {
      if (r.matches[i]->probe_rank <= r.best_rank) {
        chosen = r.matches[i];
        n = 1;
        break;
      }
    }
  }

  if (r.first_held) {
    // The last probe's own state goes first; then the first match's state
    // comes back with its cleanup.
    if (r.pending != nullptr) r.pending(abfd);
    r.pending = _kam_restore_file_state(abfd, &r.first);
    r.first_held = false;
  }

  if (n == 0) {
    kam_set_error(KAM_E_UNRECOGNIZED);
    return finish_failure(r);
  }
  if (n >= 2) {
    kam_set_error(KAM_E_AMBIGUOUS);
    if (list != nullptr && r.matches != nullptr) {
      char** names = static_cast<char**>(calloc(n + 1, sizeof(char*)));
      if (names != nullptr) {
        for (size_t i = 0; i < n; i++) names[i] = const_cast<char*>(r.matches[i]->name);
        *list = names;
      }
    }
    return finish_failure(r);
  }

  if (chosen != r.first_target) {
    // The state held is the first match's: probe the chosen vector again.
    _kam_reset_file_for_probe(abfd, r.entry.section_id_counter, &r.entry, r.pending);
    r.pending = nullptr;
    rewind_object_memory(abfd, &r.entry);
    // The messages of this vector were captured at its first probe; the
    // second probe would only repeat them.
    _kam_restore_message_capture(KAM_CAPTURE_DISCARD);
    bool probed = probe_at_start(r, chosen);
    _kam_restore_message_capture(&r.head);
    if (!probed) return finish_failure(r);
    if (r.pending == nullptr) {
      // A vector that accepted the file a moment ago refuses it now: no
      // state to trust.
      if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_UNRECOGNIZED);
      return finish_failure(r);
    }
  }
  return finish_success(r, chosen);
}

bool kam_assign_format(kam* abfd, kam_format_kind kind) {
  if (kam_can_read(abfd) || abfd->kind >= kam_kind_count) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  if (abfd->kind != kam_kind_unknown) return abfd->kind == kind;
  if (kind >= kam_kind_count) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  abfd->kind = kind;
  // A file being written is made its sections one by one: they take memory
  // of their own, which the passes over them read without the file's
  // other records in between.
  kam_section_records_apart(abfd, UINT64_MAX);
  if (!abfd->target->begin_format[kind](abfd)) {
    abfd->kind = kam_kind_unknown;
    return false;
  }
  return true;
}

void _kam_note_lto_kind(kam* abfd) {
  if (abfd->kind != kam_kind_object || abfd->lto_kind != lto_unknown) return;
  if ((abfd->file_flags & KAM_FILE_DYNAMIC) != 0) return;
  if (abfd->target != nullptr && abfd->target->flavour == kam_flavour_elf &&
      (abfd->file_flags & KAM_FILE_EXEC) != 0)
    return;
  uint32_t kind = lto_none;
  bool lto_seen = false;
  // (Both names begin with ".gnu".)
  const bool gnu_names = kam_section_names_seen(KAM_NAMES_GNU);
  for (asection* sec = gnu_names ? abfd->sections : nullptr; sec != nullptr; sec = sec->next) {
    if (strcmp(sec->name, ".gnu_object_only") == 0) {
      abfd->object_only_section = sec;
      kind = lto_object_only;
      break;
    }
    if (!lto_seen && strncmp(sec->name, ".gnu.lto_.lto.", 14) == 0) {
      lto_seen = true;
      kam_byte head[8];
      // Unreadable: assume machine code is there too, the safe reading.
      if (kam_fetch_section_data(abfd, sec, head, 0, sizeof(head)) && head[4] != 0)
        kind = lto_ir_only;
      else
        kind = lto_ir_and_code;
    }
  }
  abfd->lto_kind = kind;
}
