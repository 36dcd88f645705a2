#include "specanalyze/resume.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "spectools/boundedread.h"
#include "store/checksum.h"
#include "store/client.h"
#include "store/records.h"

namespace specanalyze {

namespace {

// First bytes of a piece file: the layout's name and version.
constexpr char kMagic[] = "specanalyze piece 2\n";
constexpr std::size_t kMagicBytes = sizeof kMagic - 1;
// Bytes of a digest as kept: two 64-bit hashes.
constexpr std::size_t kDigestBytes = 16;
// A piece larger than this is not one of ours: one spectrum's report, records, CSV rows and
// HTML section together stay far below (a few hundred KiB for a spectrum of 200 peaks).
constexpr std::size_t kMaxPieceBytes = 64u << 20;

// 128-bit digest of bytes: two hashes of different seeds, little-endian.
std::string digest(const std::string& bytes) {
  std::string out;
  for (std::uint64_t seed : {0x5d1f3a07c2b4e691ull, 0x9e3779b97f4a7c15ull}) {
    const std::uint64_t h =
        store::hash_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), seed);
    for (int b = 0; b < 8; ++b) out += static_cast<char>((h >> (8 * b)) & 0xffu);
  }
  return out;
}

// A double as exact text (hexadecimal significand), so that equal texts mean equal values.
std::string exact(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// The description of everything the analysis of `name` reads from the store, or false
// when it cannot be read (the analysis then fails and nothing is kept). The worker reads it
// in the same read snapshot as the analysis that follows (the snapshot lasts until the
// spectrum is released), so the digest is of exactly the data analysed.
bool describe_spectrum(const std::string& name, std::string& out) {
  out.clear();
  if (name.size() > static_cast<std::size_t>(store::kMaxName)) return false;
  store::Ident id;
  int32_t status = 0;
  store::sname(id, name, static_cast<int32_t>(name.size()), status);
  if (status != 0) return false;
  int32_t first = 0, count = 0, first2 = 0, count2 = 0, extra = 0;
  store::sinq(id, first, count, first2, count2, extra, status);
  if (status != 0 || count <= 0 || count2 > 1) return false;
  store::add_field(out, name);
  for (int32_t v : {first, count, first2, count2, extra}) store::add_field(out, int64_t{v});
  char title[store::kMaxName * 2];
  int32_t len = static_cast<int32_t>(sizeof title);
  store::srtit(id, title, len, status);
  store::add_field(out, int64_t{status});
  if (status == 0)
    store::add_field(out, std::string_view(title, static_cast<std::size_t>(
                                                      std::clamp<int32_t>(len, 0, sizeof title))));
  std::vector<int32_t> counts(static_cast<std::size_t>(count));
  store::sread(id, first, count, first2, count2, counts.data(), 4, status);
  if (status != 0) return false;
  store::add_field(out, std::string_view(reinterpret_cast<const char*>(counts.data()),
                                         counts.size() * sizeof(int32_t)));
  char cal[store::kCalTextLength];
  store::srcal(id, cal, store::kCalTextLength, status);
  store::add_field(out, int64_t{status});
  if (status == 0) store::add_field(out, std::string_view(cal, sizeof cal));
  store::Acquisition acq;
  status = store::read_acquisition(id, acq);
  store::add_field(out, int64_t{status});
  if (status == 0)
    for (const std::string& f : {exact(acq.live_time), exact(acq.real_time), acq.start,
                                 std::string(acq.start_is_local ? "local" : "zoned"), acq.detector,
                                 acq.geometry})
      store::add_field(out, f);
  store::WidthCalibration w;
  status = store::read_width_calibration(id, w);
  store::add_field(out, int64_t{status});
  if (status == 0) {
    store::add_field(out, int64_t{w.present});
    for (double v : {w.a, w.b, w.c}) store::add_field(out, exact(v));
    for (double v : w.covariance) store::add_field(out, exact(v));
    store::add_field(out, w.note);
  }
  return true;
}

// Checksum of a piece's bytes before it (8 bytes, little-endian).
std::string checksum(std::string_view bytes) {
  const std::uint64_t h = store::hash_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size(), 0x2545f4914f6cdd1dull);
  std::string out;
  for (int b = 0; b < 8; ++b) out += static_cast<char>((h >> (8 * b)) & 0xffu);
  return out;
}

// Writes all of bytes to fd; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace

std::string resume_key(const Options& opt, const analysis::report::RunSettings& settings) {
  std::string key;
  for (const std::string& f :
       {settings.program_version, opt.engine, opt.efficiency, settings.library_version,
        exact(opt.match), std::string(opt.json.empty() ? "-" : "j") +
                              (opt.csv_dir.empty() ? "-" : "c") + (opt.html.empty() ? "-" : "h")})
    store::add_field(key, f);
  for (const std::string& n : opt.nuclides) store::add_field(key, n);
  return key;
}

ResumeFolder::ResumeFolder(std::string dir, std::string run_key)
    : dir_(std::move(dir)), run_key_(std::move(run_key)) {}

bool ResumeFolder::prepare(std::string& error) const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec || !std::filesystem::is_directory(dir_)) {
    error = "--resume: cannot make the folder '" + dir_ + "': " +
            (ec ? ec.message() : std::string("a file of that name is in the way"));
    return false;
  }
  return true;
}

// Named by a digest of the command's settings, the spectrum's name and its place in the
// list (FNV-1a: tells runs apart, no secret), so that two different commands sharing a
// folder do not take each other's pieces.
std::string ResumeFolder::file_of(std::size_t index, const std::string& name) const {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::string* part : {&run_key_, &name})
    for (char c : *part + '\0') h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  h = (h ^ index) * 1099511628211ull;
  char file[40];
  std::snprintf(file, sizeof file, "%016" PRIx64 ".piece", h);
  return (std::filesystem::path(dir_) / file).string();
}

bool ResumeFolder::take(std::size_t index, const std::string& name, const std::string& curve_text,
                        Pieces& p, std::string& note) {
  note.clear();
  std::string description;
  spectrum_ok_ = describe_spectrum(name, description);
  spectrum_digest_ = digest(description);
  curve_digest_ = digest(curve_text);
  const std::string file = file_of(index, name);
  std::string bytes, why;
  const spectools::ReadFault fault = spectools::read_bounded(file, kMaxPieceBytes, bytes, why);
  if (fault == spectools::ReadFault::kCannotOpen && why == std::strerror(ENOENT)) return false;
  const std::string head = name + ": the results kept in " + file + " ";
  if (fault != spectools::ReadFault::kNone) {
    note = head + spectools::failure_text(fault, why, "a kept result") + ": analysed again";
    return false;
  }
  const std::size_t fixed = kMagicBytes + 3 * kDigestBytes;
  if (bytes.size() < fixed + 8 || bytes.compare(0, kMagicBytes, kMagic) != 0 ||
      checksum(std::string_view(bytes).substr(0, bytes.size() - 8)) !=
          std::string_view(bytes).substr(bytes.size() - 8)) {
    note = head + "are damaged (their checksum does not hold): analysed again";
    return false;
  }
  const std::string_view run = std::string_view(bytes).substr(kMagicBytes, kDigestBytes);
  const std::string_view curve = std::string_view(bytes).substr(kMagicBytes + kDigestBytes, kDigestBytes);
  const std::string_view spectrum =
      std::string_view(bytes).substr(kMagicBytes + 2 * kDigestBytes, kDigestBytes);
  const char* changed = nullptr;
  if (run != digest(run_key_)) changed = "the settings or the nuclide library";
  else if (curve != curve_digest_) changed = "the efficiency curve";
  else if (!spectrum_ok_ || spectrum != spectrum_digest_)
    changed = "the spectrum (its counts, calibration, acquisition or title)";
  std::size_t kept_index = 0;
  Pieces kept;
  if (changed == nullptr &&
      (!decode_pieces(bytes.substr(fixed, bytes.size() - fixed - 8), kept_index, kept) ||
       kept_index != index)) {
    note = head + "are damaged (they do not read as results): analysed again";
    return false;
  }
  if (changed != nullptr) {
    note = head + "were made from other data: " + changed + " changed since; analysed again";
    return false;
  }
  p = std::move(kept);
  return true;
}

bool ResumeFolder::keep(std::size_t index, const std::string& name, const Pieces& p,
                        std::string& warning) {
  warning.clear();
  if (!spectrum_ok_) return true;  // nothing provable to key it by: analysed again next time
  std::string bytes = kMagic;
  bytes += digest(run_key_);
  bytes += curve_digest_;
  bytes += spectrum_digest_;
  bytes += encode_pieces(index, p);
  bytes += checksum(bytes);
  // A new file of its own (never through a link or into a FIFO), renamed over the piece's
  // name (replacing a link there, not its target) once written and closed without error.
  const std::string file = file_of(index, name);
  std::string tmp = file + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  bool ok = fd >= 0 && write_all(fd, bytes);
  int err = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (fd >= 0) ::unlink(tmp.c_str());
    warning = "warning: " + name + ": cannot keep the results in " + dir_ + " (" +
              std::strerror(err) + "): a rerun will analyse it again, not resume it";
  }
  return ok;
}

}  // namespace specanalyze
