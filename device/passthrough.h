// ATA and SCSI pass-through on the drive handle: the lowest layer of the ATA
// family of transports (IF_SAT and IF_ATA) and the SCSI carrier of the
// USB-bridge NVMe tunnel. Each operation is one synchronous DeviceIoControl
// reduced to a bool or a DeviceOutcome (drive_context.h); none of them
// retries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/drive_context.h"
#include "platform/drive_wire.h"

// ATA taskfile in the register order Windows uses (platform/drive_wire.h).
// Command holds the Status register on return.
using AtaTaskfile = ata::TaskFile;

// Direction values of the vendor-command parameters.
inline constexpr std::uint8_t kDirToDrive = 1;
inline constexpr std::uint8_t kDirFromDrive = 2;

// Direction kinds of the SAT protocol tables.
inline constexpr int kSatToDrive = 0;
inline constexpr int kSatFromDrive = 1;

// ---------------------------------------------------------------------------
// Vendor-channel commands in ATA registers
// ---------------------------------------------------------------------------

// One vendor-channel command as the ATA kinds carry it.
struct AtaVendorCommand {
  std::uint8_t command = 0;
  std::uint16_t subCode = 0;
  std::uint32_t offset = 0;
  void* buffer = nullptr;  // sectors x 512 bytes
  std::uint16_t sectors = 0;
  std::uint8_t direction = kDirFromDrive;
  std::uint16_t features = 0;
  std::uint8_t device = ata::kDeviceLba;
  std::uint8_t timeoutSeconds = 10;  // SAT only
};

// The 48-bit register image of a vendor-channel command, the one mapping
// both the taskfile (IF_ATA) and the SAT CDB (IF_SAT) are filled from:
// count = sectors, LBA 31:0 = offset, LBA 47:32 = sub-code. DOWNLOAD
// MICROCODE places its fields its own way (ata::DownloadMicrocodeRegisters).
ata::Registers VendorCommandRegisters(const AtaVendorCommand& c);

// ---------------------------------------------------------------------------
// IOCTL_ATA_PASS_THROUGH_DIRECT
// ---------------------------------------------------------------------------

// The caller's buffer is handed to the driver directly. previous == nullptr
// sends a 28-bit command; a previous taskfile makes it 48-bit. True when
// DeviceIoControl succeeds and the returned Status has ERR clear.
bool AtaPassThroughDirectIn(const DriveContext* ctx, const AtaTaskfile& current, const AtaTaskfile* previous,
                            void* buffer, std::uint32_t byteCount, bool dma, std::uint32_t timeoutSeconds);
bool AtaPassThroughDirectOut(const DriveContext* ctx, const AtaTaskfile& current, const AtaTaskfile* previous,
                             const void* buffer, std::uint32_t byteCount, bool dma,
                             std::uint32_t timeoutSeconds);

// A vendor-channel command as an ATA taskfile on IF_ATA (28/48-bit, PIO/DMA
// class by command code). The direct call always waits 10 s (the command's
// timeout is for SAT). Result of the direct call.
bool AtaTaskfileCommand(const DriveContext* ctx, const AtaVendorCommand& c);

// ---------------------------------------------------------------------------
// IOCTL_ATA_PASS_THROUGH (buffered)
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kAtaBufferedMax = 65536;

// The taskfile is updated in place with the returned registers.
// kNotSent: byte count above 65,536 (errno 22, no I/O) or DeviceIoControl
// failed; kDone: returned Status has ERR clear; kDeviceError: ERR set.
DeviceOutcome AtaPassThroughIn(const DriveContext* ctx, AtaTaskfile* taskfile, void* buffer,
                               std::uint32_t byteCount, std::uint32_t timeoutSeconds);
DeviceOutcome AtaPassThroughOut(const DriveContext* ctx, AtaTaskfile* taskfile, const void* buffer,
                                std::uint32_t byteCount, std::uint32_t timeoutSeconds);

// ---------------------------------------------------------------------------
// IOCTL_SCSI_PASS_THROUGH_DIRECT
// ---------------------------------------------------------------------------

// direction 1 = data in, 0 = data out. False when the IOCTL fails or the
// port returns any non-zero sense key / ASC / ASCQ. With ctx->verbose the
// failure is printed.
bool ScsiPassThroughDirect(const DriveContext* ctx, int direction, const std::uint8_t* cdb,
                           std::uint8_t cdbLength, void* buffer, std::uint32_t byteCount,
                           std::uint32_t timeoutSeconds);
bool ScsiCommandIn(const DriveContext* ctx, const std::uint8_t* cdb, std::uint8_t cdbLength, void* buffer,
                   std::uint32_t byteCount, std::uint32_t timeoutSeconds);
bool ScsiCommandOut(const DriveContext* ctx, const std::uint8_t* cdb, std::uint8_t cdbLength,
                    const void* buffer, std::uint32_t byteCount, std::uint32_t timeoutSeconds);

// ---------------------------------------------------------------------------
// SCSI ATA PASS-THROUGH (SAT)
// ---------------------------------------------------------------------------

// SAT protocol number for an ATA command code; directionKind 0 = to the
// drive, 1 = from the drive. The type-17 table is that controller's own.
std::uint8_t SatProtocolFor(std::uint8_t command, int directionKind);
std::uint8_t SatProtocolForType17(std::uint8_t command, int directionKind);

// A vendor-channel command as ATA PASS-THROUGH(16) (85h) on IF_SAT. The Alt
// form uses the type-17 protocol table when the drive's controller has its
// own vendor command forms (HasAltVendorCommands).
bool SatAtaCommand(const DriveContext* ctx, const AtaVendorCommand& c);
bool SatAtaCommandAlt(const DriveContext* ctx, const AtaVendorCommand& c);

// ---------------------------------------------------------------------------
// 12-byte SAT command blocks, carried natively on IF_ATA
// ---------------------------------------------------------------------------

// A command that takes this long or longer on IF_ATA counts as not done.
inline constexpr std::uint32_t kTaskfileTimeLimitMs = 11000;

// cdb is an ATA PASS-THROUGH(12) block (CDB[3] features .. CDB[9] command).
// Every kind but IF_ATA issues it as a SCSI command (10 s): kDone, or
// kDeviceError for any failure. IF_ATA issues the registers buffered:
// kDone, kDeviceError (ERR), kNotSent (IOCTL failure), kTimedOut when
// 11,000 ms or more passed.
DeviceOutcome ExecTaskfileCommand(const DriveContext* ctx, bool read, const std::uint8_t* cdb,
                                  std::uint8_t cdbLength, void* buffer, std::uint32_t byteCount);
