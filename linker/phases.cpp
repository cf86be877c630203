// The phase driver (lang_run_phases: one named step per line) and its
// steps: opening the output and the inputs, the LTO plug-ins' objects,
// mapping sections, placing orphans, recording program headers, and the
// checks after layout.  Sizing is the layout engine's (layout.cpp).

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
#include "linker/layout.h"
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
#include "objfile/hash.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/targets.h"
#include "support/host.h"
#include "support/probe_table.h"
#include "support/wildcard.h"

const char* lang_default_target;
bool lang_delete_output_on_failure;
const char* lang_entry_section_name = ".text";

namespace {

const char* current_target;

// The __start_, __stop_, .startof. and .sizeof. symbols made in this link.
enum bounds_kind : int { bounds_start, bounds_stop, bounds_startof, bounds_sizeof };
struct bounds_entry {
  kam_link_hash_entry* h;
  int kind;
};
std::vector<bounds_entry> bounds_symbols;

bool is_c_identifier(const char* name) {
  // Most section names start with a dot, which no locale counts as a
  // letter or digit.
  if (*name == '\0' || *name == '.') return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

void bounds_define(const std::string& name, asection* sec, int kind) {
  kam_link_hash_entry* h =
      link_info.output->target->define_section_bounds_symbol(&link_info, name.c_str(), sec);
  if (h != nullptr) bounds_symbols.push_back({h, kind});
}

void bounds_define_for_inputs() {
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    // A C identifier starts with no dot: most inputs have no such name,
    // and their sections (cold here) are not walked.
    if (f->the_kam == nullptr || !kam_file_section_names_seen(f->the_kam, KAM_NAMES_UNDOTTED))
      continue;
    for (asection* sec = f->the_kam->sections; sec != nullptr; sec = sec->next) {
      if (!is_c_identifier(sec->name)) continue;
      bounds_define(std::string("__start_") + sec->name, sec, bounds_start);
      bounds_define(std::string("__stop_") + sec->name, sec, bounds_stop);
    }
  }
}

// The map lists of the output sections serve only these entries, to find
// an heir for a section left out: without any they are not recorded.
void bounds_for_input_sections() {
  if (link_config.build_constructors) bounds_define_for_inputs();
  lang_map_lists_wanted = !bounds_symbols.empty();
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

}  // namespace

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

// Places SEC of F when no statement gave it an output section.
void orphan_settle(lang_input_statement_type* f, asection* sec) {
  if (sec->output_section != nullptr) return;
  if (f->flags.symbols_only) {
    link_info.output->target->symbols_only_input(sec, &link_info);
    return;
  }
  // (A group section of a final link is one: C++ objects hold hundreds.)
  if (lang_section_discarded(sec)) {
    sec->output_section = kam_abs_section();
    return;
  }
  const char* name = sec->name;
  if (strcmp(name, "COMMON") == 0) {
    // Commons stay common in a relocatable output unless -d.
    if (kam_link_relocatable(&link_info) && !link_args.force_common_definition) return;
    name = ".bss";
  }
  if (link_config.orphan_handling == orphan_handling_error)
    msg_stderr("%X%P: error: unplaced orphan section `%pA' from `%pB'\n", sec, f->the_kam);
  if (link_config.orphan_handling == orphan_handling_discard) {
    lang_output_section_statement_type* os = lang_out_stmt_find("/DISCARD/", 0, LANG_OS_CREATE);
    if (os->addr_tree == nullptr &&
        (kam_link_relocatable(&link_info) || (sec->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) == 0))
      os->addr_tree = exp_make_int(0);
    lang_section_attach(&os->children, sec, nullptr, nullptr, os);
    return;
  }
  // Sections that must not be merged with others of their name get an
  // output section of their own.
  const int constraint = orphan_is_unique(sec) ? SPECIAL : 0;
  lang_output_section_statement_type* os = emul_call_orphan_placement(sec, name, constraint);
  if (os == nullptr) {
    os = lang_out_stmt_find(name, constraint, LANG_OS_CREATE);
    if (os->addr_tree == nullptr &&
        (kam_link_relocatable(&link_info) || (sec->flags & (KAM_SEC_ALLOC | KAM_SEC_LOAD)) == 0))
      os->addr_tree = exp_make_int(0);
    lang_section_attach(&os->children, sec, nullptr, nullptr, os);
  }
  if (link_config.orphan_handling == orphan_handling_warn)
    msg_stderr("%P: warning: orphan section `%pA' from `%pB' being placed in section `%s'\n", sec,
               f->the_kam, os->name);
}

// Whether the orphans of F are the sections that matching found no
// statement for, and those are listed: every section a statement matched
// was attached or discarded by it, and the section list is the one matched.  (Until
// layout, a section keeps the output section it was given.)
bool orphans_listed(const lang_input_statement_type* f) {
  const lang_match_summary& m = f->match_summary;
  const kam* abfd = f->the_kam;
  return m.abfd == abfd && m.changes == abfd->section_list_changes && m.placed == m.matched &&
         m.unmatched <= lang_match_summary::max_unmatched && !link_info.non_contiguous_regions;
}

}  // namespace

namespace {

// The inputs' sections by name, made for the later namesakes of orphans
// (lang_orphan_later_namesakes) and kept for one pass of
// lang_orphans_settle, through which the inputs' section lists stay as
// they are.  An orphan placed by its kind joins its flags with those of
// its later namesakes: a walk of every input section for each would take
// time in the square of the orphans (65,300 of them took a minute).  The
// first orphans of a pass walk, from their own file on; once the walks
// have visited four times the inputs' sections, the sections are indexed,
// once, in a flat table of 40 bytes a section.  Making the index costs
// about what four whole walks do: a link with few such orphans pays at
// most twice what walking would, one with many stops walking early (64
// walks over 65,300 sections were a tenth of that link's work), and the
// orphans of a C library, among the last inputs, walk only what follows
// them (a C++ link of 100,000 sections spent more on the index than on
// all the rest of its orphans).
class orphan_namesake_index {
 public:
  bool later(asection* s, void (*join)(asection*, void*), void* context) {
    if (s->name == nullptr) return false;
    if (entries_.empty()) {
      if (walked_ < walk_budget()) return walk(s, join, context);
      build();
    }
    uint32_t k = probe(s->name, hash_of(s->name)).head;
    while (k != none && entries_[k].sec != s) k = entries_[k].next;
    if (k == none) return false;
    for (k = entries_[k].next; k != none; k = entries_[k].next) join(entries_[k].sec, context);
    return true;
  }

 private:
  static constexpr uint32_t none = UINT32_MAX;
  struct entry {
    asection* sec;
    uint32_t next;  // the next entry of the same name, in input order
  };
  struct slot {
    uint32_t head = none;  // the name's first and last entries
    uint32_t tail = none;
    uint32_t hash = 0;
  };

  // (Not the library's string hash: names that differ in a digit or two,
  // as orphans' often do, share its values by the thousand.)
  static uint32_t hash_of(const char* name) { return probe_table_string_hash(name); }

  // The slot of NAME (hash H), or the empty one where it would go.
  slot& probe(const char* name, uint32_t h) {
    for (uint32_t i = h & mask_;; i = (i + 1) & mask_) {
      slot& t = slots_[i];
      if (t.head == none || (t.hash == h && strcmp(entries_[t.head].sec->name, name) == 0))
        return t;
    }
  }

  // The sections the walks may visit before the index is made.
  uint64_t walk_budget() {
    if (budget_ == 0) {
      uint64_t count = 0;
      for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data))
        if ((f->file_flags & KAM_FILE_DYNAMIC) == 0) count += f->section_count;
      budget_ = count != 0 ? 4 * count : 1;
    }
    return budget_;
  }

  // Joins the namesakes of S that follow it, walking the inputs from its
  // file on (none when its file is no input of the link, or a library)
  // that may have sections of its name.
  bool walk(asection* s, void (*join)(asection*, void*), void* context) {
    kam* first = link_info.inputs;
    while (first != nullptr && first != s->owner) first = static_cast<kam*>(first->link_data);
    bool after = false;
    for (kam* f = first; f != nullptr; f = static_cast<kam*>(f->link_data)) {
      if ((f->file_flags & KAM_FILE_DYNAMIC) != 0) continue;
      // A file's walk starts where sections of the name's class may begin
      // (none for a file without one; S's own file has S's class).
      for (asection* t = kam_first_section_of_class(f, s->name); t != nullptr; t = t->next) {
        walked_++;
        if (t == s) {
          after = true;
          continue;
        }
        if (after && t->name != nullptr && strcmp(t->name, s->name) == 0) join(t, context);
      }
    }
    return true;
  }

  void build() {
    uint64_t count = 0;
    for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data))
      if ((f->file_flags & KAM_FILE_DYNAMIC) == 0)
        for (asection* t = f->sections; t != nullptr; t = t->next) count++;
    uint64_t room = 16;
    while (room < 2 * count) room *= 2;
    slots_.assign(room, slot{});
    mask_ = static_cast<uint32_t>(room - 1);
    entries_.reserve(count);
    for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
      if ((f->file_flags & KAM_FILE_DYNAMIC) != 0) continue;
      for (asection* t = f->sections; t != nullptr; t = t->next) {
        if (t->name == nullptr) continue;
        const auto k = static_cast<uint32_t>(entries_.size());
        entries_.push_back({t, none});
        const uint32_t h = hash_of(t->name);
        slot& at = probe(t->name, h);
        if (at.head == none) {
          at = {k, k, h};
        } else {
          entries_[at.tail].next = k;
          at.tail = k;
        }
      }
    }
  }

  uint64_t walked_ = 0;
  uint64_t budget_ = 0;
  uint32_t mask_ = 0;
  std::vector<entry> entries_;
  std::vector<slot> slots_;
};

orphan_namesake_index* orphan_namesakes = nullptr;

}  // namespace

bool lang_orphan_later_namesakes(asection* s, void (*join)(asection* t, void* context),
                                 void* context) {
  return orphan_namesakes != nullptr && orphan_namesakes->later(s, join, context);
}

void lang_orphans_settle() {
  orphan_namesake_index namesakes;
  orphan_namesakes = &namesakes;
  push_stat_ptr(&statement_list);
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    if (f->the_kam == nullptr) continue;
    // The section records of a large link lie cold all over memory: an
    // input whose orphans are known is not walked.
    asection* rest = f->the_kam->sections;
    if (orphans_listed(f)) {
      const lang_match_summary& m = f->match_summary;
      rest = nullptr;
      for (uint32_t k = 0; k < m.unmatched; k++) {
        asection* sec = m.unmatched_list[k];
        orphan_settle(f, sec);
        // Placing it changed the list: the walk goes on from it.
        if (f->the_kam->section_list_changes != m.changes) {
          rest = sec->next;
          break;
        }
      }
    }
    for (asection* sec = rest; sec != nullptr; sec = sec->next) orphan_settle(f, sec);
  }
  pop_stat_ptr();
  orphan_namesakes = nullptr;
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
    const kam_vma vend = (s->vma + sz) & mask, lend = (kam_section_lma(s) + sz) & mask;
    if (vend != 0 && vend < (s->vma & mask))
      msg_stderr("%X%P: section %s VMA wraps around address space\n", s->name);
    else if (lend != 0 && lend < (kam_section_lma(s) & mask))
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
    const kam_vma lma_a = kam_section_lma(list[a]), lma_b = kam_section_lma(list[b]);
    if (lma_a != lma_b) return lma_a < lma_b;
    return list[a]->index < list[b]->index;
  });
  for (size_t k = 1; k < order.size(); k++) {
    asection* p = list[order[k - 1]];
    asection* s = list[order[k]];
    if ((s->flags & KAM_SEC_LOAD) == 0 || (p->flags & KAM_SEC_LOAD) == 0) continue;
    const kam_vma p_lma = kam_section_lma(p), s_lma = kam_section_lma(s);
    const kam_vma pend = end_of(p_lma, p);
    if (s_lma <= pend || pend < p_lma) {
      msg_stderr("%X%P: section %s LMA [%V,%V] overlaps section %s LMA [%V,%V]\n", s->name,
                 s_lma, end_of(s_lma, s), p->name, p_lma, pend);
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

// A section-ordering file's statements go before the first wild statement
// of their output section.
void section_ordering_splice() {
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
}

void dynamic_list_prepare() {
  if (link_info.dynamic_list != nullptr) lang_version_hashes_prepare(&link_info.dynamic_list->head);
}

// The output named by the output-file statement, and the octets-per-byte
// shift of its architecture.
void output_open() {
  current_target = lang_default_target;
  lang_walk_all_statements(lang_create_output_cb);
  const unsigned octets = kam_cpu_octets_per_byte(kam_file_arch(link_info.output),
                                                  kam_file_mach(link_info.output));
  if (octets == 0 || (octets & (octets - 1)) != 0)
    msg_stderr("%F%P: internal error %s %d\n", __FILE__, __LINE__);
  lang_octet_shift = 0;
  while ((1u << lang_octet_shift) < octets) lang_octet_shift++;
}

// -u and EXTERN: each name becomes an undefined reference before any input
// is read, so that archives are searched for it.
void undefined_symbols_enter() {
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
}

// The memory regions' origin and length expressions, folded before the
// inputs are read (they may name only what the script defines so far).
void regions_fold() {
  for (lang_region_record* r = lang_region_list; r != nullptr; r = r->next) {
    if (r->origin_exp != nullptr) exp_fold_plain(r->origin_exp, abs_output_section);
    if (r->length_exp != nullptr) exp_fold_plain(r->length_exp, abs_output_section);
  }
}

// Every input of the tree, opened and its symbols added; a missing input
// (each reported where it was searched for) ends the link here.
void inputs_open() {
  current_target = lang_default_target;
  lang_statement_iteration++;
  open_inputs(statement_list.head, nullptr, 0);
  if (input_flags.missing_file) msg_stderr("%F");
}

// The regions' origins and lengths, folded again now that the inputs'
// symbols are known, become the regions' values.
void regions_settle() {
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
}

// The LTO plug-ins' objects replace what they claimed; without plug-ins,
// whether the link also writes an object-only output.
void plugin_objects_take() {
  if (link_info.plugin_active)
    lang_plugin_replacement();
  else
    lang_object_only_decide();
}

// --version-exports-section: the names listed in the inputs' .exports
// sections become the global patterns of one version, everything else is
// local to it.
void version_exports_register() {
  if (link_args.version_exports_section == nullptr) return;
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

void unused_sections_collect() {
  if (link_info.gc_sections)
    link_info.output->target->collect_unused_sections(link_info.output, &link_info);
}

// What the relocations will need of the output (GOT and PLT entries,
// dynamic relocations); a failing input spoils the output.  An input's
// bytes are wanted again only by the merging of mergeable sections and
// when it is written (a later read maps them anew), so its view goes once
// its relocations are read.
void relocs_scan() {
  if (!link_info.check_relocs_after_open) return;
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (!kam_link_scan_relocs(f, &link_info)) link_config.output_ok = false;
    kam_cache_release_view(f);
  }
}

// Every matched input section joins its output section's statement.
void inputs_bind() {
  lang_statement_iteration++;
  lang_bind_inputs_to_outputs(statement_list.head, nullptr, nullptr);
}

// Mergeable sections (strings, constants) are merged once every input is
// placed; the inputs' views are not needed again until writing.
void mergeable_sections_merge() {
  if (kam_link_relocatable(&link_info)) return;
  if (!link_info.output->target->merge_mergeable_sections(link_info.output, &link_info))
    msg_stderr("%F%P: kam_merge_sections failed: %E\n");
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data))
    kam_cache_release_view(f);
}

// An output section with no address, region or load address of its own
// that shares the previous one's region takes its load region too.
void load_regions_inherit() {
  lang_output_section_statement_type* prev = nullptr;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    if (prev != nullptr && os->lma_region == nullptr && os->load_base == nullptr &&
        os->addr_tree == nullptr && os->region == prev->region)
      os->lma_region = prev->lma_region;
    prev = os;
  }
}

void addresses_check() {
  if (link_args.check_section_addresses != 0) lang_addresses_check();
}

void non_contiguous_discards_report() {
  if (!link_info.non_contiguous_regions || !link_info.non_contiguous_regions_warnings) return;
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

// --require-defined: each name must be defined once the layout is done.
void required_symbols_check() {
  for (options_call* c = options_calls; c != nullptr; c = c->next) {
    if (c->kind != OPTCALL_REQUIRED_SYMBOL) continue;
    kam_link_hash_entry* h = kam_link_symbol_find(link_info.hash, c->text, false, false, true);
    if (h == nullptr || (h->type != link_sym_defined && h->type != link_sym_weak_defined))
      msg_stderr("%X%P: required symbol `%s' not defined\n", c->text);
  }
}

}  // namespace

void lang_run_phases() {
  section_ordering_splice();
  dynamic_list_prepare();
  output_open();
  emul_call_make_output_statements();
  undefined_symbols_enter();
  regions_fold();
  inputs_open();
  regions_settle();
  emul_call_pre_plugin_symbols_done();
  plugin_objects_take();
  emul_call_inputs_opened();
  lang_map_as_needed_emit();
  lang_ctf_open_inputs();
  lang_inputs_compat_check();
  version_exports_register();
  ctorset_emit_data();
  bounds_for_input_sections();
  ehdr_start_prepare();
  lang_assignments_mark();
  lang_commons_allocate();
  lang_wilds_resolve();
  lang_keep_mark_walk(statement_list.head);
  lang_gc_roots_record();
  unused_sections_collect();
  relocs_scan();
  emul_call_relocs_checked();
  lang_wilds_rematch(statement_list.head);
  lang_sort_section_apply(statement_list.head);
  inputs_bind();
  section_addresses_apply(statement_list.head);
  lang_inserts_apply(abs_output_section->header.next);
  emul_call_pre_orphan_placement();
  lang_orphans_settle();
  lang_sections_in_statement_order();
  mergeable_sections_merge();
  lang_ctf_link();
  load_regions_inherit();
  bounds_check_placed();
  bounds_for_output_sections();
  emul_call_pre_layout();
  lang_phdrs_record();
  lang_layout_first();
  emul_call_layout_done();
  bounds_finish();
  lang_assignments_pass(lang_final_phase);
  emul_call_link_finish();
  exp_script_symbols_settle();
  addresses_check();
  non_contiguous_discards_report();
  required_symbols_check();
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
  layout_reset_for_tests();
  bounds_symbols.clear();
  plugin_insert = nullptr;
  plugin_undefs = nullptr;
}
