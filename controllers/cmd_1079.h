// Command set of the DL1079 SATA controller family (controller type 4).
//
// The family speaks its own vendor commands (FCh read / FDh write with
// sub-code 0, told apart by the features value): a challenge exchange
// unlocks the drive, a 4096-byte configuration data table and a flash ID
// table identify it, optional PHY parameters from the package are written
// before the code, the image goes down in numbered chunks and the drive is
// polled until it reports the update finished, and finally the new firmware
// revision is recorded with a firmware-information write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "controllers/command_set.h"

class CPrivateCmd1079 : public CPrivateCmd {
 public:
  // The operations (see CPrivateCmd):
  // - UpdateFromImage: Challenge exchange, then the chunked code download; `flag` is not used. 0
  //   updated, -1 failed.
  // - UpdateFromPackage: 0 updated; 1-3 package load code (1 also: the image cannot be downloaded); 5
  //   PHY parameters or download failed; 6 drive query or challenge exchange failed; 8 no entry fits; 9
  //   recording the new revision failed.
  // - GetFwRevision: IDENTIFY DEVICE words 23-26.
  // - GetFwVersion: The running version from the configuration data table (after the challenge
  //   exchange).
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode, std::uint32_t zero1,
                      std::uint32_t zero2, std::uint8_t flag) override;
  int UpdateFromPackage(const char* pkgPath, std::uint32_t mode) override;
  char* GetFwRevision() override;
  char* GetFwVersion() override;
};

// The family's challenge exchange: the drive's challenge sector carries its
// own TEA key at byte 128; the first 32 bytes go back enciphered under it,
// and the status sector says (byte 7 = 1) whether the drive took them.
bool CmdAuthorize1079(DriveContext* drive);

// Chunked code download: chunks of `mode` / 512 sectors (the default of 128
// when that is 0 or does not fit 16 bits), each sent with the offset field
// (chunk count << 8) | chunk index. A final partial sector goes as a whole,
// zero-padded sector. Afterwards the update status is polled once a second,
// at most 600 times. True when every chunk was taken and the drive reported
// the update finished.
bool ChunkedCodeDownload(DriveContext* drive, std::span<const std::uint8_t> data, std::uint32_t mode);

// Sizes of the chunked download, exposed for the callers' checks.
inline constexpr std::uint32_t kDl1079SectorSize = 512;
inline constexpr std::uint32_t kDl1079DefaultChunkSectors = 128;
inline constexpr std::uint32_t kDl1079MaxChunks = 256;  // the chunk index is 8 bits
inline constexpr int kDl1079MaxStatusPolls = 600;
std::uint32_t Dl1079ChunkSectors(std::uint32_t mode);
