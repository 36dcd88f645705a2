// speccal show: the efficiency curves kept in the store, one line each, or one curve in
// full with its efficiencies at given energies and their correlations.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/efficiency.h"
#include "specactivity/measurement.h"
#include "speccal/commands.h"
#include "store/client.h"
#include "store/records.h"

namespace speccal {
namespace {

constexpr const char* kHelp =
    "usage: speccal show [CURVE] [--energies E1,E2,...]\n"
    "\n"
    "Without CURVE: one line for each efficiency curve of the store (name, order, energy\n"
    "range, points, chi-squared per degree of freedom, spectrum, when it was made).\n"
    "With CURVE: the curve in full (where it comes from, coefficients, covariance) and,\n"
    "with --energies, the efficiency at each energy (keV) with its standard uncertainty and\n"
    "the correlations between them.\n"
    "\n"
    "Exit status: 0 success, 1 an energy lies outside the curve's range, 2 failure.\n";

// Reports the message with the command's prefix on stderr and returns 2, the failure status named
// in the help text.
int fail(const std::string& what) {
  std::fprintf(stderr, "speccal show: %s\n", specmeasure::printable(what).c_str());
  return 2;
}

// Fetches the store's last error text into a fixed buffer and cuts off trailing spaces, so the
// message can be joined into a sentence.
std::string store_error() {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  while (len > 0 && text[len - 1] == ' ') --len;
  return std::string(text, static_cast<std::size_t>(len));
}

// Loads the named record and decodes its JSON into c. Status kNoSpectrum is reported as an absent
// curve, and any other non-zero status carries the store's error text. A decoding error is
// prefixed with the curve's name.
bool read_curve(const std::string& name, analysis::EfficiencyCurve& c, std::string& error) {
  store::EfficiencyCurve rec;
  const int32_t st = store::read_efficiency_curve(name, rec);
  if (st == store::kNoSpectrum) {
    error = "no efficiency curve '" + name + "' in the store (speccal show lists them)";
    return false;
  }
  if (st != 0) {
    error = "cannot read efficiency curve '" + name + "': " + store_error();
    return false;
  }
  if (!analysis::efficiency_curve_from_json(rec.json, c, error)) {
    error = "efficiency curve '" + name + "': " + error;
    return false;
  }
  return true;
}

}  // namespace

int run_show(std::span<const std::string_view> argv) {
  std::vector<std::string> words(argv.begin(), argv.end());
  specmeasure::ParsedArgs args;
  std::string error;
  if (!specmeasure::parse_args(words, {{"--energies", true}}, args, error)) {
    std::fprintf(stderr, "speccal show: %s; run 'speccal show --help' for the options\n",
                 specmeasure::printable(error).c_str());
    return 2;
  }
  if (args.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::vector<double> energies;
  // Splits each --energies value on commas. Because pos may equal the size, the item after the
  // last comma is still read: "122,344" yields 122 then 344, and a trailing comma yields an empty
  // final item. Every item must parse and be above 0, and the !(e > 0) form also rejects a NaN.
  for (const auto& [opt, value] : args.options) {
    std::size_t pos = 0;
    while (pos <= value.size()) {
      const std::size_t comma = std::min(value.find(',', pos), value.size());
      double e = 0;
      const std::string item = value.substr(pos, comma - pos);
      if (!specmeasure::parse_number(item, e) || !(e > 0)) {
        std::fprintf(stderr, "speccal show: --energies item '%s' is not a positive energy in keV\n",
                     item.c_str());
        return 2;
      }
      energies.push_back(e);
      pos = comma + 1;
    }
  }
  // Checks that only one curve is named and that --energies comes with a curve; both checks run
  // before the store is opened.
  if (args.positional.size() > 1) {
    std::fprintf(stderr, "speccal show: one curve name expected, got '%s' too\n",
                 args.positional[1].c_str());
    return 2;
  }
  if (args.positional.empty() && !energies.empty()) {
    std::fprintf(stderr, "speccal show: --energies needs a CURVE name\n");
    return 2;
  }
  // Opens the store through sexpt. Nothing below runs without it, and the message points at
  // SPECSTORE.
  int32_t status = 0;
  store::sexpt(status);
  if (status != 0)
    return fail("cannot open the store: " + store_error() +
                " (set SPECSTORE to the experiment's store)");

  // Without a curve name, prints one row per stored curve. Any unreadable curve stops the whole
  // listing with status 2. Before each return, setcc records the same code as the exit status.
  if (args.positional.empty()) {
    std::vector<std::string> names;
    if (store::list_efficiency_curves(names) != 0) {
      store::setcc(2);
      return fail("cannot list the efficiency curves: " + store_error());
    }
    if (names.empty()) {
      std::printf("No efficiency curves in the store (speccal efficiency --save makes one).\n");
      store::setcc(0);
      return 0;
    }
    std::printf("%-24s %5s %21s %6s %10s  %-24s %s\n", "curve", "order", "range/keV", "points",
                "chi2/dof", "spectrum", "made");
    for (const std::string& n : names) {
      analysis::EfficiencyCurve c;
      if (!read_curve(n, c, error)) {
        store::setcc(2);
        return fail(error);
      }
      char range[40];
      std::snprintf(range, sizeof range, "%.1f-%.1f", c.energy_min_keV, c.energy_max_keV);
      // Prints chi2/dof as 0 when dof is 0 rather than dividing by zero.
      std::printf("%-24s %5d %21s %6d %10.4f  %-24s %s\n", n.c_str(), c.order, range, c.points,
                  c.dof ? c.chi2 / c.dof : 0.0, c.spectrum.c_str(), c.created.c_str());
    }
    store::setcc(0);
    return 0;
  }

  const std::string name = args.positional[0];
  analysis::EfficiencyCurve c;
  if (!read_curve(name, c, error)) {
    store::setcc(2);
    return fail(error);
  }
  std::printf("Efficiency curve %s\n", name.c_str());
  std::printf("Spectrum: %s\nCertificate: %s\nNuclide library: %s\nMade: %s\n", c.spectrum.c_str(),
              c.certificate.c_str(), c.library.c_str(), c.created.c_str());
  std::printf("%s, order %d", analysis::efficiency_curve_formula(c).c_str(), c.order);
  std::printf("\n%d points from %.3f to %.3f keV, chi2/dof = %.4f / %d\n", c.points,
              c.energy_min_keV, c.energy_max_keV, c.chi2, c.dof);
  // When knee_keV is above 0, coefficients past index order are labelled b and numbered from 1;
  // the others are a0 up to a(order). For example, order 3 with six coefficients gives a0 a1 a2 a3
  // b1 b2. Each uncertainty is the square root of its diagonal covariance entry.
  const std::size_t np = c.coefficients.size();
  for (std::size_t i = 0; i < np; ++i) {
    const bool low = c.knee_keV > 0 && i > static_cast<std::size_t>(c.order);
    std::printf("  %c%zu = %15.8e +- %.3e\n", low ? 'b' : 'a',
                low ? i - static_cast<std::size_t>(c.order) : i, c.coefficients[i],
                std::sqrt(c.covariance(i, i)));
  }
  std::printf("Covariance:\n");
  for (std::size_t i = 0; i < np; ++i) {
    for (std::size_t j = 0; j < np; ++j) std::printf(" %14.6e", c.covariance(i, j));
    std::printf("\n");
  }
  // Becomes 1 when any requested energy lies outside the curve's range. Every energy is still
  // printed, with a note on its row, and one warning goes to stderr.
  int code = 0;
  if (!energies.empty()) {
    std::printf("\n%12s %14s %12s %9s\n", "E/keV", "efficiency", "u", "u/%");
    for (double e : energies) {
      const analysis::EfficiencyValue v = analysis::evaluate_efficiency(c, e);
      std::printf("%12.3f %14.6e %12.4e %9.3f%s\n", e, v.efficiency, v.unc, 100.0 * v.ln_unc,
                  v.extrapolated ? "  outside the range of the curve" : "");
      if (v.extrapolated) code = 1;
    }
    if (energies.size() > 1) {
      // Correlations are cov(i,j) over sqrt(cov(i,i) cov(j,j)). When that product is 0, the
      // diagonal shows 1 and other cells show 0, so no division by zero occurs.
      const analysis::Matrix cov = analysis::efficiency_covariance(c, energies);
      std::printf("Correlations:\n");
      for (std::size_t i = 0; i < energies.size(); ++i) {
        for (std::size_t j = 0; j < energies.size(); ++j) {
          const double d = std::sqrt(cov(i, i) * cov(j, j));
          std::printf(" %7.4f", d > 0 ? cov(i, j) / d : (i == j ? 1.0 : 0.0));
        }
        std::printf("\n");
      }
    }
    if (code)
      std::fprintf(stderr,
                   "speccal show: warning: an energy lies outside the range of the curve\n");
  }
  // The store's completion code is set to the exit status: 0, or 1 when an energy was
  // extrapolated.
  store::setcc(code);
  return code;
}

}  // namespace speccal
