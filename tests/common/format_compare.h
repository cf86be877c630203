// Comparing memory images written in the simple formats (raw binary, Intel
// Hex, S-records, Tektronix hex): decoders of the record formats written
// independently of the library, the loaded image of an ELF program, the
// image the library reads back from a file, and the outputs of
// llvm-objcopy for the same program.  Shared by the library's format tests
// and the linker's --oformat tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fmtcmp {

// Bytes at an address.
struct run {
  uint64_t address = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const run&) const = default;
};
// Runs in address order, runs that touch merged.
using image = std::vector<run>;

image normalize(image runs);
// "0x10000000+0x1b 0x100101e4+0xa4 ..." for failure messages.
std::string describe(const image& img);

// The lines of TEXT without their line ends; empty lines dropped.
std::vector<std::string> text_records(const std::string& text);

// Decoders that check every record (digits, lengths, checksums) and fail
// with a message in *ERROR.  *START receives the start address (0 when the
// file has none).
bool decode_ihex(const std::string& text, image* out, uint64_t* start, std::string* error);
bool decode_srec(const std::string& text, image* out, uint64_t* start, std::string* error);

// The sections of the ELF program at PATH that are allocated, loaded and
// have contents, at their load addresses, read through the library.
image elf_load_image(const std::string& path);
// The entry point of the ELF program at PATH.
uint64_t elf_entry(const std::string& path);

// The file at PATH opened through the library with the named target: every
// loaded section with contents at its load address.  *ERROR says what
// failed (the library's error text) when the result is empty.
image library_image(const std::string& path, const char* target, std::string* error,
                    uint64_t* start = nullptr);

// Runs llvm-objcopy -O FORMAT on ELF into OUT.  False with *ERROR when it
// fails; *UNSUPPORTED is set when this llvm-objcopy cannot write FORMAT.
bool objcopy_to(const std::string& elf, const std::string& format, const std::string& out,
                std::string* error, bool* unsupported);

// Links the freestanding C program SOURCE for TRIPLE with ld.lld into OUT
// (objects compiled with clang -c -fintegrated-as); "" or the failure.
std::string link_program(const std::string& triple, const std::string& source,
                         const std::string& dir, const std::string& out);

}  // namespace fmtcmp
