// The buffered spectrum access layer (see access.h).
#include "spectools/access.h"

#include <algorithm>

#include "store/backend.h"
#include "store/client.h"

namespace spectools {

Xaif1c xaif1c{};
UnitBuffers unitbuf{};

namespace {

// Texts of the layer's own codes, as exstop and serror report them.
constexpr const char* kBadUnitText = "unit number outside 1 to 3";
constexpr const char* kIsOpenText = "unit already open";
constexpr const char* kNotOpenText = "unit not open";

// The store identifier of id1, id2: each cut to its low 16 bits.
store::Ident ident(int32_t id1, int32_t id2) {
  return store::Ident{static_cast<int16_t>(id1), static_cast<int16_t>(id2)};
}

// uspid: the two 16-bit halves packed in one word, and back.
int32_t pack(store::Ident id) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(id.n1)) << 16) |
                              static_cast<uint16_t>(id.n2));
}
store::Ident unpack(int32_t word) {
  const uint32_t w = static_cast<uint32_t>(word);
  return store::Ident{static_cast<int16_t>(static_cast<uint16_t>(w >> 16)),
                      static_cast<int16_t>(static_cast<uint16_t>(w & 0xffffu))};
}

// Ends the run with one of the layer's own codes.
[[noreturn]] void stop(const char* op, int32_t status, const char* text) {
  store::note_failure(op, status, text);
  store::exstop(status);
}

// Ends the run when a store call failed; the client has its operation and text.
void stop_if(int32_t status) {
  if (status != 0) store::exstop(status);
}

// The common checks: a unit 1 to 3, and (need_open) an open one. Returns the index.
int check(const char* op, int32_t unit, bool need_open) {
  if (unit < 1 || unit > kUnits) stop(op, badstr, kBadUnitText);
  const int u = unit - 1;
  if (need_open && xaif1c.ustate[u] == 0) stop(op, notopn, kNotOpenText);
  return u;
}

// Channels of a buffer starting at channel: at most 256, never past the spectrum's end.
int32_t block(int u, int32_t channel) {
  const int64_t left = static_cast<int64_t>(xaif1c.ufirst[u]) + xaif1c.ucount[u] - channel;
  return static_cast<int32_t>(std::min<int64_t>(kUnitBuffer, left));
}

bool inside(int64_t v, int64_t first, int64_t count) { return v - first >= 0 && v - first < count; }

// Records the extent of the spectrum id on unit u (opnspr and opnspw).
void learn_extent(int u, int32_t id1, int32_t id2) {
  const store::Ident id = ident(id1, id2);
  xaif1c.uspid[u] = pack(id);
  int32_t status = 0;
  store::sinq(id, xaif1c.ufirst[u], xaif1c.ucount[u], xaif1c.ufirst2[u], xaif1c.ucount2[u],
              xaif1c.uextra[u], status);
  stop_if(status);
}

void note_value(int u, int32_t value) {
  unitbuf.umin[u] = std::min(unitbuf.umin[u], value);
  unitbuf.umax[u] = std::max(unitbuf.umax[u], value);
}

// Writes the buffer of unit u with the given row arguments.
void flush(int u, int32_t first2, int32_t count2) {
  int32_t status = 0;
  store::swrite(unpack(xaif1c.uspid[u]), unitbuf.bfirst[u], unitbuf.bcount[u], first2, count2,
                unitbuf.ubuf[u], 4, status);
  stop_if(status);
}

}  // namespace

float xaif1() { return 0.0f; }
float xaif11() { return 0.0f; }
float xaif2() { return 0.0f; }
float xaif22() { return 0.0f; }

// Opens the spectrum id1, id2 for reading on unit: extent and extremes from the store.
int32_t opnspr(int32_t unit, int32_t id1, int32_t id2) {
  const int u = check("opnspr", unit, false);
  if (xaif1c.ustate[u] != 0) stop("opnspr", isopn, kIsOpenText);
  learn_extent(u, id1, id2);
  int32_t status = 0;
  store::srmax(ident(id1, id2), unitbuf.umin[u], unitbuf.umax[u], status);
  stop_if(status);
  xaif1c.ustate[u] = 1;
  return 0;
}

// Extent and extremes of the spectrum open on unit; first2, count2 are 0 in one dimension.
int32_t infsp(int32_t unit, int32_t& first, int32_t& count, int32_t& min, int32_t& max,
              int32_t& first2, int32_t& count2) {
  const int u = check("infsp", unit, true);
  first = xaif1c.ufirst[u];
  count = xaif1c.ucount[u];
  min = unitbuf.umin[u];
  max = unitbuf.umax[u];
  first2 = xaif1c.ucount2[u] > 0 ? xaif1c.ufirst2[u] : 0;
  count2 = xaif1c.ucount2[u] > 0 ? xaif1c.ucount2[u] : 0;
  return 0;
}

// Count of one channel, through the unit's buffer; a buffer always starts at the channel
// asked for. Outside the spectrum: notopn, value untouched, the run goes on.
int32_t igtchn(int32_t unit, int32_t channel, int32_t& value) {
  const int u = check("igtchn", unit, true);
  if (!inside(channel, xaif1c.ufirst[u], xaif1c.ucount[u])) return notopn;
  if (!(xaif1c.ustate[u] == 2 && inside(channel, unitbuf.bfirst[u], unitbuf.bcount[u]))) {
    unitbuf.bfirst[u] = channel;
    unitbuf.bcount[u] = block(u, channel);
    int32_t status = 0;
    store::sread(unpack(xaif1c.uspid[u]), unitbuf.bfirst[u], unitbuf.bcount[u], 0, 0,
                 unitbuf.ubuf[u], 4, status);
    stop_if(status);
    xaif1c.ustate[u] = 2;
  }
  value = unitbuf.ubuf[u][channel - unitbuf.bfirst[u]];
  return 0;
}

// The two-dimensional twin of igtchn: the buffer holds part of one row.
int32_t igtpnt(int32_t unit, int32_t x, int32_t y, int32_t& value) {
  const int u = check("igtpnt", unit, true);
  if (!inside(x, xaif1c.ufirst[u], xaif1c.ucount[u]) ||
      !inside(y, xaif1c.ufirst2[u], xaif1c.ucount2[u]))
    return notopn;
  if (!(xaif1c.ustate[u] == 2 && inside(x, unitbuf.bfirst[u], unitbuf.bcount[u]) &&
        inside(y, unitbuf.bfirst2[u], unitbuf.bcount2[u]))) {
    unitbuf.bfirst[u] = x;
    unitbuf.bfirst2[u] = y;
    unitbuf.bcount[u] = block(u, x);
    unitbuf.bcount2[u] = 1;
    int32_t status = 0;
    store::sread(unpack(xaif1c.uspid[u]), unitbuf.bfirst[u], unitbuf.bcount[u], unitbuf.bfirst2[u],
                 unitbuf.bcount2[u], unitbuf.ubuf[u], 4, status);
    stop_if(status);
    xaif1c.ustate[u] = 2;
  }
  value = unitbuf.ubuf[u][x - unitbuf.bfirst[u]];
  return 0;
}

// Closes a unit after reading: the buffer is dropped, nothing is read or written. When no
// unit remains open, the store's read snapshot ends, so that a later opening sees changes
// made meanwhile by other processes.
int32_t clsspr(int32_t unit) {
  if (unit < 1 || unit > kUnits || xaif1c.ustate[unit - 1] == 0) return 0;
  xaif1c.ustate[unit - 1] = 0;
  if (std::all_of(std::begin(xaif1c.ustate), std::end(xaif1c.ustate),
                  [](int32_t s) { return s == 0; }))
    store::backend().release();
  return 0;
}

// The sixth sinq value of the spectrum open on unit, as a real.
int32_t presp(int32_t unit, float& value) {
  const int u = check("presp", unit, true);
  value = static_cast<float>(xaif1c.uextra[u]);
  return 0;
}

// Opens the spectrum id1, id2 for writing on unit, with extremes starting from 0.
int32_t opnspw(int32_t unit, int32_t id1, int32_t id2) {
  const int u = check("opnspw", unit, false);
  if (xaif1c.ustate[u] != 0) stop("opnspw", isopn, kIsOpenText);
  learn_extent(u, id1, id2);
  unitbuf.umin[u] = 0;
  unitbuf.umax[u] = 0;
  unitbuf.bfirst[u] = xaif1c.ufirst[u];
  unitbuf.bcount[u] = std::min(kUnitBuffer, xaif1c.ucount[u]);
  unitbuf.bfirst2[u] = xaif1c.ufirst2[u];
  unitbuf.bcount2[u] = xaif1c.ucount2[u] != 0 ? 1 : 0;
  std::fill(std::begin(unitbuf.ubuf[u]), std::end(unitbuf.ubuf[u]), 0);
  xaif1c.ustate[u] = 1;
  return 0;
}

// Stores value as the count of channel, through the buffer; a buffer is written when a
// channel outside it is stored, its unwritten channels as 0.
int32_t iptchn(int32_t unit, int32_t channel, int32_t value) {
  const int u = check("iptchn", unit, true);
  if (!inside(channel, xaif1c.ufirst[u], xaif1c.ucount[u])) return notopn;
  if (xaif1c.ustate[u] == 2 && !inside(channel, unitbuf.bfirst[u], unitbuf.bcount[u])) {
    flush(u, 0, 0);
    xaif1c.ustate[u] = 1;
  }
  if (xaif1c.ustate[u] == 1) {
    unitbuf.bfirst[u] = channel;
    unitbuf.bcount[u] = block(u, channel);
    std::fill(std::begin(unitbuf.ubuf[u]), std::end(unitbuf.ubuf[u]), 0);
  }
  unitbuf.ubuf[u][channel - unitbuf.bfirst[u]] = value;
  note_value(u, value);
  xaif1c.ustate[u] = 2;
  return 0;
}

// The two-dimensional twin of iptchn.
int32_t iptpnt(int32_t unit, int32_t x, int32_t y, int32_t value) {
  const int u = check("iptpnt", unit, true);
  if (!inside(x, xaif1c.ufirst[u], xaif1c.ucount[u]) ||
      !inside(y, xaif1c.ufirst2[u], xaif1c.ucount2[u]))
    return notopn;
  if (xaif1c.ustate[u] == 2 && (!inside(x, unitbuf.bfirst[u], unitbuf.bcount[u]) ||
                                !inside(y, unitbuf.bfirst2[u], unitbuf.bcount2[u]))) {
    flush(u, unitbuf.bfirst2[u], unitbuf.bcount2[u]);
    xaif1c.ustate[u] = 1;
  }
  if (xaif1c.ustate[u] == 1) {
    unitbuf.bfirst[u] = x;
    unitbuf.bfirst2[u] = y;
    unitbuf.bcount[u] = block(u, x);
    unitbuf.bcount2[u] = 1;
    std::fill(std::begin(unitbuf.ubuf[u]), std::end(unitbuf.ubuf[u]), 0);
  }
  unitbuf.ubuf[u][x - unitbuf.bfirst[u]] = value;
  note_value(u, value);
  xaif1c.ustate[u] = 2;
  return 0;
}

// Closes a unit after writing: writes what is buffered, stores the extremes.
int32_t clsspw(int32_t unit) {
  if (unit < 1 || unit > kUnits) return 0;
  const int u = unit - 1;
  if (xaif1c.ustate[u] == 0) return 0;
  if (xaif1c.ustate[u] == 2) flush(u, unitbuf.bfirst2[u], unitbuf.bcount2[u]);
  int32_t status = 0;
  // The extremes are a convenience of the store; their failure does not end the run.
  store::swmax(unpack(xaif1c.uspid[u]), unitbuf.umin[u], unitbuf.umax[u], status);
  xaif1c.ustate[u] = 0;
  return 0;
}

int32_t newsp(int32_t& id1, int32_t& id2, int32_t first, int32_t count, int32_t value,
              std::string_view name, int32_t namelen) {
  return newsp2(id1, id2, first, count, 0, 0, value, name, namelen);
}

// Defines a new spectrum; id1, id2 receive its identifier.
int32_t newsp2(int32_t& id1, int32_t& id2, int32_t first, int32_t count, int32_t first2,
               int32_t count2, int32_t value, std::string_view name, int32_t namelen) {
  store::Ident id;
  int32_t status = 0;
  store::sdef(id, first, count, first2, count2, value, name, namelen, status);
  stop_if(status);
  id1 = id.n1;
  id2 = id.n2;
  return 0;
}

// ---- identifier group: every store failure is returned, never ends the run ------------

int32_t getid(int32_t& id1, int32_t& id2, std::string_view name, int32_t namelen) {
  store::Ident id = ident(id1, id2);
  int32_t status = 0;
  store::sname(id, name, namelen, status);
  if (status == 0) {
    id1 = id.n1;
    id2 = id.n2;
  }
  return status;
}

int32_t putid(int32_t id1, int32_t id2, std::string_view name, int32_t namelen) {
  int32_t status = 0;
  store::siden(ident(id1, id2), name, namelen, status);
  return status;
}

int32_t gettit(int32_t id1, int32_t id2, std::span<char> title, int32_t& titlelen) {
  int32_t status = 0;
  store::srtit(ident(id1, id2), title, titlelen, status);
  return status;
}

int32_t puttit(int32_t id1, int32_t id2, std::string_view title, int32_t titlelen) {
  int32_t status = 0;
  store::swtit(ident(id1, id2), title, titlelen, status);
  return status;
}

// Header text: the field is blanked, then filled with up to 80 characters.
int32_t gethdr(int32_t id1, int32_t id2, std::span<char> text) {
  std::fill(text.begin(), text.end(), ' ');
  int32_t status = 0;
  store::srlab(ident(id1, id2), text, 80, status);
  return status;
}

// Defines an empty spectrum named by the 80-character text.
int32_t puthdr(int32_t& id1, int32_t& id2, std::string_view text, int32_t /*ignored*/) {
  store::Ident id = ident(id1, id2);
  int32_t status = 0;
  store::sdef(id, 0, 0, 0, 0, 0, text, 80, status);
  if (status == 0) {
    id1 = id.n1;
    id2 = id.n2;
  }
  return status;
}

int32_t getcal(int32_t id1, int32_t id2, std::span<char> text, std::span<char> units, int32_t& ncal,
               float* cal) {
  char field[store::kCalTextLength];
  int32_t status = 0;
  store::srcal(ident(id1, id2), field, store::kCalTextLength, status);
  if (status == 0)
    store::sdcal({field, sizeof field}, store::kCalTextLength, text, units, ncal, cal, status);
  return status;
}

int32_t putcal(int32_t id1, int32_t id2, std::string_view text, std::string_view units,
               int32_t ncal, const float* cal) {
  char field[store::kCalTextLength];
  int32_t status = 0;
  store::secal(field, store::kCalTextLength, text, units, ncal, cal, status);
  if (status == 0)
    store::swcal(ident(id1, id2), {field, sizeof field}, store::kCalTextLength, status);
  return status;
}

int32_t getcaln(int32_t id1, int32_t id2, int32_t number, std::span<char> text,
                std::span<char> units, int32_t& ncal, float* cal) {
  char field[store::kCalTextLength];
  int32_t status = 0;
  store::srcaln(ident(id1, id2), number, field, store::kCalTextLength, status);
  if (status == 0)
    store::sdcal({field, sizeof field}, store::kCalTextLength, text, units, ncal, cal, status);
  return status;
}

int32_t putcaln(int32_t id1, int32_t id2, int32_t number, std::string_view text,
                std::string_view units, int32_t ncal, const float* cal) {
  char field[store::kCalTextLength];
  int32_t status = 0;
  store::secal(field, store::kCalTextLength, text, units, ncal, cal, status);
  if (status == 0)
    store::swcaln(ident(id1, id2), number, {field, sizeof field}, store::kCalTextLength, status);
  return status;
}

}  // namespace spectools
