// The SCSI command set of a simulated disk (see scsi_commands.h).
#include "sim/protocol/scsi_commands.h"

#include <algorithm>
#include <string>

#include "sim/protocol/ata_sat.h"
#include "sim/protocol/bridge_tunnel.h"

namespace sim::detail {
// Sense data without ATA registers, in the format the disk uses.
void SetSense(ScsiResult& r, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  // The whole buffer is cleared first so that SetAtaSense can add its fields on top, and the key
  // is cut to 4 bits. Fixed format is 70h with the key at byte 2, additional length at byte 7, and
  // ASC/ASCQ at bytes 12-13. Descriptor format is 72h with key/ASC/ASCQ at bytes 1-3 and no
  // descriptors.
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

// This reports ILLEGAL REQUEST, INVALID FIELD IN CDB (05h/24h/00h). Unlike Fail, it overwrites any
// earlier note.
void InvalidField(ScsiResult& r, IoctlContext& ctx, const char* note) {
  SetSense(r, 0x05, 0x24, 0x00);
  ctx.dc.note = note;
}

namespace {

// The big-endian helpers write or read the most significant byte first; the 64-bit versions are
// built as two 32-bit halves.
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
  // Text longer than the width is cut and shorter text is space-filled; for example, "ATA" at
  // width 8 becomes "ATA" followed by five spaces.
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ');
}

// Hands the answer to the host: as much as the allocation length and the
// buffer take.
void Answer(IoctlContext& ctx, const std::vector<std::uint8_t>& answer, std::uint32_t alloc,
            std::span<std::uint8_t> data, ScsiResult& r) {
  // The answer is cut to the smallest of three sizes. For example, a 572-byte page with allocation
  // length 255 and a 512-byte buffer sends 255 bytes; success is set even when n is 0.
  const std::size_t n = std::min<std::size_t>({answer.size(), alloc, data.size()});
  std::copy(answer.begin(), answer.begin() + n, data.begin());
  r.transferred = static_cast<std::uint32_t>(n);
  ctx.dc.bytesReturned = r.transferred;
  ctx.dc.success = true;
}

// VPD 89h, ATA Information: the translation layer's identity, the drive's
// signature and its IDENTIFY DEVICE data.
std::vector<std::uint8_t> AtaInformationPage(Drive& d) {
  // The page is 572 bytes: 60 header bytes plus 512 bytes of IDENTIFY data from offset 60. The
  // page length at bytes 2-3 excludes the 4-byte header, giving 568.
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
  // The signature FIS fills bytes 36-55 of the page.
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
  // The allocation length is big-endian in bytes 3-4.
  const std::uint32_t alloc = (cdb[3] << 8) | cdb[4];
  // Only a disk with a block device profile (served) lists pages 83h and 89h, and page 89h is
  // offered only to ATA drives.
  const bool served = profile.block != nullptr;
  const bool ata = !d.IsNvme();
  std::vector<std::uint8_t> answer;
  if (cdb[1] & 0x01) {
    if (cdb[2] == 0x00) {
      if (served) {
        answer = {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x83};
        if (ata) answer.push_back(0x89);
        // Byte 3 counts the page codes after the header: 3 for an NVMe drive, 4 for an ATA drive.
        answer[3] = static_cast<std::uint8_t>(answer.size() - 4);
      } else {
        answer = {0x00, 0x00, 0x00, 0x02, 0x00, 0x80};
      }
    } else if (cdb[2] == 0x80) {
      answer = {0x00, 0x80, 0x00, 0x00};
      for (char c : d.Config().serial) answer.push_back(static_cast<std::uint8_t>(c));
      // The serial goes in unpadded, and the page length is the serial's length.
      answer[3] = static_cast<std::uint8_t>(answer.size() - 4);
    } else if (served && cdb[2] == 0x83) {
      // One designator: T10 vendor ID based, vendor + model + serial, ASCII.
      answer = {0x00, 0x83, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00};
      AppendPadded(answer, ata ? "ATA" : "NVMe", 8);
      AppendPadded(answer, d.Config().model, 40);
      AppendPadded(answer, d.Config().serial, 20);
      // The designator length is 8+40+20 = 68 bytes; the page length at bytes 2-3 is 72, which
      // adds the 4-byte designator header.
      answer[7] = static_cast<std::uint8_t>(answer.size() - 8);
      PutBe16(answer.data() + 2, static_cast<std::uint32_t>(answer.size() - 4));
    } else if (served && ata && cdb[2] == 0x89) {
      answer = AtaInformationPage(d);
    } else {
      return InvalidField(r, ctx, "vital product data page not supported");
    }
  } else {
    // A page code is accepted only with EVPD set; standard INQUIRY data requires byte 2 to be 0.
    if (cdb[2] != 0) return InvalidField(r, ctx, "page code without EVPD");
    // This is standard data: 36 bytes pre-filled with spaces, so the vendor, model and revision
    // fields come out space-padded. Byte 3 = 2 is the response data format, and the additional
    // length 31 is 36 minus 5.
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
    // PC 3 (saved values) is refused with 05h/39h/00h. PC 2 (default values) is answered like the
    // current values.
    SetSense(r, 0x05, 0x39, 0x00);  // saving parameters not supported
    ctx.dc.note = "saved mode pages not supported";
    return;
  }
  // Only caching (08h), control (0Ah) or all pages (3Fh) are accepted, with subpage 0 or FFh.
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
    // For PC 1 (changeable values) every parameter byte stays zero, so nothing reads as
    // changeable. D_SENSE follows the profile's sense format, which matches the sense data
    // SetSense builds.
    if (!changeable && profile.senseFormat == SenseFormat::kDescriptor) control[2] = 0x04;  // D_SENSE
    if (!changeable) PutBe16(control.data() + 10, 0xFFFF);  // busy timeout: unlimited
    pages.insert(pages.end(), control.begin(), control.end());
  }
  std::vector<std::uint8_t> descriptor;
  if (!dbd) {
    descriptor.assign(8, 0);
    // The block count is capped at FFFFFFFFh. This reads profile.block, which only a served disk
    // reaches through BlockDeviceCommand.
    const std::uint64_t blocks = profile.block->BlockCount();
    PutBe32(descriptor.data(), static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, 0xFFFFFFFF)));
    PutBe32(descriptor.data() + 4, ScsiBlockDevice::kBlockSize);  // byte 4 density: 0
  }
  // MODE SENSE (6) has a 4-byte header with the descriptor length at byte 3; MODE SENSE (10) has 8
  // bytes with it at bytes 6-7. The mode data length does not count itself: for example, (6) with
  // page 3Fh and no DBD is 4+8+20+12 = 44 bytes, so byte 0 = 43.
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
  // The LBA is at bytes 2-9 for (16) or bytes 2-5 for (10); the block count is at bytes 10-13 or
  // bytes 7-8.
  const std::uint64_t lba = sixteen ? GetBe64(cdb.data() + 2) : GetBe32(cdb.data() + 2);
  const std::uint32_t blocks = sixteen ? GetBe32(cdb.data() + 10) : GetBe16(cdb.data() + 7);
  ScsiBlockDevice& disk = *profile.block;
  // Comparing against the remaining blocks avoids overflow in lba+blocks. On a 1000-block disk,
  // LBA 998 with 2 blocks passes but 3 blocks fails; 0 blocks at LBA 1000 passes as an empty
  // transfer.
  if (lba > disk.BlockCount() || blocks > disk.BlockCount() - lba) {
    SetSense(r, 0x05, 0x21, 0x00);  // logical block address out of range
    ctx.dc.note = "block range outside the disk";
    return;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(blocks) * ScsiBlockDevice::kBlockSize;
  // The buffer must be exactly blocks times the block size; a shorter or longer buffer is refused
  // rather than cut.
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
    // The (10) answer caps the last LBA at FFFFFFFFh and always uses an 8-byte allocation.
    PutBe32(answer.data(), static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF)));
    PutBe32(answer.data() + 4, ScsiBlockDevice::kBlockSize);
  } else {
    if (cdb.size() < 16) return InvalidField(r, ctx, "READ CAPACITY (16) CDB too short");
    if ((cdb[1] & 0x1F) != 0x10) return InvalidField(r, ctx, "service action not supported");
    // For (16), the allocation length is at bytes 10-13. The 32-byte answer holds the last LBA and
    // the block length, with every other byte zero.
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
  // The DESC bit selects an 8-byte descriptor or an 18-byte fixed NO SENSE answer; the allocation
  // length is byte 4.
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
  // Opcode 9Eh is taken only with service action 10h; any other service action returns false, and
  // the caller answers with an invalid operation code.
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
      // SYNCHRONIZE CACHE must come with no data.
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

// This lists the same opcodes BlockDeviceCommand handles, so the two switches must be changed
// together.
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
  // The length comes from the group code in the top 3 bits: 0 gives 6, 1 or 2 gives 10, 4 gives
  // 16, 5 gives 12, and groups 3, 6 and 7 give 0. For example, 85h>>5 = 4 gives 16 and A1h>>5 = 5
  // gives 12.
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
      // T_DIR is bit 3 of byte 2; a CDB with T_DIR clear, including a non-data command, reports
      // data out.
      return cdb.size() > 2 && (cdb[2] & 0x08) ? kScsiDataIn : kScsiDataOut;
    case 0xA1:
      if (nvmeBridge) {  // the bridge's phase: 0 command and 3 data out, 2 data and F completion in
        if (cdb.size() < 2) return kScsiDataUnspecified;
        const int phase = cdb[1] & 0x0F;
        // On the bridge, phases 2 and F report data in and every other phase reports data out; on
        // a SAT drive, A1h reads T_DIR like 85h.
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
  // The sense format is set and the CDB logged before any check, so every sense path below,
  // including the empty-CDB refusal, uses the profile's format.
  r.format = profile.senseFormat;
  ctx.dc.cdb.assign(cdb.begin(), cdb.end());
  ctx.dc.kind = CommandKind::kScsiCdb;
  if (cdb.empty()) return InvalidField(r, ctx, "empty CDB");
  const std::uint8_t op = cdb[0];
  // A1h goes to the bridge only for an NVMe drive that offers it; for an ATA drive, both 85h and
  // A1h go to the SAT layer.
  if (op == 0xA1 && d.IsNvme() && d.Offers(Transport::kBridge))
    return BridgeCommand(ctx, cdb, dataIn, data, r);
  // A served ATA disk is a SAT device whatever Windows transports the drive
  // names: the kernel hands every ATA command over as a CDB.
  if ((op == 0x85 || op == 0xA1) && !d.IsNvme() && (d.Offers(Transport::kSat) || profile.block))
    return SatCommand(ctx, cdb, dataIn, data, r);
  // INQUIRY (12h) and TEST UNIT READY (00h) are answered for every drive, served or not, and they
  // look up faults. FaultFor with only kEffectSense returns a fault only when it carries sense.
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
    // An after-drive sense fault discards the INQUIRY data already copied: transferred is set to 0
    // and the answer becomes CHECK CONDITION.
    if ((f = Effect(ctx, nullptr))) {
      r.transferred = 0;
      ctx.dc.success = false;
      SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    }
    return;
  }
  // A drive that is not served never reaches the block commands. Anything unhandled gets INVALID
  // COMMAND OPERATION CODE (05h/20h/00h).
  if (profile.block && BlockDeviceCommand(ctx, profile, cdb, data, r)) return;
  SetSense(r, 0x05, 0x20, 0x00);  // invalid command operation code
  ctx.dc.note = "operation code not supported by this device";
}

}  // namespace sim::detail
