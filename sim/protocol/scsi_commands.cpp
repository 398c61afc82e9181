// The SCSI command set of a simulated disk (see scsi_commands.h).
#include "sim/protocol/scsi_commands.h"

#include <algorithm>
#include <string>

namespace sim::detail {
namespace {

// Sense data without ATA registers, in the format the disk uses.
void SetSense(ScsiResult& r, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  r.status = kScsiStatusCheckCondition;
  r.sense.fill(0);
  r.key = key & 0x0F;
  r.asc = asc;
  r.ascq = ascq;
  if (r.format == SenseFormat::kFixed) {
    r.sense[0] = 0x70;
    r.sense[2] = r.key;
    r.sense[7] = 10;  // additional sense length: 18 bytes in all
    r.sense[12] = asc;
    r.sense[13] = ascq;
    r.senseLength = 18;
  } else {
    r.sense[0] = 0x72;
    r.sense[1] = r.key;
    r.sense[2] = asc;
    r.sense[3] = ascq;
    r.senseLength = 8;  // no descriptors
  }
}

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

void InvalidField(ScsiResult& r, IoctlContext& ctx, const char* note) {
  SetSense(r, 0x05, 0x24, 0x00);
  ctx.dc.note = note;
}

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

  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectAta | kEffectSense, &failed);
  if (failed) return;
  AtaOutcome o;
  o.out = regs;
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
  if (f && f->sense) {
    SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    dc.note = "injected sense";
    dc.success = false;
    return;
  }
  if (f) {
    o.error = true;
    o.status = f->ataStatus;
    o.errorReg = *f->ataError;
    dc.ataStatus = o.status;
    dc.ataError = o.errorReg;
    dc.ataOut = o.out;
  }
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

// The USB bridge's NVMe tunnel: vendor CDB A1h, byte 1 = admin flag (bit 7)
// and phase (bits 3:0), bytes 3-5 = transfer length (big-endian).
void BridgeCommand(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::uint8_t dataIn,
                   std::span<std::uint8_t> data, ScsiResult& r) {
  DecodedCommand& dc = ctx.dc;
  Drive::BridgeState& st = ctx.drive->Bridge();
  dc.transport = Transport::kBridge;
  dc.kind = CommandKind::kScsiCdb;
  if (cdb.size() < 6) return InvalidField(r, ctx, "bridge CDB too short");
  const bool admin = cdb[1] & 0x80;
  const int phase = cdb[1] & 0x0F;
  dc.bridgePhase = phase;
  bool reservedSet = (cdb[1] & 0x70) != 0 || cdb[2] != 0;
  for (std::size_t i = 6; i < cdb.size(); ++i) reservedSet |= cdb[i] != 0;
  if (reservedSet) return InvalidField(r, ctx, "reserved bridge CDB bits set");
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
    if (!f) {
      if (std::memcmp(data.data(), "NVME", 4) != 0) {
        SetSense(r, 0x05, 0x26, 0x00);  // invalid field in parameter list
        dc.note = "bridge command block without \"NVME\"";
        return;
      }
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
    if (st.stage != Drive::BridgeState::Stage::kDone) {
      SetSense(r, 0x05, 0x2C, 0x00);  // command sequence error
      dc.note = "bridge completion without an executed command";
      return;
    }
    bool failed = false;
    const Fault* f = FaultFor(ctx, kEffectSense, &failed);
    if (failed) return;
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
  dc.nvme = st.command;
  dc.kind = st.admin ? CommandKind::kNvmeAdmin : CommandKind::kNvmeNvm;
  if (st.stage != Drive::BridgeState::Stage::kCommand) {
    SetSense(r, 0x05, 0x2C, 0x00);
    dc.note = "bridge data phase without a command block";
    return;
  }
  bool bidirectional = false;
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
  if (bidirectional || (dir != opDir && !(dir == Direction::kNone && xfer == 0 && opDir == Direction::kNone)))
    return InvalidField(r, ctx, "bridge phase disagrees with the opcode's data direction");
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(data.begin(), data.end());
  if (dir == Direction::kFromDevice) dc.bytesRequested = xfer;
  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectNvme | kEffectSense, &failed);
  if (failed) return;
  if (f && f->sense) {
    SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    return;
  }
  NvmeResult result;
  if (!f) {
    std::vector<std::uint8_t> buffer;
    std::span<std::uint8_t> span = data;
    if (dir == Direction::kFromDevice) {
      buffer.assign(xfer, 0);
      span = buffer;
    }
    result = RunNvme(ctx, Transport::kBridge, st.command, st.admin, dir, span);
    if (dir == Direction::kFromDevice) {
      std::copy(buffer.begin(), buffer.end(), data.begin());
      dc.bytesReturned = xfer;
    }
  }
  // The command ran (or was refused by the fault): its completion waits.
  st.stage = Drive::BridgeState::Stage::kDone;
  st.result = result;
  if ((f = Effect(ctx, f))) {
    if (f->sense) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    result = NvmeResult::Error(*f->nvmeStatus);
    dc.nvmeStatus = result.status;
    st.result = result;
  }
  r.transferred = xfer;
  dc.success = result.status == kNvmeSuccess;
}

void PutBe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void PutBe64(std::uint8_t* p, std::uint64_t v) {
  PutBe32(p, static_cast<std::uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<std::uint32_t>(v));
}
std::uint32_t GetBe16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
std::uint32_t GetBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint64_t GetBe64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(GetBe32(p)) << 32) | GetBe32(p + 4);
}

// Text blank-padded (or cut) to `width` bytes.
void AppendPadded(std::vector<std::uint8_t>& out, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ');
}

// Hands the answer to the host: as much as the allocation length and the
// buffer take.
void Answer(IoctlContext& ctx, const std::vector<std::uint8_t>& answer, std::uint32_t alloc,
            std::span<std::uint8_t> data, ScsiResult& r) {
  const std::size_t n = std::min<std::size_t>({answer.size(), alloc, data.size()});
  std::copy(answer.begin(), answer.begin() + n, data.begin());
  r.transferred = static_cast<std::uint32_t>(n);
  ctx.dc.bytesReturned = r.transferred;
  ctx.dc.success = true;
}

// VPD 89h, ATA Information: the translation layer's identity, the drive's
// signature and its IDENTIFY DEVICE data.
std::vector<std::uint8_t> AtaInformationPage(Drive& d) {
  std::vector<std::uint8_t> page(572, 0);
  page[1] = 0x89;
  PutBe16(page.data() + 2, static_cast<std::uint32_t>(page.size() - 4));
  const std::string vendor = "ZENTRSIM", product = "SAT LAYER", revision = "1.0";
  for (std::size_t i = 0; i < 8; ++i)
    page[8 + i] = static_cast<std::uint8_t>(i < vendor.size() ? vendor[i] : ' ');
  for (std::size_t i = 0; i < 16; ++i)
    page[16 + i] = static_cast<std::uint8_t>(i < product.size() ? product[i] : ' ');
  for (std::size_t i = 0; i < 4; ++i)
    page[32 + i] = static_cast<std::uint8_t>(i < revision.size() ? revision[i] : ' ');
  // Device signature: the register FIS an ATA device sends after reset.
  std::uint8_t* fis = page.data() + 36;
  fis[0] = 0x34;  // register device to host
  fis[2] = kAtaStatusOk;
  fis[3] = 0x01;    // Error: no error detected (diagnostic code 01h)
  fis[4] = 0x01;    // LBA 7:0
  fis[12] = 0x01;   // Count 7:0
  page[56] = 0xEC;  // the IDENTIFY data below are IDENTIFY DEVICE's
  const auto identify = d.AtaIdentifyData();
  std::copy(identify.begin(), identify.end(), page.begin() + 60);
  return page;
}

void Inquiry(IoctlContext& ctx, const ScsiProfile& profile, std::span<const std::uint8_t> cdb,
             std::span<std::uint8_t> data, ScsiResult& r) {
  Drive& d = *ctx.drive;
  if (cdb.size() < 6) return InvalidField(r, ctx, "INQUIRY CDB too short");
  const std::uint32_t alloc = (cdb[3] << 8) | cdb[4];
  const bool served = profile.block != nullptr;
  const bool ata = !d.IsNvme();
  std::vector<std::uint8_t> answer;
  if (cdb[1] & 0x01) {
    if (cdb[2] == 0x00) {
      if (served) {
        answer = {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x83};
        if (ata) answer.push_back(0x89);
        answer[3] = static_cast<std::uint8_t>(answer.size() - 4);
      } else {
        answer = {0x00, 0x00, 0x00, 0x02, 0x00, 0x80};
      }
    } else if (cdb[2] == 0x80) {
      answer = {0x00, 0x80, 0x00, 0x00};
      for (char c : d.Config().serial) answer.push_back(static_cast<std::uint8_t>(c));
      answer[3] = static_cast<std::uint8_t>(answer.size() - 4);
    } else if (served && cdb[2] == 0x83) {
      // One designator: T10 vendor ID based, vendor + model + serial, ASCII.
      answer = {0x00, 0x83, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00};
      AppendPadded(answer, ata ? "ATA" : "NVMe", 8);
      AppendPadded(answer, d.Config().model, 40);
      AppendPadded(answer, d.Config().serial, 20);
      answer[7] = static_cast<std::uint8_t>(answer.size() - 8);
      PutBe16(answer.data() + 2, static_cast<std::uint32_t>(answer.size() - 4));
    } else if (served && ata && cdb[2] == 0x89) {
      answer = AtaInformationPage(d);
    } else {
      return InvalidField(r, ctx, "vital product data page not supported");
    }
  } else {
    if (cdb[2] != 0) return InvalidField(r, ctx, "page code without EVPD");
    answer.assign(36, ' ');
    answer[0] = 0x00;
    answer[1] = 0x00;
    answer[2] = 0x06;  // SPC-4: the kernel reads VPD pages from version 5 on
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
  Answer(ctx, answer, alloc, data, r);
}

// MODE SENSE (6) 1Ah and (10) 5Ah: the caching page (write cache off) and
// the control page (D_SENSE as the disk answers), with a block descriptor
// unless DBD. Changeable values: none.
void ModeSense(IoctlContext& ctx, const ScsiProfile& profile, std::span<const std::uint8_t> cdb,
               std::span<std::uint8_t> data, ScsiResult& r) {
  const bool ten = cdb[0] == 0x5A;
  if (cdb.size() < (ten ? 10u : 6u)) return InvalidField(r, ctx, "MODE SENSE CDB too short");
  const bool dbd = cdb[1] & 0x08;
  const std::uint8_t pc = cdb[2] >> 6;
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  const std::uint32_t alloc = ten ? GetBe16(cdb.data() + 7) : cdb[4];
  if (pc == 3) {
    SetSense(r, 0x05, 0x39, 0x00);  // saving parameters not supported
    ctx.dc.note = "saved mode pages not supported";
    return;
  }
  if ((subpage != 0 && subpage != 0xFF) || (page != 0x08 && page != 0x0A && page != 0x3F))
    return InvalidField(r, ctx, "mode page not supported");
  const bool changeable = pc == 1;
  std::vector<std::uint8_t> pages;
  if (page == 0x08 || page == 0x3F) {
    std::vector<std::uint8_t> caching(20, 0);
    caching[0] = 0x08;
    caching[1] = 0x12;
    pages.insert(pages.end(), caching.begin(), caching.end());
  }
  if (page == 0x0A || page == 0x3F) {
    std::vector<std::uint8_t> control(12, 0);
    control[0] = 0x0A;
    control[1] = 0x0A;
    if (!changeable && profile.senseFormat == SenseFormat::kDescriptor) control[2] = 0x04;  // D_SENSE
    if (!changeable) PutBe16(control.data() + 10, 0xFFFF);  // busy timeout: unlimited
    pages.insert(pages.end(), control.begin(), control.end());
  }
  std::vector<std::uint8_t> descriptor;
  if (!dbd) {
    descriptor.assign(8, 0);
    const std::uint64_t blocks = profile.block->BlockCount();
    PutBe32(descriptor.data(), static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, 0xFFFFFFFF)));
    PutBe32(descriptor.data() + 4, ScsiBlockDevice::kBlockSize);  // byte 4 density: 0
  }
  std::vector<std::uint8_t> answer(ten ? 8 : 4, 0);
  if (ten) {
    PutBe16(answer.data() + 6, static_cast<std::uint32_t>(descriptor.size()));
  } else {
    answer[3] = static_cast<std::uint8_t>(descriptor.size());
  }
  answer.insert(answer.end(), descriptor.begin(), descriptor.end());
  answer.insert(answer.end(), pages.begin(), pages.end());
  if (ten) {
    PutBe16(answer.data(), static_cast<std::uint32_t>(answer.size() - 2));
  } else {
    answer[0] = static_cast<std::uint8_t>(answer.size() - 1);
  }
  Answer(ctx, answer, alloc, data, r);
}

// READ / WRITE (10) 28h/2Ah and (16) 88h/8Ah on the RAM disk.
void ReadWrite(IoctlContext& ctx, const ScsiProfile& profile, std::span<const std::uint8_t> cdb,
               std::span<std::uint8_t> data, ScsiResult& r) {
  const std::uint8_t op = cdb[0];
  const bool sixteen = op == 0x88 || op == 0x8A;
  const bool write = op == 0x2A || op == 0x8A;
  if (cdb.size() < (sixteen ? 16u : 10u)) return InvalidField(r, ctx, "READ/WRITE CDB too short");
  const std::uint64_t lba = sixteen ? GetBe64(cdb.data() + 2) : GetBe32(cdb.data() + 2);
  const std::uint32_t blocks = sixteen ? GetBe32(cdb.data() + 10) : GetBe16(cdb.data() + 7);
  ScsiBlockDevice& disk = *profile.block;
  if (lba > disk.BlockCount() || blocks > disk.BlockCount() - lba) {
    SetSense(r, 0x05, 0x21, 0x00);  // logical block address out of range
    ctx.dc.note = "block range outside the disk";
    return;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(blocks) * ScsiBlockDevice::kBlockSize;
  if (bytes != data.size()) return InvalidField(r, ctx, "transfer length disagrees with the data buffer");
  std::uint8_t* at = disk.blocks.data() + lba * ScsiBlockDevice::kBlockSize;
  if (write) {
    std::copy(data.begin(), data.end(), at);
  } else {
    std::copy(at, at + bytes, data.begin());
    ctx.dc.bytesReturned = static_cast<std::uint32_t>(bytes);
  }
  r.transferred = static_cast<std::uint32_t>(bytes);
  ctx.dc.success = true;
}

// READ CAPACITY (10) 25h and (16) 9Eh/10h.
void ReadCapacity(IoctlContext& ctx, const ScsiProfile& profile, std::span<const std::uint8_t> cdb,
                  std::span<std::uint8_t> data, ScsiResult& r) {
  const std::uint64_t last = profile.block->BlockCount() - 1;
  std::vector<std::uint8_t> answer;
  std::uint32_t alloc = 8;
  if (cdb[0] == 0x25) {
    if (cdb.size() < 10) return InvalidField(r, ctx, "READ CAPACITY CDB too short");
    answer.assign(8, 0);
    PutBe32(answer.data(), static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF)));
    PutBe32(answer.data() + 4, ScsiBlockDevice::kBlockSize);
  } else {
    if (cdb.size() < 16) return InvalidField(r, ctx, "READ CAPACITY (16) CDB too short");
    if ((cdb[1] & 0x1F) != 0x10) return InvalidField(r, ctx, "service action not supported");
    alloc = GetBe32(cdb.data() + 10);
    answer.assign(32, 0);
    PutBe64(answer.data(), last);
    PutBe32(answer.data() + 8, ScsiBlockDevice::kBlockSize);
  }
  Answer(ctx, answer, alloc, data, r);
}

// REQUEST SENSE 03h: nothing is pending (every error is reported with its
// command).
void RequestSense(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                  ScsiResult& r) {
  if (cdb.size() < 6) return InvalidField(r, ctx, "REQUEST SENSE CDB too short");
  std::vector<std::uint8_t> answer;
  if (cdb[1] & 0x01) {
    answer.assign(8, 0);
    answer[0] = 0x72;
  } else {
    answer.assign(18, 0);
    answer[0] = 0x70;
    answer[7] = 10;
  }
  Answer(ctx, answer, cdb[4], data, r);
}

// Commands only a served disk answers; true when `op` was one of them.
bool BlockDeviceCommand(IoctlContext& ctx, const ScsiProfile& profile, std::span<const std::uint8_t> cdb,
                        std::span<std::uint8_t> data, ScsiResult& r) {
  switch (cdb[0]) {
    case 0x03:
      RequestSense(ctx, cdb, data, r);
      return true;
    case 0x1A:
    case 0x5A:
      ModeSense(ctx, profile, cdb, data, r);
      return true;
    case 0x25:
      ReadCapacity(ctx, profile, cdb, data, r);
      return true;
    case 0x9E:
      if (cdb.size() < 2 || (cdb[1] & 0x1F) != 0x10) return false;
      ReadCapacity(ctx, profile, cdb, data, r);
      return true;
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A:
      ReadWrite(ctx, profile, cdb, data, r);
      return true;
    case 0x35:  // SYNCHRONIZE CACHE (10): the RAM disk has nothing to write back
    case 0x91:  // (16)
      if (!data.empty())
        InvalidField(r, ctx, "SYNCHRONIZE CACHE with data");
      else
        ctx.dc.success = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsBlockDeviceHousekeeping(std::uint8_t opcode) {
  switch (opcode) {
    case 0x03:
    case 0x1A:
    case 0x5A:
    case 0x25:
    case 0x9E:
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A:
    case 0x35:
    case 0x91:
      return true;
    default:
      return false;
  }
}

std::size_t ScsiCdbLength(std::uint8_t opcode) {
  switch (opcode >> 5) {
    case 0:
      return 6;
    case 1:
    case 2:
      return 10;
    case 4:
      return 16;
    case 5:
      return 12;
    default:
      return 0;
  }
}

std::uint8_t ScsiDataDirection(std::span<const std::uint8_t> cdb, bool nvmeBridge) {
  if (cdb.empty()) return kScsiDataUnspecified;
  switch (cdb[0]) {
    case 0x12:  // INQUIRY
    case 0x03:  // REQUEST SENSE
    case 0x1A:  // MODE SENSE
    case 0x5A:
    case 0x25:  // READ CAPACITY
    case 0x9E:
    case 0x28:  // READ
    case 0x88:
      return kScsiDataIn;
    case 0x2A:  // WRITE
    case 0x8A:
      return kScsiDataOut;
    case 0x85:  // ATA PASS-THROUGH: T_DIR
      return cdb.size() > 2 && (cdb[2] & 0x08) ? kScsiDataIn : kScsiDataOut;
    case 0xA1:
      if (nvmeBridge) {  // the bridge's phase: 0 command and 3 data out, 2 data and F completion in
        if (cdb.size() < 2) return kScsiDataUnspecified;
        const int phase = cdb[1] & 0x0F;
        return phase == 0x2 || phase == 0xF ? kScsiDataIn : kScsiDataOut;
      }
      return cdb.size() > 2 && (cdb[2] & 0x08) ? kScsiDataIn : kScsiDataOut;
    default:
      return kScsiDataUnspecified;
  }
}

void ExecuteScsiCommand(IoctlContext& ctx, const ScsiProfile& profile, std::span<const std::uint8_t> cdb,
                        std::uint8_t dataIn, std::span<std::uint8_t> data, ScsiResult& r) {
  Drive& d = *ctx.drive;
  r.format = profile.senseFormat;
  ctx.dc.cdb.assign(cdb.begin(), cdb.end());
  ctx.dc.kind = CommandKind::kScsiCdb;
  if (cdb.empty()) return InvalidField(r, ctx, "empty CDB");
  const std::uint8_t op = cdb[0];
  if (op == 0xA1 && d.IsNvme() && d.Offers(Transport::kBridge))
    return BridgeCommand(ctx, cdb, dataIn, data, r);
  // A served ATA disk is a SAT device whatever Windows transports the drive
  // names: the kernel hands every ATA command over as a CDB.
  if ((op == 0x85 || op == 0xA1) && !d.IsNvme() && (d.Offers(Transport::kSat) || profile.block))
    return SatCommand(ctx, cdb, dataIn, data, r);
  if (op == 0x12 || op == 0x00) {
    bool failed = false;
    const Fault* f = FaultFor(ctx, kEffectSense, &failed);
    if (failed) return;
    if (f) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    if (op == 0x12) {
      if (dataIn != 1) return InvalidField(r, ctx, "INQUIRY without DataIn");
      ctx.dc.direction = Direction::kFromDevice;
      ctx.dc.bytesRequested = static_cast<std::uint32_t>(data.size());
      Inquiry(ctx, profile, cdb, data, r);
    } else if (!data.empty()) {
      return InvalidField(r, ctx, "TEST UNIT READY with data");
    } else {
      ctx.dc.success = true;
    }
    if ((f = Effect(ctx, nullptr))) {
      r.transferred = 0;
      ctx.dc.success = false;
      SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    }
    return;
  }
  if (profile.block && BlockDeviceCommand(ctx, profile, cdb, data, r)) return;
  SetSense(r, 0x05, 0x20, 0x00);  // invalid command operation code
  ctx.dc.note = "operation code not supported by this device";
}

}  // namespace sim::detail
