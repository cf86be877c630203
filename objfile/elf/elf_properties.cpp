// Program-property notes: reading NT_GNU_PROPERTY_TYPE_0 notes into the
// per-object list, merging the lists of a link's inputs into the list of one
// carrier input, and writing the merged note.

#include "objfile/elf/elf_properties.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "objfile/elf/elf_backend.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "support/alloc.h"

namespace {

// Each object keeps its properties in a linked list sorted by type with no type twice, and the
// lookups, the reader and the merge all rely on that order. The reader checks a note entry by
// entry and stores what it accepts through the find-or-insert routine. At link time one input is
// chosen as carrier, command options are put into its list, every other eligible input is folded
// in, and the result becomes the contents of the carrier's note section. Sizing and writing are
// separate walks over the same list, so they must agree on which entries they skip and how wide
// each one is.
const char kNoteSectionName[] = ".note.gnu.property";
constexpr flagword kNoteSectionFlags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY |
                                       KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS |
                                       KAM_SEC_IN_MEMORY;  // 0x412b
static_assert(kNoteSectionFlags == 0x412b);

// This one number serves as the padding unit of the entries, the width of the stack-size value and
// the alignment of the note section.
uint32_t class_align(const kam* abfd) {
  return elf_backend_of(abfd)->class_info->elf_class == elfc::ELFCLASS64 ? 8 : 4;
}

// ALIGN must be a power of two: round_up(28, 8) is (28 + 7) & ~7 = 32. The mask is widened to 64
// bits before it is inverted, since a 32-bit mask would clear the upper half of V.
uint64_t round_up(uint64_t v, uint32_t align) { return (v + align - 1) & ~uint64_t{align - 1}; }

bool in_and_range(uint32_t t) {
  return t >= GNU_PROPERTY_UINT32_AND_LO && t <= GNU_PROPERTY_UINT32_AND_HI;
}
bool in_or_range(uint32_t t) {
  return t >= GNU_PROPERTY_UINT32_OR_LO && t <= GNU_PROPERTY_UINT32_OR_HI;
}
bool in_proc_range(uint32_t t) { return t >= GNU_PROPERTY_LOPROC && t <= GNU_PROPERTY_HIPROC; }

// The bytes a list takes as a note laid out with ALIGN.
uint32_t note_bytes(const elf_property_list* list, uint32_t align) {
  // The fixed note header takes 16 bytes: three 4-byte words and the 4-byte name. An empty list
  // therefore still measures 16, not 0.
  uint64_t size = 16;
  for (const elf_property_list* p = list; p; p = p->next) {
    if (p->property.kind == PROPERTY_REMOVED) continue;
    const uint32_t data_size =
        p->property.type == GNU_PROPERTY_STACK_SIZE ? align : p->property.data_size;
    // Padding follows each entry, the last included. With ALIGN 8, a 4-byte property gives 16 + 8
    // + 4 = 28, rounded to 32; a stack size after it gives 32 + 8 + 8 = 48.
    size = round_up(size + 8 + data_size, align);
  }
  return static_cast<uint32_t>(size);
}

// Walks the links rather than the nodes, so that removing the head needs no special case. The node
// itself is not freed. A type that is absent leaves the list as it was.
void unlink_property(kam* abfd, uint32_t type) {
  for (elf_property_list** link = &elf_object_of(abfd)->properties; *link;
       link = &(*link)->next) {
    if ((*link)->property.type == type) {
      *link = (*link)->next;
      return;
    }
    if ((*link)->property.type > type) return;
  }
}

const elf_property_list* find_property(const kam* abfd, uint32_t type) {
  for (const elf_property_list* p = elf_object_of(abfd)->properties; p; p = p->next) {
    if (p->property.type == type) return p;
    // The list ascends by type, so a larger type proves that the wanted one is absent.
    if (p->property.type > type) break;
  }
  return nullptr;
}

}  // namespace

// --- The per-object list ------------------------------------------------------------

elf_property* _kam_elf_get_property(kam* abfd, uint32_t type, uint32_t data_size) {
  if (!kam_is_elf(abfd) || !elf_object_of(abfd)) KAM_ABORT();
  // Finds the entry of TYPE or inserts one at its sorted place; LINK ends up at the pointer to
  // change, be it the head or a node's next field. The result points into the list node, so
  // callers edit the property in place.
  elf_property_list** link = &elf_object_of(abfd)->properties;
  for (; *link; link = &(*link)->next) {
    elf_property& prop = (*link)->property;
    if (prop.type == type) {
      // An entry's size only grows: asking for 4 bytes where 8 are recorded leaves 8.
      if (prop.data_size < data_size) prop.data_size = data_size;
      return &prop;
    }
    if (prop.type > type) break;
  }
  // Zeroed memory makes the kind PROPERTY_NEW and the value 0. Callers use the kind to tell a
  // fresh entry from an old one, and the reader ORs bits into the value without setting it first.
  auto* node =
      static_cast<elf_property_list*>(kam_obj_alloc_zeroed(abfd, sizeof(elf_property_list)));
  if (!node) {
    _kam_report_error("%pB: out of memory in _kam_elf_get_property", abfd);
    // Leave through the program's exit path so that an unfinished output
    // is removed.
    exit_with_cleanup(1);
  }
  node->property.type = type;
  node->property.data_size = data_size;
  node->next = *link;
  *link = node;
  return &node->property;
}

// --- Reading -----------------------------------------------------------------------

bool _kam_elf_read_property_note(kam* abfd, elf_note_record* note) {
  const elf_backend_data* bed = elf_backend_of(abfd);
  const uint32_t align = class_align(abfd);
  const auto load32 = abfd->target->hdr_load32;
  const auto load64 = abfd->target->hdr_load64;
  const uint64_t size = note->desc_size;
  const long note_type = static_cast<long>(note->type);
  // A descriptor must hold at least one entry header (type and size, 4 bytes each) and be a whole
  // number of alignment units. The second condition also keeps the rounded step at the end of the
  // loop from passing END.
  if (size < 8 || size % align != 0) {
    _kam_report_error("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", abfd,
                      note_type, static_cast<unsigned long>(size));
    return false;
  }
  auto* ptr = reinterpret_cast<kam_byte*>(const_cast<char*>(note->desc));
  kam_byte* const start = ptr;
  kam_byte* const end = ptr + size;
  while (ptr < end) {
    // Possible only with 4-byte alignment: a 12-byte descriptor whose first entry has no data
    // leaves 4 bytes, too few for another header. With 8-byte alignment the remainder is a
    // multiple of 8.
    if (end - ptr < 8) {
      _kam_report_error("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", abfd,
                        note_type, static_cast<unsigned long>(size));
      return false;
    }
    const uint32_t type = static_cast<uint32_t>(load32(ptr));
    const uint32_t data_size = static_cast<uint32_t>(load32(ptr + 4));
    kam_byte* const data = ptr + 8;
    // Compares sizes instead of forming data + data_size, so a huge size cannot wrap the pointer.
    // The header check above guarantees that END is not before DATA.
    if (data_size > static_cast<uint64_t>(end - data)) {
      _kam_report_error("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x",
                        abfd, note_type, type, data_size);
      goto corrupt;
    }
    if (type >= GNU_PROPERTY_LOPROC) {
      // A backend for EM_NONE steps over processor-specific entries without a message.
      if (bed->machine != EM_NONE) {
        if (type > GNU_PROPERTY_HIPROC || !bed->property_parse) {
          _kam_report_error("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x",
                            abfd, note_type, type);
        } else {
          // The hook's result only selects a message or the corrupt path; nothing is stored here
          // for these types. An ignored entry is reported and the walk goes on.
          const int kind = bed->property_parse(abfd, type, data, data_size);
          if (kind == PROPERTY_IGNORED)
            _kam_report_error("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x",
                              abfd, note_type, type);
          else if (kind == PROPERTY_CORRUPT)
            goto corrupt;
        }
      }
    } else if (type == GNU_PROPERTY_MEMORY_SEAL || type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      // These two types carry their meaning by being present, so any data makes the note corrupt.
      // They are stored as PROPERTY_NUMBER with size 0, the form the writer accepts.
      if (data_size != 0) {
        _kam_report_error(type == GNU_PROPERTY_MEMORY_SEAL
                              ? "warning: %pB: corrupt memory sealing size: 0x%x"
                              : "warning: %pB: corrupt no copy on protected size: 0x%x",
                          abfd, data_size);
        goto corrupt;
      }
      _kam_elf_get_property(abfd, type, 0)->kind = PROPERTY_NUMBER;
      if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) elf_set_no_copy_on_protected(abfd);
    } else if (type == GNU_PROPERTY_STACK_SIZE) {
      // The stack size is one address-sized word: 8 bytes for 64-bit objects, 4 for 32-bit ones.
      if (data_size != align) {
        _kam_report_error("warning: %pB: corrupt stack size: 0x%x", abfd, data_size);
        goto corrupt;
      }
      elf_property* prop = _kam_elf_get_property(abfd, type, data_size);
      // Assigned, not combined: if the type occurs again in the same object, the later value wins.
      prop->value = align == 8 ? load64(data) : load32(data);
      prop->kind = PROPERTY_NUMBER;
    } else if (type >= GNU_PROPERTY_UINT32_AND_LO && type <= GNU_PROPERTY_UINT32_OR_HI) {
      // The AND and OR ranges adjoin (0xb0007fff, then 0xb0008000), so one test covers both, and
      // both hold a 4-byte word.
      if (data_size != 4) {
        _kam_report_error("error: %pB: <corrupt property (0x%x) size: 0x%x>", abfd, type,
                          data_size);
        goto corrupt;
      }
      elf_property* prop = _kam_elf_get_property(abfd, type, data_size);
      // Repeated entries of one object accumulate their bits, for AND types too: 0x1 followed by
      // 0x2 gives 0x3. The AND rule applies only between different inputs.
      prop->value |= load32(data);
      prop->kind = PROPERTY_NUMBER;
      if (type == GNU_PROPERTY_1_NEEDED &&
          (prop->value & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS)) {
        elf_set_indirect_extern_access(abfd);
        elf_set_no_copy_on_protected(abfd);
      }
    } else {
      // An unknown type is not an error: it is reported and stepped over by its size, and the
      // entries after it are still read.
      _kam_report_error("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", abfd,
                        note_type, type);
    }
    // Entries are aligned from the start of the descriptor, which the note
    // walker keeps aligned.
    ptr = start + round_up(static_cast<uint64_t>(data - start) + data_size, align);
  }
  return true;

corrupt:
  // One corrupt entry discards the object's whole list, including entries accepted earlier in the
  // same note.
  elf_object_of(abfd)->properties = nullptr;
  return false;
}

// --- Writing -------------------------------------------------------------------------

void elf_write_gnu_properties(kam_link_info* info, kam* abfd, kam_byte* buffer,
                              elf_property_list* list, uint32_t size, uint32_t align) {
  const auto store32 = abfd->target->hdr_store32;
  const auto store64 = abfd->target->hdr_store64;
  // SIZE counts the 16-byte header, which is taken off again for the descriptor size stored below.
  if (size < 16) KAM_ABORT();
  store32(4, buffer);
  store32(size - 16, buffer + 4);
  store32(NT_GNU_PROPERTY_TYPE_0, buffer + 8);
  // Four bytes are copied so that the terminating NUL goes along, matching the name size of 4
  // stored first.
  memcpy(buffer + 12, "GNU", 4);
  uint64_t offset = 16;
  for (elf_property_list* p = list; p; p = p->next) {
    const elf_property& prop = p->property;
    // Must skip exactly what note_bytes skips, or the entries would no longer fit the size
    // computed there.
    if (prop.kind == PROPERTY_REMOVED) continue;
    if (prop.kind != PROPERTY_NUMBER) KAM_ABORT();
    // The width follows the output's alignment, not the recorded size, so a stack size read from a
    // 32-bit object is written as 8 bytes into a 64-bit one.
    const uint32_t data_size = prop.type == GNU_PROPERTY_STACK_SIZE ? align : prop.data_size;
    // Checked before any byte of the entry is stored. The offset is 64 bits wide, so the sum
    // cannot wrap.
    if (offset + 8 + data_size > size) KAM_ABORT();
    kam_byte* const entry = buffer + offset;
    store32(prop.type, entry);
    store32(data_size, entry + 4);
    switch (data_size) {
      case 0:
        break;
      case 4:
        store32(prop.value & 0xffffffff, entry + 8);
        // This address points into BUFFER, so it is valid only as long as the buffer is. INFO may
        // be NULL, as when a note is merely rewritten.
        if (info && prop.type == GNU_PROPERTY_1_NEEDED) info->property_needed_1_word = entry + 8;
        break;
      case 8:
        store64(prop.value, entry + 8);
        break;
      default:
        KAM_ABORT();
    }
    offset = round_up(offset + 8 + data_size, align);
  }
}

// Measures the input's list with the output's alignment, since the two may differ in class: a
// single 4-byte property takes 28 bytes in a 32-bit note and 32 in a 64-bit one.
kam_size_type _kam_elf_property_note_bytes(kam* ibfd, kam* obfd) {
  return note_bytes(elf_object_of(ibfd)->properties, class_align(obfd));
}

// The output section's size must be set before the call, because it decides how much is written.
// *BUFFER must be a heap block holding the input section's contents; it is freed and replaced when
// the output is larger. *SIZE changes only on success.
bool _kam_elf_rewrite_property_note(kam* ibfd, asection* isec, kam* obfd, kam_byte** buffer,
                                    kam_size_type* size) {
  const uint32_t align = class_align(obfd);
  asection* osec = isec->output_section;
  osec->alignment_power = align == 8 ? 3 : 2;
  const kam_size_type new_size = osec->size;
  kam_byte* contents = *buffer;
  if (new_size > isec->size) {
    // The new block is obtained before the old one is freed, so a failed allocation leaves the
    // caller's buffer intact.
    contents = static_cast<kam_byte*>(kam_heap_alloc(new_size));
    if (!contents) return false;
    free(*buffer);
    *buffer = contents;
  }
  // A section smaller than the list's note cannot hold it.
  if (new_size < note_bytes(elf_object_of(ibfd)->properties, align)) {
    // The writer aborts when an entry does not fit, so the shortage is turned into an ordinary
    // error first.
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  elf_write_gnu_properties(nullptr, obfd, contents, elf_object_of(ibfd)->properties,
                           static_cast<uint32_t>(new_size), align);
  *size = new_size;
  return true;
}

// --- Merging -------------------------------------------------------------------------

namespace {

// Prints nothing when the link has no map callback, so callers need not test for one.
void map_print(kam_link_info* info, const char* format, auto... args) {
  if (info->callbacks && info->callbacks->print_map) info->callbacks->print_map(format, args...);
}

// Applies the merge rule of A's type with B (NULL when the input lacks the
// type).  True when A stays.
bool merge_one(kam_link_info* info, kam* carrier, kam* input, elf_property* a,
               elf_property* b) {
  const elf_backend_data* bed = elf_backend_of(info->output);
  const uint32_t type = a->type;
  // For processor types the backend's hook decides alone. Without a hook such a type matches none
  // of the ranges below and ends in the abort.
  if (in_proc_range(type) && bed->property_merge)
    return bed->property_merge(info, carrier, input, a, b);
  if (type == GNU_PROPERTY_STACK_SIZE) {
    // The largest request wins: 0x1000 merged with 0x4000 gives 0x4000. An input without the type
    // changes nothing.
    if (b && b->value > a->value) a->value = b->value;
    return true;
  }
  if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED || type == GNU_PROPERTY_MEMORY_SEAL)
    return true;
  if (in_and_range(type)) {
    // An AND property holds for the output only if every merged input has it, so one input without
    // it removes it. Otherwise the common bits stay: 0x3 and 0x1 give 0x1, while 0x2 and 0x1 give
    // 0 and the entry goes.
    if (!b) return false;
    a->value = (a->value & b->value) & 0xffffffff;
    return a->value != 0;
  }
  if (in_or_range(type)) {
    // An OR property collects the bits of all inputs: 0x1 and 0x4 give 0x5. A missing entry adds
    // nothing, and a result of zero is dropped.
    if (b) a->value = (a->value | b->value) & 0xffffffff;
    return a->value != 0;
  }
  KAM_ABORT();
}

// Merges the list LIST of INPUT into the carrier's list.
void merge_list(kam_link_info* info, kam* carrier, kam* input, elf_property_list* list) {
  const elf_backend_data* bed = elf_backend_of(info->output);
  // One mark per entry of LIST, set when the carrier has the same type. The second pass needs them
  // because a matched type may by then have been removed from the carrier. LIST may be NULL, in
  // which case only the first pass has work.
  std::vector<uint8_t> taken;
  size_t count = 0;
  for (elf_property_list* q = list; q; q = q->next) ++count;
  taken.assign(count, 0);

  // The carrier's entries, each with its match in LIST (both lists are
  // sorted by type).
  elf_property_list* cursor = list;
  size_t cursor_index = 0;
  // No step in the loop header: after a removal *LINK already names the next node, and stepping
  // again would skip it.
  for (elf_property_list** link = &elf_object_of(carrier)->properties; *link;) {
    elf_property_list* node = *link;
    elf_property* a = &node->property;
    if (a->kind == PROPERTY_REMOVED) {
      link = &node->next;
      continue;
    }
    // The cursor never moves back, so matching the two sorted lists takes a single walk over each.
    while (cursor && cursor->property.type < a->type) {
      cursor = cursor->next;
      ++cursor_index;
    }
    elf_property* b = nullptr;
    // An input entry marked removed counts as missing, so the merge rule sees B as NULL.
    if (cursor && cursor->property.type == a->type && cursor->property.kind != PROPERTY_REMOVED) {
      b = &cursor->property;
      taken[cursor_index] = 1;
    }
    // Saved first because the merge changes A in place, and the map messages show the value from
    // before.
    const uint32_t old_kind = a->kind;
    const uint64_t old_value = a->value;
    const bool keep = merge_one(info, carrier, input, a, b);
    const kam_vma type = a->type;
    if (!keep) {
      a->kind = PROPERTY_REMOVED;
      *link = node->next;
      if (old_kind == PROPERTY_NUMBER) {
        if (b)
          map_print(info, "Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n", type,
                    carrier, kam_vma{old_value}, input, kam_vma{b->value});
        else
          map_print(info, "Removed property %W to merge %pB (0x%v) and %pB (not found)\n", type,
                    carrier, kam_vma{old_value}, input);
      } else {
        if (b)
          map_print(info, "Removed property %W to merge %pB and %pB\n", type, carrier, input);
        else
          map_print(info, "Removed property %W to merge %pB and %pB (not found)\n", type,
                    carrier, input);
      }
      continue;
    }
    if (a->kind == PROPERTY_NUMBER) {
      if (b) {
        // Silent only when both sides already agreed. Carrier 0x3 with input 0x1 is reported for
        // an OR type although the carrier's value stays 0x3.
        if (!(old_value == a->value && a->value == b->value))
          map_print(info, "Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n",
                    type, kam_vma{a->value}, carrier, kam_vma{old_value}, input,
                    kam_vma{b->value});
      } else if (old_value != a->value) {
        // The generic rules leave the value alone when B is missing, so only a backend hook can
        // lead here.
        map_print(info, "Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n",
                  type, kam_vma{a->value}, carrier, kam_vma{old_value}, input);
      }
    }
    link = &node->next;
  }

  // What is left of LIST: types the carrier lacks.
  size_t index = 0;
  for (elf_property_list* q = list; q; q = q->next, ++index) {
    elf_property* b = &q->property;
    // A matched entry was settled in the first pass, even if the result was removal; looking at it
    // again could bring back a property just dropped.
    if (taken[index] || b->kind == PROPERTY_REMOVED) continue;
    const uint32_t type = b->type;
    bool add = false;
    if (in_proc_range(type)) {
      add = bed->property_merge && bed->property_merge(info, carrier, input, nullptr, b);
    } else if (type == GNU_PROPERTY_STACK_SIZE || type == GNU_PROPERTY_NO_COPY_ON_PROTECTED ||
               type == GNU_PROPERTY_MEMORY_SEAL) {
      add = true;
      // The gathering step tests this flag on the carrier at the end, so it must move over
      // together with the property.
      if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) elf_set_no_copy_on_protected(carrier);
    } else if (in_and_range(type)) {
      // The carrier lacks the type, so at least one input did not have it or the common bits were
      // zero. This also keeps a property removed by an earlier input from returning with a later
      // one.
      add = false;
    } else if (in_or_range(type)) {
      add = (b->value & 0xffffffff) != 0;
    }
    if (add) {
      elf_property* prop = _kam_elf_get_property(carrier, type, b->data_size);
      // The carrier was found to lack this type, so the entry must be fresh; anything else means
      // the two passes disagree.
      if (prop->kind != PROPERTY_NEW) KAM_ABORT();
      *prop = *b;
      continue;
    }
    // An entry the carrier still holds marked as removed is not reported a second time.
    if (const elf_property_list* held = find_property(carrier, type)) {
      if (held->property.kind != PROPERTY_REMOVED) KAM_ABORT();
      continue;
    }
    if (b->kind == PROPERTY_NUMBER)
      map_print(info, "Removed property %W to merge %pB (not found) and %pB (0x%v)\n",
                kam_vma{type}, carrier, input, kam_vma{b->value});
    else
      map_print(info, "Removed property %W to merge %pB and %pB\n", kam_vma{type}, carrier,
                input);
  }
}

// Gives an input without a property note an empty section to carry the merged one; size and
// contents are filled in after merging. Returns NULL after reporting a failure, and the caller
// then goes on without a carrier.
asection* make_note_section(kam_link_info* info, kam* abfd) {
  asection* sec = kam_create_section_with_flags(abfd, kNoteSectionName, kNoteSectionFlags);
  if (!sec || !elf_section_of(sec)) {
    info->callbacks->print_error("%F%P: failed to create GNU property section\n");
    return nullptr;
  }
  sec->alignment_power = class_align(abfd) == 8 ? 3 : 2;
  elf_section_of(sec)->this_hdr.sh_type = SHT_NOTE;
  return sec;
}

// The order of the tests matters: the ELF record may be looked at only once the object is known to
// be ELF.
bool has_list(const kam* abfd) {
  return kam_is_elf(abfd) && elf_object_of(abfd) && elf_object_of(abfd)->properties;
}

// Pointing the section at the absolute section leaves this input's own note without a real place
// in the output, since its properties now live in the carrier's list.
void drop_note_section(kam* abfd) {
  if (asection* sec = kam_find_section(abfd, kNoteSectionName))
    sec->output_section = kam_abs_section();
}

}  // namespace

// Returns the input whose section holds the merged note, or NULL when the output gets none. The
// order is fixed: options that add properties come before the merge, the backend's fixup before
// sizing, and the final change to the 1_NEEDED word before writing.
kam* _kam_elf_link_gather_properties(kam_link_info* info) {
  if (!info->inputs) return nullptr;
  const elf_backend_data* obed = elf_backend_of(info->output);
  const int32_t machine = obed->machine;
  const uint8_t elf_class = obed->class_info->elf_class;
  const uint32_t align = elf_class == elfc::ELFCLASS64 ? 8 : 4;

  kam* carrier = nullptr;
  kam* fallback = nullptr;
  bool has_properties = false;
  for (kam* abfd = info->inputs; abfd; abfd = static_cast<kam*>(abfd->link_data)) {
    if (!kam_is_elf(abfd) || !elf_object_of(abfd) || (abfd->file_flags & KAM_FILE_DYNAMIC))
      continue;
    const elf_backend_data* bed = elf_backend_of(abfd);
    if (bed->machine != machine || bed->class_info->elf_class != elf_class) continue;
    // Overwritten on each pass, so without a carrier this ends as the last relocatable input of
    // the output's machine and class. It gets a new section if an option demands a property.
    fallback = abfd;
    if (elf_object_of(abfd)->properties) {
      has_properties = true;
      // A carrier needs both a list and a section to write into. The first such input ends the
      // search.
      if (kam_find_section(abfd, kNoteSectionName)) {
        carrier = abfd;
        break;
      }
    }
  }

  if (info->indirect_external_access > 0) {
    if (!carrier && fallback && make_note_section(info, fallback)) carrier = fallback;
    if (carrier) {
      elf_property* prop = _kam_elf_get_property(carrier, GNU_PROPERTY_1_NEEDED, 4);
      // An entry read from the input keeps its other bits; a fresh one starts with just this bit.
      if (prop->kind == PROPERTY_NUMBER) {
        prop->value |= GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
      } else {
        prop->value = GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
        prop->kind = PROPERTY_NUMBER;
      }
      has_properties = true;
    }
  }

  if (info->memory_seal) {
    if (!carrier && fallback && make_note_section(info, fallback)) carrier = fallback;
    if (carrier) {
      elf_property* prop = _kam_elf_get_property(carrier, GNU_PROPERTY_MEMORY_SEAL, 0);
      if (prop->kind == PROPERTY_NEW) prop->kind = PROPERTY_NUMBER;
      has_properties = true;
    }
  } else if (kam* holder = carrier ? carrier : fallback) {
    unlink_property(holder, GNU_PROPERTY_MEMORY_SEAL);
  }

  // Nothing to merge: leave before the map heading is printed and before any section is touched.
  if (!has_properties) return nullptr;

  map_print(info, "\nMerging program properties\n\n");

  for (kam* abfd = info->inputs; abfd; abfd = static_cast<kam*>(abfd->link_data)) {
    if (abfd == carrier) continue;
    if (abfd->file_flags &
        (KAM_FILE_DYNAMIC | KAM_FILE_LINKER_CREATED | KAM_FILE_PLUGIN_DUMMY))
      continue;
    const bool listed = has_list(abfd);
    // An input with no list, or one for another machine, is still merged, as an empty list. That
    // is what removes AND properties it does not vouch for.
    elf_property_list* list =
        listed && elf_backend_of(abfd)->machine == machine ? elf_object_of(abfd)->properties
                                                           : nullptr;
    if (carrier) merge_list(info, carrier, abfd, list);
    // Done even when there is no carrier, in which case the input notes are dropped and no merged
    // note replaces them.
    if (listed) drop_note_section(abfd);
  }

  if (!carrier) return nullptr;

  asection* sec = kam_find_section(carrier, kNoteSectionName);
  elf_property_list** head = &elf_object_of(carrier)->properties;
  if (info->stack_size > 0) {
    elf_property* prop = _kam_elf_get_property(carrier, GNU_PROPERTY_STACK_SIZE, align);
    const uint64_t wanted = static_cast<uint64_t>(info->stack_size);
    // The option can raise the merged stack size but not lower it: a request of 0x1000 against a
    // merged 0x4000 leaves 0x4000.
    if (prop->kind == PROPERTY_NEW || prop->value < wanted) prop->value = wanted;
    prop->kind = PROPERTY_NUMBER;
  } else if (!*head) {
    if (sec) sec->output_section = kam_abs_section();
    return nullptr;
  }

  if (obed->property_fixup) obed->property_fixup(info, head);
  // The fixup receives the address of the list head and may empty the list, so emptiness is tested
  // again.
  if (!*head) {
    if (sec) sec->output_section = kam_abs_section();
    return nullptr;
  }
  if (!sec) KAM_ABORT();

  // Measured only now, since the merge, the stack option and the fixup can all change the list.
  const uint32_t size = note_bytes(*head, align);
  sec->size = size;
  // Zeroed because the writer steps over the padding between entries without storing it. The block
  // belongs to the carrier, and the address the writer records for the 1_NEEDED word points into
  // it.
  auto* contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(carrier, size));
  if (!contents) {
    _kam_report_error("%pB: out of memory in _kam_elf_link_gather_properties", carrier);
    exit_with_cleanup(1);
  }

  // At 0 the bit is cleared from the merged note; below 0 the inputs decide, and a set bit
  // switches the option on. Clearing leaves the entry in place even if its value becomes 0, so the
  // size computed above still holds.
  if (info->indirect_external_access <= 0) {
    for (elf_property_list* p = *head; p; p = p->next) {
      if (p->property.type != GNU_PROPERTY_1_NEEDED) continue;
      if (info->indirect_external_access == 0)
        p->property.value &= ~uint64_t{GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS};
      else if (p->property.value & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS)
        info->indirect_external_access = 1;
      break;
    }
  }

  elf_write_gnu_properties(info, carrier, contents, *head, size, align);
  sec->contents = contents;
  // The contents were built in memory, so a section that came from a file needs these flags as
  // well.
  sec->flags |= KAM_SEC_IN_MEMORY | KAM_SEC_HAS_CONTENTS;

  if (elf_no_copy_on_protected(carrier)) info->protected_copy_mode = 0;
  // Must follow the loop above, which may have just set the option to 1 on behalf of the inputs.
  if (info->indirect_external_access > 0) {
    info->no_copy_relocs = 2;
    info->protected_copy_mode = 0;
  }
  return carrier;
}
