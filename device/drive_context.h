// The per-run drive record every device operation takes first, and the
// transports it can name.
#pragma once

#include <cstdint>

#include "platform/platform.h"

enum DriveInterface : std::uint8_t {
  IF_SAT = 0,            // SCSI ATA PASS-THROUGH through IOCTL_SCSI_PASS_THROUGH_DIRECT
  IF_ATA = 1,            // IOCTL_ATA_PASS_THROUGH(_DIRECT)
  IF_NVME_STORAGE = 2,   // storage protocol command / property query / firmware IOCTLs
  IF_NVME_MINIPORT = 3,  // "NvmeMini" SRB on the storage port
  IF_NVME_BRIDGE = 4,    // "NVME" block tunnelled in SCSI A1h CDBs (USB bridge)
  IF_NVME_IRST = 5,      // "IntelNvm" / "IntelFw " SRBs on the storage port
  IF_AUTO = 6,           // probe for the transport
  IF_UNKNOWN = 255,      // probing found none
};

struct DriveContext {
  platform::Handle ownerHandle = platform::kInvalidHandle;   // kept by the update run
  platform::Handle deviceHandle = platform::kInvalidHandle;  // every drive IOCTL goes here
  std::uint8_t interfaceKind = IF_AUTO;
  std::uint8_t controllerType = 0;
  std::uint16_t reserved = 0;
  char controllerName[16] = {};
  std::int32_t controllerTypeNumber = 0;
  std::int32_t busClass = 0;  // 3 NVMe, 0 SATA
  bool verbose = false;
  // Set when a commit left the new image waiting for the next reset, so
  // that the run tells the user to restart whatever the procedure returns.
  bool imageAwaitsReset = false;
};

// Storage port address of the drive (IOCTL_SCSI_GET_ADDRESS).
struct ScsiAddress {
  std::uint8_t portNumber = 0;
  std::uint8_t pathId = 0;
  std::uint8_t targetId = 0;
  std::uint8_t lun = 0;
};

// Result convention of the device operations. An operation that either
// carried a request out or did not returns bool (true: carried out and, where
// the transport shows it, not refused by the drive). Where callers act on
// more outcomes than two it returns a small enum: DeviceOutcome below, or the
// operation's own (IsrtActivation). Why a request failed is the Windows error
// code in the platform's last-error slot (platform::LastError()): the
// platform layer's when the request itself failed, ERROR_IO_DEVICE
// (platform::SetFailure) when the drive refused it. Device operations print
// nothing except the SCSI failure line with ctx->verbose. The result codes
// of the families' procedures (controllers/), which the console prints, are
// their own.
enum class DeviceOutcome : std::uint8_t {
  kDone,         // carried out; the drive reported no error
  kDeviceError,  // carried out; the drive refused it (ATA ERR, sense data)
  kNotSent,      // not carried out: arguments refused or the request failed
  kTimedOut,     // took longer than allowed; its answer is not trusted
};

// True when the context can carry a command at all.
inline bool DriveUsable(const DriveContext* ctx) {
  return ctx != nullptr && ctx->deviceHandle != platform::kInvalidHandle;
}
