// Command set of the DA5220 NVMe controller (controller type 13; package
// entries of family "DA5220").
//
// The package procedure identifies the drive in vendor mode by its vendor
// version text, its flash name and the flash ID table (the ID of the first
// chip and the number of chips), checks the chip count against the flash
// geometry the controller reports, picks the entry built for exactly that
// flash and downloads it: through the standard firmware download and commit,
// or as vendor code writes closed by an update-status read. An entry may ask
// for a second stage, which is chosen after the first one with the version
// the drive reports then.
//
// The identification, the entry test and the image update of both flash
// families are in controllers/flash_family.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "controllers/command_set.h"
#include "controllers/flash_family.h"
#include "package/package_file.h"

class CPrivateCMD5220 : public CPrivateCmd {
 public:
  // The operations (see CPrivateCmd):
  // - UpdateFromImage: `flag` non-zero: standard download and commit; zero: authorization and vendor
  //   code writes (`mode` non-zero: transfer size). 0 updated, -1 failed.
  // - UpdateFromPackage: 255 updated through the standard path, 0 through the vendor path (runs after a
  //   power cycle); 1-3 package load code; 5 download, commit or status failed; 6 drive query or
  //   authorization failed; 8 no entry fits.
  // - GetFwRevision: Identify Controller bytes 64-71.
  // - GetFwVersion: Firmware-information block bytes 12-23.
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode, std::uint32_t zero1,
                      std::uint32_t zero2, std::uint8_t flag) override;
  int UpdateFromPackage(const char* pkgPath, std::uint32_t mode) override;
  char* GetFwRevision() override;
  char* GetFwVersion() override;
};

// Vendor download of the DA5220 family: `image` in transfers of the
// transfer size (16384 bytes unless `useSize` and `size` say otherwise),
// each a code write at address 0, then the update status, which is read
// even after a failed transfer. True when every transfer succeeded and the
// status is 0; otherwise the reason is in `errorText`.
bool WriteCodeImage(DriveContext* drive, std::span<const std::uint8_t> image,
                    std::span<char, kFlashMessageSize> errorText, bool useSize, std::uint32_t size);
