// The SCSI side of a disk as Windows requests reach it: IOCTL_SCSI_GET_ADDRESS,
// IOCTL_SCSI_PASS_THROUGH (_DIRECT), whose CDBs go to the disk's SCSI
// command set (sim/protocol/scsi_commands.h), and IOCTL_ATA_PASS_THROUGH
// (_DIRECT), whose taskfile goes to the ATA decoder (sim/protocol/ata_sat.h).
#include <algorithm>

#include "sim/frontends/windows/windows_requests.h"
#include "sim/protocol/ata_sat.h"
#include "sim/protocol/scsi_commands.h"

namespace sim::detail {

// Answers with an 8-byte SCSI_ADDRESS: a 32-bit Length of 8, then port, path, target and LUN
// bytes. The output size is checked before faults are consulted. A request that is too short fails
// with ERROR_INSUFFICIENT_BUFFER even when a fault is armed.
bool HandleScsiGetAddress(IoctlContext& ctx) {
  ctx.dc.kind = CommandKind::kScsiAddress;
  if (ctx.outSize < 8) return Fail(ctx, platform::kErrorInsufficientBuffer, "SCSI_ADDRESS needs 8 bytes");
  bool failed = false;
  FaultFor(ctx, 0, &failed);  // any effect fails the request; after the drive: the dispatcher's
  if (failed) return false;
  const ScsiAddress a = ctx.drive->Config().EffectiveAddress();
  std::uint8_t* b = ctx.sys.data();
  Put32(b, 8);  // Length
  b[4] = a.port;
  b[5] = a.pathId;
  b[6] = a.targetId;
  b[7] = a.lun;
  ctx.returned = 8;
  ctx.dc.success = true;
  return true;
}

namespace {

// The checks a pass-through request block meets first: input and output at
// least the block's size, its Length field that size.
bool RequestBlockFits(IoctlContext& ctx, std::size_t size) {
  // The three checks run in this order so that each gives its own error. Length must equal the
  // block size of this build's pointer width. For SCSI a 64-bit build needs 56 and a 32-bit build
  // needs 44.
  if (ctx.inSize < size)
    return Fail(ctx, platform::kErrorInvalidParameter, "input shorter than the request block");
  if (Get16(ctx.sys.data()) != size)
    return Fail(ctx, kErrorRevisionMismatch, "Length is not the size of the request block");
  if (ctx.outSize < size)
    return Fail(ctx, platform::kErrorInvalidParameter, "output shorter than the request block");
  return true;
}

// The data buffer of a pass-through request block, named by the field at
// `field`: an address (direct requests; null or misaligned for the adapter
// refused) or an offset past the block into the system buffer (within the
// output for a read, the input otherwise). False when the request failed.
bool RequestData(IoctlContext& ctx, bool direct, std::size_t field, std::size_t blockSize, std::uint32_t xfer,
                 bool fromDevice, std::span<std::uint8_t>* data, std::uint32_t* dataOffset) {
  // Direct requests read DataBuffer as a pointer-sized address. With alignmentMask 3, an address
  // ending in 2 is refused. The span points into the caller's memory and is also kept in
  // ctx.direct.
  if (direct) {
    const std::uintptr_t address = GetPointer(ctx.sys.data() + field);
    if (address == 0) return Fail(ctx, kErrorNoAccess, "null DataBuffer");
    if (address & ctx.drive->Config().alignmentMask)
      return Fail(ctx, platform::kErrorInvalidParameter, "DataBuffer not aligned for the adapter");
    *data = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(address), xfer);
    ctx.direct = *data;
    return true;
  }
  // Buffered requests read the field as an offset into the system buffer. The area must start past
  // the block and end within the output for reads, or within the input otherwise. Example for
  // 64-bit SCSI: offset 56 with xfer 512 needs a limit of at least 568.
  const std::uintptr_t offset = GetPointer(ctx.sys.data() + field);
  const std::uint32_t limit = fromDevice ? ctx.outSize : ctx.inSize;
  if (offset < blockSize || offset + xfer > limit)
    return Fail(ctx, platform::kErrorInvalidParameter, "DataBufferOffset outside the buffer");
  *dataOffset = static_cast<std::uint32_t>(offset);
  *data = std::span<std::uint8_t>(ctx.sys.data() + offset, xfer);
  return true;
}

}  // namespace

bool HandleScsiPassThrough(IoctlContext& ctx, bool direct) {
  const ScsiPassThroughLayout& L = kScsiLayout;
  ctx.dc.kind = CommandKind::kScsiCdb;
  if (!RequestBlockFits(ctx, L.size)) return false;
  std::uint8_t* b = ctx.sys.data();
  const std::uint8_t cdbLength = b[6];
  const std::uint8_t senseLength = b[7];
  const std::uint8_t dataIn = b[8];
  const std::uint32_t xfer = Get32(b + 12);
  const std::uint32_t timeout = Get32(b + 16);
  const std::uint32_t senseOffset = Get32(b + L.senseInfoOffset);
  // The CDB is recorded, clamped to 16 bytes, before CdbLength is checked, so a rejected request
  // still shows what it carried.
  ctx.dc.cdb.assign(b + L.cdb, b + L.cdb + std::min<std::uint8_t>(cdbLength, 16));
  if (cdbLength == 0 || cdbLength > 16)
    return Fail(ctx, platform::kErrorInvalidParameter, "CdbLength out of range");
  if (dataIn > 2) return Fail(ctx, platform::kErrorInvalidParameter, "DataIn out of range");
  // TimeOutValue is in seconds and must be between 1 and 108000.
  if (timeout == 0 || timeout > 108000)
    return Fail(ctx, platform::kErrorInvalidParameter, "TimeOutValue out of range");
  // The sense area is checked only when SenseInfoLength is nonzero. It must lie past the block and
  // within the output. The sum is taken in 64 bits so it cannot wrap.
  if (senseLength &&
      (senseOffset < L.size || static_cast<std::uint64_t>(senseOffset) + senseLength > ctx.outSize))
    return Fail(ctx, platform::kErrorInvalidParameter, "sense area outside the output buffer");
  if (xfer > ctx.drive->Config().maxTransferBytes)
    return Fail(ctx, platform::kErrorInvalidParameter, "transfer longer than the adapter allows");
  std::span<std::uint8_t> data;
  std::uint32_t dataOffset = 0;
  // DataIn 1 means a read from the device. A zero transfer length skips the buffer checks and
  // passes an empty span.
  if (xfer && !RequestData(ctx, direct, L.data, L.size, xfer, dataIn == 1, &data, &dataOffset)) return false;
  ScsiResult r;
  const std::vector<std::uint8_t> cdb(b + L.cdb, b + L.cdb + cdbLength);
  ExecuteScsiCommand(ctx, ScsiProfile{}, cdb, dataIn, data, r);
  // If execution set ctx.error, the request fails with that error and the block is left unwritten.
  if (ctx.error) return false;  // an injected Windows error
  b = ctx.sys.data();
  // ScsiStatus and DataTransferLength are rewritten with the outcome. DataTransferLength becomes
  // the byte count actually moved.
  b[2] = r.status;
  Put32(b + 12, r.transferred);
  ctx.dc.scsiStatus = r.status;
  std::uint32_t returned = static_cast<std::uint32_t>(L.size);
  // On a nonzero status, sense is copied up to the smaller of the caller's room and the sense
  // produced. SenseInfoLength becomes that count. Example: offset 56, room 32, 18 produced gives n
  // 18 and returned 74.
  if (r.status != 0) {
    ctx.dc.senseKey = r.key;
    ctx.dc.asc = r.asc;
    ctx.dc.ascq = r.ascq;
    ctx.dc.success = false;
    const std::uint8_t n = std::min(senseLength, r.senseLength);
    std::copy(r.sense.begin(), r.sense.begin() + n, b + senseOffset);
    b[7] = n;
    if (n) returned = senseOffset + n;
  } else {
    b[7] = 0;
  }
  // Buffered reads extend the returned count to the end of the data. Example: offset 88 with 512
  // bytes transferred gives 600.
  if (!direct && dataIn == 1 && xfer) returned = std::max(returned, dataOffset + r.transferred);
  ctx.returned = returned;
  return true;
}

// NVMe disks and disks not offering ATA are refused before the block itself is checked.
bool HandleAtaPassThrough(IoctlContext& ctx, bool direct) {
  const AtaPassThroughLayout& L = kAtaLayout;
  DecodedCommand& dc = ctx.dc;
  dc.kind = CommandKind::kAtaTaskfile;
  dc.transport = Transport::kAta;
  Drive& d = *ctx.drive;
  if (d.IsNvme() || !d.Offers(Transport::kAta))
    return Fail(ctx, platform::kErrorInvalidFunction, "ATA pass-through not served by this disk");
  if (!RequestBlockFits(ctx, L.size)) return false;
  std::uint8_t* b = ctx.sys.data();
  const std::uint16_t flags = Get16(b + 2);
  const std::uint32_t xfer = Get32(b + 8);
  dc.ataFlags = flags;
  constexpr std::uint16_t kDataIn = 0x02, kDataOut = 0x04, k48 = 0x08;
  // A request may flag at most one direction. A nonzero length requires one flag.
  if ((flags & (kDataIn | kDataOut)) == (kDataIn | kDataOut))
    return Fail(ctx, platform::kErrorInvalidParameter, "both data directions flagged");
  if (xfer && !(flags & (kDataIn | kDataOut)))
    return Fail(ctx, platform::kErrorInvalidParameter, "data length without a direction flag");
  if (xfer > d.Config().maxTransferBytes)
    return Fail(ctx, platform::kErrorInvalidParameter, "transfer longer than the adapter allows");
  std::uint8_t* prev = b + L.previousTaskFile;
  std::uint8_t* cur = b + L.currentTaskFile;
  AtaRegisters& regs = dc.ata;
  // Current taskfile bytes are, in order: Features, Count, LBA low, mid, high, Device, Command.
  regs.features = cur[0];
  regs.count = cur[1];
  regs.lba = cur[2] | (cur[3] << 8) | (static_cast<std::uint64_t>(cur[4]) << 16);
  regs.device = cur[5];
  regs.command = cur[6];
  // For 48-bit commands the previous taskfile supplies the high bytes. With current LBA bytes
  // 10h,20h,30h and previous 40h,50h,60h, the LBA is 605040302010h.
  if (flags & k48) {
    regs.is48 = true;
    regs.features |= prev[0] << 8;
    regs.count |= prev[1] << 8;
    regs.lba |= (static_cast<std::uint64_t>(prev[2]) << 24) | (static_cast<std::uint64_t>(prev[3]) << 32) |
                (static_cast<std::uint64_t>(prev[4]) << 40);
  }
  // A zero length means no data phase even when a direction flag is set.
  const Direction dir =
      xfer == 0 ? Direction::kNone : (flags & kDataIn ? Direction::kFromDevice : Direction::kToDevice);
  std::span<std::uint8_t> data;
  std::uint32_t dataOffset = 0;
  if (xfer &&
      !RequestData(ctx, direct, L.data, L.size, xfer, dir == Direction::kFromDevice, &data, &dataOffset))
    return false;
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(data.begin(), data.end());
  if (dir == Direction::kFromDevice) dc.bytesRequested = xfer;

  // When ex.failed is set the request has already failed, and the block is left untouched.
  AtaExchange ex = ExchangeAta(ctx, Transport::kAta, kEffectAta, regs, dir, data);
  if (ex.failed) return false;
  AtaOutcome& o = ex.outcome;
  if (ex.effect) ApplyAtaError(ctx, *ex.effect, o);
  // Returned registers: Error in the features position, Status in the command position.
  b = ctx.sys.data();
  cur = b + L.currentTaskFile;
  prev = b + L.previousTaskFile;
  cur[0] = o.errorReg;
  cur[1] = static_cast<std::uint8_t>(o.out.count);
  cur[2] = static_cast<std::uint8_t>(o.out.lba);
  cur[3] = static_cast<std::uint8_t>(o.out.lba >> 8);
  cur[4] = static_cast<std::uint8_t>(o.out.lba >> 16);
  cur[5] = o.out.device;
  cur[6] = o.status;
  // In 48-bit mode the high count and LBA bytes go back into the previous taskfile. Byte 0 of the
  // previous taskfile is not rewritten.
  if (flags & k48) {
    prev[1] = static_cast<std::uint8_t>(o.out.count >> 8);
    prev[2] = static_cast<std::uint8_t>(o.out.lba >> 24);
    prev[3] = static_cast<std::uint8_t>(o.out.lba >> 32);
    prev[4] = static_cast<std::uint8_t>(o.out.lba >> 40);
  }
  Put32(b + 8, o.transferred);
  // An ATA error still completes the IOCTL successfully. The error shows only in the returned
  // Status and Error registers and in the record.
  dc.success = !o.error;
  std::uint32_t returned = static_cast<std::uint32_t>(L.size);
  // Buffered reads return through the end of the transferred data. Everything else returns just
  // the block.
  if (!direct && dir == Direction::kFromDevice) returned = std::max(returned, dataOffset + o.transferred);
  ctx.returned = returned;
  return true;
}

}  // namespace sim::detail
