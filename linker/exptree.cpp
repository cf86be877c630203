// Script expressions: constructors that fold constant operands, the
// evaluator run once per phase and per sizing pass, the DATA_SEGMENT_*
// state machine, the table of script-defined symbols and the printer.
// Evaluation allocates nothing except the symbols an assignment creates.

#include "linker/exptree.h"

#include <cstring>

#include "linker/lang.h"
#include "linker/layout.h"
#include "linker/messages.h"
#include "linker/script/lexer.h"
#include "linker/script/tokens.h"
#include "linker/settings.h"
#include "objfile/genlink.h"
#include "objfile/errors.h"
#include "objfile/hash.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/services.h"

// Evaluates parsed linker-script expressions against the current link state and builds the trees
// it evaluates. An entry point loads the location counter and current section into exp_state
// through begin_eval, then fold recurses over the tree. Every fold step leaves its answer in the
// single exp_state.result, so a caller that needs an operand must copy it before folding the next
// one. A result is a plain number (null section), an absolute value, or an offset into a section,
// and invalid means not computable yet. The phase must already be set in exp_state, since the same
// tree gives different results and messages in different phases.
exp_eval_state exp_state;
// Overrides consulted by SEGMENT_START. The list is searched from the head and the first entry
// with a matching name wins.
lang_segment_start* lang_segment_starts;

namespace {

// Only the address of this object matters: it is compared with assign_src to mean that more than
// one symbol was read, and its fields are not consulted here.
kam_link_hash_entry several_symbols_marker;

}  // namespace

kam_link_hash_entry* const exp_several_symbols = &several_symbols_marker;

namespace {

// --- The table of script-defined symbols ---------------------------------------------

struct defined_entry {
  // Must stay the first member, because the table hands out kam_hash_entry pointers that are cast
  // to defined_entry.
  kam_hash_entry root;
  // Section the symbol should be moved into by exp_script_symbols_settle. The absolute section or
  // null means it stays where it is.
  asection* final_section;
  // Sizing pass that last assigned the symbol, kept modulo 256. Compare it only with
  // current_iteration(), which applies the same mask.
  uint32_t iteration : 8;
  // Set when the symbol already had a definition or was common before the script first assigned
  // it. DEFINED then stays true whatever the pass.
  uint32_t by_object : 1;
};
// Entries are plain memory taken from the table's allocator, and nothing here runs a destructor on
// them.
static_assert(std::is_trivially_destructible_v<defined_entry>);

kam_hash_table defined_table;
// Guards each use of defined_table. While it is false, lookups report no entry and assignments
// skip the pass bookkeeping.
bool defined_table_live;

// Entry constructor handed to the hash table. It allocates only when no storage is passed in, then
// lets the base constructor fill the root before setting the script fields.
kam_hash_entry* defined_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                   const char* key) {
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(kam_hash_table_alloc(table, sizeof(defined_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kam_hash_entry_construct(entry, table, key);
  if (entry != nullptr) {
    auto* d = reinterpret_cast<defined_entry*>(entry);
    d->final_section = nullptr;
    d->iteration = 0;
    d->by_object = 0;
  }
  return entry;
}

defined_entry* defined_find(const char* name) {
  if (!defined_table_live) return nullptr;
  return reinterpret_cast<defined_entry*>(kam_hash_find(&defined_table, name, false, false));
}

// Masked to the eight bits of defined_entry::iteration. Without the mask, pass 256 would never
// equal its stored value of 0.
unsigned current_iteration() { return static_cast<unsigned>(lang_statement_iteration) & 0xff; }

// --- Helpers ------------------------------------------------------------------------------

bool sym_defined(const kam_link_hash_entry* h) {
  return h->type == link_sym_defined || h->type == link_sym_weak_defined;
}

// Rounds v up to a multiple of a, which need not be a power of two: 0x1001 with 0x1000 gives
// 0x2000. Alignments 0 and 1 return v unchanged, which also keeps the modulo from dividing by
// zero.
kam_vma align_n(kam_vma v, kam_vma a) {
  if (a < 2) return v;
  kam_vma rem = v % a;
  return rem == 0 ? v : v + (a - rem);
}

// Smallest n with 1 << n at least v: 0 and 1 give 0, 5 gives 3. The n < 64 test comes first so the
// shift count stays in range, and values above 2^63 give 64.
int log2ceil(kam_vma v) {
  int n = 0;
  while (n < 64 && (static_cast<kam_vma>(1) << n) < v) ++n;
  return n;
}

// A null section marks a number that belongs to no section. Consumers later read it relative to
// whatever section they are working in.
void new_number(kam_vma v) {
  exp_state.result.value = v;
  exp_state.result.str = nullptr;
  exp_state.result.section = nullptr;
  exp_state.result.valid = true;
}

void new_abs(kam_vma v) {
  new_number(v);
  exp_state.result.section = kam_abs_section();
}

void new_rel(kam_vma v, asection* section) {
  new_number(v);
  exp_state.result.section = section;
}

// Turns an absolute address into an offset in the current section: 0x1040 in a section at 0x1000
// becomes 0x40. The rel_from_abs flag records that the value began as an address, which
// fold_symbol_assign uses when it picks a final section.
void new_rel_from_abs(kam_vma v) {
  asection* s = exp_state.section;
  new_number(v - (s != nullptr ? s->vma : 0));
  exp_state.result.section = s;
  exp_state.rel_from_abs = true;
}

// Reverse of new_rel_from_abs: adds the section's address back in and drops the flag. A plain
// number keeps its value and only gains the absolute section.
void make_abs() {
  if (exp_state.result.section != nullptr)
    exp_state.result.value += exp_state.result.section->vma;
  exp_state.result.section = kam_abs_section();
  exp_state.rel_from_abs = false;
}

void clear_result() { exp_state.result = {0, nullptr, nullptr, false}; }

kam_link_symbol_table* link_table() { return link_info.hash; }

kam_link_hash_entry* symbol_lookup(const char* name, bool create) {
  kam_link_symbol_table* t = link_table();
  if (t == nullptr) return nullptr;
  return kam_link_symbol_find(t, name, create, true, true);
}

// Falls back to 1 when there is no output or the reported value is 0, so callers can divide by the
// result unchecked.
uint32_t octets_per_byte(asection* sec) {
  if (link_info.output == nullptr) return 1;
  uint32_t opb = kam_section_octets_per_byte(link_info.output, sec);
  return opb == 0 ? 1 : opb;
}

// The output section SEC goes to; an output section is its own.
asection* output_of(asection* sec) {
  if (sec->output_section != nullptr) return sec->output_section;
  if (link_info.output != nullptr && sec->owner == link_info.output) return sec;
  return nullptr;
}

// Tracks whether the right-hand side reads exactly one symbol. Reading the same symbol twice still
// counts as one; a second, different one switches to the marker for good, until the next
// assignment resets it.
void note_source(kam_link_hash_entry* h) {
  if (exp_state.assign_src == nullptr)
    exp_state.assign_src = h;
  else if (exp_state.assign_src != h)
    exp_state.assign_src = exp_several_symbols;
}

// Whether the script defined H (in the absolute section) in this pass.
bool script_abs_this_pass(const kam_link_hash_entry* h, const char* name) {
  if (!sym_defined(h) || !kam_is_abs_section(h->def_section)) return false;
  defined_entry* d = defined_find(name);
  return d != nullptr && d->iteration == current_iteration();
}

void fold(exp_tree_node* tree);

// --- Name nodes ------------------------------------------------------------------------

void fold_symbol(exp_tree_node* tree) {
  const char* name = tree->name.name;
  // The location counter is held as an absolute address, so it is rebased here to the section
  // being laid out.
  if (strcmp(name, ".") == 0) {
    new_rel_from_abs(exp_state.dot);
    return;
  }
  // The lookup creates a missing entry, so merely naming a symbol in an expression makes it known
  // to the link.
  kam_link_hash_entry* h = symbol_lookup(name, true);
  if (h == nullptr) {
    if (exp_state.phase != lang_first_phase)
      msg_stderr("%F%P: kam_link_hash_lookup failed: %E\n");
    return;
  }
  if (sym_defined(h)) {
    asection* sec = h->def_section;
    asection* os = output_of(sec);
    if (os != nullptr) {
      kam_vma v = h->def_value + sec->output_offset;
      // An absolute symbol used inside an output section, or anywhere under sane_expr, degrades to
      // a plain number. Elsewhere the value keeps its section, so later steps can still find the
      // address.
      if (kam_is_abs_section(os) &&
          (!kam_is_abs_section(exp_state.section) || link_config.sane_expr))
        new_number(v);
      else
        new_rel(v, os);
    } else if (exp_state.phase > lang_mark_phase) {
      msg_stderr("%X%P:%pS: unresolvable symbol `%s' referenced in expression\n", tree, name);
    } else {
      // Up to the mark phase an input section may have no output section yet, so the value stays
      // relative to the input section instead of being reported.
      new_rel(h->def_value, sec);
    }
  } else if (exp_state.phase != lang_mark_phase &&
             (exp_state.phase == lang_final_phase || exp_state.assigning_to_dot)) {
    // An undefined symbol is tolerated in earlier phases by leaving the result invalid. Assigning
    // to dot cannot wait, as layout depends on it, so there it is reported before the final phase
    // too, except while marking.
    msg_stderr("%F%P:%pS: undefined symbol `%s' referenced in expression\n", tree, name);
  } else if (h->type == link_sym_fresh) {
    h->type = link_sym_undefined;
    h->undef_owner = nullptr;
    // A null next_undef alone does not prove that the symbol is unqueued, since the last element
    // of the list has one too. The tail comparison prevents queuing it twice.
    if (h->next_undef == nullptr && link_table()->undefs_tail != h)
      kam_link_queue_undefined(link_table(), h);
  }
  note_source(h);
  // Reading the symbol being assigned clears assign_name, which makes fold_symbol_assign put off
  // the definition until a late phase. The exception is an absolute value the script already gave
  // it in this pass, so a second statement such as foo = foo + 4 can build on the first.
  if (exp_state.assign_name != nullptr && strcmp(exp_state.assign_name, name) == 0 &&
      !script_abs_this_pass(h, name))
    exp_state.assign_name = nullptr;
}

void fold_section_query(exp_tree_node* tree) {
  int token = tree->type.token;
  const char* name = tree->name.name;
  // The result stays invalid, as cleared by fold, because no section can be queried in the first
  // phase.
  if (exp_state.phase == lang_first_phase) return;
  lang_output_section_statement_type* os = exp_out_section_by_name(name);
  if (os == nullptr) {
    if (exp_state.phase == lang_final_phase)
      msg_stderr("%F%P:%pS: undefined section `%s' referenced in expression\n", tree, name);
    // A section that does not exist has size and alignment 0, while ADDR and LOADADDR stay invalid
    // because no address could stand in for them.
    if (token == SIZEOF || token == ALIGNOF) new_number(0);
    return;
  }
  asection* sec = os->kam_section;
  switch (token) {
    case SIZEOF: {
      if (sec == nullptr) {
        new_number(0);
        break;
      }
      // Until the section's address has been processed, a nonzero rawsize is preferred to size.
      // The division below turns octets into the target's bytes.
      kam_size_type size = os->processed_vma || sec->rawsize == 0 ? sec->size : sec->rawsize;
      new_number(size / octets_per_byte(sec));
      break;
    }
    case ALIGNOF:
      if (sec == nullptr)
        new_number(0);
      else
        new_number(sec->alignment_power >= 64 ? 0
                                              : static_cast<kam_vma>(1) << sec->alignment_power);
      break;
    case ADDR:
      // Offset 0 within the section stands for its address, so the value follows the section if
      // its vma changes later.
      if (os->processed_vma && sec != nullptr) new_rel(0, sec);
      break;
    case LOADADDR:
      if (os->processed_lma && sec != nullptr) {
        if (os->load_base != nullptr) {
          // An explicit load address is an expression of its own. It is folded in the current
          // context and made absolute, since a load address has no meaning as a section offset.
          fold(os->load_base);
          if (exp_state.result.valid) make_abs();
        } else {
          new_abs(kam_section_lma(sec));
        }
      }
      break;
    default:
      break;
  }
}

void fold_name(exp_tree_node* tree) {
  const char* name = tree->name.name;
  switch (tree->type.token) {
    case NAME:
      fold_symbol(tree);
      break;
    case SIZEOF_HEADERS:
      // Recorded before the phase test so that even the first phase notes the use, though it
      // computes no value.
      link_info.sizeof_headers_used = 1;
      if (exp_state.phase == lang_first_phase) break;
      if (exp_state.phase == lang_mark_phase || link_info.output == nullptr ||
          link_info.output->target->headers_size == nullptr) {
        new_number(0);
      } else {
        int hdr = link_info.output->target->headers_size(link_info.output, &link_info);
        // A negative size from the target hook is treated as 0 before the cast, which would
        // otherwise turn it into a huge unsigned number.
        new_number(static_cast<kam_vma>(hdr < 0 ? 0 : hdr) / octets_per_byte(nullptr));
      }
      break;
    case DEFINED: {
      kam_link_hash_entry* h = symbol_lookup(name, false);
      bool def = false;
      if (h != nullptr &&
          (sym_defined(h) || h->type == link_sym_common)) {
        // A symbol the script defines counts only once its assignment has run in the current pass.
        // A DEFINED placed ahead of that assignment therefore gives 0 on each pass, rather than 0
        // on the first and 1 later. Symbols from objects have no such restriction.
        defined_entry* d = h->script_defined ? defined_find(name) : nullptr;
        def = d == nullptr || d->by_object || d->iteration == current_iteration();
      }
      new_number(def ? 1 : 0);
      break;
    }
    case SIZEOF:
    case ALIGNOF:
    case ADDR:
    case LOADADDR:
      fold_section_query(tree);
      break;
    case ORIGIN:
    case LENGTH: {
      lang_region_record* r = lang_region_find(name);
      // The %F message must not return: r is dereferenced right after it without another check.
      if (r == nullptr)
        msg_stderr("%F%P:%pS: undefined MEMORY region `%s' referenced in expression\n", tree,
                   name);
      // An origin is an address and is rebased to the current section, whereas a length is a plain
      // count.
      if (tree->type.token == ORIGIN)
        new_rel_from_abs(r->origin);
      else
        new_number(r->length);
      break;
    }
    case CONSTANT:
      if (strcmp(name, "MAXPAGESIZE") == 0)
        new_number(link_info.max_page_size);
      else if (strcmp(name, "COMMONPAGESIZE") == 0)
        new_number(link_info.common_page_size);
      else
        msg_stderr("%F%P:%pS: unknown constant `%s' referenced in expression\n", tree, name);
      break;
    default:
      LANG_INTERNAL_ERROR();
  }
}

// --- Unary, ternary and binary nodes -----------------------------------------------------

void fold_data_segment_end() {
  exp_data_seg& ds = exp_state.data_segment;
  if (exp_state.phase == lang_first_phase || !kam_is_abs_section(exp_state.section)) {
    exp_state.result.valid = false;
    return;
  }
  switch (ds.phase) {
    case exp_seg_relro_adjust:
    case exp_seg_adjust:
    case exp_seg_done:
      break;
    case exp_seg_align_seen:
    case exp_seg_relro_end_seen:
      ds.end = exp_state.result.value;
      ds.phase = exp_seg_end_seen;
      break;
    // Reached when no DATA_SEGMENT_ALIGN came first, or when the end was already seen. The data
    // segment phase has to be reset before a new sizing pass, or the expression stays invalid.
    default:
      exp_state.result.valid = false;
      break;
  }
}

void fold_unary(exp_tree_node* tree) {
  fold(tree->unary.child);
  if (!exp_state.result.valid) return;
  // An alias of the global result, so the cases below edit it in place, and helpers such as
  // new_number change r as well.
  exp_value_type& r = exp_state.result;
  switch (tree->type.token) {
    case '!':
      r.value = r.value == 0 ? 1 : 0;
      break;
    case '-':
      r.value = -r.value;
      break;
    case '~':
      r.value = ~r.value;
      break;
    // One-operand ALIGN aligns the location counter; the operand is the alignment. With dot
    // 0x1234, ALIGN(0x100) gives the address 0x1300, stored as 0x100 in a section at 0x1200.
    case ALIGN_K:
      if (exp_state.phase == lang_first_phase)
        r.valid = false;
      else
        new_rel_from_abs(align_n(exp_state.dot, r.value));
      break;
    // Also aligns the location counter, but yields an absolute value where ALIGN yields an offset
    // in the current section.
    case NEXT:
      if (exp_state.phase == lang_first_phase) {
        r.valid = false;
      } else {
        make_abs();
        new_abs(align_n(exp_state.dot, r.value));
        exp_state.rel_from_abs = false;
      }
      break;
    case ABSOLUTE:
      make_abs();
      break;
    case LOG2CEIL:
      new_number(static_cast<kam_vma>(log2ceil(r.value)));
      break;
    case DATA_SEGMENT_END:
      fold_data_segment_end();
      break;
    default:
      LANG_INTERNAL_ERROR();
  }
  // The digit string describes the operand, not the computed value. If it survived, exp_eval_fill
  // would emit the old digits.
  r.str = nullptr;
}

void fold_ternary(exp_tree_node* tree) {
  kam_link_hash_entry* saved_src = exp_state.assign_src;
  fold(tree->trinary.cond);
  // Symbols read by the condition do not supply the value, so they are dropped from the source
  // tracking. Only the chosen branch can become the single source.
  exp_state.assign_src = saved_src;
  if (exp_state.result.valid)
    fold(exp_state.result.value != 0 ? tree->trinary.lhs : tree->trinary.rhs);
}

void fold_segment_start(exp_tree_node* tree) {
  // The default address is evaluated even if an override exists, and an invalid default makes the
  // result invalid before the list is searched.
  fold(tree->binary.lhs);
  if (!exp_state.result.valid) return;
  kam_vma v = exp_state.result.value;
  // The right operand only carries the segment's name. It is not folded, because that would look
  // the name up as a symbol.
  const exp_tree_node* seg_name = tree->binary.rhs;
  const char* name = seg_name->type.node_class == etree_name ? seg_name->name.name : nullptr;
  if (name != nullptr) {
    for (lang_segment_start* seg = lang_segment_starts; seg != nullptr; seg = seg->next) {
      if (strcmp(seg->name, name) != 0) continue;
      if (!seg->used && link_info.max_page_size != 0 && link_info.output != nullptr &&
          (link_info.output->file_flags & KAM_FILE_D_PAGED) != 0 &&
          seg->value % link_info.max_page_size != 0)
        msg_stderr("%P: warning: address of `%s' isn't multiple of maximum page size\n", name);
      // Marks the override as consumed, which also limits the misalignment warning above to the
      // first use over all passes.
      seg->used = true;
      v = seg->value;
      break;
    }
  }
  new_rel_from_abs(v);
}

void fold_data_segment_align(kam_vma maxpage, kam_vma commonpage) {
  exp_data_seg& ds = exp_state.data_segment;
  // Set ahead of the early return so the marker is updated in the first phase as well.
  // fold_data_segment_relro_end sets it to 2.
  ds.relro_marker = 1;
  if (exp_state.phase == lang_first_phase || !kam_is_abs_section(exp_state.section)) {
    exp_state.result.valid = false;
    return;
  }
  kam_vma dot = exp_state.dot;
  kam_vma v = align_n(dot, maxpage);
  switch (ds.phase) {
    case exp_seg_relro_adjust:
      // The relro adjustment pass works from ds.base, so the location counter has no influence on
      // the segment start here.
      v = ds.base;
      break;
    case exp_seg_adjust:
      // Masks assume both page sizes are powers of two. With maxpage 0x10000, commonpage 0x1000
      // and dot 0x12345, v starts as 0x20000 and gains 0x13344 & 0xf000, giving 0x23000.
      if (commonpage < maxpage) v += (dot + commonpage - 1) & (maxpage - commonpage);
      break;
    default:
      // Without relro the segment moves to the next maximum page but keeps its offset in the page:
      // dot 0x12345 with 0x10000 gives 0x22345. With relro it starts on the page boundary,
      // 0x20000.
      if (!link_info.relro) v += dot & (maxpage - 1);
      if (ds.phase == exp_seg_done) break;
      // The first use in a pass opens the sequence and records the parameters. A repeated use
      // before the phase is reset falls through to the invalid result.
      if (ds.phase == exp_seg_none) {
        ds.phase = exp_seg_align_seen;
        ds.base = v;
        ds.max_page_size = maxpage;
        ds.relro_page_size = maxpage;
        ds.common_page_size = commonpage;
        ds.relro_end = 0;
        break;
      }
      exp_state.result.valid = false;
      return;
  }
  new_abs(v);
}

// exp is the left operand of the tree and offset the right one, the reverse of the order written
// in the script. The protected area ends at exp + offset.
void fold_data_segment_relro_end(kam_vma exp, kam_vma offset) {
  exp_data_seg& ds = exp_state.data_segment;
  ds.relro_marker = 2;
  ds.relro_offset = offset;
  if (exp_state.phase == lang_first_phase || !kam_is_abs_section(exp_state.section)) {
    exp_state.result.valid = false;
    return;
  }
  kam_vma v = exp;
  switch (ds.phase) {
    case exp_seg_align_seen:
      ds.relro_end = exp + offset;
      ds.phase = exp_seg_relro_end_seen;
      break;
    case exp_seg_relro_adjust: {
      ds.relro_end = exp + offset;
      // Moves the result so that exp + offset lands on a page end. With exp 0x12f00, offset 0x18
      // and a page of 0x1000, the end 0x12f18 rounds to 0x13000 and the result becomes 0x12fe8.
      kam_vma rounded = align_n(ds.relro_end, ds.relro_page_size);
      if (rounded != ds.relro_end) {
        ds.relro_end = rounded;
        v = rounded - offset;
      }
      break;
    }
    case exp_seg_adjust:
    case exp_seg_done:
      break;
    default:
      exp_state.result.valid = false;
      return;
  }
  new_abs(v);
}

bool is_comparison(int token) {
  switch (token) {
    case EQ: case NE: case '<': case '>': case LE: case GE: case ANDAND: case OROR:
      return true;
    default:
      return false;
  }
}

void fold_binary(exp_tree_node* tree) {
  int token = tree->type.token;
  if (token == SEGMENT_START) {
    fold_segment_start(tree);
    return;
  }
  fold(tree->binary.lhs);
  // Copied, not referenced, because folding the right side overwrites exp_state.result.
  exp_value_type lhs = exp_state.result;
  if (!lhs.valid) return;
  // The right side is folded even for && and ||, so there is no short circuit: 0 && X is invalid
  // whenever X is.
  fold(tree->binary.rhs);
  if (!exp_state.result.valid) return;
  exp_value_type rhs = exp_state.result;

  // Bring both operands to one section.
  bool one_sided = false;
  // Offsets into different sections cannot be combined directly. Offset 0x10 in a section at
  // 0x1000 and 0x20 in one at 0x2000 become the addresses 0x1010 and 0x2020.
  if (lhs.section != nullptr && rhs.section != nullptr && lhs.section != rhs.section) {
    lhs.value += lhs.section->vma;
    lhs.section = kam_abs_section();
    rhs.value += rhs.section->vma;
    rhs.section = kam_abs_section();
    exp_state.rel_from_abs = false;
  } else if ((lhs.section == nullptr) != (rhs.section == nullptr)) {
    one_sided = true;
    if (lhs.section == nullptr) lhs.section = rhs.section;
  }
  asection* combined = lhs.section;
  kam_vma a = lhs.value, b = rhs.value;
  exp_value_type& r = exp_state.result;
  r.str = nullptr;
  r.valid = true;

  if (is_comparison(token)) {
    kam_vma v = 0;
    switch (token) {
      case EQ: v = a == b; break;
      case NE: v = a != b; break;
      case '<': v = a < b; break;
      case '>': v = a > b; break;
      case LE: v = a <= b; break;
      case GE: v = a >= b; break;
      case ANDAND: v = a != 0 && b != 0; break;
      case OROR: v = a != 0 || b != 0; break;
      default: break;
    }
    // A truth value belongs to no section, whatever the operands were.
    new_number(v);
    return;
  }

  switch (token) {
    // MAX and MIN pick one of the operands, so the result stays in the common section, unlike the
    // arithmetic below.
    case MAX_K:
      r.value = a > b ? a : b;
      r.section = combined;
      return;
    case MIN_K:
      r.value = a < b ? a : b;
      r.section = combined;
      return;
    case ALIGN_K:
      r.value = align_n(a, b);
      r.section = combined;
      return;
    case DATA_SEGMENT_ALIGN:
      fold_data_segment_align(a, b);
      return;
    case DATA_SEGMENT_RELRO_END:
      fold_data_segment_relro_end(a, b);
      return;
    default:
      break;
  }

  kam_vma v;
  switch (token) {
    case '+': v = a + b; break;
    case '-': v = a - b; break;
    case '*': v = a * b; break;
    // Masking keeps the shift count in the range C++ defines. A count of 64 therefore acts as 0
    // and leaves the value unchanged.
    case LSHIFT: v = a << (b & 63); break;
    case RSHIFT: v = a >> (b & 63); break;
    case '&': v = a & b; break;
    case '^': v = a ^ b; break;
    case '|': v = a | b; break;
    case '/':
    case '%':
      if (b == 0) {
        // While marking, operands such as SIZEOF may still be 0 only for lack of layout, so a zero
        // divisor passes silently and the dividend serves as the result.
        if (exp_state.phase != lang_mark_phase) {
          if (token == '/')
            msg_stderr("%F%P:%pS / by zero\n", tree->binary.rhs);
          else
            msg_stderr("%F%P:%pS %% by zero\n", tree->binary.rhs);
        }
        v = a;
      } else if (b == ~static_cast<kam_vma>(0)) {
        // Dividing by -1 negates (and cannot trap on the smallest value).
        v = token == '/' ? -a : 0;
      } else {
        // Division and remainder are signed although values are stored unsigned: -8 / 2 is -4, and
        // -7 % 2 is -1.
        auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
        v = static_cast<kam_vma>(token == '/' ? sa / sb : sa % sb);
      }
      break;
    default:
      LANG_INTERNAL_ERROR();
  }
  r.value = v;
  // A section value combined with a number stays in that section. Two values of the same kind give
  // a number: offsets 0x80 and 0x20 in one section subtract to the length 0x60. In absolute
  // context without sane_expr the result is marked absolute instead.
  if (one_sided)
    r.section = combined;
  else if (kam_is_abs_section(exp_state.section) && !link_config.sane_expr)
    r.section = kam_abs_section();
  else
    r.section = nullptr;
}

// --- Assignments -----------------------------------------------------------------------

bool is_literal(const exp_tree_node* t, kam_vma v) {
  return t->type.node_class == etree_value && t->value.value == v;
}

bool is_dot(const exp_tree_node* t) {
  return t->type.node_class == etree_name && t->type.token == NAME &&
         strcmp(t->name.name, ".") == 0;
}

// A script symbol of this pass with value 0 in the absolute section.
bool is_zero_script_symbol(const exp_tree_node* t) {
  if (t->type.node_class != etree_name || t->type.token != NAME) return false;
  kam_link_hash_entry* h = symbol_lookup(t->name.name, false);
  return h != nullptr && script_abs_this_pass(h, t->name.name) && h->def_value == 0;
}

// Whether SRC, evaluating to zero, leaves an output section free to go.
bool harmless_zero(const exp_tree_node* src) {
  // Matches . = 0 and . = sym where sym is a zero set by the script in this pass.
  if (is_literal(src, 0) || is_zero_script_symbol(src)) return true;
  // Matches . = . + 0, with the same two forms of zero allowed on the right.
  if (src->type.node_class == etree_binary && src->type.token == '+' &&
      is_dot(src->binary.lhs) &&
      (is_literal(src->binary.rhs, 0) || is_zero_script_symbol(src->binary.rhs)))
    return true;
  // Matches . = ALIGN(. != 0 ? N : 1), an idiom that aligns only when the section already has
  // content. At dot 0 it picks alignment 1 and adds nothing.
  if (src->type.node_class == etree_unary && src->type.token == ALIGN_K) {
    const exp_tree_node* c = src->unary.child;
    if (c->type.node_class == etree_trinary && is_literal(c->trinary.rhs, 1)) {
      const exp_tree_node* cond = c->trinary.cond;
      if (cond->type.node_class == etree_binary && cond->type.token == NE &&
          is_dot(cond->binary.lhs) && is_literal(cond->binary.rhs, 0))
        return true;
    }
  }
  return false;
}

void fold_dot_assign(exp_tree_node* tree) {
  if (tree->type.node_class == etree_provide)
    msg_stderr("%F%P:%pS can not PROVIDE assignment to location counter\n", tree);
  if (exp_state.phase == lang_first_phase) {
    clear_result();
    return;
  }
  // Makes fold_symbol report undefined symbols in this expression at once. It is global state, so
  // it must be cleared right after the fold or later expressions would inherit it.
  exp_state.assigning_to_dot = true;
  fold(tree->assign.src);
  exp_state.assigning_to_dot = false;
  exp_value_type& r = exp_state.result;

  if (exp_state.phase == lang_mark_phase && exp_state.section != nullptr &&
      !kam_is_abs_section(exp_state.section)) {
    // A dot assignment that reserves space, or whose value is still unknown, keeps the output
    // section even if nothing else does. Only the zero forms recognised by harmless_zero leave it
    // removable.
    if (!r.valid || r.value != 0 || !harmless_zero(tree->assign.src))
      exp_state.section->flags |= KAM_SEC_KEEP;
  }
  if (r.valid && exp_state.section != nullptr) {
    if (exp_state.dot_ptr == nullptr)
      msg_stderr("%F%P:%pS assignment to location counter invalid outside of SECTIONS\n",
                 tree);
    // From the assigning phase on, addresses inside output sections are settled, so only
    // assignments in absolute context still move the counter.
    if (exp_state.phase < lang_assigning_phase || kam_is_abs_section(exp_state.section)) {
      // A plain number counts from the start of the current section: . = 0x100 in a section at
      // 0x2000 moves dot to 0x2100.
      asection* base = r.section != nullptr ? r.section : exp_state.section;
      kam_vma nv = r.value + base->vma;
      // Going backwards would overlap data already placed in the section. In absolute context,
      // between output sections, it is allowed.
      if (nv < exp_state.dot && !kam_is_abs_section(exp_state.section))
        msg_stderr("%F%P:%pS cannot move location counter backwards (from %V to %V)\n", tree,
                   exp_state.dot, nv);
      // Both copies must change: exp_state.dot serves the rest of this evaluation and dot_ptr
      // carries the new position back to the caller.
      exp_state.dot = nv;
      *exp_state.dot_ptr = nv;
    }
  } else if (!r.valid && exp_state.phase != lang_mark_phase) {
    msg_stderr("%F%P:%pS invalid assignment to location counter\n", tree);
  }
}

void fold_symbol_assign(exp_tree_node* tree) {
  const char* name = tree->assign.dst;
  bool is_provide = tree->type.node_class == etree_provide;
  // PROVIDE acts only on a symbol that something has already mentioned and that has no definition
  // other than one made by the linker itself.
  if (is_provide) {
    kam_link_hash_entry* h = symbol_lookup(name, false);
    if (h == nullptr) return;
    bool has_value = sym_defined(h) || h->type == link_sym_common ||
                     h->type == link_sym_alias || h->type == link_sym_warning;
    if (has_value && !h->linker_defined) return;
  }
  // Armed before the fold so that fold_symbol can clear it on a self-reference and collect the
  // symbols read in assign_src.
  exp_state.assign_name = name;
  exp_state.assign_src = nullptr;
  fold(tree->assign.src);
  int phase = exp_state.phase;
  // A cleared assign_name means the value depends on the symbol's own earlier definition, so
  // outside the final and fixed phases nothing is defined yet.
  if (!(phase == lang_final_phase || phase == lang_fixed_phase ||
        exp_state.assign_name != nullptr))
    return;

  // Later passes then treat the node as a plain assignment. Otherwise the definition made below
  // would look like an existing one and the PROVIDE would not be recomputed as layout changes.
  if (is_provide) tree->type.node_class = etree_provided;
  kam_link_hash_entry* h = symbol_lookup(name, true);
  if (h == nullptr) msg_stderr("%F%P:%s: hash creation failed\n", name);
  exp_value_type& r = exp_state.result;
  if (!r.valid) {
    // An incomputable value leaves a symbol that already has some state untouched. A brand-new one
    // gets a placeholder of 0 in the current section, so that it counts as defined.
    if (h->type != link_sym_fresh) {
      if (phase != lang_fixed_phase) exp_state.assign_name = nullptr;
      return;
    }
    new_rel(0, exp_state.section);
  } else if (r.section == nullptr) {
    r.section = exp_state.section;
  }

  if (defined_table_live) {
    auto* d = reinterpret_cast<defined_entry*>(kam_hash_find(&defined_table, name, true, true));
    if (d == nullptr) msg_stderr("%F%P: kam_hash_lookup failed creating symbol %s\n", name);
    // Must run before script_defined is set further down, as this test is what tells an object's
    // definition from the script's own.
    if (!h->script_defined && (sym_defined(h) || h->type == link_sym_common)) d->by_object = 1;
    d->iteration = current_iteration();
    d->final_section = kam_abs_section();
    // The symbol came from the location counter or another address but ended up absolute, for
    // example foo = . between output sections. The section at dot is remembered for
    // exp_script_symbols_settle.
    if (phase == lang_final_phase && exp_state.rel_from_abs && r.section != nullptr &&
        kam_is_abs_section(r.section))
      d->final_section = lang_dot_section();
  }

  // Reports a script assignment that overrides a definition from an object. The flag is raised
  // only around the callback, so other duplicate definitions keep their normal severity.
  if (sym_defined(h) && !kam_is_abs_section(h->def_section) && !h->linker_defined &&
      !h->script_defined && exp_state.assign_name != nullptr &&
      link_info.callbacks != nullptr && link_info.callbacks->on_duplicate_definition != nullptr) {
    link_info.multiple_definition_is_warning = 1;
    link_info.callbacks->on_duplicate_definition(&link_info, h, link_info.output, r.section,
                                                 r.value);
    link_info.multiple_definition_is_warning = 0;
  }

  if (phase != lang_fixed_phase) {
    h->type = link_sym_defined;
    h->def_section = r.section;
    h->def_value = r.value;
    h->script_defined = 1;
    h->linker_defined = tree->type.line == 0 ? 1 : 0;
    h->rel_from_abs = exp_state.rel_from_abs ? 1 : 0;
    kam* out = link_info.output;
    if (tree->assign.hidden && out != nullptr && out->target->hide_link_symbol != nullptr)
      out->target->hide_link_symbol(out, &link_info, h);
    kam_link_hash_entry* src = exp_state.assign_src;
    // With exactly one source, as in foo = bar, foo takes on bar's symbol kind. The marker must be
    // excluded first, since it is not a real symbol.
    if (src != nullptr && src != exp_several_symbols) {
      if (out != nullptr && out->target->copy_link_symbol_kind != nullptr)
        out->target->copy_link_symbol_kind(out, h, src);
      src->regular_ref = 1;
    }
    exp_state.assign_name = nullptr;
  } else if (sym_defined(h)) {
    new_rel(h->def_value, h->def_section);
  }
}

void fold(exp_tree_node* tree) {
  // Starting from an invalid result lets each case below signal failure by just returning, and
  // makes a null tree invalid.
  clear_result();
  if (tree == nullptr) return;
  switch (tree->type.node_class) {
    case etree_value:
      // In absolute context a literal is an absolute address unless sane_expr is set. Inside an
      // output section it is a number, which an assignment later reads as an offset.
      if (!kam_is_abs_section(exp_state.section) || link_config.sane_expr)
        new_number(tree->value.value);
      else
        new_abs(tree->value.value);
      // Must follow new_number and new_abs, both of which clear the string.
      exp_state.result.str = tree->value.str;
      break;
    case etree_rel:
      if (exp_state.phase != lang_first_phase) {
        asection* sec = tree->rel.section;
        new_rel(tree->rel.value + sec->output_offset, output_of(sec));
      }
      break;
    case etree_name:
      fold_name(tree);
      break;
    case etree_unary:
      fold_unary(tree);
      break;
    case etree_trinary:
      fold_ternary(tree);
      break;
    case etree_binary:
      fold_binary(tree);
      break;
    case etree_assign:
    case etree_provide:
    case etree_provided:
      if (strcmp(tree->assign.dst, ".") == 0)
        fold_dot_assign(tree);
      else
        fold_symbol_assign(tree);
      break;
    case etree_assert:
      // The condition is folded in each phase so that its symbols get referenced, but failure is
      // reported only in the final phase, when the values are settled. An invalid condition
      // produces no message here.
      fold(tree->assert_s.child);
      if (exp_state.phase == lang_final_phase && exp_state.result.valid &&
          exp_state.result.value == 0)
        msg_stderr("%X%P: %s\n", tree->assert_s.message);
      break;
    default:
      LANG_INTERNAL_ERROR();
  }
}

// Loads the context for one evaluation. phase, data_segment and the assignment tracking are left
// as they are, because they outlive a single expression.
void begin_eval(lang_output_section_statement_type* os, asection* section, kam_vma* dot_ptr,
                kam_vma dot) {
  exp_state.dot = dot;
  exp_state.dot_ptr = dot_ptr;
  exp_state.section = section;
  exp_state.last_os = os;
  exp_state.rel_from_abs = false;
}

// --- Construction ----------------------------------------------------------------------

exp_tree_node* new_node(uint32_t node_class, int token, uint64_t size) {
  auto* n = static_cast<exp_tree_node*>(lang_pool_calloc(size));
  n->type.node_class = node_class;
  n->type.token = token;
  n->type.file_name = lex_current_file_name();
  n->type.line = lex_lineno;
  return n;
}

// The lexer has usually moved past the operand by the time its parent is built, so the operand's
// position is the better one for messages.
void take_position(exp_tree_node* n, const exp_tree_node* from) {
  if (from == nullptr) return;
  n->type.file_name = from->type.file_name;
  n->type.line = from->type.line;
}

// Evaluates a new node with constant operands; valid: it becomes a value.
exp_tree_node* fold_constant(exp_tree_node* n) {
  // Parsing can happen in the middle of other work, so the whole state is saved and restored
  // around the trial evaluation, including the data segment fields.
  exp_eval_state saved = exp_state;
  begin_eval(nullptr, kam_abs_section(), nullptr, 0);
  exp_state.assign_name = nullptr;
  exp_state.assign_src = nullptr;
  fold(n);
  bool valid = exp_state.result.valid;
  // Read before the state is restored, which would discard it.
  kam_vma v = exp_state.result.value;
  exp_state = saved;
  if (!valid) return n;
  // The value fields may share storage with the operand pointers, so the node is rewritten only
  // after folding has finished with them.
  n->type.node_class = etree_value;
  n->type.token = INT;
  n->value.value = v;
  n->value.str = nullptr;
  return n;
}

bool is_value(const exp_tree_node* n) {
  return n != nullptr && n->type.node_class == etree_value;
}

}  // namespace

exp_tree_node* exp_make_int(kam_vma value) {
  exp_tree_node* n = new_node(etree_value, INT, sizeof(exp_value_node));
  n->value.value = value;
  return n;
}

// Keeps the digits next to the value so that exp_eval_fill can emit a pattern longer than a
// kam_vma. Only the pointer is stored, so the string must outlive the node.
exp_tree_node* exp_make_bigint(kam_vma value, const char* str) {
  exp_tree_node* n = exp_make_int(value);
  n->value.str = str;
  return n;
}

exp_tree_node* exp_make_section_rel(asection* section, kam_vma value) {
  exp_tree_node* n = new_node(etree_rel, REL, sizeof(exp_rel_node));
  n->rel.section = section;
  n->rel.value = value;
  return n;
}

exp_tree_node* exp_make_binary(int token, exp_tree_node* lhs, exp_tree_node* rhs) {
  // Large enough to become a value node in place.
  exp_tree_node* n = new_node(etree_binary, token, sizeof(exp_tree_node));
  take_position(n, lhs);
  n->binary.lhs = lhs;
  n->binary.rhs = rhs;
  // The DATA_SEGMENT operators advance the state machine and depend on dot, so they must run on
  // each pass and are left unfolded. Two-operand ALIGN is left as written too.
  if (is_value(lhs) && is_value(rhs) && token != ALIGN_K && token != DATA_SEGMENT_ALIGN &&
      token != DATA_SEGMENT_RELRO_END)
    return fold_constant(n);
  return n;
}

exp_tree_node* exp_make_ternary(int token, exp_tree_node* cond, exp_tree_node* lhs,
                                exp_tree_node* rhs) {
  exp_tree_node* n = new_node(etree_trinary, token, sizeof(exp_tree_node));
  take_position(n, cond);
  n->trinary.cond = cond;
  n->trinary.lhs = lhs;
  n->trinary.rhs = rhs;
  if (is_value(cond) && is_value(lhs) && is_value(rhs)) return fold_constant(n);
  return n;
}

exp_tree_node* exp_make_unary(int token, exp_tree_node* child) {
  exp_tree_node* n = new_node(etree_unary, token, sizeof(exp_tree_node));
  take_position(n, child);
  n->unary.child = child;
  // ALIGN and NEXT depend on dot, and DATA_SEGMENT_END records the segment end, so none of them is
  // constant. ABSOLUTE would lose its absolute section if it were reduced to a bare value node.
  if (is_value(child) && token != ALIGN_K && token != NEXT && token != ABSOLUTE &&
      token != DATA_SEGMENT_END)
    return fold_constant(n);
  return n;
}

exp_tree_node* exp_make_name(int token, const char* name) {
  exp_tree_node* n = new_node(etree_name, token, sizeof(exp_name_node));
  n->name.name = name;
  return n;
}

exp_tree_node* exp_make_assign(const char* name, exp_tree_node* src, bool hidden) {
  exp_tree_node* n = new_node(etree_assign, '=', sizeof(exp_tree_node));
  take_position(n, src);
  n->assign.dst = name;
  n->assign.src = src;
  n->assign.hidden = hidden;
  return n;
}

exp_tree_node* exp_make_provide(const char* name, exp_tree_node* src, bool hidden) {
  // Built as an assignment and then retagged, so both share one layout and fold_symbol_assign can
  // later retag it again as provided.
  exp_tree_node* n = exp_make_assign(name, src, hidden);
  n->type.node_class = etree_provide;
  return n;
}

exp_tree_node* exp_make_assert(exp_tree_node* condition, const char* message) {
  exp_tree_node* n = new_node(etree_assert, '!', sizeof(exp_assert_node));
  take_position(n, condition);
  n->assert_s.child = condition;
  n->assert_s.message = message;
  return n;
}

// --- Entry points ---------------------------------------------------------------------------

void exp_fold_with_dot(exp_tree_node* tree, lang_output_section_statement_type* os,
                       asection* section, kam_vma* dot_ptr) {
  // With a null dot_ptr the counter reads as 0, and an attempt to assign to it is reported.
  begin_eval(os, section, dot_ptr, dot_ptr != nullptr ? *dot_ptr : 0);
  fold(tree);
}

void exp_fold_plain(exp_tree_node* tree, lang_output_section_statement_type* os) {
  // Evaluates outside any output section: dot reads as 0 and results are taken in absolute
  // context.
  begin_eval(os, kam_abs_section(), nullptr, 0);
  fold(tree);
}

// Returns the value as computed, without adding the address of its section; exp_eval_abs_int is
// the variant that does. def covers both a missing and an incomputable expression, the latter with
// a message if name is given and marking is over.
kam_vma exp_eval_vma(exp_tree_node* tree, lang_output_section_statement_type* os,
                     kam_vma def, const char* name) {
  if (tree != nullptr) {
    exp_fold_plain(tree, os);
    if (exp_state.result.valid) return exp_state.result.value;
    if (name != nullptr && exp_state.phase != lang_mark_phase)
      msg_stderr("%F%P:%pS: nonconstant expression for %s\n", tree, name);
  }
  return def;
}

// Returns the rounded-up base-2 logarithm, not the value itself: 16 gives 4 and 20 gives 5. A
// result of -1 stands for no expression, an invalid one, or a value with all bits set.
int exp_eval_int(exp_tree_node* tree, lang_output_section_statement_type* os,
                 const char* name) {
  if (tree == nullptr) return -1;
  exp_fold_plain(tree, os);
  if (exp_state.result.valid) {
    kam_vma v = exp_state.result.value;
    if (v == ~static_cast<kam_vma>(0)) return -1;
    // 0 and 1 both mean no alignment, hence power 0.
    if (v < 2) return 0;
    return log2ceil(v);
  }
  if (name != nullptr && exp_state.phase != lang_mark_phase)
    msg_stderr("%F%P:%pS: nonconstant expression for %s\n", tree, name);
  return -1;
}

fill_type* exp_eval_fill(exp_tree_node* tree, fill_type* def, const char* name) {
  if (tree == nullptr) return def;
  exp_fold_plain(tree, nullptr);
  if (!exp_state.result.valid) {
    if (name != nullptr && exp_state.phase != lang_mark_phase)
      msg_stderr("%F%P:%pS: nonconstant expression for %s\n", tree, name);
    return def;
  }
  const char* str = exp_state.result.str;
  fill_type* fill;
  // A literal that still carries its digits is turned into bytes digit by digit, so its length is
  // not limited by the width of kam_vma. hex does no checking and relies on the string holding
  // only hexadecimal digits.
  if (str != nullptr) {
    uint64_t len = strlen(str);
    uint64_t size = (len + 1) / 2;
    fill = static_cast<fill_type*>(lang_pool_alloc(sizeof(fill_type) + size));
    fill->size = size;
    const char* p = str;
    unsigned char* out = fill->data;
    auto hex = [](char c) -> unsigned {
      if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
      if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
      return static_cast<unsigned>(c - 'A' + 10);
    };
    // An odd digit count gives the first byte a single digit, which keeps the rest paired: abc
    // becomes 0a bc, matching the size of 2 computed above.
    if (len % 2 == 1) *out++ = static_cast<unsigned char>(hex(*p++));
    while (*p != '\0') {
      *out++ = static_cast<unsigned char>(hex(p[0]) << 4 | hex(p[1]));
      p += 2;
    }
  } else {
    // Any other value fills as four bytes, most significant first, whatever the target's byte
    // order: 0x90 becomes 00 00 00 90. Higher bits are dropped.
    fill = static_cast<fill_type*>(lang_pool_alloc(sizeof(fill_type) + 4));
    fill->size = 4;
    kam_vma v = exp_state.result.value;
    fill->data[0] = static_cast<unsigned char>(v >> 24);
    fill->data[1] = static_cast<unsigned char>(v >> 16);
    fill->data[2] = static_cast<unsigned char>(v >> 8);
    fill->data[3] = static_cast<unsigned char>(v);
  }
  return fill;
}

kam_vma exp_eval_abs_int(exp_tree_node* tree, kam_vma def, const char* name) {
  if (tree != nullptr) {
    exp_fold_plain(tree, nullptr);
    if (exp_state.result.valid) {
      kam_vma v = exp_state.result.value;
      // Converts a section offset to an address, so 0x10 in a section at 0x1000 returns 0x1010.
      if (exp_state.result.section != nullptr) v += exp_state.result.section->vma;
      return v;
    }
    if (name != nullptr && exp_state.phase != lang_mark_phase)
      msg_stderr("%F%P:%pS: nonconstant expression for %s\n", tree, name);
  }
  return def;
}

// --- Output-section look-up ---------------------------------------------------------------

lang_output_section_statement_type* exp_out_section_by_name(const char* name) {
  lang_output_section_statement_type* os = lang_out_stmt_find(name, 0, LANG_OS_LOOKUP);
  // NEXT_SECTION is special only if no output section really has that name.
  if (os != nullptr || strcmp(name, "NEXT_SECTION") != 0) return os;
  for (os = exp_state.last_os != nullptr ? exp_state.last_os->next : nullptr; os != nullptr;
       os = os->next) {
    // Skips statements that produce no usable section: a negative constraint, ignored ones, those
    // without a section, and the discard pseudo-section. If none is left, the absolute output
    // section is returned instead of null.
    if (os->constraint >= 0 && !os->ignored && os->kam_section != nullptr &&
        strcmp(os->name, "/DISCARD/") != 0)
      return os;
  }
  return abs_output_section;
}

// --- The table of script-defined symbols ----------------------------------------------

void exp_defined_table_init() {
  if (defined_table_live) kam_hash_table_dispose(&defined_table);
  // Cleared before the setup so that a failure cannot leave the flag pointing at a disposed table.
  defined_table_live = false;
  if (!kam_hash_table_setup_sized(&defined_table, defined_entry_make, sizeof(defined_entry),
                                  13))
    msg_stderr("%F%P: can not create hash table: %E\n");
  defined_table_live = true;
}

void exp_defined_table_free() {
  if (defined_table_live) kam_hash_table_dispose(&defined_table);
  defined_table_live = false;
}

// Moves symbols that ended up absolute into the section recorded at their final assignment. It has
// to run after the final phase, since only that phase records a section other than the absolute
// one.
void exp_script_symbols_settle() {
  if (!defined_table_live) return;
  kam_hash_walk(
      &defined_table,
      [](kam_hash_entry* e, void*) {
        auto* d = reinterpret_cast<defined_entry*>(e);
        if (d->final_section == nullptr || kam_is_abs_section(d->final_section)) return true;
        kam_link_hash_entry* h = symbol_lookup(e->string, false);
        // The definition is checked again because only a symbol that is still absolute may be
        // rebased.
        if (h != nullptr && sym_defined(h) && kam_is_abs_section(h->def_section)) {
          // A section that has left the output (an empty linker-made one)
          // hands the symbol to its closest kept neighbour.
          asection* sec = d->final_section;
          if ((sec->flags & KAM_SEC_EXCLUDE) != 0 && link_info.output != nullptr)
            sec = _kam_closest_kept_section(link_info.output, sec, h->def_value);
          if (!kam_is_abs_section(sec)) {
            // The address does not change, only how it is expressed: 0x2010 becomes offset 0x10 in
            // a section at 0x2000.
            h->def_value -= sec->vma;
            h->def_section = sec;
          }
        }
        return true;
      },
      nullptr);
}

// --- Printing ---------------------------------------------------------------------------------

namespace {

struct token_name {
  int token;
  const char* name;
};

constexpr token_name printable_tokens[] = {
    {INT, "int"},
    {NAME, "NAME"},
    {PLUSEQ, "+="},
    {MINUSEQ, "-="},
    {MULTEQ, "*="},
    {DIVEQ, "/="},
    {LSHIFTEQ, "<<="},
    {RSHIFTEQ, ">>="},
    {ANDEQ, "&="},
    {OREQ, "|="},
    {XOREQ, "^="},
    {OROR, "||"},
    {ANDAND, "&&"},
    {EQ, "=="},
    {NE, "!="},
    {LE, "<="},
    {GE, ">="},
    {LSHIFT, "<<"},
    {RSHIFT, ">>"},
    {LOG2CEIL, "LOG2CEIL"},
    {ALIGN_K, "ALIGN"},
    {BLOCK, "BLOCK"},
    {QUAD, "QUAD"},
    {SQUAD, "SQUAD"},
    {LONG, "LONG"},
    {SHORT, "SHORT"},
    {BYTE, "BYTE"},
    {SECTIONS, "SECTIONS"},
    {SIZEOF_HEADERS, "SIZEOF_HEADERS"},
    {MEMORY, "MEMORY"},
    {DEFINED, "DEFINED"},
    {TARGET_K, "TARGET"},
    {SEARCH_DIR, "SEARCH_DIR"},
    {MAP, "MAP"},
    {ENTRY, "ENTRY"},
    {NEXT, "NEXT"},
    {ALIGNOF, "ALIGNOF"},
    {SIZEOF, "SIZEOF"},
    {ADDR, "ADDR"},
    {LOADADDR, "LOADADDR"},
    {CONSTANT, "CONSTANT"},
    {ABSOLUTE, "ABSOLUTE"},
    {MAX_K, "MAX"},
    {MIN_K, "MIN"},
    {ASSERT_K, "ASSERT"},
    {REL, "relocatable"},
    {DATA_SEGMENT_ALIGN, "DATA_SEGMENT_ALIGN"},
    {DATA_SEGMENT_RELRO_END, "DATA_SEGMENT_RELRO_END"},
    {DATA_SEGMENT_END, "DATA_SEGMENT_END"},
    {ORIGIN, "ORIGIN"},
    {LENGTH, "LENGTH"},
    {SEGMENT_START, "SEGMENT_START"},
};

// Looks the token up in the table first. One that is missing there is printed as its own character
// if it is at most 126, which covers operators such as + and ?, and as a numeric code otherwise.
void print_token(FILE* f, int token, bool spaced) {
  for (const token_name& t : printable_tokens) {
    if (t.token == token) {
      if (spaced) fputc(' ', f);
      fputs(t.name, f);
      if (spaced) fputc(' ', f);
      return;
    }
  }
  if (spaced) fputc(' ', f);
  if (token <= 126)
    fputc(token, f);
  else
    fprintf(f, "<code %d>", token);
  if (spaced) fputc(' ', f);
}

// SCRIPT: the form a script parser reads back into the same tree (a
// ternary in parentheses, DATA_SEGMENT_RELRO_END in source order, quoted
// ASSERT messages).
void print_tree(FILE* f, const exp_tree_node* t, bool script) {
  if (t == nullptr) {
    fputs("NULL TREE\n", f);
    return;
  }
  switch (t->type.node_class) {
    case etree_value:
      msg_file(f, "0x%v", t->value.value);
      break;
    case etree_rel:
      if (t->rel.section->owner != nullptr) msg_file(f, "%pB:", t->rel.section->owner);
      msg_file(f, "%s+0x%v", t->rel.section->name, t->rel.value);
      break;
    case etree_assign:
      fputs(t->assign.dst, f);
      print_token(f, t->type.token, true);
      print_tree(f, t->assign.src, script);
      break;
    case etree_provide:
    case etree_provided:
      fprintf(f, "PROVIDE (%s = ", t->assign.dst);
      print_tree(f, t->assign.src, script);
      fputc(')', f);
      break;
    case etree_binary:
      switch (t->type.token) {
        case DATA_SEGMENT_RELRO_END:
          // The tree holds the operands as (exp, offset), so the script form prints the right one
          // first. The plain form falls through and prints them in tree order.
          if (script) {
            print_token(f, t->type.token, false);
            fputs(" (", f);
            print_tree(f, t->binary.rhs, script);
            fputs(", ", f);
            print_tree(f, t->binary.lhs, script);
            fputc(')', f);
            break;
          }
          [[fallthrough]];
        case ALIGN_K:
        case DATA_SEGMENT_ALIGN:
        case MAX_K:
        case MIN_K:
          print_token(f, t->type.token, false);
          fputs(" (", f);
          print_tree(f, t->binary.lhs, script);
          fputs(", ", f);
          print_tree(f, t->binary.rhs, script);
          fputc(')', f);
          break;
        case SEGMENT_START: {
          // The name is printed as a quoted string ahead of the default, although it is the right
          // operand in the tree.
          const exp_tree_node* seg = t->binary.rhs;
          print_token(f, SEGMENT_START, false);
          fprintf(f, " (\"%s\", ",
                  seg->type.node_class == etree_name && seg->name.name != nullptr
                      ? seg->name.name
                      : "");
          print_tree(f, t->binary.lhs, script);
          fputc(')', f);
          break;
        }
        default:
          // Parentheses go around each ordinary binary operation, so the grouping of the tree
          // survives without any precedence rules.
          fputc('(', f);
          print_tree(f, t->binary.lhs, script);
          print_token(f, t->type.token, true);
          print_tree(f, t->binary.rhs, script);
          fputc(')', f);
          break;
      }
      break;
    case etree_trinary:
      if (script) fputc('(', f);
      print_tree(f, t->trinary.cond, script);
      fputc('?', f);
      print_tree(f, t->trinary.lhs, script);
      fputc(':', f);
      print_tree(f, t->trinary.rhs, script);
      if (script) fputc(')', f);
      break;
    case etree_unary:
      print_token(f, t->type.token, false);
      if (t->unary.child != nullptr) {
        fputs(" (", f);
        print_tree(f, t->unary.child, script);
        fputc(')', f);
      }
      break;
    case etree_assert:
      fputs("ASSERT (", f);
      print_tree(f, t->assert_s.child, script);
      fprintf(f, script ? ", \"%s\")" : ", %s)", t->assert_s.message);
      break;
    case etree_name:
      if (t->type.token == NAME) {
        fputs(t->name.name, f);
      } else {
        print_token(f, t->type.token, false);
        // Names without an operand, such as a bare SIZEOF_HEADERS, carry a null string and are
        // printed without parentheses.
        if (t->name.name != nullptr) fprintf(f, " (%s)", t->name.name);
      }
      break;
    default:
      LANG_INTERNAL_ERROR();
  }
}

}  // namespace

void exp_print_node_to(FILE* stream, const exp_tree_node* tree) {
  print_tree(stream, tree, false);
}

void exp_print_script_form(FILE* stream, const exp_tree_node* tree) {
  print_tree(stream, tree, true);
}

void exp_print_node(const exp_tree_node* tree) {
  // Goes to the map file when one is open and to standard error otherwise, always in the plain
  // form.
  print_tree(link_config.map_file != nullptr ? link_config.map_file : stderr, tree, false);
}

// Returns the globals of this module to their initial state. The override list is only detached,
// not freed.
void exp_reset_for_tests() {
  exp_defined_table_free();
  exp_state = {};
  lang_segment_starts = nullptr;
}
