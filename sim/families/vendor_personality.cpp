/*
 * Shared vendor layer of the family personalities: it turns a controller name into a VendorConfig,
 * owns the ATA and NVMe handlers that decode taskfiles and call back into it, and holds the state
 * those handlers share. Each firmware-information or control-information read issues a fresh
 * 16-byte challenge, and one response per challenge sets or clears vendorMode_, which a power
 * cycle clears again. Channel commands go first to the registered handlers in order, then to the
 * built-in sub-codes. Staged images must pass AcceptImage before the drive runs them, either at
 * once or on the next power cycle.
 */
#include "sim/families/vendor_personality.h"

#include <algorithm>
#include <cstring>

#include "settings.h"
#include "sim/drive/bytes.h"
#include "sim/families/vendor_ata.h"
#include "sim/families/vendor_codes.h"
#include "sim/families/vendor_nvme.h"

namespace sim {

using namespace vendor;

// The first row of the settings key table with this controller type wins; an unlisted type gets
// the default key.
std::array<std::uint8_t, 16> FamilyKeyText(std::uint32_t controllerType) {
  for (const settings::AuthKeyRow& row : settings::kAuthKeys) {
    if (row.controllerType == controllerType) return row.key;
  }
  return settings::kDefaultAuthKey;
}

VendorConfig VendorConfigForController(const std::string& name) {
  struct Row {
    const char* name;
    std::uint8_t type;
  };
  static constexpr Row kRows[] = {
      {"DM1120", 1},  {"DM1160", 2},  {"DM2263XT", 6}, {"DL1079", 4},  {"Edr1092", 5},
      {"DI9343", 7},  {"ZO1102", 9},  {"VUZ0902", 8},  {"DM5216", 10}, {"DM5216F", 12},
      {"DA5220", 13}, {"TK1202", 14}, {"TK1602", 15},  {"DM1602", 16}, {"ZO1102_F", 17},
  };
  VendorConfig config;
  config.family = name;
  // Names must match exactly, case included; an unknown name keeps VendorConfig's default type and
  // settings.
  for (const Row& row : kRows) {
    if (name == row.name) config.controllerType = row.type;
  }
  switch (config.controllerType) {
    case 7:
    case 8:
    case 9:
      // The sector-protocol controllers: no vendor channel; the older one
      // (type 8) takes its device information without authorization.
      config.sectorProtocol = true;
      config.channelCommands = false;
      config.writesNeedVendorMode = config.controllerType != 8;
      // Up to six characters of the name become the control-information text: "DI9343" goes in
      // whole, "VUZ0902" becomes "VUZ090".
      std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 6), config.ctrlInfoText.begin());
      break;
    case 17:
      config.legacyCommands = true;
      // Marks the regions as enciphered, so type 17 blocks go out enciphered despite that type's
      // exception in IssueFirmwareInfo.
      config.firmwareInfo[kInfoEnciphered] = 1;
      break;
    default:
      break;
  }
  return config;
}

VendorPersonality::VendorPersonality(VendorConfig config, unsigned protocols)
    : config_(std::move(config)), generator_(config_.challengeGenerator) {
  // Both blocks get fixed sizes whatever the configuration supplied: shorter blocks are
  // zero-padded and longer ones are cut.
  config_.firmwareInfo.resize(kFirmwareInfoSize, 0);
  config_.vendorInfo.resize(kVendorInfoSize, 0);
  // Only the protocols named in the mask get a handler; without one, the matching Handle returns
  // NotHandled.
  if (protocols & kVendorAta) ata_ = std::make_unique<VendorAtaHandler>(*this);
  if (protocols & kVendorNvme) nvme_ = std::make_unique<VendorNvmeHandler>(*this);
}

VendorPersonality::~VendorPersonality() = default;

AtaResult VendorPersonality::HandleAta(Drive& drive, AtaCommand& cmd) {
  return ata_ ? ata_->Handle(drive, cmd) : AtaResult::NotHandled();
}

NvmeResult VendorPersonality::HandleNvme(Drive& drive, NvmeCommand& cmd) {
  return nvme_ ? nvme_->Handle(drive, cmd) : NvmeResult::NotHandled();
}

void VendorPersonality::AddChannelHandler(std::uint8_t command, std::optional<std::uint16_t> subCode,
                                          std::optional<std::uint16_t> features, ChannelHandler handler) {
  // Entries are kept in registration order, and Channel asks them in that order.
  channelHandlers_.push_back({command, subCode, features, std::move(handler)});
}

void VendorPersonality::AddBlockHandler(std::uint8_t code, BlockHandler handler) {
  // There is one handler per block code, so registering a code again replaces the earlier handler.
  blockHandlers_[code] = std::move(handler);
}

std::array<std::uint8_t, 16> VendorPersonality::AuthKey() const {
  return config_.authKey ? *config_.authKey : FamilyKeyText(config_.controllerType);
}

std::array<std::uint8_t, 16> VendorPersonality::SectorKey() const {
  // Without an override, every sector-protocol controller uses type 7's key, whatever its own
  // type.
  return config_.sectorKey ? *config_.sectorKey : FamilyKeyText(7);
}

void VendorPersonality::NewChallenge() {
  // Four generator words fill the 16 bytes.
  for (std::size_t i = 0; i < challenge_.size(); i += 4) {
    detail::Put32(challenge_.data() + i, static_cast<std::uint32_t>(generator_()));
  }
  challengeValid_ = true;
  ++challengesIssued_;
}

bool VendorPersonality::ResponseMatches(std::span<const std::uint8_t> response,
                                        const std::array<std::uint8_t, 16>& key) {
  // A missing or short response leaves the challenge outstanding; any full-length response uses it
  // up, whether it matches or not.
  if (!challengeValid_ || response.size() < challenge_.size()) return false;
  std::array<std::uint8_t, 16> expected = challenge_;
  // The expected response is the challenge enciphered with the key, and only the response's first
  // 16 bytes are compared with it.
  DriveTea(expected, key, true);
  // One response per challenge: the next attempt needs a fresh read.
  challengeValid_ = false;
  return std::equal(expected.begin(), expected.end(), response.begin());
}

std::vector<std::uint8_t> VendorPersonality::IssueFirmwareInfo() {
  NewChallenge();
  std::vector<std::uint8_t> block = config_.firmwareInfo;
  // The challenge goes into bytes 128-143 in the clear and the vendor mode into byte 144, so both
  // describe this particular read.
  std::copy(challenge_.begin(), challenge_.end(), block.begin() + kInfoKey);
  block[kInfoVendorMode] = vendorMode_ ? 1 : 0;
  // The protected regions go out enciphered under the block's own key.
  auto encipher = [&](std::size_t offset, std::size_t size) {
    DriveTea(std::span<std::uint8_t>(block.data() + offset, size), challenge_, true);
  };
  const std::uint8_t type = config_.controllerType;
  // Type 5 enciphers bytes 176-207. Types 1 and 17 send bytes 0-63 and 400-431 plain unless byte
  // 156 is nonzero, and every other type always enciphers them, using the challenge itself as the
  // key.
  if (type == 5) {
    encipher(176, 32);
  } else if ((type != 1 && type != 17) || block[kInfoEnciphered] != 0) {
    encipher(0, 64);
    encipher(400, 32);
  }
  return block;
}

std::array<std::uint8_t, 512> VendorPersonality::IssueCtrlInfo() {
  NewChallenge();
  std::array<std::uint8_t, 512> block{};
  std::copy(config_.ctrlInfoText.begin(), config_.ctrlInfoText.end(), block.begin());
  // Only the text is enciphered, and with the sector key rather than the challenge; the challenge
  // and the vendor-mode dword stay readable.
  DriveTea(std::span<std::uint8_t>(block.data(), config_.ctrlInfoText.size()), SectorKey(), true);
  std::copy(challenge_.begin(), challenge_.end(), block.begin() + kCtrlChallenge);
  detail::Put32(block.data() + kCtrlVendorMode, vendorMode_ ? 1 : 0);
  return block;
}
// ---------------------------------------------------------------------------
// The vendor channel
// ---------------------------------------------------------------------------

VendorOutcome VendorPersonality::Channel(Drive& drive, ChannelCommand& cmd) {
  // The 28-bit legacy forms carry no sub-code: the firmware tells its few
  // commands apart by offset (information block 0, activation 1) and by
  // length (response 8 sectors, firmware-information write 1 sector).
  if (!cmd.hasSubCode && cmd.command == 0xFA) cmd.subCode = cmd.offset == 1 ? kSubActivate : kSubFirmwareInfo;
  // An FBh without sub-code that writes 8 sectors (4096 bytes) is the authorization response; any
  // other length is the firmware-information write.
  if (!cmd.hasSubCode && cmd.command == 0xFB)
    cmd.subCode = cmd.bytes == 8 * kSector ? kSubAuthorize : kSubSetFwRever;

  for (const ChannelEntry& entry : channelHandlers_) {
    if (entry.command != cmd.command) continue;
    if (entry.subCode && *entry.subCode != cmd.subCode) continue;
    // Entries tied to a features value never match NVMe commands, which carry no features.
    if (entry.features && (cmd.nvme || *entry.features != cmd.features)) continue;
    const VendorOutcome outcome = entry.handler(drive, cmd);
    // A handler that returns NotHandled passes the command on to the next entry and, in the end,
    // to the built-in handling.
    if (outcome != VendorOutcome::kNotHandled) return outcome;
  }
  if (IsRead(cmd.command)) {
    // The direction must fit the form: a read form that moves data to the device is refused.
    if (cmd.direction != Direction::kFromDevice) return VendorOutcome::kRefused;
    return ChannelRead(drive, cmd);
  }
  if (cmd.direction != Direction::kToDevice) return VendorOutcome::kRefused;
  return ChannelWrite(drive, cmd);
}

VendorOutcome VendorPersonality::ChannelRead(Drive& drive, ChannelCommand& cmd) {
  switch (cmd.subCode) {
    case kSubRequest:
      return RequestRead(drive, cmd);
    case kSubFirmwareInfo: {
      // Every read of this block issues a new challenge and so invalidates the previous one.
      const std::vector<std::uint8_t> block = IssueFirmwareInfo();
      CopyOut(cmd.data, block);
      return VendorOutcome::kOk;
    }
    case kSubFlashId:
      CopyOut(cmd.data, config_.flashIdTable);
      return VendorOutcome::kOk;
    case kSubSpiCode: {
      // For example, offset 480h reads from SPI-code byte 128; a start past the end leaves the
      // buffer untouched and still returns Ok.
      if (cmd.offset < kSpiCodeBase) return VendorOutcome::kRefused;
      const std::size_t start = cmd.offset - kSpiCodeBase;
      if (start < config_.spiCode.size()) {
        CopyOut(cmd.data, std::span<const std::uint8_t>(config_.spiCode).subspan(start));
      }
      return VendorOutcome::kOk;
    }
    case kSubActivate:
      return Activate(drive, cmd);
    default:
      return VendorOutcome::kNotHandled;
  }
}

VendorOutcome VendorPersonality::ChannelWrite(Drive& drive, ChannelCommand& cmd) {
  switch (cmd.subCode) {
    case kSubRequest:
      return RequestWrite(drive, cmd);
    case kSubAuthorize:
      return Authorize(cmd);
    case kSubSetFwRever:
      // The host must send a whole sector; its first 132 bytes replace bytes 192-323 of the stored
      // block, so later information reads show them.
      if (!WritesAllowed() || cmd.data.size() < kSector) return VendorOutcome::kRefused;
      std::copy_n(cmd.data.begin(), kInfoWritableSize, config_.firmwareInfo.begin() + kInfoWritable);
      return VendorOutcome::kOk;
    default:
      return VendorOutcome::kNotHandled;
  }
}

VendorOutcome VendorPersonality::Authorize(const ChannelCommand& cmd) {
  // The attempt is counted before any check, so refused attempts count too.
  ++authAttempts_;
  if (!challengeValid_ || cmd.data.size() < challenge_.size()) return VendorOutcome::kRefused;
  // The drive takes any well-formed response; only the right one opens it.
  const bool good = ResponseMatches(cmd.data, AuthKey());
  // The result is Ok even for a wrong response; the outcome shows only in vendorMode_, and a wrong
  // response closes an open vendor mode.
  vendorMode_ = good && config_.opensOnGoodResponse;
  return VendorOutcome::kOk;
}

VendorOutcome VendorPersonality::Activate(Drive& drive, ChannelCommand& cmd) {
  // The image downloaded with DOWNLOAD MICROCODE starts running now.
  if (drive.StagedImage().empty() || !AcceptImage(drive, drive.StagedImage())) return VendorOutcome::kRefused;
  std::vector<std::uint8_t> image = drive.StagedImage();
  drive.ClearStagedImage();
  drive.ActivateImage(std::move(image));
  // The host gets back a zeroed buffer.
  std::fill(cmd.data.begin(), cmd.data.end(), 0);
  return VendorOutcome::kOk;
}

VendorOutcome VendorPersonality::RequestWrite(Drive& drive, ChannelCommand& cmd) {
  if (cmd.data.size() < kSector) return VendorOutcome::kRefused;
  VendorRequestRecord request;
  request.tag = cmd.offset;
  // In the first sector, byte 0 holds the request code, bytes 1-2 the parameters and bytes 4-7 the
  // address; the sectors after it are the payload, and the channel offset is the request's tag.
  request.code = cmd.data[0];
  request.param1 = cmd.data[1];
  request.param2 = cmd.data[2];
  request.address = detail::Get32(cmd.data.data() + 4);
  request.payload.assign(cmd.data.begin() + kSector, cmd.data.end());
  switch (request.code) {
    case kRequestFlashId:
    case kRequestFlashParam:
    case kRequestUpdateStatus:
      break;
    case kRequestWriteCode: {
      // A code write needs writes to be allowed and at least one payload sector; the record is
      // stored before OnCodeWrite sees it.
      if (!WritesAllowed() || request.payload.empty()) return VendorOutcome::kRefused;
      CodeWriteRecord write{request.address, request.param1, request.param2, request.payload};
      codeWrites_.push_back(write);
      OnCodeWrite(drive, codeWrites_.back());
      break;
    }
    default:
      return VendorOutcome::kRefused;
  }
  requests_.push_back(request);
  // A second request with the same tag replaces the one still pending, while requests_ keeps every
  // accepted request.
  pendingRequests_[request.tag] = std::move(request);
  return VendorOutcome::kOk;
}

VendorOutcome VendorPersonality::RequestRead(Drive& drive, ChannelCommand& cmd) {
  auto it = pendingRequests_.find(cmd.offset);
  // Each tag is answered only once; a read that is too short is refused and leaves the request
  // pending.
  if (it == pendingRequests_.end() || cmd.data.size() < kSector) return VendorOutcome::kRefused;
  const VendorRequestRecord request = it->second;
  pendingRequests_.erase(it);

  // Data sectors (all but the last), then the status sector.
  const std::size_t statusAt = cmd.data.size() - kSector;
  // For example, a 3-sector read puts data in bytes 0-1023 and the status in bytes 1024-1535.
  std::span<std::uint8_t> answer = cmd.data.first(statusAt);
  switch (request.code) {
    case kRequestFlashId:
      CopyOut(answer, config_.flashIdTable);
      break;
    case kRequestFlashParam:
      CopyOut(answer, config_.flashParam);
      break;
    case kRequestUpdateStatus:
      // The status word is written only when the data area has room for it.
      if (answer.size() >= 4) detail::Put32(answer.data(), UpdateStatus(drive, request.param1));
      break;
    // Code-write requests return no data, so that area is left as the host sent it.
    default:
      break;
  }
  std::uint8_t* status = cmd.data.data() + statusAt;
  // The status sector holds a zero dword, the request code at byte 4 and the tag as the dword at
  // byte 8.
  detail::Put32(status, 0);
  status[4] = request.code;
  detail::Put32(status + 8, request.tag);
  return VendorOutcome::kOk;
}
void VendorPersonality::ApplyKeys(Drive& /*drive*/, const VendorKeys& keys) {
  if (keys.flashIdTable) {
    // The table is cleared first, so a shorter table leaves no old bytes behind; a longer one is
    // cut.
    config_.flashIdTable.fill(0);
    CopyOut(config_.flashIdTable, *keys.flashIdTable);
  }
  if (keys.encipheredRegions) config_.firmwareInfo[kInfoEnciphered] = *keys.encipheredRegions ? 1 : 0;
  for (const auto& [offset, bytes] : keys.firmwareInfo) WriteAt(config_.firmwareInfo, offset, bytes);
  if (keys.updateStatus) config_.updateStatus = *keys.updateStatus;
  // Authorization can only be switched off here, never back on.
  if (keys.refuseAuthorization) config_.opensOnGoodResponse = false;
}

void VendorPersonality::OnPowerCycle(Drive& drive) {
  // A power cycle ends vendor mode, the vendor feature, the challenge, pending requests and any
  // command blocks awaiting data; vendorStaged_ and codeImages_ are kept.
  vendorMode_ = false;
  vendorFeature_ = false;
  challengeValid_ = false;
  pendingRequests_.clear();
  if (ata_) ata_->Reset();
  if (nvme_) nvme_->Reset();
  // An image committed for activation at reset (NVMe commit action 1 or 2) starts running now.
  if (pendingActivation_) {
    std::vector<std::uint8_t> image = std::move(*pendingActivation_);
    pendingActivation_.reset();
    drive.ActivateImage(std::move(image));
  }
}

// The TEA block cipher: 32 rounds over each 8-byte block with a 16-byte key, and trailing bytes
// short of a full block are left as they are. Deciphering runs the rounds backwards, starting from
// sum = delta × 32.
void DriveTea(std::span<std::uint8_t> data, const std::array<std::uint8_t, 16>& key, bool encipher) {
  constexpr std::uint32_t kDelta = 0x9E3779B9u;
  std::uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = detail::Get32(key.data() + 4 * i);
  for (std::size_t off = 0; off + 8 <= data.size(); off += 8) {
    std::uint32_t y = detail::Get32(data.data() + off), z = detail::Get32(data.data() + off + 4);
    if (encipher) {
      std::uint32_t sum = 0;
      for (int n = 0; n < 32; ++n) {
        sum += kDelta;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
      }
    } else {
      std::uint32_t sum = kDelta * 32;
      for (int n = 0; n < 32; ++n) {
        z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        sum -= kDelta;
      }
    }
    detail::Put32(data.data() + off, y);
    detail::Put32(data.data() + off + 4, z);
  }
}

}  // namespace sim
