// Serialising dictionaries: the static part as it stands and the dynamic
// part encoded, the symbol-type sections, the variables and the final
// string table; compression and the other byte order on request.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

#include "ctf/ctf_archive.h"
#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"
#include "support/host.h"

namespace {

// Flags of a symbol-type section being written.
constexpr int CTF_SYMTYPETAB_FUNC_SECTION = 1;  // the function-info section
constexpr int CTF_SYMTYPETAB_EMIT_PAD = 2;      // one slot per reported symbol
constexpr int CTF_SYMTYPETAB_ALWAYS_INDEX = 4;  // indexed, whatever was reported

// Structs and unions get separate handling when sizes are worked out, because their members take
// 12 or 16 bytes each depending on how big the whole type is.
bool is_sou(uint32_t kind) { return kind == CTF_K_STRUCT || kind == CTF_K_UNION; }

// Joins the two 32-bit halves of a long size. With hi 1 and lo 8 the result is 0x100000008. The
// cast comes before the shift because shifting a 32-bit value by 32 is undefined.
uint64_t big_size(const ctf_dyntype* dtd) {
  return (static_cast<uint64_t>(dtd->dtd_data.ctt_bigsize_hi) << 32) | dtd->dtd_data.ctt_bigsize_lo;
}

// The size word a dynamic type is written with.
uint64_t written_size(const ctf_dyntype* dtd) {
  const uint32_t kind = dtd->dtd_data.ctt_info >> 26;
  // A struct or union may be held in memory in the long form while its real size is small. One
  // held with the sentinel, hi 0 and lo 24 is written with size word 24 and so takes the short
  // record. If the size reaches the sentinel value, the sentinel itself is returned and the long
  // record is kept.
  if (is_sou(kind) && dtd->dtd_data.ctt_sizetype == CTF_LSIZE_SENT) {
    const uint64_t s = big_size(dtd);
    return s < CTF_LSIZE_SENT ? s : CTF_LSIZE_SENT;
  }
  return dtd->dtd_data.ctt_sizetype;
}

// Returns the number of bytes that follow the type record in the output. ctf_serialize adds these
// up to size the buffer and ctf_emit_dynamic_types advances by the same amounts, so a change to a
// kind here has to be made there too.
uint64_t vbytes_of(const ctf_dyntype* dtd) {
  const uint32_t kind = dtd->dtd_data.ctt_info >> 26;
  const uint64_t vlen = LWEND_INFO_VLEN(dtd->dtd_data.ctt_info);
  switch (kind) {
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
      return 4;
    case CTF_K_ARRAY:
      return 12;
    case CTF_K_SLICE:
      return 8;
    case CTF_K_FUNCTION:
      // Argument lists are padded to an even number of 32-bit words: 3 arguments take 4 words, or
      // 16 bytes, and 2 arguments take 8 bytes.
      return (vlen + (vlen & 1)) * 4;
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      // Depends on the full size, not on the size word, and must make the same choice as the lng
      // test in ctf_emit_dynamic_types. Five members take 60 bytes below the threshold and 80 from
      // it upwards.
      return vlen * (big_size(dtd) >= CTF_LSTRUCT_THRESH ? 16 : 12);
    case CTF_K_ENUM:
      return vlen * 8;
    default:
      return 0;
  }
}

// The name is borrowed from the key of the symbol table it was read from, so an entry is good only
// while that table keeps the key.
struct sym_entry {
  const char* name;
  uint32_t type;
};

int compare_sym(const void* a, const void* b, void*) {
  return strcmp(static_cast<const sym_entry*>(a)->name, static_cast<const sym_entry*>(b)->name);
}

// The (name, type) pairs of a symbol table, sorted by name.
sym_entry* sorted_syms(ctf_dict* fp, ctf_dynhash* h, uint64_t* count) {
  const uint64_t n = ctf_dynhash_elements(h);
  // An empty table still allocates one entry, since malloc(0) may return null and callers take
  // null to mean failure.
  sym_entry* v = static_cast<sym_entry*>(malloc((n != 0 ? n : 1) * sizeof(sym_entry)));
  if (v == nullptr) {
    ctf_set_errno(fp, EAGAIN);
    return nullptr;
  }
  ctf_iter* it = nullptr;
  void* key;
  void* value;
  uint64_t k = 0;
  int err;
  // The step call returns 0 for each entry and an error code at the end, so the normal way out is
  // ECTF_NEXT_END. The test on k keeps writes inside the array sized from the element count.
  while ((err = ctf_dynhash_step(h, &it, &key, &value)) == 0)
    if (k < n) v[k++] = {static_cast<const char*>(key), static_cast<uint32_t>(ctf_word_of(value))};
  if (err != ECTF_NEXT_END) {
    free(v);
    ctf_report(fp, 0, err, "error serializing symtypetabs");
    ctf_set_errno(fp, err);
    return nullptr;
  }
  // The sort fixes one order for both the type table and its index, which ctf_serialize writes
  // from this same array. It also makes the output independent of hash order.
  ctf_sort_with_arg(v, k, sizeof(sym_entry), compare_sym, nullptr);
  *count = k;
  return v;
}

// Context for compare_var: a variable record holds only a name offset, so comparing names needs
// the dictionary and the finished string table to look them up in.
struct var_sort_arg {
  ctf_dict* fp;
  const ctf_strtab_view* strtab;
};

// Works only once ctf_str_write_strtab has run, because the ctv_name offsets are looked up in the
// view that call returns.
int compare_var(const void* a, const void* b, void* arg) {
  const var_sort_arg* x = static_cast<const var_sort_arg*>(arg);
  const ctf_variable_t* va = static_cast<const ctf_variable_t*>(a);
  const ctf_variable_t* vb = static_cast<const ctf_variable_t*>(b);
  return strcmp(ctf_string_in(x->fp, va->ctv_name, x->strtab), ctf_string_in(x->fp, vb->ctv_name, x->strtab));
}

// Appends the dynamic types at OUT, which has room for them.
unsigned char* ctf_emit_dynamic_types(ctf_dict* fp, unsigned char* out) {
  // Types are written in chain order. CTF stores no id with a type and derives it from position,
  // so writing them in another order would change which type each reference means.
  for (void* e = fp->ctf_dyntypes.first; e != nullptr; e = ctf_chain_next_of(e)) {
    ctf_dyntype* dtd = static_cast<ctf_dyntype*>(e);
    const uint32_t kind = dtd->dtd_data.ctt_info >> 26;
    const uint32_t vlen = LWEND_INFO_VLEN(dtd->dtd_data.ctt_info);
    const uint64_t wsize = written_size(dtd);
    ctf_type_t* tp = reinterpret_cast<ctf_type_t*>(out);
    // The short record leaves out the two bigsize words. Only a size word equal to the sentinel
    // tells a reader that they are present, so the record length must follow wsize and not the
    // form held in memory.
    const size_t reclen = wsize == CTF_LSIZE_SENT ? CTF_LTYPE_SIZE : CTF_STYPE_SIZE;
    memcpy(out, &dtd->dtd_data, reclen);
    uint32_t nameoff = 0;
    if (dtd->dtd_data.ctt_nameoff != 0) {
      const char* s = ctf_string_raw(fp, dtd->dtd_data.ctt_nameoff);
      // The address of the name field in the output goes along with the string, which ties that
      // slot to the string table written later. The slot must therefore stay where it is until
      // ctf_str_write_strtab has run.
      if (s != nullptr) nameoff = ctf_str_intern_ref(fp, s, &tp->ctt_nameoff);
    }
    tp->ctt_nameoff = nameoff;
    tp->ctt_sizetype = static_cast<uint32_t>(wsize);
    if (wsize == CTF_LSIZE_SENT) {
      const uint64_t s = big_size(dtd);
      tp->ctt_bigsize_hi = static_cast<uint32_t>(s >> 32);
      tp->ctt_bigsize_lo = static_cast<uint32_t>(s);
    }
    out += reclen;
    switch (kind) {
      case CTF_K_INTEGER:
      case CTF_K_FLOAT:
      case CTF_K_ARRAY:
      case CTF_K_SLICE:
      case CTF_K_FUNCTION: {
        const uint64_t n = vbytes_of(dtd);
        if (n != 0) {
          // If the stored data is absent or shorter than n, the area is zeroed. The output comes
          // from malloc, so skipping this would leave stray heap bytes in the result.
          if (dtd->dtd_vlen != nullptr && dtd->dtd_vlen_alloc >= n)
            memcpy(out, dtd->dtd_vlen, n);
          else
            memset(out, 0, n);
        }
        out += n;
        break;
      }
      case CTF_K_STRUCT:
      case CTF_K_UNION: {
        // Picks the member form for the whole type: every member of one struct is written in the
        // same width, 16 bytes for large types and 12 for the rest.
        const bool lng = big_size(dtd) >= CTF_LSTRUCT_THRESH;
        for (uint32_t i = 0; i < vlen; ++i) {
          // In memory members are spaced 16 bytes apart whatever form is written, so the source
          // steps by 16 even when the output steps by 12.
          unsigned char* src = dtd->dtd_vlen + 16 * i;
          uint32_t* own_name = reinterpret_cast<uint32_t*>(src);
          const char* s = *own_name != 0 ? ctf_string_raw(fp, *own_name) : nullptr;
          // The name slot inside the dictionary's own member record is interned too, besides the
          // output slot below, since the dictionary stays in use after it has been written.
          if (s != nullptr) ctf_str_intern_movable(fp, s, own_name);
          if (lng) {
            memcpy(out, src, 16);
          } else {
            // Narrows a long member of name, high offset, type and low offset to the short order
            // of name, offset and type. That is why bytes 12 to 15 go to position 4 and the type
            // stays at 8. The high offset word is dropped.
            ctf_put32(out, ctf_get32(src));
            ctf_put32(out + 4, ctf_get32(src + 12));
            ctf_put32(out + 8, ctf_get32(src + 8));
          }
          uint32_t* out_name = reinterpret_cast<uint32_t*>(out);
          *out_name = s != nullptr ? ctf_str_intern_ref(fp, s, out_name) : 0;
          out += lng ? 16 : 12;
        }
        break;
      }
      // Enumerators are 8 bytes both in memory and in the output, so each is copied whole and only
      // its name offset is replaced.
      case CTF_K_ENUM:
        for (uint32_t i = 0; i < vlen; ++i) {
          unsigned char* src = dtd->dtd_vlen + 8 * i;
          uint32_t* own_name = reinterpret_cast<uint32_t*>(src);
          const char* s = *own_name != 0 ? ctf_string_raw(fp, *own_name) : nullptr;
          if (s != nullptr) ctf_str_intern_movable(fp, s, own_name);
          memcpy(out, src, 8);
          uint32_t* out_name = reinterpret_cast<uint32_t*>(out);
          *out_name = s != nullptr ? ctf_str_intern_ref(fp, s, out_name) : 0;
          out += 8;
        }
        break;
      default:
        break;
    }
  }
  // Returns the position just past the last type, which ctf_serialize compares with the size it
  // computed beforehand.
  return out;
}

// Repeats until everything is written, since a write may take only part of the data: if 4 of 10
// bytes go out, the next call offers the other 6. On failure errno holds the reason, and some
// bytes may already have reached the descriptor.
bool write_all(int fd, const void* buf, uint64_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    int64_t n = host_write(fd, p, len);
    if (n < 0) {
      // An interrupted write moved nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // A write of zero bytes sets no errno and would make this loop spin forever, so it is turned
    // into an I/O error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<uint64_t>(n);
  }
  return true;
}


// ---------------------------------------------------------------------------
// Symbol-type sections laid out against the symbols the linker reported.

// The link flag that keeps symbol types the linker did not report.
constexpr int kLinkKeepUnreported = 16;

// These match the ELF symbol types for data objects and functions, and are compared with the
// st_type the linker reported.
constexpr uint32_t kElfObject = 1;
constexpr uint32_t kElfFunction = 2;

// The measured layout of one section, filled by ctf_symtab_density and followed by both writers.
// When padded is set, idxsize is 0 and position alone identifies a symbol; otherwise size and
// idxsize are equal and entry i of the index names slot i.
struct symtab_plan {
  bool padded;
  uint64_t count;
  // Highest symbol index among the typed symbols. The padded table ends there, so later symbols
  // cost no pads.
  uint64_t maxidx;
  uint64_t size;
  uint64_t idxsize;
  uint64_t pad;  // bytes of pads the padded form needs
};

// The trace line of a measured section.
void trace_density(bool functions, const symtab_plan& plan) {
  if (!ctf_debug_enabled()) return;
  const int count = static_cast<int>(plan.count), max = static_cast<int>(plan.maxidx);
  const int unpadded = static_cast<int>(4 * plan.count), pad = static_cast<int>(plan.pad);
  if (functions)
    ctf_debug_print("Function symtypetab: %i functions, max %i, unpadded size %i, %i bytes of pads, index size %i\n",
                    count, max, unpadded, pad, unpadded);
  else
    ctf_debug_print("Object symtypetab: %i objects, max %i, unpadded size %i, %i bytes of pads, index size %i\n",
                    count, max, unpadded, pad, unpadded);
}

// The trace lines that open the writing of a section.
void trace_section(bool functions, bool unindexed, uint64_t size, uint64_t outmax, uint64_t n, int flags) {
  if (!ctf_debug_enabled()) return;
  if (unindexed)
    ctf_debug_print(functions ? "Emitting unindexed func symtypetab\n" : "Emitting unindexed objt symtypetab\n");
  else
    ctf_debug_print(functions ? "Emitting indexed func symtypetab\n" : "Emitting indexed objt symtypetab\n");
  ctf_debug_print("Emitting table of size %i, outmax %u, %u symtypetab entries, flags %i\n", static_cast<int>(size),
                  static_cast<unsigned>(outmax), static_cast<unsigned>(n), flags);
}
void trace_index(uint64_t size, uint64_t n, int flags) {
  ctf_debug_print("Emitting index of size %i, %u entries reported by linker, flags %i\n", static_cast<int>(size),
                  static_cast<unsigned>(n), flags);
}

// Yields null for a name the linker did not report, which callers use as the test for an unknown
// symbol.
ctf_linker_symbol* reported(ctf_dict* symfp, const char* name) {
  return static_cast<ctf_linker_symbol*>(ctf_dynhash_get(symfp->ctf_reported_syms, name));
}

// Measures one section against the reported symbols, removing from the
// section's table the names the linker does not know or types otherwise.
bool ctf_symtab_density(ctf_dict* fp, ctf_dict* symfp, ctf_dynhash* table, bool functions,
                    symtab_plan* plan) {
  *plan = {};
  // With nothing reported, the plan stays all zero and the table is left untouched, so the section
  // comes out empty.
  if (symfp->ctf_reported_syms == nullptr || ctf_dynhash_elements(symfp->ctf_reported_syms) == 0)
    return true;
  const uint32_t want = functions ? kElfFunction : kElfObject;
  // Starts as the set of reported symbols of the wanted type. Each one that turns out to have a
  // CTF type is removed in the second walk, and what remains are the candidates for pads.
  ctf_keyset* known = ctf_keyset_new(probe_table_string_hash, probe_table_string_equal, nullptr);
  if (known == nullptr) {
    ctf_set_errno(fp, ENOMEM);
    return false;
  }
  ctf_iter* it = nullptr;
  void* key;
  void* value;
  int err;
  while ((err = ctf_dynhash_step(symfp->ctf_reported_syms, &it, &key, &value)) == 0) {
    const ctf_linker_symbol* sym = static_cast<const ctf_linker_symbol*>(value);
    if (sym->st_nameidx_set) {
      // The iterator has to be released by hand when a walk stops early; the paths that run to the
      // end do not do this.
      ctf_iter_free(it);
      ctf_keyset_free(known);
      ctf_internal_failure(fp, __FILE__, __LINE__, "!sym->st_nameidx_set");
      return false;
    }
    if (sym->st_type == want && !ctf_symbol_ignored(sym) && ctf_keyset_add(known, sym->st_name) < 0) {
      ctf_iter_free(it);
      ctf_keyset_free(known);
      ctf_set_errno(fp, ENOMEM);
      return false;
    }
  }
  if (err != ECTF_NEXT_END) {
    ctf_keyset_free(known);
    ctf_report(fp, 0, err, "iterating over linker-known symbols during serialization");
    ctf_set_errno(fp, err);
    return false;
  }
  // Names to drop are gathered first: the table cannot change while it is
  // walked.
  std::vector<const char*> drop;
  while ((err = ctf_dynhash_step(table, &it, &key, nullptr)) == 0) {
    const char* name = static_cast<const char*>(key);
    const ctf_linker_symbol* sym = reported(symfp, name);
    if (sym == nullptr) {
      drop.push_back(name);
      continue;
    }
    // An ignored symbol stays in the table but is not counted. takes_slot refuses it as well, so
    // the count and the slots written still agree.
    if (ctf_symbol_ignored(sym)) continue;
    if (sym->st_type != want) {
      ctf_report(fp, 1, 0,
                 functions ? "symbol %s (%x) added to CTF as a function but is of type %x.  The "
                             "symbol type lookup tables are probably corrupted"
                           : "symbol %s (%x) added to CTF as a data object but is of type %x.  The "
                             "symbol type lookup tables are probably corrupted",
                 name, sym->st_symidx, sym->st_type);
      // A type mismatch is only a warning: the name loses its entry and serialising goes on.
      drop.push_back(name);
      continue;
    }
    ctf_keyset_delete(known, sym->st_name);
    if (sym->st_symidx > plan->maxidx) plan->maxidx = sym->st_symidx;
    ++plan->count;
  }
  if (err != ECTF_NEXT_END) {
    ctf_keyset_free(known);
    ctf_report(fp, 0, err, "iterating over CTF symtypetab during serialization");
    ctf_set_errno(fp, err);
    return false;
  }
  for (const char* name : drop) ctf_dynhash_delete(table, name);
  uint64_t pads = 0;
  const void* k;
  while ((err = ctf_keyset_step(known, &it, &k)) == 0) {
    const ctf_linker_symbol* sym = reported(symfp, static_cast<const char*>(k));
    // Only untyped symbols at or below the highest typed index need a pad. If the last typed
    // symbol has index 9, an untyped one at 7 costs 4 bytes and one at 12 costs nothing.
    if (sym != nullptr && sym->st_symidx <= plan->maxidx) ++pads;
  }
  ctf_keyset_free(known);
  if (err != ECTF_NEXT_END) {
    ctf_report(fp, 0, err, "iterating over linker-known symbols during CTF serialization");
    ctf_set_errno(fp, err);
    return false;
  }
  const uint64_t unpadded = 4 * plan->count;
  const uint64_t pad = 4 * pads;
  // The padded form wins while the pads take less than three quarters of the padded table. With 10
  // typed symbols (40 bytes), 29 pads give 156 * 0.75 = 117 > 116 and the table is padded; 30 pads
  // give 120 > 120, which is false, so it is indexed. A section with no typed symbols is never
  // padded.
  plan->padded = plan->count != 0 && static_cast<double>(pad + unpadded) * 0.75 > static_cast<double>(pad);
  plan->size = plan->padded ? unpadded + pad : unpadded;
  plan->idxsize = plan->padded ? 0 : 4 * plan->count;
  plan->pad = pad;
  return true;
}

// Whether SYM takes a slot of the section of the given kind.
bool takes_slot(ctf_dict* fp, const ctf_linker_symbol* sym, bool functions) {
  if (sym == nullptr || ctf_symbol_ignored(sym)) return false;
  if (sym->st_type != (functions ? kElfFunction : kElfObject)) return false;
  // A name that has a type in the other table gets no slot here, not even a pad. This is why
  // ctf_serialize measures both sections, and so prunes both tables, before it writes either.
  ctf_dynhash* other = functions ? fp->ctf_object_syms : fp->ctf_function_syms;
  return ctf_dynhash_get(other, sym->st_name) == nullptr;
}

// Writes the index of an indexed section: the name offset of every entry
// ctf_write_symtypetab wrote, in the same order.
bool ctf_write_symtypetab_index(ctf_dict* fp, ctf_dict* symfp, bool functions,
                                const symtab_plan& plan, const std::vector<const char*>& names,
                                unsigned char* idx) {
  trace_index(plan.idxsize, names.size(), functions ? CTF_SYMTYPETAB_FUNC_SECTION : 0);
  if (plan.idxsize == 0) return true;
  // An index beside a padded table would be meaningless, because the pads have no entries in it.
  if (!CTF_INTERNAL_CHECK(fp, !plan.padded)) return false;
  ctf_dynhash* table = functions ? fp->ctf_function_syms : fp->ctf_object_syms;
  uint64_t written = 0;
  for (const char* name : names) {
    const ctf_linker_symbol* sym = reported(symfp, name);
    // The tests here must skip the same names that ctf_write_symtypetab skips. One name too many
    // or too few would shift every later index entry away from its type.
    if (!takes_slot(fp, sym, functions)) continue;
    if (ctf_dynhash_get(table, name) == nullptr) continue;
    if (!CTF_INTERNAL_CHECK(fp, (written + 1) * 4 <= plan.idxsize)) return false;
    uint32_t* r = reinterpret_cast<uint32_t*>(idx + 4 * written++);
    *r = ctf_str_intern_ref(fp, name, r);
  }
  return true;
}

// Writes a section in the padded form (one slot per reported symbol up to
// the highest typed one) or the indexed form (one slot per typed name of
// NAMES); its index is written by ctf_write_symtypetab_index.
bool ctf_write_symtypetab(ctf_dict* fp, ctf_dict* symfp, bool functions, const symtab_plan& plan,
                          const std::vector<const char*>& names, unsigned char* out) {
  ctf_dynhash* table = functions ? fp->ctf_function_syms : fp->ctf_object_syms;
  uint64_t written = 0;
  // Affects only the trace output; plan.padded decides which form is written.
  const bool unindexed = plan.idxsize == 0 && symfp->ctf_reported_by_index != nullptr;
  trace_section(functions, unindexed, plan.size, plan.maxidx, unindexed ? symfp->ctf_dynsymmax + 1 : names.size(),
                (functions ? CTF_SYMTYPETAB_FUNC_SECTION : 0) | (unindexed ? CTF_SYMTYPETAB_EMIT_PAD : 0));
  if (plan.size == 0) return true;
  if (plan.padded) {
    // Walks the symbols by index, because a padded table has no names and a reader must reach a
    // slot by counting symbols in the same order.
    for (uint64_t i = 0; i <= symfp->ctf_dynsymmax; ++i) {
      const ctf_linker_symbol* sym = symfp->ctf_reported_by_index[i];
      if (!takes_slot(fp, sym, functions)) continue;
      if (!CTF_INTERNAL_CHECK(fp, (written + 1) * 4 <= plan.size)) return false;
      // A symbol without a type yields 0 here, and that zero is the pad.
      ctf_put32(out + 4 * written++, static_cast<uint32_t>(ctf_word_of(ctf_dynhash_get(table, sym->st_name))));
      // The plan counted pads only up to this symbol, so going on would run past plan.size.
      if (sym->st_symidx == plan.maxidx) break;
    }
    return true;
  }
  for (const char* name : names) {
    const ctf_linker_symbol* sym = reported(symfp, name);
    if (!takes_slot(fp, sym, functions)) continue;
    const uint64_t type = ctf_word_of(ctf_dynhash_get(table, name));
    // The indexed form leaves out untyped names, as the index can identify the others without
    // pads.
    if (type == 0) continue;
    if (!CTF_INTERNAL_CHECK(fp, (written + 1) * 4 <= plan.size)) return false;
    ctf_put32(out + 4 * written++, static_cast<uint32_t>(type));
  }
  return true;
}

// Deletes the variables that only repeat the type of a reported symbol.
void ctf_drop_symbol_variables(ctf_dict* fp, ctf_dict* symfp) {
  void* e = fp->ctf_dynvars.first;
  while (e != nullptr) {
    ctf_dynvar* dvd = static_cast<ctf_dynvar*>(e);
    // The next link is read before the variable may be deleted, since it cannot be read from the
    // node afterwards.
    e = ctf_chain_next_of(e);
    uint64_t type = ctf_word_of(ctf_dynhash_get(fp->ctf_object_syms, dvd->dvd_name));
    if (type == 0) type = ctf_word_of(ctf_dynhash_get(fp->ctf_function_syms, dvd->dvd_name));
    // All three conditions matter: a variable whose type differs from the symbol's, or whose
    // symbol was not reported, carries information of its own and stays.
    if (type != 0 && reported(symfp, dvd->dvd_name) != nullptr && type == dvd->dvd_type)
      ctf_dynvar_delete(fp, dvd);
  }
}

// The sorted array holds pointers to strings, so each argument is a pointer to such a pointer and
// needs one more dereference than in compare_sym.
int compare_names(const void* a, const void* b, void*) {
  return strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

}  // namespace

// Builds the uncompressed image in host byte order and returns it with its length in size; the
// caller releases it with free. All sizes are computed first, then the sections are filled, the
// string table is written, the variables are sorted and the strings are appended. The dictionary
// itself changes on the way: static symbols and variables are added to its dynamic tables, and a
// filtered link may remove entries. Null means failure.
unsigned char* ctf_serialize(ctf_dict* fp, uint64_t* size) {
  const ctf_header_t old = *fp->ctf_header;
  // Symbol-type sections that nothing was added to are kept as they stand
  // (a padded section of a dictionary opened without its symbol table
  // cannot be renamed); otherwise the static entries join the dynamic ones
  // and everything is written indexed by name.
  const bool keep_static_syms = old.cth_objoff < old.cth_varoff &&
                                ctf_dynhash_elements(fp->ctf_object_syms) == 0 &&
                                ctf_dynhash_elements(fp->ctf_function_syms) == 0;
  if (!keep_static_syms) {
    for (int functions = 0; functions < 2; ++functions) {
      ctf_iter* it = nullptr;
      const char* name;
      ctf_id_t type;
      while ((type = ctf_symbol_step_static(fp, &it, &name, functions)) != CTF_ERR) {
        // A duplicate means the dynamic table already has this name. That entry wins over the
        // static one and the error is passed over.
        if (ctf_add_symbol_type_raw(fp, functions, name, type) < 0 &&
            fp->ctf_error != ECTF_DUPLICATE) {
          ctf_iter_free(it);
          return nullptr;
        }
      }
      // The step function returns CTF_ERR both at the end and on a real failure, so the stored
      // error code has to tell them apart.
      if (fp->ctf_error != ECTF_NEXT_END) return nullptr;
    }
  }
  uint8_t flags = CTF_HDR_NEW_FUNCINFO | CTF_HDR_DYNAMIC_SYMTAB;
  // The copied sections keep the flags that describe their layout. The compressed bit is cleared
  // because the image built here is plain; ctf_write_mem sets it again when it compresses.
  if (keep_static_syms) flags = old.cth_flagbits & static_cast<uint8_t>(~CTF_HDR_COMPRESSED);
  // In a link, symbol types are laid out against the reported symbols.
  const bool filter = !keep_static_syms && (fp->ctf_flags & LWEND_IN_LINK) &&
                      !(fp->ctf_link_mode & kLinkKeepUnreported);
  ctf_dict* symfp = fp;
  if (filter) {
    flags |= CTF_HDR_INDEX_SORTED;
    // A child dictionary without reported symbols of its own is laid out against those of its
    // parent.
    if ((fp->ctf_reported_syms == nullptr || ctf_dynhash_elements(fp->ctf_reported_syms) == 0) &&
        fp->ctf_parent_ref != nullptr && fp->ctf_parent_ref->ctf_reported_syms != nullptr &&
        ctf_dynhash_elements(fp->ctf_parent_ref->ctf_reported_syms) != 0)
      symfp = fp->ctf_parent_ref;
  }
  symtab_plan objplan = {}, funcplan = {};
  std::vector<const char*> linked_names;
  if (filter) {
    if (!ctf_symtab_density(fp, symfp, fp->ctf_object_syms, false, &objplan)) return nullptr;
    trace_density(false, objplan);
    if (!ctf_symtab_density(fp, symfp, fp->ctf_function_syms, true, &funcplan)) return nullptr;
    trace_density(true, funcplan);
    if (symfp->ctf_reported_syms != nullptr && ctf_dynhash_elements(symfp->ctf_reported_syms) != 0) {
      // Runs after both tables have been pruned, so a symbol entry dropped as unknown or mistyped
      // cannot cause a variable to be deleted.
      ctf_drop_symbol_variables(fp, symfp);
      ctf_iter* it = nullptr;
      void* key;
      int err;
      while ((err = ctf_dynhash_step(symfp->ctf_reported_syms, &it, &key, nullptr)) == 0)
        linked_names.push_back(static_cast<const char*>(key));
      if (err != ECTF_NEXT_END) {
        ctf_report(fp, 0, err, "error serializing symtypetabs");
        ctf_set_errno(fp, err);
        return nullptr;
      }
      // The order of these names becomes the order of the indexed sections, which the
      // CTF_HDR_INDEX_SORTED flag promises to be sorted.
      ctf_sort_with_arg(linked_names.data(), linked_names.size(), sizeof(const char*), compare_names,
                        nullptr);
    }
  }

  uint64_t nobj = 0, nfunc = 0;
  sym_entry* objs = nullptr;
  sym_entry* funcs = nullptr;
  if (!keep_static_syms && !filter) {
    objs = sorted_syms(fp, fp->ctf_object_syms, &nobj);
    if (objs == nullptr) return nullptr;
    funcs = sorted_syms(fp, fp->ctf_function_syms, &nfunc);
    if (funcs == nullptr) {
      free(objs);
      return nullptr;
    }
    trace_density(false, {false, nobj, nobj, 4 * nobj, 4 * nobj, 0});
    trace_density(true, {false, nfunc, nfunc, 4 * nfunc, 4 * nfunc, 0});
  }
  // Releases the sorted arrays on an early exit. An err of 0 means the callee has already recorded
  // its error, which must not be overwritten.
  auto fail = [&](int err) -> unsigned char* {
    free(objs);
    free(funcs);
    if (err != 0) ctf_set_errno(fp, err);
    return nullptr;
  };

  // Static variables join the dynamic ones.
  for (uint64_t i = 0; i < fp->ctf_nstatic_vars; ++i) {
    const ctf_variable_t* v = fp->ctf_static_vars + i;
    const char* name = ctf_string(fp, ctf_get32(&v->ctv_name));
    // A dynamic variable takes precedence over a static one of the same name. This also keeps a
    // second serialisation from adding the static variables again.
    if (ctf_dynvar_get(fp, name) != nullptr) continue;
    if (ctf_add_variable_raw(fp, name, ctf_get32(&v->ctv_type)) < 0) return fail(0);
  }
  uint64_t nvars = 0;
  for (void* e = fp->ctf_dynvars.first; e != nullptr; e = ctf_chain_next_of(e)) ++nvars;

  // Starts from the size of the static types, which are copied byte for byte, and adds the record
  // and trailing data of each dynamic type.
  uint64_t type_size = old.cth_stroff - old.cth_typeoff;
  for (void* e = fp->ctf_dyntypes.first; e != nullptr; e = ctf_chain_next_of(e)) {
    const ctf_dyntype* dtd = static_cast<const ctf_dyntype*>(e);
    type_size += (written_size(dtd) == CTF_LSIZE_SENT ? CTF_LTYPE_SIZE : CTF_STYPE_SIZE) + vbytes_of(dtd);
  }

  // Zeroed so that cth_objoff is 0, since the object section comes first in the body, and so that
  // fields not set below have a defined value.
  ctf_header_t hdr = {};
  hdr.cth_magicnum = CTF_MAGIC;
  hdr.cth_formatver = CTF_VERSION;
  hdr.cth_flagbits = flags;
  uint64_t objsz, funcsz, objidxsz, funcidxsz;
  if (keep_static_syms) {
    objsz = old.cth_fnoff - old.cth_objoff;
    funcsz = old.cth_objidxoff - old.cth_fnoff;
    objidxsz = old.cth_fnidxoff - old.cth_objidxoff;
    funcidxsz = old.cth_varoff - old.cth_fnidxoff;
  } else if (filter) {
    objsz = objplan.size;
    objidxsz = objplan.idxsize;
    funcsz = funcplan.size;
    funcidxsz = funcplan.idxsize;
  } else {
    objsz = objidxsz = 4 * nobj;
    funcsz = funcidxsz = 4 * nfunc;
  }
  const uint64_t stroff = objsz + funcsz + objidxsz + funcidxsz + 8 * nvars + type_size;
  // Offsets in the header are 32 bits wide. As each one is at most stroff, this single test covers
  // all the narrowing casts that follow.
  if (stroff > UINT32_MAX) return fail(EOVERFLOW);
  // Each offset is the previous one plus the size of the section before it, counted from the end
  // of the header. With 2 objects, 1 function and 3 variables, unfiltered, the offsets are 8 for
  // functions, 12 and 20 for the indexes, 24 for variables and 48 for types.
  hdr.cth_fnoff = static_cast<uint32_t>(objsz);
  hdr.cth_objidxoff = static_cast<uint32_t>(hdr.cth_fnoff + funcsz);
  hdr.cth_fnidxoff = static_cast<uint32_t>(hdr.cth_objidxoff + objidxsz);
  hdr.cth_varoff = static_cast<uint32_t>(hdr.cth_fnidxoff + funcidxsz);
  hdr.cth_typeoff = static_cast<uint32_t>(hdr.cth_varoff + 8 * nvars);
  hdr.cth_stroff = static_cast<uint32_t>(stroff);

  // Holds everything but the string table, whose length is not known until all names have been
  // interned.
  unsigned char* buf = static_cast<unsigned char*>(malloc(CTF_HEADER_V4_SIZE + stroff));
  if (buf == nullptr) return fail(EAGAIN);
  memcpy(buf, &hdr, sizeof hdr);
  ctf_header_t* hp = reinterpret_cast<ctf_header_t*>(buf);
  unsigned char* body = buf + CTF_HEADER_V4_SIZE;
  // The names go into the header inside the buffer and not into hdr, because interning records the
  // address of the slot and hdr is only a local copy.
  if ((fp->ctf_flags & LWEND_CHILD) && fp->ctf_parentname_str != nullptr)
    hp->cth_parentname = ctf_str_intern_ref(fp, fp->ctf_parentname_str, &hp->cth_parentname);
  if (fp->ctf_unit_name != nullptr && fp->ctf_unit_name[0] != '\0')
    hp->cth_unitname = ctf_str_intern_ref(fp, fp->ctf_unit_name, &hp->cth_unitname);

  unsigned char* p = body;
  if (keep_static_syms) {
    // The four symbol sections are adjacent, so one copy moves them all, and their sizes in the
    // new header equal the old ones.
    memcpy(p, fp->ctf_buf + old.cth_objoff, old.cth_varoff - old.cth_objoff);
    p += old.cth_varoff - old.cth_objoff;
  } else if (filter) {
    // Both sections and both indexes use the same sorted names and plans. The sorted arrays are
    // not allocated in this mode, so only the buffer needs releasing on failure.
    if (!ctf_write_symtypetab(fp, symfp, false, objplan, linked_names, body + hdr.cth_objoff) ||
        !ctf_write_symtypetab(fp, symfp, true, funcplan, linked_names, body + hdr.cth_fnoff) ||
        (objplan.idxsize != 0 &&
         !ctf_write_symtypetab_index(fp, symfp, false, objplan, linked_names, body + hdr.cth_objidxoff)) ||
        (funcplan.idxsize != 0 &&
         !ctf_write_symtypetab_index(fp, symfp, true, funcplan, linked_names, body + hdr.cth_fnidxoff))) {
      free(buf);
      return nullptr;
    }
  } else {
    // Every typed name is written, indexed.
    const int always = CTF_SYMTYPETAB_ALWAYS_INDEX;
    trace_section(false, false, 4 * nobj, nobj, nobj + nfunc, always);
    trace_section(true, false, 4 * nfunc, nfunc, nobj + nfunc, always | CTF_SYMTYPETAB_FUNC_SECTION);
    if (nobj != 0) trace_index(4 * nobj, nobj + nfunc, always);
    if (nfunc != 0) trace_index(4 * nfunc, nobj + nfunc, always | CTF_SYMTYPETAB_FUNC_SECTION);
    // Types first, then names, from the same arrays: slot i of each table belongs to entry i of
    // its index.
    for (uint64_t i = 0; i < nobj; ++i, p += 4) ctf_put32(p, objs[i].type);
    for (uint64_t i = 0; i < nfunc; ++i, p += 4) ctf_put32(p, funcs[i].type);
    for (uint64_t i = 0; i < nobj; ++i, p += 4) {
      uint32_t* r = reinterpret_cast<uint32_t*>(p);
      *r = ctf_str_intern_ref(fp, objs[i].name, r);
    }
    for (uint64_t i = 0; i < nfunc; ++i, p += 4) {
      uint32_t* r = reinterpret_cast<uint32_t*>(p);
      *r = ctf_str_intern_ref(fp, funcs[i].name, r);
    }
  }
  free(objs);
  free(funcs);
  objs = funcs = nullptr;

  ctf_variable_t* vars = reinterpret_cast<ctf_variable_t*>(body + hdr.cth_varoff);
  uint64_t nv = 0;
  for (void* e = fp->ctf_dynvars.first; e != nullptr; e = ctf_chain_next_of(e), ++nv) {
    const ctf_dynvar* dvd = static_cast<const ctf_dynvar*>(e);
    // Interned straight into the final array, still in chain order. The records are sorted only
    // after the string table exists.
    vars[nv].ctv_name = ctf_str_intern_ref(fp, dvd->dvd_name, &vars[nv].ctv_name);
    vars[nv].ctv_type = static_cast<uint32_t>(dvd->dvd_type);
  }
  p = body + hdr.cth_typeoff;
  // Static types are copied first so that they keep their positions, and thus their ids; the
  // dynamic types follow.
  memcpy(p, fp->ctf_buf + old.cth_typeoff, old.cth_stroff - old.cth_typeoff);
  p += old.cth_stroff - old.cth_typeoff;
  p = ctf_emit_dynamic_types(fp, p);
  // Checks that the bytes written match the sizes computed earlier. A kind handled differently in
  // vbytes_of and ctf_emit_dynamic_types shows up here.
  if (!CTF_INTERNAL_CHECK(fp, p == body + stroff && nv == nvars)) {
    free(buf);
    return nullptr;
  }

  // Must come after the last intern call, and before the buffer is sorted or reallocated, as both
  // move the name slots whose addresses were handed over.
  const ctf_strtab_view* strtab = ctf_str_write_strtab(fp);
  if (strtab == nullptr) {
    free(buf);
    ctf_set_errno(fp, EAGAIN);
    return nullptr;
  }
  var_sort_arg arg = {fp, strtab};
  // Variables are ordered by name so that a reader can find one by binary search.
  ctf_sort_with_arg(vars, nvars, sizeof(ctf_variable_t), compare_var, &arg);

  unsigned char* grown =
      static_cast<unsigned char*>(realloc(buf, CTF_HEADER_V4_SIZE + stroff + strtab->cts_len));
  // A failed realloc leaves the old block allocated, so it still has to be freed here.
  if (grown == nullptr) {
    free(buf);
    ctf_set_errno(fp, EAGAIN);
    return nullptr;
  }
  buf = grown;
  memcpy(buf + CTF_HEADER_V4_SIZE + stroff, strtab->cts_strs, strtab->cts_len);
  // realloc may have moved the block, so pointers into it taken earlier, including hp, can no
  // longer be used.
  hp = reinterpret_cast<ctf_header_t*>(buf);
  hp->cth_strsize = static_cast<uint32_t>(strtab->cts_len);
  *size = CTF_HEADER_V4_SIZE + stroff + strtab->cts_len;
  return buf;
}

// Serialises, then compresses when the image is at least threshold bytes long and swaps the byte
// order on request. The header is never compressed, so a reader can inspect it first. The caller
// releases the result with free.
unsigned char* ctf_write_mem(ctf_dict* fp, uint64_t* size, uint64_t threshold) {
  // Only the presence of the variable counts; even an empty value turns the swap on.
  const bool foreign = getenv("LIBWEND_WRITE_FOREIGN_ENDIAN") != nullptr;
  uint64_t len = 0;
  unsigned char* buf = ctf_serialize(fp, &len);
  if (buf == nullptr) return nullptr;
  if (!CTF_INTERNAL_CHECK(fp, len >= CTF_HEADER_V4_SIZE)) {
    free(buf);
    return nullptr;
  }
  const bool compressing = len >= threshold;
  // With neither step wanted, the serialised buffer is handed over as it is, without a copy.
  if (!compressing && !foreign) {
    *size = len;
    return buf;
  }
  const uint64_t body_len = len - CTF_HEADER_V4_SIZE;
  // compressBound gives the largest size compress can produce for this input, so the output cannot
  // run out of room even if the data does not shrink.
  const uint64_t room = compressing ? CTF_HEADER_V4_SIZE + compressBound(static_cast<uLong>(body_len)) : len;
  unsigned char* out = static_cast<unsigned char*>(malloc(room));
  if (out == nullptr) {
    free(buf);
    ctf_report(fp, 0, ENOMEM, "ctf_write_mem: cannot allocate %li bytes", static_cast<long>(room));
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  ctf_header_t hdr;
  // A copy in host byte order is kept because flip_types gets the header after the one in the
  // output has already been swapped.
  memcpy(&hdr, buf, sizeof hdr);
  ctf_header_t* ohp = reinterpret_cast<ctf_header_t*>(out);
  memcpy(ohp, &hdr, sizeof hdr);
  if (compressing) ohp->cth_flagbits |= CTF_HDR_COMPRESSED;
  if (foreign) {
    ctf_header_swap(ohp);
    // Swaps the body in place in the serialised buffer, which has to happen before that body is
    // copied or compressed below.
    int err = flip_types(fp, &hdr, buf + CTF_HEADER_V4_SIZE, 1);
    if (err != 0) {
      free(buf);
      free(out);
      ctf_set_errno(fp, err);
      return nullptr;
    }
  }
  if (!compressing) {
    memcpy(out + CTF_HEADER_V4_SIZE, buf + CTF_HEADER_V4_SIZE, body_len);
    *size = len;
  } else {
    // Holds the available room on the way in; compress replaces it with the number of bytes
    // produced, which then gives the final length.
    uLongf zlen = static_cast<uLongf>(room - CTF_HEADER_V4_SIZE);
    int rc = compress(out + CTF_HEADER_V4_SIZE, &zlen, buf + CTF_HEADER_V4_SIZE, static_cast<uLong>(body_len));
    if (rc != Z_OK) {
      free(buf);
      free(out);
      ctf_report(fp, 0, ECTF_COMPRESS, "zlib deflate err: %s", zError(rc));
      ctf_set_errno(fp, ECTF_COMPRESS);
      return nullptr;
    }
    *size = CTF_HEADER_V4_SIZE + zlen;
  }
  free(buf);
  return out;
}

int ctf_compress_write(ctf_dict* fp, int fd, uint64_t threshold) {
  uint64_t len = 0;
  unsigned char* buf = ctf_write_mem(fp, &len, threshold);
  if (buf == nullptr) return -1;
  const bool ok = write_all(fd, buf, len);
  // errno is saved before free, which may change it.
  const int e = errno;
  free(buf);
  if (!ok) {
    ctf_set_errno(fp, e);
    ctf_report(fp, 0, e, "ctf_compress_write: error writing");
    return -1;
  }
  return 0;
}

// Every length is at least 0, so this threshold always compresses.
int ctf_fd_write_compressed(ctf_dict* fp, int fd) { return ctf_compress_write(fp, fd, 0); }
// No real image reaches this threshold, so the body is never compressed.
int ctf_fd_write_plain(ctf_dict* fp, int fd) { return ctf_compress_write(fp, fd, UINT64_MAX); }

// Sends the plain serialised image, header included, through the gzip stream, so compression is
// left to zlib and CTF_HDR_COMPRESSED stays clear. The stream is not closed here.
int ctf_write_gzip(ctf_dict* fp, gzFile_s* gz) {
  uint64_t len = 0;
  unsigned char* buf = ctf_serialize(fp, &len);
  if (buf == nullptr) return -1;
  const unsigned char* p = buf;
  while (len > 0) {
    // gzwrite takes an unsigned length but returns an int, so chunks are capped at 1 GiB to keep
    // the count representable. An image of 2.5 GiB is offered as two full chunks and a half one.
    const unsigned chunk = len > (1u << 30) ? (1u << 30) : static_cast<unsigned>(len);
    const int n = gzwrite(gz, p, chunk);
    if (n <= 0) {
      // zlib can fail without setting errno, so a zero errno is replaced by EIO to make sure an
      // error is recorded.
      const int e = errno != 0 ? errno : EIO;
      free(buf);
      return static_cast<int>(ctf_set_errno(fp, e));
    }
    p += n;
    len -= static_cast<uint64_t>(n);
  }
  free(buf);
  return 0;
}
