/*
 * Answers the linker core's callbacks: it admits archive members, reports symbol clashes,
 * undefined references and relocation trouble, collects constructor sets, decides segment splits
 * and emits the CTF section. The core reaches these functions through main_link_callbacks, and
 * most work on the shared link_info, link_config and link_args. Some reports depend on earlier
 * ones: repeated undefined names and relocation overflows are counted and then cut short. Optional
 * front-end work goes through front_hooks, whose entries may be null and are tested before use.
 * CTF output is emitted once, either early or late as the emulation chooses, after which its
 * dictionary is closed.
 */
#include "linker/callbacks.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf_link.h"
#include "linker/emulation.h"
#include "linker/front_hooks.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/lang_ctf.h"
#include "linker/load_inputs.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/linkhash.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "support/alloc.h"

ctf_dict* lang_ctf_output;
// Overflows still to be described in full. reloc_overflow counts this down to -1, which silences
// it; a value below -1 would never run out.
int link_overflow_budget = 10;

// The CTF entries forward to the emulation with lang_ctf_output as it stands at the time of the
// call, so the table itself can stay constant.
const kam_link_callback_table main_link_callbacks = {
    .on_archive_member = archive_member_wanted,
    .on_duplicate_definition = multiple_definition,
    .on_common_clash = common_symbol_clash,
    .on_set_element = set_element_seen,
    .on_ctor_dtor = ctor_dtor_seen,
    .on_warning = link_warning_report,
    .on_undefined = undefined_reference_report,
    .on_reloc_overflow = reloc_overflow,
    .on_dangerous_reloc = dangerous_reloc_report,
    .on_orphan_reloc = orphan_reloc_report,
    .on_notice = symbol_notice_hook,
    .print_error = msg_stderr,
    .print_info = msg_stdout,
    .print_map = msg_map,
    .segment_split_needed = lang_segment_split_needed,
    .on_ctf_strtab = lang_ctf_forward_strtab,
    .on_symtab_symbol = nullptr,
    .on_ctf_dynsym = lang_ctf_forward_dynsym,
    .ctf_emit_late = lang_ctf_late_output,
};

namespace {

bool map_header_printed;
// An owned copy of the name last reported undefined; the count below says how many times in a row
// it has come back since.
char* last_undefined_name;
int last_undefined_count;
// Set only when the table was created here, which lets the reset tell it from an ignore_hash
// supplied elsewhere.
kam_hash_table* warn_once_table;

// Information (not a warning) on standard error: shown under -w and never
// an error under --fatal-warnings.
void info_stderr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Flushing standard output first keeps the two streams in order when they go to the same place.
  fflush(stdout);
  vfinfo(stderr, format, args, false);
  fflush(stderr);
  va_end(args);
}

bool is_defined(const kam_link_hash_entry* h) {
  return h->type == link_sym_defined || h->type == link_sym_weak_defined;
}

bool is_undefined(const kam_link_hash_entry* h) {
  return h->type == link_sym_undefined || h->type == link_sym_weak_undefined;
}

// State carried through the section walk. The strings are borrowed from the caller of
// link_warning_report and need last only for that call.
struct warning_search {
  const char* symbol;
  const char* text;
  bool found;
};

void warning_site_find(kam* abfd, asection* sec, void* data) {
  auto* st = static_cast<warning_search*>(data);
  // The walk over sections is not cut short after a hit, so the remaining calls return here and
  // the warning is printed once.
  if (st->found) return;
  const long size = kam_reloc_vector_size(abfd, sec);
  // The code counts on a %F message not returning. Going on would pass a negative size to the
  // allocator here, and free relocs twice further down.
  if (size < 0) msg_stderr("%F%P: %pB: could not read relocs: %E\n", abfd);
  if (size == 0) return;
  auto** relocs = static_cast<arelent**>(must_malloc(static_cast<uint64_t>(size)));
  const long count = kam_read_section_relocs(abfd, sec, relocs, abfd->out_symbols);
  if (count < 0) {
    free(relocs);
    msg_stderr("%F%P: %pB: could not read relocs: %E\n", abfd);
  }
  for (long i = 0; i < count; ++i) {
    const arelent* r = relocs[i];
    // A relocation refers to its symbol through a slot in the symbol table, and either the slot or
    // the symbol may be null.
    const asymbol* sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
    if (sym != nullptr && sym->name != nullptr && strcmp(sym->name, st->symbol) == 0) {
      msg_stderr("%P: %H: %s%s\n", abfd, sec, r->address, "warning: ", st->text);
      st->found = true;
      break;
    }
  }
  free(relocs);
}

void search_file_for_warning(kam* abfd, warning_search* st) {
  // The table has to be fetched before the walk, because warning_site_find reads relocations
  // against abfd->out_symbols.
  if (!kam_link_fetch_symbol_table(abfd))
    msg_stderr("%F%P: %pB: could not read symbols: %E\n", abfd);
  kam_map_over_sections(abfd, warning_site_find, st);
}

}  // namespace

// --- Archive members ------------------------------------------------------------------------

bool archive_member_wanted(kam_link_info*, kam* member, const char* name, kam** replacement) {
  // Builds the input statement for the member, offers it to the plugins, checks that it is not
  // already linked, then registers it and writes the map and trace lines. Until registration the
  // statement belongs to this function, so each refusal frees it.
  auto* input = static_cast<lang_input_statement_type*>(
      must_calloc(1, sizeof(lang_input_statement_type)));
  input->header.kind = STMT_INPUT_FILE;
  input->filename = member->filename;
  input->local_sym_name = member->filename;
  input->the_kam = member;
  // Taken before any plugin sees the statement, so that messages show the member as it was found
  // even if input->the_kam is swapped.
  const lang_input_statement_type message_copy = *input;

  // Once the plugin symbols have been read, a member holding both IR and code is no longer
  // offered; it goes to the object-only check and is linked as an ordinary object.
  if (link_info.plugin_active &&
      !(link_info.plugin_symbols_read && member->lto_kind == lto_ir_and_code)) {
    if (front_hooks.offer_to_plugins != nullptr) front_hooks.offer_to_plugins(input);
    if (input->flags.plugin_claimed) {
      // A claim made after the IR symbols were read comes too late to be used, so the member is
      // refused without setting an error.
      if (link_info.plugin_symbols_read) {
        if (link_args.verbose) info_stderr("%pI: no new IR symbols to claim\n", &message_copy);
        input->flags.plugin_claimed = 0;
        free(input);
        return false;
      }
      input->flags.plugin_claim_archive = 1;
      *replacement = input->the_kam;
    }
  } else if (front_hooks.check_object_only != nullptr) {
    front_hooks.check_object_only(member);
  }

  // A file already on the input list has a successor or is the tail. The tail's link_data is null,
  // so it is recognised by inputs_tail pointing at that field. Adding the file again would corrupt
  // the chain.
  if (member->link_data != nullptr ||
      link_info.inputs_tail == reinterpret_cast<kam**>(&member->link_data)) {
    free(input);
    kam_set_error(KAM_E_BAD_ARCHIVE);
    return false;
  }

  if (member->archive != nullptr) {
    // The archive's own statement is made to point at the newest member, replacing the link to an
    // earlier one, unless it is flagged for reload.
    auto* parent = static_cast<lang_input_statement_type*>(member->archive->user_data);
    if (parent != nullptr && !parent->flags.reload) parent->next = input;
  }
  lang_input_register(input);

  if (link_config.map_file != nullptr) {
    kam_link_hash_entry* h = nullptr;
    if (link_info.hash != nullptr) {
      h = kam_link_symbol_find(link_info.hash, name, false, false, true);
      // With auto-import the reference may be recorded under the plain name: "__imp_foo" is then
      // looked up again as "foo", skipping six characters.
      if (h == nullptr && link_info.auto_import != 0 && strncmp(name, "__imp_", 6) == 0)
        h = kam_link_symbol_find(link_info.hash, name + 6, false, false, true);
    }
    kam* from = nullptr;
    if (h != nullptr) {
      // The file named in the map is the one that refers to the symbol, or the one that holds its
      // definition or common. For other symbol types, from stays null and only the symbol is
      // printed.
      if (is_undefined(h))
        from = h->undef_owner;
      else if (is_defined(h))
        from = h->def_section->owner;
      else if (h->type == link_sym_common)
        from = h->common->section->owner;
    }
    if (!map_header_printed) {
      msg_map("Archive member included to satisfy reference by file (symbol)\n\n");
      map_header_printed = true;
    }
    size_t len;
    // Members of a thin archive are files of their own, so the name alone identifies them.
    if (member->archive == nullptr || member->archive->thin_archive) {
      msg_map("%s", member->filename);
      len = strlen(member->filename);
    } else {
      msg_map("%s(%s)", member->archive->filename, member->filename);
      // The 2 counts the parentheses.
      len = strlen(member->archive->filename) + strlen(member->filename) + 2;
    }
    // The second column starts at 30 with at least two spaces before it. "liba.a(b.o)" is 6 + 3 +
    // 2 = 11 wide and gets 19 spaces; a name of 29 or more goes on a line of its own, followed by
    // 30 spaces. Without this test the padding could turn negative.
    if (len > 28) {
      msg_map_newline();
      len = 0;
    }
    msg_map_spaces(static_cast<int>(30 - len));
    if (from != nullptr) msg_map("%pB ", from);
    if (h != nullptr)
      msg_map("(%pT)\n", h->root.string);
    else
      msg_map("(%s)\n", name);
  }

  // At trace level 1 only thin-archive members are listed, since they are separate files on disk;
  // level 2 or verbose lists every member.
  if (link_args.trace_files >= 2 || link_args.verbose ||
      (link_args.trace_files == 1 && member->archive != nullptr && member->archive->thin_archive))
    msg_stdout("%pI\n", &message_copy);
  return true;
}

// --- Definitions ---------------------------------------------------------------------------------

void multiple_definition(kam_link_info*, kam_link_hash_entry* h, kam* nbfd, asection* nsec,
                         kam_vma nval) {
  if (link_info.allow_multiple_definition) return;
  asection* osec;
  kam_vma oval;
  kam* obfd;
  // The entry still describes the earlier definition. Any type other than a definition or an alias
  // means the callback was reached wrongly.
  switch (h->type) {
    case link_sym_defined:
      osec = h->def_section;
      oval = h->def_value;
      obfd = osec->owner;
      break;
    case link_sym_alias:
      // An alias has no section or owner of its own, so the null obfd later suppresses the "first
      // defined here" part.
      osec = kam_ind_section();
      oval = 0;
      obfd = nullptr;
      break;
    default:
      LANG_INTERNAL_ERROR();
  }
  // Two absolute definitions with the same value agree, so there is nothing to report.
  if (h->type == link_sym_defined && kam_is_abs_section(osec) && kam_is_abs_section(nsec) &&
      nval == oval)
    return;
  // A section whose output section is absolute is being discarded, so its definition does not
  // compete, unless the option prohibits even that. Symbols that are themselves absolute do not
  // qualify.
  if (!link_info.prohibit_multiple_abs_definition &&
      ((!kam_is_abs_section(osec) && kam_is_abs_section(osec->output_section)) ||
       (!kam_is_abs_section(nsec) && kam_is_abs_section(nsec->output_section))))
    return;

  const char* name = h->root.string;
  // With no file for the new definition the old place is reported instead, and obfd is cleared so
  // that it is not named twice.
  if (nbfd == nullptr) {
    nbfd = obfd;
    nsec = osec;
    nval = oval;
    obfd = nullptr;
  }
  if (link_info.multiple_definition_is_warning)
    msg_stderr("%P: %C: warning: multiple definition of `%pT'", nbfd, nsec, nval, name);
  else
    msg_stderr("%X%P: %C: multiple definition of `%pT'", nbfd, nsec, nval, name);
  // Continues the same line; the newline comes afterwards in both cases.
  if (obfd != nullptr && nbfd != nullptr) msg_stderr("; %D: first defined here", obfd, osec, oval);
  msg_stderr("\n");

  if (link_info.relax_setting == 0) {
    msg_stderr("%P: disabling relaxation; it will not work with multiple definitions\n");
    // Moving the setting off 0 also keeps this notice from being repeated for later clashes.
    link_info.relax_setting = 2;
  }
}

void common_symbol_clash(kam_link_info*, kam_link_hash_entry* h, kam* nbfd, int ntype,
                         kam_vma nsize) {
  if (!link_config.warn_common) return;
  const char* name = h->root.string;
  kam* obfd = nullptr;
  kam_vma osize = 0;
  // The entry must not have been updated yet: its type, size and owner are taken as the old side,
  // while ntype and nsize describe the new one.
  const int otype = h->type;
  if (otype == link_sym_common) {
    obfd = h->common->section->owner;
    osize = h->common_size;
  } else if (is_defined(h)) {
    // An alias reaches neither branch, so obfd stays null and the messages without "from" are
    // used.
    obfd = h->def_section->owner;
  }
  const auto definition_like = [](int t) {
    return t == link_sym_defined || t == link_sym_weak_defined || t == link_sym_alias;
  };

  if (definition_like(ntype)) {
    // A new definition can only meet an old common here; two definitions belong to
    // multiple_definition.
    if (otype != link_sym_common) LANG_INTERNAL_ERROR();
    if (obfd != nullptr)
      msg_stderr("%P: %pB: warning: definition of `%pT' overriding common from %pB\n", nbfd, name,
                 obfd);
    else
      msg_stderr("%P: %pB: warning: definition of `%pT' overriding common\n", nbfd, name);
  } else if (definition_like(otype)) {
    if (ntype != link_sym_common) LANG_INTERNAL_ERROR();
    if (obfd != nullptr)
      msg_stderr("%P: %pB: warning: common of `%pT' overridden by definition from %pB\n", nbfd,
                 name, obfd);
    else
      msg_stderr("%P: %pB: warning: common of `%pT' overridden by definition\n", nbfd, name);
  } else if (ntype == link_sym_common && otype == link_sym_common) {
    // Size decides between two commons. An old size of 8 against a new 4 reports the new one as
    // overridden by the larger; 4 against 8 reports it as overriding the smaller; equal sizes
    // report a plain duplicate.
    if (osize > nsize) {
      if (obfd != nullptr)
        msg_stderr("%P: %pB: warning: common of `%pT' overridden by larger common from %pB\n",
                   nbfd, name, obfd);
      else
        msg_stderr("%P: %pB: warning: common of `%pT' overridden by larger common\n", nbfd, name);
    } else if (nsize > osize) {
      if (obfd != nullptr)
        msg_stderr("%P: %pB: warning: common of `%pT' overriding smaller common from %pB\n",
                   nbfd, name, obfd);
      else
        msg_stderr("%P: %pB: warning: common of `%pT' overriding smaller common\n", nbfd, name);
    } else {
      if (obfd != nullptr)
        msg_stderr("%P: %pB and %pB: warning: multiple common of `%pT'\n", nbfd, obfd, name);
      else
        msg_stderr("%P: %pB: warning: multiple common of `%pT'\n", nbfd, name);
    }
  } else {
    LANG_INTERNAL_ERROR();
  }
}

// --- Constructor sets -----------------------------------------------------------------------------

void set_element_seen(kam_link_info*, kam_link_hash_entry* h, kam_reloc_code code, kam* abfd,
                      asection* sec, kam_vma value) {
  if (link_config.warn_constructors)
    msg_stderr("%P: warning: global constructor %s used\n", h->root.string);
  // The warning above is given whether or not sets are being built; everything after this needs
  // the option.
  if (!link_config.build_constructors) return;
  if (front_hooks.add_set_element != nullptr)
    front_hooks.add_set_element(h, code, nullptr, sec, value);
  // A fresh entry has no state yet. It becomes an undefined reference from this file, while an
  // entry that is already defined or referenced keeps its type.
  if (h->type == link_sym_fresh) {
    h->type = link_sym_undefined;
    h->undef_owner = abfd;
  }
}

void ctor_dtor_seen(kam_link_info*, bool constructor, const char* name, kam* abfd, asection* sec,
                    kam_vma value) {
  if (link_config.warn_constructors)
    msg_stderr("%P: warning: global constructor %s used\n", name);
  if (!link_config.build_constructors) return;

  // Tells whether a file's target can express the constructor relocation; a null file or a target
  // without a lookup cannot.
  const auto knows_ctor = [](kam* f) {
    return f != nullptr && f->target->howto_for_code != nullptr &&
           f->target->howto_for_code(f, KAM_RELOC_CTOR) != nullptr;
  };
  // The output's target should support the relocation. In a final link the input's support is
  // enough, but relocatable output has no such fallback.
  if (!knows_ctor(link_info.output) && (kam_link_relocatable(&link_info) || !knows_ctor(abfd)))
    msg_stderr("%F%P: KAM backend error: KAM_RELOC_CTOR unsupported\n");

  // Room enough for one prefix character, the 13 characters of either list name and the NUL: 15 of
  // 32 bytes.
  char set_name[32];
  char* p = set_name;
  if (abfd->target->symbol_prefix_char != 0) *p++ = static_cast<char>(abfd->target->symbol_prefix_char);
  strcpy(p, constructor ? "__CTOR_LIST__" : "__DTOR_LIST__");

  kam_link_hash_entry* h = kam_link_symbol_find(link_info.hash, set_name, true, true, true);
  // A null entry is fatal here, so the code below uses h unchecked. The map lookup in
  // archive_member_wanted, by contrast, accepts null.
  if (h == nullptr) msg_stderr("%F%P: kam_link_hash_lookup failed: %E\n");
  if (h->type == link_sym_fresh) {
    h->type = link_sym_undefined;
    h->undef_owner = abfd;
  }
  if (front_hooks.add_set_element != nullptr)
    front_hooks.add_set_element(h, KAM_RELOC_CTOR, name, sec, value);
}

// --- Warnings and undefined references -----------------------------------------------------------------

void link_warning_report(kam_link_info*, const char* warning, const char* symbol, kam* abfd,
                         asection* sec, kam_vma address) {
  // This one message is recognised by its exact text, so rewording it where it is issued would
  // defeat the option.
  if (!link_config.warn_multiple_gp && strcmp(warning, "using multiple gp values") == 0) return;
  // Reports the most precise place known: section and address first, then no file at all, then the
  // file alone. Only a file with a symbol but no section leads to the search below.
  if (sec != nullptr) {
    msg_stderr("%P: %C: %s%s\n", abfd, sec, address, "warning: ", warning);
    return;
  }
  if (abfd == nullptr) {
    msg_stderr("%P: %s%s\n", "warning: ", warning);
    return;
  }
  if (symbol == nullptr) {
    msg_stderr("%P: %pB: %s%s\n", abfd, "warning: ", warning);
    return;
  }
  // Looks for a relocation against the symbol to give the warning a location, first in the named
  // file and then in the other inputs. The loop ends at the first hit, as each file searched means
  // reading its symbols and relocations.
  warning_search st{symbol, warning, false};
  search_file_for_warning(abfd, &st);
  for (kam* f = link_info.inputs; !st.found && f != nullptr; f = static_cast<kam*>(f->link_data))
    if (f != abfd) search_file_for_warning(f, &st);
  // No reference was found anywhere, so the warning is given once against the file itself.
  if (!st.found) msg_stderr("%P: %pB: %s%s\n", abfd, "warning: ", warning);
}

void undefined_reference_report(kam_link_info*, const char* name, kam* abfd, asection* sec,
                                kam_vma address, bool is_error) {
  // Checked before the name is added below; the other way round, the first report under warn_once
  // would suppress itself.
  if (link_info.ignore_hash != nullptr &&
      kam_hash_find(link_info.ignore_hash, name, false, false) != nullptr)
    return;
  if (link_config.warn_once) {
    if (link_info.ignore_hash == nullptr) {
      // The table becomes link_info.ignore_hash, so a name entered here is skipped from its second
      // report on.
      warn_once_table = static_cast<kam_hash_table*>(must_calloc(1, sizeof(kam_hash_table)));
      if (!kam_hash_table_setup_sized(warn_once_table, kam_hash_entry_construct,
                                      sizeof(kam_hash_entry), 61))
        msg_stderr("%F%P: kam_hash_table_init failed: %E\n");
      link_info.ignore_hash = warn_once_table;
    }
    if (kam_hash_find(link_info.ignore_hash, name, true, true) == nullptr)
      msg_stderr("%F%P: kam_hash_lookup failed: %E\n");
  }

  // Only consecutive reports of one name are counted: reports for a, b, a start again at 0 each
  // time. The name is copied because the comparison happens in a later call.
  if (last_undefined_name != nullptr && strcmp(name, last_undefined_name) == 0) {
    ++last_undefined_count;
  } else {
    free(last_undefined_name);
    last_undefined_name = must_strdup(name);
    last_undefined_count = 0;
  }
  const int count = last_undefined_count;

  // The handler script follows the same limit as the messages, so it runs for no more than the
  // first five reports in a row.
  if (link_args.error_handling_script != nullptr && count < 5)
    input_run_error_handler(link_args.error_handling_script, "undefined-symbol", name);

  if (sec != nullptr) {
    // Counts 0 to 4 print in full, so the sixth report in a row says that more follow and the
    // seventh and later say nothing.
    if (count < 5) {
      if (is_error)
        msg_stderr("%X%P: %H: undefined reference to `%pT'\n", abfd, sec, address, name);
      else
        msg_stderr("%P: %H: warning: undefined reference to `%pT'\n", abfd, sec, address, name);
    } else if (count == 5) {
      if (is_error)
        msg_stderr("%X%P: %D: more undefined references to `%pT' follow\n", abfd, sec, address,
                   name);
      else
        msg_stderr("%P: %D: warning: more undefined references to `%pT' follow\n", abfd, sec,
                   address, name);
    } else if (is_error) {
      // Even a silent repeat sends %X when it is an error, so cutting the text short does not drop
      // the error mark.
      msg_stderr("%X");
    }
  } else {
    // Without a section there is no address to show, so the same limits apply with only the file
    // named.
    if (count < 5) {
      if (is_error)
        msg_stderr("%X%P: %pB: undefined reference to `%pT'\n", abfd, name);
      else
        msg_stderr("%P: %pB: warning: undefined reference to `%pT'\n", abfd, name);
    } else if (count == 5) {
      if (is_error)
        msg_stderr("%X%P: %pB: more undefined references to `%pT' follow\n", abfd, name);
      else
        msg_stderr("%P: %pB: warning: more undefined references to `%pT' follow\n", abfd, name);
    } else if (is_error) {
      msg_stderr("%X");
    }
  }
}

// --- Relocations ------------------------------------------------------------------------------------

void reloc_overflow(kam_link_info*, kam_link_hash_entry* h, const char* name,
                    const char* reloc_name, kam_vma addend, kam* abfd, asection* sec,
                    kam_vma address) {
  // Starting from 10, ten overflows are described in full, the eleventh prints the "omitted" line
  // and takes the budget from 0 to -1, and the twelfth stops here.
  if (link_overflow_budget == -1) return;
  // Printed before the budget test, so the "omitted" line also begins with a location.
  msg_stderr("%X%H:", abfd, sec, address);
  if (link_overflow_budget >= 0 && link_overflow_budget-- == 0) {
    msg_stderr(" additional relocation overflows omitted from the output\n");
    return;
  }
  // Aliases and warning entries are followed to the symbol they stand for, since the cases below
  // describe only undefined and defined symbols.
  if (h != nullptr) {
    while (h->type == link_sym_alias || h->type == link_sym_warning) h = h->link;
    if (is_undefined(h)) {
      msg_stderr(" relocation truncated to fit: %s against undefined symbol `%pT'", reloc_name,
                 h->root.string);
    } else if (is_defined(h)) {
      // An absolute section belongs to no input file, so the output is named as its place instead.
      asection* s = h->def_section;
      msg_stderr(" relocation truncated to fit: %s against symbol `%pT' defined in %pA section in %pB",
                 reloc_name, h->root.string, s,
                 kam_is_abs_section(s) ? link_info.output : s->owner);
    } else {
      LANG_INTERNAL_ERROR();
    }
  } else {
    // Without a hash entry there is no definition to describe, so the name passed by the caller is
    // all that can be shown.
    msg_stderr(" relocation truncated to fit: %s against `%pT'", reloc_name, name);
  }
  // Completes the line begun above; a zero addend is left out.
  if (addend != 0) msg_stderr("+%v", addend);
  msg_stderr("\n");
}

void dangerous_reloc_report(kam_link_info*, const char* message, kam* abfd, asection* sec,
                            kam_vma address) {
  msg_stderr("%X%H: dangerous relocation: %s\n", abfd, sec, address, message);
}

void orphan_reloc_report(kam_link_info*, const char* name, kam* abfd, asection* sec,
                         kam_vma address) {
  msg_stderr("%X%H: reloc refers to symbol `%pT' which is not being output\n", abfd, sec, address,
             name);
}

// --- Noticed symbols ------------------------------------------------------------------------------------

bool symbol_notice_hook(kam_link_info*, kam_link_hash_entry* h, kam_link_hash_entry*, kam* abfd,
                        asection* sec, kam_vma value, flagword) {
  // An entry may be missing; the reference is then only passed on. Here and below a missing hook
  // counts as success, while the hook's own result is returned unchanged.
  if (h == nullptr)
    return front_hooks.note_cross_reference == nullptr ||
           front_hooks.note_cross_reference(nullptr, abfd, sec, value);
  const char* name = h->root.string;
  if (link_info.notice_hash != nullptr &&
      kam_hash_find(link_info.notice_hash, name, false, false) != nullptr) {
    // A symbol in the undefined section is being referred to; any other section means this file
    // defines it.
    if (kam_is_und_section(sec))
      info_stderr("%P: %pB: reference to %s\n", abfd, name);
    else
      info_stderr("%P: %pB: definition of %s\n", abfd, name);
  }
  if (front_hooks.note_cross_reference != nullptr)
    return front_hooks.note_cross_reference(h, abfd, sec, value);
  return true;
}

// --- Segments --------------------------------------------------------------------------------------------

bool lang_segment_split_needed(kam_link_info*, kam*, asection* current, asection* previous,
                               bool new_segment) {
  // A split already decided on is never undone; the tests below can only add one.
  if (new_segment) return true;
  if (current == nullptr || previous == nullptr) return false;
  // The exclusive or leaves the code bit set when exactly one of the two sections holds code,
  // which is where separate code needs a new segment.
  if (link_info.separate_code && ((current->flags ^ previous->flags) & KAM_SEC_CODE) != 0)
    return true;
  lang_output_section_statement_type* a = lang_out_stmt_find_named_like(current);
  lang_output_section_statement_type* b = lang_out_stmt_find_named_like(previous);
  if (a == nullptr || b == nullptr) return false;
  // Sections placed in different memory regions must not share a segment. When either has no
  // output statement there is nothing to compare, and no split is asked for.
  return a->region != b->region;
}

// --- CTF -----------------------------------------------------------------------------------------------

void lang_ctf_forward_strtab(elf_string_pool* strtab) {
  emul_call_ctf_strings(lang_ctf_output, strtab);
}

int lang_ctf_forward_dynsym(uint64_t index, Elf_Internal_Sym* sym) {
  return emul_call_ctf_dynsym(lang_ctf_output, static_cast<int>(index), sym);
}

// The late entry point, called through the callback table. It does nothing if the early call has
// already emitted the output.
void lang_ctf_late_output() { lang_ctf_emit(true); }

void lang_ctf_emit(bool late) {
  // Null when there is no CTF to write or when it has already been written.
  if (lang_ctf_output == nullptr) return;
  // The emulation chooses the moment, so of an early and a late call only one gets past the test:
  // early output needs late to be false, late output needs early to be false.
  const bool early = emul_call_ctf_early() != 0;
  if ((!late && !early) || (late && early)) return;
  // Every dynamic symbol has been given.
  emul_call_ctf_dynsym(lang_ctf_output, 0, nullptr);
  // Even without a .ctf section the dictionary is still closed and the input pointers are cleared
  // below.
  asection* sec = link_info.output != nullptr ? kam_find_section(link_info.output, ".ctf") : nullptr;
  if (sec != nullptr) {
    uint64_t size = 0;
    unsigned char* bytes = ctf_link_emit(lang_ctf_output, &size, 4096);
    lang_ctf_report(lang_ctf_output);
    // Allocated from the section's owner, so the copy is released with that file and not here.
    kam_byte* kept = bytes != nullptr ? static_cast<kam_byte*>(kam_obj_alloc(sec->owner, size))
                                      : nullptr;
    if (kept != nullptr) {
      // The output's memory keeps the bytes for as long as the section
      // lives; the library's buffer goes.
      memcpy(kept, bytes, size);
      free(bytes);
      sec->contents = kept;
      sec->size = size;
      sec->flags |= KAM_SEC_IN_MEMORY | KAM_SEC_KEEP;
    } else {
      // Reached when either the emission or the copy failed; bytes may be null, which free
      // accepts.
      free(bytes);
      msg_stderr("%P: warning: CTF section emission failed; output will have no CTF section: %s\n",
                 ctf_error_text(ctf_last_error(lang_ctf_output)));
      // Emptied and excluded, so the link can finish without the section.
      sec->size = 0;
      sec->flags |= KAM_SEC_EXCLUDE;
    }
  }
  ctf_dict_close(lang_ctf_output);
  // Cleared so that a later call returns at the top and does not use the closed dictionary.
  lang_ctf_output = nullptr;
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file)
    f->the_ctf = nullptr;
}

void callbacks_reset_for_tests() {
  map_header_printed = false;
  free(last_undefined_name);
  last_undefined_name = nullptr;
  last_undefined_count = 0;
  if (warn_once_table != nullptr) {
    // The shared pointer is dropped before the table is destroyed, and only if it refers to this
    // table; one installed by other code is left in place.
    if (link_info.ignore_hash == warn_once_table) link_info.ignore_hash = nullptr;
    kam_hash_table_dispose(warn_once_table);
    free(warn_once_table);
    warn_once_table = nullptr;
  }
  link_overflow_budget = 10;
  lang_ctf_output = nullptr;
  front_hooks.offer_to_plugins = nullptr;
  front_hooks.add_set_element = nullptr;
  front_hooks.note_cross_reference = nullptr;
}
