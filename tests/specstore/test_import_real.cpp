// End to end: the built specstore imports every real detector file into a temporary
// store, exports it as spe, imports that again, and the second export is the same file;
// the counts exported are those the reader finds in the original file.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

#include "run.h"
#include "specstore/formats/importer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;

struct Real {
  const char* file;
  const char* format;  // --format
  const char* skip;    // --skip ("" = none)
  int spectra;         // spectra in the file
  int notes = 0;       // lines import writes on the file's several calibrations
};

const Real kFiles[] = {
    {"iaea2002-cs137-hpge/Cs137BIG.spe", "auto", "", 1},
    {"iaea2002-cs137-hpge/Cs137BIG.Chn", "auto", "", 1},
    {"iaea2002-cs137-hpge/Cs137BIG.asc", "auto", "", 1},
    {"iaea2002-qcd-mixed-hpge/QCDBIG20.spe", "auto", "", 1},
    {"iaea2002-qcd-mixed-hpge/QCDBIG20.Chn", "chn", "", 1},
    {"iaea2002-mix2-cnf/MIX2NEQ6.CNF", "auto", "", 1},
    {"iaea2002-mix2-cnf/MIX2NEQLONG.CNF", "cnf", "", 1},
    {"iaea2002-mix2-cnf/mix2neq6.spe", "auto", "", 1},
    {"iaea2002-mix2-cnf/mix2neqlong.spe", "spe", "", 1},
    // Two calibrations: which became the calibration, and (except kelp, whose two agree
    // within 0.1 keV) how far they differ.
    {"curie-eu152-hpge/eu_calib_7cm.Spe", "auto", "", 1, 2},
    {"becquerel-pottery-hpge/1110C NAA cave pottery.Spe", "auto", "", 1, 2},
    {"becquerel-kelp-hpge/Mendocino_07-10-13_Acq-10-10-13.Spe", "auto", "", 1, 1},
    {"becquerel-falcon-cnf/01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf",
     "auto", "", 1},
    {"becquerel-d3s-csi/SGM102432.spe", "auto", "", 1},
    {"interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", "auto", "", 8},
    {"interspec-trinitite-n42/trinitite_sample_b.n42", "n42", "", 1},
    {"radiacode-csi-n42/data_am241.n42", "auto", "", 1},
};

void PrintTo(const Real& r, std::ostream* os) { *os << r.file; }

class ImportReal : public ::testing::TestWithParam<Real> {};

TEST_P(ImportReal, ImportExportImportGivesTheSameSpectrum) {
  const fs::path data = testsupport::shared_data();
  if (!fs::exists(data / "INDEX.md")) FAIL() << "the project's detector files are missing: " << data;
  const fs::path specstore = testsupport::program("specstore");
  if (!fs::exists(specstore)) FAIL() << "specstore not built: " << specstore;
  const Real& c = GetParam();
  testsupport::TempDir dir;
  auto env = testsupport::store_env(dir);
  ASSERT_EQ(run({specstore, "create"}, env).status, 0);

  // The default name is the file's stem, blanks and all.
  const fs::path original = data / c.file;
  std::vector<std::string> argv = {specstore, "import", original.string(), "--format", c.format};
  if (*c.skip) argv.insert(argv.end(), {"--skip", c.skip});
  auto imp = run(argv, env);
  ASSERT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(testsupport::lines(imp.err).size(), static_cast<size_t>(c.notes)) << imp.err;
  EXPECT_EQ(testsupport::lines(imp.out).size(), static_cast<size_t>(c.spectra)) << imp.out;

  // The counts the reader finds in the original file.
  std::string raw = testsupport::read_file(original);
  specstore::ImportOptions options;
  if (*c.skip) options.skip = std::stoi(c.skip);
  auto spectra = specstore::read_any(*specstore::parse_format(c.format), c.file,
                                     std::vector<uint8_t>(raw.begin(), raw.end()), options);
  ASSERT_EQ(spectra.size(), static_cast<size_t>(c.spectra));

  const std::string stem = original.stem().string();
  for (int k = 0; k < c.spectra; ++k) {
    const std::string name = c.spectra == 1 ? stem : stem + "-" + std::to_string(k + 1);
    SCOPED_TRACE(name);
    auto text = run({specstore, "export", name, "--format", "text"}, env);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, specstore::write_text(spectra[k]));

    const std::string first = (dir / "first.spe").string();
    auto exp1 = run({specstore, "export", name, "--format", "spe", "-o", first}, env);
    ASSERT_EQ(exp1.status, 0) << exp1.err;
    auto imp2 = run({specstore, "import", first, "--name", "again"}, env);
    ASSERT_EQ(imp2.status, 0) << imp2.err;
    const std::string second = (dir / "second.spe").string();
    auto exp2 = run({specstore, "export", "again", "--format", "spe", "-o", second}, env);
    ASSERT_EQ(exp2.status, 0) << exp2.err;
    // Same counts, title and calibration coefficients and units, to the byte.
    EXPECT_EQ(testsupport::read_file(second), testsupport::read_file(first));
    // And the calibration that came through the store is the file's own.
    std::string spe = testsupport::read_file(first);
    auto back = specstore::read_spe("first.spe", std::vector<uint8_t>(spe.begin(), spe.end()));
    ASSERT_EQ(back[0].calibration.has_value(), spectra[k].calibration.has_value());
    if (back[0].calibration) {
      const auto& a = *back[0].calibration;
      const auto& b = *spectra[k].calibration;
      EXPECT_EQ(a.ncoef, b.ncoef);
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(a.c[i]), std::bit_cast<uint32_t>(b.c[i])) << i;
      EXPECT_EQ(a.units, b.units);
    }
    // Live and real time come through the spe file to the last bit of their text.
    const auto times = [](const std::string& show) {
      std::string t;
      for (const std::string& line : testsupport::lines(show))
        if (line.starts_with("  live time: ") || line.starts_with("  real time: "))
          t += line + "\n";
      return t;
    };
    const std::string shown = run({specstore, "show", name}, env).out;
    EXPECT_EQ(times(shown).size() > 0, true) << shown;
    EXPECT_EQ(times(run({specstore, "show", "again"}, env).out), times(shown));
    ASSERT_EQ(run({specstore, "remove", "again"}, env).status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(SharedData, ImportReal, ::testing::ValuesIn(kFiles), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.file).substr(0, 36))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name + "_" + std::to_string(info.index);
});

// A broken file: one line on standard error naming the file and the place, a nonzero
// status, and nothing reaches the store (the good file before it is not imported either).
TEST(ImportBroken, RefusedWithOneLineAndTheStoreUnchanged) {
  const fs::path specstore = testsupport::program("specstore");
  if (!fs::exists(specstore)) FAIL() << "specstore not built: " << specstore;
  testsupport::TempDir dir;
  auto env = testsupport::store_env(dir);
  ASSERT_EQ(run({specstore, "create"}, env).status, 0);
  testsupport::write_file(dir / "good.txt", "1\n2\n");
  testsupport::write_file(dir / "bad.spe", "$DATA:\n0 3\n1 2\n");
  auto before = run({specstore, "list"}, env);
  auto r = run({specstore, "import", "good.txt", "bad.spe"}, env);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(testsupport::lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("bad.spe: line 1: 2 counts for channels 0 to 3"), std::string::npos)
      << r.err;
  EXPECT_EQ(run({specstore, "list"}, env).out, before.out);
}

}  // namespace
