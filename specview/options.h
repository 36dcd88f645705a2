// The command line of specview, read strictly: an unknown option, a missing or unreadable
// value is an error naming it.
#pragma once

#include <string>

namespace specview {

// The port specview listens on unless --port says otherwise.
inline constexpr int kDefaultPort = 8765;

struct Options {
  int port = kDefaultPort;  // 0: any free port (the one taken is printed)
  std::string bind = "127.0.0.1";
  bool help = false;
};

// Reads argv[1..argc-1]. On failure returns false with `error` saying what is wrong.
bool parse_options(int argc, char** argv, Options& out, std::string& error);

// How an address given to --bind is reached.
enum class Reach {
  kLoopback,  // this machine only (127.0.0.0/8, ::1, localhost)
  kNetwork,   // other machines too: a token is then asked for
  kInvalid,   // not a numeric IPv4 or IPv6 address, nor localhost
};
Reach classify_address(const std::string& address);

extern const char* const kUsage;

}  // namespace specview
