// Merging the .sframe sections of the inputs: each input is decoded before
// the inputs are linked, descriptors of functions in discarded sections are
// marked, and while the inputs are linked every surviving descriptor and its
// rows go to one encoder, whose section becomes the output .sframe.

#include "objfile/elflink/elflink_sframe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

namespace {

// The link's encoder and the output section, on the link table.
struct elf_sframe_state {
  // Null until the first input is merged. Created from that input's ABI and fixed FP and RA
  // offsets, which later inputs then share.
  sframe_encoder_state* encoder;
  // Found by name when the encoder is made, and sized and written by _kam_elf_emit_sframe.
  asection* output;
};

// The memory belongs to the file, so the records and notes made with it have no free of their own
// on the error paths below.
void* file_zalloc(kam* abfd, uint64_t size) { return kam_obj_alloc_zeroed(abfd, size); }

// Null and the absolute section itself count as kept. A section is gone when it is excluded or
// when its output section is the absolute one, the mark of a section that the link dropped.
bool is_discarded(const asection* s) {
  if (s == nullptr || kam_is_abs_section(s)) return false;
  return (s->flags & KAM_SEC_EXCLUDE) != 0 ||
         (s->output_section != nullptr && kam_is_abs_section(s->output_section));
}

// The deleted-target question for the relocation under the cursor.
struct deleted_cookie {
  kam* abfd;
  sframe_reloc_cursor* cursor;
  // Lets neighbouring relocations against local symbols reuse symbols that were already read.
  elf_local_symbol_cache cache;  // starts with no file, so it resets itself
};

// Callback for _kam_elf_prune_sframe, which sets the cursor's index before the call, so no search
// is needed. Whatever cannot be decided (no relocation, symbol 0, an index past the symbol table,
// an unreadable symbol) answers false, and the descriptor is kept.
bool reloc_target_deleted(uint64_t offset, void* data) {
  auto* c = static_cast<deleted_cookie*>(data);
  sframe_reloc_cursor* cur = c->cursor;
  if (cur->index >= cur->count) return false;
  const Elf_Internal_Rela& rel = cur->relocs[cur->index];
  if (rel.r_offset != offset) return false;
  const elf_backend_data* bed = elf_backend_of(c->abfd);
  const bool elf64 = bed->class_info->elf_class == 2;
  const uint64_t si = elf64 ? elf64_r_sym(rel.r_info) : elf32_r_sym(rel.r_info);
  if (si == 0) return false;
  elf_object_record* ir = elf_object_of(c->abfd);
  // sh_info is the index of the first global symbol: with sh_info 5, symbol 7 is sym_hashes[2]. A
  // file marked bad_symtab has no such split, so its symbols are all looked up through sym_hashes
  // from index 0.
  const uint64_t local_count = ir->bad_symtab ? 0 : ir->symtab_hdr.sh_info;
  const uint64_t total = ir->symtab_hdr.sh_entsize != 0
                             ? ir->symtab_hdr.sh_size / ir->symtab_hdr.sh_entsize
                             : 0;
  if (si >= total) return false;
  if (si >= local_count) {
    if (ir->sym_hashes == nullptr || ir->sym_hashes[si - local_count] == nullptr) return false;
    // Aliases are followed first, so that the section tested is that of the real definition.
    elf_link_hash_entry* h = elf_follow_links(elf_entry_of(ir->sym_hashes[si - local_count]));
    return elf_entry_defined(h) && is_discarded(h->base.def_section);
  }
  const Elf_Internal_Sym* sym = kam_elf_cached_local_symbol(&c->cache, c->abfd, si);
  if (sym == nullptr) return false;
  return is_discarded(kam_elf_section_by_index(c->abfd, sym->st_shndx));
}

// With MAKE unset, null tells the caller that nothing was merged. calloc leaves encoder and output
// null, which _kam_elf_combine_sframe takes as the sign of the first input.
elf_sframe_state* state_of(kam_link_info* info, bool make) {
  elf_link_table* table = elf_link_table_of(info);
  if (table == nullptr) return nullptr;
  if (table->sframe_state == nullptr && make)
    table->sframe_state = calloc(1, sizeof(elf_sframe_state));
  return static_cast<elf_sframe_state*>(table->sframe_state);
}

}  // namespace

// Pairs descriptors with relocations by position, which holds when every descriptor has one
// relocation, in the same order. SFI's decoder must be set before the call.
bool elf_sframe_track_fde_reloc(kam* abfd, asection* sec, sframe_input_info* sfi,
                                sframe_reloc_cursor* cursor) {
  const uint32_t n = sframe_decoder_fde_total(sfi->decoder);
  sfi->fde_count = n;
  // The extra byte keeps the request above zero for an input without descriptors, so that null can
  // be read as a failure.
  sfi->notes = static_cast<sframe_fde_note*>(file_zalloc(abfd, uint64_t{n} * sizeof(sframe_fde_note) + 1));
  if (sfi->notes == nullptr) return false;
  // Such a section has no relocations to note. Pruning skips it by the same test, and merging
  // finds the address words from the header length instead.
  if ((sec->flags & KAM_SEC_LINKER_CREATED) && cursor->count == 0) return true;
  // Descriptor i takes relocation i.
  for (uint32_t i = 0; i < n; ++i) {
    KAM_ASSERT(i < cursor->count);
    // Descriptors beyond the last relocation keep their zeroed notes, that is, not discarded and
    // offset 0.
    if (i >= cursor->count) break;
    const uint64_t off = cursor->relocs[i].r_offset;
    if (off > UINT32_MAX) continue;
    sfi->notes[i].reloc_offset = static_cast<uint32_t>(off);
    sfi->notes[i].reloc_index = i;
  }
  KAM_ASSERT(cursor->count == n);
  return true;
}

namespace {
// Set once any input section was taken for .sframe merging: until then the
// walk that releases their decoders has nothing to find.  Never cleared.
bool sframe_inputs_taken = false;
}  // namespace

// True means that the decoded input now hangs on the section and info_kind says so; the later
// steps test that kind before they touch the record. On false the section keeps its former state.
bool _kam_elf_scan_sframe(kam* abfd, kam_link_info*, asection* sec,
                          sframe_reloc_cursor* cursor) {
  // These refusals come before anything is allocated and are silent. A section whose info_kind is
  // already set belongs to another use and must not have its slot overwritten.
  if (sec->size == 0 || !(sec->flags & KAM_SEC_HAS_CONTENTS) ||
      sec->section_state.info_kind != KAM_SEC_INFO_NONE || is_discarded(sec) ||
      sec->output_section == nullptr)
    return false;
  kam_byte* contents = nullptr;
  sframe_input_info* sfi = nullptr;
  bool ok = kam_malloc_and_get_section(abfd, sec, &contents);
  if (ok) {
    sfi = static_cast<sframe_input_info*>(file_zalloc(abfd, sizeof(sframe_input_info)));
    ok = sfi != nullptr;
  }
  if (ok) {
    int err = 0;
    // The contents are freed below while the decoder is used until the inputs are linked, so the
    // decoder must not depend on this buffer.
    sfi->decoder = sframe_decode(reinterpret_cast<const char*>(contents), sec->size, &err);
    ok = sfi->decoder != nullptr && elf_sframe_track_fde_reloc(abfd, sec, sfi, cursor);
  }
  // The slot is fetched last, so a failure at any earlier step falls into the one cleanup path
  // below.
  void** slot = ok ? elf_section_info_slot(sec) : nullptr;
  ok = slot != nullptr;
  free(contents);
  if (!ok) {
    if (sfi != nullptr) sframe_decoder_release(&sfi->decoder);
    _kam_report_error("error in %pB(%pA); no .sframe will be created", abfd, sec);
    return false;
  }
  *slot = sfi;
  sec->section_state.info_kind = KAM_SEC_INFO_SFRAME;
  sframe_inputs_taken = true;
  return true;
}

// Sets marks and removes nothing: _kam_elf_combine_sframe skips the marked descriptors later.
// CURSOR must be the one that COOKIE refers to, because the callback reads its position from
// there.
bool _kam_elf_prune_sframe(asection* sec, bool (*deleted)(uint64_t offset, void* cookie),
                           void* cookie, sframe_reloc_cursor* cursor) {
  if (sec->section_state.info_kind != KAM_SEC_INFO_SFRAME) return false;
  auto* sfi = static_cast<sframe_input_info*>(elf_section_info_of(elf_section_of(sec)));
  if (sfi == nullptr || sfi->fde_count == 0) return false;
  if ((sec->flags & KAM_SEC_LINKER_CREATED) && cursor->count == 0) return false;
  bool any = false;
  for (uint32_t i = 0; i < sfi->fde_count; ++i) {
    sframe_fde_note& note = sfi->notes[i];
    cursor->index = note.reloc_index;
    KAM_ASSERT(note.reloc_offset != 0);
    if (deleted(note.reloc_offset, cookie)) {
      note.discarded = 1;
      any = true;
    }
  }
  return any;
}

// Takes the first input section, in link order, that was placed in the output .sframe. False means
// that there is no such output section, no layout record or no input placed there.
bool _kam_elf_set_sframe_output(kam* obfd, kam_link_info* info) {
  asection* os = kam_find_section(obfd, ".sframe");
  if (os == nullptr) return false;
  elf_output_layout* lay = elf_output_layout_of(obfd);
  if (lay == nullptr) return false;
  // The layout record names a section placed in the output .sframe; the
  // program header covers that output section.
  for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data))
    for (asection* s = in->sections; s != nullptr; s = s->next)
      if (s->output_section == os) {
        lay->sframe_section = s;
        return true;
      }
  return false;
}

// A section no larger than the header holds no descriptors and does not count. The name check
// first spares the walk over all inputs when no file had such a section.
bool _kam_elf_inputs_have_sframe(kam_link_info* info) {
  if (!kam_section_names_seen(KAM_NAMES_SFRAME)) return false;
  for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
    for (asection* s = in->sections; s != nullptr; s = s->next)
      if (strcmp(s->name, ".sframe") == 0 && s->size > SFRAME_HEADER_SIZE) return true;
  }
  return false;
}

// CONTENTS are the section's bytes after relocation. Descriptors and rows are copied into the
// link's encoder and nothing is written to the output here; _kam_elf_emit_sframe does that once
// the inputs are through. A refused input keeps its decoder until then.
bool _kam_elf_combine_sframe(kam* obfd, kam_link_info* info, asection* sec, kam_byte* contents) {
  if (sec->section_state.info_kind != KAM_SEC_INFO_SFRAME) return false;
  auto* sfi = static_cast<sframe_input_info*>(elf_section_info_of(elf_section_of(sec)));
  if (sfi == nullptr || sfi->decoder == nullptr) return false;
  elf_sframe_state* st = state_of(info, true);
  if (st == nullptr) return false;
  sframe_decoder_state* dec = sfi->decoder;

  if (st->encoder == nullptr) {
    const uint8_t abi = sframe_decoder_abi(dec);
    if (abi == 0) return false;
    int err = 0;
    st->encoder = sframe_encoder_create(SFRAME_VERSION_2, 0, abi, sframe_decoder_fixed_fp(dec),
                                        sframe_decoder_fixed_ra(dec), &err);
    if (st->encoder == nullptr) return false;
    st->output = kam_find_section(obfd, ".sframe");
    if (st->output == nullptr) return false;
  }
  sframe_encoder_state* enc = st->encoder;
  // One encoder has one ABI, set by the first input, so a later input that differs is reported and
  // left out.
  if (sframe_decoder_abi(dec) != sframe_encoder_abi(enc)) {
    _kam_report_error("input SFrame sections with different abi prevent .sframe generation");
    return false;
  }
  if (sframe_decoder_format_version(dec) != SFRAME_VERSION_2 ||
      sframe_decoder_format_version(dec) != sframe_encoder_format_version(enc)) {
    _kam_report_error(
        "input SFrame sections with different format versions prevent .sframe generation");
    return false;
  }
  const uint32_t nfdes = sframe_decoder_fde_total(dec);
  if (nfdes == 0) {
    sframe_decoder_release(&sfi->decoder);
    return true;
  }

  const bool relocatable = kam_link_relocatable(info);
  const bool linker_made = (sec->flags & KAM_SEC_LINKER_CREATED) != 0;
  const uint64_t hdr_len = sframe_decoder_header_length(dec);
  const auto load32s = sec->owner->target->data_load32_signed;
  // The signed 32-bit word of the relocated contents at R; false when it
  // does not lie inside the section.
  auto word_at = [&](uint64_t r, int64_t* out) {
    // Written as a subtraction so that a large R cannot wrap. With a size of 100, R = 96 passes
    // and R = 97 leaves three bytes and fails.
    if (r > sec->size || sec->size - r < 4) return false;
    *out = load32s(contents + r);
    return true;
  };
  // Rows are added by the encoder's own descriptor index. With 10 descriptors already present and
  // input descriptor 1 of 0 to 3 discarded, the survivors become 10, 11 and 12, so the rows of
  // input descriptor 3 go to before + added - 1 = 12.
  const uint32_t before = sframe_encoder_fde_total(enc);
  uint32_t added = 0;
  for (uint32_t i = 0; i < nfdes; ++i) {
    uint32_t nfres = 0, size = 0;
    int32_t start = 0;
    uint8_t finfo = 0, rep = 0;
    if (sframe_decoder_read_fde(dec, i, &nfres, &size, &start, &finfo, &rep) != 0) continue;
    if (i < sfi->fde_count && sfi->notes[i].discarded) continue;
    // A relocatable link passes the decoded start address on as it is; otherwise it is worked out
    // again from the relocated contents.
    int64_t addr = start;
    if (!relocatable) {
      uint64_t r = 0, r2 = 0;
      if (!linker_made) {
        r = i < sfi->fde_count ? sfi->notes[i].reloc_offset : 0;
        KAM_ASSERT(r != 0);
      } else {
        // In a linker-made section the first address word follows the header, and the word of
        // descriptor i lies i descriptors further on. That second word is added to the first, so
        // it has to hold a distance from the first function.
        KAM_ASSERT(nfdes <= 2);
        r = hdr_len;
        if (i > 0) r2 = hdr_len + uint64_t{SFRAME_FDE_SIZE} * i;
      }
      int64_t v = 0, v2 = 0;
      if (!word_at(r, &v) || (r2 != 0 && !word_at(r2, &v2))) {
        KAM_ASSERT(false);
        continue;
      }
      // The word is relative to its own place. Adding its offset in the section and the section's
      // offset in the output makes it relative to the start of the output .sframe: -1280 at offset
      // 28 of an input placed at 256 gives -996.
      addr = v + v2 + static_cast<int64_t>(r) + static_cast<int64_t>(sec->output_offset);
    }
    const int rc =
        sframe_encoder_append_fde(enc, static_cast<int32_t>(addr), size, finfo, rep, nfres);
    KAM_ASSERT(rc == 0);
    // A refused descriptor must not count in ADDED, or the rows of the following ones would go to
    // the wrong descriptor.
    if (rc != 0) continue;
    ++added;
    for (uint32_t j = 0; j < nfres; ++j) {
      sframe_frame_row_entry fre;
      if (sframe_decoder_get_fre(dec, i, j, &fre) != 0) continue;
      const int fr = sframe_encoder_add_fre(enc, before + added - 1, &fre);
      KAM_ASSERT(fr == 0);
    }
  }
  sframe_decoder_release(&sfi->decoder);
  return true;
}

// Runs after the last input was merged, because it serializes the encoder and then frees the
// link's merging state.
bool _kam_elf_emit_sframe(kam* obfd, kam_link_info* info) {
  // Decoders of inputs that were not merged (refused, or their section
  // went nowhere) are released here.
  for (kam* in = sframe_inputs_taken ? info->inputs : nullptr; in != nullptr;
       in = static_cast<kam*>(in->link_data)) {
    if (!kam_is_elf(in) || elf_object_of(in) == nullptr) continue;
    for (asection* s = in->sections; s != nullptr; s = s->next) {
      if (s->section_state.info_kind != KAM_SEC_INFO_SFRAME) continue;
      auto* sfi = static_cast<sframe_input_info*>(elf_section_info_of(elf_section_of(s)));
      if (sfi != nullptr) sframe_decoder_release(&sfi->decoder);
    }
  }
  elf_link_table* table = elf_link_table_of(info);
  elf_sframe_state* st = state_of(info, false);
  if (st == nullptr) return true;
  bool ok = true;
  if (st->output != nullptr && st->encoder != nullptr) {
    asection* os = st->output;
    size_t size = 0;
    int err = 0;
    char* buf = sframe_encoder_serialize(st->encoder, &size, &err);
    if (buf == nullptr) size = 0;
    // Replaces the size laid out from the inputs, which is larger when descriptors were dropped.
    os->size = size;
    if (size != 0) ok = kam_put_section_data(obfd, os, buf, 0, size);
    if (ok && !kam_link_relocatable(info)) {
      elf_section_of(os)->this_hdr.sh_size = size;
      // The program header laid out over the unmerged size shrinks with it
      // (the headers are already in the file: write them again).
      elf_object_record* orec = elf_object_of(obfd);
      bool changed = false;
      for (unsigned k = 0; orec->program_headers != nullptr && k < orec->ehdr.e_phnum; ++k) {
        Elf_Internal_Phdr& p = orec->program_headers[k];
        if (p.p_type == PT_GNU_SFRAME && p.p_vaddr == os->vma && p.p_filesz != size) {
          p.p_filesz = p.p_memsz = size;
          changed = true;
        }
      }
      // The whole program header table is written again at e_phoff, and only when an entry
      // changed.
      if (changed)
        ok = kam_set_position(obfd, static_cast<file_ptr>(orec->ehdr.e_phoff), SEEK_SET) == 0 &&
             elf_backend_of(obfd)->class_info->put_program_headers(obfd, orec->program_headers,
                                                                   orec->ehdr.e_phnum) == 0;
    }
  }
  // The state goes even when a write failed; OK carries that result to the caller.
  elf_sframe_release_state(&table->sframe_state);
  return ok;
}

// The free matches the calloc in state_of. Clearing the pointer lets a second call return at once.
void elf_sframe_release_state(void** state) {
  auto* st = static_cast<elf_sframe_state*>(*state);
  if (st == nullptr) return;
  sframe_encoder_release(&st->encoder);
  free(st);
  *state = nullptr;
}

// An input that cannot be read or decoded is reported and passed over, so the result is true all
// the same. Shared libraries are skipped, as their sections do not go to the output.
bool elf_sframe_scan_inputs(kam* obfd, kam_link_info* info) {
  (void)obfd;
  if (!kam_section_names_seen(KAM_NAMES_SFRAME)) return true;
  for (kam* in = info->inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
    if (!kam_is_elf(in) || elf_object_of(in) == nullptr || (in->file_flags & KAM_FILE_DYNAMIC))
      continue;
    for (asection* s = in->sections; s != nullptr; s = s->next) {
      if (strcmp(s->name, ".sframe") != 0 || s->section_state.info_kind != KAM_SEC_INFO_NONE)
        continue;
      sframe_reloc_cursor cursor{nullptr, 0, 0};
      Elf_Internal_Rela* relocs = nullptr;
      if ((s->flags & KAM_SEC_RELOC) && s->reloc_count != 0) {
        relocs = _kam_elf_load_relocs(in, s, nullptr, nullptr, false);
        if (relocs == nullptr) {
          _kam_report_error("error in %pB(%pA); no .sframe will be created", in, s);
          continue;
        }
        // reloc_count counts the entries in the file, while the loaded array may hold several
        // records for each: 4 entries at 3 records make a count of 12.
        const uint32_t per = elf_backend_of(in)->class_info->relocs_per_entry;
        cursor.relocs = relocs;
        cursor.count = uint64_t{s->reloc_count} * (per != 0 ? per : 1);
      }
      // Pruning has to happen here, while the relocations are loaded. They are freed below, which
      // is why the notes keep offsets and indexes and no pointers.
      if (_kam_elf_scan_sframe(in, info, s, &cursor)) {
        deleted_cookie cookie{};
        cookie.abfd = in;
        cookie.cursor = &cursor;
        _kam_elf_prune_sframe(s, reloc_target_deleted, &cookie, &cursor);
      }
      if (relocs != nullptr) _kam_elf_free_relocs(s, relocs);
    }
  }
  return true;
}
