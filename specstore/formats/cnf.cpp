// The sectioned binary spectrum format (.cnf), in the subset that is known field by field:
// the section directory, the parameter section (channel count, title, energy calibration,
// live and real time and start) and the channel-data section. Integers are little-endian; reals are
// PDP-11 F_floating.
#include <bit>
#include <cmath>
#include <limits>

#include "specstore/formats/reading.h"

namespace specstore {

using namespace formats;

namespace {

constexpr uint64_t kDirectory = 0x70;    // first directory entry
constexpr uint64_t kEntryBytes = 0x30;   // size of a directory entry
constexpr uint64_t kEntryOffset = 0x0A;  // entry field: section offset (uint32)
// Directory entries examined at most; real files hold about twenty.
constexpr int kMaxSections = 1024;
constexpr uint32_t kParameters = 0x00012000;
constexpr uint32_t kChannelData = 0x00012005;
// Parameter section fields (offsets from its start P).
constexpr uint64_t kCalibrationPointer = 0x22;  // uint16, relative to P + 0x30
constexpr uint64_t kRecordBase = 0x30;
constexpr uint64_t kTitle = 0x30;  // char[32], blank padded
constexpr uint64_t kTitleBytes = 32;
constexpr uint64_t kChannelCount = 0xB9;  // uint32, unaligned
constexpr uint64_t kCalibration = 0x44;   // 4 PDP-11 floats from the calibration record
constexpr uint64_t kTimePointer = 0x24;   // uint16, relative to P + 0x30
// Time record fields (offsets from its start T): start as 100 ns ticks since 1858-11-17
// 00:00 local time, then real and live time negated, in 100 ns ticks.
constexpr uint64_t kStart = 1;
constexpr uint64_t kReal = 9;
constexpr uint64_t kLive = 17;
constexpr int64_t kTicksPerSecond = 10000000;
// Channel data start this far into their section.
constexpr uint64_t kDataStart = 0x200;

// A PDP-11 F_floating value: the two little-endian 16-bit words swapped give an IEEE
// binary32 pattern of four times the value (the exponent biases differ by two). The
// division by four is exact for every value a calibration holds.
float pdp11_float(const Bytes& b, uint64_t offset) {
  uint32_t raw = b.u32(offset, "calibration coefficient");
  uint32_t swapped = (raw >> 16) | (raw << 16);
  float v = std::bit_cast<float>(swapped) / 4.0f;
  if (!std::isfinite(v))
    fail_byte(b.filename(), offset, "calibration coefficient is not a finite number");
  return v;
}

// A duration of the time record: stored negated; a value that is not a negative number of
// ticks is not a time and stays unknown (NaN).
double duration(const Bytes& b, uint64_t at) {
  if (!b.has(at, 8)) return std::numeric_limits<double>::quiet_NaN();
  const uint64_t raw = b.u32(at, "time") | (uint64_t{b.u32(at + 4, "time")} << 32);
  const int64_t v = static_cast<int64_t>(raw);
  if (v > 0 || v == std::numeric_limits<int64_t>::min())
    return std::numeric_limits<double>::quiet_NaN();
  // Divided once, so that 8414200000 ticks give the double nearest 841.42.
  return static_cast<double>(-v) / static_cast<double>(kTicksPerSecond);
}

// The start of the time record, local time with the fraction the ticks give; empty when
// it is not a date of years 1858 to 9999.
std::string start_of(const Bytes& b, uint64_t at) {
  if (!b.has(at, 8)) return {};
  const uint64_t ticks = b.u32(at, "start") | (uint64_t{b.u32(at + 4, "start")} << 32);
  const uint64_t secs = ticks / kTicksPerSecond;
  const uint64_t frac = ticks % kTicksPerSecond;
  // 1858-11-17 is day -40587 of the calendar that counts from 1970-01-01.
  const uint64_t days = secs / 86400;
  if (days > 3000000) return {};
  int64_t y;
  int m, d;
  civil_from_days(static_cast<int64_t>(days) - 40587, y, m, d);
  const int sod = static_cast<int>(secs % 86400);
  if (y > 9999) return {};
  std::string fraction;
  if (frac) {
    fraction = std::to_string(frac + kTicksPerSecond).substr(1);  // seven digits
    while (fraction.back() == '0') fraction.pop_back();
    fraction.insert(fraction.begin(), '.');
  }
  return start_text(y, m, d, sod / 3600, sod / 60 % 60, sod % 60, fraction, false);
}

}  // namespace

// Reads the one spectrum of the file: channel count and calibration from the first
// parameter section, counts from the first channel-data section. A calibration of
// (0, 1, 0, 0) or all zeros is the converter's "not calibrated" and gives none; otherwise
// the four coefficients are kept without their trailing zeros (at least two), in keV.
std::vector<Spectrum> read_cnf(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options) {
  Bytes b(filename, bytes);
  uint64_t params = 0, data = 0;
  bool have_params = false, have_data = false;
  for (int i = 0; i < kMaxSections; ++i) {
    uint64_t entry = kDirectory + kEntryBytes * static_cast<uint64_t>(i);
    if (!b.has(entry, kEntryBytes)) break;
    uint32_t id = b.u32(entry, "section id");
    if (id == 0) break;
    uint64_t offset = b.u32(entry + kEntryOffset, "section offset");
    if (id == kParameters && !have_params) params = offset, have_params = true;
    if (id == kChannelData && !have_data) data = offset, have_data = true;
  }
  if (!have_params)
    fail_byte(filename, kDirectory, "no parameter section in the section directory");
  if (!have_data)
    fail_byte(filename, kDirectory, "no channel-data section in the section directory");

  uint32_t n = b.u32(params + kChannelCount, "channel count");
  if (n == 0) fail_byte(filename, params + kChannelCount, "channel count 0");
  if (n > kMaxChannels)
    fail_byte(filename, params + kChannelCount,
              "channel count " + std::to_string(n) + " exceeds the limit of " +
                  std::to_string(kMaxChannels));
  check_budget(filename, n, options);
  uint64_t start = data + kDataStart;
  b.need(start, 4ull * n, "the counts");

  Spectrum s;
  s.first = 0;
  s.count = static_cast<int32_t>(n);
  s.counts.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t off = start + 4 * i;
    uint32_t v = b.u32(off, "count");
    if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
      fail_byte(filename, off, "count " + std::to_string(v) + " outside 32-bit signed integers");
    s.counts[i] = static_cast<int32_t>(v);
  }

  std::string_view title = b.text(params + kTitle, kTitleBytes, "title");
  for (char c : title) s.title += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  s.title = std::string(trim(s.title));

  uint64_t cal_record =
      params + kRecordBase + b.u16(params + kCalibrationPointer, "calibration pointer");
  Calibration cal;
  for (int i = 0; i < 4; ++i)
    cal.c[i] = pdp11_float(b, cal_record + kCalibration + 4 * static_cast<uint64_t>(i));
  bool identity = cal.c[0] == 0.0f && cal.c[1] == 1.0f && cal.c[2] == 0.0f && cal.c[3] == 0.0f;
  if (!identity && !all_zero(cal.c, 4)) {
    cal.ncoef = 4;
    // Drop trailing zeros, a -0 among them: the dropped ones read as +0 like any
    // coefficient beyond ncoef.
    while (cal.ncoef > 2 && cal.c[cal.ncoef - 1] == 0.0f) cal.c[--cal.ncoef] = 0.0f;
    cal.units = "keV";
    s.calibration = cal;
  }
  // The time record; a file too short for it keeps its spectrum without times.
  const uint64_t times = params + kRecordBase + b.u16(params + kTimePointer, "time pointer");
  s.acquisition.real_time = duration(b, times + kReal);
  s.acquisition.live_time = duration(b, times + kLive);
  s.acquisition.start = start_of(b, times + kStart);
  s.acquisition.start_is_local = !s.acquisition.start.empty();
  std::vector<Spectrum> out;
  out.push_back(std::move(s));
  return out;
}

}  // namespace specstore
