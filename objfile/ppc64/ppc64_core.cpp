/*
 * Converts between the process status and process information notes of a core file and the linker
 * library's core record. The readers accept a descriptor only at its exact size, which keeps the
 * fixed offsets inside it, and expose the registers as a ".reg" section over the file instead of
 * copying them. The writer fills a zeroed descriptor with the same layout and appends it as a
 * "CORE" note. Numbers go through the target's load and store routines, so the host's byte order
 * does not matter.
 */
#include "objfile/ppc64/ppc64_core.h"

#include <cstdarg>
#include <cstring>

#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_core.h"

namespace {
constexpr uint64_t kPrstatusSize = 504;
constexpr uint64_t kPsinfoSize = 136;
constexpr uint64_t kRegsAt = 112;
constexpr uint64_t kRegsSize = 384;
}  // namespace

bool ppc64_elf_parse_prstatus(kam* abfd, elf_note_record* note) {
  if (note->desc_size != kPrstatusSize) return false;
  elf_core_info* info = elf_object_of(abfd)->core;
  info->signal = static_cast<int32_t>(abfd->target->data_load16(note->desc + 12));
  info->lwpid = static_cast<int32_t>(abfd->target->data_load32(note->desc + 32));
  // The section points into the file: a descriptor at 0x200 has its registers at 0x200 + 112 =
  // 0x270.
  return _kam_elfcore_add_thread_section(abfd, ".reg", kRegsSize,
                                         note->desc_pos + static_cast<file_ptr>(kRegsAt));
}

bool ppc64_elf_parse_psinfo(kam* abfd, elf_note_record* note) {
  if (note->desc_size != kPsinfoSize) return false;
  elf_core_info* info = elf_object_of(abfd)->core;
  info->pid = static_cast<int32_t>(abfd->target->data_load32(note->desc + 24));
  info->program = _kam_elfcore_copy_note_string(abfd, note->desc + 40, 16);
  info->command = _kam_elfcore_copy_note_string(abfd, note->desc + 56, 80);
  return info->program != nullptr && info->command != nullptr;
}

char* ppc64_elf_write_core_record(kam* abfd, char* buf, int* size, int type, ...) {
  va_list ap;
  va_start(ap, type);
  char* out = nullptr;
  const kam_format_vector* v = abfd->target;
  // The variable arguments depend on TYPE and must match exactly: a long, an int and a register
  // pointer for 1, two strings for 3. For another type none is read and null is returned.
  if (type == 1) {
    kam_byte d[kPrstatusSize] = {};
    long pid = va_arg(ap, long);
    int signal = va_arg(ap, int);
    const void* regs = va_arg(ap, const void*);
    v->data_store32(static_cast<uint32_t>(pid), d + 32);
    v->data_store16(static_cast<uint32_t>(signal) & 0xffff, d + 12);
    if (regs != nullptr) memcpy(d + kRegsAt, regs, kRegsSize);
    out = kam_elfcore_append_note(abfd, buf, size, "CORE", 1, d, kPrstatusSize);
  } else if (type == 3) {
    kam_byte d[kPsinfoSize] = {};
    const char* program = va_arg(ap, const char*);
    const char* command = va_arg(ap, const char*);
    // A 16-byte name fills its field without a terminator and ends at 56, where the command
    // starts; 80 more bytes end exactly at 136.
    if (program != nullptr) memcpy(d + 40, program, strnlen(program, 16));
    if (command != nullptr) memcpy(d + 56, command, strnlen(command, 80));
    out = kam_elfcore_append_note(abfd, buf, size, "CORE", 3, d, kPsinfoSize);
  }
  va_end(ap);
  return out;
}
