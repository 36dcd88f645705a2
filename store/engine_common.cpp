/*
 * Provides conversions and texts that the store engines share. Counts are written byte by byte in
 * little-endian order and read back into native integers, so a store file has one byte order on
 * every machine. no_spectrum records its failure through fail, so serror and exstop report it like
 * any client failure. text_column maps a text field to the column name an engine uses for it.
 */
#include "store/engine_common.h"

#include <bit>
#include <cstring>

namespace store {

void counts_to_le(const int32_t* in, std::size_t n, unsigned char* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t v = static_cast<uint32_t>(in[i]);
    out[4 * i] = static_cast<unsigned char>(v);
    out[4 * i + 1] = static_cast<unsigned char>(v >> 8);
    out[4 * i + 2] = static_cast<unsigned char>(v >> 16);
    out[4 * i + 3] = static_cast<unsigned char>(v >> 24);
  }
}

void counts_from_le(const unsigned char* in, std::size_t n, int32_t* out) {
  // On a little-endian machine the stored bytes already match the native layout, so a single copy
  // is enough; it is skipped when n is 0.
  if constexpr (std::endian::native == std::endian::little) {
    if (n) std::memcpy(out, in, 4 * n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t v = uint32_t{in[4 * i]} | (uint32_t{in[4 * i + 1]} << 8) |
                       (uint32_t{in[4 * i + 2]} << 16) | (uint32_t{in[4 * i + 3]} << 24);
    out[i] = static_cast<int32_t>(v);
  }
}

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

// The identifier is shown as its two numbers, for example "identifier 3,-1".
int32_t no_spectrum(Ident id) {
  return fail(kNoSpectrum, "no such spectrum: identifier " + std::to_string(id.n1) + "," +
                               std::to_string(id.n2));
}

const char* text_column(TextField f) {
  switch (f) {
    case TextField::Title: return "title";
    case TextField::Label: return "label";
    // Every field other than Title and Label, NumberedCalibration included, maps to "calibration".
    default: return "calibration";
  }
}

}  // namespace store
