/*
 * Builds, parses and checks ZO1102_F firmware images, and implements the drive personality that
 * serves them. Publish rebuilds the firmware-information block from identity_ and the drive's
 * current revision; Attach and SetIdentity both end in it. RecordRevision, registered for FDh and
 * FBh with sub-code C3h, overwrites the writable area and makes the drive report the revision
 * written there. AcceptImage admits an image only when its controller name, header length and
 * checksum byte all fit; OnImageActivated then takes the header's version and trims padding, and
 * OnPowerCycle starts a staged image only if AcceptImage admits it.
 */
#include "sim/families/family_1102f.h"

#include <algorithm>
#include <cstring>

#include "sim/drive/bytes.h"
#include "sim/families/family_common.h"

namespace sim {
namespace {

constexpr std::size_t kSector = 512;

// Firmware-information block.
constexpr std::size_t kVersionAt = 9;
constexpr std::size_t kVersionLength = 12;
constexpr std::size_t kFlagLength = 8;
constexpr std::size_t kFwNameAt = 52;
constexpr std::size_t kFwNameLength = 8;
constexpr std::size_t kWritableAt = 192;
constexpr std::size_t kWritableSize = 132;
constexpr std::size_t kRecordedRevisionAt = 212;
constexpr std::size_t kRevisionLength = 8;

constexpr std::uint8_t kCmdWrite = 0xFD;
constexpr std::uint8_t kCmdWriteLegacy = 0xFB;
constexpr std::uint16_t kSubSetFwRever = 0xC3;

}  // namespace

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

bool ImageChecksumValid(std::span<const std::uint8_t> image) {
  // An image of fewer than two bytes has no room for the checksum byte, so it always fails.
  if (image.size() < 2) return false;
  std::uint8_t sum = image.back();
  // The loop stops at size - 3, so byte size - 2 is never summed. For a 4-byte image the sum is
  // bytes 3, 0 and 1, and byte 2 may hold anything.
  for (std::size_t i = 0; i + 2 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  return sum == 0;
}

std::vector<std::uint8_t> MakeZo1102fImage(std::size_t size, std::string_view version, std::uint32_t fill,
                                           std::string_view controller) {
  // Sizes below the header are raised to 32 bytes so every header field fits; the memset then
  // clears the filler under the header before the fields go in.
  std::vector<std::uint8_t> image = PatternImage(std::max(size, kZo1102fImageHeaderSize), fill);
  std::memset(image.data(), 0, kZo1102fImageHeaderSize);
  std::memcpy(image.data(), kZo1102fImageMagic, sizeof kZo1102fImageMagic);
  const auto length = static_cast<std::uint32_t>(image.size());
  // The length is stored least significant byte first: 1024 becomes 00 04 00 00 at bytes 4-7.
  for (int i = 0; i < 4; ++i) image[kZo1102fImageLengthAt + i] = static_cast<std::uint8_t>(length >> (8 * i));
  PutText(image, kZo1102fImageControllerAt, Fixed(controller, 8, '\0'));
  PutText(image, kZo1102fImageVersionAt, Fixed(version, kVersionLength, ' '));
  std::uint8_t sum = 0;
  // The checksum is computed last, after every header field, so it covers the final header; it
  // spans the whole image because the length field equals the image size here.
  for (std::size_t i = 0; i + 2 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  // The byte is the two's complement of the sum: a sum of 37h gives C9h, and 37h + C9h = 100h,
  // which is 0 modulo 256.
  image.back() = static_cast<std::uint8_t>(0x100 - sum);
  return image;
}

std::optional<Zo1102fImageHeader> ParseZo1102fImage(std::span<const std::uint8_t> image) {
  // The length field is not compared with the span here; AcceptImage does that.
  if (image.size() < kZo1102fImageHeaderSize ||
      std::memcmp(image.data(), kZo1102fImageMagic, sizeof kZo1102fImageMagic) != 0)
    return std::nullopt;
  Zo1102fImageHeader h;
  h.length = detail::Get32(image.data() + kZo1102fImageLengthAt);
  h.controller = TextOf(image.subspan(kZo1102fImageControllerAt, 8));
  // The version keeps its blank padding (12 raw bytes), while the controller name goes through
  // TextOf.
  h.version =
      std::string(reinterpret_cast<const char*>(image.data()) + kZo1102fImageVersionAt, kVersionLength);
  return h;
}

// ---------------------------------------------------------------------------
// The personality
// ---------------------------------------------------------------------------

Zo1102fPersonality::Zo1102fPersonality(const DriveConfig& /*config*/)
    : VendorPersonality(VendorConfigForController("ZO1102_F"), kVendorAta) {
  // The revision record, in both command forms (the 28-bit one is told
  // apart by its length and mapped to C3h by the shared layer).
  for (std::uint8_t command : {kCmdWrite, kCmdWriteLegacy}) {
    AddChannelHandler(command, kSubSetFwRever, std::nullopt,
                      [this](Drive& drive, ChannelCommand& cmd) { return RecordRevision(drive, cmd); });
  }
}

void Zo1102fPersonality::Attach(Drive& drive) {
  // A running image whose header parses overrides the default version; otherwise the identity's
  // version stays.
  if (const auto header = ParseZo1102fImage(drive.Config().runningImage)) identity_.version = header->version;
  Publish(drive);
}

void Zo1102fPersonality::SetIdentity(Drive& drive, Zo1102fIdentity identity) {
  identity_ = std::move(identity);
  Publish(drive);
}

void Zo1102fPersonality::Publish(Drive& drive) {
  std::vector<std::uint8_t>& info = Config().firmwareInfo;
  // Only bytes 0-323, up to the end of the writable area, are cleared, so the block must hold at
  // least that many bytes; later bytes keep their values.
  std::fill(info.begin(), info.begin() + kWritableAt + kWritableSize, 0);
  PutText(info, 0, Fixed(identity_.flag, kFlagLength, '\0'));
  PutText(info, kVersionAt, Fixed(identity_.version, kVersionLength, ' '));
  PutText(info, kFwNameAt, Fixed(identity_.firmwareName, kFwNameLength, '\0'));
  // Vendor settings around the recorded revision.
  for (std::size_t i = 0; i < kWritableSize; ++i)
    info[kWritableAt + i] = static_cast<std::uint8_t>(0x21 + (i * 11) % 89);
  // This must follow the filler loop so the revision overwrites bytes 212-219 of it; it uses the
  // drive's current revision, so publishing never changes what IDENTIFY reports.
  PutText(info, kRecordedRevisionAt, Fixed(drive.FirmwareRevision(), kRevisionLength, ' '));
}

std::string Zo1102fPersonality::RecordedRevision() const {
  const std::vector<std::uint8_t>& info = Config().firmwareInfo;
  return std::string(reinterpret_cast<const char*>(info.data()) + kRecordedRevisionAt, kRevisionLength);
}

std::vector<std::uint8_t> Zo1102fPersonality::WritableArea() const {
  const std::vector<std::uint8_t>& info = Config().firmwareInfo;
  return std::vector<std::uint8_t>(info.begin() + kWritableAt, info.begin() + kWritableAt + kWritableSize);
}

VendorOutcome Zo1102fPersonality::RecordRevision(Drive& drive, ChannelCommand& cmd) {
  // A shorter transfer is refused; of a full sector only the first 132 bytes are used.
  if (!VendorMode() || cmd.data.size() < kSector) return VendorOutcome::kRefused;
  // Counted before the drop check, so an acknowledged but dropped record still counts.
  ++revisionRecords_;
  if (dropsRevisionRecord_) return VendorOutcome::kOk;
  std::copy_n(cmd.data.begin(), kWritableSize, Config().firmwareInfo.begin() + kWritableAt);
  // The firmware reports the recorded revision from now on.
  drive.SetFirmwareRevision(RecordedRevision());
  return VendorOutcome::kOk;
}

bool Zo1102fPersonality::AcceptImage(Drive& /*drive*/, std::span<const std::uint8_t> image) {
  const auto header = ParseZo1102fImage(image);
  // The checksum covers only the first `length` bytes, so transfer padding after them does not
  // affect it.
  const bool fits = header && header->controller == "ZO1102_F" && header->length >= kZo1102fImageHeaderSize &&
                    header->length <= image.size() && ImageChecksumValid(image.first(header->length));
  if (!fits) ++refusedImages_;
  return fits;
}

std::optional<std::string> Zo1102fPersonality::RevisionOfImage(Drive& /*drive*/,
                                                               std::span<const std::uint8_t> /*image*/) {
  // The revision lives in the firmware information, not in the image.
  return RecordedRevision();
}

void Zo1102fPersonality::OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) {
  const auto header = ParseZo1102fImage(image);
  if (!header) return;
  identity_.version = header->version;
  // Only the version text of the block is rewritten; the recorded revision stays.
  PutText(Config().firmwareInfo, kVersionAt, Fixed(header->version, kVersionLength, ' '));
  // What the transfers padded beyond the image is not part of the firmware.
  if (image.size() > header->length) {
    drive.SetRunningImage(std::vector<std::uint8_t>(image.begin(), image.begin() + header->length));
  }
}

void Zo1102fPersonality::OnPowerCycle(Drive& drive) {
  VendorPersonality::OnPowerCycle(drive);
  // A downloaded image that was not started yet starts now, if it is whole.
  if (drive.StagedImage().empty()) return;
  // The staged image is copied out and cleared before the check, so a refused image is dropped
  // instead of being retried at every later power cycle.
  std::vector<std::uint8_t> image = drive.StagedImage();
  drive.ClearStagedImage();
  if (AcceptImage(drive, image)) drive.ActivateImage(std::move(image));
}

std::unique_ptr<Personality> CreateZo1102fPersonality(const DriveConfig& config) {
  return std::make_unique<Zo1102fPersonality>(config);
}

namespace {
// The call runs during static initialization; the bool exists only to hold its result.
const bool kRegistered = RegisterPersonality("ZO1102_F", CreateZo1102fPersonality);
}  // namespace

}  // namespace sim
