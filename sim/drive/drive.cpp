// The drive model: identity, the standard ATA and NVMe command sets a drive
// answers by itself (identify, logs, firmware download and activation) and
// the hand-over of everything else to the family's personality.
#include <algorithm>

#include "sim/drive/bytes.h"
#include "sim/sim.h"

namespace sim {

using detail::Get32;
using detail::Put16;
using detail::Put32;
using detail::Put64;

namespace {

// An ATA string: blank-padded, the first character of each pair in the
// high byte of its word.
void PutAtaString(std::uint8_t* identify, int firstWord, int words, const std::string& text) {
  for (int i = 0; i < words * 2; ++i) {
    char c = i < static_cast<int>(text.size()) ? text[i] : ' ';
    // word w = firstWord + i / 2; its high byte (offset + 1) holds the even character
    identify[(firstWord + i / 2) * 2 + ((i % 2 == 0) ? 1 : 0)] = static_cast<std::uint8_t>(c);
  }
}

// An NVMe text field: ASCII, blank-padded, no terminator.
void PutNvmeString(std::uint8_t* p, std::size_t size, const std::string& text) {
  for (std::size_t i = 0; i < size; ++i) p[i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

std::string EightChars(const std::string& text) { return text.substr(0, 8); }

}  // namespace

std::set<Transport> DriveConfig::EffectiveTransports() const {
  if (!transports.empty()) return transports;
  if (bus == Bus::kNvme) return {Transport::kStorage};
  return {Transport::kSat, Transport::kAta};
}

ScsiAddress DriveConfig::EffectiveAddress() const {
  if (address) return *address;
  ScsiAddress a;
  a.port = static_cast<std::uint8_t>(number);
  return a;
}

std::uint32_t DecodedCommand::Cdw(int index) const { return detail::Get32(nvme.data() + index * 4); }

Drive::Drive(Simulator& sim, DriveConfig config) : sim_(sim), config_(std::move(config)) {
  revision_ = EightChars(config_.firmwareRevision);
  running_ = config_.runningImage;
  int count = std::clamp(config_.nvme.slotCount, 1, 7);
  slots_.resize(count);
  for (int i = 0; i < count && i < static_cast<int>(config_.nvme.slotRevisions.size()); ++i)
    slots_[i].revision = EightChars(config_.nvme.slotRevisions[i]);
  activeSlot_ = std::clamp(config_.nvme.activeSlot, 1, count);
  slots_[activeSlot_ - 1] = {revision_, running_};
}

Drive::~Drive() = default;

bool Drive::Offers(Transport t) const { return config_.EffectiveTransports().count(t) != 0; }

void Drive::SetFirmwareRevision(const std::string& revision) {
  revision_ = EightChars(revision);
  slots_[activeSlot_ - 1].revision = revision_;
}

void Drive::SetRunningImage(std::vector<std::uint8_t> image) {
  running_ = std::move(image);
  slots_[activeSlot_ - 1].image = running_;
}

void Drive::SetSlot(int number, NvmeSlot slot) {
  slots_.at(number - 1) = std::move(slot);
  if (number == activeSlot_) {
    revision_ = slots_[number - 1].revision;
    running_ = slots_[number - 1].image;
  }
}

std::string Drive::RevisionOfImage(std::span<const std::uint8_t> image) {
  if (personality_) {
    if (auto r = personality_->RevisionOfImage(*this, image)) return EightChars(*r);
  }
  if (!config_.revisionAfterUpdate.empty()) return EightChars(config_.revisionAfterUpdate);
  return revision_;
}

void Drive::ActivateImage(std::vector<std::uint8_t> image, std::optional<std::string> revision) {
  std::string rev = revision ? EightChars(*revision) : RevisionOfImage(image);
  running_ = std::move(image);
  revision_ = rev;
  slots_[activeSlot_ - 1] = {revision_, running_};
  ++activations_;
  if (personality_) personality_->OnImageActivated(*this, running_);
}

void Drive::PowerCycle() {
  if (pendingSlot_) {
    int slot = *pendingSlot_;
    pendingSlot_.reset();
    activeSlot_ = slot;
    running_ = slots_[slot - 1].image;
    revision_ = slots_[slot - 1].revision;
    ++activations_;
    if (personality_) personality_->OnImageActivated(*this, running_);
  }
  bridge_ = BridgeState{};
  if (personality_) personality_->OnPowerCycle(*this);
}

std::vector<std::uint8_t> Drive::WaitingImage() const {
  if (pendingSlot_) return slots_[*pendingSlot_ - 1].image;
  if (personality_)
    if (const std::vector<std::uint8_t>* image = personality_->ImageForNextReset()) return *image;
  return {};
}

void Drive::SetPersonality(std::unique_ptr<Personality> personality) {
  personality_ = std::move(personality);
  if (personality_) personality_->Attach(*this);
}

std::uint64_t Drive::NowMs() const { return sim_.NowMs(); }

std::uint8_t Drive::Frmw() const {
  if (config_.nvme.frmw) return *config_.nvme.frmw;
  std::uint8_t v = static_cast<std::uint8_t>((SlotCount() & 7) << 1);
  if (config_.nvme.slot1ReadOnly) v |= 0x01;
  if (config_.nvme.activationWithoutReset) v |= 0x10;
  return v;
}

// ---------------------------------------------------------------------------
// Identify data and logs
// ---------------------------------------------------------------------------

std::array<std::uint8_t, 512> Drive::AtaIdentifyData() {
  std::array<std::uint8_t, 512> d{};
  std::uint8_t* p = d.data();
  auto word = [&](int w, std::uint16_t v) { Put16(p + 2 * w, v); };
  const AtaModel& a = config_.ata;
  word(0, 0x0040);  // ATA device, fixed
  word(1, 16383);
  word(3, 16);
  word(6, 63);
  PutAtaString(p, 10, 10, config_.serial);
  PutAtaString(p, 23, 4, revision_);
  PutAtaString(p, 27, 20, config_.model);
  word(47, 0x8010);
  word(49, 0x0F00);  // DMA, LBA, IORDY
  word(50, 0x4000);
  word(53, 0x0007);
  word(59, 0x0110);
  std::uint64_t lba28 = std::min<std::uint64_t>(a.sectors, 0x0FFFFFFF);
  word(60, static_cast<std::uint16_t>(lba28));
  word(61, static_cast<std::uint16_t>(lba28 >> 16));
  word(63, 0x0407);
  word(64, 0x0003);
  for (int w = 65; w <= 68; ++w) word(w, 120);
  word(75, 31);
  word(80, 0x07F0);  // ATA/ATAPI-4 .. ACS-3
  word(82, 0x0061);  // SMART, write cache, look-ahead
  // word 83: bit 14 shall be one; 48-bit, FLUSH CACHE (EXT); bit 0 DOWNLOAD MICROCODE
  word(83, static_cast<std::uint16_t>(0x7400 | (a.downloadMicrocodeSupported ? 0x0001 : 0)));
  word(84, 0x4000);
  word(85, 0x0061);
  // word 86: bit 15 words 119-120 valid; 48-bit, flush enabled; bit 0 DOWNLOAD MICROCODE enabled
  word(86, static_cast<std::uint16_t>(0xB400 | (a.downloadMicrocodeEnabled ? 0x0001 : 0)));
  word(87, 0x4000);
  word(88, 0x407F);
  for (int i = 0; i < 4; ++i) word(100 + i, static_cast<std::uint16_t>(a.sectors >> (16 * i)));
  word(106, 0x4000);
  word(119, static_cast<std::uint16_t>(0x4000 | (a.segmentedSupported ? 0x0010 : 0)));
  word(120, static_cast<std::uint16_t>(0x4000 | (a.segmentedEnabled ? 0x0010 : 0)));
  word(217, 0x0001);  // non-rotating medium
  word(234, a.word234);
  word(235, a.word235);
  if (personality_) personality_->PatchAtaIdentify(*this, d);
  // Integrity word: signature A5h, checksum making all 512 bytes sum to 0.
  d[510] = 0xA5;
  std::uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + d[i]);
  d[511] = static_cast<std::uint8_t>(0x100 - sum);
  return d;
}

std::vector<std::uint8_t> Drive::NvmeIdentifyController() {
  std::vector<std::uint8_t> d(4096, 0);
  std::uint8_t* p = d.data();
  const NvmeModel& n = config_.nvme;
  Put16(p + 0, n.vid);
  Put16(p + 2, n.ssvid);
  PutNvmeString(p + 4, 20, config_.serial);
  PutNvmeString(p + 24, 40, config_.model);
  PutNvmeString(p + 64, 8, revision_);
  p[72] = 6;                  // recommended arbitration burst
  p[77] = 5;                  // MDTS: 2^5 pages of 4 KiB = 128 KiB
  Put16(p + 78, 1);           // controller ID
  Put32(p + 80, 0x00010400);  // version 1.4
  Put16(p + 256, n.oacs);
  p[258] = 3;  // abort command limit
  p[259] = 3;  // asynchronous event request limit
  p[260] = Frmw();
  p[261] = 0x02;  // log page attributes
  p[262] = 63;    // error log page entries
  p[512] = 0x66;  // SQ entry size 64
  p[513] = 0x44;  // CQ entry size 16
  Put32(p + 516, n.namespaceCount);
  if (personality_) personality_->PatchNvmeIdentify(*this, d);
  return d;
}

std::vector<std::uint8_t> Drive::FirmwareSlotLog() {
  std::vector<std::uint8_t> d(512, 0);
  d[0] = static_cast<std::uint8_t>(activeSlot_ & 7);
  if (pendingSlot_) d[0] |= static_cast<std::uint8_t>((*pendingSlot_ & 7) << 4);
  for (int i = 0; i < SlotCount(); ++i) {
    const std::string& r = slots_[i].revision;
    for (std::size_t k = 0; k < 8 && k < r.size(); ++k) d[8 + 8 * i + k] = static_cast<std::uint8_t>(r[k]);
    // a revision shorter than 8 characters is blank-padded like Identify FR
    if (!r.empty())
      for (std::size_t k = r.size(); k < 8; ++k) d[8 + 8 * i + k] = ' ';
  }
  return d;
}

// ---------------------------------------------------------------------------
// Execution: personality first look, standard model, personality, reject
// ---------------------------------------------------------------------------

AtaResult Drive::ExecuteAta(AtaCommand& cmd) {
  if (personality_) {
    AtaResult r = personality_->InterceptAta(*this, cmd);
    if (r.handled) return r;
  }
  bool handled = false;
  AtaResult r = StandardAta(cmd, &handled);
  if (handled) return r;
  if (personality_) {
    r = personality_->HandleAta(*this, cmd);
    if (r.handled) return r;
  }
  return AtaResult::Abort();
}

NvmeResult Drive::ExecuteNvme(NvmeCommand& cmd) {
  if (personality_) {
    NvmeResult r = personality_->InterceptNvme(*this, cmd);
    if (r.handled) return r;
  }
  bool handled = false;
  NvmeResult r = StandardNvme(cmd, &handled);
  if (handled) return r;
  if (personality_) {
    NvmeResult v = personality_->HandleNvme(*this, cmd);
    if (v.handled) return v;
  }
  r.handled = true;
  return r;  // the standard model's rejection
}

AtaResult Drive::StandardAta(AtaCommand& cmd, bool* handled) {
  *handled = true;
  const AtaRegisters& r = cmd.regs;
  const bool noData = cmd.direction == Direction::kNone;
  switch (r.command) {
    case 0xEC: {  // IDENTIFY DEVICE: one 512-byte block from the device
      if (cmd.direction != Direction::kFromDevice || cmd.data.size() < 512 || cmd.data.size() % 512 != 0)
        return AtaResult::Abort();
      auto id = AtaIdentifyData();
      std::copy(id.begin(), id.end(), cmd.data.begin());
      cmd.transferred = 512;
      return AtaResult::Ok();
    }
    case 0x92:    // DOWNLOAD MICROCODE
    case 0x93: {  // DOWNLOAD MICROCODE DMA
      const AtaModel& a = config_.ata;
      if (!a.downloadMicrocodeSupported || !a.downloadMicrocodeEnabled) return AtaResult::Abort();
      const std::uint8_t mode = static_cast<std::uint8_t>(r.features);
      // Block count: Count 7:0 and LBA 7:0 (high byte); buffer offset: LBA 23:8.
      const std::uint32_t blocks = (r.count & 0xFF) | ((r.lba & 0xFF) << 8);
      const std::uint32_t offset = static_cast<std::uint32_t>((r.lba >> 8) & 0xFFFF);
      if (mode == 0x03 || mode == 0x0E || mode == 0x07) {
        if (mode != 0x07 && (!a.segmentedSupported || !a.segmentedEnabled)) return AtaResult::Abort();
        if (blocks == 0 || cmd.direction != Direction::kToDevice || cmd.data.size() != blocks * 512u)
          return AtaResult::Abort();
        if (mode == 0x07) {
          if (offset != 0) return AtaResult::Abort();
          std::vector<std::uint8_t> image(cmd.data.begin(), cmd.data.end());
          if (personality_ && !personality_->AcceptImage(*this, image)) return AtaResult::Abort();
          staged_.clear();
          ActivateImage(std::move(image));
          return AtaResult::Ok();
        }
        const bool limited = a.word235 != 0 && a.word235 != 0xFFFF;
        if (limited && blocks > a.word235) return AtaResult::Abort();
        // Segments arrive in order: offset 0 starts a new image, every
        // other one continues exactly where the last ended.
        if (offset == 0) {
          staged_.clear();
        } else if (static_cast<std::uint64_t>(offset) * 512 != staged_.size()) {
          return AtaResult::Abort();
        }
        staged_.insert(staged_.end(), cmd.data.begin(), cmd.data.end());
        AtaResult ok = AtaResult::Ok();
        AtaRegisters out = r;
        out.count = 0x01;  // more segments expected
        ok.outRegs = out;
        return ok;
      }
      if (mode == 0x0F) {  // activate the downloaded microcode
        if (!noData || staged_.empty()) return AtaResult::Abort();
        if (personality_ && !personality_->AcceptImage(*this, staged_)) {
          staged_.clear();
          return AtaResult::Abort();
        }
        std::vector<std::uint8_t> image = std::move(staged_);
        staged_.clear();
        ActivateImage(std::move(image));
        return AtaResult::Ok();
      }
      return AtaResult::Abort();
    }
    case 0xEF: {  // SET FEATURES: the common subcommands; others to the personality
      if (!noData) return AtaResult::Abort();
      static const std::uint8_t kKnown[] = {0x02, 0x03, 0x05, 0x10, 0x55, 0x66, 0x82, 0x85, 0x90, 0xAA, 0xCC};
      const std::uint8_t sub = static_cast<std::uint8_t>(r.features);
      if (std::find(std::begin(kKnown), std::end(kKnown), sub) != std::end(kKnown)) return AtaResult::Ok();
      *handled = false;
      return AtaResult::Abort();
    }
    case 0xE7:  // FLUSH CACHE
    case 0xEA:  // FLUSH CACHE EXT
    case 0xE0:  // STANDBY IMMEDIATE
    case 0xE1:  // IDLE IMMEDIATE
    case 0xE2:  // STANDBY
    case 0xE3:  // IDLE
      return noData ? AtaResult::Ok() : AtaResult::Abort();
    case 0xE5: {  // CHECK POWER MODE: active
      if (!noData) return AtaResult::Abort();
      AtaResult ok = AtaResult::Ok();
      AtaRegisters out = r;
      out.count = 0xFF;
      ok.outRegs = out;
      return ok;
    }
    default:
      *handled = false;
      return AtaResult::Abort();
  }
}

NvmeResult Drive::StandardNvme(NvmeCommand& cmd, bool* handled) {
  *handled = true;
  const std::uint8_t op = cmd.Opcode();
  if (!cmd.admin) {
    if (op == 0x00) return NvmeResult::Ok();  // Flush
    *handled = false;
    return NvmeResult::Error(kNvmeInvalidOpcode);
  }
  const bool fromDevice = cmd.direction == Direction::kFromDevice;
  switch (op) {
    case 0x06: {  // Identify
      const std::uint8_t cns = static_cast<std::uint8_t>(cmd.Cdw(10));
      if (cns > 2) {
        *handled = false;
        return NvmeResult::Error(kNvmeInvalidField);
      }
      if (!fromDevice || cmd.data.size() < 4096) return NvmeResult::Error(kNvmeInvalidField);
      std::fill(cmd.data.begin(), cmd.data.end(), 0);
      std::uint8_t* p = cmd.data.data();
      const std::uint32_t nsid = cmd.Nsid();
      if (cns == 1) {
        auto id = NvmeIdentifyController();
        std::copy(id.begin(), id.end(), p);
      } else if (cns == 0) {
        if (nsid == 0 || (nsid > config_.nvme.namespaceCount && nsid != 0xFFFFFFFF))
          return NvmeResult::Error(kNvmeInvalidNamespace);
        std::uint64_t blocks = nsid == 0xFFFFFFFF ? 0 : config_.nvme.namespaceBlocks;
        Put64(p + 0, blocks);      // NSZE
        Put64(p + 8, blocks);      // NCAP
        Put64(p + 16, blocks);     // NUSE
        Put32(p + 128, 9u << 16);  // LBA format 0: 512-byte data
      } else {
        int k = 0;
        for (std::uint32_t n = 1; n <= config_.nvme.namespaceCount && k < 1024; ++n)
          if (n > nsid) Put32(p + 4 * k++, n);
      }
      return NvmeResult::Ok();
    }
    case 0x02: {  // Get Log Page
      const std::uint32_t cdw10 = cmd.Cdw(10);
      const std::uint8_t lid = static_cast<std::uint8_t>(cdw10);
      // Number of dwords: NUMDL in CDW10 31:16 (its bits 27:16 in older
      // revisions of the command), NUMDU in CDW11 15:0; zero-based.
      const std::uint64_t numd =
          ((cdw10 >> 16) | (static_cast<std::uint64_t>(cmd.Cdw(11) & 0xFFFF) << 16)) + 1;
      const std::uint64_t bytes = numd * 4;
      const std::uint64_t offset = cmd.Cdw(12) | (static_cast<std::uint64_t>(cmd.Cdw(13)) << 32);
      std::vector<std::uint8_t> log;
      const std::uint32_t nsid = cmd.Nsid();
      switch (lid) {
        case 0x01:  // error information: no errors recorded
          log.assign(64 * 64, 0);
          break;
        case 0x02: {  // SMART / health information
          log.assign(512, 0);
          Put16(log.data() + 1, 308);     // composite temperature, kelvin
          log[3] = 100;                   // available spare
          log[4] = 10;                    // spare threshold
          log[5] = 1;                     // percentage used
          Put64(log.data() + 128, 1234);  // power-on hours
          break;
        }
        case 0x03:  // firmware slot information (controller scope)
          if (nsid != 0 && nsid != 0xFFFFFFFF) return NvmeResult::Error(kNvmeInvalidField);
          log = FirmwareSlotLog();
          break;
        default:
          *handled = false;
          return NvmeResult::Error(kNvmeInvalidLogPage);
      }
      if (!fromDevice || cmd.data.size() < bytes || offset % 4 != 0)
        return NvmeResult::Error(kNvmeInvalidField);
      std::fill(cmd.data.begin(), cmd.data.end(), 0);
      for (std::uint64_t i = 0; i < bytes && offset + i < log.size(); ++i) cmd.data[i] = log[offset + i];
      return NvmeResult::Ok();
    }
    case 0x11: {  // Firmware Image Download
      if ((config_.nvme.oacs & 0x0004) == 0) return NvmeResult::Error(kNvmeInvalidOpcode);
      const std::uint64_t bytes = (static_cast<std::uint64_t>(cmd.Cdw(10)) + 1) * 4;
      if (cmd.direction != Direction::kToDevice || cmd.data.size() < bytes)
        return NvmeResult::Error(kNvmeInvalidField);
      return FirmwareDownload(cmd.Cdw(11), cmd.data.first(bytes));
    }
    case 0x10:  // Firmware Commit
      if ((config_.nvme.oacs & 0x0004) == 0) return NvmeResult::Error(kNvmeInvalidOpcode);
      if (cmd.direction != Direction::kNone && !cmd.data.empty()) return NvmeResult::Error(kNvmeInvalidField);
      return FirmwareCommit(cmd.Cdw(10));
    case 0x0A: {  // Get Features: number of queues only
      if ((cmd.Cdw(10) & 0xFF) == 0x07) return NvmeResult::Ok(0x003F003F);
      *handled = false;
      return NvmeResult::Error(kNvmeInvalidField);
    }
    default:
      *handled = false;
      return NvmeResult::Error(kNvmeInvalidOpcode);
  }
}

// Pieces arrive in order: offset 0 starts a new image; a piece must begin
// where the previous one ended. Overlaps and gaps are refused.
NvmeResult Drive::FirmwareDownload(std::uint32_t dwordOffset, std::span<const std::uint8_t> payload) {
  const std::uint64_t offset = static_cast<std::uint64_t>(dwordOffset) * 4;
  if (offset == 0) {
    staged_.clear();
  } else if (offset < staged_.size()) {
    return NvmeResult::Error(kNvmeOverlappingRange);
  } else if (offset > staged_.size()) {
    return NvmeResult::Error(kNvmeInvalidField);
  }
  staged_.insert(staged_.end(), payload.begin(), payload.end());
  return NvmeResult::Ok();
}

// Firmware Commit: FS in CDW10 2:0, CA in 5:3.
//   CA 0: the downloaded image replaces slot FS;
//   CA 1: ... and is activated at the next reset;
//   CA 2: the image already in slot FS is activated at the next reset;
//   CA 3: the downloaded image (if any, else the one in slot FS) is
//         activated at once (only with FRMW bit 4; otherwise it is
//         committed, waits for a reset and the status says so).
NvmeResult Drive::FirmwareCommit(std::uint32_t cdw10) {
  int fs = static_cast<int>(cdw10 & 7);
  const int ca = static_cast<int>((cdw10 >> 3) & 7);
  if (ca > 3) return NvmeResult::Error(kNvmeInvalidField);
  if (fs > SlotCount()) return NvmeResult::Error(kNvmeInvalidFirmwareSlot);
  const bool replace = ca == 0 || ca == 1 || (ca == 3 && !staged_.empty());
  if (fs == 0) {
    // the controller picks: the active slot when it can be written, else
    // the first writable one
    fs = activeSlot_;
    if (replace && fs == 1 && config_.nvme.slot1ReadOnly) fs = SlotCount() > 1 ? 2 : 1;
  }
  if (replace) {
    if (fs == 1 && config_.nvme.slot1ReadOnly) return NvmeResult::Error(kNvmeInvalidFirmwareSlot);
    if (staged_.empty()) return NvmeResult::Error(kNvmeInvalidFirmwareImage);
    if (personality_ && !personality_->AcceptImage(*this, staged_)) {
      staged_.clear();
      return NvmeResult::Error(kNvmeInvalidFirmwareImage);
    }
    NvmeSlot slot;
    slot.revision = RevisionOfImage(staged_);
    slot.image = std::move(staged_);
    staged_.clear();
    slots_[fs - 1] = std::move(slot);
    if (fs == activeSlot_ && ca == 0) {
      // the running firmware keeps running until a reset loads the slot
      pendingSlot_ = fs;
    }
  } else if (slots_[fs - 1].revision.empty()) {
    return NvmeResult::Error(kNvmeInvalidFirmwareImage);
  }
  if (ca == 1 || ca == 2) {
    pendingSlot_ = fs;
    return NvmeResult::Ok();
  }
  if (ca == 3) {
    if (!config_.nvme.activationWithoutReset) {
      pendingSlot_ = fs;
      return NvmeResult::Error(kNvmeFwNeedsConventionalReset);
    }
    pendingSlot_.reset();
    activeSlot_ = fs;
    running_ = slots_[fs - 1].image;
    revision_ = slots_[fs - 1].revision;
    ++activations_;
    if (personality_) personality_->OnImageActivated(*this, running_);
  }
  return NvmeResult::Ok();
}

}  // namespace sim
