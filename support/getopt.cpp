/*
 * Parses a command line in steps: a getopt_engine call yields one option, one error code, one
 * non-option under ORDER_RETURN_NONOPTIONS, or -1 when parsing stops. The position between calls
 * lives in the file-wide state and in optind, so two argument vectors cannot be parsed in
 * alternation. A call first finds the next element, with exchange moving skipped non-options
 * behind the options already handled. It then tries the long-option table through find_long, and
 * last reads one short-option character. Results also travel through optarg, optopt and the
 * caller's longind.
 */
#include "support/getopt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct engine_state {
  bool ready;
  const char* scan_point;  // next short-option character; NULL or "" means a new element
  // Skipped non-options occupy argv[nonopt_first, nonopt_last); equal indices mean that none are
  // waiting to be moved.
  int nonopt_first;
  int nonopt_last;
  int arg_ordering;
  // Only tested for null. It is read at initialisation and picks both the default ordering and the
  // wording of the invalid-option message.
  const char* posix_mode;
};

engine_state state;

// A lone "-" counts as an ordinary argument, not as an option without a letter.
bool is_nonoption(const char* element) { return element[0] != '-' || element[1] == '\0'; }

// Swaps the skipped non-options [nonopt_first, nonopt_last) with the options
// processed since [nonopt_last, optind), each block keeping its order.
void exchange(char** argv) {
  int bottom = state.nonopt_first;
  int middle = state.nonopt_last;
  int top = optind;
  while (top > middle && middle > bottom) {
    // Each round swaps the shorter block into its final place at the far end and leaves a smaller
    // problem of the same kind. With "a b -x" at indices 1 to 3 (bottom 1, middle 3, top 4), the
    // first swap gives "-x b a" and the second "-x a b".
    if (top - middle > middle - bottom) {
      int len = middle - bottom;
      for (int i = 0; i < len; ++i) {
        char* t = argv[bottom + i];
        argv[bottom + i] = argv[top - len + i];
        argv[top - len + i] = t;
      }
      top -= len;
    } else {
      int len = top - middle;
      for (int i = 0; i < len; ++i) {
        char* t = argv[bottom + i];
        argv[bottom + i] = argv[middle + i];
        argv[middle + i] = t;
      }
      bottom += len;
    }
  }
  // The non-options moved up by the number of options that passed them: in the example above the
  // range [1, 3) becomes [2, 4).
  state.nonopt_first += optind - state.nonopt_last;
  state.nonopt_last = optind;
}

void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message(const char* format, ...) {
  if (!opterr) return;
  va_list args;
  va_start(args, format);
  // Flushing first keeps the program's earlier output ahead of the message when both streams reach
  // the same place.
  fflush(stdout);
  vfprintf(stderr, format, args);
  va_end(args);
}

void move_scan_to_end() { state.scan_point = nullptr; }

// Looks NAME (LEN bytes) up: an exact match wins at once, otherwise the
// first prefix match unless a second one makes the name ambiguous.
const struct option* find_long(const struct option* longopts, const char* name, size_t len, int* index,
                               bool* ambiguous) {
  const struct option* found = nullptr;
  *ambiguous = false;
  int i = 0;
  for (const struct option* p = longopts; p->name != nullptr; ++p, ++i) {
    if (strncmp(p->name, name, len) != 0) continue;
    if (strlen(p->name) == len) {
      *index = i;
      *ambiguous = false;
      // An exact match clears an ambiguity already found: with "verbose", "version" and "ver" in
      // the table, "ver" picks the third.
      return p;
    }
    if (found == nullptr) {
      found = p;
      *index = i;
    } else {
      *ambiguous = true;
    }
  }
  // This is non-null for an ambiguous name too, so callers must test the ambiguous flag before
  // using the entry.
  return found;
}

// Success of a long option: store the index and the value.
int long_result(const struct option* found, int index, int* longind) {
  move_scan_to_end();
  if (longind != nullptr) *longind = index;
  // With a flag pointer the value is stored there and the caller sees 0; otherwise val itself is
  // the result. optind and optarg must already be final here.
  if (found->flag != nullptr) {
    *found->flag = found->val;
    return 0;
  }
  return found->val;
}

}  // namespace

int getopt_engine(int argc, char* const* argv, const char* optstring, const struct option* longopts,
                  int* longind, int long_only) {
  optarg = nullptr;
  // Setting optind to 0 forces a fresh start, as needed for a second argument vector. On the very
  // first call any other optind is kept as the starting index.
  if (optind == 0 || !state.ready) {
    if (optind == 0) optind = 1;
    state.nonopt_first = state.nonopt_last = optind;
    state.scan_point = nullptr;
    state.posix_mode = getenv("POSIXLY_CORRECT");
    if (optstring[0] == '-')
      state.arg_ordering = ORDER_RETURN_NONOPTIONS;
    else if (optstring[0] == '+' || state.posix_mode != nullptr)
      state.arg_ordering = ORDER_STOP_AT_NONOPTION;
    else
      state.arg_ordering = ORDER_PERMUTE;
    state.ready = true;
  }
  // The ordering prefix is read once, but it is never an option character,
  // on any call: otherwise "-" or "+" would be accepted as options and a
  // colon behind the prefix would lose its meaning after the first call.
  if (optstring[0] == '-' || optstring[0] == '+') ++optstring;
  // A leading colon makes a missing argument return ':' instead of '?'. Whether a message is
  // printed depends on opterr alone.
  const bool colon_mode = optstring[0] == ':';

  if (state.scan_point == nullptr || *state.scan_point == '\0') {
    // The caller may have moved optind back between calls; clamping keeps the non-option range
    // from reaching past it.
    if (state.nonopt_last > optind) state.nonopt_last = optind;
    if (state.nonopt_first > optind) state.nonopt_first = optind;
    if (state.arg_ordering == ORDER_PERMUTE) {
      if (state.nonopt_first != state.nonopt_last && state.nonopt_last != optind)
        exchange(const_cast<char**>(argv));
      else if (state.nonopt_last != optind)
        state.nonopt_first = optind;
      while (optind < argc && is_nonoption(argv[optind])) ++optind;
      state.nonopt_last = optind;
    }
    if (optind != argc && strcmp(argv[optind], "--") == 0) {
      // After "--" everything left is a non-option. For "prog a -- b", exchange puts "--" before
      // "a", the range becomes [2, 4), and the -1 below leaves optind at 2, on "a".
      ++optind;
      if (state.nonopt_first != state.nonopt_last && state.nonopt_last != optind)
        exchange(const_cast<char**>(argv));
      else if (state.nonopt_first == state.nonopt_last)
        state.nonopt_first = optind;
      state.nonopt_last = argc;
      optind = argc;
    }
    if (optind >= argc) {
      if (state.nonopt_first != state.nonopt_last) optind = state.nonopt_first;
      return -1;
    }
    // ORDER_PERMUTE has already skipped such elements, so only the other two orderings get here.
    if (is_nonoption(argv[optind])) {
      if (state.arg_ordering == ORDER_STOP_AT_NONOPTION) return -1;
      optarg = argv[optind++];
      return 1;
    }
    state.scan_point = argv[optind] + 1 + (longopts != nullptr && argv[optind][1] == '-');
  }

  const char* element = argv[optind];
  // With long_only, a single-dash element is tried as a long name if it has more than one letter
  // or its letter is not in optstring.
  if (longopts != nullptr &&
      (element[1] == '-' || (long_only && (element[2] != '\0' || strchr(optstring, element[1]) == nullptr)))) {
    const char* name = state.scan_point;
    const char* name_end = name;
    while (*name_end != '\0' && *name_end != '=') ++name_end;
    int index = -1;
    bool ambiguous;
    const struct option* found = find_long(longopts, name, name_end - name, &index, &ambiguous);
    if (ambiguous) {
      message("%s: option `%s' is ambiguous\n", argv[0], element);
      move_scan_to_end();
      ++optind;
      optopt = 0;
      return '?';
    }
    if (found != nullptr) {
      ++optind;
      if (*name_end == '=') {
        if (found->has_arg != no_argument) {
          optarg = const_cast<char*>(name_end + 1);
        } else {
          if (element[1] == '-')
            message("%s: option `--%s' doesn't allow an argument\n", argv[0], found->name);
          else
            message("%s: option `%c%s' doesn't allow an argument\n", argv[0], element[0], found->name);
          move_scan_to_end();
          optopt = found->val;
          return '?';
        }
      } else if (found->has_arg == required_argument) {
        if (optind < argc) {
          // The next element is taken whatever it looks like, even if it starts with a dash.
          optarg = argv[optind++];
        } else {
          message("%s: option `%s' requires an argument\n", argv[0], element);
          move_scan_to_end();
          optopt = found->val;
          return colon_mode ? ':' : '?';
        }
      }
      return long_result(found, index, longind);
    }
    // In long_only mode an unknown single-dash name whose first letter is in optstring is not an
    // error; it falls through to the short options.
    if (!long_only || element[1] == '-' || strchr(optstring, *state.scan_point) == nullptr) {
      if (element[1] == '-')
        message("%s: unrecognized option `--%s'\n", argv[0], state.scan_point);
      else
        message("%s: unrecognized option `%c%s'\n", argv[0], element[0], state.scan_point);
      state.scan_point = "";
      ++optind;
      optopt = 0;
      return '?';
    }
  }

  // Short options.
  char c = *state.scan_point++;
  const char* spec = strchr(optstring, c);
  // Once the element's last letter is read, optind moves on, so the code below finds a separate
  // argument at argv[optind].
  if (*state.scan_point == '\0') ++optind;
  if (spec == nullptr || c == ':') {
    if (state.posix_mode != nullptr)
      message("%s: illegal option -- %c\n", argv[0], c);
    else
      message("%s: invalid option -- %c\n", argv[0], c);
    optopt = c;
    return '?';
  }

  // "W;" in optstring makes "-W name" behave like "--name"; the word may also be attached, as in
  // "-Wname".
  if (spec[0] == 'W' && spec[1] == ';') {
    if (*state.scan_point != '\0') {
      optarg = const_cast<char*>(state.scan_point);
      ++optind;
    } else if (optind >= argc) {
      message("%s: option requires an argument -- %c\n", argv[0], c);
      optopt = c;
      move_scan_to_end();
      return colon_mode ? ':' : '?';
    } else {
      optarg = argv[optind++];
    }
    // Without a long-option table the caller gets 'W' and the word.
    if (longopts == nullptr) {
      move_scan_to_end();
      return 'W';
    }
    const char* name = optarg;
    const char* name_end = name;
    while (*name_end != '\0' && *name_end != '=') ++name_end;
    int index = -1;
    bool ambiguous;
    const struct option* found = find_long(longopts, name, name_end - name, &index, &ambiguous);
    if (ambiguous) {
      message("%s: option `-W %s' is ambiguous\n", argv[0], name);
      move_scan_to_end();
      return '?';
    }
    if (found == nullptr) {
      move_scan_to_end();
      return 'W';
    }
    if (*name_end == '=') {
      if (found->has_arg == no_argument) {
        message("%s: option `-W %s' doesn't allow an argument\n", argv[0], found->name);
        move_scan_to_end();
        return '?';
      }
      optarg = const_cast<char*>(name_end + 1);
    } else if (found->has_arg == required_argument) {
      if (optind < argc) {
        optarg = argv[optind++];
      } else {
        message("%s: option `%s' requires an argument\n", argv[0], argv[optind - 1]);
        move_scan_to_end();
        return colon_mode ? ':' : '?';
      }
    } else {
      // optarg still holds the word after -W, which is the option's name and not its value.
      optarg = nullptr;
    }
    return long_result(found, index, longind);
  }

  if (spec[1] == ':') {
    // An optional argument counts only when attached: "-ofile" sets optarg to "file", while "-o
    // file" leaves it null and "file" in place.
    if (spec[2] == ':') {
      if (*state.scan_point != '\0') {
        optarg = const_cast<char*>(state.scan_point);
        ++optind;
      } else {
        optarg = nullptr;
      }
    } else if (*state.scan_point != '\0') {
      optarg = const_cast<char*>(state.scan_point);
      ++optind;
    } else if (optind >= argc) {
      message("%s: option requires an argument -- %c\n", argv[0], c);
      optopt = c;
      c = colon_mode ? ':' : '?';
    } else {
      optarg = argv[optind++];
    }
    state.scan_point = nullptr;
  }
  return c;
}

void getopt_reset_for_tests() {
  // Clearing ready makes the next call read the ordering prefix and POSIXLY_CORRECT again.
  state = engine_state{};
  optind = 1;
  opterr = 1;
  optopt = '?';
  optarg = nullptr;
}
