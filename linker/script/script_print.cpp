/*
 * Writes the linker state that a script describes back out as linker-script text on an open FILE.
 * lang_script_print is the entry point: it writes file-level commands first, then MEMORY, PHDRS,
 * the statement tree and VERSION, all taken from global lists such as statement_list and
 * lang_region_list, which must be filled before the call. The tree is walked by print_list, which
 * hands output sections and overlays to printers that call print_list again for their bodies.
 * Expressions go through print_exp. Several singly linked chains are first copied into a vector
 * and written back to front, so their text order is the opposite of chain order.
 */
#include "linker/script/script_print.h"

#include <cstring>
#include <vector>

#include "linker/exptree.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/lang_version.h"
#include "linker/script/tokens.h"
#include "linker/settings.h"
#include "objfile/section.h"

namespace {

void indent(FILE* f, int n) {
  for (int i = 0; i < n; ++i) fputs("  ", f);
}

void quoted(FILE* f, const char* s) { fprintf(f, "\"%s\"", s); }

// Writes two hex digits per byte in stored order, so leading zeros survive and the digit count
// still shows the fill's length: bytes 01 0a come out as 0x010a.
void print_fill(FILE* f, const fill_type* fill) {
  fputs("0x", f);
  for (uint64_t i = 0; i < fill->size; ++i) fprintf(f, "%02x", fill->data[i]);
}

void print_exp(FILE* f, const exp_tree_node* e) { exp_print_script_form(f, e); }

// Writes one assignment-like node and its newline; the caller has already indented. Node classes
// without a case of their own are written as a bare expression followed by a semicolon.
void print_assignment(FILE* f, const exp_tree_node* e) {
  switch (e->type.node_class) {
    case etree_assign:
      if (e->assign.hidden) {
        fprintf(f, "HIDDEN(%s = ", e->assign.dst);
        print_exp(f, e->assign.src);
        fputs(");", f);
      } else {
        fprintf(f, "%s = ", e->assign.dst);
        print_exp(f, e->assign.src);
        fputc(';', f);
      }
      break;
    // Both provide classes get the same text, so a node in the etree_provided class still prints
    // as PROVIDE and not as a plain assignment.
    case etree_provide:
    case etree_provided:
      fprintf(f, "%s(%s = ", e->assign.hidden ? "PROVIDE_HIDDEN" : "PROVIDE", e->assign.dst);
      print_exp(f, e->assign.src);
      fputs(");", f);
      break;
    case etree_assert:
      fputs("ASSERT(", f);
      print_exp(f, e->assert_s.child);
      fputs(", ", f);
      quoted(f, e->assert_s.message);
      fputs(");", f);
      break;
    default:
      print_exp(f, e);
      fputc(';', f);
  }
  fputc('\n', f);
}

// Covers just the single sort orders. The combined orders and sort_none yield nullptr, which must
// not reach a %s, so print_pattern deals with those values before it calls here.
const char* sort_word(uint32_t s) {
  switch (s) {
    case sort_by_name: return "SORT_BY_NAME";
    case sort_by_alignment: return "SORT_BY_ALIGNMENT";
    case sort_by_none: return "SORT_NONE";
    case sort_by_init_priority: return "SORT_BY_INIT_PRIORITY";
    default: return nullptr;
  }
}

// Writes an optional EXCLUDE_FILE list and then the name it applies to, with "*" for a null name.
// Used for file names and section patterns alike. A chain a.o, b.o with name .text gives
// "EXCLUDE_FILE(b.o a.o) .text".
void print_excluded(FILE* f, const lang_name_list* ex, const char* name) {
  if (ex != nullptr) {
    std::vector<const char*> names;
    for (const lang_name_list* n = ex; n != nullptr; n = n->next) names.push_back(n->name);
    fputs("EXCLUDE_FILE(", f);
    // The index runs down to 0, so the entry at index 0 is the last one written and gets no
    // trailing space.
    for (size_t i = names.size(); i-- > 0;) fprintf(f, "%s%s", names[i], i != 0 ? " " : "");
    fputs(") ", f);
  }
  fputs(name != nullptr ? name : "*", f);
}

// Writes one section pattern inside its sort wrappers. Where REVERSE goes depends on the order:
// outside the sort word for the two orders tested first, innermost for the rest. A reversed name
// sort gives "REVERSE(SORT_BY_NAME(.text))", a reversed alignment sort
// "SORT_BY_ALIGNMENT(REVERSE(.text))".
void print_pattern(FILE* f, const lang_section_pattern_type* p) {
  uint32_t s = p->sorted;
  if (p->reversed && (s == sort_by_name || s == sort_by_init_priority)) {
    fprintf(f, "REVERSE(%s(", sort_word(s));
    print_excluded(f, p->exclude_name_list, p->name);
    fputs("))", f);
    return;
  }
  // Counts the parentheses still open, so that one loop at the end can close them. A reversed
  // sort_by_name_alignment opens two in the switch and one for REVERSE, hence three closes. A new
  // case must set this to match the text it writes.
  int closes = 0;
  switch (s) {
    case sort_by_name_alignment: fputs("SORT_BY_NAME(SORT_BY_ALIGNMENT(", f); closes = 2; break;
    case sort_by_alignment_name: fputs("SORT_BY_ALIGNMENT(SORT_BY_NAME(", f); closes = 2; break;
    case sort_none: break;
    default: fprintf(f, "%s(", sort_word(s)); closes = 1; break;
  }
  if (p->reversed) {
    fputs("REVERSE(", f);
    ++closes;
  }
  print_excluded(f, p->exclude_name_list, p->name);
  for (int i = 0; i < closes; ++i) fputc(')', f);
}

// Writes an input section description in the order KEEP, flag filter, file pattern, section
// patterns. The exclusion list of the statement belongs to the file name and stays outside the
// section parentheses; exclusions of a single pattern are written inside them by print_pattern.
void print_wild(FILE* f, const lang_wild_statement_type* w) {
  // This parenthesis encloses the whole description and is closed after the section list, under
  // the same test.
  if (w->keep_sections) fputs("KEEP(", f);
  if (w->section_flag_list != nullptr) {
    std::vector<const lang_section_flag_filter*> flags;
    for (const lang_section_flag_filter* s = w->section_flag_list->list; s != nullptr;
         s = s->next)
      flags.push_back(s);
    fputs("INPUT_SECTION_FLAGS(", f);
    // Filters are joined with " & ", and a flag that must be clear gets a "!" in front. A chain of
    // SHF_WRITE (must be clear), then SHF_ALLOC, gives "SHF_ALLOC & !SHF_WRITE".
    for (size_t i = flags.size(); i-- > 0;)
      fprintf(f, "%s%s%s", flags[i]->must_be_clear ? "!" : "", flags[i]->name,
              i != 0 ? " & " : "");
    fputs(") ", f);
  }
  const char* name = w->filename != nullptr ? w->filename : "*";
  // The reversed flag is tested first and brings its own SORT_BY_NAME, so the result is the same
  // whether or not filenames_sorted is set too.
  if (w->filenames_reversed) {
    fputs("REVERSE(SORT_BY_NAME(", f);
    print_excluded(f, w->exclude_name_list, name);
    fputs("))", f);
  } else if (w->filenames_sorted) {
    fputs("SORT_BY_NAME(", f);
    print_excluded(f, w->exclude_name_list, name);
    fputc(')', f);
  } else {
    print_excluded(f, w->exclude_name_list, name);
  }
  // With no section patterns the file pattern stands alone, without an empty pair of parentheses.
  if (w->section_list != nullptr) {
    fputc('(', f);
    for (const lang_section_pattern_type* p = w->section_list; p != nullptr; p = p->next) {
      print_pattern(f, p);
      if (p->next != nullptr) fputc(' ', f);
    }
    fputc(')', f);
  }
  if (w->keep_sections) fputc(')', f);
  fputc('\n', f);
}

// Maps the token code kept in a data statement to its keyword. Any code other than the four listed
// is written as BYTE.
const char* data_word(int type) {
  switch (type) {
    case QUAD: return "QUAD";
    case SQUAD: return "SQUAD";
    case LONG: return "LONG";
    case SHORT: return "SHORT";
    default: return "BYTE";
  }
}

// Declared early because print_output_section and print_overlay call it for section bodies, while
// its definition below calls them.
void print_list(FILE* f, lang_statement_union_type* s, int depth, bool top);

// Each name brings its own " :" prefix, so an empty list writes nothing. A chain data, text gives
// " :text :data".
void print_phdr_names(FILE* f, const lang_output_section_phdr_list* p) {
  std::vector<const char*> names;
  for (; p != nullptr; p = p->next) names.push_back(p->name);
  for (size_t i = names.size(); i-- > 0;) fprintf(f, " :%s", names[i]);
}

// Passes null through, so callers can test the result. The first entry of name_list is the
// region's own name; the entries after it are the aliases that print_memory writes.
const char* region_name(const lang_region_record* r) {
  return r != nullptr ? r->name_list.name : nullptr;
}

// Writes what follows a section's closing brace: regions, program headers, fill and newline. For
// an overlay member the regions are left out, because print_overlay writes them once after the
// brace of the whole overlay.
void print_section_tail(FILE* f, const lang_output_section_statement_type* os, bool overlay) {
  if (!overlay) {
    const char* r = region_name(os->region);
    // ">region" is dropped for the default region and when the load region is the same record.
    // With both set to ram the tail is just " AT>ram".
    if (r != nullptr && strcmp(r, "*default*") != 0 &&
        !(os->lma_region != nullptr && os->region == os->lma_region))
      fprintf(f, " >%s", r);
    if (os->lma_region != nullptr) fprintf(f, " AT>%s", region_name(os->lma_region));
  }
  print_phdr_names(f, os->phdrs);
  if (os->fill != nullptr) {
    fputs(" =", f);
    print_fill(f, os->fill);
  }
  fputc('\n', f);
}

// Writes the parenthesised section type that stands before the colon. Kinds not listed, the
// overlay kinds among them, write nothing. sectype_value is read just for the two kinds that carry
// a TYPE expression.
void print_type(FILE* f, const lang_output_section_statement_type* os) {
  switch (os->sectype) {
    case noload_section: fputs(" (NOLOAD)", f); break;
    case noalloc_section: fputs(" (INFO)", f); break;
    case readonly_section: fputs(" (READONLY)", f); break;
    case type_section:
      fputs(" (TYPE = ", f);
      print_exp(f, os->sectype_value);
      fputc(')', f);
      break;
    case typed_readonly_section:
      fputs(" (READONLY (TYPE = ", f);
      print_exp(f, os->sectype_value);
      fputs("))", f);
      break;
    default: break;
  }
}

// Writes a complete ordinary output section. The order of the pieces is the script grammar's:
// address and type come before the colon, AT, the alignments and the constraint after it.
void print_output_section(FILE* f, const lang_output_section_statement_type* os, int depth) {
  indent(f, depth);
  fputs(os->name, f);
  if (os->addr_tree != nullptr) {
    fputc(' ', f);
    print_exp(f, os->addr_tree);
  }
  print_type(f, os);
  fputs(" :", f);
  if (os->load_base != nullptr) {
    fputs(" AT(", f);
    print_exp(f, os->load_base);
    fputc(')', f);
  }
  if (os->section_alignment != nullptr) {
    fputs(" ALIGN(", f);
    print_exp(f, os->section_alignment);
    fputc(')', f);
  }
  if (os->align_lma_with_input) fputs(" ALIGN_WITH_INPUT", f);
  if (os->subsection_alignment != nullptr) {
    fputs(" SUBALIGN(", f);
    print_exp(f, os->subsection_alignment);
    fputc(')', f);
  }
  switch (os->constraint) {
    case ONLY_IF_RO: fputs(" ONLY_IF_RO", f); break;
    case ONLY_IF_RW: fputs(" ONLY_IF_RW", f); break;
    case SPECIAL: fputs(" SPECIAL", f); break;
    default: break;
  }
  fputs("\n", f);
  indent(f, depth);
  fputs("{\n", f);
  // The body is printed with top false, so assignments inside a section never open or close a
  // SECTIONS block.
  print_list(f, os->children.head, depth + 1, false);
  indent(f, depth);
  fputc('}', f);
  print_section_tail(f, os, false);
}

// Recognises the load-address symbols that the linker provides for overlay members. Printing them
// beside the OVERLAY command that implies them would state them twice, so print_overlay skips
// them. The match rests on the node class and the name prefix.
bool is_overlay_provide(const lang_statement_union_type* s) {
  if (s->header.kind != STMT_ASSIGNMENT) return false;
  const exp_tree_node* e = s->assignment_statement.exp;
  if (e->type.node_class != etree_provide && e->type.node_class != etree_provided) return false;
  // 13 and 12 are the lengths of the two prefixes, so __load_start_text matches whatever follows
  // the prefix. Change a prefix and its count together.
  return strncmp(e->assign.dst, "__load_start_", 13) == 0 ||
         strncmp(e->assign.dst, "__load_stop_", 12) == 0;
}

// Looks for a ban whose first name is this overlay's first section; NOCROSSREFS_TO bans do not
// count. overlay_ban is the counterpart that keeps such a ban out of the separate command list.
bool overlay_has_nocrossrefs(const lang_output_section_statement_type* first) {
  for (const lang_nocrossref_type* n = lang_nocrossref_list; n != nullptr; n = n->next)
    if (!n->only_first && n->names != nullptr && strcmp(n->names->name, first->name) == 0)
      return true;
  return false;
}

// An OVERLAY from its first section; returns the statement after it.
lang_statement_union_type* print_overlay(FILE* f, lang_statement_union_type* s, int depth) {
  // The overlay's header attributes (address, AT, SUBALIGN, NOCROSSREFS) are taken from its first
  // section, while the regions after the closing brace are taken from the last one.
  const lang_output_section_statement_type* first = &s->output_section_statement;
  indent(f, depth);
  fputs("OVERLAY", f);
  if (first->addr_tree != nullptr) {
    fputc(' ', f);
    print_exp(f, first->addr_tree);
  }
  fputs(" :", f);
  if (overlay_has_nocrossrefs(first)) fputs(" NOCROSSREFS", f);
  if (first->load_base != nullptr) {
    fputs(" AT(", f);
    print_exp(f, first->load_base);
    fputc(')', f);
  }
  if (first->subsection_alignment != nullptr) {
    fputs(" SUBALIGN(", f);
    print_exp(f, first->subsection_alignment);
    fputc(')', f);
  }
  fputs("\n", f);
  indent(f, depth);
  fputs("{\n", f);
  const lang_output_section_statement_type* last = first;
  // Consumes the run of statements that make up the overlay. Skipped symbols may stand between
  // members or after the last. The run ends at the end of the list, at another kind of statement,
  // or at a section that is not an overlay_section, which includes the first section of a
  // following overlay. s is then still unprinted and is returned for the caller to handle.
  for (; s != nullptr; s = s->header.next) {
    if (is_overlay_provide(s)) continue;
    if (s->header.kind != STMT_OUTPUT_SECTION) break;
    const lang_output_section_statement_type* os = &s->output_section_statement;
    if (os != first && os->sectype != overlay_section) break;
    indent(f, depth + 1);
    fprintf(f, "%s\n", os->name);
    indent(f, depth + 1);
    fputs("{\n", f);
    print_list(f, os->children.head, depth + 2, false);
    indent(f, depth + 1);
    fputc('}', f);
    print_section_tail(f, os, true);
    last = os;
  }
  indent(f, depth);
  fputc('}', f);
  // Same rule as in print_section_tail: no default region, and no ">region" when it equals the
  // load region.
  const char* r = region_name(last->region);
  if (r != nullptr && strcmp(r, "*default*") != 0 && last->region != last->lma_region)
    fprintf(f, " >%s", r);
  if (last->lma_region != nullptr) fprintf(f, " AT>%s", region_name(last->lma_region));
  fputc('\n', f);
  return s;
}

// Writes one input file as its own INPUT command. Nameless entries are skipped, and so is
// first_file, which lang_script_print handles through STARTUP. An as-needed library m gives
// "INPUT(AS_NEEDED(-lm))".
void print_input(FILE* f, const lang_input_statement_type* in, int depth) {
  if (in->filename == nullptr || in == first_file) return;
  indent(f, depth);
  fputs("INPUT(", f);
  if (in->flags.as_needed) fputs("AS_NEEDED(", f);
  if (in->flags.library_search)
    fprintf(f, "-l%s", in->filename);
  else
    quoted(f, in->filename);
  if (in->flags.as_needed) fputc(')', f);
  fputs(")\n", f);
}

// Prints a statement chain in order. With top set it also wraps runs of output sections in
// SECTIONS blocks, opening and closing them as the statement kinds change; nested calls pass false
// and get the statements alone.
void print_list(FILE* f, lang_statement_union_type* s, int depth, bool top) {
  bool in_sections = false;
  while (s != nullptr) {
    uint32_t kind = s->header.kind;
    // The absolute section is skipped before the block logic below, so it cannot open a SECTIONS
    // block by itself.
    if (kind == STMT_OUTPUT_SECTION && &s->output_section_statement == abs_output_section) {
      s = s->header.next;
      continue;
    }
    if (top) {
      // An assignment stays in a block that is already open but does not open one. The sequence
      // assignment, section, assignment, INPUT, section gives a bare assignment, a block with the
      // section and second assignment, the INPUT, and then a second block.
      bool sectionish = kind == STMT_OUTPUT_SECTION || (in_sections && kind == STMT_ASSIGNMENT);
      if (sectionish && !in_sections) {
        fputs("SECTIONS\n{\n", f);
        in_sections = true;
        ++depth;
      } else if (!sectionish && in_sections) {
        fputs("}\n", f);
        in_sections = false;
        --depth;
      }
    }
    switch (kind) {
      case STMT_ASSIGNMENT:
        indent(f, depth);
        print_assignment(f, s->assignment_statement.exp);
        break;
      case STMT_DATA:
        indent(f, depth);
        fprintf(f, "%s(", data_word(s->data_statement.type));
        print_exp(f, s->data_statement.exp);
        fputs(")\n", f);
        break;
      case STMT_FILL:
        indent(f, depth);
        fputs("FILL(", f);
        print_fill(f, s->fill_statement.fill);
        fputs(")\n", f);
        break;
      case STMT_CONSTRUCTORS:
        indent(f, depth);
        fputs(lang_constructors_sorted ? "SORT(CONSTRUCTORS)\n" : "CONSTRUCTORS\n", f);
        break;
      case STMT_OBJECT_SYMBOLS:
        indent(f, depth);
        fputs("CREATE_OBJECT_SYMBOLS\n", f);
        break;
      case STMT_WILD:
        indent(f, depth);
        print_wild(f, &s->wild_statement);
        break;
      case STMT_OUTPUT_SECTION:
        if (s->output_section_statement.sectype == first_overlay_section) {
          // print_overlay has already moved past all the members, so the loop continues without
          // the usual step to the next statement; taking that step would lose one.
          s = print_overlay(f, s, depth);
          continue;
        }
        print_output_section(f, &s->output_section_statement, depth);
        break;
      case STMT_INSERT:
        // INSERT does not count as a section statement, so at top level an open SECTIONS block has
        // been closed by now and the command follows it, as the script syntax wants.
        fprintf(f, "INSERT %s %s\n", s->insert_statement.is_before ? "BEFORE" : "AFTER",
                s->insert_statement.where);
        break;
      case STMT_TARGET:
        fprintf(f, "TARGET(%s)\n", s->target_statement.target);
        break;
      case STMT_INPUT_FILE:
        print_input(f, &s->input_statement, depth);
        break;
      case STMT_GROUP: {
        indent(f, depth);
        fputs("GROUP(", f);
        // Members are written in chain order inside one GROUP, each followed by a space, so
        // libraries c and gcc give "GROUP(-lc -lgcc )". Children that are not input files are
        // passed over.
        for (lang_statement_union_type* c = s->group_statement.children.head; c != nullptr;
             c = c->header.next) {
          if (c->header.kind != STMT_INPUT_FILE) continue;
          const lang_input_statement_type* in = &c->input_statement;
          if (in->flags.as_needed) fputs("AS_NEEDED(", f);
          if (in->flags.library_search)
            fprintf(f, "-l%s", in->filename);
          else
            quoted(f, in->filename);
          if (in->flags.as_needed) fputc(')', f);
          fputc(' ', f);
        }
        fputs(")\n", f);
        break;
      }
      default:
        break;
    }
    s = s->header.next;
  }
  // Closes a block that was still open when the chain ended.
  if (in_sections) fputs("}\n", f);
}

// Writes one attribute letter for each listed flag that is set; other bits leave no trace.
// print_memory calls it once for the wanted flags and once for the excluded ones.
void print_region_flags(FILE* f, flagword flags) {
  if (flags & KAM_SEC_ALLOC) fputc('a', f);
  if (flags & KAM_SEC_LOAD) fputc('l', f);
  if (flags & KAM_SEC_READONLY) fputc('r', f);
  if (flags & KAM_SEC_DATA) fputc('w', f);
  if (flags & KAM_SEC_CODE) fputc('x', f);
}

// Looks through the regions once before writing, so that a link with nothing but the default
// region gets no empty MEMORY block.
void print_memory(FILE* f) {
  bool any = false;
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next)
    if (strcmp(r->name_list.name, "*default*") != 0) any = true;
  if (!any) return;
  fputs("MEMORY\n{\n", f);
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    if (strcmp(r->name_list.name, "*default*") == 0) continue;
    fprintf(f, "  %s", r->name_list.name);
    // Excluded flags follow a single "!". Alloc and code wanted with data excluded gives "
    // (ax!w)".
    if (r->flags != 0 || r->not_flags != 0) {
      fputs(" (", f);
      print_region_flags(f, r->flags);
      if (r->not_flags != 0) {
        fputc('!', f);
        print_region_flags(f, r->not_flags);
      }
      fputc(')', f);
    }
    fputs(" : ORIGIN = ", f);
    print_exp(f, r->origin_exp);
    fputs(", LENGTH = ", f);
    print_exp(f, r->length_exp);
    fputc('\n', f);
  }
  fputs("}\n", f);
  // Aliases are separate commands that refer to a region by its own name, so they come after the
  // block that defines the regions.
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    std::vector<const char*> aliases;
    for (lang_name_list* n = r->name_list.next; n != nullptr; n = n->next)
      aliases.push_back(n->name);
    for (size_t i = aliases.size(); i-- > 0;)
      fprintf(f, "REGION_ALIAS(\"%s\", %s)\n", aliases[i], r->name_list.name);
  }
}

void print_phdrs(FILE* f) {
  if (lang_phdr_list == nullptr) return;
  fputs("PHDRS\n{\n", f);
  for (lang_phdr_type* p = lang_phdr_list; p != nullptr; p = p->next) {
    // The segment type is written as a hex number, not as a PT_ name: type 1 appears as 0x1.
    fprintf(f, "  %s 0x%llx", p->name, static_cast<unsigned long long>(p->type));
    if (p->filehdr) fputs(" FILEHDR", f);
    if (p->phdrs) fputs(" PHDRS", f);
    if (p->at != nullptr) {
      fputs(" AT(", f);
      print_exp(f, p->at);
      fputc(')', f);
    }
    if (p->flags != nullptr) {
      fputs(" FLAGS(", f);
      print_exp(f, p->flags);
      fputc(')', f);
    }
    fputs(";\n", f);
  }
  fputs("}\n", f);
}

// Writes the patterns of one global or local list. A literal pattern is quoted, which in a version
// script means an exact name, so its wildcard characters do not act as a glob.
void print_patterns(FILE* f, symbol_version_pattern* list) {
  std::vector<symbol_version_pattern*> v;
  for (symbol_version_pattern* p = list; p != nullptr; p = p->next) v.push_back(p);
  for (size_t i = v.size(); i-- > 0;) {
    symbol_version_pattern* p = v[i];
    // The mask is compared for equality, so a pattern gets an extern wrapper just when its mask is
    // exactly C++ or Java. Each such pattern has a wrapper of its own, as in: extern "C++" { foo*;
    // };
    const char* lang = p->mask == lang_version_cplus ? "C++"
                       : p->mask == lang_version_java ? "Java"
                                                      : nullptr;
    fputs("    ", f);
    if (lang != nullptr) fprintf(f, "extern \"%s\" { ", lang);
    if (p->literal)
      quoted(f, p->text);
    else
      fputs(p->text, f);
    fputs(lang != nullptr ? "; };\n" : ";\n", f);
  }
}

void print_versions(FILE* f) {
  if (link_info.version_info == nullptr) return;
  fputs("VERSION\n{\n", f);
  for (symbol_version_node* n = link_info.version_info; n != nullptr; n = n->next) {
    // The cast depends on each node in version_info really being a lang_version_node that starts
    // with its symbol_version_node. Changing that layout or adding plain nodes to the list would
    // break the reads of name and deps.
    auto* v = reinterpret_cast<lang_version_node*>(n);
    fprintf(f, "  %s{\n", *v->name != '\0' ? v->name : "");
    if (n->globals != nullptr) {
      fputs("   global:\n", f);
      print_patterns(f, n->globals);
    }
    if (n->locals != nullptr) {
      fputs("   local:\n", f);
      print_patterns(f, n->locals);
    }
    fputs("  }", f);
    std::vector<const char*> deps;
    // Dependencies that have no version node attached are left out. The others follow the closing
    // brace, before the semicolon.
    for (lang_version_dep* d = v->deps; d != nullptr; d = d->next)
      if (d->version_needed != nullptr) deps.push_back(d->version_needed->name);
    for (size_t i = deps.size(); i-- > 0;) fprintf(f, " %s", deps[i]);
    fputs(";\n", f);
  }
  fputs("}\n", f);
}

// A ban an OVERLAY with NOCROSSREFS made (printed with the overlay).
bool overlay_ban(const lang_nocrossref_type* n) {
  if (n->only_first || n->names == nullptr) return false;
  // The lookup goes by the ban's first name, the same name that overlay_has_nocrossrefs compares.
  // The ban counts as the overlay's when that section opens an overlay.
  lang_output_section_statement_type* os = lang_out_stmt_find(n->names->name, 0, LANG_OS_LOOKUP);
  return os != nullptr && os->sectype == first_overlay_section;
}

}  // namespace

void lang_script_print(FILE* f) {
  if (first_file != nullptr && first_file->flags.real_file && first_file->filename != nullptr)
    fprintf(f, "STARTUP(%s)\n", first_file->filename);
  // An entry symbol given on the command line is not written as an ENTRY command.
  if (entry_symbol_name != nullptr && !entry_from_cmdline)
    fprintf(f, "ENTRY(%s)\n", entry_symbol_name);
  if (output_filename_set) fprintf(f, "OUTPUT(%s)\n", output_filename);
  if (lang_output_target != nullptr) fprintf(f, "OUTPUT_FORMAT(%s)\n", lang_output_target);
  for (search_dir_type* d = search_dir_list; d != nullptr; d = d->next)
    fprintf(f, "SEARCH_DIR(%s)\n", d->name);
  if (link_args.force_common_definition) fputs("FORCE_COMMON_ALLOCATION\n", f);
  if (link_args.force_group_allocation) fputs("FORCE_GROUP_ALLOCATION\n", f);
  if (link_info.inhibit_common_definition) fputs("INHIBIT_COMMON_ALLOCATION\n", f);
  if (link_config.sane_expr) fputs("VK_FEATURE(SANE_EXPR)\n", f);
  std::vector<const char*> externs;
  for (lang_undef_name* u = lang_undef_list; u != nullptr; u = u->next) externs.push_back(u->name);
  for (size_t i = externs.size(); i-- > 0;) fprintf(f, "EXTERN(%s)\n", externs[i]);
  std::vector<const lang_nocrossref_type*> bans;
  for (const lang_nocrossref_type* n = lang_nocrossref_list; n != nullptr; n = n->next)
    bans.push_back(n);
  // The bans are written back to front, but the names inside a ban keep their chain order. That
  // order matters for NOCROSSREFS_TO, whose first name is the section the others must not refer
  // to.
  for (size_t i = bans.size(); i-- > 0;) {
    if (overlay_ban(bans[i])) continue;
    fputs(bans[i]->only_first ? "NOCROSSREFS_TO(" : "NOCROSSREFS(", f);
    for (const lang_name_list* m = bans[i]->names; m != nullptr; m = m->next)
      fprintf(f, "%s%s", m->name, m->next != nullptr ? " " : "");
    fputs(")\n", f);
  }
  print_memory(f);
  print_phdrs(f);
  // This is the one call with top set, since SECTIONS blocks belong at the outermost level.
  print_list(f, statement_list.head, 0, true);
  print_versions(f);
}
