// The output-file writer lives in the base library (base/atomicfile.h), under both the
// store client and spectools; the programs may include it by this name.
#pragma once

#include "base/atomicfile.h"
