// Format recognition: which target vector reads a file and whether it is an
// object, an archive or a core file; and giving an output file its kind.
#pragma once

#include <cstddef>

#include "objfile/kam.h"

// A saved state of a handle, kept on the recogniser's stack while probes
// run.  Taking a snapshot gives the handle a fresh section table; the
// snapshot owns the previous one.  An empty table (a file probed for the
// first time) is kept instead: undoing the probe empties it again.
struct kam_probe_snapshot {
  void* marker;  // one-byte block of object memory; releasing to it undoes later allocations
  void* private_data;
  flagword file_flags;
  const kam_io_ops* io_ops;
  void* stream;
  const kam_cpu_desc* cpu;
  void* build_id;
  kam_probe_cleanup cleanup;  // belongs to the saved state; NULL for the state at entry
  asection* sections;
  asection* section_last;
  uint32_t section_count;
  uint32_t section_id_counter;
  uint64_t section_name_marks;  // the classes of the saved list's names
  asection** first_of_mark;     // where the saved list's classes begin, or NULL
  uint32_t out_symbol_count;
  bool warned_once;
  kam_vma start_address;
  kam_hash_table section_table;
  bool kept_empty_table;  // the handle kept its empty table; section_table is unused
  bool index_deferred;    // the saved table is yet to be filled from the saved list
};

bool kam_recognize_format(kam* abfd, kam_format_kind kind);
// On KAM_E_AMBIGUOUS with LIST given, *LIST receives a heap array of the
// candidates' names, NULL-terminated (the caller frees it); otherwise *LIST
// is NULL.
bool kam_recognize_format_list(kam* abfd, kam_format_kind kind, char*** list);
bool kam_assign_format(kam* abfd, kam_format_kind kind);
void _kam_note_lto_kind(kam* abfd);

bool _kam_snapshot_file_state(kam* abfd, kam_probe_snapshot* snap, kam_probe_cleanup cleanup);
void _kam_reset_file_for_probe(kam* abfd, uint32_t section_id_counter,
                               const kam_probe_snapshot* snap, kam_probe_cleanup cleanup);
kam_probe_cleanup _kam_restore_file_state(kam* abfd, kam_probe_snapshot* snap);
void _kam_discard_file_snapshot(kam* abfd, kam_probe_snapshot* snap);

// Tests only: probe VECTORS (COUNT of them) in order instead of the target
// list, with DEFAULT_TARGET as the default; a NULL list goes back to the
// target list.
void _kam_recognize_use_targets_for_tests(const kam_format_vector* const* vectors, size_t count,
                                          const kam_format_vector* default_target);
