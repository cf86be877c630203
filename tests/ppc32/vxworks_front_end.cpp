// The program's own main under another name, so that the VxWorks link
// tests can run the whole front end in a child process with an emulation
// of their own (nothing on the command line chooses the VxWorks vector).
#define main vk_program_main
#include "linker/main/main.cpp"
