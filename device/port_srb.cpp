// SRB requests on the drive's storage port; see port_srb.h.
#include "device/port_srb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "device/scsi_address.h"
#include "platform/platform.h"
#include "platform/windows_layouts.h"

using winio::GetLe32;
using winio::PutLe32;
using winio::PutLe64;

namespace {

// "NvmeMini" SRB layout.
constexpr std::size_t kMiniCommand = 52;
// Offsets in the single "NvmeMini" buffer: the 64-byte NVMe command runs from 52 to 116, the
// 16-byte completion entry follows, and the data phase starts at kMiniData. A request with N data
// bytes therefore needs kMiniData + N bytes.
constexpr std::size_t kMiniCompletion = 116;
constexpr std::size_t kMiniDirection = 132;
constexpr std::size_t kMiniQueueId = 136;
constexpr std::size_t kMiniDataLength = 140;
constexpr std::size_t kMiniMetadataLength = 144;
constexpr std::size_t kMiniReturnBufferLength = 148;
// When a direction carries no data, its buffer still holds one byte past this offset (see
// SendMiniCommand).
constexpr std::size_t kMiniData = 152;

// "IntelNvm" SRB layout.
constexpr std::size_t kIsrtVersion = 28;
// Bytes 28 and 29 hold single bytes (version and path id); every other field here is a
// little-endian dword. The command again takes the 64 bytes from 32 to 96.
constexpr std::size_t kIsrtPathId = 29;
constexpr std::size_t kIsrtCommand = 32;
constexpr std::size_t kIsrtCompletion = 96;
constexpr std::size_t kIsrtNvmFlag = 112;
constexpr std::size_t kIsrtDataOffsetField = 116;
constexpr std::size_t kIsrtDataLengthField = 120;
// The request also states this data offset in kIsrtDataOffsetField, so the driver finds the data
// in the same buffer.
constexpr std::size_t kIsrtData = 164;

// "IntelFw " request layout.
constexpr std::size_t kFwReqVersion = 32;
constexpr std::size_t kFwReqSize = 36;
constexpr std::size_t kFwReqFunction = 40;
constexpr std::size_t kFwReqFlags = 44;
constexpr std::size_t kFwReqDataOffset = 48;
constexpr std::size_t kFwReqDataLength = 52;
// Function data follows the fixed request fields. The same value goes into kFwReqDataOffset.
constexpr std::size_t kFwReqData = 56;
// Function codes for the three public "IntelFw " calls; each one passes its code to SendIntelFw.
constexpr std::uint32_t kFwFunctionGetInfo = 1;
constexpr std::uint32_t kFwFunctionDownload = 2;
constexpr std::uint32_t kFwFunctionActivate = 3;
constexpr std::uint32_t kFwRequestController = 1;
constexpr std::uint32_t kIntelFwTimeoutSeconds = 30;
// Size of the get-info answer area. IsrtFwGetInfo also uses it to bound how many slot entries it
// reads.
constexpr std::uint32_t kIntelFwInfoSize = 4096;

// The char[9] reference accepts only an 8-character literal plus its NUL, and only the 8
// characters are copied. That is why "IntelFw " ends in a space.
void PutSignature(std::uint8_t* p, const char (&text)[9]) { std::memcpy(p, text, 8); }

// Length counts only the bytes after the header. For example, a get-info request of 56 + 4096
// bytes gets 4152 - kSize. ReturnCode is zeroed before sending, so the value read back is the
// driver's.
void FillSrbHeader(std::vector<std::uint8_t>& buffer, const char (&signature)[9],
                   std::uint32_t timeoutSeconds, std::uint32_t controlCode, std::size_t totalLength) {
  PutLe32(&buffer[winio::srb::kHeaderLength], winio::srb::kSize);
  PutSignature(&buffer[winio::srb::kSignature], signature);
  PutLe32(&buffer[winio::srb::kTimeout], timeoutSeconds);
  PutLe32(&buffer[winio::srb::kControlCode], controlCode);
  PutLe32(&buffer[winio::srb::kReturnCode], 0);
  PutLe32(&buffer[winio::srb::kLength], static_cast<std::uint32_t>(totalLength - winio::srb::kSize));
}

// The completion status field (dword 3, bits 31:17) of a 16-byte entry.
bool CompletionFailed(const std::uint8_t* completion) {
  // The shift drops bit 16 (the phase tag), so a set phase bit alone never reads as a failure.
  return (GetLe32(completion + nvme::kCompletionDw3) >> nvme::kCompletionStatusShift) != 0;
}

// One "IntelFw " request on the drive's storage port; *returnCode gets the
// SRB ReturnCode when the IOCTL went through.
bool SendIntelFw(const DriveContext* ctx, std::uint32_t function, std::uint32_t dataLength,
                 const std::function<void(std::uint8_t* data)>& fillData, std::vector<std::uint8_t>* answer,
                 std::uint32_t* returnCode) {
  if (!DriveUsable(ctx)) return false;
  ScsiAddress address;
  // Without the drive's own port number the request could reach another
  // controller's port.
  if (!GetScsiAddress(ctx, &address)) return false;

  // The buffer is the fixed part plus the function data, zero-filled so every field not written
  // below goes out as 0.
  std::vector<std::uint8_t> buffer(kFwReqData + dataLength, 0);
  FillSrbHeader(buffer, "IntelFw ", kIntelFwTimeoutSeconds, winio::kIntelFwControlCode, buffer.size());
  // Bytes 28-31 are 1, then the path, target and LUN from the drive's own SCSI address.
  buffer[28] = 1;
  buffer[29] = address.pathId;
  buffer[30] = address.targetId;
  buffer[31] = address.lun;
  PutLe32(&buffer[kFwReqVersion], 1);
  PutLe32(&buffer[kFwReqSize], 28);
  PutLe32(&buffer[kFwReqFunction], function);
  PutLe32(&buffer[kFwReqFlags], kFwRequestController);
  PutLe32(&buffer[kFwReqDataOffset], kFwReqData);
  PutLe32(&buffer[kFwReqDataLength], dataLength);
  // Get-info passes no filler, so its 4096 data bytes go out as zeros for the driver to fill.
  if (fillData) fillData(&buffer[kFwReqData]);

  // The port is opened for this one request and closed when `port` leaves scope, whatever the
  // outcome.
  StoragePort port(address.portNumber);
  if (!port.IsOpen()) return false;
  // The same buffer serves as input and output, so afterwards it holds the driver's answer and
  // ReturnCode. A failed IOCTL leaves *returnCode and *answer untouched.
  if (!IoctlInPlace(port.Handle(), winio::kIoctlScsiMiniport, buffer)) return false;
  if (returnCode != nullptr) *returnCode = GetLe32(&buffer[winio::srb::kReturnCode]);
  // The whole buffer is handed back, so callers find the function data at kFwReqData.
  if (answer != nullptr) *answer = std::move(buffer);
  return true;
}

// Nothing is written for an empty span. snprintf cuts the text to fit and terminates it; format
// strings without %d ignore the code.
void WriteMessage(std::span<char> message, const char* format, std::uint32_t code) {
  if (message.empty()) return;
  std::snprintf(message.data(), message.size(), format, static_cast<int>(code));
}

}  // namespace

// ---------------------------------------------------------------------------
// IF_NVME_MINIPORT
// ---------------------------------------------------------------------------

bool SendMiniCommand(const DriveContext* ctx, const NvmeExchange& request, std::uint32_t timeoutSeconds,
                     std::uint32_t attempts) {
  NvmeExchange x = request;
  // With zero length the direction becomes no-data, so x.data is never read or written and both
  // buffers shrink to kMiniData + 1.
  if (x.length == 0) x.direction = kNvmeNoData;
  if (!NvmeExchangeValid(ctx, x)) return false;
  ScsiAddress address;
  if (!GetScsiAddress(ctx, &address)) return false;
  StoragePort port(address.portNumber);
  if (!port.IsOpen()) return false;

  auto* data = static_cast<std::uint8_t*>(x.data);
  // Only the direction that carries data gets room for it. For example, a 4096-byte read sends 153
  // bytes and receives 4248.
  const std::size_t inLength = x.direction == kNvmeToDrive ? kMiniData + x.length : kMiniData + 1;
  const std::size_t outLength = x.direction == kNvmeFromDrive ? kMiniData + x.length : kMiniData + 1;

  // attempts 0 still gives one pass.
  for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(attempts, 1); ++attempt) {
    // Fresh zeroed buffers on each pass keep an earlier answer out of the next request.
    std::vector<std::uint8_t> in(inLength, 0);
    std::vector<std::uint8_t> out(outLength, 0);
    FillSrbHeader(in, "NvmeMini", timeoutSeconds, winio::kNvmeMiniControlCode, inLength);
    std::memcpy(&in[kMiniCommand], x.command.data(), x.command.size());
    PutLe32(&in[kMiniDirection], static_cast<std::uint32_t>(x.direction));
    PutLe32(&in[kMiniQueueId], x.queue);
    PutLe32(&in[kMiniDataLength], x.length);
    PutLe32(&in[kMiniMetadataLength], 0);
    // Tells the driver how large the output buffer is.
    PutLe32(&in[kMiniReturnBufferLength], static_cast<std::uint32_t>(outLength));
    if (x.direction == kNvmeToDrive) std::memcpy(&in[kMiniData], data, x.length);

    std::uint32_t returned = 0;
    const bool ok = platform::DeviceIoControl(port.Handle(), winio::kIoctlScsiMiniport, in.data(),
                                              static_cast<std::uint32_t>(inLength), out.data(),
                                              static_cast<std::uint32_t>(outLength), &returned);
    if (ok && GetLe32(&out[winio::srb::kReturnCode]) == 0) {
      // The completion entry is copied before its status is checked, so a caller also sees the
      // drive's error status.
      if (x.completion != nullptr) std::memcpy(x.completion, &out[kMiniCompletion], nvme::kCompletionSize);
      // A driver that completes the request with the drive's error in the
      // completion entry: the command failed, and another attempt is not
      // asked for (the drive answered).
      if (CompletionFailed(&out[kMiniCompletion])) {
        platform::SetFailure(platform::kErrorIoDevice);
        return false;
      }
      // Read data reaches the caller only after the IOCTL, ReturnCode and completion status all
      // succeeded.
      if (x.direction == kNvmeFromDrive) std::memcpy(data, &out[kMiniData], x.length);
      return true;
    }
    // A failed IOCTL sets no failure here. Both cases fall through to the next pass, and after the
    // last pass the call returns false.
    if (ok) platform::SetFailure(platform::kErrorIoDevice);  // the driver failed the command
  }
  return false;
}

// ---------------------------------------------------------------------------
// IF_NVME_IRST
// ---------------------------------------------------------------------------

bool SendIsrtCommand(const DriveContext* ctx, const NvmeExchange& request, std::uint32_t timeoutSeconds,
                     std::uint32_t attempts) {
  NvmeExchange x = request;
  // As in SendMiniCommand, zero length becomes a no-data exchange.
  if (x.length == 0) x.direction = kNvmeNoData;
  if (!NvmeExchangeValid(ctx, x)) return false;
  ScsiAddress address;
  if (!GetScsiAddress(ctx, &address)) return false;

  auto* data = static_cast<std::uint8_t*>(x.data);
  for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(attempts, 1); ++attempt) {
    // One buffer serves both directions and always has room for x.length data bytes, because the
    // driver answers in place. For example, a 512-byte read uses 164 + 512 = 676 bytes.
    std::vector<std::uint8_t> request(kIsrtData + x.length, 0);
    FillSrbHeader(request, "IntelNvm", timeoutSeconds, winio::kIntelNvmControlCode, request.size());
    request[kIsrtVersion] = 1;
    // Only the path id is placed in this request; target and LUN are not set.
    request[kIsrtPathId] = address.pathId;
    std::memcpy(&request[kIsrtCommand], x.command.data(), x.command.size());
    // The queue value travels in the dword at kIsrtNvmFlag.
    PutLe32(&request[kIsrtNvmFlag], x.queue);
    PutLe32(&request[kIsrtDataOffsetField], kIsrtData);
    PutLe32(&request[kIsrtDataLengthField], x.length);
    if (x.direction == kNvmeToDrive) std::memcpy(&request[kIsrtData], data, x.length);

    // The port is reopened on every pass. If it cannot be opened, the call ends at once with no
    // further passes.
    StoragePort port(address.portNumber);
    if (!port.IsOpen()) return false;
    if (IoctlInPlace(port.Handle(), winio::kIoctlScsiMiniport, request)) {
      // A ReturnCode other than 0: the driver did not deliver the command,
      // and the completion entry is not the drive's answer.
      if (GetLe32(&request[winio::srb::kReturnCode]) != 0) {
        platform::SetFailure(platform::kErrorIoDevice);
        // The next pass rebuilds the whole request from scratch.
        continue;
      }
      if (x.completion != nullptr)
        std::memcpy(x.completion, &request[kIsrtCompletion], nvme::kCompletionSize);
      // The driver delivers the drive's answer only in the completion entry:
      // a non-zero status field is a failed command, not a transport
      // problem, so it is not retried.
      if (CompletionFailed(&request[kIsrtCompletion])) {
        platform::SetFailure(platform::kErrorIoDevice);
        return false;
      }
      if (x.direction == kNvmeFromDrive) std::memcpy(data, &request[kIsrtData], x.length);
      return true;
    }
  }
  return false;
}

bool IsrtFwGetInfo(const DriveContext* ctx, FirmwareSlotInfo* info, std::uint32_t* returnCode) {
  if (info == nullptr) return false;
  std::vector<std::uint8_t> answer;
  std::uint32_t code = 0;
  // Get-info returns false when the IOCTL could not be issued, and then *returnCode is left
  // unchanged.
  if (!SendIntelFw(ctx, kFwFunctionGetInfo, kIntelFwInfoSize, nullptr, &answer, &code)) return false;
  // The code is reported before it is checked, so a caller also learns a non-zero ReturnCode.
  if (returnCode != nullptr) *returnCode = code;
  if (code != 0) return false;

  // STORAGE_FIRMWARE_INFO_V2 layout: 10 ActiveSlot, 11 PendingActivateSlot
  // (FFh: none), slot entries of 24 bytes from byte 24 (+0 SlotNumber, +1
  // ReadOnly, +8 Revision[16]).
  constexpr std::uint8_t kNoPendingSlot = 0xFF;
  const std::uint8_t* data = &answer[kFwReqData];
  *info = FirmwareSlotInfo{};
  info->upgradeSupport = data[8];
  info->slotCount = data[9];
  info->activeSlot = data[10];
  // FFh in the answer becomes kNoSlot.
  info->pendingSlot = data[11] == kNoPendingSlot ? kNoSlot : data[11];
  constexpr std::size_t kFirst = 24, kEntry = 24, kRevisionAt = 8, kRevisionWidth = 16;
  // At most (4096 - 24) / 24 = 169 entries fit in the answer, capped by the slots array.
  // entryCount is then the smaller of that and the reported slot count. For example, slotCount 3
  // reads entries at data offsets 24, 48 and 72.
  const std::size_t fit = std::min<std::size_t>((kIntelFwInfoSize - kFirst) / kEntry, info->slots.size());
  info->entryCount = static_cast<std::uint8_t>(std::min<std::size_t>(info->slotCount, fit));
  for (std::size_t i = 0; i < info->entryCount; ++i) {
    const std::uint8_t* entry = data + kFirst + i * kEntry;
    info->slots[i].slotNumber = entry[0];
    info->slots[i].readOnly = entry[1];
    TakeSlotRevision(entry + kRevisionAt, kRevisionWidth, &info->slots[i].revision);
  }
  return true;
}

bool IsrtFwDownloadChunk(const DriveContext* ctx, const void* chunk, std::uint32_t chunkLength,
                         std::uint32_t imageOffset, std::uint32_t imageLength) {
  // A null chunk is accepted only with zero length.
  if (chunk == nullptr && chunkLength != 0) return false;
  std::uint32_t code = 0;
  // Function data is a 32-byte download header followed by the chunk. For example, a 65536-byte
  // chunk sends 65568 data bytes after the 56-byte request.
  const bool sent = SendIntelFw(
      ctx, kFwFunctionDownload, chunkLength + 32,
      [&](std::uint8_t* data) {
        PutLe32(data + 0, 2);   // version
        PutLe32(data + 4, 32);  // size
        // Offset and chunk length are written as 64-bit fields; the whole image length goes in the
        // dword at 28.
        PutLe64(data + 8, imageOffset);
        PutLe64(data + 16, chunkLength);
        data[24] = 0xFF;  // the driver picks the slot
        PutLe32(data + 28, imageLength);
        if (chunkLength != 0) std::memcpy(data + 32, chunk, chunkLength);
      },
      nullptr, &code);
  // Success needs both the IOCTL to go through and ReturnCode to be 0.
  return sent && code == 0;
}

IsrtActivation NVMeFwActive_ISRT(const DriveContext* ctx, std::uint8_t slot, std::span<char> message) {
  std::uint32_t code = 0;
  // Function data for activate is 12 bytes: version 1, size 12, and the slot at byte 8. The rest
  // stays zero.
  const bool sent = SendIntelFw(
      ctx, kFwFunctionActivate, 12,
      [&](std::uint8_t* data) {
        PutLe32(data + 0, 1);   // version
        PutLe32(data + 4, 12);  // size
        data[8] = slot;
      },
      nullptr, &code);
  // A failed IOCTL returns before any text is written to `message`.
  if (!sent) return kIsrtActivateFailed;

  // Only 00h and 20h count as activated. Every other code, whether listed or not, returns
  // kIsrtActivateFailed, and 01h and 10h share one message.
  switch (code) {
    case 0x00:
      WriteMessage(message, "NVMeFwActive_ISRT - firmware activate succeeded", code);
      return kIsrtActivated;
    case 0x20:
      WriteMessage(message, "NVMeFwActive_ISRT - firmware activate succeeded. PLEASE REBOOT COMPUTER", code);
      return kIsrtActivatedAtReboot;
    case 0x01:
    case 0x10:
      WriteMessage(message, "FirmwareUpgrade - firmware activate, error returned.", code);
      return kIsrtActivateFailed;
    case 0x02:
    case 0x03:
    case 0x04:
      WriteMessage(message,
                   "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode %d.", code);
      return kIsrtActivateFailed;
    case 0x06:
      WriteMessage(message, "FirmwareUpgrade - firmware activate, slot number invalid.", code);
      return kIsrtActivateFailed;
    case 0x07:
      WriteMessage(message, "FirmwareUpgrade - firmware activate, invalid firmware image.", code);
      return kIsrtActivateFailed;
    default:
      WriteMessage(message,
                   "FirmwareUpgrade - firmware activate, unexpected error. srbControl->ReturnCode %d.", code);
      return kIsrtActivateFailed;
  }
}
