#include "specint/integrate.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "specint/intsum.h"
#include "spectools/args.h"
#include "spectools/format.h"
#include "spectools/toolexit.h"
#include "store/client.h"

namespace specint {

Misc misc;

namespace {

// Counts of the range, element i holding channel l1 + i.
int32_t counts[kMaxChannels];

// Name under which the usage line names the program when it was started without one.
constexpr std::string_view kProgramName = "specint";

// The exits with a length, as the integration routine calls them.
[[noreturn]] void fail_usage(std::string_view text) {
  spectools::usage(text, static_cast<int32_t>(text.size()));
}
[[noreturn]] void fail(std::string_view text) {
  spectools::crash(text, static_cast<int32_t>(text.size()));
}

[[noreturn]] void crash_with(std::string_view text, std::string_view name) {
  char line[sizeof "second limit lies outside spectrum: " + kNameMax];
  const size_t a = std::min(text.size(), sizeof line);
  std::memcpy(line, text.data(), a);
  const size_t b = std::min(name.size(), sizeof line - a);
  std::memcpy(line + a, name.data(), b);
  fail(std::string_view(line, a + b));
}

// Converts one limit text, ending the run on an empty or non-integer text.
int32_t limit(std::string_view text) {
  if (text.empty()) fail_usage("missing LIMIT argument");
  int32_t value = 0;
  store::ctoi(text, 1, value, misc.status);
  if (misc.status != 0) fail_usage("invalid LIMIT argument");
  return value;
}

}  // namespace

void integrate(std::string_view name, std::string_view lim1, std::string_view lim2) {
  if (name.empty()) fail_usage("missing SPECTRUM argument");
  if (name.size() > static_cast<size_t>(kNameMax))
    fail("spectrum name too long (256 characters maximum)");
  const int32_t a = limit(lim1);
  const int32_t b = limit(lim2);
  const int32_t l1 = std::min(a, b);
  const int32_t l2 = std::max(a, b);
  if (l1 == l2) fail_usage("LIMITs must be distinct");

  const int32_t namelen = static_cast<int32_t>(name.size());
  store::Ident id;
  store::sname(id, name, namelen, misc.status);
  if (misc.status != 0) crash_with("spectrum not found: ", name);

  char title[kTitleField];
  int32_t titlelen = kTitleField;
  store::srtit(id, title, titlelen, misc.status);
  if (misc.status != 0) spectools::sabend(spectools::kToolFailure);
  titlelen = std::clamp(titlelen, int32_t{1}, kTitleField);

  int32_t first = 0, n = 0, first2 = 0, n2 = 0, extra = 0;
  store::sinq(id, first, n, first2, n2, extra, misc.status);
  if (misc.status != 0) spectools::sabend(spectools::kToolFailure);
  if (n2 != 0) crash_with("spectrum not 1d: ", name);

  // In 64 bits: a limit and a first channel far apart do not fit a 32-bit difference.
  const int64_t off1 = static_cast<int64_t>(l1) - first;
  const int64_t off2 = static_cast<int64_t>(l2) - first;
  if (off1 < 0 || off1 >= n) crash_with("first limit lies ouside spectrum: ", name);
  if (off2 < 0 || off2 >= n) crash_with("second limit lies outside spectrum: ", name);
  const int64_t width = static_cast<int64_t>(l2) - l1 + 1;
  if (width > kMaxChannels) fail("integrating over too many channels (65536 maximum)");

  const int32_t nch = static_cast<int32_t>(width);
  store::sread(id, l1, nch, 0, 0, counts, 4, misc.status);
  if (misc.status != 0) spectools::sabend(spectools::kToolFailure);
  const IntSums s = intsum(std::span<const int32_t>(counts, static_cast<size_t>(nch)), l1, l2);

  char caltext[store::kCalTextLength];
  store::srcal(id, caltext, store::kCalTextLength, misc.status);
  if (misc.status != 0) spectools::sabend(spectools::kToolFailure);
  char caltitle[kCalTextField], units[kCalTextField];
  int32_t ncal = 0;
  float cal[kCalRecord] = {};
  store::sdcal(std::string_view(caltext, sizeof caltext), store::kCalTextLength, caltitle, units,
               ncal, cal, misc.status);
  const bool calibrated = misc.status == 0 && ncal > 0;
  float energy = 0.0f, energyerr = 0.0f;
  if (calibrated) spectools::ctoe(cal, s.centroid, s.cenerr, energy, energyerr);

  store::sname(id, name, 0, misc.status);

  // Heading: name at its full length, title at the length the store returned, the whole
  // cut to the line width and written without trailing blanks.
  char heading[kHeadingMax];
  size_t hl = 0;
  auto put = [&](std::string_view part) {
    const size_t k = std::min(part.size(), sizeof heading - hl);
    std::memcpy(heading + hl, part.data(), k);
    hl += k;
  };
  put("Integration of ");
  put(name);
  put(" title ");
  put(std::string_view(title, static_cast<size_t>(titlelen)));
  const std::string_view head(heading, hl);
  spectools::fmtout(
      spectools::kStdOut, "(a)",
      {head.substr(0, static_cast<size_t>(spectools::siglen(head, static_cast<int32_t>(hl))))});

  spectools::fmtout(
      spectools::kStdOut,
      "('Limits = ',I6,' and ',I6,', Total area =',F13.2,', Background area =',F12.2)",
      {l1, l2, s.total, s.background});
  constexpr std::string_view kCentroid =
      "('Centroid =',F9.2,'+/-',F6.4,:,', Energy =',F9.2,'+/-',F6.4,' ',A)";
  if (calibrated) {
    const std::string_view u(units, sizeof units);
    spectools::fmtout(spectools::kStdOut, kCentroid,
                      {s.centroid, s.cenerr, energy, energyerr,
                       u.substr(0, static_cast<size_t>(spectools::siglen(u, kCalTextField)))});
  } else {
    spectools::fmtout(spectools::kStdOut, kCentroid, {s.centroid, s.cenerr});
  }
  constexpr std::string_view kIncompatible = "('***peak and background incompatible---',A)";
  if (s.widthok)
    spectools::fmtout(spectools::kStdOut,
                      "('Peak width =',F6.2,'+/-',F6.4,', Peak area =',F13.2,'+/-',F9.2)",
                      {s.width, s.widtherr, s.net, s.areaerr});
  if (s.incompat)
    spectools::fmtout(spectools::kStdOut, kIncompatible, {"Centroid given for total area"});
  if (!s.widthok)
    spectools::fmtout(spectools::kStdOut, kIncompatible, {"True peak width cannot be calculated"});
}

int run(int argc, char** argv) {
  // Started without arguments at all, the program has no invocation name; Linux then
  // hands it an empty one instead, which is treated the same.
  const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
  const std::string_view invoked = named ? std::string_view(argv[0]) : kProgramName;
  spectools::setusage("usage: %s specname... lim1 lim2", invoked);
  // A failed write (a full disk, the file size limit) ends the run as its other failures do.
  spectools::fmtfailstatus(spectools::kToolFailure);
  if (argc - 1 < 3) spectools::usage("Not enough arguments");
  const std::string_view lim1 = argv[argc - 2];
  const std::string_view lim2 = argv[argc - 1];
  store::sexpt(misc.status);
  if (misc.status != 0) spectools::usage("Can't connect to experiment");
  for (int i = 1; i <= argc - 3; ++i) integrate(argv[i], lim1, lim2);
  return 0;
}

}  // namespace specint
