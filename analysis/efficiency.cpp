/*
 * Fits a detector efficiency curve, ln eps as a polynomial in ln E with an optional knee that
 * splits it into two branches sharing the constant term, to points derived from certificate lines,
 * and stores the curve as a small JSON record. make_efficiency_point and
 * efficiency_point_covariance build the points and their relative covariance; fit_efficiency
 * inverts that covariance, runs generalised least squares for rising orders until the chi-squared
 * test passes, then computes normalised and leave-one-out residuals. evaluate_efficiency and the
 * covariance functions use efficiency_basis, the same design row the fit uses, so the coefficient
 * order must match it. The JSON writer and reader must agree on the format tag and the member
 * names.
 */
#include "analysis/efficiency.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "analysis/decay.h"

namespace analysis {
namespace {

using Rows = std::vector<std::vector<double>>;

// Result of gls: parameters a, their covariance c = (G' W G)^-1, and chi-squared of the residuals;
// ok is false when the normal matrix cannot be inverted.
struct Gls {
  bool ok = false;
  std::vector<double> a;
  Matrix c;
  double chi2 = 0;
};

// Generalised least squares: y = G a with covariance V. a = (G' W G)^-1 G' W y, W = V^-1.
Gls gls(const Rows& g, std::span<const double> y, const Matrix& w) {
  Gls out;
  const std::size_t n = g.size(), p = n ? g[0].size() : 0;
  Matrix normal(p);
  std::vector<double> rhs(p, 0.0);
  // W may be full, so every pair (i, j) contributes; zero weights, as between uncorrelated points,
  // are skipped.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double wij = w(i, j);
      if (wij == 0.0) continue;
      for (std::size_t k = 0; k < p; ++k) {
        rhs[k] += g[i][k] * wij * y[j];
        for (std::size_t l = 0; l < p; ++l) normal(k, l) += g[i][k] * wij * g[j][l];
      }
    }
  if (!invert_spd(normal, out.c)) return out;
  out.a.assign(p, 0.0);
  for (std::size_t k = 0; k < p; ++k)
    for (std::size_t l = 0; l < p; ++l) out.a[k] += out.c(k, l) * rhs[l];
  // chi2 = r' W r with residuals r = y - G a.
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) {
    double f = 0;
    for (std::size_t k = 0; k < p; ++k) f += g[i][k] * out.a[k];
    r[i] = y[i] - f;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) out.chi2 += r[i] * w(i, j) * r[j];
  out.ok = true;
  return out;
}

// Runs over a; b must be at least as long.
double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// b' C b2
double quad(const Matrix& c, std::span<const double> b, std::span<const double> b2) {
  double s = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    for (std::size_t j = 0; j < b2.size(); ++j) s += b[i] * c(i, j) * b2[j];
  return s;
}

// With a knee the constant is shared and each side has its own terms of each order: order 3 gives
// 4 parameters without a knee, 7 with.
int parameter_count(int order, double knee) { return knee > 0 ? 2 * order + 1 : order + 1; }

// Regularised lower incomplete gamma P(a, x) by its series, upper Q(a, x) by Lentz's
// continued fraction; the usual split at x = a + 1.
double gamma_q(double a, double x) {
  // Q(a, 0) is 1; negative x is treated the same.
  if (x <= 0) return 1.0;
  const double lg = std::lgamma(a);
  if (x < a + 1.0) {
    double sum = 1.0 / a, term = sum, ap = a;
    for (int n = 0; n < 1000; ++n) {
      ap += 1.0;
      term *= x / ap;
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
    }
    // The series gives P, so Q is its complement.
    return 1.0 - sum * std::exp(-x + a * std::log(x) - lg);
  }
  const double tiny = 1e-300;
  // tiny keeps the continued fraction's denominators from reaching zero.
  double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < 1e-16) break;
  }
  return std::exp(-x + a * std::log(x) - lg) * h;
}

// to_chars without a format gives the shortest text that reads back to the same double, so written
// curves round-trip exactly.
std::string number_text(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Quotes, backslashes and control bytes are escaped; bytes 0x80 and above pass through unchanged.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A JSON value, enough for the curve's layout.
struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<Json> items;
  // Members keep file order; member() returns the first of duplicate keys.
  std::vector<std::pair<std::string, Json>> members;
  const Json* member(std::string_view key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
};

// Recursive-descent reader; nesting is bounded so that no text can exhaust the stack.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}
  bool read(Json& out, std::string& error) {
    // After the value only whitespace may remain; the error reports the byte offset where reading
    // stopped.
    if (!value(out, 0) || (skip(), pos_ != s_.size())) {
      error = "not a curve record: JSON unreadable at byte " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  static constexpr int kMaxDepth = 16;
  void skip() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool string(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/': c = e; break;
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            if (pos_ + 4 > s_.size()) return false;
            unsigned v = 0;
            const auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, v, 16);
            if (r.ptr != s_.data() + pos_ + 4 || v > 0x7f) return false;  // ASCII only
            pos_ += 4;
            c = static_cast<char>(v);
            break;
          }
          default: return false;
        }
      }
      out += c;
    }
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  bool value(Json& v, int depth) {
    // Each object or array level adds one, so values nested deeper than 16 levels fail.
    if (depth > kMaxDepth) return false;
    skip();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      v.type = Json::kObject;
      ++pos_;
      skip();
      // An empty object; otherwise members follow, separated by commas, and a trailing comma is
      // not accepted.
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        skip();
        std::string key;
        if (!string(key)) return false;
        skip();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        Json item;
        if (!value(item, depth + 1)) return false;
        v.members.emplace_back(std::move(key), std::move(item));
        skip();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
        return false;
      }
    }
    if (c == '[') {
      v.type = Json::kArray;
      ++pos_;
      skip();
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        Json item;
        if (!value(item, depth + 1)) return false;
        v.items.push_back(std::move(item));
        skip();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
        return false;
      }
    }
    if (c == '"') {
      v.type = Json::kString;
      return string(v.text);
    }
    // Literals are matched before numbers, so anything else is handed to from_chars.
    if (literal("true")) {
      v.type = Json::kBool;
      v.boolean = true;
      return true;
    }
    if (literal("false")) {
      v.type = Json::kBool;
      return true;
    }
    if (literal("null")) {
      v.type = Json::kNull;
      return true;
    }
    v.type = Json::kNumber;
    const auto r = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v.number);
    // A number must consume at least one character; pos_ then moves to where parsing stopped.
    if (r.ec != std::errc() || r.ptr == s_.data() + pos_) return false;
    pos_ = static_cast<std::size_t>(r.ptr - s_.data());
    return true;
  }
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The exact format tag the reader requires; a record with any other tag is refused.
constexpr std::string_view kCurveFormat = "spectools efficiency curve 1";

}  // namespace

EfficiencyPoint make_efficiency_point(const CertificateLine& line, double area, double area_unc,
                                      double start, double live_s, double real_s) {
  EfficiencyPoint p;
  p.nuclide = line.nuclide;
  p.energy_keV = line.energy_keV;
  // elapsed is the time from the certificate's reference time to the start of the count.
  const DecayFactor d = decay_factor(line.half_life_s, start - line.reference_time, real_s);
  // Example: area 10000 counts, rate 100 per second, decay factor 0.5 and 1000 s live time give
  // 10000 / (100 x 0.5 x 1000) = 0.2.
  p.efficiency = area / (line.rate * d.factor * live_s);
  p.rel_counting = area_unc / area;
  // Both parts are uncorrelated between points, so they combine in quadrature.
  p.rel_independent = std::sqrt(line.rel_independent * line.rel_independent +
                                line.rel_emission * line.rel_emission);
  p.rel_nuclide = line.rel_nuclide;
  p.rel_common = line.rel_common;
  // eps is inversely proportional to the decay factor: its relative change is -ln_slope u.
  p.rel_half_life = -d.ln_slope * line.half_life_unc_s;
  return p;
}

Matrix efficiency_point_covariance(std::span<const EfficiencyPoint> pts) {
  Matrix v(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (std::size_t j = 0; j < pts.size(); ++j) {
      // Relative uncertainties of eps are, to first order, absolute ones of ln eps, so this matrix
      // has the form fit_efficiency takes as cov_ln. The common part links every pair; a nuclide's
      // correlated part and its half-life part link points of the same nuclide; counting and
      // independent parts sit only on the diagonal. Example: two lines of one nuclide with
      // rel_nuclide 0.01, rel_common 0.005 and no half-life part share 0.0001 + 0.000025 =
      // 0.000125.
      double c = pts[i].rel_common * pts[j].rel_common;
      if (pts[i].nuclide == pts[j].nuclide)
        c += pts[i].rel_nuclide * pts[j].rel_nuclide + pts[i].rel_half_life * pts[j].rel_half_life;
      if (i == j)
        c += pts[i].rel_counting * pts[i].rel_counting +
             pts[i].rel_independent * pts[i].rel_independent;
      v(i, j) = c;
    }
  return v;
}

std::string efficiency_curve_formula(const EfficiencyCurve& c) {
  char buf[200];
  if (c.knee_keV > 0)
    std::snprintf(
        buf, sizeof buf,
        "ln eps = a_0 + sum a_i (ln(E / %g keV))^i above %g keV, a_0 + sum b_i (ln(E / %g keV))^i "
        "below, i = 1..%d",
        c.knee_keV, c.knee_keV, c.knee_keV, c.order);
  else
    std::snprintf(buf, sizeof buf, "ln eps = sum a_i (ln(E / %g keV))^i, i = 0..%d", c.e0_keV,
                  c.order);
  return buf;
}

std::vector<double> efficiency_basis(const EfficiencyCurve& curve, double energy_keV) {
  const int n = curve.order;
  std::vector<double> b(static_cast<std::size_t>(parameter_count(n, curve.knee_keV)), 0.0);
  // With a knee, u = ln(E / knee), so both branches equal a_0 at the knee; without one, u = ln(E /
  // e0).
  const double x = std::log(energy_keV / curve.e0_keV);
  const double xk = curve.knee_keV > 0 ? std::log(curve.knee_keV / curve.e0_keV) : 0.0;
  const double u = x - xk;
  b[0] = 1.0;
  const bool low = curve.knee_keV > 0 && energy_keV < curve.knee_keV;
  double power = 1.0;
  for (int i = 1; i <= n; ++i) {
    power *= u;
    // Above the knee (or without one) the powers fill indices 1..n, below it n+1..2n, leaving the
    // other side's entries 0: order 2, knee 200 keV and E = 100 keV give [1, 0, 0, ln 0.5, (ln
    // 0.5)^2].
    b[static_cast<std::size_t>(low ? n + i : i)] = power;
  }
  return b;
}

EfficiencyValue evaluate_efficiency(const EfficiencyCurve& curve, double energy_keV) {
  EfficiencyValue v;
  const std::vector<double> b = efficiency_basis(curve, energy_keV);
  v.efficiency = std::exp(dot(curve.coefficients, b));
  // The variance b' C b is clamped at zero against rounding; unc is the first-order absolute
  // uncertainty.
  v.ln_unc = std::sqrt(std::fmax(0.0, quad(curve.covariance, b, b)));
  v.unc = v.efficiency * v.ln_unc;
  // Energies outside the fitted points' range are flagged, not refused.
  v.extrapolated = energy_keV < curve.energy_min_keV || energy_keV > curve.energy_max_keV;
  return v;
}

Matrix efficiency_ln_covariance(const EfficiencyCurve& curve, std::span<const double> energies) {
  Matrix out(energies.size());
  std::vector<std::vector<double>> b;
  for (double e : energies) b.push_back(efficiency_basis(curve, e));
  for (std::size_t i = 0; i < b.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) out(i, j) = quad(curve.covariance, b[i], b[j]);
  return out;
}

Matrix efficiency_covariance(const EfficiencyCurve& curve, std::span<const double> energies) {
  Matrix out = efficiency_ln_covariance(curve, energies);
  std::vector<double> eps;
  for (double e : energies) eps.push_back(evaluate_efficiency(curve, e).efficiency);
  for (std::size_t i = 0; i < eps.size(); ++i)
    for (std::size_t j = 0; j < eps.size(); ++j) out(i, j) *= eps[i] * eps[j];
  return out;
}

double chi2_upper_tail(double chi2, int dof) {
  if (dof < 1) return std::nan("");
  // The chi-squared survival function for dof degrees is Q(dof/2, chi2/2); chi2 = 2 with dof = 2
  // gives e^-1, about 0.37.
  return gamma_q(dof / 2.0, chi2 / 2.0);
}

EfficiencyFit fit_efficiency(std::span<const EfficiencyPoint> pts, const Matrix& cov_ln,
                             const EfficiencyFitOptions& options) {
  EfficiencyFit fit;
  const std::size_t n = pts.size();
  if (cov_ln.n != n) {
    fit.error = "covariance size differs from the number of points";
    return fit;
  }
  for (const EfficiencyPoint& p : pts)
    if (!(p.efficiency > 0) || !std::isfinite(p.efficiency) || !(p.energy_keV > 0)) {
      fit.error = "efficiency at " + number_text(p.energy_keV) + " keV is not positive and finite";
      return fit;
    }
  if (options.knee_keV < 0 || !std::isfinite(options.knee_keV)) {
    fit.error = "knee energy must be positive";
    return fit;
  }
  // Order 0 asks for the automatic search over kMinEfficiencyOrder..kMaxEfficiencyOrder.
  if (options.order != 0 &&
      (options.order < kMinEfficiencyOrder || options.order > kMaxEfficiencyOrder)) {
    fit.error = "order " + std::to_string(options.order) + " is outside 2..5";
    return fit;
  }
  if (options.knee_keV > 0) {
    int below = 0, above = 0;
    // A point exactly at the knee counts as above it.
    for (const EfficiencyPoint& p : pts) (p.energy_keV < options.knee_keV ? below : above)++;
    if (below < 2 || above < 2) {
      fit.error = "a knee at " + number_text(options.knee_keV) +
                  " keV needs at least two points on each side";
      return fit;
    }
  }
  Matrix w;
  // The same W serves every order tried.
  if (!invert_spd(cov_ln, w)) {
    fit.error =
        "the covariance of the points is not positive definite (a point without "
        "an independent uncertainty?)";
    return fit;
  }
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::log(pts[i].efficiency);

  EfficiencyCurve proto;
  proto.knee_keV = options.knee_keV;
  proto.points = static_cast<int>(n);
  // The fitted range, later used to flag extrapolation.
  proto.energy_min_keV = proto.energy_max_keV = n ? pts[0].energy_keV : 0;
  for (const EfficiencyPoint& p : pts) {
    proto.energy_min_keV = std::fmin(proto.energy_min_keV, p.energy_keV);
    proto.energy_max_keV = std::fmax(proto.energy_max_keV, p.energy_keV);
  }
  // Design rows for a given order, using proto's knee and e0.
  auto design = [&](int order) {
    EfficiencyCurve c = proto;
    c.order = order;
    Rows g;
    for (const EfficiencyPoint& p : pts) g.push_back(efficiency_basis(c, p.energy_keV));
    return g;
  };

  const int lo = options.order ? options.order : kMinEfficiencyOrder;
  const int hi = options.order ? options.order : kMaxEfficiencyOrder;
  int chosen = 0;
  Gls best;
  std::map<int, Gls> fits;
  for (int order = lo; order <= hi; ++order) {
    const int np = parameter_count(order, options.knee_keV);
    // At least one degree of freedom is required; higher orders need still more points, so the
    // search ends here.
    if (static_cast<int>(n) < np + 1) break;
    Gls g = gls(design(order), y, w);
    // An order whose normal matrix cannot be inverted is skipped without a trial.
    if (!g.ok) continue;
    OrderTrial t{order, g.chi2, static_cast<int>(n) - np, 0};
    t.p = chi2_upper_tail(g.chi2, t.dof);
    fit.trials.push_back(t);
    fits[order] = g;
    // A fixed order is taken whatever its p-value; the search takes the lowest order with p at
    // least p_min.
    if (options.order || t.p >= options.p_min) {
      chosen = order;
      break;
    }
  }
  // Reached when even the lowest order lacks points, or when no order tried could be inverted.
  if (fit.trials.empty()) {
    const int np = parameter_count(lo, options.knee_keV);
    fit.error = std::to_string(n) + " points: a curve of order " + std::to_string(lo) +
                (options.knee_keV > 0 ? " with a knee" : "") + " needs at least " +
                std::to_string(np + 1);
    return fit;
  }
  if (chosen == 0) {
    // No order passes: keep the one that fits best by its p-value, and say so.
    const OrderTrial* top = &fit.trials[0];
    for (const OrderTrial& t : fit.trials)
      if (t.p > top->p) top = &t;
    chosen = top->order;
    fit.notes.push_back("no order passes the chi-squared test (P >= " + number_text(options.p_min) +
                        "); order " + std::to_string(chosen) +
                        " fits best, its covariance scaled by "
                        "chi-squared per degree of freedom " +
                        number_text(top->chi2 / top->dof));
    fit.covariance_scale = top->chi2 / top->dof;
  }
  best = fits[chosen];
  // The chosen order always has a trial, so this search finds one.
  const OrderTrial& trial = *std::find_if(fit.trials.begin(), fit.trials.end(),
                                          [&](const OrderTrial& t) { return t.order == chosen; });
  fit.p_value = trial.p;
  fit.curve = proto;
  fit.curve.order = chosen;
  fit.curve.coefficients = best.a;
  fit.curve.covariance = best.c;
  if (fit.covariance_scale != 1.0)
    for (double& v : fit.curve.covariance.v) v *= fit.covariance_scale;
  fit.curve.chi2 = best.chi2;
  fit.curve.dof = trial.dof;

  const Rows g = design(chosen);
  const std::size_t np = g[0].size();
  fit.points.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    PointResult& pr = fit.points[j];
    const double f = dot(best.a, g[j]);
    pr.fitted = std::exp(f);
    // Variance of the residual y - G a: V - G C G' on the diagonal.
    const double vr = cov_ln(j, j) - quad(best.c, g[j], g[j]);
    pr.residual_sigma = vr > 0 ? (y[j] - f) / std::sqrt(vr) : 0.0;
    // The remaining n - 1 points must still determine np parameters.
    if (n - 1 < np) continue;
    // Leave point j out.
    Rows gj;
    std::vector<double> yj;
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < n; ++i)
      if (i != j) {
        gj.push_back(g[i]);
        yj.push_back(y[i]);
        keep.push_back(i);
      }
    // V restricted to the kept points, in their order in keep.
    Matrix vj(n - 1), wj;
    for (std::size_t a = 0; a < n - 1; ++a)
      for (std::size_t b = 0; b < n - 1; ++b) vj(a, b) = cov_ln(keep[a], keep[b]);
    if (!invert_spd(vj, wj)) continue;
    const Gls l = gls(gj, yj, wj);
    if (!l.ok) continue;
    // Prediction of ln eps at point j from the fit without it; vpred is its variance from that
    // fit's parameters.
    const double pred = dot(l.a, g[j]);
    const double vpred = quad(l.c, g[j], g[j]);
    // The prediction is K y_-j with K = g_j' C_-j G_-j' W_-j; var(y_j - pred) =
    // V_jj - 2 K V_-j,j + g_j' C_-j g_j.
    std::vector<double> cg(np, 0.0);  // C_-j g_j
    for (std::size_t a = 0; a < np; ++a)
      for (std::size_t b = 0; b < np; ++b) cg[a] += l.c(a, b) * g[j][b];
    double kv = 0;
    for (std::size_t a = 0; a < n - 1; ++a) {
      double ka = 0;  // (K)_a = sum_b (G_-j C_-j g_j)_b W_-j(b, a)
      for (std::size_t b = 0; b < n - 1; ++b) ka += dot(gj[b], cg) * wj(b, a);
      kv += ka * cov_ln(keep[a], j);
    }
    // The covariance between y_j and the other points enters through kv, so correlated points are
    // not treated as independent.
    const double vd = cov_ln(j, j) - 2.0 * kv + vpred;
    pr.loo = true;
    pr.loo_efficiency = std::exp(pred);
    // loo_unc carries only the prediction's own uncertainty, while loo_sigma uses the full
    // difference variance vd.
    pr.loo_unc = pr.loo_efficiency * std::sqrt(std::fmax(0.0, vpred));
    pr.loo_sigma = vd > 0 ? (y[j] - pred) / std::sqrt(vd) : 0.0;
  }
  fit.ok = true;
  return fit;
}

std::string efficiency_curve_to_json(const EfficiencyCurve& c) {
  // Member order is fixed and numbers use number_text, so a curve read back by
  // efficiency_curve_from_json gives the same doubles.
  std::string s = "{\"format\":" + json_string(kCurveFormat);
  s += ",\"e0_keV\":" + number_text(c.e0_keV);
  s += ",\"order\":" + std::to_string(c.order);
  s += ",\"knee_keV\":" + number_text(c.knee_keV);
  s += ",\"coefficients\":[";
  for (std::size_t i = 0; i < c.coefficients.size(); ++i)
    s += (i ? "," : "") + number_text(c.coefficients[i]);
  s += "],\"covariance\":[";
  for (std::size_t i = 0; i < c.covariance.n; ++i) {
    s += i ? ",[" : "[";
    for (std::size_t j = 0; j < c.covariance.n; ++j)
      s += (j ? "," : "") + number_text(c.covariance(i, j));
    s += "]";
  }
  s += "],\"energy_min_keV\":" + number_text(c.energy_min_keV);
  s += ",\"energy_max_keV\":" + number_text(c.energy_max_keV);
  s += ",\"chi2\":" + number_text(c.chi2);
  s += ",\"dof\":" + std::to_string(c.dof);
  s += ",\"points\":" + std::to_string(c.points);
  s += ",\"spectrum\":" + json_string(c.spectrum);
  s += ",\"certificate\":" + json_string(c.certificate);
  s += ",\"library\":" + json_string(c.library);
  s += ",\"created\":" + json_string(c.created);
  return s + "}";
}

bool efficiency_curve_from_json(std::string_view text, EfficiencyCurve& out, std::string& error) {
  Json root;
  if (!JsonReader(text).read(root, error)) return false;
  auto bad = [&](const std::string& what) {
    error = "not a curve record: " + what;
    return false;
  };
  if (root.type != Json::kObject) return bad("not an object");
  const Json* format = root.member("format");
  // The tag is checked first, before any other member.
  if (!format || format->type != Json::kString || format->text != kCurveFormat)
    return bad("format is not '" + std::string(kCurveFormat) + "'");
  EfficiencyCurve c;
  auto num = [&](const char* key, double& v) {
    const Json* m = root.member(key);
    if (!m || m->type != Json::kNumber || !std::isfinite(m->number)) return false;
    v = m->number;
    return true;
  };
  auto str = [&](const char* key, std::string& v) {
    const Json* m = root.member(key);
    if (m && m->type == Json::kString) v = m->text;
  };
  double order = 0, dof = 0, points = 0;
  if (!num("e0_keV", c.e0_keV) || !(c.e0_keV > 0)) return bad("e0_keV missing or not positive");
  // order must be a whole number from 1 to kMaxEfficiencyOrder.
  if (!num("order", order) || order != std::floor(order) || order < 1 ||
      order > kMaxEfficiencyOrder)
    return bad("order missing or outside 1..5");
  c.order = static_cast<int>(order);
  if (!num("knee_keV", c.knee_keV) || c.knee_keV < 0) return bad("knee_keV missing or negative");
  // The knee decides how many coefficients and covariance rows the record must hold.
  const std::size_t np = static_cast<std::size_t>(parameter_count(c.order, c.knee_keV));
  const Json* coef = root.member("coefficients");
  if (!coef || coef->type != Json::kArray || coef->items.size() != np)
    return bad("coefficients missing or not " + std::to_string(np) + " numbers");
  for (const Json& v : coef->items) {
    if (v.type != Json::kNumber || !std::isfinite(v.number))
      return bad("a coefficient is not a number");
    c.coefficients.push_back(v.number);
  }
  const Json* cov = root.member("covariance");
  if (!cov || cov->type != Json::kArray || cov->items.size() != np)
    return bad("covariance missing or not " + std::to_string(np) + " rows");
  c.covariance = Matrix(np);
  for (std::size_t i = 0; i < np; ++i) {
    const Json& row = cov->items[i];
    if (row.type != Json::kArray || row.items.size() != np)
      return bad("a covariance row has the wrong size");
    for (std::size_t j = 0; j < np; ++j) {
      if (row.items[j].type != Json::kNumber || !std::isfinite(row.items[j].number))
        return bad("a covariance element is not a number");
      c.covariance(i, j) = row.items[j].number;
    }
  }
  // Only the diagonal is checked for sign; otherwise the covariance is taken as written.
  for (std::size_t i = 0; i < np; ++i)
    if (!(c.covariance(i, i) >= 0)) return bad("a variance is negative");
  if (!num("energy_min_keV", c.energy_min_keV) || !num("energy_max_keV", c.energy_max_keV))
    return bad("energy range missing");
  // These members are optional: a missing or non-number one leaves its default.
  num("chi2", c.chi2);
  num("dof", dof);
  num("points", points);
  c.dof = static_cast<int>(dof);
  c.points = static_cast<int>(points);
  str("spectrum", c.spectrum);
  str("certificate", c.certificate);
  str("library", c.library);
  str("created", c.created);
  // out changes only when the whole record has been read.
  out = std::move(c);
  return true;
}

}  // namespace analysis
