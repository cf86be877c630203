// Running child programs: exit statuses and signals, redirections, pipelines
// through temporary files and pipes, failures, and the one-call form.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/child.h"

namespace {

// Starts small standard programs through the pex functions and checks their wait status, output
// and leftover files. The args type owns the argument strings and offers them as the
// null-terminated array those functions take. A pipeline test creates a state, starts its stages
// in order, reads output or collects statuses, and then releases the state. A null message means
// success; otherwise the message says what failed, and the error number comes back separately,
// being 0 when the call was refused for misuse.
struct args {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  args(std::initializer_list<std::string> s) : storage(s) {
    // The pointers lead into the strings in storage, which therefore must not change afterwards.
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  char* const* get() { return argv.data(); }
};

// Reads up to end of file, so it returns only once the writing ends are closed. The stream is left
// open.
std::string read_stream(FILE* f) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

TEST(Child, ExitStatusesAndSignals) {
  struct row {
    args a;
    bool exited;
    int code;  // exit code or signal
  } rows[] = {
      {{"true"}, true, 0},
      {{"false"}, true, 1},
      {{"sh", "-c", "exit 3"}, true, 3},
      {{"sh", "-c", "kill -TERM $$"}, false, SIGTERM},
      {{"sh", "-c", "kill -KILL $$"}, false, SIGKILL},
  };
  for (auto& r : rows) {
    int status = -1, err = -1;
    const char* msg = pex_run_one_program(PEX_PATH_LOOKUP, r.a.argv[0], r.a.get(), "test", nullptr, nullptr,
                                          &status, &err);
    ASSERT_EQ(msg, nullptr) << r.a.storage.back();
    if (r.exited) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), r.code);
      // An exit code sits in the second byte: 3 gives 768.
      EXPECT_EQ(status, r.code << 8);  // the wait status, not the bare code
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), r.code);
    }
  }
}

TEST(Child, SpawnFailuresNameTheCall) {
  args a{"vk-no-such-program-on-path"};
  int status = 0, err = 0;
  const char* msg = pex_run_one_program(PEX_PATH_LOOKUP, a.argv[0], a.get(), "test", nullptr, nullptr, &status, &err);
  EXPECT_STREQ(msg, "posix_spawnp");
  EXPECT_EQ(err, ENOENT);
  // Without PATH lookup a bare name is not searched.
  args t{"true"};
  vktest::scratch_dir dir;
  char* cwd = getcwd(nullptr, 0);
  // The scratch directory is empty, so no file called "true" can be found in the current directory
  // either.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  msg = pex_run_one_program(0, "true", t.get(), "test", nullptr, nullptr, &status, &err);
  // Changed back before the checks, since the working directory is shared by the whole process.
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_STREQ(msg, "posix_spawn");
  EXPECT_EQ(err, ENOENT);
}

TEST(Child, ArgumentsReachTheProgramVerbatim) {
  // No shell sits between us and the program: quotes, dollars and
  // semicolons arrive as they are and start nothing.
  vktest::scratch_dir dir;
  std::string out = dir.file("out"), marker = dir.file("marker");
  // printf repeats its format for every argument left, so each of the six is printed followed by a
  // bar. The empty one shows as the second bar at the end.
  args a{"printf", "%s|", "a b", "$(touch " + marker + ")", "; touch " + marker, "`x`", "'q'\"", ""};
  int status = -1, err = 0;
  ASSERT_EQ(pex_run_one_program(PEX_PATH_LOOKUP, "printf", a.get(), "t", out.c_str(), nullptr, &status, &err),
            nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(vktest::read_file(out), "a b|$(touch " + marker + ")|; touch " + marker + "|`x`|'q'\"||");
  // Had a shell read the arguments, one of the touch commands would have created this file.
  EXPECT_FALSE(exists(marker));
}

TEST(Child, OneProgramKeepsItsOutputFile) {
  vktest::scratch_dir dir;
  std::string out = dir.file("kept");
  args a{"printf", "hello"};
  int status = -1, err = 0;
  ASSERT_EQ(pex_run_one_program(PEX_PATH_LOOKUP, "printf", a.get(), "t", out.c_str(), nullptr, &status, &err),
            nullptr);
  EXPECT_EQ(vktest::read_file(out), "hello");
}

TEST(Child, Redirections) {
  vktest::scratch_dir dir;
  std::string out = dir.file("out"), errf = dir.file("err");
  args a{"sh", "-c", "echo out; echo err >&2"};
  int status, err;
  // Separate files, then appended.
  for (int round = 0; round < 2; ++round) {
    pex_state* st = pex_create_posix(0, "t", nullptr);
    // The first round creates the files and the second appends, which is why each line is expected
    // twice.
    int flags = PEX_FINAL_STAGE | PEX_PATH_LOOKUP | (round ? PEX_APPEND_STDOUT | PEX_APPEND_STDERR : 0);
    ASSERT_EQ(pex_start_stage_plain(st, flags, "sh", a.get(), out.c_str(), errf.c_str(), &err), nullptr);
    // Waits for the child, so the files are complete when they are read.
    ASSERT_EQ(pex_get_status(st, 1, &status), 1);
    pex_release(st);
  }
  EXPECT_EQ(vktest::read_file(out), "out\nout\n");
  EXPECT_EQ(vktest::read_file(errf), "err\nerr\n");
  // Truncated again, with standard error merged into the output.
  pex_state* st = pex_create_posix(0, "t", nullptr);
  // Without the append flag the four old lines must go. The shell writes both of its lines to one
  // file in turn, so their order is fixed.
  ASSERT_EQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP | PEX_MERGE_STDERR, "sh", a.get(),
                                  out.c_str(), nullptr, &err),
            nullptr);
  pex_get_status(st, 1, &status);
  pex_release(st);
  EXPECT_EQ(vktest::read_file(out), "out\nerr\n");
  // Standard error through a pipe.
  st = pex_create_posix(0, "t", nullptr);
  ASSERT_EQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP | PEX_STDERR_TO_PIPE, "sh", a.get(),
                                  out.c_str(), nullptr, &err),
            nullptr);
  FILE* e = pex_child_stderr(st, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(read_stream(e), "err\n");
  // The stream is handed out once; a second request gets null.
  EXPECT_EQ(pex_child_stderr(st, 0), nullptr);
  pex_release(st);
  EXPECT_EQ(vktest::read_file(out), "out\n");
}

TEST(Child, PipelineThroughTemporaryFiles) {
  vktest::scratch_dir dir;
  // The first round expects the temporary files to go with the state, the second to find them
  // kept.
  for (int keep = 0; keep < 2; ++keep) {
    const std::string base = dir.path() + "/stage";  // the state keeps the pointer
    pex_state* st = pex_create_posix(keep ? PEX_KEEP_TEMPS : 0, "t", base.c_str());
    args one{"printf", "hello\\nworld\\n"}, two{"tr", "a-z", "A-Z"};
    int err;
    ASSERT_EQ(pex_start_stage_plain(st, PEX_PATH_LOOKUP, "printf", one.get(), nullptr, nullptr, &err), nullptr);
    ASSERT_NE(st->next_input_path, nullptr);
    // Copied now, because starting the next stage changes next_input_path.
    std::string first_temp = st->next_input_path;
    EXPECT_EQ(first_temp.rfind(dir.path() + "/stage", 0), 0u);
    // This stage is not marked final and names no output, so its result goes to a second temporary
    // file, which pex_child_stdout then opens for reading.
    ASSERT_EQ(pex_start_stage_plain(st, PEX_PATH_LOOKUP, "tr", two.get(), nullptr, nullptr, &err), nullptr);
    std::string second_temp = st->next_input_path;
    FILE* f = pex_child_stdout(st, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "HELLO\nWORLD\n");
    int statuses[4] = {-1, -1, -1, -1};
    ASSERT_EQ(pex_get_status(st, 4, statuses), 1);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    EXPECT_EQ(statuses[2], 0);  // beyond the children: zero
    EXPECT_EQ(statuses[3], 0);
    // The files last until the state is released, even though both children have ended.
    EXPECT_TRUE(exists(first_temp));
    pex_release(st);
    EXPECT_EQ(exists(first_temp), keep == 1);
    EXPECT_EQ(exists(second_temp), keep == 1);
    // Clears up after the round that kept the files; in the other one they are gone and unlink
    // merely fails.
    unlink(first_temp.c_str());
    unlink(second_temp.c_str());
  }
}

TEST(Child, PipelineThroughPipes) {
  pex_state* st = pex_create_posix(PEX_PIPE_STAGES | PEX_KEEP_TIMES, "t", nullptr);
  // The input pipe has to be requested before the first stage, which reads from it.
  FILE* in = pex_feed_pipe(st, 0);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(pex_feed_pipe(st, 0), nullptr);  // only once
  EXPECT_EQ(errno, EINVAL);
  args one{"tr", "a-z", "A-Z"}, two{"rev"};
  int err;
  ASSERT_EQ(pex_start_stage_plain(st, PEX_PATH_LOOKUP, "tr", one.get(), nullptr, nullptr, &err), nullptr);
  ASSERT_EQ(pex_start_stage_plain(st, PEX_PATH_LOOKUP, "rev", two.get(), nullptr, nullptr, &err), nullptr);
  fputs("abc\nxyz\n", in);
  // Closing gives tr its end of file. Without it tr and rev would keep waiting, and read_stream
  // below would never return.
  fclose(in);
  FILE* out = pex_child_stdout(st, 0);
  ASSERT_NE(out, nullptr);
  // "abc" becomes "ABC" in the first stage and "CBA" in the second.
  EXPECT_EQ(read_stream(out), "CBA\nZYX\n");
  pex_times times[3];
  ASSERT_EQ(pex_usage_times(st, 3, times), 1);
  // There are only two children, so the third entry is filled with zeros.
  EXPECT_EQ(times[2].user_seconds + times[2].user_microseconds, 0u);
  pex_release(st);
  pex_state* plain = pex_create_posix(0, "t", nullptr);
  EXPECT_EQ(pex_usage_times(plain, 1, times), 0);  // times not kept
  EXPECT_EQ(pex_feed_pipe(plain, 0), nullptr);     // pipes not chosen
  pex_release(plain);
}

TEST(Child, FeedFileAndNoFollow) {
  vktest::scratch_dir dir;
  pex_state* st = pex_create_posix(0, "t", nullptr);
  std::string feed = dir.file("feed");
  FILE* f = pex_feed_file(st, 0, feed.c_str());
  ASSERT_NE(f, nullptr);
  // The test never closes f. The text is still in the stream's buffer and must have reached the
  // file by the time cat reads it.
  fputs("fed text", f);
  std::string out = dir.file("out");
  args cat{"cat"};
  int err, status;
  ASSERT_EQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP, "cat", cat.get(), out.c_str(), nullptr,
                                  &err),
            nullptr);
  ASSERT_EQ(pex_get_status(st, 1, &status), 1);
  pex_release(st);
  EXPECT_EQ(vktest::read_file(out), "fed text");
  EXPECT_FALSE(exists(feed));  // the input file was a temporary

  // A pipeline's own file name that turns out to be a symbolic link is not
  // followed: the file behind it stays as it was.
  std::string victim = dir.file("victim");
  vktest::write_file(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), dir.file("trap").c_str()), 0);
  st = pex_create_posix(PEX_KEEP_TEMPS, "t", nullptr);
  // Cleared so that ELOOP below can only come from this call.
  errno = 0;
  EXPECT_EQ(pex_feed_file(st, 0, dir.file("trap").c_str()), nullptr);
  EXPECT_EQ(errno, ELOOP);
  args p{"printf", "overwritten"};
  // The same holds for a stage's output: the open fails before printf could overwrite the file
  // behind the link.
  EXPECT_STREQ(pex_start_stage_plain(st, PEX_PATH_LOOKUP, "printf", p.get(), dir.file("trap").c_str(), nullptr, &err),
               "open temporary output file");
  EXPECT_EQ(err, ELOOP);
  pex_release(st);
  EXPECT_EQ(vktest::read_file(victim), "precious");
}

TEST(Child, MisuseIsRefused) {
  args t{"true"};
  int err = -1;
  pex_state* st = pex_create_posix(0, "t", nullptr);
  EXPECT_STREQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP | PEX_STDERR_TO_PIPE, "true", t.get(),
                                     nullptr, "/dev/null", &err),
               "both ERRNAME and PEX_STDERR_TO_PIPE specified.");
  EXPECT_EQ(err, 0);
  // The conflicting flags are noticed before any child is started.
  EXPECT_EQ(st->child_count, 0);
  ASSERT_EQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP, "true", t.get(), nullptr, nullptr, &err),
            nullptr);
  EXPECT_STREQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP, "true", t.get(), nullptr, nullptr, &err),
               "pipeline already complete");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(pex_child_stdout(st, 0), nullptr);  // nothing to read
  // Input can no longer be supplied once a stage has been started.
  EXPECT_EQ(pex_feed_file(st, 0, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  pex_release(st);

  st = pex_create_posix(0, "t", nullptr);
  // Accepted, as this could still be the last stage; the conflict only shows when another one is
  // added.
  ASSERT_EQ(pex_start_stage_plain(st, PEX_PATH_LOOKUP | PEX_STDERR_TO_PIPE, "true", t.get(), nullptr, nullptr, &err),
            nullptr);
  EXPECT_STREQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP, "true", t.get(), nullptr, nullptr, &err),
               "PEX_STDERR_TO_PIPE used in the middle of pipeline");
  pex_release(st);

  st = pex_create_posix(0, "t", nullptr);
  EXPECT_STREQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP, "true", t.get(), "/nonexistent/dir/out",
                                     nullptr, &err),
               "open temporary output file");
  EXPECT_EQ(err, ENOENT);
  // The same state is used again: the failed start did not count as the final stage, so this call
  // reports its own error and not a completed pipeline.
  EXPECT_STREQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP, "true", t.get(), nullptr,
                                     "/nonexistent/dir/err", &err),
               "open error file");
  pex_release(st);
}

TEST(Child, ReleaseEndsChildrenNotWaitedFor) {
  args s{"sleep", "30"};
  int err;
  pex_state* st = pex_create_posix(0, "t", nullptr);
  ASSERT_EQ(pex_start_stage_plain(st, PEX_FINAL_STAGE | PEX_PATH_LOOKUP, "sleep", s.get(), nullptr, nullptr, &err),
            nullptr);
  // Saved first, as the state is gone after the release.
  pid_t pid = st->child_ids[0];
  pex_release(st);  // SIGTERM, then reaped: no zombie is left
  // Signal 0 only asks whether the process exists. A zombie would still be found, so ESRCH shows
  // that the child was reaped as well as ended.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
