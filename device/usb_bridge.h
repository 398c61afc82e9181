// IF_NVME_BRIDGE: NVMe commands tunnelled through a USB bridge as a
// 512-byte "NVME" block in SCSI A1h CDBs on the drive handle (the SCSI
// carrier is passthrough.h): command phase, data (or no-data) phase,
// completion phase.
//
// The ten-argument functions keep the common argument list of the NVMe
// executors (see storage_ioctl.h); they return non-zero on success and 0 on
// failure, print nothing, and leave the OS error for the caller.
#pragma once

#include <cstdint>

#include "device/nvme_admin.h"

inline constexpr std::uint32_t kBridgeBlockSize = 512;

// One try with the caller's SCSI timeout; success when the completion block
// carries "NVME" and a zero status.
int SendBridgeCommand(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds);

// `block` is a complete 512-byte command block. attempts is not used.
int BridgeNvmePassThrough(const DriveContext* ctx, const std::uint8_t* block, std::uint32_t blockLength,
                          void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                          std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion);
// Builds the block from a 64-byte command (CDW0, NSID, CDW10-CDW15 only).
// attempts is not used.
int BridgeNvmeRawCommand(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                         void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                         std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion);
