// The LTO plug-in interface: the tags of the transfer vector, the records
// exchanged with a plug-in and the entry points on both sides.  The layout
// is the one plug-ins are built against.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Defines the binary contract between a linker-side host and an LTO plug-in. The host calls the
// plug-in's vk_plugin_onload with an array of vk_plugin_tv entries, each pairing a tag with a
// value or a callback. Through those callbacks the plug-in registers a claim handler, which
// receives a vk_plugin_input_file and reports its vk_plugin_symbol array under the same handle.
// Enum numbers, field order and sizes are compiled into separately built plug-ins, so a change
// here breaks them without any build error on this side.
enum vk_plugin_status : int {
  VKPS_OK = 0,
  VKPS_NO_SYMS = 1,
  VKPS_BAD_HANDLE = 2,
  VKPS_ERR = 3,
};

enum vk_plugin_output_kind : int {
  VKPO_REL = 0,
  VKPO_EXEC = 1,
  VKPO_DYN = 2,
  VKPO_PIE = 3,
};

enum vk_plugin_level : int {
  VKPL_INFO = 0,
  VKPL_WARNING = 1,
  VKPL_ERROR = 2,
  VKPL_FATAL = 3,
};

// The numbers are fixed by the interface and have gaps, such as 2 and 19 to 24, so a new tag needs
// its explicit value. VKPT_ADD_SYMBOLS_V2 shares tv_add_symbols, as both entries have the same
// signature; the second claim hook has its own member for the extra known_used argument.
enum vk_plugin_tag : int {
  VKPT_NULL = 0,
  VKPT_API_VERSION = 1,
  VKPT_LINKER_OUTPUT = 3,
  VKPT_OPTION = 4,
  VKPT_REGISTER_CLAIM_FILE_HOOK = 5,
  VKPT_REGISTER_ALL_SYMBOLS_READ_HOOK = 6,
  VKPT_REGISTER_CLEANUP_HOOK = 7,
  VKPT_ADD_SYMBOLS = 8,
  VKPT_GET_SYMBOLS = 9,
  VKPT_ADD_INPUT_FILE = 10,
  VKPT_MESSAGE = 11,
  VKPT_GET_INPUT_FILE = 12,
  VKPT_RELEASE_INPUT_FILE = 13,
  VKPT_ADD_INPUT_LIBRARY = 14,
  VKPT_OUTPUT_NAME = 15,
  VKPT_SET_EXTRA_LIBRARY_PATH = 16,
  VKPT_ZUNT_VK_VERSION = 17,
  VKPT_GET_VIEW = 18,
  VKPT_GET_SYMBOLS_V2 = 25,
  VKPT_ADD_SYMBOLS_V2 = 33,
  VKPT_REGISTER_CLAIM_FILE_HOOK_V2 = 35,
};

enum vk_plugin_symbol_kind : char {
  VKPK_DEF = 0,
  VKPK_WEAKDEF = 1,
  VKPK_UNDEF = 2,
  VKPK_WEAKUNDEF = 3,
  VKPK_COMMON = 4,
};

enum vk_plugin_symbol_type : char {
  VKST_UNKNOWN = 0,
  VKST_FUNCTION = 1,
  VKST_VARIABLE = 2,
};

enum vk_plugin_section_kind : char {
  VKSSK_DEFAULT = 0,
  VKSSK_BSS = 1,
};

// The order differs from ELF's own visibility codes, where 1 is internal, 2 hidden and 3
// protected, so values must be mapped by name and not copied.
enum vk_plugin_visibility : int {
  VKPV_DEFAULT = 0,
  VKPV_PROTECTED = 1,
  VKPV_INTERNAL = 2,
  VKPV_HIDDEN = 3,
};

enum vk_plugin_resolution : int {
  VKPR_UNKNOWN = 0,
  VKPR_UNDEF = 1,
  VKPR_PREVAILING_DEF = 2,
  VKPR_PREVAILING_DEF_IRONLY = 3,
  VKPR_PREEMPTED_REG = 4,
  VKPR_PREEMPTED_IR = 5,
  VKPR_RESOLVED_IR = 6,
  VKPR_RESOLVED_EXEC = 7,
  VKPR_RESOLVED_DYN = 8,
  VKPR_PREVAILING_DEF_IRONLY_EXP = 9,
};

// The object occupies filesize bytes starting at offset in fd, so an archive member can be
// described in place. The plug-in treats handle as opaque and passes it back in later calls.
struct vk_plugin_input_file {
  const char* name;
  int fd;
  off_t offset;
  off_t filesize;
  void* handle;
};

struct vk_plugin_symbol {
  char* name;
  char* version;
  // The three kind bytes, in memory order of a little-endian host.
  char def;
  char symbol_type;
  char section_kind;
  char unused;
  int visibility;
  uint64_t size;
  char* comdat_key;
  int resolution;
};
// With 8-byte pointers, visibility lies at byte 20, size at 24, comdat_key at 32 and resolution at
// 40. The fields end at 44 and 8-byte alignment pads the record to 48, the stride of a symbol
// array.
static_assert(sizeof(vk_plugin_symbol) == 48);

using vk_plugin_claim_file_handler = vk_plugin_status (*)(const vk_plugin_input_file* file,
                                                          int* claimed);
using vk_plugin_claim_file_handler_v2 = vk_plugin_status (*)(const vk_plugin_input_file* file,
                                                             int* claimed, int known_used);
using vk_plugin_all_symbols_read_handler = vk_plugin_status (*)();
using vk_plugin_cleanup_handler = vk_plugin_status (*)();

using vk_plugin_register_claim_file = vk_plugin_status (*)(vk_plugin_claim_file_handler);
using vk_plugin_register_claim_file_v2 = vk_plugin_status (*)(vk_plugin_claim_file_handler_v2);
using vk_plugin_register_all_symbols_read =
    vk_plugin_status (*)(vk_plugin_all_symbols_read_handler);
using vk_plugin_register_cleanup = vk_plugin_status (*)(vk_plugin_cleanup_handler);
using vk_plugin_add_symbols = vk_plugin_status (*)(void* handle, int nsyms,
                                                   const vk_plugin_symbol* syms);
using vk_plugin_get_input_file = vk_plugin_status (*)(const void* handle,
                                                      vk_plugin_input_file* file);
using vk_plugin_get_view = vk_plugin_status (*)(const void* handle, const void** viewp);
using vk_plugin_release_input_file = vk_plugin_status (*)(const void* handle);
using vk_plugin_get_symbols = vk_plugin_status (*)(const void* handle, int nsyms,
                                                   vk_plugin_symbol* syms);
using vk_plugin_add_input_file = vk_plugin_status (*)(const char* pathname);
using vk_plugin_add_input_library = vk_plugin_status (*)(const char* libname);
using vk_plugin_set_extra_library_path = vk_plugin_status (*)(const char* path);
using vk_plugin_message = vk_plugin_status (*)(int level, const char* format, ...);

struct vk_plugin_tv {
  vk_plugin_tag tv_tag;
  union {
    int tv_val;
    const char* tv_string;
    vk_plugin_register_claim_file tv_register_claim_file;
    vk_plugin_register_claim_file_v2 tv_register_claim_file_v2;
    vk_plugin_register_all_symbols_read tv_register_all_symbols_read;
    vk_plugin_register_cleanup tv_register_cleanup;
    vk_plugin_add_symbols tv_add_symbols;
    vk_plugin_get_symbols tv_get_symbols;
    vk_plugin_add_input_file tv_add_input_file;
    vk_plugin_message tv_message;
    vk_plugin_get_input_file tv_get_input_file;
    vk_plugin_get_view tv_get_view;
    vk_plugin_release_input_file tv_release_input_file;
    vk_plugin_add_input_library tv_add_input_library;
    vk_plugin_set_extra_library_path tv_set_extra_library_path;
  } tv_u;
};
// The 4-byte tag is padded to 8 so that the union is aligned, which gives 16 bytes per entry.
static_assert(sizeof(vk_plugin_tv) == 16);

using vk_plugin_onload = vk_plugin_status (*)(vk_plugin_tv* tv);
