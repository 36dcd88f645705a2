// The store's backend contract, one table of cases run on every engine: the SQLite file,
// the in-memory store, and (in a build with the server store) the PostgreSQL server
// directly and through the store agent that the static programs use. Besides, the engine
// registry: which engine a store location names.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <memory>

#include "run.h"
#include "store/agent_backend.h"
#include "store/engines.h"
#include "store/memory_backend.h"
#include "store/sqlite_store.h"
#ifdef SPECTOOLS_HAVE_POSTGRES
#include "pg_support.h"
#include "storepg/pg_store.h"
#endif

namespace {

using namespace store;

// The name also names the test instances (see the instantiation at the end); `make` is called once
// per test, in SetUp.
struct Engine {
  std::string name;
  // Makes a fresh, empty store and returns two connections to it (the second one for the
  // snapshot cases), or nullptr when the engine cannot be had here.
  std::function<std::pair<std::unique_ptr<Backend>, std::unique_ptr<Backend>>(testsupport::TempDir&,
                                                                              std::string&)>
      make;
};

// The two server engines exist only in a build with the server store. In every other build the
// contract runs on the file and in-memory engines alone.
std::vector<Engine> engines() {
  return {
      {"sqlite",
       [](testsupport::TempDir& d, std::string&) {
         // The file is created once, before both connections are made on it, so both see the same
         // empty store.
         const std::string path = (d / "x.db").string();
         EXPECT_EQ(SqliteStore::create(path), kOk);
         return std::make_pair(std::unique_ptr<Backend>(new SqliteStore(path)),
                               std::unique_ptr<Backend>(new SqliteStore(path)));
       }},
      {"memory",
       [](testsupport::TempDir&, std::string&) {
         // The in-memory engine gives no second connection, so the snapshot case skips itself for
         // it.
         return std::make_pair(std::unique_ptr<Backend>(new MemoryBackend()),
                               std::unique_ptr<Backend>());
       }},
#ifdef SPECTOOLS_HAVE_POSTGRES
      {"postgresql",
       [](testsupport::TempDir&, std::string& why) {
         // An empty base means no server can be reached here; the null pair then makes SetUp skip
         // the test with whatever `why` holds.
         const std::string base = pgtest::server(why);
         if (base.empty())
           return std::make_pair(std::unique_ptr<Backend>(), std::unique_ptr<Backend>());
         // Each test gets a database of its own, so cases never see one another's spectra.
         const std::string db = pgtest::fresh_database(base);
         EXPECT_EQ(PgStore::create(db), kOk) << last_error();
         return std::make_pair(std::unique_ptr<Backend>(new PgStore(db)),
                               std::unique_ptr<Backend>(new PgStore(db)));
       }},
      {"postgresql-agent",
       [](testsupport::TempDir&, std::string& why) {
         const std::string base = pgtest::server(why);
         if (base.empty())
           return std::make_pair(std::unique_ptr<Backend>(), std::unique_ptr<Backend>());
         const std::string db = pgtest::fresh_database(base);
         EXPECT_EQ(PgStore::create(db), kOk) << last_error();
         // The agent program is taken from the build's binary directory. Both connections are
         // separate AgentBackend objects on the same database.
         const std::string agent = std::string(SPECTOOLS_BIN_DIR) + "/specstore-pg";
         return std::make_pair(std::unique_ptr<Backend>(new AgentBackend(db, agent)),
                               std::unique_ptr<Backend>(new AgentBackend(db, agent)));
       }},
#endif
  };
}

// Lets gtest print a parameter by its engine name rather than as raw bytes.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

class Contract : public ::testing::TestWithParam<Engine> {
 protected:
  // The store is made inside dir_, and a null first connection skips the test. Only db_ is
  // connected here; other_ stays unconnected until the test that needs it connects it.
  void SetUp() override {
    std::string why;
    auto [a, b] = GetParam().make(dir_, why);
    if (!a) GTEST_SKIP() << why;
    db_ = std::move(a);
    other_ = std::move(b);
    ASSERT_EQ(db_->connect(), kOk) << last_error();
  }
  // Wraps Backend::define and records a failure without stopping the test; the identifier is then
  // returned as it was default-built.
  Ident define(const std::string& name, Extent e) {
    Ident id;
    EXPECT_EQ(db_->define(e, name, id), kOk) << last_error();
    return id;
  }
  // Members are destroyed in reverse order, so db_ and other_ close before dir_ removes the
  // directory their file lives in.
  testsupport::TempDir dir_;
  std::unique_ptr<Backend> db_, other_;
};

TEST_P(Contract, DefinesFindsAndReadsZeroCounts) {
  // Channels 10 to 109 with no second dimension, and 7 in the last field, which is read back as
  // `extra`.
  const Ident id = define("ge1", Extent{10, 100, 0, 0, 7});
  Ident found;
  ASSERT_EQ(db_->find("ge1", found), kOk);
  EXPECT_EQ(serial_of(found), serial_of(id));
  EXPECT_NE(serial_of(id), 0u);
  Extent e;
  ASSERT_EQ(db_->extent(id, e), kOk);
  EXPECT_EQ(e.first, 10);
  EXPECT_EQ(e.count, 100);
  EXPECT_EQ(e.extra, 7);
  std::vector<int32_t> v(5, -1);
  // Channels 50 to 54 were never written. The -1 fill shows that every element was overwritten,
  // and with zero.
  ASSERT_EQ(db_->read(id, 50, 5, 0, 0, v.data()), kOk);
  EXPECT_EQ(v, std::vector<int32_t>(5, 0));
}

TEST_P(Contract, WritesAndReadsRangesOfBothDimensions) {
  // Channels 0 to 3 in rows 100 to 102: 12 counts in all.
  const Ident id = define("m", Extent{0, 4, 100, 3, 0});
  const std::vector<int32_t> row = {1, -2, 2147483647, -2147483647 - 1};
  // One full row, row 101, holding both 32-bit extremes, so any narrowing on the way through the
  // engine would show.
  ASSERT_EQ(db_->write(id, 0, 4, 101, 1, row.data()), kOk) << last_error();
  // Ends the connection's held state, so the next read starts from what is now stored rather than
  // from a snapshot.
  db_->release();
  std::vector<int32_t> all(12, 9);
  // Counts come row by row with channels inside each row. Row 100 is elements 0 to 3, row 101 is 4
  // to 7 (where `row` lands), and row 102 is 8 to 11.
  ASSERT_EQ(db_->read(id, 0, 4, 100, 3, all.data()), kOk);
  EXPECT_EQ(all,
            (std::vector<int32_t>{0, 0, 0, 0, 1, -2, 2147483647, -2147483647 - 1, 0, 0, 0, 0}));
  std::vector<int32_t> mid(2, 9);
  // Channels 1 and 2 of row 101 are elements 5 and 6 of the full read: -2 and INT32_MAX.
  ASSERT_EQ(db_->read(id, 1, 2, 101, 1, mid.data()), kOk);
  EXPECT_EQ(mid, (std::vector<int32_t>{-2, 2147483647}));
}

// The server engine and its agent take ranges from outside (the agent's pipe): a range
// outside the spectrum, or rows of a one-dimensional spectrum (10^9 of them, which would be
// 10^9 queries), is refused before any query of counts as channels that do not exist, not
// as a damaged store. (The file and in-memory engines are reached through the client,
// which checks ranges before them.)
TEST_P(Contract, TheServerRefusesChannelsOutsideTheSpectrum) {
  // rfind at position 0 is a prefix test, so both "postgresql" and "postgresql-agent" run this
  // case.
  if (GetParam().name.rfind("postgresql", 0) != 0) GTEST_SKIP() << "ranges checked by the client";
  const Ident id = define("r", Extent{10, 100, 0, 0, 0});
  // The -1 fill is checked unchanged at the end, so none of the refused reads wrote into the
  // buffer.
  std::vector<int32_t> v(200, -1);
  const struct {
    int32_t first, count, first2, count2;
    std::string text;
  } cases[] = {
      {105, 10, 0, 0,
       "range outside the spectrum: channels 105 to 114 asked, the spectrum has channels 10 to "
       "109"},
      {5, 10, 0, 0,
       "range outside the spectrum: channels 5 to 14 asked, the spectrum has channels 10 to 109"},
      {10, 0, 0, 1000000000,
       "range outside the spectrum: channels 10 to 9, rows 0 to 999999999 asked, the spectrum "
       "has channels 10 to 109"},
  };
  // Each range is tried as a read and as a write. Each must give kOutOfRange and the exact
  // message: a range of count n from f is reported as f to f+n-1, so count 0 from 10 reads "10 to
  // 9".
  for (const auto& c : cases) {
    EXPECT_EQ(db_->read(id, c.first, c.count, c.first2, c.count2, v.data()), kOutOfRange);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(db_->write(id, c.first, c.count, c.first2, c.count2, v.data()), kOutOfRange);
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(v, std::vector<int32_t>(200, -1));
}

TEST_P(Contract, KeepsTextsAndNumberedCalibrations) {
  const Ident id = define("t", Extent{0, 1, 0, 0, 0});
  // Numbered calibration 3 is set twice below; the second text must replace the first, not sit
  // beside it.
  ASSERT_EQ(db_->set_text(id, TextField::Title, 0, "a title"), kOk);
  ASSERT_EQ(db_->set_text(id, TextField::Calibration, 0, "cal1 2 \"keV\" 0.5 1.25"), kOk);
  ASSERT_EQ(db_->set_text(id, TextField::NumberedCalibration, 3, "third"), kOk);
  ASSERT_EQ(db_->set_text(id, TextField::NumberedCalibration, 3, "third again"), kOk);
  std::string t;
  ASSERT_EQ(db_->get_text(id, TextField::Title, 0, t), kOk);
  EXPECT_EQ(t, "a title");
  ASSERT_EQ(db_->get_text(id, TextField::Calibration, 0, t), kOk);
  EXPECT_EQ(t, "cal1 2 \"keV\" 0.5 1.25");
  ASSERT_EQ(db_->get_text(id, TextField::NumberedCalibration, 3, t), kOk);
  EXPECT_EQ(t, "third again");
  // A numbered calibration and a label never set both read as empty text with kOk, not as an
  // error.
  ASSERT_EQ(db_->get_text(id, TextField::NumberedCalibration, 4, t), kOk);
  EXPECT_EQ(t, "");
  ASSERT_EQ(db_->get_text(id, TextField::Label, 0, t), kOk);
  EXPECT_EQ(t, "");
}

TEST_P(Contract, NamesAreUniqueAndMissingOnesAreSaid) {
  const Ident a = define("a", Extent{0, 1, 0, 0, 0});
  define("b", Extent{0, 1, 0, 0, 0});
  Ident id;
  // A taken name is refused both by define and by rename onto it. A rename to a free name keeps
  // the spectrum's serial, and the old name is then missing.
  EXPECT_EQ(db_->define(Extent{0, 1, 0, 0, 0}, "a", id), kExists);
  EXPECT_EQ(db_->rename(a, "b"), kExists);
  ASSERT_EQ(db_->rename(a, "c"), kOk);
  EXPECT_EQ(db_->find("a", id), kNoSpectrum);
  EXPECT_EQ(last_error(), "no such spectrum: 'a'");
  ASSERT_EQ(db_->find("c", id), kOk);
  EXPECT_EQ(serial_of(id), serial_of(a));
  Extent e;
  // An identifier no spectrum has gives kNoSpectrum, and the message names it as a number pair.
  EXPECT_EQ(db_->extent(ident_of(0x7fff0000u), e), kNoSpectrum);
  EXPECT_EQ(last_error(), "no such spectrum: identifier 32767,0");
}

TEST_P(Contract, KeepsExtremes) {
  const Ident id = define("x", Extent{0, 1, 0, 0, 0});
  // A negative low and a positive high are both kept as given.
  ASSERT_EQ(db_->set_extremes(id, -5, 77), kOk);
  int32_t lo = 0, hi = 0;
  ASSERT_EQ(db_->extremes(id, lo, hi), kOk);
  EXPECT_EQ(lo, -5);
  EXPECT_EQ(hi, 77);
}

TEST_P(Contract, AReaderKeepsItsSnapshotUntilRelease) {
  // Only engines that gave a second connection run this case.
  if (!other_) GTEST_SKIP() << "one connection only";
  const Ident id = define("s", Extent{0, 3, 0, 0, 0});
  const std::vector<int32_t> one = {1, 1, 1}, two = {2, 2, 2};
  // The first counts are written before other_ even connects.
  ASSERT_EQ(db_->write(id, 0, 3, 0, 0, one.data()), kOk);
  ASSERT_EQ(other_->connect(), kOk) << last_error();
  std::vector<int32_t> v(3);
  // This first read fixes the snapshot that other_ holds from here on.
  ASSERT_EQ(other_->read(id, 0, 3, 0, 0, v.data()), kOk);
  EXPECT_EQ(v, one);
  ASSERT_EQ(db_->write(id, 0, 3, 0, 0, two.data()), kOk)
      << last_error();  // never waits for the reader
  ASSERT_EQ(other_->read(id, 0, 3, 0, 0, v.data()), kOk);
  EXPECT_EQ(v, one);  // the same snapshot
  // Once the snapshot is released, the next read sees the second write.
  other_->release();
  ASSERT_EQ(other_->read(id, 0, 3, 0, 0, v.data()), kOk);
  EXPECT_EQ(v, two);
}

TEST_P(Contract, KeepsAcquisitionWidthAndCurvesBitForBit) {
  const Ident id = define("a", Extent{0, 1, 0, 0, 0});
  Acquisition a;
  a.live_time = 0.1 + 0.2;  // not a short decimal: every bit must come back
  // A start without a trailing Z, marked local.
  a.start = "2002-03-04T05:06:07";
  a.start_is_local = true;
  a.detector = "HPGe 96 %";
  a.detector_kind = "hpge";
  ASSERT_EQ(db_->set_acquisition(id, a), kOk) << last_error();
  Acquisition back;
  ASSERT_EQ(db_->get_acquisition(id, back), kOk) << last_error();
  EXPECT_EQ(std::bit_cast<uint64_t>(back.live_time), std::bit_cast<uint64_t>(a.live_time));
  // Real time was never set, and it comes back as NaN.
  EXPECT_TRUE(std::isnan(back.real_time));
  EXPECT_EQ(back.start, a.start);
  EXPECT_TRUE(back.start_is_local);
  EXPECT_EQ(back.detector, a.detector);
  // Geometry was never set, and it reads back as empty text.
  EXPECT_EQ(back.geometry, "");
  EXPECT_EQ(back.detector_kind, "hpge");

  WidthCalibration w;
  ASSERT_EQ(db_->get_width(id, w), kOk);
  // A fresh spectrum has no width calibration.
  EXPECT_FALSE(w.present);
  w.present = true;
  w.a = 1.0 / 3.0;
  // Compared bit for bit because == would also accept +0.0; the sign of the zero must survive.
  w.b = -0.0;
  // An extremely small but normal value; here == is exact, since it is neither zero nor NaN.
  w.c = 1e-300;
  for (size_t i = 0; i < 9; ++i) w.covariance[i] = 0.01 * static_cast<double>(i);
  w.note = "511 keV left out";
  ASSERT_EQ(db_->set_width(id, w), kOk) << last_error();
  WidthCalibration wb;
  ASSERT_EQ(db_->get_width(id, wb), kOk) << last_error();
  EXPECT_TRUE(wb.present);
  EXPECT_EQ(std::bit_cast<uint64_t>(wb.a), std::bit_cast<uint64_t>(w.a));
  EXPECT_EQ(std::bit_cast<uint64_t>(wb.b), std::bit_cast<uint64_t>(w.b));
  EXPECT_EQ(wb.c, w.c);
  EXPECT_EQ(wb.covariance, w.covariance);
  EXPECT_EQ(wb.note, w.note);

  EfficiencyCurve c{"ge-10cm", "{\"order\": 3}"}, cb;
  // Without the replace flag an existing name gives kExists; with it, the json is replaced.
  ASSERT_EQ(db_->put_curve(c, false), kOk) << last_error();
  EXPECT_EQ(db_->put_curve(c, false), kExists);
  c.json = "{\"order\": 4}";
  ASSERT_EQ(db_->put_curve(c, true), kOk);
  // Added last, yet it is expected first in the list below, so the names do not come back in the
  // order they were put.
  ASSERT_EQ(db_->put_curve(EfficiencyCurve{"a-first", "{}"}, false), kOk);
  ASSERT_EQ(db_->get_curve("ge-10cm", cb), kOk);
  EXPECT_EQ(cb.json, c.json);
  std::vector<std::string> names;
  ASSERT_EQ(db_->curve_names(names), kOk);
  EXPECT_EQ(names, (std::vector<std::string>{"a-first", "ge-10cm"}));
  ASSERT_EQ(db_->remove_curve("a-first"), kOk);
  // Removing a curve that is gone gives kNoSpectrum, the same status as a missing spectrum.
  EXPECT_EQ(db_->remove_curve("a-first"), kNoSpectrum);
  EXPECT_EQ(db_->get_curve("nope", cb), kNoSpectrum);
  EXPECT_EQ(last_error(), "no such efficiency curve: 'nope'");
}

// Which engine a location names: a server by a libpq URI or key=value words, a file by
// anything else (a file may have any name).
TEST(EngineRegistry, ALocationNamesItsEngine) {
  // Cases cover blanks around "=" (still a server), a capitalised key ("Host", a file), an "="
  // inside a path (a file), and an empty location (a file).
  const struct {
    const char* where;
    EngineKind kind;
  } cases[] = {
      {"postgresql://host/db", EngineKind::Server},
      {"postgres://u@h/d", EngineKind::Server},
      {"host=db1 dbname=run42", EngineKind::Server},
      {"  dbname = x", EngineKind::Server},
      {"experiment.db", EngineKind::File},
      {"/data/run=4.db", EngineKind::File},
      {"Host=db1", EngineKind::File},
      {"", EngineKind::File},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_for(c.where).kind, c.kind) << c.where;
  // Exactly two engines are registered: the file engine and the server engine.
  ASSERT_EQ(store::engines().size(), 2u);
  EXPECT_STREQ(engine_for("x.db").name, "file");
  EXPECT_STREQ(engine_for("host=h").name, "server");
}

// gtest allows only letters, digits and underscores in parameter names, so "postgresql-agent" runs
// as postgresql_agent.
INSTANTIATE_TEST_SUITE_P(Engines, Contract, ::testing::ValuesIn(engines()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
});

}  // namespace
