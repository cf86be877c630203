// ELF object recognition: the object probe of every ELF vector.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_io_util.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/stub_ops.h"

namespace {

void warn_once(kam* abfd, const char* text) {
  if (abfd->warned_once) return;
  _kam_report_error(text, abfd);
  abfd->warned_once = 1;
}

// Buffers reused by every probe: a link reads thousands of objects, and a
// fresh block for each, freed again at once, leaves the C library's heap
// fragmented.  A probe made while another holds the buffer (none does today)
// gets a block of its own; a buffer grown beyond `scratch_keep` bytes is not
// kept.
struct scratch_buffer {
  void* block = nullptr;
  uint64_t capacity = 0;
  bool busy = false;
};
scratch_buffer header_scratch;
scratch_buffer raw_scratch;
scratch_buffer marks_scratch;
constexpr uint64_t scratch_keep = uint64_t{1} << 20;

class scratch_lease {
 public:
  explicit scratch_lease(scratch_buffer* s) : s_(s) {}
  scratch_lease(const scratch_lease&) = delete;
  scratch_lease& operator=(const scratch_lease&) = delete;
  ~scratch_lease() { release(); }

  // BYTES bytes (not cleared), or NULL when memory is exhausted.
  void* get(uint64_t bytes) {
    release();
    if (bytes > SIZE_MAX) return nullptr;
    if (s_->busy) {
      own_ = true;
      p_ = malloc(bytes);
      return p_;
    }
    if (s_->capacity < bytes) {
      free(s_->block);
      s_->capacity = 0;
      s_->block = malloc(bytes);
      if (s_->block == nullptr) return nullptr;
      s_->capacity = bytes;
    }
    s_->busy = true;
    p_ = s_->block;
    return p_;
  }
  void release() {
    if (p_ == nullptr) return;
    if (own_) {
      free(p_);
    } else {
      s_->busy = false;
      if (s_->capacity > scratch_keep) {
        free(s_->block);
        s_->block = nullptr;
        s_->capacity = 0;
      }
    }
    p_ = nullptr;
    own_ = false;
  }

 private:
  scratch_buffer* s_;
  void* p_ = nullptr;
  bool own_ = false;
};

// The decoded section headers live in a temporary array while the sections
// are made.  A section keeps its header in its own record, and the table
// points there as soon as the section is made; once every section is made,
// only the headers no section was made from (symbol and string tables,
// relocations) move into the file's memory.  An object's headers are so
// kept once instead of twice.
struct header_array {
  scratch_lease lease{&header_scratch};
  // The marks of the sections being made (`being_made`), needed only while
  // the headers are read.
  scratch_lease marks{&marks_scratch};
  elf_object_record* rec = nullptr;
  Elf_Internal_Shdr* headers = nullptr;
  uint32_t count = 0;
  bool whole_slots_left = false;
  // Whether a section may have been made from a relocation header (none is
  // when every such header went to its target's slot).
  bool reloc_sections = true;

  bool holds(const Elf_Internal_Shdr* h) const { return h >= headers && h < headers + count; }
  bool settle(kam* abfd) {
    Elf_Internal_Shdr** table = rec->section_headers;
    // The headers the table still names in the decoded array, counted as
    // the relocation headers are taken out; the copy stops at the last.
    uint32_t rest = 0;
    if (!compact_reloc_headers(abfd, &rest)) return false;
    if (rest != 0) {
      auto* kept = static_cast<Elf_Internal_Shdr*>(
          kam_obj_alloc(abfd, static_cast<uint64_t>(rest) * sizeof(Elf_Internal_Shdr)));
      if (kept == nullptr) return false;
      for (uint32_t i = 0; i < count && rest != 0; i++) {
        if (!holds(table[i])) continue;
        *kept = *table[i];
        table[i] = kept++;
        rest--;
      }
    }
    rebind_whole_slots(abfd);
    lease.release();
    headers = nullptr;
    count = 0;
    rec->being_made = nullptr;
    rec->decoded = nullptr;
    marks.release();
    return true;
  }
  // The relocation slots (filled only together with their section's mark,
  // KAM_SEC_RELOC) take compact records of their headers, which leave the
  // table: once recognized, a file's relocation headers are read only
  // through its slots.  A header that another one links to, or a loaded
  // one (which the walks over a file's loaded headers see), stays whole in
  // the table; no usual object has such.
  // *HELD is set to the number of headers the table names in the decoded
  // array once the relocation headers are out.
  bool compact_reloc_headers(kam* abfd, uint32_t* held) {
    Elf_Internal_Shdr** table = rec->section_headers;
    unsigned char* linked = rec->being_made;
    if (linked == nullptr) {
      for (uint32_t i = 0; i < count; i++) *held += holds(table[i]) ? 1 : 0;
      return true;
    }
    // Mark (in the section marks, no longer needed) the headers linked to,
    // and count the relocation headers still in the decoded array (at most
    // as many records are made).
    // (Kept in locals: the marks' byte stores may alias any field.)
    const uint32_t n = count;
    const Elf_Internal_Shdr* const first = headers;
    const Elf_Internal_Shdr* const end = headers + n;
    memset(linked, 0, n);
    uint32_t slots = 0, relocs = 0;
    uint32_t in_array = table[0] >= first && table[0] < end ? 1 : 0;
    for (uint32_t i = 1; i < n; i++) {
      const Elf_Internal_Shdr* h = table[i];
      if (h == nullptr) continue;
      const uint32_t link = h->sh_link, type = h->sh_type;
      linked[link < n ? link : 0] = 1;
      const bool reloc = type == SHT_REL || type == SHT_RELA;
      if ((h->sh_flags & SHF_INFO_LINK) != 0 && !reloc && h->sh_info < n) linked[h->sh_info] = 1;
      const bool here = h >= first && h < end;
      in_array += here ? 1 : 0;
      slots += reloc && here ? 1 : 0;
      relocs += reloc ? 1 : 0;
    }
    *held = in_array;
    // A relocation header made into a section left the array for the
    // section's copy; one in a slot is still there.
    reloc_sections = relocs != slots;
    if (slots == 0) return true;
    auto* records = static_cast<elf_reloc_header*>(
        kam_obj_alloc(abfd, static_cast<uint64_t>(slots) * sizeof(elf_reloc_header)));
    if (records == nullptr) return false;
    for (asection* s = abfd->sections; s != nullptr; s = s->next) {
      if ((s->flags & KAM_SEC_RELOC) == 0) continue;
      elf_section_record* sr = elf_section_of(s);
      if (sr == nullptr) continue;
      for (kam_elf_section_reloc_data* slot : {elf_rel_slot_if_made(sr), &sr->rela}) {
        if (slot == nullptr) continue;
        const Elf_Internal_Shdr* h = slot->hdr;
        if (h == nullptr || h < first || h >= end) continue;
        if (linked[slot->idx] || (h->sh_flags & SHF_ALLOC) != 0 || slots == 0) {
          whole_slots_left = true;
          continue;
        }
        slots--;
        elf_reloc_header* r = records++;
        r->sh_offset = h->sh_offset;
        r->sh_size = h->sh_size;
        r->sh_name = h->sh_name;
        r->sh_type = h->sh_type;
        r->sh_flags = static_cast<uint32_t>(h->sh_flags);
        r->sh_entsize = static_cast<uint32_t>(h->sh_entsize);
        if (table[slot->idx] == h) {
          table[slot->idx] = nullptr;
          (*held)--;
        }
        slot->in = r;
        slot->compact = 1;
      }
    }
    return true;
  }
  // After the headers are kept: the whole slots left name the kept copies.
  void rebind_whole_slots(kam* abfd) {
    if (!whole_slots_left) return;
    Elf_Internal_Shdr** table = rec->section_headers;
    for (asection* s = abfd->sections; s != nullptr; s = s->next) {
      if ((s->flags & KAM_SEC_RELOC) == 0) continue;
      elf_section_record* sr = elf_section_of(s);
      if (sr == nullptr) continue;
      for (kam_elf_section_reloc_data* slot : {elf_rel_slot_if_made(sr), &sr->rela})
        if (slot != nullptr && slot->hdr != nullptr && !slot->compact && holds(slot->hdr))
          slot->hdr = table[slot->idx];
    }
  }
  // A probe that fails leaves no table naming the freed array.
  ~header_array() {
    if (headers == nullptr) return;
    lease.release();
    marks.release();
    rec->section_headers = nullptr;
    rec->being_made = nullptr;
    rec->decoded = nullptr;
    rec->num_elf_sections = 0;
  }
};

}  // namespace

template <typename T>
kam_probe_cleanup elf_recognize_object(kam* abfd) {
  kam_byte ext[T::ehdr_size];
  if (!_kam_elf_read_exact(abfd, ext, sizeof ext)) return _kam_elf_probe_read_failed();

  const kam_format_vector* vec = abfd->target;
  if (ext[0] != 0x7f || ext[1] != 'E' || ext[2] != 'L' || ext[3] != 'F' ||
      ext[elfc::EI_VERSION] != elfc::EV_CURRENT || ext[elfc::EI_CLASS] != T::elf_class)
    return _kam_elf_not_this_format();
  unsigned data = ext[elfc::EI_DATA];
  if (!((data == elfc::ELFDATA2LSB && vec->header_endian == KAM_ENDIAN_LITTLE) ||
        (data == elfc::ELFDATA2MSB && vec->header_endian == KAM_ENDIAN_BIG)))
    return _kam_elf_not_this_format();

  const elf_backend_data* bed = elf_backend_of(abfd);
  if (bed == nullptr) return _kam_elf_not_this_format();
  if (!vec->begin_format[kam_kind_object](abfd)) return nullptr;
  elf_object_record* rec = elf_object_of(abfd);
  Elf_Internal_Ehdr* eh = &rec->ehdr;
  elf_ehdr_in<T>(abfd, ext, eh);

  if (eh->e_type == ET_CORE) return _kam_elf_not_this_format();
  if (eh->e_type == ET_REL && eh->e_shoff < T::ehdr_size) return _kam_elf_not_this_format();
  if (eh->e_shentsize != T::shdr_size && eh->e_shnum != 0) return _kam_elf_not_this_format();
  if (eh->e_shoff < T::ehdr_size && eh->e_shnum != 0) return _kam_elf_not_this_format();
  if (bed->class_info == nullptr || bed->class_info->address_bits != T::address_bits)
    return _kam_elf_not_this_format();

  int32_t machine = eh->e_machine;
  if (!(machine == bed->machine || (bed->machine_alt1 != 0 && machine == bed->machine_alt1) ||
        bed->machine == EM_NONE || (bed->machine_alt2 != 0 && machine == bed->machine_alt2)))
    return _kam_elf_not_this_format();

  if (eh->e_type == ET_EXEC) abfd->file_flags |= KAM_FILE_EXEC;
  if (eh->e_type == ET_DYN) abfd->file_flags |= KAM_FILE_DYNAMIC;
  if (eh->e_phnum != 0) abfd->file_flags |= KAM_FILE_D_PAGED;

  if (!vec->choose_arch_mach(abfd, bed->arch, 0) && bed->machine != EM_NONE) return nullptr;
  if (bed->machine != EM_NONE && bed->os_abi != 0 &&
      eh->e_ident[elfc::EI_OSABI] != static_cast<unsigned>(bed->os_abi))
    return _kam_elf_not_this_format();

  const uint64_t readable = kam_readable_size(abfd);
  Elf_Internal_Shdr h0{};
  // The headers after the first where they lie in the file's view, when
  // they all do: decoded from there, not copied out first.
  const kam_byte* table_view = nullptr;
  if (eh->e_shoff >= T::ehdr_size) {
    kam_byte sext[T::shdr_size];
    if (kam_set_position(abfd, static_cast<file_ptr>(eh->e_shoff), SEEK_SET) != 0 ||
        !_kam_elf_read_exact(abfd, sext, sizeof sext))
      return _kam_elf_probe_read_failed();
    elf_shdr_in<T>(abfd, sext, &h0);
    if (eh->e_shnum == 0) {
      if (h0.sh_size == 0 || h0.sh_size >= 0xffffff00u) return _kam_elf_not_this_format();
      eh->e_shnum = static_cast<uint32_t>(h0.sh_size);
    }
    if (eh->e_shstrndx == 0xffff) eh->e_shstrndx = h0.sh_link;
    if (eh->e_phnum == 0xffff && h0.sh_info != 0) eh->e_phnum = h0.sh_info;
    if (eh->e_shnum != 1) {
      if (eh->e_shnum > 0x3333333u) return _kam_elf_not_this_format();
      uint64_t last = eh->e_shoff + static_cast<uint64_t>(eh->e_shnum - 1) * T::shdr_size;
      if (last <= eh->e_shoff) return _kam_elf_not_this_format();
      table_view = kam_peek_bytes(abfd, eh->e_shoff + T::shdr_size, last - eh->e_shoff);
      // (A view that holds them holds the last.)
      if (table_view == nullptr &&
          (kam_set_position(abfd, static_cast<file_ptr>(last), SEEK_SET) != 0 ||
           !_kam_elf_read_exact(abfd, sext, sizeof sext) ||
           kam_set_position(abfd, static_cast<file_ptr>(eh->e_shoff + T::shdr_size), SEEK_SET) != 0))
        return _kam_elf_probe_read_failed();
    }
  }
  if (eh->e_shoff < T::ehdr_size && eh->e_shstrndx != 0) return _kam_elf_not_this_format();

  header_array decoded;
  if (eh->e_shnum != 0) {
    uint32_t n = eh->e_shnum;
    auto* headers = static_cast<Elf_Internal_Shdr*>(
        decoded.lease.get(static_cast<uint64_t>(n) * sizeof(Elf_Internal_Shdr)));
    if (headers == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return nullptr;
    }
    decoded.rec = rec;
    decoded.headers = headers;
    decoded.count = n;
    auto* table = static_cast<Elf_Internal_Shdr**>(
        kam_obj_alloc(abfd, static_cast<uint64_t>(n) * sizeof(Elf_Internal_Shdr*)));
    auto* marks = static_cast<unsigned char*>(decoded.marks.get(n));
    if (marks == nullptr) kam_set_error(KAM_E_OUT_OF_MEMORY);
    if (table == nullptr || marks == nullptr) return nullptr;
    memset(marks, 0, n);
    rec->section_headers = table;
    rec->being_made = marks;
    rec->decoded = headers;
    rec->num_elf_sections = n;
    kam_section_records_apart(abfd, n);
    headers[0] = h0;
    table[0] = &headers[0];
    // The rest of the table from the view or in one read; its end was
    // checked above.
    uint64_t rest = static_cast<uint64_t>(n - 1) * T::shdr_size;
    scratch_lease raw_lease(&raw_scratch);
    const kam_byte* raw = table_view;
    if (rest != 0 && raw == nullptr) {
      auto* copy = static_cast<kam_byte*>(raw_lease.get(rest));
      if (copy == nullptr) {
        kam_set_error(KAM_E_OUT_OF_MEMORY);
        return nullptr;
      }
      if (!_kam_elf_read_exact(abfd, copy, rest)) return _kam_elf_probe_read_failed();
      raw = copy;
    }
    if (rest != 0) elf_shdrs_decode<T>(abfd, raw, &headers[1], n - 1);
    for (uint32_t i = 1; i < n; i++) {
      Elf_Internal_Shdr* h = &headers[i];
      _kam_elf_check_shdr_extent(abfd, h, readable);
      table[i] = h;
      bool bad = h->sh_link >= n ||
                 (((h->sh_flags & SHF_INFO_LINK) != 0 || h->sh_type == SHT_RELA ||
                   h->sh_type == SHT_REL) &&
                  h->sh_info >= n);
      if (bad) return _kam_elf_not_this_format();
      if ((h->sh_flags & SHF_ALLOC) != 0 && h->sh_size != 0 && h->sh_type != SHT_NOBITS &&
          bed->min_page_size != 0 && ((h->sh_addr - h->sh_offset) % bed->min_page_size) != 0)
        abfd->file_flags &= ~static_cast<flagword>(KAM_FILE_D_PAGED);
    }
    raw_lease.release();
    if (eh->e_shstrndx >= n || table[eh->e_shstrndx]->sh_type != SHT_STRTAB) {
      eh->e_shstrndx = 0;
      warn_once(abfd, "warning: %pB has a corrupt string table index");
    }
  }

  bool phdrs_past_end = false;
  if (eh->e_phnum != 0) {
    uint64_t n = eh->e_phnum;
    if (readable != 0 && readable < n * T::phdr_size) return _kam_elf_not_this_format();
    auto* ph = static_cast<Elf_Internal_Phdr*>(kam_obj_alloc(abfd, n * sizeof(Elf_Internal_Phdr)));
    if (ph == nullptr) return nullptr;
    rec->program_headers = ph;
    if (kam_set_position(abfd, static_cast<file_ptr>(eh->e_phoff), SEEK_SET) != 0)
      return _kam_elf_probe_read_failed();
    for (uint64_t i = 0; i < n; i++) {
      kam_byte pext[T::phdr_size];
      if (!_kam_elf_read_exact(abfd, pext, sizeof pext)) return _kam_elf_probe_read_failed();
      elf_phdr_in<T>(abfd, pext, &ph[i]);
      uint64_t a = ph[i].p_align;
      if ((a & (a - 1)) != 0) {
        ph[i].p_align = a & (~a + 1);
        warn_once(abfd, "warning: %pB has a program header with invalid alignment");
      }
      if (ph[i].p_filesz != 0 &&
          (ph[i].p_filesz > readable || ph[i].p_offset > readable - ph[i].p_filesz))
        phdrs_past_end = true;
    }
  }

  if (eh->e_shoff == 0 && eh->e_shstrndx == 0 && eh->e_phnum != 0 && !phdrs_past_end) {
    for (uint32_t i = 0; i < eh->e_phnum; i++) {
      Elf_Internal_Phdr* p = &rec->program_headers[i];
      if (p->p_type != PT_DYNAMIC) continue;
      if (p->p_filesz != 0 &&
          !_kam_elf_read_dynamic_segment(abfd, p, rec->program_headers, eh->e_phnum, readable))
        return nullptr;
      break;
    }
  }

  if (eh->e_shstrndx != 0 && eh->e_shoff >= T::ehdr_size) {
    kam_set_error(KAM_E_OK);
    // The section-name table is sized when it is filled (section.cpp), if
    // ever: most inputs are asked for few names.
    bool settle = false;
    if (!_kam_elf_sections_from_headers(abfd, &settle)) {
      // Structural faults set no error of their own.
      if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return nullptr;
    }
    if (settle && !_kam_elf_finish_section_setup(abfd)) return _kam_elf_not_this_format();
  }
  if (decoded.headers != nullptr && !decoded.settle(abfd)) return nullptr;

  if (bed->object_check != nullptr && !bed->object_check(abfd)) return _kam_elf_not_this_format();

  abfd->start_address = eh->e_entry;

  for (asection* s = decoded.reloc_sections ? abfd->sections : nullptr; s != nullptr; s = s->next) {
    elf_section_record* sr = elf_section_of(s);
    if (sr == nullptr) continue;
    const Elf_Internal_Shdr& h = sr->this_hdr;
    if ((h.sh_type == SHT_REL || h.sh_type == SHT_RELA) && h.sh_info != 0) {
      asection* target = kam_elf_section_by_index(abfd, h.sh_info);
      if (target != nullptr && (target->flags & KAM_SEC_DEBUGGING) != 0)
        s->flags |= KAM_SEC_DEBUGGING;
    }
  }
  return _kam_probe_cleanup_none;
}

kam_probe_cleanup kam_elf64_recognize_object(kam* abfd) {
  return elf_recognize_object<elf64_traits>(abfd);
}
kam_probe_cleanup kam_elf32_recognize_object(kam* abfd) {
  return elf_recognize_object<elf32_traits>(abfd);
}
