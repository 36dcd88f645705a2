// Many spectra analysed at once by worker processes. Each worker is a child made by fork
// before any store is opened; it connects to the store itself, analyses the spectra given
// to it, and sends each finished spectrum's rendered pieces back through a pipe. The
// parent places the pieces by spectrum index, so that the records are the same bytes
// whatever the number of workers and the order they finish in.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace specanalyze {

// The rendered pieces of one spectrum.
struct Pieces {
  int status = 0;  // 0 ok, 1 warnings, 2 failed
  std::string text, json, csv_peaks, csv_nuclides, html;
  std::string line;  // one plain line for the progress report
};

// The pieces of one spectrum as bytes (the form the workers send them in), and back; the
// reading checks every length, so a damaged file reads as nothing.
std::string encode_pieces(std::size_t index, const Pieces& p);
bool decode_pieces(const std::string& bytes, std::size_t& index, Pieces& p);

// Work of one spectrum, run inside a worker (after it connected to the store).
using Work = std::function<Pieces(std::size_t index)>;
// Connects a worker to the store; returns an error text, empty on success.
using Connect = std::function<std::string()>;
// Called in the parent as each spectrum finishes (in finishing order).
using Progress = std::function<void(std::size_t index, const Pieces& pieces)>;

// Runs count items on `jobs` workers (at most count). Returns false with `error` when a
// worker could not be started or died; the pieces of the spectra it did not finish are
// then failures naming the cause.
bool run_parallel(std::size_t count, int jobs, const Connect& connect, const Work& work,
                  const Progress& progress, std::vector<Pieces>& out, std::string& error);

}  // namespace specanalyze
