// The plain ASCII spectrum with its times in front (.asc): real time, live time, then one
// count a line. The two times stand in the slots of channels 0 and 1, so line k of the file
// is channel k - 1 and the counts begin at channel 2.
#include <cmath>

#include "specstore/formats/reading.h"

namespace specstore {

using namespace formats;

namespace {

// First channel of the counts: lines 1 and 2 are the times.
constexpr int32_t kFirstChannel = 2;

// A time of the first two lines: one number, finite and not negative.
std::optional<double> time_line(std::string_view line) {
  auto tok = first_tokens(line, 2);
  double v = 0.0;
  if (tok.size() != 1 || parse_double(tok[0], v) != NumberStatus::Ok || !(v >= 0.0))
    return std::nullopt;
  return v;
}

}  // namespace

std::vector<Spectrum> read_asc(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options) {
  LineScanner scanner(bytes);
  Spectrum s;
  s.first = kFirstChannel;
  const char* what[2] = {"real time", "live time"};
  double times[2] = {0.0, 0.0};
  for (int i = 0; i < 2; ++i) {
    auto line = scanner.next();
    if (!line) fail(filename, "no " + std::string(what[i]) + " line");
    auto v = time_line(*line);
    if (!v)
      fail_line(filename, scanner.line_number(),
                std::string(what[i]) + " " + quoted(*line) + " is not a number of seconds");
    times[i] = *v;
  }
  if (times[1] > times[0])
    fail_line(filename, 2,
              "live time " + seconds_text(times[1]) + " s above the real time " +
                  seconds_text(times[0]) + " s");
  s.acquisition.real_time = times[0];
  s.acquisition.live_time = times[1];
  int64_t blank_line = 0;
  while (auto line = scanner.next()) {
    const int64_t n = scanner.line_number();
    auto tok = first_tokens(*line, 2);
    if (tok.empty()) {
      if (blank_line == 0) blank_line = n;
      continue;
    }
    if (blank_line != 0) fail_line(filename, blank_line, "empty line between counts");
    if (tok.size() != 1) fail_line(filename, n, "expected one count, found more values");
    if (static_cast<int64_t>(s.counts.size()) >= kMaxChannels)
      fail_line(filename, n, "more than " + std::to_string(kMaxChannels) + " channels");
    check_budget(filename, static_cast<int64_t>(s.counts.size()) + 1, options);
    s.counts.push_back(count_at_line(filename, n, tok[0]));
  }
  if (s.counts.empty()) fail(filename, "no counts after the two times");
  s.count = static_cast<int32_t>(s.counts.size());
  std::vector<Spectrum> out;
  out.push_back(std::move(s));
  return out;
}

}  // namespace specstore
