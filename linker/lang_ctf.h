// The front end's part of the CTF link: reading each input's CTF, linking
// it into the output dictionary, handing the output's strings and symbols
// over, writing the ".ctf" section and printing the library's messages.
#pragma once

#include <cstdint>

struct ctf_dict;
struct elf_string_pool;
struct Elf_Internal_Sym;

// Prints the queued CTF warnings and errors of DICT (the library's global
// queue when null); an internal error of DICT ends the link.
void lang_ctf_report(ctf_dict* dict);

// Phase-driver steps: open every input's CTF and create the output
// dictionary; later, add the inputs, link them and emit early.
void lang_ctf_open_inputs();
void lang_ctf_link();

// ELF emulation hooks (slots ctf_early, ctf_strings and ctf_dynsym).
int vkelf_ctf_early_p();
void vkelf_ctf_strtab_attach(ctf_dict* dict, elf_string_pool* strtab);
int vkelf_ctf_dynsym_attach(ctf_dict* dict, int symbol_index, Elf_Internal_Sym* sym);

// The string-table iterator given to the CTF library.
struct vkelf_ctf_strtab_state {
  elf_string_pool* strtab;
  uint64_t next_index;
};
const char* vkelf_ctf_strtab_next(uint32_t* offset, void* state);
