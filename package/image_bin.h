// The image bin: the plain (not enciphered) firmware container accepted when
// the package path ends in "bin".
//
// Layout (little-endian):
//   0   8  magic 1A 90 AF 8B 7F 67 4D 91
//   20  4  sectionCount
//   28  4  headerCrc = CalcImageCrc(0xAAE1E9BA, bytes 32 .. end of file)
//   32     first section descriptor; each names the offset of the next:
//            0  4  subHeaderLength H
//           24  4  codeCrc = CalcImageCrc(0xFFFFFFFF, code)
//           28  4  codeLength L
//           32  4  nextOffset (from the start of the file)
//           36  1  subHeaderIndex (signed, 1-based)
//           44     sub-headers of H bytes; the chosen one holds a u32 value
//                  and an 8-character name ("pdtfw"); the code follows it
//                  (chosen sub-header + H) and is L bytes long.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t kImageBinMagic[8] = {0x1A, 0x90, 0xAF, 0x8B, 0x7F, 0x67, 0x4D, 0x91};
inline constexpr std::size_t kImageBinHeaderSize = 32;
inline constexpr std::size_t kImageBinSectionCountOffset = 20;
inline constexpr std::size_t kImageBinHeaderCrcOffset = 28;
inline constexpr std::uint32_t kImageBinHeaderCrcInitial = 0xAAE1E9BA;
inline constexpr std::uint32_t kImageBinCodeCrcInitial = 0xFFFFFFFF;
// Section descriptor fields, from the start of the descriptor.
inline constexpr std::size_t kSectionSubHeaderLengthOffset = 0;
inline constexpr std::size_t kSectionCodeCrcOffset = 24;
inline constexpr std::size_t kSectionCodeLengthOffset = 28;
inline constexpr std::size_t kSectionNextOffset = 32;
inline constexpr std::size_t kSectionSubHeaderIndexOffset = 36;
inline constexpr std::size_t kSectionSubHeadersOffset = 44;
// Chosen sub-header fields.
inline constexpr std::size_t kSubHeaderValueOffset = 0;
inline constexpr std::size_t kSubHeaderNameOffset = 4;
inline constexpr std::size_t kSubHeaderNameWidth = 8;
static_assert(kImageBinHeaderCrcOffset + 4 == kImageBinHeaderSize);
static_assert(kSectionSubHeaderIndexOffset + 8 == kSectionSubHeadersOffset);

// The caller's section table holds this many records.
inline constexpr std::size_t kMaxImageSections = 256;
// Size of the error text buffer ReadImgFile writes into.
inline constexpr std::size_t kImageErrorTextSize = 260;

// Result codes of ReadImgFile.
inline constexpr int kImageBinOk = 0;
inline constexpr int kImageBinHeaderCrcError = 3;
inline constexpr int kImageBinCodeCrcError = 4;
// The header or the descriptor chain does not fit the file or the table:
// file shorter than its header, more than 256 sections, a descriptor,
// sub-header or code outside the file, a sub-header index below 1, or a
// chain that does not move forward through the file.
inline constexpr int kImageBinFormatError = 5;

// One section as ReadImgFile finds it. Pointers point into the image.
struct ImageSection {
  const std::uint8_t* codeStart;
  const std::uint8_t* subHeader;  // the chosen sub-header
  const std::uint8_t* codeEnd;    // codeStart + codeLength
  std::uint32_t codeLength;
  std::uint32_t subHeaderLength;
  std::uint32_t gap;  // bytes from the code end to the next descriptor (modulo 2^32)
  std::uint32_t subHeaderValue;
  char name[kSubHeaderNameWidth + 1];  // 8 characters, always NUL-terminated
};

// Splits an image bin into sections. `sections` is the caller's zeroed table
// of kMaxImageSections records; `outCount` receives the header's section
// count once the header CRC is right. `errorText` (kImageErrorTextSize
// characters, may be null) receives the message of a failure. Every read
// stays inside the `size` bytes of `image` and inside the table.
int ReadImgFile(const std::uint8_t* image, std::uint32_t size, ImageSection* sections,
                std::uint32_t* outCount, char* errorText);

// The update run's image-bin step on a file read whole into memory. A file
// that begins with the image-bin magic (and is longer than 8 bytes) is
// parsed and its first section named "pdtfw..." is the image; any other file
// is the image as a whole. On failure prints "PhaseImageBin error, %s\n" or
// "Image bin error.\n" and returns false.
bool PhaseImageBin(const std::uint8_t* file, std::uint32_t size, const std::uint8_t** outImage,
                   std::uint32_t* outLength);
