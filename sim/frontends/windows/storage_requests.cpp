// The storage interface of an NVMe disk as the inbox NVMe driver offers it:
// property queries (device descriptor, NVMe Identify and Get Log Page as
// protocol data), the storage protocol command for vendor-defined commands,
// and the firmware requests GET_INFO / DOWNLOAD / ACTIVATE.
#include <algorithm>

#include "sim/frontends/windows/windows_requests.h"
#include "sim/protocol/nvme_admin.h"

namespace sim::detail {
namespace {

// NVMe drive reachable through the storage interface.
bool ServesStorage(IoctlContext& ctx) {
  // Storage requests are served only by NVMe drives that also offer the storage transport.
  return ctx.drive->IsNvme() && ctx.drive->Offers(Transport::kStorage);
}

// Builds a 64-byte NVMe submission entry. The opcode goes in byte 0 and the NSID in dword 1 (byte
// 4). Each (index, value) pair is written as dword index at byte 4×index, so index 10 lands at
// byte 40. Bytes not named stay zero.
std::array<std::uint8_t, 64> MakeCommand(std::uint8_t opcode, std::uint32_t nsid,
                                         std::initializer_list<std::pair<int, std::uint32_t>> dwords) {
  std::array<std::uint8_t, 64> c{};
  c[0] = opcode;
  Put32(c.data() + 4, nsid);
  for (auto [index, value] : dwords) Put32(c.data() + 4 * index, value);
  return c;
}

// An injected fault on a request the drive carries as an NVMe command: its
// Windows error, or its NVMe status as ERROR_IO_DEVICE. False when the
// request failed.
bool PassesNvmeFaults(IoctlContext& ctx) {
  // Faults are looked up for the NVMe effect. If the lookup already failed the request, false is
  // returned with nothing further recorded.
  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectNvme, &failed);
  if (failed) return false;
  if (f) {
    // The fault's NVMe status is recorded in the decoded command. The request itself fails with
    // ERROR_IO_DEVICE.
    ctx.dc.nvmeStatus = *f->nvmeStatus;
    return Fail(ctx, platform::kErrorIoDevice, "injected NVMe status");
  }
  return true;
}

// The start of every firmware request: its kind, whether this disk takes
// firmware requests, the shortest input, and the Version, Size and Flags
// at 0, 4 and 8. False when the request failed.
bool FirmwareRequestHead(IoctlContext& ctx, CommandKind kind, std::uint32_t minInput, const char* shortNote) {
  DecodedCommand& dc = ctx.dc;
  dc.transport = Transport::kStorage;
  dc.kind = kind;
  // The kind and transport are recorded before any check, so even rejected firmware requests are
  // classified.
  if (!ServesStorage(ctx))
    return Fail(ctx, platform::kErrorNotSupported, "no firmware requests on this disk");
  if (ctx.inSize < minInput) return Fail(ctx, platform::kErrorInvalidParameter, shortNote);
  const std::uint8_t* q = ctx.sys.data();
  // Version, Size and Flags are recorded here for every caller. Each handler validates them
  // afterwards.
  dc.hasFirmware = true;
  dc.firmware.version = Get32(q);
  dc.firmware.size = Get32(q + 4);
  dc.firmware.flags = Get32(q + 8);
  return true;
}

// STORAGE_DEVICE_DESCRIPTOR: Version, Size, DeviceType, DeviceTypeModifier,
// RemovableMedia, CommandQueueing, vendor / product / revision / serial
// offsets (12, 16, 20, 24), BusType (28), RawPropertiesLength (32); 40 bytes,
// then the texts.
bool DeviceDescriptor(IoctlContext& ctx) {
  Drive& d = *ctx.drive;
  std::vector<std::uint8_t> desc(40, 0);
  // Each text is appended after the previous one with a terminating NUL, and its offset field
  // records where it starts. "NVMe" lands at 40, so the model begins at 45.
  auto addText = [&](std::size_t field, const std::string& text) {
    Put32(desc.data() + field, static_cast<std::uint32_t>(desc.size()));
    desc.insert(desc.end(), text.begin(), text.end());
    desc.push_back(0);
  };
  addText(12, d.IsNvme() ? "NVMe" : "ATA");
  addText(16, d.Config().model);
  addText(20, d.FirmwareRevision());
  addText(24, d.Config().serial);
  desc[11] = 1;
  // Later assignments win: a bridge makes the bus USB, and IRST overrides that with RAID.
  std::uint32_t bus = d.IsNvme() ? 17 : 11;   // BusTypeNvme, BusTypeSata
  if (d.Offers(Transport::kBridge)) bus = 7;  // BusTypeUsb
  if (d.Offers(Transport::kIrst)) bus = 8;    // BusTypeRAID
  Put32(desc.data() + 28, bus);
  Put32(desc.data(), 40);
  // Size is the full descriptor length even when the output is too small to hold it all. A caller
  // can read Size and retry with a bigger buffer.
  Put32(desc.data() + 4, static_cast<std::uint32_t>(desc.size()));
  if (ctx.outSize < 8) return Fail(ctx, 24 /* ERROR_BAD_LENGTH */, "output shorter than a descriptor header");
  // Output of at least 8 bytes gets as much of the descriptor as fits. The returned count is that
  // truncated length.
  const std::size_t n = std::min<std::size_t>(desc.size(), ctx.outSize);
  std::copy(desc.begin(), desc.begin() + n, ctx.sys.begin());
  ctx.returned = static_cast<std::uint32_t>(n);
  ctx.dc.success = true;
  return true;
}

// Protocol data query (PropertyId 49 adapter / 50 device). The input holds
// STORAGE_PROPERTY_QUERY (PropertyId, QueryType) with the 40-byte
// STORAGE_PROTOCOL_SPECIFIC_DATA as its additional parameters at byte 8:
//   +0 ProtocolType  +4 DataType  +8 RequestValue  +12 RequestSubValue
//   +16 ProtocolDataOffset  +20 ProtocolDataLength  +24 FixedProtocolReturnData
//   +28 RequestSubValue2 ...
// The answer is STORAGE_PROTOCOL_DATA_DESCRIPTOR: Version 48, Size 48, the
// same 40-byte block (offset and length of the returned data, counted from
// its start), then the data.
bool ProtocolDataQuery(IoctlContext& ctx) {
  DecodedCommand& dc = ctx.dc;
  if (!ServesStorage(ctx))
    return Fail(ctx, platform::kErrorNotSupported, "no NVMe protocol data on this disk");
  // 48 bytes is the 8-byte query header plus the 40-byte protocol block.
  if (ctx.inSize < 48)
    return Fail(ctx, platform::kErrorInvalidParameter, "query shorter than its protocol block");
  const std::uint8_t* q = ctx.sys.data() + 8;
  dc.protocolType = Get32(q);
  dc.dataType = Get32(q + 4);
  dc.requestValue = Get32(q + 8);
  dc.requestSubValue = Get32(q + 12);
  const std::uint32_t dataOffset = Get32(q + 16);
  const std::uint32_t dataLength = Get32(q + 20);
  const std::uint32_t subValue2 = Get32(q + 28);
  if (dc.protocolType != 3) return Fail(ctx, platform::kErrorInvalidParameter, "ProtocolType is not NVMe");
  // ProtocolDataOffset counts from the start of the 40-byte block, so anything below 40 would
  // overlap it.
  if (dataOffset < 40)
    return Fail(ctx, platform::kErrorInvalidParameter, "ProtocolDataOffset inside the block");
  // The answer needs its 8-byte header, then the offset, then the data. Offset 40 with 4096 bytes
  // of data needs 4144 bytes of output.
  if (static_cast<std::uint64_t>(8) + dataOffset + dataLength > ctx.outSize)
    return Fail(ctx, platform::kErrorInsufficientBuffer, "output cannot hold the requested data");
  std::array<std::uint8_t, 64> command;
  if (dc.dataType == 1) {  // Identify: RequestValue = CNS, RequestSubValue = NSID for namespace data
    if (dataLength < 4096) return Fail(ctx, platform::kErrorInvalidParameter, "Identify data is 4096 bytes");
    const std::uint32_t cns = dc.requestValue;
    // Only CNS 0 (namespace data) takes RequestSubValue as its NSID. Every other CNS sends NSID 0.
    command = MakeCommand(0x06, cns == 0 ? dc.requestSubValue : 0, {{10, cns}});
  } else if (dc.dataType == 2) {
    // Get Log Page: the log identifier is the low byte of RequestValue (the
    // driver takes no other bits from it), offset = SubValue (low) and
    // SubValue2 (high), length = ProtocolDataLength, all namespaces.
    if (dataLength == 0 || dataLength % 4 != 0)
      return Fail(ctx, platform::kErrorInvalidParameter, "log length not a multiple of 4");
    // NUMD is a zero-based dword count. Its low 16 bits go into the top half of dword 10 and the
    // rest into dword 11. A 512-byte log gives NUMD 127.
    const std::uint32_t numd = dataLength / 4 - 1;
    command = MakeCommand(0x02, 0xFFFFFFFF,
                          {{10, (dc.requestValue & 0xFF) | ((numd & 0xFFFF) << 16)},
                           {11, numd >> 16},
                           {12, dc.requestSubValue},
                           {13, subValue2}});
  } else {
    return Fail(ctx, platform::kErrorInvalidParameter, "protocol data type not supported");
  }
  dc.hasNvme = true;
  dc.nvme = command;
  dc.direction = Direction::kFromDevice;
  dc.bytesRequested = dataLength;
  // Faults are consulted after the command is recorded, so a faulted request still shows the
  // command it would have sent.
  if (!PassesNvmeFaults(ctx)) return false;
  std::vector<std::uint8_t> data(dataLength, 0);
  NvmeResult r = RunNvme(ctx, Transport::kStorage, command, true, Direction::kFromDevice, data);
  if (r.status != kNvmeSuccess) return Fail(ctx, platform::kErrorIoDevice, "NVMe command failed");
  std::uint8_t* out = ctx.sys.data();
  // The whole system buffer is cleared before the answer is written. Bytes between the block and
  // the data come back zero.
  std::fill(ctx.sys.begin(), ctx.sys.end(), 0);
  Put32(out, 48);
  Put32(out + 4, 48);
  std::uint8_t* p = out + 8;
  Put32(p, 3);
  Put32(p + 4, dc.dataType);
  Put32(p + 8, dc.requestValue);
  Put32(p + 12, dc.requestSubValue);
  Put32(p + 16, dataOffset);
  Put32(p + 20, dataLength);
  // The command's DW0 is returned in FixedProtocolReturnData.
  Put32(p + 24, r.dw0);
  Put32(p + 28, subValue2);
  std::copy(data.begin(), data.end(), p + dataOffset);
  // The returned count covers the header, the gap up to the data, and the data, for example 8 + 40
  // + 4096.
  ctx.returned = 8 + dataOffset + dataLength;
  dc.bytesReturned = dataLength;
  return true;
}

}  // namespace

bool HandleQueryProperty(IoctlContext& ctx) {
  DecodedCommand& dc = ctx.dc;
  dc.kind = CommandKind::kPropertyQuery;
  dc.transport = Transport::kStorage;
  // PropertyId and QueryType are recorded before any property is checked.
  if (ctx.inSize < 8) return Fail(ctx, platform::kErrorInvalidParameter, "query shorter than 8 bytes");
  dc.propertyId = Get32(ctx.sys.data());
  dc.queryType = Get32(ctx.sys.data() + 4);
  const bool protocolData = dc.propertyId == 49 || dc.propertyId == 50;
  if (dc.queryType == 1) {  // PropertyExistsQuery
    // An exists query reports only. Property 0 always exists. The protocol-data properties exist
    // only on a storage-serving NVMe drive. No data is written and the returned count is not set
    // here.
    if (dc.propertyId == 0 || (protocolData && ServesStorage(ctx))) {
      dc.success = true;
      return true;
    }
    return Fail(ctx, platform::kErrorNotSupported, "property does not exist");
  }
  if (dc.queryType != 0) return Fail(ctx, platform::kErrorInvalidParameter, "QueryType out of range");
  if (dc.propertyId == 0) return DeviceDescriptor(ctx);
  if (protocolData) return ProtocolDataQuery(ctx);
  return Fail(ctx, platform::kErrorNotSupported, "property not supported");
}

// STORAGE_PROTOCOL_COMMAND (84 bytes, command at 80): see the offsets in
// request_layouts.h. ReturnStatus 1 success, 2 error, 3 invalid request,
// FFh not supported; ErrorCode = NVMe status; FixedProtocolReturnData = DW0.
bool HandleProtocolCommand(IoctlContext& ctx) {
  using namespace off;
  DecodedCommand& dc = ctx.dc;
  dc.transport = Transport::kStorage;
  dc.kind = CommandKind::kNvmeAdmin;
  if (!ServesStorage(ctx))
    return Fail(ctx, platform::kErrorNotSupported, "no storage protocol command on this disk");
  // The fixed fields up to the command are read first. The 64-byte command is checked for
  // separately once CommandLength is known to be 64.
  if (ctx.inSize < kSpcCommand)
    return Fail(ctx, platform::kErrorInvalidParameter, "input shorter than the request");
  std::uint8_t* b = ctx.sys.data();
  const std::uint32_t version = Get32(b + kSpcVersion);
  const std::uint32_t length = Get32(b + kSpcLength);
  const std::uint32_t protocol = Get32(b + kSpcProtocolType);
  const std::uint32_t commandLength = Get32(b + kSpcCommandLength);
  const std::uint32_t errorLength = Get32(b + kSpcErrorInfoLength);
  const std::uint32_t toLength = Get32(b + kSpcToDeviceLength);
  const std::uint32_t fromLength = Get32(b + kSpcFromDeviceLength);
  const std::uint32_t timeout = Get32(b + kSpcTimeOut);
  const std::uint32_t errorOffset = Get32(b + kSpcErrorInfoOffset);
  const std::uint32_t toOffset = Get32(b + kSpcToDeviceOffset);
  const std::uint32_t fromOffset = Get32(b + kSpcFromDeviceOffset);
  const std::uint32_t specific = Get32(b + kSpcCommandSpecific);
  if (version != 1) return Fail(ctx, platform::kErrorInvalidParameter, "Version is not 1");
  if (length != kSpcStructSize) return Fail(ctx, platform::kErrorInvalidParameter, "Length is not 84");
  if (protocol != 3) return Fail(ctx, platform::kErrorInvalidParameter, "ProtocolType is not NVMe");
  if (commandLength != 64) return Fail(ctx, platform::kErrorInvalidParameter, "CommandLength is not 64");
  if (ctx.inSize < kSpcCommand + 64)
    return Fail(ctx, platform::kErrorInvalidParameter, "command beyond the input");
  std::copy(b + kSpcCommand, b + kSpcCommand + 64, dc.nvme.begin());
  dc.hasNvme = true;
  // Every data and error area must start past the command (byte 144) and end within its own
  // buffer. To-device data is read from the input; from-device data and error information are
  // written to the output.
  const std::uint64_t end = kSpcCommand + 64;
  if (toLength && fromLength) return Fail(ctx, platform::kErrorInvalidParameter, "data in both directions");
  if (toLength && (toOffset < end || static_cast<std::uint64_t>(toOffset) + toLength > ctx.inSize))
    return Fail(ctx, platform::kErrorInvalidParameter, "DataToDevice outside the input buffer");
  if (fromLength && (fromOffset < end || static_cast<std::uint64_t>(fromOffset) + fromLength > ctx.outSize))
    return Fail(ctx, platform::kErrorInvalidParameter, "DataFromDevice outside the output buffer");
  if (errorLength &&
      (errorOffset < end || static_cast<std::uint64_t>(errorOffset) + errorLength > ctx.outSize))
    return Fail(ctx, platform::kErrorInvalidParameter, "error information outside the output buffer");
  if (timeout == 0) return Fail(ctx, platform::kErrorInvalidParameter, "TimeOutValue 0");
  if (std::max(toLength, fromLength) > ctx.drive->Config().maxTransferBytes)
    return Fail(ctx, platform::kErrorInvalidParameter, "transfer longer than the adapter allows");
  if (specific != 1 && specific != 2)
    return Fail(ctx, platform::kErrorInvalidParameter, "CommandSpecific not 1 or 2");
  const bool admin = specific == 1;
  dc.kind = admin ? CommandKind::kNvmeAdmin : CommandKind::kNvmeNvm;
  const std::uint8_t opcode = dc.nvme[0];
  const Direction dir =
      toLength ? Direction::kToDevice : (fromLength ? Direction::kFromDevice : Direction::kNone);
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(b + toOffset, b + toOffset + toLength);
  if (dir == Direction::kFromDevice) dc.bytesRequested = fromLength;
  // Standard admin opcodes (below C0h) are refused unless the configuration allows them.
  // ReturnStatus is set to not-supported in the block before the request fails.
  if (admin && opcode < 0xC0 && !ctx.drive->Config().nvme.storageAllowsStandardAdmin) {
    Put32(b + kSpcReturnStatus, 0xFF);  // STORAGE_PROTOCOL_STATUS_NOT_SUPPORTED
    dc.storageReturnStatus = 0xFF;
    return Fail(ctx, platform::kErrorNotSupported, "standard admin command through the protocol command");
  }
  bool bidirectional = false;
  const Direction opDir = NvmeOpcodeDirection(opcode, &bidirectional);
  // The requested direction must match what NvmeOpcodeDirection gives for the opcode.
  // Bidirectional opcodes are always refused.
  if (bidirectional || (dir != Direction::kNone && dir != opDir))
    return Fail(ctx, platform::kErrorInvalidParameter, "data direction disagrees with the opcode");

  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectNvme, &failed);
  if (failed) return false;
  NvmeResult r;
  // The drive runs the command only when no fault was found. Read data goes to a zeroed scratch
  // buffer and is then copied to fromOffset in the output.
  if (!f) {
    std::vector<std::uint8_t> buffer;
    std::span<std::uint8_t> span;
    if (dir == Direction::kToDevice) span = std::span<std::uint8_t>(b + toOffset, toLength);
    if (dir == Direction::kFromDevice) {
      buffer.assign(fromLength, 0);
      span = buffer;
    }
    r = RunNvme(ctx, Transport::kStorage, dc.nvme, admin, dir, span);
    if (dir == Direction::kFromDevice) {
      std::copy(buffer.begin(), buffer.end(), ctx.sys.begin() + fromOffset);
      dc.bytesReturned = fromLength;
    }
  }
  // When Effect yields a fault, the result is replaced by that fault's NVMe status and the command
  // is recorded as failed.
  if ((f = Effect(ctx, f))) {
    r = NvmeResult::Error(*f->nvmeStatus);
    dc.nvmeStatus = r.status;
    dc.success = false;
  }
  b = ctx.sys.data();
  // ReturnStatus is 1 on NVMe success and 2 on any NVMe error. ErrorCode holds the raw NVMe
  // status.
  const std::uint32_t status = r.status == kNvmeSuccess ? 1 : 2;
  Put32(b + kSpcReturnStatus, status);
  Put32(b + kSpcErrorCode, r.status);
  Put32(b + kSpcFixedReturnData, r.dw0);
  dc.storageReturnStatus = status;
  // An NVMe error fails the IOCTL only when the configuration says so. Otherwise the request
  // completes and reports the error through ReturnStatus 2.
  if (r.status != kNvmeSuccess && ctx.drive->Config().nvme.storageErrorFailsIoctl)
    return Fail(ctx, platform::kErrorIoDevice, "NVMe command failed");
  // The whole output buffer is reported as returned whatever the data length.
  ctx.returned = ctx.outSize;
  return true;
}

// IOCTL_STORAGE_FIRMWARE_GET_INFO. Input STORAGE_HW_FIRMWARE_INFO_QUERY:
// Version 16, Size 16, Flags, Reserved. Output STORAGE_HW_FIRMWARE_INFO:
// 0 Version, 4 Size, 8 SupportUpgrade (bit 0), 9 SlotCount, 10 ActiveSlot,
// 11 PendingActivateSlot, 12 FirmwareShared, 16 ImagePayloadAlignment,
// 20 ImagePayloadMaxSize, 24 slots of 32 bytes (+0 Version, +4 Size,
// +8 SlotNumber, +9 ReadOnly bit 0, +16 Revision[16]).
bool HandleFirmwareGetInfo(IoctlContext& ctx) {
  DecodedCommand& dc = ctx.dc;
  Drive& d = *ctx.drive;
  if (!FirmwareRequestHead(ctx, CommandKind::kStorageFwGetInfo, 16, "query shorter than 16 bytes"))
    return false;
  // The query's Size only needs to be at least 16. Larger values are accepted.
  if (dc.firmware.version != 16 || dc.firmware.size < 16)
    return Fail(ctx, platform::kErrorInvalidParameter, "query Version / Size wrong");
  if (ctx.outSize < 24)
    return Fail(ctx, platform::kErrorInsufficientBuffer, "output shorter than the header");
  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectNvme, &failed);
  if (failed) return false;
  if (f) return Fail(ctx, platform::kErrorIoDevice, "injected NVMe status");
  // The output is cleared first, so Revision bytes past a slot's text and slots not written stay
  // zero.
  std::fill(ctx.sys.begin(), ctx.sys.end(), 0);
  std::uint8_t* o = ctx.sys.data();
  const int slots = d.SlotCount();
  Put32(o, 56);
  // Size counts every slot even when the output holds fewer.
  Put32(o + 4, 24 + 32 * slots);
  // Upgrade support requires both the configuration flag and OACS bit 2.
  o[8] = (d.Config().nvme.upgradeSupport && (d.Config().nvme.oacs & 0x0004)) ? 1 : 0;
  o[9] = static_cast<std::uint8_t>(slots);
  o[10] = static_cast<std::uint8_t>(d.ActiveSlot());
  // 0xFF means no activation is pending.
  o[11] = d.PendingSlot() ? static_cast<std::uint8_t>(*d.PendingSlot()) : 0xFF;
  o[12] = 1;
  Put32(o + 16, d.Config().nvme.imagePayloadAlignment);
  Put32(o + 20, d.Config().nvme.imagePayloadMaxSize);
  std::uint32_t returned = 24;
  // Slots are written only while a whole 32-byte entry still fits. With 100 bytes of output, two
  // slots fit and 88 bytes are returned.
  for (int i = 0; i < slots && returned + 32 <= ctx.outSize; ++i) {
    std::uint8_t* s = o + 24 + 32 * i;
    Put32(s, 32);
    Put32(s + 4, 32);
    s[8] = static_cast<std::uint8_t>(i + 1);
    // Only slot 1 can be marked read-only, and only through configuration.
    s[9] = (i == 0 && d.Config().nvme.slot1ReadOnly) ? 1 : 0;
    const std::string& rev = d.Slot(i + 1).revision;
    std::copy(rev.begin(), rev.begin() + std::min<std::size_t>(rev.size(), 16), s + 16);
    returned += 32;
  }
  ctx.returned = returned;
  dc.success = true;
  return true;
}

// IOCTL_STORAGE_FIRMWARE_DOWNLOAD. STORAGE_HW_FIRMWARE_DOWNLOAD: 0 Version
// (40, its size), 4 Size, 8 Flags, 12 Slot, 16 Offset (64-bit), 24
// BufferSize (64-bit), 32 image bytes. Carried to the drive as Firmware
// Image Download.
bool HandleFirmwareDownload(IoctlContext& ctx) {
  DecodedCommand& dc = ctx.dc;
  Drive& d = *ctx.drive;
  if (!FirmwareRequestHead(ctx, CommandKind::kStorageFwDownload, 32, "request shorter than 32 bytes"))
    return false;
  const std::uint8_t* q = ctx.sys.data();
  FirmwareRequest& fw = dc.firmware;
  fw.slot = q[12];
  fw.offset = Get64(q + 16);
  fw.length = Get64(q + 24);
  // A configured alignment of 0 is treated as 1 so the modulo checks cannot divide by zero.
  const std::uint32_t align = std::max<std::uint32_t>(d.Config().nvme.imagePayloadAlignment, 1);
  if (fw.version != 40) return Fail(ctx, platform::kErrorInvalidParameter, "Version is not 40");
  if (fw.size > ctx.inSize)
    return Fail(ctx, platform::kErrorInvalidParameter, "Size beyond the input buffer");
  // The image must be nonempty and must fit within Size after the 32-byte header. Size was already
  // checked against the input length.
  if (fw.length == 0 || 32 + fw.length > fw.size)
    return Fail(ctx, platform::kErrorInvalidParameter, "BufferSize does not fit in Size");
  if (fw.offset % align || fw.length % align)
    return Fail(ctx, platform::kErrorInvalidParameter,
                "Offset / BufferSize not aligned to the payload alignment");
  if (fw.length > d.Config().nvme.imagePayloadMaxSize)
    return Fail(ctx, platform::kErrorInvalidParameter, "BufferSize above the payload maximum");
  // Download takes a zero-based dword count in dword 10 and a dword offset in dword 11. 4096 bytes
  // at offset 8192 give NUMD 1023 and offset 2048.
  const std::uint32_t numd = static_cast<std::uint32_t>(fw.length / 4 - 1);
  dc.hasNvme = true;
  dc.nvme = MakeCommand(0x11, 0, {{10, numd}, {11, static_cast<std::uint32_t>(fw.offset / 4)}});
  dc.direction = Direction::kToDevice;
  dc.dataToDevice.assign(q + 32, q + 32 + fw.length);
  if (!PassesNvmeFaults(ctx)) return false;
  // The image is passed straight from byte 32 of the system buffer without copying.
  std::span<std::uint8_t> data(ctx.sys.data() + 32, fw.length);
  NvmeResult r = RunNvme(ctx, Transport::kStorage, dc.nvme, true, Direction::kToDevice, data);
  if (r.status != kNvmeSuccess) return Fail(ctx, platform::kErrorIoDevice, "Firmware Image Download failed");
  ctx.returned = 0;
  return true;
}

// IOCTL_STORAGE_FIRMWARE_ACTIVATE. STORAGE_HW_FIRMWARE_ACTIVATE: 0 Version
// (16), 4 Size, 8 Flags, 12 Slot. Carried as Firmware Commit: a downloaded
// image replaces the slot and is activated (commit action 1, or 3 when the
// controller activates without reset); with SWITCH_TO_EXISTING_FIRMWARE
// (80000000h) the image already in the slot is activated (2, or 3).
bool HandleFirmwareActivate(IoctlContext& ctx) {
  DecodedCommand& dc = ctx.dc;
  Drive& d = *ctx.drive;
  if (!FirmwareRequestHead(ctx, CommandKind::kStorageFwActivate, 16, "request shorter than 16 bytes"))
    return false;
  FirmwareRequest& fw = dc.firmware;
  // The slot is a single byte at offset 12.
  fw.slot = ctx.sys[12];
  if (fw.version != 16 || fw.size < 16 || fw.size > ctx.inSize)
    return Fail(ctx, platform::kErrorInvalidParameter, "Version / Size wrong");
  const bool existing = (fw.flags & 0x80000000u) != 0;
  const bool immediate = d.Config().nvme.activationWithoutReset;
  // Activation without reset always uses commit action 3. Otherwise SWITCH_TO_EXISTING_FIRMWARE
  // selects 2 and a fresh image selects 1.
  const std::uint32_t ca = immediate ? 3 : (existing ? 2 : 1);
  dc.hasNvme = true;
  // The slot occupies bits 0–2 of dword 10 and the commit action bits 3–5. Slot 2 with action 1
  // gives 0Ah.
  dc.nvme = MakeCommand(0x10, 0, {{10, (fw.slot & 7u) | (ca << 3)}});
  if (!PassesNvmeFaults(ctx)) return false;
  // The slot is checked only after faults, against the unmasked byte. An invalid slot records an
  // invalid-firmware-slot status as well as failing the request.
  if (fw.slot == 0 || fw.slot > d.SlotCount()) {
    dc.nvmeStatus = kNvmeInvalidFirmwareSlot;
    return Fail(ctx, platform::kErrorInvalidParameter, "no such firmware slot");
  }
  NvmeResult r = RunNvme(ctx, Transport::kStorage, dc.nvme, true, Direction::kNone, {});
  if (r.status != kNvmeSuccess) return Fail(ctx, platform::kErrorIoDevice, "Firmware Commit failed");
  ctx.returned = 0;
  return true;
}

}  // namespace sim::detail
