// The vocabulary every layer of the simulator shares: the transports a host
// reaches a drive by, the request codes, and the status values drives answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

// The ways a host reaches a drive.
enum class Transport {
  kSat,       // SCSI ATA PASS-THROUGH (16) 85h / (12) A1h via IOCTL_SCSI_PASS_THROUGH(_DIRECT)
  kAta,       // IOCTL_ATA_PASS_THROUGH_DIRECT and IOCTL_ATA_PASS_THROUGH
  kStorage,   // IOCTL_STORAGE_PROTOCOL_COMMAND, IOCTL_STORAGE_QUERY_PROPERTY (protocol data),
              // IOCTL_STORAGE_FIRMWARE_GET_INFO / _DOWNLOAD / _ACTIVATE
  kMiniport,  // "NvmeMini" SRB by IOCTL_SCSI_MINIPORT on "\\.\Scsi<port>:"
  kBridge,    // USB bridge: 512-byte "NVME" block tunnelled in SCSI A1h CDBs
  kIrst,      // "IntelNvm" and "IntelFw " SRBs by IOCTL_SCSI_MINIPORT on "\\.\Scsi<port>:"
};
const char* TransportName(Transport t);  // "sat", "ata", "storage", "miniport", "bridge", "irst"
std::optional<Transport> ParseTransport(std::string_view name);

// I/O control codes the drives answer.
inline constexpr std::uint32_t kIoctlScsiGetAddress = 0x00041018;
inline constexpr std::uint32_t kIoctlScsiMiniport = 0x0004D008;
inline constexpr std::uint32_t kIoctlScsiPassThrough = 0x0004D004;
inline constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x0004D014;
inline constexpr std::uint32_t kIoctlAtaPassThrough = 0x0004D02C;
inline constexpr std::uint32_t kIoctlAtaPassThroughDirect = 0x0004D030;
inline constexpr std::uint32_t kIoctlStorageQueryProperty = 0x002D1400;
inline constexpr std::uint32_t kIoctlStorageProtocolCommand = 0x002DD3C0;
inline constexpr std::uint32_t kIoctlStorageFirmwareGetInfo = 0x002D1C00;
inline constexpr std::uint32_t kIoctlStorageFirmwareDownload = 0x002DDC04;
inline constexpr std::uint32_t kIoctlStorageFirmwareActivate = 0x002DDC08;

// Windows error codes beyond those of platform.h that the drives return.
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorDevNotExist = 55;
inline constexpr std::uint32_t kErrorNoAccess = 998;  // a bad buffer pointer
inline constexpr std::uint32_t kErrorRevisionMismatch = 1306;

// SRB ReturnCode values of the "IntelFw " firmware requests (the firmware
// status codes of the miniport firmware interface).
inline constexpr std::uint32_t kFwStatusSuccess = 0x00;
inline constexpr std::uint32_t kFwStatusError = 0x01;
inline constexpr std::uint32_t kFwStatusIllegalRequest = 0x02;
inline constexpr std::uint32_t kFwStatusInvalidParameter = 0x03;
inline constexpr std::uint32_t kFwStatusInputBufferTooBig = 0x04;
inline constexpr std::uint32_t kFwStatusOutputBufferTooSmall = 0x05;
inline constexpr std::uint32_t kFwStatusInvalidSlot = 0x06;
inline constexpr std::uint32_t kFwStatusInvalidImage = 0x07;
inline constexpr std::uint32_t kFwStatusControllerError = 0x10;
inline constexpr std::uint32_t kFwStatusPowerCycleRequired = 0x20;
inline constexpr std::uint32_t kFwStatusDeviceError = 0x40;

// SRB ReturnCode values of the "NvmeMini" pass-through.
inline constexpr std::uint32_t kMiniSuccess = 0;
inline constexpr std::uint32_t kMiniInternalError = 1;
inline constexpr std::uint32_t kMiniInvalidIoctlCode = 2;
inline constexpr std::uint32_t kMiniInsufficientInBuffer = 4;
inline constexpr std::uint32_t kMiniInsufficientOutBuffer = 5;
inline constexpr std::uint32_t kMiniInvalidDirection = 12;
inline constexpr std::uint32_t kMiniInvalidMetaBufferLength = 13;

// SRB ReturnCode values of the "IntelNvm" pass-through as this simulator
// gives them (the driver's own values are not published): 0 delivered (the
// NVMe status is in the completion entry), else a malformed request.
inline constexpr std::uint32_t kRstNvmSuccess = 0;
inline constexpr std::uint32_t kRstNvmIllegalRequest = 2;
inline constexpr std::uint32_t kRstNvmInvalidParameter = 3;
inline constexpr std::uint32_t kRstNvmBufferTooSmall = 5;

// NVMe status as (status code type << 8) | status code; 0 is success.
inline constexpr std::uint16_t kNvmeSuccess = 0x0000;
inline constexpr std::uint16_t kNvmeInvalidOpcode = 0x0001;
inline constexpr std::uint16_t kNvmeInvalidField = 0x0002;
inline constexpr std::uint16_t kNvmeDataTransferError = 0x0004;
inline constexpr std::uint16_t kNvmeInternalError = 0x0006;
inline constexpr std::uint16_t kNvmeInvalidNamespace = 0x000B;
inline constexpr std::uint16_t kNvmeInvalidFirmwareSlot = 0x0106;
inline constexpr std::uint16_t kNvmeInvalidFirmwareImage = 0x0107;
inline constexpr std::uint16_t kNvmeInvalidLogPage = 0x0109;
inline constexpr std::uint16_t kNvmeFwNeedsConventionalReset = 0x010B;
inline constexpr std::uint16_t kNvmeOverlappingRange = 0x0114;

// ATA status / error register values.
inline constexpr std::uint8_t kAtaStatusOk = 0x50;     // DRDY | DSC
inline constexpr std::uint8_t kAtaStatusError = 0x51;  // DRDY | DSC | ERR
inline constexpr std::uint8_t kAtaErrorAbort = 0x04;   // ABRT

enum class Bus { kAta, kNvme };

// Data direction as the drive sees it.
enum class Direction { kNone, kToDevice, kFromDevice };

}  // namespace sim
