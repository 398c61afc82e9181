// Command set of the ZO1102_F SATA controller (controller type 17).
//
// The package procedure switches the vendor feature on, unlocks the vendor
// commands, checks that the drive's firmware information is a ZO1102_F
// block, picks the entry for the drive's firmware name and running version,
// fixes the image's checksum byte, downloads the image with DOWNLOAD
// MICROCODE in blocks, records the new firmware revision in the firmware
// information and, when the entry asks for it, starts the new firmware at
// once with the activation command.
//
// The block-wise download and the checksum byte come from
// controllers/sector_family.h.
#pragma once

#include <cstdint>
#include <span>

#include "controllers/command_set.h"

class CPrivateCmd1102_F : public CPrivateCmd {
 public:
  // The operations (see CPrivateCmd):
  // - UpdateFromImage: The image unchanged through MicroCodeDownload; `flag` is not used. 0 updated, -1
  //   failed.
  // - UpdateFromPackage: 0 updated; 255 updated and started; 1-3 package load code (1 also: an image
  //   too short for its checksum byte); 5 download failed; 6 drive query or authorization failed; 8 no
  //   entry fits; 9 recording the revision failed.
  // - GetFwRevision: ATA IDENTIFY words 23-26.
  // - GetFwVersion: Firmware-information block bytes 9-20; prints its error line on failure.
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode, std::uint32_t zero1,
                      std::uint32_t zero2, std::uint8_t flag) override;
  int UpdateFromPackage(const char* pkgPath, std::uint32_t mode) override;
  char* GetFwRevision() override;
  char* GetFwVersion() override;
};
