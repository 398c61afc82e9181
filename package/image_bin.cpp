// Image bin reader and the update run's image-bin step.
#include "package/image_bin.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/console.h"
#include "package/package_format.h"

namespace {

void SetError(char* errorText, const char* format, ...) ZF_PRINTF_FORMAT(2, 3);
// A null `errorText` means the caller wants no message; otherwise vsnprintf cuts the text to
// kImageErrorTextSize characters and always ends it with a NUL.
void SetError(char* errorText, const char* format, ...) {
  if (!errorText) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(errorText, kImageErrorTextSize, format, args);
  va_end(args);
}

}  // namespace

int ReadImgFile(const std::uint8_t* image, std::uint32_t size, ImageSection* sections,
                std::uint32_t* outCount, char* errorText) {
  // A null image is reported with size 0, so the message never shows a size that has no buffer
  // behind it.
  if (!image || size < kImageBinHeaderSize) {
    SetError(errorText, "ReadImgFile()->file too short (%" PRIu32 " bytes, the header needs %u).",
             image ? size : 0, static_cast<unsigned>(kImageBinHeaderSize));
    return kImageBinFormatError;
  }
  // The header CRC covers byte 32 to the end of the file, so the CRC field at 28 is not part of
  // its own sum. It is checked before any other header or descriptor field is read.
  const std::uint32_t crc =
      CalcImageCrc(kImageBinHeaderCrcInitial, image + kImageBinHeaderSize, size - kImageBinHeaderSize);
  const std::uint32_t storedCrc = pkgfmt::LoadU32(image + kImageBinHeaderCrcOffset);
  if (crc != storedCrc) {
    SetError(errorText, "ReadImgFile()->crc(0x%08X != 0x%08X) error.", crc, storedCrc);
    return kImageBinHeaderCrcError;
  }
  const std::uint32_t count = pkgfmt::LoadU32(image + kImageBinSectionCountOffset);
  // The count is capped at the table size so that `sections[i]` below stays inside the caller's
  // kMaxImageSections records.
  if (count > kMaxImageSections) {
    *outCount = 0;
    SetError(errorText, "ReadImgFile()->section count %" PRIu32 " above %u.", count,
             static_cast<unsigned>(kMaxImageSections));
    return kImageBinFormatError;
  }
  *outCount = count;

  // Offsets are kept in 64 bits so that no sum of file values can wrap.
  std::uint64_t descriptor = kImageBinHeaderSize;
  // On each bounds failure below, `outCount` is cut back to the records already filled. The chain
  // check after the record is written keeps that record in the count.
  for (std::uint32_t i = 0; i < count; ++i) {
    // Every descriptor field read below, the index byte at 36 included, lies within the 44 bytes
    // before the sub-headers.
    if (descriptor + kSectionSubHeadersOffset > size) {
      *outCount = i;
      SetError(errorText,
               "ReadImgFile()->section %" PRIu32 " descriptor at 0x%" PRIX64 " outside the file (%" PRIu32
               " bytes).",
               i, descriptor, size);
      return kImageBinFormatError;
    }
    const std::uint8_t* d = image + descriptor;
    const std::uint32_t subLength = pkgfmt::LoadU32(d + kSectionSubHeaderLengthOffset);
    const std::uint32_t codeCrc = pkgfmt::LoadU32(d + kSectionCodeCrcOffset);
    const std::uint32_t codeLength = pkgfmt::LoadU32(d + kSectionCodeLengthOffset);
    const std::uint32_t next = pkgfmt::LoadU32(d + kSectionNextOffset);
    // The index is read as a signed byte, so bytes 0x80 to 0xFF become negative and fail with 0.
    const int index = static_cast<std::int8_t>(d[kSectionSubHeaderIndexOffset]);
    if (index < 1) {
      *outCount = i;
      SetError(errorText, "ReadImgFile()->section %" PRIu32 " sub-header index %d below 1.", i, index);
      return kImageBinFormatError;
    }
    // Example: descriptor 32, index 2, subLength 16 gives sub = 32 + 44 + 16 = 92. The code then
    // starts at 92 + 16 = 108.
    const std::uint64_t sub =
        descriptor + kSectionSubHeadersOffset + static_cast<std::uint64_t>(index - 1) * subLength;
    // The value and name of the chosen sub-header, 12 bytes from its start, must lie in the file.
    if (sub + kSubHeaderNameOffset + kSubHeaderNameWidth > size) {
      *outCount = i;
      SetError(errorText,
               "ReadImgFile()->section %" PRIu32 " sub-header %d (length %" PRIu32 ") outside the file.", i,
               index, subLength);
      return kImageBinFormatError;
    }
    const std::uint64_t code = sub + subLength;
    if (code + codeLength > size) {
      *outCount = i;
      SetError(errorText,
               "ReadImgFile()->section %" PRIu32 " code (0x%" PRIX64 ", %" PRIu32 " bytes) outside the file.",
               i, code, codeLength);
      return kImageBinFormatError;
    }
    // The record is filled before the code CRC is compared, so a code CRC failure leaves a
    // complete record for that section.
    ImageSection& record = sections[i];
    record.subHeader = image + sub;
    record.codeStart = image + code;
    record.codeEnd = record.codeStart + codeLength;
    record.codeLength = codeLength;
    record.subHeaderLength = subLength;
    record.subHeaderValue = pkgfmt::LoadU32(record.subHeader + kSubHeaderValueOffset);
    std::memcpy(record.name, record.subHeader + kSubHeaderNameOffset, kSubHeaderNameWidth);
    record.name[kSubHeaderNameWidth] = '\0';

    const std::uint32_t computed = CalcImageCrc(kImageBinCodeCrcInitial, record.codeStart, codeLength);
    if (computed != codeCrc) {
      SetError(errorText, "%s Code crc(0x%08X != 0x%08X) error", record.name, computed, codeCrc);
      return kImageBinCodeCrcError;
    }
    // The difference is truncated to 32 bits, so a `next` that points before the code end wraps.
    record.gap = static_cast<std::uint32_t>(next - (code + codeLength));
    // The last section's `next` is never followed, so it is not checked. Every other link must
    // move strictly forward, which also bounds the number of steps.
    if (i + 1 < count && next <= descriptor) {
      // A chain that does not move forward would visit the same bytes again.
      *outCount = i + 1;
      SetError(errorText,
               "ReadImgFile()->section %" PRIu32 " next descriptor 0x%" PRIX32 " does not follow 0x%" PRIX64
               ".",
               i, next, descriptor);
      return kImageBinFormatError;
    }
    descriptor = next;
  }
  return kImageBinOk;
}

bool PhaseImageBin(const std::uint8_t* file, std::uint32_t size, const std::uint8_t** outImage,
                   std::uint32_t* outLength) {
  // Only a file longer than the 8-byte magic that begins with it is parsed. Anything else falls
  // through to the end and is passed on whole.
  if (size > sizeof kImageBinMagic && std::memcmp(file, kImageBinMagic, sizeof kImageBinMagic) == 0) {
    char errorText[kImageErrorTextSize] = {};
    std::vector<ImageSection> sections(kMaxImageSections);  // value-initialised: zeroed
    std::uint32_t count = 0;
    if (ReadImgFile(file, size, sections.data(), &count, errorText) != kImageBinOk) {
      LogPrintf("PhaseImageBin error, %s\n", errorText);
      return false;
    }
    // A valid header may declare zero sections, which leaves nothing to choose from.
    if (count == 0) {
      LogPrintf("Image bin error.\n");
      return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      // Only the first 5 characters are compared, so any name starting "pdtfw" matches. The first
      // such section in chain order is taken.
      if (std::strncmp(sections[i].name, "pdtfw", 5) == 0) {
        *outImage = sections[i].codeStart;
        *outLength = sections[i].codeLength;
        return true;
      }
    }
    LogPrintf("Image bin error.\n");
    return false;
  }
  *outImage = file;
  *outLength = size;
  return true;
}
