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
constexpr int16_t kFileType = -1;          // header word 0 of every such file
constexpr int16_t kTrailerMarker = -102;   // first word of the calibration trailer
// Trailer layout (offsets from its start).
constexpr uint64_t kTrailerCalibration = 4;    // 3 IEEE floats c0 c1 c2
constexpr uint64_t kTrailerUnits = 28;         // NUL-terminated unit text
constexpr uint64_t kMaxUnits = 16;             // longest unit text taken from there
constexpr uint64_t kTrailerSample = 320;       // length byte + up to 63 characters
constexpr uint64_t kMaxSample = 63;

}  // namespace

// Reads one spectrum. The channel offset of the header becomes the first channel. A
// calibration of (0, 1, 0) or (0, 0, 0) is the writer's "not calibrated" and gives none.
// Counts above 2^31 - 1 cannot be held by the store and are refused.
std::vector<Spectrum> read_chn(std::string_view filename, std::span<const uint8_t> bytes) {
  Bytes b(filename, bytes);
  b.need(0, kHeaderBytes, "the 32-byte header");
  int16_t type = b.i16(0, "file type");
  if (type != kFileType) fail_byte(filename, 0, "file type " + std::to_string(type) + " where -1 marks a .chn file");
  Spectrum s;
  s.first = b.u16(28, "channel offset");
  uint16_t n = b.u16(30, "channel count");
  if (n == 0) fail_byte(filename, 30, "channel count 0");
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
  if (b.has(data_end, kTrailerCalibration + 12) && b.i16(data_end, "trailer marker") == kTrailerMarker) {
    Calibration cal;
    for (int i = 0; i < 3; ++i) {
      uint64_t off = data_end + kTrailerCalibration + 4 * static_cast<uint64_t>(i);
      cal.c[i] = b.f32(off, "calibration coefficient");
      if (!std::isfinite(cal.c[i])) fail_byte(filename, off, "calibration coefficient is not a finite number");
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
    if (b.has(data_end + kTrailerSample, 1)) {
      uint64_t len = std::min<uint64_t>(b.u8(data_end + kTrailerSample, "sample length"), kMaxSample);
      if (b.has(data_end + kTrailerSample + 1, len)) {
        std::string_view text = b.text(data_end + kTrailerSample + 1, len, "sample text");
        for (char c : text) s.title += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
        s.title = std::string(trim(s.title));
      }
    }
  }
  std::vector<Spectrum> out;
  out.push_back(std::move(s));
  return out;
}

}  // namespace specstore
