#include "specstore/formats/importer.h"

namespace specstore {
std::vector<Spectrum> read_matrix(std::string_view, std::span<const uint8_t>, const ImportOptions&) { throw ImportError("not implemented"); }
}
