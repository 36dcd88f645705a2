// specstore import: reads spectra from files into the store.
#include "specstore/command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "specstore/open.h"
#include "spectools/utf8.h"

namespace specstore {

namespace {

// Largest file import reads into memory (bytes); far above any real spectrum file.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;
// Highest --max-channels: 16 GiB of counts, far beyond any measurement; above it a typo
// could let a hostile file exhaust the machine.
constexpr int64_t kMaxMaxChannels = int64_t{1} << 32;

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

}  // namespace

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
    "                  channels 2, 3, ...; auto reads a .asc file as asc, or refuses it).\n"
    "                  When auto chooses a reader other than the one the file's extension\n"
    "                  names, the import line says which: \"(read as spe)\"\n"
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
  std::vector<std::string> origins, readers;
  std::string notes;  // what import says of files with several calibrations
  for (const std::string& file : files) {
    const std::vector<uint8_t> bytes = read_bytes(file);
    std::vector<Spectrum> spectra;
    // The reader chosen by the content is said when it is not the one the name says.
    const Format used = format == Format::Auto ? detect_format(file, bytes) : format;
    const std::string reader = format == Format::Auto && format_of_extension(file) != used
                                   ? std::string(" (read as ") + format_name(used) + ")"
                                   : std::string();
    try {
      spectra = read_any(used, file, bytes, options);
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
      // A name is bytes; one that is not UTF-8 text (a file named in Latin-1) is kept as
      // it is, shown escaped in JSON and HTML records, and said.
      if (!spectools::is_utf8(r.name)) {
        std::string shown;
        for (std::size_t i = 0; i < r.name.size();) {
          const std::size_t n = spectools::utf8_length_at(r.name, i);
          if (n > 0) {
            shown.append(r.name, i, n);
            i += n;
            continue;
          }
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(r.name[i++]));
          shown += hex;
        }
        notes += file + ": the name '" + shown +
                 "' is not UTF-8 text: it is kept as its bytes (records show each byte that is "
                 "not UTF-8 escaped; --name gives another)\n";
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
      readers.push_back(reader);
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
        origins[i] + readers[i] + "\n");
  if (!notes.empty()) {
    std::fflush(stdout);
    for (const std::string& line : split_lines(notes))
      std::fprintf(stderr, "specstore import: %s\n", one_line(line).c_str());
  }
  return kExitOk;
}

}  // namespace specstore
