#include "ppc64/ppc64_link_harness.h"

#include "common/lib_link.h"
#include "common/testutil.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/ppc64/ppc64_linkage.h"
#include "objfile/ppc64/ppc64_relocate.h"

namespace ppc64test {
namespace {

// The emulation's link: ELF ABI version ABI, the linker-stub object that
// owns the linkage sections, the TOC base fixed once the layout is done.
struct linker {
  vktest::lib_linker l;
  bool relocatable = false;
  kam* stub = nullptr;
  ppc64_link_options params = ppc64_link_options_defaults(1);

  static vktest::lib_link_options options(bool le, bool reloc, unsigned abi) {
    vktest::lib_link_options o;
    o.opposite_endian = le;
    o.kind = reloc ? kam_output_relocatable : kam_output_exec;
    o.abi_flags = abi;
    return o;
  }

  linker(const std::string& path, bool le, bool reloc, unsigned abi)
      : l(path, options(le, reloc, abi)), relocatable(reloc) {
    if (!l.ready() || reloc) return;
    stub = kam_new_named_handle("linker stubs", l.out);
    if (stub == nullptr) return;
    l.keep_open(stub);
    if (!kam_assign_format(stub, kam_kind_object)) return;
    stub->file_flags |= KAM_FILE_LINKER_CREATED;
    params.stub_object = stub;
    params.save_restore_funcs = 0;
    if (!ppc64_elf_setup_stub_object(&l.info, &params)) stub = nullptr;
  }

  bool add_all(const std::vector<std::string>& inputs) {
    if (!l.ready()) return false;
    for (const std::string& in : inputs)
      if (!l.add(in)) return false;
    return true;
  }

  // One output section per input-section name; text first, then the
  // read-only data, then writable data (.toc last, next to .got's place).
  bool lay_out() {
    vktest::lib_layout how;
    how.base = 0x10010000;
    how.code_first = true;
    how.discard_excluded = false;
    return l.lay_out(how);
  }

  // The front end's steps before layout: the relocation scan of every
  // input (its GOT sections appear), then the dynamic-section plan.
  bool plan() {
    for (kam* f : l.inputs)
      if (!kam_link_scan_relocs(f, &l.info)) return false;
    // The stub object's sections go out with the inputs'.
    if (stub != nullptr) l.append_input(stub);
    return l.plan_dynamic();
  }

  bool link() {
    // The layout-done step of the emulation: the TOC base.
    if (!relocatable) ppc64_elf_compute_toc_base(&l.info, l.out);
    return l.link(relocatable ? nullptr : "_start");
  }
};

}  // namespace

std::string ppc64_triple(bool le) {
  return le ? "powerpc64le-unknown-freebsd15.1" : "powerpc64-unknown-freebsd15.1";
}

link_result link_static(const std::vector<std::string>& inputs, const std::string& out, bool le,
                        bool relocatable, unsigned abi) {
  link_result r;
  linker l(out, le, relocatable, abi);
  r.ok = l.add_all(inputs) && l.plan() && l.lay_out() && l.link();
  r.messages = l.l.messages;
  return r;
}

bool inspect_layout(const std::vector<std::string>& inputs, const std::string& out, bool le,
                    void (*visit)(kam_link_info* info, void* data), void* data) {
  linker l(out, le, false, 2);
  if (!l.add_all(inputs) || !l.lay_out()) return false;
  visit(&l.l.info, data);
  return true;
}

run_outcome run_program(const std::string& exe, bool le, const std::string& cpu) {
  run_outcome o;
  const std::string qemu = le ? "qemu-ppc64le" : "qemu-ppc64";
  if (!vktest::have_program(qemu)) return o;
  std::vector<std::string> argv{"timeout", "20", qemu};
  if (!cpu.empty()) argv.insert(argv.end(), {"-cpu", cpu});
  argv.push_back(exe);
  auto r = vktest::run(argv);
  o.ran = true;
  o.status = r.status;
  o.output = r.out;
  return o;
}

}  // namespace ppc64test
