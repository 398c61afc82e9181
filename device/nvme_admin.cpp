// NVMe admin command builders; see nvme_admin.h.
#include "device/nvme_admin.h"

#include <algorithm>
#include <cstring>

// Built through nvme::Command and nvme::Encode like the other builders here; the six dwords land
// in order as CDW10 to CDW15.
NvmeCommand MakeNvmeCommand(std::uint8_t opcode, std::uint32_t nsid, std::uint32_t cdw10, std::uint32_t cdw11,
                            std::uint32_t cdw12, std::uint32_t cdw13, std::uint32_t cdw14,
                            std::uint32_t cdw15) {
  nvme::Command command;
  command.opcode = opcode;
  command.nsid = nsid;
  command.cdw10to15 = {cdw10, cdw11, cdw12, cdw13, cdw14, cdw15};
  return nvme::Encode(command);
}

NvmeCommand CopyNvmeCommand(const std::uint8_t* command, std::uint32_t commandLength) {
  NvmeCommand out{};
  // Input longer than 64 bytes is cut to 64, and shorter input leaves zeros: a 40-byte command
  // ends in 24 zero bytes. The pointer must be readable for the bytes copied.
  std::memcpy(out.data(), command, std::min<std::size_t>(commandLength, out.size()));
  return out;
}

NvmeCommand IdentifyCommand(std::uint32_t cns) { return nvme::Encode(nvme::Identify(cns)); }

NvmeCommand GetLogPageCommand(std::uint8_t logId, std::uint32_t length, std::uint32_t cdw11,
                              std::uint32_t cdw12, std::uint32_t cdw13) {
  return nvme::Encode(nvme::GetLogPage(logId, length, cdw11, cdw12, cdw13));
}

NvmeCommand FirmwareCommitCommand(std::uint32_t cdw10) { return nvme::Encode(nvme::FirmwareCommit(cdw10)); }

NvmeCommand FirmwareDownloadCommand(std::uint32_t bytes, std::uint32_t offset) {
  return nvme::Encode(nvme::FirmwareDownload(bytes, offset));
}

bool NvmeExchangeValid(const DriveContext* ctx, const NvmeExchange& x) {
  if (!DriveUsable(ctx)) return false;
  // The direction must be one of the three values 0 to 2, and the data pointer may be null only
  // when no bytes move.
  if (x.direction < kNvmeNoData || x.direction > kNvmeFromDrive) return false;
  return !(x.data == nullptr && x.length != 0);
}

bool IoctlInPlace(platform::Handle handle, std::uint32_t code, std::vector<std::uint8_t>& buffer) {
  std::uint32_t returned = 0;
  const auto size = static_cast<std::uint32_t>(buffer.size());
  // The request and the answer share the buffer, so the request bytes are overwritten by whatever
  // the driver returns.
  return platform::DeviceIoControl(handle, code, buffer.data(), size, buffer.data(), size, &returned);
}

// Only the parsed entries are searched (entryCount, at most 16); the first entry with the number
// wins, null when none has it.
const FirmwareSlotEntry* FirmwareSlotInfo::Find(std::uint8_t slotNumber) const {
  for (std::size_t i = 0; i < entryCount && i < slots.size(); ++i)
    if (slots[i].slotNumber == slotNumber) return &slots[i];
  return nullptr;
}

std::uint8_t FirmwareSlotInfo::FirstWritableSlot() const {
  // Starting from the first entry's number makes that the answer when the writable entry is
  // numbered FFh or none is writable; an empty table gives 0.
  std::uint8_t slot = entryCount != 0 ? slots[0].slotNumber : 0;
  for (std::size_t i = 0; i < entryCount && i < slots.size(); ++i) {
    if ((slots[i].readOnly & 0x1) == 0) {
      if (slots[i].slotNumber != 0xFF) slot = slots[i].slotNumber;
      break;
    }
  }
  return slot;
}

void TakeSlotRevision(const std::uint8_t* field, std::size_t width, std::array<char, 17>* revision) {
  revision->fill(0);
  width = std::min(width, revision->size() - 1);
  std::memcpy(revision->data(), field, width);
  // Trims from the end only: "1.2  " followed by NULs becomes "1.2", while blanks inside the text
  // stay.
  for (std::size_t n = width; n > 0 && (revision->at(n - 1) == ' ' || revision->at(n - 1) == 0); --n)
    revision->at(n - 1) = 0;
}
