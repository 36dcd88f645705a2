// Fit record reader over nlohmann::json, checking every field it uses.
#include "specplot/record.h"

#include <nlohmann/json.hpp>

namespace specplot {
namespace {

using nlohmann::json;

// Largest peak number accepted; the fit itself holds at most 20 peaks, the margin leaves
// room for a later fit engine without letting a wrong value through.
constexpr long long kMaxPeakNumber = 1000;

struct Failure {
  std::string message;
};

const json& member(const json& obj, const char* key, const std::string& path) {
  if (!obj.is_object()) throw Failure{(path.empty() ? "the record" : path) + " is not an object"};
  auto it = obj.find(key);
  if (it == obj.end()) throw Failure{path + "/" + key + " is missing"};
  return *it;
}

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
