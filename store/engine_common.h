// What the store's engines (SQLite file, PostgreSQL server, in-memory) share: the byte
// order of stored counts, the failure texts every engine gives alike, and the names of the
// text columns of a spectrum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/backend.h"

namespace store {

// Counts are kept little-endian whatever the machine.
void counts_to_le(const int32_t* in, std::size_t n, unsigned char* out);
void counts_from_le(const unsigned char* in, std::size_t n, int32_t* out);

// A name as failure texts show it: 'name'.
std::string quoted_name(std::string_view name);
// The kNoSpectrum failure for an identifier that names nothing.
int32_t no_spectrum(Ident id);
// The column of a spectrum's row that holds a text (NumberedCalibration has a table).
const char* text_column(TextField f);

}  // namespace store
