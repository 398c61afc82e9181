// SHA-256 (FIPS 180-4) of a drive's images: zentrafw-sim --summary prints
// the digests so a run can be checked from outside the process.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace sim {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> data);
// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace sim
