// The report and the energy conversion, against an in-memory store holding the spectrum
// and its calibration. bgprnt writes to standard output and to fort.8 / fort.12 in the
// working directory, so each report is made in a child process inside a temporary folder.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"
#include "spectools/access.h"
#include "specfit/hooks.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "store/client.h"
#include "store/memory_backend.h"

namespace specfit {
namespace {

using testsupport::lines;
using testsupport::read_file;

// Calibration of the worked example: a line and error terms chosen so that the two
// centroids 1201.37 +/- 0.05 and 1219.85 +/- 0.11 come out at 1173.228 +/- 0.036 and
// 1191.512 +/- 0.081 keV as printed.
constexpr float kExampleCal[14] = {-15.397370338439941f, 0.989391565322876f, 0, 0,
                                   0.5555352568626404f, 0.0001773999974830076f, 0, 0,
                                   -1.5f, 0, 0, 0, 0, 0};

std::vector<std::string>* hook_names = nullptr;
void record_hook(std::string_view name, int32_t len, float) {
  hook_names->emplace_back(name.substr(0, static_cast<size_t>(len)));
}

// Connects to a fresh in-memory store holding spectrum `name` (channels 0..4095), with
// the calibration `cal` (nullptr: none) in units "keV", and sets specid.
void store_with(const std::string& name, const float* cal) {
  auto mem = std::make_unique<store::MemoryBackend>();
  store::MemoryBackend* m = mem.get();
  store::use_backend(std::move(mem));
  int32_t status = -1;
  store::sexpt(status);
  ASSERT_EQ(status, 0);
  store::Extent e;
  e.count = 4096;
  const store::Ident id = m->add(name, e, std::vector<int32_t>(4096, 0));
  chnmk1.specid(1) = id.n1;
  chnmk1.specid(2) = id.n2;
  if (cal != nullptr) {
    ASSERT_EQ(spectools::putcal(id.n1, id.n2, "", "keV", 4, cal), 0);
  }
}

void set_name(const std::string& name) {
  std::memset(spec.spname, ' ', sizeof spec.spname);
  std::memcpy(spec.spname, name.data(), name.size());
  spec.spnamelen = static_cast<int32_t>(name.size());
}

struct Output {
  std::vector<std::string> out, fort8, fort12, hooks;
};

// Runs fill() then bgprnt() in a child inside a temporary folder; returns what it wrote.
Output report(const std::function<void()>& fill) {
  testsupport::TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.str().c_str()) != 0) _exit(3);
    const int fd = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    static std::vector<std::string> names;
    hook_names = &names;
    result_hook = record_hook;
    fill();
    bgprnt();
    FILE* h = std::fopen("hooks.txt", "w");
    for (const auto& n : names) std::fprintf(h, "%s\n", n.c_str());
    std::fclose(h);
    std::exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  Output o;
  o.out = lines(read_file(dir / "stdout.txt"));
  o.hooks = lines(read_file(dir / "hooks.txt"));
  if (std::filesystem::exists(dir / "fort.8")) o.fort8 = lines(read_file(dir / "fort.8"));
  if (std::filesystem::exists(dir / "fort.12")) o.fort12 = lines(read_file(dir / "fort.12"));
  return o;
}

// The records of the worked example (polynomial background chosen so that Y1 prints
// 210.4 and the average background 205.30).
void example() {
  reset_state();
  store_with("ge3", kExampleCal);
  set_name("ge3");
  bgcom1.bgtype = 6;
  bgcom1.pktype = 3;
  bgcom1.npeaks = 2;
  bgcom1.ncoef = 2;
  const int32_t marks[] = {1180, 1240, 1150, 1170, 1250, 1270};
  chnmk1.nmarks = 6;
  for (int i = 0; i < 6; ++i) chnmk1.marks(i + 1) = marks[i];
  chnmk2.winlo = 1150;
  chnmk2.pklo = 1180;
  chnmk2.pkhi = 1240;
  chnmk2.winhi = 1270;
  cpnorm();
  bgcom2.bgpar(1) = 205.21499854915297f;
  bgcom2.bgpar(2) = -10.285003289948948f;
  bgcom2.pkchi2 = 1.23f;
  bgcom2.bgchi2 = 0.87f;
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

TEST(Report, WorkedExample) {
  const Output o = report(example);
  const std::vector<std::string> out = {
      "{Background/Peak fit for spectrum ge3, limits [1180,1240] [1150,1170] [1250,1270]",
      "centroid chan     centroid keV        peak area            FWHM chan ",
      "1201.37 (0.05)    1173.228 (0.036)    15234.50 (130.20)    2.41      ",
      "1219.85 (0.11)    1191.512 (0.081)    4021.70 (70.90)      2.53      ",
      "}"};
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
  EXPECT_EQ(o.fort8, fort8);
  const std::vector<std::string> fort12 = {
      "Spectrum Name: ge3       Calibrated in units of keV ",
      "Centroid( 1):  Channels: 1201.37  +/-    0.05  Energy:  1173.2280  +/-     0.036",
      "Peak( 1) Data: Av. Bgrd:       205.30 Skew:   0.125  Area:      15234.50  +/-      130.20",
      "Spectrum Name: ge3       Calibrated in units of keV ",
      "Centroid( 2):  Channels: 1219.85  +/-    0.11  Energy:  1191.5120  +/-     0.081",
      "Peak( 2) Data: Av. Bgrd:       205.30 Skew:   0.098  Area:       4021.70  +/-       70.90"};
  EXPECT_EQ(o.fort12, fort12);
  const std::vector<std::string> hooks = {"CENTROID1", "CENTROIDERROR1", "CENTROID2", "CENTROIDERROR2"};
  EXPECT_EQ(o.hooks, hooks);
}

TEST(Report, UncalibratedFlatLineGauss) {
  const Output o = report([] {
    reset_state();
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
    bgcom2.bgpar(1) = 12.5f;
    bgcom2.bgpar(8) = 11.8f;
    bgcom2.pkchi2 = 0.91f;
    bgcom2.bgchi2 = 1.12f;
    bgcom2.bgchi2u = 0.78f;
    rsult2.cent(1) = 512.44f;
    rsult2.centerr(1) = 0.08f;
  });
  ASSERT_GE(o.fort8.size(), 4u);
  EXPECT_EQ(o.fort8[0], "Misc.:         Peak Type:  gauss        Bgrd Type:  flatline  Units:          Y1:    12.5 Y2:    11.8");
  EXPECT_EQ(o.fort8[1], "Chi-Squared    Peakfit:       0.91      Bgrd:                 Lower:         1.12 Upper:          0.78");
  EXPECT_EQ(o.fort8[3], "Centroid( 1):  Channels:    512.44  +/-    0.08               Energy:                +/-");
  ASSERT_GE(o.fort12.size(), 1u);
  EXPECT_EQ(o.fort12[0], "Spectrum Name: ge3       Calibrated in units of     ");
  ASSERT_EQ(o.out.size(), 4u);
  EXPECT_EQ(o.out[1], "centroid chan     centroid         peak area      FWHM chan ");
  EXPECT_EQ(o.out[2], "512.44 (0.08)     0.000 (0.000)    0.00 (0.00)    0.00      ");
}

TEST(Report, NoPeakFitLongNameManyMarkersWarning) {
  const Output o = report([] {
    reset_state();
    store_with("detector-ge12", nullptr);
    set_name("detector-ge12");
    bgcom1.bgtype = 1;
    bgcom1.pktype = 1;
    bgcom1.npeaks = 5;
    const int32_t marks[] = {100, 110, 10, 20, 30, 40, 50, 60, 70, 80, 120, 130};
    chnmk1.nmarks = 12;
    for (int i = 0; i < 12; ++i) chnmk1.marks(i + 1) = marks[i];
    chnmk2.winlo = 10;
    chnmk2.pklo = 100;
    chnmk2.pkhi = 110;
    chnmk2.winhi = 130;
    cpnorm();
    rsult2.cent(1) = 105.0f;
    std::memset(outxt1.warntext, ' ', sizeof outxt1.warntext);
    std::memcpy(outxt1.warntext, "fit did not converge", 20);
  });
  ASSERT_EQ(o.out.size(), 4u);  // one peak only
  EXPECT_EQ(o.out[0], "{Background/Peak fit for spectrum detector-ge12, limits [100,110] [10,20] [30,40]");
  const std::vector<std::string> fort8 = {
      "Misc.:         Peak Type:  none         Bgrd Type:  none      Units:          Y1:     0.0 Y2:     0.0",
      "Markers:       Peak:        100 -  110                        Bgrd:     10 -   20   30 -   40   50 -   60",
      "Markers:       Extra Bgrd:   70 -   80            120 -  130",
      "Centroid( 1):  Channels:    105.00  +/-    0.00               Energy:                +/-",
      "Peak( 1) Data: Av. Bgrd:           0.00 Skew:                 Area:          0.00    +/-          0.00",
      "***WARNING: fit did not converge" + std::string(67, ' ')};
  EXPECT_EQ(o.fort8, fort8);
  ASSERT_EQ(o.fort12.size(), 3u);
  EXPECT_EQ(o.fort12[0], "Spectrum Name: tor-ge12  Calibrated in units of     ");
  EXPECT_EQ(o.fort12[2], "Peak( 1) Data: Av. Bgrd:         0.00 Skew:   0.000  Area:          0.00  +/-        0.00");
  EXPECT_EQ(o.hooks.size(), 2u);
}

}  // namespace
}  // namespace specfit
