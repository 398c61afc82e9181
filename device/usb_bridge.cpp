// The USB-bridge NVMe tunnel; see usb_bridge.h.
#include "device/usb_bridge.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "device/passthrough.h"
#include "platform/platform.h"

namespace {

using BridgeBlock = std::array<std::uint8_t, kBridgeBlockSize>;

// Block: "NVME", the command at 8, the completion entry at 8 too.
constexpr char kBridgeSignature[4] = {'N', 'V', 'M', 'E'};
constexpr std::size_t kBridgeEntry = 8;
constexpr std::uint32_t kBridgeMaxTransfer = 0xFFFFFF;  // 24-bit CDB length
constexpr std::uint8_t kBridgeOpcode = 0xA1;
constexpr std::uint8_t kBridgeAdminQueue = 0x80;  // CDB byte 1, bit 7

enum BridgePhase : std::uint8_t {
  kPhaseCommand = 0x0,
  kPhaseNoData = 0x1,
  kPhaseDataIn = 0x2,
  kPhaseDataOut = 0x3,
  kPhaseCompletion = 0xF,
};

bool BridgePhaseCommand(const DriveContext* ctx, bool admin, BridgePhase phase, void* buffer,
                        std::uint32_t length, std::uint32_t timeoutSeconds) {
  std::uint8_t cdb[16] = {};
  cdb[0] = kBridgeOpcode;
  cdb[1] = static_cast<std::uint8_t>((admin ? kBridgeAdminQueue : 0x00) | phase);
  cdb[3] = static_cast<std::uint8_t>(length >> 16);  // transfer length, big-endian
  cdb[4] = static_cast<std::uint8_t>(length >> 8);
  cdb[5] = static_cast<std::uint8_t>(length);
  const bool out = phase == kPhaseCommand || phase == kPhaseDataOut;
  return out ? ScsiCommandOut(ctx, cdb, 16, buffer, length, timeoutSeconds)
             : ScsiCommandIn(ctx, cdb, 16, buffer, length, timeoutSeconds);
}

// The three phases for a complete block.
bool RunBlock(const DriveContext* ctx, BridgeBlock& work, const NvmeExchange& x,
              std::uint32_t timeoutSeconds) {
  if (!NvmeExchangeValid(ctx, x)) return false;
  if (x.length > kBridgeMaxTransfer) return false;
  const bool admin = x.queue == 0;
  if (!BridgePhaseCommand(ctx, admin, kPhaseCommand, work.data(), kBridgeBlockSize, timeoutSeconds))
    return false;

  bool dataSent;
  if (x.direction == kNvmeFromDrive && x.length != 0) {
    dataSent = BridgePhaseCommand(ctx, admin, kPhaseDataIn, x.data, x.length, timeoutSeconds);
  } else if (x.direction == kNvmeToDrive && x.length != 0) {
    dataSent = BridgePhaseCommand(ctx, admin, kPhaseDataOut, x.data, x.length, timeoutSeconds);
  } else {
    dataSent = BridgePhaseCommand(ctx, admin, kPhaseNoData, nullptr, 0, timeoutSeconds);
  }
  if (!dataSent) return false;

  work.fill(0);
  if (!BridgePhaseCommand(ctx, admin, kPhaseCompletion, work.data(), kBridgeBlockSize, timeoutSeconds)) {
    return false;
  }
  // The bridge reports the drive's answer only in the completion block: a
  // failure there is the drive's, whatever an earlier request left behind.
  if (std::memcmp(work.data(), kBridgeSignature, sizeof kBridgeSignature) != 0) {
    platform::SetFailure(platform::kErrorIoDevice);
    return false;
  }
  const std::uint8_t* entry = &work[kBridgeEntry];
  if (x.completion != nullptr) std::memcpy(x.completion, entry, nvme::kCompletionSize);
  if ((byte_order::GetLe32(entry + nvme::kCompletionDw3) >> nvme::kCompletionStatusShift) != 0) {
    platform::SetFailure(platform::kErrorIoDevice);
    return false;
  }
  return true;
}

}  // namespace

bool SendBridgeCommand(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds) {
  BridgeBlock block{};
  std::memcpy(block.data(), kBridgeSignature, sizeof kBridgeSignature);
  // The bridge takes CDW0, NSID and CDW10-CDW15; the dwords in between
  // (metadata and data pointers) are its own business.
  std::memcpy(&block[kBridgeEntry], &x.command[nvme::kCdw0], nvme::kNsid + 4);
  std::memcpy(&block[kBridgeEntry + nvme::kCdw10], &x.command[nvme::kCdw10],
              nvme::kCommandSize - nvme::kCdw10);
  return RunBlock(ctx, block, x, timeoutSeconds);
}
