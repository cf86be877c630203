// XCOFF objects of both sizes: the in-memory forms of the file's records,
// the table of symbol-table entries, canonical symbols and line numbers, the
// per-object and per-section records, and the format record that every
// XCOFF vector carries in its private-data slot.
#pragma once

#include <cstdint>
#include <type_traits>

#include "objfile/archive.h"
#include "objfile/genlink.h"
#include "objfile/kam.h"
#include "objfile/linkhash.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

struct probe_table;
struct kam_strtab_hash;

// ---------------------------------------------------------------------------
// Published constants.

// File magics.
enum : uint16_t {
  XCOFF32_MAGIC = 0x01df,
  XCOFF32_MAGIC_OLD1 = 0x01d8,
  XCOFF32_MAGIC_OLD2 = 0x01dd,
  XCOFF64_MAGIC = 0x01ef,
  XCOFF64_AIX5_MAGIC = 0x01f7,
};

// File-header flags.
enum : uint16_t {
  F_RELFLG = 0x0001,
  F_EXEC = 0x0002,
  F_LNNO = 0x0004,
  F_LSYMS = 0x0008,
  F_AR16WR = 0x0080,
  F_AR32WR = 0x0100,
  F_AR32W = 0x0200,
  F_DYNLOAD = 0x1000,
  F_SHROBJ = 0x2000,
};

// Section types (low half of the section flags word).
enum : uint32_t {
  STYP_NOLOAD = 0x0002,
  STYP_PAD = 0x0008,
  STYP_DWARF = 0x0010,
  STYP_TEXT = 0x0020,
  STYP_DATA = 0x0040,
  STYP_BSS = 0x0080,
  STYP_EXCEPT = 0x0100,
  STYP_INFO = 0x0200,
  STYP_TDATA = 0x0400,
  STYP_TBSS = 0x0800,
  STYP_LOADER = 0x1000,
  STYP_DEBUG = 0x2000,
  STYP_TYPCHK = 0x4000,
  STYP_OVRFLO = 0x8000,
};

// Relocation types (r_type); the names are those of the howto rows.  R_BA,
// R_RBR and R_RBA come as 26- and 16-bit fields (r_size), R_POS and R_NEG
// as 32- and 64-bit ones.
enum : uint16_t {
  R_POS = 0x00,
  R_NEG = 0x01,
  R_REL = 0x02,
  R_TOC = 0x03,
  R_TRL = 0x04,
  R_GL = 0x05,
  R_TCL = 0x06,
  R_BA = 0x08,
  R_BR = 0x0a,
  R_RL = 0x0c,
  R_RLA = 0x0d,
  R_REF = 0x0f,
  R_TRLA = 0x13,
  R_RRTBI = 0x14,
  R_RRTBA = 0x15,
  R_CAI = 0x16,
  R_CREL = 0x17,
  R_RBA = 0x18,
  R_RBAC = 0x19,
  R_RBR = 0x1a,
  R_RBRC = 0x1b,
  R_TLS = 0x20,
  R_TLS_IE = 0x21,
  R_TLS_LD = 0x22,
  R_TLS_LE = 0x23,
  R_TLSM = 0x24,
  R_TLSML = 0x25,
  R_TOCU = 0x30,
  R_TOCL = 0x31,
};

// Special section numbers.
enum : int32_t {
  N_DEBUG = -2,
  N_ABS = -1,
  N_UNDEF = 0,
};

// Storage classes.
enum : uint8_t {
  C_NULL = 0,
  C_AUTO = 1,
  C_EXT = 2,
  C_STAT = 3,
  C_REG = 4,
  C_EXTDEF = 5,
  C_LABEL = 6,
  C_ULABEL = 7,
  C_MOS = 8,
  C_ARG = 9,
  C_STRTAG = 10,
  C_MOU = 11,
  C_UNTAG = 12,
  C_TPDEF = 13,
  C_USTATIC = 14,
  C_ENTAG = 15,
  C_MOE = 16,
  C_REGPARM = 17,
  C_FIELD = 18,
  C_AUTOARG = 19,
  C_LASTENT = 20,
  C_SYSTEM = 23,
  C_BLOCK = 100,
  C_FCN = 101,
  C_EOS = 102,
  C_FILE = 103,
  C_LINE = 104,
  C_ALIAS = 105,
  C_HIDDEN = 106,
  C_HIDEXT = 107,
  C_BINCL = 108,
  C_EINCL = 109,
  C_INFO = 110,
  C_WEAKEXT = 111,
  C_DWARF = 112,
  C_GSYM = 128,
  C_LSYM = 129,
  C_PSYM = 130,
  C_RSYM = 131,
  C_RPSYM = 132,
  C_STSYM = 133,
  C_TCSYM = 134,
  C_BCOMM = 135,
  C_ECOML = 136,
  C_ECOMM = 137,
  C_DECL = 140,
  C_ENTRY = 141,
  C_FUN = 142,
  C_BSTAT = 143,
  C_ESTAT = 144,
  C_GTLS = 145,
  C_STTLS = 146,
  C_WEAKEXT_PE = 127,
  C_EFCN = 255,
};

// Csect types (low three bits of the alignment-and-type byte).
enum : uint8_t {
  XTY_ER = 0,
  XTY_SD = 1,
  XTY_LD = 2,
  XTY_CM = 3,
};

// Storage-mapping classes.
enum : uint8_t {
  XMC_PR = 0,
  XMC_RO = 1,
  XMC_DB = 2,
  XMC_TC = 3,
  XMC_UA = 4,
  XMC_RW = 5,
  XMC_GL = 6,
  XMC_XO = 7,
  XMC_SV = 8,
  XMC_BS = 9,
  XMC_DS = 10,
  XMC_UC = 11,
  XMC_TI = 12,
  XMC_TB = 13,
  XMC_TC0 = 15,
  XMC_TD = 16,
  XMC_SV64 = 17,
  XMC_SV3264 = 18,
  XMC_TL = 20,
  XMC_UL = 21,
  XMC_TE = 22,
};

// XCOFF64 auxiliary-entry types (byte 17).
enum : uint8_t {
  _AUX_SECT = 250,
  _AUX_CSECT = 251,
  _AUX_FILE = 252,
  _AUX_SYM = 253,
  _AUX_FCN = 254,
};

// Derived type of a function symbol.
constexpr uint16_t COFF_DT_MASK = 0x30;
constexpr uint16_t COFF_DT_FCN = 0x20;

// File flags of a handle that only the COFF code names.
enum : flagword {
  KAM_FILE_HAS_LINENO = 0x4,
  KAM_FILE_HAS_LOCALS = 0x20,
  KAM_FILE_WP_TEXT = 0x80,
};

// Section flag of a section whose relocations are a chain built in memory.
constexpr flagword KAM_SEC_RELOC_CHAIN = 0x80000000u;
// Section flag of an imported shared-library section.
constexpr flagword KAM_SEC_SHARED_LIBRARY = 0x4000000u;

// ---------------------------------------------------------------------------
// In-memory records (both sizes).

struct coff_file_header {
  uint16_t magic;
  uint32_t section_count;
  int64_t timestamp;
  uint64_t symtab_offset;
  uint64_t symbol_count;
  uint16_t aouthdr_size;
  uint16_t flags;
};

struct coff_aux_header {
  uint16_t magic;
  uint16_t version;
  uint64_t text_size;
  uint64_t data_size;
  uint64_t bss_size;
  uint64_t entry;
  uint64_t text_start;
  uint64_t data_start;
  uint64_t toc;
  uint16_t sn_entry;
  uint16_t sn_text;
  uint16_t sn_data;
  uint16_t sn_toc;
  uint16_t sn_loader;
  uint16_t sn_bss;
  uint16_t text_align;
  uint16_t data_align;
  uint16_t module_type;
  uint16_t cpu;
  uint64_t max_stack;
  uint64_t max_data;
  uint8_t aux_flags;
  uint16_t sn_tdata;
  uint16_t sn_tbss;
  uint16_t xcoff64_flags;
};

struct coff_section_header {
  char name[8];
  uint64_t paddr;
  uint64_t vaddr;
  uint64_t size;
  uint64_t scnptr;
  uint64_t relptr;
  uint64_t lnnoptr;
  uint64_t nreloc;
  uint64_t nlnno;
  uint64_t flags;
};

struct coff_symbol;
struct combined_entry_type;

struct internal_syment {
  union {
    char short_name[8];
    struct {
      uint64_t zeroes;
      uint64_t offset;
    } l;
    // After the table is loaded: the canonical symbol and the name.
    struct {
      coff_symbol* canonical;
      const char* name;
    } p;
  } n;
  uint64_t value;
  int32_t scnum;
  uint16_t flags;
  uint16_t type;
  uint8_t sclass;
  uint8_t numaux;
};

// An index that may have been turned into a pointer to a table entry.
union coff_entry_ref {
  uint64_t index;
  combined_entry_type* p;
};

union coff_aux_entry {
  struct {
    coff_entry_ref scnlen;  // section length, or a label's containing csect
    uint32_t parmhash;
    uint16_t snhash;
    uint8_t smtyp;          // alignment (high 5 bits) and csect type (low 3)
    uint8_t smclas;
    uint32_t stab;
    uint16_t snstab;
  } csect;
  // A function's entry; a block's line shares the place of the size.
  struct {
    coff_entry_ref tagndx;
    uint32_t fsize;
    uint64_t lnnoptr;
    coff_entry_ref endndx;
  } fcn;
  struct {
    uint64_t tagndx;
    uint16_t lnno;
  } line;
  struct {
    uint32_t scnlen;
    uint16_t nreloc;
    uint16_t nlinno;
    // COMDAT data of a section entry: never set by the XCOFF readers.
    uint32_t checksum;
    uint16_t assoc;
    uint8_t comdat;
  } scn;
  struct {
    union {
      char name[14];
      struct {
        uint64_t zeroes;
        uint64_t offset;
      } l;
      struct {
        uint64_t zeroes;
        const char* name;
      } p;
    } n;
    uint8_t ftype;
  } file;
  struct {
    uint64_t length;
    uint64_t nreloc;
  } dwarf;
};

struct internal_reloc {
  uint64_t r_vaddr;
  uint64_t r_symndx;
  uint16_t r_type;
  uint8_t r_size;
  uint8_t r_spare;
};

struct coff_line_entry {
  uint64_t addr;  // symbol index when the line is 0, else the address
  uint32_t lnno;
};

// One slot of the table of symbol-table entries.
enum : uint8_t {
  COFF_ENTRY_SYMBOL = 0x01,
  COFF_ENTRY_TAG_PTR = 0x02,
  COFF_ENTRY_END_PTR = 0x04,
  COFF_ENTRY_SCNLEN_PTR = 0x08,
  COFF_ENTRY_VALUE_PTR = 0x10,
  COFF_ENTRY_FIX_LINE = 0x20,
};

struct combined_entry_type {
  uint32_t offset;
  uint8_t flags;
  union {
    internal_syment syment;
    coff_aux_entry auxent;
  } u;
  const char* extra_name;
};
static_assert(std::is_trivially_destructible_v<combined_entry_type>);

// An element of a function's line-number list.  The opening element has
// line 0 and points at the function's symbol; a list ends with line 0 and
// a zero union.
struct coff_line_record {
  uint32_t line_number;
  union {
    coff_symbol* sym;
    kam_vma offset;
  } u;
};

// The canonical symbol: the library's symbol first.
struct coff_symbol {
  asymbol symbol;
  combined_entry_type* native;
  coff_line_record* lineno;
  bool done_lineno;
};
static_assert(std::is_trivially_destructible_v<coff_symbol>);

// Where a source file's symbols begin in a section.
struct coff_file_mark {
  kam_vma address;
  const char* name;
};

// The COFF record of a section.
struct coff_section_record {
  // Where the relocations and line numbers lie in the file, and how many
  // line numbers there are.
  file_ptr rel_filepos;
  file_ptr line_filepos;
  uint32_t lineno_count;
  uint32_t reserved;
  coff_line_record* lineno;
  // The line lookup's cache.
  bool saved_bias;
  kam_signed_vma bias;
  kam_vma offset;
  uint64_t index;
  const char* function;
  uint32_t line_base;
  // The function the cached walk last passed, so that a resumed walk
  // judges the end of the table as a fresh one would.
  bool function_seen;
  kam_vma function_value;
  // The file symbols' index of this section for the line lookup: the
  // address of each file's first symbol here with the file's name, in
  // address order; built on first use.
  struct coff_file_mark* file_marks;
  uint32_t file_mark_count;
  bool file_marks_built;
  const char* first_file;
  // Relocations read for linking, and how many were read (the section's
  // own count may be cleared once its csects took them over).
  internal_reloc* relocs;
  uint64_t cached_reloc_count;
  // Extension of the link code (a csect's record).
  void* extension;
  // Where the writer puts the next line-number entry of this output section.
  file_ptr line_write_pos;
  // A shared object's ".loader" contents while the link reads them.
  kam_byte* loader_contents;
  uint64_t loader_size;
};
static_assert(std::is_trivially_destructible_v<coff_section_record>);

struct xcoff_link_hash_entry;

// The per-object record.
struct xcoff_object_data {
  // The COFF part.
  coff_symbol* symbols;
  uint32_t* conversion_table;
  uint32_t conversion_table_size;
  uint64_t symtab_offset;
  combined_entry_type* raw_syments;
  uint64_t raw_syment_count;
  uint64_t relocbase;
  uint32_t local_n_btmask;
  uint32_t local_n_btshft;
  uint32_t local_n_tmask;
  uint32_t local_n_tshift;
  uint32_t local_symesz;
  uint32_t local_auxesz;
  uint32_t local_linesz;
  kam_byte* external_syms;
  char* strings;
  uint64_t strings_size;
  bool long_section_names;
  bool keep_syms;
  bool keep_strings;
  bool pe;
  kam_link_info* link_info;
  probe_table* section_by_index;
  probe_table* section_by_target_index;
  int64_t timestamp;
  void* stabs_state;
  void* dwarf2_stash;
  coff_symbol* symbols_end;
  uint32_t symbol_count;
  // What releasing the raw symbol bytes hands back (a mapping or a heap block).
  void* external_syms_base;
  uint64_t external_syms_map_length;
  uint64_t debug_names_size;
  const char* debug_names;
  // The XCOFF part.
  uint8_t xcoff64;
  uint8_t full_aouthdr;
  kam_vma toc;
  int32_t sntoc;
  int32_t snentry;
  uint32_t text_align_power;
  uint32_t data_align_power;
  uint16_t modtype;
  uint16_t cputype;
  uint64_t maxdata;
  uint64_t maxstack;
  // Filled by the link code.
  xcoff_link_hash_entry** symbol_hashes;
  asection** csects;
  uint32_t* lineno_counts;
  uint64_t* debug_indices;
  kam_vma toc_value;
  uint32_t import_file_id;
  bool keep_symbols_while_adding;
  // The link has read this input's symbols (an archive member is taken once).
  bool link_symbols_read;
};
static_assert(std::is_trivially_destructible_v<xcoff_object_data>);

inline xcoff_object_data* xcoff_data(kam* abfd) {
  return static_cast<xcoff_object_data*>(abfd->private_data);
}
inline coff_section_record* coff_section_data(asection* sec) {
  return static_cast<coff_section_record*>(sec->format_data);
}

// The global-symbol entry of an XCOFF link table.
enum : uint64_t {
  xlh_referenced = 0x1,
  xlh_defined = 0x2,
  xlh_defined_shared = 0x4,
  xlh_loader_reloc = 0x8,
  xlh_entry = 0x10,
  xlh_called = 0x20,
  xlh_set_toc = 0x40,
  xlh_imported = 0x80,
  xlh_exported = 0x100,
  xlh_ldsym_built = 0x200,
  xlh_marked = 0x400,
  xlh_has_size = 0x800,
  xlh_descriptor = 0x1000,
  xlh_multiply_defined = 0x2000,
  xlh_rtinit = 0x4000,
  xlh_syscall32 = 0x8000,
  xlh_syscall64 = 0x10000,
  xlh_was_undefined = 0x20000,
  xlh_allocated = 0x40000,
};

struct xcoff_loader_symbol;

struct xcoff_link_hash_entry {
  kam_link_hash_entry root;
  int64_t output_index;
  asection* toc_section;
  int64_t toc_offset;
  // Output index of the input TOC csect that holds the entry, -1 until known.
  int64_t toc_symbol_index;
  xcoff_link_hash_entry* descriptor;
  xcoff_loader_symbol* loader_symbol;
  int64_t loader_index;
  uint64_t flags;
  uint16_t visibility;
  uint8_t storage_class;
};
static_assert(std::is_trivially_destructible_v<xcoff_link_hash_entry>);

// The loader-building state whose string table the loader-name placer grows.
struct xcoff_loader_info {
  bool failed;
  kam* output;
  kam_link_info* link_info;
  uint32_t export_mode;
  uint64_t loader_symbol_count;
  uint64_t loader_reloc_count;
  uint64_t string_size;
  char* strings;
  uint64_t string_capacity;
  const char* library_path;
};

// The parts of a .loader header that the loader offsets read.
struct xcoff_loader_header {
  uint32_t version;
  uint32_t symbol_count;
  uint32_t reloc_count;
  uint32_t import_table_length;
  uint32_t import_file_count;
  uint64_t import_table_offset;
  uint32_t string_table_length;
  uint64_t string_table_offset;
  uint64_t symbols_offset;
  uint64_t relocs_offset;
};

// A loader symbol's name: inline or an offset into the loader strings.
struct xcoff_loader_symbol {
  union {
    char name[8];
    struct {
      uint32_t zeroes;
      uint32_t offset;
    } l;
  } n;
  uint64_t value;
  int16_t scnum;
  uint8_t type;
  uint8_t smclas;
  uint32_t ifile;
  uint32_t parm;
};

// ---------------------------------------------------------------------------
// The format record.

namespace xcoff_slot {
using read_auxent = void (*)(kam* abfd, const void* src, coff_aux_entry* dst, int type,
                             int sclass, int index, int count);
using read_syment = void (*)(kam* abfd, const void* src, internal_syment* dst);
using read_lineno = void (*)(kam* abfd, const void* src, coff_line_entry* dst);
using write_auxent = unsigned (*)(kam* abfd, const coff_aux_entry* src, int type, int sclass,
                                  int index, int count, void* dst);
using write_syment = unsigned (*)(kam* abfd, const internal_syment* src, void* dst);
using write_lineno = unsigned (*)(kam* abfd, const coff_line_entry* src, void* dst);
using write_reloc = unsigned (*)(kam* abfd, const internal_reloc* src, void* dst);
using write_filehdr = unsigned (*)(kam* abfd, const coff_file_header* src, void* dst);
using write_aouthdr = unsigned (*)(kam* abfd, const coff_aux_header* src, void* dst);
using write_scnhdr = unsigned (*)(kam* abfd, const coff_section_header* src, void* dst);
using set_long_names = bool (*)(kam* abfd, int enable);
using read_filehdr = void (*)(kam* abfd, const void* src, coff_file_header* dst);
using read_aouthdr = void (*)(kam* abfd, const void* src, coff_aux_header* dst);
using read_scnhdr = void (*)(kam* abfd, const void* src, coff_section_header* dst);
using read_reloc = void (*)(kam* abfd, const void* src, internal_reloc* dst);
using magic_ok = bool (*)(kam* abfd, const coff_file_header* fh);
using arch_from_header = bool (*)(kam* abfd, const coff_file_header* fh);
using object_from_header = void* (*)(kam* abfd, const coff_file_header* fh,
                                     const coff_aux_header* ah);
using section_flags = bool (*)(kam* abfd, const coff_section_header* sh, const char* name,
                               asection* sec, flagword* out);
using section_setup = void (*)(kam* abfd, asection* sec, const coff_section_header* sh);
using load_symbols = bool (*)(kam* abfd);
using name_in_debug = bool (*)(kam* abfd, const internal_syment* sym);
using link_aux = bool (*)(kam* abfd, combined_entry_type* table, combined_entry_type* symbol,
                          combined_entry_type* aux, int index);
using print_aux = bool (*)(kam* abfd, FILE* stream, combined_entry_type* table,
                           combined_entry_type* symbol, combined_entry_type* aux, int index);
using reloc16_extra = void (*)(kam* abfd);
using reloc16_estimate = int (*)(kam* abfd);
using symbol_class_hook = int (*)(kam* abfd, asymbol* sym);
using compute_file_positions = bool (*)(kam* abfd);
using spare_hook = void (*)();
using relocate_section = bool (*)(kam* output, kam_link_info* info, kam* input,
                                  asection* input_section, kam_byte* contents,
                                  internal_reloc* relocs, internal_syment* syms,
                                  asection** sections);
using howto_for_reloc = const reloc_howto_type* (*)(kam* abfd, asection* sec,
                                                    const internal_reloc* rel);
using add_one_symbol = decltype(&_kam_generic_link_add_one_symbol);
using output_started = bool (*)(kam* abfd);
using final_link_done = bool (*)(kam* abfd, kam_link_info* info);

using loader_swap = void (*)(kam* abfd, const void* src, void* dst);
using section_for_storage_class = asection* (*)(kam* abfd, const coff_aux_entry* aux,
                                                const char* name);
using store_symbol_name = bool (*)(kam_link_info* info, kam_strtab_hash* strtab,
                                   internal_syment* sym, const char* name);
using store_loader_symbol_name = bool (*)(kam* abfd, xcoff_loader_info* ldinfo,
                                          xcoff_loader_symbol* ldsym, const char* name);
using count_too_big = bool (*)(kam* abfd, uint64_t count);
using loader_offset = uint64_t (*)(kam* abfd, const xcoff_loader_header* ldhdr);
using build_rtinit = bool (*)(kam* abfd, const char* init, const char* fini, bool rtld);
}  // namespace xcoff_slot

struct coff_format_ops {
  xcoff_slot::read_auxent read_auxent;
  xcoff_slot::read_syment read_syment;
  xcoff_slot::read_lineno read_lineno;
  xcoff_slot::write_auxent write_auxent;
  xcoff_slot::write_syment write_syment;
  xcoff_slot::write_lineno write_lineno;
  xcoff_slot::write_reloc write_reloc;
  xcoff_slot::write_filehdr write_filehdr;
  xcoff_slot::write_aouthdr write_aouthdr;
  xcoff_slot::write_scnhdr write_scnhdr;
  uint32_t filehdr_size;
  uint32_t aouthdr_size;
  uint32_t scnhdr_size;
  uint32_t syment_size;
  uint32_t auxent_size;
  uint32_t reloc_size;
  uint32_t lineno_size;
  uint32_t filename_length;
  uint8_t long_filenames;
  uint8_t long_section_names;
  xcoff_slot::set_long_names set_long_names;
  uint32_t default_align_power;
  uint8_t names_in_strtab;
  uint32_t debug_prefix_size;
  uint32_t max_sections;
  xcoff_slot::read_filehdr read_filehdr;
  xcoff_slot::read_aouthdr read_aouthdr;
  xcoff_slot::read_scnhdr read_scnhdr;
  xcoff_slot::read_reloc read_reloc;
  xcoff_slot::magic_ok magic_ok;
  xcoff_slot::arch_from_header arch_from_header;
  xcoff_slot::object_from_header object_from_header;
  xcoff_slot::section_flags section_flags;
  xcoff_slot::section_setup section_setup;
  xcoff_slot::load_symbols load_symbols;
  xcoff_slot::name_in_debug name_in_debug;
  xcoff_slot::link_aux link_aux;
  xcoff_slot::print_aux print_aux;
  xcoff_slot::reloc16_extra reloc16_extra;
  xcoff_slot::reloc16_estimate reloc16_estimate;
  xcoff_slot::symbol_class_hook symbol_class_hook;
  xcoff_slot::compute_file_positions compute_file_positions;
  xcoff_slot::spare_hook spare_hook_1;
  xcoff_slot::relocate_section relocate_section;
  xcoff_slot::howto_for_reloc howto_for_reloc;
  xcoff_slot::spare_hook spare_hook_2;
  xcoff_slot::add_one_symbol add_one_symbol;
  xcoff_slot::output_started output_started;
  xcoff_slot::final_link_done final_link_done;
  xcoff_slot::spare_hook spare_hook_3;
};

struct xcoff_format_ops {
  coff_format_ops coff;
  uint32_t magic;
  uint32_t arch;
  uint64_t mach;
  xcoff_slot::loader_swap read_loader_header;
  xcoff_slot::loader_swap write_loader_header;
  xcoff_slot::loader_swap read_loader_symbol;
  xcoff_slot::loader_swap write_loader_symbol;
  xcoff_slot::loader_swap read_loader_reloc;
  xcoff_slot::loader_swap write_loader_reloc;
  uint32_t loader_header_size;
  uint32_t loader_symbol_size;
  uint32_t loader_reloc_size;
  uint32_t descriptor_size;
  uint32_t small_aouthdr_size;
  uint32_t loader_version;
  xcoff_slot::store_symbol_name store_symbol_name;
  xcoff_slot::store_loader_symbol_name store_loader_symbol_name;
  const reloc_howto_type* loader_reloc_howto;
  xcoff_slot::section_for_storage_class section_for_storage_class;
  xcoff_slot::count_too_big lineno_count_too_big;
  xcoff_slot::count_too_big reloc_count_too_big;
  xcoff_slot::loader_offset loader_symbols_offset;
  xcoff_slot::loader_offset loader_relocs_offset;
  const uint32_t* glink_code;
  uint32_t glink_size;
  uint32_t rtinit_size;
  xcoff_slot::build_rtinit build_rtinit;
  const uint32_t* stub_indirect_code;
  uint32_t stub_indirect_size;
  const uint32_t* stub_shared_code;
  uint32_t stub_shared_size;
};

extern const xcoff_format_ops xcoff_rs6000_format_ops;
extern const xcoff_format_ops xcoff_powermac_format_ops;
extern const xcoff_format_ops xcoff64_format_ops;
extern const xcoff_format_ops xcoff64_aix5_format_ops;

inline const xcoff_format_ops* xcoff_ops_of(const kam* abfd) {
  return static_cast<const xcoff_format_ops*>(abfd->target->format_private_data);
}
inline const coff_format_ops* coff_ops_of(const kam* abfd) { return &xcoff_ops_of(abfd)->coff; }
// True for a file of the COFF or XCOFF flavour whose vector carries a
// format record.
bool coff_flavoured(const kam* abfd);
// True when ABFD's format is one of the 64-bit ones.
inline bool xcoff_is64(const kam* abfd) { return xcoff_ops_of(abfd)->coff.filehdr_size == 24; }

// ---------------------------------------------------------------------------
// Swaps.

void coff_read_filehdr(kam* abfd, const void* src, coff_file_header* dst);
unsigned coff_write_filehdr(kam* abfd, const coff_file_header* src, void* dst);
void coff64_read_filehdr(kam* abfd, const void* src, coff_file_header* dst);
unsigned coff64_write_filehdr(kam* abfd, const coff_file_header* src, void* dst);
void coff_read_aouthdr(kam* abfd, const void* src, coff_aux_header* dst);
unsigned coff_write_aouthdr(kam* abfd, const coff_aux_header* src, void* dst);
void coff64_read_aouthdr(kam* abfd, const void* src, coff_aux_header* dst);
unsigned coff64_write_aouthdr(kam* abfd, const coff_aux_header* src, void* dst);
void coff_read_scnhdr(kam* abfd, const void* src, coff_section_header* dst);
unsigned coff_write_scnhdr(kam* abfd, const coff_section_header* src, void* dst);
void coff64_read_scnhdr(kam* abfd, const void* src, coff_section_header* dst);
unsigned coff64_write_scnhdr(kam* abfd, const coff_section_header* src, void* dst);
void coff_read_reloc(kam* abfd, const void* src, internal_reloc* dst);
unsigned coff_write_reloc(kam* abfd, const internal_reloc* src, void* dst);
void coff64_read_reloc(kam* abfd, const void* src, internal_reloc* dst);
unsigned coff64_write_reloc(kam* abfd, const internal_reloc* src, void* dst);
void coff_read_lineno(kam* abfd, const void* src, coff_line_entry* dst);
unsigned coff_write_lineno(kam* abfd, const coff_line_entry* src, void* dst);
void coff64_read_lineno(kam* abfd, const void* src, coff_line_entry* dst);
unsigned coff64_write_lineno(kam* abfd, const coff_line_entry* src, void* dst);
void xcoff_read_syment(kam* abfd, const void* src, internal_syment* dst);
unsigned xcoff_write_syment(kam* abfd, const internal_syment* src, void* dst);
void xcoff64_read_syment(kam* abfd, const void* src, internal_syment* dst);
unsigned xcoff64_write_syment(kam* abfd, const internal_syment* src, void* dst);
void xcoff_read_auxent(kam* abfd, const void* src, coff_aux_entry* dst, int type, int sclass,
                       int index, int count);
unsigned xcoff_write_auxent(kam* abfd, const coff_aux_entry* src, int type, int sclass,
                            int index, int count, void* dst);
void xcoff64_read_auxent(kam* abfd, const void* src, coff_aux_entry* dst, int type, int sclass,
                         int index, int count);
unsigned xcoff64_write_auxent(kam* abfd, const coff_aux_entry* src, int type, int sclass,
                              int index, int count, void* dst);

// ---------------------------------------------------------------------------
// Recognition, the object record, sections and the architecture.

kam_probe_cleanup coff_recognize_object(kam* abfd);
void coff_recognize_cleanup(kam* abfd);
bool xcoff_new_object_data(kam* abfd);
void* coff_object_from_header(kam* abfd, const coff_file_header* fh, const coff_aux_header* ah);
void* coff64_object_from_header(kam* abfd, const coff_file_header* fh,
                                const coff_aux_header* ah);
bool coff_accept_magic(kam* abfd, const coff_file_header* fh);
bool coff64_accept_magic(kam* abfd, const coff_file_header* fh);
bool coff_arch_from_header(kam* abfd, const coff_file_header* fh);
bool coff64_arch_from_header(kam* abfd, const coff_file_header* fh);
kam_probe_cleanup coff_section_from_header(kam* abfd, uint32_t nscns, const coff_file_header* fh,
                                           const coff_aux_header* ah);
bool coff_section_flags_from_header(kam* abfd, const coff_section_header* sh, const char* name,
                                    asection* sec, flagword* out);
bool coff64_section_flags_from_header(kam* abfd, const coff_section_header* sh,
                                      const char* name, asection* sec, flagword* out);
void coff_merge_overflow_section(kam* abfd, asection* sec, const coff_section_header* sh);
void coff64_merge_overflow_section(kam* abfd, asection* sec, const coff_section_header* sh);
bool coff_init_section(kam* abfd, asection* sec);
bool coff64_init_section(kam* abfd, asection* sec);
bool xcoff_copy_object_fields(kam* ibfd, kam* obfd);
bool coff_apply_arch_mach(kam* abfd, uint32_t arch, uint64_t mach);
bool coff64_apply_arch_mach(kam* abfd, uint32_t arch, uint64_t mach);
const reloc_howto_type* xcoff_howto_by_name(kam* abfd, const char* name);
const reloc_howto_type* xcoff64_howto_by_name(kam* abfd, const char* name);
bool coff_print_aux_entry(kam* abfd, FILE* stream, combined_entry_type* table,
                          combined_entry_type* symbol, combined_entry_type* aux, int index);
bool coff64_print_aux_entry(kam* abfd, FILE* stream, combined_entry_type* table,
                            combined_entry_type* symbol, combined_entry_type* aux, int index);
asection* coff_section_by_index(kam* abfd, int32_t index);
bool coff_release_symbol_buffers(kam* abfd);
bool coff_long_names_fixed(kam* abfd, int enable);
bool coff64_long_names_fixed(kam* abfd, int enable);
const char* coff_decompressed_section_name(kam* abfd, const char* name);

// ---------------------------------------------------------------------------
// Symbol and string tables.

const char* coff_load_string_table(kam* abfd);
bool coff_load_raw_symbols(kam* abfd);
const char* coff_load_debug_names(kam* abfd, asection** sect);
combined_entry_type* coff_build_entry_table(kam* abfd);
const char* coff_syment_name(kam* abfd, const internal_syment* sym, char* buf);
// A section's relocations for linking.  Without a buffer of the caller's
// the result is new: kept with the section when CACHE is set, else a heap
// block the caller frees.
internal_reloc* coff_load_section_relocs(kam* abfd, asection* sec, bool cache,
                                         kam_byte* external_relocs, bool copy,
                                         internal_reloc* internal_relocs);
bool coff_name_in_debug_section(kam* abfd, const internal_syment* sym);
bool coff64_name_in_debug_section(kam* abfd, const internal_syment* sym);
bool coff_link_aux_entries(kam* abfd, combined_entry_type* table, combined_entry_type* symbol,
                           combined_entry_type* aux, int index);
bool coff64_link_aux_entries(kam* abfd, combined_entry_type* table, combined_entry_type* symbol,
                             combined_entry_type* aux, int index);

// ---------------------------------------------------------------------------
// Canonical symbols, line numbers and relocations.

bool coff_load_symbol_table(kam* abfd);
bool coff64_load_symbol_table(kam* abfd);
long coff_build_reloc_table(kam* abfd, asection* sec, arelent** relocs, asymbol** symbols);
long coff64_build_reloc_table(kam* abfd, asection* sec, arelent** relocs, asymbol** symbols);
long coff_symbol_table_bound(kam* abfd);
long coff_symbol_table_fill(kam* abfd, asymbol** array);
long coff_reloc_table_bound(kam* abfd, asection* sec);
asymbol* coff_new_empty_symbol(kam* abfd);
kam_line_info* coff_symbol_lineno_info(kam* abfd, asymbol* sym);
bool xcoff_never_local_label(kam* abfd, const char* name);
// Whether a relocation of kind TYPE against H (NULL for a local symbol)
// from a section whose output section is OUTSEC needs a loader relocation.
bool xcoff_needs_loader_reloc(unsigned type, const xcoff_link_hash_entry* h,
                              const asection* outsec);

// Services of a generic COFF link.
// Names beginning ".L" are local labels.
bool coff_local_label_test(kam* abfd, const char* name);
// File header, optional header (not in a relocatable output) and section
// headers; -1 for a vector without an XCOFF format record.
int coff_headers_size(kam* abfd, kam_link_info* info);
// Gives SYM the storage class, making its native entry when it has none.
bool coff_assign_storage_class(kam* abfd, asymbol* sym, unsigned storage_class);
// Settles a once-only section met again (true when it is a duplicate).
bool coff_section_seen_before(kam* abfd, asection* sec, kam_link_info* info);

// The COMDAT data of a section of a COFF-flavoured file, from its section
// symbol's auxiliary entry: the selection (0 for none), the section it is
// associated with (selection COFF_COMDAT_ASSOCIATIVE) and the name of the
// COMDAT symbol.  False when the section has none.
constexpr uint8_t COFF_COMDAT_ASSOCIATIVE = 5;
struct coff_comdat_record {
  uint8_t selection;
  uint16_t assoc;
  const char* name;
};
bool coff_comdat_info(kam* abfd, asection* sec, coff_comdat_record* out);
// Section garbage collection of the inputs of the COFF flavour, for the gc
// slot of a COFF-flavoured vector; the XCOFF link collects its own inputs.
bool coff_collect_sections(kam* obfd, kam_link_info* info);
// Keeps SEC and everything its relocations reach.
bool coff_mark_kept_section(asection* sec, kam_link_info* info);
// A link-table visitor: an entry defined in a swept section of a COFF
// input moves to the undefined section.
bool coff_hide_swept_symbol(kam_link_hash_entry* h, void* data);

// The native entry of a symbol of a COFF file, or NULL.
coff_symbol* coff_symbol_of(asymbol* sym);
inline coff_line_record* coff_line_list(kam_line_info* info) {
  return reinterpret_cast<coff_line_record*>(info);
}

// ---------------------------------------------------------------------------
// Relocation kinds.

extern const reloc_howto_type xcoff_howto_table[50];
extern const reloc_howto_type xcoff64_howto_table[50];
extern const reloc_howto_type xcoff_loader_reloc_howto;
extern const reloc_howto_type xcoff64_loader_reloc_howto;

const reloc_howto_type* xcoff_howto_for_code(kam* abfd, kam_reloc_code code);
const reloc_howto_type* xcoff64_howto_for_code(kam* abfd, kam_reloc_code code);
// The row of a relocation; NULL for a type of 50 or more or a size byte
// that disagrees with the row.
const reloc_howto_type* xcoff_rtype2howto(const internal_reloc* rel);
const reloc_howto_type* xcoff64_rtype2howto(const internal_reloc* rel);
const reloc_howto_type* xcoff_howto_for_reloc(kam* abfd, asection* sec,
                                              const internal_reloc* rel);
const reloc_howto_type* xcoff64_howto_for_reloc(kam* abfd, asection* sec,
                                                const internal_reloc* rel);

using xcoff_reloc_calculator = bool (*)(kam* input, asection* input_section, kam* output,
                                        const internal_reloc* rel, const internal_syment* sym,
                                        reloc_howto_type* howto, kam_vma val, kam_vma addend,
                                        kam_vma* relocation, kam_byte* contents,
                                        kam_link_info* info);
using xcoff_overflow_checker = bool (*)(kam* input, kam_vma contents, kam_vma value,
                                        const reloc_howto_type* howto);

extern const xcoff_reloc_calculator xcoff_reloc_calculators[50];
extern const xcoff_reloc_calculator xcoff64_reloc_calculators[50];
extern const xcoff_overflow_checker xcoff_overflow_checkers[4];

bool xcoff_calc_reloc_pos(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                          kam_link_info*);
bool xcoff_calc_reloc_neg(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                          kam_link_info*);
bool xcoff_calc_reloc_rel(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                          kam_link_info*);
bool xcoff_calc_reloc_crel(kam*, asection*, kam*, const internal_reloc*,
                           const internal_syment*, reloc_howto_type*, kam_vma, kam_vma,
                           kam_vma*, kam_byte*, kam_link_info*);
bool xcoff_calc_reloc_ba(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                         reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                         kam_link_info*);
bool xcoff_calc_reloc_ref(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                          kam_link_info*);
bool xcoff_calc_reloc_unsupported(kam*, asection*, kam*, const internal_reloc*,
                                  const internal_syment*, reloc_howto_type*, kam_vma, kam_vma,
                                  kam_vma*, kam_byte*, kam_link_info*);
bool xcoff_calc_reloc_toc(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                          kam_link_info*);
bool xcoff_calc_reloc_tls(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                          reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                          kam_link_info*);

bool xcoff_calc_reloc_br(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                         reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                         kam_link_info*);
bool xcoff64_calc_reloc_br(kam*, asection*, kam*, const internal_reloc*, const internal_syment*,
                           reloc_howto_type*, kam_vma, kam_vma, kam_vma*, kam_byte*,
                           kam_link_info*);

bool xcoff_check_overflow_ignore(kam* input, kam_vma contents, kam_vma value,
                                 const reloc_howto_type* howto);
bool xcoff_check_overflow_field(kam* input, kam_vma contents, kam_vma value,
                                const reloc_howto_type* howto);
bool xcoff_check_overflow_signed(kam* input, kam_vma contents, kam_vma value,
                                 const reloc_howto_type* howto);
bool xcoff_check_overflow_unsigned(kam* input, kam_vma contents, kam_vma value,
                                   const reloc_howto_type* howto);

// ---------------------------------------------------------------------------
// Csects, names and counts.

extern const char* const xcoff_csect_section_names[23];
extern const char* const xcoff64_csect_section_names[23];
asection* xcoff_section_for_storage_class(kam* abfd, const coff_aux_entry* aux,
                                          const char* name);
asection* xcoff64_section_for_storage_class(kam* abfd, const coff_aux_entry* aux,
                                            const char* name);
bool xcoff_store_symbol_name(kam_link_info* info, kam_strtab_hash* strtab, internal_syment* sym,
                             const char* name);
bool xcoff64_store_symbol_name(kam_link_info* info, kam_strtab_hash* strtab,
                               internal_syment* sym, const char* name);
bool xcoff_store_loader_symbol_name(kam* abfd, xcoff_loader_info* ldinfo,
                                    xcoff_loader_symbol* ldsym, const char* name);
bool xcoff64_store_loader_symbol_name(kam* abfd, xcoff_loader_info* ldinfo,
                                      xcoff_loader_symbol* ldsym, const char* name);
bool xcoff_lineno_count_too_big(kam* abfd, uint64_t count);
bool xcoff64_lineno_count_too_big(kam* abfd, uint64_t count);
bool xcoff_reloc_count_too_big(kam* abfd, uint64_t count);
bool xcoff64_reloc_count_too_big(kam* abfd, uint64_t count);
uint64_t xcoff_loader_symbols_offset(kam* abfd, const xcoff_loader_header* ldhdr);
uint64_t xcoff64_loader_symbols_offset(kam* abfd, const xcoff_loader_header* ldhdr);
uint64_t xcoff_loader_relocs_offset(kam* abfd, const xcoff_loader_header* ldhdr);
uint64_t xcoff64_loader_relocs_offset(kam* abfd, const xcoff_loader_header* ldhdr);
bool xcoff_build_rtinit_object(kam* abfd, const char* init, const char* fini, bool rtld);
bool xcoff64_build_rtinit_object(kam* abfd, const char* init, const char* fini, bool rtld);

// ---------------------------------------------------------------------------
// Line lookup, symbol services and cached data.

asymbol* coff_new_debugging_symbol(kam* abfd, void* data, unsigned long size);
void coff_symbol_details(kam* abfd, asymbol* sym, kam_symbol_summary* out);
void coff_show_symbol(kam* abfd, void* stream, asymbol* sym, int how);
bool coff_nearest_line_lookup(kam* abfd, asymbol** symbols, asection* sec, kam_vma offset,
                              const char** file, const char** function, unsigned* line,
                              unsigned* discriminator);
bool coff_inliner_lookup(kam* abfd, const char** file, const char** function, unsigned* line);
bool coff_drop_cached_info(kam* abfd);
// Releases what an object holds outside its object memory.
bool coff_release_file(kam* abfd);
kam_probe_cleanup xcoff64_aix5_no_core(kam* abfd);
bool xcoff64_aix5_core_matches(kam* core, kam* exec);
char* xcoff64_aix5_core_command(kam* abfd);
int xcoff64_aix5_core_signal(kam* abfd);

// The lookups of other debugging formats that the nearest-line search asks
// first; each answers whether it found the place.
bool coff_stabs_line_lookup(kam* abfd, asymbol** symbols, asection* sec, kam_vma offset,
                            bool* found, const char** file, const char** function,
                            unsigned* line, void** state);
bool coff_dwarf_line_lookup(kam* abfd, asymbol** symbols, asection* sec, kam_vma offset,
                            const char** file, const char** function, unsigned* line);

// ---------------------------------------------------------------------------
// Writing objects and the output half of the symbol table.

uint64_t coff_count_line_entries(kam* abfd);
bool coff_order_and_number_symbols(kam* abfd, uint64_t* first_undef);
void coff_resolve_entry_pointers(kam* abfd);
bool coff_emit_symbol_table(kam* abfd);
bool coff_emit_line_numbers(kam* abfd);
bool coff_compute_section_file_positions(kam* abfd);
bool coff64_compute_section_file_positions(kam* abfd);
bool coff_put_section_contents(kam* abfd, asection* sec, const void* data, file_ptr offset,
                               kam_size_type count);
bool coff64_put_section_contents(kam* abfd, asection* sec, const void* data, file_ptr offset,
                                 kam_size_type count);
bool coff_write_object_contents(kam* abfd);
bool coff64_write_object_contents(kam* abfd);
bool coff_emit_section_relocs(kam* abfd, uint64_t first_undef);
bool coff64_emit_section_relocs(kam* abfd, uint64_t first_undef);
void coff_assign_section_relocs(kam* abfd, asection* sec, arelent** relocs, unsigned count);
int xcoff_headers_size(kam* abfd, kam_link_info* info);
int xcoff64_headers_size(kam* abfd, kam_link_info* info);

// ---------------------------------------------------------------------------
// Archives, small and big.

// One range of bytes taken by members.
struct xcoff_taken_range {
  uint64_t start, end;
  xcoff_taken_range* next;
};

// An XCOFF archive's record: the generic archive data, a copy of the file
// header (68 or 128 bytes; an archive being written without one is written
// in the big form), the ranges taken by members read so far and the gap
// below which neighbouring ranges merge.
struct xcoff_archive_data {
  kam_archive_data base;
  char header[128];
  bool has_header;
  xcoff_taken_range first_range;
  uint64_t gap;
  // While writing: the members' header offsets in archive order.
  uint64_t* member_offsets;
  uint64_t member_count;
};
static_assert(std::is_trivially_destructible_v<xcoff_archive_data>);


kam_probe_cleanup xcoff_recognize_archive(kam* abfd);
kam_probe_cleanup xcoff64_recognize_archive(kam* abfd);
bool xcoff_read_archive_index(kam* abfd);
bool xcoff64_read_archive_index(kam* abfd);
void* xcoff_read_member_header(kam* archive);
kam* xcoff_next_archive_member(kam* archive, kam* previous);
kam* xcoff64_next_archive_member(kam* archive, kam* previous);
int xcoff_member_stat(kam* member, struct stat* st);
bool xcoff_release_file(kam* abfd);
bool xcoff_no_long_name_table(kam* abfd);
bool xcoff_archive_begin(kam* abfd);
bool xcoff_write_archive_file(kam* archive);
bool xcoff_write_archive_index(kam* archive, unsigned table_size, void* map, unsigned count,
                               int string_size);
bool _kam_archive_begin(kam* abfd);
kam* _kam_generic_member_at_index(kam* archive, uint64_t index);

// ---------------------------------------------------------------------------
// The loader section.

// The ".loader" contents of a shared object, read once and kept in the
// section's COFF record, with the header read and every table of it checked
// against the section's size.  NULL (error set) when there is none.
kam_byte* xcoff_loader_contents(kam* abfd, xcoff_loader_header* hdr, uint64_t* size);
void xcoff_loader_contents_release(kam* abfd);
// A shared object's loader symbols and relocations, presented as its
// dynamic symbols and relocations.
long xcoff_loader_symtab_bound(kam* abfd);
long xcoff_loader_symtab_read(kam* abfd, asymbol** array);
long xcoff_loader_relocs_bound(kam* abfd);
long xcoff_loader_relocs_read(kam* abfd, arelent** array, asymbol** symbols);
void xcoff_read_loader_header(kam* abfd, const void* src, void* dst);
void xcoff_write_loader_header(kam* abfd, const void* src, void* dst);
void xcoff64_read_loader_header(kam* abfd, const void* src, void* dst);
void xcoff64_write_loader_header(kam* abfd, const void* src, void* dst);
void xcoff_read_loader_symbol(kam* abfd, const void* src, void* dst);
void xcoff_write_loader_symbol(kam* abfd, const void* src, void* dst);
void xcoff64_read_loader_symbol(kam* abfd, const void* src, void* dst);
void xcoff64_write_loader_symbol(kam* abfd, const void* src, void* dst);

struct xcoff_loader_reloc {
  uint64_t address;
  int32_t symbol_index;
  uint16_t reloc_type;
  int16_t section_number;
};
void xcoff_read_loader_reloc(kam* abfd, const void* src, void* dst);
void xcoff_write_loader_reloc(kam* abfd, const void* src, void* dst);
void xcoff64_read_loader_reloc(kam* abfd, const void* src, void* dst);
void xcoff64_write_loader_reloc(kam* abfd, const void* src, void* dst);

// Loader symbol type bits.
enum : uint8_t {
  loader_sym_weak = 0x08,
  loader_sym_export = 0x10,
  loader_sym_entry = 0x20,
  loader_sym_import = 0x40,
};

// ---------------------------------------------------------------------------
// The XCOFF link table.

enum xcoff_stub_type : uint32_t {
  xcoff_stub_none = 0,
  xcoff_stub_indirect = 1,
  xcoff_stub_shared = 2,
};

struct xcoff_stub_entry {
  kam_hash_entry root;
  uint32_t stub_type;
  xcoff_link_hash_entry* stub_csect;
  uint64_t stub_offset;
  asection* target_section;
  xcoff_link_hash_entry* target;
};
static_assert(std::is_trivially_destructible_v<xcoff_stub_entry>);

// What an XCOFF emulation hands the link: the file that holds linker-made
// stub sections, a routine that makes a stub section for an input section
// and one that lays the output out again.
struct xcoff_link_params {
  kam* stub_file;
  asection* (*make_stub_section)(const char* name, asection* input_section);
  void (*relayout)();
};

struct xcoff_import_file {
  xcoff_import_file* next;
  const char* path;
  const char* file;
  const char* member;
};

struct xcoff_archive_info {
  kam* archive;
  const char* import_path;
  const char* import_file;
  uint8_t has_shared_member : 1;
  uint8_t shared_member_known : 1;
};

struct xcoff_size_record {
  xcoff_size_record* next;
  xcoff_link_hash_entry* entry;
  kam_size_type size;
};

enum : unsigned {
  xcoff_special_text = 0,
  xcoff_special_etext = 1,
  xcoff_special_data = 2,
  xcoff_special_edata = 3,
  xcoff_special_end = 4,
  xcoff_special_end2 = 5,
};

struct xcoff_link_table {
  kam_link_symbol_table root;
  kam_hash_table stub_table;
  xcoff_link_params* params;
  kam_strtab_hash* debug_strings;
  asection* debug_section;
  asection* loader_section;
  xcoff_loader_info loader_info;
  xcoff_loader_header loader_header;
  asection* linkage_section;
  asection* toc_section;
  asection* descriptor_section;
  xcoff_import_file* imports;
  uint64_t file_align;
  bool text_read_only;
  bool runtime_linking;
  bool gc_done;
  // Set once the loader sections were sized, which an XCOFF emulation does
  // before the final link.
  bool prepared;
  xcoff_size_record* size_list;
  probe_table* archive_info;
  asection* special_sections[6];
};
static_assert(std::is_trivially_destructible_v<xcoff_link_table>);
// Tables made by xcoff_link_table_create carry this kind.
constexpr uint32_t XCOFF_LINK_TABLE_KIND = 0x58434f46;

// A csect's record, reached from its COFF section record's extension.
struct xcoff_csect_record {
  asection* enclosing;
  uint32_t lineno_count;
  int64_t first_symbol;
  int64_t last_symbol;
};

// The XCOFF link table of an output, or NULL when its table is another kind.
xcoff_link_table* xcoff_link_table_of(kam_link_info* info);
kam_link_symbol_table* xcoff_link_table_create(kam* output);
void xcoff_link_table_free(kam* output);
kam_hash_entry* xcoff_link_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                     const char* name);
kam_hash_entry* xcoff_stub_entry_new(kam_hash_entry* entry, kam_hash_table* table,
                                     const char* name);
uint32_t xcoff_archive_info_hash(const void* element);
int xcoff_archive_info_equal(const void* stored, const void* probe);
xcoff_archive_info* xcoff_archive_info_for(kam_link_info* info, kam* archive);
bool xcoff_split_import_path(kam* abfd, const char* path, const char** dir, const char** base);
bool xcoff_link_define_common(kam* output, kam_link_info* info, kam_link_hash_entry* h);
internal_reloc* xcoff_read_internal_relocs(kam* abfd, asection* sec, bool cache,
                                           kam_byte* external_relocs, bool copy,
                                           internal_reloc* internal_relocs);
uint64_t xcoff_find_reloc(const internal_reloc* relocs, uint64_t count, kam_vma address);

// Adding inputs.
bool xcoff_link_add_input(kam* abfd, kam_link_info* info);
bool xcoff_archive_member_wanted(kam* member, kam_link_info* info, kam_link_hash_entry* h,
                                 const char* name, bool* needed);
bool xcoff_link_read_object_symbols(kam* abfd, kam_link_info* info);
// Relocating an input section of an XCOFF final link, and the two hooks of
// a generic COFF final link.
bool xcoff_ppc_relocate_section(kam* output, kam_link_info* info, kam* input, asection* sec,
                                kam_byte* contents, internal_reloc* relocs,
                                internal_syment* syms, asection** sections);
bool xcoff64_ppc_relocate_section(kam* output, kam_link_info* info, kam* input, asection* sec,
                                  kam_byte* contents, internal_reloc* relocs,
                                  internal_syment* syms, asection** sections);
bool xcoff_output_started(kam* abfd);
bool xcoff64_output_started(kam* abfd);
bool xcoff_final_link_done(kam* abfd, kam_link_info* info);
bool xcoff64_final_link_done(kam* abfd, kam_link_info* info);

// The emulation interface.
bool xcoff_set_link_params(kam_link_info* info, xcoff_link_params* params);
bool xcoff_set_archive_import_path(kam_link_info* info, kam* archive, const char* path);
bool xcoff_record_symbol_size(kam* output, kam_link_info* info, kam_link_hash_entry* h,
                              kam_size_type size);
bool xcoff_import_symbol(kam* output, kam_link_info* info, kam_link_hash_entry* entry,
                         kam_vma value, const char* path, const char* file, const char* member,
                         unsigned syscall_flags);
bool xcoff_export_symbol(kam* output, kam_link_info* info, kam_link_hash_entry* entry);
bool xcoff_count_symbol_reloc(kam* output, kam_link_info* info, const char* name);
bool xcoff_record_assignment(kam* output, kam_link_info* info, const char* name);
bool xcoff_generate_rtinit(kam* abfd, const char* init, const char* fini, bool rtld);
// Sizing before addresses are assigned: marks what the output keeps,
// decides loader symbols and relocations, sizes ".loader" and returns the
// csects of "_text", "_etext", "_data", "_edata", "_end" and "end".
bool xcoff_size_loader_sections(kam* output, kam_link_info* info, const char* libpath,
                                const char* entry, uint64_t file_align, uint64_t maxstack,
                                uint64_t maxdata, bool gc, int modtype, bool textro,
                                unsigned export_mode, asection** special_sections, bool rtld);
bool xcoff_size_loader_header(kam* output, kam_link_info* info);
// Marks an entry (and what it needs) as kept by the output.
bool xcoff_mark_entry(kam_link_info* info, xcoff_link_hash_entry* h);
// Once sizes are final: the ".loader" header, import files and strings,
// and zeroed contents of ".gl", ".tc" and ".ds".
bool xcoff_prepare_link_sections(kam* output, kam_link_info* info);
// Branch stubs.
xcoff_stub_type xcoff_branch_needs_stub(asection* sec, const internal_reloc* rel, kam_vma target,
                                        xcoff_link_hash_entry* h);
asection* xcoff_stub_csect_for(asection* sec, kam_link_info* info, unsigned* number);
bool xcoff_stub_name(unsigned csect_number, const char* target, char* buf, size_t size);
xcoff_stub_entry* xcoff_find_stub(asection* sec, xcoff_link_hash_entry* h, kam_link_info* info);
// Makes the stub entries that far calls need and grows their csects,
// until a pass makes none.
bool xcoff_size_stubs(kam_link_info* info);
// Gives the stub csects their contents and writes each stub's code (its
// TOC offset is filled in by the final link).
bool xcoff_write_stubs(kam_link_info* info);

// The final link of an XCOFF output (prepared by an XCOFF emulation, or,
// without one, made ready here once addresses are final).
struct xcoff_final_link_info;
bool _kam_xcoff_kam_final_link(kam* output, kam_link_info* info);
bool xcoff_choose_toc_anchor(kam* output, xcoff_final_link_info* fl);
bool xcoff_create_ldrel(kam* output, xcoff_final_link_info* fl, asection* osec, kam* referrer,
                        const internal_reloc* rel, asection* sec, xcoff_link_hash_entry* h);
bool xcoff_final_definition_p(kam* input, xcoff_link_hash_entry* h, asection* csect);
bool xcoff_write_global_symbol(xcoff_link_hash_entry* h, xcoff_final_link_info* fl);
bool xcoff_stub_relocs(xcoff_stub_entry* stub, xcoff_final_link_info* fl);
// The 16-bit TOC displacement of TARGET's TOC entry for a stub's first
// instruction; a TOC overflow is reported and fails.
bool xcoff_stub_toc_displacement(kam* output, xcoff_link_hash_entry* target, uint16_t* out);


// ---------------------------------------------------------------------------
// Filling the slots of the XCOFF target vectors.

struct kam_format_vector;
constexpr void kam_xcoff_fill_vector_slots(kam_format_vector& v, bool xcoff64, bool aix5,
                                           const xcoff_format_ops* ops) {
  // The link slots the XCOFF code does not provide are the generic ones, so
  // that an XCOFF object can also be an input of another format's link.
  kam_use_generic_link_slots(&v);
  v.probe_format[kam_kind_object] = coff_recognize_object;
  v.begin_format[kam_kind_object] = xcoff_new_object_data;
  v.emit_format[kam_kind_object] =
      xcoff64 ? coff64_write_object_contents : coff_write_object_contents;
  v.write_section_bytes = xcoff64 ? coff64_put_section_contents : coff_put_section_contents;
  v.assign_section_relocs = coff_assign_section_relocs;
  v.headers_size = xcoff64 ? xcoff64_headers_size : xcoff_headers_size;
  v.drop_caches = coff_drop_cached_info;
  v.release_file = xcoff_release_file;
  v.probe_format[kam_kind_archive] = xcoff64 ? xcoff64_recognize_archive : xcoff_recognize_archive;
  v.begin_format[kam_kind_archive] = xcoff_archive_begin;
  v.emit_format[kam_kind_archive] = xcoff_write_archive_file;
  v.emit_symbol_index = xcoff_write_archive_index;
  v.load_symbol_index = xcoff64 ? xcoff64_read_archive_index : xcoff_read_archive_index;
  v.load_long_name_table = xcoff_no_long_name_table;
  v.parse_member_header = xcoff_read_member_header;
  v.next_member = xcoff64 ? xcoff64_next_archive_member : xcoff_next_archive_member;
  v.member_at_index = _kam_generic_member_at_index;
  v.member_stat = xcoff_member_stat;
  v.on_section_created = xcoff64 ? coff64_init_section : coff_init_section;
  v.clone_private_file_data = xcoff_copy_object_fields;
  v.read_section_bytes = _kam_generic_get_section_contents;
  if (aix5) {
    v.probe_format[kam_kind_core] = xcoff64_aix5_no_core;
    v.core_crash_command = xcoff64_aix5_core_command;
    v.core_crash_signal = xcoff64_aix5_core_signal;
    v.core_fits_executable = xcoff64_aix5_core_matches;
  }
  v.symtab_space_needed = coff_symbol_table_bound;
  v.read_symbols = coff_symbol_table_fill;
  v.new_symbol = coff_new_empty_symbol;
  v.describe_symbol = coff_show_symbol;
  v.symbol_summary = coff_symbol_details;
  v.is_local_label = xcoff_never_local_label;
  v.line_numbers_of = coff_symbol_lineno_info;
  v.locate_source_line = coff_nearest_line_lookup;
  v.locate_inline_caller = coff_inliner_lookup;
  v.new_debug_symbol = coff_new_debugging_symbol;
  v.reloc_space_needed = coff_reloc_table_bound;
  v.read_relocs = xcoff64 ? coff64_build_reloc_table : coff_build_reloc_table;
  v.howto_for_code = xcoff64 ? xcoff64_howto_for_code : xcoff_howto_for_code;
  v.howto_for_name = xcoff64 ? xcoff64_howto_by_name : xcoff_howto_by_name;
  v.choose_arch_mach = xcoff64 ? coff64_apply_arch_mach : coff_apply_arch_mach;
  v.new_link_table = xcoff_link_table_create;
  v.add_link_symbols = xcoff_link_add_input;
  v.allocate_common_symbol = xcoff_link_define_common;
  v.complete_link = _kam_xcoff_kam_final_link;
  v.dynsym_space_needed = xcoff_loader_symtab_bound;
  v.read_dynamic_symbols = xcoff_loader_symtab_read;
  v.dynreloc_space_needed = xcoff_loader_relocs_bound;
  v.read_dynamic_relocs = xcoff_loader_relocs_read;
  v.format_private_data = ops;
}
