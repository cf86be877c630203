// ELF core files: recognition, sections made from program headers, the
// notes that describe the dead process, the core queries and the writing
// of core-file notes.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

// Interface for reading a dead process out of an ELF core and for building the notes of a new one.
// Recognizers and queries come in 64-bit and 32-bit pairs, while the segment and note helpers
// serve both classes. On the reading side, a note segment is given by file offset, size and
// alignment, and the note readers share one signature built around elf_note_record. The writers
// instead thread a buffer and a running count from call to call.
kam_probe_cleanup kam_elf64_recognize_core(kam* abfd);
kam_probe_cleanup kam_elf32_recognize_core(kam* abfd);

bool _kam_elf_sections_from_segment_kind(kam* abfd, Elf_Internal_Phdr* hdr, int index);
bool _kam_elf_section_from_segment(kam* abfd, Elf_Internal_Phdr* hdr, int index, const char* kind);
// The alignment matters because ELF pads a note's name and descriptor: with align 4, the 5-byte
// name "CORE" plus NUL occupies 8 bytes.
bool _kam_elf_read_note_segment(kam* abfd, file_ptr offset, uint64_t size, uint64_t align);

char* kam_elf64_core_command(kam* abfd);
int kam_elf64_core_signal(kam* abfd);
int kam_elf64_core_pid(kam* abfd);
char* kam_elf32_core_command(kam* abfd);
int kam_elf32_core_signal(kam* abfd);
int kam_elf32_core_pid(kam* abfd);
// Both parameters have the same type, so swapped arguments still compile; the core comes first.
bool kam_elf64_core_matches_program(kam* core, kam* exec);
bool kam_elf32_core_matches_program(kam* core, kam* exec);
bool kam_elf64_core_build_id(kam* abfd, kam_vma offset);
bool kam_elf32_core_build_id(kam* abfd, kam_vma offset);
// The core_image_build_id hook of every backend: the class's reader.
bool _kam_elf_core_image_build_id(kam* abfd, kam_vma offset);

// Note readers.
bool _kam_elfcore_read_plain_note(kam* abfd, elf_note_record* note);
bool _kam_elfcore_read_freebsd_note(kam* abfd, elf_note_record* note);
bool _kam_elfcore_read_netbsd_note(kam* abfd, elf_note_record* note);
bool _kam_elfcore_read_openbsd_note(kam* abfd, elf_note_record* note);
bool _kam_elfcore_read_qnx_note(kam* abfd, elf_note_record* note);
bool _kam_elfcore_read_win32_status(kam* abfd, elf_note_record* note);
bool _kam_elfcore_read_spu_note(kam* abfd, elf_note_record* note);
bool _kam_elfcore_read_gnu_owner_note(kam* abfd, elf_note_record* note);
bool _kam_elfcore_read_core_owner_note(kam* abfd, elf_note_record* note);
bool _kam_elfcore_add_thread_section(kam* abfd, const char* name, uint64_t size, file_ptr pos);
bool _kam_elfcore_alias_section(kam* abfd, const char* name, asection* sec);
// The width bounds the read, since a fixed-width note field can be full and have no NUL.
char* _kam_elfcore_copy_note_string(kam* abfd, const char* bytes, uint64_t width);
bool _kam_elfcore_add_qnx_register_section(kam* abfd, elf_note_record* note, const char* base);
// All four values are uint64_t, so a mixed-up order compiles silently; each value precedes its _at
// partner.
bool _kam_elfcore_read_lwpstatus(kam* abfd, elf_note_record* note, uint64_t regs, uint64_t regs_at,
                                 uint64_t fp, uint64_t fp_at);
bool _kam_elfcore_make_auxv_section(kam* abfd, elf_note_record* note, uint64_t skip);
// Walks the notes in BUF (SIZE bytes, read from file position OFFSET).
bool _kam_elfcore_walk_notes(kam* abfd, const char* buf, uint64_t size, file_ptr offset,
                             uint64_t align);

long kam_elf_phdr_bytes(kam* abfd);
// No capacity is passed, so the caller must size the buffer beforehand.
int kam_elf_get_phdrs(kam* abfd, void* buffer);

// Writing.
struct elf_linux_prpsinfo {
  char state;
  char state_letter;
  char zombie;
  char nice;
  // Wide enough for the 64-bit layout; the 32-bit Linux note stores only 4 bytes.
  uint64_t flags;
  uint32_t uid;
  uint32_t gid;
  int32_t pid;
  int32_t ppid;
  int32_t pgrp;
  int32_t sid;
  // Linux stores 16 name bytes and 80 argument bytes; the extra byte in each array leaves room for
  // a NUL.
  char file_name[17];
  char arguments[81];
};

// Continue with the returned pointer rather than the old buf, and pass the same count to each
// call.
char* kam_elfcore_append_note(kam* abfd, char* buf, int* count, const char* owner, int type,
                              const void* desc, int size);
char* _kam_elfcore_write_register_note(kam* abfd, char* buf, int* count, const char* section,
                                       const void* desc, int size);
char* kam_elfcore_write_file_note(kam* abfd, char* buf, int* count, const void* desc, int size);
char* kam_elfcore_write_prpsinfo(kam* abfd, char* buf, int* count, const char* program,
                                 const char* command);
// The register block comes without a size, so it must hold the full set the target expects.
char* kam_elfcore_write_prstatus(kam* abfd, char* buf, int* count, long pid, int signal,
                                 const void* registers);
char* kam_elfcore_write_linux_prpsinfo32(kam* abfd, char* buf, int* count,
                                         const elf_linux_prpsinfo* info);
char* kam_elfcore_write_linux_prpsinfo64(kam* abfd, char* buf, int* count,
                                         const elf_linux_prpsinfo* info);
