// Command-line keyword lookup ("-keyword value ...") and the text-length helpers shared
// by the analysis programs. Arguments are seen through a 128-character window and
// compared exactly (case-sensitive, no abbreviations).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spectools {

// Width of the window through which each argument is examined.
inline constexpr int kArgWindow = 128;

// Continuation state of fsarg: the keyword last found and the argument last handed out.
struct Fsargs {
  int16_t lastkey = 0;
  int16_t lastval = 0;
};
extern Fsargs fsargs;

// Must be called once from main before any lookup. argv[0] may be absent (argc 0).
void argsinit(int argc, char** argv);

int countargs();
// The n-th argument (0 = program name), cut to 128 characters and blank-padded to the
// field; a position outside 0..countargs() gives an all-blank field.
void findarg(int16_t n, std::span<char> field);
// Status 2: found, value copied into the field (blank-padded, cut to it) and vallen set to
// its significant length (at most the field length); -1: absent or no value left.
void fsarg(std::string_view key, int32_t keylen, std::span<char> value, int32_t& vallen,
           int32_t& status);
// 0 when found (value filled, len set), -1 otherwise (value all blanks, len unchanged).
int32_t txtin(std::string_view key, int32_t keylen, std::span<char> value, int32_t& len);
// 0 converted, -1 absent (value unchanged), else the nonzero status of ctoi.
int32_t intin(std::string_view key, int32_t keylen, int32_t& value);

// The arguments (whole, in command-line order) that no lookup has taken so far: a keyword
// and its value are taken when txtin hands the value out or intin converts it, so a
// misspelt keyword, its value, a value that is no integer and a second use of a keyword
// stay untaken. The lookups themselves never read this; it is for reporting what a run
// passed over.
std::vector<std::string> untaken_args();

// Position of the last character above blank (code > 32) in text[0..len), 0 if none.
int32_t siglen(std::string_view text, int32_t len);
int32_t lnonbl(std::string_view text, int32_t len);
// Position of the first character above blank, 0 if none.
int32_t fnonbl(std::string_view text, int32_t len);

// Result hooks: accept a named value and do nothing.
void intout(std::string_view name, int32_t len, int32_t value);
void rlout(std::string_view name, int32_t len, float value);

}  // namespace spectools
