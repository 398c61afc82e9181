// Drive side of the DA5220 NVMe controller (controller type 13), built on
// the shared vendor layer; the DM5216 controllers (sim/families/family_5216.h)
// build on it in turn.
//
// What the drive answers beyond the shared layer:
//  * Firmware-information block (sub-code A1h): the version text at bytes
//    12..23 (blank-padded) and the flash name at bytes 400..431
//    (NUL-padded), both inside the regions the shared layer enciphers; the
//    flash geometry CH, CE, Lun and ExtCE at bytes 93..96.
//  * Flash ID table (request 01h, or FCh/B1h for type 10): one 16-byte slot
//    per flash chip, the chip's 8-byte ID at its start.
//  * Vendor code download: code writes (request 20h, vendor mode only) are
//    appended in the order they arrive, whatever address they name; the
//    update-status read with parameter 1 closes the download. The drive
//    checks the image then and reports 0 when it takes it (it runs after
//    the next reset), kUpdateStatusNoImage when nothing arrived and
//    kUpdateStatusBadImage when the image is not one for this drive.
//  * Standard download and commit: the same image check on activation.
//  * After an image starts running the drive reports its version, in the
//    firmware-information block and as the firmware revision (the version
//    cut or blank-padded to 8 characters).
//
// Images of these families (the "CMFG" form): a 64-byte header, then the
// code.
//   0..3    "CMFG"
//   4..7    image length in bytes (u32, little-endian)
//   8..15   family name, NUL-padded ("DA5220", "DM5216", "DM5216F")
//   16..27  version text, blank-padded
//   28..31  checksum: 32-bit sum of all image bytes, this field counted as 0
//   32..43  flash ID text the image is built for (12 hex digits)
// The drive takes an image whose header is intact, whose checksum holds,
// whose family is the drive's and whose flash ID text is the ID of the
// drive's first chip; it runs exactly the image's length bytes (padding of
// the last transfer is dropped).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/families/vendor_personality.h"

namespace sim {

inline constexpr std::size_t kCmfgHeaderSize = 64;
inline constexpr std::uint32_t kUpdateStatusNoImage = 0x101;
inline constexpr std::uint32_t kUpdateStatusBadImage = 0x102;

// Firmware-information fields of these controllers.
inline constexpr std::size_t kFlashFwInfoVersion = 12;
inline constexpr std::size_t kFlashFwInfoFlashName = 400;
inline constexpr std::size_t kFlashFwInfoCh = 93;
inline constexpr std::size_t kFlashFwInfoCe = 94;
inline constexpr std::size_t kFlashFwInfoLun = 95;
inline constexpr std::size_t kFlashFwInfoExtCe = 96;

inline constexpr std::array<std::uint8_t, 8> kDefaultFlashId = {0x98, 0x3C, 0x98, 0xB3,
                                                                0x76, 0x72, 0x08, 0x00};
inline constexpr char kDefaultFlashIdText[] = "983C98B37672";
inline constexpr char kDefaultFlashName[] = "SIMNAND-B47R-TLC";
inline constexpr char kDa5220DefaultVersion[] = "V2.0.0.1";

// What a drive of these families says about its firmware and its flash.
struct FlashIdentity {
  std::string version = kDa5220DefaultVersion;  // up to 12 characters
  std::string flashName = kDefaultFlashName;    // up to 32 characters
  std::uint8_t ch = 4, ce = 2, lun = 1, extCe = 0;
  std::array<std::uint8_t, 8> flashId = kDefaultFlashId;
  int chips = -1;  // slots of the flash ID table holding flashId; -1: CE x CH + ExtCE
};

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

struct CmfgImageInfo {
  std::string family;
  std::string version;  // trimmed
  std::string flashIdText;
  std::uint32_t length = 0;
};

// `size` bytes (at least the header) of deterministic filler from `fill`
// with the header filled in and the checksum set.
std::vector<std::uint8_t> MakeCmfgImage(std::size_t size, std::string_view family, std::string_view version,
                                        std::string_view flashIdText = kDefaultFlashIdText,
                                        std::uint32_t fill = 1);
// The header of a plain image (`image` may run past its length), or nothing
// when the marker, the length or the checksum is wrong.
std::optional<CmfgImageInfo> ParseCmfgImage(std::span<const std::uint8_t> image);

class Da5220Personality : public VendorPersonality {
 public:
  // The family ("DA5220", "DM5216", "DM5216F") comes from config.family.
  // The version: from a running image with a valid header, else from a
  // firmware revision other than the generic default, else `defaultVersion`.
  explicit Da5220Personality(const DriveConfig& config,
                             std::string_view defaultVersion = kDa5220DefaultVersion);

  void Attach(Drive& drive) override;
  // chips and version set the identity; the shared keys follow.
  void ApplyKeys(Drive& drive, const VendorKeys& keys) override;
  void OnPowerCycle(Drive& drive) override;
  bool AcceptImage(Drive& drive, std::span<const std::uint8_t> image) override;
  std::optional<std::string> RevisionOfImage(Drive& drive, std::span<const std::uint8_t> image) override;
  void OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) override;

  const FlashIdentity& Identity() const { return identity_; }
  // Changes the identity (firmware-information block, flash ID table, and
  // the revision of `drive`). Tests may patch Config().flashIdTable after.
  void SetIdentity(Drive& drive, FlashIdentity identity);
  // The ID text of the first valid slot of the flash ID table; empty when
  // no slot is valid.
  std::string IdText() const;
  // The header of an image as this drive reads it, or nothing.
  std::optional<CmfgImageInfo> ImageInfo(std::span<const std::uint8_t> image) const;

  // The image the vendor download left to run after the next reset.
  const std::optional<std::vector<std::uint8_t>>& PendingImage() const { return pending_; }
  const std::vector<std::uint8_t>* ImageForNextReset() const override {
    return pending_ ? &*pending_ : VendorPersonality::ImageForNextReset();
  }
  std::size_t CodeBytesReceived() const { return codeStream_.size(); }
  int RefusedImages() const { return refusedImages_; }

 protected:
  // An image as received turned into the plain form the header is read
  // from (DM5216 drives running firmware later than 1.4 take their images
  // TEA-enciphered).
  virtual std::vector<std::uint8_t> PlainForm(std::span<const std::uint8_t> image) const {
    return {image.begin(), image.end()};
  }
  // Checks an image (as received) for this drive; counts refusals. The
  // image cut to its length when it fits.
  std::optional<std::vector<std::uint8_t>> CheckImage(std::span<const std::uint8_t> image);
  void SetPending(std::vector<std::uint8_t> image) { pending_ = std::move(image); }

  void OnCodeWrite(Drive& drive, const CodeWriteRecord& write) override;
  std::uint32_t UpdateStatus(Drive& drive, std::uint8_t parameter) override;

 private:
  void Publish(Drive* drive);

  FlashIdentity identity_;
  bool versionFromImage_ = false;
  std::vector<std::uint8_t> codeStream_;
  std::optional<std::vector<std::uint8_t>> pending_;
  int refusedImages_ = 0;
};

// The version text cut or blank-padded to the 8 characters of the
// firmware revision.
std::string FlashRevisionOfVersion(std::string_view version);

}  // namespace sim
