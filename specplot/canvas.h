// Drawing surfaces of the picture: the few primitives the plot needs, written either as SVG
// text or through cairo into a PNG file. Coordinates are pixels from the top left corner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace specplot {

struct Point {
  double x = 0.0;
  double y = 0.0;
};

struct Color {
  unsigned char r = 0, g = 0, b = 0;
};

struct Stroke {
  Color color;
  double width = 1.0;
  double dash = 0.0;  // dash length in pixels; 0 = solid
};

enum class Anchor { Start, Middle, End };

class Canvas {
 public:
  virtual ~Canvas() = default;
  // Filled rectangle without outline.
  virtual void fill_rect(double x, double y, double w, double h, Color fill) = 0;
  // Outline of a rectangle.
  virtual void stroke_rect(double x, double y, double w, double h, const Stroke& s) = 0;
  // Open polyline through the points; `role` names what it shows (SVG class, e.g. "data").
  virtual void polyline(const std::vector<Point>& pts, const Stroke& s, std::string_view role) = 0;
  // One line of text (UTF-8) with its anchor point on the baseline; rotated by -90 degrees
  // (reading upwards) when `vertical`.
  virtual void text(double x, double y, std::string_view s, Anchor anchor, double size, Color color,
                    bool vertical, std::string_view role) = 0;
  // Everything drawn between clip_begin and clip_end is cut to the rectangle.
  virtual void clip_begin(double x, double y, double w, double h) = 0;
  virtual void clip_end() = 0;
};

// SVG text canvas. Every text is escaped for XML; bytes that are not valid UTF-8 or are
// control characters become "?".
class SvgCanvas final : public Canvas {
 public:
  SvgCanvas(int width, int height);
  void fill_rect(double x, double y, double w, double h, Color fill) override;
  void stroke_rect(double x, double y, double w, double h, const Stroke& s) override;
  void polyline(const std::vector<Point>& pts, const Stroke& s, std::string_view role) override;
  void text(double x, double y, std::string_view s, Anchor anchor, double size, Color color,
            bool vertical, std::string_view role) override;
  void clip_begin(double x, double y, double w, double h) override;
  void clip_end() override;
  // The finished document.
  std::string finish();

 private:
  std::string out_;
  int clips_ = 0;
};

// PNG through a cairo image surface.
class PngCanvas final : public Canvas {
 public:
  PngCanvas(int width, int height);
  ~PngCanvas() override;
  void fill_rect(double x, double y, double w, double h, Color fill) override;
  void stroke_rect(double x, double y, double w, double h, const Stroke& s) override;
  void polyline(const std::vector<Point>& pts, const Stroke& s, std::string_view role) override;
  void text(double x, double y, std::string_view s, Anchor anchor, double size, Color color,
            bool vertical, std::string_view role) override;
  void clip_begin(double x, double y, double w, double h) override;
  void clip_end() override;
  // The PNG file's bytes; false with a message on failure.
  bool encode(std::string& png, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// XML-escaped form of a text: & < > " ' as entities; invalid UTF-8 and control bytes as "?".
std::string xml_escape(std::string_view s);

}  // namespace specplot
