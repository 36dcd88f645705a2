// PNG writer through cairo: the same primitives drawn on an RGB image surface.
#include <cairo.h>

#include "specplot/canvas.h"

namespace specplot {

struct PngCanvas::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
};

namespace {

void set_color(cairo_t* cr, Color c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// Colour, width and dash stay in the context between calls, so the else branch must clear the
// dash, or a solid line drawn after a dashed one would come out dashed. A positive dash gives
// equal on and off lengths, e.g. 3 on, 3 off.
void set_stroke(cairo_t* cr, const Stroke& s) {
  set_color(cr, s.color);
  cairo_set_line_width(cr, s.width);
  if (s.dash > 0.0) {
    const double d[2] = {s.dash, s.dash};
    cairo_set_dash(cr, d, 2, 0.0);
  } else {
    cairo_set_dash(cr, nullptr, 0, 0.0);
  }
}

}  // namespace

PngCanvas::PngCanvas(int width, int height) : impl_(std::make_unique<Impl>()) {
  impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  impl_->cr = cairo_create(impl_->surface);
  cairo_select_font_face(impl_->cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_line_join(impl_->cr, CAIRO_LINE_JOIN_ROUND);
}

// The context is released before the surface it draws on.
PngCanvas::~PngCanvas() {
  cairo_destroy(impl_->cr);
  cairo_surface_destroy(impl_->surface);
}

void PngCanvas::fill_rect(double x, double y, double w, double h, Color fill) {
  set_color(impl_->cr, fill);
  cairo_rectangle(impl_->cr, x, y, w, h);
  cairo_fill(impl_->cr);
}

void PngCanvas::stroke_rect(double x, double y, double w, double h, const Stroke& s) {
  set_stroke(impl_->cr, s);
  cairo_rectangle(impl_->cr, x, y, w, h);
  cairo_stroke(impl_->cr);
}

void PngCanvas::polyline(const std::vector<Point>& pts, const Stroke& s, std::string_view) {
  if (pts.empty()) return;
  set_stroke(impl_->cr, s);
  cairo_move_to(impl_->cr, pts[0].x, pts[0].y);
  for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(impl_->cr, pts[i].x, pts[i].y);
  cairo_stroke(impl_->cr);
}

void PngCanvas::text(double x, double y, std::string_view s, Anchor anchor, double size,
                     Color color, bool vertical, std::string_view) {
  cairo_t* cr = impl_->cr;
  // cairo wants valid UTF-8 without control characters; the XML escaping already makes
  // the same replacements, so undo only its entities.
  std::string t;
  const std::string e = xml_escape(s);
  // Each matched entity turns back into its character and the scan resumes after it, so a literal
  // entity survives: "&amp;" is escaped to "&amp;amp;", which decodes to "&amp;".
  for (size_t i = 0; i < e.size();) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [ent, ch] : kEntities) {
      const std::string_view ev(ent);
      if (e.compare(i, ev.size(), ev) == 0) {
        t += ch;
        i += ev.size();
        done = true;
        break;
      }
    }
    if (!done) t += e[i++];
  }
  // Save and restore keep this label's font size, colour, translation and rotation from reaching
  // later drawing.
  cairo_save(cr);
  cairo_set_font_size(cr, size);
  set_color(cr, color);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, t.c_str(), &ext);
  // The anchor moves the start back along the baseline by the advance width: with an advance of
  // 40, Middle starts at -20 so the text centres on (x, y), End at -40.
  const double shift = anchor == Anchor::Start    ? 0.0
                       : anchor == Anchor::Middle ? ext.x_advance / 2
                                                  : ext.x_advance;
  cairo_translate(cr, x, y);
  // The turn is about (x, y) because of the translation, so vertical text reads upward and the
  // anchor shift still runs along its baseline.
  if (vertical) cairo_rotate(cr, -3.14159265358979323846 / 2);
  cairo_move_to(cr, -shift, 0.0);
  cairo_show_text(cr, t.c_str());
  cairo_restore(cr);
}

void PngCanvas::clip_begin(double x, double y, double w, double h) {
  // Each clip_begin must be paired with a clip_end, whose restore also undoes any colour, width or
  // dash set while clipped.
  cairo_save(impl_->cr);
  cairo_rectangle(impl_->cr, x, y, w, h);
  cairo_clip(impl_->cr);
}

void PngCanvas::clip_end() { cairo_restore(impl_->cr); }

namespace {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool PngCanvas::encode(std::string& png, std::string& error) {
  // The flush puts all drawing done so far into the image data the PNG writer reads.
  cairo_surface_flush(impl_->surface);
  png.clear();
  // cairo passes the encoded bytes in chunks; append adds each to png, which was cleared so that
  // it holds only this picture.
  const cairo_status_t st = cairo_surface_write_to_png_stream(impl_->surface, append, &png);
  if (st != CAIRO_STATUS_SUCCESS) {
    error = std::string("cannot encode the picture as PNG: ") + cairo_status_to_string(st);
    return false;
  }
  return true;
}

}  // namespace specplot
