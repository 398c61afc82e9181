// Drive side of the TK1202 NVMe controller family (controller types 14
// "TK1202", 15 "TK1602" and 16 "DM1602"), built on the shared vendor layer.
//
// What the drive answers beyond the shared layer:
//  * Get Log Page C1h (drive information): a 4096-byte page holding the
//    information text of the running firmware, NUL-terminated. The text is
//    the image information block of the running image when it has one, else
//    one built from the drive's identity:
//      ZIZED form  "ZIZED-<family>-FW-<ver4>-<tag>-<flash8>" (version at
//                  bytes 16..19, flash name = the last 8 characters),
//                  placed at kZizedLogOffset;
//      DM1202 form "DM1202-INFO-<ver12>-<flash8>" (version at bytes
//                  12..23), placed at kDM1202LogOffset (inside 416..495).
//  * Firmware-information block (shared layer, sub-code A1h): the version
//    text at bytes 12..23 (blank-padded, in the first protected region) and
//    the flash name at bytes 480..487. DM1602 drives identify themselves by
//    this block only, after authorization with their key.
//  * Image checks on every commit and activation (standard and vendor): the
//    image must carry its information block (DM1602 images: TEA-enciphered
//    under the family's image key, whole 8-byte blocks from the image start)
//    with the marker and the drive's flash name.
//  * After an activation the drive runs exactly the downloaded bytes and
//    reports the image's version: in the information text, in the
//    firmware-information block and as the firmware revision (the version,
//    cut or blank-padded to 8 characters).
//
// Identity defaults: flash name "SIMFLASH", version "ZS01". A drive
// configured with a firmware revision other than the generic default takes
// its version from that revision (trimmed); otherwise the revision becomes
// the default version, blank-padded. A running image with an information
// block sets the version instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/families/vendor_personality.h"

namespace sim {

inline constexpr std::uint8_t kTk1202InfoLogId = 0xC1;
inline constexpr std::size_t kTk1202InfoLogSize = 4096;
inline constexpr std::size_t kZizedLogOffset = 200;
inline constexpr std::size_t kDM1202LogOffset = 432;
// Where images carry their 128-byte information block.
inline constexpr std::size_t kZizedImageInfoOffset = 4096;   // searched up to 5119
inline constexpr std::size_t kDM1202ImageInfoOffset = 4512;  // searched up to 4591
inline constexpr std::size_t kImageInfoBlockSize = 128;

inline constexpr char kTk1202DefaultFlashName[] = "SIMFLASH";
inline constexpr char kTk1202DefaultVersion[] = "ZS01";

// What a TK1202-family drive says about itself.
struct Tk1202Identity {
  std::string flashName = kTk1202DefaultFlashName;  // 8 characters
  std::string version = kTk1202DefaultVersion;      // 4 (ZIZED form) or up to 12 characters
  bool dm1202Form = false;                          // the information text in the DM1202 form (type 14 only)
  std::string tag = "SIM";                          // free part of the built ZIZED text
};

class Tk1202Personality : public VendorPersonality {
 public:
  // The family ("TK1202", "TK1602" or "DM1602") comes from config.family.
  explicit Tk1202Personality(const DriveConfig& config);

  void Attach(Drive& drive) override;
  // version sets the identity; the shared keys follow.
  void ApplyKeys(Drive& drive, const VendorKeys& keys) override;
  NvmeResult HandleNvme(Drive& drive, NvmeCommand& cmd) override;
  bool AcceptImage(Drive& drive, std::span<const std::uint8_t> image) override;
  std::optional<std::string> RevisionOfImage(Drive& drive, std::span<const std::uint8_t> image) override;
  void OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) override;

  const Tk1202Identity& Identity() const { return identity_; }
  // Changes the identity; the revision of `drive` follows the version.
  void SetIdentity(Drive& drive, Tk1202Identity identity);
  // The information text the drive reports now.
  std::string InfoText() const;
  // The image checks can be switched off for tests of the host's own checks.
  void SetCheckImages(bool check) { checkImages_ = check; }
  int InfoLogReads() const { return infoLogReads_; }
  int RefusedImages() const { return refusedImages_; }

 private:
  std::string BuiltInfoText() const;
  void PublishVersion(Drive* drive);

  Tk1202Identity identity_;
  std::string imageInfoText_;  // information block of the running image, if it had one
  bool checkImages_ = true;
  int infoLogReads_ = 0;
  int refusedImages_ = 0;
};

// ---------------------------------------------------------------------------
// Images of the family (for tests, the demo and field support)
// ---------------------------------------------------------------------------

// "ZIZED-<family6>-FW-<ver4>-<tag>-<flash8>": version at 16..19, flash name
// the last 8 characters.
std::string Tk1202InfoText(std::string_view family, std::string_view version, std::string_view flashName,
                           std::string_view tag = "SIM");
// "DM1202-INFO-<ver12>-<flash8>": version at 12..23.
std::string Dm1202InfoText(std::string_view version, std::string_view flashName);

// `size` bytes of deterministic filler (from `fill`) with `infoText` as a
// NUL-terminated 128-byte block at `infoOffset` (when it fits).
std::vector<std::uint8_t> MakeTk1202Image(std::size_t size, std::string_view infoText,
                                          std::size_t infoOffset = kZizedImageInfoOffset,
                                          std::uint32_t fill = 1);

// DM1602 images are stored enciphered: TEA under the family's image key,
// whole 8-byte blocks from the image start (a trailing partial block stays).
void EncipherDm1602Image(std::vector<std::uint8_t>& image);
void DecipherDm1602Image(std::vector<std::uint8_t>& image);

// The information text of an image of `family` ("TK1202", "TK1602",
// "DM1602"; DM1202-form blocks are found for TK1202 too), or empty.
std::string ImageInfoText(std::string_view family, std::span<const std::uint8_t> image);

}  // namespace sim
