#include "controllers/sector_family.h"

#include "common/console.h"
#include "controllers/family_shared.h"
#include "device/image_chunks.h"
#include "device/std_download.h"
#include "package/package_format.h"

namespace {

constexpr std::uint32_t kSector = cmdset::kSectorSize;

// Micro-code download.
constexpr std::uint32_t kDefaultTransferBlocks = 8;  // 4 KiB
constexpr std::uint32_t kMaxBlocks = 0xFFFF;         // block offsets travel in 16 bits
constexpr int kProgressShownBelow = 90;
constexpr int kProgressDone = 100;

// The checksum rule needs the last two bytes.
constexpr std::uint32_t kMinImageLength = 2;

}  // namespace

bool SetImageChecksum(std::span<std::uint8_t> image) {
  if (image.size() < kMinImageLength) return false;
  const auto summed = static_cast<std::uint32_t>(image.size() - 2);
  image.back() = ByteSumComplement(image.data(), summed);
  return true;
}

bool MicroCodeDownload(DriveContext* drive, const std::uint8_t* data, std::uint32_t length,
                       std::uint32_t mode) {
  // A transfer size below one block (or one whose block count does not fit
  // the 16-bit count) would never finish a transfer: the default applies.
  std::uint32_t perTransfer = mode / kSector;
  if (perTransfer == 0 || perTransfer > kMaxBlocks) perTransfer = kDefaultTransferBlocks;
  const std::uint64_t blocks = (static_cast<std::uint64_t>(length) + kSector - 1) / kSector;
  if (data == nullptr || blocks == 0) {
    LogPrintf("Error:the image is empty.\n");
    return false;
  }
  // Block offsets travel in 16 bits: a longer image cannot be addressed
  // whole, and a cut one must not be reported as written.
  if (blocks > kMaxBlocks) {
    LogPrintf("Error:image of %u bytes is too long for the download.\n", length);
    return false;
  }
  const auto total = static_cast<std::uint32_t>(blocks);

  // The last transfer may be a partial block: it goes zero-padded.
  cmdset::ProgressReporter progress(cmdset::ProgressStyle::kTwoDigits);
  progress.Open(0);
  const std::span<const std::uint8_t> image(data, length);
  const bool sent = SendChunks(
      image, static_cast<std::size_t>(perTransfer) * kSector, kSector, [&](const ImageChunk& transfer) {
        const auto first = static_cast<std::uint32_t>(transfer.offset / kSector);
        const auto count = static_cast<std::uint32_t>(transfer.wire.size() / kSector);
        const bool last = first + count == total;
        if (VC_STD_DownloadMicroCode(drive, transfer.wire.data(), static_cast<std::uint16_t>(count),
                                     static_cast<std::uint16_t>(first)) != 1) {
          const int at = static_cast<int>(transfer.offset);
          if (!last)
            LogPrintf("FAILED(VC_STD_DownloadMicroCode), dwBufferOffset = %d\r\n", at);
          else
            LogPrintf("FAILED(LAST_RUN(VC_STD_DownloadMicroCode)[0]), dwBufferOffset = %d\r\n", at);
          return false;
        }
        const int percent = static_cast<int>((first + count) * 100 / total);
        if (percent < kProgressShownBelow) progress.Update(percent);
        return true;
      });
  if (!sent) return false;
  progress.Update(kProgressDone);
  progress.Close();
  return true;
}
