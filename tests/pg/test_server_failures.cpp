// What a program says when the server store fails it: a refused login (without showing the
// password it was given), a database that does not exist or holds no store, a server that
// goes away in the middle of a run (and no half-written change after it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pg_support.h"
#include "run.h"
#include "storepg/pg_store.h"

namespace {

using namespace store;

std::string port_of_server() {
  std::ifstream in(std::string(SPECTOOLS_PG_TEST_DIR) + "/port");
  std::string p;
  std::getline(in, p);
  return p;
}

TEST(ServerFailures, ARefusedLoginNeverShowsThePassword) {
  PG_OR_SKIP(base);
  const std::string secret = "Sup3rSecretWord";
  const std::string uri =
      "postgresql://spectools:" + secret + "@127.0.0.1:" + port_of_server() + "/postgres";
  testsupport::TempDir dir;
  // chansum and specint say only that they cannot connect; specfit and specstore say why.
  for (const std::string prog : {"chansum", "specint", "specfit", "specstore"}) {
    std::vector<std::string> argv = {testsupport::program(prog)};
    if (prog == "chansum") argv.insert(argv.end(), {"-spectrum", "ge1"});
    else if (prog == "specint") argv.insert(argv.end(), {"ge1", "1", "2"});
    else if (prog == "specfit") argv.insert(argv.end(), {"-spectrum", "ge1", "-limit", "1", "10"});
    else argv.insert(argv.end(), {"list"});
    auto env = testsupport::store_env(dir);
    env.env["SPECSTORE"] = uri;
    const auto r = testsupport::run(argv, env);
    EXPECT_NE(r.status, 0) << prog;
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find(secret), std::string::npos) << prog << ": " << all;
    if (prog == "specfit" || prog == "specstore")
      EXPECT_NE(all.find("password authentication failed"), std::string::npos)
          << prog << ": " << all;
    else
      EXPECT_EQ(r.out.rfind(prog == "chansum" ? "can't connect to experiment\n"
                                              : "Can't connect to experiment\n",
                            0),
                0u)
          << prog << ": " << r.out;
  }
  // The connection string shown in a message keeps everything but the password.
  EXPECT_EQ(redact_conninfo("host=h port=5 user=u password=" + secret + " dbname=d"),
            "host=h port=5 user=u password=*** dbname=d");
  EXPECT_EQ(redact_conninfo("postgresql://u:" + secret + "@h:5/d?password=" + secret +
                            "&sslmode=require"),
            "postgresql://u:***@h:5/d?password=***&sslmode=require");
  EXPECT_EQ(redact_conninfo("password='a b\\' c' host=x"), "password=*** host=x");
}

TEST(ServerFailures, MissingDatabaseAndForeignDatabaseAreSaid) {
  PG_OR_SKIP(base);
  PgStore none(base + " dbname=no_such_database_here");
  EXPECT_EQ(none.connect(), kNoStore);
  EXPECT_NE(last_error().find("database \"no_such_database_here\" does not exist"),
            std::string::npos)
      << last_error();
  const std::string empty = pgtest::fresh_database(base);
  PgStore foreign(empty);
  EXPECT_EQ(foreign.connect(), kNotStore);
  EXPECT_NE(last_error().find("has no store tables (make them with 'specstore create')"),
            std::string::npos)
      << last_error();
  ASSERT_EQ(PgStore::create(empty), kOk);
  EXPECT_EQ(PgStore::create(empty), kExists);
  // A store of another layout version is refused, not misread.
  ASSERT_EQ(pgtest::admin(base, "SELECT 1"), "");
  {
    PgStore s(empty);
    ASSERT_EQ(s.connect(), kOk);
  }
  const std::string dbname = empty.substr(empty.rfind('=') + 1);
  PGconn* c = PQconnectdb(empty.c_str());
  PQclear(PQexec(c, "UPDATE spectools_store SET value = '99' WHERE key = 'layout'"));
  PQfinish(c);
  PgStore newer(empty);
  EXPECT_EQ(newer.connect(), kNotStore);
  EXPECT_NE(last_error().find("has store layout version 99, expected 1"), std::string::npos)
      << last_error();
}

// A server store of layout version 1 (made here as that version made it: the acquisition
// without the detector kind) keeps its acquisitions, refuses a kind with what to do, and
// takes it after the upgrade.
TEST(ServerLayout, VersionOneStoreWorksAndTakesTheKindAfterUpgrade) {
  PG_OR_SKIP(base);
  const std::string conninfo = pgtest::fresh_database(base);
  ASSERT_EQ(PgStore::create(conninfo), kOk);
  PGconn* c = PQconnectdb(conninfo.c_str());
  PQclear(PQexec(c, "ALTER TABLE acquisition DROP COLUMN kind;"
                    "UPDATE spectools_store SET value = '1' WHERE key = 'layout'"));
  PQfinish(c);
  PgStore db(conninfo);
  ASSERT_EQ(db.connect(), kOk) << last_error();
  EXPECT_EQ(db.version(), 1);
  Ident id;
  ASSERT_EQ(db.define(Extent{0, 2, 0, 0, 0}, "s", id), kOk) << last_error();
  Acquisition a;
  a.live_time = 5.0;
  ASSERT_EQ(db.set_acquisition(id, a), kOk) << last_error();
  a.detector_kind = "scintillator";
  EXPECT_EQ(db.set_acquisition(id, a), kReadOnly);
  EXPECT_EQ(last_error(), "store of layout version 1 keeps no detector kind: run 'specstore "
                          "upgrade' on " + redact_conninfo(conninfo));
  int32_t from = 0;
  int64_t sealed = -1;
  std::vector<std::string> skipped;
  ASSERT_EQ(db.upgrade(from, sealed, skipped), kOk) << last_error();
  EXPECT_EQ(from, 1);
  EXPECT_EQ(db.version(), 2);
  ASSERT_EQ(db.set_acquisition(id, a), kOk) << last_error();
  Acquisition back;
  ASSERT_EQ(db.get_acquisition(id, back), kOk);
  EXPECT_EQ(back.live_time, 5.0);
  EXPECT_EQ(back.detector_kind, "scintillator");
}

TEST(ServerFailures, AServerThatGoesAwayMidRunLeavesNoHalfWrittenChange) {
  // A server of its own, so that stopping it harms no other test.
  testsupport::TempDir dir;
  const std::string script = std::string(SPECTOOLS_SOURCE_DIR) + "/tests/pg/pgserver.sh";
  const std::string folder = (dir / "srv").string();
  testsupport::RunOptions sh;
  sh.inherit_env = true;
  ASSERT_EQ(testsupport::run({"/bin/bash", script, "start", folder}, sh).status, 0);
  std::ifstream in(folder + "/conninfo");
  std::string base;
  if (!std::getline(in, base)) GTEST_SKIP() << "no PostgreSQL server could be started";
  const std::string db = base + " dbname=postgres";
  ASSERT_EQ(PgStore::create(db), kOk) << last_error();
  {
    PgStore s(db);
    ASSERT_EQ(s.connect(), kOk);
    ASSERT_EQ(s.begin(), kOk);
    Record first;
    first.name = "first";
    first.extent = Extent{0, 4, 0, 0, 0};
    first.counts = {1, 2, 3, 4};
    ASSERT_EQ(s.store(first, false), kOk) << last_error();
    ASSERT_EQ(testsupport::run({"/bin/bash", script, "stop", folder}, sh).status, 0);
    Record second = first;
    second.name = "second";
    EXPECT_EQ(s.store(second, false), kIoError);
    EXPECT_NE(last_error().find("the connection to the store server was lost"), std::string::npos)
        << last_error();
    s.rollback();
  }
  // Started again on the same data: the change that was under way is not there.
  const auto restart = testsupport::run({"/bin/bash", script, "restart", folder}, sh);
  ASSERT_EQ(restart.status, 0) << restart.err;
  {
    PgStore s(db);
    ASSERT_EQ(s.connect(), kOk) << last_error();
    std::vector<Record> all;
    ASSERT_EQ(s.list(all), kOk);
    EXPECT_TRUE(all.empty());
  }
  testsupport::run({"/bin/bash", script, "remove", folder}, sh);
}

}  // namespace
