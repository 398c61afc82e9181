#include "controllers/cmd_9343.h"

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
#include "device/controller_traits.h"
#include "device/nvme_paths.h"
#include "device/sector_protocol.h"
#include "package/package_format.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kSector = cmdset::kSectorSize;

// Controller types of the family.
constexpr std::uint8_t kTypeDI9343 = ctrl::kDI9343;
constexpr std::uint8_t kTypeVUZ0902 = ctrl::kVUZ0902;
constexpr std::uint8_t kTypeZO1102 = ctrl::kZO1102;

// Family names: drive markers and entry tags.
constexpr std::string_view kDI9343 = "DI9343";
constexpr std::string_view kZO1102 = "ZO1102";
constexpr std::string_view kVUZ0902 = "VUZ0902";  // entry tag, 7 characters compared
constexpr std::string_view kZized = "ZIZED";      // VUZ0902 marker

constexpr std::size_t kRevisionLength = cmdset::kRevisionLength;

// Vendor information block: 16 sectors from address 0.
constexpr std::uint32_t kVendorInfoSectors = 16;
constexpr std::uint32_t kVendorInfoSize = kVendorInfoSectors * kSector;
constexpr std::size_t kFieldSize = 64;
constexpr std::size_t kFieldAtVUZ0902 = 720;
constexpr std::size_t kFieldAtOthers = 1296;
static_assert(kFieldAtOthers + kFieldSize <= kVendorInfoSize);
// VUZ0902 field: version at 6-14, flash name at 53-60.
constexpr std::size_t kZizedVersionAt = 6;
constexpr std::size_t kZizedVersionLength = 9;
constexpr std::size_t kZizedFlashAt = 53;
// Other fields: version from byte 7 up to the first underscore.
constexpr std::size_t kVersionFrom = 7;
constexpr std::size_t kVersionMax = 16;
constexpr char kVersionEnd = '_';
constexpr std::size_t kFlashNameLength = 8;
static_assert(kVersionFrom + kVersionMax <= kFieldSize && kZizedFlashAt + kFlashNameLength <= kFieldSize);

// Image layout.
constexpr std::size_t kStampAt = 4238;  // new revision, ATA byte order
constexpr std::size_t kCodeInfoAtVUZ0902 = 4816;
constexpr std::size_t kCodeInfoAtOthers = 5392;
constexpr std::size_t kCodeInfoSize = 64;
constexpr std::size_t kBlockWords = kDi9343BlockSize / 4;
constexpr std::uint32_t kBlockConstant = 0x20408800u;

// Device information record: the new revision at 20-27 in ATA byte order.
constexpr std::size_t kRecordRevisionAt = 20;

constexpr int kResultBadImage = 1;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The family an entry belongs to, by its controller name.
enum class Family { kDI9343, kVUZ0902, kZO1102, kOther };
Family FamilyOf(const std::uint8_t* entry) {
  const auto* tag = entry + pkgfmt::kCtrlNameOffset;
  if (std::memcmp(tag, kVUZ0902.data(), kVUZ0902.size()) == 0) return Family::kVUZ0902;
  if (std::memcmp(tag, kDI9343.data(), kDI9343.size()) == 0) return Family::kDI9343;
  if (std::memcmp(tag, kZO1102.data(), kZO1102.size()) == 0) return Family::kZO1102;
  return Family::kOther;
}

// The entries a drive type may take (any family for other types).
bool FamilyFitsType(Family family, std::uint8_t type) {
  switch (type) {
    case kTypeDI9343:
      return family == Family::kDI9343;
    case kTypeVUZ0902:
      return family == Family::kVUZ0902;
    case kTypeZO1102:
      return family == Family::kZO1102;
    default:
      return true;
  }
}

// What the information field says about the running firmware.
struct SectorIdentity {
  char version[kVersionMax + 1] = {};  // a 16-character text keeps its terminator
  char flashName[16] = {};             // 8 characters used, not trimmed
};

// The field of the vendor information block, checked for its marker and
// read. False when the marker is missing.
bool ReadIdentity(std::uint8_t type, const std::uint8_t* info, SectorIdentity* id) {
  if (type == kTypeVUZ0902) {
    const std::uint8_t* field = info + kFieldAtVUZ0902;
    if (std::memcmp(field, kZized.data(), kZized.size()) != 0) return false;
    std::memcpy(id->version, field + kZizedVersionAt, kZizedVersionLength);
    std::memcpy(id->flashName, field + kZizedFlashAt, kFlashNameLength);
    return true;
  }
  const std::uint8_t* field = info + kFieldAtOthers;
  const std::string_view marker = type == kTypeDI9343 ? kDI9343 : type == kTypeZO1102 ? kZO1102 : "";
  if (std::memcmp(field, marker.data(), marker.size()) != 0) return false;
  for (std::size_t i = 0;
       i < kVersionMax && field[kVersionFrom + i] != kVersionEnd && field[kVersionFrom + i] != 0; ++i)
    id->version[i] = static_cast<char>(field[kVersionFrom + i]);
  // The flash name closes the field text; a text shorter than a name has
  // none, and an empty name fits no entry.
  const std::string_view text = pkgfmt::FieldText(field, kFieldSize);
  if (text.size() >= kFlashNameLength)
    std::memcpy(id->flashName, text.data() + text.size() - kFlashNameLength, kFlashNameLength);
  return true;
}

bool EntryFits(const std::uint8_t* entryBytes, std::uint8_t type, const SectorIdentity& id) {
  if (!FamilyFitsType(FamilyOf(entryBytes), type)) return false;
  const std::string_view flash(id.flashName);
  if (flash.empty() || PackageEntry(entryBytes).flashNames().find(flash) == std::string_view::npos)
    return false;
  return cmdset::EntryAcceptsVersion(PackageEntry(entryBytes), id.version);
}

// The bytes an image of this family must hold: the stamp, the code
// information block where it is checked, the DI9343 boot block.
std::size_t NeededLength(Family family) {
  switch (family) {
    case Family::kVUZ0902:
      return kCodeInfoAtVUZ0902 + kCodeInfoSize;
    case Family::kDI9343:
      return kDi9343BlockAt + kDi9343BlockSize;
    case Family::kZO1102:
      return kCodeInfoAtOthers + kCodeInfoSize;
    default:
      return kStampAt + kRevisionLength;
  }
}
static_assert(kStampAt + kRevisionLength <= kCodeInfoAtVUZ0902);

// The image's own code information must be for this drive. 0, or 1 after
// printing the family's line.
int CheckCodeInformation(Family family, std::span<const std::uint8_t> image, const SectorIdentity& id) {
  if (family == Family::kVUZ0902) {
    const std::uint8_t* block = image.data() + kCodeInfoAtVUZ0902;
    // The name is compared with the zero bytes that follow a short one.
    if (std::memcmp(block, kZized.data(), kZized.size()) != 0 ||
        std::memcmp(block + kZizedFlashAt, id.flashName, kFlashNameLength) != 0) {
      LogPrintf("Error:%d fw code information flag error.\n", 0);
      return kResultBadImage;
    }
    return 0;
  }
  if (family == Family::kOther) return 0;
  const std::string_view text = pkgfmt::FieldText(image.data() + kCodeInfoAtOthers, kCodeInfoSize);
  const std::string_view marker = family == Family::kDI9343 ? kDI9343 : kZO1102;
  if (!StartsWith(text, marker) || text.find(id.flashName) == std::string_view::npos) {
    LogPrintf("Error:%d fw information flag error.\n", 0);
    return kResultBadImage;
  }
  return 0;
}

// The new revision as the drive keeps it: 8 characters, each 16-bit word
// with its bytes exchanged.
void PutAtaRevision(std::uint8_t* to, const std::uint8_t* revision8) {
  std::memcpy(to, revision8, kRevisionLength);
  SwapBytePairs(to, kRevisionLength);
}

// Device information with the new revision (blank-padded text) at 20-27.
std::array<std::uint8_t, kDeviceInfoRecordSize> DeviceInfoRecord(const PackageEntry& entry) {
  std::array<std::uint8_t, kDeviceInfoRecordSize> record{};
  std::array<std::uint8_t, kRevisionLength> text;
  text.fill(' ');
  const std::string_view revision = entry.newFwRever();
  std::memcpy(text.data(), revision.data(), revision.size());
  PutAtaRevision(record.data() + kRecordRevisionAt, text.data());
  return record;
}

// The revision, the authorization (DI9343 and ZO1102) and the firmware
// information of the drive. 0, or the result code after printing its line.
int ReadDriveIdentity(CPrivateCmd9343& self, SectorIdentity* id) {
  DriveContext* drive = self.drive;
  if (!self.GetFwRevision()) {
    LogPrintf("Error:Get firmware reversion error.\n");
    return kUpdateQueryFailed;
  }
  SetVendorFeature(drive, true);
  // The authorization also tells DI9343 from ZO1102 by the drive's own
  // controller information.
  if ((drive->controllerType == kTypeDI9343 || drive->controllerType == kTypeZO1102) &&
      CmdAuthorize9343(drive) != 1) {
    LogPrintf("Error:Cmd Authorize error.\n");
    return kUpdateQueryFailed;
  }
  std::vector<std::uint8_t> info(kVendorInfoSize, 0);
  if (VendorSectorQuery(drive, 0, 0, info.data(), kVendorInfoSectors) != 1) {
    LogPrintf("Error:%d Read fw information error.\n", 0);
    return kUpdateQueryFailed;
  }
  if (!ReadIdentity(drive->controllerType, info.data(), id)) {
    LogPrintf("Error:%d fw information flag error.\n", 0);
    return kUpdateQueryFailed;
  }
  TrimBlanks(id->version);
  return 0;
}

// Steps after the package was loaded.
int UpdateLoaded(CPrivateCmd9343& self, LoadedPackage& package, std::uint32_t mode) {
  DriveContext* drive = self.drive;
  SectorIdentity id;
  if (const int result = ReadDriveIdentity(self, &id)) return result;

  const auto selected = package.FindEntry(
      [&](const std::uint8_t* entry) { return EntryFits(entry, drive->controllerType, id); });
  if (!selected) {
    LogPrintf("Error: %d update file can not update current fw(Current fname=%s ver=%s,fwRever=%s).\n",
              kUpdateNoEntry, id.flashName, id.version, self.revisionText);
    return kUpdateNoEntry;
  }
  const std::uint8_t* entryBytes = package.Entry(*selected);
  const PackageEntry entry(entryBytes);
  const auto inPackage = package.Image(entryBytes);
  if (!inPackage) {
    cmdset::PrintReadUpdateFileError(kPackageInvalid, false);
    return kPackageInvalid;
  }
  const std::span<std::uint8_t> image = *inPackage;
  const Family family = FamilyOf(entryBytes);
  const std::size_t needed = NeededLength(family);
  if (image.size() < needed) {
    LogPrintf("Error:%d image of %u bytes is too short, %u bytes needed.\n", kResultBadImage,
              static_cast<unsigned>(image.size()), static_cast<unsigned>(needed));
    return kResultBadImage;
  }
  if (const int result = CheckCodeInformation(family, image, id)) return result;

  if (family == Family::kDI9343) ScrambleImageBlock(image);
  PutAtaRevision(image.data() + kStampAt, entry.newFwReverBytes());
  SetImageChecksum(image);
  if (!MicroCodeDownload(drive, image.data(), static_cast<std::uint32_t>(image.size()), mode)) {
    LogPrintf("Error:Update code %d error.\n", 0);
    return kUpdateWriteFailed;
  }

  const auto record = DeviceInfoRecord(entry);
  SetVendorFeature(drive, true);
  if (VC_SYS_SetDeviceInfo(drive, record.data(), 0) != 1) {
    // The image is on the drive already; nothing is undone.
    LogPrintf("VC_SYS_SetDeviceInfo error, errcode=%d", static_cast<int>(platform::LastError()));
    return kUpdateRecordFailed;
  }
  return kUpdateOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// The DI9343 block transform
// ---------------------------------------------------------------------------

bool ScrambleImageBlock(std::span<std::uint8_t> image) {
  if (image.size() < kDi9343BlockAt + kDi9343BlockSize) return false;
  const std::uint32_t s = pkgfmt::LoadU32(image.data() + kDi9343BlockValueAt);
  // Right shifts are arithmetic: the sign bit is copied.
  const auto sra = [](std::uint32_t v, int n) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> n);
  };
  const std::uint32_t t = sra((sra(s, 15) ^ s) ^ kBlockConstant, 4) ^ (((s << 14) ^ s) << 13);
  std::array<std::uint32_t, kBlockWords> w;
  std::uint8_t* block = image.data() + kDi9343BlockAt;
  for (std::size_t i = 0; i < kBlockWords; ++i) w[i] = pkgfmt::LoadU32(block + 4 * i);
  // Downwards, so that each word is combined with its predecessor's
  // original value.
  for (std::size_t i = kBlockWords - 1; i > 0; --i) w[i] ^= w[i - 1] ^ t;
  w[0] ^= s;
  for (std::size_t i = 0; i < kBlockWords; ++i) pkgfmt::StoreU32(block + 4 * i, w[i]);
  return true;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

char* CPrivateCmd9343::GetFwRevision() {
  if (!drive) return nullptr;
  std::array<std::uint8_t, kSector> identify{};
  if (AtaIdentifySectors(drive, identify.data(), 1) != 1) return nullptr;
  cmdset::TakeAtaRevision(identify.data(), revisionText);
  return revisionText;
}

char* CPrivateCmd9343::GetFwVersion() {
  if (!drive) return nullptr;
  SetVendorFeature(drive, true);  // older firmware ignores it
  std::vector<std::uint8_t> info(kVendorInfoSize, 0);
  if (VendorSectorQuery(drive, 0, 0, info.data(), kVendorInfoSectors) != 1) return nullptr;
  SectorIdentity id;
  if (!ReadIdentity(drive->controllerType, info.data(), &id)) return nullptr;
  // versionText keeps a terminator: at most 15 characters of a longer text.
  std::memset(versionText, 0, sizeof versionText);
  std::memcpy(versionText, id.version, strnlen(id.version, sizeof versionText - 1));
  return versionText;
}

// ---------------------------------------------------------------------------
// Package procedure
// ---------------------------------------------------------------------------

int CPrivateCmd9343::UpdateFromPackage(const char* pkgPath, std::uint32_t mode) {
  LoadedPackage package;
  if (const std::uint8_t code = cmdset::LoadUpdatePackage(package, pkgPath, false)) return code;
  if (!drive) return kUpdateQueryFailed;
  return UpdateLoaded(*this, package, mode);
}

// ---------------------------------------------------------------------------
// Image update
// ---------------------------------------------------------------------------

namespace {

bool WriteImage(DriveContext* drive, const std::uint8_t* image, std::uint32_t size, std::uint32_t mode) {
  if (drive->controllerType != kTypeDI9343) return MicroCodeDownload(drive, image, size, mode);
  // The caller's image stays as it is: the transform works on a copy.
  std::vector<std::uint8_t> copy(image, image + size);
  if (!ScrambleImageBlock(copy)) {
    LogPrintf("Error:image of %u bytes is too short, %u bytes needed.\n", size,
              static_cast<unsigned>(kDi9343BlockAt + kDi9343BlockSize));
    return false;
  }
  return MicroCodeDownload(drive, copy.data(), size, mode);
}

}  // namespace

int CPrivateCmd9343::UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode,
                                     std::uint32_t /*zero1*/, std::uint32_t /*zero2*/,
                                     std::uint8_t /*flag*/) {
  if (!drive) return -1;
  cmdset::BeginImageUpdate(drive, nullptr);
  const bool written = WriteImage(drive, image, image ? size : 0, mode);
  return cmdset::EndImageUpdate(drive, nullptr, written ? 0 : -1);
}
