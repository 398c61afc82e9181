/*
 * Implements the DA5220 drive side. It builds and parses CMFG images, keeps a FlashIdentity and
 * publishes it into the shared layer's firmware-information block and flash ID table, and carries
 * the vendor code download. Received bytes pass through PlainForm, which subclasses may override,
 * before any header is read; the bytes kept and run stay as received. Code writes accumulate in
 * codeStream_ until the update-status read with parameter 1 checks them and moves a fitting image
 * into pending_. The next power cycle activates that image, which republishes the identity with
 * the image's version.
 */
#include "sim/families/family_5220.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/drive/bytes.h"
#include "sim/families/family_common.h"

namespace sim {
namespace {

constexpr std::string_view kCmfgMarker = "CMFG";
// Byte offsets into the 64-byte header; each field is written with Fixed to its width, so the
// flash ID text ends at byte 44 and bytes 44..63 stay zero.
constexpr std::size_t kHeaderLength = 4;
constexpr std::size_t kHeaderFamily = 8, kHeaderFamilyWidth = 8;
constexpr std::size_t kHeaderVersion = 16, kHeaderVersionWidth = 12;
constexpr std::size_t kHeaderChecksum = 28;
constexpr std::size_t kHeaderFlashId = 32, kHeaderFlashIdWidth = 12;

constexpr std::size_t kFwInfoVersionWidth = 12;
constexpr std::size_t kFwInfoFlashNameWidth = 32;
constexpr std::size_t kRevisionLength = 8;

// Thirty-two slots of 16 bytes fill the 512-byte flash ID table exactly.
constexpr std::size_t kFlashIdSlotSize = 16;
constexpr std::size_t kFlashIdSlots = 32;

// Only this update-status parameter closes the download; every other parameter goes to the shared
// layer.
constexpr std::uint8_t kUpdateStatusFinal = 1;

// Text of a fixed-width field up to its first NUL.
std::string FieldText(const std::uint8_t* p, std::size_t width) {
  const char* c = reinterpret_cast<const char*>(p);
  // strnlen stops at width, so a field filled to its full width without a NUL yields all width
  // characters and is never read past its end.
  return std::string(c, strnlen(c, width));
}

// Sum of the first `length` bytes with the checksum field counted as 0.
std::uint32_t Checksum(std::span<const std::uint8_t> image, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Skipping bytes 28..31 gives the same sum before and after the checksum is stored; only the
    // first length bytes count, so transfer padding after the image never changes it.
    if (i >= kHeaderChecksum && i < kHeaderChecksum + 4) continue;
    sum += image[i];
  }
  return sum;
}

// The generic revision of a drive configuration: a drive left at it takes
// the family's version.
const std::string& GenericRevision() {
  // A default-constructed DriveConfig gives the revision an unconfigured drive carries; it is
  // computed once and reused.
  static const std::string revision = DriveConfig{}.firmwareRevision;
  return revision;
}

VendorConfig MakeVendorConfig(const DriveConfig& config) {
  // An empty family falls back to the DA5220 configuration.
  return VendorConfigForController(config.family.empty() ? "DA5220" : config.family);
}

}  // namespace

std::string FlashRevisionOfVersion(std::string_view version) { return Fixed(version, kRevisionLength, ' '); }

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> MakeCmfgImage(std::size_t size, std::string_view family, std::string_view version,
                                        std::string_view flashIdText, std::uint32_t fill) {
  std::vector<std::uint8_t> image = PatternImage(size, fill);
  // An image shorter than the header is returned as bare filler, which ParseCmfgImage then
  // refuses.
  if (size < kCmfgHeaderSize) return image;
  // Zeroing the header first leaves the checksum field at 0 while the sum is taken and fills the
  // gaps between fields with NULs.
  std::memset(image.data(), 0, kCmfgHeaderSize);
  std::memcpy(image.data(), kCmfgMarker.data(), kCmfgMarker.size());
  detail::Put32(image.data() + kHeaderLength, static_cast<std::uint32_t>(size));
  const std::string f = Fixed(family, kHeaderFamilyWidth, '\0');
  std::memcpy(image.data() + kHeaderFamily, f.data(), f.size());
  const std::string v = Fixed(version, kHeaderVersionWidth, ' ');
  std::memcpy(image.data() + kHeaderVersion, v.data(), v.size());
  const std::string id = Fixed(flashIdText, kHeaderFlashIdWidth, '\0');
  std::memcpy(image.data() + kHeaderFlashId, id.data(), id.size());
  // Computed last, after every header field is in place.
  detail::Put32(image.data() + kHeaderChecksum, Checksum(image, size));
  return image;
}

std::optional<CmfgImageInfo> ParseCmfgImage(std::span<const std::uint8_t> image) {
  if (image.size() < kCmfgHeaderSize ||
      std::memcmp(image.data(), kCmfgMarker.data(), kCmfgMarker.size()) != 0)
    return std::nullopt;
  CmfgImageInfo info;
  info.length = detail::Get32(image.data() + kHeaderLength);
  // The length must cover the header and fit in what was received; for example, a 4096-byte image
  // padded to 4100 bytes passes, and its checksum runs over 4096 bytes only.
  if (info.length < kCmfgHeaderSize || info.length > image.size()) return std::nullopt;
  if (Checksum(image, info.length) != detail::Get32(image.data() + kHeaderChecksum)) return std::nullopt;
  info.family = FieldText(image.data() + kHeaderFamily, kHeaderFamilyWidth);
  info.version = Trimmed(FieldText(image.data() + kHeaderVersion, kHeaderVersionWidth));
  info.flashIdText = FieldText(image.data() + kHeaderFlashId, kHeaderFlashIdWidth);
  return info;
}

// ---------------------------------------------------------------------------
// The personality
// ---------------------------------------------------------------------------

Da5220Personality::Da5220Personality(const DriveConfig& config, std::string_view defaultVersion)
    : VendorPersonality(MakeVendorConfig(config), kVendorNvme) {
  // Precedence: the default, then a non-blank firmware revision that differs from the generic one,
  // then the version in a running image's valid header, each overriding the one before.
  identity_.version = std::string(defaultVersion);
  if (config.firmwareRevision != GenericRevision()) {
    const std::string version = Trimmed(config.firmwareRevision);
    if (!version.empty()) identity_.version = version;
  }
  if (auto info = ParseCmfgImage(config.runningImage)) {
    identity_.version = info->version;
    versionFromImage_ = true;
  }
}

void Da5220Personality::Attach(Drive& drive) {
  // The drive's revision is overwritten only when it is still generic or the version came from the
  // running image; otherwise Publish(nullptr) fills the block and table but keeps the configured
  // revision.
  Publish(drive.FirmwareRevision() == GenericRevision() || versionFromImage_ ? &drive : nullptr);
}

void Da5220Personality::ApplyKeys(Drive& drive, const VendorKeys& keys) {
  // Keys are applied to a copy, so any key left unset keeps the current value.
  FlashIdentity id = identity_;
  if (keys.chips) id.chips = *keys.chips;
  if (keys.version) id.version = *keys.version;
  SetIdentity(drive, std::move(id));
  VendorPersonality::ApplyKeys(drive, keys);
}

void Da5220Personality::SetIdentity(Drive& drive, FlashIdentity identity) {
  identity_ = std::move(identity);
  Publish(&drive);
}

void Da5220Personality::Publish(Drive* drive) {
  // Writes at fixed offsets, so the information block must already reach byte 431.
  std::vector<std::uint8_t>& info = Config().firmwareInfo;
  const std::string version = Fixed(identity_.version, kFwInfoVersionWidth, ' ');
  std::memcpy(info.data() + kFlashFwInfoVersion, version.data(), version.size());
  const std::string flash = Fixed(identity_.flashName, kFwInfoFlashNameWidth, '\0');
  std::memcpy(info.data() + kFlashFwInfoFlashName, flash.data(), flash.size());
  info[kFlashFwInfoCh] = identity_.ch;
  info[kFlashFwInfoCe] = identity_.ce;
  info[kFlashFwInfoLun] = identity_.lun;
  info[kFlashFwInfoExtCe] = identity_.extCe;

  std::array<std::uint8_t, 512>& table = Config().flashIdTable;
  table.fill(0);
  // With chips at -1 the slot count is CE x CH + ExtCE, e.g. 2 x 4 + 0 = 8 slots for the defaults.
  // Any count is clamped to 0..32, so chips = 40 fills 32 slots; the remaining slots stay zero.
  const int total = identity_.ce * identity_.ch + identity_.extCe;
  const int chips =
      std::clamp(identity_.chips < 0 ? total : identity_.chips, 0, static_cast<int>(kFlashIdSlots));
  for (int slot = 0; slot < chips; ++slot)
    std::copy(identity_.flashId.begin(), identity_.flashId.end(), table.begin() + slot * kFlashIdSlotSize);

  if (drive) drive->SetFirmwareRevision(FlashRevisionOfVersion(identity_.version));
}

std::string Da5220Personality::IdText() const {
  const std::array<std::uint8_t, 512>& table = Config().flashIdTable;
  for (std::size_t slot = 0; slot < kFlashIdSlots; ++slot) {
    const std::uint8_t* p = table.data() + slot * kFlashIdSlotSize;
    const std::uint32_t lo = detail::Get32(p), hi = detail::Get32(p + 4);
    // A slot whose first 8 bytes are all zero or all FFh counts as empty and is skipped.
    if ((lo | hi) == 0 || (lo & hi) == 0xFFFFFFFFu) continue;
    char text[13] = {};
    // Only the first six ID bytes become text: 98 3C 98 B3 76 72 gives 983C98B37672, the default
    // flash ID text.
    for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, sizeof text - 2 * i, "%02X", p[i]);
    return text;
  }
  return {};
}

std::optional<CmfgImageInfo> Da5220Personality::ImageInfo(std::span<const std::uint8_t> image) const {
  return ParseCmfgImage(PlainForm(image));
}

std::optional<std::vector<std::uint8_t>> Da5220Personality::CheckImage(std::span<const std::uint8_t> image) {
  const auto info = ImageInfo(image);
  const std::string id = IdText();
  // Refused when the header does not parse, the family differs from the configured one, no table
  // slot is valid, or the image names another flash; every refusal is counted.
  if (!info || info->family != Config().family || id.empty() || info->flashIdText != id) {
    ++refusedImages_;
    return std::nullopt;
  }
  // The result is cut from the image as received, not from its plain form, to the length the plain
  // header gives.
  return std::vector<std::uint8_t>(image.begin(), image.begin() + info->length);
}

bool Da5220Personality::AcceptImage(Drive& /*drive*/, std::span<const std::uint8_t> image) {
  return CheckImage(image).has_value();
}

std::optional<std::string> Da5220Personality::RevisionOfImage(Drive& /*drive*/,
                                                              std::span<const std::uint8_t> image) {
  const auto info = ImageInfo(image);
  if (!info) return std::nullopt;
  return FlashRevisionOfVersion(info->version);
}

void Da5220Personality::OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) {
  const auto info = ImageInfo(image);
  if (!info) return;  // a firmware without a header keeps reporting the old version
  identity_.version = info->version;
  // The standard download pads its last piece to whole dwords; the
  // controller runs the image's own length.
  if (image.size() > info->length) {
    std::vector<std::uint8_t> exact(image.begin(), image.begin() + info->length);
    drive.SetRunningImage(std::move(exact));
  }
  Publish(&drive);  // the flash is the hardware's and stays
}

void Da5220Personality::OnCodeWrite(Drive& /*drive*/, const CodeWriteRecord& write) {
  // The named address is ignored; pieces are simply appended in arrival order.
  codeStream_.insert(codeStream_.end(), write.data.begin(), write.data.end());
}

std::uint32_t Da5220Personality::UpdateStatus(Drive& drive, std::uint8_t parameter) {
  if (parameter != kUpdateStatusFinal) return VendorPersonality::UpdateStatus(drive, parameter);
  // The status read closes the download whatever it reports.
  const std::vector<std::uint8_t> received = std::move(codeStream_);
  // Clearing after the move leaves the moved-from stream reliably empty for the next download.
  codeStream_.clear();
  // A configured status overrides the check: the received bytes are dropped and nothing becomes
  // pending.
  if (Config().updateStatus != 0) return Config().updateStatus;
  if (received.empty()) return kUpdateStatusNoImage;
  auto image = CheckImage(received);
  if (!image) return kUpdateStatusBadImage;
  // A later successful close replaces any image still pending.
  pending_ = std::move(*image);
  return 0;
}

void Da5220Personality::OnPowerCycle(Drive& drive) {
  VendorPersonality::OnPowerCycle(drive);
  if (pending_) {
    std::vector<std::uint8_t> image = std::move(*pending_);
    // Cleared before activation, so ImageForNextReset no longer returns this image and it runs
    // only once.
    pending_.reset();
    drive.ActivateImage(std::move(image));
  }
}

namespace {

// Static registration at program start makes the class available under the name DA5220.
const bool kRegistered = RegisterPersonalityClass<Da5220Personality>({"DA5220"});

}  // namespace

}  // namespace sim
