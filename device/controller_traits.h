// What the device layer does differently for a controller type, in one
// place: the type numbers by name (the numbers of the controller table) and
// the named predicates the transports and vendor operations ask, so that no
// transport tests a bare type number.
#pragma once

#include <cstdint>

namespace ctrl {

inline constexpr std::uint8_t kDM1120 = 1;
inline constexpr std::uint8_t kDM1160 = 2;
inline constexpr std::uint8_t kDL1079 = 4;
inline constexpr std::uint8_t kEdr1092 = 5;
inline constexpr std::uint8_t kDM2263 = 6;
inline constexpr std::uint8_t kDI9343 = 7;
inline constexpr std::uint8_t kVUZ0902 = 8;
inline constexpr std::uint8_t kZO1102 = 9;
inline constexpr std::uint8_t kDM5216 = 10;
inline constexpr std::uint8_t kDM1322 = 11;
inline constexpr std::uint8_t kDM5216F = 12;
inline constexpr std::uint8_t kDA5220 = 13;
inline constexpr std::uint8_t kTK1202 = 14;
inline constexpr std::uint8_t kTK1602 = 15;
inline constexpr std::uint8_t kDM1602 = 16;
inline constexpr std::uint8_t kZO1102F = 17;

}  // namespace ctrl

// The older NVMe families answer vendor commands on the plain storage
// protocol command; the others need the checked form.
constexpr bool UsesPlainStorageCommand(std::uint8_t type) {
  return type == ctrl::kDM5216 || type == ctrl::kDM1322 || type == ctrl::kDM5216F || type == ctrl::kDA5220;
}

// A vendor read or write the drive refuses is tried again as the 28-bit
// FAh/FBh form, carried on SAT with the controller's own protocol table.
constexpr bool HasAltVendorCommands(std::uint8_t type) { return type == ctrl::kZO1102F; }

// Which regions of the firmware-information block are TEA-enciphered.
enum class FirmwareInfoCipher {
  kRegion3,            // the 32 bytes at 176 only
  kRegions1And2,       // the 64 bytes at 0 and the 32 at 400
  kRegions1And2IfSet,  // the same, when the block's enciphered flag is set
};
constexpr FirmwareInfoCipher FirmwareInfoCipherOf(std::uint8_t type) {
  if (type == ctrl::kEdr1092) return FirmwareInfoCipher::kRegion3;
  if (type == ctrl::kDM1120 || type == ctrl::kZO1102F) return FirmwareInfoCipher::kRegions1And2IfSet;
  return FirmwareInfoCipher::kRegions1And2;
}

// The flash ID table is read with its own sub-code (B1h) rather than
// requested.
constexpr bool ReadsFlashIdBySubCode(std::uint8_t type) {
  return type == ctrl::kDM5216 || type == ctrl::kDM1322;
}

// The flash parameters are taken from the firmware-information block rather
// than requested.
constexpr bool FlashParamsFromFirmwareInfo(std::uint8_t type) {
  return type == ctrl::kDM5216 || type == ctrl::kDM1322 || type == ctrl::kDA5220;
}

// The controllers of the sector protocol authorize with its challenge
// exchange; they share the DI9343 key text.
constexpr bool UsesSectorAuthorization(std::uint8_t type) {
  return type == ctrl::kDI9343 || type == ctrl::kZO1102;
}
inline constexpr std::uint8_t kSectorProtocolKeyType = ctrl::kDI9343;
