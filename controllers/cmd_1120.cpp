#include "controllers/cmd_1120.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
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
#include "device/vendor_channel.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/platform.h"

namespace {

using cmdset::EqualsIgnoreCase;
using cmdset::kFwInfoSize;
using cmdset::kRevisionLength;
using cmdset::kSectorSize;

// Controller types of the family.
constexpr std::uint8_t kTypeDM1120 = ctrl::kDM1120;  // SATA
constexpr std::uint8_t kTypeDM1160 = ctrl::kDM1160;  // NVMe
constexpr std::uint8_t kTypeDM2263 = ctrl::kDM2263;  // NVMe

// Family tags of the package entries.
constexpr std::string_view kTagDM1120 = "DM1120";
constexpr std::string_view kTagDM1160 = "DM1160";
constexpr std::string_view kTagDM2263XT = "DM2263XT";
constexpr std::string_view kTagDM2263 = "DM2263";

// Firmware-information block.
constexpr std::size_t kVersionAt = 11;
constexpr std::size_t kVersionLength = 8;
constexpr std::size_t kSpiFlagAt = 155;
constexpr std::size_t kFwNameAt = 400;
constexpr std::size_t kFwNameLength = 32;
constexpr std::string_view kBuildMarker = "SVN";
// Firmware builds from this number on take the second code part (DM2263XT).
constexpr std::uint64_t kFirstBuildWithSecondCode = 501;
static_assert(kFwNameAt + kFwNameLength <= kFwInfoSize);

// Flash ID table: 32 slots of 16 bytes; the ID text is the first 6 bytes
// of the first used slot in hexadecimal.
constexpr std::uint32_t kFlashIdSize = 512;
constexpr std::size_t kFlashIdSlotSize = 16;
constexpr std::size_t kFlashIdSlots = kFlashIdSize / kFlashIdSlotSize;
constexpr std::size_t kFlashIdBytes = 6;
constexpr std::size_t kIdTextLength = 2 * kFlashIdBytes;

constexpr std::uint32_t kFlashParamSize = 512;

// Vendor code write. Section numbers are also its update types.
constexpr std::uint8_t kMainCode = CPrivateCmd1120::kMainCode;
constexpr std::uint8_t kSecondCode = CPrivateCmd1120::kSecondCode;
constexpr std::uint8_t kSpiCode = CPrivateCmd1120::kSpiCode;
constexpr std::uint32_t kCodeAddress = 0x90040000;
constexpr std::uint32_t kImageChunk = 16384;
constexpr std::uint32_t kNvmeCodeChunk = 65536;
// The NVMe code write names its position in 16 bits of sectors.
constexpr std::uint64_t kMaxNvmeCodeLength = 0x10000ull * kSectorSize;
constexpr std::uint8_t kNvmeTypeSecondCode = 1;
constexpr std::uint8_t kNvmeTypeThirdCode = 0;
constexpr std::uint8_t kNvmeTypeCode = 2;

constexpr std::uint8_t kStatusParameter = 1;
constexpr std::uint32_t kStatusSize = 512;

// Waits before the firmware information is read after an update.
constexpr std::uint32_t kStandardSettleMs = 5000;
constexpr std::uint32_t kVendorSettleMs = 3000;

constexpr int kResultBadSection = 1;  // an empty or misplaced code section

// Progress milestones of the package procedure.
constexpr int kProgressAuthorized = 10;
constexpr int kProgressIdentified = 40;
constexpr int kProgressSelected = 50;
constexpr int kProgressWritten = 80;
constexpr int kProgressDone = 100;

bool TagIs(const std::uint8_t* entry, std::string_view tag) {
  return std::memcmp(entry + pkgfmt::kCtrlNameOffset, tag.data(), tag.size()) == 0;
}

// The tag a drive's entries carry.
std::string_view FamilyTagOf(std::uint8_t type) {
  switch (type) {
    case kTypeDM1120:
      return kTagDM1120;
    case kTypeDM1160:
      return kTagDM1160;
    case kTypeDM2263:
      return kTagDM2263XT;
    default:
      return {};
  }
}

// Whether the drive's firmware name and SPI flag are read and the name
// must match the entry: always on the NVMe types; the SATA type has them
// from firmware version 4 on.
bool HasFirmwareName(std::uint8_t type, int major) {
  return type == kTypeDM1160 || type == kTypeDM2263 || (type == kTypeDM1120 && major > 3);
}

// First 32-bit little-endian value of a buffer.
std::uint32_t FirstWord(const std::uint8_t* p) { return pkgfmt::LoadU32(p); }

// What the package procedure knows about the drive. Texts are
// NUL-terminated.
struct DriveIdentity {
  char version[kVersionLength + 1] = {};
  int major = 0;
  int minor = 0;
  char firmwareName[kFwNameLength + 1] = {};
  std::uint8_t spiFlag = 0;
  bool buildNumberFlag = false;
  std::uint8_t chipCount = 0;
  char idText[kIdTextLength + 1] = {};
};

// The build number follows the letters SVN in the block's leading text;
// the flag is set from build 501 on. Only the digits right after the
// letters count.
bool BuildNumberFlag(std::span<const std::uint8_t> block) {
  const char* text = reinterpret_cast<const char*>(block.data());
  const std::string_view leading(text, strnlen(text, block.size()));
  const std::size_t at = leading.find(kBuildMarker);
  if (at == std::string_view::npos) return false;
  std::uint64_t number = 0;
  for (std::size_t i = at + kBuildMarker.size(); i < leading.size(); ++i) {
    const char c = leading[i];
    if (c < '0' || c > '9') break;
    number = std::min<std::uint64_t>(number * 10 + static_cast<std::uint64_t>(c - '0'), 0xFFFFFFFFull);
  }
  return number >= kFirstBuildWithSecondCode;
}

// Steps 5 to 8: version, firmware name, SPI flag and build number from the
// firmware-information block.
int ReadFirmwareIdentity(DriveContext* drive, DriveIdentity* id) {
  std::vector<std::uint8_t> info(kFwInfoSize, 0);
  if (!GetFirmwareInfo(drive, info.data(), kFwInfoSize)) {
    LogPrintf("Error:Get firmware information error.\n");
    return kUpdateQueryFailed;
  }
  std::memcpy(id->version, info.data() + kVersionAt, kVersionLength);
  int third = 0, fourth = 0;
  ParseVersionQuad(id->version, &id->major, &id->minor, &third, &fourth);
  if (HasFirmwareName(drive->controllerType, id->major)) {
    const char* name = reinterpret_cast<const char*>(info.data() + kFwNameAt);
    // A name filling all 32 characters has no terminator in the block.
    std::memcpy(id->firmwareName, name, strnlen(name, kFwNameLength));
    id->spiFlag = info[kSpiFlagAt];
  }
  id->buildNumberFlag = BuildNumberFlag(info);
  return 0;
}

// Step 9: chip count and ID text from the flash ID table. A table without a
// used slot leaves the ID text empty, which no entry matches.
int ReadFlashIdentity(DriveContext* drive, DriveIdentity* id) {
  std::vector<std::uint8_t> table(kFlashIdSize, 0);
  if (!GetFlashId(drive, table.data(), kFlashIdSize, nullptr)) {
    LogPrintf("Error:Get flash ID error.\n");
    return kUpdateQueryFailed;
  }
  const std::uint8_t* first = nullptr;
  for (std::size_t slot = 0; slot < kFlashIdSlots; ++slot) {
    const std::uint8_t* p = table.data() + slot * kFlashIdSlotSize;
    const std::uint32_t head = FirstWord(p);
    if (head == 0 || head == 0xFFFFFFFFu) continue;
    ++id->chipCount;
    if (!first) first = p;
  }
  if (first) cmdset::FormatFlashIdText(first, id->idText);
  return 0;
}

struct FlashParams {
  int ce = 0;
  int ch = 0;
  int lun = 0;
  int extCe = 0;
};

// Where each type keeps chip enables, channels, logical units and extra
// chip enables in the flash parameters.
FlashParams FlashParamsOf(std::uint8_t type, const std::uint8_t* p) {
  if (type == kTypeDM1120) {
    if (p[32] != 0) return {p[32], p[31], p[33], p[34]};
    return {p[24], p[23], p[25], 0};
  }
  return {p[36], p[35], p[37], p[38]};
}

// Step 11: the chips counted in the flash ID table must be the chips the
// flash parameters describe.
int CheckChipTotal(DriveContext* drive, const DriveIdentity& id) {
  std::vector<std::uint8_t> params(kFlashParamSize, 0);
  if (!GetFlashParam(drive, params.data(), kFlashParamSize, nullptr)) {
    LogPrintf("\nError:GetFlashParam() error\n");
    return kUpdateQueryFailed;
  }
  const FlashParams p = FlashParamsOf(drive->controllerType, params.data());
  const int total = (p.ce * p.ch + p.extCe) % 256;
  if (total != id.chipCount) {
    cmdset::PrintChipTotalMismatch(id.chipCount, p.ce, p.ch, p.extCe, p.lun, total);
    return kUpdateQueryFailed;
  }
  return 0;
}

bool EntryFits(const std::uint8_t* entry, std::uint32_t headerValue, std::uint8_t type,
               const DriveIdentity& id) {
  const std::string_view tag = FamilyTagOf(type);
  if (tag.empty() || !TagIs(entry, tag)) return false;
  if (std::memcmp(entry + pkgfmt::kFlashIdTextOffset, id.idText, kIdTextLength) != 0) return false;
  // Without the header value, chip count and SPI flag must match too.
  if (headerValue == 0 &&
      (entry[pkgfmt::kChipCountOffset] != id.chipCount || entry[pkgfmt::kHaveSpiOffset] != id.spiFlag))
    return false;
  if (HasFirmwareName(type, id.major) &&
      pkgfmt::FieldText(entry + pkgfmt::kFlashNamesOffset, pkgfmt::kFlashNamesWidth) !=
          std::string_view(id.firmwareName))
    return false;
  // Accepted running versions: 8-character slots.
  return cmdset::EntryAcceptsVersion8(PackageEntry(entry), id.version);
}

// Step 12: the first entry in table order that fits the drive.
std::optional<std::size_t> SelectEntry(const LoadedPackage& package, std::uint8_t type,
                                       const DriveIdentity& id) {
  if (id.idText[0] == '\0') return std::nullopt;
  return package.FindEntry(
      [&](const std::uint8_t* entry) { return EntryFits(entry, package.headerValue, type, id); });
}

bool SectionPresent(const PackageEntry& entry, std::size_t section) {
  return entry.section(section).present != 0;
}

std::span<const std::uint8_t> SectionData(std::span<const std::uint8_t> package, const PackageEntry& entry,
                                          std::size_t section) {
  const CodeSection s = entry.section(section);
  return package.subspan(s.offset, s.length);
}

// Every present section must hold bytes inside the package: the loader
// checks the placement already, an empty section would be reported as
// written without a byte reaching the drive.
int CheckSections(std::span<const std::uint8_t> package, const PackageEntry& entry) {
  for (std::size_t i = 0; i < pkgfmt::kCodeSectionCount; ++i) {
    if (!SectionPresent(entry, i)) continue;
    const CodeSection s = entry.section(i);
    if (s.length == 0 || static_cast<std::uint64_t>(s.offset) + s.length > package.size()) {
      LogPrintf("\nError:code section %d of the update file is empty or outside it.\n", static_cast<int>(i));
      return kResultBadSection;
    }
  }
  return 0;
}

// The update status the drive reports for the code written last.
std::optional<std::uint32_t> ReadStatusWord(DriveContext* drive) {
  std::vector<std::uint8_t> status(kStatusSize, 0xFF);
  if (!ReadUpdateStatus(drive, status.data(), kStatusSize, kStatusParameter)) return std::nullopt;
  return FirstWord(status.data());
}

// Update status after a code write: false after printing the line.
bool CheckCodeStatus(DriveContext* drive, std::uint8_t updateType) {
  const auto status = ReadStatusWord(drive);
  if (!status) {
    LogPrintf("Error:Read update status  error!\n");
    return false;
  }
  if (*status != 0) {
    LogPrintf("Error:Update status error, updatetype=%d status=0x%X.\n", updateType, *status);
    return false;
  }
  return true;
}

// Read-back of the SPI code just written.
bool CheckSpiCode(DriveContext* drive, std::span<const std::uint8_t> data, std::uint8_t updateType) {
  std::vector<std::uint8_t> readBack(data.size(), 0);
  if (!ReadSpiCode(drive, readBack.data(), static_cast<std::uint32_t>(readBack.size()))) {
    LogPrintf("Error:Update status error, updatatype=%d, read spi code error.\n", updateType);
    return false;
  }
  if (!std::equal(data.begin(), data.end(), readBack.begin())) {
    LogPrintf("Error:Update status error, updatatype=%d, SPI code not match after write.\n", updateType);
    return false;
  }
  return true;
}

// NVMe code write (DM2263XT) in transfers of at most 64 KiB.
bool NvmeWriteCodeChunks(DriveContext* drive, std::span<const std::uint8_t> data, std::uint8_t imageType) {
  if (data.size() > kMaxNvmeCodeLength) return false;  // positions past 16 bits of sectors would wrap
  return SendChunks(data, kNvmeCodeChunk, 1, [&](const ImageChunk& chunk) {
    return NvmeWriteCode(drive, chunk.wire.data(), static_cast<std::uint32_t>(chunk.length),
                         static_cast<std::uint32_t>(chunk.offset / kSectorSize), imageType, chunk.last,
                         nullptr) != 0;
  });
}

// Vendor request code write (request 20h) in chunks of `chunk` bytes; with
// `fullChunks` a short last chunk goes zero-padded to the whole chunk.
bool RequestWriteCodeChunks(DriveContext* drive, std::span<const std::uint8_t> data, std::uint8_t param,
                            std::uint32_t chunk, bool fullChunks) {
  return SendChunks(data, chunk, fullChunks ? chunk : 1, [&](const ImageChunk& piece) {
    return WriteCode(drive, kCodeAddress, piece.wire.data(), static_cast<std::uint32_t>(piece.wire.size()),
                     param, nullptr, 0) != 0;
  });
}

// Parameter and chunk of a code section on the request write.
struct RequestWriteShape {
  std::uint8_t param;
  std::uint32_t chunk;
};
RequestWriteShape RequestWriteShapeOf(std::uint8_t type, std::uint8_t updateType) {
  const bool sata = type == kTypeDM1120;
  switch (updateType) {
    case kSecondCode:
      return {0, sata ? 49152u : 32768u};
    case kSpiCode:
      return {2, sata ? 49152u : 16384u};
    default:
      return {1, 16384};
  }
}

// After the main code: the firmware information must report the version
// the entry promises. 0, or the result code after printing its line.
int CheckRunningVersion(DriveContext* drive, const PackageEntry& entry) {
  std::vector<std::uint8_t> info(kFwInfoSize, 0);
  if (!GetFirmwareInfo(drive, info.data(), kFwInfoSize)) {
    const auto lastError = static_cast<int>(platform::LastError());
    LogPrintf("Error:Get firmware information error after fw update, lasterror=%d.\n", lastError);
    return kUpdateQueryFailed;
  }
  char target[kVersionLength + 1] = {};
  char running[kVersionLength + 1] = {};
  std::memcpy(target, entry.bytes() + pkgfmt::kTargetVersionOffset, kVersionLength);
  std::memcpy(running, info.data() + kVersionAt, kVersionLength);
  if (!EqualsIgnoreCase(target, running)) {
    LogPrintf("Error:Update error, (%s!= %s).\n", target, running);
    return kUpdateWriteFailed;
  }
  return 0;
}

using cmdset::StandardDownload;

// ---------------------------------------------------------------------------
// Code sections
// ---------------------------------------------------------------------------

// Writes one code section with the vendor code write and checks it (update
// status for the code parts, a read-back for the SPI code). Prints its own
// error line.
bool WriteCodeSection(DriveContext* drive, std::span<const std::uint8_t> data, std::uint8_t updateType) {
  bool written = false;
  if (drive->controllerType == kTypeDM2263) {
    const std::uint8_t imageType = updateType == kSecondCode ? kNvmeTypeSecondCode
                                   : updateType == 3         ? kNvmeTypeThirdCode
                                                             : kNvmeTypeCode;
    written = NvmeWriteCodeChunks(drive, data, imageType);
  } else {
    const RequestWriteShape shape = RequestWriteShapeOf(drive->controllerType, updateType);
    // The storage interface moves whole chunks: the main code of the SATA
    // type and every section of the NVMe type go zero-padded.
    const bool fullChunks =
        drive->interfaceKind == IF_NVME_STORAGE && (drive->controllerType != kTypeDM1120 || shape.param == 1);
    written = RequestWriteCodeChunks(drive, data, shape.param, shape.chunk, fullChunks);
  }
  if (!written) {
    LogPrintf("Error:Write code error, updatetype=%d.\n", updateType);
    return false;
  }
  switch (updateType) {
    case kMainCode:
    case kSecondCode:
      return CheckCodeStatus(drive, updateType);
    case kSpiCode:
      return CheckSpiCode(drive, data, updateType);
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// Package procedure
// ---------------------------------------------------------------------------

// The main code through the standard download, once: the SATA type
// activates it itself and is checked by its version, the NVMe types by the
// update status. 0, or the result code after printing its line.
int StandardMainCode(DriveContext* drive, std::span<const std::uint8_t> package, const PackageEntry& entry,
                     std::uint32_t mode) {
  const std::uint8_t type = drive->controllerType;
  if (!StandardDownload(drive, SectionData(package, entry, kMainCode), type != kTypeDM1120, mode))
    return kUpdateWriteFailed;
  if (type == kTypeDM1120) {
    platform::Sleep(kStandardSettleMs);
    return CheckRunningVersion(drive, entry);
  }
  const auto status = ReadStatusWord(drive);
  if (!status) {
    LogPrintf("Error:Read update status  error!\n");
    return kUpdateWriteFailed;
  }
  if (*status != 0) {
    LogPrintf("Error:Update status error, updateFW status=0x%X.\n", *status);
    return kUpdateWriteFailed;
  }
  return 0;
}

// Writes the selected entry's sections (standard or vendor path); 0 or the
// result code after printing its line.
int WriteEntrySections(DriveContext* drive, std::span<const std::uint8_t> package,
                       const std::uint8_t* entryBytes, bool buildNumberFlag, std::uint32_t mode,
                       cmdset::ProgressReporter& progress) {
  const PackageEntry entry(entryBytes);
  const std::uint8_t type = drive->controllerType;
  // The second code part of the DM2263XT needs a firmware build that takes it.
  auto skipped = [&](std::size_t section) {
    return !SectionPresent(entry, section) ||
           (type == kTypeDM2263 && section == kSecondCode && !buildNumberFlag);
  };
  auto write = [&](std::size_t section) {
    if (WriteCodeSection(drive, SectionData(package, entry, section), static_cast<std::uint8_t>(section)))
      return true;
    LogPrintf("Error:Update code %d error.\n", static_cast<int>(section));
    return false;
  };

  if (entry.standardPath() != 0) {
    if (SectionPresent(entry, kMainCode)) {
      if (const int result = StandardMainCode(drive, package, entry, mode)) return result;
    }
    int result = 0;
    for (std::size_t section : {kSpiCode, kSecondCode}) {
      if (skipped(section)) continue;
      if (!write(section)) {
        result = kUpdateWriteFailed;
        break;
      }
    }
    progress.Update(kProgressWritten);
    return result;
  }

  if (type == kTypeDM2263) {
    for (std::size_t section : {kMainCode, kSecondCode, kSpiCode}) {
      if (skipped(section)) continue;
      if (!write(section)) return kUpdateWriteFailed;
      if (section == kMainCode) {
        platform::Sleep(kVendorSettleMs);
        if (const int result = CheckRunningVersion(drive, entry)) return result;
      }
    }
    progress.Update(kProgressWritten);
    return 0;
  }

  for (std::size_t section : {kSpiCode, kSecondCode, kMainCode}) {
    if (skipped(section)) continue;
    if (!write(section)) {
      progress.Update(kProgressWritten);
      return kUpdateWriteFailed;
    }
  }
  progress.Update(kProgressWritten);
  return 0;
}

// Records the new revision where the family keeps it in the firmware
// information: DM1120 firmware written through the vendor path from version
// 2.1 on, DM1160 and DM2263 firmware whenever it changes (`before` is the
// revision that ran, blank-padded). 0, or the result code after printing
// its line.
int RecordNewRevision(DriveContext* drive, const std::uint8_t* entryBytes, const DriveIdentity& id,
                      const std::array<std::uint8_t, kRevisionLength>& before) {
  const PackageEntry entry(entryBytes);
  const bool newerThan20 = id.major > 2 || (id.major == 2 && id.minor > 0);
  if (TagIs(entryBytes, kTagDM1120)) {
    if (entry.standardPath() == 0 && newerThan20 &&
        !cmdset::RecordFwRevision(drive, entry.newFwReverBytes())) {
      LogPrintf("Error:Set FwRever error.\n");
      return kUpdateRecordFailed;
    }
  } else if (TagIs(entryBytes, kTagDM1160) || TagIs(entryBytes, kTagDM2263)) {
    if (std::memcmp(entry.newFwReverBytes(), before.data(), kRevisionLength) != 0 &&
        !cmdset::RecordFwRevision(drive, entry.newFwReverBytes())) {
      LogPrintf("\nError:Set FwRever error.\n");
      return kUpdateRecordFailed;
    }
  }
  return 0;
}

// Steps after the package was loaded.
int UpdateFromLoadedPackage(CPrivateCmd1120& self, LoadedPackage& package, std::uint32_t mode,
                            cmdset::ProgressReporter& progress) {
  DriveContext* drive = self.drive;
  if (!self.GetFwRevision()) {
    LogPrintf("Error:Get firmware reversion error.\n");
    return kUpdateQueryFailed;
  }
  if (!CmdAuthorize(drive)) {
    LogPrintf("Error:Cmd Authorize error.\n");
    return kUpdateQueryFailed;
  }
  progress.Open(kProgressAuthorized);

  DriveIdentity id;
  if (const int result = ReadFirmwareIdentity(drive, &id)) return result;
  if (const int result = ReadFlashIdentity(drive, &id)) return result;
  progress.Update(kProgressIdentified);
  if (const int result = CheckChipTotal(drive, id)) return result;

  const auto selected = SelectEntry(package, drive->controllerType, id);
  if (!selected) {
    LogPrintf(
        "\nError: %d update file can not update current fw(Current fname=%s ver=%s,fwRever=%s, flashid=%s, "
        "chip=%d, haveSPI=%d).\n",
        kUpdateNoEntry, id.firmwareName, id.version, self.revisionText, id.idText, id.chipCount, id.spiFlag);
    return kUpdateNoEntry;
  }
  const std::uint8_t* entryBytes = package.Entry(*selected);
  const PackageEntry entry(entryBytes);
  if (const int result = CheckSections(package.Bytes(), entry)) return result;

  progress.Update(kProgressSelected);
  // The revision before the update, blank-padded to 8 characters.
  std::array<std::uint8_t, kRevisionLength> before;
  before.fill(' ');
  std::memcpy(before.data(), self.revisionText, strnlen(self.revisionText, kRevisionLength));

  if (const int result =
          WriteEntrySections(drive, package.Bytes(), entryBytes, id.buildNumberFlag, mode, progress))
    return result;

  if (const int result = RecordNewRevision(drive, entryBytes, id, before)) return result;
  progress.Update(kProgressDone);
  return kUpdateOk;
}

// ---------------------------------------------------------------------------
// Image update
// ---------------------------------------------------------------------------

int WriteImage(DriveContext* drive, std::span<const std::uint8_t> image, std::uint32_t mode,
               std::uint8_t flag) {
  if (image.empty()) {
    LogPrintf("\nError:the image is empty.\n");
    return -1;
  }
  if (flag != 0) return StandardDownload(drive, image, true, mode) ? 0 : -1;

  if (!CmdAuthorize(drive)) {
    LogPrintf("Error:Cmd Authorize error.\n");
    return -1;
  }
  const bool written =
      drive->controllerType == kTypeDM2263
          ? NvmeWriteCodeChunks(drive, image, kNvmeTypeCode)
          : RequestWriteCodeChunks(drive, image, 1, kImageChunk, drive->interfaceKind == IF_NVME_STORAGE);
  if (!written) {
    LogPrintf("Error:Write code error, updatetype=%d.\n", kMainCode);
    return -1;
  }
  return CheckCodeStatus(drive, kMainCode) ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

char* CPrivateCmd1120::GetFwRevision() {
  if (!drive) return nullptr;
  if (drive->controllerType != kTypeDM1120) return ReadNvmeFwRevision(drive, revisionText);
  return cmdset::ReadAtaFwRevision(drive, revisionText, cmdset::kIdentifyControllerCns);
}

char* CPrivateCmd1120::GetFwVersion() {
  if (!drive) return nullptr;
  std::vector<std::uint8_t> info(kFwInfoSize, 0);
  if (!GetFirmwareInfo(drive, info.data(), kFwInfoSize)) return nullptr;
  std::memcpy(versionText, info.data() + kVersionAt, kVersionLength);
  return versionText;
}

// ---------------------------------------------------------------------------
// Package and image update
// ---------------------------------------------------------------------------

int CPrivateCmd1120::UpdateFromPackage(const char* pkgPath, std::uint32_t mode) {
  LoadedPackage package;
  if (const std::uint8_t code = cmdset::LoadUpdatePackage(package, pkgPath, false)) return code;
  cmdset::ProgressReporter progress(cmdset::ProgressStyle::kSpaced);
  const int result = drive ? UpdateFromLoadedPackage(*this, package, mode, progress) : kUpdateQueryFailed;
  progress.Close();
  return result;
}

int CPrivateCmd1120::UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode,
                                     std::uint32_t /*zero1*/, std::uint32_t /*zero2*/, std::uint8_t flag) {
  if (!drive) return -1;
  cmdset::ProgressReporter progress(cmdset::ProgressStyle::kTwoDigits);
  cmdset::BeginImageUpdate(drive, &progress);
  const int result = WriteImage(drive, std::span<const std::uint8_t>(image, image ? size : 0), mode, flag);
  return cmdset::EndImageUpdate(drive, &progress, result);
}
