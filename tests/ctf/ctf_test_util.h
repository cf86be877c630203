// Helpers of the CTF tests: dictionaries made by gcc -gctf from fixtures,
// byte-level builders and patchers for headers and records no tool makes,
// and a textual listing of a dictionary's contents to compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "ctf/ctf_archive.h"
#include "ctf/ctf_dict.h"

namespace ctftest {

using bytes = std::vector<uint8_t>;

// True when gcc on this host emits CTF (gcc -gctf -c).
bool have_gcc_ctf();

// Compiles tests/fixtures/SOURCE with gcc -gctf -c into DIR; the object's path.
std::string gcc_ctf_object(const vktest::scratch_dir& dir, const std::string& source);

// The contents of the object's .ctf section (through llvm-objcopy).
bytes dump_ctf(const vktest::scratch_dir& dir, const std::string& object);

// The .ctf of a fixture compiled by gcc.
bytes fixture_ctf(const vktest::scratch_dir& dir, const std::string& source);

// Opens BYTES as a dictionary (no symbol or string section).
ctf_dict* open_bytes(const bytes& b, int* err);

// The same dictionary in the other byte order, converted by the library's
// own byte swapper.
bytes foreign_copy(const bytes& host_order);

// Every type of FP (and the variables and name indexes), one per line:
// id, kind, root flag, name, size or referenced type, and the decoded
// variable data.  Two dictionaries with the same contents list alike.
std::string describe(ctf_dict* fp);

// The id of the root-visible type NAME of KIND's name table, or 0.
uint32_t type_named(ctf_dict* fp, uint32_t kind, const char* name);

// Empties the global message queue, returning its texts in order.
std::vector<std::string> drain_global();

// Little-endian (host-order) word access into byte vectors.
uint32_t get32(const bytes& b, size_t off);
void put32(bytes& b, size_t off, uint32_t v);
void put16(bytes& b, size_t off, uint16_t v);
uint64_t get64le(const bytes& b, size_t off);
void put64le(bytes& b, size_t off, uint64_t v);

// A hand-made dictionary: a header of the given version (40 bytes for
// versions 1 to 3, 52 for version 4) and a body of sections.
struct dict_builder {
  int version = 4;
  uint8_t flags = 0;
  uint32_t parent_name = 0;
  std::string strings = std::string(1, '\0');
  bytes objts, funcs, objidx, funcidx, vars, types;

  uint32_t str(const std::string& s);  // offset of S in the string section (added once)
  void word(bytes& section, uint32_t v);
  void half(bytes& section, uint16_t v);
  bytes build() const;
};

// Writes an archive of DICTS named NAMES into a temporary file and returns
// its bytes (the library's writer).
bytes make_archive(const vktest::scratch_dir& dir, const std::vector<ctf_dict*>& dicts,
                   const std::vector<std::string>& names, uint64_t threshold = UINT64_MAX);

}  // namespace ctftest
