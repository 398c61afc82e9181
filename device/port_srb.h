// The SRB requests on the drive's storage port ("\\.\Scsi%d:", found with
// IOCTL_SCSI_GET_ADDRESS, see scsi_address.h), one IOCTL_SCSI_MINIPORT each:
// IF_NVME_MINIPORT's "NvmeMini" NVMe pass-through, and IF_NVME_IRST's
// "IntelNvm" NVMe pass-through and "IntelFw " firmware requests.
//
// Each carries one NvmeExchange (nvme_admin.h); see drive_context.h for the
// result convention.
#pragma once

#include <cstdint>
#include <span>

#include "device/nvme_admin.h"

// ---------------------------------------------------------------------------
// IF_NVME_MINIPORT: "NvmeMini"
// ---------------------------------------------------------------------------

// Up to `attempts` requests (0 counts as 1); success needs the IOCTL to
// succeed, the SRB ReturnCode to be 0 and the completion status to be 0
// (the completion entry is returned either way once the driver answered).
bool SendMiniCommand(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds,
                     std::uint32_t attempts);

// ---------------------------------------------------------------------------
// IF_NVME_IRST: "IntelNvm" and "IntelFw "
// ---------------------------------------------------------------------------

// Stops at the first attempt whose IOCTL succeeds; the SRB ReturnCode is not
// examined, a non-zero status in the completion entry fails the call.
bool SendIsrtCommand(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds,
                     std::uint32_t attempts);

// "IntelFw " get information (4,096-byte answer). The SRB ReturnCode goes to
// *returnCode when given; success needs the IOCTL to succeed and code 0.
bool IsrtFwGetInfo(const DriveContext* ctx, FirmwareSlotInfo* info, std::uint32_t* returnCode);
// "IntelFw " download of one chunk to slot FFh; success needs the IOCTL to
// succeed and ReturnCode 0.
bool IsrtFwDownloadChunk(const DriveContext* ctx, const void* chunk, std::uint32_t chunkLength,
                         std::uint32_t imageOffset, std::uint32_t imageLength);
// "IntelFw " activate of `slot`. The outcome text goes to `message` (cut to
// fit, NUL-terminated) when it is not empty; a failed IOCTL leaves no text.
// kIsrtActivated for ReturnCode 0, kIsrtActivatedAtReboot for 20h
// (committed, runs after a reboot), kIsrtActivateFailed otherwise.
enum IsrtActivation : int { kIsrtActivateFailed = 0, kIsrtActivated = 1, kIsrtActivatedAtReboot = 2 };
IsrtActivation NVMeFwActive_ISRT(const DriveContext* ctx, std::uint8_t slot, std::span<char> message);
