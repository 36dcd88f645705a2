# Writes OUT, the C++ table of assets.h: for each file of FILES (paths relative to DIR,
# each as URL=FILE=TYPE) its bytes as an array. Run at build time by the specview target.
set(arrays "")
set(table "")
set(i 0)
foreach(entry ${FILES})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  list(GET parts 2 type)
  file(READ "${DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" n)
  if(n EQUAL 0)
    message(FATAL_ERROR "embed: ${DIR}/${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND arrays "const unsigned char a${i}[] = {${hex}};\n")
  string(APPEND table "    {\"${url}\", \"${type}; charset=utf-8\", std::string_view(reinterpret_cast<const char*>(a${i}), sizeof a${i})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Made by specview/embed.cmake from specview/web at build time.
#include \"specview/assets.h\"

namespace specview {
namespace {
${arrays}}  // namespace

const Asset* find_asset(std::string_view path) {
  static const Asset kAssets[] = {
${table}  };
  for (const Asset& a : kAssets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace specview
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
