// Command set of the sector-protocol SATA controllers: controller types 7
// "DI9343", 8 "VUZ0902" and 9 "ZO1102".
//
// These controllers take their private commands as sector transfers (the
// sector vendor protocol): the vendor information is read as a 16-sector
// block, the image goes out with DOWNLOAD MICROCODE in blocks, and the new
// firmware revision is recorded afterwards in the drive's device
// information. The package procedure picks the entry for the drive's flash
// and running version, checks the image's own code information against the
// drive, prepares the image (the transformed boot block of DI9343 images,
// the revision stamp, the trailing checksum byte), downloads it and records
// the revision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "controllers/command_set.h"

class CPrivateCmd9343 : public CPrivateCmd {
 public:
  // The operations (see CPrivateCmd):
  // - UpdateFromImage: Type 7 drives get the DI9343 block transform on a copy of the image; then the
  //   block-wise download. No authorization, no device information. 0 updated, -1 failed.
  // - UpdateFromPackage: 0 updated; 1-3 package load code (1 also: the image's code information does
  //   not fit the drive, or the image is too short for the offsets it is read and written at); 5
  //   download failed; 6 drive query or authorization failed; 8 no entry fits; 9 the device information
  //   was not accepted.
  // - GetFwRevision: IDENTIFY DEVICE words 23-26 (12-byte SAT form).
  // - GetFwVersion: The version text of the vendor information block.
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode, std::uint32_t zero1,
                      std::uint32_t zero2, std::uint8_t flag) override;
  int UpdateFromPackage(const char* pkgPath, std::uint32_t mode) override;
  char* GetFwRevision() override;
  char* GetFwVersion() override;
};

// The DI9343 boot block: 2048 bytes at image offset 131072, transformed with
// the 32-bit value at 131056. False (nothing changed) for an image shorter
// than the block's end.
inline constexpr std::size_t kDi9343BlockValueAt = 131056;
inline constexpr std::size_t kDi9343BlockAt = 131072;
inline constexpr std::size_t kDi9343BlockSize = 2048;
bool ScrambleImageBlock(std::span<std::uint8_t> image);
