// Option handling and loading of the window, in process, against a real temporary store.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/args.h"
#include "store/client.h"

namespace specfit {
namespace {

TEST(Options, LoadsWindowEndingAtTheLastChannel) {
  FILE_STORE_ONLY();
  // The spectrum's last channel is the largest 32-bit channel; loading the window and
  // summing the peak region must stop there.
  testsupport::TempDir dir;
  const testsupport::RunOptions env = testsupport::store_env(dir);
  const std::string store = env.env.at("SPECSTORE");
  testsupport::write_file(dir / "hi.txt", "5\n6\n7\n30\n8\n6\n5\n4\n");
  const std::string specstore = testsupport::program("specstore");
  ASSERT_EQ(testsupport::run({specstore, "create"}, env).status, 0);
  ASSERT_EQ(testsupport::run({specstore, "import", (dir / "hi.txt").string(), "--format", "text",
                              "--name", "hi", "--first", "2147483640"},
                             env)
                .status,
            0);
  ::setenv("SPECSTORE", store.c_str(), 1);
  ::unsetenv("SPECSTORE_CC");
  const char* argv[] = {"specfit", "-spectrum",  "hi",         "-bgtype",    "polynomi",
                        "-limit",  "2147483647", "2147483645", "2147483640", "2147483643"};
  spectools::argsinit(10, const_cast<char**>(argv));
  reset_state();
  int32_t status = -1;
  store::sexpt(status);
  ASSERT_EQ(status, 0);
  bginit();
  EXPECT_EQ(chnmk2.winlo, 2147483640);
  EXPECT_EQ(chnmk2.winhi, 2147483647);
  EXPECT_EQ(chnmk2.pklo, 2147483645);
  EXPECT_EQ(chnmk2.pkhi, 2147483647);
  const float want[] = {5, 6, 7, 30, 8, 6, 5, 4};
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(spdata.counts(i), want[i - 1]) << i;
  EXPECT_EQ(spdata.counts(9), 0.0f);
  EXPECT_EQ(bgcom2.pktotal, 15.0f);
  store::sweep();
}

}  // namespace
}  // namespace specfit
