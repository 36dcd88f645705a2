// Load test of a server store, on this machine's loopback only: one writer replaces
// spectra while readers run the programs (chansum, specint, specfit, and specanalyze when
// it is built) against the same store, for a bounded time and count. Version k of a
// spectrum holds k times a fixed shape (a peak on a flat continuum), so a reader that sees
// a total that is not a whole multiple of the shape's total has seen two versions mixed.
//
//   pgload CONNINFO BIN_DIR [SECONDS=10] [READERS=8]
// CONNINFO names an empty database (the store is made in it); BIN_DIR holds the programs.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "storepg/pg_store.h"

extern char** environ;

namespace {

// The fixed shape of every spectrum: a peak of FWHM 7 channels at channel 1000 on 10 counts.
std::vector<int32_t> shape(int channels) {
  std::vector<int32_t> v(static_cast<size_t>(channels));
  for (int i = 0; i < channels; ++i) {
    const double d = (i - 1000.0) / 3.0;
    v[static_cast<size_t>(i)] = 10 + static_cast<int32_t>(1000.0 * std::exp(-0.5 * d * d) + 0.5);
  }
  return v;
}

constexpr int kSpectra = 4;
constexpr int kChannels = 4096;
// Bounds of the run whatever the arguments: at most this long and this many runs.
constexpr int kMaxSeconds = 120;
constexpr long kMaxRunsPerReader = 100000;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs argv with SPECSTORE set, output to out_file; returns its exit status.
int run(const std::vector<std::string>& argv, const std::string& store, const std::string& out_file,
        const std::string& cwd) {
  std::vector<std::string> env = {"SPECSTORE=" + store, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    FILE* f = std::freopen(out_file.c_str(), "w", stdout);
    if (!f) _exit(126);
    if (!std::freopen((out_file + ".err").c_str(), "w", stderr)) _exit(126);
    execve(a[0].c_str(), args.data(), envp.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pgload CONNINFO BIN_DIR [SECONDS] [READERS]\n");
    return 2;
  }
  const std::string conninfo = argv[1], bin = argv[2];
  const int seconds = std::clamp(argc > 3 ? std::atoi(argv[3]) : 10, 1, kMaxSeconds);
  const int readers = std::clamp(argc > 4 ? std::atoi(argv[4]) : 8, 1, 64);
  if (store::PgStore::create(conninfo) != store::kOk) {
    std::fprintf(stderr, "pgload: %s\n", store::last_error().c_str());
    return 1;
  }
  {
    store::PgStore db(conninfo);
    if (db.connect() != store::kOk) return 1;
    for (int s = 0; s < kSpectra; ++s) {
      store::Record r;
      r.name = "s" + std::to_string(s);
      r.extent = store::Extent{0, kChannels, 0, 0, 0};
      r.counts = shape(kChannels);
      if (db.store(r, false) != store::kOk) return 1;
    }
  }
  const std::vector<int32_t> base = shape(kChannels);
  const double total_of_shape =
      static_cast<double>(std::accumulate(base.begin(), base.end(), int64_t{0}));
  const bool analyze = access((bin + "/specanalyze").c_str(), X_OK) == 0;
  char tmpl[] = "/tmp/pgload-XXXXXX";
  const std::string work = mkdtemp(tmpl);
  const double t_end = now() + seconds;

  // The writer: replaces the spectra in turn, version after version.
  const pid_t writer = fork();
  if (writer == 0) {
    store::PgStore db(conninfo);
    if (db.connect() != store::kOk) _exit(1);
    long version = 1, writes = 0;
    while (now() < t_end) {
      ++version;
      for (int s = 0; s < kSpectra; ++s) {
        store::Record r;
        r.name = "s" + std::to_string(s);
        r.extent = store::Extent{0, kChannels, 0, 0, 0};
        r.counts = shape(kChannels);
        for (int32_t& c : r.counts) c *= static_cast<int32_t>(version);
        if (db.store(r, true) != store::kOk) {
          std::fprintf(stderr, "pgload: writer: %s\n", store::last_error().c_str());
          _exit(1);
        }
        ++writes;
      }
    }
    std::ofstream(work + "/writer") << writes << " " << version << "\n";
    _exit(0);
  }

  // The readers: each runs the programs in turn and records the latency of every run.
  std::vector<pid_t> pids;
  for (int k = 0; k < readers; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string dir = work + "/r" + std::to_string(k);
      if (mkdir(dir.c_str(), 0755) != 0) _exit(1);
      std::ofstream log(dir + "/latencies");
      long mixed = 0, failed = 0, runs = 0;
      for (long i = 0; now() < t_end && i < kMaxRunsPerReader; ++i, ++runs) {
        const std::string name = "s" + std::to_string((k + i) % kSpectra);
        std::vector<std::string> cmd;
        const int kind = static_cast<int>((k + i) % (analyze ? 4 : 3));
        if (kind == 0) cmd = {bin + "/chansum", "-spectrum", name};
        else if (kind == 1) cmd = {bin + "/specint", name, "985", "1015"};
        else if (kind == 2)
          cmd = {
              bin + "/specfit", "-spectrum", name,     "-bgtype", "slopelin", "-peaktype", "gauss",
              "-engine",        "chisq",     "-limit", "985",     "1015",     "950",       "975",
              "1025",           "1050"};
        else cmd = {bin + "/specanalyze", name};
        const double t0 = now();
        const int st = run(cmd, conninfo, dir + "/out", dir);
        const double dt = now() - t0;
        log << kind << " " << dt << "\n";
        if (st != 0 && !(kind == 3 && st == 1)) ++failed;
        if (kind == 0) {
          std::ifstream in(dir + "/out");
          std::string n;
          double total = 0;
          if (in >> n >> total) {
            const double v = total / total_of_shape;
            if (v != static_cast<double>(static_cast<long>(v))) ++mixed;
          } else {
            ++failed;
          }
        }
      }
      log.close();  // _exit runs no destructors
      std::ofstream(dir + "/summary") << runs << " " << mixed << " " << failed << "\n";
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  int wst = 0;
  waitpid(writer, &wst, 0);

  long writes = 0, last_version = 0;
  std::ifstream(work + "/writer") >> writes >> last_version;
  long runs = 0, mixed = 0, failed = 0;
  std::vector<double> lat[4];
  for (int k = 0; k < readers; ++k) {
    const std::string dir = work + "/r" + std::to_string(k);
    long r = 0, m = 0, f = 0;
    std::ifstream(dir + "/summary") >> r >> m >> f;
    runs += r, mixed += m, failed += f;
    std::ifstream in(dir + "/latencies");
    int kind;
    double dt;
    while (in >> kind >> dt) lat[kind].push_back(dt);
  }
  // Nothing lost: every spectrum holds the last version the writer stored.
  long lost = 0;
  {
    store::PgStore db(conninfo);
    if (db.connect() == store::kOk)
      for (int s = 0; s < kSpectra; ++s) {
        store::Ident id;
        std::vector<int32_t> v(kChannels);
        if (db.find("s" + std::to_string(s), id) != store::kOk ||
            db.read(id, 0, kChannels, 0, 0, v.data()) != store::kOk || v[0] % base[0] != 0 ||
            !std::equal(v.begin(), v.end(), base.begin(),
                        [&](int32_t c, int32_t b) { return c == b * (v[0] / base[0]); }) ||
            (v[0] / base[0] != last_version && v[0] / base[0] != last_version - 1))
          ++lost;
      }
  }
  std::printf("server store load, %d s, 1 writer, %d readers, %d spectra of %d channels\n", seconds,
              readers, kSpectra, kChannels);
  std::printf("writer: %ld replacements (%.1f per second)\n", writes,
              writes / static_cast<double>(seconds));
  std::printf("readers: %ld program runs (%.1f per second), %ld failed, %ld saw mixed versions\n",
              runs, runs / static_cast<double>(seconds), failed, mixed);
  const char* names[4] = {"chansum", "specint", "specfit", "specanalyze"};
  for (int k = 0; k < 4; ++k) {
    auto& v = lat[k];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    const auto pct = [&](double p) {
      return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))] *
             1000.0;
    };
    std::printf("  %-12s %6zu runs   median %7.1f ms   99th percentile %7.1f ms\n", names[k],
                v.size(), pct(0.5), pct(0.99));
  }
  std::printf("spectra whose final state is not the writer's last version: %ld\n", lost);
  if (std::getenv("PGLOAD_KEEP")) std::printf("kept %s\n", work.c_str());
  std::string rm = std::getenv("PGLOAD_KEEP") ? "true" : "rm -rf " + work;
  if (std::system(rm.c_str()) != 0) {
  }
  return (mixed || lost || failed) ? 1 : 0;
}
