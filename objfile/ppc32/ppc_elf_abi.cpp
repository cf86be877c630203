// The floating-point ABI attribute merge and the machine choice shared by
// the PowerPC backends.

#include <cstdint>
#include <cstdlib>

#include "objfile/arch.h"
#include "objfile/elf/elf_attributes.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/link_info.h"
#include "objfile/ppc32/ppc_elf.h"
#include "objfile/section.h"

namespace {

constexpr uint32_t Tag_GNU_Power_ABI_FP = 4;
constexpr uint32_t SHF_PPC_VLE = 0x10000000;

// The inputs that last set the output's floating-point and long-double
// parts, for the output they were merged into.
struct abi_files {
  const kam* output;
  kam* fp;
  kam* long_double;
};
abi_files remembered;

// The file to name for the output's current value: the remembered input,
// or the output itself when the value came from elsewhere.
kam* named(kam* remembered_file, kam* obfd) {
  return remembered_file != nullptr ? remembered_file : obfd;
}

elf_attr_value& fp_attr(kam* abfd) {
  return elf_object_of(abfd)->known_obj_attributes[ATTR_VENDOR_STD][Tag_GNU_Power_ABI_FP];
}

void set_output(kam* obfd, uint32_t value) {
  elf_attr_value& a = fp_attr(obfd);
  a.kind = ATTR_KIND_INT;
  a.int_value = value;
}

void mark_in_error(kam* obfd) { fp_attr(obfd).kind = ATTR_KIND_INT | ATTR_KIND_NEVER; }

}  // namespace

void ppc_elf_forget_abi_files() { remembered = {}; }

bool ppc_elf_merge_fp_abi_attributes(kam* ibfd, kam_link_info* info) {
  kam* obfd = info->output;
  if (remembered.output != obfd) remembered = {obfd, nullptr, nullptr};
  const uint32_t in = fp_attr(ibfd).int_value;
  uint32_t out = fp_attr(obfd).int_value;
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
      if (!shared) {
        set_output(obfd, out | in_fp);
        remembered.fp = ibfd;
      }
    } else if (in_fp == 2 && out_fp != 2) {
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
      conflict = false;
    }
    if (conflict && !shared) failed = true;
  }

  out = fp_attr(obfd).int_value;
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
  if (note == nullptr || note->size < 24 || !(note->flags & KAM_SEC_HAS_CONTENTS)) return true;
  kam_byte* data = nullptr;
  if (!kam_malloc_and_get_section(abfd, note, &data)) return true;
  const uint64_t size = note->size;
  const uint64_t desc_size = abfd->target->data_load32(data + 4);
  int64_t mach = 0;
  // Entries run from byte 20 to 20 + the descriptor size, within the note.
  const uint64_t end = desc_size > size - 20 ? size : 20 + desc_size;
  for (uint64_t off = 20; off + 4 <= end; off += 4) {
    const uint64_t apu = abfd->target->data_load32(data + off) >> 16;
    if (apu == 256 || apu == 257 || apu == 258) {
      if (mach != 84) mach = 500;
    } else if (apu == 260) {
      mach = 84;
    } else if (apu > 255) {
      mach = -1;
    } else if (apu == 65 || apu == 66) {
      if (mach == 0) mach = 83;
    } else if (apu == 64 || apu == 67) {
      if (mach == 83) mach = 5001;
    } else {
      mach = -1;
    }
  }
  free(data);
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
