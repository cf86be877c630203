// The generic ELF targets: linking refuses inputs with relocations, and
// every relocation read gets the dummy howto.

#include "objfile/targets/elf_generic_targets.h"

#include "objfile/elflink/elflink.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/errors.h"
#include "objfile/section.h"

// Gives the generic ELF targets their symbol-adding and howto hooks. Adding symbols first walks
// the file's sections and returns false if one carries KAM_SEC_RELOC; otherwise the file goes on
// to elf_link_add_object_symbols. The howto hooks ignore the relocation's type and store a pointer
// to a shared static howto, so reading relocations succeeds even though linking them is refused.
constinit const reloc_howto_type kam_elf64_plain_howto =
    kam_howto(0, 0, 0, 0, 0, complain_ignore, false, false, false, 0, 0, "UNKNOWN");
constinit const reloc_howto_type kam_elf32_plain_howto =
    kam_howto(0, 0, 0, 0, 0, complain_ignore, false, false, false, 0, 0, "UNKNOWN");

namespace {

struct refuse_state {
  const char* message;
  bool failed;
};

// DATA must point to a refuse_state whose message takes the file, then the machine number as an
// int. The failed field is set and not cleared here, so one state can serve a whole walk, and each
// section with relocations is reported.
void refuse_relocs(kam* abfd, asection* sec, void* data) {
  auto* st = static_cast<refuse_state*>(data);
  if (!(sec->flags & KAM_SEC_RELOC)) return;
  _kam_report_error(st->message, abfd, static_cast<int>(elf_object_of(abfd)->ehdr.e_machine));
  kam_set_error(KAM_E_NOT_THIS_FORMAT);
  st->failed = true;
}

bool plain_add_symbols(kam* abfd, kam_link_info* info, const char* message) {
  refuse_state st{message, false};
  kam_map_over_sections(abfd, refuse_relocs, &st);
  if (st.failed) return false;
  return elf_link_add_object_symbols(abfd, info);
}

}  // namespace

// Writes *FAILED only on refusal, so the caller must start it at false and can then share it
// across sections.
void kam_elf64_plain_refuse_relocs(kam* abfd, asection* sec, void* failed) {
  refuse_state st{"%pB: Relocations in generic ELF (EM: %d)", false};
  refuse_relocs(abfd, sec, &st);
  if (st.failed) *static_cast<bool*>(failed) = true;
}
void kam_elf32_plain_refuse_relocs(kam* abfd, asection* sec, void* failed) {
  refuse_state st{"%pB: relocations in generic ELF (EM: %d)", false};
  refuse_relocs(abfd, sec, &st);
  if (st.failed) *static_cast<bool*>(failed) = true;
}

bool kam_elf64_plain_add_symbols(kam* abfd, kam_link_info* info) {
  return plain_add_symbols(abfd, info, "%pB: Relocations in generic ELF (EM: %d)");
}
bool kam_elf32_plain_add_symbols(kam* abfd, kam_link_info* info) {
  return plain_add_symbols(abfd, info, "%pB: relocations in generic ELF (EM: %d)");
}

bool kam_elf64_plain_rela_howto(kam*, arelent* reloc, Elf_Internal_Rela*) {
  reloc->howto = &kam_elf64_plain_howto;
  return true;
}
bool kam_elf64_plain_rel_howto(kam*, arelent* reloc, Elf_Internal_Rela*) {
  reloc->howto = &kam_elf64_plain_howto;
  return true;
}
bool kam_elf32_plain_rela_howto(kam*, arelent* reloc, Elf_Internal_Rela*) {
  reloc->howto = &kam_elf32_plain_howto;
  return true;
}
bool kam_elf32_plain_rel_howto(kam*, arelent* reloc, Elf_Internal_Rela*) {
  reloc->howto = &kam_elf32_plain_howto;
  return true;
}
