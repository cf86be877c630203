// The layout engine: sizing passes over the statement tree (addresses,
// load addresses and sizes of the output sections, offsets of the input
// sections) and the assignment passes that follow them.
#pragma once

#include "linker/lang.h"

// The octets-per-byte shift of the output architecture.
extern unsigned lang_octet_shift;

// Evaluates the script's assignments once before any section is mapped
// (the mark phase), so that the symbols the script defines are known; the
// phase is then the first.
void lang_assignments_mark();
// The output's sections follow the statements: sections made by mapping,
// orphans and data statements are put in statement order.
void lang_sections_in_statement_order();
// The first layout: one sizing that checks only that loadable sections
// found a region (overflow checks would see forward references unsettled),
// then one with every check.
void lang_layout_first();

// One sizing of every output section (regions reset first), relaxing when
// RELAX is given and relaxation is on, then the moves that put the RELRO
// end or the data segment on a page boundary, each a sizing again.
void lang_size_with_relro(bool* relax, bool check_regions);
// The assignment pass of PHASE over the whole tree.
void lang_assignments_pass(int phase);
// Evaluates the assignments of LIST (in the output-section statement OS)
// with DOT as the location counter, as the passes after sizing see them;
// the new dot.  *FOUND_END is set once an assignment gives "end" (after
// any leading underscores) a value, and each output-section statement
// records whether it comes after that.
kam_vma lang_do_assignments_1(lang_statement_list_type* list,
                              lang_output_section_statement_type* os, kam_vma dot,
                              bool* found_end);
// The output section that dot belongs to, for a symbol made relative from
// an absolute address in the final phase: the section being evaluated, or
// else the last allocated output section whose extent holds dot.
asection* lang_dot_section();
// Every region back at its origin and every output section unplaced.
void lang_sizes_reset();
// Relaxation passes while a section asks for another (when relaxation or
// DT_RELR packing is on), then, when anything moved or NEED_LAYOUT, one
// more sizing with region checks.
void lang_relax_loop(bool need_layout);
// One sizing pass over all statements (regions reset first).
void lang_size_pass(bool check_regions);
// A sizing pass in the mark phase for the edits before layout (regions
// reset after).  KEEP keeps what it found for each run of input sections
// for the next pass; TAKE takes what the pass before kept for each run
// that starts where it did, instead of walking it again.  Between the two
// the caller changes no input section's size, alignment, flags or output
// section and moves no statement; any other pass in between, or
// lang_mark_runs_forget, forgets the kept runs.
enum class lang_mark_runs { fresh, keep, take };
void lang_mark_pass(lang_mark_runs runs);
void lang_mark_runs_forget();
// Sizes once and removes empty output sections.
void lang_size_once();
// The emulations' default pre_layout: lang_size_once unless relocatable.
void emul_default_pre_layout();

// Tests only.
void layout_reset_for_tests();
