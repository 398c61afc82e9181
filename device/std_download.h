// The standard firmware download of each interface: ATA DOWNLOAD MICROCODE
// (92h) in segments (mode 03h) and activation (mode 0Fh), or NVMe Firmware
// Image Download (11h) and Firmware Commit (10h) in each NVMe envelope.
// Every kind is one entry of a transport table (how to prepare, send one
// segment, commit) driven by one segment loop over the image's chunks
// (device/image_chunks.h). Nothing is printed; a failure leaves one message
// (no line end) in the caller's message buffer when one is given.
#pragma once

#include <cstdint>
#include <span>

#include "device/drive_context.h"
#include "device/nvme_admin.h"
#include "device/nvme_route.h"  // the default chunk lengths

// Sends a whole image and, when asked, activates it. chunkLength 0 (or any
// value below one 512-byte block) selects the transport's default.
// Non-zero on success, 0 on failure.
int DownloadScanCode(DriveContext* ctx, const void* image, std::uint32_t length, std::span<char> message,
                     bool activate, std::uint32_t chunkLength);

// What a commit left on the drive. kCommitFailed is 0, so that a result
// still reads as "non-zero on success".
enum CommitResult : int {
  kCommitFailed = 0,
  kCommitActive = 1,       // the image runs (or the answer says nothing else)
  kCommitAtNextReset = 2,  // committed; it runs after the next reset
};

// Activation only, judged by the answer alone: the Firmware Commit CDW10
// value on kinds 2-4, `slot` on Intel RST, DOWNLOAD MICROCODE mode 0Fh on
// the ATA kinds. An answer "activation requires a reset" (NVMe 10Bh, 110h,
// 111h; Intel RST code 20h) is a commit that waits for the reset.
CommitResult FwCommit(DriveContext* ctx, std::uint32_t cdw10, std::uint8_t slot, std::uint8_t* completion16);

// The firmware slots as the drive reports them: the storage firmware
// information, the "IntelFw " information, or Identify Controller (FRMW)
// with the firmware slot log on the miniport and the bridge. 0 where the
// interface has none (the ATA kinds) or the drive did not answer.
int ReadFirmwareSlots(const DriveContext* ctx, FirmwareSlotInfo* info);

// The commit of an image just downloaded, and the drive's own word on it.
// The commit names the first writable slot (where the download went)
// instead of the value's slot when the slot information is there. After it
// the committed slot must be the running or the next-reset one; when the
// caller knows the image's revision (`expectedRevision`), the slot must
// also hold it or at least a revision other than the one that ran before
// (without it, a re-installed revision cannot be told from a kept old one).
// A drive that says otherwise fails with "the drive did not keep the new
// firmware" in `message`. A commit whose answer was lost or refused, but
// after which the drive shows the image committed (a driver that fails the
// request on "activation requires a reset"), counts as committed.
// kCommitAtNextReset also marks the context (imageAwaitsReset). Without
// slot information the answer alone decides.
CommitResult CommitDownloadedImage(DriveContext* ctx, std::uint32_t cdw10, const char* expectedRevision,
                                   std::span<char> message);

// One DOWNLOAD MICROCODE segment (mode 03h) of `blocks` 512-byte blocks at
// block offset `blockOffset`, in the 12-byte SAT form. 1 success, 2 failure.
int VC_STD_DownloadMicroCode(DriveContext* ctx, const void* data, std::uint16_t blocks,
                             std::uint16_t blockOffset);
