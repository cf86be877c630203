// Helpers of the property, attribute and edited-section tests: a stand-in
// ELF vector and backend per class and byte order, handles over tool-made
// files or memory, a small section-table reader of tool-made objects and a
// small writer of relocatable files for llvm-readelf to decode.
#pragma once

#include "common/objtest.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

namespace elf12test {

struct fake_target {
  fake_target(bool is64, bool big, int machine);
  fake_target(const fake_target&) = delete;
  fake_target& operator=(const fake_target&) = delete;
  kam_format_vector vec;
  elf_backend_data bed;
  elf_class_info ci;
  bool is64;
  bool big;
};

// A handle of TARGET over the file at PATH (read only) or in memory only
// (PATH empty); its ELF object record is made and zero-filled.
kam* open_handle(const fake_target& target, const std::string& path, const char* name = "mem");
void close_handle(kam* abfd);

struct section_view {
  std::string name;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t entsize = 0;
};
std::vector<section_view> read_sections(const std::vector<uint8_t>& file);
const section_view* find_section(const std::vector<section_view>& v, const std::string& name);

struct out_section {
  std::string name;
  uint32_t type;
  uint64_t flags;
  uint64_t align;
  std::vector<uint8_t> bytes;
};
// A relocatable file holding SECTIONS (and a section-name table).
std::vector<uint8_t> write_relocatable(bool is64, bool big, uint16_t machine,
                                       const std::vector<out_section>& sections);

using objtest::reset_library;

// Captures what the library's error reporter prints while it lives.
using report_capture = objtest::reporter_capture;

// "%W", "%v", "%pB" and the usual directives, as the link map prints them.
std::string format_map(const char* format, va_list args);

}  // namespace elf12test
