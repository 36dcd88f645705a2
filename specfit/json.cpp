// The fit record writer. It reads the shared records after the run (or at the point where
// the run ended), builds the document with nlohmann::json and writes it through a
// temporary file renamed into place.
#include "specfit/json.h"

#include "base/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/regionfit.h"
#include "specfit/background.h"
#include "specfit/calibration.h"
#include "specfit/channels.h"
#include "specfit/engines.h"
#include "specfit/fpmath.h"
#include "specfit/limits.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/args.h"
#include "spectools/version.h"
#include "store/ccfile.h"
#include "store/client.h"
#include "store/errout.h"

namespace specfit {
namespace {

using json = nlohmann::ordered_json;

// Format of the record; a reader refuses another.
constexpr int kFormatVersion = 1;
// Length of the calibration's free text and units fields as the store client fills them.
constexpr int kCalField = 20;
// Width through which an argument value is seen (the argument lookup's window).
constexpr int kValueWidth = spectools::kArgWindow;

struct RecordState {
  bool wanted = false;
  bool written = false;
  std::string path;
  size_t said_from = 0;  // bytes of the run's standard error before jsonbegin
  RunStep step = RunStep::Connect;
  bool exit_hook = false;  // at_exit registered
  int argc = 0;
};

RecordState& rs() {
  static RecordState s;
  return s;
}

std::string trimmed(const char* field, size_t n) {
  while (n > 0 && static_cast<unsigned char>(field[n - 1]) <= 32) --n;
  return std::string(field, n);
}

// The value of a keyword option as given, or nothing when absent.
std::optional<std::string> given(std::string_view key) {
  char value[kValueWidth];
  int32_t len = kValueWidth;
  if (spectools::txtin(key, static_cast<int32_t>(key.size()), std::span<char>(value, kValueWidth),
                       len) != 0)
    return std::nullopt;
  return std::string(value, static_cast<size_t>(std::max(len, 0)));
}

// The integers given after a list keyword ("limit", "guess"), as texts, as the lookup
// takes them: consecutive values until one is no integer.
json given_list(std::string_view key) {
  std::vector<std::string> out;
  int32_t v = 0;
  while (spectools::intin(key, static_cast<int32_t>(key.size()), v) == 0)
    out.push_back(std::to_string(v));
  if (out.empty() && !given(key)) return nullptr;
  return out;
}

// A single-precision value as a JSON number in its shortest form that reads back to the
// same float (the float's shortest decimal, carried in a double that prints the same).
json real(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0.0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

const char* nonfinite_word(float v) { return std::isnan(v) ? "nan" : v > 0.0f ? "inf" : "-inf"; }

// Sets obj[key] to the value, and obj[key_nonfinite] when it is not finite.
void put(json& obj, const std::string& key, float v) {
  obj[key] = real(v);
  if (!std::isfinite(v)) obj[key + "_nonfinite"] = nonfinite_word(v);
}

void put_list(json& obj, const std::string& key, const std::vector<float>& values) {
  json list = json::array(), words = json::array();
  bool any = false;
  for (float v : values) {
    list.push_back(real(v));
    if (std::isfinite(v)) {
      words.push_back(nullptr);
    } else {
      words.push_back(nonfinite_word(v));
      any = true;
    }
  }
  obj[key] = list;
  if (any) obj[key + "_nonfinite"] = words;
}

json quantity(float value, float unscaled, float scaled) {
  json q = json::object();
  put(q, "value", value);
  put(q, "error_unscaled", unscaled);
  put(q, "error_scaled", scaled);
  return q;
}

// A quantity whose error the fit does not estimate.
json bare_quantity(float value) {
  json q = json::object();
  put(q, "value", value);
  q["error_unscaled"] = nullptr;
  q["error_scaled"] = nullptr;
  q["error_note"] = "not estimated by the fit";
  return q;
}

std::string name8(const char* table, int32_t code, int32_t count) {
  if (code < 1 || code > count) return "";
  return trimmed(table + (code - 1) * 8, 8);
}

json coded(const char* table, int32_t code, int32_t count) {
  return json{{"code", code}, {"name", name8(table, code, count)}};
}

bool spectrum_known() { return chnmk1.specid(1) != 0 || chnmk1.specid(2) != 0; }

store::Ident ident() {
  return store::Ident{static_cast<int16_t>(chnmk1.specid(1)),
                      static_cast<int16_t>(chnmk1.specid(2))};
}

json options_part() {
  json o = json::object();
  auto keyword = [&](const char* key, const char* table, int32_t code, int32_t count) {
    const auto g = given(key);
    o[key] = {{"given", g ? json(*g) : json(nullptr)},
              {"code", code},
              {"name", name8(table, code, count)}};
  };
  const auto sp = given("spectrum");
  o["spectrum"] = {{"given", sp ? json(*sp) : json(nullptr)}};
  keyword("bgtype", outxt1.bgnames, bgcom1.bgtype, kBackgroundTypeCount);
  keyword("weighting", outxt1.wgtnames, bgcom1.wgttype, 4);
  const auto order = given("order");
  o["order"] = {{"given", order ? json(*order) : json(nullptr)},
                {"value", bgcom1.ncoef > 0 ? bgcom1.ncoef - 1 : 0}};
  keyword("peaktype", outxt1.pknames, bgcom1.pktype, 3);
  const auto peaks = given("peaks");
  o["peaks"] = {{"given", peaks ? json(*peaks) : json(nullptr)}, {"value", bgcom1.npeaks}};
  keyword("centroid", outxt1.cennames, bgcom1.cenmode, 2);
  keyword("shape", outxt2.shpnames, bgcom1.shapeopt, 4);
  const auto sf = given("shapesfile");
  o["shapesfile"] = {
      {"given", sf ? json(*sf) : json(nullptr)},
      {"value", sfile.sfnamelen > 0
                    ? json(trimmed(sfile.sfname, static_cast<size_t>(sfile.sfnamelen)))
                    : json(nullptr)}};
  json guesses = json::array();
  for (int32_t i = 1; i <= bgcom1.npeaks && i <= kMaxPeaks; ++i) guesses.push_back(guest.guess(i));
  o["guess"] = {{"given", given_list("guess")},
                {"value", bgcom1.cenmode == cen::kLightpen ? guesses : json(nullptr)}};
  o["limit"] = {{"given", given_list("limit")}};
  const auto engine = given("engine");
  o["engine"] = {{"given", engine ? json(*engine) : json(nullptr)},
                 {"code", engcom.engine},
                 {"name", name8(std::string(kEngineNames).c_str(), engcom.engine, 3)}};
  o["json"] = {{"given", rs().path}};
  return o;
}

json calibration_part() {
  if (!spectrum_known()) return nullptr;
  char text[store::kCalTextLength];
  int32_t status = 0;
  store::srcal(ident(), std::span<char>(text, sizeof text), store::kCalTextLength, status);
  if (status != 0) return nullptr;
  char comment[kCalField], units[kCalField];
  int32_t ncal = 0;
  float c[Calibration::kReals] = {};
  store::sdcal(std::string_view(text, sizeof text), store::kCalTextLength,
               std::span<char>(comment, sizeof comment), std::span<char>(units, sizeof units), ncal,
               c, status);
  if (status != 0 || ncal == 0) return nullptr;
  const Calibration k = Calibration::unpack(c);
  json cal = json::object();
  cal["units"] = trimmed(units, sizeof units);
  put_list(cal, "coefficients", {k.c0, k.c1, k.c2, k.c3});
  put_list(cal, "errors", {k.s0, k.s1, k.s2, k.s3});
  json r = json::object();
  put(r, "r01", k.r01);
  put(r, "r02", k.r02);
  put(r, "r03", k.r03);
  put(r, "r12", k.r12);
  put(r, "r13", k.r13);
  put(r, "r23", k.r23);
  cal["correlations"] = r;
  cal["has_errors"] = k.has_errors();
  return cal;
}

json background_part() {
  const int32_t t = bgcom1.bgtype;
  const BackgroundType& row = background_type(t);
  if (row.curve == Curve::kNone) return nullptr;
  const auto& p = bgcom2.bgpar;
  json b = json::object();
  b["type"] = coded(outxt1.bgnames, t, kBackgroundTypeCount);
  b["abscissa"] = {{"origin", real(nrmfac.xorig)}, {"scale", real(nrmfac.xscale)}};
  std::vector<float> coef, err;
  std::vector<std::vector<float>> corr;
  if (row.curve == Curve::kTwoLines) {  // a0 a1 (left), b0 b1 (right)
    coef = {p(1), p(2), p(8), p(9)};
    err = {p(3), p(4), p(10), p(11)};
    corr = {{1.0f, p(5), 0.0f, 0.0f},
            {p(5), 1.0f, 0.0f, 0.0f},
            {0.0f, 0.0f, 1.0f, p(12)},
            {0.0f, 0.0f, p(12), 1.0f}};
  } else if (row.curve == Curve::kPolynomial) {  // c0..c3
    coef = {p(1), p(2), p(3), p(4)};
    err = {p(5), p(6), p(7), p(8)};
    corr = {{1.0f, p(9), p(10), p(11)},
            {p(9), 1.0f, p(12), p(13)},
            {p(10), p(12), 1.0f, p(14)},
            {p(11), p(13), p(14), 1.0f}};
  } else {  // A, k; the correlation is that of ln A and k
    coef = {p(1), p(2)};
    err = {p(5), p(6)};
    corr = {{1.0f, p(9)}, {p(9), 1.0f}};
  }
  put_list(b, "coefficients", coef);
  put_list(b, "errors", err);
  json rows = json::array();
  for (const auto& row : corr) {
    json r = json::array();
    for (float v : row) r.push_back(real(v));
    rows.push_back(r);
  }
  b["correlations"] = rows;
  // A singular fit leaves not-a-number correlations: say which, row by row.
  bool any = false;
  json words = json::array();
  for (const auto& row : corr) {
    json w = json::array();
    for (float v : row) {
      w.push_back(std::isfinite(v) ? json(nullptr) : json(nonfinite_word(v)));
      any = any || !std::isfinite(v);
    }
    words.push_back(w);
  }
  if (any) b["correlations_nonfinite"] = words;
  put(b, "chi2_lower", bgcom2.bgchi2);
  if (two_sided(row)) put(b, "chi2_upper", bgcom2.bgchi2u);
  else b["chi2_upper"] = nullptr;
  put(b, "y1", chnmk2.ybglo);
  if (two_sided(row)) put(b, "y2", chnmk2.ybghi);
  else b["y2"] = nullptr;
  return b;
}

// Plain words for each error code of the peak fit.
std::string meaning(int32_t code) {
  return std::string(analysis::fit_code_meaning(static_cast<analysis::FitCode>(code)));
}

json peak_fit_part() {
  const bool peaks_fitted = bgcom1.pktype == pk::kGauss || bgcom1.pktype == pk::kSkewgaus;
  if (!peaks_fitted || rs().step <= RunStep::PeakFit) return nullptr;
  json f = json::object();
  f["type"] = coded(outxt1.pknames, bgcom1.pktype, 3);
  put(f, "chi2", bgcom2.pkchi2);
  f["error_code"] = engcom.fitierr;
  f["iterations"] = engcom.fititer;
  const std::string w = trimmed(outxt1.warntext, kWarnLength);
  if (w.empty()) f["warning"] = nullptr;
  else f["warning"] = {{"text", w}, {"meaning", meaning(engcom.fitierr)}};
  f["errors_printed"] = "scaled";
  return f;
}

json peaks_part() {
  json list = json::array();
  if (rs().step < RunStep::Report) return list;
  const bool fitted = bgcom1.pktype != pk::kNone;
  const int32_t npk = fitted ? bgcom1.npeaks : 1;
  for (int32_t k = 1; k <= npk && k <= kMaxPeaks; ++k) {
    json p = json::object();
    p["number"] = k;
    p["centroid_channel"] = quantity(rsult2.cent(k), rsult5.centerru(k), rsult2.centerr(k));
    p["centroid_energy"] = nullptr;
    if (rsult5.calibrated) {
      const float e = rsult3.energy(k);
      p["centroid_energy"] = rsult5.calerrors
                                 ? quantity(e, rsult5.energyerru(k), rsult3.energyerr(k))
                                 : bare_quantity(e);
      if (!rsult5.calerrors)
        p["centroid_energy"]["error_note"] = "the calibration carries no error terms";
    }
    p["area"] = quantity(rsult1.area(k), rsult5.areaerru(k), rsult1.areaerr(k));
    p["fwhm"] = bare_quantity(rsult4.fwhm(k));
    p["skew"] = bare_quantity(rsult4.skew(k));
    list.push_back(p);
  }
  return list;
}

// The fitted curves, for a picture of the fit: the background over the whole window and,
// after a peak fit, each peak's own curve and their sum (in peak order, in single
// precision) at the points of the peak region (point n is channel region_first + n - 1),
// all in counts per channel, at the parameters the report's results come from. The overlay
// draws the engine's last evaluated model instead, which for the historical engine may be
// that of a rejected last step.
json curves_part() {
  if (rs().step < RunStep::Report) return nullptr;
  json c = json::object();
  c["window_first"] = chnmk2.winlo;
  if (bgrow().curve != Curve::kNone) {
    std::vector<float> values;
    for_channels(chnmk2.winlo, chnmk2.winhi, [&](int32_t ch) { values.push_back(bgfunc(ch)); });
    put_list(c, "background", values);
  } else {
    c["background"] = nullptr;
  }
  if (bgcom1.pktype == pk::kNone || fit1.npts <= 0) {
    c["region_first"] = nullptr;
    c["fit"] = nullptr;
    c["peaks"] = nullptr;
    return c;
  }
  c["region_first"] = chnmk2.pklo;
  const int32_t n = std::min(fit1.npts, kMaxPoints);
  std::vector<float> fit(static_cast<size_t>(n), 0.0f);
  json peaks = json::array();
  for (int32_t k = 1; k <= bgcom1.npeaks && k <= kMaxPeaks; ++k) {
    json one = json::object();
    std::vector<float> values(static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) {
      float& v = values[static_cast<size_t>(i - 1)];
      excalc(fit2.xpt(i), k, parms.par.data(), v);
      fit[static_cast<size_t>(i - 1)] += v;
    }
    put_list(one, "values", values);
    peaks.push_back(one);
  }
  put_list(c, "fit", fit);
  c["peaks"] = peaks;
  return c;
}

const char* step_name(RunStep s) {
  switch (s) {
    case RunStep::Connect: return "connect";
    case RunStep::Options: return "options";
    case RunStep::Background: return "background";
    case RunStep::Centroid: return "centroid";
    case RunStep::PeakFit: return "peak fit";
    case RunStep::Report: return "report";
    case RunStep::Done: return "report";
  }
  return "report";
}

std::vector<std::string> captured_lines() {
  std::vector<std::string> out;
  const std::string& all = store::error_written();
  const std::string c = all.substr(std::min(rs().said_from, all.size()));
  size_t pos = 0;
  while (pos < c.size()) {
    size_t nl = c.find('\n', pos);
    if (nl == std::string::npos) nl = c.size();
    out.push_back(c.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The completion code this run has set, as the store client tells it.
json completion_code() {
  const int32_t code = store::getcc();
  if (code < 0) return nullptr;
  return code;
}

// Valid UTF-8 for the JSON text: bytes that are not are replaced by "?".
std::string utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                   ? 1
               : (c >= 0xC2 && c <= 0xDF) ? 2
               : (c >= 0xE0 && c <= 0xEF) ? 3
               : (c >= 0xF0 && c <= 0xF4) ? 4
                                          : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      try {
        (void)json(std::string(s.substr(i, n))).dump();
      } catch (const json::exception&) {
        ok = false;
      }
    }
    if (!ok) {
      out += '?';
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Rewrites every real of the JSON text (a number with a point or an exponent) in the
// shortest form that reads back to the same single-precision value. The JSON writer
// prints the carrying double in a short form nearly always, but not always (171.18262
// comes out as 171.18261999999999); every real of the record is a float, so its own
// shortest text is the one to print. Texts inside strings are left alone.
std::string shortest_reals(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, n);
      out.append(text, i, j - i);
      i = j;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < n && std::strchr("-+.eE0123456789", text[j]) != nullptr && text[j] != '\0') ++j;
      const std::string token = text.substr(i, j - i);
      double d = 0.0;
      if (token.find_first_of(".eE") != std::string::npos &&
          std::from_chars(token.data(), token.data() + token.size(), d).ec == std::errc()) {
        char buf[32];
        std::string t(buf, std::to_chars(buf, buf + sizeof buf, static_cast<float>(d)).ptr);
        if (t.find_first_of(".e") == std::string::npos) t += ".0";
        out += t;
      } else {
        out += token;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Ends reached from inside the libraries (the store client's exstop from the access
// layer, a fatal output error of the formatter, a failed read of typed shape parameters)
// leave through exit() without passing the run sequence; this writes their record.
void at_exit() { (void)jsonend(false); }

}  // namespace

void jsonbegin() {
  RecordState& s = rs();
  const spectools::Fsargs saved = spectools::fsargs;
  const auto path = given("json");
  spectools::fsargs = saved;
  if (!path || path->empty()) return;
  s.wanted = true;
  s.path = *path;
  // The record lists what the run says on standard error from here on; every diagnostic
  // passes through the store's error_write, which keeps it.
  s.said_from = store::error_written().size();
}

void jsonstep(RunStep step) {
  RecordState& s = rs();
  s.step = step;
  // Registered once the store client is connected, so that at exit the record is written
  // before the client's own exit handler disconnects (handlers run in reverse order):
  // the calibration and energies of a run ended in its report are read from the store.
  if (step == RunStep::Options && s.wanted && !s.exit_hook) {
    std::atexit(at_exit);
    s.exit_hook = true;
  }
}

bool jsonend(bool ended) {
  RecordState& s = rs();
  if (!s.wanted || s.written) return true;
  s.written = true;
  std::fflush(stdout);
  json doc = json::object();
  doc["format"] = "specfit-record";
  doc["format_version"] = kFormatVersion;
  doc["program"] = {{"name", "specfit"}, {"version", spectools::version()}};
  doc["engine"] = name8(std::string(kEngineNames).c_str(), engcom.engine, 3);
  const bool options_read = s.step > RunStep::Options || (s.step == RunStep::Options && ended);
  doc["spectrum"] = {
      {"name",
       utf8(trimmed(spec.spname, static_cast<size_t>(std::clamp(spec.spnamelen, 0, kNameLength))))},
      {"id", spectrum_known() ? json::array({chnmk1.specid(1), chnmk1.specid(2)}) : json(nullptr)}};
  doc["options"] = options_part();
  for (auto& [key, value] : doc["options"].items())
    if (value["given"].is_string()) value["given"] = utf8(value["given"].get<std::string>());
  json marks = json::array();
  for (int32_t i = 1; i <= chnmk1.nmarks && i <= kMaxMarks; ++i) marks.push_back(chnmk1.marks(i));
  doc["markers"] = marks;
  if (options_read) {
    doc["window"] = {{"low", chnmk2.winlo}, {"high", chnmk2.winhi}};
    doc["peak_region"] = {{"low", chnmk2.pklo}, {"high", chnmk2.pkhi}};
  } else {
    doc["window"] = nullptr;
    doc["peak_region"] = nullptr;
  }
  doc["calibration"] = options_read ? calibration_part() : json(nullptr);
  doc["background"] = s.step > RunStep::Background ? background_part() : json(nullptr);
  doc["peak_fit"] = peak_fit_part();
  doc["peaks"] = peaks_part();
  const auto lines = captured_lines();
  json failure = nullptr;
  if (!ended) {
    std::string message = lines.empty() ? "" : lines.back();
    if (s.step == RunStep::Connect) {  // the client's own text: exstop writes it after this
      char text[store::kErrorTextLength];
      int32_t len = 0;
      store::serror(std::span<char>(text, sizeof text), len);
      message = trimmed(text, static_cast<size_t>(std::clamp(len, 0, store::kErrorTextLength)));
    }
    failure = {{"stage", step_name(s.step)}, {"message", utf8(message)}};
  }
  // A run that never connected set no code.
  doc["completion"] = {{"code", completion_code()}, {"failure", failure}};
  json warnings = json::array();
  for (const auto& l : lines) warnings.push_back(utf8(l));
  doc["warnings"] = warnings;
  // Clean means: the run reached its end with code 0, the peak fit (when one was made)
  // reported no problem, nothing was written to standard error (the centroid's warnings
  // leave code 0 too), and every reported result is a number. A fit that warned keeps
  // completion code 0 for the historical interface; this is where a script sees it.
  const json& code = doc["completion"]["code"];
  const bool fit_clean = bgcom1.pktype == pk::kNone || engcom.fitierr == 0;
  doc["ok"] = ended && code.is_number_integer() && code.get<int>() == 0 && fit_clean &&
              lines.empty() && results_finite();
  doc["curves"] = curves_part();

  std::string error;
  if (!spectools::write_atomically(s.path, shortest_reals(doc.dump(2)) + "\n", error)) {
    store::error_line("specfit: cannot write the fit record " + s.path + ": " + error);
    store::setcc(store::kFailedRunCode);
    return false;
  }
  return true;
}

}  // namespace specfit
