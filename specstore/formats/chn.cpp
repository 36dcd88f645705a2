#include "specstore/formats/importer.h"

namespace specstore {
std::vector<Spectrum> read_chn(std::string_view, std::span<const uint8_t>) { throw ImportError("not implemented"); }
}
