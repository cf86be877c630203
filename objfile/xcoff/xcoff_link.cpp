// The XCOFF link table and the adding of XCOFF inputs to a link: objects are
// cut into csects (each csect of the symbol table becomes a section of its
// own, with its share of the file section's relocations), shared objects
// contribute the symbols their ".loader" section exports and an import-file
// record.  In a link whose output has another format the object's symbols
// enter that link's own table through the generic rule.
#include <cstdlib>
#include <cstring>

#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"
#include "support/probe_table.h"

// ---------------------------------------------------------------------------
// The table.

namespace {

// Brings inputs into a link one at a time. xcoff_link_add_input hands an object to the symbol
// reader and tries archive members with xcoff_archive_member_wanted, which calls the same reader
// for a member it takes. The reader walks the raw symbols once, makes sections of csects, lets
// them claim runs of their file section's relocations and enters external names, then empties the
// file sections in a second pass. Its results stay in the input's per-symbol arrays and in the
// xcoff_link_table, which must exist before inputs of an XCOFF link are added.
void init_link_entry(xcoff_link_hash_entry* h) {
  h->output_index = -1;
  h->toc_section = nullptr;
  h->toc_offset = -1;
  h->toc_symbol_index = -1;
  h->descriptor = nullptr;
  h->loader_symbol = nullptr;
  h->loader_index = -1;
  h->flags = 0;
  h->visibility = 0;
  h->storage_class = XMC_UA;
}

void init_stub_entry(xcoff_stub_entry* e) {
  e->stub_type = xcoff_stub_none;
  e->stub_csect = nullptr;
  e->stub_offset = 0;
  e->target_section = nullptr;
  e->target = nullptr;
}

}  // namespace

// Index fields start at -1 because 0 is a valid index. Storage class XMC_UA stands for not known
// yet, and the symbol reader lets a mere reference replace it.
kam_hash_entry* xcoff_link_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                     const char* name) {
  return kam_hash_chain_construct<xcoff_link_hash_entry, _kam_link_entry_make, init_link_entry>(
      entry, table, name);
}

kam_hash_entry* xcoff_stub_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                     const char* name) {
  return kam_hash_chain_construct<xcoff_stub_entry, kam_hash_entry_construct, init_stub_entry>(
      entry, table, name);
}

// The key is the address of the archive's handle, so the same file opened twice has two records.
// The low four bits are dropped because aligned allocations hardly vary there.
uint32_t xcoff_archive_info_hash(const void* element) {
  const auto* a = static_cast<const xcoff_archive_info*>(element);
  const auto v = reinterpret_cast<uintptr_t>(a->archive);
  return static_cast<uint32_t>((v >> 4) ^ (v >> 32));
}

int xcoff_archive_info_equal(const void* stored, const void* probe) {
  return static_cast<const xcoff_archive_info*>(stored)->archive ==
         static_cast<const xcoff_archive_info*>(probe)->archive;
}

// Returns the embedded generic table, or NULL with the partial work undone. Before the prepare
// step succeeds the memory is released with free; afterwards the generic discard does it.
kam_link_symbol_table* xcoff_link_table_create(kam* output) {
  auto* t = static_cast<xcoff_link_table*>(kam_heap_alloc_zeroed(sizeof(xcoff_link_table)));
  if (t == nullptr) return nullptr;
  if (!_kam_link_table_prepare(&t->root, output, xcoff_link_entry_new,
                               sizeof(xcoff_link_hash_entry))) {
    free(t);
    return nullptr;
  }
  const bool wide = xcoff_ops_of(output)->coff.debug_prefix_size == 4;
  // The chain stops at the first failure, and the zeroed allocation leaves the later fields NULL,
  // so the cleanup can tell which parts exist.
  if (!kam_hash_table_setup(&t->stub_table, xcoff_stub_entry_new, sizeof(xcoff_stub_entry)) ||
      (t->debug_strings = _kam_strtab_create_prefixed(wide)) == nullptr ||
      (t->archive_info = probe_table_create_quiet(37, xcoff_archive_info_hash,
                                                  xcoff_archive_info_equal, nullptr)) ==
          nullptr) {
    if (t->debug_strings != nullptr) _kam_strtab_dispose(t->debug_strings);
    if (t->stub_table.memory != nullptr) kam_hash_table_dispose(&t->stub_table);
    _kam_link_table_discard(output);
    return nullptr;
  }
  // xcoff_link_table_of trusts this mark before it casts, so it is set once the XCOFF parts are in
  // place.
  t->root.kind = XCOFF_LINK_TABLE_KIND;
  t->root.release = xcoff_link_table_free;
  xcoff_object_data* d = xcoff_data(output);
  if (d != nullptr) d->full_aouthdr = 1;
  return &t->root;
}

// Releases the XCOFF parts while t is still valid; the generic discard comes last, and t must not
// be used after it.
void xcoff_link_table_free(kam* output) {
  auto* t = static_cast<xcoff_link_table*>(output->link_data);
  if (t == nullptr) return;
  if (t->archive_info != nullptr) probe_table_destroy(t->archive_info);
  if (t->debug_strings != nullptr) _kam_strtab_dispose(t->debug_strings);
  kam_hash_table_dispose(&t->stub_table);
  free(t->loader_info.strings);
  t->loader_info.strings = nullptr;
  _kam_link_table_discard(output);
}

// NULL means that the link's table is of another kind. Callers use that as the test for an XCOFF
// link, and the cast relies on the generic table lying at the start of the XCOFF one.
xcoff_link_table* xcoff_link_table_of(kam_link_info* info) {
  if (info == nullptr || info->hash == nullptr || info->hash->kind != XCOFF_LINK_TABLE_KIND)
    return nullptr;
  return reinterpret_cast<xcoff_link_table*>(info->hash);
}

// Finds the record of an archive or makes an empty one. The record is allocated from the output,
// so it does not depend on the life of the archive's handle.
xcoff_archive_info* xcoff_archive_info_for(kam_link_info* info, kam* archive) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  // Hash and comparison read just the archive field, so the rest of the probe may stay zero.
  xcoff_archive_info probe{};
  probe.archive = archive;
  void** slot = probe_table_locate(t->archive_info, &probe, PROBE_MAY_ADD);
  if (slot == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  if (*slot == nullptr) {
    auto* a = static_cast<xcoff_archive_info*>(
        kam_obj_alloc_zeroed(info->output, sizeof(xcoff_archive_info)));
    if (a == nullptr) return nullptr;
    a->archive = archive;
    *slot = a;
  }
  return static_cast<xcoff_archive_info*>(*slot);
}

// "/usr/lib/libc.a" gives "/usr/lib" and "libc.a", "/unix" gives "/" and "unix", and "libc.a"
// gives an empty directory. The base points into path, as does nothing else, so path has to
// outlive the result.
bool xcoff_split_import_path(kam* abfd, const char* path, const char** dir, const char** base) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    *dir = "";
    *base = path;
  } else if (slash == path) {
    *dir = "/";
    *base = slash + 1;
  } else {
    const uint64_t len = static_cast<uint64_t>(slash - path);
    auto* copy = static_cast<char*>(kam_obj_alloc(abfd, len + 1));
    if (copy == nullptr) return false;
    memcpy(copy, path, len);
    copy[len] = 0;
    *dir = copy;
    *base = slash + 1;
  }
  return true;
}

// Once a common symbol has been given space it counts as defined by a regular object, which the
// generic code cannot record in the XCOFF flags.
bool xcoff_link_define_common(kam* output, kam_link_info* info, kam_link_hash_entry* h) {
  if (!_kam_generic_allocate_common_symbol(output, info, h)) return false;
  if (xcoff_link_table_of(info) != nullptr)
    reinterpret_cast<xcoff_link_hash_entry*>(h)->flags |= xlh_defined;
  return true;
}

// For a csect whose enclosing section still has its relocations in memory the answer is a part of
// that array; otherwise they are loaded from the file. Without copy the result may be borrowed
// memory and must not be freed; with copy, internal_relocs needs room for reloc_count entries.
internal_reloc* xcoff_read_internal_relocs(kam* abfd, asection* sec, bool cache,
                                           kam_byte* external_relocs, bool copy,
                                           internal_reloc* internal_relocs) {
  coff_section_record* rec = coff_section_data(sec);
  if (rec != nullptr && rec->relocs == nullptr && rec->extension != nullptr) {
    auto* cs = static_cast<xcoff_csect_record*>(rec->extension);
    asection* enc = cs->enclosing;
    coff_section_record* erec = enc != nullptr ? coff_section_data(enc) : nullptr;
    if (erec != nullptr && erec->relocs != nullptr) {
      const uint64_t size = coff_ops_of(abfd)->reloc_size;
      // The distance between the two file positions gives the index: 30 bytes on with 10-byte
      // entries is entry 3.
      const uint64_t first =
          static_cast<uint64_t>(rec->rel_filepos - erec->rel_filepos) / size;
      const uint64_t cached = erec->cached_reloc_count;
      // Subtracting from cached, after first is known not to exceed it, keeps the test free of
      // overflow.
      if (first > cached || sec->reloc_count > cached - first) {
        kam_set_error(KAM_E_BAD_VALUE);
        return nullptr;
      }
      internal_reloc* slice = erec->relocs + first;
      if (!copy) return slice;
      memcpy(internal_relocs, slice, sec->reloc_count * sizeof(internal_reloc));
      return internal_relocs;
    }
  }
  return coff_load_section_relocs(abfd, sec, cache, external_relocs, copy, internal_relocs);
}

// Binary search for the first relocation at or after the address, or count if there is none; the
// array must be sorted by r_vaddr. With addresses 0, 4, 4, 8 a search for 4 gives 1 and for 9
// gives 4. A count of 0 returns before relocs is touched.
uint64_t xcoff_find_reloc(const internal_reloc* relocs, uint64_t count, kam_vma address) {
  uint64_t lo = 0, hi = count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (relocs[mid].r_vaddr < address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// ---------------------------------------------------------------------------
// Adding inputs.

namespace {

// True when the output of the link is written with ABFD's own vector.
bool xcoff_output_of(kam* abfd, kam_link_info* info) {
  // The casts to xcoff_link_hash_entry depend on both tests: the same vector, and a table made by
  // xcoff_link_table_create.
  return info->output != nullptr && info->output->target == abfd->target &&
         xcoff_link_table_of(info) != nullptr;
}

xcoff_link_hash_entry* xentry(kam_link_hash_entry* h) {
  return reinterpret_cast<xcoff_link_hash_entry*>(h);
}

// Whether the loader symbol (weak or not) defines the entry H.
bool loader_symbol_defines(const xcoff_link_hash_entry* h, bool weak) {
  const unsigned type = h->root.type;
  if (type == link_sym_fresh) return true;
  // A strong export replaces a weak one that came from an earlier shared object, but not a
  // definition in a regular object.
  if (!weak && (h->flags & xlh_defined_shared) && !(h->flags & xlh_defined) &&
      (type == link_sym_weak_defined || type == link_sym_weak_undefined))
    return true;
  // An open reference is satisfied too, unless its recorded visibility is one of the two values
  // that bar a shared object from supplying it.
  return !(h->flags & xlh_defined_shared) &&
         (type == link_sym_undefined || type == link_sym_weak_undefined) &&
         h->visibility != 0x1000 && h->visibility != 0x2000;
}

// The name of a loader symbol: a NUL-terminated copy of an inline name, or
// the string in the loader string table (checked to lie inside it).
const char* loader_symbol_name(kam* abfd, const xcoff_loader_symbol* ls,
                               const xcoff_loader_header* hdr, const kam_byte* contents,
                               char* buf) {
  // An inline name may use its full 8 bytes with no NUL, hence the copy into a buffer that must
  // hold 9.
  if (ls->n.l.zeroes != 0) {
    memcpy(buf, ls->n.name, 8);
    buf[8] = 0;
    return buf;
  }
  const uint64_t off = ls->n.l.offset;
  if (off >= hdr->string_table_length) {
    _kam_report_error("%pB: loader symbol name offset %lu out of range", abfd,
                      static_cast<unsigned long>(off));
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  const char* s = reinterpret_cast<const char*>(contents + hdr->string_table_offset + off);
  // An offset inside the table is not enough; the string has to end there too, or later string
  // calls would run past the contents.
  if (memchr(s, 0, hdr->string_table_length - off) == nullptr) {
    _kam_report_error("%pB: loader symbol name offset %lu out of range", abfd,
                      static_cast<unsigned long>(off));
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  return s;
}

// Changes the entry without touching the list of undefined symbols.
bool set_undefined_quietly(kam_link_hash_entry* h, kam* owner, bool weak) {
  h->type = weak ? link_sym_weak_undefined : link_sym_undefined;
  h->undef_owner = owner;
  return true;
}

// Appends a record to the table's import list and stores its number in the input. A shared object
// that stands alone or in a thin archive is named by its own path, a member of an ordinary archive
// by the archive's path plus the member name.
bool add_import_file(kam* abfd, kam_link_info* info) {
  xcoff_link_table* t = xcoff_link_table_of(info);
  auto* rec = static_cast<xcoff_import_file*>(
      kam_obj_alloc_zeroed(info->output, sizeof(xcoff_import_file)));
  if (rec == nullptr) return false;
  kam* archive = abfd->archive;
  if (archive == nullptr || archive->thin_archive) {
    if (!xcoff_split_import_path(info->output, abfd->filename, &rec->path, &rec->file))
      return false;
    rec->member = "";
  } else {
    xcoff_archive_info* ai = xcoff_archive_info_for(info, archive);
    if (ai == nullptr) return false;
    // The archive's path is split once; later members of the same archive share the two strings.
    if (ai->import_file == nullptr &&
        !xcoff_split_import_path(info->output, archive->filename, &ai->import_path,
                                 &ai->import_file))
      return false;
    rec->path = ai->import_path;
    rec->file = ai->import_file;
    rec->member = abfd->filename;
  }
  // The number is the position in the list counted from 1, so with two records present the new one
  // gets 3. Appending at the end keeps numbers already given out valid.
  uint32_t n = 1;
  xcoff_import_file** pp = &t->imports;
  while (*pp != nullptr) {
    pp = &(*pp)->next;
    n++;
  }
  *pp = rec;
  xcoff_data(abfd)->import_file_id = n;
  return true;
}

// The exported symbols of a shared object enter the table.
bool read_shared_object(kam* abfd, kam_link_info* info) {
  xcoff_loader_header hdr{};
  kam_byte* contents = xcoff_loader_contents(abfd, &hdr, nullptr);
  if (contents == nullptr) {
    if (kam_current_error() == KAM_E_NO_SYMBOLS) {
      _kam_report_error("%pB: dynamic object with no .loader section", abfd);
      kam_set_error(KAM_E_NO_SYMBOLS);
    }
    return false;
  }
  // None of the shared object's sections takes part in the link.
  abfd->sections = nullptr;
  abfd->section_last = nullptr;
  abfd->section_count = 0;
  abfd->section_list_changes++;

  const xcoff_format_ops* ops = xcoff_ops_of(abfd);
  kam_link_symbol_table* table = info->hash;
  const uint64_t symoff = ops->loader_symbols_offset(abfd, &hdr);
  bool ok = true;
  for (uint64_t i = 0; ok && i < hdr.symbol_count; i++) {
    xcoff_loader_symbol ls{};
    ops->read_loader_symbol(abfd, contents + symoff + i * ops->loader_symbol_size, &ls);
    if (!(ls.type & loader_sym_export)) continue;
    char buf[9];
    const char* name = loader_symbol_name(abfd, &ls, &hdr, contents, buf);
    if (name == nullptr) {
      ok = false;
      break;
    }
    xcoff_link_hash_entry* h = xentry(kam_link_symbol_find(table, name, true, true, false));
    if (h == nullptr) {
      ok = false;
      break;
    }
    const bool weak = (ls.type & loader_sym_weak) != 0;
    // The entry already has a better definition, so neither it nor its code symbol is changed by
    // this export.
    if (!loader_symbol_defines(h, weak)) continue;
    h->flags |= xlh_defined_shared;
    // An XMC_XO export has a fixed address and is defined in the absolute section. The others stay
    // undefined with this object as owner, as their address is not known in this link.
    if (ls.smclas == XMC_XO) {
      h->root.type = weak ? link_sym_weak_defined : link_sym_defined;
      h->root.def_section = kam_abs_section();
      h->root.def_value = ls.value;
    } else {
      set_undefined_quietly(&h->root, abfd, weak);
    }
    // An exported descriptor "foo" implies a code symbol ".foo". The two entries are linked both
    // ways, so either one leads to the other.
    if (ls.smclas == XMC_DS || (ls.smclas == XMC_XO && name[0] != '.')) {
      h->flags |= xlh_descriptor;
      // The code symbol of the descriptor.
      if (h->descriptor == nullptr) {
        const size_t len = strlen(name);
        auto* dotted = static_cast<char*>(kam_heap_alloc(len + 2));
        if (dotted == nullptr) {
          ok = false;
          break;
        }
        dotted[0] = '.';
        memcpy(dotted + 1, name, len + 1);
        xcoff_link_hash_entry* code =
            xentry(kam_link_symbol_find(table, dotted, true, true, false));
        free(dotted);
        if (code == nullptr) {
          ok = false;
          break;
        }
        h->descriptor = code;
        code->descriptor = h;
      }
      xcoff_link_hash_entry* code = h->descriptor;
      // The code symbol is tested separately, because a regular object may already define ".foo"
      // even where "foo" comes from here.
      if (loader_symbol_defines(code, weak)) {
        code->root.type = h->root.type;
        code->flags |= xlh_defined_shared;
        if (ls.smclas == XMC_XO) {
          code->storage_class = XMC_XO;
          code->root.def_section = kam_abs_section();
          code->root.def_value = ls.value;
        } else {
          code->storage_class = XMC_PR;
          code->root.undef_owner = abfd;
        }
      }
    }
  }
  // Reached on failure as well, since the loop leaves by break. Names may point into these
  // contents, so they are released after the last use.
  xcoff_loader_contents_release(abfd);
  if (!ok) return false;
  return add_import_file(abfd, info);
}

// The linker's own sections, made in the first XCOFF input of an XCOFF link.
bool make_linker_sections(kam* abfd, kam_link_info* info) {
  // linkage_section doubles as the mark that the sections exist, so later inputs return at once;
  // so does a link whose table is of another kind.
  xcoff_link_table* t = xcoff_link_table_of(info);
  if (t == nullptr || t->linkage_section != nullptr) return true;
  const flagword kept = KAM_SEC_HAS_CONTENTS | KAM_SEC_IN_MEMORY;
  const flagword loaded = KAM_SEC_ALLOC | KAM_SEC_LOAD | kept;
  // A relocatable link gets no .loader section, so t->loader_section stays NULL there.
  if (!kam_link_relocatable(info)) {
    t->loader_section = kam_create_section_with_flags(abfd, ".loader", kept);
    if (t->loader_section == nullptr) return false;
  }
  t->linkage_section = kam_create_section_with_flags(abfd, ".gl", loaded);
  t->toc_section = kam_create_section_with_flags(abfd, ".tc", loaded);
  t->descriptor_section = kam_create_section_with_flags(abfd, ".ds", loaded);
  if (t->linkage_section == nullptr || t->toc_section == nullptr ||
      t->descriptor_section == nullptr)
    return false;
  // The power 2 stands for an alignment of 4 bytes.
  t->linkage_section->alignment_power = 2;
  t->toc_section->alignment_power = 2;
  t->descriptor_section->alignment_power = 2;
  if (info->strip != kam_strip_all) {
    t->debug_section = kam_create_section_with_flags(abfd, ".debug", kept);
    if (t->debug_section == nullptr) return false;
  }
  return true;
}

// Relocations and the csect each belongs to, per file section.
struct section_relocs {
  // Borrowed from the section's cache and not freed with the record; csects and lines are owned
  // here and freed at the end of the reader. csects runs parallel to relocs, with NULL for a
  // relocation not yet claimed.
  internal_reloc* relocs;
  asection** csects;
  uint64_t count;
  kam_byte* lines;  // the section's raw line-number entries
  uint64_t line_count;
};

// The position of a name is also its index in the table's special_sections, so the order matters.
const char* const special_names[6] = {"_text", "_etext", "_data", "_edata", "_end", "end"};

}  // namespace

// Fills symbol_hashes, csects and lineno_counts, indexed by raw symbol number, and splits the file
// sections into csects. Once recs is allocated, errors go through fail and the loops end, so that
// the cleanup at the bottom runs on success and failure alike.
bool xcoff_link_read_object_symbols(kam* abfd, kam_link_info* info) {
  xcoff_object_data* d = xcoff_data(abfd);
  const bool keep_before = d->keep_syms;
  const bool xcoff_out = xcoff_output_of(abfd, info);

  if (abfd->file_flags & KAM_FILE_DYNAMIC) {
    if (!xcoff_out) {
      _kam_report_error("%pB: XCOFF shared object when not producing XCOFF output", abfd);
      kam_set_error(KAM_E_BAD_OPERATION);
      return false;
    }
    // Marks the input as read, so xcoff_archive_member_wanted passes over a member that comes up a
    // second time.
    d->link_symbols_read = true;
    // The order matters: read_shared_object empties the section list, and linker sections made
    // before it would be lost from this input.
    return read_shared_object(abfd, info) && make_linker_sections(abfd, info);
  }
  if (xcoff_out && !make_linker_sections(abfd, info)) return false;
  d->link_symbols_read = true;

  const xcoff_format_ops* xops = xcoff_ops_of(abfd);
  const coff_format_ops* ops = &xops->coff;
  const bool is64 = xcoff_is64(abfd);
  const uint64_t nsyms = d->raw_syment_count;
  if (nsyms == 0) return true;
  if (!coff_load_raw_symbols(abfd)) return false;
  const kam_byte* ext = d->external_syms;
  const uint64_t symesz = ops->syment_size;
  // Symbol and auxiliary entries are addressed by one index times symesz, which works only if both
  // have the same size.
  KAM_ASSERT(symesz == ops->auxent_size);

  d->symbol_hashes = static_cast<xcoff_link_hash_entry**>(
      kam_obj_alloc_zeroed(abfd, nsyms * sizeof(xcoff_link_hash_entry*)));
  d->csects = static_cast<asection**>(kam_obj_alloc_zeroed(abfd, nsyms * sizeof(asection*)));
  d->lineno_counts =
      static_cast<uint32_t*>(kam_obj_alloc_zeroed(abfd, nsyms * sizeof(uint32_t)));
  if (d->symbol_hashes == nullptr || d->csects == nullptr || d->lineno_counts == nullptr)
    return false;

  // Per section number: its relocations and their csects.
  uint64_t max_index = 0;
  for (asection* s = abfd->sections; s != nullptr; s = s->next)
    if (s->target_index > 0 && static_cast<uint64_t>(s->target_index) > max_index)
      max_index = static_cast<uint64_t>(s->target_index);
  // One record per section number, with index 0 left unused, so target_index can serve directly as
  // the index.
  auto* recs = static_cast<section_relocs*>(
      kam_heap_alloc_zeroed((max_index + 1) * sizeof(section_relocs)));
  if (recs == nullptr) return false;
  bool ok = true;
  // KAM_E_OK stands for an error that the failing call has already set; passing it leaves that
  // error in place.
  auto fail = [&](kam_error_type code) {
    if (code != KAM_E_OK) kam_set_error(code);
    ok = false;
  };

  asection* last_file_section = nullptr;
  for (asection* s = abfd->sections; s != nullptr && ok; s = s->next) {
    last_file_section = s;
    if (s->reloc_count == 0 || s->target_index <= 0) continue;
    section_relocs& r = recs[s->target_index];
    // Cached and not copied: the later claims by csects refer to this array by position, and
    // xcoff_read_internal_relocs can hand out parts of it.
    r.relocs = xcoff_read_internal_relocs(abfd, s, true, nullptr, false, nullptr);
    if (r.relocs == nullptr) {
      fail(KAM_E_OK);
      break;
    }
    r.count = s->reloc_count;
    r.csects = static_cast<asection**>(kam_heap_alloc_zeroed(r.count * sizeof(asection*)));
    if (r.csects == nullptr) fail(KAM_E_OK);
  }
  const bool want_lines = info->strip == kam_strip_none || info->strip == kam_strip_some;
  const uint64_t linesz = ops->lineno_size;
  for (asection* s = abfd->sections; s != nullptr && ok && want_lines; s = s->next) {
    coff_section_record* rec = coff_section_data(s);
    if (s->target_index <= 0 || rec == nullptr || rec->lineno_count == 0) continue;
    const uint64_t bytes = uint64_t{rec->lineno_count} * linesz;
    const uint64_t readable = kam_readable_size(abfd);
    const uint64_t pos = static_cast<uint64_t>(rec->line_filepos);
    // A readable size of 0 skips the check and leaves the verdict to the read below. Comparing
    // with readable - pos avoids an overflowing sum.
    if (readable != 0 && (pos > readable || bytes > readable - pos)) {
      fail(KAM_E_TRUNCATED);
      break;
    }
    section_relocs& r = recs[s->target_index];
    r.lines = static_cast<kam_byte*>(kam_heap_alloc(bytes));
    if (r.lines == nullptr || kam_set_position(abfd, rec->line_filepos, SEEK_SET) != 0 ||
        kam_read_bytes(r.lines, bytes, abfd) != bytes) {
      // A short read may leave no error behind, so one is set for the caller.
      if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_TRUNCATED);
      fail(KAM_E_OK);
      break;
    }
    r.line_count = rec->lineno_count;
  }

  // ext points into the raw symbols during the whole walk, so they are marked to be kept; the
  // earlier setting returns at the end.
  d->keep_syms = true;
  kam_link_symbol_table* table = info->hash;
  xcoff_link_table* xt = xcoff_link_table_of(info);
  asection* csect = nullptr;
  asection* first_csect = nullptr;
  char namebuf[9];

  for (uint64_t i = 0; ok && i < nsyms;) {
    internal_syment sym{};
    ops->read_syment(abfd, ext + i * symesz, &sym);
    const uint64_t numaux = sym.numaux;
    // The symbol and its auxiliary entries must both fit: with 10 entries, symbol 8 may have one
    // auxiliary entry but not two.
    if (numaux >= nsyms - i) {
      _kam_report_error("%pB: symbol %lu has auxiliary entries beyond the symbol table", abfd,
                        static_cast<unsigned long>(i));
      fail(KAM_E_BAD_VALUE);
      break;
    }
    const uint64_t next = i + 1 + numaux;
    const uint8_t sclass = sym.sclass;
    // Other classes enter no table. They belong to the csect in progress; a C_FILE or C_DWARF
    // symbol ends it, and before the first csect the section number decides.
    if (sclass != C_EXT && sclass != C_HIDEXT && sclass != C_WEAKEXT) {
      if (sclass == C_FILE || sclass == C_DWARF) {
        d->csects[i] = coff_section_by_index(abfd, sym.scnum);
        csect = nullptr;
      } else if (csect != nullptr) {
        d->csects[i] = csect;
      } else if (first_csect == nullptr) {
        d->csects[i] = coff_section_by_index(abfd, sym.scnum);
      }
      i = next;
      continue;
    }

    const char* name = coff_syment_name(abfd, &sym, namebuf);
    if (name == nullptr) {
      fail(KAM_E_OK);
      break;
    }
    // The csect description is read from the last auxiliary entry below, so an external symbol
    // without one cannot be placed.
    if (numaux == 0) {
      _kam_report_error("%pB: class %d symbol `%s' has no aux entries", abfd,
                        static_cast<int>(sclass), name);
      fail(KAM_E_BAD_VALUE);
      break;
    }
    // A function's line numbers: counted from its opening entry.
    if (want_lines && numaux > 1 && csect != nullptr &&
        (sym.type & d->local_n_tmask) == (2u << d->local_n_btshft)) {
      coff_aux_entry faux{};
      ops->read_auxent(abfd, ext + (i + 1) * symesz, &faux, sym.type, sclass, 0,
                       static_cast<int>(numaux));
      const uint64_t lnnoptr = faux.fcn.lnnoptr;
      if (lnnoptr != 0) {
        // csect is still the one in progress before this symbol, which is the container for a
        // function label.
        auto* cs = static_cast<xcoff_csect_record*>(coff_section_data(csect)->extension);
        asection* enc = cs != nullptr ? cs->enclosing : nullptr;
        if (enc == nullptr) {
          _kam_report_error("%pB: `%s' has line numbers but no enclosing section", abfd, name);
          fail(KAM_E_BAD_VALUE);
          break;
        }
        coff_section_record* erec = coff_section_data(enc);
        const section_relocs* lr =
            enc->target_index > 0 && static_cast<uint64_t>(enc->target_index) <= max_index
                ? &recs[enc->target_index]
                : nullptr;
        const uint64_t base = erec != nullptr ? static_cast<uint64_t>(erec->line_filepos) : 0;
        // Turns the file position into an index and accepts it if it falls on an entry of this
        // section: base 600, position 618 and 6-byte entries give entry 3.
        if (lr != nullptr && lr->lines != nullptr && lnnoptr >= base &&
            (lnnoptr - base) % linesz == 0 && (lnnoptr - base) / linesz < lr->line_count) {
          uint64_t k = (lnnoptr - base) / linesz;
          coff_line_entry first{};
          ops->read_lineno(abfd, lr->lines + k * linesz, &first);
          if (first.lnno == 0 && first.addr == i) {
            uint32_t n = 1;
            for (k++; k < lr->line_count; k++, n++) {
              coff_line_entry e{};
              ops->read_lineno(abfd, lr->lines + k * linesz, &e);
              if (e.lnno == 0) break;
            }
            d->lineno_counts[i] = n;
            coff_section_record* crec = coff_section_data(csect);
            // The first function found supplies the csect's line position; later ones leave it
            // alone.
            if (crec->line_filepos == 0) crec->line_filepos = static_cast<file_ptr>(lnnoptr);
          }
        }
      }
    }

    coff_aux_entry aux{};
    ops->read_auxent(abfd, ext + (i + numaux) * symesz, &aux, sym.type, sclass,
                     static_cast<int>(numaux - 1), static_cast<int>(numaux));
    // The low three bits are the csect type and the rest the alignment power: 0x11 is type 1 with
    // 0x11 >> 3 = 2, a 4-byte alignment.
    const unsigned smtyp = aux.csect.smtyp & 7;
    const uint8_t smclas = aux.csect.smclas;
    const uint64_t scnlen = aux.csect.scnlen.index;
    if (smtyp > XTY_CM) {
      _kam_report_error("%pB: symbol `%s' has unrecognized csect type %d", abfd, name,
                        static_cast<int>(smtyp));
      fail(KAM_E_BAD_VALUE);
      break;
    }

    asection* section = nullptr;
    kam_vma value = 0;
    bool set_toc_pending = false;
    xcoff_link_hash_entry* toc_entry = nullptr;
    bool drop_symbol = false;

    switch (smtyp) {
      case XTY_ER:
        // A reference to something outside cannot be hidden, have a section number or have a
        // length.
        if (sclass == C_HIDEXT || sym.scnum != 0 || scnlen != 0) {
          _kam_report_error("%pB: bad XTY_ER symbol `%s': class %d scnum %d scnlen %ld", abfd,
                            name, static_cast<int>(sclass), static_cast<int>(sym.scnum),
                            static_cast<long>(scnlen));
          fail(KAM_E_BAD_VALUE);
          break;
        }
        if (smclas == XMC_XO) {
          section = kam_abs_section();
          value = sym.value;
        } else {
          section = kam_und_section();
          value = 0;
        }
        break;

      case XTY_SD: {
        // Cleared first, so that symbols after a dropped csect do not attach to the one before it.
        csect = nullptr;
        if (smclas == XMC_TC0) {
          if (sclass != C_HIDEXT || scnlen != 0) {
            _kam_report_error("%pB: XMC_TC0 symbol `%s' is class %d scnlen %lu", abfd, name,
                              static_cast<int>(sclass), static_cast<unsigned long>(scnlen));
            fail(KAM_E_BAD_VALUE);
            break;
          }
          // The address of the TOC anchor in this input, which must be hidden and empty.
          d->toc_value = sym.value;
        }
        asection* enclosing = coff_section_by_index(abfd, sym.scnum);
        if (enclosing == nullptr) {
          _kam_report_error("%pB: csect `%s' not in enclosing section", abfd, name);
          fail(KAM_E_BAD_VALUE);
          break;
        }
        // A TOC entry that another input already made for the same
        // external symbol is dropped.
        if (xcoff_out && smclas == XMC_TC && sclass == C_HIDEXT &&
            scnlen == (is64 ? 8u : 4u) && enclosing->owner == abfd &&
            enclosing->target_index > 0) {
          section_relocs& r = recs[enclosing->target_index];
          const uint64_t k = xcoff_find_reloc(r.relocs, r.count, sym.value);
          // A shareable entry is one pointer long and has a full-width relocation at its very
          // start; size byte 31 means 32 bits and 63 means 64.
          if (k < r.count && r.relocs[k].r_vaddr == sym.value &&
              (r.relocs[k].r_type == R_POS || r.relocs[k].r_type == R_TLSML) &&
              r.relocs[k].r_size == (is64 ? 63 : 31)) {
            const uint64_t target = r.relocs[k].r_symndx;
            if (target >= nsyms) {
              _kam_report_error("%pB: reloc %s:%ld refers to symbol index %lu beyond the "
                                "symbol table",
                                abfd, enclosing->name, static_cast<long>(k),
                                static_cast<unsigned long>(target));
              fail(KAM_E_BAD_VALUE);
              break;
            }
            internal_syment rsym{};
            ops->read_syment(abfd, ext + target * symesz, &rsym);
            char rbuf[9];
            const char* rname = nullptr;
            // The relocation's target must be external and have the same name as the TOC entry;
            // otherwise the entry is kept as an ordinary csect.
            if ((rsym.sclass == C_EXT || rsym.sclass == C_WEAKEXT) &&
                (rname = coff_syment_name(abfd, &rsym, rbuf)) != nullptr &&
                strcmp(rname, name) == 0) {
              toc_entry = xentry(kam_link_symbol_find(table, name, true, true, false));
              if (toc_entry == nullptr) {
                fail(KAM_E_OK);
                break;
              }
              d->symbol_hashes[i] = toc_entry;
              if (toc_entry->toc_section != nullptr) {
                // Puts the undefined section in as claimant. The final pass then neither reports
                // the relocation as lying outside a csect nor acts on it.
                r.csects[k] = kam_und_section();
                drop_symbol = true;
                break;
              }
              // The first input to bring this entry keeps it; toc_section is set below, after the
              // csect has been made and checked.
              set_toc_pending = true;
            } else if (r.relocs[k].r_type == R_TLSML && target != i) {
              _kam_report_error("%pB: TOC entry `%s' has a R_TLSMLrelocation not targeting "
                                "itself",
                                abfd, name);
              fail(KAM_E_BAD_VALUE);
              break;
            }
          }
        }
        asection* cs = xops->section_for_storage_class(abfd, &aux, name);
        if (cs == nullptr) {
          fail(KAM_E_OK);
          break;
        }
        // An empty csect at the very end is allowed. For a section from 0x100 to 0x140, address
        // 0x130 with length 0x10 passes and with 0x14 fails; the subtraction cannot wrap after the
        // first two tests.
        if (!kam_is_abs_section(enclosing)) {
          const uint64_t lo = enclosing->vma, hi = enclosing->vma + enclosing->size;
          if (sym.value < lo || sym.value > hi || scnlen > hi - sym.value) {
            _kam_report_error("%pB: csect `%s' not in enclosing section", abfd, name);
            fail(KAM_E_BAD_VALUE);
            break;
          }
        }
        cs->vma = sym.value;
        if (!kam_set_section_lma(cs, sym.value)) {
          fail(KAM_E_OK);
          break;
        }
        cs->filepos = enclosing->filepos + static_cast<file_ptr>(sym.value - enclosing->vma);
        cs->size = scnlen;
        cs->rawsize = scnlen;
        // Assigned and not added, so this must precede the loop below that sets KAM_SEC_RELOC.
        cs->flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;
        cs->alignment_power = aux.csect.smtyp >> 3;
        coff_section_record* crec = coff_section_data(cs);
        auto* xrec = static_cast<xcoff_csect_record*>(
            kam_obj_alloc_zeroed(abfd, sizeof(xcoff_csect_record)));
        if (crec == nullptr || xrec == nullptr) {
          fail(KAM_E_OK);
          break;
        }
        crec->extension = xrec;
        xrec->enclosing = enclosing;
        coff_section_record* erec = coff_section_data(enclosing);
        // Saved here because the final pass resets the file section's own count to 0.
        xrec->lineno_count = erec != nullptr ? erec->lineno_count : 0;
        if (enclosing->owner == abfd && enclosing->target_index > 0 && erec != nullptr) {
          section_relocs& r = recs[enclosing->target_index];
          uint64_t k = xcoff_find_reloc(r.relocs, r.count, cs->vma);
          // This position lets xcoff_read_internal_relocs find the csect's part of the array
          // again, or load it straight from the file.
          crec->rel_filepos = erec->rel_filepos + static_cast<file_ptr>(k * ops->reloc_size);
          // Claims the run inside the csect and stops at one claimed earlier. Relocations at 0xf8,
          // 0x104, 0x11c and 0x120 give a csect at 0x100 of length 0x20 the middle two.
          for (; k < r.count && r.csects[k] == nullptr && r.relocs[k].r_vaddr < cs->vma + scnlen;
               k++) {
            r.csects[k] = cs;
            cs->reloc_count++;
            cs->flags |= KAM_SEC_RELOC;
          }
        }
        xrec->first_symbol = static_cast<int64_t>(i);
        if (first_csect == nullptr) first_csect = cs;
        csect = cs;
        // A plain hidden csect gets no link entry. Thread-local ones do, because
        // xcoff_calc_reloc_tls fails without an entry.
        if (sclass == C_EXT || sclass == C_WEAKEXT ||
            (sclass == C_HIDEXT && (smclas == XMC_TL || smclas == XMC_UL))) {
          section = cs;
          value = 0;
        }
        if (set_toc_pending) toc_entry->toc_section = cs;
        break;
      }

      case XTY_LD: {
        // For a label the length field holds the symbol index of its csect, which must come
        // earlier and be a csect with contents; a common csect is refused.
        if (scnlen >= i || d->csects[scnlen] == nullptr ||
            !(d->csects[scnlen]->flags & KAM_SEC_HAS_CONTENTS) ||
            coff_section_data(d->csects[scnlen]) == nullptr ||
            coff_section_data(d->csects[scnlen])->extension == nullptr) {
          _kam_report_error("%pB: misplaced XTY_LD `%s'", abfd, name);
          fail(KAM_E_BAD_VALUE);
          break;
        }
        section = d->csects[scnlen];
        // Relative to the csect: a label at 0x148 in a csect at 0x140 has the value 8.
        value = sym.value - section->vma;
        break;
      }

      case XTY_CM: {
        const char* secname = smclas == XMC_UL ? ".tbss" : smclas == XMC_TD ? ".td" : ".bss";
        flagword flags = KAM_SEC_ALLOC;
        if (smclas == XMC_UL) flags |= KAM_SEC_THREAD_LOCAL;
        asection* cs = kam_create_section_with_flags(abfd, secname, flags);
        auto* xrec = static_cast<xcoff_csect_record*>(
            kam_obj_alloc_zeroed(abfd, sizeof(xcoff_csect_record)));
        if (cs == nullptr || xrec == nullptr || coff_section_data(cs) == nullptr) {
          fail(KAM_E_OK);
          break;
        }
        cs->vma = sym.value;
        if (!kam_set_section_lma(cs, sym.value)) {
          fail(KAM_E_OK);
          break;
        }
        cs->size = scnlen;
        cs->alignment_power = aux.csect.smtyp >> 3;
        coff_section_data(cs)->extension = xrec;
        xrec->first_symbol = static_cast<int64_t>(i);
        csect = cs;
        if (first_csect == nullptr) first_csect = cs;
        if (sclass == C_EXT || sclass == C_WEAKEXT ||
            (sclass == C_HIDEXT && (smclas == XMC_TL || smclas == XMC_UL))) {
          // An external common block passes its size as the symbol's value and holds no space
          // itself, since another input may supply the definition. A hidden one keeps its size.
          cs->flags |= KAM_SEC_COMMON;
          cs->size = 0;
          section = cs;
          value = scnlen;
        }
        break;
      }
    }
    if (!ok) break;
    if (drop_symbol) {
      i = next;
      continue;
    }

    // The csect that the special symbols name.
    if ((smtyp == XTY_SD || smtyp == XTY_CM) && smclas != XMC_TC && smclas != XMC_TD &&
        xt != nullptr && csect != nullptr) {
      // Remembers the csect whose own name is one of the six, with the last one seen winning.
      // Labels do not get here.
      for (unsigned k = 0; k < 6; k++)
        if (strcmp(name, special_names[k]) == 0) xt->special_sections[k] = csect;
    }

    if (section != nullptr && (sclass == C_EXT || sclass == C_WEAKEXT ||
                               (sclass == C_HIDEXT && (smclas == XMC_TL || smclas == XMC_UL)))) {
      const bool undefined = kam_is_und_section(section);
      const bool common = smtyp == XTY_CM;
      kam_link_hash_entry* slot = nullptr;
      // References go through the wrapping lookup and definitions through the plain one, so a
      // wrapped name redirects uses without renaming its definition.
      if (xcoff_out) {
        xcoff_link_hash_entry* h =
            undefined
                ? xentry(kam_link_symbol_find_wrapped(abfd, info, name, true, true, false))
                : xentry(kam_link_symbol_find(table, name, true, true, false));
        if (h == nullptr) {
          fail(KAM_E_OK);
          break;
        }
        const unsigned htype = h->root.type;
        if ((htype == link_sym_defined || htype == link_sym_weak_defined) && !undefined &&
            !common) {
          // Just a shared object defined the name so far. Making it undefined lets the regular
          // definition take over without a duplicate error.
          if ((h->flags & xlh_defined_shared) && !(h->flags & xlh_defined)) {
            set_undefined_quietly(&h->root, abfd, false);
          } else if (abfd->archive != nullptr) {
            // A member pulled in for another symbol does not redefine a known name; its definition
            // becomes a reference.
            section = kam_und_section();
            value = 0;
          } else if (sclass != C_WEAKEXT && htype != link_sym_weak_defined &&
                     h->root.next_undef == nullptr && table->undefs_tail != &h->root &&
                     h->storage_class == smclas) {
            section = kam_und_section();
            value = 0;
            h->flags |= xlh_multiply_defined;
          }
        } else if ((undefined || common) &&
                   (htype == link_sym_defined || htype == link_sym_weak_defined) &&
                   (h->flags & xlh_multiply_defined)) {
          // The name noted as a duplicate is now used, so the conflict is reported; clearing the
          // flag makes it one report per noted duplicate.
          const kam_link_callback_table* cb = info->callbacks;
          if (cb != nullptr && cb->on_duplicate_definition != nullptr)
            cb->on_duplicate_definition(info, &h->root, abfd, section, value);
          h->flags &= ~xlh_multiply_defined;
        }
        // The top four bits of the type hold the visibility. The smallest nonzero value wins, so
        // 0x4000 followed by 0x3000 leaves 0x3000.
        const uint16_t vis = sym.type & 0xf000;
        if ((h->flags & xlh_defined_shared) && (vis == 0x1000 || vis == 0x2000))
          h->flags &= ~xlh_defined_shared;
        else if (vis != 0 && (h->visibility == 0 || vis < h->visibility))
          h->visibility = vis;
        slot = &h->root;
      }
      // A diagnostic printed while the symbol goes in reads no csect.
      asection* saved_next = nullptr;
      asection* saved_last = abfd->section_last;
      if (last_file_section != nullptr) {
        saved_next = last_file_section->next;
        last_file_section->next = nullptr;
        abfd->section_last = last_file_section;
      }
      // Hidden thread-local csects enter as weak along with C_WEAKEXT.
      const flagword flags = sclass == C_EXT ? KAM_SYM_GLOBAL : KAM_SYM_WEAK;
      const bool added = _kam_generic_link_add_one_symbol(info, abfd, name, flags, section,
                                                          value, nullptr, true, true, &slot);
      // The list is restored before the result is looked at, so a failure does not lose the csects
      // made so far.
      if (last_file_section != nullptr) {
        last_file_section->next = saved_next;
        abfd->section_last = saved_last;
      }
      if (!added) {
        fail(KAM_E_OK);
        break;
      }
      // If this block became the common symbol, its alignment goes into the entry; if another
      // definition prevailed, the section must not take space.
      if (common && slot != nullptr) {
        if (slot->type == link_sym_common && slot->common != nullptr &&
            slot->common->section == section)
          slot->common->alignment_power = section->alignment_power;
        else
          section->size = 0;
      }
      if (xcoff_out && slot != nullptr) {
        xcoff_link_hash_entry* h = xentry(slot);
        d->symbol_hashes[i] = h;
        if (smtyp == XTY_ER || common || kam_is_und_section(section))
          h->flags |= xlh_referenced;
        else
          h->flags |= xlh_defined;
        const bool defines = smtyp != XTY_ER && !common && !kam_is_und_section(section);
        // A definition sets the class even over an earlier one; a reference supplies it just while
        // it is unknown.
        if (defines || h->storage_class == XMC_UA) h->storage_class = smclas;
      }
    }

    if (smtyp == XTY_ER)
      d->csects[i] = section;
    else
      d->csects[i] = csect;
    // Moves the end of the csect's symbol range along; a reference in between does not end the
    // csect, so the range may include it.
    if (csect != nullptr && coff_section_data(csect) != nullptr &&
        coff_section_data(csect)->extension != nullptr)
      static_cast<xcoff_csect_record*>(coff_section_data(csect)->extension)->last_symbol =
          static_cast<int64_t>(i);
    i = next;
  }

  // The file sections give their contents and relocations to the csects.
  if (ok && last_file_section != nullptr) {
    // The pass below ends at last_file_section and relies on the csects following it directly in
    // the list.
    KAM_ASSERT(first_csect == nullptr || last_file_section->next == first_csect);
    for (asection* s = abfd->sections; ok && s != nullptr; s = s->next) {
      if (s->flags & KAM_SEC_DEBUGGING) {
        if (s == last_file_section) break;
        continue;
      }
      // The csects now carry these bytes, and a size left here would count them twice; .debug
      // keeps its size as it is not cut up that way.
      if (strcmp(s->name, ".debug") != 0) s->size = 0;
      if (coff_section_data(s) != nullptr) coff_section_data(s)->lineno_count = 0;
      if (s->target_index > 0 && recs[s->target_index].csects != nullptr) {
        section_relocs& r = recs[s->target_index];
        for (uint64_t k = 0; k < r.count; k++) {
          // No csect covers this relocation, so clearing the file section's count would lose it
          // silently.
          if (r.csects[k] == nullptr) {
            _kam_report_error("%pB: reloc %s:%ld not in csect", abfd, s->name,
                              static_cast<long>(k));
            fail(KAM_E_BAD_VALUE);
            break;
          }
          const uint64_t target = r.relocs[k].r_symndx;
          if (target >= nsyms) {
            _kam_report_error("%pB: reloc %s:%ld refers to symbol index %lu beyond the "
                              "symbol table",
                              abfd, s->name, static_cast<long>(k),
                              static_cast<unsigned long>(target));
            fail(KAM_E_BAD_VALUE);
            break;
          }
          if (!xcoff_out || kam_is_und_section(r.csects[k])) continue;
          xcoff_link_hash_entry* h = d->symbol_hashes[target];
          // A target that starts with a dot is function code; ".foo" is marked as called and tied
          // to its descriptor "foo".
          if (h == nullptr || h->root.root.string[0] != '.') continue;
          if (h->descriptor == nullptr) {
            kam_link_hash_entry* hds =
                kam_link_symbol_find(table, h->root.root.string + 1, true, true, true);
            if (hds == nullptr) {
              fail(KAM_E_OK);
              break;
            }
            // A name not seen before enters as an undefined reference, so that a later input can
            // supply the descriptor.
            if (hds->type == link_sym_fresh) {
              kam_link_hash_entry* slot = hds;
              if (!_kam_generic_link_add_one_symbol(info, abfd, hds->root.string, 0,
                                                    kam_und_section(), 0, nullptr, false,
                                                    true, &slot)) {
                fail(KAM_E_OK);
                break;
              }
            }
            KAM_ASSERT(!(h->flags & xlh_descriptor));
            xentry(hds)->flags |= xlh_descriptor;
            xentry(hds)->descriptor = h;
            h->descriptor = xentry(hds);
          }
          h->flags |= xlh_called;
        }
        s->flags &= ~KAM_SEC_RELOC;
        s->reloc_count = 0;
        // The cached relocations live in the input's pool.
        if (!info->keep_memory && coff_section_data(s) != nullptr)
          coff_section_data(s)->relocs = nullptr;
      }
      if (s == last_file_section) break;
    }
  }

  // Unused records are zeroed, and free accepts NULL, so the loop needs no tests.
  for (uint64_t k = 0; k <= max_index; k++) {
    free(recs[k].csects);
    free(recs[k].lines);
  }
  free(recs);
  d->keep_syms = keep_before;
  return ok;
}

// Takes a member if it defines a name the table holds as undefined and the callback agrees, and
// then reads its symbols as well. The bool tells of errors; whether the member was taken is in
// *needed.
bool xcoff_archive_member_wanted(kam* member, kam_link_info* info, kam_link_hash_entry*,
                                 const char*, bool* needed) {
  *needed = false;
  xcoff_object_data* d = xcoff_data(member);
  if (d == nullptr || d->link_symbols_read) return true;
  // Symbols that were in memory before the call belong to someone else and are not released for a
  // member that is not taken.
  const bool loaded_before = d->external_syms != nullptr;
  if (!coff_load_raw_symbols(member)) return false;
  kam_link_symbol_table* table = info->hash;
  const kam_link_callback_table* cb = info->callbacks;
  const bool same_vector = info->output != nullptr && info->output->target == member->target;
  kam* chosen = member;
  const char* reason = nullptr;
  // Declared out here because reason may point into it after the loops have ended.
  char buf[9];  // an inline name that makes the member needed

  if ((member->file_flags & KAM_FILE_DYNAMIC) && same_vector) {
    xcoff_loader_header hdr{};
    kam_byte* contents = xcoff_loader_contents(member, &hdr, nullptr);
    if (contents != nullptr) {
      const xcoff_format_ops* ops = xcoff_ops_of(member);
      const uint64_t symoff = ops->loader_symbols_offset(member, &hdr);
      for (uint64_t i = 0; i < hdr.symbol_count && reason == nullptr; i++) {
        xcoff_loader_symbol ls{};
        ops->read_loader_symbol(member, contents + symoff + i * ops->loader_symbol_size, &ls);
        if (!(ls.type & loader_sym_export)) continue;
        const char* name = loader_symbol_name(member, &ls, &hdr, contents, buf);
        if (name == nullptr) break;
        kam_link_hash_entry* h = kam_link_symbol_find(table, name, false, false, true);
        // A weak reference does not pull a member in, and neither does a name that a shared object
        // already supplies.
        if (h != nullptr && h->type == link_sym_undefined &&
            !(xentry(h)->flags & xlh_defined_shared))
          reason = name;
      }
      // With a reason found the contents stay, since reason may point into the loader strings.
      if (reason == nullptr) xcoff_loader_contents_release(member);
    }
  } else {
    const coff_format_ops* ops = coff_ops_of(member);
    const uint64_t nsyms = d->raw_syment_count;
    for (uint64_t i = 0; i < nsyms && reason == nullptr;) {
      internal_syment sym{};
      ops->read_syment(member, d->external_syms + i * ops->syment_size, &sym);
      // Section number 0 marks a reference, which is no ground for taking the member.
      if ((sym.sclass == C_EXT || sym.sclass == C_WEAKEXT) && sym.scnum != 0) {
        const char* name = coff_syment_name(member, &sym, buf);
        kam_link_hash_entry* h =
            name != nullptr ? kam_link_symbol_find(table, name, false, false, true) : nullptr;
        if (h != nullptr && h->type == link_sym_undefined &&
            (!same_vector || xcoff_link_table_of(info) == nullptr ||
             !(xentry(h)->flags & xlh_defined_shared)))
          reason = name;
      }
      i += 1 + uint64_t{sym.numaux};
    }
  }
  if (reason != nullptr) {
    // Without a callback, or if it declines, the member is left out. The callback may also put
    // another handle in chosen.
    if (cb != nullptr && cb->on_archive_member != nullptr &&
        cb->on_archive_member(info, member, reason, &chosen)) {
      *needed = true;
      if (chosen == nullptr) chosen = member;
    }
  }
  bool ok = true;
  if (*needed) {
    // The substitute needs its own raw symbols, and those loaded here for the original are no
    // longer of use.
    if (chosen != member) {
      if (!loaded_before) coff_release_symbol_buffers(member);
      if (!coff_load_raw_symbols(chosen)) return false;
    }
    ok = xcoff_link_read_object_symbols(chosen, info);
    if (!info->keep_memory && (chosen != member || !loaded_before))
      coff_release_symbol_buffers(chosen);
    return ok;
  }
  if (!loaded_before && !info->keep_memory) coff_release_symbol_buffers(member);
  return ok;
}

// With keep_memory off the raw symbols are released on failure too, so the result is saved first.
bool xcoff_link_add_input(kam* abfd, kam_link_info* info) {
  switch (abfd->kind) {
    case kam_kind_object: {
      if (!coff_load_raw_symbols(abfd)) return false;
      const bool ok = xcoff_link_read_object_symbols(abfd, info);
      if (!info->keep_memory) coff_release_symbol_buffers(abfd);
      return ok;
    }
    case kam_kind_archive: {
      // The index search comes first; the loop after it then tests members one by one, in a single
      // pass in archive order.
      if (abfd->has_index &&
          !_kam_link_search_archive_index(abfd, info, xcoff_archive_member_wanted))
        return false;
      for (kam* m = kam_open_next_member(abfd, nullptr); m != nullptr;
           m = kam_open_next_member(abfd, m)) {
        if (!kam_recognize_format(m, kam_kind_object)) continue;
        if (info->output == nullptr || m->target != info->output->target) continue;
        // Ordinary members were handled through the index, so just shared objects remain. Without
        // an index every object of the output's format is tested here; one already read is passed
        // over by link_symbols_read.
        if (abfd->has_index && !(m->file_flags & KAM_FILE_DYNAMIC)) continue;
        bool needed = false;
        if (!xcoff_archive_member_wanted(m, info, nullptr, nullptr, &needed)) return false;
      }
      return true;
    }
    default:
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return false;
  }
}
