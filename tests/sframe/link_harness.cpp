// The link of the merging tests.

#include "sframe/link_harness.h"

#include <algorithm>
#include <map>

#include "objfile/arch.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace sframetest {
namespace {
void ignore_error(const char*, ...) {}
}  // namespace

// One executable link at 0x10010000: one output section per input-section
// name, in order of first appearance; sections named in DROP are discarded.
bool link_exec(const std::vector<std::string>& inputs, const std::string& path, bool le,
               const std::vector<std::string>& drop) {
  kam_link_info info{};
  kam_link_callback_table callbacks{};
  callbacks.print_error = ignore_error;
  kam* out = kam_open_for_writing(path.c_str(), "elf64-powerpc-freebsd");
  if (out == nullptr) return false;
  if (le) out->target = out->target->opposite_endian_twin;
  if (!kam_assign_format(out, kam_kind_object)) return false;
  info.output_kind = kam_output_exec;
  info.discard = kam_discard_sec_merge;
  info.resolve_section_groups = 1;
  info.callbacks = &callbacks;
  info.output = out;
  info.max_page_size = 0x10000;
  info.common_page_size = 0x1000;
  out->file_flags |= KAM_FILE_EXEC | KAM_FILE_D_PAGED;
  info.hash = _kam_elf_new_link_hash_table(out);
  _kam_duplicate_table_init();
  std::vector<kam*> files;
  bool ok = info.hash != nullptr;
  for (const std::string& in : inputs) {
    if (!ok) break;
    kam* f = kam_open_for_reading(in.c_str(), nullptr);
    if (f == nullptr || !kam_recognize_format(f, kam_kind_object)) {
      if (f != nullptr) kam_close_after_done(f);
      ok = false;
      break;
    }
    if (files.empty()) {
      kam_set_cpu_desc(out, f->cpu);
      if (elf_object_of(out) != nullptr) elf_object_of(out)->ehdr.e_flags |= 2;
      info.inputs = f;
    } else {
      files.back()->link_data = f;
    }
    files.push_back(f);
    for (asection* s = f->sections; s != nullptr; s = s->next)
      f->target->dedupe_linked_section(f, s, &info);
    ok = f->target->add_link_symbols(f, &info);
  }
  if (ok) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<asection*>> by_name;
    for (kam* f : files)
      for (asection* s = f->sections; s != nullptr; s = s->next) {
        if ((s->flags & (KAM_SEC_EXCLUDE | KAM_SEC_GROUP)) ||
            !(s->flags & (KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS)))
          continue;
        if (std::find(drop.begin(), drop.end(), s->name) != drop.end()) {
          s->output_section = kam_abs_section();
          continue;
        }
        if (!by_name.count(s->name)) order.push_back(s->name);
        by_name[s->name].push_back(s);
      }
    kam_vma addr = 0x10010000;
    for (const std::string& name : order) {
      std::vector<asection*>& ins = by_name[name];
      asection* o = kam_create_section_with_flags(out, ins[0]->name, ins[0]->flags & ~KAM_SEC_RELOC);
      ok = ok && o != nullptr &&
           out->target->prepare_private_section_data(ins[0]->owner, ins[0], out, o, &info);
      if (!ok) break;
      uint32_t align = 0;
      for (asection* s : ins) align = std::max(align, s->alignment_power);
      o->alignment_power = align;
      const bool alloc = (o->flags & KAM_SEC_ALLOC) != 0;
      if (alloc) {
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
      ok = kam_assign_section_size(o, off);
      if (alloc) addr += off;
    }
  }
  if (ok) {
    asection* interp = nullptr;
    bool need_layout = false;
    ok = kam_elf_plan_dynamic_sections(out, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &info, &interp) &&
         kam_elf_size_dynsym_hash_dynstr(out, &info) &&
         _kam_elf_build_segment_map(out, &info, &need_layout) &&
         out->target->complete_link(out, &info);
  }
  if (info.hash != nullptr) info.hash->release(out);
  if (ok) {
    ok = kam_finish_and_close(out);
  } else {
    kam_close_after_done(out);
  }
  for (kam* f : files) kam_close_after_done(f);
  _kam_duplicate_table_free();
  return ok;
}

}  // namespace sframetest
