// Argument vectors (NULL-terminated arrays of owned strings), @file response
// files, string concatenation and a binary search with a caller argument.
#pragma once

#include <cstddef>
#include <cstdio>

// Splits TEXT into arguments the way a shell splits a line: white space
// separates, single and double quotes group, a backslash escapes.  NULL for
// a NULL text; a blank text gives a vector with no arguments.
char** argv_split(const char* text);
char** argv_copy(char* const* argv);
void argv_release(char** argv);
int argv_length(char* const* argv);
// One argument a line, quoted so that argv_split reads it back; 0 on
// success, 1 when STREAM is NULL or a write failed.
int argv_write_file(char* const* argv, FILE* stream);
// Replaces every "@file" argument (after the program name) by the arguments
// written in the file, recursively.  The caller's array is never written: it
// is replaced by an owned copy the first time something changes.
void argv_expand_response_files(int* argcp, char*** argvp);

// Concatenation of NULL-terminated lists of strings.
size_t concat_total_length(const char* first, ...) __attribute__((sentinel));
char* concat_into_buffer(char* dst, const char* first, ...) __attribute__((sentinel));
extern char* concat_shared_buffer;
char* concat_into_shared(const char* first, ...) __attribute__((sentinel));
char* concat_new(const char* first, ...) __attribute__((sentinel));
char* concat_replace(char* old, const char* first, ...) __attribute__((sentinel));

void* bsearch_with_arg(const void* key, const void* base, int count, size_t size,
                       int (*compare)(const void* key, const void* element, void* arg), void* arg);
