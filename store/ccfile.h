// The completion-code file: where a run leaves its completion code for the script or
// display that started it, when the environment variable SPECSTORE_CC names a file.
//
// The file is replaced atomically (a reader sees the previous code or the new one, never an
// empty or half-written file) and is never written when it is the store itself (or a link
// to it, or one of its journal files), a FIFO, a device or a folder: such a name is refused
// with one line on standard error and the run goes on. A code that cannot be written is
// said on standard error too. Each such line is written once per process.
#pragma once

#include <cstdint>

namespace store {

// Completion code of a run that ended in failure, whatever way it ended.
inline constexpr int32_t kFailedRunCode = 2;

// Empties the code file: a run that ends without leaving a code (killed) then leaves no
// earlier run's code behind. The first thing a connection does.
void clear_ccfile();

// Leaves `code` in the code file as a decimal line.
void write_ccfile(int32_t code);

}  // namespace store
