// DES against the published known-answer vectors and against OpenSSL.
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <random>

#include "package/des_cipher.h"
#include "package/package_file.h"
#include "test_util.h"

using pkgtest::Hex;
using pkgtest::ToHex;

namespace {

// Each text holds 16 hex digits, one 8-byte block: the key, the plaintext and its expected
// ciphertext.
struct DesVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// From the DES standard's worked example and the NBS validation tests
// (variable plaintext, variable key, permutation and substitution tables).
const DesVector kVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
};

class DesKnownAnswer : public ::testing::TestWithParam<DesVector> {};

TEST_P(DesKnownAnswer, EnciphersAndDeciphers) {
  const DesVector& v = GetParam();
  // The results are compared with the table's own strings, so ToHex must spell hex digits the same
  // way the table does.
  const auto key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
  std::uint8_t out[8];
  DesCipher des;
  EXPECT_EQ(des.Run(DesCipher::kEncipher, plain.data(), 8, out, key.data()), 1);
  EXPECT_EQ(ToHex(out, 8), v.cipher);
  EXPECT_EQ(des.Run(DesCipher::kDecipher, cipher.data(), 8, out, key.data()), 1);
  EXPECT_EQ(ToHex(out, 8), v.plain);
}

INSTANTIATE_TEST_SUITE_P(Published, DesKnownAnswer, ::testing::ValuesIn(kVectors));

// DES ignores the low bit of each key byte, so flipping it in all eight bytes must give the same
// ciphertext.
TEST(Des, ParityBitsAreIgnored) {
  const auto plain = Hex("0123456789ABCDEF");
  const auto key = Hex("133457799BBCDFF1");
  auto flipped = key;
  for (auto& b : flipped) b ^= 0x01;
  std::uint8_t a[8], b[8];
  DesCipher().Run(DesCipher::kEncipher, plain.data(), 8, a, key.data());
  DesCipher().Run(DesCipher::kEncipher, plain.data(), 8, b, flipped.data());
  EXPECT_EQ(ToHex(a, 8), ToHex(b, 8));
}

// Three blocks: the first 16 hex digits of the result equal the ciphertext of the last
// known-answer vector, which has the same key and first block, so no block affects another.
TEST(Des, MultipleBlocksAreIndependent) {
  // "Now is the time for all " under 0123456789ABCDEF, electronic codebook.
  const auto key = Hex("0123456789ABCDEF");
  const std::string text = "Now is the time for all ";
  std::uint8_t out[24];
  DesCipher().Run(DesCipher::kEncipher, reinterpret_cast<const std::uint8_t*>(text.data()), 24, out,
                  key.data());
  EXPECT_EQ(ToHex(out, 24), "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
}

// 11 bytes give two blocks, so 16 bytes are written to `a`; the output buffer must be rounded up
// to a multiple of 8, and the 5 missing input bytes count as zeros.
TEST(Des, PartialLastBlockReadsAsZeroPadded) {
  const auto key = Hex("0123456789ABCDEF");
  const std::uint8_t source[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::uint8_t padded[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::uint8_t a[16], b[16];
  DesCipher().Run(DesCipher::kEncipher, source, 11, a, key.data());
  DesCipher().Run(DesCipher::kEncipher, padded, 16, b, key.data());
  EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));
}

TEST(Des, InPlaceMatchesSeparateBuffers) {
  const auto key = Hex("5A454E5452414657");
  // 1000 bytes are exactly 125 blocks, so there is no partial block here.
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<std::uint8_t> separate(1000);
  DesCipher des;
  des.Run(DesCipher::kDecipher, data.data(), 1000, separate.data(), key.data());
  des.Run(DesCipher::kDecipher, data.data(), 1000, data.data(), key.data());
  EXPECT_EQ(data, separate);
}

TEST(Des, AgreesWithOpenSslOnRandomKeysAndData) {
  std::mt19937 rng(20240601);  // fixed start: reproducible
  DesCipher des;               // reused across keys: the round keys must follow the key and the mode
  for (int round = 0; round < 200; ++round) {
    DES_cblock key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    DES_key_schedule schedule;
    // The unchecked variant takes any random key, including ones with bad parity or weak keys.
    DES_set_key_unchecked(&key, &schedule);
    // Between 1 and 40 blocks in each round.
    const std::size_t blocks = 1 + rng() % 40;
    std::vector<std::uint8_t> data(blocks * 8);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (int mode : {DesCipher::kEncipher, DesCipher::kDecipher}) {
      std::vector<std::uint8_t> ours(data.size()), theirs(data.size());
      des.Run(mode, data.data(), static_cast<std::uint32_t>(data.size()), ours.data(), key);
      for (std::size_t i = 0; i < data.size(); i += 8) {
        // OpenSSL enciphers or deciphers one block per call, which is electronic codebook over the
        // whole buffer.
        DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(data.data() + i),
                        reinterpret_cast<DES_cblock*>(theirs.data() + i), &schedule,
                        mode == DesCipher::kEncipher ? DES_ENCRYPT : DES_DECRYPT);
      }
      ASSERT_EQ(ours, theirs) << "round " << round << " mode " << mode;
      // And back.
      std::vector<std::uint8_t> back(data.size());
      // 1 - mode picks the other mode only because kEncipher and kDecipher are 0 and 1 in some
      // order.
      des.Run(1 - mode, ours.data(), static_cast<std::uint32_t>(ours.size()), back.data(), key);
      ASSERT_EQ(back, data);
    }
  }
}

}  // namespace
