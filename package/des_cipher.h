// The package cipher: standard DES in electronic-codebook mode.
#pragma once

#include <cstdint>

// Standard DES (FIPS 46-3) in electronic-codebook mode. Bit 1 of a block is
// the most significant bit of its first byte; key parity bits are ignored.
// The object keeps the round keys of the last key and mode it was given, so
// that repeated calls with the same key (the loader deciphers 512 bytes per
// call) compute them only once. It owns no heap memory.
class DesCipher {
 public:
  static constexpr int kEncipher = 0;
  static constexpr int kDecipher = 1;

  // Processes `length` rounded up to a multiple of 8 (missing source bytes
  // read as zero) from `source` into `destination`, block by block; mode 1
  // deciphers, 0 enciphers. `source` and `destination` may be the same
  // buffer. Returns 1.
  int Run(int mode, const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination,
          const std::uint8_t key[8]);

 private:
  void PrepareKeys(int mode, const std::uint8_t key[8]);

  std::uint8_t key_[8] = {};
  int mode_ = -1;  // -1: no round keys computed yet
  std::uint32_t roundKeys_[32] = {};
};
