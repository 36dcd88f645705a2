// Overlay stream reader: a small hand-written scanner over the bytes, tracking line and
// column so that every message can say where the damage is.
#include "specplot/overlay.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace specplot {
namespace {

// Longest token quoted back in a message; a longer one is cut with "...".
constexpr size_t kQuoteMax = 24;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Position in the stream with its line and column (1-based, columns count bytes).
struct Cursor {
  std::string_view text;
  size_t pos = 0;
  int line = 1;
  int col = 1;

  bool at_end() const { return pos >= text.size(); }
  char peek(size_t ahead = 0) const { return pos + ahead < text.size() ? text[pos + ahead] : '\0'; }
  void advance() {
    if (text[pos] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
    ++pos;
  }
  void skip_space() {
    while (!at_end() && is_space(text[pos])) advance();
  }
  std::string where() const {
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
  }
};

// A token as it is quoted in a message: printable ASCII kept, other bytes as "?".
std::string quote(std::string_view token) {
  std::string out = "\"";
  for (size_t i = 0; i < token.size() && i < kQuoteMax; ++i) {
    unsigned char c = static_cast<unsigned char>(token[i]);
    out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  }
  if (token.size() > kQuoteMax) out += "...";
  return out + "\"";
}

// The run of bytes at the cursor up to the next blank or brace (not consumed).
std::string_view word_at(const Cursor& cur) {
  size_t end = cur.pos;
  while (end < cur.text.size() && !is_space(cur.text[end]) && cur.text[end] != '{' &&
         cur.text[end] != '}')
    ++end;
  return cur.text.substr(cur.pos, end - cur.pos);
}

// What stands at the cursor, for "found ..." in messages.
std::string found(const Cursor& cur) {
  if (cur.at_end()) return "the end of the input";
  if (cur.peek() == '{' || cur.peek() == '}') return quote(cur.text.substr(cur.pos, 1));
  return quote(word_at(cur));
}

class Parser {
 public:
  explicit Parser(std::string_view text) { cur_.text = text; }

  OverlayResult run() {
    OverlayResult result;
    for (;;) {
      cur_.skip_space();
      if (cur_.at_end()) break;
      if (cur_.peek() == '{' && cur_.peek(1) == '{') {
        if (static_cast<int>(result.curves.size()) >= kMaxCurves)
          return fail(cur_.where() + ": more than " + std::to_string(kMaxCurves) + " records");
        Curve curve;
        if (!record(curve)) return fail(error_);
        result.curves.push_back(std::move(curve));
      } else if (cur_.peek() == '{') {
        if (!summary()) return fail(error_);
      } else {
        return fail(cur_.where() + ": expected a record beginning with \"{{\", found " +
                    found(cur_));
      }
    }
    result.ok = true;
    return result;
  }

 private:
  OverlayResult fail(const std::string& message) {
    OverlayResult r;
    r.error = message;
    return r;
  }

  bool error(const std::string& message) {
    error_ = message;
    return false;
  }

  // The summary block: its first line begins with "{"; it ends after a line that holds
  // "}" alone (a carriage return before the line end is allowed). The spectrum name on
  // the first line may itself hold braces, so only that closing line counts.
  bool summary() {
    const std::string begun = cur_.where();
    for (;;) {
      while (!cur_.at_end() && cur_.peek() != '\n') cur_.advance();
      if (cur_.at_end()) break;
      cur_.advance();
      size_t end = cur_.pos;
      while (end < cur_.text.size() && cur_.text[end] != '\n') ++end;
      std::string_view line = cur_.text.substr(cur_.pos, end - cur_.pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line == "}") {
        while (!cur_.at_end() && cur_.peek() != '\n') cur_.advance();
        return true;
      }
    }
    return error(cur_.where() + ": the input ends inside the summary block begun at " + begun +
                 " (no closing line \"}\"; truncated?)");
  }

  // One integer token at the cursor (after blanks). `what` names it in messages.
  bool integer(int64_t& value, const char* what, const std::string& begun) {
    cur_.skip_space();
    if (cur_.at_end())
      return error(cur_.where() + ": the input ends inside the record begun at " + begun +
                   " (truncated)");
    std::string_view token = word_at(cur_);
    if (token.empty()) return error(cur_.where() + ": expected " + what + ", found " + found(cur_));
    int64_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == token.data() + token.size() &&
         (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())))
      return error(cur_.where() + ": " + what + " " + quote(token) +
                   " is outside the 32-bit integer range");
    if (ec != std::errc() || end != token.data() + token.size())
      return error(cur_.where() + ": expected " + what + ", found " + quote(token) +
                   " (not an integer)");
    for (size_t i = 0; i < token.size(); ++i) cur_.advance();
    value = v;
    return true;
  }

  // One brace at the cursor (after blanks), naming the record in the message.
  bool brace(char want, const std::string& begun, const char* role) {
    cur_.skip_space();
    if (cur_.at_end())
      return error(cur_.where() + ": the input ends inside the record begun at " + begun +
                   " (truncated)");
    if (cur_.peek() != want)
      return error(cur_.where() + ": expected \"" + std::string(1, want) + "\" " + role +
                   " of the record begun at " + begun + ", found " + found(cur_));
    cur_.advance();
    return true;
  }

  bool record(Curve& curve) {
    const std::string begun = cur_.where();
    curve.line = cur_.line;
    cur_.advance();
    cur_.advance();  // "{{"
    int64_t first = 0, count = 0;
    if (!integer(first, "the first channel", begun)) return false;
    const std::string count_at = (cur_.skip_space(), cur_.where());
    if (!integer(count, "the channel count", begun)) return false;
    if (count < 1 || count > kMaxCurveChannels)
      return error(count_at + ": channel count " + std::to_string(count) +
                   " of the record begun at " + begun + " is outside 1 to " +
                   std::to_string(kMaxCurveChannels));
    if (first + count - 1 > std::numeric_limits<int32_t>::max())
      return error(count_at + ": the record begun at " + begun +
                   " runs past the largest channel number");
    if (!brace('}', begun, "after the channel count")) return false;
    if (!brace('{', begun, "before the values")) return false;
    curve.first = static_cast<int32_t>(first);
    curve.values.reserve(static_cast<size_t>(count));
    int64_t held = 0;
    for (;;) {
      cur_.skip_space();
      if (cur_.at_end())
        return error(cur_.where() + ": the input ends inside the record begun at " + begun +
                     " (truncated; no closing \"}}\")");
      if (cur_.peek() == '}') break;
      if (cur_.peek() == '{')
        return error(cur_.where() + ": the record begun at " + begun +
                     " is not closed by \"}}\" before the next \"{\"");
      int64_t v = 0;
      if (!integer(v, "a curve value", begun)) return false;
      // Values beyond the declared count are counted, not stored, so that memory stays
      // bounded by the declared count.
      if (held < count) curve.values.push_back(static_cast<int32_t>(v));
      ++held;
    }
    const std::string close_at = cur_.where();
    if (cur_.peek(1) != '}') {
      cur_.advance();
      cur_.skip_space();
      return error(close_at + ": the record begun at " + begun +
                   " is not closed by \"}}\" (found \"}\" followed by " + found(cur_) + ")");
    }
    if (held != count)
      return error(close_at + ": the record begun at " + begun + " declares " +
                   std::to_string(count) + " values but holds " + std::to_string(held));
    cur_.advance();
    cur_.advance();
    return true;
  }

  Cursor cur_;
  std::string error_;
};

}  // namespace

OverlayResult parse_overlay(std::string_view text) { return Parser(text).run(); }

}  // namespace specplot
