// The one way quorvel starts a program: a clone with CLONE_VM and
// CLONE_VFORK on a stack of the calling thread, as musl's and glibc's
// posix_spawn start children, so a start maps no memory. Where it is written
// for the architecture (x86-64, aarch64) that clone is clone3 with
// CLONE_CLEAR_SIGHAND; elsewhere, and with QUORVEL_PORTABLE_CHILD_START,
// glibc's clone. The child does only async-signal-safe work that the parent
// prepared: every signal back to its default, an empty signal mask, a
// process group (or a session) of its own, descriptors 0 to 2 wired and no
// others, the calling thread's CPUs (it may start on the thread's own CPU,
// see start_child), the thread's scheduling policy from before a batch one
// (children_policy), the user's groups, gid and uid when it acts for a user,
// then execve along the search path with the rules and errors of execvp.
//
//   const pid_t pid = QV_TRY(start_child({.argv = argv, .envp = environ, .stdio = {null_fd, pipe_fd, -1}}));
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sys/credentials.hpp"

namespace quorvel {

struct ChildStart {
  // Not empty: argv[0] is the program, found through the search path of the
  // service's own environment unless it holds a '/'.
  const std::vector<std::string>& argv;
  // The child's whole environment as execve takes it: "NAME=value" texts,
  // the last pointer null.
  char* const* envp;
  // The descriptor of ours that becomes the child's 0, 1 and 2; -1 leaves
  // the service's own. Ours stay open and close-on-exec.
  std::array<int, 3> stdio = {-1, -1, -1};
  // Whom the child runs as; null: the service's own ids. Its groups, gid and
  // uid are changed in that order, all three of real, effective and saved.
  const Credentials* as_user = nullptr;
  // The child's working directory, entered after the ids change; null: the
  // service's own.
  const char* working_dir = nullptr;
  // A session of its own (setsid) instead of a process group of its own; it
  // leads the session's one group either way.
  bool new_session = false;
  // SIGKILL when the calling thread ends (PR_SET_PDEATHSIG, set after the
  // ids change, which would clear it). What the program forks gets none.
  bool dies_with_parent = false;
};

// The null-terminated pointer array that execve takes for an argument list
// or an environment; points into `texts`, which outlive it.
[[nodiscard]] std::vector<char*> c_strings(const std::vector<std::string>& texts);

// Starts the program; returns its pid, which the caller reaps, once it
// runs. While no other start is under way, the child starts on the CPU of
// the calling thread, which sleeps meanwhile, and gives the program the
// thread's CPUs back before the exec.
// Fails with the OS error of clone3 or clone (EAGAIN at the task limit) or
// of the search: ENOENT when the program is found nowhere, EACCES when a
// candidate was not executable and none ran, ENOEXEC for a file that is no
// executable format (it is not handed to a shell), or of the step that
// failed in the child (setresuid refused without CAP_SETUID, chdir). A
// child that failed to start has been reaped.
[[nodiscard]] Result<pid_t> start_child(const ChildStart& start);

}  // namespace quorvel
