/*
 * Runs the specview HTTP server. It parses the options, opens and checks the store, loads the
 * nuclide library and finds the analysis worker before listening. Every request passes the
 * pre-routing handler first: for a loopback bind it checks the Host header against the addresses
 * filled in after binding, and for a network bind it asks for the token as a parameter or a
 * cookie. The /api routes refuse unknown or repeated parameters and answer JSON from Catalog, the
 * nuclide library or AnalysisRunner. Other GETs get built-in assets, write methods get 405, and a
 * thread of its own stops the server on SIGINT or SIGTERM.
 */
#include "specview/server.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <thread>

#include "analysis/nuclides.h"
#include "analysis/report.h"
#include "specview/analysis_runner.h"
#include "specview/assets.h"
#include "specview/catalog.h"
#include "specview/hex.h"
#include "specview/json.h"
#include "specview/options.h"
#include "specview/readonly_store.h"
#include "specview/token.h"
#include "store/sqlite_store.h"

namespace specview {

namespace {

// Bounds of every request. A request is a GET of a short URL: its body, its URL and its
// headers are small, and a client that stops sending or receiving for these times loses
// its connection (and the worker thread it held).
constexpr std::size_t kMaxBody = 4096;
// Seconds, passed to set_read_timeout and set_write_timeout with zero microseconds.
constexpr int kReadTimeoutS = 5;
constexpr int kWriteTimeoutS = 20;
constexpr int kKeepAliveS = 5;
// After this many requests on one connection it is closed, so no client keeps a worker thread for
// good.
constexpr std::size_t kKeepAliveRequests = 100;
// Worker threads: one a connection being served, so that a slow client holds one of them
// and not the others (a browser opens six connections to a server).
constexpr std::size_t kThreads = 32;

// Scripts, styles and fetches may come from this origin only, images also from data: URLs, and the
// page cannot be framed or post forms.
const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const char* const kTokenCookie = "specview_token";

// Prints the message with the program prefix and returns 2, the exit status kUsage gives for a
// failed start.
int fail(const std::string& message) {
  std::fprintf(stderr, "specview: %s\n", message.c_str());
  return 2;
}

// Every API reply is marked no-store, so a browser keeps no copy of store contents.
void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(r.body, "application/json");
}

Reply bad_request(const std::string& text) { return {400, json_error(text)}; }

// A spectrum (or curve) name given as hexadecimal bytes in parameter `param`.
std::optional<std::string> hex_param(const httplib::Request& req, const char* param,
                                     bool required, std::string& error) {
  // A missing optional parameter yields an empty name, which the analysis takes as no curve; a
  // missing required one yields nullopt with error set.
  if (!req.has_param(param)) {
    if (required) error = "parameter '" + std::string(param) + "' missing";
    return required ? std::nullopt : std::optional<std::string>(std::string());
  }
  auto bytes = from_hex(req.get_param_value(param));
  // An odd digit count fails from_hex; a decoded name longer than store::kMaxName is refused
  // before any store access.
  if (!bytes) error = "parameter '" + std::string(param) + "' is not hexadecimal bytes";
  else if (required && bytes->empty()) error = "parameter '" + std::string(param) + "' is empty";
  else if (bytes->size() > store::kMaxName)
    error = "parameter '" + std::string(param) + "' names more than " +
            std::to_string(store::kMaxName) + " bytes: no such name in a store";
  // Returns nullopt whenever error is set, so callers test the optional and then read error.
  return error.empty() ? bytes : std::nullopt;
}

// Any kind other than x-ray or annihilation is reported as gamma.
const char* kind_text(analysis::LineKind k) {
  switch (k) {
    case analysis::LineKind::xray: return "x-ray";
    case analysis::LineKind::annihilation: return "annihilation";
    default: return "gamma";
  }
}

// Built once at start; the /api/nuclides route then sends the same text on every request.
std::string nuclides_json(const analysis::NuclideLibrary& lib) {
  std::string o = "{\"library\": " + json_text(lib.version()) + ", \"nuclides\": [";
  bool first = true;
  for (const auto& n : lib.nuclides()) {
    o += first ? "" : ", ";
    first = false;
    o += "{\"name\": " + json_text(n.name) + ", \"half_life\": " + json_text(n.half_life_text) +
         "}";
  }
  return o + "]}\n";
}

std::string lines_json(const analysis::Nuclide& n) {
  using analysis::report::json_number;
  std::string o = "{\"name\": " + json_text(n.name) + ", \"lines\": [";
  for (std::size_t i = 0; i < n.lines.size(); ++i) {
    const auto& l = n.lines[i];
    o += (i ? ",\n" : "\n");
    o += "{\"energy\": " + json_number(l.energy_keV) + ", \"intensity\": " +
         json_number(l.intensity) + ", \"kind\": \"" + kind_text(l.kind) + "\", \"label\": " +
         json_text(l.label) + "}";
  }
  return o + "]}\n";
}

// The value of cookie `name` in the request's Cookie header, or "".
std::string cookie(const httplib::Request& req, std::string_view name) {
  // Splits on ';', drops leading spaces and matches name followed by '='; the first match wins,
  // and a cookie such as specview_token2 does not match.
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
  }
  return "";
}

// The addresses a page from this machine reaches a loopback specview by. Any other Host is
// a page of elsewhere that had a name of its own resolve to this machine (DNS rebinding):
// refused, so that no web site can read the store through the user's browser.
std::vector<std::string> loopback_hosts(const std::string& bind, int port) {
  // Each host appears with and without ":port", since a Host header may leave the port out; an
  // IPv6 bind is bracketed as Host writes it: ::1 on port 8765 gives "[::1]" and "[::1]:8765".
  const std::string p = ":" + std::to_string(port);
  std::vector<std::string> hosts = {"127.0.0.1", "localhost", "[::1]"};
  hosts.push_back(bind.find(':') != std::string::npos ? "[" + bind + "]" : bind);
  const std::size_t n = hosts.size();
  for (std::size_t i = 0; i < n; ++i) hosts.push_back(hosts[i] + p);
  return hosts;
}

}  // namespace

int run(int argc, char** argv) {
  Options opt;
  std::string error;
  // --help is acted on only after parsing, so a bad argument is reported even with --help.
  if (!parse_options(argc, argv, opt, error)) return fail(error);
  if (opt.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool open_to_network = classify_address(opt.bind) == Reach::kNetwork;
  // A token is made only for a network bind; an empty result means make_token failed, and then
  // specview does not listen at all.
  const std::string token = open_to_network ? make_token() : "";
  if (open_to_network && token.empty())
    return fail("no random token could be made (getrandom failed): not listening on " + opt.bind);

  // Must come before every store connection, including check below and the agents that workers
  // start, so that PGOPTIONS is in place when libpq reads it.
  make_server_connections_read_only();
  Catalog catalog(store::store_path());
  // Connecting once here makes a missing or unreadable store stop the start with status 2 instead
  // of failing every request.
  error = catalog.check();
  if (!error.empty())
    return fail("cannot open the store: " + error + " (SPECSTORE names it; specstore create makes one)");
  analysis::NuclideLibrary library;
  if (!analysis::load_library("", library, error)) return fail("nuclide library: " + error);
  const std::string nuclides = nuclides_json(library);
  AnalysisRunner analyses(beside_this_program("specview-analyze"));
  // X_OK checks now that the worker exists and may be run, not at the first analysis.
  if (::access(beside_this_program("specview-analyze").c_str(), X_OK) != 0)
    return fail("the analysis program specview-analyze is not beside specview (" +
                beside_this_program("specview-analyze") + "): install both together");

  // Ctrl-C and SIGTERM stop the server from a thread of their own (a signal handler may not).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so every thread, httplib's pool included, inherits the mask
  // and the signals stay pending for sigwait in the stopper.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // The pool of kThreads worker threads that serve connections.
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(kReadTimeoutS, 0);
  server.set_write_timeout(kWriteTimeoutS, 0);
  server.set_keep_alive_timeout(kKeepAliveS);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", kSecurityPolicy},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"}});

  int port = opt.port;
  // Captured by reference; filled after binding and before listening, so the handler never sees it
  // empty while serving.
  std::vector<std::string> hosts;  // filled once the port is known
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // With a loopback bind, a missing Host is let through and any other Host must equal an entry
    // of loopback_hosts, else 421.
    if (!open_to_network) {
      const std::string host = req.get_header_value("Host");
      bool ok = host.empty();
      for (const auto& h : hosts) ok = ok || host == h;
      if (!ok) {
        send(res, {421, json_error("this specview answers requests addressed to this machine "
                                   "only (Host 127.0.0.1 or localhost)")});
        return R::Handled;
      }
      return R::Unhandled;
    }
    // A valid token on / becomes an HttpOnly cookie with a 303 redirect back to /; on other paths
    // it just admits the request.
    if (req.has_param("token") && same_token(req.get_param_value("token"), token)) {
      if (req.path == "/") {
        // The token moves into a cookie, and out of the address bar and the history.
        res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + token +
                                         "; Path=/; HttpOnly; SameSite=Strict");
        res.set_redirect("/", 303);
        return R::Handled;
      }
      return R::Unhandled;
    }
    if (same_token(cookie(req, kTokenCookie), token)) return R::Unhandled;
    send(res, {401, json_error("this specview answers only requests that carry the token it "
                               "printed at its start: open the address it printed")});
    return R::Handled;
  });

  // Registers a GET route that refuses parameters outside params (token is always allowed) and
  // parameters given twice, and only then calls handler.
  auto api = [&](const char* pattern, std::initializer_list<std::string_view> params,
                 std::function<Reply(const httplib::Request&)> handler) {
    // Copied into a vector: the initializer_list's array ends with this call, while the route
    // lives on.
    std::vector<std::string_view> allowed(params);
    server.Get(pattern, [allowed, handler](const httplib::Request& req, httplib::Response& res) {
      for (const auto& [key, value] : req.params) {
        bool known = key == "token";
        for (std::string_view a : allowed) known = known || key == a;
        if (!known) return send(res, bad_request("unknown parameter '" + key + "'"));
        // req.params is a multimap; count finds a key given more than once.
        if (req.params.count(key) > 1)
          return send(res, bad_request("parameter '" + key + "' given more than once"));
      }
      send(res, handler(req));
    });
  };
  api("/api/spectra", {}, [&](const httplib::Request&) { return catalog.spectra(); });
  api("/api/curves", {}, [&](const httplib::Request&) { return catalog.curves(); });
  // The JSON built at start, sent unchanged.
  api("/api/nuclides", {}, [&](const httplib::Request&) { return Reply{200, nuclides}; });
  api("/api/spectrum", {"key"}, [&](const httplib::Request& req) {
    std::string why;
    const auto name = hex_param(req, "key", true, why);
    return name ? catalog.spectrum(*name) : bad_request(why);
  });
  api("/api/lines", {"nuclide"}, [&](const httplib::Request& req) {
    // The nuclide name comes as plain text, not hexadecimal, and is looked up as given.
    if (!req.has_param("nuclide")) return bad_request("parameter 'nuclide' missing");
    const std::string name = req.get_param_value("nuclide");
    const analysis::Nuclide* n = library.find(name);
    if (!n)
      return Reply{404, json_error("no nuclide '" + name +
                                   "' in the nuclide library (names as Cs-137)")};
    return Reply{200, lines_json(*n)};
  });
  api("/api/analysis", {"key", "curve"}, [&](const httplib::Request& req) {
    std::string why;
    const auto name = hex_param(req, "key", true, why);
    if (!name) return bad_request(why);
    // curve is optional: when absent it is the empty name, meaning no efficiency curve.
    const auto curve = hex_param(req, "curve", false, why);
    if (!curve) return bad_request(why);
    return analyses.run(*name, *curve);
  });
  // Registered after the API routes, so an unknown /api path gets a JSON 404 instead of reaching
  // the asset route below.
  server.Get("/api/.*", [](const httplib::Request& req, httplib::Response& res) {
    send(res, {404, json_error("no such request: " + req.path)});
  });
  // Any other path is looked up among the built-in assets only; nothing is read from disk.
  server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    const Asset* a = find_asset(req.path);
    if (!a) {
      res.status = 404;
      res.set_content("not found: specview serves its page and nothing else\n", "text/plain");
      return;
    }
    res.set_content(a->bytes.data(), a->bytes.size(), std::string(a->type).c_str());
  });
  const auto read_only = [](const httplib::Request&, httplib::Response& res) {
    send(res, {405, json_error("specview only reads the store: nothing can be changed here")});
  };
  // Every write method on any path gets 405.
  server.Post(".*", read_only);
  server.Put(".*", read_only);
  server.Delete(".*", read_only);
  server.Patch(".*", read_only);
  // Gives a JSON body to errors httplib raises itself, unless a handler already set one.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      send(res, {res.status, json_error("request refused (HTTP status " +
                                        std::to_string(res.status) + ")")});
  });
  // An exception in a handler becomes a generic 500 that does not show its text.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send(res, {500, json_error("specview failed on this request")});
      });

  // Port 0 takes any free port; the one taken is needed for the Host list and the printed address.
  if (opt.port == 0) {
    port = server.bind_to_any_port(opt.bind);
    if (port < 0) return fail("cannot listen on " + opt.bind);
  } else if (!server.bind_to_port(opt.bind, opt.port)) {
    return fail("cannot listen on " + opt.bind + " port " + std::to_string(opt.port) +
                " (in use? --port N takes another, --port 0 any free one)");
  }
  // Filled only now, once the real port is known, so a bind to port 0 lists the port actually
  // taken.
  hosts = loopback_hosts(opt.bind, port);

  // sigwait returns once SIGINT or SIGTERM is pending, which the mask set above allows; stop then
  // makes listen_after_bind return.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  const std::string host = opt.bind.find(':') != std::string::npos ? "[" + opt.bind + "]" : opt.bind;
  // With a network bind the token goes in the printed query; the pre-routing handler moves it into
  // a cookie on the first visit.
  std::printf("specview: the store %s, read-only, at http://%s:%d/%s\n", catalog.where().c_str(),
              host.c_str(), port, open_to_network ? ("?token=" + token).c_str() : "");
  if (open_to_network)
    std::printf("specview: listening on %s, reachable from other machines: only requests "
                "with the token above are answered\n",
                opt.bind.c_str());
  std::fflush(stdout);
  // Blocks until stop is called or listening fails.
  const bool ok = server.listen_after_bind();
  // The stopper waits for a signal that may never come when the server failed.
  if (!ok) {
    ::kill(::getpid(), SIGTERM);
  }
  // Joined on every path, so the stopper never outlives the server and stop_signals it refers to.
  stopper.join();
  return ok ? 0 : fail("the server stopped on an error");
}

}  // namespace specview
