// srvrestart: stops the spectrum server's process group and starts the server again, with
// superuser rights, then prints the start command's status. Takes no arguments (any given,
// and argv[0] itself, are never read) and reads no input.
#include <unistd.h>

#include "restart.h"

#ifndef SRVRESTART_DIR
#error "SRVRESTART_DIR must name the directory of stopall and runvexlod"
#endif

namespace {

// Directory of the installation's stop tool and start command, fixed when the program is
// built; never taken from the environment, the arguments or a file.
constexpr const char* kCommandDir = SRVRESTART_DIR;

// Ends the program without running anything: the process state cannot be made safe.
[[noreturn]] void refuse() { _exit(1); }

}  // namespace

int main() {
  // The environment goes first, before any later step (or library) could read it.
  srvrestart::clear_environment();
  if (!srvrestart::secure_descriptors()) refuse();
  srvrestart::reset_signals();
  srvrestart::take_identity();
  // A limit left as the caller lowered it could kill the start command after the stop tool
  // has run: refused, with one line, before anything runs.
  const std::string why = srvrestart::fix_process_state(geteuid() == 0);
  if (!why.empty()) {
    srvrestart::write_all(STDERR_FILENO, "srvrestart: " + why + "\n");
    refuse();
  }
  const int status = srvrestart::run_shell(
      srvrestart::kShell, srvrestart::command_line(kCommandDir), srvrestart::kEnvironment);
  srvrestart::write_all(STDOUT_FILENO, srvrestart::report(kCommandDir, status));
  return 0;
}
