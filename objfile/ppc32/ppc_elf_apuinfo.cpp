// APUinfo notes and VLE segments: the ".PPC.EMB.apuinfo" notes of all
// inputs merged into one note of distinct values; loadable segments split
// where classic and VLE code meet; the small layout hooks that go with them.

#include "objfile/ppc32/ppc_elf_apuinfo.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_layout.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"

namespace {

// Merges the APUinfo notes of a link's inputs and splits loadable segments so that classic and VLE
// code get separate program headers. ppc_elf_gather_apuinfo must run first: it collects distinct
// values in a file-scope list and sizes the output section from its length.
// ppc_elf_skip_apuinfo_write then claims that section, and ppc_elf_finish_object_write writes the
// note from the list and frees it. The segment functions use only the output's sections and
// segment map.
constexpr const char kApuinfo[] = ".PPC.EMB.apuinfo";
constexpr uint32_t kNoteType = 2;
constexpr uint32_t kNameSize = 8;
constexpr uint64_t PF_PPC_VLE = 0x10000000;
constexpr uint64_t SHF_PPC_VLE = 0x10000000;

struct apu_node {
  apu_node* next;
  uint32_t value;
};

// The merge state of the current link (one link at a time).
apu_node* apu_list;
// Set once an input has a large enough note and cleared only by the next gathering, so it outlives
// the list that the writer frees.
bool apuinfo_seen;

void free_list() {
  while (apu_list != nullptr) {
    apu_node* next = apu_list->next;
    free(apu_list);
    apu_list = next;
  }
}

// New values go to the front and duplicates are dropped: 1, 2, 1, 3 is kept, and later written, as
// 3, 2, 1.
void add_value(uint32_t value) {
  for (const apu_node* n = apu_list; n != nullptr; n = n->next)
    if (n->value == value) return;
  auto* n = static_cast<apu_node*>(malloc(sizeof(apu_node)));
  if (n == nullptr) return;
  n->next = apu_list;
  n->value = value;
  apu_list = n;
}

uint64_t list_length() {
  uint64_t count = 0;
  for (const apu_node* n = apu_list; n != nullptr; n = n->next) ++count;
  return count;
}

bool is_vle_code(const asection* sec) {
  if ((sec->flags & KAM_SEC_CODE) == 0) return false;
  const elf_section_record* rec = elf_section_of(sec);
  return rec != nullptr && (rec->this_hdr.sh_flags & SHF_PPC_VLE) != 0;
}

uint64_t own_flags(const asection* sec) {
  uint64_t f = PF_R;
  if ((sec->flags & KAM_SEC_READONLY) == 0) f |= PF_W;
  if ((sec->flags & KAM_SEC_CODE) != 0) {
    f |= PF_X;
    if (is_vle_code(sec)) f |= PF_PPC_VLE;
  }
  return f;
}

}  // namespace

bool ppc_elf_gather_apuinfo(kam* /*output*/, kam_link_info* info) {
  free_list();
  apuinfo_seen = false;
  if (info == nullptr) return true;

  kam_byte* buffer = nullptr;
  kam_size_type capacity = 0;
  bool failed = false;
  for (kam* in = info->inputs; in != nullptr && !failed;
       in = static_cast<kam*>(in->link_data)) {
    asection* sec = kam_find_section(in, kApuinfo);
    if (sec == nullptr) continue;
    const kam_size_type size = sec->size;
    // The fixed header takes 20 bytes: three 4-byte words and the 8-byte name.
    if (size < 20) {
      _kam_report_error("corrupt %s section in %pB", kApuinfo, in);
      failed = true;
      break;
    }
    apuinfo_seen = true;
    // One buffer serves the inputs in turn and grows only for a larger note.
    if (size > capacity) {
      auto* grown = static_cast<kam_byte*>(realloc(buffer, size));
      if (grown == nullptr) {
        failed = true;
        break;
      }
      buffer = grown;
      capacity = size;
    }
    if (!kam_fetch_section_data(in, sec, buffer, 0, size)) {
      _kam_report_error("unable to read in %s section from %pB", kApuinfo, in);
      failed = true;
      break;
    }
    const uint32_t namesz = in->target->data_load32(buffer);
    const uint32_t descsz = in->target->data_load32(buffer + 4);
    const uint32_t type = in->target->data_load32(buffer + 8);
    // The 8 compared bytes include the name's terminating zero. The sum is widened to 64 bits
    // because a descriptor size of 0xfffffff0 plus 20 would wrap to 4 in 32 bits.
    if (namesz != kNameSize || type != kNoteType || memcmp(buffer + 12, "APUinfo", 8) != 0 ||
        uint64_t{descsz} + 20 != size) {
      _kam_report_error("corrupt %s section in %pB", kApuinfo, in);
      failed = true;
      break;
    }
    // Values are read in the input's byte order, so equal entries match across inputs; a tail
    // shorter than 4 bytes is ignored.
    for (uint32_t off = 0; off + 4 <= descsz; off += 4)
      add_value(in->target->data_load32(buffer + 20 + off));
  }
  free(buffer);

  if (apuinfo_seen && !failed) {
    asection* out = kam_find_section(info->output, kApuinfo);
    // Three distinct values, for example, give 20 + 12 = 32 bytes.
    if (out != nullptr && !kam_assign_section_size(out, 20 + 4 * list_length()))
      _kam_report_error("warning: unable to set size of %s section in %pB", kApuinfo,
                        info->output);
  }
  return true;
}

void ppc_elf_write_merged_apuinfo(kam* output) {
  asection* sec = kam_find_section(output, kApuinfo);
  // Without an input note there is nothing merged, and under 20 bytes the header would overrun the
  // buffer.
  if (sec == nullptr || !apuinfo_seen || sec->size < 20) return;
  auto* buffer = static_cast<kam_byte*>(malloc(sec->size));
  if (buffer == nullptr) {
    _kam_report_error("failed to allocate space for new APUinfo section");
    free_list();
    return;
  }
  const uint64_t count = list_length();
  const uint64_t wanted = 20 + 4 * count;
  // The list was sized at gathering; a section of another size still gets
  // the note at its start, as far as it fits.
  output->target->data_store32(kNameSize, buffer);
  output->target->data_store32(static_cast<uint32_t>(4 * count), buffer + 4);
  output->target->data_store32(kNoteType, buffer + 8);
  memcpy(buffer + 12, "APUinfo", 8);
  uint64_t off = 20;
  // Bounded by the section size as well as the list, since the buffer was allocated to the section
  // size.
  for (const apu_node* n = apu_list; n != nullptr && off + 4 <= sec->size; n = n->next, off += 4)
    output->target->data_store32(n->value, buffer + off);
  if (wanted != sec->size) _kam_report_error("failed to compute new APUinfo section");
  // Never past the section: a note larger than the laid-out size is cut.
  const uint64_t length = wanted < sec->size ? wanted : sec->size;
  if (!kam_put_section_data(output, sec, buffer, 0, length))
    _kam_report_error("failed to install new APUinfo section");
  free(buffer);
  free_list();
}

bool ppc_elf_finish_object_write(kam* output) {
  ppc_elf_write_merged_apuinfo(output);
  return _kam_elf_check_osabi_features(output);
}

bool ppc_elf_skip_apuinfo_write(kam* /*output*/, asection* sec, kam_link_info* /*info*/,
                                kam_byte* /*contents*/) {
  // Tests the flag and not the list, so an empty merged note is also kept from the ordinary write.
  return apuinfo_seen && strcmp(sec->name, kApuinfo) == 0;
}

int ppc_elf_count_extra_segments(kam* output, kam_link_info* /*info*/) {
  int extra = 0;
  for (const char* name : {".sbss2", ".PPC.EMB.sbss0"}) {
    const asection* s = kam_find_section(output, name);
    if (s != nullptr && (s->flags & KAM_SEC_ALLOC) != 0) ++extra;
  }
  return extra;
}

flagword ppc_elf_section_flag_by_name(const char* name) {
  return name != nullptr && strcmp(name, "SHF_PPC_VLE") == 0 ? SHF_PPC_VLE : 0;
}

// Walks the segment map and cuts a PT_LOAD segment at the first code section whose VLE state
// differs from that of its first code section. With classic text, read-only data and VLE text, the
// old segment keeps two sections and a new one takes the third.
bool ppc_elf_split_vle_segments(kam* output, kam_link_info* /*info*/) {
  elf_output_layout* layout = elf_output_layout_of(output);
  if (layout == nullptr) return true;
  for (elf_segment_entry* m = layout->segment_map; m != nullptr; m = m->next) {
    if (m->p_type != PT_LOAD || m->section_count == 0) continue;
    uint64_t flags = PF_R;
    uint32_t j = 0;
    bool have_code = false;
    // Stops at the first code section, which fixes the VLE state the rest is compared with; data
    // sections before it add only write permission.
    for (; j < m->section_count; ++j) {
      const asection* s = m->sections[j];
      if ((s->flags & KAM_SEC_READONLY) == 0) flags |= PF_W;
      if ((s->flags & KAM_SEC_CODE) != 0) {
        flags |= PF_X;
        if (is_vle_code(s)) flags |= PF_PPC_VLE;
        have_code = true;
        break;
      }
    }
    // Zero can stand for no split, because the search starts at j + 1 and so finds 1 at the
    // lowest.
    uint32_t split_at = 0;
    if (have_code) {
      for (uint32_t k = j + 1; k < m->section_count; ++k) {
        const asection* s = m->sections[k];
        const uint64_t f = own_flags(s);
        if ((s->flags & KAM_SEC_CODE) != 0 && ((f ^ flags) & PF_PPC_VLE) != 0) {
          split_at = k;
          break;
        }
        // Reached only by sections that stay, so the flags of the part split off don't leak into
        // this segment.
        flags |= f;
      }
    }
    if (split_at == 0) {
      // Flags given beforehand are kept for an unsplit segment, but a split one takes the computed
      // flags below.
      if (!m->flags_given) m->p_flags = flags;
      continue;
    }
    m->p_flags = flags;
    m->flags_given = 1;
    const uint32_t rest = m->section_count - split_at;
    auto* n = static_cast<elf_segment_entry*>(
        kam_obj_alloc_zeroed(output, elf_segment_entry_bytes(rest)));
    if (n == nullptr) return false;
    n->p_type = PT_LOAD;
    n->section_count = rest;
    // The tail is copied before the old count shrinks; the old entry's array is left as it is.
    for (uint32_t k = 0; k < rest; ++k) n->sections[k] = m->sections[split_at + k];
    m->section_count = split_at;
    // A size given for the whole segment no longer fits the shortened one.
    m->size_given = 0;
    // Linked in directly after the current entry, so the loop visits the new segment next, sets
    // its flags and splits it again if the code kind changes once more.
    n->next = m->next;
    m->next = n;
  }
  return true;
}
