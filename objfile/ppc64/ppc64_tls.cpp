// Thread-local storage relaxation of PowerPC64 links.
//
// Before sizing, `ppc64_elf_tls_optimize` looks at every TLS access of an
// executable and decides which model it can use instead: general-dynamic
// and local-dynamic calls of __tls_get_addr become initial-exec loads or
// local-exec offsets from r13, initial-exec loads become local-exec.  The
// decisions are bits taken off the symbols' TLS kinds, with the GOT and PLT
// references that go away.  While relocating, `ppc64_tls_rewrite` rewrites
// the instructions and relocations the decisions ask for.

#include "objfile/ppc64/ppc64_tls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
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
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc64/ppc64_kinds.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/ppc64/ppc64_toc.h"
#include "objfile/ppc64/ppc64_uncount.h"

namespace {

using ppc64_insn::LD_R2_24R1;
using ppc64_insn::LD_R2_40R1;
using ppc64_insn::NOP;
// Holds the finished word for the initial-exec form: r3 already has the offset loaded from the
// GOT, so adding the thread pointer gives the address and no relocation is left to apply.
constexpr uint32_t ADD_R3_R3_R13 = 0x7c636a14;
// The 16-bit immediate is left zero here; the TPREL16_LO relocation put on the same instruction
// fills in the low half of the offset.
constexpr uint32_t ADDI_R3_R3 = 0x38630000;
// The target register field is zero, so users OR in the register taken from the old instruction.
// ppc64_elf_tls_optimize also compares against this word with the target and immediate masked out.
constexpr uint32_t ADDIS_R13 = 0x3c0d0000;

// Lets a unique_ptr own memory that must go back through free() and not delete. The local symbols
// read in ppc64_elf_tls_optimize are held this way, so its many early returns release them.
struct heap_free {
  void operator()(void* p) const { free(p); }
};

// ELF64 packs the relocation type in the low 32 bits of r_info and the symbol index in the high
// 32; r_sym_of takes the other half.
uint32_t r_type_of(const Elf_Internal_Rela& r) { return static_cast<uint32_t>(r.r_info); }
uint64_t r_sym_of(const Elf_Internal_Rela& r) { return r.r_info >> 32; }

// A section counts as dropped when its output is the absolute section although it is not absolute
// itself. Merged and just-symbols sections can show the same mapping and are excluded by their
// info kind.
bool is_discarded(const asection* s) {
  return !kam_is_abs_section(s) && s->output_section != nullptr &&
         kam_is_abs_section(s->output_section) &&
         s->section_state.info_kind != KAM_SEC_INFO_MERGE &&
         s->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS;
}

// Walks alias and warning entries to the entry they stand for. The limit of 64 steps makes a
// circular chain end; the entry reached by then is returned as it is. A null input gives null.
ppc_link_hash_entry* follow(ppc_link_hash_entry* e) {
  for (int steps = 0; e != nullptr && steps < 64 &&
                      (e->elf.base.type == link_sym_alias || e->elf.base.type == link_sym_warning);
       steps++)
    e = ppc64_entry_of(e->elf.base.link);
  return e;
}

constexpr ppc64_kind_set branch_reloc_kinds{
    R_PPC64_ADDR24,          R_PPC64_ADDR14,        R_PPC64_ADDR14_BRTAKEN,
    R_PPC64_ADDR14_BRNTAKEN, R_PPC64_REL24,         R_PPC64_REL14,
    R_PPC64_REL14_BRTAKEN,   R_PPC64_REL14_BRNTAKEN, R_PPC64_REL24_NOTOC,
    R_PPC64_PLTCALL,         R_PPC64_PLTCALL_NOTOC, R_PPC64_REL24_P9NOTOC};

// Used to reject a relocation before its symbol is looked at: a data reference to __tls_get_addr
// does not count as a call of it.
bool is_branch_reloc(uint32_t r) { return branch_reloc_kinds.has(r); }

// Distance from the start of an instruction to its 16-bit immediate, which is where such
// relocations point. On big-endian the immediate is the second halfword: r_offset 0x102 less 2
// gives the instruction at 0x100. On little-endian both addresses are the same.
kam_vma d_offset_of(const kam* ibfd) { return ibfd->target->data_endian == KAM_ENDIAN_BIG ? 2 : 0; }

// Covers the words that load the PLT address before an indirect call, but not the call itself:
// PLTCALL and PLTCALL_NOTOC are left out because they are rewritten as calls, not simply erased.
bool is_plt_seq(uint32_t r) {
  return r == R_PPC64_PLT16_LO || r == R_PPC64_PLT16_HI || r == R_PPC64_PLT16_HA ||
         r == R_PPC64_PLT16_LO_DS || r == R_PPC64_PLTSEQ || r == R_PPC64_PLTSEQ_NOTOC ||
         r == R_PPC64_PLT_PCREL34 || r == R_PPC64_PLT_PCREL34_NOTOC;
}

// The symbol of a relocation: global entry (after links) or local symbol,
// its section and its kinds byte.
struct tls_symbol {
  // Null for a local symbol; callers test this to choose between the two sources of a value.
  ppc_link_hash_entry* entry = nullptr;
  // Read when entry is null, so a successful lookup must have set one of the two.
  const Elf_Internal_Sym* sym = nullptr;
  asection* section = nullptr;
  // Points at the symbol's own byte, not a copy, so writing through it records a decision for
  // later relocations against the same symbol. It may be null, and users check for that.
  uint8_t* kinds = nullptr;
};

bool lookup_symbol(kam* ibfd, uint64_t si, const Elf_Internal_Sym* locals, tls_symbol* out);

// False, with "bad value", for a symbol index the file does not hold.
bool lookup(kam* ibfd, uint64_t si, const Elf_Internal_Sym* locals, tls_symbol* out) {
  // The plain lookup does the work; this wrapper adds the error code, so a caller can return
  // failure without setting one itself.
  if (lookup_symbol(ibfd, si, locals, out)) return true;
  kam_set_error(KAM_E_BAD_VALUE);
  return false;
}

// Clears the result before filling it in, so nothing from an earlier lookup remains in the
// structure when this one fails.
bool lookup_symbol(kam* ibfd, uint64_t si, const Elf_Internal_Sym* locals, tls_symbol* out) {
  *out = tls_symbol{};
  return ppc64_elf_lookup_reloc_symbol(&out->entry, &out->sym, &out->section, &out->kinds, locals,
                                       si, ibfd);
}

// An instruction word as "%#x" shows it (the message formatter takes
// no flags).
struct insn_text {
  // The longest text is 0x and eight hex digits with the terminating null, 11 bytes, so 16 is
  // enough. Zero is handled apart because the # flag prints it without a prefix.
  char text[16];
  explicit insn_text(uint32_t insn) {
    if (insn == 0)
      snprintf(text, sizeof text, "0");
    else
      snprintf(text, sizeof text, "0x%x", insn);
  }
};

// Sends one message to both the map and the error callback, with the same arguments. Either
// callback, or the whole table, may be absent.
void report_map(kam_link_info* info, const char* format, kam* ibfd, asection* sec,
                kam_vma offset) {
  if (info->callbacks == nullptr) return;
  if (info->callbacks->print_map != nullptr) info->callbacks->print_map(format, ibfd, sec, offset);
  // The map may not be written: say it where the user looks too.
  if (info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, ibfd, sec, offset);
}

// Takes one reference off the PLT entry whose addend matches; entries of one symbol with other
// addends are separate slots and keep their counts. A count already at zero stays there, and a
// null symbol or an unmatched addend does nothing.
void drop_plt_reference(ppc_link_hash_entry* e, int64_t addend) {
  if (e == nullptr) return;
  for (auto* p = static_cast<ppc64_plt_entry*>(e->elf.plt_slot.entry_list); p != nullptr;
       p = p->next)
    if (p->addend == addend) {
      if (p->slot.refcount > 0) p->slot.refcount--;
      return;
    }
}

// The relocation at index K+1, or NULL.
const Elf_Internal_Rela* next_of(const Elf_Internal_Rela* relocs, uint64_t count, uint64_t k) {
  // Comparing k + 1 with the count keeps the look-ahead inside the array when K is the last
  // relocation.
  return k + 1 < count ? &relocs[k + 1] : nullptr;
}

}  // namespace

namespace {

// Offsets from the thread pointer.
constexpr ppc64_kind_set tprel_value_kinds{
    R_PPC64_TPREL16,          R_PPC64_TPREL16_LO,       R_PPC64_TPREL16_HI,
    R_PPC64_TPREL16_HA,       R_PPC64_TPREL64,          R_PPC64_TPREL16_DS,
    R_PPC64_TPREL16_LO_DS,    R_PPC64_TPREL16_HIGHER,   R_PPC64_TPREL16_HIGHERA,
    R_PPC64_TPREL16_HIGHEST,  R_PPC64_TPREL16_HIGHESTA, R_PPC64_TPREL16_HIGH,
    R_PPC64_TPREL16_HIGHA,    R_PPC64_TPREL34};

// Offsets from the module's TLS block.
constexpr ppc64_kind_set dtprel_value_kinds{
    R_PPC64_DTPREL16,          R_PPC64_DTPREL16_LO,       R_PPC64_DTPREL16_HI,
    R_PPC64_DTPREL16_HA,       R_PPC64_DTPREL64,          R_PPC64_DTPREL16_DS,
    R_PPC64_DTPREL16_LO_DS,    R_PPC64_DTPREL16_HIGHER,   R_PPC64_DTPREL16_HIGHERA,
    R_PPC64_DTPREL16_HIGHEST,  R_PPC64_DTPREL16_HIGHESTA, R_PPC64_DTPREL16_HIGH,
    R_PPC64_DTPREL16_HIGHA,    R_PPC64_DTPREL34};


}  // namespace

bool ppc64_is_tprel_value(uint32_t r) { return tprel_value_kinds.has(r); }

bool ppc64_is_dtprel_value(uint32_t r) { return dtprel_value_kinds.has(r); }

bool ppc64_is_tls_reloc(uint32_t r) { return ppc64_tls_kinds.has(r); }

// Tells whether REL is a branch to one of up to four global symbols. The candidates may be null:
// the entry found is checked for null first, so an absent candidate matches nothing. The entry is
// followed through its links before the comparison, so the candidates must be final entries too.
bool ppc64_elf_branch_hits_symbol(kam* ibfd, const Elf_Internal_Rela* rel,
                                  ppc_link_hash_entry* h1, ppc_link_hash_entry* h2,
                                  ppc_link_hash_entry* h3, ppc_link_hash_entry* h4) {
  if (rel == nullptr || !is_branch_reloc(r_type_of(*rel))) return false;
  elf_object_record* rec = elf_object_of(ibfd);
  // With a bad symbol table the local and global symbols are not separated, so the hash array is
  // indexed from symbol 0. Otherwise it starts after the locals: with sh_info 10, symbol 12 is
  // sym_hashes[2].
  const uint64_t local_count = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
  const uint64_t si = r_sym_of(*rel);
  if (si < local_count || rec->sym_hashes == nullptr) return false;
  // Bounds the index into sym_hashes. An entry size of zero gives a count of zero, which avoids
  // the division and makes the function answer false.
  const uint64_t global_count =
      rec->symtab_hdr.sh_entsize != 0 ? rec->symtab_hdr.sh_size / rec->symtab_hdr.sh_entsize : 0;
  if (si >= global_count) return false;
  ppc_link_hash_entry* e = follow(ppc64_entry_of(rec->sym_hashes[si - local_count]));
  return e != nullptr && (e == h1 || e == h2 || e == h3 || e == h4);
}

// Finds the TLS kinds behind a relocation, looking through a .toc word when the symbol is in an
// edited .toc. Returns 0 on failure, 1 when there is no dynamic pair, 2 for a general-dynamic pair
// in the .toc and 3 for a local-dynamic one. The three output pointers may be null; the toc ones
// are written only when a .toc word was reached.
int ppc64_elf_tls_kind_of_reloc(uint8_t** kinds, uint64_t* toc_symndx, int64_t* toc_addend,
                                const Elf_Internal_Sym* locals, const Elf_Internal_Rela* rel,
                                kam* ibfd) {
  tls_symbol ts;
  if (!lookup(ibfd, r_sym_of(*rel), locals, &ts)) return 0;
  if (kinds != nullptr) *kinds = ts.kinds;
  // A symbol with TLS kinds of its own is answered directly. The exact value ANY with MARK is the
  // exception: it says no access model, so the search goes on into the .toc.
  if (ts.kinds != nullptr && (*ts.kinds & TLS_KIND_ANY) != 0 &&
      *ts.kinds != (TLS_KIND_ANY | TLS_KIND_MARK))
    return 1;
  if (ts.section == nullptr || ts.section->format_data == nullptr) return 1;
  ppc64_section_data* sd = ppc64_section_of(ts.section);
  const ppc64_section_state& state = ppc64_section_state_of(sd);
  // Only a section recorded as a TOC with its per-word symbol table can be looked through; for
  // others the kinds already stored are the answer.
  if (ppc64_sec_kind_of(sd) != PPC64_SEC_TOC || state.u.toc.toc_symndx == nullptr) return 1;
  kam_vma off;
  // An undefined global symbol has no offset in the .toc, so the search stops there.
  if (ts.entry != nullptr) {
    if (ts.entry->elf.base.type != link_sym_defined &&
        ts.entry->elf.base.type != link_sym_weak_defined)
      return 1;
    off = ts.entry->elf.base.def_value;
  } else {
    off = ts.sym->st_value;
    // A symbol on a word of an edited .toc moved with it.
    if (off != 0 && elf_st_type(ts.sym->st_info) != STT_SECTION)
      off = ppc64_elf_toc_symbol_offset(ts.section, off);
  }
  off += static_cast<kam_vma>(rel->r_addend);
  // The offset must be on an 8-byte word wholly inside the section. With a size of 20, offsets 0
  // and 8 pass, while 16 fails because only two whole words exist.
  if ((off & 7) != 0 || off / 8 >= ts.section->size / 8) return 1;
  const uint64_t w = off / 8;
  const uint32_t idx = state.u.toc.toc_symndx[w];
  // The slot after a word's own tells whether it begins a pair. For the last word this reads index
  // size / 8, so the table needs one slot more than the section has words.
  const uint32_t next = state.u.toc.toc_symndx[w + 1];
  if (toc_symndx != nullptr) *toc_symndx = idx;
  if (toc_addend != nullptr) *toc_addend = static_cast<int64_t>(state.u.toc.toc_addend[w]);
  tls_symbol inner;
  if (!lookup(ibfd, idx, locals, &inner)) return 0;
  // Replaces the kinds of the .toc symbol with those of the symbol the word refers to, since that
  // is the one whose access model was decided.
  if (kinds != nullptr) *kinds = inner.kinds;
  // For a global symbol the pair counts only if its section goes to the output; a local symbol is
  // accepted without that test.
  const bool placed = inner.entry == nullptr ||
                      (inner.section != nullptr && inner.section->output_section != nullptr);
  // The markers turn into the result by arithmetic: -1 gives 1 + 1 = 2 for general dynamic and -2
  // gives 1 + 2 = 3 for local dynamic.
  if (placed && (next == static_cast<uint32_t>(-1) || next == static_cast<uint32_t>(-2)))
    return 1 - static_cast<int32_t>(next);
  return 1;
}

namespace {

// The last section of IBFD named ".toc", the one whose words TLS sequences
// are matched against, or NULL.  The relocation scan kept the first such
// section when it met it: only the sections after that one can hold
// another (a file seldom has two), so only their names are read.
asection* last_toc_of(kam* ibfd) {
  // Needs the object's ppc64 data, so callers pass ELF files of this backend.
  const ppc64_object_data* obj = ppc64_object_of(ibfd);
  asection* toc = nullptr;
  asection* from = ibfd->sections;
  if (obj->toc_edit_ready && obj->toc_edit_section != nullptr) {
    toc = obj->toc_edit_section;
    from = toc->next;
  }
  // A later match replaces an earlier one. When the scan's section is the last of that name, the
  // loop finds nothing and that section is returned.
  for (asection* s = from; s != nullptr; s = s->next)
    if (strcmp(s->name, ".toc") == 0) toc = s;
  return toc;
}

}  // namespace

namespace {
// The kinds the optimisation's passes look at: a relocation of any other
// kind only ends a sequence (it needs no look at its symbol).
inline constexpr ppc64_kind_set tls_optimize_kinds{
    R_PPC64_GOT_TLSLD16,       R_PPC64_GOT_TLSLD16_LO,   R_PPC64_GOT_TLSLD16_HI,
    R_PPC64_GOT_TLSLD16_HA,    R_PPC64_GOT_TLSLD_PCREL34, R_PPC64_GOT_TLSGD16,
    R_PPC64_GOT_TLSGD16_LO,    R_PPC64_GOT_TLSGD16_HI,   R_PPC64_GOT_TLSGD16_HA,
    R_PPC64_GOT_TLSGD_PCREL34, R_PPC64_GOT_TPREL16_DS,   R_PPC64_GOT_TPREL16_LO_DS,
    R_PPC64_GOT_TPREL16_HI,    R_PPC64_GOT_TPREL16_HA,   R_PPC64_GOT_TPREL_PCREL34,
    R_PPC64_TLSGD,             R_PPC64_TLSLD,            R_PPC64_TLS,
    R_PPC64_TOC16,             R_PPC64_TOC16_LO,         R_PPC64_TPREL64,
    R_PPC64_DTPMOD64,          R_PPC64_TPREL16_HA,       R_PPC64_TPREL16_HI,
    R_PPC64_TPREL16_HIGH,      R_PPC64_TPREL16_HIGHA,    R_PPC64_TPREL16_HIGHER,
    R_PPC64_TPREL16_HIGHERA,   R_PPC64_TPREL16_HIGHEST,  R_PPC64_TPREL16_HIGHESTA};
}  // namespace

// Works in two passes over the inputs. Pass 0 checks that the sequences can be recognised and
// marks the .toc words they use, without touching symbol kinds or reference counts; pass 1 takes
// the decisions. Returning true means the link may go on, even if the optimisation was given up;
// false is an error. Other output kinds are left alone, since the TLS offsets of a shared library
// are not fixed at link time.
bool ppc64_elf_tls_optimize(kam_link_info* info) {
  if (info->output_kind != kam_output_exec && info->output_kind != kam_output_pie) return true;
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr) return false;
  // Set provisionally. Pass 0 clears it on meeting thread-pointer code it cannot handle, and
  // ppc64_tls_rewrite does nothing while it is zero.
  htab->tls_opt_enabled = 1;
  const asection* tls = htab->elf.tls_section;
  // Address that r13 corresponds to in the link's address space; the distance from it decides
  // whether local-exec can reach a symbol. Without a TLS section the segment is taken to start at
  // 0.
  const kam_vma tp = (tls != nullptr ? tls->vma : 0) + PPC64_TP_OFFSET;

  // Which 8-byte words of the output TOC section TLS sequences use: only
  // the words they touch are recorded (the section's size, which a damaged
  // input can make enormous, only bounds the index).
  std::unordered_map<uint64_t, uint8_t> toc_map;
  // Zero means the bound has not been worked out yet. The real bound is at least 1 because of the
  // added word, so the two cannot be confused.
  uint64_t toc_map_words = 0;

  // Each input's last .toc, found by the first pass for the second.
  std::vector<asection*> tocs;
  // The passes cannot be merged: the argument setup comes before the marker that identifies it, so
  // the .toc words must be marked throughout before a TOC16 relocation can be judged. Giving up in
  // pass 0 also leaves no half-made decisions.
  for (int pass = 0; pass < 2; pass++) {
    // Counts the ELF inputs alone, in step with the entries pass 0 pushed. Both passes must skip
    // the same files, or a file would be paired with another one's .toc.
    size_t file_index = 0;
    for (kam* ibfd = info->inputs; ibfd != nullptr; ibfd = static_cast<kam*>(ibfd->link_data)) {
      if (!ppc64_is_elf_file(ibfd)) continue;
      if (pass == 0) tocs.push_back(last_toc_of(ibfd));
      asection* toc = tocs[file_index++];
      elf_object_record* rec = elf_object_of(ibfd);
      const uint64_t local_count = rec->bad_symtab ? 0 : rec->symtab_hdr.sh_info;
      std::unique_ptr<Elf_Internal_Sym, heap_free> locals;
      // Of a file none of whose sections has TLS relocations only the .toc
      // can be one to look at.
      const bool tls_sections = ppc64_object_of(ibfd)->tls_reloc_sections != 0;
      // Either walks the file's sections or visits the .toc once: in the second case the step
      // expression gives null after the first round. A null toc then means no rounds at all.
      for (asection* sec = tls_sections ? ibfd->sections : toc; sec != nullptr;
           sec = tls_sections ? sec->next : nullptr) {
        // Sections without output, dropped ones and those without relocations have no references
        // that could be released.
        if (!(sec == toc || ppc64_section_bit_of(sec, ppc64_section_bit::has_tls_reloc)) ||
            sec->reloc_count == 0 || sec->output_section == nullptr || is_discarded(sec))
          continue;
        // Read once per file, and only when a section worth scanning turns up. Later sections of
        // the file reuse the buffer.
        if (!locals && local_count != 0) {
          locals.reset(kam_elf_get_elf_syms(ibfd, &rec->symtab_hdr, local_count, 0, nullptr,
                                            nullptr, nullptr));
          if (!locals) return false;
        }
        // The array may be cached or freshly allocated, so each way out below hands it to
        // _kam_elf_free_relocs, which gets the section to tell the two apart.
        Elf_Internal_Rela* relocs =
            _kam_elf_load_relocs_with_info(ibfd, info, sec, nullptr, nullptr, info->keep_memory);
        if (relocs == nullptr) return false;
        // True when the section has a __tls_get_addr call without a TLSGD or TLSLD marker. Setup
        // and call must then be matched by being neighbours in the relocation list.
        const bool unmarked = ppc64_section_bit_of(sec, ppc64_section_bit::nomark_tls_get_addr);
        // Remembers whether the relocation just before was an argument setup. It is cleared on the
        // skipping paths too, because anything in between breaks the pair.
        bool found_prev = false;
        bool lost = false;
        for (uint64_t k = 0; k < sec->reloc_count && !lost; k++) {
          const Elf_Internal_Rela* rel = &relocs[k];
          const uint32_t r_type = r_type_of(*rel);
          // (Most of a .toc's words and of code's relocations.  Where a
          // call to __tls_get_addr may lack its marker every one is looked
          // at, as a call may be it.)
          if (!unmarked && !tls_optimize_kinds.has(r_type)) {
            found_prev = false;
            continue;
          }
          bool found = false;
          tls_symbol ts;
          if (!lookup(ibfd, r_sym_of(*rel), locals.get(), &ts)) {
            found_prev = false;
            continue;
          }
          kam_vma value;
          bool weak_undef = false;
          // Only defined and weak undefined symbols have a value to judge. A symbol left undefined
          // or in another state ends the sequence and keeps its access model.
          if (ts.entry != nullptr) {
            const auto t = ts.entry->elf.base.type;
            if (t == link_sym_defined || t == link_sym_weak_defined) {
              value = ts.entry->elf.base.def_value;
            } else if (t == link_sym_weak_undefined) {
              value = 0;
              weak_undef = true;
            } else {
              found_prev = false;
              continue;
            }
          } else {
            value = ts.sym->st_value;
          }
          const bool is_local =
              ts.entry == nullptr || ppc64_refs_resolve_locally(info, &ts.entry->elf, false);
          bool ok_tprel = false;
          // A weak undefined symbol that resolves locally takes local-exec without a range check,
          // as it has no section to compute an address from.
          if (weak_undef && is_local) {
            ok_tprel = true;
          } else if (is_local && ts.section != nullptr && ts.section->output_section != nullptr) {
            const kam_vma v = value + ts.section->output_offset + ts.section->output_section->vma;
            // One unsigned comparison checks both ends of what addis and addi reach together,
            // -0x80008000 to 0x7fff7fff from tp. A distance of -0x80008000 becomes 0 and
            // 0x7fff7fff becomes 0xffffffff, both accepted; 0x7fff8000 becomes 2^32 and is
            // refused.
            ok_tprel = v - tp + 0x80008000 < (kam_vma{1} << 32);
          }

          // An unmarked call whose predecessor is no argument setup cannot be paired, so rewriting
          // the setup elsewhere could leave this call with a wrong argument. The whole
          // optimisation is dropped, while no kinds or counts have changed.
          if (pass == 0 && unmarked && !found_prev &&
              ppc64_elf_branch_hits_symbol(ibfd, rel, htab->tls_get_addr, htab->tls_get_addr_fd,
                                           htab->tls_get_addr_desc, htab->tls_get_addr_desc_fd)) {
            report_map(info, "%H __tls_get_addr lost arg, TLS optimization disabled\n", ibfd,
                       sec, rel->r_offset);
            _kam_elf_free_relocs(sec, relocs);
            return true;
          }

          // The switch describes the decision in these: bits to add to and take off the symbol's
          // kinds, the GOT entry kind the access used, and expect, which is 1 for a setup through
          // the GOT, 2 for one through the .toc and 0 otherwise. Clearing take leaves the access
          // as it is.
          uint32_t set = 0, clear = 0, got_kind = 0;
          int expect = 0;
          bool take = true;
          const uint64_t map_base = toc != nullptr ? toc->output_offset : 0;
          // Maps an offset in this file's .toc to the shared map of output TOC words. Offset 0x10
          // in a .toc placed at 0x40 is word (0x10 + 0x40) / 8 = 10. Gives null when there is no
          // output section or the index is out of bounds; a word seen for the first time starts at
          // 0.
          auto map_at = [&](kam_vma v) -> uint8_t* {
            const uint64_t i = (v + map_base) / 8;
            if (toc_map_words == 0) {
              if (toc == nullptr || toc->output_section == nullptr) return nullptr;
              const asection* os = toc->output_section;
              toc_map_words = (os->rawsize != 0 ? os->rawsize : os->size) / 8 + 1;
            }
            return i < toc_map_words ? &toc_map[i] : nullptr;
          };
          switch (r_type) {
            // Local dynamic goes straight to local-exec, so set stays 0. found is set even when
            // the symbol is not local: the setup still belongs to the call that follows, and only
            // the relaxation is refused.
            case R_PPC64_GOT_TLSLD16: case R_PPC64_GOT_TLSLD16_LO: case R_PPC64_GOT_TLSLD_PCREL34:
              found = true;
              if (!is_local) take = false;
              clear = TLS_KIND_LOCAL_DYN, got_kind = TLS_KIND_ANY | TLS_KIND_LOCAL_DYN, expect = 1;
              break;
            // The high part is not next to the call, so it neither sets found nor expects one; it
            // still releases its own GOT reference.
            case R_PPC64_GOT_TLSLD16_HI: case R_PPC64_GOT_TLSLD16_HA:
              if (!is_local) take = false;
              clear = TLS_KIND_LOCAL_DYN, got_kind = TLS_KIND_ANY | TLS_KIND_LOCAL_DYN;
              break;
            case R_PPC64_GOT_TLSGD16: case R_PPC64_GOT_TLSGD16_LO: case R_PPC64_GOT_TLSGD_PCREL34:
              found = true;
              // Within reach of r13 the GOT word can go altogether. Otherwise GDIE is set, and the
              // entry stays to hold a single thread-pointer offset.
              set = ok_tprel ? 0 : TLS_KIND_ANY | TLS_KIND_GDIE;
              clear = TLS_KIND_GLOBAL_DYN, expect = 1;
              got_kind = TLS_KIND_ANY | TLS_KIND_GLOBAL_DYN;
              break;
            case R_PPC64_GOT_TLSGD16_HI: case R_PPC64_GOT_TLSGD16_HA:
              set = ok_tprel ? 0 : TLS_KIND_ANY | TLS_KIND_GDIE;
              clear = TLS_KIND_GLOBAL_DYN, got_kind = TLS_KIND_ANY | TLS_KIND_GLOBAL_DYN;
              break;
            // Nothing has to be verified beforehand for an initial-exec load, so pass 0 skips it.
            // It stays a load when the symbol is not local or is too far from r13.
            case R_PPC64_GOT_TPREL16_DS: case R_PPC64_GOT_TPREL16_LO_DS:
            case R_PPC64_GOT_TPREL16_HI: case R_PPC64_GOT_TPREL16_HA:
            case R_PPC64_GOT_TPREL_PCREL34:
              if (pass == 0 || !ok_tprel) take = false;
              clear = TLS_KIND_TPREL, got_kind = TLS_KIND_ANY | TLS_KIND_TPREL;
              break;
            case R_PPC64_TLSGD: case R_PPC64_TLSLD: {
              if (r_type == R_PPC64_TLSLD && !is_local) {
                take = false;
                break;
              }
              const Elf_Internal_Rela* n = next_of(relocs, sec->reloc_count, k);
              // The marker is on a word of an inline PLT sequence, not on a setup or a call. In
              // pass 1 the sequence's own PLT reference is released, since its words will become
              // nops.
              if (n != nullptr && is_plt_seq(r_type_of(*n))) {
                if (pass == 1 && r_type_of(*n) != R_PPC64_PLTSEQ_NOTOC && r_type_of(*n) != R_PPC64_PLTCALL_NOTOC) {
                  tls_symbol call;
                  if (lookup(ibfd, r_sym_of(*n), locals.get(), &call))
                    drop_plt_reference(call.entry, n->r_addend);
                }
                take = false;
                break;
              }
              found = true;
            }
              [[fallthrough]];
            case R_PPC64_TLS: case R_PPC64_TOC16: case R_PPC64_TOC16_LO: {
              // From here on only accesses through this file's own .toc matter; a marker that
              // names the TLS symbol directly has done its part by setting found.
              if (ts.section == nullptr || ts.section != toc) {
                take = false;
                break;
              }
              const kam_vma v = value + static_cast<kam_vma>(rel->r_addend);
              if ((v & 7) != 0) {
                take = false;
                break;
              }
              // The marker relocations set the word's mark, in both passes. A TOC16 reads it in
              // pass 1, which is how an ordinary address of a .toc word is told from a TLS
              // argument.
              uint8_t* m = map_at(v);
              if (r_type == R_PPC64_TLS || r_type == R_PPC64_TLSGD || r_type == R_PPC64_TLSLD) {
                if (m != nullptr) *m = 1;
                take = false;
                break;
              }
              if (pass == 1 && (m == nullptr || *m == 0)) {
                take = false;
                break;
              }
              // No kinds change for a TOC16, as the DTPMOD64 on the word itself does that; what
              // follows from it is the check for the call and the release of its PLT reference.
              expect = 2;
              break;
            }
            case R_PPC64_TPREL64:
              // Only a word of the .toc that a recognised sequence uses may lose its relocation.
              // Another reader of the word would still need the offset in it.
              if (pass == 0 || sec != toc || !ok_tprel) {
                take = false;
                break;
              }
              {
                uint8_t* m = map_at(rel->r_offset);
                if (m == nullptr || *m == 0) {
                  take = false;
                  break;
                }
              }
              // EXPLICIT makes the later step release a dynamic relocation instead of a GOT entry,
              // since the word was written out in the input.
              set = TLS_KIND_EXPLICIT, clear = TLS_KIND_TPREL;
              break;
            case R_PPC64_DTPMOD64: {
              if (pass == 0 || sec != toc) {
                take = false;
                break;
              }
              uint8_t* m = map_at(rel->r_offset);
              if (m == nullptr || *m == 0) {
                take = false;
                break;
              }
              const Elf_Internal_Rela* n = next_of(relocs, sec->reloc_count, k);
              // A DTPREL64 for the same symbol 8 bytes on makes this a general-dynamic pair. A
              // lone DTPMOD64 is the module word of a local-dynamic access.
              if (n != nullptr && r_type_of(*n) == R_PPC64_DTPREL64 &&
                  r_sym_of(*n) == r_sym_of(*rel) && n->r_offset == rel->r_offset + 8) {
                // GLOBAL_DYN is in both set and clear, so it does not survive in the kinds. Its
                // place in set serves the later comparison that recognises a pair going to
                // local-exec, where both dynamic relocations disappear; with GDIE one is kept for
                // the offset.
                set = ok_tprel ? TLS_KIND_EXPLICIT | TLS_KIND_GLOBAL_DYN
                               : TLS_KIND_EXPLICIT | TLS_KIND_GLOBAL_DYN | TLS_KIND_GDIE;
                clear = TLS_KIND_GLOBAL_DYN;
              } else {
                if (!is_local) {
                  take = false;
                  break;
                }
                set = TLS_KIND_EXPLICIT, clear = TLS_KIND_LOCAL_DYN;
              }
              break;
            }
            case R_PPC64_TPREL16_HA:
              take = false;
              if (pass == 0) {
                kam_byte buf[4];
                // The relocation may point at the immediate, 2 bytes in on big-endian, so the
                // offset is rounded down to the instruction.
                const kam_vma at = rel->r_offset & ~kam_vma{3};
                if (kam_fetch_section_data(ibfd, sec, buf, static_cast<file_ptr>(at), 4)) {
                  const uint32_t insn = ibfd->target->data_load32(buf);
                  // The mask drops the target register and the immediate, so addis of r13 into
                  // whatever register is accepted. Another instruction means the thread pointer is
                  // used in a way the rewrites cannot match, and the flag is cleared; this is
                  // noticed at the end of pass 0.
                  if ((insn & 0xfc1f0000) != ADDIS_R13) {
                    if (info->callbacks != nullptr && info->callbacks->print_map != nullptr)
                      info->callbacks->print_map("%H: warning: %s unexpected insn %#x.\n", ibfd,
                                                 sec, rel->r_offset, "R_PPC64_TPREL16_HA",
                                                 static_cast<unsigned>(insn));
                    htab->tls_opt_enabled = 0;
                  }
                }
              }
              break;
            // These parts of an offset belong to code that builds it in other ways than addis and
            // addi, so their mere presence turns the optimisation off.
            case R_PPC64_TPREL16_HI: case R_PPC64_TPREL16_HIGH: case R_PPC64_TPREL16_HIGHA:
            case R_PPC64_TPREL16_HIGHER: case R_PPC64_TPREL16_HIGHERA:
            case R_PPC64_TPREL16_HIGHEST: case R_PPC64_TPREL16_HIGHESTA:
              htab->tls_opt_enabled = 0;
              take = false;
              break;
            default:
              take = false;
              break;
          }
          // Stored before the take test, so a setup that is not relaxed still pairs with its call.
          found_prev = found;
          if (!take) continue;

          if (pass == 0) {
            // With markers present the pairing is explicit. Only unmarked sections need the next
            // relocation to be the call.
            if (expect == 0 || !unmarked) continue;
            const Elf_Internal_Rela* n = next_of(relocs, sec->reloc_count, k);
            // A setup without its call next to it cannot be rewritten as a unit, so pass 0 gives
            // up on the whole optimisation rather than on this symbol.
            if (!ppc64_elf_branch_hits_symbol(ibfd, n, htab->tls_get_addr, htab->tls_get_addr_fd,
                                              htab->tls_get_addr_desc,
                                              htab->tls_get_addr_desc_fd)) {
              report_map(info, "%H arg lost __tls_get_addr, TLS optimization disabled\n", ibfd,
                         sec, rel->r_offset);
              _kam_elf_free_relocs(sec, relocs);
              return true;
            }
            // The .toc argument of an unmarked call has no TLS marker to mark its word, so the
            // call itself is the evidence and the word is marked here for pass 1.
            if (expect == 2) {
              uint8_t* kinds = nullptr;
              const int got = ppc64_elf_tls_kind_of_reloc(&kinds, nullptr, nullptr, locals.get(),
                                                          rel, ibfd);
              if (got == 0) {
                _kam_elf_free_relocs(sec, relocs);
                return false;
              }
              // Makes the call that comes next count as paired, since a TOC16 does not set found
              // by itself.
              if (kinds != nullptr && (*kinds & TLS_KIND_ANY) != 0 &&
                  (*kinds & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0)
                found_prev = true;
              if (got > 1) {
                if (uint8_t* m = map_at(value + static_cast<kam_vma>(rel->r_addend))) *m = 1;
              }
            }
            continue;
          }

          // Pass 1: the decision.
          if ((clear & (TLS_KIND_GLOBAL_DYN | TLS_KIND_LOCAL_DYN)) != 0 &&
              (set & TLS_KIND_EXPLICIT) == 0 && !unmarked &&
              (ts.kinds == nullptr || (*ts.kinds & (TLS_KIND_ANY | TLS_KIND_MARK)) !=
                                          (TLS_KIND_ANY | TLS_KIND_MARK)))
            continue;
          // Decides which setup releases the call's PLT reference: one through the GOT (1) in an
          // unmarked section, one through the .toc (2) in a marked one.
          if (expect == 1 + (unmarked ? 0 : 1)) {
            ppc_link_hash_entry* cands[4] = {htab->tls_get_addr_fd, htab->tls_get_addr_desc_fd,
                                             htab->tls_get_addr, htab->tls_get_addr_desc};
            for (ppc_link_hash_entry* c : cands) {
              // The first candidate with an entry for addend 0 takes the decrement and ends the
              // search, so one call does not release references on two symbols.
              c = follow(c);
              if (c == nullptr) continue;
              bool has = false;
              for (auto* p = static_cast<ppc64_plt_entry*>(c->elf.plt_slot.entry_list);
                   p != nullptr; p = p->next)
                if (p->addend == 0) has = true;
              if (has) {
                drop_plt_reference(c, 0);
                break;
              }
            }
          }
          // A TOC16 has nothing more to do once the PLT reference is gone.
          if (clear == 0) continue;
          if ((set & TLS_KIND_EXPLICIT) == 0) {
            ppc64_got_entry* e = nullptr;
            if (ts.entry != nullptr) {
              e = static_cast<ppc64_got_entry*>(ts.entry->elf.got_slot.entry_list);
            } else {
              ppc64_local_tables t;
              // Locals keep their GOT lists in an array indexed by symbol. If the file has no such
              // tables, e stays null and is reported below.
              if (ppc64_local_tables_of(ibfd, false, &t)) e = t.got[r_sym_of(*rel)];
            }
            // The owner is compared because one symbol's list can hold entries of several input
            // files, each with its own count.
            for (; e != nullptr; e = e->next)
              if (e->addend == rel->r_addend && e->owner == ibfd && e->tls_kind == got_kind)
                break;
            if (e == nullptr) {
              // The scan notes an entry for every such access.
              kam_set_error(KAM_E_BAD_VALUE);
              if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
                info->callbacks->print_error("%H: TLS access without its GOT entry\n", ibfd, sec,
                                             rel->r_offset);
              _kam_elf_free_relocs(sec, relocs);
              return false;
            }
            // The reference goes only when local-exec needs no GOT word. With GDIE set, the same
            // entry is still loaded from, so its count stays.
            if (set == 0 && e->slot.refcount > 0) e->slot.refcount--;
          } else {
            // The word (and the DTPREL64 word of a pair) no longer goes to
            // the dynamic loader.
            const Elf_Internal_Rela* n = next_of(relocs, sec->reloc_count, k);
            // Must run while the symbol's kinds are still the old ones, as they are changed just
            // below. The second word of a pair is released only on the way to local-exec.
            if (!ppc64_elf_uncount_dyn_reloc(rel, sec, info, locals.get(), nullptr, nullptr) ||
                (set == (TLS_KIND_EXPLICIT | TLS_KIND_GLOBAL_DYN) && n != nullptr &&
                 !ppc64_elf_uncount_dyn_reloc(n, sec, info, locals.get(), nullptr, nullptr))) {
              _kam_elf_free_relocs(sec, relocs);
              return false;
            }
          }
          // Bits are added first and removed after, so clear wins. ANY with GLOBAL_DYN becomes ANY
          // with GDIE for initial-exec, or ANY alone for local-exec; ANY staying set while the
          // model bit is gone is what the rewrite looks for. Repeating this for another access of
          // the symbol gives the same byte.
          if (ts.kinds != nullptr)
            *ts.kinds = static_cast<uint8_t>((*ts.kinds | (set & 0xff)) & ~clear);
        }
        _kam_elf_free_relocs(sec, relocs);
      }
    }
    // Code that uses the thread pointer in ways the rewrites do not know
    // keeps every access as it is: no reference may go.
    if (pass == 0 && !htab->tls_opt_enabled) return true;
  }
  return true;
}

// --- Rewrites while relocating ----------------------------------------------------
//
// The sequences, as the decisions above rewrite them (r13 is the thread
// pointer; "tprel" offsets from it, "got@tprel" a GOT word holding one):
//
//   general dynamic                          to initial exec
//   addis r3,r2,x@got@tlsgd@ha               nop
//   addi  r3,r3,x@got@tlsgd@l                ld    r3,x@got@tprel@l(r2)
//   bl    __tls_get_addr(x@tlsgd)            add   r3,r3,r13
//   nop                                      nop
//
//   general or local dynamic                 to local exec
//   addis r3,r2,x@got@tlsgd@ha               nop
//   addi  r3,r3,x@got@tlsgd@l                addis r3,r13,x@tprel@ha
//   bl    __tls_get_addr(x@tlsgd)            addi  r3,r3,x@tprel@l
//   nop                                      nop
//   (a local-dynamic sequence takes the module's TLS block base instead of x)
//
//   initial exec                             to local exec
//   addis rt,r2,x@got@tprel@ha               nop
//   ld    rt,x@got@tprel@l(rt)               addis rt,r13,x@tprel@ha
//   add   ru,rt,x@tls                        addi  ru,rt,x@tprel@l
//   (a load or store through x@tls becomes its D-form on x@tprel@l)
//
//   pc-relative                              to initial or local exec
//   paddi r3,0,x@got@tlsgd@pcrel,1           pld   r3,x@got@tprel@pcrel  or
//                                            paddi r3,r13,x@tprel,0
//   pld   rt,x@got@tprel@pcrel               paddi rt,r13,x@tprel
//
// A call through an inline PLT sequence loses the sequence (its words
// become nops) as the bl does.

namespace {

// Comparing the offset with the size first keeps the subtraction from wrapping. For a size of 16,
// offset 12 has room for 4 bytes and offset 14 does not. The raw size is preferred where it is
// set.
bool in_range(const asection* sec, kam_vma offset, kam_vma bytes) {
  const kam_size_type size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  return offset <= size && size - offset >= bytes;
}

// Replaces the type and keeps the symbol index; set_sym does the reverse, and the two can be
// applied in either order.
void set_type(Elf_Internal_Rela* rel, uint32_t r) {
  rel->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | r;
}

void set_sym(Elf_Internal_Rela* rel, uint64_t si) {
  rel->r_info = (si << 32) | static_cast<uint32_t>(rel->r_info);
}

// Gives the address to which PPC64_DTP_OFFSET is added for the module's TLS block base.
kam_vma tls_segment(const ppc_link_hash_table* htab) {
  return htab->elf.tls_section != nullptr ? htab->elf.tls_section->vma : 0;
}

// The call of __tls_get_addr just after the argument setup of an
// old-style (unmarked) sequence, or NULL.
Elf_Internal_Rela* unmarked_call(const ppc64_tls_rewrite_args& a) {
  // Marked sections get null: there the call is rewritten by marker() when its own relocation
  // comes up, and doing it here too would change it twice.
  if (!ppc64_section_bit_of(a.sec, ppc64_section_bit::nomark_tls_get_addr) ||
      a.index + 1 >= a.sec->reloc_count)
    return nullptr;
  Elf_Internal_Rela* n = &a.relocs[a.index + 1];
  const ppc_link_hash_table* h = a.htab;
  return ppc64_elf_branch_hits_symbol(a.ibfd, n, h->tls_get_addr_fd, h->tls_get_addr_desc_fd,
                                      h->tls_get_addr, h->tls_get_addr_desc)
             ? n
             : nullptr;
}

// Reports an instruction under a TLS relocation that the rewrite cannot
// take; the link fails.
ppc64_tls_step unexpected_insn(const ppc64_tls_rewrite_args& a, const Elf_Internal_Rela* rel,
                               kam_vma at, uint32_t insn) {
  // An unknown type has no howto, and an empty name is printed for it.
  const reloc_howto_type* howto = ppc64_elf_howto_of(r_type_of(*rel));
  if (a.info->callbacks != nullptr && a.info->callbacks->print_error != nullptr)
    a.info->callbacks->print_error("%H: error: %s unexpected insn %s.\n", a.ibfd, a.sec, at,
                                   howto != nullptr ? howto->display_name : "",
                                   insn_text(insn).text);
  kam_set_error(KAM_E_BAD_VALUE);
  return PPC64_TLS_FAILED;
}

// The general- or local-dynamic argument setup (addi r3,rX,sym@got@tlsgd
// and friends) relaxed to initial-exec (GDIE in G) or local-exec.
ppc64_tls_step dynamic_setup(const ppc64_tls_rewrite_args& a, bool gd) {
  // Rewrites the add-immediate that makes the argument and, in an unmarked section, the call with
  // it. Returns PPC64_TLS_AGAIN when the relocation now names another symbol, so that the caller's
  // values for the old one are not used; GO_ON otherwise.
  Elf_Internal_Rela* rel = &a.relocs[a.index];
  const uint32_t r_type = r_type_of(*rel);
  const kam_vma d = d_offset_of(a.ibfd);
  const kam_vma at = rel->r_offset - d;
  // The first test keeps the subtraction behind at from being used after it wrapped below zero.
  if (rel->r_offset < d || !in_range(a.sec, at, 4)) return PPC64_TLS_GO_ON;
  Elf_Internal_Rela* call = unmarked_call(a);
  uint32_t insn = a.ibfd->target->data_load32(a.contents + at);
  // The argument is made by an add-immediate (addi r3,rX,sym@got@tlsgd@l).
  if ((insn >> 26) != 14) return unexpected_insn(a, rel, at, insn);
  uint32_t call_insn = 0;
  bool again = false;
  // GDIE is meaningful only for general dynamic; a local-dynamic access goes to local-exec.
  const bool ie = gd && (a.tls_mask & TLS_KIND_GDIE) != 0;
  if (ie) {
    // Keeps the target and base registers and turns the add into a load. For example 0x38630000,
    // addi r3,r3, becomes 0xe8630000, ld r3,0(r3).
    insn = (insn & (0x1f << 16 | 0x1f << 21)) | 0xe8000000;
    call_insn = ADD_R3_R3_R13;
    // The branch word becomes an add with no field to relocate; applying the old branch relocation
    // would damage it.
    if (call != nullptr) set_type(call, R_PPC64_NONE);
    uint32_t nr;
    if (r_type == R_PPC64_TOC16 || r_type == R_PPC64_TOC16_LO)
      nr = r_type == R_PPC64_TOC16 ? R_PPC64_TOC16_DS : R_PPC64_TOC16_LO_DS;
    else
      nr = r_type == R_PPC64_GOT_TLSGD16 || r_type == R_PPC64_GOT_TLSLD16
               ? R_PPC64_GOT_TPREL16_DS
               : R_PPC64_GOT_TPREL16_LO_DS;
    set_type(rel, nr);
  } else {
    // Only the target register is kept, as the base becomes r13: 0x38630000 turns into 0x3c6d0000,
    // addis r3,r13.
    insn = (insn & (0x1f << 21)) | ADDIS_R13;
    call_insn = ADDI_R3_R3;
    set_type(rel, R_PPC64_TPREL16_HA);
    if (!gd) {
      // Symbol 0 with an absolute addend stands for the block base, so the x that the sequence
      // named no longer matters.
      set_sym(rel, 0);
      rel->r_addend = static_cast<int64_t>(tls_segment(a.htab) + PPC64_DTP_OFFSET);
      again = true;
    } else if (a.has_toc_symbol) {
      set_sym(rel, a.toc_symndx);
      rel->r_addend = a.toc_addend;
      again = true;
    }
    if (call != nullptr) {
      // The call's relocation becomes the low half for the same symbol and addend as the setup. It
      // must be copied after the changes above, or the two halves would describe different
      // addresses.
      call->r_info = (rel->r_info & ~uint64_t{0xffffffff}) | R_PPC64_TPREL16_LO;
      call->r_addend = rel->r_addend;
      // A branch relocation is at the instruction's start, while TPREL16_LO is at its immediate.
      // The code below takes the same amount off again to find the word.
      call->r_offset += d;
    }
  }
  a.ibfd->target->data_store32(insn, a.contents + at);
  if (call != nullptr) {
    const kam_vma c = ie ? call->r_offset : call->r_offset - d;
    if (in_range(a.sec, c, 4)) {
      a.ibfd->target->data_store32(call_insn, a.contents + c);
      // The caller's r2 save slot is 40(r1) with function descriptors and 24(r1) without. The
      // reload is erased only if that exact word follows the call.
      const uint32_t restore = a.htab->uses_opd ? LD_R2_40R1 : LD_R2_24R1;
      if (in_range(a.sec, c + 4, 4) && a.ibfd->target->data_load32(a.contents + c + 4) == restore)
        a.ibfd->target->data_store32(NOP, a.contents + c + 4);
    }
  }
  return again ? PPC64_TLS_AGAIN : PPC64_TLS_GO_ON;
}

// The TLSGD/TLSLD marker on the call of __tls_get_addr.
ppc64_tls_step marker(const ppc64_tls_rewrite_args& a, bool gd) {
  // Handles a marked call together with the relocation right after the marker, which belongs to
  // the same instruction. A word of an inline PLT sequence becomes a nop; the call becomes the
  // last step of the new sequence.
  Elf_Internal_Rela* rel = &a.relocs[a.index];
  if (a.index + 1 >= a.sec->reloc_count) return PPC64_TLS_GO_ON;
  Elf_Internal_Rela* r1 = &a.relocs[a.index + 1];
  const uint32_t t1 = r_type_of(*r1);
  const kam_vma d = d_offset_of(a.ibfd);
  const kam_vma off = rel->r_offset;
  const bool pcrel_plt = t1 == R_PPC64_PLT_PCREL34 || t1 == R_PPC64_PLT_PCREL34_NOTOC;
  // Two words are touched when a prefixed load is erased or when the word after a PLTCALL becomes
  // a nop, so 8 bytes must be there.
  const kam_vma need = (t1 == R_PPC64_PLTCALL || pcrel_plt) ? 8 : 4;
  if (!in_range(a.sec, off, need)) return PPC64_TLS_GO_ON;
  if (t1 == R_PPC64_PLT16_LO || t1 == R_PPC64_PLT16_HI || t1 == R_PPC64_PLT16_HA ||
      t1 == R_PPC64_PLT16_LO_DS || t1 == R_PPC64_PLTSEQ || t1 == R_PPC64_PLTSEQ_NOTOC ||
      pcrel_plt) {
    a.ibfd->target->data_store32(NOP, a.contents + off);
    if (pcrel_plt) a.ibfd->target->data_store32(NOP, a.contents + off + 4);
    // Clears the symbol as well as the type, so the PLT relocation is not applied over the nop.
    r1->r_info = R_PPC64_NONE;
    return PPC64_TLS_GO_ON;
  }
  // The marker must sit on the call it marks.
  const uint32_t word = a.ibfd->target->data_load32(a.contents + off);
  // Accepts a branch with opcode 18 and the link bit set or, under the inline PLT call kinds,
  // bctrl. Anything else is reported, since overwriting it would destroy an unrelated instruction.
  const bool call = ((word >> 26) == 18 && (word & 1) != 0) ||
                    ((t1 == R_PPC64_PLTCALL || t1 == R_PPC64_PLTCALL_NOTOC) &&
                     word == 0x4e800421);  // bctrl
  if (r1->r_offset != off || !call)
    return unexpected_insn(a, rel, off, word);
  // An inline PLT call is followed by its r2 reload, which is erased without comparing the word.
  if (t1 == R_PPC64_PLTCALL) a.ibfd->target->data_store32(NOP, a.contents + off + 4);
  uint32_t call_insn;
  bool again = false;
  if (gd && (a.tls_mask & TLS_KIND_GDIE) != 0) {
    set_type(rel, R_PPC64_NONE);
    call_insn = ADD_R3_R3_R13;
  } else if (t1 == R_PPC64_REL24_NOTOC || t1 == R_PPC64_PLTCALL_NOTOC ||
             t1 == R_PPC64_REL24_P9NOTOC) {
    set_type(rel, R_PPC64_NONE);
    call_insn = NOP;
  } else {
    // The marker's relocation is reused for the low half of the offset and moves from the start of
    // the instruction to its immediate.
    rel->r_offset = off + d;
    set_type(rel, R_PPC64_TPREL16_LO);
    call_insn = ADDI_R3_R3;
    if (gd && a.has_toc_symbol) {
      set_sym(rel, a.toc_symndx);
      rel->r_addend = a.toc_addend;
      again = true;
    } else if (!gd) {
      set_sym(rel, 0);
      rel->r_addend = static_cast<int64_t>(tls_segment(a.htab) + PPC64_DTP_OFFSET);
      again = true;
    }
  }
  // The original branch relocation must go, or it would be applied to the new instruction.
  r1->r_info = R_PPC64_NONE;
  a.ibfd->target->data_store32(call_insn, a.contents + off);
  // The r2 restore after a direct call has nothing left to restore.
  const uint32_t restore = a.htab->uses_opd ? LD_R2_40R1 : LD_R2_24R1;
  if (in_range(a.sec, off + 4, 4) && a.ibfd->target->data_load32(a.contents + off + 4) == restore)
    a.ibfd->target->data_store32(NOP, a.contents + off + 4);
  return again ? PPC64_TLS_AGAIN : PPC64_TLS_GO_ON;
}

}  // namespace

// Called for one relocation at a time with the kinds of its symbol. A kinds byte with ANY set and
// the access's own model bit cleared means the access was relaxed. Instructions and relocations
// are changed in place; GO_ON goes with the relocation as it now stands, AGAIN asks for its new
// symbol to be looked up, and FAILED ends the link.
ppc64_tls_step ppc64_tls_rewrite(const ppc64_tls_rewrite_args& a) {
  if (!a.htab->tls_opt_enabled) return PPC64_TLS_GO_ON;
  Elf_Internal_Rela* rel = &a.relocs[a.index];
  const uint32_t r_type = r_type_of(*rel);
  const uint8_t m = a.tls_mask;
  const bool any = (m & TLS_KIND_ANY) != 0;
  const kam_vma d = d_offset_of(a.ibfd);
  kam* ibfd = a.ibfd;
  switch (r_type) {
    case R_PPC64_TOC16:
    case R_PPC64_TOC16_LO: {
      uint8_t* kinds = nullptr;
      const int got = ppc64_elf_tls_kind_of_reloc(&kinds, nullptr, nullptr, a.locals, rel, ibfd);
      if (got == 0) return PPC64_TLS_FAILED;
      const uint8_t k = kinds != nullptr ? *kinds : 0;
      // Here the relocation is against the .toc word, so the kinds come from the symbol inside it.
      // The pair is rewritten only once its own dynamic bit is gone.
      if ((got == 2 && (k & TLS_KIND_ANY) != 0 && (k & TLS_KIND_GLOBAL_DYN) == 0) ||
          (got == 3 && (k & TLS_KIND_ANY) != 0 && (k & TLS_KIND_LOCAL_DYN) == 0)) {
        // The copy carries the inner symbol's kinds, so that dynamic_setup sees its GDIE bit and
        // not the bits of the .toc symbol.
        ppc64_tls_rewrite_args b = a;
        b.tls_mask = k;
        return dynamic_setup(b, got == 2);
      }
      return PPC64_TLS_GO_ON;
    }
    case R_PPC64_TOC16_DS:
    case R_PPC64_TOC16_LO_DS: {
      uint8_t* kinds = nullptr;
      uint64_t tsi = 0;
      int64_t tadd = 0;
      const int got = ppc64_elf_tls_kind_of_reloc(&kinds, &tsi, &tadd, a.locals, rel, ibfd);
      if (got == 0) return PPC64_TLS_FAILED;
      const uint8_t k = kinds != nullptr ? *kinds : 0;
      // Leaves pairs, words without TLS kinds and offsets still kept in the .toc as loads. What
      // remains is an initial-exec word that local-exec has replaced.
      if (got > 1 || kinds == nullptr || (k & TLS_KIND_ANY) == 0 ||
          (k & (TLS_KIND_TPREL | TLS_KIND_DTPREL)) != 0)
        return PPC64_TLS_GO_ON;
      const kam_vma at = rel->r_offset - d;
      if (rel->r_offset < d || !in_range(a.sec, at, 4)) return PPC64_TLS_GO_ON;
      const uint32_t insn = ibfd->target->data_load32(a.contents + at);
      // The load of the offset becomes addis from r13, keeping its target register. The relocation
      // is moved from the .toc word to the symbol the word held, so the offset is computed here
      // directly.
      ibfd->target->data_store32((insn & (0x1f << 21)) | ADDIS_R13, a.contents + at);
      set_type(rel, R_PPC64_TPREL16_HA);
      set_sym(rel, tsi);
      rel->r_addend = tadd;
      return PPC64_TLS_AGAIN;
    }
    case R_PPC64_TLS: {
      if (!any || (m & TLS_KIND_TPREL) != 0) return PPC64_TLS_GO_ON;
      const kam_vma at = rel->r_offset & ~kam_vma{3};
      if (!in_range(a.sec, at, 4)) return PPC64_TLS_GO_ON;
      const uint32_t insn = ibfd->target->data_load32(a.contents + at);
      // Gives the D-form of the indexed instruction, or 0 for one it cannot convert, which is then
      // left alone. 13 is the thread pointer register.
      uint32_t w = ppc_elf_tls_marker_insn_rewrite(insn, 13);
      if (w == 0) return PPC64_TLS_GO_ON;
      // The low two bits of the offset tell the code models apart: 0 is the ordinary sequence,
      // which needs the low half of the offset, and 1 the pc-relative one, whose paddi already
      // made the full address.
      if ((rel->r_offset & 3) == 0) {
        ibfd->target->data_store32(w, a.contents + at);
        rel->r_offset += d;
        set_type(rel, R_PPC64_TPREL16_LO);
        if (a.has_toc_symbol) {
          set_sym(rel, a.toc_symndx);
          rel->r_addend = a.toc_addend;
          return PPC64_TLS_AGAIN;
        }
        return PPC64_TLS_GO_ON;
      }
      if ((rel->r_offset & 3) == 1) {
        // With no offset left to add, an addi is just a register copy: it becomes a nop if both
        // registers are equal, otherwise or ra,rs,rs. For addi r4,r3,0 the result is or r4,r3,r3.
        // Loads and stores keep their D-form with displacement 0.
        if ((w >> 26) == 14) {
          const uint32_t rt = (w >> 21) & 0x1f, ra = (w >> 16) & 0x1f;
          w = rt == ra ? NOP : (ra << 21) | (rt << 16) | (ra << 11) | 0x7c000378;
        }
        // Takes the 1 off again to write at the instruction's start.
        ibfd->target->data_store32(w, a.contents + rel->r_offset - 1);
      }
      return PPC64_TLS_GO_ON;
    }
    case R_PPC64_DTPMOD64: {
      const Elf_Internal_Rela* n = a.index + 1 < a.sec->reloc_count ? rel + 1 : nullptr;
      if (!in_range(a.sec, rel->r_offset, 8)) return PPC64_TLS_GO_ON;
      if (n != nullptr && r_type_of(*n) == R_PPC64_DTPREL64 && r_sym_of(*n) == r_sym_of(*rel) &&
          n->r_offset == rel->r_offset + 8) {
        if ((m & TLS_KIND_GLOBAL_DYN) != 0) return PPC64_TLS_GO_ON;
        // The second word no longer has an offset to receive; clearing the type leaves a
        // relocation that does nothing.
        rel[1].r_info &= ~uint64_t{0xffffffff};
        // For initial-exec the first word of the pair now holds the thread-pointer offset, since
        // the rewritten ld reads from the address the addi used to form.
        if ((m & TLS_KIND_GDIE) != 0) {
          set_type(rel, R_PPC64_TPREL64);
        } else {
          set_type(rel, R_PPC64_NONE);
          // The main executable is TLS module 1, so the module word can be a constant and needs no
          // dynamic relocation.
          ibfd->target->data_store64(1, a.contents + rel->r_offset);
        }
        return PPC64_TLS_GO_ON;
      }
      if ((m & TLS_KIND_LOCAL_DYN) != 0) return PPC64_TLS_GO_ON;
      ibfd->target->data_store64(1, a.contents + rel->r_offset);
      set_type(rel, R_PPC64_NONE);
      return PPC64_TLS_GO_ON;
    }
    case R_PPC64_TPREL64:
      // Once local-exec computes the offset in the code, the word is not read by the sequence and
      // its relocation is dropped.
      if ((m & TLS_KIND_TPREL) == 0) set_type(rel, R_PPC64_NONE);
      return PPC64_TLS_GO_ON;
    case R_PPC64_GOT_TLSGD16:
    case R_PPC64_GOT_TLSGD16_LO:
      if (!any || (m & TLS_KIND_GLOBAL_DYN) != 0) return PPC64_TLS_GO_ON;
      return dynamic_setup(a, true);
    case R_PPC64_GOT_TLSLD16:
    case R_PPC64_GOT_TLSLD16_LO:
      if (!any || (m & TLS_KIND_LOCAL_DYN) != 0) return PPC64_TLS_GO_ON;
      return dynamic_setup(a, false);
    case R_PPC64_GOT_TLSGD16_HI:
    case R_PPC64_GOT_TLSGD16_HA:
    case R_PPC64_GOT_TLSLD16_HI:
    case R_PPC64_GOT_TLSLD16_HA: {
      // Relies on the general-dynamic types being numbered below the local-dynamic ones; only
      // these four types get here.
      const bool gd = r_type <= R_PPC64_GOT_TLSGD16_HA;
      if (!any || (m & (gd ? TLS_KIND_GLOBAL_DYN : TLS_KIND_LOCAL_DYN)) != 0)
        return PPC64_TLS_GO_ON;
      // For initial-exec the addis keeps its instruction and gets the matching GOT relocation,
      // because the ld made by dynamic_setup still uses its result as base.
      if (gd && (m & TLS_KIND_GDIE) != 0) {
        set_type(rel, r_type == R_PPC64_GOT_TLSGD16_HI ? R_PPC64_GOT_TPREL16_HI
                                                       : R_PPC64_GOT_TPREL16_HA);
        return PPC64_TLS_GO_ON;
      }
      const kam_vma at = rel->r_offset - d;
      if (rel->r_offset < d || !in_range(a.sec, at, 4)) return PPC64_TLS_GO_ON;
      // In local-exec the address starts from r13, so the high part of the GOT address is not
      // needed. The offset is moved back to the instruction's start along with the cleared
      // relocation.
      ibfd->target->data_store32(NOP, a.contents + at);
      rel->r_offset = at;
      rel->r_info = R_PPC64_NONE;
      return PPC64_TLS_GO_ON;
    }
    case R_PPC64_GOT_TPREL16_DS:
    case R_PPC64_GOT_TPREL16_LO_DS: {
      if (!any || (m & TLS_KIND_TPREL) != 0) return PPC64_TLS_GO_ON;
      const kam_vma at = rel->r_offset - d;
      if (rel->r_offset < d || !in_range(a.sec, at, 4)) return PPC64_TLS_GO_ON;
      const uint32_t insn = ibfd->target->data_load32(a.contents + at);
      // The GOT load becomes the high half of the offset from r13; the TLS case above supplies the
      // low half when the marker on the following instruction is reached.
      ibfd->target->data_store32((insn & (0x1f << 21)) | ADDIS_R13, a.contents + at);
      set_type(rel, R_PPC64_TPREL16_HA);
      if (a.has_toc_symbol) {
        set_sym(rel, a.toc_symndx);
        rel->r_addend = a.toc_addend;
        return PPC64_TLS_AGAIN;
      }
      return PPC64_TLS_GO_ON;
    }
    case R_PPC64_GOT_TPREL16_HI:
    case R_PPC64_GOT_TPREL16_HA: {
      if (!any || (m & TLS_KIND_TPREL) != 0) return PPC64_TLS_GO_ON;
      const kam_vma at = rel->r_offset - d;
      if (rel->r_offset < d || !in_range(a.sec, at, 4)) return PPC64_TLS_GO_ON;
      // The load that used this register as base now builds on r13, so nothing reads the high part
      // any more.
      ibfd->target->data_store32(NOP, a.contents + at);
      rel->r_offset = at;
      rel->r_info = R_PPC64_NONE;
      return PPC64_TLS_GO_ON;
    }
    case R_PPC64_TLSGD:
      if (!any || (m & TLS_KIND_GLOBAL_DYN) != 0) return PPC64_TLS_GO_ON;
      return marker(a, true);
    case R_PPC64_TLSLD:
      if (!any || (m & TLS_KIND_LOCAL_DYN) != 0) return PPC64_TLS_GO_ON;
      return marker(a, false);
    case R_PPC64_GOT_TLSGD_PCREL34:
    case R_PPC64_GOT_TLSLD_PCREL34:
    case R_PPC64_GOT_TPREL_PCREL34: {
      // Picks the kinds bit that says the access still uses its original model.
      const uint32_t keep = r_type == R_PPC64_GOT_TLSGD_PCREL34   ? TLS_KIND_GLOBAL_DYN
                            : r_type == R_PPC64_GOT_TLSLD_PCREL34 ? TLS_KIND_LOCAL_DYN
                                                                  : TLS_KIND_TPREL;
      if (!any || (m & keep) != 0 || !in_range(a.sec, rel->r_offset, 8)) return PPC64_TLS_GO_ON;
      kam_byte* p = a.contents + rel->r_offset;
      // The prefix goes in the high half whatever the byte order, since the prefix word comes
      // first in memory. The constants below can then change both words in one addition, with
      // carries between them.
      uint64_t insn = (uint64_t{ibfd->target->data_load32(p)} << 32) | ibfd->target->data_load32(p + 4);
      bool again = false;
      if (r_type == R_PPC64_GOT_TLSGD_PCREL34 && (m & TLS_KIND_GDIE) != 0) {
        // For r3 with zero displacement, 0x0610000038600000 plus the constant wraps to
        // 0x04100000e4600000. The target register field is not affected.
        insn += 0xfe000000ac000000;  // paddi r3,0,x@got@tlsgd@pcrel -> pld r3,x@got@tprel@pcrel
        set_type(rel, R_PPC64_GOT_TPREL_PCREL34);
      } else if (r_type == R_PPC64_GOT_TPREL_PCREL34) {
        // The low words carry into the prefix: 0x04100000e4600000 becomes 0x06000000386d0000,
        // which has the pc-relative bit off and r13 as base.
        insn += 0x01efffff540d0000;  // pld rt,x@got@tprel@pcrel -> paddi rt,r13,x@tprel
        set_type(rel, R_PPC64_TPREL34);
      } else {
        // Turns off the pc-relative bit and puts r13 in the base field: 0x0610000038600000 becomes
        // 0x06000000386d0000.
        insn += 0xfff00000000d0000;  // paddi r3,0,x@got@tls..@pcrel,1 -> paddi r3,r13,x@tprel,0
        set_type(rel, R_PPC64_TPREL34);
        if (r_type == R_PPC64_GOT_TLSLD_PCREL34) {
          // As in dynamic_setup, local dynamic asks for the module's block base, given as an
          // absolute addend on symbol 0.
          set_sym(rel, 0);
          rel->r_addend = static_cast<int64_t>(tls_segment(a.htab) + PPC64_DTP_OFFSET);
          again = true;
        }
      }
      // Written back in the order it was read, prefix first, each word in the target's byte order.
      ibfd->target->data_store32(static_cast<uint32_t>(insn >> 32), p);
      ibfd->target->data_store32(static_cast<uint32_t>(insn), p + 4);
      return again ? PPC64_TLS_AGAIN : PPC64_TLS_GO_ON;
    }
    default:
      return PPC64_TLS_GO_ON;
  }
}
