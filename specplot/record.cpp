// Fit record reader over nlohmann::json, checking every field it uses.
#include "specplot/record.h"

#include <climits>
#include <limits>

#include <nlohmann/json.hpp>

#include "specplot/jsonfield.h"

namespace specplot {
namespace {

using nlohmann::json;

// Largest peak number accepted; the fit itself holds at most 20 peaks, the margin leaves
// room for a later fit engine without letting a wrong value through.
constexpr long long kMaxPeakNumber = 1000;
// Most values of one curve: a fit window holds at most 65536 channels.
constexpr size_t kMaxCurvePoints = 65536;

using jsonfield::Failure;
using jsonfield::member;

// A real of the record: a number, or null for a value that is not finite.
std::optional<double> real(const json& v, const std::string& path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) throw Failure{path + " is not a number or null"};
  return v.get<double>();
}

// The "value" of a quantity object, or nothing when the quantity itself is null.
std::optional<double> quantity(const json& obj, const char* key, const std::string& path,
                               const char* field = "value") {
  const json& q = member(obj, key, path);
  if (q.is_null()) return std::nullopt;
  const std::string qpath = path + "/" + key;
  return real(member(q, field, qpath), qpath + "/" + field);
}

// An array of reals (null for a value that was not finite) of at most `limit` entries.
std::vector<double> reals(const json& v, const std::string& path, size_t limit) {
  if (!v.is_array()) throw Failure{path + " is not an array"};
  if (v.size() > limit) throw Failure{path + " has more than " + std::to_string(limit) + " values"};
  std::vector<double> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const auto x = real(v[i], path + "/" + std::to_string(i));
    out.push_back(x ? *x : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

int32_t channel(const json& v, const std::string& path) {
  if (!v.is_number_integer() || v.get<long long>() < INT32_MIN || v.get<long long>() > INT32_MAX)
    throw Failure{path + " is not a channel number"};
  return static_cast<int32_t>(v.get<long long>());
}

// The record's curves; records written before the curves were added have none.
std::optional<FitCurves> curves(const json& doc) {
  auto it = doc.find("curves");
  if (it == doc.end() || it->is_null()) return std::nullopt;
  const json& c = *it;
  FitCurves f;
  f.window_first = channel(member(c, "window_first", "/curves"), "/curves/window_first");
  const json& bg = member(c, "background", "/curves");
  if (!bg.is_null()) f.background = reals(bg, "/curves/background", kMaxCurvePoints);
  const json& fit = member(c, "fit", "/curves");
  if (fit.is_null()) return f;
  f.region_first = channel(member(c, "region_first", "/curves"), "/curves/region_first");
  f.fit = reals(fit, "/curves/fit", kMaxCurvePoints);
  const json& peaks = member(c, "peaks", "/curves");
  if (!peaks.is_array()) throw Failure{"/curves/peaks is not an array"};
  if (peaks.size() > static_cast<size_t>(kMaxPeakNumber))
    throw Failure{"/curves/peaks has too many peaks"};
  for (size_t k = 0; k < peaks.size(); ++k) {
    const std::string path = "/curves/peaks/" + std::to_string(k);
    f.peaks.push_back(reals(member(peaks[k], "values", path), path + "/values", kMaxCurvePoints));
    if (f.peaks.back().size() != f.fit.size())
      throw Failure{path + "/values is not as long as /curves/fit"};
  }
  return f;
}

FitRecord decode(const json& doc) {
  FitRecord r;
  const json& format = member(doc, "format", "");
  if (!format.is_string() || format.get<std::string>() != "specfit-record")
    throw Failure{"/format is not \"specfit-record\": not a fit record"};
  const json& version = member(doc, "format_version", "");
  if (!version.is_number_integer() || version.get<long long>() != kRecordFormatVersion)
    throw Failure{"/format_version is not " + std::to_string(kRecordFormatVersion) +
                  ": a record format this program does not read"};
  const json& name = member(member(doc, "spectrum", ""), "name", "/spectrum");
  if (!name.is_string()) throw Failure{"/spectrum/name is not a text"};
  r.spectrum = name.get<std::string>();

  const json& cal = member(doc, "calibration", "");
  if (!cal.is_null()) {
    const json& units = member(cal, "units", "/calibration");
    if (!units.is_string()) throw Failure{"/calibration/units is not a text"};
    r.units = units.get<std::string>();
  }
  r.background = !member(doc, "background", "").is_null();
  r.peak_fit = !member(doc, "peak_fit", "").is_null();

  const json& peaks = member(doc, "peaks", "");
  if (!peaks.is_array()) throw Failure{"/peaks is not an array"};
  for (size_t i = 0; i < peaks.size(); ++i) {
    const std::string path = "/peaks/" + std::to_string(i);
    const json& p = peaks[i];
    PeakMark m;
    const json& number = member(p, "number", path);
    if (!number.is_number_integer() || number.get<long long>() < 1 ||
        number.get<long long>() > kMaxPeakNumber)
      throw Failure{path + "/number is not a peak number from 1 to " +
                    std::to_string(kMaxPeakNumber)};
    m.number = static_cast<int>(number.get<long long>());
    m.channel = quantity(p, "centroid_channel", path);
    m.energy = quantity(p, "centroid_energy", path);
    m.area = quantity(p, "area", path);
    m.area_error = quantity(p, "area", path, "error_scaled");
    r.peaks.push_back(m);
  }
  r.curves = curves(doc);
  return r;
}

}  // namespace

RecordResult parse_record(std::string_view text) {
  RecordResult result;
  try {
    const json doc = json::parse(text.begin(), text.end());
    result.record = decode(doc);
    result.ok = true;
  } catch (const json::parse_error& e) {
    result.error = "not a JSON document (byte " + std::to_string(e.byte) + ")";
  } catch (const json::exception& e) {
    result.error = e.what();
  } catch (const Failure& f) {
    result.error = f.message;
  }
  return result;
}

}  // namespace specplot
