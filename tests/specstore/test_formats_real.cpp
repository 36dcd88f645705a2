// The readers on the real detector files of the shared data folder: extent, totals,
// particular channels and calibrations as the files hold them, the same measurement in
// several formats giving the same counts, and the spe round trip.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <numeric>

#include "run.h"
#include "specstore/formats/importer.h"

namespace {

using specstore::Format;
using specstore::Spectrum;

// Reads the whole file as text through testsupport and copies it into the byte vector that
// detect_format and read_any take.
std::vector<uint8_t> bytes_of(const std::filesystem::path& path) {
  std::string text = testsupport::read_file(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Every path in kSingle and in the tests below is relative to this folder.
std::filesystem::path data_dir() { return testsupport::shared_data(); }

// The data counts as present only when INDEX.md exists; otherwise the test fails, it is not
// skipped. FAIL() returns from the enclosing function, so the macro only works as a statement at
// the top of a void test body.
#define NEED_DATA()                                      \
  if (!std::filesystem::exists(data_dir() / "INDEX.md")) \
  FAIL() << "the project's detector files are missing: " << data_dir()

// The path relative to the data folder also serves as the file name given to the reader, so
// detection sees its extension, e.g. "Cs137BIG.Chn". No import options are set by default.
std::vector<Spectrum> read(const std::string& rel, Format format,
                           specstore::ImportOptions options = {}) {
  auto bytes = bytes_of(data_dir() / rel);
  return specstore::read_any(format, rel, bytes, options);
}

// The int64_t{0} start makes std::accumulate sum in 64 bits rather than in the int32 type of the
// counts.
int64_t total(const Spectrum& s) {
  return std::accumulate(s.counts.begin(), s.counts.end(), int64_t{0});
}

// Coefficients compared by bit pattern.
void expect_coefficients(const specstore::Calibration& cal, std::vector<float> c,
                         const std::string& units) {
  // ncoef must equal the number of expected coefficients. All four slots are then checked, and
  // slots past ncoef must hold exactly 0.0f. For {10.087029f, 0.63404907f}, ncoef must be 2 and
  // c[2] and c[3] must be +0.0f.
  ASSERT_EQ(cal.ncoef, static_cast<int>(c.size()));
  for (size_t i = 0; i < 4; ++i) {
    float want = i < c.size() ? c[i] : 0.0f;
    // Comparing bit patterns demands the exact float, with no tolerance, and tells -0.0f from
    // 0.0f. The message shows the value found.
    EXPECT_EQ(std::bit_cast<uint32_t>(cal.c[i]), std::bit_cast<uint32_t>(want))
        << "c" << i << " " << cal.c[i];
  }
  EXPECT_EQ(cal.units, units);
}

// Expected result for a file that holds one spectrum. channels, total and title are compared
// exactly. units is checked only when cal is not empty.
struct RealCase {
  const char* file;
  int32_t channels;
  int64_t total;
  const char* title;
  std::vector<float> cal;  // empty: no calibration
  const char* units;
  std::vector<float> extra;  // numbered calibration 1, empty: none
};

// Totals and channel counts from the data folder's notes; coefficients as the files write them.
const RealCase kSingle[] = {
    {"iaea2002-cs137-hpge/Cs137BIG.spe",
     4096,
     317773,
     "Cs137BIG",
     {10.087029f, 0.63404907f},
     "",
     {}},
    {"iaea2002-cs137-hpge/Cs137BIG.Chn", 4096, 317773, "Cs137BIG", {}, "", {}},
    {"iaea2002-qcd-mixed-hpge/QCDBIG20.spe",
     4096,
     2620517,
     "QCDBIG20",
     {10.087029f, 0.63404907f},
     "",
     {}},
    {"iaea2002-qcd-mixed-hpge/QCDBIG20.Chn", 4096, 2620517, "QCDBIG20", {}, "", {}},
    {"iaea2002-mix2-cnf/mix2neq6.spe", 4096, 226135, "mix2neq6", {8.0939751f, 0.43677204f}, "", {}},
    {"iaea2002-mix2-cnf/mix2neqlong.spe",
     4096,
     53361197,
     "mix2neqlong",
     {8.0939751f, 0.43677204f},
     "",
     {}},
    {"iaea2002-mix2-cnf/MIX2NEQ6.CNF", 4096, 226135, "mix2neq6.Chn-FCNVT[ORTEC]", {}, "", {}},
    // The converter cut this title to fit its field: ".Ch-" is what the file holds.
    {"iaea2002-mix2-cnf/MIX2NEQLONG.CNF",
     4096,
     53361197,
     "mix2neqlong.Ch-FCNVT[ORTEC]",
     {},
     "",
     {}},
    {"curie-eu152-hpge/eu_calib_7cm.Spe",
     16384,
     4433622,
     "No sample description was entered.",
     {0.33973f, 0.18297f, 5.5683e-9f},
     "keV",
     {-0.136701072876f, 0.182920552715f}},
    {"becquerel-pottery-hpge/1110C NAA cave pottery.Spe",
     16384,
     304706,
     "No sample description was entered.",
     {-0.035087f, 0.1828039f, -6.86613e-10f},
     "",
     {-0.035087f, 0.182804f}},
    {"becquerel-kelp-hpge/Mendocino_07-10-13_Acq-10-10-13.Spe",
     8192,
     2279915,
     "No sample description was entered.",
     {0.0f, 0.378444f, 0.0f},
     "keV",
     {0.0f, 0.37844f}},
    {"becquerel-falcon-cnf/01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf",
     4096,
     683658,
     "",
     {-0.20971349f, 0.71899295f},
     "keV",
     {}},
    {"becquerel-d3s-csi/SGM102432.spe",
     4094,
     166239,
     "Spectrum from a D3S CsI detector with Ba-133 and Cs-137 sources.",
     {},
     "",
     {}},
    {"interspec-trinitite-n42/trinitite_sample_b.n42",
     8192,
     7783306,
     "unamed",
     {-0.0186414998f, 0.365942687f, 0.0f},
     "keV",
     {}},
    {"radiacode-csi-n42/data_am241.n42",
     1024,
     306058,
     "radiacode-csi-sipm",
     {-6.2832313f, 2.4383054f, 0.0003818f},
     "keV",
     {}},
};

// Lets gtest show a failing case as its file path instead of the raw bytes of the struct.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.file; }

class RealFile : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealFile, ImportsWithTheFilesExtentTotalAndCalibration) {
  NEED_DATA();
  const RealCase& c = GetParam();
  auto bytes = bytes_of(data_dir() / c.file);
  // Detection on the file's own name and bytes must choose some reader other than plain text for
  // every real file.
  EXPECT_NE(specstore::detect_format(c.file, bytes), Format::Text);
  // Format::Auto, so the reader under test is the one detection picks.
  auto spectra = specstore::read_any(Format::Auto, c.file, bytes, {});
  ASSERT_EQ(spectra.size(), 1u);
  const Spectrum& s = spectra[0];
  // Each of these files is one-dimensional, starts at channel 0 and has no second extent.
  EXPECT_EQ(s.first, 0);
  EXPECT_EQ(s.count, c.channels);
  EXPECT_EQ(s.count2, 0);
  // A fatal check, so the total below never runs over a spectrum of the wrong length.
  ASSERT_EQ(s.counts.size(), static_cast<size_t>(c.channels));
  EXPECT_EQ(total(s), c.total);
  EXPECT_EQ(s.title, c.title);
  if (c.cal.empty()) {
    EXPECT_FALSE(s.calibration.has_value());
  } else {
    ASSERT_TRUE(s.calibration.has_value());
    expect_coefficients(*s.calibration, c.cal, c.units);
  }
  // The numbered calibration is expected to carry no units, even where the main one has "keV".
  if (c.extra.empty()) {
    EXPECT_TRUE(s.extra_calibrations.empty());
  } else {
    ASSERT_EQ(s.extra_calibrations.size(), 1u);
    expect_coefficients(s.extra_calibrations[0], c.extra, "");
  }

  // Round trip through the spe writer: same counts, same coefficients and units.
  std::string spe = specstore::write_spe(s);
  // The span views the string's bytes in place. The string must outlive the call.
  auto back = specstore::read_spe(
      "roundtrip.spe",
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(spe.data()), spe.size()));
  ASSERT_EQ(back.size(), 1u);
  // The written spe must give back the first channel, counts and title unchanged.
  EXPECT_EQ(back[0].first, s.first);
  EXPECT_EQ(back[0].counts, s.counts);
  EXPECT_EQ(back[0].title, s.title);
  ASSERT_EQ(back[0].calibration.has_value(), s.calibration.has_value());
  // The expected coefficients are the first ncoef taken from the imported spectrum itself, not
  // from the table. So this checks that write_spe and read_spe keep them bit for bit, along with
  // their units.
  if (s.calibration)
    expect_coefficients(
        *back[0].calibration,
        std::vector<float>(s.calibration->c, s.calibration->c + s.calibration->ncoef),
        s.calibration->units);
}

// gtest names allow only letters, digits and underscores. So the first 40 characters of the path
// are kept with every other character made '_', and the index is added to keep names unique.
// "iaea2002-cs137-hpge/Cs137BIG.spe" at index 0 becomes "iaea2002_cs137_hpge_Cs137BIG_spe_0".
INSTANTIATE_TEST_SUITE_P(SharedData, RealFile, ::testing::ValuesIn(kSingle), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.file).substr(0, 40))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name + "_" + std::to_string(info.index);
});

// Particular channels quoted in the notes: the first non-zero channel of Cs137BIG is 12,
// channels 0-63 of the D3S file are zero.
TEST(RealFiles, ParticularChannels) {
  NEED_DATA();
  // Index [0] takes the first spectrum without a size check, so the file must yield at least one.
  auto cs = read("iaea2002-cs137-hpge/Cs137BIG.spe", Format::Spe)[0];
  for (int ch = 0; ch < 12; ++ch) EXPECT_EQ(cs.counts[ch], 0) << ch;
  // Channel 12 is the first non-zero one: channels 0-11 are checked zero above.
  EXPECT_EQ(cs.counts[12], 109);
  EXPECT_EQ(cs.counts[13], 251);
  auto d3s = read("becquerel-d3s-csi/SGM102432.spe", Format::Spe)[0];
  for (int ch = 0; ch < 64; ++ch) EXPECT_EQ(d3s.counts[ch], 0) << ch;
  // The portal file holds eight spectra. Only the first is used here.
  auto ba = read("interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", Format::N42)[0];
  // "0 72 1 0 2 1": 72 zero channels, then 1, 0, 0, 1.
  for (int ch = 0; ch < 72; ++ch) EXPECT_EQ(ba.counts[ch], 0) << ch;
  // Compares six channels, 72 through 77: the four from the compressed run quoted above, plus the
  // next two.
  EXPECT_EQ(std::vector<int32_t>(ba.counts.begin() + 72, ba.counts.begin() + 78),
            (std::vector<int32_t>{1, 0, 0, 1, 2, 8}));
}

// The same measurement in several formats gives identical counts, channel by channel.
TEST(RealFiles, SameMeasurementSameCounts) {
  NEED_DATA();
  // The spe reading is the reference the chn and asc readings are compared against.
  auto spe = read("iaea2002-cs137-hpge/Cs137BIG.spe", Format::Auto)[0];
  EXPECT_EQ(read("iaea2002-cs137-hpge/Cs137BIG.Chn", Format::Auto)[0].counts, spe.counts);
  // The .asc file: two lines of times, then channels 2 to 4095; auto reads it so.
  auto asc = read("iaea2002-cs137-hpge/Cs137BIG.asc", Format::Auto)[0];
  // The two time lines take the place of channels 0 and 1, so 4096 - 2 = 4094 channels remain,
  // starting at 2.
  EXPECT_EQ(asc.first, 2);
  EXPECT_EQ(asc.count, 4094);
  EXPECT_EQ(asc.counts, std::vector<int32_t>(spe.counts.begin() + 2, spe.counts.end()));
  // The asc file carries no calibration, unlike its spe twin.
  EXPECT_FALSE(asc.calibration.has_value());
  // These pairs name their readers explicitly, so they do not depend on detection.
  EXPECT_EQ(read("iaea2002-qcd-mixed-hpge/QCDBIG20.Chn", Format::Chn)[0].counts,
            read("iaea2002-qcd-mixed-hpge/QCDBIG20.spe", Format::Spe)[0].counts);
  EXPECT_EQ(read("iaea2002-mix2-cnf/MIX2NEQ6.CNF", Format::Cnf)[0].counts,
            read("iaea2002-mix2-cnf/mix2neq6.spe", Format::Spe)[0].counts);
  EXPECT_EQ(read("iaea2002-mix2-cnf/MIX2NEQLONG.CNF", Format::Cnf)[0].counts,
            read("iaea2002-mix2-cnf/mix2neqlong.spe", Format::Spe)[0].counts);
}

// The 2006 portal file: eight detectors in file order, each with its own calibration and
// the per-detector totals of its notes.
TEST(RealFiles, PortalN42HoldsEightDetectors) {
  NEED_DATA();
  struct Det {
    const char* name;
    int64_t total;
    std::vector<float> c;
  };
  // Order must match the file's order of detectors. Each title is the detector's name.
  const Det want[] = {
      {"A1", 305570, {0.1401463f, 0.187422f, -2.07732e-09f}},
      {"A2", 423991, {-0.1163821f, 0.1875462f, -4.15417e-10f}},
      {"A3", 364850, {-0.2181237f, 0.1884683f, -1.21775e-08f}},
      {"A4", 248081, {0.002828065f, 0.1865457f, -8.34195e-09f}},
      {"B1", 301376, {0.1279564f, 0.1879613f, -4.40178e-09f}},
      {"B2", 385061, {-0.0525297f, 0.1871012f, -2.31128e-09f}},
      {"B3", 370038, {-0.0769446f, 0.1865559f, -3.6192e-09f}},
      {"B4", 222175, {0.09645479f, 0.1874775f, -2.00861e-09f}},
  };
  auto spectra = read("interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", Format::Auto);
  // A fatal check, so the loop's indexing up to 7 stays in range.
  ASSERT_EQ(spectra.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(spectra[i].title, want[i].name);
    // Every detector has 16384 channels, and every calibration is in keV.
    EXPECT_EQ(spectra[i].count, 16384);
    EXPECT_EQ(total(spectra[i]), want[i].total);
    ASSERT_TRUE(spectra[i].calibration.has_value());
    expect_coefficients(*spectra[i].calibration, want[i].c, "keV");
  }
}

// Live and real time and start of every real file, as its notes give them: exact doubles
// (the nearest to the decimal the file writes), the start as the store keeps it.
TEST(RealFiles, AcquisitionAsTheNotesGiveIt) {
  NEED_DATA();
  struct Case {
    const char* file;
    size_t spectrum;  // which spectrum of the file
    double live, real;
    const char* start;  // "" = unknown
    bool local;
    const char* detector;
  };
  // Times are double literals compared by bit pattern, so each literal must parse to the same
  // double the reader makes from the file's decimal, e.g. 841.42 or 15569.379883. start must match
  // the stored text exactly, fractional seconds and a trailing "Z" included.
  const Case cases[] = {
      {"iaea2002-cs137-hpge/Cs137BIG.spe", 0, 1185, 1196, "2002-09-19T18:42:12", true, ""},
      // 20 ms ticks: 59300 and 59800.
      {"iaea2002-cs137-hpge/Cs137BIG.Chn", 0, 1186, 1196, "2002-09-19T18:42:12", true, "big-20cm"},
      {"iaea2002-cs137-hpge/Cs137BIG.asc", 0, 1185, 1196, "", false, ""},
      {"iaea2002-qcd-mixed-hpge/QCDBIG20.spe", 0, 21483, 21600, "2002-11-12T11:38:07", true, ""},
      {"iaea2002-qcd-mixed-hpge/QCDBIG20.Chn", 0, 21483, 21600, "2002-11-12T11:38:07", true,
       "big-20cm"},
      {"iaea2002-mix2-cnf/MIX2NEQ6.CNF", 0, 353, 360, "2002-11-07T18:30:00", true, ""},
      {"iaea2002-mix2-cnf/mix2neq6.spe", 0, 353, 359, "2002-11-07T18:30:00", true, ""},
      {"iaea2002-mix2-cnf/MIX2NEQLONG.CNF", 0, 83516, 84903, "2002-11-07T17:48:59", true, ""},
      {"iaea2002-mix2-cnf/mix2neqlong.spe", 0, 83516, 84903, "2002-11-07T17:48:59", true, ""},
      {"curie-eu152-hpge/eu_calib_7cm.Spe", 0, 2289, 2454, "2018-09-13T08:39:08", true, ""},
      {"becquerel-pottery-hpge/1110C NAA cave pottery.Spe", 0, 16543, 16557, "2017-04-25T12:54:27",
       true, ""},
      {"becquerel-kelp-hpge/Mendocino_07-10-13_Acq-10-10-13.Spe", 0, 595642, 595798,
       "2013-10-11T10:30:10", true, ""},
      {"becquerel-falcon-cnf/01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf", 0,
       841.42, 849.51, "2014-01-12T15:12:28.125", true, ""},
      {"becquerel-d3s-csi/SGM102432.spe", 0, 300, 300, "2018-07-11T00:00:00", true, ""},
      {"interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", 0, 629.170, 639.920,
       "2010-04-17T17:33:19.409Z", false, "HPGe 50%"},
      {"interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", 1, 624.460, 639.910,
       "2010-04-17T17:33:19.409Z", false, "HPGe 50%"},
      {"interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", 6, 627.220, 639.900,
       "2010-04-17T17:33:19.409Z", false, "HPGe 50%"},
      {"interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", 7, 631.800, 639.910,
       "2010-04-17T17:33:19.409Z", false, "HPGe 50%"},
      {"interspec-trinitite-n42/trinitite_sample_b.n42", 0, 15569.379883, 15882.019531,
       "2011-03-13T19:14:36Z", false, "HPGe"},
      {"radiacode-csi-n42/data_am241.n42", 0, 613, 613, "2023-06-07T05:52:00", true, "CsI"},
  };
  // Each case reads its file again. The portal file is therefore read once for each of its four
  // rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.spectrum));
    auto spectra = read(c.file, Format::Auto);
    // Needs more spectra than the index used: row 7 of the portal file requires at least eight.
    ASSERT_GT(spectra.size(), c.spectrum);
    const store::Acquisition& a = spectra[c.spectrum].acquisition;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.live_time), std::bit_cast<uint64_t>(c.live)) << a.live_time;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.real_time), std::bit_cast<uint64_t>(c.real)) << a.real_time;
    EXPECT_EQ(a.start, c.start);
    EXPECT_EQ(a.start_is_local, c.local);
    EXPECT_EQ(a.detector, c.detector);
    // No file here supplies a geometry.
    EXPECT_EQ(a.geometry, "");
  }
}

}  // namespace
