// Command set of the DA5220 NVMe controller (controller type 13; package
// entries of family "DA5220").
//
// The package procedure identifies the drive in vendor mode by its vendor
// version text, its flash name and the flash ID table (the ID of the first
// chip and the number of chips), checks the chip count against the flash
// geometry the controller reports, picks the entry built for exactly that
// flash and downloads it: through the standard firmware download and commit,
// or as vendor code writes closed by an update-status read. An entry may ask
// for a second stage, which is chosen after the first one with the version
// the drive reports then.
//
// The identification and the entry test are shared with the DM5216 family
// (controllers/cmd_5216.h) and declared below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "controllers/command_set.h"
#include "package/package_file.h"

class CPrivateCMD5220 : public CPrivateCmd {
 public:
  // The operations (see CPrivateCmd):
  // - UpdateFromImage: `flag` non-zero: standard download and commit; zero: authorization and vendor
  //   code writes (`mode` non-zero: transfer size). 0 updated, -1 failed.
  // - UpdateFromPackage: 255 updated through the standard path, 0 through the vendor path (runs after a
  //   power cycle); 1-3 package load code; 5 download, commit or status failed; 6 drive query or
  //   authorization failed; 8 no entry fits.
  // - GetFwRevision: Identify Controller bytes 64-71.
  // - GetFwVersion: Firmware-information block bytes 12-23.
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode, std::uint32_t zero1,
                      std::uint32_t zero2, std::uint8_t flag) override;
  int UpdateFromPackage(const char* pkgPath, std::uint32_t mode) override;
  char* GetFwRevision() override;
  char* GetFwVersion() override;
};

// ---------------------------------------------------------------------------
// Shared with the DM5216 family
// ---------------------------------------------------------------------------

inline constexpr std::size_t kFlashMessageSize = 260;  // error text of the download routines

// What the drive says about its firmware and its flash, read in vendor mode.
// All texts are NUL-terminated.
struct FlashDriveIdentity {
  char version[16] = {};           // firmware-information bytes 12..23, trimmed
  char flashName[33] = {};         // firmware-information bytes 400..431, trimmed
  std::uint8_t ch = 0;             // byte 93
  std::uint8_t ce = 0;             // byte 94
  std::uint8_t lun = 0;            // byte 95, reported only
  std::uint8_t extCe = 0;          // byte 96
  std::uint8_t geometryTotal = 0;  // (CE x CH + ExtCE) modulo 256
  std::uint8_t chipCount = 0;      // valid slots of the flash ID table
  char idText[16] = {};            // 12 hex digits of the first valid slot; empty when no slot is valid
};

// Takes the version text, the flash name and the flash geometry from a
// deciphered firmware-information block of at least 512 bytes.
void TakeFirmwareInfo(std::span<const std::uint8_t> info, FlashDriveIdentity* id);
// Version text only (bytes 12..23, trimmed).
void TakeFirmwareVersion(std::span<const std::uint8_t> info, char (&version)[16]);

// Counts the valid slots of a 512-byte flash ID table and builds the ID text
// from the first one. A slot is valid when the two 32-bit halves of its ID
// are not both zero and not both FFFFFFFFh.
void TakeFlashIdTable(std::span<const std::uint8_t> table, FlashDriveIdentity* id);

// Flash ID table and chip-total check (after the firmware information was
// taken): 0, or 6 after printing the family's line.
int ReadFlashIdAndCheckChips(DriveContext* drive, FlashDriveIdentity* id);

// The opening steps of both families' package procedure: the progress line
// at 10 %, the firmware revision (the no-entry line reports it), the
// authorization, the firmware information (`infoErrorLine` is printed when
// it cannot be read), the flash ID table and the chip-total check, the
// progress line at 40 %. 0, or 6 after printing the line of the step that
// failed.
int IdentifyFlashDrive(CPrivateCmd& self, const char* infoErrorLine, FlashDriveIdentity* id);

// The entry test, walking the entries from `first` in package order:
//  - `family` non-empty: the entry's controller name begins with it;
//  - the entry's flash ID text equals the drive's ID text, and, when
//    `compareChipCount` is set (package header value 0), its chip count
//    equals the drive's chip count;
//  - the drive's flash name is not empty and occurs in the entry's second
//    flash name list;
//  - one of the entry's version names, trimmed, equals the drive's version
//    text without regard to case.
// An empty ID text fits no entry.
std::optional<std::size_t> SelectFlashEntry(const LoadedPackage& package, std::size_t first,
                                            const FlashDriveIdentity& id, bool compareChipCount,
                                            std::string_view family);

// "\nError: 8 update file can not update current fw(...).\n"
void PrintNoFittingEntry(const FlashDriveIdentity& id, const char* revisionText);

// Vendor transfer size: `fallback`, or `size` when `useSize` is set and
// `size` is at least one sector. Whole sectors only, because every transfer
// reaches the drive as whole sectors and a padded transfer in the middle of
// an image would shift the rest of it.
std::uint32_t VendorTransferSize(bool useSize, std::uint32_t size, std::uint32_t fallback);

// Closes a vendor code download: reads the update status (parameter 1) into
// a 512-byte buffer filled with FFh. True when it was read and its first
// 32-bit value is 0; otherwise the reason is in `errorText`.
bool ReadUpdateStatusOk(DriveContext* drive, std::span<char, kFlashMessageSize> errorText);

// The standard download of both flash families: 4096-byte transfers
// without activation; prints the download error line on a failure.
bool StandardDownload4096(DriveContext* drive, std::span<const std::uint8_t> image);

// The family's own vendor code transfer (WriteCodeImage, DownloadCodeImage).
using FlashCodeWriter = bool (*)(DriveContext* drive, std::span<const std::uint8_t> image,
                                 std::span<char, kFlashMessageSize> errorText, bool useSize,
                                 std::uint32_t size);

// UpdateFromImage of both flash families: with `flag` clear, authorization
// and the family's vendor transfer (`mode` non-zero replaces its transfer
// size); with `flag` set, the standard 4096-byte download and a commit with
// `commitValue`. 0 updated, -1 failed; prints the family's lines.
int FlashFamilyUpdateFromImage(DriveContext* drive, std::span<const std::uint8_t> image, std::uint32_t mode,
                               std::uint8_t flag, FlashCodeWriter writeCode, std::uint32_t commitValue);

// Vendor download of the DA5220 family: `image` in transfers of the
// transfer size (16384 bytes unless `useSize` and `size` say otherwise),
// each a code write at address 0, then the update status, which is read
// even after a failed transfer. True when every transfer succeeded and the
// status is 0; otherwise the reason is in `errorText`.
bool WriteCodeImage(DriveContext* drive, std::span<const std::uint8_t> image,
                    std::span<char, kFlashMessageSize> errorText, bool useSize, std::uint32_t size);
