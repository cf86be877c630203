// The front end's calls into the parts of the program that stand beside
// it: the script reader, the LTO plug-in host, the link map, the cross
// reference table, the constructor sets, the dependency file and the
// object-only output.  One record holds them all; the program's start-up
// fills it in once (linker/main/main.cpp), so that "who calls X" is a
// search for the slot and "what X is" a look at that one place.
//
// A slot left empty does nothing (or answers as the slot says): the unit
// tests run the option, input and callback code with no reader or host
// behind it, and fill in only the slots they watch.
#pragma once

#include <cstdio>

#include "objfile/kam.h"

struct lang_input_statement_type;

namespace front_slot {
using read_file = void (*)(const char* path);
using read_text = void (*)(const char* text, unsigned line);
using push_file = void (*)(FILE* file, const char* name, bool sysrooted);
using name_query = const char* (*)();
using take_option = int (*)(const char* text);
using offer_input = void (*)(lang_input_statement_type* entry);
using predicate = bool (*)();
using note_name = void (*)(const char* name);
using note_reference = bool (*)(kam_link_hash_entry* h, kam* abfd, asection* sec,
                                kam_vma value);
using symbol_line = bool (*)(kam_link_hash_entry* h, asection* sec);
using set_element = void (*)(kam_link_hash_entry* set, kam_reloc_code code, const char* name,
                             asection* sec, kam_vma value);
using check_file = void (*)(kam* file);
using member_wanted = bool (*)(kam* archive, kam* member);
}  // namespace front_slot

struct frontend_hooks {
  // --- The script reader ---
  // -T: reads a linker script where it stands on the command line.  Its
  // presence also says the program runs: -A, -L, the input remaps and
  // --oformat then take effect at once (the option tests only record them).
  front_slot::read_file read_script_file;
  // --defsym: reads the expression text, the LINEth --defsym.
  front_slot::read_text read_defsym;
  // -c: reads an MRI script.
  front_slot::read_file read_mri_script;
  // --version-script and --dynamic-list (and --export-dynamic-symbol-list).
  front_slot::read_file read_version_script;
  front_slot::read_file read_dynamic_list;
  // Pushes an open script file on the reader's include stack, with its
  // name and whether it lies under the sysroot.  Empty: the file is closed
  // again.
  front_slot::push_file push_script_file;
  // Parses the script just pushed as an input named NAME; its statements
  // go on the current statement list.
  front_slot::read_file parse_input_script;
  // The name of the script being read, if any: the directory its INPUT and
  // GROUP names are searched in first.
  front_slot::name_query current_script_name;

  // --- The LTO plug-in host ---
  // -plugin: loads the library.  -plugin-opt: gives it the option
  // (non-zero: refused).
  front_slot::read_file load_plugin;
  front_slot::take_option plugin_option;
  // Offers an opened input or archive member (its statement) to the
  // plug-ins; a claim sets the statement's plugin_claimed flag and may
  // replace its handle.
  front_slot::offer_input offer_to_plugins;
  // Whether plug-ins may still claim inputs (not yet all symbols read).
  // Empty: they may.
  front_slot::predicate plugins_may_claim;

  // --- Reports and side files ---
  // The dependency file: a file was opened as an input or a script.
  front_slot::note_name note_dependency;
  // Cross references and NOCROSSREFS: records a reference or definition of
  // H (H NULL: an as-needed checkpoint of ABFD with VALUE as its action);
  // false on failure.  Empty: true.
  front_slot::note_reference note_cross_reference;
  // The link map's own symbol line, behind the emulation's symbol_print.
  // Empty: nothing printed, true.
  front_slot::symbol_line map_symbol_line;
  // Constructor sets: adds an element (set entry, relocation code, name or
  // NULL, section, value).
  front_slot::set_element add_set_element;

  // --- The object-only output ---
  // Looks for a ".gnu_object_only" section in FILE.
  front_slot::check_file check_object_only;
  // During the object-only relink: whether MEMBER (by archive name and
  // position) is on the object-only archive list.  Empty: every member.
  front_slot::member_wanted object_only_member_wanted;
};

extern frontend_hooks front_hooks;
