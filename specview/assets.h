// The page's files (HTML, script, style, the plotting library), built into the program from
// specview/web: specview serves these and nothing else, never a file of the disk.
#pragma once

#include <string_view>

namespace specview {

struct Asset {
  std::string_view path;  // "/app.js"; "/" is the page
  std::string_view type;  // Content-Type
  std::string_view bytes;
};

// The asset at an URL path, or nullptr.
const Asset* find_asset(std::string_view path);

}  // namespace specview
