/*
 * Runs one link inside the test process by calling the library's steps directly. The constructor
 * opens the output and creates the link table, add feeds objects and archives into it, lay_out
 * assigns input sections to output sections, and link writes and closes the result. The order
 * matters: the first object sets the output's architecture, and link relies on the placement made
 * by lay_out. The callbacks find the running link through g_current and collect their reports in
 * messages. The destructor closes the inputs, and also the output if link did not get that far.
 */
#include "common/lib_link.h"

#include <algorithm>
#include <cstring>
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

namespace vktest {
namespace {

// Set by the constructor and cleared by the destructor, so only one lib_linker should be alive at
// a time.
lib_linker* g_current = nullptr;

void record(const char* format, ...) {
  // Keeps the format string itself; the arguments are not expanded, so tests compare against the
  // unformatted text.
  if (g_current != nullptr) g_current->messages.push_back(format);
}
void on_undefined(kam_link_info*, const char* name, kam*, asection*, kam_vma, bool) {
  if (g_current != nullptr) g_current->messages.push_back(std::string("undefined:") + name);
}
void on_overflow(kam_link_info*, kam_link_hash_entry*, const char* name, const char* reloc,
                 kam_vma, kam*, asection*, kam_vma) {
  if (g_current != nullptr)
    g_current->messages.push_back(std::string("overflow:") + reloc + ":" + name);
}
// An archive member the link takes joins the inputs.
bool take_member(kam_link_info* info, kam* member, const char*, kam**) {
  for (asection* s = member->sections; s != nullptr; s = s->next)
    member->target->dedupe_linked_section(member, s, info);
  // The member goes into members, not inputs, because its archive closes it.
  g_current->append_member(member);
  return true;
}

}  // namespace

lib_linker* lib_linker::current() { return g_current; }

lib_linker::lib_linker(const std::string& path, const lib_link_options& o) {
  g_current = this;
  callbacks.print_error = record;
  callbacks.on_undefined = on_undefined;
  callbacks.on_reloc_overflow = on_overflow;
  callbacks.on_archive_member = take_member;
  out = kam_open_for_writing(path.c_str(), o.target);
  // This and the next early return leave info.hash null, which ready() reports.
  if (out == nullptr) return;
  // Switched before the format is assigned, so that step and the link table creation work on the
  // twin.
  if (o.opposite_endian) out->target = out->target->opposite_endian_twin;
  if (!kam_assign_format(out, kam_kind_object)) return;
  abi_flags_ = o.abi_flags;
  info.output_kind = o.kind;
  info.strip = o.strip;
  info.discard = o.discard;
  info.unique_symbol = o.unique_symbol;
  info.execstack = o.execstack;
  info.strip_discarded = o.strip_discarded;
  info.resolve_section_groups = o.resolve_section_groups;
  // Points at this object's own table, so a test can replace single callbacks after construction.
  info.callbacks = &callbacks;
  info.output = out;
  info.max_page_size = 0x10000;
  info.common_page_size = 0x1000;
  if (o.kind != kam_output_relocatable)
    out->file_flags |= KAM_FILE_EXEC | KAM_FILE_D_PAGED;
  else
    out->file_flags |= KAM_FILE_HAS_RELOC;
  info.hash = o.generic_elf_table ? _kam_elf_new_link_hash_table(out)
                                  : out->target->new_link_table(out);
  _kam_duplicate_table_init();
}

lib_linker::~lib_linker() {
  // The table is released while its output is still open. A completed link has already cleared
  // both pointers, so neither is released twice.
  if (info.hash != nullptr && out != nullptr) info.hash->release(out);
  if (out != nullptr) kam_close_after_done(out);
  for (kam* f : inputs) kam_close_after_done(f);
  for (kam* f : archives_) kam_close_after_done(f);
  for (kam* f : others_) kam_close_after_done(f);
  _kam_duplicate_table_free();
  g_current = nullptr;
}

// tail_ holds the address of the slot for the next handle: info.inputs at first, then the
// link_data of the handle added last. Objects and archive members share this one chain in the
// order they arrive.
void lib_linker::chain(kam* f) {
  *tail_ = f;
  tail_ = reinterpret_cast<kam**>(&f->link_data);
}

void lib_linker::append_input(kam* f) {
  // The handle may have come through keep_open; left in others_ as well, it would be closed twice.
  std::erase(others_, f);
  chain(f);
  inputs.push_back(f);
}

void lib_linker::append_member(kam* f) {
  chain(f);
  members.push_back(f);
}

bool lib_linker::add(const std::string& path) {
  if (path.size() > 2 && path.compare(path.size() - 2, 2, ".a") == 0) {
    kam* a = kam_open_for_reading(path.c_str(), nullptr);
    if (a == nullptr || !kam_recognize_format(a, kam_kind_archive)) {
      if (a != nullptr) kam_close_after_done(a);
      return false;
    }
    // Recorded before its symbols are read, so the destructor closes the archive even if that
    // fails. Members the link takes arrive through take_member during the call below.
    archives_.push_back(a);
    return a->target->add_link_symbols(a, &info);
  }
  kam* f = kam_open_for_reading(path.c_str(), nullptr);
  if (f == nullptr || !kam_recognize_format(f, kam_kind_object)) {
    if (f != nullptr) kam_close_after_done(f);
    return false;
  }
  // Only objects count here: archive members go to members, so an archive added first does not set
  // the architecture.
  if (inputs.empty()) {
    kam_set_cpu_desc(out, f->cpu);  // the front end's output architecture
    if (abi_flags_ != 0 && elf_object_of(out) != nullptr)
      elf_object_of(out)->ehdr.e_flags |= abi_flags_;
  }
  // Once in inputs the handle belongs to the linker, so the failure return below need not close
  // it.
  append_input(f);
  for (asection* s = f->sections; s != nullptr; s = s->next)
    f->target->dedupe_linked_section(f, s, &info);
  if (!f->target->add_link_symbols(f, &info)) return false;
  if (f->target->combine_private_file_data != nullptr)
    f->target->combine_private_file_data(f, &info);
  return true;
}

// Works in passes: choose the input sections, group them by name, create the output sections,
// merge if asked, then give out addresses and offsets. Returns false as soon as a library call
// fails.
bool lib_linker::lay_out(const lib_layout& how) {
  const bool reloc = info.output_kind == kam_output_relocatable;
  const bool groups = info.resolve_section_groups != 0;
  // Sort key for code_first. Code is tested first, so a read-only code section ranks 0 and not 1,
  // and .toc ranks just behind the other writable data.
  auto rank = [](const asection* s) {
    if (s->flags & KAM_SEC_CODE) return 0;
    if (!(s->flags & KAM_SEC_ALLOC)) return 4;
    if (s->flags & KAM_SEC_READONLY) return 1;
    return strcmp(s->name, ".toc") == 0 ? 3 : 2;
  };
  std::vector<asection*> all;
  for (const std::vector<kam*>* files : {&inputs, &members})
    for (kam* f : *files)
      for (asection* s = f->sections; s != nullptr; s = s->next) {
        if (s->flags & KAM_SEC_EXCLUDE) {
          if (how.discard_excluded) s->output_section = kam_abs_section();
          continue;
        }
        if ((s->flags & KAM_SEC_GROUP) && groups) continue;
        if (how.skip_gnu_stack_note && strcmp(s->name, ".note.GNU-stack") == 0) continue;
        // A section that is neither allocated nor has contents would add nothing to the output.
        if (!(s->flags & (KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS))) continue;
        if (std::find(how.drop.begin(), how.drop.end(), s->name) != how.drop.end()) {
          s->output_section = kam_abs_section();
          continue;
        }
        all.push_back(s);
      }
  if (how.code_first)
    std::stable_sort(all.begin(), all.end(),
                     [&](const asection* a, const asection* b) { return rank(a) < rank(b); });
  // The map sorts its keys, so ORDER separately remembers the order of first appearance.
  std::vector<std::string> order;
  std::map<std::string, std::vector<asection*>> by_name;
  for (asection* s : all) {
    // A kept group is an output section of its own.
    const std::string key = (s->flags & KAM_SEC_GROUP)
                                ? std::string(s->name) + "#" + std::to_string(s->id)
                                : std::string(s->name);
    if (!by_name.count(key)) order.push_back(key);
    by_name[key].push_back(s);
  }
  std::vector<asection*> outs;
  for (const std::string& name : order) {
    std::vector<asection*>& ins = by_name[name];
    // The first input of a name decides the flags for the whole output section; later inputs do
    // not change them.
    flagword flags = ins[0]->flags & ~KAM_SEC_RELOC;
    if (groups) flags &= ~KAM_SEC_GROUP;
    asection* o = kam_create_section_with_flags(out, ins[0]->name, flags);
    // The ELF data of the output section comes from its first input.
    if (o == nullptr ||
        !out->target->prepare_private_section_data(ins[0]->owner, ins[0], out, o, &info))
      return false;
    for (asection* s : ins) s->output_section = o;
    outs.push_back(o);
  }
  if (how.merge) {
    if (!out->target->merge_mergeable_sections(out, &info)) return false;
    // An emptied member keeps its output section but takes no space.
    for (const std::string& name : order)
      std::erase_if(by_name[name], [](asection* s) { return (s->flags & KAM_SEC_EXCLUDE) != 0; });
  }
  kam_vma addr = how.base;
  // ORDER and OUTS stay parallel: merging may empty a group, but its name is not removed, so index
  // k still pairs each name with its section.
  for (size_t k = 0; k < order.size(); k++) {
    std::vector<asection*>& ins = by_name[order[k]];
    asection* o = outs[k];
    const flagword flags = o->flags;
    uint32_t align = 0;
    // The strictest input decides the alignment. A group emptied by merging gets power 0, which is
    // byte alignment.
    for (asection* s : ins) align = std::max(align, s->alignment_power);
    o->alignment_power = align;
    const bool alloc = (flags & KAM_SEC_ALLOC) != 0;
    // Adding a full 64 KiB, the max_page_size set above, keeps the offset within the page:
    // 0x10001234 becomes 0x10011234. The section then shares no such page with the one before it.
    if (alloc && !reloc && how.page_per_writable && !(flags & (KAM_SEC_READONLY | KAM_SEC_CODE)) &&
        !(how.code_first && strcmp(o->name, ".toc") == 0))
      addr += 0x10000;
    if (alloc && !reloc) {
      // Rounds up to the alignment: with power 4, 0x10001234 becomes 0x10001240. In a relocatable
      // link no addresses are assigned.
      addr = (addr + (kam_vma{1} << align) - 1) & ~((kam_vma{1} << align) - 1);
      o->vma = addr;
      kam_set_section_lma(o, addr);
    }
    kam_vma off = 0;
    for (asection* s : ins) {
      const kam_vma a = kam_vma{1} << s->alignment_power;
      // Pads between inputs: a 5-byte section followed by an 8-byte one of alignment power 3 get
      // offsets 0 and 8, and the output size is 16.
      off = (off + a - 1) & ~(a - 1);
      s->output_section = o;
      s->output_offset = off;
      // The link order tells the final link which input section to place at this offset.
      kam_link_order* l = kam_link_order_append(out, o);
      l->kind = link_piece_section;
      l->offset = off;
      l->size = s->size;
      l->u.input_section = s;
      off += s->size;
    }
    if (!kam_assign_section_size(o, off)) return false;
    if (alloc && !reloc) addr += off;
    // Only the first thread-local section is recorded, and nothing happens if the link has no ELF
    // table.
    elf_link_table* t = how.tls_segment ? elf_link_table_of(&info) : nullptr;
    if ((flags & KAM_SEC_THREAD_LOCAL) && t != nullptr && t->tls_section == nullptr)
      t->tls_section = o;
  }
  return true;
}

bool lib_linker::plan_dynamic() {
  // Set even if planning fails, so link does not run the plan a second time.
  planned_ = true;
  asection* interp = nullptr;
  return kam_elf_plan_dynamic_sections(out, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &info, &interp) &&
         kam_elf_size_dynsym_hash_dynstr(out, &info);
}

bool lib_linker::link(const char* entry) {
  if (entry != nullptr) {
    kam_link_hash_entry* h = kam_link_symbol_find(info.hash, entry, false, false, true);
    // Needs lay_out to have run. A symbol of value 0x10 in an input placed 0x40 into a section at
    // 0x10000000 gives 0x10000050. An undefined entry is not an error; the start address just
    // stays as it was.
    if (h != nullptr && h->type == link_sym_defined)
      out->start_address =
          h->def_value + h->def_section->output_section->vma + h->def_section->output_offset;
  }
  if (!planned_ && !plan_dynamic()) return false;
  bool need_layout = false;
  if (info.output_kind != kam_output_relocatable &&
      !_kam_elf_build_segment_map(out, &info, &need_layout))
    return false;
  if (!out->target->complete_link(out, &info)) return false;
  // Pointers are cleared as their objects go, and out is cleared even if closing fails, so the
  // destructor leaves both alone. After an earlier failure it still releases them.
  info.hash->release(out);
  info.hash = nullptr;
  const bool ok = kam_finish_and_close(out);
  out = nullptr;
  return ok;
}

}  // namespace vktest
