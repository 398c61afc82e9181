#include "controllers/cmd_1202.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "controllers/family_shared.h"
#include "controllers/nvme_queries.h"
#include "device/authorize.h"
#include "device/controller_traits.h"
#include "device/image_chunks.h"
#include "device/nvme_paths.h"
#include "device/nvme_vendor.h"
#include "device/tea.h"
#include "device/vendor_channel.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "settings.h"

namespace {

// Controller types of the family.
constexpr std::uint8_t kTypeTK1202 = ctrl::kTK1202;
constexpr std::uint8_t kTypeTK1602 = ctrl::kTK1602;
constexpr std::uint8_t kTypeDM1602 = ctrl::kDM1602;

// Family names in package entries and the markers of the information texts.
constexpr std::string_view kFamilyDM1202 = "DM1202";
constexpr std::string_view kFamilyTK1202 = "TK1202";
constexpr std::string_view kFamilyTK1602 = "TK1602";
constexpr std::string_view kFamilyDM1602 = "DM1602";
constexpr std::string_view kMarkerDM1202 = "DM1202";
constexpr std::string_view kMarkerZized = "ZIZED";

// Drive information: log page C1h. The DM1202 form of the text starts in a
// fixed window; the ZIZED form may start anywhere in the page.
constexpr std::uint8_t kInfoLogId = 0xC1;
constexpr std::uint32_t kInfoLogSize = 4096;
constexpr std::size_t kDM1202LogFirst = 416;
constexpr std::size_t kDM1202LogLast = 495;
constexpr std::size_t kInfoTextSize = 128;  // 127 characters and a terminator
constexpr std::size_t kZizedVersionAt = 16, kZizedVersionLength = 4;
constexpr std::size_t kInfoVersionAt = 12, kInfoVersionLength = 12;
constexpr std::size_t kCompareTextAt = 14, kCompareTextLength = 6;
constexpr std::size_t kFlashNameLength = 8;

// DM1602 drives: firmware-information block (after authorization).
constexpr std::uint32_t kDM1602FwInfoSize = 512;
constexpr std::size_t kFwInfoVersionAt = 12, kFwInfoVersionLength = 12;
constexpr std::size_t kFwInfoFlashNameAt = 480;

// Image information block: where each family's image carries it.
constexpr std::size_t kImageInfoSize = 128;
constexpr std::size_t kDM1202ImageFirst = 4512, kDM1202ImageLast = 4591;
constexpr std::size_t kZizedImageFirst = 4096, kZizedImageLast = 5119;

// Transfers of the standard and the vendor download.
constexpr std::uint32_t kTransferSize = 4096;
constexpr std::uint32_t kSectorSize = cmdset::kSectorSize;
constexpr std::uint32_t kDwordOffsetPerTransfer = kTransferSize / 4;
constexpr std::uint32_t kStandardSettleMs = 200;
constexpr std::uint32_t kVendorSettleMs = 1000;

// Parameters of the vendor commit (code 45h).
constexpr std::uint8_t kVcCommitSlot = 1;
constexpr std::uint8_t kVcCommitNextReset = 1;
constexpr std::uint8_t kVcCommitNow = 3;

constexpr int kResultImageRefused = 1;  // information block does not fit the drive

// Package procedure progress milestones.
constexpr int kProgressLoaded = 10;
constexpr int kProgressIdentified = 40;
constexpr int kProgressChecked = 80;
constexpr int kProgressDone = 100;

bool StartsWith(const char* text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Family of an entry: its first six characters.
bool EntryFamilyIs(const PackageEntry& entry, std::string_view family) {
  return std::strncmp(reinterpret_cast<const char*>(entry.bytes() + pkgfmt::kCtrlNameOffset), family.data(),
                      family.size()) == 0;
}

// First offset from `first` to `last` (inclusive) at which `marker` lies
// completely inside `data`.
std::optional<std::size_t> FindMarker(std::span<const std::uint8_t> data, std::size_t first, std::size_t last,
                                      std::string_view marker) {
  if (data.size() < marker.size()) return std::nullopt;
  last = std::min(last, data.size() - marker.size());
  for (std::size_t at = first; at <= last; ++at)
    if (std::memcmp(data.data() + at, marker.data(), marker.size()) == 0) return at;
  return std::nullopt;
}

// What the package procedure knows about the drive. All texts are
// NUL-terminated.
struct DriveIdentity {
  char flashName[16] = {};
  char version[16] = {};
  char info[kInfoTextSize] = {};  // empty for DM1602 drives
  char compare[kCompareTextLength + 1] = {};
};

// DM1602 drives: authorize, then the firmware-information block. Returns 0
// or the result code after printing its line.
int ReadIdentityFromFirmwareInfo(DriveContext* drive, DriveIdentity* id) {
  if (!CmdAuthorize(drive)) {
    LogPrintf("\nError:Cmd Authorize error.\n");
    return kUpdateQueryFailed;
  }
  std::vector<std::uint8_t> info(kDM1602FwInfoSize, 0);
  if (!GetFirmwareInfo(drive, info.data(), kDM1602FwInfoSize)) {
    LogPrintf("\nError:Get firmware reversion error.\n");
    return kUpdateQueryFailed;
  }
  std::memcpy(id->version, info.data() + kFwInfoVersionAt, kFwInfoVersionLength);
  std::memcpy(id->flashName, info.data() + kFwInfoFlashNameAt, kFlashNameLength);
  return 0;
}

// The other types: the information text of log page C1h.
int ReadIdentityFromLogPage(DriveContext* drive, DriveIdentity* id) {
  std::vector<std::uint8_t> page(kInfoLogSize, 0);
  std::optional<std::size_t> hit;
  if (NvmeGetLogPage(drive, page.data(), kInfoLogSize, kInfoLogId, 0, 0, 0, nullptr)) {
    hit = FindMarker(page, kDM1202LogFirst, kDM1202LogLast, kMarkerDM1202);
    if (!hit) hit = FindMarker(page, 0, page.size(), kMarkerZized);
  }
  if (!hit) {
    LogPrintf("\nError:%d Read fw info error.\n", kUpdateQueryFailed);
    return kUpdateQueryFailed;
  }
  const char* text = reinterpret_cast<const char*>(page.data() + *hit);
  const std::size_t length = strnlen(text, std::min(kInfoTextSize - 1, page.size() - *hit));
  std::memcpy(id->info, text, length);

  // The rest of `info` is zero, so fixed positions past a short text read
  // as empty.
  if (StartsWith(id->info, kMarkerZized))
    std::memcpy(id->version, id->info + kZizedVersionAt, kZizedVersionLength);
  else
    std::memcpy(id->version, id->info + kInfoVersionAt, kInfoVersionLength);
  // A text too short to end in a flash name leaves it empty, which no entry
  // accepts.
  if (length >= kFlashNameLength)
    std::memcpy(id->flashName, id->info + length - kFlashNameLength, kFlashNameLength);
  std::memcpy(id->compare, id->info + kCompareTextAt, kCompareTextLength);
  return 0;
}

bool FamilyFitsController(const PackageEntry& entry, std::uint8_t controllerType) {
  switch (controllerType) {
    case kTypeTK1202:
      return EntryFamilyIs(entry, kFamilyDM1202) || EntryFamilyIs(entry, kFamilyTK1202);
    case kTypeTK1602:
      return EntryFamilyIs(entry, kFamilyTK1602);
    case kTypeDM1602:
      return EntryFamilyIs(entry, kFamilyDM1602);
    default:
      return true;
  }
}

// The entry fits the controller, names the drive's flash, and one of its
// version names, trimmed, equals the drive's version text or its compare
// text (case-insensitive).
bool EntryFits(const PackageEntry& entry, std::uint8_t controllerType, const DriveIdentity& id) {
  if (!FamilyFitsController(entry, controllerType)) return false;
  const std::string_view flashName(id.flashName);
  if (flashName.empty() || entry.flashNames().find(flashName) == std::string_view::npos) return false;
  return cmdset::EntryAcceptsVersion(entry, id.version, id.compare);
}

// Where an entry's image keeps its information block.
struct InfoBlockPlace {
  std::string_view marker;
  std::size_t first;
  std::size_t last;
};
InfoBlockPlace InfoBlockPlaceOf(const PackageEntry& entry) {
  if (EntryFamilyIs(entry, kFamilyDM1202)) return {kMarkerDM1202, kDM1202ImageFirst, kDM1202ImageLast};
  return {kMarkerZized, kZizedImageFirst, kZizedImageLast};
}

// Copies the 128-byte block from the first marker in `image` (zero-filled
// past the image end); all zero when there is none.
std::array<std::uint8_t, kImageInfoSize> CopyInfoBlock(std::span<const std::uint8_t> image,
                                                       const InfoBlockPlace& place) {
  std::array<std::uint8_t, kImageInfoSize> block{};
  if (auto hit = FindMarker(image, place.first, place.last, place.marker)) {
    const std::size_t n = std::min(block.size(), image.size() - *hit);
    std::memcpy(block.data(), image.data() + *hit, n);
  }
  return block;
}

// The information block of the selected entry's image. `tail` runs from
// the image start to the end of the package buffer: DM1602 images are
// stored TEA-enciphered in whole blocks counted from the image start, so
// the blocks covering the search window are deciphered in a copy and the
// package stays as it is.
std::array<std::uint8_t, kImageInfoSize> ReadImageInfoBlock(const PackageEntry& entry,
                                                            std::span<const std::uint8_t> image,
                                                            std::span<const std::uint8_t> tail) {
  const InfoBlockPlace place = InfoBlockPlaceOf(entry);
  if (!EntryFamilyIs(entry, kFamilyDM1602)) return CopyInfoBlock(image, place);

  const std::size_t window = place.last + kImageInfoSize;
  const std::size_t blocks = std::min(tail.size(), window + kTeaBlockSize) / kTeaBlockSize;
  std::vector<std::uint8_t> plain(tail.begin(), tail.begin() + blocks * kTeaBlockSize);
  TeaDecipher(plain.data(), plain.size(), settings::kImageKeyDM1602.data());
  const std::size_t inImage = std::min(plain.size(), image.size());
  return CopyInfoBlock(std::span<const std::uint8_t>(plain.data(), inImage), place);
}

// The information block must carry the family's marker and the drive's
// flash name.
bool InfoBlockFits(const PackageEntry& entry, const std::array<std::uint8_t, kImageInfoSize>& block,
                   const char* flashName) {
  char text[kImageInfoSize + 1] = {};
  std::memcpy(text, block.data(), block.size());
  std::string_view marker;
  if (EntryFamilyIs(entry, kFamilyDM1202))
    marker = kMarkerDM1202;
  else if (EntryFamilyIs(entry, kFamilyTK1202) || EntryFamilyIs(entry, kFamilyTK1602) ||
           EntryFamilyIs(entry, kFamilyDM1602))
    marker = kMarkerZized;
  else
    return true;  // other families carry no block we know
  return StartsWith(text, marker) && std::strstr(text, flashName) != nullptr;
}

// The standard commit: activated at the next reset on the storage interface,
// else at once.
std::uint32_t StandardCommitValue(const DriveContext* drive) {
  return drive->interfaceKind == IF_NVME_STORAGE ? cmdset::kCommitAtReset : cmdset::kCommitNow;
}

// Standard path of the package procedure: download in 4096-byte transfers
// without activation, then commit as `commitOption` says. `newRevision` is
// what the entry says the drive reports afterwards (may be empty).
int UpdateStandardPath(DriveContext* drive, std::span<const std::uint8_t> image, std::uint32_t commitOption,
                       const std::string& newRevision) {
  if (!cmdset::StandardDownload(drive, image, false, kTransferSize)) return kUpdateWriteFailed;
  platform::Sleep(kStandardSettleMs);
  if (commitOption != 0) {
    if (!cmdset::CommitFirmware(drive, StandardCommitValue(drive), newRevision.c_str()))
      return kUpdateWriteFailed;
  } else if (!VcFwCommit(drive, 0, kVcCommitSlot, kVcCommitNextReset)) {
    LogPrintf("\nError:VC Fw Commit error.\n");
    return kUpdateWriteFailed;
  }
  return kUpdateOkActive;
}

int UpdateVendorPath(DriveContext* drive, std::span<const std::uint8_t> image) {
  if (!VcDownloadImage(drive, image)) {
    LogPrintf("\nError:VC download code error.\n");
    return kUpdateWriteFailed;
  }
  platform::Sleep(kVendorSettleMs);
  if (!VcFwCommit(drive, 0, kVcCommitSlot, kVcCommitNow)) {
    LogPrintf("\nError:VC Fw Commit error.\n");
    return kUpdateWriteFailed;
  }
  return kUpdateOkActive;
}

// Steps 2 to 14 of the package procedure, on a loaded package.
int UpdateFromLoadedPackage(CPrivateCMD1202& self, LoadedPackage& package,
                            cmdset::ProgressReporter& progress) {
  DriveContext* drive = self.drive;
  progress.Open(kProgressLoaded);
  if (!self.GetFwRevision()) {
    LogPrintf("\nError:Get firmware reversion error.\n");
    return kUpdateQueryFailed;
  }

  DriveIdentity id;
  const int identified = drive->controllerType == kTypeDM1602 ? ReadIdentityFromFirmwareInfo(drive, &id)
                                                              : ReadIdentityFromLogPage(drive, &id);
  if (identified != 0) return identified;
  TrimBlanks(id.version);
  TrimBlanks(id.flashName);
  progress.Update(kProgressIdentified);

  // The header value plays no part in this family's choice.
  const auto selected = package.FindEntry(
      [&](const std::uint8_t* entry) { return EntryFits(PackageEntry(entry), drive->controllerType, id); });
  if (!selected) {
    LogPrintf("\nError: %d update file can not update current fw(Current flashname=%s.%s,fwRever=%s).\n",
              kUpdateNoEntry, id.flashName, id.version[0] ? id.version + 1 : "", self.revisionText);
    return kUpdateNoEntry;
  }
  const PackageEntry entry(package.Entry(*selected));

  const auto inPackage = cmdset::EntryImage(package, entry, true);
  if (!inPackage) return kResultImageRefused;
  const std::span<const std::uint8_t> image = *inPackage;
  const std::span<const std::uint8_t> tail = package.Bytes().subspan(entry.imageOffset());
  const InfoBlockPlace place = InfoBlockPlaceOf(entry);
  if (image.size() < place.first + place.marker.size()) {
    LogPrintf("\nError:image of %u bytes is too short to hold its information block.\n", entry.imageLength());
    return kResultImageRefused;
  }
  const auto block = ReadImageInfoBlock(entry, image, tail);
  if (!InfoBlockFits(entry, block, id.flashName)) {
    LogPrintf("\nError:%d fw information flag error.\n", 0);
    return kResultImageRefused;
  }
  progress.Update(kProgressChecked);

  const bool vendorPath = drive->interfaceKind == IF_NVME_IRST || entry.standardPath() == 0;
  const int result =
      vendorPath ? UpdateVendorPath(drive, image)
                 : UpdateStandardPath(drive, image, self.commitOption, std::string(entry.newFwRever()));
  if (result == kUpdateOkActive) progress.Update(kProgressDone);
  return result;
}

}  // namespace

bool VcDownloadImage(DriveContext* drive, std::span<const std::uint8_t> image) {
  // A final partial transfer goes as whole sectors, zero-padded, so that no
  // image byte is lost; the block names the dwords that carry image bytes.
  return SendChunks(image, kTransferSize, kSectorSize, [&](const ImageChunk& chunk) {
    const auto sectors = static_cast<std::uint32_t>(chunk.wire.size() / kSectorSize);
    const auto dwords = static_cast<std::uint32_t>((chunk.length + 3) / 4);
    const auto dwordOffset = static_cast<std::uint32_t>(chunk.index * kDwordOffsetPerTransfer);
    return VcDownloadBlock(drive, chunk.wire.data(), sectors, dwords - 1, dwordOffset) != 0;
  });
}

char* CPrivateCMD1202::GetFwRevision() { return ReadNvmeFwRevision(drive, revisionText); }

char* CPrivateCMD1202::GetFwVersion() { return ReadVendorFwVersion(drive, versionText); }

int CPrivateCMD1202::UpdateFromPackage(const char* pkgPath, std::uint32_t /*mode*/) {
  LoadedPackage package;
  if (const std::uint8_t code = cmdset::LoadUpdatePackage(package, pkgPath, true)) return code;
  cmdset::ProgressReporter progress(cmdset::ProgressStyle::kPlain);
  const int result = UpdateFromLoadedPackage(*this, package, progress);
  progress.Close();
  return result;
}

int CPrivateCMD1202::UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t /*mode*/,
                                     std::uint32_t /*zero1*/, std::uint32_t /*zero2*/, std::uint8_t flag) {
  const std::span<const std::uint8_t> bytes(image, image ? size : 0);
  cmdset::ProgressReporter progress(cmdset::ProgressStyle::kTwoDigits);
  cmdset::BeginImageUpdate(drive, &progress);
  int result = 0;
  if (flag == 0) {
    CmdAuthorize(drive);  // the vendor download does not depend on it
    if (!VcDownloadImage(drive, bytes)) {
      LogPrintf("\nError:VC download code error.\n");
      result = -1;
    } else {
      platform::Sleep(kVendorSettleMs);
      if (!VcFwCommit(drive, 0, kVcCommitSlot, kVcCommitNextReset)) {
        LogPrintf("\nError:VC Fw Commit error.\n");
        result = -1;
      }
    }
  } else if (!cmdset::StandardDownload(drive, bytes, false, kTransferSize)) {
    result = -1;
  } else {
    platform::Sleep(kStandardSettleMs);
    if (!cmdset::CommitFirmware(drive, StandardCommitValue(drive))) result = -1;
  }
  return cmdset::EndImageUpdate(drive, &progress, result);
}
