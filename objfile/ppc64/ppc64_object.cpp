// The PowerPC64 file and section records and the file hooks.

#include "objfile/ppc64/ppc64_object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dwarf/elf_lines.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/elf/elf_dynamic.h"
#include "objfile/elf/elf_vector_ops.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/section.h"

ppc64_object_data* ppc64_object_of(kam* abfd) {
  if (!ppc64_is_elf_file(abfd)) {
    KAM_ASSERT(ppc64_is_elf_file(abfd));
    return nullptr;
  }
  return static_cast<ppc64_object_data*>(abfd->private_data);
}

bool ppc64_opd_kind_seen = false;
bool ppc64_branch14_seen = false;

bool ppc64_elf_new_object_data(kam* abfd) {
  return kam_elf_alloc_object_record(abfd, sizeof(ppc64_object_data));
}

bool ppc64_elf_release_cached_data(kam* abfd) {
  if (abfd->sections != nullptr && ppc64_is_elf_file(abfd)) {
    for (asection* s = kam_find_section(abfd, ".opd"); s != nullptr;
         s = kam_find_same_named_input_section(nullptr, s)) {
      ppc64_section_data* sd = ppc64_section_of(s);
      if (sd == nullptr || s->reloc_count != 0 || elf_section_extra_of(&sd->elf).tdata == nullptr)
        continue;
      auto* state = static_cast<ppc64_section_state*>(elf_section_extra_of(&sd->elf).tdata);
      free(state->u.opd.opd_contents);
      state->u.opd.opd_contents = nullptr;
    }
  }
  return _kam_elf_release_cached_info(abfd);
}

ppc64_section_state* ppc64_section_state_for(asection* sec) {
  elf_section_extra* ex = elf_section_extra_for(sec);
  if (ex == nullptr) return nullptr;
  if (ex->tdata == nullptr)
    ex->tdata = kam_obj_alloc_zeroed(sec->owner, sizeof(ppc64_section_state));
  return static_cast<ppc64_section_state*>(ex->tdata);
}

namespace {
// The record of a section whose header is copied into it as soon as it is
// made (_kam_elf_build_section_from_header): everything but the header
// cleared, and RELA relocations (every PowerPC64 backend's default).
constexpr size_t header_start = offsetof(elf_section_record, this_hdr);
constexpr size_t header_end = header_start + sizeof(Elf_Internal_Shdr);
static_assert(offsetof(ppc64_section_data, elf) == 0 && header_end <= sizeof(ppc64_section_data));

void fill_record_for_header(ppc64_section_data* sd) {
  auto* bytes = reinterpret_cast<unsigned char*>(sd);
  memset(bytes, 0, header_start);
  memset(bytes + header_end, 0, sizeof(ppc64_section_data) - header_end);
  sd->elf.use_rela = 1;
}

// The same where the file's memory needs a fresh chunk.
[[gnu::noinline]] bool new_record_for_header(kam* abfd, asection* sec) {
  auto* sd = static_cast<ppc64_section_data*>(kam_obj_alloc(abfd, sizeof(ppc64_section_data)));
  if (sd == nullptr) return false;
  fill_record_for_header(sd);
  sec->format_data = sd;
  return true;
}

// A section made otherwise: output sections, linker-made ones, and input
// sections made by name.
[[gnu::noinline]] bool new_record_from_table(kam* abfd, asection* sec) {
  if (sec->format_data != nullptr) return _kam_elf_init_section_record(abfd, sec);
  sec->format_data = kam_obj_new_zeroed<ppc64_section_data>(abfd);
  if (sec->format_data == nullptr) return false;
  return _kam_elf_init_section_record(abfd, sec);
}
}  // namespace

// A section of an input made from its header (a quarter of a million in a
// large link) takes the common path: the header replaces what the table of
// special sections would give, and the section's symbol is made only when
// asked for, so of the generic set-up only the relocation form is left.
// Its calls are all tail calls.
bool ppc64_elf_section_data_init(kam* abfd, asection* sec) {
  if (sec->format_data != nullptr || !_kam_elf_header_follows || abfd->direction != kam_dir_read)
    return new_record_from_table(abfd, sec);
  constexpr uint64_t size = sizeof(ppc64_section_data);
  chunk_pool* pool = abfd->memory;
  if (pool == nullptr || size > pool->free_left) return new_record_for_header(abfd, sec);
  abfd->object_memory_total += size;
  auto* sd = static_cast<ppc64_section_data*>(chunk_pool_alloc(pool, size));
  fill_record_for_header(sd);
  sec->format_data = sd;
  return true;
}

bool ppc64_elf_merge_object_flags(kam* ibfd, kam_link_info* info) {
  kam* obfd = info->output;
  if ((ibfd->file_flags & KAM_FILE_LINKER_CREATED) != 0 || !ppc64_is_elf_file(ibfd) ||
      !ppc64_is_elf_file(obfd))
    return true;
  if (!_kam_check_byte_order_match(ibfd, info)) return false;

  const uint64_t in = elf_header_of(ibfd)->e_flags;
  const uint64_t out = elf_header_of(obfd)->e_flags;
  if ((in & ~uint64_t{3}) != 0) {
    _kam_report_error("%pB uses unknown e_flags 0x%lx", ibfd, static_cast<unsigned long>(in));
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (in != 0 && in != out) {
    _kam_report_error("%pB: ABI version %ld is not compatible with ABI version %ld output", ibfd,
                      static_cast<long>(in), static_cast<long>(out));
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (!ppc_elf_merge_fp_abi_attributes(ibfd, info)) return false;
  return _kam_elf_merge_attributes(ibfd, info);
}

bool ppc64_elf_print_object_flags(kam* abfd, void* stream) {
  FILE* f = static_cast<FILE*>(stream);
  // Damaged version records fail the generic part; the flags still print.
  const bool ok = _kam_elf_dump_private_info(abfd, stream);
  const uint64_t flags = elf_header_of(abfd)->e_flags;
  if (flags != 0) {
    fprintf(f, "private flags = 0x%lx:", static_cast<unsigned long>(flags));
    if ((flags & 3) != 0) fprintf(f, " [abiv%ld]", static_cast<long>(flags & 3));
    fputc('\n', f);
  }
  return ok;
}

bool ppc64_elf_object_check(kam* abfd) {
  const kam_cpu_desc* cpu = kam_file_cpu_desc(abfd);
  if (cpu == nullptr || !cpu->is_default) return true;
  if (cpu->bits_per_word == 32 && elf_header_of(abfd)->e_ident[4] == elfc::ELFCLASS64) {
    // The 32-bit default entry on a 64-bit file: the 64-bit default follows it.
    const kam_cpu_desc* next = cpu->next;
    KAM_ASSERT(next != nullptr && next->bits_per_word == 64);
    if (next != nullptr) kam_set_cpu_desc(abfd, next);
  }
  return ppc_elf_machine_from_apuinfo(abfd);
}

namespace {

// The ELF archive-map lookup: the name itself, then for "name@@ver" the name
// with one '@' fewer and the bare name.
kam_link_hash_entry* elf_archive_lookup(kam* abfd, kam_link_info* info, const char* name,
                                        const kam_hashed_name* known = nullptr) {
  kam_link_hash_entry* h = kam_link_symbol_find_known(info->hash, name, known, false, false, true);
  if (h != nullptr) return h;
  const char* at = strchr(name, '@');
  if (at == nullptr || at[1] != '@') return nullptr;
  const size_t len = strlen(name);
  auto* copy = static_cast<char*>(kam_obj_alloc(abfd, len + 1));
  if (copy == nullptr) return ppc64_archive_lookup_failed;
  const size_t first = static_cast<size_t>(at - name);
  memcpy(copy, name, first + 1);
  memcpy(copy + first + 1, at + 2, len - first - 1);  // the terminating NUL included
  h = kam_link_symbol_find(info->hash, copy, false, false, true);
  if (h == nullptr) {
    copy[first] = '\0';
    h = kam_link_symbol_find(info->hash, copy, false, false, true);
  }
  kam_obj_release(abfd, copy);
  return h;
}

bool is_synthesized_descriptor(kam_link_info* info, kam_link_hash_entry* h) {
  return ppc64_link_table_of(info) != nullptr && ppc64_entry_of(h)->marks().synthesized;
}

}  // namespace

kam_link_hash_entry* ppc64_elf_find_archive_symbol(kam* abfd, kam_link_info* info,
                                                   const char* name, const kam_hashed_name* known) {
  kam_link_hash_entry* h = elf_archive_lookup(abfd, info, name, known);
  if (h == ppc64_archive_lookup_failed) return h;
  if (h != nullptr && !is_synthesized_descriptor(info, h)) return h;
  if (name[0] == '.') return h;

  // A function descriptor "name" is defined by the member defining ".name"
  // (which the table holds only when some entry was made under such a name).
  const ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (h == nullptr && htab != nullptr && htab->dot_entries_made == 0 && name[0] != '\0' &&
      strcmp(name, "TOC.") != 0)
    return strcmp(name, "__tls_get_addr_opt") == 0
               ? elf_archive_lookup(abfd, info, "__tls_get_addr_desc")
               : nullptr;
  const size_t len = strlen(name);
  auto* dot_name = static_cast<char*>(kam_obj_alloc(abfd, len + 2));
  if (dot_name == nullptr) return ppc64_archive_lookup_failed;
  dot_name[0] = '.';
  memcpy(dot_name + 1, name, len + 1);
  h = elf_archive_lookup(abfd, info, dot_name);
  kam_obj_release(abfd, dot_name);
  if (h != nullptr) return h;
  if (strcmp(name, "__tls_get_addr_opt") == 0)
    return elf_archive_lookup(abfd, info, "__tls_get_addr_desc");
  return nullptr;
}

namespace {
// The names of small data sections, ".sbss" and ".sdata" and those they
// begin.
[[gnu::noinline]] bool mark_if_small_data(asection* sec, const char* name) {
  if (strncmp(name, ".sbss", 5) == 0 || strncmp(name, ".sdata", 6) == 0)
    sec->flags |= KAM_SEC_SMALL_DATA;
  return true;
}
}  // namespace

bool ppc64_elf_small_data_flags(const Elf_Internal_Shdr* hdr) {
  asection* sec = hdr->kam_section;
  // (Every input section comes here: the second letter turns most away.)
  if (sec == nullptr || sec->name == nullptr || sec->name[0] != '.' || sec->name[1] != 's')
    return true;
  return mark_if_small_data(sec, sec->name);
}

void ppc64_elf_symbols_only_input(asection* sec, kam_link_info* info) {
  kam* owner = sec->owner;
  if ((sec->flags & KAM_SEC_CODE) != 0 && owner != nullptr &&
      (owner->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)) != 0 && ppc64_is_elf_file(owner) &&
      ((elf_header_of(owner)->e_flags & 3) >= 2 || kam_find_section(owner, ".opd") != nullptr))
    ppc64_set_section_bit(sec, ppc64_section_bit::has_toc_reloc, true);
  _kam_generic_symbols_only_input(sec, info);
}

bool ppc64_elf_pre_scan_object(kam* ibfd, kam_link_info* info) {
  if (!ppc64_is_elf_file(ibfd)) return true;
  Elf_Internal_Ehdr* in = elf_header_of(ibfd);
  // An input with function descriptors uses ABI version 1.
  asection* opd = kam_find_section(ibfd, ".opd");
  if (opd != nullptr && opd->size != 0) {
    if ((in->e_flags & 3) == 0) {
      in->e_flags |= 1;
    } else if ((in->e_flags & 3) > 1) {
      _kam_report_error("%pB .opd not allowed in ABI version %d", ibfd,
                        static_cast<int>(in->e_flags & 3));
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
  }
  // The output takes the first stated version; an input without one takes
  // the output's.
  kam* obfd = info->output;
  if (obfd != nullptr && ppc64_is_elf_file(obfd)) {
    Elf_Internal_Ehdr* out = elf_header_of(obfd);
    if ((out->e_flags & 3) == 0)
      out->e_flags |= in->e_flags & 3;
    else if ((in->e_flags & 3) == 0)
      in->e_flags |= out->e_flags & 3;
  }
  return ppc64_elf_note_opd_functions(ibfd, info) && ppc64_elf_pair_dot_symbols(ibfd, info);
}
