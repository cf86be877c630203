// Mapping 200,000 input sections of 2,000 inputs to output sections under
// a script shaped like the default executable script: matching every
// section through the prefix tree of wild statements, then binding the
// matches to output sections in script order (sorts, KEEP, /DISCARD/).
// Reports the time per input section.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "linker/emulation.h"
#include "linker/exptree.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/script/lexer.h"
#include "linker/script/parser.h"
#include "linker/settings.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/targets.h"

namespace {

// 2,000 inputs of 100 sections make the 200,000 sections that the per-section figure divides by.
// Of each 100, the fixed table supplies 20 and the kinds table the other 80.
constexpr int kInputs = 2000;
constexpr int kSectionsPerInput = 100;

// Patterns overlap on purpose: ".text.unlikely.*" stands ahead of the general ".text.*", and
// .ctors is named under both .init_array and .ctors, so the order of statements matters to the
// result. script_with searches this text for the SECTIONS line and its brace, so their layout must
// stay as it is.
const char* const script = R"(
OUTPUT_FORMAT("elf64-powerpc-freebsd", "elf64-powerpc-freebsd", "elf64-powerpc-freebsd")
OUTPUT_ARCH(powerpc:common64)
ENTRY(_start)
SECTIONS
{
  PROVIDE (__executable_start = SEGMENT_START("text-segment", 0x10000000)); . = SEGMENT_START("text-segment", 0x10000000) + SIZEOF_HEADERS;
  .note.gnu.build-id  : { *(.note.gnu.build-id) }
  .interp         : { *(.interp) }
  .hash           : { *(.hash) }
  .gnu.hash       : { *(.gnu.hash) }
  .dynsym         : { *(.dynsym) }
  .dynstr         : { *(.dynstr) }
  .gnu.version    : { *(.gnu.version) }
  .gnu.version_d  : { *(.gnu.version_d) }
  .gnu.version_r  : { *(.gnu.version_r) }
  .rela.opd       : { *(.rela.opd) }
  .rela.init      : { *(.rela.init) }
  .rela.text      : { *(.rela.text .rela.text.* .rela.gnu.linkonce.t.*) }
  .rela.fini      : { *(.rela.fini) }
  .rela.rodata    : { *(.rela.rodata .rela.rodata.* .rela.gnu.linkonce.r.*) }
  .rela.data.rel.ro : { *(.rela.data.rel.ro .rela.data.rel.ro.* .rela.gnu.linkonce.d.rel.ro.*) }
  .rela.data      : { *(.rela.data .rela.data.* .rela.gnu.linkonce.d.*) }
  .rela.tdata     : { *(.rela.tdata .rela.tdata.* .rela.gnu.linkonce.td.*) }
  .rela.tbss      : { *(.rela.tbss .rela.tbss.* .rela.gnu.linkonce.tb.*) }
  .rela.ctors     : { *(.rela.ctors) }
  .rela.dtors     : { *(.rela.dtors) }
  .rela.got       : { *(.rela.got) }
  .rela.toc       : { *(.rela.toc) }
  .rela.toc1      : { *(.rela.toc1) }
  .rela.tocbss    : { *(.rela.tocbss) }
  .rela.branch_lt : { *(.rela.branch_lt) }
  .rela.sdata     : { *(.rela.sdata .rela.sdata.* .rela.gnu.linkonce.s.*) }
  .rela.sbss      : { *(.rela.sbss .rela.sbss.* .rela.gnu.linkonce.sb.*) }
  .rela.sdata2    : { *(.rela.sdata2 .rela.sdata2.* .rela.gnu.linkonce.s2.*) }
  .rela.sbss2     : { *(.rela.sbss2 .rela.sbss2.* .rela.gnu.linkonce.sb2.*) }
  .rela.bss       : { *(.rela.bss .rela.bss.* .rela.gnu.linkonce.b.*) }
  .rela.iplt      :
    {
      PROVIDE_HIDDEN (__rela_iplt_start = .);
      *(.rela.iplt)
      PROVIDE_HIDDEN (__rela_iplt_end = .);
    }
  .rela.plt       : { *(.rela.plt) }
  .relr.dyn : { *(.relr.dyn) }
  .init           : { KEEP (*(SORT_NONE(.init))) }
  .text           :
  {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *(.text.exit .text.exit.*)
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *(SORT(.text.sorted.*))
    *(.text .stub .text.* .gnu.linkonce.t.*)
    *(.gnu.warning)
    *(.sfpr .glink)
  }
  .fini           : { KEEP (*(SORT_NONE(.fini))) }
  PROVIDE (__etext = .);
  PROVIDE (_etext = .);
  PROVIDE (etext = .);
  .rodata         : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  .rodata1        : { *(.rodata1) }
  .sdata2         : { *(.sdata2 .sdata2.* .gnu.linkonce.s2.*) }
  .sbss2          : { *(.sbss2 .sbss2.* .gnu.linkonce.sb2.*) }
  .eh_frame_hdr   : { *(.eh_frame_hdr) *(.eh_frame_entry .eh_frame_entry.*) }
  .eh_frame       : ONLY_IF_RO { KEEP (*(.eh_frame)) *(.eh_frame.*) }
  .sframe         : ONLY_IF_RO { *(.sframe) *(.sframe.*) }
  .gcc_except_table   : ONLY_IF_RO { *(.gcc_except_table .gcc_except_table.*) }
  .gnu_extab   : ONLY_IF_RO { *(.gnu_extab*) }
  .exception_ranges   : ONLY_IF_RO { *(.exception_ranges*) }
  .note.build-id : { *(.note.build-id) }
  .note.GNU-stack : { *(.note.GNU-stack) }
  .note.gnu-property : { *(.note.gnu-property) }
  .note.ABI-tag : { *(.note.ABI-tag) }
  .note.package : { *(.note.package) }
  .note.dlopen : { *(.note.dlopen) }
  .note.netbsd.ident : { *(.note.netbsd.ident) }
  .note.openbsd.ident : { *(.note.openbsd.ident) }
  . = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));
  .eh_frame       : ONLY_IF_RW { KEEP (*(.eh_frame)) *(.eh_frame.*) }
  .sframe         : ONLY_IF_RW { *(.sframe) *(.sframe.*) }
  .gnu_extab      : ONLY_IF_RW { *(.gnu_extab) }
  .gcc_except_table   : ONLY_IF_RW { *(.gcc_except_table .gcc_except_table.*) }
  .exception_ranges   : ONLY_IF_RW { *(.exception_ranges*) }
  .tdata	  : { PROVIDE_HIDDEN (__tdata_start = .); *(.tdata .tdata.* .gnu.linkonce.td.*) }
  .tbss		  : { *(.tbss .tbss.* .gnu.linkonce.tb.*) *(.tcommon) }
  .preinit_array    :
  {
    PROVIDE_HIDDEN (__preinit_array_start = .);
    KEEP (*(.preinit_array))
    PROVIDE_HIDDEN (__preinit_array_end = .);
  }
  .init_array    :
  {
    PROVIDE_HIDDEN (__init_array_start = .);
    KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP (*(.init_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .ctors))
    PROVIDE_HIDDEN (__init_array_end = .);
  }
  .fini_array    :
  {
    PROVIDE_HIDDEN (__fini_array_start = .);
    KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
    KEEP (*(.fini_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .dtors))
    PROVIDE_HIDDEN (__fini_array_end = .);
  }
  .ctors          :
  {
    KEEP (*crtbegin.o(.ctors))
    KEEP (*crtbegin?.o(.ctors))
    KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) .ctors))
    KEEP (*(SORT(.ctors.*)))
    KEEP (*(.ctors))
  }
  .dtors          :
  {
    KEEP (*crtbegin.o(.dtors))
    KEEP (*crtbegin?.o(.dtors))
    KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) .dtors))
    KEEP (*(SORT(.dtors.*)))
    KEEP (*(.dtors))
  }
  .jcr            : { KEEP (*(.jcr)) }
  .data.rel.ro : { *(.data.rel.ro.local* .gnu.linkonce.d.rel.ro.local.*) *(.data.rel.ro .data.rel.ro.* .gnu.linkonce.d.rel.ro.*) }
  .dynamic        : { *(.dynamic) }
  . = .;
  .opd          : ALIGN(8) { KEEP (*(.opd)) }
  .toc1		 : ALIGN(8) { *(.toc1) }
  .branch_lt	: ALIGN(8) { *(.branch_lt) }
  .got		: ALIGN(256) { *(.got .toc) }
  . = DATA_SEGMENT_RELRO_END (0, .);
  .toc		 : ALIGN(8) { *(.toc) }
  .sdata          : { *(.sdata .sdata.* .gnu.linkonce.s.*) }
  .tocbss	 : ALIGN(8) { *(.tocbss) }
  .sbss           : { *(.dynsbss) *(.sbss .sbss.* .gnu.linkonce.sb.*) *(.scommon) }
  .plt            : { *(.plt) }
  .iplt           : { *(.iplt) }
  .data           : { *(.data .data.* .gnu.linkonce.d.*) SORT(CONSTRUCTORS) }
  .data1          : { *(.data1) }
  _edata = .; PROVIDE (edata = .);
  . = ALIGN(. != 0 ? 64 / 8 : 1);
  __bss_start = .;
  .bss            :
  {
   *(.dynbss)
   *(.bss .bss.* .gnu.linkonce.b.*)
   *(COMMON)
   . = ALIGN(. != 0 ? 64 / 8 : 1);
  }
  . = ALIGN(64 / 8);
  . = SEGMENT_START("ldata-segment", .);
  . = ALIGN(64 / 8);
  _end = .; PROVIDE (end = .);
  . = DATA_SEGMENT_END (.);
  .stab          0 : { *(.stab) }
  .stabstr       0 : { *(.stabstr) }
  .comment 0 (INFO) : { *(.comment); LINKER_VERSION; }
  .gnu.build.attributes : { *(.gnu.build.attributes .gnu.build.attributes.*) }
  .debug          0 : { *(.debug) }
  .line           0 : { *(.line) }
  .debug_srcinfo  0 : { *(.debug_srcinfo) }
  .debug_sfnames  0 : { *(.debug_sfnames) }
  .debug_aranges  0 : { *(.debug_aranges) }
  .debug_pubnames 0 : { *(.debug_pubnames) }
  .debug_info     0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev   0 : { *(.debug_abbrev) }
  .debug_line     0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame    0 : { *(.debug_frame) }
  .debug_str      0 : { *(.debug_str) }
  .debug_loc      0 : { *(.debug_loc) }
  .debug_macinfo  0 : { *(.debug_macinfo) }
  .debug_weaknames 0 : { *(.debug_weaknames) }
  .debug_funcnames 0 : { *(.debug_funcnames) }
  .debug_typenames 0 : { *(.debug_typenames) }
  .debug_varnames  0 : { *(.debug_varnames) }
  .debug_pubtypes 0 : { *(.debug_pubtypes) }
  .debug_ranges   0 : { *(.debug_ranges) }
  .debug_addr     0 : { *(.debug_addr) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_macro    0 : { *(.debug_macro) }
  .debug_names    0 : { *(.debug_names) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_sup      0 : { *(.debug_sup) }
  .gnu.attributes 0 : { KEEP (*(.gnu.attributes)) }
  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.gnu.lto_*) *(.gnu_object_only) }
}
)";

// A pattern for generated sections: setup_link adds a name unique to the input and the position
// after the prefix, and passes the flags on unchanged.
struct kind {
  const char* prefix;  // NULL: the name alone
  flagword flags;
};

// The same as kRo plus the code flag; kData differs from both in lacking the read-only flag.
constexpr flagword kText = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_CODE |
                           KAM_SEC_HAS_CONTENTS;
constexpr flagword kRo = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_HAS_CONTENTS;
constexpr flagword kData = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS;
constexpr flagword kDebug = KAM_SEC_HAS_CONTENTS | KAM_SEC_DEBUGGING;

// What one compiled C++ file with -ffunction-sections -fdata-sections
// holds, roughly: many functions, their data, their relocations' targets
// and the debugging sections.
const kind kinds[] = {
    {".text.", kText},        {".text.", kText},      {".text.", kText},
    {".text.unlikely.", kText}, {".text.startup.", kText}, {".rodata.", kRo},
    {".rodata.str1.", kRo},   {".data.", kData},      {".data.rel.ro.", kData},
    {".bss.", KAM_SEC_ALLOC}, {".tbss.", KAM_SEC_ALLOC | KAM_SEC_THREAD_LOCAL},
    {".gcc_except_table.", kRo}, {".init_array.", kData},
};
// Every input gets each of these names once, so each recurs 2,000 times across the link, unlike
// the generated names. The table must stay no longer than kSectionsPerInput, or the inputs would
// hold more sections than the reported figures assume.
const char* const fixed[] = {".text", ".data", ".bss", ".toc", ".opd", ".eh_frame",
                             ".comment", ".note.GNU-stack", ".debug_info", ".debug_abbrev",
                             ".debug_line", ".debug_str", ".debug_loclists", ".debug_rnglists",
                             ".debug_aranges", ".debug_frame", ".gnu.attributes",
                             ".debug_line_str", ".debug_str_offsets", ".debug_addr"};

// Owns what one round of the link borrows. The handles and their sections are given pointers into
// names, and the lexer a pointer into script, so a fixture has to outlive all use of the link
// built from it.
struct fixture {
  kam tmpl{};
  std::vector<kam*> handles;
  std::vector<std::string> names;  // section names live as long as the run
  std::string script;
};

// EXTRA more output sections, each with a wild statement no input section
// matches, put in front of the script's own: they must not cost the
// mapping anything per input section.
std::string script_with(int extra) {
  std::string text = script;
  std::string more;
  char buf[96];
  for (int i = 0; i < extra; ++i) {
    // For i = 7 this writes "  .extra7 : { *(.extra7 .extra7.*) }", two patterns per output
    // section. No generated or fixed section name begins with ".extra".
    snprintf(buf, sizeof buf, "  .extra%d : { *(.extra%d .extra%d.*) }\n", i, i, i);
    more += buf;
  }
  // The marker is 11 characters long, so + 10 lands just after the brace and before its newline.
  // Change the marker and the script together: a failed find returns npos, and npos + 10 wraps to
  // 9, which would put the text inside the OUTPUT_FORMAT line.
  text.insert(text.find("SECTIONS\n{\n") + 10, more);
  return text;
}

// Builds a whole link in memory: clears the linker's global state, opens the output, parses the
// script, then makes the inputs and their sections. It leaves the matching undone, since that is
// what gets timed. Pair it with teardown_link on the same fixture.
void setup_link(fixture& fx, int extra) {
  // The linker keeps its state in globals, so each round starts by clearing what the round before
  // left; otherwise statements and inputs would pile up from one iteration to the next.
  lex_destroy();
  exp_reset_for_tests();
  script_parser_reset_for_tests();
  lang_stmts_reset_for_tests();
  linker_settings_reset_for_tests();
  msg_reset_for_tests();
  lang_reset_for_tests();
  lang_engine_setup(false);
  emul_select_by_name("elf64ppc_fbsd");
  // Set before the first handle is made, because the output and all inputs are created from this
  // template.
  fx.tmpl.target = kam_target_by_name("elf64-powerpc");
  link_info.output = kam_new_named_handle("out", &fx.tmpl);
  link_info.resolve_section_groups = 1;
  // The output goes into the same list as the inputs, so teardown_link closes it with them and the
  // count of placed sections walks over it too.
  fx.handles.push_back(link_info.output);
  // Stored in the fixture rather than in a local, so the text handed to the lexer stays valid
  // beyond this function.
  fx.script = script_with(extra);
  lex_push_string(fx.script.c_str(), "default.x", 1);
  lex_set_input_kind(script_input_script);
  // Parsing comes before any input exists; the wild statements meet the sections later, in
  // lang_wilds_resolve.
  script_parse();

  // This reserve is needed for correctness, not just speed. Sections and handles are given c_str()
  // pointers into these strings, and a reallocation would move the strings and could leave those
  // pointers dangling. Each input adds 1 file name and 80 section names, so 162,000 entries go
  // into room for 200,000. Check that sum when changing the sizes or the tables.
  fx.names.reserve(static_cast<size_t>(kInputs) * kSectionsPerInput);
  char buf[96];
  for (int i = 0; i < kInputs; ++i) {
    // Spreads the inputs over 37 directory names: input 40 is "obj/dir3/file40.o".
    snprintf(buf, sizeof buf, "obj/dir%d/file%d.o", i % 37, i);
    fx.names.emplace_back(buf);
    const char* fname = fx.names.back().c_str();
    lang_input_statement_type* f = lang_input_stmt_build(fname, INPUT_KIND_FILE, nullptr, nullptr);
    kam* abfd = kam_new_named_handle(fname, &fx.tmpl);
    fx.handles.push_back(abfd);
    f->the_kam = abfd;
    // Statement and handle point at each other, so either can be reached from the other.
    abfd->user_data = f;
    *file_chain.tail = f;
    // tail holds the address of the last next pointer. Moving it on makes the following input
    // append after this one; left alone, the next store would overwrite this input and drop it
    // from the chain.
    file_chain.tail = &f->next;
    int made = 0;
    for (const char* n : fixed) {
      flagword fl = kData;
      // Comparing six characters catches the whole .debug family, .debug_info and .debug_str
      // alike. Names that match neither test keep kData, so .eh_frame is writable here, which
      // bears on the script's ONLY_IF_RO and ONLY_IF_RW pairs.
      if (strncmp(n, ".debug", 6) == 0) fl = kDebug;
      else if (strcmp(n, ".text") == 0) fl = kText;
      // These names are string literals, so they need no place in fx.names.
      kam_create_section_with_flags(abfd, n, fl);
      ++made;
    }
    // made carries on from the fixed sections while k starts at 0, so k runs from 0 to 79 and goes
    // through the 13 kinds six times, plus two more.
    for (int k = 0; made < kSectionsPerInput; ++k, ++made) {
      const kind& kd = kinds[k % (sizeof kinds / sizeof kinds[0])];
      // Input 3 with k = 0 gives ".text._ZN2ns3C04funcEv3". As both k and i are in the name, no
      // two generated sections share one.
      snprintf(buf, sizeof buf, "%s_ZN2ns%dC%d4funcEv%d", kd.prefix, i % 101, k, i);
      // Replaces the name just written, since the script sorts .init_array.* by the number in the
      // suffix. Input 3 with k = 12 gives 3 * 7 + 12 = 33, so ".init_array.00033". The largest
      // value at these sizes is 1999 * 7 + 77 = 14070, below the modulus.
      if (strcmp(kd.prefix, ".init_array.") == 0) snprintf(buf, sizeof buf, ".init_array.%05d", (i * 7 + k) % 65536);
      fx.names.emplace_back(buf);
      asection* s = kam_create_section_with_flags(abfd, fx.names.back().c_str(), kd.flags);
      // Powers 0 to 4, alignments of 1 to 16 bytes. The cycle of 5 does not divide the 13 kinds,
      // so sections of one kind differ in alignment.
      s->alignment_power = static_cast<uint32_t>(k % 5);
    }
  }
}

// Order matters: the global output pointer is cleared before its handle is closed, and the names
// go only after the handles whose sections borrow them. The final reset drops the language state
// that still refers to the closed inputs.
void teardown_link(fixture& fx) {
  link_info.output = nullptr;
  for (kam* h : fx.handles) kam_close_after_done(h);
  fx.handles.clear();
  fx.names.clear();
  lang_reset_for_tests();
}

// Each round maps a freshly built link, as mapping changes the sections and statements it works
// on. Setup, counting and teardown run with the timer paused.
void BM_MapInputSections(benchmark::State& state) {
  double match_ms = 0, bind_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fixture fx;
    setup_link(fx, static_cast<int>(state.range(0)));
    state.ResumeTiming();
    // The benchmark's own timer sees only the total, so separate clock readings split it into
    // matching (t0 to t1) and binding (t1 to t2).
    auto t0 = std::chrono::steady_clock::now();
    lang_wilds_resolve();
    auto t1 = std::chrono::steady_clock::now();
    // The KEEP walk counts as binding time. Both steps come after lang_wilds_resolve because they
    // work from the matches it found.
    lang_keep_mark_walk(statement_list.head);
    lang_bind_inputs_to_outputs(statement_list.head, nullptr, nullptr);
    auto t2 = std::chrono::steady_clock::now();
    state.PauseTiming();
    match_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bind_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    // Every section but the discarded ones found an output section.
    size_t placed = 0;
    // The second test leaves out sections that are their own output section, as the output handle
    // is in this list as well.
    for (kam* h : fx.handles)
      for (asection* s = h->sections; s != nullptr; s = s->next)
        if (s->output_section != nullptr && s->output_section != s) ++placed;
    // Assigned, not summed, so the report shows the count of the last round.
    state.counters["placed"] = static_cast<double>(placed);
    teardown_link(fx);
    state.ResumeTiming();
  }
  const double sections = static_cast<double>(kInputs) * kSectionsPerInput;
  // Divided by the number of rounds, so this is the mean for one mapping of all the sections.
  state.counters["match_ms"] = match_ms / static_cast<double>(state.iterations());
  state.counters["bind_ms"] = bind_ms / static_cast<double>(state.iterations());
  // Uses the benchmark's timer, not the two clock sums. A round of 0.1 s over 200,000 sections
  // gives 5e-7 s, printed as 500n.
  state.counters["ns_per_section"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * sections,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// The argument is the number of extra output sections. Compare ns_per_section between 0 and 2000:
// the two should stay close if unmatched statements add no cost per section.
BENCHMARK(BM_MapInputSections)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(0)->Arg(2000);
BENCHMARK_MAIN();
