// Error texts, message queues, the debug trace, the client version,
// dictionary options and file helpers.

#include "ctf/ctf_errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf_dict.h"
#include "support/host.h"

namespace {

// Indexed by code minus ECTF_BASE, so the order is fixed: a new text must sit at the position of
// its code. For example, 1025, the code the dictionary header gives for a name that does not fit
// the buffer, selects entry 25.
const char* const kErrorTexts[ECTF_NERR] = {
    "File is not in CTF or ELF format.",
    "KAM error.",
    "CTF dict version is too new for libwend.",
    "Ambiguous KAM target.",
    "Symbol table uses invalid entry size.",
    "Symbol table data buffer is not valid.",
    "String table data buffer is not valid.",
    "File data structure corruption detected.",
    "File does not contain CTF data.",
    "Buffer does not contain CTF data.",
    "Symbol table information is not available.",
    "The parent CTF dictionary is needed but unavailable.",
    "Data model mismatch.",
    "File added to link too late.",
    "Failed to allocate (de)compression buffer.",
    "Failed to decompress CTF data.",
    "External string table is not available.",
    "String name offset is corrupt.",
    "Invalid type identifier.",
    "Type is not a struct or union.",
    "Type is not an enum.",
    "Type is not a struct, union, or enum.",
    "Type is not an integer, float, or enum.",
    "Type is not an array.",
    "Type does not reference another type.",
    "Buffer is too small to hold type name.",
    "No type found corresponding to name.",
    "Syntax error in type name.",
    "Symbol table entry or type is not a function.",
    "No function information available for function.",
    "Symbol table entry does not refer to a data object.",
    "No type information available for symbol.",
    "No label found corresponding to name.",
    "File does not contain any labels.",
    "Feature not supported.",
    "Enumerator name not found.",
    "Member name not found.",
    "CTF container is read-only.",
    "CTF type is full (no more members allowed).",
    "CTF container is full.",
    "Duplicate member, enumerator, or variable name.",
    "Conflicting type is already defined.",
    "Attempt to roll back past a ctf_update.",
    "Failed to compress CTF data.",
    "Error creating CTF archive.",
    "Name not found in CTF archive.",
    "Overflow of type bitness or offset in slice.",
    "Unknown section number in dump.",
    "Section changed in middle of dump.",
    "Feature not yet implemented.",
    "Internal error: assertion failure.",
    "Type not representable in CTF.",
    "End of iteration.",
    "Wrong iteration function called.",
    "Iteration entity changed in mid-iterate.",
    "CTF header contains flags unknown to libwend.",
    "This feature needs a libwend with KAM support.",
    "Type is not a complete type.",
    "Type name must not be empty.",
    "Invalid CTF dict flag specified.",
};

// Process-wide state: the global message queue, the debug switch and the
// client version.
ctf_chain g_global_queue;
bool g_debug_on;
// Set once the environment has been consulted or ctf_debug_switch has decided, so that a later
// ctf_debug_init leaves the choice alone.
bool g_debug_read;
int g_client_version = CTF_VERSION;

// A null dictionary selects the process-wide queue, which lets messages be recorded and read when
// no dictionary exists, such as when opening fails.
ctf_chain* queue_of(ctf_dict* fp) { return fp != nullptr ? &fp->ctf_diagnostics : &g_global_queue; }

// Unlinking before freeing moves q->first on to the next message, which ends the loop and leaves
// the queue empty and usable.
void free_queue(ctf_chain* q) {
  while (q->first != nullptr) {
    ctf_message* m = static_cast<ctf_message*>(q->first);
    ctf_chain_unlink(q, m);
    free(m->cm_text);
    free(m);
  }
}

}  // namespace

// Codes outside the table's range are taken as errno values, so one int can carry either kind,
// such as ENOMEM beside ECTF_BADFLAG.
const char* ctf_error_text(int code) {
  if (code >= ECTF_BASE && code < ECTF_BASE + ECTF_NERR) return kErrorTexts[code - ECTF_BASE];
  const char* s = strerror(code);
  return s != nullptr ? s : "Unknown error";
}

int ctf_last_error(const ctf_dict* fp) { return fp->ctf_error; }

// Returns -1 so that a caller can record the error and fail in one return statement; callers
// returning int narrow the result with a cast.
long ctf_set_errno(ctf_dict* fp, int code) {
  fp->ctf_error = code;
  return -1;
}

void* ctf_set_errno_null(ctf_dict* fp, int code) {
  fp->ctf_error = code;
  return nullptr;
}

// Queues a formatted message for ctf_next_diagnostic and echoes it to the debug trace. It does not
// set the dictionary's error. If memory runs out, the message is dropped without notice.
void ctf_report(ctf_dict* fp, int is_warning, int code, const char* format, ...) {
  ctf_message* m = static_cast<ctf_message*>(calloc(1, sizeof(ctf_message)));
  if (m == nullptr) return;
  va_list ap;
  va_start(ap, format);
  char* text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  if (n < 0) {
    free(m);
    return;
  }
  const char* kind = is_warning ? "warning" : "error";
  int shown = code;
  // An error given without a code borrows the dictionary's current one for the trace; a warning
  // never does, since that code may belong to something unrelated.
  if (!is_warning && shown == 0 && fp != nullptr) shown = fp->ctf_error;
  if (shown != 0)
    ctf_debug_print("%s: %s (%s)\n", kind, text, ctf_error_text(shown));
  else
    ctf_debug_print("%s: %s\n", kind, text);
  m->cm_warning = is_warning ? 1 : 0;
  // The queued message takes over the text that vasprintf allocated, so it is not freed here.
  m->cm_text = text;
  ctf_chain_push_back(queue_of(fp), m);
}

// Moves the messages rather than copying them, so they can still be read with a null dictionary
// after this one is closed.
void ctf_report_to_global(ctf_dict* fp) {
  if (fp != nullptr) ctf_chain_splice(&g_global_queue, &fp->ctf_diagnostics);
}

// Takes the oldest message off the queue and hands its text to the caller, who must free it.
// Reading consumes: the iterator stores no position, only the checks on function and owner. The
// end is a null return with ECTF_NEXT_END, which also frees the iterator and clears *itp.
char* ctf_next_diagnostic(ctf_dict* fp, ctf_iter** itp, int* is_warning, int* errp) {
  auto fail = [&](int code) -> char* {
    // The code goes to errp when there is one, and only otherwise into the dictionary, so passing
    // errp keeps the dictionary's own error intact.
    if (errp != nullptr)
      *errp = code;
    else if (fp != nullptr)
      fp->ctf_error = code;
    return nullptr;
  };
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) return fail(ENOMEM);
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_next_diagnostic);
    it->ctn_owner = fp;
    *itp = it;
  }
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_next_diagnostic))
    return fail(ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != fp) return fail(ECTF_NEXT_WRONGFP);
  ctf_chain* q = queue_of(fp);
  if (q->first == nullptr) {
    ctf_iter_free(it);
    *itp = nullptr;
    return fail(ECTF_NEXT_END);
  }
  ctf_message* m = static_cast<ctf_message*>(q->first);
  ctf_chain_unlink(q, m);
  if (is_warning != nullptr) *is_warning = m->cm_warning;
  char* text = m->cm_text;
  // Frees only the record; the text lives on as the return value.
  free(m);
  return text;
}

void ctf_internal_failure(ctf_dict* fp, const char* file, unsigned long line, const char* text) {
  fp->ctf_error = ECTF_INTERNAL;
  ctf_report(fp, 0, ECTF_INTERNAL, "%s: %lu: libwend assertion failed: %s", file, line, text);
}

void ctf_debug_init() {
  if (g_debug_read) return;
  g_debug_read = true;
  g_debug_on = getenv("LIBWEND_DEBUG") != nullptr;
}

void ctf_debug_print(const char* format, ...) {
  if (!g_debug_on) return;
  // Flushing stdout first keeps trace lines in order with normal output when both go to the same
  // place.
  fflush(stdout);
  fputs("libwend DEBUG: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

void ctf_debug_switch(int on) {
  // Marks the environment as read, so that a later ctf_debug_init cannot override this explicit
  // choice.
  g_debug_read = true;
  g_debug_on = on != 0;
  ctf_debug_print("CTF debugging set to %i\n", on);
}

int ctf_debug_enabled() { return g_debug_on ? 1 : 0; }

// Zero queries the current version. Only CTF_VERSION itself can be set: a negative number fails
// with EINVAL, any other with ENOTSUP, both through errno as there is no dictionary to hold the
// error.
int ctf_version(int version) {
  if (version < 0) {
    errno = EINVAL;
    return -1;
  }
  if (version == 0) return g_client_version;
  if (version != CTF_VERSION) {
    errno = ENOTSUP;
    return -1;
  }
  ctf_debug_print("ctf_version: client using version %d\n", version);
  g_client_version = version;
  return version;
}

int ctf_dict_set_option(ctf_dict* fp, int option, int value) {
  // A value other than 0 or 1 fails with the same ECTF_BADFLAG as an unknown option, and the flags
  // stay unchanged.
  if (option == LWEND_OPT_UNIQUE_ENUMERATORS && (value == 0 || value == 1)) {
    if (value != 0)
      fp->ctf_flags |= LWEND_UNIQUE_ENUMERATORS;
    else
      fp->ctf_flags &= ~LWEND_UNIQUE_ENUMERATORS;
    return 0;
  }
  return static_cast<int>(ctf_set_errno(fp, ECTF_BADFLAG));
}

int ctf_dict_option(ctf_dict* fp, int option) {
  if (option == LWEND_OPT_UNIQUE_ENUMERATORS) return (fp->ctf_flags & LWEND_UNIQUE_ENUMERATORS) != 0;
  return static_cast<int>(ctf_set_errno(fp, ECTF_BADFLAG));
}

void* ctf_map_file(uint64_t length, int64_t offset, int fd) {
  return host_map_file(nullptr, length, host_prot_read(), host_map_private(), fd, offset);
}

void ctf_unmap_file(void* region, uint64_t length) { host_unmap(region, length); }

// Repeats short reads until count bytes have arrived. If 100 are wanted and the first read gives
// 60, the next asks for 40 at offset + 60. End of file gives a smaller total, so callers must
// compare the result with count.
int64_t ctf_read_at(int fd, void* buffer, int64_t count, int64_t offset) {
  if (count <= 0) return 0;
  int64_t total = 0;
  char* p = static_cast<char*>(buffer);
  while (total < count) {
    errno = 0;
    int64_t n = host_pread(fd, p + total, static_cast<uint64_t>(count - total), offset + total);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried from the same place; any other failure returns the negative
      // result, even if earlier bytes are already in the buffer.
      if (errno == EINTR) continue;
      return n;
    }
    total += n;
  }
  return total;
}

void ctf_reset_for_tests() {
  free_queue(&g_global_queue);
  g_debug_on = false;
  // Lets the next ctf_debug_init consult the environment again.
  g_debug_read = false;
  g_client_version = CTF_VERSION;
}
