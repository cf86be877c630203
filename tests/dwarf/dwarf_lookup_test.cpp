// Source lookups of linked programs and of objects: every instruction
// address of a program built by clang from C and C++ units (three triples,
// -O0 and -O2 with inlining, DWARF 4 and 5) and linked by ld.lld gives the
// file, line, function (linkage name) and inlined-by chain that
// llvm-symbolizer gives.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf/dwarf2.h"
#include "dwarf_test_util.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

struct program_case {
  const char* triple;
  const char* optimise;
  const char* dwarf;
};

std::string case_name(const program_case& c) {
  std::string t = c.triple;
  return t.substr(0, t.find('-')) + "_" + (c.optimise + 1) + "_" + "dwarf" + (c.dwarf + 8);
}

vktest::scratch_dir& scratch() {
  static vktest::scratch_dir dir;
  return dir;
}

// Compiles the two units of the fixture program and links them with
// ld.lld; returns the program's path.
std::string build_program(const program_case& c) {
  static std::map<std::string, std::string> made;
  const std::string key = case_name(c);
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::vector<std::string> objects;
  for (const char* unit : {"dwarf_lines_main.c", "dwarf_lines_util.c", "dwarf_lines_cxx.cpp"}) {
    const std::string obj = scratch().file(key + "_" + unit + ".o");
    vktest::run_result r = vktest::run(
        {"clang", std::string("--target=") + c.triple, "-c", "-fintegrated-as", c.optimise, "-g",
         c.dwarf, "-ffreestanding", "-fno-builtin", "-fno-exceptions", "-fno-rtti", "-I",
         vktest::fixture(""), vktest::fixture(unit), "-o", obj});
    EXPECT_EQ(r.status, 0) << r.err;
    objects.push_back(obj);
  }
  const std::string out = scratch().file(key);
  std::vector<std::string> argv = {"ld.lld", "-static", "-e", "_start", "-o", out};
  argv.insert(argv.end(), objects.begin(), objects.end());
  vktest::run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  made[key] = out;
  return out;
}

// One answer: the innermost frame first, then each inlined-by caller, as
// "function\nfile:line\n" lines.
std::string our_frames(kam* abfd, asection* text, uint64_t address) {
  const char* file = nullptr;
  const char* function = nullptr;
  unsigned line = 0;
  unsigned discriminator = 0;
  auto frame = [](const char* fn, const char* fl, unsigned ln) {
    return std::string(fn != nullptr ? fn : "??") + "\n" + (fl != nullptr ? fl : "??") + ":" +
           std::to_string(fl != nullptr ? ln : 0) + "\n";
  };
  if (!abfd->target->locate_source_line(abfd, abfd->out_symbols, text, address - text->vma,
                                        &file, &function, &line, &discriminator))
    return frame(nullptr, nullptr, 0);
  std::string out = frame(function, file, line);
  while (abfd->target->locate_inline_caller(abfd, &file, &function, &line))
    out += frame(function, file, line);
  return out;
}

// llvm-symbolizer's answers for ADDRESSES, the column dropped.
std::vector<std::string> symbolizer_frames(const std::string& program,
                                           const std::vector<uint64_t>& addresses) {
  std::string input;
  char buf[32];
  for (uint64_t a : addresses) {
    snprintf(buf, sizeof buf, "0x%" PRIx64 "\n", a);
    input += buf;
  }
  vktest::run_result r = vktest::run({"llvm-symbolizer", "--obj=" + program, "--inlining",
                                      "--functions=linkage", "--no-demangle",
                                      "--output-style=LLVM"},
                                     input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> answers;
  std::istringstream in(r.out);
  std::string fn, loc, current;
  while (std::getline(in, fn)) {
    if (fn.empty()) {
      answers.push_back(current);
      current.clear();
      continue;
    }
    std::getline(in, loc);
    // file:line:column -> file:line
    loc = loc.substr(0, loc.rfind(':'));
    current += fn + "\n" + loc + "\n";
  }
  if (!current.empty()) answers.push_back(current);
  return answers;
}

// The function symbols of PROGRAM by address, as llvm-nm lists them.
std::map<uint64_t, std::string> function_symbols(const std::string& program) {
  vktest::run_result r = vktest::run({"llvm-nm", "--defined-only", program});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<uint64_t, std::string> out;
  std::istringstream in(r.out);
  std::string address, type, name;
  while (in >> address >> type >> name)
    if (type == "t" || type == "T" || type == "W" || type == "w")
      out[std::stoull(address, nullptr, 16)] = name;
  return out;
}

// Where the debug information names no function (padding between
// functions, the end of a sequence), llvm-symbolizer answers "??"; the
// lookup then takes the nearest function symbol at or before the address
// from the symbol table, with its file symbol when no line is known.  The
// answer is still right when the file and line agree and the function is
// that symbol.
bool same_without_function(const std::string& ours, const std::string& theirs,
                           const std::map<uint64_t, std::string>& symbols, uint64_t address) {
  if (theirs.rfind("??\n", 0) != 0 || std::count(theirs.begin(), theirs.end(), '\n') != 2 ||
      std::count(ours.begin(), ours.end(), '\n') != 2)
    return false;
  auto it = symbols.upper_bound(address);
  if (it == symbols.begin()) return false;
  --it;
  const std::string their_loc = theirs.substr(3);
  const std::string our_fn = ours.substr(0, ours.find('\n'));
  const std::string our_loc = ours.substr(ours.find('\n') + 1);
  if (our_fn != it->second) return false;
  if (their_loc == "??:0\n") return our_loc.size() >= 3 && our_loc.substr(our_loc.size() - 3) == ":0\n";
  return our_loc == their_loc;
}

class ProgramLookupTest : public ::testing::TestWithParam<program_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(ProgramLookupTest, EveryInstructionMatchesSymbolizer) {
  const std::string program = build_program(GetParam());
  kam* abfd = kam_open_for_reading(program.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(kam_recognize_format(abfd, kam_kind_object));
  ASSERT_TRUE(kam_link_fetch_symbol_table(abfd));
  asection* text = kam_find_section(abfd, ".text");
  ASSERT_NE(text, nullptr);
  std::vector<uint64_t> addresses;
  for (uint64_t a = text->vma; a < text->vma + text->size; a += 4) addresses.push_back(a);
  const std::vector<std::string> theirs = symbolizer_frames(program, addresses);
  const std::map<uint64_t, std::string> symbols = function_symbols(program);
  ASSERT_EQ(theirs.size(), addresses.size());

  int mismatches = 0;
  int inlined = 0;
  std::string shown;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string ours = our_frames(abfd, text, addresses[i]);
    if (std::count(theirs[i].begin(), theirs[i].end(), '\n') > 2) ++inlined;
    if (ours == theirs[i] || same_without_function(ours, theirs[i], symbols, addresses[i]))
      continue;
    if (++mismatches <= 8) {
      char buf[32];
      snprintf(buf, sizeof buf, "0x%" PRIx64, addresses[i]);
      shown += std::string("at ") + buf + "\n ours:\n" + ours + " llvm-symbolizer:\n" + theirs[i];
    }
  }
  EXPECT_EQ(mismatches, 0) << shown;
  // The optimised programs do exercise the inlined-by chain.
  if (std::string(GetParam().optimise) == "-O2") {
    EXPECT_GT(inlined, 0);
  }
  kam_close_after_done(abfd);
}

std::vector<program_case> program_cases() {
  std::vector<program_case> out;
  for (const char* t : {"powerpc64-unknown-freebsd15.1", "powerpc64le-unknown-freebsd15.1",
                        "powerpc-unknown-freebsd15.1"})
    for (const char* o : {"-O0", "-O2"})
      for (const char* d : {"-gdwarf-4", "-gdwarf-5"}) out.push_back({t, o, d});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramLookupTest, ::testing::ValuesIn(program_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace

// ---------------------------------------------------------------------------
// Lookups in a relocatable object: by symbol, by address in code and data,
// and the section addresses placed for the time of a lookup.

namespace {

const char kObjectSource[] =
    "int counter = 3;\n"
    "static int hidden;\n"
    "int add(int a, int b) {\n"
    "  return a + b + hidden;\n"
    "}\n"
    "int twice(int x) {\n"
    "  return add(x, x);\n"
    "}\n";

struct object_under_test {
  std::string source;
  kam* abfd = nullptr;
  ~object_under_test() {
    if (abfd != nullptr) kam_close_after_done(abfd);
  }
  asymbol* symbol(const char* name) const {
    for (asymbol** p = abfd->out_symbols; *p != nullptr; ++p)
      if (strcmp((*p)->name, name) == 0) return *p;
    return nullptr;
  }
  std::vector<uint64_t> addresses() const {
    std::vector<uint64_t> out;
    for (asection* s = abfd->sections; s != nullptr; s = s->next) out.push_back(s->vma);
    return out;
  }
};

void open_object(object_under_test* o, const char* triple) {
  static int counter = 0;
  const std::string dir = scratch().file("obj" + std::to_string(counter++));
  vktest::run({"mkdir", "-p", dir});
  o->source = dir + "/o.c";
  vktest::write_file(o->source, kObjectSource);
  const std::string obj = dir + "/o.o";
  vktest::run_result r =
      vktest::run({"clang", std::string("--target=") + triple, "-c", "-fintegrated-as", "-O0",
                   "-g", "-ffreestanding", "-fdata-sections", o->source, "-o", obj});
  ASSERT_EQ(r.status, 0) << r.err;
  o->abfd = kam_open_for_reading(obj.c_str(), nullptr);
  ASSERT_NE(o->abfd, nullptr);
  ASSERT_TRUE(kam_recognize_format(o->abfd, kam_kind_object));
  ASSERT_TRUE(kam_link_fetch_symbol_table(o->abfd));
}

class ObjectLookupTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

TEST_P(ObjectLookupTest, SymbolsCodeAndData) {
  dwtest::relocating_targets targets;
  object_under_test o;
  open_object(&o, GetParam());
  kam* abfd = o.abfd;
  const std::vector<uint64_t> before = o.addresses();
  const char* file = nullptr;
  unsigned line = 0;

  // By symbol: functions and a variable with a fixed address.
  for (auto [name, expected] : {std::pair{"add", 3u}, {"twice", 6u}, {"counter", 1u}}) {
    asymbol* sym = o.symbol(name);
    ASSERT_NE(sym, nullptr) << name;
    ASSERT_TRUE(abfd->target->locate_symbol_line(abfd, abfd->out_symbols, sym, &file, &line))
        << name;
    EXPECT_EQ(std::string(file), o.source) << name;
    EXPECT_EQ(line, expected) << name;
    EXPECT_EQ(o.addresses(), before);
  }

  // By address in code: the call in twice() is on line 7.
  asymbol* twice = o.symbol("twice");
  const char* function = nullptr;
  unsigned disc = 0;
  bool seven = false;
  for (uint64_t off = 0; off < 0x40; off += 4) {
    if (!abfd->target->locate_source_line(abfd, abfd->out_symbols, twice->section,
                                          twice->value + off, &file, &function, &line, &disc))
      continue;
    EXPECT_STREQ(function, "twice");
    seven = seven || line == 7;
  }
  EXPECT_TRUE(seven);
  EXPECT_EQ(o.addresses(), before);

  // By address in a data section: the variable's symbol there answers.
  asymbol* counter = o.symbol("counter");
  ASSERT_TRUE(abfd->target->locate_source_line(abfd, abfd->out_symbols, counter->section,
                                               counter->value, &file, &function, &line, &disc));
  EXPECT_EQ(std::string(file), o.source);
  EXPECT_EQ(line, 1u);
  EXPECT_EQ(o.addresses(), before);

  // Past every unit: whatever answers, the addresses are back.
  abfd->target->locate_source_line(abfd, abfd->out_symbols, twice->section, 0x100000, &file,
                                   &function, &line, &disc);
  EXPECT_EQ(o.addresses(), before);
}

TEST_P(ObjectLookupTest, NameIndexesAfterAHundredSymbolLookups) {
  dwtest::relocating_targets targets;
  object_under_test o;
  open_object(&o, GetParam());
  kam* abfd = o.abfd;
  elf_object_record* rec = elf_object_of(abfd);
  asymbol* add = o.symbol("add");
  asymbol* counter = o.symbol("counter");
  const char* file = nullptr;
  unsigned line = 0;
  for (int i = 1; i <= 101; ++i) {
    asymbol* sym = i % 2 != 0 ? add : counter;
    ASSERT_TRUE(abfd->target->locate_symbol_line(abfd, abfd->out_symbols, sym, &file, &line));
    EXPECT_EQ(line, sym == add ? 3u : 1u) << i;
    auto* stash = static_cast<dwarf2_debug*>(rec->dwarf2_find_line_info);
    // The 100th lookup still walks the units; the 101st builds the indexes.
    EXPECT_EQ(stash->name_index_state, i <= 100 ? 0 : 1) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Triples, ObjectLookupTest,
                         ::testing::Values("powerpc64-unknown-freebsd15.1",
                                           "powerpc64le-unknown-freebsd15.1",
                                           "powerpc-unknown-freebsd15.1"),
                         [](const auto& info) {
                           std::string t = info.param;
                           return t.substr(0, t.find('-'));
                         });

}  // namespace
