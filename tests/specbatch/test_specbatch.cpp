// The plan reader, and batch runs end to end: folders apart, shards that together run every
// job once, a killed run resumed, a changed job rerun.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "run.h"
#include "specbatch/plan.h"

namespace {

using testsupport::TempDir;

TEST(Plan, ReadsCsvAndJsonLines) {
  const std::string text =
      "# a comment\n"
      "\n"
      "specfit,-spectrum,ge1,-limit,985,1025\r\n"
      "specint, \"a, b\" ,\"say \"\"hi\"\"\"\n"
      "[\"chansum\", \"-spectrum\", \"ge 1\"]\n"
      "{\"id\": \"fit-2\", \"program\": \"specfit\", \"args\": [\"-spectrum\", \"x\"]}\n";
  std::vector<specbatch::Job> jobs;
  specbatch::PlanError err;
  ASSERT_TRUE(specbatch::parse_plan(text, jobs, err)) << err.message;
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].argv,
            (std::vector<std::string>{"specfit", "-spectrum", "ge1", "-limit", "985", "1025"}));
  EXPECT_EQ(jobs[0].line, 3u);
  EXPECT_EQ(jobs[0].id, "job-000001");
  EXPECT_EQ(jobs[1].argv, (std::vector<std::string>{"specint", "a, b", "say \"hi\""}));
  EXPECT_EQ(jobs[2].argv, (std::vector<std::string>{"chansum", "-spectrum", "ge 1"}));
  EXPECT_EQ(jobs[3].id, "fit-2");
  EXPECT_EQ(jobs[3].number, 4u);
  EXPECT_NE(jobs[0].digest, jobs[1].digest);
}

TEST(Plan, RefusesBadLinesNamingTheLine) {
  struct Case {
    std::string text;
    std::size_t line;
    std::string message;
  };
  const Case cases[] = {
      {"a,\"b\n", 1, "a quoted field is not closed"},
      {"ok\na,b\"c\n", 2, "a quote inside an unquoted field (quote the whole field)"},
      {"[\"a\", 3]\n", 1, "every argument must be a string"},
      {"{\"program\": \"a\", \"argz\": []}\n", 1,
       "unknown key \"argz\" (known: program, args, id)"},
      {"{\"args\": []}\n", 1, "\"program\" must be a string"},
      {"[1,\n", 1, "not valid JSON"},
      {",x\n", 1, "no program named"},
      {"{\"id\": \"../up\", \"program\": \"a\"}\n", 1,
       "job id \"../up\" is not a folder name (letters, digits, '.', '_', '-'; at most 100)"},
      {"{\"id\": \"j\", \"program\": \"a\"}\n{\"id\": \"j\", \"program\": \"b\"}\n", 2,
       "job id \"j\" is used by line 1"},
  };
  for (const Case& c : cases) {
    std::vector<specbatch::Job> jobs;
    specbatch::PlanError err;
    EXPECT_FALSE(specbatch::parse_plan(c.text, jobs, err)) << c.text;
    EXPECT_EQ(err.line, c.line) << c.text;
    EXPECT_EQ(err.message, c.message) << c.text;
  }
}

TEST(Plan, ShardsDealEveryJobToExactlyOneShard) {
  std::size_t i, n;
  EXPECT_TRUE(specbatch::parse_shard("3/8", i, n));
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(n, 8u);
  for (const char* bad : {"0/2", "3/2", "1/0", "1/", "/2", "a/b", "1/2x", "1"})
    EXPECT_FALSE(specbatch::parse_shard(bad, i, n)) << bad;
  for (std::size_t k = 0; k < 50; ++k) {
    int owners = 0;
    for (std::size_t s = 1; s <= 7; ++s) owners += specbatch::in_shard(k, s, 7);
    EXPECT_EQ(owners, 1) << k;
  }
}

// A store with one synthetic spectrum and a plan of small fits, one per line.
struct Batch {
  TempDir dir;
  testsupport::RunOptions env = testsupport::store_env(dir);
  Batch(int jobs) {
    EXPECT_EQ(testsupport::run({testsupport::program("specstore"), "create"}, env).status, 0);
    EXPECT_EQ(
        testsupport::run({testsupport::program("specstore"), "synth", "ge1", "--channels", "2048",
                          "--peak", "1000:20000:4.5", "--background", "50", "--seed", "5"},
                         env)
            .status,
        0);
    std::string plan;
    for (int k = 0; k < jobs; ++k)
      plan += "specfit,-spectrum,ge1,-bgtype,slopelin,-limit," + std::to_string(985 + k % 3) +
              ",1015,950,975,1025,1050\n";
    testsupport::write_file(dir / "plan.csv", plan);
  }
  testsupport::RunResult batch(std::vector<std::string> args) {
    args.insert(args.begin(),
                {testsupport::program("specbatch"), (dir / "plan.csv").string(), "--quiet"});
    return testsupport::run(args, env);
  }
};

TEST(Batch, ShardsTogetherRunEveryJobOnceEachInItsOwnFolder) {
  Batch b(7);
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    const auto r = b.batch({"--shard", shard, "-j", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const std::string table = testsupport::read_file(b.dir / "plan.batch" / "results.csv");
  const auto rows = testsupport::lines(table);
  ASSERT_EQ(rows.size(), 8u) << table;
  std::set<std::string> folders;
  for (std::size_t k = 1; k < rows.size(); ++k) {
    EXPECT_NE(rows[k].find(",ok,0,0,"), std::string::npos) << rows[k];
    const auto dir = b.dir / "plan.batch" / ("job-00000" + std::to_string(k));
    // Each job wrote its own reports: the folders are apart.
    EXPECT_TRUE(std::filesystem::exists(dir / "fort.8")) << dir;
    folders.insert(dir.string());
  }
  EXPECT_EQ(folders.size(), 7u);
  // A second run of any shard finds everything complete and runs nothing.
  const auto again = b.batch({"--shard", "2/3"});
  EXPECT_EQ(again.out,
            "2 jobs in shard 2/3: 2 ok, 0 with warnings, 0 failed, 0 not run (2 complete from an "
            "earlier run)\ntable: " +
                (std::filesystem::canonical(b.dir.path()) / "plan.batch").string() +
                "/results.csv\n");
}

TEST(Batch, FailedJobsAndUnknownProgramsAreFailuresInTheTable) {
  Batch b(0);
  testsupport::write_file(
      b.dir / "plan.csv",
      "specfit,-spectrum,nosuch,-limit,1,2\nno-such-program-anywhere\nchansum,-spectrum,ge1\n");
  const auto r = b.batch({});
  EXPECT_EQ(r.status, 2);
  const auto rows =
      testsupport::lines(testsupport::read_file(b.dir / "plan.batch" / "results.csv"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].rfind("job-000001,1,failed,0,2,", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("job-000002,2,failed,,,", 0), 0u) << rows[2];
  EXPECT_EQ(rows[3].rfind("job-000003,3,ok,0,0,", 0), 0u) << rows[3];
}

TEST(Batch, AnInterruptedRunResumesAndAChangedJobRunsAgain) {
  Batch b(0);
  // Job 2 waits until the test lets it finish; jobs 1 and 3 are quick.
  testsupport::write_file(
      b.dir / "plan.csv",
      "chansum,-spectrum,ge1\n"
      "[\"/bin/sh\", \"-c\", \"[ -e ../../go ] || { touch ../started; sleep 30; }\"]\n"
      "chansum,-spectrum,ge1\n");
  const pid_t pid = fork();
  if (pid == 0) {
    std::string store = "SPECSTORE=" + b.env.env["SPECSTORE"];
    char* env[] = {store.data(), nullptr};
    std::string prog = testsupport::program("specbatch"), plan = (b.dir / "plan.csv").string();
    char* argv[] = {prog.data(),
                    plan.data(),
                    const_cast<char*>("-j"),
                    const_cast<char*>("1"),
                    const_cast<char*>("--quiet"),
                    nullptr};
    execve(prog.c_str(), argv, env);
    _exit(127);
  }
  const auto started = b.dir / "plan.batch" / "started";
  for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(started));
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_TRUE(std::filesystem::exists(b.dir / "plan.batch" / "job-000001" / "result.json"));
  EXPECT_FALSE(std::filesystem::exists(b.dir / "plan.batch" / "job-000002" / "result.json"));
  EXPECT_FALSE(std::filesystem::exists(b.dir / "plan.batch" / "job-000003" / "result.json"));

  testsupport::write_file(b.dir / "go", "");
  const auto r = b.batch({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("3 jobs in shard 1/1: 3 ok, 0 with warnings, 0 failed, 0 not run (1 complete"),
      std::string::npos)
      << r.out;

  // A job line that changed is not taken as done by its old result.
  testsupport::write_file(
      b.dir / "plan.csv",
      "chansum,-spectrum,ge1,-limit,1,10\n"
      "[\"/bin/sh\", \"-c\", \"[ -e ../../go ] || { touch ../started; sleep 30; }\"]\n"
      "chansum,-spectrum,ge1\n");
  const auto r2 = b.batch({});
  EXPECT_NE(r2.out.find("(2 complete"), std::string::npos) << r2.out;
}

TEST(Batch, BadOptionsSayWhatIsWrong) {
  Batch b(1);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--shard", "4/3"},
       "specbatch: --shard needs I/N with 1 <= I <= N <= 100000, e.g. --shard 3/8 (see specbatch --help)\n"},
      {{"-j", "0"}, "specbatch: -j needs a number of jobs from 1 to 1024 (see specbatch --help)\n"},
      {{"--frobnicate"}, "specbatch: unknown option '--frobnicate' (see specbatch --help)\n"},
  };
  for (const Case& c : cases) {
    const auto r = b.batch(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  const auto none = testsupport::run(
      {testsupport::program("specbatch"), (b.dir / "nothere.csv").string()}, b.env);
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("is not a readable file"), std::string::npos);
}

}  // namespace
