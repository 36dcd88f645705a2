// The messages between a program and the store agent (specstore-pg), which speaks to a
// server store for programs that are linked without the server's client library.
//
// A message is a 32-bit length (little-endian) followed by that many bytes: integers
// little-endian, a text or byte string as its 32-bit length and its bytes, an array of
// counts as its 32-bit element count and the elements. A request starts with the operation
// code; a reply with the status, then the failure text when the status is not 0, else the
// results.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace store::wire {

enum class Op : uint8_t {
  kConnect = 1,
  kDisconnect,
  kRelease,
  kFind,
  kRename,
  kExtent,
  kExtremes,
  kSetExtremes,
  kRead,
  kWrite,
  kDefine,
  kGetText,
  kSetText,
  kGetAcquisition,
  kSetAcquisition,
  kGetWidth,
  kSetWidth,
  kGetCurve,
  kPutCurve,
  kCurveNames,
  kRemoveCurve,
};

// Largest message either side accepts (bytes): the largest spectrum and some room.
inline constexpr uint32_t kMaxMessage = (64u << 20) + 4096;

class Writer {
 public:
  Writer& u8(uint8_t v) {
    buf_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& i32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>(u >> (8 * i)));
    return *this;
  }
  Writer& f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>(u >> (8 * i)));
    return *this;
  }
  Writer& str(std::string_view s) {
    i32(static_cast<int32_t>(s.size()));
    buf_.append(s);
    return *this;
  }
  Writer& counts(const int32_t* v, size_t n) {
    i32(static_cast<int32_t>(n));
    for (size_t i = 0; i < n; ++i) i32(v[i]);
    return *this;
  }
  // The framed message: length, then the bytes.
  std::string frame() const {
    std::string out(4, '\0');
    const uint32_t n = static_cast<uint32_t>(buf_.size());
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
    return out + buf_;
  }

 private:
  std::string buf_;
};

// Reads the fields of one message; a read past its end sets bad() and yields zeros.
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}
  bool bad() const { return bad_; }
  bool at_end() const { return p_ == d_.size(); }
  uint8_t u8() {
    if (p_ + 1 > d_.size()) return bad_ = true, 0;
    return static_cast<uint8_t>(d_[p_++]);
  }
  int32_t i32() {
    if (p_ + 4 > d_.size()) return bad_ = true, 0;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
      u |= uint32_t{static_cast<unsigned char>(d_[p_ + static_cast<size_t>(i)])} << (8 * i);
    p_ += 4;
    return static_cast<int32_t>(u);
  }
  double f64() {
    if (p_ + 8 > d_.size()) return bad_ = true, 0.0;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i)
      u |= uint64_t{static_cast<unsigned char>(d_[p_ + static_cast<size_t>(i)])} << (8 * i);
    p_ += 8;
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }
  std::string str() {
    const int32_t n = i32();
    if (n < 0 || p_ + static_cast<size_t>(n) > d_.size()) return bad_ = true, std::string();
    std::string s(d_.substr(p_, static_cast<size_t>(n)));
    p_ += static_cast<size_t>(n);
    return s;
  }
  // Reads an array of counts into out, which must have room for expect elements.
  bool counts(int32_t* out, size_t expect) {
    const int32_t n = i32();
    if (n < 0 || static_cast<size_t>(n) != expect || p_ + 4 * expect > d_.size())
      return bad_ = true, false;
    for (size_t i = 0; i < expect; ++i) out[i] = i32();
    return true;
  }
  std::vector<int32_t> counts() {
    const int32_t n = i32();
    if (n < 0 || p_ + 4 * static_cast<size_t>(n) > d_.size())
      return bad_ = true, std::vector<int32_t>();
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (auto& x : v) x = i32();
    return v;
  }

 private:
  std::string_view d_;
  size_t p_ = 0;
  bool bad_ = false;
};

// The records of a spectrum, field by field.
inline Writer& put(Writer& w, const Acquisition& a) {
  return w.f64(a.live_time)
      .f64(a.real_time)
      .str(a.start)
      .u8(a.start_is_local ? 1 : 0)
      .str(a.detector)
      .str(a.geometry)
      .str(a.detector_kind);
}
inline void get(Reader& r, Acquisition& a) {
  a.live_time = r.f64();
  a.real_time = r.f64();
  a.start = r.str();
  a.start_is_local = r.u8() != 0;
  a.detector = r.str();
  a.geometry = r.str();
  a.detector_kind = r.str();
}
inline Writer& put(Writer& w, const WidthCalibration& c) {
  w.u8(c.present ? 1 : 0).f64(c.a).f64(c.b).f64(c.c);
  for (double v : c.covariance) w.f64(v);
  return w.str(c.note);
}
inline void get(Reader& r, WidthCalibration& c) {
  c.present = r.u8() != 0;
  c.a = r.f64();
  c.b = r.f64();
  c.c = r.f64();
  for (double& v : c.covariance) v = r.f64();
  c.note = r.str();
}

// Sends a framed message on fd; false when the other side is gone.
bool send(int fd, const std::string& framed);
// Receives one message from fd into body; false at the end of the stream or on a message
// larger than kMaxMessage.
bool receive(int fd, std::string& body);

}  // namespace store::wire
