#include "specstore/formats/importer.h"

namespace specstore {
std::vector<Spectrum> read_n42(std::string_view, std::span<const uint8_t>) { throw ImportError("not implemented"); }
}
