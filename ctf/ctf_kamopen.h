// Opening the CTF of object files, of raw dictionary files and of CTF
// archive files.
#pragma once

#include "ctf/ctf_archive.h"

struct kam;

ctf_arc_handle* ctf_kamopen(kam* abfd, int* errp);
ctf_arc_handle* ctf_kamopen_ctfsect(kam* abfd, const ctf_section* ctfsect, int* errp);
ctf_arc_handle* ctf_open_descriptor(int fd, const char* path, const char* target, int* errp);
ctf_arc_handle* ctf_open_path(const char* path, const char* target, int* errp);
ctf_arc_handle* ctf_open_path_default(const char* path, int* errp);
void ctf_kam_close_callback(ctf_arc_handle* arc);
