// The plan reader, and batch runs end to end: folders apart, shards that together run every
// job once, a killed run resumed, a changed job rerun, the state of every job by its
// program's convention, jobs that die with their run and are never run twice at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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
      // A NUL would cut the argument where the program reads it.
      {"[\"specfit\", \"-spectrum\", \"ge1\\u0000x\"]\n", 1,
       "argument 2 holds a NUL character (\\u0000), which no command line can carry"},
      {"{\"program\": \"spec\\u0000fit\"}\n", 1,
       "the program name holds a NUL character (\\u0000), which no command line can carry"},
      {"{\"id\": \"a\\u0000b\", \"program\": \"a\"}\n", 1,
       "the job id holds a NUL character (\\u0000), which no folder name can carry"},
      {std::string("a,b\0c\n", 6), 1, "a NUL byte in the line"},
      // The run's own files beside the job folders.
      {"{\"id\": \"results.csv\", \"program\": \"a\"}\n", 1,
       "job id \"results.csv\" is the name of one of the run's own files (results.csv, "
       "results.jsonl, jobs.lock); choose another"},
      {"ok\n{\"id\": \"jobs.lock\", \"program\": \"a\"}\n", 2,
       "job id \"jobs.lock\" is the name of one of the run's own files (results.csv, "
       "results.jsonl, jobs.lock); choose another"},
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
            "2 jobs in shard 2/3: 2 ok, 0 warned, 0 failed, 0 not run (2 complete from an "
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
  EXPECT_EQ(rows[2].rfind("job-000002,2,failed,,,0.000,\"no program \"\"no-such-program-anywhere\"\" "
                          "(neither a spectools program nor in PATH)\",",
                          0),
            0u)
      << rows[2];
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
  // Only job 1 ended by itself: the results file has its line alone.
  const auto ended = testsupport::lines(testsupport::read_file(b.dir / "plan.batch" / "results.jsonl"));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].rfind("{\"completion_code\":0,\"digest\":", 0), 0u) << ended[0];
  EXPECT_NE(ended[0].find("\"id\":\"job-000001\""), std::string::npos) << ended[0];

  testsupport::write_file(b.dir / "go", "");
  const auto r = b.batch({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("3 jobs in shard 1/1: 3 ok, 0 warned, 0 failed, 0 not run (1 complete"),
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

// Every job ends ok, warned or failed by its program's own convention. Real runs of the
// store tools and of the fit where a spectrum shows the case; stand-ins (small scripts under
// the programs' names) for exit statuses and fit records no small spectrum gives.
TEST(Batch, EveryJobStateFollowsItsProgramsConvention) {
  Batch b(0);
  const auto stubs = b.dir / "stubs";
  std::filesystem::create_directory(stubs);
  // A chain program: exit status as given.
  testsupport::write_file(stubs / "specanalyze", "#!/bin/sh\nexit \"$1\"\n");
  // A fit: the code 0 and a record whose "ok" is the last argument, at the record's name.
  testsupport::write_file(stubs / "specfit",
                          "#!/bin/sh\necho 0 > \"$SPECSTORE_CC\"\n"
                          "[ \"$1\" = -json ] && printf '{\"ok\": %s}\\n' \"$3\" > \"$2\"\n");
  for (const char* f : {"specanalyze", "specfit"})
    std::filesystem::permissions(stubs / f, std::filesystem::perms::owner_all);
  const std::string a = (stubs / "specanalyze").string(), f = (stubs / "specfit").string();
  struct Case {
    std::string line;
    std::string row;  // the table's row from the state to the reason
  };
  const Case cases[] = {
      {"specfit,-spectrum,ge1,-bgtype,slopelin,-limit,985,1015,950,975,1025,1050", "ok,0,0,"},
      {"specfit,-spectrum,ge1,-bgtype,slopelin,-limit,985,1015,974,975,1025,1026",
       "warned,0,1,completion code 1"},
      {"specfit,-spectrum,nosuch,-limit,1,2", "failed,0,2,completion code 2"},
      {f + ",true", "ok,0,0,"},
      {f + ",false", "warned,0,0,the fit record says not ok"},
      {f + ",-json,mine.json,false", "warned,0,0,the fit record says not ok"},
      {"chansum,-spectrum,ge1", "ok,0,0,"},
      {"chansum,-spectrum,ge1,nosuch", "warned,0,1,completion code 1"},
      {"chansum,-spectrum,nosuch", "failed,0,2,completion code 2"},
      {"specint,ge1", "failed,8,2,exit status 8"},
      {a + ",0", "ok,0,,"},
      {a + ",1", "warned,1,,exit status 1"},
      {a + ",2", "failed,2,,exit status 2"},
      {"/bin/sh,-c,exit 3", "failed,3,,exit status 3"},
      {"/bin/sh,-c,kill -SEGV $$", "failed,,,killed by signal 11"},
  };
  std::string plan;
  for (const Case& c : cases) plan += c.line + "\n";
  testsupport::write_file(b.dir / "plan.csv", plan);
  const auto r = b.batch({});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "15 jobs in shard 1/1: 4 ok, 5 warned, 6 failed, 0 not run");
  const auto rows =
      testsupport::lines(testsupport::read_file(b.dir / "plan.batch" / "results.csv"));
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  EXPECT_EQ(rows[0], "job,line,state,exit_status,completion_code,seconds,reason,folder,command");
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // job,line,state,exit,code,seconds,reason,...: the seconds are cut out.
    const std::string& row = rows[k + 1];
    std::vector<std::string> cols;
    std::vector<std::string> fields;
    std::string err;
    ASSERT_TRUE(specbatch::parse_csv_line(row, fields, err)) << row;
    ASSERT_GE(fields.size(), 7u) << row;
    EXPECT_EQ(fields[2] + "," + fields[3] + "," + fields[4] + "," + fields[6], cases[k].row)
        << cases[k].line;
  }
  // The fit record that specbatch asked for is in the job's folder; a line naming its own
  // record gets none added.
  EXPECT_EQ(testsupport::read_file(b.dir / "plan.batch" / "job-000005" / "fit.json"),
            "{\"ok\": false}\n");
  EXPECT_FALSE(std::filesystem::exists(b.dir / "plan.batch" / "job-000006" / "fit.json"));
  EXPECT_TRUE(std::filesystem::exists(b.dir / "plan.batch" / "job-000006" / "mine.json"));
}

// specbatch started in the background, its output in files; the pid.
pid_t start_batch(Batch& b, const std::vector<std::string>& extra, const std::string& tag) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::string store = "SPECSTORE=" + b.env.env["SPECSTORE"];
    char* env[] = {store.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    std::vector<std::string> args = {testsupport::program("specbatch"),
                                     (b.dir / "plan.csv").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = open((b.dir / (tag + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((b.dir / (tag + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), env);
    _exit(127);
  }
  return pid;
}

// Waits (at most about 10 s) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// True while process pid exists and has not ended (a zombie has ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A job started by a run that is killed outright dies with it; a second run started while
// a job of the first still runs waits for it and does not start it again.
TEST(Batch, JobsDieWithTheirRunAndAreNeverRunTwiceAtOnce) {
  Batch b(0);
  // The job counts its runs, notes its process and waits for "go".
  testsupport::write_file(
      b.dir / "plan.csv",
      "/bin/true\n"
      "[\"/bin/sh\", \"-c\", \"echo run >> ../../runs; echo $$ > ../../pid; "
      "while [ ! -e ../../go ]; do sleep 0.02; done\"]\n");
  const pid_t first = start_batch(b, {"-j", "2"}, "first");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(b.dir / "pid"); }));
  pid_t job = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(b.dir / "pid");
    return static_cast<bool>(in >> job);
  }));
  kill(first, SIGKILL);
  int st;
  waitpid(first, &st, 0);
  EXPECT_TRUE(eventually([&] { return !alive(job); })) << "job " << job << " outlived its run";

  // Again, and a second run of the same plan while the job runs.
  std::filesystem::remove(b.dir / "pid");
  const pid_t again = start_batch(b, {"-j", "2"}, "again");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(b.dir / "pid"); }));
  const pid_t second = start_batch(b, {"-j", "2"}, "second");
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::exists(b.dir / "second.err") &&
           testsupport::read_file(b.dir / "second.err")
               .find("job-000002 (line 2): being run by another specbatch run; waiting for it\n") !=
           std::string::npos;
  })) << testsupport::read_file(b.dir / "second.err");
  testsupport::write_file(b.dir / "go", "");
  for (pid_t p : {again, second}) {
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  // Run once by the killed run, once by the next; never by the run that waited.
  EXPECT_EQ(testsupport::read_file(b.dir / "runs"), "run\nrun\n");
  EXPECT_EQ(testsupport::lines(testsupport::read_file(b.dir / "second.out"))[0],
            "2 jobs in shard 1/1: 2 ok, 0 warned, 0 failed, 0 not run (2 complete from an earlier "
            "run)")
      << testsupport::read_file(b.dir / "second.err");
}

// One process per job, a child of the run itself (no shell or helper between), and in the
// job's folder only the files the job writes: its output when it wrote some, its code when
// it connected to the store, its own files.
TEST(Batch, OneProcessPerJobAndOnlyTheFilesTheJobWrites) {
  Batch b(0);
  testsupport::write_file(b.dir / "plan.csv",
                          "[\"/bin/sh\", \"-c\", \"echo $PPID\"]\n"
                          "[\"/bin/sh\", \"-c\", \"echo $PPID > mine\"]\n"
                          "[\"/bin/sh\", \"-c\", \"echo $PPID >&2\"]\n"
                          "chansum,-spectrum,ge1\n");
  const pid_t run = start_batch(b, {"-j", "2", "--quiet"}, "run");
  int st;
  ASSERT_EQ(waitpid(run, &st, 0), run);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << testsupport::read_file(b.dir / "run.err");
  const auto out = b.dir / "plan.batch";
  auto files = [](const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.insert(e.path().filename().string());
    return names;
  };
  const std::string parent = std::to_string(run) + "\n";
  EXPECT_EQ(files(out / "job-000001"), std::set<std::string>{"stdout.txt"});
  EXPECT_EQ(testsupport::read_file(out / "job-000001" / "stdout.txt"), parent);
  EXPECT_EQ(files(out / "job-000002"), std::set<std::string>{"mine"});
  EXPECT_EQ(testsupport::read_file(out / "job-000002" / "mine"), parent);
  EXPECT_EQ(files(out / "job-000003"), std::set<std::string>{"stderr.txt"});
  EXPECT_EQ(testsupport::read_file(out / "job-000003" / "stderr.txt"), parent);
  EXPECT_EQ(files(out / "job-000004"), (std::set<std::string>{"cc.txt", "stdout.txt"}));
  EXPECT_EQ(files(out), (std::set<std::string>{"job-000001", "job-000002", "job-000003",
                                                "job-000004", "results.csv", "results.jsonl",
                                                "jobs.lock"}));
  EXPECT_EQ(testsupport::lines(testsupport::read_file(out / "results.jsonl")).size(), 4u);
}

}  // namespace
