// Writing a whole output file without ever damaging anything else.
//
// A regular file (or a name that does not exist yet) is replaced atomically: the content
// goes to a temporary file in the same folder, which is renamed over the name only when
// complete, so a reader sees the old file or the new one and never half of one. Anything
// else a name can stand for is never replaced by a rename:
//  - a symbolic link is followed to its final target, and the target is written (the
//    temporary file lies beside the target, not beside the link);
//  - a device (/dev/null, a terminal) is written in place;
//  - a FIFO is written in place only when a process is reading it; with no reader the
//    write is refused at once instead of waiting for one;
//  - a folder, a socket or anything else is refused.
// This is the base library under both the store client (its completion-code file) and
// spectools (the programs' output files): it depends on nothing of the project.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace spectools {

struct OutputRules {
  // Devices and FIFOs with a reader are written in place; when false they are refused.
  bool special_in_place = true;
  // The data reach the disk before the rename (fsync), so that a crash right after the
  // run leaves the new file or the old one, never an empty one.
  bool sync = true;
  // Files (device, inode) that must never be written or replaced through this name.
  std::vector<std::pair<dev_t, ino_t>> forbidden;
};

// Writes content to path by the rules above. On failure path is unchanged (a temporary
// file is removed), error holds the reason and the result is false. A new file gets the
// permissions the umask allows (0666 & ~umask), as does a replaced one. SIGXFSZ is ignored
// from the call on, so that a file beyond the size limit fails with a message
// instead of ending the process.
bool write_atomically(const std::string& path, const std::string& content, std::string& error,
                      const OutputRules& rules);
bool write_atomically(const std::string& path, const std::string& content, std::string& error);

// The reason for a failed write with errno err, naming the two causes an operator must act
// on in plain words: "the disk is full (No space left on device)", "the file size limit
// is reached (File too large)", "the disk quota is exceeded (...)"; else the system's
// text.
std::string write_error_text(int err);

// Ignores SIGXFSZ for the rest of the process: a write beyond the file size limit then
// fails with EFBIG, which the program reports, instead of killing the process without a
// word. Cheap enough to call before each write.
void ignore_file_size_signal();

}  // namespace spectools
