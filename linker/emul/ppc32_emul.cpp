/*
 * Drives the PowerPC32 part of a link for two emulations that share all their logic and differ in
 * state, script parameters and default interpreter. The static functions take the state as an
 * argument, and the exported hooks are thin wrappers that bind it. Options write into the state
 * first; make_output_statements then settles what they left open and hands the parameters to the
 * backend. Later hooks scan the inputs, choose between paired .plt and .got statements, run the
 * TLS and sizing work, decide on branch trampolines, assign segments and fill code padding.
 */
#include "linker/emul/ppc32_emul.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "linker/emul/ppc64_emul.h"
#include "linker/emul/ppc_scripts.h"
#include "linker/emul/vkelf.h"
#include "linker/exptree.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/layout.h"
#include "linker/load_inputs.h"
#include "linker/messages.h"
#include "linker/options.h"
#include "linker/settings.h"
#include "linker/zkeywords.h"
#include "objfile/arch.h"
#include "objfile/compress.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "support/alloc.h"

// Both states are zero until the initial object at the end of the file has been constructed, so
// static constructors in other files cannot count on the defaults being there.
ppc32_emul_state elf32ppc_fbsd_state;
ppc32_emul_state elf32ppc_state;

namespace {

// An option code has to belong to one emulation family only, so this range starts above the last
// PowerPC64 code. The casts avoid comparing two different enum types.
static_assert(static_cast<int>(OPTION_PPC32_FIRST) > static_cast<int>(OPTION_PPC64_END));

// Clears the flags and both list pointers, then takes the parameter defaults from the backend.
ppc32_emul_state start_state() {
  ppc32_emul_state s{};
  s.params = ppc32_link_options_emulation_defaults();
  return s;
}

// Every flag pointer is null, so getopt returns the code in the last column. An optional_argument
// value counts only when joined with "=": --plt-align=4 sets optarg, while a bare --plt-align
// leaves it null. The zero entry ends the table and is included in ppc32_long_option_count, which
// must grow with each new option.
const struct option long_options[ppc32_long_option_count] = {
    {"audit", required_argument, nullptr, OPTION_PPC32_AUDIT},
    {"Bgroup", no_argument, nullptr, OPTION_PPC32_BGROUP},
    {"build-id", optional_argument, nullptr, OPTION_PPC32_BUILD_ID},
    {"package-metadata", optional_argument, nullptr, OPTION_PPC32_PACKAGE_METADATA},
    {"compress-debug-sections", required_argument, nullptr, OPTION_PPC32_COMPRESS_DEBUG},
    {"rosegment", no_argument, nullptr, OPTION_PPC32_ROSEGMENT},
    {"no-rosegment", no_argument, nullptr, OPTION_PPC32_NO_ROSEGMENT},
    {"depaudit", required_argument, nullptr, OPTION_PPC32_DEPAUDIT},
    {"disable-new-dtags", no_argument, nullptr, OPTION_PPC32_DISABLE_NEW_DTAGS},
    {"enable-new-dtags", no_argument, nullptr, OPTION_PPC32_ENABLE_NEW_DTAGS},
    {"eh-frame-hdr", no_argument, nullptr, OPTION_PPC32_EH_FRAME_HDR},
    {"no-eh-frame-hdr", no_argument, nullptr, OPTION_PPC32_NO_EH_FRAME_HDR},
    {"exclude-libs", required_argument, nullptr, OPTION_PPC32_EXCLUDE_LIBS},
    {"hash-style", required_argument, nullptr, OPTION_PPC32_HASH_STYLE},
    {"vk-generated-unwind-info", no_argument, nullptr, OPTION_PPC32_VK_GENERATED_UNWIND_INFO},
    {"no-vk-generated-unwind-info", no_argument, nullptr, OPTION_PPC32_NO_VK_GENERATED_UNWIND_INFO},
    {"emit-stub-syms", no_argument, nullptr, OPTION_PPC32_STUBSYMS},
    {"no-emit-stub-syms", no_argument, nullptr, OPTION_PPC32_NO_STUBSYMS},
    {"no-tls-optimize", no_argument, nullptr, OPTION_PPC32_NO_TLS_OPT},
    {"no-tls-get-addr-optimize", no_argument, nullptr, OPTION_PPC32_NO_TLS_GET_ADDR_OPT},
    {"secure-plt", no_argument, nullptr, OPTION_PPC32_SECURE_PLT},
    {"bss-plt", no_argument, nullptr, OPTION_PPC32_BSS_PLT},
    {"plt-align", optional_argument, nullptr, OPTION_PPC32_PLT_ALIGN},
    {"no-plt-align", no_argument, nullptr, OPTION_PPC32_NO_PLT_ALIGN},
    {"no-inline-optimize", no_argument, nullptr, OPTION_PPC32_NO_INLINE_OPT},
    {"sdata-got", no_argument, nullptr, OPTION_PPC32_SDATA_GOT},
    {"ppc476-workaround", optional_argument, nullptr, OPTION_PPC32_PPC476_WORKAROUND},
    {"no-ppc476-workaround", no_argument, nullptr, OPTION_PPC32_NO_PPC476_WORKAROUND},
    {"no-pic-fixup", no_argument, nullptr, OPTION_PPC32_NO_PIC_FIXUP},
    {"vle-reloc-fixup", no_argument, nullptr, OPTION_PPC32_VLE_RELOC_FIXUP},
    {nullptr, no_argument, nullptr, 0},
};

// An unsigned number in any C base with nothing after it.
bool whole_unsigned(const char* text, unsigned long* out) {
  // strtoul converts nothing from an empty string and leaves end on the terminator, so without
  // this test "" would pass as 0.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  *out = strtoul(text, &end, 0);
  // "0x20" gives 32 and "010" gives 8, while "5k" fails on the k. A number too large comes back as
  // ULONG_MAX with true; the range tests of both callers reject that value.
  return *end == '\0';
}

// Guards the backend calls, since the output can be of another format even under this emulation.
// The order of the tests matters: the backend record is looked up only once the output is known to
// be ELF.
bool output_is_ppc32() {
  kam* out = link_info.output;
  return out != nullptr && kam_is_elf(out) && elf_backend_of(out) != nullptr &&
         elf_backend_of(out)->target_kind == ELF_TARGET_PPC32;
}

void parse_begin() { vkelf_parse_begin("powerpc:common"); }

// The generic ELF options come first, in the order the ELF emulation code
// knows them.
static_assert(OPTION_PPC32_DEPAUDIT - OPTION_PPC32_FIRST == vkelf_opt_depaudit);
static_assert(OPTION_PPC32_HASH_STYLE - OPTION_PPC32_FIRST == vkelf_opt_hash_style);
// take_generic_option turns a code into an ELF option index by subtracting OPTION_PPC32_FIRST: 515
// - 500 = 15 for this one. These checks pin a middle entry, a later one and the last generic one,
// so an entry inserted in only one of the enums stops the build.
static_assert(OPTION_PPC32_NO_VK_GENERATED_UNWIND_INFO - OPTION_PPC32_FIRST ==
              vkelf_opt_no_generated_unwind_info);

bool take_generic_option(ppc32_emul_state& st, int code) {
  if (code == 'z') {
    vkelf_z_keyword(optarg, false);
    return true;
  }
  // The short option -P has no code in the table range, so it is mapped to --depaudit and both add
  // to the same list.
  if (code == 'P') code = OPTION_PPC32_DEPAUDIT;
  // False reports the code as not taken here. The upper bound keeps the subtraction below within
  // the indexes the ELF code knows.
  if (code < OPTION_PPC32_FIRST || code >= OPTION_PPC32_FIRST + int{vkelf_opt_count}) return false;
  return vkelf_take_option(code - OPTION_PPC32_FIRST, optarg, &st.audit_list, &st.depaudit_list);
}

bool take_option(ppc32_emul_state& st, int code) {
  ppc32_link_options& p = st.params;
  switch (code) {
    case OPTION_PPC32_STUBSYMS: p.emit_stub_syms = 1; return true;
    case OPTION_PPC32_NO_STUBSYMS: p.emit_stub_syms = 0; return true;
    case OPTION_PPC32_NO_TLS_OPT: st.no_tls_optimize = 1; return true;
    case OPTION_PPC32_NO_TLS_GET_ADDR_OPT: p.no_tls_get_addr_opt = 1; return true;
    case OPTION_PPC32_SECURE_PLT: p.plt_style = PLT_NEW; return true;
    case OPTION_PPC32_BSS_PLT: p.plt_style = PLT_OLD; return true;
    // Without a value the alignment is 5; with one, 0 to 5 is accepted, so --plt-align=6 is an
    // error. The check also guarantees that the cast to int32_t loses nothing.
    case OPTION_PPC32_PLT_ALIGN:
      if (optarg == nullptr) {
        p.plt_stub_align = 5;
      } else {
        unsigned long v = 0;
        if (!whole_unsigned(optarg, &v) || v > 5)
          msg_stderr("%F%P: invalid --plt-align `%s'\n", optarg);
        p.plt_stub_align = static_cast<int32_t>(v);
      }
      return true;
    case OPTION_PPC32_NO_PLT_ALIGN: p.plt_stub_align = 0; return true;
    case OPTION_PPC32_NO_INLINE_OPT: st.no_inline_optimize = 1; return true;
    case OPTION_PPC32_SDATA_GOT: st.sdata_got = 1; return true;
    case OPTION_PPC32_PPC476_WORKAROUND:
      p.ppc476_workaround = 1;
      if (optarg != nullptr) {
        unsigned long v = 0;
        // Accepts 0 or a power of two from 4096 up: 0x10000 & 0xffff is 0 and passes, 0x3000 &
        // 0x2fff is 0x2000 and fails. Zero means no choice; make_output_statements then puts in
        // the common page size.
        if (!whole_unsigned(optarg, &v) || (v >= 1 && v < 4096) || (v & (v - 1)) != 0)
          msg_stderr("%F%P: invalid pagesize `%s'\n", optarg);
        p.pagesize = v;
      }
      return true;
    case OPTION_PPC32_NO_PPC476_WORKAROUND: p.ppc476_workaround = 0; return true;
    // pre_layout lets only a positive pic_fixup force the relaxation passes, so -1 keeps this
    // option from doing so.
    case OPTION_PPC32_NO_PIC_FIXUP: p.pic_fixup = -1; return true;
    case OPTION_PPC32_VLE_RELOC_FIXUP: p.vle_reloc_fixup = 1; return true;
    case OPTION_TRADITIONAL_FORMAT:
      // The front end handles the option too.
      st.no_tls_optimize = 1;
      p.no_tls_get_addr_opt = 1;
      return false;
    default: return take_generic_option(st, code);
  }
}

void describe(FILE* f) {
  // The help text is kept by hand. A new option needs a code in the enum, an entry in
  // long_options, a case in take_option and a line here.
  fputs(
      "  -z dynamic-undefined-weak   Make undefined weak symbols dynamic\n"
      "  -z nodynamic-undefined-weak Do not make undefined weak symbols "
      "dynamic\n",
      f);
  fputs("  --emit-stub-syms            Label linker stubs with a symbol\n", f);
  fputs("  --no-emit-stub-syms         Don't label linker stubs with a symbol\n", f);
  fputs("  --no-tls-optimize           Don't try to optimize TLS accesses\n", f);
  fputs("  --no-tls-get-addr-optimize  Don't use a special __tls_get_addr call\n", f);
  fputs("  --secure-plt                Use new-style PLT if possible\n", f);
  fputs("  --bss-plt                   Force old-style BSS PLT\n", f);
  fputs("  --plt-align                 Align PLT call stubs to fit cache lines\n", f);
  fputs("  --no-plt-align              Dont't align individual PLT call stubs\n", f);
  fputs(
      "  --no-inline-optimize        Don't convert inline PLT to direct "
      "calls\n",
      f);
  fputs("  --sdata-got                 Force GOT location just before .sdata\n", f);
  fputs(
      "  --ppc476-workaround [=pagesize]\n"
      "                              Avoid a cache bug on ppc476\n",
      f);
  fputs("  --no-ppc476-workaround      Disable workaround\n", f);
  fputs("  --no-pic-fixup              Don't edit non-pic to pic\n", f);
  fputs(
      "  --vle-reloc-fixup           Correct old object file 16A/16D "
      "relocation\n",
      f);
}

// The phase driver has no relocation-check step of its own yet: every
// PowerPC32 input is scanned here, once.
void scan_inputs() {
  // Inputs are chained through link_data. A failing input is reported and the loop goes on, so one
  // run can name several bad files.
  for (kam* f = link_info.inputs; f != nullptr; f = static_cast<kam*>(f->link_data)) {
    if (!ppc_elf_scan_input_once(f, &link_info)) msg_stderr("%X%P: %pB: %E\n", f);
  }
}

void relocs_checked(ppc32_emul_state& st) {
  if (output_is_ppc32()) {
    if (!kam_link_relocatable(&link_info)) scan_inputs();
    // The inputs are scanned before this choice is made. A result of 1 selects the first statement
    // of each pair below, and other results the second.
    const int r = select_plt_layout(link_info.output, &link_info);
    if (r < 0) msg_stderr("%X%P: select_plt_layout problem %E\n");
    lang_output_section_statement_type* plt[2] = {nullptr, nullptr};
    lang_output_section_statement_type* got[2] = {nullptr, nullptr};
    int nplt = 0;
    int ngot = 0;
    // Stores at most two statements of each name but counts them all, so that the tests for
    // exactly two can tell a pair from three or more. A script with any other number keeps its
    // constraints as they are.
    for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
      if (os->constraint != SPECIAL || os->name == nullptr) continue;
      if (strcmp(os->name, ".plt") == 0) {
        if (nplt < 2) plt[nplt] = os;
        nplt++;
      } else if (strcmp(os->name, ".got") == 0) {
        if (ngot < 2) got[ngot] = os;
        ngot++;
      }
    }
    if (nplt == 2) {
      plt[0]->constraint = r == 1 ? 0 : -1;
      plt[1]->constraint = r == 1 ? -1 : 0;
    }
    if (ngot == 2) {
      // --sdata-got forces the second .got whatever the PLT layout is; the .plt choice above is
      // not affected by it.
      const bool first = st.sdata_got ? false : r == 1;
      got[0]->constraint = first ? 0 : -1;
      got[1]->constraint = first ? -1 : 0;
    }
  }
  emul_empty_hook();
}

// The span of the output's code that has a size: lowest start to highest
// end (0 when there is no such section).
uint64_t code_span() {
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (asection* o = link_info.output->sections; o != nullptr; o = o->next) {
    if ((o->flags & (KAM_SEC_ALLOC | KAM_SEC_CODE)) != (KAM_SEC_ALLOC | KAM_SEC_CODE)) continue;
    // An empty section is skipped so that its address cannot stretch the span.
    if (o->rawsize == 0 && o->size == 0) continue;
    const uint64_t size = o->rawsize != 0 ? o->rawsize : o->size;
    if (o->vma < low) low = o->vma;
    if (o->vma + size > high) high = o->vma + size;
  }
  // With code at 0x10000000 of size 0x1000 and at 0x11000000 of size 0x2000, the span is
  // 0x1002000. If nothing matched, low is still UINT64_MAX and high 0, which gives 0 instead of a
  // wrapped difference.
  return high > low ? high - low : 0;
}

// DEFAULT_INTERPRETER is what .interp holds without --dynamic-linker;
// without one the backend's "/usr/lib/ld.so.1" stays.
void pre_layout(ppc32_emul_state& st, const char* default_interpreter) {
  kam_link_info& li = link_info;
  if (output_is_ppc32()) {
    if (!st.no_inline_optimize && !kam_link_relocatable(&li)) {
      // Marking inline PLT calls comes after a sizing pass in the mark phase. If that phase is
      // already current, the pass is not repeated; otherwise the sizes are reset afterwards so
      // that the real layout starts afresh.
      if (exp_state.phase != lang_mark_phase) {
        exp_state.phase = lang_mark_phase;
        exp_state.data_segment.phase = exp_seg_none;
        lang_size_pass(false);
        lang_sizes_reset();
      }
      if (!ppc_elf_mark_inline_plt(&li)) msg_stderr("%X%P: inline PLT: %E\n");
    }
    // ppc_elf_tls_prepare stands first in the condition so that it runs even with
    // --no-tls-optimize; the option only holds back the optimization. If that fails, the return
    // also skips the linkage sizing and the generic ELF work.
    if (ppc_elf_tls_prepare(li.output, &li) != nullptr && !st.no_tls_optimize &&
        !ppc_elf_tls_optimize(li.output, &li)) {
      msg_stderr("%X%P: TLS problem %E\n");
      return;
    }
    // The linkage sections get their sizes before the empty ones leave
    // the output.
    if (!kam_link_relocatable(&li) && !ppc_elf_size_linkage_sections(li.output, &li))
      msg_stderr("%X%P: %E\n");
  }
  // The generic ELF work: dynamic sections, interpreter, warnings.
  vkelf_pre_layout(nullptr, nullptr, default_interpreter);
  if (!output_is_ppc32()) return;
  ppc_elf_strip_unused_sda_bases(&li);
  // Settings 0 and 1 turn trampolines on outright. A negative setting leaves the decision to the
  // measured code size, and 2 or more adds none here.
  if (li.relax_setting == 0 || li.relax_setting == 1) {
    st.params.branch_trampolines = 1;
  } else if (li.relax_setting < 0 && !kam_link_relocatable(&li)) {
    // This pass runs even if the phase is already the mark phase, because the linkage and dynamic
    // section work above can have changed sizes since the last one.
    exp_state.phase = lang_mark_phase;
    exp_state.data_segment.phase = exp_seg_none;
    lang_size_pass(false);
    lang_sizes_reset();
    // 0x2000000 is 32 MiB, the reach of a PowerPC relative branch in either direction. While all
    // code spans less than that, a direct branch between two places in it cannot be out of range.
    if (code_span() >= 0x2000000) st.params.branch_trampolines = 1;
  }
  // Branch trampolines and the patch areas are added by the relaxation
  // passes.
  if (st.params.branch_trampolines || st.params.ppc476_workaround || st.params.pic_fixup > 0)
    li.relax_setting = 0;
}

// The trampoline passes go on until one changes nothing: a trampoline
// added by the sizing before this hook moves what follows it and can put
// an earlier branch out of reach.
void layout_done() {
  // Runs before the segments are assigned, since its result is part of the argument to that call.
  // The cast turns a negative relax_setting into a huge number, so only 0 and 1 pass the test;
  // pre_layout sets 0 when it needs the relaxation passes.
  const bool frames_changed = vkelf_drop_frame_info();
  vkelf_assign_segments(frames_changed ||
                        (output_is_ppc32() && static_cast<unsigned>(link_info.relax_setting) < 2));
}

void link_finish(ppc32_emul_state& st) {
  if (st.params.ppc476_workaround) {
    lang_walk_all_statements([](lang_statement_union_type* s) {
      if (s->header.kind != STMT_PADDING) return;
      lang_padding_statement_type& pad = s->padding_statement;
      // Only non-empty padding in code sections is changed, and a fill that already has a pattern
      // is kept.
      if (pad.size == 0 || pad.output_section == nullptr ||
          (pad.output_section->flags & KAM_SEC_CODE) == 0 ||
          (pad.fill != nullptr && pad.fill->size != 0))
        return;
      // The three extra bytes make room for the rest of the four-byte pattern behind the first
      // data byte. The memory comes from the linker's pool, so nothing here frees it.
      auto* fill = static_cast<fill_type*>(lang_pool_alloc(sizeof(fill_type) + 3));
      fill->size = 4;
      const bool big = link_info.output->target->data_endian != KAM_ENDIAN_LITTLE;
      const unsigned char ba0[4] = {0x48, 0x00, 0x00, 0x02};
      // The pattern is written in big-endian order. For little-endian output the index runs
      // backwards, giving 02 00 00 48.
      for (int i = 0; i < 4; i++) fill->data[i] = ba0[big ? i : 3 - i];
      pad.fill = fill;
    });
  }
  // A failure is reported, but the default finish below still runs.
  if (output_is_ppc32() && !ppc_finish_symbols(link_info.output, &link_info))
    msg_stderr("%X%P: ppc_finish_symbols problem %E\n");
  emul_default_link_finish();
}

void make_output_statements(ppc32_emul_state& st) {
  // A negative value means that neither stub-symbol option was given. Stubs then get symbols when
  // relocations are kept in the output or the output is position independent.
  if (st.params.emit_stub_syms < 0)
    st.params.emit_stub_syms = link_info.emit_relocs || kam_link_pic(&link_info) ? 1 : 0;
  if (st.params.ppc476_workaround && st.params.pagesize == 0)
    st.params.pagesize = link_info.common_page_size;
  // Passed by address. The record is part of a global state, so the pointer stays valid for the
  // whole link. The two defaults above have to be settled before this call.
  ppc_elf_store_link_params(&link_info, &st.params);
}

}  // namespace

void elf32ppc_fbsd_parse_begin() { parse_begin(); }
void elf32ppc_parse_begin() { parse_begin(); }

void elf32ppc_fbsd_extend_options(int short_len, char** shortopts, int long_count,
                                  struct option** longopts, int, struct option**) {
  *shortopts = static_cast<char*>(must_realloc(*shortopts, static_cast<uint64_t>(short_len) + 5));
  // Five bytes are the four characters and the terminator. The copy starts on the old terminator,
  // and the colons say that both options take an argument.
  memcpy(*shortopts + short_len, "z:P:", 5);
  const uint64_t count = static_cast<uint64_t>(long_count) + ppc32_long_option_count;
  *longopts = static_cast<struct option*>(must_realloc(*longopts, count * sizeof(struct option)));
  // Appends the whole table including its zero entry, which becomes the new end of the caller's
  // list.
  memcpy(*longopts + long_count, long_options, sizeof long_options);
}

// Hook slots hold plain function pointers without a state argument, so each emulation needs its
// own wrapper to select the state.
bool elf32ppc_fbsd_take_option(int code) { return take_option(elf32ppc_fbsd_state, code); }
bool elf32ppc_take_option(int code) { return take_option(elf32ppc_state, code); }
void elf32ppc_fbsd_describe_options(FILE* stream) { describe(stream); }
void elf32ppc_fbsd_inputs_opened() { vkelf_post_open(); }
void elf32ppc_fbsd_relocs_checked() { relocs_checked(elf32ppc_fbsd_state); }
void elf32ppc_relocs_checked() { relocs_checked(elf32ppc_state); }
void elf32ppc_fbsd_pre_layout() { pre_layout(elf32ppc_fbsd_state, "/usr/libexec/ld-elf.so.1"); }
void elf32ppc_pre_layout() { pre_layout(elf32ppc_state, nullptr); }
void elf32ppc_fbsd_layout_done() { layout_done(); }
void elf32ppc_layout_done() { layout_done(); }
void elf32ppc_fbsd_link_finish() { link_finish(elf32ppc_fbsd_state); }
void elf32ppc_link_finish() { link_finish(elf32ppc_state); }
void elf32ppc_fbsd_make_output_statements() { make_output_statements(elf32ppc_fbsd_state); }
void elf32ppc_make_output_statements() { make_output_statements(elf32ppc_state); }

const char* elf32ppc_fbsd_builtin_script(int* is_file) {
  *is_file = 0;
  return ppc_script_builtin_text(ppc32_fbsd_script_params, ppc_script_choose_suffix(false));
}

const char* elf32ppc_builtin_script(int* is_file) {
  *is_file = 0;
  // Both emulations choose the script variant in the same way; only the parameter set differs.
  return ppc_script_builtin_text(ppc32_script_params, ppc_script_choose_suffix(false));
}

void ppc32_emul_reset_for_tests() {
  for (ppc32_emul_state* st : {&elf32ppc_fbsd_state, &elf32ppc_state}) {
    // The lists have to be freed before start_state overwrites the pointers. A list that was never
    // filled is null, which free accepts.
    free(st->audit_list);
    free(st->depaudit_list);
    *st = start_state();
  }
}

namespace {
// Exists for its constructor, which gives both states their defaults before main, ahead of any
// option parsing.
struct initial_state {
  initial_state() {
    elf32ppc_fbsd_state = start_state();
    elf32ppc_state = start_state();
  }
} const initial;
}  // namespace
