// Synthetic "@plt" symbols through the vector's make_synthetic_symbols
// slot, on shared libraries ld.lld made.  The PLT entry addresses come
// from the backend's plt_entry_address hook, which the PowerPC ports
// fill; here a stand-in spaces the entries 8 bytes apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf_test_util.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "output_harness.h"

namespace {

// Links one small shared library per PowerPC triple and asks the generic ELF routine for a named
// symbol at each PLT entry. The opened file's target is swapped for a local copy of its vector and
// backend, changed only in the synthetic symbol slot and the address hook. This hook puts entry i
// at the start of .plt plus 8 * i. The dynamic symbols are read first because the synthetic call
// takes them as input.
kam_vma eight_apart(kam_vma index, const asection* plt, const arelent*) {
  return plt->vma + 8 * index;
}

// The vector's private data points at the backend beside it, so a copied plt_vector would still
// refer to the original's backend.
struct plt_vector {
  elf_backend_data backend;
  kam_format_vector vector;
};

TEST(SyntheticPlt, NamesThroughTheVector) {
  vktest::scratch_dir dir;
  for (const char* triple : {"powerpc64le-unknown-freebsd15.1", "powerpc64-unknown-freebsd15.1",
                             "powerpc-unknown-freebsd15.1"}) {
    SCOPED_TRACE(triple);
    elftest::reset_library();
    const std::string obj = dir.file("calls.o"), lib = dir.file("libcalls.so");
    ASSERT_EQ(vktest::compile_c(triple,
                                "extern int ext_one(int);\nextern int ext_two(int);\n"
                                "int call(int x) { return ext_one(x) + ext_two(x + 1); }\n",
                                obj, {"-fPIC", "-O1"})
                  .status,
              0);
    const vktest::run_result l = vktest::run({"ld.lld", "-shared", "-o", lib, obj});
    ASSERT_EQ(l.status, 0) << l.err;

    bool ok = false;
    kam* abfd = elftest::open_object(lib, &ok);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(ok);
    plt_vector pv;
    const kam_format_vector* raw = elfout::raw_reloc_vector(abfd->target);
    pv.backend = *elf_backend_of_vector(raw);
    pv.backend.plt_entry_address = eight_apart;
    pv.vector = *raw;
    pv.vector.format_private_data = &pv.backend;
    // The generic routine, whatever the port's own slot holds.
    pv.vector.make_synthetic_symbols = _kam_elf_plt_synthetic_symbols;
    abfd->target = &pv.vector;

    const long bytes = abfd->target->dynsym_space_needed(abfd);
    ASSERT_GT(bytes, 0);
    // The space needed is in bytes, so it is divided into pointer slots.
    std::vector<asymbol*> dyn(static_cast<size_t>(bytes) / sizeof(asymbol*));
    const long ndyn = abfd->target->read_dynamic_symbols(abfd, dyn.data());
    ASSERT_GT(ndyn, 0);
    asymbol* out = nullptr;
    const long n = abfd->target->make_synthetic_symbols(abfd, 0, nullptr, ndyn, dyn.data(), &out);
    ASSERT_EQ(n, 2) << kam_error_text(kam_current_error());
    std::vector<std::string> names;
    asection* plt = kam_find_section(abfd, ".plt");
    ASSERT_NE(plt, nullptr);
    for (long i = 0; i < n; i++) {
      names.push_back(out[i].name);
      EXPECT_EQ(out[i].section, plt);
      // Values are relative to the section: entry 1 lies at plt->vma + 8 and gets value 8.
      EXPECT_EQ(out[i].value, 8u * static_cast<unsigned>(i));
      EXPECT_TRUE(out[i].flags & KAM_SYM_SYNTHETIC);
    }
    // Sorting keeps the check independent of the linker's PLT order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ext_one@plt", "ext_two@plt"}));
    free(out);
    // pv dies with this iteration, so the real target must return before the file is closed.
    abfd->target = raw;
    elftest::close_file(abfd);
  }
}

}  // namespace
