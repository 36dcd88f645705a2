#include "store/agent_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "store/wire.h"

extern char** environ;

namespace store {

namespace {

// Name of the agent program, found beside the running program.
constexpr const char* kAgentName = "specstore-pg";

std::string own_folder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

wire::Writer request(wire::Op op) {
  wire::Writer w;
  w.u8(static_cast<uint8_t>(op));
  return w;
}

wire::Writer& ident(wire::Writer& w, Ident id) { return w.i32(id.n1).i32(id.n2); }

}  // namespace

AgentBackend::~AgentBackend() { stop(); }

int32_t AgentBackend::start() {
  if (pid_ > 0) return kOk;
  const std::string agent = agent_.empty() ? own_folder() + "/" + kAgentName : agent_;
  if (access(agent.c_str(), X_OK) != 0)
    return fail(kNoStore,
                std::string("no store: SPECSTORE names a server store, which this program "
                            "reaches through ") +
                    kAgentName + "; it is not installed beside the program (" + agent + ")");
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0)
    return fail(kIoError, std::string("store failure: pipe: ") + std::strerror(errno));
  if (pipe2(up, O_CLOEXEC) != 0) {
    close(down[0]), close(down[1]);
    return fail(kIoError, std::string("store failure: pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, down[0], 0);
  posix_spawn_file_actions_adddup2(&fa, up[1], 1);
  // The agent's own messages (none are expected) go to our standard error.
  char* argv[] = {const_cast<char*>(kAgentName), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, agent.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(down[0]);
  close(up[1]);
  if (rc != 0) {
    close(down[1]), close(up[0]);
    return fail(kIoError, "store failure: cannot start " + agent + ": " + std::strerror(rc));
  }
  // A program that writes to an agent that has died must see an error, not die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  pid_ = pid;
  to_ = down[1];
  from_ = up[0];
  return kOk;
}

void AgentBackend::stop() {
  if (pid_ <= 0) return;
  close(to_);  // the agent ends at the end of its input, rolling back what is open
  close(from_);
  int st;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  to_ = from_ = -1;
}

int32_t AgentBackend::call(const std::string& framed) {
  if (pid_ <= 0) return fail(kNotConnected, "not connected to a store");
  if (!wire::send(to_, framed) || !wire::receive(from_, reply_)) {
    stop();
    return fail(kIoError, std::string("store failure: the store agent ") + kAgentName +
                              " ended unexpectedly (see its message above)");
  }
  wire::Reader r(reply_);
  const int32_t status = r.i32();
  if (r.bad()) return fail(kIoError, "store failure: a malformed reply of the store agent");
  if (status != kOk) {
    const std::string text = r.str();
    return fail(status, text);
  }
  reply_pos_ = 4;
  return kOk;
}

int32_t AgentBackend::connect() {
  int32_t s = start();
  if (s != kOk) return s;
  s = call(request(wire::Op::kConnect).str(conninfo_).frame());
  if (s != kOk) stop();
  return s;
}

void AgentBackend::disconnect() {
  if (pid_ <= 0) return;
  call(request(wire::Op::kDisconnect).frame());
  stop();
}

void AgentBackend::release() {
  if (pid_ > 0) call(request(wire::Op::kRelease).frame());
}

int32_t AgentBackend::find(std::string_view name, Ident& id) {
  const int32_t s = call(request(wire::Op::kFind).str(name).frame());
  if (s != kOk) return s;
  wire::Reader r(std::string_view(reply_).substr(reply_pos_));
  id.n1 = static_cast<int16_t>(r.i32());
  id.n2 = static_cast<int16_t>(r.i32());
  return r.bad() ? fail(kIoError, "store failure: a malformed reply of the store agent") : kOk;
}

int32_t AgentBackend::rename(Ident id, std::string_view name) {
  auto w = request(wire::Op::kRename);
  return call(ident(w, id).str(name).frame());
}

int32_t AgentBackend::extent(Ident id, Extent& e) {
  auto w = request(wire::Op::kExtent);
  const int32_t s = call(ident(w, id).frame());
  if (s != kOk) return s;
  wire::Reader r(std::string_view(reply_).substr(reply_pos_));
  e.first = r.i32();
  e.count = r.i32();
  e.first2 = r.i32();
  e.count2 = r.i32();
  e.extra = r.i32();
  return r.bad() ? fail(kIoError, "store failure: a malformed reply of the store agent") : kOk;
}

int32_t AgentBackend::extremes(Ident id, int32_t& min, int32_t& max) {
  auto w = request(wire::Op::kExtremes);
  const int32_t s = call(ident(w, id).frame());
  if (s != kOk) return s;
  wire::Reader r(std::string_view(reply_).substr(reply_pos_));
  min = r.i32();
  max = r.i32();
  return r.bad() ? fail(kIoError, "store failure: a malformed reply of the store agent") : kOk;
}

int32_t AgentBackend::set_extremes(Ident id, int32_t min, int32_t max) {
  auto w = request(wire::Op::kSetExtremes);
  return call(ident(w, id).i32(min).i32(max).frame());
}

int32_t AgentBackend::read(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                           int32_t* out) {
  auto w = request(wire::Op::kRead);
  const int32_t s = call(ident(w, id).i32(first).i32(count).i32(first2).i32(count2).frame());
  if (s != kOk) return s;
  wire::Reader r(std::string_view(reply_).substr(reply_pos_));
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(count2 > 0 ? count2 : 1);
  if (!r.counts(out, n))
    return fail(kIoError, "store failure: a malformed reply of the store agent");
  return kOk;
}

int32_t AgentBackend::write(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                            const int32_t* in) {
  auto w = request(wire::Op::kWrite);
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(count2 > 0 ? count2 : 1);
  return call(ident(w, id).i32(first).i32(count).i32(first2).i32(count2).counts(in, n).frame());
}

int32_t AgentBackend::define(const Extent& e, std::string_view name, Ident& id) {
  const int32_t s = call(request(wire::Op::kDefine)
                             .i32(e.first)
                             .i32(e.count)
                             .i32(e.first2)
                             .i32(e.count2)
                             .i32(e.extra)
                             .str(name)
                             .frame());
  if (s != kOk) return s;
  wire::Reader r(std::string_view(reply_).substr(reply_pos_));
  id.n1 = static_cast<int16_t>(r.i32());
  id.n2 = static_cast<int16_t>(r.i32());
  return r.bad() ? fail(kIoError, "store failure: a malformed reply of the store agent") : kOk;
}

int32_t AgentBackend::get_text(Ident id, TextField field, int32_t number, std::string& out) {
  auto w = request(wire::Op::kGetText);
  const int32_t s = call(ident(w, id).i32(static_cast<int32_t>(field)).i32(number).frame());
  if (s != kOk) return s;
  wire::Reader r(std::string_view(reply_).substr(reply_pos_));
  out = r.str();
  return r.bad() ? fail(kIoError, "store failure: a malformed reply of the store agent") : kOk;
}

int32_t AgentBackend::set_text(Ident id, TextField field, int32_t number, std::string_view text) {
  auto w = request(wire::Op::kSetText);
  return call(ident(w, id).i32(static_cast<int32_t>(field)).i32(number).str(text).frame());
}

// Reads the results of the last reply with f; a malformed reply is a failure.
template <class F>
static int32_t results(const std::string& reply, size_t pos, F&& f) {
  wire::Reader r(std::string_view(reply).substr(pos));
  f(r);
  return r.bad() ? fail(kIoError, "store failure: a malformed reply of the store agent") : kOk;
}

int32_t AgentBackend::get_acquisition(Ident id, Acquisition& out) {
  auto w = request(wire::Op::kGetAcquisition);
  const int32_t s = call(ident(w, id).frame());
  return s != kOk ? s : results(reply_, reply_pos_, [&](wire::Reader& r) { wire::get(r, out); });
}

int32_t AgentBackend::set_acquisition(Ident id, const Acquisition& in) {
  auto w = request(wire::Op::kSetAcquisition);
  return call(wire::put(ident(w, id), in).frame());
}

int32_t AgentBackend::get_width(Ident id, WidthCalibration& out) {
  auto w = request(wire::Op::kGetWidth);
  const int32_t s = call(ident(w, id).frame());
  return s != kOk ? s : results(reply_, reply_pos_, [&](wire::Reader& r) { wire::get(r, out); });
}

int32_t AgentBackend::set_width(Ident id, const WidthCalibration& in) {
  auto w = request(wire::Op::kSetWidth);
  return call(wire::put(ident(w, id), in).frame());
}

int32_t AgentBackend::get_curve(std::string_view name, EfficiencyCurve& out) {
  const int32_t s = call(request(wire::Op::kGetCurve).str(name).frame());
  return s != kOk ? s : results(reply_, reply_pos_, [&](wire::Reader& r) {
    out.name = r.str();
    out.json = r.str();
  });
}

int32_t AgentBackend::put_curve(const EfficiencyCurve& in, bool replace) {
  return call(request(wire::Op::kPutCurve).str(in.name).str(in.json).u8(replace ? 1 : 0).frame());
}

int32_t AgentBackend::curve_names(std::vector<std::string>& names) {
  const int32_t s = call(request(wire::Op::kCurveNames).frame());
  return s != kOk ? s : results(reply_, reply_pos_, [&](wire::Reader& r) {
    names.clear();
    const int32_t n = r.i32();
    for (int32_t i = 0; i < n && !r.bad(); ++i) names.push_back(r.str());
  });
}

int32_t AgentBackend::remove_curve(std::string_view name) {
  return call(request(wire::Op::kRemoveCurve).str(name).frame());
}

}  // namespace store
