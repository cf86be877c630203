// The end of the final link for dynamic outputs: the .dynamic values that
// are known only once everything is laid out and written, the backend's
// own finish, the DT_TEXTREL report, and the contents of the linker-made
// dynamic sections.

#include <cstring>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/elflink/elflink_dynamic.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/io.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"

namespace {

asection* output_named(kam* obfd, const char* name) { return kam_find_section(obfd, name); }

// The address of a linker-made section of the owner, or false after the
// report.
bool owner_section_address(kam* owner, kam* obfd, const char* name, uint64_t* value) {
  // A null owner counts as not found. So does a section whose output section is the absolute one,
  // since that is how a dropped section is marked. On success the value is the address of the
  // piece itself, not of its output section: a piece at offset 0x40 of a section at 0x1000 gives
  // 0x1040.
  asection* s = owner != nullptr ? kam_find_linker_made_section(owner, name) : nullptr;
  if (s == nullptr || s->output_section == nullptr || kam_is_abs_section(s->output_section)) {
    _kam_report_error("could not find section %s", name);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  elf_section_record* od = elf_section_of(s->output_section);
  if (od != nullptr && od->this_hdr.sh_type == SHT_NOTE) {
    _kam_report_error("warning: section '%s' is being made into a note", name);
    kam_set_error(KAM_E_UNREPRESENTABLE);
    return false;
  }
  (void)obfd;
  *value = s->output_section->vma + s->output_offset;
  return true;
}

}  // namespace

// Four steps whose order matters. The relocations are ordered first because .dynamic records how
// many relative ones there are; the tags are then patched in the in-memory contents; the backend
// finishes on top of those values; and only then are the contents written to the output. A failure
// at any step returns false at once, leaving the later steps undone.
bool elf_final_finish_dynamic(kam* obfd, kam_link_info* info) {
  elf_link_table* table = elf_link_table_of(info);
  const elf_backend_data* bed = elf_backend_of(obfd);
  const elf_class_info* ci = bed->class_info;
  const bool dynamic = table->dynamic_sections_made;
  kam* owner = table->dynamic_owner;

  // 1.
  uint64_t relative_count = 0;
  // Receives the section that was ordered; its type later chooses between DT_RELCOUNT and
  // DT_RELACOUNT. If it stays null, the RELA form is taken.
  asection* sorted = nullptr;
  if (dynamic && info->combreloc && owner != nullptr)
    relative_count = elf_final_order_dynamic_relocs(obfd, info, &sorted);
  // Doubles as a flag: nonzero means the three RELR tags still have to be placed in .dynamic, zero
  // means there are none or they are already in.
  uint64_t relr_entry_size = 0;
  asection* relr = table->relr_section;
  if (relr != nullptr && relr->output_section != nullptr && relr->size != 0) {
    elf_section_record* rd = elf_section_of(relr->output_section);
    relr_entry_size = rd != nullptr ? rd->this_hdr.sh_entsize : 0;
    // With no entry size set, one address is used: 8 bytes for a 64-bit class, 4 for a 32-bit one.
    // It is stored in the section header too, so that the header and DT_RELRENT agree.
    if (relr_entry_size == 0) {
      relr_entry_size = ci->address_bits / 8;
      if (rd != nullptr) rd->this_hdr.sh_entsize = relr_entry_size;
    }
  }

  // 2.
  if (dynamic) {
    asection* dyn = table->dynamic_section;
    if (dyn == nullptr) {
      _kam_assert_warning(__FILE__, __LINE__);
      return false;
    }
    const uint64_t esz = ci->dyn_size;
    // Without contents the count is zero and the loop is skipped, so pending RELR tags then fail
    // the check after it. The division ignores a partial entry at the end.
    const uint64_t count = dyn->contents != nullptr ? dyn->size / esz : 0;
    bool relr_written = relr_entry_size == 0;
    for (uint64_t i = 0; i < count; i++) {
      kam_byte* at = dyn->contents + i * esz;
      Elf_Internal_Dyn d;
      ci->dyn_in(obfd, at, &d);
      switch (d.d_tag) {
        // Spare DT_NULL entries at the end are the room for tags whose need is known only now. The
        // relative count takes the first spare and the RELR tags the next three, so placing both
        // needs five: one, three and the final terminator.
        case elfdt::NULL_:
          // The last entry stays DT_NULL: the loader stops there.
          if (relative_count != 0 && count - i >= 2) {
            d.d_tag = sorted != nullptr && elf_section_of(sorted)->this_hdr.sh_type == SHT_REL
                          ? elfdt::RELCOUNT
                          : elfdt::RELACOUNT;
            d.d_un = relative_count;
            // Cleared so that a later spare entry does not get the count a second time.
            relative_count = 0;
            break;
          }
          // Three entries are filled and one must remain. With 30 entries and i at 26, entries 26
          // to 28 are written and 29 stays DT_NULL; at 27 only three are left and nothing is
          // written.
          if (relr_entry_size != 0 && count - i >= 4) {
            Elf_Internal_Dyn r{elfdt::RELR, relr->output_section->vma + relr->output_offset};
            ci->dyn_out(obfd, &r, at);
            r = Elf_Internal_Dyn{elfdt::RELRSZ, relr->size};
            ci->dyn_out(obfd, &r, at + esz);
            r = Elf_Internal_Dyn{elfdt::RELRENT, relr_entry_size};
            ci->dyn_out(obfd, &r, at + 2 * esz);
            relr_entry_size = 0;
            relr_written = true;
            // The loop's own step adds the third, so the scan resumes after DT_RELRENT.
            i += 2;
          }
          // Skips the write at the end of the loop: d still holds DT_NULL and would overwrite the
          // DT_RELR just stored at this place.
          continue;
        case elfdt::INIT:
        case elfdt::FINI: {
          const char* name = d.d_tag == elfdt::INIT ? info->init_function : info->fini_function;
          kam_link_hash_entry* h =
              name != nullptr ? kam_link_symbol_find(info->hash, name, false, false, true) : nullptr;
          // A missing or undefined function is no error: the entry keeps the value it had.
          if (h == nullptr || (h->type != link_sym_defined && h->type != link_sym_weak_defined))
            continue;
          asection* s = h->def_section;
          d.d_un = s->output_section != nullptr
                       ? h->def_value + s->output_offset + s->output_section->vma
                       : 0;
          break;
        }
        case elfdt::PREINIT_ARRAYSZ:
        case elfdt::INIT_ARRAYSZ:
        case elfdt::FINI_ARRAYSZ:
        case elfdt::PREINIT_ARRAY:
        case elfdt::INIT_ARRAY:
        case elfdt::FINI_ARRAY: {
          const char* name = (d.d_tag == elfdt::PREINIT_ARRAYSZ || d.d_tag == elfdt::PREINIT_ARRAY)
                                 ? ".preinit_array"
                             : (d.d_tag == elfdt::INIT_ARRAYSZ || d.d_tag == elfdt::INIT_ARRAY)
                                 ? ".init_array"
                                 : ".fini_array";
          // These tags describe the whole output section, so it is looked up in the output and not
          // among the owner's linker-made sections.
          asection* o = output_named(obfd, name);
          if (o == nullptr) {
            _kam_report_error("could not find section %s", name);
            kam_set_error(KAM_E_BAD_VALUE);
            return false;
          }
          const bool size_tag = d.d_tag == elfdt::PREINIT_ARRAYSZ ||
                                d.d_tag == elfdt::INIT_ARRAYSZ || d.d_tag == elfdt::FINI_ARRAYSZ;
          if (size_tag) {
            // An empty array only draws a warning; the zero size is still stored.
            if (o->size == 0) _kam_report_error("warning: %s section has zero size", name);
            d.d_un = o->size;
          } else {
            d.d_un = o->vma;
          }
          break;
        }
        case elfdt::HASH:
        case elfdt::GNU_HASH:
        case elfdt::STRTAB:
        case elfdt::SYMTAB:
        case elfdt::VERDEF:
        case elfdt::VERNEED:
        case elfdt::VERSYM: {
          const char* name = d.d_tag == elfdt::HASH       ? ".hash"
                             : d.d_tag == elfdt::GNU_HASH ? ".gnu.hash"
                             : d.d_tag == elfdt::STRTAB   ? ".dynstr"
                             : d.d_tag == elfdt::SYMTAB   ? ".dynsym"
                             : d.d_tag == elfdt::VERDEF   ? ".gnu.version_d"
                             : d.d_tag == elfdt::VERNEED  ? ".gnu.version_r"
                                                          : ".gnu.version";
          if (!owner_section_address(owner, obfd, name, &d.d_un)) return false;
          break;
        }
        case elfdt::REL:
        case elfdt::RELSZ:
        case elfdt::RELA:
        case elfdt::RELASZ: {
          const uint32_t type = (d.d_tag == elfdt::REL || d.d_tag == elfdt::RELSZ) ? SHT_REL : SHT_RELA;
          uint64_t size = 0, low = 0;
          // Sums every allocated output section of the type and finds the lowest address. Sections
          // of 0x60 bytes at 0x500 and 0x30 bytes at 0x560 give size 0x90 and address 0x500. The
          // scan is repeated for each tag, so the address and size tags rest on the same set.
          for (asection* o = obfd->sections; o != nullptr; o = o->next) {
            elf_section_record* od = elf_section_of(o);
            if (od == nullptr || od->this_hdr.sh_type != type || !(od->this_hdr.sh_flags & SHF_ALLOC))
              continue;
            size += od->this_hdr.sh_size;
            // Zero in low means none found yet, so a section at address zero adds to the size but
            // cannot set the start.
            if (od->this_hdr.sh_addr != 0 && (low == 0 || od->this_hdr.sh_addr < low))
              low = od->this_hdr.sh_addr;
          }
          asection* rp = table->relplt_section;
          if (elf_backend_flag(bed, ELF_BE_DTREL_EXCLUDES_PLT) && rp != nullptr &&
              rp->output_section != nullptr) {
            // The PLT relocations were the only ones, so nothing is left to describe and both
            // values become zero.
            if (size == rp->size) {
              size = low = 0;
            } else {
              size -= rp->size;
              // When the PLT relocations come first, the start moves past them; when they come
              // last, only the size shrinks. In the example above, taking off the 0x30 bytes at
              // 0x560 leaves 0x60 bytes at 0x500.
              if (low == rp->output_section->vma + rp->output_offset) low += rp->size;
            }
          }
          d.d_un = (d.d_tag == elfdt::RELSZ || d.d_tag == elfdt::RELASZ) ? size : low;
          break;
        }
        // Other tags already hold their final value as far as this loop is concerned and are not
        // written back.
        default:
          continue;
      }
      // Changes only the contents in memory; the output gets them in the last step.
      ci->dyn_out(obfd, &d, at);
    }
    // Packed relative relocations without room for their tags would be
    // lost: the loader would not apply them.
    if (!relr_written) {
      _kam_report_error("%pB: no room in .dynamic for the DT_RELR entries", obfd);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
  }

  // 3.
  if (owner != nullptr) {
    // Runs after the generic values are in place and before the contents are written, so what it
    // changes in them still reaches the output.
    if (bed->complete_dynamic_sections != nullptr && !bed->complete_dynamic_sections(obfd, info))
      return false;
    asection* dyn = table->dynamic_section;
    // Zero turns the report off, 2 chooses the error wording, and other values give a warning
    // worded for the kind of output. The function itself carries on in each case.
    if (info->textrel_check != 0 && dyn != nullptr && dyn->size != 0 && dyn->contents != nullptr) {
      for (uint64_t off = 0; off + ci->dyn_size <= dyn->size; off += ci->dyn_size) {
        Elf_Internal_Dyn d;
        ci->dyn_in(obfd, dyn->contents + off, &d);
        if (d.d_tag != elfdt::TEXTREL) continue;
        if (info->callbacks != nullptr && info->callbacks->print_error != nullptr) {
          if (info->textrel_check == 2)
            info->callbacks->print_error("%P%X: read-only segment has dynamic relocations\n");
          else if (info->output_kind == kam_output_exec)
            info->callbacks->print_error("%P: warning: creating DT_TEXTREL in a PDE\n");
          else if (kam_link_dll(info))
            info->callbacks->print_error("%P: warning: creating DT_TEXTREL in a shared object\n");
          else
            info->callbacks->print_error("%P: warning: creating DT_TEXTREL in a PIE\n");
        }
        // One report is enough, however many such entries there are.
        break;
      }
    }
  }

  // 4.
  if (owner != nullptr) {
    for (asection* s = owner->sections; s != nullptr; s = s->next) {
      if (!(s->flags & KAM_SEC_LINKER_CREATED) || !(s->flags & KAM_SEC_HAS_CONTENTS) ||
          s->size == 0 || s->output_section == nullptr || kam_is_abs_section(s->output_section))
        continue;
      if (strcmp(s->name, ".eh_frame_hdr") == 0 || strcmp(s->name, ".stabstr") == 0) continue;
      // An edited .eh_frame was written by the backend through the frame
      // editor; its unedited contents must not replace that.
      if (s->section_state.info_kind == KAM_SEC_INFO_EH_FRAME) continue;
      // The string table's bytes come from the string pool, not from the section's contents. The
      // pool writes at the current position, so the output must first be positioned at the
      // section's place.
      if (strcmp(s->name, ".dynstr") == 0) {
        elf_section_record* od = elf_section_of(s->output_section);
        if (od == nullptr ||
            kam_set_position(obfd, static_cast<file_ptr>(od->this_hdr.sh_offset + s->output_offset),
                             SEEK_SET) != 0 ||
            !_kam_elf_strpool_write(obfd, table->dynstr))
          return false;
        continue;
      }
      // A section with a size but no buffer is passed over without an error.
      if (s->contents == nullptr) continue;
      if (!kam_put_section_data(obfd, s->output_section, s->contents,
                                static_cast<file_ptr>(s->output_offset), s->size))
        return false;
    }
  }
  return true;
}
