// specstore commands (see cli.h and the help texts below).
#include "specstore/cli.h"
#include "specstore/open.h"
#include "store/agent_backend.h"  // is_server_store

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "specstore/formats/importer.h"
#include "specstore/synth.h"
#include "store/sqlite_store.h"

namespace specstore {

namespace {

// Largest file import reads into memory (bytes); far above any real spectrum file.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;
// Highest --max-channels: 16 GiB of counts, far beyond any measurement; above it a typo
// could let a hostile file exhaust the machine.
constexpr int64_t kMaxMaxChannels = int64_t{1} << 32;
// Number of reals of a calibration: c0..c3, s0..s3, r01 r02 r03 r12 r13 r23.
constexpr int kCalReals = 14;

const char* const kToolHelp =
    "usage: specstore COMMAND [ARGUMENTS]\n"
    "Creates the experiment store and moves spectra in and out of it. The store is named by\n"
    "the environment variable SPECSTORE: an SQLite file (default: experiment.db in the\n"
    "working directory) or a PostgreSQL server (postgresql://host/db, or host=... dbname=...;\n"
    "the password from libpq's password file or PGPASSWORD, never the command line).\n"
    "\n"
    "commands:\n"
    "  create       make a new, empty store\n"
    "  import       read spectra from files into the store\n"
    "  export       write a spectrum to a file or standard output\n"
    "  list         one line a spectrum\n"
    "  show         everything the store holds about one spectrum\n"
    "  acquisition  set a spectrum's live and real time, start, detector, geometry\n"
    "  calibrate    set or clear a spectrum's energy calibration\n"
    "  title        set a spectrum's title\n"
    "  remove       remove a spectrum\n"
    "  synth        make a synthetic spectrum\n"
    "  upgrade      bring a store made by an earlier version to the current layout\n"
    "  copy         copy a whole experiment from one store to another\n"
    "  check        check every spectrum against its checksums\n"
    "  archive      prepare the store to be read from a read-only place\n"
    "\n"
    "specstore COMMAND --help describes a command. Exit status: 0 done, 1 failed (the store\n"
    "is unchanged), 2 wrong command line.\n";

const char* const kCreateHelp =
    "usage: specstore create\n"
    "Makes the store named by SPECSTORE (default experiment.db); fails if the file exists.\n"
    "For a server store, makes the store's tables in the (empty) database SPECSTORE names.\n";

const char* const kImportHelp =
    "usage: specstore import FILE... [--name NAME] [--format FORMAT] [--first CH] [--skip N]\n"
    "                        [--title TEXT] [--replace] [--max-channels N]\n"
    "Reads every spectrum of the files into the store, all in one transaction: on any\n"
    "error nothing is stored.\n"
    "  --name NAME     name of the spectrum (one FILE only); default: the file's name\n"
    "                  without its extension. A file with several spectra gives NAME-1,\n"
    "                  NAME-2, ... in file order.\n"
    "  --format F      auto (default: by content, then by extension), text, matrix, spe,\n"
    "                  chn, cnf, n42 or asc (real time, live time, then the counts of\n"
    "                  channels 2, 3, ...; auto takes a .asc file of that layout as asc)\n"
    "  --first CH      text and matrix: channel of the first count (default 0)\n"
    "  --skip N        text and matrix: leading lines to skip (default 0)\n"
    "  --title TEXT    title of the spectra (default: the file's own description)\n"
    "  --replace       replace spectra of the same name (they keep their identifiers)\n"
    "  --max-channels N  most channels the whole import may hold, all files and spectra\n"
    "                  together (default 67108864: 256 MiB of counts); a file that would\n"
    "                  pass it is refused before it is expanded\n"
    "A calibration in the file becomes the spectrum's calibration, further ones its\n"
    "numbered calibrations 1, 2, ...; import says which on standard error, and how far\n"
    "they differ at the two ends of the spectrum when by more than 0.1 keV anywhere.\n"
    "The acquisition (live and real time, start) is taken from every format that has it.\n";

const char* const kExportHelp =
    "usage: specstore export NAME [--format text|spe] [-o FILE]\n"
    "Writes a spectrum: text (default) is one count per line, first channel first; spe is\n"
    "the IAEA ASCII spectrum with the calibration, live and real time and start (to the\n"
    "second, without a zone). Standard output unless -o FILE.\n";

const char* const kListHelp =
    "usage: specstore list\n"
    "One line a spectrum, fields separated by a tab: name, extent (first..last channel,\n"
    "and x first..last row for a two-dimensional spectrum), calibrated or uncalibrated,\n"
    "title.\n";

const char* const kShowHelp =
    "usage: specstore show NAME [--json]\n"
    "Everything the store holds about one spectrum, one item a line: extent, counts,\n"
    "acquisition (when known), calibrations and width calibration (when present).\n"
    "  --json   the whole record as one JSON object: name, identifier, title, header,\n"
    "           channels, rows, value, minimum, maximum, total_counts, acquisition\n"
    "           (live_time_s, real_time_s, start, start_is_local, detector, geometry,\n"
    "           detector_kind; null where unknown), calibration and numbered_calibrations (units,\n"
    "           coefficients, errors, correlation matrix), width_calibration (a, b, c,\n"
    "           covariance, note; FWHM^2 = a + b E + c E^2 in keV).\n";

const char* const kCalibrateHelp =
    "usage: specstore calibrate NAME c0 c1 [c2 [c3]] [--errors s0 s1 s2 s3]\n"
    "                           [--correlations r01 r02 r03 r12 r13 r23] [--units TEXT]\n"
    "       specstore calibrate NAME --clear\n"
    "       specstore calibrate NAME --use N\n"
    "Sets the energy calibration E = c0 + c1 x + c2 x^2 + c3 x^3 at channel x, with the\n"
    "standard errors and correlations of the coefficients (default 0), or clears it.\n"
    "--use N makes numbered calibration N the calibration and keeps the one it replaces\n"
    "as calibration N.\n";

const char* const kAcquisitionHelp =
    "usage: specstore acquisition NAME [--live S] [--real S] [--start T] [--detector TEXT]\n"
    "                             [--geometry TEXT] [--detector-kind KIND]\n"
    "Sets any of a spectrum's acquisition values; the others stay as they are.\n"
    "  --live S, --real S   live and real time in seconds (live not above real)\n"
    "  --start T            start of acquisition, e.g. 2019-07-04T10:11:12Z (UTC),\n"
    "                       2019-07-04T12:11:12+02:00 (kept in UTC) or 2019-07-04T12:11:12\n"
    "                       (a local time without zone, kept as given)\n"
    "  --detector TEXT, --geometry TEXT   free texts\n"
    "  --detector-kind KIND hpge or scintillator (unknown clears it): the analysis takes\n"
    "                       the typical resolution of the kind when the spectrum shows no\n"
    "                       width, and speccal fwhm fits a scintillator's width from one or\n"
    "                       two lines. Import guesses it where the file says so (an N42\n"
    "                       detector kind or type, a title naming CsI, NaI, LaBr, HPGe...).\n";

const char* const kTitleHelp =
    "usage: specstore title NAME TEXT\n"
    "Sets the title of a spectrum.\n";

const char* const kRemoveHelp =
    "usage: specstore remove NAME\n"
    "Removes a spectrum. Its identifier is never given to another spectrum.\n";

const char* const kSynthHelp =
    "usage: specstore synth NAME [--channels N] [--first CH] [--peak CH:AREA:FWHM[:TAIL]]...\n"
    "                       [--background FLAT|FLAT:SLOPE|exp:AMP:DECAY] [--seed S]\n"
    "                       [--noiseless] [--title TEXT] [--replace] [--print-truth]\n"
    "Makes a synthetic spectrum of N channels (default 1024) from channel CH (default 0).\n"
    "The expected count of channel c is the integral of each peak over [c-0.5, c+0.5] plus\n"
    "the continuum; the counts are Poisson deviates of it (seed S, default 1), or with\n"
    "--noiseless the expected counts rounded (add 0.5, truncate). The same arguments give\n"
    "the same counts on every machine.\n"
    "  --peak CH:AREA:FWHM[:TAIL]  a Gaussian peak of centroid CH (channel), AREA counts and\n"
    "                  FWHM channels; TAIL (0 to 1, default 0) is the fraction of AREA in a\n"
    "                  low-side exponential tail of decay length FWHM ending at CH.\n"
    "                  Repeat for more peaks.\n"
    "  --background B  FLAT counts per channel, FLAT:SLOPE for FLAT + SLOPE c, or\n"
    "                  exp:AMP:DECAY for AMP exp(-c / DECAY) (c: channel number; a negative\n"
    "                  value counts as 0). Default 0.\n"
    "  --print-truth   print the values used on standard output, one line each:\n"
    "                    channels N first CH seed S noise poisson|none\n"
    "                    peak I centroid C area A fwhm F sigma S tail T expected E\n"
    "                    background linear flat F slope S | background exp amp A decay D\n"
    "                    total expected E counts N\n"
    "                  where a peak's expected is its area inside the spectrum and the\n"
    "                  last line sums the expected and the drawn counts.\n";

const char* const kCheckHelp =
    "usage: specstore check\n"
    "Checks the whole store: the file, then every spectrum's counts and description\n"
    "against their checksums. One line a spectrum (ok, unverified for one stored before\n"
    "checksums, or damaged and what), then a summary. Exit status 1 when anything is\n"
    "damaged.\n";

const char* const kArchiveHelp =
    "usage: specstore archive\n"
    "Prepares the store to be read where it cannot be written (a read-only mount, a\n"
    "folder its readers cannot write): it then needs no file of its own beside it. Run it\n"
    "when no program uses the store. The next program that can write the store undoes it.\n";

const char* const kUpgradeHelp =
    "usage: specstore upgrade\n"
    "Brings a store made by an earlier version of the programs to the current layout, in\n"
    "one transaction, so that it can keep acquisitions, width calibrations and efficiency\n"
    "curves, and gives every spectrum stored without checksums its checksums (a spectrum\n"
    "whose counts disagree with its extent is named and left without). A store of an\n"
    "earlier version is read and written as before without it.\n";

// A failure of the command: one line on stderr, exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A wrong command line: one line on stderr, exit status 2.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// --help (or -h) where a command expects an option: the command's help, exit status 0.
struct HelpWanted {};

bool is_help(const std::string& s) { return s == "--help" || s == "-h"; }

std::string squote(std::string_view s) { return "'" + std::string(s) + "'"; }

template <class T>
T number(std::string_view what, std::string_view text) {
  T v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    throw Usage(std::string(what) + ": " + squote(text) + " is not a valid number");
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) throw Usage(std::string(what) + ": " + squote(text) + " is not finite");
  }
  return v;
}

void check_name(std::string_view name) {
  if (name.empty()) throw Usage("empty spectrum name");
  if (name.size() > static_cast<size_t>(store::kMaxName))
    throw Usage("spectrum name longer than " + std::to_string(store::kMaxName) + " bytes (" +
                std::to_string(name.size()) + "): " + squote(name));
}

// A name for a new spectrum: besides its length, no control character (it would split a
// line of list), no trailing blank (invisible, and lost by every fixed-length name field
// of the programs) and no leading '-' (it would read as an option).
void check_new_name(std::string_view name) {
  check_name(name);
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f)
      throw Usage("spectrum name " + squote(name) + " holds a control character");
  if (name.back() == ' ') throw Usage("spectrum name " + squote(name) + " ends in a blank");
  if (name.front() == '-') throw Usage("spectrum name " + squote(name) + " begins with '-'");
}

// Walks the arguments of a command: positionals and options with their values.
class ArgWalk {
 public:
  ArgWalk(const std::vector<std::string>& a, const char* command) : a_(a), cmd_(command) {}
  bool done() const { return i_ >= a_.size(); }
  const std::string& peek() const { return a_[i_]; }
  const std::string& take() { return a_[i_++]; }
  const std::string& value(const std::string& option) {
    if (done()) throw Usage(std::string(cmd_) + ": " + option + " needs a value");
    return take();
  }
  [[noreturn]] void unknown(const std::string& arg) {
    if (is_help(arg)) throw HelpWanted{};
    throw Usage(std::string(cmd_) + ": unknown option " + squote(arg));
  }

 private:
  const std::vector<std::string>& a_;
  const char* cmd_;
  size_t i_ = 0;
};

bool is_option(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

// Help is asked for by --help or -h as the first argument of a command; further on, only
// where the command expects an option (ArgWalk::unknown), never as the value of an option
// or as a text such as a title, which may be any word.
bool wants_help(const std::vector<std::string>& a) { return !a.empty() && is_help(a[0]); }

// An error line, or a text field of list and show, as printed: control characters (a
// newline in a name, a tab in a title) become '?', so that every error stays one line and
// every spectrum one line of tab-separated fields.
std::string one_line(std::string_view s) {
  std::string out;
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

// The lines of a text that ends each line with a newline.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < s.size()) {
    size_t e = s.find('\n', p);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

void open_store(store::AdminStore& db) {
  if (db.connect() != store::kOk) throw Failure(store::last_error());
}

store::Ident lookup(store::AdminStore& db, std::string_view name) {
  check_name(name);
  store::Ident id;
  if (db.find(name, id) != store::kOk) throw Failure(store::last_error());
  return id;
}

void check(int32_t status) {
  if (status != store::kOk) throw Failure(store::last_error());
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw Failure(path + ": cannot read: " + ec.message());
  if (size > kMaxFileBytes)
    throw Failure(path + ": file larger than " + std::to_string(kMaxFileBytes) + " bytes");
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Failure(path + ": cannot open: " + std::strerror(errno));
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 &&
      !f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    throw Failure(path + ": cannot read all of it");
  return bytes;
}

// Calibration <-> the store's calibration text.
std::string encode(const Calibration& c, const std::string& where) {
  float v[kCalReals];
  for (int i = 0; i < 4; ++i) v[i] = c.c[i];
  for (int i = 0; i < 4; ++i) v[4 + i] = c.s[i];
  for (int i = 0; i < 6; ++i) v[8 + i] = c.r[i];
  char text[store::kCalTextLength];
  int32_t status = 0;
  store::secal(text, store::kCalTextLength, "", c.units, c.ncoef, v, status);
  if (status != store::kOk)
    throw Failure(where + ": calibration cannot be stored: " + store::last_error());
  std::string_view t(text, sizeof text);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return std::string(t);
}

std::optional<Calibration> decode(const std::string& text, const std::string& where) {
  char comment[store::kCalTextLength], units[store::kCalTextLength];
  float v[kCalReals];
  int32_t ncal = 0, status = 0;
  store::sdcal(text, static_cast<int32_t>(text.size()), comment, units, ncal, v, status);
  if (status != store::kOk) throw Failure(where + ": " + store::last_error());
  if (ncal == 0) return std::nullopt;
  Calibration c;
  std::string_view u(units, sizeof units);
  while (!u.empty() && u.back() == ' ') u.remove_suffix(1);
  c.units = u;
  c.ncoef = ncal;
  for (int i = 0; i < 4; ++i) c.c[i] = v[i];
  for (int i = 0; i < 4; ++i) c.s[i] = v[4 + i];
  for (int i = 0; i < 6; ++i) c.r[i] = v[8 + i];
  return c;
}

void set_extremes(store::Record& r) {
  r.min = r.max = 0;
  if (r.counts.empty()) return;
  auto [lo, hi] = std::minmax_element(r.counts.begin(), r.counts.end());
  r.min = *lo;
  r.max = *hi;
}

// A name as a user would type it to a shell: as it is when plain, else in double quotes.
std::string shell_word(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s)
    plain =
        plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  if (plain) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Energy of a calibration at channel x, in double from the stored coefficients.
double energy_at(const Calibration& c, double x) {
  double e = 0.0;
  for (int i = c.ncoef - 1; i >= 0; --i) e = e * x + static_cast<double>(c.c[i]);
  return e;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Largest difference between two calibrations over the channels of a spectrum (keV) above
// which import names the difference.
constexpr double kCalibrationsAgree = 0.1;

// What import says of a file that holds more than one calibration: which became the
// calibration, and how far the others lie from it when they differ by more than
// kCalibrationsAgree anywhere in the spectrum (at its two ends).
std::string calibration_notes(const std::string& file, const std::string& name, const Spectrum& s) {
  if (!s.calibration || s.extra_calibrations.empty()) return {};
  const Calibration& c = *s.calibration;
  const auto label = [](const Calibration& k) {
    return k.origin.empty() ? std::string("the file's first") : k.origin;
  };
  std::string out = file + ": " + std::to_string(1 + s.extra_calibrations.size()) +
                    " calibrations: " + label(c) + " became the calibration of " + squote(name);
  for (size_t j = 0; j < s.extra_calibrations.size(); ++j)
    out += ", " + label(s.extra_calibrations[j]) + " calibration " + std::to_string(j + 1);
  out += "\n";
  const int64_t lo = s.first, hi = static_cast<int64_t>(s.first) + s.count - 1;
  const std::string units = c.units.empty() ? "" : " " + c.units;
  for (size_t j = 0; j < s.extra_calibrations.size(); ++j) {
    const Calibration& o = s.extra_calibrations[j];
    double worst = 0.0;
    for (int64_t x = lo; x <= hi; ++x)
      worst = std::max(worst, std::fabs(energy_at(c, static_cast<double>(x)) -
                                        energy_at(o, static_cast<double>(x))));
    if (!(worst > kCalibrationsAgree)) continue;
    const double d0 = energy_at(o, static_cast<double>(lo)) - energy_at(c, static_cast<double>(lo));
    const double d1 = energy_at(o, static_cast<double>(hi)) - energy_at(c, static_cast<double>(hi));
    out += file + ": calibration " + std::to_string(j + 1) + " (" + label(o) +
           ") differs from it by " + (d0 >= 0 ? "+" : "") + fixed(d0, 2) + units + " at channel " +
           std::to_string(lo) + " and by " + (d1 >= 0 ? "+" : "") + fixed(d1, 2) + units +
           " at channel " + std::to_string(hi) + " (up to " + fixed(worst, 2) + units +
           "); 'specstore calibrate " + shell_word(name) + " --use " + std::to_string(j + 1) +
           "' makes it the calibration\n";
  }
  return out;
}

std::string extent_text(const store::Extent& e) {
  std::string s =
      std::to_string(e.first) + ".." + std::to_string(static_cast<int64_t>(e.first) + e.count - 1);
  if (e.count2 > 0)
    s += " x " + std::to_string(e.first2) + ".." +
         std::to_string(static_cast<int64_t>(e.first2) + e.count2 - 1);
  return s;
}

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The cause of a failed write in words: a full disk and the file size limit are named.
std::string write_error(int err) {
  std::string t = std::strerror(err);
  if (err == ENOSPC) t += " (disk full)";
  if (err == EFBIG) t += " (file size limit)";
  return t;
}

bool write_all(int fd, const std::string& body) {
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a whole file so that nothing else is damaged: a new or regular file is replaced
// at once (a temporary file beside it, then a rename), so that a failure leaves it as it
// was; a link is followed to its target; a device or a FIFO with a reader is written in
// place and never replaced; a FIFO without a reader and a folder are refused.
void write_file_safely(const std::string& path, const std::string& body) {
  std::error_code ec;
  std::filesystem::path target = path;
  // Follow links to the file they name (a bounded number, as the system does).
  for (int i = 0; i < 40 && std::filesystem::is_symlink(target, ec); ++i) {
    const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw Failure(path + ": is a folder, not a file");
  if (exists && !S_ISREG(st.st_mode)) {
    // O_NONBLOCK: a FIFO nobody reads fails at once (ENXIO) instead of waiting forever.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      throw Failure(path + ": cannot write: " +
                    (errno == ENXIO ? std::string("a FIFO with no reader") : write_error(errno)));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const bool ok = write_all(fd, body);
    const int err = errno;
    ::close(fd);
    if (!ok) throw Failure(path + ": cannot write: " + write_error(err));
    return;
  }
  const std::string dir =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string tmp = dir + "/." + target.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw Failure(path + ": cannot write beside it: " + write_error(errno));
  // The file keeps its permissions; a new one gets those the umask allows.
  mode_t mode = st.st_mode & 07777;
  if (!exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, body) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw Failure(path + ": cannot write: " + write_error(err) + "; " +
                  (exists ? path + " is as it was" : std::string("nothing was written")));
  }
}

// ---- commands ---------------------------------------------------------------------------

int cmd_create(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("create takes no arguments");
  const std::string path = store::store_path();
  if (create_store(path) != store::kOk) throw Failure(store::last_error());
  out("created store " + store::redact_conninfo(path) + "\n");
  return kExitOk;
}

int cmd_import(const std::vector<std::string>& a) {
  ArgWalk w(a, "import");
  std::vector<std::string> files;
  std::optional<std::string> name, title;
  Format format = Format::Auto;
  ImportOptions options;
  bool replace = false;
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--name") name = w.value(arg);
    else if (arg == "--title") title = w.value(arg);
    else if (arg == "--format") {
      const std::string& f = w.value(arg);
      auto parsed = parse_format(f);
      if (!parsed) throw Usage("import: unknown format " + squote(f));
      format = *parsed;
    } else if (arg == "--first") options.first = number<int32_t>("--first", w.value(arg));
    else if (arg == "--skip") {
      options.skip = number<int32_t>("--skip", w.value(arg));
      if (options.skip < 0) throw Usage("--skip: must not be negative");
    } else if (arg == "--replace") replace = true;
    else if (arg == "--max-channels") {
      options.max_channels = number<int64_t>("--max-channels", w.value(arg));
      if (options.max_channels < 1 || options.max_channels > kMaxMaxChannels)
        throw Usage("--max-channels: must be 1 to " + std::to_string(kMaxMaxChannels));
    } else if (is_option(arg)) w.unknown(arg);
    else files.push_back(arg);
  }
  if (files.empty()) throw Usage("import: no file given");
  if (name && files.size() > 1) throw Usage("import: --name needs a single file");
  if (name) check_new_name(*name);

  // Read and check everything before the store is touched.
  std::vector<store::Record> records;
  std::vector<std::string> origins;
  std::string notes;  // what import says of files with several calibrations
  for (const std::string& file : files) {
    const std::vector<uint8_t> bytes = read_bytes(file);
    std::vector<Spectrum> spectra;
    try {
      spectra = read_any(format, file, bytes, options);
    } catch (const ImportError& e) {
      throw Failure(e.what());
    }
    if (spectra.empty()) throw Failure(file + ": no spectrum in the file");
    for (const Spectrum& sp : spectra) options.used += static_cast<int64_t>(sp.counts.size());
    const std::string base = name ? *name : std::filesystem::path(file).stem().string();
    for (size_t k = 0; k < spectra.size(); ++k) {
      Spectrum& s = spectra[k];
      store::Record r;
      r.name = spectra.size() == 1 ? base : base + "-" + std::to_string(k + 1);
      try {
        check_new_name(r.name);
      } catch (const Usage& e) {
        throw Failure(file + ": " + e.what() + " (use --name)");
      }
      // Two files of one stem (a/x.spe b/x.spe) would make one name twice: the second
      // would overwrite the first inside this very import, or be refused as already stored.
      for (const store::Record& earlier : records)
        if (earlier.name == r.name)
          throw Failure(file + ": spectrum name " + squote(r.name) +
                        " is made twice by this import");
      r.title = title ? *title : s.title;
      r.extent = store::Extent{s.first, s.count, s.first2, s.count2, 0};
      const int64_t cells = static_cast<int64_t>(s.count) * (s.count2 > 0 ? s.count2 : 1);
      if (s.count < 0 || s.count2 < 0 || cells > store::kMaxCounts ||
          static_cast<int64_t>(s.counts.size()) != cells)
        throw Failure(file + ": spectrum " + std::to_string(k + 1) + " has an invalid extent");
      r.counts = std::move(s.counts);
      set_extremes(r);
      if (store::check_acquisition(s.acquisition) != store::kOk)
        throw Failure(file + ": acquisition: " + store::last_error());
      r.acquisition = s.acquisition;
      notes += calibration_notes(file, r.name, s);
      if (s.calibration) r.calibration = encode(*s.calibration, file);
      for (size_t j = 0; j < s.extra_calibrations.size(); ++j)
        r.numbered.emplace_back(static_cast<int32_t>(j + 1), encode(s.extra_calibrations[j], file));
      records.push_back(std::move(r));
      origins.push_back(file);
    }
  }
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  // A store of an earlier layout keeps no acquisition (file store version 1) or no
  // detector kind (file store version 2, server store version 1): the spectra go in as
  // before, and what is left out is said.
  if (db.keeps() != store::AdminStore::Keeps::kAll) {
    for (size_t i = 0; i < records.size(); ++i) {
      store::Acquisition& acq = records[i].acquisition;
      if (db.keeps() == store::AdminStore::Keeps::kNoDetectorKind) {
        if (acq.detector_kind.empty()) continue;
        notes += origins[i] + ": detector kind " + acq.detector_kind + " of " +
                 squote(records[i].name) + " not kept: the store has layout version " +
                 std::to_string(db.version()) + "; specstore upgrade lets it keep it\n";
        acq.detector_kind.clear();
        continue;
      }
      if (!store::known(acq)) continue;
      acq = store::Acquisition{};
      notes += origins[i] + ": live and real time and start of " + squote(records[i].name) +
               " not kept: the store has layout version " + std::to_string(db.version()) +
               "; specstore upgrade lets it keep them\n";
    }
  }
  check(db.begin());
  for (size_t i = 0; i < records.size(); ++i) {
    const int32_t status = db.store(records[i], replace);
    if (status != store::kOk) {
      const std::string why = store::last_error();
      db.rollback();
      throw Failure(origins[i] + ": " + why + (status == store::kExists ? " (use --replace)" : ""));
    }
  }
  check(db.commit());
  for (size_t i = 0; i < records.size(); ++i)
    out("imported " + records[i].name + " (" + extent_text(records[i].extent) + ") from " +
        origins[i] + "\n");
  if (!notes.empty()) {
    std::fflush(stdout);
    for (const std::string& line : split_lines(notes))
      std::fprintf(stderr, "specstore import: %s\n", one_line(line).c_str());
  }
  return kExitOk;
}

int cmd_export(const std::vector<std::string>& a) {
  ArgWalk w(a, "export");
  std::optional<std::string> name, file;
  std::string format = "text";
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--format") format = w.value(arg);
    else if (arg == "-o") file = w.value(arg);
    else if (is_option(arg)) w.unknown(arg);
    else if (!name) name = arg;
    else throw Usage("export: more than one name");
  }
  if (!name) throw Usage("export: no spectrum name");
  if (format != "text" && format != "spe")
    throw Usage("export: format must be text or spe, not " + squote(format));
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  store::Record r;
  check(db.load(lookup(db, *name), r, true));
  Spectrum s;
  s.name = r.name;
  s.title = r.title;
  s.first = r.extent.first;
  s.count = r.extent.count;
  s.first2 = r.extent.first2;
  s.count2 = r.extent.count2;
  s.counts = std::move(r.counts);
  s.acquisition = r.acquisition;
  s.calibration = decode(r.calibration, "calibration of " + squote(r.name));
  for (const auto& [number, text] : r.numbered) {
    auto c = decode(text, "calibration " + std::to_string(number) + " of " + squote(r.name));
    s.extra_calibrations.push_back(c ? *c : Calibration{});
  }
  std::string body;
  try {
    body = format == "text" ? write_text(s) : write_spe(s);
    if (format == "spe") {
      const std::string lost = write_spe_losses(s);
      if (!lost.empty())
        std::fprintf(stderr, "specstore export: %s: the spe format does not keep %s\n",
                     one_line(r.name).c_str(), one_line(lost).c_str());
    }
  } catch (const std::exception& e) {
    throw Failure(std::string("export: ") + e.what());
  }
  if (!file) {
    out(body);
    return kExitOk;  // run() checks that standard output took it all
  }
  write_file_safely(*file, body);
  return kExitOk;
}

int cmd_list(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("list takes no arguments");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  std::vector<store::Record> all;
  check(db.list(all));
  int64_t damaged = 0;
  for (const store::Record& r : all) {
    std::string state;
    if (!r.damage.empty()) {
      state = "damaged";
    } else {
      try {
        state = decode(r.calibration, r.name) ? "calibrated" : "uncalibrated";
      } catch (const Failure&) {
        state = "damaged calibration";
      }
    }
    if (state.starts_with("damaged")) ++damaged;
    out(one_line(r.name) + "\t" + extent_text(r.extent) + "\t" + state + "\t" + one_line(r.title) +
        "\n");
  }
  if (damaged > 0) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "specstore list: %lld damaged spectr%s: specstore check tells what is wrong\n",
                 static_cast<long long>(damaged), damaged == 1 ? "um" : "a");
    return kExitFailure;
  }
  return kExitOk;
}

std::string reals(const float* v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
    s += (i ? " " : "") + std::string(buf, r.ptr);
  }
  return s;
}

std::string calibration_lines(const std::string& label, const std::optional<Calibration>& c) {
  if (!c) return label + ": none\n";
  return label + ": " + std::to_string(c->ncoef) + " coefficients, units " + squote(c->units) +
         "\n" + "  coefficients: " + reals(c->c, 4) + "\n" + "  errors: " + reals(c->s, 4) + "\n" +
         "  correlations: " + reals(c->r, 6) + "\n";
}

std::string seconds(double v) {
  if (std::isnan(v)) return "unknown";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr) + " s";
}

std::string real_text(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string acquisition_lines(const store::Acquisition& a) {
  if (!store::known(a)) return "acquisition: none\n";
  std::string s = "acquisition:\n";
  s += "  live time: " + seconds(a.live_time) + "\n";
  s += "  real time: " + seconds(a.real_time) + "\n";
  s += "  start: " +
       (a.start.empty() ? std::string("unknown")
                        : a.start + (a.start_is_local ? " (local time)" : "")) +
       "\n";
  s += "  detector: " + one_line(a.detector) + "\n";
  s += "  geometry: " + one_line(a.geometry) + "\n";
  if (!a.detector_kind.empty()) s += "  detector kind: " + a.detector_kind + "\n";
  return s;
}

std::string width_lines(const store::WidthCalibration& w) {
  if (!w.present) return "";
  std::string s = "width calibration: FWHM^2 = a + b E + c E^2 (keV)\n";
  s += "  coefficients: " + real_text(w.a) + " " + real_text(w.b) + " " + real_text(w.c) + "\n";
  s += "  covariance:";
  for (size_t i = 0; i < 9; ++i) s += " " + real_text(w.covariance[i]);
  s += "\n";
  if (!w.note.empty()) s += "  note: " + one_line(w.note) + "\n";
  return s;
}

// ---- JSON of show --json -------------------------------------------------------------------

// A JSON string: quotes, backslashes and control characters escaped; a byte that is not
// part of valid UTF-8 becomes U+FFFD, so that the output is always valid JSON.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // Length of a well-formed UTF-8 sequence starting here, 0 if none.
      size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
      if (n && i + n <= s.size()) {
        for (size_t k = 1; k < n; ++k)
          if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 0;
        if (n == 3) {
          const unsigned char d = static_cast<unsigned char>(s[i + 1]);
          if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) n = 0;  // overlong, surrogate
        } else if (n == 4) {
          const unsigned char d = static_cast<unsigned char>(s[i + 1]);
          if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
            n = 0;  // overlong, above U+10FFFF
        }
      } else {
        n = 0;
      }
      if (n) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

// A real as JSON: shortest round-trip text, null when not a number (JSON has no NaN).
std::string json_real(double v) { return std::isfinite(v) ? real_text(v) : std::string("null"); }
std::string json_float(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A calibration: units, coefficients c0.. (as many as it has), their standard errors and
// the correlation matrix of the coefficients (1 on the diagonal).
std::string json_calibration(const std::optional<Calibration>& c) {
  if (!c) return "null";
  const int n = c->ncoef;
  std::string s = "{\"units\":" + json_string(c->units) + ",\"coefficients\":[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + json_float(c->c[i]);
  s += "],\"errors\":[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + json_float(c->s[i]);
  s += "],\"correlations\":[";
  // r01 r02 r03 r12 r13 r23
  const auto r = [&](int i, int j) -> float {
    if (i == j) return 1.0f;
    if (i > j) std::swap(i, j);
    static const int kIndex[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};
    return c->r[kIndex[i][j]];
  };
  for (int i = 0; i < n; ++i) {
    s += i ? ",[" : "[";
    for (int j = 0; j < n; ++j) s += (j ? "," : "") + json_float(r(i, j));
    s += "]";
  }
  return s + "]}";
}

std::string show_json(const store::Ident& id, const store::Record& r, int64_t total) {
  const store::Acquisition& a = r.acquisition;
  std::string s = "{\"name\":" + json_string(r.name);
  s += ",\"identifier\":[" + std::to_string(id.n1) + "," + std::to_string(id.n2) + "]";
  s += ",\"title\":" + json_string(r.title) + ",\"header\":" + json_string(r.label);
  s += ",\"channels\":{\"first\":" + std::to_string(r.extent.first) +
       ",\"count\":" + std::to_string(r.extent.count) + "}";
  s += ",\"rows\":" + (r.extent.count2 > 0
                           ? "{\"first\":" + std::to_string(r.extent.first2) +
                                 ",\"count\":" + std::to_string(r.extent.count2) + "}"
                           : std::string("null"));
  s += ",\"value\":" + std::to_string(r.extent.extra) + ",\"minimum\":" + std::to_string(r.min) +
       ",\"maximum\":" + std::to_string(r.max) + ",\"total_counts\":" + std::to_string(total);
  s += ",\"acquisition\":{\"live_time_s\":" + json_real(a.live_time) +
       ",\"real_time_s\":" + json_real(a.real_time) +
       ",\"start\":" + (a.start.empty() ? std::string("null") : json_string(a.start)) +
       ",\"start_is_local\":" + (a.start_is_local ? "true" : "false") +
       ",\"detector\":" + json_string(a.detector) + ",\"geometry\":" + json_string(a.geometry) +
       ",\"detector_kind\":" +
       (a.detector_kind.empty() ? std::string("null") : json_string(a.detector_kind)) + "}";
  s += ",\"calibration\":" +
       json_calibration(decode(r.calibration, "calibration of " + squote(r.name)));
  s += ",\"numbered_calibrations\":[";
  for (size_t i = 0; i < r.numbered.size(); ++i) {
    const auto& [number, text] = r.numbered[i];
    s += (i ? ",{\"number\":" : "{\"number\":") + std::to_string(number) + ",\"calibration\":" +
         json_calibration(
             decode(text, "calibration " + std::to_string(number) + " of " + squote(r.name))) +
         "}";
  }
  s += "],\"width_calibration\":";
  if (r.width.present) {
    const auto& w = r.width;
    s += "{\"a\":" + json_real(w.a) + ",\"b\":" + json_real(w.b) + ",\"c\":" + json_real(w.c) +
         ",\"covariance\":[";
    for (size_t i = 0; i < 3; ++i) {
      s += i ? ",[" : "[";
      for (size_t j = 0; j < 3; ++j) s += (j ? "," : "") + json_real(w.covariance[3 * i + j]);
      s += "]";
    }
    s += "],\"note\":" + json_string(w.note) + "}";
  } else {
    s += "null";
  }
  return s + "}\n";
}

int cmd_show(const std::vector<std::string>& a) {
  ArgWalk w(a, "show");
  std::optional<std::string> name;
  bool json = false;
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--json") json = true;
    else if (is_help(arg) || arg.starts_with("--")) w.unknown(arg);
    else if (name) throw Usage("show takes one spectrum name");
    else name = arg;  // a name of an earlier store may begin with '-'
  }
  if (!name) throw Usage("show takes one spectrum name");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  const store::Ident id = lookup(db, *name);
  store::Record r;
  check(db.load(id, r, true));
  int64_t total = 0;
  for (int32_t v : r.counts) total += v;
  if (json) {
    out(show_json(id, r, total));
    return kExitOk;
  }
  std::string s = "name: " + one_line(r.name) + "\n";
  s += "identifier: " + std::to_string(id.n1) + "," + std::to_string(id.n2) + "\n";
  s += "title: " + one_line(r.title) + "\n";
  s += "header: " + one_line(r.label) + "\n";
  s += "channels: " + std::to_string(r.extent.first) + " to " +
       std::to_string(static_cast<int64_t>(r.extent.first) + r.extent.count - 1) + " (" +
       std::to_string(r.extent.count) + ")\n";
  if (r.extent.count2 > 0)
    s += "rows: " + std::to_string(r.extent.first2) + " to " +
         std::to_string(static_cast<int64_t>(r.extent.first2) + r.extent.count2 - 1) + " (" +
         std::to_string(r.extent.count2) + ")\n";
  s += "value: " + std::to_string(r.extent.extra) + "\n";
  s += "minimum: " + std::to_string(r.min) + "\n";
  s += "maximum: " + std::to_string(r.max) + "\n";
  s += "total counts: " + std::to_string(total) + "\n";
  if (store::known(r.acquisition)) s += acquisition_lines(r.acquisition);
  s += calibration_lines("calibration", decode(r.calibration, "calibration"));
  for (const auto& [number, text] : r.numbered)
    s += calibration_lines("calibration " + std::to_string(number), decode(text, "calibration"));
  s += width_lines(r.width);
  out(s);
  return kExitOk;
}

int cmd_acquisition(const std::vector<std::string>& a) {
  ArgWalk w(a, "acquisition");
  std::optional<std::string> name, detector, geometry, kind;
  std::optional<double> live, real;
  std::optional<std::pair<std::string, bool>> start;
  const auto time = [&](const std::string& option) {
    const std::string& text = w.value(option);
    const double v = number<double>(option, text);
    if (v < 0) throw Usage(option + ": " + squote(text) + " is negative");
    return v;
  };
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--live") live = time(arg);
    else if (arg == "--real") real = time(arg);
    else if (arg == "--start") {
      const std::string& text = w.value(arg);
      start = parse_start(text);
      if (!start)
        throw Usage("--start: " + squote(text) +
                    " is not a date and time such as 2019-07-04T10:11:12Z");
    } else if (arg == "--detector") detector = w.value(arg);
    else if (arg == "--geometry") geometry = w.value(arg);
    else if (arg == "--detector-kind") {
      kind = w.value(arg);
      if (*kind == "unknown") kind = "";
      else if (!store::is_detector_kind(*kind))
        throw Usage("--detector-kind: " + squote(*kind) + " is not hpge, scintillator or unknown");
    } else if (is_help(arg) || arg.starts_with("--")) w.unknown(arg);
    else if (name) throw Usage("acquisition: more than one name");
    else name = arg;
  }
  if (!name) throw Usage("acquisition: no spectrum name");
  if (!live && !real && !start && !detector && !geometry && !kind)
    throw Usage(
        "acquisition: give at least one of --live, --real, --start, --detector, --geometry, "
        "--detector-kind");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  const store::Ident id = lookup(db, *name);
  // Read, merge and write in one transaction, so that a change made meanwhile by another
  // process is not lost.
  check(db.begin());
  try {
    store::Acquisition acq;
    check(db.get_acquisition(id, acq));
    if (live) acq.live_time = *live;
    if (real) acq.real_time = *real;
    if (start) {
      acq.start = start->first;
      acq.start_is_local = start->second;
    }
    if (detector) acq.detector = *detector;
    if (geometry) acq.geometry = *geometry;
    if (kind) acq.detector_kind = *kind;
    if (acq.live_time > acq.real_time)
      throw Usage("acquisition: live time " + seconds(acq.live_time) + " above the real time " +
                  seconds(acq.real_time));
    if (store::check_acquisition(acq) != store::kOk)
      throw Usage("acquisition: " + store::last_error());
    check(db.set_acquisition(id, acq));
  } catch (...) {
    db.rollback();
    throw;
  }
  check(db.commit());
  return kExitOk;
}

// calibrate --use N: numbered calibration N becomes the calibration, and the one it
// replaces is kept as calibration N, in one transaction.
int use_calibration(const std::string& name, int32_t number) {
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  const store::Ident id = lookup(db, name);
  store::Record r;
  check(db.load(id, r, false));
  db.release();
  auto it = std::find_if(r.numbered.begin(), r.numbered.end(),
                         [&](const auto& n) { return n.first == number; });
  if (it == r.numbered.end() || !decode(it->second, "calibration " + std::to_string(number)))
    throw Failure(squote(name) + " has no calibration " + std::to_string(number) +
                  " (specstore show " + name + " lists its calibrations)");
  check(db.begin());
  if (db.set_text(id, store::TextField::Calibration, 0, it->second) != store::kOk ||
      db.set_text(id, store::TextField::NumberedCalibration, number, r.calibration) != store::kOk) {
    const std::string why = store::last_error();
    db.rollback();
    throw Failure(why);
  }
  check(db.commit());
  out(one_line(name) + ": calibration " + std::to_string(number) +
      " became the calibration; the one it replaced is calibration " + std::to_string(number) +
      " now\n");
  return kExitOk;
}

int cmd_calibrate(const std::vector<std::string>& a) {
  ArgWalk w(a, "calibrate");
  std::optional<std::string> name;
  std::vector<float> coef;
  Calibration c;
  bool clear = false, errors = false, correlations = false;
  std::optional<int32_t> use;
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--clear") clear = true;
    else if (arg == "--use") {
      use = number<int32_t>("--use", w.value(arg));
      if (*use < 1) throw Usage("--use: calibration number " + std::to_string(*use) + " below 1");
    } else if (arg == "--units") c.units = w.value(arg);
    else if (arg == "--errors") {
      errors = true;
      for (int i = 0; i < 4; ++i) c.s[i] = number<float>("--errors", w.value(arg));
    } else if (arg == "--correlations") {
      correlations = true;
      for (int i = 0; i < 6; ++i) c.r[i] = number<float>("--correlations", w.value(arg));
    } else if (name && is_help(arg)) throw HelpWanted{};
    else if (!name) name = arg;  // a name may begin with '-'; numbers follow it
    else coef.push_back(number<float>("coefficient " + std::to_string(coef.size()), arg));
  }
  if (!name) throw Usage("calibrate: no spectrum name");
  for (int i = 0; i < 4; ++i)
    if (c.s[i] < 0)
      throw Usage("--errors: s" + std::to_string(i) + " = " + reals(&c.s[i], 1) + " is negative");
  static const char* const kPairs[6] = {"r01", "r02", "r03", "r12", "r13", "r23"};
  for (int i = 0; i < 6; ++i)
    if (c.r[i] < -1 || c.r[i] > 1)
      throw Usage("--correlations: " + std::string(kPairs[i]) + " = " + reals(&c.r[i], 1) +
                  " lies outside -1 to 1");
  if (use) {
    if (clear || !coef.empty() || errors || correlations || !c.units.empty())
      throw Usage("calibrate: --use takes no coefficients");
    return use_calibration(*name, *use);
  }
  if (clear && (!coef.empty() || errors || correlations || !c.units.empty()))
    throw Usage("calibrate: --clear takes no coefficients");
  if (!clear && (coef.size() < 2 || coef.size() > 4))
    throw Usage("calibrate: give 2 to 4 coefficients c0 c1 [c2 [c3]], or --clear");
  c.ncoef = static_cast<int>(coef.size());
  for (size_t i = 0; i < coef.size(); ++i) c.c[i] = coef[i];
  const std::string text = clear ? std::string() : encode(c, "calibrate");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  check(db.set_text(lookup(db, *name), store::TextField::Calibration, 0, text));
  return kExitOk;
}

int cmd_title(const std::vector<std::string>& a) {
  if (a.size() != 2) throw Usage("title takes a spectrum name and a text");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  check(db.set_text(lookup(db, a[0]), store::TextField::Title, 0, a[1]));
  return kExitOk;
}

int cmd_remove(const std::vector<std::string>& a) {
  if (a.size() != 1) throw Usage("remove takes one spectrum name");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  check(db.remove(lookup(db, a[0])));
  return kExitOk;
}

// Splits "a:b:c" at the colons.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> f;
  size_t p = 0;
  for (;;) {
    const size_t e = s.find(':', p);
    f.push_back(s.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) return f;
    p = e + 1;
  }
}

int cmd_synth(const std::vector<std::string>& a) {
  ArgWalk w(a, "synth");
  std::optional<std::string> name;
  synth::Params p;
  std::string title = "synthetic spectrum";
  bool replace = false, print_truth = false;
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--channels") {
      p.channels = number<int32_t>("--channels", w.value(arg));
      if (p.channels < 1 || p.channels > store::kMaxCounts)
        throw Usage("--channels: must be 1 to " + std::to_string(store::kMaxCounts));
    } else if (arg == "--first") p.first = number<int32_t>("--first", w.value(arg));
    else if (arg == "--seed") p.seed = number<uint64_t>("--seed", w.value(arg));
    else if (arg == "--noiseless") p.noiseless = true;
    else if (arg == "--title") title = w.value(arg);
    else if (arg == "--replace") replace = true;
    else if (arg == "--print-truth") print_truth = true;
    else if (arg == "--peak") {
      const std::string& v = w.value(arg);
      const auto f = fields(v);
      if (f.size() < 3 || f.size() > 4)
        throw Usage("--peak: expected CH:AREA:FWHM[:TAIL], got " + squote(v));
      synth::Peak pk;
      pk.centroid = number<double>("--peak centroid", f[0]);
      pk.area = number<double>("--peak area", f[1]);
      pk.fwhm = number<double>("--peak fwhm", f[2]);
      if (f.size() == 4) pk.tail = number<double>("--peak tail", f[3]);
      if (pk.area < 0) throw Usage("--peak: area must not be negative in " + squote(v));
      if (!(pk.fwhm > 0)) throw Usage("--peak: fwhm must be positive in " + squote(v));
      if (pk.tail < 0 || pk.tail > 1) throw Usage("--peak: tail must be 0 to 1 in " + squote(v));
      p.peaks.push_back(pk);
    } else if (arg == "--background") {
      const std::string& v = w.value(arg);
      const auto f = fields(v);
      if (f[0] == "exp") {
        if (f.size() != 3) throw Usage("--background: expected exp:AMP:DECAY, got " + squote(v));
        p.background.kind = synth::Background::Exponential;
        p.background.amp = number<double>("--background amplitude", f[1]);
        p.background.decay = number<double>("--background decay", f[2]);
        if (!(p.background.decay > 0)) throw Usage("--background: decay must be positive");
      } else {
        if (f.size() > 2)
          throw Usage("--background: expected FLAT, FLAT:SLOPE or exp:AMP:DECAY, got " + squote(v));
        p.background.flat = number<double>("--background flat", f[0]);
        if (f.size() == 2) p.background.slope = number<double>("--background slope", f[1]);
      }
    } else if (is_option(arg)) w.unknown(arg);
    else if (!name) name = arg;
    else throw Usage("synth: more than one name");
  }
  if (!name) throw Usage("synth: no spectrum name");
  check_new_name(*name);
  if (static_cast<int64_t>(p.first) + p.channels - 1 > std::numeric_limits<int32_t>::max())
    throw Usage("synth: channels run past the largest channel number");
  store::Record r;
  r.name = *name;
  r.title = title;
  r.extent = store::Extent{p.first, p.channels, 0, 0, 0};
  try {
    r.counts = synth::counts(p);
  } catch (const std::runtime_error& e) {
    throw Failure(std::string("synth: ") + e.what());
  }
  set_extremes(r);
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  const int32_t status = db.store(r, replace);
  if (status != store::kOk)
    throw Failure(store::last_error() + (status == store::kExists ? " (use --replace)" : ""));
  if (print_truth) out(synth::truth(p, r.counts));
  return kExitOk;
}

int cmd_check(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("check takes no arguments");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  int64_t ok_count = 0, unverified = 0, damaged = 0;
  std::vector<std::string> file;
  check(db.quick_check(file));
  if (!(file.size() == 1 && file[0] == "ok")) {
    for (const std::string& line : file) out("file: " + one_line(line) + "\n");
    ++damaged;
  }
  // (A file store keeps checksums from layout version 2 on, the version that began to keep
  // acquisitions.)
  if (db.keeps() == store::AdminStore::Keeps::kNoAcquisition)
    out("store of layout version " + std::to_string(db.version()) +
        ": no checksums, its counts are unverified; specstore upgrade gives them\n");
  std::vector<uint32_t> serials;
  check(db.serials(serials));
  for (uint32_t serial : serials) {
    store::Record r;
    const int32_t s = db.load(store::ident_of(serial), r, true);
    const store::Ident id = store::ident_of(serial);
    const std::string who =
        r.name.empty() ? "identifier " + std::to_string(id.n1) + "," + std::to_string(id.n2)
                       : one_line(r.name);
    std::string state;
    if (s == store::kDamaged) {
      state = "damaged: " + one_line(store::last_error());
    } else if (s != store::kOk) {
      throw Failure(store::last_error());
    } else {
      try {
        decode(r.calibration, "calibration");
        for (const auto& [number, text] : r.numbered)
          decode(text, "calibration " + std::to_string(number));
        state = r.verified ? "ok" : "unverified (" + db.unverified_reason() + ")";
      } catch (const Failure& e) {
        state = std::string("damaged: ") + one_line(e.what());
      }
    }
    if (state == "ok") ++ok_count;
    else if (state.starts_with("unverified")) ++unverified;
    else ++damaged;
    out(who + ": " + state + "\n");
    db.release();
  }
  out(std::to_string(serials.size()) + " spectra: " + std::to_string(ok_count) + " verified, " +
      std::to_string(unverified) + " unverified, " + std::to_string(damaged) + " damaged\n");
  if (damaged > 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "specstore check: the store holds damage\n");
    return kExitFailure;
  }
  return kExitOk;
}

int cmd_archive(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("archive takes no arguments");
  const std::string where = store::store_path();
  if (store::is_server_store(where))
    throw Usage(
        "archive prepares a store file for a read-only place; a server store needs no such step");
  store::SqliteStore db(where);
  open_store(db);
  check(db.archive());
  out("store " + db.where() + " can be read from a read-only place now\n");
  return kExitOk;
}

int cmd_upgrade(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("upgrade takes no arguments");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  int32_t from = 0;
  int64_t sealed = 0;
  std::vector<std::string> skipped;
  check(db.upgrade(from, sealed, skipped));
  if (from == db.current_version())
    out("store " + db.where() + " has layout version " + std::to_string(from) + " already");
  else
    out("upgraded store " + db.where() + " from layout version " + std::to_string(from) + " to " +
        std::to_string(db.current_version()));
  out("; checksums given to " + std::to_string(sealed) + " spectr" + (sealed == 1 ? "um" : "a") +
      "\n");
  for (const std::string& why : skipped)
    std::fprintf(stderr, "specstore upgrade: left without checksums: %s\n", one_line(why).c_str());
  return kExitOk;
}

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>&);
  const char* help;
};

constexpr Command kCommands[] = {
    {"create", cmd_create, kCreateHelp}, {"import", cmd_import, kImportHelp},
    {"export", cmd_export, kExportHelp}, {"list", cmd_list, kListHelp},
    {"show", cmd_show, kShowHelp},       {"calibrate", cmd_calibrate, kCalibrateHelp},
    {"title", cmd_title, kTitleHelp},    {"remove", cmd_remove, kRemoveHelp},
    {"synth", cmd_synth, kSynthHelp},    {"upgrade", cmd_upgrade, kUpgradeHelp},
    {"copy", cmd_copy, kCopyHelp},       {"acquisition", cmd_acquisition, kAcquisitionHelp},
    {"check", cmd_check, kCheckHelp},    {"archive", cmd_archive, kArchiveHelp},
};

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kToolHelp, stderr);
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kToolHelp, stdout);
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (args[0] != c.name) continue;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (wants_help(rest)) {
      std::fputs(c.help, stdout);
      return kExitOk;
    }
    try {
      const int status = c.run(rest);
      // Every command's report goes to standard output: a report that could not be
      // written (a full disk, a file size limit) is a failure, never a success.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        std::fprintf(stderr, "specstore %s: cannot write standard output: %s%s\n", c.name,
                     write_error(err).c_str(),
                     c.run == cmd_import || c.run == cmd_synth || c.run == cmd_upgrade
                         ? " (the change itself was made)"
                         : "");
        return kExitFailure;
      }
      return status;
    } catch (const HelpWanted&) {
      std::fputs(c.help, stdout);
      return kExitOk;
    } catch (const Usage& e) {
      std::fprintf(stderr, "specstore %s: %s\n", c.name, one_line(e.what()).c_str());
      return kExitUsage;
    } catch (const Failure& e) {
      std::fprintf(stderr, "specstore %s: %s\n", c.name, one_line(e.what()).c_str());
      return kExitFailure;
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "specstore %s: out of memory\n", c.name);
      return kExitFailure;
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "specstore %s: %s\n", c.name, one_line(e.what()).c_str());
      return kExitFailure;
    }
  }
  std::fprintf(stderr, "specstore: unknown command '%s' (specstore --help lists them)\n",
               one_line(args[0]).c_str());
  return kExitUsage;
}

}  // namespace specstore
