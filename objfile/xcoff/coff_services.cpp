// COFF services of a generic COFF link: the local-label test, the size of
// the headers, giving a symbol a storage class, and the once-only section
// check (the XCOFF vectors' rule for sections met again).  They work on
// any file of the COFF or XCOFF flavour.

#include <cstring>

#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/xcoff/xcoff.h"

// The && chain stops at the first failing test, so a null name is never dereferenced and an empty
// one is not read past its NUL. ".L5" passes; ".text" and "L5" do not.
bool coff_local_label_test(kam*, const char* name) {
  return name != nullptr && name[0] == '.' && name[1] == 'L';
}

int coff_headers_size(kam* abfd, kam_link_info* info) {
  if (abfd->target->format_private_data == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return -1;
  }
  const coff_format_ops* ops = coff_ops_of(abfd);
  int64_t size = ops->filehdr_size;
  // A null info counts as a final link, so the optional header is included; a relocatable link
  // leaves it out. With sizes 20, 72 and 40 and three sections, the result is 20 + 72 + 120 = 212,
  // or 140 when relocatable.
  if (info == nullptr || !kam_link_relocatable(info)) size += ops->aouthdr_size;
  size += int64_t{ops->scnhdr_size} * abfd->section_count;
  return static_cast<int>(size);
}

bool coff_assign_storage_class(kam* abfd, asymbol* sym, unsigned storage_class) {
  coff_symbol* cs = coff_symbol_of(sym);
  if (cs == nullptr || abfd == nullptr || !coff_flavoured(abfd) || xcoff_data(abfd) == nullptr) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return false;
  }
  // An entry is built just for a symbol that has none. An existing entry keeps its section number
  // and value, and only its class changes below.
  if (cs->native == nullptr) {
    auto* native =
        static_cast<combined_entry_type*>(kam_obj_alloc_zeroed(abfd, sizeof(combined_entry_type)));
    if (native == nullptr) return false;
    native->flags = COFF_ENTRY_SYMBOL;
    asection* sec = sym->section;
    // Section number 0 covers both undefined and common symbols, and the value tells them apart.
    // classify_symbol reads the pair back by the same rule, so a common symbol must keep its
    // nonzero value here.
    if (kam_is_und_section(sec) || kam_is_com_section(sec)) {
      native->u.syment.scnum = 0;
      native->u.syment.value = sym->value;
    } else if (sec != nullptr && sec->output_section != nullptr) {
      native->u.syment.scnum = sec->output_section->target_index;
      // The entry holds a final address: value 0x10 in a section placed at offset 0x200 of an
      // output section at 0x1000 gives 0x1210.
      native->u.syment.value = sym->value + sec->output_offset + sec->output_section->vma;
    } else {
      native->u.syment.value = sym->value;
    }
    native->u.syment.flags = static_cast<uint16_t>(sym->flags);
    cs->native = native;
  }
  cs->native->u.syment.sclass = static_cast<uint8_t>(storage_class);
  return true;
}

bool coff_section_seen_before(kam* abfd, asection* sec, kam_link_info* info) {
  if (sec->output_section == kam_abs_section()) return false;
  if ((sec->flags & KAM_SEC_LINK_ONCE) == 0 || (sec->flags & KAM_SEC_GROUP) != 0) return false;
  // A COMDAT section is known by its COMDAT symbol; ".gnu.linkonce.t.name"
  // and ".gnu.linkonce.d.name" are one key.
  coff_comdat_record comdat;
  const bool is_comdat = coff_comdat_info(abfd, sec, &comdat) && comdat.name != nullptr;
  const char* key = sec->name;
  static constexpr char kLinkOnce[] = ".gnu.linkonce.";
  if (is_comdat) {
    key = comdat.name;
  } else if (strncmp(key, kLinkOnce, sizeof kLinkOnce - 1) == 0) {
    // ".gnu.linkonce.t.f" gives the key "f"; a name with no further dot, such as
    // ".gnu.linkonce.f", stays whole.
    const char* dot = strchr(key + sizeof kLinkOnce - 1, '.');
    if (dot != nullptr) key = dot + 1;
  }
  kam_duplicate_section_entry* entry = _kam_duplicate_table_lookup(key);
  if (entry != nullptr) {
    for (kam_duplicate_section_node* l = entry->kept; l != nullptr; l = l->next) {
      asection* kept = l->section;
      const bool plugin =
          kept->owner != nullptr && (kept->owner->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0;
      coff_comdat_record other;
      const bool kept_comdat = coff_comdat_info(kept->owner, kept, &other) && other.name != nullptr;
      // Sharing a key is not enough, since ".gnu.linkonce.t.f" and ".gnu.linkonce.d.f" are
      // different sections under "f". The full names and the COMDAT state must agree too, except
      // that a section from a plugin dummy file matches on the key alone.
      if (plugin || (strcmp(kept->name, sec->name) == 0 && kept_comdat == is_comdat))
        return _kam_settle_duplicate_section(sec, l, info);
    }
  }
  if (entry == nullptr || !_kam_duplicate_table_record(entry, sec)) {
    if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%F%P: already_linked_table: %E\n");
  }
  return false;
}
