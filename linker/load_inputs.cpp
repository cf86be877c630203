/*
 * Turns input statements into linked files: load_symbols opens an entry, finds out whether it is
 * an archive, an object or a linker script, and adds its symbols to the link. Objects are first
 * put on the file chain and the link's input list, where their sections are checked for
 * discarding; scripts are parsed on the spot and their statements go into the list the caller
 * names. The remaining functions serve later steps: choosing an output target or its nearest match
 * in the other byte order, giving common symbols their space, and copying the sections of an
 * object-only file. For that copy, setup_section must have run over the sections before
 * copy_section does, as it records where each one goes.
 */
#include "linker/load_inputs.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "linker/emulation.h"
#include "linker/front_hooks.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "support/alloc.h"
#include "support/paths.h"

// Newest name first. The nodes and their names are allocated by lang_name_list_split and belong to
// this list.
lang_name_list* lang_excluded_libs;
bool lang_script_input_in_place;
// Handed to each file as it is registered, so a change affects just the files registered
// afterwards.
uint32_t lang_input_small_data_size = 8;

namespace {

// How deep each input statement lies in scripts read in place of inputs
// (statements named directly by the command line or the main script are 0).
std::unordered_map<const lang_input_statement_type*, int> script_input_depth;

// Set with the first common symbol written to the map, so the heading appears once even over
// several walks.
bool commons_header_printed;

// Groups are entered at the same depth, because being inside a group adds no level of script
// nesting.
void record_depth(lang_statement_union_type* s, int depth) {
  for (; s != nullptr; s = s->header.next) {
    if (s->header.kind == STMT_INPUT_FILE)
      script_input_depth[&s->input_statement] = depth;
    else if (s->header.kind == STMT_GROUP)
      record_depth(s->group_statement.children.head, depth);
  }
}

// A file in no object format, read as a linker script in the input's place.
void read_script_in_place(lang_input_statement_type* entry, lang_statement_list_type* place) {
  auto found = script_input_depth.find(entry);
  // A statement that was never recorded came from the command line or the main script. Each script
  // read in place records its own statements one level deeper, so a script that names itself runs
  // into the limit instead of recursing without end.
  const int depth = found != script_input_depth.end() ? found->second : 0;
  if (depth >= LANG_SCRIPT_INPUT_DEPTH_MAX)
    msg_stderr("%F%P: %s: linker script inputs nested too deeply (more than %d levels)\n",
               entry->filename, LANG_SCRIPT_INPUT_DEPTH_MAX);

  if (entry->the_kam != nullptr) kam_close_after_done(entry->the_kam);
  // The object handle is given up before the file is opened again as a script, and clearing it
  // keeps later code from using a closed one.
  entry->the_kam = nullptr;
  script_open_for_parse(entry->filename);

  // Taken before parsing: the slot at the tail then points to the first statement the script adds,
  // or stays null if it adds none.
  lang_statement_union_type** first_new = place->tail;
  push_stat_ptr(place);
  const input_file_flags saved = input_flags;
  // Files the script names are treated as the entry itself was, for example still as needed or
  // whole archive. The parser's own flags are put back afterwards.
  input_flags.dynamic = entry->flags.dynamic;
  input_flags.add_needed_for_dynamic = entry->flags.add_needed_for_dynamic;
  input_flags.as_needed = entry->flags.as_needed;
  input_flags.whole_archive = entry->flags.whole_archive;
  // The old value is restored, and not simply false, so that a nested script leaves the outer one
  // still marked as in place.
  const bool saved_in_place = lang_script_input_in_place;
  lang_script_input_in_place = true;
  if (front_hooks.parse_input_script != nullptr) front_hooks.parse_input_script(entry->filename);
  lang_script_input_in_place = saved_in_place;
  // A missing file found while parsing has to outlive the restoring of the flags; other changes
  // the script made to them are dropped.
  const bool missing = input_flags.missing_file;
  input_flags = saved;
  if (missing) input_flags.missing_file = 1;
  pop_stat_ptr();

  // This has to follow the parse, since the new statements must have their depth on record before
  // they are loaded in turn.
  record_depth(*first_new, depth + 1);
  entry->flags.loaded = 1;
}

// Matches on the file name without its directory. A listed name may leave out the ".a": for
// libfoo.a, of 8 characters, both "libfoo.a" and the 6-character "libfoo" match, and "ALL" matches
// whatever the archive is called.
bool excluded_archive(const kam* archive) {
  const char* base = base_name_of(archive->filename);
  const size_t len = strlen(base);
  for (lang_name_list* n = lang_excluded_libs; n != nullptr; n = n->next) {
    if (strcmp(n->name, "ALL") == 0 || strcmp(n->name, base) == 0) return true;
    const size_t nlen = strlen(n->name);
    if (len > 2 && strcmp(base + len - 2, ".a") == 0 && nlen == len - 2 &&
        strncmp(n->name, base, nlen) == 0)
      return true;
  }
  return false;
}

[[noreturn]] void error_adding_symbols(kam* abfd) {
  msg_stderr("%F%P: %pB: error adding symbols: %E\n", abfd);
  exit_with_cleanup(1);
}

// Adds each member's symbols whether or not something refers to them.
bool load_whole_archive(lang_input_statement_type* entry) {
  kam* archive = entry->the_kam;
  bool loaded = true;
  for (kam* member = kam_open_next_member(archive, nullptr); member != nullptr;
       member = kam_open_next_member(archive, member)) {
    if (!kam_recognize_format(member, kam_kind_object))
      msg_stderr("%F%P: %pB: member %pB in archive is not an object\n", archive, member);
    // During an object-only relink, the front end may turn members down; those are skipped before
    // the link is told of them.
    if (link_config.object_only_relink && front_hooks.object_only_member_wanted != nullptr &&
        !front_hooks.object_only_member_wanted(archive, member))
      continue;
    kam* subst = nullptr;
    // The callback may supply another file to stand for the member, and the symbols are then read
    // from that one. Errors still name the member.
    if (!link_info.callbacks->on_archive_member(&link_info, member, "--whole-archive", &subst))
      LANG_ABORT();
    kam* adding = subst != nullptr ? subst : member;
    if (!adding->target->add_link_symbols(adding, &link_info)) {
      error_adding_symbols(member);
      loaded = false;
    }
  }
  // The walk ends at the end of the archive; anything else is a member
  // that could not be read, which would otherwise be dropped unseen.
  if (kam_current_error() != KAM_E_END_OF_ARCHIVE) error_adding_symbols(archive);
  entry->flags.loaded = loaded;
  return loaded;
}

// The copy belongs to the caller, who frees it. The cast to unsigned char matters because tolower
// is undefined for negative values.
char* lowered(const char* s) {
  char* copy = must_strdup(s);
  for (char* p = copy; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return copy;
}

// Removes the first occurrence of WORD from TEXT in place.
void cut_word(char* text, const char* word) {
  char* at = strstr(text, word);
  // The two ranges overlap, hence memmove, and the extra byte carries the terminator along.
  // Cutting "big" from "elf32-bigarm" leaves "elf32-arm".
  if (at != nullptr) memmove(at, at + strlen(word), strlen(at + strlen(word)) + 1);
}

struct nearest_state {
  const kam_format_vector* original;
  uint32_t want_endian;  // KAM_ENDIAN_BIG or KAM_ENDIAN_LITTLE
  // Null until a first candidate qualifies; the score means nothing before that.
  const kam_format_vector* winner;
  int winner_score;
};

}  // namespace

// --- Excluded libraries ---------------------------------------------------------------------

void lang_name_list_split(const char* text) {
  const char* p = text;
  for (;;) {
    const size_t len = strcspn(p, ",:");
    auto* node = static_cast<lang_name_list*>(must_malloc(sizeof(lang_name_list)));
    node->name = must_strndup(p, len);
    node->next = lang_excluded_libs;
    lang_excluded_libs = node;
    if (p[len] == '\0') break;
    p += len + 1;
  }
}

// --- Loading ------------------------------------------------------------------------------------

bool load_symbols(lang_input_statement_type* entry, lang_statement_list_type* place) {
  if (entry->flags.loaded) return true;
  input_open_entry(entry);
  // A file that could not be opened is passed over here and its entry is not marked as loaded.
  if (entry->flags.missing_file || entry->the_kam == nullptr) return true;

  if (link_args.trace_files != 0 || link_args.verbose) msg_stdout("%pI\n", entry);

  kam* abfd = entry->the_kam;
  char** matching = nullptr;
  if (!kam_recognize_format(abfd, kam_kind_archive) &&
      !kam_recognize_format_list(abfd, kam_kind_object, &matching)) {
    // Saved first, because the emulation's hook may itself cause errors. The hook gets its chance
    // before the file is rejected or tried as a script.
    const kam_error_type err = kam_current_error();
    if (current_emulation != nullptr && emul_call_unknown_input(entry)) {
      free(matching);
      return true;
    }
    if (err == KAM_E_AMBIGUOUS) {
      msg_stderr("%P: %pB: file not recognized: %E; matching formats:", abfd);
      for (char** m = matching; m != nullptr && *m != nullptr; ++m) msg_stderr(" %s", *m);
      free(matching);
      msg_stderr("%F\n");
    } else if (err != KAM_E_UNRECOGNIZED || place == nullptr) {
      free(matching);
      msg_stderr("%F%P: %pB: file not recognized: %E\n", abfd);
    }
    free(matching);
    read_script_in_place(entry, place);
    return true;
  }
  free(matching);

  // The emulation can take over a recognized file completely; nothing below is then done for it.
  if (current_emulation != nullptr && emul_call_known_input(entry)) return true;

  if (abfd->kind == kam_kind_object) {
    // Registration comes before the symbols are added. A file being reloaded is on the chains
    // already and must not be linked in twice.
    if (!entry->flags.reload) lang_input_register(entry);
  } else if (abfd->kind == kam_kind_archive) {
    // The mark is set before symbols are read from the archive, on both the whole-archive path and
    // the common one.
    if (excluded_archive(abfd)) abfd->hide_symbols = 1;
    abfd->user_data = entry;
    if (entry->flags.whole_archive) return load_whole_archive(entry);
  }

  if (!abfd->target->add_link_symbols(abfd, &link_info)) error_adding_symbols(abfd);
  entry->flags.loaded = 1;
  return true;
}

void lang_section_discard_check(kam* abfd, asection* sec, void* data) {
  auto* entry = static_cast<lang_input_statement_type*>(data);
  // An entry wanted just for its symbols goes to the target's own hook, and neither of the tests
  // below applies to it.
  if (entry->flags.symbols_only) {
    abfd->target->symbols_only_input(sec, &link_info);
    return;
  }
  if (!kam_link_relocatable(&link_info) && (abfd->file_flags & KAM_FILE_PLUGIN_DUMMY) == 0 &&
      (sec->flags & (KAM_SEC_GROUP | KAM_SEC_KEEP | KAM_SEC_EXCLUDE)) == KAM_SEC_EXCLUDE)
    sec->output_section = kam_abs_section();
  if ((abfd->file_flags & KAM_FILE_DYNAMIC) == 0 && link_info.output != nullptr)
    link_info.output->target->dedupe_linked_section(abfd, sec, &link_info);
}

namespace {

// lang_section_discard_check for each section of ENTRY's file, with what
// depends only on the file and the link decided once.
void sections_discard_check(lang_input_statement_type* entry) {
  kam* abfd = entry->the_kam;
  // This must decide exactly as lang_section_discard_check does, so a change to one has to be made
  // in the other.
  if (entry->flags.symbols_only) {
    kam_map_over_sections(abfd, lang_section_discard_check, entry);
    return;
  }
  const bool drop_excluded =
      !kam_link_relocatable(&link_info) && (abfd->file_flags & KAM_FILE_PLUGIN_DUMMY) == 0;
  const kam_slot::dedupe_linked_section dedupe =
      (abfd->file_flags & KAM_FILE_DYNAMIC) == 0 && link_info.output != nullptr
          ? link_info.output->target->dedupe_linked_section
          : nullptr;
  constexpr flagword kept = KAM_SEC_GROUP | KAM_SEC_KEEP | KAM_SEC_EXCLUDE;
  uint32_t visited = 0;
  for (asection* sec = abfd->sections; sec != nullptr; sec = sec->next, visited++) {
    if (drop_excluded && (sec->flags & kept) == KAM_SEC_EXCLUDE)
      sec->output_section = kam_abs_section();
    if (dedupe != nullptr) dedupe(abfd, sec, &link_info);
  }
  // The walk must meet as many sections as the file counts; a difference means that the list and
  // its counter disagree.
  if (visited != abfd->section_count) KAM_ABORT();
}

}  // namespace

// Appends the file to both the statement chain and the link's input list. The entry must have an
// open file that is on neither.
void lang_input_register(lang_input_statement_type* entry) {
  *file_chain.tail = entry;
  file_chain.tail = &entry->next;

  kam* abfd = entry->the_kam;
  // The input list is threaded through link_data, so the address of this field becomes the new
  // tail.
  kam** own_link = reinterpret_cast<kam**>(&abfd->link_data);
  // A file already in the list has a non-null link, except for the last one, which is recognized
  // by the tail pointing at its field. The output itself must not become an input.
  if (abfd->link_data != nullptr || link_info.inputs_tail == own_link || abfd == link_info.output)
    LANG_INTERNAL_ERROR();
  *link_info.inputs_tail = abfd;
  link_info.inputs_tail = own_link;
  abfd->user_data = entry;
  kam_set_gp_size(abfd, lang_input_small_data_size);
  sections_discard_check(entry);
}

// --- Output target -------------------------------------------------------------------------------

const char* lang_pick_output_target(const char* requested, const char* current,
                                    const char* default_target) {
  if (requested != nullptr) return requested;
  // A current target equal to the default does not count as a choice, so the input files are
  // consulted before falling back on it.
  if (current != nullptr && (default_target == nullptr || strcmp(current, default_target) != 0))
    return current;
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file) {
    if (!f->flags.real_file) continue;
    // Opening files is a side effect of the search, which stops at the first one recognized as an
    // object.
    input_open_entry(f);
    if (f->the_kam != nullptr && kam_recognize_format(f->the_kam, kam_kind_object))
      return f->the_kam->target->name;
  }
  return default_target;
}

// Counts the leading characters that agree once case and byte-order words are removed.
// "elf32-bigarm" and "elf32-littlearm" both become "elf32-arm", so 9 characters agree and the
// score is 90.
int lang_target_name_score(const char* a, const char* b) {
  char* x = lowered(a);
  char* y = lowered(b);
  for (char* s : {x, y}) {
    cut_word(s, "big");
    cut_word(s, "little");
  }
  int score = 0;
  while (x[score] != '\0' && x[score] == y[score]) ++score;
  // A full match is weighted tenfold to beat names that share just a beginning; "elf32-mips"
  // against "elf32-arm" stays at 6.
  if (x[score] == '\0' && y[score] == '\0') score *= 10;
  free(x);
  free(y);
  return score;
}

namespace {

void consider_target(nearest_state* st, const kam_format_vector* candidate) {
  if (candidate->data_endian != st->want_endian) return;
  if (candidate->flavour != st->original->flavour) return;
  static const char* const generic[] = {"elf32-big", "elf64-big", "elf32-little", "elf64-little"};
  // The generic ELF targets are never offered as the nearest match, however well their names
  // compare.
  for (const char* g : generic)
    if (strcmp(candidate->name, g) == 0) return;
  const int score = lang_target_name_score(candidate->name, st->original->name);
  // The first candidate is taken even with a score of 0. After that a strictly better score is
  // needed, so the earlier one wins a tie.
  if (st->winner == nullptr || score > st->winner_score) {
    st->winner = candidate;
    st->winner_score = score;
  }
}

}  // namespace

int lang_target_nearest_cb(const kam_format_vector* candidate, void* data) {
  auto* st = static_cast<nearest_state*>(data);
  consider_target(st, candidate);
  // Some little-endian targets are listed only as the twins of big-endian
  // ones.
  if (candidate->opposite_endian_twin != nullptr) consider_target(st, candidate->opposite_endian_twin);
  // Zero keeps the enumeration going, since the best score is known only after the last target.
  return 0;
}

const kam_format_vector* lang_target_nearest(const kam_format_vector* original, int want_endian) {
  // Any value other than endian_little asks for a big-endian target. The result is null when
  // nothing has the right byte order and flavour.
  nearest_state st{original, want_endian == endian_little ? KAM_ENDIAN_LITTLE : KAM_ENDIAN_BIG,
                   nullptr, 0};
  kam_each_target_until(lang_target_nearest_cb, &st);
  return st.winner;
}

int lang_name_eq_cb(const kam_format_vector* candidate, void* data) {
  // Here a match is nonzero, which ends the enumeration at the target with that name.
  return strcmp(candidate->name, static_cast<const char*>(data)) == 0;
}

// --- Commons -------------------------------------------------------------------------------------

bool lang_common_place_symbol(kam_link_hash_entry* h, void* limit_arg) {
  if (h->type != link_sym_common) return true;
  const uint32_t limit = *static_cast<const uint32_t*>(limit_arg);
  const uint32_t power = h->common->alignment_power;
  // LIMIT is an alignment power. With a limit of 3, the ascending order leaves a symbol of power 4
  // alone and the descending order one of power 2; they stay common for a walk with another limit.
  if (link_config.sort_common == sort_common_ascending && power > limit) return true;
  if (link_config.sort_common == sort_common_descending && power < limit) return true;

  // Size and section are read before the allocation, which may change the entry, because the map
  // line still needs them.
  const kam_size_type size = h->common_size;
  asection* section = h->common->section;
  kam* output = link_info.output;
  if (!output->target->allocate_common_symbol(output, &link_info, h))
    msg_stderr("%F%P: could not define common symbol `%pT': %E\n", h->root.string);

  if (link_config.map_file != nullptr) {
    if (!commons_header_printed) {
      msg_map("\nAllocating common symbols\n");
      msg_map("Common symbol       size              file\n\n");
      commons_header_printed = true;
    }
    const char* name = h->root.string;
    char* demangled =
        link_args.demangling ? kam_demangle_symbol_name(output, name, 3) : nullptr;
    const char* shown = demangled != nullptr ? demangled : name;
    msg_map("%s", shown);
    // Measured before the demangled text is freed, as shown may point into it.
    size_t len = strlen(shown);
    free(demangled);
    // A name of 18 characters leaves two blanks before column 20; a longer one pushes the size to
    // the next line.
    if (len > 18) {
      msg_map_newline();
      len = 0;
    }
    msg_map_spaces(static_cast<int>(20 - len));
    char text[40];
    snprintf(text, sizeof text, "0x%-16" PRIx64, size);
    msg_map("%s", text);
    msg_map("%pB\n", section->owner);
  }
  return true;
}

// --- The object-only copy ------------------------------------------------------------------------

void setup_section(kam* ibfd, asection* isec, void* data) {
  auto* st = static_cast<lang_copy_state*>(data);
  if (isec == ibfd->object_only_section || st->failed) return;
  kam* obfd = st->output;
  asection* osec = kam_create_section_with_flags(obfd, isec->name, isec->flags);
  if (osec == nullptr) {
    st->failed = true;
    msg_stderr("%P%F: setup_section: %s: %s\n", "failed to create output section", isec->name);
  }
  kam_assign_section_size(osec, isec->size);
  osec->vma = isec->vma;
  if (!kam_set_section_lma(osec, kam_section_lma(isec))) must_fail_alloc(sizeof(kam_section_rare));
  osec->alignment_power = isec->alignment_power;
  osec->entsize = isec->entsize;
  isec->output_section = osec;
  // Each input section has an output section to itself, so its data starts at offset 0.
  isec->output_offset = 0;
  if ((isec->flags & KAM_SEC_GROUP) != 0) {
    asymbol* key = kam_group_key_symbol(isec, st->symbols);
    // The symbol that names the group is marked to be kept, as the copied group still depends on
    // it.
    if (key != nullptr) key->flags |= KAM_SYM_KEEP;
  }
  if (obfd->target->clone_private_section_data != nullptr &&
      !obfd->target->clone_private_section_data(ibfd, isec, obfd, osec)) {
    st->failed = true;
    msg_stderr("%P%F: setup_section: %s: %s\n", "failed to copy private data", isec->name);
  }
}

// Copies relocations and contents into the section that setup_section made. Groups and empty
// sections have nothing to copy here.
void copy_section(kam* ibfd, asection* isec, void* data) {
  auto* st = static_cast<lang_copy_state*>(data);
  if (isec == ibfd->object_only_section || st->failed) return;
  if ((isec->flags & KAM_SEC_GROUP) != 0 || isec->size == 0) return;
  asection* osec = isec->output_section;
  if (osec == nullptr) return;
  kam* obfd = st->output;

  long room = kam_reloc_vector_size(ibfd, isec);
  if (room < 0) {
    // A bad-operation error is taken to mean that the section has no relocations, not as a
    // failure.
    if (kam_current_error() != KAM_E_BAD_OPERATION) {
      st->failed = true;
      msg_stderr("%P%F: copy_section: %s: %s\n", kam_error_text(kam_current_error()), isec->name);
    }
    room = 0;
  }
  if (room == 0) {
    obfd->target->assign_section_relocs(obfd, osec, nullptr, 0);
  } else {
    // The output section keeps the relocation array: it lives in the
    // output's memory.
    auto** relocs = static_cast<arelent**>(kam_obj_alloc(obfd, static_cast<uint64_t>(room)));
    if (relocs == nullptr) {
      st->failed = true;
      msg_stderr("%P%F: copy_section: %s: %s\n", kam_error_text(kam_current_error()), isec->name);
    }
    const long count = kam_read_section_relocs(ibfd, isec, relocs, st->symbols);
    if (count < 0) {
      st->failed = true;
      msg_stderr("%P%F: copy_section: %s: %s\n", "relocation count is negative", isec->name);
    }
    // The space reserved is just an upper bound, so the count read can still be 0, and no array is
    // then attached.
    obfd->target->assign_section_relocs(obfd, osec, count == 0 ? nullptr : relocs,
                                         static_cast<unsigned>(count));
  }

  if ((isec->flags & KAM_SEC_HAS_CONTENTS) != 0) {
    kam_byte* contents = nullptr;
    if (!kam_malloc_and_get_section(ibfd, isec, &contents) ||
        !kam_put_section_data(obfd, osec, contents, 0, isec->size)) {
      free(contents);
      st->failed = true;
      msg_stderr("%P%F: copy_section: %s: %s\n", kam_error_text(kam_current_error()), isec->name);
    }
    // The buffer is private to this copy and is released once the output has been given the bytes.
    free(contents);
  }
}

void load_inputs_reset_for_tests() {
  while (lang_excluded_libs != nullptr) {
    lang_name_list* next = lang_excluded_libs->next;
    // The names were allocated by lang_name_list_split, so the const is just a view and they can
    // be freed here.
    free(const_cast<char*>(lang_excluded_libs->name));
    free(lang_excluded_libs);
    lang_excluded_libs = next;
  }
  script_input_depth.clear();
  commons_header_printed = false;
  lang_script_input_in_place = false;
  lang_input_small_data_size = 8;
  front_hooks.parse_input_script = nullptr;
  front_hooks.object_only_member_wanted = nullptr;
}
