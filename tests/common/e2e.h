// The end-to-end harness: programs compiled by clang for a PowerPC target,
// linked by the built vk and run under qemu user mode.  Every program is
// freestanding: the start file of its ABI (tests/fixtures/link/rt) calls
// main and exits with its value; output goes through the `sc' write call
// (vkrt.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/testutil.h"

namespace vktest {

struct target_abi {
  const char* name;                   // for test names: "ppc64", "ppc64le", "ppc32"
  const char* triple;                 // clang's --target
  std::vector<std::string> cflags;    // always passed to clang
  std::vector<std::string> vk_flags;  // always passed to vk (byte order, emulation)
  const char* qemu;                   // qemu user-mode program
  const char* start;                  // start file under tests/fixtures/link/rt
};

const target_abi& abi_ppc64();    // big-endian ELFv2, the default triple
const target_abi& abi_ppc64le();  // little-endian ELFv2, linked with -EL
const target_abi& abi_ppc32();
// Big-endian ELFv1 (function descriptors), clang's -mabi=elfv1.
const target_abi& abi_ppc64_elfv1();    // 32-bit big-endian, -m elf32ppc_fbsd
// Both 64-bit byte orders, for parameterised tests.
std::vector<target_abi> abis64();

// The built vk.
std::string vk_path();

// True when ABI's qemu is installed (tests skip their run step otherwise).
bool can_run(const target_abi& abi);

// Compiles the C file SRC (absolute, or relative to tests/fixtures) to OUT.
run_result cc(const target_abi& abi, const std::string& src, const std::string& out,
              const std::vector<std::string>& flags = {});

// Compiles the ABI's start file into DIR (start.o) and returns its path;
// an empty string when clang failed.
std::string start_object(const scratch_dir& dir, const target_abi& abi,
                         const std::vector<std::string>& flags = {});

// Runs vk with ARGS (the ABI's vk_flags are not added: see link()).
run_result vk(const std::vector<std::string>& args);

// Runs vk with the ABI's flags, then ARGS.
run_result link(const target_abi& abi, const std::vector<std::string>& args);

// Runs PROGRAM under the ABI's qemu (with a 20 s time limit).
run_result run_on(const target_abi& abi, const std::string& program,
                  const std::vector<std::string>& qemu_args = {});

// True when no file exists at PATH.
bool absent(const std::string& path);

// The whole path for simple programs: writes each (name, C text) into DIR,
// compiles them and the start file with CFLAGS, links start.o and the
// objects with LINK_FLAGS into DIR/prog and runs it.  Steps after a failed
// one are left empty (status -1).
struct program_result {
  run_result compiled;  // the first failing compile, or the last one
  run_result linked;
  run_result ran;
  std::string program;  // path of the output
};
program_result build_and_run(const scratch_dir& dir, const target_abi& abi,
                             const std::vector<std::pair<std::string, std::string>>& sources,
                             const std::vector<std::string>& cflags = {},
                             const std::vector<std::string>& link_flags = {});

}  // namespace vktest
