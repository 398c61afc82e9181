// The public wire formats of the drives themselves, shared by the request
// builders (device/, controllers/) and the Linux back end that reads the
// same requests (platform/linux_translate.cpp): NVMe admin commands and
// the Identify Controller fields this program reads, ATA commands and
// IDENTIFY DEVICE words, and the SCSI ATA PASS-THROUGH CDB fields. The
// Windows request blocks that carry them are in platform/windows_layouts.h.
// Nothing here knows the operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

// ---------------------------------------------------------------------------
// NVMe
// ---------------------------------------------------------------------------

namespace nvme {

// Admin opcodes this program issues itself.
inline constexpr std::uint8_t kOpGetLogPage = 0x02;
inline constexpr std::uint8_t kOpIdentify = 0x06;
inline constexpr std::uint8_t kOpFirmwareCommit = 0x10;
inline constexpr std::uint8_t kOpFirmwareDownload = 0x11;

// The 64-byte submission entry.
inline constexpr std::size_t kCommandSize = 64;
inline constexpr std::size_t kCdw0 = 0;  // opcode in byte 0
inline constexpr std::size_t kNsid = 4;
inline constexpr std::size_t kCdw2 = 8;
inline constexpr std::size_t kCdw3 = 12;
inline constexpr std::size_t kCdw10 = 40;
inline constexpr std::size_t kCdw11 = 44;
inline constexpr std::size_t kCdw12 = 48;
inline constexpr std::size_t kCdw13 = 52;
inline constexpr std::size_t kCdw14 = 56;
inline constexpr std::size_t kCdw15 = 60;
static_assert(kCdw15 + 4 == kCommandSize);
inline constexpr std::uint32_t kAllNamespaces = 0xFFFFFFFF;

// The 16-byte completion entry: status field in dword 3, bits 31:17.
inline constexpr std::size_t kCompletionSize = 16;
inline constexpr std::size_t kCompletionDw3 = 12;
inline constexpr unsigned kCompletionStatusShift = 17;

// The submission-entry fields a request names: CDW0 byte 1 (fused
// operation, data pointer kind), the command identifier, the metadata and
// data pointers belong to the driver that queues the entry.
struct Command {
  std::uint8_t opcode = 0;
  std::uint32_t nsid = 0;
  std::uint32_t cdw2 = 0;
  std::uint32_t cdw3 = 0;
  std::array<std::uint32_t, 6> cdw10to15{};
};
using CommandBytes = std::array<std::uint8_t, kCommandSize>;

// The one encoding of a submission entry: the named fields little-endian at
// their offsets, every other byte 0.
inline CommandBytes Encode(const Command& c) {
  CommandBytes b{};
  b[kCdw0] = c.opcode;
  byte_order::PutLe32(&b[kNsid], c.nsid);
  byte_order::PutLe32(&b[kCdw2], c.cdw2);
  byte_order::PutLe32(&b[kCdw3], c.cdw3);
  for (std::size_t i = 0; i < c.cdw10to15.size(); ++i)
    byte_order::PutLe32(&b[kCdw10 + 4 * i], c.cdw10to15[i]);
  return b;
}
// And its reading (64 bytes at `entry`). CDW0 byte 1 is the driver's: a
// request that sets it is for the caller to refuse (DriverFieldsSet).
inline Command Decode(const std::uint8_t* entry) {
  Command c;
  c.opcode = entry[kCdw0];
  c.nsid = byte_order::GetLe32(entry + kNsid);
  c.cdw2 = byte_order::GetLe32(entry + kCdw2);
  c.cdw3 = byte_order::GetLe32(entry + kCdw3);
  for (std::size_t i = 0; i < c.cdw10to15.size(); ++i)
    c.cdw10to15[i] = byte_order::GetLe32(entry + kCdw10 + 4 * i);
  return c;
}
inline bool DriverFieldsSet(const std::uint8_t* entry) { return entry[kCdw0 + 1] != 0; }

// Data transfer of an opcode (bits 1:0): bit 0 set moves data to the
// device.
constexpr bool OpcodeTransfersToDevice(std::uint8_t opcode) { return (opcode & 0x01) != 0; }

// Identify (CNS in CDW10) and the Identify Controller fields read here.
inline constexpr std::uint32_t kIdentifySize = 4096;
inline constexpr std::uint32_t kCnsController = 1;
inline constexpr std::size_t kIdFr = 64;  // firmware revision, 8 ASCII bytes
inline constexpr std::size_t kIdFrSize = 8;
inline constexpr std::size_t kIdOacs = 256;  // 16-bit
inline constexpr std::uint16_t kOacsFirmwareCommands = 1 << 2;
inline constexpr std::size_t kIdFrmw = 260;
inline constexpr std::uint8_t kFrmwSlot1ReadOnly = 0x01;
inline constexpr unsigned kFrmwSlotCountShift = 1;  // bits 3:1
inline constexpr std::uint8_t kFrmwSlotCountMask = 0x7;
inline constexpr std::uint8_t kFrmwActivateWithoutReset = 0x10;
inline constexpr std::size_t kIdFwug = 319;  // firmware update granularity, 4 KiB units

// Get Log Page CDW10: log identifier, number of dwords less one (15:0 of
// NUMDL in bits 31:16).
inline constexpr std::uint8_t kLogFirmwareSlot = 0x03;
inline constexpr std::uint32_t kFirmwareSlotLogSize = 512;
constexpr std::uint32_t GetLogPageCdw10(std::uint8_t logId, std::uint32_t dwords) {
  return logId | ((dwords - 1) & 0xFFFF) << 16;
}

// NUMDU (CDW11 bits 15:0): the number of dwords less one, bits 31:16.
constexpr std::uint32_t GetLogPageCdw11(std::uint32_t dwords) { return (dwords - 1) >> 16; }

// Firmware Commit CDW10: firmware slot (FS, bits 2:0) and commit action
// (CA, bits 5:3).
inline constexpr std::uint32_t kCommitSlotMask = 0x7;
inline constexpr unsigned kCommitActionShift = 3;
inline constexpr std::uint32_t kCommitActionMask = 0x7;
inline constexpr std::uint32_t kCommitReplaceActivateAtReset = 1;
inline constexpr std::uint32_t kCommitActivateExistingAtReset = 2;
inline constexpr std::uint32_t kCommitReplaceActivateNow = 3;
constexpr std::uint32_t FirmwareCommitCdw10(std::uint32_t slot, std::uint32_t action) {
  return (slot & kCommitSlotMask) | (action & kCommitActionMask) << kCommitActionShift;
}
constexpr std::uint32_t FirmwareCommitSlot(std::uint32_t cdw10) { return cdw10 & kCommitSlotMask; }
constexpr std::uint32_t FirmwareCommitAction(std::uint32_t cdw10) {
  return (cdw10 >> kCommitActionShift) & kCommitActionMask;
}
static_assert(FirmwareCommitCdw10(1, kCommitReplaceActivateAtReset) == 0x09);
static_assert(FirmwareCommitCdw10(1, kCommitReplaceActivateNow) == 0x19);

// Firmware slot log (03h): AFI at byte 0 (bits 2:0 the running slot, bits
// 6:4 the slot activated at the next reset), then the revision of slot n
// (8 bytes) at 8 * n.
inline constexpr std::size_t kSlotLogRevisionWidth = 8;
constexpr std::size_t SlotLogRevisionAt(unsigned slot) { return 8 * slot; }

// Completion status without its phase tag and DNR/More bits: status code
// type (bits 10:8) and status code (7:0).
inline constexpr std::uint16_t kStatusCodeMask = 0x7FF;
// Firmware Commit answers that say the image is committed and runs after a
// reset of the named kind.
inline constexpr std::uint16_t kStatusNeedsConventionalReset = 0x10B;
inline constexpr std::uint16_t kStatusNeedsSubsystemReset = 0x110;
inline constexpr std::uint16_t kStatusNeedsControllerReset = 0x111;
constexpr bool CommitWaitsForReset(std::uint16_t status) {
  const std::uint16_t code = status & kStatusCodeMask;
  return code == kStatusNeedsConventionalReset || code == kStatusNeedsSubsystemReset ||
         code == kStatusNeedsControllerReset;
}
static_assert(CommitWaitsForReset(0x410B) && !CommitWaitsForReset(0x106));

// Firmware Image Download: CDW10 number of dwords less one, CDW11 offset in
// dwords.
constexpr std::uint32_t FirmwareDownloadCdw10(std::uint32_t bytes) { return bytes / 4 - 1; }
constexpr std::uint32_t FirmwareDownloadCdw11(std::uint64_t offset) {
  return static_cast<std::uint32_t>(offset / 4);
}

// The commands this program builds, each in one place. `length` counts
// bytes (at least 4, whole dwords); the further Get Log Page dwords are
// CDW11 (NUMDU), CDW12 and CDW13 (the log page offset).
constexpr Command Identify(std::uint32_t cns, std::uint32_t nsid = 0) {
  Command c;
  c.opcode = kOpIdentify;
  c.nsid = nsid;
  c.cdw10to15[0] = cns;
  return c;
}
constexpr Command GetLogPage(std::uint8_t logId, std::uint32_t length, std::uint32_t cdw11 = 0,
                             std::uint32_t cdw12 = 0, std::uint32_t cdw13 = 0) {
  Command c;
  c.opcode = kOpGetLogPage;
  c.nsid = kAllNamespaces;
  c.cdw10to15 = {GetLogPageCdw10(logId, length / 4), cdw11, cdw12, cdw13, 0, 0};
  return c;
}
constexpr Command FirmwareCommit(std::uint32_t cdw10) {
  Command c;
  c.opcode = kOpFirmwareCommit;
  c.cdw10to15[0] = cdw10;
  return c;
}
constexpr Command FirmwareDownload(std::uint32_t bytes, std::uint64_t offset) {
  Command c;
  c.opcode = kOpFirmwareDownload;
  c.cdw10to15[0] = FirmwareDownloadCdw10(bytes);
  c.cdw10to15[1] = FirmwareDownloadCdw11(offset);
  return c;
}

}  // namespace nvme

// ---------------------------------------------------------------------------
// ATA
// ---------------------------------------------------------------------------

namespace ata {

inline constexpr std::uint8_t kCmdDownloadMicrocode = 0x92;
inline constexpr std::uint8_t kCmdIdentify = 0xEC;
inline constexpr std::uint8_t kCmdSetFeatures = 0xEF;

// DOWNLOAD MICROCODE subcommands (features register).
inline constexpr std::uint8_t kDownloadSegmented = 0x03;
inline constexpr std::uint8_t kDownloadActivate = 0x0F;

// Device register: LBA addressing with the two obsolete bits set.
inline constexpr std::uint8_t kDeviceLba = 0xE0;
// Status register bit 0 (ERR): the drive aborted the command.
inline constexpr std::uint8_t kStatusErr = 0x01;

// IDENTIFY DEVICE: one 512-byte sector of 16-bit little-endian words.
inline constexpr std::uint32_t kIdentifySize = 512;
inline constexpr int kWordFirmwareRevision = 23;  // words 23-26, 8 characters
inline constexpr std::size_t kFirmwareRevisionSize = 8;
inline constexpr int kWordCommandSets = 83;             // bit 0: DOWNLOAD MICROCODE supported
inline constexpr int kWordCommandSetsEnabled = 86;      // bit 0: DOWNLOAD MICROCODE enabled
inline constexpr int kWordCommandSetsExt = 119;         // bit 4: segmented download supported
inline constexpr int kWordCommandSetsExtEnabled = 120;  // bit 4: segmented download enabled
inline constexpr int kWordDownloadMaxBlocks = 235;      // largest segment in 512-byte blocks (0: not said)
inline constexpr std::uint16_t kDownloadMicrocodeBit = 0x0001;
inline constexpr std::uint16_t kSegmentedDownloadBit = 0x0010;

// The registers of one command, 48 bits wide: each 16-bit register and the
// LBA hold the current (low-order) byte and, for a 48-bit command, the
// previous (high-order) ones. On return Command holds Status and Features
// Error.
struct Registers {
  std::uint16_t features = 0;
  std::uint16_t count = 0;
  std::uint64_t lba = 0;
  std::uint8_t device = 0;
  std::uint8_t command = 0;
};

constexpr std::uint8_t ByteOf(std::uint64_t value, unsigned index) {
  return static_cast<std::uint8_t>(value >> (8 * index));
}

// One task file in the order the Windows pass-through requests carry it
// (CurrentTaskFile / PreviousTaskFile). Command holds Status on return.
struct TaskFile {
  std::uint8_t features = 0;
  std::uint8_t sectorCount = 0;
  std::uint8_t lbaLow = 0;   // SectorNumber
  std::uint8_t lbaMid = 0;   // CylLow
  std::uint8_t lbaHigh = 0;  // CylHigh
  std::uint8_t device = 0;   // DeviceHead
  std::uint8_t command = 0;  // Status on return
  std::uint8_t reserved = 0;
};
static_assert(sizeof(TaskFile) == 8);
static_assert(offsetof(TaskFile, features) == 0);
static_assert(offsetof(TaskFile, sectorCount) == 1);
static_assert(offsetof(TaskFile, lbaLow) == 2);
static_assert(offsetof(TaskFile, lbaMid) == 3);
static_assert(offsetof(TaskFile, lbaHigh) == 4);
static_assert(offsetof(TaskFile, device) == 5);
static_assert(offsetof(TaskFile, command) == 6);

// The low-order bytes (current task file) and the high-order ones
// (previous task file: device and command stay 0).
constexpr TaskFile CurrentTaskFile(const Registers& r) {
  return TaskFile{ByteOf(r.features, 0), ByteOf(r.count, 0), ByteOf(r.lba, 0), ByteOf(r.lba, 1),
                  ByteOf(r.lba, 2),      r.device,           r.command,        0};
}
constexpr TaskFile PreviousTaskFile(const Registers& r) {
  return TaskFile{ByteOf(r.features, 1),
                  ByteOf(r.count, 1),
                  ByteOf(r.lba, 3),
                  ByteOf(r.lba, 4),
                  ByteOf(r.lba, 5),
                  0,
                  0,
                  0};
}
// The registers of a request's task files; without a previous one (a 28-bit
// command) the high-order bytes are 0.
constexpr Registers FromTaskFiles(const TaskFile& current, const TaskFile* previous) {
  const TaskFile high = previous != nullptr ? *previous : TaskFile{};
  Registers r;
  r.features = static_cast<std::uint16_t>(high.features << 8 | current.features);
  r.count = static_cast<std::uint16_t>(high.sectorCount << 8 | current.sectorCount);
  r.lba = std::uint64_t{high.lbaHigh} << 40 | std::uint64_t{high.lbaMid} << 32 |
          std::uint64_t{high.lbaLow} << 24 | std::uint64_t{current.lbaHigh} << 16 |
          std::uint64_t{current.lbaMid} << 8 | current.lbaLow;
  r.device = current.device;
  r.command = current.command;
  return r;
}

// DOWNLOAD MICROCODE places its fields its own way: the block count 7:0 in
// the count, count 15:8 in LBA 7:0, the block offset in LBA 23:8 (31:8 in
// the 48-bit form).
constexpr Registers DownloadMicrocodeRegisters(std::uint16_t subcommand, std::uint16_t blocks,
                                               std::uint32_t blockOffset) {
  Registers r;
  r.features = subcommand;
  r.count = blocks & 0xFF;
  r.lba = std::uint64_t{blockOffset & 0xFFFFFF} << 8 | (blocks >> 8);
  r.device = kDeviceLba;
  r.command = kCmdDownloadMicrocode;
  return r;
}

constexpr std::size_t WordOffset(int word) { return 2 * static_cast<std::size_t>(word); }
inline std::uint16_t IdentifyWord(const std::uint8_t* identify, int word) {
  return byte_order::GetLe16(identify + WordOffset(word));
}

}  // namespace ata

// ---------------------------------------------------------------------------
// SCSI ATA PASS-THROUGH (SAT)
// ---------------------------------------------------------------------------

namespace sat {

inline constexpr std::uint8_t kOpcode16 = 0x85;
inline constexpr std::uint8_t kOpcode12 = 0xA1;

// PROTOCOL field (CDB byte 1, bits 4:1).
inline constexpr std::uint8_t kProtocolNonData = 3;
inline constexpr std::uint8_t kProtocolPioIn = 4;
inline constexpr std::uint8_t kProtocolPioOut = 5;
inline constexpr std::uint8_t kProtocolDma = 6;
inline constexpr std::uint8_t kProtocolUdmaIn = 10;
inline constexpr std::uint8_t kProtocolUdmaOut = 11;
inline constexpr std::uint8_t kProtocolFpdma = 12;

// T_LENGTH (CDB byte 2, bits 1:0): where the transfer length is.
inline constexpr std::uint8_t kTLengthNone = 0;
inline constexpr std::uint8_t kTLengthFeatures = 1;
inline constexpr std::uint8_t kTLengthSectorCount = 2;

// Byte 1: PROTOCOL and EXTEND (48-bit registers, PASS-THROUGH(16) only).
constexpr std::uint8_t Byte1(std::uint8_t protocol, bool extend) {
  return static_cast<std::uint8_t>((protocol << 1) | (extend ? 1 : 0));
}
// Byte 2: CK_COND (bit 5), T_DIR (bit 3, from the device), BYT_BLOK (bit 2,
// length in blocks) and T_LENGTH.
constexpr std::uint8_t Byte2(bool checkCondition, bool fromDevice, bool blocks, std::uint8_t tLength) {
  return static_cast<std::uint8_t>((checkCondition ? 1 << 5 : 0) | (fromDevice ? 1 << 3 : 0) |
                                   (blocks ? 1 << 2 : 0) | tLength);
}
constexpr std::uint8_t ProtocolOf(std::uint8_t byte1) { return (byte1 >> 1) & 0x0F; }

// The two transfer forms every data command here uses: whole blocks counted
// in the sector count, to or from the drive.
inline constexpr std::uint8_t kBlocksToDevice = Byte2(false, false, true, kTLengthSectorCount);
inline constexpr std::uint8_t kBlocksFromDevice = Byte2(false, true, true, kTLengthSectorCount);
static_assert(kBlocksToDevice == 0x06 && kBlocksFromDevice == 0x0E);

// ATA PASS-THROUGH (16): byte 1, byte 2, then each register high-order
// byte before low-order byte (features, count, LBA 7:0 after 31:24, 15:8
// after 39:32, 23:16 after 47:40), device, command. The high-order bytes
// count only with EXTEND.
using Cdb16 = std::array<std::uint8_t, 16>;
constexpr Cdb16 EncodeCdb16(std::uint8_t byte1, std::uint8_t byte2, const ata::Registers& r) {
  using ata::ByteOf;
  return Cdb16{kOpcode16,
               byte1,
               byte2,
               ByteOf(r.features, 1),
               ByteOf(r.features, 0),
               ByteOf(r.count, 1),
               ByteOf(r.count, 0),
               ByteOf(r.lba, 3),
               ByteOf(r.lba, 0),
               ByteOf(r.lba, 4),
               ByteOf(r.lba, 1),
               ByteOf(r.lba, 5),
               ByteOf(r.lba, 2),
               r.device,
               r.command,
               0};
}
constexpr bool Extended(std::uint8_t byte1) { return (byte1 & 0x01) != 0; }
constexpr ata::Registers DecodeCdb16(const Cdb16& cdb) {
  const ata::TaskFile current{cdb[4], cdb[6], cdb[8], cdb[10], cdb[12], cdb[13], cdb[14], 0};
  const ata::TaskFile previous{cdb[3], cdb[5], cdb[7], cdb[9], cdb[11], 0, 0, 0};
  return ata::FromTaskFiles(current, Extended(cdb[1]) ? &previous : nullptr);
}

// ATA PASS-THROUGH (12): the 28-bit registers in task-file order at bytes
// 3-9 (features, count, LBA 7:0, 15:8, 23:16, device, command).
using Cdb12 = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kCdb12Registers = 3;
constexpr Cdb12 EncodeCdb12(std::uint8_t byte1, std::uint8_t byte2, const ata::Registers& r) {
  const ata::TaskFile t = ata::CurrentTaskFile(r);
  return Cdb12{kOpcode12, byte1,     byte2, t.features, t.sectorCount, t.lbaLow, t.lbaMid, t.lbaHigh,
               t.device,  t.command, 0,     0};
}
// The task file of a (12) block of at least 10 bytes.
constexpr ata::TaskFile Cdb12TaskFile(const std::uint8_t* cdb) {
  return ata::TaskFile{cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], 0};
}

}  // namespace sat
