// IF_NVME_STORAGE requests on the drive handle; see storage_ioctl.h.
#include "device/storage_ioctl.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_layouts.h"

using winio::GetLe32;
using winio::PutLe32;

namespace {

// STORAGE_PROTOCOL_COMMAND data sit behind the command (144) or, with the
// 64-byte error-info area, behind that (208).
constexpr std::size_t kProtocolDataOffset = 144;
// With the 64-byte error-info area placed at offset 144, the checked form's data start at 208 (144
// + 64).
constexpr std::size_t kCheckedErrorInfoLength = 64;
constexpr std::size_t kCheckedDataOffset = 208;
// The plain form makes up to three calls with a 10-second timeout, sleeping one second before each
// call after the first.
constexpr std::uint32_t kProtocolTimeoutSeconds = 10;
constexpr std::uint32_t kProtocolBackoffMs = 1000;
constexpr int kProtocolCalls = 3;
constexpr std::uint32_t kPage = 4096;

// Rounds up to a whole number of pages by masking, which needs kPage to be a power of two: 5000
// gives 8192, 4096 stays 4096 and 0 stays 0.
std::uint32_t RoundUpPage(std::uint32_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// The fields both forms of the protocol command share.
void PutProtocolHeader(std::vector<std::uint8_t>& request) {
  // Both callers zero and size the request past the command area before this runs, so each header
  // offset falls inside it.
  PutLe32(&request[winio::spc::kVersion], 1);
  PutLe32(&request[winio::spc::kLength], winio::spc::kStructLength);
  PutLe32(&request[winio::spc::kProtocolType], winio::spc::kProtocolTypeNvme);
  PutLe32(&request[winio::spc::kFlags], winio::spc::kFlagAdapterRequest);
  PutLe32(&request[winio::spc::kCommandLength], nvme::kCommandSize);
}

}  // namespace

// Each call rebuilds the request from scratch, so nothing from a failed answer carries into the
// next one. A call can fail in two ways: the ioctl is refused, or the ioctl succeeds but
// ReturnStatus reports a drive error, which sets kErrorIoDevice. Either way the next call is
// tried. Data always sit at offset 144, and the command always goes out as an admin command,
// whatever x.queue says.
bool SendStorageCommand(const DriveContext* ctx, const NvmeExchange& x) {
  if (!NvmeExchangeValid(ctx, x)) return false;
  const bool hasData = x.direction != kNvmeNoData && x.length != 0;
  // The storage stack wants at least one 4 KiB page for a transfer.
  const std::uint32_t transfer = hasData ? std::max<std::uint32_t>(x.length, kPage) : 0;
  auto* data = static_cast<std::uint8_t*>(x.data);

  for (int call = 0; call < kProtocolCalls; ++call) {
    if (call > 0) platform::Sleep(kProtocolBackoffMs);
    std::vector<std::uint8_t> request(kProtocolDataOffset + transfer, 0);
    PutProtocolHeader(request);
    // Only the direction's own length is non-zero, and it is the padded transfer: a 512-byte write
    // declares 4096 bytes, of which the last 3584 stay zero.
    PutLe32(&request[winio::spc::kDataToDeviceTransferLength], x.direction == kNvmeToDrive ? transfer : 0);
    PutLe32(&request[winio::spc::kDataFromDeviceTransferLength],
            x.direction == kNvmeFromDrive ? transfer : 0);
    PutLe32(&request[winio::spc::kTimeOutValue], kProtocolTimeoutSeconds);
    PutLe32(&request[winio::spc::kDataToDeviceBufferOffset], kProtocolDataOffset);
    PutLe32(&request[winio::spc::kDataFromDeviceBufferOffset], kProtocolDataOffset);
    PutLe32(&request[winio::spc::kCommandSpecific], winio::spc::kNvmeAdminCommand);
    std::memcpy(&request[winio::spc::kCommand], x.command.data(), x.command.size());
    // Only x.length bytes are copied in; the padding up to the page stays zero.
    if (hasData && x.direction == kNvmeToDrive) std::memcpy(&request[kProtocolDataOffset], data, x.length);

    if (IoctlInPlace(ctx->deviceHandle, winio::kIoctlStorageProtocolCommand, request)) {
      // The request itself went through; whether the drive carried the
      // command out is in ReturnStatus. A drive error must not pass for
      // success: it is retried like a failed call.
      if (GetLe32(&request[winio::spc::kReturnStatus]) != winio::spc::kStatusSuccess) {
        platform::SetFailure(platform::kErrorIoDevice);
        continue;
      }
      // Only the caller's x.length bytes come back, never the padded page.
      if (hasData && x.direction == kNvmeFromDrive)
        std::memcpy(data, &request[kProtocolDataOffset], x.length);
      return true;
    }
  }
  // Reached after the third failed call, with the last failure's error left in place.
  return false;
}

// Unlike the plain form, the caller sets the timeout and the number of attempts (0 counts as one),
// and attempts follow each other with no sleep between them. The transfer is rounded up to whole
// pages (5000 becomes 8192) rather than raised to one page. x.queue chooses between an NVM and an
// admin command.
bool SendStorageCommandChecked(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds,
                               std::uint32_t attempts) {
  if (!NvmeExchangeValid(ctx, x)) return false;
  const bool hasData = x.direction != kNvmeNoData && x.length != 0;
  const std::uint32_t transfer = hasData ? RoundUpPage(x.length) : 0;
  auto* data = static_cast<std::uint8_t*>(x.data);
  const bool toDrive = hasData && x.direction == kNvmeToDrive;
  const bool fromDrive = hasData && x.direction == kNvmeFromDrive;

  for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(attempts, 1); ++attempt) {
    std::vector<std::uint8_t> request(kCheckedDataOffset + transfer, 0);
    PutProtocolHeader(request);
    PutLe32(&request[winio::spc::kErrorInfoLength], kCheckedErrorInfoLength);
    PutLe32(&request[winio::spc::kDataToDeviceTransferLength], toDrive ? transfer : 0);
    PutLe32(&request[winio::spc::kDataFromDeviceTransferLength], fromDrive ? transfer : 0);
    PutLe32(&request[winio::spc::kTimeOutValue], timeoutSeconds);
    // The error-info area lies between the command and the data, from 144 up to 208.
    PutLe32(&request[winio::spc::kErrorInfoOffset], kProtocolDataOffset);
    // A direction with no data gets buffer offset 0 as well as length 0.
    PutLe32(&request[winio::spc::kDataToDeviceBufferOffset], toDrive ? kCheckedDataOffset : 0);
    PutLe32(&request[winio::spc::kDataFromDeviceBufferOffset], fromDrive ? kCheckedDataOffset : 0);
    PutLe32(&request[winio::spc::kCommandSpecific],
            x.queue != 0 ? winio::spc::kNvmeNvmCommand : winio::spc::kNvmeAdminCommand);
    std::memcpy(&request[winio::spc::kCommand], x.command.data(), x.command.size());
    if (toDrive) std::memcpy(&request[kCheckedDataOffset], data, x.length);

    if (IoctlInPlace(ctx->deviceHandle, winio::kIoctlStorageProtocolCommand, request)) {
      if (GetLe32(&request[winio::spc::kReturnStatus]) == winio::spc::kStatusSuccess) {
        if (fromDrive) std::memcpy(data, &request[kCheckedDataOffset], x.length);
        return true;
      }
      // After a refused ioctl the loop moves on without setting an error of its own; here the
      // drive answered but failed the command.
      platform::SetFailure(platform::kErrorIoDevice);  // the drive failed the command
    }
  }
  return false;
}

// The query is a 48-byte header (kHeaderSize) followed by `length` bytes of answer space. The data
// offset sent out is counted from the protocol-data block, and the answer's descriptor version and
// size must both equal kHeaderSize.
bool StorageNvmeQuery(const DriveContext* ctx, std::uint32_t dataType, std::uint32_t requestValue,
                      std::uint32_t requestSubValue, void* buffer, std::uint32_t length) {
  if (!DriveUsable(ctx)) return false;
  // A null buffer is accepted only with length 0, in which case nothing is copied.
  if (buffer == nullptr && length != 0) return false;
  std::vector<std::uint8_t> query(winio::spq::kHeaderSize + length, 0);
  std::uint8_t* protocolData = &query[winio::spq::kProtocolData];
  PutLe32(&query[winio::spq::kPropertyId], winio::spq::kPropertyAdapterProtocolSpecific);
  PutLe32(&query[winio::spq::kQueryType], winio::spq::kPropertyStandardQuery);
  PutLe32(protocolData + winio::spq::kProtocolType, winio::spc::kProtocolTypeNvme);
  PutLe32(protocolData + winio::spq::kDataType, dataType);
  PutLe32(protocolData + winio::spq::kRequestValue, requestValue);
  PutLe32(protocolData + winio::spq::kRequestSubValue, requestSubValue);
  PutLe32(protocolData + winio::spq::kDataOffset, winio::spq::kProtocolDataSize);
  PutLe32(protocolData + winio::spq::kDataLength, length);

  if (!IoctlInPlace(ctx->deviceHandle, winio::kIoctlStorageQueryProperty, query)) return false;
  // The answer is a STORAGE_PROTOCOL_DATA_DESCRIPTOR of version and size 48.
  if (GetLe32(&query[winio::spq::kDescVersion]) != winio::spq::kHeaderSize ||
      GetLe32(&query[winio::spq::kDescSize]) != winio::spq::kHeaderSize) {
    return false;
  }
  const std::uint64_t offset = GetLe32(protocolData + winio::spq::kDataOffset);
  // The copy never exceeds the caller's length, even when the drive reports more.
  const std::uint64_t count =
      std::min<std::uint32_t>(GetLe32(protocolData + winio::spq::kDataLength), length);
  // The returned offset is counted from the protocol data; an answer that
  // points outside the request buffer is refused rather than read.
  if (winio::spq::kProtocolData + offset + count > query.size()) return false;
  if (count != 0) std::memcpy(buffer, protocolData + offset, static_cast<std::size_t>(count));
  return true;
}

bool StorageIdentify(const DriveContext* ctx, std::uint32_t cns, void* buffer) {
  // Only the low two bits of `cns` are passed on; `buffer` must hold kIdentifySize bytes.
  return StorageNvmeQuery(ctx, winio::spq::kDataTypeIdentify, cns & 0x3, 0, buffer, nvme::kIdentifySize);
}

bool StorageLogPage(const DriveContext* ctx, std::uint8_t logId, void* buffer, std::uint32_t length) {
  // The storage stack reads whole 4 KiB pages; the request value carries
  // the log identifier and 8 bits of the dword count less one.
  std::vector<std::uint8_t> page(RoundUpPage(length), 0);
  // A 512-byte log gives 128 dwords, so dwordsMinusOne is 127 and requestValue is logId + 127 *
  // 0x10000, while the read itself covers a 4096-byte page.
  const std::uint32_t dwordsMinusOne = length / 4 - 1;
  const std::uint32_t requestValue = logId + (dwordsMinusOne & 0xFF) * 0x10000u;
  if (!StorageNvmeQuery(ctx, winio::spq::kDataTypeLogPage, requestValue, 0, page.data(),
                        static_cast<std::uint32_t>(page.size()))) {
    return false;
  }
  // Only the requested length reaches the caller; the rest of the page is dropped.
  std::memcpy(buffer, page.data(), length);
  return true;
}

bool StorageFwGetInfo(const DriveContext* ctx, FirmwareSlotInfo* info) {
  if (!DriveUsable(ctx) || info == nullptr) return false;
  namespace hwfw = winio::hwfw;
  std::vector<std::uint8_t> buffer = hwfw::EncodeInfoQuery();
  if (!IoctlInPlace(ctx->deviceHandle, winio::kIoctlStorageFirmwareGetInfo, buffer)) return false;

  *info = FirmwareSlotInfo{};
  info->upgradeSupport = buffer[hwfw::kInfoSupportUpgrade] & 0x01;
  info->slotCount = buffer[hwfw::kInfoSlotCount];
  info->activeSlot = buffer[hwfw::kInfoActiveSlot];
  const std::uint8_t pending = buffer[hwfw::kInfoPendingSlot];
  // The interface's own "no pending slot" value becomes kNoSlot, so callers compare against a
  // single sentinel.
  info->pendingSlot = pending == hwfw::kNoPendingSlot ? kNoSlot : pending;
  // entryCount is the smallest of three numbers: the reported slot count, the entries that fit in
  // the returned buffer, and the capacity of `info->slots`. For example, a slotCount of 4 with
  // room for only 3 entries gives 3.
  const std::size_t fit = std::min<std::size_t>(
      (buffer.size() - hwfw::kInfoHeaderSize) / hwfw::kSlotEntrySize, info->slots.size());
  info->entryCount = static_cast<std::uint8_t>(std::min<std::size_t>(info->slotCount, fit));
  for (std::size_t i = 0; i < info->entryCount; ++i) {
    const std::uint8_t* entry = &buffer[hwfw::kInfoHeaderSize + i * hwfw::kSlotEntrySize];
    info->slots[i].slotNumber = entry[hwfw::kSlotNumber];
    info->slots[i].readOnly = entry[hwfw::kSlotReadOnly] & 0x01;
    TakeSlotRevision(entry + hwfw::kSlotRevision, hwfw::kSlotRevisionSize, &info->slots[i].revision);
  }
  return true;
}

// The slot, image offset and data travel together in one encoded buffer. A null chunk is accepted
// only with length 0.
bool StorageFwDownloadChunk(const DriveContext* ctx, std::uint8_t slot, std::uint64_t imageOffset,
                            const void* chunk, std::uint32_t chunkLength) {
  if (!DriveUsable(ctx)) return false;
  if (chunk == nullptr && chunkLength != 0) return false;
  std::vector<std::uint8_t> buffer = winio::hwfw::EncodeDownload(slot, imageOffset, chunk, chunkLength);
  return IoctlInPlace(ctx->deviceHandle, winio::kIoctlStorageFirmwareDownload, buffer);
}

bool StorageFwActivate(const DriveContext* ctx, std::uint32_t cdw10, std::uint8_t* output) {
  if (!DriveUsable(ctx)) return false;
  // An activation after a download always means "the downloaded image
  // replaces the slot's": whether it runs now or after the next reset is the
  // driver's choice (from FRMW bit 4), so only the controller flag goes
  // out, whatever the commit action asks. SWITCH_TO_EXISTING_FIRMWARE would
  // make a drive that needs a reset drop the downloaded image.
  std::vector<std::uint8_t> buffer =
      winio::hwfw::EncodeActivate(static_cast<std::uint8_t>(nvme::FirmwareCommitSlot(cdw10)));
  if (!IoctlInPlace(ctx->deviceHandle, winio::kIoctlStorageFirmwareActivate, buffer)) return false;
  // `output` must hold kActivateSize bytes; they are taken from the start of the buffer as the
  // ioctl left it.
  if (output != nullptr) std::memcpy(output, buffer.data(), winio::hwfw::kActivateSize);
  return true;
}
