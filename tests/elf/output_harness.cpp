// The output harness.  Until the ELF header writers and symbol swappers of
// the ELF layer are in place, the harness's vectors carry small writers of
// their own (harness_*), built from the vector's byte-order accessors.

#include "output_harness.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/arch.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace elfout {
namespace {

template <unsigned Bits>
struct harness_writers {
  static constexpr bool wide = Bits == 64;

  static void put_addr(kam* abfd, uint64_t v, unsigned char*& p) {
    if (wide) {
      abfd->target->hdr_store64(v, p);
      p += 8;
    } else {
      abfd->target->hdr_store32(v, p);
      p += 4;
    }
  }
  static void put32(kam* abfd, uint64_t v, unsigned char*& p) {
    abfd->target->hdr_store32(v, p);
    p += 4;
  }
  static void put16(kam* abfd, uint64_t v, unsigned char*& p) {
    abfd->target->hdr_store16(v, p);
    p += 2;
  }

  static int put_program_headers(kam* abfd, Elf_Internal_Phdr* ph, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
      unsigned char buf[56] = {};
      unsigned char* p = buf;
      const Elf_Internal_Phdr& h = ph[i];
      put32(abfd, h.p_type, p);
      if (wide) put32(abfd, h.p_flags, p);
      put_addr(abfd, h.p_offset, p);
      put_addr(abfd, h.p_vaddr, p);
      put_addr(abfd, h.p_paddr, p);
      put_addr(abfd, h.p_filesz, p);
      put_addr(abfd, h.p_memsz, p);
      if (!wide) put32(abfd, h.p_flags, p);
      put_addr(abfd, h.p_align, p);
      const uint64_t n = static_cast<uint64_t>(p - buf);
      if (kam_write_bytes(buf, n, abfd) != n) return -1;
    }
    return 0;
  }

  static bool put_file_headers(kam* abfd) {
    elf_object_record* rec = elf_object_of(abfd);
    const Elf_Internal_Ehdr& e = rec->ehdr;
    unsigned char buf[64] = {};
    unsigned char* p = buf;
    memcpy(p, e.e_ident, 16);
    p += 16;
    put16(abfd, e.e_type, p);
    put16(abfd, e.e_machine, p);
    put32(abfd, e.e_version, p);
    put_addr(abfd, e.e_entry, p);
    put_addr(abfd, e.e_phoff, p);
    put_addr(abfd, e.e_shoff, p);
    put32(abfd, e.e_flags, p);
    put16(abfd, e.e_ehsize, p);
    put16(abfd, e.e_phentsize, p);
    put16(abfd, e.e_phnum, p);
    put16(abfd, e.e_shentsize, p);
    put16(abfd, e.e_shnum >= 0xff00 ? 0 : e.e_shnum, p);
    put16(abfd, e.e_shstrndx >= 0xff00 ? 0xffff : e.e_shstrndx, p);
    const uint64_t n = static_cast<uint64_t>(p - buf);
    if (kam_set_position(abfd, 0, SEEK_SET) != 0 || kam_write_bytes(buf, n, abfd) != n) return false;
    if (rec->num_elf_sections == 0) return true;
    std::vector<unsigned char> table;
    for (uint32_t i = 0; i < rec->num_elf_sections; i++) {
      const Elf_Internal_Shdr& h = *rec->section_headers[i];
      unsigned char sb[64] = {};
      unsigned char* q = sb;
      put32(abfd, h.sh_name, q);
      put32(abfd, h.sh_type, q);
      put_addr(abfd, h.sh_flags, q);
      put_addr(abfd, h.sh_addr, q);
      put_addr(abfd, h.sh_offset, q);
      put_addr(abfd, h.sh_size, q);
      put32(abfd, h.sh_link, q);
      put32(abfd, h.sh_info, q);
      put_addr(abfd, h.sh_addralign, q);
      put_addr(abfd, h.sh_entsize, q);
      table.insert(table.end(), sb, q);
    }
    return kam_set_position(abfd, static_cast<file_ptr>(e.e_shoff), SEEK_SET) == 0 &&
           kam_write_bytes(table.data(), table.size(), abfd) == table.size();
  }

  static void sym_out(kam* abfd, const Elf_Internal_Sym* s, void* ext, void* ext_shndx) {
    auto* p = static_cast<unsigned char*>(ext);
    uint32_t shndx = s->st_shndx;
    if (shndx >= 0xffffff00u) shndx -= 0xffff0000u;  // reserved range back to the file's
    else if (shndx >= 0xff00) {
      if (ext_shndx != nullptr) abfd->target->hdr_store32(shndx, ext_shndx);
      shndx = 0xffff;
    }
    put32(abfd, s->st_name, p);
    if (wide) {
      *p++ = s->st_info;
      *p++ = s->st_other;
      put16(abfd, shndx, p);
      put_addr(abfd, s->st_value, p);
      put_addr(abfd, s->st_size, p);
    } else {
      put_addr(abfd, s->st_value, p);
      put_addr(abfd, s->st_size, p);
      *p++ = s->st_info;
      *p++ = s->st_other;
      put16(abfd, shndx, p);
    }
  }
};

template <unsigned Bits>
constexpr elf_class_info harness_class() {
  elf_class_info c{};
  const bool w = Bits == 64;
  c.ehdr_size = w ? 64 : 52;
  c.phdr_size = w ? 56 : 32;
  c.shdr_size = w ? 64 : 40;
  c.rel_size = w ? 16 : 8;
  c.rela_size = w ? 24 : 12;
  c.sym_size = w ? 24 : 16;
  c.dyn_size = w ? 16 : 8;
  c.note_header_size = 13;
  c.hash_entry_size = 4;
  c.relocs_per_entry = 1;
  c.address_bits = static_cast<uint8_t>(Bits);
  c.log2_file_align = w ? 3 : 2;
  c.elf_class = w ? 2 : 1;
  c.elf_version = 1;
  c.put_program_headers = harness_writers<Bits>::put_program_headers;
  c.put_file_headers = harness_writers<Bits>::put_file_headers;
  c.sym_out = harness_writers<Bits>::sym_out;
  return c;
}

const elf_class_info harness_class64 = harness_class<64>();
const elf_class_info harness_class32 = harness_class<32>();

elf_backend_data harness_backend(unsigned bits) {
  elf_backend_data b = elf_backend_defaults(bits == 64 ? &harness_class64 : &harness_class32);
  b.machine = bits == 64 ? EM_PPC64 : EM_PPC;
  b.max_page_size = 0x10000;
  b.min_page_size = 0x1000;
  b.common_page_size = 0x1000;
  return b;
}
const elf_backend_data harness_backend64 = harness_backend(64);
const elf_backend_data harness_backend32 = harness_backend(32);

asymbol* harness_new_symbol(kam* abfd) {
  auto* s = static_cast<elf_symbol_record*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_symbol_record)));
  if (s == nullptr) return nullptr;
  s->symbol.owner = abfd;
  return &s->symbol;
}

bool harness_section_created(kam* abfd, asection* sec) {
  auto* r = static_cast<elf_section_record*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_section_record)));
  if (r == nullptr) return false;
  r->use_rela = 1;
  sec->format_data = r;
  return _kam_generic_on_section_created(abfd, sec);
}

bool harness_release(kam* abfd) {
  _kam_elf_release_output(abfd);
  return true;
}

const kam_format_vector* harness_vector(unsigned bits, bool big) {
  static std::map<int, kam_format_vector> made;
  const int key = static_cast<int>(bits) * 2 + (big ? 1 : 0);
  auto it = made.find(key);
  if (it != made.end()) return &it->second;
  const kam_format_vector* base =
      bits == 64 ? (big ? &powerpc_elf64_vec : &powerpc_elf64_le_vec)
                 : (big ? &powerpc_elf32_vec : &powerpc_elf32_le_vec);
  kam_format_vector v = *base;
  v.format_private_data = bits == 64 ? &harness_backend64 : &harness_backend32;
  v.new_symbol = harness_new_symbol;
  v.on_section_created = harness_section_created;
  v.emit_format[kam_kind_object] = _kam_elf_write_object;
  v.release_file = harness_release;
  v.drop_caches = nullptr;
  return &made.emplace(key, v).first->second;
}

}  // namespace

std::vector<uint8_t> code_bytes(const std::vector<uint32_t>& words, bool big_endian) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++)
      out.push_back(static_cast<uint8_t>(w >> (big_endian ? 24 - 8 * i : 8 * i)));
  return out;
}

output_result write_output(const std::string& path, const output_spec& spec) {
  output_result res;
  const kam_format_vector* vec = harness_vector(spec.bits, spec.big_endian);
  kam* abfd = kam_open_for_writing(path.c_str(), spec.bits == 64 ? "elf64-powerpc" : "elf32-powerpc");
  if (abfd == nullptr) {
    res.error = std::string("open failed: ") + kam_error_text(kam_current_error());
    return res;
  }
  abfd->target = vec;
  abfd->kind = kam_kind_object;
  auto* rec = static_cast<elf_object_record*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_object_record)));
  abfd->private_data = rec;
  rec->object_id = ELF_TARGET_GENERIC;
  kam_set_cpu_desc(abfd, kam_find_cpu_by_name(spec.bits == 64 ? "powerpc:common64" : "powerpc:common"));
  if (spec.executable) abfd->file_flags |= KAM_FILE_EXEC | KAM_FILE_D_PAGED;
  elf_output_layout* lay = elf_output_layout_of(abfd);
  lay->stack_flags = spec.stack_flags;

  for (const section_spec& s : spec.sections) {
    asection* sec = kam_new_named_section_with_flags(abfd, s.name.c_str(), s.flags);
    if (sec == nullptr) {
      res.error = "section " + s.name;
      kam_close_after_done(abfd);
      return res;
    }
    sec->vma = s.vma;
    sec->lma = s.lma == ~uint64_t{0} ? s.vma : s.lma;
    sec->size = s.size != 0 ? s.size : s.contents.size();
    sec->alignment_power = s.align_power;
    if (s.sh_type != 0) elf_section_of(sec)->this_hdr.sh_type = s.sh_type;
  }
  std::vector<asymbol*> syms;
  for (const symbol_spec& y : spec.symbols) {
    asymbol* sym = abfd->target->new_symbol(abfd);
    char* name = static_cast<char*>(kam_obj_alloc(abfd, y.name.size() + 1));
    memcpy(name, y.name.c_str(), y.name.size() + 1);
    sym->name = name;
    sym->value = y.value;
    sym->flags = y.flags;
    if (y.section.empty()) sym->section = kam_abs_section();
    else if (y.section == "*UND*") sym->section = kam_und_section();
    else sym->section = kam_find_section(abfd, y.section.c_str());
    syms.push_back(sym);
  }
  asymbol** table = nullptr;
  if (!syms.empty()) {
    table = static_cast<asymbol**>(kam_obj_alloc(abfd, syms.size() * sizeof(asymbol*)));
    memcpy(table, syms.data(), syms.size() * sizeof(asymbol*));
    kam_give_symbol_table(abfd, table, static_cast<unsigned>(syms.size()));
    abfd->file_flags |= KAM_FILE_HAS_SYMS;
  }
  kam_set_start_address(abfd, spec.entry);
  elf_segment_entry** tail = &lay->segment_map;
  for (const segment_spec& g : spec.supplied_map) {
    auto* m = static_cast<elf_segment_entry*>(
        kam_obj_alloc_zeroed(abfd, elf_segment_entry_bytes(g.sections.size())));
    m->p_type = g.p_type;
    for (const std::string& n : g.sections) m->sections[m->section_count++] = kam_find_section(abfd, n.c_str());
    *tail = m;
    tail = &m->next;
  }

  kam_link_info link{};
  kam_link_info* info = nullptr;
  if (spec.relro_end != 0 || spec.separate_code) {
    link.output_kind = kam_output_exec;
    link.max_page_size = 0x10000;
    link.common_page_size = 0x1000;
    link.relro = spec.relro_end != 0;
    link.relro_start = spec.relro_start;
    link.relro_end = spec.relro_end;
    link.separate_code = spec.separate_code;
    link.no_warn_rwx_segments = 1;
    link.output = abfd;
    info = &link;
  }
  bool ok = true;
  if (info != nullptr) ok = _kam_elf_build_segment_map(abfd, info, nullptr);
  ok = ok && _kam_elf_lay_out_file(abfd, info);
  if (ok) {
    rec->ehdr.e_flags = spec.e_flags;
    Elf_Internal_Phdr* ph = rec->program_headers;
    for (elf_segment_entry* m = lay->segment_map; m != nullptr; m = m->next, ph++) {
      std::string line;
      char buf[24];
      line = _kam_elf_segment_type_name(m->p_type, buf);
      if (m->p_type == PT_GNU_RELRO) {
        for (asection* s = abfd->sections; s != nullptr; s = s->next)
          if ((s->flags & KAM_SEC_ALLOC) && s->size != 0 && s->vma >= ph->p_vaddr &&
              s->vma + s->size <= ph->p_vaddr + ph->p_memsz)
            line += " " + std::string(s->name);
      } else {
        // As llvm-readelf lists them: a thread-local section without
        // contents only in the TLS segment.
        for (uint32_t i = 0; i < m->section_count; i++) {
          const asection* s = m->sections[i];
          if (m->p_type != PT_TLS && (s->flags & KAM_SEC_THREAD_LOCAL) && !(s->flags & KAM_SEC_LOAD))
            continue;
          line += " " + std::string(s->name);
        }
      }
      res.segment_map += line + "\n";
    }
    for (size_t i = 0; ok && i < spec.sections.size(); i++) {
      const section_spec& s = spec.sections[i];
      if (s.contents.empty()) continue;
      asection* sec = kam_find_section(abfd, s.name.c_str());
      ok = kam_set_position(abfd, sec->filepos, SEEK_SET) == 0 &&
           kam_write_bytes(s.contents.data(), s.contents.size(), abfd) == s.contents.size();
    }
  }
  if (!ok) res.error = std::string("layout or contents: ") + kam_error_text(kam_current_error());
  const bool closed = ok ? kam_finish_and_close(abfd) : kam_close_after_done(abfd);
  res.ok = ok && closed;
  if (ok && !closed) res.error = std::string("write: ") + kam_error_text(kam_current_error());
  return res;
}

std::string readelf_segment_map(const std::string& text) {
  // Program-header types in order, then the mapping lines.
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> types;
  bool in_headers = false, in_map = false;
  std::string out;
  size_t seg = 0;
  while (std::getline(in, line)) {
    if (line.find("Program Headers:") != std::string::npos) {
      in_headers = true;
      continue;
    }
    if (in_headers) {
      std::istringstream ls(line);
      std::string first;
      ls >> first;
      if (first == "Type") continue;
      if (first.empty()) {
        in_headers = false;
        continue;
      }
      if (first[0] == '[') continue;  // "[Requesting program interpreter: ...]"
      std::string t = first;
      if (t.rfind("GNU_", 0) == 0) t = t.substr(4);
      if (t == "PROPERTY") t = "LOOS+474e553";
      types.push_back(t);
      continue;
    }
    if (line.find("Section to Segment mapping:") != std::string::npos) {
      in_map = true;
      continue;
    }
    if (in_map) {
      std::istringstream ls(line);
      std::string num;
      ls >> num;
      if (num == "Segment" || num.empty()) continue;
      if (num == "None") break;
      std::string r = seg < types.size() ? types[seg] : "?";
      seg++;
      std::string name;
      while (ls >> name) r += " " + name;
      out += r + "\n";
    }
  }
  return out;
}

}  // namespace elfout
