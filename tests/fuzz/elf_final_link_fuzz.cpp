// Fuzz target: a byte string taken as a whole PowerPC ELF object (the
// vector chosen by its class and byte order) and linked through the final
// link three times: relocatable, a static program and a shared library.
// A 64-bit link gets the linker-stub object that owns the linkage sections
// (.plt, .glink, .branch_lt and their relocations) and its TOC base, as the
// PowerPC64 emulation gives them.
// Every size, count and offset the object claims reaches the output
// buffers this way, so a claim the file cannot back shows as time or
// memory out of proportion to the input, which these limits catch:
// fuzz-limits: -rss_limit_mb=512 -timeout=5

#include <cstdint>
#include <string>

#include "common/lib_link.h"
#include "fuzz_reads.h"
#include "objfile/arch.h"
#include "objfile/genlink.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_linkage.h"
#include "objfile/ppc64/ppc64_relocate.h"

namespace {

const char* target_for(const uint8_t* data, size_t size) {
  if (size < 6) return nullptr;
  const bool elf64 = data[4] == 2, little = data[5] == 1;
  if (elf64) return little ? "elf64-powerpcle-freebsd" : "elf64-powerpc-freebsd";
  return little ? "elf32-powerpcle" : "elf32-powerpc-freebsd";
}

void link_once(const uint8_t* data, size_t size, const char* target, kam_link_output_kind kind) {
  vktest::lib_link_options options;
  options.target = target;
  options.kind = kind;
  vktest::lib_linker l("/dev/null", options);
  if (!l.ready()) return;
  vkfuzz::memory_file file{data, size};
  kam* f = vkfuzz::open_memory(&file, "fuzz.o", target);
  if (f == nullptr) return;
  l.keep_open(f);
  if (!kam_recognize_format(f, kam_kind_object)) return;
  kam_set_cpu_desc(l.out, f->cpu);
  const bool ppc64 = data[4] == 2 && kind != kam_output_relocatable;
  ppc64_link_options params = ppc64_link_options_defaults(1);
  kam* stub = nullptr;
  if (ppc64) {
    stub = kam_new_named_handle("linker stubs", l.out);
    if (stub == nullptr) return;
    l.keep_open(stub);
    if (!kam_assign_format(stub, kam_kind_object)) return;
    stub->file_flags |= KAM_FILE_LINKER_CREATED;
    params.stub_object = stub;
    params.save_restore_funcs = 0;
    if (!ppc64_elf_setup_stub_object(&l.info, &params)) return;
  }
  l.append_input(f);
  for (asection* s = f->sections; s != nullptr; s = s->next)
    f->target->dedupe_linked_section(f, s, &l.info);
  if (!f->target->add_link_symbols(f, &l.info)) return;
  if (f->target->combine_private_file_data != nullptr)
    f->target->combine_private_file_data(f, &l.info);
  if (!kam_link_scan_relocs(f, &l.info)) return;
  if (stub != nullptr) l.append_input(stub);
  vktest::lib_layout how;
  how.base = kind == kam_output_relocatable ? 0 : 0x10000000;
  how.merge = kind != kam_output_relocatable;
  if (!l.lay_out(how)) return;
  if (ppc64) ppc64_elf_compute_toc_base(&l.info, l.out);
  l.link("_start");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::quiet_library();
  const char* target = target_for(data, size);
  if (target == nullptr) return 0;
  for (kam_link_output_kind kind : {kam_output_relocatable, kam_output_exec, kam_output_shared})
    link_once(data, size, target, kind);
  return 0;
}
