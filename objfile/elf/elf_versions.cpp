// Symbol-version records: converters, reading an object's version tables
// and the two symbol-name hashes.

#include "objfile/elf/elf_versions.h"

#include <cstdlib>
#include <memory>

#include "objfile/elf/elf_io_util.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/errors.h"
#include "objfile/handle.h"

// ---------------------------------------------------------------------------
// Converters.

void kam_elf_verdef_from_file(kam* abfd, const void* src, Elf_Internal_Verdef* dst) {
  // The target's header accessors take care of the file's byte order. Just the 20 bytes stored in
  // the file are converted; the pointer and name fields of dst are left untouched for
  // load_definitions to fill.
  const auto* p = static_cast<const kam_byte*>(src);
  const kam_format_vector* v = abfd->target;
  dst->vd_version = static_cast<uint16_t>(v->hdr_load16(p));
  dst->vd_flags = static_cast<uint16_t>(v->hdr_load16(p + 2));
  dst->vd_ndx = static_cast<uint16_t>(v->hdr_load16(p + 4));
  dst->vd_cnt = static_cast<uint16_t>(v->hdr_load16(p + 6));
  dst->vd_hash = v->hdr_load32(p + 8);
  dst->vd_aux = v->hdr_load32(p + 12);
  dst->vd_next = v->hdr_load32(p + 16);
}

void kam_elf_verdef_to_file(kam* abfd, const Elf_Internal_Verdef* src, void* dst) {
  auto* p = static_cast<kam_byte*>(dst);
  const kam_format_vector* v = abfd->target;
  v->hdr_store16(src->vd_version, p);
  v->hdr_store16(src->vd_flags, p + 2);
  v->hdr_store16(src->vd_ndx, p + 4);
  v->hdr_store16(src->vd_cnt, p + 6);
  v->hdr_store32(src->vd_hash, p + 8);
  v->hdr_store32(src->vd_aux, p + 12);
  v->hdr_store32(src->vd_next, p + 16);
}

void kam_elf_verdaux_from_file(kam* abfd, const void* src, Elf_Internal_Verdaux* dst) {
  const auto* p = static_cast<const kam_byte*>(src);
  dst->vda_name = abfd->target->hdr_load32(p);
  dst->vda_next = abfd->target->hdr_load32(p + 4);
}

void kam_elf_verdaux_to_file(kam* abfd, const Elf_Internal_Verdaux* src, void* dst) {
  auto* p = static_cast<kam_byte*>(dst);
  abfd->target->hdr_store32(src->vda_name, p);
  abfd->target->hdr_store32(src->vda_next, p + 4);
}

void kam_elf_verneed_from_file(kam* abfd, const void* src, Elf_Internal_Verneed* dst) {
  const auto* p = static_cast<const kam_byte*>(src);
  const kam_format_vector* v = abfd->target;
  // vn_aux and vn_next are byte offsets from the start of this record, not of the section, so
  // load_needs adds them to the record's own offset.
  dst->vn_version = static_cast<uint16_t>(v->hdr_load16(p));
  dst->vn_cnt = static_cast<uint16_t>(v->hdr_load16(p + 2));
  dst->vn_file = v->hdr_load32(p + 4);
  dst->vn_aux = v->hdr_load32(p + 8);
  dst->vn_next = v->hdr_load32(p + 12);
}

void kam_elf_verneed_to_file(kam* abfd, const Elf_Internal_Verneed* src, void* dst) {
  auto* p = static_cast<kam_byte*>(dst);
  const kam_format_vector* v = abfd->target;
  v->hdr_store16(src->vn_version, p);
  v->hdr_store16(src->vn_cnt, p + 2);
  v->hdr_store32(src->vn_file, p + 4);
  v->hdr_store32(src->vn_aux, p + 8);
  v->hdr_store32(src->vn_next, p + 12);
}

void kam_elf_vernaux_from_file(kam* abfd, const void* src, Elf_Internal_Vernaux* dst) {
  const auto* p = static_cast<const kam_byte*>(src);
  const kam_format_vector* v = abfd->target;
  dst->vna_hash = v->hdr_load32(p);
  dst->vna_flags = static_cast<uint16_t>(v->hdr_load16(p + 4));
  dst->vna_other = static_cast<uint16_t>(v->hdr_load16(p + 6));
  dst->vna_name = v->hdr_load32(p + 8);
  dst->vna_next = v->hdr_load32(p + 12);
}

void kam_elf_vernaux_to_file(kam* abfd, const Elf_Internal_Vernaux* src, void* dst) {
  auto* p = static_cast<kam_byte*>(dst);
  const kam_format_vector* v = abfd->target;
  v->hdr_store32(src->vna_hash, p);
  v->hdr_store16(src->vna_flags, p + 4);
  v->hdr_store16(src->vna_other, p + 6);
  v->hdr_store32(src->vna_name, p + 8);
  v->hdr_store32(src->vna_next, p + 12);
}

void kam_elf_versym_from_file(kam* abfd, const void* src, Elf_Internal_Versym* dst) {
  // The value is kept whole, including the hidden flag in the top bit; code that wants the version
  // index must mask it with VERSYM_VERSION.
  dst->vs_vers = static_cast<uint16_t>(abfd->target->hdr_load16(src));
}

void kam_elf_versym_to_file(kam* abfd, const Elf_Internal_Versym* src, void* dst) {
  abfd->target->hdr_store16(src->vs_vers, dst);
}

// ---------------------------------------------------------------------------
// Reading the version tables.

namespace {

// Where the names of one kind of version record come from: a string
// section of the file, or the string table read from the dynamic segment.
struct name_source {
  kam* abfd;
  uint32_t strtab_index;  // for section data
  const char* dt_strtab;  // for segment data
  uint64_t dt_strsz;

  const char* lookup(uint64_t offset) const {
    // A set dt_strtab selects the segment's table, and strtab_index is then ignored. An offset at
    // or past dt_strsz gives null, which the loaders treat as a bad record.
    if (dt_strtab) return offset < dt_strsz ? dt_strtab + offset : nullptr;
    if (offset > UINT32_MAX) return nullptr;
    return kam_elf_string_at(abfd, strtab_index, static_cast<uint32_t>(offset));
  }
};

// A record of SIZE bytes at OFFSET lies wholly inside LENGTH bytes.
bool fits(uint64_t offset, uint64_t size, uint64_t length) {
  // Comparing size with length - offset avoids the sum of offset and size, which could wrap. In 32
  // bytes, a 16-byte record fits at offset 16 but not at 20, where 12 bytes remain.
  return offset <= length && size <= length - offset;
}

using heap_bytes = std::unique_ptr<kam_byte, decltype(&free)>;

// Turns the chain of needed-version records into arrays allocated on abfd, and reports in
// max_other the highest version index they use, so that a default definition can be given a free
// one.
bool load_needs(kam* abfd, elf_object_record* rec, unsigned* max_other) {
  const elf_dynamic_part& dyn = elf_dynamic_of(rec);
  *max_other = 0;
  // Owns the raw section bytes and frees them on return; it stays empty for segment data. The
  // finished records hold no pointer into this buffer, since their names come from the string
  // table.
  heap_bytes owned(nullptr, &free);
  const kam_byte* data;
  uint64_t length;
  uint64_t count;
  bool from_section = dyn.dt_verneed == nullptr;
  name_source names{abfd, 0, nullptr, 0};
  Elf_Internal_Verneed* needs = nullptr;
  uint64_t read = 0;

  if (from_section) {
    const Elf_Internal_Shdr* hdr = &dyn.dynverref_hdr;
    // Bounds sh_info before it sizes the allocation below: 64 bytes hold at most four 16-byte
    // records, so a count of 5 is refused.
    if (hdr->sh_size / ELF_VERNEED_SIZE < hdr->sh_info) goto fail;
    owned.reset(_kam_elf_read_heap(abfd, hdr->sh_offset, hdr->sh_size));
    if (!owned) goto fail;
    data = owned.get();
    length = hdr->sh_size;
    count = hdr->sh_info;
    names.strtab_index = hdr->sh_link;
  } else {
    count = dyn.dt_verneed_count;
    if (count > (uint64_t{1} << 58) - 1) {
      kam_set_error(KAM_E_TOO_BIG);
      goto fail;
    }
    data = dyn.dt_verneed;
    length = count * ELF_VERNEED_SIZE;
    names.dt_strtab = dyn.dt_strtab;
    names.dt_strsz = dyn.dt_strsz;
  }
  if (count == 0) return true;

  needs = static_cast<Elf_Internal_Verneed*>(
      kam_obj_alloc_zeroed(abfd, count * sizeof(Elf_Internal_Verneed)));
  if (!needs) goto fail;
  {
    uint64_t off = 0;
    for (;;) {
      if (!fits(off, ELF_VERNEED_SIZE, length)) goto fail;
      Elf_Internal_Verneed* n = &needs[read];
      kam_elf_verneed_from_file(abfd, data + off, n);
      n->vn_owner = abfd;
      n->vn_filename = names.lookup(n->vn_file);
      if (!n->vn_filename) goto fail;
      if (n->vn_cnt != 0) {
        n->vn_auxptr = static_cast<Elf_Internal_Vernaux*>(
            kam_obj_alloc_zeroed(abfd, uint64_t{n->vn_cnt} * sizeof(Elf_Internal_Vernaux)));
        if (!n->vn_auxptr) goto fail;
        uint64_t a = off + n->vn_aux;
        for (unsigned j = 0; j < n->vn_cnt; ++j) {
          if (!fits(a, ELF_VERNAUX_SIZE, length)) goto fail;
          Elf_Internal_Vernaux* x = &n->vn_auxptr[j];
          kam_elf_vernaux_from_file(abfd, data + a, x);
          x->vna_nodename = names.lookup(x->vna_name);
          if (!x->vna_nodename) goto fail;
          if (x->vna_other > *max_other) *max_other = x->vna_other;
          // A zero link ends the chain early, and vn_cnt is cut to the entries read: a count of 4
          // whose second entry has no link becomes 2.
          if (x->vna_next == 0) {
            n->vn_cnt = static_cast<uint16_t>(j + 1);
            break;
          }
          if (j + 1 < n->vn_cnt) x->vna_nextptr = x + 1;
          a += x->vna_next;
        }
      }
      ++read;
      // The walk ends at the last link or at the declared count, whichever comes first, so the
      // number stored in cverrefs may be lower than declared.
      if (n->vn_next == 0 || read >= count) break;
      if (!fits(off + n->vn_next, ELF_VERNEED_SIZE, length)) goto fail;
      n->vn_nextref = n + 1;
      off += n->vn_next;
    }
  }
  rec->verref = needs;
  rec->cverrefs = static_cast<uint32_t>(read);
  return true;

fail:
  _kam_report_error("%pB: .gnu.version_r invalid entry", abfd);
  kam_set_error(KAM_E_BAD_VALUE);
  rec->verref = nullptr;
  rec->cverrefs = 0;
  return false;
}

// Places each definition at its version index minus 1, so that a version can be found by index
// without a search. With make_default it adds one more, named after the object's soname, above the
// indexes already in use.
bool load_definitions(kam* abfd, elf_object_record* rec, bool make_default, unsigned max_other) {
  const elf_dynamic_part& dyn = elf_dynamic_of(rec);
  heap_bytes owned(nullptr, &free);
  const kam_byte* data = nullptr;
  uint64_t length = 0;
  uint64_t count = 0;
  bool have_defs = rec->dynverdef_section != 0 || dyn.dt_verdef != nullptr;
  name_source names{abfd, 0, nullptr, 0};
  Elf_Internal_Verdef* defs = nullptr;
  uint64_t slots = 0;

  if (have_defs) {
    if (dyn.dt_verdef == nullptr) {
      const Elf_Internal_Shdr* hdr = &dyn.dynverdef_hdr;
      if (hdr->sh_size < ELF_VERDEF_SIZE) goto fail;
      owned.reset(_kam_elf_read_heap(abfd, hdr->sh_offset, hdr->sh_size));
      if (!owned) goto fail;
      data = owned.get();
      length = hdr->sh_size;
      // This count only limits the two passes below; the array is sized from the largest index
      // seen, not from sh_info.
      count = hdr->sh_info;
      names.strtab_index = hdr->sh_link;
    } else {
      count = dyn.dt_verdef_count;
      data = dyn.dt_verdef;
      length = count * ELF_VERDEF_SIZE;
      names.dt_strtab = dyn.dt_strtab;
      names.dt_strsz = dyn.dt_strsz;
    }

    // First pass: the largest version index.
    unsigned max_index = 0;
    uint64_t off = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (!fits(off, ELF_VERDEF_SIZE, length)) goto fail;
      Elf_Internal_Verdef d;
      kam_elf_verdef_from_file(abfd, data + off, &d);
      // The mask drops the flag bit. Index 0 is refused because the second pass subtracts 1 to get
      // the slot, which would land outside the array.
      unsigned ndx = d.vd_ndx & VERSYM_VERSION;
      if (ndx == 0) goto fail;
      if (ndx > max_index) max_index = ndx;
      if (d.vd_next == 0) break;
      off += d.vd_next;
    }
    // The extra slot is for the default version: a largest definition of 3 and a largest need of 5
    // give 6 slots, and the default becomes index 6 in defs[5].
    if (make_default)
      slots = (max_index > max_other ? max_index : max_other) + 1;
    else if (max_index == 0)
      goto fail;
    else
      slots = max_index;

    defs = static_cast<Elf_Internal_Verdef*>(
        kam_obj_alloc_zeroed(abfd, slots * sizeof(Elf_Internal_Verdef)));
    if (!defs) goto fail;

    // Second pass: each definition into its slot.
    off = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (!fits(off, ELF_VERDEF_SIZE, length)) goto fail;
      // Cleared first because the converter leaves the pointer fields alone; otherwise the copy
      // below would carry stray values into vd_auxptr and vd_nextdef.
      Elf_Internal_Verdef d{};
      kam_elf_verdef_from_file(abfd, data + off, &d);
      uint64_t slot = (d.vd_ndx & VERSYM_VERSION) - 1u;
      // The slot is in range because both passes walk the same chain and stop at the same record.
      // A repeated index overwrites the earlier definition, and an unused index leaves a zeroed
      // slot.
      Elf_Internal_Verdef* t = &defs[slot];
      *t = d;
      t->vd_owner = abfd;
      if (t->vd_cnt != 0) {
        t->vd_auxptr = static_cast<Elf_Internal_Verdaux*>(
            kam_obj_alloc_zeroed(abfd, uint64_t{t->vd_cnt} * sizeof(Elf_Internal_Verdaux)));
        if (!t->vd_auxptr) goto fail;
        uint64_t a = off + t->vd_aux;
        for (unsigned j = 0; j < t->vd_cnt; ++j) {
          if (!fits(a, ELF_VERDAUX_SIZE, length)) goto fail;
          Elf_Internal_Verdaux* x = &t->vd_auxptr[j];
          kam_elf_verdaux_from_file(abfd, data + a, x);
          x->vda_nodename = names.lookup(x->vda_name);
          if (!x->vda_nodename) goto fail;
          if (x->vda_next == 0) {
            t->vd_cnt = static_cast<uint16_t>(j + 1);
            break;
          }
          if (j + 1 < t->vd_cnt) x->vda_nextptr = x + 1;
          a += x->vda_next;
        }
        // The first auxiliary entry names the version itself; later ones name the versions it
        // inherits from. With vd_cnt 0 the name stays null.
        t->vd_nodename = t->vd_auxptr[0].vda_nodename;
      }
      // This links to the next slot, hence the next index, and not to the record that follows in
      // the file; that slot may be an unused, zeroed one.
      if (t->vd_next != 0 && slot + 1 < slots) t->vd_nextdef = t + 1;
      if (t->vd_next == 0) break;
      off += t->vd_next;
    }
  } else if (make_default) {
    // With no definitions in the file the default takes index 3 or higher: a max_other of 0 to 2
    // gives 3, and 5 gives 6.
    slots = max_other < 3 ? 3 : uint64_t{max_other} + 1;
    defs = static_cast<Elf_Internal_Verdef*>(
        kam_obj_alloc_zeroed(abfd, slots * sizeof(Elf_Internal_Verdef)));
    if (!defs) goto fail;
  } else {
    return true;
  }

  if (make_default) {
    const char* soname = kam_elf_input_soname(abfd);
    if (!soname) goto fail;
    // Definitions read from the file end at slot max_index - 1, below this one, so the default
    // overwrites none of them.
    Elf_Internal_Verdef* t = &defs[slots - 1];
    auto* aux = static_cast<Elf_Internal_Verdaux*>(
        kam_obj_alloc_zeroed(abfd, sizeof(Elf_Internal_Verdaux)));
    if (!aux) goto fail;
    *t = Elf_Internal_Verdef{};
    t->vd_version = 1;
    t->vd_ndx = static_cast<uint16_t>(slots);
    t->vd_cnt = 1;
    t->vd_owner = abfd;
    t->vd_nodename = soname;
    aux->vda_nodename = soname;
    t->vd_auxptr = aux;
  }
  rec->verdef = defs;
  rec->cverdefs = static_cast<uint32_t>(slots);
  return true;

fail:
  _kam_report_error("%pB: .gnu.version_d invalid entry", abfd);
  kam_set_error(KAM_E_BAD_VALUE);
  rec->verdef = nullptr;
  rec->cverdefs = 0;
  return false;
}

}  // namespace

bool _kam_elf_load_version_records(kam* abfd, bool make_default_version) {
  elf_object_record* rec = elf_object_of(abfd);
  unsigned max_other = 0;
  // Needs come before definitions because max_other decides the default version's index. Needs
  // already loaded are not read again; their indexes are scanned instead.
  if ((rec->dynverref_section != 0 || elf_dynamic_of(rec).dt_verneed != nullptr) &&
      rec->verref == nullptr) {
    if (!load_needs(abfd, rec, &max_other)) return false;
  } else {
    for (uint32_t i = 0; i < rec->cverrefs && rec->verref; ++i)
      for (unsigned j = 0; j < rec->verref[i].vn_cnt && rec->verref[i].vn_auxptr; ++j)
        if (rec->verref[i].vn_auxptr[j].vna_other > max_other)
          max_other = rec->verref[i].vn_auxptr[j].vna_other;
  }
  // Definitions loaded by an earlier call are kept as they are, so asking for a default version at
  // this point adds none.
  if (rec->verdef != nullptr) return true;
  return load_definitions(abfd, rec, make_default_version, max_other);
}

// ---------------------------------------------------------------------------
// Hashes.

uint32_t kam_elf_sysv_hash_value(const char* name) {
  uint32_t h = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    // The top four bits are folded back into bits 4 to 7. They need no clearing here, since the
    // next shift pushes them out and the final mask removes them after the last character. For
    // "ab", 0x61 becomes 0x610 + 0x62 = 0x672.
    h = (h << 4) + *p;
    h ^= (h >> 24) & 0xfffffff0u;
  }
  return h & 0x0fffffffu;
}

uint32_t kam_elf_gnu_hash_value(const char* name) {
  uint32_t h = 5381;
  // Arithmetic wraps modulo 2^32 by design of the hash. Bytes are read as unsigned, because a
  // sign-extended byte above 0x7f would give a different value. An empty name gives 5381, and "a"
  // gives 5381 * 33 + 97 = 177670.
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 33 + *p;
  return h;
}
