// The file formats that specstore reads and writes, behind one small interface.
//
// Every reader takes the whole file as bytes (so that fuzz targets can drive it without a
// file system) plus the file's name for messages, and returns the spectra it holds. A
// reader never crashes and never sizes an allocation from an unchecked header value; on
// any malformed input it throws ImportError whose text names the file and the line or byte
// offset at fault ("FILE: line N: ..." for text, "FILE: byte N: ..." for binary and XML
// input, byte offsets counted from 0).
//
// Counts: the store holds signed 32-bit integers, so every reader accepts exactly those.
// A count outside 32 bits, or a fraction, is refused (no silent rounding); negative counts
// are accepted by the text formats and spe (whatever the store holds survives an export
// and a new import); the binary formats store unsigned counts and refuse those above
// 2^31 - 1; N42 also accepts a real with no fractional part ("12.0"), as its schema types
// counts as reals.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace specstore {

// Largest spectrum accepted from a file (channels, both dimensions together).
inline constexpr int64_t kMaxChannels = 16777216;
// Largest import, all spectra of all its files together (channels), unless the caller
// raises it: 256 MiB of counts. A small hostile file (an N42 run of counted zeros, many
// spectra) must not expand into more memory and store than an operator expects.
inline constexpr int64_t kMaxImportChannels = 67108864;

// An energy calibration as the store keeps it: E = c0 + c1 x + c2 x^2 + c3 x^3 at
// channel number x, with standard errors s and correlations r01 r02 r03 r12 r13 r23.
struct Calibration {
  std::string units;  // e.g. "keV"; empty when the file does not say
  int ncoef = 0;      // number of coefficients given (1..4); 0 = uncalibrated
  float c[4] = {0, 0, 0, 0};
  float s[4] = {0, 0, 0, 0};
  float r[6] = {0, 0, 0, 0, 0, 0};
  std::string origin;  // where the file gives it (e.g. "$MCA_CAL:"), for messages
};

struct Spectrum {
  std::string name;    // suggested name (empty: the importer leaves naming to the caller)
  std::string title;   // free text, e.g. the file's sample description
  int32_t first = 0;   // first channel (x)
  int32_t count = 0;   // channels in x
  int32_t first2 = 0;  // first row (y) of a two-dimensional spectrum
  int32_t count2 = 0;  // rows; 0 for a one-dimensional spectrum
  // Counts, x fastest: element (x - first) + (y - first2) * count.
  std::vector<int32_t> counts;
  std::optional<Calibration> calibration;       // the store's calibration
  std::vector<Calibration> extra_calibrations;  // numbered calibrations 1, 2, ...
  // Live and real time, start, detector as the file gives them (unknown: NaN or empty).
  store::Acquisition acquisition;
};

struct ImportOptions {
  int32_t first = 0;                          // text format: channel of the first count
  int32_t skip = 0;                           // text format: leading lines to skip
  int64_t max_channels = kMaxImportChannels;  // limit of the whole import (channels)
  int64_t used = 0;                           // channels that earlier files of the import hold
};

class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Format { Auto, Text, Matrix, Spe, Chn, Cnf, N42, Asc };

// "auto", "text", ... -> Format; nullopt for an unknown name.
std::optional<Format> parse_format(std::string_view name);
// Decides the format of a file by its content, then by its extension. A file named .asc
// that has none of the marks of the other formats is asc: one that fails its checks is
// refused by the asc reader (never read as counts shifted by the two time lines).
Format detect_format(std::string_view filename, std::span<const uint8_t> bytes);
// The format a file's extension names (".spe", ".txt", ...), nullopt for none; and a
// format's name as --format takes it. An import of --format auto says which reader it
// used when that is not the one the extension names.
std::optional<Format> format_of_extension(std::string_view filename);
const char* format_name(Format format);

std::vector<Spectrum> read_text(std::string_view filename, std::span<const uint8_t> bytes,
                                const ImportOptions& options);
std::vector<Spectrum> read_matrix(std::string_view filename, std::span<const uint8_t> bytes,
                                  const ImportOptions& options);
// The readers below refuse, before allocating it, a file whose channels would take the
// import past options.max_channels.
std::vector<Spectrum> read_spe(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options = {});
std::vector<Spectrum> read_chn(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options = {});
std::vector<Spectrum> read_cnf(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options = {});
std::vector<Spectrum> read_n42(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options = {});
// The plain ASCII layout with the times in front: line 1 the real time, line 2 the live
// time (seconds, not above the real time), then one count a line; line k holds channel
// k - 1, so that the counts start at channel 2 (channels 0 and 1 are not stored).
std::vector<Spectrum> read_asc(std::string_view filename, std::span<const uint8_t> bytes,
                               const ImportOptions& options = {});
// The detector kind a file's own words say (a detector description, a title):
// store::kScintillator for a text that names CsI, NaI, LaBr, CeBr, BGO, CLYC, SrI, LYSO,
// CdWO or "scintillat", store::kHpge for one that names HPGe, germanium or Ge as a word,
// empty when the text says neither or both. read_any sets it on what it reads.
std::string guess_detector_kind(std::string_view text);
// Dispatch on the format (Auto detects first).
std::vector<Spectrum> read_any(Format format, std::string_view filename,
                               std::span<const uint8_t> bytes, const ImportOptions& options);

// A start of acquisition typed by a user or found in a file, as xs:dateTime
// ("2010-04-17T17:33:19.409Z", with a zone offset, or without a zone): the store's start
// text (UTC when a zone is given) and whether it is local; nullopt when malformed.
std::optional<std::pair<std::string, bool>> parse_start(std::string_view text);

// Writers. text: one count per line, first channel first. spe: the IAEA/Maestro ASCII form
// with $SPEC_ID:, $DATA: and, when calibrated, $MCA_CAL: (coefficients and units) such that
// read_spe gives back the same counts, calibration coefficients and units. write_spe throws
// ImportError for what the format cannot hold: a two-dimensional spectrum, or units that
// are not one word (a blank inside, or a word that reads as a number). Numbered
// calibrations, errors and correlations are not written: the format has no place for them.
// A known acquisition is written as $MEAS_TIM: (live and real time, shortest round-trip
// text) and $DATE_MEA: (the start to the second, without a zone); write_spe_losses says
// what of the acquisition the format cannot keep (empty when nothing).
std::string write_text(const Spectrum& spectrum);
std::string write_spe(const Spectrum& spectrum);
std::string write_spe_losses(const Spectrum& spectrum);

}  // namespace specstore
