// The object-only output of a relocatable link whose inputs mix plain
// objects with LTO intermediate code: the plain parts are linked a second
// time and stored in the output's ".gnu_object_only" section.
#pragma once

#include <cstdint>

#include "objfile/kam.h"

enum cmdline_enum_type : uint32_t {
  CMDLINE_FILE_NAME = 0,
  CMDLINE_INPUT = 1,
};

struct cmdline_union_type {
  cmdline_union_type* next;
  uint32_t kind;  // cmdline_enum_type
  const char* name;  // CMDLINE_FILE_NAME
  kam* input;        // CMDLINE_INPUT
};

// The three lists, first node first.
cmdline_union_type* cmdline_object_only_files();
cmdline_union_type* cmdline_object_only_archives();
cmdline_union_type* cmdline_object_only_temp_files();

// Records (CLAIMED false) or loads at once (CLAIMED true: a plug-in took
// the file) the plain part of INPUT.
void cmdline_check_object_only_section(kam* input, bool claimed);
// The record of an opened input or archive member that no plug-in took.
void cmdline_object_only_note(kam* input);
// Writes INPUT's ".gnu_object_only" contents to a temporary file; its name.
const char* lang_object_only_extract(kam* input);
void cmdline_object_only_list_append(uint32_t kind, const char* name, kam* input);
// Exit handler: removes the extracted files unless plug-in temporaries
// are kept.
void cmdline_remove_object_only_files();
// During the second link: whether MEMBER of ARCHIVE is on the archive list.
bool cmdline_object_only_member_wanted(kam* archive, kam* member);

// After loading: whether this relocatable link needs the object-only
// output (sets object_only_output); lists the inputs under --verbose.
void lang_object_only_decide();
// After the output was closed: makes the object-only output.
void lang_object_only_finish();

// Tests only.
void cmdline_object_only_reset_for_tests();
