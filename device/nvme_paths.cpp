/*
 * Carries NVMe commands, identification and firmware requests over the four NVMe transports a
 * DriveContext can name: storage protocol IOCTLs on the drive handle, "NvmeMini" and "IntelNvm"
 * SRBs on the drive's storage port, and the A1h CDB tunnel of a USB bridge. Every executor takes
 * the same argument list (64-byte command, data buffer, direction, queue, timeout, attempts,
 * completion) and first checks it with ExecutorArgsValid. NvmePassThrough, IdentifyDevice and
 * NvmeGetLogPage switch on interfaceKind to pick one of them. The firmware requests go through the
 * storage firmware IOCTLs, the "IntelFw " SRB or a Firmware Commit through an executor.
 */
#include "device/nvme_paths.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "device/passthrough.h"
#include "device/scsi_address.h"
#include "device/vendor_channel.h"
#include "platform/windows_layouts.h"
#include "platform/platform.h"

using winio::GetLe32;
using winio::PutLe32;
using winio::PutLe64;

namespace {

// One NVMe submission entry; every executor copies exactly this many command bytes.
constexpr std::size_t kNvmeCommandSize = 64;
// One Identify answer, the transfer every NVMe route of IdentifyDevice asks for.
constexpr std::uint32_t kIdentifySize = 4096;
constexpr std::uint32_t kNvmeTimeoutSeconds = 30;

// STORAGE_PROTOCOL_COMMAND data sit behind the command (144) or, with the
// 64-byte error-info area, behind that (208).
constexpr std::size_t kProtocolDataOffset = 144;
constexpr std::size_t kCheckedErrorInfoLength = 64;
// 144 plus the 64-byte error-info area gives 208, where the checked form puts its data.
constexpr std::size_t kCheckedDataOffset = 208;
constexpr std::uint32_t kProtocolBackoffMs = 1000;
// Three calls with a one-second pause before the second and third, so a command that keeps failing
// costs at least two seconds of waiting.
constexpr int kProtocolCalls = 3;

// "NvmeMini" SRB layout.
constexpr std::size_t kMiniCommand = 52;
// The 64-byte command at 52 ends at 116, where the 16-byte completion entry starts, which in turn
// ends at 132, the direction field.
constexpr std::size_t kMiniCompletion = 116;
constexpr std::size_t kMiniDirection = 132;
constexpr std::size_t kMiniQueueId = 136;
constexpr std::size_t kMiniDataLength = 140;
constexpr std::size_t kMiniMetadataLength = 144;
constexpr std::size_t kMiniReturnBufferLength = 148;
// Data follow the fixed fields; an exchange without data still gets one byte past this offset in
// each buffer.
constexpr std::size_t kMiniData = 152;

// "IntelNvm" SRB layout.
constexpr std::size_t kIsrtVersion = 28;
constexpr std::size_t kIsrtPathId = 29;
constexpr std::size_t kIsrtCommand = 32;
// The command at 32 plus 64 bytes puts the completion entry at 96; its 16 bytes end at the queue
// flag at 112.
constexpr std::size_t kIsrtCompletion = 96;
constexpr std::size_t kIsrtNvmFlag = 112;
constexpr std::size_t kIsrtDataOffsetField = 116;
constexpr std::size_t kIsrtDataLengthField = 120;
// The data area's own offset is also written into the request at 116, so the driver finds the data
// there.
constexpr std::size_t kIsrtData = 164;

// "IntelFw " request layout.
constexpr std::size_t kFwReqVersion = 32;
constexpr std::size_t kFwReqSize = 36;
constexpr std::size_t kFwReqFunction = 40;
constexpr std::size_t kFwReqFlags = 44;
constexpr std::size_t kFwReqDataOffset = 48;
constexpr std::size_t kFwReqDataLength = 52;
// Version, size, function, flags, data offset and data length are 4 bytes each from 32; the
// function's own data start at 56.
constexpr std::size_t kFwReqData = 56;
constexpr std::uint32_t kFwFunctionGetInfo = 1;
constexpr std::uint32_t kFwFunctionDownload = 2;
constexpr std::uint32_t kFwFunctionActivate = 3;
constexpr std::uint32_t kFwRequestController = 1;
constexpr std::uint32_t kIntelFwTimeoutSeconds = 30;
// The get-info answer area; with the 56-byte header the request buffer is 4,152 bytes.
constexpr std::uint32_t kIntelFwInfoSize = 4096;

// Bridge block: "NVME", the command at 8, the completion entry at 8 too.
constexpr std::size_t kBridgeEntry = 8;
// The status field sits in bits 31:17 of completion dword 3; any value at or above 0x20000 has a
// non-zero status, and values below differ only in bits 0 to 16.
constexpr std::uint32_t kBridgeStatusLimit = 0x20000;   // completion dword 3: status field 0
// The transfer length travels in CDB bytes 3 to 5, so at most 16,777,215 bytes fit.
constexpr std::uint32_t kBridgeMaxTransfer = 0xFFFFFF;  // 24-bit CDB length

// One buffer of this size carries the firmware-info query in and the answer out.
constexpr std::uint32_t kStorageFwInfoSize = 248;
constexpr std::uint32_t kStorageFwFlagController = 1;
// Added on activation for every commit action other than 01b (see StorageFwActivate).
constexpr std::uint32_t kStorageFwFlagSwitchToExisting = 0x80000000;

// Rounds up to a multiple of 4,096: 5,000 becomes 8,192, while 4,096 and 0 stay as they are.
std::uint32_t RoundUp4096(std::uint32_t n) { return (n + 4095u) & ~4095u; }

// The checks every executor makes before any I/O.
bool ExecutorArgsValid(const DriveContext* ctx, const std::uint8_t* command, const void* buffer,
                       std::uint32_t dataLength, int direction) {
  if (!DriveUsable(ctx) || command == nullptr) return false;
  if (direction < kNvmeNoData || direction > kNvmeFromDrive) return false;
  // The same rules as NvmeExchangeValid, plus a non-null command, since every executor copies from
  // it.
  return !(buffer == nullptr && dataLength != 0);
}

// The caller's command, exactly 64 bytes (shorter input is zero-padded).
NvmeCommand CopyCommand(const std::uint8_t* command, std::uint32_t commandLength) {
  NvmeCommand out{};
  std::memcpy(out.data(), command, std::min<std::size_t>(commandLength, kNvmeCommandSize));
  return out;
}

// Exactly 8 characters are copied without the NUL, so the trailing blank of "IntelFw " belongs to
// the signature.
void PutSignature(std::uint8_t* p, const char (&text)[9]) { std::memcpy(p, text, 8); }

void FillSrbHeader(std::vector<std::uint8_t>& buffer, const char (&signature)[9],
                   std::uint32_t timeoutSeconds, std::uint32_t controlCode, std::size_t totalLength) {
  // The header length is the fixed SRB header size, and the Length field below counts only the
  // bytes after it; totalLength must therefore be at least that header size.
  PutLe32(&buffer[winio::srb::kHeaderLength], winio::srb::kSize);
  PutSignature(&buffer[winio::srb::kSignature], signature);
  PutLe32(&buffer[winio::srb::kTimeout], timeoutSeconds);
  PutLe32(&buffer[winio::srb::kControlCode], controlCode);
  // Cleared so that the ReturnCode read after the IOCTL is the driver's.
  PutLe32(&buffer[winio::srb::kReturnCode], 0);
  PutLe32(&buffer[winio::srb::kLength], static_cast<std::uint32_t>(totalLength - winio::srb::kSize));
}

bool Ioctl(platform::Handle handle, std::uint32_t code, std::vector<std::uint8_t>& buffer) {
  std::uint32_t returned = 0;
  const auto size = static_cast<std::uint32_t>(buffer.size());
  // In and out use the same buffer, which is why the callers read the answer from the request they
  // built.
  return platform::DeviceIoControl(handle, code, buffer.data(), size, buffer.data(), size, &returned);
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

  // The request is the 56-byte header plus the function's data; a 4,096-byte info answer makes it
  // 4,152 bytes.
  std::vector<std::uint8_t> buffer(kFwReqData + dataLength, 0);
  FillSrbHeader(buffer, "IntelFw ", kIntelFwTimeoutSeconds, winio::kIntelFwControlCode, buffer.size());
  // Byte 28 is the request version; bytes 29 to 31 address the drive through its path, target and
  // LUN from the SCSI address.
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
  // Without a callback the data area stays zeroed, as for the get-info request.
  if (fillData) fillData(&buffer[kFwReqData]);

  // The port is opened for this request only; failing to open it means no IOCTL is sent.
  StoragePort port(address.portNumber);
  if (!port.IsOpen()) return false;
  if (!Ioctl(port.Handle(), winio::kIoctlScsiMiniport, buffer)) return false;
  if (returnCode != nullptr) *returnCode = GetLe32(&buffer[winio::srb::kReturnCode]);
  // The whole buffer is handed back, so the answer's data start at kFwReqData in it.
  if (answer != nullptr) *answer = std::move(buffer);
  return true;
}

// Only the code is passed to the format, as an int; formats without %d ignore it, an empty span
// gets nothing, and a long message is cut to the span's size.
void WriteMessage(std::span<char> message, const char* format, std::uint32_t code) {
  if (message.empty()) return;
  std::snprintf(message.data(), message.size(), format, static_cast<int>(code));
}

}  // namespace

NvmeCommand MakeNvmeCommand(std::uint8_t opcode, std::uint32_t nsid, std::uint32_t cdw10, std::uint32_t cdw11,
                            std::uint32_t cdw12, std::uint32_t cdw13, std::uint32_t cdw14,
                            std::uint32_t cdw15) {
  // Opcode at byte 0, NSID at 4 and CDW10 to CDW15 little-endian at 40 to 60; every other byte of
  // the 64 stays 0.
  NvmeCommand command{};
  command[0] = opcode;
  PutLe32(&command[4], nsid);
  PutLe32(&command[40], cdw10);
  PutLe32(&command[44], cdw11);
  PutLe32(&command[48], cdw12);
  PutLe32(&command[52], cdw13);
  PutLe32(&command[56], cdw14);
  PutLe32(&command[60], cdw15);
  return command;
}

// ---------------------------------------------------------------------------
// IF_NVME_STORAGE
// ---------------------------------------------------------------------------

int StorageProtocolCommand(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                           void* buffer, std::uint32_t dataLength, int direction, std::uint32_t /*queue*/,
                           std::uint32_t /*timeoutSeconds*/, std::uint32_t /*attempts*/,
                           std::uint8_t* /*completion*/) {
  // Queue, timeout, attempts and completion are not used here: there are always up to three calls,
  // each with a 10-second timeout, on the admin command set.
  if (!ExecutorArgsValid(ctx, command, buffer, dataLength, direction)) return 0;
  const bool hasData = direction != kNvmeNoData && dataLength != 0;
  // The storage stack wants at least one 4 KiB page for a transfer.
  const std::uint32_t transfer = hasData ? std::max<std::uint32_t>(dataLength, 4096) : 0;
  const NvmeCommand cmd = CopyCommand(command, commandLength);
  auto* data = static_cast<std::uint8_t*>(buffer);

  for (int call = 0; call < kProtocolCalls; ++call) {
    if (call > 0) platform::Sleep(kProtocolBackoffMs);
    // A fresh zeroed request each call, so nothing from a failed call's answer carries into the
    // next.
    std::vector<std::uint8_t> request(kProtocolDataOffset + transfer, 0);
    PutLe32(&request[winio::spc::kVersion], 1);
    PutLe32(&request[winio::spc::kLength], winio::spc::kStructLength);
    PutLe32(&request[winio::spc::kProtocolType], winio::spc::kProtocolTypeNvme);
    PutLe32(&request[winio::spc::kFlags], winio::spc::kFlagAdapterRequest);
    PutLe32(&request[winio::spc::kCommandLength], kNvmeCommandSize);
    // Only the length for the actual direction is set; the other stays 0.
    PutLe32(&request[winio::spc::kDataToDeviceTransferLength], direction == kNvmeToDrive ? transfer : 0);
    PutLe32(&request[winio::spc::kDataFromDeviceTransferLength], direction == kNvmeFromDrive ? transfer : 0);
    PutLe32(&request[winio::spc::kTimeOutValue], 10);
    PutLe32(&request[winio::spc::kDataToDeviceBufferOffset], kProtocolDataOffset);
    PutLe32(&request[winio::spc::kDataFromDeviceBufferOffset], kProtocolDataOffset);
    PutLe32(&request[winio::spc::kCommandSpecific], winio::spc::kNvmeAdminCommand);
    std::memcpy(&request[winio::spc::kCommand], cmd.data(), cmd.size());
    // Only the caller's bytes are copied; the rest of a transfer raised to 4,096 goes out as
    // zeros.
    if (hasData && direction == kNvmeToDrive) std::memcpy(&request[kProtocolDataOffset], data, dataLength);

    // When the IOCTL itself fails, the loop goes on to the next call and the platform's last error
    // stays as set.
    if (Ioctl(ctx->deviceHandle, winio::kIoctlStorageProtocolCommand, request)) {
      // The request itself went through; whether the drive carried the
      // command out is in ReturnStatus. A drive error must not pass for
      // success: it is retried like a failed call.
      if (GetLe32(&request[winio::spc::kReturnStatus]) != winio::spc::kStatusSuccess) {
        platform::SetFailure(platform::kErrorIoDevice);
        continue;
      }
      if (hasData && direction == kNvmeFromDrive)
        std::memcpy(data, &request[kProtocolDataOffset], dataLength);
      return 1;
    }
  }
  // Reached after all three calls failed; the last error is the one the final call left.
  return 0;
}

int StorageProtocolCommandChecked(const DriveContext* ctx, const std::uint8_t* command,
                                  std::uint32_t commandLength, void* buffer, std::uint32_t dataLength,
                                  int direction, std::uint32_t queue, std::uint32_t timeoutSeconds,
                                  std::uint32_t attempts, std::uint8_t* /*completion*/) {
  // Unlike the unchecked form this one honours the queue, the timeout and the attempt count. An
  // attempt count of 0 still makes one attempt, and there is no pause between attempts.
  if (!ExecutorArgsValid(ctx, command, buffer, dataLength, direction)) return 0;
  const bool hasData = direction != kNvmeNoData && dataLength != 0;
  // Rounded up to whole 4 KiB pages: 5,000 bytes become a transfer of 8,192.
  const std::uint32_t transfer = hasData ? RoundUp4096(dataLength) : 0;
  const NvmeCommand cmd = CopyCommand(command, commandLength);
  auto* data = static_cast<std::uint8_t*>(buffer);
  const bool toDrive = hasData && direction == kNvmeToDrive;
  const bool fromDrive = hasData && direction == kNvmeFromDrive;

  for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(attempts, 1); ++attempt) {
    std::vector<std::uint8_t> request(kCheckedDataOffset + transfer, 0);
    PutLe32(&request[winio::spc::kVersion], 1);
    PutLe32(&request[winio::spc::kLength], winio::spc::kStructLength);
    PutLe32(&request[winio::spc::kProtocolType], winio::spc::kProtocolTypeNvme);
    PutLe32(&request[winio::spc::kFlags], winio::spc::kFlagAdapterRequest);
    PutLe32(&request[winio::spc::kCommandLength], kNvmeCommandSize);
    PutLe32(&request[winio::spc::kErrorInfoLength], kCheckedErrorInfoLength);
    PutLe32(&request[winio::spc::kDataToDeviceTransferLength], toDrive ? transfer : 0);
    PutLe32(&request[winio::spc::kDataFromDeviceTransferLength], fromDrive ? transfer : 0);
    PutLe32(&request[winio::spc::kTimeOutValue], timeoutSeconds);
    // The error-info area goes between the command fields and the data, at 144.
    PutLe32(&request[winio::spc::kErrorInfoOffset], kProtocolDataOffset);
    // The offset of an unused direction is left at 0 rather than pointing at the data area.
    PutLe32(&request[winio::spc::kDataToDeviceBufferOffset], toDrive ? kCheckedDataOffset : 0);
    PutLe32(&request[winio::spc::kDataFromDeviceBufferOffset], fromDrive ? kCheckedDataOffset : 0);
    PutLe32(&request[winio::spc::kCommandSpecific],
            queue != 0 ? winio::spc::kNvmeNvmCommand : winio::spc::kNvmeAdminCommand);
    std::memcpy(&request[winio::spc::kCommand], cmd.data(), cmd.size());
    if (toDrive) std::memcpy(&request[kCheckedDataOffset], data, dataLength);

    if (Ioctl(ctx->deviceHandle, winio::kIoctlStorageProtocolCommand, request)) {
      if (GetLe32(&request[winio::spc::kReturnStatus]) == winio::spc::kStatusSuccess) {
        if (fromDrive) std::memcpy(data, &request[kCheckedDataOffset], dataLength);
        return 1;
      }
      // Retried without a pause; after the last attempt this error is what the caller sees.
      platform::SetFailure(platform::kErrorIoDevice);  // the drive failed the command
    }
  }
  return 0;
}

int StorageNvmeQuery(const DriveContext* ctx, std::uint32_t dataType, std::uint32_t requestValue,
                     std::uint32_t requestSubValue, void* buffer, std::uint32_t length) {
  if (!DriveUsable(ctx)) return 0;
  if (buffer == nullptr && length != 0) return 0;
  // The request is the 48-byte header followed by the caller's length of answer space.
  std::vector<std::uint8_t> query(winio::spq::kHeaderSize + length, 0);
  std::uint8_t* protocolData = &query[winio::spq::kProtocolData];
  PutLe32(&query[winio::spq::kPropertyId], winio::spq::kPropertyAdapterProtocolSpecific);
  PutLe32(&query[winio::spq::kQueryType], winio::spq::kPropertyStandardQuery);
  PutLe32(protocolData + winio::spq::kProtocolType, winio::spc::kProtocolTypeNvme);
  PutLe32(protocolData + winio::spq::kDataType, dataType);
  PutLe32(protocolData + winio::spq::kRequestValue, requestValue);
  PutLe32(protocolData + winio::spq::kRequestSubValue, requestSubValue);
  // The data offset is counted from the protocol data and set to its size, so the answer is asked
  // to follow that block directly.
  PutLe32(protocolData + winio::spq::kDataOffset, winio::spq::kProtocolDataSize);
  PutLe32(protocolData + winio::spq::kDataLength, length);

  if (!Ioctl(ctx->deviceHandle, winio::kIoctlStorageQueryProperty, query)) return 0;
  // The answer is a STORAGE_PROTOCOL_DATA_DESCRIPTOR of version and size 48.
  if (GetLe32(&query[winio::spq::kDescVersion]) != winio::spq::kHeaderSize ||
      GetLe32(&query[winio::spq::kDescSize]) != winio::spq::kHeaderSize) {
    return 0;
  }
  const std::uint64_t offset = GetLe32(protocolData + winio::spq::kDataOffset);
  // Never more than the caller asked for: when the drive reports 8,192 bytes for a 4,096-byte
  // request, 4,096 are copied.
  const std::uint64_t count =
      std::min<std::uint32_t>(GetLe32(protocolData + winio::spq::kDataLength), length);
  // The returned offset is counted from the protocol data; an answer that
  // points outside the request buffer is refused rather than read.
  if (winio::spq::kProtocolData + offset + count > query.size()) return 0;
  // A zero count copies nothing and still counts as success.
  if (count != 0) std::memcpy(buffer, protocolData + offset, static_cast<std::size_t>(count));
  return 1;
}

// ---------------------------------------------------------------------------
// IF_NVME_MINIPORT
// ---------------------------------------------------------------------------

int NvmeMiniPassThrough(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                        void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                        std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion) {
  // With no bytes to move the exchange is treated as no-data, so a null buffer passes the checks
  // whatever direction was given.
  if (dataLength == 0) direction = kNvmeNoData;
  if (!ExecutorArgsValid(ctx, command, buffer, dataLength, direction)) return 0;
  ScsiAddress address;
  // The SRB goes to the storage port that owns the drive, found through its SCSI address.
  if (!GetScsiAddress(ctx, &address)) return 0;
  StoragePort port(address.portNumber);
  if (!port.IsOpen()) return 0;

  const NvmeCommand cmd = CopyCommand(command, commandLength);
  auto* data = static_cast<std::uint8_t*>(buffer);
  const std::size_t inLength = direction == kNvmeToDrive ? kMiniData + dataLength : kMiniData + 1;
  // Each side carries data only in its own direction: an Identify from the drive sends 153 bytes
  // and gets back 152 plus 4,096, that is 4,248.
  const std::size_t outLength = direction == kNvmeFromDrive ? kMiniData + dataLength : kMiniData + 1;

  for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(attempts, 1); ++attempt) {
    std::vector<std::uint8_t> in(inLength, 0);
    std::vector<std::uint8_t> out(outLength, 0);
    FillSrbHeader(in, "NvmeMini", timeoutSeconds, winio::kNvmeMiniControlCode, inLength);
    std::memcpy(&in[kMiniCommand], cmd.data(), cmd.size());
    PutLe32(&in[kMiniDirection], static_cast<std::uint32_t>(direction));
    PutLe32(&in[kMiniQueueId], queue);
    PutLe32(&in[kMiniDataLength], dataLength);
    PutLe32(&in[kMiniMetadataLength], 0);
    // Tells the driver how large the output buffer is.
    PutLe32(&in[kMiniReturnBufferLength], static_cast<std::uint32_t>(outLength));
    if (direction == kNvmeToDrive) std::memcpy(&in[kMiniData], data, dataLength);

    std::uint32_t returned = 0;
    const bool ok = platform::DeviceIoControl(port.Handle(), winio::kIoctlScsiMiniport, in.data(),
                                              static_cast<std::uint32_t>(inLength), out.data(),
                                              static_cast<std::uint32_t>(outLength), &returned);
    // Success needs both the IOCTL to succeed and the SRB ReturnCode to be 0.
    if (ok && GetLe32(&out[winio::srb::kReturnCode]) == 0) {
      if (direction == kNvmeFromDrive) std::memcpy(data, &out[kMiniData], dataLength);
      if (completion != nullptr) std::memcpy(completion, &out[kMiniCompletion], 16);
      return 1;
    }
    // When the IOCTL itself failed, the platform's own error is left in place.
    if (ok) platform::SetFailure(platform::kErrorIoDevice);  // the driver failed the command
  }
  return 0;
}

// ---------------------------------------------------------------------------
// IF_NVME_BRIDGE
// ---------------------------------------------------------------------------

namespace {

// The phase goes in the low bits of CDB byte 1, with bit 7 marking an admin command.
enum BridgePhase : std::uint8_t {
  kPhaseCommand = 0x0,
  kPhaseNoData = 0x1,
  kPhaseDataIn = 0x2,
  kPhaseDataOut = 0x3,
  kPhaseCompletion = 0xF,
};

// Returns the SCSI call's result, and the callers treat any non-zero value as a failure, unlike
// the executors, which return 1 on success.
int BridgePhaseCommand(const DriveContext* ctx, bool admin, BridgePhase phase, void* buffer,
                       std::uint32_t length, std::uint32_t timeoutSeconds) {
  std::uint8_t cdb[16] = {};
  cdb[0] = 0xA1;
  // An admin command in the data-in phase gives 0x82; an NVM command in the command phase gives
  // 0x00.
  cdb[1] = static_cast<std::uint8_t>((admin ? 0x80 : 0x00) | phase);
  // 4,096 bytes travel as 00 10 00 in bytes 3 to 5.
  cdb[3] = static_cast<std::uint8_t>(length >> 16);  // transfer length, big-endian
  cdb[4] = static_cast<std::uint8_t>(length >> 8);
  cdb[5] = static_cast<std::uint8_t>(length);
  // The command and data-out phases send the buffer to the bridge; the no-data and completion
  // phases read from it.
  const bool out = phase == kPhaseCommand || phase == kPhaseDataOut;
  return out ? ScsiCommandOut(ctx, cdb, 16, buffer, length, timeoutSeconds)
             : ScsiCommandIn(ctx, cdb, 16, buffer, length, timeoutSeconds);
}

}  // namespace

int BridgeNvmePassThrough(const DriveContext* ctx, const std::uint8_t* block, std::uint32_t blockLength,
                          void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                          std::uint32_t timeoutSeconds, std::uint32_t /*attempts*/,
                          std::uint8_t* completion) {
  if (!ExecutorArgsValid(ctx, block, buffer, dataLength, direction)) return 0;
  // A larger transfer does not fit the 24-bit CDB length field.
  if (dataLength > kBridgeMaxTransfer) return 0;
  const bool admin = queue == 0;
  std::array<std::uint8_t, kBridgeBlockSize> work{};
  // The caller's block is cut or zero-padded to the bridge's block size.
  std::memcpy(work.data(), block, std::min<std::size_t>(blockLength, work.size()));

  // The order is fixed: the command block, then one data or no-data phase, then the completion
  // block. A failure at any step ends the exchange.
  if (BridgePhaseCommand(ctx, admin, kPhaseCommand, work.data(), kBridgeBlockSize, timeoutSeconds) != 0)
    return 0;

  int dataResult;
  if (direction == kNvmeFromDrive && dataLength != 0) {
    dataResult = BridgePhaseCommand(ctx, admin, kPhaseDataIn, buffer, dataLength, timeoutSeconds);
  } else if (direction == kNvmeToDrive && dataLength != 0) {
    dataResult = BridgePhaseCommand(ctx, admin, kPhaseDataOut, buffer, dataLength, timeoutSeconds);
  } else {
    // The no-data phase also stands in when a direction was given with a length of 0.
    dataResult = BridgePhaseCommand(ctx, admin, kPhaseNoData, nullptr, 0, timeoutSeconds);
  }
  if (dataResult != 0) return 0;

  // Cleared so the signature check below sees only what the completion phase returned.
  work.fill(0);
  if (BridgePhaseCommand(ctx, admin, kPhaseCompletion, work.data(), kBridgeBlockSize, timeoutSeconds) != 0) {
    return 0;
  }
  // The bridge reports the drive's answer only in the completion block: a
  // failure there is the drive's, whatever an earlier request left behind.
  if (std::memcmp(work.data(), "NVME", 4) != 0) {
    platform::SetFailure(platform::kErrorIoDevice);
    return 0;
  }
  // The completion entry is handed back before the status check, so a caller also gets the entry
  // of a failed command.
  if (completion != nullptr) std::memcpy(completion, &work[kBridgeEntry], 16);
  if (GetLe32(&work[kBridgeEntry + 12]) >= kBridgeStatusLimit) {
    platform::SetFailure(platform::kErrorIoDevice);
    return 0;
  }
  return 1;
}

int BridgeNvmeRawCommand(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                         void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                         std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion) {
  if (command == nullptr) return 0;
  // Padded to 64 bytes first, so a shorter command still fills the block with zeros.
  const NvmeCommand cmd = CopyCommand(command, commandLength);
  std::array<std::uint8_t, kBridgeBlockSize> block{};
  std::memcpy(block.data(), "NVME", 4);
  // The bridge takes CDW0, NSID and CDW10-CDW15; the dwords in between
  // (metadata and data pointers) are its own business.
  std::memcpy(&block[kBridgeEntry], &cmd[0], 8);
  std::memcpy(&block[kBridgeEntry + 40], &cmd[40], 24);
  return BridgeNvmePassThrough(ctx, block.data(), kBridgeBlockSize, buffer, dataLength, direction, queue,
                               timeoutSeconds, attempts, completion);
}

// ---------------------------------------------------------------------------
// IF_NVME_IRST
// ---------------------------------------------------------------------------

int IsrtNvmePassThrough(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                        void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                        std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion) {
  // As with "NvmeMini", no bytes to move means a no-data exchange.
  if (dataLength == 0) direction = kNvmeNoData;
  if (!ExecutorArgsValid(ctx, command, buffer, dataLength, direction)) return 0;
  ScsiAddress address;
  if (!GetScsiAddress(ctx, &address)) return 0;

  const NvmeCommand cmd = CopyCommand(command, commandLength);
  auto* data = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(attempts, 1); ++attempt) {
    // Built anew each attempt at 164 bytes plus the data.
    std::vector<std::uint8_t> request(kIsrtData + dataLength, 0);
    FillSrbHeader(request, "IntelNvm", timeoutSeconds, winio::kIntelNvmControlCode, request.size());
    request[kIsrtVersion] = 1;
    request[kIsrtPathId] = address.pathId;
    std::memcpy(&request[kIsrtCommand], cmd.data(), cmd.size());
    // The queue number is written as the NVM flag, 0 for an admin command.
    PutLe32(&request[kIsrtNvmFlag], queue);
    PutLe32(&request[kIsrtDataOffsetField], kIsrtData);
    PutLe32(&request[kIsrtDataLengthField], dataLength);
    if (direction == kNvmeToDrive) std::memcpy(&request[kIsrtData], data, dataLength);

    StoragePort port(address.portNumber);
    // The port is opened inside the loop; if it cannot be opened, the call ends at once without a
    // further attempt.
    if (!port.IsOpen()) return 0;
    if (Ioctl(port.Handle(), winio::kIoctlScsiMiniport, request)) {
      // A ReturnCode other than 0: the driver did not deliver the command,
      // and the completion entry is not the drive's answer.
      if (GetLe32(&request[winio::srb::kReturnCode]) != 0) {
        platform::SetFailure(platform::kErrorIoDevice);
        // A delivery failure is retried, unlike a status the drive returned.
        continue;
      }
      if (completion != nullptr) std::memcpy(completion, &request[kIsrtCompletion], 16);
      // The driver delivers the drive's answer only in the completion entry:
      // a non-zero status field (dword 3, bits 31:17) is a failed command,
      // not a transport problem, so it is not retried.
      if ((GetLe32(&request[kIsrtCompletion + 12]) >> 17) != 0) {
        platform::SetFailure(platform::kErrorIoDevice);
        return 0;
      }
      if (direction == kNvmeFromDrive) std::memcpy(data, &request[kIsrtData], dataLength);
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Standard commands
// ---------------------------------------------------------------------------

namespace {

// ATA IDENTIFY DEVICE through the vendor channel, so that it takes the same
// taskfile or SAT form as every other command of the drive.
int AtaIdentify(const DriveContext* ctx, void* buffer) {
  // The channel does not change the context; it only routes on it.
  return SendVendorCmd(const_cast<DriveContext*>(ctx), 0xEC, 0, 0, buffer, 1, kVendorDirFromDrive, 0xD0, 0xE0,
                       10, 4);
}

}  // namespace

// The CNS reaches only the NVMe routes. The ATA kinds return the 512-byte IDENTIFY DEVICE, and the
// storage query takes only CNS bits 0 and 1.
int IdentifyDevice(const DriveContext* ctx, void* buffer, std::uint32_t cns, std::uint32_t /*spare*/) {
  if (!DriveUsable(ctx) || buffer == nullptr) return 0;
  const NvmeCommand identify = MakeNvmeCommand(kNvmeOpIdentify, 0, cns);
  switch (ctx->interfaceKind) {
    case IF_SAT:
    case IF_ATA:
      return AtaIdentify(ctx, buffer);
    case IF_NVME_STORAGE:
      return StorageNvmeQuery(ctx, winio::spq::kDataTypeIdentify, cns & 0x3, 0, buffer, kIdentifySize);
    case IF_NVME_MINIPORT:
      // The SRB routes get four attempts; the bridge route below makes one.
      return NvmeMiniPassThrough(ctx, identify.data(), 64, buffer, kIdentifySize, kNvmeFromDrive, 0,
                                 kNvmeTimeoutSeconds, 4, nullptr);
    case IF_NVME_BRIDGE:
      return BridgeNvmeRawCommand(ctx, identify.data(), 64, buffer, kIdentifySize, kNvmeFromDrive, 0,
                                  kNvmeTimeoutSeconds, 1, nullptr);
    case IF_NVME_IRST:
      return IsrtNvmePassThrough(ctx, identify.data(), 64, buffer, kIdentifySize, kNvmeFromDrive, 0,
                                 kNvmeTimeoutSeconds, 4, nullptr);
    default:
      return 0;
  }
}

int NvmeGetLogPage(const DriveContext* ctx, void* buffer, std::uint32_t length, std::uint8_t logId,
                   std::uint32_t cdw11, std::uint32_t cdw12, std::uint32_t cdw13, std::uint8_t* completion) {
  // Fewer than 4 bytes has no dword count (it would wrap to 65,536 dwords).
  if (!DriveUsable(ctx) || buffer == nullptr || length < 4) return 0;
  // The count of dwords minus one goes into CDW10 bits 31:16: 512 bytes give 127, so CDW10 is
  // logId plus 0x007F0000. The NSID of all ones names every namespace.
  const std::uint32_t dwordsMinusOne = length / 4 - 1;
  const NvmeCommand command =
      MakeNvmeCommand(kNvmeOpGetLogPage, 0xFFFFFFFF, logId + dwordsMinusOne * 0x10000u, cdw11, cdw12, cdw13);
  switch (ctx->interfaceKind) {
    case IF_NVME_STORAGE: {
      // The storage stack reads whole 4 KiB pages.
      std::vector<std::uint8_t> page(RoundUp4096(length), 0);
      const std::uint32_t requestValue = logId + (dwordsMinusOne & 0xFF) * 0x10000u;
      if (!StorageNvmeQuery(ctx, winio::spq::kDataTypeLogPage, requestValue, 0, page.data(),
                            static_cast<std::uint32_t>(page.size()))) {
        return 0;
      }
      std::memcpy(buffer, page.data(), length);
      return 1;
    }
    case IF_NVME_MINIPORT:
      return NvmeMiniPassThrough(ctx, command.data(), 64, buffer, length, kNvmeFromDrive, 0,
                                 kNvmeTimeoutSeconds, 4, completion);
    case IF_NVME_BRIDGE:
      return BridgeNvmeRawCommand(ctx, command.data(), 64, buffer, length, kNvmeFromDrive, 0,
                                  kNvmeTimeoutSeconds, 1, completion);
    case IF_NVME_IRST:
      return IsrtNvmePassThrough(ctx, command.data(), 64, buffer, length, kNvmeFromDrive, 0,
                                 kNvmeTimeoutSeconds, 4, completion);
    default:
      return 0;
  }
}

std::uint32_t SwapBytePairs(void* buffer, std::uint32_t length) {
  if (buffer == nullptr) return 0;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // An odd length leaves the last byte alone: a length of 5 swaps bytes 0 and 1, then 2 and 3, and
  // returns 4.
  const std::uint32_t covered = length & ~1u;
  for (std::uint32_t i = 0; i < covered; i += 2) std::swap(bytes[i], bytes[i + 1]);
  return covered;
}

int NvmePassThrough(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                    void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                    std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion) {
  if (ctx == nullptr) return 0;
  // Each NVMe kind goes to its own executor with the arguments unchanged.
  switch (ctx->interfaceKind) {
    case IF_NVME_STORAGE:
      return StorageProtocolCommand(ctx, command, commandLength, buffer, dataLength, direction, queue,
                                    timeoutSeconds, attempts, completion);
    case IF_NVME_MINIPORT:
      return NvmeMiniPassThrough(ctx, command, commandLength, buffer, dataLength, direction, queue,
                                 timeoutSeconds, attempts, completion);
    case IF_NVME_BRIDGE:
      return BridgeNvmeRawCommand(ctx, command, commandLength, buffer, dataLength, direction, queue,
                                  timeoutSeconds, attempts, completion);
    case IF_NVME_IRST:
      return IsrtNvmePassThrough(ctx, command, commandLength, buffer, dataLength, direction, queue,
                                 timeoutSeconds, attempts, completion);
    default:
      // Not an NVMe path: nothing to pass through.
      return 1;
  }
}

// ---------------------------------------------------------------------------
// Firmware requests
// ---------------------------------------------------------------------------

int StorageFwGetInfo(const DriveContext* ctx, FirmwareSlotInfo* info) {
  if (!DriveUsable(ctx) || info == nullptr) return 0;
  // STORAGE_HW_FIRMWARE_INFO_QUERY in, STORAGE_HW_FIRMWARE_INFO out.
  std::vector<std::uint8_t> buffer(kStorageFwInfoSize, 0);
  // Version and size are both 16, with the controller flag set; the driver writes the answer over
  // this same buffer.
  PutLe32(&buffer[0], 16);
  PutLe32(&buffer[4], 16);
  PutLe32(&buffer[8], kStorageFwFlagController);
  if (!Ioctl(ctx->deviceHandle, winio::kIoctlStorageFirmwareGetInfo, buffer)) return 0;

  *info = FirmwareSlotInfo{};
  info->upgradeSupport = buffer[8] & 0x01;
  info->slotCount = buffer[9];
  constexpr std::size_t kFirst = 24, kEntry = 32;
  // (248 - 24) / 32 leaves room for 7 entries, so entryCount is the reported slot count capped at
  // 7.
  const std::size_t fit = std::min<std::size_t>((buffer.size() - kFirst) / kEntry, info->slots.size());
  info->entryCount = static_cast<std::uint8_t>(std::min<std::size_t>(info->slotCount, fit));
  for (std::size_t i = 0; i < info->entryCount; ++i) {
    // Each 32-byte entry holds the slot number at +8 and the read-only flag in bit 0 of +9.
    info->slots[i].slotNumber = buffer[kFirst + i * kEntry + 8];
    info->slots[i].readOnly = buffer[kFirst + i * kEntry + 9] & 0x01;
  }
  return 1;
}

int StorageFwDownloadChunk(const DriveContext* ctx, std::uint8_t slot, std::uint64_t imageOffset,
                           const void* chunk, std::uint32_t chunkLength) {
  if (!DriveUsable(ctx)) return 0;
  if (chunk == nullptr && chunkLength != 0) return 0;
  // STORAGE_HW_FIRMWARE_DOWNLOAD: 32 bytes of fields, the image bytes at 32.
  // The Size field counts the 40-byte declared structure less one, so the
  // buffer is sized to hold all it claims.
  std::vector<std::uint8_t> buffer(40 + static_cast<std::size_t>(chunkLength), 0);
  PutLe32(&buffer[0], 40);
  PutLe32(&buffer[4], chunkLength + 39);
  PutLe32(&buffer[8], kStorageFwFlagController);
  // Slot at 12, then the 64-bit image offset at 16 and the 64-bit chunk length at 24, ahead of the
  // bytes at 32.
  buffer[12] = slot;
  PutLe64(&buffer[16], imageOffset);
  PutLe64(&buffer[24], chunkLength);
  if (chunkLength != 0) std::memcpy(&buffer[32], chunk, chunkLength);
  return Ioctl(ctx->deviceHandle, winio::kIoctlStorageFirmwareDownload, buffer) ? 1 : 0;
}

int StorageFwActivate(const DriveContext* ctx, std::uint32_t cdw10, std::uint32_t /*spare*/,
                      std::uint8_t* output) {
  if (!DriveUsable(ctx)) return 0;
  // Commit action 01b (replace and activate at reset) is a plain controller
  // request; every other action asks to switch to the image in the slot.
  const bool commitAction1 = ((cdw10 >> 3) & 0x3) == 0x1;
  std::vector<std::uint8_t> buffer(16, 0);
  PutLe32(&buffer[0], 16);
  PutLe32(&buffer[4], 16);
  PutLe32(&buffer[8], commitAction1 ? kStorageFwFlagController
                                    : (kStorageFwFlagController | kStorageFwFlagSwitchToExisting));
  buffer[12] = static_cast<std::uint8_t>(cdw10 & 0x7);
  if (!Ioctl(ctx->deviceHandle, winio::kIoctlStorageFirmwareActivate, buffer)) return 0;
  // The caller gets the 16 bytes the driver left in the buffer.
  if (output != nullptr) std::memcpy(output, buffer.data(), 16);
  return 1;
}

int NvmeMiniFwCommit(const DriveContext* ctx, std::uint32_t cdw10, std::uint32_t /*spare*/,
                     std::uint8_t* completion) {
  const NvmeCommand commit = MakeNvmeCommand(kNvmeOpFirmwareCommit, 0, cdw10);
  // A Firmware Commit without data on the admin queue, with up to three attempts.
  return NvmeMiniPassThrough(ctx, commit.data(), 64, nullptr, 0, kNvmeNoData, 0, kNvmeTimeoutSeconds, 3,
                             completion);
}

int BridgeNvmeFwCommit(const DriveContext* ctx, std::uint32_t cdw10, std::uint32_t /*spare*/,
                       std::uint8_t* completion) {
  const NvmeCommand commit = MakeNvmeCommand(kNvmeOpFirmwareCommit, 0, cdw10);
  // The bridge route makes a single attempt, with no data.
  return BridgeNvmeRawCommand(ctx, commit.data(), 64, nullptr, 0, kNvmeNoData, 0, kNvmeTimeoutSeconds, 1,
                              completion);
}

int IsrtFwGetInfo(const DriveContext* ctx, FirmwareSlotInfo* info, std::uint32_t* returnCode) {
  if (info == nullptr) return 0;
  std::vector<std::uint8_t> answer;
  std::uint32_t code = 0;
  if (!SendIntelFw(ctx, kFwFunctionGetInfo, kIntelFwInfoSize, nullptr, &answer, &code)) return 0;
  // The driver's code is passed on even when it is non-zero, in which case the info record is left
  // as it was.
  if (returnCode != nullptr) *returnCode = code;
  if (code != 0) return 0;

  // STORAGE_FIRMWARE_INFO_V2 layout: slot entries of 24 bytes from byte 24.
  const std::uint8_t* data = &answer[kFwReqData];
  *info = FirmwareSlotInfo{};
  info->upgradeSupport = data[8];
  info->slotCount = data[9];
  constexpr std::size_t kFirst = 24, kEntry = 24;
  // (4,096 - 24) / 24 would allow 169 entries, so the cap of 16 slots decides.
  const std::size_t fit = std::min<std::size_t>((kIntelFwInfoSize - kFirst) / kEntry, info->slots.size());
  info->entryCount = static_cast<std::uint8_t>(std::min<std::size_t>(info->slotCount, fit));
  for (std::size_t i = 0; i < info->entryCount; ++i) {
    // Each 24-byte entry holds the slot number at +0 and the whole read-only byte at +1.
    info->slots[i].slotNumber = data[kFirst + i * kEntry];
    info->slots[i].readOnly = data[kFirst + i * kEntry + 1];
  }
  return 1;
}

int IsrtFwDownloadChunk(const DriveContext* ctx, const void* chunk, std::uint32_t chunkLength,
                        std::uint32_t imageOffset, std::uint32_t imageLength) {
  if (chunk == nullptr && chunkLength != 0) return 0;
  std::uint32_t code = 0;
  // The data area is a 32-byte download header followed by the chunk: a 65,536-byte chunk makes
  // 65,568 bytes of data behind the 56-byte request header.
  const bool sent = SendIntelFw(
      ctx, kFwFunctionDownload, chunkLength + 32,
      [&](std::uint8_t* data) {
        PutLe32(data + 0, 2);   // version
        PutLe32(data + 4, 32);  // size
        PutLe64(data + 8, imageOffset);
        PutLe64(data + 16, chunkLength);
        data[24] = 0xFF;  // the driver picks the slot
        PutLe32(data + 28, imageLength);
        if (chunkLength != 0) std::memcpy(data + 32, chunk, chunkLength);
      },
      nullptr, &code);
  // Success needs the request to go through and a ReturnCode of 0.
  return sent && code == 0 ? 1 : 0;
}

int NVMeFwActive_ISRT(const DriveContext* ctx, std::uint32_t /*spare*/, std::uint8_t slot,
                      std::uint32_t /*spare2*/, std::span<char> message) {
  std::uint32_t code = 0;
  const bool sent = SendIntelFw(
      ctx, kFwFunctionActivate, 12,
      [&](std::uint8_t* data) {
        PutLe32(data + 0, 1);   // version
        PutLe32(data + 4, 12);  // size
        data[8] = slot;
      },
      nullptr, &code);
  // When the request never went through, no message is written.
  if (!sent) return 0;

  // Two codes count as success, 0x00 and 0x20, and 0x20 also asks for a reboot; every other code
  // returns 0 with a message, and only the two texts with %d show the code.
  switch (code) {
    case 0x00:
      WriteMessage(message, "NVMeFwActive_ISRT - firmware activate succeeded", code);
      return 1;
    case 0x20:
      WriteMessage(message, "NVMeFwActive_ISRT - firmware activate succeeded. PLEASE REBOOT COMPUTER", code);
      return 1;
    case 0x01:
    case 0x10:
      WriteMessage(message, "FirmwareUpgrade - firmware activate, error returned.", code);
      return 0;
    case 0x02:
    case 0x03:
    case 0x04:
      WriteMessage(message,
                   "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode %d.", code);
      return 0;
    case 0x06:
      WriteMessage(message, "FirmwareUpgrade - firmware activate, slot number invalid.", code);
      return 0;
    case 0x07:
      WriteMessage(message, "FirmwareUpgrade - firmware activate, invalid firmware image.", code);
      return 0;
    default:
      WriteMessage(message,
                   "FirmwareUpgrade - firmware activate, unexpected error. srbControl->ReturnCode %d.", code);
      return 0;
  }
}
