// --resume DIR: each spectrum's finished results kept in a folder, and taken back by a rerun
// only when they are provably those the rerun would compute.
//
// A kept result ("piece") is one file per spectrum of the run, named by a digest of the
// command's settings, the spectrum's name and its place in the list. Inside, beside the
// rendered results, it holds three digests of what they were computed from:
//  - the run: program version, engine, match window, nuclides asked, nuclide library
//    contents, outputs asked;
//  - the efficiency curve's stored text (empty: none);
//  - the spectrum: its extent, title, counts, calibration text, acquisition and width
//    calibration, as the store gives them now;
// and a checksum of all its bytes. A piece is taken only when the checksum holds and the
// three digests equal those of the rerun; any difference recomputes the spectrum and says
// which input changed. The digests are 128-bit hashes against damage and change, not
// against a forger: the folder is the user's own.
#pragma once

#include <cstddef>
#include <string>

#include "analysis/report.h"
#include "specanalyze/options.h"
#include "specanalyze/workers.h"

namespace specanalyze {

// The settings text of a run: what makes every spectrum's results those of this very
// command (program version, engine, match window, nuclides asked, efficiency curve's name,
// the nuclide library's contents, the outputs asked). Numbers are written exactly.
std::string resume_key(const Options& opt, const analysis::report::RunSettings& settings);

class ResumeFolder {
 public:
  // dir: the folder (made if missing by prepare()); run_key: the settings text of the run
  // (anything that changes the results of every spectrum, the library contents included).
  ResumeFolder(std::string dir, std::string run_key);

  // Makes the folder; on failure returns false with error saying why.
  bool prepare(std::string& error) const;

  // Called in a worker (connected to the store) for spectrum `index`, named `name`:
  // curve_text is the efficiency curve's stored text the worker uses (empty: none). Returns
  // true with p filled when the kept piece holds exactly this computation. Otherwise
  // returns false, and note holds a line that says why a piece that was there is not taken
  // (empty when there was none). Remembers the spectrum's digest for keep().
  bool take(std::size_t index, const std::string& name, const std::string& curve_text, Pieces& p,
            std::string& note);

  // Keeps p as the piece of spectrum `index` (after take() for it). Written to a new file and
  // renamed into place only once every byte is written and closed without error; on failure
  // returns false with warning saying that this spectrum will not resume.
  bool keep(std::size_t index, const std::string& name, const Pieces& p, std::string& warning);

 private:
  std::string file_of(std::size_t index, const std::string& name) const;

  std::string dir_;
  std::string run_key_;
  // Digests of the spectrum and of the curve found by the last take(); spectrum_ok_ is false
  // when the spectrum could not be read (its results are then not kept).
  std::string spectrum_digest_, curve_digest_;
  bool spectrum_ok_ = false;
};

}  // namespace specanalyze
