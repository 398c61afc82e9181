/*
 * Runs TEA over byte buffers in place. ForEachBlock loads the 16-byte key as four little-endian
 * words, then passes each whole 8-byte block, as two little-endian words, to the encipher or
 * decipher round function and writes the result back in the same byte order.
 */
#include "device/tea.h"

#include "platform/byte_order.h"

namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 32;
// Deciphering starts from the sum that encipherment ends with (delta times 32, wrapped to 32
// bits), steps it back down, and undoes the two half-rounds in reverse order.
constexpr std::uint32_t kDecipherStart = kDelta * kCycles;  // C6EF3720h
static_assert(kDecipherStart == 0xC6EF3720u);

using byte_order::GetLe32;
using byte_order::PutLe32;

void LoadKey(const std::uint8_t* key, std::uint32_t k[4]) {
  for (int i = 0; i < 4; ++i) k[i] = GetLe32(key + 4 * i);
}

template <typename BlockFn>
void ForEachBlock(void* buffer, std::size_t length, const std::uint8_t* key, BlockFn fn) {
  // A null buffer or key returns without touching anything, and the void result gives the caller
  // no sign of it.
  if (buffer == nullptr || key == nullptr) return;
  std::uint32_t k[4];
  LoadKey(key, k);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // With length 20 the loop handles offsets 0 and 8 and then stops, so bytes 16 to 19 are left
  // untouched.
  for (std::size_t off = 0; off + kTeaBlockSize <= length; off += kTeaBlockSize) {
    std::uint32_t v[2] = {GetLe32(bytes + off), GetLe32(bytes + off + 4)};
    fn(v, k);
    PutLe32(bytes + off, v[0]);
    PutLe32(bytes + off + 4, v[1]);
  }
}

}  // namespace

void TeaEncipherBlock(std::uint32_t v[2], const std::uint32_t k[4]) {
  std::uint32_t v0 = v[0], v1 = v[1], sum = 0;
  for (int i = 0; i < kCycles; ++i) {
    sum += kDelta;
    v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
  }
  v[0] = v0;
  v[1] = v1;
}

void TeaDecipherBlock(std::uint32_t v[2], const std::uint32_t k[4]) {
  std::uint32_t v0 = v[0], v1 = v[1], sum = kDecipherStart;
  for (int i = 0; i < kCycles; ++i) {
    v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    sum -= kDelta;
  }
  v[0] = v0;
  v[1] = v1;
}

void TeaEncipher(void* buffer, std::size_t length, const std::uint8_t* key) {
  ForEachBlock(buffer, length, key, TeaEncipherBlock);
}

void TeaDecipher(void* buffer, std::size_t length, const std::uint8_t* key) {
  ForEachBlock(buffer, length, key, TeaDecipherBlock);
}
