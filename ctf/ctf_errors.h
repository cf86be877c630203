// CTF error codes and texts, the message queues, the LIBWEND_DEBUG trace,
// the client version, per-dictionary options and the file helpers used to
// map or read dictionary files.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "ctf/ctf_util.h"

// Puts the library's failures in one int space: the codes here start at 1000, so a function such
// as ctf_dynhash_step can return ENOMEM or ECTF_NEXT_END through the same result. Errors are tied
// to a dictionary, with ctf_set_errno storing a code and ctf_last_error taking the same dictionary
// to ask for it. Longer diagnostics go through ctf_report, which adds printf-style text and a
// warning flag. The codes run without gaps, and the constants after the enum depend on that.
enum ctf_error_code : int {
  ECTF_FMT = 1000,
  ECTF_KAMERR = 1001,
  ECTF_CTFVERS = 1002,
  ECTF_KAM_AMBIGUOUS = 1003,
  ECTF_SYMTAB = 1004,
  ECTF_SYMBAD = 1005,
  ECTF_STRBAD = 1006,
  ECTF_CORRUPT = 1007,
  ECTF_NOCTFDATA = 1008,
  ECTF_NOCTFBUF = 1009,
  ECTF_NOSYMTAB = 1010,
  ECTF_NOPARENT = 1011,
  ECTF_DMODEL = 1012,
  ECTF_LINKADDEDLATE = 1013,
  ECTF_ZALLOC = 1014,
  ECTF_DECOMPRESS = 1015,
  ECTF_STRTAB = 1016,
  ECTF_BADNAME = 1017,
  ECTF_BADID = 1018,
  ECTF_NOTSOU = 1019,
  ECTF_NOTENUM = 1020,
  ECTF_NOTSUE = 1021,
  ECTF_NOTINTFP = 1022,
  ECTF_NOTARRAY = 1023,
  ECTF_NOTREF = 1024,
  ECTF_NAMELEN = 1025,
  ECTF_NOTYPE = 1026,
  ECTF_SYNTAX = 1027,
  ECTF_NOTFUNC = 1028,
  ECTF_NOFUNCDAT = 1029,
  ECTF_NOTDATA = 1030,
  ECTF_NOTYPEDAT = 1031,
  ECTF_NOLABEL = 1032,
  ECTF_NOLABELDATA = 1033,
  ECTF_NOTSUP = 1034,
  ECTF_NOENUMNAM = 1035,
  ECTF_NOMEMBNAM = 1036,
  ECTF_RDONLY = 1037,
  ECTF_DTFULL = 1038,
  ECTF_FULL = 1039,
  ECTF_DUPLICATE = 1040,
  ECTF_CONFLICT = 1041,
  ECTF_OVERROLLBACK = 1042,
  ECTF_COMPRESS = 1043,
  ECTF_ARCREATE = 1044,
  ECTF_ARNNAME = 1045,
  ECTF_SLICEOVERFLOW = 1046,
  ECTF_DUMPSECTUNKNOWN = 1047,
  ECTF_DUMPSECTCHANGED = 1048,
  ECTF_NOTYET = 1049,
  ECTF_INTERNAL = 1050,
  ECTF_NONREPRESENTABLE = 1051,
  ECTF_NEXT_END = 1052,
  ECTF_NEXT_WRONGFUN = 1053,
  ECTF_NEXT_WRONGFP = 1054,
  ECTF_FLAGS = 1055,
  ECTF_NEEDSKAM = 1056,
  ECTF_INCOMPLETE = 1057,
  ECTF_NONAME = 1058,
  ECTF_BADFLAG = 1059,
};
constexpr int ECTF_BASE = 1000;
// Must grow with the enum: the last code is 1059, and 1059 - 1000 + 1 = 60. A valid code therefore
// satisfies ECTF_BASE <= code < ECTF_BASE + ECTF_NERR.
constexpr int ECTF_NERR = 60;
constexpr int CTF_ERR_NO_CTF_DATA = ECTF_NOCTFDATA;

// A queued error or warning.
struct ctf_message {
  ctf_chain_links cm_links;
  int cm_warning;
  char* cm_text;
};

struct ctf_dict;

const char* ctf_error_text(int code);
int ctf_last_error(const ctf_dict* fp);
// Sets FP's error and yields the value the caller returns.
long ctf_set_errno(ctf_dict* fp, int code);
// Pointer-typed counterpart of ctf_set_errno, for functions whose own result is a pointer.
void* ctf_set_errno_null(ctf_dict* fp, int code);

// The attribute counts parameters from 1: the format is the 4th and its arguments start at the
// 5th. Update both numbers if a parameter is added or removed.
void ctf_report(ctf_dict* fp, int is_warning, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ctf_report_to_global(ctf_dict* fp);
char* ctf_next_diagnostic(ctf_dict* fp, ctf_iter** it, int* is_warning, int* errp);
void ctf_internal_failure(ctf_dict* fp, const char* file, unsigned long line, const char* text);
// Evaluates cond once and yields a bool, so it can stand inside an if. The comma expression makes
// a failed check yield false after the report, and the caller has to handle that result.
#define CTF_INTERNAL_CHECK(fp, cond) \
  ((cond) ? true : (ctf_internal_failure((fp), __FILE__, __LINE__, #cond), false))

void ctf_debug_init();
void ctf_debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ctf_debug_switch(int on);
int ctf_debug_enabled();

int ctf_version(int version);

constexpr int LWEND_OPT_UNIQUE_ENUMERATORS = 1;
int ctf_dict_set_option(ctf_dict* fp, int option, int value);
int ctf_dict_option(ctf_dict* fp, int option);

void* ctf_map_file(uint64_t length, int64_t offset, int fd);
void ctf_unmap_file(void* region, uint64_t length);
int64_t ctf_read_at(int fd, void* buffer, int64_t count, int64_t offset);

// Tests only: empties the global queue and forgets the debug and client
// version state.
void ctf_reset_for_tests();
