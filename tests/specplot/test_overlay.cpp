// The overlay reader: records framed by braces whatever the line breaks, the summary block
// passed over, and each kind of damage rejected with a message naming what and where.
#include "specplot/overlay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using specplot::parse_overlay;

TEST(SpecplotOverlay, ReadsRecordsAndPassesOverTheSummary) {
  // Two records as the fit writes them: the first wraps before an integer, the second
  // has its closing "}}" on a line of its own; then the summary block, whose name holds
  // braces.
  const std::string text =
      " {{ 100 3} { 5 6\n 7}} \n"
      " {{ -2 2} { -1\n 2147483647\n }} \n"
      "{Background/Peak fit for spectrum a}{b, limits [100,102]\n"
      "centroid chan     centroid     peak area    FWHM chan \n"
      "101.00 (0.10)     0.000 (0.000)    5.00 (1.00)    2.00      \n"
      "}\n";
  const auto r = parse_overlay(text);
  // ASSERT rather than EXPECT, so that indexing curves below cannot run past a short or empty
  // result; the parser's message is printed on failure.
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.curves.size(), 2u);
  EXPECT_EQ(r.curves[0].first, 100);
  EXPECT_EQ(r.curves[0].values, (std::vector<int32_t>{5, 6, 7}));
  EXPECT_EQ(r.curves[0].line, 1);
  EXPECT_EQ(r.curves[1].first, -2);
  // 2147483647 is the largest 32-bit signed value and still reads; one more, 2147483648, is
  // refused in the damage table.
  EXPECT_EQ(r.curves[1].values, (std::vector<int32_t>{-1, 2147483647}));
  EXPECT_EQ(r.curves[1].line, 3);
}

// Empty input, blank lines, and a summary block with no records before it all succeed with no
// curves.
TEST(SpecplotOverlay, EmptyStreamAndSummaryAloneHoldNoCurves) {
  for (const char* text : {"", " \n\n", "{Background/Peak fit for spectrum x, limits\n}\n"}) {
    const auto r = parse_overlay(text);
    EXPECT_TRUE(r.ok) << text << ": " << r.error;
    EXPECT_TRUE(r.curves.empty());
  }
}

// One damaged input: what names the case in failure output, text is fed to the parser, and message
// is the exact error it must give.
struct Damage {
  const char* what;
  const char* text;
  const char* message;
};

// Places are a line and column counted from 1. They point at the offending token and also name
// where the record began: in " {{ 1 2} { 3 4} " the "{{" is at column 2 and the lone "}" at column
// 15. Count mismatches are reported at the closing "}}", not at the surplus value. A channel
// overflow is reported at the count: first 2147483647 with 2 values would end at channel
// 2147483648. The end of input is the column after the last byte, so " {{ 100 3" gives column 10.
const Damage kDamage[] = {
    {"missing }} before the next record", " {{ 1 2} { 3 4} \n {{ 5 1} { 6}} \n",
     "line 1, column 15: the record begun at line 1, column 2 is not closed by \"}}\" (found \"}\" followed by \"{\")"},
    {"missing }} at the end", " {{ 1 2} { 3 4}",
     "line 1, column 15: the record begun at line 1, column 2 is not closed by \"}}\" (found \"}\" followed by the end of the input)"},
    {"a value that is not a number", " {{ 1 3} { 3 x4 5}} ",
     "line 1, column 14: expected a curve value, found \"x4\" (not an integer)"},
    {"a number with trailing text", " {{ 1 3} { 3 4.5 5}} ",
     "line 1, column 14: expected a curve value, found \"4.5\" (not an integer)"},
    {"a first channel that is not a number", " {{ a 3} { 3 4 5}} ",
     "line 1, column 5: expected the first channel, found \"a\" (not an integer)"},
    {"a value beyond 32 bits", " {{ 1 1} { 2147483648}} ",
     "line 1, column 12: a curve value \"2147483648\" is outside the 32-bit integer range"},
    {"fewer values than the count", " {{ 100 3}\n { 5 6}} ",
     "line 2, column 7: the record begun at line 1, column 2 declares 3 values but holds 2"},
    {"more values than the count", " {{ 100 1} { 5 6}} ",
     "line 1, column 17: the record begun at line 1, column 2 declares 1 values but holds 2"},
    {"a count of zero", " {{ 100 0} { }} ",
     "line 1, column 9: channel count 0 of the record begun at line 1, column 2 is outside 1 to 65536"},
    {"a count beyond the window capacity", " {{ 100 65537} { 1}} ",
     "line 1, column 9: channel count 65537 of the record begun at line 1, column 2 is outside 1 to 65536"},
    {"channels past the largest number", " {{ 2147483647 2} { 1 2}} ",
     "line 1, column 16: the record begun at line 1, column 2 runs past the largest channel number"},
    {"truncated inside the values", " {{ 100 3} { 5 6",
     "line 1, column 17: the input ends inside the record begun at line 1, column 2 (truncated; no closing \"}}\")"},
    {"truncated after the count", " {{ 100 3",
     "line 1, column 10: the input ends inside the record begun at line 1, column 2 (truncated)"},
    {"truncated summary",
     " {{ 1 1} { 2}} \n{Background/Peak fit for spectrum x, limits\ncentroid chan\n",
     "line 4, column 1: the input ends inside the summary block begun at line 2, column 1 (no closing line \"}\"; truncated?)"},
    {"missing } after the count", " {{ 100 3 { 5 6 7}} ",
     "line 1, column 11: expected \"}\" after the channel count of the record begun at line 1, column 2, found \"{\""},
    {"text outside a record", " {{ 1 1} { 2}} \nnoise\n",
     "line 2, column 1: expected a record beginning with \"{{\", found \"noise\""},
};

// Every failure also leaves curves empty, even when whole records came before the damage, as in
// the last case whose first line is a valid record.
TEST(SpecplotOverlay, RejectsEachKindOfDamageWithItsPlace) {
  for (const Damage& d : kDamage) {
    const auto r = parse_overlay(d.text);
    EXPECT_FALSE(r.ok) << d.what;
    EXPECT_EQ(r.error, d.message) << d.what;
    EXPECT_TRUE(r.curves.empty()) << d.what;
  }
}

// The bytes 0x01 and 0xff are quoted as '?', and a long token is shortened to its start followed
// by "..."; the column, 12, is where the token begins.
TEST(SpecplotOverlay, QuotesOnlyPrintableBytesAndCutsLongTokens) {
  const auto r = parse_overlay(std::string(" {{ 1 1} { \x01\xff") + std::string(40, '9') + "}} ");
  EXPECT_EQ(
      r.error,
      "line 1, column 12: expected a curve value, found \"??9999999999999999999999...\" (not an integer)");
}

TEST(SpecplotOverlay, RefusesMoreRecordsThanTheLimit) {
  std::string text;
  for (int i = 0; i <= specplot::kMaxCurves; ++i) text += " {{ 1 1} { 2}} \n";
  const auto r = parse_overlay(text);
  EXPECT_EQ(r.error, "line 65, column 2: more than 64 records");
}

}  // namespace
