#include "device/std_download.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/nvme_paths.h"
#include "device/passthrough.h"
#include "device/vendor_channel.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::uint8_t kCmdDownloadMicrocode = 0x92;
constexpr std::uint8_t kCmdIdentify = 0xEC;
constexpr std::uint16_t kModeSegmented = 0x03;
constexpr std::uint16_t kModeActivate = 0x0F;
constexpr std::uint32_t kAtaDefaultBlocks = 32;
constexpr std::uint32_t kAtaMaxWord235 = 128;
// Firmware Commit CDW10 of the miniport and bridge paths: slot 1, action 1.
constexpr std::uint32_t kCommitSlot1Replace = 9;

void Message(std::span<char> message, const char* format, ...) ZF_PRINTF_FORMAT(2, 3);
void Message(std::span<char> message, const char* format, ...) {
  if (message.empty()) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
}

int LastErrorCode() { return static_cast<int>(platform::LastError()); }

std::uint16_t Word(const std::uint8_t* identify, int word) {
  return static_cast<std::uint16_t>(identify[2 * word] | (identify[2 * word + 1] << 8));
}

// A transfer size below one block counts as "use the default". NVMe
// segments start on dword boundaries, so a size is taken down to whole
// dwords.
std::uint32_t EffectiveChunk(std::uint32_t requested, std::uint32_t fallback) {
  return requested >= kBlock ? requested & ~3u : fallback;
}

// Segments of an image: from offset 0 in steps of `chunk`, the last one the
// remainder. `send` gets the segment, its offset and its length; false stops.
template <typename Send>
bool ForEachSegment(const std::uint8_t* image, std::uint32_t length, std::uint32_t chunk, Send send) {
  for (std::uint32_t offset = 0; offset < length;) {
    const std::uint32_t size = std::min(chunk, length - offset);
    if (!send(image + offset, offset, size)) return false;
    offset += size;
  }
  return true;
}

// The segment raised to whole units (dwords for NVMe, blocks for ATA), the
// tail zero-filled, so that no byte past the image is read.
std::vector<std::uint8_t> Padded(const std::uint8_t* data, std::uint32_t size, std::uint32_t unit) {
  std::vector<std::uint8_t> out(((static_cast<std::size_t>(size) + unit - 1) / unit) * unit, 0);
  std::memcpy(out.data(), data, size);
  return out;
}

int AtaDownload(DriveContext* ctx, const std::uint8_t* image, std::uint32_t length, std::span<char> message,
                bool activate, std::uint32_t chunkLength) {
  std::uint8_t identify[kBlock] = {};
  if (!SendVendorCmd(ctx, kCmdIdentify, 0, 0, identify, 1, kVendorDirFromDrive, 0xD0, 0xE0, 10, 4)) {
    Message(message, "send identify cmd error, errcode:%d", LastErrorCode());
    return 0;
  }
  const bool supported = (Word(identify, 83) & 0x1) && (Word(identify, 86) & 0x1) &&
                         (Word(identify, 119) & 0x10) && (Word(identify, 120) & 0x10);
  if (!supported) {
    Message(message, "Device does not support download code cmd.");
    return 0;
  }

  // Blocks per command: the caller's transfer size, else what the drive
  // reports in word 235 (0 means it does not say: use the default).
  std::uint32_t blocks = kAtaDefaultBlocks;
  if (chunkLength >= kBlock) {
    blocks = std::min<std::uint32_t>(chunkLength / kBlock, 0xFFFF);
  } else {
    const std::uint16_t word235 = Word(identify, 235);
    if (word235 != 0 && word235 <= kAtaMaxWord235) blocks = word235;
  }

  int result = 1;
  std::uint32_t blockOffset = 0;
  const bool sent = ForEachSegment(
      image, length, blocks * kBlock, [&](const std::uint8_t* data, std::uint32_t, std::uint32_t size) {
        std::vector<std::uint8_t> segment = Padded(data, size, kBlock);
        const auto count = static_cast<std::uint16_t>(segment.size() / kBlock);
        result = SendVendorCmd(ctx, kCmdDownloadMicrocode, 0, blockOffset, segment.data(), count,
                               kVendorDirToDrive, kModeSegmented, 0xE0, 10, 4);
        if (!result) {
          Message(message, "send download code cmd error, errcode:%d", LastErrorCode());
          return false;
        }
        blockOffset += count;
        return true;
      });
  if (!sent) return 0;

  if (activate && !SendVendorCmd(ctx, kCmdDownloadMicrocode, 0, 0, nullptr, 0, kVendorDirFromDrive,
                                 kModeActivate, 0xE0, 10, 4)) {
    Message(message, "send active cmd error, errcode:%d", LastErrorCode());
    return 0;
  }
  return result;
}

int StorageDownload(DriveContext* ctx, const std::uint8_t* image, std::uint32_t length,
                    std::span<char> message, bool activate, std::uint32_t chunkLength) {
  FirmwareSlotInfo info;
  if (!StorageFwGetInfo(ctx, &info)) {
    Message(message, "DownloadScanCode-->(NVMeGetHwInfo_win) Device not support download code.");
    return 0;
  }
  if ((info.upgradeSupport & 0x1) == 0) {
    Message(message, "DownloadScanCode-->(pHwInfo->SupportUpgrade=%d)Device not support download code.",
            info.upgradeSupport & 0x1);
    return 0;
  }
  // The first writable slot; a drive that names it FFh (or has none) gets
  // the number of its first slot entry.
  std::uint8_t slot = info.entryCount != 0 ? info.slots[0].slotNumber : 0;
  for (std::uint8_t i = 0; i < info.entryCount && i < info.slots.size(); ++i) {
    if ((info.slots[i].readOnly & 0x1) == 0) {
      if (info.slots[i].slotNumber != 0xFF) slot = info.slots[i].slotNumber;
      break;
    }
  }

  const std::uint32_t chunk = EffectiveChunk(chunkLength, kStorageDefaultChunk);
  const bool sent = ForEachSegment(
      image, length, chunk, [&](const std::uint8_t* data, std::uint32_t offset, std::uint32_t size) {
        std::vector<std::uint8_t> segment = Padded(data, size, 4);
        if (!StorageFwDownloadChunk(ctx, slot, offset, segment.data(),
                                    static_cast<std::uint32_t>(segment.size()))) {
          Message(message, "DownloadScanCode-->Send download cmd error, errcode=%d", LastErrorCode());
          return false;
        }
        return true;
      });
  if (!sent) return 0;

  if (activate) {
    // Commit action 1 (bits 4:3 = 01b) on the chosen slot.
    const std::uint32_t cdw10 = (1u << 3) | (slot & 0x7u);
    if (!StorageFwActivate(ctx, cdw10, 0, nullptr)) {
      Message(message, "DownloadScanCode-->send active cmd error, errcode:%d", LastErrorCode());
      return 0;
    }
  }
  return 1;
}

// Identify Controller and the Firmware Download bit of OACS (byte 256 bit 2).
bool NvmeSupportsDownload(DriveContext* ctx, std::span<char> message, const char* identifyError) {
  std::vector<std::uint8_t> identify(4096, 0);
  if (!IdentifyDevice(ctx, identify.data(), 1, 0)) {
    Message(message, identifyError, LastErrorCode());
    return false;
  }
  if ((identify[256] & 0x4) == 0) {
    Message(message, "DownloadScanCode-->Device not support download code.");
    return false;
  }
  return true;
}

// NVMe Firmware Image Download segments through a raw-command executor.
template <typename Exec>
bool SendImageDownloads(const std::uint8_t* image, std::uint32_t length, std::uint32_t chunk,
                        std::span<char> message, Exec exec) {
  return ForEachSegment(
      image, length, chunk, [&](const std::uint8_t* data, std::uint32_t offset, std::uint32_t size) {
        std::vector<std::uint8_t> segment = Padded(data, size, 4);
        const auto bytes = static_cast<std::uint32_t>(segment.size());
        const NvmeCommand cmd = MakeNvmeCommand(kNvmeOpFirmwareDownload, 0, bytes / 4 - 1, offset / 4);
        if (!exec(cmd, segment.data(), bytes)) {
          Message(message, "DownloadScanCode-->Send download cmd error, errcode=%d", LastErrorCode());
          return false;
        }
        return true;
      });
}

int MiniportDownload(DriveContext* ctx, const std::uint8_t* image, std::uint32_t length,
                     std::span<char> message, bool activate, std::uint32_t chunkLength) {
  if (!NvmeSupportsDownload(ctx, message, "DownloadScanCode-->IdentifyDevice error, errcode:%d")) return 0;
  const std::uint32_t chunk = EffectiveChunk(chunkLength, kMiniportDefaultChunk);
  const bool sent = SendImageDownloads(image, length, chunk, message,
                                       [&](const NvmeCommand& cmd, std::uint8_t* data, std::uint32_t bytes) {
                                         return NvmeMiniPassThrough(ctx, cmd.data(), cmd.size(), data, bytes,
                                                                    kNvmeToDrive, 0, 30, 4, nullptr) != 0;
                                       });
  if (!sent) return 0;
  if (activate && !NvmeMiniFwCommit(ctx, kCommitSlot1Replace, 0, nullptr)) {
    Message(message, "DownloadScanCode-->Send active cmd error, errcode=%d", LastErrorCode());
    return 0;
  }
  return 1;
}

int BridgeDownload(DriveContext* ctx, const std::uint8_t* image, std::uint32_t length,
                   std::span<char> message, bool activate, std::uint32_t chunkLength) {
  if (!NvmeSupportsDownload(ctx, message, "DownloadScanCode-->IdentifyDevice error, errcode=%d")) return 0;
  const std::uint32_t chunk = EffectiveChunk(chunkLength, kBridgeDefaultChunk);
  const bool sent = SendImageDownloads(image, length, chunk, message,
                                       [&](const NvmeCommand& cmd, std::uint8_t* data, std::uint32_t bytes) {
                                         return BridgeNvmeRawCommand(ctx, cmd.data(), cmd.size(), data, bytes,
                                                                     kNvmeToDrive, 0, 30, 1, nullptr) != 0;
                                       });
  if (!sent) return 0;
  if (activate && !BridgeNvmeFwCommit(ctx, kCommitSlot1Replace, 0, nullptr)) {
    Message(message, "DownloadScanCode-->Send active cmd error, errcode=%d", LastErrorCode());
    return 0;
  }
  return 1;
}

int IsrtDownload(DriveContext* ctx, const std::uint8_t* image, std::uint32_t length, std::span<char> message,
                 bool activate, std::uint32_t chunkLength) {
  if (!NvmeSupportsDownload(ctx, message, "DownloadScanCode-->IdentifyDevice error, errcode=%d")) return 0;
  FirmwareSlotInfo info;
  std::uint32_t returnCode = 0;
  if (!IsrtFwGetInfo(ctx, &info, &returnCode)) {
    // The driver's code when it answered, else the system's.
    Message(message, "Get Firmware Information Failed: 0x%X",
            returnCode != 0 ? returnCode : static_cast<std::uint32_t>(platform::LastError()));
    return 0;
  }
  std::uint8_t slot = 0;
  if (info.upgradeSupport != 0 && info.slotCount != 0) {
    for (std::uint8_t i = 0; i < info.entryCount && i < info.slots.size(); ++i) {
      if (info.slots[i].readOnly == 0) {
        slot = info.slots[i].slotNumber;
        break;
      }
    }
  }

  const std::uint32_t chunk = EffectiveChunk(chunkLength, kIsrtDefaultChunk);
  const bool sent = ForEachSegment(
      image, length, chunk, [&](const std::uint8_t* data, std::uint32_t offset, std::uint32_t size) {
        std::vector<std::uint8_t> segment = Padded(data, size, 4);
        if (!IsrtFwDownloadChunk(ctx, segment.data(), static_cast<std::uint32_t>(segment.size()), offset,
                                 length)) {
          Message(message, "DownloadScanCode-->Send download cmd error, errcode=%d", LastErrorCode());
          return false;
        }
        return true;
      });
  if (!sent) return 0;
  if (!activate) return 1;
  return NVMeFwActive_ISRT(ctx, 0, slot, 0, message) ? 1 : 0;
}

}  // namespace

int DownloadScanCode(DriveContext* ctx, const void* image, std::uint32_t length, std::span<char> message,
                     bool activate, std::uint32_t chunkLength) {
  if (!DriveUsable(ctx) || (image == nullptr && length != 0)) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(image);
  switch (ctx->interfaceKind) {
    case IF_SAT:
    case IF_ATA:
      return AtaDownload(ctx, bytes, length, message, activate, chunkLength);
    case IF_NVME_STORAGE:
      return StorageDownload(ctx, bytes, length, message, activate, chunkLength);
    case IF_NVME_MINIPORT:
      return MiniportDownload(ctx, bytes, length, message, activate, chunkLength);
    case IF_NVME_BRIDGE:
      return BridgeDownload(ctx, bytes, length, message, activate, chunkLength);
    case IF_NVME_IRST:
      return IsrtDownload(ctx, bytes, length, message, activate, chunkLength);
    default:
      return 0;
  }
}

int FwCommit(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t slot, std::uint8_t* completion16) {
  if (!DriveUsable(ctx)) return 0;
  switch (ctx->interfaceKind) {
    case IF_NVME_STORAGE:
      return StorageFwActivate(ctx, cdw10, 0, completion16);
    case IF_NVME_MINIPORT:
      return NvmeMiniFwCommit(ctx, cdw10, 0, completion16);
    case IF_NVME_BRIDGE:
      return BridgeNvmeFwCommit(ctx, cdw10, 0, completion16);
    case IF_NVME_IRST:
      return NVMeFwActive_ISRT(ctx, 0, slot, 0, {});
    case IF_SAT:
    case IF_ATA:
      return SendVendorCmd(ctx, kCmdDownloadMicrocode, 0, 0, nullptr, 0, kVendorDirFromDrive, kModeActivate,
                           0xE0, 10, 4);
    default:
      return 0;
  }
}

int VC_STD_DownloadMicroCode(DriveContext* ctx, const void* data, std::uint16_t blocks,
                             std::uint16_t blockOffset) {
  if (!DriveUsable(ctx) || (data == nullptr && blocks != 0)) return 2;
  // Register placement of DOWNLOAD MICROCODE: count 7:0 in the count field,
  // count 15:8 in LBA low, the block offset in LBA mid/high.
  const std::uint8_t cdb[12] = {0xA1,
                                0x0A,
                                0x06,
                                static_cast<std::uint8_t>(kModeSegmented),
                                static_cast<std::uint8_t>(blocks),
                                static_cast<std::uint8_t>(blocks >> 8),
                                static_cast<std::uint8_t>(blockOffset),
                                static_cast<std::uint8_t>(blockOffset >> 8),
                                0xE0,
                                kCmdDownloadMicrocode,
                                0,
                                0};
  return ExecTaskfileCommand(ctx, false, cdb, sizeof cdb, const_cast<void*>(data),
                             static_cast<std::uint32_t>(blocks) * kBlock) == 1
             ? 1
             : 2;
}
