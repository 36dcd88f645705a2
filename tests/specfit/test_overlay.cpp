// Overlay records on standard output and the peak names offered after the fit drawing.
// The records are written in a child process whose standard output goes to a file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"
#include "specfit/hooks.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

// Standard output of body() run in a child; the peak hook's calls go to "hooks.txt".
struct Output {
  std::string out;
  std::vector<std::string> hooks;
};

FILE* hook_file = nullptr;
void record_peak(std::string_view name, int32_t len, int32_t value) {
  std::fprintf(hook_file, "%.*s=%d\n", len, name.data(), value);
}

Output drawn(const std::function<void()>& body) {
  testsupport::TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.str().c_str()) != 0) _exit(3);
    const int fd = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    hook_file = std::fopen("hooks.txt", "w");
    peak_hook = record_peak;
    reset_state();
    body();
    std::fclose(hook_file);
    std::exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  return {testsupport::read_file(dir / "stdout.txt"),
          testsupport::lines(testsupport::read_file(dir / "hooks.txt"))};
}

int32_t ramp(int32_t ch) { return ch - 95; }
int32_t big(int32_t ch) { return 100000 + ch; }

TEST(Overlay, RecordsAndWrapping) {
  EXPECT_EQ(drawn([] { bgdraw(100, 102, 2, ramp); }).out, " {{ 100 3} { 5 6 7}} \n");
  EXPECT_EQ(drawn([] { bgdraw(99, 99, 3, ramp); }).out, " {{ 99 1} { 4}} \n");
  // A long curve continues on further lines; the lines joined give the one record.
  const std::string text = drawn([] { bgdraw(0, 299, 2, big); }).out;
  const std::vector<std::string> ls = testsupport::lines(text);
  ASSERT_GT(ls.size(), 1u);
  // A line ends before the value whose six digits would bring it to 80 or more: the head
  // and 9 values make 75 characters, every further full line 11 values (77), and the last
  // line holds the 5 values left and the closing text.
  ASSERT_EQ(ls.size(), 28u);
  std::string joined;
  for (size_t k = 0; k < ls.size(); ++k) {
    const size_t want = k == 0 ? 75u : k + 1 < ls.size() ? 77u : 38u;
    EXPECT_EQ(ls[k].size(), want) << "line " << k;
    EXPECT_EQ(ls[k][0], ' ');
    joined += ls[k];
  }
  std::string want = " {{ 0 300} {";
  for (int ch = 0; ch < 300; ++ch) want += " " + std::to_string(100000 + ch);
  want += "}} ";
  EXPECT_EQ(joined, want);
}

TEST(Overlay, FitCurveAndPeakNames) {
  const Output o = drawn([] {
    bgcom1.bgtype = 1;  // background 0: the record holds the rounded peak sums alone
    bgcom1.npeaks = 3;
    chnmk2.pklo = 10;
    chnmk2.pkhi = 13;
    const float yfit[] = {-0.5f, 2.5f, 2.4f, -2.5f};
    for (int i = 0; i < 4; ++i) fit2.yfit(i + 1) = yfit[i];
    rsult2.cent(1) = 10.5f;
    rsult2.cent(2) = 11.49f;
    rsult2.cent(3) = -3.5f;
    disfit();
  });
  EXPECT_EQ(o.out, " {{ 10 4} { -1 3 2 -3}} \n");
  const std::vector<std::string> hooks = {"PEAK1=11", "PEAK2=11", "PEAK3=-4"};
  EXPECT_EQ(o.hooks, hooks);
}

}  // namespace
}  // namespace specfit
