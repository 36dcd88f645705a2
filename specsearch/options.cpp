#include "specsearch/options.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace specsearch {

const char kUsage[] =
    "usage: specsearch NAME [--from CH --to CH | --from-energy E --to-energy E] [--significance K]\n"
    "                  [--fwhm F[keV]] [--fit] [--json FILE] [--csv FILE]";

const char kHelp[] =
    "Finds the peaks of spectrum NAME of the current store (SPECSTORE) and reports each one's\n"
    "channel, energy (when calibrated), FWHM, net area over the continuum and significance, with\n"
    "flags for multiplets, peaks too narrow for the expected width (a pulser) and the 511 keV\n"
    "line, and a ready region (specfit markers) for each peak or multiplet.\n"
    "  --from CH --to CH         search channels CH to CH only (default: the whole spectrum)\n"
    "  --from-energy E --to-energy E\n"
    "                            search from energy E to E (keV; needs the energy calibration)\n"
    "  --significance K          keep candidates whose filtered value is K standard deviations\n"
    "                            above zero (default 4.3: on pure continuum about one false\n"
    "                            peak in twenty spectra of 4096 channels)\n"
    "  --fwhm F                  expected FWHM in channels, or in keV written as 1.6keV (default:\n"
    "                            the stored width calibration, else estimated from the spectrum)\n"
    "  --fit                     confirm every region by a fit (Gaussians on a straight line),\n"
    "                            drop candidates whose fitted area is not significant, add\n"
    "                            hidden members found in the residuals; values from the fit\n"
    "  --json FILE, --csv FILE   also write the results as a JSON record or a CSV table\n"
    "Exit status: 0 success, 1 finished with warnings, 2 failure.\n";

namespace {

bool read_int(const std::string& t, int& v) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// A finite decimal number, the whole text.
bool read_number(const std::string& t, double& v) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size() && std::isfinite(v);
}

// "3", "3ch", "1.6keV", "1.6 keV" (unit without case).
bool read_width(const std::string& t, double& v, bool& kev) {
  size_t end = t.size();
  while (end > 0 && std::isalpha(static_cast<unsigned char>(t[end - 1]))) --end;
  std::string unit = t.substr(end);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string number = t.substr(0, end);
  while (!number.empty() && number.back() == ' ') number.pop_back();
  if (unit.empty() || unit == "ch") kev = false;
  else if (unit == "kev") kev = true;
  else return false;
  return read_number(number, v);
}

}  // namespace

OptionsResult parse_options(const std::vector<std::string>& args) {
  OptionsResult r;
  Options& o = r.options;
  auto fail = [&](const std::string& m) {
    r.error = m;
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      r.ok = true;
      return r;
    }
    const bool has_value = i + 1 < args.size();
    const std::string value = has_value ? args[i + 1] : std::string();
    if (a == "--from" || a == "--to") {
      std::optional<int>& slot = a == "--from" ? o.from : o.to;
      if (slot) return fail(a + " given twice");
      int v = 0;
      if (!has_value) return fail(a + " needs a channel number");
      if (!read_int(value, v)) return fail(a + " \"" + value + "\" is not a channel number");
      slot = v;
      ++i;
    } else if (a == "--from-energy" || a == "--to-energy") {
      std::optional<double>& slot = a == "--from-energy" ? o.from_energy : o.to_energy;
      if (slot) return fail(a + " given twice");
      double v = 0;
      if (!has_value) return fail(a + " needs an energy in keV");
      if (!read_number(value, v)) return fail(a + " \"" + value + "\" is not an energy in keV");
      slot = v;
      ++i;
    } else if (a == "--significance") {
      double v = 0;
      if (!has_value) return fail("--significance needs a number of standard deviations");
      if (!read_number(value, v) || !(v > 0.0))
        return fail("--significance \"" + value +
                    "\" is not a positive number of standard deviations");
      o.significance = v;
      ++i;
    } else if (a == "--fwhm") {
      if (o.fwhm) return fail("--fwhm given twice");
      double v = 0;
      bool kev = false;
      if (!has_value) return fail("--fwhm needs a width in channels, or in keV as 1.6keV");
      if (!read_width(value, v, kev) || !(v > 0.0))
        return fail("--fwhm \"" + value +
                    "\" is not a positive width in channels, or in keV as 1.6keV");
      o.fwhm = v;
      o.fwhm_kev = kev;
      ++i;
    } else if (a == "--fit") {
      if (o.fit) return fail("--fit given twice");
      o.fit = true;
    } else if (a == "--json" || a == "--csv") {
      std::optional<std::string>& slot = a == "--json" ? o.json : o.csv;
      if (slot) return fail(a + " given twice");
      if (!has_value || value.empty()) return fail(a + " needs a file name");
      slot = value;
      ++i;
    } else if (!a.empty() && a[0] == '-') {
      return fail("unknown option \"" + a + "\"");
    } else {
      if (!o.spectrum.empty())
        return fail("one spectrum at a time: \"" + o.spectrum + "\" and \"" + a + "\" given");
      if (a.empty()) return fail("the spectrum name is empty");
      o.spectrum = a;
    }
  }
  if (o.spectrum.empty()) return fail("the spectrum NAME is missing");
  if (o.from.has_value() != o.to.has_value()) return fail("--from and --to go together");
  if (o.from_energy.has_value() != o.to_energy.has_value())
    return fail("--from-energy and --to-energy go together");
  if (o.from && o.from_energy)
    return fail(
        "give the range in channels (--from, --to) or in energy (--from-energy, --to-energy), not both");
  if (o.from && *o.from > *o.to)
    return fail("--from " + std::to_string(*o.from) + " is above --to " + std::to_string(*o.to));
  if (o.from_energy && *o.from_energy >= *o.to_energy)
    return fail("--from-energy must be below --to-energy");
  if (o.json && o.csv && *o.json == *o.csv) return fail("--json and --csv name the same file");
  r.ok = true;
  return r;
}

}  // namespace specsearch
