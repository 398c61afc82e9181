// The vendor layer's NVMe handler (see vendor_nvme.h).
#include "sim/families/vendor_nvme.h"

#include "sim/families/vendor_codes.h"

namespace sim {

using namespace vendor;

NvmeResult VendorNvmeHandler::Handle(Drive& drive, NvmeCommand& cmd) {
  // I/O commands are never vendor commands; only admin opcodes are decoded.
  if (!cmd.admin) return NvmeResult::NotHandled();
  const std::uint8_t op = cmd.Opcode();
  // CDW10 counts dwords, so a value of 128 means 512 bytes.
  const std::size_t bytes = static_cast<std::size_t>(cmd.Cdw(10)) * 4;

  if (op == kOpVendorRead || op == 0xFD || op == 0xFA || op == 0xFB) {
    const bool legacy = op == 0xFA || op == 0xFB;
    if (legacy ? !v_.config_.legacyCommands : !v_.config_.channelCommands) return NvmeResult::NotHandled();
    ChannelCommand c;
    c.nvme = true;
    // FEh is recast as FCh so that NVMe reads meet the same channel handlers and the same read
    // dispatch as the ATA form.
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
    // Only the bytes that CDW10 names reach the channel, even when the adapter moved whole pages.
    c.data = cmd.data.first(bytes);
    return ToNvme(v_.Channel(drive, c));
  }

  if (!v_.config_.nvmeExchange) return NvmeResult::NotHandled();
  // Tested before the generic C1h branch because a code write carries no exchange mark in CDW14
  // and would be rejected there.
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
    // The block code is the low byte of CDW14; a C1h with code FFh is a command block, and every
    // other C1h or C2h is a data phase.
    const auto code = static_cast<std::uint8_t>(cmd.Cdw(14));
    if (op == kOpVendorWriteC1 && code == kBlockCode)
      return NvmeBlockWrite(drive, cmd, cmd.data.first(bytes));
    return NvmeDataPhase(drive, cmd, code, cmd.data.first(bytes));
  }
  // DDh sizes itself from CDW10/CDW11 and is handed the whole data buffer, not the CDW10*4 byte
  // count computed above.
  if (op == kOpCodeDownload) return NvmeCodeDownload(cmd, cmd.data);
  return NvmeResult::NotHandled();
}

NvmeResult VendorNvmeHandler::NvmeBlockWrite(Drive& drive, NvmeCommand& /*cmd*/,
                                             std::span<std::uint8_t> data) {
  // The block must be exactly one sector and must start with FFh E5h.
  if (data.size() != kSector || data[0] != 0xFF || data[1] != 0xE5)
    return NvmeResult::Error(kNvmeInvalidField);
  std::array<std::uint8_t, 512> block;
  std::copy_n(data.begin(), kSector, block.begin());
  // Any earlier pending block is dropped, even when this block turns out to be invalid.
  nvmeBlock_.reset();
  const std::uint8_t code = block[2];
  // Commit runs at once with slot from byte 3 and action from byte 4, and leaves nothing pending.
  if (code == kBlockCommit) return Commit(drive, block[3], block[4]);
  if (code == kBlockDownload) {
    nvmeBlock_ = block;
    return NvmeResult::Ok();
  }
  auto handler = v_.blockHandlers_.find(code);
  if (handler == v_.blockHandlers_.end()) return NvmeResult::Error(kNvmeInvalidField);
  // Other registered codes are kept for their data phase and are also called right away with no
  // direction and no data; an unregistered code is an error and leaves nothing pending.
  nvmeBlock_ = block;
  return ToNvme(handler->second(drive, block, Direction::kNone, {}));
}

NvmeResult VendorNvmeHandler::NvmeDataPhase(Drive& drive, NvmeCommand& cmd, std::uint8_t code,
                                            std::span<std::uint8_t> data) {
  // A data phase belongs to the block written just before it.
  if (!nvmeBlock_ || (*nvmeBlock_)[2] != code) return NvmeResult::Error(kNvmeInvalidField);
  const std::array<std::uint8_t, 512> block = *nvmeBlock_;
  // The pending block is consumed whatever the outcome.
  nvmeBlock_.reset();
  const bool toDrive = cmd.Opcode() == kOpVendorWriteC1;
  if (code == kBlockDownload) {
    if (!toDrive) return NvmeResult::Error(kNvmeInvalidField);
    // Dword count - 1 and dword offset, big-endian, from the block.
    const std::size_t length = (static_cast<std::size_t>(Be32(block.data() + 3)) + 1) * 4;
    const std::size_t offset = static_cast<std::size_t>(Be32(block.data() + 7)) * 4;
    // At most the bytes actually sent are written, and the staging area grows to fit them.
    WriteAt(v_.vendorStaged_, offset, data.first(std::min(length, data.size())));
    return NvmeResult::Ok();
  }
  auto handler = v_.blockHandlers_.find(code);
  if (handler == v_.blockHandlers_.end()) return NvmeResult::Error(kNvmeInvalidField);
  return ToNvme(handler->second(drive, block, toDrive ? Direction::kToDevice : Direction::kFromDevice, data));
}

NvmeResult VendorNvmeHandler::NvmeCodeDownload(NvmeCommand& cmd, std::span<std::uint8_t> data) {
  // CDW10 holds the dword count minus one and CDW11 a dword offset, so CDW10 = 127 with CDW11 =
  // 256 writes 512 bytes at offset 1024.
  const std::size_t length = (static_cast<std::size_t>(cmd.Cdw(10)) + 1) * 4;
  const std::size_t offset = static_cast<std::size_t>(cmd.Cdw(11)) * 4;
  if (data.size() < length) return NvmeResult::Error(kNvmeInvalidField);
  WriteAt(v_.vendorStaged_, offset, data.first(length));
  return NvmeResult::Ok();
}

NvmeResult VendorNvmeHandler::NvmeCodeWrite(Drive& drive, NvmeCommand& cmd, std::span<std::uint8_t> data) {
  // An empty transfer is refused, and so is any write while writes are not allowed.
  if (data.empty() || !v_.WritesAllowed()) return NvmeResult::Error(kNvmeInvalidField);
  const std::uint32_t cdw13 = cmd.Cdw(13);
  // CDW13 carries the sector offset in bits 0-15, the image type in bits 16-18 and the last-chunk
  // flag in bit 31; a sector offset of 3 writes at byte 1536.
  const std::size_t sectorOffset = cdw13 & 0xFFFF;
  const auto imageType = static_cast<std::uint8_t>((cdw13 >> 16) & 0x7);
  const bool last = (cdw13 & 0x80000000u) != 0;
  std::vector<std::uint8_t>& image = v_.codeImages_[imageType];
  // A chunk at offset 0 starts that type's image afresh and drops any bytes left from an earlier
  // sequence.
  if (sectorOffset == 0) image.clear();
  WriteAt(image, sectorOffset * kSector, data);
  // Only the last chunk hands the gathered image to OnNvmeCodeImage.
  if (last) v_.OnNvmeCodeImage(drive, imageType, image);
  return NvmeResult::Ok();
}

NvmeResult VendorNvmeHandler::Commit(Drive& drive, std::uint8_t slot, std::uint8_t action) {
  // The vendor commit takes the vendor download if there is one, else what
  // the standard download staged; slot and action as in Firmware Commit.
  const bool vendor = !v_.vendorStaged_.empty();
  std::vector<std::uint8_t> image = vendor ? v_.vendorStaged_ : drive.StagedImage();
  if (image.empty()) return NvmeResult::Error(kNvmeInvalidFirmwareImage);
  // The slot is checked only on drives that have slots, where it must lie between 1 and SlotCount.
  if (drive.SlotCount() > 0 && (slot == 0 || slot > drive.SlotCount())) {
    return NvmeResult::Error(kNvmeInvalidFirmwareSlot);
  }
  if (action > 3) return NvmeResult::Error(kNvmeInvalidField);
  // Staging is cleared only after the image is accepted, so a refused commit can be retried.
  if (!v_.AcceptImage(drive, image)) return NvmeResult::Error(kNvmeInvalidFirmwareImage);
  if (vendor) {
    v_.vendorStaged_.clear();
  } else {
    drive.ClearStagedImage();
  }
  // Action 3 switches the image now and actions 1 and 2 at the next power cycle; action 0 accepts
  // the image and clears the staging without running it.
  if (action == 3) {
    drive.ActivateImage(std::move(image));
  } else if (action != 0) {
    v_.pendingActivation_ = std::move(image);  // runs after the next reset
  }
  return NvmeResult::Ok();
}

}  // namespace sim
