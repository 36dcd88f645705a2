/*
 * Tests the steps from a source certificate to a fitted efficiency curve. Covered are decay
 * correction and time parsing, reading certificates of emission rates or of activities, and
 * turning a measured line into an efficiency point. Then comes fitting ln efficiency as a
 * polynomial, with an optional knee and with the order chosen by a chi-squared test, and saving
 * the curve as JSON. make_points places ten energies of a mixed source on a known curve,
 * optionally adds correlated noise, and returns them with the covariance every fit here is given.
 * The nuclide library is loaded once and shared.
 */
#include "analysis/efficiency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "analysis/certificate.h"
#include "analysis/decay.h"
#include "specstore/synth.h"
#include "tests/support/run.h"

namespace {

using namespace analysis;
using testsupport::TempDir;
using testsupport::write_file;

// The path is built from SPECTOOLS_SOURCE_DIR, so it does not depend on the directory the test
// runs in.
const std::string kSourceLibrary = std::string(SPECTOOLS_SOURCE_DIR) + "/data/nuclides";

const NuclideLibrary& library() {
  // The function-local static loads at the first call only. A failure is marked with EXPECT,
  // because an ASSERT cannot be used in a lambda that returns a value.
  static const NuclideLibrary lib = [] {
    NuclideLibrary l;
    std::string error;
    EXPECT_TRUE(l.load_dir(kSourceLibrary, error)) << error;
    return l;
  }();
  return lib;
}

// The difference is taken relative to b, so b must be nonzero.
double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

// A standard normal deviate from the store's own generator (fixed seeds, same everywhere).
double normal(specstore::synth::Random& r) {
  // Box-Muller: two uniforms give one normal deviate. Taking 1 - u avoids log(0) if uniform()
  // returns 0.
  return std::sqrt(-2.0 * std::log(1.0 - r.uniform())) * std::cos(2.0 * M_PI * r.uniform());
}

TEST(Decay, FactorAndItsHalfLifeSlope) {
  struct Case {
    double half_life, elapsed, real, factor;
  } cases[] = {
      {10.0, 10.0, 0.0, 0.5},
      {10.0, -10.0, 0.0, 2.0},
      {10.0, 0.0, 10.0, 0.5 / std::log(2.0)},      // (1 - 1/2) / ln 2
      {10.0, 20.0, 10.0, 0.125 / std::log(2.0)},   // 1/4 x the above
      {1e9, 0.0, 1.0, 1.0 - std::log(2.0) / 2e9},  // short count: 1 - x/2
  };
  // With real time 0 the factor is 2^(-elapsed/T). With a count it is averaged over the count,
  // e.g. T = 10, elapsed 0, real 10 gives (1 - 2^-1) x 10 / (10 ln 2) = 0.5 / ln 2.
  for (const Case& c : cases) {
    const DecayFactor d = decay_factor(c.half_life, c.elapsed, c.real);
    EXPECT_LT(rel(d.factor, c.factor), 1e-14) << c.half_life << " " << c.elapsed;
    // The slope against a central difference of ln(factor).
    const double h = c.half_life * 1e-6;
    const double num = (std::log(decay_factor(c.half_life + h, c.elapsed, c.real).factor) -
                        std::log(decay_factor(c.half_life - h, c.elapsed, c.real).factor)) /
                       (2 * h);
    // The 1e-18 floor serves the last case: at T = 1e9 with a 1 s count the slope is about ln 2 /
    // (2 x 1e18), roughly 3.5e-19.
    EXPECT_LE(std::fabs(d.ln_slope - num), 1e-6 * std::fabs(num) + 1e-18) << c.elapsed;
  }
}

TEST(Decay, TimesAsText) {
  struct Case {
    const char* text;
    double seconds;  // NaN: refused
    // Whether parse_time should report an explicit zone in the text. This is not checked for
    // refused cases.
    bool zone;
    const char* error;
  } cases[] = {
      {"2001-05-01T12:00:00Z", 988718400.0, true, ""},
      {"2001-05-01T12:00:00", 988718400.0, false, ""},
      {"2001-05-01 12:00", 988718400.0, false, ""},
      {"2001-05-01T13:30:00+01:30", 988718400.0, true, ""},
      {"2001-05-01T10:00:00-0200", 988718400.0, true, ""},
      {"2002-11-12T11:38:07.25Z", 1037101087.25, true, ""},
      {"2000-02-29T00:00:00Z", 951782400.0, true, ""},
      {"2001-02-29T00:00:00Z", NAN, false, "'2001-02-29T00:00:00Z' is not a valid date and time"},
      {"2001-05-01", NAN, false, "'2001-05-01' is not a time of the form YYYY-MM-DDThh:mm:ss"},
      {"2001-05-01T12:00:00 UTC", NAN, false,
       "'2001-05-01T12:00:00 UTC': zone must be Z, +hh:mm or -hh:mm"},
      {"2001-05-01T12:00:00.Z", NAN, false,
       "'2001-05-01T12:00:00.Z': no digits after the decimal point"},
  };
  for (const Case& c : cases) {
    // s and zone start at values no case expects, so a parse that leaves its outputs untouched
    // fails.
    double s = -1;
    bool zone = !c.zone;
    std::string error;
    // The second argument is the offset in seconds applied to zone-less text. With 0 such text
    // reads as UTC, so the second and third cases equal the first.
    const bool ok = parse_time(c.text, 0.0, s, zone, error);
    if (std::isnan(c.seconds)) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(error, c.error);
    } else {
      ASSERT_TRUE(ok) << c.text << ": " << error;
      EXPECT_EQ(s, c.seconds) << c.text;
      EXPECT_EQ(zone, c.zone) << c.text;
    }
  }
  // A time without a zone in a given zone; zones as --timezone takes them.
  double s = 0, off = 0;
  bool zone = true;
  std::string error;
  // An offset of 7200 s turns 14:00 local into 12:00 UTC. The offset is subtracted, just as a
  // +02:00 written in the text would be.
  ASSERT_TRUE(parse_time("2001-05-01T14:00:00", 7200.0, s, zone, error));
  EXPECT_EQ(s, 988718400.0);
  // The offset is in seconds east of UTC: 5 x 3600 + 30 x 60 = 19800.
  EXPECT_TRUE(parse_zone("+05:30", off));
  EXPECT_EQ(off, 19800.0);
  EXPECT_TRUE(parse_zone("UTC", off));
  EXPECT_EQ(off, 0.0);
  // A region name is refused; fixed offsets and UTC are accepted.
  EXPECT_FALSE(parse_zone("Europe/Vienna", off));
  EXPECT_EQ(format_time_utc(988718400.0), "2001-05-01T12:00:00Z");
  // Fractional seconds are written with three decimals, whole seconds with none.
  EXPECT_EQ(format_time_utc(1037101087.25), "2002-11-12T11:38:07.250Z");
  // Times before the epoch format as well.
  EXPECT_EQ(format_time_utc(-1.0), "1969-12-31T23:59:59Z");
}

// Rate certificate: rows 2 to 5 carry the k = 2 expanded percent and an explicit zone. The Y-88
// rows leave the expanded value empty and give no zone, and 1900 keV has no Y-88 line near it.
const char* kRates =
    "nuclide,energy_keV,gamma_per_s,type_a_percent,type_b_percent,expanded_percent_k2,reference_time_utc\n"
    "Cd-109,88.03,734,0.2,3.2,6.3,2001-05-01T12:00:00Z\n"
    "Hg-203,279.2,2216,0.1,0.6,1.2,2001-05-01T12:00:00Z\n"
    "Co-60,1173,3794,0.1,0.8,1.6,2001-05-01T12:00:00Z\n"
    "Co-60,1333,3797,0.1,0.8,1.6,2001-05-01T12:00:00Z\n"
    "Y-88,1836,7552,1.0,0.8,,2001-05-01T12:00:00\n"
    "Y-88,1900,7552,1.0,0.8,,2001-05-01T12:00:00\n";

TEST(Certificate, RatesWithTheirUncertaintyParts) {
  TempDir dir;
  write_file(dir / "cert.csv", kRates);
  CertificateOptions opt;
  // This shows up as rel_common = 0.005 on the Cd-109 line.
  opt.common_percent = 0.5;
  Certificate c;
  std::string error;
  ASSERT_TRUE(read_certificate((dir / "cert.csv").string(), library(), opt, c, error)) << error;
  EXPECT_EQ(c.form, Certificate::kRates);
  ASSERT_EQ(c.lines.size(), 6u);
  // Cd-109: u = 6.3 % / 2 = 3.15 %, type B 3.2 % is more than u: all of u is correlated.
  const CertificateLine& cd = c.lines[0];
  EXPECT_EQ(cd.nuclide, "Cd-109");
  // Rows count the header as row 1.
  EXPECT_EQ(cd.row, 2);
  // The energy is the library line matched to the certificate's 88.03, not the certificate's own
  // value.
  EXPECT_EQ(cd.energy_keV, 88.0336);
  EXPECT_TRUE(cd.matched);
  EXPECT_EQ(cd.rate, 734.0);
  EXPECT_EQ(cd.rel_total, 0.063 / 2.0);
  EXPECT_EQ(cd.rel_independent, 0.0);
  EXPECT_EQ(cd.rel_common, 0.005);
  // With type B above u, none of u is independent. It splits in quadrature into the common 0.005
  // and a nuclide part, sqrt(0.0315^2 - 0.005^2) ≈ 0.0311.
  EXPECT_LT(rel(cd.rel_nuclide * cd.rel_nuclide + cd.rel_common * cd.rel_common, 0.0315 * 0.0315),
            1e-15);
  EXPECT_EQ(cd.reference_time, 988718400.0);
  // The half-life comes from the library; the certificate has no such column.
  EXPECT_EQ(cd.half_life_s, 39908160.0);
  EXPECT_EQ(c.lines[1].energy_keV, 279.1952);
  EXPECT_EQ(c.lines[2].energy_keV, 1173.228);
  EXPECT_EQ(c.lines[3].energy_keV, 1332.492);
  // Y-88 without an expanded uncertainty: u = sqrt(A^2 + B^2), the rest beside B independent.
  const CertificateLine& y = c.lines[4];
  // Without an expanded value u = sqrt(1.0^2 + 0.8^2) % ≈ 1.28 %, and the type A 1 % becomes
  // rel_independent.
  EXPECT_LT(rel(y.rel_total, std::sqrt(0.0001 + 0.000064)), 1e-15);
  EXPECT_LT(rel(y.rel_independent, 0.01), 1e-12);
  EXPECT_EQ(y.energy_keV, 1836.063);
  // 1900 keV: no Y-88 line within 1 keV.
  EXPECT_FALSE(c.lines[5].matched);
  // An unmatched line keeps the energy the certificate gives.
  EXPECT_EQ(c.lines[5].energy_keV, 1900.0);
  // The zone-less time: one warning, naming the line.
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0], (dir / "cert.csv").string() +
                               ":6: reference time '2001-05-01T12:00:00' has no zone; taken as UTC "
                               "(give --timezone to say otherwise)");
  // With a zone of +1 h given, the zone-less Y-88 time lands 3600 s earlier in UTC and the warning
  // goes away.
  opt.zone_given = true;
  opt.zone_offset_s = 3600;
  ASSERT_TRUE(read_certificate((dir / "cert.csv").string(), library(), opt, c, error));
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(c.lines[4].reference_time, 988718400.0 - 3600.0);
}

TEST(Certificate, ActivitiesTakeTheLibraryLines) {
  TempDir dir;
  write_file(dir / "cert.csv",
             "nuclide,activity_Bq,uncertainty_Bq,reference_time\n"
             "Co-60,1000,20,2001-05-01T12:00:00Z\n");
  Certificate c;
  std::string error;
  ASSERT_TRUE(read_certificate((dir / "cert.csv").string(), library(), {}, c, error)) << error;
  EXPECT_EQ(c.form, Certificate::kActivities);
  ASSERT_EQ(c.lines.size(), 2u);  // the two gamma lines of at least 1 % per decay
  EXPECT_EQ(c.lines[0].energy_keV, 1173.228);
  // The rate is activity times the library's emission probability, 0.9985 for the 1173 keV line.
  EXPECT_EQ(c.lines[0].rate, 1000 * 0.9985);
  // rel_nuclide is the certificate's 20 Bq over 1000 Bq; an activity gives no independent part.
  EXPECT_EQ(c.lines[0].rel_nuclide, 0.02);
  EXPECT_EQ(c.lines[0].rel_independent, 0.0);
  // The library's emission uncertainty, taken relative to the emission probability.
  EXPECT_EQ(c.lines[0].rel_emission, 0.0003 / 0.9985);
  EXPECT_EQ(c.lines[1].rate, 1000 * 0.999826);
}

TEST(Certificate, FaultsNamedWithLineAndField) {
  const std::string head =
      "nuclide,energy_keV,gamma_per_s,type_a_percent,type_b_percent,expanded_percent_k2,reference_time\n";
  struct Case {
    std::string text, message;  // message after "<path>"
  } cases[] = {
      {head + "Xx-999,88,734,0.2,3.2,6.3,2001-05-01T12:00:00Z\n",
       ":2: field nuclide 'Xx-999' is not in the nuclide library"},
      {head + "Co-60,1173,-1,0.2,3.2,6.3,2001-05-01T12:00:00Z\n",
       ":2: field gamma_per_s must be positive"},
      {head + "Co-60,1173,10,0.2,3.2,6.3,1 May 2001\n",
       ":2: field reference_time '1 May 2001' is not a time of the form YYYY-MM-DDThh:mm:ss"},
      {head + "Co-60,1173,10,0.2,,,2001-05-01T12:00:00Z\n",
       ":2: field expanded_percent_k2 is empty and so is type_b_percent"},
      {"nuclide,energy_keV,gamma_per_s\nCo-60,1173,10\n",
       ": no reference time column (a column named reference_time...)"},
      {"nuclide,energy,reference_time\nCo-60,1173,2001-05-01T12:00:00Z\n",
       ": neither emission rates (column gamma_per_s) nor activities (column activity_Bq) in the header"},
      {head, ": no certified line"},
  };
  // Each case gets its own file. The message starts with the path, then ":row:" for a fault in a
  // data row.
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = (dir / "cert.csv").string();
    write_file(path, c.text);
    Certificate cert;
    std::string error;
    EXPECT_FALSE(read_certificate(path, library(), {}, cert, error));
    // The header faults and the empty file carry no row number, only ": " after the path.
    EXPECT_EQ(error, path + c.message);
  }
}

TEST(Efficiency, PointFromAMeasuredLine) {
  CertificateLine line;
  line.nuclide = "Test";
  line.energy_keV = 500;
  line.rate = 1000;  // photons per second at the reference time
  line.reference_time = 0;
  line.half_life_s = 1000;  // one half-life before the start
  line.half_life_unc_s = 10;
  line.rel_independent = 0.03;
  line.rel_emission = 0.04;
  // The expected values read the arguments as 10000 ± 100 counts, a start one half-life (1000 s)
  // after the reference time, and 100 s of counting.
  const EfficiencyPoint p = make_efficiency_point(line, 10000, 100, 1000, 100, 0);
  // 10000 counts / (1000/s x 1/2 x 100 s) = 0.2.
  EXPECT_LT(rel(p.efficiency, 0.2), 1e-15);
  EXPECT_EQ(p.rel_counting, 0.01);
  // The line's independent 0.03 and emission 0.04 add in quadrature to sqrt(0.0009 + 0.0016) =
  // 0.05, while counting stays separate.
  EXPECT_LT(rel(p.rel_independent, 0.05), 1e-15);
  // eps ~ 2^(t / T): d ln eps / dT = -ln 2 t / T^2 = -ln 2 / 1000 per second, x 10 s.
  EXPECT_LT(rel(p.rel_half_life, -std::log(2.0) / 100.0), 1e-12);
}

// Energies and nuclides of a typical mixed source.
struct Synthetic {
  std::vector<EfficiencyPoint> points;
  // Built from points by efficiency_point_covariance and passed with them to fit_efficiency.
  Matrix cov;
};
const double kEnergies[] = {88, 122, 166, 392, 514, 662, 898, 1173, 1333, 1836};
// Paired index for index with kEnergies. Repeated names (Co at 1173 and 1333, Y at 898 and 1836)
// share one nuclide draw in make_points.
const char* kNuclides[] = {"Cd", "Co57", "Ce", "Sn", "Sr", "Cs", "Y", "Co", "Co", "Y"};
const double kTrue[] = {-5.6, -0.9, -0.35, 0.25};  // order 3, ln eps at 1 MeV = -5.6

// Holds order + 1 coefficients, or 2 x order + 1 with a knee (a shared a_0 plus order coefficients
// per branch), and a covariance Matrix of matching size.
EfficiencyCurve true_curve(int order, const double* a, double knee = 0) {
  EfficiencyCurve c;
  c.order = order;
  c.knee_keV = knee;
  c.coefficients.assign(a, a + (knee > 0 ? 2 * order + 1 : order + 1));
  c.covariance = Matrix(c.coefficients.size());
  return c;
}

// Points on the curve, with uncertainty parts of a real certificate, and noise drawn part
// by part (r == nullptr: no noise).
Synthetic make_points(const EfficiencyCurve& truth, specstore::synth::Random* r) {
  Synthetic s;
  // A nuclide's draw is made at its first point, so later points of the same nuclide reuse it.
  std::map<std::string, double> shared;
  // One draw shared by every point, sized like rel_common.
  const double common = r ? 0.005 * normal(*r) : 0.0;
  for (std::size_t i = 0; i < std::size(kEnergies); ++i) {
    EfficiencyPoint p;
    p.nuclide = kNuclides[i];
    p.energy_keV = kEnergies[i];
    // The counting parts cycle through 0.004, 0.006 and 0.008.
    p.rel_counting = 0.004 + 0.002 * static_cast<double>(i % 3);
    p.rel_independent = 0.003;
    p.rel_nuclide = 0.008;
    p.rel_common = 0.005;
    p.rel_half_life = 0.001;
    double ln = std::log(evaluate_efficiency(truth, p.energy_keV).efficiency);
    if (r) {
      // The draw combines parts sized like rel_nuclide (0.008) and rel_half_life (0.001). Being
      // added to ln eps, every part acts as a relative error.
      if (!shared.count(p.nuclide)) shared[p.nuclide] = 0.008 * normal(*r) + 0.001 * normal(*r);
      ln +=
          shared[p.nuclide] + common + p.rel_counting * normal(*r) + p.rel_independent * normal(*r);
    }
    p.efficiency = std::exp(ln);
    s.points.push_back(p);
  }
  // The covariance follows the stated parts, not the drawn noise, so pulls near 1 mean the fit
  // propagates them correctly.
  s.cov = efficiency_point_covariance(s.points);
  return s;
}

TEST(Efficiency, NoiselessPointsGiveTheCurveBack) {
  const EfficiencyCurve truth = true_curve(3, kTrue);
  const Synthetic s = make_points(truth, nullptr);
  EfficiencyFitOptions opt;
  opt.order = 3;
  const EfficiencyFit fit = fit_efficiency(s.points, s.cov, opt);
  ASSERT_TRUE(fit.ok) << fit.error;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(fit.curve.coefficients[i], kTrue[i], 1e-12) << i;
  EXPECT_LT(fit.curve.chi2, 1e-20);
  // 10 points minus 4 coefficients.
  EXPECT_EQ(fit.curve.dof, 6);
  EXPECT_EQ(fit.curve.points, 10);
  EXPECT_EQ(fit.curve.energy_min_keV, 88.0);
  EXPECT_EQ(fit.curve.energy_max_keV, 1836.0);
  ASSERT_EQ(fit.points.size(), 10u);
  for (const PointResult& p : fit.points) {
    EXPECT_TRUE(p.loo);
    // For exact points both deviations vanish.
    EXPECT_LT(std::fabs(p.loo_sigma), 1e-6);
    EXPECT_LT(std::fabs(p.residual_sigma), 1e-6);
  }
  // Variances of eps agree between the single and the joint evaluation.
  const double e[] = {150.0, 1500.0};
  // Joint evaluation at both energies; its diagonal must match each single evaluation's unc
  // squared.
  const Matrix cov = efficiency_covariance(fit.curve, e);
  for (int i = 0; i < 2; ++i) {
    const EfficiencyValue v = evaluate_efficiency(fit.curve, e[i]);
    EXPECT_LT(rel(cov(i, i), v.unc * v.unc), 1e-12);
    EXPECT_FALSE(v.extrapolated);
  }
  // 2000 keV lies above the fitted 88 to 1836 keV; 150 and 1500 lie inside.
  EXPECT_TRUE(evaluate_efficiency(fit.curve, 2000.0).extrapolated);
  EXPECT_GT(cov(0, 1), 0.0);  // the common parts correlate all energies
}

TEST(Efficiency, OrderChosenByTheData) {
  // Noiseless points of an order-2 curve: order 2 passes at once. Of an order-4 curve with
  // tight points: orders 2 and 3 fail, 4 passes.
  const double a2[] = {-5.6, -0.9, -0.35};
  const double a4[] = {-5.6, -0.9, -0.35, 0.25, 0.4};
  {
    const Synthetic s = make_points(true_curve(2, a2), nullptr);
    // Default options leave the order open: orders are tried upward from 2 until one passes P >=
    // 0.05.
    const EfficiencyFit fit = fit_efficiency(s.points, s.cov, {});
    ASSERT_TRUE(fit.ok) << fit.error;
    EXPECT_EQ(fit.curve.order, 2);
    ASSERT_EQ(fit.trials.size(), 1u);
    // 10 points minus 3 coefficients.
    EXPECT_EQ(fit.trials[0].dof, 7);
  }
  {
    const Synthetic s = make_points(true_curve(4, a4), nullptr);
    const EfficiencyFit fit = fit_efficiency(s.points, s.cov, {});
    ASSERT_TRUE(fit.ok) << fit.error;
    EXPECT_EQ(fit.curve.order, 4);
    ASSERT_EQ(fit.trials.size(), 3u);
    EXPECT_LT(fit.trials[0].p, 0.05);
    EXPECT_LT(fit.trials[1].p, 0.05);
    // A passing order adds no note.
    EXPECT_TRUE(fit.notes.empty());
  }
}

TEST(Efficiency, NoOrderPassesThenTheCovarianceIsScaled) {
  // Tight points on a curve with a wiggle no polynomial of order 5 follows.
  Synthetic s = make_points(true_curve(3, kTrue), nullptr);
  for (EfficiencyPoint& p : s.points)
    p.efficiency *= 1.0 + 0.05 * std::sin(8.0 * std::log(p.energy_keV));
  const EfficiencyFit fit = fit_efficiency(s.points, s.cov, {});
  ASSERT_TRUE(fit.ok) << fit.error;
  // Orders 2 to 5 are all tried and all fail.
  ASSERT_EQ(fit.trials.size(), 4u);
  for (const OrderTrial& t : fit.trials) EXPECT_LT(t.p, 0.05);
  // trials[i] holds order i + 2.
  const OrderTrial& used = fit.trials[static_cast<std::size_t>(fit.curve.order - 2)];
  EXPECT_EQ(fit.covariance_scale, used.chi2 / used.dof);
  ASSERT_EQ(fit.notes.size(), 1u);
  EXPECT_EQ(fit.notes[0].rfind("no order passes the chi-squared test (P >= 0.05); order " +
                                   std::to_string(fit.curve.order) +
                                   " fits best, its covariance scaled by "
                                   "chi-squared per degree of freedom ",
                               0),
            0u)
      << fit.notes[0];
  // The same order asked for explicitly: the covariance as fitted, unscaled.
  EfficiencyFitOptions opt;
  opt.order = fit.curve.order;
  // An explicit order skips the test and the scaling. The automatic fit's covariance is this one
  // times the scale, exactly.
  const EfficiencyFit fixed = fit_efficiency(s.points, s.cov, opt);
  EXPECT_EQ(fixed.covariance_scale, 1.0);
  for (std::size_t i = 0; i < fixed.curve.covariance.v.size(); ++i)
    EXPECT_EQ(fit.curve.covariance.v[i], fixed.curve.covariance.v[i] * fit.covariance_scale);
}

TEST(Efficiency, TwoBranchesMeetAtTheKnee) {
  const double a[] = {-5.0, -0.8, -0.2, 0.9, -1.5};  // a0 a1 a2 | b1 b2, knee 200 keV
  // A knee makes 2 x 2 + 1 = 5 coefficients.
  const EfficiencyCurve truth = true_curve(2, a, 200.0);
  const Synthetic s = make_points(truth, nullptr);
  EfficiencyFitOptions opt;
  opt.order = 2;
  opt.knee_keV = 200;
  const EfficiencyFit fit = fit_efficiency(s.points, s.cov, opt);
  ASSERT_TRUE(fit.ok) << fit.error;
  ASSERT_EQ(fit.curve.coefficients.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(fit.curve.coefficients[i], a[i], 1e-10) << i;
  // Both branches start at a_0 and use powers of ln(E / 200 keV), which is 0 at the knee, so the
  // curve is continuous there.
  EXPECT_EQ(
      efficiency_curve_formula(fit.curve),
      "ln eps = a_0 + sum a_i (ln(E / 200 keV))^i above 200 keV, a_0 + sum b_i (ln(E / 200 keV))^i below, "
      "i = 1..2");
  EXPECT_EQ(efficiency_curve_formula(true_curve(3, kTrue)),
            "ln eps = sum a_i (ln(E / 1000 keV))^i, i = 0..3");
  // Continuous at the knee.
  EXPECT_LT(rel(evaluate_efficiency(fit.curve, 200.0 * (1 - 1e-12)).efficiency,
                evaluate_efficiency(fit.curve, 200.0).efficiency),
            1e-10);
}

TEST(Efficiency, Refusals) {
  const Synthetic s = make_points(true_curve(3, kTrue), nullptr);
  struct Case {
    int order;
    double knee;
    std::size_t points;
    const char* error;
  } cases[] = {
      {6, 0, 10, "order 6 is outside 2..5"},
      {0, 0, 3, "3 points: a curve of order 2 needs at least 4"},
      {5, 0, 6, "6 points: a curve of order 5 needs at least 7"},
      {2, 100, 10, "a knee at 100 keV needs at least two points on each side"},
  };
  // Order 0 leaves the order open, and its lowest is 2. A curve needs at least one point more than
  // its coefficients, e.g. 7 for order 5. At 100 keV only the 88 keV point lies below the knee.
  for (const Case& c : cases) {
    std::vector<EfficiencyPoint> pts(s.points.begin(),
                                     s.points.begin() + static_cast<long>(c.points));
    EfficiencyFitOptions opt;
    opt.order = c.order;
    opt.knee_keV = c.knee;
    const EfficiencyFit fit = fit_efficiency(pts, efficiency_point_covariance(pts), opt);
    EXPECT_FALSE(fit.ok);
    EXPECT_EQ(fit.error, c.error);
  }
  // A point with no independent part and a twin of the same nuclide: singular covariance.
  std::vector<EfficiencyPoint> pts = s.points;
  // With no counting or independent part, the two Co points, and likewise the two Y points, carry
  // only parts they share, so their covariance rows coincide.
  for (auto& p : pts) p.rel_counting = p.rel_independent = 0;
  const EfficiencyFit fit = fit_efficiency(pts, efficiency_point_covariance(pts), {});
  EXPECT_FALSE(fit.ok);
  EXPECT_EQ(fit.error,
            "the covariance of the points is not positive definite (a point without "
            "an independent uncertainty?)");
}

// Over many seeds, the pulls of the coefficients and of predicted efficiencies have mean
// near 0 and spread near 1: the covariance the fit reports is the real one.
TEST(Efficiency, PullsOverSeeds) {
  const EfficiencyCurve truth = true_curve(3, kTrue);
  const double at[] = {100.0, 600.0, 1500.0};
  const int seeds = 400;
  // Slots 0 to 3 hold the coefficients, 4 to 6 the efficiencies at the energies in at.
  std::vector<double> sum(7, 0.0), sum2(7, 0.0);
  double chi2 = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    specstore::synth::Random r(static_cast<uint64_t>(seed));
    const Synthetic s = make_points(truth, &r);
    EfficiencyFitOptions opt;
    opt.order = 3;
    const EfficiencyFit fit = fit_efficiency(s.points, s.cov, opt);
    ASSERT_TRUE(fit.ok);
    chi2 += fit.curve.chi2;
    for (int k = 0; k < 4; ++k) {
      const double pull =
          (fit.curve.coefficients[k] - kTrue[k]) / std::sqrt(fit.curve.covariance(k, k));
      sum[k] += pull;
      sum2[k] += pull * pull;
    }
    for (int k = 0; k < 3; ++k) {
      const EfficiencyValue v = evaluate_efficiency(fit.curve, at[k]);
      const double pull = (v.efficiency - evaluate_efficiency(truth, at[k]).efficiency) / v.unc;
      sum[4 + k] += pull;
      sum2[4 + k] += pull * pull;
    }
  }
  for (int k = 0; k < 7; ++k) {
    // Population spread from the running sums.
    const double mean = sum[k] / seeds, sd = std::sqrt(sum2[k] / seeds - mean * mean);
    // 400 seeds: the mean of a unit normal within 0.15 (3 sigma), its spread within 0.11.
    EXPECT_LT(std::fabs(mean), 0.15) << k;
    EXPECT_NEAR(sd, 1.0, 0.11) << k;
  }
  // The mean chi2 should be 6, with a standard error of sqrt(2 x 6 / 400) ≈ 0.17 over 400 seeds,
  // so 0.6 is about 3.5 sigma.
  EXPECT_NEAR(chi2 / seeds, 6.0, 0.6);  // dof = 10 - 4
}

TEST(Efficiency, ChiSquaredTail) {
  const struct {
    double chi2;
    int dof;
    double p;
  } table[] = {
      {3.841458820694124, 1, 0.05},
      {2.0, 2, std::exp(-1.0)},
      {40.0, 2, std::exp(-20.0)},
      {11.070497693516351, 5, 0.05},
      {0.0, 3, 1.0},
  };
  // 3.84 and 11.07 are the 5 % points for 1 and 5 dof. For 2 dof the tail is exp(-chi2/2), and
  // chi2 = 0 leaves the whole tail, 1.
  for (const auto& t : table) EXPECT_LT(rel(chi2_upper_tail(t.chi2, t.dof), t.p), 1e-12) << t.chi2;
}

TEST(Efficiency, CurveRecordRoundTripsBitForBit) {
  specstore::synth::Random r(7);
  const Synthetic s = make_points(true_curve(3, kTrue), &r);
  EfficiencyFitOptions opt;
  opt.order = 3;
  EfficiencyFit fit = fit_efficiency(s.points, s.cov, opt);
  ASSERT_TRUE(fit.ok);
  // A quote and a newline test string escaping both ways.
  fit.curve.spectrum = "mixed \"source\"\n";
  fit.curve.library = "ENSDF";
  const std::string json = efficiency_curve_to_json(fit.curve);
  EfficiencyCurve back;
  std::string error;
  ASSERT_TRUE(efficiency_curve_from_json(json, back, error)) << error;
  EXPECT_EQ(efficiency_curve_to_json(back), json);
  for (std::size_t i = 0; i < 4; ++i) {
    // memcmp compares bit patterns, so a coefficient that prints and parses back off by one bit
    // fails.
    EXPECT_EQ(std::memcmp(&back.coefficients[i], &fit.curve.coefficients[i], sizeof(double)), 0);
    for (std::size_t j = 0; j < 4; ++j)
      EXPECT_EQ(back.covariance(i, j), fit.curve.covariance(i, j));
  }
  EXPECT_EQ(back.spectrum, "mixed \"source\"\n");
  EXPECT_EQ(back.dof, 6);

  // A valid prefix of order 2, so the records below must carry 3 coefficients and a 3 x 3
  // covariance.
  const std::string fmt =
      "{\"format\":\"spectools efficiency curve 1\",\"e0_keV\":1000,\"order\":2,\"knee_keV\":0,";
  const struct {
    std::string text, error;
  } bad[] = {
      {"", "not a curve record: JSON unreadable at byte 0"},
      {"{} x", "not a curve record: JSON unreadable at byte 3"},
      {"[1]", "not a curve record: not an object"},
      {"{\"format\":\"other\"}",
       "not a curve record: format is not 'spectools efficiency curve 1'"},
      {fmt + "\"coefficients\":[1,2],\"covariance\":[]}",
       "not a curve record: coefficients missing or not 3 numbers"},
      {fmt + "\"coefficients\":[1,2,3],\"covariance\":[[1,0,0],[0,1,0]]}",
       "not a curve record: covariance missing or not 3 rows"},
      {fmt +
           "\"coefficients\":[1,2,3],\"covariance\":[[1,0,0],[0,1,0],[0,0,-1]],\"energy_min_keV\":1,\"energy_max_keV\":2}",
       "not a curve record: a variance is negative"},
      {std::string(100, '[') + std::string(100, ']'),
       "not a curve record: JSON unreadable at byte 17"},
  };
  // The last case, 100 nested brackets, is refused at byte 17, well before the nesting ends.
  for (const auto& b : bad) {
    EXPECT_FALSE(efficiency_curve_from_json(b.text, back, error)) << b.text;
    EXPECT_EQ(error, b.error);
  }
}

}  // namespace
