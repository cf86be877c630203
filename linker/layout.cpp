// The layout engine: sizing walks the statement tree and gives every
// output section its address, load address and size and every input
// section its offset; the assignment passes after sizing walk the same
// tree to evaluate the script's assignments with the final addresses.

#include "linker/layout.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/script/tokens.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "support/alloc.h"

int lang_statement_iteration;
unsigned lang_octet_shift;

namespace {

int sizing_pass;
// The first sizing runs before forward references settle, so it checks
// only that loadable sections found a region; the overflow checks run on
// the last sizing.
bool region_choice_checked;
// The relax flag of the sizing pass that relaxes (NULL when not relaxing).
bool* relax_flag;

lang_region_record* default_region() { return lang_default_region(); }

kam_vma align_up(kam_vma v, unsigned power) {
  if (power >= 64) return v;
  const kam_vma a = static_cast<kam_vma>(1) << power;
  return (v + a - 1) & ~(a - 1);
}

unsigned power_of(kam_vma v) {
  unsigned p = 0;
  while (p < 63 && (static_cast<kam_vma>(1) << p) < v) p++;
  return p;
}

kam_vma lang_size_sections_1(lang_statement_list_type* list,
                             lang_output_section_statement_type* os, kam_vma dot,
                             bool check_regions);

// Output sections that hold only data statements or assignments need a
// section of their own.
bool needs_section(lang_statement_union_type* s) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_DATA:
      case STMT_RELOC:
        return true;
      case STMT_WILD:
        if (needs_section(s->wild_statement.children.head)) return true;
        break;
      case STMT_GROUP:
        if (needs_section(s->group_statement.children.head)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

void make_output_section(lang_output_section_statement_type* os) {
  os->kam_section = kam_get_or_make_section(link_info.output, os->name);
  if (os->kam_section == nullptr)
    msg_stderr("%F%P: output section %s cannot be created: %E\n", os->name);
  kam_section_rare* rare = kam_section_rare_for(os->kam_section);
  if (rare == nullptr) must_fail_alloc(sizeof *rare);
  rare->user_data = os;
  os->kam_section->flags |= os->flags;
}

unsigned data_size(int type) {
  switch (type) {
    case QUAD:
    case SQUAD:
      return 8;
    case LONG:
      return 4;
    case SHORT:
      return 2;
    default:
      return 1;
  }
}

lang_region_record* region_for(lang_output_section_statement_type* os, asection* o) {
  lang_region_record* r = os->region;
  const bool loadable = (o->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) != 0;
  if (r == nullptr || (loadable && lang_region_is_default(r))) {
    flagword f = o->flags;
    if ((f & KAM_SEC_ALLOC) && !(f & (KAM_SEC_READONLY | KAM_SEC_CODE))) f |= KAM_SEC_DATA;
    r = nullptr;
    for (lang_region_record* c = lang_region_list; c != nullptr; c = c->next)
      if ((c->flags & f) != 0 && (c->not_flags & f) == 0) {
        r = c;
        break;
      }
    if (r == nullptr) r = default_region();
  }
  return r;
}

kam_vma size_output_section(lang_output_section_statement_type* os, kam_vma dot,
                            bool check_regions) {
  if (os->constraint < 0 || os == abs_output_section) return dot;
  if (os->kam_section != nullptr && (os->kam_section->flags & KAM_SEC_EXCLUDE) != 0) {
    // Removed as empty: only its assignments still run.
    if (os->ignored) return dot;
    return lang_size_sections_1(&os->children, os, dot, false);
  }
  if (os->kam_section == nullptr) {
    if (exp_state.phase == lang_mark_phase || !needs_section(os->children.head)) {
      // Assignments still see dot.
      return lang_size_sections_1(&os->children, os, dot, false);
    }
    make_output_section(os);
  }
  asection* o = os->kam_section;
  unsigned align = o->alignment_power;
  kam_vma start;
  lang_region_record* region = region_for(os, o);
  if (os->addr_tree != nullptr) {
    kam_vma d = dot;
    exp_fold_with_dot(os->addr_tree, abs_output_section, kam_abs_section(), &d);
    if (exp_state.result.valid) {
      start = exp_state.result.value;
      if (exp_state.result.section != nullptr) start += exp_state.result.section->vma;
    } else {
      if (exp_state.phase != lang_mark_phase)
        msg_stderr("%F%P:%pS: non constant or forward reference address expression for "
                   "section %s\n",
                   os->addr_tree, os->name);
      start = dot;
    }
    align = 0;
    if (os->section_alignment != nullptr)
      align = power_of(exp_eval_abs_int(os->section_alignment, 0, "section alignment"));
  } else {
    if (lang_region_is_default(region) && lang_region_list != nullptr &&
        (lang_region_list != region || region->next != nullptr) &&
        (o->flags & KAM_SEC_ALLOC) != 0 && !kam_link_relocatable(&link_info) &&
        (check_regions || region_choice_checked) && sizing_pass == 1) {
      if (link_args.check_section_addresses != 0)
        msg_stderr("%F%P: error: no memory region specified for loadable section `%s'\n",
                   os->name);
      else
        msg_stderr("%P: warning: no memory region specified for loadable section `%s'\n",
                   os->name);
    }
    start = region == default_region() ? dot : region->current;
    if (os->section_alignment != nullptr)
      align = power_of(exp_eval_abs_int(os->section_alignment, 0, "section alignment"));
  }
  if (align > o->alignment_power) o->alignment_power = align;
  const kam_vma aligned = align_up(start, align);
  if (align > 0 && sizing_pass != 0) {
    // The first pass reports how far alignment moved the start; later
    // passes only a move that changes the alignment already reported.
    kam_vma change = aligned - start;
    if (sizing_pass > 1) {
      change = aligned - o->vma;
      if ((change & ((static_cast<kam_vma>(1) << align) - 1)) == 0) change = 0;
    }
    if (change != 0 && (link_config.warn_section_align || os->addr_tree != nullptr))
      msg_stderr("%P: warning: start of section %s changed by %ld\n", os->name,
                 static_cast<long>(change));
  }
  o->vma = aligned;
  os->processed_vma = 1;
  kam_vma end = lang_size_sections_1(&os->children, os, aligned, check_regions);
  // Sizes are taken modulo the address space: a section that runs past
  // the top keeps its size, and the address checks report the wrap.
  o->size = (end - aligned) << lang_octet_shift;
  // The load address.
  kam_section_rare* rare = kam_section_rare_for(o);
  if (rare == nullptr) must_fail_alloc(sizeof *rare);
  if (os->load_base != nullptr) {
    rare->lma = exp_eval_abs_int(os->load_base, o->vma, "load base");
  } else if (os->lma_region != nullptr) {
    rare->lma = align_up(os->lma_region->current, align);
  } else if (region->last_os != nullptr && (o->flags & KAM_SEC_ALLOC) != 0 &&
             region->last_os->kam_section != nullptr) {
    asection* l = region->last_os->kam_section;
    const kam_vma l_lma = kam_section_lma(l);
    if (o->vma < l->vma && o->size != 0 && o->vma + o->size <= l->vma) {
      rare->lma = o->vma;
      if (l_lma != l->vma) msg_stderr("%P: warning: dot moved backwards before `%s'\n", os->name);
    } else if (os->sectype == overlay_section) {
      rare->lma = l_lma + (l->size >> lang_octet_shift);
    } else {
      rare->lma = align_up(o->vma + (l_lma - l->vma), align);
    }
  } else {
    rare->lma = o->vma;
  }
  os->processed_lma = 1;
  const bool alloc = (o->flags & KAM_SEC_ALLOC) != 0;
  const bool tbss = (o->flags & KAM_SEC_THREAD_LOCAL) && !(o->flags & KAM_SEC_LOAD);
  if (os->lma_region == nullptr && !kam_link_relocatable(&link_info) &&
      (os->sectype == first_overlay_section || (alloc && !tbss &&
      (o->size != 0 || (region->last_os == nullptr && rare->lma != o->vma) ||
       (region->last_os != nullptr && region->last_os->kam_section != nullptr &&
        o->vma >= region->last_os->kam_section->vma)))))
    region->last_os = os;
  if (os->update_dot_tree != nullptr) {
    // The last section of an overlay moves dot past the largest member.
    kam_vma d = end;
    exp_fold_with_dot(os->update_dot_tree, abs_output_section, kam_abs_section(), &d);
    end = d;
  }
  if (!alloc) {
    // Sections outside memory take no room.
    o->vma = 0;
    rare->lma = 0;
    return dot;
  }
  if (tbss) end = aligned;
  if (region != default_region()) {
    region->current = end;
    if (check_regions) lang_region_overflow_check(os, region, os->addr_tree, o->vma);
  } else {
    region->current = end;
  }
  if (os->lma_region != nullptr && os->lma_region != region &&
      (o->flags & KAM_SEC_LOAD) != 0) {
    os->lma_region->current = rare->lma + (o->size >> lang_octet_shift);
    if (check_regions) lang_region_overflow_check(os, os->lma_region, nullptr, rare->lma);
  }
  return end;
}

// The padding statement after the assignment S that moved dot from DOT to
// NEWDOT in the section O of OS: the one already there, or a new one when
// dot moved; NULL when there is none.
lang_padding_statement_type* lang_pad_stmt_splice(lang_statement_union_type* s,
                                                  lang_output_section_statement_type* os,
                                                  asection* o, kam_vma dot, kam_vma newdot) {
  lang_statement_union_type* next = s->header.next;
  lang_padding_statement_type* pad =
      next != nullptr && next->header.kind == STMT_PADDING ? &next->padding_statement : nullptr;
  if (pad == nullptr && newdot != dot && o != nullptr) {
    pad = static_cast<lang_padding_statement_type*>(
        lang_pool_calloc(sizeof(lang_padding_statement_type)));
    pad->header.kind = STMT_PADDING;
    pad->header.next = next;
    s->header.next = reinterpret_cast<lang_statement_union_type*>(pad);
    // A list that ended at the assignment now ends at the padding.
    if (os->children.tail == &s->header.next) os->children.tail = &pad->header.next;
  }
  if (pad != nullptr) {
    pad->output_section = o;
    pad->output_offset = o != nullptr ? (dot - o->vma) << lang_octet_shift : 0;
    pad->size = newdot >= dot ? (newdot - dot) << lang_octet_shift : 0;
  }
  return pad;
}

// Set while lang_do_assignments_1 walks: whether an assignment to "end"
// was seen.
bool* assignments_found_end;

// An assignment (not an ASSERT) whose destination is "end" after any
// leading underscores.
bool assigns_end(const exp_tree_node* e) {
  if (e == nullptr || (e->type.node_class != etree_assign && e->type.node_class != etree_provide &&
                       e->type.node_class != etree_provided))
    return false;
  const char* d = e->assign.dst;
  while (*d == '_') d++;
  return strcmp(d, "end") == 0;
}

// With --enable-non-contiguous-regions an input section matched by several
// output-section statements stays in the first one where it fits: the
// output section it was placed in, by input section.
std::unordered_map<const asection*, asection*> non_contiguous_assigned;

// Drops the statement S (after PREV, or the first) from LIST.
void statement_unlink(lang_statement_list_type* list, lang_statement_union_type* prev,
                      lang_statement_union_type* s) {
  lang_statement_union_type** link = prev != nullptr ? &prev->header.next : &list->head;
  *link = s->header.next;
  if (list->tail == &s->header.next) list->tail = link;
}

// Where I goes when the statement of O is the next to try it under
// --enable-non-contiguous-regions: true to place it at DOT (already
// aligned); false when its statement goes (placed elsewhere already, or
// it does not fit O's region and leaves O; DOT then ends the region).
bool non_contiguous_place(asection* i, lang_output_section_statement_type* os, asection* o,
                          kam_vma* dot) {
  auto it = non_contiguous_assigned.find(i);
  if (it != non_contiguous_assigned.end() && it->second != o) return false;
  lang_region_record* r = os->region;
  if (r == nullptr || (i->flags & KAM_SEC_EXCLUDE) != 0) return true;
  const kam_vma end = r->length > ~kam_vma{0} - r->origin ? ~kam_vma{0} : r->origin + r->length;
  const kam_vma size = i->size >> lang_octet_shift;
  if (*dot <= end && size <= end - *dot) return true;
  const bool made = (i->flags & KAM_SEC_LINKER_CREATED) != 0 ||
                    (i->owner != nullptr && (i->owner->file_flags & KAM_FILE_LINKER_CREATED) != 0);
  if (made)
    msg_stderr("%F%P: Output section `%pA' not large enough for the linker-created stubs "
               "section `%pA'.\n",
               o, i);
  if (i->rawsize != 0 && i->rawsize != i->size)
    msg_stderr("%F%P: Relaxation not supported with --enable-non-contiguous-regions (section "
               "`%pA' would overflow `%pA' after it changed size).\n",
               i, o);
  i->output_section = nullptr;
  if (it != non_contiguous_assigned.end()) non_contiguous_assigned.erase(it);
  *dot = end;
  return false;
}

// What the sizing of one run of input-section statements found, so that
// a later pass of the same batch can take it instead of walking the run.
struct run_sizing {
  const lang_statement_union_type* first;  // the run's first statement
  lang_statement_union_type* last;         // and its last
  const asection* out;                     // the output section it was sized in
  kam_vma start;                           // dot where the run began
  kam_vma offset;                          // that dot less the output section's address
  kam_vma length;                          // how far the run moved dot
  unsigned power;                          // the largest alignment of a placed member
};

// A batch of sizing passes between which nothing but the passes themselves
// runs: no input section changes its size, alignment, flags or output
// section, and the statements stay as they are.  A run that starts at the
// same offset in the same output section, with dot moved by a multiple of
// its largest alignment, then places every member at the offsets it had,
// and is not walked again.  The runs are kept in the order a pass meets
// them.
struct sizing_batch {
  std::vector<run_sizing> runs;
  size_t next = 0;  // the run the pass meets next
};
sizing_batch* batch;

// Opens a batch for its scope (the outermost one holds the records).
class batch_scope {
 public:
  batch_scope() : outer_(batch) {
    if (batch == nullptr) batch = &own_;
  }
  ~batch_scope() {
    if (outer_ == nullptr) batch = nullptr;
  }
  batch_scope(const batch_scope&) = delete;
  batch_scope& operator=(const batch_scope&) = delete;

 private:
  sizing_batch* outer_;
  sizing_batch own_;
};

// The record of the run at S that the current pass of the batch may take:
// the one the earlier pass made there, when the run starts at DOT in the
// same place relative to O.  NULL when it has to be sized.
const run_sizing* reusable_run(const lang_statement_union_type* s, const asection* o,
                               kam_vma dot) {
  if (batch->next >= batch->runs.size()) return nullptr;
  const run_sizing& r = batch->runs[batch->next];
  if (r.first != s || r.out != o || r.offset != dot - o->vma) return nullptr;
  const kam_vma moved = dot - r.start;
  if (r.power >= 64 ? moved != 0 : (moved & ((kam_vma{1} << r.power) - 1)) != 0) return nullptr;
  const lang_statement_union_type* after = r.last->header.next;
  if (after != nullptr && after->header.kind == STMT_INPUT_SECTION) return nullptr;
  return &r;
}

// Sizes the run of input-section statements that starts at S, in the
// output section O, when no SUBALIGN, relaxation or non-contiguous region
// is in force: each input section of O is aligned and placed at *DOT (an
// excluded one takes no room), and O takes the largest alignment.  The
// run's last statement; *DOT is then the dot after it.
template <bool ByteUnits>  // whether an octet is an address unit (no shift)
lang_statement_union_type* walk_input_run_in(lang_statement_union_type* s, asection* o,
                                             kam_vma* dot_at, unsigned* run_power) {
  const unsigned shift = ByteUnits ? 0 : lang_octet_shift;
  const kam_vma base = o->vma;
  unsigned align = 0;
  kam_vma dot = *dot_at;
  // The alignment of the section placed last and its mask (none at 64 and
  // more, as align_up): the sections of a run mostly share one.
  unsigned last_power = 0;
  kam_vma mask = 0;
  auto place = [&](asection* i) {
    if (i->output_section != o) return;
    if ((i->flags & KAM_SEC_EXCLUDE) == 0) {
      const unsigned power = i->alignment_power;
      if (power != last_power) [[unlikely]] {
        last_power = power;
        mask = power >= 64 ? 0 : (static_cast<kam_vma>(1) << power) - 1;
        if (power > align) align = power;
      }
      dot = (dot + mask) & ~mask;
      i->output_offset = (dot - base) << shift;
      dot += i->size >> shift;
    } else {
      i->output_offset = (dot - base) << shift;
    }
  };
  // The input sections lie all over memory, their statements close by:
  // the fields sizing reads are asked for a few statements ahead.  LEAD
  // runs ahead of S; every statement up to LEAD is in the run, so S needs
  // no test of its own until LEAD has reached the run's end.
  auto ask = [](const lang_statement_union_type* t) {
    // The first and the last field read: the ones between lie in their lines.
    const asection* a = t->input_section.section;
    __builtin_prefetch(&a->flags);
    __builtin_prefetch(&a->alignment_power);
  };
  auto in_run = [](const lang_statement_union_type* t) {
    return t != nullptr && t->header.kind == STMT_INPUT_SECTION;
  };
  constexpr int ahead_by = 8;
  lang_statement_union_type* lead = s;
  int gap = 0;  // statements from S to LEAD
  for (; gap < ahead_by && in_run(lead->header.next); gap++) {
    lead = lead->header.next;
    ask(lead);
  }
  if (gap == ahead_by) {
    for (;;) {
      place(s->input_section.section);
      s = s->header.next;
      lang_statement_union_type* n = lead->header.next;
      if (!in_run(n)) break;
      lead = n;
      ask(lead);
    }
  }
  for (;;) {
    place(s->input_section.section);
    if (s == lead) break;
    s = s->header.next;
  }
  if (align > o->alignment_power) o->alignment_power = align;
  *run_power = align;
  *dot_at = dot;
  return lead;
}

lang_statement_union_type* walk_input_run(lang_statement_union_type* s, asection* o,
                                          kam_vma* dot_at, unsigned* run_power) {
  return lang_octet_shift == 0 ? walk_input_run_in<true>(s, o, dot_at, run_power)
                               : walk_input_run_in<false>(s, o, dot_at, run_power);
}

// The same, taking what an earlier pass of the batch found for the run
// when it still holds, and recording what this pass finds.
lang_statement_union_type* size_input_run(lang_statement_union_type* s, asection* o,
                                          kam_vma* dot_at) {
  unsigned power;
  if (batch == nullptr) return walk_input_run(s, o, dot_at, &power);
  if (const run_sizing* r = reusable_run(s, o, *dot_at)) {
    batch->next++;
    if (r->power > o->alignment_power) o->alignment_power = r->power;
    *dot_at += r->length;
    return r->last;
  }
  const kam_vma start = *dot_at;
  lang_statement_union_type* last = walk_input_run(s, o, dot_at, &power);
  const run_sizing made{s, last, o, start, start - o->vma, *dot_at - start, power};
  if (batch->next < batch->runs.size())
    batch->runs[batch->next] = made;
  else
    batch->runs.push_back(made);
  batch->next++;
  return last;
}

kam_vma lang_size_sections_1(lang_statement_list_type* list,
                             lang_output_section_statement_type* os, kam_vma dot,
                             bool check_regions) {
  lang_statement_union_type* s = list->head;
  lang_statement_union_type* prev = nullptr;
  asection* o = os != nullptr ? os->kam_section : nullptr;
  // SUBALIGN: every input section of the statement gets that alignment,
  // and so does the output section.
  int subalign = -1;
  if (o != nullptr && os->subsection_alignment != nullptr)
    subalign = static_cast<int>(
        power_of(exp_eval_abs_int(os->subsection_alignment, 0, "subsection alignment")));
  // Runs of input sections take the short way when nothing asks for more
  // than placing each one at dot.
  const bool plain = o != nullptr && subalign < 0 && relax_flag == nullptr &&
                     !link_info.non_contiguous_regions;
  for (lang_statement_union_type* next; s != nullptr; prev = s, s = next) {
    next = s->header.next;
    switch (s->header.kind) {
      case STMT_OUTPUT_SECTION:
        if (assignments_found_end != nullptr)
          s->output_section_statement.after_end = *assignments_found_end ? 1 : 0;
        dot = size_output_section(&s->output_section_statement, dot, check_regions);
        break;
      case STMT_WILD:
        dot = lang_size_sections_1(&s->wild_statement.children, os, dot, check_regions);
        break;
      case STMT_GROUP:
        dot = lang_size_sections_1(&s->group_statement.children, os, dot, check_regions);
        break;
      case STMT_CONSTRUCTORS:
        dot = lang_size_sections_1(&constructor_list, os, dot, check_regions);
        break;
      case STMT_INPUT_SECTION: {
        if (plain) {
          s = size_input_run(s, o, &dot);
          next = s->header.next;
          break;
        }
        asection* i = s->input_section.section;
        if (o == nullptr) break;
        if (link_info.non_contiguous_regions) {
          // The first statement that matched it and has room holds it.
          if (i->output_section == kam_abs_section()) break;
          auto at = non_contiguous_assigned.find(i);
          if (at != non_contiguous_assigned.end() && at->second != o) {
            statement_unlink(list, prev, s);
            s = prev;
            break;
          }
        } else if (i->output_section != o) {
          break;
        }
        if (relax_flag != nullptr && i->owner != nullptr) {
          bool again = false;
          if (!i->owner->target->relax_one_section(i->owner, i, &link_info, &again))
            msg_stderr("%F%P: can't relax section: %E\n");
          if (again) *relax_flag = true;
        }
        // An excluded section (a merged section's member whose contents
        // went into the first member, a .stabstr whose strings went into
        // the link's own) takes no room: the output holds what is written.
        if ((i->flags & KAM_SEC_EXCLUDE) != 0) {
          i->output_offset = (dot - o->vma) << lang_octet_shift;
          break;
        }
        if (subalign >= 0) {
          i->alignment_power = static_cast<unsigned>(subalign);
          o->alignment_power = static_cast<unsigned>(subalign);
        }
        if (i->alignment_power > o->alignment_power) o->alignment_power = i->alignment_power;
        dot = align_up(dot, i->alignment_power);
        if (link_info.non_contiguous_regions) {
          if (!non_contiguous_place(i, os, o, &dot)) {
            statement_unlink(list, prev, s);
            s = prev;
            break;
          }
          i->output_section = o;
          non_contiguous_assigned[i] = o;
        }
        i->output_offset = (dot - o->vma) << lang_octet_shift;
        dot += i->size >> lang_octet_shift;
        break;
      }
      case STMT_DATA: {
        lang_data_statement_type* d = &s->data_statement;
        if (o == nullptr) break;
        o->flags |= KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;
        if (os->sectype == noload_section) o->flags &= ~(KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS);
        d->output_section = o;
        d->output_offset = (dot - o->vma) << lang_octet_shift;
        kam_vma here = dot;
        exp_fold_with_dot(d->exp, os, o, &here);
        if (exp_state.result.valid) {
          d->value = exp_state.result.value;
          if (exp_state.result.section != nullptr) d->value += exp_state.result.section->vma;
        } else if (exp_state.phase == lang_final_phase) {
          msg_stderr("%F%P: invalid data statement\n");
        }
        dot += data_size(d->type) >> lang_octet_shift;
        break;
      }
      case STMT_FILL:
        s->fill_statement.output_section = o;
        break;
      case STMT_RELOC: {
        // A relocation the constructor sets ask for in a relocatable output.
        lang_reloc_statement_type* r = &s->reloc_statement;
        if (o == nullptr) break;
        r->output_section = o;
        r->output_offset = (dot - o->vma) << lang_octet_shift;
        kam_vma here = dot;
        exp_fold_with_dot(r->addend_exp, os, o, &here);
        if (exp_state.result.valid)
          r->addend_value = exp_state.result.value;
        else if (exp_state.phase == lang_final_phase)
          msg_stderr("%F%P: invalid reloc statement\n");
        dot += r->howto->field_octets >> lang_octet_shift;
        break;
      }
      case STMT_OBJECT_SYMBOLS:
        // CREATE_OBJECT_SYMBOLS: the library gives this section a symbol
        // for each input file.
        if (o != nullptr) link_info.object_symbols_section = o;
        break;
      case STMT_ASSIGNMENT: {
        if (assignments_found_end != nullptr && assigns_end(s->assignment_statement.exp))
          *assignments_found_end = true;
        kam_vma newdot = dot;
        const bool outer = os == nullptr || os == abs_output_section;
        // Before mapping a statement may have no section yet; its
        // assignments then count as absolute.
        exp_fold_with_dot(s->assignment_statement.exp, outer ? abs_output_section : os,
                          outer || o == nullptr ? kam_abs_section() : o, &newdot);
        if (outer) {
          default_region()->current = newdot;
          dot = newdot;
          break;
        }
        if (exp_state.phase >= lang_assigning_phase || exp_state.phase == lang_mark_phase)
          break;
        // Inside a section the move is kept as a padding statement after
        // the assignment; the passes after sizing walk that instead.
        lang_padding_statement_type* pad = lang_pad_stmt_splice(s, os, o, dot, newdot);
        if (pad != nullptr) {
          s = reinterpret_cast<lang_statement_union_type*>(pad);
          next = s->header.next;
        }
        if (newdot != dot && o != nullptr && os->sectype != noalloc_section)
          o->flags |= KAM_SEC_ALLOC;
        dot = newdot;
        break;
      }
      case STMT_PADDING:
        // Reached only after sizing: the move of the assignment before it.
        if (o != nullptr) {
          s->padding_statement.output_offset = (dot - o->vma) << lang_octet_shift;
          dot += s->padding_statement.size >> lang_octet_shift;
        }
        break;
      default:
        break;
    }
  }
  return dot;
}

void collect_in_order(lang_statement_union_type* s,
                      std::vector<lang_output_section_statement_type*>* out) {
  for (; s != nullptr; s = s->header.next) {
    if (s->header.kind == STMT_OUTPUT_SECTION)
      out->push_back(&s->output_section_statement);
    else if (s->header.kind == STMT_GROUP)
      collect_in_order(s->group_statement.children.head, out);
  }
}

// The runs a mark pass kept for the edits' pass after it (see
// lang_mark_pass); valid until another pass begins.
sizing_batch kept_marks;
bool marks_kept = false;

// A pass of the batch starts with its first run; a relaxing pass may
// change any section, so what earlier passes found goes.  Any pass but
// the one taking them forgets the kept runs.
void batch_pass_begins() {
  if (batch != &kept_marks) marks_kept = false;
  if (batch == nullptr) return;
  batch->next = 0;
  if (relax_flag != nullptr) batch->runs.clear();
}

void size_pass(bool check_regions) {
  lang_sizes_reset();
  batch_pass_begins();
  lang_statement_iteration++;
  if (exp_state.phase != lang_mark_phase) sizing_pass++;
  lang_size_sections_1(&statement_list, abs_output_section, 0, check_regions);
}

}  // namespace

void lang_sizes_reset() {
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    r->current = r->origin;
    r->last_os = nullptr;
  }
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    os->processed_vma = 0;
    os->processed_lma = 0;
  }
}

void lang_size_with_relro(bool* relax, bool check_regions) {
  relax_flag = static_cast<unsigned>(link_info.relax_setting) < 2 ? relax : nullptr;
  struct restore_flag {
    ~restore_flag() { relax_flag = nullptr; }
  } restore;
  batch_scope passes;
  exp_state.phase = lang_allocating_phase;
  exp_data_seg& ds = exp_state.data_segment;
  ds.phase = exp_seg_none;
  size_pass(check_regions);
  if (ds.phase != exp_seg_end_seen) {
    ds.phase = exp_seg_done;
    return;
  }
  if (link_info.relro && ds.relro_end != 0) {
    // Move the RELRO sections up so that the relro end meets a page end.
    const kam_vma page = ds.relro_page_size != 0 ? ds.relro_page_size : 1;
    const kam_vma target_end = (ds.relro_end + page - 1) & ~(page - 1);
    kam_vma desired = target_end - ds.relro_offset;
    const kam_vma old_base = ds.base;
    for (asection* sec = link_info.output->section_last; sec != nullptr; sec = sec->prev) {
      if ((sec->flags & KAM_SEC_ALLOC) == 0) continue;
      if (sec->vma < ds.base || sec->vma >= ds.relro_end - ds.relro_offset) continue;
      const bool tbss = (sec->flags & KAM_SEC_THREAD_LOCAL) && !(sec->flags & KAM_SEC_LOAD);
      const kam_vma end = tbss ? sec->vma : sec->vma + (sec->size >> lang_octet_shift);
      kam_vma start = sec->vma + (desired - end);
      if (sec->alignment_power < 64) start &= ~((static_cast<kam_vma>(1) << sec->alignment_power) - 1);
      desired = start;
    }
    ds.phase = exp_seg_relro_adjust;
    // A section the script placed below the segment leaves no room to move
    // the others: they stay where they are.
    ds.base = desired < old_base ? old_base : desired;
    size_pass(check_regions);
    if (ds.relro_end > target_end) {
      ds.base = old_base;
      size_pass(check_regions);
    }
  } else {
    const kam_vma p = ds.common_page_size != 0 ? ds.common_page_size : 1;
    const kam_vma first = (0 - ds.base) % p, last = ds.end % p;
    if (first != 0 && last != 0 && ds.base / p != ds.end / p && first + last <= p) {
      ds.phase = exp_seg_adjust;
      size_pass(check_regions);
    } else {
      ds.phase = exp_seg_done;
    }
  }
  if (link_info.relro && ds.relro_end != 0) {
    link_info.relro_start = ds.base;
    link_info.relro_end = ds.relro_end;
  }
}

kam_vma lang_do_assignments_1(lang_statement_list_type* list,
                              lang_output_section_statement_type* os, kam_vma dot,
                              bool* found_end) {
  // The sizing walk evaluates every assignment with its dot; outside the
  // allocating phase it keeps the padding it made and only recomputes
  // where things are.
  bool* const outer = assignments_found_end;
  assignments_found_end = found_end;
  dot = lang_size_sections_1(list, os, dot, false);
  assignments_found_end = outer;
  return dot;
}

asection* lang_dot_section() {
  if (exp_state.section != nullptr && !kam_is_abs_section(exp_state.section))
    return exp_state.section;
  asection* best = nullptr;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr;
       os = os->next) {
    asection* s = os->kam_section;
    if (s == nullptr || kam_is_abs_section(s) || (s->flags & KAM_SEC_ALLOC) == 0) continue;
    if (s->vma <= exp_state.dot && exp_state.dot - s->vma <= s->size) best = s;
  }
  return best != nullptr ? best : kam_abs_section();
}

void lang_assignments_pass(int phase) {
  exp_state.phase = phase;
  lang_sizes_reset();
  batch_pass_begins();
  lang_statement_iteration++;
  if (exp_state.phase != lang_mark_phase) sizing_pass++;
  bool found_end = false;
  lang_do_assignments_1(&statement_list, abs_output_section, 0, &found_end);
}

namespace {

// Whether LIST holds an input section of O that is linker-made and not
// excluded (such a section may still grow).
bool has_linker_made_input(lang_statement_union_type* s, asection* o) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_INPUT_SECTION: {
        asection* i = s->input_section.section;
        if (i->output_section == o &&
            ((i->flags & KAM_SEC_LINKER_CREATED) != 0 || link_info.emit_relocs) &&
            (i->flags & KAM_SEC_EXCLUDE) == 0)
          return true;
        break;
      }
      case STMT_WILD:
        if (has_linker_made_input(s->wild_statement.children.head, o)) return true;
        break;
      case STMT_GROUP:
        if (has_linker_made_input(s->group_statement.children.head, o)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

void lang_size_once() {
  if (exp_state.phase != lang_mark_phase) {
    exp_state.phase = lang_mark_phase;
    exp_state.data_segment.phase = exp_seg_none;
    size_pass(false);
    lang_sizes_reset();
  }
  kam* out = link_info.output;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    asection* o = os->kam_section;
    if (os->constraint < 0 || o == nullptr || o == kam_abs_section() || o->owner != out) continue;
    if (o->size != 0 || (o->flags & KAM_SEC_KEEP) != 0) continue;
    bool listed = false;
    for (asection* t = out->sections; t != nullptr && !listed; t = t->next) listed = t == o;
    if (!listed || has_linker_made_input(os->children.head, o)) continue;
    // Take the empty section out of the output.
    o->flags |= KAM_SEC_EXCLUDE;
    if (o->prev != nullptr) o->prev->next = o->next;
    else out->sections = o->next;
    if (o->next != nullptr) o->next->prev = o->prev;
    else out->section_last = o->prev;
    out->section_count--;
    if (!os->defines_symbols) os->ignored = 1;
  }
}

void lang_relax_loop(bool need_layout) {
  const bool relaxing = static_cast<unsigned>(link_info.relax_setting) < 2;
  if (relaxing || link_info.pack_relative_relocs) {
    const int passes = link_info.relax_pass > 0 ? link_info.relax_pass : 1;
    for (int pass = 0; pass < passes; pass++) {
      link_info.relax_pass = pass;
      link_info.relax_trip = 0;
      bool again;
      do {
        lang_assignments_pass(lang_assigning_phase);
        lang_sizes_reset();
        again = false;
        lang_size_with_relro(&again, false);
        if (again) link_info.relax_trip++;
      } while (again && link_info.relax_trip < 1000);
    }
    link_info.relax_pass = passes;
    need_layout = true;
  }
  if (need_layout) {
    batch_scope passes;
    lang_assignments_pass(lang_assigning_phase);
    lang_sizes_reset();
    lang_size_with_relro(nullptr, true);
  }
}

void lang_size_pass(bool check_regions) { size_pass(check_regions); }

void lang_mark_pass(lang_mark_runs runs) {
  exp_state.phase = lang_mark_phase;
  exp_state.data_segment.phase = exp_seg_none;
  // Inside a batch of the layout the passes share that batch's runs.
  const bool own = batch == nullptr && runs != lang_mark_runs::fresh;
  const bool take = own && runs == lang_mark_runs::take && marks_kept;
  if (own) {
    if (!take) kept_marks.runs.clear();
    batch = &kept_marks;
  }
  size_pass(false);
  if (own) batch = nullptr;
  if (own && runs == lang_mark_runs::keep)
    marks_kept = true;
  else
    lang_mark_runs_forget();
  lang_sizes_reset();
}

void lang_mark_runs_forget() {
  marks_kept = false;
  std::vector<run_sizing>().swap(kept_marks.runs);
}

void emul_default_pre_layout() {
  if (!kam_link_relocatable(&link_info)) lang_size_once();
}

void lang_sections_in_statement_order() {
  std::vector<lang_output_section_statement_type*> list;
  collect_in_order(statement_list.head, &list);
  kam* out = link_info.output;
  std::vector<asection*> order;
  for (lang_output_section_statement_type* os : list) {
    if (os == abs_output_section || os->constraint < 0) continue;
    if (os->kam_section == nullptr && needs_section(os->children.head)) make_output_section(os);
    if (os->kam_section != nullptr && os->kam_section->owner == out)
      order.push_back(os->kam_section);
  }
  // Sections the statements do not know keep their place at the end.
  for (asection* s = out->sections; s != nullptr; s = s->next)
    if (kam_section_rare_of(s).user_data == nullptr) order.push_back(s);
  if (order.size() != out->section_count) return;
  asection* prev = nullptr;
  uint32_t index = 0;
  for (asection* s : order) {
    s->prev = prev;
    s->next = nullptr;
    s->index = index++;
    if (prev != nullptr)
      prev->next = s;
    else
      out->sections = s;
    prev = s;
  }
  out->section_last = prev;
}

void lang_assignments_mark() {
  exp_state.phase = lang_mark_phase;
  bool found_end = false;
  lang_do_assignments_1(&statement_list, abs_output_section, 0, &found_end);
  exp_state.phase = lang_first_phase;
}

void lang_layout_first() {
  batch_scope passes;
  bool relax = false;
  exp_state.phase = lang_allocating_phase;
  sizing_pass = 0;
  region_choice_checked = static_cast<unsigned>(link_info.relax_setting) >= 2;
  lang_size_with_relro(&relax, false);
  region_choice_checked = false;
  // The layout as it stands is checked even when relaxing; an emulation
  // that relaxes sizes again (with checks) in layout_done.
  lang_size_with_relro(&relax, true);
}

void layout_reset_for_tests() {
  lang_octet_shift = 0;
  sizing_pass = 0;
  region_choice_checked = false;
  relax_flag = nullptr;
  batch = nullptr;
  lang_mark_runs_forget();
  assignments_found_end = nullptr;
  non_contiguous_assigned.clear();
}
