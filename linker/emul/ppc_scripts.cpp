/*
 * Composes complete GNU ld scripts for 32-bit and 64-bit PowerPC from a parameter record and a
 * variant. A suffix such as "xdwe" is first decoded into a variant; the composer then reduces the
 * variant to a few flags and appends the script piece by piece to one string. The order of those
 * appends is the order of the output sections in memory, and ld gives an input section to the
 * first statement that matches it, so moving a call or a pattern changes the layout. Relocatable
 * scripts run through the same pieces, which drop addresses, symbols and most name patterns when
 * rel_ is set.
 */
#include "linker/emul/ppc_scripts.h"

#include <cstring>

namespace {

// The leading "=" makes ld put the sysroot in front of the path. Directories are searched in this
// order, so the 64-bit ones come before the plain lib ones.
constexpr const char* ppc64_search_dirs[] = {
    "=/usr/local/powerpc64-unknown-freebsd15.1/lib64",
    "=/lib64",
    "=/usr/lib64",
    "=/usr/local/lib64",
    "=/usr/lib3264",
    "=/usr/local/powerpc64-unknown-freebsd15.1/lib",
    "=/lib",
    "=/usr/lib",
    "=/usr/local/lib",
    "=/usr/lib32",
};

constexpr const char* ppc32_search_dirs[] = {
    "=/usr/local/powerpc-unknown-freebsd15.1/lib32",
    "=/lib32",
    "=/usr/lib32",
    "=/usr/local/lib32",
    "=/usr/local/powerpc-unknown-freebsd15.1/lib",
    "=/lib",
    "=/usr/lib",
    "=/usr/local/lib",
};

// Builds one script text.  Output sections are written one per line:
// "  NAME ADDRESS : { INPUTS }"; a relocatable variant puts every section
// at 0 and defines no symbols.
class composer {
 public:
  // Relocatable variants force the layout flags off, so later code can test combreloc_, now_ or
  // separate_ without also testing rel_. A rosegment request counts only together with separate
  // code.
  composer(const ppc_script_params& p, const ppc_script_variant& v) : p_(p), v_(v) {
    rel_ = v.kind == ppc_script_variant::relocatable || v.kind == ppc_script_variant::constructors;
    shared_ = v.kind == ppc_script_variant::shared;
    pic_ = shared_ || v.kind == ppc_script_variant::pie;
    omagic_ = v.kind == ppc_script_variant::omagic;
    combreloc_ = !rel_ && v.combreloc;
    now_ = !rel_ && v.relro_now;
    separate_ = !rel_ && v.separate;
    rosegment_ = separate_ && v.rosegment;
  }

  // Moves the finished string out, so a composer serves for one call only.
  std::string text() {
    header();
    if (rel_) {
      sections_relocatable();
    } else {
      sections();
    }
    return std::move(out_);
  }

 private:
  // Both are references: the record and the variant must outlive the composer.
  const ppc_script_params& p_;
  const ppc_script_variant& v_;
  bool rel_ = false, shared_ = false, pic_ = false, omagic_ = false;
  bool combreloc_ = false, now_ = false, separate_ = false, rosegment_ = false;
  std::string out_;

  void put(const std::string& s) { out_ += s; }
  // Adds the two-space indent of the SECTIONS body; lines nested deeper bring their further spaces
  // along in the argument. Text that starts at the margin goes through put().
  void line(const std::string& s) {
    out_ += "  ";
    out_ += s;
    out_ += '\n';
  }
  // An output section at the default address (0 in a relocatable script).
  void sec(const char* name, const std::string& inputs) { sec_at(name, "", inputs); }
  // In a relocatable script the 0 takes precedence over the address, so callers can pass one
  // unconditionally. With ".opd" and "ALIGN(8)" the line becomes ".opd ALIGN(8) : { KEEP (*(.opd))
  // }", or ".opd 0 : { KEEP (*(.opd)) }" when rel_ is set.
  void sec_at(const char* name, const std::string& address, const std::string& inputs) {
    std::string s = name;
    if (rel_) {
      s += " 0";
    } else if (!address.empty()) {
      s += " " + address;
    }
    s += " : { " + inputs + " }";
    line(s);
  }
  // Symbol definitions are left out of relocatable scripts.
  void sym(const std::string& s) {
    if (!rel_) line(s);
  }

  // Names the variant by the options that select it. The first four kinds have fixed texts; the
  // others collect their flags, so a PIE with combreloc and now_ gives "-pie -z combreloc -z relro
  // -z now".
  std::string comment() const {
    std::string c;
    switch (v_.kind) {
      case ppc_script_variant::constructors: return "-Ur: link combining and constructor building";
      case ppc_script_variant::relocatable: return "-r: relocatable link";
      case ppc_script_variant::omagic: return "-N: mix text and data on the same page";
      case ppc_script_variant::nmagic: return "-n: mix text and data on the same page";
      case ppc_script_variant::pie: c = "-pie"; break;
      case ppc_script_variant::shared: c = "-shared"; break;
      case ppc_script_variant::executable: break;
    }
    auto add = [&c](const char* s) {
      if (!c.empty()) c += ' ';
      c += s;
    };
    if (combreloc_) add("-z combreloc");
    if (separate_) add("-z separate-code");
    if (now_) add("-z relro -z now");
    if (rosegment_) add("--rosegment");
    // Reached only by an executable without flags, since a PIE or shared variant has already put
    // its own option into c.
    if (c.empty()) return "normal executables";
    return c;
  }

  // The 32-bit scripts name their variant by its options.
  std::string comment32() const {
    switch (v_.kind) {
      case ppc_script_variant::constructors: return "Script for -Ur";
      case ppc_script_variant::relocatable: return "Script for -r";
      case ppc_script_variant::omagic: return "Script for -N";
      case ppc_script_variant::nmagic: return "Script for -n";
      default: break;
    }
    const std::string c = comment();
    // Compares with the exact text comment() returns for a plain executable; the two strings must
    // be changed together.
    if (c == "normal executables") return "Default linker script, for normal executables";
    return "Script for " + c;
  }

  void header() {
    if (p_.elf64) {
      put("/* Default linker script, for " + comment() + " */\n");
    } else {
      put("/* " + comment32() + " */\n");
    }
    // The three names are the default format and those ld takes for -EB and -EL.
    put(std::string("OUTPUT_FORMAT(\"") + p_.format_default + "\", \"" + p_.format_big +
        "\",\n\t      \"" + p_.format_little + "\")\n");
    put(std::string("OUTPUT_ARCH(") + p_.arch + ")\n");
    // A relocatable output is not run, so its header ends here, without entry point or search
    // directories.
    if (rel_) return;
    put("ENTRY(_start)\n");
    for (size_t i = 0; i < p_.search_dir_count; ++i) {
      put(std::string("SEARCH_DIR(\"") + p_.search_dirs[i] + "\");");
      // Keeps all directories on one line, with the line break after the last.
      put(i + 1 == p_.search_dir_count ? "\n" : " ");
    }
    // PROVIDE defines the symbols only if something refers to them and no input defines them.
    if (!p_.elf64 && !shared_) put("PROVIDE (__stack = 0); PROVIDE (___stack = 0);\n");
  }

  // Position-independent images are linked at 0 because their load address is chosen at run time;
  // only fixed executables use the record's address.
  std::string text_start() const { return pic_ ? "0" : p_.text_start; }
  // Moves to the next page boundary and changes nothing when the location counter is already on
  // one.
  std::string page_align() const { return ". = ALIGN(CONSTANT (MAXPAGESIZE));"; }

  void dynamic_tables() {
    // A shared library does not name the dynamic linker that loads it, so it gets no .interp.
    if (!shared_) sec(".interp", "*(.interp)");
    sec(".hash", "*(.hash)");
    sec(".gnu.hash", "*(.gnu.hash)");
    sec(".dynsym", "*(.dynsym)");
    sec(".dynstr", "*(.dynstr)");
    sec(".gnu.version", "*(.gnu.version)");
    sec(".gnu.version_d", "*(.gnu.version_d)");
    sec(".gnu.version_r", "*(.gnu.version_r)");
  }

  // The relocation sections of one kind each, or one .rela.dyn.
  void relocations() {
    struct rela {
      const char* out;
      const char* inputs;
      bool elf64_only;
    };
    // The order of the rows is the order of the output sections, or of the patterns within the
    // single .rela.dyn. Rows marked true belong to sections that only the 64-bit scripts place.
    static constexpr rela relas[] = {
        {".rela.opd", "*(.rela.opd)", true},
        {".rela.init", "*(.rela.init)", false},
        {".rela.text", "*(.rela.text .rela.text.* .rela.gnu.linkonce.t.*)", false},
        {".rela.fini", "*(.rela.fini)", false},
        {".rela.rodata", "*(.rela.rodata .rela.rodata.* .rela.gnu.linkonce.r.*)", false},
        {".rela.data.rel.ro", "*(.rela.data.rel.ro .rela.data.rel.ro.* .rela.gnu.linkonce.d.rel.ro.*)",
         false},
        {".rela.data", "*(.rela.data .rela.data.* .rela.gnu.linkonce.d.*)", false},
        {".rela.tdata", "*(.rela.tdata .rela.tdata.* .rela.gnu.linkonce.td.*)", false},
        {".rela.tbss", "*(.rela.tbss .rela.tbss.* .rela.gnu.linkonce.tb.*)", false},
        {".rela.ctors", "*(.rela.ctors)", false},
        {".rela.dtors", "*(.rela.dtors)", false},
        {".rela.got", "*(.rela.got)", false},
        {".rela.toc", "*(.rela.toc)", true},
        {".rela.toc1", "*(.rela.toc1)", true},
        {".rela.tocbss", "*(.rela.tocbss)", true},
        {".rela.branch_lt", "*(.rela.branch_lt)", false},
        {".rela.sdata", "*(.rela.sdata .rela.sdata.* .rela.gnu.linkonce.s.*)", false},
        {".rela.sbss", "*(.rela.sbss .rela.sbss.* .rela.gnu.linkonce.sb.*)", false},
        {".rela.sdata2", "*(.rela.sdata2 .rela.sdata2.* .rela.gnu.linkonce.s2.*)", false},
        {".rela.sbss2", "*(.rela.sbss2 .rela.sbss2.* .rela.gnu.linkonce.sb2.*)", false},
        {".rela.bss", "*(.rela.bss .rela.bss.* .rela.gnu.linkonce.b.*)", false},
    };
    auto wanted = [this](const rela& r) { return p_.elf64 || !r.elf64_only; };
    // Gathering all patterns in one output section lets ld sort the dynamic relocations across
    // input kinds. Relocatable scripts take the other branch, as combreloc_ is off for them, and
    // keep one relocation section per kind.
    if (combreloc_) {
      line(".rela.dyn :");
      line("  {");
      for (const rela& r : relas)
        if (wanted(r)) line(std::string("    ") + r.inputs);
      line("  }");
    } else {
      for (const rela& r : relas)
        if (wanted(r)) sec(r.out, r.inputs);
    }
    iplt_relocs();
    sec(".rela.plt", "*(.rela.plt)");
    sec(".relr.dyn", "*(.relr.dyn)");
  }
  // The IRELATIVE relocations keep their own output section (also beside
  // one .rela.dyn) so that an executable's start-up code finds them
  // between two symbols.
  void iplt_relocs() {
    // Only an executable at a fixed address gets the two bracketing symbols; the other variants
    // need just the section.
    if (rel_ || pic_) {
      sec(".rela.iplt", "*(.rela.iplt)");
      return;
    }
    line(".rela.iplt :");
    line("  {");
    line("    PROVIDE_HIDDEN (__rela_iplt_start = .);");
    line("    *(.rela.iplt)");
    line("    PROVIDE_HIDDEN (__rela_iplt_end = .);");
    line("  }");
  }

  void code() {
    // SORT_NONE keeps the pieces in link order even under --sort-section: the start files supply
    // the beginning and the end of one function, with the other pieces between them. KEEP protects
    // them from --gc-sections.
    sec(".init", "KEEP (*(SORT_NONE(.init)))");
    if (rel_) {
      // Only the bare names are collected, so that sections such as .text.foo stay separate in the
      // relocatable output and the final link can still order or drop them.
      sec(".text", "*(.text .stub)");
    } else {
      line(".text :");
      line("  {");
      // The specific patterns must come before the general .text.* line below. With that line
      // first, it would claim .text.hot.* and .text.startup.* too, and the grouping would be lost.
      line("    *(.text.unlikely .text.*_unlikely .text.unlikely.*)");
      line("    *(.text.exit .text.exit.*)");
      line("    *(.text.startup .text.startup.*)");
      line("    *(.text.hot .text.hot.*)");
      line("    *(SORT(.text.sorted.*))");
      line("    *(.text .stub .text.* .gnu.linkonce.t.*)");
      line("    *(.gnu.warning)");
      if (p_.elf64) {
        line("    *(.sfpr .glink)");
      } else {
        line("    *(.glink)");
      }
      line("  }");
    }
    sec(".fini", "KEEP (*(SORT_NONE(.fini)))");
    // These symbols follow .fini and so mark the end of the code, not just of .text.
    sym("PROVIDE (__etext = .);");
    sym("PROVIDE (_etext = .);");
    sym("PROVIDE (etext = .);");
  }

  void rodata() {
    sec(".rodata", rel_ ? "*(.rodata)" : "*(.rodata .rodata.* .gnu.linkonce.r.*)");
    sec(".rodata1", "*(.rodata1)");
    // In a 32-bit shared library these inputs are collected later, by .sdata and .sbss in
    // data32_tail().
    if (!shared_) {
      sec(".sdata2", rel_ ? "*(.sdata2)" : "*(.sdata2 .sdata2.* .gnu.linkonce.s2.*)");
      sec(".sbss2", rel_ ? "*(.sbss2)" : "*(.sbss2 .sbss2.* .gnu.linkonce.sb2.*)");
    }
    sec(".eh_frame_hdr", "*(.eh_frame_hdr) *(.eh_frame_entry .eh_frame_entry.*)");
    // Each of these sections has an ONLY_IF_RW twin at the start of data(). ld uses this one when
    // all its inputs are read-only and the twin when they are all writable, so both statements
    // must exist for a name.
    sec_ro(".eh_frame", "KEEP (*(.eh_frame)) *(.eh_frame.*)");
    sec_ro(".sframe", "*(.sframe) *(.sframe.*)");
    sec_ro(".gcc_except_table", "*(.gcc_except_table .gcc_except_table.*)");
    sec_ro(".gnu_extab", "*(.gnu_extab*)");
    sec_ro(".exception_ranges", "*(.exception_ranges*)");
    static constexpr const char* notes[] = {
        ".note.build-id", ".note.GNU-stack", ".note.gnu-property", ".note.ABI-tag",
        ".note.package",  ".note.dlopen",    ".note.netbsd.ident", ".note.openbsd.ident",
    };
    // Each note kind keeps an output section of its own name.
    if (!rel_) {
      for (const char* n : notes) sec(n, std::string("*(") + n + ")");
    }
  }
  // The read-only and the writable twin of an exception section.
  void sec_ro(const char* name, const std::string& inputs) {
    // A relocatable script has a single, unconstrained statement here, which takes read-only and
    // writable inputs alike.
    if (rel_) {
      sec(name, inputs);
      return;
    }
    line(std::string(name) + " : ONLY_IF_RO { " + inputs + " }");
  }
  void sec_rw(const char* name, const std::string& inputs) {
    // sec_ro() has already placed these inputs in a relocatable script, so a second statement
    // would find nothing.
    if (rel_) return;
    line(std::string(name) + " : ONLY_IF_RW { " + inputs + " }");
  }

  // Brackets a table of function pointers with two hidden symbols, from which an executable's
  // start-up code knows where to begin and stop. A shared library omits them; the dynamic linker
  // finds its arrays through the dynamic section.
  void array(const char* name, const char* start, const char* end, const std::string& body) {
    line(std::string(name) + " :");
    line("  {");
    if (!shared_) line(std::string("    PROVIDE_HIDDEN (") + start + " = .);");
    line("    " + body);
    if (!shared_) line(std::string("    PROVIDE_HIDDEN (") + end + " = .);");
    line("  }");
  }

  // .branch_lt sits right below .got so that both are reachable from the
  // TOC pointer; its address makes it end on .got's 256-byte boundary (in
  // the "now" layouts together with .plt and .iplt).
  std::string branch_lt_address() const {
    // In the "now" layouts data() writes .plt and .iplt between .branch_lt and .got, so their
    // sizes must count here; otherwise .got would no longer start right where they end.
    std::string size = now_ ? "SIZEOF (.branch_lt) + SIZEOF (.plt) + SIZEOF (.iplt)"
                            : "SIZEOF (.branch_lt)";
    // Rounds the end up and then steps back by the size. At 0x1234 with a size of 0x20: ALIGN (8)
    // gives 0x1238, adding the size 0x1258, rounding to 256 gives 0x1300, and .branch_lt starts at
    // 0x12e0 and ends on 0x1300. With an empty .got only 8-byte alignment applies and it starts at
    // 0x1238.
    return "ALIGN (ALIGN (8) + " + size + ", SIZEOF (.got) != 0 ? 256 : 8) - (" + size + ")";
  }

  // Written once per 64-bit script: before the relro end when now_ is set, since the PLT is then
  // filled at start-up and can become read-only, and otherwise after it, because lazy binding
  // keeps writing to it.
  void plt() {
    sec(".plt", "*(.plt)");
    sec(".iplt", "*(.iplt)");
  }

  void data() {
    // Writable twins of the exception sections in rodata(); they write nothing in a relocatable
    // script.
    sec_rw(".eh_frame", "KEEP (*(.eh_frame)) *(.eh_frame.*)");
    sec_rw(".sframe", "*(.sframe) *(.sframe.*)");
    sec_rw(".gnu_extab", "*(.gnu_extab)");
    sec_rw(".gcc_except_table", "*(.gcc_except_table .gcc_except_table.*)");
    sec_rw(".exception_ranges", "*(.exception_ranges*)");
    if (rel_) {
      sec(".tdata", "*(.tdata)");
      sec(".tbss", "*(.tbss)");
    } else {
      line(std::string(".tdata :"));
      line("  {");
      if (!shared_) line("    PROVIDE_HIDDEN (__tdata_start = .);");
      line("    *(.tdata .tdata.* .gnu.linkonce.td.*)");
      line("  }");
      sec(".tbss", "*(.tbss .tbss.* .gnu.linkonce.tb.*) *(.tcommon)");
      array(".preinit_array", "__preinit_array_start", "__preinit_array_end",
            "KEEP (*(.preinit_array))");
      // Old-style .ctors entries are merged into .init_array. Their numbers count down from 65535,
      // so .ctors.65435 sorts as priority 100, beside .init_array.100. The .ctors of crtbegin and
      // crtend are excluded because they hold the markers of the old list, not functions to call.
      array(".init_array", "__init_array_start", "__init_array_end",
            "KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*))) "
            "KEEP (*(.init_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) "
            ".ctors))");
      array(".fini_array", "__fini_array_start", "__fini_array_end",
            "KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*))) "
            "KEEP (*(.fini_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) "
            ".dtors))");
    }
    if (rel_) {
      sec(".ctors", "KEEP (*(.ctors))");
      sec(".dtors", "KEEP (*(.dtors))");
    } else {
      static constexpr const char* kinds[] = {"ctors", "dtors"};
      // Builds the old-style list in its required order: crtbegin's start marker first and
      // crtend's terminator last, caught by the final pattern after being excluded from the third.
      // Entries of other objects have already gone to .init_array or .fini_array above.
      for (const char* k : kinds) {
        line(std::string(".") + k + " :");
        line("  {");
        line(std::string("    KEEP (*crtbegin.o(.") + k + "))");
        line(std::string("    KEEP (*crtbegin?.o(.") + k + "))");
        line(std::string("    KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) .") + k + "))");
        line(std::string("    KEEP (*(SORT(.") + k + ".*)))");
        line(std::string("    KEEP (*(.") + k + "))");
        line("  }");
      }
    }
    sec(".jcr", "KEEP (*(.jcr))");
    // The .local patterns come first because .data.rel.ro.* would match those inputs too; this
    // keeps them together at the front.
    sec(".data.rel.ro", rel_ ? "*(.data.rel.ro)"
                             : "*(.data.rel.ro.local* .gnu.linkonce.d.rel.ro.local.*) "
                               "*(.data.rel.ro .data.rel.ro.* .gnu.linkonce.d.rel.ro.*)");
    // The 32-bit layout differs from here on and finishes the data segment itself.
    if (!p_.elf64) {
      data32_tail();
      return;
    }
    sec(".dynamic", "*(.dynamic)");
    {
      sec_at(".opd", "ALIGN(8)", "KEEP (*(.opd))");
      sec_at(".toc1", "ALIGN(8)", "*(.toc1)");
      sec_at(".branch_lt", rel_ ? "" : branch_lt_address(), "*(.branch_lt)");
      if (now_) plt();
      // This statement matches .toc inputs before the .toc statement below does, so they land in
      // .got, beside the entries the TOC pointer must reach.
      sec_at(".got", "ALIGN(256)", "*(.got .toc)");
      // Everything in the data segment up to this point can be made read-only after relocation.
      // The call belongs to the DATA_SEGMENT_ALIGN in sections(), which -N scripts do not have, so
      // it is left out for them too.
      if (!rel_ && !omagic_) line(". = DATA_SEGMENT_RELRO_END (0, .);");
      sec_at(".toc", "ALIGN(8)", "*(.toc)");
    }
    small_data();
    if (!now_) plt();
    if (rel_) {
      // Only the -Ur script places the constructor tables; with -r they are left to a later link.
      sec(".data", v_.kind == ppc_script_variant::constructors ? "*(.data) SORT(CONSTRUCTORS)"
                                                                : "*(.data)");
    } else {
      line(".data :");
      line("  {");
      line("    *(.data .data.* .gnu.linkonce.d.*)");
      line("    SORT(CONSTRUCTORS)");
      line("  }");
    }
    sec(".data1", "*(.data1)");
    // The rest consists of symbols and location counter changes, which a relocatable script does
    // not have.
    if (rel_) {
      sec(".bss", "*(.dynbss) *(.bss) *(COMMON)");
      return;
    }
    // An executable defines the symbol outright. In a shared library PROVIDE defines it only on
    // demand, so the library does not add its own _edata without need.
    line(shared_ ? "PROVIDE (_edata = .);" : "_edata = .;");
    line("PROVIDE (edata = .);");
    // Aligns to 64 / 8 = 8 bytes, except at address 0, where ALIGN(1) changes nothing.
    line(". = ALIGN(. != 0 ? 64 / 8 : 1);");
    line(shared_ ? "PROVIDE (__bss_start = .);" : "__bss_start = .;");
    line(".bss :");
    line("  {");
    line("    *(.dynbss)");
    line("    *(.bss .bss.* .gnu.linkonce.b.*)");
    line("    *(COMMON)");
    line("    /* _end lies behind this alignment, also when .bss has no inputs.  */");
    line("    . = ALIGN(. != 0 ? 64 / 8 : 1);");
    line("  }");
    line(". = ALIGN(64 / 8);");
    // Stays at the current address unless the command line sets this segment's start; _end
    // follows, so it takes such a move into account.
    line(". = SEGMENT_START(\"ldata-segment\", .);");
    line(". = ALIGN(64 / 8);");
    line(shared_ ? "PROVIDE (_end = .);" : "_end = .;");
    line("PROVIDE (end = .);");
    // Closes the segment opened by DATA_SEGMENT_ALIGN, so it is subject to the same -N test.
    if (!omagic_) line(". = DATA_SEGMENT_END (.);");
  }

  // An output section whose constraint the emulation settles once the
  // PLT layout is known (one of each pair stays).
  void special(const char* name, const std::string& inputs) {
    // The constraint stands between the colon and the brace, so the line cannot go through
    // sec_at(); the 0 address of relocatable scripts is added here instead.
    line(std::string(name) + (rel_ ? " 0" : "") + " : SPECIAL { " + inputs + " }");
  }

  // The 32-bit data segment after .data.rel.ro: .got and .plt appear twice,
  // once in the read-only-after-relocation part (secure-plt) and once among
  // the writable data (bss-plt, or .got next to .sdata).
  void data32_tail() {
    sec(".fixup", "KEEP (*(.fixup))");
    sec(".got1", "*(.got1)");
    sec(".got2", "*(.got2)");
    sec(".dynamic", "*(.dynamic)");
    sec_at(".branch_lt", rel_ ? "" : "ALIGN(4)", "*(.branch_lt)");
    special(".got", "*(.got)");
    // With now_ the early .plt lies before the relro end, otherwise right behind it. Exactly one
    // of the two calls is made, and the later .plt after .sbss is the alternative to it.
    if (now_) special(".plt", "*(.plt)");
    if (!rel_ && !omagic_) line(". = DATA_SEGMENT_RELRO_END (0, .);");
    if (!now_) special(".plt", "*(.plt)");
    if (rel_) {
      sec(".data", v_.kind == ppc_script_variant::constructors ? "*(.data) SORT(CONSTRUCTORS)"
                                                                : "*(.data)");
    } else {
      line(".data :");
      line("  {");
      line("    *(.data .data.* .gnu.linkonce.d.*)");
      line("    SORT(CONSTRUCTORS)");
      line("  }");
    }
    sec(".data1", "*(.data1)");
    special(".got", "*(.got)");
    if (shared_) {
      // Takes the .sdata2 inputs too, since rodata() writes no .sdata2 for a shared library; .sbss
      // does the same for .sbss2 below.
      sec(".sdata", "*(.sdata .sdata.* .gnu.linkonce.s.*) *(.sdata2 .sdata2.* .gnu.linkonce.s2.*)");
    } else {
      sec(".sdata", rel_ ? "*(.sdata)" : "*(.sdata .sdata.* .gnu.linkonce.s.*)");
    }
    if (rel_) {
      // The relocatable script ends with the same sections in the same order as the full one, but
      // without symbols or alignment.
      sec(".sbss", "*(.dynsbss) *(.sbss) *(.scommon)");
      special(".plt", "*(.plt)");
      sec(".iplt", "*(.iplt)");
      sec(".bss", "*(.dynbss) *(.bss) *(COMMON)");
      return;
    }
    line(shared_ ? "PROVIDE (_edata = .);" : "_edata = .;");
    line("PROVIDE (edata = .);");
    // The 32-bit counterpart of the alignment in data(): 32 / 8 = 4 bytes, and none at address 0.
    line(". = ALIGN(. != 0 ? 32 / 8 : 1);");
    line(shared_ ? "PROVIDE (__bss_start = .);" : "__bss_start = .;");
    line(".sbss :");
    line("  {");
    line("    PROVIDE (__sbss_start = .); PROVIDE (___sbss_start = .);");
    line("    *(.dynsbss)");
    line("    *(.sbss .sbss.* .gnu.linkonce.sb.*)");
    line("    *(.scommon)");
    if (shared_) line("    *(.sbss2 .sbss2.* .gnu.linkonce.sb2.*)");
    line("    PROVIDE (__sbss_end = .); PROVIDE (___sbss_end = .);");
    line("  }");
    // This copy of .plt lies between .sbss and .bss, among the sections that take no space in the
    // file.
    special(".plt", "*(.plt)");
    sec(".iplt", "*(.iplt)");
    line(".bss :");
    line("  {");
    line("    *(.dynbss)");
    line("    *(.bss .bss.* .gnu.linkonce.b.*)");
    line("    *(COMMON)");
    line("    /* _end lies behind this alignment, also when .bss has no inputs.  */");
    line("    . = ALIGN(. != 0 ? 32 / 8 : 1);");
    line("  }");
    line(". = ALIGN(32 / 8);");
    line(". = SEGMENT_START(\"ldata-segment\", .);");
    line(". = ALIGN(32 / 8);");
    line(shared_ ? "PROVIDE (__end = .);" : "__end = .;");
    line(shared_ ? "PROVIDE (_end = .);" : "_end = .;");
    line("PROVIDE (end = .);");
    if (!omagic_) line(". = DATA_SEGMENT_END (.);");
  }

  // Used by the 64-bit layout only, directly after .got and .toc, so that small data stays near
  // the TOC.
  void small_data() {
    sec(".sdata", rel_ ? "*(.sdata)" : "*(.sdata .sdata.* .gnu.linkonce.s.*)");
    sec_at(".tocbss", "ALIGN(8)", "*(.tocbss)");
    sec(".sbss", rel_ ? "*(.dynsbss) *(.sbss) *(.scommon)"
                      : "*(.dynsbss) *(.sbss .sbss.* .gnu.linkonce.sb.*) *(.scommon)");
  }

  void non_allocated() {
    line("/* Stabs debugging sections.  */");
    static constexpr const char* stabs[] = {".stab", ".stabstr", ".stab.excl", ".stab.exclstr",
                                            ".stab.index", ".stab.indexstr"};
    // Address 0 suits sections that are never loaded: offsets within them then count from the
    // start of the section, which is also how debug sections refer to each other.
    for (const char* s : stabs) line(std::string(s) + " 0 : { *(" + s + ") }");
    line(".comment 0 (INFO) : { *(.comment); LINKER_VERSION; }");
    line(".gnu.build.attributes : { *(.gnu.build.attributes .gnu.build.attributes.*) }");
    line("/* DWARF debug sections.  */");
    struct dwarf {
      const char* name;
      const char* inputs;
    };
    // Most rows collect only their own name; .debug_info also takes link-once pieces and
    // .debug_line its per-function parts.
    static constexpr dwarf debug[] = {
        {".debug", "*(.debug)"},
        {".line", "*(.line)"},
        {".debug_srcinfo", "*(.debug_srcinfo)"},
        {".debug_sfnames", "*(.debug_sfnames)"},
        {".debug_aranges", "*(.debug_aranges)"},
        {".debug_pubnames", "*(.debug_pubnames)"},
        {".debug_info", "*(.debug_info .gnu.linkonce.wi.*)"},
        {".debug_abbrev", "*(.debug_abbrev)"},
        {".debug_line", "*(.debug_line .debug_line.* .debug_line_end)"},
        {".debug_frame", "*(.debug_frame)"},
        {".debug_str", "*(.debug_str)"},
        {".debug_loc", "*(.debug_loc)"},
        {".debug_macinfo", "*(.debug_macinfo)"},
        {".debug_weaknames", "*(.debug_weaknames)"},
        {".debug_funcnames", "*(.debug_funcnames)"},
        {".debug_typenames", "*(.debug_typenames)"},
        {".debug_varnames", "*(.debug_varnames)"},
        {".debug_pubtypes", "*(.debug_pubtypes)"},
        {".debug_ranges", "*(.debug_ranges)"},
        {".debug_addr", "*(.debug_addr)"},
        {".debug_line_str", "*(.debug_line_str)"},
        {".debug_loclists", "*(.debug_loclists)"},
        {".debug_macro", "*(.debug_macro)"},
        {".debug_names", "*(.debug_names)"},
        {".debug_rnglists", "*(.debug_rnglists)"},
        {".debug_str_offsets", "*(.debug_str_offsets)"},
        {".debug_sup", "*(.debug_sup)"},
    };
    for (const dwarf& d : debug) line(std::string(d.name) + " 0 : { " + d.inputs + " }");
    // Nothing refers to the attributes by symbol, so KEEP is needed to hold them through
    // --gc-sections.
    line(".gnu.attributes 0 : { KEEP (*(.gnu.attributes)) }");
    line("/DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.gnu.lto_*) *(.gnu_object_only) }");
  }

  // Writes the whole memory image of a final link. Without separate code the tables, code and
  // read-only data follow each other directly; with it, page breaks on both sides keep other data
  // off the code pages; with rosegment_ the code goes first, so that tables and read-only data can
  // share one segment behind it.
  void sections() {
    put("SECTIONS\n{\n");
    // SEGMENT_START yields the given default unless the command line sets the text segment's
    // address; SIZEOF_HEADERS below then leaves room for the ELF and program headers.
    const std::string start = "SEGMENT_START(\"text-segment\", " + text_start() + ")";
    if (shared_) {
      line(". = " + start + " + SIZEOF_HEADERS;");
    } else {
      line("PROVIDE (__executable_start = " + start + "); . = " + start + " + SIZEOF_HEADERS;");
    }
    sec(".note.gnu.build-id", "*(.note.gnu.build-id)");
    if (rosegment_) {
      line(page_align());
      code();
      line(page_align());
      // Must come before the tables: here they belong to the read-only segment, not to the start
      // of the image.
      rodata_segment_start();
      dynamic_tables();
      relocations();
      rodata();
    } else {
      dynamic_tables();
      relocations();
      if (separate_) line(page_align());
      code();
      if (separate_) {
        line(page_align());
        rodata_segment_start();
      }
      rodata();
    }
    line("/* The data segment starts on a new page, at the offset within the page");
    line("   where the read-only part ended.  */");
    // With -N text and data share pages, so the data simply goes on where the text ended.
    if (omagic_) {
      line(". = .;");
    } else {
      line(". = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));");
    }
    data();
    non_allocated();
    put("}\n");
  }

  void rodata_segment_start() {
    line("/* Read-only data gets a segment of its own, from a new page.  */");
    // The default is the next page at the same offset within it: with 0x10000 pages, 0x10012340
    // becomes 0x10022340. Both callers align to a page first, so the offset is 0 and the default
    // leaves the address unchanged.
    line(". = SEGMENT_START(\"rodata-segment\", ALIGN(CONSTANT (MAXPAGESIZE)) + "
         "(. & (CONSTANT (MAXPAGESIZE) - 1)));");
  }

  // Uses the same pieces in the order of a plain executable but never sets the location counter,
  // as a relocatable output has no addresses yet.
  void sections_relocatable() {
    put("SECTIONS\n{\n");
    sec(".note.gnu.build-id", "*(.note.gnu.build-id)");
    dynamic_tables();
    relocations();
    code();
    rodata();
    data();
    non_allocated();
    put("}\n");
  }
};

}  // namespace

// The start address is a string because it is pasted into the script unchanged. The built-in
// script cache identifies a record by its address, so pass these objects themselves rather than
// copies.
const ppc_script_params ppc64_fbsd_script_params = {
    .format_default = "elf64-powerpc-freebsd",
    .format_big = "elf64-powerpc-freebsd",
    .format_little = "elf64-powerpc-freebsd",
    .arch = "powerpc:common64",
    .search_dirs = ppc64_search_dirs,
    .search_dir_count = std::size(ppc64_search_dirs),
    .text_start = "0x10000000",
    .elf64 = true,
};

const ppc_script_params ppc64_script_params = {
    .format_default = "elf64-powerpc",
    .format_big = "elf64-powerpc",
    .format_little = "elf64-powerpc",
    .arch = "powerpc:common64",
    .search_dirs = ppc64_search_dirs,
    .search_dir_count = std::size(ppc64_search_dirs),
    .text_start = "0x10000000",
    .elf64 = true,
};

// With elf64 false the composer writes the 32-bit header comment, skips the 64-bit relocation
// sections and ends the data segment through data32_tail().
const ppc_script_params ppc32_fbsd_script_params = {
    .format_default = "elf32-powerpc-freebsd",
    .format_big = "elf32-powerpc-freebsd",
    .format_little = "elf32-powerpc-freebsd",
    .arch = "powerpc:common",
    .search_dirs = ppc32_search_dirs,
    .search_dir_count = std::size(ppc32_search_dirs),
    .text_start = "0x01800000",
    .elf64 = false,
};

const ppc_script_params ppc32_script_params = {
    .format_default = "elf32-powerpc",
    .format_big = "elf32-powerpc",
    .format_little = "elf32-powerpc",
    .arch = "powerpc:common",
    .search_dirs = ppc32_search_dirs,
    .search_dir_count = std::size(ppc32_search_dirs),
    .text_start = "0x01800000",
    .elf64 = false,
};

// Ends with NULL for callers that walk it. It lists the 27 combinations of kind, relocation and
// code layout plus the four fixed names, and ppc_script_variant_of() accepts each entry.
const char* const ppc_script_suffixes[] = {
    "x",    "xbn",  "xc",   "xce",   "xcer", "xd",   "xdc",  "xdce", "xdcer", "xde",   "xder",
    "xdw",  "xdwe", "xdwer", "xe",   "xer",  "xn",   "xr",   "xs",   "xsc",   "xsce",  "xscer",
    "xse",  "xser", "xsw",  "xswe",  "xswer", "xu",  "xw",   "xwe",  "xwer",  nullptr,
};

// The four fixed names are compared first; all others are read letter by letter: x, then d or s,
// then w or c, then e with an optional r. "xdwer" thus gives a PIE with combreloc, relro_now,
// separate and rosegment. The result is written only on success.
bool ppc_script_variant_of(const char* suffix, ppc_script_variant* out) {
  ppc_script_variant v{};
  v.kind = ppc_script_variant::executable;
  if (strcmp(suffix, "xu") == 0) {
    v.kind = ppc_script_variant::constructors;
  } else if (strcmp(suffix, "xr") == 0) {
    v.kind = ppc_script_variant::relocatable;
  } else if (strcmp(suffix, "xbn") == 0) {
    v.kind = ppc_script_variant::omagic;
  } else if (strcmp(suffix, "xn") == 0) {
    v.kind = ppc_script_variant::nmagic;
  } else {
    const char* s = suffix;
    if (*s++ != 'x') return false;
    if (*s == 'd') {
      v.kind = ppc_script_variant::pie;
      ++s;
    } else if (*s == 's') {
      v.kind = ppc_script_variant::shared;
      ++s;
    }
    if (*s == 'w') {
      // There is no relro_now without combreloc: w stands for both, and c for combreloc alone.
      v.combreloc = v.relro_now = true;
      ++s;
    } else if (*s == 'c') {
      v.combreloc = true;
      ++s;
    }
    if (*s == 'e') {
      v.separate = true;
      ++s;
      // An r counts only after e, so "xcr" is refused, and "xr" has already been taken as the
      // relocatable script.
      if (*s == 'r') {
        v.rosegment = true;
        ++s;
      }
    }
    // Letters left over, repeated or out of order end up here: "xcw" stops at the w and is
    // refused.
    if (*s != '\0') return false;
  }
  *out = v;
  return true;
}

std::string ppc_script_compose(const ppc_script_params& params, const ppc_script_variant& v) {
  // The composer is a temporary within this expression, so the references it keeps to both
  // arguments stay valid throughout.
  return composer(params, v).text();
}

