/*
 * Runs a 64-bit PowerPC ELF link through hooks called phase by phase, for a FreeBSD emulation and
 * a plain one that share one body of code. Options first fill a state record; output setup then
 * creates the "linker stubs" input, whose statement pointer tells later hooks that the output is
 * 64-bit PowerPC ELF. Before layout, descriptors, TLS accesses and TOC entries are edited and TOC
 * inputs sorted. After layout, the TOC is grouped and stubs are sized, and the finish hook builds
 * them. Generic ELF work is passed on to the vkelf functions.
 */
#include "linker/emul/ppc64_emul.h"

#include <getopt.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "linker/emul/ppc_scripts.h"
#include "linker/emul/vkelf.h"
#include "linker/exptree.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/layout.h"
#include "linker/load_inputs.h"
#include "linker/messages.h"
#include "linker/options.h"
#include "linker/phases.h"
#include "linker/settings.h"
#include "linker/zkeywords.h"
#include "objfile/arch.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/elflink/elflink_final.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/compress.h"
#include "objfile/genlink.h"
#include "support/alloc.h"

// Each public hook passes one of these records by reference, and some functions compare its
// address with elf64ppc_fbsd_state to pick FreeBSD behaviour. A copied record would therefore fail
// that test and be treated as the plain emulation.
ppc64_emul_state elf64ppc_fbsd_state;
ppc64_emul_state elf64ppc_state;
// These two strings are shared by both emulations. The reset function releases them with free, so
// whatever is stored here must come from the malloc family or be null.
char* vkelf_build_id_style = nullptr;
char* vkelf_package_metadata = nullptr;

namespace {

// Option codes share one number space with the generic long options. An overlap would make
// take_option claim an option that belongs to the generic parser.
static_assert(static_cast<int>(OPTION_PPC64_FIRST) > static_cast<int>(OPTION_LAST_LONG));

// Everything not set here starts as zero. That leaves stub_statement null, which the later hooks
// read as "no PowerPC work to do", and leaves the skip flags off, so the edits run by default.
ppc64_emul_state start_state(int32_t plt_static_chain) {
  ppc64_emul_state s{};
  s.params = ppc64_link_options_defaults(plt_static_chain);
  s.toc_output_name = ".got";
  return s;
}

// Each flag pointer is null, so getopt_long returns the code in the last column instead of storing
// it. The closing null entry counts towards ppc64_long_option_count and is copied with the rest,
// which ends the merged table.
const struct option long_options[ppc64_long_option_count] = {
    {"audit", required_argument, nullptr, OPTION_PPC64_AUDIT},
    {"Bgroup", no_argument, nullptr, OPTION_PPC64_BGROUP},
    {"build-id", optional_argument, nullptr, OPTION_PPC64_BUILD_ID},
    {"package-metadata", optional_argument, nullptr, OPTION_PPC64_PACKAGE_METADATA},
    {"compress-debug-sections", required_argument, nullptr, OPTION_PPC64_COMPRESS_DEBUG},
    {"rosegment", no_argument, nullptr, OPTION_PPC64_ROSEGMENT},
    {"no-rosegment", no_argument, nullptr, OPTION_PPC64_NO_ROSEGMENT},
    {"depaudit", required_argument, nullptr, OPTION_PPC64_DEPAUDIT},
    {"disable-new-dtags", no_argument, nullptr, OPTION_PPC64_DISABLE_NEW_DTAGS},
    {"enable-new-dtags", no_argument, nullptr, OPTION_PPC64_ENABLE_NEW_DTAGS},
    {"eh-frame-hdr", no_argument, nullptr, OPTION_PPC64_EH_FRAME_HDR},
    {"no-eh-frame-hdr", no_argument, nullptr, OPTION_PPC64_NO_EH_FRAME_HDR},
    {"exclude-libs", required_argument, nullptr, OPTION_PPC64_EXCLUDE_LIBS},
    {"hash-style", required_argument, nullptr, OPTION_PPC64_HASH_STYLE},
    {"vk-generated-unwind-info", no_argument, nullptr, OPTION_PPC64_VK_GENERATED_UNWIND_INFO},
    {"no-vk-generated-unwind-info", no_argument, nullptr,
     OPTION_PPC64_NO_VK_GENERATED_UNWIND_INFO},
    {"stub-group-size", required_argument, nullptr, OPTION_PPC64_STUB_GROUP_SIZE},
    {"plt-static-chain", no_argument, nullptr, OPTION_PPC64_PLT_STATIC_CHAIN},
    {"no-plt-static-chain", no_argument, nullptr, OPTION_PPC64_NO_PLT_STATIC_CHAIN},
    {"plt-thread-safe", no_argument, nullptr, OPTION_PPC64_PLT_THREAD_SAFE},
    {"no-plt-thread-safe", no_argument, nullptr, OPTION_PPC64_NO_PLT_THREAD_SAFE},
    {"plt-align", optional_argument, nullptr, OPTION_PPC64_PLT_ALIGN},
    {"no-plt-align", no_argument, nullptr, OPTION_PPC64_NO_PLT_ALIGN},
    {"plt-localentry", optional_argument, nullptr, OPTION_PPC64_PLT_LOCALENTRY},
    {"no-plt-localentry", no_argument, nullptr, OPTION_PPC64_NO_PLT_LOCALENTRY},
    {"power10-stubs", optional_argument, nullptr, OPTION_PPC64_POWER10_STUBS},
    {"no-pcrel-optimize", no_argument, nullptr, OPTION_PPC64_NO_PCREL_OPT},
    {"no-power10-stubs", no_argument, nullptr, OPTION_PPC64_NO_POWER10_STUBS},
    {"emit-stub-syms", no_argument, nullptr, OPTION_PPC64_STUBSYMS},
    {"no-emit-stub-syms", no_argument, nullptr, OPTION_PPC64_NO_STUBSYMS},
    {"dotsyms", no_argument, nullptr, OPTION_PPC64_DOTSYMS},
    {"no-dotsyms", no_argument, nullptr, OPTION_PPC64_NO_DOTSYMS},
    {"save-restore-funcs", no_argument, nullptr, OPTION_PPC64_SAVRES},
    {"no-save-restore-funcs", no_argument, nullptr, OPTION_PPC64_NO_SAVRES},
    {"no-tls-optimize", no_argument, nullptr, OPTION_PPC64_NO_TLS_OPT},
    {"tls-get-addr-optimize", no_argument, nullptr, OPTION_PPC64_TLS_GET_ADDR_OPT},
    {"no-tls-get-addr-optimize", no_argument, nullptr, OPTION_PPC64_NO_TLS_GET_ADDR_OPT},
    {"tls-get-addr-regsave", no_argument, nullptr, OPTION_PPC64_TLS_GET_ADDR_REGSAVE},
    {"no-tls-get-addr-regsave", no_argument, nullptr, OPTION_PPC64_NO_TLS_GET_ADDR_REGSAVE},
    {"no-opd-optimize", no_argument, nullptr, OPTION_PPC64_NO_OPD_OPT},
    {"no-inline-optimize", no_argument, nullptr, OPTION_PPC64_NO_INLINE_OPT},
    {"no-toc-optimize", no_argument, nullptr, OPTION_PPC64_NO_TOC_OPT},
    {"no-multi-toc", no_argument, nullptr, OPTION_PPC64_NO_MULTI_TOC},
    {"no-toc-sort", no_argument, nullptr, OPTION_PPC64_NO_TOC_SORT},
    {"non-overlapping-opd", no_argument, nullptr, OPTION_PPC64_NON_OVERLAPPING_OPD},
    {nullptr, no_argument, nullptr, 0},
};

// A whole number in any C base with nothing after it.
bool whole_number(const char* text, long long* out) {
  // Empty text needs its own test: strtoll would convert nothing and leave the end pointer on the
  // terminator, which looks like success. OUT is left untouched in this case.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  *out = strtoll(text, &end, 0);
  // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8, and "12k" is refused
  // because the scan stops at the k.
  return *end == '\0';
}

void parse_begin(ppc64_emul_state&) { vkelf_parse_begin("powerpc:common64"); }

// The generic ELF options come first, in the order the ELF emulation code
// knows them.
static_assert(OPTION_PPC64_DEPAUDIT - OPTION_PPC64_FIRST == vkelf_opt_depaudit);
// take_option turns a code into a generic option number by subtracting OPTION_PPC64_FIRST. These
// checks pin several positions of that run; an entry inserted into only one of the two
// enumerations would send options to the wrong handler.
static_assert(OPTION_PPC64_HASH_STYLE - OPTION_PPC64_FIRST == vkelf_opt_hash_style);
static_assert(OPTION_PPC64_NO_VK_GENERATED_UNWIND_INFO - OPTION_PPC64_FIRST ==
              vkelf_opt_no_generated_unwind_info);

// Returns true when the option is used up here and false when the generic handler should still see
// it. The argument comes from getopt's global optarg, which is null for an optional argument that
// was not given. Repeated options simply overwrite the field, so the last one on the command line
// wins.
bool take_option(ppc64_emul_state& st, int code) {
  ppc64_link_options& p = st.params;
  switch (code) {
    case 'z':
      vkelf_z_keyword(optarg, true);
      return true;
    // The short form of --depaudit; it bypasses the code subtraction in the default case because
    // 'P' lies outside the long option range.
    case 'P':
      return vkelf_take_option(vkelf_opt_depaudit, optarg, &st.audit_list, &st.depaudit_list);
    // The sign is kept, since it says where stubs go: -N puts them all before their branches,
    // while N allows a group on either side.
    case OPTION_PPC64_STUB_GROUP_SIZE: {
      long long v = 0;
      if (!whole_number(optarg, &v)) msg_stderr("%F%P: invalid number `%s'\n", optarg);
      p.stub_group_size = v;
      return true;
    }
    case OPTION_PPC64_PLT_STATIC_CHAIN: p.plt_static_chain = 1; return true;
    case OPTION_PPC64_NO_PLT_STATIC_CHAIN: p.plt_static_chain = 0; return true;
    case OPTION_PPC64_PLT_THREAD_SAFE: p.plt_thread_safe = 1; return true;
    case OPTION_PPC64_NO_PLT_THREAD_SAFE: p.plt_thread_safe = 0; return true;
    // The value is a power of two, and new_stub_section uses it for section alignment as well.
    // Without an argument it is 5, so 2^5 = 32 bytes. Negative values down to -8 are accepted, and
    // zero is the same as --no-plt-align.
    case OPTION_PPC64_PLT_ALIGN:
      if (optarg == nullptr) {
        p.plt_align = 5;
      } else {
        long long v = 0;
        if (!whole_number(optarg, &v) || v < -8 || v > 8)
          msg_stderr("%F%P: invalid --plt-align `%s'\n", optarg);
        p.plt_align = static_cast<int32_t>(v);
      }
      return true;
    case OPTION_PPC64_NO_PLT_ALIGN: p.plt_align = 0; return true;
    case OPTION_PPC64_PLT_LOCALENTRY: p.plt_localentry = 1; return true;
    case OPTION_PPC64_NO_PLT_LOCALENTRY: p.plt_localentry = 0; return true;
    // Three states are stored: 1 for yes, 0 for no and -1 for auto. The bare option means yes, and
    // letter case does not matter.
    case OPTION_PPC64_POWER10_STUBS:
      if (optarg == nullptr || strcasecmp(optarg, "yes") == 0) {
        p.power10_stubs = 1;
      } else if (strcasecmp(optarg, "auto") == 0) {
        p.power10_stubs = -1;
      } else if (strcasecmp(optarg, "no") == 0) {
        p.power10_stubs = 0;
      } else {
        msg_stderr("%F%P: invalid --power10-stubs argument `%s'\n", optarg);
      }
      return true;
    case OPTION_PPC64_NO_PCREL_OPT: p.no_pcrel_optimize = 1; return true;
    case OPTION_PPC64_NO_POWER10_STUBS: p.power10_stubs = 0; return true;
    case OPTION_PPC64_STUBSYMS: p.emit_stub_syms = 1; return true;
    case OPTION_PPC64_NO_STUBSYMS: p.emit_stub_syms = 0; return true;
    // The flag is stored inverted, so the zeroed start state means that dot patterns are added.
    case OPTION_PPC64_DOTSYMS: st.no_dot_patterns = 0; return true;
    case OPTION_PPC64_NO_DOTSYMS: st.no_dot_patterns = 1; return true;
    case OPTION_PPC64_SAVRES: p.save_restore_funcs = 1; return true;
    case OPTION_PPC64_NO_SAVRES: p.save_restore_funcs = 0; return true;
    // Switches kept in ST are read by the passes in this code, while those in P travel to the
    // PowerPC ELF functions with the link parameters. skip_toc_edit is needed on both sides and is
    // copied across in make_output_statements.
    case OPTION_PPC64_NO_TLS_OPT: st.skip_tls_optimize = 1; return true;
    case OPTION_PPC64_TLS_GET_ADDR_OPT: p.tls_get_addr_optimize = 1; return true;
    case OPTION_PPC64_NO_TLS_GET_ADDR_OPT: p.tls_get_addr_optimize = 0; return true;
    case OPTION_PPC64_TLS_GET_ADDR_REGSAVE: p.no_tls_get_addr_regsave = 0; return true;
    case OPTION_PPC64_NO_TLS_GET_ADDR_REGSAVE: p.no_tls_get_addr_regsave = 1; return true;
    case OPTION_PPC64_NO_OPD_OPT: st.skip_opd_edit = 1; return true;
    case OPTION_PPC64_NO_INLINE_OPT: st.skip_inline_plt = 1; return true;
    case OPTION_PPC64_NO_TOC_OPT: st.skip_toc_edit = 1; return true;
    case OPTION_PPC64_NO_MULTI_TOC: p.no_multi_toc = 1; return true;
    case OPTION_PPC64_NO_TOC_SORT: st.skip_toc_sort = 1; return true;
    case OPTION_PPC64_NON_OVERLAPPING_OPD: p.non_overlapping_opd = 1; return true;
    case OPTION_TRADITIONAL_FORMAT:
      // The old layout: no edits and no sorting; the generic handler
      // records the option too.
      st.skip_tls_optimize = 1;
      // The skip flags and no_multi_toc have no option here that clears them, so they stay set for
      // the rest of the link. The static chain and __tls_get_addr choices can still be changed by
      // a later option.
      st.skip_opd_edit = 1;
      st.skip_toc_edit = 1;
      st.skip_toc_sort = 1;
      p.no_multi_toc = 1;
      p.plt_static_chain = 1;
      p.no_pcrel_optimize = 1;
      p.tls_get_addr_optimize = 0;
      return false;
    default:
      // The generic ELF options occupy the first vkelf_opt_count codes of the range, so the
      // difference is the generic option number. The upper bound keeps a PowerPC code without its
      // own case from being mistaken for one of them.
      if (code >= OPTION_PPC64_FIRST && code < OPTION_PPC64_FIRST + int{vkelf_opt_count})
        return vkelf_take_option(code - OPTION_PPC64_FIRST, optarg, &st.audit_list,
                                 &st.depaudit_list);
      return false;
  }
}

// Two blanks, the option padded to 28 columns and the first line of the
// text; further lines indented by 32 blanks.
void help(FILE* f, const char* option, std::initializer_list<const char*> lines) {
  bool first = true;
  for (const char* l : lines) {
    if (first) {
      fprintf(f, "  %-28s%s\n", option, l);
      first = false;
    } else {
      // Padding an empty string to 32 columns makes the indent. The first line's text starts after
      // 2 + 28 = 30 columns, so continuation lines sit two columns further right.
      fprintf(f, "%32s%s\n", "", l);
    }
  }
}

// The flag only decides which of the two static chain lines carries "(default)". It must agree
// with the value given to start_state: true goes with 1 for FreeBSD, false with 0 for the plain
// emulation.
void describe(FILE* f, bool static_chain_default) {
  fputs("  -z dynamic-undefined-weak   Make undefined weak symbols dynamic\n"
        "  -z nodynamic-undefined-weak Do not make undefined weak symbols dynamic\n",
        f);
  fputs("  -z pack-relative-relocs     Pack relative relocations\n", f);
  fputs("  -z nopack-relative-relocs   Do not pack relative relocations (default)\n", f);
  help(f, "--stub-group-size=N",
       {"Maximum size of a group of input sections that",
        "can be handled by one stub section.  A negative",
        "value locates all stubs before their branches", "(with a group size of -N), while a positive",
        "value allows two groups of input sections, one",
        "before, and one after each stub section.", "Values of +/-1 indicate the linker should",
        "choose suitable defaults."});
  help(f, "--plt-static-chain",
       {static_chain_default ? "PLT call stubs should load r11 (default)"
                             : "PLT call stubs should load r11"});
  help(f, "--no-plt-static-chain",
       {static_chain_default ? "PLT call stubs should not load r11"
                             : "PLT call stubs should not load r11 (default)"});
  help(f, "--plt-thread-safe", {"PLT call stubs with load-load barrier"});
  help(f, "--no-plt-thread-safe", {"PLT call stubs without barrier"});
  help(f, "--plt-align [=<align>]", {"Align PLT call stubs to fit cache lines"});
  help(f, "--no-plt-align", {"Dont't align individual PLT call stubs"});
  help(f, "--plt-localentry", {"Optimize calls to ELFv2 localentry:0 functions"});
  help(f, "--no-plt-localentry", {"Don't optimize ELFv2 calls"});
  help(f, "--power10-stubs [=auto]", {"Use Power10 PLT call stubs (default auto)"});
  help(f, "--no-pcrel-optimize", {"Don't perform R_PPC64_PCREL_OPT optimization"});
  help(f, "--no-power10-stubs", {"Don't use Power10 PLT call stubs"});
  help(f, "--emit-stub-syms", {"Label linker stubs with a symbol"});
  help(f, "--no-emit-stub-syms", {"Don't label linker stubs with a symbol"});
  help(f, "--dotsyms",
       {"For every version pattern \"foo\" in a version", "script, add \".foo\" so that function code",
        "symbols are treated the same as function", "descriptor symbols.  Defaults to on."});
  help(f, "--no-dotsyms", {"Don't do anything special in version scripts"});
  help(f, "--save-restore-funcs",
       {"Provide register save and restore routines used",
        "by pazo -Os code.  Defaults to on for normal", "final link, off for vk -r."});
  help(f, "--no-save-restore-funcs", {"Don't provide these routines"});
  help(f, "--no-tls-optimize", {"Don't try to optimize TLS accesses"});
  help(f, "--tls-get-addr-optimize", {"Force use of special __tls_get_addr call"});
  help(f, "--no-tls-get-addr-optimize", {"Don't use a special __tls_get_addr call"});
  help(f, "--tls-get-addr-regsave", {"Force register save __tls_get_addr stub"});
  help(f, "--no-tls-get-addr-regsave", {"Don't use register save __tls_get_addr stub"});
  help(f, "--no-opd-optimize", {"Don't optimize the OPD section"});
  help(f, "--no-inline-optimize", {"Don't convert inline PLT to direct calls"});
  help(f, "--no-toc-optimize", {"Don't optimize the TOC section"});
  help(f, "--no-multi-toc", {"Disallow automatic multiple toc sections"});
  help(f, "--no-toc-sort", {"Don't sort TOC and GOT sections"});
  help(f, "--non-overlapping-opd",
       {"Canonicalize .opd, so that there are no", "overlapping .opd entries"});
}

// Turns a pattern "foo" into the pair ".foo", "foo" and returns the new head, which the caller
// must use in place of ENTRY. A null entry, a pattern that already starts with a dot and a glob
// starting with a star come back alone, as a leading star can match the dot itself. A literal name
// that starts with a star still gets its twin.
symbol_version_pattern* version_pattern(const ppc64_emul_state& st, symbol_version_pattern* entry) {
  if (entry == nullptr || st.no_dot_patterns != 0 || entry->text[0] == '.' ||
      (!entry->literal && entry->text[0] == '*'))
    return entry;
  // The twin starts as a full copy so that it matches in the same way as ENTRY, literal or glob.
  // Only the text, the script mark and the link are then replaced. Both allocations come from the
  // linker's pool, so nothing here frees them.
  auto* twin = static_cast<symbol_version_pattern*>(lang_pool_alloc(sizeof(symbol_version_pattern)));
  *twin = *entry;
  const size_t len = strlen(entry->text);
  // Two extra bytes hold the dot and the terminator. For "foo" the length is 3, so 5 bytes are
  // allocated, and the copy of 4 brings the terminator along.
  char* text = static_cast<char*>(lang_pool_alloc(len + 2));
  text[0] = '.';
  memcpy(text + 1, entry->text, len + 1);
  twin->text = text;
  twin->script = 1;
  twin->next = entry;
  return twin;
}

// Must run after option parsing, because it copies and completes the parameters. With an output
// that is not 64-bit PowerPC ELF it returns early and leaves stub_statement null, which turns the
// PowerPC steps of the later hooks off.
void make_output_statements(ppc64_emul_state& st) {
  kam* out = link_info.output;
  if (!kam_is_elf(out) || elf_backend_of(out)->target_kind != ELF_TARGET_PPC64) return;
  // --wrap also covers the dot-symbols of function code.
  link_info.wrap_char = '.';
  // Stub sections need an owning object and a place among the inputs. The statement supplies the
  // place and the handle made below supplies the owner; a missing statement is reported through
  // the null handle.
  lang_input_statement_type* entry = lang_input_stmt_add("linker stubs", INPUT_KIND_FAKE, nullptr);
  kam* stub = entry != nullptr ? kam_new_named_handle("linker stubs", out) : nullptr;
  if (stub == nullptr || !kam_assign_format(stub, kam_kind_object))
    msg_stderr("%F%P: can not create KAM: %E\n");
  kam_set_cpu_desc(stub, kam_file_cpu_desc(out));
  stub->file_flags |= KAM_FILE_LINKER_CREATED;
  entry->the_kam = stub;
  lang_input_register(entry);
  st.stub_statement = entry;
  st.params.stub_object = stub;
  // The ELF side gets its own copy, so a change to skip_toc_edit after this point would reach only
  // the pass in edit_tls_toc.
  st.params.no_toc_edit = st.skip_toc_edit;
  // The callbacks take no state argument, so each emulation registers its own wrappers, which
  // supply the right record.
  const bool fbsd = &st == &elf64ppc_fbsd_state;
  st.params.edit_tls_toc = fbsd ? elf64ppc_fbsd_edit_tls_toc : elf64ppc_edit_tls_toc;
  st.params.add_stub_section = fbsd ? elf64ppc_fbsd_new_stub_section : elf64ppc_new_stub_section;
  st.params.relayout = fbsd ? elf64ppc_fbsd_relayout : elf64ppc_relayout;
  // A negative value means that neither option was given. The routines are then provided for a
  // final link (1) and left out of a relocatable one (0); an explicit choice is kept.
  if (st.params.save_restore_funcs < 0)
    st.params.save_restore_funcs = kam_link_relocatable(&link_info) ? 0 : 1;
  // Comes last because it receives the parameters, which by now hold the stub object, the
  // callbacks and the settled defaults.
  if (!ppc64_elf_setup_stub_object(&link_info, &st.params))
    msg_stderr("%F%P: can not init KAM: %E\n");
}

// Under -z relro, writable TOC data that holds objects leaves the .got
// output section (which becomes read-only after relocation) for .toc.
void inputs_opened(ppc64_emul_state& st) {
  if (st.stub_statement != nullptr && link_info.relro && st.params.toc_has_objects) {
    lang_output_section_statement_type* got = lang_out_stmt_find(".got", 0, 0);
    if (got != nullptr) {
      for (lang_statement_union_type* s = got->children.head; s != nullptr; s = s->header.next) {
        // Only wild statements without a file name are edited. One that names a file is a specific
        // request by the script and keeps its .toc pattern.
        if (s->header.kind != STMT_WILD || s->wild_statement.filename != nullptr) continue;
        lang_section_pattern_type** link = &s->wild_statement.section_list;
        // Walking the link slots rather than the nodes lets the first pattern be removed like any
        // other. After a removal the slot already holds the next pattern, so it is not advanced
        // and two .toc patterns in a row both go.
        while (*link != nullptr) {
          if ((*link)->name != nullptr && strcmp((*link)->name, ".toc") == 0) {
            *link = (*link)->next;
          } else {
            link = &(*link)->next;
          }
        }
      }
      // The TOC sort and the TOC grouping both look up their output section by this name, so they
      // follow the data to its new place. Without a .got statement the name stays as it was.
      st.toc_output_name = ".toc";
    }
  }
  vkelf_post_open();
}

// --- TOC input sort ------------------------------------------------------------------

// An anchor is the link slot after which statements are placed: the list's
// head slot or the `next` of a statement; NULL while there is none.
using anchor = lang_statement_union_type**;

// Such objects are placed first in the TOC, which helps their .init and .fini fragments share one
// TOC pointer; layout_done warns when they do not.
bool has_init_fini(kam* owner) {
  return kam_find_section(owner, ".init") != nullptr || kam_find_section(owner, ".fini") != nullptr;
}

// The file kind is tested before the PowerPC object data is fetched, so inputs of other formats
// count as not using the small TOC.
bool uses_small_toc(kam* owner) {
  return ppc64_is_elf_file(owner) && ppc64_object_of(owner) != nullptr &&
         ppc64_object_of(owner)->has_small_toc_reloc;
}

// Unlinks the statement in SLOT and links it in after PLACE; the list's
// tail follows at either end.
void move_statement(lang_statement_list_type* list, anchor slot, anchor place) {
  // For a list A B C with SLOT in B and PLACE in A, C is taken out and the result is A C B. PLACE
  // must not be the moved statement's own link, or the statement would end up pointing at itself.
  lang_statement_union_type* s = *slot;
  *slot = s->header.next;
  // The tail is the address of the last link, not of a statement. If the last statement leaves,
  // the slot that pointed to it becomes the end, so A C B ends at B's link.
  if (list->tail == &s->header.next) list->tail = slot;
  s->header.next = *place;
  *place = s;
  // When PLACE was the end of the list, the moved statement is now last and the tail has to point
  // at its link.
  if (list->tail == place) list->tail = &s->header.next;
}

// Orders TOC inputs into three runs: objects with .init or .fini, objects with small TOC
// relocations, then the rest. INIT and SMALL mark the ends of the first two runs, and order within
// a run is kept. For A (rest), B (small), C (init), B moves before A and then C before B, giving C
// B A. Anchors are passed down by value, so what a nested list finds does not change the caller's.
void sort_toc(lang_statement_list_type* list, anchor init, anchor small, const kam* stub,
              int depth) {
  // Statement lists nest only a few levels (output section, group, wild).
  if (depth > 16) return;
  anchor slot = &list->head;
  while (*slot != nullptr) {
    lang_statement_union_type* s = *slot;
    if (s->header.kind == STMT_WILD) {
      sort_toc(&s->wild_statement.children, init, small, stub, depth + 1);
    } else if (s->header.kind == STMT_GROUP) {
      sort_toc(&s->group_statement.children, init, small, stub, depth + 1);
    } else if (s->header.kind == STMT_INPUT_SECTION && s->input_section.section != nullptr &&
               s->input_section.section->owner != stub) {
      // Sections of the stub object were turned away above and keep their place; the owner of any
      // other input decides its run.
      kam* owner = s->input_section.section->owner;
      if (has_init_fini(owner)) {
        // While the small run is empty both anchors share a slot. The small anchor must then step
        // past this input too, or a later small input would land in front of it.
        if (small == init) small = &s->header.next;
        // The input already continues the first run, so only the anchor advances and nothing is
        // moved.
        if (init == nullptr || init == slot) {
          init = &s->header.next;
        } else {
          move_statement(list, slot, init);
          init = &s->header.next;
          continue;  // the statement now in SLOT comes next
        }
      } else {
        // The first input outside the run marks where a later .init or .fini object has to be
        // inserted, which is in front of this one.
        if (init == nullptr) init = slot;
        if (!uses_small_toc(owner)) {
          if (small == nullptr) small = slot;
        } else if (small == nullptr || small == slot) {
          // Either this is the first input to open the small run or it directly follows it, so it
          // stays where it is.
          small = &s->header.next;
        } else {
          move_statement(list, slot, small);
          small = &s->header.next;
          continue;
        }
      }
    }
    slot = &s->header.next;
  }
}

// Sizes the sections once, so that the edits before layout see addresses:
// the first such pass takes the runs of input sections that the inline
// PLT scan's pass kept (no section changed since), the next walks them.
void edit_tls_toc(ppc64_emul_state& st) {
  if (st.stub_statement == nullptr) return;
  lang_mark_runs runs = lang_mark_runs::take;
  // Sizing is done only when an edit is about to run. If the TLS edit is skipped, the TOC edit
  // makes the first pass and takes the kept runs. After a TLS edit the kept runs no longer serve,
  // hence the switch to fresh.
  auto size_for_edits = [&runs] {
    lang_mark_pass(runs);
    runs = lang_mark_runs::fresh;
  };
  const elf_link_table* table = elf_link_table_of(&link_info);
  if (table != nullptr && table->tls_section != nullptr && !st.skip_tls_optimize) {
    size_for_edits();
    if (!ppc64_elf_tls_optimize(&link_info)) msg_stderr("%X%P: TLS problem %E\n");
  }
  // A relocatable link keeps its TOC entries, since a later link still has to resolve them.
  if (!st.skip_toc_edit && !kam_link_relocatable(&link_info)) {
    size_for_edits();
    if (!ppc64_elf_prune_toc(&link_info)) msg_stderr("%X%P: can not edit %s: %E\n", "toc");
  }
  // Done even when no edit ran, because the sort below reorders the statements that the kept runs
  // were taken from.
  lang_mark_runs_forget();
  if (st.skip_toc_sort) return;
  // Sorting comes after pruning and starts with both anchors null. An output without that section
  // statement has nothing to sort.
  lang_output_section_statement_type* toc = lang_out_stmt_find(st.toc_output_name, 0, 0);
  if (toc != nullptr) sort_toc(&toc->children, nullptr, nullptr, st.params.stub_object, 0);
}

// --- Stub sections ---------------------------------------------------------------------

// Puts ADDITIONS in front of the input-section statement of LINK_SECTION
// within LIST (searched through output-section, wild, group and
// constructor lists); false when it is not there.
bool insert_stub_statement(lang_statement_list_type* additions, lang_statement_list_type* list,
                           asection* link_section, int depth) {
  // The same nesting limit as in sort_toc; a section nested deeper is reported as not found.
  if (depth > 16) return false;
  for (lang_statement_union_type** slot = &list->head; *slot != nullptr;
       slot = &(*slot)->header.next) {
    lang_statement_union_type* s = *slot;
    switch (s->header.kind) {
      case STMT_INPUT_SECTION:
        // The last addition is linked to the found statement first, then the slot is pointed at
        // the first addition. With X, L, Y and a new stub S, the list becomes X, S, L, Y, so the
        // stub section is laid out before its link section.
        if (s->input_section.section == link_section) {
          *additions->tail = s;
          *slot = additions->head;
          return true;
        }
        break;
      case STMT_OUTPUT_SECTION:
        if (insert_stub_statement(additions, &s->output_section_statement.children, link_section,
                                  depth + 1))
          return true;
        break;
      case STMT_WILD:
        if (insert_stub_statement(additions, &s->wild_statement.children, link_section, depth + 1))
          return true;
        break;
      case STMT_GROUP:
        if (insert_stub_statement(additions, &s->group_statement.children, link_section,
                                  depth + 1))
          return true;
        break;
      case STMT_CONSTRUCTORS:
        if (insert_stub_statement(additions, &constructor_list, link_section, depth + 1))
          return true;
        break;
      // These kinds must have been resolved before stubs are added, so meeting one means the
      // statement tree is broken.
      case STMT_INPUT_MATCHER:
      case STMT_INSERT:
        LANG_INTERNAL_ERROR();
      default:
        // Known kinds up to STMT_OBJECT_SYMBOLS that have no case here are passed over. The
        // comparison depends on the order of the enumeration, so a new kind with children needs
        // its own case above.
        if (s->header.kind > STMT_OBJECT_SYMBOLS) LANG_INTERNAL_ERROR();
        break;
    }
  }
  return false;
}

// Registered as the add_stub_section callback. It creates the section in the stub object, gives it
// the link section's output section and places it just before the link section. On failure it
// reports the error and returns null, so callers must check the result.
asection* new_stub_section(ppc64_emul_state& st, const char* name, asection* link_section) {
  constexpr flagword flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_CODE |
                             KAM_SEC_HAS_CONTENTS | KAM_SEC_IN_MEMORY | KAM_SEC_KEEP;
  asection* sec = nullptr;
  lang_output_section_statement_type* os = nullptr;
  const int32_t align = st.params.plt_align;
  // The sign is dropped and the alignment never goes below 2^5 = 32 bytes: 0, 3 and -4 all give 5,
  // 6 gives 6 and -7 gives 7.
  const int32_t power = align > 5 ? align : align < -5 ? -align : 5;
  if (st.params.stub_object != nullptr && link_section != nullptr && power <= 62)
    sec = kam_create_section_with_flags(st.params.stub_object, name, flags);
  if (sec != nullptr && link_section->output_section != nullptr)
    os = lang_out_stmt_of_section(link_section->output_section);
  if (sec == nullptr || os == nullptr) {
    // A link section that goes to no output section is the caller's fault;
    // the library said nothing of it.
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_OPERATION);
    msg_stderr("%X%P: can not make stub section: %E\n");
    return nullptr;
  }
  sec->alignment_power = static_cast<uint32_t>(power);
  // Attach the section where its link section goes.
  sec->output_section = link_section->output_section;
  lang_statement_list_type additions;
  // A private one-element list collects the new statement, so that it can be spliced in once its
  // position is known.
  lang_stmt_list_start(&additions);
  lang_statement_union_type* stmt =
      lang_stmt_new(STMT_INPUT_SECTION, sizeof(lang_input_section_type), &additions);
  stmt->input_section.section = sec;
  if (!insert_stub_statement(&additions, &os->children, link_section, 0)) {
    kam_set_error(KAM_E_BAD_OPERATION);
    msg_stderr("%X%P: can not make stub section: %E\n");
    return nullptr;
  }
  return sec;
}

// The generic finish at the end runs whether or not stubs were built, so the PowerPC steps before
// it must not return early.
void link_finish(ppc64_emul_state& st) {
  // ELFv1 function symbols name descriptors: without an entry symbol the
  // program starts at the first descriptor.
  kam* out = link_info.output;
  if (st.stub_statement != nullptr && kam_is_elf(out) && (elf_header_of(out)->e_flags & 3) == 1)
    lang_entry_section_name = ".opd";
  // Negative means that neither option was given, and stub symbols are then on. This has to be
  // settled before the stubs are built below.
  if (st.params.emit_stub_syms < 0) st.params.emit_stub_syms = 1;
  // Stubs are built as they were sized; after a failed sizing, or an error
  // (a failed relocation scan) that already dooms the output, there is
  // nothing consistent to build them from.
  if (st.stub_statement != nullptr && !kam_link_relocatable(&link_info) && !st.stubs_unsized &&
      link_config.output_ok) {
    // Text is requested only when statistics are wanted. It then belongs to this function, which
    // frees it; otherwise the pointer stays null, and the loop and free do nothing.
    char* stats = nullptr;
    if (!ppc64_elf_emit_stubs(&link_info, link_config.stats ? &stats : nullptr))
      msg_stderr("%X%P: can not build stubs: %E\n");
    // Pending standard output is flushed first, so that the statistics on standard error appear
    // after it when both go to the same place.
    fflush(stdout);
    // Cuts the text in place at each newline and prints the pieces with the program prefix.
    // "a\nb\n" gives two messages: after b the pointer stands on the terminator, so no empty line
    // follows.
    for (char* line = stats; line != nullptr && *line != '\0';) {
      char* end = strchr(line, '\n');
      if (end != nullptr) *end = '\0';
      msg_stderr("%P: %s\n", line);
      line = end != nullptr ? end + 1 : nullptr;
    }
    fflush(stderr);
    free(stats);
  }
  vkelf_link_finish();
}

// --- Stub sizing after layout --------------------------------------------------------

bool note_failed = false;

// Calls VISIT with each input-section statement from S on, in the order
// lang_walk_statements meets them, but for those inside output-section
// statements that WANTED turns away; a link has one for each input
// section, and the visit is made in place rather than through a pointer.
template <void (*visit)(lang_statement_union_type*),
          bool (*wanted)(const lang_output_section_statement_type*)>
void for_each_input_section(lang_statement_union_type* s) {
  // Siblings are handled by the loop and children by recursion, so the recursion is only as deep
  // as the nesting and not as long as the list.
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_INPUT_SECTION:
        visit(s);
        break;
      case STMT_CONSTRUCTORS:
        for_each_input_section<visit, wanted>(constructor_list.head);
        break;
      case STMT_OUTPUT_SECTION:
        // A constraint of -1 keeps the whole output-section statement out of the walk, and WANTED
        // is not asked about it.
        if (s->output_section_statement.constraint != -1 && wanted(&s->output_section_statement))
          for_each_input_section<visit, wanted>(s->output_section_statement.children.head);
        break;
      case STMT_WILD:
        for_each_input_section<visit, wanted>(s->wild_statement.children.head);
        break;
      case STMT_GROUP:
        for_each_input_section<visit, wanted>(s->group_statement.children.head);
        break;
      default:
        break;
    }
  }
}

// Whether an input section that OS's statements hold may have an output
// section that a visit takes, OUT.  Sizing places an input section only
// through a statement inside the output-section statement of its output
// section, so inputs of OUT are found there alone; with non-contiguous
// regions an input's statements may stand in several, and all are asked.
bool may_hold_inputs_of(const lang_output_section_statement_type* os, bool (*out)(const asection*)) {
  if (link_info.non_contiguous_regions) return true;
  // A statement that never received an output section has no placed inputs, so the null case is a
  // plain no.
  const asection* o = os->kam_section;
  return o != nullptr && out(o);
}

// The owner test turns away a section that does not belong to the output file, even if it carries
// the code flag.
bool is_code_output(const asection* o) {
  return (o->flags & KAM_SEC_CODE) != 0 && o->owner == link_info.output;
}

// The statements of code output sections: the others' inputs (most of a
// link's, each a cold section record) are not read.
bool holds_code_inputs(const lang_output_section_statement_type* os) {
  return may_hold_inputs_of(os, is_code_output);
}

// Notes each input section of a code output section for stub grouping.
void code_section_visit(lang_statement_union_type* s) {
  // The output section (one of a few, all in the cache) turns most inputs
  // away before the input's own later fields are read.
  asection* sec = s->input_section.section;
  if (sec == nullptr) return;
  const asection* out = sec->output_section;
  // The output section is tested again for each input because with non-contiguous regions
  // holds_code_inputs lets every statement through. Excluded inputs and those read for symbols
  // alone contribute no code, so they need no stubs.
  if (out == nullptr || (out->flags & KAM_SEC_CODE) == 0 || out->owner != link_info.output ||
      (sec->flags & KAM_SEC_EXCLUDE) != 0 ||
      sec->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
    return;
  // The walk has no way to stop early, so a failure is only remembered here; layout_done resets
  // the flag before the walk and reads it afterwards.
  if (!ppc64_elf_note_input_section(&link_info, sec)) note_failed = true;
}

// The output section gathering TOC inputs, while its inputs are grouped.
asection* toc_output_section = nullptr;
// The visit functions are template arguments and carry no context, so the section looked for and
// the outcome are kept at namespace scope. group_toc_inputs sets both before it walks.
bool toc_group_failed = false;

bool is_toc_output(const asection* o) { return o == toc_output_section; }

bool holds_toc_inputs(const lang_output_section_statement_type* os) {
  return may_hold_inputs_of(os, is_toc_output);
}

void toc_section_visit(lang_statement_union_type* s) {
  asection* sec = s->input_section.section;
  if (sec == nullptr || sec->output_section != toc_output_section ||
      (sec->flags & KAM_SEC_EXCLUDE) != 0 ||
      sec->section_state.info_kind == KAM_SEC_INFO_JUST_SYMS)
    return;
  // Sections are still offered after a failure, but the flag limits the message to one for both
  // walks together.
  if (!ppc64_elf_toc_group_add_section(&link_info, sec) && !toc_group_failed) {
    toc_group_failed = true;
    msg_stderr("%X%P: linker script separates .got and .toc\n");
  }
}

// Splits the TOC inputs into groups one TOC pointer each can reach.
void group_toc_inputs(ppc64_emul_state& st) {
  // A second run must not inherit the section or the failure of an earlier one, since layout_done
  // may be entered again.
  toc_output_section = nullptr;
  toc_group_failed = false;
  if (!st.params.no_multi_toc) {
    lang_output_section_statement_type* os = lang_out_stmt_find(st.toc_output_name, 0, 0);
    toc_output_section = os != nullptr ? os->kam_section : nullptr;
    if (toc_output_section != nullptr)
      for_each_input_section<toc_section_visit, holds_toc_inputs>(statement_list.head);
  }
  // The assignment stands first in the condition so that it runs even when multiple TOCs are off.
  // When it returns true, the inputs are walked a second time.
  if (ppc64_elf_assign_toc_group_got(&link_info) && !st.params.no_multi_toc &&
      toc_output_section != nullptr)
    for_each_input_section<toc_section_visit, holds_toc_inputs>(statement_list.head);
  // Clearing the pointer keeps a later use from comparing against a section of a finished
  // grouping.
  toc_output_section = nullptr;
}

void layout_done(ppc64_emul_state& st) {
  const bool relocatable = kam_link_relocatable(&link_info);
  st.stubs_unsized = 0;
  if (st.stub_statement != nullptr && !relocatable) {
    // Assumes failure until planning succeeds. Every error path below thus leaves the flag set,
    // and link_finish then builds no stubs.
    st.stubs_unsized = 1;
    if (ppc64_elf_alloc_section_info(&link_info) < 0) {
      msg_stderr("%X%P: can not size stub section: %E\n");
    } else {
      // The TOC groups are opened, filled and closed before any code section is noted, and the
      // stub plan comes after both. Keep this order when adding steps.
      ppc64_elf_begin_toc_groups(&link_info);
      group_toc_inputs(st);
      ppc64_elf_end_toc_groups(&link_info);
      note_failed = false;
      for_each_input_section<code_section_visit, holds_code_inputs>(statement_list.head);
      // The consistency check runs only if every section could be noted. A mismatch is just a
      // warning, and planning still goes ahead.
      if (!note_failed && !ppc64_elf_verify_init_fini_toc(&link_info))
        msg_stderr("%P: .init/.fini fragments use differing TOC pointers\n");
      if (note_failed) {
        msg_stderr("%X%P: can not size stub section: %E\n");
      } else if (!ppc64_elf_plan_stubs(&link_info)) {
        msg_stderr("%X%P: can not size stub section: %E\n");
      } else {
        st.stubs_unsized = 0;
      }
    }
  }
  // Frame and stabs information of discarded code goes; sizes may change.
  kam* out = link_info.output;
  if (out != nullptr && kam_is_elf(out)) {
    const int dropped = kam_elf_drop_unused_frame_info(out, &link_info);
    if (dropped < 0) {
      msg_stderr("%X%P: .eh_frame/.stab edit: %E\n");
      return;
    }
    // Dropped bytes override a -1 left by relayout, so segments and TOC base are worked out again
    // for the smaller sections.
    if (dropped > 0) st.relayout_state = 1;
  }
  // The state has three meanings here: 1 asks for a new layout, 0 needs none, and -1 says that
  // relayout has already done one.
  vkelf_assign_segments(st.relayout_state > 0);
  // After relayout the TOC base is already current, so it is computed here only for the states 0
  // and 1.
  if (st.relayout_state != -1 && !relocatable && st.stub_statement != nullptr)
    ppc64_elf_compute_toc_base(&link_info, link_info.output);
}

// Before layout: descriptors of discarded functions go, then (with the
// sections sized once) inline PLT calls are judged, then the dot-symbols,
// ABI and TOC switches are settled; then the generic ELF work (dynamic
// sizing with the audit lists and, for FreeBSD, the run-time loader as
// default interpreter).
void pre_layout(ppc64_emul_state& st) {
  // Other outputs skip straight to the generic ELF work, which is needed in every case.
  const bool ours = st.stub_statement != nullptr;
  if (ours) {
    if (!st.skip_opd_edit && !ppc64_elf_prune_opd(&link_info))
      msg_stderr("%X%P: can not edit %s: %E\n", "opd");
    if (!st.skip_inline_plt && !kam_link_relocatable(&link_info)) {
      // Neither the scan nor what runs up to the TOC edit's sizing (in
      // the dynamic sections' planning) changes an input section: that
      // pass takes this one's runs.
      if (exp_state.phase != lang_mark_phase) lang_mark_pass(lang_mark_runs::keep);
      if (!ppc64_elf_scan_inline_plt(&link_info)) msg_stderr("%X%P: inline PLT: %E\n");
    }
    // Runs even with --no-tls-optimize or in a relocatable link; those conditions apply only to
    // the optimization pass in edit_tls_toc.
    if (!ppc64_elf_tls_prepare(&link_info)) msg_stderr("%X%P: TLS problem %E\n");
  }
  const bool fbsd = &st == &elf64ppc_fbsd_state;
  vkelf_pre_layout(st.audit_list, st.depaudit_list, fbsd ? "/usr/libexec/ld-elf.so.1" : nullptr);
  // edit_tls_toc drops the kept runs itself, but it may not have been called. Dropping them here
  // ensures that none outlive this phase and reach a later sizing pass.
  lang_mark_runs_forget();
}

// The callback registered as params.relayout. It does the same two steps that end layout_done, in
// the same order, and records -1 so that they are not repeated there without need.
void relayout(ppc64_emul_state& st) {
  vkelf_assign_segments(true);
  if (!kam_link_relocatable(&link_info)) ppc64_elf_compute_toc_base(&link_info, link_info.output);
  st.relayout_state = -1;
}

}  // namespace

// The hooks and callbacks have fixed signatures with no room for a state, so each pair of wrappers
// does nothing but bind one of the two records.
void elf64ppc_fbsd_make_output_statements() { make_output_statements(elf64ppc_fbsd_state); }
void elf64ppc_make_output_statements() { make_output_statements(elf64ppc_state); }
void elf64ppc_fbsd_inputs_opened() { inputs_opened(elf64ppc_fbsd_state); }
void elf64ppc_inputs_opened() { inputs_opened(elf64ppc_state); }
asection* elf64ppc_fbsd_new_stub_section(const char* name, asection* link_section) {
  return new_stub_section(elf64ppc_fbsd_state, name, link_section);
}
asection* elf64ppc_new_stub_section(const char* name, asection* link_section) {
  return new_stub_section(elf64ppc_state, name, link_section);
}
// Gives access to the sort without the edits around it; null anchors mean that no run has been
// started yet.
void elf64ppc_fbsd_sort_toc_inputs(lang_statement_list_type* list) {
  sort_toc(list, nullptr, nullptr, elf64ppc_fbsd_state.params.stub_object, 0);
}
void elf64ppc_fbsd_edit_tls_toc() { edit_tls_toc(elf64ppc_fbsd_state); }
void elf64ppc_edit_tls_toc() { edit_tls_toc(elf64ppc_state); }
void elf64ppc_fbsd_pre_layout() { pre_layout(elf64ppc_fbsd_state); }
void elf64ppc_pre_layout() { pre_layout(elf64ppc_state); }
void elf64ppc_fbsd_layout_done() { layout_done(elf64ppc_fbsd_state); }
void elf64ppc_layout_done() { layout_done(elf64ppc_state); }
void elf64ppc_fbsd_link_finish() { link_finish(elf64ppc_fbsd_state); }
void elf64ppc_fbsd_relayout() { relayout(elf64ppc_fbsd_state); }
void elf64ppc_relayout() { relayout(elf64ppc_state); }
void elf64ppc_link_finish() { link_finish(elf64ppc_state); }

void elf64ppc_fbsd_parse_begin() { parse_begin(elf64ppc_fbsd_state); }
void elf64ppc_parse_begin() { parse_begin(elf64ppc_state); }

// Both arrays must come from the malloc family, as they are grown by reallocation. They may move,
// which is why the new addresses are written back through the pointers.
void elf64ppc_fbsd_extend_options(int short_len, char** shortopts, int long_count,
                                  struct option** longopts, int, struct option**) {
  *shortopts = static_cast<char*>(must_realloc(*shortopts, static_cast<uint64_t>(short_len) + 5));
  // Four characters and the terminator make the 5 bytes added above. The terminator of the old
  // string is overwritten, so SHORT_LEN must not count it. The colons say that -z and -P each take
  // an argument.
  memcpy(*shortopts + short_len, "z:P:", 5);
  const uint64_t count = static_cast<uint64_t>(long_count) + ppc64_long_option_count;
  *longopts = static_cast<struct option*>(must_realloc(*longopts, count * sizeof(struct option)));
  // The table's own null entry ends the merged array. LONG_COUNT must therefore not include an
  // older end entry, or getopt_long would stop there and never see these options.
  memcpy(*longopts + long_count, long_options, sizeof long_options);
}

bool elf64ppc_fbsd_take_option(int code) { return take_option(elf64ppc_fbsd_state, code); }
bool elf64ppc_take_option(int code) { return take_option(elf64ppc_state, code); }
void elf64ppc_fbsd_describe_options(FILE* stream) { describe(stream, true); }
void elf64ppc_describe_options(FILE* stream) { describe(stream, false); }

symbol_version_pattern* elf64ppc_fbsd_version_pattern(symbol_version_pattern* entry) {
  return version_pattern(elf64ppc_fbsd_state, entry);
}
symbol_version_pattern* elf64ppc_version_pattern(symbol_version_pattern* entry) {
  return version_pattern(elf64ppc_state, entry);
}

// The zero in IS_FILE tells the caller that the returned string is the script text itself, while
// the plain emulation below returns a file name and sets it to 1.
const char* elf64ppc_fbsd_builtin_script(int* is_file) {
  *is_file = 0;
  return ppc_script_builtin_text(ppc64_fbsd_script_params, ppc_script_choose_suffix(false));
}

const char* elf64ppc_builtin_script(int* is_file) {
  *is_file = 1;
  // The names are static so that the returned pointer stays valid after the call. There is one
  // slot per suffix, which means the suffix table must not grow beyond 32 entries.
  static std::string names[32];
  const char* suffix = ppc_script_choose_suffix(true);
  for (int i = 0; ppc_script_suffixes[i] != nullptr; ++i) {
    if (strcmp(ppc_script_suffixes[i], suffix) != 0) continue;
    // Built on first use and reused afterwards; a suffix "x" would give "elf64ppc.x".
    if (names[i].empty()) names[i] = std::string("elf64ppc.") + suffix;
    return names[i].c_str();
  }
  // Reached only when the chosen suffix is not in the table, so callers have to expect null.
  return nullptr;
}

// The stub objects are closed and the lists freed before the records are overwritten, since the
// records hold the only pointers used to reach them here. Null lists are fine for free.
void ppc64_emul_reset_for_tests() {
  for (ppc64_emul_state* st : {&elf64ppc_fbsd_state, &elf64ppc_state})
    if (st->params.stub_object != nullptr) kam_close_after_done(st->params.stub_object);
  free(elf64ppc_fbsd_state.audit_list);
  free(elf64ppc_fbsd_state.depaudit_list);
  free(elf64ppc_state.audit_list);
  free(elf64ppc_state.depaudit_list);
  elf64ppc_fbsd_state = start_state(1);
  elf64ppc_state = start_state(0);
  free(vkelf_build_id_style);
  // Cleared after the free so that a second reset does not release the same string again.
  vkelf_build_id_style = nullptr;
  free(vkelf_package_metadata);
  vkelf_package_metadata = nullptr;
}

// The records start from their start values at program start.
namespace {
// Objects in one source file are initialized in order of definition. Standing last, this one runs
// after the two records' own initialization, which therefore cannot undo the values set here.
// Hooks must not be called from initializers that may run earlier.
struct initial_state {
  initial_state() {
    elf64ppc_fbsd_state = start_state(1);
    elf64ppc_state = start_state(0);
  }
} const initial;
}  // namespace
