// The buffered spectrum access layer over the store client.
//
// Unit group: a spectrum is opened on unit 1..3 and read or written channel by channel
// (or point by point in two dimensions) through a 256-value buffer per unit, so that an
// upward scan costs one store transfer per 256 channels. Identifier group: operations on
// a spectrum's identifier (lookup by name, title, header text, calibrations).
//
// Every operation returns its status: 0, a store status, or one of the three codes below.
// Unit operations end the run through store::exstop on a bad unit, a wrongly opened or
// closed unit or a failed store call; a channel outside the spectrum returns notopn.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace spectools {

inline constexpr int32_t badstr = 0x112300;  // unit number outside 1 to 3
inline constexpr int32_t isopn = 0x122300;   // the unit is already open
inline constexpr int32_t notopn = 0x132300;  // the unit is not open / outside the spectrum

inline constexpr int kUnits = 3;
inline constexpr int kUnitBuffer = 256;

// Process-wide unit state, indexed by unit - 1.
struct Xaif1c {
  int32_t ustate[kUnits];
  int32_t ufirst[kUnits];
  int32_t ucount[kUnits];
  int32_t ufirst2[kUnits];
  int32_t ucount2[kUnits];
  int32_t uextra[kUnits];
  int32_t uspid[kUnits];
};
extern Xaif1c xaif1c;

// Per-unit buffer state, kept for the life of the process.
struct UnitBuffers {
  int32_t bfirst[kUnits];
  int32_t bcount[kUnits];
  int32_t bfirst2[kUnits];
  int32_t bcount2[kUnits];
  int32_t umin[kUnits];
  int32_t umax[kUnits];
  int32_t ubuf[kUnits][kUnitBuffer];
};
extern UnitBuffers unitbuf;

// Unit group.
float xaif1();
float xaif11();
int32_t opnspr(int32_t unit, int32_t id1, int32_t id2);
int32_t infsp(int32_t unit, int32_t& first, int32_t& count, int32_t& min, int32_t& max,
              int32_t& first2, int32_t& count2);
int32_t igtchn(int32_t unit, int32_t channel, int32_t& value);
int32_t clsspr(int32_t unit);
int32_t presp(int32_t unit, float& value);
int32_t opnspw(int32_t unit, int32_t id1, int32_t id2);
int32_t iptchn(int32_t unit, int32_t channel, int32_t value);
int32_t clsspw(int32_t unit);
int32_t igtpnt(int32_t unit, int32_t x, int32_t y, int32_t& value);
int32_t iptpnt(int32_t unit, int32_t x, int32_t y, int32_t value);
int32_t newsp(int32_t& id1, int32_t& id2, int32_t first, int32_t count, int32_t value,
              std::string_view name, int32_t namelen);
int32_t newsp2(int32_t& id1, int32_t& id2, int32_t first, int32_t count, int32_t first2,
               int32_t count2, int32_t value, std::string_view name, int32_t namelen);

// Identifier group (never ends the run).
float xaif2();
float xaif22();
int32_t getid(int32_t& id1, int32_t& id2, std::string_view name, int32_t namelen);
int32_t putid(int32_t id1, int32_t id2, std::string_view name, int32_t namelen);
int32_t gettit(int32_t id1, int32_t id2, std::span<char> title, int32_t& titlelen);
int32_t puttit(int32_t id1, int32_t id2, std::string_view title, int32_t titlelen);
int32_t gethdr(int32_t id1, int32_t id2, std::span<char> text);
int32_t puthdr(int32_t& id1, int32_t& id2, std::string_view text, int32_t ignored);
// cal: 14 reals c0..c3, s0..s3, r01 r02 r03 r12 r13 r23.
int32_t getcal(int32_t id1, int32_t id2, std::span<char> text, std::span<char> units, int32_t& ncal,
               float* cal);
int32_t putcal(int32_t id1, int32_t id2, std::string_view text, std::string_view units,
               int32_t ncal, const float* cal);
int32_t getcaln(int32_t id1, int32_t id2, int32_t number, std::span<char> text,
                std::span<char> units, int32_t& ncal, float* cal);
int32_t putcaln(int32_t id1, int32_t id2, int32_t number, std::string_view text,
                std::string_view units, int32_t ncal, const float* cal);

}  // namespace spectools
