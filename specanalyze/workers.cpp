/*
 * Runs a list of items on forked worker processes and brings each item's Pieces back to the parent
 * over a pipe. Items are dealt round-robin to at most jobs workers. Each child calls connect once,
 * then work for each of its items in order, writing every result as a length-prefixed message. The
 * parent polls all pipes, reassembles the messages, stores each result at its index and reports it
 * through progress. It then reaps the children and marks any item that never arrived as failed.
 * The same layout, read strictly, is what encode_pieces and decode_pieces give the resume folder.
 */
#include "specanalyze/workers.h"

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace specanalyze {

namespace {

// Message layout on a worker's pipe: index, status, then six length-prefixed texts.
bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    // A write interrupted by a signal is retried and a short write continues with the rest; any
    // other failure, or a zero-byte write, returns false.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool put_text(std::string& buf, const std::string& s) {
  // Lengths are raw 64-bit integers in host byte order, copied byte for byte.
  const std::uint64_t n = s.size();
  buf.append(reinterpret_cast<const char*>(&n), sizeof n);
  buf += s;
  return true;
}

// The message is the body length (8 bytes), then the body: index (8), status (4), and the six
// texts, each as an 8-byte length and its bytes. Six empty texts give a body of 12 + 6*8 = 60
// bytes, and 68 bytes in all.
std::string encode(std::size_t index, const Pieces& p) {
  std::string body;
  const std::uint64_t i = index;
  const std::int32_t st = p.status;
  body.append(reinterpret_cast<const char*>(&i), sizeof i);
  body.append(reinterpret_cast<const char*>(&st), sizeof st);
  for (const std::string* s : {&p.text, &p.json, &p.csv_peaks, &p.csv_nuclides, &p.html, &p.line})
    put_text(body, *s);
  std::string msg;
  const std::uint64_t n = body.size();
  msg.append(reinterpret_cast<const char*>(&n), sizeof n);
  return msg + body;
}

// Decodes one whole message from the front of buf; false when it is not all there yet.
bool decode(std::string& buf, std::size_t& index, Pieces& p) {
  std::uint64_t n = 0;
  if (buf.size() < sizeof n) return false;
  std::memcpy(&n, buf.data(), sizeof n);
  // Until the whole body announced by the length has arrived, nothing is consumed and false is
  // returned. After that, the fields are read in the order encode wrote them.
  if (buf.size() < sizeof n + n) return false;
  std::size_t at = sizeof n;
  auto take = [&](void* dst, std::size_t k) {
    std::memcpy(dst, buf.data() + at, k);
    at += k;
  };
  std::uint64_t i = 0;
  std::int32_t st = 0;
  take(&i, sizeof i);
  take(&st, sizeof st);
  for (std::string* s : {&p.text, &p.json, &p.csv_peaks, &p.csv_nuclides, &p.html, &p.line}) {
    std::uint64_t k = 0;
    take(&k, sizeof k);
    s->assign(buf.data() + at, k);
    at += k;
  }
  index = i;
  p.status = st;
  // Only the decoded message is removed, so bytes of the next one stay in buf for the next call.
  buf.erase(0, sizeof n + n);
  return true;
}

}  // namespace

std::string encode_pieces(std::size_t index, const Pieces& p) { return encode(index, p); }

// Unlike decode, the bytes must be exactly one message. Every length is checked against what
// remains, no byte may follow the last text, and the status must be 0, 1 or 2. Any mismatch
// returns false and leaves index unchanged.
bool decode_pieces(const std::string& bytes, std::size_t& index, Pieces& p) {
  std::uint64_t n = 0;
  if (bytes.size() < sizeof n) return false;
  std::memcpy(&n, bytes.data(), sizeof n);
  if (bytes.size() != sizeof n + n) return false;
  std::size_t at = sizeof n;
  auto take = [&](void* dst, std::size_t k) {
    if (bytes.size() - at < k) return false;
    std::memcpy(dst, bytes.data() + at, k);
    at += k;
    return true;
  };
  std::uint64_t i = 0;
  std::int32_t st = 0;
  if (!take(&i, sizeof i) || !take(&st, sizeof st)) return false;
  for (std::string* s : {&p.text, &p.json, &p.csv_peaks, &p.csv_nuclides, &p.html, &p.line}) {
    std::uint64_t k = 0;
    if (!take(&k, sizeof k) || bytes.size() - at < k) return false;
    s->assign(bytes.data() + at, k);
    at += k;
  }
  if (at != bytes.size() || st < 0 || st > 2) return false;
  index = i;
  p.status = st;
  return true;
}

namespace {

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  // Bytes read from the pipe that do not yet form a whole message.
  std::string buf;
  std::vector<std::size_t> items;  // assigned, in order
  std::size_t done = 0;
};

}  // namespace

bool run_parallel(std::size_t count, int jobs, const Connect& connect, const Work& work,
                  const Progress& progress, std::vector<Pieces>& out, std::string& error) {
  out.assign(count, Pieces{});
  if (count == 0) return true;
  // n = min(count, max(jobs, 1)): 10 spectra with -j 3 give three workers, worker 0 doing items 0,
  // 3, 6 and 9.
  const std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(jobs, 1)));
  std::vector<Worker> workers(n);
  // Spectra dealt round-robin: neighbouring names (often of one size) spread over workers.
  for (std::size_t i = 0; i < count; ++i) workers[i % n].items.push_back(i);
  // Nothing buffered may be written twice, by the parent and by a child.
  std::fflush(nullptr);
  for (std::size_t w = 0; w < n; ++w) {
    int fds[2];
    if (::pipe(fds) != 0) {
      error = std::string("cannot make a pipe for a worker: ") + std::strerror(errno);
      break;
    }
    // On a failed pipe or fork the loop stops. Workers already started still run and are
    // collected, and the items of the unstarted ones end up marked not analysed.
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      error = std::string("cannot start a worker process: ") + std::strerror(errno);
      break;
    }
    if (pid == 0) {
      ::close(fds[0]);
      // The parent closes each write end before the next fork, so a child inherits only earlier
      // workers' read ends, which it has no use for.
      for (std::size_t v = 0; v < w; ++v) ::close(workers[v].fd);
      const std::string why = connect();
      for (std::size_t i : workers[w].items) {
        Pieces p;
        // When connect failed, every item of this worker is reported as failed with the
        // connection's message, and work is never called.
        if (!why.empty()) {
          p.status = 2;
          p.line = why;
        } else {
          p = work(i);
        }
        const std::string msg = encode(i, p);
        // _exit skips flushing stdio buffers copied from the parent. A non-zero exit makes the
        // parent count the run as failed.
        if (!write_all(fds[1], msg.data(), msg.size())) ::_exit(3);
      }
      ::close(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    workers[w].pid = pid;
    workers[w].fd = fds[0];
  }
  bool ok = error.empty();
  std::vector<bool> received(count, false);
  std::size_t open = 0;
  for (const auto& w : workers) open += w.fd >= 0;
  // Loops until every pipe has reached end of file or a read error; the timeout of -1 waits
  // without limit.
  while (open > 0) {
    std::vector<pollfd> pf;
    std::vector<std::size_t> which;
    for (std::size_t w = 0; w < n; ++w)
      if (workers[w].fd >= 0) {
        pf.push_back({workers[w].fd, POLLIN, 0});
        which.push_back(w);
      }
    if (::poll(pf.data(), pf.size(), -1) < 0) {
      if (errno == EINTR) continue;
      error = std::string("waiting for the workers: ") + std::strerror(errno);
      ok = false;
      break;
    }
    for (std::size_t k = 0; k < pf.size(); ++k) {
      // POLLHUP also leads to a read, which then returns 0 and closes the pipe.
      if (!(pf[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Worker& wk = workers[which[k]];
      char chunk[65536];
      const ssize_t r = ::read(wk.fd, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(wk.fd);
        wk.fd = -1;
        --open;
        continue;
      }
      wk.buf.append(chunk, static_cast<std::size_t>(r));
      std::size_t index = 0;
      Pieces p;
      while (decode(wk.buf, index, p)) {
        // An index out of range or already received is dropped, so each item is stored and
        // reported at most once.
        if (index < count && !received[index]) {
          received[index] = true;
          out[index] = p;
          if (progress) progress(index, out[index]);
        }
        p = Pieces{};
      }
    }
  }
  for (auto& w : workers) {
    if (w.pid <= 0) continue;
    int st = 0;
    while (::waitpid(w.pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Only the first abnormal exit sets the error. A non-zero exit fails the run even when all of
    // that worker's results arrived.
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0) && ok) {
      ok = false;
      error = WIFSIGNALED(st)
                  ? "a worker process was killed by signal " + std::to_string(WTERMSIG(st))
                  : "a worker process failed";
    }
  }
  // Any item without a result is marked failed, its line carrying the run's error or saying that
  // its worker stopped.
  for (std::size_t i = 0; i < count; ++i) {
    if (received[i]) continue;
    ok = false;
    out[i].status = 2;
    out[i].line = "not analysed: " + (error.empty() ? std::string("its worker stopped") : error);
    if (error.empty()) error = "a worker stopped before it finished its spectra";
  }
  return ok;
}

}  // namespace specanalyze
