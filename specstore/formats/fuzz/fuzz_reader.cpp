// libFuzzer entry point for one reader, chosen at compile time with -DFUZZ_FORMAT=name
// (text, matrix, spe, chn, cnf, n42, asc, auto). A reader may return or throw ImportError;
// anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "specstore/formats/importer.h"

#ifndef FUZZ_FORMAT
#error "compile with -DFUZZ_FORMAT=text|matrix|spe|chn|cnf|n42|asc|auto"
#endif
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const specstore::Format format = *specstore::parse_format(FUZZ_STR(FUZZ_FORMAT));
  specstore::ImportOptions options;
  options.skip = size > 0 ? data[0] % 3 : 0;  // exercise --skip a little
  try {
    auto spectra =
        specstore::read_any(format, "fuzz", std::span<const uint8_t>(data, size), options);
    // The writers must accept whatever a reader produced (one-dimensional spectra).
    for (const auto& s : spectra) {
      (void)specstore::write_text(s);
      if (s.count2 == 0) {
        std::string spe = specstore::write_spe(s);
        auto back = specstore::read_spe(
            "fuzz.spe",
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(spe.data()), spe.size()));
        if (back.size() != 1 || back[0].counts != s.counts || back[0].first != s.first)
          __builtin_trap();
        // The calibration comes back with the same coefficients, bit for bit, and units.
        const auto& a = back[0].calibration;
        const auto& b = s.calibration;
        if (a.has_value() != b.has_value()) __builtin_trap();
        if (a && (a->ncoef != b->ncoef || a->units != b->units ||
                  std::memcmp(a->c, b->c, sizeof a->c) != 0))
          __builtin_trap();
        // Live and real time come back bit for bit when both are known.
        const auto& x = back[0].acquisition;
        const auto& y = s.acquisition;
        if (y.live_time == y.live_time && y.real_time == y.real_time &&
            (std::memcmp(&x.live_time, &y.live_time, sizeof x.live_time) != 0 ||
             std::memcmp(&x.real_time, &y.real_time, sizeof x.real_time) != 0))
          __builtin_trap();
      }
    }
  } catch (const specstore::ImportError&) {
  }
  return 0;
}
