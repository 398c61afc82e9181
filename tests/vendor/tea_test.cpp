// TEA against the published chained reference vectors (32 cycles), given as
// 32-bit words so that they do not depend on byte order.
#include "device/tea.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// Checks the TEA routines against chained reference vectors and against the byte-level rules the
// rest of the program relies on. Each vector is first run through the word-array block functions
// and then through the byte-buffer functions, with key and block packed as little-endian words, so
// both forms must agree with the same cipher words. Every encipher is followed by a decipher that
// must give back the plaintext. Separate tests cover a trailing partial block, the absence of
// chaining between blocks, and buffers that are too short or null.
struct TeaVector {
  std::uint32_t plain[2];
  std::uint32_t key[4];
  std::uint32_t cipher[2];
};

// The rows are chained: later plaintexts and keys reuse cipher words of earlier rows (row 2's last
// key word is row 1's cipher[0], 0x41ea3a0a), so one wrong early result shows up in several rows.
constexpr TeaVector kVectors[] = {
    {{0x00000000, 0x00000000}, {0x00000000, 0x00000000, 0x00000000, 0x00000000}, {0x41ea3a0a, 0x94baa940}},
    {{0x94baa940, 0x00000000}, {0x00000000, 0x00000000, 0x00000000, 0x41ea3a0a}, {0x4e8e7829, 0x7d8236d8}},
    {{0x7d8236d8, 0x00000000}, {0x00000000, 0x00000000, 0x41ea3a0a, 0x4e8e7829}, {0xc88ba95e, 0xe7edac02}},
    {{0xb6b62088, 0x00000000}, {0x41ea3a0a, 0x4e8e7829, 0xc88ba95e, 0xb84e28af}, {0xa0a47295, 0x8fadf3b3}},
    {{0x8fadf3b3, 0x41ea3a0a}, {0x4e8e7829, 0xc88ba95e, 0xb84e28af, 0xa0a47295}, {0xed650698, 0xcf9f2b79}},
    {{0x6220ae1c, 0xc88ba95e}, {0xb84e28af, 0xa0a47295, 0xed650698, 0x1024eea0}, {0x5ddf75d9, 0x7a4ce68f}},
    {{0x092dabad, 0xed650698}, {0x1024eea0, 0x5ddf75d9, 0xf1be9d1e, 0xd32c758c}, {0xbdb43728, 0xf7183fc0}},
    {{0xcc4264c6, 0xbdb43728}, {0xa9c3801a, 0x32a1e654, 0x08b63bb9, 0x21410574}, {0x4ec5d2e2, 0x5ada1d89}},
    {{0x9aa49fbb, 0x4ec5d2e2}, {0xdd46249e, 0x2486dcba, 0xb7c7af9d, 0x8cc0400a}, {0x9c241876, 0x6cbc8c66}},
    {{0xada404b1, 0x9c241876}, {0xb59c5d45, 0xb765a1b3, 0x7b172fac, 0xfe48f4fb}, {0xc5294093, 0xc1d53e3d}},
};

// Least significant byte first: 0x41ea3a0a becomes 0a 3a ea 41.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  // p[3] is cast before the shift because it would otherwise be promoted to int, and shifting a
  // byte of 0x80 or more left by 24 overflows a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

class TeaVectorTest : public ::testing::TestWithParam<TeaVector> {};

// The block functions work in place on two words, so the same array is checked after enciphering
// and again after deciphering.
TEST_P(TeaVectorTest, BlockFunctionsMatchReference) {
  const TeaVector& v = GetParam();
  std::uint32_t block[2] = {v.plain[0], v.plain[1]};
  TeaEncipherBlock(block, v.key);
  EXPECT_EQ(block[0], v.cipher[0]);
  EXPECT_EQ(block[1], v.cipher[1]);
  TeaDecipherBlock(block, v.key);
  EXPECT_EQ(block[0], v.plain[0]);
  EXPECT_EQ(block[1], v.plain[1]);
}

TEST_P(TeaVectorTest, ByteFormReadsLittleEndianWords) {
  const TeaVector& v = GetParam();
  std::uint8_t key[16];
  // The key is laid out as four little-endian words, so the byte form matches the vectors only if
  // it reads key and block words in that order.
  for (int i = 0; i < 4; ++i) PutLe32(key + 4 * i, v.key[i]);
  std::uint8_t buffer[8];
  PutLe32(buffer, v.plain[0]);
  PutLe32(buffer + 4, v.plain[1]);
  // sizeof buffer is 8, exactly one block.
  TeaEncipher(buffer, sizeof buffer, key);
  EXPECT_EQ(GetLe32(buffer), v.cipher[0]);
  EXPECT_EQ(GetLe32(buffer + 4), v.cipher[1]);
  TeaDecipher(buffer, sizeof buffer, key);
  EXPECT_EQ(GetLe32(buffer), v.plain[0]);
  EXPECT_EQ(GetLe32(buffer + 4), v.plain[1]);
}

INSTANTIATE_TEST_SUITE_P(Reference, TeaVectorTest, ::testing::ValuesIn(kVectors));

TEST(Tea, TrailingPartialBlockIsLeftAlone) {
  const std::uint8_t key[16] = {'Z', 'W', 'F', 'L', 'T', 'R', 'W', 'T',
                                'R', '8', '8', '2', '7', ' ', ' ', ' '};
  // 21 bytes are two whole 8-byte blocks plus 5 trailing bytes; the first 16 must change and the
  // last 5 must stay as they were.
  std::vector<std::uint8_t> data(21);
  // i * 7 + 1 gives every byte a known, position-dependent value to compare against.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::vector<std::uint8_t> original = data;
  TeaEncipher(data.data(), data.size(), key);
  EXPECT_NE(0, std::memcmp(data.data(), original.data(), 16));
  EXPECT_EQ(0, std::memcmp(data.data() + 16, original.data() + 16, 5));
  TeaDecipher(data.data(), data.size(), key);
  EXPECT_EQ(data, original);
}

TEST(Tea, BlocksAreIndependent) {
  // Two equal plaintext blocks give two equal cipher blocks (no chaining).
  std::uint8_t key[16] = {};
  // With an all-zero key and block this is row 1 of the table, which is why the first word must be
  // 0x41ea3a0a.
  std::uint8_t data[16] = {};
  TeaEncipher(data, sizeof data, key);
  EXPECT_EQ(0, std::memcmp(data, data + 8, 8));
  EXPECT_EQ(GetLe32(data), 0x41ea3a0au);
}

TEST(Tea, ShortOrNullBuffersAreUntouched) {
  std::uint8_t key[16] = {};
  // Seven bytes are less than one block, so nothing is enciphered.
  std::uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
  TeaEncipher(data, sizeof data, key);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[6], 7);
  TeaEncipher(nullptr, 64, key);  // nothing to do, no crash
  // A null key must also leave the buffer as it was.
  TeaDecipher(data, sizeof data, nullptr);
  EXPECT_EQ(data[0], 1);
}

}  // namespace
