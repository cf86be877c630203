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

// Tests only: forget the callbacks' state and hooks.
void callbacks_reset_for_tests();
