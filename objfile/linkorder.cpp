// Link orders and the final link of the simple output formats.

#include "objfile/linkorder.h"

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"

namespace {

// Yields NULL both for a missing info and for an info without callbacks, so a caller tests one
// pointer, then the callback member it wants, before calling.
const kam_link_callback_table* callbacks_of(const kam_link_info* info) {
  return info != nullptr ? info->callbacks : nullptr;
}

// Section offsets count the machine's bytes while file data counts octets, so the writers below
// multiply an offset by this factor: offset 6 on a machine with 2 octets per byte is octet 12.
// Sizes are passed on unscaled.
uint32_t octets_per_byte(const kam* abfd) {
  return kam_cpu_octets_per_byte(kam_file_arch(abfd), kam_file_mach(abfd));
}

// A section is common either as the standard common section or through its KAM_SEC_COMMON flag, so
// a format may have further common sections of its own. NULL is not common.
bool is_common(const asection* s) {
  return s != nullptr && (kam_is_com_section(s) || (s->flags & KAM_SEC_COMMON) != 0);
}

// Whether SEC was taken out of OBFD's section list (constant time).
bool removed_from_list(const kam* obfd, const asection* sec) {
  // A section that was never given an output section arrives here as NULL and counts as removed.
  // Otherwise the test relies on a removed section keeping its old next pointer: its former
  // neighbour, or the file's last-section pointer, no longer points back at it.
  if (sec == nullptr) return true;
  if (sec->next != nullptr) return sec->next->prev != sec;
  return obfd->section_last != sec;
}

}  // namespace

// The list of link orders hangs off the section's rare record, which has to be obtained first.
// NULL means that the record could not be had and nothing was appended.
kam_link_order* kam_link_order_append(kam* obfd, asection* osec) {
  kam_section_rare* rare = kam_section_rare_for(osec);
  if (rare == nullptr) return nullptr;
  return kam_link_order_append_at(obfd, rare);
}

// Each fixup piece produces exactly one output relocation, so this count is the fixups' share of
// the array that size_output_relocs allocates. Relocations carried by input sections are not
// included.
uint32_t _kam_link_orders_reloc_count(const kam_link_order* first) {
  uint32_t n = 0;
  for (const kam_link_order* l = first; l != nullptr; l = l->next)
    if (l->kind == link_piece_section_fixup || l->kind == link_piece_symbol_fixup) n++;
  return n;
}

// The work goes to the target of the file that owns the input section, because it has to
// understand that file's relocations, which may be in another format than the output's. Pieces
// without an input section, or whose section has no owner, use the output's target.
kam_byte* kam_relocated_section_bytes(kam* obfd, kam_link_info* info, kam_link_order* order,
                                      kam_byte* buffer, bool relocatable, asymbol** symbols) {
  kam* via = obfd;
  if (order->kind == link_piece_section && order->u.input_section != nullptr &&
      order->u.input_section->owner != nullptr)
    via = order->u.input_section->owner;
  return via->target->relocated_section_bytes(obfd, info, order, buffer, relocatable, symbols);
}

// ---------------------------------------------------------------------------
// Fill pieces.

namespace {

// Finds the bytes in one of three ways: an empty pattern asks the processor description for its
// own filler, a pattern shorter than the piece is repeated into a heap buffer, and a pattern at
// least as long as the piece is written directly, cut off at the piece's size. Only the first two
// set `own`.
bool write_fill(kam* obfd, kam_link_info* info, asection* osec, kam_link_order* order) {
  KAM_ASSERT((osec->flags & KAM_SEC_HAS_CONTENTS) != 0);
  const kam_size_type size = order->size;
  if (size == 0) return true;
  const uint32_t fill_size = order->u.fill->fill_size;
  const kam_byte* data = order->u.fill->fill_bytes;
  kam_byte* own = nullptr;
  if (fill_size == 0) {
    own = static_cast<kam_byte*>(kam_file_cpu_desc(obfd)->fill(
        size, info->big_endian, (osec->flags & KAM_SEC_CODE) != 0));
    if (own == nullptr) return false;
    data = own;
  } else if (fill_size < size) {
    own = static_cast<kam_byte*>(kam_heap_alloc(size));
    if (own == nullptr) return false;
    if (fill_size == 1) {
      memset(own, data[0], size);
    } else {
      // Whole copies first, then the start of the pattern for the rest. With size 10 and a pattern
      // of 4, the loop copies at 0 and 4 and stops at 8, where only 2 octets remain; the last copy
      // fills those.
      kam_size_type at = 0;
      for (; size - at >= fill_size; at += fill_size) memcpy(own + at, data, fill_size);
      if (at < size) memcpy(own + at, data, size - at);
    }
    data = own;
  }
  const bool ok = kam_put_section_data(obfd, osec, data,
                                       static_cast<file_ptr>(order->offset * octets_per_byte(obfd)),
                                       size);
  // `own` is still NULL when the pattern itself was written; that memory belongs to the link order
  // and must not be freed here.
  free(own);
  return ok;
}

}  // namespace

// Handles only input-section and fill pieces. Fixups abort here, so a caller has to send them to
// _kam_generic_reloc_link_order first, as _kam_generic_complete_link does. The false it passes on
// makes the copy refresh the input's symbols itself.
bool _kam_default_link_order(kam* obfd, kam_link_info* info, asection* osec,
                             kam_link_order* order) {
  switch (order->kind) {
    case link_piece_section:
      return _kam_copy_input_section_piece(obfd, info, osec, order, false);
    case link_piece_fill:
      return write_fill(obfd, info, osec, order);
    default:
      KAM_ABORT();
  }
}

// ---------------------------------------------------------------------------
// Input-section pieces.

namespace {

// The link entry an input symbol stands for, or NULL.
kam_link_hash_entry* entry_of_input_symbol(kam* obfd, kam_link_info* info, asymbol* sym) {
  // An entry already attached to the symbol saves the lookup and takes precedence over the name.
  if (sym->udata.p != nullptr) return static_cast<kam_link_hash_entry*>(sym->udata.p);
  if ((sym->flags & KAM_SYM_CONSTRUCTOR) != 0) return nullptr;
  // Only an undefined symbol, that is a reference, goes through the wrapped lookup; a definition
  // keeps its own name. Neither lookup creates an entry, so a name the table does not know gives
  // NULL.
  if (sym->section != nullptr && kam_is_und_section(sym->section))
    return kam_link_symbol_find_wrapped(obfd, info, sym->name, false, false, true);
  return kam_link_symbol_find(info->hash, sym->name, false, false, true);
}

}  // namespace

// Puts one input section, relocated, at its place in the output section. GENERIC tells that the
// caller has already brought the input's symbols up to date, as the symbol pass of
// _kam_generic_complete_link does; otherwise they are updated here, since the relocation step
// reads their values.
bool _kam_copy_input_section_piece(kam* obfd, kam_link_info* info, asection* osec,
                                   kam_link_order* order, bool generic) {
  KAM_ASSERT((osec->flags & KAM_SEC_HAS_CONTENTS) != 0);
  asection* in = order->u.input_section;
  if (in->size == 0) return true;
  // Layout must be finished by now: the link order and the input section have to agree on output
  // section, offset and size. An empty section returned above without these checks.
  KAM_ASSERT(in->output_section == osec);
  KAM_ASSERT(in->output_offset == order->offset);
  KAM_ASSERT(in->size == order->size);
  kam* input = in->owner;

  // A relocatable link carries the input's relocations over into the output section's array.
  // Without that array they would have nowhere to go, so the piece is refused before anything is
  // written.
  if (kam_link_relocatable(info) && in->reloc_count > 0 &&
      kam_section_rare_of(osec).orelocation == nullptr) {
    _kam_report_error("attempt to do relocatable link with %s input and %s output",
                      input->target->name, obfd->target->name);
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }

  if (!generic) {
    // The symbols of the input take the values the link gave them.
    if (!kam_link_fetch_symbol_table(input)) return false;
    for (uint32_t i = 0; i < input->out_symbol_count; i++) {
      asymbol* sym = input->out_symbols[i];
      if (!kam_link_symbol_takes_part(sym)) continue;
      kam_link_hash_entry* h = entry_of_input_symbol(obfd, info, sym);
      if (h != nullptr) set_symbol_from_hash(sym, h);
    }
  }

  kam_byte* contents;
  kam_byte* own = nullptr;
  if ((osec->flags & (KAM_SEC_GROUP | KAM_SEC_LINKER_CREATED)) == KAM_SEC_GROUP) {
    // A group section's contents were built in the output already.
    if (!obfd->output_begun && !kam_put_section_data(obfd, osec, "", 0, 0)) return false;
    KAM_ASSERT(osec->contents != nullptr);
    KAM_ASSERT(in->output_offset == 0);
    // These bytes belong to the output section. `own` stays NULL on this path so that the free at
    // the end leaves them alone.
    contents = osec->contents;
    if (contents == nullptr) return false;
  } else {
    // No buffer is handed in, so the callee supplies a heap buffer, which is freed once its
    // contents are written.
    own = kam_relocated_section_bytes(obfd, info, order, nullptr, kam_link_relocatable(info),
                                      input->out_symbols);
    if (own == nullptr) return false;
    contents = own;
  }

  const bool ok = kam_put_section_data(
      obfd, osec, contents, static_cast<file_ptr>(in->output_offset * octets_per_byte(obfd)),
      in->size);
  free(own);
  return ok;
}

// ---------------------------------------------------------------------------
// Fixup pieces.

bool _kam_generic_reloc_link_order(kam* obfd, kam_link_info* info, asection* osec,
                                   kam_link_order* order) {
  // Turns one fixup piece into an output relocation, against a section's symbol or a named one.
  // Only a relocatable link may have such pieces. The section's relocation array must exist
  // already, and for a named target the output symbols must have been chosen.
  if (!kam_link_relocatable(info)) KAM_ABORT();
  if (kam_section_rare_of(osec).orelocation == nullptr) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  kam_link_order_fixup* fixup = order->u.fixup;

  // The relocation array keeps a pointer to this record, so it is allocated from the output file's
  // memory and not freed on the error paths below.
  auto* r = static_cast<arelent*>(kam_obj_alloc(obfd, sizeof(arelent)));
  if (r == nullptr) return false;
  r->address = order->offset;
  r->howto = kam_lookup_howto(obfd, fixup->code);
  if (r->howto == nullptr) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }

  const char* target_name;
  if (order->kind == link_piece_section_fixup) {
    (void)kam_section_symbol(fixup->target.section);
    r->symbol_slot = kam_section_symbol_slot(fixup->target.section);
    if (r->symbol_slot == nullptr) return false;
    target_name = fixup->target.section->name;
  } else {
    target_name = fixup->target.name;
    kam_link_hash_entry* h =
        kam_link_symbol_find_wrapped(obfd, info, target_name, false, false, true);
    // The `written` mark is set by the symbol passes of _kam_generic_complete_link, so a fixup
    // handled before them would be reported here as an orphan. The cast requires that the link
    // table was made with kam_simple_link_entry entries.
    if (h == nullptr || !kam_simple_entry_of(h)->written) {
      const kam_link_callback_table* cb = callbacks_of(info);
      if (cb != nullptr && cb->on_orphan_reloc != nullptr)
        cb->on_orphan_reloc(info, target_name, nullptr, nullptr, 0);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    r->symbol_slot = &kam_simple_entry_of(h)->symbol;
  }

  // Some relocation types keep the addend in the section contents. For those it is encoded into a
  // zeroed field, written at the fixup's place, and the record's own addend becomes 0 so that it
  // is not applied twice.
  if (r->howto->addend_in_place) {
    const uint32_t size = r->howto->field_octets;
    // At least one octet is requested, so that NULL can only mean that memory ran out, even for a
    // field of size 0.
    auto* buf = static_cast<kam_byte*>(kam_heap_alloc_zeroed(size != 0 ? size : 1));
    if (buf == nullptr) return false;
    const kam_reloc_status_type status =
        _kam_relocate_contents(r->howto, obfd, static_cast<kam_vma>(fixup->addend), buf);
    // An overflow is reported through the callback but does not stop the link here: the field is
    // still written. Any other status except success aborts.
    if (status == kam_reloc_overflowed) {
      const kam_link_callback_table* cb = callbacks_of(info);
      if (cb != nullptr && cb->on_reloc_overflow != nullptr)
        cb->on_reloc_overflow(info, nullptr, target_name, r->howto->display_name,
                              static_cast<kam_vma>(fixup->addend), nullptr, nullptr, 0);
    } else if (status != kam_reloc_done) {
      free(buf);
      KAM_ABORT();
    }
    const bool ok = kam_put_section_data(
        obfd, osec, buf, static_cast<file_ptr>(order->offset * octets_per_byte(obfd)), size);
    free(buf);
    if (!ok) return false;
    r->addend = 0;
  } else {
    r->addend = static_cast<kam_vma>(fixup->addend);
  }

  // During this stage reloc_count is the index of the next free slot. It must start at 0, and the
  // array must have room for every piece, both of which size_output_relocs arranges.
  kam_section_rare_of(osec).orelocation[osec->reloc_count++] = r;
  return true;
}

// ---------------------------------------------------------------------------
// Output symbols.

void set_symbol_from_hash(asymbol* sym, kam_link_hash_entry* h) {
  // Copies the state of the entry itself and does not follow links: an alias or warning entry
  // leaves the symbol as it was. A caller that wants the entry at the end of a chain has to go
  // there first.
  switch (h->type) {
    case link_sym_fresh:
      if (sym->section != nullptr) {
        KAM_ASSERT((sym->flags & KAM_SYM_CONSTRUCTOR) != 0);
      } else {
        sym->flags |= KAM_SYM_CONSTRUCTOR;
        sym->section = kam_abs_section();
        sym->value = 0;
      }
      break;
    case link_sym_undefined:
      sym->section = kam_und_section();
      sym->value = 0;
      break;
    case link_sym_weak_undefined:
      sym->section = kam_und_section();
      sym->value = 0;
      sym->flags |= KAM_SYM_WEAK;
      break;
    case link_sym_defined:
      sym->section = h->def_section;
      sym->value = h->def_value;
      break;
    case link_sym_weak_defined:
      sym->flags |= KAM_SYM_WEAK;
      sym->section = h->def_section;
      sym->value = h->def_value;
      break;
    case link_sym_common:
      // For a common symbol the value is its size, not an address. A section that is already
      // common is kept, so a format's special common section survives; an undefined one is
      // replaced by the standard common section.
      sym->value = h->common_size;
      if (sym->section == nullptr) {
        sym->section = kam_com_section();
      } else if (!is_common(sym->section)) {
        KAM_ASSERT(kam_is_und_section(sym->section));
        sym->section = kam_com_section();
      }
      break;
    default:
      break;
  }
}

namespace {

// The output symbol list while it is built: a heap array grown by doubling.
struct output_list {
  // The array and its count live in the output file's out_symbols and out_symbol_count; this
  // record adds only what growing them needs.
  kam* obfd;
  // False for a format that cannot hold symbols. Adding then succeeds without storing anything,
  // and out_symbols stays NULL.
  bool allowed;
  uint64_t capacity;
};

bool add_output_symbol(output_list* list, asymbol* sym) {
  kam* obfd = list->obfd;
  if (!list->allowed) return true;
  if (obfd->out_symbol_count >= list->capacity) {
    // Capacity goes 0, 124, 248, 496. The closing NULL needs a slot too: with 124 symbols in 124
    // slots, adding it grows the array to 248.
    const uint64_t capacity = list->capacity == 0 ? 124 : list->capacity * 2;
    auto* grown = static_cast<asymbol**>(
        kam_heap_resize(obfd->out_symbols, capacity * sizeof(asymbol*)));
    if (grown == nullptr) return false;
    obfd->out_symbols = grown;
    list->capacity = capacity;
  }
  obfd->out_symbols[obfd->out_symbol_count] = sym;
  // A NULL is stored as the terminator but not counted, so a symbol added after it would overwrite
  // it.
  if (sym != nullptr) obfd->out_symbol_count++;
  return true;
}

// A dropped symbol is a normal outcome; only `fail` ends the link, with the error already set.
enum class verdict { write, drop, fail };

// Brings input symbol *SLOT of INPUT up to date from the link table and
// decides whether it goes into the output.
verdict output_symbol_decision(kam* obfd, kam_link_info* info, kam* input, asymbol** slot,
                               kam_link_hash_entry** entry_out) {
  asymbol* sym = *slot;
  kam_link_hash_entry* h = nullptr;
  if (kam_link_symbol_takes_part(sym)) {
    h = entry_of_input_symbol(obfd, info, sym);
    if (h != nullptr) {
      kam_simple_link_entry* s = kam_simple_entry_of(h);
      // When input and output share a format, the symbol chosen for the name replaces the input's
      // own in the caller's array. Several inputs may then hold the same symbol, which is why the
      // owner is checked further down before a global is written.
      if (input->target == obfd->target && s->symbol != nullptr) *slot = sym = s->symbol;
      // Aliases and warnings stand for the entry at the end of their chain.
      kam_link_hash_entry* e = h;
      // The bound of 1048576 steps ends the walk on a chain that loops. The entry reached is then
      // still an alias or a warning, which falls to the default case below and fails the link.
      for (uint32_t steps = 0;
           e != nullptr && (e->type == link_sym_alias || e->type == link_sym_warning) &&
           steps < (1u << 20);
           steps++)
        e = e->link;
      // A chain ending in NULL is treated as fresh, and a fresh entry has no case here, so both
      // are reported as errors.
      switch (e != nullptr ? uint32_t{e->type} : uint32_t{link_sym_fresh}) {
        case link_sym_undefined:
          break;
        case link_sym_weak_undefined:
          sym->flags |= KAM_SYM_WEAK;
          break;
        case link_sym_defined:
          sym->flags &= ~(KAM_SYM_CONSTRUCTOR | KAM_SYM_WEAK | KAM_SYM_GLOBAL);
          sym->flags |= KAM_SYM_GLOBAL;
          sym->value = e->def_value;
          sym->section = e->def_section;
          break;
        case link_sym_weak_defined:
          // KAM_SYM_GLOBAL is left as it was here, whereas a strong definition always sets it and
          // loses its weak flag.
          sym->flags &= ~(KAM_SYM_CONSTRUCTOR | KAM_SYM_WEAK);
          sym->flags |= KAM_SYM_WEAK;
          sym->value = e->def_value;
          sym->section = e->def_section;
          break;
        case link_sym_common:
          sym->value = e->common_size;
          sym->flags |= KAM_SYM_GLOBAL;
          if (!is_common(sym->section)) {
            KAM_ASSERT(sym->section != nullptr && kam_is_und_section(sym->section));
            sym->section = kam_com_section();
          }
          break;
        default:
          _kam_report_error("%pB: symbol `%s' has no state the output can show", input,
                            sym->name);
          kam_set_error(KAM_E_BAD_VALUE);
          return verdict::fail;
      }
    }
  }
  *entry_out = h;

  // The flags are read only now because the switch above may have changed them. The tests that
  // follow depend on their order, the first match deciding: stripping comes before everything but
  // KAM_SYM_KEEP, and global or weak symbols are settled before the kept, debugging and local
  // ones.
  const flagword f = sym->flags;
  bool output;
  if ((f & KAM_SYM_KEEP) == 0 &&
      (info->strip == kam_strip_all ||
       (info->strip == kam_strip_some &&
        (info->keep_hash == nullptr ||
         kam_hash_find(info->keep_hash, sym->name, false, false) == nullptr)))) {
    output = false;
  } else if ((f & (KAM_SYM_GLOBAL | KAM_SYM_WEAK | KAM_SYM_GNU_UNIQUE)) != 0) {
    // Globals are normally left to write_global, which runs after all inputs. Only one flagged
    // KAM_SYM_NOT_AT_END goes out among its own file's symbols, and the owner test keeps a shared
    // symbol from being written again by another input.
    output = sym->owner == input && (f & KAM_SYM_NOT_AT_END) != 0;
  } else if ((f & KAM_SYM_KEEP) != 0) {
    output = true;
  } else if (sym->section != nullptr && kam_is_ind_section(sym->section)) {
    output = false;
  } else if ((f & KAM_SYM_DEBUGGING) != 0) {
    output = info->strip == kam_strip_none;
  } else if (sym->section != nullptr &&
             (kam_is_und_section(sym->section) || is_common(sym->section))) {
    output = false;
  } else if ((f & KAM_SYM_LOCAL) != 0) {
    if ((f & KAM_SYM_WARNING) != 0) {
      output = false;
    } else {
      switch (info->discard) {
        case kam_discard_none:
          output = true;
          break;
        case kam_discard_all:
          output = false;
          break;
        case kam_discard_l:
          output = !kam_local_label_symbol_p(input, sym);
          break;
        default:  // kam_discard_sec_merge
          // Local labels are dropped only if they lie in a mergeable section and the link is
          // final. The same label in a relocatable link, or in an ordinary section, is kept.
          if (kam_link_relocatable(info) || sym->section == nullptr ||
              (sym->section->flags & KAM_SEC_MERGE) == 0)
            output = true;
          else
            output = !kam_local_label_symbol_p(input, sym);
          break;
      }
    }
  } else if ((f & KAM_SYM_CONSTRUCTOR) != 0) {
    output = info->strip != kam_strip_all;
  } else if (f == 0 && sym->section != nullptr && sym->section->owner != nullptr &&
             (sym->section->owner->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0) {
    output = false;
  } else {
    _kam_report_error("%pB: symbol `%s' fits no class of output symbol", input, sym->name);
    kam_set_error(KAM_E_BAD_VALUE);
    return verdict::fail;
  }

  // A symbol is of no use once its output section has been discarded, so this overrides a decision
  // to write. Absolute symbols depend on no output section and are exempt.
  if (output && sym->section != nullptr && !kam_is_abs_section(sym->section) &&
      removed_from_list(obfd, sym->section->output_section))
    output = false;
  return output ? verdict::write : verdict::drop;
}

struct global_walk {
  kam* obfd;
  kam_link_info* info;
  output_list* list;
  // The table walk returns nothing, so a visitor that stops it early because of an error has to
  // record that here.
  bool ok;
};

// Visitor that appends the globals not yet written by the pass over the inputs. Returning true
// goes on with the next entry, also for a stripped name; false is returned only after clearing
// `ok`.
bool write_global(kam_link_hash_entry* h, void* data) {
  auto* w = static_cast<global_walk*>(data);
  kam_simple_link_entry* s = kam_simple_entry_of(h);
  if (s->written) return true;
  s->written = true;
  kam_link_info* info = w->info;
  if (info->strip == kam_strip_all ||
      (info->strip == kam_strip_some &&
       (info->keep_hash == nullptr ||
        kam_hash_find(info->keep_hash, h->root.string, false, false) == nullptr)))
    return true;
  asymbol* sym = s->symbol;
  if (sym == nullptr) {
    sym = w->obfd->target->new_symbol(w->obfd);
    if (sym == nullptr) {
      w->ok = false;
      return false;
    }
    // The name is shared with the link table, not copied, so the table's strings must last as long
    // as this symbol is used.
    sym->name = h->root.string;
    sym->flags = 0;
  }
  set_symbol_from_hash(sym, h);
  // Added after the state was copied, so a weak symbol leaves here with both the weak and the
  // global flag.
  sym->flags |= KAM_SYM_GLOBAL;
  if (!add_output_symbol(w->list, sym)) {
    w->ok = false;
    return false;
  }
  return true;
}

// Relocation counts and arrays of the output sections of a relocatable
// link.
bool size_output_relocs(kam* obfd) {
  for (asection* o = obfd->sections; o != nullptr; o = o->next) {
    // Slots needed by this section: one for each fixup piece plus the relocations of each input
    // section placed in it. Two fixups and inputs with 3 and 4 relocations make 9.
    uint64_t count = _kam_link_orders_reloc_count(kam_section_rare_of(o).link_order_head);
    for (kam_link_order* l = kam_section_rare_of(o).link_order_head; l != nullptr; l = l->next) {
      if (l->kind != link_piece_section) continue;
      asection* in = l->u.input_section;
      kam* input = in->owner;
      const long bytes = kam_reloc_vector_size(input, in);
      if (bytes < 0) return false;
      auto* relocs = static_cast<arelent**>(kam_heap_alloc(bytes != 0 ? bytes : 1));
      if (relocs == nullptr) return false;
      // The relocations are read here for their number only, and the temporary array is freed at
      // once. The number must match the input section's reloc_count.
      const long n = kam_read_section_relocs(input, in, relocs, input->out_symbols);
      free(relocs);
      if (n < 0) return false;
      KAM_ASSERT(static_cast<uint64_t>(n) == in->reloc_count);
      count += static_cast<uint64_t>(n);
    }
    if (count > UINT32_MAX) {
      kam_set_error(KAM_E_TOO_BIG);
      return false;
    }
    // From here on the field counts the slots filled, not those needed, and grows as the pieces
    // are processed.
    o->reloc_count = 0;
    // A format that cannot hold relocations gets no array: copying an
    // input section with relocations into it then fails.
    if (count != 0 && (obfd->target->allowed_file_flags & KAM_FILE_HAS_RELOC) != 0) {
      kam_section_rare* rare = kam_section_rare_for(o);
      if (rare == nullptr) return false;
      rare->orelocation = static_cast<arelent**>(kam_obj_alloc(obfd, count * sizeof(arelent*)));
      if (rare->orelocation == nullptr) return false;
      o->flags |= KAM_SEC_RELOC;
    }
  }
  return true;
}

}  // namespace

// Runs in a fixed order: symbols of the inputs, remaining globals, the terminator, relocation
// arrays, then section contents. The contents come last because relocating them needs final symbol
// values, and fixups need both the `written` marks and the arrays.
bool _kam_generic_complete_link(kam* obfd, kam_link_info* info) {
  obfd->out_symbols = nullptr;
  obfd->out_symbol_count = 0;
  output_list list{obfd, (obfd->target->allowed_file_flags & KAM_FILE_HAS_SYMS) != 0, 0};

  for (asection* o = obfd->sections; o != nullptr; o = o->next)
    for (kam_link_order* l = kam_section_rare_of(o).link_order_head; l != nullptr; l = l->next)
      if (l->kind == link_piece_section) kam_set_section_linker_mark(l->u.input_section, true);

  bool ok = true;
  // The inputs are chained through link_data; on the output file the same field holds the link
  // table, so it must not be walked this way.
  for (kam* input = info->inputs; ok && input != nullptr;
       input = static_cast<kam*>(input->link_data)) {
    if (!kam_link_fetch_symbol_table(input)) {
      ok = false;
      break;
    }
    // Each input gets at most one file symbol, placed at its first section that goes into the
    // chosen output section and ahead of the input's own symbols.
    if (info->object_symbols_section != nullptr) {
      for (asection* sec = input->sections; sec != nullptr; sec = sec->next) {
        if (sec->output_section != info->object_symbols_section) continue;
        asymbol* file_sym = obfd->target->new_symbol(obfd);
        if (file_sym == nullptr) {
          ok = false;
          break;
        }
        file_sym->name = input->filename;
        file_sym->value = 0;
        file_sym->flags = KAM_SYM_LOCAL | KAM_SYM_FILE;
        file_sym->section = sec;
        if (!add_output_symbol(&list, file_sym)) ok = false;
        break;
      }
    }
    for (uint32_t i = 0; ok && i < input->out_symbol_count; i++) {
      kam_link_hash_entry* h = nullptr;
      switch (output_symbol_decision(obfd, info, input, &input->out_symbols[i], &h)) {
        case verdict::fail:
          ok = false;
          break;
        case verdict::drop:
          break;
        case verdict::write:
          // The slot is read again because the decision may have put another symbol into it.
          if (!add_output_symbol(&list, input->out_symbols[i])) {
            ok = false;
            break;
          }
          // Keeps write_global from adding the same name a second time.
          if (h != nullptr) kam_simple_entry_of(h)->written = true;
          break;
      }
    }
  }

  if (ok) {
    global_walk w{obfd, info, &list, true};
    // The visits append to the output list, so their order becomes the order of the symbols; the
    // walk in any order would not fit this visitor.
    kam_link_walk_symbols(info->hash, write_global, &w);
    ok = w.ok;
  }
  if (ok) ok = add_output_symbol(&list, nullptr);

  // The finished list moves into the output's object memory, which lives
  // (and is released) with the file.
  if (ok && obfd->out_symbols != nullptr) {
    // One more than the count, for the closing NULL: 3 symbols take 4 pointers.
    const uint64_t bytes = (uint64_t{obfd->out_symbol_count} + 1) * sizeof(asymbol*);
    auto* kept = static_cast<asymbol**>(kam_obj_alloc(obfd, bytes));
    if (kept == nullptr) {
      ok = false;
    } else {
      memcpy(kept, obfd->out_symbols, bytes);
      free(obfd->out_symbols);
      obfd->out_symbols = kept;
    }
  }
  // On this path the list is still the heap array, also when the allocation just above failed, so
  // it can be freed. After a successful move it belongs to the file's memory, and the later
  // failure returns must leave it alone.
  if (!ok) {
    free(obfd->out_symbols);
    obfd->out_symbols = nullptr;
    obfd->out_symbol_count = 0;
    return false;
  }

  if (kam_link_relocatable(info) && !size_output_relocs(obfd)) return false;

  for (asection* o = obfd->sections; o != nullptr; o = o->next) {
    for (kam_link_order* l = kam_section_rare_of(o).link_order_head; l != nullptr; l = l->next) {
      bool done;
      switch (l->kind) {
        case link_piece_section_fixup:
        case link_piece_symbol_fixup:
          done = _kam_generic_reloc_link_order(obfd, info, o, l);
          break;
        case link_piece_section:
          // True, because the pass over the inputs has already updated their symbols from the link
          // table.
          done = _kam_copy_input_section_piece(obfd, info, o, l, true);
          break;
        default:
          done = _kam_default_link_order(obfd, info, o, l);
          break;
      }
      if (!done) return false;
    }
  }
  return true;
}
