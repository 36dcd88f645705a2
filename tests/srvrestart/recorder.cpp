// Stand-in for the installation's stop tool and start command in the wrapper's tests.
// Usage: srvrestart_recorder NAME FOLDER STATUS [ARG...]. Writes FOLDER/NAME.txt with what
// the process was started with (the ARGs, ids, groups, umask, working directory, open
// descriptors, environment, ignored and blocked signals, resource limits, scheduling, OOM
// score adjustment, session), appends NAME
// to FOLDER/order, and exits with STATUS.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Formats a limit as "soft/hard" with RLIM_INFINITY shown as "inf", e.g. soft 1024 and hard 4096
// give "1024/4096". If getrlimit fails, the zeroed struct gives "0/0".
std::string limit_text(int resource) {
  rlimit r{};
  getrlimit(resource, &r);
  auto one = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("inf") : std::to_string(v); };
  return one(r.rlim_cur) + "/" + one(r.rlim_max);
}

}  // namespace

int main(int argc, char** argv) {
  // Without NAME, FOLDER and STATUS it exits 99 and writes nothing.
  if (argc < 4) return 99;
  std::ostringstream rec;
  // Only the arguments after STATUS are the stub's own; when there are none, no arg= line is
  // written.
  for (int i = 4; i < argc; ++i) rec << "arg=" << argv[i] << "\n";

  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  rec << "uid=" << ru << "," << eu << "," << su << "\n";
  rec << "gid=" << rg << "," << eg << "," << sg << "\n";
  // getgroups(0, nullptr) returns the count; clamping at 0 turns a failure of -1 into an empty
  // list. Sorting makes the line independent of the kernel's order.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  std::sort(groups.begin(), groups.end());
  rec << "groups=";
  for (size_t i = 0; i < groups.size(); ++i) rec << (i ? "," : "") << groups[i];
  rec << "\n";

  // The umask can only be read by setting it, so the rest of this process runs with umask 0. The
  // "%03o" format prints, for example, 022 as "022".
  const mode_t mask = umask(0);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
  rec << "umask=" << octal << "\n";
  char cwd[PATH_MAX];
  rec << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";

  // Open descriptors, apart from the one that lists them.
  DIR* fds = opendir("/proc/self/fd");
  std::vector<int> open_fds;
  // The listing includes "." and ".." and the directory's own descriptor, and all three are
  // skipped.
  for (dirent* e; fds && (e = readdir(fds));) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != dirfd(fds)) open_fds.push_back(fd);
  }
  if (fds) closedir(fds);
  std::sort(open_fds.begin(), open_fds.end());
  for (int fd : open_fds) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not terminate the string; the zeroed buffer and the size minus one leave a NUL
    // at the end. A failure prints "?".
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    rec << "fd" << fd << "=" << (n > 0 ? target : "?") << "\n";
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Sorting lets a test compare the env lines whatever order the caller passed them in.
  std::sort(env.begin(), env.end());
  for (const auto& e : env) rec << "env " << e << "\n";

  std::ifstream status("/proc/self/status");
  // The SigBlk and SigIgn lines are copied verbatim with their tab and hex mask, e.g.
  // "SigBlk:\t0000000000000000".
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) rec << line << "\n";

  rec << "fsize=" << limit_text(RLIMIT_FSIZE) << "\n";
  rec << "cpu=" << limit_text(RLIMIT_CPU) << "\n";
  rec << "as=" << limit_text(RLIMIT_AS) << "\n";
  rec << "data=" << limit_text(RLIMIT_DATA) << "\n";
  rec << "nofile=" << limit_text(RLIMIT_NOFILE) << "\n";
  rec << "core=" << limit_text(RLIMIT_CORE) << "\n";
  rec << "stack=" << limit_text(RLIMIT_STACK) << "\n";
  rec << "nproc=" << limit_text(RLIMIT_NPROC) << "\n";
  rec << "memlock=" << limit_text(RLIMIT_MEMLOCK) << "\n";
  rec << "rtprio=" << limit_text(RLIMIT_RTPRIO) << "\n";
  rec << "sigpending=" << limit_text(RLIMIT_SIGPENDING) << "\n";
  rec << "msgqueue=" << limit_text(RLIMIT_MSGQUEUE) << "\n";
  rec << "nicelimit=" << limit_text(RLIMIT_NICE) << "\n";
  rec << "rttime=" << limit_text(RLIMIT_RTTIME) << "\n";
  rec << "locks=" << limit_text(RLIMIT_LOCKS) << "\n";

  errno = 0;
  rec << "nice=" << getpriority(PRIO_PROCESS, 0) << "\n";
  rec << "policy=" << sched_getscheduler(0) << "\n";
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  rec << "cpus=";
  // CPUs are listed in ascending order, each followed by a comma, e.g. "0,1,".
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) rec << cpu << ",";
  rec << "\n";
  std::ifstream oom("/proc/self/oom_score_adj");
  std::string adj;
  // If the file cannot be read, adj stays empty and the line is just "oom=".
  std::getline(oom, adj);
  rec << "oom=" << adj << "\n";
  rec << "session=" << getsid(0) << "\n";

  const std::string folder = argv[2];
  // The record is written only after everything has been gathered. Appending to the order file
  // gives the sequence of names when several commands share one folder.
  std::ofstream(folder + "/" + argv[1] + ".txt") << rec.str();
  std::ofstream(folder + "/order", std::ios::app) << argv[1] << "\n";
  // The exit status is atoi of STATUS, so a non-numeric STATUS exits 0.
  return std::atoi(argv[3]);
}
