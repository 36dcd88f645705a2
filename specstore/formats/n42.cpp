// N42 XML spectra, the 2006 layout (<N42InstrumentData>) and the 2011/2012 one
// (<RadInstrumentData>), read with pugixml.
//
// pugixml never fetches anything and expands only the five predefined entities and
// character references; a document type declaration is refused outright, since this format
// has no use for one and it is the door for entity tricks. Element names are matched by
// their local part (the text after a prefix), without namespace processing: real files use
// prefixes they never declare.
//
// Every <Spectrum> with a <ChannelData> becomes one spectrum, in document order. Counts
// are stored as integers; the schema types them as reals, so "12" and "12.0" are
// accepted, a fraction or a value outside 32-bit integers is refused.
#include <cmath>
#include <limits>
#include <map>
#include <pugixml.hpp>

#include "specstore/formats/reading.h"

namespace specstore {

using namespace formats;

namespace {

// Largest N42 document read (bytes), refused before parsing. The parsed tree costs up to
// about sixteen times the text (a node per four-byte "<a/>"), so this bounds memory near
// 1 GB; real files are far smaller (eight 16,384-channel spectra take 0.2 MB), and 64 MB
// still holds several million channels written out in full.
constexpr uint64_t kMaxXmlBytes = 64ull * 1024 * 1024;
constexpr int kMaxCoefficients = 4;
// Longest coefficient list looked at (zeros after the fourth are tolerated up to here).
constexpr size_t kMaxListedCoefficients = 64;

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  return {};
}

// Attribute by local name ("Compression" and "compressionCode" are distinct names).
std::string_view attribute(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    size_t colon = name.rfind(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local)
      return a.value();
  }
  return {};
}

// Calls `visit` on every element below `root` in document order, without recursion (a
// hostile file may nest deeper than the stack allows).
template <typename Visit>
void for_each_element(const pugi::xml_node& root, Visit visit) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element) visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    if (!node || node == root) break;
    node = node.next_sibling();
  }
}

// The whitespace-separated tokens of an element's character data, one at a time.
class TextTokens {
 public:
  explicit TextTokens(const pugi::xml_node& node) : child_(node.first_child()), scan_("") {}
  std::optional<std::string_view> next() {
    for (;;) {
      if (auto t = scan_.next()) return t;
      while (child_ && child_.type() != pugi::node_pcdata && child_.type() != pugi::node_cdata)
        child_ = child_.next_sibling();
      if (!child_) return std::nullopt;
      scan_ = TokenScanner(child_.value());
      child_ = child_.next_sibling();
    }
  }

 private:
  pugi::xml_node child_;
  TokenScanner scan_;
};

// A polynomial calibration from a list of coefficients; nullopt when empty or all zero.
std::optional<Calibration> coefficients(std::string_view filename, const pugi::xml_node& node,
                                        std::string_view units) {
  TextTokens tok(node);
  std::vector<float> c;
  while (auto t0 = tok.next()) {
    std::string_view t = *t0;
    // Trailing zeros beyond the fourth coefficient are dropped below; a list this long is
    // not a calibration, and refusing it keeps the list bounded.
    if (c.size() >= kMaxListedCoefficients)
      fail_byte(filename, static_cast<uint64_t>(node.offset_debug()),
                "too many calibration coefficients");
    float v = 0;
    if (parse_float(t, v) != NumberStatus::Ok)
      fail_byte(filename, static_cast<uint64_t>(node.offset_debug()),
                "calibration coefficient " + quoted(t) + " is not a finite number");
    c.push_back(v);
  }
  while (c.size() > static_cast<size_t>(kMaxCoefficients) && c.back() == 0.0f) c.pop_back();
  if (c.size() > static_cast<size_t>(kMaxCoefficients))
    fail_byte(filename, static_cast<uint64_t>(node.offset_debug()),
              std::to_string(c.size()) + " calibration coefficients; 1 to 4 are supported");
  if (c.empty()) return std::nullopt;
  Calibration cal;
  cal.ncoef = static_cast<int>(c.size());
  for (size_t i = 0; i < c.size(); ++i) cal.c[i] = c[i];
  cal.units = std::string(units);
  if (all_zero(cal.c, cal.ncoef)) return std::nullopt;
  return cal;
}

// One channel value: an integer, or a real with no fractional part, within 32 bits.
int64_t channel_value(std::string_view filename, uint64_t offset, std::string_view token) {
  int64_t v = 0;
  NumberStatus st = parse_int64(token, v);
  if (st == NumberStatus::NotNumber) {
    double d = 0;
    st = parse_double(token, d);
    if (st == NumberStatus::Ok) {
      if (d != std::floor(d))
        fail_byte(filename, offset, "count " + quoted(token) + " is not an integer");
      if (d < -2147483648.0 || d > 2147483647.0) st = NumberStatus::OutOfRange;
      else v = static_cast<int64_t>(d);
    }
  }
  if (st == NumberStatus::NotNumber)
    fail_byte(filename, offset, "count " + quoted(token) + " is not a number");
  if (st == NumberStatus::OutOfRange || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    fail_byte(filename, offset, "count " + quoted(token) + " outside 32-bit integers");
  return v;
}

// Expands <ChannelData>: plain (one value a channel) or CountedZeroes (a 0 followed by
// the number of zero channels it stands for).
std::vector<int32_t> channel_data(std::string_view filename, const pugi::xml_node& node,
                                  ImportOptions& budget) {
  uint64_t offset = static_cast<uint64_t>(node.offset_debug());
  std::string_view compression = attribute(node, "compressionCode");
  if (compression.empty()) compression = attribute(node, "Compression");
  bool counted_zeroes = compression == "CountedZeroes";
  if (!counted_zeroes && !compression.empty() && compression != "None")
    fail_byte(filename, offset, "unsupported channel data compression " + quoted(compression));
  TextTokens tok(node);
  std::vector<int32_t> counts;
  while (auto t = tok.next()) {
    int64_t v = channel_value(filename, offset, *t);
    int64_t repeat = 1;
    if (counted_zeroes && v == 0) {
      auto k = tok.next();
      if (!k) fail_byte(filename, offset, "CountedZeroes data end with a 0 and no count");
      repeat = channel_value(filename, offset, *k);
      if (repeat < 0) fail_byte(filename, offset, "negative zero count " + quoted(*k));
    }
    if (static_cast<int64_t>(counts.size()) + repeat > kMaxChannels)
      fail_byte(filename, offset, "more than " + std::to_string(kMaxChannels) + " channels");
    check_budget(filename, static_cast<int64_t>(counts.size()) + repeat, budget);
    counts.insert(counts.end(), static_cast<size_t>(repeat), static_cast<int32_t>(v));
  }
  if (counts.empty()) fail_byte(filename, offset, "spectrum without channel data");
  budget.used += static_cast<int64_t>(counts.size());
  return counts;
}

// The character data of an element, trimmed.
std::string element_text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return std::string(trim(out));
}

// A duration element (xs:duration) in seconds; NaN when the element is absent.
double duration_of(std::string_view filename, const pugi::xml_node& node) {
  if (!node) return std::numeric_limits<double>::quiet_NaN();
  const std::string text = element_text(node);
  auto v = parse_duration(text);
  if (!v)
    fail_byte(filename, static_cast<uint64_t>(node.offset_debug()),
              std::string(local_name(node)) + " " + quoted(text) +
                  " is not a duration such as PT639.75S");
  return *v;
}

// A date-time element (xs:dateTime) into the acquisition; nothing when absent.
void start_of(std::string_view filename, const pugi::xml_node& node, store::Acquisition& a) {
  if (!node) return;
  const std::string text = element_text(node);
  auto v = parse_datetime(text);
  if (!v)
    fail_byte(filename, static_cast<uint64_t>(node.offset_debug()),
              std::string(local_name(node)) + " " + quoted(text) +
                  " is not a date and time such as 2010-04-17T17:33:19Z");
  a.start = v->first;
  a.start_is_local = v->second;
}

// The nearest element at or above `node` that has a child of the given local name.
pugi::xml_node nearest(pugi::xml_node node, std::string_view local) {
  for (; node && node.type() == pugi::node_element; node = node.parent())
    if (pugi::xml_node c = child(node, local)) return c;
  return {};
}

Spectrum make_spectrum(std::string_view filename, const pugi::xml_node& data,
                       std::string_view title, std::optional<Calibration> cal,
                       ImportOptions& budget) {
  Spectrum s;
  s.title = std::string(title);
  s.counts = channel_data(filename, data, budget);
  s.first = 0;
  s.count = static_cast<int32_t>(s.counts.size());
  s.calibration = std::move(cal);
  return s;
}

}  // namespace

// Reads every spectrum of an N42 document. 2006: the calibration is the <Calibration
// Type="Energy"> polynomial inside the <Spectrum> (units from EnergyUnits); other equation
// models are not read. 2011/2012: the <EnergyCalibration> named by the spectrum's
// energyCalibrationReference, in keV as that layout defines it. The title is the
// detector's name. Acquisition: 2006, <LiveTime> and <RealTime> of the spectrum (else the
// <SampleRealTime> around it) and the nearest <StartTime>; 2011/2012, <LiveTimeDuration> of
// the spectrum, <RealTimeDuration> and <StartDateTime> of its measurement. A start with a
// zone is kept in UTC, one without as written (local).
std::vector<Spectrum> read_n42(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options) {
  // Channels of the spectra read so far, so that the expansion of counted zeros stops at
  // the import's limit before it allocates.
  ImportOptions budget = options;
  if (bytes.size() > kMaxXmlBytes)
    fail(filename, "XML document of " + std::to_string(bytes.size()) +
                       " bytes exceeds the limit of " + std::to_string(kMaxXmlBytes));
  pugi::xml_document doc;
  pugi::xml_parse_result result = doc.load_buffer(
      bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_auto);
  if (!result)
    fail_byte(filename, static_cast<uint64_t>(result.offset),
              std::string("XML error: ") + result.description());
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_doctype) continue;
    // pugixml places the node at its text; the message names the "<!DOCTYPE" itself.
    size_t at = static_cast<size_t>(std::max<ptrdiff_t>(n.offset_debug(), 0));
    while (at > 0 && at < bytes.size() && bytes[at] != '<') --at;
    fail_byte(filename, at, "document type declaration (<!DOCTYPE) refused");
  }
  pugi::xml_node root = doc.document_element();
  std::string_view root_name = local_name(root);
  std::vector<Spectrum> out;
  if (root_name == "N42InstrumentData") {
    for_each_element(root, [&](const pugi::xml_node& node) {
      if (local_name(node) != "Spectrum") return;
      pugi::xml_node data = child(node, "ChannelData");
      if (!data) return;
      std::optional<Calibration> cal;
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c) != "Calibration" ||
            attribute(c, "Type") != "Energy")
          continue;
        pugi::xml_node eq = child(c, "Equation");
        std::string_view model = attribute(eq, "Model");
        pugi::xml_node coef = child(eq, "Coefficients");
        if (coef && (model.empty() || model == "Polynomial"))
          cal = coefficients(filename, coef, attribute(c, "EnergyUnits"));
        break;
      }
      Spectrum s = make_spectrum(filename, data, attribute(node, "Detector"), cal, budget);
      // Times of the spectrum itself, else of the detector data around it.
      s.acquisition.live_time = duration_of(filename, child(node, "LiveTime"));
      pugi::xml_node real = child(node, "RealTime");
      s.acquisition.real_time =
          duration_of(filename, real ? real : nearest(node, "SampleRealTime"));
      start_of(filename, nearest(node, "StartTime"), s.acquisition);
      if (pugi::xml_node type = child(node, "DetectorType"))
        s.acquisition.detector = element_text(type);
      out.push_back(std::move(s));
    });
  } else if (root_name == "RadInstrumentData") {
    std::map<std::string_view, pugi::xml_node> calibrations, detectors;
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && local_name(c) == "EnergyCalibration")
        calibrations.emplace(attribute(c, "id"), c);
      if (c.type() == pugi::node_element && local_name(c) == "RadDetectorInformation")
        detectors.emplace(attribute(c, "id"), c);
    }
    for (pugi::xml_node m = root.first_child(); m; m = m.next_sibling()) {
      if (m.type() != pugi::node_element || local_name(m) != "RadMeasurement") continue;
      for (pugi::xml_node sp = m.first_child(); sp; sp = sp.next_sibling()) {
        if (sp.type() != pugi::node_element || local_name(sp) != "Spectrum") continue;
        pugi::xml_node data = child(sp, "ChannelData");
        if (!data) continue;
        std::optional<Calibration> cal;
        std::string_view ref = attribute(sp, "energyCalibrationReference");
        if (!ref.empty()) {
          auto it = calibrations.find(ref);
          if (it == calibrations.end())
            fail_byte(filename, static_cast<uint64_t>(sp.offset_debug()),
                      "energy calibration " + quoted(ref) + " is not defined in the file");
          if (pugi::xml_node coef = child(it->second, "CoefficientValues"))
            cal = coefficients(filename, coef, "keV");
        }
        Spectrum s = make_spectrum(filename, data, attribute(sp, "radDetectorInformationReference"),
                                   cal, budget);
        // Real time and start belong to the measurement, live time to the spectrum.
        s.acquisition.live_time = duration_of(filename, child(sp, "LiveTimeDuration"));
        s.acquisition.real_time = duration_of(filename, child(m, "RealTimeDuration"));
        start_of(filename, child(m, "StartDateTime"), s.acquisition);
        auto det = detectors.find(attribute(sp, "radDetectorInformationReference"));
        if (det != detectors.end())
          if (pugi::xml_node kind = child(det->second, "RadDetectorKindCode"))
            s.acquisition.detector = element_text(kind);
        out.push_back(std::move(s));
      }
    }
  } else {
    fail(filename, "not an N42 document (root element " + quoted(root.name()) + ")");
  }
  if (out.empty()) fail(filename, "no spectrum with channel data");
  return out;
}

}  // namespace specstore
