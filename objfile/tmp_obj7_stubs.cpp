// Temporary stand-ins for operations of other areas not merged yet.
#include "objfile/arch.h"

uint32_t kam_file_bits_per_address(const kam* abfd) { return abfd->cpu->bits_per_address; }

// What %pA prints comes from the section code.
#include "objfile/errors.h"
const char* _kam_section_name(const asection*) { return "?"; }
kam* _kam_section_owner(const asection*) { return nullptr; }
