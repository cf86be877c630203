// Complex-relocation expressions (symbols of type STT_RELC and STT_SRELC
// whose names are prefix-encoded expressions), and the helpers that the
// intake, sizing, final-link and sorting code share: hidden versioned
// definitions, common types, symbol-flag fixing, dynamic renumbering, the
// needed-list search, comparators and the symbol buckets.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elf/elf_versions.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/section.h"
#include "objfile/services.h"

namespace {

// Longest expression text accepted, and the size of the buffer a decoded name is copied into. A
// name's length must stay below it, which leaves room for the terminating NUL.
constexpr size_t kMaxExpr = 4096;
// Nesting bound of an expression; every level takes at least one
// character, so this only cuts off expressions no assembler writes.
constexpr unsigned kMaxDepth = 512;

// What stays constant during one evaluation. It is passed by const reference through the
// recursion, so the cursor, the result and the depth are the things that vary between levels.
struct expr_state {
  kam* input;
  elf_complex_expr_context* ctx;
  // The value that '.' yields.
  kam_vma dot;
  // Borrowed array of `local_count` symbols. It is read whenever a name is looked up, so it has to
  // outlive the evaluation.
  const Elf_Internal_Sym* locals;
  uint64_t local_count;
  // Changes just the operators whose result depends on the sign: right shift, the four orderings,
  // division and remainder. The others give the same 64 bits either way.
  bool is_signed;
};

// Returns false so that an error exit can set the code and leave in one statement.
bool fail(kam_error_type code) {
  kam_set_error(code);
  return false;
}

// The -1 for a character that is not a hex digit is what ends a '#' constant in eval, so such a
// constant needs no terminator of its own.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum op_kind {
  op_neg, op_shl, op_shr, op_eq, op_ne, op_le, op_ge, op_land, op_lor, op_not, op_lnot,
  op_mul, op_div, op_mod, op_xor, op_or, op_and, op_add, op_sub, op_lt, op_gt,
};
// One operator spelling. `unary` decides whether eval parses one operand or two.
struct op_row {
  const char* text;
  op_kind kind;
  bool unary;
};
// eval takes the first row whose text is a prefix of the input, so the order matters: a
// two-character operator must stand before the one-character operator it begins with. With "<"
// ahead of "<<", a shift would be read as a comparison followed by a stray "<".
constexpr op_row kOps[] = {
    {"0-", op_neg, true},   {"<<", op_shl, false}, {">>", op_shr, false}, {"==", op_eq, false},
    {"!=", op_ne, false},   {"<=", op_le, false},  {">=", op_ge, false},  {"&&", op_land, false},
    {"||", op_lor, false},  {"~", op_not, true},   {"!", op_lnot, true},  {"*", op_mul, false},
    {"/", op_div, false},   {"%", op_mod, false},  {"^", op_xor, false},  {"|", op_or, false},
    {"&", op_and, false},   {"+", op_add, false},  {"-", op_sub, false},  {"<", op_lt, false},
    {">", op_gt, false},
};

bool eval(kam_vma* result, const char** cursor, const expr_state& st, unsigned depth);

// Parses 'S' or 's', a decimal length, one separator character and that many bytes of name, then
// looks the name up. "S5:.text" names .text. The explicit length lets a name contain colons or
// operator characters without ending early.
bool eval_name(kam_vma* result, const char** cursor, const expr_state& st) {
  const char* p = *cursor;
  const bool section_first = *p == 'S';
  p++;
  uint64_t len = 0;
  bool digits = false;
  while (*p >= '0' && *p <= '9') {
    len = len * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, so a long run of digits is refused long before `len` could wrap,
    // and name[len] below stays inside the buffer.
    if (len >= kMaxExpr) return fail(KAM_E_BAD_OPERATION);
    p++;
    digits = true;
  }
  if (!digits || *p == '\0') return fail(KAM_E_BAD_OPERATION);
  p++;  // the separator
  // The text may end before the promised length. strnlen stops at the NUL, so the copy that
  // follows never reads beyond the string.
  if (strnlen(p, len) < len) return fail(KAM_E_BAD_OPERATION);
  char name[kMaxExpr];
  memcpy(name, p, len);
  name[len] = '\0';
  *cursor = p + len;

  asection* sections = st.ctx != nullptr && st.ctx->output != nullptr ? st.ctx->output->sections : nullptr;
  kam* output = st.ctx != nullptr ? st.ctx->output : nullptr;
  bool found;
  // The letter sets a preference and not a restriction: 'S' tries sections and then symbols, 's'
  // the reverse. A name that exists as both therefore resolves differently under the two letters.
  if (section_first)
    found = elf_complex_expr_section_value(name, sections, result, output) ||
            elf_complex_expr_symbol_value(name, st.input, st.ctx, result, st.locals, st.local_count);
  else
    found = elf_complex_expr_symbol_value(name, st.input, st.ctx, result, st.locals, st.local_count) ||
            elf_complex_expr_section_value(name, sections, result, output);
  if (!found) {
    _kam_report_error("undefined %s reference in complex symbol: %s",
                      section_first ? "section" : "symbol", name);
    return fail(KAM_E_BAD_VALUE);
  }
  return true;
}

// Computes one operator on 64-bit values that wrap. Both operands are already evaluated when it is
// called, so && and || do not short-circuit: an undefined name on the right fails the expression
// even if the left side settles the answer. Unary operators ignore `b`.
bool apply(op_kind kind, kam_vma a, kam_vma b, bool is_signed, kam_vma* out) {
  const int64_t sa = static_cast<int64_t>(a);
  const int64_t sb = static_cast<int64_t>(b);
  switch (kind) {
    case op_neg: *out = 0 - a; return true;
    case op_not: *out = ~a; return true;
    case op_lnot: *out = a == 0; return true;
    // C++ leaves a shift by 64 or more undefined, so such counts are given the result of shifting
    // every bit out. The count is compared unsigned, which makes a negative one a huge one.
    case op_shl: *out = b >= 64 ? 0 : a << b; return true;
    // A signed shift copies the sign bit, so a count of 64 or more gives all ones for a negative
    // value and 0 otherwise. Shifting -8 right by 1 gives -4 when signed and a large positive
    // number when not.
    case op_shr:
      if (b >= 64)
        *out = is_signed && sa < 0 ? ~kam_vma{0} : 0;
      else if (is_signed)
        *out = static_cast<kam_vma>(sa >> b);
      else
        *out = a >> b;
      return true;
    case op_eq: *out = a == b; return true;
    case op_ne: *out = a != b; return true;
    case op_land: *out = a != 0 && b != 0; return true;
    case op_lor: *out = a != 0 || b != 0; return true;
    case op_le: *out = is_signed ? sa <= sb : a <= b; return true;
    case op_ge: *out = is_signed ? sa >= sb : a >= b; return true;
    case op_lt: *out = is_signed ? sa < sb : a < b; return true;
    case op_gt: *out = is_signed ? sa > sb : a > b; return true;
    case op_mul: *out = a * b; return true;
    case op_xor: *out = a ^ b; return true;
    case op_or: *out = a | b; return true;
    case op_and: *out = a & b; return true;
    case op_add: *out = a + b; return true;
    case op_sub: *out = a - b; return true;
    case op_div:
    case op_mod:
      // Checked before the signed and unsigned paths split, since a zero divisor is undefined for
      // both / and %.
      if (b == 0) {
        _kam_report_error("division by zero");
        return fail(KAM_E_BAD_VALUE);
      }
      if (!is_signed) {
        *out = kind == op_div ? a / b : a % b;
      } else if (sb == -1) {
        // The one quotient that does not fit: wrap like the other
        // operators instead of trapping.
        *out = kind == op_div ? 0 - a : 0;
      } else {
        *out = static_cast<kam_vma>(kind == op_div ? sa / sb : sa % sb);
      }
      return true;
  }
  return fail(KAM_E_BAD_OPERATION);
}

// Recursive descent over prefix notation. An operator comes first, then its operands, with one
// separator character between two operands. "+:#10:#4" skips the colon after "+", reads 0x10,
// skips the separator, reads 4 and gives 20. On success the cursor is left just after the consumed
// text, which is how the caller finds the next operand.
bool eval(kam_vma* result, const char** cursor, const expr_state& st, unsigned depth) {
  const char* p = *cursor;
  // Measures what is left of the text at each level. Empty text means an operand is missing, as in
  // "+:#1:", and is an error. Scanning at most one byte over the limit is enough to tell that the
  // text is too long.
  const size_t left = strnlen(p, kMaxExpr + 1);
  if (left == 0 || left > kMaxExpr || depth > kMaxDepth) return fail(KAM_E_BAD_OPERATION);
  switch (*p) {
    case '.':
      *result = st.dot;
      *cursor = p + 1;
      return true;
    case '#': {
      // Hex digits follow without a 0x prefix. More than 16 digits push the upper ones out of the
      // value, and '#' with no digit after it is 0.
      p++;
      kam_vma v = 0;
      for (int d; (d = hex_digit(*p)) >= 0; p++) v = (v << 4) | static_cast<kam_vma>(d);
      *result = v;
      *cursor = p;
      return true;
    }
    case 'S':
    case 's':
      return eval_name(result, cursor, st);
    default:
      break;
  }
  for (const op_row& op : kOps) {
    const size_t n = strlen(op.text);
    if (strncmp(p, op.text, n) != 0) continue;
    p += n;
    // The colon after an operator is optional, so "~#f" and "~:#f" evaluate alike.
    if (*p == ':') p++;
    kam_vma a = 0, b = 0;
    if (!eval(&a, &p, st, depth + 1)) return false;
    if (!op.unary) {
      // The separator may be any character except the NUL. Stepping over the NUL would send the
      // second operand's parse past the end of the string.
      if (*p == '\0') return fail(KAM_E_BAD_OPERATION);
      p++;  // the separator
      if (!eval(&b, &p, st, depth + 1)) return false;
    }
    kam_vma out;
    if (!apply(op.kind, a, b, st.is_signed, &out)) return false;
    *result = out;
    *cursor = p;
    return true;
  }
  _kam_report_error("unknown operator '%c' in complex symbol", *p);
  return fail(KAM_E_BAD_OPERATION);
}

}  // namespace

// Evaluates one expression starting at *cursor. It works on copies, so *result and *cursor keep
// their old values on failure, even if part of the text was already consumed. Text after the
// expression is not an error: the advanced cursor shows the caller where it begins.
bool elf_complex_expr_eval(kam_vma* result, const char** cursor, kam* input,
                           elf_complex_expr_context* ctx, kam_vma dot,
                           const Elf_Internal_Sym* local_syms, uint64_t local_count,
                           bool is_signed) {
  const expr_state st{input, ctx, dot, local_syms, local_count, is_signed};
  kam_vma value;
  const char* p = *cursor;
  if (!eval(&value, &p, st, 0)) return false;
  *result = value;
  *cursor = p;
  return true;
}

bool elf_complex_expr_section_value(const char* name, asection* output_sections, kam_vma* result,
                                    kam* output) {
  // Exact names are tried over the whole list before any ".end" form, so a section really called
  // "foo.end" gives its own address and not the end of "foo".
  for (asection* s = output_sections; s != nullptr; s = s->next)
    if (strcmp(s->name, name) == 0) {
      *result = s->vma;
      return true;
    }
  // "NAME.end" gives the address just past section NAME. Sizes are in octets while addresses count
  // target bytes, hence the division: vma 0x1000, size 0x200 and two octets per byte give 0x1100.
  for (asection* s = output_sections; s != nullptr; s = s->next) {
    const size_t n = strlen(s->name);
    if (strncmp(s->name, name, n) == 0 && strcmp(name + n, ".end") == 0) {
      const uint32_t opb = output != nullptr ? kam_section_octets_per_byte(output, s) : 1;
      *result = s->vma + s->size / (opb != 0 ? opb : 1);
      return true;
    }
  }
  return false;
}

bool elf_complex_expr_symbol_value(const char* name, kam* input, elf_complex_expr_context* ctx,
                                   kam_vma* result, const Elf_Internal_Sym* local_syms,
                                   uint64_t local_count) {
  // Local symbols of the input take precedence over the link's global table, and the first local
  // with a matching name wins. An input that is not ELF goes straight to the global lookup.
  if (input != nullptr && kam_is_elf(input) && elf_object_of(input) != nullptr) {
    const Elf_Internal_Shdr& symtab = elf_object_of(input)->symtab_hdr;
    for (uint64_t i = 0; i < local_count; i++) {
      const Elf_Internal_Sym* sym = &local_syms[i];
      // The string lookup takes an unsigned index, so a larger st_name is skipped: the cast would
      // cut it down to the offset of some other name.
      if (elf_st_bind(sym->st_info) != STB_LOCAL || sym->st_name > UINT32_MAX) continue;
      const char* n = kam_elf_string_at(input, symtab.sh_link, static_cast<unsigned>(sym->st_name));
      if (n == nullptr || strcmp(n, name) != 0) continue;
      asection* sec = kam_elf_section_by_index(input, sym->st_shndx);
      Elf_Internal_Sym copy = *sym;
      kam_vma value = sym->st_value;
      // A symbol in a merged section may have moved along with its string or constant, so the
      // merge code is asked for its value. It receives a copy of the symbol because the caller's
      // array is const, and the address of `sec`, which is why the output placement is read only
      // after this call.
      if (sec != nullptr && sec->section_state.info_kind == KAM_SEC_INFO_MERGE && ctx != nullptr)
        value = _kam_elf_merged_local_rel(ctx->output, &copy, &sec, 0);
      if (sec != nullptr && sec->output_section != nullptr)
        value += sec->output_offset + sec->output_section->vma;
      *result = value;
      return true;
    }
  }
  if (ctx == nullptr || ctx->info == nullptr || ctx->info->hash == nullptr) return false;
  kam_link_hash_entry* h = kam_link_symbol_find(ctx->info->hash, name, false, false, true);
  // Undefined and common symbols have no address yet, so they count as not found. eval_name can
  // then still try the name as a section.
  if (h == nullptr || (h->type != link_sym_defined && h->type != link_sym_weak_defined)) return false;
  kam_vma value = h->def_value;
  if (h->def_section != nullptr && h->def_section->output_section != nullptr)
    value += h->def_section->output_section->vma + h->def_section->output_offset;
  *result = value;
  return true;
}

// ---------------------------------------------------------------------------
// Hidden versioned definitions.

namespace {

// Reads the defined global dynamic symbols of LIB with their version words.
bool load_library_versions(kam* lib, elf_object_record* rec,
                           elf_versioned_symbol_cache::library* out) {
  elf_dynamic_part* dyn = elf_dynamic_for(lib);
  // False means the library could not be read. A library with no global dynamic symbols returns
  // true with an empty map, which can be cached like any other.
  if (dyn == nullptr) return false;
  Elf_Internal_Shdr* hdr = &dyn->dynsymtab_hdr;
  const uint64_t count = kam_elf_symbol_count(hdr, elf_backend_of(lib)->class_info);
  // In ELF, sh_info is the index of the first non-local symbol, so reading starts there. With
  // `bad_symtab` that split cannot be relied on: the whole table is read, and the binding test in
  // the loop drops the locals.
  const uint64_t first = rec->bad_symtab ? 0 : hdr->sh_info;
  if (first >= count) return true;
  const uint64_t versize = dyn->dynversym_hdr.sh_size;
  const uint64_t readable = kam_readable_size(lib);
  // Compares the section size from the header with the readable size of the file before a buffer
  // of that size is requested. A readable size of 0 turns the check off.
  if (readable != 0 && versize > readable) {
    kam_set_error(KAM_E_TRUNCATED);
    return false;
  }
  std::unique_ptr<Elf_Internal_Sym, decltype(&free)> syms(
      kam_elf_get_elf_syms(lib, hdr, count - first, first, nullptr, nullptr, nullptr), &free);
  if (syms == nullptr) return false;
  // The seek must follow the symbol read above, since that read may move the file position.
  if (kam_set_position(lib, static_cast<file_ptr>(dyn->dynversym_hdr.sh_offset), SEEK_SET) != 0)
    return false;
  std::unique_ptr<void, decltype(&free)> versyms(kam_read_new_buffer(lib, versize, versize), &free);
  if (versyms == nullptr) return false;
  const auto* words = static_cast<const kam_byte*>(versyms.get());
  out->words.reserve(count - first);
  for (uint64_t i = 0; i < count - first; i++) {
    const Elf_Internal_Sym* s = &syms.get()[i];
    if (elf_st_bind(s->st_info) == STB_LOCAL || s->st_shndx == SHN_UNDEF) continue;
    if (s->st_name > UINT32_MAX) continue;
    const char* n = kam_elf_string_at(lib, hdr->sh_link, static_cast<unsigned>(s->st_name));
    if (n == nullptr) continue;
    // Version words are two bytes each and run parallel to the full dynamic symbol table, so they
    // are indexed by `first + i` and not by `i`. With first = 3 and i = 2 the word sits at byte 10
    // and needs a section of at least 12 bytes. Once one symbol lies past the end, so do all later
    // ones.
    if ((first + i + 1) * 2 > versize) break;
    Elf_Internal_Versym v;
    kam_elf_versym_from_file(lib, words + (first + i) * 2, &v);
    out->words.emplace(std::string_view(n), v.vs_vers);
  }
  return true;
}

}  // namespace

bool elf_link_check_versioned_symbol(kam_link_info* info, const elf_backend_data*,
                                     elf_link_hash_entry* h) {
  // Returns true when some other loaded shared library defines the name with a hidden version
  // whose index is 1 or 2. A false result covers both "no such definition" and a library whose
  // versions could not be read.
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return false;
  h = elf_follow_links(h);
  kam* input = nullptr;
  switch (h->base.type) {
    case link_sym_undefined:
    case link_sym_weak_undefined:
      // An undefined symbol is looked up just when its reference comes from an ELF shared library
      // with the tested `dyn_lib_class` bit set. Other undefined references end here without a
      // search.
      input = h->base.undef_owner;
      if (input == nullptr || (input->file_flags & KAM_FILE_DYNAMIC) == 0 ||
          !kam_is_elf(input) || elf_object_of(input) == nullptr ||
          (elf_object_of(input)->dyn_lib_class & 2) == 0)
        return false;
      break;
    case link_sym_defined:
    case link_sym_weak_defined:
      input = h->base.def_section != nullptr ? h->base.def_section->owner : nullptr;
      break;
    case link_sym_common:
      input = h->base.common != nullptr && h->base.common->section != nullptr
                  ? h->base.common->section->owner
                  : nullptr;
      break;
    default:
      _kam_assert_warning(__FILE__, __LINE__);
      break;
  }

  // Each library's defined names and version words are read once per link
  // and kept in the table's cache.
  auto* cache = static_cast<elf_versioned_symbol_cache*>(table->versioned_symbol_cache);
  if (cache == nullptr) {
    cache = new elf_versioned_symbol_cache{};
    table->versioned_symbol_cache = cache;
  }
  for (elf_loaded_shared* l = table->loaded_shared_list; l != nullptr; l = l->next) {
    kam* lib = l->file;
    // The file that supplies or references the symbol is left out, since the question is whether a
    // different library has a definition.
    if (lib == input || !kam_is_elf(lib)) continue;
    elf_object_record* rec = elf_object_of(lib);
    if (rec == nullptr || rec->dynversym_section == 0) continue;
    auto found = cache->libraries.find(lib);
    if (found == cache->libraries.end()) {
      elf_versioned_symbol_cache::library entry;
      // Nothing is cached for a library that failed to load, so a later query tries it again.
      if (!load_library_versions(lib, rec, &entry)) return false;
      found = cache->libraries.emplace(lib, std::move(entry)).first;
    }
    // One library can define a name several times under different versions, so all entries of that
    // name are examined.
    auto range = found->second.words.equal_range(std::string_view(h->base.root.string));
    for (auto it = range.first; it != range.second; ++it) {
      const uint16_t word = it->second;
      if ((word & VERSYM_HIDDEN) == 0) {
        // A visible definition should already have satisfied the symbol when the library was
        // loaded. The one accepted exception is a regular definition that was made local; anything
        // else means the link table is inconsistent, and the link aborts.
        if (!(h->def_in_regular && h->made_local)) KAM_ABORT();
        continue;
      }
      const unsigned index = word & VERSYM_VERSION;
      if (index == 1 || index == 2) return true;
    }
  }
  return false;
}

// Takes void* because the link table stores the cache untyped. The cast restores the type so that
// the destructor runs and releases the maps; a null cache is fine for delete.
void elf_versioned_symbol_cache_free(void* cache) {
  delete static_cast<elf_versioned_symbol_cache*>(cache);
}

// Inserts `value` into a bit field whose position, width and word layout are packed into the
// addend. The containing word is assembled from chunks, the field replaced, and the chunks written
// back. An overflowing value is still stored, cut to the field width, and the status reports the
// overflow.
kam_reloc_status_type _kam_elf_apply_complex_reloc(kam* input, asection* sec, kam_byte* contents,
                                                   const Elf_Internal_Rela* rel, kam_vma value) {
  const uint64_t a = static_cast<uint64_t>(rel->r_addend);
  const uint32_t start = a & 0x3f;
  const uint32_t length = (a >> 6) & 0x3f;
  const uint32_t word_size = (a >> 18) & 0xf;
  const uint32_t chunk = (a >> 22) & 0xf;
  const bool lsb0 = (a >> 27) & 1;
  const bool is_signed = (a >> 28) & 1;
  const bool truncate = (a >> 29) & 1;
  // The word must consist of whole chunks. Rejecting a zero chunk here also keeps the modulo and
  // the later division defined.
  if (input == nullptr || contents == nullptr || chunk == 0 || chunk > 8 || chunk > word_size ||
      word_size % chunk != 0 || (chunk == 8 && word_size != 8)) {
    _kam_assert_warning(__FILE__, __LINE__);
    return kam_reloc_other_problem;
  }
  // Sizes such as 3 pass the test above, for instance in a word of 6 bytes, but have no load or
  // store routine.
  if (chunk != 1 && chunk != 2 && chunk != 4 && chunk != 8) KAM_ABORT();
  const uint64_t offset = rel->r_offset * kam_section_octets_per_byte(input, sec);
  const uint64_t size = sec != nullptr ? (sec->rawsize != 0 ? sec->rawsize : sec->size) : 0;
  // Testing `offset > size` first keeps the subtraction from wrapping. A missing section has size
  // 0, so it is reported as outside too.
  if (offset > size || size - offset < word_size) return kam_reloc_outside_section;
  kam_byte* at = contents + offset;
  const kam_format_vector* v = input->target;
  // Each chunk is read in the target's byte order, while the chunks themselves are always ordered
  // most significant first. That allows a word made of little-endian halves with the high half at
  // the lower address.
  auto load = [&](const kam_byte* p) -> uint64_t {
    switch (chunk) {
      case 1: return *p;
      case 2: return v->data_load16(p);
      case 4: return v->data_load32(p);
      default: return v->data_load64(p);
    }
  };
  auto store = [&](uint64_t x, kam_byte* p) {
    switch (chunk) {
      case 1: *p = static_cast<kam_byte>(x); break;
      case 2: v->data_store16(x, p); break;
      case 4: v->data_store32(x, p); break;
      default: v->data_store64(x, p); break;
    }
  };
  // The word, most significant chunk first.
  const uint32_t chunks = word_size / chunk;
  const uint32_t chunk_bits = chunk * 8;
  uint64_t x = 0;
  // With a word of 4 and chunks of 2, the half at offset 0 ends up in bits 16 to 31 and the half
  // at offset 2 in bits 0 to 15. An 8-byte chunk is the whole word, and the test avoids the
  // undefined shift by 64.
  for (uint32_t i = 0; i < chunks; i++)
    x = (chunk_bits == 64 ? 0 : x << chunk_bits) | load(at + uint64_t{i} * chunk);
  const uint32_t word_bits = word_size * 8 > 64 ? 64 : word_size * 8;
  const kam_reloc_status_type status =
      truncate ? kam_reloc_done
               : kam_check_overflow(is_signed ? complain_as_signed : complain_as_unsigned, length,
                                    0, word_bits, value);
  // `start` counts from the least significant bit and names the field's top bit when lsb0 is set;
  // otherwise it counts from the most significant bit and names the first bit. For an 8-bit field
  // in a 4-byte word, lsb0 with start 15 gives shift 8, and the other numbering with start 8 gives
  // shift 16.
  const uint32_t shift = (lsb0 ? start + 1 - length : word_size * 8 - (start + length)) & 63;
  const uint64_t mask = kam_low_ones(length);
  x = (x & ~(mask << shift)) | ((value & mask) << shift);
  // Runs backwards because the lowest bits belong to the last chunk, mirroring the load loop.
  for (uint32_t i = chunks; i-- > 0;) {
    store(x, at + uint64_t{i} * chunk);
    x = chunk_bits == 64 ? 0 : x >> chunk_bits;
  }
  return status;
}

// Picks the symbol type written for a common symbol in a relocatable link, the one kind of link
// where the choice applies. Settings other than 1 and 2 keep the type as it was.
unsigned elf_link_convert_common_type(kam_link_info* info, unsigned type) {
  if (!kam_link_relocatable(info)) KAM_ABORT();
  switch (info->elf_stt_common) {
    case 2:
      return STT_OBJECT;
    case 1:
      return STT_COMMON;
    default:
      return type;
  }
}

// ---------------------------------------------------------------------------
// Fixing symbol flags before dynamic sizing.

bool elf_link_fix_symbol_flags(elf_link_hash_entry* h, elf_fix_walk_state* state) {
  // Settles an entry's regular and shared flags, hides it where its binding allows, then
  // reconciles it with its weak aliases. The order matters, because the hiding tests read
  // `def_in_regular`, which the earlier steps may set. False stops the walk.
  kam_link_info* info = state->info;
  // The common symbol, defined in a regular object, wanting no PLT entry,
  // without a hidden version or a weak alias: no step below changes it.
  if (!h->from_non_elf && h->def_in_regular && !h->wants_plt && !h->weak_alias_member &&
      (h->base.type == link_sym_defined || h->base.type == link_sym_weak_defined) &&
      h->version_kind != version_hidden) {
    // Even such a plain symbol goes the long way when the backend has a fixup hook, since the hook
    // must see it.
    const elf_backend_data* bed = elf_link_backend(info);
    if (bed == nullptr || bed->check_symbol_fixup == nullptr) return true;
  }
  if (h->from_non_elf) {
    // Flags for a symbol from a non-ELF file were not kept up during loading, so they are derived
    // here from where the real entry ended up: undefined or defined by an ELF file means a regular
    // reference, otherwise a regular definition.
    h = elf_follow_links(h);
    if (!elf_entry_defined(h)) {
      h->ref_regular = 1;
      h->strong_ref_regular = 1;
    } else if (h->base.def_section != nullptr && kam_is_elf(h->base.def_section->owner)) {
      h->ref_regular = 1;
      h->strong_ref_regular = 1;
    } else {
      h->def_in_regular = 1;
    }
    // A symbol shared libraries refer to or define must be in the dynamic table; one without an
    // index is entered now. `failed` records the error for the caller of the walk.
    if (h->dynsym_index == -1 && (h->ref_shared || h->def_in_shared) &&
        !_kam_elf_enter_dynamic_symbol(info, h)) {
      state->failed = true;
      return false;
    }
  } else if (elf_entry_defined(h) && !h->def_in_regular) {
    asection* sec = h->base.def_section;
    kam* owner = sec != nullptr ? sec->owner : nullptr;
    // Covers definitions from a non-ELF file, and absolute ones that have no owner and do not come
    // from a shared library, such as those made by the linker itself.
    if ((owner != nullptr && !kam_is_elf(owner)) ||
        (owner == nullptr && sec != nullptr && kam_is_abs_section(sec) && !h->def_in_shared))
      h->def_in_regular = 1;
  }

  const elf_backend_data* bed = elf_link_backend(info);
  if (bed != nullptr && bed->check_symbol_fixup != nullptr &&
      !bed->check_symbol_fixup(info, &h->base))
    return false;

  if (h->base.type == link_sym_defined && h->ref_regular && !h->def_in_regular &&
      !h->def_in_shared) {
    kam* owner = h->base.def_section != nullptr ? h->base.def_section->owner : nullptr;
    if (owner == nullptr ||
        ((owner->file_flags & KAM_FILE_DYNAMIC) == 0 && (owner->file_flags & KAM_FILE_PLUGIN_DUMMY) == 0))
      h->def_in_regular = 1;
  }

  // Read after the backend hook, so the tests below see any change it made.
  const unsigned vis = elf_entry_visibility(h);
  // (Asked only of a symbol wanting a PLT entry.)
  auto binds_symbolically = [info, h] {
    return !h->unique_binding &&
           (info->symbolic || h->bounds_symbol || (info->dynamic && !h->listed_dynamic));
  };
  if ((h->base.type == link_sym_undefined && h->base.symtab_index == -3) ||
      (h->base.type == link_sym_weak_undefined && vis != STV_DEFAULT)) {
    elf_link_hide_symbol(info, h, true);
  } else if (kam_link_executable(info) && h->version_kind == version_hidden && h->def_in_regular &&
             !h->listed_dynamic && !h->ref_shared && !info->export_dynamic) {
    elf_link_hide_symbol(info, h, true);
  } else if (h->wants_plt && kam_link_pic(info) && elf_link_table_of(info) != nullptr &&
             h->def_in_regular && (binds_symbolically() || vis != STV_DEFAULT)) {
    // A definition that cannot be preempted needs no PLT entry. The last argument is true for
    // internal and hidden visibility; a protected symbol, or one that merely binds symbolically,
    // passes false.
    elf_link_hide_symbol(info, h, vis == STV_INTERNAL || vis == STV_HIDDEN);
  }

  if (h->weak_alias_member) {
    // Aliases form a ring through `weak_alias`, in which the strong definition is the member
    // without `weak_alias_member`. The step limit ends the walk should the ring hold no such
    // member.
    elf_link_hash_entry* def = h->alias_or_hash.weak_alias;
    for (uint32_t guard = 0; def != nullptr && def->weak_alias_member && guard < (1u << 20); guard++)
      def = def->alias_or_hash.weak_alias;
    if (def == nullptr) return true;
    // If the strong name is now defined by a regular object or is no longer a plain definition,
    // the names need not share an address any more. The whole ring is dissolved by clearing the
    // mark on its other members.
    if (def->def_in_regular || def->base.type != link_sym_defined) {
      elf_link_hash_entry* p = def->alias_or_hash.weak_alias;
      for (uint32_t guard = 0; p != nullptr && p != def && guard < (1u << 20); guard++) {
        // `next` is fetched before the entry is changed, and the walk ends on coming back to
        // `def`.
        elf_link_hash_entry* next = p->alias_or_hash.weak_alias;
        p->weak_alias_member = 0;
        p = next;
      }
    } else {
      elf_link_hash_entry* real = elf_follow_links(h);
      KAM_ASSERT(elf_entry_defined(real));
      KAM_ASSERT(def->def_in_shared);
      if (bed != nullptr && bed->merge_indirect_symbol != nullptr)
        bed->merge_indirect_symbol(info, &def->base, &real->base);
      else
        _kam_elf_transfer_indirect_symbol(info, &def->base, &real->base);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Dynamic-symbol numbering.

bool elf_renumber_global_dynsym(kam_link_hash_entry* base, void* counter) {
  elf_link_hash_entry* h = elf_entry_of(base);
  // -1 marks a symbol without a dynamic table entry. The counter is incremented before use, so the
  // first symbol gets the starting value plus one.
  if (h->made_local || h->dynsym_index == -1) return true;
  h->dynsym_index = static_cast<int64_t>(++*static_cast<uint64_t*>(counter));
  return true;
}

// The counterpart for entries made local. The two callbacks select disjoint sets, so passing one
// counter through both walks gives the groups adjoining ranges with no number used twice.
bool elf_renumber_local_dynsym(kam_link_hash_entry* base, void* counter) {
  elf_link_hash_entry* h = elf_entry_of(base);
  if (!h->made_local || h->dynsym_index == -1) return true;
  h->dynsym_index = static_cast<int64_t>(++*static_cast<uint64_t*>(counter));
  return true;
}

// Replaces the string-pool handle kept in `dynstr_offset` with the final offset. It must run once
// per entry, as a second run would hand an offset back to the pool as if it were a handle.
bool elf_adjust_dynstr_offset(kam_link_hash_entry* base, void* pool) {
  elf_link_hash_entry* h = elf_entry_of(base);
  if (h->dynsym_index != -1)
    h->dynstr_offset = static_cast<uint32_t>(
        _kam_elf_strpool_offset_of(static_cast<elf_string_pool*>(pool), h->dynstr_offset));
  return true;
}

// Tells whether `name` is needed by a library that itself counts. An entry whose owner has the
// tested class bit set counts only if the owner's soname is found, by the same rule, earlier in
// the list. Each recursion searches just the entries before `l`, so it ends even when two
// libraries need each other.
bool elf_on_needed_list(const char* name, kam_link_needed_list* list, kam_link_needed_list* stop) {
  for (kam_link_needed_list* l = list; l != nullptr && l != stop; l = l->next) {
    if (strcmp(l->name, name) != 0) continue;
    kam* owner = l->owner;
    if (owner == nullptr || !kam_is_elf(owner) || elf_object_of(owner) == nullptr ||
        (elf_object_of(owner)->dyn_lib_class & 1) == 0)
      return true;
    const char* soname = elf_object_of(owner)->dt_name;
    if (soname != nullptr && elf_on_needed_list(soname, list, l)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Comparators and the symbol buckets.

int elf_sort_alias_candidates(const void* a, const void* b) {
  const elf_link_hash_entry* h1 = *static_cast<elf_link_hash_entry* const*>(a);
  const elf_link_hash_entry* h2 = *static_cast<elf_link_hash_entry* const*>(b);
  const int64_t dv = static_cast<int64_t>(h1->base.def_value - h2->base.def_value);
  if (dv != 0) return dv > 0 ? 1 : -1;
  const uint32_t id1 = h1->base.def_section != nullptr ? h1->base.def_section->id : 0;
  const uint32_t id2 = h2->base.def_section != nullptr ? h2->base.def_section->id : 0;
  if (id1 != id2) return id1 > id2 ? 1 : -1;
  const int64_t ds = static_cast<int64_t>(h1->size - h2->size);
  if (ds != 0) return ds > 0 ? 1 : -1;
  if (h1->sym_type != h2->sym_type) return h1->sym_type > h2->sym_type ? 1 : -1;
  const char* n1 = h1->base.root.string;
  const char* n2 = h2->base.root.string;
  size_t i = 0;
  while (n1[i] != '\0' && n1[i] == n2[i]) i++;
  if (n1[i] == n2[i]) return 0;
  // At the first difference an underscore sorts first, even ahead of the end of the string:
  // "_environ" precedes "environ", and "foo_" precedes "foo". The equal case was handled above, so
  // at most one side is an underscore here.
  if (n1[i] == '_') return -1;
  if (n2[i] == '_') return 1;
  return static_cast<unsigned char>(n1[i]) < static_cast<unsigned char>(n2[i]) ? -1 : 1;
}

int elf_symbol_shndx_compare(const void* a, const void* b) {
  const Elf_Internal_Sym* s1 = *static_cast<const Elf_Internal_Sym* const*>(a);
  const Elf_Internal_Sym* s2 = *static_cast<const Elf_Internal_Sym* const*>(b);
  if (s1->st_shndx != s2->st_shndx) return s1->st_shndx > s2->st_shndx ? 1 : -1;
  // qsort is not stable. Comparing the pointers, which point into one array, keeps symbols of the
  // same section in table order.
  if (s1 != s2) return s1 > s2 ? 1 : -1;
  return 0;
}

// Equal names fall back to the symbol address, so the result does not depend on how qsort treats
// ties.
int elf_symbol_name_compare(const void* a, const void* b) {
  const auto* s1 = static_cast<const elf_named_symbol*>(a);
  const auto* s2 = static_cast<const elf_named_symbol*>(b);
  const int c = strcmp(s1->name, s2->name);
  if (c != 0) return c;
  if (s1->symbol != s2->symbol) return s1->symbol > s2->symbol ? 1 : -1;
  return 0;
}

// Groups the defined symbols by section index. Header, buckets and records share one allocation,
// and each bucket points at its run of records. Indexes 5, 2, 5 give two buckets: section 2 with
// one record, and section 5 with two records starting at records[1]. Returns null when memory runs
// out.
elf_symbol_buckets* elf_build_symbol_buckets(uint64_t count, const Elf_Internal_Sym* syms) {
  // At least one slot is requested, so an empty symbol table is not mistaken for a failed
  // allocation.
  std::unique_ptr<const Elf_Internal_Sym*, decltype(&free)> ptrs(
      static_cast<const Elf_Internal_Sym**>(kam_heap_alloc((count != 0 ? count : 1) * sizeof(void*))),
      &free);
  if (ptrs == nullptr) return nullptr;
  uint64_t n = 0;
  for (uint64_t i = 0; i < count; i++)
    if (syms[i].st_shndx != SHN_UNDEF) ptrs.get()[n++] = &syms[i];
  qsort(ptrs.get(), n, sizeof(void*), elf_symbol_shndx_compare);
  // The pointers are sorted by section now, so counting the changes of index gives the number of
  // buckets needed to size the block.
  uint64_t buckets = 0;
  for (uint64_t i = 0; i < n; i++)
    if (i == 0 || ptrs.get()[i]->st_shndx != ptrs.get()[i - 1]->st_shndx) buckets++;
  const uint64_t bytes = sizeof(elf_symbol_buckets) + buckets * sizeof(elf_symbol_bucket) +
                         n * sizeof(elf_symbol_bucket_record);
  auto* t = static_cast<elf_symbol_buckets*>(kam_heap_alloc(bytes));
  if (t == nullptr) return nullptr;
  t->bucket_count = buckets;
  t->buckets = reinterpret_cast<elf_symbol_bucket*>(t + 1);
  t->records = reinterpret_cast<elf_symbol_bucket_record*>(t->buckets + buckets);
  t->record_count = n;
  elf_symbol_bucket* b = t->buckets - 1;
  for (uint64_t i = 0; i < n; i++) {
    const Elf_Internal_Sym* s = ptrs.get()[i];
    // The test for i == 0 opens the first bucket before `b` is used.
    if (i == 0 || s->st_shndx != ptrs.get()[i - 1]->st_shndx) {
      ++b;
      b->first = &t->records[i];
      b->count = 0;
      b->shndx = s->st_shndx;
    }
    b->count++;
    t->records[i] = {s->st_name, s->st_info, s->st_other};
  }
  // Checks that the three parts fill the block exactly, so the size computed above and the pointer
  // layout cannot drift apart unnoticed.
  KAM_ASSERT(reinterpret_cast<char*>(t->records + n) == reinterpret_cast<char*>(t) + bytes);
  return t;
}

// ---------------------------------------------------------------------------
// Dynamic-relocation sorting.

uint64_t elf_ext_r_offset_32le(const void* p) { return kam_load_le32(p); }
// r_offset is the first field of both Rel and Rela records, so one reader per width and byte order
// serves both forms.
uint64_t elf_ext_r_offset_32be(const void* p) { return kam_load_be32(p); }
uint64_t elf_ext_r_offset_64le(const void* p) { return kam_load_le64(p); }
uint64_t elf_ext_r_offset_64be(const void* p) { return kam_load_be64(p); }

// Puts relative relocations first and then groups the rest by symbol. `key` serves here as a mask
// that selects the part of r_info to compare, and the offset orders relocations within a group.
int elf_dynrel_sort_by_symbol(const void* a, const void* b) {
  const auto* r1 = static_cast<const elf_dynrel_sort_record*>(a);
  const auto* r2 = static_cast<const elf_dynrel_sort_record*>(b);
  const bool rel1 = r1->reloc_class == reloc_class_relative;
  const bool rel2 = r2->reloc_class == reloc_class_relative;
  if (rel1 != rel2) return rel1 ? -1 : 1;
  const uint64_t k1 = r1->rela.r_info & r1->key;
  const uint64_t k2 = r2->rela.r_info & r2->key;
  if (k1 != k2) return k1 < k2 ? -1 : 1;
  if (r1->rela.r_offset != r2->rela.r_offset) return r1->rela.r_offset < r2->rela.r_offset ? -1 : 1;
  return 0;
}

// Orders by relocation class, then `key`, then offset. Here `key` is compared as a plain value,
// not used as a mask, so it has to be refilled between a sort by symbol and this one.
int elf_dynrel_sort_by_class(const void* a, const void* b) {
  const auto* r1 = static_cast<const elf_dynrel_sort_record*>(a);
  const auto* r2 = static_cast<const elf_dynrel_sort_record*>(b);
  if (r1->reloc_class != r2->reloc_class) return r1->reloc_class < r2->reloc_class ? -1 : 1;
  if (r1->key != r2->key) return r1->key < r2->key ? -1 : 1;
  if (r1->rela.r_offset != r2->rela.r_offset) return r1->rela.r_offset < r2->rela.r_offset ? -1 : 1;
  return 0;
}
