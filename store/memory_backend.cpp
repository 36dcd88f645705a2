// The in-memory store engine for unit tests (see memory_backend.h).
#include "store/memory_backend.h"

#include "store/engine_common.h"

#include <algorithm>

namespace store {


// Keeps no connection state. A test sets refuse_connect to make the call fail with kNoStore and
// its text; otherwise every call succeeds.
int32_t MemoryBackend::connect() {
  if (refuse_connect) return fail(kNoStore, "no store: in-memory store refused the connection");
  return kOk;
}

// Looks a spectrum up by the serial inside the identifier and gives null when no spectrum has it,
// which the engine methods turn into no_spectrum. The pointer stays good while the entry is in the
// map, since inserting into a std::map moves no element.
MemoryBackend::Spectrum* MemoryBackend::get(Ident id) {
  auto it = spectra_.find(serial_of(id));
  return it == spectra_.end() ? nullptr : &it->second;
}

// Takes the next serial from the counter, which only grows. It does not check the name, so a test
// can make two spectra of one name; find then returns the lower serial.
Ident MemoryBackend::add(const std::string& name, Extent e, std::vector<int32_t> counts) {
  const uint32_t serial = next_serial_++;
  Spectrum& s = spectra_[serial];
  s.name = name;
  s.extent = e;
  s.counts = std::move(counts);
  // The counts are padded with zeros or cut to the extent: count 4 with count2 0 keeps 4 values,
  // and count 4 with count2 3 keeps 12. define passes none, so its spectrum starts all zero.
  s.counts.resize(static_cast<size_t>(e.count) * static_cast<size_t>(std::max(e.count2, 1)));
  return ident_of(serial);
}

// Scans in serial order, and the first spectrum with exactly this name wins.
int32_t MemoryBackend::find(std::string_view name, Ident& id) {
  for (auto& [serial, s] : spectra_) {
    if (s.name == name) {
      id = ident_of(serial);
      return kOk;
    }
  }
  return fail(kNoSpectrum, "no such spectrum: '" + std::string(name) + "'");
}

int32_t MemoryBackend::rename(Ident id, std::string_view name) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  // The spectrum's own serial is skipped, so renaming a spectrum to its current name succeeds.
  for (auto& [serial, other] : spectra_) {
    if (other.name == name && serial != serial_of(id))
      return fail(kExists, "spectrum exists already: " + std::string(name));
  }
  s->name = name;
  return kOk;
}

int32_t MemoryBackend::extent(Ident id, Extent& e) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  e = s->extent;
  return kOk;
}

int32_t MemoryBackend::extremes(Ident id, int32_t& min, int32_t& max) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  min = s->min;
  max = s->max;
  return kOk;
}

int32_t MemoryBackend::set_extremes(Ident id, int32_t min, int32_t max) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  s->min = min;
  s->max = max;
  return kOk;
}

// Nothing checks the range: element_index places the first value of each row, and the caller must
// keep first, count and the rows inside the extent. Values go to out row after row, row r starting
// at r times count, and each value is also copied into the Transfer kept in reads.
int32_t MemoryBackend::read(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                            int32_t* out) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  Transfer t{serial_of(id), first, count, first2, count2, {}};
  // A count2 of 0 or less reads one row, the extent's first2; count2 2 with first2 5 reads rows 5
  // and 6.
  const int32_t rows = count2 > 0 ? count2 : 1;
  const int32_t row0 = count2 > 0 ? first2 : s->extent.first2;
  for (int32_t r = 0; r < rows; ++r) {
    const int64_t base = element_index(s->extent, first, row0 + r);
    for (int32_t i = 0; i < count; ++i) {
      out[static_cast<int64_t>(r) * count + i] = s->counts[static_cast<size_t>(base + i)];
      t.values.push_back(s->counts[static_cast<size_t>(base + i)]);
    }
  }
  reads.push_back(std::move(t));
  return kOk;
}

// Mirrors read with the same choice of rows and the same layout of in, and every value written is
// also kept in writes, in order.
int32_t MemoryBackend::write(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                             const int32_t* in) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  Transfer t{serial_of(id), first, count, first2, count2, {}};
  const int32_t rows = count2 > 0 ? count2 : 1;
  const int32_t row0 = count2 > 0 ? first2 : s->extent.first2;
  for (int32_t r = 0; r < rows; ++r) {
    const int64_t base = element_index(s->extent, first, row0 + r);
    for (int32_t i = 0; i < count; ++i) {
      s->counts[static_cast<size_t>(base + i)] = in[static_cast<int64_t>(r) * count + i];
      t.values.push_back(in[static_cast<int64_t>(r) * count + i]);
    }
  }
  writes.push_back(std::move(t));
  return kOk;
}

int32_t MemoryBackend::define(const Extent& e, std::string_view name, Ident& id) {
  for (auto& [serial, s] : spectra_) {
    // A duplicate name fails with kExists before any serial is taken, and the new spectrum gets
    // zero counts of its extent's size.
    if (s.name == name) return fail(kExists, "spectrum exists already: " + std::string(name));
  }
  id = add(std::string(name), e, {});
  return kOk;
}

int32_t MemoryBackend::get_text(Ident id, TextField field, int32_t number, std::string& out) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  switch (field) {
    case TextField::Title: out = s->title; break;
    case TextField::Label: out = s->label; break;
    case TextField::Calibration: out = s->calibration; break;
    // A number that has no text gives the empty text and kOk, not an error.
    case TextField::NumberedCalibration: {
      auto it = s->numbered.find(number);
      out = it == s->numbered.end() ? std::string() : it->second;
      break;
    }
  }
  return kOk;
}

int32_t MemoryBackend::set_text(Ident id, TextField field, int32_t number, std::string_view text) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  switch (field) {
    case TextField::Title: s->title = text; break;
    case TextField::Label: s->label = text; break;
    case TextField::Calibration: s->calibration = text; break;
    case TextField::NumberedCalibration: s->numbered[number] = text; break;
  }
  return kOk;
}

int32_t MemoryBackend::get_acquisition(Ident id, Acquisition& out) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  out = s->acquisition;
  return kOk;
}

int32_t MemoryBackend::set_acquisition(Ident id, const Acquisition& in) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  s->acquisition = in;
  return kOk;
}

int32_t MemoryBackend::get_width(Ident id, WidthCalibration& out) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  out = s->width;
  return kOk;
}

int32_t MemoryBackend::set_width(Ident id, const WidthCalibration& in) {
  Spectrum* s = get(id);
  if (!s) return no_spectrum(id);
  s->width = in;
  return kOk;
}

int32_t MemoryBackend::get_curve(std::string_view name, EfficiencyCurve& out) {
  // curves_ is ordered with std::less<>, so a string_view looks up without making a string. A
  // missing curve gives kNoSpectrum, the same status as a missing spectrum.
  auto it = curves_.find(name);
  if (it == curves_.end())
    return fail(kNoSpectrum, "no such efficiency curve: '" + std::string(name) + "'");
  out = EfficiencyCurve{it->first, it->second};
  return kOk;
}

int32_t MemoryBackend::put_curve(const EfficiencyCurve& in, bool replace) {
  auto it = curves_.find(in.name);
  // An existing curve is overwritten only when replace is set.
  if (it != curves_.end() && !replace)
    return fail(kExists, "efficiency curve exists already: '" + in.name + "'");
  curves_[in.name] = in.json;
  return kOk;
}

int32_t MemoryBackend::curve_names(std::vector<std::string>& names) {
  names.clear();
  // The list is cleared first, then filled in the map's byte order of the names.
  for (const auto& [name, json] : curves_) names.push_back(name);
  return kOk;
}

int32_t MemoryBackend::remove_curve(std::string_view name) {
  auto it = curves_.find(name);
  if (it == curves_.end())
    return fail(kNoSpectrum, "no such efficiency curve: '" + std::string(name) + "'");
  curves_.erase(it);
  return kOk;
}

}  // namespace store
