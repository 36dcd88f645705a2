#include "specstore/formats/importer.h"

namespace specstore {
std::vector<Spectrum> read_text(std::string_view, std::span<const uint8_t>, const ImportOptions&) { throw ImportError("not implemented"); }
std::string write_text(const Spectrum&) { throw ImportError("not implemented"); }
}
