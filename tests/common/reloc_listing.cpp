/*
 * Turns relocations into text lines, once from the library's own reader and once from llvm-readelf
 * output, so that a test can compare the two maps directly. Both sides print numbers through the
 * same hex helper after the same masking and use the same keys, which is what makes equal
 * relocations give equal strings. The handle passed to library_relocs must already be recognised,
 * since its target vector supplies the readers.
 */
#include "common/reloc_listing.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "common/testutil.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/services.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace vktest {

opened_object::opened_object(const std::string& path, const kam_format_vector* only) {
  abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd == nullptr) return;
  // The probe list is not tied to the handle, so it is narrowed for this one recognition and put
  // back right after; otherwise later opens would probe ONLY as well.
  if (only != nullptr) _kam_recognize_use_targets_for_tests(&only, 1, nullptr);
  recognised = kam_recognize_format(abfd, kam_kind_object);
  if (only != nullptr) _kam_recognize_use_targets_for_tests(nullptr, 0, nullptr);
}

opened_object::~opened_object() {
  if (abfd != nullptr) kam_close_after_done(abfd);
}

namespace {

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%" PRIX64, v);
  return buf;
}

// For example address 0x10, kind R_X, symbol foo and addend -4 under a 32-bit mask give "0x10 R_X
// foo 0xFFFFFFFC".
std::string line_of(const arelent* r, uint64_t mask) {
  // Symbol index 0 is read as the absolute section's symbol.
  const bool none = r->symbol_slot == nullptr || r->symbol_slot == kam_section_symbol_slot(kam_abs_section());
  const asymbol* s = none ? nullptr : *r->symbol_slot;
  const std::string name = s != nullptr && s->name != nullptr ? s->name : "-";
  return hex(r->address & mask) + " " + (r->howto ? r->howto->display_name : "?") + " " + name +
         " " + hex(r->addend & mask);
}

// One slot more than BYTES asks for, and a single slot when BYTES is zero or negative, so data()
// points at real storage in either case.
template <typename T>
std::vector<T*> pointer_table(long bytes) {
  return std::vector<T*>(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(T*) + 1 : 1);
}

}  // namespace

std::map<std::string, reloc_lines> library_relocs(kam* abfd, bool dynamic, uint64_t mask) {
  std::map<std::string, reloc_lines> out;
  const kam_format_vector* v = abfd->target;
  if (dynamic) {
    const long bytes = v->dynsym_space_needed(abfd);
    auto syms = pointer_table<asymbol>(bytes);
    if (bytes > 0) (void)v->read_dynamic_symbols(abfd, syms.data());
    const long rbytes = v->dynreloc_space_needed(abfd);
    // No dynamic relocations, or no size for them, gives an empty map rather than a FAILED entry.
    if (rbytes <= 0) return out;
    auto rel = pointer_table<arelent>(rbytes);
    const long n = v->read_dynamic_relocs(abfd, rel.data(), syms.data());
    if (n < 0) {
      out["dynamic"] = {"FAILED"};
      return out;
    }
    for (long i = 0; i < n; ++i) out["dynamic"].push_back(line_of(rel[static_cast<size_t>(i)], mask));
    return out;
  }
  const long bytes = v->symtab_space_needed(abfd);
  auto syms = pointer_table<asymbol>(bytes);
  if (bytes > 0 && v->read_symbols(abfd, syms.data()) < 0) {
    out["symbols"] = {"FAILED"};
    return out;
  }
  for (asection* s = abfd->sections; s != nullptr; s = s->next) {
    if (s->reloc_count == 0) continue;
    // The prefix is added here so that the key equals the section name llvm-readelf prints, such
    // as .rela.text for .text.
    const std::string name = std::string(".rela") + s->name;
    auto rel = pointer_table<arelent>(kam_reloc_vector_size(abfd, s));
    const long n = kam_read_section_relocs(abfd, s, rel.data(), syms.data());
    if (n < 0) {
      out[name] = {"FAILED"};
      continue;
    }
    for (long i = 0; i < n; ++i) out[name].push_back(line_of(rel[static_cast<size_t>(i)], mask));
  }
  return out;
}

std::map<std::string, reloc_lines> readelf_relocs(const std::string& path, bool dynamic,
                                                  uint64_t mask) {
  std::map<std::string, reloc_lines> out;
  run_result r = run({"llvm-readelf", "--elf-output-style=LLVM",
                      dynamic ? "--dyn-relocations" : "-r", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream in(r.out);
  std::string line, current;
  // Offsets and addends in upper-case hex without leading zeros, negative
  // ones wrapped, kept to the mask.
  auto norm = [mask](const std::string& h) {
    // Takes "-0x4" to 0 - 4, which a 32-bit mask leaves as 0xFFFFFFFC, the form the library side
    // prints.
    const bool negative = h[0] == '-';
    uint64_t v = std::stoull(h.substr(negative ? 3 : 2), nullptr, 16);
    if (negative) v = 0 - v;
    return hex(v & mask);
  };
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Section") {
      std::string index;
      // A heading such as "Section (2) .rela.text {" yields the index "(2)", which is dropped, and
      // the name that keys the lines after it.
      words >> index >> current;
      continue;
    }
    if (first == "Dynamic") {
      current = "dynamic";
      continue;
    }
    if (first.rfind("0x", 0) != 0 || current.empty()) continue;
    std::string type, sym, addend;
    words >> type >> sym >> addend;
    out[current].push_back(norm(first) + " " + type + " " + sym + " " + norm(addend));
  }
  return out;
}

}  // namespace vktest
