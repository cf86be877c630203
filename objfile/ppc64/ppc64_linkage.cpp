/*
 * Emits the PowerPC64 register save and restore routines and creates the linker-made sections for
 * them and other linkage code. Small emitters each store one register's instructions or a closing
 * sequence, and a table of rows binds them to symbol prefixes and register ranges. Setup has to
 * run first, since it records the parameters and makes .sfpr. A row's symbols are then defined in
 * .sfpr along with their code or, given a stub section, defined again for the copy of .sfpr at
 * that section's end.
 */
#include "objfile/ppc64/ppc64_linkage.h"

#include <cstdio>

#include "objfile/errors.h"
#include "objfile/elf/elf_records.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"

namespace {

constexpr uint32_t STD_R0_0R1 = 0xf8010000;    // std r0,0(r1)
constexpr uint32_t LD_R0_0R1 = 0xe8010000;     // ld r0,0(r1)
constexpr uint32_t STD_R0_0R12 = 0xf80c0000;   // std r0,0(r12)
constexpr uint32_t LD_R0_0R12 = 0xe80c0000;    // ld r0,0(r12)
constexpr uint32_t STFD_FR0_0R1 = 0xd8010000;  // stfd f0,0(r1)
constexpr uint32_t LFD_FR0_0R1 = 0xc8010000;   // lfd f0,0(r1)
constexpr uint32_t LI_R12_0 = 0x39800000;      // li r12,0
constexpr uint32_t STVX_VR0_R12_R0 = 0x7c0c01ce;
constexpr uint32_t LVX_VR0_R12_R0 = 0x7c0c00ce;
constexpr uint32_t MTLR_R0 = 0x7c0803a6;
constexpr uint32_t BLR = 0x4e800020;

// Stores through OBFD's target, which decides the byte order, and returns the next free position.
// The caller must have made sure of the room.
kam_byte* put(kam* obfd, kam_byte* p, uint64_t word) {
  obfd->target->data_store32(word, p);
  return p + 4;
}

// The instruction BASE with register REG in bits 21-25 and the save slot
// REG * 8 - 256 in its displacement.
uint32_t slot(uint32_t base, int reg) {
  const uint32_t r = static_cast<uint32_t>(reg);
  // The mask keeps a negative displacement out of the register fields: for register 14, 14 * 8 -
  // 256 is -144, or 0xff70, so STD_R0_0R1 becomes 0xf9c1ff70, std r14,-144(r1).
  return base + (r << 21) + ((r * 8 - 256) & 0xffff);
}

kam_byte* savegpr0(kam* o, kam_byte* p, int r) { return put(o, p, slot(STD_R0_0R1, r)); }
kam_byte* savegpr0_tail(kam* o, kam_byte* p, int r) {
  p = savegpr0(o, p, r);
  // Saves r0, which the calling code must have loaded with its link register value, at 16(r1).
  p = put(o, p, STD_R0_0R1 + 16);
  return put(o, p, BLR);
}
kam_byte* restgpr0(kam* o, kam_byte* p, int r) { return put(o, p, slot(LD_R0_0R1, r)); }
kam_byte* restgpr0_tail(kam* o, kam_byte* p, int r) {
  // MTLR_R0 below takes its value from r0, so this load has to come first. The final blr then
  // returns through the saved link register, not to the code that branched here.
  p = put(o, p, LD_R0_0R1 + 16);
  // The tail for 29 restores 30 and 31 itself and is six words long. The other branch restores
  // just 31, whatever R is, so it suits only a row that ends at 31.
  if (r == 29) {
    p = restgpr0(o, p, 29);
    p = put(o, p, MTLR_R0);
    p = restgpr0(o, p, 30);
    p = restgpr0(o, p, 31);
  } else {
    p = restgpr0(o, p, 31);
    p = put(o, p, MTLR_R0);
  }
  return put(o, p, BLR);
}
// The slots are addressed from r12 here, so the calling code must point r12 at the end of the save
// area.
kam_byte* savegpr1(kam* o, kam_byte* p, int r) { return put(o, p, slot(STD_R0_0R12, r)); }
kam_byte* savegpr1_tail(kam* o, kam_byte* p, int r) {
  p = savegpr1(o, p, r);
  return put(o, p, BLR);
}
kam_byte* restgpr1(kam* o, kam_byte* p, int r) { return put(o, p, slot(LD_R0_0R12, r)); }
kam_byte* restgpr1_tail(kam* o, kam_byte* p, int r) {
  p = restgpr1(o, p, r);
  return put(o, p, BLR);
}
kam_byte* savefpr(kam* o, kam_byte* p, int r) { return put(o, p, slot(STFD_FR0_0R1, r)); }
kam_byte* savefpr0_tail(kam* o, kam_byte* p, int r) {
  p = savefpr(o, p, r);
  p = put(o, p, STD_R0_0R1 + 16);
  return put(o, p, BLR);
}
kam_byte* restfpr(kam* o, kam_byte* p, int r) { return put(o, p, slot(LFD_FR0_0R1, r)); }
kam_byte* restfpr0_tail(kam* o, kam_byte* p, int r) {
  p = put(o, p, LD_R0_0R1 + 16);
  if (r == 29) {
    p = restfpr(o, p, 29);
    p = put(o, p, MTLR_R0);
    p = restfpr(o, p, 30);
    p = restfpr(o, p, 31);
  } else {
    p = restfpr(o, p, 31);
    p = put(o, p, MTLR_R0);
  }
  return put(o, p, BLR);
}
// Unlike savefpr0_tail, this leaves r0 and 16(r1) alone: saving the link register stays with the
// calling code.
kam_byte* savefpr1_tail(kam* o, kam_byte* p, int r) {
  p = savefpr(o, p, r);
  return put(o, p, BLR);
}
kam_byte* restfpr1_tail(kam* o, kam_byte* p, int r) {
  p = restfpr(o, p, r);
  return put(o, p, BLR);
}
kam_byte* savevr(kam* o, kam_byte* p, int r) {
  const uint32_t n = static_cast<uint32_t>(r);
  // stvx has no displacement field, so the offset goes through r12, whose old value is lost: for
  // register 20, 20 * 16 - 512 is -192, or 0xff40. The access is at r12 + r0, so r0 must hold the
  // end of the save area.
  p = put(o, p, LI_R12_0 + ((n * 16 - 512) & 0xffff));
  return put(o, p, STVX_VR0_R12_R0 + (n << 21));
}
kam_byte* savevr_tail(kam* o, kam_byte* p, int r) {
  p = savevr(o, p, r);
  return put(o, p, BLR);
}
kam_byte* restvr(kam* o, kam_byte* p, int r) {
  const uint32_t n = static_cast<uint32_t>(r);
  p = put(o, p, LI_R12_0 + ((n * 16 - 512) & 0xffff));
  return put(o, p, LVX_VR0_R12_R0 + (n << 21));
}
kam_byte* restvr_tail(kam* o, kam_byte* p, int r) {
  p = restvr(o, p, r);
  return put(o, p, BLR);
}

}  // namespace

// Callers name a row by its index here. A row's last register must agree with its tail, which is
// why the restores that reload the link register are split into 14-29 and 30-31.
const ppc64_savres_row ppc64_savres_rows[ppc64_savres_row_count] = {
    {"_savegpr0_", 14, 31, savegpr0, savegpr0_tail},
    {"_restgpr0_", 14, 29, restgpr0, restgpr0_tail},
    {"_restgpr0_", 30, 31, restgpr0, restgpr0_tail},
    {"_savegpr1_", 14, 31, savegpr1, savegpr1_tail},
    {"_restgpr1_", 14, 31, restgpr1, restgpr1_tail},
    {"_savefpr_", 14, 31, savefpr, savefpr0_tail},
    {"_restfpr_", 14, 29, restfpr, restfpr0_tail},
    {"_restfpr_", 30, 31, restfpr, restfpr0_tail},
    {"._savef", 14, 31, savefpr, savefpr1_tail},
    {"._restf", 14, 31, restfpr, restfpr1_tail},
    {"_savevr_", 20, 31, savevr, savevr_tail},
    {"_restvr_", 20, 31, restvr, restvr_tail},
};

// For row 1 from 28 this writes the load of r28 and then the six-word tail for 29, 28 bytes in
// all. FROM must not exceed the row's last register, as the tail is written in any case.
kam_byte* ppc64_savres_write_from(kam* obfd, kam_byte* p, int row, int from) {
  const ppc64_savres_row& r = ppc64_savres_rows[row];
  for (int reg = from; reg < r.last; ++reg) p = r.per_register(obfd, p, reg);
  return r.tail(obfd, p, r.last);
}

// PARAMS is kept by pointer, so it must live as long as the table uses it. A section that cannot
// be made ends the setup with false.
bool ppc64_elf_setup_stub_object(kam_link_info* info, ppc64_link_options* params) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr || params == nullptr || params->stub_object == nullptr) return false;
  kam* stub = params->stub_object;
  if (kam_is_elf(stub) && elf_object_of(stub) != nullptr)
    elf_header_of(stub)->e_ident[4] = 2;  // ELFCLASS64
  htab->params = params;

  constexpr flagword code = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS |
                            KAM_SEC_READONLY | KAM_SEC_CODE | KAM_SEC_IN_MEMORY |
                            KAM_SEC_LINKER_CREATED;
  constexpr flagword rodata = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS |
                              KAM_SEC_READONLY | KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED;
  constexpr flagword data = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS |
                            KAM_SEC_IN_MEMORY | KAM_SEC_LINKER_CREATED;
  auto make = [stub](const char* name, flagword flags, uint32_t align) -> asection* {
    asection* s = kam_create_section_with_flags(stub, name, flags);
    if (s != nullptr) s->alignment_power = align;
    return s;
  };

  // The default of -1 counts as wanted too; only 0 leaves .sfpr out.
  if (params->save_restore_funcs != 0) {
    htab->sfpr = make(".sfpr", code, 2);
    if (htab->sfpr == nullptr) return false;
  }
  // A relocatable link gets none of the call, PLT or branch-table sections below.
  if (kam_link_relocatable(info)) return true;

  htab->glink = make(".glink", code, 3);
  if (htab->glink == nullptr) return false;
  // Shares its name with the section above, so the two are told apart by their table fields, not
  // by name. The same goes for the .branch_lt pair.
  htab->global_entry_glink = make(".glink", code, 2);
  if (htab->global_entry_glink == nullptr) return false;
  if (!info->no_generated_unwind_info) {
    htab->glink_eh_frame = make(".eh_frame", rodata, 2);
    if (htab->glink_eh_frame == nullptr) return false;
  }
  // .iplt and .rela.iplt belong to the ELF link table; on the generic
  // table they are made here and found by name.
  // The stub object owns the link's linker-made dynamic sections.
  htab->elf.dynamic_owner = stub;
  htab->elf.iplt_section = make(".iplt", KAM_SEC_ALLOC | KAM_SEC_LINKER_CREATED, 3);
  if (htab->elf.iplt_section == nullptr) return false;
  htab->elf.irelplt_section = make(".rela.iplt", rodata, 3);
  if (htab->elf.irelplt_section == nullptr) return false;
  htab->branch_lt = make(".branch_lt", data, 3);
  if (htab->branch_lt == nullptr) return false;
  htab->local_plt = make(".branch_lt", data, 3);
  if (htab->local_plt == nullptr) return false;
  // The relocation sections for the two .branch_lt parts are made only for position-independent
  // output, where stored addresses need adjusting at load time.
  if (!kam_link_pic(info)) return true;
  htab->branch_lt_relocs = make(".rela.branch_lt", rodata, 3);
  if (htab->branch_lt_relocs == nullptr) return false;
  htab->local_plt_relocs = make(".rela.branch_lt", rodata, 3);
  return htab->local_plt_relocs != nullptr;
}

namespace {

// Defined by a regular object (not by a shared library, not at all, and
// not by an earlier sizing of .sfpr, which is redone).
bool defined_regular(const kam_link_hash_entry* h, const asection* sfpr) {
  if (h->type != link_sym_defined && h->type != link_sym_weak_defined) return false;
  const asection* s = h->def_section;
  if (s == sfpr) return false;
  const kam* owner = s != nullptr ? _kam_section_owner(s) : nullptr;
  // A definition whose section has no owner counts as regular.
  return owner == nullptr || (owner->file_flags & KAM_FILE_DYNAMIC) == 0;
}

}  // namespace

// Without STUB_SECTION, defines the row's needed symbols in .sfpr and appends their code; with it,
// adds symbols for that section's copy. The first kind of call must come before the second, which
// looks for symbols already defined in .sfpr.
bool ppc64_elf_define_save_restore_symbol(kam_link_info* info, int row, asection* stub_section) {
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  if (htab == nullptr || row < 0 || row >= ppc64_savres_row_count) return false;
  asection* sfpr = htab->sfpr;
  if (sfpr == nullptr) return true;
  const ppc64_savres_row& r = ppc64_savres_rows[row];
  kam_link_symbol_table* table = &htab->elf.base;
  char name[32];
  if (stub_section != nullptr) {
    for (int reg = r.first; reg <= r.last; ++reg) {
      snprintf(name, sizeof name, "%s%02d", r.prefix, reg);
      kam_link_hash_entry* h = kam_link_symbol_find(table, name, false, false, true);
      // Routines the program defines itself are not in .sfpr and get no copy symbol.
      if (h == nullptr || h->type != link_sym_defined || h->def_section != sfpr) continue;
      char copy[48];
      snprintf(copy, sizeof copy, "%08x.%s", stub_section->id, name);
      kam_link_hash_entry* c = kam_link_symbol_find(table, copy, true, true, false);
      if (c == nullptr) return false;
      if (c->type != link_sym_fresh) continue;
      c->type = link_sym_defined;
      c->def_section = stub_section;
      // The stub section's size must already include the copy of .sfpr at its end. With sizes
      // 0x200 and 0x80, a routine at 0x20 in .sfpr gets 0x200 - 0x80 + 0x20 = 0x1a0.
      c->def_value = stub_section->size - sfpr->size + h->def_value;
      c->regular_ref = 1;
      c->linker_defined = 1;
    }
    return true;
  }
  kam* writer = info->output != nullptr ? info->output : htab->params->stub_object;
  bool writing = false;
  for (int reg = r.first; reg <= r.last; ++reg) {
    snprintf(name, sizeof name, "%s%02d", r.prefix, reg);
    // Until a symbol needs defining, names are only looked up; after that, WRITING has the
    // remaining ones created as well.
    kam_link_hash_entry* h = kam_link_symbol_find(table, name, writing, true, true);
    if (h != nullptr) {
      ppc64_entry_of(h)->marks().is_save_restore = 1;
      if (!defined_regular(h, sfpr)) {
        h->type = link_sym_defined;
        h->def_section = sfpr;
        // Taken before the code is appended, so the symbol marks this register's first
        // instruction.
        h->def_value = sfpr->size;
        h->linker_defined = 1;
        writing = true;
        if (sfpr->contents == nullptr) {
          sfpr->contents = static_cast<kam_byte*>(
              kam_obj_alloc(htab->params->stub_object, ppc64_sfpr_max_size));
          if (sfpr->contents == nullptr) return false;
        }
      }
    }
    // Once one entry is written, all higher registers must follow, even where the program defines
    // their symbol, because the code falls through to the tail. If only _savegpr0_29 is wanted, 29
    // and 30 take one word each and the tail for 31 three, 20 bytes in all.
    if (!writing) continue;
    // A row writes at most six words per register; .sfpr sized again
    // without being emptied first must not run past its buffer.
    if (sfpr->size > ppc64_sfpr_max_size - 24) {
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    kam_byte* p = sfpr->contents + sfpr->size;
    p = reg == r.last ? r.tail(writer, p, reg) : r.per_register(writer, p, reg);
    sfpr->size = static_cast<kam_size_type>(p - sfpr->contents);
  }
  return true;
}
