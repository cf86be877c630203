// Editing the .toc sections of PowerPC64 inputs before sizing.
//
// A .toc word referenced only from discarded code goes, and so does a word
// that only holds the address of a nearby local object loaded through an
// addis/ld pair: the pair is retargeted to compute the address itself
// (addis/addi, relocation R_PPC64_TOC16_LO_ADDI on the ld).  Relocations
// into the .toc, symbols defined in it and the TLS words it holds follow
// the words that stay.  A second pass drops the GOT references of GOT
// loads that relocation turns into address computations.
//
// The access to a removed word, as relocation then rewrites it:
//
//   before                              after
//   addis rt,r2,.toc+w@toc@ha           addis rt,r2,x@toc@ha     (TOC16_HA against x)
//   ld    ru,.toc+w@toc@l(rt)           addi  ru,rt,x@toc@l      (TOC16_LO_ADDI against x)
//   .toc+w: .quad x                     (gone)
//
// and, when x lies within 32 kilobytes of the TOC pointer,
//
//   nop
//   addi  ru,r2,x@toc@l

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_kinds.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_prefetch.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/ppc64/ppc64_toc.h"
#include "objfile/section.h"
#include "objfile/ppc64/ppc64_uncount.h"
#include "objfile/io.h"
#include "objfile/section.h"

namespace {

struct heap_free {
  void operator()(void* p) const { free(p); }
};

uint32_t r_type_of(const Elf_Internal_Rela& r) { return static_cast<uint32_t>(r.r_info); }
uint64_t r_sym_of(const Elf_Internal_Rela& r) { return r.r_info >> 32; }
kam* next_input(const kam* f) { return static_cast<kam*>(f->link_data); }

bool is_discarded(const asection* s) {
  return !kam_is_abs_section(s) && s->output_section != nullptr &&
         kam_is_abs_section(s->output_section) &&
         s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

bool is_opd(const asection* s) {
  return kam_is_opd_named(s) ||
         (ppc64_opd_kind_seen && s->format_data != nullptr &&
          ppc64_sec_kind_of(ppc64_section_of(const_cast<asection*>(s))) == PPC64_SEC_OPD);
}

bool code_like(const asection* s) {
  return s->reloc_count != 0 && (s->flags & KAM_SEC_ALLOC) != 0 &&
         (s->flags & KAM_SEC_DEBUGGING) == 0 && !is_opd(s);
}

ppc_link_hash_entry* follow(ppc_link_hash_entry* e) {
  for (int steps = 0; e != nullptr && steps < 64 &&
                      (e->elf.base.type == link_sym_alias || e->elf.base.type == link_sym_warning);
       steps++)
    e = ppc64_entry_of(e->elf.base.link);
  return e;
}

// A relocation's symbol: its section, value, binding and type.
struct toc_symbol {
  ppc_link_hash_entry* entry = nullptr;
  const Elf_Internal_Sym* sym = nullptr;
  asection* section = nullptr;
  kam_vma value = 0;
  bool local = false;  // binds locally
  bool ifunc = false;
  bool section_symbol = false;  // a local symbol of value 0
};

// The symbol counts of an object: its local symbols and all.
struct symbol_counts {
  uint64_t locals, all;
  explicit symbol_counts(const elf_object_record* rec)
      : locals(rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info),
        all(rec->symtab_hdr.sh_entsize != 0 ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize
                                            : 0) {}
};

[[gnu::always_inline]] inline bool lookup(kam_link_info* info, kam* ibfd, const symbol_counts& n,
                                          uint64_t si, const Elf_Internal_Sym* locals,
                                          toc_symbol* out) {
  *out = toc_symbol{};
  elf_object_record* rec = elf_object_of(ibfd);
  const uint64_t local_count = n.locals;
  if (si < local_count) {
    if (locals == nullptr) return false;
    out->sym = &locals[si];
    if (locals[si].st_shndx == SHN_ABS)
      out->section = kam_abs_section();
    else
      out->section = kam_elf_section_by_index(ibfd, locals[si].st_shndx);
    out->value = locals[si].st_value;
    out->local = true;
    out->ifunc = elf_st_type(locals[si].st_info) == STT_GNU_IFUNC;
    out->section_symbol = locals[si].st_value == 0;
    return true;
  }
  if (si >= n.all || rec->sym_hashes == nullptr) return false;
  ppc_link_hash_entry* e = follow(ppc64_entry_of(rec->sym_hashes[si - local_count]));
  if (e == nullptr) return false;
  out->entry = e;
  if (elf_entry_defined(&e->elf)) {
    out->section = e->elf.base.def_section;
    out->value = e->elf.base.def_value;
  }
  out->local = ppc64_refs_resolve_locally(info, &e->elf, false);
  out->ifunc = e->elf.sym_type == STT_GNU_IFUNC;
  return true;
}

[[gnu::always_inline]] inline bool lookup(kam_link_info* info, kam* ibfd, uint64_t si,
                                          const Elf_Internal_Sym* locals, toc_symbol* out) {
  return lookup(info, ibfd, symbol_counts(elf_object_of(ibfd)), si, locals, out);
}

// Where a relocation into the .toc points: the offset, and what its
// symbol is (a global's entry, or a local symbol of value 0).
struct toc_ref {
  kam_vma v = 0;
  bool global = false;
  bool section_symbol = false;
};

// The kinds of relocation the edit follows, by kind number: the accesses
// to a word (the TOC16 family and ADDR64) and the TLS markers that name
// one; one table test per relocation sorts them.
enum toc_ref_class : uint8_t { NOT_FOLLOWED = 0, TOC16_ACCESS, WORD_ACCESS, TLS_MARKER };

struct toc_ref_classes {
  uint8_t of[256] = {};
  constexpr toc_ref_classes() {
    for (const ppc64_reloc_number r : {R_PPC64_TOC16, R_PPC64_TOC16_LO, R_PPC64_TOC16_HI,
                                       R_PPC64_TOC16_HA, R_PPC64_TOC16_DS, R_PPC64_TOC16_LO_DS})
      of[r] = TOC16_ACCESS;
    of[R_PPC64_ADDR64] = WORD_ACCESS;
    for (const ppc64_reloc_number r : {R_PPC64_TLS, R_PPC64_TLSGD, R_PPC64_TLSLD})
      of[r] = TLS_MARKER;
  }
};
constexpr toc_ref_classes toc_ref_class_table;

toc_ref_class ref_class(uint32_t r) {
  return r < 256 ? static_cast<toc_ref_class>(toc_ref_class_table.of[r]) : NOT_FOLLOWED;
}

kam_vma out_address(const asection* s) {
  return s->output_section != nullptr ? s->output_section->vma + s->output_offset : 0;
}

void print_error(kam_link_info* info, const char* format, kam* ibfd, asection* sec,
                 kam_vma offset, const char* text) {
  if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, ibfd, sec, offset, text);
}

enum : uint64_t { REF_FROM_DISCARDED = 1, CAN_OPTIMISE = 2 };

// Whether a global symbol of the object (REC) is defined in TOC.
bool globals_in_toc(const elf_object_record* rec, uint64_t local_count, const asection* toc) {
  if (rec->sym_hashes == nullptr) return false;
  const uint64_t global_count =
      rec->symtab_hdr.sh_entsize != 0 ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize : 0;
  kam_link_hash_entry* const* hashes = rec->sym_hashes;
  const uint64_t n = global_count > local_count ? global_count - local_count : 0;
  auto in_toc = [&](uint64_t i) {
    const ppc_link_hash_entry* e = follow(ppc64_entry_of(hashes[i]));
    return e != nullptr && e->elf.base.def_section == toc && elf_entry_defined(&e->elf);
  };
  // The entries lie all over the link's memory: ask for later ones while
  // one is looked at (far enough ahead that a few misses overlap: the test
  // of each entry is a handful of instructions).
  constexpr uint64_t ahead = 24;
  for (uint64_t i = 0; i < n && i < ahead; i++) __builtin_prefetch(hashes[i]);
  uint64_t i = 0;
  for (; i + ahead < n; i++) {
    __builtin_prefetch(hashes[i + ahead]);
    if (in_toc(i)) return true;
  }
  for (; i < n; i++)
    if (in_toc(i)) return true;
  return false;
}

// Which relocations of one object refer into its .toc, answered from what
// is known of the object once: its local symbols, the .toc's section
// index and whether any global symbol is defined in the .toc.
struct toc_refs {
  kam* ibfd;
  const asection* toc;
  const elf_object_record* rec;
  const Elf_Internal_Sym* locals;
  uint64_t local_count, global_count;
  uint32_t toc_index;
  bool by_index;  // a local symbol is in the .toc exactly when its index is the .toc's
  bool globals;   // some global symbol is defined in the .toc

  toc_refs(kam* f, const asection* s, const Elf_Internal_Sym* l, uint64_t n, bool g)
      : ibfd(f), toc(s), rec(elf_object_of(f)), locals(l), local_count(n), globals(g) {
    global_count =
        rec->symtab_hdr.sh_entsize != 0 ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize : 0;
    toc_index = elf_section_index_of(toc);
    by_index = toc_index != 0 && kam_elf_section_by_index(ibfd, toc_index) == toc;
  }

  // Does REL refer into the .toc, and where (REF)?
  [[gnu::always_inline]] bool find(const Elf_Internal_Rela& rel, toc_ref* ref) const {
    const uint64_t si = r_sym_of(rel);
    if (si < local_count) {
      if (locals == nullptr) return false;
      const Elf_Internal_Sym& sym = locals[si];
      if (by_index) {
        if (sym.st_shndx != toc_index) return false;
      } else if (!local_in_toc(sym)) {
        return false;
      }
      ref->v = sym.st_value + static_cast<kam_vma>(rel.r_addend);
      ref->global = false;
      ref->section_symbol = sym.st_value == 0;
      return true;
    }
    return globals && find_global(rel, si, ref);
  }

  [[gnu::noinline]] bool local_in_toc(const Elf_Internal_Sym& sym) const {
    return sym.st_shndx != SHN_ABS && kam_elf_section_by_index(ibfd, sym.st_shndx) == toc;
  }

  [[gnu::noinline]] bool find_global(const Elf_Internal_Rela& rel, uint64_t si,
                                     toc_ref* ref) const {
    if (si >= global_count || rec->sym_hashes == nullptr) return false;
    const ppc_link_hash_entry* e = follow(ppc64_entry_of(rec->sym_hashes[si - local_count]));
    if (e == nullptr || !elf_entry_defined(&e->elf) || e->elf.base.def_section != toc)
      return false;
    ref->v = e->elf.base.def_value + static_cast<kam_vma>(rel.r_addend);
    ref->global = true;
    ref->section_symbol = false;
    return true;
  }
};

// Edits the .toc of one object; false on failure.
// The relocations of the code looked at in step 4 that step 8 edits
// (those into the .toc, TLS markers included), so that it need not look at
// every relocation again: per section, a run of hits, each with the offset
// in the .toc it found.
struct toc_hit {
  uint64_t v;
  uint32_t k;  // the relocation's index in its section
  bool section_symbol;
  bool marker;  // a TLS marker
};
struct hit_run {
  asection* section;
  Elf_Internal_Rela* relocs;  // the section's relocations, as step 4 read them
  size_t begin, end;
};

// The buffers of one edit over all the inputs, reused from object to
// object (most objects have hits); the edit's caller owns them.
struct toc_edit_buffers {
  std::vector<asection*> order;
  std::vector<asection*> edited;
  std::vector<hit_run> runs;
  // The hits of all runs, grown (never shrunk) to the most relocations
  // one object's code has.
  struct hit_list {
    std::unique_ptr<toc_hit[]> data;
    size_t size = 0, capacity = 0;
    // Room for MORE hits after the last.
    toc_hit* room(size_t more) {
      if (size + more > capacity) {
        const size_t want = std::max(size + more, capacity * 2);
        std::unique_ptr<toc_hit[]> grown(new toc_hit[want]);
        if (size != 0) memcpy(grown.get(), data.get(), size * sizeof(toc_hit));
        data = std::move(grown);
        capacity = want;
      }
      return data.get() + size;
    }
    const toc_hit& operator[](size_t i) const { return data[i]; }
  } hits;
  std::vector<uint64_t> skip;
  std::vector<uint8_t> used;
  std::vector<uint32_t> gone_relocs;  // the .toc's relocations of removed words
};

// 2. Marks the words (of a .toc of SIZE bytes, its relocations TOC_RELOCS)
// that only hold the address of something the TOC pointer reaches:
// CAN_OPTIMISE, with the index of the word's relocation above the flags.
// SKIP is set up by the first word marked unless MARKED says it is;
// whether it is on return.
[[gnu::noinline]] bool mark_address_words(kam_link_info* info, kam* ibfd,
                                          const Elf_Internal_Rela* toc_relocs, uint64_t count,
                                          const Elf_Internal_Sym* locals, uint64_t size,
                                          const asection* tos, uint64_t out_size,
                                          std::vector<uint64_t>& skip, bool marked) {
  const symbol_counts counts(elf_object_of(ibfd));
  const bool pic = kam_link_pic(info);
  const kam_vma toc_vma = tos->vma;
  uint64_t* marks = marked ? skip.data() : nullptr;
  // The words' symbols and their sections lie all over the link's memory.
  const ppc64_reloc_prefetch ahead(elf_object_of(ibfd), toc_relocs, count);
  for (uint64_t k = 0; k < count; k++) {
    ahead.at(k);
    const Elf_Internal_Rela& rel = toc_relocs[k];
    if (r_type_of(rel) != R_PPC64_ADDR64 || (rel.r_offset & 7) != 0 || rel.r_offset >= size)
      continue;
    toc_symbol ts;
    if (!lookup(info, ibfd, counts, r_sym_of(rel), locals, &ts) || ts.section == nullptr ||
        ts.section->output_section == nullptr || is_discarded(ts.section) || !ts.local ||
        (pic && kam_is_abs_section(ts.section)) || ts.ifunc)
      continue;
    const kam_vma val = ts.value + static_cast<kam_vma>(rel.r_addend) + out_address(ts.section);
    const kam_vma d = val - toc_vma;
    if (d + (kam_vma{1} << 31) >= (kam_vma{1} << 32)) continue;
    if (d - out_size + 0x80008000 >= (kam_vma{1} << 32)) continue;
    if (marks == nullptr) {
      skip.assign((size + 15) / 8, 0);
      marks = skip.data();
    }
    marks[rel.r_offset / 8] |= CAN_OPTIMISE | (k << 2);
  }
  return marks != nullptr;
}

// An access to word W through relocation REL (of kind R, in S) that does
// not match the pair the edit rewrites keeps the word.
struct access_check {
  kam* ibfd;
  const ppc64_object_data* obj;
  uint64_t size;
  bool big;
  // The scan found no odd load in the object (most have none): then a load
  // the scan looked at is an `ld` when it can be one at all, as
  // `ppc64_toc_load_is_ld` would answer.
  bool no_odd_loads = obj->odd_toc_loads == nullptr && obj->odd_toc_load_count == 0;

  [[gnu::always_inline]] bool plain_load(asection* s, uint64_t offset, bool* is_ld) const {
    if (no_odd_loads) {
      if (s->format_data == nullptr ||
          !ppc64_section_mark_of(ppc64_section_of(s), ppc64_section_mark::toc_loads_checked) ||
          (s->flags & KAM_SEC_IN_MEMORY) != 0)
        return false;
      *is_ld = offset >= 2;
      return true;
    }
    return ppc64_toc_load_is_ld(obj, s, offset, is_ld);
  }

  [[gnu::always_inline]] void check(asection* s, const Elf_Internal_Rela& rel, uint32_t r,
                                    bool global, uint64_t* skip, uint64_t w) const {
    if ((skip[w] & CAN_OPTIMISE) == 0) return;
    bool keep = r == R_PPC64_TOC16_HA;
    // The scan noted the odd loads on local symbols only.
    if (r == R_PPC64_TOC16_LO_DS && (global || !plain_load(s, rel.r_offset, &keep))) {
      const kam_vma at = big ? rel.r_offset - 2 : rel.r_offset + 3;
      kam_byte b = 0;
      keep = rel.r_offset >= 2 &&
             kam_fetch_section_data(ibfd, s, &b, static_cast<file_ptr>(at), 1) &&
             (b & 0xfc) == 0xe8;
    }
    if (!keep) skip[w] = 0;
  }
};

// 4, for one section of code, when only local symbols can lie in the .toc
// and its section index says which do (most objects): as `collect_hits`,
// the facts of the object held in registers rather than read again after
// every store of a hit.
[[gnu::always_inline]] inline toc_hit* collect_local_hits(const toc_refs& refs,
                                                          const access_check& access,
                                                          asection* s,
                                                          const Elf_Internal_Rela* relocs,
                                                          uint64_t count, uint64_t* skip,
                                                          uint8_t* used, toc_hit* out) {
  const Elf_Internal_Sym* const locals = refs.locals;
  const uint64_t local_count = refs.local_count;
  const uint32_t toc_index = refs.toc_index;
  const uint64_t size = access.size;
  for (uint64_t k = 0; k < count; k++) {
    const Elf_Internal_Rela& rel = relocs[k];
    const uint32_t r = r_type_of(rel);
    const toc_ref_class cls = ref_class(r);
    const uint64_t si = r_sym_of(rel);
    if (cls == NOT_FOLLOWED || si >= local_count) continue;
    const Elf_Internal_Sym& sym = locals[si];
    if (sym.st_shndx != toc_index) continue;
    const kam_vma v = sym.st_value + static_cast<kam_vma>(rel.r_addend);
    *out++ = {v, static_cast<uint32_t>(k), sym.st_value == 0, cls == TLS_MARKER};
    if (cls == TLS_MARKER || v >= size) continue;
    const uint64_t w = v / 8;
    access.check(s, rel, r, false, skip, w);
    used[w] = 1;
  }
  return out;
}

// 4, for one section of code (S, its COUNT relocations RELOCS): every word
// it refers to is used.  Its relocations into the .toc are listed at OUT
// (room for COUNT); returns the end of the list.
[[gnu::always_inline]] inline toc_hit* collect_hits(const toc_refs& refs,
                                                    const access_check& access,
                                        asection* s, const Elf_Internal_Rela* relocs,
                                        uint64_t count, uint64_t* skip, uint8_t* used,
                                        toc_hit* out) {
  const uint64_t size = access.size;
  for (uint64_t k = 0; k < count; k++) {
    const uint32_t r = r_type_of(relocs[k]);
    const toc_ref_class cls = ref_class(r);
    if (cls == NOT_FOLLOWED) continue;
    toc_ref ref;
    if (!refs.find(relocs[k], &ref)) continue;
    *out++ = {ref.v, static_cast<uint32_t>(k), ref.section_symbol, cls == TLS_MARKER};
    if (cls == TLS_MARKER || ref.v >= size) continue;
    const uint64_t w = ref.v / 8;
    access.check(s, relocs[k], r, ref.global, skip, w);
    used[w] = 1;
  }
  return out;
}

// The first relocations of S (up to ten, the most code sections have)
// when they are held in memory.
[[gnu::always_inline]] inline void prefetch_relocs(const asection* s) {
  const auto* es = static_cast<const elf_section_record*>(s->format_data);
  if (es == nullptr || es->relocs == nullptr) return;
  const char* r = reinterpret_cast<const char*>(es->relocs);
  __builtin_prefetch(r);
  __builtin_prefetch(r + 64);
  if (s->reloc_count > 5) {
    __builtin_prefetch(r + 128);
    __builtin_prefetch(r + 192);
  }
}

// The relocations of S: held in memory after the scan for most sections
// (as the loader's lookup would find them), else read.
[[gnu::always_inline]] inline Elf_Internal_Rela* relocs_of(kam* ibfd, kam_link_info* info,
                                                          asection* s, bool keep) {
  const auto* es = static_cast<const elf_section_record*>(s->format_data);
  if (es != nullptr && es->relocs != nullptr) return es->relocs;
  return _kam_elf_load_relocs_with_info(ibfd, info, s, nullptr, nullptr, keep);
}

// 4, for the code sections ORDER[0..CODE): lists the hits of each one
// that has some (RUNS, HITS).  LOCAL_ONLY: only local symbols can lie in
// the .toc, and its section index says which (`collect_local_hits`).
template <bool LOCAL_ONLY>
[[gnu::always_inline]] inline bool collect_code_hits_in(kam_link_info* info, kam* ibfd,
                                                        asection* const* order, size_t code,
                                                        const toc_refs& refs,
                                                        const access_check& access,
                                                        uint64_t* skip, uint8_t* used,
                                                        toc_edit_buffers::hit_list& hits,
                                                        std::vector<hit_run>& runs) {
  for (size_t i = 0; i < code; i++) {
    asection* s = order[i];
    // The sections' records and relocations lie apart: ask for the record
    // two sections on and the relocations of the next (whose record was
    // asked for a section ago).
    if (i + 2 < code) elf_prefetch_section_record(order[i + 2]);
    if (i + 1 < code) prefetch_relocs(order[i + 1]);
    Elf_Internal_Rela* relocs = relocs_of(ibfd, info, s, true);
    if (relocs == nullptr) return false;
    const uint64_t count = s->reloc_count;
    const size_t begin = hits.size;
    toc_hit* const room = hits.room(count);
    toc_hit* const out =
        LOCAL_ONLY ? collect_local_hits(refs, access, s, relocs, count, skip, used, room)
                   : collect_hits(refs, access, s, relocs, count, skip, used, room);
    if (out == room) continue;
    hits.size = begin + static_cast<size_t>(out - room);
    runs.push_back({s, relocs, begin, hits.size});
  }
  return true;
}

// 4, for the code sections ORDER[0..CODE) (the .toc may follow them in
// ORDER): lists the hits of each one that has some (RUNS, HITS).  False
// when relocations cannot be read.
[[gnu::noinline]] bool collect_code_hits(kam_link_info* info, kam* ibfd, asection* const* order,
                                         size_t code, const toc_refs& refs,
                                         const access_check& access, uint64_t* skip,
                                         uint8_t* used, toc_edit_buffers::hit_list& hits,
                                         std::vector<hit_run>& runs) {
  if (refs.by_index && !refs.globals && refs.locals != nullptr)
    return collect_code_hits_in<true>(info, ibfd, order, code, refs, access, skip, used, hits,
                                      runs);
  return collect_code_hits_in<false>(info, ibfd, order, code, refs, access, skip, used, hits,
                                     runs);
}

// 8. What moving the relocations into the .toc asks of the edit: the
// .toc's SIZE and WORDS, the per-word SHIFT (bit 0 for a removed word)
// and marks (SKIP), and the .toc's relocations.  OK goes false once a
// relocation that cannot follow its word was reported.
struct word_moves {
  kam_link_info* info;
  kam* ibfd;
  const toc_refs* refs;
  uint64_t size, words, local_count;
  const uint64_t* shift;
  const uint64_t* skip;
  const Elf_Internal_Rela* toc_relocs;
  bool ok = true;

  bool gone(uint64_t w) const { return w < words && (shift[w] & 1) != 0; }
  uint64_t before(uint64_t w) const { return shift[w < words ? w : words] & ~uint64_t{1}; }

  // One relocation REL of S referring to offset V of the .toc (its symbol
  // a section symbol: SECTION_SYMBOL; a TLS marker: MARKER).
  [[gnu::always_inline]] void apply(asection* s, Elf_Internal_Rela& rel, kam_vma v,
                                    bool section_symbol, bool marker, bool unallocated) {
    if (v > size) v = size;
    const uint64_t w = v / 8;
    if (gone(w)) {
      if ((skip[w] & REF_FROM_DISCARDED) != 0) return;
      // The TLS markers of accesses through .toc words name the word too.
      if (!marker && !unallocated) {
        const uint32_t r = r_type_of(rel);
        const Elf_Internal_Rela& word = toc_relocs[skip[w] >> 2];
        if (r == R_PPC64_TOC16_HA || r == R_PPC64_TOC16_LO_DS) {
          rel.r_info = (word.r_info & ~uint64_t{0xffffffff}) |
                       (r == R_PPC64_TOC16_HA ? R_PPC64_TOC16_HA : R_PPC64_TOC16_LO_ADDI);
          rel.r_addend = word.r_addend;
          // The word held the address of another word of this .toc:
          // follow that word too.
          toc_ref target;
          if (r_sym_of(word) < local_count && refs->find(word, &target) &&
              target.section_symbol)
            rel.r_addend = static_cast<int64_t>(static_cast<uint64_t>(rel.r_addend) -
                                                before((target.v < size ? target.v : size) / 8));
          return;
        }
        const reloc_howto_type* howto = ppc64_elf_howto_of(r);
        print_error(info, "%H: %s references optimized away TOC entry\n", ibfd, s, rel.r_offset,
                    howto != nullptr ? howto->display_name : "");
        kam_set_error(KAM_E_BAD_VALUE);
        ok = false;
        return;
      }
    }
    // (A damaged addend wraps as its field does.)
    if (section_symbol)
      rel.r_addend = static_cast<int64_t>(static_cast<uint64_t>(rel.r_addend) - before(w));
  }
};

// 8, for the hits RUN of code section S that step 4 listed: as
// `word_moves::apply` for each, the edit's facts held in registers rather
// than read again after every store to a relocation.
struct move_facts {
  uint64_t size, words, local_count;
  const uint64_t* shift;
  const uint64_t* skip;
  const Elf_Internal_Rela* toc_relocs;
};

[[gnu::always_inline]] inline void apply_hits(word_moves& m, const move_facts f, asection* s,
                                              const hit_run& run,
                                              const toc_edit_buffers::hit_list& hits) {
  const uint64_t size = f.size, words = f.words, local_count = f.local_count;
  const uint64_t* const shift = f.shift;
  const uint64_t* const skip = f.skip;
  const Elf_Internal_Rela* const toc_relocs = f.toc_relocs;
  Elf_Internal_Rela* const relocs = run.relocs;
  for (size_t i = run.begin; i < run.end; i++) {
    const toc_hit& hit = hits[i];
    Elf_Internal_Rela& rel = relocs[hit.k];
    const uint64_t w = (hit.v > size ? size : hit.v) / 8;
    if (w < words && (shift[w] & 1) != 0) {
      if ((skip[w] & REF_FROM_DISCARDED) != 0) continue;
      if (!hit.marker) {
        const uint32_t r = r_type_of(rel);
        if (r != R_PPC64_TOC16_HA && r != R_PPC64_TOC16_LO_DS) {
          // (Reported there.)
          m.apply(s, rel, hit.v, hit.section_symbol, false, false);
          continue;
        }
        const Elf_Internal_Rela& word = toc_relocs[skip[w] >> 2];
        rel.r_info = (word.r_info & ~uint64_t{0xffffffff}) |
                     (r == R_PPC64_TOC16_HA ? R_PPC64_TOC16_HA : R_PPC64_TOC16_LO_ADDI);
        rel.r_addend = word.r_addend;
        toc_ref target;
        if (r_sym_of(word) < local_count && m.refs->find(word, &target) && target.section_symbol)
          rel.r_addend = static_cast<int64_t>(static_cast<uint64_t>(rel.r_addend) -
                                              m.before((target.v < size ? target.v : size) / 8));
        continue;
      }
    }
    if (hit.section_symbol)
      rel.r_addend = static_cast<int64_t>(static_cast<uint64_t>(rel.r_addend) -
                                          (shift[w < words ? w : words] & ~uint64_t{1}));
  }
}

// 8. Relocations into the .toc follow their words.  Those against a
// section symbol change their addends; those against other symbols keep
// them, as the symbols move (steps 9 and 10).  In unallocated sections a
// reference to a removed word names the next word kept, as the symbol
// defined on it does.  False when relocations cannot be read.
[[gnu::noinline]] bool move_references(word_moves& m, const std::vector<asection*>& edited,
                                       asection* const* code, size_t code_count,
                                       const std::vector<hit_run>& runs,
                                       const toc_edit_buffers::hit_list& hits) {
  const move_facts facts{m.size, m.words, m.local_count, m.shift, m.skip, m.toc_relocs};
  size_t next_code = 0, next_run = 0;
  for (asection* s : edited) {
    // The code sections CODE were looked at in step 4 (in this order), and
    // it found where their hits point (those with none have no run).
    if (next_code < code_count && code[next_code] == s) {
      next_code++;
      if (next_run == runs.size() || runs[next_run].section != s) continue;
      apply_hits(m, facts, s, runs[next_run++], hits);
      continue;
    }
    const bool unallocated = (s->flags & KAM_SEC_ALLOC) == 0;
    Elf_Internal_Rela* relocs = relocs_of(m.ibfd, m.info, s, true);
    if (relocs == nullptr) return false;
    for (uint64_t k = 0; k < s->reloc_count; k++) {
      const toc_ref_class cls = ref_class(r_type_of(relocs[k]));
      toc_ref ref;
      if (cls == NOT_FOLLOWED || !m.refs->find(relocs[k], &ref)) continue;
      m.apply(s, relocs[k], ref.v, ref.section_symbol, cls == TLS_MARKER, unallocated);
    }
  }
  return true;
}


// A file's section records are made one after the other from its section
// table's memory, so they mostly lie in a row: the walk over them by their
// links, each miss waiting for the one before, asks meanwhile for the
// record a few places past S.  (A guess: a prefetch of memory that holds
// no record costs nothing.)
[[gnu::always_inline]] inline void prefetch_later_section(const asection* s) {
  constexpr uintptr_t ahead = 8 * sizeof(asection);
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(s) + ahead));
}

bool edit_object_toc(kam_link_info* info, kam* ibfd, asection* toc, toc_edit_buffers& buffers) {
  elf_object_record* rec = elf_object_of(ibfd);
  ppc64_object_data* obj = ppc64_object_of(ibfd);
  const uint64_t local_count = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
  // What the scan kept of the file serves when it is there.
  const bool from_scan = obj->toc_edit_ready && (toc->flags & KAM_SEC_IN_MEMORY) == 0;
  std::unique_ptr<Elf_Internal_Sym, heap_free> read_locals;
  const Elf_Internal_Sym* locals = nullptr;
  if (from_scan) {
    locals = obj->toc_edit_locals;
  } else if (local_count != 0) {
    read_locals.reset(kam_elf_get_elf_syms(ibfd, &rec->symtab_hdr, local_count, 0, nullptr,
                                           nullptr, nullptr));
    if (!read_locals) return false;
    locals = read_locals.get();
  }
  // Symbols defined inside the .toc move with their words: note whether
  // there are any (most objects have none, and then relocations against
  // global symbols need no look at the symbols' sections).
  ppc64_section_data* tsd = ppc64_section_of(toc);
  if (ppc64_sec_kind_of(tsd) != PPC64_SEC_NORMAL && ppc64_sec_kind_of(tsd) != PPC64_SEC_TOC)
    return true;
  // (The scan answered the first while it had the symbols at hand.)
  const bool toc_locals = from_scan ? obj->toc_edit_locals_in_toc != 0
                                    : ppc64_locals_in_toc(ibfd, locals, local_count, toc);
  // (The scan read from the symbol table whether any global could be.)
  const bool toc_globals =
      !(from_scan && obj->toc_edit_no_toc_globals) && globals_in_toc(rec, local_count, toc);

  const uint64_t size = toc->size;
  const uint64_t words = size / 8;
  // The marks per word, set up by the first word marked.
  std::vector<uint64_t>& skip = buffers.skip;
  bool marked = false;
  auto need_skip = [&]() {
    if (!marked) skip.assign((size + 15) / 8, 0);
    marked = true;
  };
  const toc_refs refs(ibfd, toc, locals, local_count, toc_globals);

  // 1. Words referenced from discarded code.  The walk also lists the kept
  // code step 4 looks at (the .toc is never discarded: the caller skips it)
  // and the sections whose relocations step 8 edits.
  std::vector<asection*>& order = buffers.order;
  std::vector<asection*>& edited = buffers.edited;
  order.clear();
  edited.clear();
  // The scan kept no relocations of discarded code: they are read from
  // the file, which is mapped for the first of them (rather than read a
  // table at a time) and let go with the rest of the file's edit.
  struct view_release {
    kam* f = nullptr;
    ~view_release() {
      if (f != nullptr) kam_cache_release_view(f);
    }
  } release;
  for (asection* s = ibfd->sections; s != nullptr; s = s->next) {
    prefetch_later_section(s);
    if (s == toc || s->reloc_count == 0) continue;
    const bool discarded = is_discarded(s);
    // Unallocated sections (debugging information) can refer only to data
    // defined in the .toc.
    if (!discarded && ((s->flags & KAM_SEC_ALLOC) != 0 || toc_locals || toc_globals))
      edited.push_back(s);
    if (!code_like(s)) continue;
    if (!discarded) {
      order.push_back(s);
      continue;
    }
    if (release.f == nullptr) {
      kam_cache_map_view(ibfd);
      release.f = ibfd;
    }
    Elf_Internal_Rela* relocs = _kam_elf_load_relocs_with_info(ibfd, info, s, nullptr, nullptr, false);
    if (relocs == nullptr) return false;
    for (uint64_t k = 0; k < s->reloc_count; k++) {
      toc_ref ref;
      if (ref_class(r_type_of(relocs[k])) != TOC16_ACCESS || !refs.find(relocs[k], &ref))
        continue;
      if (ref.v < size && (ref.v & 7) == 0) {
        need_skip();
        skip[ref.v / 8] |= REF_FROM_DISCARDED;
      }
    }
    _kam_elf_free_relocs(s, relocs);
  }

  // 2. Words that only hold the address of something the TOC pointer
  // reaches.
  Elf_Internal_Rela* toc_relocs = nullptr;
  const asection* tos = toc->output_section;
  const uint64_t out_size = tos->rawsize != 0 ? tos->rawsize : tos->size;
  if (!obj->has_small_toc_reloc && out_size < (uint64_t{1} << 31) &&
      toc->reloc_count != 0) {
    toc_relocs = _kam_elf_load_relocs_with_info(ibfd, info, toc, nullptr, nullptr, true);
    if (toc_relocs == nullptr) return false;
    marked = mark_address_words(info, ibfd, toc_relocs, toc->reloc_count, locals, size, tos,
                                out_size, skip, marked);
  }

  // 3.
  if (!marked) {
    if (toc_relocs != nullptr) _kam_elf_free_relocs(toc, toc_relocs);
    return true;
  }

  // 4. Words referenced from kept code, the .toc looked at last.
  std::vector<uint8_t>& used = buffers.used;
  used.assign((size + 7) / 8, 0);
  const bool big = ibfd->target->data_endian == KAM_ENDIAN_BIG;
  if (code_like(toc)) order.push_back(toc);
  // The relocations step 8 edits (hit_run).
  std::vector<hit_run>& runs = buffers.runs;
  toc_edit_buffers::hit_list& hits = buffers.hits;
  runs.clear();
  hits.size = 0;
  const access_check access{ibfd, obj, size, big};
  // The .toc comes last, when it is looked at.
  const size_t code = !order.empty() && order.back() == toc ? order.size() - 1 : order.size();
  if (!collect_code_hits(info, ibfd, order.data(), code, refs, access, skip.data(),
                         used.data(), hits, runs))
    return false;
  if (code < order.size()) {
    asection* s = toc;
    Elf_Internal_Rela* relocs =
        toc_relocs != nullptr
            ? toc_relocs
            : _kam_elf_load_relocs_with_info(ibfd, info, s, nullptr, nullptr, true);
    if (relocs == nullptr) return false;
    const uint64_t count = s->reloc_count;
    // The .toc itself: a word is used when a used word (or one not
    // referenced from discarded code) refers to it, until no more are.
    for (uint32_t rounds = 0; rounds < 1u << 20; rounds++) {
      bool again = false;
      for (uint64_t k = 0; k < count; k++) {
        const toc_ref_class cls = ref_class(r_type_of(relocs[k]));
        if (cls == NOT_FOLLOWED) continue;
        toc_ref ref;
        if (!refs.find(relocs[k], &ref)) continue;
        if (cls == TLS_MARKER || ref.v >= size) continue;
        const uint64_t w = ref.v / 8;
        access.check(s, relocs[k], r_type_of(relocs[k]), ref.global, skip.data(), w);
        const uint64_t from = relocs[k].r_offset / 8;
        if (from < used.size() && (used[from] || (skip[from] & REF_FROM_DISCARDED) == 0) &&
            !used[w]) {
          used[w] = 1;
          again = true;
        }
      }
      if (!again) break;
    }
  }

  // 5. Merge.
  bool some_unused = false;
  uint64_t last = 0;
  for (uint64_t w = 0; w < words; w++) {
    if (used[w]) {
      skip[w] &= ~uint64_t{REF_FROM_DISCARDED};
      if ((skip[w] & CAN_OPTIMISE) != 0) some_unused = true;
      last = 0;
    } else if ((skip[w] & REF_FROM_DISCARDED) != 0) {
      some_unused = true;
      last = REF_FROM_DISCARDED;
    } else {
      skip[w] = last;
    }
  }
  // 6.
  if (!some_unused) return true;

  // 7. Slide the kept words down.
  // The edited words live as long as the object.
  kam_byte* contents = from_scan ? obj->toc_edit_contents : nullptr;
  if (contents == nullptr) {
    contents = static_cast<kam_byte*>(kam_obj_alloc(ibfd, size != 0 ? size : 1));
    if (contents == nullptr) return false;
    if (!kam_fetch_section_data(ibfd, toc, contents, 0, size)) return false;
  }
  // Per word: the bytes removed before it, bit 0 for a removed word; the
  // entry after the last word holds the total.  Kept with the section for
  // the symbols that move with their words.
  auto* shift = static_cast<uint64_t*>(kam_obj_alloc(ibfd, (words + 1) * sizeof(uint64_t)));
  if (shift == nullptr) return false;
  uint64_t removed = 0, out = 0;
  for (uint64_t w = 0; w < words; w++) {
    if ((skip[w] & (REF_FROM_DISCARDED | CAN_OPTIMISE)) != 0) {
      shift[w] = removed | 1;
      removed += 8;
      continue;
    }
    shift[w] = removed;
    if (out != w * 8) memmove(contents + out, contents + w * 8, 8);
    out += 8;
  }
  shift[words] = removed;
  if (size > words * 8) memmove(contents + out, contents + words * 8, size - words * 8);

  // 8. Relocations into the .toc follow their words.
  word_moves moves{info, ibfd, &refs, size, words, local_count, shift, skip.data(), toc_relocs};
  if (!move_references(moves, edited, order.data(), code, runs, hits)) return false;
  if (!moves.ok) return false;

  // 9. Local symbols on removed words move to the next word kept; the
  // final link asks `ppc64_elf_toc_symbol_offset` for their new values.
  if (toc_locals) {
    for (uint64_t i = 1; i < local_count; i++) {
      const Elf_Internal_Sym& sym = locals[i];
      if (sym.st_value == 0 || elf_st_type(sym.st_info) == STT_SECTION ||
          kam_elf_section_by_index(ibfd, sym.st_shndx) != toc)
        continue;
      const uint64_t w = (sym.st_value < size ? sym.st_value : size) / 8;
      if (!moves.gone(w)) continue;
      const char* name = kam_elf_name_of_symbol(ibfd, &rec->symtab_hdr, &sym, toc);
      _kam_report_error("%s defined on removed toc entry", name != nullptr ? name : "");
    }
  }
  // 10. Global symbols defined in the .toc move now.
  ppc64_toc_move move{toc, shift, false};
  if (toc_globals) {
    const uint64_t global_count = rec->symtab_hdr.sh_entsize != 0
                                      ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize
                                      : 0;
    toc->rawsize = size;
    for (uint64_t i = local_count; i < global_count; i++) {
      ppc_link_hash_entry* e = follow(ppc64_entry_of(rec->sym_hashes[i - local_count]));
      if (e != nullptr) ppc64_elf_move_toc_symbol(link_entry_of(&e->elf), &move);
    }
  }

  // 11. The .toc's own relocations.
  if (toc_relocs == nullptr && toc->reloc_count != 0) {
    toc_relocs = _kam_elf_load_relocs_with_info(ibfd, info, toc, nullptr, nullptr, true);
    if (toc_relocs == nullptr) return false;
  }
  // Those of removed words come off the dynamic-relocation counts (before
  // the kept ones move down over them).
  // (The list has room for every relocation; it grows, never shrinks.)
  std::vector<uint32_t>& gone_relocs = buffers.gone_relocs;
  const uint64_t toc_reloc_count = toc->reloc_count;
  if (gone_relocs.size() < toc_reloc_count) gone_relocs.resize(toc_reloc_count);
  uint32_t* const gone_list = gone_relocs.data();
  size_t gone_count = 0;
  for (uint64_t k = 0; k < toc_reloc_count; k++)
    if (moves.gone(toc_relocs[k].r_offset / 8))
      gone_list[gone_count++] = static_cast<uint32_t>(k);
  if (gone_count != 0 &&
      !ppc64_elf_uncount_dyn_relocs(toc_relocs, gone_list, gone_count, toc, info, locals))
    return false;
  uint64_t kept = 0;
  size_t next_gone = 0;
  for (uint64_t k = 0; k < toc_reloc_count; k++) {
    if (next_gone < gone_count && gone_list[next_gone] == k) {
      next_gone++;
      continue;
    }
    Elf_Internal_Rela rel = toc_relocs[k];
    const uint64_t w = rel.r_offset / 8;
    // Relocations against the .toc itself follow as well.
    toc_ref ref;
    if (refs.find(rel, &ref) && ref.section_symbol) {
      const kam_vma v = ref.v > size ? size : ref.v;
      rel.r_addend = static_cast<int64_t>(static_cast<uint64_t>(rel.r_addend) -
                                          moves.before(v / 8));
    }
    rel.r_offset -= moves.before(w);
    toc_relocs[kept++] = rel;
  }
  toc->reloc_count = static_cast<uint32_t>(kept);
  elf_section_record* esec = elf_section_of(toc);
  esec->relocs = toc_relocs;
  if (elf_reloc_slot_used(esec->rela))
    elf_reloc_slot_set_size(esec->rela, kept * elf_reloc_slot_entsize(esec->rela));

  // The TLS words' symbols follow their words.
  ppc64_section_state* tstate = ppc64_section_state_for(toc);
  if (tstate == nullptr) return false;
  if (ppc64_sec_kind_of(tsd) == PPC64_SEC_TOC && tstate->u.toc.toc_symndx != nullptr) {
    uint32_t* symndx = tstate->u.toc.toc_symndx;
    uint64_t* addend = tstate->u.toc.toc_addend;
    const uint64_t spare = symndx[words];
    uint64_t n = 0;
    for (uint64_t w = 0; w < words; w++) {
      if (moves.gone(w)) continue;
      symndx[n] = symndx[w];
      addend[n] = addend[w];
      n++;
    }
    symndx[n] = static_cast<uint32_t>(spare);
    for (uint64_t w = n + 1; w <= words; w++) symndx[w] = 0;
    for (uint64_t w = n; w <= words; w++) addend[w] = 0;
  } else {
    tstate->u.toc.toc_symndx = nullptr;
    tstate->u.toc.toc_addend = nullptr;
  }
  ppc64_set_sec_kind(tsd, PPC64_SEC_TOC);
  tstate->u.toc.toc_shift = shift;
  toc->rawsize = size;
  toc->size = size - removed;
  toc->contents = contents;
  toc->flags |= KAM_SEC_IN_MEMORY;
  toc->section_state.contents_mapped = 0;
  return true;
}

// Checks the instructions under one section's TOC and GOT relocations
// (CHECK), or has the GOT loads that relocation can turn into address
// computations give up their GOT references.  An object with an
// instruction of unknown form keeps all its GOT loads.
bool drop_got_indirections(kam_link_info* info, kam* ibfd, asection* sec,
                           const Elf_Internal_Sym* locals, kam_vma got_base, bool check) {
  Elf_Internal_Rela* relocs =
      _kam_elf_load_relocs_with_info(ibfd, info, sec, nullptr, nullptr, info->keep_memory);
  if (relocs == nullptr) return false;
  ppc64_object_data* obj = ppc64_object_of(ibfd);
  auto word_at = [&](kam_vma at, uint32_t* w) {
    kam_byte b[4];
    if (!kam_fetch_section_data(ibfd, sec, b, static_cast<file_ptr>(at), 4)) return false;
    *w = ibfd->target->data_load32(b);
    return true;
  };
  for (uint64_t k = 0; k < sec->reloc_count; k++) {
    const Elf_Internal_Rela& rel = relocs[k];
    const uint32_t r = r_type_of(rel);
    const kam_vma at = rel.r_offset & ~kam_vma{3};
    uint32_t insn = 0;
    if (check && ppc64_optrel_insn_fine(r, 0) >= 0) {
      if (!word_at(at, &insn)) continue;
      if (ppc64_optrel_insn_fine(r, insn) == 0) {
        obj->unexpected_toc_insn = 1;
        char text[16];
        snprintf(text, sizeof text, "%#08x", insn);
        print_error(info, "%H: got/toc optimization is not supported for %s instruction\n", ibfd,
                    sec, at, text);
        continue;
      }
    }
    if (check || (r != R_PPC64_GOT16_HA && r != R_PPC64_GOT16_LO_DS && r != R_PPC64_GOT_PCREL34))
      continue;
    if (r != R_PPC64_GOT_PCREL34 && !word_at(at, &insn)) continue;
    toc_symbol ts;
    if (!lookup(info, ibfd, r_sym_of(rel), locals, &ts) || ts.section == nullptr ||
        ts.section->output_section == nullptr || is_discarded(ts.section) || ts.ifunc ||
        !ts.local || (kam_link_pic(info) && kam_is_abs_section(ts.section)))
      continue;
    const kam_vma val = ts.value + static_cast<kam_vma>(rel.r_addend) + out_address(ts.section);
    if (r == R_PPC64_GOT_PCREL34) {
      const kam_vma from = out_address(sec) + rel.r_offset;
      uint32_t w2 = 0;
      if (val - from + 0x1e0000000 >= 0x3c0000000 || !word_at(rel.r_offset, &insn) ||
          (insn & 0xfffc0000) != 0x04100000 || !word_at(rel.r_offset + 4, &w2) ||
          (w2 >> 26) != 57)
        continue;
    } else {
      if (val - got_base + 0x78007800 >= 0xf0000000) continue;
      if (r == R_PPC64_GOT16_HA ? (insn & 0xfc1f0000) != 0x3c020000
                                : (insn & 0xfc000003) != 0xe8000000)
        continue;
    }
    ppc64_got_entry* e = nullptr;
    if (ts.entry != nullptr) {
      e = static_cast<ppc64_got_entry*>(ts.entry->elf.got_slot.entry_list);
    } else {
      ppc64_local_tables t;
      if (ppc64_local_tables_of(ibfd, false, &t)) e = t.got[r_sym_of(rel)];
    }
    for (; e != nullptr; e = e->next)
      if (e->addend == rel.r_addend && e->owner == ibfd && e->tls_kind == 0) break;
    // No entry: the scan of this input failed before it (and said why).
    if (e == nullptr || e->slot.refcount <= 0) continue;
    e->slot.refcount--;
  }
  _kam_elf_free_relocs(sec, relocs);
  return true;
}

// Where offset V of a .toc of RAWSIZE bytes lies once the words SHIFT
// marks are gone.
kam_vma moved_offset(const uint64_t* shift, uint64_t rawsize, kam_vma v) {
  const uint64_t w = (v < rawsize ? v : rawsize) / 8;
  if ((shift[w] & 1) != 0) return w * 8 - (shift[w] & ~uint64_t{1});
  return v - shift[w];
}

}  // namespace

bool ppc64_locals_in_toc(kam* ibfd, const Elf_Internal_Sym* locals, uint64_t local_count,
                         const asection* toc) {
  for (uint64_t i = 1; i < local_count; i++) {
    const Elf_Internal_Sym& s = locals[i];
    if (s.st_value != 0 && elf_st_type(s.st_info) != STT_SECTION &&
        kam_elf_section_by_index(ibfd, s.st_shndx) == toc)
      return true;
  }
  return false;
}

kam_vma ppc64_elf_toc_symbol_offset(asection* toc, kam_vma offset) {
  if (toc == nullptr || toc->format_data == nullptr || toc->owner == nullptr ||
      !ppc64_is_elf_file(toc->owner))
    return offset;
  const ppc64_section_data* sd = ppc64_section_of(toc);
  const ppc64_section_state& state = ppc64_section_state_of(sd);
  if (ppc64_sec_kind_of(sd) != PPC64_SEC_TOC || state.u.toc.toc_shift == nullptr) return offset;
  return moved_offset(state.u.toc.toc_shift, toc->rawsize, offset);
}

bool ppc64_elf_move_toc_symbol(kam_link_hash_entry* h, void* data) {
  auto* m = static_cast<ppc64_toc_move*>(data);
  ppc_link_hash_entry* e = ppc64_entry_of(h);
  if (!elf_entry_defined(&e->elf) || e->marks().value_adjusted) return true;
  asection* s = e->elf.base.def_section;
  if (s == m->toc) {
    const kam_vma v = e->elf.base.def_value;
    const uint64_t w = (v < s->rawsize ? v : s->rawsize) / 8;
    if ((m->skip[w] & 1) != 0)
      _kam_report_error("%s defined on removed toc entry", e->elf.base.root.string);
    e->elf.base.def_value = moved_offset(m->skip, s->rawsize, v);
    e->marks().value_adjusted = 1;
  } else if (s != nullptr && s->name != nullptr && strcmp(s->name, ".toc") == 0) {
    m->global_toc_syms = true;
  }
  return true;
}

bool ppc64_elf_prune_toc(kam_link_info* info) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return false;
  htab->toc_edit_run = 1;
  toc_edit_buffers buffers;
  for (kam* ibfd = info->inputs; ibfd != nullptr; ibfd = next_input(ibfd)) {
    if (!ppc64_is_elf_file(ibfd)) continue;
    // The scan looked the .toc up already when it kept it for the edit.
    const ppc64_object_data* obj = ppc64_object_of(ibfd);
    asection* toc =
        obj->toc_edit_ready ? obj->toc_edit_section : kam_find_section(ibfd, ".toc");
    if (toc == nullptr || toc->size == 0 || (toc->flags & KAM_SEC_HAS_CONTENTS) == 0 ||
        toc->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS || toc->output_section == nullptr ||
        is_discarded(toc))
      continue;
    // The edit's tables are sized from the .toc: a size its file cannot
    // back is refused (the scan has said so already).
    if (_kam_section_size_refused(ibfd, toc)) return false;
    // The input's view was released after the scan.  What the scan kept
    // of it is usually all the edit needs; else map it again for the edit
    // instead of reading its pieces one system call at a time.
    const bool map = !obj->toc_edit_ready;
    if (map) kam_cache_map_view(ibfd);
    const bool ok = edit_object_toc(info, ibfd, toc, buffers);
    if (map) kam_cache_release_view(ibfd);
    if (!ok) return false;
  }

  std::vector<asection*> got_loads;
  for (kam* ibfd = info->inputs; ibfd != nullptr; ibfd = next_input(ibfd)) {
    if (!ppc64_is_elf_file(ibfd) || !ppc64_object_of(ibfd)->got_edit_wanted) continue;
    const asection* got = ppc64_object_of(ibfd)->got;
    const kam_vma g = got != nullptr ? out_address(got) + 0x8000 : 0;
    elf_object_record* rec = elf_object_of(ibfd);
    const uint64_t local_count = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
    ppc64_object_data* obj = ppc64_object_of(ibfd);
    // The scan checked the instructions of most sections already, and only
    // sections with GOT loads have any to give up: the others need neither
    // pass (nor the file).  Which of the two passes a section needs:
    constexpr unsigned CHECK_PASS = 1, GOT_PASS = 2;
    auto wanted = [&](asection* sec) -> unsigned {
      if (sec->reloc_count == 0 || sec->format_data == nullptr ||
          !ppc64_section_mark_of(ppc64_section_of(sec), ppc64_section_mark::has_optrel) ||
          sec->output_section == nullptr || is_discarded(sec))
        return 0;
      const ppc64_section_data* sd = ppc64_section_of(sec);
      if (ppc64_section_bit_of(sec, ppc64_section_bit::has_tls_reloc) ||
          (sec->flags & KAM_SEC_IN_MEMORY) != 0)
        return CHECK_PASS | GOT_PASS;
      return (ppc64_section_mark_of(sd, ppc64_section_mark::optrel_insns_fine) ? 0u : CHECK_PASS) |
             (ppc64_section_mark_of(sd, ppc64_section_mark::has_got_load) ? GOT_PASS : 0u);
    };
    std::unique_ptr<Elf_Internal_Sym, heap_free> read_locals;
    const Elf_Internal_Sym* locals = obj->toc_edit_ready ? obj->toc_edit_locals : nullptr;
    // The file is mapped (and its local symbols read) for the first
    // section that needs either pass.
    struct view_release {
      kam* f = nullptr;
      ~view_release() {
        if (f != nullptr) kam_cache_release_view(f);
      }
    } release;
    auto edit = [&](asection* sec, bool check) {
      if (release.f == nullptr) {
        kam_cache_map_view(ibfd);
        release.f = ibfd;
      }
      if (locals == nullptr && local_count != 0) {
        read_locals.reset(kam_elf_get_elf_syms(ibfd, &rec->symtab_hdr, local_count, 0, nullptr,
                                               nullptr, nullptr));
        if (!read_locals) return false;
        locals = read_locals.get();
      }
      return drop_got_indirections(info, ibfd, sec, locals, g, check);
    };
    // One walk over the sections checks the instructions and lists the
    // sections whose GOT loads go once every check is done.
    got_loads.clear();
    for (asection* sec = ibfd->sections; sec != nullptr; sec = sec->next) {
      const unsigned passes = wanted(sec);
      if ((passes & CHECK_PASS) != 0 && !edit(sec, true)) return false;
      if ((passes & GOT_PASS) != 0) got_loads.push_back(sec);
    }
    if (obj->unexpected_toc_insn) continue;
    for (asection* sec : got_loads)
      if (!edit(sec, false)) return false;
  }
  return true;
}
