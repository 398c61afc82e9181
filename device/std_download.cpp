#include "device/std_download.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/identify.h"
#include "device/nvme_route.h"
#include "device/passthrough.h"
#include "device/port_srb.h"
#include "device/storage_ioctl.h"
#include "device/vendor_channel.h"
#include "platform/byte_order.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kAtaDefaultBlocks = 32;
constexpr std::uint32_t kAtaMaxWord235 = 128;
// Firmware Commit of the miniport and bridge paths: slot 1, replace and
// activate at the next reset.
constexpr std::uint8_t kCommitSlot = 1;
constexpr std::uint32_t kCommitSlot1Replace =
    nvme::FirmwareCommitCdw10(kCommitSlot, nvme::kCommitReplaceActivateAtReset);

// DOWNLOAD MICROCODE activation: no data.
constexpr VendorCmdParams kActivateMicrocode{.command = ata::kCmdDownloadMicrocode,
                                             .features = ata::kDownloadActivate};

void Message(std::span<char> message, const char* format, ...) ZF_PRINTF_FORMAT(2, 3);
void Message(std::span<char> message, const char* format, ...) {
  if (message.empty()) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
}

int LastErrorCode() { return static_cast<int>(platform::LastError()); }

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
  std::uint8_t identify[ata::kIdentifySize] = {};
  if (!SendVendorCmd(ctx, {.command = ata::kCmdIdentify, .buffer = identify, .sectors = 1})) {
    Message(message, "send identify cmd error, errcode:%d", LastErrorCode());
    return 0;
  }
  using ata::IdentifyWord;
  const bool supported =
      (IdentifyWord(identify, ata::kWordCommandSets) & ata::kDownloadMicrocodeBit) &&
      (IdentifyWord(identify, ata::kWordCommandSetsEnabled) & ata::kDownloadMicrocodeBit) &&
      (IdentifyWord(identify, ata::kWordCommandSetsExt) & ata::kSegmentedDownloadBit) &&
      (IdentifyWord(identify, ata::kWordCommandSetsExtEnabled) & ata::kSegmentedDownloadBit);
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
    const std::uint16_t word235 = IdentifyWord(identify, ata::kWordDownloadMaxBlocks);
    if (word235 != 0 && word235 <= kAtaMaxWord235) blocks = word235;
  }

  int result = 1;
  std::uint32_t blockOffset = 0;
  const bool sent = ForEachSegment(
      image, length, blocks * kBlock, [&](const std::uint8_t* data, std::uint32_t, std::uint32_t size) {
        std::vector<std::uint8_t> segment = Padded(data, size, kBlock);
        const auto count = static_cast<std::uint16_t>(segment.size() / kBlock);
        result = SendVendorCmd(ctx, {.command = ata::kCmdDownloadMicrocode,
                                     .offset = blockOffset,
                                     .buffer = segment.data(),
                                     .sectors = count,
                                     .direction = kVendorDirToDrive,
                                     .features = ata::kDownloadSegmented});
        if (!result) {
          Message(message, "send download code cmd error, errcode:%d", LastErrorCode());
          return false;
        }
        blockOffset += count;
        return true;
      });
  if (!sent) return 0;

  if (activate && !SendVendorCmd(ctx, kActivateMicrocode)) {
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
  const std::uint8_t slot = info.FirstWritableSlot();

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
    const std::uint32_t cdw10 = nvme::FirmwareCommitCdw10(slot, nvme::kCommitReplaceActivateAtReset);
    if (!CommitDownloadedImage(ctx, cdw10, nullptr, message)) {
      if (message.empty() || message[0] == 0)
        Message(message, "DownloadScanCode-->send active cmd error, errcode:%d", LastErrorCode());
      return 0;
    }
  }
  return 1;
}

// Identify Controller and the firmware commands bit of OACS.
bool NvmeSupportsDownload(DriveContext* ctx, std::span<char> message, const char* identifyError) {
  std::vector<std::uint8_t> identify(nvme::kIdentifySize, 0);
  if (!IdentifyDevice(ctx, identify.data(), nvme::kCnsController)) {
    Message(message, identifyError, LastErrorCode());
    return false;
  }
  if ((identify[nvme::kIdOacs] & nvme::kOacsFirmwareCommands) == 0) {
    Message(message, "DownloadScanCode-->Device not support download code.");
    return false;
  }
  return true;
}

// Identify, Firmware Image Download segments and Firmware Commit on the
// route of the context's kind (the miniport and the bridge).
int RoutedDownload(DriveContext* ctx, const std::uint8_t* image, std::uint32_t length,
                   std::span<char> message, bool activate, std::uint32_t chunkLength,
                   const char* identifyError) {
  if (!NvmeSupportsDownload(ctx, message, identifyError)) return 0;
  const NvmeRoute& route = *RouteFor(ctx->interfaceKind);
  const std::uint32_t chunk = EffectiveChunk(chunkLength, route.downloadChunk);
  const bool sent = ForEachSegment(
      image, length, chunk, [&](const std::uint8_t* data, std::uint32_t offset, std::uint32_t size) {
        std::vector<std::uint8_t> segment = Padded(data, size, 4);
        const auto bytes = static_cast<std::uint32_t>(segment.size());
        const NvmeExchange x{FirmwareDownloadCommand(bytes, offset), segment.data(), bytes, kNvmeToDrive};
        if (!SendOnRoute(ctx, route, x)) {
          Message(message, "DownloadScanCode-->Send download cmd error, errcode=%d", LastErrorCode());
          return false;
        }
        return true;
      });
  if (!sent) return 0;
  if (activate && !CommitDownloadedImage(ctx, kCommitSlot1Replace, nullptr, message)) {
    if (message.empty() || message[0] == 0)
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
  return CommitDownloadedImage(ctx, nvme::FirmwareCommitCdw10(slot, nvme::kCommitReplaceActivateAtReset),
                               nullptr, message)
             ? 1
             : 0;
}

// One commit, judged by its answer. The Intel RST activation leaves its
// outcome text in `message`.
CommitResult CommitOnce(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t slot, std::uint8_t* completion16,
                        std::span<char> message) {
  std::array<std::uint8_t, nvme::kCompletionSize> completion{};
  auto statusOf = [&] {
    if (completion16 != nullptr) std::memcpy(completion16, completion.data(), completion.size());
    return static_cast<std::uint16_t>(byte_order::GetLe32(&completion[nvme::kCompletionDw3]) >>
                                      nvme::kCompletionStatusShift);
  };
  switch (ctx->interfaceKind) {
    case IF_NVME_STORAGE:
      return StorageFwActivate(ctx, cdw10, completion16) ? kCommitActive : kCommitFailed;
    case IF_NVME_MINIPORT:
    case IF_NVME_BRIDGE: {
      const int sent = ctx->interfaceKind == IF_NVME_MINIPORT
                           ? NvmeMiniFwCommit(ctx, cdw10, completion.data())
                           : BridgeNvmeFwCommit(ctx, cdw10, completion.data());
      const std::uint16_t status = statusOf();
      if (sent) return kCommitActive;
      return nvme::CommitWaitsForReset(status) ? kCommitAtNextReset : kCommitFailed;
    }
    case IF_NVME_IRST:
      switch (NVMeFwActive_ISRT(ctx, slot, message)) {
        case 1:
          return kCommitActive;
        case 2:
          return kCommitAtNextReset;
        default:
          return kCommitFailed;
      }
    case IF_SAT:
    case IF_ATA:
      return SendVendorCmd(ctx, kActivateMicrocode) ? kCommitActive : kCommitFailed;
    default:
      return kCommitFailed;
  }
}

// The firmware slot log with Identify Controller's FRMW (slot count, slot 1
// read-only), in the form of the firmware information answers.
int ReadSlotsFromLog(const DriveContext* ctx, FirmwareSlotInfo* info) {
  std::vector<std::uint8_t> identify(nvme::kIdentifySize, 0);
  if (!NvmeIdentify(ctx, identify.data(), nvme::kCnsController)) return 0;
  std::array<std::uint8_t, nvme::kFirmwareSlotLogSize> log{};
  if (!NvmeGetLogPage(ctx, log.data(), nvme::kFirmwareSlotLogSize, nvme::kLogFirmwareSlot, 0, 0, 0, nullptr))
    return 0;
  const std::uint8_t frmw = identify[nvme::kIdFrmw];
  *info = FirmwareSlotInfo{};
  info->upgradeSupport = (identify[nvme::kIdOacs] & nvme::kOacsFirmwareCommands) ? 1 : 0;
  info->slotCount = (frmw >> nvme::kFrmwSlotCountShift) & nvme::kFrmwSlotCountMask;
  info->entryCount = info->slotCount;
  info->activeSlot = log[0] & 0x7;
  info->pendingSlot = (log[0] >> 4) & 0x7;
  for (std::uint8_t n = 1; n <= info->entryCount; ++n) {
    FirmwareSlotEntry& entry = info->slots[n - 1];
    entry.slotNumber = n;
    entry.readOnly = n == 1 && (frmw & nvme::kFrmwSlot1ReadOnly) ? 1 : 0;
    TakeSlotRevision(&log[nvme::SlotLogRevisionAt(n)], nvme::kSlotLogRevisionWidth, &entry.revision);
  }
  return 1;
}

bool SameText(const std::array<char, 17>& revision, const char* text) {
  return std::strcmp(revision.data(), text) == 0;
}

// A revision text as the slot tables hold it: trailing blanks cut.
std::array<char, 17> TrimmedRevision(const char* text) {
  std::array<char, 17> revision{};
  TakeSlotRevision(reinterpret_cast<const std::uint8_t*>(text),
                   std::min<std::size_t>(std::strlen(text), revision.size() - 1), &revision);
  return revision;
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
      return RoutedDownload(ctx, bytes, length, message, activate, chunkLength,
                            "DownloadScanCode-->IdentifyDevice error, errcode:%d");
    case IF_NVME_BRIDGE:
      return RoutedDownload(ctx, bytes, length, message, activate, chunkLength,
                            "DownloadScanCode-->IdentifyDevice error, errcode=%d");
    case IF_NVME_IRST:
      return IsrtDownload(ctx, bytes, length, message, activate, chunkLength);
    default:
      return 0;
  }
}

CommitResult FwCommit(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t slot, std::uint8_t* completion16) {
  if (!DriveUsable(ctx)) return kCommitFailed;
  return CommitOnce(ctx, cdw10, slot, completion16, {});
}

int ReadFirmwareSlots(const DriveContext* ctx, FirmwareSlotInfo* info) {
  if (!DriveUsable(ctx) || info == nullptr) return 0;
  switch (ctx->interfaceKind) {
    case IF_NVME_STORAGE:
      return StorageFwGetInfo(ctx, info);
    case IF_NVME_MINIPORT:
    case IF_NVME_BRIDGE:
      return ReadSlotsFromLog(ctx, info);
    case IF_NVME_IRST:
      return IsrtFwGetInfo(ctx, info, nullptr);
    default:
      return 0;
  }
}

CommitResult CommitDownloadedImage(DriveContext* ctx, std::uint32_t cdw10, const char* expectedRevision,
                                   std::span<char> message) {
  if (!DriveUsable(ctx)) return kCommitFailed;
  if (!message.empty()) message[0] = 0;
  FirmwareSlotInfo before;
  const bool slotsKnown = ReadFirmwareSlots(ctx, &before) != 0;
  std::uint8_t slot = static_cast<std::uint8_t>(nvme::FirmwareCommitSlot(cdw10));
  if (slotsKnown) {
    const std::uint8_t writable = before.FirstWritableSlot();
    if (writable != 0 && writable <= nvme::kCommitSlotMask) slot = writable;
  }
  const std::uint32_t value = (cdw10 & ~nvme::kCommitSlotMask) | slot;
  CommitResult result = CommitOnce(ctx, value, slot, nullptr, message);

  FirmwareSlotInfo after;
  if (slotsKnown && ReadFirmwareSlots(ctx, &after) != 0) {
    const FirmwareSlotEntry* committed = after.Find(slot);
    const FirmwareSlotEntry* ranBefore = before.Find(before.activeSlot);
    const FirmwareSlotEntry* slotBefore = before.Find(slot);
    const bool waits = committed != nullptr && after.pendingSlot == slot;
    const bool runs = committed != nullptr && after.activeSlot == slot && !waits;
    // The slot holds the new image when it reports the expected revision or
    // one other than the image that ran before. Without an expected
    // revision a re-installed one cannot be told from a kept old image:
    // then the slot's place (running or next) is all there is to judge.
    bool newImage = committed != nullptr;
    if (committed != nullptr && expectedRevision != nullptr && expectedRevision[0] != 0) {
      const bool revisionChanged =
          ranBefore == nullptr || !SameText(committed->revision, ranBefore->revision.data());
      newImage = revisionChanged || SameText(committed->revision, TrimmedRevision(expectedRevision).data());
    }
    if (result == kCommitFailed) {
      // A refused or lost answer: the image counts as committed only when
      // the drive shows this commit's effect.
      const bool changed = slotBefore == nullptr || committed == nullptr ||
                           !SameText(committed->revision, slotBefore->revision.data()) ||
                           before.pendingSlot != after.pendingSlot || before.activeSlot != after.activeSlot;
      if (!(waits || runs) || !newImage || !changed) return kCommitFailed;
      if (!message.empty()) message[0] = 0;
    } else if (!(waits || runs) || !newImage) {
      Message(message, "the drive did not keep the new firmware");
      return kCommitFailed;
    }
    result = waits ? kCommitAtNextReset : kCommitActive;
  }
  if (result == kCommitAtNextReset) ctx->imageAwaitsReset = true;
  return result;
}

int VC_STD_DownloadMicroCode(DriveContext* ctx, const void* data, std::uint16_t blocks,
                             std::uint16_t blockOffset) {
  if (!DriveUsable(ctx) || (data == nullptr && blocks != 0)) return 2;
  // Register placement of DOWNLOAD MICROCODE: count 7:0 in the count field,
  // count 15:8 in LBA low, the block offset in LBA mid/high.
  const std::uint8_t cdb[12] = {sat::kOpcode12,
                                sat::Byte1(sat::kProtocolPioOut, false),
                                sat::kBlocksToDevice,
                                ata::kDownloadSegmented,
                                static_cast<std::uint8_t>(blocks),
                                static_cast<std::uint8_t>(blocks >> 8),
                                static_cast<std::uint8_t>(blockOffset),
                                static_cast<std::uint8_t>(blockOffset >> 8),
                                ata::kDeviceLba,
                                ata::kCmdDownloadMicrocode,
                                0,
                                0};
  return ExecTaskfileCommand(ctx, false, cdb, sizeof cdb, const_cast<void*>(data),
                             static_cast<std::uint32_t>(blocks) * kBlock) == DeviceOutcome::kDone
             ? 1
             : 2;
}
