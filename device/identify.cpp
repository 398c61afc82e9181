// Identification on every transport; see identify.h.
#include "device/identify.h"

#include <utility>

#include "device/nvme_route.h"
#include "device/vendor_channel.h"
#include "platform/drive_wire.h"

bool IdentifyDevice(const DriveContext* ctx, void* buffer, std::uint32_t cns) {
  if (!DriveUsable(ctx) || buffer == nullptr) return false;
  if (ctx->interfaceKind == IF_SAT || ctx->interfaceKind == IF_ATA) {
    // Through the vendor channel, so that it takes the same taskfile or SAT
    // form as every other command of the drive.
    return SendVendorCmd(ctx, {.command = ata::kCmdIdentify,
                               .buffer = buffer,
                               .sectors = 1,
                               .direction = kVendorDirFromDrive,
                               .features = kVendorFeatures,
                               .device = ata::kDeviceLba,
                               .timeout = kVendorTimeout,
                               .retries = kVendorRetries});
  }
  return NvmeIdentify(ctx, buffer, cns);
}

std::uint32_t SwapBytePairs(void* buffer, std::uint32_t length) {
  if (buffer == nullptr) return 0;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t covered = length & ~1u;
  for (std::uint32_t i = 0; i < covered; i += 2) std::swap(bytes[i], bytes[i + 1]);
  return covered;
}
