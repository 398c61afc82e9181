/*
 * Runs package and image updates for DA5220 drives. The package path identifies the drive, selects
 * an entry and downloads it as one stage through the standard path or WriteCodeImage. For a
 * two-stage entry, it then reads the firmware information again and uses the newly reported
 * version to pick a second entry after the first. It waits the entry's delay and downloads that
 * entry too. WriteCodeImage sends code writes at address 0 and always closes with an update-status
 * read. UpdateFromImage uses the shared flash-family routine with WriteCodeImage and an immediate
 * commit.
 */
#include "controllers/cmd_5220.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/console.h"
#include "controllers/family_shared.h"
#include "controllers/flash_family.h"
#include "controllers/nvme_queries.h"
#include "device/authorize.h"
#include "device/controller_traits.h"
#include "device/image_chunks.h"
#include "device/vendor_channel.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/platform.h"

namespace {

constexpr std::uint8_t kTypeDA5220 = ctrl::kDA5220;
constexpr std::string_view kFamilyDA5220 = "DA5220";
constexpr std::uint32_t kFwInfoReadSize = cmdset::kFwInfoSize;

// Default vendor transfer size, which VendorTransferSize replaces when `useSize` and `size` ask
// for it.
constexpr std::uint32_t kVendorTransferSize = 16384;

// Used when the first entry gives a delay of 0, for example 0 becomes 5 seconds, that is,
// Sleep(5000).
constexpr std::uint32_t kDefaultStageDelaySeconds = 5;

constexpr int kResultImageRefused = 1;

constexpr int kProgressWritten = 80;
constexpr int kProgressDone = 100;

// One stage's download: the standard path when the entry asks for it and
// the drive is not behind the Intel RST driver, else the vendor code
// writes. The result is 0 or the failure code after its line.
struct StageOutcome {
  int result = 0;
  // Records which path was used, so the caller can choose between 255 and 0 after the last stage.
  bool standard = false;
};

StageOutcome DownloadStage(DriveContext* drive, const PackageEntry& entry,
                           std::span<const std::uint8_t> image) {
  std::array<char, kFlashMessageSize> message{};
  StageOutcome outcome;
  outcome.standard = entry.standardPath() != 0 && drive->interfaceKind != IF_NVME_IRST;
  if (outcome.standard) {
    const std::string newRevision(entry.newFwRever());
    // The commit runs only after a successful download, and here it always activates at once.
    if (!StandardDownload4096(drive, image) ||
        !cmdset::CommitFirmware(drive, cmdset::kCommitNow, newRevision.c_str()))
      outcome.result = kUpdateWriteFailed;
  } else if (!WriteCodeImage(drive, image, message, true, kVendorTransferSize)) {
    cmdset::PrintDownloadCodeError(message.data());
    outcome.result = kUpdateWriteFailed;
  }
  return outcome;
}

// Steps 2 to 14 of the package procedure, on a loaded package.
int UpdateFromLoadedPackage(CPrivateCMD5220& self, LoadedPackage& package,
                            cmdset::ProgressReporter& progress) {
  DriveContext* drive = self.drive;
  FlashDriveIdentity id;
  if (const int failed = IdentifyFlashDrive(self, "\nError:Get firmware reversion error.\n", &id, progress))
    return failed;

  // A header value of 0 turns on the chip-count comparison for both the first and the second
  // selection.
  const bool compareChipCount = package.headerValue == 0;
  // Other controller types pass an empty family name.
  const std::string_view family = drive->controllerType == kTypeDA5220 ? kFamilyDA5220 : std::string_view();
  auto selected = SelectFlashEntry(package, 0, id, compareChipCount, family);
  if (!selected) {
    PrintNoFittingEntry(id, self.revisionText);
    return kUpdateNoEntry;
  }
  const PackageEntry first(package.Entry(*selected));
  auto image = cmdset::EntryImage(package, first, true);
  if (!image) return kResultImageRefused;
  StageOutcome outcome = DownloadStage(drive, first, *image);
  if (outcome.result != 0) return outcome.result;

  if (first.twoStage() != 0) {
    // The version the drive reports after the first stage picks the second
    // entry, searched after the first one.
    std::array<std::uint8_t, kFwInfoReadSize> info{};
    if (!ReadFirmwareInfo(drive, &info)) {
      LogPrintf("\nError:Get firmware information after update error .\n");
      return kUpdateQueryFailed;
    }
    TakeFirmwareVersion(info, id.version);
    // Starting at the index after the first entry excludes it and every entry before it. Example:
    // with the first entry at index 2, the search starts at 3.
    selected = SelectFlashEntry(package, *selected + 1, id, compareChipCount, family);
    if (!selected) {
      PrintNoFittingEntry(id, self.revisionText);
      return kUpdateNoEntry;
    }
    const PackageEntry second(package.Entry(*selected));
    image = cmdset::EntryImage(package, second, true);
    if (!image) return kResultImageRefused;
    const std::uint32_t delay =
        first.secondStageDelay() != 0 ? first.secondStageDelay() : kDefaultStageDelaySeconds;
    // The entry's delay is given in seconds, and Sleep takes milliseconds.
    platform::Sleep(delay * 1000);
    outcome = DownloadStage(drive, second, *image);
    if (outcome.result != 0) return outcome.result;
  }

  progress.Update(kProgressWritten);
  // Only the last stage counts; for example, a standard first stage and a vendor second stage give
  // 0.
  return outcome.standard ? kUpdateOkActive : kUpdateOk;
}

}  // namespace

bool WriteCodeImage(DriveContext* drive, std::span<const std::uint8_t> image,
                    std::span<char, kFlashMessageSize> errorText, bool useSize, std::uint32_t size) {
  const bool transfersOk = SendChunks(
      image, VendorTransferSize(useSize, size, kVendorTransferSize), 1, [&](const ImageChunk& transfer) {
        // Every transfer names address 0: the controller appends them in order.
        if (WriteCode(drive, 0, transfer.wire.data(), static_cast<std::uint32_t>(transfer.length), 0, nullptr,
                      0))
          return true;
        // The platform's last error is used here, where the DM5216 variant uses errno.
        std::snprintf(errorText.data(), errorText.size(), "WriteCode cmd error, errcode:%d",
                      static_cast<int>(platform::LastError()));
        return false;
      });
  // The status closes the download, also after a failed transfer.
  if (!ReadUpdateStatusOk(drive, errorText)) return false;
  return transfersOk;
}

// ---------------------------------------------------------------------------
// CPrivateCMD5220
// ---------------------------------------------------------------------------

char* CPrivateCMD5220::GetFwRevision() { return ReadNvmeFwRevision(drive, revisionText); }

char* CPrivateCMD5220::GetFwVersion() { return ReadVendorFwVersion(drive, versionText); }

int CPrivateCMD5220::UpdateFromPackage(const char* pkgPath, std::uint32_t /*mode*/) {
  LoadedPackage package;
  if (const std::uint8_t code = cmdset::LoadUpdatePackage(package, pkgPath, true)) return code;
  cmdset::ProgressReporter progress(cmdset::ProgressStyle::kPlain);
  const int result = UpdateFromLoadedPackage(*this, package, progress);
  // Progress reaches 100 only when the update succeeded, whichever result code it gave.
  if (result == kUpdateOk || result == kUpdateOkActive) progress.Update(kProgressDone);
  progress.Close();
  return result;
}

int CPrivateCMD5220::UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode,
                                     std::uint32_t /*zero1*/, std::uint32_t /*zero2*/, std::uint8_t flag) {
  // A null image becomes an empty span; `flag` chooses between the standard path and
  // WriteCodeImage inside the shared routine.
  return FlashFamilyUpdateFromImage(drive, std::span<const std::uint8_t>(image, image ? size : 0), mode, flag,
                                    WriteCodeImage, cmdset::kCommitNow);
}
