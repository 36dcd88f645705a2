// The file readers and writers on small fixtures: each layout, each quirk the readers
// tolerate, and the errors of malformed and hostile input (one line naming the file and
// the line or byte at fault).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "specstore/formats/importer.h"
#include "specstore/formats/reading.h"

namespace {

using specstore::Format;
using specstore::ImportError;
using specstore::ImportOptions;
using specstore::Spectrum;

// Views the string's bytes in place without copying them, so the span is valid only while `s`
// lives. Binary fixtures with zero bytes pass through intact, because the string's size, not a
// terminator, bounds the span.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Every reader test goes through read_any under the fixed name "in.dat", which is why every
// expected message in this file begins "in.dat:". The options default to an empty ImportOptions,
// so skip, first and the channel limit keep their defaults.
std::vector<Spectrum> read(Format f, const std::string& content, ImportOptions o = {}) {
  return specstore::read_any(f, "in.dat", as_bytes(content), o);
}

// The message of the ImportError `content` raises ("" when none is raised).
std::string error_of(Format f, const std::string& content, ImportOptions o = {}) {
  // Only ImportError is caught, so any other exception escapes and fails the calling test. An
  // input that reads without error yields "", which never equals an expected message.
  try {
    read(f, content, o);
  } catch (const ImportError& e) {
    return e.what();
  }
  return "";
}

// Floats are compared by bit pattern so that +0 and -0, or a value one unit off in the last place,
// count as different. Plain float equality would let the two zeros pass.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// ---- text and matrix -------------------------------------------------------------------

TEST(TextFormat, OneCountPerLineAfterSkippedLines) {
  // skip = 2 drops the first two lines ("1196" and "1185"), and first = 5 numbers the remaining
  // three counts as channels 5 to 7. The CR LF endings and the blank last line are accepted, and
  // 2147483647, the largest 32-bit count, passes unchanged.
  ImportOptions o;
  o.skip = 2;
  o.first = 5;
  auto s = read(Format::Text, "1196\r\n1185\r\n7\r\n-3\r\n2147483647\r\n\r\n", o);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].first, 5);
  EXPECT_EQ(s[0].count, 3);
  EXPECT_EQ(s[0].count2, 0);
  EXPECT_EQ(s[0].counts, (std::vector<int32_t>{7, -3, 2147483647}));
  EXPECT_FALSE(s[0].calibration.has_value());
}

// In the two-column form the first column is the channel number: the first row's 10 becomes
// `first`, and 11 and 12 must follow in order. Spaces, a tab and a missing final newline are all
// accepted.
TEST(TextFormat, TwoColumnsGiveTheirFirstChannel) {
  auto s = read(Format::Text, "  10  4\n11\t5\n12 6");
  EXPECT_EQ(s[0].first, 10);
  EXPECT_EQ(s[0].counts, (std::vector<int32_t>{4, 5, 6}));
}

// The writer emits only the counts, one per line with LF endings, so `first` = 3 leaves no trace
// in the text.
TEST(TextFormat, WriteTextIsOneCountPerLine) {
  Spectrum s;
  s.first = 3;
  s.count = 3;
  s.counts = {0, -1, 2147483647};
  EXPECT_EQ(specstore::write_text(s), "0\n-1\n2147483647\n");
}

// Each line is a row of the second dimension: rows of 3 values give count = 3, two rows give
// count2 = 2, and the counts are kept row after row. The trailing empty lines add no row.
TEST(MatrixFormat, RowsBecomeTheSecondDimension) {
  auto s = read(Format::Matrix, "1 2 3\n4 5 6\n\n");
  EXPECT_EQ(s[0].count, 3);
  EXPECT_EQ(s[0].count2, 2);
  EXPECT_EQ(s[0].first2, 0);
  EXPECT_EQ(s[0].counts, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

// ---- spe -------------------------------------------------------------------------------

TEST(SpeFormat, SectionsInAnyOrderWithTheQuirksOfRealFiles) {
  // "%2" for the coefficient count, three-digit exponents, CR LF, an unknown section,
  // several counts a line, $DATA: not first.
  const std::string file =
      "$SPEC_ID:\r\nsample one  \r\n$SPEC_REM:\r\nDET# 0\r\n$MCA_CAL:\r\n%2\r\n1.0087029E+001 6.3404907E-001\r\n"
      "$DATA:\r\n3 7\r\n 1 2 3\r\n4\r\n        5\r\n$ROI:\r\n0\r\n";
  // "$DATA:" with "3 7" names channels 3 to 7, so five counts are expected, and they may be spread
  // unevenly over lines. $SPEC_REM: and $ROI: are passed over, and the trailing spaces of the
  // title line are trimmed.
  auto s = read(Format::Spe, file);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].title, "sample one");
  EXPECT_EQ(s[0].first, 3);
  EXPECT_EQ(s[0].count, 5);
  EXPECT_EQ(s[0].counts, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(s[0].calibration);
  EXPECT_EQ(s[0].calibration->ncoef, 2);
  // "1.0087029E+001" carries a three-digit exponent and still reads as 10.087029 with the exact
  // float bits.
  EXPECT_EQ(bits(s[0].calibration->c[0]), bits(10.087029f));
  EXPECT_EQ(bits(s[0].calibration->c[1]), bits(0.63404907f));
  // No word follows the two coefficients, so the units stay empty.
  EXPECT_EQ(s[0].calibration->units, "");
  EXPECT_TRUE(s[0].extra_calibrations.empty());
}

// The table fixes which section wins. A nonzero $MCA_CAL: is the calibration in either order, and
// a nonzero $ENER_FIT: beside it becomes numbered calibration 1. An all-zero $MCA_CAL: gives way
// to $ENER_FIT:, an all-zero $ENER_FIT: is dropped, and with both zero or both absent there is no
// calibration.
TEST(SpeFormat, ChoiceBetweenMcaCalAndEnerFit) {
  const std::string data = "$DATA:\n0 1\n1 2\n";
  const std::string mca = "$MCA_CAL:\n3\n1 2 3 keV\n";
  const std::string mca_zero = "$MCA_CAL:\n2\n0.000000E+000 0.000000E+000\n";
  const std::string ener = "$ENER_FIT:\n-0.5 0.25\n";
  const std::string ener_zero = "$ENER_FIT:\n0 0\n";
  struct Case {
    std::string file;
    int ncoef;  // of the calibration; 0 = none
    float c0;
    const char* units;
    int extra;  // ncoef of numbered calibration 1; 0 = none
  };
  // Row three as an example: $MCA_CAL: holds 0 and 0, so the two $ENER_FIT: coefficients take its
  // place with c0 = -0.5 and no units, and nothing is left over for a numbered calibration.
  const Case cases[] = {
      {data + mca + ener, 3, 1.0f, "keV", 2},
      {data + ener + mca, 3, 1.0f, "keV", 2},
      {data + mca_zero + ener, 2, -0.5f, "", 0},
      {data + mca + ener_zero, 3, 1.0f, "keV", 0},
      {data + ener, 2, -0.5f, "", 0},
      {data + mca_zero + ener_zero, 0, 0.0f, "", 0},
      {data, 0, 0.0f, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case yields one spectrum, and [0] takes it by value.
    auto s = read(Format::Spe, c.file)[0];
    if (c.ncoef == 0) {
      EXPECT_FALSE(s.calibration);
    } else {
      ASSERT_TRUE(s.calibration);
      EXPECT_EQ(s.calibration->ncoef, c.ncoef);
      EXPECT_EQ(bits(s.calibration->c[0]), bits(c.c0));
      EXPECT_EQ(s.calibration->units, c.units);
    }
    if (c.extra == 0) {
      EXPECT_TRUE(s.extra_calibrations.empty());
    } else {
      ASSERT_EQ(s.extra_calibrations.size(), 1u);
      EXPECT_EQ(s.extra_calibrations[0].ncoef, c.extra);
    }
  }
}

// The writer ends every line with CR LF. It gives $DATA: the first and last channel (first 2 with
// 3 counts gives "2 4") and writes the coefficients followed by the units on one line.
TEST(SpeFormat, WriterLayoutAndRoundTrip) {
  Spectrum s;
  s.title = "Cs-137 at 10 cm";
  s.first = 2;
  s.count = 3;
  s.counts = {0, 2147483647, -5};
  specstore::Calibration cal;
  cal.ncoef = 3;
  cal.c[0] = 0.1f;  // shortest forms: "0.1", "1e-10", "-3.4028235e+38"
  cal.c[1] = 1e-10f;
  cal.c[2] = -3.4028235e38f;
  cal.units = "keV";
  s.calibration = cal;
  std::string spe = specstore::write_spe(s);
  EXPECT_EQ(spe,
            "$SPEC_ID:\r\nCs-137 at 10 cm\r\n$DATA:\r\n2 4\r\n0\r\n2147483647\r\n-5\r\n"
            "$MCA_CAL:\r\n3\r\n0.1 1e-10 -3.4028235e+38 keV\r\n");
  // read_spe is called directly on the writer's output, under a different file name.
  auto back = specstore::read_spe("out.spe", as_bytes(spe))[0];
  EXPECT_EQ(back.first, 2);
  EXPECT_EQ(back.counts, s.counts);
  EXPECT_EQ(back.title, s.title);
  ASSERT_TRUE(back.calibration);
  EXPECT_EQ(back.calibration->ncoef, 3);
  // i runs to 3, past ncoef, so the coefficient the calibration does not use must also come back
  // with the same bits.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(back.calibration->c[i]), bits(cal.c[i])) << i;
  EXPECT_EQ(back.calibration->units, "keV");
}

// $DATE_MEA: in mm/dd/yyyy order becomes the ISO start "2002-09-19T18:42:12", marked local because
// it carries no zone. $MEAS_TIM: gives the live time first, then the real time.
TEST(SpeFormat, TimesAndStartRoundTrip) {
  const std::string file =
      "$SPEC_ID:\r\nx\r\n$DATE_MEA:\r\n09/19/2002 18:42:12\r\n$MEAS_TIM:\r\n841.42000 849.51\r\n"
      "$DATA:\r\n0 1\r\n3\r\n4\r\n";
  auto s = read(Format::Spe, file)[0];
  EXPECT_EQ(s.acquisition.live_time, 841.42);
  EXPECT_EQ(s.acquisition.real_time, 849.51);
  EXPECT_EQ(s.acquisition.start, "2002-09-19T18:42:12");
  EXPECT_TRUE(s.acquisition.start_is_local);
  // An empty loss list means write_spe keeps every acquisition field this spectrum holds.
  EXPECT_EQ(specstore::write_spe_losses(s), "");
  // "841.42000" is written back as "841.42", and the bit comparison below shows that it still
  // reads as the same double.
  const std::string out = specstore::write_spe(s);
  EXPECT_EQ(out,
            "$SPEC_ID:\r\nx\r\n$DATE_MEA:\r\n09/19/2002 18:42:12\r\n$MEAS_TIM:\r\n841.42 849.51\r\n"
            "$DATA:\r\n0 1\r\n3\r\n4\r\n");
  auto back = read(Format::Spe, out)[0];
  EXPECT_EQ(std::bit_cast<uint64_t>(back.acquisition.live_time), std::bit_cast<uint64_t>(841.42));
  EXPECT_EQ(back.acquisition.start, s.acquisition.start);

  // What the format cannot keep is named, and the rest is written.
  s.acquisition.start = "2010-04-17T17:33:19.409Z";
  s.acquisition.start_is_local = false;
  s.acquisition.live_time = std::numeric_limits<double>::quiet_NaN();
  s.acquisition.detector = "HPGe";
  EXPECT_EQ(
      specstore::write_spe_losses(s),
      "the real time without a live time, the fraction of a second of the start, the zone of the start "
      "(UTC, written as it is), the detector text");
  // The first 53 characters run up to $DATA:. The start is written without its ".409" and "Z", and
  // because the live time is NaN no $MEAS_TIM: section appears, so $DATA: follows the date
  // directly.
  EXPECT_EQ(specstore::write_spe(s).substr(0, 53),
            "$SPEC_ID:\r\nx\r\n$DATE_MEA:\r\n04/17/2010 17:33:19\r\n$DATA:");
}

// Durations are ISO 8601 periods with day, hour, minute and second parts: "P1DT2H3M4.5S" is 86400
// + 7200 + 180 + 4.5 = 93784.5 s. Surrounding spaces are allowed, and each result must match the
// expected double bit for bit.
TEST(Times, DurationsInSeconds) {
  const std::vector<std::pair<std::string, double>> good = {
      {"PT639.750S", 639.75}, {"PT15882.019531S", 15882.019531},
      {" PT0S ", 0.0},        {"P1DT2H3M4.5S", 93784.5},
      {"PT1H", 3600.0},       {"PT2M", 120.0},
      {"P2D", 172800.0},
  };
  for (const auto& [text, want] : good) {
    auto v = specstore::formats::parse_duration(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(*v), std::bit_cast<uint64_t>(want)) << text;
  }
  // These are refused: an empty or unit-less period, a negative value, months ("P1M"), a fraction
  // outside the seconds, a repeated unit, seconds without "PT", a number with no unit, a "T" with
  // nothing after it, and exponent notation.
  for (const char* bad :
       {"", "P", "PT", "PT-5S", "P1M", "PT1.5M", "PT5S5S", "5S", "PT5", "PTS", "P1DT", "PT1e3S"})
    EXPECT_FALSE(specstore::formats::parse_duration(bad)) << bad;
}

// An offset is folded into UTC and the result ends in "Z". "23:30:00.5-01:00" on 31 December moves
// forward an hour into 2020-01-01, and "+05:30" from 1 March 2000 goes back to 29 February because
// 2000 is a leap year. The fraction and a second of 60 are kept, and a start without a zone stays
// as written and is marked local.
TEST(Times, StartsKeptInUtcOrAsWrittenWhenLocal) {
  struct Case {
    const char* text;
    const char* start;  // nullptr: refused
    bool local;
  };
  // The refused cases are 29 February of a common year, a space in place of the "T", an offset
  // without minutes, a "." with no digits, hour 24 and year 0.
  const Case cases[] = {
      {"2010-04-17T17:33:19.409Z", "2010-04-17T17:33:19.409Z", false},
      {"2019-07-04T12:11:12+02:00", "2019-07-04T10:11:12Z", false},
      {"2019-12-31T23:30:00.5-01:00", "2020-01-01T00:30:00.5Z", false},
      {"2000-03-01T01:00:00+05:30", "2000-02-29T19:30:00Z", false},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z", false},
      {"2023-06-07T05:52:00", "2023-06-07T05:52:00", true},
      {"2019-02-29T00:00:00", nullptr, false},
      {"2019-07-04 10:11:12", nullptr, false},
      {"2019-07-04T10:11:12+2", nullptr, false},
      {"2019-07-04T10:11:12.Z", nullptr, false},
      {"2019-07-04T24:00:00Z", nullptr, false},
      {"0000-01-01T00:00:00Z", nullptr, false},
  };
  for (const Case& c : cases) {
    // The result pairs the normalized start text with its local flag.
    auto v = specstore::parse_start(c.text);
    if (!c.start) {
      EXPECT_FALSE(v) << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->first, c.start);
    EXPECT_EQ(v->second, c.local) << c.text;
  }
}

// The first two lines are the real time and then the live time. The counts take channels from 2
// on, as though the two time lines filled channels 0 and 1, and no start is read.
TEST(AscFormat, TimesInFrontCountsOnTheirChannels) {
  auto s = read(Format::Asc, "1196\r\n1185\r\n7\r\n0\r\n9\r\n\r\n")[0];
  EXPECT_EQ(s.first, 2);
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.counts, (std::vector<int32_t>{7, 0, 9}));
  EXPECT_EQ(s.acquisition.real_time, 1196.0);
  EXPECT_EQ(s.acquisition.live_time, 1185.0);
  EXPECT_EQ(s.acquisition.start, "");
  EXPECT_FALSE(s.calibration);
}

// A spectrum with a second dimension has no spe form, so write_spe refuses it with ImportError.
// Units that contain a space, look like a number or hold a line break could not be read back as
// the single word after the coefficients, and each of those is refused as well.
TEST(SpeFormat, WriterRefusals) {
  Spectrum two;
  two.count = 1;
  two.count2 = 1;
  two.counts = {1};
  EXPECT_THROW(specstore::write_spe(two), ImportError);
  Spectrum s;
  s.count = 1;
  s.counts = {1};
  // The coefficients are (0, 1), so across the loop only the units text varies.
  s.calibration = specstore::Calibration{};
  s.calibration->ncoef = 2;
  s.calibration->c[1] = 1.0f;
  // "k eV" splits into two words, "12" reads as a number, and "a\nb" breaks the line.
  for (const char* units : {"k eV", "12", "a\nb"}) {
    s.calibration->units = units;
    EXPECT_THROW(specstore::write_spe(s), ImportError) << units;
  }
}

// ---- chn -------------------------------------------------------------------------------

// A .chn file: header, counts, and optionally a trailer with calibration and sample text.
std::string chn_file(uint16_t offset, const std::vector<uint32_t>& counts, bool trailer,
                     float c0 = 0.0f, float c1 = 1.0f, float c2 = 0.0f) {
  // The header is 32 bytes. Bytes 0 and 1 hold the file-type marker the reader checks, bytes 28-29
  // hold the first channel and bytes 30-31 the channel count, both little-endian, so only up to
  // 65535 channels are encoded faithfully. Each count follows as four little-endian bytes.
  std::string f(32, '\0');
  f[0] = f[1] = '\xff';
  f[28] = static_cast<char>(offset & 0xff);
  f[29] = static_cast<char>(offset >> 8);
  f[30] = static_cast<char>(counts.size() & 0xff);
  f[31] = static_cast<char>(counts.size() >> 8);
  for (uint32_t c : counts)
    for (int k = 0; k < 4; ++k) f += static_cast<char>((c >> (8 * k)) & 0xff);
  if (trailer) {
    // The 512-byte trailer starts with its two marker bytes. It holds the three coefficients as
    // the host's float bytes from byte 4, the units text at byte 28, and the sample text as a
    // length byte at 320 followed by the text itself.
    std::string t(512, '\0');
    t[0] = '\x9a';
    t[1] = '\xff';
    float c[3] = {c0, c1, c2};
    std::memcpy(&t[4], c, 12);
    std::memcpy(&t[28], "keV", 3);
    t[320] = 6;
    std::memcpy(&t[321], "Sample", 6);
    f += t;
  }
  return f;
}

// The offset 7 becomes `first`, 2147483647 survives as the largest signed count, and the
// length-prefixed "Sample" becomes the title. ncoef is 3 even though the third coefficient is 0.
TEST(ChnFormat, HeaderCountsAndTrailer) {
  auto s = read(Format::Chn, chn_file(7, {1, 0, 2147483647}, true, 0.5f, 0.25f, 0.0f))[0];
  EXPECT_EQ(s.first, 7);
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.counts, (std::vector<int32_t>{1, 0, 2147483647}));
  EXPECT_EQ(s.title, "Sample");
  ASSERT_TRUE(s.calibration);
  EXPECT_EQ(s.calibration->ncoef, 3);
  EXPECT_EQ(bits(s.calibration->c[0]), bits(0.5f));
  EXPECT_EQ(bits(s.calibration->c[1]), bits(0.25f));
  EXPECT_EQ(s.calibration->units, "keV");
  // (0, 1, 0) is "not calibrated"; no trailer at all is fine.
  EXPECT_FALSE(read(Format::Chn, chn_file(0, {1}, true))[0].calibration);
  EXPECT_FALSE(read(Format::Chn, chn_file(0, {1}, false))[0].calibration);
}

// ---- cnf -------------------------------------------------------------------------------

void put32(std::string& f, size_t at, uint32_t v) {
  // Writes v as four little-endian bytes at `at` by indexing, so the string must already reach at
  // + 4; it is never grown.
  for (int k = 0; k < 4; ++k) f[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
}

// PDP-11 F_floating bytes of `v` (four times the value as IEEE, words swapped).
uint32_t pdp11(float v) {
  // Swapping the 16-bit halves puts the word holding the sign and exponent first. For example,
  // -0.0f times 4 stays -0 with bits 0x80000000, which becomes 0x00008000.
  uint32_t ieee = std::bit_cast<uint32_t>(v * 4.0f);
  return (ieee >> 16) | (ieee << 16);
}

// A minimal sectioned file: directory with the parameter section at 0x200 and the
// channel data at 0x400 (counts at 0x600).
std::string cnf_file(const std::vector<uint32_t>& counts, float c0, float c1) {
  // The size is rounded up to whole 512-byte blocks: two counts need 0x600 + 8 = 1544 bytes, so
  // the file becomes 2048. Each directory entry holds a tag word and, 0x0A bytes further on, the
  // offset of its section.
  std::string f(0x600 + 4 * counts.size(), '\0');
  f.resize((f.size() + 511) / 512 * 512, '\0');
  put32(f, 0x70, 0x12000);
  put32(f, 0x70 + 0x0A, 0x200);
  put32(f, 0xA0, 0x12005);
  put32(f, 0xA0 + 0x0A, 0x400);
  f[0x200 + 0x22] = 0x10;  // calibration record at P + 0x30 + 0x10
  std::memcpy(&f[0x200 + 0x30], "title here", 10);
  // The channel count sits at 0x200 + 0xB9, which is byte 697, the place the reader's error
  // message names.
  put32(f, 0x200 + 0xB9, static_cast<uint32_t>(counts.size()));
  // The calibration record begins at 0x240, and its coefficients lie four bytes apart from offset
  // 0x44 within it.
  put32(f, 0x200 + 0x40 + 0x44, pdp11(c0));
  put32(f, 0x200 + 0x40 + 0x48, pdp11(c1));
  // The counts begin 0x200 bytes after the start of the channel data section, at 0x600.
  for (size_t i = 0; i < counts.size(); ++i) put32(f, 0x600 + 4 * i, counts[i]);
  return f;
}

// The name "x.bin" says nothing, so detection must come from the content alone. The units come
// back as "keV" even though the file holds no units text.
TEST(CnfFormat, DirectoryParametersAndPdp11Calibration) {
  std::string f = cnf_file({3, 1, 4, 1, 5}, -0.20971349f, 0.71899295f);
  EXPECT_EQ(specstore::detect_format("x.bin", as_bytes(f)), Format::Cnf);
  auto s = read(Format::Cnf, f)[0];
  EXPECT_EQ(s.count, 5);
  EXPECT_EQ(s.counts, (std::vector<int32_t>{3, 1, 4, 1, 5}));
  EXPECT_EQ(s.title, "title here");
  ASSERT_TRUE(s.calibration);
  EXPECT_EQ(s.calibration->ncoef, 2);
  EXPECT_EQ(bits(s.calibration->c[0]), bits(-0.20971349f));
  EXPECT_EQ(bits(s.calibration->c[1]), bits(0.71899295f));
  EXPECT_EQ(s.calibration->units, "keV");
  // The coefficients 0 and 1 read as no calibration.
  EXPECT_FALSE(read(Format::Cnf, cnf_file({1}, 0.0f, 1.0f))[0].calibration);
}

// A trailing -0 coefficient is dropped like a +0 and leaves no -0 behind ncoef (found by
// fuzzing: the spe round trip then differed in the unused coefficient).
TEST(CnfFormat, TrailingNegativeZeroIsDropped) {
  // Offset +0x50 is the fourth coefficient slot. The third, at +0x4C, stays all zero bytes, so
  // both trailing coefficients are zero and ncoef falls back to 2.
  std::string f = cnf_file({1, 2}, 0.5f, 0.25f);
  put32(f, 0x200 + 0x40 + 0x50, pdp11(-0.0f));
  auto s = read(Format::Cnf, f)[0];
  ASSERT_TRUE(s.calibration);
  EXPECT_EQ(s.calibration->ncoef, 2);
  // A bit pattern of 0 means +0; a -0 left in slot 3 would show as 0x80000000.
  EXPECT_EQ(bits(s.calibration->c[2]), 0u);
  EXPECT_EQ(bits(s.calibration->c[3]), 0u);
}

// ---- n42 -------------------------------------------------------------------------------

TEST(N42Format, Layout2006CountedZeroesAndCalibration) {
  // The FWHM calibration is passed over for the Energy one, and each Spectrum's Detector attribute
  // becomes its title. CountedZeroes expands "0 3 1 0 2 7.0" as follows: "0 3" gives three zeros,
  // 1 stays, "0 2" gives two zeros and "7.0" reads as 7, seven channels in all.
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<N42InstrumentData xmlns=\"http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242\">"
      "<Measurement><Spectrum Detector=\"A1\"><Calibration Type=\"FWHM\"><Equation Model=\"Polynomial\">"
      "<Coefficients>6 0 0</Coefficients></Equation></Calibration>"
      "<Calibration Type=\"Energy\" EnergyUnits=\"keV\"><Equation Model=\"Polynomial\"><Coefficients>0.5 0.25 "
      "-2.07732e-09</Coefficients></Equation></Calibration>"
      "<ChannelData Compression=\"CountedZeroes\"> 0 3 1 0 2 7.0 </ChannelData></Spectrum>"
      "<Spectrum Detector=\"B1\"><ChannelData>4 5</ChannelData></Spectrum></Measurement></N42InstrumentData>";
  // Format::Auto must recognize N42 from the content alone, since the name is "in.dat".
  auto s = read(Format::Auto, doc);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].title, "A1");
  EXPECT_EQ(s[0].counts, (std::vector<int32_t>{0, 0, 0, 1, 0, 0, 7}));
  ASSERT_TRUE(s[0].calibration);
  EXPECT_EQ(s[0].calibration->ncoef, 3);
  EXPECT_EQ(bits(s[0].calibration->c[2]), bits(-2.07732e-09f));
  EXPECT_EQ(s[0].calibration->units, "keV");
  EXPECT_EQ(s[1].title, "B1");
  EXPECT_EQ(s[1].counts, (std::vector<int32_t>{4, 5}));
  EXPECT_FALSE(s[1].calibration);
}

// Leading spaces, a processing instruction and a comment before the root, and an element with an
// undeclared "InterSpec:" prefix are all tolerated. The calibration is found through
// energyCalibrationReference, and the title is the radDetectorInformationReference value "D" even
// though no such element exists.
TEST(N42Format, Layout2011WithUndeclaredPrefixAndCalibrationReference) {
  const std::string doc =
      "  <?xml-model href=\"x\"?><!-- c --><RadInstrumentData xmlns=\"http://physics.nist.gov/N42/2011/N42\">"
      "<Ext><InterSpec:DetectorType>x</InterSpec:DetectorType></Ext>"
      "<EnergyCalibration id=\"EC\"><CoefficientValues>-6.2832313 2.4383054 0.0003818 </CoefficientValues></EnergyCalibration>"
      "<RadMeasurement id=\"M\"><Spectrum id=\"S\" energyCalibrationReference=\"EC\" radDetectorInformationReference=\"D\">"
      "<ChannelData compressionCode=\"None\">1 2 3</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>";
  auto s = read(Format::N42, doc);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].title, "D");
  EXPECT_EQ(s[0].counts, (std::vector<int32_t>{1, 2, 3}));
  ASSERT_TRUE(s[0].calibration);
  EXPECT_EQ(bits(s[0].calibration->c[0]), bits(-6.2832313f));
  EXPECT_EQ(bits(s[0].calibration->c[2]), bits(0.0003818f));
  EXPECT_EQ(s[0].calibration->units, "keV");
}

// Every reader stops at the import's limit before it expands a file past it; the default
// limit is 256 MiB of counts, and what earlier files of the import hold counts against it.
TEST(ImportLimit, EveryReaderStopsBeforeExpanding) {
  // `used` holds the channels that earlier files of the import already hold. The limit minus 3
  // leaves room for exactly three more, and each case below holds four. The limit of 67108864
  // channels at four bytes each is the 256 MiB the message names.
  ImportOptions nearly_full;
  nearly_full.used = specstore::kMaxImportChannels - 3;
  const std::string said =
      "in.dat: the import would hold more than 67108864 channels (256 MiB of counts) in all; "
      "--max-channels raises the limit";
  struct Case {
    Format format;
    std::string content;
  };
  // The CountedZeroes case asks for 16777216 zeros, which must be refused before they are
  // expanded. The last case reaches four channels only across two spectra of one file.
  const Case cases[] = {
      {Format::Text, "1\n2\n3\n4\n"},
      {Format::Asc, "9\n8\n1\n2\n3\n4\n"},
      {Format::Matrix, "1 2\n3 4\n"},
      {Format::Spe, "$DATA:\n0 3\n1\n2\n3\n4\n"},
      {Format::Chn, chn_file(0, {1, 2, 3, 4}, false)},
      {Format::Cnf, cnf_file({1, 2, 3, 4}, 0.0f, 1.0f)},
      {Format::N42,
       "<N42InstrumentData><Spectrum><ChannelData Compression=\"CountedZeroes\">0 16777216"
       "</ChannelData></Spectrum></N42InstrumentData>"},
      {Format::N42,
       "<RadInstrumentData><RadMeasurement><Spectrum><ChannelData>1 2</ChannelData></Spectrum>"
       "<Spectrum><ChannelData>3 4</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>"},
  };
  // Every reader must give the same words for the same overflow.
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.format, c.content, nearly_full), said) << c.content.substr(0, 40);
  // Three channels still fit.
  EXPECT_EQ(read(Format::Text, "1\n2\n3\n", nearly_full)[0].count, 3);
}

// ---- detection -------------------------------------------------------------------------

TEST(Detection, ContentThenExtension) {
  // Content decides first: a "$SPEC_ID:" line, a .chn header or an XML declaration, even after a
  // blank line, overrides the name. Where the content says nothing, the extension decides in any
  // letter case, and .asc goes to the asc reader whatever the content. Without an extension, two
  // values a line read as text and three as a matrix, and an empty name with empty content gives
  // text.
  struct Case {
    const char* name;
    std::string content;
    Format want;
  };
  const Case cases[] = {
      {"a.txt", "$SPEC_ID:\nx\n", Format::Spe},
      {"a.spe", "1\n2\n", Format::Spe},
      {"a.txt", chn_file(0, {1}, false), Format::Chn},
      {"a.dat", "\n<?xml version=\"1.0\"?><RadInstrumentData/>", Format::N42},
      {"a.N42", "garbage", Format::N42},
      {"a.CNF", "1\n", Format::Cnf},
      {"a.Chn", "1\n", Format::Chn},
      // A .asc file goes to the asc reader, which refuses one that fails its checks.
      {"a.asc", "1196\n1185\n", Format::Asc},
      {"a.asc", "1196\r\n1185\r\n0\r\n7\r\n", Format::Asc},
      {"a.ASC", "1196\n1196\n0\n", Format::Asc},
      {"a.asc", "1185\n1196\n0\n", Format::Asc},
      {"a.txt", "1196\n1185\n0\n", Format::Text},
      {"a", "3 4\n5 6\n", Format::Text},
      {"a", "1 2 3\n4 5 6\n", Format::Matrix},
      {"", "", Format::Text},
  };
  for (const Case& c : cases)
    EXPECT_EQ(specstore::detect_format(c.name, as_bytes(c.content)), c.want) << c.name;
  // Format names are lowercase words, and "Auto" is not accepted as one.
  EXPECT_EQ(specstore::parse_format("cnf"), Format::Cnf);
  EXPECT_EQ(specstore::parse_format("asc"), Format::Asc);
  EXPECT_EQ(specstore::parse_format("Auto"), std::nullopt);
}

// A .asc file that fails the asc checks is refused by auto with the asc reader's words, not
// read as plain counts shifted by two channels; the reader used is the one the name says.
TEST(Detect, AnAscFileIsReadOnlyAsAsc) {
  const std::string swapped = "1185\n1196\n0\n7\n";  // live time above the real time
  try {
    specstore::read_any(Format::Auto, "a.asc", as_bytes(swapped), {});
    // Reaching this line means the file was imported instead of refused.
    ADD_FAILURE() << "imported";
  } catch (const ImportError& e) {
    EXPECT_STREQ(e.what(), "a.asc: line 2: live time 1196 s above the real time 1185 s");
  }
  const struct {
    const char* name;
    std::optional<Format> format;
  } names[] = {{"x.asc", Format::Asc}, {"d/x.TXT", Format::Text}, {"x.xml", Format::N42},
               {"x.spe", Format::Spe}, {"x.dat", std::nullopt}, {"x", std::nullopt}};
  // The extension is found after a directory part and in any letter case. .xml maps to N42, while
  // .dat and a name with no extension give no format.
  for (const auto& n : names) EXPECT_EQ(specstore::format_of_extension(n.name), n.format) << n.name;
  EXPECT_STREQ(specstore::format_name(Format::Matrix), "matrix");
}

// ---- errors ----------------------------------------------------------------------------

TEST(ImportErrors, OneLineNamingTheFileAndThePlace) {
  // The byte offsets in these messages can be checked by hand. Byte 697 is 0x200 + 0xB9, where
  // cnf_file put the channel count. Byte 4294967792 is 0xfffffff0 + 0x200, the place of the counts
  // computed without 32-bit wraparound, far past the end of a 2048-byte file.
  ImportOptions skip3;
  skip3.skip = 3;
  std::string big_chn = chn_file(0, {1, 2}, false);
  // 0x10 announces 16 channels, which means 64 bytes of counts after the 32-byte header, where the
  // file holds only 40 bytes.
  big_chn[30] = '\x10';  // 16 channels announced, 2 present
  std::string bad_cnf = cnf_file({1, 2}, 0.0f, 1.0f);
  // The announced channel count becomes 2147483647, well past the limit of 16777216.
  put32(bad_cnf, 0x200 + 0xB9, 0x7fffffff);
  std::string cnf_far = cnf_file({1, 2}, 0.0f, 1.0f);
  put32(cnf_far, 0xA0 + 0x0A, 0xfffffff0u);  // channel data far beyond the end
  struct Case {
    Format format;
    std::string content;
    ImportOptions options;
    std::string message;
  };
  // Among the spe cases, "0 2147483647" spans 2147483647 - 0 + 1 = 2147483648 channels, which is
  // reported as a number and does not overflow. "5 1" puts the last channel before the first.
  const Case cases[] = {
      {Format::Text, "", {}, "in.dat: no counts"},
      {Format::Text, "1\n2\n", skip3, "in.dat: the file has fewer than 3 lines to skip"},
      {Format::Text, "1\nx2\n", {}, "in.dat: line 2: count \"x2\" is not an integer"},
      {Format::Text, "1\n1.5\n", {}, "in.dat: line 2: count \"1.5\" is not an integer"},
      {Format::Text,
       "1\n2147483648\n",
       {},
       "in.dat: line 2: count \"2147483648\" outside 32-bit integers"},
      {Format::Text, "1\n\n2\n", {}, "in.dat: line 2: empty line between counts"},
      {Format::Text,
       "1\n2 3\n",
       {},
       "in.dat: line 2: expected one count like the first line, found 2 values"},
      {Format::Text,
       "5 1\n7 2\n",
       {},
       "in.dat: line 2: channel \"7\" where channel 6 was expected"},
      {Format::Text,
       "1 2 3\n",
       {},
       "in.dat: line 1: expected one count, or a channel and a count, found more values"},
      {Format::Text,
       "2147483647 1\n2147483648 1\n",
       {},
       "in.dat: channel numbers 2147483647 to 2147483648 outside 32-bit integers"},
      {Format::Matrix, "1 2\n3\n", {}, "in.dat: line 2: row of 1 counts where the first row has 2"},
      {Format::Spe,
       "junk\n$DATA:\n0 0\n1\n",
       {},
       "in.dat: line 1: expected a section such as $SPEC_ID: or $DATA:, found \"junk\""},
      {Format::Spe, "$SPEC_ID:\nx\n", {}, "in.dat: no $DATA: section"},
      {Format::Spe, "$DATA:\n0 3\n1 2\n", {}, "in.dat: line 1: 2 counts for channels 0 to 3"},
      {Format::Spe, "$DATA:\n0 1\n1 2 3\n", {}, "in.dat: line 3: more counts than channels 0 to 1"},
      {Format::Spe, "$DATA:\n5 1\n", {}, "in.dat: line 2: last channel 1 before first channel 5"},
      {Format::Spe,
       "$DATA:\n0 2147483647\n1\n",
       {},
       "in.dat: line 2: 2147483648 channels exceed the limit of 16777216"},
      {Format::Spe,
       "$DATA:\n0 x\n",
       {},
       "in.dat: line 2: expected the first and last channel, found \"0 x\""},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$DATA:\n0 0\n1\n",
       {},
       "in.dat: line 4: second $DATA: section"},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$MCA_CAL:\n3\n1 2\n",
       {},
       "in.dat: line 6: 2 coefficients where the count says 3"},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$MCA_CAL:\n9\n1 2\n",
       {},
       "in.dat: line 5: calibration coefficient count \"9\"; 1 to 4 are supported"},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$MCA_CAL:\n2\n1 1e99\n",
       {},
       "in.dat: line 6: calibration coefficient \"1e99\" is not a finite number"},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$ENER_FIT:\n1 nan\n",
       {},
       "in.dat: line 5: calibration coefficient \"nan\" is not a finite number"},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$MCA_CAL:\n2\n",
       {},
       "in.dat: line 4: $MCA_CAL: needs a count line and a coefficient line"},
      {Format::Chn,
       "\xff\xff",
       {},
       "in.dat: byte 0: the 32-byte header (32 bytes) lies past the end of the file (2 bytes)"},
      {Format::Chn,
       std::string(32, '\0'),
       {},
       "in.dat: byte 0: file type 0 where -1 marks a .chn file"},
      {Format::Chn,
       big_chn,
       {},
       "in.dat: byte 32: the counts (64 bytes) lies past the end of the file (40 bytes)"},
      {Format::Chn,
       chn_file(0, {0x80000000u}, false),
       {},
       "in.dat: byte 32: count 2147483648 outside 32-bit signed integers"},
      {Format::Cnf,
       std::string(512, '\0'),
       {},
       "in.dat: byte 112: no parameter section in the section directory"},
      {Format::Cnf,
       bad_cnf,
       {},
       "in.dat: byte 697: channel count 2147483647 exceeds the limit of 16777216"},
      {Format::Cnf,
       cnf_far,
       {},
       "in.dat: byte 4294967792: the counts (8 bytes) lies past the end of the file (2048 bytes)"},
      {Format::N42, "<a><b></a>", {}, "in.dat: byte 8: XML error: Start-end tags mismatch"},
      {Format::N42,
       "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]><N42InstrumentData/>",
       {},
       "in.dat: byte 21: document type declaration (<!DOCTYPE) refused"},
      {Format::N42, "<html/>", {}, "in.dat: not an N42 document (root element \"html\")"},
      {Format::N42, "<RadInstrumentData/>", {}, "in.dat: no spectrum with channel data"},
      {Format::N42,
       "<N42InstrumentData><Spectrum><ChannelData Compression=\"CountedZeroes\">1 0 99999999</ChannelData></Spectrum></N42InstrumentData>",
       {},
       "in.dat: byte 30: more than 16777216 channels"},
      {Format::N42,
       "<N42InstrumentData><Spectrum><ChannelData Compression=\"CountedZeroes\">1 0</ChannelData></Spectrum></N42InstrumentData>",
       {},
       "in.dat: byte 30: CountedZeroes data end with a 0 and no count"},
      {Format::N42,
       "<N42InstrumentData><Spectrum><ChannelData>1 2.5</ChannelData></Spectrum></N42InstrumentData>",
       {},
       "in.dat: byte 30: count \"2.5\" is not an integer"},
      {Format::N42,
       "<N42InstrumentData><Spectrum><ChannelData Compression=\"Zip\">1</ChannelData></Spectrum></N42InstrumentData>",
       {},
       "in.dat: byte 30: unsupported channel data compression \"Zip\""},
      {Format::Asc, "x\n", {}, "in.dat: line 1: real time \"x\" is not a number of seconds"},
      {Format::Asc, "10\n", {}, "in.dat: no live time line"},
      {Format::Asc, "10\n20\n1\n", {}, "in.dat: line 2: live time 20 s above the real time 10 s"},
      {Format::Asc, "10\n5\n", {}, "in.dat: no counts after the two times"},
      {Format::Asc, "10\n5\n1\n\n2\n", {}, "in.dat: line 4: empty line between counts"},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$MEAS_TIM:\n5\n",
       {},
       "in.dat: line 5: expected the live and real time in seconds, found \"5\""},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$MEAS_TIM:\n-5 5\n",
       {},
       "in.dat: line 5: expected the live and real time in seconds, found \"-5 5\""},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$DATE_MEA:\n2019-07-04\n",
       {},
       "in.dat: line 5: expected the start as mm/dd/yyyy hh:mm:ss, found \"2019-07-04\""},
      {Format::Spe,
       "$DATA:\n0 0\n1\n$DATE_MEA:\n02/29/2019 10:00:00\n",
       {},
       "in.dat: line 5: expected the start as mm/dd/yyyy hh:mm:ss, found \"02/29/2019 10:00:00\""},
      {Format::N42,
       "<RadInstrumentData><RadMeasurement><RealTimeDuration>5 s</RealTimeDuration><Spectrum><ChannelData>1</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>",
       {},
       "in.dat: byte 36: RealTimeDuration \"5 s\" is not a duration such as PT639.75S"},
      {Format::N42,
       "<RadInstrumentData><RadMeasurement><StartDateTime>2019-07-04 10:11:12</StartDateTime><Spectrum><ChannelData>1</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>",
       {},
       "in.dat: byte 36: StartDateTime \"2019-07-04 10:11:12\" is not a date and time such as 2010-04-17T17:33:19Z"},
      {Format::N42,
       "<RadInstrumentData><RadMeasurement><Spectrum energyCalibrationReference=\"E\"><ChannelData>1</ChannelData></Spectrum></RadMeasurement></RadInstrumentData>",
       {},
       "in.dat: byte 36: energy calibration \"E\" is not defined in the file"},
  };
  // Each message is checked whole and must fit on a single line.
  for (const Case& c : cases) {
    std::string got = error_of(c.format, c.content, c.options);
    EXPECT_EQ(got, c.message) << c.content.substr(0, 60);
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

// Control characters of the file name or of the quoted input never break the line.
TEST(ImportErrors, ControlBytesAreShownAsQuestionMarks) {
  try {
    specstore::read_text("a\nb", as_bytes(std::string("\x01\x1b[2J\n")), {});
    FAIL() << "no error";
  } catch (const ImportError& e) {
    EXPECT_EQ(std::string(e.what()), "a?b: line 1: count \"??[2J\" is not an integer");
  }
}

}  // namespace

// ---- the detector kind -----------------------------------------------------------------

namespace {

// The kind comes from whole words in either letter case. CsI, NaI(Tl) and LaBr3:Ce give
// "scintillator", and HPGe, germanium and a bare "Ge" give "hpge". Letters found only inside
// another word, words of both kinds, or no such word give "".
TEST(DetectorKind, GuessedFromTheFilesOwnWords) {
  const struct {
    const char* text;
    const char* kind;
  } cases[] = {
      {"CsI", "scintillator"},
      {"CsI:Tl scintillator, coupled to SiPM", "scintillator"},
      {"Spectrum from a D3S CsI detector with Ba-133 and Cs-137 sources.", "scintillator"},
      {"3x3 NaI(Tl)", "scintillator"},
      {"LaBr3:Ce", "scintillator"},
      {"HPGe 50%", "hpge"},
      {"coaxial germanium, 40 %", "hpge"},
      {"Ge detector", "hpge"},
      {"big-20cm", ""},
      {"Naive sample", ""},      // words only: "nai" inside "naive" is no NaI
      {"HPGe and NaI", ""},      // both: no guess
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(specstore::guess_detector_kind(c.text), c.kind) << c.text;
  // read_any sets it from the detector text, else the title; an spe file names no detector,
  // so its title decides.
  EXPECT_EQ(read(Format::Spe, "$SPEC_ID:\nNaI 3x3 survey\n$DATA:\n0 1\n5\n6\n")[0]
                .acquisition.detector_kind,
            "scintillator");
  // The title "soil sample" names no detector kind, so detector_kind stays empty.
  EXPECT_EQ(read(Format::Spe, "$SPEC_ID:\nsoil sample\n$DATA:\n0 1\n5\n6\n")[0]
                .acquisition.detector_kind,
            "");
}

}  // namespace
