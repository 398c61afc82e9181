// The ATA command-level decoder and the SATA translation layer (see
// ata_sat.h).
#include "sim/protocol/ata_sat.h"

#include <algorithm>
#include <vector>

namespace sim::detail {

AtaOutcome RunAta(IoctlContext& ctx, Transport transport, const AtaRegisters& regs, Direction dir,
                  std::span<std::uint8_t> data) {
  AtaCommand cmd;
  cmd.transport = transport;
  cmd.regs = regs;
  cmd.direction = dir;
  cmd.data = data;
  AtaResult r = ctx.drive->ExecuteAta(cmd);
  AtaOutcome o;
  o.error = (r.status & 0x01) != 0;
  o.status = r.status;
  o.errorReg = r.error;
  o.out = r.outRegs ? *r.outRegs : regs;
  o.transferred =
      dir == Direction::kNone ? 0 : cmd.transferred.value_or(static_cast<std::uint32_t>(data.size()));
  if (o.error) o.transferred = 0;
  ctx.dc.ataOut = o.out;
  ctx.dc.ataStatus = o.status;
  ctx.dc.ataError = o.errorReg;
  ctx.dc.success = !o.error;
  return o;
}

AtaExchange ExchangeAta(IoctlContext& ctx, Transport transport, unsigned allowed, const AtaRegisters& regs,
                        Direction dir, std::span<std::uint8_t> data) {
  AtaExchange ex;
  const Fault* f = FaultFor(ctx, allowed, &ex.failed);
  if (ex.failed) return ex;
  ex.outcome.out = regs;
  if (!f) {
    // A read goes to a zeroed buffer first: the caller's sees only what the
    // drive transferred.
    const std::size_t xfer = data.size();
    std::vector<std::uint8_t> buffer;
    std::span<std::uint8_t> span = data;
    if (dir == Direction::kFromDevice) {
      buffer.assign(xfer, 0);
      span = buffer;
    }
    ex.outcome = RunAta(ctx, transport, regs, dir, span);
    if (dir == Direction::kFromDevice && !ex.outcome.error) {
      std::copy(buffer.begin(), buffer.begin() + std::min<std::size_t>(ex.outcome.transferred, xfer),
                data.begin());
      ctx.dc.bytesReturned = ex.outcome.transferred;
    }
  }
  ex.effect = Effect(ctx, f);
  return ex;
}

void ApplyAtaError(IoctlContext& ctx, const Fault& f, AtaOutcome& o) {
  o.error = true;
  o.status = f.ataStatus;
  o.errorReg = *f.ataError;
  o.transferred = 0;
  ctx.dc.ataOut = o.out;
  ctx.dc.ataStatus = o.status;
  ctx.dc.ataError = o.errorReg;
}

namespace {

// ATA PASS-THROUGH results with the returned registers.
// Fixed format: INFORMATION = Error, Status, Device, Count 7:0;
// COMMAND-SPECIFIC INFORMATION = flags, LBA 7:0, 15:8, 23:16.
// Descriptor format: the ATA Status Return descriptor (09h, 12 bytes).
void SetAtaSense(ScsiResult& r, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, const AtaOutcome& o) {
  SetSense(r, key, asc, ascq);
  if (r.format == SenseFormat::kFixed) {
    r.sense[0] |= 0x80;  // VALID: the INFORMATION field holds the ATA registers
    r.sense[3] = o.errorReg;
    r.sense[4] = o.status;
    r.sense[5] = o.out.device;
    r.sense[6] = static_cast<std::uint8_t>(o.out.count);
    r.sense[8] = static_cast<std::uint8_t>((o.out.is48 ? 0x80 : 0) | ((o.out.count >> 8) ? 0x40 : 0) |
                                           ((o.out.lba >> 24) ? 0x20 : 0));
    r.sense[9] = static_cast<std::uint8_t>(o.out.lba);
    r.sense[10] = static_cast<std::uint8_t>(o.out.lba >> 8);
    r.sense[11] = static_cast<std::uint8_t>(o.out.lba >> 16);
    return;
  }
  constexpr std::size_t kDescriptor = 8;
  std::uint8_t* d = r.sense.data() + kDescriptor;
  d[0] = 0x09;  // ATA Status Return
  d[1] = 0x0C;
  d[2] = o.out.is48 ? 0x01 : 0x00;  // EXTEND
  d[3] = o.errorReg;
  d[4] = static_cast<std::uint8_t>(o.out.count >> 8);
  d[5] = static_cast<std::uint8_t>(o.out.count);
  d[6] = static_cast<std::uint8_t>(o.out.lba >> 24);
  d[7] = static_cast<std::uint8_t>(o.out.lba);
  d[8] = static_cast<std::uint8_t>(o.out.lba >> 32);
  d[9] = static_cast<std::uint8_t>(o.out.lba >> 8);
  d[10] = static_cast<std::uint8_t>(o.out.lba >> 40);
  d[11] = static_cast<std::uint8_t>(o.out.lba >> 16);
  d[12] = o.out.device;
  d[13] = o.status;
  r.sense[7] = 14;  // additional sense length: the descriptor
  r.senseLength = static_cast<std::uint8_t>(kDescriptor + 14);
}

}  // namespace

// SCSI ATA PASS-THROUGH (16) 85h and (12) A1h, as a SATA translation layer
// takes them. The transfer the CDB describes must agree with the data
// buffer and its direction.
void SatCommand(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::uint8_t dataIn,
                std::span<std::uint8_t> data, ScsiResult& r) {
  DecodedCommand& dc = ctx.dc;
  dc.transport = Transport::kSat;
  dc.kind = CommandKind::kAtaTaskfile;
  dc.hasSat = true;
  SatFields& s = dc.sat;
  AtaRegisters& regs = dc.ata;
  s.opcode = cdb[0];
  const bool sixteen = cdb[0] == 0x85;
  if (sixteen ? cdb.size() < 16 : cdb.size() < 12) return InvalidField(r, ctx, "CDB length too short");
  s.protocol = (cdb[1] >> 1) & 0x0F;
  s.multipleCount = cdb[1] >> 5;
  const std::uint8_t flags = cdb[2];
  s.ckCond = flags & 0x20;
  s.tType = flags & 0x10;
  s.tDir = flags & 0x08;
  s.bytBlok = flags & 0x04;
  s.tLength = flags & 0x03;
  if (sixteen) {
    s.extend = cdb[1] & 0x01;
    regs.features = cdb[4];
    regs.count = cdb[6];
    regs.lba = cdb[8] | (cdb[10] << 8) | (static_cast<std::uint64_t>(cdb[12]) << 16);
    if (s.extend) {
      regs.features |= cdb[3] << 8;
      regs.count |= cdb[5] << 8;
      regs.lba |= (static_cast<std::uint64_t>(cdb[7]) << 24) | (static_cast<std::uint64_t>(cdb[9]) << 32) |
                  (static_cast<std::uint64_t>(cdb[11]) << 40);
    }
    regs.device = cdb[13];
    regs.command = cdb[14];
    regs.is48 = s.extend;
  } else {
    regs.features = cdb[3];
    regs.count = cdb[4];
    regs.lba = cdb[5] | (cdb[6] << 8) | (static_cast<std::uint64_t>(cdb[7]) << 16);
    regs.device = cdb[8];
    regs.command = cdb[9];
  }
  // Protocols: 3 non-data, 4 PIO data-in, 5 PIO data-out, 6 DMA, 10 UDMA
  // data-in, 11 UDMA data-out, 12 FPDMA. Resets, diagnostics and response
  // information are not carried out by this drive.
  Direction protocolDir;
  switch (s.protocol) {
    case 3:
      protocolDir = Direction::kNone;
      break;
    case 4:
    case 10:
      protocolDir = Direction::kFromDevice;
      break;
    case 5:
    case 11:
      protocolDir = Direction::kToDevice;
      break;
    case 6:
    case 12:
      protocolDir = s.tDir ? Direction::kFromDevice : Direction::kToDevice;
      break;
    default:
      return InvalidField(r, ctx, "ATA PASS-THROUGH protocol not supported");
  }
  if (s.tLength == 3) return InvalidField(r, ctx, "T_LENGTH 3 (TPSIU) not supported");
  const std::uint32_t xfer = static_cast<std::uint32_t>(data.size());
  Direction dir = Direction::kNone;
  if (s.tLength == 0) {
    // No transfer: whatever the protocol names, nothing moves.
    if (xfer != 0) return InvalidField(r, ctx, "data buffer given but T_LENGTH 0");
  } else {
    if (protocolDir == Direction::kNone)
      return InvalidField(r, ctx, "non-data protocol with a transfer length");
    const Direction tdir = s.tDir ? Direction::kFromDevice : Direction::kToDevice;
    if (protocolDir != tdir) return InvalidField(r, ctx, "protocol direction disagrees with T_DIR");
    if (dataIn != 2 && (dataIn == 1) != s.tDir) return InvalidField(r, ctx, "DataIn disagrees with T_DIR");
    std::uint32_t field = s.tLength == 1 ? regs.features : regs.count;
    if (!(sixteen && s.extend)) field &= 0xFF;
    std::uint64_t expected = s.bytBlok ? static_cast<std::uint64_t>(field) * 512 : field;
    // DOWNLOAD MICROCODE counts its blocks in Count 7:0 and LBA 7:0.
    if ((regs.command == 0x92 || regs.command == 0x93) && s.bytBlok)
      expected = static_cast<std::uint64_t>((regs.count & 0xFF) | ((regs.lba & 0xFF) << 8)) * 512;
    if (expected != xfer) return InvalidField(r, ctx, "transfer length disagrees with the CDB");
    dir = tdir;
  }
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(data.begin(), data.end());
  if (dir == Direction::kFromDevice) dc.bytesRequested = xfer;

  AtaExchange ex = ExchangeAta(ctx, Transport::kSat, kEffectAta | kEffectSense, regs, dir, data);
  if (ex.failed) return;
  const Fault* f = ex.effect;
  if (f && f->sense) {
    SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    dc.note = "injected sense";
    dc.success = false;
    return;
  }
  AtaOutcome& o = ex.outcome;
  if (f) ApplyAtaError(ctx, *f, o);
  r.transferred = o.error ? 0 : (dir == Direction::kNone ? 0 : o.transferred);
  if (o.error) {
    // The translation layer reports an ATA error as ABORTED COMMAND with the
    // registers in the sense data.
    SetAtaSense(r, 0x0B, 0x00, 0x00, o);
    dc.success = false;
  } else if (s.ckCond) {
    SetAtaSense(r, 0x01, 0x00, 0x1D, o);  // ATA PASS-THROUGH INFORMATION AVAILABLE
  }
}

}  // namespace sim::detail
