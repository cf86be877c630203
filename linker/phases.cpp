// The phase driver and the layout engine: opening the output and the
// inputs, mapping sections, placing orphans, giving every output section
// its address, load address and size, recording program headers, and the
// checks after layout.

#include "linker/phases.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "linker/ctor_sets.h"
#include "linker/emulation.h"
#include "linker/image_output.h"
#include "linker/ldmap.h"
#include "linker/object_only.h"
#include "linker/input_search.h"
#include "linker/lang_ctf.h"
#include "linker/lang_version.h"
#include "linker/load_inputs.h"
#include "linker/messages.h"
#include "linker/option_calls.h"
#include "linker/plugin.h"
#include "linker/script/tokens.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/targets.h"
#include "support/host.h"
#include "support/wildcard.h"

unsigned lang_octet_shift;
const char* lang_default_target;
bool lang_delete_output_on_failure;
const char* lang_entry_section_name = ".text";

namespace {

const char* current_target;
int sizing_pass;
// The first sizing runs before forward references settle, so it checks
// only that loadable sections found a region; the overflow checks run on
// the last sizing.
bool region_choice_checked;
// The relax flag of the sizing pass that relaxes (NULL when not relaxing).
bool* relax_flag;

// The __start_, __stop_, .startof. and .sizeof. symbols made in this link.
enum bounds_kind : int { bounds_start, bounds_stop, bounds_startof, bounds_sizeof };
struct bounds_entry {
  kam_link_hash_entry* h;
  int kind;
};
std::vector<bounds_entry> bounds_symbols;

bool is_c_identifier(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

void bounds_define(const std::string& name, asection* sec, int kind) {
  kam_link_hash_entry* h =
      link_info.output->target->define_section_bounds_symbol(&link_info, name.c_str(), sec);
  if (h != nullptr) bounds_symbols.push_back({h, kind});
}

void bounds_for_input_sections() {
  if (!link_config.build_constructors) return;
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    if (f->the_kam == nullptr) continue;
    for (asection* sec = f->the_kam->sections; sec != nullptr; sec = sec->next) {
      if (!is_c_identifier(sec->name)) continue;
      bounds_define(std::string("__start_") + sec->name, sec, bounds_start);
      bounds_define(std::string("__stop_") + sec->name, sec, bounds_stop);
    }
  }
}

// A referenced "__ehdr_start" that nothing defines is the link's own: the
// ELF layout defines it at the file header once the loads are known.  Until
// then it is hidden and counts as defined in a regular object, so that the
// relocation scan neither exports it nor asks for dynamic relocations.
void ehdr_start_prepare() {
  if (elf_link_table_of(&link_info) == nullptr || kam_link_relocatable(&link_info)) return;
  kam_link_hash_entry* b = kam_link_symbol_find(link_info.hash, "__ehdr_start", false, false, true);
  if (b == nullptr || (b->type != link_sym_fresh && b->type != link_sym_undefined &&
                       b->type != link_sym_weak_undefined && b->type != link_sym_common))
    return;
  elf_link_hash_entry* h = elf_entry_of(b);
  const elf_backend_data* bed = elf_backend_of(link_info.output);
  if (bed != nullptr && bed->make_symbol_local != nullptr) bed->make_symbol_local(&link_info, b, true);
  if (elf_entry_visibility(h) != STV_INTERNAL)
    h->sym_other = static_cast<uint8_t>((h->sym_other & ~3u) | STV_HIDDEN);
  h->def_in_regular = 1;
  b->linker_defined = 1;
  b->rel_from_abs = 1;
}

// Entries whose section did not reach the output become undefined.
void bounds_check_placed() {
  for (bounds_entry& e : bounds_symbols) {
    kam_link_hash_entry* h = e.h;
    if (h->type != link_sym_defined || h->script_defined) continue;
    asection* sec = h->def_section;
    asection* out = sec->output_section;
    if (out != nullptr && !kam_is_abs_section(out) && out->owner == link_info.output) continue;
    // The section the entry was made for was left out: another input
    // section of that name that reached the output section of the name
    // takes its place.
    asection* heir = nullptr;
    if (asection* o = kam_find_section(link_info.output, sec->name))
      for (lang_section_map_node* n = lang_section_map_head(o); n != nullptr && heir == nullptr;
           n = n->next)
        if (n->section->output_section == o && strcmp(n->section->name, sec->name) == 0)
          heir = n->section;
    if (heir != nullptr) {
      h->def_section = heir;
      continue;
    }
    h->type = h->regular_ref ? link_sym_undefined : link_sym_weak_undefined;
    h->undef_owner = nullptr;
  }
}

void bounds_for_output_sections() {
  if (kam_link_relocatable(&link_info)) return;
  for (asection* o = link_info.output->sections; o != nullptr; o = o->next) {
    bounds_define(std::string(".startof.") + o->name, o, bounds_startof);
    bounds_define(std::string(".sizeof.") + o->name, o, bounds_sizeof);
  }
}

void bounds_finish() {
  for (bounds_entry& e : bounds_symbols) {
    kam_link_hash_entry* h = e.h;
    if (h->type != link_sym_defined || h->script_defined) continue;
    asection* sec = h->def_section;
    switch (e.kind) {
      case bounds_start:
      case bounds_stop:
        if (sec->output_section == nullptr) break;
        h->def_section = sec->output_section;
        h->def_value = e.kind == bounds_stop ? sec->output_section->size >> lang_octet_shift : 0;
        break;
      case bounds_sizeof:
        h->def_value = sec->size >> lang_octet_shift;
        h->def_section = kam_abs_section();
        break;
      default:
        break;
    }
  }
}

lang_region_record* default_region() { return lang_region_get("*default*", false); }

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

// Inputs named with -l are found only after the output exists, and
// creating the output replaces the file of that name.  So before creating
// it, every library a search could find is compared with an existing
// output file.
void check_libraries_against_output(const char* output_name) {
  host_file_identity out;
  if (!host_identity_of_path(output_name, &out)) return;
  std::string path;
  auto same = [&](const std::string& p) {
    host_file_identity id;
    return host_identity_of_path(p.c_str(), &id) && host_same_file(id, out);
  };
  for (lang_input_statement_type* in = input_file_chain.head; in != nullptr;
       in = in->next_real_file) {
    if (!in->flags.search_dirs || in->filename == nullptr) continue;
    for (search_dir_type* d = search_dir_list; d != nullptr; d = d->next) {
      if (in->flags.exact_name || !in->flags.library_search) {
        path = std::string(d->name) + "/" + in->filename;
        if (same(path)) msg_stderr("%F%P: input file '%s' is the same as output file\n", path.c_str());
        continue;
      }
      for (search_arch_type* a = search_arch_list; a != nullptr; a = a->next)
        for (const char* suffix : {".so", ".a"}) {
          path = std::string(d->name) + "/lib" + in->filename + a->name + suffix;
          if (same(path))
            msg_stderr("%F%P: input file '%s' is the same as output file\n", path.c_str());
        }
    }
  }
}

// --- Opening the output -------------------------------------------------------------

// The output's target for the format REQUESTED (NULL: the one the inputs
// and the emulation give): the name the output opens with and, when that
// name's vector is not the one to write, the vector it then takes.
struct output_choice {
  const char* name;
  const kam_format_vector* vector;
};

output_choice choose_output_target(const char* requested) {
  const char* target = lang_pick_output_target(requested, current_target, lang_default_target);
  // The vector of the other byte order when -EB/-EL asks for it: a
  // target's twin need not be on the target list, so it is taken by its
  // vector, not looked up by name.
  const kam_format_vector* chosen = nullptr;
  // An output target taken from an input may be a byte-order twin that is
  // not on the target list (elf64-powerpcle-freebsd): the output opens
  // with its listed partner's name and then takes the input's vector.
  const kam_format_vector* named = kam_target_by_name(target);
  if (named == nullptr) {
    for (lang_input_statement_type* f = input_file_chain.head; f != nullptr;
         f = f->next_real_file) {
      const kam_format_vector* fv = f->the_kam != nullptr ? f->the_kam->target : nullptr;
      if (fv != nullptr && fv->opposite_endian_twin != nullptr && strcmp(fv->name, target) == 0 &&
          kam_target_by_name(fv->opposite_endian_twin->name) != nullptr) {
        named = fv;
        chosen = fv;
        target = fv->opposite_endian_twin->name;
        break;
      }
    }
  }
  if (link_args.endian != endian_unset) {
    const kam_format_vector* v = named;
    const uint32_t want = link_args.endian == endian_big ? KAM_ENDIAN_BIG : KAM_ENDIAN_LITTLE;
    // Only a target of the other byte order is replaced: formats without
    // one (binary, the hex formats) stay as they are.
    if (v != nullptr && v->data_endian != KAM_ENDIAN_UNKNOWN && v->data_endian != want) {
      const kam_format_vector* twin = v->opposite_endian_twin;
      if (twin == nullptr || twin->data_endian != want)
        twin = lang_target_nearest(v, link_args.endian);
      if (twin != nullptr)
        chosen = twin;
      else
        msg_stderr("%P: warning: could not find any targets that match endianness "
                   "requirement\n");
    }
  }
  // An input's target may be the unlisted byte-order twin of a listed one
  // (a little-endian input read with no output format named): the output
  // is opened with the listed target and takes the twin's vector.
  if (chosen == nullptr && target != nullptr && kam_target_by_name(target) == nullptr) {
    struct twin_search {
      const char* name;
      const kam_format_vector* listed;
    } search{target, nullptr};
    kam_each_target_until(
        [](const kam_format_vector* v, void* data) {
          auto* st = static_cast<twin_search*>(data);
          if (v->opposite_endian_twin == nullptr ||
              strcmp(v->opposite_endian_twin->name, st->name) != 0)
            return 0;
          st->listed = v;
          return 1;
        },
        &search);
    if (search.listed != nullptr) {
      chosen = search.listed->opposite_endian_twin;
      target = search.listed->name;
    }
  }
  return {target, chosen};
}

const kam_format_vector* vector_of(const output_choice& c) {
  return c.vector != nullptr ? c.vector : kam_target_by_name(c.name);
}

void lang_create_output_cb(lang_statement_union_type* s) {
  if (s->header.kind == STMT_TARGET) {
    current_target = s->target_statement.target;
    return;
  }
  if (s->header.kind != STMT_OUTPUT_FILE) return;
  if (link_info.output != nullptr) msg_stderr("%F%P: internal error %s %d\n", __FILE__, __LINE__);
  input_check_output_is_not_input(output_filename);
  check_libraries_against_output(output_filename);
  output_choice choice = choose_output_target(lang_output_target);
  // A memory image (raw binary, the hex formats) of an ELF link is written
  // from the ELF output of the same link, so that the ELF backend does its
  // part of the link for it.
  const kam_format_vector* image = nullptr;
  if (lang_output_target != nullptr && !kam_link_relocatable(&link_info) &&
      image_output_format(vector_of(choice))) {
    const output_choice elf = choose_output_target(nullptr);
    const kam_format_vector* ev = vector_of(elf);
    if (ev != nullptr && ev->flavour == kam_flavour_elf) {
      image = vector_of(choice);
      kam* file = kam_open_for_writing(output_filename, choice.name);
      if (file == nullptr) msg_stderr("%F%P: cannot open output file %s: %E\n", output_filename);
      image_output_begin(file);
      lang_delete_output_on_failure = true;
      choice = elf;
      // Its segments and stack are not part of the image.
      link_info.no_warn_rwx_segments = 1;
      link_info.error_rwx_segments = 0;
      link_info.warn_execstack = 0;
      link_info.error_execstack = 0;
    }
  }
  const char* target = choice.name;
  const kam_format_vector* chosen = choice.vector;
  kam* out = image != nullptr ? kam_open_in_memory_for_writing(output_filename, target)
                              : kam_open_for_writing(output_filename, target);
  if (out == nullptr) {
    if (kam_current_error() == KAM_E_BAD_TARGET)
      msg_stderr("%F%P: target %s not found\n", target);
    msg_stderr("%F%P: cannot open output file %s: %E\n", output_filename);
  }
  if (chosen != nullptr) out->target = chosen;
  lang_delete_output_on_failure = true;
  link_info.output = out;
  if (!kam_assign_format(out, kam_kind_object))
    msg_stderr("%F%P: %s: can not make object file: %E\n", output_filename);
  if (!out->target->choose_arch_mach(out, lang_output_arch, lang_output_mach))
    msg_stderr("%F%P: %s: can not set architecture: %E\n", output_filename);
  kam_link_symbol_table* table = out->target->new_link_table(out);
  if (table == nullptr) msg_stderr("%F%P: can not create hash table: %E\n");
  link_info.hash = table;
  emul_call_output_arch();
  flagword flags = 0;
  if (link_config.demand_paged && !kam_link_relocatable(&link_info)) flags |= KAM_FILE_D_PAGED;
  if (link_config.no_section_header) flags |= KAM_FILE_NO_SECTION_HEADERS;
  kam_assign_file_flags(out, out->file_flags | flags);
}

// --- Opening the inputs ---------------------------------------------------------------

void open_inputs(lang_statement_union_type* s, lang_output_section_statement_type* os,
                 int mode);

// The input-file statement after which the objects of the LTO plug-ins
// were spliced, until the rescan passes it (archives before it are not
// searched again), and the undefined list's tail after those objects were
// loaded (NULL when they added no undefined symbol).
lang_input_statement_type* plugin_insert;
kam_link_hash_entry* plugin_undefs;

void open_one_input(lang_statement_union_type* s, int mode) {
  lang_input_statement_type* in = &s->input_statement;
  if (!in->flags.real_file) return;
  if (in->target == nullptr) in->target = current_target;
  const bool before_plugin_objects = (mode & 2) != 0 && plugin_insert != nullptr;
  kam* k = in->the_kam;
  // A library taken as needed that nothing has needed yet left no symbols
  // behind: it is read again like an archive.
  const bool unused_library = k != nullptr && in->flags.as_needed && k->kind == kam_kind_object &&
                              (k->file_flags & KAM_FILE_DYNAMIC) != 0 && kam_is_elf(k) &&
                              (kam_elf_query_dyn_lib_class(k) & lib_as_needed) != 0;
  if (mode != 0 && !before_plugin_objects && in->flags.loaded && k != nullptr &&
      ((k->kind == kam_kind_archive && !in->flags.whole_archive) || unused_library)) {
    in->flags.loaded = 0;
    in->flags.reload = 1;
  }
  if (in->flags.loaded) return;
  lang_statement_list_type added;
  lang_stmt_list_start(&added);
  if (!load_symbols(in, &added)) link_config.output_ok = false;
  if (added.head == nullptr) return;
  bool defines_sections = false;
  for (lang_statement_union_type* a = added.head; a != nullptr; a = a->header.next)
    defines_sections = defines_sections || a->header.kind == STMT_OUTPUT_SECTION;
  if (defines_sections) {
    // Most likely a full linker script given without -T: its statements
    // go at the end, where a script's layout belongs.
    msg_stderr("%P: warning: %s contains output sections; did you forget -T?\n", in->filename);
    *statement_list.tail = added.head;
    statement_list.tail = added.tail;
    return;
  }
  // Statements of a script read in place of the input follow it.
  *added.tail = s->header.next;
  if (s->header.next == nullptr && statement_list.tail == &s->header.next)
    statement_list.tail = added.tail;
  s->header.next = added.head;
}

// A wild statement that names one file (no wildcard, no archive member)
// brings that file into the link when no input has that name.
void wild_file_open(lang_wild_statement_type* w) {
  const char* name = w->filename;
  if (name == nullptr || strpbrk(name, "?*[:") != nullptr) return;
  lang_input_statement_type* last = nullptr;
  for (lang_input_statement_type* in = input_file_chain.head; in != nullptr;
       in = in->next_real_file) {
    if (in->local_sym_name != nullptr && strcmp(in->local_sym_name, name) == 0) return;
    last = in;
  }
  lang_statement_list_type made;
  lang_stmt_list_start(&made);
  push_stat_ptr(&made);
  lang_input_statement_type* in =
      lang_input_stmt_build(name, INPUT_KIND_SEARCH_FILE, lang_default_target, nullptr);
  pop_stat_ptr();
  if (in == nullptr) return;
  auto* at = reinterpret_cast<lang_statement_union_type*>(last);
  if (at == nullptr) at = reinterpret_cast<lang_statement_union_type*>(first_file);
  *made.tail = at->header.next;
  if (at->header.next == nullptr && statement_list.tail == &at->header.next)
    statement_list.tail = made.tail;
  at->header.next = made.head;
  if (in->flags.real_file && !in->flags.loaded && !load_symbols(in, nullptr))
    link_config.output_ok = false;
}

void open_inputs(lang_statement_union_type* s, lang_output_section_statement_type* os,
                 int mode) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_CONSTRUCTORS:
        open_inputs(constructor_list.head, os, mode);
        break;
      case STMT_OUTPUT_SECTION:
        open_inputs(s->output_section_statement.children.head, &s->output_section_statement,
                    mode);
        break;
      case STMT_WILD:
        if ((mode & 2) == 0) wild_file_open(&s->wild_statement);
        open_inputs(s->wild_statement.children.head, os, mode);
        break;
      case STMT_GROUP: {
        // Again while a pass adds undefined symbols, or passes the plug-in
        // objects' insert point when those objects left symbols undefined:
        // the archives before it are searched once more then.
        kam_link_symbol_table* t = link_info.hash;
        kam_link_hash_entry* before;
        lang_input_statement_type* insert_before;
        int rounds = 0;
        do {
          before = t->undefs_tail;
          insert_before = plugin_insert;
          open_inputs(s->group_statement.children.head, os, mode | 1);
        } while ((t->undefs_tail != before ||
                  (plugin_insert != insert_before && plugin_undefs != nullptr)) &&
                 ++rounds < 1000000);
        break;
      }
      case STMT_TARGET:
        current_target = s->target_statement.target;
        break;
      case STMT_INPUT_FILE:
        open_one_input(s, mode);
        if (&s->input_statement == plugin_insert) plugin_insert = nullptr;
        break;
      case STMT_ASSIGNMENT:
        if (s->assignment_statement.exp->type.node_class != etree_assert)
          exp_fold_plain(s->assignment_statement.exp, os != nullptr ? os : abs_output_section);
        break;
      default:
        break;
    }
  }
}

// --- Layout -------------------------------------------------------------------------------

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
  os->kam_section->user_data = os;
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
  if (r == nullptr || (loadable && strcmp(r->name_list.name, "*default*") == 0)) {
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
    if (strcmp(region->name_list.name, "*default*") == 0 && lang_region_list != nullptr &&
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
  if (os->load_base != nullptr) {
    o->lma = exp_eval_abs_int(os->load_base, o->vma, "load base");
  } else if (os->lma_region != nullptr) {
    o->lma = align_up(os->lma_region->current, align);
  } else if (region->last_os != nullptr && (o->flags & KAM_SEC_ALLOC) != 0 &&
             region->last_os->kam_section != nullptr) {
    asection* l = region->last_os->kam_section;
    if (o->vma < l->vma && o->size != 0 && o->vma + o->size <= l->vma) {
      o->lma = o->vma;
      if (l->lma != l->vma) msg_stderr("%P: warning: dot moved backwards before `%s'\n", os->name);
    } else if (os->sectype == overlay_section) {
      o->lma = l->lma + (l->size >> lang_octet_shift);
    } else {
      o->lma = align_up(o->vma + (l->lma - l->vma), align);
    }
  } else {
    o->lma = o->vma;
  }
  os->processed_lma = 1;
  const bool alloc = (o->flags & KAM_SEC_ALLOC) != 0;
  const bool tbss = (o->flags & KAM_SEC_THREAD_LOCAL) && !(o->flags & KAM_SEC_LOAD);
  if (os->lma_region == nullptr && !kam_link_relocatable(&link_info) &&
      (os->sectype == first_overlay_section || (alloc && !tbss &&
      (o->size != 0 || (region->last_os == nullptr && o->lma != o->vma) ||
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
    o->lma = 0;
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
    os->lma_region->current = o->lma + (o->size >> lang_octet_shift);
    if (check_regions) lang_region_overflow_check(os, os->lma_region, nullptr, o->lma);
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
  // The input sections lie all over memory, their statements in a row: the
  // fields sizing reads are asked for a few statements ahead.
  constexpr int ahead_by = 8;
  lang_statement_union_type* ahead = s;
  for (int k = 0; k < ahead_by && ahead != nullptr; k++) ahead = ahead->header.next;
  for (lang_statement_union_type* next; s != nullptr; prev = s, s = next) {
    next = s->header.next;
    if (ahead != nullptr) {
      if (ahead->header.kind == STMT_INPUT_SECTION) {
        const asection* a = ahead->input_section.section;
        __builtin_prefetch(&a->output_section);
        __builtin_prefetch(&a->alignment_power);
      }
      ahead = ahead->header.next;
    }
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

// The output's sections follow the statements: sections made by mapping,
// orphans and data statements are put in statement order.
void output_sections_in_statement_order() {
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
    if (s->user_data == nullptr) order.push_back(s);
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

void size_pass(bool check_regions) {
  lang_sizes_reset();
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
    lang_assignments_pass(lang_assigning_phase);
    lang_sizes_reset();
    lang_size_with_relro(nullptr, true);
  }
}

void lang_size_pass(bool check_regions) { size_pass(check_regions); }

void emul_default_pre_layout() {
  if (!kam_link_relocatable(&link_info)) lang_size_once();
}

// --- Checks and the steps after mapping -----------------------------------------------------

void lang_inputs_compat_check() {
  kam* out = link_info.output;
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    kam* in = f->the_kam;
    if (in == nullptr || f->flags.plugin_claimed) continue;
    // An input whose architecture the library does not know (text formats
    // such as S-records, or another machine's ELF laid out by a script) is
    // taken as it is, as under --accept-unknown-input-arch.
    const kam_cpu_desc* compatible = kam_cpu_compatible_files(in, out, true);
    if (!f->flags.symbols_only && (kam_link_relocatable(&link_info) || link_info.emit_relocs) &&
        (compatible == nullptr || in->target->flavour != out->target->flavour) &&
        (in->file_flags & KAM_FILE_HAS_RELOC) != 0)
      msg_stderr("%F%P: relocatable linking with relocations from format %s (%pB) to format %s "
                 "(%pB) is not supported\n",
                 in->target->name, in, out->target->name, out);
    if (compatible == nullptr) {
      if (link_args.warn_mismatch)
        msg_stderr("%X%P: %s architecture of input file `%pB' is incompatible with %s output\n",
                   kam_cpu_display_name(in), in, kam_cpu_display_name(out));
      continue;
    }
    if (f->flags.symbols_only) continue;
    // A shared library left without sections (an unused --as-needed one)
    // has nothing to merge either.
    if (in->sections == nullptr) continue;
    if (!link_info.output->target->combine_private_file_data(in, &link_info) &&
        link_args.warn_mismatch)
      msg_stderr("%X%P: failed to merge target specific data of file %pB\n", in);
  }
}

namespace {
bool place_common(kam_link_hash_entry* h, void* limit) { return lang_common_place_symbol(h, limit); }
}  // namespace

void lang_commons_allocate() {
  if (link_info.inhibit_common_definition) return;
  if (kam_link_relocatable(&link_info) && !link_args.force_common_definition) return;
  if (link_info.hash == nullptr || !link_info.hash->commons_made) return;
  if (link_config.sort_common == sort_common_descending) {
    for (unsigned power = 4;; power--) {
      unsigned limit = power;
      kam_link_walk_symbols(link_info.hash, place_common, &limit);
      if (power == 0) break;
    }
  } else if (link_config.sort_common == sort_common_ascending) {
    for (unsigned power = 0; power <= 4; power++) {
      unsigned limit = power;
      kam_link_walk_symbols(link_info.hash, place_common, &limit);
    }
    unsigned limit = ~0u;
    kam_link_walk_symbols(link_info.hash, place_common, &limit);
  } else {
    unsigned limit = ~0u;
    kam_link_walk_symbols(link_info.hash, place_common, &limit);
  }
}

void lang_inserts_apply(lang_statement_union_type* first) {
  if (first == nullptr) return;
  // Walk from the link that points at FIRST.
  lang_statement_union_type** start = &statement_list.head;
  while (*start != nullptr && *start != first) start = &(*start)->header.next;
  if (*start == nullptr) return;
  lang_output_section_statement_type* run_first = nullptr;
  lang_output_section_statement_type* run_last = nullptr;
  auto restore = [&]() {
    for (lang_output_section_statement_type* o = run_first; o != nullptr; o = o->next) {
      if (o->constraint <= -2) o->constraint = -2 - o->constraint;
      if (o == run_last) break;
    }
  };
  for (lang_statement_union_type** link = start; *link != nullptr;) {
    lang_statement_union_type* s = *link;
    if (s->header.kind == STMT_OUTPUT_SECTION) {
      lang_output_section_statement_type* os = &s->output_section_statement;
      if (run_first == nullptr) run_first = os;
      run_last = os;
      if (os->constraint >= 0) os->constraint = -2 - os->constraint;
      link = &s->header.next;
      continue;
    }
    if (s->header.kind != STMT_INSERT) {
      link = &s->header.next;
      continue;
    }
    lang_insert_statement_type* ins = &s->insert_statement;
    if (link_info.non_contiguous_regions)
      msg_stderr("warning: INSERT statement in linker script is incompatible with "
                 "--enable-non-contiguous-regions.\n");
    lang_output_section_statement_type* where = lang_out_stmt_find(ins->where, 0, LANG_OS_LOOKUP);
    if (where == nullptr) msg_stderr("%F%P: %s not found for insert\n", ins->where);
    if (ins->is_before) {
      lang_output_section_statement_type* p = where->prev;
      while (p != nullptr && p->constraint < 0) p = p->prev;
      where = p != nullptr ? p : abs_output_section;
    }
    restore();
    if (run_first != nullptr && where != run_last) {
      // The run of output-section statements follows WHERE in the list.
      lang_output_section_statement_type* before = run_first->prev;
      lang_output_section_statement_type* after = run_last->next;
      if (before != nullptr) before->next = after;
      else lang_os_list.head = after;
      if (after != nullptr) after->prev = before;
      else lang_os_list.tail = before != nullptr ? &before->next : &lang_os_list.head;
      run_last->next = where->next;
      if (where->next != nullptr) where->next->prev = run_last;
      else lang_os_list.tail = &run_last->next;
      where->next = run_first;
      run_first->prev = where;
    }
    // The statements before the INSERT go after WHERE's statement.
    if (s != *start) {
      lang_statement_union_type* moved_first = *start;
      lang_statement_union_type* moved_last = moved_first;
      while (moved_last->header.next != s) moved_last = moved_last->header.next;
      *start = s;
      auto* anchor = reinterpret_cast<lang_statement_union_type*>(where);
      moved_last->header.next = anchor->header.next;
      anchor->header.next = moved_first;
      if (statement_list.tail == &anchor->header.next) statement_list.tail = &moved_last->header.next;
    }
    // Go on after the INSERT statement with no run.
    start = &s->header.next;
    link = start;
    run_first = run_last = nullptr;
  }
  restore();
}

namespace {

bool orphan_is_unique(asection* sec) {
  if (link_config.unique_orphan_sections) return true;
  if (!link_info.resolve_section_groups && sec->owner != nullptr &&
      sec->owner->target != nullptr && sec->owner->target->is_section_group != nullptr &&
      sec->owner->target->is_section_group(sec->owner, sec))
    return true;
  for (lang_name_list* u = lang_unique_section_list; u != nullptr; u = u->next) {
    const bool wild = strpbrk(u->name, "?*[") != nullptr;
    if (wild ? vk_fnmatch(u->name, sec->name, 0) == 0 : strcmp(u->name, sec->name) == 0)
      return true;
  }
  return false;
}

}  // namespace

void lang_orphans_settle() {
  push_stat_ptr(&statement_list);
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    if (f->the_kam == nullptr) continue;
    for (asection* sec = f->the_kam->sections; sec != nullptr; sec = sec->next) {
      if (sec->output_section != nullptr) continue;
      if (f->flags.symbols_only) {
        link_info.output->target->symbols_only_input(sec, &link_info);
        continue;
      }
      if ((sec->flags & KAM_SEC_EXCLUDE) != 0) {
        sec->output_section = kam_abs_section();
        continue;
      }
      const char* name = sec->name;
      if (strcmp(name, "COMMON") == 0) {
        // Commons stay common in a relocatable output unless -d.
        if (kam_link_relocatable(&link_info) && !link_args.force_common_definition) continue;
        name = ".bss";
      }
      if (link_config.orphan_handling == orphan_handling_error)
        msg_stderr("%X%P: error: unplaced orphan section `%pA' from `%pB'\n", sec, f->the_kam);
      if (link_config.orphan_handling == orphan_handling_discard) {
        lang_output_section_statement_type* os =
            lang_out_stmt_find("/DISCARD/", 0, LANG_OS_CREATE);
        if (os->addr_tree == nullptr &&
            (kam_link_relocatable(&link_info) ||
             (sec->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) == 0))
          os->addr_tree = exp_make_int(0);
        lang_section_attach(&os->children, sec, nullptr, nullptr, os);
        continue;
      }
      // Sections that must not be merged with others of their name get an
      // output section of their own.
      const int constraint = orphan_is_unique(sec) ? SPECIAL : 0;
      lang_output_section_statement_type* os = emul_call_orphan_placement(sec, name, constraint);
      if (os == nullptr) {
        os = lang_out_stmt_find(name, constraint, LANG_OS_CREATE);
        if (os->addr_tree == nullptr &&
            (kam_link_relocatable(&link_info) ||
             (sec->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) == 0))
          os->addr_tree = exp_make_int(0);
        lang_section_attach(&os->children, sec, nullptr, nullptr, os);
      }
      if (link_config.orphan_handling == orphan_handling_warn)
        msg_stderr("%P: warning: orphan section `%pA' from `%pB' being placed in section `%s'\n",
                   sec, f->the_kam, os->name);
    }
  }
  pop_stat_ptr();
}

void lang_phdrs_record() {
  lang_output_section_phdr_list* last = nullptr;
  for (lang_phdr_type* p = lang_phdr_list; p != nullptr; p = p->next) {
    std::vector<asection*> secs;
    for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr;
         os = os->next) {
      if (os->constraint < 0) continue;
      lang_output_section_phdr_list* list;
      if (os->phdrs != nullptr) {
        list = last = os->phdrs;
      } else {
        asection* o = os->kam_section;
        if (os->sectype == noload_section || o == nullptr || (o->flags & KAM_SEC_ALLOC) == 0 ||
            p->type == 3 /* PT_INTERP */)
          continue;
        list = last;
        if (list == nullptr) {
          for (lang_output_section_statement_type* n = os; n != nullptr; n = n->next)
            if (n->phdrs != nullptr) {
              list = last = n->phdrs;
              break;
            }
          if (list == nullptr) msg_stderr("%F%P: no sections assigned to phdrs\n");
        }
      }
      if (os->kam_section == nullptr || os == abs_output_section) continue;
      for (lang_output_section_phdr_list* n = list; n != nullptr; n = n->next)
        if (strcmp(n->name, p->name) == 0) {
          secs.push_back(os->kam_section);
          n->used = true;
          break;
        }
    }
    kam_vma flags = 0, at = 0;
    if (p->flags != nullptr) flags = exp_eval_abs_int(p->flags, 0, "phdr flags");
    if (p->at != nullptr) at = exp_eval_abs_int(p->at, 0, "phdr load address");
    if (!kam_add_segment_request(link_info.output, p->type, p->flags != nullptr, flags,
                                 p->at != nullptr, at, p->filehdr, p->phdrs,
                                 static_cast<unsigned>(secs.size()), secs.data()))
      msg_stderr("%F%P: kam_record_phdr failed: %E\n");
  }
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    if (os->constraint < 0 || os->kam_section == nullptr) continue;
    for (lang_output_section_phdr_list* n = os->phdrs; n != nullptr; n = n->next)
      if (!n->used && strcmp(n->name, "NONE") != 0)
        msg_stderr("%X%P: section `%s' assigned to non-existent phdr `%s'\n", os->name, n->name);
  }
}

void lang_addresses_check() {
  kam* out = link_info.output;
  const unsigned bits = kam_file_bits_per_address(out);
  const kam_vma mask = bits >= 64 || bits == 0 ? ~static_cast<kam_vma>(0)
                                               : (static_cast<kam_vma>(1) << bits) - 1;
  for (asection* s = out->sections; s != nullptr; s = s->next) {
    if ((s->flags & KAM_SEC_ALLOC) == 0) continue;
    const kam_vma sz = s->size >> lang_octet_shift;
    const kam_vma vend = (s->vma + sz) & mask, lend = (s->lma + sz) & mask;
    if (vend != 0 && vend < (s->vma & mask))
      msg_stderr("%X%P: section %s VMA wraps around address space\n", s->name);
    else if (lend != 0 && lend < (s->lma & mask))
      msg_stderr("%X%P: section %s LMA wraps around address space\n", s->name);
  }
  if (out->section_count <= 1) return;
  std::vector<asection*> list;
  for (asection* s = out->sections; s != nullptr; s = s->next) {
    const bool tbss = (s->flags & KAM_SEC_THREAD_LOCAL) && !(s->flags & KAM_SEC_LOAD);
    if ((s->flags & KAM_SEC_ALLOC) && !tbss && s->size != 0) list.push_back(s);
  }
  if (list.size() <= 1) return;
  std::vector<bool> warned(list.size());
  auto end_of = [](kam_vma start, const asection* s) {
    return start + (s->size >> lang_octet_shift) - 1;
  };
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (list[a]->lma != list[b]->lma) return list[a]->lma < list[b]->lma;
    return list[a]->index < list[b]->index;
  });
  for (size_t k = 1; k < order.size(); k++) {
    asection* p = list[order[k - 1]];
    asection* s = list[order[k]];
    if ((s->flags & KAM_SEC_LOAD) == 0 || (p->flags & KAM_SEC_LOAD) == 0) continue;
    const kam_vma pend = end_of(p->lma, p);
    if (s->lma <= pend || pend < p->lma) {
      msg_stderr("%X%P: section %s LMA [%V,%V] overlaps section %s LMA [%V,%V]\n", s->name,
                 s->lma, end_of(s->lma, s), p->name, p->lma, pend);
      warned[order[k]] = true;
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (list[a]->vma != list[b]->vma) return list[a]->vma < list[b]->vma;
    return list[a]->index < list[b]->index;
  });
  bool overlays = false;
  for (size_t k = 1; k < order.size(); k++)
    overlays = overlays || list[order[k]]->vma == list[order[k - 1]]->vma;
  if (!overlays) {
    for (size_t k = 1; k < order.size(); k++) {
      asection* p = list[order[k - 1]];
      asection* s = list[order[k]];
      if (warned[order[k]]) continue;
      const kam_vma pend = end_of(p->vma, p);
      if (s->vma <= pend || pend < p->vma)
        msg_stderr("%X%P: section %s VMA [%V,%V] overlaps section %s VMA [%V,%V]\n", s->name,
                   s->vma, end_of(s->vma, s), p->name, p->vma, pend);
    }
  }
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    if (!r->had_full_message) continue;
    const uint64_t excess = r->current - r->origin - r->length;
    msg_stderr(excess == 1 ? "%X%P: region `%s' overflowed by %lu byte\n"
                           : "%X%P: region `%s' overflowed by %lu bytes\n",
               r->name_list.name, static_cast<unsigned long>(excess));
  }
}

void lang_link_wrapup() {
  kam* out = link_info.output;
  if (kam_link_relocatable(&link_info) && link_info.gc_sections && !link_info.gc_keep_exported) {
    bool rooted = false;
    auto root_defined = [](const char* name) {
      kam_link_hash_entry* h = kam_link_symbol_find(link_info.hash, name, false, false, true);
      return h != nullptr && (h->type == link_sym_defined || h->type == link_sym_weak_defined) &&
             !kam_is_abs_section(h->def_section) && !kam_is_und_section(h->def_section) &&
             !kam_is_com_section(h->def_section);
    };
    if (entry_symbol_name != nullptr) rooted = root_defined(entry_symbol_name);
    for (lang_undef_name* u = lang_undef_list; u != nullptr && !rooted; u = u->next)
      rooted = root_defined(u->name);
    if (!rooted)
      msg_stderr("%F%P: --gc-sections requires a defined symbol root specified by -e or -u\n");
  }
  bool warn = !(kam_link_relocatable(&link_info) || kam_link_dll(&link_info)) ||
              entry_from_cmdline;
  const char* name = entry_symbol_name;
  if (name == nullptr) {
    name = "start";
    warn = false;
  }
  kam_link_hash_entry* h = kam_link_symbol_find(link_info.hash, name, false, false, true);
  if (h != nullptr && (h->type == link_sym_defined || h->type == link_sym_weak_defined) &&
      h->def_section->output_section != nullptr) {
    const kam_vma v = h->def_value + h->def_section->output_section->vma +
                      h->def_section->output_offset;
    if (!kam_set_start_address(out, v)) msg_stderr("%F%P: %s: can't set start address\n", name);
    return;
  }
  char* endp = nullptr;
  const unsigned long long n = strtoull(name, &endp, 0);
  if (*name != '\0' && *endp == '\0') {
    if (!kam_set_start_address(out, n)) msg_stderr("%F%P: can't set start address\n");
    return;
  }
  asection* text = kam_find_section(out, lang_entry_section_name);
  if (!kam_link_relocatable(&link_info) && !kam_link_dll(&link_info) && text != nullptr) {
    if (warn)
      msg_stderr("%P: warning: cannot find entry symbol %s; defaulting to %V\n", name, text->vma);
    kam_set_start_address(out, text->vma);
  } else if (warn) {
    msg_stderr("%P: warning: cannot find entry symbol %s; not setting start address\n", name);
  }
}

namespace {

// -Ttext and the other section-address options: the named output section
// (made when the script has none) starts there.
void section_addresses_apply(lang_statement_union_type* s) {
  for (; s != nullptr; s = s->header.next) {
    if (s->header.kind == STMT_GROUP) {
      section_addresses_apply(s->group_statement.children.head);
      continue;
    }
    if (s->header.kind != STMT_SECTION_ADDRESS) continue;
    lang_section_address_statement_type* a = &s->address_statement;
    // A segment start that SEGMENT_START took makes no section of its own.
    if (a->segment != nullptr && a->segment->used) continue;
    push_stat_ptr(&statement_list);
    lang_output_section_statement_type* os = lang_out_stmt_find(a->section_name, 0, LANG_OS_CREATE);
    pop_stat_ptr();
    os->addr_tree = a->address;
  }
}

}  // namespace

// --- Objects made by LTO plug-ins --------------------------------------------------------

namespace {

// A part cut from the end of a chain: its first element and the link field
// of its last one.
template <typename T>
struct chain_part {
  T* first;
  T** last_link;
};

// Cuts CHAIN (head/tail list) at FROM: the part from *FROM to the end.
template <typename T, typename Chain>
chain_part<T> chain_cut(Chain* chain, T** from) {
  chain_part<T> part{*from, chain->tail};
  if (part.first == nullptr) return part;
  *from = nullptr;
  chain->tail = from;
  return part;
}

// Puts PART into CHAIN after the link field AFTER.
template <typename T, typename Chain>
void chain_insert(Chain* chain, T** after, chain_part<T> part) {
  if (part.first == nullptr) return;
  *part.last_link = *after;
  if (chain->tail == after) chain->tail = part.last_link;
  *after = part.first;
}

// The list (the root, or the children of a group or an output section)
// whose chain holds S; NULL when S is in none of them.
lang_statement_list_type* list_holding(lang_statement_list_type* list,
                                       const lang_statement_union_type* s, int depth) {
  // Statement nesting comes from scripts; this is far deeper than any.
  if (depth > 1000) return nullptr;
  for (lang_statement_union_type* t = list->head; t != nullptr; t = t->header.next) {
    if (t == s) return list;
    lang_statement_list_type* inner = nullptr;
    if (t->header.kind == STMT_GROUP)
      inner = &t->group_statement.children;
    else if (t->header.kind == STMT_OUTPUT_SECTION)
      inner = &t->output_section_statement.children;
    if (inner == nullptr) continue;
    if (lang_statement_list_type* found = list_holding(inner, s, depth + 1)) return found;
  }
  return nullptr;
}

// Whether input-chain statement S stands for an object on the file chain
// (claimed files included: they are there as their dummy objects).
bool on_file_chain(const lang_input_statement_type* s) {
  const kam* k = s->the_kam;
  return s->flags.loaded && k != nullptr && k->kind == kam_kind_object && k->archive == nullptr &&
         !s->flags.plugin_claim_archive && k->user_data == s;
}

// The files that the rescan added to the file chain (from *ADDED_LINK on)
// go where the command line puts them: after the last object loaded
// before their archive (or before the file itself) on the input chain,
// where an archive that has members on the file chain counts as its last
// member there.  The members of one archive move together, in the order
// they were loaded, and the archive records the last one moved.
void rescan_files_place(lang_input_statement_type** added_link) {
  chain_part<lang_input_statement_type> added = chain_cut(&file_chain, added_link);
  if (added.first == nullptr) return;
  struct group {
    lang_input_statement_type* first;
    lang_input_statement_type* last;
  };
  std::unordered_map<const lang_input_statement_type*, group> groups;
  std::vector<lang_input_statement_type*> order;
  for (lang_input_statement_type* f = added.first; f != nullptr; f = f->next) order.push_back(f);
  auto key_of = [](const lang_input_statement_type* f) -> const lang_input_statement_type* {
    const kam* k = f->the_kam;
    if (k == nullptr) return nullptr;
    if (k->archive == nullptr) return f;
    return static_cast<const lang_input_statement_type*>(k->archive->user_data);
  };
  for (lang_input_statement_type* f : order) {
    f->next = nullptr;
    const lang_input_statement_type* key = key_of(f);
    if (key == nullptr) continue;
    auto [it, fresh] = groups.try_emplace(key, group{f, f});
    if (!fresh) {
      it->second.last->next = f;
      it->second.last = f;
    }
  }
  lang_input_statement_type** after = &file_chain.head;
  for (lang_input_statement_type* s = input_file_chain.head; s != nullptr && !groups.empty();
       s = s->next_real_file) {
    const bool archive = s->the_kam != nullptr && s->the_kam->kind == kam_kind_archive;
    auto it = groups.find(s);
    if (it != groups.end()) {
      // After this archive's earlier members, else after what precedes it.
      if (archive && s->next != nullptr) after = &s->next->next;
      chain_insert(&file_chain, after, {it->second.first, &it->second.last->next});
      if (archive) s->next = it->second.last;
      after = &it->second.last->next;
      groups.erase(it);
    } else if (archive) {
      if (s->next != nullptr) after = &s->next->next;
    } else if (on_file_chain(s)) {
      after = &s->next;
    }
  }
  // Files whose place is unknown stay at the end, in their order.
  for (lang_input_statement_type* f : order) {
    const lang_input_statement_type* key = key_of(f);
    if (key != nullptr && groups.count(key) == 0) continue;
    f->next = nullptr;
    *file_chain.tail = f;
    file_chain.tail = &f->next;
  }
}

}  // namespace

void lang_plugin_replacement() {
  // 1. The plug-ins compile what they claimed.
  lang_statement_list_type* list = stat_ptr;
  lang_statement_union_type** list_end = list->tail;
  lang_input_statement_type** files_end = file_chain.tail;
  lang_input_statement_type** inputs_end = input_file_chain.tail;
  if (plugin_run_all_symbols_read() != 0)
    msg_stderr("%F%P: %s: plugin reported error after all symbols read\n", plugin_failed_name());
  link_info.plugin_symbols_read = 1;

  // 2. Their objects are loaded.
  lang_output_section_statement_type* last_os = nullptr;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next)
    last_os = os;
  kam_link_symbol_table* table = link_info.hash;
  plugin_insert = nullptr;
  plugin_undefs = table->undefs_tail;
  lang_statement_iteration++;
  open_inputs(*list_end, last_os, 0);
  if (table->undefs_tail == plugin_undefs) plugin_undefs = nullptr;

  // 3. What they added is taken off the ends of the lists ...
  chain_part<lang_statement_union_type> stmts = chain_cut(list, list_end);
  chain_part<lang_input_statement_type> inputs = chain_cut(&input_file_chain, inputs_end);
  chain_part<lang_input_statement_type> files = chain_cut(&file_chain, files_end);

  // 4. ... and put in place of the first claimed file (for an archive
  // member, after the last object before it), so that sections keep the
  // command line's order.
  if (stmts.first != nullptr) {
    lang_input_statement_type* at = nullptr;
    lang_input_statement_type* last_object = nullptr;
    bool from_archive = false;
    bool claimed = false;
    for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
      if (f->flags.plugin_claimed) {
        claimed = true;
        from_archive = f->flags.plugin_claim_archive;
        at = from_archive ? last_object : f;
        break;
      }
      if (f->flags.real_file && f->the_kam != nullptr && f->the_kam->archive == nullptr)
        last_object = f;
    }
    if (!claimed) at = last_object;
    if (at == nullptr) at = first_file;
    auto* at_stmt = reinterpret_cast<lang_statement_union_type*>(at);
    lang_statement_list_type* holder = list_holding(&statement_list, at_stmt, 0);
    if (holder != nullptr) {
      lang_statement_union_type** after = &at_stmt->header.next;
      if (from_archive) {
        // Before the next input statement when that is the insert point's
        // successor on the input chain.
        lang_statement_union_type** link = after;
        while (*link != nullptr && (*link)->header.kind != STMT_INPUT_FILE &&
               (*link)->header.kind != STMT_GROUP && (*link)->header.kind != STMT_OUTPUT_SECTION)
          link = &(*link)->header.next;
        if (*link != nullptr && (*link)->header.kind == STMT_INPUT_FILE &&
            &(*link)->input_statement == at->next_real_file)
          after = link;
      }
      chain_insert(holder, after, stmts);
      plugin_insert = at;
    } else {
      // Not on any list: they stay at the end.
      chain_insert(list, list->tail, stmts);
    }
    chain_insert(&input_file_chain, &at->next_real_file, inputs);
    const bool nameless_first = at == first_file && !first_file->flags.real_file;
    chain_insert(&file_chain, nameless_first ? &file_chain.head : &at->next, files);
  } else {
    chain_insert(&input_file_chain, input_file_chain.tail, inputs);
    chain_insert(&file_chain, file_chain.tail, files);
  }

  // 5. The archives after them are searched again for what the new objects
  // need; the members found go to their archive's place.
  lang_input_statement_type** rescan_from = file_chain.tail;
  lang_statement_iteration++;
  open_inputs(statement_list.head, nullptr, 2);
  plugin_insert = nullptr;
  plugin_undefs = nullptr;
  rescan_files_place(rescan_from);
}

// --- The driver -------------------------------------------------------------------------------

namespace {

// --version-exports-section: the names listed in the inputs' .exports
// sections become the global patterns of one version, everything else is
// local to it.
void version_exports_register() {
  symbol_version_pattern* globals = nullptr;
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    if (f->the_kam == nullptr) continue;
    asection* sec = kam_find_section(f->the_kam, ".exports");
    if (sec == nullptr) continue;
    kam_byte* contents = nullptr;
    if (!kam_malloc_and_get_section(f->the_kam, sec, &contents)) {
      msg_stderr("%X%P: unable to read .exports section contents\n");
      continue;
    }
    const kam_size_type len = sec->size;
    kam_size_type at = 0;
    while (at < len) {
      kam_size_type end = at;
      while (end < len && contents[end] != '\0') ++end;
      if (end > at)
        globals = lang_version_pattern_make(
            globals,
            lang_pool_strndup(reinterpret_cast<const char*>(contents) + at, end - at),
            nullptr, false);
      at = end + 1;
    }
    free(contents);
    sec->flags |= KAM_SEC_KEEP | KAM_SEC_EXCLUDE;
  }
  symbol_version_pattern* locals = lang_version_pattern_make(nullptr, "*", nullptr, false);
  lang_version_node_enroll(link_args.version_exports_section,
                           lang_version_node_make(globals, locals), nullptr);
}

void non_contiguous_discards_report() {
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    kam* k = f->the_kam;
    if (k == nullptr || f->flags.symbols_only || (k->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0 ||
        (k->file_flags & KAM_FILE_DYNAMIC) != 0)
      continue;
    for (asection* sec = k->sections; sec != nullptr; sec = sec->next)
      if (sec->output_section == nullptr && (sec->flags & KAM_SEC_LINKER_CREATED) == 0)
        msg_stderr("%P: warning: --enable-non-contiguous-regions discards section `%pA' from "
                   "`%pB'\n",
                   sec, k);
  }
}

}  // namespace

void lang_run_phases() {
  // Section-ordering lists go before the first wild statement.
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    if (os->sort_children.head == nullptr) continue;
    lang_statement_union_type** at = &os->children.head;
    while (*at != nullptr && (*at)->header.kind != STMT_WILD) at = &(*at)->header.next;
    const bool at_end = *at == nullptr;
    *os->sort_children.tail = *at;
    *at = os->sort_children.head;
    if (at_end) os->children.tail = os->sort_children.tail;
    lang_stmt_list_start(&os->sort_children);
  }
  if (link_info.dynamic_list != nullptr) lang_version_hashes_prepare(&link_info.dynamic_list->head);
  current_target = lang_default_target;
  lang_walk_all_statements(lang_create_output_cb);
  const unsigned octets = kam_cpu_octets_per_byte(kam_file_arch(link_info.output),
                                                  kam_file_mach(link_info.output));
  if (octets == 0 || (octets & (octets - 1)) != 0)
    msg_stderr("%F%P: internal error %s %d\n", __FILE__, __LINE__);
  lang_octet_shift = 0;
  while ((1u << lang_octet_shift) < octets) lang_octet_shift++;
  emul_call_make_output_statements();
  for (lang_undef_name* u = lang_undef_list; u != nullptr; u = u->next) {
    kam_link_hash_entry* h = kam_link_symbol_find(link_info.hash, u->name, true, true, false);
    if (h == nullptr) msg_stderr("%F%P: kam_link_hash_lookup failed: %E\n");
    if (h->type == link_sym_fresh) {
      h->type = link_sym_undefined;
      h->undef_owner = nullptr;
      h->regular_ref = 1;
      kam_link_queue_undefined(link_info.hash, h);
    }
  }
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    if (r->origin_exp != nullptr) exp_fold_plain(r->origin_exp, abs_output_section);
    if (r->length_exp != nullptr) exp_fold_plain(r->length_exp, abs_output_section);
  }
  current_target = lang_default_target;
  lang_statement_iteration++;
  open_inputs(statement_list.head, nullptr, 0);
  // Every missing input was reported where it was searched for.
  if (input_flags.missing_file) msg_stderr("%F");
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    if (r->origin_exp != nullptr) {
      exp_fold_plain(r->origin_exp, abs_output_section);
      if (exp_state.result.valid) {
        r->origin = exp_state.result.value;
        r->current = r->origin;
      } else {
        msg_stderr("%P: invalid origin for memory region %s\n", r->name_list.name);
      }
    }
    if (r->length_exp != nullptr) {
      exp_fold_plain(r->length_exp, abs_output_section);
      if (exp_state.result.valid)
        r->length = exp_state.result.value;
      else
        msg_stderr("%P: invalid length for memory region %s\n", r->name_list.name);
    }
  }
  emul_call_pre_plugin_symbols_done();
  if (link_info.plugin_active)
    lang_plugin_replacement();
  else
    lang_object_only_decide();
  emul_call_inputs_opened();
  lang_map_as_needed_emit();
  lang_ctf_open_inputs();
  lang_inputs_compat_check();
  if (link_args.version_exports_section != nullptr) version_exports_register();
  ctorset_emit_data();
  bounds_for_input_sections();
  ehdr_start_prepare();
  exp_state.phase = lang_mark_phase;
  bool found_end = false;
  lang_do_assignments_1(&statement_list, abs_output_section, 0, &found_end);
  exp_state.phase = lang_first_phase;
  lang_commons_allocate();
  lang_wilds_resolve();
  lang_keep_mark_walk(statement_list.head);
  lang_gc_roots_record();
  if (link_info.gc_sections) {
    link_info.output->target->collect_unused_sections(link_info.output, &link_info);
  }
  // What the relocations will need of the output (GOT and PLT entries,
  // dynamic relocations); a failing input spoils the output.
  if (link_info.check_relocs_after_open) {
    // An input's bytes are wanted again only by the merging of mergeable
    // sections below and when it is written (a later read maps them anew),
    // so its view goes once its relocations are read.
    for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
      if (!kam_link_scan_relocs(f, &link_info)) link_config.output_ok = false;
      kam_cache_release_view(f);
    }
  }
  emul_call_relocs_checked();
  lang_wilds_rematch(statement_list.head);
  lang_sort_section_apply(statement_list.head);
  lang_statement_iteration++;
  lang_bind_inputs_to_outputs(statement_list.head, nullptr, nullptr);
  section_addresses_apply(statement_list.head);
  lang_inserts_apply(abs_output_section->header.next);
  emul_call_pre_orphan_placement();
  lang_orphans_settle();
  output_sections_in_statement_order();
  if (!kam_link_relocatable(&link_info)) {
    if (!link_info.output->target->merge_mergeable_sections(link_info.output, &link_info))
      msg_stderr("%F%P: kam_merge_sections failed: %E\n");
    for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data))
      kam_cache_release_view(f);
  }
  lang_ctf_link();
  // Load regions follow the previous section's.
  lang_output_section_statement_type* prev = nullptr;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    if (prev != nullptr && os->lma_region == nullptr && os->load_base == nullptr &&
        os->addr_tree == nullptr && os->region == prev->region)
      os->lma_region = prev->lma_region;
    prev = os;
  }
  bounds_check_placed();
  bounds_for_output_sections();
  emul_call_pre_layout();
  lang_phdrs_record();
  bool relax = false;
  exp_state.phase = lang_allocating_phase;
  sizing_pass = 0;
  const bool checks = static_cast<unsigned>(link_info.relax_setting) >= 2;
  region_choice_checked = checks;
  lang_size_with_relro(&relax, false);
  region_choice_checked = false;
  // The layout as it stands is checked even when relaxing; an emulation
  // that relaxes sizes again (with checks) in layout_done.
  lang_size_with_relro(&relax, true);
  emul_call_layout_done();
  bounds_finish();
  lang_assignments_pass(lang_final_phase);
  emul_call_link_finish();
  exp_script_symbols_settle();
  if (link_args.check_section_addresses != 0) lang_addresses_check();
  if (link_info.non_contiguous_regions && link_info.non_contiguous_regions_warnings)
    non_contiguous_discards_report();
  for (options_call* c = options_calls; c != nullptr; c = c->next) {
    if (c->kind != OPTCALL_REQUIRED_SYMBOL) continue;
    kam_link_hash_entry* h = kam_link_symbol_find(link_info.hash, c->text, false, false, true);
    if (h == nullptr || (h->type != link_sym_defined && h->type != link_sym_weak_defined))
      msg_stderr("%X%P: required symbol `%s' not defined\n", c->text);
  }
  lang_link_wrapup();
}

void lang_create_output_file() {
  current_target = lang_default_target;
  lang_walk_all_statements(lang_create_output_cb);
}

void lang_open_inputs() {
  current_target = lang_default_target;
  lang_statement_iteration++;
  open_inputs(statement_list.head, nullptr, 0);
}

void phases_reset_for_tests() {
  image_output_discard();
  current_target = nullptr;
  lang_default_target = nullptr;
  lang_delete_output_on_failure = false;
  lang_entry_section_name = ".text";
  lang_octet_shift = 0;
  sizing_pass = 0;
  non_contiguous_assigned.clear();
  bounds_symbols.clear();
  plugin_insert = nullptr;
  plugin_undefs = nullptr;
}
