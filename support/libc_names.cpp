// The names this program shares with the C library: getopt, getopt_long,
// getopt_long_only, their variables optarg, optind, opterr and optopt, and
// fnmatch.  Our copies are thin forwarders to our own engines, defined with
// hidden visibility: every call inside the program binds to them, while they
// never enter the dynamic symbol table, so the C library's own functions and
// variables (and every shared object loaded later) keep theirs.
//
// The system headers are included on purpose: the compiler then checks that
// each definition matches the published prototype.
#include <fnmatch.h>
#include <getopt.h>
#include <unistd.h>

#include "support/getopt.h"
#include "support/wildcard.h"

#define VK_LOCAL __attribute__((visibility("hidden")))

extern "C" {

VK_LOCAL char* optarg = nullptr;
VK_LOCAL int optind = 1;
VK_LOCAL int opterr = 1;
VK_LOCAL int optopt = '?';

VK_LOCAL int getopt(int argc, char* const* argv, const char* optstring) noexcept {
  return getopt_engine(argc, argv, optstring, nullptr, nullptr, 0);
}

VK_LOCAL int getopt_long(int argc, char* const* argv, const char* optstring, const struct option* longopts,
                         int* longind) noexcept {
  return getopt_engine(argc, argv, optstring, longopts, longind, 0);
}

VK_LOCAL int getopt_long_only(int argc, char* const* argv, const char* optstring,
                              const struct option* longopts, int* longind) noexcept {
  return getopt_engine(argc, argv, optstring, longopts, longind, 1);
}

VK_LOCAL int fnmatch(const char* pattern, const char* string, int flags) {
  return vk_fnmatch(pattern, string, flags);
}

}  // extern "C"
