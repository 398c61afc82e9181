#include "sim/families/vendor_personality.h"

#include <algorithm>
#include <cstring>

#include "settings.h"
#include "sim/drive/bytes.h"

namespace sim {
namespace {

constexpr std::size_t kSector = 512;

// Channel sub-codes the drive answers itself.
constexpr std::uint16_t kSubRequest = 0x50;
constexpr std::uint16_t kSubFirmwareInfo = 0xA1;
constexpr std::uint16_t kSubActivate = 0xA4;
constexpr std::uint16_t kSubAuthorize = 0xA5;
constexpr std::uint16_t kSubFlashId = 0xB1;
constexpr std::uint16_t kSubSetFwRever = 0xC3;
constexpr std::uint16_t kSubSpiCode = 0xD2;
constexpr std::uint32_t kSpiCodeBase = 0x400;

// Request codes of the exchange.
constexpr std::uint8_t kRequestFlashId = 0x01;
constexpr std::uint8_t kRequestFlashParam = 0x05;
constexpr std::uint8_t kRequestWriteCode = 0x20;
constexpr std::uint8_t kRequestUpdateStatus = 0x23;

// Firmware-information block.
constexpr std::size_t kInfoKey = 128;
constexpr std::size_t kInfoVendorMode = 144;
constexpr std::size_t kInfoEnciphered = 156;
constexpr std::size_t kInfoWritable = 192;
constexpr std::size_t kInfoWritableSize = 132;

// Sector protocol.
constexpr std::uint8_t kSectorWrite = 0x8F;
constexpr std::uint8_t kSectorRead = 0x8A;
constexpr std::uint8_t kSectorMarkMid = 0x34;
constexpr std::uint8_t kSectorMarkHigh = 0x12;
constexpr std::uint8_t kSectorBlockLba = 0xFF;
constexpr std::uint8_t kCodeSetDeviceInfo = 0x33;
constexpr std::uint8_t kCodeCtrlInfo = 0x51;
constexpr std::uint8_t kCodeAuthResponse = 0x52;
constexpr std::uint8_t kCodeQuery = 0x86;
constexpr std::size_t kDeviceInfoSize = 76;
constexpr std::size_t kCtrlChallenge = 128;
constexpr std::size_t kCtrlVendorMode = 144;

// SET FEATURES.
constexpr std::uint8_t kAtaSetFeatures = 0xEF;
constexpr std::uint8_t kFeatureVendor = 0xDA;

// NVMe vendor exchange.
constexpr std::uint8_t kOpVendorRead = 0xFE;
constexpr std::uint8_t kOpVendorWriteC1 = 0xC1;
constexpr std::uint8_t kOpVendorReadC2 = 0xC2;
constexpr std::uint8_t kOpCodeDownload = 0xDD;
constexpr std::uint32_t kExchangeMarkMask = 0xFFFFFF00u;
constexpr std::uint32_t kExchangeMark = 0x00123400u;
constexpr std::uint32_t kCodeWriteCdw12 = 0x80000088u;
constexpr std::uint8_t kBlockCode = 0xFF;
constexpr std::uint8_t kBlockDownload = 0x44;
constexpr std::uint8_t kBlockCommit = 0x45;

std::uint32_t Be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

void CopyOut(std::span<std::uint8_t> to, std::span<const std::uint8_t> from) {
  std::memcpy(to.data(), from.data(), std::min(to.size(), from.size()));
}

void WriteAt(std::vector<std::uint8_t>& area, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (area.size() < offset + bytes.size()) area.resize(offset + bytes.size(), 0);
  std::memcpy(area.data() + offset, bytes.data(), bytes.size());
}

AtaResult ToAta(VendorOutcome outcome) {
  switch (outcome) {
    case VendorOutcome::kOk:
      return AtaResult::Ok();
    case VendorOutcome::kRefused:
      return AtaResult::Abort();
    default:
      return AtaResult::NotHandled();
  }
}

NvmeResult ToNvme(VendorOutcome outcome) {
  switch (outcome) {
    case VendorOutcome::kOk:
      return NvmeResult::Ok();
    case VendorOutcome::kRefused:
      return NvmeResult::Error(kNvmeInvalidField);
    default:
      return NvmeResult::NotHandled();
  }
}

bool IsRead(std::uint8_t command) { return command == 0xFC || command == 0xFA; }

}  // namespace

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
      std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 6), config.ctrlInfoText.begin());
      break;
    case 17:
      config.legacyCommands = true;
      config.firmwareInfo[kInfoEnciphered] = 1;
      break;
    default:
      break;
  }
  return config;
}

VendorPersonality::VendorPersonality(VendorConfig config)
    : config_(std::move(config)), generator_(config_.challengeGenerator) {
  config_.firmwareInfo.resize(kFirmwareInfoSize, 0);
  config_.vendorInfo.resize(kVendorInfoSize, 0);
}

void VendorPersonality::AddChannelHandler(std::uint8_t command, std::optional<std::uint16_t> subCode,
                                          std::optional<std::uint16_t> features, ChannelHandler handler) {
  channelHandlers_.push_back({command, subCode, features, std::move(handler)});
}

void VendorPersonality::AddBlockHandler(std::uint8_t code, BlockHandler handler) {
  blockHandlers_[code] = std::move(handler);
}

std::array<std::uint8_t, 16> VendorPersonality::AuthKey() const {
  return config_.authKey ? *config_.authKey : FamilyKeyText(config_.controllerType);
}

std::array<std::uint8_t, 16> VendorPersonality::SectorKey() const {
  return config_.sectorKey ? *config_.sectorKey : FamilyKeyText(7);
}

void VendorPersonality::NewChallenge() {
  for (std::size_t i = 0; i < challenge_.size(); i += 4) {
    detail::Put32(challenge_.data() + i, static_cast<std::uint32_t>(generator_()));
  }
  challengeValid_ = true;
  ++challengesIssued_;
}

bool VendorPersonality::ResponseMatches(std::span<const std::uint8_t> response,
                                        const std::array<std::uint8_t, 16>& key) {
  if (!challengeValid_ || response.size() < challenge_.size()) return false;
  std::array<std::uint8_t, 16> expected = challenge_;
  DriveTea(expected, key, true);
  // One response per challenge: the next attempt needs a fresh read.
  challengeValid_ = false;
  return std::equal(expected.begin(), expected.end(), response.begin());
}

std::vector<std::uint8_t> VendorPersonality::IssueFirmwareInfo() {
  NewChallenge();
  std::vector<std::uint8_t> block = config_.firmwareInfo;
  std::copy(challenge_.begin(), challenge_.end(), block.begin() + kInfoKey);
  block[kInfoVendorMode] = vendorMode_ ? 1 : 0;
  // The protected regions go out enciphered under the block's own key.
  auto encipher = [&](std::size_t offset, std::size_t size) {
    DriveTea(std::span<std::uint8_t>(block.data() + offset, size), challenge_, true);
  };
  const std::uint8_t type = config_.controllerType;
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
  DriveTea(std::span<std::uint8_t>(block.data(), config_.ctrlInfoText.size()), SectorKey(), true);
  std::copy(challenge_.begin(), challenge_.end(), block.begin() + kCtrlChallenge);
  detail::Put32(block.data() + kCtrlVendorMode, vendorMode_ ? 1 : 0);
  return block;
}

// ---------------------------------------------------------------------------
// ATA transports
// ---------------------------------------------------------------------------

AtaResult VendorPersonality::HandleAta(Drive& drive, AtaCommand& cmd) {
  const AtaRegisters& r = cmd.regs;
  switch (r.command) {
    case 0xFC:
    case 0xFD:
    case 0xFA:
    case 0xFB: {
      const bool legacy = r.command == 0xFA || r.command == 0xFB;
      if (legacy ? !config_.legacyCommands : !config_.channelCommands) return AtaResult::NotHandled();
      ChannelCommand c;
      c.command = r.command;
      c.hasSubCode = r.is48;
      c.subCode = r.is48 ? r.SubCode() : 0;
      c.offset = static_cast<std::uint32_t>(r.is48 ? r.lba : (r.lba & 0x0FFFFFFF));
      c.features = r.features;
      c.device = r.device;
      c.bytes = static_cast<std::uint32_t>(r.count) * kSector;
      c.direction = cmd.direction;
      // The transfer the host set up must be the one the registers name.
      if (c.bytes != 0 && cmd.data.size() != c.bytes) return AtaResult::Abort();
      c.data = cmd.data.first(std::min<std::size_t>(c.bytes, cmd.data.size()));
      return ToAta(Channel(drive, c));
    }
    case kSectorWrite:
    case kSectorRead:
      return config_.sectorProtocol ? SectorProtocol(drive, cmd) : AtaResult::NotHandled();
    case kAtaSetFeatures:
      return SetFeatures(cmd);
    default:
      return AtaResult::NotHandled();
  }
}

AtaResult VendorPersonality::SetFeatures(AtaCommand& cmd) {
  if ((cmd.regs.features & 0xFF) != kFeatureVendor) return AtaResult::NotHandled();
  switch (cmd.regs.count & 0xFF) {
    case 0x41:
      vendorFeature_ = true;
      return AtaResult::Ok();
    case 0x46:
      vendorFeature_ = false;
      return AtaResult::Ok();
    default:
      return AtaResult::NotHandled();
  }
}

// ---------------------------------------------------------------------------
// The vendor channel
// ---------------------------------------------------------------------------

VendorOutcome VendorPersonality::Channel(Drive& drive, ChannelCommand& cmd) {
  // The 28-bit legacy forms carry no sub-code: the firmware tells its few
  // commands apart by offset (information block 0, activation 1) and by
  // length (response 8 sectors, firmware-information write 1 sector).
  if (!cmd.hasSubCode && cmd.command == 0xFA) cmd.subCode = cmd.offset == 1 ? kSubActivate : kSubFirmwareInfo;
  if (!cmd.hasSubCode && cmd.command == 0xFB)
    cmd.subCode = cmd.bytes == 8 * kSector ? kSubAuthorize : kSubSetFwRever;

  for (const ChannelEntry& entry : channelHandlers_) {
    if (entry.command != cmd.command) continue;
    if (entry.subCode && *entry.subCode != cmd.subCode) continue;
    if (entry.features && (cmd.nvme || *entry.features != cmd.features)) continue;
    const VendorOutcome outcome = entry.handler(drive, cmd);
    if (outcome != VendorOutcome::kNotHandled) return outcome;
  }
  if (IsRead(cmd.command)) {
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
      const std::vector<std::uint8_t> block = IssueFirmwareInfo();
      CopyOut(cmd.data, block);
      return VendorOutcome::kOk;
    }
    case kSubFlashId:
      CopyOut(cmd.data, config_.flashIdTable);
      return VendorOutcome::kOk;
    case kSubSpiCode: {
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
      if (!WritesAllowed() || cmd.data.size() < kSector) return VendorOutcome::kRefused;
      std::copy_n(cmd.data.begin(), kInfoWritableSize, config_.firmwareInfo.begin() + kInfoWritable);
      return VendorOutcome::kOk;
    default:
      return VendorOutcome::kNotHandled;
  }
}

VendorOutcome VendorPersonality::Authorize(const ChannelCommand& cmd) {
  ++authAttempts_;
  if (!challengeValid_ || cmd.data.size() < challenge_.size()) return VendorOutcome::kRefused;
  // The drive takes any well-formed response; only the right one opens it.
  const bool good = ResponseMatches(cmd.data, AuthKey());
  vendorMode_ = good && config_.opensOnGoodResponse;
  return VendorOutcome::kOk;
}

VendorOutcome VendorPersonality::Activate(Drive& drive, ChannelCommand& cmd) {
  // The image downloaded with DOWNLOAD MICROCODE starts running now.
  if (drive.StagedImage().empty() || !AcceptImage(drive, drive.StagedImage())) return VendorOutcome::kRefused;
  std::vector<std::uint8_t> image = drive.StagedImage();
  drive.ClearStagedImage();
  drive.ActivateImage(std::move(image));
  std::fill(cmd.data.begin(), cmd.data.end(), 0);
  return VendorOutcome::kOk;
}

VendorOutcome VendorPersonality::RequestWrite(Drive& drive, ChannelCommand& cmd) {
  if (cmd.data.size() < kSector) return VendorOutcome::kRefused;
  VendorRequestRecord request;
  request.tag = cmd.offset;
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
  pendingRequests_[request.tag] = std::move(request);
  return VendorOutcome::kOk;
}

VendorOutcome VendorPersonality::RequestRead(Drive& drive, ChannelCommand& cmd) {
  auto it = pendingRequests_.find(cmd.offset);
  if (it == pendingRequests_.end() || cmd.data.size() < kSector) return VendorOutcome::kRefused;
  const VendorRequestRecord request = it->second;
  pendingRequests_.erase(it);

  // Data sectors (all but the last), then the status sector.
  const std::size_t statusAt = cmd.data.size() - kSector;
  std::span<std::uint8_t> answer = cmd.data.first(statusAt);
  switch (request.code) {
    case kRequestFlashId:
      CopyOut(answer, config_.flashIdTable);
      break;
    case kRequestFlashParam:
      CopyOut(answer, config_.flashParam);
      break;
    case kRequestUpdateStatus:
      if (answer.size() >= 4) detail::Put32(answer.data(), UpdateStatus(drive, request.param1));
      break;
    default:
      break;
  }
  std::uint8_t* status = cmd.data.data() + statusAt;
  detail::Put32(status, 0);
  status[4] = request.code;
  detail::Put32(status + 8, request.tag);
  return VendorOutcome::kOk;
}

// ---------------------------------------------------------------------------
// Sector protocol
// ---------------------------------------------------------------------------

AtaResult VendorPersonality::SectorProtocol(Drive& drive, AtaCommand& cmd) {
  const AtaRegisters& r = cmd.regs;
  if (r.LbaMid() != kSectorMarkMid || r.LbaHigh() != kSectorMarkHigh) return AtaResult::NotHandled();
  const std::size_t bytes = static_cast<std::size_t>(r.count & 0xFF) * kSector;
  if (bytes == 0 || cmd.data.size() != bytes) return AtaResult::Abort();

  if (r.command == kSectorWrite && r.LbaLow() == kSectorBlockLba) {
    // A command block: one sector, FFh E5h code, parameters.
    if (bytes != kSector || cmd.data[0] != 0xFF || cmd.data[1] != 0xE5) return AtaResult::Abort();
    std::array<std::uint8_t, 512> block;
    std::copy_n(cmd.data.begin(), kSector, block.begin());
    sectorBlock_.reset();
    switch (block[2]) {
      case kCodeSetDeviceInfo:
        if (!WritesAllowed()) return AtaResult::Abort();
        deviceInfo_.assign(block.begin() + 4, block.begin() + 4 + kDeviceInfoSize);
        ++deviceInfoWrites_;
        OnDeviceInfo(drive, block[3]);
        return AtaResult::Ok();
      case kCodeCtrlInfo:
      case kCodeAuthResponse:
      case kCodeQuery:
        sectorBlock_ = block;
        return AtaResult::Ok();
      default:
        return AtaResult::Abort();
    }
  }

  // The data phase of the block written before, LBA low naming its code.
  if (!sectorBlock_ || (*sectorBlock_)[2] != r.LbaLow()) return AtaResult::Abort();
  const std::array<std::uint8_t, 512> block = *sectorBlock_;
  sectorBlock_.reset();
  if (r.command == kSectorRead && cmd.direction == Direction::kFromDevice) {
    if (block[2] == kCodeCtrlInfo) {
      std::fill(cmd.data.begin(), cmd.data.end(), 0);
      CopyOut(cmd.data, IssueCtrlInfo());
      return AtaResult::Ok();
    }
    if (block[2] == kCodeQuery) {
      const std::size_t address = Be32(block.data() + 4);
      std::fill(cmd.data.begin(), cmd.data.end(), 0);
      if (address < config_.vendorInfo.size()) {
        CopyOut(cmd.data, std::span<const std::uint8_t>(config_.vendorInfo).subspan(address));
      }
      return AtaResult::Ok();
    }
    return AtaResult::Abort();
  }
  if (r.command == kSectorWrite && cmd.direction == Direction::kToDevice && block[2] == kCodeAuthResponse) {
    ++authAttempts_;
    // The response key is the family's key when one is set, else the
    // protocol's own.
    const bool good = ResponseMatches(cmd.data, config_.authKey ? *config_.authKey : SectorKey());
    vendorMode_ = good && config_.opensOnGoodResponse;
    return AtaResult::Ok();
  }
  return AtaResult::Abort();
}

// ---------------------------------------------------------------------------
// NVMe transports
// ---------------------------------------------------------------------------

NvmeResult VendorPersonality::HandleNvme(Drive& drive, NvmeCommand& cmd) {
  if (!cmd.admin) return NvmeResult::NotHandled();
  const std::uint8_t op = cmd.Opcode();
  const std::size_t bytes = static_cast<std::size_t>(cmd.Cdw(10)) * 4;

  if (op == kOpVendorRead || op == 0xFD || op == 0xFA || op == 0xFB) {
    const bool legacy = op == 0xFA || op == 0xFB;
    if (legacy ? !config_.legacyCommands : !config_.channelCommands) return NvmeResult::NotHandled();
    ChannelCommand c;
    c.nvme = true;
    c.command = op == kOpVendorRead ? 0xFC : op;
    c.subCode = static_cast<std::uint16_t>(cmd.Cdw(15));
    c.offset = cmd.Cdw(14);
    c.bytes = static_cast<std::uint32_t>(bytes);
    c.cdw12 = cmd.Cdw(12);
    c.cdw13 = cmd.Cdw(13);
    c.direction = IsRead(c.command) ? Direction::kFromDevice : Direction::kToDevice;
    // The adapter may move more than the command names (whole pages); the
    // controller uses what CDW10 says.
    if (cmd.data.size() < bytes) return NvmeResult::Error(kNvmeInvalidField);
    c.data = cmd.data.first(bytes);
    return ToNvme(Channel(drive, c));
  }

  if (!config_.nvmeExchange) return NvmeResult::NotHandled();
  if (op == kOpVendorWriteC1 && cmd.Cdw(12) == kCodeWriteCdw12) {
    if (cmd.data.size() < bytes) return NvmeResult::Error(kNvmeInvalidField);
    return NvmeCodeWrite(drive, cmd, cmd.data.first(bytes));
  }
  if (op == kOpVendorWriteC1 || op == kOpVendorReadC2) {
    if ((cmd.Cdw(14) & kExchangeMarkMask) != kExchangeMark) return NvmeResult::Error(kNvmeInvalidField);
    // CDW10 counts dwords, CDW15 sectors: both must describe one transfer.
    if (bytes == 0 || bytes != static_cast<std::size_t>(cmd.Cdw(15)) * kSector || cmd.data.size() < bytes) {
      return NvmeResult::Error(kNvmeInvalidField);
    }
    const auto code = static_cast<std::uint8_t>(cmd.Cdw(14));
    if (op == kOpVendorWriteC1 && code == kBlockCode)
      return NvmeBlockWrite(drive, cmd, cmd.data.first(bytes));
    return NvmeDataPhase(drive, cmd, code, cmd.data.first(bytes));
  }
  if (op == kOpCodeDownload) return NvmeCodeDownload(cmd, cmd.data);
  return NvmeResult::NotHandled();
}

NvmeResult VendorPersonality::NvmeBlockWrite(Drive& drive, NvmeCommand& /*cmd*/,
                                             std::span<std::uint8_t> data) {
  if (data.size() != kSector || data[0] != 0xFF || data[1] != 0xE5)
    return NvmeResult::Error(kNvmeInvalidField);
  std::array<std::uint8_t, 512> block;
  std::copy_n(data.begin(), kSector, block.begin());
  nvmeBlock_.reset();
  const std::uint8_t code = block[2];
  if (code == kBlockCommit) return Commit(drive, block[3], block[4]);
  if (code == kBlockDownload) {
    nvmeBlock_ = block;
    return NvmeResult::Ok();
  }
  auto handler = blockHandlers_.find(code);
  if (handler == blockHandlers_.end()) return NvmeResult::Error(kNvmeInvalidField);
  nvmeBlock_ = block;
  return ToNvme(handler->second(drive, block, Direction::kNone, {}));
}

NvmeResult VendorPersonality::NvmeDataPhase(Drive& drive, NvmeCommand& cmd, std::uint8_t code,
                                            std::span<std::uint8_t> data) {
  // A data phase belongs to the block written just before it.
  if (!nvmeBlock_ || (*nvmeBlock_)[2] != code) return NvmeResult::Error(kNvmeInvalidField);
  const std::array<std::uint8_t, 512> block = *nvmeBlock_;
  nvmeBlock_.reset();
  const bool toDrive = cmd.Opcode() == kOpVendorWriteC1;
  if (code == kBlockDownload) {
    if (!toDrive) return NvmeResult::Error(kNvmeInvalidField);
    // Dword count - 1 and dword offset, big-endian, from the block.
    const std::size_t length = (static_cast<std::size_t>(Be32(block.data() + 3)) + 1) * 4;
    const std::size_t offset = static_cast<std::size_t>(Be32(block.data() + 7)) * 4;
    WriteAt(vendorStaged_, offset, data.first(std::min(length, data.size())));
    return NvmeResult::Ok();
  }
  auto handler = blockHandlers_.find(code);
  if (handler == blockHandlers_.end()) return NvmeResult::Error(kNvmeInvalidField);
  return ToNvme(handler->second(drive, block, toDrive ? Direction::kToDevice : Direction::kFromDevice, data));
}

NvmeResult VendorPersonality::NvmeCodeDownload(NvmeCommand& cmd, std::span<std::uint8_t> data) {
  const std::size_t length = (static_cast<std::size_t>(cmd.Cdw(10)) + 1) * 4;
  const std::size_t offset = static_cast<std::size_t>(cmd.Cdw(11)) * 4;
  if (data.size() < length) return NvmeResult::Error(kNvmeInvalidField);
  WriteAt(vendorStaged_, offset, data.first(length));
  return NvmeResult::Ok();
}

NvmeResult VendorPersonality::NvmeCodeWrite(Drive& drive, NvmeCommand& cmd, std::span<std::uint8_t> data) {
  if (data.empty() || !WritesAllowed()) return NvmeResult::Error(kNvmeInvalidField);
  const std::uint32_t cdw13 = cmd.Cdw(13);
  const std::size_t sectorOffset = cdw13 & 0xFFFF;
  const auto imageType = static_cast<std::uint8_t>((cdw13 >> 16) & 0x7);
  const bool last = (cdw13 & 0x80000000u) != 0;
  std::vector<std::uint8_t>& image = codeImages_[imageType];
  if (sectorOffset == 0) image.clear();
  WriteAt(image, sectorOffset * kSector, data);
  if (last) OnNvmeCodeImage(drive, imageType, image);
  return NvmeResult::Ok();
}

NvmeResult VendorPersonality::Commit(Drive& drive, std::uint8_t slot, std::uint8_t action) {
  // The vendor commit takes the vendor download if there is one, else what
  // the standard download staged; slot and action as in Firmware Commit.
  const bool vendor = !vendorStaged_.empty();
  std::vector<std::uint8_t> image = vendor ? vendorStaged_ : drive.StagedImage();
  if (image.empty()) return NvmeResult::Error(kNvmeInvalidFirmwareImage);
  if (drive.SlotCount() > 0 && (slot == 0 || slot > drive.SlotCount())) {
    return NvmeResult::Error(kNvmeInvalidFirmwareSlot);
  }
  if (action > 3) return NvmeResult::Error(kNvmeInvalidField);
  if (!AcceptImage(drive, image)) return NvmeResult::Error(kNvmeInvalidFirmwareImage);
  if (vendor) {
    vendorStaged_.clear();
  } else {
    drive.ClearStagedImage();
  }
  if (action == 3) {
    drive.ActivateImage(std::move(image));
  } else if (action != 0) {
    pendingActivation_ = std::move(image);  // runs after the next reset
  }
  return NvmeResult::Ok();
}

void VendorPersonality::ApplyKeys(Drive& /*drive*/, const VendorKeys& keys) {
  if (keys.flashIdTable) {
    config_.flashIdTable.fill(0);
    CopyOut(config_.flashIdTable, *keys.flashIdTable);
  }
  if (keys.encipheredRegions) config_.firmwareInfo[kInfoEnciphered] = *keys.encipheredRegions ? 1 : 0;
  for (const auto& [offset, bytes] : keys.firmwareInfo) WriteAt(config_.firmwareInfo, offset, bytes);
  if (keys.updateStatus) config_.updateStatus = *keys.updateStatus;
  if (keys.refuseAuthorization) config_.opensOnGoodResponse = false;
}

void VendorPersonality::OnPowerCycle(Drive& drive) {
  vendorMode_ = false;
  vendorFeature_ = false;
  challengeValid_ = false;
  pendingRequests_.clear();
  sectorBlock_.reset();
  nvmeBlock_.reset();
  if (pendingActivation_) {
    std::vector<std::uint8_t> image = std::move(*pendingActivation_);
    pendingActivation_.reset();
    drive.ActivateImage(std::move(image));
  }
}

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
