// JSON text for the page: strings of any bytes and numbers.
#pragma once

#include <string>
#include <string_view>

namespace specview {

// A JSON string literal of bytes that may not be UTF-8: valid UTF-8 is kept, each byte of
// an invalid sequence becomes U+FFFD (the page shows that a byte could not be read, never
// another character), control characters and " \ are escaped as in the analysis record,
// and so are < > & (so that the text stays inert wherever it is placed).
std::string json_text(std::string_view bytes);

// {"error": message}
std::string json_error(std::string_view message);

}  // namespace specview
