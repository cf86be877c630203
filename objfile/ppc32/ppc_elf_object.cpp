// The PowerPC32 file and section hooks and the small hooks of the link and
// of core files.

#include "objfile/ppc32/ppc_elf_object.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/section.h"
#include "objfile/services.h"

namespace {

// The backend marks sit at the top of the state word's high marks.
constexpr uint32_t kBackendBitBase = 14;

constexpr uint32_t SHT_ORDERED = 0x7fffffff;
constexpr uint64_t SHF_EXCLUDE_BIT = 0x80000000;

// The .plt entry must stay first, because ppc_elf_special_section_lookup recognises it by its
// address at index 0. The second field is the length of the name and must change with it; the null
// entry ends the list.
constexpr elf_special_section ppc32_special_sections[] = {
    {".plt", 4, 0, SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR},
    {".sbss", 5, -2, SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
    {".sbss2", 6, -2, SHT_PROGBITS, SHF_ALLOC},
    {".sdata", 6, -2, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".sdata2", 7, -2, SHT_PROGBITS, SHF_ALLOC},
    {".tags", 5, 0, SHT_ORDERED, SHF_ALLOC},
    {".PPC.EMB.apuinfo", 16, 0, SHT_NOTE, 0},
    {".PPC.EMB.sbss0", 14, 0, SHT_PROGBITS, SHF_ALLOC},
    {".PPC.EMB.sdata0", 15, 0, SHT_PROGBITS, SHF_ALLOC},
    {nullptr, 0, 0, 0, 0},
};

// The .plt of the secure-plt layout: a table of addresses.
constexpr elf_special_section ppc32_secure_plt_section[] = {
    {".plt", 4, 0, SHT_PROGBITS, SHF_ALLOC},
    {nullptr, 0, 0, 0, 0},
};

bool is_ppc32_output(const kam* obfd) {
  return obfd != nullptr && kam_is_elf(obfd) &&
         elf_backend_of(obfd)->target_kind == ELF_TARGET_PPC32;
}

// The section a relocation's symbol lives in, for garbage collection.
asection* gc_symbol_section(asection* sec, kam_link_hash_entry* h, Elf_Internal_Sym* sym) {
  if (h != nullptr) {
    // An indirect entry says nothing about the section itself, so the links are followed to the
    // final entry before its type is tested. Undefined symbols and other types have no section and
    // keep nothing.
    h = link_entry_of(elf_follow_links(elf_entry_of(h)));
    if (h == nullptr) return nullptr;
    switch (h->type) {
      case link_sym_defined:
      case link_sym_weak_defined:
        return h->def_section;
      case link_sym_common:
        return h->common != nullptr ? h->common->section : nullptr;
      default:
        return nullptr;
    }
  }
  // A local symbol has no hash entry; its section index counts within the file that owns the
  // section holding the relocation.
  if (sym == nullptr || sec == nullptr || sec->owner == nullptr) return nullptr;
  return kam_elf_section_by_index(sec->owner, sym->st_shndx);
}

// What to do about relocations against a discarded section, by the section
// holding them: 2 pretend (debugging), 0 nothing (frame and exception
// tables), 3 complain and pretend.
unsigned generic_discarded_policy(const asection* sec) {
  // The debugging flag is tested before the names, so it decides for a section that would match
  // both.
  if ((sec->flags & KAM_SEC_DEBUGGING) != 0) return 2;
  if (strcmp(sec->name, ".eh_frame") == 0 || strcmp(sec->name, ".sframe") == 0 ||
      strcmp(sec->name, ".gcc_except_table") == 0)
    return 0;
  return 3;
}

// Whether a dynamic symbol enters the hash sections.
bool generic_symbol_hashable(kam_link_hash_entry* h) {
  elf_link_hash_entry* eh = elf_entry_of(h);
  if (eh->made_local) return false;
  if (h->type == link_sym_undefined || h->type == link_sym_weak_undefined) return false;
  // A defined symbol whose section has no output section has no address in the output, so it stays
  // out of the hash sections.
  if ((h->type == link_sym_defined || h->type == link_sym_weak_defined) &&
      (h->def_section == nullptr || h->def_section->output_section == nullptr))
    return false;
  return true;
}

// Copies at most N bytes of S up to the first NUL into the file's memory.
char* copy_note_string(kam* abfd, const char* s, size_t n) {
  // A note field that is full has no NUL, so the scan stops at N: a full 16-byte field gives a
  // 17-byte string.
  size_t len = 0;
  while (len < n && s[len] != '\0') len++;
  auto* out = static_cast<char*>(kam_obj_alloc(abfd, len + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, s, len);
  out[len] = '\0';
  return out;
}

// The core record is made, zeroed, by whichever note needs it first, so the prstatus and psinfo
// parsers can run in either order and fill the same record. Null when the file has no ELF record
// or memory runs out.
elf_core_info* core_of(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec == nullptr) return nullptr;
  if (rec->core == nullptr)
    rec->core = static_cast<elf_core_info*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_core_info)));
  return rec->core;
}

// A pseudo-section NAME of SIZE bytes at file position POS.
asection* add_core_section(kam* abfd, const char* name, uint64_t size, file_ptr pos) {
  // The name is copied into the file's memory first, since ppc_elf_parse_prstatus passes a buffer
  // on its own stack.
  const size_t len = strlen(name);
  auto* copy = static_cast<char*>(kam_obj_alloc(abfd, len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, name, len + 1);
  asection* s = kam_new_named_section_with_flags(abfd, copy, KAM_SEC_HAS_CONTENTS);
  if (s == nullptr) return nullptr;
  s->size = size;
  // No bytes are read here: the section only points at the register block inside the note.
  s->filepos = pos;
  s->alignment_power = 2;
  return s;
}

// Appends a note (owner "CORE") to BUF, in the file's byte order.
char* append_core_note(kam* abfd, char* buf, int* bufsiz, int type, const void* desc,
                       uint32_t size) {
  static constexpr char kOwner[] = "CORE";
  const uint32_t namesz = sizeof kOwner;  // with its NUL
  // Name and contents are each padded to 4 bytes, while the header keeps the unpadded sizes.
  // "CORE" with its NUL is 5 bytes and takes 8, so a 268-byte prstatus makes a note of 12 + 8 +
  // 268 = 288 bytes.
  const uint32_t name_padded = (namesz + 3) & ~3u;
  const uint32_t desc_padded = (size + 3) & ~3u;
  const int old = *bufsiz;
  const int grown = old + 12 + static_cast<int>(name_padded + desc_padded);
  // BUF must be null or come from malloc, and the caller must go on with the returned pointer, as
  // realloc may move it. On failure the old buffer is freed here and *BUFSIZ keeps its old value.
  auto* out = static_cast<char*>(realloc(buf, static_cast<size_t>(grown)));
  if (out == nullptr) {
    free(buf);
    return nullptr;
  }
  char* p = out + old;
  // Clearing the new part first makes the padding bytes zero.
  memset(p, 0, static_cast<size_t>(grown - old));
  // The three header words use the byte order of the file's headers; DESC is copied as it is, so
  // the caller must have stored its fields in the target's data order already.
  abfd->target->hdr_store32(namesz, p);
  abfd->target->hdr_store32(size, p + 4);
  abfd->target->hdr_store32(static_cast<uint32_t>(type), p + 8);
  memcpy(p + 12, kOwner, namesz);
  memcpy(p + 12 + name_padded, desc, size);
  *bufsiz = grown;
  return out;
}

}  // namespace

bool ppc32_section_bit_of(const asection* sec, ppc32_section_bit bit) {
  // The port's bits start at 14, so PPC32_SEC_SORT_ENTRIES (3) is bit 17 of the word. The lower
  // bits belong to others, and the setter below leaves them as they are.
  return (sec->section_state.marks_high >> (kBackendBitBase + bit)) & 1;
}

void ppc32_set_section_bit(asection* sec, ppc32_section_bit bit, bool on) {
  const uint32_t mask = uint32_t{1} << (kBackendBitBase + bit);
  uint32_t marks = sec->section_state.marks_high;
  marks = on ? marks | mask : marks & ~mask;
  sec->section_state.marks_high = marks;
}

bool ppc_elf_new_object_data(kam* abfd) {
  // The larger PowerPC32 record is allocated in place of the generic one. Its first member is the
  // generic record, so code that knows only elf_object_record can use the same pointer.
  return kam_elf_alloc_object_record(abfd, sizeof(ppc32_object_data));
}

bool ppc_elf_set_object_flags(kam* abfd, flagword flags) {
  ppc32_object_data* rec = ppc32_object_of(abfd);
  // Without a PowerPC32 record there is nowhere to note that the flags were set, so only the
  // header field is written.
  if (rec == nullptr) {
    elf_header_of(abfd)->e_flags = flags;
    return true;
  }
  // Flags set earlier are expected to agree with the new ones; a difference trips the assertion,
  // and the new value is stored in either case.
  if (rec->e_flags_initialised && rec->elf.ehdr.e_flags != flags)
    KAM_ASSERT(rec->elf.ehdr.e_flags == flags);
  rec->elf.ehdr.e_flags = flags;
  rec->e_flags_initialised = 1;
  return true;
}

bool ppc_elf_object_check(kam* abfd) {
  const kam_cpu_desc* cpu = kam_file_cpu_desc(abfd);
  // A 32-bit file still carrying the default cpu description moves to the next one in the list,
  // which must describe a 32-bit cpu. The order of that list therefore matters here. The apuinfo
  // step comes afterwards and gives the result.
  if (cpu != nullptr && cpu->is_default && elf_header_of(abfd)->e_ident[4] == elfc::ELFCLASS32) {
    const kam_cpu_desc* next = cpu->next;
    KAM_ASSERT(next != nullptr && next->bits_per_word == 32);
    if (next != nullptr) kam_set_cpu_desc(abfd, next);
  }
  return ppc_elf_machine_from_apuinfo(abfd);
}

namespace {

// The flags a PowerPC32 section takes from its header and name.
void apply_header_flags(const Elf_Internal_Shdr* hdr, asection* sec, const char* name) {
  flagword add = 0;
  if ((hdr->sh_flags & SHF_EXCLUDE_BIT) != 0) add |= KAM_SEC_EXCLUDE;
  // The section type itself is not a section flag, so it is kept as a mark, from which
  // ppc_elf_section_header_fixup restores it on output.
  if (hdr->sh_type == SHT_ORDERED) ppc32_set_section_bit(sec, PPC32_SEC_SORT_ENTRIES, true);
  if (name != nullptr) {
    // The embedded prefix is skipped so that one test serves both families: ".PPC.EMB.sdata0" is
    // compared as ".sdata0". Only the start of the name counts, so ".sbss2" and ".sdata2" are
    // small data too.
    const char* n = strncmp(name, ".PPC.EMB", 8) == 0 ? name + 8 : name;
    if (strncmp(n, ".sbss", 5) == 0 || strncmp(n, ".sdata", 6) == 0) add |= KAM_SEC_SMALL_DATA;
  }
  // Flags are only added here, so running both header hooks on one section gives the same result
  // as running one.
  if (add != 0) sec->flags |= add;
}

}  // namespace

bool ppc_elf_adopt_section_header(kam* abfd, Elf_Internal_Shdr* hdr, const char* name,
                                  unsigned shindex) {
  // The generic code has to run first, since it attaches the section to the header. A header that
  // gets no section is still a success.
  if (!_kam_elf_build_section_from_header(abfd, hdr, name, shindex)) return false;
  if (hdr->kam_section != nullptr) apply_header_flags(hdr, hdr->kam_section, name);
  return true;
}

bool ppc_elf_section_flags_from_header(const Elf_Internal_Shdr* hdr) {
  if (hdr->kam_section != nullptr) apply_header_flags(hdr, hdr->kam_section, hdr->kam_section->name);
  return true;
}

const elf_special_section* ppc_elf_special_section_lookup(kam* abfd, asection* sec) {
  if (sec->name == nullptr) return nullptr;
  const elf_special_section* e = _kam_elf_match_special_list(sec->name, ppc32_special_sections,
                                                             false);
  if (e != nullptr) {
    // A .plt with loaded contents is the secure-plt address table and needs SHT_PROGBITS without
    // execute permission; the first table entry describes the bss-plt layout, which takes no file
    // space.
    if (e == &ppc32_special_sections[0] && (sec->flags & KAM_SEC_LOAD) != 0)
      return ppc32_secure_plt_section;
    return e;
  }
  // Names the port does not list fall back to the generic tables.
  return _kam_elf_find_special_section(abfd, sec);
}

bool ppc_elf_section_header_fixup(kam* /*abfd*/, Elf_Internal_Shdr* hdr, asection* sec) {
  if (sec != nullptr && ppc32_section_bit_of(sec, PPC32_SEC_SORT_ENTRIES)) hdr->sh_type = SHT_ORDERED;
  return true;
}

bool ppc_elf_check_added_symbol(kam* abfd, kam_link_info* info, Elf_Internal_Sym* sym,
                                const char** /*name*/, flagword* /*flags*/, asection** sec,
                                kam_vma* value) {
  // Only a common symbol no larger than the file's small-data limit is moved, and only in a final
  // link to PowerPC32 output. With a limit of 8, a symbol of 8 bytes moves and one of 9 stays an
  // ordinary common symbol.
  if (sym->st_shndx != SHN_COMMON || kam_link_relocatable(info) || !is_ppc32_output(info->output) ||
      sym->st_size > kam_gp_size(abfd))
    return true;
  ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  if (htab == nullptr) return true;
  // One .sbss serves the whole link, made when the first small common symbol arrives. If no file
  // owns the linker-made sections yet, this input becomes their owner.
  if (htab->sbss == nullptr) {
    if (htab->elf.dynamic_owner == nullptr) htab->elf.dynamic_owner = abfd;
    htab->sbss = kam_new_named_section_with_flags(
        htab->elf.dynamic_owner, ".sbss",
        KAM_SEC_COMMON | KAM_SEC_LINKER_CREATED | KAM_SEC_SMALL_DATA);
    if (htab->sbss == nullptr) return false;
  }
  *sec = htab->sbss;
  *value = sym->st_size;
  return true;
}

asection* ppc_elf_gc_follow_reloc(asection* sec, kam_link_info* /*info*/, Elf_Internal_Rela* rel,
                                  kam_link_hash_entry* h, Elf_Internal_Sym* sym) {
  if (h != nullptr) {
    const uint32_t type = elf32_r_type(rel->r_info);
    // These two relocations only describe C++ vtables for garbage collection; following them would
    // keep alive sections that nothing really uses.
    if (type == R_PPC_GNU_VTINHERIT || type == R_PPC_GNU_VTENTRY) return nullptr;
  }
  return gc_symbol_section(sec, h, sym);
}

unsigned ppc_elf_discarded_section_policy(asection* sec) {
  // References from these two sections into discarded ones are neither reported nor adjusted; the
  // remaining names follow the generic policy.
  if (strcmp(sec->name, ".fixup") == 0 || strcmp(sec->name, ".got2") == 0) return 0;
  return generic_discarded_policy(sec);
}

bool ppc_elf_parse_prstatus(kam* abfd, elf_note_record* note) {
  // The offsets below hold only for the 268-byte PowerPC32 layout, so another size is refused
  // before anything is read: signal at 12, thread at 24, and 192 bytes of registers (48 words) at
  // 72, ending at 264.
  if (note->desc_size != 268) return false;
  elf_core_info* core = core_of(abfd);
  if (core == nullptr) return false;
  const kam_format_vector* v = abfd->target;
  core->signal = static_cast<int16_t>(v->data_load16(reinterpret_cast<const kam_byte*>(note->desc) + 12));
  core->lwpid = static_cast<int32_t>(v->data_load32(reinterpret_cast<const kam_byte*>(note->desc) + 24));
  // The general registers, as ".reg/<thread>" and, for the first thread,
  // ".reg".
  char name[32];
  snprintf(name, sizeof name, ".reg/%d", core->lwpid);
  const file_ptr pos = note->desc_pos + 72;
  if (add_core_section(abfd, name, 192, pos) == nullptr) return false;
  // Each note adds its own ".reg/<thread>", but ".reg" is made only when absent, so it keeps
  // showing the first thread parsed.
  if (kam_find_section(abfd, ".reg") == nullptr && add_core_section(abfd, ".reg", 192, pos) == nullptr)
    return false;
  return true;
}

bool ppc_elf_parse_psinfo(kam* abfd, elf_note_record* note) {
  // In the 128-byte layout the pid is at 16, the 16-byte program name at 32 and the 80-byte
  // command line at 48, which ends exactly at 128.
  if (note->desc_size != 128) return false;
  elf_core_info* core = core_of(abfd);
  if (core == nullptr) return false;
  const auto* d = reinterpret_cast<const kam_byte*>(note->desc);
  core->pid = static_cast<int32_t>(abfd->target->data_load32(d + 16));
  core->program = copy_note_string(abfd, note->desc + 32, 16);
  char* command = copy_note_string(abfd, note->desc + 48, 80);
  if (core->program == nullptr || command == nullptr) return false;
  // Some writers end the command line with a space; drop one.
  const size_t n = strlen(command);
  if (n > 0 && command[n - 1] == ' ') command[n - 1] = '\0';
  core->command = command;
  return true;
}

// The variable arguments depend on TYPE and must have exactly these types: for 3, two strings; for
// 1, a long pid, an int signal and a pointer to 192 bytes of registers. Another type returns null
// and leaves BUFFER and *SIZE alone.
char* ppc_elf_write_core_record(kam* abfd, char* buffer, int* size, int type, ...) {
  va_list ap;
  va_start(ap, type);
  char* out = nullptr;
  if (type == 3) {
    // The offsets mirror ppc_elf_parse_psinfo, so the two must change together. The pid is not
    // among the arguments and stays zero.
    char data[128] = {};
    const char* program = va_arg(ap, const char*);
    const char* command = va_arg(ap, const char*);
    // Both fields stay unterminated when full.
    if (program != nullptr) memcpy(data + 32, program, strnlen(program, 16));
    if (command != nullptr) memcpy(data + 48, command, strnlen(command, 80));
    out = append_core_note(abfd, buffer, size, type, data, sizeof data);
  } else if (type == 1) {
    // Same layout as ppc_elf_parse_prstatus reads. The registers are copied unconverted, so REGS
    // must already be in the target's byte order.
    kam_byte data[268] = {};
    const long pid = va_arg(ap, long);
    const int signal = va_arg(ap, int);
    const void* regs = va_arg(ap, const void*);
    abfd->target->data_store32(static_cast<uint32_t>(pid), data + 24);
    abfd->target->data_store16(static_cast<uint16_t>(signal), data + 12);
    if (regs != nullptr) memcpy(data + 72, regs, 192);
    out = append_core_note(abfd, buffer, size, type, data, sizeof data);
  }
  va_end(ap);
  return out;
}

int ppc_elf_classify_dyn_reloc(const kam_link_info* info, const asection* rel_sec,
                               const Elf_Internal_Rela* rela) {
  const ppc32_link_hash_table* htab = ppc32_link_table_of(info);
  // The section decides before the relocation type does, since the switch below has no case for
  // indirect functions. The name is compared only when the link has no PowerPC32 table to hold the
  // section.
  if (htab != nullptr && rel_sec != nullptr && rel_sec == htab->elf.irelplt_section)
    return reloc_class_ifunc;
  if (htab == nullptr && rel_sec != nullptr && rel_sec->name != nullptr &&
      strcmp(rel_sec->name, ".rela.iplt") == 0)
    return reloc_class_ifunc;
  switch (elf32_r_type(rela->r_info)) {
    case R_PPC_RELATIVE: return reloc_class_relative;
    case R_PPC_JMP_SLOT: return reloc_class_plt;
    case R_PPC_COPY: return reloc_class_copy;
    default: return reloc_class_normal;
  }
}

kam_vma ppc_elf_plt_sym_value(kam_vma /*index*/, const asection* /*plt*/, const arelent* rel) {
  // The relocation's address is itself the location of the PLT entry, so neither the index nor the
  // section is needed.
  return rel->address;
}

bool ppc_elf_export_to_hash(kam_link_hash_entry* h) {
  elf_link_hash_entry* eh = elf_entry_of(h);
  // A symbol that merely has a PLT entry here and is defined elsewhere is left out, so lookups by
  // other modules do not find the entry. It stays in when its address is compared and a regular
  // file refers to it strongly, since the PLT entry then stands for the function's address.
  if (eh->plt_slot.entry_list != nullptr && !eh->def_in_regular &&
      (!eh->needs_ptr_equality || !eh->strong_ref_regular))
    return false;
  return generic_symbol_hashable(h);
}
