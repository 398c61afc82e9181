// The NVMe vendor exchange: vendor-specific admin commands C1h (to the
// controller) and C2h (from it) marked with 1234h in CDW14, carrying a
// 16- or 512-byte command block (code FFh) and the data phase of that block,
// plus the two single commands used while loading firmware (DDh and the C1h
// code write with CDW12 80000088h). Kinds 2-5 only; every other kind fails.
// Nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/drive_context.h"

inline constexpr std::uint8_t kNvmeVendorWriteOpcode = 0xC1;
inline constexpr std::uint8_t kNvmeVendorReadOpcode = 0xC2;
inline constexpr std::uint8_t kNvmeCodeDownloadOpcode = 0xDD;
inline constexpr std::uint32_t kNvmeVendorMarker = 0x00123400;  // CDW14 = marker + code
inline constexpr std::uint8_t kNvmeVendorBlockCode = 0xFF;
inline constexpr std::uint32_t kNvmeCodeWriteCdw12 = 0x80000088;

// Command-block codes.
inline constexpr std::uint8_t kVcCodeDownloadBlock = 0x44;
inline constexpr std::uint8_t kVcCodeFwCommit = 0x45;

// Block write, then (sectors 0 counts as 1) a vendor read or write of
// `sectors` with the block's code (byte 2).
bool NvmeVendorExchange(DriveContext* ctx, const std::uint8_t* block, std::uint32_t blockLength, void* data,
                        std::uint32_t sectors, bool read);

// Vendor write: code FFh sends one sector holding the first `dataLength`
// bytes of `data`; any other code sends `sectors` x 512 bytes of `buffer`.
bool NvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                     std::uint32_t sectors, std::uint8_t code);
// Vendor read of `sectors` x 512 bytes with `code`.
bool NvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code);

// The same, each on one transport (the context must name that kind).
bool StorageNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code);
bool NvmeMiniVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code);
bool BridgeNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code);
bool IsrtNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code);
bool StorageNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                            std::uint32_t sectors, std::uint8_t code);
bool NvmeMiniVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                         std::uint32_t sectors, std::uint8_t code);
bool BridgeNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                           std::uint32_t sectors, std::uint8_t code);
bool IsrtNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                         std::uint32_t sectors, std::uint8_t code);

// Block FFh E5h 45h, parameter 1, parameter 2 (16 bytes); no data phase when
// `sectors` is 0.
bool VcFwCommit(DriveContext* ctx, std::uint32_t sectors, std::uint8_t param1, std::uint8_t param2);
// Block FFh E5h 44h with two big-endian values (dword count - 1, dword
// offset), then `sectors` of `data` written with code 44h.
bool VcDownloadBlock(DriveContext* ctx, const void* data, std::uint32_t sectors, std::uint32_t first,
                     std::uint32_t second);
// DDh: CDW10 = length / 4 - 1, CDW11 = offset / 4, `length` bytes to the
// drive. The completion entry goes to `completion16` where the transport
// returns one.
bool VcDownloadCode(DriveContext* ctx, const void* data, std::uint32_t length, std::uint32_t offset,
                    std::uint8_t* completion16);
// C1h code write: CDW10 = length / 4, CDW12 = 80000088h, CDW13 = sector
// offset (15:0) | image type (18:16) | last segment (31).
bool NvmeWriteCode(DriveContext* ctx, const void* data, std::uint32_t length, std::uint32_t sectorOffset,
                   std::uint8_t imageType, bool lastSegment, std::uint8_t* completion16);
