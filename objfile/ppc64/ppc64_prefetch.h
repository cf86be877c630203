// Walks over an input section's relocations spend most of their time
// waiting for the link entries of the symbols and the sections defining
// them, spread over the whole link's memory.  These helpers start bringing
// them into the cache a few relocations ahead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/section.h"

// (The helpers are always inlined: a helper made of prefetches alone has
// no effect the compiler sees, and a call of it not inlined early is
// taken away as one whose result is unused.)

// Asks for all of link entry H: its state, its ELF flags and lists, its
// port bits.
[[gnu::always_inline]] inline void ppc64_prefetch_whole_entry(const kam_link_hash_entry* h) {
  const char* p = reinterpret_cast<const char*>(h);
  for (size_t at = 0; at < sizeof(ppc_link_hash_entry); at += 64) __builtin_prefetch(p + at);
  __builtin_prefetch(p + sizeof(ppc_link_hash_entry) - 1);
}

// Asks for the section defining H, once H's entry came in.  Only a defined
// symbol's word is a section; a prefetch of anything else does no harm.
[[gnu::always_inline]] inline void ppc64_prefetch_defining_section(const kam_link_hash_entry* h) {
  if (h->type == link_sym_defined || h->type == link_sym_weak_defined) {
    const char* sec = reinterpret_cast<const char*>(h->def_section);
    __builtin_prefetch(sec);
    __builtin_prefetch(sec + offsetof(asection, output_section));
  }
}

// Asks for all the link entries of an input's global symbols at once, when
// a walk comes to the input (its sections follow one another).
[[gnu::always_inline]] inline void ppc64_prefetch_globals(const elf_object_record* ir) {
  if (ir->sym_hashes == nullptr || ir->bad_symtab || ir->symtab_hdr.sh_entsize == 0) return;
  const uint64_t total = ir->symtab_hdr.sh_size / ir->symtab_hdr.sh_entsize;
  const uint64_t first = ir->symtab_hdr.sh_info;
  for (uint64_t i = first; i < total && i < first + 4096; i++)
    __builtin_prefetch(ir->sym_hashes[i - first]);
}

struct ppc64_reloc_prefetch {
  const Elf_Internal_Rela* relocs;
  uint64_t count;
  kam_link_hash_entry** hashes;  // the input's global entries, or NULL
  uint64_t first_global;         // symbol index of hashes[0]
  uint64_t global_end;           // symbol index past the last entry
  bool sections;                 // the defining sections are asked for too

  static constexpr uint64_t entry_distance = 12;
  static constexpr uint64_t section_distance = 6;

  // (WITH_SECTIONS false: a walk that reads no defining section; the
  // entries are then asked for alone, and the first ones need not be
  // waited for to find their sections.)
  [[gnu::always_inline]] ppc64_reloc_prefetch(const elf_object_record* ir,
                                              const Elf_Internal_Rela* r, uint64_t n,
                                              bool with_sections = true)
      : relocs(r), count(n), hashes(ir->sym_hashes), first_global(ir->symtab_hdr.sh_info),
        global_end(ir->symtab_hdr.sh_entsize != 0
                       ? ir->symtab_hdr.sh_size / ir->symtab_hdr.sh_entsize
                       : 0),
        sections(with_sections) {
    if (ir->bad_symtab) hashes = nullptr;
    // Sections mostly have a handful of relocations: the first ones are
    // asked for together, so that their waits overlap.
    if (hashes == nullptr) return;
    for (uint64_t k = 0; k < count && k < entry_distance; k++) entry(k);
    if (!sections) return;
    for (uint64_t k = 0; k < count && k < section_distance; k++) section(k);
  }

  [[gnu::always_inline]] kam_link_hash_entry* entry_at(uint64_t k) const {
    const uint64_t si = relocs[k].r_info >> 32;
    if (si < first_global || si >= global_end) return nullptr;
    return hashes[si - first_global];
  }

  [[gnu::always_inline]] void entry(uint64_t k) const {
    if (const kam_link_hash_entry* h = entry_at(k)) ppc64_prefetch_whole_entry(h);
  }

  // The entry came in by now.
  [[gnu::always_inline]] void section(uint64_t k) const {
    if (const kam_link_hash_entry* h = entry_at(k)) ppc64_prefetch_defining_section(h);
  }

  // Called at relocation K, before it is worked on.
  [[gnu::always_inline]] void at(uint64_t k) const {
    if (hashes == nullptr) return;
    if (k + entry_distance < count) entry(k + entry_distance);
    if (sections && k + section_distance < count) section(k + section_distance);
  }
};

// The next section after SEC in its input whose relocations are cached,
// looked for a few sections on: the one a final link relocates next, as it
// works through an input's sections in order.  NULL when none is found.
[[gnu::always_inline]] inline bool ppc64_relocs_cached(const asection* s) {
  return s->reloc_count != 0 && s->format_data != nullptr &&
         static_cast<const elf_section_record*>(s->format_data)->relocs != nullptr;
}

[[gnu::always_inline]] inline const asection* ppc64_next_relocated_section(const asection* sec) {
  const asection* s = sec->next;
  for (int steps = 0; s != nullptr && steps < 3; steps++, s = s->next)
    if (ppc64_relocs_cached(s)) return s;
  return nullptr;
}

// The sections a pipeline looked ahead to from the section relocated
// last: NEXT, whose first relocations' defining sections it asked for, and
// AFTER, the next one after it, whose entries it asked for (NULL: none).
struct ppc64_pipeline_memo {
  const asection* next;
  const asection* after;
};

// Relocating the sections of an input one after another waits mostly for
// the link entries of the relocations' globals and for the sections
// defining them, one behind the other.  The two waits are taken a section
// apart: when section SEC (RELOCS, N of them) is relocated, the defining
// sections of its first relocations' globals are asked for (their entries
// were asked for while the section before it was relocated, so that they
// are at hand now), and then the entries of the next section's first
// relocations.  Global symbol SI of the input has entry HASHES[SI -
// LOCAL_COUNT] for LOCAL_COUNT <= SI < LOCAL_COUNT + GLOBAL_COUNT.
struct ppc64_relocation_pipeline {
  kam_link_hash_entry* const* hashes;
  uint64_t local_count;
  uint64_t global_count;

  static constexpr uint64_t distance = 12;  // relocations looked at per section

  [[gnu::always_inline]] ppc64_relocation_pipeline(kam_link_hash_entry* const* h,
                                                   uint64_t locals, uint64_t symbols)
      : hashes(h), local_count(locals), global_count(symbols > locals ? symbols - locals : 0) {}

  [[gnu::always_inline]] const kam_link_hash_entry* entry_of(const Elf_Internal_Rela& r) const {
    const uint64_t g = (r.r_info >> 32) - local_count;  // (a local wraps past the count)
    return g < global_count ? hashes[g] : nullptr;
  }

  [[gnu::always_inline]] static const Elf_Internal_Rela* first_end(const Elf_Internal_Rela* relocs,
                                                                   uint64_t n) {
    return relocs + (n < distance ? n : distance);
  }

  // The line of a defined global's section that the fast paths read (its
  // output section and offset there); and for a call to a global a stub is
  // keyed on, what the stub lookup reads first: the name's first byte and
  // the stub the entry keeps.
  [[gnu::always_inline]] void ask_sections(const Elf_Internal_Rela* relocs, uint64_t n) const {
    for (const Elf_Internal_Rela *r = relocs, *end = first_end(relocs, n); r != end; r++)
      if (const kam_link_hash_entry* h = entry_of(*r)) {
        if (h->type == link_sym_defined || h->type == link_sym_weak_defined)
          __builtin_prefetch(reinterpret_cast<const char*>(h->def_section) +
                             offsetof(asection, output_section));
        const auto* e = reinterpret_cast<const ppc_link_hash_entry*>(h);
        if (static_cast<uint32_t>(r->r_info) == R_PPC64_REL24 && e->marks().has_stub) {
          __builtin_prefetch(h->root.string);
          __builtin_prefetch(e->u.stub_cache);
        }
      }
  }

  // The entries' words the fast paths read: from the state (and the
  // port's marks beside it) to the port's stub word at the end.  (An entry
  // is eight-byte aligned: its words may reach into three lines.)
  [[gnu::always_inline]] void ask_entries(const Elf_Internal_Rela* relocs, uint64_t n) const {
    constexpr size_t from = sizeof(kam_hash_entry);  // the state's word, after the key
    constexpr size_t to = sizeof(ppc_link_hash_entry) - 1;
    static_assert(to - from <= 128);
    for (const Elf_Internal_Rela *r = relocs, *end = first_end(relocs, n); r != end; r++)
      if (const kam_link_hash_entry* h = entry_of(*r)) {
        const char* p = reinterpret_cast<const char*>(h);
        __builtin_prefetch(p + from);
        __builtin_prefetch(p + from + 64);
        __builtin_prefetch(p + to);
      }
  }

  // Called as section SEC is about to be relocated, MEMO holding what the
  // call for the input's section relocated before it found: when that
  // section's next was SEC, SEC's next is the one after it, found then.
  [[gnu::always_inline]] void at(const asection* sec, ppc64_pipeline_memo& memo) const {
    const asection* next = sec == memo.next && memo.next != nullptr &&
                                   (memo.after == nullptr || ppc64_relocs_cached(memo.after))
                               ? memo.after
                               : ppc64_next_relocated_section(sec);
    const asection* after = next != nullptr ? ppc64_next_relocated_section(next) : nullptr;
    memo = {next, after};
    if (next == nullptr) return;
    ask_sections(relocs_of(next), next->reloc_count);
    if (after != nullptr) ask_entries(relocs_of(after), after->reloc_count);
  }

  [[gnu::always_inline]] static const Elf_Internal_Rela* relocs_of(const asection* s) {
    return static_cast<const elf_section_record*>(s->format_data)->relocs;
  }
};
