// The front end's side of the link callbacks: the routines with which the
// object-file library reports archive members, multiple and common
// definitions, constructor entries, warnings, undefined references,
// relocation overflows and noticed symbols, and through which the ELF
// final link hands its string and symbol tables to the CTF link.
#pragma once

#include <cstdint>

#include "objfile/link_info.h"

struct ctf_dict;
struct lang_input_statement_type;

// The table that main installs in link_info.callbacks.
extern const kam_link_callback_table main_link_callbacks;

bool archive_member_wanted(kam_link_info* info, kam* member, const char* name,
                           kam** replacement);
void multiple_definition(kam_link_info* info, kam_link_hash_entry* h, kam* nbfd, asection* nsec,
                         kam_vma nval);
void common_symbol_clash(kam_link_info* info, kam_link_hash_entry* h, kam* nbfd, int ntype,
                         kam_vma nsize);
void set_element_seen(kam_link_info* info, kam_link_hash_entry* h, kam_reloc_code code,
                      kam* abfd, asection* sec, kam_vma value);
void ctor_dtor_seen(kam_link_info* info, bool constructor, const char* name, kam* abfd,
                    asection* sec, kam_vma value);
void link_warning_report(kam_link_info* info, const char* warning, const char* symbol,
                         kam* abfd, asection* sec, kam_vma address);
void undefined_reference_report(kam_link_info* info, const char* name, kam* abfd,
                                asection* sec, kam_vma address, bool is_error);
void reloc_overflow(kam_link_info* info, kam_link_hash_entry* h, const char* name,
                    const char* reloc_name, kam_vma addend, kam* abfd, asection* sec,
                    kam_vma address);
void dangerous_reloc_report(kam_link_info* info, const char* message, kam* abfd, asection* sec,
                            kam_vma address);
void orphan_reloc_report(kam_link_info* info, const char* name, kam* abfd, asection* sec,
                         kam_vma address);
bool symbol_notice_hook(kam_link_info* info, kam_link_hash_entry* h,
                        kam_link_hash_entry* alias_target, kam* abfd, asection* sec,
                        kam_vma value, flagword flags);
bool lang_segment_split_needed(kam_link_info* info, kam* output, asection* current,
                               asection* previous, bool new_segment);

// CTF hand-over.  The phase driver creates the CTF output dictionary;
// without one (there is none until the CTF library exists) these do
// nothing but ask the emulation.
extern ctf_dict* lang_ctf_output;
void lang_ctf_forward_strtab(elf_string_pool* strtab);
int lang_ctf_forward_dynsym(uint64_t index, Elf_Internal_Sym* sym);
void lang_ctf_late_output();
void lang_ctf_emit(bool late);

// How many relocation overflows are still reported in full: 10 at the
// start; -1 reports none; -2 (--verbose) or any other negative value
// reports every one.
extern int link_overflow_budget;

// --- Calls into the parts of the front end that live elsewhere ---------------------------
//
// NULL until the start-up installs them.

// The LTO plug-in host offers an archive member (its statement) to the
// plug-ins; a claim sets the statement's plugin_claimed flag and may
// replace its handle.
using lang_plugin_member_offer_fn = void (*)(lang_input_statement_type* member);
extern lang_plugin_member_offer_fn lang_plugin_member_offer;

// Constructor sets: add an element (entry of the set, relocation code,
// name or NULL, section, value).
using lang_set_element_add_fn = void (*)(kam_link_hash_entry* set, kam_reloc_code code,
                                         const char* name, asection* sec, kam_vma value);
extern lang_set_element_add_fn lang_set_element_add;

// Cross references and NOCROSSREFS: record a reference or definition of H
// (H NULL: an as-needed checkpoint of ABFD with VALUE as its action).
// Returns false on failure; does nothing and answers true when neither
// --cref nor NOCROSSREFS is in force.
using lang_cref_note_fn = bool (*)(kam_link_hash_entry* h, kam* abfd, asection* sec,
                                   kam_vma value);
extern lang_cref_note_fn lang_cref_note;

// Tests only: forget the callbacks' state and hooks.
void callbacks_reset_for_tests();
