// The write phase: the statement tree becomes link orders of the output
// sections, and the output target's final link writes them.  Also the
// dependency file.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "linker/messages.h"
#include "linker/phases.h"
#include "linker/script/tokens.h"
#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "objfile/linkhash.h"
#include "objfile/linkorder.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "support/alloc.h"

namespace {

bool wants_contents(const asection* o) {
  return (o->flags & KAM_SEC_HAS_CONTENTS) != 0 ||
         ((o->flags & KAM_SEC_LOAD) != 0 && (o->flags & KAM_SEC_THREAD_LOCAL) != 0);
}

// Gaps between the pieces of a section are filled with the section's fill
// pattern (the last FILL statement, else the "=FILL" of the statement).
// Link orders come from blocks of the output's memory, each twice the one
// before up to a limit: a section of many pieces makes one allocation per
// block rather than one per piece, and the sections share the blocks (a
// link of many one-piece sections makes no block per section).
struct order_pool {
  kam_link_order* spare = nullptr;
  uint32_t spare_left = 0;
  uint32_t next_block = 4;
};

struct fill_state {
  const fill_type* fill;
  kam_vma pos;                      // octets of the section already covered
  kam_section_rare* rare = nullptr;  // the section's record of link orders, once looked up
  // The pattern record of the gaps filled last, and the fill it was made for.
  const kam_link_order_fill* pattern = nullptr;
  const fill_type* pattern_of = nullptr;
  order_pool* orders = nullptr;  // where the section's link orders come from
};

void link_order_failed() { msg_stderr("%F%P: kam_new_link_order failed: %E\n"); }

// Takes a new block of link orders into POOL.
void refill_orders(order_pool* pool) {
  constexpr uint32_t most = 256;
  const uint32_t n = pool->next_block;
  pool->spare =
      static_cast<kam_link_order*>(kam_obj_alloc(link_info.output, n * sizeof(kam_link_order)));
  if (pool->spare == nullptr) link_order_failed();
  pool->spare_left = n;
  if (n < most) pool->next_block = n * 2;
}

// The record of O's link orders that ST keeps, looked up on O's first piece.
[[gnu::noinline]] kam_section_rare* orders_record(asection* o, fill_state* st) {
  st->rare = kam_section_rare_for(o);
  if (st->rare == nullptr) link_order_failed();
  return st->rare;
}

// A new link order at the end of O's, whose pieces ST follows, holding
// KIND over SIZE bytes at OFFSET.  Made where the pieces are made: one
// section of a large link makes one for every input section.
[[gnu::always_inline]] inline kam_link_order* new_order(asection* o, fill_state* st,
                                                       kam_vma offset, kam_size_type size,
                                                       kam_link_order_kind kind) {
  kam_section_rare* rare = st->rare != nullptr ? st->rare : orders_record(o, st);
  order_pool* pool = st->orders;
  if (pool->spare_left == 0) [[unlikely]]
    refill_orders(pool);
  kam_link_order* l = pool->spare++;
  pool->spare_left--;
  l->next = nullptr;
  l->offset = offset;
  l->size = size;
  l->kind = kind;
  l->u.input_section = nullptr;
  kam_link_order_link(rare, l);
  return l;
}

// The pattern record of ST's fill, made once for the gaps of a section.
const kam_link_order_fill* new_gap_pattern(fill_state* st) {
  auto* pattern = static_cast<kam_link_order_fill*>(lang_pool_alloc(sizeof(kam_link_order_fill)));
  pattern->fill_bytes = st->fill->data;
  pattern->fill_size = static_cast<uint32_t>(st->fill->size);
  st->pattern = pattern;
  st->pattern_of = st->fill;
  return pattern;
}

void add_fill(asection* o, fill_state* st, kam_vma at, kam_size_type size,
              const kam_link_order_fill* pattern) {
  kam_link_order* l = new_order(o, st, at, size, link_piece_fill);
  l->u.fill = pattern;
}

// A piece holds at most kam_link_order::size_max bytes: the start of
// a longer gap from AT takes pieces of a whole number of patterns each, so
// that the pattern runs on unbroken.  Where the rest of the gap starts.
kam_vma fill_long_gap(asection* o, fill_state* st, kam_vma at, kam_vma upto,
                      const kam_link_order_fill* pattern) {
  // The target's own fill (no pattern bytes) repeats within 8 bytes.
  const kam_size_type unit = pattern->fill_size != 0 ? pattern->fill_size : 8;
  const kam_size_type most = kam_link_order::size_max - kam_link_order::size_max % unit;
  for (; upto - at > most; at += most) add_fill(o, st, at, most, pattern);
  return at;
}

// The fill pieces of the gap from ST's position up to UPTO.
void add_gap_fill(asection* o, fill_state* st, kam_vma upto) {
  const kam_link_order_fill* pattern =
      st->pattern_of == st->fill ? st->pattern : new_gap_pattern(st);
  kam_vma at = st->pos;
  if (upto - at > kam_link_order::size_max) at = fill_long_gap(o, st, at, upto, pattern);
  add_fill(o, st, at, upto - at, pattern);
}

// What making a run's pieces changes, held apart from ST (whose fields
// the stores to the pieces could otherwise be taken to change).
struct run_orders {
  kam_vma pos;
  kam_section_rare* rare;
  kam_link_order* spare;
  uint32_t left;
  kam_link_order* tail;  // the last of the section's orders

  explicit run_orders(const fill_state* st) { take(st); }
  void take(const fill_state* st) {
    pos = st->pos;
    rare = st->rare;
    spare = st->orders->spare;
    left = st->orders->spare_left;
    tail = rare != nullptr ? rare->link_order_tail : nullptr;
  }
  void give_back(fill_state* st) const {
    st->pos = pos;
    st->orders->spare = spare;
    st->orders->spare_left = left;
    if (rare != nullptr) rare->link_order_tail = tail;
  }
};

// Most pieces follow the one before without a gap: that check stays
// where the pieces are made.
inline void fill_gap(asection* o, fill_state* st, kam_vma upto) {
  if (upto > st->pos) {
    if (st->fill != nullptr && st->fill->size != 0) add_gap_fill(o, st, upto);
    st->pos = upto;
  }
}

// The pieces of the run of input-section statements that starts at S, in
// O: each input section of O with contents, the gap before it filled.  The
// run's last statement.
lang_statement_union_type* order_input_run(lang_statement_union_type* s, asection* o,
                                           fill_state* st) {
  auto in_run = [](const lang_statement_union_type* t) {
    return t != nullptr && t->header.kind == STMT_INPUT_SECTION;
  };
  if (!wants_contents(o)) {
    // No pieces: the sections are not read.
    while (in_run(s->header.next)) s = s->header.next;
    return s;
  }
  // The section records are spread over the inputs' memory, their
  // statements close by: the fields a piece takes are asked for a few
  // statements ahead.  LEAD runs ahead of S, never past the run's end.
  lang_statement_union_type* lead = s;
  auto advance = [&lead, in_run] {
    lang_statement_union_type* n = lead->header.next;
    if (!in_run(n)) return false;
    lead = n;
    // The first and the last field read: the ones between lie in their lines.
    const asection* sec = n->input_section.section;
    __builtin_prefetch(&sec->flags);
    __builtin_prefetch(&sec->size);
    return true;
  };
  constexpr int ahead_by = 8;
  for (int k = 0; k < ahead_by && advance(); k++) {
  }
  // The run's pieces are made through locals: the position, the pool's
  // spare orders and the list's end, given back to ST and the pool
  // around the fill of a gap or a new block of orders, and at the end.
  run_orders r(st);
  lang_statement_union_type* last;
  do {
    asection* i = s->input_section.section;
    lang_statement_union_type* next = s->header.next;
    advance();
    if (i->output_section == o && (i->flags & KAM_SEC_HAS_CONTENTS) != 0 && i->size != 0) {
      // An excluded section takes no room (its input is still visited at
      // its order); the gap it stands in is filled as any other.
      const bool excluded = (i->flags & KAM_SEC_EXCLUDE) != 0;
      const kam_vma at = i->output_offset;
      const kam_size_type size = i->size;
      if (!excluded && at > r.pos) {
        if (st->fill != nullptr && st->fill->size != 0) [[unlikely]] {
          r.give_back(st);
          add_gap_fill(o, st, at);
          r.take(st);
        }
        r.pos = at;
      }
      if (r.left == 0 || r.rare == nullptr) [[unlikely]] {
        r.give_back(st);
        if (st->rare == nullptr) orders_record(o, st);
        if (st->orders->spare_left == 0) refill_orders(st->orders);
        r.take(st);
      }
      kam_link_order* l = r.spare++;
      r.left--;
      l->next = nullptr;
      l->offset = at;
      l->size = size;
      l->kind = link_piece_section;
      l->u.input_section = i;
      if (r.tail != nullptr)
        r.tail->next = l;
      else
        r.rare->link_order_head = l;
      r.tail = l;
      if (!excluded) r.pos = at + size;
    }
    last = s;
    s = next;
  } while (s != nullptr && s->header.kind == STMT_INPUT_SECTION);
  r.give_back(st);
  return last;
}

void build_link_order(lang_statement_union_type* s, asection* o, fill_state* st) {
  const bool big = link_info.output->target->data_endian == KAM_ENDIAN_BIG;
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_WILD:
        build_link_order(s->wild_statement.children.head, o, st);
        break;
      case STMT_GROUP:
        build_link_order(s->group_statement.children.head, o, st);
        break;
      case STMT_CONSTRUCTORS:
        build_link_order(constructor_list.head, o, st);
        break;
      case STMT_INPUT_SECTION:
        s = order_input_run(s, o, st);
        break;
      case STMT_DATA: {
        lang_data_statement_type* d = &s->data_statement;
        if (d->output_section != o || !wants_contents(o)) break;
        unsigned size = d->type == QUAD || d->type == SQUAD ? 8
                        : d->type == LONG                   ? 4
                        : d->type == SHORT                  ? 2
                                                            : 1;
        // The value's bytes right after their pattern record.
        auto* pattern = static_cast<kam_link_order_fill*>(
            lang_pool_alloc(sizeof(kam_link_order_fill) + 8));
        auto* bytes = reinterpret_cast<kam_byte*>(pattern + 1);
        kam_put_bits(d->value, bytes, size * 8, big);
        pattern->fill_bytes = bytes;
        pattern->fill_size = size;
        fill_gap(o, st, d->output_offset);
        new_order(o, st, d->output_offset, size, link_piece_fill)->u.fill = pattern;
        st->pos = d->output_offset + size;
        break;
      }
      case STMT_RELOC: {
        lang_reloc_statement_type* r = &s->reloc_statement;
        if (r->output_section != o || !wants_contents(o)) break;
        const unsigned size = r->howto->field_octets;
        fill_gap(o, st, r->output_offset);
        kam_link_order* l = new_order(o, st, 0, 0, link_piece_none);
        auto* fix = static_cast<kam_link_order_fixup*>(lang_pool_calloc(sizeof(kam_link_order_fixup)));
        fix->code = r->reloc;
        fix->addend = static_cast<int64_t>(r->addend_value);
        if (r->name != nullptr) {
          l->kind = link_piece_symbol_fixup;
          fix->target.name = r->name;
        } else {
          l->kind = link_piece_section_fixup;
          if (r->section->owner == link_info.output) {
            fix->target.section = r->section;
          } else {
            fix->target.section = r->section->output_section;
            fix->addend += static_cast<int64_t>(r->section->output_offset);
          }
        }
        l->offset = r->output_offset;
        l->size = size;
        l->u.fixup = fix;
        st->pos = r->output_offset + size;
        break;
      }
      case STMT_FILL:
        st->fill = s->fill_statement.fill;
        break;
      default:
        break;
    }
  }
}

// Sections whose pieces must stay together.
bool unsplittable_name(const char* name) {
  const size_t n = strlen(name);
  if (strncmp(name, ".stab", 5) == 0 && n >= 3 && strcmp(name + n - 3, "str") == 0) return true;
  return strcmp(name, "$VURM_STRINGS$") == 0;
}

// A new output section that takes the pieces of O from some point on: its
// name is O's with a trailing number (and then a trailing dot) removed,
// made unique by the library.
asection* clone_section(asection* o, int* count) {
  kam* out = link_info.output;
  std::string templ = o->name;
  while (!templ.empty() && templ.back() >= '0' && templ.back() <= '9') templ.pop_back();
  if (templ.size() > 1 && templ.back() == '.') templ.pop_back();
  if (out->target->flavour == kam_flavour_xcoff && templ.size() > 5) {
    if (strncmp(o->name, ".stab", 5) == 0 || strcmp(o->name, "$VURM_SYMBOLS$") == 0)
      msg_stderr("%F%P: cannot create split section name for %s\n", o->name);
    templ.resize(5);
  }
  char* name = kam_get_unique_section_name(out, templ.c_str(), count);
  asection* n = name != nullptr ? kam_create_section(out, name) : nullptr;
  kam_link_hash_entry* h =
      n != nullptr ? kam_link_symbol_find(link_info.hash, name, true, true, false) : nullptr;
  if (h == nullptr) msg_stderr("%F%P: clone section failed: %E\n");
  h->type = link_sym_defined;
  h->def_value = 0;
  h->def_section = n;
  n->flags = o->flags;
  n->vma = o->vma;
  n->section_state.vma_set = o->section_state.vma_set;
  if (!kam_set_section_lma(n, kam_section_lma(o))) must_fail_alloc(sizeof(kam_section_rare));
  n->output_offset = o->output_offset;
  n->alignment_power = o->alignment_power;
  n->size = 0;
  n->reloc_count = 0;
  n->output_section = n;
  if (out->target->clone_private_section_data != nullptr &&
      !out->target->clone_private_section_data(out, o, out, n))
    msg_stderr("%F%P: clone section failed: %E\n");
  return n;
}

// --split-by-reloc and --split-by-file: an output section whose pieces
// reach either limit continues in numbered clones of itself.
void split_sections() {
  kam* out = link_info.output;
  const bool relocatable = kam_link_relocatable(&link_info);
  const uint64_t max_relocs = link_config.split_by_reloc;
  const uint64_t max_size = link_config.split_by_file;
  int count = 0;
  asection* last = out->section_last;
  for (asection* o = out->sections; o != nullptr; o = o->next) {
    asection* cursor = o;
    uint64_t relocs = 0, size = 0;
    kam_link_order* prev = nullptr;
    for (kam_link_order* p = kam_section_rare_of(cursor).link_order_head; p != nullptr;
         p = p->next) {
      uint64_t this_relocs = 0, this_size = 0;
      if (p->kind == link_piece_section) {
        if (relocatable) this_relocs = p->u.input_section->reloc_count;
        this_size = p->u.input_section->size;
      } else if (relocatable &&
                 (p->kind == link_piece_section_fixup || p->kind == link_piece_symbol_fixup)) {
        this_relocs = 1;
      }
      if (prev != nullptr &&
          (this_relocs + relocs >= max_relocs || this_size + size >= max_size) &&
          !unsplittable_name(cursor->name)) {
        asection* n = clone_section(cursor, &count);
        const kam_vma shift = p->offset;
        n->size = cursor->size - shift;
        cursor->size = shift;
        n->vma = cursor->vma + shift;
        kam_section_rare* rare = kam_section_rare_for(n);
        if (rare == nullptr) must_fail_alloc(sizeof *rare);
        rare->lma = kam_section_lma(cursor) + shift;
        rare->link_order_head = p;
        rare->link_order_tail = cursor->rare->link_order_tail;
        cursor->rare->link_order_tail = prev;
        prev->next = nullptr;
        for (kam_link_order* m = p; m != nullptr; m = m->next) {
          m->offset -= shift;
          if (m->kind == link_piece_section) {
            m->u.input_section->output_section = n;
            m->u.input_section->output_offset = m->offset;
          }
        }
        cursor = n;
        relocs = this_relocs;
        size = this_size;
      } else {
        relocs += this_relocs;
        size += this_size;
      }
      prev = p;
    }
    if (o == last) break;
  }
}

std::vector<std::string>& depfile_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void vkwrite_run() {
  kam_set_error(KAM_E_OK);
  lang_out_maps_clear();
  order_pool orders;
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    if (os == abs_output_section || os->constraint < 0 || os->kam_section == nullptr) continue;
    if (os->kam_section->owner != link_info.output)
      msg_stderr("%F%P: internal error %s %d\n", __FILE__, __LINE__);
    fill_state st{os->fill, 0};
    st.orders = &orders;
    build_link_order(os->children.head, os->kam_section, &st);
    if (wants_contents(os->kam_section)) fill_gap(os->kam_section, &st, os->kam_section->size);
  }
  if (link_config.split_by_reloc != ~uint32_t{0} || link_config.split_by_file != ~uint64_t{0})
    split_sections();
  kam_set_error(KAM_E_OK);
  if (!link_info.output->target->complete_link(link_info.output, &link_info)) {
    if (kam_current_error() != KAM_E_OK)
      msg_stderr("%F%P: final link failed: %E\n");
    else
      msg_stderr("%F%P: final link failed\n");
  }
}

void depfile_add_name(const char* name) { depfile_names().emplace_back(name); }

const char* depfile_escape(const char* name, char* buffer, uint64_t size) {
  if (strpbrk(name, " \t#$\n") == nullptr) return name;
  uint64_t k = 0;
  auto put = [&](char c) {
    if (k + 1 < size) buffer[k++] = c;
  };
  for (const char* p = name; *p != '\0'; ++p) {
    switch (*p) {
      case ' ':
      case '\t': {
        // Backslashes before a blank are doubled, then the blank is escaped.
        for (const char* q = p; q > name && q[-1] == '\\'; --q) put('\\');
        put('\\');
        put(*p);
        break;
      }
      case '#':
        put('\\');
        put('#');
        break;
      case '$':
        put('$');
        put('$');
        break;
      case '\n':
        // make cannot name a file with a newline; keep it visible as "\n".
        put('\\');
        put('n');
        break;
      default:
        put(*p);
    }
  }
  buffer[k] = '\0';
  return buffer;
}

bool depfile_write(const char* path, const char* output_name) {
  FILE* f = fopen(path, "w");
  if (f == nullptr) {
    // The caller's message gives the system's reason.
    kam_set_error(KAM_E_SYSCALL);
    return false;
  }
  std::vector<char> buf;
  auto esc = [&](const std::string& n) {
    buf.resize(n.size() * 2 + 1);
    return depfile_escape(n.c_str(), buf.data(), buf.size());
  };
  fprintf(f, "%s:", esc(output_name));
  for (const std::string& n : depfile_names()) fprintf(f, " \\\n  %s", esc(n));
  fputc('\n', f);
  for (const std::string& n : depfile_names()) fprintf(f, "\n%s:\n", esc(n));
  fclose(f);
  return true;
}

void depfile_reset_for_tests() { depfile_names().clear(); }
