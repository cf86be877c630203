// ELF section groups and link-order links.

#include "objfile/elf/elf_groups.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

// The key name of a group whose header is GHDR; NULL when it cannot be had.
// *SYMTAB_MADE is the index of a symbol table already made from its header
// (the groups of a file all name the same one).
const char* group_key(kam* abfd, const Elf_Internal_Shdr* ghdr, uint32_t* symtab_made) {
  elf_object_record* rec = elf_object_of(abfd);
  uint32_t link = ghdr->sh_link;
  if (link >= rec->num_elf_sections || !rec->section_headers[link] ||
      rec->section_headers[link]->sh_type != SHT_SYMTAB)
    return nullptr;
  if (link != *symtab_made) {
    if (!kam_elf_section_from_header_index(abfd, link)) return nullptr;
    *symtab_made = link;
  }
  Elf_Internal_Shdr* symhdr = rec->section_headers[link];
  if (!symhdr) return nullptr;
  Elf_Internal_Sym sym;
  // The symbol is mostly read where the file's view holds it; the range
  // reader takes the rest (it refuses an index outside the table, finds an
  // extended section index and answers from the dynamic segment's table).
  const elf_class_info* ci = elf_backend_of(abfd)->class_info;
  const uint64_t sym_size = ci->sym_size;
  const kam_byte* ext = nullptr;
  if (sym_size != 0 && (rec->dyn == nullptr || rec->dyn->dt_symtab == nullptr) &&
      ghdr->sh_info < symhdr->sh_size / sym_size &&
      symhdr->sh_offset <= UINT64_MAX - ghdr->sh_info * sym_size)
    ext = kam_peek_bytes(abfd, symhdr->sh_offset + ghdr->sh_info * sym_size, sym_size);
  if ((ext == nullptr || !ci->sym_in(abfd, ext, nullptr, &sym)) &&
      !kam_elf_get_elf_syms(abfd, symhdr, 1, ghdr->sh_info, &sym, nullptr, nullptr))
    return nullptr;
  if (elf_st_type(sym.st_info) == STT_SECTION && sym.st_name == 0 &&
      sym.st_shndx < rec->num_elf_sections && rec->section_headers[sym.st_shndx])
    return kam_elf_string_at(abfd, rec->ehdr.e_shstrndx,
                             rec->section_headers[sym.st_shndx]->sh_name);
  if (sym.st_name > UINT32_MAX) return nullptr;
  return kam_elf_string_at(abfd, symhdr->sh_link, static_cast<unsigned>(sym.st_name));
}

}  // namespace

bool elf_linked_sections_seen = false;

bool _kam_elf_finish_section_setup(kam* abfd) {
  elf_object_record* rec = elf_object_of(abfd);
  bool failed = false;

  for (asection* s = abfd->sections; s; s = s->next) {
    elf_section_record* es = elf_section_of(s);
    if (!es || !(es->this_hdr.sh_flags & SHF_LINK_ORDER)) continue;
    uint32_t link = es->this_hdr.sh_link;
    if (link == 0) {
      if (elf_section_extra* ex = elf_section_extra_if_made(es)) ex->linked_to = nullptr;
      continue;
    }
    asection* target = kam_elf_section_by_index(abfd, link);
    if (!target) {
      _kam_report_error("%pB: sh_link [%d] in section `%pA' is incorrect", s->owner,
                        static_cast<int>(link), s);
      if (elf_section_extra* ex = elf_section_extra_if_made(es)) ex->linked_to = nullptr;
      failed = true;
      continue;
    }
    elf_section_extra* ex = elf_section_extra_for(s);
    if (ex == nullptr) return false;
    ex->linked_to = target;
    elf_linked_sections_seen = true;
  }

  const uint32_t count = rec->num_elf_sections;
  if (count < 2) return !failed;
  auto load32 = abfd->target->hdr_load32;
  uint32_t symtab_made = UINT32_MAX;

  for (uint32_t i = 1; i < count; ++i) {
    Elf_Internal_Shdr* ghdr = rec->section_headers[i];
    if (!ghdr || ghdr->sh_type != SHT_GROUP) continue;
    asection* gsec = ghdr->kam_section;
    if (ghdr->sh_size < 4 || ghdr->sh_size % 4 != 0 || ghdr->sh_entsize != 4 || !gsec) {
      _kam_report_error("%pB: section group entry number %u is corrupt", abfd, i);
      failed = true;
      continue;
    }
    if (ghdr->sh_size < 8) continue;
    // A C++ object may hold hundreds of groups of a few words each: they
    // are read where the file's view holds them, and only else into a
    // block of their own (a group the file cannot hold goes that way too,
    // which says so).
    const kam_byte* raw = gsec->rawsize == 0 ? kam_section_bytes_in_view(abfd, gsec, gsec->size)
                                             : nullptr;
    std::unique_ptr<kam_byte, decltype(&free)> guard(nullptr, &free);
    if (raw == nullptr) {
      kam_byte* read = nullptr;
      if (!kam_malloc_and_get_section(abfd, gsec, &read) || read == nullptr) {
        _kam_report_error("%pB: could not read contents of group [%u]", abfd, i);
        failed = true;
        continue;
      }
      guard.reset(read);
      raw = read;
    }
    uint64_t words = ghdr->sh_size / 4;
    asection* prev = nullptr;
    const char* key = nullptr;
    bool abandoned = false;
    for (uint64_t w = words - 1; w >= 1; --w) {
      uint32_t idx = static_cast<uint32_t>(load32(raw + 4 * w));
      Elf_Internal_Shdr* mhdr = idx != 0 && idx < count ? rec->section_headers[idx] : nullptr;
      if (!mhdr || mhdr->sh_type == SHT_GROUP) {
        _kam_report_error("%pB: invalid entry (%#x) in group [%u]", abfd, idx, i);
        continue;
      }
      asection* m = mhdr->kam_section;
      if (m) {
        elf_section_record* ms = elf_section_of(m);
        if (elf_section_group_of(ms).group_section &&
            elf_section_group_of(ms).group_section != gsec) {
          _kam_report_error("%pB: invalid entry (%#x) in group [%u]", abfd, idx, i);
          continue;
        }
        mhdr->sh_flags |= SHF_GROUP;
        ms->this_hdr.sh_flags |= SHF_GROUP;
        if (elf_section_group_of(ms).group_section) continue;
        if (!prev) {
          key = group_key(abfd, ghdr, &symtab_made);
          if (!key) {
            abandoned = true;
            break;
          }
        }
        // (A member and its ".group" have nothing else of the rare
        // fields, most often: they get the group's fields alone.)
        elf_section_group_link* mx = elf_section_group_for(m);
        if (mx == nullptr) return false;
        if (!prev) {
          elf_section_group_link* gx = elf_section_group_for(gsec);
          if (gx == nullptr) return false;
          mx->next_in_group = m;
          gx->next_in_group = m;
        } else {
          // (Made for it above.)
          elf_section_group_link* px = elf_section_group_if_made(elf_section_of(prev));
          mx->next_in_group = px->next_in_group;
          px->next_in_group = m;
        }
        mx->group_name = key;
        mx->group_section = gsec;
        prev = m;
      } else {
        mhdr->sh_flags |= SHF_GROUP;
        if (mhdr->sh_type != SHT_REL && mhdr->sh_type != SHT_RELA) {
          const char* name = kam_elf_string_at(abfd, rec->ehdr.e_shstrndx, mhdr->sh_name);
          _kam_report_error("%pB: unexpected type (%#x) section `%s' in group [%u]", abfd,
                            mhdr->sh_type, name ? name : "", i);
        }
      }
    }
    if (abandoned) {
      failed = true;
      continue;
    }
    // The group keeps room only for what a relocatable link writes of it:
    // its members, each with those of its relocation sections that are in
    // the group (entries that are none of these take none).
    uint64_t written = 0;
    const asection* first = elf_section_group_of(elf_section_of(gsec)).next_in_group;
    for (const asection* m = first; m != nullptr;) {
      const elf_section_record* ms = elf_section_of(m);
      written += 1 + ((elf_reloc_slot_flags(elf_rel_slot_of(ms)) & SHF_GROUP) != 0) +
                 ((elf_reloc_slot_flags(ms->rela) & SHF_GROUP) != 0);
      m = elf_section_group_of(ms).next_in_group;
      if (m == first) break;
    }
    if (written >= words) {
      // A relocation section in the group that the group does not list.
      _kam_report_error("%pB: section group entry number %u is corrupt", abfd, i);
      failed = true;
      continue;
    }
    gsec->size = 4 * (written + 1);
    if (load32(raw) & 1) gsec->flags |= KAM_SEC_LINK_ONCE;
  }
  return !failed;
}

bool _kam_elf_section_in_group(kam*, const asection* sec) {
  const elf_section_record* es = elf_section_of(sec);
  return es && elf_section_group_of(es).next_in_group != nullptr;
}

const char* _kam_elf_section_group_name(kam*, const asection* sec) {
  const elf_section_record* es = elf_section_of(sec);
  return es && elf_section_group_of(es).group_section ? elf_section_group_of(es).group_name
                                                      : nullptr;
}

void _kam_elf_write_group_contents(kam* abfd, asection* sec, void* failed_ptr) {
  bool* failed = static_cast<bool*>(failed_ptr);
  if (!(sec->flags & KAM_SEC_GROUP) || (sec->flags & KAM_SEC_LINKER_CREATED) || sec->size == 0 ||
      *failed)
    return;
  elf_section_record* es = elf_section_of(sec);
  Elf_Internal_Shdr* hdr = &es->this_hdr;

  if (hdr->sh_info == ELF_GROUP_KEY_FROM_LINK) {
    // The key is a global symbol of an ELF link whose output index the
    // link's own entries carry; without them the key cannot be named.
    *failed = true;
    return;
  }
  if (hdr->sh_info == 0) {
    // For output files the group-name slot holds the group's identifying
    // symbol; its udata carries the output symbol index.  Without one the
    // key is this section's own section symbol.
    const auto* ident = reinterpret_cast<const asymbol*>(elf_section_group_of(es).group_name);
    uint64_t index = ident ? (ident->udata.i & 0xffffffffu) : 0;
    if (index == 0) {
      elf_output_layout* lay = elf_object_of(abfd)->output;
      if (lay && es->this_idx < lay->section_symbol_count &&
          lay->section_symbols[es->this_idx] != nullptr)
        index = lay->section_symbols[es->this_idx]->udata.i & 0xffffffffu;
    }
    asymbol* const own = kam_section_symbol_if_made(sec);
    if (index == 0 && own) index = own->udata.i & 0xffffffffu;
    if (index == 0) {
      *failed = true;
      return;
    }
    hdr->sh_info = static_cast<uint32_t>(index);
  }

  bool given = sec->contents != nullptr;
  if (!given) {
    auto* buf = static_cast<kam_byte*>(kam_obj_alloc(abfd, sec->size));
    if (!buf) {
      *failed = true;
      return;
    }
    sec->contents = buf;
    hdr->contents = buf;
  }
  kam_byte* start = sec->contents;
  kam_byte* loc = start + sec->size;
  auto store32 = abfd->target->hdr_store32;

  asection* first = elf_section_group_of(es).next_in_group;
  asection* m = first;
  bool reached_start = false;
  while (m && !reached_start) {
    asection* s = given ? m : m->output_section;
    if (s && !kam_is_abs_section(s)) {
      elf_section_record* ss = elf_section_of(s);
      elf_section_record* ms = elf_section_of(m);
      auto put = [&](uint32_t value) {
        if (loc - start < 4) {
          reached_start = true;
          return;
        }
        loc -= 4;
        store32(value, loc);
        if (loc == start) reached_start = true;
      };
      if (elf_rel_slot_of(ss).hdr &&
          (given || (elf_reloc_slot_flags(elf_rel_slot_of(ms)) & SHF_GROUP) != 0)) {
        elf_rel_slot_of(ss).hdr->sh_flags |= SHF_GROUP;
        put(elf_rel_slot_of(ss).idx);
      }
      if (!reached_start && ss->rela.hdr &&
          (given || (elf_reloc_slot_flags(ms->rela) & SHF_GROUP) != 0)) {
        ss->rela.hdr->sh_flags |= SHF_GROUP;
        put(ss->rela.idx);
      }
      if (!reached_start) put(ss->this_idx);
    }
    m = elf_section_group_of(elf_section_of(m)).next_in_group;
    if (m == first) break;
  }
  if (loc == start) {
    KAM_ASSERT(false);
  } else {
    // Words left between the flag word and the first member stored (a
    // size with room for more members than there are) are cleared.
    kam_byte* first_stored = loc;
    loc -= 4;
    if (loc != start) {
      memset(start + 4, 0, static_cast<size_t>(first_stored - start - 4));
      loc = start;
    }
  }
  store32((sec->flags & KAM_SEC_LINK_ONCE) ? 1 : 0, start);
}
