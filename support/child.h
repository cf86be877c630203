// Running child programs, alone or as a pipeline whose stages are joined by
// pipes or temporary files, with redirected standard streams.  Children are
// started with an argument vector through posix_spawn or posix_spawnp, never
// through a shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Object flags.
enum : int {
  PEX_KEEP_TIMES = 1,   // record each child's CPU times
  PEX_PIPE_STAGES = 2,  // join stages with pipes rather than temporary files
  PEX_KEEP_TEMPS = 4,   // do not remove temporary files at the end
};

// Stage flags.
enum : int {
  PEX_FINAL_STAGE = 0x1,
  PEX_PATH_LOOKUP = 0x2,
  PEX_NAME_SUFFIX = 0x4,
  PEX_MERGE_STDERR = 0x8,
  PEX_RAW_INPUT = 0x10,
  PEX_RAW_OUTPUT = 0x20,
  PEX_STDERR_TO_PIPE = 0x40,
  PEX_RAW_ERROR = 0x80,
  PEX_APPEND_STDOUT = 0x100,
  PEX_APPEND_STDERR = 0x200,
};

struct pex_times {
  uint64_t user_seconds;
  uint64_t user_microseconds;
  uint64_t system_seconds;
  uint64_t system_microseconds;
};

struct pex_state;

// The operating-system operations of a pipeline.  PRIVATE_NAME is set when
// the name is one of the pipeline's own temporary files: it is then opened
// without following a symbolic link.
struct pex_sys_ops {
  int (*open_input)(pex_state*, const char* name, int binary, int private_name);
  int (*open_output)(pex_state*, const char* name, int binary, int append, int private_name);
  pid_t (*spawn)(pex_state*, int flags, const char* executable, char* const* argv, char* const* env, int in,
                 int out, int errdes, int toclose, const char** errmsg, int* err);
  int (*close_fd)(pex_state*, int fd);
  int (*reap)(pex_state*, pid_t pid, int* status, pex_times* times, int done, const char** errmsg, int* err);
  int (*make_pipe)(pex_state*, int* fds, int binary);
  FILE* (*stream_in)(pex_state*, int fd, int binary);
  FILE* (*stream_out)(pex_state*, int fd, int binary);
  void (*finish)(pex_state*);
};

extern const pex_sys_ops pex_posix_ops;

struct pex_state {
  int flags;
  const char* program_name;
  const char* temp_base;
  int next_input_fd;
  char* next_input_path;
  int next_input_path_owned;
  int stderr_pipe_fd;
  int child_count;
  pid_t* child_ids;
  int* statuses;
  pex_times* times;
  int reaped_count;
  FILE* input_stream;
  FILE* output_stream;
  FILE* error_stream;
  int temp_count;
  char** temp_paths;
  const pex_sys_ops* ops;
  void* sys_data;
};

pex_state* pex_create(int flags, const char* program_name, const char* temp_base, const pex_sys_ops* ops);
pex_state* pex_create_posix(int flags, const char* program_name, const char* temp_base);

// Starts one stage; NULL on success, else the name of the failed step with
// the system error number in *ERR (0 when no system call failed).
const char* pex_start_stage(pex_state* state, int flags, const char* executable, char* const* argv,
                            char* const* env, const char* outname, const char* errname, int* err);
const char* pex_start_stage_plain(pex_state* state, int flags, const char* executable, char* const* argv,
                                  const char* outname, const char* errname, int* err);

FILE* pex_feed_file(pex_state* state, int flags, const char* name);
FILE* pex_feed_pipe(pex_state* state, int binary);
FILE* pex_child_stdout(pex_state* state, int binary);
FILE* pex_child_stderr(pex_state* state, int binary);
int pex_get_status(pex_state* state, int count, int* statuses);
int pex_usage_times(pex_state* state, int count, pex_times* times);
void pex_release(pex_state* state);

// Runs one program as the final stage of its own pipeline and waits for it;
// *STATUS receives its wait status.
const char* pex_run_one_program(int flags, const char* executable, char* const* argv, const char* program_name,
                                const char* outname, const char* errname, int* status, int* err);
