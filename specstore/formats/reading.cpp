// Helpers shared by the file readers and writers.
#include "specstore/formats/reading.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace specstore::formats {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t n = std::min(text.size(), kMaxQuoted);
  for (size_t i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    out += (ch < 0x20 || ch == 0x7f) ? '?' : static_cast<char>(ch);
  }
  if (text.size() > kMaxQuoted) out += "...";
  out += '"';
  return out;
}

namespace {
// The file name as it appears in a message: control bytes would break the one-line rule.
std::string name_text(std::string_view filename) {
  std::string out;
  for (char c : filename) {
    unsigned char ch = static_cast<unsigned char>(c);
    out += (ch < 0x20 || ch == 0x7f) ? '?' : c;
  }
  return out;
}
}  // namespace

// Every message starts with the file name made printable by name_text, so a file name holding a
// newline still yields a one-line error; unlike quoted, the name is never cut.
void fail(std::string_view filename, const std::string& message) {
  throw ImportError(name_text(filename) + ": " + message);
}

void fail_line(std::string_view filename, int64_t line, const std::string& message) {
  throw ImportError(name_text(filename) + ": line " + std::to_string(line) + ": " + message);
}

void fail_byte(std::string_view filename, uint64_t offset, const std::string& message) {
  throw ImportError(name_text(filename) + ": byte " + std::to_string(offset) + ": " + message);
}

LineScanner::LineScanner(std::span<const uint8_t> bytes)
    : text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

std::optional<std::string_view> LineScanner::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  size_t end = text_.find('\n', pos_);
  std::string_view line;
  if (end == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
  }
  // Only a single '\r' directly before the newline is dropped; a '\r' elsewhere stays in the line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ++line_;
  return line;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// '\n' separates tokens too, so one scanner can walk a whole multi-line body as well as a single
// line.
std::optional<std::string_view> TokenScanner::next() {
  while (pos_ < text_.size() && (is_space(text_[pos_]) || text_[pos_] == '\n')) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  size_t start = pos_;
  while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '\n') ++pos_;
  return text_.substr(start, pos_ - start);
}

// Scanning stops once `limit` tokens are found, so the rest of a long line is never read. A caller
// can ask for one more token than it accepts to detect a surplus.
std::vector<std::string_view> first_tokens(std::string_view line, size_t limit) {
  std::vector<std::string_view> out;
  TokenScanner scan(line);
  while (out.size() < limit) {
    auto t = scan.next();
    if (!t) break;
    out.push_back(*t);
  }
  return out;
}

std::vector<std::string_view> tokens(std::string_view line) {
  return first_tokens(line, std::numeric_limits<size_t>::max());
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

// from_chars accepts '-' but not '+', so a leading '+' is stripped here. "+-5" is refused, since
// from_chars would otherwise read the remaining "-5". "12x" stops at 'x' and is NotNumber; a
// 20-digit number consumes the whole token but reports result_out_of_range.
NumberStatus parse_int64(std::string_view token, int64_t& value) {
  std::string_view t = token;
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return NumberStatus::NotNumber;
  }
  if (t.empty()) return NumberStatus::NotNumber;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ptr != t.data() + t.size()) return NumberStatus::NotNumber;
  if (ec == std::errc::result_out_of_range) return NumberStatus::OutOfRange;
  if (ec != std::errc()) return NumberStatus::NotNumber;
  return NumberStatus::Ok;
}

// The value is read as 64 bits, then narrowed. "3000000000" parses as int64 but is OutOfRange
// here, and `value` is left untouched on every failure.
NumberStatus parse_int32(std::string_view token, int32_t& value) {
  int64_t v = 0;
  NumberStatus st = parse_int64(token, v);
  if (st != NumberStatus::Ok) return st;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return NumberStatus::OutOfRange;
  value = static_cast<int32_t>(v);
  return NumberStatus::Ok;
}

namespace {
// Real-number syntax only: from_chars also takes "inf" and "nan", which no file here means.
template <typename T>
NumberStatus parse_real(std::string_view token, T& value) {
  std::string_view t = token;
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return NumberStatus::NotNumber;
  }
  if (t.empty()) return NumberStatus::NotNumber;
  // This filter turns away "inf", "nan", hex digits and blanks before from_chars sees them.
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return NumberStatus::NotNumber;
  }
  T v{};
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ptr != t.data() + t.size()) return NumberStatus::NotNumber;
  // An exponent written with '-' marks underflow, which yields a signed zero. With float, "1e-50"
  // gives 0, "-1e-50" gives -0, and "1e50" gives OutOfRange.
  if (ec == std::errc::result_out_of_range) {
    // Underflow to zero is harmless (a coefficient of 1e-50 is 0 in single precision);
    // overflow is not.
    bool small = false;
    for (size_t i = 0; i < t.size(); ++i) {
      if ((t[i] == 'e' || t[i] == 'E') && i + 1 < t.size() && t[i + 1] == '-') small = true;
    }
    if (!small) return NumberStatus::OutOfRange;
    value = (t.front() == '-') ? -T(0) : T(0);
    return NumberStatus::Ok;
  }
  if (ec != std::errc()) return NumberStatus::NotNumber;
  if (!std::isfinite(v)) return NumberStatus::OutOfRange;
  value = v;
  return NumberStatus::Ok;
}
}  // namespace

NumberStatus parse_float(std::string_view token, float& value) { return parse_real(token, value); }
NumberStatus parse_double(std::string_view token, double& value) {
  return parse_real(token, value);
}

// fail_line never returns, so the OutOfRange case cannot fall through. Only NotNumber reaches the
// final throw, which also ends the function without a return.
int32_t count_at_line(std::string_view filename, int64_t line, std::string_view token) {
  int32_t v = 0;
  switch (parse_int32(token, v)) {
    case NumberStatus::Ok: return v;
    case NumberStatus::OutOfRange:
      fail_line(filename, line, "count " + quoted(token) + " outside 32-bit integers");
    case NumberStatus::NotNumber: break;
  }
  fail_line(filename, line, "count " + quoted(token) + " is not an integer");
}

// to_chars with no format or precision gives the shortest text that reads back to the same float.
std::string float_text(float value) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 64 bytes always suffice for a float
  return std::string(buf, ptr);
}

// The test compares against the remaining room instead of computing used + channels, so the sum
// cannot overflow. For example, with max 262144 and 200000 used, 70000 more exceeds the 62144
// left; the message then adds " (1 MiB of counts)".
void check_budget(std::string_view filename, int64_t channels, const ImportOptions& options) {
  if (channels <= options.max_channels - options.used) return;
  // 262144 channels are 1 MiB of counts.
  const std::string size =
      options.max_channels % 262144 == 0
          ? " (" + std::to_string(options.max_channels / 262144) + " MiB of counts)"
          : std::string();
  fail(filename, "the import would hold more than " + std::to_string(options.max_channels) +
                     " channels" + size + " in all; --max-channels raises the limit");
}

// count2 of zero or less means one row. Each factor is checked before count * rows is evaluated.
// For first = 2147483000 and count = 1000, the last channel 2147483999 is past INT32_MAX and is
// refused.
void check_extent(std::string_view filename, int64_t first, int64_t count, int64_t count2) {
  if (count <= 0) fail(filename, "no channels");
  int64_t rows = count2 > 0 ? count2 : 1;
  if (count > kMaxChannels || rows > kMaxChannels || count * rows > kMaxChannels)
    fail(filename, std::to_string(count) + (count2 > 0 ? " x " + std::to_string(count2) : "") +
                       " channels exceed the limit of " + std::to_string(kMaxChannels));
  if (first < std::numeric_limits<int32_t>::min() ||
      first + count - 1 > std::numeric_limits<int32_t>::max())
    fail(filename, "channel numbers " + std::to_string(first) + " to " +
                       std::to_string(first + count - 1) + " outside 32-bit integers");
}

// Checking offset first and then comparing length with the room left never forms offset + length,
// which could wrap. With size 10, offset 8 and a length near 2^64, the result is false.
bool Bytes::has(uint64_t offset, uint64_t length) const {
  return offset <= bytes_.size() && length <= bytes_.size() - offset;
}

void Bytes::need(uint64_t offset, uint64_t length, const char* what) const {
  if (!has(offset, length))
    fail_byte(filename_, offset,
              std::string(what) + " (" + std::to_string(length) +
                  " bytes) lies past the end of the file (" + std::to_string(bytes_.size()) +
                  " bytes)");
}

uint8_t Bytes::u8(uint64_t offset, const char* what) const {
  need(offset, 1, what);
  return bytes_[offset];
}

uint16_t Bytes::u16(uint64_t offset, const char* what) const {
  need(offset, 2, what);
  // The bytes are assembled low byte first, so the result does not depend on host byte order.
  return static_cast<uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
}

int16_t Bytes::i16(uint64_t offset, const char* what) const {
  // The two bytes are read as two's complement, so 0xFFFF gives -1.
  return static_cast<int16_t>(u16(offset, what));
}

uint32_t Bytes::u32(uint64_t offset, const char* what) const {
  need(offset, 4, what);
  // Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more is shifted as
  // unsigned rather than as int.
  return static_cast<uint32_t>(bytes_[offset]) | (static_cast<uint32_t>(bytes_[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes_[offset + 2]) << 16) |
         (static_cast<uint32_t>(bytes_[offset + 3]) << 24);
}

float Bytes::f32(uint64_t offset, const char* what) const {
  // The bit pattern comes from the little-endian u32, so the float is read the same way on any
  // host.
  return std::bit_cast<float>(u32(offset, what));
}

std::string_view Bytes::text(uint64_t offset, uint64_t length, const char* what) const {
  need(offset, length, what);
  return std::string_view(reinterpret_cast<const char*>(bytes_.data() + offset), length);
}

// -0.0f compares equal to 0.0f and counts as zero; n of zero or less gives true.
bool all_zero(const float* c, int n) {
  for (int i = 0; i < n; ++i)
    if (c[i] != 0.0f) return false;
  return true;
}

// The caller's scanner is advanced, so its line_number keeps counting from the skipped lines; a
// skip of 0 reads nothing.
void skip_lines(std::string_view filename, LineScanner& scanner, int32_t skip) {
  if (skip < 0) fail(filename, "--skip must not be negative");
  for (int32_t i = 0; i < skip; ++i) {
    if (!scanner.next())
      fail(filename, "the file has fewer than " + std::to_string(skip) + " lines to skip");
  }
}

}  // namespace specstore::formats
