// The project carries the data its tests, benchmarks and demo read (data/spectra,
// bench/windows, data/nuclides), so that a clone runs every test wherever it stands: the
// compiled-in data folders lie inside the source tree, every folder of spectra says where
// its files came from, and no test, script or build file names a folder beside the clone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::weakly_canonical(SPECTOOLS_SOURCE_DIR);

bool inside(const fs::path& p, const fs::path& root) {
  const fs::path rel = fs::weakly_canonical(p).lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

TEST(ProjectData, CompiledInDataFoldersLieInTheSourceTree) {
  for (const fs::path& p : {fs::path(SPECTOOLS_SHARED_DATA_DIR), fs::path(SPECTOOLS_SHARED_BENCH_DIR),
                           testsupport::shared_data()}) {
    EXPECT_TRUE(inside(p, kSource)) << p << " is outside " << kSource;
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
}

TEST(ProjectData, EveryFolderOfSpectraHasItsProvenance) {
  const fs::path data = kSource / "data" / "spectra";
  ASSERT_TRUE(fs::exists(data / "INDEX.md"));
  int folders = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    if (!e.is_directory()) continue;
    ++folders;
    EXPECT_TRUE(fs::exists(e.path() / "PROVENANCE.md")) << e.path();
  }
  EXPECT_GE(folders, 12);
  EXPECT_TRUE(fs::exists(kSource / "data" / "nuclides" / "PROVENANCE.md"));
  EXPECT_TRUE(fs::exists(kSource / "bench" / "windows" / "README.md"));
}

// Files that say where a test, a benchmark, a script, the build or the README looks.
bool looked_at(const fs::path& rel) {
  const std::string name = rel.filename().string();
  const std::string top = rel.begin()->string();
  if (name == "CMakeLists.txt" || name == "CMakePresets.json" || rel.extension() == ".cmake")
    return true;
  if (rel == "README.md") return true;
  return top == "tests" || top == "scripts" || top == "bench" || top == ".ci";
}

TEST(ProjectData, NoFileOfTheTreeNamesAFolderBesideIt) {
  // Written in two pieces so that this file does not name it itself.
  const std::vector<std::string> needles = {std::string("../") + "shared",
                                            std::string("shared/") + "data",
                                            std::string("shared/") + "bench"};
  std::vector<std::string> offenders;
  int read = 0;
  for (auto it = fs::recursive_directory_iterator(kSource); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = it->path().lexically_relative(kSource);
    const std::string top = rel.begin()->string();
    // Build folders and the repository's own records are not the project's files.
    if (it->is_directory() && it.depth() == 0 && (top == ".git" || top.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !looked_at(rel)) continue;
    ++read;
    const std::string text = testsupport::read_file(it->path());
    for (const std::string& n : needles)
      if (text.find(n) != std::string::npos) offenders.push_back(rel.string() + " names " + n);
  }
  EXPECT_GT(read, 100);
  EXPECT_EQ(offenders, std::vector<std::string>{});
}

}  // namespace
