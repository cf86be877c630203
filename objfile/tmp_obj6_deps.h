// Temporary: declarations of operations of neighbouring areas that are not
// merged into this branch yet.  Dropped once their headers are merged.
#pragma once

#include <cstdio>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/hash.h"
#include "objfile/io.h"
#include "objfile/kam.h"
#include "objfile/targets.h"

// Handles and object memory.
kam* _kam_allocate_handle();
void _kam_destroy_handle(kam* abfd);
kam* kam_open_for_reading(const char* filename, const char* target_name);
kam* kam_open_for_writing(const char* filename, const char* target_name);
bool kam_close_after_done(kam* abfd);
void* kam_obj_alloc(kam* abfd, uint64_t size);
void* kam_obj_alloc_zeroed(kam* abfd, uint64_t size);
void kam_obj_release(kam* abfd, void* block);

void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value);

// Plug-ins and compressed sections.
bool kam_plugin_any_loaded();
bool kam_full_section_bytes(kam* abfd, asection* sec, kam_byte** buffer);

// The first input of a link (the link information's `inputs`).
kam* tmp_obj6_link_inputs(kam_link_info* info);
