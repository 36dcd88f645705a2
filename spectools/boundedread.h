// Reading a named input file whole, safely: the one reader for every file the analysis
// chain is given by name (lines, certificates, corrections, nuclide libraries, plans, the
// results kept by --resume).
//
// Only a regular file is read. A FIFO, a device, a socket or a folder is refused at once,
// before a byte is read: the file is opened without waiting (a FIFO with no writer would
// otherwise block the open forever) and checked on the descriptor it was opened as, so a
// name swapped for a link to /dev/zero between a look and the open is refused too. What is
// read is bounded by the caller's limit, so a file that grows while it is read cannot
// exhaust memory either. This library has no other dependency.
#pragma once

#include <cstddef>
#include <string>

namespace spectools {

enum class ReadFault {
  kNone,
  kCannotOpen,  // missing, no permission, ...: why holds the system's text
  kNotRegular,  // a folder, FIFO, device or socket: why says which
  kTooLarge,    // more than max_bytes
  kReadError,   // the read itself failed
};

// Reads the whole file at path into out when it is a regular file of at most max_bytes.
// On failure returns the fault, out is empty and why holds the detail: the system's text
// (kCannotOpen, kReadError), what the file is ("a folder", "a FIFO (named pipe)", "a
// device", "a socket": kNotRegular) or the limit ("64 MiB": kTooLarge).
ReadFault read_bounded(const std::string& path, std::size_t max_bytes, std::string& out,
                       std::string& why);

// The usual phrase of a failure, to put after the file's name: "cannot be opened: No such
// file or directory", "is a FIFO (named pipe), not a lines file", "larger than 16 MiB, not
// a lines file", "cannot be read: Input/output error". noun names what the file should be.
std::string failure_text(ReadFault fault, const std::string& why, const std::string& noun);

// The size phrase of a limit: "64 MiB", "512 KiB", "100 bytes".
std::string size_text(std::size_t bytes);

}  // namespace spectools
