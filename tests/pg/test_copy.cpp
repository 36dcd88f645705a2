// specstore copy: a whole experiment from a file to the server and back, without loss.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "pg_support.h"
#include "run.h"
#include "store/sqlite_store.h"

namespace {

using namespace store;

// Runs the built specstore with the given arguments in the temporary folder's store environment,
// with SPECSTORE set to where; copy takes its source and target as arguments, so where only picks
// the store the other commands act on.
testsupport::RunResult specstore(const std::vector<std::string>& args, const std::string& where,
                                 const testsupport::TempDir& dir) {
  std::vector<std::string> argv = {testsupport::program("specstore")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = testsupport::store_env(dir);
  env.env["SPECSTORE"] = where;
  return testsupport::run(argv, env);
}

TEST(Copy, FileToServerAndBackKeepsEverything) {
  PG_OR_SKIP(base);
  testsupport::TempDir dir;
  const std::string a = (dir / "a.db").string(), b = (dir / "b.db").string();
  const std::string server = pgtest::fresh_database(base);
  for (const std::string& w : {a, b, server})
    ASSERT_EQ(specstore({"create"}, w, dir).status, 0) << w;
  ASSERT_EQ(specstore({"synth", "ge1", "--channels", "3000", "--peak", "1000:5000:4",
                       "--background", "30", "--seed", "4", "--title", "first"},
                      a, dir)
                .status,
            0);
  ASSERT_EQ(specstore({"calibrate", "ge1", "0.5", "0.25", "--errors", "0.01", "0.001", "0", "0",
                       "--units", "keV"},
                      a, dir)
                .status,
            0);
  // A two-row, three-column matrix with one negative count, imported as the second spectrum twod.
  testsupport::write_file(dir / "m.txt", "1 2 3\n4 5 -6\n");
  ASSERT_EQ(specstore({"import", (dir / "m.txt").string(), "--format", "matrix", "--name", "twod"},
                      a, dir)
                .status,
            0);
  {
    // The scope closes this store before the copy runs, so specstore reads a file that this
    // process no longer holds open.
    SqliteStore s(a);
    ASSERT_EQ(s.connect(), kOk);
    Ident id;
    ASSERT_EQ(s.find("ge1", id), kOk);
    Acquisition acq;
    acq.live_time = 3599.25;
    // A third of a second has no exact double, so the bit-for-bit comparison of real_time below
    // shows the value crossed the server unrounded.
    acq.real_time = 3600.0 + 1.0 / 3.0;
    acq.start = "2002-11-05T10:15:00Z";
    acq.detector = "HPGe";
    ASSERT_EQ(s.set_acquisition(id, acq), kOk) << last_error();
    WidthCalibration w;
    w.present = true;
    w.a = 1.1;
    w.b = 0.002;
    w.c = 1e-7;
    // Nine values with nonzero entries only at positions 0, 4 and 8; the whole list is compared
    // after the round trip.
    w.covariance = {1e-3, 0, 0, 0, 1e-8, 0, 0, 0, 1e-14};
    ASSERT_EQ(s.set_width(id, w), kOk);
    ASSERT_EQ(s.set_text(id, TextField::NumberedCalibration, 2, "cal1 2 \"keV\" 1 2"), kOk);
    ASSERT_EQ(s.put_curve(EfficiencyCurve{"ge-10cm", "{\"order\": 3}"}, false), kOk);
  }
  // Two spectra (ge1 and twod) and one curve (ge-10cm) go from file a to the server.
  auto r = specstore({"copy", a, server}, a, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("copied 2 spectra and 1 efficiency curves"), std::string::npos) << r.out;
  // Server back to file b, so comparing a with b checks the full path file to server to file.
  r = specstore({"copy", server, b}, a, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // A second copy without --replace is refused and changes nothing.
  r = specstore({"copy", a, b}, a, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds a spectrum 'ge1' already (use --replace)"), std::string::npos)
      << r.err;

  SqliteStore sa(a), sb(b);
  ASSERT_EQ(sa.connect(), kOk);
  ASSERT_EQ(sb.connect(), kOk);
  std::vector<Record> la, lb;
  ASSERT_EQ(sa.list(la), kOk);
  ASSERT_EQ(sb.list(lb), kOk);
  // Records are paired by position, so both lists must come back in the same order.
  ASSERT_EQ(la.size(), lb.size());
  for (size_t i = 0; i < la.size(); ++i) {
    Record x, y;
    ASSERT_EQ(sa.load(ident_of(la[i].serial), x, true), kOk);
    ASSERT_EQ(sb.load(ident_of(lb[i].serial), y, true), kOk);
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.title, y.title);
    EXPECT_EQ(x.calibration, y.calibration);
    EXPECT_EQ(x.numbered, y.numbered);
    EXPECT_EQ(x.counts, y.counts);
    EXPECT_EQ(x.extent.count2, y.extent.count2);
    EXPECT_EQ(x.min, y.min);
    EXPECT_EQ(std::bit_cast<uint64_t>(x.acquisition.real_time),
              std::bit_cast<uint64_t>(y.acquisition.real_time));
    EXPECT_EQ(x.acquisition.start, y.acquisition.start);
    EXPECT_EQ(x.width.present, y.width.present);
    EXPECT_EQ(x.width.covariance, y.width.covariance);
  }
  EfficiencyCurve c;
  // The curve is read from b, so it too passed through the server.
  ASSERT_EQ(sb.get_curve("ge-10cm", c), kOk);
  EXPECT_EQ(c.json, "{\"order\": 3}");
}

}  // namespace
