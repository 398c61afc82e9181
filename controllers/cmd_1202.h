// Command set of the TK1202 NVMe controller family (controller types 14
// "TK1202", 15 "TK1602" and 16 "DM1602"; package entries of the families
// "DM1202", "TK1202", "TK1602" and "DM1602").
//
// The package procedure reads the drive's identity (information log page
// C1h, or for DM1602 drives the firmware-information block after
// authorization), picks the first entry that fits the drive's flash name and
// running version, checks the image's information block, and downloads the
// image through the standard firmware download and commit or through the
// vendor download (44h blocks) and commit (45h) of the NVMe vendor exchange.
#pragma once

#include <cstdint>
#include <span>

#include "controllers/command_set.h"

class CPrivateCMD1202 : public CPrivateCmd {
 public:
  // The operations (see CPrivateCmd):
  // - UpdateFromImage: `flag` non-zero: standard download and commit; zero: vendor download and commit.
  //   0 updated, -1 failed.
  // - UpdateFromPackage: 255 updated and active; 1-3 package load code (1 also: image information block
  //   does not fit the drive); 5 download or commit failed; 6 drive query or authorization failed; 8 no
  //   entry fits.
  // - GetFwRevision: Identify Controller bytes 64-71.
  // - GetFwVersion: Firmware-information block bytes 12-23.
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode, std::uint32_t zero1,
                      std::uint32_t zero2, std::uint8_t flag) override;
  int UpdateFromPackage(const char* pkgPath, std::uint32_t mode) override;
  char* GetFwRevision() override;
  char* GetFwVersion() override;
};

// Vendor download of a whole image in 4096-byte transfers: transfer i goes
// as one download block with the dword count minus one and the dword offset
// 1024 x i, followed by its sectors. A final partial transfer is sent as
// whole sectors, zero-padded. True when every transfer succeeded.
bool VcDownloadImage(DriveContext* drive, std::span<const std::uint8_t> image);
