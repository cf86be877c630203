// Merging .stab sections.

#include "objfile/elflink/elflink_stabs.h"

#include <cstdlib>
#include <cstring>

#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

// Size in bytes of one stab record. The code below reads and writes the string index at byte 0,
// the type at byte 4, a 16-bit field at byte 6 and the value at byte 8.
constexpr uint64_t stab_size = 12;

// A discarded section is one mapped to the absolute output section. A section with no output
// section yet does not count as discarded.
bool is_discarded(const asection* s) {
  return s->output_section != nullptr && kam_is_abs_section(s->output_section);
}

// The string of a stab whose unit strings start at STROFF; NULL when its
// index lies outside the strings.
const char* stab_string(const kam_byte* str, uint64_t strsize, uint64_t stroff, uint64_t strx,
                        size_t* len) {
  // Testing stroff first keeps the subtraction from wrapping. With strsize 100 and stroff 90,
  // indexes 0 to 9 are accepted and 10 is refused.
  if (stroff > strsize || strx >= strsize - stroff) return nullptr;
  const char* s = reinterpret_cast<const char*>(str + stroff + strx);
  // A string with no terminator runs to the end of the section, so the length never reaches past
  // the buffer.
  const void* nul = memchr(s, 0, strsize - stroff - strx);
  *len = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - s)
                        : static_cast<size_t>(strsize - stroff - strx);
  return s;
}

// Fills cumulative_skips so that entry i holds the bytes removed before record i. With records 1
// and 2 of five removed, the table reads 0, 0, 12, 24, 24. It is rebuilt from string_indices on
// each call, so a later call also covers earlier removals. Call it only when at least one record
// is marked -1, as the assertion demands.
void build_skips(kam* abfd, stabs_section_state* st, uint64_t count) {
  if (st->cumulative_skips == nullptr)
    st->cumulative_skips =
        static_cast<uint64_t*>(kam_obj_alloc_zeroed(abfd, count * sizeof(uint64_t) + 8));
  if (st->cumulative_skips == nullptr) return;
  uint64_t skipped = 0;
  for (uint64_t i = 0; i < count; ++i) {
    st->cumulative_skips[i] = skipped;
    if (st->string_indices[i] == -1) skipped += stab_size;
  }
  KAM_ASSERT(skipped != 0);
}

}  // namespace

// Returns the offset of the string in the merged table, appending it with its terminator only when
// it is new. If the table holds 1 byte, adding "ab" returns 1 and grows it to 4 bytes; adding "ab"
// again returns 1 and changes nothing. Only whole strings are shared, not common tails.
uint64_t stabs_string_table::add(const char* s, size_t n) {
  std::string key(s, n);
  auto it = index.find(key);
  if (it != index.end()) return it->second;
  const uint64_t at = bytes.size();
  bytes.append(s, n);
  bytes.push_back('\0');
  index.emplace(std::move(key), at);
  return at;
}

// The totals and their chars come from calloc and malloc, so they need free here; the map would
// release only the list heads.
stabs_link_state::~stabs_link_state() {
  for (auto& [name, entry] : header_files) {
    for (stabs_header_total* t = entry.totals; t != nullptr;) {
      stabs_header_total* next = t->next;
      free(t->chars);
      free(t);
      t = next;
    }
  }
}

// Merges one input section into the link-wide tables. Each record ends with an entry in
// string_indices: its offset in the merged strings, or -1 if it is dropped. The contents are not
// rewritten here; stabs_compact_section does that from the recorded state. Inputs that don't
// qualify return true with *psecinfo untouched, since being unmergeable is no error.
bool _kam_stabs_merge_input(kam* abfd, stabs_link_state* sinfo, asection* stabsec,
                            asection* stabstrsec, void** psecinfo, uint64_t* pstring_offset) {
  if (stabsec->size == 0 || stabstrsec->size == 0 || !(stabsec->flags & KAM_SEC_HAS_CONTENTS) ||
      !(stabstrsec->flags & KAM_SEC_HAS_CONTENTS) || stabsec->size % stab_size != 0 ||
      ((stabstrsec->flags & KAM_SEC_RELOC) && stabstrsec->reloc_count != 0) ||
      is_discarded(stabsec) || is_discarded(stabstrsec))
    return true;
  // Sizes the file cannot back are left unmerged (and refused, with the
  // file and section named, by the final link) before anything is sized
  // from them.
  if (_kam_section_size_implausible(abfd, stabsec) ||
      _kam_section_size_implausible(abfd, stabstrsec))
    return true;

  bool first = false;
  // The first section merged in the link creates the shared output string section, and only that
  // section keeps a unit header.
  if (sinfo->stabstr_section == nullptr) {
    first = true;
    // A zero-length string added first takes offset 0, so index 0 in the merged table means an
    // empty string.
    sinfo->strings.add("", 0);
    sinfo->stabstr_section = kam_create_section_with_flags(
        abfd, ".stabstr",
        KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY | KAM_SEC_DEBUGGING | KAM_SEC_LINKER_CREATED);
    if (sinfo->stabstr_section == nullptr) return false;
  }

  const uint64_t count = stabsec->size / stab_size;
  auto* st = static_cast<stabs_section_state*>(kam_obj_alloc_zeroed(abfd, sizeof(stabs_section_state)));
  if (st == nullptr) return false;
  st->string_indices =
      static_cast<int64_t*>(kam_obj_alloc_zeroed(abfd, count * sizeof(int64_t) + 8));
  if (st->string_indices == nullptr) return false;
  // The input size must survive in rawsize, because size shrinks below while later passes still
  // walk the original records.
  stabsec->rawsize = stabsec->size;
  kam_byte* stabbuf = nullptr;
  kam_byte* strbuf = nullptr;
  if (!kam_malloc_and_get_section(abfd, stabsec, &stabbuf) ||
      !kam_malloc_and_get_section(abfd, stabstrsec, &strbuf)) {
    free(stabbuf);
    free(strbuf);
    return false;
  }
  const uint64_t strsize = stabstrsec->size;
  const auto load32 = abfd->target->data_load32;
  auto type_of = [&](uint64_t i) { return stabbuf[i * stab_size + 4]; };
  auto strx_of = [&](uint64_t i) { return load32(stabbuf + i * stab_size); };

  uint64_t stroff = 0;
  // The start of the next unit's strings is carried between calls through pstring_offset, for
  // callers whose stab sections share one string section.
  uint64_t next_stroff = pstring_offset != nullptr ? *pstring_offset : 0;
  uint64_t skip = 0;
  std::string chars;
  bool ok = true;
  for (uint64_t i = 0; i < count && ok; ++i) {
    // A nonzero entry here is a -1 set ahead of time by an earlier duplicate group in this loop.
    if (st->string_indices[i] != 0) continue;
    const kam_byte* sym = stabbuf + i * stab_size;
    const uint8_t type = sym[4];
    // Type 0 is a unit header whose value is the size of that unit's strings. From offset 0, units
    // of 64 and 48 string bytes get stroff 0 and 64, and next_stroff ends at 112. The offsets must
    // advance even when the header itself is dropped.
    if (type == 0) {
      stroff = next_stroff;
      next_stroff += load32(sym + 8);
      if (pstring_offset != nullptr) *pstring_offset = next_stroff;
      if (!first) {
        st->string_indices[i] = -1;
        ++skip;
        continue;
      }
      first = false;
    }
    size_t len = 0;
    const char* str = stab_string(strbuf, strsize, stroff, load32(sym), &len);
    if (str == nullptr) {
      _kam_report_error("%pB(%pA+%#lx): stabs entry has invalid string index", abfd, stabsec,
                        static_cast<unsigned long>(i * stab_size));
      kam_set_error(KAM_E_BAD_VALUE);
      ok = false;
      break;
    }
    st->string_indices[i] = static_cast<int64_t>(sinfo->strings.add(str, len));
    if (type != STABS_N_BINCL) continue;

    // The group's checksum: the strings of its own stabs, without the file
    // numbers after '(' (they differ between units).
    int64_t sum_chars = 0;
    uint64_t num_chars = 0;
    chars.clear();
    uint64_t nest = 0;
    for (uint64_t j = i + 1; j < count; ++j) {
      const uint8_t t = type_of(j);
      if (t == 0) break;
      if (t == STABS_N_EXCL) continue;
      if (t == STABS_N_BINCL) {
        ++nest;
        continue;
      }
      if (t == STABS_N_EINCL) {
        if (nest == 0) break;
        --nest;
        continue;
      }
      // Records inside nested groups don't count towards the outer group's checksum.
      if (nest != 0) continue;
      size_t n = 0;
      const char* p = stab_string(strbuf, strsize, stroff, strx_of(j), &n);
      if (p == nullptr) continue;
      for (size_t k = 0; k < n; ++k) {
        chars.push_back(p[k]);
        sum_chars += static_cast<signed char>(p[k]);
        ++num_chars;
        // The parenthesis is kept and only the digits right after it are skipped, so "T(1,2)" and
        // "T(7,2)" both become "T(,2)".
        if (p[k] == '(')
          while (k + 1 < n && p[k + 1] >= '0' && p[k + 1] <= '9') ++k;
      }
    }
    stabs_header_entry& entry = sinfo->header_files[std::string(str, len)];
    stabs_header_total* seen = nullptr;
    // The sum and length are a quick filter; the byte comparison decides. "ab" and "ba" agree in
    // both yet are different groups.
    for (stabs_header_total* t = entry.totals; t != nullptr; t = t->next)
      if (t->sum_chars == sum_chars && t->num_chars == num_chars &&
          memcmp(t->chars, chars.data(), num_chars) == 0) {
        seen = t;
        break;
      }
    // Every N_BINCL reached gets a record, duplicate or not, because its value field must be
    // replaced by the checksum. The type stays N_BINCL for a first copy and becomes N_EXCL for a
    // repeat.
    auto* ex = static_cast<stabs_exclusion*>(kam_obj_alloc_zeroed(abfd, sizeof(stabs_exclusion)));
    if (ex == nullptr) {
      ok = false;
      break;
    }
    ex->offset = i * stab_size;
    ex->value = static_cast<uint64_t>(sum_chars);
    ex->type = STABS_N_BINCL;
    ex->next = st->exclusions;
    st->exclusions = ex;
    if (seen == nullptr) {
      auto* t = static_cast<stabs_header_total*>(calloc(1, sizeof(stabs_header_total)));
      // The text is copied to the heap because later input files are compared with it. The extra
      // byte keeps the request nonzero for a group with no text.
      char* copy = static_cast<char*>(malloc(num_chars + 1));
      if (t == nullptr || copy == nullptr) {
        free(t);
        free(copy);
        ok = false;
        break;
      }
      memcpy(copy, chars.data(), num_chars);
      t->sum_chars = sum_chars;
      t->num_chars = num_chars;
      t->chars = copy;
      t->next = entry.totals;
      entry.totals = t;
      continue;
    }
    // Seen before: this unit's copy of the group goes.  Nested groups stay
    // (each is handled by its own N_BINCL); a unit header ends the walk.
    ex->type = STABS_N_EXCL;
    nest = 0;
    for (uint64_t j = i + 1; j < count; ++j) {
      const uint8_t t = type_of(j);
      if (t == 0) break;
      if (t == STABS_N_BINCL) {
        ++nest;
      } else if (t == STABS_N_EXCL) {
        continue;
      } else if (t == STABS_N_EINCL) {
        // The closing N_EINCL goes too, as an N_EXCL stands alone. A group of N_BINCL, three plain
        // stabs and N_EINCL shrinks to one record and adds 4 to skip.
        if (nest == 0) {
          if (st->string_indices[j] != -1) {
            st->string_indices[j] = -1;
            ++skip;
          }
          break;
        }
        --nest;
      } else if (nest == 0 && st->string_indices[j] != -1) {
        st->string_indices[j] = -1;
        ++skip;
      }
    }
  }
  free(stabbuf);
  free(strbuf);
  if (!ok) return false;

  stabsec->size = (count - skip) * stab_size;
  if (stabsec->size == 0) stabsec->flags |= KAM_SEC_EXCLUDE | KAM_SEC_KEEP;
  // The input strings now live in the merged table, so this section must not be output as well.
  stabstrsec->flags |= KAM_SEC_EXCLUDE | KAM_SEC_KEEP;
  sinfo->stabstr_section->size = sinfo->strings.bytes.size();
  if (skip != 0) build_skips(abfd, st, count);
  *psecinfo = st;
  stabsec->section_state.info_kind = KAM_SEC_INFO_STABS;
  if (elf_section_of(stabsec) != nullptr) {
    void** slot = elf_section_info_slot(stabsec);
    if (slot == nullptr) return false;
    *slot = st;
  }
  return true;
}

// Drops records of functions and static variables that the callback reports as removed. The
// callback receives the input offset of the record's value field, not of the record. Returns true
// only if something was dropped; false covers both nothing to do and a failed read.
bool _kam_stabs_drop_removed(kam* abfd, asection* stabsec, void* secinfo,
                             bool (*removed)(uint64_t offset, void* cookie), void* cookie) {
  auto* st = static_cast<stabs_section_state*>(secinfo);
  const uint64_t raw = stabsec->rawsize != 0 ? stabsec->rawsize : stabsec->size;
  if (raw == 0 || !(stabsec->flags & KAM_SEC_HAS_CONTENTS) || raw % stab_size != 0 ||
      is_discarded(stabsec) || st == nullptr)
    return false;
  kam_byte* buf = static_cast<kam_byte*>(malloc(raw));
  if (buf == nullptr || !kam_fetch_section_data(abfd, stabsec, buf, 0, raw)) {
    free(buf);
    return false;
  }
  const auto load32 = abfd->target->data_load32;
  const uint64_t count = raw / stab_size;
  // Three states: -1 outside any function, 0 inside a kept function, 1 inside a removed one.
  int deleting = -1;
  uint64_t deleted = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (st->string_indices[i] == -1) continue;
    const kam_byte* sym = buf + i * stab_size;
    const uint8_t type = sym[4];
    const uint64_t value_at = i * stab_size + 8;
    // An N_FUN with string index 0 ends a function. It is dropped with a removed function, or when
    // no function is open, and the state returns to -1.
    if (type == STABS_N_FUN && load32(sym) == 0) {
      if (deleting != 0) {
        st->string_indices[i] = -1;
        ++deleted;
      }
      deleting = -1;
      continue;
    }
    if (type == STABS_N_FUN) deleting = removed(value_at, cookie) ? 1 : 0;
    // Static variable records are tested on their own only outside functions; within one they
    // share its fate.
    if (deleting == 1 ||
        (deleting == -1 && (type == STABS_N_STSYM || type == STABS_N_LCSYM) &&
         removed(value_at, cookie))) {
      st->string_indices[i] = -1;
      ++deleted;
    }
  }
  free(buf);
  if (deleted == 0) return false;
  // Only newly marked records are counted, since size already excludes those dropped during
  // merging.
  stabsec->size -= deleted * stab_size;
  if (stabsec->size == 0) stabsec->flags |= KAM_SEC_EXCLUDE | KAM_SEC_KEEP;
  build_skips(abfd, st, count);
  return true;
}

// Builds the output form of a section in a malloc'd buffer that the caller must free. It also
// modifies contents in place, and it needs the merged string table still filled, because the
// header records that table's size.
bool stabs_compact_section(kam* abfd, const stabs_link_state* sinfo, asection* stabsec,
                           void* secinfo, kam_byte* contents, kam_byte** out) {
  auto* st = static_cast<stabs_section_state*>(secinfo);
  const uint64_t raw = stabsec->rawsize != 0 ? stabsec->rawsize : stabsec->size;
  const auto store32 = abfd->target->data_store32;
  const auto store16 = abfd->target->data_store16;
  // Exclusion offsets refer to the input layout, so these patches must come before records are
  // moved.
  for (stabs_exclusion* e = st->exclusions; e != nullptr; e = e->next) {
    KAM_ASSERT(e->offset < raw);
    if (e->offset + stab_size > raw) continue;
    store32(e->value, contents + e->offset + 8);
    contents[e->offset + 4] = e->type;
  }
  kam_byte* buf = static_cast<kam_byte*>(malloc(stabsec->size + 1));
  if (buf == nullptr) return false;
  uint64_t at = 0;
  for (uint64_t i = 0; i < raw / stab_size; ++i) {
    if (st->string_indices[i] == -1) continue;
    if (at + stab_size > stabsec->size) {
      KAM_ASSERT(false);
      free(buf);
      return false;
    }
    kam_byte* d = buf + at;
    memcpy(d, contents + i * stab_size, stab_size);
    store32(static_cast<uint64_t>(st->string_indices[i]), d);
    // The one kept header describes the whole output: the total string size, and the number of
    // records after it. An output section of 36 bytes stores 36 / 12 - 1 = 2.
    if (d[4] == 0) {
      KAM_ASSERT(at == 0);
      store32(sinfo->strings.bytes.size(), d + 8);
      const asection* os = stabsec->output_section;
      const uint64_t out_size =
          os != nullptr && !kam_is_abs_section(os) ? os->size : stabsec->size;
      store16(out_size / stab_size - 1, d + 6);
    }
    at += stab_size;
  }
  KAM_ASSERT(at == stabsec->size);
  *out = buf;
  return true;
}

bool _kam_stabs_emit_section(kam* obfd, stabs_link_state* sinfo, asection* stabsec,
                             void** psecinfo, kam_byte* contents) {
  // Without merge state the contents are written unchanged.
  if (psecinfo == nullptr || *psecinfo == nullptr)
    return kam_put_section_data(obfd, stabsec->output_section, contents,
                                static_cast<file_ptr>(stabsec->output_offset), stabsec->size);
  kam_byte* buf = nullptr;
  if (!stabs_compact_section(stabsec->owner, sinfo, stabsec, *psecinfo, contents, &buf))
    return false;
  const bool ok = kam_put_section_data(obfd, stabsec->output_section, buf,
                                       static_cast<file_ptr>(stabsec->output_offset),
                                       stabsec->size);
  free(buf);
  return ok;
}

// Writes the merged strings, then empties the table to release its memory. Call it after every
// stab section has been emitted, or a header written later would record a string size of 0.
bool _kam_stabs_emit_strings(kam* obfd, stabs_link_state* sinfo) {
  asection* s = sinfo->stabstr_section;
  if (s == nullptr || s->output_section == nullptr || kam_is_abs_section(s->output_section))
    return true;
  const uint64_t size = sinfo->strings.bytes.size();
  KAM_ASSERT(s->output_offset + size <= s->output_section->size);
  const bool ok = kam_put_section_data(obfd, s->output_section, sinfo->strings.bytes.data(),
                                       static_cast<file_ptr>(s->output_offset), size);
  sinfo->strings = stabs_string_table{};
  return ok;
}

// Maps an input offset to its place in the shrunken section, or to all ones if its record was
// dropped. With records 1 and 2 of five removed, offset 44 lies in record 3 and becomes 44 - 24 =
// 20.
kam_vma _kam_stabs_map_offset(asection* sec, void* stab_data, kam_vma offset) {
  auto* st = static_cast<stabs_section_state*>(stab_data);
  if (st == nullptr) return offset;
  const uint64_t raw = sec->rawsize != 0 ? sec->rawsize : sec->size;
  // Offsets at or past the input end keep their distance from the end: with 60 bytes cut to 36,
  // offset 60 maps to 36. This also keeps the index below within the tables.
  if (offset >= raw) return offset - raw + sec->size;
  if (st->cumulative_skips != nullptr) {
    const uint64_t i = offset / stab_size;
    if (st->string_indices[i] == -1) return ~kam_vma{0};
    return offset - st->cumulative_skips[i];
  }
  return offset;
}
