// The standard firmware download of each interface: ATA DOWNLOAD MICROCODE
// (92h) in segments (mode 03h) and activation (mode 0Fh), or NVMe Firmware
// Image Download (11h) and Firmware Commit (10h) in each NVMe envelope.
// Nothing is printed; a failure leaves one message (no line end) in the
// caller's message buffer when one is given.
#pragma once

#include <cstdint>
#include <span>

#include "device/drive_context.h"
#include "device/nvme_route.h"  // the default chunk lengths

// Sends a whole image and, when asked, activates it. chunkLength 0 (or any
// value below one 512-byte block) selects the transport's default.
// Non-zero on success, 0 on failure.
int DownloadScanCode(DriveContext* ctx, const void* image, std::uint32_t length, std::span<char> message,
                     bool activate, std::uint32_t chunkLength);

// Activation only: the Firmware Commit CDW10 value on kinds 2-4, `slot` on
// Intel RST, DOWNLOAD MICROCODE mode 0Fh on the ATA kinds.
int FwCommit(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t slot, std::uint8_t* completion16);

// One DOWNLOAD MICROCODE segment (mode 03h) of `blocks` 512-byte blocks at
// block offset `blockOffset`, in the 12-byte SAT form. 1 success, 2 failure.
int VC_STD_DownloadMicroCode(DriveContext* ctx, const void* data, std::uint16_t blocks,
                             std::uint16_t blockOffset);
