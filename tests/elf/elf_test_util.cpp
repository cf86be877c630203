/*
 * These helpers open object files through the library under test and list their sections by
 * parsing llvm-readelf's text, so a test can compare the library's view with an independent one.
 * open_object narrows the library's target list while it probes and hands back a handle to be
 * released with close_file. readelf_sections runs the tool, then walks its output line by line,
 * filling one record between "Section {" and its closing brace.
 */
#include "elf_test_util.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/testutil.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"
#include "objfile/targets.h"

namespace elftest {

namespace {



// Base 0 accepts both decimal and 0x-prefixed text; text that starts with no number gives 0.
uint64_t number(const std::string& s) { return strtoull(s.c_str(), nullptr, 0); }

// The text in the last "(...)" of S.
uint64_t paren_number(const std::string& s) {
  // The value sits in the last pair, so "SHT_PROGBITS (0x1)" gives 1; a missing or reversed pair
  // gives 0.
  size_t open = s.rfind('(');
  size_t close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return 0;
  return number(s.substr(open + 1, close - open - 1));
}
}  // namespace




kam* open_object(const std::string& path, bool* recognised, flagword flags, const char* target) {
  *recognised = false;
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd == nullptr) return nullptr;
  abfd->file_flags |= flags;
  // A named target is the only vector probed.
  const kam_format_vector* only = target != nullptr ? kam_target_by_name(target) : nullptr;
  EXPECT_TRUE(target == nullptr || only != nullptr) << target;
  if (only != nullptr) _kam_recognize_use_targets_for_tests(&only, 1, nullptr);
  *recognised = kam_recognize_format(abfd, kam_kind_object);
  // The override outlives the call that set it, so it is undone here, whether or not recognition
  // succeeded, before later opens probe.
  if (only != nullptr) _kam_recognize_use_targets_for_tests(nullptr, 0, nullptr);
  return abfd;
}

void close_file(kam* abfd) {
  if (abfd != nullptr) kam_finish_and_close(abfd);
}

std::vector<readelf_section> readelf_sections(const std::string& path) {
  std::vector<readelf_section> out;
  vktest::run_result r = vktest::run({"llvm-readelf", "--elf-output-style=LLVM", "-S", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  if (r.status != 0) return out;
  std::istringstream in(r.out);
  std::string line;
  readelf_section cur;
  bool inside = false;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    std::string t = line.substr(b);
    if (t == "Section {") {
      cur = readelf_section();
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (t == "}") {
      out.push_back(cur);
      inside = false;
      continue;
    }
    size_t colon = t.find(':');
    if (colon == std::string::npos) {
      // The flags header has no colon: "Flags [ (0x6)" gives 6. The flag names listed below it
      // have none either and are skipped.
      if (t.rfind("Flags [", 0) == 0) cur.flags = paren_number(t);
      continue;
    }
    std::string key = t.substr(0, colon);
    std::string val = t.substr(colon + 1);
    size_t vb = val.find_first_not_of(' ');
    val = vb == std::string::npos ? "" : val.substr(vb);
    if (key == "Index") cur.index = static_cast<unsigned>(number(val));
    else if (key == "Name") {
      // The name ends at the last " (", so ".text (1)" gives ".text"; an unnamed section leaves
      // just "(0)" and gets an empty name.
      size_t open = val.rfind(" (");
      cur.name = open == std::string::npos ? std::string() : val.substr(0, open);
      if (val.rfind("(", 0) == 0) cur.name.clear();
    } else if (key == "Type") cur.type = paren_number(val);
    else if (key == "Address") cur.address = number(val);
    else if (key == "Offset") cur.offset = number(val);
    else if (key == "Size") cur.size = number(val);
    else if (key == "Link") cur.link = number(val);
    else if (key == "Info") cur.info = number(val);
    else if (key == "AddressAlignment") cur.alignment = number(val);
    else if (key == "EntrySize") cur.entsize = number(val);
  }
  return out;
}

}  // namespace elftest
