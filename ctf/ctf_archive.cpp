// CTF archives: reading, member caches and iteration, writing.

#include "ctf/ctf_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctf/ctf_errors.h"
#include "support/host.h"
#include "support/probe_table.h"

namespace {

// Reads, caches and writes archives that hold several CTF dictionaries behind one name index, and
// lets a lone dictionary be used through the same handle. Bytes come from a mapped file or a
// caller's section, are checked once as a whole, and are then read in place through offsets. A
// member is found by binary search on the index, opened together with its parent, and kept in the
// handle's member cache, which iteration and the symbol lookups share. The writer must therefore
// leave the index sorted by name. Dictionaries are reference counted, and the lookups here hand
// the caller a reference to close.
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// The lowest byte goes first whatever the host's byte order, so 0x0102 is stored as 02 01 followed
// by six zero bytes. Storing byte by byte also means P needs no alignment.
void put_le64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Field readers of an archive image.
uint64_t arc_model(const unsigned char* a) { return le64(a + 8); }
uint64_t arc_count(const unsigned char* a) { return le64(a + 16); }
uint64_t arc_names(const unsigned char* a) { return le64(a + 24); }
uint64_t arc_members(const unsigned char* a) { return le64(a + 32); }
const unsigned char* arc_entry(const unsigned char* a, uint64_t i) {
  return a + CTFA_HEADER_SIZE + i * CTFA_INDEX_ENTRY_SIZE;
}

// Checks every count and offset of an archive of SIZE bytes against SIZE:
// the index, each member's name (which must end inside the archive), and
// each member's length word and bytes.
bool archive_is_sound(const unsigned char* a, uint64_t size) {
  if (size < CTFA_HEADER_SIZE) return false;
  const uint64_t count = arc_count(a);
  // Dividing the space left, rather than multiplying COUNT, keeps a huge count from overflowing.
  // With 100 bytes there is room for (100 - 40) / 16 = 3 entries, so a count of 4 is refused.
  if (count > (size - CTFA_HEADER_SIZE) / CTFA_INDEX_ENTRY_SIZE) return false;
  const uint64_t names = arc_names(a);
  const uint64_t members = arc_members(a);
  if (names > size || members > size) return false;
  // A name ends inside the archive exactly when some NUL lies at or after its start, so one scan
  // for the last NUL serves every entry and no name has to be walked.
  uint64_t last_nul = size;  // position of the archive's last NUL, or SIZE when none
  for (uint64_t i = size; i > 0; --i)
    if (a[i - 1] == '\0') {
      last_nul = i - 1;
      break;
    }
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* e = arc_entry(a, i);
    const uint64_t name = le64(e);
    const uint64_t member = le64(e + 8);
    // The first test bounds NAME before the sum is formed, so NAMES + NAME cannot wrap. With a
    // size of 100, names at 80 and the last NUL at 95, offset 15 passes and offset 16 is refused.
    if (name >= size - names || names + name > last_nul || last_nul == size) return false;
    // Subtracting from SIZE in this order avoids wrapping, and the 8 bytes demanded are the length
    // word that is read next.
    if (member > size - members || size - members - member < 8) return false;
    const uint64_t start = members + member;
    const uint64_t len = le64(a + start);
    // The length counts its own 8 bytes, so anything below 8 is malformed, and a length of exactly
    // 8 is a member with no content.
    if (len < 8 || len > size - start) return false;
  }
  return true;
}

// The result points into the archive itself, so it lasts only as long as the archive's bytes do.
const char* entry_name(const ctf_arc_handle* arc, uint64_t i) {
  return reinterpret_cast<const char*>(arc->archive + arc_names(arc->archive) +
                                       le64(arc_entry(arc->archive, i)));
}

// Copies the descriptor only, not the bytes it points to. A missing section becomes all zeros, and
// ctf_arc_open_member later recognises that by the null name.
void copy_sect(ctf_section* dst, const ctf_section* src) {
  if (src != nullptr)
    *dst = *src;
  else
    *dst = {nullptr, nullptr, 0, 0};
}

// Gives the member cache a destructor of the type it expects. It drops the one reference the cache
// holds, so a dictionary that a caller still holds stays open.
void close_cached_dict(void* p) { ctf_dict_close(static_cast<ctf_dict*>(p)); }

}  // namespace

// ---------------------------------------------------------------------------
// Handles.

namespace {

// Takes over the mapping or the dictionary even when it fails: the error path unmaps or closes it,
// so callers must not release it again. A caller's buffer, with UNMAP_ON_CLOSE zero, is left
// alone.
ctf_arc_handle* new_handle(int is_archive, int unmap_on_close, unsigned char* archive,
                           uint64_t archive_size, ctf_dict* fp, const ctf_section* symsect,
                           const ctf_section* strsect, int* errp) {
  ctf_arc_handle* arc = static_cast<ctf_arc_handle*>(calloc(1, sizeof(ctf_arc_handle)));
  if (arc == nullptr) {
    if (is_archive) {
      if (unmap_on_close) ctf_unmap_file(archive, archive_size);
    } else {
      ctf_dict_close(fp);
    }
    return ctf_set_open_errno(errp, errno != 0 ? errno : ENOMEM);
  }
  arc->holds_archive = is_archive ? 1 : 0;
  arc->is_mapped = unmap_on_close ? 1 : 0;
  if (is_archive) {
    arc->archive = archive;
    arc->archive_size = archive_size;
  } else {
    arc->single_dict = fp;
  }
  copy_sect(&arc->symtab_sect, symsect);
  copy_sect(&arc->strtab_sect, strsect);
  // -1 means no byte order has been given, which is why zero from calloc will not do: 0 already
  // stands for big-endian.
  arc->symtab_little_endian = -1;
  return arc;
}

}  // namespace

ctf_arc_handle* ctf_arc_handle_new(int is_archive, int unmap_on_close, unsigned char* archive,
                                   ctf_dict* fp, const ctf_section* symsect,
                                   const ctf_section* strsect, int* errp) {
  // Archives handed over here are mappings made by ctf_arc_open, whose
  // first word holds the mapping's length.
  uint64_t size = is_archive && archive != nullptr ? le64(archive) : 0;
  return new_handle(is_archive, unmap_on_close, archive, size, fp, symsect, strsect, errp);
}

ctf_arc_handle* ctf_arc_bufopen(const ctf_section* ctfsect, const ctf_section* symsect,
                                const ctf_section* strsect, int* errp) {
  // The size is tested before the first word is read, so a tiny section goes to the plain
  // dictionary path instead of being read past its end.
  if (ctfsect != nullptr && ctfsect->cts_data != nullptr && ctfsect->cts_size > 8 &&
      le64(static_cast<const unsigned char*>(ctfsect->cts_data)) == CTFA_MAGIC) {
    unsigned char* a = static_cast<unsigned char*>(const_cast<void*>(ctfsect->cts_data));
    if (!archive_is_sound(a, ctfsect->cts_size)) return ctf_set_open_errno(errp, ECTF_CORRUPT);
    // The archive is used in place and never unmapped by the handle, so the caller's section must
    // outlive it.
    return new_handle(1, 0, a, ctfsect->cts_size, nullptr, symsect, strsect, errp);
  }
  int err = 0;
  ctf_dict* fp = ctf_bufopen(ctfsect, symsect, strsect, &err);
  if (fp == nullptr) {
    ctf_report(nullptr, 0, err, "ctf_arc_bufopen(): cannot open CTF");
    return ctf_set_open_errno(errp, err);
  }
  return new_handle(0, 0, nullptr, 0, fp, symsect, strsect, errp);
}

// For an archive the order is only recorded, and it reaches members as they are opened. Members
// already in the cache keep what they had, so call this before opening any. A lone dictionary is
// changed at once.
void ctf_arc_set_symsect_byte_order(ctf_arc_handle* arc, int little_endian) {
  arc->symtab_little_endian = little_endian != 0 ? 1 : 0;
  if (!arc->holds_archive && arc->single_dict != nullptr)
    ctf_symsect_endianness(arc->single_dict, arc->symtab_little_endian);
}

// Looks into an archive without opening a handle. Entry 0 is first by name, not by the order of
// writing. A section that is not a sound archive with members is returned from its own start,
// which may be null.
const void* ctf_arc_first_dict_bytes(const ctf_section* ctfsect) {
  const unsigned char* a = static_cast<const unsigned char*>(ctfsect->cts_data);
  if (a != nullptr && ctfsect->cts_size > 8 && le64(a) == CTFA_MAGIC &&
      archive_is_sound(a, ctfsect->cts_size) && arc_count(a) > 0) {
    const uint64_t start = arc_members(a) + le64(arc_entry(a, 0) + 8);
    // A dictionary's first 4 bytes are wanted; a shorter member gives none.
    if (le64(a + start) >= 12) return a + start + 8;
    return nullptr;
  }
  return a;
}

uint64_t ctf_arc_member_count(const ctf_arc_handle* arc) {
  return arc->holds_archive ? arc_count(arc->archive) : 1;
}

// Returns a bare mapping, not a handle: pass it to ctf_arc_handle_new or release it with
// ctf_arc_unmap. The order matters, since the magic must be tested before its word is overwritten
// with the size.
unsigned char* ctf_arc_open(const char* path, int* errp) {
  ctf_debug_init();
  int fd = host_open_read(path);
  if (fd < 0) {
    int e = errno;
    ctf_report(nullptr, 0, e, "ctf_arc_open(): cannot open %s", path);
    return ctf_set_open_errno(errp, e);
  }
  uint64_t size = 0;
  if (!host_file_size_of_fd(fd, &size)) {
    // The error is saved first because closing the descriptor may change errno.
    int e = errno;
    host_close(fd);
    ctf_report(nullptr, 0, e, "ctf_arc_open(): cannot stat %s", path);
    return ctf_set_open_errno(errp, e);
  }
  // An empty file is not mapped, since a mapping of zero length is an error. It is reported below
  // as EINVAL because no call has set errno for it.
  unsigned char* a = size != 0 ? static_cast<unsigned char*>(host_map_file(
                                     nullptr, size, host_prot_read_write(), host_map_private(), fd, 0))
                               : nullptr;
  if (a == nullptr) {
    int e = size != 0 ? errno : EINVAL;
    host_close(fd);
    ctf_report(nullptr, 0, e, "ctf_arc_open(): cannot read in %s", path);
    return ctf_set_open_errno(errp, e);
  }
  // The mapping stays valid without the descriptor, so every later path only has to unmap.
  host_close(fd);
  if (size < 8 || le64(a) != CTFA_MAGIC) {
    ctf_unmap_file(a, size);
    ctf_report(nullptr, 0, ECTF_FMT, "ctf_arc_open(): %s: invalid magic number", path);
    return ctf_set_open_errno(errp, ECTF_FMT);
  }
  if (!archive_is_sound(a, size)) {
    ctf_unmap_file(a, size);
    return ctf_set_open_errno(errp, ECTF_CORRUPT);
  }
  // Replaces the magic with the mapping's length, so the pointer alone is enough to unmap it. The
  // mapping is private, so the file on disk keeps its magic.
  put_le64(a, size);
  return a;
}

// Works only on mappings from ctf_arc_open. A buffer given to ctf_arc_bufopen still has the magic
// in its first word, which would be taken for a length.
void ctf_arc_unmap(unsigned char* archive) {
  if (archive != nullptr) ctf_unmap_file(archive, le64(archive));
}

// ---------------------------------------------------------------------------
// Members.

ctf_dict* ctf_dict_open_by_offset(ctf_arc_handle* arc, const ctf_section* symsect,
                                  const ctf_section* strsect, uint64_t offset, int* errp) {
  ctf_debug_print("ctf_dict_open_by_offset(%lu): opening\n", static_cast<unsigned long>(offset));
  const unsigned char* a = arc->archive;
  const uint64_t members = arc_members(a);
  // OFFSET can come straight from a caller, so it is checked again here even though the index was
  // checked on opening. The handle must hold an archive, as nothing here handles a lone
  // dictionary.
  if (members > arc->archive_size || offset > arc->archive_size - members ||
      arc->archive_size - members - offset < 8)
    return ctf_set_open_errno(errp, ECTF_CORRUPT);
  const uint64_t start = members + offset;
  const uint64_t len = le64(a + start);
  if (len < 8 || len > arc->archive_size - start) return ctf_set_open_errno(errp, ECTF_CORRUPT);
  // The length word counts itself: the dictionary is the LEN - 8 bytes
  // after it.
  ctf_section sect = {".ctf", a + start + 8, len - 8, 1};
  return ctf_bufopen(&sect, symsect, strsect, errp);
}

namespace {
// Must order names as compare_index does when the archive is written. If the two differed, the
// binary search would miss members that exist.
int compare_entry(const void* key, const void* entry, void* arg) {
  const ctf_arc_handle* arc = static_cast<const ctf_arc_handle*>(arg);
  const unsigned char* e = static_cast<const unsigned char*>(entry);
  const char* name = reinterpret_cast<const char*>(arc->archive + arc_names(arc->archive) + le64(e));
  return strcmp(static_cast<const char*>(key), name);
}

// Halves the range [LO, HI) until the name is hit or the range is empty. With 5 entries it tries
// entry 2 first, and a smaller name then leads to entry 1. Where a name occurs twice, whichever
// entry is hit first is returned.
const unsigned char* find_entry(const ctf_arc_handle* arc, const char* name) {
  uint64_t lo = 0, hi = arc_count(arc->archive);
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    const unsigned char* e = arc_entry(arc->archive, mid);
    int c = compare_entry(name, e, const_cast<ctf_arc_handle*>(arc));
    if (c == 0) return e;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// Limits how many parents may be opened inside one another. The member cache cannot stop a loop,
// because a member enters it only after its parents have been opened.
constexpr uint32_t kMaxParentDepth = 8;
}  // namespace

ctf_dict* ctf_dict_open_internal(ctf_arc_handle* arc, const ctf_section* symsect,
                                 const ctf_section* strsect, const char* name, int* errp) {
  if (!arc->holds_archive) {
    if (name == nullptr || strcmp(name, ".ctf") == 0) {
      // Each open adds a reference for the caller, while the handle keeps its own until it is
      // disposed of.
      ctf_dict_ref(arc->single_dict);
      arc->single_dict->ctf_archive_of = arc;
      return arc->single_dict;
    }
    return ctf_set_open_errno(errp, ECTF_ARNNAME);
  }
  if (name == nullptr) name = ".ctf";
  ctf_debug_print("ctf_dict_open_internal(%s): opening\n", name);
  const unsigned char* e = find_entry(arc, name);
  if (e == nullptr) return ctf_set_open_errno(errp, ECTF_ARNNAME);
  ctf_dict* fp = ctf_dict_open_by_offset(arc, symsect, strsect, le64(e + 8), errp);
  if (fp == nullptr) return nullptr;

  // The model comes from the archive header, not from the member. The call's result is not checked
  // and the error is cleared, so a failure here does not make the open fail.
  ctf_set_data_model(fp, static_cast<int>(arc_model(arc->archive)));
  fp->ctf_error = 0;
  if (arc->symtab_little_endian != -1) ctf_symsect_endianness(fp, arc->symtab_little_endian);
  fp->ctf_archive_of = arc;

  // Only a child that names a parent and has none attached yet goes further. The parent is looked
  // up by name in the same archive, which may recurse through its own parents.
  if ((fp->ctf_flags & LWEND_CHILD) && fp->ctf_parentname_str != nullptr &&
      fp->ctf_parent_ref == nullptr) {
    // A chain of parents that loops back is cut: the child stays without
    // its parent.
    if (arc->open_depth >= kMaxParentDepth || strcmp(fp->ctf_parentname_str, name) == 0) {
      // The caller gets a usable pointer and an error code together, so only a null result means
      // that the open failed.
      if (errp != nullptr) *errp = ECTF_ARNNAME;
      return fp;
    }
    int err = 0;
    ++arc->open_depth;
    ctf_dict* parent = ctf_arc_cached_member(arc, fp->ctf_parentname_str, &err);
    --arc->open_depth;
    // A parent absent from the archive leaves ECTF_ARNNAME here while the child is still returned,
    // so the caller can attach one from elsewhere. Other failures to open the parent close the
    // child too.
    if (errp != nullptr) *errp = err;
    if (parent != nullptr) {
      ctf_attach_parent(fp, parent);
      // This drops the reference that came with the cache lookup; the member cache still holds its
      // own.
      ctf_dict_close(parent);
    } else if (err != ECTF_ARNNAME) {
      ctf_dict_close(fp);
      return nullptr;
    }
  }
  return fp;
}

// Opens a new dictionary on each call for an archive, bypassing the member cache. An absent
// section is passed as null and not as a zeroed descriptor.
ctf_dict* ctf_arc_open_member(ctf_arc_handle* arc, const char* name, int* errp) {
  const ctf_section* sym = arc->symtab_sect.cts_name != nullptr ? &arc->symtab_sect : nullptr;
  const ctf_section* str = arc->strtab_sect.cts_name != nullptr ? &arc->strtab_sect : nullptr;
  return ctf_dict_open_internal(arc, sym, str, name, errp);
}

ctf_dict* ctf_arc_open_member_by_name(ctf_arc_handle* arc, const char* name, int* errp) {
  return ctf_arc_open_member(arc, name, errp);
}

ctf_dict* ctf_arc_open_member_with_sections(ctf_arc_handle* arc, const ctf_section* symsect,
                                            const ctf_section* strsect, const char* name,
                                            int* errp) {
  return ctf_dict_open_internal(arc, symsect, strsect, name, errp);
}

// A hit returns the cached dictionary with one more reference and leaves ERRP untouched. A miss
// opens the member and caches it. A null name shares the ".ctf" entry, so both spellings give the
// same dictionary.
ctf_dict* ctf_arc_cached_member(ctf_arc_handle* arc, const char* name, int* errp) {
  const char* key = name != nullptr ? name : ".ctf";
  if (arc->member_cache != nullptr) {
    ctf_dict* fp = static_cast<ctf_dict*>(ctf_dynhash_get(arc->member_cache, key));
    if (fp != nullptr) {
      ctf_dict_ref(fp);
      return fp;
    }
  }
  ctf_dict* fp = ctf_arc_open_member(arc, name, errp);
  if (fp == nullptr) return nullptr;
  // The cache frees its keys, so it needs a copy of its own; NAME may belong to the caller or
  // point into the archive.
  char* copy = strdup(key);
  if (copy == nullptr) {
    ctf_dict_close(fp);
    return ctf_set_open_errno(errp, ENOMEM);
  }
  if (arc->member_cache == nullptr) {
    arc->member_cache = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free,
                                        close_cached_dict);
    if (arc->member_cache == nullptr) {
      free(copy);
      ctf_dict_close(fp);
      return ctf_set_open_errno(errp, ENOMEM);
    }
  }
  if (ctf_dynhash_put(arc->member_cache, copy, fp) < 0) {
    free(copy);
    ctf_dict_close(fp);
    return ctf_set_open_errno(errp, ENOMEM);
  }
  // The reference from opening now belongs to the cache, so the caller needs a second one.
  ctf_dict_ref(fp);
  if (arc->first_opened == nullptr) arc->first_opened = fp;
  return fp;
}

// Start with *ITP null; the iterator is made on the first call and must come back with the same
// handle. At the end it is freed, *ITP is reset to null and ECTF_NEXT_END is reported, so the next
// call would start afresh.
ctf_dict* ctf_arc_next_member(ctf_arc_handle* arc, ctf_iter** itp, const char** name,
                              int skip_parent, int* errp) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) return ctf_set_open_errno(errp, ENOMEM);
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_arc_next_member);
    it->ctn_owner = arc;
    *itp = it;
  }
  // An iterator begun by another function or on another handle is refused and left as it is, since
  // its fields would mean something else here.
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_arc_next_member))
    return ctf_set_open_errno(errp, ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != arc) return ctf_set_open_errno(errp, ECTF_NEXT_WRONGFP);

  if (!arc->holds_archive) {
    // A lone dictionary counts as the parent, so SKIP_PARENT makes the walk end at once with
    // nothing returned.
    if (it->ctn_index == 0 && !skip_parent) {
      it->ctn_index = 1;
      if (name != nullptr) *name = ".ctf";
      ctf_dict_ref(arc->single_dict);
      return arc->single_dict;
    }
  } else {
    const uint64_t count = arc_count(arc->archive);
    while (it->ctn_index < count) {
      // The index moves on before the member is opened, so a call after a failed open continues
      // with the next member instead of repeating the same one.
      const char* n = entry_name(arc, it->ctn_index++);
      if (skip_parent && strcmp(n, ".ctf") == 0) continue;
      if (name != nullptr) *name = n;
      return ctf_arc_cached_member(arc, n, errp);
    }
  }
  ctf_iter_free(it);
  *itp = nullptr;
  return ctf_set_open_errno(errp, ECTF_NEXT_END);
}

// The reference is closed after each visit, so a visitor that keeps the dictionary must take its
// own. A nonzero result from FN stops the walk and is returned as it is, while a full walk gives
// 0.
int ctf_arc_iter(ctf_arc_handle* arc, ctf_arc_dict_visit_fn fn, void* arg) {
  ctf_iter* it = nullptr;
  const char* name;
  int err = 0;
  ctf_dict* fp;
  while ((fp = ctf_arc_next_member(arc, &it, &name, 0, &err)) != nullptr) {
    int rc = fn(fp, name, arg);
    ctf_dict_close(fp);
    if (rc != 0) {
      ctf_iter_free(it);
      return rc;
    }
  }
  return err == ECTF_NEXT_END ? 0 : -1;
}

// Hands out members in index order, directly from the archive and without opening them as
// dictionaries. A lone dictionary has no archive image to show, hence -EINVAL.
int ctf_arc_iter_raw(const ctf_arc_handle* arc, ctf_arc_raw_visit_fn fn, void* arg) {
  if (!arc->holds_archive) return -EINVAL;
  const unsigned char* a = arc->archive;
  for (uint64_t i = 0; i < arc_count(a); ++i) {
    const uint64_t start = arc_members(a) + le64(arc_entry(a, i) + 8);
    const uint64_t len = le64(a + start);
    int rc = fn(entry_name(arc, i), a + start + 8, len, arg);
    if (rc != 0) return rc;
  }
  return 0;
}

// The handle stays usable, and each cache is rebuilt when next needed. They must go together: the
// symbol caches and FIRST_OPENED hold bare pointers to dictionaries that the member cache keeps
// alive.
void ctf_arc_drop_caches(ctf_arc_handle* arc) {
  free(arc->symbol_index_cache);
  arc->symbol_index_cache = nullptr;
  ctf_dynhash_free(arc->symbol_name_cache);
  arc->symbol_name_cache = nullptr;
  ctf_dynhash_free(arc->member_cache);
  arc->member_cache = nullptr;
  arc->first_opened = nullptr;
}

void ctf_arc_dispose(ctf_arc_handle* arc) {
  if (arc == nullptr) return;
  if (!arc->holds_archive)
    ctf_dict_close(arc->single_dict);
  else if (arc->is_mapped)
    ctf_unmap_file(arc->archive, arc->archive_size);
  free(arc->symbol_index_cache);
  ctf_dynhash_free(arc->symbol_name_cache);
  ctf_dynhash_free(arc->member_cache);
  if (arc->owns_symtab_data) free(const_cast<void*>(arc->symtab_sect.cts_data));
  if (arc->owns_strtab_data) free(const_cast<void*>(arc->strtab_sect.cts_data));
  free(arc->owned_data);
  // The hook runs once the handle's resources have been released but before the handle itself is
  // freed, so it may read plain fields but must not follow the released pointers.
  if (arc->close_hook != nullptr) arc->close_hook(arc);
  free(arc);
}

void ctf_arc_release(ctf_arc_handle* arc) { ctf_arc_dispose(arc); }

// ---------------------------------------------------------------------------
// Writing.

namespace {

// Index entries hold only offsets, so the comparison needs the name table passed in beside them.
struct name_sort_arg {
  const char* names;
};
int compare_index(const void* a, const void* b, void* arg) {
  const char* names = static_cast<name_sort_arg*>(arg)->names;
  const ctf_arc_index_entry* x = static_cast<const ctf_arc_index_entry*>(a);
  const ctf_arc_index_entry* y = static_cast<const ctf_arc_index_entry*>(b);
  return strcmp(names + x->name_offset, names + y->name_offset);
}

// Repeats until every byte is out, since one write may take only part. An interrupted write is
// tried again, and a write of zero bytes becomes EIO so the loop cannot spin forever and errno is
// meaningful.
bool write_all(int fd, const void* buf, uint64_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    int64_t n = host_write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

// As write_all, but at a given offset that advances with each partial write. The archive writer
// uses it to go back and fill in a member's length.
bool pwrite_all(int fd, const void* buf, uint64_t len, int64_t off) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    int64_t n = host_pwrite(fd, p, len, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<uint64_t>(n);
    off += n;
  }
  return true;
}

}  // namespace

// Lays out header, index, members and then the name table, with the file starting at offset 0 of
// FD. Returns 0 or a positive error code, either from errno or from the dictionary that failed.
int ctf_arc_store_fd(int fd, ctf_dict** dicts, uint64_t count, const char** names,
                     uint64_t threshold) {
  // The members begin here: with 3 of them, 40 + 16 * 3 = 88.
  const uint64_t headersz = CTFA_HEADER_SIZE + CTFA_INDEX_ENTRY_SIZE * count;
  ctf_debug_print("Writing CTF archive with %lu files\n", static_cast<unsigned long>(count));
  ctf_debug_print("headersz is %lu\n", static_cast<unsigned long>(headersz));
  ctf_dict* first = count > 0 ? dicts[0] : nullptr;

  // The header and index are a shared mapping of the file's start, filled
  // in as the members are written after them.
  if (host_seek(fd, static_cast<int64_t>(headersz) - 1, SEEK_SET) < 0 || !write_all(fd, "", 1)) {
    int e = errno;
    ctf_report(first, 0, e, "ctf_arc_write(): cannot extend file while writing");
    return e;
  }
  // The file had to be extended first, because touching mapped pages beyond its end would fault.
  // The one byte written also leaves the position at HEADERSZ, where the first member goes.
  unsigned char* head = static_cast<unsigned char*>(
      host_map_file(nullptr, headersz, host_prot_read_write(), host_map_shared(), fd, 0));
  if (head == nullptr) {
    int e = errno;
    ctf_report(first, 0, e, "ctf_arc_write(): cannot mmap");
    return e;
  }
  put_le64(head, CTFA_MAGIC);
  put_le64(head + 16, count);
  put_le64(head + 32, headersz);
  if (count > 0) put_le64(head + 8, static_cast<uint64_t>(ctf_data_model_code(first)));

  uint64_t namesz = 0;
  for (uint64_t i = 0; i < count; ++i) namesz += strlen(names[i]) + 1;
  // At least one byte is asked for, since malloc(0) may return null and an empty archive would
  // then look like a lack of memory.
  char* nametbl = static_cast<char*>(malloc(namesz != 0 ? namesz : 1));
  ctf_arc_index_entry* index =
      static_cast<ctf_arc_index_entry*>(calloc(count != 0 ? count : 1, sizeof(ctf_arc_index_entry)));
  // A failure unmaps the header without writing it back.
  auto fail = [&](int e, const char* what) {
    // E was read from errno when the arguments were evaluated, so the cleanup here cannot change
    // what is reported.
    host_unmap(head, headersz);
    free(nametbl);
    free(index);
    ctf_report(first, 0, e, "%s", what);
    return e;
  };
  if (nametbl == nullptr || index == nullptr)
    return fail(ENOMEM, "ctf_arc_write(): error writing named CTF to archive");

  uint64_t namepos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    size_t l = strlen(names[i]) + 1;
    memcpy(nametbl + namepos, names[i], l);
    index[i].name_offset = namepos;
    namepos += l;

    // P marks the length word. Its value is unknown until the dictionary has been written, perhaps
    // compressed, so eight zero bytes hold its place.
    int64_t p = host_seek(fd, 0, SEEK_CUR);
    if (p < 0)
      return fail(errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    unsigned char zero[8] = {};
    if (!write_all(fd, zero, 8))
      return fail(errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    if (ctf_compress_write(dicts[i], fd, threshold) < 0)
      return fail(ctf_last_error(dicts[i]), "ctf_arc_write(): cannot write CTF file to archive");
    int64_t end = host_seek(fd, 0, SEEK_CUR);
    if (end < 0)
      return fail(errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    unsigned char lenword[8];
    // The length includes its own word, as the readers expect. With P at 88 and a dictionary of
    // 101 bytes, END is 197 and the length is 109.
    put_le64(lenword, static_cast<uint64_t>(end - p));
    if (!pwrite_all(fd, lenword, 8, p))
      return fail(errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    // Rounds up to a multiple of 8, so 197 becomes 200 and 200 stays 200. The padding is not
    // counted in the member's length.
    int64_t aligned = (end + 7) & ~static_cast<int64_t>(7);
    if (host_seek(fd, aligned, SEEK_SET) < 0)
      return fail(errno, "ctf_arc_write(): cannot determine file position while writing to archive");
    // Offsets are relative to the first member, so it gets 0, and one starting at 200 after a
    // header of 88 gets 112.
    index[i].member_offset = static_cast<uint64_t>(p) - headersz;
  }

  name_sort_arg sa = {nametbl};
  // Only the index is sorted; names and members stay in the caller's order, and each entry carries
  // its two offsets along. Without this, find_entry could not search the archive.
  ctf_sort_with_arg(index, count, sizeof(ctf_arc_index_entry), compare_index, &sa);
  for (uint64_t i = 0; i < count; ++i) {
    put_le64(head + CTFA_HEADER_SIZE + i * 16, index[i].name_offset);
    put_le64(head + CTFA_HEADER_SIZE + i * 16 + 8, index[i].member_offset);
  }

  int64_t names_at = host_seek(fd, 0, SEEK_CUR);
  if (names_at < 0) return fail(errno, "ctf_arc_write(): cannot get current file position in archive");
  // The name table's place is known only now, after the last member and its padding, so this
  // header word is filled in last.
  put_le64(head + 24, static_cast<uint64_t>(names_at));
  if (!write_all(fd, nametbl, namesz))
    return fail(errno, "ctf_arc_write(): cannot write name table to archive");
  // From here on the fail helper must not be used, as it would free both tables again.
  free(nametbl);
  free(index);

  // The descriptor is all this writer knows of the file.
  const std::string where = "file descriptor " + std::to_string(fd);
  // Syncing before the unmap lets an error in writing back the header and index be reported to the
  // caller.
  if (host_sync_mapping(head, headersz) < 0) {
    const int e = errno;
    host_unmap(head, headersz);
    ctf_report(first, 0, e, "arc_mmap_writeout(): cannot sync after writing to %s: %s", where.c_str(),
               strerror(e));
    return e;
  }
  if (host_unmap(head, headersz) < 0) {
    const int e = errno;
    ctf_report(first, 0, e, "arc_mmap_munmap(): cannot unmap after writing to %s: %s", where.c_str(),
               strerror(e));
    return e;
  }
  return 0;
}

int ctf_arc_write(const char* path, ctf_dict** dicts, uint64_t count, const char** names,
                  uint64_t threshold) {
  int fd = host_open_create(path, 0666);
  if (fd < 0) {
    int e = errno;
    ctf_report(count > 0 ? dicts[0] : nullptr, 0, e, "ctf_arc_write(): cannot create %s", path);
    return e;
  }
  int err = ctf_arc_store_fd(fd, dicts, count, names, threshold);
  if (err != 0) {
    host_close(fd);
    return err;
  }
  // Some write errors show up only on close, so a failed close removes the file. This path returns
  // -1, while earlier failures return a positive code.
  if (host_close(fd) < 0) {
    ctf_report(count > 0 ? dicts[0] : nullptr, 0, errno,
               "ctf_arc_write(): cannot close after writing to archive");
    host_unlink(path);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Lookups across the members of an archive.

namespace {

// Cached "no member types this symbol".
ctf_dict* const kNoMember = reinterpret_cast<ctf_dict*>(static_cast<uintptr_t>(1));

// Shared by both symbol lookups: a null NAME selects lookup by SYMIDX. An archive is searched
// member by member, and the answer is cached per index or per name, including the answer that no
// member has a type.
ctf_dict* arc_symbol_dict(ctf_arc_handle* arc, uint64_t symidx, const char* name, ctf_id_t* typep,
                          int* errp) {
  auto ask = [&](ctf_dict* fp) -> ctf_id_t {
    return name != nullptr ? ctf_symbol_type_by_name(fp, name) : ctf_symbol_type_by_index(fp, symidx);
  };
  if (typep != nullptr) *typep = CTF_ERR;
  if (!arc->holds_archive) {
    ctf_id_t t = ask(arc->single_dict);
    if (t == CTF_ERR) return ctf_set_open_errno(errp, ctf_last_error(arc->single_dict));
    ctf_dict_ref(arc->single_dict);
    if (typep != nullptr) *typep = t;
    return arc->single_dict;
  }
  const ctf_section& sym = arc->symtab_sect;
  // An archive needs its symbol table even for a lookup by name, because the table's size decides
  // how long the index cache is.
  if (sym.cts_name == nullptr || sym.cts_data == nullptr || sym.cts_size == 0 || sym.cts_entsize == 0)
    return ctf_set_open_errno(errp, ECTF_NOSYMTAB);
  // Bounds SYMIDX and sizes the cache: 240 bytes of 24-byte entries give 10 symbols, so indexes 0
  // to 9 are accepted.
  const uint64_t nsyms = sym.cts_size / sym.cts_entsize;
  if (name == nullptr && symidx >= nsyms) return ctf_set_open_errno(errp, EINVAL);
  if (arc->symbol_index_cache == nullptr) {
    arc->symbol_index_cache = static_cast<ctf_dict**>(calloc(nsyms != 0 ? nsyms : 1, sizeof(ctf_dict*)));
    if (arc->symbol_index_cache == nullptr) return ctf_set_open_errno(errp, ENOMEM);
  }
  if (arc->symbol_name_cache == nullptr) {
    // Values get no destructor because they are borrowed pointers or the kNoMember marker, which
    // must never be closed or followed.
    arc->symbol_name_cache = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free, nullptr);
    if (arc->symbol_name_cache == nullptr) return ctf_set_open_errno(errp, ENOMEM);
  }
  ctf_dict* cached = name != nullptr
                         ? static_cast<ctf_dict*>(ctf_dynhash_get(arc->symbol_name_cache, name))
                         : arc->symbol_index_cache[symidx];
  if (cached == kNoMember) return ctf_set_open_errno(errp, ECTF_NOTYPEDAT);
  if (cached != nullptr) {
    // The cache remembers the dictionary but not the type, so the type is asked for again.
    ctf_id_t t = ask(cached);
    if (t != CTF_ERR) {
      ctf_dict_ref(cached);
      if (typep != nullptr) *typep = t;
      return cached;
    }
  }
  auto remember = [&](ctf_dict* fp) {
    if (name == nullptr) {
      arc->symbol_index_cache[symidx] = fp;
      return;
    }
    char* copy = strdup(name);
    // Caching by name is only a shortcut: if the copy or the insertion fails, the lookup still
    // succeeds and the next one searches again.
    if (copy != nullptr && ctf_dynhash_put(arc->symbol_name_cache, copy, fp) < 0) free(copy);
  };
  if (cached != nullptr) {
    remember(kNoMember);
    return ctf_set_open_errno(errp, ECTF_NOTYPEDAT);
  }
  ctf_iter* it = nullptr;
  int err = 0;
  ctf_dict* fp;
  while ((fp = ctf_arc_next_member(arc, &it, nullptr, 0, &err)) != nullptr) {
    ctf_id_t t = ask(fp);
    if (t != CTF_ERR) {
      ctf_iter_free(it);
      // The pointer is stored without a reference of its own; the member cache, through which the
      // walk opened it, keeps it alive. The walk's reference passes to the caller.
      remember(fp);
      if (typep != nullptr) *typep = t;
      return fp;
    }
    // The error is read before the close, which may free the dictionary. ECTF_NOTYPEDAT just means
    // trying the next member, while another error ends the search without being cached.
    const int e = ctf_last_error(fp);
    ctf_dict_close(fp);
    if (e != ECTF_NOTYPEDAT) {
      ctf_iter_free(it);
      return ctf_set_open_errno(errp, e);
    }
  }
  if (err == ECTF_NEXT_END) {
    // Only a walk that reached the end shows that no member types the symbol, so the negative
    // answer is stored here and not after a failed open.
    remember(kNoMember);
    return ctf_set_open_errno(errp, ECTF_NOTYPEDAT);
  }
  return ctf_set_open_errno(errp, err);
}

}  // namespace

ctf_dict* ctf_arc_symbol_dict_by_index(ctf_arc_handle* arc, uint64_t symidx, ctf_id_t* typep, int* errp) {
  return arc_symbol_dict(arc, symidx, nullptr, typep, errp);
}

// NAME must not be null, since the shared lookup would then take the call as one for symbol index
// 0.
ctf_dict* ctf_arc_symbol_dict_by_name(ctf_arc_handle* arc, const char* name, ctf_id_t* typep, int* errp) {
  return arc_symbol_dict(arc, 0, name, typep, errp);
}

// Nests two walks in one iterator, members outside and matching enums inside, and returns one
// match per call. When a walk ends or fails in a member, the iterator is freed and *ITP reset; a
// mismatched iterator is left untouched.
ctf_id_t ctf_arc_next_enumerator(ctf_arc_handle* arc, const char* name, ctf_iter** itp, int64_t* value,
                                 ctf_dict** dictp, int* errp) {
  ctf_iter* it = *itp;
  if (it == nullptr) {
    it = ctf_iter_new();
    if (it == nullptr) {
      if (errp != nullptr) *errp = ENOMEM;
      return CTF_ERR;
    }
    it->ctn_step_fn = reinterpret_cast<const void*>(&ctf_arc_next_enumerator);
    it->ctn_owner = arc;
    *itp = it;
  }
  auto fail = [&](int code) -> ctf_id_t {
    if (errp != nullptr) *errp = code;
    return CTF_ERR;
  };
  if (it->ctn_step_fn != reinterpret_cast<const void*>(&ctf_arc_next_enumerator))
    return fail(ECTF_NEXT_WRONGFUN);
  if (it->ctn_owner != arc) return fail(ECTF_NEXT_WRONGFP);
  // ctn_cursor: the member being searched (one reference held);
  // ctn_next: the member walk; ctn_inner: the search in the member.
  for (;;) {
    ctf_dict* fp = static_cast<ctf_dict*>(it->ctn_cursor);
    if (fp == nullptr) {
      int err = 0;
      fp = ctf_arc_next_member(arc, &it->ctn_next, nullptr, 0, &err);
      if (fp == nullptr) {
        ctf_iter_free(it);
        *itp = nullptr;
        return fail(err);
      }
      // The reference from the member walk is kept across calls, so the search can resume in the
      // same member.
      it->ctn_cursor = fp;
    }
    ctf_id_t t = ctf_enum_constant_step(fp, name, &it->ctn_inner, value);
    if (t != CTF_ERR) {
      // The caller closes this extra reference, while the one in ctn_cursor stays for the next
      // call.
      ctf_dict_ref(fp);
      if (dictp != nullptr) *dictp = fp;
      return t;
    }
    const int e = ctf_last_error(fp);
    ctf_dict_close(fp);
    // Clearing the cursor makes the next turn of the loop fetch another member. ECTF_NEXT_END here
    // means only that this member has no more matches, so the search goes on.
    it->ctn_cursor = nullptr;
    if (e != ECTF_NEXT_END) {
      ctf_iter_free(it);
      *itp = nullptr;
      return fail(e);
    }
  }
}
