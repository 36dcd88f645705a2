// Times two commands as whole processes, in turn (A B A B ...), so that a change in the
// machine's speed falls on both alike: each run's processor time (user + system, of the
// process and the children it waited for) and wall time from the kernel's accounting,
// then the medians and the median of the ratios A/B of each round. The load average is
// printed before and after. Output of the commands is thrown away.
// Usage: bench_pair RUNS 'COMMAND A' 'COMMAND B'   (each split at spaces, no shell)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double cpu, wall;  // seconds
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

bool run(const std::vector<std::string>& cmd, Run& r) {
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  const auto t1 = std::chrono::steady_clock::now();
  r.wall = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void load(const char* when) {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_pair RUNS 'COMMAND A' 'COMMAND B'\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const auto a = words(argv[2]), b = words(argv[3]);
  if (runs < 1 || a.empty() || b.empty()) {
    std::fprintf(stderr, "bench_pair: RUNS must be at least 1 and both commands given\n");
    return 2;
  }
  load("before");
  Run ra, rb;
  if (!run(a, ra) || !run(b, rb)) {  // warm-up
    std::fprintf(stderr, "bench_pair: a command could not be run\n");
    return 1;
  }
  std::vector<double> ca, cb, wa, wb, rc, rw;
  for (int i = 0; i < runs; ++i) {
    if (!run(a, ra) || !run(b, rb)) return 1;
    ca.push_back(ra.cpu), cb.push_back(rb.cpu), wa.push_back(ra.wall), wb.push_back(rb.wall);
    rc.push_back(ra.cpu / rb.cpu), rw.push_back(ra.wall / rb.wall);
  }
  load("after");
  std::printf("%d rounds, medians: A cpu %.2f ms, wall %.2f ms; B cpu %.2f ms, wall %.2f ms\n",
              runs, 1e3 * median(ca), 1e3 * median(wa), 1e3 * median(cb), 1e3 * median(wb));
  std::printf("A/B, median of the rounds' ratios: cpu %.3f, wall %.3f\n", median(rc), median(rw));
  return 0;
}
