#include "chansum/chansum.h"

#include <algorithm>
#include <span>

#include "spectools/args.h"
#include "spectools/format.h"
#include "spectools/toolexit.h"
#include "store/client.h"

namespace chansum {

namespace {

// Counts of the piece being summed, element i holding channel first + i.
int32_t counts[kBufferChannels];

// "name reason": the name at its significant length, a blank and the text.
bool reason(std::string_view name, std::string_view text) {
  spectools::fmtout(spectools::kStdOut, "(A,' ',A)", {name, text});
  return false;
}

// "name text of the store's latest failure".
bool store_reason(std::string_view name) {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  return reason(
      name, std::string_view(text, static_cast<size_t>(std::clamp(len, 0, store::kErrorTextLength))));
}

[[noreturn]] void fail(std::string_view text) {
  spectools::crash(text, static_cast<int32_t>(text.size()));
}

// Converts one limit value field, ending the run on a value that is not an integer.
int32_t limit(std::span<const char> field) {
  int32_t value = kNoLimit;
  int32_t status = 0;
  store::ctoi(std::string_view(field.data(), field.size()), 1, value, status);
  if (status != 0) spectools::usage("invalid LIMIT argument");
  return value;
}

}  // namespace

Range sumrange(int32_t lo, int32_t hi, int32_t f, int32_t n) {
  // In 64 bits: f + n - 1 may lie beyond the 32-bit channel numbers.
  const int64_t lastch = static_cast<int64_t>(f) + n - 1;
  int64_t a = lo < 0 ? f : lo;
  int64_t b = hi < 0 ? lastch : hi;
  if (a < f || a > lastch) a = f;
  if (b < f || b > lastch) b = lastch;
  if (b - a + 1 > kBufferChannels) b = kLastSummable;
  return {static_cast<int32_t>(a), static_cast<int32_t>(std::max<int64_t>(b, a - 1))};
}

bool sumone(std::string_view name, int32_t len, int32_t lo, int32_t hi) {
  const std::string_view sig = name.substr(0, static_cast<size_t>(std::max(len, 0)));
  int32_t status = 0;
  store::Ident id;
  store::sname(id, sig, len, status);
  if (status != 0) return store_reason(sig);
  int32_t f = 0, n = 0, f2 = 0, n2 = 0, extra = 0;
  store::sinq(id, f, n, f2, n2, extra, status);
  if (status != 0) return store_reason(sig);
  if (n2 != 0) return reason(sig, "not a 1d spectrum");

  const Range r = sumrange(lo, hi, f, n);
  // Only the 65535 rule can empty the range of a spectrum that has channels; one without
  // channels sums to 0 like any other empty sum.
  if (r.last < r.first && n > 0) return reason(sig, "no channels to sum below 65536");

  // Read and summed in pieces of at most one buffer, in channel order, so that a range
  // that starts below channel 0 and runs to the last summable channel is summed in full.
  double sum = 0.0;
  for (int64_t ch = r.first; ch <= r.last; ch += kBufferChannels) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(kBufferChannels, r.last - ch + 1));
    store::sread(id, static_cast<int32_t>(ch), count, 0, 0, counts, 4, status);
    if (status != 0) return store_reason(sig);
    for (int32_t i = 0; i < count; ++i) sum += static_cast<double>(counts[i]);
  }
  spectools::fmtout(spectools::kStdOut, "(A,' ',F13.2)", {sig, sum});
  store::sname(id, sig, 0, status);
  return true;
}

int run(int argc, char** argv) {
  spectools::argsinit(argc, argv);
  spectools::setusage("usage: chansum [-limit lim1 lim2] -spectrum specname...");
  // A failed write (a full disk, the file size limit) ends the run as its other failures do.
  spectools::fmtfailstatus(spectools::kToolFailure);

  char name[kNameField];
  int32_t namelen = 0;
  int32_t status = 0;
  spectools::fsarg("spectrum", 8, name, namelen, status);
  if (status != 2 || namelen == 0) spectools::usage("missing or invalid SPECTRUM argument");

  char value[kLimitField];
  int32_t valuelen = 0;
  int32_t lo = kNoLimit, hi = kNoLimit;
  spectools::fsarg("limit", 5, value, valuelen, status);
  if (status == 2) lo = limit(value);
  spectools::fsarg("limit", 5, value, valuelen, status);
  if (status == 2) hi = limit(value);
  const int32_t first = std::min(lo, hi);
  const int32_t second = std::max(lo, hi);

  store::sexpt(status);
  if (status != 0) fail("can't connect to experiment");

  int32_t summed = 0, missed = 0;
  for (;;) {
    spectools::fsarg("spectrum", 8, name, namelen, status);
    if (status != 2) break;
    if (sumone(std::string_view(name, sizeof name), namelen, first, second)) ++summed;
    else ++missed;
  }
  // The exit status stays 0 whatever happened to single spectra; the completion code tells
  // a caller that some (1) or all (2) of the named spectra could not be summed.
  if (missed > 0) store::setcc(summed == 0 ? 2 : 1);
  return 0;
}

}  // namespace chansum
