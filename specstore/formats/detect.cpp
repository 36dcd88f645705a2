// Format names, detection and dispatch.
#include "specstore/formats/importer.h"

namespace specstore {

std::optional<Format> parse_format(std::string_view name) {
  if (name == "auto") return Format::Auto;
  if (name == "text") return Format::Text;
  if (name == "matrix") return Format::Matrix;
  if (name == "spe") return Format::Spe;
  if (name == "chn") return Format::Chn;
  if (name == "cnf") return Format::Cnf;
  if (name == "n42") return Format::N42;
  return std::nullopt;
}

Format detect_format(std::string_view, std::span<const uint8_t>) { return Format::Text; }

std::vector<Spectrum> read_any(Format format, std::string_view filename,
                               std::span<const uint8_t> bytes, const ImportOptions& options) {
  if (format == Format::Auto) format = detect_format(filename, bytes);
  switch (format) {
    case Format::Text: return read_text(filename, bytes, options);
    case Format::Matrix: return read_matrix(filename, bytes, options);
    case Format::Spe: return read_spe(filename, bytes);
    case Format::Chn: return read_chn(filename, bytes);
    case Format::Cnf: return read_cnf(filename, bytes);
    case Format::N42: return read_n42(filename, bytes);
    case Format::Auto: break;
  }
  throw ImportError(std::string(filename) + ": unknown format");
}

}  // namespace specstore
