// Between the option parser and the table of option effects.
#pragma once

// Applies CODE (the option service's optarg holds its argument).  ARGV and
// LAST_OPTIND name the word the option came from.
void options_apply(int code, int argc, char** argv, int last_optind);
