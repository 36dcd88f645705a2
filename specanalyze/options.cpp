/*
 * Turns the command line into an Options value, checking each option and its value as it goes and
 * stopping at the first problem with a message naming it. Arguments that do not start with a dash
 * are spectrum names, and so is every argument after a lone "--". A repeated option replaces the
 * earlier value. After the loop, a run without --help must name at least one spectrum, and --shard
 * with N above 1 narrows the names to this run's share.
 */
#include "specanalyze/options.h"

#include "spectools/shard.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace specanalyze {

// The text printed for --help; run writes it to standard output and returns 0 without analysing
// anything.
const char* const kUsage =
    "Usage: specanalyze NAME... [--efficiency CURVE] [--nuclides LIST] [--engine chisq|poisson]\n"
    "                   [--json FILE] [--csv DIR] [--html FILE] [-j N] [--match K]\n"
    "                   [--library PATH] [--shard I/N] [--resume DIR] [--fwhm F[keV]]\n"
    "                   [--shield LIST]\n"
    "Analyses whole spectra of the current store (SPECSTORE): peak search, fit of every region,\n"
    "energies, identification of the nuclides from the nuclide library, and their amounts.\n"
    "  --efficiency CURVE  efficiency curve of the store: activities in Bq and detection limits\n"
    "  --nuclides LIST     comma-separated nuclides to look for (default: the whole library);\n"
    "                      those not found get their detection limit\n"
    "  --engine E          fit engine of the regions: chisq (default) or poisson\n"
    "  --json FILE         the JSON record of the run (layout: docs/specanalyze-record.md)\n"
    "  --csv DIR           peaks.csv and nuclides.csv in the folder DIR (made if missing)\n"
    "  --html FILE         a self-contained HTML page with plots and tables\n"
    "  -j N                analyse N spectra at once (default: the number of cores)\n"
    "  --match K           match window of peak and line energies in standard deviations (3)\n"
    "  --library PATH      nuclide library folder, or a file of nuclides added to the library\n"
    "  --fwhm F            expected FWHM in channels, or in keV written as 1.6keV (default: the\n"
    "                      stored width calibration, else estimated from the spectrum, else\n"
    "                      the typical resolution of a germanium detector)\n"
    "  --shield LIST       materials around the detector whose K and L X-rays label peaks,\n"
    "                      comma-separated: Pb (default), Bi, W, Cu, Cd, Sn\n"
    "  --shard I/N         only the names I, I+N, I+2N, ... of the list (one of N runs that\n"
    "                      together take every spectrum once; for a cluster, or run them\n"
    "                      through specbatch)\n"
    "  --resume DIR        keep each spectrum's results in DIR as it is done, and take those\n"
    "                      of an earlier run of the same command from there: a killed run\n"
    "                      resumes where it stopped; a result whose spectrum, calibration,\n"
    "                      curve, library or settings changed is analysed again\n"
    "Exit status: 0 success, 1 finished with warnings for some spectrum, 2 failure.\n";

namespace {

// True only when all of s is a decimal int in range. from_chars takes no leading '+' or spaces. A
// trailing character, as in "4x", leaves p short of the end and fails.
bool to_int(std::string_view s, int& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Works like to_int, and also rejects the "inf" and "nan" that from_chars accepts, so callers only
// ever get finite numbers.
bool to_double(std::string_view s, double& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(v);
}

// The non-empty items of a comma-separated list.
std::vector<std::string> split_list(const std::string& v) {
  std::vector<std::string> items;
  std::string cur;
  // The appended comma flushes the last item. Empty items from ",," or a trailing comma are
  // dropped, so "Pb,,W," gives Pb and W, and "," gives no items at all.
  for (char c : v + ",") {
    if (c != ',') {
      cur += c;
    } else if (!cur.empty()) {
      items.push_back(cur);
      cur.clear();
    }
  }
  return items;
}

}  // namespace

bool parse_options(int argc, char** argv, Options& out, std::string& error) {
  // Starts from the defaults, so no field of an earlier call survives into this one.
  out = Options{};
  bool names_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // An empty argument also counts as a name, while a lone "-" is taken as an option and rejected
    // as unknown.
    if (names_only || a.empty() || a[0] != '-') {
      out.names.emplace_back(a);
      continue;
    }
    if (a == "--") {
      names_only = true;
      continue;
    }
    // Help does not end the parsing: a later unknown option or bad value still fails the call.
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    static constexpr std::string_view kValued[] = {
        "--efficiency", "--nuclides", "--engine", "--json",    "--csv",
        "--html",       "-j",         "--match",  "--library", "--shard", "--resume",
        "--fwhm",       "--shield"};
    bool valued = false;
    // Only these options take the next argument as their value; any other dashed argument is an
    // error.
    for (auto k : kValued) valued = valued || a == k;
    if (!valued) {
      error = "unknown option '" + std::string(a) + "' (see specanalyze --help)";
      return false;
    }
    if (i + 1 >= argc) {
      error = "option " + std::string(a) + " needs a value (see specanalyze --help)";
      return false;
    }
    // The value is taken even when it starts with a dash, so "--json -x" names a file called -x.
    const std::string v = argv[++i];
    if (a == "--efficiency") {
      out.efficiency = v;
    } else if (a == "--nuclides") {
      out.nuclides = split_list(v);
      if (out.nuclides.empty()) {
        error = "--nuclides: no nuclide named in '" + v + "' (e.g. --nuclides Cs-137,Co-60)";
        return false;
      }
    } else if (a == "--engine") {
      if (v != "chisq" && v != "poisson") {
        error = "--engine: unknown engine '" + v + "' (chisq or poisson)";
        return false;
      }
      out.engine = v;
    } else if (a == "--json") {
      out.json = v;
    } else if (a == "--csv") {
      out.csv_dir = v;
    } else if (a == "--html") {
      out.html = v;
    } else if (a == "-j") {
      if (!to_int(v, out.jobs) || out.jobs < 1 || out.jobs > 1024) {
        error = "-j: '" + v + "' is not a number of processes from 1 to 1024";
        return false;
      }
    } else if (a == "--match") {
      // Accepts 0 < K <= 10; for example 0 and 12 fail, while 10 passes.
      if (!to_double(v, out.match) || !(out.match > 0.0) || out.match > 10.0) {
        error =
            "--match: '" + v + "' is not a number of standard deviations above 0 and at most 10";
        return false;
      }
    } else if (a == "--library") {
      out.library = v;
    } else if (a == "--resume") {
      out.resume = v;
    } else if (a == "--fwhm") {
      std::string_view num = v;
      // A keV width needs a number before the suffix. "1.6keV" gives 1.6 in keV, while "keV" alone
      // is too short to strip, is read as channels, and fails as a number.
      out.fwhm_kev = num.size() > 3 && num.substr(num.size() - 3) == "keV";
      if (out.fwhm_kev) num.remove_suffix(3);
      if (!to_double(num, out.fwhm) || !(out.fwhm > 0.0)) {
        error = "--fwhm: '" + v + "' is not a positive width in channels, or in keV as 1.6keV";
        return false;
      }
    } else if (a == "--shield") {
      out.shield = split_list(v);
      if (out.shield.empty()) {
        error = "--shield: no material named in '" + v + "' (e.g. --shield Pb,W)";
        return false;
      }
    } else if (a == "--shard") {
      if (!spectools::parse_shard(v, out.shard, out.shards)) {
        error = "--shard: '" + v + "' is not I/N with 1 <= I <= N <= 100000 (e.g. --shard 3/8)";
        return false;
      }
    }
    // Checked after the value is stored. The number and list options have already rejected an
    // empty value with their own message, so this mainly catches the path and name options, such
    // as --json "".
    if (v.empty()) {
      error = "option " + std::string(a) + " has an empty value";
      return false;
    }
  }
  // With --help, no names are needed.
  if (!out.help && out.names.empty()) {
    error = "no spectrum named (usage: specanalyze NAME... [options]; see --help)";
    return false;
  }
  // k is the zero-based position in the full list as given, and the kept names stay in their
  // order.
  if (out.shards > 1) {
    // This run's share of the names: the others are other runs' (other hosts of a cluster).
    std::vector<std::string> mine;
    for (std::size_t k = 0; k < out.names.size(); ++k)
      if (spectools::in_shard(k, out.shard, out.shards)) mine.push_back(out.names[k]);
    out.names = std::move(mine);
  }
  return true;
}

}  // namespace specanalyze
