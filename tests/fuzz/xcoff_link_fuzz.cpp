// Fuzz target: a byte string opened as an XCOFF object (the vector chosen
// by its magic) and added to a link whose output is XCOFF of the same size
// or ELF, then its loader symbols and relocations read as dynamic ones.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_reads.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"

namespace {

using vkfuzz::memory_file;

// Each input is linked twice, first to an output of its own target and then to elf64-powerpc, and
// is reopened in between so that each link starts from a new handle. The target comes from the
// first two bytes, high byte first, with aixcoff-rs6000 for short or unmatched input. On each
// handle link_once runs before read_dynamic, which follows whether or not the link took the
// symbols.
const char* target_for(const uint8_t* data, size_t size) {
  const unsigned magic = size >= 2 ? (data[0] << 8) | data[1] : 0;
  if (magic == 0x1ef) return "aixcoff64-rs6000";
  if (magic == 0x1f7) return "aix5coff64-rs6000";
  return "aixcoff-rs6000";
}

bool take_member(kam_link_info*, kam*, const char*, kam**) { return true; }
void ignore_duplicate(kam_link_info*, kam_link_hash_entry*, kam*, asection*, kam_vma) {}

void link_once(kam* abfd, const char* output_target) {
  kam* out = kam_open_for_writing("/dev/null", output_target);
  if (out == nullptr) return;
  if (kam_assign_format(out, kam_kind_object)) {
    kam_link_callback_table callbacks{};
    callbacks.on_archive_member = take_member;
    callbacks.on_duplicate_definition = ignore_duplicate;
    kam_link_info info{};
    info.callbacks = &callbacks;
    info.output = out;
    info.hash = out->target->new_link_table(out);
    if (info.hash != nullptr) {
      // The result is ignored because the table must be released either way.
      abfd->target->add_link_symbols(abfd, &info);
      // The release takes the output as its argument, so it comes before the output is closed.
      info.hash->release(out);
    }
  }
  kam_close_after_done(out);
}

void read_dynamic(kam* abfd) {
  const kam_format_vector* v = abfd->target;
  long bytes = v->dynsym_space_needed(abfd);
  // Zero or negative sizes stop here, before the cast to size_t would turn -1 into a huge count.
  if (bytes <= 0) return;
  std::vector<asymbol*> syms(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
  // The relocations are read against this array, so a failed symbol read ends the function; a
  // count of zero goes on.
  if (v->read_dynamic_symbols(abfd, syms.data()) < 0) return;
  long rbytes = v->dynreloc_space_needed(abfd);
  if (rbytes <= 0) return;
  std::vector<arelent*> rel(static_cast<size_t>(rbytes) / sizeof(arelent*) + 1);
  v->read_dynamic_relocs(abfd, rel.data(), syms.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  const char* target = target_for(data, size);
  for (const char* output : {target, "elf64-powerpc"}) {
    memory_file file{data, size};
    kam* abfd = vkfuzz::open_memory(&file, "fuzz.o", target);
    if (abfd == nullptr) return 0;
    if (kam_recognize_format(abfd, kam_kind_object)) {
      link_once(abfd, output);
      read_dynamic(abfd);
    }
    kam_close_after_done(abfd);
  }
  return 0;
}
