/*
 * Sends vendor-specific admin commands and the firmware-loading commands over the NVMe route of a
 * drive's kind. Public entry points either take the route of the context's own kind or name one
 * kind, and then go through Execute or SendCode into SendOnRoute. A vendor exchange is two
 * commands in order: first the command block is written with code FFh, then a data phase is read
 * or written with the code taken from byte 2 of that block. The code-loading commands pad their
 * data to whole dwords before sending. DDh is capped at three attempts, while the C1h code write
 * keeps the route's own count.
 */
#include "device/nvme_vendor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/nvme_route.h"
#include "platform/byte_order.h"

namespace {

constexpr std::uint32_t kSector = 512;
// Reads and writes above this count are refused before any command is built; at the limit the byte
// length, 0xFFFF x 512 = 33,553,920, still fits in 32 bits.
constexpr std::uint32_t kMaxSectors = 0xFFFF;
// The firmware-loading commands try at most this often.
constexpr std::uint32_t kDownloadCodeAttempts = 3;

// One admin command on the route of `kind`, which must be the context's.
bool Execute(const DriveContext* ctx, std::uint8_t kind, NvmeExchange x) {
  // The kind must equal the context's, so a fixed-kind wrapper called on a drive of another kind
  // fails instead of sending on a transport that does not match the handle.
  if (!DriveUsable(ctx) || ctx->interfaceKind != kind) return false;
  const NvmeRoute* route = RouteFor(kind);
  if (route == nullptr) return false;
  // A zero-length exchange is marked no-data whatever direction the caller gave.
  if (x.length == 0) x.direction = kNvmeNoData;
  return SendOnRoute(ctx, *route, x);
}

bool VendorRead(DriveContext* ctx, std::uint8_t kind, void* buffer, std::uint32_t sectors,
                std::uint8_t code) {
  if (buffer == nullptr || sectors == 0 || sectors > kMaxSectors) return false;
  // CDW10 carries the dword count, sectors x 128: 8 sectors give 1,024 dwords (4,096 bytes). CDW14
  // is the marker plus the code: code 44h gives 00123444h.
  const NvmeCommand cmd = MakeNvmeCommand(kNvmeVendorReadOpcode, 0, sectors * (kSector / 4), 0, 0, 0,
                                          kNvmeVendorMarker + code, sectors);
  return Execute(ctx, kind, {cmd, buffer, sectors * kSector, kNvmeFromDrive});
}

bool VendorWrite(DriveContext* ctx, std::uint8_t kind, const void* data, std::uint32_t dataLength,
                 const void* buffer, std::uint32_t sectors, std::uint8_t code) {
  // The block path ignores `buffer` and `sectors`; only `data` and `dataLength` are used.
  if (code == kNvmeVendorBlockCode) {
    // The command block: always one sector, the first dataLength bytes of
    // the block, the rest zero.
    if (data == nullptr && dataLength != 0) return false;
    std::uint8_t sector[kSector] = {};
    // A block longer than 512 bytes is cut to one sector; a shorter one keeps the zeroed tail.
    std::memcpy(sector, data, std::min<std::uint32_t>(dataLength, kSector));
    const NvmeCommand cmd =
        MakeNvmeCommand(kNvmeVendorWriteOpcode, 0, kSector / 4, 0, 0, 0, kNvmeVendorMarker + code, 1);
    return Execute(ctx, kind, {cmd, sector, kSector, kNvmeToDrive});
  }
  // Any code other than FFh needs a buffer and 1 to 0xFFFF sectors.
  if (buffer == nullptr || sectors == 0 || sectors > kMaxSectors) return false;
  const NvmeCommand cmd = MakeNvmeCommand(kNvmeVendorWriteOpcode, 0, sectors * (kSector / 4), 0, 0, 0,
                                          kNvmeVendorMarker + code, sectors);
  // The transports only read the data of a write.
  return Execute(ctx, kind, {cmd, const_cast<void*>(buffer), sectors * kSector, kNvmeToDrive});
}

// The route of the context's kind; null when it is not an NVMe kind.
const NvmeRoute* RouteOf(const DriveContext* ctx) {
  // A null context gives null, which every public caller turns into a failure.
  return ctx != nullptr ? RouteFor(ctx->interfaceKind) : nullptr;
}

// A firmware-loading command (data to the drive) on the context's route.
bool SendCode(DriveContext* ctx, const NvmeRoute& route, const NvmeCommand& cmd,
              std::vector<std::uint8_t>& data, std::uint8_t* completion16) {
  const NvmeExchange x{cmd,          data.data(), static_cast<std::uint32_t>(data.size()),
                       kNvmeToDrive, 0,           completion16};
  return SendOnRoute(ctx, route, x);
}

// Data of a firmware-loading command, raised to whole dwords: the dword
// count fields cannot express a tail shorter than four bytes.
std::vector<std::uint8_t> DwordPadded(const void* data, std::uint32_t length) {
  // The length is rounded up to a multiple of four with zero fill: 5 bytes become 8, and 8 stay 8.
  std::vector<std::uint8_t> padded((static_cast<std::size_t>(length) + 3) & ~static_cast<std::size_t>(3), 0);
  std::memcpy(padded.data(), data, length);
  return padded;
}

}  // namespace

bool NvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  // When the context is null or not an NVMe kind, nothing is sent and the result is false.
  return RouteOf(ctx) != nullptr ? VendorRead(ctx, ctx->interfaceKind, buffer, sectors, code) : 0;
}

bool NvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                     std::uint32_t sectors, std::uint8_t code) {
  return RouteOf(ctx) != nullptr
             ? VendorWrite(ctx, ctx->interfaceKind, data, dataLength, buffer, sectors, code)
             : 0;
}

bool StorageNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return VendorRead(ctx, IF_NVME_STORAGE, buffer, sectors, code);
}
bool NvmeMiniVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return VendorRead(ctx, IF_NVME_MINIPORT, buffer, sectors, code);
}
bool BridgeNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return VendorRead(ctx, IF_NVME_BRIDGE, buffer, sectors, code);
}
bool IsrtNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return VendorRead(ctx, IF_NVME_IRST, buffer, sectors, code);
}
bool StorageNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                            std::uint32_t sectors, std::uint8_t code) {
  return VendorWrite(ctx, IF_NVME_STORAGE, data, dataLength, buffer, sectors, code);
}
bool NvmeMiniVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                         std::uint32_t sectors, std::uint8_t code) {
  return VendorWrite(ctx, IF_NVME_MINIPORT, data, dataLength, buffer, sectors, code);
}
bool BridgeNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                           std::uint32_t sectors, std::uint8_t code) {
  return VendorWrite(ctx, IF_NVME_BRIDGE, data, dataLength, buffer, sectors, code);
}
bool IsrtNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                         std::uint32_t sectors, std::uint8_t code) {
  return VendorWrite(ctx, IF_NVME_IRST, data, dataLength, buffer, sectors, code);
}

bool NvmeVendorExchange(DriveContext* ctx, const std::uint8_t* block, std::uint32_t blockLength, void* data,
                        std::uint32_t sectors, bool read) {
  // The block must be 1 to 512 bytes, because the block write always fills exactly one sector.
  if (block == nullptr || blockLength == 0 || blockLength > kSector) return false;
  if (!NvmeVendorWrite(ctx, block, blockLength, nullptr, 0, kNvmeVendorBlockCode)) return false;
  // With `sectors` 0 the exchange ends after the block write, and the block write's success is the
  // result.
  if (sectors == 0) return true;
  // The data phase reuses the block's code byte; VcFwCommit's block gives 45h.
  const std::uint8_t code = block[2];
  return read ? NvmeVendorRead(ctx, data, sectors, code)
              : NvmeVendorWrite(ctx, nullptr, 0, data, sectors, code);
}

bool VcFwCommit(DriveContext* ctx, std::uint32_t sectors, std::uint8_t param1, std::uint8_t param2) {
  // Bytes 5 to 15 stay zero.
  const std::uint8_t block[16] = {0xFF, 0xE5, kVcCodeFwCommit, param1, param2};
  return NvmeVendorExchange(ctx, block, sizeof block, nullptr, sectors, false);
}

bool VcDownloadBlock(DriveContext* ctx, const void* data, std::uint32_t sectors, std::uint32_t first,
                     std::uint32_t second) {
  // The block is a full sector: the code is at byte 2, `first` at bytes 3-6 and `second` at bytes
  // 7-10, both big-endian, and the rest is zero.
  std::uint8_t block[kSector] = {0xFF, 0xE5, kVcCodeDownloadBlock};
  byte_order::PutBe32(block + 3, first);
  byte_order::PutBe32(block + 7, second);
  return NvmeVendorExchange(ctx, block, sizeof block, const_cast<void*>(data), sectors, false);
}

bool VcDownloadCode(DriveContext* ctx, const void* data, std::uint32_t length, std::uint32_t offset,
                    std::uint8_t* completion16) {
  const NvmeRoute* route = RouteOf(ctx);
  if (route == nullptr || data == nullptr || length == 0) return false;
  std::vector<std::uint8_t> padded = DwordPadded(data, length);
  const auto bytes = static_cast<std::uint32_t>(padded.size());
  // CDW10 is the padded dword count minus one, and CDW11 is the dword offset. A length of 10 pads
  // to 12 bytes, so CDW10 is 2; an offset of 4,096 gives CDW11 1,024.
  const NvmeCommand cmd = MakeNvmeCommand(kNvmeCodeDownloadOpcode, 0, bytes / 4 - 1, offset / 4);
  // Only this command lowers the route's attempts to at most three.
  return SendCode(ctx, route->WithAtMostAttempts(kDownloadCodeAttempts), cmd, padded, completion16);
}

bool NvmeWriteCode(DriveContext* ctx, const void* data, std::uint32_t length, std::uint32_t sectorOffset,
                   std::uint8_t imageType, bool lastSegment, std::uint8_t* completion16) {
  const NvmeRoute* route = RouteOf(ctx);
  if (route == nullptr || data == nullptr || length == 0) return false;
  std::vector<std::uint8_t> padded = DwordPadded(data, length);
  const auto bytes = static_cast<std::uint32_t>(padded.size());
  // Example: sector offset 12h, image type 2 and last segment give 80020012h. Bits of
  // `sectorOffset` above 15 and of `imageType` above 2 are dropped.
  const std::uint32_t cdw13 = (sectorOffset & 0xFFFFu) |
                              (static_cast<std::uint32_t>(imageType & 0x7u) << 16) |
                              (lastSegment ? 1u << 31 : 0u);
  const NvmeCommand cmd =
      MakeNvmeCommand(kNvmeVendorWriteOpcode, 0, bytes / 4, 0, kNvmeCodeWriteCdw12, cdw13);
  // Unlike VcDownloadCode, the route is used with its own attempts.
  return SendCode(ctx, *route, cmd, padded, completion16);
}
