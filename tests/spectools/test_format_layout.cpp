// Layout writes and text-field writes: the walk over a layout (skips, the stop mark, repeat
// groups, running out of items, items left over), and the layouts of the integration and
// fit reports with the exact lines they must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"
#include "spectools/format.h"

namespace {

using spectools::Item;

// Report channel the tests bind to a file of their own.
constexpr int kChannel = 42;

// The lines one layout write produces, read back from a channel file.
std::vector<std::string> written(std::string_view layout, std::vector<Item> items) {
  // Each call gets its own temporary directory, so no case can read lines left by another. The
  // file is read back only after fmtfinish returns.
  testsupport::TempDir dir;
  const auto path = dir / "out";
  spectools::chopen(kChannel, path.string());
  spectools::fmtout(kChannel, layout, items);
  spectools::fmtfinish();
  // The empty-layout case expects {""}, so a write that puts out nothing still reads back as one
  // empty line.
  return testsupport::lines(testsupport::read_file(path));
}

// A case has a label (printed when it fails), a layout, the items written through it, and the
// exact lines expected.
struct Case {
  const char* what;
  const char* layout;
  std::vector<Item> items;
  std::vector<std::string> want;
};

// EXPECT_EQ rather than ASSERT_EQ, so every case runs and reports even after one fails.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(written(c.layout, c.items), c.want) << c.what;
}

// Worked example for "lower case": i3 of 7 gives "  7". f5.1 of 2.25 gives "  2.2". a writes "ab"
// at its own length. a2 pads "c" to " c". The trailing 1x is dropped like any skip at the end,
// giving "  7  2.2ab c".
TEST(LayoutWrite, WalkRules) {
  check({
      {"skip before a literal", "('Misc.:',9X,'Peak')", {}, {"Misc.:         Peak"}},
      {"skip at the end dropped", "('Y2:',8X)", {}, {"Y2:"}},
      {"skips add up", "('a',2X,1X,'b',1x)", {}, {"a   b"}},
      {"empty text keeps the skip pending", "('a',2X,A)", {""}, {"a"}},
      {"skip before a field", "(I2,3X,I2)", {1, 2}, {" 1    2"}},
      {"doubled quotes", "('it''s',1X,'''')", {}, {"it's '"}},
      {"double-quoted literal", "(\"say \"\"hi\"\"\",1X,'\"')", {}, {"say \"hi\" \""}},
      {"lower case", "(i3,f5.1,a,a2,1x)", {7, 2.25, "ab", "c"}, {"  7  2.2ab c"}},
      {"blanks between elements", "  ( I3 , F5.1 ,  A )", {7, 2.25, "x"}, {"  7  2.2x"}},
      {"text after the closing parenthesis",
       "(A,' ',F13.2)(A,' ',A)",
       {"Sum", 1.5},
       {"Sum          1.50"}},
      {"A writes trailing blanks", "(A,'|')", {"ab  "}, {"ab  |"}},
      {"Aw cuts", "(A4,'|')", {"keV                 "}, {"keV |"}},
      {"Aw pads on the left", "(A4,'|')", {"ab"}, {"  ab|"}},
      {"Aw exact", "(A8,'|')", {"skewgaus"}, {"skewgaus|"}},
      {"no items: literals up to the end", "('abc',1X,'d')", {}, {"abc d"}},
      {"no items: stops at the first field", "('abc',I3,'d')", {}, {"abc"}},
      {"no items: stops at the stop mark", "('abc',:,'d')", {}, {"abc"}},
      {"stop mark with items left goes on", "(I1,:,'+',I1)", {1, 2}, {"1+2"}},
      {"empty layout", "()", {}, {""}},
      {"single precision item", "(F7.1)", {123.45f}, {"  123.4"}},
      {"repeat group, two of three pairs",
       "('p:',3(1X,I4,' - ',I4,:))",
       {1, 2, 3, 4},
       {"p:    1 -    2    3 -    4"}},
      {"repeat group without items", "('p:',3(1X,I4,' - ',I4,:))", {}, {"p:"}},
      {"repeat group of literals", "(2(3('ab'),'|'))", {}, {"ababab|ababab|"}},
      {"repeated field", "(3I3)", {1, 2, 3}, {"  1  2  3"}},
      {"nested groups", "(2(I1,2('-',I1)),'.')", {1, 2, 3, 4, 5, 6}, {"1-2-34-5-6."}},
  });
}

// Items left at the closing parenthesis begin a new line, the walk resuming at the last
// parenthesised group of the outer level, else at the start.
TEST(LayoutWrite, ItemsLeftOverBeginNewLines) {
  // In "from the last outer group", the walk reaches the closing parenthesis with 4 and 5 still
  // unwritten. It resumes at (I3), not at 'h' or 2(I2), so each leftover item takes a line of its
  // own.
  check({
      {"from the start", "('x',I2,:,'y')", {3, 4, 5}, {"x 3y", "x 4y", "x 5"}},
      {"from the last outer group",
       "('h',2(I2),'|',(I3))",
       {1, 2, 3, 4, 5},
       {"h 1 2|  3", "  4", "  5"}},
      {"a repeated field is no group", "('a',3I2)", {1, 2, 3, 4}, {"a 1 2 3", "a 4"}},
      {"pending skips dropped at the break", "(I1,2X)", {1, 2}, {"1", "2"}},
  });
}

// With two items the colon stops the walk before ', Energy ='. With five items it goes on to the
// end, where A writes "keV".
TEST(LayoutWrite, CentroidLineByItemCount) {
  const char* layout = "('Centroid =',F9.2,'+/-',F6.4,:,', Energy =',F9.2,'+/-',F6.4,' ',A)";
  // 0.0312f is single precision; F6.4 still shows it as 0.0312.
  check({
      {"two items", layout, {150.25, 0.0312f}, {"Centroid =   150.25+/-0.0312"}},
      {"five items",
       layout,
       {150.25, 0.0312f, 661.66f, 0.1234f, "keV"},
       {"Centroid =   150.25+/-0.0312, Energy =   661.66+/-0.1234 keV"}},
  });
}

// The lines of the integration program for the examples its description gives.
TEST(LayoutWrite, IntegrationLines) {
  // F13.2 of 110.0 is "110.00" right-justified in 13 columns, so it is preceded by seven blanks.
  // I6 of 100 likewise gets three leading blanks.
  const char* limits =
      "('Limits = ',I6,' and ',I6,', Total area =',F13.2,', Background area =',F12.2)";
  const char* centroid = "('Centroid =',F9.2,'+/-',F6.4,:,', Energy =',F9.2,'+/-',F6.4,' ',A)";
  const char* width = "('Peak width =',F6.2,'+/-',F6.4,', Peak area =',F13.2,'+/-',F9.2)";
  const char* incompatible = "('***peak and background incompatible---',A)";
  // The zero-error case shows F6.4 writing 0.0 as "0.0000", with no blanks dropped.
  check({
      {"limits",
       limits,
       {100, 104, 110.0, 50.0},
       {"Limits =    100 and    104, Total area =       110.00, Background area =       "
        "50.00"}},
      {"centroid", centroid, {102.0, 0.2472f}, {"Centroid =   102.00+/-0.2472"}},
      {"width",
       width,
       {1.36, 0.8106f, 60.0, 12.65f},
       {"Peak width =  1.36+/-0.8106, Peak area =        60.00+/-    12.65"}},
      {"zero error", centroid, {102.0, 0.0f}, {"Centroid =   102.00+/-0.0000"}},
      {"incompatible total",
       incompatible,
       {"Centroid given for total area"},
       {"***peak and background incompatible---Centroid given for total area"}},
      {"incompatible width",
       incompatible,
       {"True peak width cannot be calculated"},
       {"***peak and background incompatible---True peak width cannot be calculated"}},
      {"heading",
       "(a)",
       {"Integration of ge1 title Ge detector 1"},
       {"Integration of ge1 title Ge detector 1"}},
  });
}

// The detailed and compact report lines of the fit program's worked example.
TEST(LayoutWrite, FitReportWorkedExample) {
  // The layout ends with 'Y2:',8X. The final skip is dropped, so the line ends at "Y2:" with no
  // trailing blanks.
  const char* misc_cal_67 =
      "('Misc.:',9X,'Peak Type:  ',A8,5X,'Bgrd Type:  ',A8,'  Units:  ',A4,4X,'Y1: ',F7.1,"
      "1X,'Y2:',8X)";
  // Here the units field is an 8X skip instead of A4. The line therefore carries blanks after
  // "Units:" and needs one item fewer than misc_cal_67.
  const char* misc_unc_15 =
      "('Misc.:',9X,'Peak Type:  ',A8,5X,'Bgrd Type:  ',A8,'  Units:  ',8X,'Y1: ',F7.1,1X,"
      "'Y2: ',F7.1)";
  // Six items fill the two peak fields and two of the three background pairs. The colon in the
  // group then stops the walk before a third " - ".
  const char* markers = "('Markers:',7X,'Peak:',7X,I4,' - ',I4,24X,'Bgrd:',2X,3(1X,I4,' - ',I4,:))";
  const char* chi_67_fit =
      "('Chi-Squared    Peakfit:',4X,F7.2,6X,'Bgrd:',7X,F7.2,3X,'Lower:',14X,'Upper:')";
  const char* chi_25_fit =
      "('Chi-Squared    Peakfit:',4X,F7.2,6X,'Bgrd:',17X,'Lower:',6X,F7.2,1X,'Upper:',7X,"
      "F7.2)";
  // Only the first two fields get items. The literals after the last F6.2 are still written
  // because no field comes before them.
  const char* fwhm = "('FWHM(',I2,') (C&E) Abs. (C):',4X,F6.2,6X,'(E):',18X,'RMS (C):',12X,'(E):')";
  const char* cent_C =
      "('Centroid(',I2,'):  Channels:',3X,F7.2,'  +/-  ',F6.2,15X,'Energy:',16X,'+/-')";
  const char* cent_EE =
      "('Centroid(',I2,'):  Channels:',3X,F7.2,'  +/-  ',F6.2,15X,'Energy:',4X,F10.4,2X,"
      "'+/-',7X,F8.3)";
  const char* data_S =
      "('Peak(',I2,') Data: Av. Bgrd:',3X,F12.2,1X,'Skew:',8X,F7.3,2X,'Area:',1X,F13.2,4X,"
      "'+/- ',4X,F9.2)";
  const char* name = "('Spectrum Name: ',A8,'  Calibrated in units of ',A4)";
  const char* cent_ee =
      "('Centroid(',I2,'):  Channels: ',F7.2,'  +/-  ',F6.2,2X,'Energy: ',F10.4,2X,'+/-',2X,"
      "F8.3)";
  const char* data_c =
      "('Peak(',I2,') Data: Av. Bgrd: ',F12.2,1X,'Skew: ',F7.3,2X,'Area: ',F13.2,2X,'+/- ',"
      "2X,F9.2)";
  // A4 keeps only the first four characters, "keV ", so the name line ends in a blank.
  const char* units = "keV                 ";  // the 20-character units text
  // In "centroid too wide", 10000.0 in F7.2 would need eight characters ("10000.00"), so the field
  // is filled with seven asterisks and the rest of the line is unchanged.
  check({
      {"misc",
       misc_cal_67,
       {"skewgaus", "polynomi", units, 210.4f},
       {"Misc.:         Peak Type:  skewgaus     Bgrd Type:  polynomi  Units:  keV     Y1:   "
        "210.4 Y2:"}},
      {"markers, 6",
       markers,
       {1180, 1240, 1150, 1170, 1250, 1270},
       {"Markers:       Peak:       1180 - 1240                        Bgrd:   1150 - 1170 "
        "1250 - 1270"}},
      {"chi-squared",
       chi_67_fit,
       {1.23f, 0.87f},
       {"Chi-Squared    Peakfit:       1.23      Bgrd:          0.87   Lower:              "
        "Upper:"}},
      {"fwhm",
       fwhm,
       {1, 2.41f},
       {"FWHM( 1) (C&E) Abs. (C):      2.41      (E):                  RMS (C):            "
        "(E):"}},
      {"centroid",
       cent_EE,
       {1, 1201.37f, 0.05f, 1173.228f, 0.036f},
       {"Centroid( 1):  Channels:   1201.37  +/-    0.05               Energy:     1173.2280  "
        "+/-          0.036"}},
      {"peak data",
       data_S,
       {1, 205.3f, 0.125f, 15234.5f, 130.2f},
       {"Peak( 1) Data: Av. Bgrd:         205.30 Skew:          0.125  Area:      15234.50    "
        "+/-        130.20"}},
      {"name", name, {"ge3     ", units}, {"Spectrum Name: ge3       Calibrated in units of keV "}},
      {"compact centroid 1",
       cent_ee,
       {1, 1201.37f, 0.05f, 1173.228f, 0.036f},
       {"Centroid( 1):  Channels: 1201.37  +/-    0.05  Energy:  1173.2280  +/-     0.036"}},
      {"compact data 1",
       data_c,
       {1, 205.3f, 0.125f, 15234.5f, 130.2f},
       {"Peak( 1) Data: Av. Bgrd:       205.30 Skew:   0.125  Area:      15234.50  +/-      "
        "130.20"}},
      {"compact centroid 2",
       cent_ee,
       {2, 1219.85f, 0.11f, 1191.512f, 0.081f},
       {"Centroid( 2):  Channels: 1219.85  +/-    0.11  Energy:  1191.5120  +/-     0.081"}},
      {"compact data 2",
       data_c,
       {2, 205.3f, 0.098f, 4021.7f, 70.9f},
       {"Peak( 2) Data: Av. Bgrd:       205.30 Skew:   0.098  Area:       4021.70  +/-       "
        "70.90"}},
      // The uncalibrated variants.
      {"misc, uncalibrated",
       misc_unc_15,
       {"gauss   ", "flatline", 12.5f, 11.8f},
       {"Misc.:         Peak Type:  gauss        Bgrd Type:  flatline  Units:          Y1:    "
        "12.5 Y2:    11.8"}},
      {"chi-squared, lower and upper",
       chi_25_fit,
       {0.91f, 1.12f, 0.78f},
       {"Chi-Squared    Peakfit:       0.91      Bgrd:                 Lower:         1.12 "
        "Upper:          0.78"}},
      {"centroid, uncalibrated",
       cent_C,
       {1, 512.44f, 0.08f},
       {"Centroid( 1):  Channels:    512.44  +/-    0.08               Energy:                "
        "+/-"}},
      {"name, uncalibrated",
       name,
       {"ge3     ", "                    "},
       {"Spectrum Name: ge3       Calibrated in units of     "}},
      {"centroid too wide",
       cent_C,
       {1, 10000.0f, 0.08f},
       {"Centroid( 1):  Channels:   *******  +/-    0.08               Energy:                "
        "+/-"}},
  });
}

// The colons split this layout into three stops. One item writes "10 - " and stops at the second
// I4. Four items stop at the colon before 9X. Ten items run through all three pairs of the repeat
// group.
TEST(LayoutWrite, MarkerLinesPlaceTheirFields) {
  const char* extra =
      "('Markers:',7X,'Extra Bgrd:',1X,I4,' - ',I4,:,11X,I4,' - ',I4,:,9X,"
      "3(1X,I4,' - ',I4,:))";
  // The head is 26 characters: "Markers:" (8), seven blanks, "Extra Bgrd:" (11).
  const std::string head = "Markers:       Extra Bgrd:";
  check({
      {"one item", extra, {10}, {"Markers:       Extra Bgrd:   10 - "}},
      {"four items",
       extra,
       {1001, 1002, 1003, 1004},
       {head + " 1001 - 1002" + std::string(11, ' ') + "1003 - 1004"}},
      {"ten items",
       extra,
       {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010},
       {head + " 1001 - 1002" + std::string(11, ' ') + "1003 - 1004" + std::string(9, ' ') +
        " 1005 - 1006 1007 - 1008 1009 - 1010"}},
  });
  // Fields at columns 28-31, 35-38, 50-53, 57-60, 71-74, 78-81, 83-86, 90-93, 95-98,
  // 102-105 of a 105-character line.
  const auto ten = written(extra, {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010});
  // The ten-item line must come out as a single line; a second line would mean items were left
  // over at the closing parenthesis.
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0].size(), 105u);
  // The columns are 1-based, hence cols[k] - 1 in substr. For example, the first field starts
  // after the 26-character head and one blank, at column 28.
  const int cols[] = {28, 35, 50, 57, 71, 78, 83, 90, 95, 102};
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(ten[0].substr(static_cast<size_t>(cols[k] - 1), 4), std::to_string(1001 + k));
  }
}

TEST(LayoutWrite, WarningKeepsAllItsCharacters) {
  // The text ends in 69 blanks. A87 must write them all rather than trim them, making a
  // 99-character line (12 + 87).
  const std::string text = "Peak 3 width fixed" + std::string(69, ' ');
  ASSERT_EQ(text.size(), 87u);
  check({{"warning", "('***WARNING: ',A87)", {std::string_view(text)}, {"***WARNING: " + text}}});
}

// Text-field writes: a run-time layout built as text, then used.
TEST(TextFieldWrite, FillsTheWholeField) {
  // The layout is exactly seven characters with no terminating zero, so it is compared and reused
  // through explicit lengths. "(F12." (a5), 3 (i1) and ")" (a1) fill it exactly.
  char layout[7];
  spectools::fmttxt(layout, "(a5,i1,a1)", {"(F12.", 3, ")"});
  EXPECT_EQ(std::string(layout, 7), "(F12.3)");
  // A second write over the same buffer replaces every character, turning F12.3 into F12.2.
  spectools::fmttxt(layout, "(a5,i1,a1)", {"(F12.", 2, ")"});
  EXPECT_EQ(std::string(layout, 7), "(F12.2)");

  // The field is prefilled with '?' so that any character fmttxt leaves unwritten shows up. Each
  // result is padded with blanks on the right to the full 20 characters.
  std::string field(20, '?');
  spectools::fmttxt(field, std::string_view(layout, 7), {1201.37f});
  // F12.2 of 1201.37f gives five blanks then "1201.37" (12 characters), followed by eight blanks
  // of padding.
  EXPECT_EQ(field, "     1201.37        ");
  spectools::fmttxt(field, "(I16)", {42});
  EXPECT_EQ(field, std::string(14, ' ') + "42" + std::string(4, ' '));
  spectools::fmttxt(field, "(F12.3)", {1e12});
  // 1e12 in F12.3 would need more than 12 characters, so the field gets 12 asterisks and then the
  // blank padding.
  EXPECT_EQ(field, std::string(12, '*') + std::string(8, ' '));

  // Each case writes into a field of the given length and expects exactly that many characters
  // back. A zero-length field stays empty.
  struct Case {
    size_t len;
    const char* layout;
    std::vector<Item> items;
    const char* want;
  } cases[] = {
      {4, "(A)", {"abcd"}, "abcd"},        // exactly full
      {4, "(A)", {"abcdefghij"}, "abcd"},  // the rest dropped without notice
      {4, "('ab',5X,'c')", {}, "ab  "},    // a skip past the end writes nothing
      {6, "(I2)", {1, 2}, " 1    "},       // a second line would fall beyond the field
      {3, "('x',I1,:,'y')", {}, "x  "},   {0, "(I5)", {1}, ""},
  };
  // A fresh field per case, so one case's output cannot satisfy the next.
  for (const Case& c : cases) {
    std::string f(c.len, '?');
    spectools::fmttxt(f, c.layout, c.items);
    EXPECT_EQ(f, c.want) << c.layout;
  }
}

}  // namespace
