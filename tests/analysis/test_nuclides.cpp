/*
 * Loads the library shipped in the source tree and checks its counts, the values of chosen
 * entries, name lookup in many spellings, energy-range queries, and user CSV files that add or
 * replace nuclides. Each test builds its own library through shipped(), so no state is shared
 * between tests. Bad files and folders must fail with messages of the form path:line: field text,
 * and the library must be left as it was before the failed merge.
 */
#include "analysis/nuclides.h"

#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace {

using analysis::NuclideLibrary;
using testsupport::TempDir;
using testsupport::write_file;

// SPECTOOLS_SOURCE_DIR comes from the build; the last test checks that the default folder of the
// build tree is this same path.
const std::string kSourceLibrary = std::string(SPECTOOLS_SOURCE_DIR) + "/data/nuclides";

// EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value; a
// failed load is recorded and the caller goes on with whatever was read.
NuclideLibrary shipped() {
  NuclideLibrary lib;
  std::string error;
  EXPECT_TRUE(lib.load_dir(kSourceLibrary, error)) << error;
  return lib;
}

TEST(Nuclides, ReadsTheShippedLibraryWhole) {
  const NuclideLibrary lib = shipped();
  // These counts pin the shipped data files, so any edit to the data must update them.
  EXPECT_EQ(lib.nuclides().size(), 85u);
  std::size_t lines = 0;
  for (const auto& n : lib.nuclides()) lines += n.lines.size();
  EXPECT_EQ(lines, 1214u);
  EXPECT_EQ(lib.branches().size(), 107u);
  EXPECT_EQ(lib.xrays().size(), 232u);
  // rfind(prefix, 0) == 0 is a starts-with test; the size check below allows exactly 16 characters
  // of digest after the prefix.
  EXPECT_EQ(lib.version().rfind("ENSDF, September 2023 archive; files fnv1a64:", 0), 0u)
      << lib.version();
  EXPECT_EQ(lib.version().size(),
            std::string("ENSDF, September 2023 archive; files fnv1a64:").size() + 16);
}

TEST(Nuclides, ValuesAsWritten) {
  const NuclideLibrary lib = shipped();
  const analysis::Nuclide* co = lib.find("Co-60");
  ASSERT_NE(co, nullptr);
  EXPECT_EQ(co->z, 27);
  EXPECT_EQ(co->a, 60);
  // Exact equality on doubles: 1925.28 d times 86400 s is exactly 166344192, so the value must
  // come through without rounding.
  EXPECT_EQ(co->half_life_s, 166344192.0);
  EXPECT_EQ(co->half_life_unc_s, 12100.0);
  EXPECT_EQ(co->half_life_text, "1925.28 d");
  ASSERT_EQ(co->lines.size(), 10u);
  // Index 6 depends on the order of Co-60's rows in the shipped file; index 0 is an X-ray.
  const analysis::NuclideLine& l = co->lines[6];
  EXPECT_EQ(l.energy_keV, 1173.228);
  EXPECT_EQ(l.energy_unc_keV, 0.003);
  EXPECT_EQ(l.intensity, 0.9985);
  EXPECT_EQ(l.intensity_unc, 0.0003);
  EXPECT_TRUE(l.intensity_unc_stated);
  EXPECT_EQ(l.kind, analysis::LineKind::gamma);
  // An X-ray without an energy uncertainty: stated false, value 0.
  EXPECT_EQ(co->lines[0].kind, analysis::LineKind::xray);
  EXPECT_EQ(co->lines[0].label, "Ni Ka2");
  // energy_unc_stated tells an absent uncertainty apart from a stated zero.
  EXPECT_FALSE(co->lines[0].energy_unc_stated);
  EXPECT_EQ(co->lines[0].energy_unc_keV, 0.0);

  // The Cs-137 line is per Cs-137 decay through Ba-137m; the chain row says not to add
  // the isomer's own lines.
  const analysis::Nuclide* cs = lib.find("cs137");
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->lines.back().energy_keV, 661.657);
  EXPECT_EQ(cs->lines.back().intensity, 0.851);
  EXPECT_EQ(cs->lines.back().via_isomer, "Ba-137m");
  const auto branches = lib.branches_of("Cs-137");
  ASSERT_EQ(branches.size(), 2u);
  // The order of branches_of is not relied on; the branch to the isomer is picked by daughter
  // name.
  const analysis::DecayBranch* to_isomer =
      branches[0]->daughter == "Ba-137m" ? branches[0] : branches[1];
  EXPECT_EQ(to_isomer->daughter, "Ba-137m");
  EXPECT_EQ(to_isomer->branching, 0.946995);
  EXPECT_TRUE(to_isomer->parent_lines_include_daughter);
}

TEST(Nuclides, NamesInEveryCommonSpelling) {
  const NuclideLibrary lib = shipped();
  struct Case {
    const char* text;
    // "ba137" must fail although Ba-137m exists: a missing m is not ignored, while "Pa-234" and
    // "Pa-234m" are distinct entries.
    const char* found;  // nullptr: not a nuclide of the library
  } cases[] = {
      {"Co-60", "Co-60"},    {"co60", "Co-60"},      {"CO-60", "Co-60"},     {"60Co", "Co-60"},
      {"60-co", "Co-60"},    {"Ag-110m", "Ag-110m"}, {"ag110M", "Ag-110m"},  {"110mAg", "Ag-110m"},
      {"pa234m", "Pa-234m"}, {"Pa-234", "Pa-234"},   {"Ba-137m", "Ba-137m"}, {"ba137", nullptr},
      {"Co", nullptr},       {"60", nullptr},        {"", nullptr},          {"Co-60x", nullptr},
      {"Xx-60", nullptr},    {"Co-6000", nullptr},
  };
  for (const Case& c : cases) {
    const analysis::Nuclide* n = lib.find(c.text);
    if (c.found == nullptr) {
      EXPECT_EQ(n, nullptr) << c.text;
    } else {
      ASSERT_NE(n, nullptr) << c.text;
      EXPECT_EQ(n->name, c.found) << c.text;
    }
  }
}

TEST(Nuclides, LinesInAnEnergyRangeByEnergy) {
  const NuclideLibrary lib = shipped();
  const auto near661 = lib.lines_in_range(661.0, 662.0);
  ASSERT_EQ(near661.size(), 2u);
  // Both lines lie at the same energy, so ties keep library order and Cs-137 comes first.
  EXPECT_EQ(near661[0].nuclide->name, "Cs-137");  // same energy: library order
  EXPECT_EQ(near661[1].nuclide->name, "Ba-137m");
  const auto wide = lib.lines_in_range(1100.0, 1400.0);
  ASSERT_GT(wide.size(), 2u);
  for (std::size_t i = 1; i < wide.size(); ++i)
    EXPECT_LE(wide[i - 1].line->energy_keV, wide[i].line->energy_keV);
  // Reversed bounds give an empty result rather than being swapped.
  EXPECT_TRUE(lib.lines_in_range(3.0, 2.0).empty());
}

TEST(Nuclides, UserFileAddsAndReplaces) {
  TempDir dir;
  // "co60" and "CO-60" both name Co-60, so their two rows become one nuclide with two lines; an
  // empty intensity_unc or half_life_unc_s is accepted.
  write_file(dir / "mine.csv",
             "# my source\n"
             "nuclide,energy_keV,intensity_per_decay,intensity_unc,half_life_s,half_life_unc_s\n"
             "co60,1173.2,0.5,0.01,1000,10\n"
             "Xe-133,80.997,0.37,0.003,452995.2,\n"
             "CO-60,1332.5,0.25,,1000,10\n");
  NuclideLibrary lib = shipped();
  std::string error;
  ASSERT_TRUE(lib.merge_user_file((dir / "mine.csv").string(), error)) << error;
  // 85 shipped nuclides plus the new Xe-133; Co-60 is replaced, not added.
  EXPECT_EQ(lib.nuclides().size(), 86u);
  const analysis::Nuclide* co = lib.find("Co-60");
  ASSERT_NE(co, nullptr);
  EXPECT_EQ(co->name, "Co-60");
  // The user file has no Z column, yet Z comes out 27.
  EXPECT_EQ(co->z, 27);
  EXPECT_TRUE(co->from_user_file);
  EXPECT_EQ(co->half_life_s, 1000.0);
  // The user's two lines replace all ten shipped lines of Co-60.
  ASSERT_EQ(co->lines.size(), 2u);
  EXPECT_EQ(co->lines[1].intensity, 0.25);
  EXPECT_FALSE(co->lines[1].intensity_unc_stated);
  const analysis::Nuclide* xe = lib.find("xe133");
  ASSERT_NE(xe, nullptr);
  EXPECT_EQ(xe->lines[0].intensity, 0.37);
  // A merge appends the user file's path and digest to the version text.
  EXPECT_NE(lib.version().find("; user file " + (dir / "mine.csv").string() + " fnv1a64:"),
            std::string::npos);

  // load_library: a file merges over the default, a folder replaces it.
  NuclideLibrary merged;
  ASSERT_TRUE(analysis::load_library((dir / "mine.csv").string(), merged, error)) << error;
  EXPECT_EQ(merged.find("Co-60")->half_life_s, 1000.0);
  NuclideLibrary folder;
  ASSERT_TRUE(analysis::load_library(kSourceLibrary, folder, error)) << error;
  EXPECT_EQ(folder.find("Co-60")->half_life_s, 166344192.0);
}

TEST(Nuclides, BadUserFilesNamedWithLineAndField) {
  const std::string header =
      "nuclide,energy_keV,intensity_per_decay,intensity_unc,half_life_s,half_life_unc_s\n";
  struct Case {
    std::string text;
    std::string message;  // after "<path>:"
  } cases[] = {
      {"nuclide,energy_keV\nCo-60,1\n", " no column 'half_life_s' in the header"},
      {header + "Co-60,1x,0.5,0.01,1000,10\n", "2: field energy_keV '1x' is not a number"},
      {header + "Co-60,nan,0.5,0.01,1000,10\n", "2: field energy_keV 'nan' is not a number"},
      {header + "Co-60,100,-0.5,0.01,1000,10\n", "2: field intensity_per_decay must be positive"},
      {header + "Co-60,100,0.5,0.01,0,10\n", "2: field half_life_s must be positive"},
      {header + "Co-60,100,0.5,0.01,1000\n", "2: 5 fields where the header has 6"},
      {header + "Cobalt,100,0.5,0.01,1000,10\n", "2: field nuclide 'Cobalt' is not a nuclide name"},
      {header + "Co-60,100,0.5,0.01,1000,10\nCo-60,200,0.5,0.01,1001,10\n",
       "3: field half_life_s differs from an earlier row of Co-60"},
      {header + "Co-60,100,0.5,0.01,1000,10,\"x\n", "2: unterminated quoted field"},
      {header, " no nuclide lines"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = (dir / "bad.csv").string();
    write_file(path, c.text);
    // A fresh library for each case, so one failed merge cannot affect the next.
    NuclideLibrary lib = shipped();
    const std::string before = lib.version();
    std::string error;
    EXPECT_FALSE(lib.merge_user_file(path, error)) << c.text;
    EXPECT_EQ(error, path + ":" + c.message);
    // A refused file changes neither the version nor any entry.
    EXPECT_EQ(lib.version(), before);
    EXPECT_EQ(lib.find("Co-60")->half_life_s, 166344192.0);
  }
}

TEST(Nuclides, MissingOrBrokenFolder) {
  TempDir dir;
  NuclideLibrary lib;
  std::string error;
  EXPECT_FALSE(lib.load_dir(dir.str(), error));
  // An empty folder fails on the missing nuclides.csv; the text after "cannot read (" is not
  // checked.
  EXPECT_EQ(error.rfind(dir.str() + "/nuclides.csv: cannot read (", 0), 0u) << error;

  write_file(dir / "nuclides.csv", "nuclide,half_life_s,half_life_unc_s\nCo-60,100,1\n");
  write_file(dir / "lines.csv",
             "nuclide,energy_keV,intensity_per_decay,intensity_unc\nCo-57,122,0.8,0.01\n");
  EXPECT_FALSE(lib.load_dir(dir.str(), error));
  EXPECT_EQ(error, dir.str() + "/lines.csv:2: field nuclide 'Co-57' is not in nuclides.csv");
  // A failed load leaves the library empty.
  EXPECT_TRUE(lib.nuclides().empty());

  write_file(dir / "lines.csv",
             "nuclide,energy_keV,intensity_per_decay,intensity_unc\nCo-60,1173,0.9,0.01\n");
  // A folder without a branches file still loads, with no branches; its version names the folder
  // in place of the shipped source text.
  ASSERT_TRUE(lib.load_dir(dir.str(), error)) << error;
  EXPECT_EQ(lib.version().rfind("nuclide library " + dir.str() + "; files fnv1a64:", 0), 0u);
  EXPECT_TRUE(lib.branches().empty());
}

TEST(Nuclides, DefaultFolderOfTheBuildTreeIsTheSourceCopy) {
  EXPECT_EQ(analysis::default_library_dir(), kSourceLibrary);
}

}  // namespace
