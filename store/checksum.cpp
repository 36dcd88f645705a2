// The store's checksum (see checksum.h).
#include "store/checksum.h"

#include <bit>
#include <cstring>

namespace store {

namespace {

// The five 64-bit multipliers used by round, merge, the tail steps and the final mixing. Changing
// any of them changes every checksum, so every stored checksum would stop matching.
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

// Reads 8 bytes at any alignment through memcpy and swaps them on a big-endian machine, so the
// same bytes give the same word on every machine.
uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// One lane step: adds the word times kP2, rotates left by 31 and multiplies by kP1. round(0, w) on
// its own scrambles a single word for merge and for the 8-byte tail.
uint64_t round(uint64_t acc, uint64_t word) {
  acc += word * kP2;
  acc = std::rotl(acc, 31);
  return acc * kP1;
}

// Folds a finished lane into h after the four rotated lanes have been summed, so each lane enters
// the result a second time.
uint64_t merge(uint64_t h, uint64_t lane) {
  h ^= round(0, lane);
  return h * kP1 + kP4;
}

}  // namespace

uint64_t hash_bytes(const unsigned char* p, size_t n, uint64_t seed) {
  const unsigned char* const end = p + n;
  uint64_t h;
  if (n >= 32) {
    uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
    const unsigned char* const limit = end - 32;
    // Runs while at least 32 bytes remain. For n = 70, limit is p + 38, so stripes start at 0 and
    // 32 and the loop stops at 64; the tail then takes one 4-byte word at 64 and single bytes at
    // 68 and 69.
    do {
      v1 = round(v1, load64(p));
      v2 = round(v2, load64(p + 8));
      v3 = round(v3, load64(p + 16));
      v4 = round(v4, load64(p + 24));
      p += 32;
    } while (p <= limit);
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h = merge(h, v1);
    h = merge(h, v2);
    h = merge(h, v3);
    h = merge(h, v4);
  } else {
    h = seed + kP5;
  }
  // The length enters before the tail, so inputs of different lengths start the tail from
  // different states.
  h += static_cast<uint64_t>(n);
  for (; p + 8 <= end; p += 8) h = std::rotl(h ^ round(0, load64(p)), 27) * kP1 + kP4;
  if (p + 4 <= end) {
    h = std::rotl(h ^ (uint64_t{load32(p)} * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) h = std::rotl(h ^ (uint64_t{*p} * kP5), 11) * kP1;
  // Final mixing: alternating xor-shifts and multiplies fold the high bits into the low ones.
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// Length first as an 8-byte field, then the bytes: "ab" gives 02 00 00 00 00 00 00 00 61 62.
void add_field(std::string& out, std::string_view bytes) {
  add_field(out, static_cast<int64_t>(bytes.size()));
  out.append(bytes);
}

// Eight bytes, low byte first, produced by shifting, so the output is the same on every machine; a
// negative value gives its two's-complement bytes.
void add_field(std::string& out, int64_t value) {
  const uint64_t v = static_cast<uint64_t>(value);
  for (int k = 0; k < 8; ++k) out += static_cast<char>(v >> (8 * k));
}

}  // namespace store
