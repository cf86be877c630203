// Temporary: declarations of operations of neighbouring areas that are not
// merged into this branch yet.  Dropped once their headers are merged.
#pragma once

#include <sys/stat.h>

#include "objfile/kam.h"

// Errors and message capture.
#include "objfile/errors.h"
void _kam_report_error(const char* format, ...);

struct kam_captured_message {
  kam_captured_message* next;
  char text[1];
};
struct kam_message_capture {
  kam* handle;
  const kam_format_vector* target;
  kam_captured_message* messages;
  kam_message_capture* next;
};
#define KAM_CAPTURE_NO_TARGET (reinterpret_cast<const kam_format_vector*>(-1))
kam_message_capture* _kam_begin_message_capture(kam_message_capture* head);
void _kam_restore_message_capture(kam_message_capture* saved);
void _kam_flush_captured_messages(kam_message_capture* head, const kam_format_vector* chosen);
bool _kam_enter_lock();
bool _kam_leave_lock();
const char* _kam_section_name(const asection* sec);
kam* _kam_section_owner(const asection* sec);

// I/O.
file_ptr kam_read_bytes(void* buffer, file_ptr count, kam* abfd);
file_ptr kam_write_bytes(const void* buffer, file_ptr count, kam* abfd);
int kam_set_position(kam* abfd, file_ptr offset, int whence);
uint64_t kam_readable_size(kam* abfd);
FILE* kam_cache_open_file(kam* abfd);
bool kam_cache_close_file(kam* abfd);
bool kam_cache_pin_file(kam* abfd, bool pin, bool* was_pinned);

// Handles and object memory.
kam* _kam_allocate_handle();
void _kam_destroy_handle(kam* abfd);
void* kam_obj_alloc(kam* abfd, uint64_t size);
void* kam_obj_alloc_zeroed(kam* abfd, uint64_t size);
void kam_obj_release(kam* abfd, void* block);

#include "objfile/arch.h"
#include "objfile/hash.h"
#include "objfile/targets.h"
void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value);

// Plug-ins and compressed sections.
bool kam_plugin_any_loaded();
bool kam_full_section_bytes(kam* abfd, asection* sec, kam_byte** buffer);

// The first input of a link (the link information's `inputs`).
kam* tmp_obj6_link_inputs(kam_link_info* info);
