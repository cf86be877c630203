// The -z keywords every ELF emulation accepts, the option hooks that give
// an emulation the -z option, and the help block of the ELF options.
#pragma once

#include <cstdio>

struct option;

// Applies one -z KEYWORD; the pack-relative-relocs pair only when
// WITH_PACK_RELATIVE (the 64-bit emulations).  A keyword no table knows is
// queued as an ignored-option note.  Invalid values are fatal.
void vkelf_z_keyword(const char* keyword, bool with_pack_relative);

// extend_options and take_option hooks that add only "z:" (the 64-bit and
// the 32-bit keyword sets).
void vkelf_z_extend_options(int short_len, char** shortopts, int long_count,
                            struct option** longopts, int really_long_count,
                            struct option** really_longopts);
bool vkelf_z_take_option64(int code);
bool vkelf_z_take_option32(int code);

// "ELF emulations:" and the help lines of the ELF options and -z keywords.
void vkelf_list_options(FILE* stream);
