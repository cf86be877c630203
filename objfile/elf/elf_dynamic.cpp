// Dynamic information: dynamic symbols from the PT_DYNAMIC segment, the
// private-information printer and files built from memory images.

#include "objfile/elf/elf_dynamic.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_class.h"
#include "objfile/elf/elf_io_util.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_versions.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/services.h"

namespace {
using heap_bytes = std::unique_ptr<kam_byte, decltype(&free)>;

// Recovers ELF information through program headers instead of section headers, prints the private
// details of a file, and builds a handle from an image fetched through a reader callback. Reading
// the dynamic segment turns the addresses in its entries into file offsets by way of the PT_LOAD
// headers, copies the string, symbol and version tables into object memory, and stores them in the
// handle's dynamic part once they have been read. The section chooser for dynamic symbols gives
// nothing until that symbol table is there. The printer uses the program headers and version
// records kept in the ELF object record, and loads the version records on demand. The memory path
// stands apart: it assembles a file image and wraps it as an in-memory stream.
constexpr int64_t DT_CONFIG = 0x6ffffefa, DT_DEPAUDIT = 0x6ffffefb, DT_AUDIT = 0x6ffffefc,
                  DT_AUXILIARY = 0x7ffffffd, DT_FILTER = 0x7fffffff;
}  // namespace

// Scans the headers in order and takes the first PT_LOAD whose file-backed part holds all SIZE
// bytes from ADDRESS. With p_vaddr 0x401000, p_offset 0x1000 and p_filesz 0x500, address 0x401200
// and size 0x10 give offset 0x1200, and *room becomes 0x300. Bytes between p_filesz and p_memsz
// have no place in the file, so a range reaching into them fails with -1 and *room 0. ROOM may be
// null.
file_ptr _kam_elf_offset_of_address(const Elf_Internal_Phdr* phdrs, uint64_t count,
                                    kam_vma address, kam_size_type size, kam_size_type* room) {
  for (uint64_t i = 0; i < count; ++i) {
    const Elf_Internal_Phdr& p = phdrs[i];
    if (p.p_type != PT_LOAD) continue;
    // Rounds p_vaddr down to the segment's alignment: 0x401e10 with p_align 0x1000 gives 0x401000.
    // A p_align of 0 makes the mask 0, so the base is 0 and the next test rejects nothing.
    kam_vma base = p.p_vaddr & (0 - p.p_align);
    if (address < base) continue;
    // Rules out wrap-around in both sums of the next test; a wrapped address + size would look
    // small and pass as contained.
    if (p.p_filesz > UINT64_MAX - p.p_vaddr || size > UINT64_MAX - address) continue;
    if (p.p_vaddr + p.p_filesz < address + size) continue;
    // An address below p_vaddr (inside the alignment slack) must still map
    // to a file offset.
    if (address < p.p_vaddr && p.p_vaddr - address > p.p_offset) continue;
    // For an address in the alignment slack the subtraction wraps and adding p_offset wraps it
    // back: 0x401000 - 0x401e10 + 0x1e10 is 0x1000.
    uint64_t off = address - p.p_vaddr + p.p_offset;
    // file_ptr is signed and a negative result means failure, so a larger offset cannot be
    // returned.
    if (off > static_cast<uint64_t>(INT64_MAX)) continue;
    if (room) *room = p.p_vaddr + p.p_filesz - address;
    return static_cast<file_ptr>(off);
  }
  if (room) *room = 0;
  kam_set_error(KAM_E_BAD_OPERATION);
  return -1;
}

// Reads COUNT 32-bit words from the current file position, in the target's data byte order, and
// widens them to 64 bits in a heap block that passes to the caller. The file must be positioned
// beforehand. A READABLE_SIZE of 0 turns off the check against the file size.
uint64_t* _kam_elf_read_word_table(kam* abfd, uint64_t count, uint64_t readable_size) {
  // Bounds COUNT so that neither count * 4 nor count * 8 can wrap below.
  if (count > UINT64_MAX / 8 / 2) {
    kam_set_error(KAM_E_TOO_BIG);
    return nullptr;
  }
  if (readable_size != 0 && count * 4 > readable_size) {
    kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  auto* raw = static_cast<kam_byte*>(kam_heap_alloc(count * 4));
  if (!raw) return nullptr;
  heap_bytes guard(raw, &free);
  if (kam_read_bytes(raw, count * 4, abfd) != count * 4) {
    // A short read may leave no error behind, so one is supplied; an error set by the read itself
    // is kept.
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_TRUNCATED);
    return nullptr;
  }
  auto* out = static_cast<uint64_t*>(kam_heap_alloc(count * 8));
  if (!out) return nullptr;
  auto load = abfd->target->data_load32;
  for (uint64_t i = 0; i < count; ++i) out[i] = load(raw + 4 * i);
  return out;
}

namespace {

// Fetches file bytes by virtual address. A range must lie in the file part of a single PT_LOAD
// segment, so a table that crosses from one segment into another is refused with null.
struct dyn_reader {
  kam* abfd;
  const Elf_Internal_Phdr* phdrs;
  unsigned count;

  // SIZE bytes at ADDRESS in a new heap block.
  kam_byte* read_heap(kam_vma address, uint64_t size) {
    file_ptr off = _kam_elf_offset_of_address(phdrs, count, address, size, nullptr);
    if (off < 0) return nullptr;
    return _kam_elf_read_heap(abfd, static_cast<uint64_t>(off), size);
  }
  // SIZE bytes at ADDRESS in object memory.
  kam_byte* read_obj(kam_vma address, uint64_t size) {
    kam_byte* heap = read_heap(address, size);
    if (!heap) return nullptr;
    // At least one byte is requested, because callers take null as failure and an empty table must
    // not look like one.
    auto* obj = static_cast<kam_byte*>(kam_obj_alloc(abfd, size ? size : 1));
    if (obj && size) memcpy(obj, heap, size);
    free(heap);
    return obj;
  }
  // Bytes from ADDRESS to the end of the file part of its segment.
  kam_byte* read_to_segment_end(kam_vma address, uint64_t min_size, uint64_t* size) {
    kam_size_type room = 0;
    // MIN_SIZE has to fit before the rest of the segment is taken. The block runs to the end of
    // the file-backed part, which may lie well past the table's own end.
    if (_kam_elf_offset_of_address(phdrs, count, address, min_size, &room) < 0) return nullptr;
    *size = room;
    return read_obj(address, room);
  }
};

// Gathers table addresses from the dynamic entries, works out the number of symbols, reads the
// tables and stores the results last. A failure returns before any field of the dynamic part is
// set, so half a set is not published. The file position moves; _kam_elf_read_dynamic_segment puts
// it back.
bool read_dynamic_segment(kam* abfd, Elf_Internal_Phdr* dynamic, Elf_Internal_Phdr* phdrs,
                          unsigned phnum) {
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  dyn_reader rd{abfd, phdrs, phnum};

  heap_bytes dyn(_kam_elf_read_heap(abfd, dynamic->p_offset, dynamic->p_filesz), &free);
  if (!dyn) return false;
  kam_vma hash = 0, strtab = 0, symtab = 0, gnu_hash = 0, versym = 0, verdef = 0, verneed = 0;
  uint64_t strsz = 0;
  // Subtracting OFF keeps the test from wrapping, and a tail shorter than one entry is ignored: 40
  // bytes of 16-byte entries give two.
  for (uint64_t off = 0; dynamic->p_filesz - off >= ci->dyn_size; off += ci->dyn_size) {
    Elf_Internal_Dyn d;
    ci->dyn_in(abfd, dyn.get() + off, &d);
    if (d.d_tag == DT_NULL) break;
    switch (d.d_tag) {
      case DT_HASH: hash = d.d_un; break;
      case DT_STRTAB: strtab = d.d_un; break;
      case DT_SYMTAB: symtab = d.d_un; break;
      case DT_STRSZ: strsz = d.d_un; break;
      case DT_GNU_HASH: gnu_hash = d.d_un; break;
      case DT_VERSYM: versym = d.d_un; break;
      case DT_VERDEF: verdef = d.d_un; break;
      case DT_VERNEED: verneed = d.d_un; break;
      case DT_SYMENT:
        // The symbol loop below steps by sym_size, so a table with another entry size cannot be
        // decoded.
        if (d.d_un != ci->sym_size) return false;
        break;
      default: break;
    }
  }
  // The dynamic entries do not state how many symbols there are; one of the hash tables has to
  // supply the count.
  if (hash == 0 && gnu_hash == 0) return false;
  if (strtab == 0 || symtab == 0 || strsz == 0) return false;

  auto* strings = reinterpret_cast<char*>(rd.read_obj(strtab, strsz));
  if (!strings) return false;
  // With a zero last byte, every name offset below strsz leads to a terminated string. A table
  // without it is reported, patched in the copy and still used. The test above has made sure that
  // strsz is not 0.
  if (strings[strsz - 1] != '\0') {
    _kam_report_error("%pB: DT_STRTAB table is corrupt", abfd);
    strings[strsz - 1] = '\0';
  }

  auto load32 = abfd->target->data_load32;
  uint64_t count = 0;
  // DT_HASH is preferred because its second word, the chain count, equals the number of symbol
  // table entries, entry 0 included.
  if (hash != 0) {
    heap_bytes h(rd.read_heap(hash, 8), &free);
    if (!h) return false;
    count = load32(h.get() + 4);
  } else {
    // The GNU table has no symbol count, so the highest hashed symbol must be found by walking the
    // chains. Its 16-byte header is followed by the bloom filter, the buckets and the chains, in
    // that order.
    heap_bytes h(rd.read_heap(gnu_hash, 16), &free);
    if (!h) return false;
    uint64_t nbuckets = load32(h.get());
    uint64_t symoffset = load32(h.get() + 4);
    uint64_t bloom_size = load32(h.get() + 8);
    // Bloom words are as wide as the class's addresses. Two of them take 16 bytes in ELFCLASS64,
    // which puts the buckets at gnu_hash + 32.
    uint64_t bloom_bytes = bloom_size * (ci->elf_class == elfc::ELFCLASS64 ? 8 : 4);
    kam_vma buckets_at = gnu_hash + 16 + bloom_bytes;
    heap_bytes b(rd.read_heap(buckets_at, nbuckets * 4), &free);
    if (!b && nbuckets != 0) return false;
    uint64_t max_bucket = 0;
    for (uint64_t i = 0; i < nbuckets; ++i) {
      uint64_t v = load32(b.get() + 4 * i);
      // Zero marks an empty bucket. A nonzero value below symoffset would make the chain index v -
      // symoffset wrap, so the table is refused.
      if (v != 0 && v < symoffset) return false;
      if (v > max_bucket) max_bucket = v;
    }
    // When all buckets are empty COUNT stays 0, no symbols are read and dt_symtab is stored as
    // null.
    if (max_bucket != 0) {
      kam_vma chains_at = buckets_at + nbuckets * 4;
      // The chain of the largest bucket ends the chains.
      kam_size_type room = 0;
      // Chain word i belongs to symbol symoffset + i: with symoffset 5 and max_bucket 9, the word
      // of symbol 9 lies 16 bytes into the chains.
      kam_vma max_at = chains_at + (max_bucket - symoffset) * 4;
      file_ptr pos = _kam_elf_offset_of_address(phdrs, phnum, max_at, 4, &room);
      if (pos < 0 || kam_set_position(abfd, pos, SEEK_SET) != 0) return false;
      uint64_t end = max_bucket;
      // A word with bit 0 set closes its chain. The room left in the segment limits the walk, so a
      // chain without such a word cannot run on for ever.
      for (uint64_t n = 0; n < room / 4; ++n, ++end) {
        kam_byte w[4];
        if (kam_read_bytes(w, 4, abfd) != 4) break;
        if (load32(w) & 1) break;
      }
      // With symoffset 5 and END stopped at symbol 12 there are 8 chain words, fetched as one
      // block for the pass below.
      uint64_t nchains = end - symoffset + 1;
      heap_bytes c(rd.read_heap(chains_at, nchains * 4), &free);
      if (!c) return false;
      uint64_t top = 0;
      // Follows the chain of each used bucket to its closing word, within nchains, and keeps the
      // highest symbol index reached. Indexes start at 0, so the count is one more.
      for (uint64_t i = 0; i < nbuckets; ++i) {
        uint64_t s = load32(b.get() + 4 * i);
        if (s == 0) continue;
        while (s - symoffset < nchains && !(load32(c.get() + 4 * (s - symoffset)) & 1)) ++s;
        if (s > top) top = s;
      }
      count = top + 1;
    }
  }

  Elf_Internal_Sym* syms = nullptr;
  if (count != 0) {
    // COUNT comes from the file, so it is bounded before it is multiplied by either entry size.
    if (count > UINT64_MAX / ci->sym_size || count > (uint64_t{1} << 59) - 1) {
      kam_set_error(KAM_E_TOO_BIG);
      return false;
    }
    heap_bytes ext(rd.read_heap(symtab, count * ci->sym_size), &free);
    if (!ext) return false;
    syms = static_cast<Elf_Internal_Sym*>(kam_obj_alloc(abfd, count * sizeof(Elf_Internal_Sym)));
    if (!syms) return false;
    for (uint64_t i = 0; i < count; ++i) {
      // A name offset at or past strsz would point outside the string table; one such symbol fails
      // the whole read.
      if (!ci->sym_in(abfd, ext.get() + i * ci->sym_size, nullptr, &syms[i]) ||
          syms[i].st_name >= strsz) {
        kam_set_error(KAM_E_BAD_OPERATION);
        return false;
      }
    }
  }

  kam_byte* vs = nullptr;
  kam_byte* vd = nullptr;
  kam_byte* vn = nullptr;
  uint64_t vd_bytes = 0, vn_bytes = 0;
  // The version table has one 16-bit word per symbol, hence count * 2. The definition and
  // requirement tables are reached through those words, so they are skipped when it is absent.
  if (versym != 0) {
    vs = rd.read_obj(versym, count * 2);
    if (!vs) return false;
    if (verdef != 0 && !(vd = rd.read_to_segment_end(verdef, 1, &vd_bytes))) return false;
    if (verneed != 0 && !(vn = rd.read_to_segment_end(verneed, 1, &vn_bytes))) return false;
  }

  elf_dynamic_part* part = elf_dynamic_for(abfd);
  if (part == nullptr) return false;
  part->dt_strtab = strings;
  part->dt_strsz = strsz;
  part->dt_symtab = syms;
  part->dt_symtab_count = count;
  part->dt_versym = vs;
  part->dt_verdef = vd;
  // The block runs to the end of its segment, so this is an upper limit on the records that fit
  // and not the number the file holds.
  part->dt_verdef_count = vd_bytes / ELF_VERDEF_SIZE;
  part->dt_verneed = vn;
  part->dt_verneed_count = vn_bytes / ELF_VERNEED_SIZE;
  return true;
}

}  // namespace

// Succeeds without reading when the handle is marked bad_symtab or when dt_strtab is set, which
// serves as the mark that the tables are loaded. The file position is restored on failure as well,
// so a caller may be in the middle of other reads.
bool _kam_elf_read_dynamic_segment(kam* abfd, Elf_Internal_Phdr* dynamic, Elf_Internal_Phdr* phdrs,
                                   unsigned count, uint64_t /*readable_size*/) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec->bad_symtab || elf_dynamic_of(rec).dt_strtab) return true;
  file_ptr saved = kam_position(abfd);
  bool ok = read_dynamic_segment(abfd, dynamic, phdrs, count);
  kam_set_position(abfd, saved, SEEK_SET);
  return ok;
}

// Picks a section by symbol type, for dynamic symbols that were read without section headers. The
// section is looked up by name first and created if missing, so functions share one .text. The
// absolute section stands in for other types and for a failed creation; null means that no dynamic
// symbols were loaded.
asection* _kam_elf_section_for_dynamic_symbol(kam* abfd, const Elf_Internal_Sym* isym) {
  if (!elf_dynamic_of(elf_object_of(abfd)).dt_symtab) return nullptr;
  const char* name;
  flagword flags;
  switch (elf_st_type(isym->st_info)) {
    case STT_OBJECT:
      name = ".data";
      flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_DATA;
      break;
    case STT_FUNC:
    case STT_GNU_IFUNC:
      name = ".text";
      flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_CODE;
      break;
    case STT_TLS:
      name = ".tdata";
      flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_DATA | KAM_SEC_THREAD_LOCAL;
      break;
    case STT_COMMON:
      return kam_com_section();
    default:
      return kam_abs_section();
  }
  asection* s = kam_find_section(abfd, name);
  if (!s) s = kam_create_section_with_flags(abfd, name, flags);
  return s ? s : kam_abs_section();
}

// ---------------------------------------------------------------------------
// The private-information printer.

const char* _kam_elf_dynamic_tag_name(int64_t tag) {
  // Indexed directly by tag, so position matters: entry 29 is RUNPATH. The null entries 0, 31 and
  // 34 hold the places of tags that have no name here.
  static const char* const low[] = {
      nullptr,        "NEEDED",       "PLTRELSZ",    "PLTGOT",          "HASH",
      "STRTAB",       "SYMTAB",       "RELA",        "RELASZ",          "RELAENT",
      "STRSZ",        "SYMENT",       "INIT",        "FINI",            "SONAME",
      "RPATH",        "SYMBOLIC",     "REL",         "RELSZ",           "RELENT",
      "PLTREL",       "DEBUG",        "TEXTREL",     "JMPREL",          "BIND_NOW",
      "INIT_ARRAY",   "FINI_ARRAY",   "INIT_ARRAYSZ", "FINI_ARRAYSZ",   "RUNPATH",
      "FLAGS",        nullptr,        "PREINIT_ARRAY", "PREINIT_ARRAYSZ", nullptr,
      "RELRSZ",       "RELR",         "RELRENT"};
  if (tag >= 0 && tag < static_cast<int64_t>(sizeof low / sizeof low[0])) return low[tag];
  static const struct {
    int64_t tag;
    const char* name;
  } high[] = {
      {0x6ffffdf8, "CHECKSUM"}, {0x6ffffdf9, "PLTPADSZ"}, {0x6ffffdfa, "MOVEENT"},
      {0x6ffffdfb, "MOVESZ"},   {0x6ffffdfc, "FEATURE"},  {0x6ffffdfd, "POSFLAG_1"},
      {0x6ffffdfe, "SYMINSZ"},  {0x6ffffdff, "SYMINENT"}, {0x6ffffef5, "GNU_HASH"},
      {0x6ffffefa, "CONFIG"},   {0x6ffffefb, "DEPAUDIT"}, {0x6ffffefc, "AUDIT"},
      {0x6ffffefd, "PLTPAD"},   {0x6ffffefe, "MOVETAB"},  {0x6ffffeff, "SYMINFO"},
      {0x6ffffff0, "VERSYM"},   {0x6ffffff9, "RELACOUNT"}, {0x6ffffffa, "RELCOUNT"},
      {0x6ffffffb, "FLAGS_1"},  {0x6ffffffc, "VERDEF"},   {0x6ffffffd, "VERDEFNUM"},
      {0x6ffffffe, "VERNEED"},  {0x6fffffff, "VERNEEDNUM"}, {0x7ffffffd, "AUXILIARY"},
      {0x7ffffffe, "USED"},     {0x7fffffff, "FILTER"},
  };
  for (const auto& h : high)
    if (h.tag == tag) return h.name;
  return nullptr;
}

namespace {

// Returns null for a type not listed, which the caller then prints in hex.
const char* phdr_kind_name(uint64_t type) {
  switch (type) {
    case PT_NULL: return "NULL";
    case PT_LOAD: return "LOAD";
    case PT_DYNAMIC: return "DYNAMIC";
    case PT_INTERP: return "INTERP";
    case PT_NOTE: return "NOTE";
    case PT_SHLIB: return "SHLIB";
    case PT_PHDR: return "PHDR";
    case PT_TLS: return "TLS";
    case PT_GNU_EH_FRAME: return "EH_FRAME";
    case PT_GNU_STACK: return "STACK";
    case PT_GNU_RELRO: return "RELRO";
    case PT_GNU_SFRAME: return "SFRAME";
    default: return nullptr;
  }
}

// For these tags d_un is an offset into a string table, so the printer shows the text found there
// instead of the number.
bool tag_is_string(int64_t tag) {
  switch (tag) {
    case DT_NEEDED: case DT_SONAME: case DT_RPATH: case DT_RUNPATH: case DT_CONFIG:
    case DT_DEPAUDIT: case DT_AUDIT: case DT_AUXILIARY: case DT_FILTER:
      return true;
    default:
      return false;
  }
}

// Goes by the .dynamic section, not by the segment. A missing section, or one without contents,
// counts as success with nothing printed; a string that cannot be found ends the dump with false.
bool print_dynamic(kam* abfd, FILE* f) {
  asection* s = kam_find_section(abfd, ".dynamic");
  if (!s || !(s->flags & KAM_SEC_HAS_CONTENTS)) return true;
  fputs("\nDynamic Section:\n", f);
  kam_byte* raw = nullptr;
  if (!kam_malloc_and_get_section(abfd, s, &raw)) return false;
  heap_bytes guard(raw, &free);
  elf_section_record* esec = elf_section_of(s);
  if (!esec || esec->this_idx == 0) return true;
  // The sh_link field of .dynamic names the string table that its string-valued entries index.
  uint32_t link = esec->this_hdr.sh_link;
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  const elf_backend_data* bed = elf_backend_of(abfd);
  uint64_t size = s->size;
  for (uint64_t off = 0; size - off >= ci->dyn_size && off <= size; off += ci->dyn_size) {
    Elf_Internal_Dyn d;
    ci->dyn_in(abfd, raw + off, &d);
    if (d.d_tag == DT_NULL) break;
    const char* name = _kam_elf_dynamic_tag_name(d.d_tag);
    char buf[32];
    // The backend is asked for names of its own tags before the number is printed in hex; an empty
    // name counts as none.
    if (!name && bed->target_dtag_name) name = bed->target_dtag_name(static_cast<uint64_t>(d.d_tag));
    if (!name || !*name) {
      snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(d.d_tag));
      name = buf;
    }
    fprintf(f, "  %-20s ", name);
    if (tag_is_string(d.d_tag)) {
      // The lookup takes a 32-bit offset. A larger value is refused, since cutting it down could
      // make it name an unrelated string.
      const char* str = d.d_un > UINT32_MAX ? nullptr
                                            : kam_elf_string_at(abfd, link, static_cast<uint32_t>(d.d_un));
      if (!str) return false;
      fprintf(f, "%s\n", str);
    } else {
      fputs("0x", f);
      kam_write_vma_hex(abfd, f, d.d_un);
      fputc('\n', f);
    }
  }
  return true;
}

}  // namespace

// STREAM must be a FILE*. A false return can come after part of the text has already been written.
bool _kam_elf_dump_private_info(kam* abfd, void* stream) {
  FILE* f = static_cast<FILE*>(stream);
  elf_object_record* rec = elf_object_of(abfd);
  if (rec->program_headers && rec->ehdr.e_phnum != 0) {
    fputs("\nProgram Header:\n", f);
    for (uint32_t i = 0; i < rec->ehdr.e_phnum; ++i) {
      const Elf_Internal_Phdr& p = rec->program_headers[i];
      const char* kind = phdr_kind_name(p.p_type);
      char buf[32];
      if (!kind) {
        snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(p.p_type));
        kind = buf;
      }
      fprintf(f, "%8s off    0x", kind);
      kam_write_vma_hex(abfd, f, p.p_offset);
      fputs(" vaddr 0x", f);
      kam_write_vma_hex(abfd, f, p.p_vaddr);
      fputs(" paddr 0x", f);
      kam_write_vma_hex(abfd, f, p.p_paddr);
      // The alignment is shown as a power of two, so 0x1000 prints as 2**12.
      fprintf(f, " align 2**%u\n", kam_ceil_log2(p.p_align));
      fputs("         filesz 0x", f);
      kam_write_vma_hex(abfd, f, p.p_filesz);
      fputs(" memsz 0x", f);
      kam_write_vma_hex(abfd, f, p.p_memsz);
      fprintf(f, " flags %c%c%c", (p.p_flags & 4) ? 'r' : '-', (p.p_flags & 2) ? 'w' : '-',
              (p.p_flags & 1) ? 'x' : '-');
      // Bits beyond read, write and execute follow in hex: flags 0x100005 print as "r-x 100000".
      if (p.p_flags & ~uint64_t{7}) fprintf(f, " %lx", static_cast<unsigned long>(p.p_flags & ~uint64_t{7}));
      fputc('\n', f);
    }
  }

  if (!print_dynamic(abfd, f)) return false;

  // Loads the version records when a version section exists but its list has not been built yet.
  if ((rec->dynverdef_section != 0 && rec->verdef == nullptr) ||
      (rec->dynverref_section != 0 && rec->verref == nullptr)) {
    if (!_kam_elf_load_version_records(abfd, false)) return false;
  }
  if (rec->dynverdef_section != 0) {
    fputs("\nVersion definitions:\n", f);
    for (Elf_Internal_Verdef* d = rec->verdef; d; d = d->vd_nextdef) {
      fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", d->vd_ndx, d->vd_flags,
              static_cast<unsigned long>(d->vd_hash), d->vd_nodename ? d->vd_nodename : "<corrupt>");
      // The first auxiliary entry carries the definition's own name, printed above; those after it
      // name the versions it depends on.
      if (d->vd_auxptr && d->vd_auxptr->vda_nextptr) {
        fputc('\t', f);
        for (Elf_Internal_Verdaux* a = d->vd_auxptr->vda_nextptr; a; a = a->vda_nextptr)
          fprintf(f, "%s ", a->vda_nodename ? a->vda_nodename : "<corrupt>");
        fputc('\n', f);
      }
    }
  }
  if (rec->dynverref_section != 0) {
    fputs("\nVersion References:\n", f);
    for (Elf_Internal_Verneed* n = rec->verref; n; n = n->vn_nextref) {
      fprintf(f, "  required from %s:\n", n->vn_filename ? n->vn_filename : "<corrupt>");
      for (Elf_Internal_Vernaux* a = n->vn_auxptr; a; a = a->vna_nextptr)
        fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->vna_hash),
                a->vna_flags, a->vna_other, a->vna_nodename ? a->vna_nodename : "<corrupt>");
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Files from memory images.

namespace {

// Builds a read-only handle for an ELF image that READER can fetch. The program headers give the
// file size and the load base, the PT_LOAD segments are copied to their file offsets, and the
// result becomes an in-memory stream. TEMPL supplies the target vector; READER returns 0 or an
// errno value. Guards hold the temporary blocks, so the early returns release them.
template <typename T>
kam* object_from_memory(kam* templ, kam_vma ehdr_vma, kam_size_type size, kam_vma* loadbase,
                        elf_memory_reader reader) {
  const kam_format_vector* vec = templ->target;
  kam_byte ehdr_raw[T::ehdr_size];
  int err = reader(ehdr_vma, ehdr_raw, T::ehdr_size);
  if (err != 0) {
    errno = err;
    kam_set_error(KAM_E_SYSCALL);
    return nullptr;
  }
  bool little = vec->header_endian == KAM_ENDIAN_LITTLE;
  // Class and byte order must agree with the template, since the field offsets in T and the
  // vector's load functions rest on them.
  if (ehdr_raw[0] != 0x7f || ehdr_raw[1] != 'E' || ehdr_raw[2] != 'L' || ehdr_raw[3] != 'F' ||
      ehdr_raw[elfc::EI_VERSION] != 1 || ehdr_raw[elfc::EI_CLASS] != T::elf_class ||
      ehdr_raw[elfc::EI_DATA] != (little ? elfc::ELFDATA2LSB : elfc::ELFDATA2MSB)) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  auto ld16 = vec->hdr_load16;
  auto ldw = [&](const kam_byte* p) -> uint64_t {
    return T::word == 8 ? vec->hdr_load64(p) : vec->hdr_load32(p);
  };
  uint64_t phoff = ldw(ehdr_raw + T::e_phoff);
  uint64_t shoff = ldw(ehdr_raw + T::e_shoff);
  uint32_t phentsize = static_cast<uint32_t>(ld16(ehdr_raw + T::e_phentsize));
  uint32_t phnum = static_cast<uint32_t>(ld16(ehdr_raw + T::e_phnum));
  uint32_t shentsize = static_cast<uint32_t>(ld16(ehdr_raw + T::e_shentsize));
  uint32_t shnum = static_cast<uint32_t>(ld16(ehdr_raw + T::e_shnum));
  // The table is decoded in steps of T::phdr_size, and without program headers nothing would say
  // what to copy.
  if (phentsize != T::phdr_size || phnum == 0) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  heap_bytes raw(static_cast<kam_byte*>(kam_heap_alloc(uint64_t{phnum} * T::phdr_size)), &free);
  if (!raw) return nullptr;
  err = reader(ehdr_vma + phoff, raw.get(), uint64_t{phnum} * T::phdr_size);
  if (err != 0) {
    errno = err;
    kam_set_error(KAM_E_SYSCALL);
    return nullptr;
  }
  std::unique_ptr<Elf_Internal_Phdr[]> ph(new (std::nothrow) Elf_Internal_Phdr[phnum]);
  if (!ph) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; i < phnum; ++i) {
    if constexpr (T::elf_class == elfc::ELFCLASS64)
      kam_elf64_phdr_from_file(templ, raw.get() + i * T::phdr_size, &ph[i]);
    else
      kam_elf32_phdr_from_file(templ, raw.get() + i * T::phdr_size, &ph[i]);
  }

  uint64_t image_size = 0;
  int last = -1;
  bool have_base = false;
  kam_vma base = 0;
  for (uint32_t i = 0; i < phnum; ++i) {
    const Elf_Internal_Phdr& p = ph[i];
    if (p.p_type != PT_LOAD) continue;
    if (p.p_filesz > UINT64_MAX - p.p_offset) {
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return nullptr;
    }
    uint64_t end = p.p_offset + p.p_filesz;
    // The image reaches as far as the furthest PT_LOAD file end. LAST keeps the segment that gets
    // there, because its copy may be extended below.
    if (end > image_size) {
      image_size = end;
      last = static_cast<int>(i);
    }
    if (!have_base) {
      // A segment whose offset rounds down to 0 maps the ELF header, and that fixes the load base.
      // With ehdr_vma 0x7f0000000000, p_vaddr 0x400000 and alignment 0x1000 the base is
      // 0x7effffc00000. An alignment of 0 or 1 rounds nothing, so the offset must then be exactly
      // 0.
      uint64_t mask = p.p_align > 1 ? 0 - p.p_align : ~uint64_t{0};
      if ((p.p_offset & mask) == 0) {
        base = ehdr_vma - (p.p_vaddr & mask);
        have_base = true;
      }
    }
  }
  if (image_size == 0 || last < 0) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }

  uint64_t shdr_end = 0;
  if (shoff != 0 && shnum != 0 && shentsize != 0) {
    // Both factors come from 16-bit header fields, so the product fits: 65535 * 65535 is
    // 4294836225.
    uint32_t product = shnum * shentsize;  // 32-bit product
    shdr_end = shoff + product;
    // A wrapped end becomes the largest value, which the image cannot cover, so the section
    // headers are dropped below.
    if (shdr_end < shoff) shdr_end = UINT64_MAX;
  }
  const Elf_Internal_Phdr& lp = ph[last];
  // Section headers may follow the last segment's file bytes. When p_memsz exceeds p_filesz, the
  // memory there is zero-filled data instead, so the image is not extended.
  if (lp.p_filesz == lp.p_memsz && shdr_end != 0) {
    uint64_t page = elf_backend_of_vector(vec)->min_page_size;
    uint64_t file_end = lp.p_offset + lp.p_filesz;
    // A SIZE that covers the headers becomes the image size. Otherwise the rest of the last page
    // may still hold file bytes: with file_end 0x1e40 and 0x1000-byte pages, headers that end at
    // 0x1f80 lie below 0x2000 and are taken in.
    if (size >= shdr_end)
      image_size = size;
    else if (page > 1 && shdr_end > file_end && file_end <= UINT64_MAX - page &&
             ((file_end + page - 1) & (0 - page)) >= shdr_end)
      image_size = shdr_end;
  }
  // Keep the image within what a memory buffer can describe.
  if (image_size > (uint64_t{1} << 40)) {
    kam_set_error(KAM_E_TOO_BIG);
    return nullptr;
  }
  uint64_t capacity = (image_size + 127) & ~uint64_t{127};
  // Zero-filled, so gaps between segments read as zeros. The capacity is rounded up to 128 bytes,
  // 1000 becoming 1024, while the stream is given the exact image_size.
  auto* image = static_cast<kam_byte*>(kam_heap_alloc_zeroed(capacity));
  if (!image) return nullptr;
  heap_bytes image_guard(image, &free);
  bool first = true;
  for (uint32_t i = 0; i < phnum; ++i) {
    const Elf_Internal_Phdr& p = ph[i];
    if (p.p_type != PT_LOAD) continue;
    // The first segment is widened back to file offset 0 to take in what precedes its data:
    // p_offset 0x40 at p_vaddr 0x400040 is read from 0x400000, plus the base.
    uint64_t start = first ? 0 : p.p_offset;
    kam_vma vaddr = first ? p.p_vaddr - p.p_offset : p.p_vaddr;
    // The last segment is read up to image_size, which brings in any section headers accepted
    // above.
    uint64_t end = static_cast<int>(i) == last ? image_size : p.p_offset + p.p_filesz;
    first = false;
    if (end > image_size) end = image_size;
    if (start >= end) continue;
    err = reader(base + vaddr, image + start, end - start);
    if (err != 0) {
      errno = err;
      kam_set_error(KAM_E_SYSCALL);
      return nullptr;
    }
  }
  if (image_size < shdr_end) {
    // The section headers were not covered: the new file has none.  The
    // section-name index goes with them, or recognition would refuse a
    // name table without a table.
    if constexpr (T::word == 8)
      vec->hdr_store64(0, ehdr_raw + T::e_shoff);
    else
      vec->hdr_store32(0, ehdr_raw + T::e_shoff);
    vec->hdr_store16(0, ehdr_raw + T::e_shnum);
    vec->hdr_store16(0, ehdr_raw + T::e_shstrndx);
  }
  // Copied after the segments, so that the header with its possibly cleared fields replaces the
  // one read from memory.
  memcpy(image, ehdr_raw, image_size < T::ehdr_size ? image_size : T::ehdr_size);

  kam* abfd = _kam_allocate_handle();
  if (!abfd) return nullptr;
  auto* buf = static_cast<kam_mem_buffer*>(kam_heap_alloc_zeroed(sizeof(kam_mem_buffer)));
  if (!buf || !kam_store_filename(abfd, "<in-memory>")) {
    // free accepts null, so this serves both failures; the image itself is still held by its
    // guard.
    free(buf);
    _kam_destroy_handle(abfd);
    return nullptr;
  }
  buf->size = image_size;
  // The stream takes over the image here, after the last step that can fail.
  buf->data = image_guard.release();
  abfd->target = vec;
  abfd->stream = buf;
  abfd->io_ops = &_kam_mem_io_ops;
  abfd->file_flags |= KAM_FILE_IN_MEMORY;
  abfd->origin = 0;
  abfd->direction = kam_dir_read;
  abfd->mtime = static_cast<int64_t>(time(nullptr));
  abfd->mtime_known = 1;
  if (loadbase) *loadbase = base;
  return abfd;
}

}  // namespace

kam* kam_elf64_object_from_memory(kam* templ, kam_vma ehdr_vma, kam_size_type size,
                                  kam_vma* loadbase, elf_memory_reader reader) {
  return object_from_memory<elf64_traits>(templ, ehdr_vma, size, loadbase, reader);
}
kam* kam_elf32_object_from_memory(kam* templ, kam_vma ehdr_vma, kam_size_type size,
                                  kam_vma* loadbase, elf_memory_reader reader) {
  return object_from_memory<elf32_traits>(templ, ehdr_vma, size, loadbase, reader);
}
