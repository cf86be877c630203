// Whether the input sections of one family of names share their dynamic
// relocation section.
#pragma once

// Set by the front end when the output is laid out by the emulation's own
// script.  With combined relocation sections (-z combreloc, the default)
// that script puts the dynamic-relocation section of every input section
// named .text*, .rodata*, .data*, .tdata*, .tbss*, .sdata*, .sbss* or
// .bss* into .rela.dyn, whose entries the final link then sorts: where a
// relocation was counted does not show in the output.  The sections of one
// family then share one ".rela<family>." section (which the script's rules
// for ".rela<family>.*" place with them) rather than each making its own
// ".rela<name>"; a link of many small sections keeps a dozen linker-made
// sections instead of one per section with dynamic relocations.
extern bool ppc64_dynrelocs_shared_by_family;
