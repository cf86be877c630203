// Shell-wildcard matching (the engine behind the program's own fnmatch) and
// the helpers that decide whether two file names denote the same file.
#pragma once

#include <cstddef>
#include <cstdint>

// The published flag values of fnmatch.
enum : int {
  VK_FNM_PATHNAME = 1,     // wildcards never match "/"
  VK_FNM_NOESCAPE = 2,     // a backslash is an ordinary character
  VK_FNM_PERIOD = 4,       // a leading "." must be matched explicitly
  VK_FNM_LEADING_DIR = 8,  // the pattern may match a leading directory part
  VK_FNM_CASEFOLD = 16,    // compare letters without case
  VK_FNM_NOMATCH = 1,
};

// 0 when STRING matches PATTERN, VK_FNM_NOMATCH otherwise.  Runs in
// O(pattern x string) time whatever the number of "*" in the pattern.
int vk_fnmatch(const char* pattern, const char* string, int flags);

int fname_compare(const char* a, const char* b);
int fname_prefix_compare(const char* a, const char* b, size_t length);
// Case- and slash-insensitive hash of a file name.
uint32_t fname_hash(const char* name);
int fname_equal(const void* a, const void* b);
// Non-zero when both paths resolve to the same real path.
int fname_real_equal(const char* a, const char* b);
