// Object attributes: the per-file attribute tables, reading a
// ".gnu.attributes" section into them, copying them between files, the
// compatibility check of a link, and sizing and writing the output section.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

struct kam_link_info;

// Vendors.
enum : int {
  ATTR_VENDOR_PROC = 0,
  ATTR_VENDOR_STD = 1,
  ATTR_VENDOR_COUNT = 2,
};

// Tags kept in the per-file arrays; larger tags live in the lists.
enum : uint32_t {
  ELF_ATTR_KNOWN_TAGS = ELF_KNOWN_ATTR_COUNT,
  Tag_NULL = 0,
  Tag_File = 1,
  Tag_Section = 2,
  Tag_Symbol = 3,
  Tag_compatibility = 32,
};

// Kind bits of an attribute value.
enum : uint32_t {
  ATTR_KIND_INT = 1,
  ATTR_KIND_STR = 2,
  ATTR_KIND_ALWAYS = 4,   // written even when zero or empty
  ATTR_KIND_NEVER = 8,    // never written
};

// Parsing and whole-file operations.
void _kam_elf_parse_attributes(kam* abfd, Elf_Internal_Shdr* hdr);
void _kam_elf_copy_obj_attributes(kam* ibfd, kam* obfd);
bool _kam_elf_merge_attributes(kam* ibfd, kam_link_info* info);
kam_size_type kam_elf_attr_section_bytes(kam* abfd);
void kam_elf_set_obj_attr_contents(kam* abfd, kam_byte* buffer, kam_size_type size);

// The array of known tags of VENDOR: read-only (a shared all-zero array when
// nothing was stored), or for storing (made on first use; exits on memory
// exhaustion).
const elf_attr_value* kam_elf_known_attrs(kam* abfd, int vendor);
elf_attr_value* kam_elf_known_attrs_for_update(kam* abfd, int vendor);

// Single attributes.
uint32_t kam_elf_attr_int_value(kam* abfd, int vendor, uint32_t tag);
uint32_t _kam_elf_obj_attrs_arg_type(kam* abfd, int vendor, uint32_t tag);
elf_attr_value* kam_elf_attr_add_int(kam* abfd, int vendor, uint32_t tag, uint32_t value);
elf_attr_value* kam_elf_attr_store_string(kam* abfd, int vendor, uint32_t tag, const char* s,
                                          const char* end);
elf_attr_value* kam_elf_attr_store_int_string(kam* abfd, int vendor, uint32_t tag,
                                              uint32_t value, const char* s, const char* end);
elf_attr_value* kam_elf_attr_add_string(kam* abfd, int vendor, uint32_t tag, const char* s);
elf_attr_value* kam_elf_attr_add_int_string(kam* abfd, int vendor, uint32_t tag,
                                            uint32_t value, const char* s);
char* _kam_elf_attr_copy_string(kam* abfd, const char* s, const char* end);

// Encoding of one attribute (nothing for an attribute that is not present).
bool kam_elf_attr_is_present(const elf_attr_value* value);
kam_size_type kam_elf_attr_encoded_bytes(uint32_t tag, const elf_attr_value* value);
kam_byte* kam_elf_attr_encode(kam_byte* buffer, uint32_t tag, const elf_attr_value* value);

// Merges of processor-vendor attributes the backend does not know.
bool _kam_elf_attr_merge_unknown_low(kam* ibfd, kam* obfd, uint32_t tag);
bool _kam_elf_attr_merge_unknown_list(kam* ibfd, kam* obfd);
