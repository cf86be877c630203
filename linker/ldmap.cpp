// The link map and the memory-usage report.

#include "linker/ldmap.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "linker/emulation.h"
#include "linker/image_output.h"
#include "linker/exptree.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/layout.h"
#include "linker/messages.h"
#include "linker/script/tokens.h"
#include "linker/settings.h"
#include "objfile/genlink.h"
#include "objfile/linkhash.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"

namespace {

// Addresses start at this column. An output section name such as ".text" (5 characters) is
// followed by 11 spaces, while one of 15 or more goes on a line of its own.
constexpr int kNameColumn = 16;

// The address just past the last item printed.
kam_vma print_dot;
// The fill of the output section being printed, as FILL statements set it.
const fill_type* current_fill;
// Defined symbols by the input section that defines them (gathered once
// per report unless memory is to be saved): in one array, ordered by
// section and, within a section, by value, in the order of the table walk
// among equal values.
struct section_symbol {
  const asection* section;
  kam_link_hash_entry* h;
};
std::vector<section_symbol> section_symbols;
// False once lang_map_collect_symbol has appended something that symbols_of has not sorted yet.
bool section_symbols_sorted;

// The symbols of SEC, by value.
std::pair<const section_symbol*, const section_symbol*> symbols_of(const asection* sec) {
  // Sorting waits for the first lookup, so the table walk just appends and the array is sorted
  // once for the whole report.
  if (!section_symbols_sorted) {
    std::stable_sort(section_symbols.begin(), section_symbols.end(),
                     [](const section_symbol& a, const section_symbol& b) {
                       // std::less gives pointers to unrelated sections a total order, which the
                       // built-in < does not promise. The order among sections carries no meaning;
                       // it just has to group them and match the search below.
                       if (a.section != b.section) return std::less<>()(a.section, b.section);
                       return a.h->def_value < b.h->def_value;
                     });
    section_symbols_sorted = true;
  }
  auto first = std::lower_bound(section_symbols.begin(), section_symbols.end(), sec,
                                [](const section_symbol& a, const asection* key) {
                                  return std::less<>()(a.section, key);
                                });
  // The end is found by stepping from the first match. A section that defines nothing gives an
  // empty range.
  auto last = first;
  while (last != section_symbols.end() && last->section == sec) ++last;
  // These pointers go into the array itself, so they are good until section_symbols is next
  // appended to, sorted or cleared.
  return {section_symbols.data() + (first - section_symbols.begin()),
          section_symbols.data() + (last - section_symbols.begin())};
}

FILE* map() { return link_config.map_file; }

// Turns a count of octets into address units: with a shift of 1, 10 octets are 5 units, and an odd
// octet is dropped.
kam_vma to_addr(kam_size_type octets) { return octets >> lang_octet_shift; }

void spaces(int n) { msg_spaces(map(), n); }

bool sym_defined(const kam_link_hash_entry* h) {
  return h->type == link_sym_defined || h->type == link_sym_weak_defined;
}

// The final address of a defined entry.
kam_vma symbol_address(const kam_link_hash_entry* h) {
  // A section that has been given no output section contributes its own vma instead.
  const asection* sec = h->def_section;
  kam_vma v = h->def_value;
  if (sec->output_section != nullptr)
    v += sec->output_offset + sec->output_section->vma;
  else
    v += sec->vma;
  return v;
}

// An output section taken out of the output (empty) counts as none.
bool is_output_section(const asection* o) {
  // The owner test also turns away sections that do not belong to the output file, so an input
  // section sent to one of those counts as discarded.
  return o != nullptr && o->owner == link_info.output && (o->flags & KAM_SEC_EXCLUDE) == 0;
}

bool in_output(const asection* sec) { return is_output_section(sec->output_section); }

// The input sections the report listed as discarded: their statements do
// not list them again as placed.
std::unordered_set<const asection*> listed_discarded;

std::string hex_vma(kam_vma v) {
  char buf[24];
  msg_vma_hex(buf, v);
  return buf;
}

// Prints two hex digits per byte, so the bytes 0x90 0x90 come out as "9090". No fill at all is
// shown as one zero byte.
void print_fill_bytes(const fill_type* fill) {
  if (fill == nullptr) {
    fputs("00", map());
    return;
  }
  for (uint64_t i = 0; i < fill->size; ++i) fprintf(map(), "%02x", fill->data[i]);
}

// *SIZE is in octets. A type not listed here is shown as a one-octet BYTE.
const char* data_type_name(int type, unsigned* size) {
  switch (type) {
    case QUAD: *size = 8; return "QUAD";
    case SQUAD: *size = 8; return "SQUAD";
    case LONG: *size = 4; return "LONG";
    case SHORT: *size = 2; return "SHORT";
    default: *size = 1; return "BYTE";
  }
}

void print_exclusions(const lang_name_list* list) {
  if (list == nullptr) return;
  fprintf(map(), "EXCLUDE_FILE(%s", list->name);
  for (const lang_name_list* n = list->next; n != nullptr; n = n->next) fprintf(map(), " %s", n->name);
  fputs(") ", map());
}

// Rebuilds the pattern as script text, then maps the sections it matched. With no file name and
// one pattern .text sorted by name, the line is " *(SORT_BY_NAME(.text))".
void print_wild(lang_wild_statement_type* w, lang_output_section_statement_type* os) {
  fputc(' ', map());
  print_exclusions(w->exclude_name_list);
  if (w->filenames_sorted) fputs("SORT_BY_NAME(", map());
  if (w->filenames_reversed) fputs("REVERSE(", map());
  fputs(w->filename != nullptr ? w->filename : "*", map());
  if (w->filenames_reversed) fputc(')', map());
  if (w->filenames_sorted) fputc(')', map());
  fputc('(', map());
  // Indexed by the value of the pattern's sort kind. The entries here and in closers must stay in
  // the order of that enumeration, and closers must hold the number of parentheses each prefix
  // opens.
  static const char* const prefixes[] = {"",
                                         "SORT_BY_NAME(",
                                         "SORT_BY_ALIGNMENT(",
                                         "SORT_BY_NAME(SORT_BY_ALIGNMENT(",
                                         "SORT_BY_ALIGNMENT(SORT_BY_NAME(",
                                         "SORT_NONE(",
                                         "SORT_BY_INIT_PRIORITY("};
  static const int closers[] = {0, 1, 1, 2, 2, 1, 1};
  for (lang_section_pattern_type* p = w->section_list; p != nullptr; p = p->next) {
    // A sort kind past the last known one is printed as unsorted, which keeps the index inside
    // both tables.
    const unsigned kind = p->sorted <= sort_by_init_priority ? p->sorted : 0;
    fputs(prefixes[kind], map());
    if (p->reversed) fputs("REVERSE(", map());
    print_exclusions(p->exclude_name_list);
    fputs(p->name != nullptr ? p->name : "*", map());
    // REVERSE opens one more parenthesis than the table counts: sorted by name and reversed, .text
    // needs 1 + 1 and prints as "SORT_BY_NAME(REVERSE(.text))".
    for (int i = 0; i < closers[kind] + (p->reversed ? 1 : 0); ++i) fputc(')', map());
    if (p->next != nullptr) fputc(' ', map());
  }
  fputs(")\n", map());
  for (lang_statement_union_type* c = w->children.head; c != nullptr; c = c->header.next)
    lang_map_statement(c, os);
}

// Evaluates the expression again at the current print position and shows the outcome in a
// 34-column field before the expression's text. The field holds an address, a bracketed address
// taken from the symbol table, or a word saying why there is none.
void print_assignment(lang_assignment_statement_type* a, lang_output_section_statement_type* os) {
  spaces(kNameColumn);
  exp_tree_node* exp = a->exp;
  const bool is_assert = exp->type.node_class == etree_assert;
  char value[64] = "";
  if (exp->type.node_class == etree_provide) {
    // A node still of the provide class is not evaluated, so it cannot move the print position.
    strcpy(value, "[!provide]");
  } else {
    const bool is_dot = !is_assert && strcmp(exp->assign.dst, ".") == 0;
    exp_tree_node* tree = is_assert ? exp->assert_s.child : exp->assign.src;
    lang_output_section_statement_type* ctx = os != nullptr ? os : abs_output_section;
    // Outside a real output section the expression is evaluated against the absolute section.
    asection* sec = ctx->kam_section != nullptr && ctx != abs_output_section ? ctx->kam_section
                                                                             : kam_abs_section();
    // The fold works on a copy, so that merely printing an expression cannot move print_dot. An
    // assignment to "." stores its result back below.
    kam_vma dot = print_dot;
    // The destination is announced before the fold, and finding it cleared afterwards is the sign
    // that the expression refers to its own destination. Setting it after the fold, or not at all,
    // would lose that sign.
    exp_state.assign_name = is_assert ? nullptr : exp->assign.dst;
    exp_fold_with_dot(tree, ctx, sec, &dot);
    const bool named_itself = !is_assert && exp_state.assign_name == nullptr;
    // Cleared so that the folds of later statements do not run under this destination's name.
    exp_state.assign_name = nullptr;
    if (exp_state.result.valid) {
      if (is_assert || is_dot || named_itself) {
        kam_vma v = exp_state.result.value;
        // A result relative to a section is made absolute: 0x10 in a section at 0x1000 is shown as
        // 0x1010.
        if (exp_state.result.section != nullptr) v += exp_state.result.section->vma;
        snprintf(value, sizeof value, "0x%s", hex_vma(v).c_str());
        if (is_dot) print_dot = v;
      } else {
        // An ordinary symbol is shown with the address the link table holds, in brackets, and not
        // with the value just folded. An entry that is absent or not defined prints
        // "[unresolved]".
        kam_link_hash_entry* h =
            link_info.hash != nullptr
                ? kam_link_symbol_find(link_info.hash, exp->assign.dst, false, false, true)
                : nullptr;
        if (h != nullptr && sym_defined(h))
          snprintf(value, sizeof value, "[0x%s]", hex_vma(symbol_address(h)).c_str());
        else
          strcpy(value, "[unresolved]");
      }
    } else {
      strcpy(value, "*undef*");
    }
  }
  fprintf(map(), "%-34s", value);
  exp_print_node_to(map(), exp);
  fputc('\n', map());
}

// Prints the heading and then the statements inside. A section that was removed from the output
// gets its name without address or size, but its statements are still mapped.
void print_output_section(lang_output_section_statement_type* os) {
  if (os == abs_output_section) return;
  asection* sec = os->kam_section;
  fprintf(map(), "\n%s", os->name);
  if (is_output_section(sec)) {
    // Items inside are printed from the section's own address on, whatever position the previous
    // section left behind.
    print_dot = sec->vma;
    int len = static_cast<int>(strlen(os->name));
    // A name of 14 characters still leaves two blanks before the address; from 15 on, the address
    // moves to the next line and the full 16 blanks are written.
    if (len >= kNameColumn - 1) {
      fputc('\n', map());
      len = 0;
    }
    spaces(kNameColumn - len);
    msg_map("0x%V %W", sec->vma, to_addr(sec->size));
    // The load address is shown just when it differs from the run address.
    if (sec->vma != kam_section_lma(sec)) msg_map(" load address 0x%V", kam_section_lma(sec));
    // Folded for its effect on print_dot alone, which is why the position is passed directly and
    // the result is not looked at.
    if (os->update_dot_tree != nullptr)
      exp_fold_with_dot(os->update_dot_tree, abs_output_section, kam_abs_section(), &print_dot);
  }
  fputc('\n', map());
  // The section's own fill applies until a FILL statement inside it replaces it. It is cleared
  // after the children so that it cannot carry over into the next section.
  current_fill = os->fill;
  for (lang_statement_union_type* c = os->children.head; c != nullptr; c = c->header.next)
    lang_map_statement(c, os);
  current_fill = nullptr;
}

void print_data(lang_data_statement_type* d) {
  spaces(kNameColumn);
  unsigned size = 1;
  const char* name = data_type_name(d->type, &size);
  // An item smaller than one address unit still takes a whole one: with a shift of 1, a BYTE gives
  // 1 >> 1 = 0, raised to 1, and a LONG gives 2.
  const unsigned units = std::max(1u, size >> lang_octet_shift);
  const kam_vma addr =
      (d->output_section != nullptr ? d->output_section->vma : 0) + to_addr(d->output_offset);
  msg_map("0x%V %W %s 0x%v", addr, static_cast<kam_vma>(size), name, d->value);
  // A plain number is already shown as the value, so the expression is added just when it is
  // something more.
  if (d->exp != nullptr && d->exp->type.node_class != etree_value) {
    fputc(' ', map());
    exp_print_node_to(map(), d->exp);
  }
  fputc('\n', map());
  print_dot = addr + units;
}

void print_padding(lang_padding_statement_type* p) {
  fputs(" *fill*", map());
  // " *fill*" takes 7 columns, and these 9 bring the address to column 16.
  spaces(9);
  const kam_vma addr =
      (p->output_section != nullptr ? p->output_section->vma : 0) + to_addr(p->output_offset);
  msg_map("0x%V %W ", addr, to_addr(p->size));
  // Padding without a fill of its own shows the one in force at this point of the section, so
  // statements must be printed in order.
  print_fill_bytes(p->fill != nullptr ? p->fill : current_fill);
  fputc('\n', map());
  print_dot = addr + to_addr(p->size);
}

void print_reloc(lang_reloc_statement_type* r) {
  spaces(kNameColumn);
  const kam_vma addr =
      (r->output_section != nullptr ? r->output_section->vma : 0) + to_addr(r->output_offset);
  // Without a howto the relocation is shown with size 0 and no name, and the print position stays
  // at its address.
  const unsigned size = r->howto != nullptr ? r->howto->field_octets : 0;
  msg_map("0x%V %W RELOC %s ", addr, static_cast<kam_vma>(size),
          r->howto != nullptr && r->howto->display_name != nullptr ? r->howto->display_name : "");
  // The target is printed as symbol plus addend, or as section name plus addend when no symbol is
  // named.
  if (r->name != nullptr)
    fprintf(map(), "%s+", r->name);
  else
    fprintf(map(), "%s+", r->section != nullptr ? r->section->name : "");
  exp_print_node_to(map(), r->addend_exp);
  fputc('\n', map());
  print_dot = addr + to_addr(size);
}

}  // namespace

bool lang_map_collect_symbol(kam_link_hash_entry* h, void*) {
  // The walk is asked to go on in each case; entries that do not belong in the array are simply
  // passed over.
  if (!sym_defined(h)) return true;
  const asection* sec = h->def_section;
  // Symbols in sections without an owner, or in the output's own sections, have no input section
  // to be listed under.
  if (sec == nullptr || sec->owner == nullptr || sec->owner == link_info.output) return true;
  section_symbols.push_back({sec, h});
  section_symbols_sorted = false;
  return true;
}

bool lang_map_symbol(kam_link_hash_entry* h, asection* section) {
  // Callers may pass entries of other sections; those print nothing and still return true.
  if (!sym_defined(h) || h->def_section != section) return true;
  // Sixteen columns, the address, sixteen columns, the name.
  msg_map("                0x%V                %pT\n", symbol_address(h), h->root.string);
  return true;
}

namespace {

struct walk_print_state {
  asection* section;
};

// Used when memory is to be saved: the whole table is walked once for each placed input section,
// and the symbols come out in table order and not by value.
bool print_one_symbol(kam_link_hash_entry* h, void* data) {
  auto* st = static_cast<walk_print_state*>(data);
  if (sym_defined(h) && h->def_section == st->section) emul_call_symbol_print(h, st->section);
  return true;
}

// --print-map-locals: the local symbols that land in I between ADDR and
// the print position.  The output keeps every local of its inputs unless
// locals are stripped or discarded, so they are read from I's own file.
void print_locals(asection* i, kam_vma addr) {
  if (link_info.strip == kam_strip_all || link_info.discard == kam_discard_all) return;
  kam* f = i->owner;
  if (f == nullptr || !kam_link_fetch_symbol_table(f)) return;
  std::vector<std::pair<kam_vma, const char*>> locals;
  for (uint32_t k = 0; k < f->out_symbol_count; ++k) {
    const asymbol* sym = f->out_symbols[k];
    if (sym == nullptr || sym->section != i) continue;
    if ((sym->flags & KAM_SYM_LOCAL) == 0 ||
        (sym->flags & (KAM_SYM_SECTION_SYM | KAM_SYM_FILE)) != 0)
      continue;
    const char* name = sym->name;
    // Unnamed symbols and names that begin with '$' are left out, as are the local labels tested
    // next.
    if (name == nullptr || *name == '\0' || *name == '$') continue;
    if (kam_local_label_symbol_p(f, sym)) continue;
    const kam_vma v = sym->value + i->output_offset + i->output_section->vma;
    // Both ends are included, so a label exactly at the end of the section is listed. The caller
    // must already have moved print_dot past the section.
    if (v < addr || v > print_dot) continue;
    kam_link_hash_entry* h = kam_link_symbol_find(link_info.hash, name, false, false, true);
    // A local whose name also has an entry in the link table is skipped, unless that entry is
    // defined in a plugin's dummy file.
    if (h != nullptr && !(sym_defined(h) && h->def_section->owner != nullptr &&
                          (h->def_section->owner->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0))
      continue;
    locals.emplace_back(v, name);
  }
  // Symbols at the same address stay in the order of the file's symbol table.
  std::stable_sort(locals.begin(), locals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [v, name] : locals) {
    spaces(kNameColumn);
    msg_map("0x%V        (local) %s\n", v, name);
  }
}

}  // namespace

// Prints the section's line, an extra line when its size has changed, and then its symbols. Placed
// sections move print_dot; others are shown at the current position without moving it.
void lang_map_input_section(asection* i, bool is_discarded) {
  kam_size_type size = i->size;
  kam_vma addr;
  const bool placed = in_output(i);
  kam_size_type before = i->rawsize;
  if (placed) {
    addr = i->output_section->vma + to_addr(i->output_offset);
    // A member of a merged section whose contents went into the first
    // member (or a .stabstr whose strings went into the link's own) takes
    // no room in the output.
    if ((i->flags & KAM_SEC_EXCLUDE) != 0 && size != 0) {
      // For instance, a size of 0x40 with no earlier size recorded is shown as size 0, with 0x40
      // on the line for the size before relaxing.
      if (before == 0) before = size;
      size = 0;
    }
  } else {
    addr = print_dot;
    // A discarded section keeps its real size in the list. One that is unplaced but met among the
    // statements is shown as taking no room.
    if (!is_discarded) size = 0;
  }
  // " NAME", on a line of its own when it reaches the address column, the
  // address and the rest of the line.
  char line[256];
  const size_t name_len = strlen(i->name);
  size_t at = 0;
  // Besides the name, the line may need a blank, a newline, 16 columns, "0x", 16 digits and the
  // terminator, which is 37 characters. A name of 219 therefore fills the 256 exactly; a longer
  // one is written straight to the map and the buffer holds just the rest.
  if (name_len + 1 + kNameColumn + 20 <= sizeof line) {
    line[at++] = ' ';
    memcpy(line + at, i->name, name_len);
    at += name_len;
  } else {
    fputc(' ', map());
    fputs(i->name, map());
  }
  int len = 1 + static_cast<int>(name_len);
  // The leading blank counts, so here a name of 14 characters already wraps, one fewer than for
  // output sections.
  if (len >= kNameColumn - 1) {
    line[at++] = '\n';
    len = 0;
  }
  memset(line + at, ' ', static_cast<size_t>(kNameColumn - len));
  at += static_cast<size_t>(kNameColumn - len);
  line[at++] = '0';
  line[at++] = 'x';
  const size_t digits = msg_vma_hex(line + at, addr);
  at += digits;
  line[at] = '\0';
  msg_map("%s %W %pB\n", line, to_addr(size), i->owner);
  if (before != 0 && before != size) {
    // The 3 covers "0x" and the blank before the size, so the old size lines up under the new one.
    spaces(kNameColumn + 3 + static_cast<int>(digits));
    msg_map("%W (size before relaxing)\n", to_addr(before));
  }
  // An unplaced section has no final addresses, so its symbols are not printed.
  if (!placed) return;
  if (link_info.reduce_memory) {
    walk_print_state st{i};
    kam_link_walk_symbols(link_info.hash, print_one_symbol, &st);
  } else {
    const auto [first, last] = symbols_of(i);
    for (const section_symbol* e = first; e != last; ++e) emul_call_symbol_print(e->h, i);
  }
  const kam_vma end = addr + to_addr(size);
  // The position moves forward only, so a section that ends below it, or an empty one, does not
  // pull it back.
  if (end > print_dot) print_dot = end;
  // This comes last because print_locals takes print_dot as its upper bound.
  if (link_config.print_map_locals) print_locals(i, addr);
}

// Writes one statement in script form. Groups, wildcards, output sections and the constructor list
// come back here for their own statements, with OS passed down as the context in which assignments
// are evaluated.
void lang_map_statement(lang_statement_union_type* s, lang_output_section_statement_type* os) {
  switch (s->header.kind) {
    case STMT_SECTION_ADDRESS:
      fprintf(map(), "Address of section %s set to ", s->address_statement.section_name);
      exp_print_node_to(map(), s->address_statement.address);
      fputc('\n', map());
      break;
    case STMT_ASSIGNMENT:
      print_assignment(&s->assignment_statement, os);
      break;
    case STMT_DATA:
      print_data(&s->data_statement);
      break;
    case STMT_FILL: {
      fputs(" FILL mask 0x", map());
      const fill_type* f = s->fill_statement.fill;
      if (f != nullptr)
        for (uint64_t k = 0; k < f->size; ++k) fprintf(map(), "%02x", f->data[k]);
      fputc('\n', map());
      // Later padding in the same output section is shown with this fill.
      current_fill = f;
      break;
    }
    case STMT_GROUP:
      fputs("START GROUP\n", map());
      for (lang_statement_union_type* c = s->group_statement.children.head; c != nullptr;
           c = c->header.next)
        lang_map_statement(c, os);
      fputs("END GROUP\n", map());
      break;
    case STMT_INPUT_SECTION:
      // A section already in the discarded list is not printed a second time here.
      if (listed_discarded.count(s->input_section.section) == 0)
        lang_map_input_section(s->input_section.section, false);
      break;
    case STMT_INPUT_FILE:
      if (s->input_statement.filename != nullptr)
        fprintf(map(), "LOAD %s\n", s->input_statement.filename);
      break;
    case STMT_INSERT:
      fprintf(map(), "INSERT %s %s\n", s->insert_statement.is_before ? "BEFORE" : "AFTER",
              s->insert_statement.where);
      break;
    case STMT_OUTPUT_SECTION:
      print_output_section(&s->output_section_statement);
      break;
    case STMT_OUTPUT_FILE:
      fprintf(map(), "OUTPUT(%s", s->output_statement.name);
      // The name of the image writer's target is preferred; without one, the output file's target
      // is used if it is known.
      if (image_output_target() != nullptr)
        fprintf(map(), " %s", image_output_target()->name);
      else if (link_info.output != nullptr && link_info.output->target != nullptr)
        fprintf(map(), " %s", link_info.output->target->name);
      fputs(")\n", map());
      break;
    case STMT_PADDING:
      print_padding(&s->padding_statement);
      break;
    case STMT_RELOC:
      print_reloc(&s->reloc_statement);
      break;
    case STMT_TARGET:
      fprintf(map(), "TARGET(%s)\n", s->target_statement.target);
      break;
    case STMT_WILD:
      print_wild(&s->wild_statement, os);
      break;
    case STMT_CONSTRUCTORS:
      // The statements come from the one shared constructor list, not from this statement, and an
      // empty list leaves no trace in the map.
      if (constructor_list.head != nullptr) {
        fputs(lang_constructors_sorted ? " SORT (CONSTRUCTORS)\n" : " CONSTRUCTORS\n", map());
        for (lang_statement_union_type* c = constructor_list.head; c != nullptr;
             c = c->header.next)
          lang_map_statement(c, os);
      }
      break;
    case STMT_OBJECT_SYMBOLS:
      fputs(" CREATE_OBJECT_SYMBOLS\n", map());
      break;
    default:
      // The number goes into the map before the internal error is raised, so that it records which
      // kind was met.
      fprintf(map(), "Fail with %d\n", static_cast<int>(s->header.kind));
      LANG_INTERNAL_ERROR();
  }
}

// Writes the parts in a fixed order: discarded sections, regions, then the statement tree. The
// discarded list has to come first, since the tree leaves out what it recorded.
void lang_map_file_emit() {
  if (map() == nullptr) return;
  remap_print();

  if (link_config.print_map_discarded) {
    bool any = false;
    for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
      kam* abfd = f->the_kam;
      if (abfd == nullptr || f->flags.symbols_only) continue;
      // Sections of shared libraries and of files the linker made itself are not counted as
      // discarded input.
      if ((abfd->file_flags & (KAM_FILE_LINKER_CREATED | KAM_FILE_DYNAMIC)) != 0) continue;
      for (asection* s = abfd->sections; s != nullptr; s = s->next) {
        if (in_output(s)) continue;
        if ((s->flags & (KAM_SEC_LINKER_CREATED | KAM_SEC_KEEP)) != 0) continue;
        // The heading waits for the first discarded section, so that the message for none can take
        // its place.
        if (!any) fputs("\nDiscarded input sections\n\n", map());
        any = true;
        lang_map_input_section(s, true);
        listed_discarded.insert(s);
      }
    }
    if (!any) fputs("\nThere are no discarded input sections\n", map());
  }

  fputs("\nMemory Configuration\n\n", map());
  fprintf(map(), "%-16s %-18s %-18s %s\n", "Name", "Origin", "Length", "Attributes");
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    fprintf(map(), "%-16s", r->name_list.name);
    fprintf(map(), " 0x%-16s", hex_vma(r->origin).c_str());
    const bool has_attrs = r->flags != 0 || r->not_flags != 0;
    // A negative width pads on the right: 17 columns put the attributes under their heading, and a
    // width of 0 leaves no trailing blanks when there are none.
    fprintf(map(), " 0x%*s", has_attrs ? -17 : 0, hex_vma(r->length).c_str());
    static const struct {
      flagword flag;
      char letter;
    } letters[] = {{KAM_SEC_ALLOC, 'a'},
                   {KAM_SEC_CODE, 'x'},
                   {KAM_SEC_READONLY, 'r'},
                   {KAM_SEC_DATA, 'w'},
                   {KAM_SEC_LOAD, 'l'}};
    // Wanted attributes come first and refused ones after '!', so allocated code that must not be
    // read-only prints as "ax!r".
    for (const auto& l : letters)
      if ((r->flags & l.flag) != 0) fputc(l.letter, map());
    if (r->not_flags != 0) {
      fputc('!', map());
      for (const auto& l : letters)
        if ((r->not_flags & l.flag) != 0) fputc(l.letter, map());
    }
    fputc('\n', map());
  }

  fputs("\nLinker script and memory map\n\n", map());
  section_symbols.clear();
  // An empty array is trivially sorted; the first symbol collected clears the flag.
  section_symbols_sorted = true;
  if (!link_info.reduce_memory && link_info.hash != nullptr)
    kam_link_walk_symbols(link_info.hash, lang_map_collect_symbol, nullptr);
  // print_assignment folds expressions again, so the final phase must be set before the tree is
  // walked.
  exp_state.phase = lang_final_phase;
  print_dot = 0;
  for (lang_statement_union_type* s = statement_list.head; s != nullptr; s = s->header.next)
    lang_map_statement(s, abs_output_section);
  emul_call_map_extra_text(link_info.output, &link_info, map());
  // Both collections hold pointers to sections, and a second report must start with neither.
  section_symbols.clear();
  listed_discarded.clear();
}

void lang_map_as_needed_emit() {
  msg_as_needed_entry* e = msg_as_needed_list();
  if (map() == nullptr || e == nullptr) return;
  fputs("\nAs-needed library included to satisfy reference by file (symbol)\n\n", map());
  for (; e != nullptr; e = e->next) {
    fputs(e->library, map());
    int len = static_cast<int>(strlen(e->library));
    // A library name of up to 28 characters leaves at least two blanks before column 30; longer
    // ones get a line of their own.
    if (len >= 29) {
      fputc('\n', map());
      len = 0;
    }
    spaces(30 - len);
    if (e->referencing_input != nullptr) msg_map("%pB ", e->referencing_input);
    msg_map("(%pT)\n", e->symbol);
  }
}

void lang_size_with_unit_print(uint64_t size) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // Zero is divisible by each unit, so without this test it would print as 0 GB. The extra leading
  // blank makes up for the one-letter unit and keeps the columns aligned.
  if (size == 0)
    printf(" %10" PRIu64 " B", size);
  else if (size % kGiB == 0)
    printf("%10" PRIu64 " GB", size / kGiB);
  else if (size % kMiB == 0)
    printf("%10" PRIu64 " MB", size / kMiB);
  else if (size % kKiB == 0)
    printf("%10" PRIu64 " KB", size / kKiB);
  else
    printf(" %10" PRIu64 " B", size);
}

void lang_region_usage_report() {
  // The region that takes what no MEMORY region does is left out, wherever
  // the list holds it; every region the script declared is reported.
  const lang_region_record* fallback = lang_region_find("*default*");
  printf("Memory region         Used Size  Region Size  %%age Used\n");
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    if (r == fallback) continue;
    // Usage is how far the region's position has advanced from its origin. With 16 KB used of 64
    // KB, the line ends in 25.00%.
    const uint64_t used = r->current - r->origin;
    printf("%16s: ", r->name_list.name);
    lang_size_with_unit_print(used);
    lang_size_with_unit_print(r->length);
    // A region of length zero gets no percentage, which avoids a division by zero.
    if (r->length != 0) {
      const double percent = static_cast<double>(used) * 100.0 / static_cast<double>(r->length);
      printf("    %6.2f%%", percent);
    }
    printf("\n");
  }
}

void lang_map_reset_for_tests() {
  // The sorted flag is not reset here because lang_map_file_emit sets it before it collects
  // symbols.
  print_dot = 0;
  current_fill = nullptr;
  section_symbols.clear();
  listed_discarded.clear();
}
