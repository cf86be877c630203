// The PowerPC32 link table: the parameter record an emulation hands to the
// port, the PLT kinds, the extended link entries and their PLT entries, the
// small-data areas and the TLS mask bits.  The table extends the ELF link
// table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"

// The link parameters an emulation hands to the port.
struct ppc32_link_options {
  int32_t plt_style;         // 0 choose, 1 bss-plt, 2 secure-plt
  int32_t plt_stub_align;    // log2 of each .glink call stub's alignment
  int32_t emit_stub_syms;    // 1 label linker stubs; -1 not decided
  int32_t no_tls_get_addr_opt;
  int32_t branch_trampolines;
  int32_t ppc476_workaround;
  uint32_t pagesize_p2;      // log2 of the work-around's page size
  int32_t pic_fixup;         // -1 disabled, 0 not needed, 1 needed
  int32_t vle_reloc_fixup;
  uint64_t pagesize;         // 0: the common page size
};

// The record an emulation starts from.
constexpr ppc32_link_options ppc32_link_options_emulation_defaults() {
  return ppc32_link_options{
      .plt_style = 0,
      .plt_stub_align = 0,
      .emit_stub_syms = -1,
      .no_tls_get_addr_opt = 0,
      .branch_trampolines = 0,
      .ppc476_workaround = 0,
      .pagesize_p2 = 0,
      .pic_fixup = 0,
      .vle_reloc_fixup = 0,
      .pagesize = 0,
  };
}

// The record a table uses until an emulation stores its own.
extern const ppc32_link_options ppc32_default_link_options;

enum ppc32_plt_kind : uint32_t {
  PLT_UNSET = 0,
  PLT_OLD = 1,      // bss-plt
  PLT_NEW = 2,      // secure-plt
  PLT_VXWORKS = 3,
};

// TLS mask bits of a symbol (`tls_mask`).
enum : uint8_t {
  TLS_MASK_ANY = 0x01,
  TLS_MASK_GD = 0x02,
  TLS_MASK_LOCAL_DYN = 0x04,
  TLS_MASK_TPREL = 0x08,
  TLS_MASK_DTPREL = 0x10,
  TLS_MASK_MARKED = 0x20,
  TLS_MASK_GD_IE = 0x40,
  // The same byte of a symbol that is not thread-local.
  PLT_MASK_IFUNC = 0x02,
  PLT_MASK_KEEP = 0x04,
};

// Flag bits of `ppc32_entry_marks::flags`.
enum : uint8_t {
  PPC32_HAS_SDA_REFS = 0x01,
  PPC32_HAS_ADDR16_HA = 0x02,
  PPC32_HAS_ADDR16_LO = 0x04,
};

// Flag bits of `ppc32_link_hash_table::flags`.
enum : uint32_t {
  PPC32_LOCAL_IFUNC_RESOLVER = 1,
  PPC32_MAYBE_LOCAL_IFUNC_RESOLVER = 2,
  PPC32_DO_TLS_OPT = 4,
  PPC32_CAN_CONVERT_ALL_INLINE_PLT = 8,
  // The indirect functions have their .iplt slots and .glink stubs.
  PPC32_IPLT_SIZED = 0x200,
};

// One PLT entry of a symbol; allocated from the calling object's memory.
struct ppc32_plt_entry {
  ppc32_plt_entry* next;
  int64_t addend;
  asection* sec;  // the calling object's .got2, or NULL
  union {
    int64_t refcount;  // while scanning
    uint64_t offset;   // after sizing; all ones when unused
  } plt;
  uint64_t glink_offset;
};
static_assert(std::is_trivially_destructible_v<ppc32_plt_entry>);

struct ppc32_small_data_area;

// A pointer word in a small-data area (R_PPC_EMB_SDAI16, R_PPC_EMB_SDA2I16):
// one per (area, addend) of a symbol; allocated from the referring
// object's memory.
struct ppc32_sda_pointer {
  ppc32_sda_pointer* next;
  uint64_t offset;  // in the area's section; bit 0: the word is written
  int64_t addend;
  const ppc32_small_data_area* area;
};
static_assert(std::is_trivially_destructible_v<ppc32_sda_pointer>);

struct ppc32_small_data_area {
  asection* sym_sec;  // the section holding the area's pointer words
  const char* name;
  const char* bss_name;
  const char* sym_name;
  elf_link_hash_entry* sym;
};

// The port's marks of an entry, kept in the two bytes the link entry
// leaves to a port (`kam_link_hash_entry::port_marks`).
struct __attribute__((may_alias)) ppc32_entry_marks {
  uint8_t tls_mask;
  uint8_t flags;  // PPC32_HAS_* bits
};
static_assert(sizeof(ppc32_entry_marks) == sizeof(kam_link_hash_entry::port_marks));

struct ppc32_link_hash_entry {
  elf_link_hash_entry elf;
  ppc32_sda_pointer* sda_pointers;
  // The thread-local GOT entries that the TLS mask asks for once the
  // sections are sized: the general-dynamic pair (module, offset), the
  // offset word of R_PPC_GOT_DTPREL16 references and the thread-pointer
  // offset word of initial-exec references (or of a general-dynamic pair
  // turned into initial-exec).  Each is a GOT offset (bit 0: written) or
  // -1; the references are counted in the ELF entry's GOT count.  A
  // symbol whose references may bind elsewhere has a local-dynamic pair
  // of its own (`tls_ld_got`); the others share the link's.
  int64_t tls_ld_got;
  int64_t tls_gd_got;
  int64_t tls_dtprel_got;
  int64_t tls_tprel_got;

  ppc32_entry_marks& marks() { return *reinterpret_cast<ppc32_entry_marks*>(elf.base.port_marks); }
  const ppc32_entry_marks& marks() const {
    return *reinterpret_cast<const ppc32_entry_marks*>(elf.base.port_marks);
  }
};
static_assert(std::is_trivially_destructible_v<ppc32_link_hash_entry>);
static_assert(offsetof(ppc32_link_hash_entry, elf) == 0);
static_assert(sizeof(ppc32_link_hash_entry) == 160);

struct ppc32_link_hash_table {
  elf_link_table elf;
  const ppc32_link_options* params;
  asection* glink;
  asection* dynsbss;
  asection* relsbss;
  ppc32_small_data_area sdata[2];
  asection* sbss;
  asection* glink_eh_frame;
  asection* pltlocal;
  asection* relpltlocal;
  asection* srelplt2;  // VxWorks ".rela.plt.unloaded"
  elf_link_hash_entry* tls_get_addr;
  kam* old_bfd;
  union {
    int64_t refcount;
    uint64_t offset;  // all ones when none
  } tlsld_got;
  uint64_t glink_pltresolve;
  uint32_t got_header_size;
  uint32_t got_gap;
  ppc32_plt_kind plt_type;
  uint32_t flags;
  uint32_t plt_entry_size;
  uint32_t plt_slot_size;
  uint32_t plt_initial_entry_size;
};
static_assert(std::is_trivially_destructible_v<ppc32_link_hash_table>);
static_assert(offsetof(ppc32_link_hash_table, elf) == 0);

inline ppc32_link_hash_entry* ppc32_entry_of(kam_link_hash_entry* h) {
  return reinterpret_cast<ppc32_link_hash_entry*>(h);
}
// The PowerPC32 table of a link: an ELF link table of the PowerPC32
// target; NULL for any other table.
ppc32_link_hash_table* ppc32_link_table_of(const kam_link_info* info);

// Vector slots.
kam_link_symbol_table* ppc_elf_make_link_table(kam* obfd);
kam_link_symbol_table* ppc_elf_vxworks_make_link_table(kam* obfd);
// The entry constructor.
kam_hash_entry* ppc_elf_new_link_entry(kam_hash_entry* entry, kam_hash_table* table,
                                       const char* name);
// Hands PARAMS to the link's PowerPC32 table (when it has one) and sets
// their log2 page size from their page size; returns that log2.
uint32_t ppc_elf_store_link_params(kam_link_info* info, ppc32_link_options* params);
