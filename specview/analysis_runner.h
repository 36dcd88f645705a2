// Runs the analysis of one spectrum in the worker program specview-analyze (beside
// specview), with a time limit and a bound on what it may write: a request can never hang
// the server or fill its memory, and a crash of the analysis is one failed request.
#pragma once

#include <atomic>
#include <string>

#include "specview/catalog.h"

namespace specview {

// How long one analysis may run (seconds): a whole spectrum of 16384 channels takes a few
// seconds on one core; a minute is a fault.
inline constexpr int kAnalysisSeconds = 60;
// How many analyses run at once: each takes a core; more requests are told to wait.
inline constexpr int kAnalysesAtOnce = 2;
// Largest result accepted from the worker (bytes): the record and fitted regions of the
// largest plotted spectrum are far below.
inline constexpr std::size_t kMaxAnalysisBytes = 64u << 20;

class AnalysisRunner {
 public:
  // worker: path of specview-analyze.
  explicit AnalysisRunner(std::string worker) : worker_(std::move(worker)) {}
  // The worker's JSON ({"record", "fits"}) for the spectrum name with the efficiency curve
  // curve (empty: none); else 4xx/5xx with what went wrong.
  Reply run(const std::string& name, const std::string& curve);

 private:
  std::string worker_;
  std::atomic<int> running_{0};
};

// The path of a program beside the running one.
std::string beside_this_program(const std::string& name);

}  // namespace specview
