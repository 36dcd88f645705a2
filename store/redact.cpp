// Connection strings in messages, without their passwords.
#include <string>
#include <string_view>

#include "store/admin.h"

namespace store {

namespace {

constexpr const char* kHidden = "***";

// Lower-case ASCII copy: keywords, the scheme and parameter names are compared without
// regard to case (libpq refuses "PASSWORD=", and its message must not show the value).
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A URI: postgresql://[user[:password]@]host[:port][,...][/dbname][?key=value&...]
std::string redact_uri(std::string_view s) {
  const size_t scheme = s.find("://");
  std::string out(s.substr(0, scheme + 3));
  std::string_view rest = s.substr(scheme + 3);
  const size_t path = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    const size_t colon = user.find(':');
    if (colon != std::string_view::npos) out += std::string(user.substr(0, colon)) + ":" + kHidden;
    else out += std::string(user);
    out += std::string(authority.substr(at));
  } else {
    out += std::string(authority);
  }
  if (path == std::string_view::npos) return out;
  std::string_view tail = rest.substr(path);
  const size_t q = tail.find('?');
  out += std::string(tail.substr(0, q));
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = tail.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (lower(kv.substr(0, 9)) == "password=") out += std::string(kv.substr(0, 9)) + kHidden;
    else out += std::string(kv);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

// key=value pairs; a value may be single-quoted, with \' and \\ inside. clean becomes false
// when the text is not entirely such pairs (a word without '=', an unclosed quote).
std::string redact_pairs(std::string_view s, bool& clean) {
  clean = true;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n') {
      out += s[i++];
      continue;
    }
    const size_t key_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ' ') ++i;
    const std::string_view key = s.substr(key_start, i - key_start);
    std::string head(key);
    while (i < s.size() && s[i] == ' ') head += s[i++];
    if (i < s.size() && s[i] == '=') head += s[i++];
    else clean = false;
    if (key.empty()) clean = false;
    while (i < s.size() && s[i] == ' ') head += s[i++];
    const size_t value_start = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (i < s.size()) ++i;
      else clean = false;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n')
        i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
    }
    out += head;
    out += lower(key) == "password" ? std::string(kHidden)
                             : std::string(s.substr(value_start, i - value_start));
  }
  return out;
}

}  // namespace

std::string redact_conninfo(std::string_view conninfo) {
  const std::string low = lower(conninfo);
  if (low.rfind("postgresql://", 0) == 0 || low.rfind("postgres://", 0) == 0)
    return redact_uri(conninfo);
  bool clean = true;
  std::string out = redact_pairs(conninfo, clean);
  // A text that does not read as pairs cannot be redacted piece by piece: when it mentions
  // a password anywhere, none of it is shown.
  if (!clean && low.find("pass") != std::string::npos)
    return std::string(kHidden) + " (not shown: it cannot be read as key=value pairs and names a password)";
  return out;
}

}  // namespace store
