// What the controller families have in common: sizes every command set
// uses, the ATA firmware-revision query, the version-name match of package
// entries, the standard download and commit with their error lines, the
// frame of an image update, the package load that opens a package procedure
// and the firmware-revision record of the vendor firmware information.
//
// Only what means the same in every family that uses it lives here; each
// family keeps its own selection logic, messages and result codes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "controllers/progress.h"
#include "device/drive_context.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/drive_wire.h"

namespace cmdset {

inline constexpr std::uint32_t kSectorSize = 512;

// One buffer takes either identify answer: ATA IDENTIFY DEVICE fills 512
// bytes, NVMe Identify 4096.
inline constexpr std::uint32_t kIdentifySize = nvme::kIdentifySize;
static_assert(kIdentifySize >= ata::kIdentifySize);
inline constexpr std::uint32_t kIdentifyControllerCns = nvme::kCnsController;

// The firmware revision: 8 characters, on ATA drives in IDENTIFY DEVICE
// words 23-26.
inline constexpr std::size_t kRevisionLength = ata::kFirmwareRevisionSize;
inline constexpr std::size_t kAtaRevisionAt = ata::WordOffset(ata::kWordFirmwareRevision);

// The vendor firmware-information block as the SATA and NVMe vendor
// channels read it, and its writable area: written back when a new
// firmware revision is recorded, the revision at block byte 212.
inline constexpr std::uint32_t kFwInfoSize = 512;
inline constexpr std::size_t kFwInfoWritableAt = 192;
inline constexpr std::size_t kFwInfoWritableSize = 132;
inline constexpr std::size_t kRevisionInWritable = 20;
static_assert(kFwInfoWritableAt + kFwInfoWritableSize <= kFwInfoSize);

// Firmware Commit of the families: slot 1, the downloaded image replacing
// it and running after the next reset or at once.
inline constexpr std::uint8_t kCommitSlot = 1;
inline constexpr std::uint32_t kCommitAtReset =
    nvme::FirmwareCommitCdw10(kCommitSlot, nvme::kCommitReplaceActivateAtReset);
inline constexpr std::uint32_t kCommitNow =
    nvme::FirmwareCommitCdw10(kCommitSlot, nvme::kCommitReplaceActivateNow);

// Size of the error text the download routines leave behind.
inline constexpr std::size_t kDownloadMessageSize = 260;

// Both texts NUL-terminated; letter case ignored.
bool EqualsIgnoreCase(const char* a, const char* b);

// The revision characters of an IDENTIFY DEVICE answer into
// revisionText[0..7], each pair of characters in text order (ATA keeps the
// first of a pair in the high byte); revisionText[8] ends the text.
void TakeAtaRevision(const std::uint8_t* identify, std::span<char, 9> revisionText);
// IdentifyDevice with `cns` (only NVMe paths look at it), then
// TakeAtaRevision. revisionText, or null quietly when the drive does not
// answer: the update run probes the transport with this query.
char* ReadAtaFwRevision(DriveContext* drive, std::span<char, 9> revisionText, std::uint32_t cns);

// "%02X" of the 6 ID bytes of a flash ID table slot: the 12-digit ID text
// package entries carry, NUL-terminated in `text` (at least 13 bytes).
void FormatFlashIdText(const std::uint8_t* idBytes, std::span<char> text);

// One of the entry's first versionNameCount names equals `version`, letter
// case ignored; the names are taken as the families that keep 8-character
// slots read them: 8 characters each, not trimmed, the count cut to the
// slots of the field.
bool EntryAcceptsVersion8(const PackageEntry& entry, const char* version);
// The same with the entry's own slot width (16 characters when
// wideVersionNames is set, else 8) and each name trimmed of blanks; a name
// may also equal `otherVersion` when one is given.
bool EntryAcceptsVersion(const PackageEntry& entry, const char* trimmedVersion,
                         const char* otherVersion = nullptr);

// "\nError:Chip total from id(...) not equal chip total from flash
// param(...)": the flash ID table counts other chips than the flash
// geometry describes.
void PrintChipTotalMismatch(int fromId, int ce, int ch, int extCe, int lun, int total);

// Standard download of a whole image (DownloadScanCode); on a failure
// prints "\nError:download code error, <reason>.\n" with the device layer's
// reason. `transferSize` 0 takes the transport's default.
bool StandardDownload(DriveContext* drive, std::span<const std::uint8_t> image, bool activate,
                      std::uint32_t transferSize);
// The line above for a reason the caller has.
void PrintDownloadCodeError(const char* reason);
// Firmware Commit of the image just downloaded, with `cdw10`'s action on
// the slot the download went to, checked against the drive's slot
// information (CommitDownloadedImage; `newRevision` is the package entry's
// new revision where it names one). On a refused commit prints
// "\nError:Fw Commit error.\n"; when the drive did not keep the image,
// "\nError:the drive did not keep the new firmware.\n". An image waiting
// for a reset marks the drive context, so that the run prints the restart
// notice.
bool CommitFirmware(DriveContext* drive, std::uint32_t cdw10, const char* newRevision = nullptr);

// The lines around every family's image update: "Update Fw to <name>...",
// and with a `progress` line that line at 0 %.
void BeginImageUpdate(const DriveContext* drive, ProgressReporter* progress);
// With a `progress` line and `result` 0 that line at 100 % and its line
// end; then "Update Fw to <name> end". Returns `result`.
int EndImageUpdate(const DriveContext* drive, ProgressReporter* progress, int result);

// "Error:<code> Read Update file error.", after a line break when
// `lineBreakFirst` (the families whose error lines may follow their open
// progress line).
void PrintReadUpdateFileError(int code, bool lineBreakFirst);
// Opens a package procedure: loads `path` into `package`. 0 when loaded;
// otherwise the load code after the line above.
std::uint8_t LoadUpdatePackage(LoadedPackage& package, const char* path, bool lineBreakFirst);

// The image of `entry` in `package`; when it lies outside the buffer,
// nothing after the line "Error:image of <length> bytes at offset <offset>
// lies outside the package." (after a line break when `lineBreakFirst`).
std::optional<std::span<std::uint8_t>> EntryImage(LoadedPackage& package, const PackageEntry& entry,
                                                  bool lineBreakFirst);

// Records `newRevision` (8 bytes) in the firmware information: a fresh
// authorization, the writable area read, the revision put in, the area
// written back (zero-padded to a sector) and read back to compare. Prints
// its own error line; false on any failure.
bool RecordFwRevision(DriveContext* drive, const std::uint8_t* newRevision);

}  // namespace cmdset
