// Applying an object's own .text relocations in place, the way the
// relocation-kind tables check a port's howtos against the encodings
// llvm-mc makes for the resolved instruction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "objfile/kam.h"
#include "objfile/reloc.h"

namespace vktest {

// Places every section of ABFD at its own address 0 (.data at DATA_VMA).
void place_sections(kam* abfd, uint64_t data_vma);
// The contents of .text of ABFD.
std::vector<uint8_t> text_of(kam* abfd);
// Applies every relocation of .text of ABFD to CONTENTS; returns the
// statuses (the last message through MESSAGE).
std::vector<kam_reloc_status_type> apply_text(kam* abfd, std::vector<uint8_t>& contents,
                                              std::string* message = nullptr);

}  // namespace vktest
