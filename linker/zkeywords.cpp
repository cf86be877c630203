/*
 * Turns the argument of -z into changes to the global link settings and prints the help for the
 * ELF options. A take_option hook passes getopt's optarg to the keyword function, which tries an
 * if chain, then the table of dynamic flag bits, then the table of on/off settings, and queues a
 * note when nothing matches. Keywords write straight into link_info or link_config, so of two
 * opposite keywords the later one wins. The extend hook adds "z:" to the short option string and
 * therefore has to run before getopt parses with it. The help text reads some of the same settings
 * to label defaults, so it reflects their values at the time of the call.
 */
#include "linker/zkeywords.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>

#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/compress.h"
#include "support/alloc.h"

namespace {

// Dynamic-section flag bits.
constexpr uint64_t DF_ORIGIN = 0x1;
constexpr uint64_t DF_BIND_NOW = 0x8;
// The DF_1_ bits belong to a second word, dt_flags_1, and reuse values of the first: 0x8 is
// DF_BIND_NOW in dt_flags but DF_1_NODELETE in dt_flags_1. A bit must go into the word that its
// prefix names.
constexpr uint64_t DF_1_NOW = 0x1;
constexpr uint64_t DF_1_GLOBAL = 0x2;
constexpr uint64_t DF_1_NODELETE = 0x8;
constexpr uint64_t DF_1_LOADFLTR = 0x10;
constexpr uint64_t DF_1_INITFIRST = 0x20;
constexpr uint64_t DF_1_NOOPEN = 0x40;
constexpr uint64_t DF_1_ORIGIN = 0x80;
constexpr uint64_t DF_1_INTERPOSE = 0x400;
constexpr uint64_t DF_1_NODEFLIB = 0x800;
constexpr uint64_t DF_1_NODUMP = 0x1000;
constexpr uint64_t DF_1_GLOBAUDIT = 0x01000000;
constexpr uint64_t DF_GNU_1_UNIQUE = 0x1;

bool starts_with(const char* s, const char* prefix) {
  // A string shorter than the prefix differs at its terminator, so a match proves that the whole
  // prefix is present. Callers rely on this when they step over it with a fixed offset.
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A page size: any C base, no trailing characters, at most one bit set.
uint64_t page_size(const char* text, const char* message) {
  char* end = nullptr;
  const uint64_t v = strtoull(text, &end, 0);
  // Clearing the lowest set bit must leave nothing: 0x1000 & 0xfff is 0 and passes, while 0x1800 &
  // 0x17ff is 0x1000 and is refused. Zero passes this test as well.
  if (*end != '\0' || (v & (v - 1)) != 0) msg_stderr(message, text);
  return v;
}

// A keyword that only turns bits on. Turning bits off needs a branch of its own in
// vkelf_z_keyword, as "lazy" has.
struct flag_keyword {
  const char* name;
  uint64_t dt_flags;    // bits set in dt_flags
  uint64_t dt_flags_1;  // bits set in dt_flags_1
};

// Names are compared whole, so "global" and "globalaudit" cannot be confused and the order of rows
// is free. "now" and "origin" are recorded in both flag words; the other rows touch dt_flags_1
// alone.
constexpr flag_keyword flag_keywords[] = {
    {"globalaudit", 0, DF_1_GLOBAUDIT}, {"global", 0, DF_1_GLOBAL},
    {"initfirst", 0, DF_1_INITFIRST},   {"interpose", 0, DF_1_INTERPOSE},
    {"loadfltr", 0, DF_1_LOADFLTR},     {"nodefaultlib", 0, DF_1_NODEFLIB},
    {"nodelete", 0, DF_1_NODELETE},     {"nodlopen", 0, DF_1_NOOPEN},
    {"nodump", 0, DF_1_NODUMP},         {"now", DF_BIND_NOW, DF_1_NOW},
    {"origin", DF_ORIGIN, DF_1_ORIGIN},
};

// Keywords that set one boolean of the link settings.
void set_bit(kam_link_info& li, const char* k, bool* handled) {
  // One row per spelling: a positive keyword and its "no" form name the same field with values 1
  // and 0. A new setting needs an enumerator, two rows and a case in the switch below.
  struct bit_keyword {
    const char* name;
    int field;
    unsigned value;
  };
  enum { COMBRELOC, MEMORY_SEAL, RELRO, SEPARATE_CODE, UNIQUE_SYMBOL };
  static constexpr bit_keyword bits[] = {
      {"combreloc", COMBRELOC, 1},       {"nocombreloc", COMBRELOC, 0},
      {"memory-seal", MEMORY_SEAL, 1},   {"nomemory-seal", MEMORY_SEAL, 0},
      {"relro", RELRO, 1},               {"norelro", RELRO, 0},
      {"separate-code", SEPARATE_CODE, 1}, {"noseparate-code", SEPARATE_CODE, 0},
      {"unique-symbol", UNIQUE_SYMBOL, 1}, {"nounique-symbol", UNIQUE_SYMBOL, 0},
  };
  // With "norelro", for example, the scan stops at the row {RELRO, 0} and li.relro becomes 0. If
  // no row matches, the loop runs out and *handled keeps the false that the caller put there.
  for (const bit_keyword& b : bits) {
    if (strcmp(k, b.name) != 0) continue;
    switch (b.field) {
      case COMBRELOC: li.combreloc = b.value; break;
      case MEMORY_SEAL: li.memory_seal = b.value; break;
      case RELRO: li.relro = b.value; break;
      case SEPARATE_CODE: li.separate_code = b.value; break;
      case UNIQUE_SYMBOL: li.unique_symbol = b.value; break;
    }
    *handled = true;
    return;
  }
}

}  // namespace

// Exact names are tested with strcmp and the forms that carry a value with starts_with, so
// "common" and "common-page-size=SIZE" do not collide. The number added to k in a value branch is
// the length of its prefix and must change along with it.
void vkelf_z_keyword(const char* k, bool with_pack_relative) {
  kam_link_info& li = link_info;
  if (strcmp(k, "defs") == 0) {
    li.unresolved_in_objects = kam_unresolved_report;
  } else if (strcmp(k, "undefs") == 0) {
    li.unresolved_in_objects = kam_unresolved_ignore;
  } else if (strcmp(k, "muldefs") == 0) {
    li.allow_multiple_definition = 1;
  } else if (starts_with(k, "max-page-size=")) {
    // The prefix "max-page-size=" has 14 characters, so k + 14 is the first character of the
    // number. Base 0 lets 65536 and 0x10000 mean the same size.
    li.max_page_size = page_size(k + 14, "%F%P: invalid maximum page size `%s'\n");
    li.maxpagesize_is_set = 1;
  } else if (starts_with(k, "common-page-size=")) {
    li.common_page_size = page_size(k + 17, "%F%P: invalid common page size `%s'\n");
    li.commonpagesize_is_set = 1;
  } else if (starts_with(k, "stack-size=")) {
    char* end = nullptr;
    const char* text = k + 11;
    // The number is parsed unsigned and then viewed as signed, so values from 2^63 up turn
    // negative and are refused below. That also catches "-1" and input too large for strtoull,
    // which yields the largest unsigned value.
    const int64_t v = static_cast<int64_t>(strtoull(text, &end, 0));
    if (*end != '\0' || v < 0) msg_stderr("%F%P: invalid stack size `%s'\n", text);
    // An explicit zero is stored as -1, which keeps "-z stack-size=0" distinct from a field that
    // merely holds 0. Other sizes are stored as given, so 0x100000 becomes 1048576.
    li.stack_size = v == 0 ? -1 : v;
  } else if (strcmp(k, "execstack") == 0) {
    // Both flags are written together, here and in the opposite branch, so that after both
    // keywords only the later choice is set.
    li.execstack = 1;
    li.noexecstack = 0;
  } else if (strcmp(k, "noexecstack") == 0) {
    li.execstack = 0;
    li.noexecstack = 1;
  } else if (starts_with(k, "start-stop-gc")) {
    li.start_stop_gc = 1;
  } else if (starts_with(k, "nostart-stop-gc")) {
    li.start_stop_gc = 0;
  } else if (starts_with(k, "start-stop-visibility=")) {
    // The position in this array is the stored value and agrees with the ELF visibility codes:
    // default 0, internal 1, hidden 2, protected 3. Reordering the names would change the
    // visibility given to the symbols.
    static const char* const names[] = {"default", "internal", "hidden", "protected"};
    int found = -1;
    for (int i = 0; i < 4; ++i)
      if (strcmp(k + 22, names[i]) == 0) found = i;
    // The message is fatal, which keeps the -1 of a failed search out of start_stop_visibility. It
    // prints all of k, so the user sees the keyword together with the bad value.
    if (found < 0)
      msg_stderr("%F%P: invalid visibility in `-z %s'; must be default, internal, hidden, or "
                 "protected",
                 k);
    li.start_stop_visibility = found;
  } else if (strcmp(k, "sectionheader") == 0) {
    link_config.no_section_header = false;
  } else if (strcmp(k, "nosectionheader") == 0) {
    link_config.no_section_header = true;
  } else if (strcmp(k, "lazy") == 0) {
    // Undoes "now", which sets a bit in each of the two words. Clearing just one would leave the
    // output still marked for immediate binding.
    li.dt_flags &= ~DF_BIND_NOW;
    li.dt_flags_1 &= ~DF_1_NOW;
  } else if (strcmp(k, "unique") == 0) {
    li.dt_gnu_flags_1 |= DF_GNU_1_UNIQUE;
  } else if (strcmp(k, "nounique") == 0) {
    li.dt_gnu_flags_1 &= ~DF_GNU_1_UNIQUE;
  } else if (strcmp(k, "nocopyreloc") == 0) {
    li.no_copy_relocs = 1;
  } else if (strcmp(k, "common") == 0) {
    li.elf_stt_common = 1;
  } else if (strcmp(k, "nocommon") == 0) {
    // The negative form stores 2, not 0, so an explicit "nocommon" can be told from a field left
    // at zero.
    li.elf_stt_common = 2;
  } else if (strcmp(k, "text") == 0) {
    // The value 2 is also what vkelf_list_options compares against when it decides which of the
    // text and notext lines to label as the default.
    li.textrel_check = 2;
  } else if (strcmp(k, "notext") == 0 || strcmp(k, "textoff") == 0) {
    li.textrel_check = 0;
  } else if (strcmp(k, "dynamic-undefined-weak") == 0) {
    li.dynamic_undefined_weak = 1;
  } else if (strcmp(k, "nodynamic-undefined-weak") == 0) {
    li.dynamic_undefined_weak = 0;
  } else if (with_pack_relative && strcmp(k, "pack-relative-relocs") == 0) {
    // When with_pack_relative is false, both spellings fall through to the tables, match no row
    // there and end up as a queued note like any unknown keyword.
    li.pack_relative_relocs = 1;
  } else if (with_pack_relative && strcmp(k, "nopack-relative-relocs") == 0) {
    li.pack_relative_relocs = 0;
  } else {
    for (const flag_keyword& f : flag_keywords) {
      if (strcmp(k, f.name) == 0) {
        // Bits are added with |=, so keywords accumulate: "-z now -z origin" leaves dt_flags with
        // 0x8 | 0x1 = 0x9, plus whatever was set before.
        li.dt_flags |= f.dt_flags;
        li.dt_flags_1 |= f.dt_flags_1;
        return;
      }
    }
    bool handled = false;
    set_bit(li, k, &handled);
    // An unknown keyword is only noted, and the link settings stay as they were.
    if (!handled) msg_queue_option_note("-z %s", k);
  }
}

void vkelf_z_extend_options(int short_len, char** shortopts, int, struct option**, int,
                            struct option**) {
  *shortopts = static_cast<char*>(must_realloc(*shortopts, static_cast<uint64_t>(short_len) + 3));
  memcpy(*shortopts + short_len, "z:", 3);
}

// False means that the code is not handled here, and optarg is then left untouched. The colon in
// "z:" makes getopt demand an argument, so optarg is set whenever the code is 'z'.
bool vkelf_z_take_option64(int code) {
  if (code != 'z') return false;
  vkelf_z_keyword(optarg, true);
  return true;
}

bool vkelf_z_take_option32(int code) {
  if (code != 'z') return false;
  // The only difference from the 64-bit hook is the false, which disables the pack-relative-relocs
  // pair.
  vkelf_z_keyword(optarg, false);
  return true;
}

namespace {

// Two blanks, the option padded to 28 columns, then the text; continuation
// lines come indented to the text column by the caller.
void line(FILE* f, const char* option, const char* text) {
  // The width is a minimum: an option longer than 28 characters is not cut, and its text would
  // follow with no gap. Such options are therefore passed with an empty text and described on a
  // line of their own.
  fprintf(f, "  %-28s%s\n", option, text);
}

// Gives the help a printable word even when kam_compression_name has no name for the current
// setting, since passing null to %s is undefined.
const char* compression_label() {
  const char* name = kam_compression_name(static_cast<uint32_t>(link_config.compress_debug));
  return name != nullptr ? name : "none";
}

}  // namespace

// The lines appear in the order of the calls. Most "(default)" labels are fixed text and have to
// be edited by hand if a default changes; the compression and textrel labels are computed.
void vkelf_list_options(FILE* f) {
  fputs("ELF emulations:\n", f);
  line(f, "--build-id[=STYLE]", "Generate build ID note");
  line(f, "--package-metadata[=JSON]", "Generate package metadata note");
  line(f, "--compress-debug-sections=[none|zlib|zlib-gnu|zlib-gabi|zstd]", "");
  fputs("                                Compress DWARF debug sections\n", f);
  fprintf(f, "                                Default: %s\n",
          compression_label());
  line(f, "-z common-page-size=SIZE", "Set common page size to SIZE");
  line(f, "-z max-page-size=SIZE", "Set maximum page size to SIZE");
  line(f, "-z defs", "Report unresolved symbols in object files");
  line(f, "-z undefs", "Ignore unresolved symbols in object files");
  line(f, "-z muldefs", "Allow multiple definitions");
  line(f, "-z stack-size=SIZE", "Set size of stack segment");
  line(f, "-z execstack", "Mark executable as requiring executable stack");
  line(f, "-z noexecstack", "Mark executable as not requiring executable stack");
  line(f, "-z unique-symbol", "Avoid duplicated local symbol names");
  line(f, "-z nounique-symbol", "Keep duplicated local symbol names (default)");
  line(f, "-z globalaudit", "Mark executable requiring global auditing");
  line(f, "-z start-stop-gc", "Enable garbage collection on __start/__stop");
  line(f, "-z nostart-stop-gc", "Don't garbage collect __start/__stop (default)");
  line(f, "-z start-stop-visibility=V", "Set visibility of __start/__stop symbols to V");
  line(f, "-z sectionheader", "Generate section header (default)");
  line(f, "-z nosectionheader", "Do not generate section header");
  line(f, "--disable-new-dtags", "Disable new dynamic tags");
  line(f, "--enable-new-dtags", "Enable new dynamic tags (default)");
  line(f, "--eh-frame-hdr", "Create .eh_frame_hdr section");
  line(f, "--no-eh-frame-hdr", "Do not create .eh_frame_hdr section");
  line(f, "--exclude-libs=LIBS", "Make all symbols in LIBS hidden");
  line(f, "--hash-style=STYLE", "Set hash style to sysv/zunt/both");
  line(f, "-P AUDITLIB, --depaudit=AUDITLIB", "");
  fputs("                                Specify a library to use for auditing dependencies\n",
        f);
  line(f, "--audit=AUDITLIB", "Specify a library to use for auditing");
  line(f, "-Bgroup", "Selects group name lookup rules for DSO");
  line(f, "-z combreloc", "Merge dynamic relocs into one section and sort");
  line(f, "-z nocombreloc", "Don't merge dynamic relocs into one section");
  line(f, "-z global", "Make symbols in DSO available for subsequently");
  fputs("                                loaded objects\n", f);
  line(f, "-z initfirst", "Mark DSO to be initialized first at runtime");
  line(f, "-z interpose", "Mark object to interpose all DSOs but executable");
  line(f, "-z unique", "Mark DSO to be loaded at most once by default, and only");
  fputs("                                in the main namespace\n", f);
  line(f, "-z nounique", "Don't mark DSO as a loadable at most once");
  line(f, "-z lazy", "Mark object lazy runtime binding (default)");
  line(f, "-z loadfltr", "Mark object requiring immediate process");
  line(f, "-z nocopyreloc", "Don't create copy relocs");
  line(f, "-z nodefaultlib", "Mark object not to use default search paths");
  line(f, "-z nodelete", "Mark DSO non-deletable at runtime");
  line(f, "-z nodlopen", "Mark DSO not available to dlopen");
  line(f, "-z nodump", "Mark DSO not available to dldump");
  line(f, "-z now", "Mark object non-lazy runtime binding");
  line(f, "-z origin", "Mark object requiring immediate $ORIGIN");
  line(f, "-z relro", "Create RELRO program header");
  line(f, "-z norelro", "Don't create RELRO program header");
  line(f, "-z separate-code", "Create separate code program header");
  line(f, "-z noseparate-code", "Don't create separate code program header");
  line(f, "-z common", "Generate common symbols with STT_COMMON type");
  line(f, "-z nocommon", "Generate common symbols with STT_OBJECT type");
  line(f, "-z memory-seal", "Mark object be memory sealed");
  line(f, "-z nomemory-seal", "Don't mark object be memory sealed (default)");
  // Exactly one side carries "(default)": the text line when the check is 2, otherwise both notext
  // and textoff, which are two spellings of the same setting.
  const bool text = link_info.textrel_check == 2;
  line(f, "-z text", text ? "Treat DT_TEXTREL in output as error (default)"
                          : "Treat DT_TEXTREL in output as error");
  line(f, "-z notext", text ? "Don't treat DT_TEXTREL in output as error"
                            : "Don't treat DT_TEXTREL in output as error (default)");
  line(f, "-z textoff", text ? "Don't treat DT_TEXTREL in output as error"
                             : "Don't treat DT_TEXTREL in output as error (default)");
  fputc('\n', f);
}
