// The vendor layer's ATA handler (see vendor_ata.h).
#include "sim/families/vendor_ata.h"

#include "sim/families/vendor_codes.h"

namespace sim {

using namespace vendor;

// Routes channel taskfiles, the sector protocol and SET FEATURES; any other command goes back
// NotHandled so that other handlers may take it.
AtaResult VendorAtaHandler::Handle(Drive& drive, AtaCommand& cmd) {
  const AtaRegisters& r = cmd.regs;
  switch (r.command) {
    case 0xFC:
    case 0xFD:
    case 0xFA:
    case 0xFB: {
      const bool legacy = r.command == 0xFA || r.command == 0xFB;
      // FAh/FBh answer only when legacy commands are configured, and FCh/FDh only when channel
      // commands are; a disabled form falls through as NotHandled rather than Abort.
      if (legacy ? !v_.config_.legacyCommands : !v_.config_.channelCommands) return AtaResult::NotHandled();
      ChannelCommand c;
      c.command = r.command;
      c.hasSubCode = r.is48;
      c.subCode = r.is48 ? r.SubCode() : 0;
      // The 28-bit forms keep only the low 28 LBA bits as the offset.
      c.offset = static_cast<std::uint32_t>(r.is48 ? r.lba : (r.lba & 0x0FFFFFFF));
      c.features = r.features;
      c.device = r.device;
      // Sector count times 512, so a count of 2 names a 1024-byte transfer.
      c.bytes = static_cast<std::uint32_t>(r.count) * kSector;
      c.direction = cmd.direction;
      // The transfer the host set up must be the one the registers name.
      if (c.bytes != 0 && cmd.data.size() != c.bytes) return AtaResult::Abort();
      // With a zero count the data span is cut to empty, whatever the host supplied.
      c.data = cmd.data.first(std::min<std::size_t>(c.bytes, cmd.data.size()));
      return ToAta(v_.Channel(drive, c));
    }
    case kSectorWrite:
    case kSectorRead:
      return v_.config_.sectorProtocol ? SectorProtocol(drive, cmd) : AtaResult::NotHandled();
    case kAtaSetFeatures:
      return SetFeatures(cmd);
    default:
      return AtaResult::NotHandled();
  }
}

AtaResult VendorAtaHandler::SetFeatures(AtaCommand& cmd) {
  // Only feature DAh is answered: count 41h turns the vendor feature on and 46h turns it off;
  // other counts go back NotHandled.
  if ((cmd.regs.features & 0xFF) != kFeatureVendor) return AtaResult::NotHandled();
  switch (cmd.regs.count & 0xFF) {
    case 0x41:
      v_.vendorFeature_ = true;
      return AtaResult::Ok();
    case 0x46:
      v_.vendorFeature_ = false;
      return AtaResult::Ok();
    default:
      return AtaResult::NotHandled();
  }
}

AtaResult VendorAtaHandler::SectorProtocol(Drive& drive, AtaCommand& cmd) {
  const AtaRegisters& r = cmd.regs;
  // Commands without the 34h/12h mark in LBA mid/high are ordinary 8Fh/8Ah commands, left to other
  // handlers.
  if (r.LbaMid() != kSectorMarkMid || r.LbaHigh() != kSectorMarkHigh) return AtaResult::NotHandled();
  const std::size_t bytes = static_cast<std::size_t>(r.count & 0xFF) * kSector;
  if (bytes == 0 || cmd.data.size() != bytes) return AtaResult::Abort();

  if (r.command == kSectorWrite && r.LbaLow() == kSectorBlockLba) {
    // A command block: one sector, FFh E5h code, parameters.
    if (bytes != kSector || cmd.data[0] != 0xFF || cmd.data[1] != 0xE5) return AtaResult::Abort();
    std::array<std::uint8_t, 512> block;
    std::copy_n(cmd.data.begin(), kSector, block.begin());
    // A new command block drops any block still waiting for its data phase, even when the new
    // block is then refused.
    sectorBlock_.reset();
    switch (block[2]) {
      case kCodeSetDeviceInfo:
        // Applied at once, with no data phase, and only when writes are allowed; block bytes 4-79
        // replace the stored record before OnDeviceInfo sees parameter byte 3.
        if (!v_.WritesAllowed()) return AtaResult::Abort();
        v_.deviceInfo_.assign(block.begin() + 4, block.begin() + 4 + kDeviceInfoSize);
        ++v_.deviceInfoWrites_;
        v_.OnDeviceInfo(drive, block[3]);
        return AtaResult::Ok();
      case kCodeCtrlInfo:
      case kCodeAuthResponse:
      case kCodeQuery:
        // These codes take effect only on the data phase that follows.
        sectorBlock_ = block;
        return AtaResult::Ok();
      default:
        return AtaResult::Abort();
    }
  }

  // The data phase of the block written before, LBA low naming its code.
  if (!sectorBlock_ || (*sectorBlock_)[2] != r.LbaLow()) return AtaResult::Abort();
  const std::array<std::uint8_t, 512> block = *sectorBlock_;
  // The pending block is used up by this command whatever its outcome, so a failed data phase
  // needs a fresh command block.
  sectorBlock_.reset();
  if (r.command == kSectorRead && cmd.direction == Direction::kFromDevice) {
    if (block[2] == kCodeCtrlInfo) {
      // Zero-filled first, so a transfer longer than the 512-byte block ends in zeros.
      std::fill(cmd.data.begin(), cmd.data.end(), 0);
      CopyOut(cmd.data, v_.IssueCtrlInfo());
      return AtaResult::Ok();
    }
    if (block[2] == kCodeQuery) {
      // The query address is the big-endian dword at block bytes 4-7; for example, 1296 with one
      // sector returns vendor bytes 1296-1807, and an address past the end returns only zeros.
      const std::size_t address = Be32(block.data() + 4);
      std::fill(cmd.data.begin(), cmd.data.end(), 0);
      if (address < v_.config_.vendorInfo.size()) {
        CopyOut(cmd.data, std::span<const std::uint8_t>(v_.config_.vendorInfo).subspan(address));
      }
      return AtaResult::Ok();
    }
    return AtaResult::Abort();
  }
  if (r.command == kSectorWrite && cmd.direction == Direction::kToDevice && block[2] == kCodeAuthResponse) {
    ++v_.authAttempts_;
    // The response key is the family's key when one is set, else the
    // protocol's own.
    const bool good = v_.ResponseMatches(cmd.data, v_.config_.authKey ? *v_.config_.authKey : v_.SectorKey());
    // The write itself always succeeds; only a matching response with opensOnGoodResponse set
    // opens vendor mode, and any other response closes it.
    v_.vendorMode_ = good && v_.config_.opensOnGoodResponse;
    return AtaResult::Ok();
  }
  return AtaResult::Abort();
}

}  // namespace sim
