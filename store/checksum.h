// Checksums of the store: a 64-bit hash of a block of counts or of a spectrum's
// description. Not a defence against a forger, only against damage (a flipped bit, a page
// written to the wrong place, a block of another spectrum): a block's seed is its index,
// so blocks that change places no longer match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace store {

// Channels (32-bit counts) a block checksum covers: one 4 KiB page of counts. A range read
// checks the blocks it touches and no others.
inline constexpr int32_t kBlockChannels = 1024;

// Hash of n bytes: four lanes of multiply-rotate over 32-byte stripes, the tail word by
// word, then a final mixing. Reads the bytes as little-endian words on every machine.
uint64_t hash_bytes(const unsigned char* p, size_t n, uint64_t seed);

// Appends fields to a description to be hashed: each with its length first, so that no two
// different descriptions give the same byte string.
void add_field(std::string& out, std::string_view bytes);
void add_field(std::string& out, int64_t value);

}  // namespace store
