// Shape parameters: free-form numbers and records, the shapes file read with defaults and
// short or damaged files, the starting values, and the file written after the fit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "run.h"
#include "specfit/freeform.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/format.h"

namespace specfit {
namespace {

// Expected result for exponents beyond the float range; since cases are compared by bit pattern,
// the sign of the infinity matters.
constexpr float kInf = std::numeric_limits<float>::infinity();

// One input text and the float it must convert to, or nullopt when parse_free_real must reject the
// text.
struct NumberCase {
  const char* text;
  std::optional<float> value;
};

class FreeNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(FreeNumber, Converts) {
  const NumberCase& c = GetParam();
  const std::optional<float> v = parse_free_real(c.text);
  // Checks that both sides agree on whether a value exists before either optional is dereferenced
  // below.
  ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
  if (v) {
    // Compares raw bit patterns, not float values, so any one-unit rounding difference fails and
    // matching infinities compare equal.
    EXPECT_EQ(std::bit_cast<uint32_t>(*v), std::bit_cast<uint32_t>(*c.value)) << c.text;
  }
}

// The cases cover d and D exponents as well as e and E, a sign with digits missing on one side of
// the point, overflow to a signed infinity and underflow to zero. They also cover rejected forms:
// the words inf and nan, the 3*1.5 form, a slash, a bare exponent or point, a doubled point,
// hexadecimal, a decimal comma and non-digit bytes.
INSTANTIATE_TEST_SUITE_P(
    Forms, FreeNumber,
    testing::Values(NumberCase{"12", 12.0f}, NumberCase{"12.5", 12.5f}, NumberCase{"1.25E1", 12.5f},
                    NumberCase{"1.25d1", 12.5f}, NumberCase{"1.25D+1", 12.5f},
                    NumberCase{"125e-1", 12.5f}, NumberCase{"-.5", -0.5f}, NumberCase{"+3.", 3.0f},
                    NumberCase{"0.1", 0.1f},
                    // rounded once from the double nearest the text
                    NumberCase{"0.0311999992", 0.0312f}, NumberCase{"1e400", kInf},
                    NumberCase{"-1E400", -kInf}, NumberCase{"1e-400", 0.0f},
                    NumberCase{"0.000001e-400", 0.0f}, NumberCase{"1e39", kInf},
                    NumberCase{"inf", std::nullopt}, NumberCase{"nan", std::nullopt},
                    NumberCase{"3*1.5", std::nullopt}, NumberCase{"/", std::nullopt},
                    NumberCase{"1.5e", std::nullopt}, NumberCase{"e5", std::nullopt},
                    NumberCase{".", std::nullopt}, NumberCase{"-", std::nullopt},
                    NumberCase{"1..2", std::nullopt}, NumberCase{"0x10", std::nullopt},
                    NumberCase{"1,5", std::nullopt}, NumberCase{"\xc3\xa9", std::nullopt}));

// One freely formatted text, read by repeated calls of n values each.
struct RecordCase {
  const char* name;
  const char* text;
  int n;                           // values per read
  std::vector<ReadStatus> status;  // of successive reads
  std::vector<float> values;       // all values of the reads that succeeded
};

class FreeRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(FreeRecords, Reads) {
  const RecordCase& c = GetParam();
  // The stream covers strlen bytes, so it ends exactly at the end of the text without the
  // terminator; it is opened for reading only.
  std::FILE* f = fmemopen(const_cast<char*>(c.text), std::strlen(c.text), "rb");
  ASSERT_NE(f, nullptr);
  FreeReader reader(f);
  std::vector<float> got;
  // The number of reads is the length of status, so a case makes exactly as many calls as it lists
  // results.
  for (ReadStatus expected : c.status) {
    // Each buffer starts as NaN, so a read that reports Ok but fills fewer than n values leaves
    // NaN, and NaN never compares equal.
    std::vector<float> v(static_cast<size_t>(c.n), NAN);
    const ReadStatus s = reader.read(v.data(), c.n);
    EXPECT_EQ(s, expected) << c.name;
    // Only reads that return Ok add values. In EndsEarly, "1 2" read with n 3 returns End and
    // expects no values, although two numbers were present.
    if (s == ReadStatus::Ok) got.insert(got.end(), v.begin(), v.end());
  }
  std::fclose(f);
  EXPECT_EQ(got, c.values) << c.name;
}

using RS = ReadStatus;
// A read may span lines. Whatever follows the n-th value on its line is dropped: "1 2 junk" read
// with n 2 gives 1 2, then 3 4. A single comma separates values like a blank. A leading comma, two
// commas in a row or a slash gives Bad. Form feed and vertical tab count as blanks. The lambda
// names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Lines, FreeRecords,
    testing::Values(
        RecordCase{"Blanks", "1 2 3\n", 3, {RS::Ok, RS::End}, {1, 2, 3}},
        RecordCase{"SpansLines",
                   "1 2\n\n 3\t4\r\n5 6 7\n8",
                   4,
                   {RS::Ok, RS::Ok, RS::End},
                   {1, 2, 3, 4, 5, 6, 7, 8}},
        RecordCase{
            "RestOfLineDiscarded", "1 2 junk\n3 4", 2, {RS::Ok, RS::Ok, RS::End}, {1, 2, 3, 4}},
        RecordCase{"Commas", "1,2 , 3,\n4", 4, {RS::Ok}, {1, 2, 3, 4}},
        RecordCase{"CommaAfterLineEnd", "1\n,2", 2, {RS::Ok}, {1, 2}},
        RecordCase{"CommaFirst", ",1 2", 2, {RS::Bad}, {}},
        RecordCase{"EmptyBetweenCommas", "1,,2", 2, {RS::Bad}, {}},
        RecordCase{"Slash", "1 / 2", 2, {RS::Bad}, {}},
        RecordCase{"FormFeedAndVerticalTab", "1\f2\v3", 3, {RS::Ok}, {1, 2, 3}},
        RecordCase{"EndsEarly", "1 2", 3, {RS::End}, {}},
        RecordCase{"Empty", "", 1, {RS::End}, {}}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// The shapes record and starting values for "keep" with a shapes file of the given text.
struct FileCase {
  const char* name;
  const char* text;  // nullptr: the named file does not exist
  int32_t pktype;
  std::vector<float> w, s, t;  // expected sets 1, 2, 6 and 20
  // Starting values that setprm is expected to return for width and the two skews.
  float w0, s0, t0;
};

class ShapesFile : public testing::TestWithParam<FileCase> {};

// Stores the path blank-padded in sfname and records its length. The memcpy does not check the
// size, so callers must make sure the path fits; Read asserts 80 characters or fewer first.
void name_file(const std::string& path) {
  std::memset(sfile.sfname, ' ', sizeof sfile.sfname);
  std::memcpy(sfile.sfname, path.data(), path.size());
  sfile.sfnamelen = static_cast<int32_t>(path.size());
}

TEST_P(ShapesFile, Read) {
  const FileCase& c = GetParam();
  testsupport::TempDir dir;
  // Resets the shared state so values from an earlier case cannot leak into this one. Peak type,
  // option 3 (keep) and six peaks are then set before setprm reads them.
  reset_state();
  bgcom1.pktype = c.pktype;
  bgcom1.shapeopt = 3;
  bgcom1.npeaks = 6;
  const std::string path = (dir / "shapes.txt").string();
  ASSERT_LE(path.size(), 80u);
  // In Absent no file is written, but the name is still set, so setprm meets a named file that
  // does not exist.
  if (c.text != nullptr) testsupport::write_file(path, c.text);
  name_file(path);
  // NaN starting values make the test fail if setprm leaves an output unassigned.
  float w0 = NAN, s0 = NAN, t0 = NAN;
  setprm(w0, s0, t0);
  // The sets checked are the first peak, the second, the last of the six, and set 20 beyond
  // npeaks. They show that the last record read carries on to every later set.
  const int sets[4] = {1, 2, 6, 20};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shapes.shwid(sets[i]), c.w[static_cast<size_t>(i)]) << c.name << " set " << sets[i];
    EXPECT_EQ(shapes.shsk1(sets[i]), c.s[static_cast<size_t>(i)]) << c.name << " set " << sets[i];
    EXPECT_EQ(shapes.shsk2(sets[i]), c.t[static_cast<size_t>(i)]) << c.name << " set " << sets[i];
  }
  EXPECT_EQ(w0, c.w0);
  EXPECT_EQ(s0, c.s0);
  EXPECT_EQ(t0, c.t0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShapesFile,
    testing::Values(FileCase{"Absent",
                             nullptr,
                             3,
                             {10, 10, 10, 10},
                             {0.1f, 0.1f, 0.1f, 0.1f},
                             {0.1f, 0.1f, 0.1f, 0.1f},
                             10,
                             0.1f,
                             0.1f},
                    FileCase{"Empty",
                             "",
                             2,
                             {10, 10, 10, 10},
                             {0.1f, 0.1f, 0.1f, 0.1f},
                             {0.1f, 0.1f, 0.1f, 0.1f},
                             10,
                             0,
                             0},
                    // Two records for six peaks: peaks 2 to 6 (and on to 20) take the second.
                    FileCase{"TwoRecords",
                             "100 5 0 0.2 0 0.3 0\n200 6 0 0.4 0 0.5 0\n",
                             3,
                             {5, 6, 6, 6},
                             {0.2f, 0.4f, 0.4f, 0.4f},
                             {0.3f, 0.5f, 0.5f, 0.5f},
                             5,
                             0.2f,
                             0.3f},
                    // A record written on two lines, as a long list write wraps.
                    FileCase{"RecordOverTwoLines",
                             "  1201.37  8.5  0.0311999992  0.\n  0.  0.  0.\n",
                             2,
                             {8.5f, 8.5f, 8.5f, 8.5f},
                             {0, 0, 0, 0},
                             {0, 0, 0, 0},
                             8.5f,
                             0,
                             0},
                    // A zero skew starts the fit at 0.1 but stays 0 in the record.
                    FileCase{"ZeroSkewStartsAtOneTenth",
                             "1 7 0 0 0 0 0\n",
                             3,
                             {7, 7, 7, 7},
                             {0, 0, 0, 0},
                             {0, 0, 0, 0},
                             7,
                             0.1f,
                             0.1f},
                    FileCase{"DamagedSecondRecord",
                             "1 4 0 1 0 2 0\n2 x 0 1 0 2 0\n3 9 0 1 0 2 0\n",
                             3,
                             {4, 4, 4, 4},
                             {1, 1, 1, 1},
                             {2, 2, 2, 2},
                             4,
                             1,
                             2},
                    FileCase{"ShortLastRecord",
                             "1 4 0 1 0 2 0\n2 5 0 1 0\n",
                             3,
                             {4, 4, 4, 4},
                             {1, 1, 1, 1},
                             {2, 2, 2, 2},
                             4,
                             1,
                             2},
                    FileCase{"NothingReadable",
                             "shapes\n",
                             3,
                             {10, 10, 10, 10},
                             {0.1f, 0.1f, 0.1f, 0.1f},
                             {0.1f, 0.1f, 0.1f, 0.1f},
                             10,
                             0.1f,
                             0.1f}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// With no file name at all, setprm gives the same defaults as an absent file. Set 20 is filled
// even though npeaks is 2.
TEST(Setprm, NoShapesFileGivesDefaults) {
  reset_state();
  sfile.sfnamelen = 0;
  bgcom1.pktype = 3;
  bgcom1.shapeopt = 1;
  bgcom1.npeaks = 2;
  float w0, s0, t0;
  setprm(w0, s0, t0);
  EXPECT_EQ(w0, 10.0f);
  EXPECT_EQ(s0, 0.1f);
  EXPECT_EQ(t0, 0.1f);
  EXPECT_EQ(shapes.shwid(20), 10.0f);
}

// The file written after the fit, to the character.
TEST(Putprm, WritesOneListRecordPerPeak) {
  testsupport::TempDir dir;
  const std::string path = (dir / "out.shp").string();
  // Per case: peak type, shape option, peak count, fit parameters and errors (loaded 1-based), the
  // first channel passed to putprm, and the exact text expected in the file.
  struct Case {
    int32_t pktype, shapeopt, npeaks;
    std::vector<float> par, parerr;
    int32_t first;
    std::string expected;
  };
  // The printed position is the fitted position plus first minus one. For example, 3 with first
  // 100 gives 102, and 9.5 gives 108.5. The width error 0.0312 is printed to more digits as
  // 0.0311999992. Peak type 2 writes zeros for both skews and their errors.
  const std::vector<Case> cases = {
      {2,
       1,
       1,
       {8.5f, 500.0f, 1201.37f},
       {0.0312f, 3.0f, 0.1f},
       1,
       "  1201.37  8.5  0.0311999992  0.  0.  0.  0.\n"},
      // same: every record carries the same shape and error
      {2,
       2,
       2,
       {6.0f, 50.0f, 3.0f, 40.0f, 9.5f},
       {0.25f, 1.0f, 1.0f, 1.0f, 1.0f},
       100,
       "  102.  6.  0.25  0.  0.  0.  0.\n  108.5  6.  0.25  0.  0.  0.  0.\n"},
      {3,
       1,
       1,
       {6.0f, 0.5f, -0.125f, 50.0f, 3.0f},
       {0.5f, 0.25f, 0.125f, 1.0f, 1.0f},
       11,
       "  13.  6.  0.5  0.5  0.25 -0.125  0.125\n"},
      // keep: shapes from the record, errors 0
      {3,
       3,
       1,
       {50.0f, 3.0f},
       {1.0f, 1.0f},
       11,
       "  13.  7.  0.  0.200000003  0.  0.300000012  0.\n"},
  };
  for (const Case& c : cases) {
    reset_state();
    bgcom1.pktype = c.pktype;
    bgcom1.shapeopt = c.shapeopt;
    bgcom1.npeaks = c.npeaks;
    // Set 1 of the shape record is loaded in every case, but only the keep case (option 3) writes
    // it out, as 7, 0.200000003 and 0.300000012.
    shapes.shwid(1) = 7.0f;
    shapes.shsk1(1) = 0.2f;
    shapes.shsk2(1) = 0.3f;
    for (size_t i = 0; i < c.par.size(); ++i) {
      parms.par(static_cast<int>(i + 1)) = c.par[i];
      parms.parerr(static_cast<int>(i + 1)) = c.parerr[i];
    }
    // The old content is longer than any new record, so an exact match shows that putprm replaces
    // the file rather than overwriting its start.
    testsupport::write_file(path,
                            "old content that is longer than the new records, to be cut\n"
                            "old content that is longer than the new records, to be cut\n");
    name_file(path);
    putprm(c.first);
    // Called before the file is read back, so output still pending in the spectools formatter is
    // written out first.
    spectools::fmtfinish();
    EXPECT_EQ(testsupport::read_file(path), c.expected);
  }
}

}  // namespace
}  // namespace specfit
