#include "controllers/cmd_1102f.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "common/console.h"
#include "device/authorize.h"
#include "device/nvme_paths.h"
#include "device/sector_protocol.h"
#include "device/std_download.h"
#include "device/vendor_channel.h"
#include "package/package_format.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kSector = 512;

// Identification: IDENTIFY DEVICE words 23-26 hold the firmware revision.
constexpr std::size_t kAtaRevisionAt = 46;
constexpr std::size_t kRevisionLength = 8;

// Firmware-information block.
constexpr std::uint32_t kFwInfoSize = 512;
constexpr std::string_view kInfoFlag = "ZO1102_F";  // bytes 0-7
constexpr std::size_t kVersionAt = 9;
constexpr std::size_t kVersionLength = 12;
constexpr std::size_t kFwNameAt = 52;
constexpr std::size_t kFwNameLength = 8;
constexpr std::size_t kFwNameBuffer = 32;
constexpr std::size_t kWritableAt = 192;  // written back with the new revision
constexpr std::size_t kWritableSize = 132;
constexpr std::size_t kRevisionInWritable = 20;  // block byte 212
static_assert(kWritableAt + kWritableSize <= kFwInfoSize);
static_assert(kVersionAt + kVersionLength <= kFwNameAt && kFwNameAt + kFwNameLength <= kWritableAt);

// Entries of the family carry this controller name (6 characters compared).
constexpr std::string_view kEntryTag = "ZO1102";

// Micro-code download.
constexpr std::uint32_t kDefaultTransferBlocks = 8;  // 4 KiB
constexpr std::uint32_t kMaxBlocks = 0xFFFF;         // block offsets travel in 16 bits
constexpr int kProgressShownBelow = 90;
constexpr int kProgressDone = 100;

// Activation: FAh / A4h, offset 1, one sector from the drive.
constexpr std::uint32_t kActivateOffset = 1;
constexpr std::uint32_t kActivateDelayMs = 1000;
constexpr std::uint32_t kActivatedSettleMs = 3000;

// An image too short for the checksum rule.
constexpr int kResultBadImage = 1;
constexpr std::uint32_t kMinImageLength = 2;

bool EqualsIgnoreCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// What the procedure reads from the firmware information. Texts are
// NUL-terminated.
struct FirmwareIdentity {
  char flag[kInfoFlag.size()] = {};
  char version[kVersionLength + 1] = {};
  char name[kFwNameBuffer] = {};
};

FirmwareIdentity IdentityOf(const std::uint8_t* info) {
  FirmwareIdentity id;
  std::memcpy(id.flag, info, sizeof id.flag);
  std::memcpy(id.version, info + kVersionAt, kVersionLength);
  std::memcpy(id.name, info + kFwNameAt, kFwNameLength);
  return id;
}

// The entry is one of the family's and was built for this firmware name
// and running version.
bool EntryFits(const std::uint8_t* entryBytes, const char* name, const char* trimmedVersion) {
  const PackageEntry entry(entryBytes);
  if (std::memcmp(entryBytes + pkgfmt::kCtrlNameOffset, kEntryTag.data(), kEntryTag.size()) != 0)
    return false;
  const std::string_view fwName(name);
  const std::string_view names = entry.flashNames();
  if (fwName.empty() || fwName.size() > names.size() || names.find(fwName) == std::string_view::npos)
    return false;
  return EntryAcceptsVersion(entryBytes, trimmedVersion);
}

// The first fitting entry among the loaded ones, or null.
const std::uint8_t* SelectEntry(std::span<const std::uint8_t> entryArea, std::uint32_t entryCount,
                                const FirmwareIdentity& id) {
  char version[kVersionLength + 1];
  std::memcpy(version, id.version, sizeof version);
  TrimBlanks(version);
  const std::size_t count = std::min<std::size_t>(entryCount, kMaxPackageEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = entryArea.data() + i * kPackageEntrySize;
    if (EntryFits(entry, id.name, version)) return entry;
  }
  return nullptr;
}

// Steps 11 to 14: authorize again, write the writable area back with the
// new revision and read it back. 0, or 9 after printing the line.
int RecordRevision(DriveContext* drive, const std::uint8_t* newRevision) {
  if (!CmdAuthorize(drive)) {
    LogPrintf("Error:Modify Authorize error.\n");
    return kUpdateRecordFailed;
  }
  std::vector<std::uint8_t> block(kFwInfoSize, 0);
  if (!GetFirmwareInfo(drive, block.data(), kFwInfoSize)) {
    LogPrintf("Error:Get firmware information error.\n");
    return kUpdateRecordFailed;
  }
  std::array<std::uint8_t, kWritableSize> area;
  std::memcpy(area.data(), block.data() + kWritableAt, kWritableSize);
  std::memcpy(area.data() + kRevisionInWritable, newRevision, kRevisionLength);
  std::fill(block.begin() + kWritableSize, block.end(), 0);
  std::memcpy(block.data(), area.data(), kWritableSize);
  if (!SetFwRever(drive, block.data(), kFwInfoSize)) {
    LogPrintf("Error:Set FwRever error.\n");
    return kUpdateRecordFailed;
  }
  std::fill(block.begin(), block.end(), 0);
  if (!GetFirmwareInfo(drive, block.data(), kFwInfoSize)) {
    LogPrintf("Error:Get firmware information error.\n");
    return kUpdateRecordFailed;
  }
  if (!std::equal(area.begin(), area.end(), block.begin() + kWritableAt)) {
    LogPrintf("Error:Set FwRever error.\n");
    return kUpdateRecordFailed;
  }
  return 0;
}

// The vendor command after which the new firmware runs at once.
bool Activate(DriveContext* drive) {
  std::array<std::uint8_t, kSector> answer{};
  return SendVendorCmdAlt(drive, kVendorCmdReadAlt, kVendorSubActivate, kActivateOffset, answer.data(), 1,
                          kVendorDirFromDrive, 0xD0, 0xE0, 10, 4) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the sector-protocol family
// ---------------------------------------------------------------------------

std::uint8_t LoadedPackageFile::Load(const char* path) {
  std::uint8_t* raw = nullptr;
  const std::uint8_t code = LoadPackageFile(path, &raw, &length, entryArea.data(), &entryCount, &headerValue);
  buffer.reset(raw);
  if (!buffer) length = 0;
  return code;
}

bool SetImageChecksum(std::span<std::uint8_t> image) {
  if (image.size() < kMinImageLength) return false;
  const auto summed = static_cast<std::uint32_t>(image.size() - 2);
  image.back() = ByteSumComplement(image.data(), summed);
  return true;
}

bool EntryAcceptsVersion(const std::uint8_t* entryBytes, const char* trimmedVersion) {
  const PackageEntry entry(entryBytes);
  const std::size_t width = entry.versionNameWidth();
  const std::size_t count = std::min<std::size_t>(entry.versionNameCount(), entry.versionNameCapacity());
  for (std::size_t i = 0; i < count; ++i) {
    char name[17] = {};
    std::memcpy(name, entry.versionNameSlot(i), width);
    TrimBlanks(name);
    if (EqualsIgnoreCase(name, trimmedVersion)) return true;
  }
  return false;
}

bool MicroCodeDownload(DriveContext* drive, const std::uint8_t* data, std::uint32_t length,
                       std::uint32_t mode) {
  // A transfer size below one block (or one whose block count does not fit
  // the 16-bit count) would never finish a transfer: the default applies.
  std::uint32_t perTransfer = mode / kSector;
  if (perTransfer == 0 || perTransfer > kMaxBlocks) perTransfer = kDefaultTransferBlocks;
  const std::uint64_t blocks = (static_cast<std::uint64_t>(length) + kSector - 1) / kSector;
  if (data == nullptr || blocks == 0) {
    LogPrintf("Error:the image is empty.\n");
    return false;
  }
  // Block offsets travel in 16 bits: a longer image cannot be addressed
  // whole, and a cut one must not be reported as written.
  if (blocks > kMaxBlocks) {
    LogPrintf("Error:image of %u bytes is too long for the download.\n", length);
    return false;
  }
  const auto total = static_cast<std::uint32_t>(blocks);

  // The last transfer may be a partial block: it goes zero-padded.
  std::vector<std::uint8_t> transfer(static_cast<std::size_t>(perTransfer) * kSector);
  LogPrintf("update progress:%02d%%", 0);
  std::uint32_t remaining = total;
  std::uint32_t sent = 0;
  while (remaining > 0) {
    const std::uint32_t count = std::min(perTransfer, remaining);
    const std::size_t offset = static_cast<std::size_t>(sent) * kSector;
    const std::size_t bytes =
        std::min<std::size_t>(static_cast<std::size_t>(count) * kSector, length - offset);
    std::fill(transfer.begin(), transfer.end(), 0);
    std::memcpy(transfer.data(), data + offset, bytes);
    if (VC_STD_DownloadMicroCode(drive, transfer.data(), static_cast<std::uint16_t>(count),
                                 static_cast<std::uint16_t>(sent)) != 1) {
      const int at = static_cast<int>(offset);
      if (count < remaining)
        LogPrintf("FAILED(VC_STD_DownloadMicroCode), dwBufferOffset = %d\r\n", at);
      else
        LogPrintf("FAILED(LAST_RUN(VC_STD_DownloadMicroCode)[0]), dwBufferOffset = %d\r\n", at);
      return false;
    }
    remaining -= count;
    sent += count;
    const int progress = static_cast<int>((total - remaining) * 100 / total);
    if (progress < kProgressShownBelow) LogPrintf("\rupdate progress:%02d%%", progress);
  }
  LogPrintf("\rupdate progress:%02d%%", kProgressDone);
  LogPrintf("\n");
  return true;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

char* CPrivateCmd1102_F::GetFwRevision() {
  if (!drive) return nullptr;
  std::array<std::uint8_t, kSector> identify{};
  if (!IdentifyDevice(drive, identify.data(), 0, 0)) return nullptr;
  std::memcpy(revisionText, identify.data() + kAtaRevisionAt, kRevisionLength);
  // ATA strings keep the first character of each pair in the high byte.
  SwapBytePairs(revisionText, kRevisionLength);
  return revisionText;
}

char* CPrivateCmd1102_F::GetFwVersion() {
  if (!drive) return nullptr;
  std::vector<std::uint8_t> info(kFwInfoSize, 0);
  if (!GetFirmwareInfo(drive, info.data(), kFwInfoSize)) {
    LogPrintf("Error:Get firmware information error.\n");
    return nullptr;
  }
  const char* version = reinterpret_cast<const char*>(info.data() + kVersionAt);
  std::memset(versionText, 0, sizeof versionText);
  std::memcpy(versionText, version, strnlen(version, kVersionLength));
  return versionText;
}

// ---------------------------------------------------------------------------
// Package procedure
// ---------------------------------------------------------------------------

int CPrivateCmd1102_F::UpdateLoaded(std::span<std::uint8_t> package, std::span<const std::uint8_t> entryArea,
                                    std::uint32_t entryCount, std::uint32_t mode) {
  if (!GetFwRevision()) {
    LogPrintf("Error:Get firmware reversion error.\n");
    return kUpdateQueryFailed;
  }
  SetVendorFeature(drive, true);  // older firmware ignores it
  if (!CmdAuthorize(drive)) {
    LogPrintf("Error:Cmd Authorize error.\n");
    return kUpdateQueryFailed;
  }
  std::vector<std::uint8_t> info(kFwInfoSize, 0);
  if (!GetFirmwareInfo(drive, info.data(), kFwInfoSize)) {
    LogPrintf("Error:Get firmware information error.\n");
    return kUpdateQueryFailed;
  }
  const FirmwareIdentity id = IdentityOf(info.data());
  if (std::memcmp(id.flag, kInfoFlag.data(), kInfoFlag.size()) != 0) {
    LogPrintf("Error: fw information flag error.\n");
    return kUpdateQueryFailed;
  }

  const std::uint8_t* entryBytes = SelectEntry(entryArea, entryCount, id);
  if (!entryBytes) {
    LogPrintf("Error: %d update file can not update current fw(Current fname=%s,fwRever=%s).\n",
              kUpdateNoEntry, id.name, revisionText);
    return kUpdateNoEntry;
  }
  const PackageEntry entry(entryBytes);
  const std::uint64_t end = static_cast<std::uint64_t>(entry.imageOffset()) + entry.imageLength();
  if (end > package.size()) {
    LogPrintf("Error:%d Read Update file error.\n", kPackageInvalid);
    return kPackageInvalid;
  }
  const std::span<std::uint8_t> image = package.subspan(entry.imageOffset(), entry.imageLength());
  if (!SetImageChecksum(image)) {
    LogPrintf("Error:%d image of %u bytes is too short for its checksum byte.\n", kResultBadImage,
              entry.imageLength());
    return kResultBadImage;
  }
  if (!MicroCodeDownload(drive, image.data(), static_cast<std::uint32_t>(image.size()), mode)) {
    LogPrintf("Error:Update code %d error.\n", 0);
    return kUpdateWriteFailed;
  }
  if (const int result = RecordRevision(drive, entry.newFwReverBytes())) return result;

  if (entry.activateAfterUpdate() == 0) return kUpdateOk;
  platform::Sleep(kActivateDelayMs);
  // The firmware starts only on a successful activation; otherwise it
  // starts with the next power cycle, which the run's notice asks for.
  if (!Activate(drive)) return kUpdateOk;
  platform::Sleep(kActivatedSettleMs);
  return kUpdateOkActive;
}

int CPrivateCmd1102_F::UpdateFromPackage(const char* pkgPath, std::uint32_t mode) {
  LoadedPackageFile package;
  const std::uint8_t code = package.Load(pkgPath);
  if (code != kPackageLoaded) {
    LogPrintf("Error:%d Read Update file error.\n", code);
    return code;
  }
  if (!drive) return kUpdateQueryFailed;
  return UpdateLoaded(package.Bytes(), package.entryArea, package.entryCount, mode);
}

// ---------------------------------------------------------------------------
// Image update
// ---------------------------------------------------------------------------

int CPrivateCmd1102_F::UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode,
                                       std::uint32_t /*zero1*/, std::uint32_t /*zero2*/,
                                       std::uint8_t /*flag*/) {
  if (!drive) return -1;
  LogPrintf("Update Fw to %s...\n", drive->controllerName);
  const bool written = MicroCodeDownload(drive, image, image ? size : 0, mode);
  LogPrintf("Update Fw to %s end\n", drive->controllerName);
  return written ? 0 : -1;
}
