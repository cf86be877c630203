// The front end's part of the CTF link.

#include "linker/lang_ctf.h"

#include <cstdlib>
#include <cstring>

#include "ctf/ctf_kamopen.h"
#include "ctf/ctf_link.h"
#include "linker/callbacks.h"
#include "linker/emulation.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_strpool.h"
#include "objfile/section.h"

namespace {

// The phase driver first calls lang_ctf_open_inputs, which gives each input its archive in the_ctf
// and creates lang_ctf_output, and later lang_ctf_link, which moves the archives into that
// dictionary, runs the link and emits. A null lang_ctf_output between the two steps means there is
// nothing to link. The ELF hooks hand the output's strings and symbols to a dictionary, and
// library failures outside internal errors become warnings, so the link goes on without CTF.
asection* output_ctf_section() {
  return link_info.output != nullptr ? kam_find_section(link_info.output, ".ctf") : nullptr;
}

// Forgets every input's CTF; archives not handed to the link are closed.
void forget_input_ctf(bool close) {
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file) {
    if (close && f->the_ctf != nullptr) ctf_arc_dispose(f->the_ctf);
    f->the_ctf = nullptr;
  }
}

}  // namespace

// Drains the library's queue one message at a time; each text belongs to the caller and is freed
// here. The loop also ends when the iterator itself fails, which is why err is looked at
// afterwards.
void lang_ctf_report(ctf_dict* dict) {
  ctf_iter* it = nullptr;
  int is_warning = 0;
  int err = 0;
  char* text;
  while ((text = ctf_next_diagnostic(dict, &it, &is_warning, &err)) != nullptr) {
    fprintf(stderr, "%s: %s\n", is_warning ? "CTF warning" : "CTF error", text);
    free(text);
  }
  if (err != ECTF_NEXT_END && err != 0)
    fprintf(stderr, "CTF error: cannot get CTF errors: `%s'\n", ctf_error_text(err));
  if (dict != nullptr && ctf_last_error(dict) == ECTF_INTERNAL) LANG_INTERNAL_ERROR();
}

void lang_ctf_open_inputs() {
  bool any = false;
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file) {
    if (f->the_kam == nullptr) continue;
    int err = 0;
    f->the_ctf = ctf_kamopen(f->the_kam, &err);
    if (f->the_ctf == nullptr) {
      // An input without CTF is normal and passes silently; other failures cost that input its
      // types but not the link.
      if (err != ECTF_NOCTFDATA) {
        lang_ctf_report(nullptr);
        msg_stderr("%P: warning: CTF section in %pB not loaded; its types will be discarded: %s\n",
                   f->the_kam, ctf_error_text(err));
      }
      continue;
    }
    // The input sections carry nothing into the output: the linked
    // dictionary is written into the first one's output section.
    if (asection* sec = kam_find_section(f->the_kam, ".ctf")) {
      sec->size = 0;
      sec->flags |= KAM_SEC_NEVER_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_LINKER_CREATED;
      // The first input that opened leaves its section in the link, so an output ".ctf" section
      // can exist. With inputs a, b and c all carrying CTF, a's section stays, empty, and those of
      // b and c are excluded.
      if (any) sec->flags |= KAM_SEC_EXCLUDE;
    }
    any = true;
  }
  if (!any) return;
  int err = 0;
  lang_ctf_output = ctf_dict_new_writable(&err);
  if (lang_ctf_output == nullptr) {
    msg_stderr("%P: warning: CTF output not created: `%s'\n", ctf_error_text(err));
    forget_input_ctf(true);
  }
}

void lang_ctf_link() {
  if (lang_ctf_output == nullptr) return;
  asection* out_sec = output_ctf_section();
  // Without an output section there is nowhere to write, so the dictionary and the archives, not
  // yet handed over, are closed here.
  if (out_sec == nullptr) {
    ctf_dict_close(lang_ctf_output);
    lang_ctf_output = nullptr;
    forget_input_ctf(true);
    return;
  }
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file) {
    if (f->the_ctf == nullptr) continue;
    if (ctf_link_input_add(lang_ctf_output, f->the_ctf, f->filename) < 0) {
      msg_stderr("%P: warning: CTF section in %pB cannot be linked: `%s'\n", f->the_kam,
                 ctf_error_text(ctf_last_error(lang_ctf_output)));
      // A refused archive was not taken over, so it is closed here; the pointer is cleared in
      // either case.
      ctf_arc_dispose(f->the_ctf);
    }
    // The link owns the archive now.
    f->the_ctf = nullptr;
  }
  int flags = link_config.ctf_share_duplicated ? CTFL_SHARE_DUPLICATES : 0;
  if (!link_config.ctf_variables) flags |= CTFL_DROP_VARIABLES;
  if (kam_link_relocatable(&link_info)) flags |= CTFL_KEEP_UNREPORTED;
  if (ctf_link_run(lang_ctf_output, flags) < 0) {
    lang_ctf_report(lang_ctf_output);
    msg_stderr("%P: warning: CTF linking failed; output will have no CTF section: %s\n",
               ctf_error_text(ctf_last_error(lang_ctf_output)));
    out_sec->size = 0;
    out_sec->flags |= KAM_SEC_EXCLUDE;
  }
  lang_ctf_report(lang_ctf_output);
  lang_ctf_emit(false);
}

// --- ELF emulation hooks ------------------------------------------------------------------------

int vkelf_ctf_early_p() {
  return link_info.output == nullptr || link_info.output->target == nullptr || link_info.output->target->flavour != kam_flavour_elf;
}

// Hands out one string per call and returns null at the end. Starting from index 0 with a count of
// 3, the calls give strings 1 and 2, then null, and the index returns to 0 so that the state can
// be walked again. Empty slots are skipped, and an offset too large for 32 bits ends the walk.
const char* vkelf_ctf_strtab_next(uint32_t* offset, void* arg) {
  auto* state = static_cast<vkelf_ctf_strtab_state*>(arg);
  const uint64_t count = _kam_elf_strpool_count(state->strtab);
  if (state->next_index == 0) state->next_index = 1;  // there is no string 0
  while (state->next_index < count) {
    uint64_t off = 0;
    const char* s = _kam_elf_strpool_string_of(state->strtab, state->next_index++, &off);
    if (s == nullptr) continue;
    if (off > UINT32_MAX) return nullptr;
    *offset = static_cast<uint32_t>(off);
    return s;
  }
  state->next_index = 0;
  return nullptr;
}

void vkelf_ctf_strtab_attach(ctf_dict* dict, elf_string_pool* strtab) {
  if (dict == nullptr || vkelf_ctf_early_p()) return;
  // The iterator state lives on this stack frame, so it may be used only during the call below.
  vkelf_ctf_strtab_state state = {strtab, 0};
  if (ctf_link_take_strtab(dict, vkelf_ctf_strtab_next, &state) < 0)
    msg_stderr("%P: warning: CTF strtab association failed; strings will not be shared: %s\n",
               ctf_error_text(ctf_last_error(dict)));
}

// Called with a symbol, records it; called with a null symbol, has the recorded ones indexed, so
// that call must come last. Failures only warn, and the result is 0 on every path.
int vkelf_ctf_dynsym_attach(ctf_dict* dict, int symbol_index, Elf_Internal_Sym* sym) {
  if (dict == nullptr) return 0;
  if (sym != nullptr) {
    ctf_linker_symbol ls = {};
    ls.st_name = nullptr;
    // The name is given as a string-table offset, not as a pointer; st_nameidx_set marks the
    // offset as valid.
    ls.st_nameidx = sym->st_name;
    ls.st_nameidx_set = 1;
    ls.st_symidx = static_cast<uint32_t>(symbol_index);
    ls.st_shndx = sym->st_shndx;
    // The low four bits of st_info hold the type and the high ones the binding: 0x12 gives type 2,
    // a function.
    ls.st_type = sym->st_info & 0xf;
    ls.st_value = static_cast<uint32_t>(sym->st_value);
    if (ctf_link_note_symbol(dict, &ls) < 0)
      msg_stderr("%P: warning: CTF symbol addition failed; CTF will not be tied to symbols: %s\n",
                 ctf_error_text(ctf_last_error(dict)));
    return 0;
  }
  if (ctf_link_index_symbols(dict) < 0)
    msg_stderr("%P: warning: CTF symbol shuffling failed; CTF will not be tied to symbols: %s\n",
               ctf_error_text(ctf_last_error(dict)));
  return 0;
}
