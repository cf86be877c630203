#include "ppc64/ppc64_link_harness.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkorder.h"
#include "objfile/ppc64/ppc64_linkage.h"
#include "objfile/ppc64/ppc64_relocate.h"
#include "objfile/section.h"

namespace ppc64test {
namespace {

std::vector<std::string>* g_messages = nullptr;
void record(const char* format, ...) {
  if (g_messages != nullptr) g_messages->push_back(format);
}
void on_undefined(kam_link_info*, const char* name, kam*, asection*, kam_vma, bool) {
  if (g_messages != nullptr) g_messages->push_back(std::string("undefined:") + name);
}
void on_overflow(kam_link_info*, kam_link_hash_entry*, const char* name, const char* reloc,
                 kam_vma, kam*, asection*, kam_vma) {
  if (g_messages != nullptr) g_messages->push_back(std::string("overflow:") + reloc + ":" + name);
}

struct linker {
  kam_link_info info{};
  kam_link_callback_table callbacks{};
  kam* out = nullptr;
  std::vector<kam*> inputs;

  bool relocatable = false;
  unsigned abi = 2;
  kam* stub = nullptr;
  ppc64_link_options params = ppc64_link_options_defaults(1);

  linker(const std::string& path, bool le, std::vector<std::string>* messages, bool reloc,
         unsigned abi_version)
      : relocatable(reloc), abi(abi_version) {
    g_messages = messages;
    callbacks.print_error = record;
    callbacks.on_undefined = on_undefined;
    callbacks.on_reloc_overflow = on_overflow;
    out = kam_open_for_writing(path.c_str(), "elf64-powerpc-freebsd");
    if (out == nullptr) return;
    if (le) out->target = out->target->opposite_endian_twin;
    if (!kam_assign_format(out, kam_kind_object)) return;
    info.output_kind = reloc ? kam_output_relocatable : kam_output_exec;
    info.strip = kam_strip_none;
    info.discard = kam_discard_sec_merge;
    info.resolve_section_groups = 1;
    info.callbacks = &callbacks;
    info.output = out;
    info.max_page_size = 0x10000;
    info.common_page_size = 0x1000;
    out->file_flags |= reloc ? KAM_FILE_HAS_RELOC : KAM_FILE_EXEC | KAM_FILE_D_PAGED;
    info.hash = out->target->new_link_table(out);
    _kam_duplicate_table_init();
    // The emulation's linker-stub object, which owns the linkage sections.
    if (info.hash != nullptr && !reloc) {
      stub = kam_new_named_handle("linker stubs", out);
      if (stub == nullptr || !kam_assign_format(stub, kam_kind_object)) return;
      stub->file_flags |= KAM_FILE_LINKER_CREATED;
      params.stub_object = stub;
      params.save_restore_funcs = 0;
      if (!ppc64_elf_setup_stub_object(&info, &params)) stub = nullptr;
    }
  }
  ~linker() {
    if (info.hash != nullptr && out != nullptr) info.hash->release(out);
    if (out != nullptr) kam_close_after_done(out);
    for (kam* f : inputs) kam_close_after_done(f);
    if (stub != nullptr && (inputs.empty() || inputs.back() != stub)) kam_close_after_done(stub);
    _kam_duplicate_table_free();
    g_messages = nullptr;
  }

  bool add(const std::string& path) {
    kam* f = kam_open_for_reading(path.c_str(), nullptr);
    if (f == nullptr || !kam_recognize_format(f, kam_kind_object)) {
      if (f != nullptr) kam_close_after_done(f);
      return false;
    }
    if (inputs.empty()) kam_set_cpu_desc(out, f->cpu);
    // The emulation's ABI choice.
    if (inputs.empty() && elf_object_of(out) != nullptr) elf_object_of(out)->ehdr.e_flags |= abi;
    if (!inputs.empty()) inputs.back()->link_data = f;
    else info.inputs = f;
    inputs.push_back(f);
    for (asection* s = f->sections; s != nullptr; s = s->next)
      f->target->dedupe_linked_section(f, s, &info);
    if (!f->target->add_link_symbols(f, &info)) return false;
    if (f->target->combine_private_file_data != nullptr)
      f->target->combine_private_file_data(f, &info);
    return true;
  }

  // One output section per input-section name; text first, then the
  // read-only data, then writable data (.toc last, next to .got's place).
  bool lay_out(kam_vma base) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<asection*>> by_name;
    auto rank = [](const asection* s) {
      if (s->flags & KAM_SEC_CODE) return 0;
      if (!(s->flags & KAM_SEC_ALLOC)) return 4;
      if (s->flags & KAM_SEC_READONLY) return 1;
      return strcmp(s->name, ".toc") == 0 ? 3 : 2;
    };
    std::vector<asection*> all;
    for (kam* f : inputs)
      for (asection* s = f->sections; s != nullptr; s = s->next) {
        if (s->flags & (KAM_SEC_EXCLUDE | KAM_SEC_GROUP)) continue;
        if (strcmp(s->name, ".note.GNU-stack") == 0) continue;
        if (!(s->flags & KAM_SEC_ALLOC) && !(s->flags & KAM_SEC_HAS_CONTENTS)) continue;
        all.push_back(s);
      }
    std::stable_sort(all.begin(), all.end(),
                     [&](const asection* a, const asection* b) { return rank(a) < rank(b); });
    for (asection* s : all) {
      if (!by_name.count(s->name)) order.push_back(s->name);
      by_name[s->name].push_back(s);
    }
    kam_vma addr = base;
    for (const std::string& name : order) {
      std::vector<asection*>& ins = by_name[name];
      const flagword flags = ins[0]->flags & ~(KAM_SEC_RELOC | KAM_SEC_GROUP);
      asection* o = kam_create_section_with_flags(out, ins[0]->name, flags);
      if (o == nullptr ||
          !out->target->prepare_private_section_data(ins[0]->owner, ins[0], out, o, &info))
        return false;
      uint32_t align = 0;
      for (asection* s : ins) align = std::max(align, s->alignment_power);
      o->alignment_power = align;
      const bool alloc = (flags & KAM_SEC_ALLOC) != 0;
      if (alloc && !relocatable && !(flags & (KAM_SEC_READONLY | KAM_SEC_CODE)) &&
          rank(ins[0]) == 2)
        addr += 0x10000;
      if (alloc && !relocatable) {
        addr = (addr + (kam_vma{1} << align) - 1) & ~((kam_vma{1} << align) - 1);
        o->vma = o->lma = addr;
      }
      kam_vma off = 0;
      for (asection* s : ins) {
        const kam_vma a = kam_vma{1} << s->alignment_power;
        off = (off + a - 1) & ~(a - 1);
        s->output_section = o;
        s->output_offset = off;
        kam_link_order* l = kam_link_order_append(out, o);
        l->kind = link_piece_section;
        l->offset = off;
        l->size = s->size;
        l->u.input_section = s;
        off += s->size;
      }
      if (!kam_assign_section_size(o, off)) return false;
      if (alloc && !relocatable) addr += off;
    }
    return true;
  }

  // The front end's steps before layout: the relocation scan of every
  // input (its GOT sections appear), then the dynamic-section plan.
  bool plan() {
    for (kam* f : inputs)
      if (!kam_link_scan_relocs(f, &info)) return false;
    if (stub != nullptr) {
      // The stub object's sections go out with the inputs'.
      inputs.back()->link_data = stub;
      inputs.push_back(stub);
    }
    asection* interp = nullptr;
    return kam_elf_plan_dynamic_sections(out, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &info, &interp) &&
           kam_elf_size_dynsym_hash_dynstr(out, &info);
  }

  bool link() {
    // The layout-done step of the emulation: the TOC base.
    if (!relocatable) ppc64_elf_compute_toc_base(&info, out);
    kam_link_hash_entry* h = kam_link_symbol_find(info.hash, "_start", false, false, true);
    if (!relocatable && h != nullptr && h->type == link_sym_defined)
      out->start_address =
          h->def_value + h->def_section->output_section->vma + h->def_section->output_offset;
    bool need_layout = false;
    if (!relocatable && !_kam_elf_build_segment_map(out, &info, &need_layout)) return false;
    if (!out->target->complete_link(out, &info)) return false;
    info.hash->release(out);
    info.hash = nullptr;
    const bool ok = kam_finish_and_close(out);
    out = nullptr;
    return ok;
  }
};

}  // namespace

std::string ppc64_triple(bool le) {
  return le ? "powerpc64le-unknown-freebsd15.1" : "powerpc64-unknown-freebsd15.1";
}

link_result link_static(const std::vector<std::string>& inputs, const std::string& out, bool le,
                        bool relocatable, unsigned abi) {
  link_result r;
  linker l(out, le, &r.messages, relocatable, abi);
  if (l.out == nullptr || l.info.hash == nullptr) return r;
  for (const std::string& in : inputs)
    if (!l.add(in)) return r;
  if (!l.plan()) return r;
  if (!l.lay_out(0x10010000)) return r;
  r.ok = l.link();
  return r;
}

bool inspect_layout(const std::vector<std::string>& inputs, const std::string& out, bool le,
                    void (*visit)(kam_link_info* info, void* data), void* data) {
  std::vector<std::string> messages;
  linker l(out, le, &messages, false, 2);
  if (l.out == nullptr || l.info.hash == nullptr) return false;
  for (const std::string& in : inputs)
    if (!l.add(in)) return false;
  if (!l.lay_out(0x10010000)) return false;
  visit(&l.info, data);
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
