// Damaged objects and archives: bytes of clang and llvm-mc objects changed
// at random (with a fixed seed) must make symbol intake, relocation reading
// and member selection fail or succeed, never crash or read out of bounds
// (the sanitizer build checks the second).
#include <gtest/gtest.h>

#include <random>

#include "elflink/elflink_fixture.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

class Damage : public elflinktest::tool_test {};

// Adds PATH's symbols and reads every section's relocations; 0 when the
// file was refused, 1 when its symbols failed, 2 when they went in.
int exercise(link_fixture& fx, const std::string& path, kam_format_kind kind) {
  kam* f = elflinktest::open_as(path, kind);
  if (f == nullptr) return 0;
  fx.opened.push_back(f);
  const int result = fx.add(f) ? 2 : 1;
  if (kind != kam_kind_object) return result;
  for (asection* s = f->sections; s != nullptr; s = s->next) {
    Elf_Internal_Rela* r = _kam_elf_load_relocs(f, s, nullptr, nullptr, false);
    _kam_elf_free_relocs(s, r);
  }
  return result;
}

TEST_F(Damage, RandomBytesNeverCrashTheIntake) {
  const std::string a = elflinktest::compile_fixture(dir, "syms_a.c", "a.o", {"-fcommon"});
  const std::string x = elflinktest::compile_fixture(dir, "inline_x.cpp", "x.o");
  ASSERT_FALSE(a.empty() || x.empty());
  const std::string lib = elflinktest::archive(dir, "lib.a", {a, x});
  std::mt19937 rng(2);
  objtest::reporter_capture quiet;
  int outcomes[3] = {0, 0, 0};
  for (const std::string& source : {a, x, lib}) {
    const auto original = vktest::read_bytes(source);
    const bool is_archive = source == lib;
    for (int round = 0; round < 300; round++) {
      auto bytes = original;
      const int changes = 1 + static_cast<int>(rng() % 8);
      for (int c = 0; c < changes; c++) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 3) {
          case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
          case 1: bytes[at] = 0xff; break;
          default: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        }
      }
      const std::string path = dir.file("damaged" + std::to_string(round) + (is_archive ? ".a" : ".o"));
      vktest::write_bytes(path, bytes);
      link_fixture fx;
      // A reference to a name of each input first, so that archives pull.
      for (const char* n : {"weak_fn", "_Z6call_xi"})
        _kam_generic_link_add_one_symbol(&fx.info, fx.output, n, 0, kam_und_section(), 0, nullptr,
                                         false, false, nullptr);
      outcomes[exercise(fx, path, is_archive ? kam_kind_archive : kam_kind_object)]++;
    }
  }
  EXPECT_EQ(outcomes[0] + outcomes[1] + outcomes[2], 900);
  // Most damage still leaves a readable file: the intake did run.
  EXPECT_GT(outcomes[2], 300) << outcomes[0] << " " << outcomes[1];
  EXPECT_GT(outcomes[1], 0) << outcomes[0] << " " << outcomes[2];
}

}  // namespace
