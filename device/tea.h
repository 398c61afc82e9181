// TEA, the Tiny Encryption Algorithm of Wheeler and Needham: 64-bit blocks,
// 128-bit key, 32 cycles, delta 9E3779B9h. Blocks and key are read as 32-bit
// little-endian words (the byte order the drives use); a trailing partial
// block is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kTeaKeySize = 16;
inline constexpr std::size_t kTeaBlockSize = 8;

// Enciphers floor(length / 8) blocks of `buffer` in place under `key` (16 bytes).
void TeaEncipher(void* buffer, std::size_t length, const std::uint8_t* key);
// Deciphers floor(length / 8) blocks of `buffer` in place under `key` (16 bytes).
void TeaDecipher(void* buffer, std::size_t length, const std::uint8_t* key);

// One block as two words, for callers that hold words rather than bytes.
void TeaEncipherBlock(std::uint32_t v[2], const std::uint32_t k[4]);
void TeaDecipherBlock(std::uint32_t v[2], const std::uint32_t k[4]);
