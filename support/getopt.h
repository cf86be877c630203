// The option-parsing engine behind the published getopt, getopt_long and
// getopt_long_only (see libc_names.cpp, which gives the program its own
// copies of those names and of optarg, optind, opterr and optopt).
#pragma once

// The published long-option record and the published prototypes and
// variables.  Inside this program the names bind to our own copies.
#include <getopt.h>

enum { ORDER_STOP_AT_NONOPTION = 0, ORDER_PERMUTE = 1, ORDER_RETURN_NONOPTIONS = 2 };

// One step of option parsing over ARGV (see getopt_long).  LONGOPTS may be
// NULL; LONG_ONLY lets a single dash introduce long options.
int getopt_engine(int argc, char* const* argv, const char* optstring, const struct option* longopts,
                  int* longind, int long_only);

// Tests only: forget the engine's state and restore the variables' start
// values (optind 1, opterr 1, optopt '?', optarg NULL).
void getopt_reset_for_tests();
