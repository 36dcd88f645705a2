// The version of the suite, as the programs report it.
#include "spectools/version.h"

namespace spectools {

const char* version() { return "0.1.0"; }

}  // namespace spectools
