#include "specstore/formats/importer.h"

namespace specstore {
std::vector<Spectrum> read_spe(std::string_view, std::span<const uint8_t>) { throw ImportError("not implemented"); }
std::string write_spe(const Spectrum&) { throw ImportError("not implemented"); }
}
