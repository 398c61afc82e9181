/*
 * Implements the personality shared by DM1120, DM1160 and DM2263XT drives: image building and
 * parsing, the firmware-information block, the flash ID table and flash parameters, the revision
 * record and three code-download paths. FamilyOf maps the configured family name to a controller
 * type and name, which the constructor hands to the shared vendor layer. Publish rebuilds the
 * block, table and parameters from identity_; Attach, SetIdentity and ApplyKeys all end in it.
 * Code arrives as vendor code writes buffered until UpdateStatus, as NVMe images, or as segmented
 * DOWNLOAD MICROCODE staged in ataStaged_; each path ends in AcceptImage and Drive::ActivateImage,
 * after which OnImageActivated records the image's version and revision.
 */
#include "sim/families/family_1120.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/drive/bytes.h"
#include "sim/families/family_common.h"

namespace sim {
namespace {

constexpr std::size_t kSector = 512;

constexpr std::uint8_t kTypeDM1120 = 1;
constexpr std::uint8_t kTypeDM1160 = 2;
constexpr std::uint8_t kTypeDM2263 = 6;

// Firmware-information block.
constexpr std::size_t kBuildTextLength = 11;
constexpr std::size_t kVersionAt = 11;
constexpr std::size_t kVersionLength = 8;
constexpr std::size_t kSpiFlagAt = 155;
constexpr std::size_t kEncipheredAt = 156;
constexpr std::size_t kWritableAt = 192;
constexpr std::size_t kWritableSize = 132;
constexpr std::size_t kRecordedRevisionAt = 212;
constexpr std::size_t kRevisionLength = 8;
constexpr std::size_t kFwNameAt = 400;
constexpr std::size_t kFwNameLength = 32;

// Flash ID table and flash parameters.
constexpr std::size_t kFlashIdSlotSize = 16;
constexpr std::size_t kFlashIdSlots = 32;

// Vendor channel.
constexpr std::uint8_t kCmdWrite = 0xFD;
constexpr std::uint8_t kCmdRead = 0xFC;
constexpr std::uint16_t kSubSetFwRever = 0xC3;
constexpr std::uint16_t kSubSpiCode = 0xD2;

// Request code write parameters.
constexpr std::uint8_t kParamSecondCode = 0;
constexpr std::uint8_t kParamMainCode = 1;
constexpr std::uint8_t kParamSpiCode = 2;

// NVMe code write image types.
constexpr std::uint8_t kImageTypeSecondCode = 1;
constexpr std::uint8_t kImageTypeCode = 2;
// An SPI code sent as image type 2 starts with these letters.
constexpr char kSpiCodeMagic[4] = {'D', 'M', 'S', 'P'};

// DOWNLOAD MICROCODE.
constexpr std::uint8_t kAtaDownloadMicrocode = 0x92;
constexpr std::uint8_t kModeSegmented = 0x03;
constexpr std::uint8_t kModeActivate = 0x0F;

struct Family {
  std::uint8_t type;
  const char* name;
};
// The controller names compare on their first six characters.
Family FamilyOf(const std::string& family) {
  // Only the first six characters count, so "DM2263" and "DM2263XT" both give type 6; any other
  // name, an empty one included, falls back to DM1120.
  const std::string key = family.substr(0, 6);
  if (key == "DM1160") return {kTypeDM1160, "DM1160"};
  if (key == "DM2263") return {kTypeDM2263, "DM2263XT"};
  return {kTypeDM1120, "DM1120"};
}

VendorConfig MakeVendorConfig(const DriveConfig& config) {
  const Family family = FamilyOf(config.family);
  VendorConfig v = VendorConfigForController(family.name);
  // The type from the family overrides whatever the controller's default vendor configuration
  // holds.
  v.controllerType = family.type;
  return v;
}

bool HasSpiMagic(std::span<const std::uint8_t> code) {
  // Code shorter than the four magic letters never matches.
  return code.size() >= sizeof kSpiCodeMagic &&
         std::memcmp(code.data(), kSpiCodeMagic, sizeof kSpiCodeMagic) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> MakeDm1120Image(std::size_t size, std::string_view controller,
                                          std::string_view version, std::string_view revision,
                                          std::uint32_t fill) {
  // Unlike ZO1102_F images, these carry no checksum byte; sizes below the header are raised to the
  // header size so every field fits.
  std::vector<std::uint8_t> image = PatternImage(std::max(size, kDm1120ImageHeaderSize), fill);
  std::memset(image.data(), 0, kDm1120ImageHeaderSize);
  std::memcpy(image.data(), kDm1120ImageMagic, sizeof kDm1120ImageMagic);
  const auto length = static_cast<std::uint32_t>(image.size());
  for (int i = 0; i < 4; ++i) image[kDm1120ImageLengthAt + i] = static_cast<std::uint8_t>(length >> (8 * i));
  const std::string name = Fixed(controller, 8, '\0');
  // The controller name is always exactly 8 bytes, NUL-filled when shorter and cut when longer.
  std::memcpy(image.data() + kDm1120ImageControllerAt, name.data(), name.size());
  PutText(image, kDm1120ImageVersionAt, Fixed(version, kVersionLength, ' '));
  PutText(image, kDm1120ImageRevisionAt, Fixed(revision, kRevisionLength, ' '));
  return image;
}

std::optional<Dm1120ImageHeader> ParseDm1120Image(std::span<const std::uint8_t> image) {
  if (image.size() < kDm1120ImageHeaderSize ||
      std::memcmp(image.data(), kDm1120ImageMagic, sizeof kDm1120ImageMagic) != 0)
    return std::nullopt;
  Dm1120ImageHeader h;
  h.length = detail::Get32(image.data() + kDm1120ImageLengthAt);
  h.controller = TextOf(image.subspan(kDm1120ImageControllerAt, 8));
  // Version and revision keep their blank padding, while the controller name goes through TextOf.
  h.version =
      std::string(reinterpret_cast<const char*>(image.data()) + kDm1120ImageVersionAt, kVersionLength);
  h.revision =
      std::string(reinterpret_cast<const char*>(image.data()) + kDm1120ImageRevisionAt, kRevisionLength);
  return h;
}

// ---------------------------------------------------------------------------
// The personality
// ---------------------------------------------------------------------------

Dm1120Personality::Dm1120Personality(const DriveConfig& config)
    : VendorPersonality(MakeVendorConfig(config), kVendorAtaNvme),
      controllerName_(FamilyOf(config.family).name) {
  // The revision record is registered only for FDh; there is no 28-bit form here.
  AddChannelHandler(kCmdWrite, kSubSetFwRever, std::nullopt,
                    [this](Drive& drive, ChannelCommand& cmd) { return RecordRevision(drive, cmd); });
  // Reading the SPI code back ends the code write of the moment.
  AddChannelHandler(kCmdRead, kSubSpiCode, std::nullopt, [this](Drive&, ChannelCommand&) {
    writeParam_.reset();
    writeBuffer_.clear();
    return VendorOutcome::kNotHandled;
  });
}

void Dm1120Personality::Attach(Drive& drive) {
  // The image's revision is set before Publish so that Publish writes it into bytes 212-219.
  if (const auto header = ParseDm1120Image(drive.Config().runningImage)) {
    identity_.version = header->version;
    drive.SetFirmwareRevision(header->revision);
  }
  Publish(drive);
}

void Dm1120Personality::ApplyKeys(Drive& drive, const VendorKeys& keys) {
  // Only the keys that are set change the identity; the copy is republished before the shared keys
  // are applied.
  Dm1120Identity id = identity_;
  if (keys.chips) id.chips = *keys.chips;
  if (keys.version) id.version = *keys.version;
  if (keys.encipheredRegions) id.encipheredRegions = *keys.encipheredRegions;
  SetIdentity(drive, std::move(id));
  VendorPersonality::ApplyKeys(drive, keys);
}

void Dm1120Personality::SetIdentity(Drive& drive, Dm1120Identity identity) {
  identity_ = std::move(identity);
  Publish(drive);
}

void Dm1120Personality::Publish(Drive& drive) {
  std::vector<std::uint8_t>& info = Config().firmwareInfo;
  std::fill(info.begin(), info.end(), 0);
  PutText(info, 0, Fixed(identity_.buildText, kBuildTextLength, '-'));
  PutText(info, kVersionAt, Fixed(identity_.version, kVersionLength, ' '));
  info[kSpiFlagAt] = identity_.spiFlag;
  // Byte 156 is written only for DM1120; on the other types it stays 0 after the clear.
  if (ControllerType() == kTypeDM1120) info[kEncipheredAt] = identity_.encipheredRegions ? 1 : 0;
  // The writable area holds vendor settings around the recorded revision.
  for (std::size_t i = 0; i < kWritableSize; ++i)
    info[kWritableAt + i] = static_cast<std::uint8_t>(0x40 + (i * 7) % 61);
  PutText(info, kRecordedRevisionAt, Fixed(drive.FirmwareRevision(), kRevisionLength, ' '));
  PutText(info, kFwNameAt, Fixed(identity_.firmwareName, kFwNameLength, '\0'));

  std::array<std::uint8_t, 512>& table = Config().flashIdTable;
  table.fill(0);
  // Slots before the first used one get FFh in their first four bytes; the count is capped at 32
  // slots.
  for (std::size_t slot = 0; slot < std::min(identity_.firstUsedSlot, kFlashIdSlots); ++slot)
    std::fill_n(table.begin() + slot * kFlashIdSlotSize, 4, 0xFF);
  // With firstUsedSlot 2 and 3 chips, slots 2, 3 and 4 at offsets 32, 48 and 64 get the ID, with
  // byte 8 holding 0, 1 and 2; chips past slot 31 are dropped.
  for (int chip = 0; chip < identity_.chips; ++chip) {
    const std::size_t slot = identity_.firstUsedSlot + static_cast<std::size_t>(chip);
    if (slot >= kFlashIdSlots) break;
    std::uint8_t* p = table.data() + slot * kFlashIdSlotSize;
    std::copy(identity_.flashId.begin(), identity_.flashId.end(), p);
    p[8] = static_cast<std::uint8_t>(chip);  // chip position
  }

  std::array<std::uint8_t, 512>& params = Config().flashParam;
  params.fill(0);
  // Three layouts: the short DM1120 form at bytes 23-25 without extCe, the long DM1120 form at
  // 31-34, and every other type at 35-38.
  if (ControllerType() == kTypeDM1120 && identity_.shortFlashParams) {
    params[23] = identity_.ch;
    params[24] = identity_.ce;
    params[25] = identity_.lun;
  } else if (ControllerType() == kTypeDM1120) {
    params[31] = identity_.ch;
    params[32] = identity_.ce;
    params[33] = identity_.lun;
    params[34] = identity_.extCe;
  } else {
    params[35] = identity_.ch;
    params[36] = identity_.ce;
    params[37] = identity_.lun;
    params[38] = identity_.extCe;
  }
}

std::string Dm1120Personality::RecordedRevision() const {
  const std::vector<std::uint8_t>& info = Config().firmwareInfo;
  return std::string(reinterpret_cast<const char*>(info.data()) + kRecordedRevisionAt, kRevisionLength);
}

void Dm1120Personality::SetRecordedRevision(Drive& drive, const std::string& revision) {
  PutText(Config().firmwareInfo, kRecordedRevisionAt, Fixed(revision, kRevisionLength, ' '));
  // The drive's revision is read back from the block, so it carries the padding Fixed added.
  drive.SetFirmwareRevision(RecordedRevision());
}

VendorOutcome Dm1120Personality::RecordRevision(Drive& drive, ChannelCommand& cmd) {
  // Vendor mode is required only when the configuration says writes need it.
  if ((!VendorMode() && Config().writesNeedVendorMode) || cmd.data.size() < kSector)
    return VendorOutcome::kRefused;
  // Record bytes 0-131 replace the writable area; the revision is record bytes 20-27.
  std::copy_n(cmd.data.begin(), kWritableSize, Config().firmwareInfo.begin() + kWritableAt);
  ++revisionRecords_;
  // The firmware reports the recorded revision from now on.
  drive.SetFirmwareRevision(RecordedRevision());
  return VendorOutcome::kOk;
}

bool Dm1120Personality::AcceptImage(Drive& /*drive*/, std::span<const std::uint8_t> image) {
  const auto header = ParseDm1120Image(image);
  // The controller must equal this drive's own name, so a DM1160 image is refused by a DM1120
  // drive; no checksum is checked.
  const bool fits = header && header->controller == controllerName_ &&
                    header->length >= kDm1120ImageHeaderSize && header->length <= image.size();
  if (!fits) ++refusedImages_;
  return fits;
}

std::optional<std::string> Dm1120Personality::RevisionOfImage(Drive& /*drive*/,
                                                              std::span<const std::uint8_t> image) {
  const auto header = ParseDm1120Image(image);
  if (!header) return std::nullopt;
  return header->revision;
}

void Dm1120Personality::OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) {
  const auto header = ParseDm1120Image(image);
  if (!header) return;
  identity_.version = header->version;
  PutText(Config().firmwareInfo, kVersionAt, Fixed(header->version, kVersionLength, ' '));
  // What the transfers padded beyond the image is not part of the firmware.
  if (image.size() > header->length) {
    std::vector<std::uint8_t> exact(image.begin(), image.begin() + header->length);
    drive.SetRunningImage(std::move(exact));
  }
  // Done after the running image is set, so IDENTIFY reports the image's revision from now on.
  SetRecordedRevision(drive, header->revision);
}

std::uint32_t Dm1120Personality::StartMainCode(Drive& drive, std::span<const std::uint8_t> code) {
  const auto header = ParseDm1120Image(code);
  // A matching header whose length exceeds the bytes received gives Incomplete rather than
  // BadImage: length 4096 with 2048 bytes received is Incomplete.
  if (header && header->controller == controllerName_ && header->length >= kDm1120ImageHeaderSize &&
      code.size() < header->length)
    return kDm1120StatusIncomplete;
  if (!AcceptImage(drive, code)) return kDm1120StatusBadImage;
  // AcceptImage succeeding guarantees the header parsed, and only its `length` bytes are run.
  drive.ActivateImage(std::vector<std::uint8_t>(code.begin(), code.begin() + header->length));
  return kDm1120StatusOk;
}

void Dm1120Personality::StoreSpiCode(const std::vector<std::uint8_t>& code) {
  // While write-protected the code is discarded with no status change.
  if (!spiWriteProtected_) Config().spiCode = code;
}

void Dm1120Personality::OnCodeWrite(Drive& /*drive*/, const CodeWriteRecord& write) {
  // A write to any other address sets the error status and drops the buffered code.
  if (write.address != kDm1120CodeAddress) {
    pendingStatus_ = kDm1120StatusBadAddress;
    writeParam_.reset();
    writeBuffer_.clear();
    return;
  }
  // A new parameter starts a fresh buffer: main code followed by SPI code loses the main chunks.
  if (writeParam_ != write.param1) {
    writeParam_ = write.param1;
    writeBuffer_.clear();
  }
  writeBuffer_.insert(writeBuffer_.end(), write.data.begin(), write.data.end());
  // SPI and second code are stored after every chunk with all bytes so far; main code waits for
  // UpdateStatus.
  if (write.param1 == kParamSpiCode) StoreSpiCode(writeBuffer_);
  if (write.param1 == kParamSecondCode) secondCode_ = writeBuffer_;
}

void Dm1120Personality::OnNvmeCodeImage(Drive& drive, std::uint8_t imageType,
                                        const std::vector<std::uint8_t>& image) {
  if (imageType == kImageTypeSecondCode) {
    secondCode_ = image;
    return;
  }
  if (imageType != kImageTypeCode) return;
  if (HasSpiMagic(image)) {
    StoreSpiCode(image);
  } else if (Config().updateStatus != 0) {
    // A configured update status refuses the code without any check of it.
    pendingStatus_ = Config().updateStatus;  // the drive refuses the code
  } else {
    pendingStatus_ = StartMainCode(drive, image);
  }
}

std::uint32_t Dm1120Personality::UpdateStatus(Drive& drive, std::uint8_t /*parameter*/) {
  // The pending status is consumed on each read, and the buffered write is taken and cleared in
  // every case.
  std::uint32_t status = pendingStatus_;
  pendingStatus_ = kDm1120StatusOk;
  const bool mainCodePending = writeParam_ == kParamMainCode;
  std::vector<std::uint8_t> code = std::move(writeBuffer_);
  writeParam_.reset();
  writeBuffer_.clear();
  // A status set for the test refuses the code written.
  if (Config().updateStatus != 0) return Config().updateStatus;
  if (mainCodePending) {
    const std::uint32_t started = StartMainCode(drive, code);
    // An earlier error, such as a bad address, takes precedence over the start result.
    if (status == kDm1120StatusOk) status = started;
  }
  return status;
}

// ---------------------------------------------------------------------------
// DOWNLOAD MICROCODE (type 1)
// ---------------------------------------------------------------------------

AtaResult Dm1120Personality::InterceptAta(Drive& drive, AtaCommand& cmd) {
  // Only modes 03h and 0Fh of DOWNLOAD MICROCODE are taken; other modes and commands are left
  // unhandled.
  if (cmd.regs.command != kAtaDownloadMicrocode) return AtaResult::NotHandled();
  switch (static_cast<std::uint8_t>(cmd.regs.features)) {
    case kModeSegmented:
      return DownloadSegment(drive, cmd);
    case kModeActivate:
      return ActivateDownload(drive, cmd);
    default:
      return AtaResult::NotHandled();
  }
}

AtaResult Dm1120Personality::DownloadSegment(Drive& drive, AtaCommand& cmd) {
  const AtaModel& a = drive.Config().ata;
  if (!a.downloadMicrocodeSupported || !a.downloadMicrocodeEnabled || !a.segmentedSupported ||
      !a.segmentedEnabled)
    return AtaResult::Abort();
  const AtaRegisters& r = cmd.regs;
  // Block count: Count 7:0 and LBA 7:0 (high byte); block offset: LBA 23:8.
  const std::uint32_t blocks = (r.count & 0xFF) | ((r.lba & 0xFF) << 8);
  const std::uint32_t offset = static_cast<std::uint32_t>((r.lba >> 8) & 0xFFFF);
  // The data must be exactly the named number of 512-byte blocks.
  if (blocks == 0 || cmd.direction != Direction::kToDevice || cmd.data.size() != blocks * kSector)
    return AtaResult::Abort();
  // Word 235 of 0 or FFFFh means no per-command block limit.
  const bool limited = a.word235 != 0 && a.word235 != 0xFFFF;
  if (limited && blocks > a.word235) return AtaResult::Abort();
  // Any new segment cancels the pending acknowledgement of an automatic start.
  startedByDownload_ = false;
  if (offset == 0) {
    ataStaged_.clear();
  } else if (static_cast<std::uint64_t>(offset) * kSector != ataStaged_.size()) {
    return AtaResult::Abort();
  }
  ataStaged_.insert(ataStaged_.end(), cmd.data.begin(), cmd.data.end());

  // The image starts by itself once the length its header names is here.
  const auto header = ParseDm1120Image(ataStaged_);
  if (header && ataStaged_.size() >= header->length) {
    std::vector<std::uint8_t> image = std::move(ataStaged_);
    ataStaged_.clear();
    // The staged bytes are already cleared, so after a refusal the download must begin again at
    // offset 0.
    if (!AcceptImage(drive, image)) return AtaResult::Abort();
    image.resize(header->length);
    drive.ActivateImage(std::move(image));
    startedByDownload_ = true;
    return AtaResult::Ok();
  }
  AtaResult more = AtaResult::Ok();
  AtaRegisters out = r;
  // Count 1 in the returned registers means more segments are expected; a completed image returns
  // plain Ok.
  out.count = 0x01;  // more segments expected
  more.outRegs = out;
  return more;
}

AtaResult Dm1120Personality::ActivateDownload(Drive& drive, AtaCommand& cmd) {
  // The activation carries no data.
  if (cmd.direction != Direction::kNone) return AtaResult::Abort();
  if (!ataStaged_.empty()) {
    std::vector<std::uint8_t> image = std::move(ataStaged_);
    ataStaged_.clear();
    const auto header = ParseDm1120Image(image);
    // A missing header, or a header naming more bytes than were staged, makes AcceptImage fail, so
    // the header is valid at the resize.
    if (!AcceptImage(drive, image)) return AtaResult::Abort();
    image.resize(header->length);
    drive.ActivateImage(std::move(image));
    return AtaResult::Ok();
  }
  // The image already runs: the activation has nothing left to do.
  if (startedByDownload_) {
    startedByDownload_ = false;
    return AtaResult::Ok();
  }
  return AtaResult::Abort();
}

namespace {

// One class serves all three controller names.
const bool kRegistered = RegisterPersonalityClass<Dm1120Personality>({"DM1120", "DM1160", "DM2263XT"});

}  // namespace

}  // namespace sim
