/*
 * Reads specview's command line and classifies bind addresses. parse_options resets the options,
 * then walks argv accepting only --help/-h, --port and --bind, each value option consuming the
 * next argument; the first problem stops parsing with a message naming it. classify_address
 * decides whether an address reaches only this machine, which the server uses to decide whether to
 * ask for a token.
 */
#include "specview/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace specview {

const char* const kUsage =
    "Usage: specview [--port N] [--bind ADDRESS]\n"
    "Shows the store that SPECSTORE names (a file or a server) in a web browser, read-only:\n"
    "the list of spectra, each spectrum's plot, its analysis (as specanalyze NAME), the\n"
    "lines of a nuclide, a peak's region fit. Prints the address to open; Ctrl-C stops it.\n"
    "  --port N          port to listen on (default 8765; 0: any free port)\n"
    "  --bind ADDRESS    address to listen on (default 127.0.0.1: this machine only). Any\n"
    "                    other than a loopback address lets other machines in: specview\n"
    "                    then prints a token with the address, and answers only requests\n"
    "                    that carry it\n"
    "Exit status: 0 after a stop by Ctrl-C or SIGTERM, 2 when it cannot start.\n";

bool parse_options(int argc, char** argv, Options& out, std::string& error) {
  // Resets to the defaults first, so nothing from an earlier call survives.
  out = Options{};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // --help only sets a flag: the remaining arguments are still checked, so "--help --port x"
    // still fails.
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    if (a != "--port" && a != "--bind") {
      error = "unknown argument '" + std::string(a) + "' (specview --help lists the options)";
      return false;
    }
    if (i + 1 >= argc) {
      error = std::string(a) + " needs a value";
      return false;
    }
    const std::string_view v = argv[++i];
    if (a == "--port") {
      int port = -1;
      // from_chars must consume the whole value: "80x" stops at x and is refused, as are "-1" and
      // "65536"; "0" asks for any free port.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535) {
        error = "--port: '" + std::string(v) + "' is not a port number (0 to 65535)";
        return false;
      }
      out.port = port;
    } else {
      out.bind = std::string(v);
      // An unusable --bind address is reported here, before anything starts.
      if (classify_address(out.bind) == Reach::kInvalid) {
        error = "--bind: '" + out.bind +
                "' is not an IPv4 or IPv6 address (127.0.0.1 for this machine only, 0.0.0.0 "
                "for every interface)";
        return false;
      }
    }
  }
  return true;
}

Reach classify_address(const std::string& address) {
  // localhost is the only name accepted; any other name fails both inet_pton calls and is invalid.
  if (address == "localhost") return Reach::kLoopback;
  unsigned char v4[4], v6[16];
  if (::inet_pton(AF_INET, address.c_str(), v4) == 1)
    return v4[0] == 127 ? Reach::kLoopback : Reach::kNetwork;
  if (::inet_pton(AF_INET6, address.c_str(), v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, kLoop, 16) == 0 ? Reach::kLoopback : Reach::kNetwork;
  }
  return Reach::kInvalid;
}

}  // namespace specview
