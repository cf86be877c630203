// The floating-point ABI attribute merge and the machine choice shared by
// the PowerPC backends.

#include <cstdint>
#include <cstdlib>

#include "objfile/arch.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/link_info.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/ppc32/ppc_elf_object.h"
#include "objfile/section.h"

namespace {

// Merges the ABI attributes and e_flags of each PowerPC input into the link output, and picks an
// input's machine from its VLE sections or APUinfo note. ppc_elf_merge_object_flags drives the
// merge: byte order, floating-point attribute, vector and structure-return attributes, generic
// attributes, then header flags. Each attribute merge adopts the first meaningful value, remembers
// which input gave it, and names that file when a later input conflicts. That memory is file-scope
// state tied to one output, and the floating-point merge resets it, so it has to run before the
// other two.
constexpr uint32_t Tag_GNU_Power_ABI_FP = 4;
constexpr uint32_t SHF_PPC_VLE = 0x10000000;

// The inputs that last set the output's floating-point and long-double
// parts, for the output they were merged into.
struct abi_files {
  // Only compared with the current output to notice that a new link has begun.
  const kam* output;
  kam* fp;
  kam* long_double;
  kam* vector;
  kam* struct_return;
};
abi_files remembered;

// The file to name for the output's current value: the remembered input,
// or the output itself when the value came from elsewhere.
kam* named(kam* remembered_file, kam* obfd) {
  return remembered_file != nullptr ? remembered_file : obfd;
}

// The value of TAG in ABFD, for reading, and the output's slot for storing.
const elf_attr_value& attr_of(kam* abfd, uint32_t tag) {
  return kam_elf_known_attrs(abfd, ATTR_VENDOR_STD)[tag];
}
elf_attr_value& attr(kam* abfd, uint32_t tag) {
  return kam_elf_known_attrs_for_update(abfd, ATTR_VENDOR_STD)[tag];
}
elf_attr_value& fp_attr(kam* abfd) { return attr(abfd, Tag_GNU_Power_ABI_FP); }

// Replaces the whole value, so a caller that changes one part must pass the other part's bits
// along, as in out | in_fp.
void set_output(kam* obfd, uint32_t value) {
  elf_attr_value& a = fp_attr(obfd);
  a.kind = ATTR_KIND_INT;
  a.int_value = value;
}

// Changes the kind only; the integer value merged so far stays in place.
void mark_in_error(kam* obfd) { fp_attr(obfd).kind = ATTR_KIND_INT | ATTR_KIND_NEVER; }

}  // namespace

void ppc_elf_forget_abi_files() { remembered = {}; }

// The value packs two independent parts: bits 0-1 hold the floating-point ABI and bits 2-3 the
// long-double format. For an input of 5 and an output of 0, the first part stores 1 and the second
// stores 1 | 4 = 5. Zero in a part means the file states nothing about it.
bool ppc_elf_merge_fp_abi_attributes(kam* ibfd, kam_link_info* info) {
  kam* obfd = info->output;
  // Files remembered from another output must not be named in this link's messages.
  if (remembered.output != obfd) remembered = {obfd, nullptr, nullptr, nullptr, nullptr};
  const uint32_t in = attr_of(ibfd, Tag_GNU_Power_ABI_FP).int_value;
  uint32_t out = attr_of(obfd, Tag_GNU_Power_ABI_FP).int_value;
  if (in == out) return true;
  const bool shared = (ibfd->file_flags & KAM_FILE_DYNAMIC) != 0;
  bool failed = false;

  const uint32_t in_fp = in & 3;
  const uint32_t out_fp = out & 3;
  if (in_fp != 0) {
    kam* other = named(remembered.fp, obfd);
    bool conflict = true;
    if (out_fp == 0) {
      conflict = false;
      // A shared library neither sets the value nor is remembered, so the next ordinary input can
      // still decide it.
      if (!shared) {
        set_output(obfd, out | in_fp);
        remembered.fp = ibfd;
      }
    } else if (in_fp == 2 && out_fp != 2) {
      // The messages show the coding: 1 is double-precision hard float, 2 soft float and 3
      // single-precision hard float. The hard-float file is named first, hence the swapped
      // arguments in the mirrored case.
      _kam_report_error("%pB uses hard float, %pB uses soft float", other, ibfd);
    } else if (in_fp != 2 && out_fp == 2) {
      _kam_report_error("%pB uses hard float, %pB uses soft float", ibfd, other);
    } else if (in_fp == 3 && out_fp == 1) {
      _kam_report_error("%pB uses double-precision hard float, %pB uses single-precision hard float",
                        other, ibfd);
    } else if (in_fp == 1 && out_fp == 3) {
      _kam_report_error("%pB uses double-precision hard float, %pB uses single-precision hard float",
                        ibfd, other);
    } else {
      // Both parts are equal here; this is reached when only the long-double bits differ.
      conflict = false;
    }
    // The failure is only noted, so that a long-double conflict in the same input is reported too.
    if (conflict && !shared) failed = true;
  }

  // Read again because the floating-point step may have just stored its bits; the old value would
  // wipe them out in set_output.
  out = attr_of(obfd, Tag_GNU_Power_ABI_FP).int_value;
  const uint32_t in_ld = in & 0xc;
  const uint32_t out_ld = out & 0xc;
  if (in_ld != 0) {
    kam* other = named(remembered.long_double, obfd);
    bool conflict = true;
    if (out_ld == 0) {
      conflict = false;
      if (!shared) {
        set_output(obfd, out | in_ld);
        remembered.long_double = ibfd;
      }
    } else if (in_ld == 8 && out_ld != 8) {
      // Here 4 is IBM long double, 8 is 64-bit and 12 is IEEE. Both 4 and 12 are 128 bits wide, so
      // 8 is tested against them first.
      _kam_report_error("%pB uses 64-bit long double, %pB uses 128-bit long double", ibfd, other);
    } else if (in_ld != 8 && out_ld == 8) {
      _kam_report_error("%pB uses 64-bit long double, %pB uses 128-bit long double", other, ibfd);
    } else if (in_ld == 12 && out_ld == 4) {
      _kam_report_error("%pB uses IBM long double, %pB uses IEEE long double", other, ibfd);
    } else if (in_ld == 4 && out_ld == 12) {
      _kam_report_error("%pB uses IBM long double, %pB uses IEEE long double", ibfd, other);
    } else {
      conflict = false;
    }
    if (conflict) {
      // Returning early loses nothing, since failed is never set for a shared library.
      if (shared) return true;
      mark_in_error(obfd);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
  }

  if (failed) {
    mark_in_error(obfd);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  return true;
}

// VLE sections take precedence and end the search at once. Otherwise the note's entries are folded
// into one machine number, and an unreadable or absent note leaves the machine as it was.
bool ppc_elf_machine_from_apuinfo(kam* abfd) {
  const kam_cpu_desc* cpu = kam_file_cpu_desc(abfd);
  if (cpu != nullptr && cpu->bits_per_word == 32 && abfd->target->data_endian == KAM_ENDIAN_BIG) {
    for (asection* s = abfd->sections; s != nullptr; s = s->next) {
      const elf_section_record* sr = elf_section_of(s);
      if (sr != nullptr && (sr->this_hdr.sh_flags & SHF_PPC_VLE) != 0) {
        kam_set_cpu_desc(abfd, kam_find_cpu(kam_arch_powerpc, 84));
        return true;
      }
    }
  }

  asection* note = kam_find_section(abfd, ".PPC.EMB.apuinfo");
  // A note needs a 20-byte header (three words and an 8-byte name) plus at least one 4-byte entry.
  if (note == nullptr || note->size < 24 || !(note->flags & KAM_SEC_HAS_CONTENTS)) return true;
  kam_byte* data = nullptr;
  if (!kam_malloc_and_get_section(abfd, note, &data)) return true;
  const uint64_t size = note->size;
  const uint64_t desc_size = abfd->target->data_load32(data + 4);
  int64_t mach = 0;
  // Entries run from byte 20 to 20 + the descriptor size, within the note.
  const uint64_t end = desc_size > size - 20 ? size : 20 + desc_size;
  // The descriptor size comes from the file, so end is capped at the section size: a 28-byte note
  // claiming 100 descriptor bytes stops at 28, after two entries.
  for (uint64_t off = 20; off + 4 <= end; off += 4) {
    // The upper half of an entry is the unit's identifier; the lower half is ignored.
    const uint64_t apu = abfd->target->data_load32(data + off) >> 16;
    if (apu == 256 || apu == 257 || apu == 258) {
      if (mach != 84) mach = 500;
    } else if (apu == 260) {
      mach = 84;
    } else if (apu > 255) {
      mach = -1;
    } else if (apu == 65 || apu == 66) {
      // Identifiers 65 and 66 set 83 only when nothing was chosen before, and 64 and 67 refine
      // only an existing 83. Entries 65 then 64 thus give 5001, while 64 alone leaves 0.
      if (mach == 0) mach = 83;
    } else if (apu == 64 || apu == 67) {
      if (mach == 83) mach = 5001;
    } else {
      mach = -1;
    }
  }
  free(data);
  // 0 means no hint and -1 an unrecognised mix; both keep the current machine, as does a number
  // that no later descriptor in the chain carries.
  if (mach != 0 && mach != -1 && cpu != nullptr) {
    for (const kam_cpu_desc* d = cpu->next; d != nullptr; d = d->next) {
      if (d->mach == static_cast<uint64_t>(mach)) {
        kam_set_cpu_desc(abfd, d);
        break;
      }
    }
  }
  return true;
}

namespace {

constexpr uint32_t Tag_GNU_Power_ABI_Vector = 8;
constexpr uint32_t Tag_GNU_Power_ABI_Struct_Return = 12;

constexpr uint32_t EF_PPC_EMB = 0x80000000;
constexpr uint32_t EF_PPC_RELOCATABLE = 0x00010000;
constexpr uint32_t EF_PPC_RELOCATABLE_LIB = 0x00008000;
// All bits except the three flags above, which are merged by their own rules: the complement of
// 0x80018000.
constexpr uint32_t kMustAgree = 0x7ffe7fff;

void set_attr(kam* obfd, uint32_t tag, uint32_t value) {
  elf_attr_value& a = attr(obfd, tag);
  a.kind = ATTR_KIND_INT;
  a.int_value = value;
}

void attr_in_error(kam* obfd, uint32_t tag) { attr(obfd, tag).kind = ATTR_KIND_INT | ATTR_KIND_NEVER; }

// The ELF check comes before the backend and object lookups that depend on it. The object_id test
// is what permits the later cast of private_data to ppc32_object_data.
bool is_ppc32_elf(const kam* abfd) {
  return abfd != nullptr && kam_is_elf(abfd) && abfd->private_data != nullptr &&
         elf_backend_of(abfd)->target_kind == ELF_TARGET_PPC32 &&
         elf_object_of(abfd)->object_id == ELF_TARGET_PPC32;
}

// The vector ABI (tag 8); false when the two conflict.
bool merge_vector_abi(kam* ibfd, kam* obfd) {
  const uint32_t in = attr_of(ibfd, Tag_GNU_Power_ABI_Vector).int_value;
  const uint32_t out = attr_of(obfd, Tag_GNU_Power_ABI_Vector).int_value;
  if (in == out) return true;
  const uint32_t i = in & 3;
  if (i == 0) return true;
  const uint32_t o = out & 3;
  // Value 1 is compatible with the specific ABIs 2 and 3, so a specific input replaces an output
  // of 0 or 1.
  if (o == 0 || (i != 1 && o == 1)) {
    set_attr(obfd, Tag_GNU_Power_ABI_Vector, i);
    remembered.vector = ibfd;
    return true;
  }
  if (i == 1 || i == o) return true;
  kam* other = named(remembered.vector, obfd);
  // Only 2 and 3 can meet here, and the smaller one, 2, is AltiVec.
  if (o < i)
    _kam_report_error("%pB uses AltiVec vector ABI, %pB uses SPE vector ABI", other, ibfd);
  else
    _kam_report_error("%pB uses AltiVec vector ABI, %pB uses SPE vector ABI", ibfd, other);
  attr_in_error(obfd, Tag_GNU_Power_ABI_Vector);
  return false;
}

// The small-structure return ABI (tag 12); false when the two conflict.
bool merge_struct_return_abi(kam* ibfd, kam* obfd) {
  const uint32_t in = attr_of(ibfd, Tag_GNU_Power_ABI_Struct_Return).int_value;
  const uint32_t out = attr_of(obfd, Tag_GNU_Power_ABI_Struct_Return).int_value;
  if (in == out) return true;
  const uint32_t i = in & 3;
  // Only 1 (returned in r3/r4) and 2 (returned in memory) take part; other values put no demand on
  // the output.
  if (i != 1 && i != 2) return true;
  const uint32_t o = out & 3;
  if (o == 0) {
    set_attr(obfd, Tag_GNU_Power_ABI_Struct_Return, i);
    remembered.struct_return = ibfd;
    return true;
  }
  if (o == i) return true;
  kam* other = named(remembered.struct_return, obfd);
  if (o < i)
    _kam_report_error("%pB uses r3/r4 for small structure returns, %pB uses memory", other, ibfd);
  else
    _kam_report_error("%pB uses r3/r4 for small structure returns, %pB uses memory", ibfd, other);
  attr_in_error(obfd, Tag_GNU_Power_ABI_Struct_Return);
  return false;
}

}  // namespace

bool ppc_elf_merge_object_flags(kam* ibfd, kam_link_info* info) {
  kam* obfd = info->output;
  if (!is_ppc32_elf(ibfd) || !is_ppc32_elf(obfd)) return true;
  if (!_kam_check_byte_order_match(ibfd, info)) return false;
  if (!ppc_elf_merge_fp_abi_attributes(ibfd, info)) return false;
  // The result is held back so that a structure-return conflict is reported in the same run.
  const bool vector_ok = merge_vector_abi(ibfd, obfd);
  if (!merge_struct_return_abi(ibfd, obfd)) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (!vector_ok) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (!_kam_elf_merge_attributes(ibfd, info)) return false;

  if ((ibfd->file_flags & KAM_FILE_DYNAMIC) != 0) return true;
  auto* orec = static_cast<ppc32_object_data*>(obfd->private_data);
  const uint32_t in = static_cast<uint32_t>(elf_header_of(ibfd)->e_flags);
  const uint32_t before = static_cast<uint32_t>(orec->elf.ehdr.e_flags);
  // The first non-shared input supplies the flags whole; later ones are merged into them.
  if (!orec->e_flags_initialised) {
    orec->elf.ehdr.e_flags = in;
    orec->e_flags_initialised = 1;
    return true;
  }
  if (in == before) return true;

  constexpr uint32_t kRelocatable = EF_PPC_RELOCATABLE | EF_PPC_RELOCATABLE_LIB;
  bool error = false;
  // Code built for the library variant may mix with either kind, so only -mrelocatable against
  // code with neither flag is an error.
  if ((in & EF_PPC_RELOCATABLE) != 0 && (before & kRelocatable) == 0) {
    _kam_report_error("%pB: compiled with -mrelocatable and linked with modules compiled normally",
                      ibfd);
    error = true;
  } else if ((in & kRelocatable) == 0 && (before & EF_PPC_RELOCATABLE) != 0) {
    _kam_report_error("%pB: compiled normally and linked with modules compiled with -mrelocatable",
                      ibfd);
    error = true;
  }
  uint32_t out = before;
  // The library flag survives only while each input has it. If it is lost but both sides were
  // relocatable in some form, the plain flag takes over: 0x10000 merged into 0x8000 gives 0x10000.
  if ((in & EF_PPC_RELOCATABLE_LIB) == 0) out &= ~EF_PPC_RELOCATABLE_LIB;
  if ((out & EF_PPC_RELOCATABLE_LIB) == 0 && (in & kRelocatable) != 0 &&
      (before & kRelocatable) != 0)
    out |= EF_PPC_RELOCATABLE;
  out |= in & EF_PPC_EMB;
  orec->elf.ehdr.e_flags = out;
  // Compares against the flags from before this merge, so the bits handled above can't cause a
  // mismatch.
  if ((in & kMustAgree) != (before & kMustAgree)) {
    _kam_report_error("%pB: uses different e_flags (%#x) fields than previous modules (%#x)", ibfd,
                      in & kMustAgree, before & kMustAgree);
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (error) {
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  return true;
}
