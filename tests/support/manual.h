// What a manual page (docs/NAME.1) says, for the tests that hold a program to it.
#pragma once

#include <regex>
#include <set>
#include <string>

#include "run.h"

namespace testsupport {

// The option names (--from, -o, ...) the OPTIONS section of a manual page lists: every
// option named on the tag line after a .TP.
inline std::set<std::string> manual_options(const std::string& page) {
  const std::string text = read_file(page);
  std::set<std::string> names;
  const size_t begin = text.find("\n.SH OPTIONS\n");
  if (begin == std::string::npos) return names;
  const size_t end = text.find("\n.SH ", begin + 1);
  const std::string section = text.substr(begin, end == std::string::npos ? end : end - begin);
  const std::regex tag(R"(\n\.TP\n\.B[IR]?\s([^\n]*))");
  const std::regex name(R"((?:^|[\s"])((?:\\-){1,2}[a-z0-9][a-z0-9\\-]*))");
  for (std::sregex_iterator t(section.begin(), section.end(), tag), e; t != e; ++t) {
    const std::string line = (*t)[1];
    for (std::sregex_iterator n(line.begin(), line.end(), name); n != e; ++n) {
      std::string o = (*n)[1];
      for (size_t p; (p = o.find("\\-")) != std::string::npos;) o.replace(p, 2, "-");
      names.insert(o);
    }
  }
  return names;
}

}  // namespace testsupport
