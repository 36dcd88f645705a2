// The nuclide library: half-lives, photon lines with their emission probabilities, decay
// branchings and K X-ray yields, each with its standard uncertainty, read from the four
// CSV files of data/nuclides (nuclides.csv, lines.csv, chains.csv, xrays.csv).
//
// Emission probabilities are photons per decay of the nuclide a line is listed under,
// branching included; a line emitted from an isomeric level of the daughter is listed under
// the parent per decay of the parent (the isomer in equilibrium), and the line names the
// isomer. Lines of separate chain members are per decay of that member: equilibrium
// reasoning goes through the chain rows.
//
// A user file may add nuclides or replace the library's (a replaced nuclide loses all its
// library lines). Its form, one row per line, columns by header name in any order:
//   nuclide,half_life_s,half_life_unc_s,energy_keV,energy_unc_keV,intensity_per_decay,
//   intensity_unc[,kind]
// The half-life columns must be equal on every row of one nuclide; kind is gamma (the
// default), xray or annihilation. Lines starting with '#' are comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace analysis {

enum class LineKind { gamma, xray, annihilation };

// One photon line of a nuclide. Energies in keV; intensity in photons per decay of the
// nuclide the line belongs to (a fraction, not per cent). An uncertainty the source does
// not state is 0 with its flag false.
struct NuclideLine {
  double energy_keV = 0;
  double energy_unc_keV = 0;
  bool energy_unc_stated = false;
  double intensity = 0;
  double intensity_unc = 0;
  bool intensity_unc_stated = false;
  LineKind kind = LineKind::gamma;
  std::string label;       // X-rays: element and line ("Cs Ka1"); else empty or a note
  std::string daughter;    // nucleus in which the transition happens
  std::string via_isomer;  // daughter isomer the line comes through (empty: none)
};

struct Nuclide {
  std::string name;  // as the library writes it: "Co-60", "Ag-110m"
  int z = 0;
  int a = 0;
  double half_life_s = 0;  // seconds
  double half_life_unc_s = 0;
  std::string half_life_text;  // value and unit as the evaluation gives them ("5.2712 y")
  std::string category;
  bool from_user_file = false;
  std::vector<NuclideLine> lines;  // by increasing energy
};

// One decay branch: parent -> daughter with its branching (fraction of parent decays).
struct DecayBranch {
  std::string parent;
  std::string daughter;
  std::string mode;  // alpha, beta-, EC+beta+, IT
  double branching = 0;
  double branching_unc = 0;
  bool daughter_in_library = false;
  bool daughter_stable = false;
  double daughter_half_life_s = 0;  // 0 when not known or stable
  // True when the parent's lines already include the daughter's (isomer in equilibrium):
  // the daughter's lines must not be added to the parent's.
  bool parent_lines_include_daughter = false;
};

// K X-ray yield of an element: photons per K-shell vacancy.
struct XrayYield {
  std::string element;
  int z = 0;
  std::string line;  // Ka1, Ka2, Kb1, ...
  double energy_keV = 0;
  double yield = 0;
  double yield_unc = 0;
};

// A line with the nuclide it belongs to (pointers into the library that returned it).
struct LineRef {
  const Nuclide* nuclide = nullptr;
  const NuclideLine* line = nullptr;
};

class NuclideLibrary {
 public:
  // Reads the library folder dir (nuclides.csv and lines.csv required, chains.csv and
  // xrays.csv read when present). On failure returns false with `error` naming the file,
  // the line and the field at fault; the library is then empty.
  bool load_dir(const std::string& dir, std::string& error);

  // Adds or replaces nuclides from a user file (form above). On failure returns false with
  // `error` set and the library unchanged.
  bool merge_user_file(const std::string& path, std::string& error);

  // The nuclide of that name, or nullptr. Names compare without case and without the
  // hyphen, and the mass number may come first: "Co-60", "co60", "CO-60", "60Co",
  // "ag110m", "Ag-110M" all name the same nuclide.
  const Nuclide* find(std::string_view name) const;

  // Every line with lo_keV <= energy <= hi_keV, by increasing energy (ties in library
  // order).
  std::vector<LineRef> lines_in_range(double lo_keV, double hi_keV) const;

  // The decay branches of a parent (library order).
  std::vector<const DecayBranch*> branches_of(std::string_view parent) const;

  const std::vector<Nuclide>& nuclides() const { return nuclides_; }
  const std::vector<DecayBranch>& branches() const { return branches_; }
  const std::vector<XrayYield>& xrays() const { return xrays_; }

  // Identifies the data for records: the evaluation named by the folder's PROVENANCE.md
  // title and a checksum of the files read, then each user file merged with its checksum,
  // e.g. "ENSDF, September 2023 archive; files fnv1a64:0123456789abcdef".
  const std::string& version() const { return version_; }

  // Folder the library was read from.
  const std::string& dir() const { return dir_; }

 private:
  std::vector<Nuclide> nuclides_;
  std::vector<DecayBranch> branches_;
  std::vector<XrayYield> xrays_;
  std::string version_;
  std::string dir_;
};

// The canonical key of a nuclide name ("co60", "ag110m"), or "" when the text is not a
// nuclide name of the form element-mass[m] or mass-element[m].
std::string nuclide_key(std::string_view name);

// The folder of the nuclide library a program reads by default: the copy installed beside
// the running program (PREFIX/share/spectools/nuclides for PREFIX/bin/program); else, for
// a program of the build tree, the source tree's copy; else the configured install folder.
std::string default_library_dir();

// Loads the default library (or `library` when not empty: a folder is read in place of
// the default, a file is merged over the default as a user file).
bool load_library(const std::string& library, NuclideLibrary& out, std::string& error);

}  // namespace analysis
