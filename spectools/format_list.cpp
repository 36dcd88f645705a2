// List writes: items without a layout, in the fixed free form that messages and the
// overlay records use: each item after one blank, lines wrapped before column 80.
#include <string>

#include "spectools/format.h"

namespace spectools {

namespace {

// A line is ended before an item that would bring its length to this or more. A text
// item of this length or more therefore always stands on a line of its own.
constexpr size_t kListWrap = 80;

size_t digit_count(int32_t v) {
  int64_t m = v < 0 ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  size_t n = 1;
  while (m >= 10) {
    m /= 10;
    ++n;
  }
  return n;
}

}  // namespace

void lstout(int dest, Items items) {
  std::string line;
  std::string real;
  // Ends the current line first when the item's counted length would reach the wrap.
  auto make_room = [&](size_t counted) {
    if (!line.empty() && line.size() + counted >= kListWrap) {
      fmtdeliver(dest, line, "lstout");
      line.clear();
    }
  };
  for (const Item& it : items) {
    switch (it.kind) {
      case Item::Kind::Text:
        make_room(it.t.size());
        if (line.empty()) line.push_back(' ');
        line.append(it.t);
        break;
      case Item::Kind::Integer:
        make_room(digit_count(it.i));  // counted without the blank and sign
        line.push_back(' ');
        append_i(line, it.i, static_cast<int>(digit_count(it.i) + (it.i < 0 ? 1 : 0)));
        break;
      case Item::Kind::Single:
      case Item::Kind::Double:
        real.clear();
        // A single is shown through its exact double value, with 9 significant digits.
        append_list_real(real, it.kind == Item::Kind::Single ? static_cast<double>(it.f) : it.d);
        make_room(real.size());
        line.append(real);
        break;
    }
  }
  fmtdeliver(dest, line, "lstout");
}

}  // namespace spectools
