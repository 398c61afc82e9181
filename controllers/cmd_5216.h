// Command set of the DM5216 NVMe controllers (controller types 10 "DM5216"
// and 12 "DM5216F"; the package procedure also knows type 11, family
// "DM1322").
//
// The drive is identified exactly as a DA5220 drive is (controllers/
// flash_family.h). What this family adds: the controller's firmware-update
// capabilities (Identify Controller FRMW) choose the commit action and the
// final result, and DM5216 images go to the drive plain or TEA-enciphered
// depending on the version of the firmware it runs. The vendor path is the
// code download (DDh) on DM5216 drives and code writes closed by an
// update-status read on DM5216F drives.
#pragma once

#include <cstdint>
#include <span>

#include "controllers/command_set.h"
#include "controllers/flash_family.h"

class CPrivateCmd5216 : public CPrivateCmd {
 public:
  // The operations (see CPrivateCmd):
  // - UpdateFromImage: `flag` non-zero: standard download and commit (value 9); zero: authorization and
  //   the vendor download (`mode` non-zero: transfer size). 0 updated, -1 failed.
  // - UpdateFromPackage: 255 updated through the standard path and already active; 0 updated (active
  //   after a power cycle); 1-3 package load code (1 also: image too short for its form marker); 5
  //   download or commit failed; 6 drive query or authorization failed; 8 no entry fits.
  // - GetFwRevision: Identify Controller bytes 64-71.
  // - GetFwVersion: Firmware-information block bytes 12-23.
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode, std::uint32_t zero1,
                      std::uint32_t zero2, std::uint8_t flag) override;
  int UpdateFromPackage(const char* pkgPath, std::uint32_t mode) override;
  char* GetFwRevision() override;
  char* GetFwVersion() override;
};

// Marker of a plain DM5216 image ("CMFG"); an image without it is taken to
// be TEA-enciphered under the family's image key.
inline constexpr std::uint8_t kDM5216PlainMarker[4] = {0x43, 0x4D, 0x46, 0x47};

// True for a version text whose first two numbers are above 1.4 (unsigned
// comparison; one leading non-digit skipped).
bool VersionLaterThan14(const char* version);

// Brings a DM5216 image into the form the drive takes: deciphered for a
// drive at 1.4 or earlier, enciphered for a later one; an image already in
// that form stays. In place, whole 8-byte blocks.
void ConvertDM5216ImageForm(std::span<std::uint8_t> image, bool laterThan14);

// Vendor download of the family: `image` in transfers of the transfer size
// (4096 bytes unless `useSize` and `size` say otherwise). Type 12: code
// writes at address 0, then the update status (read even after a failed
// transfer). Other types: code download (DDh) at increasing offsets, no
// status. False with the reason in `errorText` on failure.
bool DownloadCodeImage(DriveContext* drive, std::span<const std::uint8_t> image,
                       std::span<char, kFlashMessageSize> errorText, bool useSize, std::uint32_t size);
