/*
 * Helpers the controller families share: case-blind matching, the ATA revision, flash-ID text,
 * entry version names, the standard download and commit, the start and end lines of an image
 * update, package loading and recording a new revision. Most helpers that can fail print their own
 * error line and return a failure value for the caller to pass on.
 */
#include "controllers/family_shared.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/console.h"
#include "device/authorize.h"
#include "device/nvme_paths.h"
#include "device/std_download.h"
#include "device/vendor_channel.h"

namespace cmdset {

namespace {

// Six ID bytes give twelve hex digits; version-name slots are 8 characters in the short form and
// at most 16 in the general one.
constexpr std::size_t kFlashIdBytes = 6;
constexpr std::size_t kShortVersionNameWidth = 8;
constexpr std::size_t kLongestVersionName = 16;

}  // namespace

// Case-blind comparison to the end of the shorter text, then equal only if both end together: "ab"
// and "AB" match, "ab" and "abc" do not, since 0 differs from 'c'.
bool EqualsIgnoreCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// Each 16-bit word of the identify text has its bytes exchanged, so the copy is swapped back:
// stored "1E2F" reads "E1F2".
void TakeAtaRevision(const std::uint8_t* identify, std::span<char, 9> revisionText) {
  std::memcpy(revisionText.data(), identify + kAtaRevisionAt, kRevisionLength);
  revisionText[kRevisionLength] = 0;
  SwapBytePairs(revisionText.data(), kRevisionLength);
}

char* ReadAtaFwRevision(DriveContext* drive, std::span<char, 9> revisionText, std::uint32_t cns) {
  if (!drive) return nullptr;
  // An NVMe path would answer with 4096 bytes: the buffer takes either.
  std::vector<std::uint8_t> identify(kIdentifySize, 0);
  if (!IdentifyDevice(drive, identify.data(), cns)) return nullptr;
  TakeAtaRevision(identify.data(), revisionText);
  return revisionText.data();
}

void FormatFlashIdText(const std::uint8_t* idBytes, std::span<char> text) {
  // Two hex digits per byte while room remains, and snprintf cuts and terminates: an 8-character
  // buffer takes bytes 0-2 whole and only the first digit of byte 3.
  for (std::size_t i = 0; i < kFlashIdBytes && 2 * i < text.size(); ++i)
    std::snprintf(text.data() + 2 * i, text.size() - 2 * i, "%02X", idBytes[i]);
}

bool EntryAcceptsVersion8(const PackageEntry& entry, const char* version) {
  // Slots are 8 characters wide and untrimmed; the count is capped at the slots the field holds,
  // and the extra zero byte terminates a full 8-character name.
  constexpr std::size_t kSlots = pkgfmt::kVersionNamesWidth / kShortVersionNameWidth;
  const std::size_t count = std::min<std::size_t>(entry.versionNameCount(), kSlots);
  for (std::size_t i = 0; i < count; ++i) {
    char name[kShortVersionNameWidth + 1] = {};
    std::memcpy(name, entry.bytes() + pkgfmt::kVersionNamesOffset + i * kShortVersionNameWidth,
                kShortVersionNameWidth);
    if (EqualsIgnoreCase(name, version)) return true;
  }
  return false;
}

bool EntryAcceptsVersion(const PackageEntry& entry, const char* trimmedVersion, const char* otherVersion) {
  // Each slot is copied into a buffer of 16 characters and a terminator, blank-trimmed, then
  // compared with either version; a null otherVersion is skipped.
  const std::size_t width = entry.versionNameWidth();
  // Slots beyond the version-name field would belong to other fields.
  const std::size_t count = std::min<std::size_t>(entry.versionNameCount(), entry.versionNameCapacity());
  for (std::size_t i = 0; i < count; ++i) {
    char name[kLongestVersionName + 1] = {};
    std::memcpy(name, entry.versionNameSlot(i), width);
    TrimBlanks(name);
    if (EqualsIgnoreCase(name, trimmedVersion)) return true;
    if (otherVersion && EqualsIgnoreCase(name, otherVersion)) return true;
  }
  return false;
}

void PrintChipTotalMismatch(int fromId, int ce, int ch, int extCe, int lun, int total) {
  LogPrintf(
      "\nError:Chip total from id(%d) not equal chip total from flash param(CE:%d CH:%d ExtCE:%d Lun:%d, "
      "total:%d)",
      fromId, ce, ch, extCe, lun, total);
}

bool StandardDownload(DriveContext* drive, std::span<const std::uint8_t> image, bool activate,
                      std::uint32_t transferSize) {
  // The last byte stays the terminator whatever the device layer writes.
  std::array<char, kDownloadMessageSize> message{};
  const bool ok =
      DownloadScanCode(drive, image.data(), static_cast<std::uint32_t>(image.size()),
                       std::span<char>(message.data(), message.size() - 1), activate, transferSize) != 0;
  if (!ok) PrintDownloadCodeError(message.data());
  return ok;
}

void PrintDownloadCodeError(const char* reason) { LogPrintf("\nError:download code error, %s.\n", reason); }

bool CommitFirmware(DriveContext* drive, std::uint32_t cdw10, const char* newRevision) {
  std::array<char, kDownloadMessageSize> message{};
  if (CommitDownloadedImage(drive, cdw10, newRevision, std::span<char>(message.data(), message.size() - 1)))
    return true;
  // The drive's message is printed when there is one, except on the IF_NVME_IRST interface, which
  // gets the generic line instead.
  if (message[0] != 0 && drive->interfaceKind != IF_NVME_IRST)
    LogPrintf("\nError:%s.\n", message.data());
  else
    LogPrintf("\nError:Fw Commit error.\n");
  return false;
}

void BeginImageUpdate(const DriveContext* drive, ProgressReporter* progress) {
  LogPrintf("Update Fw to %s...\n", drive->controllerName);
  if (progress != nullptr) progress->Open(0);
}

int EndImageUpdate(const DriveContext* drive, ProgressReporter* progress, int result) {
  // Progress is completed and closed only on success; a failed update leaves it open. The result
  // is passed through unchanged.
  if (progress != nullptr && result == 0) {
    progress->Update(100);
    progress->Close();
  }
  LogPrintf("Update Fw to %s end\n", drive->controllerName);
  return result;
}

void PrintReadUpdateFileError(int code, bool lineBreakFirst) {
  LogPrintf("%sError:%d Read Update file error.\n", lineBreakFirst ? "\n" : "", code);
}

std::uint8_t LoadUpdatePackage(LoadedPackage& package, const char* path, bool lineBreakFirst) {
  const std::uint8_t code = package.Load(path);
  if (code != kPackageLoaded) PrintReadUpdateFileError(code, lineBreakFirst);
  return code;
}

std::optional<std::span<std::uint8_t>> EntryImage(LoadedPackage& package, const PackageEntry& entry,
                                                  bool lineBreakFirst) {
  auto image = package.Image(entry.bytes());
  // Empty when the entry's offset and length lie outside the loaded package.
  if (!image) {
    LogPrintf("%sError:image of %u bytes at offset %u lies outside the package.\n",
              lineBreakFirst ? "\n" : "", entry.imageLength(), entry.imageOffset());
  }
  return image;
}

bool RecordFwRevision(DriveContext* drive, const std::uint8_t* newRevision) {
  // Authorize, read, patch the revision into the writable area, write it as one zero-padded
  // sector, read back and compare; the first failing step prints its line and returns false.
  if (!CmdAuthorize(drive)) {
    LogPrintf("Error:Modify Authorize error.\n");
    return false;
  }
  std::vector<std::uint8_t> info(kFwInfoSize, 0);
  if (!GetFirmwareInfo(drive, info.data(), kFwInfoSize)) {
    LogPrintf("Error:Get firmware information error.\n");
    return false;
  }
  std::array<std::uint8_t, kFwInfoWritableSize> area{};
  std::memcpy(area.data(), info.data() + kFwInfoWritableAt, kFwInfoWritableSize);
  std::memcpy(area.data() + kRevisionInWritable, newRevision, kRevisionLength);

  std::vector<std::uint8_t> sector(kSectorSize, 0);
  std::memcpy(sector.data(), area.data(), area.size());
  if (!SetFwRever(drive, sector.data(), kSectorSize)) {
    LogPrintf("Error:Set FwRever error.\n");
    return false;
  }
  // Cleared first so that bytes from the earlier read cannot pass the comparison if the second
  // read leaves any unwritten.
  std::fill(info.begin(), info.end(), 0);
  if (!GetFirmwareInfo(drive, info.data(), kFwInfoSize)) {
    LogPrintf("Error:Get firmware information error.\n");
    return false;
  }
  if (!std::equal(area.begin(), area.end(), info.begin() + kFwInfoWritableAt)) {
    LogPrintf("Error:Set FwRever error.\n");
    return false;
  }
  return true;
}

}  // namespace cmdset
