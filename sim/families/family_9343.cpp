/*
 * Builds, checks and activates the sector-form images of three ATA vendor families: VUZ0902,
 * DI9343, and ZO1102 for any other family name. An image holds a magic, its length, an ATA-ordered
 * revision stamp, and a code-information field naming family, version and flash. DI9343 images add
 * a transformed boot block, and every image ends in a checksum byte. The personality keeps that
 * field in its vendor-information block and derives the flash name AcceptImage demands from it.
 * Staged images are checked and started at power cycle, and OnDeviceInfo sets the revision from
 * the device-information record.
 */
#include "sim/families/family_9343.h"

#include <algorithm>
#include <cstring>

#include "sim/drive/bytes.h"
#include "sim/families/family_1102f.h"
#include "sim/families/family_common.h"

namespace sim {
namespace {

constexpr std::size_t kRevisionLength = 8;
// Layout inside a VUZ0902 field: ZIZED_ at bytes 0..5, the version at 6..14 and the flash name at
// 53..60.
constexpr std::size_t kZizedVersionAt = 6;
constexpr std::size_t kZizedVersionLength = 9;
constexpr std::size_t kZizedFlashAt = 53;
constexpr std::size_t kFlashLength = 8;
constexpr std::size_t kRecordRevisionAt = 20;
constexpr char kZized[] = "ZIZED";

// These are prefix matches, so a family name with any suffix after VUZ0902 or DI9343 selects that
// form.
bool IsVuz(std::string_view family) { return family.substr(0, 7) == "VUZ0902"; }
bool IsDi9343(std::string_view family) { return family.substr(0, 6) == "DI9343"; }

// Cuts to width or fills up with fill; for example, Padded("SV0100", 8, ' ') is "SV0100" followed
// by two blanks.
std::string Padded(std::string_view text, std::size_t width, char fill) {
  std::string s(text.substr(0, std::min(text.size(), width)));
  s.resize(width, fill);
  return s;
}

// ATA strings: the first character of each pair in the high byte.
void PutAtaText(std::uint8_t* to, std::string_view text) {
  const std::string padded = Padded(text, kRevisionLength, ' ');
  // Each character pair is swapped: "SV0100" is stored as the bytes V S 1 0 0 0 followed by two
  // blanks.
  for (std::size_t i = 0; i < kRevisionLength; i += 2) {
    to[i] = static_cast<std::uint8_t>(padded[i + 1]);
    to[i + 1] = static_cast<std::uint8_t>(padded[i]);
  }
}
std::string AtaText(const std::uint8_t* from) {
  // Undoes PutAtaText and always returns 8 characters, trailing blanks included.
  std::string s(kRevisionLength, ' ');
  for (std::size_t i = 0; i < kRevisionLength; i += 2) {
    s[i] = static_cast<char>(from[i + 1]);
    s[i + 1] = static_cast<char>(from[i]);
  }
  return s;
}

// The transform value's mixing constant of the boot block.
std::uint32_t BootMix(std::uint32_t s) {
  // s is shifted as a signed value, so >> copies its sign bit; the result depends on s alone.
  const auto si = static_cast<std::int32_t>(s);
  const std::int32_t a = (si >> 15) ^ si ^ static_cast<std::int32_t>(0x20408800u);
  return static_cast<std::uint32_t>(a >> 4) ^ (((s << 14) ^ s) << 13);
}

std::size_t NeededLength(std::string_view family) {
  // The shortest length an image may declare: room for the code-information field, or for DI9343
  // the end of the boot block.
  if (IsVuz(family)) return kSectorCodeInfoAtVUZ0902 + kSectorFieldSize;
  if (IsDi9343(family)) return kDi9343BootAt + kDi9343BootSize;
  return kSectorCodeInfoAt + kSectorFieldSize;
}

std::string_view FieldTextOf(const std::uint8_t* field) {
  // Field text up to its first NUL, at most kSectorFieldSize bytes.
  const char* p = reinterpret_cast<const char*>(field);
  return std::string_view(p, strnlen(p, kSectorFieldSize));
}

}  // namespace

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

std::array<std::uint8_t, kSectorFieldSize> SectorInfoField(std::string_view family, std::string_view version,
                                                           std::string_view flashName) {
  // Value-initialized, so every byte not written below stays 0.
  std::array<std::uint8_t, kSectorFieldSize> field{};
  if (IsVuz(family)) {
    std::memcpy(field.data(), kZized, 5);
    field[5] = '_';
    const std::string v = Padded(version, kZizedVersionLength, ' ');
    std::memcpy(field.data() + kZizedVersionAt, v.data(), v.size());
    const std::string f = Padded(flashName, kFlashLength, '\0');
    std::memcpy(field.data() + kZizedFlashAt, f.data(), f.size());
    return field;
  }
  // Other families join the family's first six characters, the version and the flash name with
  // underscores, e.g. DI9343_SV0100_SIMFLASH.
  std::string text =
      std::string(family.substr(0, 6)) + "_" + std::string(version) + "_" + std::string(flashName);
  // Cut to one byte short of the field so a NUL always ends the text.
  text.resize(std::min(text.size(), kSectorFieldSize - 1));
  std::memcpy(field.data(), text.data(), text.size());
  return field;
}

bool TransformBootBlock(std::span<std::uint8_t> image) {
  if (image.size() < kDi9343BootAt + kDi9343BootSize) return false;
  // Word 0 is XORed with s, and each later word with the original word before it and with t, so
  // each output word depends on its predecessor. For example, with s = 3 a first word of 1 becomes
  // 2.
  const std::uint32_t s = detail::Get32(image.data() + kDi9343BootValueAt);
  const std::uint32_t t = BootMix(s);
  std::uint8_t* block = image.data() + kDi9343BootAt;
  std::uint32_t previous = detail::Get32(block);  // the original word before the current one
  detail::Put32(block, previous ^ s);
  for (std::size_t at = 4; at < kDi9343BootSize; at += 4) {
    const std::uint32_t word = detail::Get32(block + at);
    detail::Put32(block + at, word ^ previous ^ t);
    previous = word;
  }
  return true;
}

bool RestoreBootBlock(std::span<std::uint8_t> image) {
  if (image.size() < kDi9343BootAt + kDi9343BootSize) return false;
  const std::uint32_t s = detail::Get32(image.data() + kDi9343BootValueAt);
  const std::uint32_t t = BootMix(s);
  std::uint8_t* block = image.data() + kDi9343BootAt;
  // Unwinds the chain in order, because each restored word is the predecessor the next word needs;
  // for example, a stored 2 with s = 3 gives back 1.
  std::uint32_t previous = detail::Get32(block) ^ s;
  detail::Put32(block, previous);
  for (std::size_t at = 4; at < kDi9343BootSize; at += 4) {
    previous = detail::Get32(block + at) ^ previous ^ t;
    detail::Put32(block + at, previous);
  }
  return true;
}

void SetSectorImageChecksum(std::span<std::uint8_t> image) {
  // Images under 2 bytes are left unchanged.
  if (image.size() < 2) return;
  std::uint8_t sum = 0;
  // The byte before the last is left out of the sum. The last byte makes sum plus it 0 modulo 256:
  // a sum of 0x37 gives 0xC9, and a sum of 0 gives 0.
  for (std::size_t i = 0; i + 2 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  image.back() = static_cast<std::uint8_t>(0x100 - sum);
}

std::string StampedRevision(std::span<const std::uint8_t> image) {
  // Empty only when the image ends before the stamp; otherwise the result is always 8 characters.
  if (image.size() < kSectorStampAt + kRevisionLength) return {};
  return AtaText(image.data() + kSectorStampAt);
}

std::vector<std::uint8_t> MakeSectorImage(const SectorImageRecipe& recipe) {
  // A size of 0 means the family's needed length plus 300 bytes; any size is raised to at least 8.
  const std::size_t size = recipe.size ? recipe.size : NeededLength(recipe.family) + 300;
  std::vector<std::uint8_t> image = PatternImage(std::max<std::size_t>(size, 8), recipe.fill);
  std::memcpy(image.data(), kSectorImageMagic, sizeof kSectorImageMagic);
  // The length covers the whole image, so a built image carries no padding.
  detail::Put32(image.data() + kSectorImageLengthAt, static_cast<std::uint32_t>(image.size()));
  if (image.size() >= kSectorStampAt + kRevisionLength)
    PutAtaText(image.data() + kSectorStampAt, recipe.revision);
  const std::size_t codeInfoAt = IsVuz(recipe.family) ? kSectorCodeInfoAtVUZ0902 : kSectorCodeInfoAt;
  // Each later part is written only when the image is long enough to hold it.
  if (image.size() >= codeInfoAt + kSectorFieldSize) {
    const auto field = SectorInfoField(recipe.family, recipe.version, recipe.flashName);
    std::copy(field.begin(), field.end(), image.begin() + codeInfoAt);
  }
  if (IsDi9343(recipe.family) && image.size() >= kDi9343BootAt + kDi9343BootSize) {
    detail::Put32(image.data() + kDi9343BootValueAt, recipe.bootValue);
    // The mark is written untransformed, so AcceptImage finds it only after TransformBootBlock is
    // applied; the checksum must then be set again, since it covers the block.
    std::memcpy(image.data() + kDi9343BootAt, kDi9343BootMark, sizeof kDi9343BootMark);
  }
  // Set last, so the checksum covers every field written above.
  SetSectorImageChecksum(image);
  return image;
}

// ---------------------------------------------------------------------------
// The personality
// ---------------------------------------------------------------------------

SectorFamilyPersonality::SectorFamilyPersonality(const DriveConfig& config)
    : VendorPersonality(VendorConfigForController(IsVuz(config.family)      ? "VUZ0902"
                                                  : IsDi9343(config.family) ? "DI9343"
                                                                            : "ZO1102"),
                        kVendorAta),
      familyName_(Config().family) {}

std::size_t SectorFamilyPersonality::FieldAt() const {
  return IsVuz(familyName_) ? kSectorFieldAtVUZ0902 : kSectorFieldAt;
}
std::size_t SectorFamilyPersonality::CodeInfoAt() const {
  return IsVuz(familyName_) ? kSectorCodeInfoAtVUZ0902 : kSectorCodeInfoAt;
}

void SectorFamilyPersonality::Attach(Drive& drive) {
  // Only the magic and room for the field are checked here; the running image's length and
  // checksum are not.
  const std::vector<std::uint8_t>& running = drive.Config().runningImage;
  if (running.size() >= CodeInfoAt() + kSectorFieldSize &&
      std::memcmp(running.data(), kSectorImageMagic, sizeof kSectorImageMagic) == 0) {
    std::array<std::uint8_t, kSectorFieldSize> field;
    std::copy_n(running.begin() + CodeInfoAt(), kSectorFieldSize, field.begin());
    SetInfoField(field);
  } else {
    // Without such an image the drive starts at version SV0100 with flash SIMFLASH.
    SetIdentity("SV0100", "SIMFLASH");
  }
}

void SectorFamilyPersonality::SetIdentity(std::string_view version, std::string_view flashName) {
  SetInfoField(SectorInfoField(familyName_, version, flashName));
}

void SectorFamilyPersonality::SetInfoField(const std::array<std::uint8_t, kSectorFieldSize>& field) {
  // The vendor-information block must reach FieldAt() plus kSectorFieldSize.
  std::copy(field.begin(), field.end(), Config().vendorInfo.begin() + FieldAt());
  // The flash name the drive holds, as its own firmware reads it.
  if (IsVuz(familyName_)) {
    const char* name = reinterpret_cast<const char*>(field.data() + kZizedFlashAt);
    flashName_.assign(name, strnlen(name, kFlashLength));
  } else {
    const std::string_view text = FieldTextOf(field.data());
    // A non-VUZ field keeps the flash name in its last 8 characters, so DI9343_SV0100_SIMFLASH
    // gives SIMFLASH. Text under 8 characters leaves the name empty, and AcceptImage then refuses
    // every image.
    flashName_ = text.size() >= kFlashLength ? std::string(text.substr(text.size() - kFlashLength)) : "";
  }
}

std::array<std::uint8_t, kSectorFieldSize> SectorFamilyPersonality::InfoField() const {
  std::array<std::uint8_t, kSectorFieldSize> field;
  std::copy_n(Config().vendorInfo.begin() + FieldAt(), kSectorFieldSize, field.begin());
  return field;
}

bool SectorFamilyPersonality::AcceptImage(Drive& /*drive*/, std::span<const std::uint8_t> image) {
  auto refuse = [&] {
    ++refusedImages_;
    return false;
  };
  if (image.size() < 8 || std::memcmp(image.data(), kSectorImageMagic, sizeof kSectorImageMagic) != 0)
    return refuse();
  const std::uint32_t length = detail::Get32(image.data() + kSectorImageLengthAt);
  // The lower bound keeps the code-information field and the boot block inside the bytes checked
  // below; cutting to length drops any transfer padding.
  if (length < NeededLength(familyName_) || length > image.size()) return refuse();
  std::vector<std::uint8_t> exact(image.begin(), image.begin() + length);
  // The checksum byte covers all bytes but the one before it.
  std::uint8_t sum = exact.back();
  for (std::size_t i = 0; i + 2 < exact.size(); ++i) sum = static_cast<std::uint8_t>(sum + exact[i]);
  // Refused unless the final byte brings the sum to 0.
  if (sum != 0) return refuse();
  // The code information must name this controller and this flash.
  const std::uint8_t* info = exact.data() + CodeInfoAt();
  if (IsVuz(familyName_)) {
    // A VUZ0902 image must carry ZIZED and, at bytes 53..60, the held flash name NUL-padded to 8
    // bytes.
    const std::string flash = Padded(flashName_, kFlashLength, '\0');
    if (std::memcmp(info, kZized, 5) != 0 ||
        std::memcmp(info + kZizedFlashAt, flash.data(), kFlashLength) != 0)
      return refuse();
  } else {
    const std::string_view text = FieldTextOf(info);
    // Other families match on the first six family characters and may hold the flash name anywhere
    // in the field text.
    if (text.substr(0, 6) != std::string_view(familyName_).substr(0, 6) || flashName_.empty() ||
        text.find(flashName_) == std::string_view::npos)
      return refuse();
  }
  // A DI9343 boot block goes through the transform; the boot loader finds
  // its mark only after undoing it.
  if (IsDi9343(familyName_)) {
    // Undone on the copy, so the caller's image keeps its transformed block.
    RestoreBootBlock(exact);
    if (std::memcmp(exact.data() + kDi9343BootAt, kDi9343BootMark, sizeof kDi9343BootMark) != 0)
      return refuse();
  }
  return true;
}

std::optional<std::string> SectorFamilyPersonality::RevisionOfImage(Drive& /*drive*/,
                                                                    std::span<const std::uint8_t> image) {
  const std::string stamped = StampedRevision(image);
  if (stamped.empty()) return std::nullopt;
  return stamped;
}

void SectorFamilyPersonality::OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) {
  if (image.size() < 8) return;
  const std::uint32_t length = detail::Get32(image.data() + kSectorImageLengthAt);
  // Nothing is checked here: the field is taken from any image long enough to hold it, and the
  // length word is used as found.
  if (image.size() >= CodeInfoAt() + kSectorFieldSize) {
    std::array<std::uint8_t, kSectorFieldSize> field;
    std::copy_n(image.begin() + CodeInfoAt(), kSectorFieldSize, field.begin());
    SetInfoField(field);
  }
  // What the transfers padded beyond the image is not part of the firmware.
  if (length < image.size())
    drive.SetRunningImage(std::vector<std::uint8_t>(image.begin(), image.begin() + length));
}

void SectorFamilyPersonality::OnDeviceInfo(Drive& drive, std::uint8_t /*parameter*/) {
  const std::vector<std::uint8_t>& record = DeviceInfo();
  // A record too short to reach bytes 20..27 leaves the revision unchanged.
  if (record.size() < kRecordRevisionAt + kRevisionLength) return;
  // The record holds the revision in ATA order, swapped back as with the image stamp.
  deviceInfoRevision_ = AtaText(record.data() + kRecordRevisionAt);
  drive.SetFirmwareRevision(deviceInfoRevision_);
}

void SectorFamilyPersonality::OnPowerCycle(Drive& drive) {
  VendorPersonality::OnPowerCycle(drive);
  // A downloaded image starts with the power cycle, if it is whole and ours.
  if (drive.StagedImage().empty()) return;
  std::vector<std::uint8_t> image = drive.StagedImage();
  // The stage is cleared before the check, so a refused image is dropped and counted rather than
  // tried again at the next power cycle.
  drive.ClearStagedImage();
  if (AcceptImage(drive, image)) drive.ActivateImage(std::move(image));
}

std::unique_ptr<Personality> CreateSectorFamilyPersonality(const DriveConfig& config) {
  return std::make_unique<SectorFamilyPersonality>(config);
}

namespace {

// One factory serves all three names; the && chain registers them in order and stops at the first
// registration that fails.
const bool kRegistered = RegisterPersonality("DI9343", CreateSectorFamilyPersonality) &&
                         RegisterPersonality("VUZ0902", CreateSectorFamilyPersonality) &&
                         RegisterPersonality("ZO1102", CreateSectorFamilyPersonality);

}  // namespace

}  // namespace sim
