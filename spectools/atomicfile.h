// Writing a whole file so that a reader never sees half of it.
#pragma once

#include <string>

namespace spectools {

// Writes content to a temporary file in the folder of path, then renames it into place.
// The file gets the permissions the umask allows (0666 & ~umask), like any file the user
// writes. On failure nothing is left behind, path is unchanged, error holds the reason
// (the system's text) and the result is false.
bool write_atomically(const std::string& path, const std::string& content, std::string& error);

}  // namespace spectools
