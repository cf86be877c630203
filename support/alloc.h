// Allocation that never fails to its caller, system error texts and the
// exit-handler registry run by the program's own exit routine.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Every must_ operation returns memory released with free(); none returns
// NULL.  When the system cannot deliver, must_fail_alloc reports and exits 1.
void* must_malloc(uint64_t size);
void* must_calloc(uint64_t count, uint64_t size);
void* must_realloc(void* ptr, uint64_t size);
void* must_memdup(const void* src, uint64_t length, uint64_t block_size);
char* must_strdup(const char* s);
char* must_strndup(const char* s, uint64_t limit);
char* must_asprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* must_vasprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Bytes needed for FORMAT over ARGS, terminating NUL included.  ARGS is left
// unconsumed.
int format_length_bound(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Name printed before "out of memory"; the string is kept, not copied.
void set_alloc_program_name(const char* name);
[[noreturn]] void must_fail_alloc(uint64_t size);

// strerror, or "undocumented error #N" in a static buffer.
const char* sys_error_text(int errnum);

// Exit-handler registry: functions run newest first by exit_with_cleanup.
int exit_register(void (*fn)());
void exit_run_registered();
[[noreturn]] void exit_with_cleanup(int status);

// Removes PATH when it is a regular file or a symbolic link: 0 when removed,
// 1 when missing or of another kind (nothing removed), -1 when unlink failed.
int unlink_regular_file(const char* path);

// Tests only: forget every registration.
void exit_registry_reset_for_tests();
