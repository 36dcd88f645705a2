// The HTML page in a real headless browser: it loads from a file with nothing else, and its
// document holds the spectrum plot, the region plots with residuals, and the tables.
#include <unistd.h>

#include <cstdlib>

#include "fixture.h"

namespace specanalyze_test {
namespace {

// The browser's path, or "" when none is installed (the test set-up installs it).
std::string find_browser() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    for (const char* name : {"chromium", "chromium-browser"}) {
      const auto candidate = std::filesystem::path(dirs.substr(at, end - at)) / name;
      if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    at = end + 1;
  }
  return {};
}

class Browser : public Store {};

TEST_F(Browser, PageLoadsWithItsPlotAndTables) {
  const std::string browser = find_browser();
  if (browser.empty())
    GTEST_SKIP() << "no chromium on this machine (scripts/setup-test installs it)";
  ASSERT_EQ(specstore({"synth", "co", "--channels", "6000", "--background", "30", "--peak",
                       "2346.456:30000:4", "--peak", "2664.984:27000:4", "--peak", "3000:2000:4"})
                .status,
            0);
  ASSERT_EQ(specstore({"calibrate", "co", "0", "0.5", "--units", "keV"}).status, 0);
  const RunResult r = specanalyze({"co", "--html", path("page.html"), "-j", "1"});
  ASSERT_LE(r.status, 1) << r.err;
  const std::string page = testsupport::read_file(dir_ / "page.html");
  // Self-contained: nothing to fetch.
  for (const char* ref : {"src=", "href=", "@import", "url("})
    EXPECT_EQ(page.find(ref), std::string::npos) << ref;

  testsupport::RunOptions env;
  env.cwd = dir_.str();
  env.env["HOME"] = dir_.str();
  env.env["PATH"] = "/usr/bin:/bin";
  const RunResult dom = testsupport::run(
      {browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + path("profile"), "--dump-dom", "file://" + path("page.html")},
      env);
  if (dom.status != 0 && dom.out.empty())
    GTEST_SKIP() << "the browser cannot run here: " << dom.err.substr(0, 300);
  ASSERT_EQ(dom.status, 0) << dom.err.substr(0, 300);
  for (const char* part :
       {"<svg class=\"spectrum\"", "<polyline class=\"counts\"", "<svg class=\"region-plot\"",
        "<polyline class=\"model\"", "<polyline class=\"residuals\"", "<table class=\"peaks\">",
        "<table class=\"nuclides\">", ">Co-60 1173.2 keV<", ">unidentified<"})
    EXPECT_NE(dom.out.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace specanalyze_test
