// Generic ELF emulation helpers shared by the PowerPC emulations: path
// lists joined by the run-path separator, and the FreeBSD run-time
// loader's hints file (the directories it searches for libraries).
#pragma once

#include <cstdint>

#include "objfile/kam.h"

// Appends PATH to *LIST (a heap string joined by the run-path separator)
// unless the list already holds it as a whole element.
void vkelf_path_list_append(char** list, const char* path);

// parse_begin of the PowerPC ELF emulations: the output architecture ARCH,
// shared libraries allowed, relocations scanned after the inputs open, and
// the ELF layout and stack defaults.
void vkelf_parse_begin(const char* arch);

// The ELF options every ELF emulation takes, in this order after the
// emulation's first option code.
enum vkelf_option : int {
  vkelf_opt_audit,
  vkelf_opt_bgroup,
  vkelf_opt_build_id,
  vkelf_opt_package_metadata,
  vkelf_opt_compress_debug,
  vkelf_opt_rosegment,
  vkelf_opt_no_rosegment,
  vkelf_opt_depaudit,
  vkelf_opt_disable_new_dtags,
  vkelf_opt_enable_new_dtags,
  vkelf_opt_eh_frame_hdr,
  vkelf_opt_no_eh_frame_hdr,
  vkelf_opt_exclude_libs,
  vkelf_opt_hash_style,
  vkelf_opt_generated_unwind_info,
  vkelf_opt_no_generated_unwind_info,
  vkelf_opt_count,
};
// Carries out option WHICH with ARG (audit lists go to AUDIT_LIST and
// DEPAUDIT_LIST); false for a code that is not one of them.
bool vkelf_take_option(int which, const char* arg, char** audit_list, char** depaudit_list);

// The directories of a hints file's contents DATA (SIZE bytes), each
// absolute one with SYSROOT (may be NULL or empty) in front: a malloc'd
// NULL-terminated array of malloc'd strings.  Damaged contents (short
// header, wrong magic or version, a list outside the file) give an empty
// array.
char** vkelf_hints_parse(const unsigned char* data, uint64_t size, const char* sysroot);
// Reads the file PATH the same way; a missing or unreadable file is an
// empty list.
char** vkelf_hints_read(const char* path, const char* sysroot);
void vkelf_hints_free(char** dirs);

// The hints directories of this run: sysroot + "/var/run/ld-elf.so.hints",
// read on first use and kept.
char* const* vkelf_hints_dirs();

// Tests only: forget the cached list.
void vkelf_reset_for_tests();

struct lang_input_statement_type;
struct search_dir_type;

// parse_end of the ELF emulations: the PIE flag, settings that need an
// interpreter or a dynamic output, the generic parse-end work and the
// page-size review.
void vkelf_post_parse();
// known_input: a shared object given with --just-symbols is fatal; the
// as-needed and no-add-needed marks go onto a shared object.  False, so
// that loading goes on.
bool vkelf_input_recognized(lang_input_statement_type* entry);
// open_shared_library: DIR/lib<name><arch>.so (DIR/<name> for -l:name)
// for a library search; a shared object found keeps the name its
// DT_NEEDED entry will carry.
bool vkelf_shared_lib_open(const char* arch, search_dir_type* dir,
                           lang_input_statement_type* entry);
// One candidate of a path-list search: ELEMENT + "/" + NAME (NAME alone
// for an empty element) with $ORIGIN and $LIB (also ${...}) expanded.
// ORIGIN_FILE is the requesting file's name (NULL: none); ELF_CLASS 32 or
// 64.  Malloc'd.
char* vkelf_search_candidate(const char* element, const char* name, const char* origin_file,
                             int elf_class);
// inputs_opened work of the ELF emulations: the generic inputs-opened
// work, build-id notes of the inputs left out of the output, executables
// refused as inputs, and for a relocatable output the .note.GNU-stack
// that -z execstack or -z noexecstack asks for.
void vkelf_post_open();
// Part of vkelf_post_open: decides the frame-table kind from the inputs and
// makes the .eh_frame_hdr section in the first input with frame data.
void vkelf_choose_frame_table();
// The discard pass of frame and stabs data for removed code; true when a
// section changed size (the output is laid out again).  An error is
// reported and leaves the sizes as they were.
bool vkelf_drop_frame_info();

// The emulation parameters of the needed-library search.
struct vkelf_params {
  bool use_libpath = false;
  bool native = false;
  bool is_linux = false;
  bool is_freebsd = true;
  int elf_class = 64;
  const char* prefix = "/usr/local";
};
// The parameters of the current emulation (elf64ppc_fbsd searches the
// run paths and the hints file's directories).
vkelf_params vkelf_current_params();
// Finds and loads the libraries that shared inputs name in DT_NEEDED, and
// gives every needed shared input its DT_NEEDED entry.
void vkelf_resolve_needed(const vkelf_params& params);
// The same before the plug-ins hear that all symbols are read.
void vkelf_pre_plugin_needed();
// One search of a path list for the request of a needed-resolution run.
using needed_run_ref = void*;
bool vkelf_search_needed(const char* list, needed_run_ref run, int force, bool is_linux,
                         int elf_class);
// pre_layout work of the ELF emulations: sizing the dynamic sections (run
// path, audit lists, interpreter), .gnu.warning texts, the generic
// pre-layout work, then .dynsym, the hash sections and .dynstr.
void vkelf_pre_layout(const char* audit, const char* depaudit, const char* default_interpreter);
// Records every symbol assignment of the expression NODE with the ELF
// layer (so that script-defined symbols are exported as they should be).
union exp_tree_node;
void vkelf_record_dyn_assignment(exp_tree_node* node);

// Lays out and maps the ELF output's sections to segments until the
// program headers stop changing size (relaying out first when
// SIZES_CHANGED); the ELF emulations' layout_done.
void vkelf_assign_segments(bool sizes_changed);
void vkelf_layout_done();

// Link-order sorting (run by vkelf_assign_segments): the scan that records
// the input sections of every output-section statement, and the order of
// two recorded entries (by their linked-to sections' addresses and sizes,
// then arrival).  The records are rebuilt after vkelf_link_orders_reset.
union lang_statement_union_type;
struct lang_output_section_statement_type;
void vkelf_link_order_collect(lang_statement_union_type* list,
                              lang_output_section_statement_type* os);
int vkelf_link_order_cmp(const void* a, const void* b);
void vkelf_link_orders_reset();

// orphan_placement: places an orphan by its ELF type and flags after the
// statement of its kind (text, rodata, tdata, data, bss, relocations,
// notes, small data, non-allocated).
lang_output_section_statement_type* vkelf_orphan_home(asection* sec, const char* name,
                                                      int constraint);
// Where a relocation orphan goes: DYNAMIC for a dynamic relocation section,
// RELA for the rela kind.
lang_output_section_statement_type* vkelf_rel_home(bool dynamic, bool rela);
// pre_orphan_placement: sections linked (SHF_LINK_ORDER) to a discarded
// section are discarded too.
void vkelf_drop_dangling_linked();
// output_arch: the default work; the output's ELF record knows the link.
void vkelf_output_arch();
// link_finish: the orphan table starts again for the object-only relink.
void vkelf_link_finish();
void vkelf_orphans_reset_for_tests();
