/*
 * Simulates a controller's vendor channel: the constructor registers one handler per features
 * value of the read (kRead) and write (kWrite) commands, all with sub code 0. A challenge sector
 * must be answered by the matching enciphered response before vendor mode can open, and the
 * config, flash-ID, PHY, firmware-information and code commands are refused outside vendor mode.
 * Code chunks are collected in received_, and status reads alone move the update state machine
 * forward. A finished image waits in pending_ until the next power cycle activates it on the
 * drive. The identity and the vendor keys shape the config table and the flash-ID table the host
 * reads back.
 */
#include "sim/families/family_1079.h"

#include <algorithm>
#include <cstring>

#include "sim/drive/bytes.h"
#include "sim/families/family_common.h"

namespace sim {
namespace {

constexpr std::size_t kSector = 512;
constexpr std::uint8_t kRead = 0xFC;
constexpr std::uint8_t kWrite = 0xFD;
constexpr std::uint16_t kSubCode = 0;

// Features of the family's commands.
constexpr std::uint16_t kFeatChallenge = 0x76;
constexpr std::uint16_t kFeatResponse = 0x77;
constexpr std::uint16_t kFeatStatus = 0xD0;
constexpr std::uint16_t kFeatConfig = 0xA0;
constexpr std::uint16_t kFeatFlashId = 0xB1;
constexpr std::uint16_t kFeatPhy = 0x97;
constexpr std::uint16_t kFeatFwInfo = 0xAC;
constexpr std::uint16_t kFeatCode = 0x8C;
// Challenge, response and code transfers must carry device 0xE0; status, config, flash-ID, PHY and
// firmware-information transfers must carry device 0.
constexpr std::uint8_t kDeviceLba = 0xE0;
constexpr std::uint8_t kDeviceNone = 0x00;

// Challenge sector.
constexpr std::size_t kChallengeSize = 32;
// Only the first 32 bytes are enciphered, with the key at bytes 128..143; the rest of the response
// sector is not checked.
constexpr std::size_t kChallengeKeyAt = 128;
constexpr std::size_t kChallengeKeySize = 16;
// Status sector.
constexpr std::size_t kStatusStateAt = 2;
constexpr std::size_t kStatusAuthorizedAt = 7;
constexpr std::size_t kStatusFinalErrorAt = 51;
constexpr std::uint8_t kErrorSequence = 0x0B;  // a chunk out of order or of the wrong size

// Configuration table fields.
constexpr std::size_t kRevisionLength = 8;
constexpr std::array<std::uint8_t, 4> kSignature = {'C', 'O', 'N', 'F'};
// Firmware-information record: its two parts and the revision.
constexpr std::size_t kRecordFirstLength = 122;
// WriteFwInfo copies record bytes 0..121 and 124..139 to the same offsets of fwInfo_, so fwInfo_
// bytes 122 and 123 keep their old values; the revision is read from byte 140 on.
constexpr std::size_t kRecordSecondAt = 124, kRecordSecondLength = 16;
constexpr std::size_t kRecordRevisionAt = 140;

// PHY parameters.
constexpr std::array<std::uint8_t, 4> kPhySignature = {'Y', 'H', 'P', 'S'};

// Flash ID table.
constexpr std::size_t kFlashIdSlots = 32;
// 32 slots of 8 bytes cover only the first 256 bytes of the 512-byte table, and the rest stays
// zero.
constexpr std::size_t kFlashIdSlotSize = 8;

// The command names exactly this transfer, in this direction, for this
// device value, at offset 0.
bool Shaped(const ChannelCommand& cmd, std::uint8_t device, std::size_t sectors, Direction direction) {
  // The data buffer's length is checked too, so the handlers copy whole sectors into cmd.data
  // without further checks.
  return cmd.device == device && cmd.bytes == sectors * kSector && cmd.data.size() == cmd.bytes &&
         cmd.direction == direction && cmd.offset == 0;
}

void PutText(std::vector<std::uint8_t>& table, std::size_t at, std::size_t room, std::string_view text) {
  // At most room-1 bytes are copied, so the field's last byte keeps its zero from ConfigTable and
  // the text stays terminated; longer text is cut.
  std::memcpy(table.data() + at, text.data(), std::min(text.size(), room - 1));
}

bool HasMarker(std::span<const std::uint8_t> image) {
  // The marker is compared without its terminating NUL, and an image shorter than the marker never
  // has it.
  const std::size_t n = std::strlen(kDl1079ImageMarker);
  return image.size() >= n && std::memcmp(image.data(), kDl1079ImageMarker, n) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> MakeDl1079Image(std::size_t size, std::string_view version, std::uint32_t fill) {
  std::vector<std::uint8_t> image = PatternImage(size, fill);
  // Images smaller than the header are pattern only and so carry no marker. Otherwise the version
  // field is zeroed before the version is copied in, cut to the field's length.
  if (size >= kDl1079ImageHeaderSize) {
    std::memcpy(image.data(), kDl1079ImageMarker, std::strlen(kDl1079ImageMarker));
    std::memset(image.data() + kDl1079ImageVersionAt, 0, kDl1079ImageHeaderSize - kDl1079ImageVersionAt);
    std::memcpy(image.data() + kDl1079ImageVersionAt, version.data(),
                std::min(version.size(), kDl1079ImageHeaderSize - kDl1079ImageVersionAt));
  }
  return image;
}

std::string Dl1079ImageVersion(std::span<const std::uint8_t> image) {
  // The version ends at the first NUL or at the field's end. A missing marker or a short image
  // gives an empty string, which OnImageActivated treats as keeping the current version.
  if (image.size() < kDl1079ImageHeaderSize || !HasMarker(image)) return {};
  const char* text = reinterpret_cast<const char*>(image.data() + kDl1079ImageVersionAt);
  return std::string(text, strnlen(text, kDl1079ImageHeaderSize - kDl1079ImageVersionAt));
}

// ---------------------------------------------------------------------------
// The personality
// ---------------------------------------------------------------------------

Dl1079Personality::Dl1079Personality(const DriveConfig& /*config*/)
    : VendorPersonality(VendorConfigForController("DL1079"), kVendorAta),
      generator_(Config().challengeGenerator) {
  // A recognisable firmware-information area, so that the record written
  // back can be checked byte for byte.
  const std::string_view head = "DL1079 FWINFO";
  // Each byte is i*37+11 truncated to 8 bits, and the 13-character name then overwrites bytes
  // 0..12. Later bytes keep the pattern: byte 20 is 751 mod 256 = 239.
  for (std::size_t i = 0; i < fwInfo_.size(); ++i) fwInfo_[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::memcpy(fwInfo_.data(), head.data(), head.size());
  BuildFlashIdTable();

  // The lambdas capture this, and each handler is keyed by command, sub code and features.
  AddChannelHandler(kRead, kSubCode, kFeatChallenge,
                    [this](Drive&, ChannelCommand& c) { return Challenge(c); });
  AddChannelHandler(kWrite, kSubCode, kFeatResponse,
                    [this](Drive&, ChannelCommand& c) { return Response(c); });
  AddChannelHandler(kRead, kSubCode, kFeatStatus, [this](Drive&, ChannelCommand& c) { return Status(c); });
  AddChannelHandler(kRead, kSubCode, kFeatConfig,
                    [this](Drive& d, ChannelCommand& c) { return ReadConfig(d, c); });
  AddChannelHandler(kRead, kSubCode, kFeatFlashId,
                    [this](Drive&, ChannelCommand& c) { return ReadFlashId(c); });
  AddChannelHandler(kWrite, kSubCode, kFeatPhy, [this](Drive&, ChannelCommand& c) { return WritePhy(c); });
  AddChannelHandler(kWrite, kSubCode, kFeatFwInfo,
                    [this](Drive& d, ChannelCommand& c) { return WriteFwInfo(d, c); });
  AddChannelHandler(kWrite, kSubCode, kFeatCode, [this](Drive&, ChannelCommand& c) { return WriteCode(c); });
}

void Dl1079Personality::ApplyKeys(Drive& drive, const VendorKeys& keys) {
  // The keys change only chips and version, on a copy. SetIdentity rebuilds the flash-ID table
  // before the base ApplyKeys runs.
  Dl1079Identity id = identity_;
  if (keys.chips) id.chips = static_cast<std::uint8_t>(*keys.chips);
  if (keys.version) id.version = *keys.version;
  SetIdentity(std::move(id));
  VendorPersonality::ApplyKeys(drive, keys);
}

void Dl1079Personality::SetIdentity(Dl1079Identity identity) {
  identity_ = std::move(identity);
  BuildFlashIdTable();
}

void Dl1079Personality::BuildFlashIdTable() {
  std::array<std::uint8_t, 512>& table = FlashIdTable();
  table.fill(0);
  // Without an explicit chip count, channels times chip enables is used, cut to 8 bits. Slots are
  // filled from firstSlot and stop at slot 31: firstSlot 2 with 4 chips fills slots 2..5, bytes
  // 16..47.
  const unsigned chips = identity_.chips.value_or(
      static_cast<std::uint8_t>(static_cast<unsigned>(identity_.channels) * identity_.chipEnables));
  for (std::size_t slot = identity_.firstSlot; slot < kFlashIdSlots && slot < identity_.firstSlot + chips;
       ++slot)
    std::copy(identity_.flashId.begin(), identity_.flashId.end(), table.begin() + slot * kFlashIdSlotSize);
}

std::vector<std::uint8_t> Dl1079Personality::ConfigTable(const Drive& drive) const {
  // Each text field's room is the distance to the next field's offset, so kDl1079VersionAt <
  // kDl1079FwNameAt < kDl1079SignatureAt must hold. The revision takes up to 8 bytes, with no
  // terminator when it has 8 characters.
  std::vector<std::uint8_t> table(kDl1079ConfigSize, 0);
  table[0] = identity_.channels;
  table[1] = identity_.chipEnables;
  std::copy(fwInfo_.begin(), fwInfo_.end(), table.begin() + kDl1079FwInfoAt);
  const std::string revision = drive.FirmwareRevision();
  std::memcpy(table.data() + kDl1079RevisionAt, revision.data(), std::min(revision.size(), kRevisionLength));
  PutText(table, kDl1079VersionAt, kDl1079FwNameAt - kDl1079VersionAt, identity_.version);
  PutText(table, kDl1079FwNameAt, kDl1079SignatureAt - kDl1079FwNameAt, identity_.firmwareName);
  if (behaviour_.signatureOk)
    std::copy(kSignature.begin(), kSignature.end(), table.begin() + kDl1079SignatureAt);
  return table;
}

VendorOutcome Dl1079Personality::Challenge(ChannelCommand& cmd) {
  // The 512-byte challenge is 128 32-bit words from generator_. It is kept for the next response
  // and replaces any challenge left unanswered.
  if (!Shaped(cmd, kDeviceLba, 1, Direction::kFromDevice)) return VendorOutcome::kRefused;
  std::array<std::uint8_t, 512> sector;
  for (std::size_t i = 0; i < sector.size(); i += 4)
    detail::Put32(sector.data() + i, static_cast<std::uint32_t>(generator_()));
  challenge_ = sector;
  ++challenges_;
  std::copy(sector.begin(), sector.end(), cmd.data.begin());
  return VendorOutcome::kOk;
}

VendorOutcome Dl1079Personality::Response(ChannelCommand& cmd) {
  if (!Shaped(cmd, kDeviceLba, 1, Direction::kToDevice)) return VendorOutcome::kRefused;
  // Counted even when there is no challenge to answer, which is refused.
  ++responses_;
  if (!challenge_) return VendorOutcome::kRefused;
  std::array<std::uint8_t, 512> expected = *challenge_;
  // Consumed whether the answer is good or bad, so a retry needs a fresh challenge.
  challenge_.reset();  // one response per challenge
  std::array<std::uint8_t, 16> key;
  std::copy_n(expected.data() + kChallengeKeyAt, key.size(), key.begin());
  DriveTea(std::span<std::uint8_t>(expected.data(), kChallengeSize), key, true);
  // The enciphered part must match and the key come back as issued.
  const bool good =
      std::equal(expected.begin(), expected.begin() + kChallengeSize, cmd.data.begin()) &&
      std::equal(expected.begin() + kChallengeKeyAt, expected.begin() + kChallengeKeyAt + kChallengeKeySize,
                 cmd.data.begin() + kChallengeKeyAt);
  // A bad response, or a good one with opensOnGoodResponse off, clears vendor mode but still
  // returns kOk. The host learns the result from the authorized byte of the status sector.
  SetVendorMode(good && Config().opensOnGoodResponse);
  return VendorOutcome::kOk;
}

std::uint8_t Dl1079Personality::AdvanceUpdate() {
  // Only status reads move the update forward. With busyPolls=2, the first two reads after the
  // last chunk report busy and the third finishes. Then failWith, or, with checkImages, a missing
  // marker, decides a failure; otherwise the update is finished.
  if (receiving_) {
    // A status read before the last chunk ends the download unfinished.
    receiving_ = false;
    state_ = kDl1079StateFailed;
    finalError_ = kDl1079ErrorIncomplete;
    return state_;
  }
  if (state_ != kDl1079StateBusy || behaviour_.neverFinishes) return state_;
  if (busyLeft_ > 0) {
    --busyLeft_;
    return state_;
  }
  if (behaviour_.failWith) {
    state_ = kDl1079StateFailed;
    finalError_ = *behaviour_.failWith;
  } else if (behaviour_.checkImages && !HasMarker(received_)) {
    state_ = kDl1079StateFailed;
    finalError_ = kDl1079ErrorBadImage;
  } else {
    state_ = kDl1079StateFinished;
    // received_ keeps its copy until chunk 0 of the next download clears it.
    pending_ = received_;  // runs from the next power cycle
  }
  return state_;
}

VendorOutcome Dl1079Personality::Status(ChannelCommand& cmd) {
  if (!Shaped(cmd, kDeviceNone, 1, Direction::kFromDevice)) return VendorOutcome::kRefused;
  ++statusReads_;
  const std::uint8_t real = AdvanceUpdate();
  // forcedState changes only what is reported, and the real state machine has already advanced.
  // The final-error byte is written only when the reported state is failed.
  const std::uint8_t state = behaviour_.forcedState.value_or(real);
  std::fill(cmd.data.begin(), cmd.data.end(), 0);
  cmd.data[kStatusAuthorizedAt] = VendorMode() ? 1 : 0;
  cmd.data[kStatusStateAt] = state;
  if (state == kDl1079StateFailed) cmd.data[kStatusFinalErrorAt] = finalError_;
  return VendorOutcome::kOk;
}

VendorOutcome Dl1079Personality::ReadConfig(Drive& drive, ChannelCommand& cmd) {
  // The config size must be a whole number of sectors, read in one transfer.
  if (!VendorMode() || !Shaped(cmd, kDeviceNone, kDl1079ConfigSize / kSector, Direction::kFromDevice))
    return VendorOutcome::kRefused;
  const std::vector<std::uint8_t> table = ConfigTable(drive);
  std::copy(table.begin(), table.end(), cmd.data.begin());
  return VendorOutcome::kOk;
}

VendorOutcome Dl1079Personality::ReadFlashId(ChannelCommand& cmd) {
  if (!VendorMode() || !Shaped(cmd, kDeviceNone, 1, Direction::kFromDevice)) return VendorOutcome::kRefused;
  std::copy(FlashIdTable().begin(), FlashIdTable().end(), cmd.data.begin());
  return VendorOutcome::kOk;
}

VendorOutcome Dl1079Personality::WritePhy(ChannelCommand& cmd) {
  if (!VendorMode() || !Shaped(cmd, kDeviceNone, 1, Direction::kToDevice)) return VendorOutcome::kRefused;
  // The signature's own bytes sum to 324, or 68 mod 256, so the other 508 bytes must add up to 188
  // mod 256 for the 8-bit sum of the whole block to be 0.
  std::uint8_t sum = 0;
  for (std::uint8_t b : cmd.data) sum = static_cast<std::uint8_t>(sum + b);
  if (!std::equal(kPhySignature.begin(), kPhySignature.end(), cmd.data.begin()) || sum != 0)
    return VendorOutcome::kRefused;
  std::array<std::uint8_t, 512> block;
  std::copy(cmd.data.begin(), cmd.data.end(), block.begin());
  phy_ = block;
  ++phyWrites_;
  return VendorOutcome::kOk;
}

VendorOutcome Dl1079Personality::WriteFwInfo(Drive& drive, ChannelCommand& cmd) {
  if (!VendorMode() || !Shaped(cmd, kDeviceNone, 1, Direction::kToDevice)) return VendorOutcome::kRefused;
  std::array<std::uint8_t, 512> record;
  std::copy(cmd.data.begin(), cmd.data.end(), record.begin());
  // Every accepted record is appended to records_ in order and overwrites parts of fwInfo_, so a
  // later config read shows it. The revision ends at the first NUL or after 8 bytes.
  records_.push_back(record);
  std::copy_n(record.begin(), kRecordFirstLength, fwInfo_.begin());
  std::copy_n(record.begin() + kRecordSecondAt, kRecordSecondLength, fwInfo_.begin() + kRecordSecondAt);
  const char* revision = reinterpret_cast<const char*>(record.data() + kRecordRevisionAt);
  drive.SetFirmwareRevision(std::string(revision, strnlen(revision, kRevisionLength)));
  return VendorOutcome::kOk;
}

VendorOutcome Dl1079Personality::WriteCode(ChannelCommand& cmd) {
  // Unlike Shaped, any offset is allowed, because the offset numbers the chunk. New chunks are
  // refused while an update is busy.
  if (!VendorMode() || cmd.device != kDeviceLba || cmd.direction != Direction::kToDevice || cmd.bytes == 0 ||
      cmd.data.size() != cmd.bytes || state_ == kDl1079StateBusy)
    return VendorOutcome::kRefused;
  // The offset holds the chunk count above bit 8 and the index in the low 8 bits: 0x0302 is chunk
  // 2 of 3.
  const std::uint32_t count = cmd.offset >> 8;
  const std::uint32_t index = cmd.offset & 0xFF;
  const auto sectors = static_cast<std::uint16_t>(cmd.bytes / kSector);
  // Any index-0 chunk restarts the download and drops earlier data and a failed state, even in the
  // middle of another download.
  if (index == 0) {
    // Chunk 0 starts a new download.
    receiving_ = true;
    chunkCount_ = count;
    nextIndex_ = 0;
    chunkSectors_ = sectors;
    received_.clear();
    chunks_.clear();
    state_ = kDl1079StateIdle;
  }
  const bool inOrder =
      receiving_ && count != 0 && count == chunkCount_ && index == nextIndex_ && index < count;
  // Every chunk but the last must have chunk 0's sector count, and the last may be smaller but not
  // larger: with 3 chunks of 64 sectors, the third may have up to 64.
  const bool sized = index + 1 < count ? sectors == chunkSectors_ : sectors <= chunkSectors_;
  // One bad chunk fails the whole download. Because receiving_ is cleared, every later chunk is
  // refused too, until a new chunk 0 arrives.
  if (!inOrder || !sized) {
    receiving_ = false;
    state_ = kDl1079StateFailed;
    finalError_ = kErrorSequence;
    return VendorOutcome::kRefused;
  }
  chunks_.push_back({cmd.offset, sectors});
  received_.insert(received_.end(), cmd.data.begin(), cmd.data.end());
  // After the last chunk the update is busy for busyPolls status reads.
  if (++nextIndex_ == chunkCount_) {
    receiving_ = false;
    state_ = kDl1079StateBusy;
    busyLeft_ = behaviour_.busyPolls;
  }
  return VendorOutcome::kOk;
}

void Dl1079Personality::OnPowerCycle(Drive& drive) {
  // After the base power cycle, the challenge is dropped, a partial download is abandoned, and a
  // busy or failed state returns to idle.
  VendorPersonality::OnPowerCycle(drive);
  challenge_.reset();
  receiving_ = false;
  state_ = kDl1079StateIdle;
  if (pending_) {
    // The pending image is handed over once and then cleared.
    std::vector<std::uint8_t> image = std::move(*pending_);
    pending_.reset();
    // The revision stays the one recorded in the firmware information.
    drive.ActivateImage(std::move(image), drive.FirmwareRevision());
  }
}

void Dl1079Personality::OnImageActivated(Drive& /*drive*/, std::span<const std::uint8_t> image) {
  const std::string version = Dl1079ImageVersion(image);
  // The activated image's header version becomes the version the config table reports; an image
  // without the marker leaves it as it was.
  if (!version.empty()) identity_.version = version;
}

namespace {

// Evaluated during static initialisation, for the family name DL1079.
const bool kRegistered = RegisterPersonalityClass<Dl1079Personality>({"DL1079"});

}  // namespace

}  // namespace sim
