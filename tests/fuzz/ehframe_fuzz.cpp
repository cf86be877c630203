// libFuzzer target: the .eh_frame parser and editor on arbitrary objects.
// Every .eh_frame section of an object that opens is parsed with its own
// relocations and symbols, edited as the last input of its output, and has
// the shift and output offset of each of its bytes asked; odd-sized inputs
// are taken as position-independent links, which convert encodings.

#include <cstdint>
#include <cstring>

#include "fuzz_reads.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/link_info.h"

namespace {

void discard_message(const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  vkfuzz::memory_file file{data, size};
  kam* abfd = vkfuzz::open_memory(&file, "fuzz.o");
  if (abfd == nullptr) return 0;
  if (kam_recognize_format(abfd, kam_kind_object) && kam_is_elf(abfd) &&
      elf_object_of(abfd) != nullptr) {
    static kam_link_callback_table callbacks{};
    callbacks.print_error = discard_message;
    callbacks.print_info = discard_message;
    callbacks.print_map = discard_message;
    kam_link_info info{};
    info.callbacks = &callbacks;
    info.output_kind = (size & 1) ? kam_output_pie : kam_output_exec;
    info.eh_frame_hdr_kind = 1;
    elf_gc_symbol_cache* cache = elf_gc_symbol_cache_new();
    volatile uint64_t sink = 0;  // unsigned: the sums may wrap
    for (asection* s = abfd->sections; s != nullptr; s = s->next) {
      if (strcmp(s->name, ".eh_frame") != 0) continue;
      elf_reloc_walker cookie{};
      if (!elf_gc_open_reloc_cookie(&cookie, &info, s, cache)) continue;
      _kam_elf_scan_eh_frame(abfd, &info, s, &cookie);
      if (s->section_state.info_kind == KAM_SEC_INFO_EH_FRAME) {
        _kam_elf_prune_eh_frame(abfd, &info, s, elf_reloc_symbol_deleted, &cookie, true);
        const uint64_t raw = s->rawsize != 0 ? s->rawsize : s->size;
        for (uint64_t off = 0; off < raw && off < (1u << 16); off++)
          sink = sink + eh_shift_offset(off, s) +
                 static_cast<int64_t>(_kam_elf_eh_frame_map_offset(nullptr, &info, s, off));
      }
      elf_gc_close_reloc_cookie(&cookie);
    }
    elf_gc_symbol_cache_free(cache);
  }
  kam_close_after_done(abfd);
  return 0;
}
