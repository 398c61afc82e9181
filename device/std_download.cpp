#include "device/std_download.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/identify.h"
#include "device/image_chunks.h"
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
// The miniport and bridge paths download to slot 1 and commit it (replace,
// activate at the next reset).
constexpr std::uint8_t kCommitSlot = 1;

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

// What the preparation of a download learned for its segments and commit.
struct DownloadPlan {
  std::uint32_t segmentBytes = 0;
  std::uint8_t slot = 0;  // the firmware slot the image goes to (NVMe kinds)
};

// How one interface kind carries the firmware: what the download checks
// and learns first, how it sends one segment (already raised to the kind's
// unit), how it commits and reads the slots. Failures leave their message;
// the texts below take the system's error code.
struct FwTransport {
  bool (*prepare)(DriveContext* ctx, const FwTransport& self, std::uint32_t chunkLength, DownloadPlan* plan,
                  std::span<char> message);
  bool (*sendSegment)(DriveContext* ctx, const DownloadPlan& plan, const ImageChunk& segment,
                      std::uint32_t imageLength);
  // One commit, judged by its answer alone (the Firmware Commit CDW10 value
  // or the slot, whichever the kind names).
  CommitResult (*activate)(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t slot,
                           std::uint8_t* completion16, std::span<char> message);
  // The drive's firmware slots; null where the kind has none.
  bool (*readSlots)(const DriveContext* ctx, FirmwareSlotInfo* info);
  std::uint32_t unit;                   // segments go in whole units of this many bytes
  const char* segmentError;             // a refused segment
  const char* identifyError = nullptr;  // Identify Controller unanswered (the kinds that ask it)
  const char* commitError = nullptr;    // a refused commit that left no text of its own
};

// --- ATA: DOWNLOAD MICROCODE, segmented, in whole 512-byte blocks ---

bool AtaPrepare(DriveContext* ctx, const FwTransport&, std::uint32_t chunkLength, DownloadPlan* plan,
                std::span<char> message) {
  std::uint8_t identify[ata::kIdentifySize] = {};
  if (!SendVendorCmd(ctx, {.command = ata::kCmdIdentify, .buffer = identify, .sectors = 1})) {
    Message(message, "send identify cmd error, errcode:%d", LastErrorCode());
    return false;
  }
  using ata::IdentifyWord;
  const bool supported =
      (IdentifyWord(identify, ata::kWordCommandSets) & ata::kDownloadMicrocodeBit) &&
      (IdentifyWord(identify, ata::kWordCommandSetsEnabled) & ata::kDownloadMicrocodeBit) &&
      (IdentifyWord(identify, ata::kWordCommandSetsExt) & ata::kSegmentedDownloadBit) &&
      (IdentifyWord(identify, ata::kWordCommandSetsExtEnabled) & ata::kSegmentedDownloadBit);
  if (!supported) {
    Message(message, "Device does not support download code cmd.");
    return false;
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
  plan->segmentBytes = blocks * kBlock;
  return true;
}

bool AtaSendSegment(DriveContext* ctx, const DownloadPlan&, const ImageChunk& segment, std::uint32_t) {
  // Every segment but the last is whole blocks: the offset counts blocks.
  return SendVendorCmd(ctx, {.command = ata::kCmdDownloadMicrocode,
                             .offset = static_cast<std::uint32_t>(segment.offset / kBlock),
                             .buffer = segment.out(),
                             .sectors = static_cast<std::uint16_t>(segment.wire.size() / kBlock),
                             .direction = kVendorDirToDrive,
                             .features = ata::kDownloadSegmented}) != 0;
}

// --- NVMe kinds: Firmware Image Download in dwords, Firmware Commit ---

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

std::uint32_t NvmeSegmentBytes(const DriveContext* ctx, std::uint32_t chunkLength) {
  return EffectiveChunk(chunkLength, RouteFor(ctx->interfaceKind)->downloadChunk);
}

bool StoragePrepare(DriveContext* ctx, const FwTransport&, std::uint32_t chunkLength, DownloadPlan* plan,
                    std::span<char> message) {
  FirmwareSlotInfo info;
  if (!StorageFwGetInfo(ctx, &info)) {
    Message(message, "DownloadScanCode-->(NVMeGetHwInfo_win) Device not support download code.");
    return false;
  }
  if ((info.upgradeSupport & 0x1) == 0) {
    Message(message, "DownloadScanCode-->(pHwInfo->SupportUpgrade=%d)Device not support download code.",
            info.upgradeSupport & 0x1);
    return false;
  }
  plan->slot = info.FirstWritableSlot();
  plan->segmentBytes = NvmeSegmentBytes(ctx, chunkLength);
  return true;
}

// The miniport and the bridge write slot 1.
bool RoutedPrepare(DriveContext* ctx, const FwTransport& self, std::uint32_t chunkLength, DownloadPlan* plan,
                   std::span<char> message) {
  if (!NvmeSupportsDownload(ctx, message, self.identifyError)) return false;
  *plan = {NvmeSegmentBytes(ctx, chunkLength), kCommitSlot};
  return true;
}

bool IsrtPrepare(DriveContext* ctx, const FwTransport& self, std::uint32_t chunkLength, DownloadPlan* plan,
                 std::span<char> message) {
  if (!NvmeSupportsDownload(ctx, message, self.identifyError)) return false;
  FirmwareSlotInfo info;
  std::uint32_t returnCode = 0;
  if (!IsrtFwGetInfo(ctx, &info, &returnCode)) {
    // The driver's code when it answered, else the system's.
    Message(message, "Get Firmware Information Failed: 0x%X",
            returnCode != 0 ? returnCode : static_cast<std::uint32_t>(platform::LastError()));
    return false;
  }
  plan->slot = 0;
  if (info.upgradeSupport != 0 && info.slotCount != 0) {
    for (std::uint8_t i = 0; i < info.entryCount && i < info.slots.size(); ++i) {
      if (info.slots[i].readOnly == 0) {
        plan->slot = info.slots[i].slotNumber;
        break;
      }
    }
  }
  plan->segmentBytes = NvmeSegmentBytes(ctx, chunkLength);
  return true;
}

bool StorageSendSegment(DriveContext* ctx, const DownloadPlan& plan, const ImageChunk& segment,
                        std::uint32_t) {
  return StorageFwDownloadChunk(ctx, plan.slot, segment.offset, segment.wire.data(),
                                static_cast<std::uint32_t>(segment.wire.size())) != 0;
}

bool RoutedSendSegment(DriveContext* ctx, const DownloadPlan&, const ImageChunk& segment, std::uint32_t) {
  const auto bytes = static_cast<std::uint32_t>(segment.wire.size());
  const NvmeExchange x{FirmwareDownloadCommand(bytes, static_cast<std::uint32_t>(segment.offset)),
                       segment.out(), bytes, kNvmeToDrive};
  return SendOnRoute(ctx, *RouteFor(ctx->interfaceKind), x) != 0;
}

bool IsrtSendSegment(DriveContext* ctx, const DownloadPlan&, const ImageChunk& segment,
                     std::uint32_t imageLength) {
  return IsrtFwDownloadChunk(ctx, segment.wire.data(), static_cast<std::uint32_t>(segment.wire.size()),
                             static_cast<std::uint32_t>(segment.offset), imageLength) != 0;
}

// The commit of the plan's slot after a download, checked against the
// drive's slots where the kind has them.
bool CommitPlan(DriveContext* ctx, const FwTransport& self, const DownloadPlan& plan,
                std::span<char> message) {
  const std::uint32_t cdw10 = nvme::FirmwareCommitCdw10(plan.slot, nvme::kCommitReplaceActivateAtReset);
  if (CommitDownloadedImage(ctx, cdw10, nullptr, message)) return true;
  if (self.commitError != nullptr && (message.empty() || message[0] == 0))
    Message(message, self.commitError, LastErrorCode());
  return false;
}

// --- One commit per kind, judged by its answer ---

CommitResult AtaActivate(DriveContext* ctx, std::uint32_t, std::uint8_t, std::uint8_t*, std::span<char>) {
  return SendVendorCmd(ctx, kActivateMicrocode) ? kCommitActive : kCommitFailed;
}

CommitResult StorageActivate(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t, std::uint8_t* completion16,
                             std::span<char>) {
  return StorageFwActivate(ctx, cdw10, completion16) ? kCommitActive : kCommitFailed;
}

// A Firmware Commit answered "activation requires a reset" has committed.
CommitResult JudgedCommit(int sent, const std::array<std::uint8_t, nvme::kCompletionSize>& completion,
                          std::uint8_t* completion16) {
  if (completion16 != nullptr) std::memcpy(completion16, completion.data(), completion.size());
  if (sent) return kCommitActive;
  const auto status = static_cast<std::uint16_t>(byte_order::GetLe32(&completion[nvme::kCompletionDw3]) >>
                                                 nvme::kCompletionStatusShift);
  return nvme::CommitWaitsForReset(status) ? kCommitAtNextReset : kCommitFailed;
}
CommitResult MiniportActivate(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t,
                              std::uint8_t* completion16, std::span<char>) {
  std::array<std::uint8_t, nvme::kCompletionSize> completion{};
  return JudgedCommit(NvmeMiniFwCommit(ctx, cdw10, completion.data()), completion, completion16);
}
CommitResult BridgeActivate(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t, std::uint8_t* completion16,
                            std::span<char>) {
  std::array<std::uint8_t, nvme::kCompletionSize> completion{};
  return JudgedCommit(BridgeNvmeFwCommit(ctx, cdw10, completion.data()), completion, completion16);
}

// The Intel RST activation names the slot and leaves its outcome text in
// `message`.
CommitResult IsrtActivate(DriveContext* ctx, std::uint32_t, std::uint8_t slot, std::uint8_t*,
                          std::span<char> message) {
  switch (NVMeFwActive_ISRT(ctx, slot, message)) {
    case 1:
      return kCommitActive;
    case 2:
      return kCommitAtNextReset;
    default:
      return kCommitFailed;
  }
}

// The firmware slot log with Identify Controller's FRMW (slot count, slot 1
// read-only), in the form of the firmware information answers.
bool ReadSlotsFromLog(const DriveContext* ctx, FirmwareSlotInfo* info) {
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

bool IsrtReadSlots(const DriveContext* ctx, FirmwareSlotInfo* info) {
  return IsrtFwGetInfo(ctx, info, nullptr);
}

// The kinds' texts differ in a character or two ("errcode:" or "errcode=",
// "send" or "Send"); each keeps its own.
constexpr const char* kAtaSegmentError = "send download code cmd error, errcode:%d";
constexpr const char* kAtaCommitError = "send active cmd error, errcode:%d";
constexpr const char* kNvmeSegmentError = "DownloadScanCode-->Send download cmd error, errcode=%d";
constexpr const char* kIdentifyErrorColon = "DownloadScanCode-->IdentifyDevice error, errcode:%d";
constexpr const char* kIdentifyErrorEquals = "DownloadScanCode-->IdentifyDevice error, errcode=%d";
constexpr const char* kStorageCommitError = "DownloadScanCode-->send active cmd error, errcode:%d";
constexpr const char* kRoutedCommitError = "DownloadScanCode-->Send active cmd error, errcode=%d";
constexpr std::uint32_t kDword = 4;

// One row per kind: prepare, segment, activate, slots, unit, and the texts of
// a refused segment, an unanswered identify and a refused commit (Intel RST:
// the activation's own outcome text, or none).
constexpr FwTransport kAtaTransport{&AtaPrepare, &AtaSendSegment,  &AtaActivate, nullptr,
                                    kBlock,      kAtaSegmentError, nullptr,      kAtaCommitError};
constexpr FwTransport kStorageTransport{
    &StoragePrepare, &StorageSendSegment, &StorageActivate, &StorageFwGetInfo,
    kDword,          kNvmeSegmentError,   nullptr,          kStorageCommitError};
constexpr FwTransport kMiniportTransport{
    &RoutedPrepare, &RoutedSendSegment, &MiniportActivate,   &ReadSlotsFromLog,
    kDword,         kNvmeSegmentError,  kIdentifyErrorColon, kRoutedCommitError};
constexpr FwTransport kBridgeTransport{
    &RoutedPrepare, &RoutedSendSegment, &BridgeActivate,      &ReadSlotsFromLog,
    kDword,         kNvmeSegmentError,  kIdentifyErrorEquals, kRoutedCommitError};
constexpr FwTransport kIsrtTransport{&IsrtPrepare, &IsrtSendSegment,  &IsrtActivate,        &IsrtReadSlots,
                                     kDword,       kNvmeSegmentError, kIdentifyErrorEquals, nullptr};

// The firmware transport of an interface kind; null for a kind without one.
const FwTransport* FwTransportFor(std::uint8_t kind) {
  switch (kind) {
    case IF_SAT:
    case IF_ATA:
      return &kAtaTransport;
    case IF_NVME_STORAGE:
      return &kStorageTransport;
    case IF_NVME_MINIPORT:
      return &kMiniportTransport;
    case IF_NVME_BRIDGE:
      return &kBridgeTransport;
    case IF_NVME_IRST:
      return &kIsrtTransport;
    default:
      return nullptr;
  }
}

// One commit, judged by its answer.
CommitResult CommitOnce(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t slot, std::uint8_t* completion16,
                        std::span<char> message) {
  const FwTransport* transport = FwTransportFor(ctx->interfaceKind);
  return transport != nullptr ? transport->activate(ctx, cdw10, slot, completion16, message) : kCommitFailed;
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
  const FwTransport* transport = FwTransportFor(ctx->interfaceKind);
  if (transport == nullptr) return 0;
  DownloadPlan plan;
  if (!transport->prepare(ctx, *transport, chunkLength, &plan, message)) return 0;
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(image), length);
  const bool sent = SendChunks(bytes, plan.segmentBytes, transport->unit, [&](const ImageChunk& segment) {
    if (transport->sendSegment(ctx, plan, segment, length)) return true;
    Message(message, transport->segmentError, LastErrorCode());
    return false;
  });
  if (!sent) return 0;
  if (activate && !CommitPlan(ctx, *transport, plan, message)) return 0;
  return 1;
}

CommitResult FwCommit(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t slot, std::uint8_t* completion16) {
  if (!DriveUsable(ctx)) return kCommitFailed;
  return CommitOnce(ctx, cdw10, slot, completion16, {});
}

int ReadFirmwareSlots(const DriveContext* ctx, FirmwareSlotInfo* info) {
  if (!DriveUsable(ctx) || info == nullptr) return 0;
  const FwTransport* transport = FwTransportFor(ctx->interfaceKind);
  return transport != nullptr && transport->readSlots != nullptr ? transport->readSlots(ctx, info) : 0;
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
  const sat::Cdb12 cdb =
      sat::EncodeCdb12(sat::Byte1(sat::kProtocolPioOut, false), sat::kBlocksToDevice,
                       ata::DownloadMicrocodeRegisters(ata::kDownloadSegmented, blocks, blockOffset));
  return ExecTaskfileCommand(ctx, false, cdb.data(), cdb.size(), const_cast<void*>(data),
                             static_cast<std::uint32_t>(blocks) * kBlock) == DeviceOutcome::kDone
             ? 1
             : 2;
}
