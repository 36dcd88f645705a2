/*
 * Turns store records into the JSON the page reads, and puts all store access behind one mutex.
 * Every public reply goes through with_store: it checks that a file store is still at its path,
 * connects, runs the work inside one read snapshot and releases it, and it disconnects after any
 * 5xx so that the next request connects afresh. decode and the *_json helpers render a record's
 * calibration, width and shared description; spectra, spectrum and curves build whole bodies from
 * them.
 */
#include "specview/catalog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "analysis/report.h"
#include "specview/hex.h"
#include "specview/json.h"
#include "specview/readonly_store.h"
#include "store/agent_backend.h"
#include "store/client.h"

namespace specview {

namespace {

using analysis::report::json_number;

// The energy calibration of a calibration text: coefficients c0..c3 in keV, or none when
// the text holds none or its unit is not an energy.
struct Calibration {
  bool present = false;  // the text holds coefficients
  std::string units;
  // How many coefficients sdcal reported in c.
  int32_t ncal = 0;
  float c[14] = {};
  bool energy = false;  // the unit is an energy: keV below
  // c0..c3 times the unit's scale, left at zero past ncal: a linear calibration leaves kev[2] and
  // kev[3] at 0.
  double kev[4] = {};
};

// An empty text returns present false without calling sdcal; a nonzero status or fewer than one
// coefficient does the same.
Calibration decode(const std::string& text) {
  Calibration cal;
  if (text.empty()) return cal;
  char comment[store::kCalTextLength], units[store::kCalTextLength];
  int32_t status = 0;
  store::sdcal(text, static_cast<int32_t>(text.size()), comment, units, cal.ncal, cal.c, status);
  if (status != 0 || cal.ncal < 1) return cal;
  cal.present = true;
  // Copies the whole fixed-size buffer, then trims trailing blanks and NULs, so a unit padded
  // either way compares equal.
  cal.units.assign(units, sizeof units);
  while (!cal.units.empty() && (cal.units.back() == ' ' || cal.units.back() == '\0'))
    cal.units.pop_back();
  double scale = 0.0;
  // Scales to keV: for "MeV" with c1 = 0.5, kev[1] becomes 500; an unknown unit leaves scale 0 and
  // energy false.
  if (cal.units == "MeV") scale = 1000.0;
  else if (cal.units == "eV") scale = 0.001;
  else if (cal.units.empty() || cal.units == "keV" || cal.units == "kev" || cal.units == "KeV")
    scale = 1.0;
  // At least an offset and a slope are needed to map channels to energy; a lone coefficient is
  // reported, but not as an energy.
  cal.energy = scale != 0.0 && cal.ncal >= 2;
  for (int i = 0; i < 4 && i < cal.ncal; ++i) cal.kev[i] = scale * static_cast<double>(cal.c[i]);
  return cal;
}

std::string calibration_json(const std::string& text) {
  const Calibration cal = decode(text);
  if (!cal.present) return "null";
  std::string o = "{\"units\": " + json_text(cal.units) + ", \"coefficients\": [";
  // Coefficients are the raw values, at most four, in the text's own unit; "energy" is always four
  // numbers in keV, padded with zeros.
  for (int i = 0; i < cal.ncal && i < 4; ++i)
    o += (i ? ", " : "") + json_number(static_cast<double>(cal.c[i]));
  o += "], \"energy\": ";
  if (!cal.energy) return o + "null}";
  o += "[";
  for (int i = 0; i < 4; ++i) o += (i ? ", " : "") + json_number(cal.kev[i]);
  return o + "]}";
}

std::string width_json(const store::WidthCalibration& w) {
  if (!w.present) return "null";
  return "{\"a\": " + json_number(w.a) + ", \"b\": " + json_number(w.b) +
         ", \"c\": " + json_number(w.c) + "}";
}

// The fields of a spectrum shared by the list and the spectrum itself.
std::string description(const store::Record& r) {
  const store::Acquisition& a = r.acquisition;
  // key is the name in hexadecimal for use in URLs as is; name and title go through json_text,
  // which replaces invalid UTF-8.
  return "\"key\": \"" + to_hex(r.name) + "\", \"name\": " + json_text(r.name) +
         ", \"title\": " + json_text(r.title) + ", \"first\": " + std::to_string(r.extent.first) +
         ", \"count\": " + std::to_string(r.extent.count) +
         ", \"rows\": " + std::to_string(r.extent.count2) +
         ", \"start\": " + (a.start.empty() ? "null" : json_text(a.start)) +
         ", \"start_is_local\": " + (a.start_is_local ? "true" : "false") +
         ", \"live_time\": " + json_number(a.live_time) +
         ", \"real_time\": " + json_number(a.real_time) +
         ", \"calibration\": " + calibration_json(r.calibration) +
         ", \"width\": " + width_json(r.width);
}

Reply failure(int status, const std::string& text) { return {status, json_error(text)}; }

}  // namespace

// The store is opened but not connected; store_ is null, with the reason in no_engine_, when this
// build has no engine for a server store.
Catalog::Catalog(std::string where) : where_(std::move(where)) {
  server_ = store::is_server_store(where_);
  store_ = open_catalog_store(where_, no_engine_);
}

std::string Catalog::where() const {
  // A server connection string goes through redact_conninfo; a file path is shown as is.
  return server_ ? store::redact_conninfo(where_) : where_;
}

// Runs work(store) on a connected store, inside one read snapshot that ends with it. A
// failure of the store disconnects it: the next request connects again (the store may be
// back).
template <class F>
Reply Catalog::with_store(F&& work) {
  // Concurrent requests wait here, so their work on the one connection runs one at a time.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!store_) return failure(500, no_engine_);
  if (!server_) {
    // An open file stays readable after it is removed: look at the path itself.
    struct stat st;
    // stat looks at the path, not the open handle: a removed file stays readable through an open
    // descriptor, so only the path shows that it is gone.
    if (::stat(where_.c_str(), &st) != 0) {
      const std::string why = errno == ENOENT ? "is no longer there (removed or moved)"
                                              : std::string("cannot be reached: ") +
                                                    std::strerror(errno);
      store_->disconnect();
      return failure(503, "the store " + where_ + " " + why +
                              "; specview shows it again once it is back at that path");
    }
  }
  int32_t s = store_->connect();
  if (s != store::kOk) {
    const std::string text = store::last_error();
    store_->disconnect();
    return failure(503, "the store cannot be read: " + text);
  }
  Reply reply = work(*store_);
  // Ends the snapshot for every result of work, error replies included.
  store_->release();
  // A 5xx means the store itself failed, so the connection is dropped; a 4xx such as an unknown
  // name keeps it.
  if (reply.status >= 500) store_->disconnect();
  return reply;
}

// Takes the same mutex as with_store; the empty string means connect succeeded.
std::string Catalog::check() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!store_) return no_engine_;
  if (store_->connect() != store::kOk) return store::last_error();
  store_->release();
  return "";
}

Reply Catalog::spectra() {
  return with_store([&](store::AdminStore& st) {
    std::vector<store::Record> all;
    if (st.list(all) != store::kOk)
      return failure(503, "the list of spectra cannot be read: " + store::last_error());
    std::string o = "{\"store\": " + json_text(where()) + ", \"spectra\": [";
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Each entry starts on a line of its own, which changes nothing in the JSON.
      o += (i ? ",\n" : "\n");
      o += "{" + description(all[i]) + ", \"damage\": " +
           (all[i].damage.empty() ? "null" : json_text(all[i].damage)) + "}";
    }
    return Reply{200, o + "]}\n"};
  });
}

Reply Catalog::spectrum(const std::string& name) {
  return with_store([&](store::AdminStore& st) {
    store::Ident id;
    int32_t s = st.find(name, id);
    // An unknown name is the request's fault (404) and keeps the connection; other failures are
    // 503.
    if (s == store::kNoSpectrum) return failure(404, "no spectrum of that name in the store");
    if (s != store::kOk) return failure(503, "the spectrum cannot be read: " + store::last_error());
    store::Extent e;
    if (st.extent(id, e) != store::kOk)
      return failure(503, "the spectrum cannot be read: " + store::last_error());
    // The extent is read before load, so a two-dimensional or oversized spectrum is refused before
    // its counts are read.
    if (e.count2 > 0)
      return failure(400, "a two-dimensional spectrum (" + std::to_string(e.count) + " x " +
                              std::to_string(e.count2) +
                              "): specview plots one-dimensional spectra only");
    // With kMaxPlotChannels at 1048576, a spectrum of 1048577 channels is refused.
    if (e.count > kMaxPlotChannels)
      return failure(400, "a spectrum of " + std::to_string(e.count) +
                              " channels: specview plots at most " +
                              std::to_string(kMaxPlotChannels));
    store::Record r;
    if (st.load(id, r, true) != store::kOk)
      return failure(503, "the spectrum cannot be read: " + store::last_error());
    std::string o = "{" + description(r) + ", \"counts\": [";
    // Reserves about eight characters a channel, to cut reallocation while the counts are
    // appended.
    o.reserve(o.size() + r.counts.size() * 8);
    for (std::size_t i = 0; i < r.counts.size(); ++i) {
      if (i) o += ',';
      o += std::to_string(r.counts[i]);
    }
    return Reply{200, o + "]}\n"};
  });
}

Reply Catalog::curves() {
  return with_store([&](store::AdminStore& st) {
    std::vector<std::string> names;
    const int32_t s = st.curve_names(names);
    // A store of an older layout keeps no curves: an empty list, not a failure.
    if (s != store::kOk && s != store::kIoError)
      return failure(503, "the efficiency curves cannot be read: " + store::last_error());
    std::string o = "{\"curves\": [";
    // Each curve is an object with its hexadecimal key and its name.
    for (std::size_t i = 0; i < names.size(); ++i)
      o += (i ? ", " : "") + ("{\"key\": \"" + to_hex(names[i]) + "\", \"name\": " +
                              json_text(names[i]) + "}");
    return Reply{200, o + "]}\n"};
  });
}

}  // namespace specview
