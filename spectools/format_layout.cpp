// Layout writes and text-field writes: a layout text is parsed once into a flat list of
// descriptors (kept in a small cache, since the programs use a handful of layouts many
// times), then one walker takes the items in order, renders each field and hands the
// finished line to its destination or field.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "spectools/format.h"

namespace spectools {

namespace {

// Largest count in a layout (field width, decimals, skip, repeat). Far above any layout of
// the system, and small enough that no width can overflow an int or exhaust memory.
constexpr int kMaxLayoutCount = 65535;
// Deepest nesting of repeat groups; the system nests one level.
constexpr int kMaxGroupDepth = 16;
// Longest line a layout write may build (bytes). Lines of the system stay below 300; the
// bound only stops a runaway layout such as "(60000(60000('x')))" from exhausting memory.
constexpr size_t kMaxLineLength = size_t{1} << 24;
// Most descriptor visits of one write; a repeated group of nothing but skips writes no
// character and would otherwise spin for a very long time.
constexpr long kMaxWalkSteps = long{1} << 26;
// Parsed layouts kept; run-time layouts are few, but an unbounded cache would grow with
// every distinct layout text.
constexpr size_t kMaxCachedLayouts = 256;

enum class Op : uint8_t { Lit, I, F, A, X, Stop, Open, Close };

struct Node {
  Op op = Op::Lit;
  int w = 0;         // I, F, A width (A: 0 = the item's full length); X count; Open repeat
  int d = 0;         // F decimals; Open: 1 for the implied group of "3I4"
  int match = 0;     // Open: index of its Close; Close: index of its Open
  std::string text;  // literal
};

struct Layout {
  std::vector<Node> nodes;  // the outer parentheses are implied
  int rev = 0;              // where the walk resumes with items left at the end
  bool rev_has_data = false;
};

Node node(Op op, int w = 0, int d = 0) {
  Node n;
  n.op = op;
  n.w = w;
  n.d = d;
  return n;
}

class Parser {
 public:
  Parser(std::string_view text, std::string_view op) : s_(text), op_(op) {}

  Layout parse() {
    skip_blanks();
    if (!eat('(')) fail("it does not begin with '('");
    list(0);
    // Text after the closing parenthesis is not part of the layout.
    for (size_t i = 0; i < out_.nodes.size(); ++i) {
      const Node& n = out_.nodes[i];
      if (n.op == Op::Open && n.d == 0 && depth_at(i) == 0) out_.rev = static_cast<int>(i);
    }
    for (size_t i = static_cast<size_t>(out_.rev); i < out_.nodes.size(); ++i) {
      const Op o = out_.nodes[i].op;
      if (o == Op::I || o == Op::F || o == Op::A) out_.rev_has_data = true;
    }
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(std::string_view why) {
    std::string what = "cannot parse layout \"";
    what.append(s_);
    what.append("\": ");
    what.append(why);
    fmtfatal(op_, what);
  }
  [[noreturn]] void fail_at(std::string_view why) {
    std::string w(why);
    w += " at column " + std::to_string(p_ + 1);
    fail(w);
  }

  void skip_blanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  // Next non-blank character, or 0 at the end of the text.
  char peek() {
    skip_blanks();
    return p_ < s_.size() ? s_[p_] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

  // A decimal count, blanks inside it ignored; required.
  int number(std::string_view what) {
    if (!is_digit(peek())) fail_at(std::string("expected ") + std::string(what));
    long v = 0;
    while (is_digit(peek())) {
      v = v * 10 + (s_[p_++] - '0');
      if (v > kMaxLayoutCount) fail_at("count above " + std::to_string(kMaxLayoutCount));
    }
    return static_cast<int>(v);
  }

  int depth_at(size_t i) const {
    int depth = 0;
    for (size_t k = 0; k < i; ++k) {
      if (out_.nodes[k].op == Op::Open) ++depth;
      if (out_.nodes[k].op == Op::Close) --depth;
    }
    return depth;
  }

  void push(Node n) { out_.nodes.push_back(std::move(n)); }

  // Elements up to and including the ')' that closes the current list. Elements are
  // separated by commas; a stop mark needs none around it.
  void list(int depth) {
    if (eat(')')) {
      if (depth > 0) fail_at("empty repeat group");
      return;
    }
    for (;;) {
      const bool was_stop = element(depth);
      const char c = peek();
      if (c == ')') {
        ++p_;
        return;
      }
      if (c == ',') {
        ++p_;
        continue;
      }
      if (c == ':' || was_stop) continue;
      if (c == '\0') fail("no closing parenthesis");
      fail_at(std::string("expected ',' or ')' but found '") + c + "'");
    }
  }

  // One element; returns true for a stop mark.
  bool element(int depth) {
    const char c = peek();
    if (c == '\0') fail("no closing parenthesis");
    if (c == '\'' || c == '"') {
      literal(c);
      return false;
    }
    if (c == ':') {
      ++p_;
      push(node(Op::Stop));
      return true;
    }
    int repeat = 0;
    if (is_digit(c)) {
      repeat = number("a count");
      if (repeat == 0) fail_at("a count of 0");
      if (upper(peek()) == 'X') {
        ++p_;
        push(node(Op::X, repeat));
        return false;
      }
    }
    if (peek() == '(') {
      ++p_;
      group(repeat == 0 ? 1 : repeat, depth, /*single=*/false);
      return false;
    }
    if (repeat > 0) {  // "3I4" is the group "3(I4)"
      group(repeat, depth, /*single=*/true);
      return false;
    }
    data();
    return false;
  }

  void group(int repeat, int depth, bool single) {
    if (depth + 1 > kMaxGroupDepth) fail_at("repeat groups nested too deeply");
    const size_t open = out_.nodes.size();
    push(node(Op::Open, repeat, single ? 1 : 0));
    if (single) {
      data();
    } else {
      list(depth + 1);
    }
    const size_t close = out_.nodes.size();
    push(node(Op::Close));
    out_.nodes[open].match = static_cast<int>(close);
    out_.nodes[close].match = static_cast<int>(open);
  }

  void data() {
    const char c = upper(peek());
    if (c == 'I') {
      ++p_;
      const int w = number("a width after I");
      if (w == 0) fail_at("a width of 0");
      push(node(Op::I, w));
    } else if (c == 'F') {
      ++p_;
      const int w = number("a width after F");
      if (w == 0) fail_at("a width of 0");
      if (!eat('.')) fail_at("expected '.' in an F descriptor");
      const int d = number("a digit count after '.'");
      push(node(Op::F, w, d));
    } else if (c == 'A') {
      ++p_;
      int w = 0;
      if (is_digit(peek())) {
        w = number("a width after A");
        if (w == 0) fail_at("a width of 0");
      }
      push(node(Op::A, w));
    } else if (c == 'X') {
      fail_at("a skip without its count");
    } else {
      fail_at(std::string("unexpected character '") + s_[p_] + "'");
    }
  }

  void literal(char quote) {
    ++p_;
    std::string text;
    for (;;) {
      if (p_ >= s_.size()) fail("a text without its closing quote");
      const char c = s_[p_++];
      if (c == quote) {
        if (p_ < s_.size() && s_[p_] == quote) {  // doubled quote: one quote character
          text.push_back(quote);
          ++p_;
          continue;
        }
        break;
      }
      text.push_back(c);
    }
    Node n = node(Op::Lit);
    n.text = std::move(text);
    push(std::move(n));
  }

  std::string_view s_;
  std::string_view op_;
  size_t p_ = 0;
  Layout out_;
};

// The parsed form of a layout text, parsed at its first use.
const Layout& parsed(std::string_view text, std::string_view op) {
  static std::unordered_map<std::string, std::unique_ptr<Layout>> cache;
  const std::string key(text);
  auto it = cache.find(key);
  if (it != cache.end()) return *it->second;
  auto layout = std::make_unique<Layout>(Parser(text, op).parse());
  if (cache.size() >= kMaxCachedLayouts) cache.clear();
  return *cache.emplace(key, std::move(layout)).first->second;
}

const char* kind_name(Item::Kind k) {
  switch (k) {
    case Item::Kind::Integer: return "an integer";
    case Item::Kind::Single: return "a single-precision real";
    case Item::Kind::Double: return "a double-precision real";
    case Item::Kind::Text: return "a text";
  }
  return "an item";
}

// The line under construction: characters written so far and blanks still pending.
struct Line {
  std::string chars;
  size_t pending = 0;
  size_t limit;      // characters beyond it are dropped (text field) or fatal (a line)
  bool drop_excess;  // true for a text field
  std::string_view op;

  void skip(int n) { pending = std::min(pending + static_cast<size_t>(n), limit + 1); }
  // Called before a field or literal of n characters is appended.
  void flush_pending() {
    chars.append(pending, ' ');
    pending = 0;
  }
  void check() {
    if (chars.size() <= limit) return;
    if (drop_excess) {
      chars.resize(limit);
    } else {
      fmtfatal(op, "a line longer than " + std::to_string(limit) + " characters");
    }
  }
};

// Walks the layout over the items. Each finished line but the last is handed to
// line_done (only when items are left at the closing parenthesis); the last one stays in
// line.chars. With line_done null, the walk ends at the closing parenthesis regardless.
template <typename LineDone>
void walk(const Layout& layout, Items items, Line& line, LineDone* line_done) {
  struct Frame {
    size_t open;
    int left;
  };
  Frame stack[kMaxGroupDepth + 1];
  int sp = 0;
  size_t next = 0;
  size_t pc = 0;
  long steps = 0;
  const std::vector<Node>& nodes = layout.nodes;
  for (;;) {
    if (++steps > kMaxWalkSteps) fmtfatal(line.op, "the layout expands beyond any line");
    if (pc == nodes.size()) {
      if (next == items.size() || line_done == nullptr) return;
      if (!layout.rev_has_data) {
        fmtfatal(line.op, "items left over but the layout has no field to take them");
      }
      // Items left at the closing parenthesis: a new line, from the last outer group.
      line.pending = 0;
      (*line_done)(line.chars);
      line.chars.clear();
      pc = static_cast<size_t>(layout.rev);
      sp = 0;
      continue;
    }
    const Node& n = nodes[pc];
    switch (n.op) {
      case Op::Lit:
        if (!n.text.empty()) {
          line.flush_pending();
          line.chars.append(n.text);
          line.check();
        }
        ++pc;
        break;
      case Op::X:
        line.skip(n.w);
        ++pc;
        break;
      case Op::Stop:
        if (next == items.size()) return;
        ++pc;
        break;
      case Op::Open:
        stack[sp++] = Frame{pc, n.w};
        ++pc;
        break;
      case Op::Close:
        if (--stack[sp - 1].left > 0) {
          pc = stack[sp - 1].open + 1;
        } else {
          --sp;
          ++pc;
        }
        break;
      case Op::I:
      case Op::F:
      case Op::A: {
        if (next == items.size()) return;
        const Item& it = items[next];
        const bool ok =
            (n.op == Op::I && it.kind == Item::Kind::Integer) ||
            (n.op == Op::F && (it.kind == Item::Kind::Single || it.kind == Item::Kind::Double)) ||
            (n.op == Op::A && it.kind == Item::Kind::Text);
        if (!ok) {
          const char letter = n.op == Op::I ? 'I' : n.op == Op::F ? 'F' : 'A';
          fmtfatal(line.op, "item " + std::to_string(next + 1) + " is " + kind_name(it.kind) +
                                " but its field is " + letter + " (layout and items disagree)");
        }
        ++next;
        if (n.op == Op::A && n.w == 0 && it.t.empty()) {
          ++pc;
          break;  // nothing written, so pending blanks stay pending
        }
        line.flush_pending();
        if (n.op == Op::I) {
          append_i(line.chars, it.i, n.w);
        } else if (n.op == Op::F) {
          // A single widens to double exactly: the digits come from the stored value.
          append_f(line.chars, it.kind == Item::Kind::Single ? static_cast<double>(it.f) : it.d,
                   n.w, n.d);
        } else if (n.w == 0 || it.t.size() >= static_cast<size_t>(n.w)) {
          line.chars.append(it.t.substr(0, n.w == 0 ? it.t.size() : static_cast<size_t>(n.w)));
        } else {
          line.chars.append(static_cast<size_t>(n.w) - it.t.size(), ' ');
          line.chars.append(it.t);
        }
        line.check();
        ++pc;
        break;
      }
    }
  }
}

}  // namespace

void fmtout(int dest, std::string_view layout, Items items) {
  const Layout& parsed_layout = parsed(layout, "fmtout");
  Line line{{}, 0, kMaxLineLength, false, "fmtout"};
  auto done = [dest](std::string_view l) { fmtdeliver(dest, l, "fmtout"); };
  walk(parsed_layout, items, line, &done);
  fmtdeliver(dest, line.chars, "fmtout");  // pending skips are dropped with the line end
}

void fmttxt(std::span<char> field, std::string_view layout, Items items) {
  const Layout& parsed_layout = parsed(layout, "fmttxt");
  Line line{{}, 0, field.size(), true, "fmttxt"};
  // The field is one line: a walk that would begin a second line ends instead, since
  // everything it wrote would fall beyond the field.
  walk<void(std::string_view)>(parsed_layout, items, line, nullptr);
  const size_t n = std::min(line.chars.size(), field.size());
  std::copy_n(line.chars.data(), n, field.data());
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), ' ');
}

}  // namespace spectools
