// The CTF sections of object files and CTF files named by path.

#include "ctf/ctf_kamopen.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf_errors.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/kam.h"
#include "objfile/section.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "support/host.h"

namespace {

// Finds the CTF behind a path, a descriptor or an object file and wraps it in a ctf_arc_handle.
// ctf_open_descriptor tells the input kinds apart by their first bytes: a raw dictionary is
// mapped, an archive is opened by path, and the rest is tried as an object file. An object file
// goes through ctf_kamopen, which loads the .ctf section, and ctf_kamopen_ctfsect, which adds
// symbol and string tables. Section buffers pass to the handle only on success; until then the
// function that allocated them frees them.
const char* kam_text() { return kam_error_text(kam_current_error()); }

}  // namespace

ctf_arc_handle* ctf_kamopen(kam* abfd, int* errp) {
  ctf_debug_init();
  asection* sect = kam_find_section(abfd, ".ctf");
  if (sect == nullptr) return ctf_set_open_errno(errp, ECTF_NOCTFDATA);
  kam_byte* contents = nullptr;
  if (!kam_malloc_and_get_section(abfd, sect, &contents)) {
    free(contents);
    ctf_report(nullptr, 0, 0, "ctf_kamopen(): cannot malloc CTF section: %s", kam_text());
    return ctf_set_open_errno(errp, ECTF_FMT);
  }
  ctf_section ctfsect = {".ctf", contents, sect->size, 1};
  ctf_arc_handle* arc = ctf_kamopen_ctfsect(abfd, &ctfsect, errp);
  if (arc == nullptr) {
    free(contents);
    return nullptr;
  }
  // From here the handle owns the section bytes; on the failure path above they were still ours to
  // free.
  arc->owned_data = contents;
  return arc;
}

ctf_arc_handle* ctf_kamopen_ctfsect(kam* abfd, const ctf_section* ctfsect, int* errp) {
  ctf_debug_init();
  auto fail = [errp](const char* what) -> ctf_arc_handle* {
    ctf_report(nullptr, 0, 0, "ctf_kamopen(): %s: %s", what, kam_text());
    return ctf_set_open_errno(errp, ECTF_FMT);
  };
  if (ctfsect->cts_data == nullptr) return fail("CTF section is NULL");

  const unsigned char* first = static_cast<const unsigned char*>(ctf_arc_first_dict_bytes(ctfsect));
  // The flag sits in byte 3 of the first dictionary's header, hence the test for at least 4 bytes.
  // It decides which pair of tables is handed on: .dynsym with .dynstr, or .symtab with .strtab.
  const bool dynamic =
      first != nullptr && ctfsect->cts_size >= 4 && (first[3] & CTF_HDR_DYNAMIC_SYMTAB) != 0;
  const char* symname = dynamic ? ".dynsym" : ".symtab";
  const char* strname = dynamic ? ".dynstr" : ".strtab";

  ctf_section symsect = {}, strsect = {};
  bool have_sym = false, have_str = false;
  unsigned char* symbuf = nullptr;
  unsigned char* strcopy = nullptr;

  elf_object_record* rec = kam_is_elf(abfd) ? elf_object_of(abfd) : nullptr;
  Elf_Internal_Shdr* symhdr =
      rec == nullptr ? nullptr
                     : (dynamic ? (rec->dyn != nullptr ? &rec->dyn->dynsymtab_hdr : nullptr)
                                : &rec->symtab_hdr);
  if (symhdr != nullptr && symhdr->sh_size != 0 && symhdr->sh_entsize != 0) {
    const elf_class_info* ci = elf_backend_of(abfd)->class_info;
    if (symhdr->sh_entsize != ci->sym_size) return fail("cannot read symbol table");
    symbuf = static_cast<unsigned char*>(malloc(symhdr->sh_size));
    if (symbuf == nullptr) return fail("cannot malloc symbol table");
    const uint64_t count = symhdr->sh_size / symhdr->sh_entsize;
    Elf_Internal_Sym* isyms = kam_elf_get_elf_syms(abfd, symhdr, count, 0, nullptr, symbuf, nullptr);
    if (isyms == nullptr || elf_dynamic_of(rec).dt_symtab != nullptr) {
      free(symbuf);
      return fail("cannot read symbol table");
    }
    // Only the raw bytes read into symbuf are handed on, so the decoded array is dropped at once.
    free(isyms);
    if (rec->section_headers != nullptr && symhdr->sh_link < rec->num_elf_sections &&
        rec->section_headers[symhdr->sh_link] != nullptr) {
      Elf_Internal_Shdr* strhdr = rec->section_headers[symhdr->sh_link];
      const char* strs = reinterpret_cast<const char*>(strhdr->contents);
      if (strs == nullptr) strs = kam_elf_load_string_section(abfd, symhdr->sh_link);
      if (strs == nullptr) {
        free(symbuf);
        return fail("cannot read string table");
      }
      strsect = {strname, strs, strhdr->sh_size, 0};
      have_str = true;
    }
    symsect = {symname, symbuf, symhdr->sh_size, symhdr->sh_entsize};
    have_sym = true;
  } else {
    // Without a usable ELF symbol table the string section is still looked up by name, since the
    // dictionary can refer to its strings. This copy is ours, unlike strs above, so strcopy
    // records that it has to be freed or given to the handle.
    asection* s = kam_find_section(abfd, strname);
    kam_byte* data = nullptr;
    if (s != nullptr && kam_malloc_and_get_section(abfd, s, &data) && data != nullptr) {
      strcopy = data;
      strsect = {strname, data, s->size, 0};
      have_str = true;
    } else {
      free(data);
    }
  }

  // A symbol table whose string table is missing is not handed on.
  const ctf_section* sp = have_sym && have_str ? &symsect : nullptr;
  int err = 0;
  ctf_arc_handle* arc = ctf_arc_bufopen(ctfsect, sp, have_str ? &strsect : nullptr, &err);
  if (arc == nullptr) {
    free(symbuf);
    free(strcopy);
    return ctf_set_open_errno(errp, err);
  }
  // The handle takes symbuf only if the table was passed to ctf_arc_bufopen. With symbols but no
  // strings sp is null, so the buffer is freed here and the handle's section is cleared so that it
  // cannot point at it.
  if (sp != nullptr) {
    arc->owns_symtab_data = 1;
  } else {
    free(symbuf);
    arc->symtab_sect = {};
  }
  if (strcopy != nullptr) arc->owns_strtab_data = 1;
  ctf_arc_set_symsect_byte_order(arc, abfd->target->data_endian == KAM_ENDIAN_LITTLE);
  return arc;
}

void ctf_kam_close_callback(ctf_arc_handle* arc) {
  if (arc->object != nullptr && !kam_close_after_done(arc->object))
    ctf_report(nullptr, 0, 0, "cannot close KAM: %s", kam_text());
  // Clearing the pointer makes a second call do nothing.
  arc->object = nullptr;
}

ctf_arc_handle* ctf_open_descriptor(int fd, const char* path, const char* target, int* errp) {
  ctf_debug_init();
  uint64_t size = 0;
  if (!host_file_size_of_fd(fd, &size)) return ctf_set_open_errno(errp, errno);

  unsigned char magic[8];
  int64_t n = ctf_read_at(fd, magic, 4, 0);
  if (n < 0) return ctf_set_open_errno(errp, errno);
  if (n == 0) return ctf_set_open_errno(errp, ECTF_FMT);
  // Files of 1 to 3 bytes skip this test and fall through to the later ones. Either byte order of
  // the magic number marks a raw dictionary.
  if (n == 4) {
    uint16_t m = ctf_get16(magic);
    if (m == CTF_MAGIC || m == CTF_MAGIC_SWAPPED) {
      void* map = ctf_map_file(size, 0, fd);
      if (map == nullptr) return ctf_set_open_errno(errp, errno);
      ctf_dict* fp = ctf_open_from_buffers(map, size, nullptr, 0, 0, nullptr, 0, errp);
      if (fp == nullptr) {
        ctf_unmap_file(map, size);
        return nullptr;
      }
      fp->ctf_mapped_data = map;
      fp->ctf_mapped_len = size;
      return ctf_arc_handle_new(0, 1, nullptr, fp, nullptr, nullptr, errp);
    }
  }

  n = ctf_read_at(fd, magic, 8, 0);
  if (n < 0) return ctf_set_open_errno(errp, errno);
  if (n == 0) return ctf_set_open_errno(errp, ECTF_FMT);
  uint64_t word = 0;
  // Builds the word with magic[0] as the lowest byte whatever the host's byte order: bytes 34 12
  // followed by six zeros give 0x1234. The n == 8 test below keeps a short file from matching.
  for (int i = 7; i >= 0; --i) word = (word << 8) | magic[i];
  if (n == 8 && word == CTFA_MAGIC) {
    if (path == nullptr) return ctf_set_open_errno(errp, ECTF_FMT);
    unsigned char* a = ctf_arc_open(path, errp);
    if (a == nullptr) return nullptr;
    return ctf_arc_handle_new(1, 1, a, nullptr, nullptr, nullptr, errp);
  }

  // The object file gets its own descriptor, because ctf_open_path closes fd as soon as this
  // function returns.
  int dupfd = host_dup(fd);
  if (dupfd < 0) return ctf_set_open_errno(errp, errno);
  kam* abfd = kam_fdopenr(path, target, dupfd);
  if (abfd == nullptr) {
    ctf_report(nullptr, 0, 0, "cannot open KAM from %s: %s", path != nullptr ? path : "(unknown file)",
               kam_text());
    return ctf_set_open_errno(errp, ECTF_FMT);
  }
  if (path != nullptr) abfd->reopenable = 1;
  if (!kam_recognize_format(abfd, kam_kind_object)) {
    // Read before the close, so that the code chosen below reflects the format problem.
    kam_error_type e = kam_current_error();
    ctf_report(nullptr, 0, 0, "KAM format problem in %s: %s",
               path != nullptr ? path : "(unknown file)", kam_text());
    kam_close_after_done(abfd);
    return ctf_set_open_errno(errp, e == KAM_E_AMBIGUOUS ? ECTF_KAM_AMBIGUOUS : ECTF_FMT);
  }
  ctf_arc_handle* arc = ctf_kamopen(abfd, errp);
  if (arc == nullptr) {
    if (!kam_close_after_done(abfd)) ctf_report(nullptr, 0, 0, "cannot close KAM: %s", kam_text());
    return nullptr;
  }
  // Attached only after success: the handle now carries the object and the hook that closes it,
  // while on the path above abfd is closed directly.
  arc->close_hook = ctf_kam_close_callback;
  arc->object = abfd;
  return arc;
}

ctf_arc_handle* ctf_open_path(const char* path, const char* target, int* errp) {
  int fd = host_open_read(path);
  if (fd < 0) return ctf_set_open_errno(errp, errno);
  ctf_arc_handle* arc = ctf_open_descriptor(fd, path, target, errp);
  // Closed on success and failure alike; a mapping outlives its descriptor, and an object file
  // reads through the duplicate.
  host_close(fd);
  return arc;
}

ctf_arc_handle* ctf_open_path_default(const char* path, int* errp) {
  return ctf_open_path(path, nullptr, errp);
}
