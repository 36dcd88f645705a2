// Keyword lookup on the command line ("-limit 100 200") and the text-length helpers of
// blank-padded fields. The arguments are read afresh on every call; the only state is the
// continuation record fsargs, which lets repeated lookups of one keyword walk the values
// that follow it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "spectools/args.h"
#include "store/client.h"

namespace spectools {

Fsargs fsargs;

namespace {

// Field into which intin takes an integer's text before converting it.
constexpr int32_t kIntTextLength = 32;
// Positions are held in 16-bit fields; arguments past this position are never looked at.
constexpr int kMaxArgPosition = INT16_MAX;

int g_argc = 0;
char** g_argv = nullptr;
// Per argument position, whether a lookup took it (untaken_args).
std::vector<bool> g_taken;

// Marks the keyword and the value of the lookup that just succeeded as taken.
void take_last() {
  for (const int n : {static_cast<int>(fsargs.lastkey), static_cast<int>(fsargs.lastval)})
    if (n >= 1 && n < static_cast<int>(g_taken.size())) g_taken[static_cast<size_t>(n)] = true;
}

bool blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Argument n seen through the 128-character window, blank-padded to it.
void window(int n, char (&buf)[kArgWindow]) {
  findarg(static_cast<int16_t>(n), std::span<char>(buf, kArgWindow));
}

// True when the windowed argument is "-" immediately followed by the keyword and nothing
// else: its significant length is keylen + 1 and characters 2.. equal the keyword.
bool names_key(const char (&arg)[kArgWindow], std::string_view key, int32_t keylen) {
  if (keylen < 0 || keylen + 1 > kArgWindow) return false;
  if (siglen(std::string_view(arg, kArgWindow), kArgWindow) != keylen + 1) return false;
  for (int32_t k = 0; k < keylen; ++k) {
    // A keyword text shorter than its stated length counts as blank-padded.
    const char want = static_cast<size_t>(k) < key.size() ? key[static_cast<size_t>(k)] : ' ';
    if (arg[k + 1] != want) return false;
  }
  return true;
}

}  // namespace

void argsinit(int argc, char** argv) {
  g_argc = argv == nullptr ? 0 : std::max(argc, 0);
  g_argv = argv;
  g_taken.assign(static_cast<size_t>(g_argc), false);
}

std::vector<std::string> untaken_args() {
  std::vector<std::string> out;
  for (int n = 1; n <= countargs(); ++n)
    if (!g_taken[static_cast<size_t>(n)]) out.emplace_back(g_argv[n] ? g_argv[n] : "");
  return out;
}

int countargs() { return g_argc > 0 ? g_argc - 1 : 0; }

void findarg(int16_t n, std::span<char> field) {
  std::fill(field.begin(), field.end(), ' ');
  // With argc 0 there is no program name either: position 0 is blank then.
  if (n < 0 || n >= g_argc || g_argv[n] == nullptr) return;
  const size_t len = strnlen(g_argv[n], kArgWindow);
  std::copy_n(g_argv[n], std::min(len, field.size()), field.begin());
}

void fsarg(std::string_view key, int32_t keylen, std::span<char> value, int32_t& vallen,
           int32_t& status) {
  status = -1;
  const int n = std::min(countargs(), kMaxArgPosition);
  char arg[kArgWindow];
  bool continuing = false;
  if (fsargs.lastkey > 0) {
    window(fsargs.lastkey, arg);
    if (names_key(arg, key, keylen)) {
      if (fsargs.lastval >= kMaxArgPosition) return;
      ++fsargs.lastval;
      continuing = true;
    }
  }
  if (!continuing) {
    fsargs.lastkey = 0;
    int found = 0;
    for (int i = 1; i <= n && found == 0; ++i) {
      window(i, arg);
      // names_key demands length keylen + 1 and a keyword after the first character;
      // the first character must be the minus sign and the length above 1.
      if (arg[0] == '-' && keylen >= 1 && names_key(arg, key, keylen)) found = i;
    }
    if (found == 0) return;
    if (found >= n) return;  // a keyword with nothing after it counts as absent
    fsargs.lastkey = static_cast<int16_t>(found);
    fsargs.lastval = static_cast<int16_t>(found + 1);
  }
  if (fsargs.lastval > n) return;
  window(fsargs.lastval, arg);
  const size_t copy = std::min(value.size(), static_cast<size_t>(kArgWindow));
  std::copy_n(arg, copy, value.begin());
  std::fill(value.begin() + static_cast<std::ptrdiff_t>(copy), value.end(), ' ');
  vallen = std::min(siglen(std::string_view(arg, kArgWindow), kArgWindow),
                    static_cast<int32_t>(value.size()));
  status = 2;
}

int32_t txtin(std::string_view key, int32_t keylen, std::span<char> value, int32_t& len) {
  std::fill(value.begin(), value.end(), ' ');
  int32_t found_len = 0;
  int32_t status = 0;
  fsarg(key, keylen, value, found_len, status);
  if (status != 2) return -1;
  len = found_len;
  take_last();
  return 0;
}

int32_t intin(std::string_view key, int32_t keylen, int32_t& value) {
  char text[kIntTextLength];
  int32_t len = kIntTextLength;
  int32_t status = 0;
  fsarg(key, keylen, std::span<char>(text, kIntTextLength), len, status);
  if (status != 2) return -1;
  store::ctoi(std::string_view(text, static_cast<size_t>(len)), 1, value, status);
  if (status == 0) take_last();
  return status;
}

int32_t siglen(std::string_view text, int32_t len) {
  int32_t p = std::min(len, static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)));
  while (p > 0 && blank(text[static_cast<size_t>(p - 1)])) --p;
  return std::max(p, 0);
}

int32_t lnonbl(std::string_view text, int32_t len) { return siglen(text, len); }

int32_t fnonbl(std::string_view text, int32_t len) {
  const int32_t n = std::min(len, static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)));
  for (int32_t p = 1; p <= n; ++p) {
    if (!blank(text[static_cast<size_t>(p - 1)])) return p;
  }
  return 0;
}

void intout(std::string_view, int32_t, int32_t) {}
void rlout(std::string_view, int32_t, float) {}

}  // namespace spectools
