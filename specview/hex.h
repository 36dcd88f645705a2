// Names of any bytes through URLs and argument lists: as hexadecimal text (two lower-case
// digits a byte), which no layer can reinterpret or cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace specview {

std::string to_hex(std::string_view bytes);
// The bytes of hexadecimal text (either case), or nullopt when it is not an even number of
// hexadecimal digits.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace specview
