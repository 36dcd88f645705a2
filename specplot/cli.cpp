// specplot's run: options, inputs, picture, output. Every failure is one line on standard
// error beginning "specplot: " and a nonzero exit status.
#include "specplot/cli.h"

#include "base/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "specplot/canvas.h"
#include "specplot/overlay.h"
#include "specplot/plot.h"
#include "specplot/record.h"
#include "specplot/window.h"

namespace specplot {
namespace {

// Status of a run whose command line was accepted but whose inputs, store reading, drawing or
// writing failed; fail() returns it after printing its single line.
constexpr int kExitFailure = 1;
// Returned only when parse_options refuses the command line, after the message and the usage line.
constexpr int kExitUsage = 2;
// Bytes read from a file per call.
constexpr size_t kReadChunk = 65536;

const char kUsage[] =
    "usage: specplot -spectrum NAME [-limit LO HI] [-overlay FILE|-] [-json FILE] [-log] "
    "-o OUT.svg|OUT.png";

const char kHelp[] =
    "Draws channels LO..HI of a spectrum of the store (SPECSTORE) with the curves of a fit.\n"
    "  -spectrum NAME   the spectrum\n"
    "  -limit LO HI     the channels drawn (default: the whole spectrum, at most 65536)\n"
    "  -overlay FILE|-  specfit's standard output: its curve records (background, fit)\n"
    "  -json FILE       specfit's fit record: peak labels, and the background, each peak and\n"
    "                   the total fit drawn unrounded; a panel of residuals under the counts\n"
    "  -log             logarithmic counts axis\n"
    "  -o OUT           the picture, SVG or PNG by the name's ending\n"
    "Exit status: 0 done, 1 failed (one line on standard error), 2 wrong command line.\n";

// Suffix test that lowers only the bytes of s (ASCII A to Z), so tail must be given in lower case:
// "PLOT.PNG" matches ".png", but a tail of ".PNG" would never match.
bool ends_with(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = s[s.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

// Accepts only a whole decimal int32 token: "12x" fails the end check, " 5" and "+5" fail because
// from_chars accepts neither a blank nor a plus sign, and "99999999999" fails with
// result_out_of_range.
bool channel(const std::string& text, int32_t& v) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "specplot: %s\n", message.c_str());
  return kExitFailure;
}

}  // namespace

// Walks the arguments once and returns at the first problem with ok still false, so only one error
// is ever reported; each keyword is refused on its second appearance.
OptionsResult parse_options(const std::vector<std::string>& args) {
  OptionsResult r;
  Options& o = r.options;
  bool seen_spectrum = false, seen_output = false, seen_log = false;
  auto error = [&](const std::string& m) {
    r.error = m;
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument whatever it looks like and advances the shared index past it,
    // so "-o -log" names the output "-log" and the loop continues after it.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (a == "-spectrum") {
      if (seen_spectrum) return error("-spectrum given twice");
      if (!value(o.spectrum)) return error("-spectrum needs a spectrum name");
      seen_spectrum = true;
    } else if (a == "-limit") {
      if (o.limits) return error("-limit given twice");
      std::string lo, hi;
      // If only one value follows, both lo and hi checks share this message; lo is read before hi,
      // so "-limit 5" reports the missing pair.
      if (!value(lo) || !value(hi)) return error("-limit needs two channel numbers");
      int32_t l = 0, h = 0;
      if (!channel(lo, l)) return error("-limit: \"" + lo + "\" is not a channel number");
      if (!channel(hi, h)) return error("-limit: \"" + hi + "\" is not a channel number");
      o.limits = std::make_pair(l, h);
    } else if (a == "-overlay") {
      if (o.overlay) return error("-overlay given twice");
      std::string v;
      if (!value(v)) return error("-overlay needs a file name or -");
      o.overlay = v;
    } else if (a == "-json") {
      if (o.json) return error("-json given twice");
      std::string v;
      if (!value(v)) return error("-json needs a file name");
      o.json = v;
    } else if (a == "-log") {
      if (seen_log) return error("-log given twice");
      // The same assignment records the flag and marks it as seen for the duplicate check.
      o.log = seen_log = true;
    } else if (a == "-o") {
      if (seen_output) return error("-o given twice");
      if (!value(o.output)) return error("-o needs an output file name");
      seen_output = true;
    } else {
      return error("unknown argument \"" + a + "\"");
    }
  }
  if (!seen_spectrum) return error("-spectrum NAME is required");
  if (!seen_output) return error("-o OUT.svg or -o OUT.png is required");
  // The output name's ending alone picks the format: ".png" is tested first, ".svg" falls through
  // to SVG, and any other ending is a usage error.
  if (ends_with(o.output, ".png")) o.png = true;
  else if (!ends_with(o.output, ".svg"))
    return error("-o " + o.output + ": the name must end in .svg or .png");
  r.ok = true;
  return r;
}

// Reads in kReadChunk pieces until read returns 0; the limit is checked before appending, so text
// never exceeds it. With limit 10 and reads of 8 then 3 bytes, 8 + 3 = 11 > 10 fails with 8 bytes
// kept in text.
bool read_bounded(const std::string& path, size_t limit, std::string& text, std::string& error) {
  const bool stdin_ = path == "-";
  const int fd = stdin_ ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string shown = stdin_ ? "standard input" : path;
  text.clear();
  std::string chunk(kReadChunk, '\0');
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A read cut short by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      error = "cannot read " + shown + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limit) {
      error = shown + " is longer than " + std::to_string(limit) + " bytes";
      ok = false;
      break;
    }
    text.append(chunk.data(), static_cast<size_t>(n));
  }
  // Descriptor 0 is left open when the input was standard input; only files opened here are
  // closed, on success and on failure alike.
  if (!stdin_) ::close(fd);
  return ok;
}

int run(const std::vector<std::string>& args) {
  // Help is printed only when it is the sole argument; "--help" among other options goes to
  // parse_options and is refused as unknown.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-help")) {
    std::printf("%s\n%s", kUsage, kHelp);
    return 0;
  }
  const OptionsResult opt = parse_options(args);
  if (!opt.ok) {
    std::fprintf(stderr, "specplot: %s\n%s\n", opt.error.c_str(), kUsage);
    return kExitUsage;
  }
  const Options& o = opt.options;
  std::string error;

  // The inputs that may come from standard input or files are read and checked before the
  // store is touched, so that a damaged stream is reported as such.
  std::vector<Curve> curves;
  if (o.overlay) {
    std::string text;
    if (!read_bounded(*o.overlay, kMaxOverlayBytes, text, error)) return fail("overlay: " + error);
    OverlayResult ov = parse_overlay(text);
    const std::string shown = *o.overlay == "-" ? "standard input" : *o.overlay;
    if (!ov.ok) return fail("overlay " + shown + ": " + ov.error);
    curves = std::move(ov.curves);
  }
  std::optional<FitRecord> record;
  if (o.json) {
    std::string text;
    if (!read_bounded(*o.json, kMaxRecordBytes, text, error)) return fail("fit record: " + error);
    RecordResult rr = parse_record(text);
    if (!rr.ok) return fail("fit record " + *o.json + ": " + rr.error);
    // The record must name exactly the spectrum given with -spectrum, byte for byte, so a fit of
    // another spectrum is refused before the store is opened.
    if (rr.record.spectrum != o.spectrum)
      return fail("fit record " + *o.json + " is of spectrum \"" + rr.record.spectrum +
                  "\", not \"" + o.spectrum + "\"");
    record = std::move(rr.record);
  }

  WindowResult wr = load_window(o.spectrum, o.limits);
  if (!wr.ok) return fail(wr.error);

  PlotInput in;
  in.window = std::move(wr.window);
  in.curves = std::move(curves);
  // Curve names are derived from the overlay's curve count and, when a fit record was read, from
  // that record; without one a null pointer is passed.
  in.curve_names = curve_names(in.curves.size(), record ? &*record : nullptr);
  if (record) {
    in.peaks = record->peaks;
    in.fit_curves = record->curves;
  }
  in.log = o.log;

  // The layout is computed once from the input so that both canvas kinds get the same size and the
  // same draw_plot call.
  const Layout layout = plot_layout(in);
  std::string content;
  if (o.png) {
    PngCanvas canvas(layout.width, layout.height);
    draw_plot(in, canvas);
    if (!canvas.encode(content, error)) return fail(error);
  } else {
    SvgCanvas canvas(layout.width, layout.height);
    draw_plot(in, canvas);
    content = canvas.finish();
  }
  // The output is written only after the whole picture exists in memory, so any earlier failure
  // returns before the output path is touched.
  if (!spectools::write_atomically(o.output, content, error))
    return fail("cannot write " + o.output + ": " + error);
  return 0;
}

}  // namespace specplot
