// ELF core files: recognition, the sections made from program headers, the
// note walk and the core queries.

#include "objfile/elf/elf_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_io_util.h"
#include "objfile/elf/elf_properties.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/stub_ops.h"
#include "support/wildcard.h"

namespace {

// Rounds up to a power of two and returns its exponent: 4096 gives 12, 5 gives 3, and both 0 and 1
// give 0. The bound of 63 keeps the shift defined, so a value above 2^63 also gives 63.
uint32_t log2_up(uint64_t v) {
  uint32_t p = 0;
  while (p < 63 && (uint64_t{1} << p) < v) ++p;
  return p;
}

// Returns NULL when the file has no ELF record yet or the record carries no core data. The note
// handlers use the result unchecked, so they rely on core data having been set up before the notes
// are walked.
elf_core_info* core_of(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  return rec != nullptr ? rec->core : nullptr;
}

// Decided by the backend's class, not by the header of the file being read. freebsd_prstatus
// compares the two.
bool is_elf64(kam* abfd) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  return bed != nullptr && bed->class_info != nullptr && bed->class_info->address_bits == 64;
}

// A new pseudo-section; NULL when the name is taken or memory is short.
asection* make_section(kam* abfd, const char* name, flagword flags) {
  // Section names must be unique here. Many callers turn this NULL into a failure, while .auxv and
  // .wcookie treat an existing section as success.
  if (kam_find_section(abfd, name) != nullptr) return nullptr;
  return kam_create_section_with_flags(abfd, name, flags);
}

// Copies text, with its terminator, into memory tied to the file, so that a name built in a stack
// buffer outlives the function that built it.
char* copy_name(kam* abfd, const char* text) {
  size_t n = strlen(text) + 1;
  auto* p = static_cast<char*>(kam_obj_alloc(abfd, n));
  if (p != nullptr) memcpy(p, text, n);
  return p;
}

// Reads a field of the note descriptor in the byte order of the file's headers. Nothing here
// checks the offset, so the caller must first make sure that desc_size covers at + 4 bytes.
uint32_t u32(kam* abfd, const elf_note_record* note, uint64_t at) {
  return static_cast<uint32_t>(abfd->target->hdr_load32(note->desc + at));
}
uint64_t u64(kam* abfd, const elf_note_record* note, uint64_t at) {
  return abfd->target->hdr_load64(note->desc + at);
}
uint32_t u16(kam* abfd, const elf_note_record* note, uint64_t at) {
  return static_cast<uint32_t>(abfd->target->hdr_load16(note->desc + at));
}

// Exposes the whole descriptor, without skipping any header, as a section of the current thread.
// The section points at the note's place in the file; no bytes are copied.
bool whole_thread_section(kam* abfd, const char* name, const elf_note_record* note) {
  return _kam_elfcore_add_thread_section(abfd, name, note->desc_size, note->desc_pos);
}

// The terminator counts as part of the name, so "LINUX" matches a note with name_size 6. Comparing
// the sizes first keeps memcmp inside the note's name.
bool name_is(const elf_note_record* note, const char* owner) {
  size_t n = strlen(owner) + 1;
  return note->name_size == n && memcmp(note->name, owner, n) == 0;
}

// One row serves both directions: the reader goes from type and owner to a section name, and the
// writer from a section name to owner and type. A new register set of this kind needs just a row
// here.
struct register_note {
  const char* section;
  const char* owner;  // "LINUX" or "VURM"; NULL: the dispatcher's special cases
  uint32_t type;
};

// Register sets kept under a fixed owner and note type, shared by the
// reader and the writer.
constexpr register_note kRegisterNotes[] = {
    {".reg-xfp", "LINUX", 0x46e62b7f},
    {".reg-ppc-vmx", "LINUX", 0x100},
    {".reg-ppc-vsx", "LINUX", 0x102},
    {".reg-ppc-tar", "LINUX", 0x103},
    {".reg-ppc-ppr", "LINUX", 0x104},
    {".reg-ppc-dscr", "LINUX", 0x105},
    {".reg-ppc-ebb", "LINUX", 0x106},
    {".reg-ppc-pmu", "LINUX", 0x107},
    {".reg-ppc-tm-cgpr", "LINUX", 0x108},
    {".reg-ppc-tm-cfpr", "LINUX", 0x109},
    {".reg-ppc-tm-cvmx", "LINUX", 0x10a},
    {".reg-ppc-tm-cvsx", "LINUX", 0x10b},
    {".reg-ppc-tm-spr", "LINUX", 0x10c},
    {".reg-ppc-tm-ctar", "LINUX", 0x10d},
    {".reg-ppc-tm-cppr", "LINUX", 0x10e},
    {".reg-ppc-tm-cdscr", "LINUX", 0x10f},
    {".reg-s390-high-gprs", "LINUX", 0x300},
    {".reg-s390-timer", "LINUX", 0x301},
    {".reg-s390-todcmp", "LINUX", 0x302},
    {".reg-s390-todpreg", "LINUX", 0x303},
    {".reg-s390-ctrs", "LINUX", 0x304},
    {".reg-s390-prefix", "LINUX", 0x305},
    {".reg-s390-last-break", "LINUX", 0x306},
    {".reg-s390-system-call", "LINUX", 0x307},
    {".reg-s390-tdb", "LINUX", 0x308},
    {".reg-s390-vxrs-low", "LINUX", 0x309},
    {".reg-s390-vxrs-high", "LINUX", 0x30a},
    {".reg-s390-gs-cb", "LINUX", 0x30b},
    {".reg-s390-gs-bc", "LINUX", 0x30c},
    {".reg-arm-vfp", "LINUX", 0x400},
    {".reg-aarch-tls", "LINUX", 0x401},
    {".reg-aarch-hw-break", "LINUX", 0x402},
    {".reg-aarch-hw-watch", "LINUX", 0x403},
    {".reg-aarch-sve", "LINUX", 0x405},
    {".reg-aarch-pauth", "LINUX", 0x406},
    {".reg-aarch-mte", "LINUX", 0x409},
    {".reg-aarch-ssve", "LINUX", 0x40b},
    {".reg-aarch-za", "LINUX", 0x40c},
    {".reg-aarch-zt", "LINUX", 0x40d},
    {".reg-arc-v2", "LINUX", 0x600},
    {".reg-loongarch-cpucfg", "LINUX", 0xa00},
    {".reg-loongarch-lsx", "LINUX", 0xa02},
    {".reg-loongarch-lasx", "LINUX", 0xa03},
    {".reg-loongarch-lbt", "LINUX", 0xa04},
    {".reg-riscv-csr", "VURM", 0x900},
    {".vurm-tdesc", "VURM", 0xff000000},
};

using note_handler = bool (*)(kam*, elf_note_record*);
// length is the number of owner bytes compared, without the terminator, so a row matches by
// prefix. "NetBSD-CORE" with 11 therefore also accepts "NetBSD-CORE@17".
struct elfcore_owner_entry {
  const char* owner;
  uint64_t length;
  note_handler handler;
};
// _kam_elfcore_walk_notes searches this table from the last row to the first. The first row has
// length 0 and so matches whatever is left; it must stay first, or it would hide the rows before
// it.
constexpr elfcore_owner_entry elfcore_note_owners[] = {
    {"", 0, _kam_elfcore_read_plain_note},
    {"FreeBSD", 7, _kam_elfcore_read_freebsd_note},
    {"NetBSD-CORE", 11, _kam_elfcore_read_netbsd_note},
    {"OpenBSD", 7, _kam_elfcore_read_openbsd_note},
    {"QNX", 3, _kam_elfcore_read_qnx_note},
    {"SPU/", 4, _kam_elfcore_read_spu_note},
    {"GNU", 3, _kam_elfcore_read_gnu_owner_note},
    {"CORE", 4, _kam_elfcore_read_core_owner_note},
};

// Checks the file header, loads the program headers and makes sections from them. A NULL return
// means failure, and _kam_probe_cleanup_none means the file was accepted. The steps up to the
// magic, class and byte order checks need no ELF record; what follows stores into the one that
// begin_format sets up.
template <typename T>
kam_probe_cleanup elf_recognize_core(kam* abfd) {
  kam_byte ext[T::ehdr_size];
  if (!_kam_elf_read_exact(abfd, ext, sizeof ext)) return _kam_elf_probe_read_failed();
  const kam_format_vector* vec = abfd->target;
  if (ext[0] != 0x7f || ext[1] != 'E' || ext[2] != 'L' || ext[3] != 'F' ||
      ext[elfc::EI_CLASS] != T::elf_class)
    return _kam_elf_not_this_format();
  // The file's byte order must agree with the vector's, because the header fields decoded below go
  // through that vector.
  unsigned data = ext[elfc::EI_DATA];
  if (!((data == elfc::ELFDATA2LSB && vec->header_endian == KAM_ENDIAN_LITTLE) ||
        (data == elfc::ELFDATA2MSB && vec->header_endian == KAM_ENDIAN_BIG)))
    return _kam_elf_not_this_format();
  const elf_backend_data* bed = elf_backend_of(abfd);
  if (bed == nullptr || bed->class_info == nullptr ||
      bed->class_info->address_bits != T::address_bits)
    return _kam_elf_not_this_format();
  // This has to come before elf_object_of, whose record is filled in from here on.
  if (!vec->begin_format[kam_kind_core](abfd)) return nullptr;
  elf_object_record* rec = elf_object_of(abfd);
  Elf_Internal_Ehdr* eh = &rec->ehdr;
  elf_ehdr_in<T>(abfd, ext, eh);

  int32_t machine = eh->e_machine;
  unsigned osabi = eh->e_ident[elfc::EI_OSABI];
  // A backend accepts its main machine number and up to two alternatives, where 0 means that no
  // alternative is set. A backend for EM_NONE takes any machine that reaches the else branch.
  if (machine == bed->machine || (bed->machine_alt1 != 0 && machine == bed->machine_alt1) ||
      (bed->machine_alt2 != 0 && machine == bed->machine_alt2)) {
    // The OS ABI byte has to match just when the backend names a non-zero one. A backend with
    // os_abi 0 accepts whatever the file says.
    if (bed->machine != EM_NONE && bed->os_abi != 0 && static_cast<unsigned>(bed->os_abi) != osabi)
      return _kam_elf_not_this_format();
  } else if (bed->machine != EM_NONE) {
    return _kam_elf_not_this_format();
  }
  // A core file is described by its program headers, so a missing table is a mismatch. The entry
  // size must equal the external size, since the table is read in steps of exactly T::phdr_size.
  if (eh->e_phoff == 0 || eh->e_type != ET_CORE || eh->e_phentsize != T::phdr_size)
    return _kam_elf_not_this_format();

  // e_phnum is a 16-bit field in the file, and 0xffff marks a count that did not fit. The real
  // count then sits in sh_info of section header 0. If that is 0, the count stays 0xffff.
  if (eh->e_shoff != 0 && eh->e_phnum == 0xffff) {
    // A section header table that starts inside the file header cannot be genuine.
    if (eh->e_shoff < T::ehdr_size) return _kam_elf_not_this_format();
    kam_byte sext[T::shdr_size];
    if (kam_set_position(abfd, static_cast<file_ptr>(eh->e_shoff), SEEK_SET) != 0 ||
        !_kam_elf_read_exact(abfd, sext, sizeof sext))
      return _kam_elf_probe_read_failed();
    Elf_Internal_Shdr h0{};
    elf_shdr_in<T>(abfd, sext, &h0);
    if (h0.sh_info != 0) eh->e_phnum = h0.sh_info;
  }
  if (eh->e_phnum > 1) {
    // The cap keeps the size computations below far from 64-bit overflow, as the count may be a
    // full 32-bit value taken from sh_info.
    if (eh->e_phnum > 0x3ffffff) return _kam_elf_not_this_format();
    // Offset of the last program header. With 64-bit headers of 56 bytes, a table at 64 and 3
    // entries, this is 64 + 2 * 56 = 176. A sum that wraps ends up at or below e_phoff and is
    // refused.
    uint64_t last = eh->e_phoff + static_cast<uint64_t>(eh->e_phnum - 1) * T::phdr_size;
    if (last <= eh->e_phoff) return _kam_elf_not_this_format();
    // Reading the last entry first proves that the table is really there, so a made-up count fails
    // before memory for the whole table is requested. The bytes themselves are dropped and read
    // again below.
    kam_byte pext[T::phdr_size];
    if (kam_set_position(abfd, static_cast<file_ptr>(last), SEEK_SET) != 0 ||
        !_kam_elf_read_exact(abfd, pext, sizeof pext))
      return _kam_elf_probe_read_failed();
  }
  uint64_t n = eh->e_phnum;
  if (n != 0) {
    auto* ph = static_cast<Elf_Internal_Phdr*>(kam_obj_alloc(abfd, n * sizeof(Elf_Internal_Phdr)));
    if (ph == nullptr) return nullptr;
    rec->program_headers = ph;
    // The checks above moved the file position, so go back to the start of the table; the loop
    // then reads the entries one after another.
    if (kam_set_position(abfd, static_cast<file_ptr>(eh->e_phoff), SEEK_SET) != 0)
      return _kam_elf_probe_read_failed();
    for (uint64_t i = 0; i < n; ++i) {
      kam_byte pext[T::phdr_size];
      if (!_kam_elf_read_exact(abfd, pext, sizeof pext)) return _kam_elf_probe_read_failed();
      elf_phdr_in<T>(abfd, pext, &ph[i]);
    }
  }

  // Failing to set the architecture is fatal for a backend with a real machine number, but a
  // generic EM_NONE backend carries on without one.
  if (!vec->choose_arch_mach(abfd, bed->arch, 0) && bed->machine != EM_NONE) return nullptr;
  if (bed->object_check != nullptr && !bed->object_check(abfd)) return _kam_elf_not_this_format();

  // Sections are made in a second pass, after the whole table is in memory, because handling a
  // note segment moves the file position.
  for (uint64_t i = 0; i < n; ++i)
    if (!_kam_elf_sections_from_segment_kind(abfd, &rec->program_headers[i], static_cast<int>(i))) {
      // A helper may fail without setting an error, for instance on a malformed note. Give the
      // caller a reason in that case, but keep a more exact one if it was set.
      if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return nullptr;
    }

  // A result of 0 is taken as an unknown size, and the check is skipped.
  uint64_t readable = kam_readable_size(abfd);
  if (readable != 0) {
    for (uint64_t i = 0; i < n; ++i) {
      const Elf_Internal_Phdr& p = rec->program_headers[i];
      if (p.p_filesz == 0) continue;
      // The first test guards the subtraction in the second. With 1000 readable bytes, a segment
      // at 900 with 200 bytes is caught because 200 > 100, and p_offset + p_filesz is never
      // formed, so it cannot wrap.
      if (p.p_offset >= readable || p.p_filesz > readable - p.p_offset) {
        // A truncated core is still accepted, as its other segments may be usable. One warning per
        // file is enough, hence the break.
        _kam_report_error("warning: %pB has a segment extending past end of file", abfd);
        abfd->warned_once = 1;
        break;
      }
    }
  }
  abfd->start_address = eh->e_entry;
  return _kam_probe_cleanup_none;
}

// Looks for a build id in an ELF image that was dumped into the core at offset. It reads that
// image's own headers and passes its note segments to the normal note reader, which stores the id
// in abfd->build_id. Offsets in the embedded headers are relative to the image, so offset is added
// to each of them.
template <typename T>
bool core_build_id(kam* abfd, kam_vma offset) {
  kam_byte ext[T::ehdr_size];
  if (kam_set_position(abfd, static_cast<file_ptr>(offset), SEEK_SET) != 0 ||
      !_kam_elf_read_exact(abfd, ext, sizeof ext)) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  const kam_format_vector* vec = abfd->target;
  unsigned data = ext[elfc::EI_DATA];
  if (ext[0] != 0x7f || ext[1] != 'E' || ext[2] != 'L' || ext[3] != 'F' ||
      ext[elfc::EI_VERSION] != elfc::EV_CURRENT || ext[elfc::EI_CLASS] != T::elf_class ||
      !((data == elfc::ELFDATA2LSB && vec->header_endian == KAM_ENDIAN_LITTLE) ||
        (data == elfc::ELFDATA2MSB && vec->header_endian == KAM_ENDIAN_BIG))) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  Elf_Internal_Ehdr eh{};
  elf_ehdr_in<T>(abfd, ext, &eh);
  // The header count is taken as it stands here, without the sh_info extension used in
  // elf_recognize_core.
  if (eh.e_phentsize != T::phdr_size || eh.e_phnum == 0) return false;
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    // The position is computed and sought anew for every entry, because reading a note segment in
    // an earlier round leaves the file elsewhere. For an image at 0x2000 with e_phoff 64 and
    // 56-byte entries, entry 1 is at 0x2000 + 120.
    uint64_t at = offset + eh.e_phoff + static_cast<uint64_t>(i) * T::phdr_size;
    if (at < offset) return false;
    kam_byte pext[T::phdr_size];
    if (kam_set_position(abfd, static_cast<file_ptr>(at), SEEK_SET) != 0 ||
        !_kam_elf_read_exact(abfd, pext, sizeof pext))
      return false;
    Elf_Internal_Phdr p{};
    elf_phdr_in<T>(abfd, pext, &p);
    if (p.p_type != PT_NOTE || p.p_filesz == 0) continue;
    uint64_t pos = offset + p.p_offset;
    if (pos < offset || !_kam_elf_read_note_segment(abfd, static_cast<file_ptr>(pos), p.p_filesz,
                                                    p.p_align))
      return false;
    // A note segment can be read successfully and still hold no build id, so the field is tested
    // rather than the return value, and the search goes on to the next segment.
    if (abfd->build_id != nullptr) return true;
  }
  return false;
}

// Equal build ids settle the match at once. Different or missing ids do not rule it out; the
// decision then falls to the program name recorded in the core. If either name is unknown, the
// answer is true, since nothing speaks against the match.
bool core_matches(kam* core, kam* exec) {
  if (core->target != exec->target) {
    kam_set_error(KAM_E_SYSCALL);
    return false;
  }
  auto* a = static_cast<const kam_build_id*>(core->build_id);
  auto* b = static_cast<const kam_build_id*>(exec->build_id);
  if (a != nullptr && b != nullptr && a->size == b->size && memcmp(a->data, b->data, a->size) == 0)
    return true;
  elf_core_info* info = core_of(core);
  const char* program = info != nullptr ? info->program : nullptr;
  if (program == nullptr || exec->filename == nullptr) return true;
  // The core's name is compared with the last path component, so /usr/bin/foo is compared as foo.
  const char* slash = strrchr(exec->filename, '/');
  return strcmp(slash != nullptr ? slash + 1 : exec->filename, program) == 0;
}

// The FreeBSD process status and information notes.
bool freebsd_prstatus(kam* abfd, elf_note_record* note) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  // The backend's own reader has first say; the generic layout below applies when there is none or
  // it declines the note.
  if (bed->read_freebsd_prstatus != nullptr && bed->read_freebsd_prstatus(abfd, note)) return true;
  elf_core_info* info = core_of(abfd);
  bool e64 = elf_object_of(abfd)->ehdr.e_ident[elfc::EI_CLASS] == elfc::ELFCLASS64;
  if (e64 != is_elf64(abfd)) return false;
  // Fixed part of the note before the registers: 48 bytes for 64-bit files and 28 for 32-bit ones.
  // The check covers the fixed-offset fields read below, the last of which is the thread id at 40
  // or 24.
  uint64_t min = e64 ? 48 : 28;
  if (note->desc_size < min || u32(abfd, note, 0) != 1) return false;
  uint64_t regsize = e64 ? u64(abfd, note, 16) : u32(abfd, note, 8);
  // A signal already found is kept, so later threads do not replace it.
  if (info->signal == 0) info->signal = static_cast<int32_t>(u32(abfd, note, e64 ? 36 : 20));
  // Must be set before the section is added, as the section name is built from it.
  info->lwpid = static_cast<int32_t>(u32(abfd, note, e64 ? 40 : 24));
  // Subtracting from desc_size, already known to be at least min, avoids the overflow that min +
  // regsize could cause with a huge regsize.
  if (note->desc_size - min < regsize) return false;
  return _kam_elfcore_add_thread_section(abfd, ".reg", regsize, note->desc_pos + min);
}

// Both layouts keep a 17-byte program name at base, an 81-byte command right after it, and the
// process id at base + 100. For 64-bit files that is 16, 33 and 116.
bool freebsd_prpsinfo(kam* abfd, elf_note_record* note) {
  elf_core_info* info = core_of(abfd);
  bool e64 = elf_object_of(abfd)->ehdr.e_ident[elfc::EI_CLASS] == elfc::ELFCLASS64;
  uint64_t min = e64 ? 120 : 108;
  if (note->desc_size < min || u32(abfd, note, 0) != 1) return false;
  uint64_t base = e64 ? 16 : 8;
  info->program = _kam_elfcore_copy_note_string(abfd, note->desc + base, 17);
  info->command = _kam_elfcore_copy_note_string(abfd, note->desc + base + 17, 81);
  if (info->program == nullptr || info->command == nullptr) return false;
  // The 32-bit minimum of 108 bytes ends just before the process id, which needs 8 + 104 = 112. A
  // shorter note is accepted and leaves pid alone. The 64-bit minimum of 120 already covers it.
  if (note->desc_size >= base + 104) info->pid = static_cast<int32_t>(u32(abfd, note, base + 100));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Recognition and sections.

kam_probe_cleanup kam_elf64_recognize_core(kam* abfd) {
  return elf_recognize_core<elf64_traits>(abfd);
}
kam_probe_cleanup kam_elf32_recognize_core(kam* abfd) {
  return elf_recognize_core<elf32_traits>(abfd);
}

// Picks the name stem for a segment type, makes the sections, then looks inside the segment where
// that pays off: load segments for a build id, note segments for their notes. Types not listed go
// to the backend.
bool _kam_elf_sections_from_segment_kind(kam* abfd, Elf_Internal_Phdr* hdr, int index) {
  const char* kind = nullptr;
  switch (hdr->p_type) {
    case 0: kind = "null"; break;
    case 1: kind = "load"; break;
    case 2: kind = "dynamic"; break;
    case 3: kind = "interp"; break;
    case 4: kind = "note"; break;
    case 5: kind = "shlib"; break;
    case 6: kind = "phdr"; break;
    case 0x6474e550: kind = "eh_frame_hdr"; break;
    case 0x6474e551: kind = "stack"; break;
    case 0x6474e552: kind = "relro"; break;
    case 0x6474e554: kind = "sframe"; break;
    default: {
      const elf_backend_data* bed = elf_backend_of(abfd);
      return bed->section_from_segment(abfd, hdr, index, "proc");
    }
  }
  if (!_kam_elf_section_from_segment(abfd, hdr, index, kind)) return false;
  // Load segments are tried until one supplies a build id. The hook's result is ignored, because
  // most memory dumps do not start with an ELF header and that is no error.
  if (hdr->p_type == PT_LOAD && abfd->kind == kam_kind_core && abfd->build_id == nullptr) {
    const elf_backend_data* bed = elf_backend_of(abfd);
    if (bed->core_image_build_id != nullptr) bed->core_image_build_id(abfd, hdr->p_offset);
  }
  if (hdr->p_type == PT_NOTE)
    return _kam_elf_read_note_segment(abfd, static_cast<file_ptr>(hdr->p_offset), hdr->p_filesz,
                                      hdr->p_align);
  return true;
}

// Makes up to two sections for one segment: the part stored in the file and the part that exists
// in memory alone. Segment 2 of type load with p_filesz 0x1000 and p_memsz 0x3000 gives load2a
// with 0x1000 bytes and load2b with 0x2000. If one part is empty, the other is called load2. A
// segment with both sizes 0 gives no section and still succeeds.
bool _kam_elf_section_from_segment(kam* abfd, Elf_Internal_Phdr* hdr, int index,
                                   const char* kind) {
  char name[64];
  bool split = hdr->p_filesz > 0 && hdr->p_filesz < hdr->p_memsz;
  // Bit 1 of p_flags is execute and bit 2 is write. Code and read-only marks from here apply to
  // load segments; other kinds get just the read-only mark.
  flagword extra = 0;
  if ((hdr->p_flags & 1) != 0) extra |= KAM_SEC_CODE;
  if ((hdr->p_flags & 2) == 0) extra |= KAM_SEC_READONLY;
  if (hdr->p_filesz != 0) {
    snprintf(name, sizeof name, "%s%d%s", kind, index, split ? "a" : "");
    flagword flags = KAM_SEC_HAS_CONTENTS;
    if (hdr->p_type == PT_LOAD) flags |= KAM_SEC_ALLOC | KAM_SEC_LOAD | extra;
    else if ((hdr->p_flags & 2) == 0) flags |= KAM_SEC_READONLY;
    char* kept = copy_name(abfd, name);
    asection* sec = kept != nullptr ? make_section(abfd, kept, flags) : nullptr;
    if (sec == nullptr) return false;
    sec->vma = hdr->p_vaddr;
    if (!kam_set_section_lma(sec, hdr->p_paddr)) return false;
    sec->size = hdr->p_filesz;
    sec->filepos = static_cast<file_ptr>(hdr->p_offset);
    sec->alignment_power = log2_up(hdr->p_align);
  }
  if (hdr->p_filesz < hdr->p_memsz) {
    snprintf(name, sizeof name, "%s%d%s", kind, index, hdr->p_filesz != 0 ? "b" : "");
    // No KAM_SEC_HAS_CONTENTS and no KAM_SEC_LOAD, since the file holds no bytes for this part.
    flagword flags = 0;
    if (hdr->p_type == PT_LOAD) flags |= KAM_SEC_ALLOC | extra;
    else if ((hdr->p_flags & 2) == 0) flags |= KAM_SEC_READONLY;
    char* kept = copy_name(abfd, name);
    asection* sec = kept != nullptr ? make_section(abfd, kept, flags) : nullptr;
    if (sec == nullptr) return false;
    kam_vma start = hdr->p_vaddr + hdr->p_filesz;
    sec->vma = start;
    if (!kam_set_section_lma(sec, hdr->p_paddr + hdr->p_filesz)) return false;
    sec->size = hdr->p_memsz - hdr->p_filesz;
    sec->filepos = static_cast<file_ptr>(hdr->p_offset + hdr->p_filesz);
    uint64_t align = hdr->p_align;
    // Isolates the lowest set bit of the start address, which is the strongest alignment that
    // address has. A part starting at 0x401234 gives 4, so a segment alignment of 0x1000 drops to
    // 4 and the power becomes 2. A start of 0 counts as aligned to anything and keeps p_align.
    uint64_t low = start & (~start + 1);
    if (low != 0 && low < align) align = low;
    sec->alignment_power = log2_up(align);
  }
  return true;
}

// Loads a whole note segment into a temporary buffer and walks it. The buffer is freed before
// returning, so handlers must copy whatever they keep, as they do for strings and build ids. Sizes
// of 0 and all ones count as nothing to read.
bool _kam_elf_read_note_segment(kam* abfd, file_ptr offset, uint64_t size, uint64_t align) {
  if (size == 0 || size == ~uint64_t{0}) return true;
  if (kam_set_position(abfd, offset, SEEK_SET) != 0) return false;
  uint64_t readable = kam_readable_size(abfd);
  // Checked before allocating, so a false size in the header does not lead to a huge request. A
  // readable size of 0 means unknown and skips the test.
  if (readable != 0 && (static_cast<uint64_t>(offset) > readable ||
                        readable - static_cast<uint64_t>(offset) < size)) {
    kam_set_error(KAM_E_TRUNCATED);
    return false;
  }
  // Limit for the case where the readable size is unknown; it also keeps size + 1 from wrapping.
  if (size >= (uint64_t{1} << 40)) {
    kam_set_error(KAM_E_TRUNCATED);
    return false;
  }
  auto* buf = static_cast<char*>(malloc(size + 1));
  if (buf == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return false;
  }
  bool ok = _kam_elf_read_exact(abfd, buf, size);
  if (ok) {
    // The extra byte ends the buffer, so a string at the very end of the last note is still
    // terminated.
    buf[size] = '\0';
    ok = _kam_elfcore_walk_notes(abfd, buf, size, offset, align);
  }
  free(buf);
  return ok;
}

// Steps through the notes, checks that each lies within buf, and passes it to a handler. The first
// handler that fails ends the walk. For other files than cores, just notes owned by "GNU" are
// handled. An empty buffer succeeds.
bool _kam_elfcore_walk_notes(kam* abfd, const char* buf, uint64_t size, file_ptr offset,
                             uint64_t align) {
  // Small or zero alignments mean the usual 4; beyond that 8 is the one other value accepted.
  if (align < 4) align = 4;
  if (align != 4 && align != 8) return false;
  const kam_format_vector* v = abfd->target;
  auto round = [align](uint64_t x) { return (x + align - 1) & ~(align - 1); };
  uint64_t pos = 0;
  while (pos < size) {
    if (size - pos < 12) return false;
    const char* p = buf + pos;
    elf_note_record note{};
    note.name_size = static_cast<uint32_t>(v->hdr_load32(p));
    note.desc_size = static_cast<uint32_t>(v->hdr_load32(p + 4));
    note.type = static_cast<uint32_t>(v->hdr_load32(p + 8));
    uint64_t name_at = pos + 12;
    // Sizes are 32-bit, so these sums cannot overflow.
    if (note.name_size > size - name_at) return false;
    note.name = buf + name_at;
    // Name and descriptor are padded relative to the start of the buffer. With alignment 4, a
    // first note with a 5-byte name and a 336-byte descriptor has its name at 12, its descriptor
    // at round(17) = 20, and the next note at 356. With alignment 8 the descriptor would start at
    // 24.
    uint64_t desc_at = round(name_at + note.name_size);
    if (desc_at > size || note.desc_size > size - desc_at) return false;
    note.desc = buf + desc_at;
    // Position in the file, not in buf; the sections made from the note refer to it after buf is
    // gone.
    note.desc_pos = offset + static_cast<file_ptr>(desc_at);
    if (abfd->kind == kam_kind_core) {
      const elfcore_owner_entry* row = &elfcore_note_owners[0];
      for (size_t i = std::size(elfcore_note_owners); i-- > 0;) {
        const elfcore_owner_entry& e = elfcore_note_owners[i];
        if (note.name_size >= e.length && memcmp(note.name, e.owner, e.length) == 0) {
          row = &e;
          break;
        }
      }
      if (!row->handler(abfd, &note)) return false;
    } else if (note.name_size == 4 && memcmp(note.name, "GNU", 4) == 0) {
      if (!_kam_elfcore_read_gnu_owner_note(abfd, &note)) return false;
    }
    // If the last note lacks its padding, pos ends up beyond size and the loop simply stops.
    pos = round(desc_at + note.desc_size);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Pseudo-sections.

bool _kam_elfcore_add_thread_section(kam* abfd, const char* name, uint64_t size, file_ptr pos) {
  // Creates a section named after the current thread, such as .reg/1234, plus an alias without the
  // suffix if none exists yet. The id is lwpid, or pid when lwpid is 0, so handlers must update
  // those first. A second note with the same name and id makes this fail.
  elf_core_info* info = core_of(abfd);
  int id = info == nullptr ? 0 : (info->lwpid != 0 ? info->lwpid : info->pid);
  char buf[128];
  snprintf(buf, sizeof buf, "%s/%d", name, id);
  char* kept = copy_name(abfd, buf);
  if (kept == nullptr) return false;
  asection* sec = make_section(abfd, kept, KAM_SEC_HAS_CONTENTS);
  if (sec == nullptr) return false;
  sec->size = size;
  sec->filepos = pos;
  sec->alignment_power = 2;
  return _kam_elfcore_alias_section(abfd, name, sec);
}

// The first section to claim the plain name keeps it, so .reg stands for the first thread that
// supplied registers. Later calls succeed without changing it. The copy shares the file position
// and has no contents of its own.
bool _kam_elfcore_alias_section(kam* abfd, const char* name, asection* sec) {
  if (kam_find_section(abfd, name) != nullptr) return true;
  asection* copy = kam_create_section_with_flags(abfd, name, sec->flags);
  if (copy == nullptr) return false;
  copy->size = sec->size;
  copy->filepos = sec->filepos;
  copy->alignment_power = sec->alignment_power;
  return true;
}

// The field may fill its whole width without a terminator, so at most width bytes are read and one
// is added. The caller must have checked that the descriptor holds width bytes.
char* _kam_elfcore_copy_note_string(kam* abfd, const char* bytes, uint64_t width) {
  uint64_t n = strnlen(bytes, width);
  auto* p = static_cast<char*>(kam_obj_alloc(abfd, n + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, bytes, n);
  p[n] = '\0';
  return p;
}

// skip is the length of a prefix before the entries; FreeBSD and NetBSD notes have 4 bytes of it.
// The vector belongs to the process rather than a thread, so the name has no id and a second note
// leaves the first section as it is.
bool _kam_elfcore_make_auxv_section(kam* abfd, elf_note_record* note, uint64_t skip) {
  if (note->desc_size < skip) return false;
  asection* sec = make_section(abfd, ".auxv", KAM_SEC_HAS_CONTENTS);
  if (sec == nullptr) return kam_find_section(abfd, ".auxv") != nullptr;
  sec->size = note->desc_size - skip;
  sec->filepos = note->desc_pos + static_cast<file_ptr>(skip);
  sec->alignment_power = is_elf64(abfd) ? 3 : 2;
  return true;
}

// ---------------------------------------------------------------------------
// Note handlers.

bool _kam_elfcore_read_plain_note(kam* abfd, elf_note_record* note) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  switch (note->type) {
    case 1:
      // The backend's result is dropped: a status note in a layout it does not know is skipped,
      // not treated as an error.
      if (bed->read_prstatus_note != nullptr) bed->read_prstatus_note(abfd, note);
      return true;
    case 2:
      return whole_thread_section(abfd, ".reg2", note);
    case 3:
    case 13:
      if (bed->read_psinfo_note != nullptr) bed->read_psinfo_note(abfd, note);
      return true;
    case 6:
      return _kam_elfcore_make_auxv_section(abfd, note, 0);
    case 18:
      return _kam_elfcore_read_win32_status(abfd, note);
    case 0x202:
      return name_is(note, "LINUX") ? whole_thread_section(abfd, ".reg-xstate", note) : true;
    case 0x46494c45:
      return whole_thread_section(abfd, ".note.linuxcore.file", note);
    case 0x53494749:
      return whole_thread_section(abfd, ".note.linuxcore.siginfo", note);
    default:
      break;
  }
  // Types are checked together with the owner. A note that has a listed type but another owner is
  // passed over, since the same number may mean something else there.
  for (const register_note& r : kRegisterNotes)
    if (r.type == note->type)
      return name_is(note, r.owner) ? whole_thread_section(abfd, r.section, note) : true;
  return true;
}

// The first 4 bytes of the descriptor select the layout. Foreign, unknown or too short notes are
// skipped with success; failing to create a section is an error.
bool _kam_elfcore_read_win32_status(kam* abfd, elf_note_record* note) {
  if (note->desc_size <= 3 || note->name_size < 5 || memcmp(note->name, "win32", 5) != 0)
    return true;
  static const char* const kinds[] = {"NOTE_INFO_PROCESS", "NOTE_INFO_THREAD", "NOTE_INFO_MODULE",
                                      "NOTE_INFO_MODULE64"};
  // Minimum descriptor size for kinds 1 to 4, indexed by kind - 1. It covers the fixed fields read
  // below; the 64-bit module kind needs 16 because its address takes 8 bytes.
  static const uint64_t least[] = {12, 12, 12, 16};
  uint32_t kind = u32(abfd, note, 0);
  if (kind < 1 || kind > 4) return true;
  if (note->desc_size < least[kind - 1]) {
    _kam_report_error("%pB: warning: win32pstatus %s of size %lu bytes is too small", abfd,
                      kinds[kind - 1], static_cast<unsigned long>(note->desc_size));
    return true;
  }
  elf_core_info* info = core_of(abfd);
  char buf[64];
  if (kind == 1) {
    info->pid = static_cast<int32_t>(u32(abfd, note, 4));
    info->signal = static_cast<int32_t>(u32(abfd, note, 8));
    return true;
  }
  if (kind == 2) {
    snprintf(buf, sizeof buf, ".reg/%ld", static_cast<long>(u32(abfd, note, 4)));
    char* kept = copy_name(abfd, buf);
    asection* sec = kept != nullptr ? make_section(abfd, kept, KAM_SEC_HAS_CONTENTS) : nullptr;
    if (sec == nullptr) return false;
    // The thread's register context follows three 32-bit words: kind, thread id and a flag. A
    // 728-byte descriptor thus gives a 716-byte section.
    sec->size = note->desc_size - 12;
    sec->filepos = note->desc_pos + 12;
    sec->alignment_power = 2;
    // A non-zero flag marks the thread whose registers should also appear as plain .reg.
    return u32(abfd, note, 8) == 0 || _kam_elfcore_alias_section(abfd, ".reg", sec);
  }
  uint64_t name_size;
  if (kind == 3) {
    snprintf(buf, sizeof buf, ".module/%08lx", static_cast<unsigned long>(u32(abfd, note, 4)));
    name_size = u32(abfd, note, 8);
  } else {
    snprintf(buf, sizeof buf, ".module/%016lx", static_cast<unsigned long>(u64(abfd, note, 4)));
    name_size = u32(abfd, note, 12);
  }
  char* kept = copy_name(abfd, buf);
  asection* sec = kept != nullptr ? make_section(abfd, kept, KAM_SEC_HAS_CONTENTS) : nullptr;
  if (sec == nullptr) return false;
  // Module sections cover the whole descriptor including its header, unlike the thread sections
  // above.
  sec->filepos = note->desc_pos;
  sec->alignment_power = 2;
  if (note->desc_size < name_size + 12) {
    _kam_report_error("%pB: win32pstatus NOTE_INFO_MODULE of size %lu is too small to contain a name of size %u",
                      abfd, static_cast<unsigned long>(note->desc_size), static_cast<unsigned>(name_size));
    return true;
  }
  sec->size = note->desc_size;
  return true;
}

// Several types reuse section names known from Linux, so readers of those sections need not care
// which system wrote the core. Unknown types are skipped.
bool _kam_elfcore_read_freebsd_note(kam* abfd, elf_note_record* note) {
  switch (note->type) {
    case 1: return freebsd_prstatus(abfd, note);
    case 2: return whole_thread_section(abfd, ".reg2", note);
    case 3: return freebsd_prpsinfo(abfd, note);
    case 7: return whole_thread_section(abfd, ".thrmisc", note);
    case 8: return whole_thread_section(abfd, ".note.freebsdcore.proc", note);
    case 9: return whole_thread_section(abfd, ".note.freebsdcore.files", note);
    case 10: return whole_thread_section(abfd, ".note.freebsdcore.vmmap", note);
    case 16: return _kam_elfcore_make_auxv_section(abfd, note, 4);
    case 17: return whole_thread_section(abfd, ".note.freebsdcore.lwpinfo", note);
    case 0x200: return whole_thread_section(abfd, ".reg-x86-segbases", note);
    case 0x202: return whole_thread_section(abfd, ".reg-xstate", note);
    case 0x400: return whole_thread_section(abfd, ".reg-arm-vfp", note);
    case 0x401: return whole_thread_section(abfd, ".reg-aarch-tls", note);
    default: return true;
  }
}

bool _kam_elfcore_read_netbsd_note(kam* abfd, elf_note_record* note) {
  elf_core_info* info = core_of(abfd);
  // The thread id is part of the owner name: "NetBSD-CORE@17" belongs to thread 17. A name without
  // '@' leaves the current id as it was. This has to come first, because the thread sections below
  // are named after the id.
  const char* at = static_cast<const char*>(memchr(note->name, '@', note->name_size));
  if (at != nullptr) {
    int32_t lwp = 0;
    for (const char* c = at + 1; c < note->name + note->name_size && *c >= '0' && *c <= '9'; ++c)
      lwp = static_cast<int32_t>((static_cast<int64_t>(lwp) * 10 + (*c - '0')) & 0x7fffffff);
    info->lwpid = lwp;
  }
  uint64_t t = note->type;
  if (t == 24) return whole_thread_section(abfd, ".note.netbsdcore.lwpstatus", note);
  if (t == 2) return _kam_elfcore_make_auxv_section(abfd, note, 4);
  if (t == 1) {
    // Covers the last field read below, the 31-byte command at 124, which ends at 155.
    if (note->desc_size < 156) return false;
    info->signal = static_cast<int32_t>(u32(abfd, note, 8));
    info->pid = static_cast<int32_t>(u32(abfd, note, 80));
    info->command = _kam_elfcore_copy_note_string(abfd, note->desc + 124, 31);
    if (info->command == nullptr) return false;
    return whole_thread_section(abfd, ".note.netbsdcore.procinfo", note);
  }
  if (t < 32) return true;
  // The PowerPC and POWER architectures keep their registers in 33 and 35.
  if (t == 33) return whole_thread_section(abfd, ".reg", note);
  if (t == 35) return whole_thread_section(abfd, ".reg2", note);
  return true;
}

bool _kam_elfcore_read_openbsd_note(kam* abfd, elf_note_record* note) {
  elf_core_info* info = core_of(abfd);
  switch (note->type) {
    case 10:
      // The 31-byte command at 72 ends at 103, so 104 bytes cover every field read here.
      if (note->desc_size < 104) return false;
      info->signal = static_cast<int32_t>(u32(abfd, note, 8));
      info->pid = static_cast<int32_t>(u32(abfd, note, 32));
      info->command = _kam_elfcore_copy_note_string(abfd, note->desc + 72, 31);
      return info->command != nullptr;
    case 11: return _kam_elfcore_make_auxv_section(abfd, note, 0);
    case 20: return whole_thread_section(abfd, ".reg", note);
    case 21: return whole_thread_section(abfd, ".reg2", note);
    case 22: return whole_thread_section(abfd, ".reg-xfp", note);
    case 23: {
      asection* sec = make_section(abfd, ".wcookie", KAM_SEC_HAS_CONTENTS);
      // The cookie has no thread suffix; if an earlier note already made the section, that one is
      // kept.
      if (sec == nullptr) return kam_find_section(abfd, ".wcookie") != nullptr;
      sec->size = note->desc_size;
      sec->filepos = note->desc_pos;
      sec->alignment_power = is_elf64(abfd) ? 3 : 2;
      return true;
    }
    default: return true;
  }
}

namespace {
// The thread id of the last QNX status note, shared by the whole process.
long g_qnx_tid = 1;

// Like _kam_elfcore_add_thread_section, but the thread id is passed in and the caller decides
// about the alias, so the plain name can be reserved for one chosen thread.
bool qnx_section(kam* abfd, const char* base, long tid, const elf_note_record* note, bool alias) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s/%ld", base, tid);
  char* kept = copy_name(abfd, buf);
  asection* sec = kept != nullptr ? make_section(abfd, kept, KAM_SEC_HAS_CONTENTS) : nullptr;
  if (sec == nullptr) return false;
  sec->size = note->desc_size;
  sec->filepos = note->desc_pos;
  sec->alignment_power = 2;
  return !alias || _kam_elfcore_alias_section(abfd, base, sec);
}
}  // namespace

// Register notes carry no thread id, so they belong to the thread of the status note before them.
// After a status note for thread 3, registers go to .reg/3, and they also become plain .reg when
// lwpid is 3.
bool _kam_elfcore_add_qnx_register_section(kam* abfd, elf_note_record* note, const char* base) {
  elf_core_info* info = core_of(abfd);
  return qnx_section(abfd, base, g_qnx_tid, note, g_qnx_tid == info->lwpid);
}

bool _kam_elfcore_read_qnx_note(kam* abfd, elf_note_record* note) {
  elf_core_info* info = core_of(abfd);
  switch (note->type) {
    case 7: return whole_thread_section(abfd, ".qnx_core_info", note);
    case 8: {
      // The last field read is the 16-bit value at 14, which ends at 16.
      if (note->desc_size < 16) return false;
      info->pid = static_cast<int32_t>(u32(abfd, note, 0));
      g_qnx_tid = static_cast<long>(u32(abfd, note, 4));
      uint32_t flags = u32(abfd, note, 8);
      auto reason = static_cast<int16_t>(u16(abfd, note, 14));
      // A positive value is the signal that stopped this thread, and makes it the current one.
      // Flag bit 0x80 makes the thread current without touching the signal.
      if (reason > 0) {
        info->signal = reason;
        info->lwpid = static_cast<int32_t>(g_qnx_tid);
      }
      if ((flags & 0x80) != 0) info->lwpid = static_cast<int32_t>(g_qnx_tid);
      return qnx_section(abfd, ".qnx_core_status", g_qnx_tid, note, true);
    }
    case 9: return _kam_elfcore_add_qnx_register_section(abfd, note, ".reg");
    case 10: return _kam_elfcore_add_qnx_register_section(abfd, note, ".reg2");
    default: return true;
  }
}

// The note's name itself becomes the section name, so it must be unique within the file.
bool _kam_elfcore_read_spu_note(kam* abfd, elf_note_record* note) {
  // Guards the index name_size - 1 below, where the last byte is overwritten to make sure the copy
  // is terminated.
  if (note->name_size == 0) return true;
  char* name = static_cast<char*>(kam_obj_alloc(abfd, note->name_size));
  if (name == nullptr) return false;
  memcpy(name, note->name, note->name_size);
  name[note->name_size - 1] = '\0';
  asection* sec = make_section(abfd, name, KAM_SEC_HAS_CONTENTS);
  if (sec == nullptr) return false;
  sec->size = note->desc_size;
  sec->filepos = note->desc_pos;
  sec->alignment_power = 1;
  return true;
}

bool _kam_elfcore_read_gnu_owner_note(kam* abfd, elf_note_record* note) {
  if (note->type == NT_GNU_BUILD_ID) {
    if (note->desc_size == 0) return false;
    auto* id = static_cast<kam_build_id*>(
        kam_obj_alloc(abfd, offsetof(kam_build_id, data) + note->desc_size));
    if (id == nullptr) return false;
    id->size = note->desc_size;
    memcpy(id->data, note->desc, note->desc_size);
    abfd->build_id = id;
    return true;
  }
  if (note->type == NT_GNU_PROPERTY_TYPE_0) return _kam_elf_read_property_note(abfd, note);
  return true;
}

// Recognises fixed structures by note type and exact descriptor size, as the size tells the word
// width and variant apart. Other sizes are not an error. Each note then goes on to the plain
// handler, which deals with the remaining types and calls the backend's readers.
bool _kam_elfcore_read_core_owner_note(kam* abfd, elf_note_record* note) {
  elf_core_info* info = core_of(abfd);
  uint64_t t = note->type, n = note->desc_size;
  // In each of the four layouts the registers end the descriptor: 356 + 76 = 432, 356 + 152 = 508,
  // 600 + 224 = 824 and 600 + 304 = 904. Since the size is matched exactly, the fixed offsets
  // below are in range.
  if (t == 1 && (n == 432 || n == 508 || n == 824 || n == 904)) {
    bool big = n == 824 || n == 904;
    info->signal = static_cast<int32_t>(u16(abfd, note, big ? 264 : 136));
    info->pid = static_cast<int32_t>(u32(abfd, note, big ? 360 : 216));
    info->lwpid = static_cast<int32_t>(u32(abfd, note, big ? 520 : 308));
    uint64_t regs = big ? (n == 824 ? 224 : 304) : (n == 432 ? 76 : 152);
    file_ptr at = note->desc_pos + (big ? 600 : 356);
    if (asection* reg = kam_find_section(abfd, ".reg")) reg->size = regs;
    if (!_kam_elfcore_add_thread_section(abfd, ".reg", regs, at)) return false;
  } else if ((t == 3 || t == 13) && (n == 260 || n == 328 || n == 360 || n == 440)) {
    // Offset of the 16-byte program name; the 80-byte command line follows directly. For the
    // 260-byte form that is 84 and 100, ending at 180.
    uint64_t prog = n == 260 ? 84 : n == 328 ? 120 : n == 360 ? 88 : 136;
    info->program = _kam_elfcore_copy_note_string(abfd, note->desc + prog, 16);
    info->command = _kam_elfcore_copy_note_string(abfd, note->desc + prog + 16, 80);
    if (info->program == nullptr || info->command == nullptr) return false;
  } else if (t == 16 && (n == 800 || n == 896 || n == 1296 || n == 1392)) {
    bool big = n == 1296 || n == 1392;
    bool wide = n == 896 || n == 1392;
    // General and floating-point registers are adjacent and fill the note to its end: 344 + 76 =
    // 420 and 420 + 380 = 800 for the smallest, 544 + 304 = 848 and 848 + 544 = 1392 for the
    // largest.
    uint64_t regs = big ? (wide ? 304 : 224) : (wide ? 152 : 76);
    uint64_t regs_at = big ? 544 : 344;
    uint64_t fp = big ? (wide ? 544 : 528) : (wide ? 400 : 380);
    uint64_t fp_at = big ? (wide ? 848 : 768) : (wide ? 496 : 420);
    if (!_kam_elfcore_read_lwpstatus(abfd, note, regs, regs_at, fp, fp_at)) return false;
  } else if (t == 17 && (n == 128 || n == 152)) {
    info->lwpid = static_cast<int32_t>(u32(abfd, note, 4));
  }
  return _kam_elfcore_read_plain_note(abfd, note);
}

// regs and fp are sizes in bytes; regs_at and fp_at are offsets into the descriptor, turned into
// file positions by adding desc_pos. The caller must pass values that fit the note.
bool _kam_elfcore_read_lwpstatus(kam* abfd, elf_note_record* note, uint64_t regs, uint64_t regs_at,
                                 uint64_t fp, uint64_t fp_at) {
  elf_core_info* info = core_of(abfd);
  char fpname[16];
  snprintf(fpname, sizeof fpname, "%s/%i", ".reg2", info->lwpid);
  // Comes before the calls that add sections, as they take the thread id from info.
  info->lwpid = static_cast<int32_t>(u32(abfd, note, 4));
  info->signal = static_cast<int32_t>(u16(abfd, note, 12));
  if (asection* reg = kam_find_section(abfd, ".reg")) {
    reg->size = regs;
  } else if (!_kam_elfcore_add_thread_section(abfd, ".reg", regs,
                                              note->desc_pos + static_cast<file_ptr>(regs_at))) {
    return false;
  }
  if (asection* f = kam_find_section(abfd, fpname)) {
    f->size = fp;
    f->filepos = note->desc_pos + static_cast<file_ptr>(fp_at);
    f->alignment_power = 2;
    return true;
  }
  return _kam_elfcore_add_thread_section(abfd, ".reg2", fp,
                                         note->desc_pos + static_cast<file_ptr>(fp_at));
}

// ---------------------------------------------------------------------------
// Queries.

char* kam_elf64_core_command(kam* abfd) {
  elf_core_info* info = core_of(abfd);
  return info != nullptr ? const_cast<char*>(info->command) : nullptr;
}
int kam_elf64_core_signal(kam* abfd) {
  elf_core_info* info = core_of(abfd);
  return info != nullptr ? info->signal : 0;
}
int kam_elf64_core_pid(kam* abfd) {
  elf_core_info* info = core_of(abfd);
  return info != nullptr ? info->pid : 0;
}
// The core data has the same form for both classes, so the 32-bit queries forward to the 64-bit
// ones.
char* kam_elf32_core_command(kam* abfd) { return kam_elf64_core_command(abfd); }
int kam_elf32_core_signal(kam* abfd) { return kam_elf64_core_signal(abfd); }
int kam_elf32_core_pid(kam* abfd) { return kam_elf64_core_pid(abfd); }
bool kam_elf64_core_matches_program(kam* core, kam* exec) { return core_matches(core, exec); }
bool kam_elf32_core_matches_program(kam* core, kam* exec) { return core_matches(core, exec); }

bool kam_elf64_core_build_id(kam* abfd, kam_vma offset) {
  return core_build_id<elf64_traits>(abfd, offset);
}
bool kam_elf32_core_build_id(kam* abfd, kam_vma offset) {
  return core_build_id<elf32_traits>(abfd, offset);
}

bool _kam_elf_core_image_build_id(kam* abfd, kam_vma offset) {
  return is_elf64(abfd) ? kam_elf64_core_build_id(abfd, offset)
                        : kam_elf32_core_build_id(abfd, offset);
}

// Size of the buffer that kam_elf_get_phdrs needs. It counts entries in their internal form, which
// differs from the size of the table in the file. Files that are not ELF give -1.
long kam_elf_phdr_bytes(kam* abfd) {
  if (abfd->target == nullptr || abfd->target->flavour != kam_flavour_elf ||
      elf_object_of(abfd) == nullptr) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return -1;
  }
  return static_cast<long>(elf_object_of(abfd)->ehdr.e_phnum * sizeof(Elf_Internal_Phdr));
}

// Returns the number of entries copied, 0 when there are none, or -1 on error. The buffer's size
// is not known here, so the caller must have obtained it from kam_elf_phdr_bytes.
int kam_elf_get_phdrs(kam* abfd, void* buffer) {
  if (abfd->target == nullptr || abfd->target->flavour != kam_flavour_elf ||
      elf_object_of(abfd) == nullptr) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return -1;
  }
  elf_object_record* rec = elf_object_of(abfd);
  uint32_t n = rec->ehdr.e_phnum;
  if (n == 0 || rec->program_headers == nullptr) return 0;
  memcpy(buffer, rec->program_headers, n * sizeof(Elf_Internal_Phdr));
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Writing core-file notes.

char* kam_elfcore_append_note(kam* abfd, char* buf, int* count, const char* owner, int type,
                              const void* desc, int size) {
  // On success the grown buffer replaces buf, which must not be used again. On a NULL return buf
  // is still valid and owned by the caller, and count is unchanged.
  if (size < 0 || *count < 0) return nullptr;
  uint64_t namesz = owner != nullptr ? strlen(owner) + 1 : 0;
  // Both parts are padded to 4 bytes, while the header records the unpadded sizes. Owner "CORE"
  // with a 10-byte descriptor has a name size of 5, rooms of 8 and 12, and grows the buffer by 12
  // + 8 + 12 = 32.
  uint64_t name_room = (namesz + 3) & ~uint64_t{3};
  uint64_t desc_room = (static_cast<uint64_t>(size) + 3) & ~uint64_t{3};
  uint64_t grow = 12 + name_room + desc_room;
  uint64_t total = static_cast<uint64_t>(*count) + grow;
  // The running length is kept in an int, so the total must fit in one.
  if (total > 0x7fffffff) return nullptr;
  auto* out = static_cast<char*>(realloc(buf, total));
  if (out == nullptr) return nullptr;
  char* p = out + *count;
  const kam_format_vector* v = abfd->target;
  v->hdr_store32(namesz, p);
  v->hdr_store32(static_cast<uint32_t>(size), p + 4);
  v->hdr_store32(static_cast<uint32_t>(type), p + 8);
  p += 12;
  // realloc leaves the new bytes undefined; clearing them keeps stray memory out of the padding.
  memset(p, 0, name_room + desc_room);
  if (namesz != 0) memcpy(p, owner, namesz);
  if (size != 0) memcpy(p + name_room, desc, static_cast<size_t>(size));
  *count = static_cast<int>(total);
  return out;
}

char* _kam_elfcore_write_register_note(kam* abfd, char* buf, int* count, const char* section,
                                       const void* desc, int size) {
  // Maps a section name, without a thread suffix, back to the owner and type that the reader
  // expects. The names tested first are not in kRegisterNotes. An unknown name, including plain
  // .reg, gives NULL and leaves buf alone.
  if (strcmp(section, ".reg2") == 0)
    return kam_elfcore_append_note(abfd, buf, count, "CORE", 2, desc, size);
  if (strcmp(section, ".reg-xstate") == 0) {
    const elf_backend_data* bed = elf_backend_of(abfd);
    // The extended state has the same type under two owners, so the backend's OS ABI decides. The
    // reader accepts either.
    const char* owner =
        bed != nullptr && bed->os_abi == elfc::ELFOSABI_FREEBSD ? "FreeBSD" : "LINUX";
    return kam_elfcore_append_note(abfd, buf, count, owner, 0x202, desc, size);
  }
  if (strcmp(section, ".reg-x86-segbases") == 0)
    return kam_elfcore_append_note(abfd, buf, count, "FreeBSD", 0x200, desc, size);
  for (const register_note& r : kRegisterNotes)
    if (strcmp(section, r.section) == 0)
      return kam_elfcore_append_note(abfd, buf, count, r.owner, static_cast<int>(r.type), desc,
                                     size);
  return nullptr;
}

char* kam_elfcore_write_file_note(kam* abfd, char* buf, int* count, const void* desc, int size) {
  return kam_elfcore_append_note(abfd, buf, count, "CORE", 0x46494c45, desc, size);
}

char* kam_elfcore_write_prpsinfo(kam* abfd, char* buf, int* count, const char* program,
                                 const char* command) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  char* out = nullptr;
  if (bed != nullptr && bed->put_core_note != nullptr)
    out = bed->put_core_note(abfd, buf, count, 3, program, command);
  // Unlike kam_elfcore_append_note, this releases buf on failure, so the caller must not free it
  // again. That includes a backend without the hook.
  if (out == nullptr) free(buf);
  return out;
}

char* kam_elfcore_write_prstatus(kam* abfd, char* buf, int* count, long pid, int signal,
                                 const void* registers) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  char* out = nullptr;
  if (bed != nullptr && bed->put_core_note != nullptr)
    out = bed->put_core_note(abfd, buf, count, 1, pid, signal, registers);
  if (out == nullptr) free(buf);
  return out;
}

namespace {

// Builds the Linux process information note field by field, with at as the running offset, since
// the layout depends on word size and on the width of the user and group ids.
char* linux_prpsinfo(kam* abfd, char* buf, int* count, const elf_linux_prpsinfo* info, bool e64) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  bool ids16 = bed != nullptr && elf_backend_flag(bed, e64 ? ELF_BE_LINUX_PRPSINFO64_UGID16
                                                           : ELF_BE_LINUX_PRPSINFO32_UGID16);
  // Large enough for the longest form: 64-bit with 32-bit ids reaches 24 + 112 = 136. Starting
  // from zeros also fills alignment gaps and the unused ends of the strings.
  kam_byte d[136] = {};
  const kam_format_vector* v = abfd->target;
  d[0] = static_cast<kam_byte>(info->state);
  d[1] = static_cast<kam_byte>(info->state_letter);
  d[2] = static_cast<kam_byte>(info->zombie);
  d[3] = static_cast<kam_byte>(info->nice);
  uint64_t at;
  if (e64) {
    // The 64-bit flags need 8-byte alignment, so bytes 4 to 7 stay zero as padding.
    v->data_store64(info->flags, d + 8);
    at = 16;
  } else {
    v->data_store32(static_cast<uint32_t>(info->flags), d + 4);
    at = 8;
  }
  if (ids16) {
    v->data_store16(info->uid & 0xffff, d + at);
    v->data_store16(info->gid & 0xffff, d + at + 2);
    at += 4;
  } else {
    v->data_store32(info->uid, d + at);
    v->data_store32(info->gid, d + at + 4);
    at += 8;
  }
  v->data_store32(static_cast<uint32_t>(info->pid), d + at);
  v->data_store32(static_cast<uint32_t>(info->ppid), d + at + 4);
  v->data_store32(static_cast<uint32_t>(info->pgrp), d + at + 8);
  v->data_store32(static_cast<uint32_t>(info->sid), d + at + 12);
  // A name that fills all 16 bytes is stored without a terminator, and so is an 80-byte argument
  // string. _kam_elfcore_copy_note_string allows for this when reading.
  memcpy(d + at + 16, info->file_name, strnlen(info->file_name, 16));
  memcpy(d + at + 32, info->arguments, strnlen(info->arguments, 80));
  // 16 bytes of ids, 16 of file name and 80 of arguments follow at, 112 in all. A 32-bit note with
  // 16-bit ids has at = 12 and is 124 bytes long; with 32-bit ids it is 128.
  int size = static_cast<int>(at + 112);
  return kam_elfcore_append_note(abfd, buf, count, "CORE", 3, d, size);
}

}  // namespace

char* kam_elfcore_write_linux_prpsinfo32(kam* abfd, char* buf, int* count,
                                         const elf_linux_prpsinfo* info) {
  return linux_prpsinfo(abfd, buf, count, info, false);
}

char* kam_elfcore_write_linux_prpsinfo64(kam* abfd, char* buf, int* count,
                                         const elf_linux_prpsinfo* info) {
  return linux_prpsinfo(abfd, buf, count, info, true);
}
