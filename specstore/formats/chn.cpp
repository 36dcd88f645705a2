// The binary integer MCA spectrum (.chn): a 32-byte header, the counts as unsigned 32-bit
// integers, and an optional trailer with the energy calibration and the sample text.
// All fields little-endian.
#include <cmath>
#include <limits>

#include "specstore/formats/reading.h"

namespace specstore {

using namespace formats;

namespace {

constexpr uint64_t kHeaderBytes = 32;
constexpr int16_t kFileType = -1;         // header word 0 of every such file
constexpr int16_t kTrailerMarker = -102;  // first word of the calibration trailer
// Trailer layout (offsets from its start).
constexpr uint64_t kTrailerCalibration = 4;  // 3 IEEE floats c0 c1 c2
constexpr uint64_t kTrailerUnits = 28;       // NUL-terminated unit text
constexpr uint64_t kMaxUnits = 16;           // longest unit text taken from there
constexpr uint64_t kTrailerSample = 320;     // length byte + up to 63 characters
constexpr uint64_t kMaxSample = 63;
constexpr uint64_t kTrailerDetector = 256;  // length byte + up to 63 characters
// Header fields of the acquisition.
constexpr uint64_t kStartSeconds = 6;  // char[2] "ss"
constexpr uint64_t kRealTicks = 8;     // int32, units of 20 ms
constexpr uint64_t kLiveTicks = 12;    // int32, units of 20 ms
constexpr uint64_t kStartDate = 16;    // char[8] "DDMMMYY" + century ('1': 20xx)
constexpr uint64_t kStartTime = 24;    // char[4] "hhmm"
constexpr double kTicksPerSecond = 50.0;

bool two_digits(std::string_view t, size_t at, int& v) {
  if (t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return false;
  v = (t[at] - '0') * 10 + (t[at + 1] - '0');
  return true;
}

// The start of acquisition from the header's texts, local time; empty when they do not
// hold a real date and time (a writer that left them blank).
std::string start_of(const Bytes& b) {
  static const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string_view date = b.text(kStartDate, 8, "start date");
  const std::string_view time = b.text(kStartTime, 4, "start time");
  const std::string_view secs = b.text(kStartSeconds, 2, "start seconds");
  int d, yy, h, mi, s, m = 0;
  if (!two_digits(date, 0, d) || !two_digits(date, 5, yy) || !two_digits(time, 0, h) ||
      !two_digits(time, 2, mi) || !two_digits(secs, 0, s))
    return {};
  for (int i = 0; i < 12; ++i) {
    bool same = true;
    for (int k = 0; k < 3; ++k)
      same = same && (date[2 + static_cast<size_t>(k)] | 0x20) == kMonths[i][k];
    if (same) m = i + 1;
  }
  const int year = (date[7] == '1' ? 2000 : 1900) + yy;
  if (m == 0 || !valid_time(year, m, d, h, mi, s)) return {};
  return start_text(year, m, d, h, mi, s, "", false);
}

// A length-prefixed text of the trailer, control characters as blanks, trimmed.
std::string trailer_text(const Bytes& b, uint64_t at, const char* what) {
  std::string out;
  if (!b.has(at, 1)) return out;
  uint64_t len = std::min<uint64_t>(b.u8(at, what), kMaxSample);
  if (!b.has(at + 1, len)) return out;
  for (char c : b.text(at + 1, len, what))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return std::string(trim(out));
}

}  // namespace

// Reads one spectrum. The channel offset of the header becomes the first channel. A
// calibration of (0, 1, 0) or (0, 0, 0) is the writer's "not calibrated" and gives none.
// Counts above 2^31 - 1 cannot be held by the store and are refused. The header gives the
// live and real time and the start (local time); the trailer the detector text.
std::vector<Spectrum> read_chn(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options) {
  Bytes b(filename, bytes);
  b.need(0, kHeaderBytes, "the 32-byte header");
  int16_t type = b.i16(0, "file type");
  if (type != kFileType)
    fail_byte(filename, 0, "file type " + std::to_string(type) + " where -1 marks a .chn file");
  Spectrum s;
  s.first = b.u16(28, "channel offset");
  uint16_t n = b.u16(30, "channel count");
  if (n == 0) fail_byte(filename, 30, "channel count 0");
  check_budget(filename, n, options);
  uint64_t data_end = kHeaderBytes + 4ull * n;
  b.need(kHeaderBytes, 4ull * n, "the counts");
  s.count = n;
  s.counts.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t off = kHeaderBytes + 4 * i;
    uint32_t v = b.u32(off, "count");
    if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
      fail_byte(filename, off, "count " + std::to_string(v) + " outside 32-bit signed integers");
    s.counts[i] = static_cast<int32_t>(v);
  }
  // The trailer is optional; one that does not start with its marker is ignored.
  if (b.has(data_end, kTrailerCalibration + 12) &&
      b.i16(data_end, "trailer marker") == kTrailerMarker) {
    Calibration cal;
    for (int i = 0; i < 3; ++i) {
      uint64_t off = data_end + kTrailerCalibration + 4 * static_cast<uint64_t>(i);
      cal.c[i] = b.f32(off, "calibration coefficient");
      if (!std::isfinite(cal.c[i]))
        fail_byte(filename, off, "calibration coefficient is not a finite number");
    }
    cal.ncoef = 3;
    bool identity = cal.c[0] == 0.0f && cal.c[1] == 1.0f && cal.c[2] == 0.0f;
    if (b.has(data_end + kTrailerUnits, 1)) {
      uint64_t len = std::min<uint64_t>(kMaxUnits, b.size() - (data_end + kTrailerUnits));
      std::string_view text = b.text(data_end + kTrailerUnits, len, "units");
      text = text.substr(0, text.find('\0'));
      bool printable = true;
      for (char c : text) printable = printable && c > 0x20 && c < 0x7f;
      if (printable) cal.units = std::string(text);
    }
    if (!identity && !all_zero(cal.c, 3)) s.calibration = cal;
    s.title = trailer_text(b, data_end + kTrailerSample, "sample text");
    s.acquisition.detector = trailer_text(b, data_end + kTrailerDetector, "detector text");
  }
  // Times in ticks of 20 ms; a negative one is not a time and stays unknown.
  const int32_t real = static_cast<int32_t>(b.u32(kRealTicks, "real time"));
  const int32_t live = static_cast<int32_t>(b.u32(kLiveTicks, "live time"));
  if (real >= 0) s.acquisition.real_time = real / kTicksPerSecond;
  if (live >= 0) s.acquisition.live_time = live / kTicksPerSecond;
  s.acquisition.start = start_of(b);
  s.acquisition.start_is_local = !s.acquisition.start.empty();
  std::vector<Spectrum> out;
  out.push_back(std::move(s));
  return out;
}

}  // namespace specstore
