// Generic ELF emulation helpers shared by the PowerPC emulations: path
// lists joined by the run-path separator, and the FreeBSD run-time
// loader's hints file (the directories it searches for libraries).
#pragma once

#include <cstdint>

// Appends PATH to *LIST (a heap string joined by the run-path separator)
// unless the list already holds it as a whole element.
void vkelf_path_list_append(char** list, const char* path);

// The directories of a hints file's contents DATA (SIZE bytes), each
// absolute one with SYSROOT (may be NULL or empty) in front: a malloc'd
// NULL-terminated array of malloc'd strings.  Damaged contents (short
// header, wrong magic or version, a list outside the file) give an empty
// array.
char** vkelf_hints_parse(const unsigned char* data, uint64_t size, const char* sysroot);
// Reads the file PATH the same way; a missing or unreadable file is an
// empty list.
char** vkelf_hints_read(const char* path, const char* sysroot);
void vkelf_hints_free(char** dirs);

// The hints directories of this run: sysroot + "/var/run/ld-elf.so.hints",
// read on first use and kept.
char* const* vkelf_hints_dirs();

// Tests only: forget the cached list.
void vkelf_reset_for_tests();
