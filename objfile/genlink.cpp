// Generic link: adding symbols, archive member selection, once-only
// sections, commons, section bounds, version matching, link slots.

#include "objfile/genlink.h"

#include <cstdlib>
#include <cstring>

#include "objfile/arch.h"
#include "objfile/archive.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/stub_ops.h"
#include "objfile/symbol.h"
#include "support/lookahead_queue.h"

namespace {

// Feeds the symbols of input files into the link's hash table and settles what becomes of them and
// their sections. An object's symbols are read once and added in order; an archive goes through
// its index, and members that answer an unresolved name are recognised as objects and added
// through their own target. Later steps drop repeated link-once sections, turn commons into
// definitions, move symbols off removed output sections and pick version nodes. Duplicate sections
// are tracked in one table shared across links, while the rest of the state hangs off the link
// info and the file handles. The closing functions are plain answers for targets that need no
// special link work or cannot link.
const kam_link_callback_table* callbacks_of(const kam_link_info* info) {
  return info != nullptr ? info->callbacks : nullptr;
}

// Common means either the shared common section or a section flagged as common, such as one a
// target keeps for small commons. A symbol with no section is neither common nor undefined.
bool in_common_section(const asymbol* sym) {
  return sym->section != nullptr &&
         (kam_is_com_section(sym->section) || (sym->section->flags & KAM_SEC_COMMON) != 0);
}

bool in_undefined_section(const asymbol* sym) {
  return sym->section != nullptr && kam_is_und_section(sym->section);
}

}  // namespace

// ---------------------------------------------------------------------------
// Input symbol lists.

bool kam_link_fetch_symbol_table(kam* abfd) {
  // A non-null array marks the symbols as already read, so the member chooser and the later adding
  // of the same member share one read.
  if (abfd->out_symbols != nullptr) return true;
  const long size = abfd->target->symtab_space_needed(abfd);
  if (size < 0) return false;
  if (size == 0) {
    // With no space needed the array stays null, so the next call asks the target again and ends
    // here again.
    abfd->out_symbol_count = 0;
    return true;
  }
  auto* array = static_cast<asymbol**>(kam_obj_alloc(abfd, static_cast<uint64_t>(size)));
  if (array == nullptr) return false;
  const long count = abfd->target->read_symbols(abfd, array);
  if (count < 0) return false;
  // The array is published only after the read succeeded; a failed read leaves it null and the
  // next call starts over. It lives in the handle's object memory, so nobody frees it separately.
  abfd->out_symbols = array;
  abfd->out_symbol_count = static_cast<uint32_t>(count);
  return true;
}

// A symbol takes part through its flags or, with none of them set, through its section: undefined,
// indirect and common symbols count by section alone. What is left out is local to its file.
bool kam_link_symbol_takes_part(const asymbol* sym) {
  if ((sym->flags & (KAM_SYM_GLOBAL | KAM_SYM_WEAK | KAM_SYM_CONSTRUCTOR | KAM_SYM_WARNING |
                     KAM_SYM_INDIRECT)) != 0)
    return true;
  return sym->section != nullptr &&
         (kam_is_und_section(sym->section) || kam_is_ind_section(sym->section) ||
          in_common_section(sym));
}

namespace {

bool add_symbol_list(kam* abfd, kam_link_info* info) {
  // Symbols are recorded in the simple link entries only when input and output use the same target
  // vector; a null output counts as different.
  const bool same_vector = info->output != nullptr && abfd->target == info->output->target;
  asymbol** syms = abfd->out_symbols;
  const uint32_t count = abfd->out_symbol_count;
  for (uint32_t i = 0; i < count; i++) {
    asymbol* p = syms[i];
    if (!kam_link_symbol_takes_part(p)) continue;

    const char* name = p->name;
    const char* string = p->name;
    const bool indirect = (p->flags & KAM_SYM_INDIRECT) != 0 ||
                          (p->section != nullptr && kam_is_ind_section(p->section));
    // Indirect and warning symbols come in pairs, and stepping i here keeps the second of the pair
    // from being added on its own. For an indirect A followed by B, name is "A" and string is "B".
    // If the first is the last symbol in the list, both stay its own name.
    if (indirect) {
      // The next symbol names the alias target.
      if (i + 1 < count) string = syms[++i]->name;
    } else if ((p->flags & KAM_SYM_WARNING) != 0) {
      // The warning text is this symbol's name; the next one is the name
      // the warning is about.
      if (i + 1 < count) name = syms[++i]->name;
    }

    kam_link_hash_entry* h = nullptr;
    // Flags, section and value come from the first symbol of a pair even when the name was taken
    // from the second.
    if (!_kam_generic_link_add_one_symbol(info, abfd, name, p->flags, p->section, p->value,
                                          string, false, false, &h))
      return false;

    if ((p->flags & KAM_SYM_CONSTRUCTOR) != 0 && (h == nullptr || h->type == link_sym_fresh)) {
      // A set element: it passes through to a relocatable output untouched.
      p->udata.p = nullptr;
      continue;
    }

    if (same_vector && h != nullptr) {
      kam_simple_link_entry* s = kam_simple_entry_of(h);
      const bool p_undefined = in_undefined_section(p);
      const bool p_common = in_common_section(p);
      // The first symbol seen is recorded, a common one replaces only an undefined one, and a
      // definition replaces whatever is there. So undefined, common, defined each take over in
      // turn, while an undefined or common symbol after a definition changes nothing.
      if (s->symbol == nullptr ||
          (!p_undefined && (!p_common || in_undefined_section(s->symbol)))) {
        s->symbol = p;
        if (p_common) p->flags |= KAM_SYM_OLD_COMMON;
      }
    }
    // Ties the input symbol to its hash entry. For a pair only the first symbol gets the link.
    p->udata.p = h;
  }
  return true;
}

}  // namespace

// The file's kind must be settled beforehand, since the choice rests on it alone; a handle that is
// neither object nor archive is refused.
bool _kam_generic_add_link_symbols(kam* abfd, kam_link_info* info) {
  switch (abfd->kind) {
    case kam_kind_archive:
      return _kam_link_search_archive_index(abfd, info, _kam_generic_member_wanted);
    case kam_kind_object:
      if (!kam_link_fetch_symbol_table(abfd)) return false;
      return add_symbol_list(abfd, info);
    default:
      kam_set_error(KAM_E_NOT_THIS_FORMAT);
      return false;
  }
}

// ---------------------------------------------------------------------------
// Archive member selection.

bool _kam_link_search_archive_index(kam* archive, kam_link_info* info,
                                    kam_member_wanted_fn wanted) {
  // Makes passes over the index until one takes no member that adds new undefined names. A member
  // taken late in a pass may need one listed early, which is why a single pass is not enough.
  // WANTED decides on each candidate and does the adding itself.
  kam_archive_data* data = kam_archive_data_of(archive);
  if (!archive->has_index || data == nullptr) {
    // An archive of no members at all links as nothing; a first member
    // that cannot be read is a damaged archive.
    if (kam_open_next_member(archive, nullptr) == nullptr)
      return kam_current_error() == KAM_E_END_OF_ARCHIVE;
    // Here a first member does exist, but without an index there is no way to tell which names it
    // defines.
    kam_set_error(KAM_E_NO_INDEX);
    return false;
  }
  const uint64_t n = data->index_count;
  // An index without names can resolve nothing, and returning here also avoids allocations of zero
  // bytes.
  if (n == 0) return true;
  const kam_archive_index_entry* index = data->index;
  kam_link_symbol_table* table = info->hash;

  // included[k]: entry k needs no more looking at.  `pending` lists, in
  // index order, the entries a pass still looks at; each pass drops the
  // ones it settled, so later passes only visit names still unresolved.
  auto* included = static_cast<uint8_t*>(kam_heap_alloc_zeroed(n));
  if (included == nullptr) return false;
  auto* pending = static_cast<uint64_t*>(kam_heap_alloc(n * sizeof(uint64_t)));
  if (pending == nullptr) {
    free(included);
    return false;
  }
  uint64_t pending_count = n;
  for (uint64_t k = 0; k < n; k++) pending[k] = k;

  bool ok = true;
  bool loop;
  do {
    loop = false;
    // These four describe the member last consulted and start afresh on each pass. The flag goes
    // with the offset so that an entry whose offset happens to be all ones is not mistaken for a
    // repeat.
    uint64_t last_offset = ~uint64_t{0};
    bool have_last = false;
    bool needed = false;
    kam* element = nullptr;
    for (uint64_t j = 0; ok && j < pending_count; j++) {
      const uint64_t k = pending[j];
      if (included[k]) continue;
      const kam_archive_index_entry* e = &index[k];
      // Covers the entries that follow the one which pulled the member; those before it are marked
      // when it is taken.
      if (needed && have_last && e->file_offset == last_offset) {
        // The member just taken defines this name too.
        included[k] = 1;
        continue;
      }
      if (e->name == nullptr) {
        ok = false;
        break;
      }
      kam_link_hash_entry* h = kam_link_symbol_find(table, e->name, false, false, true);
      // With auto-import on, an index name "__imp_foo" also answers a reference to plain "foo"; 6
      // is the length of the prefix.
      if (h == nullptr && info->auto_import != 0 && strncmp(e->name, "__imp_", 6) == 0)
        h = kam_link_symbol_find(table, e->name + 6, false, false, true);
      // A name the link has not met stays pending, because a member taken later may refer to it.
      if (h == nullptr) continue;
      // Undefined names may pull a member, and so may common ones, since a member may hold a real
      // definition. Entries of other types, weak undefined aside, are settled for good.
      if (h->type != link_sym_undefined && h->type != link_sym_common) {
        // A weak reference never pulls a member; look again later.
        if (h->type != link_sym_weak_undefined) included[k] = 1;
        continue;
      }

      // Neighbouring entries of one member reuse the open handle. The member must be recognised as
      // an object before WANTED runs, because its target is what reads the symbols; if it was
      // recognised on an earlier pass, that call returns at once.
      if (!have_last || e->file_offset != last_offset) {
        element = _kam_archive_member_at_offset(archive, e->file_offset, info);
        if (element == nullptr || !kam_recognize_format(element, kam_kind_object)) {
          ok = false;
          break;
        }
        last_offset = e->file_offset;
        have_last = true;
      }

      // Remembered so that growth of the undefined list can be seen after the member is added.
      kam_link_hash_entry* tail_before = table->undefs_tail;
      needed = false;
      if (!wanted(element, info, h, e->name, &needed)) {
        ok = false;
        break;
      }
      // Walks back from k to the first entry of another member. With entries 3 to 6 at one offset
      // and k at 5, this marks 5, 4 and 3 and stops at 2; entry 6 is caught by the check at the
      // top of the loop. Writing the test as m-- > 0 lets the unsigned counter reach entry 0
      // without wrapping.
      if (needed) {
        // Every entry of the same member right before this one is settled.
        for (uint64_t m = k + 1; m-- > 0 && index[m].file_offset == last_offset;)
          included[m] = 1;
        // Only new undefined names can make an entry already passed over worth another look, so a
        // member that brought none asks for no further pass.
        if (table->undefs_tail != tail_before) loop = true;
      }
    }
    // Keep only the entries still unsettled for the next pass.
    uint64_t kept = 0;
    // Packs the list in place: kept never runs ahead of j, so no unread entry is overwritten.
    // Index order survives, which the same-member checks rely on.
    for (uint64_t j = 0; j < pending_count; j++)
      if (!included[pending[j]]) pending[kept++] = pending[j];
    pending_count = kept;
  } while (ok && loop && pending_count != 0);

  free(pending);
  free(included);
  return ok;
}

// Goes by the member's own symbols, not by the index name that led here, and adds the member
// itself once it finds a reason to. The result reports failure and *needed reports the decision,
// so callers must check the result first. A member that is not needed may still have turned names
// common or enlarged them.
bool _kam_generic_member_wanted(kam* member, kam_link_info* info, kam_link_hash_entry*,
                                const char*, bool* needed) {
  *needed = false;
  if (!kam_link_fetch_symbol_table(member)) return false;
  kam_link_symbol_table* table = info->hash;
  const kam_link_callback_table* cb = callbacks_of(info);

  asymbol** syms = member->out_symbols;
  const uint32_t count = member->out_symbol_count;
  for (uint32_t i = 0; i < count; i++) {
    asymbol* p = syms[i];
    const bool p_common = in_common_section(p);
    if (!p_common && (p->flags & (KAM_SYM_GLOBAL | KAM_SYM_INDIRECT | KAM_SYM_WEAK)) == 0)
      continue;
    kam_link_hash_entry* h = kam_link_symbol_find(table, p->name, false, false, true);
    // Only names the link still lacks, or holds merely as commons, can make the member useful.
    if (h == nullptr || (h->type != link_sym_undefined && h->type != link_sym_common)) continue;

    // A definition takes the member. A common symbol does so only when the undefined name has no
    // owning file, because the path below needs that owner to hold the common section.
    if (!p_common || (h->type == link_sym_undefined && h->undef_owner == nullptr)) {
      *needed = true;
      // The callback may put another handle in place of the member, and that one's target then
      // adds the symbols. A missing callback or a refusal fails the search.
      kam* chosen = member;
      if (cb == nullptr || cb->on_archive_member == nullptr ||
          !cb->on_archive_member(info, member, p->name, &chosen))
        return false;
      if (chosen == nullptr) chosen = member;
      return chosen->target->add_link_symbols(chosen, info);
    }

    // A common symbol carries its size where others carry an address, so value plus section vma is
    // the size here.
    const kam_size_type size = p->value + (p->section != nullptr ? p->section->vma : 0);
    if (h->type == link_sym_undefined) {
      // The name becomes common without taking the member.
      auto* c = static_cast<kam_link_common_info*>(
          kam_hash_table_alloc(&table->table, sizeof(kam_link_common_info)));
      if (c == nullptr) return false;
      kam* owner = h->undef_owner;
      h->type = link_sym_common;
      table->commons_made = true;
      h->common = c;
      h->common_size = size;
      // Alignment follows the size, rounded up to a power of two, with a ceiling of 2^4. A size of
      // 8 gives power 3; a size of 100 would give 7 and is cut to 4.
      const uint32_t power = kam_ceil_log2(size);
      c->alignment_power = power < 4 ? power : 4;
      // The section is made in the file that referred to the name, as the member itself stays out
      // of the link. Commons from a special section keep that section's name.
      c->section = kam_get_or_make_section(
          owner, kam_is_com_section(p->section) ? "COMMON" : p->section->name);
      if (c->section == nullptr) return false;
      c->section->flags |= KAM_SEC_ALLOC;
    } else if (size > h->common_size) {
      // Commons of one name share one block, so the largest size wins: 16 and then 40 gives 40.
      h->common_size = size;
    }
  }
  return true;
}

// Only the symbols of such an input count. Mapping the section onto the absolute one at its own
// vma keeps their addresses: value 0x20 in a section at 0x1000 still comes to 0x1020.
void _kam_generic_symbols_only_input(asection* sec, kam_link_info*) {
  sec->section_state.info_kind = KAM_SEC_INFO_JUST_SYMS;
  sec->output_section = kam_abs_section();
  sec->output_offset = sec->vma;
}

// ---------------------------------------------------------------------------
// Once-only sections.

namespace {
// Shared by all links in the process and keyed by name; a null memory field means it has not been
// set up.
kam_hash_table already_linked_table{};
constexpr uint32_t kDuplicateBuckets = 42;
}  // namespace

bool _kam_duplicate_table_init() {
  // Setting up again drops the old table together with its entries and nodes, so pointers from
  // earlier lookups must not be kept across this call.
  if (already_linked_table.memory != nullptr) kam_hash_table_dispose(&already_linked_table);
  return kam_hash_table_setup_sized(&already_linked_table, _kam_duplicate_entry_make,
                                    sizeof(kam_duplicate_section_entry), kDuplicateBuckets);
}

kam_hash_entry* _kam_duplicate_entry_make(kam_hash_entry*, kam_hash_table* table,
                                          const char* name) {
  auto* e = static_cast<kam_duplicate_section_entry*>(
      kam_hash_table_alloc(table, sizeof(kam_duplicate_section_entry)));
  if (e == nullptr) return nullptr;
  if (kam_hash_entry_construct(&e->root, table, name) == nullptr) return nullptr;
  // A null list marks a name nothing has been kept for yet, which is how the first section of a
  // name is told from a duplicate.
  e->kept = nullptr;
  return &e->root;
}

kam_duplicate_section_entry* _kam_duplicate_table_lookup(const char* name) {
  // Set up on first use, so a link that never asked cannot look into an
  // empty table.
  if (already_linked_table.memory == nullptr && !_kam_duplicate_table_init()) return nullptr;
  // The keys are group signatures, mostly long mangled names, and the table
  // is never walked in its order: their hash is taken a word at a time.
  size_t length;
  const uint64_t hash = kam_section_name_hash(name, &length);
  // The cast relies on root being the first member of the entry, as the maker above hands out its
  // address. A new name gets an entry with an empty list, so null means failure, not absence.
  return reinterpret_cast<kam_duplicate_section_entry*>(
      kam_hash_find_hashed(&already_linked_table, name, hash, length, true, false));
}

// The newest node goes to the front, and the generic dedupe below looks only at the front. Nodes
// are freed with the table, not one by one.
bool _kam_duplicate_table_record(kam_duplicate_section_entry* entry, asection* sec) {
  auto* node = static_cast<kam_duplicate_section_node*>(
      kam_hash_table_alloc(&already_linked_table, sizeof(kam_duplicate_section_node)));
  if (node == nullptr) return false;
  node->section = sec;
  node->next = entry->kept;
  entry->kept = node;
  return true;
}

void _kam_duplicate_table_traverse(kam_hash_visitor visitor, void* data) {
  if (already_linked_table.memory == nullptr) return;
  kam_hash_walk(&already_linked_table, visitor, data);
}

void _kam_duplicate_table_free() { kam_hash_table_dispose(&already_linked_table); }

// Returns true when SEC is dropped as a duplicate. Only link-once sections outside groups are
// handled; the first of a name is recorded and kept, and later ones are settled against it. If
// recording fails, the error is reported and the section stays in the link.
bool _kam_generic_dedupe_linked_section(kam*, asection* sec, kam_link_info* info) {
  if ((sec->flags & KAM_SEC_LINK_ONCE) == 0 || (sec->flags & KAM_SEC_GROUP) != 0) return false;
  kam_duplicate_section_entry* entry = _kam_duplicate_table_lookup(sec->name);
  if (entry != nullptr && entry->kept != nullptr)
    return _kam_settle_duplicate_section(sec, entry->kept, info);
  if (entry == nullptr || !_kam_duplicate_table_record(entry, sec)) {
    const kam_link_callback_table* cb = callbacks_of(info);
    if (cb != nullptr && cb->print_error != nullptr)
      cb->print_error("%F%P: already_linked_table: %E\n");
  }
  return false;
}

bool _kam_settle_duplicate_section(asection* sec, kam_duplicate_section_node* kept,
                                   kam_link_info* info) {
  // The policies differ in what they report, not in the outcome: a mismatch still drops SEC. The
  // one case that keeps it is a compiled section taking over from a plug-in's placeholder.
  const kam_link_callback_table* cb = callbacks_of(info);
  auto say = [&](const char* format, kam* file, asection* s) {
    if (cb != nullptr && cb->print_error != nullptr) cb->print_error(format, file, s);
  };
  kam* file = sec->owner;
  asection* kept_sec = kept->section;
  const bool kept_is_placeholder =
      kept_sec->owner != nullptr && (kept_sec->owner->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0;

  // The shift brings the two policy bits down to 0..3, so it must move along with the mask if the
  // flag bits are ever renumbered.
  switch ((sec->flags & KAM_SEC_LINK_DUPLICATES) >> 18) {
    case 0:  // discard
      // The node is changed in place, so later duplicates are compared with the compiled section.
      // Returning false keeps SEC in the link.
      if (file != nullptr && file->plugin_made && kept_is_placeholder) {
        // The compiled copy replaces the plug-in's placeholder.
        kept->section = sec;
        return false;
      }
      break;

    case 1:  // one only
      say("%pB: ignoring duplicate section `%pA'\n", file, sec);
      break;

    case 2:  // same size
      if (!kept_is_placeholder && sec->size != kept_sec->size)
        say("%pB: duplicate section `%pA' has different size\n", file, sec);
      break;

    case 3:  // same contents
      if (kept_is_placeholder) break;
      if (sec->size != kept_sec->size) {
        say("%pB: duplicate section `%pA' has different size\n", file, sec);
      } else if (sec->size != 0) {
        const bool sec_has = (sec->flags & KAM_SEC_HAS_CONTENTS) != 0;
        const bool kept_has = (kept_sec->flags & KAM_SEC_HAS_CONTENTS) != 0;
        // Two sections of equal size and no contents count as the same. If only one has contents,
        // the other is reported below as unreadable.
        if (!sec_has && !kept_has) break;
        // Both start null because the chain below may stop before filling them, and freeing null
        // does nothing.
        kam_byte* a = nullptr;
        kam_byte* b = nullptr;
        if (!sec_has || !kam_malloc_and_get_section(file, sec, &a)) {
          say("%pB: could not read contents of section `%pA'\n", file, sec);
        } else if (!kept_has || !kam_malloc_and_get_section(kept_sec->owner, kept_sec, &b)) {
          say("%pB: could not read contents of section `%pA'\n", kept_sec->owner, kept_sec);
        } else if (memcmp(a, b, sec->size) != 0) {
          say("%pB: duplicate section `%pA' has different contents\n", file, sec);
        }
        free(a);
        free(b);
      }
      break;
  }

  // The absolute section as output marks SEC as dropped, and the kept section is noted so that
  // references into SEC can be led to the survivor.
  sec->output_section = kam_abs_section();
  kam_section_rare* rare = kam_section_rare_for(sec);
  if (rare == nullptr) return false;
  rare->kept_section = kept_sec;
  return true;
}

// ---------------------------------------------------------------------------
// Output sections and symbols.

namespace {

// Whether SEC is still in OBFD's section list, in constant time: a removed
// section's neighbours no longer point back at it.
bool in_section_list(kam* obfd, const asection* sec) {
  if (sec == nullptr) return false;
  if (sec->next != nullptr) return sec->next->prev == sec;
  // The last section has no successor to ask, so it is compared with the list's tail.
  return obfd->section_last == sec;
}

bool kept_output_section(kam* obfd, asection* s) {
  return (s->flags & KAM_SEC_EXCLUDE) == 0 && in_section_list(obfd, s);
}

}  // namespace

// Picks the neighbour most like the excluded section: first by allocation, loading and
// thread-local storage, then by read-only, then by code, and by address when all of these agree.
// With one neighbour kept it is that one; with none, the absolute section.
asection* _kam_closest_kept_section(kam* obfd, asection* excluded, kam_vma address) {
  asection* prev = nullptr;
  for (asection* s = excluded->prev; s != nullptr; s = s->prev)
    if (kept_output_section(obfd, s)) {
      prev = s;
      break;
    }
  asection* next = nullptr;
  // Starts from what now follows the predecessor, not from the excluded section's own next
  // pointer, so a section inserted since its removal is seen too.
  asection* start = excluded->prev != nullptr ? excluded->prev->next : obfd->sections;
  for (asection* s = start; s != nullptr; s = s->next)
    if (kept_output_section(obfd, s)) {
      next = s;
      break;
    }
  if (prev == nullptr && next == nullptr) return kam_abs_section();
  if (prev == nullptr) return next;
  if (next == nullptr) return prev;

  const flagword a = prev->flags;
  const flagword b = next->flags;
  const flagword x = excluded->flags;
  const flagword alt = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_THREAD_LOCAL;
  if (((a ^ b) & alt) != 0) {
    // Next loses if it differs from the excluded section in allocation or thread-local storage, or
    // if only prev is loaded. With prev allocated and loaded, next and the excluded section
    // allocated only, prev is chosen.
    if (((b ^ x) & (KAM_SEC_ALLOC | KAM_SEC_THREAD_LOCAL)) != 0 ||
        ((a & KAM_SEC_LOAD) != 0 && (b & KAM_SEC_LOAD) == 0))
      return prev;
    return next;
  }
  // The two neighbours differ in this bit, so exactly one agrees with the excluded section, and
  // that one is taken.
  if (((a ^ b) & KAM_SEC_READONLY) != 0)
    return ((b ^ x) & KAM_SEC_READONLY) != 0 ? prev : next;
  if (((a ^ b) & KAM_SEC_CODE) != 0) return ((b ^ x) & KAM_SEC_CODE) != 0 ? prev : next;
  // With next at 0x3000, address 0x2ff0 goes to prev and 0x3000 itself to next.
  return address < next->vma ? prev : next;
}

namespace {
// Defined symbols wait this many places behind the walk while their
// sections are fetched.
constexpr uint32_t kMoveAhead = 8;

// Carried through the whole walk. Symbols left in the queue when the walk ends still have to be
// handled by the caller.
struct move_state {
  kam* obfd;
  // The defined symbols met and not yet looked at, in the walk's order.
  lookahead_queue<kam_link_hash_entry*, kMoveAhead> waiting;
};

// Moves H, defined, off its output section when that was excluded and
// taken out of the list.
void move_if_excluded(move_state* st, kam_link_hash_entry* h) {
  asection* sec = h->def_section;
  asection* out = sec->output_section;
  if (out == nullptr || (out->flags & KAM_SEC_EXCLUDE) == 0 || in_section_list(st->obfd, out))
    return;
  // The symbol's final address is kept and only its base changes. With the old section at 0x1000,
  // offset 0x20 and value 4, the address is 0x1024; against a kept section at 0x800 the value
  // becomes 0x824.
  const kam_vma v = out->vma + sec->output_offset + h->def_value;
  asection* k = _kam_closest_kept_section(st->obfd, out, v);
  h->def_value = v - k->vma;
  h->def_section = k;
}

bool move_one(kam_link_hash_entry* h, void* data) {
  auto* st = static_cast<move_state*>(data);
  if (h->type != link_sym_defined && h->type != link_sym_weak_defined) return true;
  asection* sec = h->def_section;
  if (sec == nullptr) return true;
  // Moving one symbol changes no other: each waits while its section
  // (a cache miss for most) is fetched, and all are moved in the walk's
  // order all the same.
  __builtin_prefetch(&sec->output_section);
  // The oldest symbol is handled first to make room, which keeps the walk's order.
  if (st->waiting.full()) move_if_excluded(st, st->waiting.take());
  st->waiting.put(h);
  return true;
}
}  // namespace

bool _kam_move_symbols_off_excluded_sections(kam* obfd, kam_link_info* info) {
  move_state st{obfd, {}};
  // When the walk returns, the last symbols met are still waiting; without the drain after it they
  // would stay on removed sections.
  kam_link_walk_symbols_any_order(info->hash, move_one, &st);
  while (!st.waiting.empty()) move_if_excluded(&st, st.waiting.take());
  return true;
}

bool _kam_generic_allocate_common_symbol(kam*, kam_link_info*, kam_link_hash_entry* h) {
  // An entry that is not a common is reported and left as it is, without failing the link.
  if (h->type != link_sym_common || h->common == nullptr) {
    _kam_assert_warning(__FILE__, __LINE__);
    return true;
  }
  const uint32_t p = h->common->alignment_power;
  asection* s = h->common->section;
  const kam_size_type size = h->common_size;
  kam_size_type align = 1;
  if (p != 0) {
    const uint32_t opb = s->owner != nullptr ? kam_cpu_octets_per_byte(kam_file_arch(s->owner),
                                                                         kam_file_mach(s->owner))
                                             : 1;
    // Section sizes count octets, so the alignment is scaled: two octets per byte and power 3 give
    // 16. A shift of 64 or more is undefined in C++ and is mapped to 0, which the check below
    // picks up.
    align = p < 64 ? kam_size_type{opb} << p : 0;
  }
  if (align == 0 || (align & (align - 1)) != 0) {
    _kam_assert_warning(__FILE__, __LINE__);
    // The rounding below divides by align, so zero must not get through.
    if (align == 0) align = 1;
  }
  // Dividing instead of masking also works for an alignment that is not a power of two. With size
  // 10, alignment 8 and a common of 4, the symbol lands at 16 and the section ends at 20.
  s->size = (s->size + align - 1) / align * align;
  if (s->alignment_power < p) s->alignment_power = p;
  h->type = link_sym_defined;
  h->def_section = s;
  h->def_value = s->size;
  s->size += size;
  s->flags |= KAM_SEC_ALLOC;
  // The section now takes up memory but has nothing to load from the file.
  s->flags &= ~(KAM_SEC_COMMON | KAM_SEC_HAS_CONTENTS | KAM_SEC_LOAD);
  return true;
}

// Defines NAME at the start of SEC only if something refers to it and nothing has defined it. Null
// tells the caller that no symbol was touched, including when a script already defined it.
kam_link_hash_entry* _kam_generic_define_section_bounds_symbol(kam_link_info* info,
                                                               const char* name,
                                                               asection* sec) {
  kam_link_hash_entry* h = kam_link_symbol_find(info->hash, name, false, false, true);
  if (h == nullptr || h->script_defined) return nullptr;
  if (h->type != link_sym_undefined && h->type != link_sym_weak_undefined) return nullptr;
  h->type = link_sym_defined;
  h->script_defined = 0;
  h->def_section = sec;
  h->def_value = 0;
  return h;
}

// ---------------------------------------------------------------------------
// Version scripts.

namespace {
bool is_star(const symbol_version_pattern* d) { return strcmp(d->text, "*") == 0; }
}  // namespace

// An exact name ends the search at once. Otherwise a wildcard beats a bare "*", and global beats
// local at the same level. Among matches of equal standing the later node wins, since each match
// overwrites the last.
symbol_version_node* kam_version_node_for_symbol(symbol_version_node* first, const char* name,
                                                 bool* hide) {
  symbol_version_node* global = nullptr;
  symbol_version_node* star_global = nullptr;
  symbol_version_node* local = nullptr;
  symbol_version_node* star_local = nullptr;
  symbol_version_node* existing = nullptr;
  bool done = false;
  for (symbol_version_node* t = first; t != nullptr && !done; t = t->next) {
    if (t->globals != nullptr) {
      for (symbol_version_pattern* d = t->match(t->globals, nullptr, name); d != nullptr;
           d = t->match(t->globals, d, name)) {
        if (d->literal || !is_star(d))
          global = t;
        else
          star_global = t;
        // Remembers a node whose matching pattern has symver set; if that node is chosen as the
        // global one, the symbol is reported as hidden.
        if (d->symver) existing = t;
        d->script = 1;
        if (d->literal) {
          done = true;
          break;
        }
      }
    }
    if (done) break;
    if (t->locals != nullptr) {
      for (symbol_version_pattern* d = t->match(t->locals, nullptr, name); d != nullptr;
           d = t->match(t->locals, d, name)) {
        if (d->literal || !is_star(d))
          local = t;
        else
          star_local = t;
        if (d->literal) {
          // An exact local name overrides wildcard globals found so far. The reverse needs no
          // clearing, because global is looked at first below.
          global = nullptr;
          star_global = nullptr;
          done = true;
          break;
        }
      }
    }
  }
  // A global "*" gives way to a more specific local pattern. With global "*" and local "foo_*",
  // foo_x becomes local and bar stays global.
  if (global == nullptr && local == nullptr) global = star_global;
  if (global != nullptr) {
    *hide = existing == global;
    return global;
  }
  if (local == nullptr) local = star_local;
  if (local != nullptr) {
    *hide = true;
    return local;
  }
  // Without a match *hide is left unwritten, so callers must set it beforehand.
  return nullptr;
}

bool kam_version_script_makes_local(symbol_version_node* first, const char* name) {
  bool hide = false;
  kam_version_node_for_symbol(first, name, &hide);
  return hide;
}

// ---------------------------------------------------------------------------
// Small services.

bool kam_link_scan_relocs(kam* abfd, kam_link_info* info) {
  return abfd->target->scan_link_relocs(abfd, info);
}

bool _kam_check_byte_order_match(kam* abfd, kam_link_info* info) {
  const uint32_t in = abfd->target->data_endian;
  const uint32_t out = info->output->target->data_endian;
  // A target of unknown byte order, on either side, fits any other.
  if (in == out || in == KAM_ENDIAN_UNKNOWN || out == KAM_ENDIAN_UNKNOWN) return true;
  if (in == KAM_ENDIAN_BIG)
    _kam_report_error("%pB: compiled for a big endian system and target is little endian", abfd);
  else
    _kam_report_error("%pB: compiled for a little endian system and target is big endian", abfd);
  kam_set_error(KAM_E_NOT_THIS_FORMAT);
  return false;
}

// ---------------------------------------------------------------------------
// Link slots.

void _kam_generic_copy_link_symbol_kind(kam*, kam_link_hash_entry*, kam_link_hash_entry*) {}
bool _kam_generic_may_split_section(kam*, asection*) { return false; }
bool _kam_generic_scan_link_relocs(kam*, kam_link_info*) { return true; }
bool _kam_generic_collect_unused_sections(kam*, kam_link_info*) { return true; }
// A null request asks for no particular flags, so each section matches; a real request cannot be
// honoured here and is reported.
bool _kam_generic_match_section_flags(kam_link_info*, const void* request, asection*) {
  if (request != nullptr) {
    _kam_report_error("INPUT_SECTION_FLAGS are not supported");
    return false;
  }
  return true;
}
bool _kam_generic_merge_mergeable_sections(kam*, kam_link_info*) { return true; }
void _kam_generic_hide_link_symbol(kam*, kam_link_info*, kam_link_hash_entry*) {}
// Nothing is relaxed, and clearing *again tells the caller that no further round is needed.
bool _kam_generic_relax_one_section(kam*, asection*, kam_link_info* info, bool* again) {
  if (kam_link_relocatable(info)) {
    const kam_link_callback_table* cb = callbacks_of(info);
    if (cb != nullptr && cb->print_error != nullptr)
      cb->print_error("%P%F: --relax and -r may not be used together\n");
  }
  *again = false;
  return true;
}
int _kam_zero_headers_size(kam*, kam_link_info*) { return 0; }

namespace {
// Picks the refusing function by slot type, so each wrapper below returns what its own slot uses
// to signal refusal.
template <typename Slot>
constexpr Slot refuse = kam_refusing<Slot>::op;
}  // namespace

kam_link_symbol_table* _kam_unlinkable_new_link_table(kam* obfd) {
  return refuse<kam_slot::new_link_table>(obfd);
}
// A slot without a result has no way to signal refusal, so it does nothing.
void _kam_unlinkable_symbols_only_input(asection*, kam_link_info*) {}
void _kam_unlinkable_copy_link_symbol_kind(kam*, kam_link_hash_entry*, kam_link_hash_entry*) {}
bool _kam_unlinkable_may_split_section(kam* abfd, asection* sec) {
  return refuse<kam_slot::may_split_section>(abfd, sec);
}
bool _kam_unlinkable_match_section_flags(kam_link_info* info, const void* request,
                                         asection* sec) {
  return refuse<kam_slot::match_section_flags>(info, request, sec);
}
bool _kam_unlinkable_is_section_group(kam* abfd, const asection* sec) {
  return refuse<kam_slot::is_section_group>(abfd, sec);
}
const char* _kam_unlinkable_section_group_name(kam* abfd, const asection* sec) {
  return refuse<kam_slot::section_group_name>(abfd, sec);
}
bool _kam_unlinkable_drop_section_group(kam* abfd, asection* sec) {
  return refuse<kam_slot::drop_section_group>(abfd, sec);
}
bool _kam_unlinkable_dedupe_linked_section(kam* abfd, asection* sec, kam_link_info* info) {
  return refuse<kam_slot::dedupe_linked_section>(abfd, sec, info);
}
bool _kam_unlinkable_allocate_common_symbol(kam* obfd, kam_link_info* info,
                                            kam_link_hash_entry* h) {
  return refuse<kam_slot::allocate_common_symbol>(obfd, info, h);
}
kam_link_hash_entry* _kam_unlinkable_define_section_bounds_symbol(kam_link_info* info,
                                                                  const char* name,
                                                                  asection* sec) {
  return refuse<kam_slot::define_section_bounds_symbol>(info, name, sec);
}
bool _kam_unlinkable_relax_one_section(kam* abfd, asection* sec, kam_link_info* info,
                                       bool* again) {
  return refuse<kam_slot::relax_one_section>(abfd, sec, info, again);
}
kam_byte* _kam_unlinkable_relocated_section_bytes(kam* obfd, kam_link_info* info,
                                                  kam_link_order* order, kam_byte* buffer,
                                                  bool relocatable, asymbol** symbols) {
  return refuse<kam_slot::relocated_section_bytes>(obfd, info, order, buffer, relocatable,
                                                   symbols);
}
