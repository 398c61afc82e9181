// The storage port device "\\.\Scsi<port>:" and IOCTL_SCSI_MINIPORT: the
// port checks the SRB_IO_CONTROL header and hands the request to its
// miniport driver, which recognises its signatures:
//   "NvmeMini" (control code E0002000h)  NVMe pass-through of an NVMe miniport
//   "IntelNvm" (control code F0002808h)  NVMe pass-through of the RST driver
//   "IntelFw " (control code F0000040h)  firmware requests of the RST driver
#include <algorithm>

#include "sim/frontends/windows/windows_requests.h"
#include "sim/protocol/nvme_admin.h"

namespace sim::detail {
namespace {

// Once a signature has chosen the handler, the SRB's ControlCode must equal that handler's code. A
// mismatch is refused through ReturnCode rather than by failing the IOCTL.
constexpr std::uint32_t kNvmeMiniCode = 0xE0002000;
constexpr std::uint32_t kIntelNvmCode = 0xF0002808;
constexpr std::uint32_t kIntelFwCode = 0xF0000040;

void SetReturnCode(IoctlContext& ctx, std::uint32_t code) {
  // ReturnCode goes into the SRB header inside the shared buffer, so the caller reads it back with
  // the output. It is also mirrored into the record.
  Put32(ctx.sys.data() + off::kSrbReturnCode, code);
  ctx.dc.srb.returnCode = code;
}

// A request the driver refuses: ReturnCode set, the IOCTL itself succeeds.
bool Refuse(IoctlContext& ctx, std::uint32_t code, const char* note, std::uint32_t total) {
  SetReturnCode(ctx, code);
  ctx.dc.note = note;
  ctx.dc.success = false;
  // The request, header plus Length, is echoed back, clamped to the caller's output size.
  ctx.returned = std::min(total, ctx.outSize);
  return true;
}

// NVMe miniport pass-through. Layout after the 28-byte header:
//   28 vendor-defined (24)  52 NVMe command (64)  116 completion entry (16)
//   132 Direction (0 none, 1 to the device, 2 from it)  136 QueueId
//   140 DataBufferLen  144 MetaDataLen  148 ReturnBufferLen  152 data
// What tells the two NVMe pass-through SRBs apart once they are decoded.
struct SrbNvmeForm {
  Transport transport;
  std::size_t completion;     // offset of the completion entry in the request
  std::uint32_t successCode;  // ReturnCode of a delivered command
  // This points to the NvmeModel flag that decides whether a failing NVMe status also fails the
  // IOCTL, or shows only in the completion entry and ReturnCode.
  bool NvmeModel::*errorFailsIoctl;
};

// The drive's side of an NVMe pass-through SRB: faults (an NVMe status or a
// ReturnCode), the command on the drive with its data in the request at
// `dataAt` (a read's area zeroed first), the completion entry. `returned`:
// the bytes the port gives back.
bool SrbNvmeExchange(IoctlContext& ctx, const SrbNvmeForm& form, bool admin, Direction dir,
                     std::size_t dataAt, std::uint32_t dataLength, std::uint32_t returned) {
  DecodedCommand& dc = ctx.dc;
  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectNvme | kEffectSrb, &failed);
  // When the fault lookup itself fails, the request fails at once, before the drive or the
  // completion entry is touched.
  if (failed) return false;
  NvmeResult r;
  if (!f) {
    std::span<std::uint8_t> span;
    if (dir != Direction::kNone) span = std::span<std::uint8_t>(ctx.sys.data() + dataAt, dataLength);
    // A read's data area is zeroed before the command runs, so the caller never receives its own
    // stale input bytes as data.
    if (dir == Direction::kFromDevice) std::fill(span.begin(), span.end(), 0);
    r = RunNvme(ctx, form.transport, dc.nvme, admin, dir, span);
    if (dir == Direction::kFromDevice) dc.bytesReturned = dataLength;
  }
  // A fault that applies now either sets ReturnCode and skips the completion entry, or replaces
  // the drive's result with its NVMe status.
  if ((f = Effect(ctx, f))) {
    if (f->srbReturnCode) return Refuse(ctx, *f->srbReturnCode, "injected ReturnCode", returned);
    r = NvmeResult::Error(*f->nvmeStatus);
    dc.nvmeStatus = r.status;
    dc.success = false;
  }
  // The completion entry holds dw0, dw1, a zero third dword and a fourth dword built from the
  // command and the final status.
  std::uint8_t* completion = ctx.sys.data() + form.completion;
  Put32(completion, r.dw0);
  Put32(completion + 4, r.dw1);
  Put32(completion + 8, 0);
  Put32(completion + 12, CompletionDw3(dc.nvme, r.status));
  // ReturnCode reports success even for a failing NVMe status; only the drive's flag turns that
  // status into a failed IOCTL.
  SetReturnCode(ctx, form.successCode);
  if (r.status != kNvmeSuccess && ctx.drive->Config().nvme.*form.errorFailsIoctl)
    return Fail(ctx, platform::kErrorIoDevice, "NVMe command failed");
  ctx.returned = std::min(returned, ctx.outSize);
  return true;
}

// The port returns ReturnBufferLen bytes for reads (the request's Length
// only covers the input), HeaderLength + Length otherwise.
bool NvmeMini(IoctlContext& ctx, std::uint32_t total) {
  DecodedCommand& dc = ctx.dc;
  dc.transport = Transport::kMiniport;
  dc.kind = CommandKind::kNvmeAdmin;
  Drive* drive = nullptr;
  // The first NVMe drive on the port that offers the miniport transport serves the request; any
  // others are ignored.
  for (Drive* d : DrivesOnPort(ctx.sim, ctx.port))
    if (d->IsNvme() && d->Offers(Transport::kMiniport)) {
      drive = d;
      break;
    }
  ctx.drive = drive;
  if (!drive) return Fail(ctx, platform::kErrorInvalidFunction, "no NVMe miniport device on this port");
  if (dc.srb.controlCode != kNvmeMiniCode)
    return Refuse(ctx, kMiniInvalidIoctlCode, "unknown control code", total);
  // 152 is where the data begins, so a shorter request cannot hold the fixed block.
  if (total < 152)
    return Refuse(ctx, kMiniInsufficientInBuffer, "request shorter than the pass-through block", total);
  std::uint8_t* b = ctx.sys.data();
  // The 64 command bytes at 52..115 are copied before the remaining checks, so refused requests
  // still record their command.
  std::copy(b + 52, b + 116, dc.nvme.begin());
  dc.hasNvme = true;
  const std::uint32_t direction = Get32(b + 132);
  const std::uint32_t queue = Get32(b + 136);
  const std::uint32_t dataLength = Get32(b + 140);
  const std::uint32_t metaLength = Get32(b + 144);
  const std::uint32_t returnLength = Get32(b + 148);
  // Queue 0 means an admin command; any other queue id is an NVM command.
  const bool admin = queue == 0;
  dc.kind = admin ? CommandKind::kNvmeAdmin : CommandKind::kNvmeNvm;
  if (direction > 2) return Refuse(ctx, kMiniInvalidDirection, "direction not supported", total);
  if (metaLength != 0) return Refuse(ctx, kMiniInvalidMetaBufferLength, "metadata not supported", total);
  if (dataLength && direction == 0)
    return Refuse(ctx, kMiniInvalidDirection, "data without a direction", total);
  // Zero data length means no transfer, whatever the Direction field says. For example, Direction
  // 2 with DataBufferLen 0 gives kNone.
  Direction dir =
      dataLength == 0 ? Direction::kNone : (direction == 1 ? Direction::kToDevice : Direction::kFromDevice);
  bool bidirectional = false;
  const Direction opDir = NvmeOpcodeDirection(dc.nvme[0], &bidirectional);
  // A bidirectional opcode is always refused. Otherwise a transfer must go the way the opcode
  // itself moves data.
  if (bidirectional || (dir != Direction::kNone && dir != opDir))
    return Refuse(ctx, kMiniInvalidDirection, "direction disagrees with the opcode", total);
  // The sum is taken in 64 bits so a huge DataBufferLen cannot wrap past the check.
  if (dir == Direction::kToDevice && static_cast<std::uint64_t>(152) + dataLength > total)
    return Refuse(ctx, kMiniInsufficientInBuffer, "input too short for the data", total);
  std::uint32_t returned = total;
  if (dir == Direction::kFromDevice) {
    // For a 4096-byte read, ReturnBufferLen must be at least 4248 and fit within both the shared
    // buffer and the caller's output size.
    if (static_cast<std::uint64_t>(152) + dataLength > returnLength || returnLength > ctx.sys.size() ||
        returnLength > ctx.outSize)
      return Refuse(ctx, kMiniInsufficientOutBuffer, "output too short for the data", total);
    returned = returnLength;
  }
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(b + 152, b + 152 + dataLength);
  if (dir == Direction::kFromDevice) dc.bytesRequested = dataLength;

  const SrbNvmeForm form{Transport::kMiniport, 116, kMiniSuccess, &NvmeModel::miniportErrorFailsIoctl};
  return SrbNvmeExchange(ctx, form, admin, dir, 152, dataLength, returned);
}

// Takes the first NVMe drive on the port that offers RST and has this PathId (byte 29 of the
// request).
Drive* RstDrive(IoctlContext& ctx, std::uint8_t pathId) {
  for (Drive* d : DrivesOnPort(ctx.sim, ctx.port))
    if (d->IsNvme() && d->Offers(Transport::kIrst) && d->Config().EffectiveAddress().pathId == pathId)
      return d;
  return nullptr;
}

// RST NVMe pass-through. After the header: 28 version (1), 29 PathId,
// 30 TargetId, 31 Lun, 32 NVMe command (64), 96 completion entry (16),
// 112 NVM command set flag, 116 data offset, 120 data length, 124 reserved
// (40), data from the data offset. The data direction follows the opcode.
bool IntelNvm(IoctlContext& ctx, std::uint32_t total) {
  DecodedCommand& dc = ctx.dc;
  dc.transport = Transport::kIrst;
  dc.kind = CommandKind::kNvmeAdmin;
  std::uint8_t* b = ctx.sys.data();
  // 164 is the end of the 40 reserved bytes that start at 124.
  if (total < 164)
    return Refuse(ctx, kRstNvmInvalidParameter, "request shorter than the pass-through block", total);
  // The drive is looked up before the control code is checked, so an unknown PathId fails the
  // IOCTL itself instead of setting a ReturnCode.
  Drive* drive = RstDrive(ctx, b[29]);
  ctx.drive = drive;
  if (!drive) return Fail(ctx, kErrorDevNotExist, "no RST NVMe device at this PathId");
  if (dc.srb.controlCode != kIntelNvmCode)
    return Refuse(ctx, kRstNvmIllegalRequest, "unknown control code", total);
  std::copy(b + 32, b + 96, dc.nvme.begin());
  dc.hasNvme = true;
  if (b[28] != 1) return Refuse(ctx, kRstNvmInvalidParameter, "version byte is not 1", total);
  // A zero NVM command set flag means admin; any other value means an NVM command.
  const bool admin = Get32(b + 112) == 0;
  dc.kind = admin ? CommandKind::kNvmeAdmin : CommandKind::kNvmeNvm;
  const std::uint32_t dataOffset = Get32(b + 116);
  const std::uint32_t dataLength = Get32(b + 120);
  // Data must start after the fixed block and end inside the request. For example, offset 164 with
  // length 512 needs a total of at least 676.
  if (dataLength && (dataOffset < 164 || static_cast<std::uint64_t>(dataOffset) + dataLength > total))
    return Refuse(ctx, kRstNvmBufferTooSmall, "data outside the request", total);
  bool bidirectional = false;
  const Direction opDir = NvmeOpcodeDirection(dc.nvme[0], &bidirectional);
  if (dataLength && (bidirectional || opDir == Direction::kNone))
    return Refuse(ctx, kRstNvmInvalidParameter, "data for an opcode that moves none", total);
  // The direction comes from the opcode alone. Zero length means no transfer even for an opcode
  // that moves data.
  const Direction dir = dataLength ? opDir : Direction::kNone;
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(b + dataOffset, b + dataOffset + dataLength);
  if (dir == Direction::kFromDevice) dc.bytesRequested = dataLength;

  const SrbNvmeForm form{Transport::kIrst, 96, kRstNvmSuccess, &NvmeModel::irstErrorFailsIoctl};
  // The whole request, total bytes, comes back to the caller.
  return SrbNvmeExchange(ctx, form, admin, dir, dataOffset, dataLength, total);
}

std::uint32_t FwStatusOf(std::uint16_t nvmeStatus, bool immediate) {
  switch (nvmeStatus) {
    case kNvmeSuccess:
      // A successful command maps to power-cycle-required unless it takes effect immediately.
      return immediate ? kFwStatusSuccess : kFwStatusPowerCycleRequired;
    case kNvmeInvalidFirmwareSlot:
      return kFwStatusInvalidSlot;
    case kNvmeInvalidFirmwareImage:
      return kFwStatusInvalidImage;
    case kNvmeFwNeedsConventionalReset:
      return kFwStatusPowerCycleRequired;
    case kNvmeOverlappingRange:
    case kNvmeInvalidField:
      return kFwStatusInvalidParameter;
    default:
      return kFwStatusError;
  }
}

// RST firmware requests. After the header: 28 = 1, PathId, TargetId, Lun;
// the request block: 32 Version (1), 36 Size (28), 40 Function (1 get info,
// 2 download, 3 activate), 44 Flags, 48 data offset, 52 data length (both
// counted from the start of the buffer); then the function's data:
//  get info: STORAGE_FIRMWARE_INFO_V2 (0 Version 2, 4 Size, 8 UpgradeSupport,
//    9 SlotCount, 10 ActiveSlot, 11 PendingActivateSlot, 12 FirmwareShared,
//    16 ImagePayloadAlignment, 20 ImagePayloadMaxSize, 24 slots of 24 bytes:
//    +0 SlotNumber, +1 ReadOnly, +8 Revision[16])
//  download: 0 Version 2, 4 Size, 8 Offset (64), 16 BufferSize (64),
//    24 Slot, 28 ImageSize, 32 the chunk
//  activate: 0 Version 1, 4 Size 12, 8 SlotToActivate
bool IntelFw(IoctlContext& ctx, std::uint32_t total) {
  DecodedCommand& dc = ctx.dc;
  dc.transport = Transport::kIrst;
  dc.kind = CommandKind::kOther;
  std::uint8_t* b = ctx.sys.data();
  // 56 is the end of the request block (data length at 52, four bytes).
  if (total < 56)
    return Refuse(ctx, kFwStatusInvalidParameter, "request shorter than the request block", total);
  Drive* drive = RstDrive(ctx, b[29]);
  ctx.drive = drive;
  if (!drive) return Fail(ctx, kErrorDevNotExist, "no RST NVMe device at this PathId");
  if (dc.srb.controlCode != kIntelFwCode)
    return Refuse(ctx, kFwStatusIllegalRequest, "unknown control code", total);
  FirmwareRequest& fw = dc.firmware;
  dc.hasFirmware = true;
  // The block's fields are decoded before they are validated, so a refused request still records
  // what it carried.
  fw.version = Get32(b + 32);
  fw.size = Get32(b + 36);
  fw.function = Get32(b + 40);
  fw.flags = Get32(b + 44);
  const std::uint32_t dataOffset = Get32(b + 48);
  const std::uint32_t dataLength = Get32(b + 52);
  // Each known function sets its command kind; any other value stays kOther and is refused further
  // down.
  switch (fw.function) {
    case 1:
      dc.kind = CommandKind::kRstFwGetInfo;
      break;
    case 2:
      dc.kind = CommandKind::kRstFwDownload;
      break;
    case 3:
      dc.kind = CommandKind::kRstFwActivate;
      break;
    default:
      break;
  }
  if (b[28] != 1) return Refuse(ctx, kFwStatusInvalidParameter, "address version byte is not 1", total);
  if (fw.version != 1 || fw.size != 28)
    return Refuse(ctx, kFwStatusInvalidParameter, "request block Version / Size wrong", total);
  // The data must start after the request block and end inside the request.
  if (dataOffset < 56 || static_cast<std::uint64_t>(dataOffset) + dataLength > total)
    return Refuse(ctx, kFwStatusInvalidParameter, "data outside the request", total);
  std::uint8_t* d = b + dataOffset;
  const NvmeModel& n = drive->Config().nvme;
  const bool immediate = n.activationWithoutReset;

  if (fw.function == 1) {
    const int slots = drive->SlotCount();
    // Each slot needs 24 bytes after the 24-byte head. For example, 4 slots need at least 120
    // bytes.
    if (dataLength < 24u + 24u * slots)
      return Refuse(ctx, kFwStatusOutputBufferTooSmall, "data too short for the slot list", total);
    bool failed = false;
    const Fault* f = FaultFor(ctx, kEffectNvme | kEffectSrb, &failed);
    if (failed) return false;
    // Nothing changes on the drive: a fault after it answered looks the same.
    if ((f = Effect(ctx, f)))
      return Refuse(ctx, f->srbReturnCode ? *f->srbReturnCode : kFwStatusDeviceError, "injected fault",
                    total);
    // The whole data area is zeroed first, so revision bytes past a short revision string stay
    // zero. Version 2 and Size 48 are written whatever the slot count.
    std::fill(d, d + dataLength, 0);
    Put32(d, 2);
    Put32(d + 4, 48);
    // UpgradeSupport is set only when the model allows it and bit 2 of oacs is set.
    d[8] = (n.upgradeSupport && (n.oacs & 0x0004)) ? 1 : 0;
    d[9] = static_cast<std::uint8_t>(slots);
    d[10] = static_cast<std::uint8_t>(drive->ActiveSlot());
    // 0xFF stands for no pending slot.
    d[11] = drive->PendingSlot() ? static_cast<std::uint8_t>(*drive->PendingSlot()) : 0xFF;
    d[12] = 1;
    Put32(d + 16, n.imagePayloadAlignment);
    Put32(d + 20, n.imagePayloadMaxSize);
    for (int i = 0; i < slots; ++i) {
      std::uint8_t* s = d + 24 + 24 * i;
      s[0] = static_cast<std::uint8_t>(i + 1);
      // Slots are numbered from 1, only slot 1 can be read-only, and each revision is cut to 16
      // bytes.
      s[1] = (i == 0 && n.slot1ReadOnly) ? 1 : 0;
      const std::string& rev = drive->Slot(i + 1).revision;
      std::copy(rev.begin(), rev.begin() + std::min<std::size_t>(rev.size(), 16), s + 8);
    }
    dc.bytesRequested = dataLength;
    dc.bytesReturned = 24 + 24 * slots;
    SetReturnCode(ctx, kFwStatusSuccess);
    dc.success = true;
    ctx.returned = std::min(total, ctx.outSize);
    return true;
  }

  // Download and activate are turned into a 64-byte admin command that is run on the drive like
  // any NVMe pass-through.
  std::array<std::uint8_t, 64> command{};
  std::span<std::uint8_t> image;
  if (fw.function == 2) {
    if (dataLength < 32)
      return Refuse(ctx, kFwStatusInvalidParameter, "download data shorter than its header", total);
    const std::uint32_t version = Get32(d);
    const std::uint32_t size = Get32(d + 4);
    fw.offset = Get64(d + 8);
    fw.length = Get64(d + 16);
    fw.slot = d[24];
    fw.imageSize = Get32(d + 28);
    if (version != 2 || size < 32)
      return Refuse(ctx, kFwStatusInvalidParameter, "download Version / Size wrong", total);
    // fw.length is 64-bit, so 32 + length cannot wrap here.
    if (fw.length == 0 || 32 + fw.length > dataLength)
      return Refuse(ctx, kFwStatusInvalidParameter, "BufferSize does not fit in the data", total);
    if (fw.length > n.imagePayloadMaxSize)
      return Refuse(ctx, kFwStatusInputBufferTooBig, "BufferSize above the payload maximum", total);
    // Offset and length must be multiples of 4, and the chunk may run up to 3 bytes past ImageSize
    // to pad the last dword. For example, an ImageSize of 1001 allows offset 0 with length 1004.
    if (fw.offset % 4 || fw.length % 4 || fw.offset + fw.length > fw.imageSize + 3ull)
      return Refuse(ctx, kFwStatusInvalidParameter, "Offset / BufferSize inconsistent", total);
    command[0] = 0x11;
    // The dword at byte 40 holds the dword count minus one and the next holds the dword offset.
    // For example, length 4096 at offset 8192 gives 1023 and 2048.
    Put32(command.data() + 40, static_cast<std::uint32_t>(fw.length / 4 - 1));
    Put32(command.data() + 44, static_cast<std::uint32_t>(fw.offset / 4));
    image = std::span<std::uint8_t>(d + 32, fw.length);
    dc.direction = Direction::kToDevice;
    dc.dataToDevice.assign(image.begin(), image.end());
  } else if (fw.function == 3) {
    if (dataLength < 12)
      return Refuse(ctx, kFwStatusInvalidParameter, "activate data shorter than 12 bytes", total);
    const std::uint32_t version = Get32(d);
    const std::uint32_t size = Get32(d + 4);
    fw.slot = d[8];
    if (version != 1 || size < 12)
      return Refuse(ctx, kFwStatusInvalidParameter, "activate Version / Size wrong", total);
    // ca is 3 when the model activates without a reset; otherwise it is 1 with a staged image and
    // 2 without one.
    const std::uint32_t ca = immediate ? 3 : (drive->StagedImage().empty() ? 2 : 1);
    command[0] = 0x10;
    // The slot goes in the low three bits and ca from bit 3 up. For example, slot 2 with ca 1
    // gives 0x0A.
    Put32(command.data() + 40, (fw.slot & 7u) | (ca << 3));
  } else {
    return Refuse(ctx, kFwStatusIllegalRequest, "unknown firmware function", total);
  }
  dc.hasNvme = true;
  dc.nvme = command;
  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectNvme | kEffectSrb, &failed);
  if (failed) return false;
  NvmeResult r;
  if (f) {
    // applied below
  } else if (fw.function == 3 && (fw.slot == 0 || fw.slot > drive->SlotCount())) {
    r = NvmeResult::Error(kNvmeInvalidFirmwareSlot);
    dc.nvmeStatus = r.status;
  } else {
    r = RunNvme(ctx, Transport::kIrst, command, true,
                fw.function == 2 ? Direction::kToDevice : Direction::kNone, image);
  }
  if ((f = Effect(ctx, f))) {
    if (f->srbReturnCode) return Refuse(ctx, *f->srbReturnCode, "injected ReturnCode", total);
    r = NvmeResult::Error(*f->nvmeStatus);
    dc.nvmeStatus = r.status;
  }
  // A download is always judged as immediate, so its success maps to plain success. An activate
  // maps to power-cycle-required unless the model activates immediately.
  const std::uint32_t code = fw.function == 2 ? FwStatusOf(r.status, true) : FwStatusOf(r.status, immediate);
  SetReturnCode(ctx, code);
  dc.success = code == kFwStatusSuccess || code == kFwStatusPowerCycleRequired;
  // The record counts as successful only when the NVMe status itself is success, even if the
  // ReturnCode reads as an acceptable outcome.
  if (r.status != kNvmeSuccess) dc.success = false;
  ctx.returned = std::min(total, ctx.outSize);
  return true;
}

}  // namespace

bool HandleMiniport(IoctlContext& ctx) {
  DecodedCommand& dc = ctx.dc;
  dc.kind = CommandKind::kOther;
  // The input must hold at least the full SRB_IO_CONTROL header before any field is read.
  if (ctx.inSize < off::kSrbSize)
    return Fail(ctx, platform::kErrorInvalidParameter, "input shorter than SRB_IO_CONTROL");
  const std::uint8_t* b = ctx.sys.data();
  dc.hasSrb = true;
  SrbHeader& h = dc.srb;
  h.headerLength = Get32(b + off::kSrbHeaderLength);
  h.signature.assign(reinterpret_cast<const char*>(b + off::kSrbSignature), 8);
  h.timeout = Get32(b + off::kSrbTimeout);
  h.controlCode = Get32(b + off::kSrbControlCode);
  h.length = Get32(b + off::kSrbLength);
  if (h.headerLength != off::kSrbSize) return Fail(ctx, kErrorRevisionMismatch, "HeaderLength is not 28");
  // The sum is 64-bit and checked against the larger buffer, the size of the shared buffer, so the
  // handlers can index up to total safely.
  const std::uint64_t total = static_cast<std::uint64_t>(h.headerLength) + h.length;
  if (total > std::max(ctx.inSize, ctx.outSize))
    return Fail(ctx, platform::kErrorInvalidParameter, "HeaderLength + Length beyond the buffers");
  const std::uint32_t t = static_cast<std::uint32_t>(total);
  bool mini = false, rst = false;
  // Each signature is accepted only when the port has an NVMe drive offering that signature's
  // transport; otherwise the request fails with invalid function.
  for (Drive* d : DrivesOnPort(ctx.sim, ctx.port)) {
    mini |= d->IsNvme() && d->Offers(Transport::kMiniport);
    rst |= d->IsNvme() && d->Offers(Transport::kIrst);
  }
  if (h.signature == "NvmeMini" && mini) return NvmeMini(ctx, t);
  if (h.signature == "IntelNvm" && rst) return IntelNvm(ctx, t);
  if (h.signature == "IntelFw " && rst) return IntelFw(ctx, t);
  return Fail(ctx, platform::kErrorInvalidFunction, "signature not recognised by the port's driver");
}

}  // namespace sim::detail
