/*
 * Builds ELF fixtures for either class and byte order and reads section tables back with its own
 * byte code. A fake_target joins a vector, a backend and class data; open_handle puts it on a
 * handle, which keeps pointing at it, so the target must outlive the handle until close_handle.
 * Apart from handles, write_relocatable lays out a file in a byte vector through store, and
 * read_sections decodes such bytes through load. format_map expands link map text from an argument
 * list.
 */
#include "elf12_harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/io.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace elf12test {

namespace {

// The record is made only when format_data is still null, so one attached earlier survives. It
// must exist before the generic hook runs, and a failed allocation stops the section's creation.
bool make_section_record(kam* abfd, asection* sec) {
  if (!sec->format_data) {
    sec->format_data = kam_obj_alloc_zeroed(abfd, sizeof(elf_section_record));
    if (!sec->format_data) return false;
  }
  return _kam_generic_on_section_created(abfd, sec);
}

// Bytes 12 34 give 0x1234 when Big, since each step shifts the earlier bytes up, and 0x3412
// otherwise.
template <bool Big>
uint64_t ld(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = Big ? (v << 8) | p[i] : v | (uint64_t{p[i]} << (8 * i));
  return v;
}

uint64_t load(const std::vector<uint8_t>& f, uint64_t off, int n, bool big) {
  // A field that would end past the file reads as 0 rather than failing.
  if (off + n > f.size()) return 0;
  return big ? ld<true>(&f[off], n) : ld<false>(&f[off], n);
}

void store(std::vector<uint8_t>& f, uint64_t off, uint64_t v, int n, bool big) {
  // Writing past the end grows the file, with zeros in any gap. For 0x1234 in two big-endian bytes
  // the shifts are 8 then 0, giving 12 34.
  if (f.size() < off + n) f.resize(off + n);
  for (int i = 0; i < n; ++i) {
    const int shift = big ? 8 * (n - 1 - i) : 8 * i;
    f[off + i] = static_cast<uint8_t>(v >> shift);
  }
}

// Fields are one word apart: offset, info, then the addend if there is one. A 32-bit addend passes
// through int32_t to keep its sign, so 0xfffffffc becomes -4; without an addend field the result
// is 0.
void rel_in(kam* abfd, const void* ext, Elf_Internal_Rela* dst, bool rela) {
  const bool is64 = elf_backend_of(abfd)->class_info->elf_class == 2;
  const auto* p = static_cast<const uint8_t*>(ext);
  const auto l = is64 ? abfd->target->hdr_load64 : abfd->target->hdr_load32;
  const int w = is64 ? 8 : 4;
  dst->r_offset = l(p);
  dst->r_info = l(p + w);
  dst->r_addend = rela ? (is64 ? static_cast<int64_t>(l(p + 2 * w))
                               : static_cast<int32_t>(l(p + 2 * w)))
                       : 0;
}
void rel_out(kam* abfd, const Elf_Internal_Rela* src, void* ext, bool rela) {
  const bool is64 = elf_backend_of(abfd)->class_info->elf_class == 2;
  auto* p = static_cast<uint8_t*>(ext);
  const auto s = is64 ? abfd->target->hdr_store64 : abfd->target->hdr_store32;
  const int w = is64 ? 8 : 4;
  s(src->r_offset, p);
  s(src->r_info, p + w);
  // The form without addends has no third word, so r_addend is dropped and nothing past r_info is
  // touched.
  if (rela) s(static_cast<uint64_t>(src->r_addend), p + 2 * w);
}

}  // namespace

// vec ends up pointing at the bed member of this same object, which is why copying is deleted: a
// copy's vector would still refer to the first object's backend. The entry sizes set here must
// match the words that rel_in and rel_out step over, 8 or 12 bytes for 32-bit and 16 or 24 for
// 64-bit.
fake_target::fake_target(bool is64_, bool big_, int machine) : is64(is64_), big(big_) {
  kam_vector_header header{};
  header.name = is64 ? (big ? "test-elf64-big" : "test-elf64-little")
                     : (big ? "test-elf32-big" : "test-elf32-little");
  header.flavour = kam_flavour_elf;
  header.endian = big ? KAM_ENDIAN_BIG : KAM_ENDIAN_LITTLE;
  header.allowed_file_flags = 0xffffffff;
  header.allowed_section_flags = 0xffffffff;
  vec = kam_vector_defaults(header);
  vec.on_section_created = make_section_record;
  vec.read_section_bytes = _kam_generic_get_section_contents;
  vec.new_symbol = [](kam* abfd) -> asymbol* {
    auto* rec = static_cast<elf_symbol_record*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_symbol_record)));
    if (!rec) return nullptr;
    rec->symbol.owner = abfd;
    // Callers get the generic symbol embedded in the larger ELF record, whose memory belongs to
    // the handle.
    return &rec->symbol;
  };
  ci = {};
  ci.rel_size = is64 ? 16 : 8;
  ci.rela_size = is64 ? 24 : 12;
  ci.sym_size = is64 ? 24 : 16;
  ci.relocs_per_entry = 1;
  ci.address_bits = is64 ? 64 : 32;
  ci.elf_class = is64 ? 2 : 1;
  ci.rel_in = [](kam* a, const void* e, Elf_Internal_Rela* d) { rel_in(a, e, d, false); };
  ci.rela_in = [](kam* a, const void* e, Elf_Internal_Rela* d) { rel_in(a, e, d, true); };
  ci.rel_out = [](kam* a, const Elf_Internal_Rela* s, void* e) { rel_out(a, s, e, false); };
  ci.rela_out = [](kam* a, const Elf_Internal_Rela* s, void* e) { rel_out(a, s, e, true); };
  bed = elf_backend_defaults(&ci);
  bed.machine = machine;
  vec.format_private_data = &bed;
}

kam* open_handle(const fake_target& target, const std::string& path, const char* name) {
  kam* abfd;
  if (path.empty()) {
    abfd = _kam_allocate_handle();
    if (!abfd) return nullptr;
    kam_store_filename(abfd, name);
  } else {
    // The named target only serves to open the file; it is replaced by the fake vector below
    // whatever the class. Format recognition is not run, so the kind, the object record and the
    // machine are filled in by hand.
    abfd = kam_open_for_reading(path.c_str(), "elf64-powerpc");
    if (!abfd) return nullptr;
  }
  abfd->target = &target.vec;
  abfd->kind = kam_kind_object;
  abfd->private_data = kam_obj_alloc_zeroed(abfd, sizeof(elf_object_record));
  elf_object_of(abfd)->ehdr.e_machine = static_cast<uint16_t>(target.bed.machine);
  return abfd;
}

void close_handle(kam* abfd) {
  if (!abfd) return;
  // Handles made in memory have no io_ops, so they are destroyed directly instead of going through
  // the closing path for files.
  if (abfd->io_ops)
    kam_close_after_done(abfd);
  else
    _kam_destroy_handle(abfd);
}

std::vector<section_view> read_sections(const std::vector<uint8_t>& f) {
  std::vector<section_view> out;
  // 52 bytes is the size of a 32-bit ELF header; shorter input or a wrong magic gives an empty
  // list.
  if (f.size() < 52 || memcmp(f.data(), "\177ELF", 4) != 0) return out;
  const bool is64 = f[4] == 2, big = f[5] == 2;
  const int w = is64 ? 8 : 4;
  const uint64_t shoff = load(f, is64 ? 0x28 : 0x20, w, big);
  const uint64_t shentsize = load(f, is64 ? 0x3a : 0x2e, 2, big);
  const uint64_t shnum = load(f, is64 ? 0x3c : 0x30, 2, big);
  const uint64_t shstrndx = load(f, is64 ? 0x3e : 0x32, 2, big);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + i * shentsize;
    section_view s;
    const uint32_t name = static_cast<uint32_t>(load(f, h, 4, big));
    s.type = static_cast<uint32_t>(load(f, h + 4, 4, big));
    s.flags = load(f, h + 8, w, big);
    // The address word between flags and offset is skipped, so offset sits at byte 24 of a 64-bit
    // header and at 16 of a 32-bit one.
    s.offset = load(f, h + 8 + 2 * w, w, big);
    s.size = load(f, h + 8 + 3 * w, w, big);
    s.link = static_cast<uint32_t>(load(f, h + 8 + 4 * w, 4, big));
    s.info = static_cast<uint32_t>(load(f, h + 12 + 4 * w, 4, big));
    s.entsize = load(f, h + 16 + 5 * w, w, big);
    s.name = std::to_string(name);  // resolved below
    out.push_back(s);
  }
  // Names wait until every header is read, because the string table's own position comes from one
  // of them. Until then each name holds its table offset in decimal, and it stays so if shstrndx
  // is out of range.
  if (shstrndx < out.size()) {
    const uint64_t base = out[shstrndx].offset;
    for (auto& s : out) {
      const uint64_t at = base + std::stoull(s.name);
      s.name = at < f.size() ? std::string(reinterpret_cast<const char*>(&f[at])) : "";
    }
  }
  return out;
}

// The first match wins. The pointer refers into v, so it lasts only while v is alive and
// unchanged.
const section_view* find_section(const std::vector<section_view>& v, const std::string& name) {
  for (const auto& s : v)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<uint8_t> write_relocatable(bool is64, bool big, uint16_t machine,
                                       const std::vector<out_section>& sections) {
  const int w = is64 ? 8 : 4;
  const uint64_t ehsize = is64 ? 64 : 52, shentsize = is64 ? 64 : 40;
  std::vector<uint8_t> f(ehsize, 0);
  // The leading NUL makes offset 0 the empty name, so the first section's name starts at 1.
  std::string shstr(1, '\0');
  std::vector<uint32_t> names;
  std::vector<uint64_t> offsets;
  for (const auto& s : sections) {
    names.push_back(static_cast<uint32_t>(shstr.size()));
    shstr += s.name + '\0';
  }
  const uint32_t shstr_name = static_cast<uint32_t>(shstr.size());
  shstr += ".shstrtab";
  shstr += '\0';
  for (const auto& s : sections) {
    const uint64_t a = s.align ? s.align : 1;
    // Rounds the end of the file up to the alignment: 52 bytes with alignment 8 become 56. An
    // alignment of 0 counts as 1 here but is still recorded as 0 in the header.
    f.resize((f.size() + a - 1) / a * a);
    offsets.push_back(f.size());
    f.insert(f.end(), s.bytes.begin(), s.bytes.end());
  }
  const uint64_t shstr_off = f.size();
  f.insert(f.end(), shstr.begin(), shstr.end());
  f.resize((f.size() + 7) / 8 * 8);
  const uint64_t shoff = f.size();
  // Two extra headers: the null one at index 0, left as the zeros from resize, and the name table
  // at the end. Section i of the input therefore gets header i + 1.
  const uint64_t shnum = sections.size() + 2;
  f.resize(shoff + shnum * shentsize, 0);
  // Address, link, info and entry size are not stored, so they remain zero.
  auto header = [&](uint64_t i, uint32_t name, uint32_t type, uint64_t flags, uint64_t off,
                    uint64_t size, uint64_t align) {
    const uint64_t h = shoff + i * shentsize;
    store(f, h, name, 4, big);
    store(f, h + 4, type, 4, big);
    store(f, h + 8, flags, w, big);
    store(f, h + 8 + 2 * w, off, w, big);
    store(f, h + 8 + 3 * w, size, w, big);
    store(f, h + 16 + 4 * w, align, w, big);
  };
  for (size_t i = 0; i < sections.size(); ++i)
    header(i + 1, names[i], sections[i].type, sections[i].flags, offsets[i],
           sections[i].bytes.size(), sections[i].align);
  header(shnum - 1, shstr_name, 3, 0, shstr_off, shstr.size(), 1);
  memcpy(f.data(), "\177ELF", 4);
  f[4] = is64 ? 2 : 1;
  f[5] = big ? 2 : 1;
  f[6] = 1;
  store(f, 16, 1, 2, big);  // ET_REL
  store(f, 18, machine, 2, big);
  store(f, 20, 1, 4, big);
  store(f, is64 ? 0x28 : 0x20, shoff, w, big);
  store(f, is64 ? 0x34 : 0x28, ehsize, 2, big);
  store(f, is64 ? 0x3a : 0x2e, shentsize, 2, big);
  store(f, is64 ? 0x3c : 0x30, shnum, 2, big);
  store(f, is64 ? 0x3e : 0x32, shnum - 1, 2, big);
  return f;
}

// Each value must be taken from args with the type its directive implies, or later ones are read
// wrongly.
std::string format_map(const char* format, va_list args) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    char buf[64];
    switch (*p) {
      case 'W':
      case 'v':
        snprintf(buf, sizeof buf, "%llx",
                 static_cast<unsigned long long>(va_arg(args, kam_vma)));
        out += buf;
        break;
      case 'p':
        ++p;  // 'B'
        {
          // Keeps the part after the last slash. Without a slash rfind gives npos, and adding 1
          // wraps to 0, which keeps the whole name.
          const std::string name = va_arg(args, kam*)->filename;
          out += name.substr(name.rfind('/') + 1);
        }
        break;
      case 's':
        out += va_arg(args, const char*);
        break;
      // These print nothing and take no argument.
      case 'F':
      case 'P':
      case 'X':
        break;
      default:
        out += '%';
        out += *p;
    }
  }
  return out;
}

namespace {


}  // namespace




}  // namespace elf12test
