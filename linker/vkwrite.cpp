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
#include "objfile/linkorder.h"
#include "objfile/section.h"

namespace {

kam_link_order* new_order(asection* o) {
  kam_link_order* l = kam_link_order_append(link_info.output, o);
  if (l == nullptr) msg_stderr("%F%P: kam_new_link_order failed: %E\n");
  return l;
}

bool wants_contents(const asection* o) {
  return (o->flags & KAM_SEC_HAS_CONTENTS) != 0 ||
         ((o->flags & KAM_SEC_LOAD) != 0 && (o->flags & KAM_SEC_THREAD_LOCAL) != 0);
}

// Gaps between the pieces of a section are filled with the section's fill
// pattern (the last FILL statement, else the "=FILL" of the statement).
struct fill_state {
  const fill_type* fill;
  kam_vma pos;  // octets of the section already covered
};

void fill_gap(asection* o, fill_state* st, kam_vma upto) {
  if (upto > st->pos && st->fill != nullptr && st->fill->size != 0) {
    kam_link_order* l = new_order(o);
    l->kind = link_piece_fill;
    l->offset = st->pos;
    l->size = upto - st->pos;
    l->fill_size = static_cast<uint32_t>(st->fill->size);
    l->u.fill.fill_bytes = st->fill->data;
  }
  if (upto > st->pos) st->pos = upto;
}

void build_orders(lang_statement_union_type* s, asection* o, fill_state* st) {
  const bool big = link_info.output->target->data_endian == KAM_ENDIAN_BIG;
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_WILD:
        build_orders(s->wild_statement.children.head, o, st);
        break;
      case STMT_GROUP:
        build_orders(s->group_statement.children.head, o, st);
        break;
      case STMT_CONSTRUCTORS:
        build_orders(constructor_list.head, o, st);
        break;
      case STMT_INPUT_SECTION: {
        asection* i = s->input_section.section;
        if (i->output_section != o || !wants_contents(o)) break;
        if ((i->flags & KAM_SEC_HAS_CONTENTS) == 0 || i->size == 0) break;
        fill_gap(o, st, i->output_offset);
        kam_link_order* l = new_order(o);
        l->kind = link_piece_section;
        l->offset = i->output_offset;
        l->size = i->size;
        l->u.input_section = i;
        st->pos = i->output_offset + i->size;
        break;
      }
      case STMT_DATA: {
        lang_data_statement_type* d = &s->data_statement;
        if (d->output_section != o || !wants_contents(o)) break;
        unsigned size = d->type == QUAD || d->type == SQUAD ? 8
                        : d->type == LONG                   ? 4
                        : d->type == SHORT                  ? 2
                                                            : 1;
        auto* bytes = static_cast<kam_byte*>(lang_pool_alloc(8));
        kam_put_bits(d->value, bytes, size * 8, big);
        fill_gap(o, st, d->output_offset);
        kam_link_order* l = new_order(o);
        l->kind = link_piece_fill;
        l->offset = d->output_offset;
        l->size = size;
        l->fill_size = size;
        l->u.fill.fill_bytes = bytes;
        st->pos = d->output_offset + size;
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

std::vector<std::string>& depfile_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void vkwrite_run() {
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    if (os == abs_output_section || os->constraint < 0 || os->kam_section == nullptr) continue;
    if (os->kam_section->owner != link_info.output)
      msg_stderr("%F%P: internal error %s %d\n", __FILE__, __LINE__);
    fill_state st{os->fill, 0};
    build_orders(os->children.head, os->kam_section, &st);
    if (wants_contents(os->kam_section)) fill_gap(os->kam_section, &st, os->kam_section->size);
  }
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
