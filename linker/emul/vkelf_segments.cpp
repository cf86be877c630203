// Segment assignment of an ELF output: after layout the output's sections
// are mapped to program segments; that can change the size of the program
// headers and so move every section, so layout and mapping repeat until
// they agree.  In the same loop, sections with SHF_LINK_ORDER are put in
// the order of the sections they are linked to.
#include <algorithm>
#include <vector>

#include "linker/emul/vkelf.h"
#include "linker/lang.h"
#include "linker/layout.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/handle.h"
#include "support/alloc.h"

// --- Link-order sorting -----------------------------------------------------------------

namespace {

// Pairs an input statement with its position at collection time. The position breaks ties in the
// sort and afterwards shows whether the entry moved.
struct link_order_entry {
  lang_input_section_type* stmt;
  uint64_t index;
};

// Kept in an output-section statement's `data` (malloc'd; freed with the
// statement's other private data at link finish).
struct link_order_record {
  uint64_t capacity;
  uint64_t count;
  // Counts the entries that have a linked-to section and are not linker-created; while it is zero,
  // link_orders_sort leaves the statement alone.
  uint64_t ordered;
  // Really holds `capacity` entries; link_order_append allocates the space past the first one.
  link_order_entry entries[1];
};

// The output whose statement tree was scanned (once per link).
const kam* link_orders_collected_for;

// Null means either no link or no ELF data behind the section, so inputs of other formats simply
// count as unordered. The tests must precede the last line, which reads through the ELF record.
asection* linked_section_of(const asection* sec) {
  const kam* owner = sec->owner;
  if (owner == nullptr || owner->target == nullptr || owner->target->flavour != kam_flavour_elf ||
      elf_object_of(owner) == nullptr || elf_section_of(sec) == nullptr)
    return nullptr;
  return elf_section_extra_of(elf_section_of(sec)).linked_to;
}

void link_order_append(lang_output_section_statement_type* os, lang_input_section_type* is) {
  auto* rec = static_cast<link_order_record*>(os->data);
  if (rec == nullptr || rec->count == rec->capacity) {
    const uint64_t cap = rec == nullptr ? 64 : rec->capacity * 2;
    // The record already contains one entry, hence cap - 1. With 8-byte pointers an entry takes 16
    // bytes and the record 40, so the first block of 64 entries is 40 + 63 * 16 = 1048 bytes.
    const uint64_t bytes = sizeof(link_order_record) + (cap - 1) * sizeof(link_order_entry);
    auto* grown = static_cast<link_order_record*>(must_realloc(rec, bytes));
    // A new block has no valid counters yet, and count is used as an index just below.
    if (rec == nullptr) {
      grown->count = 0;
      grown->ordered = 0;
    }
    grown->capacity = cap;
    rec = grown;
    os->data = rec;
  }
  asection* sec = is->section;
  rec->entries[rec->count] = {is, rec->count};
  rec->count++;
  if ((sec->flags & KAM_SEC_LINKER_CREATED) == 0 && linked_section_of(sec) != nullptr)
    rec->ordered++;
}

}  // namespace

// Recurses through nested statement lists, passing down the enclosing output-section statement. os
// is null at the top level, so input sections outside an output section are not recorded. Each run
// appends, so a second scan of the same tree would record everything twice.
void vkelf_link_order_collect(lang_statement_union_type* s,
                              lang_output_section_statement_type* os) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_WILD:
        vkelf_link_order_collect(s->wild_statement.children.head, os);
        break;
      case STMT_GROUP:
        vkelf_link_order_collect(s->group_statement.children.head, os);
        break;
      case STMT_CONSTRUCTORS:
        vkelf_link_order_collect(constructor_list.head, os);
        break;
      case STMT_OUTPUT_SECTION:
        if (s->output_section_statement.constraint != -1)
          vkelf_link_order_collect(s->output_section_statement.children.head,
                                   &s->output_section_statement);
        break;
      case STMT_INPUT_SECTION: {
        asection* sec = s->input_section.section;
        asection* out = sec != nullptr ? sec->output_section : nullptr;
        // Leaves only this switch, not the loop: sections that are unplaced, excluded or placed
        // outside the link's output are skipped and the walk goes on.
        if (os == nullptr || out == nullptr || out->owner != link_info.output ||
            (out->flags & KAM_SEC_EXCLUDE) != 0)
          break;
        const flagword tls_load = KAM_SEC_LOAD | KAM_SEC_THREAD_LOCAL;
        // An output section without contents is still recorded if it is both loaded and
        // thread-local.
        if ((out->flags & KAM_SEC_HAS_CONTENTS) == 0 && (out->flags & tls_load) != tls_load) break;
        link_order_append(os, &s->input_section);
        break;
      }
      default:
        break;
    }
  }
}

// Orders by load address of the linked-to section, then size (final links only), then virtual
// address, then collected position. Since positions are unique within a record, no two different
// entries compare equal, so the result is fixed even though std::sort is not stable.
int vkelf_link_order_cmp(const void* a, const void* b) {
  const auto* ea = static_cast<const link_order_entry*>(a);
  const auto* eb = static_cast<const link_order_entry*>(b);
  const asection* la = linked_section_of(ea->stmt->section);
  const asection* lb = linked_section_of(eb->stmt->section);
  // Entries without a linked-to section go first and keep their collected order among themselves.
  if (la == nullptr || lb == nullptr) {
    if (la != lb) return la == nullptr ? -1 : 1;
    return ea->index < eb->index ? -1 : ea->index > eb->index ? 1 : 0;
  }
  auto out_of = [](const asection* s) { return s->output_section; };
  const kam_vma lma_a =
      (out_of(la) != nullptr ? kam_section_lma(out_of(la)) : 0) + la->output_offset;
  const kam_vma lma_b =
      (out_of(lb) != nullptr ? kam_section_lma(out_of(lb)) : 0) + lb->output_offset;
  if (lma_a != lma_b) return lma_a < lma_b ? -1 : 1;
  // At equal load addresses the smaller section goes first, so an empty one at 0x1000 precedes one
  // of 0x20 bytes that starts there too.
  if (!kam_link_relocatable(&link_info) && la->size != lb->size) return la->size < lb->size ? -1 : 1;
  const kam_vma vma_a = (out_of(la) != nullptr ? out_of(la)->vma : 0) + la->output_offset;
  const kam_vma vma_b = (out_of(lb) != nullptr ? out_of(lb)->vma : 0) + lb->output_offset;
  if (vma_a != vma_b) return vma_a < vma_b ? -1 : 1;
  return ea->index < eb->index ? -1 : ea->index > eb->index ? 1 : 0;
}

namespace {

// Sorts the ordered sections of every output-section statement by their
// linked-to sections; true when any section moved.
bool link_orders_sort() {
  bool moved = false;
  std::vector<asection*> sections;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    auto* rec = static_cast<link_order_record*>(os->data);
    if (rec == nullptr || rec->ordered == 0) continue;
    // Mixing both sorts is fatal only in a relocatable link; a final link places the unordered
    // ones first within each run.
    if (rec->ordered != rec->count && kam_link_relocatable(&link_info))
      msg_stderr("%F%P: %pA has both ordered and unordered sections\n", os->kam_section);
    if (rec->count < 2) continue;
    link_order_entry* e = rec->entries;
    const uint64_t n = rec->count;
    // Only neighbouring entries from the same script pattern are sorted together, so sections
    // never cross from one pattern's run into another's.
    for (uint64_t start = 0; start < n;) {
      uint64_t end = start + 1;
      while (end < n && e[end].stmt->pattern == e[start].stmt->pattern) ++end;
      if (end - start > 1)
        std::sort(e + start, e + end, [](const link_order_entry& a, const link_order_entry& b) {
          return vkelf_link_order_cmp(&a, &b) < 0;
        });
      start = end;
    }
    bool changed = false;
    for (uint64_t i = 0; i < n && !changed; ++i) changed = e[i].index != i;
    if (!changed) continue;
    // The statements keep their places; each takes the section of the
    // entry now at its position.
    sections.resize(n);
    // All sections are read out before any statement is rewritten, because the same statements are
    // both source and target. If the sorted indices are 2, 0, 1, statement 0 receives the section
    // of statement 2, statement 1 that of 0, and statement 2 that of 1.
    for (uint64_t i = 0; i < n; ++i) sections[i] = e[i].stmt->section;
    std::vector<lang_input_section_type*> stmts(n);
    for (uint64_t i = 0; i < n; ++i) stmts[e[i].index] = e[i].stmt;
    for (uint64_t i = 0; i < n; ++i) {
      stmts[i]->section = sections[i];
      // Renumbering makes the new order the baseline: a later sort that moves nothing reports no
      // change, which lets the loop in vkelf_assign_segments end.
      e[i] = {stmts[i], i};
    }
    moved = true;
  }
  return moved;
}

}  // namespace


// Makes at most ten passes. A pass lays out again if the one before it changed sizes or order,
// then sorts, then maps segments; the sort needs current addresses, as it compares those of the
// linked-to sections.
void vkelf_assign_segments(bool sizes_changed) {
  kam* out = link_info.output;
  const bool elf = out != nullptr && out->target->flavour == kam_flavour_elf;
  int tries = 10;
  do {
    if (sizes_changed) {
      lang_relax_loop(true);
      sizes_changed = false;
    }
    if (elf) {
      // Without linked-to sections there is nothing to order.
      if (link_orders_collected_for != out && elf_linked_sections_seen) {
        vkelf_link_order_collect(statement_list.head, nullptr);
        link_orders_collected_for = out;
      }
      if (link_orders_sort()) sizes_changed = true;
    }
    // In a do-while loop, continue jumps to the condition, so a sort that moved sections still
    // causes another pass and uses up a try.
    if (!elf || kam_link_relocatable(&link_info)) continue;
    elf_output_layout* lay = elf_output_layout_of(out);
    if (lay == nullptr) msg_stderr("%F%P: map sections to segments failed: %E\n");
    const uint64_t phdr_size = lay->program_header_bytes;
    // Without program headers from the script the old map is dropped, so that each pass builds it
    // from the current layout.
    if (lang_phdr_list == nullptr) lay->segment_map = nullptr;
    if (!_kam_elf_build_segment_map(out, &link_info, &sizes_changed))
      msg_stderr("%F%P: map sections to segments failed: %E\n");
    if (phdr_size != lay->program_header_bytes) {
      // In the first four passes (tries 10 to 7) any change in header size repeats the layout.
      // After that only growth does; a shrink keeps the larger earlier size, which stops the size
      // from swinging back and forth.
      if (tries > 6) {
        sizes_changed = true;
      } else if (phdr_size < lay->program_header_bytes) {
        sizes_changed = true;
      } else {
        lay->program_header_bytes = phdr_size;
      }
    }
  } while (sizes_changed && --tries);
  if (sizes_changed) msg_stderr("%F%P: looping in map_segments\n");
  // Runs once, after the loop has settled, and only where the script gave no program headers.
  if (elf && !kam_link_relocatable(&link_info) && lang_phdr_list == nullptr) {
    const elf_backend_data* bed = elf_backend_of(out);
    if (bed->drop_empty_dynamic_sections != nullptr &&
        !bed->drop_empty_dynamic_sections(out, &link_info))
      msg_stderr("%F%P: failed to strip zero-sized dynamic sections\n");
  }
}

// The scan is remembered by the output's address alone, so this must be cleared before another
// link whose output could get the same address.
void vkelf_link_orders_reset() { link_orders_collected_for = nullptr; }

// The frame edit has to come first: its result decides whether the first pass begins with a new
// layout.
void vkelf_layout_done() { vkelf_assign_segments(vkelf_drop_frame_info()); }
