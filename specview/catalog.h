// What specview reads from the store, as JSON for the page: the list of spectra, one
// spectrum's counts, the efficiency curves. One read-only connection, used by one request
// at a time (each request sees the store as it is then: its read snapshot ends with it).
// A store that goes away (file removed or moved, server down) is said plainly, and the
// next request tries again.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "store/admin.h"

namespace specview {

// An answer: HTTP status and JSON body ({"error": text} unless 200).
struct Reply {
  int status = 200;
  std::string body;
};

// The longest spectrum sent to the page (channels): 8 MiB of JSON numbers at most, drawn
// without lag; a larger one is refused with this limit named.
inline constexpr int32_t kMaxPlotChannels = 1048576;

class Catalog {
 public:
  // where: SPECSTORE (a file path or a server connection string).
  explicit Catalog(std::string where);
  // Connects once, for the start-up check: "" or what is wrong.
  std::string check();
  // The store, for messages (a server without its password).
  std::string where() const;

  // {"store", "spectra": [{key, name, title, first, count, rows, start, start_is_local,
  //  live_time, real_time, calibration: {units, coefficients, energy} | null,
  //  width: {a, b, c} | null, damage}]}; key is the name in hexadecimal.
  Reply spectra();
  // {key, name, title, first, count, calibration, counts: [...]}; 404 when there is none of
  // that name, 400 for a two-dimensional or too large one.
  Reply spectrum(const std::string& name);
  // {"curves": [name, ...]}
  Reply curves();

 private:
  template <class F>
  Reply with_store(F&& work);

  std::mutex mutex_;
  std::string where_;
  bool server_;
  std::unique_ptr<store::AdminStore> store_;
  std::string no_engine_;  // why there is no store engine, when there is none
};

}  // namespace specview
