// Whole XCOFF links driven through the emulation interface as an XCOFF
// emulation would: inputs added, symbols imported and exported, the
// loader section sized, sections laid out, prepared and linked, and the
// output read back by llvm-readobj and by hand (the loader section).

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/linkorder.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

// Filled by note_orphan and kept between tests, so it holds the names of the current link alone
// only if it was cleared before.
std::vector<std::string> g_orphans;
void note_orphan(kam_link_info*, const char* name, kam*, asection*, kam_vma) {
  g_orphans.push_back(name != nullptr ? name : "");
}

// Owns one link from open to close. A test adds inputs, sizes the loader section, calls lay_out,
// prepares the sections, completes the link and closes it; the output file is read back after
// that. The destructor closes what a test that stops early leaves open.
struct final_link {
  std::string path;
  kam* out = nullptr;
  kam_link_callback_table callbacks{};
  kam_link_info info{};
  std::vector<kam*> inputs;
  final_link(const std::string& p, const char* target, kam_link_output_kind kind) : path(p) {
    out = kam_open_for_writing(path.c_str(), target);
    EXPECT_NE(out, nullptr);
    EXPECT_TRUE(kam_assign_format(out, kam_kind_object));
    EXPECT_TRUE(out->target->choose_arch_mach(out, kam_arch_powerpc, 0));
    callbacks.on_orphan_reloc = note_orphan;
    info.callbacks = &callbacks;
    info.output = out;
    info.output_kind = kind;
    info.hash = out->target->new_link_table(out);
  }
  ~final_link() {
    if (out != nullptr) close();
    for (kam* in : inputs) kam_close_after_done(in);
  }
  // Releases the hash table before the output is finished, so entries and tables taken from
  // info.hash must not be used afterwards; tests compute the addresses they need first. Clearing
  // both pointers keeps the destructor from doing the work twice.
  bool close() {
    if (info.hash != nullptr) info.hash->release(out);
    info.hash = nullptr;
    const bool ok = kam_finish_and_close(out);
    out = nullptr;
    return ok;
  }
  // Appends at the tail of the list threaded through link_data. The order matters: lay_out looks
  // for the linker-made .gl, .tc and .ds sections on the first input alone.
  bool add_handle(kam* in) {
    kam** tail = &info.inputs;
    while (*tail != nullptr) tail = reinterpret_cast<kam**>(&(*tail)->link_data);
    *tail = in;
    return in->target->add_link_symbols(in, &info);
  }
  bool add(const std::string& file) {
    kam* in = kam_open_for_reading(file.c_str(), nullptr);
    if (in == nullptr) return false;
    // Stored before recognition, so the destructor also closes a handle whose format is refused.
    inputs.push_back(in);
    if (!kam_recognize_format(in, kam_kind_object)) return false;
    return add_handle(in);
  }
  // Looks up without creating, unlike the helper of emul_link: the name must have come in with an
  // input or been made by an earlier step of the link.
  xcoff_link_hash_entry* x(const char* name) {
    return reinterpret_cast<xcoff_link_hash_entry*>(
        kam_link_symbol_find(info.hash, name, false, false, false));
  }

  // Places every input section: code and glue in .text, data, TOC and
  // descriptors in .data, the rest of the allocated ones in .bss, the
  // loader section in .loader; each gets a link order.
  void lay_out() {
    const flagword load = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;
    asection* text =
        kam_create_section_with_flags(out, ".text", load | KAM_SEC_CODE | KAM_SEC_READONLY);
    asection* data = kam_create_section_with_flags(out, ".data", load | KAM_SEC_DATA);
    asection* bss = kam_create_section_with_flags(out, ".bss", KAM_SEC_ALLOC);
    // .loader has contents but no KAM_SEC_ALLOC, so it takes space in the file and gets no address
    // here.
    asection* loader = kam_create_section_with_flags(out, ".loader", KAM_SEC_HAS_CONTENTS);
    text->vma = 0x10000000;
    kam_set_section_lma(text, 0x10000000);
    data->vma = 0x20000000;
    kam_set_section_lma(data, 0x20000000);
    text->alignment_power = data->alignment_power = 2;
    for (kam* in = info.inputs; in != nullptr; in = static_cast<kam*>(in->link_data)) {
      for (asection* s = in->sections; s != nullptr; s = s->next) {
        asection* o = nullptr;
        // A csect carries an extension in its COFF section record. Sections without one are
        // skipped below unless the linker made them, which keeps an input's raw .text and .data
        // from being placed beside the csects cut from them.
        const coff_section_record* rec = coff_section_data(s);
        const bool csect = rec != nullptr && rec->extension != nullptr;
        // Linker-made sections have no csect extension and no positive section number, and they
        // hang on the first input. Without this case the glue, TOC entries and descriptors would
        // get no output section.
        const bool made = in->sections == s->owner->sections && s->owner == info.inputs &&
                          (strcmp(s->name, ".gl") == 0 || strcmp(s->name, ".tc") == 0 ||
                           strcmp(s->name, ".ds") == 0) &&
                          !csect && s->target_index <= 0;
        // Tested ahead of the skip rule, since a linker-made .loader is neither a csect nor one of
        // the three names accepted above. One with a positive number was read from an input and
        // falls through to the rules below.
        if (strcmp(s->name, ".loader") == 0 && s->target_index <= 0)
          o = loader;
        else if ((!csect && !made) || !(s->flags & KAM_SEC_ALLOC))
          continue;
        else if (strcmp(s->name, ".pr") == 0 || strcmp(s->name, ".gl") == 0 ||
                 strcmp(s->name, ".ro") == 0 || strcmp(s->name, ".db") == 0)
          o = text;
        else if (s->flags & KAM_SEC_HAS_CONTENTS)
          o = data;
        else
          o = bss;
        // Rounds the output size up to the input's alignment before placing it: size 0x12 with
        // alignment power 2 becomes 0x14, which is then the output_offset.
        const uint64_t align = uint64_t{1} << s->alignment_power;
        o->size = (o->size + align - 1) & ~(align - 1);
        s->output_section = o;
        s->output_offset = o->size;
        kam_link_order* lo = kam_link_order_append(out, o);
        lo->kind = link_piece_section;
        lo->u.input_section = s;
        lo->offset = s->output_offset;
        lo->size = s->size;
        o->size += s->size;
      }
    }
    // Done after all inputs are placed, because .bss starts where the finished .data ends.
    bss->vma = data->vma + data->size;
    kam_set_section_lma(bss, bss->vma);
  }
};

std::string compile(const vktest::scratch_dir& dir, const std::string& name,
                    const std::string& source, bool is64) {
  // clang writes XCOFF32 objects only.
  const std::string src = dir.file(name + ".c");
  const std::string obj = dir.file(name + ".o");
  vktest::write_file(src, source);
  auto r = vktest::run({"clang", is64 ? "--target=powerpc64-ibm-aix" : "--target=powerpc-ibm-aix",
                        "-fintegrated-as", "-c", "-O1", src, "-o", obj});
  // A failed compile is recorded but the path is still returned, so the caller's add is what stops
  // the test.
  EXPECT_EQ(r.status, 0) << r.err;
  return obj;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

using xtest::loader_sym;
using xtest::loader_view;
using xtest::read_loader;

// The XCOFF64 counterparts of kMain and kUnused (clang writes no XCOFF64
// objects): a call to .ext_fn, a TOC load of ext_var, a descriptor for
// main_fn, a data csect, the TOC anchor and the TOC entry of ext_var.
std::vector<uint8_t> main64() {
  xtest::builder b;
  b.is64 = true;
  b.magic = XCOFF64_AIX5_MAGIC;
  std::vector<uint8_t> code(0x10, 0);
  // The words are bl, nop, ld r3,0(r2) and blr. The relocations supply the branch target and the
  // TOC displacement; the nop is the customary slot after a call where r2 can be reloaded.
  const uint32_t words[] = {0x48000001, 0x60000000, 0xe8620000, 0x4e800020};
  for (size_t i = 0; i < 4; i++) xtest::put32(code, 4 * i, words[i]);
  b.sections = {{".text", STYP_TEXT, 0, code, 0, {}, {}},
                {".data", STYP_DATA, 0x10, std::vector<uint8_t>(0x30, 0), 0, {}, {}}};
  // The type byte packs the log2 of the alignment above the three type bits: 2 << 3 asks for 4
  // bytes, and the 3 << 3 used in .data for 8.
  const uint32_t csect =
      b.add({"code", 0, 1, 0, C_HIDEXT, {b.csect_aux(0x10, (2 << 3) | XTY_SD, XMC_PR)}});
  const uint32_t code_sym =
      b.add({".main_fn", 0, 1, 0, C_EXT, {b.csect_aux(csect, XTY_LD, XMC_PR)}});
  // A descriptor is three 8-byte words, here the 24 bytes from 0x10 to 0x28. The relocations below
  // fill the first with the code address and the second with the TOC anchor; the third stays zero.
  b.add({"main_fn", 0x10, 2, 0, C_EXT, {b.csect_aux(24, (3 << 3) | XTY_SD, XMC_DS)}});
  b.add({"counter", 0x28, 2, 0, C_EXT, {b.csect_aux(8, (3 << 3) | XTY_SD, XMC_RW)}});
  // The anchor has length zero and shares address 0x30 with the TOC entry after it, so that entry
  // has displacement 0 within this object.
  const uint32_t anchor =
      b.add({"TOC", 0x30, 2, 0, C_HIDEXT, {b.csect_aux(0, (3 << 3) | XTY_SD, XMC_TC0)}});
  const uint32_t tc =
      b.add({"ext_var", 0x30, 2, 0, C_HIDEXT, {b.csect_aux(8, (3 << 3) | XTY_SD, XMC_TC)}});
  const uint32_t var = b.add({"ext_var", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_UA)}});
  const uint32_t fn = b.add({".ext_fn", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_PR)}});
  b.add({"ext_fn", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_DS)}});
  // 0x99 describes a signed field of 26 bits (0x80 plus 25) for the branch, type 0x0a. 0x8f is a
  // signed one of 16 bits (0x80 plus 15) for the TOC load, type 0x03.
  b.sections[0].relocs = {{0x0, fn, 0x99, 0x0a}, {0x8, tc, 0x8f, 0x03}};
  b.sections[1].relocs = {
      {0x10, code_sym, 63, 0x00}, {0x18, anchor, 63, 0x00}, {0x30, var, 63, 0x00}};
  return b.bytes();
}

// Nothing in main64 refers to this csect, just as kMain does not refer to kUnused, so collection
// has to drop it from the output.
std::vector<uint8_t> unused64() {
  xtest::builder b;
  b.is64 = true;
  b.magic = XCOFF64_AIX5_MAGIC;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(8, 0x60), 0, {}, {}}};
  const uint32_t csect =
      b.add({"code", 0, 1, 0, C_HIDEXT, {b.csect_aux(8, (2 << 3) | XTY_SD, XMC_PR)}});
  b.add({".unused_fn", 0, 1, 0, C_EXT, {b.csect_aux(csect, XTY_LD, XMC_PR)}});
  return b.bytes();
}

const char kMain[] =
    "extern int ext_var;\n"
    "extern int ext_fn(int);\n"
    "int counter = 5;\n"
    "static int helper(int x) { return x + counter; }\n"
    "int main_fn(int x) { return ext_fn(helper(x)) + ext_var; }\n";
const char kUnused[] = "int unused_fn(int x) { return x * 3; }\n";

struct final_case {
  const char* name;
  bool is64;
  kam_link_output_kind kind;
  bool rtinit;
};

class XcoffFinalLink : public ::testing::TestWithParam<final_case> {};

// Links main (and an unused object) through the emulation interface into
// OUTPATH: ext_var and ext_fn imported, main_fn exported and the entry.
void make_output(const vktest::scratch_dir& dir, const std::string& outpath, const final_case& c,
                 kam_link_strip strip = kam_strip_none, uint64_t file_align = 0) {
  const char* target = c.is64 ? "aix5coff64-rs6000" : "aixcoff-rs6000";
  final_link link(outpath, target, c.kind);
  link.info.strip = strip;
  if (c.is64) {
    xtest::write(dir.file("main.o"), main64());
    xtest::write(dir.file("unused.o"), unused64());
    ASSERT_TRUE(link.add(dir.file("main.o"))) << kam_error_text(kam_current_error());
    ASSERT_TRUE(link.add(dir.file("unused.o"))) << kam_error_text(kam_current_error());
  } else {
    ASSERT_TRUE(link.add(compile(dir, "main", kMain, false)))
        << kam_error_text(kam_current_error());
    ASSERT_TRUE(link.add(compile(dir, "unused", kUnused, false)));
  }
  if (c.rtinit) {
    // The emulation makes the __rtinit object and reads it as an input.
    kam* rt = kam_new_named_handle("rtinit.o", link.out);
    ASSERT_NE(rt, nullptr);
    ASSERT_TRUE(xcoff_generate_rtinit(rt, "main_fn", nullptr, false));
    std::vector<uint8_t> bytes(4096);
    // Trims the buffer to the count that was read, so the file written for the link has no
    // trailing zeros.
    bytes.resize(kam_read_bytes(bytes.data(), bytes.size(), rt));
    kam_close_after_done(rt);
    const std::string rtpath = dir.file("rtinit.o");
    xtest::write(rtpath, bytes);
    // Added after main.o, which therefore stays the first input, the one on which lay_out expects
    // the linker-made sections.
    ASSERT_TRUE(link.add(rtpath)) << kam_error_text(kam_current_error());
    link.info.init_function = "main_fn";
  }
  // The emulation's imports and exports.
  ASSERT_TRUE(xcoff_import_symbol(link.out, &link.info, &link.x("ext_var")->root,
                                  static_cast<kam_vma>(-1), "/usr/lib", "libc.a", "shr.o", 0));
  // The empty member name still makes this a second import file, which the output check finds as
  // /usr/lib|libext.a| with nothing after the last bar. Imports and exports come before sizing,
  // since the loader section has to hold their symbols.
  ASSERT_TRUE(xcoff_import_symbol(link.out, &link.info, &link.x("ext_fn")->root,
                                  static_cast<kam_vma>(-1), "/usr/lib", "libext.a", "", 0));
  ASSERT_TRUE(xcoff_export_symbol(link.out, &link.info, &link.x("main_fn")->root));
  asection* special[6];
  // Collects unused csects starting from the entry point and sizes the loader section along with
  // the linker-made ones. It has to come before lay_out, which places sections by the sizes they
  // have at that moment.
  ASSERT_TRUE(xcoff_size_loader_sections(link.out, &link.info, "/usr/lib:/lib", "main_fn",
                                         file_align, 0, 0, true, 1, false, 0, special, false))
      << kam_error_text(kam_current_error());
  link.lay_out();
  ASSERT_TRUE(xcoff_prepare_link_sections(link.out, &link.info));
  link.out->start_address = link.x("main_fn")->root.def_section->output_section->vma;
  objtest::reporter_capture cap;
  ASSERT_TRUE(link.out->target->complete_link(link.out, &link.info))
      << kam_error_text(kam_current_error());
  // No message and no internal-consistency report.
  EXPECT_EQ(cap.text, "");
  // Closed here and not left to the destructor, so that a failure while the file is being finished
  // is seen by the test.
  ASSERT_TRUE(link.close()) << kam_error_text(kam_current_error());
  // The streamed part is evaluated just when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(g_orphans.empty()) << g_orphans.front();
}

TEST_P(XcoffFinalLink, OutputReadsBackWithImportsExportsAndLoaderSection) {
  const final_case& c = GetParam();
  objtest::reset_library();
  g_orphans.clear();
  vktest::scratch_dir dir;
  const std::string outpath = dir.file("out");
  ASSERT_NO_FATAL_FAILURE(make_output(dir, outpath, c));
  auto ro = xtest::readobj(outpath);
  auto hdr = vktest::run({"llvm-readobj", "--file-headers", "--auxiliary-header", outpath});
  // llvm-readobj 14 knows 110 of the 120 bytes of the XCOFF64 auxiliary
  // header and names the 10 reserved bytes at its end; nothing else may be
  // said.
  if (c.is64)
    EXPECT_EQ(hdr.err,
              "llvm-readobj: warning: '<stdin>': There are extra data beyond auxiliary "
              "header\n");
  else
    EXPECT_EQ(hdr.err, "");
  EXPECT_NE(hdr.out.find(c.is64 ? "Magic: 0x1F7" : "Magic: 0x1DF"), std::string::npos) << hdr.out;
  const bool shared = c.kind == kam_output_shared;
  const size_t fpos = hdr.out.find("Flags: 0x");
  ASSERT_NE(fpos, std::string::npos) << hdr.out;
  // The 9 skips the length of the text searched for, and stoul stops at the first character that
  // is no hex digit.
  const unsigned long flags = std::stoul(hdr.out.substr(fpos + 9), nullptr, 16);
  EXPECT_EQ((flags & F_SHROBJ) != 0, shared) << hdr.out;
  EXPECT_NE(flags & F_DYNLOAD, 0u) << hdr.out;
  // .data is the second output section, and lay_out puts the TOC csects there.
  EXPECT_NE(hdr.out.find("Section number of TOC: 2"), std::string::npos) << hdr.out;

  // Sections with their relocations; unused code was collected.
  const xtest::ro_section* loader = nullptr;
  for (const auto& s : ro.sections)
    if (s.name == ".loader") loader = &s;
  ASSERT_NE(loader, nullptr) << ro.raw;
  bool toc = false, main_ext = false, main_hid = false, unused = false, ext_fn = false;
  for (const auto& s : ro.symbols) {
    toc |= s.name == "TOC" && s.sclass == C_HIDEXT && s.smclas == XMC_TC0;
    main_ext |= s.name == "main_fn" && s.sclass == C_EXT && s.smtyp == XTY_SD && s.smclas == XMC_DS;
    main_hid |= s.name == "main_fn" && s.sclass == C_HIDEXT;
    unused |= s.name == "unused_fn" || s.name == ".unused_fn";
    ext_fn |= s.name == "ext_fn" && s.sclass == C_HIDEXT && s.smclas == XMC_TC;
  }
  EXPECT_TRUE(toc) << ro.raw;
  EXPECT_TRUE(main_ext) << ro.raw;
  EXPECT_FALSE(unused) << ro.raw;
  EXPECT_TRUE(ext_fn) << ro.raw;  // the linker-made TOC entry of the glue
  (void)main_hid;
  // Relocations come out sorted by address within each section.
  std::string last_section;
  uint64_t last = 0;
  for (const auto& r : ro.relocs) {
    // Addresses are compared between neighbours of one section only, since a new section starts
    // its own order.
    if (r.section == last_section) {
      EXPECT_LE(last, r.vaddr) << r.section;
    }
    last_section = r.section;
    last = r.vaddr;
  }
  EXPECT_FALSE(ro.relocs.empty());

  const auto bytes = read_file(outpath);
  const loader_view lv = read_loader(bytes, *loader, c.is64);
  std::map<std::string, loader_sym> by_name;
  for (const auto& s : lv.syms) by_name[s.name] = s;
  ASSERT_TRUE(by_name.count("ext_var")) << lv.syms.size();
  ASSERT_TRUE(by_name.count("ext_fn"));
  ASSERT_TRUE(by_name.count("main_fn"));
  EXPECT_EQ(lv.imports.size(), lv.nimpid);
  // Entry 0 is the library search path and the two import files follow it. The symbols find theirs
  // through ifile, so the checks below do not depend on which file was numbered first.
  ASSERT_EQ(lv.imports.size(), 3u);
  EXPECT_EQ(lv.imports[0], "/usr/lib:/lib||");
  EXPECT_EQ(lv.imports[by_name["ext_var"].ifile], "/usr/lib|libc.a|shr.o");
  EXPECT_EQ(lv.imports[by_name["ext_fn"].ifile], "/usr/lib|libext.a|");
  EXPECT_NE(by_name["ext_var"].type & loader_sym_import, 0);
  EXPECT_EQ(by_name["ext_var"].scnum, 0);
  EXPECT_NE(by_name["main_fn"].type & loader_sym_export, 0);
  EXPECT_NE(by_name["main_fn"].type & loader_sym_entry, 0);
  EXPECT_EQ(by_name["main_fn"].smclas, XMC_DS);
  EXPECT_GT(by_name["main_fn"].scnum, 0);
  if (c.rtinit) {
    ASSERT_TRUE(by_name.count("__rtinit"));
    // __rtinit has to be the very first loader symbol, ahead of imports and exports, and is marked
    // as neither.
    EXPECT_EQ(lv.syms[0].name, "__rtinit");
    EXPECT_EQ(lv.syms[0].type & (loader_sym_import | loader_sym_export), 0);
    EXPECT_EQ(lv.syms[0].smclas, XMC_RW);
    EXPECT_GT(lv.syms[0].scnum, 0);
  } else {
    EXPECT_FALSE(by_name.count("__rtinit"));
  }
  // Every loader relocation names a section (0..2) or a loader symbol.
  ASSERT_EQ(lv.rels.size(), lv.nreloc);
  bool against_import = false;
  for (const auto& r : lv.rels) {
    EXPECT_LT(r.symndx, 3 + lv.nsyms);
    EXPECT_GT(r.secnum, 0);
    // Indexes 0 to 2 stand for sections, so index 3 is lv.syms[0]. A relocation against ext_var is
    // expected because its TOC entry holds an address that is known only at load time.
    if (r.symndx >= 3) against_import |= lv.syms[r.symndx - 3].name == "ext_var";
  }
  EXPECT_TRUE(against_import);

  // The glue of the call to ext_fn loads its descriptor through the TOC
  // entry the linker made: the displacement is in the first word.
  const xtest::ro_symbol* glue = nullptr;
  const xtest::ro_symbol* entry = nullptr;
  const xtest::ro_symbol* anchor = nullptr;
  for (const auto& s : ro.symbols) {
    if (s.name == ".ext_fn" && s.sclass == C_HIDEXT && s.smclas == XMC_GL) glue = &s;
    if (s.name == "ext_fn" && s.sclass == C_HIDEXT && s.smclas == XMC_TC) entry = &s;
    if (s.name == "TOC") anchor = &s;
  }
  ASSERT_TRUE(glue != nullptr && entry != nullptr && anchor != nullptr) << ro.raw;
  const xtest::ro_section& text = ro.sections[0];
  ASSERT_EQ(text.name, ".text");
  // Turns the glue's address into a file position: the section's raw data offset plus the distance
  // from the section's address.
  const uint64_t word = xtest::get32(bytes, text.scnptr + glue->value - text.vaddr);
  // The first glue instruction loads r12 from the TOC through r2, with ld in XCOFF64 and lwz in
  // XCOFF32. Its low 16 bits hold entry minus anchor, masked so that a negative distance wraps: -8
  // would give 0xfff8.
  EXPECT_EQ(word, (c.is64 ? 0xe9820000u : 0x81820000u) | ((entry->value - anchor->value) & 0xffff));
}

// The 32-bit cases make executables from compiled C and the 64-bit ones shared objects from
// main64, each with and without the __rtinit input.
INSTANTIATE_TEST_SUITE_P(
    Outputs, XcoffFinalLink,
    ::testing::Values(final_case{"exec32", false, kam_output_exec, false},
                      final_case{"shared64", true, kam_output_shared, false},
                      final_case{"exec32_rtinit", false, kam_output_exec, true},
                      final_case{"shared64_rtinit", true, kam_output_shared, true}),
    [](const ::testing::TestParamInfo<final_case>& p) { return std::string(p.param.name); });

TEST(XcoffFinalLinkOptions, StrippedOutputHasNoRelocationTablesAndOnlyTheAnchor) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string outpath = dir.file("out");
  ASSERT_NO_FATAL_FAILURE(
      make_output(dir, outpath, {"", false, kam_output_exec, false}, kam_strip_all));
  auto ro = xtest::readobj(outpath);
  // Only the TOC anchor, which the output's header needs, is written.
  ASSERT_EQ(ro.symbols.size(), 1u) << ro.raw;
  EXPECT_EQ(ro.symbols[0].name, "TOC");
  EXPECT_TRUE(ro.relocs.empty()) << ro.raw;
  bool has_loader = false;
  for (const auto& s : ro.sections) {
    // Count and file pointer both have to be zero, so that no header points at a table that was
    // not written.
    EXPECT_EQ(s.nreloc, 0u) << s.name;
    EXPECT_EQ(s.relptr, 0u) << s.name;
    has_loader |= s.name == ".loader";
  }
  EXPECT_TRUE(has_loader);
}

TEST(XcoffFinalLinkOptions, FileAlignmentPadsInFrontOfTheFirstLoadedSection) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  const std::string outpath = dir.file("out");
  ASSERT_NO_FATAL_FAILURE(
      make_output(dir, outpath, {"", false, kam_output_exec, false}, kam_strip_none, 0x1000));
  auto ro = xtest::readobj(outpath);
  std::vector<std::string> names;
  for (const auto& s : ro.sections) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{".pad", ".text", ".data", ".bss", ".loader"}))
      << ro.raw;
  ASSERT_GE(ro.sections.size(), 2u);
  EXPECT_EQ(ro.sections[1].scnptr % 0x1000, 0u) << ro.raw;
  // .pad fills the gap in front of the aligned .text data and has to end exactly where that data
  // begins.
  EXPECT_EQ(ro.sections[0].scnptr + ro.sections[0].size, ro.sections[1].scnptr) << ro.raw;
}

TEST(XcoffFinalLinkPieces, StubTocDisplacementReachesBelowTheBase) {
  objtest::reset_library();
  kam* out = kam_open_for_writing("/dev/null", "aixcoff-rs6000");
  ASSERT_TRUE(kam_assign_format(out, kam_kind_object));
  // The base is set by hand, as no final link runs here to choose it.
  xcoff_data(out)->toc = 0x20008000;
  asection* tc = kam_create_section(out, ".tc");
  // The section serves as its own output section, so its vma alone gives the entry's address.
  tc->output_section = tc;
  // The field is the low 16 bits of the entry's distance from the base: -0x18 becomes 0xffe8. The
  // rows bracket the accepted range, with -0x8000 and 0xfff0 taken and -0x8001 and 0x10000
  // refused. In the last row the flag adds toc_offset, so -0x20 + 0x10 = -0x10 gives 0xfff0.
  const struct {
    int64_t at;      // the entry's place relative to the TOC base
    uint64_t flags;  // xlh_set_toc adds toc_offset
    bool ok;
    uint16_t field;
  } cases[] = {
      {0x18, 0, true, 0x0018},
      {-0x18, 0, true, 0xffe8},
      {-0x8000, 0, true, 0x8000},
      {-0x8001, 0, false, 0},
      {0xfff0, 0, true, 0xfff0},
      {0x10000, 0, false, 0},
      {-0x20, xlh_set_toc, true, 0xfff0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.at);
    xcoff_link_hash_entry h{};
    h.toc_section = tc;
    h.flags = k.flags;
    // Set in all rows, so those without the flag also show that the offset is then ignored.
    h.toc_offset = 0x10;
    tc->vma = static_cast<kam_vma>(0x20008000 + k.at);
    uint16_t field = 0;
    objtest::reporter_capture cap;
    EXPECT_EQ(xcoff_stub_toc_displacement(out, &h, &field), k.ok);
    if (k.ok) {
      EXPECT_EQ(field, k.field);
      EXPECT_EQ(cap.text, "");
    } else {
      EXPECT_EQ(cap.text,
                "TOC overflow during stub generation; try -mminimal-toc when compiling\n");
      EXPECT_EQ(kam_current_error(), KAM_E_TOO_BIG);
    }
  }
  kam_close_after_done(out);
}

// A pointer to a function whose descriptor no input defines: the linker
// makes the descriptor in .ds with its three words and two relocations.
TEST(XcoffFinalLinkPieces, LinkerMadeDescriptorHasCodeAddressTocAndZero) {
  objtest::reset_library();
  g_orphans.clear();
  vktest::scratch_dir dir;
  xtest::builder b;
  std::vector<uint8_t> code(8, 0);
  xtest::put32(code, 0, 0x38600007);  // li r3,7
  xtest::put32(code, 4, 0x4e800020);  // blr
  b.sections = {{".text", STYP_TEXT, 0, code, 0, {}, {}},
                {".data", STYP_DATA, 8, std::vector<uint8_t>(8, 0), 0, {}, {}}};
  const uint32_t csect =
      b.add({"code", 0, 1, 0, C_HIDEXT, {b.csect_aux(8, (2 << 3) | XTY_SD, XMC_PR)}});
  b.add({".foo", 0, 1, 0, C_EXT, {b.csect_aux(csect, XTY_LD, XMC_PR)}});
  const uint32_t ptr = b.add({"ptr", 8, 2, 0, C_EXT, {b.csect_aux(4, (2 << 3) | XTY_SD, XMC_RW)}});
  b.add({"TOC", 0xc, 2, 0, C_HIDEXT, {b.csect_aux(0, (2 << 3) | XTY_SD, XMC_TC0)}});
  b.add({"ptr", 0xc, 2, 0, C_HIDEXT, {b.csect_aux(4, (2 << 3) | XTY_SD, XMC_TC)}});
  // foo is undefined while .foo is defined in the same object. That pair, with the reference from
  // ptr, is what makes the linker build the descriptor.
  const uint32_t foo = b.add({"foo", 0, 0, 0, C_EXT, {b.csect_aux(0, XTY_ER, XMC_DS)}});
  // The word at 0x8 is ptr, which points to foo, and the one at 0xc is the TOC entry that points
  // to ptr. The size byte 31 stands for 32 bits.
  b.sections[1].relocs = {{0x8, foo, 31, 0x00}, {0xc, ptr, 31, 0x00}};
  const std::string obj = dir.file("d.o");
  xtest::write(obj, b.bytes());

  const std::string outpath = dir.file("out");
  final_link link(outpath, "aixcoff-rs6000", kam_output_exec);
  ASSERT_TRUE(link.add(obj)) << kam_error_text(kam_current_error());
  asection* special[6];
  // ptr serves as the entry symbol, so collection starts there and reaches foo, and through it
  // .foo, by following the relocation.
  ASSERT_TRUE(xcoff_size_loader_sections(link.out, &link.info, "", "ptr", 0, 0, 0, true, 1, false,
                                         0, special, false))
      << kam_error_text(kam_current_error());
  xcoff_link_hash_entry* ds = link.x("foo");
  xcoff_link_table* t = xcoff_link_table_of(&link.info);
  ASSERT_EQ(ds->root.type, link_sym_defined);
  ASSERT_EQ(ds->root.def_section, t->descriptor_section);
  link.lay_out();
  ASSERT_TRUE(xcoff_prepare_link_sections(link.out, &link.info));
  ASSERT_TRUE(link.out->target->complete_link(link.out, &link.info))
      << kam_error_text(kam_current_error());
  // .foo lies at the start of its csect, so its offset of 0 is left out of the sum.
  const kam_vma code_addr = link.x(".foo")->root.def_section->output_section->vma +
                            link.x(".foo")->root.def_section->output_offset;
  const kam_vma toc = xcoff_data(link.out)->toc;
  const kam_vma ds_addr = t->descriptor_section->output_section->vma +
                          t->descriptor_section->output_offset + ds->root.def_value;
  // The addresses above are computed first, because close releases the hash table that ds and t
  // belong to.
  ASSERT_TRUE(link.close()) << kam_error_text(kam_current_error());
  EXPECT_TRUE(g_orphans.empty());

  auto ro = xtest::readobj(outpath);
  const auto bytes = read_file(outpath);
  const xtest::ro_section& data = ro.sections[1];
  ASSERT_EQ(data.name, ".data");
  const size_t at = data.scnptr + (ds_addr - data.vaddr);
  EXPECT_EQ(xtest::get32(bytes, at), code_addr);
  EXPECT_EQ(xtest::get32(bytes, at + 4), toc);
  EXPECT_EQ(xtest::get32(bytes, at + 8), 0u);
  // Two R_POS relocations at the descriptor's first two words, and the
  // pointer to foo names foo's own C_EXT symbol.
  int at_ds = 0;
  for (const auto& r : ro.relocs) {
    if (r.vaddr == ds_addr || r.vaddr == ds_addr + 4) at_ds++;
  }
  EXPECT_EQ(at_ds, 2) << ro.raw;
  bool foo_hid = false, foo_ext = false;
  uint64_t foo_ext_index = 0;
  for (const auto& s : ro.symbols) {
    // The descriptor shows up twice, as a hidden csect that holds the storage and as an external
    // label on it. The pointer's relocation has to name the label, so that index is kept.
    foo_hid |= s.name == "foo" && s.sclass == C_HIDEXT && s.smclas == XMC_DS;
    if (s.name == "foo" && s.sclass == C_EXT && s.smtyp == XTY_LD) {
      foo_ext = true;
      foo_ext_index = s.index;
    }
  }
  EXPECT_TRUE(foo_hid && foo_ext) << ro.raw;
  bool ptr_reloc = false;
  for (const auto& r : ro.relocs)
    if (r.symndx == foo_ext_index && r.type.find("R_POS") != std::string::npos) ptr_reloc = true;
  EXPECT_TRUE(ptr_reloc) << ro.raw;
}

// The TOC base: the start of a short TOC, a later TOC csect that keeps
// the whole range within reach, or an overflow; no TOC csect, no anchor.
TEST(XcoffFinalLinkPieces, TocAnchorChoice) {
  // The range runs from the first TOC csect to the end of the last. Ending at 0x14, it keeps its
  // start as the base. With a csect at 0x8000 it ends at 0x8004, out of reach of a signed 16-bit
  // displacement, so the base moves to 0x8000 and the first csect lies at -0x8000. A range of
  // 0x10004 exceeds the 0x10000 bytes that such displacements can cover at all.
  const struct {
    const char* name;
    std::vector<uint64_t> tocs;  // offsets of 4-byte TOC csects in .data
    bool ok;
    int64_t base;  // offset of the base in .data; -1: no anchor
    const char* message;
  } cases[] = {
      {"short", {0, 0x10}, true, 0, ""},
      {"long, reachable", {0, 0x8000}, true, 0x8000, ""},
      {"long, overflow",
       {0, 0x10000},
       false,
       0,
       "TOC overflow: 0x10004 > 0x10000; try -mminimal-toc when compiling\n"},
      {"none", {}, true, -1, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    objtest::reset_library();
    vktest::scratch_dir dir;
    xtest::builder b;
    const uint64_t data_size = k.tocs.empty() ? 4 : k.tocs.back() + 4;
    b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(4, 0x60), 0, {}, {}},
                  {".data", STYP_DATA, 4, std::vector<uint8_t>(data_size, 0), 0, {}, {}}};
    b.add({"code", 0, 1, 0, C_HIDEXT, {b.csect_aux(4, (2 << 3) | XTY_SD, XMC_PR)}});
    if (k.tocs.empty())
      b.add({"word", 4, 2, 0, C_EXT, {b.csect_aux(4, (2 << 3) | XTY_SD, XMC_RW)}});
    // The gaps between TOC csects are filled by data csects, since only
    // csects reach the output.
    uint64_t at = 0;
    // For offsets 0 and 0x10 the first csect covers 0 to 4, a filler of 12 bytes covers 4 to 0x10
    // and the second csect follows. The 4 added to the addresses is where .data starts.
    for (uint64_t off : k.tocs) {
      if (off > at)
        b.add({"f" + std::to_string(off),
               4 + at,
               2,
               0,
               C_HIDEXT,
               {b.csect_aux(off - at, (2 << 3) | XTY_SD, XMC_RW)}});
      b.add({"t" + std::to_string(off),
             4 + off,
             2,
             0,
             C_HIDEXT,
             {b.csect_aux(4, (2 << 3) | XTY_SD, XMC_TC)}});
      at = off + 4;
    }
    const std::string obj = dir.file("t.o");
    xtest::write(obj, b.bytes());
    const std::string outpath = dir.file("out");
    final_link link(outpath, "aixcoff-rs6000", kam_output_exec);
    ASSERT_TRUE(link.add(obj)) << kam_error_text(kam_current_error());
    asection* special[6];
    // Collection is off here, since there is no entry point or reference that would keep these
    // csects.
    ASSERT_TRUE(xcoff_size_loader_sections(link.out, &link.info, "", nullptr, 0, 0, 0, false, 1,
                                           false, 0, special, false));
    link.lay_out();
    ASSERT_TRUE(xcoff_prepare_link_sections(link.out, &link.info));
    objtest::reporter_capture cap;
    EXPECT_EQ(link.out->target->complete_link(link.out, &link.info), k.ok);
    EXPECT_EQ(cap.text, k.message);
    // A failed link leaves no output worth reading, so the row ends here and the destructor closes
    // the handles.
    if (!k.ok) {
      EXPECT_EQ(kam_current_error(), KAM_E_TOO_BIG);
      continue;
    }
    asection* data = kam_find_section(link.out, ".data");
    // The input's .data starts after the linker's (empty) .tc and .ds.
    kam_vma first = ~kam_vma{0};
    // The lowest TOC csect in .data gives the address that offset 0 of the table stands for.
    // Testing the size leaves out the linker's empty .tc. Without TOC csects the value stays all
    // ones and goes unused, as no anchor is expected then.
    for (asection* s = link.inputs[0]->sections; s != nullptr; s = s->next)
      if (strcmp(s->name, ".tc") == 0 && s->output_section == data && s->size != 0)
        first = std::min(first, data->vma + s->output_offset);
    ASSERT_TRUE(link.close());
    auto ro = xtest::readobj(outpath);
    bool anchor = false;
    for (const auto& s : ro.symbols)
      if (s.name == "TOC") {
        anchor = true;
        EXPECT_EQ(s.value, first + k.base);
      }
    EXPECT_EQ(anchor, k.base >= 0) << ro.raw;
  }
}

// Line numbers of functions move with their csects: the first entry of a
// function names its output symbol, the others get output addresses.
TEST(XcoffFinalLinkPieces, FunctionLineNumbersAreCopied) {
  objtest::reset_library();
  vktest::scratch_dir dir;
  xtest::builder b;
  b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(0x40, 0x60), 0, {}, {}}};
  const uint32_t code =
      b.add({"code", 0, 1, 0, C_HIDEXT, {b.csect_aux(0x40, (2 << 3) | XTY_SD, XMC_PR)}});
  const uint32_t fn = b.add({".fn",
                             0,
                             1,
                             COFF_DT_FCN,
                             C_EXT,
                             {b.fcn_aux(0x20, 0, 0), b.csect_aux(code, XTY_LD, XMC_PR)}});
  const uint32_t g = b.add({".g",
                            0x20,
                            1,
                            COFF_DT_FCN,
                            C_EXT,
                            {b.fcn_aux(0x20, 0, 0), b.csect_aux(code, XTY_LD, XMC_PR)}});
  // Three entries belong to .fn and two to .g. Each group opens with line number 0 and the
  // function's symbol index in place of an address.
  b.sections[0].lines = {{fn, 0}, {4, 1}, {8, 2}, {g, 0}, {0x24, 1}};
  // Called for its side effect: it settles line_offsets, which the function auxiliary entries
  // need. The second call below writes the same layout with the pointers filled in.
  b.bytes();
  const uint64_t at = b.line_offsets[0];
  b.symbols[1].auxes[0] = b.fcn_aux(0x20, at, 0);
  // An XCOFF32 line entry is six bytes, a 4-byte address or index and a 2-byte number, so the list
  // of .g starts 18 bytes after that of .fn. The index into symbols counts symbols without their
  // auxiliary entries.
  b.symbols[2].auxes[0] = b.fcn_aux(0x20, at + 3 * 6, 0);
  const std::string obj = dir.file("lines.o");
  xtest::write(obj, b.bytes());

  const std::string outpath = dir.file("out");
  final_link link(outpath, "aixcoff-rs6000", kam_output_exec);
  ASSERT_TRUE(link.add(obj)) << kam_error_text(kam_current_error());
  asection* special[6];
  ASSERT_TRUE(xcoff_size_loader_sections(link.out, &link.info, "", nullptr, 0, 0, 0, false, 1,
                                         false, 0, special, false));
  link.lay_out();
  ASSERT_TRUE(xcoff_prepare_link_sections(link.out, &link.info));
  ASSERT_TRUE(link.out->target->complete_link(link.out, &link.info))
      << kam_error_text(kam_current_error());
  ASSERT_TRUE(link.close());

  auto ro = xtest::readobj(outpath);
  const xtest::ro_section& text = ro.sections[0];
  ASSERT_EQ(text.name, ".text");
  EXPECT_EQ(text.nlnno, 5u) << ro.raw;
  ASSERT_NE(text.lnnoptr, 0u);
  uint64_t fn_index = 0, g_index = 0, fn_value = 0;
  for (const auto& s : ro.symbols) {
    if (s.name == ".fn") {
      fn_index = s.index;
      fn_value = s.value;
    }
    if (s.name == ".g") g_index = s.index;
  }
  const auto bytes = read_file(outpath);
  const size_t p = text.lnnoptr;
  EXPECT_EQ(xtest::get32(bytes, p), fn_index);
  EXPECT_EQ(xtest::get16(bytes, p + 4), 0u);
  EXPECT_EQ(xtest::get32(bytes, p + 6), fn_value + 4);
  EXPECT_EQ(xtest::get16(bytes, p + 10), 1u);
  EXPECT_EQ(xtest::get32(bytes, p + 18), g_index);
  // The offsets p, p + 6, p + 18 and p + 24 are entries 0, 1, 3 and 4. Both functions share one
  // csect with .fn at its start, so the line at input address 0x24 moves to fn_value + 0x24.
  EXPECT_EQ(xtest::get32(bytes, p + 24), fn_value + 0x24);
}

// Relocations a script asks for: against a defined name the word gets the
// address and the output a relocation and a loader relocation; an unknown
// name is reported and the link goes on.
TEST(XcoffFinalLinkPieces, ScriptRelocationsAgainstNames) {
  // The loader relocation names the output section of the symbol: one
  // that the loader has no number for fails the link.
  for (const char* name : {".data", ".other"}) {
    SCOPED_TRACE(name);
    objtest::reset_library();
    g_orphans.clear();
    vktest::scratch_dir dir;
    xtest::builder b;
    b.sections = {{".text", STYP_TEXT, 0, std::vector<uint8_t>(4, 0x60), 0, {}, {}},
                  {".data", STYP_DATA, 4, std::vector<uint8_t>(4, 0), 0, {}, {}}};
    b.add({"code", 0, 1, 0, C_HIDEXT, {b.csect_aux(4, (2 << 3) | XTY_SD, XMC_PR)}});
    b.add({"word", 4, 2, 0, C_EXT, {b.csect_aux(4, (2 << 3) | XTY_SD, XMC_RW)}});
    const std::string obj = dir.file("w.o");
    xtest::write(obj, b.bytes());
    const std::string outpath = dir.file("out");
    final_link link(outpath, "aixcoff-rs6000", kam_output_exec);
    ASSERT_TRUE(link.add(obj)) << kam_error_text(kam_current_error());
    // Must run before sizing, so that the loader section has room for this extra relocation. The
    // other name cannot be counted the same way, as the call fails for a symbol the table does not
    // have.
    ASSERT_TRUE(xcoff_count_symbol_reloc(link.out, &link.info, "word"));
    asection* special[6];
    ASSERT_TRUE(xcoff_size_loader_sections(link.out, &link.info, "", nullptr, 0, 0, 0, false, 1,
                                           false, 0, special, false));
    link.lay_out();
    asection* data = kam_find_section(link.out, ".data");
    // The last member is the addend: 8 is added to the address of word, and nothing to the second
    // target.
    kam_link_order_fixup fixups[2] = {{KAM_RELOC_32, {nullptr}, 8}, {KAM_RELOC_32, {nullptr}, 0}};
    fixups[0].target.name = "word";
    fixups[1].target.name = "nosuch";
    // Offset in .data of the first new word. The two orders below extend the section by four bytes
    // each, behind the csects already placed.
    const kam_vma first = data->size;
    for (auto& f : fixups) {
      kam_link_order* lo = kam_link_order_append(link.out, data);
      lo->kind = link_piece_symbol_fixup;
      lo->offset = data->size;
      lo->size = 4;
      // The order keeps a pointer, so the array has to outlive complete_link and the loop must go
      // over references, not copies.
      lo->u.fixup = &f;
      data->size += 4;
    }
    ASSERT_TRUE(xcoff_prepare_link_sections(link.out, &link.info));
    // Renamed only after preparation, so that sizing and layout still see .data and the unknown
    // name matters first when the loader relocation is written. On the first pass the name stays
    // the same.
    kam_change_section_name(data, name);
    objtest::reporter_capture cap;
    if (strcmp(name, ".data") != 0) {
      EXPECT_FALSE(link.out->target->complete_link(link.out, &link.info));
      EXPECT_EQ(cap.text, outpath + ": loader reloc in unrecognized section `.other'\n");
      EXPECT_EQ(kam_current_error(), KAM_E_UNREPRESENTABLE);
      continue;
    }
    ASSERT_TRUE(link.out->target->complete_link(link.out, &link.info))
        << kam_error_text(kam_current_error());
    EXPECT_EQ(cap.text, "");
    EXPECT_EQ(g_orphans, std::vector<std::string>{"nosuch"});
    asection* word = link.x("word")->root.def_section;
    // word is the start of its csect, so the address needs no further offset; the addend of 8 is
    // added in the check below.
    const kam_vma word_addr = word->output_section->vma + word->output_offset;
    const kam_vma at = data->vma + first;
    ASSERT_TRUE(link.close());

    auto ro = xtest::readobj(outpath);
    const auto bytes = read_file(outpath);
    const xtest::ro_section& d = ro.sections[1];
    ASSERT_EQ(d.name, ".data");
    EXPECT_EQ(xtest::get32(bytes, d.scnptr + first), word_addr + 8);
    // The word for the unknown name stays zero, so the report is the only trace it leaves.
    EXPECT_EQ(xtest::get32(bytes, d.scnptr + first + 4), 0u);
    bool reloc = false;
    for (const auto& r : ro.relocs) reloc |= r.vaddr == at && r.symbol == "word";
    EXPECT_TRUE(reloc) << ro.raw;
  }
}

}  // namespace
