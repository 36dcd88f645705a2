/*
 * Defines specsearch's command line: the usage and summary text, the option table that
 * chain::parse and chain::help_text work from, and parse_options. chain::parse walks the arguments
 * and calls back for each option value and each bare argument. The callbacks convert and store
 * values in Options and return an error text, or an empty string on success. Once parsing ends,
 * parse_options checks the rules that span options: a spectrum name, paired limits, one kind of
 * range, ordered limits and distinct output files. It returns the first broken rule as the error.
 */
#include "specsearch/options.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace specsearch {

const char kUsage[] =
    "usage: specsearch NAME [--from CH --to CH | --from-energy E --to-energy E] [--significance K]\n"
    "                  [--fwhm F[keV]] [--fit] [--json FILE] [--csv FILE]";

const char kSummary[] =
    "Finds the peaks of spectrum NAME of the current store (SPECSTORE) and reports each one's\n"
    "channel, energy (when calibrated), FWHM, net area over the continuum and significance, with\n"
    "flags for multiplets, peaks too narrow for the expected width (a pulser) and the 511 keV\n"
    "line, and a ready region (specfit markers) for each peak or multiplet.\n";

// Each entry gives the option, its value placeholder (null for the flag --fit), the help text, and
// how a bad value is described. The order here is the order of the help listing.
const chain::Option kOptions[] = {
    {"--from", "CH", "search from channel CH (with --to; default: the whole spectrum)",
     "a channel number", false},
    {"--to", "CH", "search to channel CH (with --from)", "a channel number", false},
    {"--from-energy", "E", "search from energy E (keV, with --to-energy; needs the energy\n"
     "calibration)", "an energy in keV", false},
    {"--to-energy", "E", "search to energy E (keV, with --from-energy)", "an energy in keV",
     false},
    {"--significance", "K", "keep candidates whose filtered value is K standard deviations\n"
     "above zero (default 4.3: on pure continuum about one false\n"
     "peak in twenty spectra of 4096 channels)", "a number of standard deviations", true},
    {"--fwhm", "F", "expected FWHM in channels, or in keV written as 1.6keV (default:\n"
     "the stored width calibration, else estimated from the spectrum)",
     "a width in channels, or in keV as 1.6keV", false},
    {"--fit", nullptr, "confirm every region by a fit (Gaussians on a straight line),\n"
     "drop candidates whose fitted area is not significant, add\n"
     "hidden members found in the residuals; values from the fit", nullptr, false},
    {"--json", "FILE", "also write the results as a JSON record", "a file name", false},
    {"--csv", "FILE", "also write the results as a CSV table", "a file name", false},
};

std::span<const chain::Option> options_table() { return kOptions; }

std::string help() { return chain::help_text(kUsage, kSummary, kOptions); }

namespace {

// from_chars must consume the whole text, so "12ch", " 12" and "+12" are refused. An empty text is
// refused explicitly. A value out of int range fails through ec.
bool read_int(const std::string& t, int& v) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// A finite decimal number, the whole text.
bool read_number(const std::string& t, double& v) {
  // from_chars also accepts "inf" and "nan", so the isfinite test is what refuses them.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size() && std::isfinite(v);
}

// "3", "3ch", "1.6keV", "1.6 keV" (unit without case).
bool read_width(const std::string& t, double& v, bool& kev) {
  // The unit is the run of trailing letters. "1.6keV" splits into "1.6" and "kev", and "3" leaves
  // an empty unit.
  size_t end = t.size();
  while (end > 0 && std::isalpha(static_cast<unsigned char>(t[end - 1]))) --end;
  std::string unit = t.substr(end);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string number = t.substr(0, end);
  while (!number.empty() && number.back() == ' ') number.pop_back();
  // Any other unit, such as "5mm", is refused outright rather than read as channels.
  if (unit.empty() || unit == "ch") kev = false;
  else if (unit == "kev") kev = true;
  else return false;
  return read_number(number, v);
}

}  // namespace

OptionsResult parse_options(const std::vector<std::string>& args) {
  OptionsResult r;
  Options& o = r.options;
  // Stores the message and returns a copy of r, with ok still false, so each check below can end
  // with return fail(...).
  auto fail = [&](const std::string& m) {
    r.error = m;
    return r;
  };
  // Called by chain::parse once per option found. A non-empty return is the error chain::parse
  // reports. Unknown, repeated or value-less options are chain::parse's to reject, not this
  // callback's.
  const auto on_option = [&](const chain::Option& opt, const std::string& value) -> std::string {
    const std::string a = opt.name;
    if (a == "--from" || a == "--to") {
      int v = 0;
      if (!read_int(value, v)) return a + " \"" + value + "\" is not a channel number";
      (a == "--from" ? o.from : o.to) = v;
    } else if (a == "--from-energy" || a == "--to-energy") {
      double v = 0;
      if (!read_number(value, v)) return a + " \"" + value + "\" is not an energy in keV";
      (a == "--from-energy" ? o.from_energy : o.to_energy) = v;
    } else if (a == "--significance") {
      double v = 0;
      // Written as !(v > 0.0) so that zero and negative values are refused along with unreadable
      // ones.
      if (!read_number(value, v) || !(v > 0.0))
        return "--significance \"" + value + "\" is not a positive number of standard deviations";
      o.significance = v;
    } else if (a == "--fwhm") {
      double v = 0;
      bool kev = false;
      // The unit only selects how o.fwhm is read later, channels or keV. Both must be positive.
      if (!read_width(value, v, kev) || !(v > 0.0))
        return "--fwhm \"" + value + "\" is not a positive width in channels, or in keV as 1.6keV";
      o.fwhm = v;
      o.fwhm_kev = kev;
    } else if (a == "--fit") {
      o.fit = true;
    } else if (a == "--json" || a == "--csv") {
      // An empty value such as --json "" would name no file.
      if (value.empty()) return a + " needs a file name";
      (a == "--json" ? o.json : o.csv) = value;
    }
    return {};
  };
  // Takes the one positional argument, the spectrum name. A second one is an error naming both.
  const auto on_argument = [&](const std::string& a) -> std::string {
    if (!o.spectrum.empty())
      return "one spectrum at a time: \"" + o.spectrum + "\" and \"" + a + "\" given";
    if (a.empty()) return "the spectrum name is empty";
    o.spectrum = a;
    return {};
  };
  const chain::ParseResult parsed = chain::parse(kOptions, args, on_option, on_argument);
  // Help wins over every later check, so "--help" alone succeeds without a spectrum name.
  if (parsed.help) {
    o.help = true;
    r.ok = true;
    return r;
  }
  if (!parsed.error.empty()) return fail(parsed.error);
  if (o.spectrum.empty()) return fail("the spectrum NAME is missing");
  // Paired limits: one limit of a pair without the other is an error, checked before the limits
  // are compared.
  if (o.from.has_value() != o.to.has_value()) return fail("--from and --to go together");
  if (o.from_energy.has_value() != o.to_energy.has_value())
    return fail("--from-energy and --to-energy go together");
  if (o.from && o.from_energy)
    return fail(
        "give the range in channels (--from, --to) or in energy (--from-energy, --to-energy), not both");
  // --from equal to --to is allowed (a one-channel range). Equal energies are refused below,
  // because their test is >=.
  if (o.from && *o.from > *o.to)
    return fail("--from " + std::to_string(*o.from) + " is above --to " + std::to_string(*o.to));
  if (o.from_energy && *o.from_energy >= *o.to_energy)
    return fail("--from-energy must be below --to-energy");
  // Only the texts are compared, so two different spellings of one path are not caught.
  if (o.json && o.csv && *o.json == *o.csv) return fail("--json and --csv name the same file");
  r.ok = true;
  return r;
}

}  // namespace specsearch
