// Helpers of the XCOFF tests: opening objects, reading what llvm-readobj
// lists, a builder of small XCOFF objects of both sizes (for records no
// tool here writes: XCOFF64 files and line-number tables), and byte
// patching in big-endian order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "objfile/kam.h"

namespace xtest {

// An object opened and recognised; closed with the holder.
struct opened {
  kam* abfd = nullptr;
  explicit opened(const std::string& path, const char* target = nullptr);
  ~opened();
  opened(const opened&) = delete;
  opened& operator=(const opened&) = delete;
};

std::vector<asymbol*> read_symbols(kam* abfd);
std::vector<arelent*> read_relocs(kam* abfd, asection* sec, std::vector<asymbol*>& syms);
asection* section_named(kam* abfd, const std::string& name);

// What llvm-readobj prints of an XCOFF object.
struct ro_section {
  int index = 0;
  std::string name;
  uint64_t vaddr = 0, paddr = 0, size = 0, scnptr = 0, relptr = 0, lnnoptr = 0;
  uint64_t nreloc = 0, nlnno = 0, type = 0;
};
struct ro_symbol {
  uint64_t index = 0;
  std::string name;
  uint64_t value = 0;
  std::string section;  // a section name, or N_UNDEF, N_ABS, N_DEBUG
  uint64_t sclass = 0;
  uint64_t numaux = 0;
  bool has_csect = false;
  uint64_t scnlen = 0, smtyp = 0, smclas = 0, align = 0;
};
struct ro_reloc {
  std::string section;
  uint64_t vaddr = 0;
  std::string type;
  std::string symbol;
  uint64_t symndx = 0;
  uint64_t size = 0;
};
struct ro_object {
  std::vector<ro_section> sections;
  std::vector<ro_symbol> symbols;
  std::vector<ro_reloc> relocs;
  std::string raw;
};
ro_object readobj(const std::string& path);

// Big-endian access to a byte vector.
void put16(std::vector<uint8_t>& b, size_t off, uint64_t v);
void put32(std::vector<uint8_t>& b, size_t off, uint64_t v);
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v);
uint64_t get16(const std::vector<uint8_t>& b, size_t off);
uint64_t get32(const std::vector<uint8_t>& b, size_t off);
uint64_t get64(const std::vector<uint8_t>& b, size_t off);

// Builds an XCOFF object from sections and symbols.  Every name of 8 or
// fewer characters is inline in XCOFF32; all others, and every XCOFF64
// name, go to the string table.
struct builder {
  using aux = std::array<uint8_t, 18>;
  struct reloc {
    uint64_t vaddr;
    uint32_t symndx;
    uint8_t size;
    uint8_t type;
  };
  struct line {
    uint64_t addr;  // symbol index when lnno is 0
    uint32_t lnno;
  };
  struct section {
    std::string name;
    uint32_t flags = 0;
    uint64_t vaddr = 0;
    std::vector<uint8_t> data;
    uint64_t bss_size = 0;  // a section without contents of this size
    std::vector<reloc> relocs;
    std::vector<line> lines;
  };
  struct symbol {
    std::string name;
    uint64_t value = 0;
    int16_t scnum = 0;
    uint16_t type = 0;
    uint8_t sclass = 0;
    std::vector<aux> auxes;
  };

  bool is64 = false;
  uint16_t magic = 0;  // 0: the size's usual magic
  std::vector<section> sections;
  std::vector<symbol> symbols;
  // The string table: its size word (filled by bytes()), then the strings.
  std::string strtab = std::string(4, '\0');
  // Name offsets of the symbols, in the order added.
  std::vector<uint32_t> name_offsets;

  // Index of the next symbol entry (auxiliary entries counted).
  uint32_t next_index() const;
  uint32_t add(const symbol& s);

  aux csect_aux(uint64_t len, uint8_t smtyp, uint8_t smclas) const;
  aux fcn_aux(uint32_t fsize, uint64_t lnnoptr, uint32_t endndx) const;
  aux lnno_aux(uint32_t lnno) const;
  aux file_aux(const std::string& name);

  std::vector<uint8_t> bytes() const;
  // File offset of each section's line numbers in the last bytes() layout.
  mutable std::vector<uint64_t> line_offsets;
  // Appends NAME (with its NUL) to the string table; returns its offset.
  uint32_t add_string(const std::string& name);
};

// Writes BYTES to PATH.
void write(const std::string& path, const std::vector<uint8_t>& bytes);

// The loader section of an executable or shared object: its symbols,
// relocations and import-file entries (path, file and member joined by '|').
struct loader_sym {
  std::string name;
  uint64_t value;
  int scnum;
  uint8_t type, smclas;
  uint32_t ifile;
};
struct loader_rel {
  uint64_t vaddr;
  uint32_t symndx;
  uint16_t type;
  int secnum;
};
struct loader_view {
  uint32_t nsyms = 0, nreloc = 0, nimpid = 0;
  std::vector<loader_sym> syms;
  std::vector<loader_rel> rels;
  std::vector<std::string> imports;  // path/file/member triples joined by '|'
};

// Reads the loader section of an output by hand from its section header.
loader_view read_loader(const std::vector<uint8_t>& b, const ro_section& s, bool is64);

}  // namespace xtest
