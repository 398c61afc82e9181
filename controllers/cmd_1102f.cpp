/*
 * Carries out the package and image updates for the 1102_F family. A package update loads the
 * package and reads the ATA revision. It then authorizes and reads the firmware-information block,
 * whose flag, name and version choose the first fitting entry. That entry's image gets its
 * checksum byte set, is downloaded, has its new revision recorded and, if the entry asks, is
 * activated. The image update only wraps MicroCodeDownload between BeginImageUpdate and
 * EndImageUpdate. GetFwVersion reads the same information block but skips authorization.
 */
#include "controllers/cmd_1102f.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "controllers/family_shared.h"
#include "controllers/sector_family.h"
#include "device/authorize.h"
#include "device/nvme_paths.h"
#include "device/sector_protocol.h"
#include "device/std_download.h"
#include "device/vendor_channel.h"
#include "package/package_format.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kSector = cmdset::kSectorSize;

// Firmware-information block.
constexpr std::uint32_t kFwInfoSize = cmdset::kFwInfoSize;
constexpr std::string_view kInfoFlag = "ZO1102_F";  // bytes 0-7
constexpr std::size_t kVersionAt = 9;
constexpr std::size_t kVersionLength = 12;
constexpr std::size_t kFwNameAt = 52;
constexpr std::size_t kFwNameLength = 8;
constexpr std::size_t kFwNameBuffer = 32;
// Keeps the version field before the name field, and both before the writable area's offset.
static_assert(kVersionAt + kVersionLength <= kFwNameAt &&
              kFwNameAt + kFwNameLength <= cmdset::kFwInfoWritableAt);

// Entries of the family carry this controller name (6 characters compared).
constexpr std::string_view kEntryTag = "ZO1102";

// Activation: FAh / A4h, offset 1, one sector from the drive.
constexpr std::uint32_t kActivateOffset = 1;
constexpr std::uint32_t kActivateDelayMs = 1000;
constexpr std::uint32_t kActivatedSettleMs = 3000;

// An image too short for the checksum rule.
constexpr int kResultBadImage = 1;

// What the procedure reads from the firmware information. Texts are
// NUL-terminated.
struct FirmwareIdentity {
  // Holds exactly the 8 flag bytes with no room for a terminator; it is only ever compared by
  // length with memcmp, never read as a C string.
  char flag[kInfoFlag.size()] = {};
  char version[kVersionLength + 1] = {};
  char name[kFwNameBuffer] = {};
};

// The arrays start zeroed and are one byte or more longer than what is copied, so version (12 of
// 13) and name (8 of 32) stay terminated. `info` must hold at least 60 bytes (52 + 8).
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
  // An empty name fits no entry, and a name longer than the whole name list cannot be found in it,
  // so both are rejected before the search.
  if (fwName.empty() || fwName.size() > names.size() || names.find(fwName) == std::string_view::npos)
    return false;
  return cmdset::EntryAcceptsVersion(entry, trimmedVersion);
}

// The first fitting entry among the loaded ones.
std::optional<std::size_t> SelectEntry(const LoadedPackage& package, const FirmwareIdentity& id) {
  // Copying all 13 bytes brings the terminator along, so TrimBlanks works on a terminated text
  // while id.version keeps its blanks for other uses.
  char version[kVersionLength + 1];
  std::memcpy(version, id.version, sizeof version);
  TrimBlanks(version);
  return package.FindEntry([&](const std::uint8_t* entry) { return EntryFits(entry, id.name, version); });
}

// The vendor command after which the new firmware runs at once.
bool Activate(DriveContext* drive) {
  std::array<std::uint8_t, kSector> answer{};
  // The drive's answer sector is read and thrown away; only a non-zero result from
  // SendVendorCmdAlt counts as activated.
  return SendVendorCmdAlt(drive, {.command = kVendorCmdReadAlt,
                                  .subCode = kVendorSubActivate,
                                  .offset = kActivateOffset,
                                  .buffer = answer.data(),
                                  .sectors = 1}) != 0;
}

// Steps after the package was loaded.
int UpdateLoaded(CPrivateCmd1102_F& self, LoadedPackage& package, std::uint32_t mode) {
  DriveContext* drive = self.drive;
  if (!self.GetFwRevision()) {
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
  // The first 8 bytes must equal "ZO1102_F", or the block is not taken as this family's
  // information and no entry is searched.
  if (std::memcmp(id.flag, kInfoFlag.data(), kInfoFlag.size()) != 0) {
    LogPrintf("Error: fw information flag error.\n");
    return kUpdateQueryFailed;
  }

  const auto selected = SelectEntry(package, id);
  if (!selected) {
    LogPrintf("Error: %d update file can not update current fw(Current fname=%s,fwRever=%s).\n",
              kUpdateNoEntry, id.name, self.revisionText);
    return kUpdateNoEntry;
  }
  const PackageEntry entry(package.Entry(*selected));
  // An entry whose image the package cannot supply is reported as an invalid package, not as a
  // missing entry.
  const auto inPackage = package.Image(entry.bytes());
  if (!inPackage) {
    cmdset::PrintReadUpdateFileError(kPackageInvalid, false);
    return kPackageInvalid;
  }
  const std::span<std::uint8_t> image = *inPackage;
  // The span points into the loaded package's buffer, so the checksum byte is written into the
  // package copy itself, right before that copy is downloaded.
  if (!SetImageChecksum(image)) {
    LogPrintf("Error:%d image of %u bytes is too short for its checksum byte.\n", kResultBadImage,
              entry.imageLength());
    return kResultBadImage;
  }
  if (!MicroCodeDownload(drive, image.data(), static_cast<std::uint32_t>(image.size()), mode)) {
    LogPrintf("Error:Update code %d error.\n", 0);
    return kUpdateWriteFailed;
  }
  // Authorize again, write the writable area back with the new revision
  // and read it back.
  if (!cmdset::RecordFwRevision(drive, entry.newFwReverBytes())) return kUpdateRecordFailed;

  // When the entry does not ask for activation, the run ends here with plain success after the
  // revision is recorded.
  if (entry.activateAfterUpdate() == 0) return kUpdateOk;
  platform::Sleep(kActivateDelayMs);
  // The firmware starts only on a successful activation; otherwise it
  // starts with the next power cycle, which the run's notice asks for.
  if (!Activate(drive)) return kUpdateOk;
  // After a successful activation the run waits 3 seconds before reporting the firmware as active.
  platform::Sleep(kActivatedSettleMs);
  return kUpdateOkActive;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

char* CPrivateCmd1102_F::GetFwRevision() { return cmdset::ReadAtaFwRevision(drive, revisionText, 0); }

// Unlike the package path, this read is not preceded by authorization. At most 12 characters are
// taken, and versionText is zeroed first so a shorter text stays terminated.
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

int CPrivateCmd1102_F::UpdateFromPackage(const char* pkgPath, std::uint32_t mode) {
  LoadedPackage package;
  if (const std::uint8_t code = cmdset::LoadUpdatePackage(package, pkgPath, false)) return code;
  // The package is loaded before the drive is checked, so a bad package is reported even when no
  // drive is attached.
  if (!drive) return kUpdateQueryFailed;
  return UpdateLoaded(*this, package, mode);
}

// ---------------------------------------------------------------------------
// Image update
// ---------------------------------------------------------------------------

int CPrivateCmd1102_F::UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode,
                                       std::uint32_t /*zero1*/, std::uint32_t /*zero2*/,
                                       std::uint8_t /*flag*/) {
  if (!drive) return -1;
  cmdset::BeginImageUpdate(drive, nullptr);
  // A null image gives a size of 0. The image goes down as given, with no authorization, entry
  // check or checksum step.
  const bool written = MicroCodeDownload(drive, image, image ? size : 0, mode);
  return cmdset::EndImageUpdate(drive, nullptr, written ? 0 : -1);
}
