// Paths, the working directory, process CPU time, relocation of configured
// directories and temporary files.
#pragma once

#include <cstdint>

// The working directory, remembered after the first success; NULL (with the
// first failure's errno) once it could not be found.
const char* current_directory();
int64_t cpu_time_micros();

// Pointers into PATH behind its last separator.
const char* base_name_of(const char* path);
const char* base_name_posix(const char* path);
const char* base_name_dos(const char* path);

// The resolved real path of PATH (any length), or a copy of PATH when it
// cannot be resolved; from the system's strdup, NULL only without memory.
char* real_path_copy(const char* path);

// TARGET_DIR expressed relative to where the running program lies, or NULL
// when the configured directory is to be used unchanged.  From malloc.
char* install_dir_relocate(const char* progname, const char* bin_dir, const char* target_dir);
char* install_dir_relocate_nolinks(const char* progname, const char* bin_dir, const char* target_dir);
char* install_dir_relocate_core(const char* progname, const char* bin_dir, const char* target_dir,
                                int resolve_links);

// The components of PATH, each with its trailing run of "/"; NULL for an
// empty path or without memory.  Release with argv_release.
char** path_components_of(const char* path, int* count);

// The temporary directory with a trailing "/", chosen once from TMPDIR, TMP,
// TEMP, /tmp/, /var/tmp and /tmp, else ".".
const char* scratch_dir_pick();
// Creates a new empty file DIR + PREFIX + six random characters + SUFFIX
// exclusively, closes it and returns its name (must_malloc).
char* scratch_file_create(const char* prefix, const char* suffix);
char* scratch_file_create_default(const char* suffix);

// Tests only: forget the remembered working and temporary directories.
void paths_reset_for_tests();
