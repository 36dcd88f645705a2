#pragma once

namespace spectools {

// Version text of the suite, e.g. "0.1.0".
const char* version();

}  // namespace spectools
