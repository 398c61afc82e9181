// The SCSI side of a disk: IOCTL_SCSI_GET_ADDRESS, IOCTL_SCSI_PASS_THROUGH
// (_DIRECT) and the CDBs behind them: ATA PASS-THROUGH (12/16) answered by
// a SATA drive's translation layer, the USB bridge's NVMe tunnel, INQUIRY
// and TEST UNIT READY.
#include <algorithm>

#include "sim/sim_internal.h"

namespace sim::detail {
namespace {

// The SCSI side of one CDB: its status, 18 bytes of fixed-format sense, and the count later
// written to DataTransferLength.
struct ScsiResult {
  std::uint8_t status = 0;  // 0 GOOD, 2 CHECK CONDITION
  std::array<std::uint8_t, 18> sense{};
  std::uint32_t transferred = 0;
};

// Fixed-format sense data.
void SetSense(ScsiResult& r, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  // Response code 0x70 with an additional length of 10, 18 bytes in all. The array is cleared
  // first, so a later sense fully replaces an earlier one.
  r.status = 2;
  r.sense.fill(0);
  r.sense[0] = 0x70;
  r.sense[2] = key & 0x0F;
  r.sense[7] = 10;
  r.sense[12] = asc;
  r.sense[13] = ascq;
}

// ATA PASS-THROUGH results in fixed format: INFORMATION = Error, Status,
// Device, Count 7:0; COMMAND-SPECIFIC INFORMATION = flags, LBA 7:0, 15:8, 23:16.
void SetAtaSense(ScsiResult& r, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, const AtaOutcome& o) {
  // Byte 8 holds flags: 0x80 for a 48-bit command, 0x40 when Count 15:8 is nonzero, and 0x20 when
  // the LBA above bit 23 is nonzero. For example, count 0x0110 stores 0x10 in byte 6 and sets
  // 0x40; the upper bytes themselves are not stored.
  SetSense(r, key, asc, ascq);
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
}

// ILLEGAL REQUEST, INVALID FIELD IN CDB (05/24/00). The IOCTL still succeeds; the caller sees
// CHECK CONDITION and the note explains the reason in the log.
void InvalidField(ScsiResult& r, IoctlContext& ctx, const char* note) {
  SetSense(r, 0x05, 0x24, 0x00);
  ctx.dc.note = note;
}

// SCSI ATA PASS-THROUGH (16) 85h and (12) A1h, as a SATA translation layer
// takes them. The transfer the CDB describes must agree with the data
// buffer and its direction.
void SatCommand(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::uint8_t dataIn,
                std::span<std::uint8_t> data, ScsiResult& r) {
  // The transport, kind and SAT fields are filled in before any check, so even a rejected CDB is
  // logged with what was decoded. cdb[0] is safe to read because the pass-through handler refuses
  // a CdbLength of 0.
  DecodedCommand& dc = ctx.dc;
  dc.transport = Transport::kSat;
  dc.kind = CommandKind::kAtaTaskfile;
  dc.hasSat = true;
  SatFields& s = dc.sat;
  AtaRegisters& regs = dc.ata;
  s.opcode = cdb[0];
  const bool sixteen = cdb[0] == 0x85;
  if (sixteen ? cdb.size() < 16 : cdb.size() < 12) return InvalidField(r, ctx, "CDB length too short");
  // PROTOCOL is byte 1 bits 4:1 and MULTIPLE_COUNT bits 7:5. Byte 2 carries CK_COND, T_TYPE,
  // T_DIR, BYT_BLOK and T_LENGTH.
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
    // The 16-byte form keeps low register bytes at 4, 6, 8, 10 and 12, and high bytes at 3, 5, 7,
    // 9 and 11, used only with EXTEND. For example, cdb[8]=0x34 and cdb[10]=0x12 give LBA 0x1234.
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
    // The 12-byte form has only 28-bit fields and leaves is48 at its default.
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
  // T_LENGTH 0 requires an empty data buffer whatever the protocol.
  if (s.tLength == 0) {
    // No transfer: whatever the protocol names, nothing moves.
    if (xfer != 0) return InvalidField(r, ctx, "data buffer given but T_LENGTH 0");
  } else {
    if (protocolDir == Direction::kNone)
      return InvalidField(r, ctx, "non-data protocol with a transfer length");
    const Direction tdir = s.tDir ? Direction::kFromDevice : Direction::kToDevice;
    if (protocolDir != tdir) return InvalidField(r, ctx, "protocol direction disagrees with T_DIR");
    // DataIn 2 is accepted with either T_DIR. Otherwise DataIn 1 must come with T_DIR set, and
    // DataIn 0 with it clear.
    if (dataIn != 2 && (dataIn == 1) != s.tDir) return InvalidField(r, ctx, "DataIn disagrees with T_DIR");
    // T_LENGTH 1 takes the length from Features and 2 from Count, 16 bits only in the 16-byte CDB
    // with EXTEND. BYT_BLOK counts 512-byte blocks, so Count 8 means 4096 bytes.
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

  bool failed = false;
  // Pre-drive faults may answer with ATA registers or sense data. A Windows error or any other
  // effect fails the IOCTL inside FaultFor.
  const Fault* f = FaultFor(ctx, kEffectAta | kEffectSense, &failed);
  if (failed) return;
  AtaOutcome o;
  o.out = regs;
  // The drive runs only when no pre-drive fault fired. Reads land in a zeroed scratch buffer,
  // copied back only on success, so a failed read leaves the caller's buffer untouched.
  if (!f) {
    std::vector<std::uint8_t> buffer;
    std::span<std::uint8_t> span = data;
    if (dir == Direction::kFromDevice) {
      buffer.assign(xfer, 0);
      span = buffer;
    }
    o = RunAta(ctx, Transport::kSat, regs, dir, span);
    if (dir == Direction::kFromDevice && !o.error) {
      std::copy(buffer.begin(), buffer.begin() + std::min<std::size_t>(o.transferred, xfer), data.begin());
      dc.bytesReturned = o.transferred;
    }
  }
  f = Effect(ctx, f);
  // A sense effect takes precedence over an ATA error and skips the register report.
  if (f && f->sense) {
    SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    dc.note = "injected sense";
    dc.success = false;
    return;
  }
  // An injected ATA error replaces the status and error registers. The output registers stay as
  // the drive left them, or as the command's own registers if the drive never ran.
  if (f) {
    o.error = true;
    o.status = f->ataStatus;
    o.errorReg = *f->ataError;
    dc.ataStatus = o.status;
    dc.ataError = o.errorReg;
    dc.ataOut = o.out;
  }
  // An error or a non-data command reports nothing transferred.
  r.transferred = o.error ? 0 : (dir == Direction::kNone ? 0 : o.transferred);
  // With CK_COND on a success, RECOVERED ERROR 00/1D still returns the registers. Both paths give
  // CHECK CONDITION.
  if (o.error) {
    // The translation layer reports an ATA error as ABORTED COMMAND with the
    // registers in the sense data.
    SetAtaSense(r, 0x0B, 0x00, 0x00, o);
    dc.success = false;
  } else if (s.ckCond) {
    SetAtaSense(r, 0x01, 0x00, 0x1D, o);  // ATA PASS-THROUGH INFORMATION AVAILABLE
  }
}

// The USB bridge's NVMe tunnel: vendor CDB A1h, byte 1 = admin flag (bit 7)
// and phase (bits 3:0), bytes 3-5 = transfer length (big-endian).
void BridgeCommand(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::uint8_t dataIn,
                   std::span<std::uint8_t> data, ScsiResult& r) {
  // A bridge exchange has three steps. Phase 0 stores a 64-byte NVMe command, taken from bytes
  // 8-71 of a 512-byte block that starts with "NVME". Phase 1, 2 or 3 runs it and moves its data.
  // Phase F returns the completion. The per-drive BridgeState carries the command between the
  // steps, and an out-of-order phase gets a command sequence error (05/2C/00).
  DecodedCommand& dc = ctx.dc;
  Drive::BridgeState& st = ctx.drive->Bridge();
  dc.transport = Transport::kBridge;
  dc.kind = CommandKind::kScsiCdb;
  if (cdb.size() < 6) return InvalidField(r, ctx, "bridge CDB too short");
  const bool admin = cdb[1] & 0x80;
  const int phase = cdb[1] & 0x0F;
  dc.bridgePhase = phase;
  // Bits 6:4 of byte 1, all of byte 2, and every byte from 6 onward must be zero.
  bool reservedSet = (cdb[1] & 0x70) != 0 || cdb[2] != 0;
  for (std::size_t i = 6; i < cdb.size(); ++i) reservedSet |= cdb[i] != 0;
  if (reservedSet) return InvalidField(r, ctx, "reserved bridge CDB bits set");
  // Big-endian, e.g. bytes 00 02 00 give 512, which must equal the buffer.
  const std::uint32_t length = (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
  const std::uint32_t xfer = static_cast<std::uint32_t>(data.size());
  if (length != xfer) return InvalidField(r, ctx, "bridge transfer length disagrees with the data buffer");

  if (phase == 0x0) {  // command block to the bridge
    if (xfer != 512 || dataIn != 0) return InvalidField(r, ctx, "bridge command phase needs 512 bytes out");
    dc.direction = Direction::kToDevice;
    dc.dataToDevice.assign(data.begin(), data.end());
    bool failed = false;
    const Fault* f = FaultFor(ctx, kEffectSense, &failed);
    if (failed) return;
    // Under a pre-drive fault the block is not stored and the bridge state is left as it was.
    if (!f) {
      if (std::memcmp(data.data(), "NVME", 4) != 0) {
        SetSense(r, 0x05, 0x26, 0x00);  // invalid field in parameter list
        dc.note = "bridge command block without \"NVME\"";
        return;
      }
      // A new command block replaces any earlier command at any stage, clears the stored result
      // and waits for a data phase.
      std::copy(data.begin() + 8, data.begin() + 72, st.command.begin());
      st.admin = admin;
      st.stage = Drive::BridgeState::Stage::kCommand;
      st.result = {};
    }
    if ((f = Effect(ctx, f))) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    r.transferred = xfer;
    dc.success = true;
    return;
  }
  if (phase == 0xF) {  // completion block from the bridge
    if (xfer != 512 || dataIn != 1) return InvalidField(r, ctx, "bridge completion phase needs 512 bytes in");
    dc.direction = Direction::kFromDevice;
    dc.bytesRequested = xfer;
    // A completion can be read only after a data phase has run the stored command.
    if (st.stage != Drive::BridgeState::Stage::kDone) {
      SetSense(r, 0x05, 0x2C, 0x00);  // command sequence error
      dc.note = "bridge completion without an executed command";
      return;
    }
    bool failed = false;
    const Fault* f = FaultFor(ctx, kEffectSense, &failed);
    if (failed) return;
    // The completion block holds "NVME" at 0, DW0 at 8, DW1 at 12 and DW3 at 20, with all other
    // bytes zero. Returning to idle means a second read of the same completion gets a sequence
    // error.
    if (!f) {
      std::fill(data.begin(), data.end(), 0);
      std::memcpy(data.data(), "NVME", 4);
      Put32(data.data() + 8, st.result.dw0);
      Put32(data.data() + 12, st.result.dw1);
      Put32(data.data() + 20, CompletionDw3(st.command, st.result.status));
      st.stage = Drive::BridgeState::Stage::kIdle;
    }
    if ((f = Effect(ctx, f))) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    r.transferred = xfer;
    dc.bytesReturned = xfer;
    dc.success = true;
    return;
  }
  if (phase != 0x1 && phase != 0x2 && phase != 0x3) return InvalidField(r, ctx, "unknown bridge phase");

  // Data / no-data phase: the NVMe command runs now.
  dc.hasNvme = true;
  // The stored command is logged even when the sequence check below rejects the phase, so such a
  // log entry shows whatever the bridge last stored.
  dc.nvme = st.command;
  dc.kind = st.admin ? CommandKind::kNvmeAdmin : CommandKind::kNvmeNvm;
  if (st.stage != Drive::BridgeState::Stage::kCommand) {
    SetSense(r, 0x05, 0x2C, 0x00);
    dc.note = "bridge data phase without a command block";
    return;
  }
  bool bidirectional = false;
  // For example, opcode 0x06 has low bits 10b, data from the device, so it needs phase 2 with
  // DataIn 1.
  const Direction opDir = NvmeOpcodeDirection(st.command[0], &bidirectional);
  Direction dir = Direction::kNone;
  if (phase == 0x1) {
    if (xfer != 0) return InvalidField(r, ctx, "bridge no-data phase with a transfer");
  } else if (phase == 0x2) {
    if (dataIn != 1) return InvalidField(r, ctx, "bridge data-in phase without DataIn");
    dir = Direction::kFromDevice;
  } else {
    if (dataIn != 0) return InvalidField(r, ctx, "bridge data-out phase without DataOut");
    dir = Direction::kToDevice;
  }
  // Opcodes with both direction bits set are always refused. Otherwise the phase's direction must
  // be the opcode's direction.
  if (bidirectional || (dir != opDir && !(dir == Direction::kNone && xfer == 0 && opDir == Direction::kNone)))
    return InvalidField(r, ctx, "bridge phase disagrees with the opcode's data direction");
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(data.begin(), data.end());
  if (dir == Direction::kFromDevice) dc.bytesRequested = xfer;
  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectNvme | kEffectSense, &failed);
  if (failed) return;
  // A pre-drive sense fault leaves the stage at kCommand, so the same command can still be run by
  // another data phase.
  if (f && f->sense) {
    SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    return;
  }
  NvmeResult result;
  // Under a pre-drive NVMe-status fault, the drive does not run and the stored result starts out
  // default.
  if (!f) {
    std::vector<std::uint8_t> buffer;
    std::span<std::uint8_t> span = data;
    if (dir == Direction::kFromDevice) {
      buffer.assign(xfer, 0);
      span = buffer;
    }
    result = RunNvme(ctx, Transport::kBridge, st.command, st.admin, dir, span);
    // The whole scratch buffer is copied back and counted as returned, whatever the command itself
    // moved.
    if (dir == Direction::kFromDevice) {
      std::copy(buffer.begin(), buffer.end(), data.begin());
      dc.bytesReturned = xfer;
    }
  }
  // The command ran (or was refused by the fault): its completion waits.
  st.stage = Drive::BridgeState::Stage::kDone;
  st.result = result;
  // An injected NVMe status becomes the stored result, so it shows up in the phase F completion
  // while this CDB completes with GOOD. A sense effect here leaves the drive's own result stored.
  if ((f = Effect(ctx, f))) {
    if (f->sense) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    result = NvmeResult::Error(*f->nvmeStatus);
    dc.nvmeStatus = result.status;
    st.result = result;
  }
  r.transferred = xfer;
  dc.success = result.status == kNvmeSuccess;
}

// EVPD page 00h lists pages 00h and 80h. Page 80h returns the configured serial, with its length
// in byte 3, e.g. 20 characters give 24 bytes. The standard answer is 36 bytes: vendor "ATA" or
// "NVMe" at 8, 16 model characters at 16, and 4 revision characters at 32, all space-padded. The
// copy stops at the smallest of the answer, the allocation length in bytes 3-4, and the buffer,
// e.g. an allocation of 5 returns 5 bytes.
void Inquiry(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
             ScsiResult& r) {
  Drive& d = *ctx.drive;
  if (cdb.size() < 6) return InvalidField(r, ctx, "INQUIRY CDB too short");
  const std::uint32_t alloc = (cdb[3] << 8) | cdb[4];
  std::vector<std::uint8_t> answer;
  if (cdb[1] & 0x01) {
    if (cdb[2] == 0x00) {
      answer = {0x00, 0x00, 0x00, 0x02, 0x00, 0x80};
    } else if (cdb[2] == 0x80) {
      answer = {0x00, 0x80, 0x00, 0x00};
      for (char c : d.Config().serial) answer.push_back(static_cast<std::uint8_t>(c));
      answer[3] = static_cast<std::uint8_t>(answer.size() - 4);
    } else {
      return InvalidField(r, ctx, "vital product data page not supported");
    }
  } else {
    if (cdb[2] != 0) return InvalidField(r, ctx, "page code without EVPD");
    answer.assign(36, ' ');
    answer[0] = 0x00;
    answer[1] = 0x00;
    answer[2] = 0x06;
    answer[3] = 0x02;
    answer[4] = 31;
    answer[5] = answer[6] = answer[7] = 0;
    const std::string vendor = d.IsNvme() ? "NVMe" : "ATA";
    for (std::size_t i = 0; i < vendor.size(); ++i) answer[8 + i] = static_cast<std::uint8_t>(vendor[i]);
    const std::string& model = d.Config().model;
    for (std::size_t i = 0; i < 16 && i < model.size(); ++i)
      answer[16 + i] = static_cast<std::uint8_t>(model[i]);
    const std::string rev = d.FirmwareRevision();
    for (std::size_t i = 0; i < 4 && i < rev.size(); ++i) answer[32 + i] = static_cast<std::uint8_t>(rev[i]);
  }
  const std::size_t n = std::min<std::size_t>({answer.size(), alloc, data.size()});
  std::copy(answer.begin(), answer.begin() + n, data.begin());
  r.transferred = static_cast<std::uint32_t>(n);
  ctx.dc.bytesReturned = r.transferred;
  ctx.dc.success = true;
}

void ExecuteCdb(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::uint8_t dataIn,
                std::span<std::uint8_t> data, ScsiResult& r) {
  // A1h goes to the bridge only for an NVMe drive offering it. A1h and 85h go to SAT only for a
  // non-NVMe drive offering SAT. A1h on an NVMe drive without the bridge falls through to an
  // unsupported operation code.
  Drive& d = *ctx.drive;
  ctx.dc.cdb.assign(cdb.begin(), cdb.end());
  ctx.dc.kind = CommandKind::kScsiCdb;
  const std::uint8_t op = cdb[0];
  if (op == 0xA1 && d.IsNvme() && d.Offers(Transport::kBridge))
    return BridgeCommand(ctx, cdb, dataIn, data, r);
  if ((op == 0x85 || op == 0xA1) && !d.IsNvme() && d.Offers(Transport::kSat))
    return SatCommand(ctx, cdb, dataIn, data, r);
  if (op == 0x12 || op == 0x00) {
    bool failed = false;
    // Only sense effects pass FaultFor here, so a returned fault always carries sense data.
    const Fault* f = FaultFor(ctx, kEffectSense, &failed);
    if (failed) return;
    if (f) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    if (op == 0x12) {
      if (dataIn != 1) return InvalidField(r, ctx, "INQUIRY without DataIn");
      ctx.dc.direction = Direction::kFromDevice;
      ctx.dc.bytesRequested = static_cast<std::uint32_t>(data.size());
      Inquiry(ctx, cdb, data, r);
    } else if (!data.empty()) {
      return InvalidField(r, ctx, "TEST UNIT READY with data");
    } else {
      ctx.dc.success = true;
    }
    // An after-drive result from Effect replaces the answer with its sense data and a transfer of
    // zero.
    if ((f = Effect(ctx, nullptr))) {
      r.transferred = 0;
      ctx.dc.success = false;
      SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    }
    return;
  }
  SetSense(r, 0x05, 0x20, 0x00);  // invalid command operation code
  ctx.dc.note = "operation code not supported by this device";
}

}  // namespace

// The CID is little-endian in command bytes 2-3, bit 16 is the phase tag, and the 15-bit status
// sits from bit 17. For example, CID 5 with status 0 gives 0x00010005, and with status 2 gives
// 0x00050005.
std::uint32_t CompletionDw3(const std::array<std::uint8_t, 64>& command, std::uint16_t status) {
  const std::uint32_t cid = command[2] | (command[3] << 8);
  return (static_cast<std::uint32_t>(status & 0x7FFF) << 17) | (1u << 16) | cid;
}

Direction NvmeOpcodeDirection(std::uint8_t opcode, bool* bidirectional) {
  // Opcode bits 1:0: 01 is data to the device, 10 is data from it, and 00 is none. 11 is reported
  // as none with *bidirectional set.
  if (bidirectional) *bidirectional = (opcode & 3) == 3;
  switch (opcode & 3) {
    case 1:
      return Direction::kToDevice;
    case 2:
      return Direction::kFromDevice;
    default:
      return Direction::kNone;
  }
}

AtaOutcome RunAta(IoctlContext& ctx, Transport transport, const AtaRegisters& regs, Direction dir,
                  std::span<std::uint8_t> data) {
  AtaCommand cmd;
  cmd.transport = transport;
  cmd.regs = regs;
  cmd.direction = dir;
  cmd.data = data;
  AtaResult r = ctx.drive->ExecuteAta(cmd);
  AtaOutcome o;
  // The ERR bit, bit 0 of Status, decides failure. The drive may omit its output registers, and
  // then the command's own are reported.
  o.error = (r.status & 0x01) != 0;
  o.status = r.status;
  o.errorReg = r.error;
  o.out = r.outRegs ? *r.outRegs : regs;
  // When the drive does not report a count, the whole buffer is taken as moved. A non-data command
  // or an error counts zero.
  o.transferred =
      dir == Direction::kNone ? 0 : cmd.transferred.value_or(static_cast<std::uint32_t>(data.size()));
  if (o.error) o.transferred = 0;
  ctx.dc.ataOut = o.out;
  ctx.dc.ataStatus = o.status;
  ctx.dc.ataError = o.errorReg;
  ctx.dc.success = !o.error;
  return o;
}

NvmeResult RunNvme(IoctlContext& ctx, Transport transport, const std::array<std::uint8_t, 64>& command,
                   bool admin, Direction dir, std::span<std::uint8_t> data) {
  NvmeCommand cmd;
  cmd.transport = transport;
  cmd.admin = admin;
  cmd.raw = command;
  cmd.direction = dir;
  cmd.data = data;
  // The status and DW0 are logged, and success means exactly kNvmeSuccess.
  NvmeResult r = ctx.drive->ExecuteNvme(cmd);
  ctx.dc.nvmeStatus = r.status;
  ctx.dc.nvmeDw0 = r.dw0;
  ctx.dc.success = r.status == kNvmeSuccess;
  return r;
}

bool HandleScsiGetAddress(IoctlContext& ctx) {
  ctx.dc.kind = CommandKind::kScsiAddress;
  // SCSI_ADDRESS is Length, PortNumber, PathId, TargetId and Lun. A short output buffer fails
  // before the fault lookup, which the dispatcher then performs.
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

bool HandleScsiPassThrough(IoctlContext& ctx, bool direct) {
  const ScsiPassThroughLayout& L = kScsiLayout;
  ctx.dc.kind = CommandKind::kScsiCdb;
  // Header fields: CdbLength at 6, SenseInfoLength at 7, DataIn at 8, DataTransferLength at 12 and
  // TimeOutValue at 16. Each failed check is an IOCTL failure, not a SCSI status.
  if (ctx.inSize < L.size)
    return Fail(ctx, platform::kErrorInvalidParameter, "input shorter than the request block");
  std::uint8_t* b = ctx.sys.data();
  if (Get16(b) != L.size)
    return Fail(ctx, kErrorRevisionMismatch, "Length is not the size of the request block");
  if (ctx.outSize < L.size)
    return Fail(ctx, platform::kErrorInvalidParameter, "output shorter than the request block");
  const std::uint8_t cdbLength = b[6];
  const std::uint8_t senseLength = b[7];
  const std::uint8_t dataIn = b[8];
  const std::uint32_t xfer = Get32(b + 12);
  const std::uint32_t timeout = Get32(b + 16);
  const std::uint32_t senseOffset = Get32(b + L.senseInfoOffset);
  // Up to 16 CDB bytes are logged before CdbLength is checked, so an invalid request still shows
  // its bytes.
  ctx.dc.cdb.assign(b + L.cdb, b + L.cdb + std::min<std::uint8_t>(cdbLength, 16));
  if (cdbLength == 0 || cdbLength > 16)
    return Fail(ctx, platform::kErrorInvalidParameter, "CdbLength out of range");
  if (dataIn > 2) return Fail(ctx, platform::kErrorInvalidParameter, "DataIn out of range");
  // TimeOutValue must lie between 1 and 108000.
  if (timeout == 0 || timeout > 108000)
    return Fail(ctx, platform::kErrorInvalidParameter, "TimeOutValue out of range");
  // The sense area must start after the request block and end inside the output buffer.
  if (senseLength &&
      (senseOffset < L.size || static_cast<std::uint64_t>(senseOffset) + senseLength > ctx.outSize))
    return Fail(ctx, platform::kErrorInvalidParameter, "sense area outside the output buffer");
  if (xfer > ctx.drive->Config().maxTransferBytes)
    return Fail(ctx, platform::kErrorInvalidParameter, "transfer longer than the adapter allows");
  std::span<std::uint8_t> data;
  std::uint32_t dataOffset = 0;
  if (xfer) {
    // A direct buffer is caller memory at a nonzero address with no bits under the alignment mask,
    // e.g. mask 3 refuses an address ending in 2. A buffered offset counts from the block's start
    // and must fit the output buffer for reads, or the input buffer otherwise.
    if (direct) {
      const std::uintptr_t address = GetPointer(b + L.data);
      if (address == 0) return Fail(ctx, kErrorNoAccess, "null DataBuffer");
      if (address & ctx.drive->Config().alignmentMask)
        return Fail(ctx, platform::kErrorInvalidParameter, "DataBuffer not aligned for the adapter");
      data = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(address), xfer);
      ctx.direct = data;
    } else {
      const std::uintptr_t offset = GetPointer(b + L.data);
      const std::uint32_t limit = dataIn == 1 ? ctx.outSize : ctx.inSize;
      if (offset < L.size || offset + xfer > limit)
        return Fail(ctx, platform::kErrorInvalidParameter, "DataBufferOffset outside the buffer");
      dataOffset = static_cast<std::uint32_t>(offset);
      data = std::span<std::uint8_t>(ctx.sys.data() + offset, xfer);
    }
  }
  ScsiResult r;
  const std::vector<std::uint8_t> cdb(b + L.cdb, b + L.cdb + cdbLength);
  ExecuteCdb(ctx, cdb, dataIn, data, r);
  if (ctx.error) return false;  // an injected Windows error
  b = ctx.sys.data();
  b[2] = r.status;
  Put32(b + 12, r.transferred);
  ctx.dc.scsiStatus = r.status;
  // The count starts at the block size. It extends to the end of the copied sense, e.g. offset
  // 0x30 plus 18 bytes gives 0x42, and for buffered reads to the end of the data. SenseInfoLength
  // is rewritten to the bytes actually supplied, 0 on GOOD.
  std::uint32_t returned = static_cast<std::uint32_t>(L.size);
  if (r.status != 0) {
    ctx.dc.senseKey = r.sense[2] & 0x0F;
    ctx.dc.asc = r.sense[12];
    ctx.dc.ascq = r.sense[13];
    ctx.dc.success = false;
    const std::uint8_t n = static_cast<std::uint8_t>(std::min<std::size_t>(senseLength, r.sense.size()));
    std::copy(r.sense.begin(), r.sense.begin() + n, b + senseOffset);
    b[7] = n;
    if (n) returned = senseOffset + n;
  } else {
    b[7] = 0;
  }
  if (!direct && dataIn == 1 && xfer) returned = std::max(returned, dataOffset + r.transferred);
  ctx.returned = returned;
  return true;
}

bool HandleAtaPassThrough(IoctlContext& ctx, bool direct) {
  const AtaPassThroughLayout& L = kAtaLayout;
  DecodedCommand& dc = ctx.dc;
  dc.kind = CommandKind::kAtaTaskfile;
  dc.transport = Transport::kAta;
  Drive& d = *ctx.drive;
  // Only non-NVMe drives offering the plain ATA transport take this request; others fail with
  // invalid-function.
  if (d.IsNvme() || !d.Offers(Transport::kAta))
    return Fail(ctx, platform::kErrorInvalidFunction, "ATA pass-through not served by this disk");
  if (ctx.inSize < L.size)
    return Fail(ctx, platform::kErrorInvalidParameter, "input shorter than the request block");
  std::uint8_t* b = ctx.sys.data();
  if (Get16(b) != L.size)
    return Fail(ctx, kErrorRevisionMismatch, "Length is not the size of the request block");
  if (ctx.outSize < L.size)
    return Fail(ctx, platform::kErrorInvalidParameter, "output shorter than the request block");
  // AtaFlags is at offset 2 and DataTransferLength at 8. Each task file holds Features, Count, LBA
  // low/mid/high, Device and Command. With the 48-bit flag, the previous task file carries the
  // high bytes.
  const std::uint16_t flags = Get16(b + 2);
  const std::uint32_t xfer = Get32(b + 8);
  dc.ataFlags = flags;
  constexpr std::uint16_t kDataIn = 0x02, kDataOut = 0x04, k48 = 0x08;
  if ((flags & (kDataIn | kDataOut)) == (kDataIn | kDataOut))
    return Fail(ctx, platform::kErrorInvalidParameter, "both data directions flagged");
  if (xfer && !(flags & (kDataIn | kDataOut)))
    return Fail(ctx, platform::kErrorInvalidParameter, "data length without a direction flag");
  if (xfer > d.Config().maxTransferBytes)
    return Fail(ctx, platform::kErrorInvalidParameter, "transfer longer than the adapter allows");
  std::uint8_t* prev = b + L.previousTaskFile;
  std::uint8_t* cur = b + L.currentTaskFile;
  AtaRegisters& regs = dc.ata;
  regs.features = cur[0];
  regs.count = cur[1];
  regs.lba = cur[2] | (cur[3] << 8) | (static_cast<std::uint64_t>(cur[4]) << 16);
  regs.device = cur[5];
  regs.command = cur[6];
  if (flags & k48) {
    regs.is48 = true;
    regs.features |= prev[0] << 8;
    regs.count |= prev[1] << 8;
    regs.lba |= (static_cast<std::uint64_t>(prev[2]) << 24) | (static_cast<std::uint64_t>(prev[3]) << 32) |
                (static_cast<std::uint64_t>(prev[4]) << 40);
  }
  // A direction flag with a length of zero still means no data.
  const Direction dir =
      xfer == 0 ? Direction::kNone : (flags & kDataIn ? Direction::kFromDevice : Direction::kToDevice);
  std::span<std::uint8_t> data;
  std::uint32_t dataOffset = 0;
  if (xfer) {
    if (direct) {
      const std::uintptr_t address = GetPointer(b + L.data);
      if (address == 0) return Fail(ctx, kErrorNoAccess, "null DataBuffer");
      if (address & d.Config().alignmentMask)
        return Fail(ctx, platform::kErrorInvalidParameter, "DataBuffer not aligned for the adapter");
      data = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(address), xfer);
      ctx.direct = data;
    } else {
      const std::uintptr_t offset = GetPointer(b + L.data);
      const std::uint32_t limit = dir == Direction::kFromDevice ? ctx.outSize : ctx.inSize;
      if (offset < L.size || offset + xfer > limit)
        return Fail(ctx, platform::kErrorInvalidParameter, "DataBufferOffset outside the buffer");
      dataOffset = static_cast<std::uint32_t>(offset);
      data = std::span<std::uint8_t>(ctx.sys.data() + offset, xfer);
    }
  }
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(data.begin(), data.end());
  if (dir == Direction::kFromDevice) dc.bytesRequested = xfer;

  bool failed = false;
  // Only ATA-error faults can be expressed here. A fault with a sense or NVMe effect fails the
  // IOCTL with the device error inside FaultFor.
  const Fault* f = FaultFor(ctx, kEffectAta, &failed);
  if (failed) return false;
  AtaOutcome o;
  o.out = regs;
  if (!f) {
    std::vector<std::uint8_t> buffer;
    std::span<std::uint8_t> span = data;
    if (dir == Direction::kFromDevice) {
      buffer.assign(xfer, 0);
      span = buffer;
    }
    o = RunAta(ctx, Transport::kAta, regs, dir, span);
    if (dir == Direction::kFromDevice && !o.error) {
      std::copy(buffer.begin(), buffer.begin() + std::min<std::size_t>(o.transferred, xfer), data.begin());
      dc.bytesReturned = o.transferred;
    }
  }
  // An injected ATA error also reports zero bytes transferred.
  if ((f = Effect(ctx, f))) {
    o.error = true;
    o.status = f->ataStatus;
    o.errorReg = *f->ataError;
    o.transferred = 0;
    dc.ataOut = o.out;
    dc.ataStatus = o.status;
    dc.ataError = o.errorReg;
  }
  // Returned registers: Error in the features position, Status in the command position.
  b = ctx.sys.data();
  cur = b + L.currentTaskFile;
  prev = b + L.previousTaskFile;
  // In 48-bit mode, the high count and LBA bytes go back in the previous task file, whose Features
  // byte keeps what the caller wrote.
  cur[0] = o.errorReg;
  cur[1] = static_cast<std::uint8_t>(o.out.count);
  cur[2] = static_cast<std::uint8_t>(o.out.lba);
  cur[3] = static_cast<std::uint8_t>(o.out.lba >> 8);
  cur[4] = static_cast<std::uint8_t>(o.out.lba >> 16);
  cur[5] = o.out.device;
  cur[6] = o.status;
  if (flags & k48) {
    prev[1] = static_cast<std::uint8_t>(o.out.count >> 8);
    prev[2] = static_cast<std::uint8_t>(o.out.lba >> 24);
    prev[3] = static_cast<std::uint8_t>(o.out.lba >> 32);
    prev[4] = static_cast<std::uint8_t>(o.out.lba >> 40);
  }
  Put32(b + 8, o.transferred);
  dc.success = !o.error;
  std::uint32_t returned = static_cast<std::uint32_t>(L.size);
  // For buffered reads the returned count reaches the end of the data actually moved; direct reads
  // return only the request block.
  if (!direct && dir == Direction::kFromDevice) returned = std::max(returned, dataOffset + o.transferred);
  ctx.returned = returned;
  return true;
}

}  // namespace sim::detail
