// The fit result report: energies of the centroids, the brace-framed summary on standard
// output, the detailed report on channel 8 ("fort.8") and the compact report on channel 12
// ("fort.12").
#include "specfit/hooks.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "specfit/background.h"
#include "specfit/channels.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/args.h"
#include "spectools/format.h"

namespace specfit {

// Called by bgprnt with the name and length of each value it offers: "CENTROIDi" with cent(i) and
// "CENTROIDERRORi" with centerr(i), for i = 1..npk; a test may replace it to watch them.
ResultHook result_hook = spectools::rlout;

namespace {

using spectools::fmtout;
using spectools::kStdOut;

// Report channels: detailed and compact.
constexpr int kDetailed = 8;
constexpr int kCompact = 12;
// Keyword table entries are 8 characters.
constexpr int kNameWidth = 8;
// Length of the units text from the calibration.
constexpr int kUnitsLength = 20;
// Summary header line, and one cell of the summary table.
constexpr int kHeaderLength = 256;
// Each summary cell holds at most 30 characters; longer text from put is cut, and the conversions
// are given this length as their room.
constexpr int kCellLength = 30;
// Columns of the summary table.
constexpr int kColumns = 4;
// Marker counts that give the detailed Markers lines.
constexpr int kMarksShort = 6;
// Only 6 markers, or 8 and more, give a Markers line; with more than 8, markers 9 onward go on the
// Extra Bgrd line.
constexpr int kMarksLong = 8;

// The Single variants end with a blank Y2 field because a single fit has no right line; the Cal
// variants add the units as A4.
constexpr const char* kMiscCalSingle =
    "('Misc.:',9X,'Peak Type:  ',A8,5X,'Bgrd Type:  ',A8,'  Units:  ',A4,4X,'Y1: ',F7.1,1X,'Y2:',8X)";
constexpr const char* kMiscCalLines =
    "('Misc.:',9X,'Peak Type:  ',A8,5X,'Bgrd Type:  ',A8,'  Units:  ',A4,4X,'Y1: ',F7.1,1X,'Y2: ',F7.1)";
constexpr const char* kMiscSingle =
    "('Misc.:',9X,'Peak Type:  ',A8,5X,'Bgrd Type:  ',A8,'  Units:  ',8X,'Y1: ',F7.1,1X,'Y2:',8X)";
constexpr const char* kMiscLines =
    "('Misc.:',9X,'Peak Type:  ',A8,5X,'Bgrd Type:  ',A8,'  Units:  ',8X,'Y1: ',F7.1,1X,'Y2: ',F7.1)";
// The peak pair and up to three background pairs, eight values in all; the ':' ends the line when
// the items run out, so 6 markers write the peak pair and two background pairs.
constexpr const char* kMarkers =
    "('Markers:',7X,'Peak:',7X,I4,' - ',I4,24X,'Bgrd:',2X,3(1X,I4,' - ',I4,:))";
constexpr const char* kExtraMarkers =
    "('Markers:',7X,'Extra Bgrd:',1X,I4,' - ',I4,:,11X,I4,' - ',I4,:,9X,3(1X,I4,' - ',I4,:))";
// Each Chi-Squared variant leaves the labels of absent fits blank, so the columns stay where the
// full line puts them.
constexpr const char* kChiPeakOnly =
    "('Chi-Squared    Peakfit:',4X,F7.2,6X,'Bgrd:',17X,'Lower:',14X,'Upper:')";
constexpr const char* kChiPeakSingle =
    "('Chi-Squared    Peakfit:',4X,F7.2,6X,'Bgrd:',7X,F7.2,3X,'Lower:',14X,'Upper:')";
constexpr const char* kChiSingle =
    "('Chi-Squared    Peakfit:',17X,'Bgrd:',7X,F7.2,3X,'Lower:',14X,'Upper:')";
constexpr const char* kChiPeakLines =
    "('Chi-Squared    Peakfit:',4X,F7.2,6X,'Bgrd:',17X,'Lower:',6X,F7.2,1X,'Upper:',7X,F7.2)";
constexpr const char* kChiLines =
    "('Chi-Squared    Peakfit:',17X,'Bgrd:',17X,'Lower:',6X,F7.2,1X,'Upper:',7X,F7.2)";
constexpr const char* kFwhm =
    "('FWHM(',I2,') (C&E) Abs. (C):',4X,F6.2,6X,'(E):',18X,'RMS (C):',12X,'(E):')";
// The three Centroid variants are chosen by calibrated and calerrors: no energy, energy only, or
// energy with its error.
constexpr const char* kCentC =
    "('Centroid(',I2,'):  Channels:',3X,F7.2,'  +/-  ',F6.2,15X,'Energy:',16X,'+/-')";
constexpr const char* kCentE =
    "('Centroid(',I2,'):  Channels:',3X,F7.2,'  +/-  ',F6.2,15X,'Energy:',4X,F10.4,2X,'+/-')";
constexpr const char* kCentEE =
    "('Centroid(',I2,'):  Channels:',3X,F7.2,'  +/-  ',F6.2,15X,'Energy:',4X,F10.4,2X,'+/-',7X,F8.3)";
// kPeakS writes the fitted skew; kPeakN keeps its label and leaves the value blank, for runs
// without a peak fit.
constexpr const char* kPeakS =
    "('Peak(',I2,') Data: Av. Bgrd:',3X,F12.2,1X,'Skew:',8X,F7.3,2X,'Area:',1X,F13.2,4X,'+/- ',4X,F9.2)";
constexpr const char* kPeakN =
    "('Peak(',I2,') Data: Av. Bgrd:',3X,F12.2,1X,'Skew:',15X,2X,'Area:',1X,F13.2,4X,'+/- ',4X,F9.2)";
constexpr const char* kName = "('Spectrum Name: ',A8,'  Calibrated in units of ',A4)";
constexpr const char* kCentc =
    "('Centroid(',I2,'):  Channels: ',F7.2,'  +/-  ',F6.2,2X,'Energy: ',12X,'+/-')";
constexpr const char* kCente =
    "('Centroid(',I2,'):  Channels: ',F7.2,'  +/-  ',F6.2,2X,'Energy: ',F10.4,2X,'+/-')";
constexpr const char* kCentee =
    "('Centroid(',I2,'):  Channels: ',F7.2,'  +/-  ',F6.2,2X,'Energy: ',F10.4,2X,'+/-',2X,F8.3)";
// The compact Peak line always writes the skew, with or without a peak fit.
constexpr const char* kPeakc =
    "('Peak(',I2,') Data: Av. Bgrd: ',F12.2,1X,'Skew: ',F7.3,2X,'Area: ',F13.2,2X,'+/- ',2X,F9.2)";

// Entry `code` (from 1) of an 8-character keyword table.
std::string_view table_name(const char* table, int32_t code) {
  // Entry 1 starts at offset 0, so code 3 reads characters 16..23; code must lie in 1..the number
  // of entries.
  return std::string_view(table + kNameWidth * (code - 1), kNameWidth);
}

// Mean of bgfunc over lo..hi, summed in single precision in channel order.
float mean_background(int32_t lo, int32_t hi) {
  float sum = 0.0f;
  for_channels(lo, hi, [&](int32_t ch) { sum += bgfunc(ch); });
  // The count hi - lo + 1 includes both end channels; with lo = 10 and hi = 12 the sum of three
  // values is divided by 3.
  return sum / static_cast<float>(hi - lo + 1);
}

// The detailed head lines: Misc, Markers, Chi-Squared.
void head_lines(int32_t calibrated, const char* units) {
  const std::string_view pkname = table_name(outxt1.pknames, bgcom1.pktype);
  const std::string_view bgname = table_name(outxt1.bgnames, bgcom1.bgtype);
  // The Misc line writes only the first 4 characters of the 20-character units text.
  const std::string_view unit4(units, 4);
  // A single fit over both sides has no right line: the Misc line shows Y1 only.
  const bool single = single_fit(bgrow());
  const float y1 = chnmk2.ybglo;
  const float y2 = chnmk2.ybghi;
  // Calibration selects the variants with units, and single_fit the ones with a blank Y2.
  if (calibrated != 0) {
    if (single) {
      fmtout(kDetailed, kMiscCalSingle, {pkname, bgname, unit4, y1});
    } else {
      fmtout(kDetailed, kMiscCalLines, {pkname, bgname, unit4, y1, y2});
    }
  } else if (single) {
    fmtout(kDetailed, kMiscSingle, {pkname, bgname, y1});
  } else {
    fmtout(kDetailed, kMiscLines, {pkname, bgname, y1, y2});
  }

  const int32_t nm = chnmk1.nmarks;
  const Vec<int32_t, kMaxMarks>& m = chnmk1.marks;
  if (nm == kMarksShort) {
    fmtout(kDetailed, kMarkers, {m(1), m(2), m(3), m(4), m(5), m(6)});
  } else if (nm >= kMarksLong) {
    fmtout(kDetailed, kMarkers, {m(1), m(2), m(3), m(4), m(5), m(6), m(7), m(8)});
    if (nm > kMarksLong) {
      // Only the markers after the eighth are passed, so the Extra Bgrd format starts from marker
      // 9.
      std::vector<spectools::Item> extra;
      for (int32_t k = kMarksLong + 1; k <= nm; ++k) extra.emplace_back(m(k));
      fmtout(kDetailed, kExtraMarkers, spectools::Items(extra.data(), extra.size()));
    }
  }

  const bool peaks = bgcom1.pktype != pk::kNone;
  // Without a background curve only the peak chi-squared is written, and only when peaks were
  // fitted; a single fit has one background value, two-sided fits a lower and an upper one.
  if (bgrow().curve == Curve::kNone) {
    if (peaks) fmtout(kDetailed, kChiPeakOnly, {bgcom2.pkchi2});
  } else if (single) {
    if (peaks) {
      fmtout(kDetailed, kChiPeakSingle, {bgcom2.pkchi2, bgcom2.bgchi2});
    } else {
      fmtout(kDetailed, kChiSingle, {bgcom2.bgchi2});
    }
  } else if (peaks) {
    fmtout(kDetailed, kChiPeakLines, {bgcom2.pkchi2, bgcom2.bgchi2, bgcom2.bgchi2u});
  } else {
    fmtout(kDetailed, kChiLines, {bgcom2.bgchi2, bgcom2.bgchi2u});
  }
}

// The brace-framed summary on standard output.
void summary(int32_t npk, const char* units) {
  char line[kHeaderLength];
  std::memset(line, ' ', sizeof line);
  const std::string_view head = "{Background/Peak fit for spectrum";
  std::memcpy(line, head.data(), head.size());
  // The line is blank-filled, so advancing one past the heading leaves the blank before the name.
  int32_t pos = static_cast<int32_t>(head.size()) + 1;  // one blank
  const int32_t nlen = std::clamp(spec.spnamelen, 0, kNameLength);
  std::memcpy(line + pos, spec.spname, static_cast<size_t>(nlen));
  pos += nlen;
  const std::string_view limits = ", limits";
  std::memcpy(line + pos, limits.data(), limits.size());
  pos += static_cast<int32_t>(limits.size());
  // A pair is written only when its second marker exists: with 4 markers k = 1 and 2 are written
  // and k = 3 stops, since 4 <= 5.
  for (int k = 1; k <= 3; ++k) {
    if (chnmk1.nmarks <= 2 * k - 1) break;
    pos += 1;
    // convpair writes into the room left in the 256-character line and returns the length it used.
    pos += convpair(chnmk1.marks(2 * k - 1), chnmk1.marks(2 * k), line + pos, kHeaderLength - pos);
  }
  fmtout(kStdOut, "(A)", {std::string_view(line, static_cast<size_t>(pos))});

  // Cells: row 0 the headings, rows 1..npk the peaks.
  static char cells[kMaxPeaks + 1][kColumns][kCellLength];
  static int32_t lens[kMaxPeaks + 1][kColumns];
  auto put = [&](int row, int col, std::string_view text, int32_t len) {
    std::memset(cells[row][col], ' ', kCellLength);
    std::memcpy(cells[row][col], text.data(), std::min<size_t>(text.size(), kCellLength));
    lens[row][col] = len;
  };
  put(0, 0, "centroid chan", 14);
  // The units text is 20 characters, blank-padded; siglen keeps the heading's significant length
  // so the trailing blanks do not widen the column.
  std::string heading = "centroid " + std::string(units, kUnitsLength);
  put(0, 1, heading, spectools::siglen(heading, static_cast<int32_t>(heading.size())));
  put(0, 2, "peak area", 9);
  put(0, 3, "FWHM chan", 9);
  for (int i = 1; i <= npk; ++i) {
    lens[i][0] = conv2(rsult2.cent(i), 2, rsult2.centerr(i), 2, cells[i][0], kCellLength);
    lens[i][1] = conv2(rsult3.energy(i), 3, rsult3.energyerr(i), 3, cells[i][1], kCellLength);
    lens[i][2] = conv2(rsult1.area(i), 2, rsult1.areaerr(i), 2, cells[i][2], kCellLength);
    lens[i][3] = conv(rsult4.fwhm(i), 2, cells[i][3], kCellLength);
  }
  // Each column is as wide as its longest cell over the heading and all peak rows, so the columns
  // line up.
  int32_t width[kColumns] = {};
  for (int row = 0; row <= npk; ++row)
    for (int col = 0; col < kColumns; ++col) width[col] = std::max(width[col], lens[row][col]);
  for (int row = 0; row <= npk; ++row) {
    std::string text;
    for (int col = 0; col < kColumns; ++col) {
      std::string cell(cells[row][col], static_cast<size_t>(std::min(lens[row][col], kCellLength)));
      cell.resize(static_cast<size_t>(width[col]), ' ');
      text += cell;
      // Four blanks separate the columns; the last cell is followed by one.
      text += col + 1 < kColumns ? "    " : " ";
    }
    fmtout(kStdOut, "(A)", {std::string_view(text)});
  }
  fmtout(kStdOut, "(A)", {"}"});
}

}  // namespace

// Writes the report of the run: see the file comment. Also converts each reported
// centroid to energy (rsult3) when the spectrum is calibrated.
void bgprnt() {
  // Without a peak fit one row of results is still reported.
  const int32_t npk = bgcom1.pktype != pk::kNone ? bgcom1.npeaks : 1;

  char shortname[kNameWidth];
  std::memset(shortname, ' ', sizeof shortname);
  const int32_t nlen = std::clamp(spec.spnamelen, 0, kNameLength);
  // A name longer than 7 characters keeps its last 8: a 12-character name gives characters 5..12.
  // A shorter one is left-aligned and blank-padded.
  if (nlen > 7) {
    std::memcpy(shortname, spec.spname + nlen - kNameWidth, kNameWidth);
  } else {
    std::memcpy(shortname, spec.spname, static_cast<size_t>(nlen));
  }

  int32_t calibrated = 0;
  int32_t calerrors = 0;
  char units[kUnitsLength];
  std::memset(units, ' ', sizeof units);
  for (int32_t i = 1; i <= npk; ++i) {
    const std::string cname = "CENTROID" + std::to_string(i);
    const std::string ename = "CENTROIDERROR" + std::to_string(i);
    result_hook(cname, static_cast<int32_t>(cname.size()), rsult2.cent(i));
    result_hook(ename, static_cast<int32_t>(ename.size()), rsult2.centerr(i));
    // Without a peak fit the errors come from the counts alone, not from a fit's
    // chi-squared, so the unscaled errors are the printed ones.
    if (bgcom1.pktype == pk::kNone) {
      rsult5.centerru(i) = rsult2.centerr(i);
      rsult5.areaerru(i) = rsult1.areaerr(i);
    }
    // enchan2 converts centroid and errors to energy and sets calibrated, calerrors and units,
    // which select the report formats below and are kept in rsult5.
    enchan2(chnmk1.specid(1), chnmk1.specid(2), rsult2.cent(i), rsult2.centerr(i),
            rsult5.centerru(i), rsult3.energy(i), rsult3.energyerr(i), rsult5.energyerru(i),
            calibrated, calerrors, units);
  }
  rsult5.calibrated = calibrated;
  rsult5.calerrors = calerrors;

  // The mean of the left side (winlo..pklo) and of the right side (pkhi..winhi), each including
  // the peak-region channel at its border, averaged into one background level.
  const float a = mean_background(chnmk2.winlo, chnmk2.pklo);
  const float b = mean_background(chnmk2.pkhi, chnmk2.winhi);
  const float avbg = (a + b) * 0.5f;

  // The detailed head lines go to channel 8 before the summary goes to standard output, and before
  // any per-peak lines.
  head_lines(calibrated, units);
  summary(npk, units);

  const bool peaks = bgcom1.pktype != pk::kNone;
  // For each peak the detailed report writes the FWHM line (only with a peak fit), the Centroid
  // line and the Peak Data line, in that order.
  for (int32_t i = 1; i <= npk; ++i) {
    const float cent = rsult2.cent(i);
    const float cerr = rsult2.centerr(i);
    if (peaks) fmtout(kDetailed, kFwhm, {i, rsult4.fwhm(i)});
    if (calibrated == 0) {
      fmtout(kDetailed, kCentC, {i, cent, cerr});
    } else if (calerrors == 0) {
      fmtout(kDetailed, kCentE, {i, cent, cerr, rsult3.energy(i)});
    } else {
      fmtout(kDetailed, kCentEE, {i, cent, cerr, rsult3.energy(i), rsult3.energyerr(i)});
    }
    if (peaks) {
      fmtout(kDetailed, kPeakS, {i, avbg, rsult4.skew(i), rsult1.area(i), rsult1.areaerr(i)});
    } else {
      fmtout(kDetailed, kPeakN, {i, avbg, rsult1.area(i), rsult1.areaerr(i)});
    }
  }
  const std::string_view unit4(units, 4);
  for (int32_t i = 1; i <= npk; ++i) {
    const float cent = rsult2.cent(i);
    const float cerr = rsult2.centerr(i);
    // The compact report repeats the name line before each peak's two lines.
    fmtout(kCompact, kName, {std::string_view(shortname, kNameWidth), unit4});
    if (calibrated == 0) {
      fmtout(kCompact, kCentc, {i, cent, cerr});
    } else if (calerrors == 0) {
      fmtout(kCompact, kCente, {i, cent, cerr, rsult3.energy(i)});
    } else {
      fmtout(kCompact, kCentee, {i, cent, cerr, rsult3.energy(i), rsult3.energyerr(i)});
    }
    fmtout(kCompact, kPeakc, {i, avbg, rsult4.skew(i), rsult1.area(i), rsult1.areaerr(i)});
  }
  // The warning closes the detailed report, written after the compact lines: a compact
  // report file that cannot be created ends the run at its first line, before any
  // warning reaches the detailed report.
  const std::string_view warntext(outxt1.warntext, kWarnLength);
  // The warning is written only when its text holds a non-blank character.
  if (warntext.find_first_not_of(' ') != std::string_view::npos)
    fmtout(kDetailed, "('***WARNING: ',A87)", {warntext});
}

}  // namespace specfit
