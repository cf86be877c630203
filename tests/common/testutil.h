// Test helpers shared by every test binary: running the independent tools
// (clang, llvm-mc, llvm-readelf, ...), scratch directories and small file I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vktest {

struct run_result {
  int status = -1;        // exit status, or 128 + signal number
  std::string out;        // standard output
  std::string err;        // standard error
  // The child's largest resident size in KiB.  A spawned child starts
  // out sharing this process's memory, so the figure is never below what
  // this process had resident then (see self_peak_kib).
  uint64_t peak_kib = 0;
};

// This process's own largest resident size so far, in KiB (0 when the
// system does not say).
uint64_t self_peak_kib();

// Runs ARGV (argv[0] looked up on PATH) with no shell, optionally feeding
// INPUT on standard input, and collects both output streams.
run_result run(const std::vector<std::string>& argv, const std::string& input = {});

// Compiles the C file SRC with gcc -gctf into the host object OUT: gcc
// writes assembly, which clang's integrated assembler turns into the
// object (the host's own assembler is never run).
run_result gcc_ctf_object(const std::string& src, const std::string& out);

// True when PROGRAM is found on PATH.
bool have_program(const std::string& program);

// A fresh directory under the build tree's scratch area, removed with the object.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);
std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Path of a source under tests/fixtures.
std::string fixture(const std::string& name);

// Compiles C source TEXT for TRIPLE into an object at OUT (clang -c
// -fintegrated-as); returns the tool's result.
run_result compile_c(const std::string& triple, const std::string& text,
                     const std::string& out, const std::vector<std::string>& extra = {});

// Assembles TEXT with llvm-mc for TRIPLE into an object at OUT.
run_result assemble(const std::string& triple, const std::string& text,
                    const std::string& out, const std::vector<std::string>& extra = {});

}  // namespace vktest
