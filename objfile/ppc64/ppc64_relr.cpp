// Packed relative relocations of PowerPC64 links (.relr.dyn).

#include "objfile/ppc64/ppc64_relr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/section.h"

namespace {

// Collects the words of the output that the loader only has to shift by the load address, then
// packs their sorted addresses into .relr.dyn. Sizing gathers sites from the branch table, the
// local symbols of each input and a walk over the globals, and encodes them once just to count
// words. Writing computes the addresses again from the same site list, encodes them for real and
// pads what is left. Sites, their count and the error flag live in the link table, so GOT and PLT
// offsets must be assigned before sizing, and sizing must run before writing.
constexpr uint64_t kNone = ~uint64_t{0};
// Bits of a bitmap word that name words (bit 0 marks the word a bitmap).
constexpr uint64_t kBitmapWords = 63;

kam_vma output_address_of(const asection* sec) {
  if (sec == nullptr || sec->output_section == nullptr) return 0;
  return sec->output_section->vma + sec->output_offset;
}

// GOT words of LIST (entries of one symbol) the loader only relocates.
bool add_got_words(ppc_link_hash_table* htab, ppc64_got_entry* list) {
  for (ppc64_got_entry* e = list; e != nullptr; e = e->next) {
    // TLS entries hold module numbers or thread offsets, which do not move with the load address.
    if (e->is_indirect || e->tls_kind != 0 || e->slot.offset == kNone) continue;
    ppc64_object_data* owner = ppc64_is_elf_file(e->owner) ? ppc64_object_of(e->owner) : nullptr;
    if (owner == nullptr || owner->got == nullptr) continue;
    // Bit 0 of the offset is not part of the address: 0x19 names the word at 0x18.
    if (!ppc64_relr_add_site(htab, owner->got, e->slot.offset & ~uint64_t{1})) return false;
  }
  return true;
}

// Callers check that `local_plt` exists before calling.
bool add_plt_words(ppc_link_hash_table* htab, ppc64_plt_entry* list) {
  for (ppc64_plt_entry* p = list; p != nullptr; p = p->next) {
    if (p->slot.offset == kNone) continue;
    if (!ppc64_relr_add_site(htab, htab->local_plt, p->slot.offset)) return false;
  }
  return true;
}

// The GOT and (ELFv2) local PLT words of the local symbols of IBFD.
bool add_local_words(ppc_link_hash_table* htab, kam* ibfd) {
  ppc64_local_tables t;
  // No tables means the scan noted no GOT or PLT use of a local symbol, so there is nothing to
  // add.
  if (!ppc64_local_tables_of(ibfd, false, &t)) return true;
  const uint64_t n = elf_object_of(ibfd)->symtab_hdr.sh_info;
  elf_local_symbol_cache cache;
  cache.abfd = nullptr;
  for (uint64_t i = 0; i < n; i++) {
    // Skips symbols without entries before their symbol record has to be read; PLT lists count
    // only when `uses_opd` is off.
    if (t.got[i] == nullptr && (htab->uses_opd || t.plt[i] == nullptr)) continue;
    const Elf_Internal_Sym* sym = kam_elf_cached_local_symbol(&cache, ibfd, i);
    if (sym == nullptr) return false;
    // Indirect functions get IRELATIVE records of their own.
    const bool ifunc = (t.kinds[i] & (PLT_KIND_IFUNC | TLS_KIND_ANY)) == PLT_KIND_IFUNC ||
                       (sym->st_info & 0xf) == STT_GNU_IFUNC;
    if (ifunc) continue;
    // An absolute symbol keeps its value wherever the output is loaded, so its GOT words must not
    // be shifted.
    if (sym->st_shndx != SHN_ABS && !add_got_words(htab, t.got[i])) return false;
    if (!htab->uses_opd && htab->local_plt != nullptr && !add_plt_words(htab, t.plt[i]))
      return false;
  }
  return true;
}

struct global_walk {
  kam_link_info* info;
  ppc_link_hash_table* htab;
};

}  // namespace

bool ppc64_relr_add_site(ppc_link_hash_table* htab, asection* sec, uint64_t offset) {
  // Sites are kept as section and offset, so addresses follow any later move of the sections.
  // Duplicates are not filtered here; the encoder flags them.
  if (htab->relr_count == htab->relr_capacity) {
    const uint64_t cap = htab->relr_capacity == 0 ? 4096 : htab->relr_capacity * 2;
    void* p = realloc(htab->relr_sites, cap * sizeof(ppc64_relr_site));
    if (p == nullptr) {
      kam_set_error(KAM_E_OUT_OF_MEMORY);
      return false;
    }
    htab->relr_sites = static_cast<ppc64_relr_site*>(p);
    htab->relr_capacity = cap;
  }
  htab->relr_sites[htab->relr_count++] = ppc64_relr_site{sec, offset};
  return true;
}

// DATA must point to a `global_walk`. Skipped symbols answer true so that the walk goes on;
// failure is passed on through `stub_error`, which the sizing step tests afterwards.
bool ppc64_elf_scan_global_plt_stub(kam_link_hash_entry* base, void* data) {
  auto* w = static_cast<global_walk*>(data);
  ppc_link_hash_table* htab = w->htab;
  if (base->type != link_sym_defined && base->type != link_sym_weak_defined) return true;
  ppc_link_hash_entry* h = ppc64_entry_of(base);
  elf_link_hash_entry* eh = &h->elf;
  if (!eh->def_in_regular || eh->sym_type == STT_GNU_IFUNC) return true;
  if (base->def_section != nullptr && kam_is_abs_section(base->def_section)) return true;
  const bool dynamic = htab->elf.dynamic_sections_made;
  const bool no_index = eh->dynsym_index == -1 || !dynamic;
  // A symbol the loader may bind elsewhere needs a lookup by name, not a plain shift, so its GOT
  // words stay out.
  if (no_index || ppc64_refs_resolve_locally(w->info, eh, false)) {
    if (!add_got_words(htab, static_cast<ppc64_got_entry*>(eh->got_slot.entry_list))) {
      htab->stub_error = 1;
      return false;
    }
  }
  // Stricter than the GOT test: a symbol with a dynamic index adds no PLT words, even when it
  // resolves locally.
  if (!htab->uses_opd && no_index && htab->local_plt != nullptr &&
      !add_plt_words(htab, static_cast<ppc64_plt_entry*>(eh->plt_slot.entry_list))) {
    htab->stub_error = 1;
    return false;
  }
  return true;
}

kam_vma* ppc64_elf_sorted_target_addresses(ppc_link_hash_table* htab) {
  const uint64_t n = htab->relr_count;
  // NULL also stands for an empty list, so callers test `relr_count` first and can then take NULL
  // as failure.
  if (n == 0) return nullptr;
  auto* a = static_cast<kam_vma*>(malloc(n * sizeof(kam_vma)));
  if (a == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    htab->stub_error = 1;
    return nullptr;
  }
  for (uint64_t i = 0; i < n; i++)
    a[i] = output_address_of(htab->relr_sites[i].section) + htab->relr_sites[i].offset;
  std::sort(a, a + n);
  return a;
}

// Run once with OUT null to count and again to fill. Addresses must be ascending, and the caller
// must clear *BAD first, as it is only ever set here.
uint64_t ppc64_relr_encode(const kam_vma* a, uint64_t n, uint64_t* out, bool* bad) {
  uint64_t words = 0;
  uint64_t i = 0;
  while (i < n) {
    const kam_vma start = a[i++];
    if ((start & 7) != 0) {
      *bad = true;
      continue;
    }
    if (out != nullptr) out[words] = start;
    ++words;
    // The next word the run covers.
    kam_vma base = start + 8;
    // For 0x1000, 0x1008, 0x1018 and 0x1200 the address word is 0x1000 and the base 0x1008.
    // Distances 0 and 0x10 set bits 0 and 2, stored as 0xb. 0x1200 lies 504 bytes on, word 63, so
    // it falls to the next bitmap, stored as 3: three words in all.
    for (;;) {
      while (i < n && a[i] < base) {
        // Only a repeat of a covered address can lie below the base.
        *bad = true;
        ++i;
      }
      uint64_t bits = 0;
      while (i < n) {
        // Cannot wrap, since the loop above has passed every address below the base.
        const kam_vma d = a[i] - base;
        if ((d & 7) != 0 || d / 8 >= kBitmapWords) break;
        bits |= uint64_t{1} << (d / 8);
        ++i;
        while (i < n && a[i] == a[i - 1]) {
          *bad = true;
          ++i;
        }
      }
      // An empty bitmap is not written; the next address, if there is one, starts a new run with
      // its own address word.
      if (bits == 0) break;
      if (out != nullptr) out[words] = (bits << 1) | 1;
      ++words;
      base += kBitmapWords * 8;
    }
  }
  return words;
}

bool ppc64_elf_size_relr(kam_link_info* info, ppc_link_hash_table* htab) {
  asection* relr = htab->elf.relr_section;
  if (relr == nullptr) return true;
  // Each whole 8-byte slot of the branch table holds an address, so all are listed without looking
  // at symbols.
  if (asection* blt = htab->branch_lt)
    for (uint64_t off = 0; off + 8 <= blt->size; off += 8)
      if (!ppc64_relr_add_site(htab, blt, off)) {
        htab->stub_error = 1;
        return false;
      }
  for (kam* ibfd = info->inputs; ibfd != nullptr; ibfd = static_cast<kam*>(ibfd->link_data)) {
    if (!ppc64_is_elf_file(ibfd)) continue;
    if (!add_local_words(htab, ibfd)) {
      htab->stub_error = 1;
      return false;
    }
  }
  global_walk w{info, htab};
  kam_link_walk_symbols(&htab->elf.base, ppc64_elf_scan_global_plt_stub, &w);
  if (htab->stub_error) return false;
  uint64_t words = 0;
  if (htab->relr_count != 0) {
    kam_vma* a = ppc64_elf_sorted_target_addresses(htab);
    if (a == nullptr) return false;
    bool bad = false;
    words = ppc64_relr_encode(a, htab->relr_count, nullptr, &bad);
    free(a);
  }
  // With no sites the size is 0, and the writing step then leaves at once.
  relr->size = words * 8;
  return true;
}

bool ppc64_elf_write_relr(kam_link_info* info, ppc_link_hash_table* htab) {
  asection* relr = htab->elf.relr_section;
  if (relr == nullptr || relr->size == 0) return true;
  kam* obfd = info->output;
  kam* owner = htab->elf.dynamic_owner != nullptr ? htab->elf.dynamic_owner : relr->owner;
  relr->contents = static_cast<kam_byte*>(kam_obj_alloc(owner, relr->size));
  if (relr->contents == nullptr) return false;
  const uint64_t room = relr->size / 8;
  uint64_t words = 0;
  uint64_t* encoded = nullptr;
  bool bad = false;
  if (htab->relr_count != 0) {
    // Computed afresh, because sections may have moved since sizing and changed how the addresses
    // pack.
    kam_vma* a = ppc64_elf_sorted_target_addresses(htab);
    if (a == nullptr) return false;
    words = ppc64_relr_encode(a, htab->relr_count, nullptr, &bad);
    // Encodes into the buffer only when the words fit the size already given to the section.
    if (words != 0 && words <= room) {
      encoded = static_cast<uint64_t*>(malloc(words * sizeof(uint64_t)));
      if (encoded == nullptr) {
        free(a);
        kam_set_error(KAM_E_OUT_OF_MEMORY);
        return false;
      }
      ppc64_relr_encode(a, htab->relr_count, encoded, &bad);
    }
    free(a);
  }
  // More words than sized (the layout moved after sizing) or a word that
  // cannot be packed would leave relocations undone at run time.
  if (bad || words > room) {
    free(encoded);
    htab->stub_error = 1;
    return true;
  }
  // A word of 1 is a bitmap naming no addresses, so padding relocates nothing. With room for 5
  // words and 3 encoded, the last two are 1.
  for (uint64_t k = 0; k < room; k++)
    obfd->target->data_store64(k < words ? encoded[k] : 1, relr->contents + k * 8);
  free(encoded);
  return true;
}
