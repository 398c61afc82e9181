/*
 * Runs package and image updates for the DM5216 controller types. UpdateFromPackage loads the
 * package and reads FRMW from Identify Controller. UpdateFromLoadedPackage then identifies the
 * drive with the shared flash-family helpers, selects the first entry for the controller's family,
 * and brings a DM5216 image into the form the running firmware takes. It downloads either through
 * the standard download and commit or through DownloadCodeImage. FRMW chooses the standard commit
 * action and whether the result reports the firmware as already active. UpdateFromImage passes the
 * raw image to the shared flash-family routine, with DownloadCodeImage as the vendor path and
 * commit at reset.
 */
#include "controllers/cmd_5216.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "controllers/family_shared.h"
#include "controllers/nvme_queries.h"
#include "device/controller_traits.h"
#include "device/image_chunks.h"
#include "device/nvme_paths.h"
#include "device/nvme_vendor.h"
#include "device/tea.h"
#include "device/vendor_channel.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "settings.h"

namespace {

constexpr std::uint8_t kTypeDM5216 = ctrl::kDM5216;
constexpr std::uint8_t kTypeDM1322 = ctrl::kDM1322;
constexpr std::uint8_t kTypeDM5216F = ctrl::kDM5216F;
constexpr std::string_view kFamilyDM5216 = "DM5216";
constexpr std::string_view kFamilyDM1322 = "DM1322";
constexpr std::string_view kFamilyDM5216F = "DM5216F";

constexpr std::uint32_t kVendorTransferSize = 4096;

constexpr int kResultImageRefused = 1;

constexpr int kProgressPrepared = 80;
constexpr int kProgressWritten = 90;
constexpr int kProgressDone = 100;

// Gives the family name that SelectFlashEntry is asked to match; a type outside the three gives an
// empty view.
std::string_view FamilyOf(std::uint8_t controllerType) {
  switch (controllerType) {
    case kTypeDM5216:
      return kFamilyDM5216;
    case kTypeDM1322:
      return kFamilyDM1322;
    case kTypeDM5216F:
      return kFamilyDM5216F;
    default:
      return {};
  }
}

// Only offset 0 is checked, and an image shorter than the marker counts as not plain, which
// ConvertDM5216ImageForm treats as enciphered.
bool BeginsWithPlainMarker(std::span<const std::uint8_t> image) {
  return image.size() >= sizeof kDM5216PlainMarker &&
         std::memcmp(image.data(), kDM5216PlainMarker, sizeof kDM5216PlainMarker) == 0;
}

// FRMW of Identify Controller, or nothing when the drive does not answer.
std::optional<std::uint8_t> ReadFrmw(DriveContext* drive) {
  std::vector<std::uint8_t> identify(cmdset::kIdentifySize, 0);
  // A failed Identify gives nullopt, so the caller reports a query failure instead of choosing a
  // commit without knowing the capabilities.
  if (!IdentifyDevice(drive, identify.data(), cmdset::kIdentifyControllerCns)) return std::nullopt;
  return identify[nvme::kIdFrmw];
}

// Steps 3 to 16 of the package procedure, on a loaded package.
int UpdateFromLoadedPackage(CPrivateCmd5216& self, LoadedPackage& package, std::uint8_t frmw,
                            cmdset::ProgressReporter& progress) {
  DriveContext* drive = self.drive;
  FlashDriveIdentity id;
  if (const int failed = IdentifyFlashDrive(self, "\nError:Get firmware information error.\n", &id, progress))
    return failed;
  // Worked out before selection; it is used only for the DM5216 image form below.
  const bool laterThan14 = VersionLaterThan14(id.version);

  // The search starts at entry 0, and a header value of 0 turns on the extra comparison the helper
  // makes.
  const auto selected =
      SelectFlashEntry(package, 0, id, package.headerValue == 0, FamilyOf(drive->controllerType));
  if (!selected) {
    PrintNoFittingEntry(id, self.revisionText);
    return kUpdateNoEntry;
  }
  const PackageEntry entry(package.Entry(*selected));
  const auto image = cmdset::EntryImage(package, entry, true);
  if (!image) return kResultImageRefused;

  // Only DM5216 drives take their image in a form that depends on the
  // running firmware.
  if (drive->controllerType == kTypeDM5216 &&
      entry.ctrlName().substr(0, kFamilyDM5216.size()) == kFamilyDM5216) {
    // Checked before conversion so that a too-short image is refused rather than silently taken as
    // enciphered.
    if (image->size() < sizeof kDM5216PlainMarker) {
      LogPrintf("\nError:image of %u bytes is too short to hold its form marker.\n", entry.imageLength());
      return kResultImageRefused;
    }
    // Converts in place in the buffer `image` points into, so the download below sends the
    // converted bytes.
    ConvertDM5216ImageForm(*image, laterThan14);
  }
  progress.Update(kProgressPrepared);

  std::array<char, kFlashMessageSize> message{};
  // With the FRMW bit set, the controller can activate without a reset, so the standard path
  // commits at once; otherwise it commits at reset.
  const bool activatesAtOnce = (frmw & nvme::kFrmwActivateWithoutReset) != 0;
  // The vendor path is taken when the entry does not ask for the standard path or the drive is
  // behind IRST.
  const bool standard = entry.standardPath() != 0 && drive->interfaceKind != IF_NVME_IRST;
  if (standard) {
    if (!StandardDownload4096(drive, *image)) return kUpdateWriteFailed;
    const std::uint32_t commit = activatesAtOnce ? cmdset::kCommitNow : cmdset::kCommitAtReset;
    const std::string newRevision(entry.newFwRever());
    if (!cmdset::CommitFirmware(drive, commit, newRevision.c_str())) return kUpdateWriteFailed;
  } else if (!DownloadCodeImage(drive, *image, message, true, kVendorTransferSize)) {
    cmdset::PrintDownloadCodeError(message.data());
    return kUpdateWriteFailed;
  }
  progress.Update(kProgressWritten);
  progress.Update(kProgressDone);
  progress.Close();
  // Only a standard commit on a drive that activates at once reports 255; the vendor path always
  // gives 0, even when the FRMW bit is set.
  return standard && activatesAtOnce ? kUpdateOkActive : kUpdateOk;
}

}  // namespace

bool VersionLaterThan14(const char* version) {
  int major = 0, minor = 0;
  ParseVersionQuad(version, &major, &minor, nullptr, nullptr);
  const auto umajor = static_cast<unsigned>(major), uminor = static_cast<unsigned>(minor);
  // The unsigned casts make a negative parsed number compare as very large. Examples: 1.5 gives
  // true, 1.4 gives false, 2.0 gives true.
  return umajor > 1u || (umajor == 1u && uminor > 4u);
}

void ConvertDM5216ImageForm(std::span<std::uint8_t> image, bool laterThan14) {
  const bool plain = BeginsWithPlainMarker(image);
  // Of the four cases, only an early drive with an enciphered image and a later drive with a plain
  // image are changed; the other two are already in the right form.
  if (!laterThan14 && !plain)
    TeaDecipher(image.data(), image.size(), settings::kImageKeyDM5216.data());
  else if (laterThan14 && plain)
    TeaEncipher(image.data(), image.size(), settings::kImageKeyDM5216.data());
}

bool DownloadCodeImage(DriveContext* drive, std::span<const std::uint8_t> image,
                       std::span<char, kFlashMessageSize> errorText, bool useSize, std::uint32_t size) {
  const bool codeWrites = drive->controllerType == kTypeDM5216F;
  // A chunk alignment of 1 means no padding, so a final short transfer goes with its exact length.
  const bool transfersOk = SendChunks(
      image, VendorTransferSize(useSize, size, kVendorTransferSize), 1, [&](const ImageChunk& transfer) {
        const auto length = static_cast<std::uint32_t>(transfer.length);
        if (codeWrites) {
          // Every transfer names address 0: the controller appends them in order.
          if (WriteCode(drive, 0, transfer.wire.data(), length, 0, nullptr, 0)) return true;
          // errno is read right after the failed write, so the text carries that call's error.
          std::snprintf(errorText.data(), errorText.size(), "WriteCode cmd error, errcode:%d", errno);
          return false;
        }
        // The transfer's offset in the image becomes the download offset, so offsets grow by the
        // transfer size.
        if (VcDownloadCode(drive, transfer.wire.data(), length, static_cast<std::uint32_t>(transfer.offset),
                           nullptr))
          return true;
        std::snprintf(errorText.data(), errorText.size(), "VcDownloadCode cmd error, errcode:%d", errno);
        return false;
      });
  // The code download path reads no update status.
  if (!codeWrites) return transfersOk;
  // The status closes the download, also after a failed transfer.
  if (!ReadUpdateStatusOk(drive, errorText)) return false;
  return transfersOk;
}

char* CPrivateCmd5216::GetFwRevision() { return ReadNvmeFwRevision(drive, revisionText); }

char* CPrivateCmd5216::GetFwVersion() { return ReadVendorFwVersion(drive, versionText); }

int CPrivateCmd5216::UpdateFromPackage(const char* pkgPath, std::uint32_t /*mode*/) {
  LoadedPackage package;
  if (const std::uint8_t code = cmdset::LoadUpdatePackage(package, pkgPath, true)) return code;
  cmdset::ProgressReporter progress(cmdset::ProgressStyle::kPlain);
  // Stays a query failure when FRMW cannot be read, and the entry procedure is then skipped.
  int result = kUpdateQueryFailed;
  if (const auto frmw = ReadFrmw(drive))
    result = UpdateFromLoadedPackage(*this, package, *frmw, progress);
  else
    LogPrintf("\nError:Get firmware reversion error.\n");
  progress.Close();
  return result;
}

int CPrivateCmd5216::UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode,
                                     std::uint32_t /*zero1*/, std::uint32_t /*zero2*/, std::uint8_t flag) {
  // A null image becomes an empty span; `mode` is passed on as the transfer size setting.
  return FlashFamilyUpdateFromImage(drive, std::span<const std::uint8_t>(image, image ? size : 0), mode, flag,
                                    DownloadCodeImage, cmdset::kCommitAtReset);
}
