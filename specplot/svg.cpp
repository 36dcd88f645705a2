// SVG writer: the document is built as text; coordinates are written with two decimals.
#include <charconv>
#include <cstdio>

#include "specplot/canvas.h"

namespace specplot {
namespace {

// A small negative value that rounds to zero, such as -0.004, would print "-0.00" and is written
// "0.00".
std::string num(double v) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s(buf, r.ptr);
  if (s == "-0.00") s = "0.00";
  return s;
}

std::string rgb(Color c) {
  char buf[8];
  // Two hex digits per component, e.g. {255, 128, 0} gives "#ff8000"; seven characters and the
  // terminator fill the buffer.
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

std::string stroke_attrs(const Stroke& s) {
  // SVG fills shapes black by default, hence fill="none"; dashes have equal on and off lengths, as
  // in the PNG writer.
  std::string a =
      " fill=\"none\" stroke=\"" + rgb(s.color) + "\" stroke-width=\"" + num(s.width) + "\"";
  if (s.dash > 0.0) a += " stroke-dasharray=\"" + num(s.dash) + " " + num(s.dash) + "\"";
  return a;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above would pass
  // U+10FFFF, so they fall to the final else.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07u;
  } else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    // Each following byte must have the form 10xxxxxx and adds six bits; ED A0 80 decodes to
    // 0xD800 and is then rejected as a surrogate.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond Unicode are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string xml_escape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_length(s, i);
    // An invalid byte, a control character (tab and newline included) or DEL becomes one '?' and
    // the scan advances a single byte, so a three-byte sequence cut to two bytes yields two '?'.
    if (n == 0 || c < 0x20 || c == 0x7F) {
      out += '?';
      ++i;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Escaping the apostrophe too lets the result stand in attribute values quoted either way as
      // well as in text content.
      case '\'': out += "&apos;"; break;
      default: out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

SvgCanvas::SvgCanvas(int width, int height) {
  // The viewBox equals the size, so one user unit is one pixel; every text element inherits the
  // root's font family.
  out_ =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
      std::to_string(width) + " " + std::to_string(height) + "\" font-family=\"sans-serif\">\n";
}

void SvgCanvas::fill_rect(double x, double y, double w, double h, Color fill) {
  out_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" +
          num(h) + "\" fill=\"" + rgb(fill) + "\"/>\n";
}

void SvgCanvas::stroke_rect(double x, double y, double w, double h, const Stroke& s) {
  out_ += "<rect class=\"frame\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) +
          "\" height=\"" + num(h) + "\"" + stroke_attrs(s) + "/>\n";
}

void SvgCanvas::polyline(const std::vector<Point>& pts, const Stroke& s, std::string_view role) {
  if (pts.empty()) return;
  std::string d;
  d.reserve(pts.size() * 16);
  for (size_t i = 0; i < pts.size(); ++i) {
    d += i == 0 ? "M" : " L";
    d += num(pts[i].x);
    d += ' ';
    d += num(pts[i].y);
  }
  out_ += "<path class=\"" + xml_escape(role) + "\" d=\"" + d + "\"" + stroke_attrs(s) +
          " stroke-linejoin=\"round\"/>\n";
}

void SvgCanvas::text(double x, double y, std::string_view s, Anchor anchor, double size,
                     Color color, bool vertical, std::string_view role) {
  const char* a = anchor == Anchor::Start ? "start" : anchor == Anchor::Middle ? "middle" : "end";
  out_ += "<text class=\"" + xml_escape(role) + "\" x=\"" + num(x) + "\" y=\"" + num(y) +
          "\" font-size=\"" + num(size) + "\" text-anchor=\"" + a + "\" fill=\"" + rgb(color) +
          "\"";
  // The rotation turns about the anchor point itself, so vertical text reads upward from (x, y),
  // like the PNG writer's quarter turn.
  if (vertical) out_ += " transform=\"rotate(-90 " + num(x) + " " + num(y) + ")\"";
  out_ += ">" + xml_escape(s) + "</text>\n";
}

void SvgCanvas::clip_begin(double x, double y, double w, double h) {
  // The counter gives each clip path its own id, the first being "clip1"; the group opened here is
  // closed by clip_end, so calls must pair.
  const std::string id = "clip" + std::to_string(++clips_);
  out_ += "<clipPath id=\"" + id + "\"><rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" +
          num(w) + "\" height=\"" + num(h) + "\"/></clipPath>\n<g clip-path=\"url(#" + id +
          ")\">\n";
}

void SvgCanvas::clip_end() { out_ += "</g>\n"; }

// Returns a copy with the closing tag, leaving out_ unchanged.
std::string SvgCanvas::finish() { return out_ + "</svg>\n"; }

}  // namespace specplot
