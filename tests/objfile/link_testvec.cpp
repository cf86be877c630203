/*
 * Gives link tests a self-contained target: a reader for big-endian 64-bit ELF objects, helpers
 * that build objects in memory, and a recorder that turns link callbacks into text. While a scope
 * object is alive, recognition runs through this target, and the probe turns a file into sections
 * plus a compact symbol array kept in the handle's private data. The symbol and relocation readers
 * then serve the linker from that array and from section bytes. Callbacks reach their recorder
 * through one file-wide pointer, so events go to a single recorder at a time.
 */
#include "link_testvec.h"

#include <cstdarg>
#include <cstring>

#include "common/objtest.h"
#include "objfile/archive.h"
#include "objfile/byteorder.h"
#include "objfile/compress.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/linkhash.h"
#include "objfile/linkorder.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/stub_ops.h"
#include "objfile/targets.h"

namespace linktest {

namespace {

// The array is allocated for the whole ELF symbol table, while count covers just the entries kept,
// so slots past count are zeroed and unused.
struct object_data {
  asymbol* symbols;
  uint32_t count;
};

object_data* data_of(kam* abfd) { return static_cast<object_data*>(abfd->private_data); }

// A member of an ordinary archive lies inside the archive's file, so its length comes from the
// parsed member header. Members of a thin archive are files of their own and use the file size.
uint64_t object_size(kam* abfd) {
  if (abfd->archive != nullptr && !abfd->archive->thin_archive && abfd->member_data != nullptr)
    return abfd->member_data->parsed_size;
  return kam_file_size(abfd);
}

// Reads the sections and symbols of a 64-bit big-endian ELF relocatable
// object.
kam_probe_cleanup probe_object(kam* abfd) {
  const uint64_t size = object_size(abfd);
  // An ELF64 header takes 64 bytes, so this minimum makes the fixed-offset header reads below stay
  // inside the buffer. The 64 MiB ceiling bounds the allocation.
  if (size < 64 || size > (64u << 20)) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  std::vector<uint8_t> file(size);
  // The literal is split after \x7f because the E of ELF would otherwise be read as another hex
  // digit. The two 02 bytes select 64-bit and big-endian.
  if (kam_set_position(abfd, 0, SEEK_SET) != 0 || kam_read_bytes(file.data(), size, abfd) != size ||
      memcmp(file.data(), "\x7f" "ELF\x02\x02", 6) != 0) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  const uint8_t* f = file.data();
  const uint64_t shoff = kam_load_be64(f + 0x28);
  const uint64_t shnum = kam_load_be16(f + 0x3c);
  const uint64_t shstrndx = kam_load_be16(f + 0x3e);
  // Testing shoff first keeps size - shoff from wrapping. With size 1000 and shoff 900, one
  // 64-byte header fits in the remaining 100 bytes and two do not. The last test also rejects a
  // table with no sections.
  if (shoff > size || shnum * 64 > size - shoff || shstrndx >= shnum) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  auto sh = [&](uint64_t i) { return f + shoff + i * 64; };
  // Compares against the space left rather than computing off + len, which could wrap for huge
  // values and pass.
  auto in_file = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  const uint8_t* shstr = sh(shstrndx);
  const uint64_t shstr_off = kam_load_be64(shstr + 24), shstr_size = kam_load_be64(shstr + 32);
  if (!in_file(shstr_off, shstr_size)) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return nullptr;
  }
  // Maps ELF section numbers to created sections. Entries stay null for headers that are skipped,
  // and the symbol loop relies on that.
  std::vector<asection*> by_index(shnum, nullptr);
  uint64_t symtab = 0;
  for (uint64_t i = 1; i < shnum; i++) {
    const uint8_t* h = sh(i);
    const uint32_t type = kam_load_be32(h + 4);
    const uint64_t flags = kam_load_be64(h + 8);
    if (type == 2) symtab = i;
    // Only PROGBITS (1) and NOBITS (8) become sections; ELF relocation sections are ignored, since
    // relocations come from the .addr convention below.
    if (type != 1 && type != 8) continue;
    const uint32_t name_off = kam_load_be32(h);
    if (name_off >= shstr_size) continue;
    const char* name = reinterpret_cast<const char*>(f + shstr_off + name_off);
    const size_t len = strnlen(name, shstr_size - name_off);
    // The name is copied into the handle's memory because the file buffer is freed on return;
    // strnlen stops at the table's end if no terminator is found.
    char* own = static_cast<char*>(kam_obj_alloc(abfd, len + 1));
    memcpy(own, name, len);
    own[len] = '\0';
    flagword sf = 0;
    if (flags & 2) sf |= KAM_SEC_ALLOC;
    if (flags & 4) sf |= KAM_SEC_CODE;
    if (type == 1) sf |= KAM_SEC_HAS_CONTENTS | KAM_SEC_LOAD;
    asection* s = kam_create_section_with_flags(abfd, own, sf);
    if (s == nullptr) return nullptr;
    s->size = kam_load_be64(h + 32);
    s->filepos = static_cast<file_ptr>(kam_load_be64(h + 24));
    // NOBITS sections occupy no file space, so their offset and size are not checked against the
    // file.
    if (type == 1 && !in_file(s->filepos, s->size)) {
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return nullptr;
    }
    by_index[i] = s;
  }

  auto* data = static_cast<object_data*>(kam_obj_alloc_zeroed(abfd, sizeof(object_data)));
  abfd->private_data = data;
  if (symtab != 0) {
    const uint8_t* h = sh(symtab);
    const uint64_t off = kam_load_be64(h + 24), len = kam_load_be64(h + 32);
    const uint32_t link = kam_load_be32(h + 40);
    if (!in_file(off, len) || link >= shnum) return nullptr;
    const uint64_t str_off = kam_load_be64(sh(link) + 24), str_size = kam_load_be64(sh(link) + 32);
    if (!in_file(str_off, str_size)) return nullptr;
    // An ELF64 symbol takes 24 bytes; a 100-byte table gives 4 entries and the odd 4 bytes are
    // ignored.
    const uint64_t n = len / 24;
    data->symbols = static_cast<asymbol*>(kam_obj_alloc_zeroed(abfd, n * sizeof(asymbol)));
    // Entry 0 is ELF's reserved null symbol. Kept symbols are packed through count, so after a
    // skipped entry their positions no longer match the ELF indices.
    for (uint64_t i = 1; i < n; i++) {
      const uint8_t* e = f + off + i * 24;
      const uint32_t name_off = kam_load_be32(e);
      const uint8_t info = e[4];
      const uint32_t shndx = kam_load_be16(e + 6);
      const uint64_t value = kam_load_be64(e + 8), sym_size = kam_load_be64(e + 16);
      const uint8_t type = info & 15, bind = info >> 4;
      // Section (3) and file (4) symbols are dropped.
      if (type == 3 || type == 4 || name_off >= str_size) continue;
      const char* name = reinterpret_cast<const char*>(f + str_off + name_off);
      const size_t nlen = strnlen(name, str_size - name_off);
      char* own = static_cast<char*>(kam_obj_alloc(abfd, nlen + 1));
      memcpy(own, name, nlen);
      own[nlen] = '\0';
      asymbol* s = &data->symbols[data->count++];
      s->owner = abfd;
      s->name = own;
      s->value = value;
      if (shndx == 0) {
        s->section = kam_und_section();
      } else if (shndx == 0xfff2) {
        s->section = kam_com_section();
        // For a common symbol ELF keeps the alignment in the value field, so the size is stored as
        // the value instead.
        s->value = sym_size;
      } else if (shndx < shnum && by_index[shndx] != nullptr) {
        s->section = by_index[shndx];
      } else {
        // Catches the absolute index 0xfff1 as well as symbols whose section was skipped above.
        s->section = kam_abs_section();
      }
      // Undefined and common symbols are told apart by their section, so they do not get the
      // global flag; a weak undefined symbol still gets the weak one.
      const bool undefined_or_common = shndx == 0 || shndx == 0xfff2;
      if (bind == 0) s->flags |= KAM_SYM_LOCAL;
      if (bind == 1 && !undefined_or_common) s->flags |= KAM_SYM_GLOBAL;
      if (bind == 2) s->flags |= KAM_SYM_WEAK;
      if (type == 2) s->flags |= KAM_SYM_FUNCTION;
    }
  }
  abfd->file_flags |= KAM_FILE_HAS_SYMS;
  return _kam_probe_cleanup_none;
}

// The zeroed data means a newly begun object reports no symbols through the readers below.
bool begin_object(kam* abfd) {
  abfd->private_data = kam_obj_alloc_zeroed(abfd, sizeof(object_data));
  return abfd->private_data != nullptr;
}

// Reserves one slot beyond the count for the null terminator that read_symbols writes, so 3
// symbols need room for 4 pointers.
long symtab_space(kam* abfd) {
  object_data* d = data_of(abfd);
  return static_cast<long>(((d != nullptr ? d->count : 0) + 1) * sizeof(asymbol*));
}

// Hands out pointers to the handle's own symbols, not copies, so changes made through them show up
// in later reads. The returned count leaves out the terminator.
long read_symbols(kam* abfd, asymbol** array) {
  object_data* d = data_of(abfd);
  uint32_t n = d != nullptr ? d->count : 0;
  for (uint32_t i = 0; i < n; i++) array[i] = &d->symbols[i];
  array[n] = nullptr;
  return n;
}

bool read_bytes(kam* abfd, asection* sec, void* buf, file_ptr offset, kam_size_type count) {
  if (kam_set_position(abfd, sec->filepos + offset, SEEK_SET) != 0) return false;
  return kam_read_bytes(buf, count, abfd) == count;
}

// Discards the bytes and reports success, so a link can run through this slot without storing
// anything.
bool write_bytes(kam*, asection*, const void*, file_ptr, kam_size_type) { return true; }

// A section named ".addr*" holds 4-byte words, each the index of an input
// symbol plus one (0: no reference); every such word is a relocation that
// stores the symbol's final address there (see link_final_test.cpp).  Other
// sections have no relocations.
const reloc_howto_type addr_howto = kam_howto(1, 4, 32, 0, 0, complain_as_field, false, false,
                                              false, 0, 0xffffffff, "ADDR32");

bool is_addr_section(const asection* sec) { return std::strncmp(sec->name, ".addr", 5) == 0; }

// An upper bound, because zero words are counted although they yield no relocation. A 10-byte
// section holds 2 whole words and gets 3 slots, the last for the terminator.
long reloc_space(kam*, asection* sec) {
  const uint64_t words = is_addr_section(sec) ? sec->size / 4 : 0;
  return static_cast<long>((words + 1) * sizeof(arelent*));
}

// Words 2, 0, 1 give two relocations: address 0 for symbols[1] and address 8 for symbols[0]. Each
// keeps a pointer into the caller's symbols array, so that array must outlive the relocations and
// keep the order read_symbols gave it.
long read_relocs(kam* abfd, asection* sec, arelent** array, asymbol** symbols) {
  long n = 0;
  if (is_addr_section(sec) && sec->size >= 4) {
    std::vector<kam_byte> bytes(sec->size);
    if (!kam_fetch_section_data(abfd, sec, bytes.data(), 0, sec->size)) return -1;
    for (kam_size_type at = 0; at + 4 <= sec->size; at += 4) {
      const uint32_t ref = kam_load_be32(bytes.data() + at);
      if (ref == 0) continue;
      auto* r = static_cast<arelent*>(kam_obj_alloc_zeroed(abfd, sizeof(arelent)));
      if (r == nullptr) return -1;
      r->symbol_slot = &symbols[ref - 1];
      r->address = at;
      r->howto = &addr_howto;
      array[n++] = r;
    }
  }
  array[n] = nullptr;
  return n;
}

bool is_local_label(kam*, const char* name) { return name[0] == '.' && name[1] == 'L'; }

// Objects use the readers above, while archives go through the library's generic routines. Slots
// not assigned here keep what the defaults or the generic link setup put there.
kam_format_vector make_vector() {
  kam_format_vector v = kam_vector_defaults(
      {"test-link", kam_flavour_elf, KAM_ENDIAN_BIG, KAM_FILE_HAS_SYMS | KAM_FILE_HAS_RELOC,
       0xffffffff, '/', 15, 0});
  v.probe_format[kam_kind_object] = probe_object;
  v.begin_format[kam_kind_object] = begin_object;
  v.probe_format[kam_kind_archive] = _kam_generic_archive_probe;
  v.load_symbol_index = _kam_generic_load_symbol_index;
  v.load_long_name_table = _kam_generic_load_long_name_table;
  v.parse_member_header = _kam_generic_parse_member_header;
  v.next_member = _kam_generic_next_member;
  v.member_at_index = _kam_generic_member_at_index;
  v.member_stat = _kam_generic_member_stat;
  v.release_file = _kam_generic_release_file;
  v.symtab_space_needed = symtab_space;
  v.read_symbols = read_symbols;
  v.new_symbol = _kam_generic_new_symbol;
  v.is_local_label = is_local_label;
  v.read_section_bytes = read_bytes;
  v.write_section_bytes = write_bytes;
  v.reloc_space_needed = reloc_space;
  v.read_relocs = read_relocs;
  kam_use_generic_link_slots(&v);
  return v;
}

const kam_format_vector the_vector = make_vector();

// The callbacks capture nothing, so they find their recorder here. The most recently constructed
// one receives the events.
recorder* active = nullptr;

// A format such as "%P: bad" is logged unexpanded as "msg:%P: bad"; others are expanded first.
// With no active recorder the message is dropped.
void print_message(const char* format, ...) {
  if (active == nullptr) return;
  std::string text;
  if (std::strstr(format, "%P") != nullptr || std::strstr(format, "%E") != nullptr) {
    text = format;  // front-end directives: keep the format itself
  } else {
    va_list ap;
    va_start(ap, format);
    _kam_doprnt(objtest::append_formatted, &text, format, ap);
    va_end(ap);
  }
  active->log.push_back("msg:" + text);
}

}  // namespace

const kam_format_vector* vector() { return &the_vector; }

vector_scope::vector_scope() : saved_default(kam_default_target) {
  only[0] = &the_vector;
  kam_default_target = &the_vector;
  _kam_recognize_use_targets_for_tests(only, 1, &the_vector);
}

// The default target returns to its saved value, but the recognition list is reset rather than
// restored, so scopes should not be nested.
vector_scope::~vector_scope() {
  kam_default_target = saved_default;
  _kam_recognize_use_targets_for_tests(nullptr, 0, nullptr);
}

// A handle that is not recognized is closed here, so the caller has something to close only when
// the result is non-null.
kam* open_as(const std::string& path, kam_format_kind kind) {
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd == nullptr) return nullptr;
  if (!kam_recognize_format(abfd, kind)) {
    kam_close_after_done(abfd);
    return nullptr;
  }
  return abfd;
}

kam* new_memory_object(const char* name) {
  kam template_handle{};
  template_handle.target = &the_vector;
  kam* abfd = kam_new_named_handle(name, &template_handle);
  if (abfd != nullptr) kam_switch_to_memory_writing(abfd);
  return abfd;
}

asection* add_section(kam* abfd, const char* name, flagword flags,
                      const std::vector<uint8_t>& bytes, uint64_t size) {
  asection* s = kam_create_section_with_flags(abfd, name, flags);
  if (s == nullptr) return nullptr;
  s->size = bytes.empty() ? size : bytes.size();
  if (s->size != 0 && (flags & KAM_SEC_HAS_CONTENTS) != 0) {
    s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(abfd, s->size));
    if (!bytes.empty()) memcpy(s->contents, bytes.data(), bytes.size());
    s->flags |= KAM_SEC_IN_MEMORY;
  }
  return s;
}

// Stores the name pointer without copying it, so the string must outlive the symbol.
asymbol* make_symbol(kam* abfd, const char* name, flagword flags, asection* sec,
                     kam_vma value) {
  asymbol* s = _kam_generic_new_symbol(abfd);
  s->name = name;
  s->flags = flags;
  s->section = sec;
  s->value = value;
  return s;
}

// Replaces the object's output symbol table. The array belongs to the handle and has a null
// terminator that the count leaves out.
void set_symbols(kam* abfd, const std::vector<asymbol*>& syms) {
  auto** array =
      static_cast<asymbol**>(kam_obj_alloc_zeroed(abfd, (syms.size() + 1) * sizeof(asymbol*)));
  for (size_t i = 0; i < syms.size(); i++) array[i] = syms[i];
  abfd->out_symbols = array;
  abfd->out_symbol_count = static_cast<uint32_t>(syms.size());
}

// Each callback appends one prefixed line, so the log keeps the order in which the linker raised
// events. A clash on buf with state 3 and size 16 reads "clash:buf:3:16".
recorder::recorder() {
  active = this;
  // Records two things: the member's name in members, and in the log the symbol name passed with
  // it. Returning true accepts the member.
  table.on_archive_member = [](kam_link_info*, kam* member, const char* name, kam**) {
    active->members.push_back(member->member_data != nullptr ? member->member_data->name
                                                             : member->filename);
    active->log.push_back(std::string("member:") + name);
    return true;
  };
  table.on_duplicate_definition = [](kam_link_info*, kam_link_hash_entry* h, kam*, asection*,
                                     kam_vma) {
    active->log.push_back(std::string("dup:") + h->root.string);
  };
  table.on_common_clash = [](kam_link_info*, kam_link_hash_entry* h, kam*, int state,
                             kam_vma size) {
    active->log.push_back(std::string("clash:") + h->root.string + ":" + std::to_string(state) +
                          ":" + std::to_string(size));
  };
  table.on_set_element = [](kam_link_info*, kam_link_hash_entry* h, kam_reloc_code code, kam*,
                            asection*, kam_vma) {
    active->log.push_back(std::string("set:") + h->root.string + ":" + std::to_string(code));
  };
  table.on_ctor_dtor = [](kam_link_info*, bool ctor, const char* name, kam*, asection*,
                          kam_vma) {
    active->log.push_back(std::string(ctor ? "ctor:" : "dtor:") + name);
  };
  table.on_warning = [](kam_link_info*, const char* text, const char* symbol, kam*, asection*,
                        kam_vma) {
    active->log.push_back(std::string("warn:") + text + ":" + symbol);
  };
  table.on_reloc_overflow = [](kam_link_info*, kam_link_hash_entry*, const char* name,
                               const char*, kam_vma, kam*, asection*, kam_vma) {
    active->log.push_back(std::string("overflow:") + name);
  };
  table.on_orphan_reloc = [](kam_link_info*, const char* name, kam*, asection*, kam_vma) {
    active->log.push_back(std::string("orphan:") + name);
  };
  table.on_notice = [](kam_link_info*, kam_link_hash_entry* h, kam_link_hash_entry*, kam*,
                       asection*, kam_vma, flagword) {
    active->log.push_back(std::string("notice:") + h->root.string);
    // Lets a test choose the answer the linker gets.
    return active->notice_answer;
  };
  table.print_error = print_message;
  table.print_info = print_message;
  table.print_map = print_message;
}

// Clears the pointer only if it still refers to this recorder, so destroying an older one does not
// disconnect a newer one.
recorder::~recorder() {
  if (active == this) active = nullptr;
}

// The hash table is created from the output, so the output must exist first. The link info points
// into rec, which has to live as long as the link does.
link_fixture::link_fixture(const char* output_name) {
  output = new_memory_object(output_name);
  info.callbacks = &rec.table;
  info.output = output;
  info.hash = _kam_generic_new_link_table(output);
}

link_fixture::~link_fixture() {
  if (output != nullptr) {
    // Releasing the table takes the output handle, so it must happen before that handle is closed.
    if (output->linker_output && info.hash != nullptr) info.hash->release(output);
    kam_close_after_done(output);
  }
}

}  // namespace linktest
