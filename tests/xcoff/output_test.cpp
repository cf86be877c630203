// XCOFF executables and shared objects written by vk when the output format
// is chosen by name (--oformat) and no XCOFF emulation prepares the link: a
// script puts the csects into .text, .data and .bss, the final link sizes
// and fills the loader section itself.  The outputs are read by llvm-readobj,
// by hand (the loader section) and by the library; the links it cannot make
// fail with their messages, status 1 and no output.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/testutil.h"
#include "objfile/format.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

const char kScript[] =
    "SECTIONS {\n"
    "  . = 0x10000000 + SIZEOF_HEADERS;\n"
    "  .text : { *(.pr) *(.gl) *(.ro) *(.db) }\n"
    "  . = ALIGN(0x1000) + 0x10000000;\n"
    "  .data : { *(.rw) *(.ds) *(.tc0) *(.tc) *(.td) *(.ua) }\n"
    "  .bss : { *(.bs) *(.uc) *(COMMON) }\n"
    "}\n";

// The program: two files, a function called across them, a global read
// through the TOC from both.
const char kMain[] =
    "int counter = 5;\n"
    "extern int other(int);\n"
    "static int helper(int x) { return x + counter; }\n"
    "int lib_fn(int x) { return other(helper(x)) * 2; }\n"
    "int main(void) { return lib_fn(3) + counter; }\n";
const char kOther[] = "extern int counter;\nint other(int x) { return x - counter; }\n";
// The library: exported data and functions, a name beginning with "_",
// and a global it takes from elsewhere at load time.
const char kLib[] =
    "extern int ext_var;\n"
    "int lib_counter = 7;\n"
    "int *lib_ptr = &ext_var;\n"
    "int lib_get(int x) { return x + lib_counter + ext_var; }\n"
    "static int helper(void) { return 1; }\n"
    "int _under(void) { return helper(); }\n";

std::string compile32(const vktest::scratch_dir& dir, const std::string& name,
                      const std::string& source) {
  const std::string src = dir.file(name + ".c");
  const std::string obj = dir.file(name + ".o");
  vktest::write_file(src, source);
  auto r = vktest::run({"clang", "--target=powerpc-ibm-aix", "-fintegrated-as", "-c", "-O1", src,
                        "-o", obj});
  EXPECT_EQ(r.status, 0) << r.err;
  return obj;
}

// An XCOFF64 object (clang writes none): a function .main_fn that loads
// counter through its TOC entry, its descriptor main_fn, the TOC anchor;
// with IMPORT also a TOC entry and a data word for an undefined ext_var,
// and with TRL a load of ext_var's TOC entry by an R_TRL in .text.
std::vector<uint8_t> object64(bool import, bool trl = false) {
  xtest::builder b;
  b.is64 = true;
  b.magic = XCOFF64_AIX5_MAGIC;
  std::vector<uint8_t> code(0x10, 0);
  const uint32_t words[] = {0x38600000, 0xe8620000, 0x4e800020, 0x60000000};
  for (size_t i = 0; i < 4; i++) xtest::put32(code, 4 * i, words[i]);
  b.sections = {
      {".text", STYP_TEXT, 0, code, 0, {}, {}},
      {".data", STYP_DATA, 0x10, std::vector<uint8_t>(import ? 0x30 : 0x28, 0), 0, {}, {}}};
  const uint32_t csect =
      b.add({"code", 0, 1, 0, C_HIDEXT, {b.csect_aux(0x10, (2 << 3) | XTY_SD, XMC_PR)}});
  const uint32_t code_sym =
      b.add({".main_fn", 0, 1, 0, C_EXT, {b.csect_aux(csect, XTY_LD, XMC_PR)}});
  b.add({"main_fn", 0x10, 2, 0, C_EXT, {b.csect_aux(24, (3 << 3) | XTY_SD, XMC_DS)}});
  const uint32_t counter =
      b.add({"counter", 0x28, 2, 0, C_EXT, {b.csect_aux(8, (3 << 3) | XTY_SD, XMC_RW)}});
  const uint32_t anchor =
      b.add({"TOC", 0x30, 2, 0, C_HIDEXT, {b.csect_aux(0, (3 << 3) | XTY_SD, XMC_TC0)}});
  const uint32_t tc =
      b.add({"counter", 0x30, 2, 0, C_HIDEXT, {b.csect_aux(8, (3 << 3) | XTY_SD, XMC_TC)}});
  b.sections[0].relocs = {{0x6, tc, 0x8f, 0x03}};
  b.sections[1].relocs = {
      {0x10, code_sym, 63, 0x00}, {0x18, anchor, 63, 0x00}, {0x30, counter, 63, 0x00}};
  if (import) {
    b.add({"ext_var", 0x38, 2, 0, C_HIDEXT, {b.csect_aux(8, (3 << 3) | XTY_SD, XMC_TC)}});
    const uint32_t ext = b.add({"ext_var", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_UA)}});
    b.sections[1].relocs.push_back({0x38, ext, 63, 0x00});
    if (trl) b.sections[0].relocs.insert(b.sections[0].relocs.begin(), {0x2, ext, 0x8f, R_TRL});
  }
  return b.bytes();
}

struct output_case {
  const char* name;
  bool is64;
  bool shared;
};

class XcoffOutputByName : public ::testing::TestWithParam<output_case> {};

TEST_P(XcoffOutputByName, ReadsBackWithItsLoaderSection) {
  const output_case& c = GetParam();
  vktest::scratch_dir dir;
  const std::string script = dir.file("aix.t");
  vktest::write_file(script, kScript);
  std::vector<std::string> inputs;
  if (c.is64) {
    inputs.push_back(dir.file("m64.o"));
    xtest::write(inputs.back(), object64(c.shared));
  } else if (c.shared) {
    inputs.push_back(compile32(dir, "lib", kLib));
  } else {
    inputs.push_back(compile32(dir, "main", kMain));
    inputs.push_back(compile32(dir, "other", kOther));
  }
  const std::string out = dir.file(c.shared ? "lib.so" : "prog");
  std::vector<std::string> args = {"--oformat", c.is64 ? "aix5coff64-rs6000" : "aixcoff-rs6000",
                                   "-T", script, "-o", out};
  if (c.shared)
    args.push_back("-shared");
  else
    args.insert(args.end(), {"-e", c.is64 ? "main_fn" : "main"});
  args.insert(args.end(), inputs.begin(), inputs.end());
  const vktest::run_result r = vktest::vk(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // File and auxiliary headers.
  const vktest::run_result hdr =
      vktest::run({"llvm-readobj", "--file-headers", "--auxiliary-header", out});
  // llvm-readobj names the reserved end of the 120-byte XCOFF64 auxiliary
  // header; nothing else may be said.
  EXPECT_EQ(hdr.err, c.is64 ? "llvm-readobj: warning: '<stdin>': There are extra data beyond "
                              "auxiliary header\n"
                            : "");
  EXPECT_NE(hdr.out.find(c.is64 ? "Magic: 0x1F7" : "Magic: 0x1DF"), std::string::npos) << hdr.out;
  const size_t fpos = hdr.out.find("Flags: 0x");
  ASSERT_NE(fpos, std::string::npos) << hdr.out;
  const unsigned long flags = std::stoul(hdr.out.substr(fpos + 9), nullptr, 16);
  EXPECT_NE(flags & F_EXEC, 0u) << hdr.out;
  EXPECT_NE(flags & F_DYNLOAD, 0u) << hdr.out;
  EXPECT_EQ((flags & F_SHROBJ) != 0, c.shared) << hdr.out;
  EXPECT_NE(hdr.out.find("Section number of .text: 1"), std::string::npos) << hdr.out;
  EXPECT_NE(hdr.out.find("Section number of .data: 2"), std::string::npos) << hdr.out;
  EXPECT_NE(hdr.out.find("Section number of TOC: 2"), std::string::npos) << hdr.out;
  EXPECT_NE(hdr.out.find("Section number of loader data: 3"), std::string::npos) << hdr.out;

  // Sections, symbols and relocations.
  const xtest::ro_object ro = xtest::readobj(out);
  ASSERT_EQ(ro.sections.size(), 3u) << ro.raw;
  EXPECT_EQ(ro.sections[0].name, ".text");
  EXPECT_EQ(ro.sections[1].name, ".data");
  EXPECT_EQ(ro.sections[2].name, ".loader");
  const xtest::ro_section& text = ro.sections[0];
  const xtest::ro_section& data = ro.sections[1];
  std::map<std::string, const xtest::ro_symbol*> ext;
  const xtest::ro_symbol* anchor = nullptr;
  for (const auto& s : ro.symbols) {
    if (s.sclass == C_EXT) ext[s.name] = &s;
    if (s.name == "TOC" && s.sclass == C_HIDEXT && s.smclas == XMC_TC0) anchor = &s;
  }
  ASSERT_NE(anchor, nullptr) << ro.raw;
  EXPECT_EQ(anchor->section, ".data");
  EXPECT_GE(anchor->value, data.vaddr);
  const char* fn = c.is64 ? "main_fn" : c.shared ? "lib_get" : "main";
  const std::string code = std::string(".") + fn;
  ASSERT_TRUE(ext.count(fn) && ext.count(code)) << ro.raw;
  EXPECT_EQ(ext[fn]->smclas, XMC_DS);
  EXPECT_EQ(ext[fn]->section, ".data");
  EXPECT_EQ(ext[code]->section, ".text");
  EXPECT_GE(ext[code]->value, text.vaddr);
  EXPECT_LT(ext[code]->value, text.vaddr + text.size);
  // Relocations in address order; the descriptor's first word is
  // relocated against its code.
  bool descriptor = false;
  std::string last_section;
  uint64_t last = 0;
  for (const auto& rel : ro.relocs) {
    if (rel.section == last_section) {
      EXPECT_LE(last, rel.vaddr) << rel.section;
    }
    last_section = rel.section;
    last = rel.vaddr;
    descriptor |= rel.section == ".data" && rel.type == "R_POS" && rel.symbol == code &&
                  rel.vaddr == ext[fn]->value;
  }
  EXPECT_TRUE(descriptor) << ro.raw;

  // The loader section: its symbols, its relocations (every R_POS of
  // .data, none of .text) and its import files.
  const std::vector<uint8_t> bytes = vktest::read_bytes(out);
  const xtest::loader_view lv = xtest::read_loader(bytes, ro.sections[2], c.is64);
  std::map<std::string, xtest::loader_sym> ls;
  for (const auto& s : lv.syms) ls[s.name] = s;
  ASSERT_EQ(lv.imports.size(), 1u);
  EXPECT_EQ(lv.imports[0], "/usr/lib:/lib||");
  EXPECT_EQ(lv.nimpid, 1u);
  ASSERT_TRUE(ls.count(fn)) << lv.syms.size();
  EXPECT_EQ(ls[fn].smclas, XMC_DS);
  EXPECT_EQ(ls[fn].scnum, 2);
  EXPECT_EQ(ls[fn].value, ext[fn]->value);
  EXPECT_EQ((ls[fn].type & loader_sym_entry) != 0, !c.shared);
  EXPECT_EQ((ls[fn].type & loader_sym_export) != 0, c.shared);
  uint64_t data_pos = 0;
  for (const auto& rel : ro.relocs) data_pos += rel.section == ".data" && rel.type == "R_POS";
  ASSERT_EQ(lv.rels.size(), data_pos) << ro.raw;
  bool against_import = false;
  for (const auto& rel : lv.rels) {
    EXPECT_EQ(rel.secnum, 2);
    EXPECT_EQ(rel.type, c.is64 ? 0x3f00 : 0x1f00);
    EXPECT_GE(rel.vaddr, data.vaddr);
    EXPECT_LT(rel.vaddr, data.vaddr + data.size);
    if (rel.symndx >= 3) {
      ASSERT_LT(rel.symndx - 3, lv.syms.size());
      against_import |= lv.syms[rel.symndx - 3].name == "ext_var";
    } else {
      EXPECT_LE(rel.symndx, 1u);  // .text or .data
    }
  }
  if (c.shared) {
    // Every eligible global is exported, "_" names too; the undefined one
    // is imported and its relocations name it.
    ASSERT_TRUE(ls.count("ext_var"));
    EXPECT_EQ(ls["ext_var"].type, loader_sym_import);
    EXPECT_EQ(ls["ext_var"].scnum, 0);
    EXPECT_EQ(ls["ext_var"].ifile, 0u);
    EXPECT_TRUE(against_import);
    if (!c.is64) {
      for (const char* name : {"lib_counter", "lib_ptr", "_under"}) {
        ASSERT_TRUE(ls.count(name)) << name;
        EXPECT_NE(ls[name].type & loader_sym_export, 0) << name;
      }
    }
    EXPECT_FALSE(ls.count(code));
  } else {
    EXPECT_EQ(lv.syms.size(), 1u);
    EXPECT_FALSE(against_import);
  }

  // The library reads the output back: its sections, its symbols and, for
  // a shared object, the loader symbols as dynamic symbols.
  xtest::opened back(out);
  ASSERT_NE(back.abfd, nullptr) << kam_error_text(kam_current_error());
  EXPECT_STREQ(back.abfd->target->name, c.is64 ? "aix5coff64-rs6000" : "aixcoff-rs6000");
  ASSERT_NE(xtest::section_named(back.abfd, ".loader"), nullptr);
  EXPECT_EQ(xtest::section_named(back.abfd, ".text")->vma, text.vaddr);
  bool found = false;
  for (asymbol* s : xtest::read_symbols(back.abfd)) found |= strcmp(s->name, fn) == 0;
  EXPECT_TRUE(found);
  EXPECT_EQ((back.abfd->file_flags & KAM_FILE_DYNAMIC) != 0, c.shared);
  if (c.shared) {
    const long bound = back.abfd->target->dynsym_space_needed(back.abfd);
    ASSERT_GT(bound, 0);
    std::vector<asymbol*> dyn(static_cast<size_t>(bound) / sizeof(asymbol*));
    const long n = back.abfd->target->read_dynamic_symbols(back.abfd, dyn.data());
    ASSERT_EQ(n, static_cast<long>(lv.syms.size()));
    std::map<std::string, flagword> dflags;
    for (long i = 0; i < n; i++) dflags[dyn[i]->name] = dyn[i]->flags;
    EXPECT_NE(dflags[fn] & KAM_SYM_GLOBAL, 0u);
    EXPECT_EQ(dflags["ext_var"], 0u);
    // A name longer than eight characters comes from the loader strings.
    if (!c.is64) {
      EXPECT_NE(dflags["lib_counter"] & KAM_SYM_GLOBAL, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, XcoffOutputByName,
                         ::testing::Values(output_case{"Exec32", false, false},
                                           output_case{"Shared32", false, true},
                                           output_case{"Exec64", true, false},
                                           output_case{"Shared64", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A shared object exports the globals of the members it takes from an
// archive, unless that archive also holds a shared object.
// A TOC-relative load (R_TRL, as R_TOC) of an imported symbol's TOC entry
// needs no loader relocation (the TOC word has its own) and refers to the
// TOC entry, not to the import.
TEST(XcoffOutputTocRelative, TrlGivesNoLoaderRelocation) {
  vktest::scratch_dir dir;
  const std::string script = dir.file("aix.t");
  vktest::write_file(script, kScript);
  const std::string in = dir.file("m64.o");
  xtest::write(in, object64(true, true));
  const std::string out = dir.file("lib.so");
  const vktest::run_result r = vktest::vk(
      {"--oformat", "aix5coff64-rs6000", "-T", script, "-shared", "-o", out, in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const xtest::ro_object ro = xtest::readobj(out);
  ASSERT_EQ(ro.sections.size(), 3u) << ro.raw;
  // (llvm-readobj has no name for R_TRL: the relocation is found by its
  // place, the first halfword field of .text.)
  bool trl = false;
  for (const auto& rel : ro.relocs) {
    if (rel.section != ".text" || rel.vaddr != ro.sections[0].vaddr + 2) continue;
    trl = true;
    EXPECT_EQ(rel.symbol, "ext_var");
    for (const auto& s : ro.symbols) {
      if (s.index == rel.symndx) {
        EXPECT_EQ(s.sclass, C_HIDEXT) << "the TOC entry, not the import";
      }
    }
  }
  EXPECT_TRUE(trl) << ro.raw;
  const xtest::loader_view lv =
      xtest::read_loader(vktest::read_bytes(out), ro.sections[2], true);
  for (const auto& rel : lv.rels) EXPECT_EQ(rel.secnum, 2) << "a loader relocation in .text";
}

TEST(XcoffOutputExports, NotFromAnArchiveHoldingASharedObject) {
  vktest::scratch_dir dir;
  const std::string script = dir.file("aix.t");
  vktest::write_file(script, kScript);
  const std::string top = compile32(dir, "top", "extern int mem_data; int top = 1;\n"
                                                "int get_mem(void) { return mem_data + top; }\n");
  const std::string mem = compile32(dir, "mem", "int mem_data = 3;\n"
                                                "int mem_fn(void) { return mem_data; }\n");
  const std::string shr = dir.file("shr.o");
  const std::string data = compile32(dir, "data", "int xval = 1;\n");
  vktest::run_result r =
      vktest::vk({"--oformat", "aixcoff-rs6000", "-T", script, "-shared", "-o", shr, data});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plain = dir.file("libplain.a");
  const std::string mixed = dir.file("libmixed.a");
  ASSERT_EQ(vktest::run({"llvm-ar", "rc", plain, mem}).status, 0);
  ASSERT_EQ(vktest::run({"llvm-ar", "rc", mixed, mem, shr}).status, 0);
  for (const std::string& archive : {plain, mixed}) {
    const std::string out = dir.file("out.so");
    r = vktest::vk(
        {"--oformat", "aixcoff-rs6000", "-T", script, "-shared", "-o", out, top, archive});
    ASSERT_EQ(r.status, 0) << r.err;
    const xtest::ro_object ro = xtest::readobj(out);
    ASSERT_EQ(ro.sections.size(), 3u) << ro.raw;
    const xtest::loader_view lv =
        xtest::read_loader(vktest::read_bytes(out), ro.sections[2], false);
    std::map<std::string, uint8_t> types;
    for (const auto& s : lv.syms) types[s.name] = s.type;
    EXPECT_NE(types["top"] & loader_sym_export, 0);
    EXPECT_NE(types["get_mem"] & loader_sym_export, 0);
    const bool from_member = archive == plain;
    EXPECT_EQ(types.count("mem_data") != 0, from_member) << archive;
    EXPECT_EQ(types.count("mem_fn") != 0, from_member) << archive;
  }
}

// The links that cannot be made: each message, status 1, no output.
TEST(XcoffOutputRefused, MessageStatusAndNoOutput) {
  vktest::scratch_dir dir;
  const std::string script = dir.file("aix.t");
  vktest::write_file(script, kScript);
  // A data csect in .text: its loader relocations land in .text.
  const std::string text_data = dir.file("textdata.t");
  std::string s = kScript;
  s.replace(s.find("*(.pr)"), 6, "*(.pr) *(.ds)");
  vktest::write_file(text_data, s);
  // The TOC anchor and the TOC entries 64 KiB apart.
  const std::string far = dir.file("far.t");
  s = kScript;
  s.replace(s.find("*(.tc0)"), 7, "*(.tc0) . += 0x10000;");
  vktest::write_file(far, s);
  const std::string main = compile32(dir, "main", kMain);
  const std::string other = compile32(dir, "other", kOther);
  const std::string call = compile32(dir, "call", "extern int ext_fn(int);\n"
                                                  "int caller(int x) { return ext_fn(x) + 1; }\n");
  const std::string use = compile32(dir, "use", "extern int ext_var;\n"
                                                "int get(void) { return ext_var; }\n");
  const std::string data = compile32(dir, "data", "int xval = 1;\nint *xptr = &xval;\n");
  const std::string out = dir.file("out");
  const std::string vk = vktest::vk_path();
  struct refused {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refused> cases = {
      {"a call that needs glue code",
       {"-shared", "-T", script, call},
       vk + ": " + out +
           ": `.ext_fn' needs global-linkage code made by the linker, which an XCOFF output "
           "laid out without an XCOFF emulation has no room for\n" +
           vk + ": final link failed: invalid operation\n"},
      {"an undefined global in an executable",
       {"-e", "get", "-T", script, use},
       vk + ": " + use + ":.file:(.pr+0x2): undefined reference to `ext_var'\n" + vk + ": " + use +
           ":.file:(.tc+0x0): undefined reference to `ext_var'\n"},
      {"csects left in output sections of their own",
       {"-shared", data},
       vk + ": " + data + ": loader reloc in unrecognized section `.rw'\n" + vk +
           ": Unable to link input file: " + data + "\n" + vk +
           ": final link failed: sorry, cannot handle this file\n"},
      {"a loader relocation in read-only text",
       {"-e", "main", "-z", "text", "-T", text_data, main, other},
       vk + ": " + main + ": loader reloc in read-only section .text\n" + vk +
           ": Unable to link input file: " + main + "\n" + vk +
           ": final link failed: sorry, cannot handle this file\n"},
      {"a TOC no base can reach",
       {"-e", "main", "-T", far, main, other},
       vk + ": TOC overflow: 0x10004 > 0x10000; try -mminimal-toc when compiling\n" + vk +
           ": final link failed: file too big\n"},
  };
  for (const refused& c : cases) {
    std::vector<std::string> args = {"--oformat", "aixcoff-rs6000", "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const vktest::run_result r = vktest::vk(args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_TRUE(vktest::absent(out)) << c.what;
  }
}

}  // namespace
