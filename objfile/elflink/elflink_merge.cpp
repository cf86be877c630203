// Merging an incoming ELF symbol with the entry of its name before the
// generic add-one-symbol state machine sees it (skips, overrides, shared
// definitions withdrawn for regular ones, TLS and type clashes, common-like
// symbols of shared libraries), and the aliases that make a versioned
// definition answer to its plain and single-'@' names.

#include <cstring>

#include "objfile/elf/elf_backend.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/hash.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"

namespace {

// A null file counts as neither shared nor plug-in here and in is_plugin, because the old owner
// handed in below stays null when the entry's section has none.
bool is_shared(const kam* f) { return f != nullptr && (f->file_flags & KAM_FILE_DYNAMIC) != 0; }
bool is_plugin(const kam* f) { return f != nullptr && (f->file_flags & KAM_FILE_PLUGIN_DUMMY) != 0; }
bool is_common_sec(const asection* s) {
  return s != nullptr && (kam_is_com_section(s) || (s->flags & KAM_SEC_COMMON) != 0);
}

bool is_function_type(const kam_link_info* info, unsigned type) {
  // An untyped symbol is never a function, whatever the backend would say. Without a backend test,
  // STT_FUNC and STT_GNU_IFUNC are one kind, so a change between them is no type clash.
  if (type == STT_NOTYPE) return false;
  const elf_backend_data* bed = elf_link_backend(info);
  if (bed != nullptr && bed->is_code_type != nullptr) return bed->is_code_type(type);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// The text after the last '@' of NAME, or NULL (also for an empty text).
const char* version_after_last_at(const char* name) {
  // "foo@@V1" and "foo@V1" both give "V1"; "foo" and "foo@" give NULL.
  const char* p = strrchr(name, '@');
  return p != nullptr && p[1] != '\0' ? p + 1 : nullptr;
}

bool on_undefined_list(const kam_link_symbol_table* table, const elf_link_hash_entry* h) {
  // The last entry of the list has a null next_undef just like an entry that is not on it, so the
  // tail has to be compared as well.
  return h->base.next_undef != nullptr || table->undefs_tail == &h->base;
}

// Withdraws H's definition: undefined (owned by ABFD) when it is on the
// undefined list, else fresh.
void withdraw(kam_link_symbol_table* table, elf_link_hash_entry* h, kam* abfd) {
  // An entry still linked into the undefined list must not become fresh while the list holds it,
  // so it only falls back to undefined.
  if (on_undefined_list(table, h)) {
    h->base.type = link_sym_undefined;
    h->base.undef_owner = abfd;
  } else {
    h->base.type = link_sym_fresh;
    h->base.undef_owner = nullptr;
  }
}

// Makes ALIAS stand for TARGET.
void make_alias(elf_link_hash_entry* alias, elf_link_hash_entry* target) {
  // Only the link is set here. What ALIAS has gathered (references, flags) stays on it until the
  // caller runs elf_link_transfer, and a TARGET that is itself an alias of ALIAS must be given
  // another type first, or the two would point at each other.
  alias->base.type = link_sym_alias;
  alias->base.link = &target->base;
  alias->base.warning = nullptr;
}

}  // namespace

// Returns false only on failure. Otherwise the caller acts on the outputs: *entry is the entry of
// NAME itself, not the one it leads to; *skip means the symbol is not to be added; *psec and
// *pvalue may be rewritten for the generic add. *type_change_ok and *size_change_ok are only ever
// raised, and *matched is read as well as written, so the caller must set all three beforehand.
bool elf_link_resolve_symbol_clash(kam* abfd, kam_link_info* info, const char* name,
                                   Elf_Internal_Sym* sym, asection** psec, kam_vma* pvalue,
                                   elf_link_hash_entry** entry, kam** old_file, bool* old_weak,
                                   unsigned* old_alignment, bool* skip, kam** override,
                                   bool* type_change_ok, bool* size_change_ok, bool* matched,
                                   const kam_hashed_name* known) {
  *skip = false;
  *override = nullptr;
  elf_link_table* table = elf_link_table_of(info);
  kam_link_symbol_table* generic = info->hash;
  asection* sec = *psec;
  const unsigned bind = elf_st_bind(sym->st_info);
  const unsigned stype = elf_st_type(sym->st_info);
  const bool newdyn = is_shared(abfd);

  // The entry.
  kam_link_hash_entry* found =
      kam_is_und_section(sec)
          ? kam_link_symbol_find_wrapped_known(abfd, info, name, known, true, false, false)
          : kam_link_symbol_find_known(generic, name, known, true, false, false);
  // Only a reference went through the wrapped lookup above; a definition is filed under its own
  // name.
  if (found == nullptr) return false;
  elf_link_hash_entry* hi = elf_entry_of(found);
  *entry = hi;

  // Version kind.
  const char* new_version = nullptr;
  // version_none records that the name holds no '@', so later meetings with the entry skip the
  // search.
  if (hi->version_kind != version_none) {
    const char* p = strrchr(name, '@');
    if (p != nullptr) {
      // The last '@' of "foo@@V1" follows another one, which makes it the default version; that of
      // "foo@V1" does not, so it is hidden. Testing p == name first keeps p[-1] inside the string.
      if (hi->version_kind == version_unset)
        hi->version_kind = (p == name || p[-1] == '@') ? version_default : version_hidden;
      new_version = p[1] != '\0' ? p + 1 : nullptr;
    } else {
      hi->version_kind = version_none;
    }
  }

  // The real entry; do the versions match?
  elf_link_hash_entry* h = elf_follow_links(hi);
  // Kept because *matched is overwritten just below, while the test for duplicate definitions
  // needs to know what the caller passed in.
  const bool matched_on_entry = *matched;
  if (!*matched) {
    if (h == hi || h->base.type == link_sym_fresh) {
      *matched = true;
    } else if (h->version_kind != version_hidden && hi->version_kind != version_hidden) {
      *matched = true;
    } else {
      // One side is hidden, so the version texts decide: "foo@V1" against "foo@V2" does not match,
      // and neither does a version against a name without one.
      const char* old_version =
          (h->version_kind == version_default || h->version_kind == version_hidden)
              ? version_after_last_at(h->base.root.string)
              : nullptr;
      *matched = (old_version == nullptr && new_version == nullptr) ||
                 (old_version != nullptr && new_version != nullptr &&
                  strcmp(old_version, new_version) == 0);
    }
  }

  // What the entry holds now.
  kam* oldbfd = nullptr;
  asection* oldsec = nullptr;
  // For an undefined or weak undefined entry oldsec stays null and the owner comes from the
  // reference; for the others the owner is that of the section and may be null.
  switch (h->base.type) {
    case link_sym_undefined:
    case link_sym_weak_undefined:
      oldbfd = h->base.undef_owner;
      break;
    case link_sym_defined:
    case link_sym_weak_defined:
      oldsec = h->base.def_section;
      oldbfd = oldsec != nullptr ? oldsec->owner : nullptr;
      break;
    case link_sym_common:
      oldsec = h->base.common != nullptr ? h->base.common->section : nullptr;
      oldbfd = oldsec != nullptr ? oldsec->owner : nullptr;
      if (old_alignment != nullptr && h->base.common != nullptr)
        *old_alignment = h->base.common->alignment_power;
      break;
    default:
      break;
  }
  // The first owner found is kept: elf_link_make_unversioned_alias passes the same old_file for
  // both of its names.
  if (old_file != nullptr && *old_file == nullptr) *old_file = oldbfd;
  // The caller gets the weakness as it stands in the table; the local copy may be cleared further
  // down, where weakness does not count.
  bool oldweak = h->base.type == link_sym_weak_defined || h->base.type == link_sym_weak_undefined;
  if (old_weak != nullptr) *old_weak = oldweak;

  // Symbols that must be dynamic.
  if (!h->listed_dynamic && !kam_link_relocatable(info) && info->dynamic_data &&
      (h->sym_type == STT_OBJECT || h->sym_type == STT_COMMON || stype == STT_OBJECT ||
       stype == STT_COMMON)) {
    h->listed_dynamic = 1;
    h->base.dynamic_ref = 1;
  }

  // What a shared library says of the name.
  if (newdyn) {
    // Only a strong reference is recorded, and on both entries, since NAME may be an alias and
    // either one may be asked later.
    if (kam_is_und_section(sec)) {
      if (bind != STB_WEAK) {
        h->strong_ref_shared = 1;
        hi->strong_ref_shared = 1;
      }
    } else {
      // The real entry is marked only when the versions match: a library defining "foo@V2" says
      // nothing about "foo@V1".
      hi->shared_def_seen = 1;
      if (*matched) h->shared_def_seen = 1;
    }
  }

  // Nothing to merge with.
  if (h->base.type == link_sym_fresh) {
    // With no earlier symbol there is nothing to override or skip, so the caller adds the symbol
    // unchanged. The marks above had to be made before this return.
    h->from_non_elf = 0;
    return true;
  }

  // A file meeting its own symbol again.
  const bool newweak = bind == STB_WEAK;
  // A shared library is let through to the rules below when a regular object also defines the
  // name, since the library's symbol must then still give way.
  if (oldbfd == abfd && (newweak || oldweak) && (!newdyn || !h->def_in_regular)) return true;

  const bool olddyn = is_shared(oldbfd);
  // Common symbols count as neither newdef nor olddef; they have cases of their own below. A weak
  // definition does count as olddef.
  bool newdef = !kam_is_und_section(sec) && !is_common_sec(sec);
  const bool olddef = h->base.type != link_sym_undefined &&
                      h->base.type != link_sym_weak_undefined && h->base.type != link_sym_common;

  // IR symbols against real ones.
  if ((table == nullptr || !table->loading_needed) && oldbfd != nullptr &&
      is_plugin(oldbfd) != is_plugin(abfd)) {
    // When just one side is a shared library, the name is marked as referenced dynamically.
    // Otherwise a name that is an alias from a plug-in's dummy file is reset to undefined, so that
    // the real file's symbol can settle it.
    if (newdyn != olddyn) {
      h->base.dynamic_ref = 1;
      hi->base.dynamic_ref = 1;
    } else if (is_plugin(oldbfd) && hi->base.type == link_sym_alias) {
      hi->base.type = link_sym_undefined;
      hi->base.undef_owner = oldbfd;
    }
  }

  const bool newfunc = is_function_type(info, stype);
  const bool oldfunc = is_function_type(info, h->sym_type);

  // Type clash between definitions.
  if (!(newfunc && oldfunc) && stype != STT_NOTYPE && h->sym_type != STT_NOTYPE &&
      stype != h->sym_type && (newdef || is_common_sec(sec)) &&
      (olddef || h->base.type == link_sym_common)) {
    // The regular symbol stays and the library's is dropped, for instance a library's function
    // against the program's variable of the same name.
    if (newdyn && !olddyn) {
      *skip = true;
      return true;
    }
    // NAME is an alias of a library's definition, say "foo" of "foo@@V1", and a regular file now
    // gives it another type. The alias is cut loose, its library marks and local mark are cleared,
    // and the withdrawn entry then takes the regular symbol on its own, leaving the versioned
    // entry as it was.
    if (hi != h && !newdyn && olddyn) {
      elf_link_hide_symbol(info, hi, true);
      hi->made_local = 0;
      hi->ref_shared = 0;
      hi->def_in_shared = 0;
      hi->shared_def_seen = 0;
      withdraw(generic, hi, abfd);
      return true;
    }
  }

  // TLS against non-TLS.
  if (oldbfd != nullptr && !is_plugin(oldbfd) && !is_plugin(abfd) && stype != h->sym_type &&
      (stype == STT_TLS || h->sym_type == STT_TLS)) {
    kam *tbfd, *ntbfd;
    asection *tsec, *ntsec;
    bool tdef, ntdef;
    // Sorts the two sides into TLS (tbfd, tsec, tdef) and non-TLS (ntbfd, ntsec, ntdef), whichever
    // came first, so that four messages cover every mix of definition and reference. An untyped
    // symbol counts as non-TLS.
    if (h->sym_type == STT_TLS) {
      tbfd = oldbfd, tsec = oldsec, tdef = olddef;
      ntbfd = abfd, ntsec = sec, ntdef = newdef;
    } else {
      tbfd = abfd, tsec = sec, tdef = newdef;
      ntbfd = oldbfd, ntsec = oldsec, ntdef = olddef;
    }
    if (tdef && ntdef)
      _kam_report_error(
          "%s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section %pA",
          h->base.root.string, tbfd, tsec, ntbfd, ntsec);
    else if (!tdef && !ntdef)
      _kam_report_error("%s: TLS reference in %pB mismatches non-TLS reference in %pB",
                        h->base.root.string, tbfd, ntbfd);
    else if (tdef)
      _kam_report_error("%s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB",
                        h->base.root.string, tbfd, tsec, ntbfd);
    else
      _kam_report_error(
          "%s: TLS reference in %pB mismatches non-TLS definition in %pB section %pA",
          h->base.root.string, tbfd, ntbfd, ntsec);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }

  // Non-default visibility.
  const unsigned new_vis = elf_st_visibility(sym->st_other);
  if (newdyn && !kam_is_und_section(sec) && elf_entry_visibility(h) != STV_DEFAULT) {
    *skip = true;
    // The library's definition is dropped, but the library still uses the name, so that is noted
    // on both entries. A protected symbol remains visible outside the output and therefore also
    // gets a dynamic symbol.
    h->ref_shared = 1;
    hi->ref_shared = 1;
    if (elf_entry_visibility(h) == STV_PROTECTED) return _kam_elf_enter_dynamic_symbol(info, h);
    return true;
  }
  if (!newdyn && new_vis != STV_DEFAULT && h->def_in_shared) {
    // Strips the library's definition from an entry. Hidden and internal names are hidden and lose
    // the library reference; a protected one keeps it. Size and type are reset so that the
    // library's values are not held against the regular symbol to come.
    auto settle = [&](elf_link_hash_entry* e) {
      if (new_vis != STV_PROTECTED) {
        elf_link_hide_symbol(info, e, true);
        e->ref_shared = 0;
        e->made_local = 0;
      } else {
        e->ref_shared = 1;
      }
      e->def_in_shared = 0;
      e->size = 0;
      e->sym_type = STT_NOTYPE;
    };
    // Regular references collected on the versioned entry have to follow the plain name, so the
    // alias is turned round: HI takes over the definition first, because H pointing at HI while HI
    // still pointed at H would be a loop. From here on the work is on HI.
    if (hi->base.type == link_sym_alias) {
      if (h->ref_regular) {
        hi->base.type = h->base.type;
        hi->base.def_section = h->base.def_section;
        hi->base.def_value = h->base.def_value;
        make_alias(h, hi);
        elf_link_transfer(info, hi, h);
        settle(h);
      }
      h = hi;
    }
    withdraw(generic, h, abfd);
    settle(h);
    return true;
  }

  // Weakness that does not count.
  bool newweak_eff = newweak;
  // Between a regular object and a shared library weakness does not decide: a weak regular
  // definition still beats the library's, and a library's definition does not replace a weak one
  // already held.
  if (newdef && !newdyn && (olddyn || h->base.script_defined)) newweak_eff = false;
  if (olddef && newdyn) oldweak = false;

  // Which changes of type and size go without a warning.
  if ((newfunc && oldfunc) || newweak_eff || oldweak || (newdef && elf_entry_undefined(h)))
    *type_change_ok = true;
  // A permitted change of type permits a change of size too, but not the other way round.
  if (*type_change_ok || elf_entry_undefined(h)) *size_change_ok = true;

  // Common-like symbols of shared libraries.
  bool newdyncommon = newdyn && newdef && !newweak_eff && sec != nullptr &&
                      (sec->flags & KAM_SEC_ALLOC) != 0 && (sec->flags & KAM_SEC_LOAD) == 0 &&
                      sym->st_size > 0 && !newfunc;
  // Space that is allocated but not loaded, as in .bss, with a size and no function type, is how a
  // variable that may have begun as a common symbol looks in a linked library.
  bool olddyncommon = olddyn && h->base.type == link_sym_defined && h->def_in_shared &&
                      oldsec != nullptr && (oldsec->flags & KAM_SEC_ALLOC) != 0 &&
                      (oldsec->flags & KAM_SEC_LOAD) == 0 && h->size > 0 && !oldfunc;

  // The backend's say.
  const elf_backend_data* bed = elf_link_backend(info);
  if (bed != nullptr && bed->symbol_merge_check != nullptr) {
    // The backend may replace the section through psec, so sec is read again; newdef and olddef
    // keep the values worked out before the call.
    if (!bed->symbol_merge_check(&h->base, sym, psec, newdef, olddef, oldbfd, oldsec)) return false;
    sec = *psec;
  }

  const kam_link_callback_table* cb = info->callbacks;

  // Two regular definitions.
  if (newdef && !newdyn && !newweak_eff && olddef && !olddyn && !oldweak && !matched_on_entry &&
      h->def_in_regular && !(is_plugin(oldbfd) && !is_plugin(abfd))) {
    // The callback reports the clash; the return value stays true and the first definition is
    // kept. Names that came in with *matched set, such as the aliases made below, do not reach
    // this.
    if (cb != nullptr && cb->on_duplicate_definition != nullptr)
      cb->on_duplicate_definition(info, &h->base, abfd, sec, *pvalue);
    *skip = true;
    return true;
  }

  // Two common-like symbols of shared libraries: the larger size.
  if (olddyncommon && newdyncommon && sym->st_size != h->size) {
    if (cb != nullptr && cb->on_common_clash != nullptr)
      cb->on_common_clash(info, &h->base, abfd, kam_clash_common, sym->st_size);
    // The entry keeps its definition but grows: sizes 4 and then 8 leave 8. The override below
    // then turns the new symbol into a reference.
    if (sym->st_size > h->size) h->size = sym->st_size;
    *size_change_ok = true;
  }

  // Overrides and skipped weak definitions.
  if (newdyn && newdef &&
      (olddef || (h->base.type == link_sym_common && (newweak_eff || newfunc)))) {
    *override = abfd;
    // The library comes second, so its definition is handed on as a mere undefined reference and
    // the entry keeps what it has, even if that came from another library.
    newdef = false;
    newdyncommon = false;
    *psec = sec = kam_und_section();
    *size_change_ok = true;
    if (h->base.type == link_sym_common) *type_change_ok = true;
  } else if (newdyncommon && h->base.type == link_sym_common) {
    *override = oldbfd;
    // The library's variable is passed on as a common symbol, whose value is its size, so that the
    // generic code merges two commons: 4 bytes here and 8 in the library are added as a common of
    // 8.
    newdef = false;
    newdyncommon = false;
    *pvalue = sym->st_size;
    asection* csec =
        bed != nullptr && bed->common_section_of != nullptr ? bed->common_section_of(oldsec)
                                                            : kam_com_section();
    *psec = sec = csec;
    *size_change_ok = true;
  } else if (newdef && olddef && newweak_eff) {
    // A weak definition after an existing one is skipped, except when a real file follows a
    // plug-in's dummy. Its visibility is merged all the same, and must be before the test below,
    // since the merge may be what makes a dynamic symbol hidden.
    if (!(is_plugin(oldbfd) && !is_plugin(abfd))) {
      newdef = false;
      *skip = true;
    }
    elf_merge_symbol_visibility(abfd, h, sym->st_other, sec, newdef, newdyn);
    if (h->dynsym_index != -1 && (elf_entry_visibility(h) == STV_INTERNAL ||
                                  elf_entry_visibility(h) == STV_HIDDEN))
      elf_link_hide_symbol(info, h, true);
  }

  // A regular symbol replacing a shared library's.
  if (!newdyn) {
    elf_link_hash_entry* flip = nullptr;
    if ((newdef || (is_common_sec(sec) && (oldweak || oldfunc))) && olddyn && olddef &&
        h->def_in_shared) {
      // The library's definition is taken back to undefined so that the generic code sees a first
      // definition and not a second one. The library remains the owner of the reference.
      h->base.type = link_sym_undefined;
      h->base.undef_owner = oldsec != nullptr ? oldsec->owner : oldbfd;
      *size_change_ok = true;
      if (is_common_sec(sec)) {
        *type_change_ok = true;
        if (oldfunc) {
          h->def_in_shared = 0;
          h->sym_type = STT_NOTYPE;
        }
      }
      // When NAME is an alias of the library's versioned entry, the regular symbol must land on
      // NAME, so the alias is turned round below. Otherwise the entry simply drops its library
      // version.
      if (hi->base.type == link_sym_alias)
        flip = hi;
      else
        elf_entry_forget_version_def(h);
      olddyncommon = false;
    }
    if (is_common_sec(sec) && olddyncommon) {
      if (cb != nullptr && cb->on_common_clash != nullptr)
        cb->on_common_clash(info, &h->base, abfd, kam_clash_common, sym->st_size);
      // The regular symbol stays common but must be no smaller than the library's variable: a
      // common of 4 against a library size of 8 becomes 8. The alignment of the library's section
      // is reported to the caller for the same reason.
      if (h->size > *pvalue) *pvalue = h->size;
      KAM_ASSERT(oldsec != nullptr);
      if (old_alignment != nullptr && oldsec != nullptr) *old_alignment = oldsec->alignment_power;
      h->base.type = link_sym_undefined;
      h->base.undef_owner = oldsec != nullptr ? oldsec->owner : oldbfd;
      *size_change_ok = true;
      *type_change_ok = true;
      if (hi->base.type == link_sym_alias)
        flip = hi;
      else
        elf_entry_forget_version_def(h);
    }
    // FLIP takes the undefined state before H is pointed at it, or the two would be aliases of
    // each other. The library's definition on H becomes a library's reference on FLIP, which the
    // regular symbol is about to define.
    if (flip != nullptr) {
      flip->base.type = h->base.type;
      flip->base.undef_owner = h->base.undef_owner;
      make_alias(h, flip);
      elf_link_transfer(info, flip, h);
      if (h->def_in_shared) {
        h->def_in_shared = 0;
        flip->ref_shared = 1;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Aliases of a versioned definition.

namespace {

// Whether the input's symbol should make the aliased entry dynamic.
void note_dynsym(kam_link_info* info, kam* abfd, const elf_link_hash_entry* e, bool* dynsym) {
  // The flag is only ever raised, so the calls for the two alias names add up.
  if (*dynsym) return;
  if (!is_shared(abfd)) {
    if (!kam_link_executable(info) || e->def_in_shared || e->ref_shared) *dynsym = true;
  } else if (e->ref_regular) {
    *dynsym = true;
  }
}

// Copies the first LEN bytes of NAME (less the character at SKIP_AT when
// it is not all ones) into the table memory.
char* table_copy(kam_link_info* info, const char* name, size_t len, size_t skip_at) {
  // With "foo@@V1", a LEN of 3 gives "foo", and a LEN of 7 with SKIP_AT 3 gives "foo@V1". The
  // buffer has room for LEN characters even when one is dropped.
  char* out = static_cast<char*>(kam_hash_table_alloc(&info->hash->table, len + 1));
  if (out == nullptr) return nullptr;
  size_t j = 0;
  for (size_t i = 0; i < len; i++)
    if (i != skip_at) out[j++] = name[i];
  out[j] = '\0';
  return out;
}

}  // namespace

// Run for the entry H of NAME once its symbol is known. Both derived names pass through
// elf_link_resolve_symbol_clash before they are added, since either may already have a meaning of
// its own. Returns true without doing anything for a name that is not a default version, and false
// on failure.
bool elf_link_make_unversioned_alias(kam* abfd, kam_link_info* info, elf_link_hash_entry* h,
                                     const char* name, Elf_Internal_Sym* sym, asection* sec,
                                     kam_vma value, kam** old_file, bool* dynsym) {
  // Only a default version ("name@@ver") has aliases.
  if (h->version_kind == version_none || h->version_kind == version_hidden) return true;
  const char* at = strchr(name, '@');
  switch (h->version_kind) {
    case version_unset:
      if (at == nullptr) {
        h->version_kind = version_none;
        return true;
      }
      if (at[1] != '@') {
        h->version_kind = version_hidden;
        return true;
      }
      h->version_kind = version_default;
      break;
    default:
      if (at == nullptr) return true;
      break;
  }
  if (at == nullptr || at[1] != '@') return true;
  const bool collect = elf_backend_flag(elf_backend_of(abfd), ELF_BE_COLLECT);
  const bool shared_input = is_shared(abfd);

  // The plain name.
  const size_t short_len = static_cast<size_t>(at - name);
  const char* shortname = table_copy(info, name, short_len, ~size_t{0});
  if (shortname == nullptr) return false;
  {
    // The clash check may rewrite section and value, so each name gets its own copies and the
    // second starts from the originals. MATCHED starts out true, which also keeps an alias from
    // being reported as a duplicate definition.
    asection* tmp_sec = sec;
    kam_vma tmp_value = value;
    elf_link_hash_entry* hi = nullptr;
    bool skip = false, matched = true, type_ok = false, size_ok = false;
    kam* override = nullptr;
    if (!elf_link_resolve_symbol_clash(abfd, info, shortname, sym, &tmp_sec, &tmp_value, &hi,
                                       old_file, nullptr, nullptr, &skip, &override, &type_ok,
                                       &size_ok, &matched))
      return false;
    if (!skip) {
      bool go_on = true;
      // A version script may hide the plain name or bind it to another
      // version.
      if (hi->def_in_regular ||
          (hi->base.type == link_sym_defined && !hi->def_in_regular && !hi->def_in_shared)) {
        // The script is consulted only while no version node is set; what it finds is stored on
        // the entry.
        if (elf_entry_rare(hi).version_info.version_node == nullptr &&
            info->version_info != nullptr) {
          bool hide = false;
          symbol_version_node* found =
              kam_version_node_for_symbol(info->version_info, shortname, &hide);
          if (!elf_entry_set_version_node(elf_link_table_of(info), hi, found)) return false;
          if (hide) {
            elf_link_hide_symbol(info, hi, true);
            go_on = false;
          }
        }
        const symbol_version_node* node = elf_entry_rare(hi).version_info.version_node;
        // at + 2 is the text after "@@". If "foo" is bound to V2, "foo@@V1" must not take the
        // plain name.
        if (go_on && node != nullptr && node->name != nullptr && strcmp(node->name, at + 2) != 0)
          go_on = false;
      }
      if (go_on) {
        // The plain name becomes an alias of the versioned one, or the
        // versioned one of a regular definition of the plain name.
        if (override == nullptr) {
          // A definition from a plug-in's dummy file only holds the place, so it is made undefined
          // before the alias is added over it.
          if (!kam_link_relocatable(info) && elf_entry_defined(hi) &&
              hi->base.def_section != nullptr && is_plugin(hi->base.def_section->owner)) {
            kam* owner = hi->base.def_section->owner;
            hi->base.type = link_sym_undefined;
            hi->base.undef_owner = owner;
          }
          kam_link_hash_entry* slot = &hi->base;
          if (!_kam_generic_link_add_one_symbol(info, abfd, shortname, KAM_SYM_INDIRECT,
                                                kam_ind_section(), 0, name, false, collect, &slot))
            return false;
          hi = elf_entry_of(slot);
        } else {
          // The plain name already has a definition that wins over the library's, so the link goes
          // the other way: the versioned entry H becomes the alias. Its library definition turns
          // into a library reference, and if regular objects use or define the name it gets a
          // dynamic symbol.
          hi = elf_follow_links(hi);
          // (A plain name that stands for H already, as an empty one may,
          // is left so: H made an alias of itself would send every lookup
          // round for ever.)
          if (hi != h) {
            make_alias(h, hi);
            if (h->def_in_shared) {
              h->def_in_shared = 0;
              hi->ref_shared = 1;
              if ((hi->ref_regular || hi->def_in_regular) &&
                  !_kam_elf_enter_dynamic_symbol(info, hi))
                return false;
            }
          }
          hi = h;
        }
        if (hi->base.type == link_sym_warning) hi = elf_entry_of(hi->base.link);
        if (hi->base.type == link_sym_alias) {
          elf_link_hash_entry* ht = elf_entry_of(hi->base.link);
          // HI is the alias and HT what it stands for, whichever way round they were linked.
          // References move to the target, while the mark of a definition seen in a library goes
          // back to the alias.
          elf_link_transfer(info, ht, hi);
          elf_merge_symbol_visibility(abfd, ht, hi->sym_other, sec, true, shared_input);
          ht->strong_ref_shared |= hi->strong_ref_shared;
          hi->shared_def_seen |= ht->shared_def_seen;
          note_dynsym(info, abfd, hi, dynsym);
        }
      }
    }
  }

  // The single-'@' name.
  const char* single = table_copy(info, name, strlen(name), short_len);
  if (single == nullptr) return false;
  asection* tmp_sec = sec;
  kam_vma tmp_value = value;
  elf_link_hash_entry* hi = nullptr;
  bool skip = false, matched = true, type_ok = false, size_ok = false;
  kam* override = nullptr;
  if (!elf_link_resolve_symbol_clash(abfd, info, single, sym, &tmp_sec, &tmp_value, &hi, old_file,
                                     nullptr, nullptr, &skip, &override, &type_ok, &size_ok,
                                     &matched))
    return false;
  // An entry for the single-'@' name stays as it is, with one exception: if H is only weakly
  // defined by a regular file and the other entry is strong, H takes over the strong definition.
  // It is copied before that entry is made an alias of H.
  if (skip) {
    elf_link_hash_entry* real = elf_follow_links(hi);
    if (!shared_input && h->base.type == link_sym_weak_defined &&
        real->base.type == link_sym_defined) {
      h->base.type = link_sym_defined;
      h->base.def_section = real->base.def_section;
      h->base.def_value = real->base.def_value;
      make_alias(real, h);
      hi = real;
    } else {
      return true;
    }
  } else if (override != nullptr) {
    // The name is already taken by another definition, so no alias is made; an entry that is not
    // defined at this point is reported, but the link goes on.
    if (!elf_entry_defined(hi))
      _kam_report_error("%pB: unexpected redefinition of indirect versioned symbol `%s'", abfd,
                        single);
    return true;
  } else {
    kam_link_hash_entry* slot = &hi->base;
    if (!_kam_generic_link_add_one_symbol(info, abfd, single, KAM_SYM_INDIRECT, kam_ind_section(),
                                          0, name, false, collect, &slot))
      return false;
    hi = elf_entry_of(slot);
  }

  // What the alias brings to the versioned entry.
  if (hi->base.type == link_sym_alias) {
    // References made to "foo@V1" now count for "foo@@V1", and H's visibility takes in that of the
    // alias.
    elf_link_transfer(info, h, hi);
    h->strong_ref_shared |= hi->strong_ref_shared;
    hi->shared_def_seen |= h->shared_def_seen;
    elf_merge_symbol_visibility(abfd, h, hi->sym_other, sec, true, shared_input);
    note_dynsym(info, abfd, hi, dynsym);
  }
  return true;
}
