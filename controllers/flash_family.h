// What the DA5220 and DM5216 families (CPrivateCMD5220, CPrivateCmd5216)
// share: the drive's identity read in vendor mode (firmware information,
// flash ID table, chip total), the entry test, the update-status read, the
// standard 4096-byte download and the image update of both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "controllers/command_set.h"
#include "controllers/family_shared.h"
#include "package/package_file.h"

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

// The opening steps of both families' package procedure: the `progress`
// line opened at 10 %, the firmware revision (the no-entry line reports it), the
// authorization, the firmware information (`infoErrorLine` is printed when
// it cannot be read), the flash ID table and the chip-total check, the
// progress line at 40 %. 0, or 6 after printing the line of the step that
// failed.
int IdentifyFlashDrive(CPrivateCmd& self, const char* infoErrorLine, FlashDriveIdentity* id,
                       cmdset::ProgressReporter& progress);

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

// Reads the firmware-information block into a cleared buffer.
bool ReadFirmwareInfo(DriveContext* drive, std::array<std::uint8_t, cmdset::kFwInfoSize>* info);
