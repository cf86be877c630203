/*
 * Runs a chain of child processes in which each stage reads what the stage before it wrote,
 * through pipes or through intermediate files. The link between stages lives in the state:
 * next_input_fd or next_input_path names the input of the next stage, and pex_start_stage consumes
 * it and stores the new one. Input may be fed only before the first stage, and the last output is
 * read after the last stage has been started. Children are recorded in start order and reaped in
 * that order by collect_statuses. pex_release comes last and closes, reaps, deletes and frees what
 * the state still holds.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/argv.h"
#include "support/paths.h"

extern char** environ;

namespace {

// Every descriptor made here is close-on-exec: a child receives only what
// its file actions place on 0, 1 and 2, never another stage's pipe ends.
int pex_sys_open_input(pex_state*, const char* name, int, int private_name) {
  // With private_name set, a symbolic link at the end of the path makes the open fail instead of
  // being followed.
  return open(name, O_RDONLY | O_CLOEXEC | (private_name ? O_NOFOLLOW : 0));
}

int pex_sys_open_output(pex_state*, const char* name, int, int append, int private_name) {
  return open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC) | (private_name ? O_NOFOLLOW : 0),
              0666);
}

// Records the child's descriptor changes as a list of file actions, then starts the program. The
// posix_spawn family returns its error code instead of setting errno, so rc holds the first
// failure, skips the later steps and still reaches the common cleanup. A null env passes on the
// parent's environment.
pid_t pex_sys_spawn(pex_state*, int flags, const char* executable, char* const* argv, char* const* env, int in,
                    int out, int errdes, int toclose, const char** errmsg, int* err) {
  *err = 0;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    *err = rc;
    *errmsg = "posix_spawnattr_init";
    return -1;
  }
  rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    posix_spawnattr_destroy(&attr);
    *err = rc;
    *errmsg = "posix_spawn_file_actions_init";
    return -1;
  }
  pid_t pid = -1;
  // Moves fd to target inside the child and closes the old number. A descriptor already in place
  // needs neither step, and closing it would lose it.
  auto redirect = [&](int fd, int target) {
    if (fd == target || rc != 0) return;
    rc = posix_spawn_file_actions_adddup2(&actions, fd, target);
    if (rc != 0) {
      *errmsg = "posix_spawn_file_actions_adddup2";
      return;
    }
    rc = posix_spawn_file_actions_addclose(&actions, fd);
    if (rc != 0) *errmsg = "posix_spawn_file_actions_addclose";
  };
  redirect(in, 0);
  redirect(out, 1);
  redirect(errdes, 2);
  if (rc == 0 && toclose >= 0) {
    rc = posix_spawn_file_actions_addclose(&actions, toclose);
    if (rc != 0) *errmsg = "posix_spawn_file_actions_addclose";
  }
  // File actions run in order, so by now descriptor 1 is the stage's output and 2 becomes a
  // duplicate of it, replacing what errdes put there.
  if (rc == 0 && (flags & PEX_MERGE_STDERR)) {
    rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (rc != 0) *errmsg = "posix_spawn_file_actions_adddup2";
  }
  if (rc == 0) {
    char* const* envp = env != nullptr ? env : environ;
    if (flags & PEX_PATH_LOOKUP) {
      rc = posix_spawnp(&pid, executable, &actions, &attr, argv, envp);
      if (rc != 0) *errmsg = "posix_spawnp";
    } else {
      rc = posix_spawn(&pid, executable, &actions, &attr, argv, envp);
      if (rc != 0) *errmsg = "posix_spawn";
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *err = rc;
    return -1;
  }
  // Once the child runs, the parent drops its own copies. A write end kept open here would stop
  // the next stage from ever seeing end of file.
  if ((in != 0 && close(in) < 0) || (out != 1 && close(out) < 0) || (errdes != 2 && close(errdes) < 0)) {
    *err = errno;
    *errmsg = "close";
    return -1;
  }
  return pid;
}

int pex_sys_close_fd(pex_state*, int fd) { return close(fd); }

int pex_sys_reap(pex_state*, pid_t pid, int* status, pex_times* times, int done, const char** errmsg, int* err) {
  // With done set the child is asked to terminate first, so the wait below need not last until it
  // finishes by itself.
  if (done) kill(pid, SIGTERM);
  pid_t r;
  if (times != nullptr) {
    struct rusage ru;
    // A signal may interrupt the wait; the loop then waits again for the same child.
    do r = wait4(pid, status, 0, &ru);
    while (r < 0 && errno == EINTR);
    if (r >= 0) {
      times->user_seconds = ru.ru_utime.tv_sec;
      times->user_microseconds = ru.ru_utime.tv_usec;
      times->system_seconds = ru.ru_stime.tv_sec;
      times->system_microseconds = ru.ru_stime.tv_usec;
    }
  } else {
    do r = waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
  }
  if (r < 0) {
    *err = errno;
    *errmsg = "wait";
    return -1;
  }
  return 0;
}

int pex_sys_make_pipe(pex_state*, int* fds, int) { return pipe2(fds, O_CLOEXEC); }

FILE* pex_sys_stream_in(pex_state*, int fd, int binary) { return fdopen(fd, binary ? "rb" : "r"); }

FILE* pex_sys_stream_out(pex_state*, int fd, int binary) {
  // A child that inherited this write end would hold the pipe open and keep its reader from seeing
  // end of file.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return nullptr;
  return fdopen(fd, binary ? "wb" : "w");
}

void pex_sys_finish(pex_state*) {}

void add_temp(pex_state* st, const char* name) {
  // Stores a copy, because next_input_path may be freed long before pex_release removes the file.
  st->temp_paths = static_cast<char**>(must_realloc(st->temp_paths, (st->temp_count + 1) * sizeof(char*)));
  st->temp_paths[st->temp_count++] = must_strdup(name);
}

// A name for an intermediate file; *MADE tells whether it was allocated here.
char* temp_name(pex_state* st, const char* name, int flags, bool* made) {
  *made = true;
  // Without PEX_NAME_SUFFIX the caller's own string is used, so it must stay valid until the next
  // stage or the reader has opened it.
  if (name != nullptr && !(flags & PEX_NAME_SUFFIX)) {
    *made = false;
    return const_cast<char*>(name);
  }
  if (name != nullptr) {
    // A base of "job" and a name of ".s" give "job.s".
    if (st->temp_base != nullptr) return concat_new(st->temp_base, name, nullptr);
    return scratch_file_create_default(name);
  }
  if (st->temp_base == nullptr) return scratch_file_create_default(nullptr);
  size_t len = strlen(st->temp_base);
  // mkstemps needs six X characters at the end to replace: "job" becomes "jobXXXXXX", while a base
  // that already ends so is used as it is.
  char* pattern = len >= 6 && strcmp(st->temp_base + len - 6, "XXXXXX") == 0
                      ? must_strdup(st->temp_base)
                      : concat_new(st->temp_base, "XXXXXX", nullptr);
  int fd = mkstemps(pattern, 0);
  if (fd < 0) {
    free(pattern);
    return nullptr;
  }
  // Only the name is wanted. The file stays behind, empty, and is opened again by path later.
  close(fd);
  return pattern;
}

// Waits for every child not yet reaped; false when any wait failed.
bool collect_statuses(pex_state* st, int done, bool with_times, const char** errmsg, int* err) {
  // Starts where the last call stopped, so repeated calls are cheap and no child is waited for
  // twice. With 3 children started and 2 reaped, only index 2 is waited for, and the earlier
  // results survive the realloc.
  if (st->reaped_count >= st->child_count) return true;
  st->statuses = static_cast<int*>(must_realloc(st->statuses, st->child_count * sizeof(int)));
  if (st->flags & PEX_KEEP_TIMES)
    st->times = static_cast<pex_times*>(must_realloc(st->times, st->child_count * sizeof(pex_times)));
  bool ok = true;
  for (int i = st->reaped_count; i < st->child_count; ++i) {
    pex_times* t = with_times && (st->flags & PEX_KEEP_TIMES) ? &st->times[i] : nullptr;
    // realloc leaves new entries unset, so times that are not measured are cleared.
    if (t == nullptr && (st->flags & PEX_KEEP_TIMES)) memset(&st->times[i], 0, sizeof(pex_times));
    st->statuses[i] = 0;
    if (st->ops->reap(st, st->child_ids[i], &st->statuses[i], t, done, errmsg, err) < 0) ok = false;
  }
  st->reaped_count = st->child_count;
  return ok;
}

}  // namespace

const pex_sys_ops pex_posix_ops = {
    .open_input = pex_sys_open_input,
    .open_output = pex_sys_open_output,
    .spawn = pex_sys_spawn,
    .close_fd = pex_sys_close_fd,
    .reap = pex_sys_reap,
    .make_pipe = pex_sys_make_pipe,
    .stream_in = pex_sys_stream_in,
    .stream_out = pex_sys_stream_out,
    .finish = pex_sys_finish,
};

// The zeroed block gives null pointers and zero counts. The strings and the ops table are kept by
// pointer and must outlive the state.
pex_state* pex_create(int flags, const char* program_name, const char* temp_base, const pex_sys_ops* ops) {
  pex_state* st = static_cast<pex_state*>(must_calloc(1, sizeof(pex_state)));
  st->flags = flags;
  st->program_name = program_name;
  st->temp_base = temp_base;
  // 0 means the first stage reads the parent's standard input; it also tells the feed functions
  // that no input has been chosen yet. A later -1 means no descriptor is waiting.
  st->next_input_fd = 0;
  st->stderr_pipe_fd = -1;
  st->ops = ops;
  return st;
}

pex_state* pex_create_posix(int flags, const char* program_name, const char* temp_base) {
  return pex_create(flags, program_name, temp_base, &pex_posix_ops);
}

// Works in four steps: find the input, choose the output, choose the error output, spawn. Returns
// NULL on success or a message, with the error number in err where there is one. The made_
// variables hold what this call created, so the fail label can undo a partial start.
const char* pex_start_stage(pex_state* st, int flags, const char* executable, char* const* argv,
                            char* const* env, const char* outname, const char* errname, int* err) {
  const pex_sys_ops* ops = st->ops;
  *err = 0;
  // Misuse is refused before anything is opened or created.
  if (errname != nullptr && (flags & PEX_STDERR_TO_PIPE)) return "both ERRNAME and PEX_STDERR_TO_PIPE specified.";
  if (st->stderr_pipe_fd >= 0) return "PEX_STDERR_TO_PIPE used in the middle of pipeline";

  if (st->input_stream != nullptr) {
    FILE* f = st->input_stream;
    st->input_stream = nullptr;
    // Closing flushes the text fed by pex_feed_file, which must be in the file before the child
    // reads it.
    if (fclose(f) == EOF) {
      *err = errno;
      return "closing pipeline input file";
    }
  }

  const char* errmsg = nullptr;
  int in, out = -1, errdes = -1, toclose = -1;
  bool in_from_state = false;
  int made_pipe_read = -1, made_stderr_read = -1;
  char* made_name = nullptr;
  bool out_private = false;

  if (st->next_input_path != nullptr) {
    // An intermediate file is complete only when its writer has exited, so in file mode the stages
    // run one after another.
    if (!collect_statuses(st, 0, true, &errmsg, err)) return errmsg;
    in = ops->open_input(st, st->next_input_path, flags & PEX_RAW_INPUT, 1);
    if (in < 0) {
      *err = errno;
      return "open temporary file";
    }
    if (st->next_input_path_owned) free(st->next_input_path);
    st->next_input_path = nullptr;
    st->next_input_path_owned = 0;
  } else {
    in = st->next_input_fd;
    // The chain has ended: a final stage was started or its output was already handed to a reader.
    if (in < 0) return "pipeline already complete";
    in_from_state = true;
  }

  if (flags & PEX_FINAL_STAGE) {
    if (outname == nullptr) {
      // Without a name the last stage writes to the parent's standard output.
      out = 1;
    } else if (flags & PEX_NAME_SUFFIX) {
      made_name = st->temp_base != nullptr ? concat_new(st->temp_base, outname, nullptr) : must_strdup(outname);
      outname = made_name;
    }
  } else if (!(st->flags & PEX_PIPE_STAGES)) {
    bool made;
    char* name = temp_name(st, outname, flags, &made);
    if (name == nullptr) {
      errmsg = "could not create temporary file";
      goto fail;
    }
    // Names given by the caller are recorded as well, so pex_release deletes those intermediate
    // files too unless PEX_KEEP_TEMPS is set.
    if (!(st->flags & PEX_KEEP_TEMPS)) add_temp(st, name);
    st->next_input_path = name;
    st->next_input_path_owned = made;
    outname = name;
    out_private = true;
  } else {
    int fds[2];
    if (ops->make_pipe(st, fds, flags & PEX_RAW_OUTPUT) < 0) {
      *err = errno;
      errmsg = "pipe";
      goto fail;
    }
    out = fds[1];
    made_pipe_read = fds[0];
  }
  // Still -1 only when the output is a named file; a pipe or the standard output is set by now.
  if (out < 0) {
    out = ops->open_output(st, outname, flags & PEX_RAW_OUTPUT, flags & PEX_APPEND_STDOUT, out_private);
    if (out < 0) {
      *err = errno;
      errmsg = "open temporary output file";
      goto fail;
    }
  }

  if (errname == nullptr) {
    if (flags & PEX_STDERR_TO_PIPE) {
      int fds[2];
      if (ops->make_pipe(st, fds, flags & PEX_RAW_ERROR) < 0) {
        *err = errno;
        errmsg = "pipe";
        goto fail;
      }
      // The child gets the write end; the read end is kept for pex_child_stderr. While the state
      // holds it, another stage is refused.
      errdes = fds[1];
      made_stderr_read = fds[0];
    } else {
      errdes = 2;
    }
  } else {
    errdes = ops->open_output(st, errname, flags & PEX_RAW_ERROR, flags & PEX_APPEND_STDERR, 0);
    if (errdes < 0) {
      *err = errno;
      errmsg = "open error file";
      goto fail;
    }
  }

  // The read end meant for the next stage stays with the parent.
  if (made_pipe_read >= 0) toclose = made_pipe_read;

  {
    // A successful spawn has closed in, out and errdes in the parent, so from here on only the
    // read ends are left to keep.
    pid_t pid = ops->spawn(st, flags, executable, argv, env, in, out, errdes, toclose, &errmsg, err);
    if (pid < 0) goto fail;
    st->child_ids = static_cast<pid_t*>(must_realloc(st->child_ids, (st->child_count + 1) * sizeof(pid_t)));
    st->child_ids[st->child_count++] = pid;
  }
  if (flags & PEX_FINAL_STAGE)
    st->next_input_fd = -1;
  else if (made_pipe_read >= 0)
    st->next_input_fd = made_pipe_read;
  else
    st->next_input_fd = -1;  // the next stage reads next_input_path
  if (made_stderr_read >= 0) st->stderr_pipe_fd = made_stderr_read;
  free(made_name);
  return nullptr;

fail:
  // Descriptors 0, 1 and 2 belong to the parent and are left open; the limits differ because each
  // stream has its own standard number.
  if (in > 0) {
    ops->close_fd(st, in);
    // A descriptor taken from the state is gone: never close it twice.
    if (in_from_state) st->next_input_fd = -1;
  }
  if (out > 1) ops->close_fd(st, out);
  if (errdes > 2) ops->close_fd(st, errdes);
  if (made_pipe_read >= 0) ops->close_fd(st, made_pipe_read);
  if (made_stderr_read >= 0) ops->close_fd(st, made_stderr_read);
  free(made_name);
  return errmsg;
}

const char* pex_start_stage_plain(pex_state* st, int flags, const char* executable, char* const* argv,
                                  const char* outname, const char* errname, int* err) {
  return pex_start_stage(st, flags, executable, argv, nullptr, outname, errname, err);
}

FILE* pex_feed_file(pex_state* st, int flags, const char* name) {
  // Feeding makes sense only before the first stage and only once, so any input already chosen
  // gives EINVAL.
  if (st->child_count != 0 || st->next_input_fd != 0 || st->next_input_path != nullptr ||
      st->input_stream != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  bool made;
  char* path = temp_name(st, name, flags, &made);
  if (path == nullptr) return nullptr;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE* f = fd >= 0 ? fdopen(fd, (flags & PEX_RAW_OUTPUT) ? "wb" : "w") : nullptr;
  if (f == nullptr) {
    // close and free may change errno, so the cause of the failure is put back for the caller.
    int e = errno;
    if (fd >= 0) close(fd);
    if (made) free(path);
    errno = e;
    return nullptr;
  }
  if (!(st->flags & PEX_KEEP_TEMPS)) add_temp(st, path);
  st->next_input_path = path;
  st->next_input_path_owned = made;
  // The state owns the stream: the next pex_start_stage or pex_release closes it, and the caller
  // must not.
  st->input_stream = f;
  return f;
}

// Unlike pex_feed_file, this does not record the stream in the state, so the caller has to close
// it; until then the first stage sees no end of input. A pipe holds a limited amount, so a large
// write before that stage starts would block.
FILE* pex_feed_pipe(pex_state* st, int binary) {
  if (!(st->flags & PEX_PIPE_STAGES) || st->child_count != 0 || st->next_input_fd != 0 ||
      st->next_input_path != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  if (st->ops->make_pipe(st, fds, binary) < 0) return nullptr;
  FILE* f = st->ops->stream_out(st, fds[1], binary);
  if (f == nullptr) {
    int e = errno;
    st->ops->close_fd(st, fds[0]);
    st->ops->close_fd(st, fds[1]);
    errno = e;
    return nullptr;
  }
  st->next_input_fd = fds[0];
  return f;
}

FILE* pex_child_stdout(pex_state* st, int binary) {
  // In file mode the children are waited for first, so the stream covers the complete output.
  if (st->next_input_path != nullptr) {
    const char* errmsg;
    int err;
    if (!collect_statuses(st, 0, true, &errmsg, &err)) {
      errno = err;
      return nullptr;
    }
    int fd = open(st->next_input_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, binary ? "rb" : "r") : nullptr;
    if (f == nullptr && fd >= 0) close(fd);
    if (st->next_input_path_owned) free(st->next_input_path);
    st->next_input_path = nullptr;
    st->next_input_path_owned = 0;
    // pex_release closes this stream, so the caller only reads from it.
    st->output_stream = f;
    return f;
  }
  int fd = st->next_input_fd;
  // 0 means nothing has been started or fed, and -1 that no output is left to read.
  if (fd <= 0) return nullptr;
  FILE* f = st->ops->stream_in(st, fd, binary);
  if (f == nullptr) return nullptr;
  st->next_input_fd = -1;
  st->output_stream = f;
  return f;
}

FILE* pex_child_stderr(pex_state* st, int binary) {
  int fd = st->stderr_pipe_fd;
  if (fd < 0) return nullptr;
  FILE* f = st->ops->stream_in(st, fd, binary);
  if (f == nullptr) return nullptr;
  // Ownership passes from the bare descriptor to the stream, so that pex_release does not close
  // the same descriptor twice.
  st->stderr_pipe_fd = -1;
  st->error_stream = f;
  return f;
}

// Blocks until all children have ended. Read piped output first: a child stuck on a full pipe
// never exits. The values are raw wait statuses, to be taken apart with WIFEXITED and its
// relatives, and slots beyond the number of children get 0.
int pex_get_status(pex_state* st, int count, int* statuses) {
  const char* errmsg;
  int err;
  if (!collect_statuses(st, 0, true, &errmsg, &err)) return 0;
  for (int i = 0; i < count; ++i) statuses[i] = i < st->child_count ? st->statuses[i] : 0;
  return 1;
}

int pex_usage_times(pex_state* st, int count, pex_times* times) {
  // The times are gathered while reaping, so the flag must have been given to pex_create.
  if (!(st->flags & PEX_KEEP_TIMES)) return 0;
  const char* errmsg;
  int err;
  if (!collect_statuses(st, 0, true, &errmsg, &err)) return 0;
  for (int i = 0; i < count; ++i) times[i] = i < st->child_count ? st->times[i] : pex_times{};
  return 1;
}

// The order matters. Pipe ends and streams close first, so that children blocked on them can move
// on; the remaining ones are then terminated and reaped, and the temporary files go last, when no
// child of this state uses them any more. Streams handed out by the pex_child functions are
// invalid afterwards.
void pex_release(pex_state* st) {
  if (st->next_input_fd > 0) st->ops->close_fd(st, st->next_input_fd);
  if (st->stderr_pipe_fd > 0) st->ops->close_fd(st, st->stderr_pipe_fd);
  if (st->input_stream != nullptr) fclose(st->input_stream);
  if (st->output_stream != nullptr) fclose(st->output_stream);
  if (st->error_stream != nullptr) fclose(st->error_stream);
  if (st->reaped_count < st->child_count) {
    const char* errmsg;
    int err;
    collect_statuses(st, 1, false, &errmsg, &err);
  }
  if (st->next_input_path_owned) free(st->next_input_path);
  free(st->child_ids);
  free(st->statuses);
  free(st->times);
  for (int i = 0; i < st->temp_count; ++i) {
    remove(st->temp_paths[i]);
    free(st->temp_paths[i]);
  }
  free(st->temp_paths);
  st->ops->finish(st);
  free(st);
}

// Starts the program, waits for it and releases the state in one call. The returned message is a
// string constant and so outlives the state. When the start fails, status is left unwritten.
const char* pex_run_one_program(int flags, const char* executable, char* const* argv, const char* program_name,
                                const char* outname, const char* errname, int* status, int* err) {
  pex_state* st = pex_create_posix(0, program_name, nullptr);
  // One program is always the last stage: its output name is the caller's
  // file, never an intermediate file that the release would remove.
  const char* msg = pex_start_stage_plain(st, flags | PEX_FINAL_STAGE, executable, argv, outname, errname, err);
  if (msg == nullptr && !pex_get_status(st, 1, status)) {
    *err = 0;
    msg = "pex_get_status failed";
  }
  pex_release(st);
  return msg;
}
