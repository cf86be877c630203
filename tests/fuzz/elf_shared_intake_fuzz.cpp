// Fuzz target: a shared library entering a link (its .dynamic entries,
// names, version words and symbols), once as needed and once as-needed so
// that the undo journal runs, then the hidden-version check over it.

#include "fuzz_reads.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/linkhash.h"

namespace {

// Each pass opens the bytes afresh, so the class stored on one library handle does not carry over
// into the next pass. add_once builds a throwaway output with the library's own target and a new
// hash table, takes in the library's symbols, and walks the table only if that intake succeeds.
// The library handle outlives the output, as the caller closes it after add_once returns.
void add_once(kam* lib, unsigned lib_class) {
  kam* out = kam_open_for_writing("/dev/null", lib->target->name);
  if (out == nullptr) return;
  if (kam_assign_format(out, kam_kind_object)) {
    kam_link_info info{};
    kam_link_callback_table callbacks{};
    info.callbacks = &callbacks;
    info.output = out;
    info.hash = out->target->new_link_table(out);
    elf_link_table* table = elf_link_table_of(&info);
    if (table != nullptr) {
      // The class goes onto the handle first, because add_link_symbols has no argument that
      // carries it.
      kam_elf_store_dyn_lib_class(lib, lib_class);
      if (lib->target->add_link_symbols(lib, &info)) {
        kam_link_walk_symbols(
            &table->base,
            [](kam_link_hash_entry* h, void* data) {
              if (h->type == link_sym_undefined)
                elf_link_check_versioned_symbol(static_cast<kam_link_info*>(data),
                                                elf_backend_of(static_cast<kam_link_info*>(data)->output),
                                                elf_entry_of(h));
              return true;
            },
            &info);
      }
    }
    // The table is made before the ELF check and the symbol intake, so it is released here even
    // when either fails, and while the output it is given is still open.
    if (info.hash != nullptr) info.hash->release(out);
  }
  kam_close_after_done(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  for (unsigned lib_class : {0u, static_cast<unsigned>(lib_as_needed)}) {
    vkfuzz::memory_file file{data, size};
    kam* lib = vkfuzz::open_memory(&file, "fuzz.so");
    if (lib == nullptr) return 0;
    if (kam_recognize_format(lib, kam_kind_object) && kam_is_elf(lib) &&
        (lib->file_flags & KAM_FILE_DYNAMIC) != 0)
      add_once(lib, lib_class);
    kam_close_after_done(lib);
  }
  return 0;
}
