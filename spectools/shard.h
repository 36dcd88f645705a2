// Shares of a list of work items for runs that a cluster's scheduler spreads over hosts:
// "--shard I/N" takes items I, I+N, I+2N, ... (1-based), so that N runs together take every
// item exactly once and each gets a like share of a list sorted by size.
#pragma once

#include <charconv>
#include <cstddef>
#include <string_view>

namespace spectools {

// Largest number of shards.
inline constexpr std::size_t kMaxShards = 100000;

// True when item k (0-based) belongs to shard i of n (1 <= i <= n).
inline bool in_shard(std::size_t k, std::size_t i, std::size_t n) { return k % n == i - 1; }

// Parses "I/N" (1 <= I <= N <= kMaxShards); false when malformed.
inline bool parse_shard(std::string_view text, std::size_t& i, std::size_t& n) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto num = [](std::string_view s, std::size_t& v) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  return num(text.substr(0, slash), i) && num(text.substr(slash + 1), n) && n >= 1 &&
         n <= kMaxShards && i >= 1 && i <= n;
}

}  // namespace spectools
