/*
 * Reads a flash-controller drive's identity in vendor mode and updates it from a package image.
 * IdentifyFlashDrive runs the queries in a fixed order: revision, authorization, the
 * firmware-information block parsed by TakeFirmwareInfo, then the flash ID table through
 * ReadFlashIdAndCheckChips. The chip check compares the table's valid slots with the geometry
 * total taken from the information block, so the block must be parsed first. SelectFlashEntry
 * tests package entries against the filled FlashDriveIdentity through EntryFits.
 * FlashFamilyUpdateFromImage chooses between the family's own vendor writer and the standard
 * download with a commit, inside the shared begin and end lines.
 */
#include "controllers/flash_family.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "controllers/family_shared.h"
#include "device/authorize.h"
#include "device/vendor_channel.h"
#include "package/package_format.h"
#include "platform/platform.h"

namespace {

// Firmware-information block of these controllers.
constexpr std::uint32_t kFwInfoReadSize = cmdset::kFwInfoSize;
// The 12-byte version field plus its terminator fits the 16-byte version buffer, and the 32-byte
// name field plus terminator fills the 33-byte flash name buffer exactly.
constexpr std::size_t kFwInfoVersionAt = 12, kFwInfoVersionLength = 12;
constexpr std::size_t kFwInfoFlashNameAt = 400, kFwInfoFlashNameLength = 32;
// Each geometry value is a single byte of the block.
constexpr std::size_t kFwInfoCh = 93, kFwInfoCe = 94, kFwInfoLun = 95, kFwInfoExtCe = 96;

// Flash ID table: 32 slots of 16 bytes, the ID in the first 8 of a slot.
constexpr std::uint32_t kFlashIdTableSize = 512;
// 32 slots of 16 bytes make up exactly the 512-byte table; only the first 8 bytes of a slot are
// examined.
constexpr std::size_t kFlashIdSlotSize = 16;
constexpr std::size_t kFlashIdSlots = 32;
// Compared with memcmp over exactly these 12 bytes, so the terminator of idText takes no part.
constexpr std::size_t kIdTextLength = 12;  // hex digits compared with an entry's flash ID text

constexpr std::uint32_t kSectorSize = cmdset::kSectorSize;
constexpr std::uint32_t kStandardTransferSize = 4096;
constexpr std::uint32_t kUpdateStatusSize = 512;
// Passed to ReadUpdateStatus as its status parameter.
constexpr std::uint8_t kUpdateStatusFinal = 1;

// Progress percentages shown when the identification starts and once it has finished.
constexpr int kProgressLoaded = 10;
constexpr int kProgressIdentified = 40;

// Copies `length` bytes of a text field into `out` (at least length + 1
// bytes, zeroed) and trims it.
void TakeText(std::span<const std::uint8_t> info, std::size_t at, std::size_t length, char* out) {
  // No bounds check: `at + length` must lie inside `info`, and `out` must hold length + 1 bytes.
  std::memcpy(out, info.data() + at, length);
  out[length] = '\0';
  TrimBlanks(out);
}

bool EntryFits(const PackageEntry& entry, const FlashDriveIdentity& id, bool compareChipCount,
               std::string_view family) {
  // When the controller name is shorter than `family`, substr returns the whole name, which then
  // differs from the prefix, so the entry is rejected.
  if (!family.empty() && entry.ctrlName().substr(0, family.size()) != family) return false;
  if (std::memcmp(entry.bytes() + pkgfmt::kFlashIdTextOffset, id.idText, kIdTextLength) != 0) return false;
  if (compareChipCount && entry.chipCount() != id.chipCount) return false;
  const std::string_view flashName(id.flashName);
  // An empty string_view is found at position 0 in any list, so without the emptiness test an
  // empty flash name would fit every entry.
  if (flashName.empty() || entry.flashNames2().find(flashName) == std::string_view::npos) return false;
  return cmdset::EntryAcceptsVersion(entry, id.version);
}

}  // namespace

// The buffer is zeroed before the read, so bytes the read does not fill stay 0; success is any
// non-zero result of GetFirmwareInfo.
bool ReadFirmwareInfo(DriveContext* drive, std::array<std::uint8_t, kFwInfoReadSize>* info) {
  info->fill(0);
  return GetFirmwareInfo(drive, info->data(), kFwInfoReadSize) != 0;
}

void TakeFirmwareVersion(std::span<const std::uint8_t> info, char (&version)[16]) {
  // The whole 16 bytes are cleared first, so bytes 13 to 15 stay zero after TakeText writes 12
  // characters and the terminator.
  std::memset(version, 0, sizeof version);
  TakeText(info, kFwInfoVersionAt, kFwInfoVersionLength, version);
}

void TakeFirmwareInfo(std::span<const std::uint8_t> info, FlashDriveIdentity* id) {
  TakeFirmwareVersion(info, id->version);
  std::memset(id->flashName, 0, sizeof id->flashName);
  TakeText(info, kFwInfoFlashNameAt, kFwInfoFlashNameLength, id->flashName);
  id->ch = info[kFwInfoCh];
  id->ce = info[kFwInfoCe];
  id->lun = info[kFwInfoLun];
  id->extCe = info[kFwInfoExtCe];
  // The sum is computed in int and then cut to 8 bits: CE 4, CH 8, ExtCE 0 gives 32, while CE 16,
  // CH 16, ExtCE 4 gives 260, stored as 4.
  id->geometryTotal = static_cast<std::uint8_t>(id->ce * id->ch + id->extCe);
}

void TakeFlashIdTable(std::span<const std::uint8_t> table, FlashDriveIdentity* id) {
  std::memset(id->idText, 0, sizeof id->idText);
  id->chipCount = 0;
  const std::uint8_t* firstValid = nullptr;
  for (std::size_t slot = 0; slot < kFlashIdSlots; ++slot) {
    const std::uint8_t* p = table.data() + slot * kFlashIdSlotSize;
    const std::uint32_t lo = pkgfmt::LoadU32(p), hi = pkgfmt::LoadU32(p + 4);
    // A slot is skipped only when both halves are 0 or both are FFFFFFFFh; lo 0 with hi 12h still
    // counts as a chip.
    if ((lo | hi) == 0 || (lo & hi) == 0xFFFFFFFFu) continue;
    ++id->chipCount;
    if (!firstValid) firstValid = p;
  }
  // Without a valid slot the ID text stays empty, and no entry fits it.
  if (!firstValid) return;
  // The ID text is built from the first valid slot even when later slots hold other IDs.
  cmdset::FormatFlashIdText(firstValid, id->idText);
}

int ReadFlashIdAndCheckChips(DriveContext* drive, FlashDriveIdentity* id) {
  std::array<std::uint8_t, kFlashIdTableSize> table{};
  if (!GetFlashId(drive, table.data(), kFlashIdTableSize, nullptr)) {
    LogPrintf("\nError:Get flash ID error.\n");
    return kUpdateQueryFailed;
  }
  TakeFlashIdTable(table, id);
  // geometryTotal must already be set by TakeFirmwareInfo; left at 0, any table with a valid slot
  // fails this check.
  if (id->chipCount != id->geometryTotal) {
    cmdset::PrintChipTotalMismatch(id->chipCount, id->ce, id->ch, id->extCe, id->lun, id->geometryTotal);
    return kUpdateQueryFailed;
  }
  return 0;
}

int IdentifyFlashDrive(CPrivateCmd& self, const char* infoErrorLine, FlashDriveIdentity* id,
                       cmdset::ProgressReporter& progress) {
  DriveContext* drive = self.drive;
  // The progress line is opened before any query, which is why the error lines below begin with a
  // line break.
  progress.Open(kProgressLoaded);
  if (!self.GetFwRevision()) {
    LogPrintf("\nError:Get firmware reversion error.\n");
    return kUpdateQueryFailed;
  }
  // Authorization is requested before the firmware-information block is read.
  if (!CmdAuthorize(drive)) {
    LogPrintf("\nError:Cmd Authorize error.\n");
    return kUpdateQueryFailed;
  }
  std::array<std::uint8_t, kFwInfoReadSize> info{};
  if (!ReadFirmwareInfo(drive, &info)) {
    LogPrintf("%s", infoErrorLine);
    return kUpdateQueryFailed;
  }
  TakeFirmwareInfo(info, id);
  // The failure code of the chip check is passed on unchanged, and the progress line then stays at
  // 10 %.
  if (const int failed = ReadFlashIdAndCheckChips(drive, id)) return failed;
  progress.Update(kProgressIdentified);
  return 0;
}

std::optional<std::size_t> SelectFlashEntry(const LoadedPackage& package, std::size_t first,
                                            const FlashDriveIdentity& id, bool compareChipCount,
                                            std::string_view family) {
  // Without this test, an entry whose ID text bytes are all zero would compare equal to an empty
  // ID text.
  if (id.idText[0] == '\0') return std::nullopt;
  return package.FindEntry(
      [&](const std::uint8_t* entry) { return EntryFits(PackageEntry(entry), id, compareChipCount, family); },
      first);
}

void PrintNoFittingEntry(const FlashDriveIdentity& id, const char* revisionText) {
  LogPrintf(
      "\nError: %d update file can not update current fw(Current flashname=%s ver=%s,fwRever=%s,id=%s, "
      "chip=%d).\n",
      kUpdateNoEntry, id.flashName, id.version, revisionText, id.idText, id.chipCount);
}

bool StandardDownload4096(DriveContext* drive, std::span<const std::uint8_t> image) {
  return cmdset::StandardDownload(drive, image, false, kStandardTransferSize);
}

std::uint32_t VendorTransferSize(bool useSize, std::uint32_t size, std::uint32_t fallback) {
  // Rounds down to whole sectors: size 5000 gives 5000 - 392 = 4608, while size 300 or a clear
  // useSize returns `fallback`.
  if (!useSize || size < kSectorSize) return fallback;
  return size - size % kSectorSize;
}

bool ReadUpdateStatusOk(DriveContext* drive, std::span<char, kFlashMessageSize> errorText) {
  std::array<std::uint8_t, kUpdateStatusSize> status;
  // Prefilled with FFh, so a read that reports success without writing the buffer yields FFFFFFFFh
  // and counts as a failure.
  status.fill(0xFF);
  if (!ReadUpdateStatus(drive, status.data(), kUpdateStatusSize, kUpdateStatusFinal)) {
    std::snprintf(errorText.data(), errorText.size(), "Error:Read update status  error");
    return false;
  }
  const std::uint32_t value = pkgfmt::LoadU32(status.data());
  if (value != 0) {
    // snprintf cuts the text to the size of `errorText`.
    std::snprintf(errorText.data(), errorText.size(), "Error:Update status error, status=0x%X.\n", value);
    return false;
  }
  return true;
}

int FlashFamilyUpdateFromImage(DriveContext* drive, std::span<const std::uint8_t> image, std::uint32_t mode,
                               std::uint8_t flag, FlashCodeWriter writeCode, std::uint32_t commitValue) {
  cmdset::ProgressReporter progress(cmdset::ProgressStyle::kTwoDigits);
  cmdset::BeginImageUpdate(drive, &progress);
  std::array<char, kFlashMessageSize> message{};
  int result = 0;
  // With `flag` clear, writeCode receives `mode != 0` as its useSize and `mode` itself as the
  // size.
  if (flag == 0) {
    if (!CmdAuthorize(drive)) {
      LogPrintf("\nError:Cmd Authorize error.\n");
      result = -1;
    } else if (!writeCode(drive, image, message, mode != 0, mode)) {
      LogPrintf("\n%s.\n", message.data());
      result = -1;
    }
  } else if (!StandardDownload4096(drive, image) || !cmdset::CommitFirmware(drive, commitValue)) {
    result = -1;
  }
  // EndImageUpdate moves the progress line to 100 % only when `result` is 0.
  return cmdset::EndImageUpdate(drive, &progress, result);
}
