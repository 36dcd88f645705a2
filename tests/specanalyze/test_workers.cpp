// The worker processes of specanalyze: pieces come back placed by index whatever the
// order the workers finish in, a worker that cannot connect fails its spectra with the
// reason, and a worker that dies is reported, its unfinished spectra failed.
#include "specanalyze/workers.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using specanalyze::Pieces;

Pieces piece(std::size_t i) {
  Pieces p;
  p.status = static_cast<int>(i % 3);
  p.text =
      "text " + std::to_string(i) + std::string(i * 10000, 'x');  // longer than a pipe's buffer
  p.json = "json " + std::to_string(i);
  p.line = "line " + std::to_string(i);
  return p;
}

TEST(Workers, PiecesArePlacedByIndex) {
  for (int jobs : {1, 3, 8}) {
    std::vector<Pieces> out;
    std::string error;
    std::vector<std::size_t> seen;
    const bool ok = specanalyze::run_parallel(
        7, jobs, [] { return std::string(); },
        [](std::size_t i) {
          ::usleep(static_cast<useconds_t>((7 - i) * 2000));  // later items finish first
          return piece(i);
        },
        [&](std::size_t i, const Pieces&) { seen.push_back(i); }, out, error);
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(out.size(), 7u);
    ASSERT_EQ(seen.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(out[i].text, piece(i).text) << jobs;
      EXPECT_EQ(out[i].json, piece(i).json);
      EXPECT_EQ(out[i].status, piece(i).status);
    }
  }
}

TEST(Workers, AFailedConnectionFailsEverySpectrumWithItsReason) {
  std::vector<Pieces> out;
  std::string error;
  ASSERT_TRUE(specanalyze::run_parallel(
      3, 2, [] { return std::string("cannot open the store: x"); },
      [](std::size_t i) { return piece(i); }, nullptr, out, error));
  for (const Pieces& p : out) {
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.line, "cannot open the store: x");
  }
}

TEST(Workers, AWorkerThatDiesIsReported) {
  std::vector<Pieces> out;
  std::string error;
  const bool ok = specanalyze::run_parallel(
      4, 2, [] { return std::string(); },
      [](std::size_t i) {
        if (i == 1) ::_exit(9);  // the second worker's first spectrum
        return piece(i);
      },
      nullptr, out, error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "a worker process failed");
  EXPECT_EQ(out[0].text, piece(0).text);
  EXPECT_EQ(out[2].text, piece(2).text);
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(out[i].status, 2);
    EXPECT_EQ(out[i].line, "not analysed: a worker process failed");
  }
}

}  // namespace
