// ELF constants: header fields, section types and flags, special indices,
// note types.  Only values the library uses are named here.
#pragma once

#include <cstdint>

namespace elfc {
// e_ident
constexpr unsigned EI_MAG0 = 0, EI_MAG1 = 1, EI_MAG2 = 2, EI_MAG3 = 3;
constexpr unsigned EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6, EI_OSABI = 7,
                   EI_ABIVERSION = 8, EI_NIDENT = 16;
constexpr unsigned ELFCLASSNONE = 0, ELFCLASS32 = 1, ELFCLASS64 = 2;
constexpr unsigned ELFDATANONE = 0, ELFDATA2LSB = 1, ELFDATA2MSB = 2;
constexpr unsigned EV_NONE = 0, EV_CURRENT = 1;
constexpr unsigned ELFOSABI_NONE = 0, ELFOSABI_GNU = 3, ELFOSABI_FREEBSD = 9;
}  // namespace elfc

// File types.
constexpr uint32_t ET_NONE = 0, ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;

// Machines.
constexpr uint32_t EM_NONE = 0, EM_PPC = 20, EM_PPC64 = 21;
// Machine codes of old PowerPC objects, read as EM_PPC.
constexpr uint32_t EM_PPC_OLD = 17, EM_CYGNUS_POWERPC = 0x9025;

// Special section indices (as they appear in a file).
constexpr uint32_t SHN_UNDEF = 0;
constexpr uint32_t SHN_LORESERVE = 0xff00;
constexpr uint32_t SHN_ABS_FILE = 0xfff1;
constexpr uint32_t SHN_COMMON_FILE = 0xfff2;
constexpr uint32_t SHN_XINDEX_FILE = 0xffff;
// Internal form of the reserved range: 0xffffff00 + low byte.
constexpr uint32_t SHN_LORESERVE_INT = 0xffffff00;
constexpr uint32_t SHN_ABS = 0xfffffff1;
constexpr uint32_t SHN_COMMON = 0xfffffff2;
constexpr uint32_t SHN_XINDEX = 0xffffffff;
constexpr uint32_t SHN_BAD = 0xfffffeff;

// Section types.
constexpr uint32_t SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3,
                   SHT_RELA = 4, SHT_HASH = 5, SHT_DYNAMIC = 6, SHT_NOTE = 7,
                   SHT_NOBITS = 8, SHT_REL = 9, SHT_SHLIB = 10, SHT_DYNSYM = 11,
                   SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY = 15, SHT_PREINIT_ARRAY = 16,
                   SHT_GROUP = 17, SHT_SYMTAB_SHNDX = 18, SHT_RELR = 19;
constexpr uint32_t SHT_LOOS = 0x60000000;
constexpr uint32_t SHT_GNU_ATTRIBUTES = 0x6ffffff5;
constexpr uint32_t SHT_GNU_HASH = 0x6ffffff6;
constexpr uint32_t SHT_GNU_LIBLIST = 0x6ffffff7;
constexpr uint32_t SHT_GNU_OBJECT_ONLY = 0x6ffffff9;
constexpr uint32_t SHT_GNU_verdef = 0x6ffffffd;
constexpr uint32_t SHT_GNU_verneed = 0x6ffffffe;
constexpr uint32_t SHT_GNU_versym = 0x6fffffff;
constexpr uint32_t SHT_HIOS = 0x6fffffff;
constexpr uint32_t SHT_LOPROC = 0x70000000;
constexpr uint32_t SHT_LOUSER = 0x80000000;

// Section flags.
constexpr uint64_t SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_MERGE = 0x10,
                   SHF_STRINGS = 0x20, SHF_INFO_LINK = 0x40, SHF_LINK_ORDER = 0x80,
                   SHF_OS_NONCONFORMING = 0x100, SHF_GROUP = 0x200, SHF_TLS = 0x400,
                   SHF_COMPRESSED = 0x800, SHF_GNU_RETAIN = 0x200000,
                   SHF_GNU_MBIND = 0x1000000, SHF_EXCLUDE = 0x80000000;

// Program-header types.
constexpr uint32_t PT_NULL = 0, PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_NOTE = 4,
                   PT_SHLIB = 5, PT_PHDR = 6, PT_TLS = 7;
constexpr uint32_t PT_GNU_EH_FRAME = 0x6474e550, PT_GNU_STACK = 0x6474e551,
                   PT_GNU_RELRO = 0x6474e552, PT_GNU_PROPERTY = 0x6474e553,
                   PT_GNU_SFRAME = 0x6474e554;

// --- Output layout (segment permissions) ---
constexpr uint32_t PF_X = 0x1, PF_W = 0x2, PF_R = 0x4;
// --- end output layout ---

// Compression header types (ch_type).
constexpr uint32_t ELFCOMPRESS_ZLIB = 1, ELFCOMPRESS_ZSTD = 2;

// Note types met by the object note walker.
constexpr uint32_t NT_GNU_BUILD_ID = 3, NT_GNU_PROPERTY_TYPE_0 = 5, NT_STAPSDT = 3;

// Symbol bindings and types.
constexpr unsigned STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10;
constexpr unsigned STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4,
                   STT_COMMON = 5, STT_TLS = 6, STT_GNU_IFUNC = 10;

// Target kinds kept in the object record (bits 0-5 of its flag word).
enum elf_target_kind : uint32_t {
  ELF_TARGET_PPC32 = 0x1d,
  ELF_TARGET_PPC64 = 0x1e,
  ELF_TARGET_GENERIC = 0x2c,
};

// Target systems of a backend record (its `target_os`).
enum elf_target_os : uint32_t {
  ELF_TARGET_OS_GENERIC = 0,
  ELF_TARGET_OS_VXWORKS = 2,
};
