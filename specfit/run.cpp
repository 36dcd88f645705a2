// The run of the fit program: a fixed sequence of steps over the shared records, each
// step writing what the later ones read. Every end the program brings about itself
// leaves with exit status 0; failures reach the caller through the completion code.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string_view>

#include "specfit/background.h"
#include "specfit/json.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/args.h"
#include "store/client.h"

namespace specfit {

namespace {
// Completion code of a run ended by an input or peak-fit error.
constexpr int32_t kFailureCode = 2;
// Completion code of a run that finished with a warning.
constexpr int32_t kWarningCode = 1;
}  // namespace

namespace {
// The command line as the program received it, for argument_length.
int g_argc = 0;
char** g_argv = nullptr;
}  // namespace

int32_t argument_length(int32_t n) {
  if (g_argv == nullptr) {
    // Not started through run (a test calling a step alone): the lookup's window.
    char window[spectools::kArgWindow];
    spectools::findarg(static_cast<int16_t>(std::clamp<int32_t>(n, -1, INT16_MAX)),
                       std::span<char>(window, sizeof window));
    return spectools::siglen(std::string_view(window, sizeof window), spectools::kArgWindow);
  }
  if (n < 1 || n >= g_argc || g_argv[n] == nullptr) return 0;
  const std::string_view arg(g_argv[n]);
  size_t len = arg.size();
  while (len > 0 && static_cast<unsigned char>(arg[len - 1]) <= ' ') --len;
  return static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
}

bool results_finite() {
  const int32_t npk = bgcom1.pktype != pk::kNone ? bgcom1.npeaks : 1;
  for (int32_t i = 1; i <= npk; ++i) {
    const float values[] = {rsult2.cent(i),      rsult2.centerr(i), rsult3.energy(i),
                            rsult3.energyerr(i), rsult1.area(i),    rsult1.areaerr(i),
                            rsult4.fwhm(i),      rsult4.skew(i)};
    for (float v : values)
      if (!std::isfinite(v)) return false;
  }
  return true;
}

[[noreturn]] void endfail() {
  store::setcc(kFailureCode);
  (void)jsonend(false);
  std::exit(0);
}

int run(int argc, char** argv) {
  g_argc = argv == nullptr ? 0 : argc;
  g_argv = argv;
  spectools::argsinit(argc, argv);
  jsonbegin();
  start_state();  // the records are zero at program start
  int32_t status = 0;
  store::sexpt(status);
  if (status != 0) {
    (void)jsonend(false);
    store::exstop(status);
  }

  jsonstep(RunStep::Options);
  bginit();
  jsonstep(RunStep::Background);
  cpnorm();
  bgprms();
  jsonstep(RunStep::Centroid);
  cpcalc(rsult2.cent(1), rsult2.centerr(1), rsult1.area(1), rsult1.areaerr(1));
  if (bgrow().curve != Curve::kNone) bgdraw(chnmk2.winlo, chnmk2.winhi, 2, ibgfun);
  if (bgcom1.pktype != pk::kNone) {
    jsonstep(RunStep::PeakFit);
    gpkfit(chnmk1.specid.data(), chnmk1.marks.data(), bgcom2.pkchi2);
    disfit();
  }
  jsonstep(RunStep::Report);
  bgprnt();
  // A reported result that is not a number is no success, whatever the fit said: the
  // report stands as written and the run ends with the warning code.
  if (!results_finite()) store::setcc(kWarningCode);
  jsonstep(RunStep::Done);
  // A record asked for and not written is a failed run (the message names the cause).
  const bool recorded = jsonend(true);
  store::sweep();
  return recorded ? 0 : 1;
}

}  // namespace specfit
