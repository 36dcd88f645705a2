// Reading a window of counts and the calibration through the store client.
#include "specplot/window.h"

#include <cstdint>
#include <cstdlib>
#include <span>

#include "chain/cli.h"
#include "store/client.h"

namespace specplot {
namespace {

// Length of the calibration's free text and units fields as the client fills them.
constexpr int kCalFieldLength = 20;

using chain::store_error;

std::string trimmed(const char* field, size_t n) {
  while (n > 0 && static_cast<unsigned char>(field[n - 1]) <= 32) --n;
  return std::string(field, n);
}

Calibration read_calibration(const store::Ident& id) {
  Calibration cal;
  char text[store::kCalTextLength];
  int32_t status = 0;
  store::srcal(id, std::span<char>(text, sizeof text), store::kCalTextLength, status);
  if (status != 0) return cal;
  char comment[kCalFieldLength];
  char units[kCalFieldLength];
  int32_t ncal = 0;
  float c[14] = {};
  store::sdcal(std::string_view(text, sizeof text), store::kCalTextLength,
               std::span<char>(comment, sizeof comment), std::span<char>(units, sizeof units), ncal,
               c, status);
  if (status != 0 || ncal == 0) return cal;
  cal.present = true;
  for (int k = 0; k < 4; ++k) cal.c[k] = static_cast<double>(c[k]);
  cal.units = trimmed(units, sizeof units);
  return cal;
}

}  // namespace

WindowResult load_window(const std::string& name,
                         std::optional<std::pair<int32_t, int32_t>> limits) {
  WindowResult r;
  if (name.empty()) {
    r.error = "the spectrum name is empty";
    return r;
  }
  if (name.size() > static_cast<size_t>(store::kMaxName)) {
    r.error = "the spectrum name is longer than " + std::to_string(store::kMaxName) + " bytes";
    return r;
  }
  // Drawing is not an analysis run: in "specfit ... | specplot ..." both connect at the
  // same time, and a code written here would overwrite the fit's own (a failed fit would
  // read as clean). So the picture leaves the completion-code file alone.
  store::keep_completion_code();
  int32_t status = 0;
  store::sexpt(status);
  if (status != 0) {
    r.error = "cannot open the spectrum store: " + store_error(status);
    return r;
  }
  store::Ident id;
  store::sname(id, name, static_cast<int32_t>(name.size()), status);
  if (status != 0) {
    r.error = "spectrum " + name + ": " + store_error(status);
    return r;
  }
  int32_t first = 0, count = 0, first2 = 0, count2 = 0, extra = 0;
  store::sinq(id, first, count, first2, count2, extra, status);
  if (status != 0) {
    r.error = "spectrum " + name + ": " + store_error(status);
    return r;
  }
  if (count2 != 0) {
    r.error = "spectrum " + name + " is two-dimensional; only one-dimensional spectra are drawn";
    return r;
  }
  if (count < 1) {
    r.error = "spectrum " + name + " has no channels";
    return r;
  }
  const int64_t last = static_cast<int64_t>(first) + count - 1;
  int64_t lo = first, hi = last;
  if (limits) {
    lo = limits->first;
    hi = limits->second;
    if (lo > hi) {
      r.error = "-limit " + std::to_string(lo) + " " + std::to_string(hi) +
                ": the low limit is above the high one";
      return r;
    }
    if (lo < first || hi > last) {
      r.error = "-limit " + std::to_string(lo) + " " + std::to_string(hi) +
                " is outside channels " + std::to_string(first) + " to " + std::to_string(last) +
                " of spectrum " + name;
      return r;
    }
  }
  if (hi - lo + 1 > kMaxPlotChannels) {
    r.error = "the window of " + std::to_string(hi - lo + 1) + " channels is wider than " +
              std::to_string(kMaxPlotChannels) + "; give -limit LO HI";
    return r;
  }
  Window& w = r.window;
  w.name = name;
  w.first = static_cast<int32_t>(lo);
  w.counts.assign(static_cast<size_t>(hi - lo + 1), 0);
  store::sread(id, w.first, static_cast<int32_t>(w.counts.size()), 0, 0, w.counts.data(), 4,
               status);
  if (status != 0) {
    r.error = "spectrum " + name + ": cannot read channels: " + store_error(status);
    return r;
  }
  w.cal = read_calibration(id);
  store::sname(id, name, 0, status);  // done with the spectrum
  r.ok = true;
  return r;
}

}  // namespace specplot
