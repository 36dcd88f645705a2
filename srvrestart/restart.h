// srvrestart: restarts the spectrum server vexlod with superuser rights for an ordinary
// user. The program is installed owned by root with the set-user-id bit, so every step
// here treats what the caller hands over (environment, descriptors, signal state, limits,
// working directory, umask, arguments) as hostile and replaces it before the shell runs.
//
// The routines are separate so that each can be tested on its own; main calls them in a
// fixed order (see main.cpp).
#pragma once

#include <string>
#include <string_view>

namespace srvrestart {

// The shell that runs the command line, by absolute path: never found through a search
// path, which the caller would control.
inline constexpr const char* kShell = "/bin/sh";

// The complete environment of the shell and the two commands. Nothing is taken over from
// the caller; HOME, SHELL and LANG are fixed so that the start command never falls back
// on a value the caller could choose.
inline constexpr const char* kEnvironment[] = {
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "SHELL=/bin/sh", "LANG=C", nullptr,
};

// Identity the commands run with: the superuser, group 1.
inline constexpr unsigned kUser = 0;
inline constexpr unsigned kGroup = 1;

// File-creation mask of the commands: files the server creates are not writable by others
// whatever mask the caller had.
inline constexpr unsigned kUmask = 022;

// Open-file limit of the restarted server (soft and hard): the usual system default, so a
// caller cannot start the server with a handful of descriptors.
inline constexpr unsigned long kOpenFiles = 1024;

// Stack size limit of the restarted server (soft and hard), bytes: the usual system
// default.
inline constexpr unsigned long kStackBytes = 8UL << 20;
// Locked-memory limit of the restarted server (soft and hard), bytes: the usual default.
inline constexpr unsigned long kLockedBytes = 64UL << 10;

// Status reported when no process can be started at all (fork fails).
inline constexpr int kNoProcess = -1;

// Empties the environment of this process. Called first, before anything can read it.
void clear_environment();

// Makes descriptors 0, 1 and 2 open (on /dev/null where the caller closed them), so that
// no file the shell or the commands open later lands on a standard descriptor, and closes
// every other inherited descriptor. Returns false when /dev/null cannot be opened; the
// caller must then stop without running anything.
bool secure_descriptors();

// Sets every signal disposition to its default and empties the signal mask. A caller
// could otherwise ignore SIGCHLD (the wait would lose the status) or block or ignore
// signals the server relies on; ignored dispositions and the mask survive execve.
void reset_signals();

// Drops the supplementary groups, then sets the real, effective and saved group id to
// kGroup, then the user ids to kUser (groups before the user: once the user id is no
// longer 0 the group calls are refused). The real id matters too: the system shell drops
// its privileges when real and effective ids differ. Failures are ignored on purpose: the
// commands then run with whatever identity the process has.
void take_identity();

// The file that gives the system's own limits: those of process 1, which no caller sets.
inline constexpr const char* kSystemLimits = "/proc/1/limits";

// Fixes the umask, the working directory ("/"), the scheduling a caller could use to starve
// the server (nice 0, the ordinary time-sharing policy, every CPU, OOM score adjustment 0)
// and every resource limit a caller could use to cripple it: file size, CPU time, address
// space and data unlimited, open files kOpenFiles, core size 0, stack kStackBytes, locked
// memory kLockedBytes; processes, pending signals, message-queue bytes, nice ceiling,
// real-time priority and timeout, and file locks at the system's values (soft and hard,
// read from kSystemLimits). Returns an empty text when every limit holds its value.
// When one cannot be set (a caller lowered a hard limit and the process lacks the privilege
// to raise it back, as root without CAP_SYS_RESOURCE does) and `privileged` is true (the
// process runs as the superuser, so the commands would run with rights the caller lacks),
// returns one line saying which limit and why: the caller must then stop before the stop
// tool runs, or the server could be stopped and fail to start. When `privileged` is false
// (no set-user-id bit: the commands run as the caller, who could run them directly), such a
// limit is brought as close to its value as the hard limit allows and the run goes on. A
// scheduling value that cannot be set (no privilege) is left as it is.
std::string fix_process_state(bool privileged);

// Runs `command` through `shell` -c with the environment `envp` (fork and execve, no
// search path) and waits for it, retrying when interrupted. The shell runs in a session of
// its own, without a controlling terminal: a signal typed at the caller's terminal (an
// interrupt while the stop tool runs) or the terminal's hang-up never reaches it, so the
// start command always runs once the stop tool has. While waiting, SIGINT and SIGQUIT are
// ignored in this process, as the system's command runner does; the child starts with
// default dispositions and an empty mask. Returns the raw wait status (0 when
// the command line ended with status 0), 32512 (exit 127) when the shell cannot be
// executed, kNoProcess when no process can be started.
int run_shell(const char* shell, const std::string& command, const char* const envp[]);

// The command line run through the shell for the commands in directory `dir`:
// "DIR/stopall vexlod;DIR/runvexlod".
std::string command_line(std::string_view dir);

// The wrapper's output for status `status`: "Running DIR/runvexlod ... ret N" and, when N
// is 0, "Restarting vexlod ...", each with its newline.
std::string report(std::string_view dir, int status);

// Writes all of `text` to descriptor `fd`, retrying short writes and interruptions;
// gives up silently on any other error (the output carries no further meaning).
void write_all(int fd, std::string_view text);

}  // namespace srvrestart
