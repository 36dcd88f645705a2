// specactivity --corrections FILE: a file that would correct one line twice, a factor
// that is no correction, a file that is no file are refused with the place at fault; a
// byte-order mark before the column names is no obstacle. (The file is read before the
// store, so no spectrum is needed.)
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "run.h"

namespace {

TEST(CorrectionsFile, RefusedWithThePlaceAtFault) {
  testsupport::TempDir dir;
  const testsupport::RunOptions env = testsupport::store_env(dir);
  const std::string head = "nuclide,energy_keV,coincidence,self_absorption\n";
  const std::string path = (dir / "c.csv").string();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    std::string file, text, err;
  } cases[] = {
      {"c.csv", head + "Co-60,1332.492,1.25,1\nCo-60,1332.492,1.1,1\n",
       path + ":3: field energy_keV 1332.492: a row above corrects Co-60 at 1332.492 keV already "
              "(one row a line)"},
      {"c.csv", head + "Co-60,1332.492,1.25,1\nCo-60,1333,1.1,1\n",
       path + ":3: field energy_keV 1333: a row above corrects Co-60 at 1332.492 keV already (one "
              "row a line)"},
      {"c.csv", head + "Co-60,1332.492,1e308,1\n",
       path + ":2: field coincidence is above 1000: not a correction factor"},
      {"c.csv", head + "Co-60,1332.492,1,1e308\n",
       path + ":2: field self_absorption is above 1000: not a correction factor"},
      {"fifo", "", (dir / "fifo").string() + ": is a FIFO (named pipe), not a CSV table"},
  };
  for (const auto& c : cases) {
    if (c.file == "c.csv") testsupport::write_file(dir / c.file, c.text);
    const testsupport::RunResult r = testsupport::run(
        {testsupport::program("specactivity"), "x", "--efficiency", "e", "--nuclides", "Co-60",
         "--corrections", (dir / c.file).string()},
        env);
    EXPECT_EQ(r.status, 2) << c.text;
    EXPECT_EQ(r.err, "specactivity: " + c.err + "\n") << c.text;
  }
  // With a byte-order mark the header is still the header: the run gets past the file (to
  // the store, which holds no spectrum x).
  testsupport::write_file(dir / "c.csv", "\xEF\xBB\xBF" + head + "Co-60,1332.492,1.25,1\n");
  const testsupport::RunResult bom = testsupport::run(
      {testsupport::program("specactivity"), "x", "--efficiency", "e", "--nuclides", "Co-60",
       "--corrections", path},
      env);
  EXPECT_EQ(bom.err.find("c.csv"), std::string::npos) << bom.err;
}

}  // namespace
