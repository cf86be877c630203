// A link driven through the library the way the front end's write phase
// drives one: the output opened on a vector, inputs added to a link table,
// output sections and link orders laid out by the test, the dynamic-section
// plan and the segment map, then the vector's final-link slot.  Several
// test areas (the ELF final link, the PowerPC ports, the .sframe merging)
// link their programs with it.
#pragma once

#include <string>
#include <vector>

#include "objfile/kam.h"
#include "objfile/link_info.h"

namespace vktest {

struct lib_link_options {
  const char* target = "elf64-powerpc-freebsd";  // the output vector
  bool opposite_endian = false;                  // the vector's twin of the other byte order
  kam_link_output_kind kind = kam_output_exec;
  kam_link_strip strip = kam_strip_none;
  kam_link_discard discard = kam_discard_sec_merge;
  bool unique_symbol = false;
  bool execstack = false;
  bool strip_discarded = false;
  bool resolve_section_groups = true;
  // The generic ELF link table instead of the vector's own.
  bool generic_elf_table = false;
  // The emulation's ABI choice, or'ed into the output's e_flags when the
  // first input arrives (0: none).
  unsigned abi_flags = 0;
};

// How lay_out places the input sections: one output section per
// input-section name (a kept group is one of its own), in order of first
// appearance.
struct lib_layout {
  kam_vma base = 0;  // first allocated address (ignored in a relocatable link)
  // Text first, then read-only data, writable data, .toc, and what is not
  // allocated.
  bool code_first = false;
  // Writable data starts a page of its own (with code_first, .toc stays
  // beside the data before it).
  bool page_per_writable = true;
  // .note.GNU-stack makes no output section (it becomes PT_GNU_STACK).
  bool skip_gnu_stack_note = true;
  // Excluded input sections go to the absolute section, as the front end's
  // layout discards them.
  bool discard_excluded = true;
  // Mergeable sections are merged once they know their output sections.
  bool merge = false;
  // The TLS segment starts at the first thread-local output section.
  bool tls_segment = false;
  // Input sections by these names are discarded.
  std::vector<std::string> drop;
};

class lib_linker {
 public:
  lib_linker(const std::string& path, const lib_link_options& options);
  ~lib_linker();
  lib_linker(const lib_linker&) = delete;
  lib_linker& operator=(const lib_linker&) = delete;

  // The output and its link table exist.
  bool ready() const { return out != nullptr && info.hash != nullptr; }

  // Opens PATH and adds it: an archive (by its ".a" name) offers its
  // members, whose sections lay_out places once the link takes them; an
  // object joins the inputs, its sections admitted and its symbols added.
  bool add(const std::string& path);
  // Puts an already recognised handle at the end of the input chain (it is
  // closed with the link).
  void append_input(kam* f);
  // Puts an archive member the link takes on the input chain (it is
  // closed with its archive).
  void append_member(kam* f);
  // A handle closed with the link that is not (yet) an input.
  void keep_open(kam* f) { others_.push_back(f); }

  bool lay_out(const lib_layout& how);

  // The dynamic-section plan (here: none); link runs it when no one has.
  bool plan_dynamic();
  // Sets the start address from ENTRY (when not NULL and defined), maps the
  // sections to segments (not in a relocatable link), runs the final link
  // and writes the output.
  bool link(const char* entry);

  // Every print_error format, "undefined:NAME" and
  // "overflow:RELOC:NAME" unless the callbacks are replaced.
  std::vector<std::string> messages;
  kam_link_info info{};
  kam_link_callback_table callbacks{};
  kam* out = nullptr;
  std::vector<kam*> inputs;   // objects, in order
  std::vector<kam*> members;  // archive members the link took, closed with their archives

  // The link being run (callbacks find it here).
  static lib_linker* current();

 private:
  void chain(kam* f);

  unsigned abi_flags_ = 0;
  std::vector<kam*> archives_;
  std::vector<kam*> others_;
  kam** tail_ = &info.inputs;
  bool planned_ = false;
};

}  // namespace vktest
