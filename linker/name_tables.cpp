/*
 * Fills the symbol-name hash tables that the link settings point at. Each add goes through
 * table_of, which creates the table on the first name, and then inserts the name, reporting a
 * failure as fatal. The storage is static while the pointers sit in the settings, so the two have
 * to be cleared together. Reading a retain-symbols file also switches the strip mode, which brings
 * the keep table into use.
 */
#include "linker/name_tables.h"

#include <cstdio>
#include <cstdlib>

#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/errors.h"
#include "objfile/hash.h"
#include "support/alloc.h"
#include "support/host.h"

namespace {

kam_hash_table notice_table;
kam_hash_table ignore_table;
kam_hash_table wrap_table;
kam_hash_table keep_table;

// A filled slot wins, and BUCKETS is then ignored; 0 asks for the default size. The slot is set
// only after the setup has succeeded.
kam_hash_table* table_of(kam_hash_table** slot, kam_hash_table* storage, uint32_t buckets) {
  if (*slot != nullptr) return *slot;
  if (storage->buckets != nullptr) kam_hash_table_dispose(storage);  // left by an earlier link
  bool ok = buckets != 0 ? kam_hash_table_setup_sized(storage, kam_hash_entry_construct,
                                                       sizeof(kam_hash_entry), buckets)
                         : kam_hash_table_setup(storage, kam_hash_entry_construct,
                                                sizeof(kam_hash_entry));
  if (!ok) msg_stderr("%F%P: kam_hash_table_init failed: %E\n");
  *slot = storage;
  return storage;
}

void enter(kam_hash_table* table, const char* name) {
  if (kam_hash_find(table, name, true, true) == nullptr)
    msg_stderr("%F%P: kam_hash_lookup failed: %E\n");
}

}  // namespace

void main_trace_symbol_add(const char* name) {
  enter(table_of(&link_info.notice_hash, &notice_table, 61), name);
}

void main_ignore_unresolved_add(kam_link_info* info, const char* name) {
  enter(table_of(&info->ignore_hash, &ignore_table, 61), name);
}

void main_wrap_symbol_add(const char* name) {
  enter(table_of(&link_info.wrap_hash, &wrap_table, 61), name);
}

void main_retain_symbols_read(const char* path) {
  // Tested before the mode is set below, because a finished read leaves kam_strip_some behind.
  // After the message reading goes on, and the names join the same table.
  if (link_info.strip == kam_strip_some) msg_stderr("%X%P: error: duplicate retain-symbols-file\n");
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    kam_set_error(KAM_E_SYSCALL);
    msg_stderr("%X%P: %s: %E\n", path);
    return;
  }
  // The file is read to its end: a device may have none.
  if (host_fd_is_device(fileno(file))) msg_stderr("%F%P: %s: is not a regular file\n", path);
  kam_hash_table* table = link_info.keep_hash;
  if (table == nullptr) table = table_of(&link_info.keep_hash, &keep_table, 0);

  uint64_t room = 100;
  char* word = static_cast<char*>(must_malloc(room));
  int c = getc(file);
  for (;;) {
    while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
      c = getc(file);
    if (c == EOF) break;
    uint64_t len = 0;
    while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' &&
           c != '\r') {
      // Leaves a byte for the terminator: with 100 bytes, 99 characters fit, and the 100th doubles
      // the buffer to 200 before it is stored.
      if (len + 1 >= room) {
        room *= 2;
        word = static_cast<char*>(must_realloc(word, room));
      }
      word[len++] = static_cast<char>(c);
      c = getc(file);
    }
    word[len] = '\0';
    if (kam_hash_find(table, word, true, true) == nullptr)
      msg_stderr("%F%P: kam_hash_lookup for insertion failed: %E\n");
  }
  free(word);
  if (link_info.strip != kam_strip_none)
    msg_stderr("%P: `-retain-symbols-file' overrides `-s' and `-S'\n");
  link_info.strip = kam_strip_some;
  fclose(file);
}

void name_tables_reset_for_tests() {
  kam_hash_table* tables[] = {&notice_table, &ignore_table, &wrap_table, &keep_table};
  for (kam_hash_table* t : tables) {
    if (t->buckets != nullptr) kam_hash_table_dispose(t);
    *t = kam_hash_table{};
  }
  // Cleared along with the tables, or table_of would hand out a disposed one.
  link_info.notice_hash = link_info.ignore_hash = link_info.wrap_hash = link_info.keep_hash =
      nullptr;
}
