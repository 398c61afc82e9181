// NVMe admin commands as this program builds them, and the record every
// NVMe transport carries: one 64-byte submission entry with its data phase.
// The transports themselves are storage_ioctl.h (drive handle), port_srb.h
// ("NvmeMini", "IntelNvm", "IntelFw " on the storage port) and usb_bridge.h
// (USB bridge tunnel); nvme_route.h picks one of them for a drive.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "device/drive_context.h"
#include "platform/drive_wire.h"
#include "platform/platform.h"

using NvmeCommand = nvme::CommandBytes;

// Direction of the data phase.
inline constexpr int kNvmeNoData = 0;
inline constexpr int kNvmeToDrive = 1;
inline constexpr int kNvmeFromDrive = 2;

// NVMe admin opcodes the device layer issues itself.
inline constexpr std::uint8_t kNvmeOpGetLogPage = nvme::kOpGetLogPage;
inline constexpr std::uint8_t kNvmeOpIdentify = nvme::kOpIdentify;
inline constexpr std::uint8_t kNvmeOpFirmwareCommit = nvme::kOpFirmwareCommit;
inline constexpr std::uint8_t kNvmeOpFirmwareDownload = nvme::kOpFirmwareDownload;

// A 64-byte submission entry (nvme::Encode): opcode in CDW0 byte 0, the
// given dwords little-endian, everything else 0.
NvmeCommand MakeNvmeCommand(std::uint8_t opcode, std::uint32_t nsid, std::uint32_t cdw10,
                            std::uint32_t cdw11 = 0, std::uint32_t cdw12 = 0, std::uint32_t cdw13 = 0,
                            std::uint32_t cdw14 = 0, std::uint32_t cdw15 = 0);
// The caller's command, exactly 64 bytes (shorter input is zero-padded).
NvmeCommand CopyNvmeCommand(const std::uint8_t* command, std::uint32_t commandLength);

// The encoded commands of platform/drive_wire.h.
// Identify with a CNS value.
NvmeCommand IdentifyCommand(std::uint32_t cns);
// Get Log Page of `length` bytes (at least 4) for all namespaces.
NvmeCommand GetLogPageCommand(std::uint8_t logId, std::uint32_t length, std::uint32_t cdw11,
                              std::uint32_t cdw12, std::uint32_t cdw13);
// Firmware Commit with its CDW10 (nvme::FirmwareCommitCdw10).
NvmeCommand FirmwareCommitCommand(std::uint32_t cdw10);
// Firmware Image Download of `bytes` (whole dwords) at image offset `offset`.
NvmeCommand FirmwareDownloadCommand(std::uint32_t bytes, std::uint32_t offset);

// One command with its data phase, as every NVMe transport carries it.
struct NvmeExchange {
  NvmeCommand command{};
  void* data = nullptr;                // `length` bytes; may be null when length is 0
  std::uint32_t length = 0;            // bytes of the data phase
  int direction = kNvmeNoData;         // kNvmeNoData, kNvmeToDrive or kNvmeFromDrive
  std::uint32_t queue = 0;             // 0 admin, non-zero NVM command set
  std::uint8_t* completion = nullptr;  // 16-byte completion entry, where the transport returns one
};

// The checks every transport makes before any I/O.
bool NvmeExchangeValid(const DriveContext* ctx, const NvmeExchange& x);

// Slot table of a firmware-information answer (storage firmware interface or
// "IntelFw "). readOnly is the raw flag: bit 0 of the storage entry's byte
// +9, the whole byte +1 of the Intel RST entry.
struct FirmwareSlotEntry {
  std::uint8_t slotNumber = 0;
  std::uint8_t readOnly = 0;
  std::array<char, 17> revision{};  // as reported, trailing blanks and NULs cut
};
inline constexpr std::uint8_t kNoSlot = 0;
struct FirmwareSlotInfo {
  std::uint8_t upgradeSupport = 0;     // storage: bit 0 of byte 8; Intel RST: byte 8
  std::uint8_t slotCount = 0;          // byte 9 as reported
  std::uint8_t entryCount = 0;         // entries parsed: slotCount, bounded by the answer
  std::uint8_t activeSlot = kNoSlot;   // the slot running now
  std::uint8_t pendingSlot = kNoSlot;  // the slot activated at the next reset
  std::array<FirmwareSlotEntry, 16> slots{};

  const FirmwareSlotEntry* Find(std::uint8_t slotNumber) const;
  // The first slot the drive lets be written: where a download goes and
  // what the commit names. A drive that numbers it FFh (or lists no
  // writable one) gets the number of its first entry; 0 when there is none.
  std::uint8_t FirstWritableSlot() const;
};

// A revision field of `width` bytes as text: trailing blanks and NULs cut.
void TakeSlotRevision(const std::uint8_t* field, std::size_t width, std::array<char, 17>* revision);

// DeviceIoControl with one buffer for the request and the answer.
bool IoctlInPlace(platform::Handle handle, std::uint32_t code, std::vector<std::uint8_t>& buffer);
