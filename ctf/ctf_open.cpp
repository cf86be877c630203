// Opening serialised dictionaries, the dictionary record's lifetime and
// the parent/child relation.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"
#include "ctf/ctf_format.h"

// Turns a serialised CTF image into a live dictionary record and manages that record until its
// last reference is dropped. ctf_bufopen checks and copies the header, inflates, copies or borrows
// the body, then has the type records walked once for their offsets and an optional symbol table
// mapped to type entries. Name tables come later: the walk only marks them pending, and
// ctf_names_fill builds them from the stored offsets. The state hangs off one ctf_dict, so a
// failed open and a final ctf_dict_close share one teardown.
const ctf_data_model ctf_data_models[2] = {
    {"ILP32", CTF_MODEL_ILP32, 4, 1, 2, 4, 4},
    {"LP64", CTF_MODEL_LP64, 8, 1, 2, 4, 8},
};

// ---------------------------------------------------------------------------
// Format-dependent decoding.

uint32_t ctf_v1_info_kind(uint32_t info) { return (info >> 11) & 0x1f; }
// The version 1 info word packs five bits of kind above one root bit and ten bits of count. For
// example 0x3402 splits into kind 6, root 1 and count 2.
uint32_t ctf_v1_info_root(uint32_t info) { return (info >> 10) & 1; }
uint32_t ctf_v1_info_vlen(uint32_t info) { return info & 0x3ff; }
// Later versions use 32 bits: six of kind at the top, the root bit at 25, and a 24-bit count. So
// 0x1a000003 gives kind 6, root 1 and count 3; bit 24 is read by none of the three.
uint32_t ctf_v2_info_kind(uint32_t info) { return info >> 26; }
uint32_t ctf_v2_info_root(uint32_t info) { return (info >> 25) & 1; }
uint32_t ctf_v2_info_vlen(uint32_t info) { return info & 0xffffff; }

namespace {

// The size of a type record whose size field SMALL holds SENTINEL when the
// real size follows as two 32-bit words at LARGE_AT; the record is
// LARGE_BYTES long then, SMALL_BYTES otherwise.
int64_t type_size_of(uint64_t small, uint64_t sentinel, const unsigned char* large_at,
                     int64_t small_bytes, int64_t large_bytes, int64_t* sizep,
                     int64_t* incrementp) {
  int64_t size, inc;
  if (small == sentinel) {
    // The high word comes first, so the words 1 and 0x10 make 0x100000010. The cast to 64 bits
    // must precede the shift, or the high word would be lost.
    size = static_cast<int64_t>((static_cast<uint64_t>(ctf_get32(large_at)) << 32) |
                                ctf_get32(large_at + 4));
    inc = large_bytes;
  } else {
    size = static_cast<int64_t>(small);
    inc = small_bytes;
  }
  // Either result pointer may be null when the caller wants only the other value.
  if (sizep != nullptr) *sizep = size;
  if (incrementp != nullptr) *incrementp = inc;
  return size;
}

int64_t ctf_v1_type_size(const ctf_dict*, const void* tp, int64_t* sizep, int64_t* incrementp) {
  const unsigned char* p = static_cast<const unsigned char*>(tp);
  // The 16-bit size sits at byte 6 here, and the two words of an escaped size start at byte 8. The
  // later layout has them at bytes 8 and 12.
  return type_size_of(ctf_get16(p + 6), CTF_V1_LSIZE_SENT, p + 8, CTF_V1_STYPE_SIZE,
                      CTF_V1_LTYPE_SIZE, sizep, incrementp);
}

int64_t ctf_v2_type_size(const ctf_dict*, const void* tp, int64_t* sizep, int64_t* incrementp) {
  const unsigned char* p = static_cast<const unsigned char*>(tp);
  return type_size_of(ctf_get32(p + 8), CTF_LSIZE_SENT, p + 12, CTF_STYPE_SIZE, CTF_LTYPE_SIZE,
                      sizep, incrementp);
}

// Returns -1 with the dictionary's error already set. decode_record sees the negative byte count
// and fails without setting an error of its own.
int64_t invalid_kind(ctf_dict* fp, uint32_t kind) {
  ctf_set_errno(fp, ECTF_CORRUPT);
  ctf_report(fp, 0, ECTF_CORRUPT, "detected invalid CTF kind: %x", kind);
  return -1;
}

// Gives the number of bytes that follow a version 1 record, which the walk adds to the fixed part
// to find the next record. The multiplications are done in 64 bits so that a large count cannot
// wrap.
int64_t ctf_v1_var_bytes(ctf_dict* fp, uint32_t kind, int64_t size, uint32_t vlen) {
  uint64_t n = vlen;
  switch (kind) {
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
      return 4;
    case CTF_K_ARRAY:
      return 8;
    case CTF_K_FUNCTION:
      // Argument ids take two bytes each and an odd count is padded to an even one, which keeps
      // the next record 4-byte aligned: three arguments take 8 bytes, not 6.
      return static_cast<int64_t>(2 * (n + (n & 1)));
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      // The size of the whole aggregate, not of any one member, decides whether all its members
      // use the long or the short form.
      return static_cast<int64_t>(n * (static_cast<uint64_t>(size) >= CTF_V1_LSTRUCT_THRESH ? 16 : 8));
    case CTF_K_ENUM:
      return static_cast<int64_t>(8 * n);
    case CTF_K_SLICE:
      return 8;
    case CTF_K_UNKNOWN:
    case CTF_K_POINTER:
    case CTF_K_FORWARD:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      return 0;
    default:
      return invalid_kind(fp, kind);
  }
}

// Same job for the later layouts, where argument ids take four bytes each.
int64_t ctf_v2_var_bytes(ctf_dict* fp, uint32_t kind, int64_t size, uint32_t vlen) {
  uint64_t n = vlen;
  switch (kind) {
    case CTF_K_INTEGER:
    case CTF_K_FLOAT:
      return 4;
    case CTF_K_ARRAY:
      return sizeof(ctf_array_t);
    case CTF_K_FUNCTION:
      // The padding to an even count applies here too, so three arguments and four arguments both
      // take 16 bytes.
      return static_cast<int64_t>(4 * (n + (n & 1)));
    case CTF_K_STRUCT:
    case CTF_K_UNION:
      return static_cast<int64_t>(
          n * (static_cast<uint64_t>(size) >= CTF_LSTRUCT_THRESH ? sizeof(ctf_lmember_t)
                                                                 : sizeof(ctf_smember_t)));
    case CTF_K_ENUM:
      return static_cast<int64_t>(n * sizeof(ctf_enumerator_t));
    case CTF_K_SLICE:
      return sizeof(ctf_slice_t);
    case CTF_K_UNKNOWN:
    case CTF_K_POINTER:
    case CTF_K_FORWARD:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      return 0;
    default:
      return invalid_kind(fp, kind);
  }
}

}  // namespace

// Indexed directly by format version. Slot 0 holds null pointers and must not be reached;
// ctf_bufopen refuses version 0 before it indexes the table.
const ctf_version_ops ctf_version_ops_table[5] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {ctf_v1_info_kind, ctf_v1_info_root, ctf_v1_info_vlen, ctf_v1_type_size, ctf_v1_var_bytes},
    {ctf_v2_info_kind, ctf_v2_info_root, ctf_v2_info_vlen, ctf_v2_type_size, ctf_v2_var_bytes},
    {ctf_v2_info_kind, ctf_v2_info_root, ctf_v2_info_vlen, ctf_v2_type_size, ctf_v2_var_bytes},
    {ctf_v2_info_kind, ctf_v2_info_root, ctf_v2_info_vlen, ctf_v2_type_size, ctf_v2_var_bytes},
};

// ---------------------------------------------------------------------------
// Walking the type section.

namespace {

// One decoded record of the type section.
struct record_view {
  uint32_t kind;
  uint32_t root;
  // Count of trailing items: members, arguments or enumerators, depending on the kind.
  uint32_t vlen;
  uint32_t info;
  // The decoded size field. For a forward, build_name_tables reads it as the kind the forward
  // stands for.
  int64_t size;
  // Length of the fixed part, short or long; the next record starts increment + vbytes after this
  // one.
  int64_t increment;
  int64_t vbytes;
};

// Decodes the record at OFF (an offset from ctf_buf) that must end, with
// its variable data, at or before LIMIT.  False (error 1007 set) when it
// does not fit or its kind is invalid.
bool decode_record(ctf_dict* fp, uint64_t off, uint64_t limit, record_view* r) {
  // The checks go from the outside in: the short record must fit before its info and size fields
  // are read, the long one before the extra size words are read, and the trailing data is measured
  // last.
  const bool v1 = fp->ctf_format_version == CTF_VERSION_1;
  const uint64_t short_len = v1 ? CTF_V1_STYPE_SIZE : CTF_STYPE_SIZE;
  const uint64_t long_len = v1 ? CTF_V1_LTYPE_SIZE : CTF_LTYPE_SIZE;
  if (off + short_len > limit) {
    ctf_set_errno(fp, ECTF_CORRUPT);
    return false;
  }
  const unsigned char* tp = fp->ctf_buf + off;
  uint32_t info = v1 ? ctf_get16(tp + 4) : ctf_get32(tp + 4);
  // The sentinel is tested here, ahead of the size function, because that function reads the extra
  // words without knowing the limit.
  bool escaped = v1 ? ctf_get16(tp + 6) == CTF_V1_LSIZE_SENT : ctf_get32(tp + 8) == CTF_LSIZE_SENT;
  if (escaped && off + long_len > limit) {
    ctf_set_errno(fp, ECTF_CORRUPT);
    return false;
  }
  r->info = info;
  if (v1) {
    r->kind = fp->ctf_vops->ctfo_get_kind(info);
    r->root = fp->ctf_vops->ctfo_get_root(info);
    r->vlen = fp->ctf_vops->ctfo_get_vlen(info);
    fp->ctf_vops->ctfo_get_ctt_size(fp, tp, &r->size, &r->increment);
    r->vbytes = fp->ctf_vops->ctfo_get_vbytes(fp, r->kind, r->size, r->vlen);
  } else {
    // Every later version lays records out alike: no indirect calls here.
    r->kind = ctf_v2_info_kind(info);
    r->root = ctf_v2_info_root(info);
    r->vlen = ctf_v2_info_vlen(info);
    ctf_v2_type_size(fp, tp, &r->size, &r->increment);
    r->vbytes = ctf_v2_var_bytes(fp, r->kind, r->size, r->vlen);
  }
  // The kind was invalid, and the error was set where that was found.
  if (r->vbytes < 0) return false;
  // Comparing against the space left avoids adding to the offset. The subtraction cannot wrap,
  // since the short record is already known to end at or before the limit.
  if (static_cast<uint64_t>(r->increment) + static_cast<uint64_t>(r->vbytes) > limit - off) {
    ctf_set_errno(fp, ECTF_CORRUPT);
    return false;
  }
  return true;
}

// The caller owns the result and releases it with free. The argument must not be null, and the
// result is null when memory runs out.
char* owned_copy(const char* s) { return strdup(s); }

// Stands in for a missing section name. It is recognised by its address, not its text, so that
// free_section_name does not hand static storage to free.
const char kEmptyName[] = "";

}  // namespace

// ---------------------------------------------------------------------------
// Base pointers and lookup prefixes.

void ctf_set_base(ctf_dict* fp, const ctf_header_t* hp, const unsigned char* base) {
  // The distance from image to body is carried over to the new base: it is the header length for a
  // borrowed section and zero for a heap copy. This has to run before ctf_image is overwritten on
  // the next line.
  fp->ctf_buf = base + (fp->ctf_buf - fp->ctf_image);
  fp->ctf_image = base;
  fp->ctf_static_vars = reinterpret_cast<const ctf_variable_t*>(fp->ctf_buf + hp->cth_varoff);
  // Needs the section order that section_offsets_valid checks, as the subtraction is unsigned. A
  // remainder shorter than one variable is not counted.
  fp->ctf_nstatic_vars = (hp->cth_typeoff - hp->cth_varoff) / sizeof(ctf_variable_t);
  // Strings are read up to the last NUL of the section, so that no string
  // runs past its end.
  uint64_t len = hp->cth_strsize;
  const char* strs = reinterpret_cast<const char*>(fp->ctf_buf + hp->cth_stroff);
  while (len > 0 && strs[len - 1] != '\0') --len;
  // With the four bytes 'a', NUL, 'b', 'c' the length becomes 2, so the unterminated tail is
  // outside the table. A section without any NUL gets length 0.
  fp->ctf_strtab_internal.cts_strs = strs;
  fp->ctf_strtab_internal.cts_len = len;

  // The names are looked up only once the string table above is in place. An offset of zero means
  // the header has no such name, and then the present value is left alone.
  if (hp->cth_parentlabel != 0) fp->ctf_parentlabel_str = ctf_string(fp, hp->cth_parentlabel);
  if (hp->cth_parentname != 0) fp->ctf_parentname_str = ctf_string(fp, hp->cth_parentname);
  if (hp->cth_unitname != 0) fp->ctf_unit_name = ctf_string(fp, hp->cth_unitname);
  if (fp->ctf_unit_name != nullptr)
    ctf_debug_print("ctf_set_base: CU name %s\n", fp->ctf_unit_name);
  if (fp->ctf_parentname_str != nullptr)
    ctf_debug_print("ctf_set_base: parent name %s (label %s)\n", fp->ctf_parentname_str,
                    fp->ctf_parentlabel_str != nullptr ? fp->ctf_parentlabel_str : "<NULL>");
}

void ctf_set_lookup_prefixes(ctf_dict* fp) {
  // The entries hold copies of the table pointers, so build_name_tables must call this again after
  // creating the tables. The entry with a null prefix ends the list.
  fp->ctf_prefix_table[0] = {"struct", 6, fp->ctf_struct_names};
  fp->ctf_prefix_table[1] = {"union", 5, fp->ctf_union_names};
  fp->ctf_prefix_table[2] = {"enum", 4, fp->ctf_enum_names};
  fp->ctf_prefix_table[3] = {"", 0, fp->ctf_other_names};
  fp->ctf_prefix_table[4] = {nullptr, 0, nullptr};
}

ctf_dynhash* ctf_names_of_kind(ctf_dict* fp, uint32_t kind) {
  // The tables may not exist until the pending names have been filled in, so this comes before any
  // of the pointers is read.
  ctf_names_ready(fp);
  switch (kind) {
    case CTF_K_STRUCT:
      return fp->ctf_struct_names;
    case CTF_K_UNION:
      return fp->ctf_union_names;
    case CTF_K_ENUM:
      return fp->ctf_enum_names;
    default:
      return fp->ctf_other_names;
  }
}

// Returns 1 for symbols that have no slot in the positional object and function sections. A symbol
// known by name index is kept before its name pointer is looked at. Otherwise unnamed symbols,
// those with section index 0, the two marker names, and data objects with index 0xfff1 and value 0
// are left out.
int ctf_symbol_ignored(const ctf_linker_symbol* sym) {
  if (sym->st_nameidx_set) return 0;
  if (sym->st_name == nullptr || sym->st_name[0] == '\0') return 1;
  if (sym->st_shndx == 0) return 1;
  if (strcmp(sym->st_name, "_START_") == 0 || strcmp(sym->st_name, "_END_") == 0) return 1;
  if (sym->st_type == 1 && sym->st_shndx == 0xfff1 && sym->st_value == 0) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Indexing the static types.

namespace {

// Gives even an empty category a table with room for seven. No release callbacks are passed,
// unlike for the object and function symbol tables.
ctf_dynhash* new_name_table(uint64_t size) {
  return ctf_dynhash_new_sized(size < 7 ? 7 : size, ctf_key_hash_string, ctf_key_equal_string,
                               nullptr, nullptr);
}

// Records where each type starts, which pointer type refers to each type, and whether the
// root-visible names resolve. Needs the base pointers and ctf_parent_limit to be set. Returns 0 or
// a positive error code, and on failure leaves its arrays in the dictionary for ctf_dict_close to
// free.
int init_static_types(ctf_dict* fp, ctf_header_t* hp) {
  if (fp->ctf_format_version == CTF_VERSION_1) {
    int err = ctf_upgrade_v1_types(fp, hp);
    if (err != 0) return err;
  }
  // Read after the upgrade, which is handed the header and may change the section offsets.
  const uint64_t typeoff = hp->cth_typeoff;
  const uint64_t stroff = hp->cth_stroff;
  const bool child = hp->cth_parentname != 0;

  if (child) {
    ctf_debug_print("CTF dict %p is a child\n", static_cast<void*>(fp));
    fp->ctf_flags |= LWEND_CHILD;
  } else {
    ctf_debug_print("CTF dict %p is a parent\n", static_cast<void*>(fp));
  }

  // One pass over the records: the tables are sized for the most records
  // the section can hold and trimmed afterwards.
  const uint64_t shortest = fp->ctf_format_version == CTF_VERSION_1 ? CTF_V1_STYPE_SIZE : CTF_STYPE_SIZE;
  // No record is shorter than the short form, so this cannot be too small. If the short form is 12
  // bytes, a 120-byte section gives 11, and the arrays get 12 slots.
  const uint64_t most = (stroff > typeoff ? (stroff - typeoff) / shortest : 0) + 1;
  fp->ctf_type_offsets = static_cast<uint32_t*>(malloc((most + 1) * sizeof(uint32_t)));
  // The pointer index is cleared as the walk reaches each entry (a record
  // only ever points at one before it or at itself).
  fp->ctf_ptr_index = static_cast<uint32_t*>(malloc((most + 1) * sizeof(uint32_t)));
  if (fp->ctf_type_offsets == nullptr || fp->ctf_ptr_index == nullptr) return ENOMEM;
  // Types are numbered from 1, so slot 0 stands for no type and an empty section still has valid
  // arrays.
  fp->ctf_type_offsets[0] = 0;
  fp->ctf_ptr_index[0] = 0;
  fp->ctf_ptr_index_len = most + 1;
  record_view r;
  int name_err = 0;

  // The name tables are filled at their first use (a link reads its
  // inputs' types by number only); the names they will take are checked
  // here, so that a dictionary naming a string it does not have still
  // fails to open.
  uint64_t i = 1;
  // Each record advances by at least its fixed part, so the loop must end. Since decode_record
  // refuses a record that crosses stroff, a successful walk stops exactly there.
  for (uint64_t off = typeoff; off < stroff; off += r.increment + r.vbytes, ++i) {
    if (!decode_record(fp, off, stroff, &r)) return ECTF_CORRUPT;
    if (i > CTF_MAX_TYPE) return ECTF_CORRUPT;
    const ctf_type_t* tp = reinterpret_cast<const ctf_type_t*>(fp->ctf_buf + off);
    // Raised before the record is examined because the pointer case below compares against it,
    // which keeps its writes inside the slots already cleared.
    fp->ctf_typemax = i;
    fp->ctf_type_offsets[i] = static_cast<uint32_t>(off);
    fp->ctf_ptr_index[i] = 0;
    const uint32_t name = ctf_get32(&tp->ctt_nameoff);
    bool named = false;
    switch (r.kind) {
      case CTF_K_UNKNOWN:
      case CTF_K_INTEGER:
      case CTF_K_FLOAT:
        // Only one type of a name is kept, but the first always goes in.
        named = r.root;
        break;
      case CTF_K_POINTER: {
        const uint64_t ref = ctf_get32(&tp->ctt_sizetype);
        // Only a target in this same dictionary is indexed; a child's pointer to a parent type is
        // skipped. A later pointer replaces an earlier one, so if types 3 and 7 both point to type
        // 2, slot 2 ends up holding 7.
        if ((ctf_type_ischild(fp, ref) != 0) == child &&
            ctf_index_of(fp, ref) <= fp->ctf_typemax)
          fp->ctf_ptr_index[ctf_index_of(fp, ref)] = static_cast<uint32_t>(i);
        named = r.root;
        break;
      }
      case CTF_K_FUNCTION:
      case CTF_K_TYPEDEF:
      case CTF_K_VOLATILE:
      case CTF_K_CONST:
      case CTF_K_RESTRICT:
      case CTF_K_STRUCT:
      case CTF_K_UNION:
      case CTF_K_ENUM:
      case CTF_K_FORWARD:
        named = r.root;
        break;
      case CTF_K_ARRAY:
      case CTF_K_SLICE:
        break;
      default:
        ctf_report(fp, 0, ECTF_CORRUPT, "init_static_types(): unhandled CTF kind: %x", r.kind);
        return ECTF_CORRUPT;
    }
    // A damaged record later on is the error to report first.
    if (named && name_err == 0 && ctf_string_strict(fp, name) == nullptr) name_err = fp->ctf_error;
  }
  if (name_err != 0) return name_err;
  // The counter is one past the last record: after three records it is 4, so there are 3 types and
  // the arrays need 4 slots.
  const uint64_t n = i - 1;
  fp->ctf_typemax = n;
  fp->ctf_static_types = n;
  fp->ctf_ptr_index_len = n + 1;
  if (n + 1 < most + 1) {
    // A failed shrink leaves the old block valid, so the larger array is simply kept and no error
    // is raised.
    if (void* p = realloc(fp->ctf_type_offsets, (n + 1) * sizeof(uint32_t)))
      fp->ctf_type_offsets = static_cast<uint32_t*>(p);
    if (void* p = realloc(fp->ctf_ptr_index, (n + 1) * sizeof(uint32_t)))
      fp->ctf_ptr_index = static_cast<uint32_t*>(p);
  }
  // Set only after the whole walk has succeeded, so build_name_tables can rely on every stored
  // offset having decoded.
  fp->ctf_names_pending = 1;
  ctf_debug_print("%lu total types processed\n", static_cast<unsigned long>(n));
  return 0;
}

// Fills the name tables of a dictionary opened by init_static_types.
int build_name_tables(ctf_dict* fp) {
  const uint64_t stroff = fp->ctf_header->cth_stroff;
  const bool child = (fp->ctf_flags & LWEND_CHILD) != 0;
  const uint64_t n = fp->ctf_static_types;

  // Six bits of kind give at most 64 values, so each possible kind has a counter.
  uint64_t pop[64] = {};
  uint64_t nenumerators = 0;
  record_view r;
  for (uint64_t i = 1; i <= n; ++i) {
    // The result is not tested because init_static_types decoded these same records against the
    // same limit before names were marked pending.
    decode_record(fp, fp->ctf_type_offsets[i], stroff, &r);
    if (r.kind < 64) ++pop[r.kind];
    // A forward is also counted under the kind it stands for, since it may take a place in that
    // kind's table. The range test guards the array index.
    if (r.kind == CTF_K_FORWARD && r.size >= 0 && r.size < 64) ++pop[r.size];
    if (r.kind == CTF_K_ENUM) nenumerators += r.vlen;
  }

  fp->ctf_struct_names = new_name_table(pop[CTF_K_STRUCT]);
  fp->ctf_union_names = new_name_table(pop[CTF_K_UNION]);
  fp->ctf_enum_names = new_name_table(pop[CTF_K_ENUM]);
  // Enumerators are included in the size. They are counted for hidden enums as well, so the figure
  // may be larger than needed.
  fp->ctf_other_names = new_name_table(
      pop[CTF_K_UNKNOWN] + pop[CTF_K_INTEGER] + pop[CTF_K_FLOAT] + pop[CTF_K_POINTER] +
      pop[CTF_K_FUNCTION] + pop[CTF_K_TYPEDEF] + pop[CTF_K_VOLATILE] + pop[CTF_K_CONST] +
      pop[CTF_K_RESTRICT] + nenumerators);
  fp->ctf_enum_clashes = ctf_keyset_new(probe_table_string_hash, probe_table_string_equal, nullptr);
  ctf_set_lookup_prefixes(fp);
  // Collects the ids of root-visible enums for the enumerator pass. It is local to this function
  // and must be freed on every way out.
  ctf_keyset* enums = ctf_keyset_new(default_pointer_hash, default_pointer_equal, nullptr);
  if (fp->ctf_struct_names == nullptr || fp->ctf_union_names == nullptr ||
      fp->ctf_enum_names == nullptr || fp->ctf_other_names == nullptr ||
      fp->ctf_enum_clashes == nullptr || enums == nullptr) {
    ctf_keyset_free(enums);
    return ENOMEM;
  }

  int err = 0;
  uint64_t nlstructs = 0, nlunions = 0;
  for (uint64_t i = 1; i <= n; ++i) {
    const uint64_t off = fp->ctf_type_offsets[i];
    decode_record(fp, off, stroff, &r);
    const ctf_type_t* tp = reinterpret_cast<const ctf_type_t*>(fp->ctf_buf + off);
    // A child's own types are numbered above the parent's range. With a limit of 0x7fffffff, the
    // child's type 5 gets the id 0x80000005, while in a parent it stays 5.
    const uint32_t id = static_cast<uint32_t>(child ? (i | (static_cast<uint64_t>(fp->ctf_parent_limit) + 1)) : i);
    const uint32_t name = ctf_get32(&tp->ctt_nameoff);
    switch (r.kind) {
      case CTF_K_UNKNOWN:
      case CTF_K_INTEGER:
      case CTF_K_FLOAT: {
        if (!r.root) break;
        const char* s = ctf_string(fp, name);
        uint32_t existing = ctf_names_get_type(fp->ctf_other_names, s);
        ctf_encoding mine, theirs;
        // Several integer or float types may share a name, for instance as bit-field variants. A
        // newcomer wins if the name is free or its holder has no readable encoding; otherwise it
        // must start at bit 0 and the holder must either not do so or be narrower. So 32 bits at
        // offset 0 replaces 8 bits at offset 0, while an equal width leaves the first in place.
        bool replace = existing == 0 || ctf_encoding_of(fp, existing, &theirs) < 0 ||
                       (ctf_encoding_of(fp, id, &mine) == 0 && mine.cte_offset == 0 &&
                        (theirs.cte_offset != 0 || theirs.cte_bits < mine.cte_bits));
        if (replace) err = ctf_names_add_type(fp, fp->ctf_other_names, id, name);
        break;
      }
      case CTF_K_POINTER:
      case CTF_K_FUNCTION:
      case CTF_K_TYPEDEF:
      case CTF_K_VOLATILE:
      case CTF_K_CONST:
      case CTF_K_RESTRICT:
        if (r.root) err = ctf_names_add_type(fp, fp->ctf_other_names, id, name);
        break;
      case CTF_K_STRUCT:
      case CTF_K_UNION:
        if (static_cast<uint64_t>(r.size) >= CTF_LSTRUCT_THRESH) {
          if (r.kind == CTF_K_STRUCT)
            ++nlstructs;
          else
            ++nlunions;
        }
        if (r.root)
          err = ctf_names_add_type(
              fp, r.kind == CTF_K_STRUCT ? fp->ctf_struct_names : fp->ctf_union_names, id, name);
        break;
      case CTF_K_ENUM:
        if (r.root) {
          err = ctf_names_add_type(fp, fp->ctf_enum_names, id, name);
          // The enumerators wait until every type name has been handled; here only the id is
          // remembered.
          if (err == 0 && ctf_keyset_add(enums, ctf_word_key(id)) < 0) err = ENOMEM;
        }
        break;
      case CTF_K_FORWARD: {
        if (!r.root) break;
        // A forward shares the table of the kind it stands for and goes in only if the name is
        // still free, so it does not displace a definition seen earlier. Definitions are added
        // without that test.
        ctf_dynhash* table = ctf_names_of_kind(fp, static_cast<uint32_t>(r.size));
        const char* s = ctf_string(fp, name);
        if (ctf_names_get_type(table, s) == 0) err = ctf_names_add_type(fp, table, id, name);
        break;
      }
      default:
        break;
    }
    if (err != 0) {
      ctf_keyset_free(enums);
      // Callees may report an error with either sign. It is made positive because ctf_names_fill
      // passes it to ctf_set_errno.
      return err < 0 ? -err : err;
    }
  }

  // Enumerator names of the root-visible enums.
  ctf_iter* it = nullptr;
  const void* key;
  int serr;
  // The step returns 0 for each id and ECTF_NEXT_END when the set is exhausted. Any other value
  // also ends the loop and is returned after the set has been freed.
  while ((serr = ctf_keyset_step(enums, &it, &key)) == 0) {
    uint64_t enum_id = ctf_word_of(key);
    ctf_iter* eit = nullptr;
    const char* ename;
    int value;
    while ((ename = ctf_enumerator_step(fp, enum_id, &eit, &value)) != nullptr) {
      if (ctf_note_enum_constant(fp, enum_id, ename) < 0) {
        // Leaving in the middle of a walk means both iterators have to be released by hand, the
        // inner one as well as the outer.
        ctf_iter_free(eit);
        ctf_iter_free(it);
        ctf_keyset_free(enums);
        return fp->ctf_error;
      }
    }
    // A null name means either the end of the enum or a failure, and only the dictionary's error
    // tells them apart.
    if (fp->ctf_error != ECTF_NEXT_END) {
      ctf_iter_free(it);
      ctf_keyset_free(enums);
      return fp->ctf_error;
    }
    // The end-of-iteration code is not a real error, so it is cleared before the next enum.
    fp->ctf_error = 0;
  }
  ctf_keyset_free(enums);
  if (serr != ECTF_NEXT_END) return serr;

  ctf_debug_print("%zu enum names hashed\n", static_cast<size_t>(ctf_dynhash_elements(fp->ctf_enum_names)));
  ctf_debug_print("%zu conflicting enumerators identified\n",
                  static_cast<size_t>(ctf_keyset_count(fp->ctf_enum_clashes)));
  ctf_debug_print("%zu struct names hashed (%d long)\n",
                  static_cast<size_t>(ctf_dynhash_elements(fp->ctf_struct_names)),
                  static_cast<int>(nlstructs));
  ctf_debug_print("%zu union names hashed (%d long)\n",
                  static_cast<size_t>(ctf_dynhash_elements(fp->ctf_union_names)),
                  static_cast<int>(nlunions));
  ctf_debug_print("%zu base type names and identifiers hashed\n",
                  static_cast<size_t>(ctf_dynhash_elements(fp->ctf_other_names)));
  return 0;
}

// Fills ctf_symxlate with one word per symbol: the body offset of its type entry, or 0xffffffff if
// it has none. The array and ctf_nsymbols must be ready before the call. With both name indexes
// present, or with no symbol data, only the index pointers are set. It may be run again on the
// same dictionary.
int init_symtab(ctf_dict* fp, const ctf_header_t* hp, const ctf_section* sp) {
  const bool new_funcinfo = (hp->cth_flagbits & CTF_HDR_NEW_FUNCINFO) != 0;
  // A section is empty when its offset equals that of the next one, so the index exists only if it
  // has some length.
  if (hp->cth_objidxoff < hp->cth_fnidxoff)
    fp->ctf_obj_name_index = reinterpret_cast<const uint32_t*>(fp->ctf_buf + hp->cth_objidxoff);
  if (new_funcinfo && hp->cth_fnidxoff < hp->cth_varoff)
    fp->ctf_fn_name_index = reinterpret_cast<const uint32_t*>(fp->ctf_buf + hp->cth_fnidxoff);
  if ((fp->ctf_obj_name_index != nullptr && fp->ctf_fn_name_index != nullptr) || sp == nullptr ||
      sp->cts_data == nullptr)
    return 0;

  // These two cursors move through the object and function sections, each of which holds one
  // 4-byte entry per reported symbol, in symbol order.
  uint64_t objtoff = hp->cth_objoff;
  uint64_t funcoff = hp->cth_fnoff;
  const unsigned char* symp = static_cast<const unsigned char*>(sp->cts_data);
  const uint64_t nsyms = fp->ctf_nsymbols;
  for (uint64_t i = 0; i < nsyms; ++i, symp += sp->cts_entsize) {
    ctf_linker_symbol sym;
    if (sp->cts_entsize == 16)
      ctf_symbol_from_elf32(fp, &sym, symp, static_cast<uint32_t>(i));
    else if (sp->cts_entsize == 24)
      ctf_symbol_from_elf64(fp, &sym, symp, static_cast<uint32_t>(i));
    else
      return ECTF_SYMTAB;
    // An ignored symbol must not move a cursor, because it has no entry and every later symbol
    // would then be paired with the wrong type.
    if (ctf_symbol_ignored(&sym)) {
      fp->ctf_symxlate[i] = 0xffffffff;
      continue;
    }
    switch (sym.st_type) {
      case 1:  // data object
        // With an object section from 0x10 to 0x18, the first two data objects get 0x10 and 0x14,
        // and a third gets 0xffffffff. When a name index exists, positions carry no meaning and no
        // offset is given.
        if (objtoff + 4 <= hp->cth_fnoff && fp->ctf_obj_name_index == nullptr) {
          fp->ctf_symxlate[i] = static_cast<uint32_t>(objtoff);
          objtoff += 4;
        } else {
          fp->ctf_symxlate[i] = 0xffffffff;
        }
        break;
      case 2:  // function
        // The function section ends where the object index begins, hence this bound. Without the
        // new function-info flag no function gets an offset.
        if (new_funcinfo && funcoff + 4 <= hp->cth_objidxoff && fp->ctf_fn_name_index == nullptr) {
          fp->ctf_symxlate[i] = static_cast<uint32_t>(funcoff);
          funcoff += 4;
        } else {
          fp->ctf_symxlate[i] = 0xffffffff;
        }
        break;
      default:
        fp->ctf_symxlate[i] = 0xffffffff;
        break;
    }
  }
  ctf_debug_print("loaded %lu symtab entries\n", static_cast<unsigned long>(nsyms));
  return 0;
}

// Copies the section record and duplicates its name, but still shares the data pointer with the
// source. Even on failure the name is left as something free_section_name can handle.
bool copy_section(ctf_section* dst, const ctf_section* src) {
  *dst = *src;
  if (src->cts_name != nullptr) {
    char* n = owned_copy(src->cts_name);
    if (n == nullptr) {
      dst->cts_name = kEmptyName;
      return false;
    }
    dst->cts_name = n;
  } else {
    dst->cts_name = kEmptyName;
  }
  return true;
}

// Clears the pointer afterwards, so a second call on the same section does nothing.
void free_section_name(ctf_section* s) {
  if (s->cts_name != nullptr && s->cts_name != kEmptyName) free(const_cast<char*>(s->cts_name));
  s->cts_name = nullptr;
}

// Must pass before any offset is used, since other code subtracts neighbouring offsets and turns
// them into pointers without checking again. Equal neighbours are allowed and mean an empty
// section.
bool section_offsets_valid(const ctf_header_t* hp, uint64_t body_size) {
  const uint32_t offs[] = {hp->cth_labeloff, hp->cth_objoff, hp->cth_fnoff, hp->cth_objidxoff,
                           hp->cth_fnidxoff, hp->cth_varoff, hp->cth_typeoff, hp->cth_stroff};
  for (uint32_t o : offs)
    if (o > body_size) {
      ctf_report(nullptr, 0, ECTF_CORRUPT, "header offset exceeds CTF size");
      return false;
    }
  // The list above is in file order, so checking each neighbouring pair is enough to rule out any
  // overlap.
  for (size_t k = 1; k < sizeof offs / sizeof offs[0]; ++k)
    if (offs[k - 1] > offs[k]) {
      ctf_report(nullptr, 0, ECTF_CORRUPT, "overlapping CTF sections");
      return false;
    }
  // Later code reads the sections in place as 32-bit words, so every section has to begin on a
  // 4-byte boundary.
  for (uint32_t o : offs)
    if (o & 3) {
      ctf_report(nullptr, 0, ECTF_CORRUPT, "CTF sections not properly aligned");
      return false;
    }
  // The ascending order checked above keeps these unsigned subtractions from wrapping. With
  // offsets 16 and 40 the object section is 24 bytes long, so its index must be 0 or 24 bytes.
  uint32_t objlen = hp->cth_fnoff - hp->cth_objoff;
  uint32_t objidxlen = hp->cth_fnidxoff - hp->cth_objidxoff;
  if (objidxlen != 0 && objidxlen != objlen) {
    ctf_report(nullptr, 0, ECTF_CORRUPT,
               "Object index section is neither empty nor the same length as the object "
               "section: %u versus %u bytes",
               objlen, objidxlen);
    return false;
  }
  uint32_t fnlen = hp->cth_objidxoff - hp->cth_fnoff;
  uint32_t fnidxlen = hp->cth_varoff - hp->cth_fnidxoff;
  if ((hp->cth_flagbits & CTF_HDR_NEW_FUNCINFO) && fnidxlen != 0 && fnidxlen != fnlen) {
    ctf_report(nullptr, 0, ECTF_CORRUPT,
               "Function index section is neither empty nor the same length as the function "
               "section: %u versus %u bytes",
               fnlen, fnidxlen);
    return false;
  }
  return true;
}

}  // namespace

int ctf_names_fill(ctf_dict* fp) {
  if (!fp->ctf_names_pending) return 0;
  // Cleared before the build because build_name_tables itself reaches ctf_names_of_kind, which
  // asks for the names to be ready. A nested call to this function then returns at once.
  fp->ctf_names_pending = 0;
  // Building changes the dictionary's error as it goes. The old value is put back on success so
  // that a lookup which triggers the build does not disturb an error the caller has yet to read.
  const int saved = fp->ctf_error;
  const int err = build_name_tables(fp);
  if (err != 0) return static_cast<int>(ctf_set_errno(fp, err));
  fp->ctf_error = saved;
  return 0;
}

// ---------------------------------------------------------------------------
// ctf_bufopen.

ctf_dict* ctf_bufopen(const ctf_section* ctfsect, const ctf_section* symsect,
                      const ctf_section* strsect, int* errp) {
  ctf_debug_init();

  // A symbol table needs its string table to name its symbols, while a string table without
  // symbols is accepted.
  if (ctfsect == nullptr || (symsect != nullptr && strsect == nullptr))
    return ctf_set_open_errno(errp, EINVAL);
  if (symsect != nullptr && symsect->cts_entsize != 16 && symsect->cts_entsize != 24)
    return ctf_set_open_errno(errp, ECTF_SYMTAB);
  if (symsect != nullptr && symsect->cts_data == nullptr)
    return ctf_set_open_errno(errp, ECTF_SYMBAD);
  if (strsect != nullptr && strsect->cts_data == nullptr)
    return ctf_set_open_errno(errp, ECTF_STRBAD);
  // Four bytes cover the magic, version and flags read below; the full header length is tested
  // once the version is known.
  if (ctfsect->cts_data == nullptr || ctfsect->cts_size < 4)
    return ctf_set_open_errno(errp, ECTF_NOCTFBUF);

  const unsigned char* data = static_cast<const unsigned char*>(ctfsect->cts_data);
  const uint16_t magic = ctf_get16(data);
  ctf_debug_print("ctf_bufopen: magic=0x%x version=%u\n", magic, data[2]);
  bool foreign;
  if (magic == CTF_MAGIC)
    foreign = false;
  else if (magic == CTF_MAGIC_SWAPPED)
    foreign = true;
  else
    return ctf_set_open_errno(errp, ECTF_NOCTFBUF);

  // Version and flags are single bytes, so they read the same in either byte order and can be
  // checked before the header is swapped.
  const uint8_t version = data[2];
  const uint8_t flags = data[3];
  if (version == 0 || version > CTF_VERSION) return ctf_set_open_errno(errp, ECTF_CTFVERS);
  if (symsect != nullptr && version < CTF_VERSION_3) {
    ctf_report(nullptr, 0, ECTF_NOTSUP, "ctf_bufopen: CTF version %d symsect not supported",
               version);
    return ctf_set_open_errno(errp, ECTF_NOTSUP);
  }
  // The byte swapper knows only the layout of versions 2 to 4.
  if (foreign && version == CTF_VERSION_1) return ctf_set_open_errno(errp, ECTF_NOTSUP);
  if (flags > CTF_HDR_FLAGS_MAX) {
    ctf_report(nullptr, 0, ECTF_FLAGS, "ctf_bufopen: invalid header flags: %x", flags);
    return ctf_set_open_errno(errp, ECTF_FLAGS);
  }
  const uint64_t hdrsz = version < CTF_VERSION_4 ? CTF_HEADER_V1_SIZE : CTF_HEADER_V4_SIZE;
  if (ctfsect->cts_size < hdrsz) return ctf_set_open_errno(errp, ECTF_NOCTFBUF);

  ctf_dict* fp = static_cast<ctf_dict*>(calloc(1, sizeof(ctf_dict)));
  if (fp == nullptr) return ctf_set_open_errno(errp, ENOMEM);
  ctf_header_t* hp = static_cast<ctf_header_t*>(calloc(1, sizeof(ctf_header_t)));
  if (hp == nullptr) {
    free(fp);
    return ctf_set_open_errno(errp, ENOMEM);
  }
  fp->ctf_header = hp;
  // The header is worked on in a private copy, so upgrading, swapping and clearing flags leave the
  // caller's buffer as it was.
  memcpy(hp, data, hdrsz);
  // The upgrade runs first and sees the fields still in the file's byte order; the swap then works
  // on the upgraded header.
  if (version < CTF_VERSION_4) ctf_header_upgrade(hp);
  if (foreign) ctf_header_swap(hp);

  int err = 0;
  // Common exit once the record exists. The reference count is set to 1 because ctf_dict_close
  // returns at once on 0 and would free nothing. The zeroed allocation lets it run at any stage,
  // and messages are passed on first because closing frees them.
  auto fail = [&](int code) -> ctf_dict* {
    ctf_report_to_global(fp);
    fp->ctf_refs = 1;
    ctf_dict_close(fp);
    return ctf_set_open_errno(errp, code);
  };

  // Added in 64 bits: an offset of 0xfffffff0 and a size of 0x20 give 0x100000010, where 32 bits
  // would wrap to 0x10 and defeat the checks that follow.
  const uint64_t body_size = static_cast<uint64_t>(hp->cth_stroff) + hp->cth_strsize;
  ctf_debug_print("ctf_bufopen: uncompressed size=%lu\n", static_cast<unsigned long>(body_size));
  if (!section_offsets_valid(hp, body_size)) return fail(ECTF_CORRUPT);
  fp->ctf_body_size = body_size;

  if (hp->cth_flagbits & CTF_HDR_COMPRESSED) {
    // No zlib stream inflates to more than about 1032 times its length, so
    // a header that claims more is not believed when the buffer is sized:
    // the stream then comes out short, as it would into the full buffer.
    const uint64_t src_len = ctfsect->cts_size - hdrsz;
    // A 100-byte stream, for example, is allowed at most 105024 bytes of output, whatever the
    // header says.
    const uint64_t most = src_len * 1040 + 1024;
    const uint64_t room = body_size < most ? body_size : most;
    unsigned char* body = static_cast<unsigned char*>(malloc(room != 0 ? room : 1));
    if (body == nullptr) return fail(ECTF_ZALLOC);
    // Recorded before inflating, so that a failure further down still frees the buffer.
    fp->ctf_owned_image = body;
    fp->ctf_image = body;
    fp->ctf_buf = body;
    // The body in memory is plain from here on, and the header copy must describe it that way.
    hp->cth_flagbits &= ~CTF_HDR_COMPRESSED;
    uLongf dstlen = static_cast<uLongf>(room);
    int rc = uncompress(body, &dstlen, data + hdrsz, static_cast<uLong>(src_len));
    if (rc != Z_OK) {
      ctf_report(nullptr, 0, ECTF_DECOMPRESS, "zlib inflate err: %s", zError(rc));
      return fail(ECTF_DECOMPRESS);
    }
    // A stream can end correctly and still yield fewer bytes than the header's offsets assume,
    // which would leave sections beyond the filled part.
    if (dstlen != body_size) {
      ctf_report(nullptr, 0, ECTF_CORRUPT, "zlib inflate short: got %lu of %lu bytes",
                 static_cast<unsigned long>(dstlen), static_cast<unsigned long>(body_size));
      return fail(ECTF_CORRUPT);
    }
  } else {
    // The header length was checked earlier, so the subtraction cannot wrap. Bytes after the body
    // are tolerated.
    if (ctfsect->cts_size - hdrsz < body_size) {
      ctf_report(nullptr, 0, ECTF_CORRUPT,
                 "%lu byte long CTF dictionary overruns %lu byte long CTF section",
                 static_cast<unsigned long>(ctfsect->cts_size),
                 static_cast<unsigned long>(hdrsz + body_size));
      return fail(ECTF_CORRUPT);
    }
    // A body of the other byte order, or one that is not 4-byte aligned
    // (so that its words cannot be read in place), is copied to the heap.
    if (!foreign && (reinterpret_cast<uintptr_t>(data + hdrsz) & 3) == 0) {
      // The body is borrowed from the caller, who must keep the section's memory alive and
      // unchanged until the dictionary is closed.
      fp->ctf_image = data;
      fp->ctf_buf = data + hdrsz;
    } else {
      unsigned char* body = static_cast<unsigned char*>(malloc(body_size != 0 ? body_size : 1));
      if (body == nullptr) return fail(ECTF_ZALLOC);
      memcpy(body, data + hdrsz, body_size);
      fp->ctf_owned_image = body;
      fp->ctf_image = body;
      fp->ctf_buf = body;
    }
  }

  fp->ctf_format_version = hp->cth_formatver;
  fp->ctf_vops = &ctf_version_ops_table[fp->ctf_format_version];
  {
    uint64_t len = hp->cth_strsize;
    const char* strs = reinterpret_cast<const char*>(fp->ctf_buf + hp->cth_stroff);
    while (len > 0 && strs[len - 1] != '\0') --len;
    // ctf_set_base works this out again later, but ctf_strings_init runs before that and is given
    // a dictionary whose string table is already in place.
    fp->ctf_strtab_internal = {strs, len};
  }
  if (ctf_strings_init(fp) < 0) return fail(ENOMEM);
  // Has to be set before the types are walked or named, as child type ids are built from it.
  fp->ctf_parent_limit = CTF_MAX_PTYPE;

  bool names_ok = copy_section(&fp->ctf_data_sect, ctfsect);
  if (symsect != nullptr) {
    // The copy stands to the left of the && so that it is made even after an earlier failure. Each
    // section then has a valid record before the shared test below.
    names_ok = copy_section(&fp->ctf_ext_symtab, symsect) && names_ok;
    names_ok = copy_section(&fp->ctf_ext_strsect, strsect) && names_ok;
  } else {
    fp->ctf_ext_symtab.cts_name = kEmptyName;
    fp->ctf_ext_strsect.cts_name = kEmptyName;
  }
  if (strsect != nullptr) {
    // Names are read up to the table's last NUL, never past its end.
    uint64_t len = strsect->cts_size;
    const char* strs = static_cast<const char*>(strsect->cts_data);
    while (len > 0 && strs[len - 1] != '\0') --len;
    fp->ctf_strtab_external = {strs, len};
  }
  if (!names_ok) return fail(ENOMEM);

  fp->ctf_dyntypes_by_id = ctf_dynhash_new(ctf_key_hash_word, ctf_key_equal_word, nullptr, nullptr);
  fp->ctf_dynvars_by_name =
      ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, nullptr, nullptr);
  fp->ctf_object_syms = ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free, nullptr);
  fp->ctf_function_syms =
      ctf_dynhash_new(ctf_key_hash_string, ctf_key_equal_string, free, nullptr);
  if (fp->ctf_dyntypes_by_id == nullptr || fp->ctf_dynvars_by_name == nullptr ||
      fp->ctf_object_syms == nullptr || fp->ctf_function_syms == nullptr)
    return fail(ENOMEM);
  fp->ctf_snapshot_count = 1;

  if (foreign) {
    // A body of the other byte order is on the heap by now, whether inflated or copied, so
    // swapping in place does not write to the caller's memory. It has to precede the type walk,
    // which reads the words natively.
    err = flip_types(fp, hp, fp->ctf_owned_image, 0);
    if (err != 0) {
      ctf_set_base(fp, hp, fp->ctf_image);
      return fail(err);
    }
  }

  ctf_set_base(fp, hp, fp->ctf_image);
  err = init_static_types(fp, hp);
  if (err != 0) return fail(err);
  fp->ctf_symsect_le = 1;

  if (symsect != nullptr) {
    // The entry size was limited to 16 or 24 at the start, so this cannot divide by zero. A
    // partial entry at the end is dropped.
    fp->ctf_nsymbols = symsect->cts_size / symsect->cts_entsize;
    // At least one element is requested, since a null result for an empty table would look like
    // running out of memory.
    fp->ctf_symxlate =
        static_cast<uint32_t*>(calloc(fp->ctf_nsymbols != 0 ? fp->ctf_nsymbols : 1, sizeof(uint32_t)));
    if (fp->ctf_symxlate == nullptr) return fail(ENOMEM);
    err = init_symtab(fp, hp, symsect);
    if (err != 0) return fail(err);
  }

  ctf_set_lookup_prefixes(fp);
  // The entry size tells the model: 16 bytes belong to 32-bit ELF and select ILP32. Without a
  // symbol table the result is LP64, which ctf_set_data_model can change.
  fp->ctf_model = (symsect != nullptr && symsect->cts_entsize == 16) ? &ctf_data_models[0]
                                                                     : &ctf_data_models[1];
  fp->ctf_refs = 1;
  return fp;
}

ctf_dict* ctf_open_from_buffers(const void* ctf_data, uint64_t ctf_size, const void* sym_data,
                                uint64_t sym_size, uint64_t sym_entsize, const void* str_data,
                                uint64_t str_size, int* errp) {
  // The section records may live on the stack because ctf_bufopen copies them together with their
  // names. Only the data pointers are kept, so the buffers themselves must outlive the dictionary.
  ctf_section ctf = {".ctf", ctf_data, ctf_size, 1};
  ctf_section sym = {".ctf", sym_data, sym_size, sym_entsize};
  ctf_section str = {".ctf", str_data, str_size, 1};
  return ctf_bufopen(ctf_data != nullptr ? &ctf : nullptr, sym_data != nullptr ? &sym : nullptr,
                     str_data != nullptr ? &str : nullptr, errp);
}

// ---------------------------------------------------------------------------
// References and closing.

void ctf_dict_ref(ctf_dict* fp) { ++fp->ctf_refs; }

// Drops one reference and tears the dictionary down when the last one goes. Null is accepted.
// Members that were never set are zero, which is what lets a half-finished open come through here.
void ctf_dict_close(ctf_dict* fp) {
  if (fp == nullptr) return;
  ctf_debug_print("ctf_dict_close(%p) refcnt=%u\n", static_cast<void*>(fp), fp->ctf_refs);
  if (fp->ctf_refs > 1) {
    --fp->ctf_refs;
    return;
  }
  // A count of zero means teardown is already under way, so a close that comes back to the same
  // record stops here.
  if (fp->ctf_refs == 0) return;
  fp->ctf_refs = 0;

  free(fp->ctf_unit_name_owned);
  free(fp->ctf_parentname_owned);
  // Only a counted parent is released. One attached as unowned took no reference, so closing it
  // here would drop someone else's.
  if (!fp->ctf_parent_unowned) ctf_dict_close(fp->ctf_parent_ref);

  // The chain owns the records. The table by id was created without release callbacks and is only
  // an index, so nothing is freed twice.
  while (fp->ctf_dyntypes.first != nullptr) {
    ctf_dyntype* dtd = static_cast<ctf_dyntype*>(fp->ctf_dyntypes.first);
    ctf_chain_unlink(&fp->ctf_dyntypes, dtd);
    free(dtd->dtd_vlen);
    free(dtd);
  }
  ctf_dynhash_free(fp->ctf_dyntypes_by_id);
  ctf_keyset_free(fp->ctf_enum_clashes);
  ctf_dynhash_free(fp->ctf_struct_names);
  ctf_dynhash_free(fp->ctf_union_names);
  ctf_dynhash_free(fp->ctf_enum_names);
  ctf_dynhash_free(fp->ctf_other_names);
  while (fp->ctf_dynvars.first != nullptr) {
    ctf_dynvar* dvd = static_cast<ctf_dynvar*>(fp->ctf_dynvars.first);
    ctf_chain_unlink(&fp->ctf_dynvars, dvd);
    free(dvd->dvd_name);
    free(dvd);
  }
  ctf_dynhash_free(fp->ctf_dynvars_by_name);

  ctf_dynhash_free(fp->ctf_symname_fn);
  ctf_dynhash_free(fp->ctf_symname_obj);
  free(fp->ctf_obj_name_order);
  free(fp->ctf_fn_name_order);
  ctf_dynhash_free(fp->ctf_object_syms);
  ctf_dynhash_free(fp->ctf_function_syms);
  free(fp->ctf_reported_by_index);
  ctf_dynhash_free(fp->ctf_reported_syms);
  while (fp->ctf_pending_syms.first != nullptr) {
    void* e = fp->ctf_pending_syms.first;
    ctf_chain_unlink(&fp->ctf_pending_syms, e);
    free(e);
  }

  ctf_strings_free(fp);
  free(fp->ctf_name_scratch);
  free_section_name(&fp->ctf_data_sect);
  free_section_name(&fp->ctf_ext_symtab);
  if (fp->ctf_ext_strsect.cts_name != nullptr && fp->ctf_ext_strsect.cts_name != kEmptyName) {
    free_section_name(&fp->ctf_ext_strsect);
  } else if (fp->ctf_mapped_data != nullptr) {
    ctf_unmap_file(fp->ctf_mapped_data, fp->ctf_mapped_len);
  }
  // Null when the body was borrowed, in which case the caller's memory is left alone.
  free(fp->ctf_owned_image);
  ctf_dynhash_free(fp->ctf_ext_string_map);

  ctf_dynhash_free(fp->ctf_link_input_table);
  ctf_dynhash_free(fp->ctf_link_output_table);
  ctf_dynhash_free(fp->ctf_link_cu_in_map);
  ctf_dynhash_free(fp->ctf_link_cu_out_map);
  ctf_dynhash_free(fp->ctf_link_type_mapping);
  ctf_dynhash_free(fp->ctf_add_processing);
  if (fp->ctf_dedup_release_fn != nullptr) fp->ctf_dedup_release_fn(fp);
  ctf_keyset_free(fp->ctf_atoms_owned);
  ctf_keyset_free(fp->ctf_atoms);

  while (fp->ctf_diagnostics.first != nullptr) {
    ctf_message* m = static_cast<ctf_message*>(fp->ctf_diagnostics.first);
    ctf_chain_unlink(&fp->ctf_diagnostics, m);
    free(m->cm_text);
    free(m);
  }
  free(fp->ctf_symxlate);
  free(fp->ctf_type_offsets);
  free(fp->ctf_ptr_index);
  free(fp->ctf_parent_ptr_index);
  free(fp->ctf_header);
  free(fp);
}

void ctf_dict_release(ctf_dict* fp) { ctf_dict_close(fp); }

// ---------------------------------------------------------------------------
// Parents, names and accessors.

namespace {
// Attaches, replaces or, with a null pfp, detaches the parent. A dictionary cannot be its own
// parent, a parent without references is refused, and both must use the same data model. These
// tests come before any change, so a refusal keeps the present parent.
int attach_parent(ctf_dict* fp, ctf_dict* pfp, bool unowned) {
  if (fp == pfp) return static_cast<int>(ctf_set_errno(fp, EINVAL));
  if (pfp != nullptr && pfp->ctf_refs == 0) return static_cast<int>(ctf_set_errno(fp, EINVAL));
  if (pfp != nullptr && pfp->ctf_model != fp->ctf_model)
    return static_cast<int>(ctf_set_errno(fp, ECTF_DMODEL));
  if (fp->ctf_parent_ref != nullptr && !fp->ctf_parent_unowned) ctf_dict_close(fp->ctf_parent_ref);
  fp->ctf_parent_ref = nullptr;
  // This pointer index was made for the former parent's types and says nothing about a new one, so
  // it is dropped and its lengths return to zero.
  free(fp->ctf_parent_ptr_index);
  fp->ctf_parent_ptr_index = nullptr;
  fp->ctf_parent_ptr_len = 0;
  fp->ctf_parent_ptr_upto = 0;
  if (pfp != nullptr) {
    if (fp->ctf_parentname_str == nullptr && ctf_set_parent_name(fp, "PARENT") < 0) return -1;
    fp->ctf_flags |= LWEND_CHILD;
    // The count taken here is given back by ctf_dict_close. An unowned parent is not counted, so
    // its holder has to keep it alive for as long as the child uses it.
    if (!unowned) ++pfp->ctf_refs;
    fp->ctf_parent_unowned = unowned ? 1 : 0;
  }
  fp->ctf_parent_ref = pfp;
  return 0;
}
}  // namespace

int ctf_attach_parent(ctf_dict* fp, ctf_dict* pfp) { return attach_parent(fp, pfp, false); }
int ctf_attach_parent_unowned(ctf_dict* fp, ctf_dict* pfp) { return attach_parent(fp, pfp, true); }

int ctf_set_parent_name(ctf_dict* fp, const char* name) {
  // The copy is made before the old name is freed, so passing in the string that
  // ctf_parent_name_of returned works. Pointers fetched earlier may become invalid, and on failure
  // the old name stays.
  char* copy = owned_copy(name);
  if (copy == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  free(fp->ctf_parentname_owned);
  fp->ctf_parentname_owned = copy;
  fp->ctf_parentname_str = copy;
  return 0;
}

int ctf_set_unit_name(ctf_dict* fp, const char* name) {
  // Copied before the old name is released, for the same reason as in ctf_set_parent_name.
  char* copy = owned_copy(name);
  if (copy == nullptr) return static_cast<int>(ctf_set_errno(fp, ENOMEM));
  free(fp->ctf_unit_name_owned);
  fp->ctf_unit_name_owned = copy;
  fp->ctf_unit_name = copy;
  return 0;
}

const char* ctf_get_unit_name(const ctf_dict* fp) { return fp->ctf_unit_name; }
const char* ctf_parent_name_of(const ctf_dict* fp) { return fp->ctf_parentname_str; }
// No reference is taken for the caller, who must call ctf_dict_ref to keep the parent beyond the
// child's own hold on it.
ctf_dict* ctf_parent_of(const ctf_dict* fp) { return fp->ctf_parent_ref; }

int ctf_set_data_model(ctf_dict* fp, int model) {
  for (const ctf_data_model& m : ctf_data_models)
    if (m.ctd_code == model) {
      // Points into the static table, so nothing is ever freed. Using the same entries everywhere
      // is also what lets attach_parent compare models by address. An unknown code leaves the
      // current model in place.
      fp->ctf_model = &m;
      return 0;
    }
  return static_cast<int>(ctf_set_errno(fp, EINVAL));
}

int ctf_data_model_code(const ctf_dict* fp) { return fp->ctf_model->ctd_code; }

void ctf_symsect_endianness(ctf_dict* fp, int little_endian) {
  int le = little_endian != 0 ? 1 : 0;
  int old = fp->ctf_symsect_le;
  fp->ctf_symsect_le = le;
  // The translation table was filled under the former byte order, so a real change means filling
  // it again. Without a symbol table only the flag is stored.
  if (old != le && fp->ctf_symxlate != nullptr && fp->ctf_ext_symtab.cts_data != nullptr)
    init_symtab(fp, fp->ctf_header, &fp->ctf_ext_symtab);
}

ctf_arc_handle* ctf_dict_archive(const ctf_dict* fp) { return fp->ctf_archive_of; }
// The record is returned by value, but its name and data pointers are the dictionary's own; the
// name is freed when the dictionary closes.
ctf_section ctf_data_section(const ctf_dict* fp) { return fp->ctf_data_sect; }
ctf_section ctf_symbol_section(const ctf_dict* fp) { return fp->ctf_ext_symtab; }
ctf_section ctf_string_section(const ctf_dict* fp) { return fp->ctf_ext_strsect; }
// The pointer is only stored: ctf_dict_close does not free it, so ownership stays with the caller.
void ctf_set_user_data(ctf_dict* fp, void* data) { fp->ctf_user_ptr = data; }
void* ctf_user_data(const ctf_dict* fp) { return fp->ctf_user_ptr; }
