// Drive side of the DM5216 NVMe controllers (controller types 10 "DM5216"
// and 12 "DM5216F"), built on the DA5220 drive (sim/families/family_5220.h):
// the same firmware-information block, flash ID table, image form ("CMFG"
// header) and image checks, the same code writes closed by the
// update-status read (the vendor path of DM5216F drives).
//
// What differs:
//  * A DM5216 drive running firmware later than 1.4 (first two numbers of
//    its version text) takes its images TEA-enciphered under the family's
//    image key (whole 8-byte blocks from the image start); at 1.4 or
//    earlier, and on DM5216F drives, in the plain form. An image in the
//    other form fails the check.
//  * The vendor path of DM5216 drives: the code download DDh (vendor mode
//    only), pieces placed at their offsets, with no commit and no status:
//    the drive checks the download at the next reset and runs it then.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sim/families/family_5220.h"

namespace sim {

inline constexpr char kDm5216DefaultVersion[] = "V1.5.0.2";

// Later than 1.4: the first two numbers of the version text (one leading
// non-digit skipped) above 1.4.
bool Dm5216VersionLaterThan14(std::string_view version);

// DM5216 images in the enciphered form: TEA under the family's image key,
// whole 8-byte blocks (a trailing partial block stays as it is).
void EncipherDm5216Image(std::vector<std::uint8_t>& image);
void DecipherDm5216Image(std::vector<std::uint8_t>& image);

class Dm5216Personality : public Da5220Personality {
 public:
  // The family ("DM5216" or "DM5216F") comes from config.family.
  explicit Dm5216Personality(const DriveConfig& config);

  NvmeResult HandleNvme(Drive& drive, NvmeCommand& cmd) override;
  void OnPowerCycle(Drive& drive) override;

  // Whether the drive takes enciphered images now.
  bool TakesEncipheredImages() const;
  // What the code download (DDh) has placed so far.
  const std::vector<std::uint8_t>& Downloaded() const { return downloaded_; }

 protected:
  std::vector<std::uint8_t> PlainForm(std::span<const std::uint8_t> image) const override;

 private:
  std::vector<std::uint8_t> downloaded_;
};

}  // namespace sim
