/*
 * Compiles, links and runs small test programs for several PowerPC ABIs by starting clang, the
 * linker and a QEMU user-mode emulator as child processes. A target_abi carries all that differs
 * between targets, and the compile, link and run helpers each build an argument list from it.
 * build_and_run chains them, stopping at the first stage that fails. Failures come back as exit
 * statuses or an empty path, so callers have to look at each stage's result.
 */
#include "common/e2e.h"

#include <sys/stat.h>

#include <cstdlib>

namespace vktest {

namespace {

// Set during static initialization and read when an ABI is first built, so don't call the abi_
// functions from another file's static initializers.
const std::string kRt = std::string(VK_FIXTURES_DIR) + "/link/rt";

// Supplies the flags common to all targets; the values must follow the member order of target_abi.
target_abi make(const char* name, const char* triple, std::vector<std::string> vk_flags,
                const char* qemu, const char* start) {
  return target_abi{name,
                    triple,
                    {"-ffreestanding", "-fno-builtin", "-fno-stack-protector", "-I" + kRt},
                    std::move(vk_flags),
                    qemu,
                    start};
}

}  // namespace

const target_abi& abi_ppc64() {
  static const target_abi abi =
      make("ppc64", "powerpc64-unknown-freebsd15.1", {}, "qemu-ppc64", "start_elfv2.c");
  return abi;
}

const target_abi& abi_ppc64le() {
  static const target_abi abi = make("ppc64le", "powerpc64le-unknown-freebsd15.1", {"-EL"},
                                     "qemu-ppc64le", "start_elfv2.c");
  return abi;
}

const target_abi& abi_ppc32() {
  static const target_abi abi = make("ppc32", "powerpc-unknown-freebsd15.1",
                                     {"-m", "elf32ppc_fbsd"}, "qemu-ppc", "start_ppc32.c");
  return abi;
}

const target_abi& abi_ppc64_elfv1() {
  // Shares the triple of abi_ppc64; the extra compiler flag and the start file select the other
  // ABI.
  static const target_abi abi = [] {
    target_abi a = make("ppc64_elfv1", "powerpc64-unknown-freebsd15.1", {}, "qemu-ppc64",
                        "start_elfv1.c");
    a.cflags.push_back("-mabi=elfv1");
    return a;
  }();
  return abi;
}

std::vector<target_abi> abis64() { return {abi_ppc64(), abi_ppc64le()}; }

// VK_TEST_VK names a stand-in for vk (scripts/output-digests runs the
// tests through one that notes what each link wrote).
std::string vk_path() {
  // A variable set to the empty string counts as unset.
  if (const char* wrapper = getenv("VK_TEST_VK"); wrapper != nullptr && *wrapper != '\0')
    return wrapper;
  return std::string(VK_BINARY_DIR) + "/vk";
}

bool can_run(const target_abi& abi) { return have_program(abi.qemu); }

run_result cc(const target_abi& abi, const std::string& src, const std::string& out,
              const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {"clang", std::string("--target=") + abi.triple, "-c",
                                   "-fintegrated-as"};
  // The ABI's flags precede the caller's, so where clang lets the last option win, a test can
  // override them.
  argv.insert(argv.end(), abi.cflags.begin(), abi.cflags.end());
  argv.insert(argv.end(), flags.begin(), flags.end());
  // A relative source is taken from the fixtures directory; an absolute path stays as it is.
  argv.push_back(src.empty() || src[0] == '/' ? src : std::string(VK_FIXTURES_DIR) + "/" + src);
  argv.insert(argv.end(), {"-o", out});
  return run(argv);
}

std::string start_object(const scratch_dir& dir, const target_abi& abi,
                         const std::vector<std::string>& flags) {
  const std::string out = dir.file("start.o");
  std::vector<std::string> f = {"-O2"};
  f.insert(f.end(), flags.begin(), flags.end());
  // An empty string means the compile failed, and its diagnostics are lost here.
  return cc(abi, kRt + "/" + abi.start, out, f).status == 0 ? out : std::string();
}

run_result vk(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {vk_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

run_result link(const target_abi& abi, const std::vector<std::string>& args) {
  std::vector<std::string> argv = abi.vk_flags;
  argv.insert(argv.end(), args.begin(), args.end());
  return vk(argv);
}

run_result run_on(const target_abi& abi, const std::string& program,
                  const std::vector<std::string>& qemu_args) {
  // timeout stops a hung program after 20 seconds and then exits with status 124.
  std::vector<std::string> argv = {"timeout", "20", abi.qemu};
  argv.insert(argv.end(), qemu_args.begin(), qemu_args.end());
  argv.push_back(program);
  return run(argv);
}

bool absent(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as present.
  struct stat st;
  return lstat(path.c_str(), &st) != 0;
}

program_result build_and_run(const scratch_dir& dir, const target_abi& abi,
                             const std::vector<std::pair<std::string, std::string>>& sources,
                             const std::vector<std::string>& cflags,
                             const std::vector<std::string>& link_flags) {
  program_result r;
  r.program = dir.file("prog");
  const std::string start = start_object(dir, abi);
  if (start.empty()) {
    // start_object returns only a path, so the compile is repeated to capture its status and
    // messages.
    r.compiled = cc(abi, kRt + "/" + abi.start, dir.file("start.o"));
    return r;
  }
  std::vector<std::string> objects = {start};
  for (const auto& [name, text] : sources) {
    const std::string src = dir.file(name);
    write_file(src, text);
    // "a.c" becomes "a.o", so sources need distinct stems, and "start" is taken by the startup
    // object.
    const std::string obj = src.substr(0, src.rfind('.')) + ".o";
    r.compiled = cc(abi, src, obj, cflags);
    if (r.compiled.status != 0) return r;
    objects.push_back(obj);
  }
  std::vector<std::string> args = link_flags;
  args.insert(args.end(), objects.begin(), objects.end());
  args.insert(args.end(), {"-o", r.program});
  r.linked = link(abi, args);
  // Without the emulator, ran keeps its initial value; check can_run before relying on it.
  if (r.linked.status != 0 || !can_run(abi)) return r;
  r.ran = run_on(abi, r.program);
  return r;
}

}  // namespace vktest
