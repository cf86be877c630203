// Small services of the library.

#include "objfile/services.h"

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/targets.h"

// The bytes go out most significant first whatever the file's own byte order: 0x01020304 is
// written as 01 02 03 04. A short write counts as failure.
bool _kam_emit_be32(kam* abfd, uint32_t value) {
  kam_byte bytes[4];
  kam_store_be32(value, bytes);
  return kam_write_bytes(bytes, 4, abfd) == 4;
}

// Follows strtoul: base 0 picks the base from a 0x or 0 prefix, and text without digits yields 0
// with *END equal to TEXT, which is how a caller tells it from a real zero. An overflowing number
// comes back as the largest unsigned long, with only errno to show it. END may be null.
kam_vma kam_parse_vma(const char* text, const char** end, int base) {
  char* stop = nullptr;
  const kam_vma v = strtoul(text, &stop, base);
  if (end != nullptr) *end = stop;
  return v;
}

// A negative result is an error, so callers must test the sign before using it as a size. A file
// not recognized as an object is turned away before the target's hook is reached.
long kam_reloc_vector_size(kam* abfd, asection* sec) {
  if (abfd->kind != kam_kind_object) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  return abfd->target->reloc_space_needed(abfd, sec);
}

long kam_read_section_relocs(kam* abfd, asection* sec, arelent** array, asymbol** symbols) {
  if (abfd->kind != kam_kind_object) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  return abfd->target->read_relocs(abfd, sec, array, symbols);
}

// ---------------------------------------------------------------------------
// Addresses.

namespace {

// Null for a null file, one without a target, or a non-ELF one, so callers can test a single
// pointer instead of repeating the three checks.
const elf_backend_data* elf_backend_if_any(const kam* abfd) {
  if (abfd == nullptr || abfd->target == nullptr || abfd->target->flavour != kam_flavour_elf)
    return nullptr;
  return elf_backend_of(abfd);
}

// The ELF class wins over the architecture's address width: a 32-bit ELF file for a 64-bit
// processor counts as 32-bit here.
bool file_is_32bit(const kam* abfd) {
  if (const elf_backend_data* bed = elf_backend_if_any(abfd); bed != nullptr && bed->class_info)
    return bed->class_info->elf_class == elfc::ELFCLASS32;
  return kam_file_bits_per_address(abfd) <= 32;
}

}  // namespace

// BUFFER must hold 17 bytes, 16 digits and the terminator, whichever width is chosen. The mask
// matters because %08lx sets only a minimum width: a sign-extended 0xffffffff80000000 in a 32-bit
// file prints as 80000000 instead of 16 digits.
void kam_vma_to_hex(kam* abfd, char* buffer, kam_vma value) {
  if (file_is_32bit(abfd))
    snprintf(buffer, 17, "%08lx", static_cast<unsigned long>(value & 0xffffffff));
  else
    snprintf(buffer, 17, "%016lx", static_cast<unsigned long>(value));
}

void kam_write_vma_hex(kam* abfd, FILE* stream, kam_vma value) {
  char text[17];
  kam_vma_to_hex(abfd, text, value);
  fputs(text, stream);
}

uint32_t kam_address_width(kam* abfd) {
  if (const elf_backend_data* bed = elf_backend_if_any(abfd); bed != nullptr && bed->class_info)
    return bed->class_info->address_bits;
  return kam_file_bits_per_address(abfd) <= 32 ? 32 : 64;
}

// Three-way answer: 1 or 0 when known, -1 with the error set when the format is not one listed
// here, so the result must not be used as a plain truth value. ELF files answer from a backend
// flag, others by target name, for which the file must have a target.
int kam_sign_extends_vma(kam* abfd) {
  if (const elf_backend_data* bed = elf_backend_if_any(abfd); bed != nullptr)
    return elf_backend_flag(bed, ELF_BE_SIGN_EXTEND_VMA) ? 1 : 0;
  static const char* const sign_extending[] = {
      "pe-i386",          "pei-i386",           "pe-x86-64",           "pei-x86-64",
      "pe-aarch64-little", "pei-aarch64-little", "pe-arm-wince-little", "pei-arm-wince-little",
      "pei-loongarch64",  "pei-riscv64-little", "aixcoff-rs6000",      "aix5coff64-rs6000",
  };
  const char* name = abfd->target->name;
  // Compares the first nine characters only, so longer names with this beginning match too; the
  // table below needs whole names.
  if (strncmp(name, "coff-go32", 9) == 0) return 1;
  for (const char* n : sign_extending)
    if (strcmp(name, n) == 0) return 1;
  if (strncmp(name, "mach-o", 6) == 0) return 0;
  kam_set_error(KAM_E_NOT_THIS_FORMAT);
  return -1;
}

// SEC may be null, which asks for the architecture's value alone. The result is never 0, so
// callers can multiply or divide by it.
uint32_t kam_section_octets_per_byte(const kam* abfd, const asection* sec) {
  if (sec != nullptr && abfd->target != nullptr && abfd->target->flavour == kam_flavour_elf &&
      (sec->flags & KAM_SEC_OCTETS) != 0)
    return 1;
  const uint32_t opb = kam_cpu_octets_per_byte(kam_file_arch(abfd), kam_file_mach(abfd));
  return opb != 0 ? opb : 1;
}

// ---------------------------------------------------------------------------
// Small data.  Of the two formats that keep these values only ELF exists
// here; an ECOFF object would answer from its own record.

namespace {

// The kind and flavour are checked before the ELF record is fetched. On null, the getters below
// answer 0 and the setters do nothing, so a 0 may mean either an unset value or a file that keeps
// none.
elf_object_record* gp_record(kam* abfd) {
  if (abfd->kind != kam_kind_object || abfd->target == nullptr ||
      abfd->target->flavour != kam_flavour_elf)
    return nullptr;
  return elf_object_of(abfd);
}

}  // namespace

uint32_t kam_gp_size(kam* abfd) {
  const elf_object_record* rec = gp_record(abfd);
  return rec != nullptr ? rec->gp_size : 0;
}

void kam_set_gp_size(kam* abfd, uint32_t size) {
  if (elf_object_record* rec = gp_record(abfd); rec != nullptr) rec->gp_size = size;
}

kam_vma _kam_gp_value(kam* abfd) {
  const elf_object_record* rec = gp_record(abfd);
  return rec != nullptr ? rec->gp : 0;
}

void _kam_set_gp_value(kam* abfd, kam_vma value) {
  if (abfd == nullptr) KAM_ABORT();
  if (elf_object_record* rec = gp_record(abfd); rec != nullptr) rec->gp = value;
}

// ---------------------------------------------------------------------------
// ELF output services.

bool kam_add_segment_request(kam* abfd, uint64_t type, bool flags_valid, uint64_t flags,
                             bool address_valid, kam_vma physical_address,
                             bool includes_file_header, bool includes_program_headers,
                             unsigned count, asection** sections) {
  // For other formats there is nothing to record, and that counts as success.
  if (elf_backend_if_any(abfd) == nullptr) return true;
  elf_output_layout* lay = elf_output_layout_of(abfd);
  if (lay == nullptr) return false;
  // The entry is sized for COUNT section pointers at its end. Zeroed memory leaves its next link
  // null, which ends the list once it is appended.
  auto* m = static_cast<elf_segment_entry*>(
      kam_obj_alloc_zeroed(abfd, elf_segment_entry_bytes(count)));
  if (m == nullptr) return false;
  m->p_type = type;
  m->p_flags = flags;
  // The entry holds octets: with two octets per byte, address 0x100 is stored as 0x200.
  m->p_paddr = physical_address * kam_section_octets_per_byte(abfd, nullptr);
  m->flags_given = flags_valid;
  m->paddr_given = address_valid;
  m->holds_file_header = includes_file_header;
  m->holds_program_headers = includes_program_headers;
  m->section_count = count;
  if (count != 0) memcpy(m->sections, sections, count * sizeof(asection*));
  // Walking the links rather than the entries lets an empty list take the same path, and appending
  // keeps segments in the order they were requested.
  elf_segment_entry** tail = &lay->segment_map;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = m;
  return true;
}

// WHICH selects the backend's main machine code (0) or one of its two alternates (1, 2). On
// failure the header is left as it was.
bool kam_elf_set_header_machine(kam* abfd, int which) {
  const elf_backend_data* bed = elf_backend_if_any(abfd);
  if (bed == nullptr || elf_object_of(abfd) == nullptr) return false;
  int32_t code;
  switch (which) {
    case 0:
      code = bed->machine;
      break;
    case 1:
      code = bed->machine_alt1;
      break;
    case 2:
      code = bed->machine_alt2;
      break;
    default:
      return false;
  }
  // A zero code means the backend has no such alternate.
  if (code == 0) return false;
  elf_header_of(abfd)->e_machine = static_cast<uint16_t>(code);
  return true;
}

kam_link_info* kam_elf_output_link_info(kam* abfd) {
  if (elf_backend_if_any(abfd) == nullptr) return nullptr;
  const elf_object_record* rec = elf_object_of(abfd);
  return rec != nullptr && rec->output != nullptr ? rec->output->link : nullptr;
}

namespace {

// Finds the backend from a target name alone, with no file open; an unknown or non-ELF name gives
// null, which the page-size queries turn into 0.
const elf_backend_data* elf_backend_of_name(const char* name) {
  const kam_format_vector* vec = kam_resolve_target(name, nullptr);
  if (vec == nullptr || vec->flavour != kam_flavour_elf) return nullptr;
  return elf_backend_of_vector(vec);
}

}  // namespace

uint64_t kam_target_max_page_size(const char* name) {
  const elf_backend_data* bed = elf_backend_of_name(name);
  return bed != nullptr ? bed->max_page_size : 0;
}

uint64_t kam_target_common_page_size(const char* name) {
  const elf_backend_data* bed = elf_backend_of_name(name);
  return bed != nullptr ? bed->common_page_size : 0;
}

asymbol* kam_group_key_symbol(asection* sec, asymbol** symbols) {
  if (symbols == nullptr || sec == nullptr || sec->owner == nullptr) return nullptr;
  kam* abfd = sec->owner;
  const elf_backend_data* bed = elf_backend_if_any(abfd);
  const elf_object_record* rec = elf_object_of(abfd);
  const elf_section_record* esd = elf_section_of(sec);
  if (bed == nullptr || rec == nullptr || esd == nullptr || bed->class_info == nullptr ||
      bed->class_info->sym_size == 0)
    return nullptr;
  // The group's sh_info is an index into the table named by its sh_link, so it means something for
  // SYMBOLS only if that is the file's own symbol table.
  if (rec->symtab_section == 0 || esd->this_hdr.sh_link != rec->symtab_section) return nullptr;
  const uint64_t count = kam_elf_symbol_count(&rec->symtab_hdr, bed->class_info);
  const uint64_t info = esd->this_hdr.sh_info;
  if (info == 0 || info >= count) return nullptr;
  // ELF symbol 0 is the reserved null entry, which SYMBOLS leaves out, hence the shift by one:
  // with a count of 6, sh_info 5 gives symbols[4] and 6 is rejected above. SYMBOLS must therefore
  // hold the file's symbols in table order.
  return symbols[info - 1];
}
