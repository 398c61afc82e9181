/*
 * Two NVMe queries that fill the caller's text buffer: the firmware revision from Identify
 * Controller and the vendor version from the firmware-information block. Each reads into a zeroed
 * scratch vector and copies raw bytes, without trimming or terminating them.
 */
#include "controllers/nvme_queries.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "device/nvme_paths.h"
#include "device/vendor_channel.h"

namespace {

constexpr std::uint32_t kFirmwareInfoSize = 4096;
constexpr std::size_t kFirmwareInfoVersion = 12;  // version text in the first protected region
constexpr std::size_t kFirmwareVersionLength = 12;

}  // namespace

char* ReadNvmeFwRevision(DriveContext* drive, std::span<char, 9> revisionText) {
  std::vector<std::uint8_t> identify(nvme::kIdentifySize, 0);
  // A failed identify returns null without a message.
  if (!IdentifyDevice(drive, identify.data(), nvme::kCnsController)) return nullptr;
  std::memcpy(revisionText.data(), identify.data() + nvme::kIdFr, nvme::kIdFrSize);
  return revisionText.data();
}

char* ReadVendorFwVersion(DriveContext* drive, std::span<char, 16> versionText) {
  std::vector<std::uint8_t> info(kFirmwareInfoSize, 0);
  if (!GetFirmwareInfo(drive, info.data(), kFirmwareInfoSize)) return nullptr;
  // Only 12 of the 16 bytes are written, so any terminator must come from the caller's buffer.
  std::memcpy(versionText.data(), info.data() + kFirmwareInfoVersion, kFirmwareVersionLength);
  return versionText.data();
}
