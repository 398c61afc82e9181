#include "device/nvme_vendor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/nvme_paths.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kMaxSectors = 0xFFFF;

// Executor settings of one kind for one class of command.
struct ExecSettings {
  std::uint32_t timeout;
  std::uint32_t attempts;
};

// Vendor read / write and block write.
ExecSettings ExchangeSettings(std::uint8_t kind) {
  switch (kind) {
    case IF_NVME_STORAGE:
      return {10, 3};
    case IF_NVME_BRIDGE:
      return {30, 1};
    default:
      return {30, 4};
  }
}

bool IsNvmeKind(std::uint8_t kind) { return kind >= IF_NVME_STORAGE && kind <= IF_NVME_IRST; }

// One admin command through the executor of `kind`.
int Execute(DriveContext* ctx, std::uint8_t kind, const NvmeCommand& cmd, void* buffer, std::uint32_t length,
            int direction, ExecSettings settings, std::uint8_t* completion) {
  if (!DriveUsable(ctx) || ctx->interfaceKind != kind) return 0;
  if (length == 0) direction = kNvmeNoData;
  switch (kind) {
    case IF_NVME_STORAGE:
      return StorageProtocolCommand(ctx, cmd.data(), cmd.size(), buffer, length, direction, 0,
                                    settings.timeout, settings.attempts, completion);
    case IF_NVME_MINIPORT:
      return NvmeMiniPassThrough(ctx, cmd.data(), cmd.size(), buffer, length, direction, 0, settings.timeout,
                                 settings.attempts, completion);
    case IF_NVME_BRIDGE:
      return BridgeNvmeRawCommand(ctx, cmd.data(), cmd.size(), buffer, length, direction, 0, settings.timeout,
                                  settings.attempts, completion);
    case IF_NVME_IRST:
      return IsrtNvmePassThrough(ctx, cmd.data(), cmd.size(), buffer, length, direction, 0, settings.timeout,
                                 settings.attempts, completion);
    default:
      return 0;
  }
}

int VendorRead(DriveContext* ctx, std::uint8_t kind, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  if (buffer == nullptr || sectors == 0 || sectors > kMaxSectors) return 0;
  const NvmeCommand cmd = MakeNvmeCommand(kNvmeVendorReadOpcode, 0, sectors * (kSector / 4), 0, 0, 0,
                                          kNvmeVendorMarker + code, sectors);
  return Execute(ctx, kind, cmd, buffer, sectors * kSector, kNvmeFromDrive, ExchangeSettings(kind), nullptr)
             ? 1
             : 0;
}

int VendorWrite(DriveContext* ctx, std::uint8_t kind, const void* data, std::uint32_t dataLength,
                const void* buffer, std::uint32_t sectors, std::uint8_t code) {
  if (code == kNvmeVendorBlockCode) {
    // The command block: always one sector, the first dataLength bytes of
    // the block, the rest zero.
    if (data == nullptr && dataLength != 0) return 0;
    std::uint8_t sector[kSector] = {};
    std::memcpy(sector, data, std::min<std::uint32_t>(dataLength, kSector));
    const NvmeCommand cmd =
        MakeNvmeCommand(kNvmeVendorWriteOpcode, 0, kSector / 4, 0, 0, 0, kNvmeVendorMarker + code, 1);
    return Execute(ctx, kind, cmd, sector, kSector, kNvmeToDrive, ExchangeSettings(kind), nullptr) ? 1 : 0;
  }
  if (buffer == nullptr || sectors == 0 || sectors > kMaxSectors) return 0;
  const NvmeCommand cmd = MakeNvmeCommand(kNvmeVendorWriteOpcode, 0, sectors * (kSector / 4), 0, 0, 0,
                                          kNvmeVendorMarker + code, sectors);
  return Execute(ctx, kind, cmd, const_cast<void*>(buffer), sectors * kSector, kNvmeToDrive,
                 ExchangeSettings(kind), nullptr)
             ? 1
             : 0;
}

std::uint8_t KindOf(const DriveContext* ctx) {
  return ctx != nullptr ? ctx->interfaceKind : static_cast<std::uint8_t>(IF_UNKNOWN);
}

void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Data of a firmware-loading command, raised to whole dwords: the dword
// count fields cannot express a tail shorter than four bytes.
std::vector<std::uint8_t> DwordPadded(const void* data, std::uint32_t length) {
  std::vector<std::uint8_t> padded((static_cast<std::size_t>(length) + 3) & ~static_cast<std::size_t>(3), 0);
  std::memcpy(padded.data(), data, length);
  return padded;
}

}  // namespace

int NvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return IsNvmeKind(KindOf(ctx)) ? VendorRead(ctx, ctx->interfaceKind, buffer, sectors, code) : 0;
}

int NvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                    std::uint32_t sectors, std::uint8_t code) {
  return IsNvmeKind(KindOf(ctx))
             ? VendorWrite(ctx, ctx->interfaceKind, data, dataLength, buffer, sectors, code)
             : 0;
}

int StorageNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return VendorRead(ctx, IF_NVME_STORAGE, buffer, sectors, code);
}
int NvmeMiniVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return VendorRead(ctx, IF_NVME_MINIPORT, buffer, sectors, code);
}
int BridgeNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return VendorRead(ctx, IF_NVME_BRIDGE, buffer, sectors, code);
}
int IsrtNvmeVendorRead(DriveContext* ctx, void* buffer, std::uint32_t sectors, std::uint8_t code) {
  return VendorRead(ctx, IF_NVME_IRST, buffer, sectors, code);
}
int StorageNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                           std::uint32_t sectors, std::uint8_t code) {
  return VendorWrite(ctx, IF_NVME_STORAGE, data, dataLength, buffer, sectors, code);
}
int NvmeMiniVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                        std::uint32_t sectors, std::uint8_t code) {
  return VendorWrite(ctx, IF_NVME_MINIPORT, data, dataLength, buffer, sectors, code);
}
int BridgeNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                          std::uint32_t sectors, std::uint8_t code) {
  return VendorWrite(ctx, IF_NVME_BRIDGE, data, dataLength, buffer, sectors, code);
}
int IsrtNvmeVendorWrite(DriveContext* ctx, const void* data, std::uint32_t dataLength, const void* buffer,
                        std::uint32_t sectors, std::uint8_t code) {
  return VendorWrite(ctx, IF_NVME_IRST, data, dataLength, buffer, sectors, code);
}

int NvmeVendorExchange(DriveContext* ctx, const std::uint8_t* block, std::uint32_t blockLength, void* data,
                       std::uint32_t sectors, bool read) {
  if (block == nullptr || blockLength == 0 || blockLength > kSector) return 0;
  if (!NvmeVendorWrite(ctx, block, blockLength, nullptr, 0, kNvmeVendorBlockCode)) return 0;
  if (sectors == 0) return 1;
  const std::uint8_t code = block[2];
  return read ? NvmeVendorRead(ctx, data, sectors, code)
              : NvmeVendorWrite(ctx, nullptr, 0, data, sectors, code);
}

int VcFwCommit(DriveContext* ctx, std::uint32_t sectors, std::uint8_t param1, std::uint8_t param2) {
  const std::uint8_t block[16] = {0xFF, 0xE5, kVcCodeFwCommit, param1, param2};
  return NvmeVendorExchange(ctx, block, sizeof block, nullptr, sectors, false);
}

int VcDownloadBlock(DriveContext* ctx, const void* data, std::uint32_t sectors, std::uint32_t first,
                    std::uint32_t second) {
  std::uint8_t block[kSector] = {0xFF, 0xE5, kVcCodeDownloadBlock};
  PutBe32(block + 3, first);
  PutBe32(block + 7, second);
  return NvmeVendorExchange(ctx, block, sizeof block, const_cast<void*>(data), sectors, false);
}

int VcDownloadCode(DriveContext* ctx, const void* data, std::uint32_t length, std::uint32_t offset,
                   std::uint8_t* completion16) {
  if (!IsNvmeKind(KindOf(ctx)) || data == nullptr || length == 0) return 0;
  std::vector<std::uint8_t> padded = DwordPadded(data, length);
  const auto bytes = static_cast<std::uint32_t>(padded.size());
  const NvmeCommand cmd = MakeNvmeCommand(kNvmeCodeDownloadOpcode, 0, bytes / 4 - 1, offset / 4);
  const ExecSettings settings =
      ctx->interfaceKind == IF_NVME_BRIDGE ? ExecSettings{30, 1} : ExecSettings{30, 3};
  return NvmePassThrough(ctx, cmd.data(), cmd.size(), padded.data(), bytes, kNvmeToDrive, 0, settings.timeout,
                         settings.attempts, completion16)
             ? 1
             : 0;
}

int NvmeWriteCode(DriveContext* ctx, const void* data, std::uint32_t length, std::uint32_t sectorOffset,
                  std::uint8_t imageType, bool lastSegment, std::uint8_t* completion16) {
  if (!IsNvmeKind(KindOf(ctx)) || data == nullptr || length == 0) return 0;
  std::vector<std::uint8_t> padded = DwordPadded(data, length);
  const auto bytes = static_cast<std::uint32_t>(padded.size());
  const std::uint32_t cdw13 = (sectorOffset & 0xFFFFu) |
                              (static_cast<std::uint32_t>(imageType & 0x7u) << 16) |
                              (lastSegment ? 1u << 31 : 0u);
  const NvmeCommand cmd =
      MakeNvmeCommand(kNvmeVendorWriteOpcode, 0, bytes / 4, 0, kNvmeCodeWriteCdw12, cdw13);
  const ExecSettings settings =
      ctx->interfaceKind == IF_NVME_BRIDGE ? ExecSettings{30, 1} : ExecSettings{30, 4};
  return NvmePassThrough(ctx, cmd.data(), cmd.size(), padded.data(), bytes, kNvmeToDrive, 0, settings.timeout,
                         settings.attempts, completion16)
             ? 1
             : 0;
}
