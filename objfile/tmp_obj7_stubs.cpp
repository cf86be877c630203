// Temporary stand-ins for operations of other areas not merged yet.
#include "objfile/arch.h"

uint32_t kam_file_bits_per_address(const kam* abfd) { return abfd->cpu->bits_per_address; }
