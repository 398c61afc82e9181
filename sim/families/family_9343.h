// Drive side of the sector-protocol SATA controllers (controller types 7
// "DI9343", 8 "VUZ0902" and 9 "ZO1102"), built on the shared vendor layer,
// which already speaks the sector protocol: the enciphered controller
// information with the authorization challenge (51h / 52h), the vendor
// information query (86h) and the device information (33h).
//
// What the drive holds and answers beyond the shared layer:
//  * Vendor information block (query 86h, 8192 bytes): a 64-byte information
//    field at bytes 720-783 (VUZ0902) or 1296-1359 (DI9343, ZO1102) naming
//    the running firmware. VUZ0902: "ZIZED", the version at field bytes
//    6-14, the flash name at 53-60. DI9343 / ZO1102: a text such as
//    "DI9343_SV0200_SIMFLASH": controller, version from byte 7 up to the
//    next underscore, flash name as the last 8 characters.
//  * Standard DOWNLOAD MICROCODE mode 03h stages the segments; the staged
//    image starts with the next power cycle (or a mode 0Fh activation) when
//    it is an image for this controller and flash: the length its header
//    names is there, the checksum byte is right, its code information block
//    carries the drive's marker and flash name, and - DI9343 - its boot
//    block turns back into a block beginning "BOOT". The drive then runs
//    exactly the `length` bytes it received, reports the stamped revision,
//    and its information field becomes the image's code information block.
//  * Device information (33h): the record's bytes 20-27 (ATA byte order)
//    are the revision the drive reports from then on.
//
// Images of the family (as this simulator builds them): bytes 0-3 "SPFW",
// 4-7 the image length (u32); the revision stamp at 4238-4245 in ATA byte
// order; the 64-byte code information block - the information field the
// firmware reports once it runs - at 4816 (VUZ0902) or 5392 (DI9343,
// ZO1102); for DI9343 the 2048-byte boot block at 131072, transformed with
// the 32-bit value at 131056; the last byte makes the sum of all bytes but
// the one before it 0 modulo 256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/families/vendor_personality.h"

namespace sim {

inline constexpr char kSectorImageMagic[4] = {'S', 'P', 'F', 'W'};
inline constexpr std::size_t kSectorImageLengthAt = 4;
inline constexpr std::size_t kSectorStampAt = 4238;
inline constexpr std::size_t kSectorCodeInfoAtVUZ0902 = 4816;
inline constexpr std::size_t kSectorCodeInfoAt = 5392;
inline constexpr std::size_t kSectorFieldSize = 64;
inline constexpr std::size_t kDi9343BootValueAt = 131056;
inline constexpr std::size_t kDi9343BootAt = 131072;
inline constexpr std::size_t kDi9343BootSize = 2048;
inline constexpr char kDi9343BootMark[4] = {'B', 'O', 'O', 'T'};
// Where the drive keeps its information field in the vendor information.
inline constexpr std::size_t kSectorFieldAtVUZ0902 = 720;
inline constexpr std::size_t kSectorFieldAt = 1296;

// The information field of a family ("DI9343", "ZO1102", "VUZ0902") for a
// version and flash name.
std::array<std::uint8_t, kSectorFieldSize> SectorInfoField(std::string_view family, std::string_view version,
                                                           std::string_view flashName);

struct SectorImageRecipe {
  std::string family = "DI9343";
  std::string version = "SV0200";
  std::string flashName = "SIMFLASH";
  std::string revision = "SV020000";  // stamped
  std::size_t size = 0;               // 0: the smallest image of the family, plus one partial block
  std::uint32_t fill = 1;
  std::uint32_t bootValue = 0x9E3779B9u;  // DI9343 boot block transform value
};
// A plain image: boot block in the clear, checksum right for these bytes.
std::vector<std::uint8_t> MakeSectorImage(const SectorImageRecipe& recipe);
// The boot block transform a DI9343 image goes through before the
// download, and its inverse. False when the image is too short.
bool TransformBootBlock(std::span<std::uint8_t> image);
bool RestoreBootBlock(std::span<std::uint8_t> image);
// Sets the last byte from the bytes 0 to L-3.
void SetSectorImageChecksum(std::span<std::uint8_t> image);
// The revision stamped in an image, in reading order.
std::string StampedRevision(std::span<const std::uint8_t> image);

class SectorFamilyPersonality : public VendorPersonality {
 public:
  explicit SectorFamilyPersonality(const DriveConfig& config);

  void Attach(Drive& drive) override;
  void OnPowerCycle(Drive& drive) override;
  bool AcceptImage(Drive& drive, std::span<const std::uint8_t> image) override;
  std::optional<std::string> RevisionOfImage(Drive& drive, std::span<const std::uint8_t> image) override;
  void OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) override;

  // The running firmware's identity, written into the information field.
  void SetIdentity(std::string_view version, std::string_view flashName);
  // The raw information field (for malformed answers).
  void SetInfoField(const std::array<std::uint8_t, kSectorFieldSize>& field);
  std::array<std::uint8_t, kSectorFieldSize> InfoField() const;
  const std::string& FlashName() const { return flashName_; }
  // The revision of the last device-information record, in reading order.
  const std::string& DeviceInfoRevision() const { return deviceInfoRevision_; }
  int RefusedImages() const { return refusedImages_; }

 protected:
  void OnDeviceInfo(Drive& drive, std::uint8_t parameter) override;

 private:
  std::size_t FieldAt() const;
  std::size_t CodeInfoAt() const;
  std::string familyName_;
  std::string flashName_ = "SIMFLASH";
  std::string deviceInfoRevision_;
  int refusedImages_ = 0;
};

std::unique_ptr<Personality> CreateSectorFamilyPersonality(const DriveConfig& config);

}  // namespace sim
