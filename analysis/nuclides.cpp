/*
 * Reads a nuclide library folder of CSV tables into a NuclideLibrary, can lay a user file over it,
 * and answers lookups by name, energy range and parent. load_dir passes one running hash through
 * every table it reads and checks each row through RowReader. It builds the nuclides first, so
 * that lines attach to them by nuclide_key, then sorts each nuclide's lines by energy and records
 * the provenance label with the hash. merge_user_file builds its nuclides apart and splices them
 * in only after every row has passed. Every name comparison goes through nuclide_key, so "60Co"
 * and "Co-60" match.
 */
#include "analysis/nuclides.h"

#include "analysis/csv.h"
#include "spectools/boundedread.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#ifndef SPECTOOLS_NUCLIDES_INSTALLED
// Fallback folder when the build defines none; default_library_dir returns it when neither earlier
// candidate holds nuclides.csv.
#define SPECTOOLS_NUCLIDES_INSTALLED "/usr/local/share/spectools/nuclides"
#endif
#ifndef SPECTOOLS_NUCLIDES_SOURCE
// Empty unless the build sets it; default_library_dir skips an empty source path.
#define SPECTOOLS_NUCLIDES_SOURCE ""
#endif

namespace analysis {
namespace {

using csv::kFnvOffset;
using csv::read_table;
using csv::require_columns;
using csv::RowReader;
using csv::Table;

// A blank kind counts as gamma. Unknown text returns false and leaves kind as it was.
bool parse_kind(const std::string& s, LineKind& kind) {
  if (s.empty() || s == "gamma") kind = LineKind::gamma;
  else if (s == "xray") kind = LineKind::xray;
  else if (s == "annihilation") kind = LineKind::annihilation;
  else return false;
  return true;
}

// Checks the values of a line that every later step relies on.
bool check_line(RowReader& r, const NuclideLine& l) {
  // The negated comparisons also reject NaN, which a plain `<= 0` test would let through. Only the
  // first failing check is reported, because each later one sits in an else branch.
  if (!(l.energy_keV > 0)) r.fail("energy_keV", "must be positive");
  else if (!(l.energy_unc_keV >= 0)) r.fail("energy_unc_keV", "must not be negative");
  else if (!(l.intensity > 0)) r.fail("intensity_per_decay", "must be positive");
  else if (!(l.intensity_unc >= 0)) r.fail("intensity_unc", "must not be negative");
  return r.ok();
}

std::string hex64(std::uint64_t h) {
  char buf[17];
  // The format gives sixteen hex digits with leading zeros, so checksums have a fixed width; buf
  // holds those sixteen plus the terminator.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The evaluation a library folder names in the parentheses of its PROVENANCE.md title.
std::string provenance_label(const std::string& dir) {
  // Only its title line is used: a few KiB is ample for any provenance note.
  std::string text, why;
  // A missing, unreadable or oversized file falls through to the generic label below instead of
  // failing the load.
  if (spectools::read_bounded(dir + "/PROVENANCE.md", 64 * 1024, text, why) ==
      spectools::ReadFault::kNone) {
    // With no newline, find returns npos and substr takes the whole text.
    const std::string first = text.substr(0, text.find('\n'));
    const auto b = first.find('(');
    // The close is searched from the open parenthesis, so a ')' before '(' is ignored, and e > b +
    // 1 rejects "()". For example, "# Data (Evaluation X)" gives "Evaluation X".
    const auto e = first.find(')', b == std::string::npos ? 0 : b);
    if (b != std::string::npos && e != std::string::npos && e > b + 1)
      return first.substr(b + 1, e - b - 1);
  }
  return "nuclide library " + dir;
}

}  // namespace

// Hyphens, spaces and underscores are dropped and ASCII letters lowered before parsing, so
// "Ag-110m" becomes "ag110m" and "110m Ag" becomes "110mag".
std::string nuclide_key(std::string_view name) {
  std::string s;
  for (char c : name) {
    if (c == '-' || c == ' ' || c == '_') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    s += c;
  }
  auto is_alpha = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::string element, mass, suffix;
  // Element first: letters, then digits, and the rest is kept as the suffix checked below.
  if (!s.empty() && is_alpha(s[0])) {
    while (i < s.size() && is_alpha(s[i])) element += s[i++];
    while (i < s.size() && is_digit(s[i])) mass += s[i++];
    suffix = s.substr(i);
  } else {
    while (i < s.size() && is_digit(s[i])) mass += s[i++];
    std::string letters;
    while (i < s.size() && is_alpha(s[i])) letters += s[i++];
    // Anything after the letters, as in "60co1", makes the text no nuclide name.
    if (i != s.size()) return std::string();
    // "110mag": the metastable mark comes before a two-letter symbol.
    if (letters.size() == 3 && letters[0] == 'm') {
      suffix = "m";
      element = letters.substr(1);
    } else {
      element = letters;
    }
  }
  // The element must be one or two letters and the mass one to three digits; "co" without a mass,
  // or "1234co", gives an empty key.
  if (element.empty() || element.size() > 2 || mass.empty() || mass.size() > 3)
    return std::string();
  // The only suffixes that pass are none, "m", or "m" followed by one digit.
  if (!(suffix.empty() || suffix == "m" ||
        (suffix.size() == 2 && suffix[0] == 'm' && is_digit(suffix[1]))))
    return std::string();
  return element + mass + suffix;
}

// Clearing first keeps the promise that a failed load leaves the library empty; the result is
// built in lib and moved in only at the end.
bool NuclideLibrary::load_dir(const std::string& dir, std::string& error) {
  *this = NuclideLibrary{};
  // The same hash value runs through every read_table call, so the checksum in version_ covers
  // each file read, in this order.
  std::uint64_t hash = kFnvOffset;
  Table nt, lt, ct, xt;
  if (!read_table(dir + "/nuclides.csv", nt, hash, error)) return false;
  if (!read_table(dir + "/lines.csv", lt, hash, error)) return false;
  std::error_code ec;
  // The error_code overload returns false when the path cannot be examined, so such an optional
  // table counts as absent and is skipped.
  const bool have_chains = std::filesystem::exists(dir + "/chains.csv", ec);
  const bool have_xrays = std::filesystem::exists(dir + "/xrays.csv", ec);
  if (have_chains && !read_table(dir + "/chains.csv", ct, hash, error)) return false;
  if (have_xrays && !read_table(dir + "/xrays.csv", xt, hash, error)) return false;

  // Only the two required tables are checked here; the optional ones are checked on their first
  // row, so an optional table with no rows needs no particular columns.
  if (!require_columns(nt, {"nuclide", "half_life_s", "half_life_unc_s"}, error) ||
      !require_columns(lt, {"nuclide", "energy_keV", "intensity_per_decay", "intensity_unc"},
                       error))
    return false;
  NuclideLibrary lib;
  // Maps each key to its position in lib.nuclides_. It serves both duplicate detection and
  // attaching the rows of lines.csv.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < nt.rows.size(); ++i) {
    RowReader r(nt, i, error);
    Nuclide n;
    n.name = r.text("nuclide");
    // z and a are optional columns, 0 when absent.
    n.z = nt.has("z") ? r.integer("z") : 0;
    n.a = nt.has("a") ? r.integer("a") : 0;
    n.half_life_s = r.number("half_life_s", true);
    n.half_life_unc_s = r.number("half_life_unc_s", false);
    const std::string value = r.text("half_life_value", false);
    const std::string unit = r.text("half_life_unit", false);
    // Value "5.2712" with unit "y" gives "5.2712 y"; with no value the text is empty even if a
    // unit is given.
    n.half_life_text = value.empty() ? std::string() : value + (unit.empty() ? "" : " " + unit);
    n.category = r.text("category", false);
    if (!r.ok()) return false;
    // As in check_line, the negated tests also reject NaN.
    if (!(n.half_life_s > 0)) r.fail("half_life_s", "must be positive");
    else if (!(n.half_life_unc_s >= 0)) r.fail("half_life_unc_s", "must not be negative");
    const std::string key = nuclide_key(n.name);
    if (r.ok() && key.empty()) r.fail("nuclide", "'" + n.name + "' is not a nuclide name");
    // emplace fails on a key already present, so "Co-60" and "60Co" on two rows count as one
    // nuclide listed twice.
    if (r.ok() && !index.emplace(key, lib.nuclides_.size()).second)
      r.fail("nuclide", "'" + n.name + "' listed twice");
    if (!r.ok()) return false;
    lib.nuclides_.push_back(std::move(n));
  }
  // Lines may come in any order and name their nuclide in any spelling nuclide_key accepts, since
  // they are matched by key.
  for (std::size_t i = 0; i < lt.rows.size(); ++i) {
    RowReader r(lt, i, error);
    NuclideLine l;
    const std::string name = r.text("nuclide");
    l.energy_keV = r.number("energy_keV", true);
    l.energy_unc_keV = r.number("energy_unc_keV", false, 0, &l.energy_unc_stated);
    l.intensity = r.number("intensity_per_decay", true);
    l.intensity_unc = r.number("intensity_unc", false, 0, &l.intensity_unc_stated);
    if (!parse_kind(r.text("kind", false), l.kind))
      r.fail("kind", "must be gamma, xray or annihilation");
    l.label = r.text("label", false);
    l.daughter = r.text("daughter", false);
    l.via_isomer = r.text("via_isomer", false);
    if (!r.ok() || !check_line(r, l)) return false;
    const auto it = index.find(nuclide_key(name));
    if (it == index.end()) {
      r.fail("nuclide", "'" + name + "' is not in nuclides.csv");
      return false;
    }
    lib.nuclides_[it->second].lines.push_back(std::move(l));
  }
  for (std::size_t i = 0; i < ct.rows.size(); ++i) {
    // The column check runs on the first row only, so an absent or empty chains table passes.
    if (i == 0 && !require_columns(ct, {"parent", "daughter", "branching"}, error)) return false;
    RowReader r(ct, i, error);
    DecayBranch b;
    b.parent = r.text("parent");
    b.daughter = r.text("daughter");
    b.mode = r.text("decay_mode", false);
    b.branching = r.number("branching", true);
    b.branching_unc = r.number("branching_unc", false);
    b.daughter_in_library = r.flag("daughter_in_library");
    b.daughter_stable = r.flag("daughter_stable");
    b.daughter_half_life_s = r.number("daughter_half_life_s", false);
    b.parent_lines_include_daughter = r.flag("parent_lines_include_daughter_lines");
    // Branching in (0, 1.001] passes, so 1.0005 is accepted; NaN fails both comparisons.
    if (r.ok() && !(b.branching > 0 && b.branching <= 1.001))
      r.fail("branching", "must lie in (0, 1]");
    if (!r.ok()) return false;
    lib.branches_.push_back(std::move(b));
  }
  for (std::size_t i = 0; i < xt.rows.size(); ++i) {
    if (i == 0 &&
        !require_columns(xt, {"element", "line", "energy_keV", "yield_per_K_vacancy"}, error))
      return false;
    RowReader r(xt, i, error);
    XrayYield x;
    x.element = r.text("element");
    x.z = xt.has("z") ? r.integer("z") : 0;
    x.line = r.text("line");
    x.energy_keV = r.number("energy_keV", true);
    x.yield = r.number("yield_per_K_vacancy", true);
    x.yield_unc = r.number("yield_unc", false);
    // X-ray rows get no range checks beyond reading their required numbers.
    if (!r.ok()) return false;
    lib.xrays_.push_back(std::move(x));
  }
  // stable_sort keeps file order among lines of equal energy, which gives lines_in_range its tie
  // order.
  for (Nuclide& n : lib.nuclides_)
    std::stable_sort(
        n.lines.begin(), n.lines.end(),
        [](const NuclideLine& a, const NuclideLine& b) { return a.energy_keV < b.energy_keV; });
  lib.dir_ = dir;
  // A title "(Evaluation X)" and hash 0x1f give "Evaluation X; files fnv1a64:000000000000001f".
  lib.version_ = provenance_label(dir) + "; files fnv1a64:" + hex64(hash);
  *this = std::move(lib);
  return true;
}

// Every row is gathered in added and checked before nuclides_ is touched, so a failing row leaves
// the library as it was.
bool NuclideLibrary::merge_user_file(const std::string& path, std::string& error) {
  // The hash starts fresh, so the user file gets its own checksum apart from the library's.
  std::uint64_t hash = kFnvOffset;
  Table t;
  if (!read_table(path, t, hash, error)) return false;
  if (!require_columns(t,
                       {"nuclide", "half_life_s", "half_life_unc_s", "energy_keV",
                        "intensity_per_decay", "intensity_unc"},
                       error))
    return false;
  std::vector<Nuclide> added;
  // Maps a key to its position in added, since rows of one nuclide may be scattered through the
  // file.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    RowReader r(t, i, error);
    const std::string name = r.text("nuclide");
    const double hl = r.number("half_life_s", true);
    const double hl_unc = r.number("half_life_unc_s", false);
    NuclideLine l;
    l.energy_keV = r.number("energy_keV", true);
    l.energy_unc_keV = r.number("energy_unc_keV", false, 0, &l.energy_unc_stated);
    l.intensity = r.number("intensity_per_decay", true);
    l.intensity_unc = r.number("intensity_unc", false, 0, &l.intensity_unc_stated);
    if (!parse_kind(r.text("kind", false), l.kind))
      r.fail("kind", "must be gamma, xray or annihilation");
    // Line checks run before the half-life checks, so a row with both faults reports the line
    // field.
    if (!r.ok() || !check_line(r, l)) return false;
    if (!(hl > 0)) r.fail("half_life_s", "must be positive");
    else if (!(hl_unc >= 0)) r.fail("half_life_unc_s", "must not be negative");
    const std::string key = nuclide_key(name);
    if (r.ok() && key.empty()) r.fail("nuclide", "'" + name + "' is not a nuclide name");
    if (!r.ok()) return false;
    // fresh is true on a key's first row; later rows must repeat its half-life and uncertainty
    // exactly, compared as doubles.
    auto [it, fresh] = index.emplace(key, added.size());
    if (fresh) {
      Nuclide n;
      n.name = name;
      n.half_life_s = hl;
      n.half_life_unc_s = hl_unc;
      n.category = "user";
      n.from_user_file = true;
      added.push_back(std::move(n));
    } else if (added[it->second].half_life_s != hl || added[it->second].half_life_unc_s != hl_unc) {
      r.fail("half_life_s", "differs from an earlier row of " + added[it->second].name);
      return false;
    }
    added[it->second].lines.push_back(std::move(l));
  }
  // A file with a header but no rows is an error, not an empty merge.
  if (added.empty()) {
    error = path + ": no nuclide lines";
    return false;
  }
  for (Nuclide& n : added) {
    std::stable_sort(
        n.lines.begin(), n.lines.end(),
        [](const NuclideLine& a, const NuclideLine& b) { return a.energy_keV < b.energy_keV; });
    const std::string key = nuclide_key(n.name);
    // Matching by key lets a user's "60co" replace the library's "Co-60".
    auto same = std::find_if(nuclides_.begin(), nuclides_.end(),
                             [&](const Nuclide& m) { return nuclide_key(m.name) == key; });
    if (same != nuclides_.end()) {
      // Keep the library's spelling, atomic and mass numbers; the data are the user's.
      n.name = same->name;
      n.z = same->z;
      n.a = same->a;
      *same = std::move(n);
    } else {
      // New nuclides follow the library's, in the order of their first row in the file.
      nuclides_.push_back(std::move(n));
    }
  }
  // Appended, so each merged file adds its path and checksum to version_.
  version_ += "; user file " + path + " fnv1a64:" + hex64(hash);
  return true;
}

const Nuclide* NuclideLibrary::find(std::string_view name) const {
  const std::string key = nuclide_key(name);
  // An invalid name returns before the scan, so an empty key is never compared.
  if (key.empty()) return nullptr;
  for (const Nuclide& n : nuclides_)
    if (nuclide_key(n.name) == key) return &n;
  return nullptr;
}

// Both bounds are inclusive, and lo above hi gives an empty result. The pointers refer into
// nuclides_ and are invalidated by a later load_dir or merge_user_file.
std::vector<LineRef> NuclideLibrary::lines_in_range(double lo_keV, double hi_keV) const {
  std::vector<LineRef> out;
  for (const Nuclide& n : nuclides_)
    for (const NuclideLine& l : n.lines)
      if (l.energy_keV >= lo_keV && l.energy_keV <= hi_keV) out.push_back({&n, &l});
  std::stable_sort(out.begin(), out.end(), [](const LineRef& a, const LineRef& b) {
    return a.line->energy_keV < b.line->energy_keV;
  });
  return out;
}

// Parents are matched by key, so the spelling in chains.csv need not match the caller's.
std::vector<const DecayBranch*> NuclideLibrary::branches_of(std::string_view parent) const {
  std::vector<const DecayBranch*> out;
  const std::string key = nuclide_key(parent);
  if (key.empty()) return out;
  for (const DecayBranch& b : branches_)
    if (nuclide_key(b.parent) == key) out.push_back(&b);
  return out;
}

std::string default_library_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Where /proc/self/exe cannot be read, ec is set and this candidate is skipped.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For /opt/x/bin/prog this gives /opt/x/share/spectools/nuclides.
    const fs::path beside = exe.parent_path().parent_path() / "share" / "spectools" / "nuclides";
    if (fs::exists(beside / "nuclides.csv", ec)) return beside.string();
  }
  const std::string source = SPECTOOLS_NUCLIDES_SOURCE;
  if (!source.empty() && fs::exists(fs::path(source) / "nuclides.csv", ec)) return source;
  // This fallback is returned without checking that it exists; load_dir reports the failure.
  return SPECTOOLS_NUCLIDES_INSTALLED;
}

bool load_library(const std::string& library, NuclideLibrary& out, std::string& error) {
  std::error_code ec;
  // An empty string loads the default alone; a non-empty path that is not a directory is merged as
  // a user file.
  if (!library.empty() && std::filesystem::is_directory(library, ec))
    return out.load_dir(library, error);
  NuclideLibrary lib;
  // The default is built in a local, so out changes only when the load and the merge both succeed.
  if (!lib.load_dir(default_library_dir(), error)) return false;
  if (!library.empty() && !lib.merge_user_file(library, error)) return false;
  out = std::move(lib);
  return true;
}

}  // namespace analysis
