// The bit pattern of a float or double, for comparisons that must hold bit for bit
// (EXPECT_FLOAT_EQ allows 4 ULPs and would hide exactly the faults that matter).
#pragma once

#include <bit>
#include <cstdint>

namespace testsupport {

inline uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
inline uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

}  // namespace testsupport
