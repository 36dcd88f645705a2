// The report and the energy conversion, against an in-memory store holding the spectrum
// and its calibration. bgprnt writes to standard output and to fort.8 / fort.12 in the
// working directory, so each report is made in a child process inside a temporary folder.
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memstore_fixture.h"
#include "run.h"
#include "specfit/hooks.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/access.h"
#include "store/client.h"
#include "store/memory_backend.h"

namespace specfit {
namespace {

using testsupport::lines;
using testsupport::read_file;

// Calibration of the worked example: a line and error terms chosen so that the two
// centroids 1201.37 +/- 0.05 and 1219.85 +/- 0.11 come out at 1173.228 +/- 0.036 and
// 1191.512 +/- 0.081 keV as printed.
constexpr float kExampleCal[14] = {-15.397370338439941f,
                                   0.989391565322876f,
                                   0,
                                   0,
                                   0.5555352568626404f,
                                   0.0001773999974830076f,
                                   0,
                                   0,
                                   -1.5f,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};

// hook_names is set in the child before the hook is installed; record_hook appends through it.
std::vector<std::string>* hook_names = nullptr;
// Only the first len characters of the name are kept and the value is dropped. The checks
// therefore cover which result names bgprnt reports, and in what order.
void record_hook(std::string_view name, int32_t len, float) {
  hook_names->emplace_back(name.substr(0, static_cast<size_t>(len)));
}

using fixture::store_with;

// spname is blanked across its full width and the name is copied without a terminator; spnamelen
// carries the length.
void set_name(const std::string& name) {
  std::memset(spec.spname, ' ', sizeof spec.spname);
  std::memcpy(spec.spname, name.data(), name.size());
  spec.spnamelen = static_cast<int32_t>(name.size());
}

// Each output is split into lines; fort8 and fort12 stay empty when the file was not written.
struct Output {
  std::vector<std::string> out, fort8, fort12, hooks;
};

// Runs fill() then bgprnt() in a child inside a temporary folder; returns what it wrote.
Output report(const std::function<void()>& fill) {
  // bgprnt writes to standard output and to files in the working directory. The work therefore
  // runs in a forked child that first changes into the temporary folder, leaving the parent's
  // working directory and state as they were.
  testsupport::TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child exits with status 3 if the folder cannot be entered, and the parent's status check
    // reports that.
    if (chdir(dir.str().c_str()) != 0) _exit(3);
    const int fd = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output is redirected at the descriptor level, so everything bgprnt prints lands in
    // stdout.txt.
    dup2(fd, 1);
    // The hook, a plain function, reaches this vector only through hook_names.
    static std::vector<std::string> names;
    hook_names = &names;
    result_hook = record_hook;
    fill();
    bgprnt();
    // The child's memory does not reach the parent, so the collected names travel through
    // hooks.txt.
    FILE* h = std::fopen("hooks.txt", "w");
    for (const auto& n : names) std::fprintf(h, "%s\n", n.c_str());
    std::fclose(h);
    // std::exit flushes the C streams, so buffered report output reaches the files before the
    // child ends.
    std::exit(0);
  }
  int st = 0;
  // Waiting for the child ensures the files are complete before they are read.
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  Output o;
  o.out = lines(read_file(dir / "stdout.txt"));
  o.hooks = lines(read_file(dir / "hooks.txt"));
  // A file that bgprnt did not create leaves its vector empty.
  if (std::filesystem::exists(dir / "fort.8")) o.fort8 = lines(read_file(dir / "fort.8"));
  if (std::filesystem::exists(dir / "fort.12")) o.fort12 = lines(read_file(dir / "fort.12"));
  return o;
}

// The records of the worked example (polynomial background chosen so that Y1 prints
// 210.4 and the average background 205.30).
void example() {
  reset_state();
  // store_with registers ge3 with kExampleCal in the in-memory store, and set_name gives the
  // driver the same spectrum name.
  store_with("ge3", kExampleCal);
  set_name("ge3");
  bgcom1.bgtype = 6;
  bgcom1.pktype = 3;
  bgcom1.npeaks = 2;
  bgcom1.ncoef = 2;
  // The first marker pair is the peak region 1180..1240 and the next two pairs are the background
  // ranges, as the header and the Markers line print them.
  const int32_t marks[] = {1180, 1240, 1150, 1170, 1250, 1270};
  chnmk1.nmarks = 6;
  for (int i = 0; i < 6; ++i) chnmk1.marks(i + 1) = marks[i];
  chnmk2.winlo = 1150;
  chnmk2.pklo = 1180;
  chnmk2.pkhi = 1240;
  chnmk2.winhi = 1270;
  // cpnorm runs once the marks and window are set, before the results are filled in.
  cpnorm();
  bgcom2.bgpar(1) = 205.21499854915297f;
  bgcom2.bgpar(2) = -10.285003289948948f;
  bgcom2.pkchi2 = 1.23f;
  bgcom2.bgchi2 = 0.87f;
  // The energies printed for both peaks come from the calibration applied to these centroids and
  // errors.
  rsult2.cent(1) = 1201.37f;
  rsult2.centerr(1) = 0.05f;
  rsult4.fwhm(1) = 2.41f;
  rsult4.skew(1) = 0.125f;
  rsult1.area(1) = 15234.5f;
  rsult1.areaerr(1) = 130.2f;
  rsult2.cent(2) = 1219.85f;
  rsult2.centerr(2) = 0.11f;
  rsult4.fwhm(2) = 2.53f;
  rsult4.skew(2) = 0.098f;
  rsult1.area(2) = 4021.7f;
  rsult1.areaerr(2) = 70.9f;
}

// Four outputs are compared: the table between braces on standard output, the detailed lines in
// fort.8, the per-peak summary in fort.12, and the hook names, CENTROIDk then CENTROIDERRORk for
// each peak.
TEST(Report, WorkedExample) {
  const Output o = report(example);
  const std::vector<std::string> out = {
      "{Background/Peak fit for spectrum ge3, limits [1180,1240] [1150,1170] [1250,1270]",
      "centroid chan     centroid keV        peak area            FWHM chan ",
      "1201.37 (0.05)    1173.228 (0.036)    15234.50 (130.20)    2.41      ",
      "1219.85 (0.11)    1191.512 (0.081)    4021.70 (70.90)      2.53      ", "}"};
  // The linear terms give 1201.37 × 0.9893916 − 15.39737 ≈ 1173.228 and 1219.85 × 0.9893916 −
  // 15.39737 ≈ 1191.512. The bracketed energy errors come from the calibration's error terms.
  EXPECT_EQ(o.out, out);
  const std::vector<std::string> fort8 = {
      "Misc.:         Peak Type:  skewgaus     Bgrd Type:  polynomi  Units:  keV     Y1:   210.4 Y2:",
      "Markers:       Peak:       1180 - 1240                        Bgrd:   1150 - 1170 1250 - 1270",
      "Chi-Squared    Peakfit:       1.23      Bgrd:          0.87   Lower:              Upper:",
      "FWHM( 1) (C&E) Abs. (C):      2.41      (E):                  RMS (C):            (E):",
      "Centroid( 1):  Channels:   1201.37  +/-    0.05               Energy:     1173.2280  +/-          0.036",
      "Peak( 1) Data: Av. Bgrd:         205.30 Skew:          0.125  Area:      15234.50    +/-        130.20",
      "FWHM( 2) (C&E) Abs. (C):      2.53      (E):                  RMS (C):            (E):",
      "Centroid( 2):  Channels:   1219.85  +/-    0.11               Energy:     1191.5120  +/-          0.081",
      "Peak( 2) Data: Av. Bgrd:         205.30 Skew:          0.098  Area:       4021.70    +/-         70.90"};
  // With these six markers a Markers line appears. Chi-squared is given for both fits, followed by
  // FWHM, Centroid and Peak lines for each peak.
  EXPECT_EQ(o.fort8, fort8);
  const std::vector<std::string> fort12 = {
      "Spectrum Name: ge3       Calibrated in units of keV ",
      "Centroid( 1):  Channels: 1201.37  +/-    0.05  Energy:  1173.2280  +/-     0.036",
      "Peak( 1) Data: Av. Bgrd:       205.30 Skew:   0.125  Area:      15234.50  +/-      130.20",
      "Spectrum Name: ge3       Calibrated in units of keV ",
      "Centroid( 2):  Channels: 1219.85  +/-    0.11  Energy:  1191.5120  +/-     0.081",
      "Peak( 2) Data: Av. Bgrd:       205.30 Skew:   0.098  Area:       4021.70  +/-       70.90"};
  // fort.12 repeats the spectrum name line before each peak's pair of lines.
  EXPECT_EQ(o.fort12, fort12);
  const std::vector<std::string> hooks = {"CENTROID1", "CENTROIDERROR1", "CENTROID2",
                                          "CENTROIDERROR2"};
  // The hook is called in peak order, centroid first and then its error.
  EXPECT_EQ(o.hooks, hooks);
}

TEST(Report, UncalibratedFlatLineGauss) {
  const Output o = report([] {
    reset_state();
    // A null calibration leaves the spectrum uncalibrated.
    store_with("ge3", nullptr);
    set_name("ge3");
    bgcom1.bgtype = 2;
    bgcom1.pktype = 2;
    bgcom1.npeaks = 1;
    chnmk1.nmarks = 4;
    const int32_t marks[] = {500, 520, 480, 490};
    for (int i = 0; i < 4; ++i) chnmk1.marks(i + 1) = marks[i];
    chnmk2.winlo = 480;
    chnmk2.pklo = 500;
    chnmk2.pkhi = 520;
    chnmk2.winhi = 530;
    cpnorm();
    // For a flat line, Y1 and Y2 print bgpar(1) and bgpar(8).
    bgcom2.bgpar(1) = 12.5f;
    bgcom2.bgpar(8) = 11.8f;
    bgcom2.pkchi2 = 0.91f;
    bgcom2.bgchi2 = 1.12f;
    bgcom2.bgchi2u = 0.78f;
    rsult2.cent(1) = 512.44f;
    rsult2.centerr(1) = 0.08f;
  });
  // fort8[0] is Misc and fort8[1] is Chi-Squared: with four markers no Markers line is written,
  // which puts FWHM at index 2 and Centroid at index 3.
  ASSERT_GE(o.fort8.size(), 4u);
  EXPECT_EQ(
      o.fort8[0],
      "Misc.:         Peak Type:  gauss        Bgrd Type:  flatline  Units:          Y1:    12.5 Y2:    11.8");
  // For a flat line the Bgrd chi-squared is blank, and bgchi2 and bgchi2u print as Lower and
  // Upper.
  EXPECT_EQ(
      o.fort8[1],
      "Chi-Squared    Peakfit:       0.91      Bgrd:                 Lower:         1.12 Upper:          0.78");
  // Without a calibration nothing follows Energy or its +/-.
  EXPECT_EQ(
      o.fort8[3],
      "Centroid( 1):  Channels:    512.44  +/-    0.08               Energy:                +/-");
  ASSERT_GE(o.fort12.size(), 1u);
  // Units stays blank when there is no calibration.
  EXPECT_EQ(o.fort12[0], "Spectrum Name: ge3       Calibrated in units of     ");
  ASSERT_EQ(o.out.size(), 4u);
  // The header drops the unit after "centroid", and the column widths follow the entries, so they
  // differ from the worked example.
  EXPECT_EQ(o.out[1], "centroid chan     centroid         peak area      FWHM chan ");
  // Energy, area and FWHM that were never set print as zeros in the table.
  EXPECT_EQ(o.out[2], "512.44 (0.08)     0.000 (0.000)    0.00 (0.00)    0.00      ");
}

TEST(Report, NoPeakFitLongNameManyMarkersWarning) {
  // pktype 1 (none) with npeaks 5 still reports only one peak, here with a 13-character name,
  // twelve markers and a warning text.
  const Output o = report([] {
    reset_state();
    store_with("detector-ge12", nullptr);
    set_name("detector-ge12");
    bgcom1.bgtype = 1;
    bgcom1.pktype = 1;
    bgcom1.npeaks = 5;
    // Twelve markers give the peak pair, three background pairs on the Markers line, and two more
    // pairs on an Extra Bgrd line.
    const int32_t marks[] = {100, 110, 10, 20, 30, 40, 50, 60, 70, 80, 120, 130};
    chnmk1.nmarks = 12;
    for (int i = 0; i < 12; ++i) chnmk1.marks(i + 1) = marks[i];
    chnmk2.winlo = 10;
    chnmk2.pklo = 100;
    chnmk2.pkhi = 110;
    chnmk2.winhi = 130;
    cpnorm();
    rsult2.cent(1) = 105.0f;
    // warntext is set after reset_state and cpnorm, so this text is the one bgprnt prints.
    std::memset(outxt1.warntext, ' ', sizeof outxt1.warntext);
    std::memcpy(outxt1.warntext, "fit did not converge", 20);
  });
  ASSERT_EQ(o.out.size(), 4u);  // one peak only
  // The header shows the full name but only the first three marker pairs.
  EXPECT_EQ(o.out[0],
            "{Background/Peak fit for spectrum detector-ge12, limits [100,110] [10,20] [30,40]");
  const std::vector<std::string> fort8 = {
      "Misc.:         Peak Type:  none         Bgrd Type:  none      Units:          Y1:     0.0 Y2:     0.0",
      "Markers:       Peak:        100 -  110                        Bgrd:     10 -   20   30 -   40   50 -   60",
      "Markers:       Extra Bgrd:   70 -   80            120 -  130",
      "Centroid( 1):  Channels:    105.00  +/-    0.00               Energy:                +/-",
      "Peak( 1) Data: Av. Bgrd:           0.00 Skew:                 Area:          0.00    +/-          0.00",
      "***WARNING: fit did not converge" + std::string(67, ' ')};
  // The warning line carries all 87 characters of warntext: 20 of text and 67 blanks.
  EXPECT_EQ(o.fort8, fort8);
  ASSERT_EQ(o.fort12.size(), 3u);
  // The summary keeps the last eight characters of a longer name, so "detector-ge12" becomes
  // "tor-ge12".
  EXPECT_EQ(o.fort12[0], "Spectrum Name: tor-ge12  Calibrated in units of     ");
  EXPECT_EQ(
      o.fort12[2],
      "Peak( 1) Data: Av. Bgrd:         0.00 Skew:   0.000  Area:          0.00  +/-        0.00");
  // One peak gives one centroid name and one centroid error name.
  EXPECT_EQ(o.hooks.size(), 2u);
}

// Window 480..560 with the peak region 500..520 and markers `marks`.
void window_with(std::initializer_list<int32_t> marks) {
  // The marker count comes from the list's size, and the markers are stored from index 1.
  chnmk1.nmarks = static_cast<int32_t>(marks.size());
  int i = 0;
  for (int32_t m : marks) chnmk1.marks(++i) = m;
  chnmk2.winlo = 480;
  chnmk2.pklo = 500;
  chnmk2.pkhi = 520;
  chnmk2.winhi = 560;
  // cpnorm runs last, after the markers and window are in place.
  cpnorm();
}

// The line choices not met by the worked example: each background and peak type family,
// calibrated or not, and marker counts without a Markers line.
TEST(Report, LineChoices) {
  struct Case {
    const char* what;
    // Each fill is a captureless lambda, so it converts to this plain function pointer.
    void (*fill)();
    const char* header;
    std::vector<std::string> fort8;
  };
  const Case cases[] = {
      {"calibrated without error terms, flatline, no peak fit, 7 markers",
       [] {
         reset_state();
         // Only the first two calibration terms are nonzero, giving energy 10 + 0.5 × 512.25 =
         // 266.125 with no error after it.
         const float cal[14] = {10.0f, 0.5f};
         store_with("ge3", cal);
         set_name("ge3");
         bgcom1.bgtype = 2;
         bgcom1.pktype = 1;
         bgcom1.npeaks = 3;
         // With seven markers the header shows three whole pairs and drops the seventh marker, and
         // no Markers line is written.
         window_with({500, 520, 480, 490, 530, 540, 560});
         bgcom2.bgpar(1) = 12.5f;
         // Av. Bgrd prints 12.00, midway between Y1 12.5 and Y2 11.5.
         bgcom2.bgpar(8) = 11.5f;
         bgcom2.bgchi2 = 1.25f;
         bgcom2.bgchi2u = 0.75f;
         rsult2.cent(1) = 512.25f;
         rsult2.centerr(1) = 0.5f;
         rsult1.area(1) = 1000.5f;
         rsult1.areaerr(1) = 31.75f;
       },
       "{Background/Peak fit for spectrum ge3, limits [500,520] [480,490] [530,540]",
       {"Misc.:         Peak Type:  none         Bgrd Type:  flatline  Units:  keV     Y1:    12.5 Y2:    11.5",
        "Chi-Squared    Peakfit:                 Bgrd:                 Lower:         1.25 Upper:          0.75",
        "Centroid( 1):  Channels:    512.25  +/-    0.50               Energy:      266.1250  +/-",
        "Peak( 1) Data: Av. Bgrd:          12.00 Skew:                 Area:       1000.50    +/-         31.75"}},
      {"uncalibrated, exponential, no peak fit, 2 markers",
       [] {
         reset_state();
         store_with("ge3", nullptr);
         set_name("ge3");
         // bgtype 7 prints as exponent; Y1 shows bgpar(1) and Y2 stays blank.
         bgcom1.bgtype = 7;
         bgcom1.pktype = 1;
         bgcom1.npeaks = 1;
         // Two markers make a single pair in the header.
         window_with({480, 560});
         bgcom2.bgpar(1) = 10.0f;
         bgcom2.bgchi2 = 1.5f;
       },
       "{Background/Peak fit for spectrum ge3, limits [480,560]",
       {"Misc.:         Peak Type:  none         Bgrd Type:  exponent  Units:          Y1:    10.0 Y2:",
        "Chi-Squared    Peakfit:                 Bgrd:          1.50   Lower:              Upper:",
        "Centroid( 1):  Channels:      0.00  +/-    0.00               Energy:                +/-",
        "Peak( 1) Data: Av. Bgrd:          10.00 Skew:                 Area:          0.00    +/-          0.00"}},
      {"uncalibrated, no background, gauss, no markers",
       [] {
         reset_state();
         store_with("ge3", nullptr);
         set_name("ge3");
         bgcom1.bgtype = 1;
         bgcom1.pktype = 2;
         bgcom1.npeaks = 1;
         // With no markers the header ends at "limits".
         window_with({});
         // A Gaussian fit adds the FWHM line and prints skew as 0.000, while the cases without a
         // peak fit leave Skew blank.
         bgcom2.pkchi2 = 2.25f;
       },
       "{Background/Peak fit for spectrum ge3, limits",
       {"Misc.:         Peak Type:  gauss        Bgrd Type:  none      Units:          Y1:     0.0 Y2:     0.0",
        "Chi-Squared    Peakfit:       2.25      Bgrd:                 Lower:              Upper:",
        "FWHM( 1) (C&E) Abs. (C):      0.00      (E):                  RMS (C):            (E):",
        "Centroid( 1):  Channels:      0.00  +/-    0.00               Energy:                +/-",
        "Peak( 1) Data: Av. Bgrd:           0.00 Skew:          0.000  Area:          0.00    +/-          0.00"}},
      {"uncalibrated, polynomial, no peak fit, one marker",
       [] {
         reset_state();
         store_with("ge3", nullptr);
         set_name("ge3");
         bgcom1.bgtype = 6;
         bgcom1.pktype = 1;
         bgcom1.npeaks = 1;
         // A single marker forms no pair, so the header ends at "limits" as it does with none.
         window_with({500});
         // -3.25 prints as -3.2 in the one-decimal Y1 field and in full as Av. Bgrd.
         bgcom2.bgpar(1) = -3.25f;
         bgcom2.bgchi2 = 0.5f;
       },
       "{Background/Peak fit for spectrum ge3, limits",
       {"Misc.:         Peak Type:  none         Bgrd Type:  polynomi  Units:          Y1:    -3.2 Y2:",
        "Chi-Squared    Peakfit:                 Bgrd:          0.50   Lower:              Upper:",
        "Centroid( 1):  Channels:      0.00  +/-    0.00               Energy:                +/-",
        "Peak( 1) Data: Av. Bgrd:          -3.25 Skew:                 Area:          0.00    +/-          0.00"}},
  };
  for (const Case& c : cases) {
    const Output o = report(c.fill);
    // Each case has one peak, so standard output holds the header, the column titles, one row and
    // the closing brace.
    ASSERT_EQ(o.out.size(), 4u) << c.what;
    EXPECT_EQ(o.out[0], c.header) << c.what;
    EXPECT_EQ(o.fort8, c.fort8) << c.what;
    // fort.12 holds the name line plus the centroid and peak lines of the one peak.
    EXPECT_EQ(o.fort12.size(), 3u) << c.what;
  }
}

// Without error terms the energy is printed with no error value after it, and the
// summary shows the error as 0.
TEST(Report, CalibrationWithoutErrorTerms) {
  const Output o = report([] {
    reset_state();
    // Only the first two calibration terms are nonzero; the other twelve are zero.
    const float cal[14] = {10.0f, 0.5f};
    store_with("ge3", cal);
    set_name("ge3");
    bgcom1.bgtype = 1;
    bgcom1.pktype = 1;
    bgcom1.npeaks = 1;
    window_with({500, 520});
    rsult2.cent(1) = 512.25f;
    rsult2.centerr(1) = 0.5f;
    rsult1.area(1) = 1000.5f;
    rsult1.areaerr(1) = 31.75f;
  });
  const std::vector<std::string> out = {
      "{Background/Peak fit for spectrum ge3, limits [500,520]",
      "centroid chan     centroid keV       peak area          FWHM chan ",
      "512.25 (0.50)     266.125 (0.000)    1000.50 (31.75)    0.00      ", "}"};
  // The table shows the missing energy error as 0.000.
  EXPECT_EQ(o.out, out);
  const std::vector<std::string> fort12 = {
      "Spectrum Name: ge3       Calibrated in units of keV ",
      "Centroid( 1):  Channels:  512.25  +/-    0.50  Energy:   266.1250  +/-",
      "Peak( 1) Data: Av. Bgrd:         0.00 Skew:   0.000  Area:       1000.50  +/-       31.75"};
  // In fort.12 the Centroid line ends right after the +/- of the energy.
  EXPECT_EQ(o.fort12, fort12);
}

// Twenty peaks: 21 aligned table rows, every hook name, and a centroid too wide for the
// seven columns of the detailed report that the summary still shows.
TEST(Report, TwentyPeaks) {
  const Output o = report([] {
    reset_state();
    store_with("ge3", nullptr);
    set_name("ge3");
    bgcom1.bgtype = 1;
    bgcom1.pktype = 2;
    bgcom1.npeaks = 20;
    window_with({500, 520});
    for (int32_t i = 1; i <= 20; ++i) {
      // Centroids run from 501 to 520 and areas are i cubed, from 1 to 8000.
      rsult2.cent(i) = static_cast<float>(500 + i);
      rsult1.area(i) = static_cast<float>(i * i * i);
    }
    // 12345.50 needs eight characters, more than the seven-character field of fort.8 and fort.12,
    // which print asterisks instead.
    rsult2.cent(20) = 12345.5f;
  });
  // Standard output holds the header, the column titles, 20 rows and the closing brace.
  ASSERT_EQ(o.out.size(), 23u);
  EXPECT_EQ(o.out[1], "centroid chan      centroid         peak area         FWHM chan ");
  EXPECT_EQ(o.out[2], "501.00 (0.00)      0.000 (0.000)    1.00 (0.00)       0.00      ");
  EXPECT_EQ(o.out[21], "12345.50 (0.00)    0.000 (0.000)    8000.00 (0.00)    0.00      ");
  // The wide centroid widens its column on every row, so all 21 lines, titles included, have the
  // same length.
  for (size_t row = 1; row <= 21; ++row) EXPECT_EQ(o.out[row].size(), o.out[1].size()) << row;
  EXPECT_EQ(o.out[22], "}");
  // The hook receives two names per peak.
  ASSERT_EQ(o.hooks.size(), 40u);
  EXPECT_EQ(o.hooks[38], "CENTROID20");
  EXPECT_EQ(o.hooks[39], "CENTROIDERROR20");
  // fort.8 has two lines for Misc and Chi-Squared, then FWHM, Centroid and Peak for each of the 20
  // peaks; two markers give no Markers line.
  ASSERT_EQ(o.fort8.size(), 2u + 3u * 20u);
  // Index 2 + 3 × 19 + 1 is the Centroid line of peak 20.
  EXPECT_EQ(
      o.fort8[2 + 3 * 19 + 1],
      "Centroid(20):  Channels:   *******  +/-    0.00               Energy:                +/-");
  // fort.12 has three lines per peak: name, Centroid and Peak.
  ASSERT_EQ(o.fort12.size(), 3u * 20u);
  // Index 3 × 19 + 1 is the Centroid line of peak 20.
  EXPECT_EQ(o.fort12[3 * 19 + 1],
            "Centroid(20):  Channels: *******  +/-    0.00  Energy:             +/-");
}

}  // namespace
}  // namespace specfit
