// Peak list reader over nlohmann::json, checking every field it uses.
#include "specplot/peaklist.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "specplot/jsonfield.h"
#include "specplot/ticks.h"

namespace specplot {
namespace {

using nlohmann::json;

using jsonfield::Failure;
using jsonfield::member;

// Every text field read goes through here, so a wrong type throws a Failure naming its JSON
// pointer path.
std::string text(const json& v, const std::string& path) {
  if (!v.is_string()) throw Failure{path + " is not a text"};
  return v.get<std::string>();
}

// The value of a quantity {"value", ...}, or nothing when it is null.
std::optional<double> value(const json& peak, const char* key, const std::string& path) {
  const json& q = member(peak, key, path);
  // A null quantity and a quantity with a null "value" both count as unknown rather than as
  // errors.
  if (q.is_null()) return std::nullopt;
  const json& v = member(q, "value", path + "/" + key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number() || !std::isfinite(v.get<double>()))
    throw Failure{path + "/" + key + "/value is not a number"};
  return v.get<double>();
}

// Only analysed (specanalyze) peaks carry assignments and an identified flag; a search record's
// peak keeps identified false and gets its label from energy or channel.
PeakTag tag(const json& p, const std::string& path, bool analysed) {
  PeakTag t;
  const auto ch = value(p, "channel", path);
  // Energy may be unknown but the channel may not, since the mark is placed by channel.
  if (!ch) throw Failure{path + "/channel is null"};
  t.channel = *ch;
  t.energy = value(p, "energy", path);
  if (analysed) {
    const json& as = member(p, "assignments", path);
    if (!as.is_array()) throw Failure{path + "/assignments is not an array"};
    for (size_t k = 0; k < as.size(); ++k) {
      const std::string apath = path + "/assignments/" + std::to_string(k);
      const std::string s = text(member(as[k], "text", apath), apath + "/text");
      // The separator goes only between entries: texts "Cs-137 661.7 keV" and "Ba-133 356.0 keV"
      // give "Cs-137 661.7 keV, Ba-133 356.0 keV".
      t.label += (t.label.empty() ? "" : ", ") + s;
    }
    const json& id = member(p, "identified", path);
    if (!id.is_boolean()) throw Failure{path + "/identified is not true or false"};
    t.identified = id.get<bool>();
  }
  // This also covers an analysed peak with an empty assignments array: energy 661.66 gives "661.66
  // keV"; without energy, channel 1035.2 gives "ch 1035.2".
  if (t.label.empty())
    t.label = t.energy ? tick_label(*t.energy, 2) + " keV" : "ch " + tick_label(t.channel, 1);
  return t;
}

std::vector<PeakTag> tags(const json& peaks, const std::string& path, bool analysed) {
  if (!peaks.is_array()) throw Failure{path + " is not an array"};
  // The count is checked before any tag is built, so an oversized list fails at once.
  if (peaks.size() > kMaxPeakTags)
    throw Failure{path + " has more than " + std::to_string(kMaxPeakTags) + " peaks"};
  std::vector<PeakTag> out;
  for (size_t i = 0; i < peaks.size(); ++i)
    out.push_back(tag(peaks[i], path + "/" + std::to_string(i), analysed));
  return out;
}

}  // namespace

PeakListResult parse_peak_list(std::string_view in, const std::string& spectrum) {
  PeakListResult r;
  json doc;
  try {
    // The parser's byte offset is the only position a syntax error reports.
    doc = json::parse(in.begin(), in.end());
  } catch (const json::parse_error& e) {
    r.error = "not JSON (byte " + std::to_string(e.byte) + ")";
    return r;
  }
  try {
    // A document that is not an object, or has no text "format", yields an empty format and so
    // falls to the format message below.
    const std::string format = doc.is_object() && doc.contains("format") && doc["format"].is_string()
                                   ? doc["format"].get<std::string>()
                                   : "";
    if (format != "specsearch-record" && format != "specanalyze-record")
      throw Failure{"not a specsearch or specanalyze record (/format)"};
    const json& version = member(doc, "format_version", "");
    // Only an integer 1 passes; 1.0 is not a JSON integer and is refused.
    if (!version.is_number_integer() || version.get<long long>() != 1)
      throw Failure{"/format_version is not 1, the version this program reads"};
    r.format = format;
    if (format == "specsearch-record") {
      const std::string name = text(member(member(doc, "spectrum", ""), "name", "/spectrum"),
                                    "/spectrum/name");
      if (name != spectrum)
        throw Failure{"the record is of spectrum \"" + name + "\", not \"" + spectrum + "\""};
      r.peaks = tags(member(doc, "peaks", ""), "/peaks", false);
    } else {
      const json& spectra = member(doc, "spectra", "");
      if (!spectra.is_array()) throw Failure{"/spectra is not an array"};
      bool found = false;
      // The first spectrum with the wanted name wins; names are type-checked only up to that
      // match.
      for (size_t i = 0; i < spectra.size() && !found; ++i) {
        const std::string path = "/spectra/" + std::to_string(i);
        if (text(member(spectra[i], "name", path), path + "/name") != spectrum) continue;
        r.peaks = tags(member(spectra[i], "peaks", path), path + "/peaks", true);
        found = true;
      }
      if (!found) throw Failure{"the record holds no spectrum \"" + spectrum + "\""};
    }
  } catch (const Failure& f) {
    r.error = f.message;
    return r;
  } catch (const json::exception& e) {
    r.error = e.what();
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace specplot
