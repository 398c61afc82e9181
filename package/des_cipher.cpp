// DES (FIPS 46-3), electronic-codebook mode, table driven.
//
// The round function uses eight combined S-box/permutation tables ("SP"
// tables, built at compile time from the published S-boxes and P): one
// lookup per S-box gives its 4 output bits already permuted by P. The halves
// are kept rotated left by one bit between the initial and final
// permutations, so that every S-box's 6 input bits are one contiguous field
// of either the half or the half rotated right by 4; the round keys are
// stored in the matching order (two words per round, four 6-bit fields
// each). The initial and final permutations are done with five bit-group
// swaps each. Two blocks are processed side by side so that their rounds,
// which depend on each other only within a block, overlap in the pipeline.
#include <cstring>

#include "package/des_cipher.h"

namespace {

constexpr std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// P: output bit i (1 = most significant) is input bit kP[i - 1].
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
constexpr std::uint32_t Rotr(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

struct SpTables {
  std::uint32_t t[8][64];
};

// SP[s][x]: S-box s applied to the 6-bit input x (first bit most
// significant), placed at its output bits, permuted by P and rotated left by
// one to match the rotated halves.
constexpr SpTables MakeSpTables() {
  SpTables sp{};
  for (int s = 0; s < 8; ++s) {
    for (int x = 0; x < 64; ++x) {
      const int row = ((x >> 4) & 2) | (x & 1);
      const int col = (x >> 1) & 0xF;
      const std::uint32_t out = kSBoxes[s][row * 16 + col];
      // S-box output bits go to f-input bits 4s+1 .. 4s+4 (1 = MSB).
      const std::uint32_t placed = out << (28 - 4 * s);
      std::uint32_t permuted = 0;
      for (int i = 0; i < 32; ++i) {
        const int from = kP[i];  // 1-based input bit
        if (placed & (0x80000000u >> (from - 1))) permuted |= 0x80000000u >> i;
      }
      sp.t[s][x] = Rotl(permuted, 1);
    }
  }
  return sp;
}

constexpr SpTables kSp = MakeSpTables();

// PC-1 (zero-based bit numbers of the 64-bit key, bit 0 = MSB of byte 0).
constexpr std::uint8_t kPc1[56] = {56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42,
                                   34, 26, 18, 10, 2,  59, 51, 43, 35, 62, 54, 46, 38, 30, 22, 14, 6,  61, 53,
                                   45, 37, 29, 21, 13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};
// Accumulated left rotations of C and D before each round.
constexpr std::uint8_t kTotalRotations[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};
// PC-2 (zero-based positions in the rotated 56-bit CD register).
constexpr std::uint8_t kPc2[48] = {13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
                                   25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
                                   50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};

inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
inline void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Initial permutation; leaves both halves rotated left by one bit.
inline void InitialPermutation(std::uint32_t& l, std::uint32_t& r) {
  std::uint32_t w;
  w = ((l >> 4) ^ r) & 0x0F0F0F0Fu;
  r ^= w;
  l ^= w << 4;
  w = ((l >> 16) ^ r) & 0x0000FFFFu;
  r ^= w;
  l ^= w << 16;
  w = ((r >> 2) ^ l) & 0x33333333u;
  l ^= w;
  r ^= w << 2;
  w = ((r >> 8) ^ l) & 0x00FF00FFu;
  l ^= w;
  r ^= w << 8;
  r = Rotl(r, 1);
  w = (l ^ r) & 0xAAAAAAAAu;
  l ^= w;
  r ^= w;
  l = Rotl(l, 1);
}

// Final permutation (inverse of the above), from rotated halves.
inline void FinalPermutation(std::uint32_t& l, std::uint32_t& r) {
  std::uint32_t w;
  r = Rotr(r, 1);
  w = (l ^ r) & 0xAAAAAAAAu;
  l ^= w;
  r ^= w;
  l = Rotr(l, 1);
  w = ((l >> 8) ^ r) & 0x00FF00FFu;
  r ^= w;
  l ^= w << 8;
  w = ((l >> 2) ^ r) & 0x33333333u;
  r ^= w;
  l ^= w << 2;
  w = ((r >> 16) ^ l) & 0x0000FFFFu;
  l ^= w;
  r ^= w << 16;
  w = ((r >> 4) ^ l) & 0x0F0F0F0Fu;
  l ^= w;
  r ^= w << 4;
}

// The Feistel function of one round on a rotated half.
inline std::uint32_t Feistel(std::uint32_t r, const std::uint32_t* k) {
  std::uint32_t w = Rotr(r, 4) ^ k[0];
  std::uint32_t f = kSp.t[6][w & 0x3F] ^ kSp.t[4][(w >> 8) & 0x3F] ^ kSp.t[2][(w >> 16) & 0x3F] ^
                    kSp.t[0][(w >> 24) & 0x3F];
  w = r ^ k[1];
  f ^= kSp.t[7][w & 0x3F] ^ kSp.t[5][(w >> 8) & 0x3F] ^ kSp.t[3][(w >> 16) & 0x3F] ^
       kSp.t[1][(w >> 24) & 0x3F];
  return f;
}

inline void CryptOne(const std::uint32_t* keys, const std::uint8_t* in, std::uint8_t* out) {
  std::uint32_t l = LoadBe32(in), r = LoadBe32(in + 4);
  InitialPermutation(l, r);
  for (int round = 0; round < 16; round += 2) {
    l ^= Feistel(r, keys + 2 * round);
    r ^= Feistel(l, keys + 2 * round + 2);
  }
  FinalPermutation(l, r);
  // The output takes the halves swapped (no swap after the last round).
  StoreBe32(out, r);
  StoreBe32(out + 4, l);
}

inline void CryptTwo(const std::uint32_t* keys, const std::uint8_t* in, std::uint8_t* out) {
  std::uint32_t l0 = LoadBe32(in), r0 = LoadBe32(in + 4);
  std::uint32_t l1 = LoadBe32(in + 8), r1 = LoadBe32(in + 12);
  InitialPermutation(l0, r0);
  InitialPermutation(l1, r1);
  for (int round = 0; round < 16; round += 2) {
    const std::uint32_t* k = keys + 2 * round;
    l0 ^= Feistel(r0, k);
    l1 ^= Feistel(r1, k);
    r0 ^= Feistel(l0, k + 2);
    r1 ^= Feistel(l1, k + 2);
  }
  FinalPermutation(l0, r0);
  FinalPermutation(l1, r1);
  StoreBe32(out, r0);
  StoreBe32(out + 4, l0);
  StoreBe32(out + 8, r1);
  StoreBe32(out + 12, l1);
}

}  // namespace

void DesCipher::PrepareKeys(int mode, const std::uint8_t key[8]) {
  if (mode == mode_ && std::memcmp(key, key_, 8) == 0) return;
  std::memcpy(key_, key, 8);
  mode_ = mode;

  std::uint8_t pc1m[56];
  for (int j = 0; j < 56; ++j) {
    const int bit = kPc1[j];
    pc1m[j] = (key[bit >> 3] >> (7 - (bit & 7))) & 1;
  }
  // Raw round keys: 48 bits as two words of 24 bits (4 fields of 6 bits).
  std::uint32_t raw[32];
  for (int i = 0; i < 16; ++i) {
    const int slot = (mode == kDecipher ? 15 - i : i) * 2;
    std::uint8_t cd[56];
    for (int j = 0; j < 28; ++j) {
      int l = j + kTotalRotations[i];
      cd[j] = pc1m[l < 28 ? l : l - 28];
    }
    for (int j = 28; j < 56; ++j) {
      int l = j + kTotalRotations[i];
      cd[j] = pc1m[l < 56 ? l : l - 28];
    }
    std::uint32_t a = 0, b = 0;
    for (int j = 0; j < 24; ++j) {
      a = (a << 1) | cd[kPc2[j]];
      b = (b << 1) | cd[kPc2[j + 24]];
    }
    raw[slot] = a;
    raw[slot + 1] = b;
  }
  // Rearrange the 6-bit fields to where the round function takes them: the
  // first word meets the half rotated right by 4 (S-boxes 1, 3, 5, 7), the
  // second the half itself (S-boxes 2, 4, 6, 8).
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t a = raw[2 * i], b = raw[2 * i + 1];
    roundKeys_[2 * i] = ((a & 0x00FC0000u) << 6) | ((a & 0x00000FC0u) << 10) | ((b & 0x00FC0000u) >> 10) |
                        ((b & 0x00000FC0u) >> 6);
    roundKeys_[2 * i + 1] =
        ((a & 0x0003F000u) << 12) | ((a & 0x0000003Fu) << 16) | ((b & 0x0003F000u) >> 4) | (b & 0x0000003Fu);
  }
}

int DesCipher::Run(int mode, const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination,
                   const std::uint8_t key[8]) {
  PrepareKeys(mode == kDecipher ? kDecipher : kEncipher, key);
  const std::uint32_t whole = length & ~7u;
  std::uint32_t pos = 0;
  for (; pos + 16 <= whole; pos += 16) CryptTwo(roundKeys_, source + pos, destination + pos);
  if (pos < whole) {
    CryptOne(roundKeys_, source + pos, destination + pos);
    pos += 8;
  }
  if (pos < length) {
    // A last partial block: the missing bytes read as zero.
    std::uint8_t block[8] = {};
    std::memcpy(block, source + pos, length - pos);
    CryptOne(roundKeys_, block, destination + pos);
  }
  return 1;
}
