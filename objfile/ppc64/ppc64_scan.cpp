// The PowerPC64 relocation scan: what each input's relocations will need
// of the output (GOT entries per symbol, addend, owner and TLS kind; PLT
// entries per symbol and addend; dynamic relocations per symbol and
// section) and the flags later edits consult.  Nothing is laid out here.

#include "objfile/ppc64/ppc64_scan.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_dynreloc_share.h"
#include "objfile/ppc64/ppc64_kinds.h"
#include "objfile/ppc64/ppc64_prefetch.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/section.h"

bool ppc64_dynrelocs_shared_by_family = false;

namespace {

// SEC has TLS relocations (or calls to __tls_get_addr), and so has its
// file: the TLS pass walks the sections only of such files.
inline void note_tls_reloc(asection* sec) {
  ppc64_set_section_bit(sec, ppc64_section_bit::has_tls_reloc, true);
  ppc64_object_of(sec->owner)->tls_reloc_sections = 1;
}

// Relocations whose instructions the TOC and GOT edits may change.
constexpr ppc64_kind_set optrel_kinds{
    R_PPC64_GOT16_LO,          R_PPC64_GOT16_HA,          R_PPC64_PLT16_LO,
    R_PPC64_PLT16_HA,          R_PPC64_TOC16_LO,          R_PPC64_TOC16_HA,
    R_PPC64_GOT16_LO_DS,       R_PPC64_PLT16_LO_DS,       R_PPC64_TOC16_LO_DS,
    R_PPC64_GOT_TLSGD16_LO,    R_PPC64_GOT_TLSGD16_HA,    R_PPC64_GOT_TLSLD16_LO,
    R_PPC64_GOT_TLSLD16_HA,    R_PPC64_GOT_TPREL16_LO_DS, R_PPC64_GOT_TPREL16_HA,
    R_PPC64_GOT_DTPREL16_LO_DS, R_PPC64_GOT_DTPREL16_HA,  R_PPC64_GOT_PCREL34};

// What the scan notes of a relocation before looking at its kind alone,
// per kind: Power10 code, a TLS relocation (or marker), a relocation whose
// instruction the TOC and GOT edits may change, a GOT load they may turn
// into an address computation.
enum : uint8_t { SCAN_POWER10 = 1, SCAN_TLS = 2, SCAN_OPTREL = 4, SCAN_GOT_LOAD = 8 };

// How the instruction under a relocation is checked for the TOC and GOT
// edits: not at all, as an `addis rT,r2`, as a D-form access (a DS-form
// one only when the kind's field is a DS field too).
enum : uint8_t { INSN_UNCHECKED = 0, INSN_ADDIS = 1, INSN_D_FORM = 2, INSN_D_OR_DS = 3 };

// The D-form primary opcodes the edits know (loads, stores, addi, addic).
constexpr uint64_t d_form_ops = (uint64_t{1} << 12) | (uint64_t{1} << 14) | (uint64_t{1} << 32) |
                                (uint64_t{1} << 34) | (uint64_t{1} << 36) | (uint64_t{1} << 38) |
                                (uint64_t{1} << 40) | (uint64_t{1} << 42) | (uint64_t{1} << 44) |
                                (uint64_t{1} << 46) | (uint64_t{1} << 47) | (uint64_t{1} << 48) |
                                (uint64_t{1} << 50) | (uint64_t{1} << 52) | (uint64_t{1} << 54) |
                                (uint64_t{1} << 56) | (uint64_t{1} << 60);

// Whether INSN has a form the edits know, for a check of kind CHECK (not
// INSN_UNCHECKED).
constexpr bool insn_fine(uint8_t check, uint32_t insn) {
  if (check == INSN_ADDIS) return (insn & 0xfc1f0000) == 0x3c020000;
  const uint32_t op = insn >> 26;
  if (((d_form_ops >> op) & 1) != 0) return true;
  if (op == 57 || op == 61) return check == INSN_D_OR_DS;
  return (op == 58 || op == 62) && (insn & 1) == 0;
}

// The check of kind R, told from the answers ppc64_optrel_insn_fine gives.
constexpr uint8_t insn_check_of(uint32_t r) {
  if (ppc64_optrel_insn_fine(r, 0) < 0) return INSN_UNCHECKED;
  if (ppc64_optrel_insn_fine(r, 0x80000000) == 0) return INSN_ADDIS;  // lwz
  return ppc64_optrel_insn_fine(r, 0xe4000000) == 1 ? INSN_D_OR_DS : INSN_D_FORM;  // op 57
}

// The scan's paths by kind: the kinds most relocations have are worked on
// in the loop; the others are passed to scan_kind_case.
enum : uint8_t { PATH_OTHER = 0, PATH_NONE = 1, PATH_TOC16 = 2, PATH_ADDR64 = 3 };

// What the loop takes of a relocation kind with one load: its SCAN_*
// flags, its instruction check and its path.
struct scan_kind {
  uint8_t flags;
  uint8_t check;
  uint8_t path;
};

// The path of kind R.  (The kinds of PATH_NONE need nothing past what the
// loop does for every relocation.)
constexpr uint8_t path_of(uint32_t r) {
  switch (r) {
    case R_PPC64_NONE: case R_PPC64_REL16: case R_PPC64_REL16_LO: case R_PPC64_REL16_HI:
    case R_PPC64_REL16_HA:
      return PATH_NONE;
    case R_PPC64_TOC16_LO: case R_PPC64_TOC16_HI: case R_PPC64_TOC16_HA: case R_PPC64_TOC16_LO_DS:
      return PATH_TOC16;
    case R_PPC64_ADDR64:
      return PATH_ADDR64;
    default:
      return PATH_OTHER;
  }
}

struct scan_kind_table {
  scan_kind kinds[256] = {};
  constexpr scan_kind_table() {
    for (uint32_t r = 0; r < 256; r++) {
      uint8_t f = 0;
      if (ppc64_prefixed_kinds.has(r)) f |= SCAN_POWER10;
      // The TLS kinds and the markers R_PPC64_TLSGD and R_PPC64_TLSLD.
      if (ppc64_tls_kinds.has(r) || r == R_PPC64_TLSGD || r == R_PPC64_TLSLD) f |= SCAN_TLS;
      if (optrel_kinds.has(r)) f |= SCAN_OPTREL;
      if (r == R_PPC64_GOT16_HA || r == R_PPC64_GOT16_LO_DS || r == R_PPC64_GOT_PCREL34)
        f |= SCAN_GOT_LOAD;
      kinds[r] = {f, insn_check_of(r), path_of(r)};
    }
  }
};
constexpr scan_kind_table scan_kinds;

// The table's checks answer as ppc64_optrel_insn_fine does, for every kind
// and every primary opcode (with both low bits, and the rA fields that
// tell an `addis` on r2 from others).
constexpr bool insn_checks_agree() {
  for (uint32_t r = 0; r < 256; r++) {
    const uint8_t check = scan_kinds.kinds[r].check;
    if (check == INSN_UNCHECKED) {
      if (ppc64_optrel_insn_fine(r, 0x3c020000) >= 0) return false;
      continue;
    }
    for (uint32_t op = 0; op < 64; op++)
      for (const uint32_t rest : {0x00020000u, 0x00030000u, 0x00020001u, 0x00000002u})
        if ((ppc64_optrel_insn_fine(r, op << 26 | rest) == 1) != insn_fine(check, op << 26 | rest))
          return false;
  }
  return true;
}
static_assert(insn_checks_agree());

// The kind R's row (kinds past the table's are plain: no flags, no check).
constexpr scan_kind scan_kind_of(uint32_t r) { return r < 256 ? scan_kinds.kinds[r] : scan_kind{}; }

// Whether NAME is ".toc" (asked of many sections whose names differ from
// it in the first bytes: no call for those).
bool is_toc_name(const char* name) {
  return name[0] == '.' && name[1] == 't' && name[2] == 'o' && name[3] == 'c' && name[4] == '\0';
}

// The section a local symbol is defined in, or NULL.
asection* local_symbol_section(kam* ibfd, const Elf_Internal_Sym* sym) {
  const elf_object_record* ir = elf_object_of(ibfd);
  const uint32_t shndx = sym->st_shndx;
  if (shndx == SHN_UNDEF || shndx >= ir->num_elf_sections || ir->section_headers == nullptr ||
      ir->section_headers[shndx] == nullptr)
    return nullptr;
  return ir->section_headers[shndx]->kam_section;
}

// Room for a record on a global symbol's list: in the symbol table's own
// memory, with the other such records, not among the records of the input
// being scanned.  The sizing and writing walks over the globals read them
// all, and packed together they stay within reach of the address cache.
void* global_list_alloc(ppc_link_hash_table* htab, uint64_t size) {
  return kam_hash_table_alloc(&htab->elf.base.table, size);
}

// A PLT reference with ADDEND on the list at HEAD (of a global symbol when
// GLOBAL_OF is not NULL: its table).
bool plt_reference(kam* ibfd, ppc64_plt_entry** head, int64_t addend,
                   ppc_link_hash_table* global_of = nullptr) {
  for (ppc64_plt_entry* e = *head; e != nullptr; e = e->next) {
    if (e->addend == addend) {
      e->slot.refcount++;
      return true;
    }
  }
  void* room = global_of != nullptr ? global_list_alloc(global_of, sizeof(ppc64_plt_entry))
                                    : kam_obj_alloc(ibfd, sizeof(ppc64_plt_entry));
  auto* e = static_cast<ppc64_plt_entry*>(room);
  if (e == nullptr) return false;
  e->next = *head;
  e->addend = addend;
  e->slot.refcount = 1;
  *head = e;
  return true;
}

// Makes the input's own .got and .rela.got.
bool make_object_got(kam* ibfd, ppc64_object_data* obj) {
  constexpr flagword flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS |
                             KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED;
  asection* got = kam_create_section_with_flags(ibfd, ".got", flags);
  if (got == nullptr) return false;
  got->alignment_power = 3;
  asection* relgot = kam_create_section_with_flags(ibfd, ".rela.got", flags | KAM_SEC_READONLY);
  if (relgot == nullptr) return false;
  relgot->alignment_power = 3;
  obj->got = got;
  obj->relgot = relgot;
  return true;
}

// The local symbols of the input being scanned, read once for all its
// sections (inputs are scanned one after the other) into the table's
// scan buffers.
const Elf_Internal_Sym* local_symbol(ppc64_scan_buffers& b, kam* ibfd, uint64_t index) {
  if (b.locals_owner != ibfd || b.locals_owner_id != ibfd->id) {
    free(b.locals);
    b.locals = nullptr;
    b.locals_owner = nullptr;
    b.local_count = 0;
    elf_object_record* ir = elf_object_of(ibfd);
    const uint64_t n = ir->symtab_hdr.sh_info;
    if (n != 0) {
      b.locals = kam_elf_get_elf_syms(ibfd, &ir->symtab_hdr, n, 0, nullptr, nullptr, nullptr);
      if (b.locals == nullptr) return nullptr;
    }
    b.locals_owner = ibfd;
    b.locals_owner_id = ibfd->id;
    b.local_count = n;
  }
  return index < b.local_count ? &b.locals[index] : nullptr;
}

// How many global entries of an input ppc64_prefetch_globals asks for
// when the scan comes to it.
constexpr uint64_t globals_asked_per_file = 4096;

// Asks for the link entries of the first globals of a section's
// relocations, and (WITH_SECTIONS) for the sections defining the first
// of them, all at once so that their waits overlap: in an input with more
// globals than were asked for at its start.  (In the others, asking again
// cost instructions without saving wall time; no ask per relocation is
// made either, as its test alone costs the loop a few instructions.  A
// section of one relocation asks for nothing: its entry is read at once.)
[[gnu::always_inline]] inline void ask_for_first_globals(const Elf_Internal_Rela* relocs,
                                                         uint64_t count,
                                                         kam_link_hash_entry* const* hashes,
                                                         uint64_t local_count,
                                                         uint64_t global_count,
                                                         bool with_sections) {
  constexpr uint64_t entries = 12, sections = 6;
  if (hashes == nullptr || count < 2 || global_count <= globals_asked_per_file) return;
  auto entry_at = [&](uint64_t k) -> const kam_link_hash_entry* {
    const uint64_t g = (relocs[k].r_info >> 32) - local_count;  // (a local wraps past the count)
    return g < global_count ? hashes[g] : nullptr;
  };
  for (uint64_t k = 0; k < count && k < entries; k++)
    if (const kam_link_hash_entry* h = entry_at(k)) ppc64_prefetch_whole_entry(h);
  if (!with_sections) return;
  for (uint64_t k = 0; k < count && k < sections; k++)
    if (const kam_link_hash_entry* h = entry_at(k)) ppc64_prefetch_defining_section(h);
}

// The state of one scan call.
struct scan_state {
  kam_link_info* info;
  ppc_link_hash_table* htab;
  kam* ibfd;
  ppc64_object_data* obj;
  asection* sec;
  asection* sreloc = nullptr;
  // The section's bytes, in the file's view or the table's buffer (NULL:
  // read a piece at a time); found at the first read.
  const kam_byte* bytes = nullptr;
  bool bytes_known = false;
  // The output is position-independent.
  bool pic;
  uint8_t sreloc_code = 0;  // sreloc's code for the records (see ppc64_dyn_reloc_count)
  // The order of the input's words (-1: asked of the target each time).
  int word_order;
  // The section index last asked whether it is of a .toc, and the answer.
  bool named_known = false;
  bool named_toc = false;
  uint32_t named_shndx = 0;
  // The section's relocations and record; whether the output is an
  // executable; whether a relocation refers to the TOC (noted once the
  // section is done).
  const Elf_Internal_Rela* relocs = nullptr;
  uint64_t count = 0;
  ppc64_section_data* sd = nullptr;
  bool executable = false;
  bool toc_reloc = false;

  scan_state(kam_link_info* i, ppc_link_hash_table* t, kam* f, ppc64_object_data* o, asection* s)
      : info(i), htab(t), ibfd(f), obj(o), sec(s), pic(kam_link_pic(i)),
        word_order(static_cast<int>(o->scan_word_order) - 1) {}

  // COUNT bytes of the section at AT; false when they cannot be read.
  bool fetch(uint64_t at, void* out, uint64_t count) {
    if (!bytes_known) read_bytes();
    if (bytes != nullptr && at <= sec->size && count <= sec->size - at) {
      memcpy(out, bytes + at, count);
      return true;
    }
    return kam_fetch_section_data(ibfd, sec, out, static_cast<file_ptr>(at), count);
  }

  // The instruction word at AT (false when it cannot be read).
  bool word(uint64_t at, uint32_t* insn) {
    kam_byte w[4];
    if (!fetch(at, w, 4)) return false;
    *insn = word_order >= 0 ? kam_load32_in(w, word_order != 0) : ibfd->target->data_load32(w);
    return true;
  }

  // The section's SIZE bytes in the input's view as the scan took it at
  // the input's first section (what kam_section_bytes_in_view finds there),
  // or NULL to ask that.
  const kam_byte* bytes_in_file_view(uint64_t size) const {
    const ppc64_scan_buffers& b = htab->scan_buffers;
    constexpr flagword kinds = KAM_SEC_HAS_CONTENTS | KAM_SEC_ZEROS | KAM_SEC_IN_MEMORY;
    if (b.file_view == nullptr || (sec->flags & kinds) != KAM_SEC_HAS_CONTENTS ||
        sec->section_state.compress_state != 0 || sec->section_state.contents_mapped ||
        sec->filepos < 0 || size > kam_section_readable_size(ibfd, sec))
      return nullptr;
    const uint64_t at = static_cast<uint64_t>(sec->filepos);
    if (at > b.file_view_size || size > b.file_view_size - at) return nullptr;
    return b.file_view + at;
  }

  // Where the section's bytes are read from.
  [[gnu::noinline]] void read_bytes() {
    bytes_known = true;
    // Bytes in the file's view are read there; a large section not in it
    // is read a word at a time instead.
    const uint64_t size = sec->size;
    if (size == 0) return;
    if ((bytes = bytes_in_file_view(size)) != nullptr) return;
    if ((bytes = kam_section_bytes_in_view(ibfd, sec, size)) != nullptr) return;
    if (size <= (uint64_t{1} << 20)) {
      ppc64_scan_buffers& b = htab->scan_buffers;
      if (size > b.bytes_capacity) {
        void* grown = realloc(b.bytes, size);
        if (grown != nullptr) {
          b.bytes = static_cast<kam_byte*>(grown);
          b.bytes_capacity = size;
        }
      }
      if (size <= b.bytes_capacity && kam_fetch_section_data(ibfd, sec, b.bytes, 0, size))
        bytes = b.bytes;
    }
  }
};

// GOT accesses by one 16-bit offset (no @ha half): the objects using them
// need their GOT entries within that reach of their TOC pointer.
constexpr ppc64_kind_set small_got_kinds{R_PPC64_GOT16,       R_PPC64_GOT16_DS,
                                         R_PPC64_GOT_TLSGD16, R_PPC64_GOT_TLSLD16,
                                         R_PPC64_GOT_TPREL16_DS, R_PPC64_GOT_DTPREL16_DS};

// A GOT reference of kind KIND for relocation R_TYPE.
bool got_reference(scan_state& st, uint32_t r_type, elf_link_hash_entry* h, uint64_t symndx,
                   int64_t addend, uint32_t kind) {
  ppc64_set_section_bit(st.sec, ppc64_section_bit::has_toc_reloc, true);
  if (small_got_kinds.has(r_type)) {
    st.htab->multi_toc_allowed = 1;
    st.obj->has_small_toc_reloc = 1;
  }
  if (st.obj->got == nullptr && !make_object_got(st.ibfd, st.obj)) return false;
  if (h == nullptr)
    return ppc64_elf_note_local_got(st.ibfd, &elf_object_of(st.ibfd)->symtab_hdr, symndx, addend,
                                    kind) != nullptr;
  auto** head = reinterpret_cast<ppc64_got_entry**>(&h->got_slot.entry_list);
  ppc64_got_entry* e = *head;
  for (; e != nullptr; e = e->next)
    if (e->addend == addend && e->owner == st.ibfd && e->tls_kind == kind) break;
  if (e == nullptr) {
    e = static_cast<ppc64_got_entry*>(global_list_alloc(st.htab, sizeof(ppc64_got_entry)));
    if (e == nullptr) return false;
    memset(e, 0, sizeof *e);
    e->next = *head;
    e->addend = addend;
    e->owner = st.ibfd;
    e->tls_kind = static_cast<uint8_t>(kind);
    *head = e;
  }
  e->slot.refcount++;
  ppc64_entry_of(link_entry_of(h))->marks().tls_kinds |= static_cast<uint8_t>(kind);
  return true;
}

bool is_absolute_global(const elf_link_hash_entry* h) {
  return elf_entry_defined(h) && h->base.def_section != nullptr &&
         kam_is_abs_section(h->base.def_section) && !h->base.rel_from_abs;
}

inline bool reserve_dynamic(scan_state& st, const Elf_Internal_Rela* rel, uint32_t r_type,
                            elf_link_hash_entry* h, const Elf_Internal_Sym* isym);
bool reserve_dynamic_call(scan_state& st, const Elf_Internal_Rela* rel, uint32_t r_type,
                          elf_link_hash_entry* h, const Elf_Internal_Sym* isym);

// Whether one more dynamic relocation must be reserved, and reserving it.
// (Most relocations of an executable reserve none: that answer is found
// here, inline in the scan.)
// (SELDOM: the kind seldom reserves one, which is then reserved out of
// line.)
template <bool seldom = false>
inline bool dynamic_rule(scan_state& st, const Elf_Internal_Rela* rel, uint32_t r_type,
                         elf_link_hash_entry* h, const Elf_Internal_Sym* isym, bool ifunc_list) {
  kam_link_info* info = st.info;
  bool reserve;
  if (h != nullptr && !ppc64_refs_resolve_locally(info, h, false)) {
    reserve = true;
  } else if (st.pic) {
    const bool absolute =
        h != nullptr ? is_absolute_global(h) : (isym != nullptr && isym->st_shndx == SHN_ABS);
    // (An address word stays dynamic.)
    reserve = (r_type == R_PPC64_ADDR64 || ppc64_elf_reloc_stays_dynamic(info, r_type)) &&
              !absolute;
  } else {
    reserve = ifunc_list;
  }
  if (!reserve) return true;
  return seldom ? reserve_dynamic_call(st, rel, r_type, h, isym)
                : reserve_dynamic(st, rel, r_type, h, isym);
}

// The section-name families whose sections share one dynamic-relocation
// section (see ppc64_dynreloc_share.h).
struct dynreloc_family_rule {
  const char* prefix;
  size_t length;
  const char* shared;
};
constexpr dynreloc_family_rule dynreloc_families[] = {
      // Longer prefixes first: ".data.rel.ro" before ".data", ".sdata2"
      // before ".sdata", as the script's rules take them.
    {".text", 5, ".rela.text."},
    {".rodata", 7, ".rela.rodata."},
    {".data.rel.ro", 12, ".rela.data.rel.ro."},
    {".data", 5, ".rela.data."},
    {".tdata", 6, ".rela.tdata."},
    {".tbss", 5, ".rela.tbss."},
    {".sdata2", 7, ".rela.sdata2."},
    {".sdata", 6, ".rela.sdata."},
    {".sbss2", 6, ".rela.sbss2."},
    {".sbss", 5, ".rela.sbss."},
    {".bss", 4, ".rela.bss."},
};
static_assert(std::size(dynreloc_families) ==
              std::size(ppc_link_hash_table{}.dynreloc_family_sections));

// Per second byte of a name, the families (bits, in dynreloc_families'
// order) whose prefix has that byte: a name is compared with those alone.
// Per two families, how many first bytes their prefixes share: what a
// name was found to share with one prefix need not be compared again
// with the next (".data" after ".data.rel.ro").
struct dynreloc_family_index {
  static constexpr size_t families = std::size(dynreloc_families);
  uint16_t by_second[256] = {};
  uint8_t shared[families][families] = {};
  constexpr dynreloc_family_index() {
    for (size_t i = 0; i < families; i++) {
      by_second[static_cast<unsigned char>(dynreloc_families[i].prefix[1])] |=
          static_cast<uint16_t>(1u << i);
      for (size_t j = 0; j < families; j++) {
        const char* a = dynreloc_families[i].prefix;
        const char* b = dynreloc_families[j].prefix;
        uint8_t n = 0;
        while (a[n] != '\0' && a[n] == b[n]) n++;
        shared[i][j] = n;
      }
    }
  }
};
constexpr dynreloc_family_index dynreloc_family_candidates;
static_assert(std::size(dynreloc_families) <= 16);

// The family of NAME's section (an index into dynreloc_families), or -1
// when the name is of no family.
int dynreloc_family(const char* name) {
  if (name == nullptr || name[0] != '.') return -1;
  // (Every candidate's prefix has the name's first two bytes.)
  int last = -1;
  size_t matched = 2;  // first bytes of the name that are those of the last prefix
  for (uint32_t m = dynreloc_family_candidates.by_second[static_cast<unsigned char>(name[1])];
       m != 0; m &= m - 1) {
    const int i = __builtin_ctz(m);
    const dynreloc_family_rule& f = dynreloc_families[i];
    size_t n = 2;
    if (last >= 0) {
      const size_t shared = dynreloc_family_candidates.shared[last][i];
      n = matched < shared ? matched : shared;
    }
    while (n < f.length && name[n] == f.prefix[n]) n++;
    if (n == f.length && (name[n] == '\0' || name[n] == '.')) return i;
    last = i;
    matched = n;
  }
  return -1;
}

// The section that holds the dynamic relocations of ST's section.
[[gnu::noinline]] asection* dynreloc_section(scan_state& st, kam* dynobj) {
  int family = -1;
  if (ppc64_dynrelocs_shared_by_family && st.info->combreloc &&
      (st.sec->flags & KAM_SEC_ALLOC) != 0)
    family = dynreloc_family(st.sec->name);
  if (family < 0) return _kam_elf_dynreloc_section_for(st.sec, dynobj, 3, st.ibfd, true);
  elf_section_record* es = elf_section_of(st.sec);
  if (es != nullptr && es->sreloc != nullptr) return es->sreloc;
  // The family's section, once found or made, is kept for the rest of the
  // scan (the linker-made sections are not taken away before sizing).
  ppc_link_hash_table* htab = st.htab;
  if (htab->dynreloc_family_owner != dynobj) {
    htab->dynreloc_family_owner = dynobj;
    for (asection*& known : htab->dynreloc_family_sections) known = nullptr;
  }
  asection*& known = htab->dynreloc_family_sections[family];
  const char* shared = dynreloc_families[family].shared;
  asection* s = known != nullptr ? known : kam_find_linker_made_section(dynobj, shared);
  if (s == nullptr) {
    s = kam_create_section_with_flags(dynobj, shared,
                                      KAM_SEC_HAS_CONTENTS | KAM_SEC_IN_MEMORY |
                                          KAM_SEC_LINKER_CREATED | KAM_SEC_READONLY |
                                          KAM_SEC_ALLOC | KAM_SEC_LOAD);
    if (s == nullptr) return nullptr;
    if (elf_section_of(s) != nullptr) elf_section_of(s)->this_hdr.sh_type = SHT_RELA;
    s->alignment_power = 3;
  }
  known = s;
  if (es != nullptr) es->sreloc = s;
  return s;
}

// The code of dynamic-relocation section S in HTAB's table, S added when
// new and there is room; 0 when it has none.
uint8_t dynreloc_section_code(ppc_link_hash_table* htab, asection* s) {
  constexpr uint32_t room = std::size(ppc_link_hash_table{}.dynreloc_coded_sections);
  uint32_t i = 0;
  while (i < htab->dynreloc_coded_count && htab->dynreloc_coded_sections[i] != s) i++;
  if (i == htab->dynreloc_coded_count) {
    if (i == room) return 0;
    htab->dynreloc_coded_sections[htab->dynreloc_coded_count++] = s;
  }
  return static_cast<uint8_t>(i + 1);
}

// Finds ST's dynamic-relocation section and its code; false when it
// cannot be made.
[[gnu::noinline]] bool find_dynreloc_section(scan_state& st, kam* dynobj) {
  st.sreloc = dynreloc_section(st, dynobj);
  if (st.sreloc == nullptr) return false;
  // (Coded only when the input section's record names it too: that is
  // where sizing looks for an uncoded one.)
  const elf_section_record* es = elf_section_of(st.sec);
  if (es != nullptr && es->sreloc == st.sreloc)
    st.sreloc_code = dynreloc_section_code(st.htab, st.sreloc);
  return true;
}

// Puts S (with STATE) on its file's chain of sections with dynamic
// relocations against local symbols, where its place in the file's
// section order is, unless it is on it already.
void chain_local_dyn_section(ppc64_object_data* obj, asection* s, ppc64_section_state* state) {
  asection** link = &obj->local_dyn_sections;
  while (*link != nullptr && *link != s && (*link)->index <= s->index)
    link = &static_cast<ppc64_section_state*>(
                elf_section_extra_of(&ppc64_section_of(*link)->elf).tdata)
                ->next_local_dyn_section;
  if (*link == s) return;
  state->next_local_dyn_section = *link;
  *link = s;
}

// One more dynamic relocation of ST's section against the local symbol
// ISYM (or the section itself, ISYM NULL); RELATIVE: an aligned address
// word.
[[gnu::noinline]] bool reserve_local_dynamic(scan_state& st, kam* dynobj,
                                             const Elf_Internal_Sym* isym, bool relative) {
  // (The sections of a file mostly refer to symbols of one section: the
  // last one found, and its state, are kept for the file.)
  ppc64_scan_buffers& b = st.htab->scan_buffers;
  asection* s;
  ppc64_section_state* state;
  if (isym != nullptr && b.local_dyn_section != nullptr && isym->st_shndx == b.local_dyn_shndx) {
    s = b.local_dyn_section;
    state = b.local_dyn_state;
  } else {
    s = isym != nullptr ? local_symbol_section(st.ibfd, isym) : nullptr;
    const bool symbol_section = s != nullptr;
    if (s == nullptr) s = st.sec;
    if (ppc64_section_of(s) == nullptr) return true;
    state = ppc64_section_state_for(s);
    if (state == nullptr) return false;
    if (symbol_section) {
      b.local_dyn_shndx = isym->st_shndx;
      b.local_dyn_section = s;
      b.local_dyn_state = state;
    }
  }
  const bool is_ifunc = isym != nullptr && elf_st_type(isym->st_info) == STT_GNU_IFUNC;
  auto** head = reinterpret_cast<ppc64_local_dyn_reloc_count**>(&state->local_dyn_relocs);
  ppc64_local_dyn_reloc_count* p = *head;
  if (p == nullptr || p->section != st.sec || p->is_ifunc != is_ifunc) {
    p = p != nullptr ? p->next : nullptr;
    if (p == nullptr || p->section != st.sec || p->is_ifunc != is_ifunc) {
      p = static_cast<ppc64_local_dyn_reloc_count*>(kam_obj_alloc(dynobj, sizeof(*p)));
      if (p == nullptr) return false;
      // (A section whose list was never empty is on the chain already.)
      if (*head == nullptr) chain_local_dyn_section(st.obj, s, state);
      *p = {*head, st.sec, 1, relative ? 1u : 0u, is_ifunc ? 1u : 0u};
      *head = p;
      return true;
    }
  }
  p->count++;
  if (relative) p->relative_count++;
  return true;
}

// One more dynamic relocation of kind R_TYPE (REL, against H or ISYM) of
// ST's section, counted in its record for the symbol and section.  (A
// global symbol's record for the section, when it has one, heads its
// list: the scan meets a section's relocations together.)
inline bool reserve_dynamic(scan_state& st, const Elf_Internal_Rela* rel, uint32_t r_type,
                            elf_link_hash_entry* h, const Elf_Internal_Sym* isym) {
  kam* dynobj = st.htab->elf.dynamic_owner;
  if (dynobj == nullptr) return true;
  if (st.sreloc == nullptr && !find_dynreloc_section(st, dynobj)) return false;
  const bool relative = (r_type == R_PPC64_ADDR64 || r_type == R_PPC64_TOC) &&
                        (rel->r_offset & 7) == 0 && st.sec->alignment_power >= 3;
  if (h == nullptr) return reserve_local_dynamic(st, dynobj, isym, relative);
  const bool pc = r_type != R_PPC64_ADDR64 && !ppc64_elf_reloc_stays_dynamic(st.info, r_type);
  auto** head = reinterpret_cast<ppc64_dyn_reloc_count**>(&h->dyn_reloc_list);
  ppc64_dyn_reloc_count* p = *head;
  if (p == nullptr || p->section != st.sec) {
    // A section's first relocation against H: its record, written whole.
    p = static_cast<ppc64_dyn_reloc_count*>(global_list_alloc(st.htab, sizeof(*p)));
    if (p == nullptr) return false;
    *p = {*head, st.sec, 1, pc ? 1u : 0u, relative ? 1u : 0u, st.sreloc_code};
    *head = p;
    return true;
  }
  p->count++;
  if (pc) p->pc_count++;
  if (relative) p->relative_count++;
  return true;
}

[[gnu::noinline]] bool reserve_dynamic_call(scan_state& st, const Elf_Internal_Rela* rel,
                                            uint32_t r_type, elf_link_hash_entry* h,
                                            const Elf_Internal_Sym* isym) {
  return reserve_dynamic(st, rel, r_type, h, isym);
}

// The TLS kinds of the .toc words TLS relocations fill: a module and
// offset pair of a general-dynamic (or a lone module word of a
// local-dynamic) access, a thread-pointer offset, a module-relative offset.
constexpr uint32_t toc_word_gd = TLS_KIND_EXPLICIT | TLS_KIND_GLOBAL_DYN | TLS_KIND_ANY;
constexpr uint32_t toc_word_ld = TLS_KIND_EXPLICIT | TLS_KIND_LOCAL_DYN | TLS_KIND_ANY;
constexpr uint32_t toc_word_tprel = TLS_KIND_EXPLICIT | TLS_KIND_TPREL | TLS_KIND_ANY;
constexpr uint32_t toc_word_dtprel = TLS_KIND_EXPLICIT | TLS_KIND_DTPREL | TLS_KIND_ANY;
static_assert(toc_word_gd == 259 && toc_word_ld == 261 && toc_word_tprel == 265 &&
              toc_word_dtprel == 273);

// A TLS relocation in a .toc section: which symbol each TOC word holds.
bool toc_tls_step(scan_state& st, const Elf_Internal_Rela* rel, uint32_t r_type,
                  elf_link_hash_entry* h, const Elf_Internal_Sym* isym, uint64_t symndx,
                  uint32_t kind) {
  note_tls_reloc(st.sec);
  if (h != nullptr) {
    ppc64_entry_of(link_entry_of(h))->marks().tls_kinds |= static_cast<uint8_t>(kind);
  } else if (ppc64_elf_note_local_got(st.ibfd, &elf_object_of(st.ibfd)->symtab_hdr, symndx,
                                      rel->r_addend, kind) == nullptr) {
    return false;
  }
  ppc64_section_data* sd = ppc64_section_of(st.sec);
  // A .toc without contents holds no words for the relocations to fill
  // (and its size, backed by no file, cannot size the arrays below).
  const bool wordless =
      ppc64_sec_kind_of(sd) == PPC64_SEC_NORMAL && (st.sec->flags & KAM_SEC_HAS_CONTENTS) == 0;
  if (ppc64_sec_kind_of(sd) == PPC64_SEC_NORMAL && !wordless) {
    const uint64_t words = st.sec->size / 8;
    // A size no file can hold (a NOBITS .toc, say) is refused before the
    // arrays' byte counts could overflow.
    if (words > (uint64_t{1} << 40)) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    ppc64_section_state* state = ppc64_section_state_for(st.sec);
    if (state == nullptr) return false;
    state->u.toc.toc_symndx =
        static_cast<uint32_t*>(kam_obj_alloc_zeroed(st.ibfd, (words + 1) * sizeof(uint32_t)));
    state->u.toc.toc_addend =
        static_cast<uint64_t*>(kam_obj_alloc_zeroed(st.ibfd, (words + 1) * sizeof(uint64_t)));
    if (state->u.toc.toc_symndx == nullptr || state->u.toc.toc_addend == nullptr) return false;
    st.htab->toc_tls_words_noted = true;
    ppc64_set_sec_kind(sd, PPC64_SEC_TOC);
  }
  if (wordless || ppc64_sec_kind_of(sd) != PPC64_SEC_TOC || (rel->r_offset & 7) != 0 ||
      rel->r_offset / 8 >= st.sec->size / 8) {
    if (st.info->callbacks != nullptr && st.info->callbacks->print_error != nullptr)
      st.info->callbacks->print_error("%H: %s reloc unsupported here\n", st.ibfd, st.sec,
                                      rel->r_offset, ppc64_elf_howto_of(r_type)->display_name);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  const uint64_t w = rel->r_offset / 8;
  const ppc64_section_state& state = ppc64_section_state_of(sd);
  state.u.toc.toc_symndx[w] = static_cast<uint32_t>(symndx);
  state.u.toc.toc_addend[w] = static_cast<uint64_t>(rel->r_addend);
  if (kind == toc_word_gd) state.u.toc.toc_symndx[w + 1] = static_cast<uint32_t>(-1);
  if (kind == toc_word_ld) state.u.toc.toc_symndx[w + 1] = static_cast<uint32_t>(-2);
  // A local symbol's count is kept with its section, as for any other
  // relocation: an edit that removes the word finds it there.
  return dynamic_rule(st, rel, r_type, h, isym, false);
}

// The .toc edit runs after the inputs' bytes were let go.  The scan has
// them at hand, so it keeps what the edit would read back: the local
// symbols and the bytes of the .toc (when it meets the .toc), and the
// loads on .toc words whose instruction is not `ld` (rare: kept as a short
// list; too many and the edit reads the instructions itself).
constexpr uint32_t max_odd_toc_loads = 64;

// Whether no global symbol of IBFD's symbol table (its record IR) names
// TOC as its section, read from the table's bytes in the file's view: then
// no global can be defined in the .toc, and the edit need not ask each
// one's entry.  False when the table cannot be read so (or a symbol's
// section index lies elsewhere) or the .toc is part of a group, whose
// symbols may be those of a copy in another file.
bool no_global_in_toc(kam* ibfd, const elf_object_record* ir, const asection* toc) {
  constexpr uint64_t sym_size = 24;
  const Elf_Internal_Shdr& hdr = ir->symtab_hdr;
  const uint32_t toc_index = elf_section_index_of(toc);
  if (hdr.sh_entsize != sym_size || ir->symtab_shndx_list != nullptr || toc_index == 0 ||
      toc_index >= SHN_LORESERVE || (toc->flags & KAM_SEC_LINK_ONCE) != 0 || (elf_section_flags_of(toc) & SHF_GROUP) != 0 ||
      elf_section_group_of(elf_section_of(toc)).group_section != nullptr)
    return false;
  const uint64_t all = hdr.sh_size / sym_size;
  const uint64_t locals = hdr.sh_info;
  if (locals >= all) return true;
  const kam_byte* p = kam_peek_bytes(ibfd, hdr.sh_offset + locals * sym_size,
                                     (all - locals) * sym_size);
  if (p == nullptr) return false;
  const bool big = ibfd->target->data_endian == KAM_ENDIAN_BIG;
  for (uint64_t i = locals; i < all; i++, p += sym_size) {
    const uint16_t shndx = kam_load16_in(p + 6, big);
    if (shndx == toc_index || shndx == SHN_XINDEX_FILE) return false;
  }
  return true;
}

bool keep_toc_for_edit(scan_state& st) {
  asection* toc = st.sec;
  ppc64_object_data* obj = st.obj;
  elf_object_record* ir = elf_object_of(st.ibfd);
  if (obj->toc_edit_ready || ir->bad_symtab || toc->size == 0 ||
      toc->size > (uint64_t{1} << 24) || (toc->flags & KAM_SEC_HAS_CONTENTS) == 0 ||
      (toc->flags & KAM_SEC_IN_MEMORY) != 0 || kam_find_section(st.ibfd, ".toc") != toc)
    return true;
  auto* bytes = static_cast<kam_byte*>(kam_obj_alloc(st.ibfd, toc->size));
  if (bytes == nullptr) return false;
  // A .toc that cannot be read is left to the edit, which reports it.
  if (!kam_fetch_section_data(st.ibfd, toc, bytes, 0, toc->size)) {
    kam_obj_release(st.ibfd, bytes);
    return true;
  }
  const uint64_t n = ir->symtab_hdr.sh_info;
  Elf_Internal_Sym* locals = nullptr;
  if (n != 0) {
    // Symbols that cannot be read are left to the edit, which reports it.
    if (local_symbol(st.htab->scan_buffers, st.ibfd, 0) == nullptr ||
        n > UINT64_MAX / sizeof(Elf_Internal_Sym))
      return true;
    locals = static_cast<Elf_Internal_Sym*>(kam_obj_alloc(st.ibfd, n * sizeof(Elf_Internal_Sym)));
    if (locals == nullptr) return false;
    memcpy(locals, st.htab->scan_buffers.locals, n * sizeof(Elf_Internal_Sym));
  }
  obj->toc_edit_contents = bytes;
  obj->toc_edit_locals = locals;
  obj->toc_edit_section = toc;
  obj->toc_edit_no_toc_globals = no_global_in_toc(st.ibfd, ir, toc) ? 1 : 0;
  // (The edit asks this first of the locals, which are in the cache now.)
  obj->toc_edit_locals_in_toc = ppc64_locals_in_toc(st.ibfd, locals, n, toc) ? 1 : 0;
  obj->toc_edit_ready = 1;
  return true;
}

// A TOC16_LO_DS relocation against local symbol ISYM: notes it when the
// symbol lies in a .toc and the instruction is no `ld`.
bool note_toc_load(scan_state& st, const Elf_Internal_Rela* rel, const Elf_Internal_Sym* isym) {
  if (!st.named_known || isym->st_shndx != st.named_shndx) {
    const asection* s = local_symbol_section(st.ibfd, isym);
    st.named_known = true;
    st.named_shndx = isym->st_shndx;
    st.named_toc = s != nullptr && is_toc_name(s->name);
  }
  if (!st.named_toc) return true;
  const bool big = st.ibfd->target->data_endian == KAM_ENDIAN_BIG;
  kam_byte b = 0;
  if (rel->r_offset >= 2 && st.fetch(big ? rel->r_offset - 2 : rel->r_offset + 3, &b, 1) &&
      (b & 0xfc) == 0xe8)
    return true;
  ppc64_object_data* obj = st.obj;
  if (obj->odd_toc_load_count >= max_odd_toc_loads) {
    obj->odd_toc_load_count = max_odd_toc_loads + 1;
    return true;
  }
  auto* site =
      static_cast<ppc64_toc_load_site*>(kam_obj_alloc(st.ibfd, sizeof(ppc64_toc_load_site)));
  if (site == nullptr) return false;
  site->next = obj->odd_toc_loads;
  site->section = st.sec;
  site->offset = rel->r_offset;
  obj->odd_toc_loads = site;
  obj->odd_toc_load_count++;
  return true;
}

// The scan comes to the first section of IBFD (its record OBJ): asks for
// its global entries and takes what every section's scan needs of it.
[[gnu::noinline]] void begin_file_scan(ppc64_scan_buffers& buffers, kam* ibfd,
                                       ppc64_object_data* obj) {
  const elf_object_record* ir = &obj->elf;
  buffers.prefetched = ibfd;
  buffers.prefetched_id = ibfd->id;
  buffers.local_dyn_section = nullptr;
  ppc64_prefetch_globals(ir);
  const uint64_t symbol_count =
      ir->symtab_hdr.sh_entsize != 0 ? ir->symtab_hdr.sh_size / ir->symtab_hdr.sh_entsize : 0;
  obj->scan_symbol_count = symbol_count;
  obj->scan_word_order = static_cast<uint32_t>(kam_plain_data32_order(ibfd->target) + 1);
  // (No global entries: every global index is bad.)
  const uint64_t local_count = ir->symtab_hdr.sh_info;
  buffers.file_hashes = ir->sym_hashes;
  buffers.file_local_count = local_count;
  buffers.file_global_count =
      ir->sym_hashes != nullptr && symbol_count > local_count ? symbol_count - local_count : 0;
  // The bytes are read in place only where a section's reads go to the
  // file (the size is asked without leaving an error behind).
  buffers.file_view = nullptr;
  buffers.file_view_size = 0;
  if (ibfd->target->read_section_bytes == _kam_generic_get_section_contents) {
    const kam_error_type saved = kam_current_error();
    const uint64_t readable = kam_readable_size(ibfd);
    kam_set_error(saved);
    if (readable != 0 && (buffers.file_view = kam_peek_bytes(ibfd, 0, readable)) != nullptr)
      buffers.file_view_size = readable;
  }
}

// What a section's relocation kinds (KINDS, SCAN_* flags) tell the link,
// the file (OBJ) and the section (SD).
void note_kinds_seen(ppc_link_hash_table* htab, ppc64_object_data* obj, ppc64_section_data* sd,
                     uint8_t kinds) {
  if ((kinds & SCAN_POWER10) != 0) htab->has_power10_code = 1;
  if ((kinds & SCAN_TLS) != 0) htab->tls_reloc_seen = 1;
  if ((kinds & SCAN_OPTREL) != 0) {
    obj->has_optrel = 1;
    ppc64_set_section_mark(sd, ppc64_section_mark::has_optrel, true);
  }
  if ((kinds & SCAN_GOT_LOAD) != 0)
    ppc64_set_section_mark(sd, ppc64_section_mark::has_got_load, true);
}

// An address reference of kind R_TYPE (REL, against H or ISYM; IFUNC_LIST:
// the symbol is reached through an .iplt entry).
bool address_reference(scan_state& st, const Elf_Internal_Rela* rel, uint32_t r_type,
                       elf_link_hash_entry* h, const Elf_Internal_Sym* isym, bool ifunc_list) {
  if (h != nullptr && st.executable && !st.pic && (elf_header_of(st.ibfd)->e_flags & 3) != 1 &&
      rel->r_addend == 0) {
    if (!plt_reference(st.ibfd, reinterpret_cast<ppc64_plt_entry**>(&h->plt_slot.entry_list), 0,
                       st.htab))
      return false;
    h->needs_ptr_equality = 1;
  }
  if (h != nullptr && st.executable) h->ref_not_via_got = 1;
  return dynamic_rule(st, rel, r_type, h, isym, ifunc_list);
}

// The R_PPC64_ADDR64 relocation K: an address word (a function's entry
// when a TOC word follows it in .opd).
inline bool address_word(scan_state& st, uint64_t k, elf_link_hash_entry* h,
                         const Elf_Internal_Sym* isym, bool ifunc_list) {
  const Elf_Internal_Rela* rel = &st.relocs[k];
  // (The section's name is read last, when the rest holds.)
  if (k + 1 < st.count && h != nullptr &&
      static_cast<uint32_t>(st.relocs[k + 1].r_info) == R_PPC64_TOC && kam_is_opd_named(st.sec))
    ppc64_entry_of(link_entry_of(h))->marks().is_code_entry = 1;
  return address_reference(st, rel, R_PPC64_ADDR64, h, isym, ifunc_list);
}

// What relocation K of the section needs, by its kind (those off the
// scan's short paths): its symbol H or ISYM (index SI), IFUNC the list of
// the symbol's .iplt entries when it has them.
[[gnu::noinline]] bool scan_kind_case(scan_state& st, uint64_t k, elf_link_hash_entry* h,
                                      const Elf_Internal_Sym* isym, uint64_t si,
                                      ppc64_plt_entry** ifunc) {
  kam* const ibfd = st.ibfd;
  kam_link_info* const info = st.info;
  ppc_link_hash_table* const htab = st.htab;
  asection* const sec = st.sec;
  ppc64_section_data* const sd = st.sd;
  elf_object_record* const ir = elf_object_of(ibfd);
  const Elf_Internal_Rela* const relocs = st.relocs;
  const uint64_t count = st.count;
  const Elf_Internal_Rela* const rel = &relocs[k];
  const uint32_t r_type = static_cast<uint32_t>(rel->r_info);
  const bool executable = st.executable;
  elf_link_hash_entry* const tga = htab->scan_tls_get_addr;
  elf_link_hash_entry* const tga_dot = htab->scan_tls_get_addr_dot;
  auto* ph = h != nullptr ? ppc64_entry_of(link_entry_of(h)) : nullptr;
  auto* h_plt = h != nullptr ? reinterpret_cast<ppc64_plt_entry**>(&h->plt_slot.entry_list)
                             : nullptr;
  auto dyn = [&]() { return dynamic_rule(st, rel, r_type, h, isym, ifunc != nullptr); };
  auto mark_code_entry = [&]() {
    if (ph->marks().dot_name) ph->marks().is_code_entry = 1;
  };
  auto static_tls = [&]() {
    if (kam_link_dll(info)) info->dt_flags |= 0x10;  // DF_STATIC_TLS
  };

  // (ADDR64 and TOC16_LO, _HI, _HA and _LO_DS are worked on in the loop.)
  switch (r_type) {
    case R_PPC64_ADDR16: case R_PPC64_ADDR16_LO: case R_PPC64_ADDR16_HI: case R_PPC64_ADDR16_HA:
    case R_PPC64_ADDR16_HIGHER: case R_PPC64_ADDR16_HIGHERA: case R_PPC64_ADDR16_HIGHEST:
    case R_PPC64_ADDR16_HIGHESTA: case R_PPC64_ADDR16_DS: case R_PPC64_ADDR16_LO_DS:
    case R_PPC64_ADDR16_HIGH: case R_PPC64_ADDR16_HIGHA: case R_PPC64_D34: case R_PPC64_D34_LO:
    case R_PPC64_D34_HI30: case R_PPC64_D34_HA30: case R_PPC64_ADDR16_HIGHER34:
    case R_PPC64_ADDR16_HIGHERA34: case R_PPC64_ADDR16_HIGHEST34: case R_PPC64_ADDR16_HIGHESTA34:
    case R_PPC64_D28:
      if (!address_reference(st, rel, r_type, h, isym, ifunc != nullptr)) return false;
      break;
    case R_PPC64_ADDR32: case R_PPC64_UADDR32: case R_PPC64_UADDR16: case R_PPC64_REL32:
    case R_PPC64_REL30: case R_PPC64_UADDR64: case R_PPC64_REL64: case R_PPC64_TOC:
      if (h != nullptr && executable) h->ref_not_via_got = 1;
      if (!dyn()) return false;
      break;
    case R_PPC64_REL14: case R_PPC64_REL14_BRTAKEN: case R_PPC64_REL14_BRNTAKEN: {
      asection* dest = nullptr;
      if (h != nullptr)
        dest = elf_entry_defined(h) ? h->base.def_section : nullptr;
      else if (isym != nullptr)
        dest = local_symbol_section(ibfd, isym);
      if (dest != sec) {
        ppc64_set_section_mark(sd, ppc64_section_mark::has_14bit_branch, true);
        ppc64_branch14_seen = true;
      }
    }
      [[fallthrough]];
    case R_PPC64_PLTCALL: case R_PPC64_PLTCALL_NOTOC:
      if (r_type == R_PPC64_PLTCALL || r_type == R_PPC64_PLTCALL_NOTOC) {
        ppc64_set_section_mark(sd, ppc64_section_mark::has_pltcall, true);
        ppc64_object_of(ibfd)->pltcall_sections = 1;
      }
      [[fallthrough]];
    case R_PPC64_REL24: case R_PPC64_REL24_NOTOC: case R_PPC64_REL24_P9NOTOC:
      if (h != nullptr) {
        h->wants_plt = 1;
        mark_code_entry();
        if (h == tga || h == tga_dot) {
          note_tls_reloc(sec);
          const uint32_t prev = k == 0 ? 0 : static_cast<uint32_t>(relocs[k - 1].r_info);
          if (k == 0 || (prev != R_PPC64_TLSGD && prev != R_PPC64_TLSLD))
            ppc64_set_section_bit(sec, ppc64_section_bit::nomark_tls_get_addr, true);
        }
        if (!plt_reference(ibfd, h_plt, rel->r_addend, htab)) return false;
      } else if (ifunc != nullptr && !plt_reference(ibfd, ifunc, rel->r_addend)) {
        return false;
      }
      break;
    case R_PPC64_GOT16: case R_PPC64_GOT16_LO: case R_PPC64_GOT16_HI: case R_PPC64_GOT16_HA:
    case R_PPC64_GOT16_DS: case R_PPC64_GOT16_LO_DS: case R_PPC64_GOT_PCREL34:
      if (!got_reference(st, r_type, h, si, rel->r_addend, 0)) return false;
      break;
    case R_PPC64_GOT_TLSGD16: case R_PPC64_GOT_TLSGD16_LO: case R_PPC64_GOT_TLSGD16_HI:
    case R_PPC64_GOT_TLSGD16_HA: case R_PPC64_GOT_TLSGD_PCREL34:
      note_tls_reloc(sec);
      if (!got_reference(st, r_type, h, si, rel->r_addend, TLS_KIND_ANY | TLS_KIND_GLOBAL_DYN))
        return false;
      break;
    case R_PPC64_GOT_TLSLD16: case R_PPC64_GOT_TLSLD16_LO: case R_PPC64_GOT_TLSLD16_HI:
    case R_PPC64_GOT_TLSLD16_HA: case R_PPC64_GOT_TLSLD_PCREL34:
      note_tls_reloc(sec);
      if (!got_reference(st, r_type, h, si, rel->r_addend, TLS_KIND_ANY | TLS_KIND_LOCAL_DYN))
        return false;
      break;
    case R_PPC64_GOT_TPREL16_DS: case R_PPC64_GOT_TPREL16_LO_DS: case R_PPC64_GOT_TPREL16_HI:
    case R_PPC64_GOT_TPREL16_HA: case R_PPC64_GOT_TPREL_PCREL34:
      static_tls();
      note_tls_reloc(sec);
      if (!got_reference(st, r_type, h, si, rel->r_addend, TLS_KIND_ANY | TLS_KIND_TPREL))
        return false;
      break;
    case R_PPC64_GOT_DTPREL16_DS: case R_PPC64_GOT_DTPREL16_LO_DS: case R_PPC64_GOT_DTPREL16_HI:
    case R_PPC64_GOT_DTPREL16_HA: case R_PPC64_GOT_DTPREL_PCREL34:
      note_tls_reloc(sec);
      if (!got_reference(st, r_type, h, si, rel->r_addend, TLS_KIND_ANY | TLS_KIND_DTPREL))
        return false;
      break;
    case R_PPC64_PLT32: case R_PPC64_PLT16_LO: case R_PPC64_PLT16_HI: case R_PPC64_PLT16_HA:
    case R_PPC64_PLT64: case R_PPC64_PLT16_LO_DS: case R_PPC64_PLT_PCREL34:
    case R_PPC64_PLT_PCREL34_NOTOC:
      if (h != nullptr) {
        h->wants_plt = 1;
        mark_code_entry();
        ph->marks().tls_kinds |= PLT_KIND_KEEP;
        if (!plt_reference(ibfd, h_plt, rel->r_addend, htab)) return false;
      } else {
        ppc64_plt_entry** list = ifunc;
        if (list == nullptr) {
          list = ppc64_elf_note_local_got(ibfd, &ir->symtab_hdr, si, rel->r_addend,
                                          PLT_KIND_KEEP | TLS_KIND_EXPLICIT);
          if (list == nullptr) return false;
        }
        if (!plt_reference(ibfd, list, rel->r_addend)) return false;
      }
      break;
    case R_PPC64_TOC16: case R_PPC64_TOC16_DS:
      htab->multi_toc_allowed = 1;
      st.obj->has_small_toc_reloc = 1;
      st.toc_reloc = true;
      if (h != nullptr && executable) {
        h->ref_not_via_got = 1;
        h->wants_copy = 1;
        if (!dyn()) return false;
      }
      break;
    case R_PPC64_DTPMOD64: {
      const bool pair = k + 1 < count &&
                        static_cast<uint32_t>(relocs[k + 1].r_info) == R_PPC64_DTPREL64 &&
                        relocs[k + 1].r_info >> 32 == si &&
                        relocs[k + 1].r_offset == rel->r_offset + 8;
      const uint32_t kind = pair ? toc_word_gd : toc_word_ld;
      if (!toc_tls_step(st, rel, r_type, h, isym, si, kind)) return false;
      break;
    }
    case R_PPC64_TPREL16_HI: case R_PPC64_TPREL16_HA: case R_PPC64_TPREL16_HIGHER:
    case R_PPC64_TPREL16_HIGHERA: case R_PPC64_TPREL16_HIGHEST: case R_PPC64_TPREL16_HIGHESTA:
    case R_PPC64_TPREL16_HIGH: case R_PPC64_TPREL16_HIGHA:
      note_tls_reloc(sec);
      [[fallthrough]];
    case R_PPC64_TPREL16: case R_PPC64_TPREL16_LO: case R_PPC64_TPREL16_DS:
    case R_PPC64_TPREL16_LO_DS: case R_PPC64_TPREL34:
      static_tls();
      [[fallthrough]];
    case R_PPC64_ADDR24: case R_PPC64_ADDR14: case R_PPC64_ADDR14_BRTAKEN:
    case R_PPC64_ADDR14_BRNTAKEN:
      if (!dyn()) return false;
      break;
    case R_PPC64_TPREL64:
      static_tls();
      if (!toc_tls_step(st, rel, r_type, h, isym, si, toc_word_tprel)) return false;
      break;
    case R_PPC64_DTPREL64: {
      const bool after_mod = k > 0 &&
                             static_cast<uint32_t>(relocs[k - 1].r_info) == R_PPC64_DTPMOD64 &&
                             relocs[k - 1].r_info >> 32 == si &&
                             relocs[k - 1].r_offset + 8 == rel->r_offset;
      if (after_mod) {
        if (!dyn()) return false;
      } else if (!toc_tls_step(st, rel, r_type, h, isym, si, toc_word_dtprel)) {
        return false;
      }
      break;
    }
    case R_PPC64_TLSGD: case R_PPC64_TLSLD:
      if (h != nullptr) {
        ph->marks().tls_kinds |= TLS_KIND_ANY | TLS_KIND_MARK;
      } else if (ppc64_elf_note_local_got(ibfd, &ir->symtab_hdr, si, 0,
                                          TLS_KIND_ANY | TLS_KIND_MARK | TLS_KIND_EXPLICIT) ==
                 nullptr) {
        return false;
      }
      note_tls_reloc(sec);
      break;
    case R_PPC64_ADDR64_LOCAL:
      if (kam_link_pic(info)) {
        if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
          info->callbacks->print_error("%H: %s reloc unsupported in shared libraries and PIEs\n",
                                       ibfd, sec, rel->r_offset, "R_PPC64_ADDR64_LOCAL");
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      break;
    case R_PPC64_GNU_VTINHERIT:
      if (!_kam_elf_gc_note_vtinherit(ibfd, sec, link_entry_of(h), rel->r_offset)) return false;
      break;
    case R_PPC64_GNU_VTENTRY:
      if (!_kam_elf_gc_note_vtentry(ibfd, sec, link_entry_of(h), rel->r_addend)) return false;
      break;
    case R_PPC64_PLTSEQ: case R_PPC64_PLTSEQ_NOTOC:
      if (h != nullptr && (h == tga || h == tga_dot) && htab->params != nullptr)
        htab->params->tls_get_addr_optimize = 0;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

bool ppc64_toc_load_is_ld(const ppc64_object_data* obj, asection* sec, uint64_t offset,
                          bool* is_ld) {
  if (!ppc64_section_mark_of(ppc64_section_of(sec), ppc64_section_mark::toc_loads_checked) ||
      obj->odd_toc_load_count > max_odd_toc_loads || (sec->flags & KAM_SEC_IN_MEMORY) != 0)
    return false;
  *is_ld = offset >= 2;
  for (const ppc64_toc_load_site* p = obj->odd_toc_loads; p != nullptr && *is_ld; p = p->next)
    if (p->section == sec && p->offset == offset) *is_ld = false;
  return true;
}

void ppc64_scan_forget_locals(ppc_link_hash_table* htab) {
  ppc64_scan_buffers& b = htab->scan_buffers;
  free(b.locals);
  free(b.bytes);
  b = ppc64_scan_buffers{};
}

bool ppc64_local_tables_of(kam* ibfd, bool make, ppc64_local_tables* out) {
  elf_object_record* ir = elf_object_of(ibfd);
  const uint64_t n = ir->symtab_hdr.sh_info;
  if (ir->local_got == nullptr) {
    if (!make) return false;
    // Two list heads and a kinds byte per local symbol.
    if (n > (UINT64_MAX / 17)) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    ir->local_got = kam_obj_alloc_zeroed(ibfd, n * 17 + 1);
    if (ir->local_got == nullptr) return false;
  }
  auto* base = static_cast<char*>(ir->local_got);
  out->got = reinterpret_cast<ppc64_got_entry**>(base);
  out->plt = reinterpret_cast<ppc64_plt_entry**>(base + n * sizeof(void*));
  out->kinds = reinterpret_cast<uint8_t*>(base + 2 * n * sizeof(void*));
  return true;
}

ppc64_plt_entry** ppc64_elf_note_local_got(kam* ibfd, Elf_Internal_Shdr* symtab_hdr,
                                           uint64_t symndx, int64_t addend, uint32_t kind) {
  ppc64_local_tables t;
  if (symndx >= symtab_hdr->sh_info || !ppc64_local_tables_of(ibfd, true, &t)) return nullptr;
  if ((kind & TLS_KIND_EXPLICIT) == 0) {
    ppc64_got_entry* e = t.got[symndx];
    for (; e != nullptr; e = e->next)
      if (e->addend == addend && e->owner == ibfd && e->tls_kind == (kind & 0xff)) break;
    if (e == nullptr) {
      e = static_cast<ppc64_got_entry*>(kam_obj_alloc_zeroed(ibfd, sizeof(ppc64_got_entry)));
      if (e == nullptr) return nullptr;
      e->next = t.got[symndx];
      e->addend = addend;
      e->owner = ibfd;
      e->tls_kind = static_cast<uint8_t>(kind);
      t.got[symndx] = e;
    }
    e->slot.refcount++;
  }
  t.kinds[symndx] |= static_cast<uint8_t>(kind);
  return &t.plt[symndx];
}


bool ppc64_elf_scan_relocs(kam* ibfd, kam_link_info* info, asection* sec,
                           const Elf_Internal_Rela* relocs) {
  if (kam_link_relocatable(info)) return true;
  // A link kept in the plain ELF table has no GOT or PLT of this port to
  // plan: its relocations are applied through their howtos.
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  // The file an earlier section of which was scanned last is known to be
  // PowerPC64 ELF, and its record holds what the scan takes of it.
  const bool same_file = htab != nullptr && htab->scan_buffers.prefetched == ibfd &&
                         htab->scan_buffers.prefetched_id == ibfd->id &&
                         sec->index > htab->scan_buffers.file_last_index;
  if (!same_file && !ppc64_is_elf_file(ibfd)) {
    KAM_ASSERT(ppc64_is_elf_file(ibfd));
    return true;
  }
  if (htab == nullptr) return true;
  auto find = [info](const char* name) -> elf_link_hash_entry* {
    kam_link_hash_entry* h = kam_link_symbol_find(info->hash, name, false, false, true);
    return h != nullptr ? elf_follow_links(elf_entry_of(h)) : nullptr;
  };
  // Once every input's symbols are in, the names are looked up once.
  if (!htab->scan_names_known) {
    if (htab->elf.got_symbol == nullptr) htab->elf.got_symbol = find(".TOC.");
    htab->scan_tls_get_addr = find("__tls_get_addr");
    htab->scan_tls_get_addr_dot = find(".__tls_get_addr");
    htab->scan_names_known = info->check_relocs_after_open;
  }
  if (sec->reloc_count == 0 || relocs == nullptr) return true;

  elf_object_record* ir = elf_object_of(ibfd);
  // (A PowerPC64 input, checked above: its private record is this port's.)
  auto* obj = static_cast<ppc64_object_data*>(ibfd->private_data);
  ppc64_scan_buffers& buffers = htab->scan_buffers;
  if (!same_file) begin_file_scan(buffers, ibfd, obj);
  buffers.file_last_index = sec->index;
  const uint64_t local_count = buffers.file_local_count;
  kam_link_hash_entry** const hashes = buffers.file_hashes;
  const uint64_t global_count = buffers.file_global_count;
  const uint64_t count = sec->reloc_count;
  scan_state st{info, htab, ibfd, obj, sec};
  ppc64_section_data* sd = ppc64_section_of(sec);
  const bool executable = kam_link_executable(info);
  st.relocs = relocs;
  st.count = count;
  st.sd = sd;
  st.executable = executable;
  const bool toc_edit = htab->params == nullptr || htab->params->no_toc_edit == 0;
  // Whether the section is a .toc is asked once its relocations are done:
  // its name (of code, no .toc, it is not read) and its record, seldom in
  // the cache, come in meanwhile.
  const bool toc_name_asked = toc_edit && (sec->flags & KAM_SEC_CODE) == 0;
  if (toc_name_asked) __builtin_prefetch(sec->name);
  __builtin_prefetch(&sd->elf.backend_bits);
  // The TOC and GOT edits check the instructions under these relocations;
  // the scan does it while the bytes are at hand, until one is found they
  // do not know.
  bool insns_fine = toc_edit;
  // The kind flags of the section's relocations, noted once it is done.
  uint8_t kinds_seen = 0;
  elf_link_hash_entry* const toc_symbol = htab->elf.got_symbol;
  // The section's bytes once found, and the offsets of whole words in them.
  const kam_byte* code = nullptr;
  uint64_t code_words = 0;

  // (A fixed-address executable without shared inputs reads no symbol's
  // section here: see ppc64_refs_resolve_locally.)
  ask_for_first_globals(relocs, count, ir->bad_symtab ? nullptr : hashes, local_count,
                        global_count,
                        info->has_shared_inputs || info->output_kind != kam_output_exec);
  // The input's local symbols, read at the first relocation that needs
  // them (an earlier section of the input has mostly read them).
  const Elf_Internal_Sym* locals =
      buffers.locals_owner == ibfd && buffers.locals_owner_id == ibfd->id ? buffers.locals
                                                                          : nullptr;
  for (uint64_t k = 0; k < count; k++) {
    const Elf_Internal_Rela* rel = &relocs[k];
    const uint32_t r_type = static_cast<uint32_t>(rel->r_info);
    const uint64_t si = rel->r_info >> 32;
    elf_link_hash_entry* h = nullptr;
    const Elf_Internal_Sym* isym = nullptr;
    if (si < local_count) {
      if (locals == nullptr) {
        isym = local_symbol(buffers, ibfd, si);
        if (isym == nullptr) return false;
        locals = isym - si;
      }
      isym = locals + si;
    } else {
      if (si - local_count >= global_count) {
        _kam_report_error("%pB: bad symbol index %lu in relocation", ibfd,
                          static_cast<unsigned long>(si));
        kam_set_error(KAM_E_BAD_VALUE);
        return false;
      }
      h = elf_follow_links(elf_entry_of(hashes[si - local_count]));
      if (h == nullptr) return false;
      if (h == toc_symbol) st.toc_reloc = true;
    }
    const scan_kind kind = scan_kind_of(r_type);
    if (r_type == R_PPC64_TOC16_LO_DS && isym != nullptr && toc_edit &&
        !note_toc_load(st, rel, isym))
      return false;

    kinds_seen |= kind.flags;
    if (kind.check != INSN_UNCHECKED && insns_fine) {
      // An instruction that cannot be read is passed over, as the edit
      // does.  (Once the section's bytes are found, words of the plain
      // orders are read from them here.)
      const uint64_t at = rel->r_offset & ~uint64_t{3};
      uint32_t insn;
      if (code != nullptr && at < code_words) {
        insn = kam_load32_in(code + at, st.word_order != 0);
        if (!insn_fine(kind.check, insn)) insns_fine = false;
      } else if (st.word(at, &insn) && !insn_fine(kind.check, insn)) {
        insns_fine = false;
      }
      if (code == nullptr && st.bytes != nullptr && st.word_order >= 0 && sec->size >= 4) {
        code = st.bytes;
        code_words = sec->size - 3;
      }
    }

    // Indirect functions are reached through an .iplt entry.
    ppc64_plt_entry** ifunc = nullptr;
    if (h != nullptr && h->sym_type == STT_GNU_IFUNC) {
      h->wants_plt = 1;
      ifunc = reinterpret_cast<ppc64_plt_entry**>(&h->plt_slot.entry_list);
    } else if (h == nullptr && isym != nullptr && elf_st_type(isym->st_info) == STT_GNU_IFUNC) {
      ifunc = ppc64_elf_note_local_got(ibfd, &ir->symtab_hdr, si, rel->r_addend,
                                       PLT_KIND_IFUNC | TLS_KIND_EXPLICIT);
      if (ifunc == nullptr) return false;
    }
    switch (kind.path) {
      case PATH_NONE:
        break;
      case PATH_TOC16:
        // TOC16_LO, _HI, _HA and _LO_DS.
        st.toc_reloc = true;
        if (h != nullptr && executable) {
          h->ref_not_via_got = 1;
          h->wants_copy = 1;
          // (TOC-relative references reserve dynamic relocations only
          // against symbols defined outside the output.)
          if (!dynamic_rule<true>(st, rel, r_type, h, isym, ifunc != nullptr)) return false;
        }
        break;
      case PATH_ADDR64:
        if (!address_word(st, k, h, isym, ifunc != nullptr)) return false;
        break;
      default:
        if (!scan_kind_case(st, k, h, isym, si, ifunc)) return false;
        break;
    }
  }
  if (toc_edit) {
    if (toc_name_asked && is_toc_name(sec->name) && !keep_toc_for_edit(st)) return false;
    ppc64_set_section_mark(sd, ppc64_section_mark::toc_loads_checked, !ir->bad_symtab);
  }
  if (st.toc_reloc) ppc64_set_section_bit(sec, ppc64_section_bit::has_toc_reloc, true);
  note_kinds_seen(htab, obj, sd, kinds_seen);
  ppc64_set_section_mark(sd, ppc64_section_mark::optrel_insns_fine,
                         insns_fine && toc_edit && (sec->flags & KAM_SEC_IN_MEMORY) == 0);
  // What the .toc edit's GOT pass asks of the section (data sections may
  // have their bytes edited in memory before it: the pass looks at them).
  if (ppc64_section_mark_of(sd, ppc64_section_mark::has_optrel) &&
      (!ppc64_section_mark_of(sd, ppc64_section_mark::optrel_insns_fine) ||
       ppc64_section_mark_of(sd, ppc64_section_mark::has_got_load) ||
       (sec->flags & KAM_SEC_CODE) == 0 ||
       ppc64_section_bit_of(sec, ppc64_section_bit::has_tls_reloc)))
    obj->got_edit_wanted = 1;
  return true;
}
