// The public wire formats of the drives themselves, shared by the request
// builders (device/, controllers/) and the Linux back end that reads the
// same requests (platform/linux_translate.cpp): NVMe admin commands and
// the Identify Controller fields this program reads, ATA commands and
// IDENTIFY DEVICE words, and the SCSI ATA PASS-THROUGH CDB fields. The
// Windows request blocks that carry them are in platform/windows_layouts.h.
// Nothing here knows the operating system.
#pragma once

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
constexpr std::uint32_t FirmwareDownloadCdw11(std::uint32_t offset) { return offset / 4; }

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

}  // namespace sat
