/*
 * Runs outside programs and handles the files they read and write on behalf of tests. The base is
 * run: it spawns a program without a shell, feeds and drains its pipes in one poll loop, and
 * returns status, output and peak memory together. The compile and assemble helpers write their
 * source next to the requested object and pass the tool's result back unjudged, so the caller must
 * look at the status. A scratch_dir gives such files a place and deletes its whole tree when it is
 * destroyed.
 */
#include "common/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vktest {

run_result run(const std::vector<std::string>& argv, const std::string& input) {
  run_result r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the other pipe ends; if it held the write end of
  // its own input, it would never see end of file there. The copies made by dup2 onto 0, 1 and 2
  // stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here so that reading reaches end of file once the child lets go of
  // its own.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    // Nothing was spawned, so there is no child to wait for; 127 is the status a shell gives for a
    // command it cannot find.
    r.status = 127;
    r.err = std::string("cannot run ") + argv[0] + ": " + strerror(rc);
    return r;
  }
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // A blocking write of a large input could stall while the child waits for its own output to be
    // drained, leaving both stuck.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    // Closed streams are left out, so positions shift from round to round: with output finished,
    // errors sit at 0 and input at 1. A value of -1 means not polled.
    int io = -1, ie = -1, ii = -1;
    if (out_open) { io = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { ie = n; fds[n++] = {err[0], POLLIN, 0}; }
    if (in[1] >= 0) { ii = n; fds[n++] = {in[1], POLLOUT, 0}; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, since a hang-up may arrive without POLLIN; the read then returns 0 and
    // ends the stream.
    if (io >= 0 && fds[io].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k > 0) r.out.append(buf, k); else out_open = false;
    }
    if (ie >= 0 && fds[ie].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, k); else err_open = false;
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = write(in[1], input.data() + written, input.size() - written);
      if (k > 0) written += k;
      if (k < 0 || written == input.size()) { close(in[1]); in[1] = -1; }
    }
  }
  close(out[0]);
  close(err[0]);
  int st = 0;
  struct rusage usage {};
  while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {}
  // Death by signal 9, for instance, becomes 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.peak_kib = usage.ru_maxrss > 0 ? static_cast<uint64_t>(usage.ru_maxrss) : 0;
  return r;
}

uint64_t self_peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

bool have_program(const std::string& program) {
  const char* path = getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry stands for the current directory.
    std::string p = (dir.empty() ? "." : dir) + "/" + program;
    if (access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Each directory is named after the process and a count, or, with
// VK_TEST_STABLE_SCRATCH set, after the running test and a count, so that
// two runs of a test give their files the same paths (and outputs that
// name them, such as debugging information, stay comparable).
scratch_dir::scratch_dir() {
  static std::atomic<int> counter{0};
  std::string base = std::string(VK_BINARY_DIR) + "/scratch";
  std::filesystem::create_directories(base);
  std::string stem = "t" + std::to_string(getpid());
  const char* stable = getenv("VK_TEST_STABLE_SCRATCH");
  const ::testing::TestInfo* test =
      ::testing::UnitTest::GetInstance() != nullptr
          ? ::testing::UnitTest::GetInstance()->current_test_info()
          : nullptr;
  if (stable != nullptr && *stable != '\0' && test != nullptr) {
    stem = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterized tests have slashes in their names, which would otherwise be taken for
    // directory levels.
    for (char& c : stem)
      if (c == '/') c = '_';
  }
  // The mkdir call itself tests for a free name: an existing directory just moves on to the next
  // count, so leftovers of earlier runs are not reused.
  for (;;) {
    std::string p = base + "/" + stem + "_" + std::to_string(counter++);
    if (mkdir(p.c_str(), 0700) == 0) { path_ = p; return; }
    if (errno != EEXIST) throw std::runtime_error("cannot make scratch directory " + p);
  }
}

scratch_dir::~scratch_dir() {
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << contents;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::string s = read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::string fixture(const std::string& name) { return std::string(VK_FIXTURES_DIR) + "/" + name; }

run_result compile_c(const std::string& triple, const std::string& text, const std::string& out,
                     const std::vector<std::string>& extra) {
  std::string src = out + ".c";
  write_file(src, text);
  std::vector<std::string> argv = {"clang", "--target=" + triple, "-c", "-fintegrated-as", "-O1"};
  // EXTRA follows the defaults so that a later option such as -O0 overrides -O1.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {src, "-o", out});
  return run(argv);
}

run_result assemble(const std::string& triple, const std::string& text, const std::string& out,
                    const std::vector<std::string>& extra) {
  std::string src = out + ".s";
  write_file(src, text);
  std::vector<std::string> argv = {"llvm-mc", "-triple=" + triple, "-filetype=obj"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {src, "-o", out});
  return run(argv);
}

run_result gcc_ctf_object(const std::string& src, const std::string& out) {
  const std::string as_file = out + ".s";
  run_result r = run({"gcc", "-gctf", "-S", src, "-o", as_file});
  if (r.status == 0) r = run({"clang", "-c", "-fintegrated-as", as_file, "-o", out});
  std::remove(as_file.c_str());
  return r;
}

}  // namespace vktest
