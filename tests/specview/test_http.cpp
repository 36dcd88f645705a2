// specview over HTTP, end to end: the built program on a fixture store in its own folder,
// asked by a plain HTTP client (and a raw socket where the client would tidy the request).
// What the page relies on (answers and their bytes), what a bad request gets, the token of
// a specview open to other machines, a store that goes away, and that nothing is changed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "analysis/nuclides.h"

#include "run.h"

namespace {

using testsupport::program;
using testsupport::RunResult;

// A running specview: started with its arguments, its first line read, stopped (SIGTERM)
// at the end.
class Server {
 public:
  Server(const testsupport::RunOptions& env, std::vector<std::string> args) {
    args.insert(args.begin(), program("specview"));
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, env.cwd.c_str());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env.env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // The start line (or the end of the program when it cannot start).
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line_ += c;
    std::smatch m;
    if (std::regex_search(line_, m, std::regex(":([0-9]+)/"))) port_ = std::stoi(m[1]);
  }
  ~Server() { stop(); }
  // Stops it and returns its exit status; its whole output is then in output().
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    char buf[4096];
    for (int fd : {out_, err_}) {
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) (fd == out_ ? rest_ : err_text_).append(buf, n);
      ::close(fd);
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  int port() const { return port_; }
  const std::string& line() const { return line_; }
  std::string output() const { return line_ + "\n" + rest_ + err_text_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    return c;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, port_ = 0, status_ = -1;
  std::string line_, rest_, err_text_;
};

// Sends raw bytes to the port and returns what comes back until the server closes.
std::string raw_request(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
  return o;
}

class Specview : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    ASSERT_EQ(specstore({"create"}).status, 0);
    // Cs-137 at 661.657 keV on 0.5 keV a channel.
    ASSERT_EQ(specstore({"synth", "cs", "--channels", "4096", "--background", "20", "--peak",
                         "1323.314:20000:5", "--seed", "3"})
                  .status,
              0);
    ASSERT_EQ(specstore({"calibrate", "cs", "0", "0.5", "--units", "keV"}).status, 0);
  }
  RunResult specstore(std::vector<std::string> args) {
    args.insert(args.begin(), program("specstore"));
    return testsupport::run(args, env_);
  }
  std::string store_path() const { return env_.env.at("SPECSTORE"); }

  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

TEST_F(Specview, ListsSpectraWithTheirNamesEscaped) {
  const std::string name = "<b>\"x\"&\\\xff";
  ASSERT_EQ(specstore({"synth", name, "--channels", "8"}).status, 0);
  Server s(env_, {"--port", "0"});
  ASSERT_GT(s.port(), 0) << s.output();
  EXPECT_EQ(s.line(), "specview: the store " + store_path() + ", read-only, at http://127.0.0.1:" +
                          std::to_string(s.port()) + "/");
  auto r = s.client().Get("/api/spectra");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // Every byte of the name is inert: escaped, the invalid one replaced, and the name is
  // given exactly as hexadecimal for the requests that name it.
  const std::string want = "{\"key\": \"" + hex(name) +
                           "\", \"name\": \"\\u003cb\\u003e\\\"x\\\"\\u0026\\\\\xef\xbf\xbd\"";
  EXPECT_NE(r->body.find(want), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"calibration\": {\"units\": \"keV\", \"coefficients\": [0, 0.5], "
                         "\"energy\": [0, 0.5, 0, 0]}"),
            std::string::npos)
      << r->body;
  auto sp = s.client().Get("/api/spectrum?key=" + hex(name));
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->status, 200);
  EXPECT_NE(sp->body.find("\"count\": 8,"), std::string::npos) << sp->body;
  EXPECT_EQ(s.stop(), 0) << s.output();
}

TEST_F(Specview, AnalysisRecordIsSpecanalyzesByteForByte) {
  const RunResult a = testsupport::run(
      {program("specanalyze"), "cs", "--json", (dir_ / "record.json").string(), "-j", "1"}, env_);
  ASSERT_LE(a.status, 1) << a.err;
  const std::string record = testsupport::read_file(dir_ / "record.json");
  Server s(env_, {"--port", "0"});
  auto r = s.client().Get("/api/analysis?key=" + hex("cs"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string head = "{\"record\": ";
  ASSERT_EQ(r->body.rfind(head, 0), 0u);
  EXPECT_EQ(r->body.substr(head.size(), record.size()), record);
  // One region fitted: its model and residuals per channel follow the record.
  EXPECT_NE(r->body.find(", \"fits\": [\n{\"first\": "), std::string::npos);
}

// With an efficiency curve picked from the store: the record of
// specanalyze NAME --efficiency CURVE, byte for byte, activities in Bq.
TEST_F(Specview, AnalysisWithAnEfficiencyCurveIsSpecanalyzes) {
  // A synthetic Eu-152 source of 5000 Bq (lines above 1 % per decay, efficiency
  // 0.02 (E / 1000 keV)^-0.8) counted 20000 s, and its certificate.
  analysis::NuclideLibrary library;
  std::string error;
  ASSERT_TRUE(analysis::load_library("", library, error)) << error;
  std::vector<std::string> argv = {"synth", "eu", "--channels", "8192", "--background", "30",
                                   "--seed", "11"};
  for (const analysis::NuclideLine& l : library.find("Eu-152")->lines) {
    if (l.kind != analysis::LineKind::gamma || l.intensity < 0.01) continue;
    char peak[96];
    std::snprintf(peak, sizeof peak, "%.6f:%.6f:3", l.energy_keV / 0.5,
                  5000.0 * l.intensity * 0.02 * std::pow(l.energy_keV / 1000.0, -0.8) * 20000.0);
    argv.insert(argv.end(), {"--peak", peak});
  }
  ASSERT_EQ(specstore(argv).status, 0);
  ASSERT_EQ(specstore({"calibrate", "eu", "0", "0.5", "--units", "keV"}).status, 0);
  ASSERT_EQ(specstore({"acquisition", "eu", "--live", "20000", "--real", "20000", "--start",
                       "2020-01-01T00:00:00Z"})
                .status,
            0);
  testsupport::write_file(
      dir_ / "cert.csv",
      "nuclide,activity_Bq,uncertainty_Bq,reference_time\nEu-152,5000,25,2020-01-01T00:00:00Z\n");
  const RunResult cal = testsupport::run({program("speccal"), "efficiency", "eu", "--certificate",
                                          (dir_ / "cert.csv").string(), "--save", "det <1>"},
                                         env_);
  ASSERT_EQ(cal.status, 0) << cal.out << cal.err;
  const RunResult a = testsupport::run({program("specanalyze"), "eu", "--efficiency", "det <1>",
                                        "--json", (dir_ / "record.json").string(), "-j", "1"},
                                       env_);
  ASSERT_LE(a.status, 1) << a.err;
  const std::string record = testsupport::read_file(dir_ / "record.json");
  ASSERT_NE(record.find("\"unit\": \"Bq\""), std::string::npos);

  Server s(env_, {"--port", "0"});
  auto curves = s.client().Get("/api/curves");
  ASSERT_TRUE(curves);
  EXPECT_EQ(curves->body, "{\"curves\": [{\"key\": \"" + hex("det <1>") +
                              "\", \"name\": \"det \\u003c1\\u003e\"}]}\n");
  auto r = s.client().Get("/api/analysis?key=" + hex("eu") + "&curve=" + hex("det <1>"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.substr(11, record.size()), record);
}

TEST_F(Specview, BadRequestsAreRefusedWithWhatIsWrong) {
  Server s(env_, {"--port", "0"});
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/nothing", 404, "not found: specview serves its page and nothing else\n"},
      {"/api/nothing", 404, "{\"error\": \"no such request: /api/nothing\"}"},
      {"/api/spectrum", 400, "{\"error\": \"parameter 'key' missing\"}"},
      {"/api/spectrum?key=6", 400, "{\"error\": \"parameter 'key' is not hexadecimal bytes\"}"},
      {"/api/spectrum?key=zz", 400, "{\"error\": \"parameter 'key' is not hexadecimal bytes\"}"},
      {"/api/spectrum?key=", 400, "{\"error\": \"parameter 'key' is empty\"}"},
      {"/api/spectrum?key=6373&key=6374", 400,
       "{\"error\": \"parameter 'key' given more than once\"}"},
      {"/api/spectrum?key=6373&x=%3Cb%3E", 400, "{\"error\": \"unknown parameter 'x'\"}"},
      {"/api/spectrum?key=%3Cb%3E", 400, "{\"error\": \"parameter 'key' is not hexadecimal bytes\"}"},
      {"/api/spectrum?key=6e6f6e65", 404, "{\"error\": \"no spectrum of that name in the store\"}"},
      {"/api/lines?nuclide=%3Cb%3E", 404,
       "{\"error\": \"no nuclide '\\u003cb\\u003e' in the nuclide library (names as Cs-137)\"}"},
      {"/api/lines", 400, "{\"error\": \"parameter 'nuclide' missing\"}"},
      {"/api/analysis?key=6373&curve=6e6f6e65", 404,
       "{\"error\": \"no efficiency curve 'none' in the store\"}"},
  };
  for (const Case& c : cases) {
    auto r = s.client().Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  // A name longer than any name of a store.
  auto r = s.client().Get("/api/spectrum?key=" + std::string(2 * 81, 'a'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // Nothing outside the page is ever served: the path is looked up in the page's own files.
  for (const char* path : {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "//etc/passwd",
                           "/app.js/../../CMakeLists.txt"}) {
    const std::string reply =
        raw_request(s.port(), std::string("GET ") + path +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 ", 0), 0u) << path << ": " << reply.substr(0, 60);
  }
  // Nothing can be changed.
  auto post = s.client().Post("/api/spectra", "a=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body,
            "{\"error\": \"specview only reads the store: nothing can be changed here\"}");
  // Requests are bounded: a long address, long headers, a large body.
  EXPECT_EQ(s.client().Get("/api/spectra?" + std::string(9000, 'a'))->status, 414);
  EXPECT_EQ(s.client().Get("/", {{"X-Long", std::string(9000, 'a')}})->status, 400);
  EXPECT_EQ(s.client().Post("/", std::string(5000, 'a'), "text/plain")->status, 413);
  // A page of another site that had its name resolve here is not answered (DNS rebinding).
  auto other = s.client().Get("/api/spectra", {{"Host", "example.com"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 421);
}

TEST_F(Specview, StoreThatGoesAwayIsSaidAndComesBack) {
  FILE_STORE_ONLY();
  Server s(env_, {"--port", "0"});
  std::filesystem::rename(store_path(), store_path() + ".moved");
  auto r = s.client().Get("/api/spectra");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\": \"the store " + store_path() +
                         " is no longer there (removed or moved); specview shows it again once "
                         "it is back at that path\"}");
  std::filesystem::rename(store_path() + ".moved", store_path());
  r = s.client().Get("/api/spectra");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Specview, NothingOfTheStoreChanges) {
  FILE_STORE_ONLY();
  // A store prepared for a read-only place (rollback journal): a program that may write it
  // would switch it back to WAL mode at its first connection; specview must not.
  ASSERT_EQ(specstore({"archive"}).status, 0) << specstore({"archive"}).err;
  const std::string before = testsupport::read_file(store_path());
  {
    Server s(env_, {"--port", "0"});
    for (const char* path : {"/api/spectra", "/api/spectrum?key=6373", "/api/curves",
                             "/api/analysis?key=6373"}) {
      auto r = s.client().Get(path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    }
  }
  EXPECT_TRUE(testsupport::read_file(store_path()) == before);
  EXPECT_FALSE(std::filesystem::exists(store_path() + "-wal"));
}

TEST_F(Specview, SlowClientDoesNotHoldOthers) {
  Server s(env_, {"--port", "0"});
  // Half a request, never finished, on each of several connections.
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string part = "GET /api/spectra HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    slow.push_back(fd);
  }
  auto c = s.client();
  c.set_read_timeout(2, 0);  // well below the server's read timeout of the slow ones
  auto r = c.Get("/api/spectra");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : slow) ::close(fd);
}

TEST_F(Specview, OpenToOtherMachinesAsksForTheToken) {
  Server s(env_, {"--bind", "0.0.0.0", "--port", "0"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.line(), m, std::regex("/\\?token=([0-9a-f]{64})$"))) << s.line();
  const std::string token = m[1];
  auto c = s.client();
  EXPECT_EQ(c.Get("/api/spectra")->status, 401);
  EXPECT_EQ(c.Get("/")->status, 401);
  EXPECT_EQ(c.Get("/api/spectra?token=" + std::string(64, '0'))->status, 401);
  EXPECT_EQ(c.Get("/api/spectra?token=" + token.substr(1))->status, 401);
  EXPECT_EQ(c.Get("/api/spectra", {{"Cookie", "specview_token=" + std::string(64, 'a')}})->status,
            401);
  EXPECT_EQ(c.Get("/api/spectra?token=" + token)->status, 200);
  // The page's address moves the token into a cookie and out of the address.
  auto page = c.Get("/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(page->get_header_value("Location"), "/");
  EXPECT_EQ(page->get_header_value("Set-Cookie"),
            "specview_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(c.Get("/", {{"Cookie", "other=1; specview_token=" + token}})->status, 200);
  EXPECT_EQ(s.stop(), 0);
  // The token is printed once, at the start, and nowhere else.
  const std::string out = s.output();
  EXPECT_EQ(out.find(token), out.rfind(token)) << out;
}

TEST_F(Specview, CommandLineIsReadStrictly) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"--port", "65536"}, 2, "specview: --port: '65536' is not a port number (0 to 65535)\n"},
      {{"--port", "80x"}, 2, "specview: --port: '80x' is not a port number (0 to 65535)\n"},
      {{"--port"}, 2, "specview: --port needs a value\n"},
      {{"--bind", "example.com"}, 2,
       "specview: --bind: 'example.com' is not an IPv4 or IPv6 address (127.0.0.1 for this "
       "machine only, 0.0.0.0 for every interface)\n"},
      {{"--store", "x"}, 2, "specview: unknown argument '--store' (specview --help lists the options)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), program("specview"));
    const RunResult r = testsupport::run(argv, env_);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  const RunResult help = testsupport::run({program("specview"), "--help"}, env_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: specview [--port N] [--bind ADDRESS]\n", 0), 0u);
  // No store: said at the start, nothing made.
  FILE_STORE_ONLY();
  testsupport::RunOptions none = env_;
  none.env["SPECSTORE"] = (dir_ / "none.db").string();
  const RunResult r = testsupport::run({program("specview"), "--port", "0"}, none);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "specview: cannot open the store: no store: " + (dir_ / "none.db").string() +
                       " does not exist (SPECSTORE names it; specstore create makes one)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.db"));
}

}  // namespace
