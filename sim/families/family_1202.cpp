/*
 * Finds, builds and reports the information text of TK1202-family firmware, and keeps the drive's
 * version, firmware-information block and revision in step with it. The text comes from the
 * running image's 128-byte block when it has one (deciphered first for DM1602), otherwise it is
 * built from the identity. PublishVersion writes the version and flash name into the vendor
 * layer's firmware-information block and can set the drive's revision. HandleNvme serves that text
 * as log page C1h. The image hooks refuse images whose text lacks the flash name and take over the
 * version of each activated image.
 */
#include "sim/families/family_1202.h"

#include <algorithm>
#include <cstring>

#include "settings.h"
#include "sim/families/family_common.h"

namespace sim {
namespace {

constexpr std::uint8_t kOpGetLogPage = 0x02;
constexpr std::uint8_t kTypeTK1202 = 14;
constexpr std::uint8_t kTypeTK1602 = 15;
constexpr std::uint8_t kTypeDM1602 = 16;

constexpr std::string_view kMarkerZized = "ZIZED";
constexpr std::string_view kMarkerDM1202 = "DM1202";
constexpr std::size_t kZizedImageLast = 5119;
constexpr std::size_t kDM1202ImageLast = 4591;
constexpr std::size_t kZizedVersionAt = 16, kZizedVersionLength = 4;
// Version place in texts that do not start with ZIZED, such as the DM1202 form
// "DM1202-INFO-<ver12>-…".
constexpr std::size_t kInfoVersionAt = 12, kInfoVersionLength = 12;
constexpr std::size_t kFlashNameLength = 8;
constexpr std::size_t kRevisionLength = 8;

// Firmware-information block fields of this family.
constexpr std::size_t kFwInfoVersionAt = 12;
constexpr std::size_t kFwInfoFlashNameAt = 480;

// The generic revision of a drive configuration: a drive left at it takes
// the family's own.
const std::string& GenericRevision() {
  // Built once from a default-constructed DriveConfig, so a configured revision can be told apart
  // from the untouched default.
  static const std::string revision = DriveConfig{}.firmwareRevision;
  return revision;
}

// Only the first six characters count, so "DM1602X" gives 16; an empty or unknown family falls
// back to type 14.
std::uint8_t ControllerTypeOf(std::string_view family) {
  if (family.substr(0, 6) == "TK1602") return kTypeTK1602;
  if (family.substr(0, 6) == "DM1602") return kTypeDM1602;
  return kTypeTK1202;
}

// The NUL-terminated text of the 128-byte block starting at the first
// marker from `first` to `last` that lies inside `image`.
std::string BlockText(std::span<const std::uint8_t> image, std::size_t first, std::size_t last,
                      std::string_view marker) {
  // Too short to hold the marker at `first`, which also keeps `image.size() - marker.size()` below
  // from wrapping.
  if (image.size() < first + marker.size()) return {};
  // Clamps the last start so memcmp stays inside the image: a 4200-byte image searched for "ZIZED"
  // stops at 4195, not 5119.
  last = std::min(last, image.size() - marker.size());
  for (std::size_t at = first; at <= last; ++at) {
    if (std::memcmp(image.data() + at, marker.data(), marker.size()) != 0) continue;
    const char* text = reinterpret_cast<const char*>(image.data() + at);
    // The text stops at the first NUL within 128 bytes or the image end; with no NUL, all of that
    // room is taken.
    const std::size_t room = std::min(kImageInfoBlockSize, image.size() - at);
    return std::string(text, strnlen(text, room));
  }
  return {};
}

std::string VersionOfInfoText(std::string_view text) {
  // In "ZIZED-TK1202-FW-ZS01-SIM-SIMFLASH" the version "ZS01" sits at 16..19; other texts use
  // 12..23.
  const bool zized = text.substr(0, kMarkerZized.size()) == kMarkerZized;
  const std::size_t at = zized ? kZizedVersionAt : kInfoVersionAt;
  const std::size_t length = zized ? kZizedVersionLength : kInfoVersionLength;
  if (text.size() <= at) return {};
  return Trimmed(text.substr(at, length));
}

// A revision is always 8 characters: "ZS01" becomes "ZS01" plus four blanks.
std::string RevisionOfVersion(std::string_view version) { return Fixed(version, kRevisionLength, ' '); }

}  // namespace

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

std::string Tk1202InfoText(std::string_view family, std::string_view version, std::string_view flashName,
                           std::string_view tag) {
  // Appended piece by piece ("literal" + temporary trips a false -Wrestrict
  // of the MinGW compiler).
  std::string text = "ZIZED-";
  text += Fixed(family, 6, '-');
  text += "-FW-";
  text += Fixed(version, kZizedVersionLength, ' ');
  text += "-";
  text += tag;
  text += "-";
  text += Fixed(flashName, kFlashNameLength, ' ');
  // At most 127 characters, so the 128-byte block keeps a terminating NUL.
  return text.substr(0, kImageInfoBlockSize - 1);
}

std::string Dm1202InfoText(std::string_view version, std::string_view flashName) {
  return "DM1202-INFO-" + Fixed(version, kInfoVersionLength, ' ') + "-" +
         Fixed(flashName, kFlashNameLength, ' ');
}

std::vector<std::uint8_t> MakeTk1202Image(std::size_t size, std::string_view infoText, std::size_t infoOffset,
                                          std::uint32_t fill) {
  std::vector<std::uint8_t> image = PatternImage(size, fill);
  // An info block that does not fit wholly inside the image is left out, and the image is filler
  // only.
  if (infoOffset + kImageInfoBlockSize <= size) {
    std::memset(image.data() + infoOffset, 0, kImageInfoBlockSize);
    std::memcpy(image.data() + infoOffset, infoText.data(),
                std::min(infoText.size(), kImageInfoBlockSize - 1));
  }
  return image;
}

void EncipherDm1602Image(std::vector<std::uint8_t>& image) {
  DriveTea(image, settings::kImageKeyDM1602, true);
}

void DecipherDm1602Image(std::vector<std::uint8_t>& image) {
  DriveTea(image, settings::kImageKeyDM1602, false);
}

std::string ImageInfoText(std::string_view family, std::span<const std::uint8_t> image) {
  const std::uint8_t type = ControllerTypeOf(family);
  if (type == kTypeDM1602) {
    // Only the blocks that can hold the information block are deciphered.
    const std::size_t window = std::min(image.size(), kZizedImageLast + kImageInfoBlockSize + 8);
    std::vector<std::uint8_t> plain(image.begin(), image.begin() + window);
    DecipherDm1602Image(plain);
    return BlockText(plain, kZizedImageInfoOffset, kZizedImageLast, kMarkerZized);
  }
  if (type == kTypeTK1202) {
    // TK1202 images are tried for the DM1202 form at 4512..4591 first, then fall through to the
    // ZIZED search; TK1602 searches only for ZIZED.
    std::string text = BlockText(image, kDM1202ImageInfoOffset, kDM1202ImageLast, kMarkerDM1202);
    if (!text.empty()) return text;
  }
  return BlockText(image, kZizedImageInfoOffset, kZizedImageLast, kMarkerZized);
}

// ---------------------------------------------------------------------------
// The personality
// ---------------------------------------------------------------------------

namespace {

VendorConfig MakeVendorConfig(const DriveConfig& config) {
  // Only the first six characters pick the vendor configuration, so variants sharing them behave
  // alike.
  const std::string family = config.family.empty() ? "TK1202" : config.family.substr(0, 6);
  VendorConfig v = VendorConfigForController(family);
  v.controllerType = ControllerTypeOf(family);
  return v;
}

}  // namespace

Tk1202Personality::Tk1202Personality(const DriveConfig& config)
    : VendorPersonality(MakeVendorConfig(config), kVendorNvme) {
  // A non-default configured revision becomes the version trimmed; a blank one leaves the default.
  if (config.firmwareRevision != GenericRevision()) {
    const std::string version = Trimmed(config.firmwareRevision);
    if (!version.empty()) identity_.version = version;
  }
  imageInfoText_ = ImageInfoText(Config().family, config.runningImage);
  // A running image with an information block overrides any version taken from the configuration.
  if (!imageInfoText_.empty()) identity_.version = VersionOfInfoText(imageInfoText_);
}

void Tk1202Personality::Attach(Drive& drive) {
  // A configured non-default revision is kept as given unless a running image supplies the
  // version.
  if (drive.FirmwareRevision() == GenericRevision() || !imageInfoText_.empty())
    drive.SetFirmwareRevision(RevisionOfVersion(identity_.version));
  // With no drive the block is written but the revision is left alone; Attach has just set it.
  PublishVersion(nullptr);
}

void Tk1202Personality::ApplyKeys(Drive& drive, const VendorKeys& keys) {
  if (keys.version) {
    // SetIdentity drops any image text, so a version key makes the drive report the built text
    // from then on.
    Tk1202Identity id = identity_;
    id.version = *keys.version;
    SetIdentity(drive, std::move(id));
  }
  VendorPersonality::ApplyKeys(drive, keys);
}

void Tk1202Personality::SetIdentity(Drive& drive, Tk1202Identity identity) {
  identity_ = std::move(identity);
  imageInfoText_.clear();
  PublishVersion(&drive);
}

// The firmware-information block and the revision carry the version.
void Tk1202Personality::PublishVersion(Drive* drive) {
  // Assumes the block holds at least 488 bytes, since the flash name is written at 480..487.
  std::vector<std::uint8_t>& info = Config().firmwareInfo;
  const std::string version = Fixed(identity_.version, kInfoVersionLength, ' ');
  std::memcpy(info.data() + kFwInfoVersionAt, version.data(), version.size());
  const std::string flash = Fixed(identity_.flashName, kFlashNameLength, ' ');
  std::memcpy(info.data() + kFwInfoFlashNameAt, flash.data(), flash.size());
  if (drive) drive->SetFirmwareRevision(RevisionOfVersion(identity_.version));
}

std::string Tk1202Personality::BuiltInfoText() const {
  if (identity_.dm1202Form) return Dm1202InfoText(identity_.version, identity_.flashName);
  return Tk1202InfoText(Config().family, identity_.version, identity_.flashName, identity_.tag);
}

std::string Tk1202Personality::InfoText() const {
  return imageInfoText_.empty() ? BuiltInfoText() : imageInfoText_;
}

NvmeResult Tk1202Personality::HandleNvme(Drive& drive, NvmeCommand& cmd) {
  if (!cmd.admin || cmd.Opcode() != kOpGetLogPage ||
      static_cast<std::uint8_t>(cmd.Cdw(10)) != kTk1202InfoLogId)
    return VendorPersonality::HandleNvme(drive, cmd);
  // NUMDL in CDW10 31:16, NUMDU in CDW11 15:0 (zero-based dwords); offset
  // in CDW12 / CDW13.
  const std::uint64_t dwords =
      ((cmd.Cdw(10) >> 16) | (static_cast<std::uint64_t>(cmd.Cdw(11) & 0xFFFF) << 16)) + 1;
  const std::uint64_t bytes = dwords * 4;
  const std::uint64_t offset = cmd.Cdw(12) | (static_cast<std::uint64_t>(cmd.Cdw(13)) << 32);
  // The offset must be dword-aligned and the buffer must hold every requested byte.
  if (cmd.direction != Direction::kFromDevice || cmd.data.size() < bytes || offset % 4 != 0)
    return NvmeResult::Error(kNvmeInvalidField);

  std::vector<std::uint8_t> page(kTk1202InfoLogSize, 0);
  const std::string text = InfoText();
  const bool dm1202 = text.substr(0, kMarkerDM1202.size()) == kMarkerDM1202;
  const std::size_t at = dm1202 ? kDM1202LogOffset : kZizedLogOffset;
  // At most size minus start minus one bytes are copied, so the page always ends with a zero byte.
  std::memcpy(page.data() + at, text.data(), std::min(text.size(), page.size() - at - 1));
  // Zeroing first leaves zeros past the page end: offset 4092 with 1024 bytes copies 4 bytes, an
  // offset of 4096 or more returns only zeros.
  std::fill(cmd.data.begin(), cmd.data.end(), 0);
  for (std::uint64_t i = 0; i < bytes && offset + i < page.size(); ++i) cmd.data[i] = page[offset + i];
  // Counts only reads that returned data.
  ++infoLogReads_;
  return NvmeResult::Ok();
}

bool Tk1202Personality::AcceptImage(Drive& /*drive*/, std::span<const std::uint8_t> image) {
  // With checks off, every image is taken and none is counted as refused.
  if (!checkImages_) return true;
  const std::string text = ImageInfoText(Config().family, image);
  // The flash name may appear anywhere in the text; an empty flash name matches any image that has
  // a text.
  const bool fits = !text.empty() && text.find(identity_.flashName) != std::string::npos;
  if (!fits) ++refusedImages_;
  return fits;
}

std::optional<std::string> Tk1202Personality::RevisionOfImage(Drive& /*drive*/,
                                                              std::span<const std::uint8_t> image) {
  const std::string text = ImageInfoText(Config().family, image);
  // No information block means no revision can be derived, and the caller gets nothing.
  if (text.empty()) return std::nullopt;
  return RevisionOfVersion(VersionOfInfoText(text));
}

void Tk1202Personality::OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) {
  const std::string text = ImageInfoText(Config().family, image);
  if (text.empty()) return;  // a firmware without information keeps reporting the old one
  // The stored text replaces the built one, and its form decides where HandleNvme places it in the
  // log page.
  imageInfoText_ = text;
  identity_.version = VersionOfInfoText(text);
  identity_.dm1202Form = text.substr(0, kMarkerDM1202.size()) == kMarkerDM1202;
  PublishVersion(&drive);  // the flash name is the hardware's and stays
}

namespace {

// Registered at static initialization for all three families; MakeVendorConfig and
// ControllerTypeOf separate them.
const bool kRegistered = RegisterPersonalityClass<Tk1202Personality>({"TK1202", "TK1602", "DM1602"});

}  // namespace

}  // namespace sim
