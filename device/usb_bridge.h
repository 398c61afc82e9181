// IF_NVME_BRIDGE: NVMe commands tunnelled through a USB bridge as a
// 512-byte "NVME" block in SCSI A1h CDBs on the drive handle (the SCSI
// carrier is passthrough.h): command phase, data (or no-data) phase,
// completion phase.
// See drive_context.h for the result convention.
#pragma once

#include <cstdint>

#include "device/nvme_admin.h"

inline constexpr std::uint32_t kBridgeBlockSize = 512;

// One try with the caller's SCSI timeout; success when the completion block
// carries "NVME" and a zero status.
bool SendBridgeCommand(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds);
