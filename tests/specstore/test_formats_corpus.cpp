// Replays the fuzz seed corpora (specstore/formats/fuzz/corpus/FORMAT/*) through the
// readers: every file either imports or raises ImportError, never anything else; the
// valid seeds import and the broken ones are refused, through their own reader and
// through detection.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "run.h"
#include "specstore/formats/importer.h"

namespace {

namespace fs = std::filesystem;

// Seeds that are valid files of their format; every other seed is broken on purpose.
const std::set<std::string> kValid = {
    "one_column.txt",   "two_columns.txt",
    "two_rows.txt",     "negative.txt",
    "iaea_style.spe",   "maestro_style.spe",
    "calibrated.chn",   "uncalibrated.chn",
    "no_trailer.chn",   "calibrated.cnf",
    "uncalibrated.cnf", "portal_2006.n42",
    "n42_2011.n42",     "negative_zero_coefficient.cnf",
    "times.asc",
};

enum class Outcome { Imported, Refused };

// Runs one reader; any exception other than ImportError fails the test.
Outcome run(specstore::Format format, const fs::path& path, const std::vector<uint8_t>& bytes) {
  try {
    auto spectra = specstore::read_any(format, path.filename().string(), bytes, {});
    EXPECT_FALSE(spectra.empty()) << path;
    for (const auto& s : spectra) {
      int64_t cells = static_cast<int64_t>(s.count) * (s.count2 > 0 ? s.count2 : 1);
      EXPECT_EQ(static_cast<int64_t>(s.counts.size()), cells) << path;
      EXPECT_LE(cells, specstore::kMaxChannels) << path;
    }
    return Outcome::Imported;
  } catch (const specstore::ImportError& e) {
    std::string what = e.what();
    EXPECT_EQ(what.find('\n'), std::string::npos) << path;
    EXPECT_EQ(what.rfind(path.filename().string() + ": ", 0), 0u) << what;
    return Outcome::Refused;
  } catch (const std::exception& e) {
    ADD_FAILURE() << path << ": unexpected exception " << e.what();
  } catch (...) {
    ADD_FAILURE() << path << ": unexpected non-standard exception";
  }
  return Outcome::Refused;
}

TEST(FuzzCorpus, EverySeedImportsOrIsRefusedCleanly) {
  fs::path root = fs::path(SPECTOOLS_SOURCE_DIR) / "specstore/formats/fuzz/corpus";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int files = 0;
  for (const char* name : {"text", "matrix", "spe", "chn", "cnf", "n42", "asc"}) {
    auto format = specstore::parse_format(name);
    ASSERT_TRUE(format);
    for (const auto& entry : fs::directory_iterator(root / name)) {
      if (!entry.is_regular_file()) continue;
      std::string text = testsupport::read_file(entry.path());
      std::vector<uint8_t> bytes(text.begin(), text.end());
      bool valid = kValid.count(entry.path().filename().string()) > 0;
      Outcome own = run(*format, entry.path(), bytes);
      EXPECT_EQ(own, valid ? Outcome::Imported : Outcome::Refused) << entry.path();
      // Detection may pick another reader for a broken seed; it must still end cleanly.
      Outcome detected = run(specstore::Format::Auto, entry.path(), bytes);
      if (valid) {
        EXPECT_EQ(detected, Outcome::Imported) << entry.path();
      }
      ++files;
    }
  }
  EXPECT_GE(files, 30);
}

}  // namespace
