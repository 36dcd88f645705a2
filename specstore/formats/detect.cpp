// Format names, detection by content and extension, and dispatch to the readers.
#include <algorithm>
#include <cctype>

#include "specstore/formats/reading.h"

namespace specstore {

using namespace formats;

namespace {

// How far into a file detection looks for XML root names and the first text line.
constexpr size_t kSniffBytes = 4096;
constexpr uint32_t kCnfFirstId = 0x00012000;  // section ids of the sectioned binary format
constexpr uint32_t kCnfLastId = 0x000120FF;
constexpr uint64_t kCnfDirectory = 0x70;
constexpr uint64_t kCnfBlock = 512;  // its files are whole 512-byte blocks

std::string lower_extension(std::string_view filename) {
  size_t slash = filename.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

std::optional<Format> parse_format(std::string_view name) {
  if (name == "auto") return Format::Auto;
  if (name == "text") return Format::Text;
  if (name == "matrix") return Format::Matrix;
  if (name == "spe") return Format::Spe;
  if (name == "chn") return Format::Chn;
  if (name == "cnf") return Format::Cnf;
  if (name == "n42") return Format::N42;
  if (name == "asc") return Format::Asc;
  return std::nullopt;
}

// Content first: the binary header word of .chn, the section directory of .cnf, an XML
// root element of N42, a leading "$NAME:" section line of .spe. Then the extension: a .asc
// file goes to the asc reader, which refuses it when its times or counts fail its checks
// (read as text, its two times would become two counts and shift every channel). A text
// file is a matrix when its first data line holds more than two numbers.
Format detect_format(std::string_view filename, std::span<const uint8_t> bytes) {
  Bytes b(filename, bytes);
  if (b.has(0, 32) && b.u16(0, "file type") == 0xFFFF) return Format::Chn;
  if (b.size() >= kCnfBlock && b.size() % kCnfBlock == 0) {
    uint32_t id = b.u32(kCnfDirectory, "section id");
    if (id >= kCnfFirstId && id <= kCnfLastId) return Format::Cnf;
  }
  std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                        std::min(bytes.size(), kSniffBytes));
  std::string_view start = trim(head);
  while (!start.empty() && (start.front() == '\n' || start.front() == ' ' || start.front() == '\t'))
    start = trim(start.substr(1));
  if (start.starts_with("\xEF\xBB\xBF")) start = trim(start.substr(3));  // UTF-8 byte order mark
  if (start.starts_with("<") && (head.find("N42InstrumentData") != std::string_view::npos ||
                                 head.find("RadInstrumentData") != std::string_view::npos))
    return Format::N42;
  if (start.starts_with("$")) {
    size_t eol = start.find_first_of("\r\n");
    if (trim(start.substr(0, eol)).ends_with(":")) return Format::Spe;
  }
  std::string ext = lower_extension(filename);
  if (ext == "spe") return Format::Spe;
  if (ext == "chn") return Format::Chn;
  if (ext == "cnf") return Format::Cnf;
  if (ext == "n42" || ext == "xml") return Format::N42;
  if (ext == "asc") return Format::Asc;
  // Plain text: one or two columns, or a matrix of rows.
  LineScanner lines(std::span<const uint8_t>(bytes.data(), head.size()));
  while (auto line = lines.next()) {
    if (is_blank(*line)) continue;
    return first_tokens(*line, 3).size() > 2 ? Format::Matrix : Format::Text;
  }
  return Format::Text;
}

std::string guess_detector_kind(std::string_view text) {
  std::string low(text);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A word of the text: letters and digits between other characters ("CsI:Tl" gives "csi").
  const auto has_word = [&](std::string_view w) {
    for (size_t at = low.find(w); at != std::string::npos; at = low.find(w, at + 1)) {
      const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      };
      const bool before = at == 0 || !alnum(low[at - 1]);
      const size_t end = at + w.size();
      // "NaI(Tl)", "LaBr3", "CeBr3", "SrI2": a digit right after the word is part of it.
      const bool after = end >= low.size() || !alnum(low[end]) ||
                         (low[end] >= '0' && low[end] <= '9');
      if (before && after) return true;
    }
    return false;
  };
  const bool scint = low.find("scintillat") != std::string::npos || has_word("csi") ||
                     has_word("nai") || has_word("labr") || has_word("cebr") ||
                     has_word("bgo") || has_word("clyc") || has_word("sri") ||
                     has_word("lyso") || has_word("cdwo");
  const bool ge = has_word("hpge") || low.find("germanium") != std::string::npos ||
                  has_word("ge");
  if (scint == ge) return std::string();
  return std::string(scint ? store::kScintillator : store::kHpge);
}

std::optional<Format> format_of_extension(std::string_view filename) {
  const std::string ext = lower_extension(filename);
  if (ext == "spe") return Format::Spe;
  if (ext == "chn") return Format::Chn;
  if (ext == "cnf") return Format::Cnf;
  if (ext == "n42" || ext == "xml") return Format::N42;
  if (ext == "asc") return Format::Asc;
  if (ext == "txt") return Format::Text;
  return std::nullopt;
}

const char* format_name(Format format) {
  switch (format) {
    case Format::Auto: return "auto";
    case Format::Text: return "text";
    case Format::Matrix: return "matrix";
    case Format::Spe: return "spe";
    case Format::Chn: return "chn";
    case Format::Cnf: return "cnf";
    case Format::N42: return "n42";
    case Format::Asc: return "asc";
  }
  return "?";
}

namespace {

std::vector<Spectrum> read_format(Format format, std::string_view filename,
                                  std::span<const uint8_t> bytes, const ImportOptions& options) {
  switch (format) {
    case Format::Text: return read_text(filename, bytes, options);
    case Format::Matrix: return read_matrix(filename, bytes, options);
    case Format::Spe: return read_spe(filename, bytes, options);
    case Format::Chn: return read_chn(filename, bytes, options);
    case Format::Cnf: return read_cnf(filename, bytes, options);
    case Format::N42: return read_n42(filename, bytes, options);
    case Format::Asc: return read_asc(filename, bytes, options);
    case Format::Auto: break;
  }
  fail(filename, "unknown format");
}

}  // namespace

std::vector<Spectrum> read_any(Format format, std::string_view filename,
                               std::span<const uint8_t> bytes, const ImportOptions& options) {
  if (format == Format::Auto) format = detect_format(filename, bytes);
  std::vector<Spectrum> spectra = read_format(format, filename, bytes, options);
  // The detector kind where the file says it: its detector text (an N42 detector kind or
  // type, a CHN detector text), else its title ("... from a D3S CsI detector ...").
  for (Spectrum& s : spectra) {
    store::Acquisition& a = s.acquisition;
    if (!a.detector_kind.empty()) continue;
    a.detector_kind = guess_detector_kind(a.detector);
    if (a.detector_kind.empty()) a.detector_kind = guess_detector_kind(s.title);
  }
  return spectra;
}

}  // namespace specstore
