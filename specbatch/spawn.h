// Starting one job's process cheaply and so that it cannot outlive the run.
//
// The job is started with clone(CLONE_VM | CLONE_VFORK): the child shares the runner's
// memory until it calls execve, so nothing of a large runner is copied (a fork copies its
// page tables, which is most of what a small job costs). Before execve the child asks the
// kernel to kill it when the runner dies (the parent-death signal, which posix_spawn cannot
// set), keeps its job's lock open across execve, and enters its folder. Everything the
// child needs is prepared by the caller: between clone and execve the child allocates
// nothing and calls only system calls.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <signal.h>

namespace specbatch {

struct SpawnRequest {
  const char* path = nullptr;  // the program file
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;   // working folder of the job
  int in = -1, out = -1, err = -1;  // become the job's standard input, output and error
  int lock = -1;               // kept open across execve (it holds the job's lock); -1: none
  rlimit files{};              // the open-files limit the job gets (the caller's own)
  sigset_t mask{};             // the signal mask the job starts with
  // Filled when the job could not be started: what failed and its errno.
  const char* failed_step = nullptr;
  int error = 0;
};

// Starts the job; returns its pid, or -1 with failed_step and error set (the child, if one
// was made, has been reaped).
pid_t spawn_job(SpawnRequest& r);

}  // namespace specbatch
