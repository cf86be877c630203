// The output harness: outputs are made through the PowerPC ELF vectors and
// written by the library's ELF writer.

#include "output_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/reloc.h"
#include "objfile/arch.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace elfout {
namespace {

// Writes ELF files through the library, either from a description or from an existing object, and
// turns llvm-readelf text into the same segment-map form so that the two can be compared. Writing
// from a description runs in a fixed order: open, put in the wanted vector, assign the format, add
// sections, symbols and segments, lay the file out, then store contents and close. Copying reads
// the input's symbols, makes the output sections, and only then hands over symbols, relocations
// and contents, which refer to those sections. Failures come back as an error text in the result.
const kam_format_vector* output_vector(unsigned bits, bool big) {
  return bits == 64 ? (big ? &powerpc_elf64_vec : &powerpc_elf64_le_vec)
                    : (big ? &powerpc_elf32_vec : &powerpc_elf32_le_vec);
}

// Howtos that keep the relocation number and do nothing else.
const reloc_howto_type* raw_howtos() {
  // The table is static because relocations keep pointers to its entries after the call. It is
  // filled on the first call, and entry i carries type i.
  static reloc_howto_type table[256];
  static bool made = false;
  if (!made) {
    for (unsigned i = 0; i < 256; i++)
      table[i] = kam_howto(i, 0, 0, 0, 0, complain_ignore, false, false, false, 0, 0, "RAW");
    made = true;
  }
  return table;
}

// Serves both the rel and the rela slot. The type is taken out of r_info according to the class of
// the file and used as an index, so type 38 gets entry 38 and keeps its number.
bool raw_howto_hook(kam* abfd, arelent* reloc, Elf_Internal_Rela* rela) {
  const bool wide = elf_backend_of(abfd)->class_info->elf_class == elfc::ELFCLASS64;
  const uint64_t type = wide ? elf64_r_type(rela->r_info) : elf32_r_type(rela->r_info);
  // The type field of ELF64 is 32 bits wide and can go past the table, while that of ELF32 has
  // only 8 bits. Returning false reports such a type as a failure instead of indexing out of
  // range.
  if (type >= 256) return false;
  reloc->howto = &raw_howtos()[type];
  return true;
}

// Holds a copied backend beside the vector that points to it, so that both live equally long.
struct raw_vector {
  elf_backend_data backend;
  kam_format_vector vector;
};

// Releases what copy_object holds, in the right order.
struct copy_state {
  kam* ibfd = nullptr;
  kam* obfd = nullptr;
  std::vector<asymbol*> symbols;
  // One array for each section with relocations. When the outer vector grows it moves the inner
  // ones, whose buffers stay where they are, so pointers already given to the output remain valid.
  std::vector<std::vector<arelent*>> relocs;
  // This body runs before the vectors are destroyed, so the symbol and relocation arrays still
  // exist while the handles close. The output goes first because it uses symbols and relocations
  // read from the input.
  ~copy_state() {
    if (obfd != nullptr) kam_close_after_done(obfd);
    if (ibfd != nullptr) kam_close_after_done(ibfd);
  }
};

// Reads the library's current error, so call it straight after the failing call, before another
// one can replace that error.
std::string failure(const char* what) {
  return std::string(what) + ": " + kam_error_text(kam_current_error());
}

}  // namespace

const kam_format_vector* raw_reloc_vector(const kam_format_vector* vec) {
  // A std::map leaves its nodes in place when others are added. The returned pointer and the
  // vector's pointer to its backend both depend on that, and a second call for the same vector
  // returns the same copy.
  static std::map<const kam_format_vector*, raw_vector> made;
  auto it = made.find(vec);
  if (it != made.end()) return &it->second.vector;
  raw_vector& r = made[vec];
  // Backend and vector are copied by value, so the hooks change only the copy and other users of
  // the source vector keep their howtos.
  r.backend = *elf_backend_of_vector(vec);
  r.backend.howto_from_rela = raw_howto_hook;
  r.backend.howto_from_rel = raw_howto_hook;
  r.vector = *vec;
  // Without this the copied vector would still lead to the source backend, and the hooks would
  // have no effect.
  r.vector.format_private_data = &r.backend;
  return &r.vector;
}

// A failing step records its error and returns, and copy_state closes whatever is open by then.
// The ok flag is set only after the closing write has succeeded.
copy_result copy_object(const std::string& in, const std::string& out, const kam_format_vector* vec) {
  copy_result res;
  copy_state st;
  st.ibfd = kam_open_for_reading(in.c_str(), nullptr);
  if (st.ibfd == nullptr) {
    res.error = failure("open input");
    return res;
  }
  kam* ibfd = st.ibfd;
  // The replacement has to be in place before recognition, which reads the input through the
  // vector's slots. Clearing target_defaulted marks the target as chosen, not assumed.
  if (vec != nullptr) {
    ibfd->target = vec;
    ibfd->target_defaulted = 0;
  }
  if (!kam_recognize_format(ibfd, kam_kind_object)) {
    res.error = failure("recognise input");
    return res;
  }
  st.obfd = kam_open_for_writing(out.c_str(), "elf64-powerpc");
  if (st.obfd == nullptr) {
    res.error = failure("open output");
    return res;
  }
  kam* obfd = st.obfd;
  // The name given at opening is only a way in; the output takes the input's vector, so class and
  // byte order follow the input.
  obfd->target = ibfd->target;
  const kam_format_vector* t = obfd->target;
  if (!kam_assign_format(obfd, kam_kind_object)) {
    res.error = failure("output format");
    return res;
  }
  if (!t->choose_arch_mach(obfd, ibfd->cpu->arch, ibfd->cpu->mach)) {
    res.error = failure("architecture");
    return res;
  }
  // Only these flags are carried over; other input flags are dropped, while flags the output
  // already has are kept.
  obfd->file_flags |= ibfd->file_flags & (KAM_FILE_HAS_RELOC | KAM_FILE_EXEC | KAM_FILE_HAS_SYMS |
                                          KAM_FILE_DYNAMIC | KAM_FILE_D_PAGED);
  kam_set_start_address(obfd, ibfd->start_address);

  // Symbols first: group sections name their signature symbol.
  const long bytes = ibfd->target->symtab_space_needed(ibfd);
  if (bytes < 0) {
    res.error = failure("symbol table size");
    return res;
  }
  // The size is given in bytes. The extra element leaves a null pointer at the end and keeps
  // data() usable for an empty table.
  st.symbols.assign(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1, nullptr);
  const long count = ibfd->target->read_symbols(ibfd, st.symbols.data());
  if (count < 0) {
    res.error = failure("symbols");
    return res;
  }

  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    asection* os = kam_create_section_with_flags(obfd, is->name, is->flags);
    if (os == nullptr) {
      res.error = failure(is->name);
      return res;
    }
    kam_assign_section_size(os, is->size);
    os->vma = is->vma;
    kam_set_section_lma(os, kam_section_lma(is));
    os->alignment_power = is->alignment_power;
    os->entsize = is->entsize;
    // The later loops find the output section through this link, so every section must be mapped
    // before relocations and contents are copied.
    is->output_section = os;
    is->output_offset = 0;
    elf_section_record* id = elf_section_of(is);
    // ELF symbol 0 is the reserved null entry and is not in the array, so sh_info 1 means
    // symbols[0]. The upper bound keeps a bad index from reading past the table. The group_name
    // field carries the symbol pointer itself, cast, and not a string.
    if (id->this_hdr.sh_type == SHT_GROUP && id->this_hdr.sh_info != 0 &&
        id->this_hdr.sh_info <= static_cast<unsigned long>(count))
      elf_section_group_for(is)->group_name =
          reinterpret_cast<const char*>(st.symbols[id->this_hdr.sh_info - 1]);
    if (!t->clone_private_section_data(ibfd, is, obfd, os)) {
      res.error = failure("section data");
      return res;
    }
  }
  if (!t->clone_private_header_data(ibfd, obfd)) {
    res.error = failure("headers");
    return res;
  }
  // Source and destination are the same symbol because the output uses the input's symbols
  // directly and makes no copies.
  for (long i = 0; i < count; i++)
    if (!t->clone_private_symbol_data(ibfd, st.symbols[i], obfd, st.symbols[i])) {
      res.error = failure("symbol data");
      return res;
    }
  kam_give_symbol_table(obfd, st.symbols.data(), static_cast<unsigned>(count));

  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    asection* os = is->output_section;
    // Sections without relocations are still given an explicit empty list.
    if (!(is->flags & KAM_SEC_RELOC) || is->reloc_count == 0) {
      t->assign_section_relocs(obfd, os, nullptr, 0);
      continue;
    }
    const long rbytes = ibfd->target->reloc_space_needed(ibfd, is);
    if (rbytes < 0) {
      res.error = failure("relocation size");
      return res;
    }
    st.relocs.emplace_back(static_cast<size_t>(rbytes) / sizeof(arelent*) + 1, nullptr);
    std::vector<arelent*>& rel = st.relocs.back();
    // The symbol array is passed along so that relocations refer to the same symbols the output
    // was given above.
    const long n = ibfd->target->read_relocs(ibfd, is, rel.data(), st.symbols.data());
    if (n < 0) {
      res.error = failure("relocations");
      return res;
    }
    t->assign_section_relocs(obfd, os, n != 0 ? rel.data() : nullptr, static_cast<unsigned>(n));
  }

  for (asection* is = ibfd->sections; is != nullptr; is = is->next) {
    // Sections without file contents, such as .bss, have nothing to copy, and group sections are
    // left out of this loop too.
    if (!(is->flags & KAM_SEC_HAS_CONTENTS) || (is->flags & KAM_SEC_GROUP) || is->size == 0) continue;
    kam_byte* buf = nullptr;
    if (!kam_malloc_and_get_section(ibfd, is, &buf)) {
      res.error = failure("read contents");
      return res;
    }
    const bool ok = kam_put_section_data(obfd, is->output_section, buf, 0, is->size);
    // The buffer is released before the result is tested, so the failing path does not leak it.
    free(buf);
    if (!ok) {
      res.error = failure("write contents");
      return res;
    }
  }
  if (!t->clone_private_file_data(ibfd, obfd)) {
    res.error = failure("file data");
    return res;
  }
  // The handle is taken out of copy_state first, since the closing call below ends its life even
  // on failure and the destructor must not close it again.
  kam* done = st.obfd;
  st.obfd = nullptr;
  if (!kam_finish_and_close(done)) {
    res.error = failure("write");
    return res;
  }
  res.ok = true;
  return res;
}

// The shift picks one byte per step: 0x11223344 becomes 11 22 33 44 with shifts 24, 16, 8, 0, and
// 44 33 22 11 with shifts 0, 8, 16, 24.
std::vector<uint8_t> code_bytes(const std::vector<uint32_t>& words, bool big_endian) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++)
      out.push_back(static_cast<uint8_t>(w >> (big_endian ? 24 - 8 * i : 8 * i)));
  return out;
}

output_result write_output(const std::string& path, const output_spec& spec) {
  output_result res;
  const kam_format_vector* vec = output_vector(spec.bits, spec.big_endian);
  // The little-endian twins are not in the target list: open with the
  // big-endian name and take the twin.
  kam* abfd = kam_open_for_writing(path.c_str(), spec.bits == 64 ? "elf64-powerpc" : "elf32-powerpc");
  if (abfd == nullptr) {
    res.error = std::string("open failed: ") + kam_error_text(kam_current_error());
    return res;
  }
  // The vector must be replaced before the format is assigned, because the format's private data
  // is set up through it.
  abfd->target = vec;
  if (!kam_assign_format(abfd, kam_kind_object)) {
    res.error = std::string("format: ") + kam_error_text(kam_current_error());
    kam_close_after_done(abfd);
    return res;
  }
  elf_object_record* rec = elf_object_of(abfd);
  kam_set_cpu_desc(abfd, kam_find_cpu_by_name(spec.bits == 64 ? "powerpc:common64" : "powerpc:common"));
  if (spec.executable) abfd->file_flags |= KAM_FILE_EXEC | KAM_FILE_D_PAGED;
  if (spec.link_kind == kam_output_pie || spec.link_kind == kam_output_shared)
    abfd->file_flags |= KAM_FILE_DYNAMIC | KAM_FILE_D_PAGED;
  abfd->file_flags |= spec.extra_file_flags;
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
    // An lma of all ones stands for "not given", so zero remains usable as a real load address.
    kam_set_section_lma(sec, s.lma == ~uint64_t{0} ? s.vma : s.lma);
    // A size with no contents describes a section such as .bss. When both are given, size decides
    // the layout and only the contents' own bytes are stored.
    sec->size = s.size != 0 ? s.size : s.contents.size();
    sec->alignment_power = s.align_power;
    if (s.sh_type != 0) elf_section_of(sec)->this_hdr.sh_type = s.sh_type;
  }
  std::vector<asymbol*> syms;
  for (const symbol_spec& y : spec.symbols) {
    asymbol* sym = abfd->target->new_symbol(abfd);
    // The name is copied, with its terminator, into memory allocated from the handle, so the
    // symbol does not depend on the strings in the spec.
    char* name = static_cast<char*>(kam_obj_alloc(abfd, y.name.size() + 1));
    memcpy(name, y.name.c_str(), y.name.size() + 1);
    sym->name = name;
    sym->value = y.value;
    sym->flags = y.flags;
    // Named sections are looked up in the handle, which is why the sections are created before the
    // symbols.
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
  // The tail pointer appends entries in the order given. With no supplied entries the map is left
  // untouched.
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
  // Link settings are passed only when one was asked for; otherwise the layout gets a null info. A
  // link_kind of -1 means unset, and relro or separate_code alone imply an executable.
  if (spec.relro_end != 0 || spec.separate_code || spec.link_kind >= 0) {
    link.output_kind = spec.link_kind >= 0 ? static_cast<unsigned>(spec.link_kind) : unsigned{kam_output_exec};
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
  // The map is built from the link settings before the layout, and only for executable or dynamic
  // files. On failure the layout is not attempted.
  if (info != nullptr && (abfd->file_flags & (KAM_FILE_EXEC | KAM_FILE_DYNAMIC)))
    ok = _kam_elf_build_segment_map(abfd, info, nullptr);
  ok = ok && _kam_elf_lay_out_file(abfd, info);
  if (ok) {
    res.e_type = rec->ehdr.e_type;
    // As a link's final link does: the sections placed only when the file
    // is written (those compressed then) hold their contents in a buffer
    // of their header.
    for (uint32_t i = 1; i < rec->num_elf_sections; i++) {
      Elf_Internal_Shdr* h = rec->section_headers[i];
      if (h != nullptr && h->kam_section != nullptr && h->sh_offset == ELF_OFFSET_DEFERRED &&
          h->sh_type != SHT_NOBITS && h->contents == nullptr)
        h->contents = static_cast<kam_byte*>(calloc(1, h->sh_size ? h->sh_size : 1));
    }
    rec->ehdr.e_flags = spec.e_flags;
    Elf_Internal_Phdr* ph = rec->program_headers;
    // Map entries and program headers are walked together, so the n-th entry is described by the
    // n-th header.
    for (elf_segment_entry* m = lay->segment_map; m != nullptr; m = m->next, ph++) {
      std::string line;
      char buf[24];
      line = _kam_elf_segment_type_name(m->p_type, buf);
      // RELRO is listed by address range and not from the entry's own sections. With p_vaddr
      // 0x20000 and p_memsz 0x1000, a section at 0x20800 of size 0x800 ends exactly at the limit
      // and is listed, while size 0x801 is not.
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
    // Contents are stored after the layout has placed the sections, and the loop stops at the
    // first failure.
    for (size_t i = 0; ok && i < spec.sections.size(); i++) {
      const section_spec& s = spec.sections[i];
      if (s.contents.empty()) continue;
      asection* sec = kam_find_section(abfd, s.name.c_str());
      ok = kam_put_section_data(abfd, sec, s.contents.data(), 0, s.contents.size());
    }
  }
  // The error text is taken before the handle is closed, so closing cannot replace it.
  if (!ok) res.error = std::string("layout or contents: ") + kam_error_text(kam_current_error());
  // Only a good layout is finished and written; after a failure the handle is just closed. Success
  // needs both the steps above and the close.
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
      // A blank line ends the header table.
      if (first.empty()) {
        in_headers = false;
        continue;
      }
      if (first[0] == '[') continue;  // "[Requesting program interpreter: ...]"
      std::string t = first;
      // The prefix is dropped to match the library's names, so GNU_STACK becomes STACK.
      if (t.rfind("GNU_", 0) == 0) t = t.substr(4);
      // This comes after the prefix is stripped, so GNU_PROPERTY arrives here as PROPERTY. Its
      // type 0x6474e553 is PT_LOOS, 0x60000000, plus 0x474e553.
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
      // The "None" row lists sections that lie in no segment, and nothing after it is needed.
      if (num == "None") break;
      // A row without a matching header shows up as "?" in the result, so a mismatch fails the
      // comparison visibly.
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
