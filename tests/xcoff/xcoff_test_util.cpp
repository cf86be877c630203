/*
 * Supports the XCOFF tests from two sides: it makes small big-endian objects in memory, and it
 * reads objects back through the library, from the text llvm-readobj prints, or straight from the
 * bytes of a loader section. In the builder, add() fixes each symbol's index and name offset as it
 * arrives, and bytes() later lays the collected sections and symbols out as a file image that
 * write() can store. Settle is64 before the first add() or auxiliary-entry call, because name
 * placement and entry layout both depend on it. read_loader() finds its section through an
 * ro_section, the record type that readobj() fills.
 */
#include "xcoff/xcoff_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace xtest {

// Leaves abfd null when either opening or recognition fails, so callers test that one pointer. A
// handle that opened but was not recognised is closed here and then cleared, or the destructor
// would close it a second time.
opened::opened(const std::string& path, const char* target) {
  abfd = kam_open_for_reading(path.c_str(), target);
  if (abfd != nullptr && !kam_recognize_format(abfd, kam_kind_object)) {
    kam_close_after_done(abfd);
    abfd = nullptr;
  }
}

opened::~opened() {
  if (abfd != nullptr) kam_close_after_done(abfd);
}

std::vector<asymbol*> read_symbols(kam* abfd) {
  long bytes = abfd->target->symtab_space_needed(abfd);
  if (bytes <= 0) return {};
  // The division rounds down, so the extra slot covers a remainder and leaves room for a
  // terminator: 20 bytes with 8-byte pointers give 2 + 1 = 3 slots. The table is cut to the
  // returned count afterwards.
  std::vector<asymbol*> table(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
  long count = abfd->target->read_symbols(abfd, table.data());
  if (count < 0) return {};
  table.resize(static_cast<size_t>(count));
  return table;
}

std::vector<arelent*> read_relocs(kam* abfd, asection* sec, std::vector<asymbol*>& syms) {
  long bytes = abfd->target->reloc_space_needed(abfd, sec);
  if (bytes <= 0) return {};
  std::vector<arelent*> table(static_cast<size_t>(bytes) / sizeof(arelent*) + 1);
  // The reader is handed a bare pointer with no length, so a null entry marks the end of the
  // symbols. It is appended before data() is taken, since growth may move the storage, and removed
  // before the failure check so that syms comes back with its old contents on both paths.
  syms.push_back(nullptr);
  long count = abfd->target->read_relocs(abfd, sec, table.data(), syms.data());
  syms.pop_back();
  if (count < 0) return {};
  table.resize(static_cast<size_t>(count));
  return table;
}

// Returns the first match in list order when names repeat, and null when there is none.
asection* section_named(kam* abfd, const std::string& name) {
  for (asection* s = abfd->sections; s != nullptr; s = s->next)
    if (name == s->name) return s;
  return nullptr;
}

// ---------------------------------------------------------------------------
// llvm-readobj.

namespace {

// Strips leading spaces only; trailing ones stay. A string of nothing but spaces becomes empty.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a);
}

// "Key: value" -> value; the number inside "(0x..)" or the leading number.
bool field(const std::string& line, const std::string& key, std::string* value) {
  // The key must open the trimmed line and be followed at once by a colon, so "Section" does not
  // match "SectionLen: 4". *value is left untouched when there is no match.
  std::string t = trim(line);
  if (t.compare(0, key.size() + 1, key + ":") != 0) return false;
  *value = trim(t.substr(key.size() + 1));
  return true;
}

// Prefers a hex number after the last parenthesis, so "C_EXT (0x2)" gives 2, and otherwise reads
// from the start, so "0x10" gives 16. Text without a leading number gives 0.
uint64_t number(const std::string& v) {
  size_t open = v.rfind('(');
  if (open != std::string::npos && v.find("0x", open) == open + 1)
    return strtoull(v.c_str() + open + 1, nullptr, 0);
  return strtoull(v.c_str(), nullptr, 0);
}

}  // namespace

ro_object readobj(const std::string& path) {
  ro_object o;
  auto r = vktest::run({"llvm-readobj", "--sections", "--symbols", "--relocations", path});
  // These expectations record a failure without stopping, so parsing goes on with whatever was
  // printed.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  o.raw = r.out;
  std::istringstream in(r.out);
  std::string line, v;
  // The current list. It changes only when another list opens; closing brackets are not tracked,
  // and lines before the first list are ignored.
  enum { none, sections, symbols, relocs } mode = none;
  std::string reloc_section;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t == "Sections [") mode = sections;
    else if (t == "Symbols [") mode = symbols;
    else if (t == "Relocations [") mode = relocs;
    if (mode == sections) {
      if (t == "Section {") o.sections.emplace_back();
      // Skips the list's opening line, when there is no record yet for back() to return.
      if (o.sections.empty()) continue;
      ro_section& s = o.sections.back();
      if (field(line, "Index", &v)) s.index = static_cast<int>(number(v));
      else if (field(line, "Name", &v)) s.name = v;
      else if (field(line, "PhysicalAddress", &v)) s.paddr = number(v);
      else if (field(line, "VirtualAddress", &v)) s.vaddr = number(v);
      else if (field(line, "Size", &v)) s.size = number(v);
      else if (field(line, "RawDataOffset", &v)) s.scnptr = number(v);
      else if (field(line, "RelocationPointer", &v)) s.relptr = number(v);
      else if (field(line, "LineNumberPointer", &v)) s.lnnoptr = number(v);
      else if (field(line, "NumberOfRelocations", &v)) s.nreloc = number(v);
      else if (field(line, "NumberOfLineNumbers", &v)) s.nlnno = number(v);
      else if (field(line, "Type", &v)) s.type = number(v);
    } else if (mode == symbols) {
      if (t == "Symbol {") {
        o.symbols.emplace_back();
        // All ones means "index not read yet". Auxiliary entries print an Index of their own
        // inside the symbol's block, and only the first one seen belongs to the symbol.
        o.symbols.back().index = ~uint64_t{0};
      }
      if (o.symbols.empty()) continue;
      ro_symbol& s = o.symbols.back();
      if (t.rfind("CSECT Auxiliary Entry", 0) == 0) s.has_csect = true;
      if (field(line, "Index", &v)) {
        if (s.index == ~uint64_t{0}) s.index = number(v);
      } else if (field(line, "Name", &v)) {
        s.name = v;
      } else if (t.rfind("Value", 0) == 0) {
        // The label may carry more words before its colon, as in "Value (RelocatableAddress):
        // 0x10", so field() cannot match it and the number is taken after the first colon.
        s.value = strtoull(t.substr(t.find(':') + 1).c_str(), nullptr, 0);
      } else if (field(line, "Section", &v)) {
        s.section = v;
      } else if (field(line, "StorageClass", &v)) {
        s.sclass = number(v);
      } else if (field(line, "NumberOfAuxEntries", &v)) {
        s.numaux = number(v);
      } else if (field(line, "SectionLen", &v) ||
                 field(line, "ContainingCsectSymbolIndex", &v)) {
        // Both keys name the same field of the csect entry: for a label it holds the index of the
        // containing csect in place of a length.
        s.scnlen = number(v);
      } else if (field(line, "SymbolAlignmentLog2", &v)) {
        s.align = number(v);
      } else if (field(line, "SymbolType", &v)) {
        s.smtyp = number(v);
      } else if (field(line, "StorageMappingClass", &v)) {
        s.smclas = number(v);
      }
    } else if (mode == relocs) {
      if (t.rfind("Section (index:", 0) == 0) {
        // From "Section (index: 1) .text {" this keeps ".text": the text after the parenthesis, up
        // to the next space. The name applies to the relocation lines until another such heading.
        size_t close = t.find(')');
        reloc_section = trim(t.substr(close + 1));
        reloc_section = reloc_section.substr(0, reloc_section.find(' '));
        continue;
      }
      if (t.rfind("0x", 0) != 0) continue;
      std::istringstream ls(t);
      ro_reloc r;
      std::string addr, sym, size;
      // A line such as "0x2 R_TOC foo(3) 0xF" splits at white space into four parts. The third is
      // then cut at its last parenthesis into the name "foo" and index 3, where strtoull stops at
      // the closing one.
      ls >> addr >> r.type >> sym >> size;
      r.section = reloc_section;
      r.vaddr = strtoull(addr.c_str(), nullptr, 0);
      size_t open = sym.rfind('(');
      r.symbol = sym.substr(0, open);
      r.symndx = strtoull(sym.c_str() + open + 1, nullptr, 10);
      r.size = strtoull(size.c_str(), nullptr, 0);
      o.relocs.push_back(r);
    }
  }
  return o;
}

// ---------------------------------------------------------------------------
// Bytes.

void put16(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  // at() throws when the offset is out of range; the put functions never grow the vector, so it
  // must already have its full size. Only the low 16 bits of v are kept.
  b.at(off) = static_cast<uint8_t>(v >> 8);
  b.at(off + 1) = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  // Relies on put16 dropping high bits: 0x12345678 is written as 0x1234, then as 0x5678.
  put16(b, off, v >> 16);
  put16(b, off + 2, v);
}
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  put32(b, off, v >> 32);
  put32(b, off + 4, v);
}
uint64_t get16(const std::vector<uint8_t>& b, size_t off) {
  // The high byte is widened to 64 bits before the shift, and get32 and get64 build on that type,
  // so no shift loses bits.
  return (uint64_t{b.at(off)} << 8) | b.at(off + 1);
}
uint64_t get32(const std::vector<uint8_t>& b, size_t off) {
  return (get16(b, off) << 16) | get16(b, off + 2);
}
uint64_t get64(const std::vector<uint8_t>& b, size_t off) {
  return (get32(b, off) << 32) | get32(b, off + 4);
}

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
  vktest::write_bytes(path, bytes);
}

// ---------------------------------------------------------------------------
// The builder.

uint32_t builder::add_string(const std::string& name) {
  // The table starts with its 4-byte size word, so the first string lands at offset 4 and 0 is
  // free to mean "no offset". After "foo" the next string starts at 8. Equal names are stored
  // again, not shared.
  uint32_t off = static_cast<uint32_t>(strtab.size());
  strtab += name;
  strtab.push_back('\0');
  return off;
}

uint32_t builder::next_index() const {
  uint32_t n = 0;
  // Each auxiliary entry takes a slot of its own, so a first symbol with two of them puts the next
  // symbol at index 3.
  for (const symbol& s : symbols) n += 1 + static_cast<uint32_t>(s.auxes.size());
  return n;
}

uint32_t builder::add(const symbol& s) {
  // Taken before the push, or the symbol would count itself.
  uint32_t index = next_index();
  symbols.push_back(s);
  uint32_t off = 0;
  if (is64 || s.name.size() > 8) off = add_string(s.name);
  // Pushed for inline names too, as 0, because bytes() reads symbols and name_offsets by the same
  // position. A symbol put straight into the vector would break that pairing.
  name_offsets.push_back(off);
  return index;
}

namespace {
void put16a(builder::aux& a, size_t off, uint64_t v) {
  // The array's operator[] does not check bounds, so off + 1 must stay below 18.
  a[off] = static_cast<uint8_t>(v >> 8);
  a[off + 1] = static_cast<uint8_t>(v);
}
void put32a(builder::aux& a, size_t off, uint64_t v) {
  put16a(a, off, v >> 16);
  put16a(a, off + 2, v);
}
}  // namespace

builder::aux builder::csect_aux(uint64_t len, uint8_t smtyp, uint8_t smclas) const {
  aux a{};
  // The length is split in the 64-bit form: 0x100000020 puts 0x20 at byte 0 and 1 at byte 12. The
  // 32-bit form keeps the low word only.
  put32a(a, 0, len & 0xffffffff);
  a[10] = smtyp;
  a[11] = smclas;
  if (is64) {
    put32a(a, 12, len >> 32);
    // In 64-bit objects the last byte tells the kinds of auxiliary entry apart; each of the four
    // makers here writes a different value.
    a[17] = 251;
  }
  return a;
}

builder::aux builder::fcn_aux(uint32_t fsize, uint64_t lnnoptr, uint32_t endndx) const {
  aux a{};
  // The 64-bit line pointer fills bytes 0 to 7 and so moves the function size from byte 4 to byte
  // 8; endndx stays at byte 12 in both forms.
  if (is64) {
    put32a(a, 0, lnnoptr >> 32);
    put32a(a, 4, lnnoptr);
    put32a(a, 8, fsize);
    put32a(a, 12, endndx);
    a[17] = 254;
  } else {
    put32a(a, 4, fsize);
    put32a(a, 8, lnnoptr);
    put32a(a, 12, endndx);
  }
  return a;
}

builder::aux builder::lnno_aux(uint32_t lnno) const {
  aux a{};
  if (is64) {
    put32a(a, 0, lnno);
    a[17] = 253;
  } else {
    put32a(a, 2, lnno);
  }
  return a;
}

builder::aux builder::file_aux(const std::string& name) {
  aux a{};
  // A name of exactly 14 characters fills the field with no NUL after it. A longer one leaves the
  // first word zero and stores its string table offset at byte 4, which is why this method, unlike
  // the other makers, changes the builder.
  if (name.size() <= 14) {
    memcpy(a.data(), name.data(), name.size());
  } else {
    put32a(a, 4, add_string(name));
  }
  if (is64) a[17] = 252;
  return a;
}

std::vector<uint8_t> builder::bytes() const {
  const size_t fh = is64 ? 24 : 20;
  const size_t sh = is64 ? 72 : 40;
  const size_t rsz = is64 ? 14 : 10;
  const size_t lsz = is64 ? 12 : 6;
  // Reserves zeroed room for the headers, which are filled in last, once the offsets and counts
  // are known. Header fields not written later stay zero.
  std::vector<uint8_t> b(fh + sh * sections.size());
  std::vector<uint64_t> data_off, rel_off;
  // Refilled on each call, so repeated calls do not pile up entries. These offsets depend on the
  // sections alone, as symbols are placed after the line tables: a caller can lay out once, use an
  // offset in fcn_aux(), and lay out again without moving the lines.
  line_offsets.clear();
  for (const section& s : sections) {
    // Contents follow the headers without padding. With one 32-bit section they start at 20 + 40 =
    // 60; an empty section records offset 0.
    data_off.push_back(s.data.empty() ? 0 : b.size());
    b.insert(b.end(), s.data.begin(), s.data.end());
  }
  for (const section& s : sections) {
    rel_off.push_back(s.relocs.empty() ? 0 : b.size());
    for (const reloc& r : s.relocs) {
      size_t at = b.size();
      b.resize(at + rsz);
      if (is64) {
        put64(b, at, r.vaddr);
        put32(b, at + 8, r.symndx);
        b[at + 12] = r.size;
        b[at + 13] = r.type;
      } else {
        put32(b, at, r.vaddr);
        put32(b, at + 4, r.symndx);
        b[at + 8] = r.size;
        b[at + 9] = r.type;
      }
    }
  }
  for (const section& s : sections) {
    line_offsets.push_back(s.lines.empty() ? 0 : b.size());
    for (const line& l : s.lines) {
      size_t at = b.size();
      b.resize(at + lsz);
      if (is64) {
        // With line number 0 the address field holds a 4-byte symbol index at its start; the other
        // four bytes stay zero from the resize.
        if (l.lnno == 0)
          put32(b, at, l.addr);
        else
          put64(b, at, l.addr);
        put32(b, at + 8, l.lnno);
      } else {
        put32(b, at, l.addr);
        put16(b, at + 4, l.lnno);
      }
    }
  }
  const uint64_t symoff = b.size();
  uint32_t nsyms = 0;
  for (size_t i = 0; i < symbols.size(); ++i) {
    const symbol& s = symbols[i];
    size_t at = b.size();
    b.resize(at + 18);
    if (is64) {
      put64(b, at, s.value);
      put32(b, at + 8, name_offsets[i]);
    } else {
      // Offset 0 means add() kept the name inline, so it has at most 8 characters and fits.
      // Otherwise the first word stays zero, which marks the next word as a string table offset.
      if (name_offsets[i] == 0)
        memcpy(&b[at], s.name.data(), s.name.size());
      else
        put32(b, at + 4, name_offsets[i]);
      put32(b, at + 8, s.value);
    }
    put16(b, at + 12, static_cast<uint16_t>(s.scnum));
    put16(b, at + 14, s.type);
    b[at + 16] = s.sclass;
    b[at + 17] = static_cast<uint8_t>(s.auxes.size());
    // Auxiliary entries must directly follow their symbol, as the indexes from next_index()
    // assume.
    for (const aux& a : s.auxes) b.insert(b.end(), a.begin(), a.end());
    nsyms += 1 + static_cast<uint32_t>(s.auxes.size());
  }
  // Works on a copy because the method is const. The size word counts itself, so a table holding
  // just "foo" says 8; a table without strings is left out altogether.
  std::string st = strtab;
  if (st.size() > 4) {
    std::vector<uint8_t> tab(st.begin(), st.end());
    put32(tab, 0, tab.size());
    b.insert(b.end(), tab.begin(), tab.end());
  }

  put16(b, 0, magic != 0 ? magic : (is64 ? 0x1f7 : 0x1df));
  put16(b, 2, sections.size());
  if (is64) {
    // The count includes auxiliary entries, and an object without symbols gets offset 0.
    put64(b, 8, nsyms ? symoff : 0);
    put32(b, 20, nsyms);
  } else {
    put32(b, 8, nsyms ? symoff : 0);
    put32(b, 12, nsyms);
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    const section& s = sections[i];
    size_t at = fh + i * sh;
    memcpy(&b[at], s.name.data(), std::min<size_t>(8, s.name.size()));
    // bss_size counts only when there is no data; such a section has a size but file offset 0.
    uint64_t size = s.data.empty() ? s.bss_size : s.data.size();
    if (is64) {
      put64(b, at + 8, s.vaddr);
      put64(b, at + 16, s.vaddr);
      put64(b, at + 24, size);
      put64(b, at + 32, data_off[i]);
      put64(b, at + 40, rel_off[i]);
      put64(b, at + 48, line_offsets[i]);
      put32(b, at + 56, s.relocs.size());
      put32(b, at + 60, s.lines.size());
      put32(b, at + 64, s.flags);
    } else {
      put32(b, at + 8, s.vaddr);
      put32(b, at + 12, s.vaddr);
      put32(b, at + 16, size);
      put32(b, at + 20, data_off[i]);
      put32(b, at + 24, rel_off[i]);
      put32(b, at + 28, line_offsets[i]);
      // The 32-bit header has 16-bit counts here, so both must stay below 65536.
      put16(b, at + 32, s.relocs.size());
      put16(b, at + 34, s.lines.size());
      put32(b, at + 36, s.flags);
    }
  }
  return b;
}

// Reads the loader section of an output by hand from its section header.
loader_view read_loader(const std::vector<uint8_t>& b, const ro_section& s, bool is64) {
  loader_view v;
  const size_t o = s.scnptr;
  EXPECT_LE(o + s.size, b.size());
  // The expectation alone would not stop the reads below; an empty view is returned instead.
  if (o + s.size > b.size()) return v;
  v.nsyms = static_cast<uint32_t>(get32(b, o + 4));
  v.nreloc = static_cast<uint32_t>(get32(b, o + 8));
  const uint32_t istlen = static_cast<uint32_t>(get32(b, o + 12));
  v.nimpid = static_cast<uint32_t>(get32(b, o + 16));
  uint64_t impoff, stoff, symoff, rldoff;
  if (is64) {
    impoff = get64(b, o + 24);
    stoff = get64(b, o + 32);
    symoff = get64(b, o + 40);
    rldoff = get64(b, o + 48);
  } else {
    impoff = get32(b, o + 20);
    stoff = get32(b, o + 28);
    // The 32-bit header stores no offsets for these two tables: symbols follow its 32 bytes and
    // relocations follow the 24-byte symbols, so 3 symbols put the relocations at 32 + 72 = 104.
    // All offsets count from the start of the section.
    symoff = 32;
    rldoff = 32 + 24 * uint64_t{v.nsyms};
  }
  for (uint32_t i = 0; i < v.nsyms; i++) {
    const size_t p = o + symoff + 24 * i;
    loader_sym ls{};
    uint32_t name_off = 0;
    if (is64) {
      ls.value = get64(b, p);
      name_off = static_cast<uint32_t>(get32(b, p + 8));
    } else if (get32(b, p) == 0) {
      name_off = static_cast<uint32_t>(get32(b, p + 4));
    } else {
      // An inline name of 8 characters has no NUL, so the length is bounded.
      ls.name.assign(reinterpret_cast<const char*>(&b[p]),
                     strnlen(reinterpret_cast<const char*>(&b[p]), 8));
    }
    if (!is64) ls.value = get32(b, p + 8);
    if (name_off != 0) ls.name = reinterpret_cast<const char*>(&b[o + stoff + name_off]);
    // The signed cast keeps negative section numbers: 0xffff becomes -1.
    ls.scnum = static_cast<int16_t>(get16(b, p + 12));
    ls.type = b[p + 14];
    ls.smclas = b[p + 15];
    ls.ifile = static_cast<uint32_t>(get32(b, p + 16));
    v.syms.push_back(ls);
  }
  for (uint32_t i = 0; i < v.nreloc; i++) {
    loader_rel r{};
    if (is64) {
      // 64-bit entries take 16 bytes and put the symbol index last; 32-bit ones take 12 and put it
      // right after the address.
      const size_t p = o + rldoff + 16 * i;
      r.vaddr = get64(b, p);
      r.type = static_cast<uint16_t>(get16(b, p + 8));
      r.secnum = static_cast<int16_t>(get16(b, p + 10));
      r.symndx = static_cast<uint32_t>(get32(b, p + 12));
    } else {
      const size_t p = o + rldoff + 12 * i;
      r.vaddr = get32(b, p);
      r.symndx = static_cast<uint32_t>(get32(b, p + 4));
      r.type = static_cast<uint16_t>(get16(b, p + 8));
      r.secnum = static_cast<int16_t>(get16(b, p + 10));
    }
    v.rels.push_back(r);
  }
  const char* p = reinterpret_cast<const char*>(&b[o + impoff]);
  const char* end = p + istlen;
  // Each entry is three NUL-terminated strings in a row, and each step skips a string and its NUL.
  // Empty parts are kept, so an empty path, "libc.a" and "shr.o" give "|libc.a|shr.o".
  while (p < end) {
    std::string a = p;
    p += a.size() + 1;
    std::string f = p;
    p += f.size() + 1;
    std::string m = p;
    p += m.size() + 1;
    v.imports.push_back(a + "|" + f + "|" + m);
  }
  return v;
}

}  // namespace xtest
