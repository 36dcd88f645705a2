// The buffered access layer over the in-memory store engine: transfers counted and sized,
// buffer reuse and refill, write flushes, and the exits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>

#include "spectools/access.h"
#include "store/memory_backend.h"

namespace {

using spectools::notopn;
using store::Extent;
using store::MemoryBackend;

// Each test gets a fresh MemoryBackend as the store engine and zeroed xaif1c and unitbuf, so no
// open unit, buffer or recorded transfer carries over from an earlier test.
class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before anything opens: a unit still marked open from another test would make opnspr
    // exit with "unit already open".
    spectools::xaif1c = {};
    spectools::unitbuf = {};
    auto m = std::make_unique<MemoryBackend>();
    // mem is a raw pointer while use_backend takes ownership, so it stays valid only until
    // TearDown installs nullptr.
    mem = m.get();
    store::use_backend(std::move(m));
    int32_t status = -1;
    // sexpt must report 0 before any unit is opened or any spectrum is added.
    store::sexpt(status);
    ASSERT_EQ(status, 0);
  }
  void TearDown() override { store::use_backend(nullptr); }

  // A one-dimensional spectrum of n channels from first whose count is 1000 + channel.
  store::Ident ramp(int32_t first, int32_t n) {
    // For ramp(100, 50): channels 100..149 hold 1100..1149. In the Extent, the 0, 0 are the second
    // axis (first2, count2) and 7 is what presp later returns as 7.0f.
    std::vector<int32_t> c(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) c[static_cast<size_t>(i)] = 1000 + first + i;
    return mem->add("ramp", Extent{first, n, 0, 0, 7}, c);
  }
  // Keeps only (first, count) of each recorded read, in order, so a test can compare the whole
  // transfer sequence at once.
  std::vector<std::pair<int32_t, int32_t>> reads() const {
    std::vector<std::pair<int32_t, int32_t>> v;
    for (const auto& t : mem->reads) v.emplace_back(t.first, t.count);
    return v;
  }

  MemoryBackend* mem = nullptr;
};

TEST_F(Access, UpwardScanReadsEachBlockOnceAndCutsTheLast) {
  const store::Ident id = ramp(0, 1000);
  ASSERT_EQ(spectools::opnspr(1, id.n1, id.n2), 0);
  for (int32_t ch = 0; ch < 1000; ++ch) {
    int32_t v = -1;
    ASSERT_EQ(spectools::igtchn(1, ch, v), 0);
    ASSERT_EQ(v, 1000 + ch);
  }
  using P = std::pair<int32_t, int32_t>;
  // 1000 channels in blocks of 256 start at 0, 256, 512 and 768; the last is cut to 1000 - 768 =
  // 232 rather than reading past the end.
  EXPECT_EQ(reads(), (std::vector<P>{{0, 256}, {256, 256}, {512, 256}, {768, 232}}));
  for (const auto& t : mem->reads) {
    EXPECT_EQ(t.first2, 0);
    EXPECT_EQ(t.count2, 0);
  }
}

TEST_F(Access, DownwardStepRefillsFromTheRequestedChannel) {
  const store::Ident id = ramp(0, 1000);
  ASSERT_EQ(spectools::opnspr(2, id.n1, id.n2), 0);
  int32_t v = 0;
  ASSERT_EQ(spectools::igtchn(2, 10, v), 0);
  ASSERT_EQ(spectools::igtchn(2, 9, v), 0);
  EXPECT_EQ(v, 1009);
  ASSERT_EQ(spectools::igtchn(2, 200, v), 0);  // inside the buffer from 9: no transfer
  using P = std::pair<int32_t, int32_t>;
  // The read for 10 starts at 10; stepping down to 9 refills from 9 itself, not from a block edge,
  // so 9..264 is buffered and 200 costs no transfer.
  EXPECT_EQ(reads(), (std::vector<P>{{10, 256}, {9, 256}}));
}

TEST_F(Access, ChannelOutsideReturnsNotopnAndLeavesTheValue) {
  const store::Ident id = ramp(100, 50);
  ASSERT_EQ(spectools::opnspr(1, id.n1, id.n2), 0);
  // The channels just outside 100..149 and both int32_t extremes are all refused before any read
  // or write is made.
  for (int32_t ch : {99, 150, -2147483647 - 1, 2147483647}) {
    int32_t v = -77;
    EXPECT_EQ(spectools::igtchn(1, ch, v), notopn) << ch;
    EXPECT_EQ(v, -77);
    EXPECT_EQ(spectools::iptchn(1, ch, 5), notopn) << ch;
  }
  EXPECT_TRUE(mem->reads.empty());
  EXPECT_TRUE(mem->writes.empty());
}

TEST_F(Access, InfspAndPrespReportTheOpenSpectrum) {
  const store::Ident id = ramp(-20, 300);
  // Set straight on the stored record, so infsp is seen to pass min and max through unchanged.
  mem->get(id)->min = -3;
  mem->get(id)->max = 1279;
  ASSERT_EQ(spectools::opnspr(3, id.n1, id.n2), 0);
  int32_t first = -1, count = -1, mn = -1, mx = -1, first2 = -1, count2 = -1;
  ASSERT_EQ(spectools::infsp(3, first, count, mn, mx, first2, count2), 0);
  EXPECT_EQ(first, -20);
  EXPECT_EQ(count, 300);
  EXPECT_EQ(mn, -3);
  EXPECT_EQ(mx, 1279);
  EXPECT_EQ(first2, 0);
  EXPECT_EQ(count2, 0);
  float extra = NAN;
  ASSERT_EQ(spectools::presp(3, extra), 0);
  EXPECT_EQ(extra, 7.0f);
}

TEST_F(Access, WriteFlushesBlockOfZerosAroundTheWrittenChannel) {
  const store::Ident id = mem->add("w", Extent{0, 1000, 0, 0, 0}, {});
  ASSERT_EQ(spectools::opnspw(1, id.n1, id.n2), 0);
  // A write at 5 opens a buffer over 5..260 and transfers nothing yet; the write at 300 falls
  // outside it and flushes those 256 values, 42 then zeros.
  ASSERT_EQ(spectools::iptchn(1, 5, 42), 0);
  EXPECT_TRUE(mem->writes.empty());
  ASSERT_EQ(spectools::iptchn(1, 300, 17), 0);
  ASSERT_EQ(mem->writes.size(), 1u);
  const auto& t = mem->writes[0];
  EXPECT_EQ(t.first, 5);
  EXPECT_EQ(t.count, 256);
  std::vector<int32_t> want(256, 0);
  want[0] = 42;
  EXPECT_EQ(t.values, want);
  ASSERT_EQ(spectools::clsspw(1), 0);
  ASSERT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(mem->writes[1].first, 300);
  EXPECT_EQ(mem->writes[1].count, 256);
  EXPECT_EQ(mem->get(id)->counts[300], 17);
  // All written values positive: the running minimum started from 0.
  EXPECT_EQ(mem->get(id)->min, 0);
  EXPECT_EQ(mem->get(id)->max, 42);
  // A second close on the same unit returns 0 and makes no further transfer.
  EXPECT_EQ(spectools::clsspw(1), 0);  // closed: nothing more
  EXPECT_EQ(mem->writes.size(), 2u);
}

TEST_F(Access, LastBlockOfAWriteIsCutAtTheEnd) {
  const store::Ident id = mem->add("w", Extent{10, 20, 0, 0, 0}, {});
  ASSERT_EQ(spectools::opnspw(1, id.n1, id.n2), 0);
  // The extent ends at 29, so the block from 25 is cut to 29 - 25 + 1 = 5 values; max is 0 from
  // the zeros around -4.
  ASSERT_EQ(spectools::iptchn(1, 25, -4), 0);
  ASSERT_EQ(spectools::clsspw(1), 0);
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0].first, 25);
  EXPECT_EQ(mem->writes[0].count, 5);
  EXPECT_EQ(mem->get(id)->min, -4);
  EXPECT_EQ(mem->get(id)->max, 0);
}

TEST_F(Access, ClsspwWithoutWritesStoresOnlyExtremes) {
  const store::Ident id = ramp(0, 10);
  ASSERT_EQ(spectools::opnspw(1, id.n1, id.n2), 0);
  ASSERT_EQ(spectools::clsspw(1), 0);
  EXPECT_TRUE(mem->writes.empty());
  // With no iptchn, closing makes no transfer and still returns ustate[0] to 0.
  EXPECT_EQ(spectools::xaif1c.ustate[0], 0);
}

TEST_F(Access, TwoDimensionalPointsReadOneRowPiece) {
  std::vector<int32_t> c(4 * 3);
  std::iota(c.begin(), c.end(), 0);
  // Rows 5..7 of 4 channels, counts 0..11 in row order, so point (x, y) holds (y - 5) * 4 + x: (1,
  // 6) is 5, (3, 6) is 7, (3, 7) is 11.
  const store::Ident id = mem->add("m", Extent{0, 4, 5, 3, 0}, c);
  ASSERT_EQ(spectools::opnspr(1, id.n1, id.n2), 0);
  int32_t v = -1;
  ASSERT_EQ(spectools::igtpnt(1, 1, 6, v), 0);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(spectools::igtpnt(1, 3, 6, v), 0);  // same row, inside the buffer
  EXPECT_EQ(v, 7);
  ASSERT_EQ(spectools::igtpnt(1, 3, 7, v), 0);
  EXPECT_EQ(v, 11);
  EXPECT_EQ(spectools::igtpnt(1, 0, 8, v), notopn);
  // The read for (1, 6) took channels 1..3 of row 6 only (count 4 - 1 = 3, one row); row 7 needed
  // a second read and row 8 none.
  ASSERT_EQ(mem->reads.size(), 2u);
  EXPECT_EQ(mem->reads[0].first, 1);
  EXPECT_EQ(mem->reads[0].count, 3);
  EXPECT_EQ(mem->reads[0].first2, 6);
  EXPECT_EQ(mem->reads[0].count2, 1);
  int32_t f = -1, n = -1, mn, mx, f2 = -1, n2 = -1;
  ASSERT_EQ(spectools::infsp(1, f, n, mn, mx, f2, n2), 0);
  EXPECT_EQ(f2, 5);
  EXPECT_EQ(n2, 3);
}

TEST_F(Access, TwoDimensionalWritesFlushOneRowPieceWithItsRow) {
  int32_t id1 = 0, id2 = 0;
  // Makes a 4-channel, 3-row spectrum from row 5, so the rows are 5..7.
  ASSERT_EQ(spectools::newsp2(id1, id2, 0, 4, 5, 3, 0, "m", 1), 0);
  const store::Ident id{static_cast<int16_t>(id1), static_cast<int16_t>(id2)};
  ASSERT_EQ(spectools::opnspw(2, id1, id2), 0);
  ASSERT_EQ(spectools::iptpnt(2, 1, 6, 9), 0);
  ASSERT_EQ(spectools::iptpnt(2, 2, 6, 8), 0);  // same row, inside the buffer
  EXPECT_TRUE(mem->writes.empty());
  EXPECT_EQ(spectools::iptpnt(2, 0, 8, -1), notopn);  // row 8 is past the last row, 7
  ASSERT_EQ(spectools::iptpnt(2, 0, 7, 4), 0);        // another row: row 6 goes out
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0].first, 1);
  EXPECT_EQ(mem->writes[0].count, 3);
  EXPECT_EQ(mem->writes[0].first2, 6);
  EXPECT_EQ(mem->writes[0].count2, 1);
  // The row-6 piece from channel 1 goes out with the unwritten channel 3 as 0.
  EXPECT_EQ(mem->writes[0].values, (std::vector<int32_t>{9, 8, 0}));
  ASSERT_EQ(spectools::clsspw(2), 0);
  ASSERT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(mem->writes[1].first, 0);
  EXPECT_EQ(mem->writes[1].count, 4);
  EXPECT_EQ(mem->writes[1].first2, 7);
  EXPECT_EQ(mem->writes[1].count2, 1);
  // Row 5 untouched, row 6 is 0, 9, 8, 0 and row 7 is 4, 0, 0, 0 after the close flushes the row-7
  // buffer from channel 0.
  EXPECT_EQ(mem->get(id)->counts, (std::vector<int32_t>{0, 0, 0, 0, 0, 9, 8, 0, 4, 0, 0, 0}));
  EXPECT_EQ(mem->get(id)->min, 0);
  EXPECT_EQ(mem->get(id)->max, 9);
}

TEST_F(Access, ClsspRIsHarmlessOnClosedOrBadUnits) {
  // Closing is lenient where opening is not: units 0, 4 and -1 and an unopened unit return 0
  // instead of ending the run.
  EXPECT_EQ(spectools::clsspr(1), 0);
  EXPECT_EQ(spectools::clsspr(0), 0);
  EXPECT_EQ(spectools::clsspr(4), 0);
  EXPECT_EQ(spectools::clsspw(-1), 0);
}

TEST_F(Access, ClosingTheLastReadUnitEndsTheSnapshot) {
  const store::Ident id = ramp(0, 10);
  int32_t v = 0;
  ASSERT_EQ(spectools::opnspr(1, id.n1, id.n2), 0);
  ASSERT_EQ(spectools::opnspr(2, id.n1, id.n2), 0);
  ASSERT_EQ(spectools::igtchn(1, 3, v), 0);
  ASSERT_EQ(spectools::clsspr(1), 0);
  // releases counts ended snapshots; it rises only when no read unit is left open, and a repeated
  // close adds nothing.
  EXPECT_EQ(mem->releases, 0);  // unit 2 still reads
  ASSERT_EQ(spectools::clsspr(2), 0);
  EXPECT_EQ(mem->releases, 1);
  ASSERT_EQ(spectools::clsspr(2), 0);
  EXPECT_EQ(mem->releases, 1);
  EXPECT_EQ(mem->reads.size(), 1u);
  EXPECT_TRUE(mem->writes.empty());
}

TEST_F(Access, ReopenAfterCloseReadsAfresh) {
  const store::Ident id = ramp(0, 10);
  int32_t v = 0;
  ASSERT_EQ(spectools::opnspr(1, id.n1, id.n2), 0);
  ASSERT_EQ(spectools::igtchn(1, 3, v), 0);
  ASSERT_EQ(spectools::clsspr(1), 0);
  ASSERT_EQ(spectools::opnspr(1, id.n1, id.n2), 0);
  ASSERT_EQ(spectools::igtchn(1, 3, v), 0);
  // Closing drops the unit's buffer, so reading the same channel after reopening transfers again:
  // two reads in all.
  EXPECT_EQ(mem->reads.size(), 2u);
}

using AccessDeath = Access;

// Each EXPECT_EXIT runs in a child; the check is one exact line on standard error and status 1.
TEST_F(AccessDeath, UnitExitsWithOneLineAndStatusOne) {
  const store::Ident id = ramp(0, 10);
  int32_t v = 0;
  EXPECT_EXIT(
      {
        spectools::opnspr(1, id.n1, id.n2);
        spectools::opnspr(1, id.n1, id.n2);
      },
      ::testing::ExitedWithCode(1), "^opnspr: unit already open\n$");
  EXPECT_EXIT(spectools::opnspr(4, id.n1, id.n2), ::testing::ExitedWithCode(1),
              "^opnspr: unit number outside 1 to 3\n$");
  EXPECT_EXIT(spectools::igtchn(0, 1, v), ::testing::ExitedWithCode(1),
              "^igtchn: unit number outside 1 to 3\n$");
  EXPECT_EXIT(spectools::igtchn(2, 1, v), ::testing::ExitedWithCode(1),
              "^igtchn: unit not open\n$");
  EXPECT_EXIT(spectools::iptchn(3, 1, 1), ::testing::ExitedWithCode(1),
              "^iptchn: unit not open\n$");
  int32_t a, b, c, d, e, f;
  EXPECT_EXIT(spectools::infsp(1, a, b, c, d, e, f), ::testing::ExitedWithCode(1),
              "^infsp: unit not open\n$");
  float x;
  EXPECT_EXIT(spectools::presp(2, x), ::testing::ExitedWithCode(1), "^presp: unit not open\n$");
}

TEST_F(AccessDeath, FailedStoreCallEndsTheRunWithTheStoreText) {
  // Failures inside the store end the run with the store call's own text, here sinq and sdef, not
  // the access routine's name.
  EXPECT_EXIT(spectools::opnspr(1, 0, 0), ::testing::ExitedWithCode(1),
              "^sinq: no such spectrum: identifier 0,0\n$");
  int32_t id1 = 0, id2 = 0;
  std::string name(81, 'n');
  EXPECT_EXIT(spectools::newsp(id1, id2, 0, 10, 0, name, 81), ::testing::ExitedWithCode(1),
              "^sdef: name longer than 80 bytes \\(81\\)\n$");
}

// The identifier and text routines return store codes such as kNoSpectrum and leave the run going.
TEST_F(Access, IdentifierGroupReturnsFailuresWithoutEnding) {
  int32_t id1 = 0, id2 = 0;
  EXPECT_EQ(spectools::getid(id1, id2, "none", 4), store::kNoSpectrum);
  ASSERT_EQ(spectools::newsp(id1, id2, 0, 16, 3, "fresh", 5), 0);
  int32_t g1 = 99, g2 = 99;
  ASSERT_EQ(spectools::getid(g1, g2, "fresh", 5), 0);
  EXPECT_EQ(g1, id1);
  EXPECT_EQ(g2, id2);
  ASSERT_EQ(spectools::puttit(id1, id2, "a title   ", 10), 0);
  char title[20];
  int32_t len = 20;
  ASSERT_EQ(spectools::gettit(id1, id2, title, len), 0);
  // gettit fills all 20 bytes with blanks after the title, and len is 7: the 10 bytes given less
  // their trailing blanks.
  EXPECT_EQ(std::string(title, 20), "a title             ");
  EXPECT_EQ(len, 7);

  const float cal[14] = {0.5f, 1.25f, 1e-7f, 0, 0.01f, 0.001f, 0, 0, -0.5f, 0, 0, 0, 0, 0};
  ASSERT_EQ(spectools::putcal(id1, id2, "", "keV", 3, cal), 0);
  char text[20], units[20];
  int32_t ncal = -1;
  float back[14];
  std::fill(std::begin(back), std::end(back), NAN);
  ASSERT_EQ(spectools::getcal(id1, id2, text, units, ncal, back), 0);
  EXPECT_EQ(ncal, 3);
  EXPECT_EQ(std::string(units, 20), "keV                 ");
  for (int i = 0; i < 14; ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(cal[i])) << i;
  ASSERT_EQ(spectools::putcaln(id1, id2, 2, "", "MeV", 2, cal), 0);
  ASSERT_EQ(spectools::getcaln(id1, id2, 2, text, units, ncal, back), 0);
  EXPECT_EQ(ncal, 2);
  EXPECT_EQ(std::string(units, 3), "MeV");
  // An uncalibrated spectrum decodes to a flag of 0.
  ASSERT_EQ(spectools::getcaln(id1, id2, 1, text, units, ncal, back), 0);
  EXPECT_EQ(ncal, 0);
  EXPECT_EQ(spectools::gettit(7, 7, title, len), store::kNoSpectrum);
}

TEST_F(Access, IdentifiersAreCutToSixteenBits) {
  const store::Ident id = ramp(0, 4);  // serial 1: identifier 0, 1
  ASSERT_EQ(id.n2, 1);
  // 65536 and 65537 cut to 16 bits give 0 and 1, the identifier of the ramp, so the open succeeds.
  ASSERT_EQ(spectools::opnspr(1, 65536, 65537), 0);  // low 16 bits: 0, 1
  EXPECT_EQ(spectools::xaif1c.uspid[0], 1);
}

TEST_F(Access, HeaderTextIsBlankedThenFilled) {
  int32_t id1 = 0, id2 = 0;
  std::string hdr = "header of a spectrum";
  hdr.resize(80, ' ');
  ASSERT_EQ(spectools::puthdr(id1, id2, hdr, 0), 0);
  mem->get(store::Ident{static_cast<int16_t>(id1), static_cast<int16_t>(id2)})->label = "lab";
  char text[90];
  std::fill(std::begin(text), std::end(text), 'x');
  ASSERT_EQ(spectools::gethdr(id1, id2, text), 0);
  // All 90 bytes are blanked, then the label "lab" is written at the start; the header text given
  // to puthdr does not come back here.
  EXPECT_EQ(std::string(text, 90), "lab" + std::string(87, ' '));
}

}  // namespace
