// The vendor command channel: one private command in ATA form (command code,
// 16-bit sub-code, 32-bit offset, sector count, direction, features, device)
// carried to the drive over whichever transport the DriveContext names, and
// the small vendor operations the controller command sets build on it.
//
// Every operation returns true on success and prints nothing; callers read
// platform::LastError() for their own messages (drive_context.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/drive_context.h"

// Directions of a vendor command.
inline constexpr std::uint8_t kVendorDirToDrive = 1;
inline constexpr std::uint8_t kVendorDirFromDrive = 2;

// Command codes of the channel.
inline constexpr std::uint8_t kVendorCmdRead = 0xFC;  // NVMe form: FEh
inline constexpr std::uint8_t kVendorCmdWrite = 0xFD;
inline constexpr std::uint8_t kVendorCmdReadAlt = 0xFA;   // 28-bit fallback (HasAltVendorCommands)
inline constexpr std::uint8_t kVendorCmdWriteAlt = 0xFB;  // 28-bit fallback (HasAltVendorCommands)
inline constexpr std::uint8_t kVendorNvmeReadOpcode = 0xFE;

// Sub-codes used by the operations of this unit.
inline constexpr std::uint16_t kVendorSubRequest = 0x50;       // request / response exchange
inline constexpr std::uint16_t kVendorSubFirmwareInfo = 0xA1;  // firmware-information block
inline constexpr std::uint16_t kVendorSubActivate = 0xA4;      // activation of the alt-command controllers
inline constexpr std::uint16_t kVendorSubAuthorize = 0xA5;     // authorization response
inline constexpr std::uint16_t kVendorSubFlashId = 0xB1;       // flash ID table (ReadsFlashIdBySubCode)
inline constexpr std::uint16_t kVendorSubSetFwRever = 0xC3;    // firmware-information write
inline constexpr std::uint16_t kVendorSubSpiCode = 0xD2;       // SPI code read

// The settings every vendor command of this program uses unless it says
// otherwise.
inline constexpr std::uint16_t kVendorFeatures = 0xD0;
inline constexpr std::uint8_t kVendorDevice = 0xE0;  // LBA addressing
inline constexpr std::uint32_t kVendorTimeout = 10;
inline constexpr std::uint32_t kVendorRetries = 4;

// One vendor command in the fields every transport can carry. Call sites
// name the fields they set (designated initializers); the rest keep these
// defaults.
struct VendorCmdParams {
  std::uint8_t command = 0;
  std::uint16_t subCode = 0;
  std::uint32_t offset = 0;  // address, block offset or request tag
  void* buffer = nullptr;    // at least sectors x 512 bytes (may be null when sectors is 0)
  std::uint16_t sectors = 0;
  std::uint8_t direction = kVendorDirFromDrive;
  std::uint16_t features = kVendorFeatures;
  std::uint8_t device = kVendorDevice;
  std::uint32_t timeout = kVendorTimeout;  // seconds: SAT, miniport, bridge, Intel RST
  std::uint32_t retries = kVendorRetries;  // attempts: miniport, Intel RST
  std::uint32_t cdw12 = 0;                 // NVMe transports only
  std::uint32_t cdw13 = 0;                 // NVMe transports only
};

// Sends one vendor command. On IF_SAT through SCSI ATA PASS-THROUGH(16), on
// IF_ATA as a taskfile (FCh/FDh 48-bit with the sub-code in LBA 47:32,
// FAh/FBh 28-bit), on the NVMe kinds as a 64-byte admin command (FCh becomes
// FEh; CDW10 = sectors x 128, CDW12/13 as given, CDW14 = offset, CDW15 =
// sub-code) on the kind's route. Any other kind: false without I/O.
bool SendVendorCmd(const DriveContext* ctx, const VendorCmdParams& params);

// As SendVendorCmd, except that on IF_SAT a controller with its own vendor
// command forms (HasAltVendorCommands) uses its own SAT protocol table.
bool SendVendorCmdAlt(const DriveContext* ctx, const VendorCmdParams& params);

// SendVendorCmd; when the drive refuses it and the controller has its own
// vendor command forms, the same command again as `altCommand` through
// SendVendorCmdAlt (a read buffer zeroed first).
bool SendVendorCmdOrAlt(const DriveContext* ctx, const VendorCmdParams& params, std::uint8_t altCommand);

// Request codes of the request / response exchange.
inline constexpr std::uint8_t kRequestFlashId = 0x01;
inline constexpr std::uint8_t kRequestFlashParam = 0x05;
inline constexpr std::uint8_t kRequestWriteCode = 0x20;
inline constexpr std::uint8_t kRequestUpdateStatus = 0x23;

// Request modes (not sent to the drive).
inline constexpr std::uint8_t kRequestModeWrite = 1;  // data goes to the drive behind the header
inline constexpr std::uint8_t kRequestModeRead = 2;   // data comes back from the drive

// The header fields a request carries in the first bytes of its first sector.
struct VendorRequestHeader {
  std::uint8_t mode = kRequestModeRead;
  std::uint8_t code = 0;
  std::uint8_t param1 = 0;
  std::uint8_t param2 = 0;
  std::uint32_t address = 0;
};

// Byte positions of the header inside the request sector (36 bytes used).
inline constexpr std::size_t kRequestHeaderCode = 0;
inline constexpr std::size_t kRequestHeaderParam1 = 1;
inline constexpr std::size_t kRequestHeaderParam2 = 2;
inline constexpr std::size_t kRequestHeaderAddress = 4;
inline constexpr std::size_t kRequestHeaderSize = 36;

// Tag of a vendor request started at `startSeconds`: the first draw of a
// linear congruential generator started from that value (the one msvcrt's
// rand() uses), so the 32-bit, 64-bit and Linux programs all send the same
// tag.
std::uint32_t RequestTag(std::uint32_t startSeconds);

// Write FDh/50h then read FCh/50h, both tagged with RequestTag(the time in
// seconds). Mode 2 copies
// `length` data bytes to `data`; both modes copy the final (status) sector to
// `status512` when given.
bool VendorRequest(DriveContext* ctx, const VendorRequestHeader& request, void* data, std::uint32_t length,
                   void* status512);

// Firmware-information block: read FCh/A1h (or FAh/A1h, SendVendorCmdOrAlt)
// and decipher its protected regions as the controller type has them.
bool GetFirmwareInfo(DriveContext* ctx, void* buffer, std::uint32_t length);

// Flash ID table: FCh/B1h where the controller reads it by sub-code, request
// 01h otherwise.
bool GetFlashId(DriveContext* ctx, void* buffer, std::uint32_t length, void* status512);

// Flash parameters: the firmware-information block is read first; the
// controllers that keep them there get the 40-byte record built from it, the
// others request 05h.
bool GetFlashParam(DriveContext* ctx, void* buffer, std::uint32_t length, void* status512);

// SPI code: FCh/D2h at offset 400h.
bool ReadSpiCode(DriveContext* ctx, void* buffer, std::uint32_t length);

// Raw write of the firmware information: FDh/C3h (or FBh/C3h,
// SendVendorCmdOrAlt).
bool SetFwRever(DriveContext* ctx, const void* buffer, std::uint32_t length);

// Update status: request 23h with parameter 1 = `parameter`.
bool ReadUpdateStatus(DriveContext* ctx, void* buffer, std::uint32_t length, std::uint8_t parameter);

// Code write: request 20h in mode 1.
bool WriteCode(DriveContext* ctx, std::uint32_t address, const void* data, std::uint32_t length,
               std::uint8_t param1, void* status512, std::uint8_t param2);

// Layout of the firmware-information block.
inline constexpr std::size_t kFwInfoKey = 128;  // 16-byte TEA key / challenge
inline constexpr std::size_t kFwInfoKeySize = 16;
inline constexpr std::size_t kFwInfoVendorMode = 144;  // 1 once authorized
inline constexpr std::size_t kFwInfoEnciphered = 156;  // regions enciphered (kRegions1And2IfSet)
inline constexpr std::size_t kFwInfoRegion1 = 0;       // 64 bytes
inline constexpr std::size_t kFwInfoRegion1Size = 64;
inline constexpr std::size_t kFwInfoRegion2 = 400;  // 32 bytes
inline constexpr std::size_t kFwInfoRegion2Size = 32;
inline constexpr std::size_t kFwInfoRegion3 = 176;  // 32 bytes (kRegion3)
inline constexpr std::size_t kFwInfoRegion3Size = 32;
inline constexpr std::size_t kFlashParamRecordSize = 40;
