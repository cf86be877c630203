// A test-only target vector for the link tests: it reads the symbols and
// sections of 64-bit big-endian ELF objects made by llvm-mc (a small reader
// of its own, independent of the library's ELF code), walks llvm-ar
// archives with the library's archive reader, uses the generic link slots,
// and builds in-memory objects that a test fills by hand.
#pragma once

#include <string>
#include <vector>

#include "objfile/kam.h"
#include "objfile/link_info.h"

namespace linktest {

// The vector; its link slots are the generic ones.
const kam_format_vector* vector();

// Makes recognition use only the test vector while alive (and makes it the
// default target).
struct vector_scope {
  vector_scope();
  ~vector_scope();
  const kam_format_vector* saved_default;
  const kam_format_vector* only[1];
};

// Opens PATH and recognises it as KIND with the test vector.
kam* open_as(const std::string& path, kam_format_kind kind);

// A writable in-memory object of the test vector.
kam* new_memory_object(const char* name);

// An in-memory section of ABFD with FLAGS and the given bytes (or SIZE
// zero bytes when BYTES is empty); the bytes live in ABFD's object memory.
asection* add_section(kam* abfd, const char* name, flagword flags,
                      const std::vector<uint8_t>& bytes, uint64_t size = 0);

// Sets ABFD's symbol list to SYMS (each made with make_symbol).
void set_symbols(kam* abfd, const std::vector<asymbol*>& syms);
asymbol* make_symbol(kam* abfd, const char* name, flagword flags, asection* sec,
                     kam_vma value);

// Records every callback the library makes.
struct recorder {
  std::vector<std::string> log;
  std::vector<std::string> members;  // names of archive members taken, in order
  kam_link_callback_table table{};
  bool notice_answer = true;
  recorder();
  ~recorder();
  void clear() {
    log.clear();
    members.clear();
  }
};

// A link settings record with the recorder's callbacks, the output file and
// a fresh generic link table.
struct link_fixture {
  recorder rec;
  kam_link_info info{};
  kam* output = nullptr;
  explicit link_fixture(const char* output_name = "out");
  ~link_fixture();
  kam_link_symbol_table* table() { return info.hash; }
};

}  // namespace linktest
