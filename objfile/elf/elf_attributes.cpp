// Object attributes ("gnu" vendor subsections of SHT_GNU_ATTRIBUTES
// sections): reading, copying, the compatibility check, sizing and writing.

#include "objfile/elf/elf_attributes.h"

#include <cstdlib>
#include <cstring>

#include "objfile/byteorder.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "support/alloc.h"

namespace {

const char kStdVendorName[] = "gnu";

const elf_attr_value* attr_array(kam* abfd, int vendor) { return kam_elf_known_attrs(abfd, vendor); }

elf_attr_value* attr_array_for_update(kam* abfd, int vendor) {
  return kam_elf_known_attrs_for_update(abfd, vendor);
}

// Head of the sorted list that holds tags too high for the array. The address is returned so that
// callers can insert or unlink at the front.
elf_attr_list_node** attr_list(kam* abfd, int vendor) {
  return &elf_object_of(abfd)->other_obj_attributes[vendor];
}

const elf_backend_data* backend_of(kam* abfd) { return elf_backend_of(abfd); }

const char* vendor_name(kam* abfd, int vendor) {
  if (vendor == ATTR_VENDOR_PROC) return backend_of(abfd)->attr_vendor_name;
  return kStdVendorName;
}

// The attribute tables hang off the ELF record, so a file without one counts as not ELF here.
bool is_elf(const kam* abfd) { return kam_is_elf(abfd) && elf_object_of(abfd) != nullptr; }

// The kind of a tag: for "gnu", tag 32 carries an integer and a string,
// other odd tags a string and even tags an integer.
uint32_t tag_kind(kam* abfd, int vendor, uint32_t tag) {
  switch (vendor) {
    case ATTR_VENDOR_PROC: {
      const auto hook = backend_of(abfd)->attr_tag_kind;
      // Without a hook the kind is 0, no value of either sort, which parse_attrs does not accept.
      return hook ? static_cast<uint32_t>(hook(tag)) : 0;
    }
    case ATTR_VENDOR_STD:
      if (tag == Tag_compatibility) return ATTR_KIND_INT | ATTR_KIND_STR;
      return (tag & 1) ? ATTR_KIND_STR : ATTR_KIND_INT;
    default:
      KAM_ABORT();
  }
}

// The entry for TAG: the array slot, or a new list node placed after every
// node of equal or lower tag.
elf_attr_value* select_entry(kam* abfd, int vendor, uint32_t tag) {
  // A low tag reuses its array slot, so storing again overwrites. A higher tag gets a new node
  // even if one exists; it goes behind its equals, and kam_elf_attr_int_value finds the oldest.
  if (tag < ELF_ATTR_KNOWN_TAGS) return &attr_array_for_update(abfd, vendor)[tag];
  auto* node = static_cast<elf_attr_list_node*>(
      kam_obj_alloc_zeroed(abfd, sizeof(elf_attr_list_node)));
  if (!node) return nullptr;
  node->tag = tag;
  elf_attr_list_node** link = attr_list(abfd, vendor);
  while (*link && (*link)->tag <= tag) link = &(*link)->next;
  node->next = *link;
  *link = node;
  return &node->value;
}

// Must agree with put_uleb: seven bits fit in a byte, so 127 takes one byte and 300 takes two.
uint32_t uleb_bytes(uint64_t v) {
  uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The loop tests at its end so that zero still writes one byte. 300 becomes 0xac 0x02: the low
// seven bits with the continuation bit, then the remaining 2.
kam_byte* put_uleb(kam_byte* p, uint64_t v) {
  do {
    kam_byte b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    *p++ = b;
  } while (v);
  return p;
}

// Encoded bytes of the present attributes of one vendor.
kam_size_type vendor_attr_bytes(kam* abfd, int vendor) {
  kam_size_type total = 0;
  const elf_attr_value* attrs = attr_array(abfd, vendor);
  const auto order = backend_of(abfd)->attr_emit_order;
  // Slots 0 and 1 are passed over, since real attributes start at 2; tag 1 is Tag_File, which
  // opens a scope.
  for (uint32_t i = 2; i < ELF_ATTR_KNOWN_TAGS; ++i) {
    // The order hook maps a position to the tag emitted there. write_vendor walks the same
    // positions, so both must cover the same tags for the sizes to agree.
    const uint32_t tag = vendor == ATTR_VENDOR_PROC && order ? order(static_cast<int>(i)) : i;
    if (tag < ELF_ATTR_KNOWN_TAGS) total += kam_elf_attr_encoded_bytes(tag, &attrs[tag]);
  }
  for (const elf_attr_list_node* n = *attr_list(abfd, vendor); n; n = n->next)
    total += kam_elf_attr_encoded_bytes(n->tag, &n->value);
  return total;
}

kam_size_type vendor_section_bytes(kam* abfd, int vendor) {
  const char* name = vendor_name(abfd, vendor);
  // A target without a processor vendor name contributes nothing, whatever its tables hold.
  if (!name) return 0;
  const kam_size_type attrs = vendor_attr_bytes(abfd, vendor);
  if (attrs == 0) return 0;
  // The 10 bytes are the outer length (4), the name's NUL (1), Tag_File (1) and the inner length
  // (4). For "gnu" with 2 bytes of attributes the total is 2 + 3 + 10 = 15.
  return attrs + strlen(name) + 10;
}

// Returns the position after the last byte written, or p itself when the vendor has nothing to
// write.
kam_byte* write_vendor(kam* abfd, int vendor, kam_byte* p) {
  const kam_size_type size = vendor_section_bytes(abfd, vendor);
  if (size == 0) return p;
  const char* name = vendor_name(abfd, vendor);
  const size_t name_len = strlen(name);
  abfd->target->data_store32(size, p);
  p += 4;
  memcpy(p, name, name_len + 1);
  p += name_len + 1;
  *p++ = Tag_File;
  // The inner length counts from the Tag_File byte, so the outer length field, the name and its
  // NUL come off: 15 - 3 - 5 = 7, which is one tag byte, four length bytes and two of attributes.
  abfd->target->data_store32(size - name_len - 5, p);
  p += 4;
  const elf_attr_value* attrs = attr_array(abfd, vendor);
  const auto order = backend_of(abfd)->attr_emit_order;
  for (uint32_t i = 2; i < ELF_ATTR_KNOWN_TAGS; ++i) {
    const uint32_t tag = vendor == ATTR_VENDOR_PROC && order ? order(static_cast<int>(i)) : i;
    if (tag < ELF_ATTR_KNOWN_TAGS) p = kam_elf_attr_encode(p, tag, &attrs[tag]);
  }
  for (const elf_attr_list_node* n = *attr_list(abfd, vendor); n; n = n->next)
    p = kam_elf_attr_encode(p, n->tag, &n->value);
  return p;
}

void report_add_failure() { kam_print_error("error adding attribute"); }

}  // namespace

// Files without a table share one zeroed array, so reading costs no allocation. Its entries have
// kind 0 and count as absent; writers must use kam_elf_known_attrs_for_update instead.
const elf_attr_value* kam_elf_known_attrs(kam* abfd, int vendor) {
  static const elf_attr_value none[ELF_KNOWN_ATTR_COUNT] = {};
  const auto* table = elf_object_of(abfd)->known_obj_attributes;
  return table != nullptr ? table[vendor] : none;
}

// The first call allocates the table for both lookups by vendor and later ones reuse it. A pointer
// obtained earlier from kam_elf_known_attrs may still refer to the shared zero array, so fetch it
// again after this call.
elf_attr_value* kam_elf_known_attrs_for_update(kam* abfd, int vendor) {
  elf_object_record* rec = elf_object_of(abfd);
  if (rec->known_obj_attributes == nullptr) {
    constexpr uint64_t bytes = sizeof(elf_attr_value) * ATTR_VENDOR_COUNT * ELF_KNOWN_ATTR_COUNT;
    void* table = kam_obj_alloc_zeroed(abfd, bytes);
    if (table == nullptr) must_fail_alloc(bytes);
    rec->known_obj_attributes = static_cast<elf_attr_value(*)[ELF_KNOWN_ATTR_COUNT]>(table);
  }
  return rec->known_obj_attributes[vendor];
}

// --- Single attributes ---------------------------------------------------------

uint32_t _kam_elf_obj_attrs_arg_type(kam* abfd, int vendor, uint32_t tag) {
  return tag_kind(abfd, vendor, tag);
}

// Returns 0 both for a missing tag and for a stored zero, so callers cannot tell these apart.
uint32_t kam_elf_attr_int_value(kam* abfd, int vendor, uint32_t tag) {
  if (tag < ELF_ATTR_KNOWN_TAGS) return attr_array(abfd, vendor)[tag].int_value;
  for (const elf_attr_list_node* n = *attr_list(abfd, vendor); n; n = n->next) {
    if (n->tag == tag) return n->value.int_value;
    // The list is in ascending tag order, so a higher tag proves that this one is missing.
    if (n->tag > tag) break;
  }
  return 0;
}

// With end set, the string may lack a NUL and is cut at end; with end null it must be terminated.
// The copy is allocated from the file, so it is not freed on its own.
char* _kam_elf_attr_copy_string(kam* abfd, const char* s, const char* end) {
  size_t len = end ? strnlen(s, static_cast<size_t>(end - s)) : strlen(s);
  auto* copy = static_cast<char*>(kam_obj_alloc(abfd, len + 1));
  if (!copy) return nullptr;
  memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

elf_attr_value* kam_elf_attr_add_int(kam* abfd, int vendor, uint32_t tag, uint32_t value) {
  elf_attr_value* attr = select_entry(abfd, vendor, tag);
  if (!attr) return nullptr;
  // The kind is derived from the tag, not supplied by the caller, so the entry is encoded the way
  // a reader will expect.
  attr->kind = tag_kind(abfd, vendor, tag);
  attr->int_value = value;
  return attr;
}

elf_attr_value* kam_elf_attr_store_string(kam* abfd, int vendor, uint32_t tag, const char* s,
                                          const char* end) {
  elf_attr_value* attr = select_entry(abfd, vendor, tag);
  if (!attr) return nullptr;
  attr->kind = tag_kind(abfd, vendor, tag);
  attr->string = _kam_elf_attr_copy_string(abfd, s, end);
  // If the copy failed, the entry already exists with its kind set and a null string, which the
  // encoder writes as empty when it has to write it.
  return attr->string ? attr : nullptr;
}

elf_attr_value* kam_elf_attr_store_int_string(kam* abfd, int vendor, uint32_t tag,
                                              uint32_t value, const char* s,
                                              const char* end) {
  elf_attr_value* attr = select_entry(abfd, vendor, tag);
  if (!attr) return nullptr;
  attr->kind = tag_kind(abfd, vendor, tag);
  // Tags that carry both values, such as Tag_compatibility, need them in one call: for a high tag,
  // two calls would make two nodes.
  attr->int_value = value;
  attr->string = _kam_elf_attr_copy_string(abfd, s, end);
  return attr->string ? attr : nullptr;
}

elf_attr_value* kam_elf_attr_add_string(kam* abfd, int vendor, uint32_t tag, const char* s) {
  return kam_elf_attr_store_string(abfd, vendor, tag, s, nullptr);
}

elf_attr_value* kam_elf_attr_add_int_string(kam* abfd, int vendor, uint32_t tag,
                                            uint32_t value, const char* s) {
  return kam_elf_attr_store_int_string(abfd, vendor, tag, value, s, nullptr);
}

// --- Encoding --------------------------------------------------------------------

bool kam_elf_attr_is_present(const elf_attr_value* v) {
  // The NEVER flag outranks any value. After it, a nonzero integer or a nonempty string makes the
  // attribute present; zero and empty are defaults and stay unwritten unless the ALWAYS flag is
  // set.
  if (v->kind & ATTR_KIND_NEVER) return false;
  if ((v->kind & ATTR_KIND_INT) && v->int_value != 0) return true;
  if ((v->kind & ATTR_KIND_STR) && v->string && *v->string) return true;
  return (v->kind & ATTR_KIND_ALWAYS) != 0;
}

// Must match kam_elf_attr_encode byte for byte. Tag 4 with integer 1 takes 2 bytes; tag 32 with
// integer 1 and "gnu" takes 1 + 1 + 4 = 6.
kam_size_type kam_elf_attr_encoded_bytes(uint32_t tag, const elf_attr_value* v) {
  if (!kam_elf_attr_is_present(v)) return 0;
  kam_size_type size = uleb_bytes(tag);
  if (v->kind & ATTR_KIND_INT) size += uleb_bytes(v->int_value);
  if (v->kind & ATTR_KIND_STR) size += (v->string ? strlen(v->string) : 0) + 1;
  return size;
}

kam_byte* kam_elf_attr_encode(kam_byte* p, uint32_t tag, const elf_attr_value* v) {
  if (!kam_elf_attr_is_present(v)) return p;
  p = put_uleb(p, tag);
  if (v->kind & ATTR_KIND_INT) p = put_uleb(p, v->int_value);
  if (v->kind & ATTR_KIND_STR) {
    const size_t len = v->string ? strlen(v->string) : 0;
    // A null string is written as an empty one, a lone NUL, and memcpy is not handed the null
    // pointer.
    if (len) memcpy(p, v->string, len);
    p += len;
    *p++ = '\0';
  }
  return p;
}

// --- Sizing and writing ------------------------------------------------------------

kam_size_type kam_elf_attr_section_bytes(kam* abfd) {
  kam_size_type size = 0;
  for (int vendor = ATTR_VENDOR_PROC; vendor < ATTR_VENDOR_COUNT; ++vendor)
    size += vendor_section_bytes(abfd, vendor);
  // The extra byte is the leading 'A' format version, needed just when some vendor has attributes.
  return size ? size + 1 : 0;
}

void kam_elf_set_obj_attr_contents(kam* abfd, kam_byte* buffer, kam_size_type size) {
  // Check the size before writing anything so that a caller's mistake
  // cannot overrun its buffer.
  if (kam_elf_attr_section_bytes(abfd) != size) KAM_ABORT();
  if (size == 0) return;
  kam_byte* p = buffer;
  *p++ = 'A';
  for (int vendor = ATTR_VENDOR_PROC; vendor < ATTR_VENDOR_COUNT; ++vendor)
    p = write_vendor(abfd, vendor, p);
  // Catches the sizing and writing code drifting apart, for instance after a change to just one of
  // them.
  if (static_cast<kam_size_type>(p - buffer) != size) KAM_ABORT();
}

// --- Reading -------------------------------------------------------------------------

namespace {

// Reads the attributes of one Tag_File sub-subsection [P, END).
void parse_attrs(kam* abfd, int vendor, kam_byte* p, const kam_byte* end) {
  while (p < end) {
    const uint32_t tag =
        static_cast<uint32_t>(_kam_leb128_read_bounded(abfd, &p, false, end));
    const uint32_t kind = tag_kind(abfd, vendor, tag);
    // For a tag of unknown kind the length of its value is unknown too, so there is no way to find
    // the next tag.
    if (kind == 0) KAM_ABORT();
    uint32_t value = 0;
    if (kind & ATTR_KIND_INT)
      value = static_cast<uint32_t>(_kam_leb128_read_bounded(abfd, &p, false, end));
    const char* str = nullptr;
    const char* str_end = nullptr;
    if (kind & ATTR_KIND_STR) {
      str = reinterpret_cast<const char*>(p);
      str_end = reinterpret_cast<const char*>(end);
      // A string without a NUL ends at the end of the scope, and p then stops there instead of
      // moving past it.
      const size_t len = strnlen(str, static_cast<size_t>(str_end - str));
      p += len;
      if (p < end) ++p;  // the NUL
    }
    elf_attr_value* attr;
    if (kind & ATTR_KIND_STR) {
      attr = (kind & ATTR_KIND_INT)
                 ? kam_elf_attr_store_int_string(abfd, vendor, tag, value, str, str_end)
                 : kam_elf_attr_store_string(abfd, vendor, tag, str, str_end);
    } else {
      attr = kam_elf_attr_add_int(abfd, vendor, tag, value);
    }
    if (!attr) report_add_failure();
  }
}

}  // namespace

// Reads the version byte 'A' and then the vendor subsections. Each has a four-byte length that
// includes itself, a NUL-terminated vendor name, and scopes made of a tag, a four-byte length and
// attributes. Strings are copied into the file's memory, so the raw contents are freed at the end.
void _kam_elf_parse_attributes(kam* abfd, Elf_Internal_Shdr* hdr) {
  const kam_size_type sec_size = hdr->sh_size;
  if (sec_size == 0) return;
  const uint64_t file_size = kam_readable_size(abfd);
  // Tested before allocating, so that a damaged header cannot request a block larger than the
  // file. A reported size of 0 skips the test.
  if (file_size != 0 && file_size < sec_size) {
    _kam_report_error("%pB: error: attribute section '%pA' too big: %#llx", abfd,
                      hdr->kam_section, static_cast<unsigned long long>(sec_size));
    kam_set_error(KAM_E_BAD_OPERATION);
    return;
  }
  auto* contents = static_cast<kam_byte*>(kam_heap_alloc(sec_size));
  if (!contents) return;
  if (kam_set_position(abfd, static_cast<file_ptr>(hdr->sh_offset), SEEK_SET) != 0 ||
      kam_read_bytes(contents, sec_size, abfd) != sec_size) {
    free(contents);
    return;
  }
  const kam_byte* const sec_end = contents + sec_size;
  kam_byte* p = contents;
  if (*p++ == 'A' && sec_size >= 5) {
    const auto load32 = abfd->target->data_load32;
    while (sec_end - p >= 4) {
      uint64_t len = load32(p);
      if (len == 0) break;
      const uint64_t remaining = static_cast<uint64_t>(sec_end - p);
      // A length running past the section is cut to what is left, so the readable part is still
      // used.
      if (len > remaining) len = remaining;
      // Such a length covers at most its own field, leaving no room for a name.
      if (len <= 4) {
        _kam_report_error("%pB: error: attribute section length too small: %ld", abfd,
                          static_cast<long>(len));
        break;
      }
      kam_byte* const sub_start = p;
      p += 4;
      const uint64_t name_room = len - 4;
      const size_t name_len = strnlen(reinterpret_cast<const char*>(p), name_room);
      // Without a NUL, name_len equals name_room and this stops as well, so the strcmp calls below
      // have a terminated name. At least one byte must also follow the name.
      if (name_len + 1 >= name_room) break;
      const char* name = reinterpret_cast<const char*>(p);
      int vendor = -1;
      const char* proc_name = backend_of(abfd)->attr_vendor_name;
      if (proc_name && strcmp(name, proc_name) == 0)
        vendor = ATTR_VENDOR_PROC;
      else if (strcmp(name, kStdVendorName) == 0)
        vendor = ATTR_VENDOR_STD;
      if (vendor < 0) {
        // Another vendor's data cannot be interpreted here, but its length is enough to step over
        // it.
        p = sub_start + len;
        continue;
      }
      p += name_len + 1;
      // Bytes left for scopes once the length field and the name with its NUL are taken off.
      uint64_t rest = len - 4 - (name_len + 1);
      while (rest > 0) {
        kam_byte* const tag_pos = p;
        const uint64_t scope = _kam_leb128_read_bounded(abfd, &p, false, sec_end);
        // Too few bytes for a length means that the section itself is used up, so both loops are
        // left and just the buffer is freed.
        if (sec_end - p < 4) goto done;
        uint64_t sub_len = load32(p);
        p += 4;
        if (sub_len > rest) sub_len = rest;
        // An end before the cursor means a damaged length: give up on this
        // vendor and go on from where reading stopped.
        if (sub_len > static_cast<uint64_t>(sec_end - tag_pos) ||
            tag_pos + sub_len < p)
          break;
        // The length counts from the scope tag and reaches at least to the cursor, so each round
        // takes five or more bytes off rest and the loop ends.
        kam_byte* const sub_end = tag_pos + sub_len;
        // Scopes other than the whole file are stepped over without being read.
        if (scope == Tag_File)
          parse_attrs(abfd, vendor, p, sub_end);
        p = sub_end;
        rest -= sub_len;
      }
    }
  }
done:
  free(contents);
}

// --- Copying and merging -------------------------------------------------------------

void _kam_elf_copy_obj_attributes(kam* ibfd, kam* obfd) {
  if (!is_elf(ibfd) || !is_elf(obfd)) return;
  for (int vendor = ATTR_VENDOR_PROC; vendor < ATTR_VENDOR_COUNT; ++vendor) {
    const elf_attr_value* in = attr_array(ibfd, vendor);
    elf_attr_value* out = attr_array_for_update(obfd, vendor);
    for (uint32_t tag = 2; tag < ELF_ATTR_KNOWN_TAGS; ++tag) {
      // Array entries keep their kind as it is, including the ALWAYS and NEVER flags; list entries
      // below have theirs derived afresh.
      out[tag].kind = in[tag].kind;
      out[tag].int_value = in[tag].int_value;
      if (in[tag].string && *in[tag].string) {
        // The copy belongs to the output file, so it stays valid after the input is closed.
        out[tag].string = _kam_elf_attr_copy_string(obfd, in[tag].string, nullptr);
        if (!out[tag].string) report_add_failure();
      }
    }
    for (const elf_attr_list_node* n = *attr_list(ibfd, vendor); n; n = n->next) {
      // The mask leaves the two value bits, which choose the matching add function. That function
      // sets the kind again from the output's own rules for the tag.
      const uint32_t kind = n->value.kind & (ATTR_KIND_INT | ATTR_KIND_STR);
      elf_attr_value* r;
      switch (kind) {
        case ATTR_KIND_INT:
          r = kam_elf_attr_add_int(obfd, vendor, n->tag, n->value.int_value);
          break;
        case ATTR_KIND_STR:
          r = kam_elf_attr_add_string(obfd, vendor, n->tag,
                                      n->value.string ? n->value.string : "");
          break;
        case ATTR_KIND_INT | ATTR_KIND_STR:
          r = kam_elf_attr_add_int_string(obfd, vendor, n->tag, n->value.int_value,
                                          n->value.string ? n->value.string : "");
          break;
        default:
          KAM_ABORT();
      }
      if (!r) report_add_failure();
    }
  }
}

// Checks Tag_compatibility for each vendor and changes nothing in the output. A nonzero input
// value must name "gnu" and must also equal what the output holds: input (1, "gnu") against an
// output of (0, none) is refused.
bool _kam_elf_merge_attributes(kam* ibfd, kam_link_info* info) {
  kam* obfd = info->output;
  for (int vendor = ATTR_VENDOR_PROC; vendor < ATTR_VENDOR_COUNT; ++vendor) {
    const elf_attr_value& in = attr_array(ibfd, vendor)[Tag_compatibility];
    const elf_attr_value& out = attr_array(obfd, vendor)[Tag_compatibility];
    if (in.int_value != 0 && (!in.string || strcmp(in.string, kStdVendorName) != 0)) {
      _kam_report_error(
          "error: %pB: object has vendor-specific contents that must be processed by the "
          "'%s' toolchain",
          ibfd, in.string ? in.string : "");
      return false;
    }
    const bool strings_differ =
        (in.string == nullptr) != (out.string == nullptr) ||
        (in.string && out.string && strcmp(in.string, out.string) != 0);
    // When both integers are 0 the strings do not matter, so a difference between them is ignored.
    if (in.int_value != out.int_value || (in.int_value != 0 && strings_differ)) {
      _kam_report_error("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'",
                        ibfd, static_cast<int>(in.int_value), in.string ? in.string : "",
                        static_cast<int>(out.int_value), out.string ? out.string : "");
      return false;
    }
  }
  return true;
}

// --- Unknown processor attributes ------------------------------------------------------

namespace {

bool has_int_or_string(const elf_attr_value& v) { return v.int_value != 0 || v.string; }

bool ask(kam* abfd, uint32_t tag) {
  const auto hook = backend_of(abfd)->attr_merge_unknown;
  // A target without a hook accepts unknown tags.
  return hook ? hook(abfd, static_cast<int>(tag)) : true;
}

// Null and the empty string count as different here; two nulls count as equal.
bool strings_differ(const char* a, const char* b) {
  if ((a == nullptr) != (b == nullptr)) return true;
  return a && strcmp(a, b) != 0;
}

}  // namespace

// Merges one array tag that the target does not know. The returned verdict comes from the hook,
// while the output keeps its value just when the input has the same one.
bool _kam_elf_attr_merge_unknown_low(kam* ibfd, kam* obfd, uint32_t tag) {
  const elf_attr_value& in = attr_array(ibfd, ATTR_VENDOR_PROC)[tag];
  elf_attr_value& out = attr_array_for_update(obfd, ATTR_VENDOR_PROC)[tag];
  bool result = true;
  // The hook is asked about the file that holds a value, the output first. If neither has one,
  // nobody is asked and the result is true.
  if (!has_int_or_string(out)) {
    if (has_int_or_string(in)) result = ask(ibfd, tag);
  } else {
    result = ask(obfd, tag);
  }
  if (in.int_value != out.int_value || strings_differ(in.string, out.string)) {
    // Cleared even when the hook accepted the tag, since a value the inputs disagree on cannot
    // describe the output. The kind stays, and the entry again counts as holding no value.
    out.int_value = 0;
    out.string = nullptr;
  }
  return result;
}

// Walks two lists sorted by tag and leaves in the output the entries that both share. With input
// 100=1, 102=2 and output 100=1, 101=5, 102=3, tag 100 stays, 101 is missing from the input and
// 102 differs, so the output ends as 100=1.
bool _kam_elf_attr_merge_unknown_list(kam* ibfd, kam* obfd) {
  elf_attr_list_node* in = *attr_list(ibfd, ATTR_VENDOR_PROC);
  elf_attr_list_node** out_link = attr_list(obfd, ATTR_VENDOR_PROC);
  bool result = true;
  bool asking = true;
  auto consult = [&](kam* file, uint32_t tag) {
    // After the first refusal the hook is not asked again and the result stays false, but the walk
    // goes on so that the output is still trimmed.
    if (asking) {
      result = ask(file, tag);
      if (!result) asking = false;
    }
  };
  while (in || *out_link) {
    elf_attr_list_node* out = *out_link;
    if (in && (!out || in->tag < out->tag)) {
      // An entry found in the input alone is asked about but not added to the output.
      consult(ibfd, in->tag);
      in = in->next;
    } else if (!in || out->tag < in->tag) {
      *out_link = out->next;
      // The node is out of the list but its memory belongs to the file, so its tag can still be
      // read.
      consult(obfd, out->tag);
    } else if (in->value.int_value != out->value.int_value ||
               strings_differ(in->value.string, out->value.string)) {
      *out_link = out->next;
      consult(obfd, out->tag);
      in = in->next;
    } else {
      consult(obfd, out->tag);
      in = in->next;
      // The link moves forward just when the node is kept; after an unlinking it already points at
      // the next one.
      out_link = &out->next;
    }
  }
  return result;
}
