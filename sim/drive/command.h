// Commands as the drive decodes them: the record of every request (the
// command log, the fault matcher's input) and the ATA and NVMe forms the
// drive model and the personalities execute.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/drive/codes.h"

namespace sim {

enum class CommandKind {
  kAtaTaskfile,        // an ATA command (native ATA pass-through or SAT)
  kNvmeAdmin,          // an NVMe admin command (any NVMe envelope)
  kNvmeNvm,            // an NVMe NVM command set command
  kStorageFwGetInfo,   // IOCTL_STORAGE_FIRMWARE_GET_INFO
  kStorageFwDownload,  // IOCTL_STORAGE_FIRMWARE_DOWNLOAD (carried as NVMe 11h)
  kStorageFwActivate,  // IOCTL_STORAGE_FIRMWARE_ACTIVATE (carried as NVMe 10h)
  kRstFwGetInfo,       // "IntelFw " get information
  kRstFwDownload,      // "IntelFw " download (carried as NVMe 11h)
  kRstFwActivate,      // "IntelFw " activate (carried as NVMe 10h)
  kPropertyQuery,      // IOCTL_STORAGE_QUERY_PROPERTY (protocol data queries carry NVMe 06h / 02h)
  kScsiAddress,        // IOCTL_SCSI_GET_ADDRESS
  kScsiCdb,            // any other SCSI CDB (INQUIRY, bridge command / completion phases, unknown)
  kOther,              // anything else (unknown IOCTL, malformed envelope)
  kOpen,               // only for fault matching: opening a device path
};
const char* CommandKindName(CommandKind k);
std::optional<CommandKind> ParseCommandKind(std::string_view name);

// ATA registers as the drive sees them. For a 48-bit command the previous
// taskfile supplies the high bytes: features 15:8, count 15:8, LBA 47:24.
struct AtaRegisters {
  std::uint16_t features = 0;
  std::uint16_t count = 0;
  std::uint64_t lba = 0;  // 48 bits
  std::uint8_t device = 0;
  std::uint8_t command = 0;
  bool is48 = false;

  std::uint8_t LbaLow() const { return static_cast<std::uint8_t>(lba); }
  std::uint8_t LbaMid() const { return static_cast<std::uint8_t>(lba >> 8); }
  std::uint8_t LbaHigh() const { return static_cast<std::uint8_t>(lba >> 16); }
  // The vendor channel's sub-code (LBA 47:32 of a 48-bit command).
  std::uint16_t SubCode() const { return static_cast<std::uint16_t>(lba >> 32); }
};

// Fields of a SCSI ATA PASS-THROUGH CDB.
struct SatFields {
  std::uint8_t opcode = 0;  // 85h or A1h
  std::uint8_t protocol = 0;
  std::uint8_t multipleCount = 0;
  bool extend = false;
  bool ckCond = false;
  bool tType = false;
  bool tDir = false;  // 1: from the device
  bool bytBlok = false;
  std::uint8_t tLength = 0;
};

// Fields of a firmware request (storage or "IntelFw ").
struct FirmwareRequest {
  std::uint32_t version = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::uint32_t function = 0;  // "IntelFw ": 1 get info, 2 download, 3 activate
  std::uint8_t slot = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;     // BufferSize of a download
  std::uint32_t imageSize = 0;  // "IntelFw " download: whole image
};

// SRB_IO_CONTROL header of a miniport request.
struct SrbHeader {
  std::uint32_t headerLength = 0;
  std::string signature;  // 8 characters as sent
  std::uint32_t timeout = 0;
  std::uint32_t controlCode = 0;
  std::uint32_t length = 0;
  std::uint32_t returnCode = 0;  // as given back by the driver
};

struct DecodedCommand {
  std::uint64_t seq = 0;  // trace sequence number of the IOCTL
  std::optional<Transport> transport;
  std::uint32_t ioctl = 0;
  CommandKind kind = CommandKind::kOther;
  int driveNumber = -1;  // -1: no drive (unknown port target, ...)
  std::string path;      // kOpen only

  // ATA (kAtaTaskfile)
  AtaRegisters ata;     // as decoded
  AtaRegisters ataOut;  // registers returned by the drive
  std::uint8_t ataStatus = 0;
  std::uint8_t ataError = 0;
  std::uint16_t ataFlags = 0;  // native ATA pass-through AtaFlags
  bool hasSat = false;
  SatFields sat;

  // NVMe (kNvmeAdmin, kNvmeNvm, and the firmware / property requests that
  // the drive carries out as NVMe commands)
  bool hasNvme = false;
  std::array<std::uint8_t, 64> nvme{};
  std::uint16_t nvmeStatus = 0;
  std::uint32_t nvmeDw0 = 0;

  // SCSI (SAT, bridge, other CDBs)
  std::vector<std::uint8_t> cdb;
  std::uint8_t scsiStatus = 0;  // 0 good, 2 check condition
  std::uint8_t senseKey = 0, asc = 0, ascq = 0;
  int bridgePhase = -1;  // USB bridge phase code (0, 1, 2, 3, 15)

  Direction direction = Direction::kNone;
  std::vector<std::uint8_t> dataToDevice;
  std::uint32_t bytesRequested = 0;  // data the host asked from the drive
  std::uint32_t bytesReturned = 0;   // data the drive gave back

  bool hasFirmware = false;
  FirmwareRequest firmware;
  bool hasSrb = false;
  SrbHeader srb;
  std::uint32_t storageReturnStatus = 0;  // storage protocol command ReturnStatus

  // property query
  std::uint32_t propertyId = 0, queryType = 0, protocolType = 0, dataType = 0;
  std::uint32_t requestValue = 0, requestSubValue = 0;

  std::vector<std::uint8_t> rawInput;  // the input buffer as received
  bool ioctlOk = false;                // DeviceIoControl's result
  std::uint32_t winError = 0;          // last error when it failed
  bool success = false;                // the drive completed it without error
  bool faulted = false;                // an injected fault decided the outcome
  std::string note;                    // why the drive or driver refused it

  std::uint8_t NvmeOpcode() const { return nvme[0]; }
  std::uint32_t Nsid() const { return Cdw(1); }
  std::uint32_t Cdw(int index) const;  // command dword 0..15
};

// An ATA-form command handed to a personality.
struct AtaCommand {
  Transport transport = Transport::kAta;
  AtaRegisters regs;
  Direction direction = Direction::kNone;
  // kToDevice: the bytes sent. kFromDevice: a zeroed buffer of the length
  // the host asked for, to be filled. kNone: empty.
  std::span<std::uint8_t> data;
  // Bytes actually transferred from the drive; defaults to data.size().
  std::optional<std::uint32_t> transferred;
};

struct AtaResult {
  bool handled = false;
  std::uint8_t status = kAtaStatusOk;
  std::uint8_t error = 0;
  std::optional<AtaRegisters> outRegs;  // registers to return (default: the input ones)

  static AtaResult NotHandled() { return {}; }
  static AtaResult Ok() { return {true, kAtaStatusOk, 0, std::nullopt}; }
  static AtaResult Abort(std::uint8_t error = kAtaErrorAbort) {
    return {true, kAtaStatusError, error, std::nullopt};
  }
};

// An NVMe command handed to a personality.
struct NvmeCommand {
  Transport transport = Transport::kStorage;
  bool admin = true;
  std::array<std::uint8_t, 64> raw{};
  Direction direction = Direction::kNone;
  std::span<std::uint8_t> data;  // as for AtaCommand

  std::uint8_t Opcode() const { return raw[0]; }
  std::uint32_t Nsid() const { return Cdw(1); }
  std::uint32_t Cdw(int index) const {
    const std::uint8_t* p = raw.data() + index * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
};

struct NvmeResult {
  bool handled = false;
  std::uint16_t status = kNvmeSuccess;
  std::uint32_t dw0 = 0;
  std::uint32_t dw1 = 0;

  static NvmeResult NotHandled() { return {}; }
  static NvmeResult Ok(std::uint32_t dw0 = 0) { return {true, kNvmeSuccess, dw0, 0}; }
  static NvmeResult Error(std::uint16_t status) { return {true, status, 0, 0}; }
};

}  // namespace sim
