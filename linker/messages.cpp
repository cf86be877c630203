#include "linker/messages.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linker/exptree.h"
#include "linker/lang.h"
#include "linker/settings.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "support/alloc.h"

namespace {

constexpr int max_slots = 9;

enum slot_kind : uint8_t { kind_none, kind_int, kind_long, kind_ptr, kind_vma, kind_srcpos };

struct srcpos_arg {
  kam* file;
  asection* section;
  kam_vma offset;
};

union slot_value {
  int i;
  long l;
  void* p;
  kam_vma v;
  srcpos_arg pos;
};

// The file, source file and function of the last "in function" line.
kam* last_file;
char* last_source_file;
char* last_function;

struct option_note {
  option_note* next;
  char* text;
};
option_note* notes;
option_note** notes_tail = &notes;

msg_as_needed_entry* as_needed_head;
msg_as_needed_entry** as_needed_tail = &as_needed_head;

msg_script_position_fn script_position_source;

// Reports the library makes while a message is being written (a damaged
// debugging section met while looking up a source line) wait until that
// message is complete, each naming the file whose lookup made it.
int message_depth;
std::vector<std::string> deferred_reports;
kam* lookup_file;

int append_formatted(void* stream, const char* format, ...) {
  auto* out = static_cast<std::string*>(stream);
  va_list ap;
  va_start(ap, format);
  char small[256];
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(small, sizeof small, format, ap);
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
  } else if (n > 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, again);
    out->append(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
  va_end(ap);
  return n;
}

void format_library_text(std::string* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  _kam_doprnt(append_formatted, out, format, ap);
  va_end(ap);
}

void defer_report(const char* format, va_list args) {
  std::string text;
  va_list copy;
  va_copy(copy, args);
  _kam_doprnt(append_formatted, &text, format, copy);
  va_end(copy);
  // The debugging readers' own reports do not say which file they read.
  if (lookup_file != nullptr && strncmp(text.c_str(), "DWARF error", 11) == 0) {
    std::string named;
    format_library_text(&named, "%pB: ", lookup_file);
    text = named + text;
  }
  deferred_reports.push_back(std::move(text));
}

void flush_deferred_reports();

void pass_to_reporter(kam_error_reporter reporter, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  reporter(format, ap);
  va_end(ap);
}

}  // namespace

size_t msg_hex(char* buffer, uint64_t value, int min_digits) {
  static const char digits[] = "0123456789abcdef";
  const int needed = value == 0 ? 1 : (67 - __builtin_clzll(value)) / 4;
  const int n = needed > min_digits ? needed : min_digits;
  for (int k = n - 1; k >= 0; --k) {
    buffer[k] = digits[value & 15];
    value >>= 4;
  }
  buffer[n] = '\0';
  return static_cast<size_t>(n);
}

size_t msg_vma_hex(char* buffer, kam_vma value) {
  // The output's addresses take as many digits as the library writes for
  // it: eight for a 32-bit file (its low half), sixteen otherwise; asked
  // once per output.
  static const kam* digits_for;
  static const kam_format_vector* digits_for_target;
  static int digits = 16;
  const kam* out = link_info.output;
  if (out == nullptr) return msg_hex(buffer, value, 16);
  if (out != digits_for || out->target != digits_for_target) {
    char text[20];
    kam_vma_to_hex(link_info.output, text, 0);
    digits = static_cast<int>(strlen(text));
    digits_for = out;
    digits_for_target = out->target;
  }
  return msg_hex(buffer, digits == 8 ? value & 0xffffffff : value, digits);
}

void msg_spaces(FILE* f, int count) {
  static const char blanks[] = "                                                                ";
  constexpr int room = sizeof blanks - 1;
  for (; count > room; count -= room) fwrite(blanks, 1, room, f);
  if (count > 0) fwrite(blanks, 1, static_cast<size_t>(count), f);
}

void msg_flush_deferred_reports() { flush_deferred_reports(); }

namespace {

// Called when the outermost message is complete.
void flush_deferred_reports() {
  if (deferred_reports.empty()) return;
  std::vector<std::string> reports;
  reports.swap(deferred_reports);
  fflush(stdout);
  fflush(stderr);
  kam_error_reporter reporter = kam_install_error_reporter(nullptr);
  kam_install_error_reporter(reporter);
  for (const std::string& r : reports) pass_to_reporter(reporter, "%s", r.c_str());
}

void forget_function() {
  last_file = nullptr;
  free(last_source_file);
  last_source_file = nullptr;
  free(last_function);
  last_function = nullptr;
}

// One directive after a '%': where it starts, which slot it reads (-1 for
// none), its letter and the following letter of two-letter forms.
struct directive {
  int slot;
  slot_kind kind;
  char letter;  // the directive character ('\0' at the end of the text)
  char sub;     // the letter after 'p' or 'l' when consumed, else '\0'
  const char* start;
  const char* end;
};

// Parses the directive whose text starts at P (just after the '%').
// COUNT is the running count of slot-reading directives.
directive parse_directive(const char* p, int count) {
  directive d{-1, kind_none, '\0', '\0', p, p};
  int explicit_slot = -1;
  if (*p >= '1' && *p <= '9' && p[1] == '$') {
    explicit_slot = *p - '1';
    p += 2;
  }
  d.letter = *p;
  if (*p == '\0') {
    d.end = p;
    return d;
  }
  const char* end = p + 1;
  switch (*p) {
    case 'C':
    case 'D':
    case 'G':
    case 'H':
      d.kind = kind_srcpos;
      break;
    case 'V':
    case 'W':
    case 'v':
      d.kind = kind_vma;
      break;
    case 'c':
    case 'd':
    case 'u':
    case 'x':
      d.kind = kind_int;
      break;
    case '#':
      // The alternate form of %x: "0x" before a value that is not 0.
      if (p[1] == 'x') {
        d.kind = kind_int;
        d.sub = '#';
        end = p + 2;
      }
      break;
    case 'l':
      if (p[1] == 'd' || p[1] == 'u' || p[1] == 'x') {
        d.kind = kind_long;
        d.sub = p[1];
        end = p + 2;
      }
      break;
    case 'p':
      d.kind = kind_ptr;
      switch (p[1]) {
        case 'A':
        case 'B':
        case 'I':
        case 'R':
        case 'S':
        case 'T':
        case 'U':
          d.sub = p[1];
          end = p + 2;
          break;
        default:
          break;
      }
      break;
    case 's':
      d.kind = kind_ptr;
      break;
    default:
      break;
  }
  d.end = end;
  if (d.kind != kind_none) d.slot = explicit_slot >= 0 ? explicit_slot : count;
  return d;
}

[[noreturn]] void formatter_abort() {
  msg_internal_abort(__FILE__, __LINE__,
                     "void vfinfo(FILE *, const char *, va_list, bool)");
}

// Where a message's text goes: straight to a stream, or gathered and
// written in one piece (the message's pieces would cost more in stdio
// calls than in formatting).
// A missing string prints as printf's "%s" prints it.
struct file_sink {
  FILE* stream;
  void put(const char* text, size_t n) { fwrite(text, 1, n, stream); }
  void puts(const char* text) { fputs(text != nullptr ? text : "(null)", stream); }
  void putc(char c) { fputc(c, stream); }
  FILE* file() { return stream; }
};

struct gathered_sink {
  explicit gathered_sink(FILE* f) : stream(f) {}
  FILE* stream;
  size_t used = 0;
  char text[1024];
  void put(const char* piece, size_t n) {
    if (n > sizeof text - used) {
      flush();
      if (n > sizeof text) {
        fwrite(piece, 1, n, stream);
        return;
      }
    }
    memcpy(text + used, piece, n);
    used += n;
  }
  void puts(const char* piece) {
    if (piece == nullptr) piece = "(null)";
    put(piece, strlen(piece));
  }
  void putc(char c) {
    if (used == sizeof text) flush();
    text[used++] = c;
  }
  void flush() {
    if (used != 0) fwrite(text, 1, used, stream);
    used = 0;
  }
  // The stream, for a piece that writes there itself.
  FILE* file() {
    flush();
    return stream;
  }
};

template <typename Sink>
void put_vma_padded(Sink& out, kam_vma v) {
  char text[20];
  out.put(text, msg_vma_hex(text, v));
}

// %W: "0x" and the value in hex, right-aligned in ten columns.
template <typename Sink>
void put_size(Sink& out, kam_vma v) {
  char text[24] = {'0', 'x'};
  const size_t len = 2 + msg_hex(text + 2, v, 1);
  for (size_t k = len; k < 10; k++) out.putc(' ');
  out.put(text, len);
}

template <typename Sink>
void put_file(Sink& out, const kam* abfd) {
  if (abfd == nullptr) {
    out.puts(program_name);
    out.puts(" generated");
  } else if (abfd->archive != nullptr && !abfd->archive->thin_archive) {
    out.puts(abfd->archive->filename);
    out.putc('(');
    out.puts(abfd->filename);
    out.putc(')');
  } else {
    out.puts(abfd->filename);
  }
}

void put_file(FILE* f, const kam* abfd) {
  file_sink out{f};
  put_file(out, abfd);
}

void put_section(FILE* f, const asection* sec) {
  if (sec == nullptr) {
    fputs("(null)", f);
    return;
  }
  fputs(sec->name, f);
  kam* owner = sec->owner;
  if (owner != nullptr && owner->target != nullptr && owner->target->section_group_name) {
    const char* group = owner->target->section_group_name(owner, sec);
    if (group != nullptr) fprintf(f, "[%s]", group);
  }
}

template <typename Sink>
void put_symbol(Sink& out, const char* name) {
  if (name == nullptr || *name == '\0') {
    out.puts("no symbol");
    return;
  }
  if (link_args.demangling) {
    char* demangled = kam_demangle_symbol_name(link_info.output, name, 3);
    if (demangled != nullptr) {
      out.puts(demangled);
      free(demangled);
      return;
    }
  }
  out.puts(name);
}

void put_symbol(FILE* f, const char* name) {
  file_sink out{f};
  put_symbol(out, name);
}

void put_script_position(FILE* f, const exp_tree_node* node, bool with_line) {
  const char* file = nullptr;
  unsigned line = 0;
  if (node != nullptr) {
    file = node->type.file_name;
    line = node->type.line;
  } else if (script_position_source != nullptr) {
    script_position_source(&file, &line);
  }
  if (file == nullptr) return;
  if (with_line)
    fprintf(f, "%s:%u", file, line);
  else
    fputs(file, f);
}

void put_section_offset(FILE* f, const asection* sec, kam_vma offset) {
  fputc('(', f);
  put_section(f, sec);
  fprintf(f, "+0x%" PRIx64 ")", offset);
}

bool same_name(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

void put_source_position(FILE* f, char which, const srcpos_arg& pos) {
  const kam_error_type saved_error = kam_current_error();
  const char* source = nullptr;
  const char* function = nullptr;
  unsigned line = 0;
  unsigned discriminator = 0;
  bool found = false;
  if (pos.file != nullptr) {
    kam_error_reporter previous = kam_install_error_reporter(defer_report);
    kam* previous_file = lookup_file;
    lookup_file = pos.file;
    if (!kam_link_fetch_symbol_table(pos.file)) {
      lookup_file = previous_file;
      kam_install_error_reporter(previous);
      msg_stderr("%F%P: %pB: could not read symbols: %E\n", pos.file);
    } else if (pos.file->target->locate_source_line != nullptr) {
      found = pos.file->target->locate_source_line(pos.file, pos.file->out_symbols, pos.section,
                                                   pos.offset, &source, &function, &line,
                                                   &discriminator);
    }
    lookup_file = previous_file;
    kam_install_error_reporter(previous);
  }
  if (!found) {
    put_file(f, pos.file);
    fputc(':', f);
    put_section_offset(f, pos.section, pos.offset);
    forget_function();
    kam_set_error(saved_error);
    return;
  }
  if (function != nullptr && (which == 'C' || which == 'H')) {
    if (!(last_file == pos.file && same_name(last_function, function) &&
          same_name(last_source_file, source))) {
      put_file(f, pos.file);
      fputs(": in function `", f);
      put_symbol(f, function);
      fputs("':\n", f);
      forget_function();
      last_file = pos.file;
      if (source != nullptr) last_source_file = must_strdup(source);
      last_function = must_strdup(function);
    }
  } else {
    put_file(f, pos.file);
    fputc(':', f);
    forget_function();
  }
  if (source != nullptr) fprintf(f, "%s:", source);
  if (which == 'G' && function != nullptr) {
    put_symbol(f, function);
  } else if (source != nullptr && line != 0) {
    fprintf(f, "%u", line);
    if (which == 'H') {
      fputc(':', f);
      put_section_offset(f, pos.section, pos.offset);
    }
  } else {
    put_section_offset(f, pos.section, pos.offset);
  }
  kam_set_error(saved_error);
}

// The control directives of a hidden message: %X still fails the link and
// %F still ends it.
void apply_hidden(const char* format, bool* fatal) {
  for (const char* p = format; (p = strchr(p, '%')) != nullptr;) {
    directive d = parse_directive(p + 1, 0);
    if (d.kind == kind_none) {
      if (d.letter == 'X') link_config.output_ok = false;
      if (d.letter == 'F') *fatal = true;
    }
    if (d.letter == '\0') break;
    p = d.end;
  }
}

void vmsg(FILE* stream, const char* format, va_list args, bool is_warning) {
  vfinfo(stream, format, args, is_warning);
}

// Prints the directive D, reading its value V (NULL for none); a %F sets
// *FATAL.
void print_directive(gathered_sink& out, const directive& d, const slot_value* v, bool* fatal) {
  char number[32];
  switch (d.letter) {
    case '\0':
    case '%':
      out.putc('%');
      break;
    case 'X':
      link_config.output_ok = false;
      break;
    case 'F':
      *fatal = true;
      break;
    case 'P':
      out.puts(program_name);
      break;
    case 'E':
      out.puts(kam_error_text(kam_current_error()));
      break;
    case 'V':
      put_vma_padded(out, v->v);
      break;
    case 'v':
      out.put(number, msg_hex(number, v->v, 1));
      break;
    case 'W':
      put_size(out, v->v);
      break;
    case 'c':
      out.putc(static_cast<char>(static_cast<unsigned char>(v->i)));
      break;
    case 'd':
      snprintf(number, sizeof number, "%d", v->i);
      out.puts(number);
      break;
    case 'u':
      snprintf(number, sizeof number, "%u", static_cast<unsigned>(v->i));
      out.puts(number);
      break;
    case 'x':
      snprintf(number, sizeof number, "%x", static_cast<unsigned>(v->i));
      out.puts(number);
      break;
    case '#':
      snprintf(number, sizeof number, "%#x", static_cast<unsigned>(v->i));
      out.puts(number);
      break;
    case 'l':
      if (d.sub == 'd')
        snprintf(number, sizeof number, "%ld", v->l);
      else if (d.sub == 'u')
        snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(v->l));
      else if (d.sub == 'x')
        snprintf(number, sizeof number, "%lx", static_cast<unsigned long>(v->l));
      else
        strcpy(number, "%l");
      out.puts(number);
      break;
    case 's':
      out.puts(v->p != nullptr ? static_cast<const char*>(v->p) : "(null)");
      break;
    case 'C':
    case 'D':
    case 'G':
    case 'H':
      // Looking the position up may report problems of its own.
      put_source_position(out.file(), d.letter, v->pos);
      break;
    case 'p':
      switch (d.sub) {
        case 'A':
          put_section(out.file(), static_cast<const asection*>(v->p));
          break;
        case 'B':
          put_file(out, static_cast<const kam*>(v->p));
          break;
        case 'I': {
          auto* in = static_cast<const lang_input_statement_type*>(v->p);
          const kam* abfd = in->the_kam;
          if (abfd != nullptr && abfd->archive != nullptr && !abfd->archive->thin_archive) {
            out.putc('(');
            out.puts(abfd->archive->filename);
            out.putc(')');
            out.puts(in->local_sym_name);
          } else {
            out.puts(in->filename);
          }
          break;
        }
        case 'R': {
          auto* r = static_cast<const arelent*>(v->p);
          const asymbol* sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
          fprintf(out.file(), "%s+0x%" PRIx64 " (type %s)",
                  sym != nullptr && sym->name != nullptr ? sym->name : "*unknown*", r->addend,
                  r->howto != nullptr && r->howto->display_name != nullptr
                      ? r->howto->display_name
                      : "*unknown*");
          break;
        }
        case 'S':
        case 'U':
          put_script_position(out.file(), static_cast<const exp_tree_node*>(v->p),
                              d.sub == 'S');
          break;
        case 'T':
          put_symbol(out, static_cast<const char*>(v->p));
          break;
        default:
          fprintf(out.file(), "%p", v->p);
          break;
      }
      break;
    default:
      // "%0" and unknown directives print as they stand.
      out.putc('%');
      out.putc(d.letter);
      break;
  }
}

}  // namespace

void vfinfo(FILE* stream, const char* format, va_list args, bool is_warning) {
  if (is_warning && link_config.no_warnings) {
    // Nothing is shown, but the message still counts: an error (or any
    // warning under --fatal-warnings) fails the link, and %F still ends it.
    bool fatal = false;
    apply_hidden(format, &fatal);
    if (link_config.fatal_warnings) link_config.output_ok = false;
    if (fatal) exit_with_cleanup(1);
    return;
  }

  message_depth++;
  // First pass: the kind of every argument slot.  The directives it
  // parses are kept for the second (one past what the cache holds is
  // parsed again there).
  constexpr int cached_max = 16;
  directive cached[cached_max];
  int cached_count = 0;
  slot_kind kinds[max_slots] = {};
  int count = 0;
  for (const char* p = format; (p = strchr(p, '%')) != nullptr;) {
    if (p[1] == '0') {
      p += 2;
      continue;
    }
    directive d = parse_directive(p + 1, count);
    if (cached_count < cached_max) cached[cached_count++] = d;
    if (d.slot >= 0) {
      if (d.slot >= max_slots) formatter_abort();
      kinds[d.slot] = d.kind;
      ++count;
      if (count > max_slots) formatter_abort();
    }
    if (d.letter == '\0') break;
    p = d.end;
  }

  // Fetch in slot order.
  slot_value values[max_slots];
  va_list ap;
  va_copy(ap, args);
  for (int i = 0; i < count; ++i) {
    switch (kinds[i]) {
      case kind_int:
        values[i].i = va_arg(ap, int);
        break;
      case kind_long:
        values[i].l = va_arg(ap, long);
        break;
      case kind_ptr:
        values[i].p = va_arg(ap, void*);
        break;
      case kind_vma:
        values[i].v = va_arg(ap, kam_vma);
        break;
      case kind_srcpos:
        values[i].pos.file = va_arg(ap, kam*);
        values[i].pos.section = va_arg(ap, asection*);
        values[i].pos.offset = va_arg(ap, kam_vma);
        break;
      case kind_none:
        va_end(ap);
        formatter_abort();
    }
  }
  va_end(ap);

  // Second pass: print.
  bool fatal = false;
  count = 0;
  gathered_sink out{stream};
  int next_cached = 0;
  const char* p = format;
  while (*p != '\0') {
    const char* percent = strchr(p, '%');
    if (percent == nullptr) {
      out.puts(p);
      break;
    }
    out.put(p, static_cast<size_t>(percent - p));
    directive d = next_cached < cached_count && cached[next_cached].start == percent + 1
                      ? cached[next_cached++]
                      : parse_directive(percent + 1, count);
    p = d.end;
    if (d.slot >= 0) ++count;
    print_directive(out, d, d.slot >= 0 ? &values[d.slot] : nullptr, &fatal);
  }
  out.flush();

  if (is_warning && link_config.fatal_warnings) link_config.output_ok = false;
  // A message may be written in pieces: the reports wait for its end.
  const size_t format_length = strlen(format);
  if (--message_depth == 0 && (fatal || (format_length != 0 && format[format_length - 1] == '\n')))
    flush_deferred_reports();
  if (fatal) exit_with_cleanup(1);
}

void msg_stderr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fflush(stdout);
  vmsg(stderr, format, args, true);
  fflush(stderr);
  va_end(args);
}

void msg_stdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmsg(stdout, format, args, false);
  va_end(args);
}

void msg_file(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmsg(stream, format, args, false);
  va_end(args);
}

void msg_map(const char* format, ...) {
  if (link_config.map_file == nullptr) return;
  va_list args;
  va_start(args, format);
  if (strcmp(format, "%!") == 0) {
    auto* e = static_cast<msg_as_needed_entry*>(must_malloc(sizeof(msg_as_needed_entry)));
    e->next = nullptr;
    e->library = va_arg(args, const char*);
    e->referencing_input = va_arg(args, kam*);
    e->symbol = va_arg(args, const char*);
    *as_needed_tail = e;
    as_needed_tail = &e->next;
  } else {
    vmsg(link_config.map_file, format, args, false);
  }
  va_end(args);
}

void msg_map_spaces(int count) {
  // As a "%*s" field: a negative width is a left-aligned one.
  if (link_config.map_file != nullptr) msg_spaces(link_config.map_file, count < 0 ? -count : count);
}

void msg_map_newline() {
  if (link_config.map_file != nullptr) fputc('\n', link_config.map_file);
}

msg_as_needed_entry* msg_as_needed_list() { return as_needed_head; }

void msg_as_needed_clear() {
  while (as_needed_head != nullptr) {
    msg_as_needed_entry* next = as_needed_head->next;
    free(as_needed_head);
    as_needed_head = next;
  }
  as_needed_tail = &as_needed_head;
}

void msg_queue_option_note(const char* format, ...) {
  constexpr size_t note_size = 256;
  char* text = static_cast<char*>(must_malloc(note_size));
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(text, note_size, format, copy);
  va_end(copy);
  if (length >= 0 && static_cast<size_t>(length) < note_size) {
    auto* node = static_cast<option_note*>(must_malloc(sizeof(option_note)));
    node->next = nullptr;
    node->text = text;
    *notes_tail = node;
    notes_tail = &node->next;
  } else {
    free(text);
    fflush(stdout);
    vmsg(stderr, format, args, true);
    fflush(stderr);
  }
  va_end(args);
}

void msg_flush_option_notes() {
  if (notes == nullptr) return;
  fflush(stdout);
  option_note* node = notes;
  notes = nullptr;
  notes_tail = &notes;
  while (node != nullptr) {
    option_note* next = node->next;
    if (link_config.fatal_warnings)
      msg_stderr("%P: error: unsupported option: %s\n", node->text);
    else
      msg_stderr("%P: warning: %s ignored\n", node->text);
    free(node->text);
    free(node);
    node = next;
  }
  fflush(stderr);
}

void msg_internal_error(const char* file, int line) {
  msg_stderr("%F%P: internal error %s %d\n", file, line);
  exit_with_cleanup(1);  // reached only if the message was somehow not fatal
}

void msg_internal_abort(const char* file, int line, const char* function) {
  if (function != nullptr)
    msg_stderr("%P: internal error: aborting at %s:%d in %s\n", file, line, function);
  else
    msg_stderr("%P: internal error: aborting at %s:%d\n", file, line);
  msg_stderr("%F%P: please report this bug\n");
  exit_with_cleanup(1);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void msg_percent_decode(const char* text, char* out) {
  static const struct {
    const char* name;
    char value;
  } named[] = {
      {"[comma]", ','}, {"[lbrace]", '{'}, {"[quot]", '"'}, {"[rbrace]", '}'}, {"[space]", ' '},
  };
  while (*text != '\0') {
    if (*text != '%') {
      *out++ = *text++;
      continue;
    }
    const char* after = text + 1;
    const int hi = hex_value(*after);
    if (hi >= 0) {
      const int lo = hex_value(after[1]);
      if (lo >= 0) {
        *out++ = static_cast<char>(hi * 16 + lo);
        text = after + 2;
      } else {
        *out++ = '%';
        text = after;
      }
      continue;
    }
    bool done = false;
    if (*after == '[') {
      for (const auto& n : named) {
        const size_t len = strlen(n.name);
        if (strncmp(after, n.name, len) == 0) {
          *out++ = n.value;
          text = after + len;
          done = true;
          break;
        }
      }
    }
    if (!done) {
      *out++ = '%';
      text = after;
    }
  }
  *out = '\0';
}

void msg_set_script_position_source(msg_script_position_fn fn) { script_position_source = fn; }

void msg_reset_for_tests() {
  forget_function();
  while (notes != nullptr) {
    option_note* next = notes->next;
    free(notes->text);
    free(notes);
    notes = next;
  }
  notes_tail = &notes;
  msg_as_needed_clear();
  script_position_source = nullptr;
  message_depth = 0;
  deferred_reports.clear();
  lookup_file = nullptr;
}
