// The enciphered firmware package (".pkg") and its loader.
//
// A package file is DES-enciphered as a whole (electronic codebook, one fixed
// 8-byte key from the build settings). LoadPackageFile first deciphers the
// first block alone and refuses a file whose header cannot belong to it
// (magic, declared size, entry count), so that a huge file that is no package
// is never read whole; otherwise it reads the file whole, pads it with zero
// bytes to a multiple of 512, deciphers it in place, checks it and copies the
// entry table into the caller's area. The layout of the
// deciphered content is in package/package_format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/package_format.h"

// Result codes of LoadPackageFile.
inline constexpr std::uint8_t kPackageLoaded = 0;
inline constexpr std::uint8_t kPackageInvalid = 1;     // deciphered content is not a valid package
inline constexpr std::uint8_t kPackageOpenFailed = 2;  // the file cannot be opened
inline constexpr std::uint8_t kPackageReadFailed = 3;  // the file cannot be read whole

// Loads the package at `path` with the build's package key
// (settings::kPackageKey).
//  - outBuffer: the deciphered package padded to a multiple of 512 bytes,
//    owned by the caller afterwards (release with delete[]); set to null on
//    codes 1 and 3, untouched on code 2.
//  - outLength: the padded length.
//  - entryArea: caller's area of kPackageEntryAreaSize bytes; receives up to
//    48 entries, the unused slots zeroed.
//  - outEntryCount: the header's entry count; outHeaderValue: the header's
//    value at byte 16.
// Returns kPackageLoaded, kPackageInvalid, kPackageOpenFailed or
// kPackageReadFailed. A package whose entries or code sections (section 0
// always, sections 1 and 2 when their length is not zero) lie outside the
// deciphered buffer is invalid. No buffer stays allocated on a failure.
std::uint8_t LoadPackageFile(const char* path, std::uint8_t** outBuffer, std::uint32_t* outLength,
                             std::uint8_t* entryArea, std::uint32_t* outEntryCount,
                             std::uint32_t* outHeaderValue);

// The same with an explicit 8-byte key (zentrapkg --key).
std::uint8_t LoadPackageFileWithKey(const char* path, const std::uint8_t key[8], std::uint8_t** outBuffer,
                                    std::uint32_t* outLength, std::uint8_t* entryArea,
                                    std::uint32_t* outEntryCount, std::uint32_t* outHeaderValue);

// The loader's core on a file already in memory (`data`, `size` bytes as
// read from the file). Same outputs and codes as LoadPackageFile; a size
// above 4 GiB - 512 gives kPackageReadFailed.
std::uint8_t LoadPackageBytes(const std::uint8_t* data, std::size_t size, const std::uint8_t key[8],
                              std::uint8_t** outBuffer, std::uint32_t* outLength, std::uint8_t* entryArea,
                              std::uint32_t* outEntryCount, std::uint32_t* outHeaderValue);

// The checks the loader makes on a deciphered package (`buffer`, padded
// `length` bytes; `fileSize` the unpadded file size): magic, XOR check, file
// size, entry table inside the buffer, code sections inside the buffer.
// Returns true when all pass. With `problems` null it stops at the first
// failure; otherwise it runs every check and appends one line per failure
// (for zentrapkg verify).
bool CheckPackageContent(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t fileSize,
                         std::vector<std::string>* problems);

// The loader's work after DES on an already deciphered package (`buffer`,
// padded `length` bytes; `fileSize` the unpadded file size): the checks of
// CheckPackageContent, then the entry table copied into `entryArea` (up to
// 48 entries, the unused slots zeroed) and the header's entry count and
// value stored. Returns kPackageLoaded, or kPackageInvalid with the outputs
// untouched.
std::uint8_t ParseDecipheredPackage(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t fileSize,
                                    std::uint8_t* entryArea, std::uint32_t* outEntryCount,
                                    std::uint32_t* outHeaderValue);

// Why a package cannot be used, in words, for the person who gave it: the
// first failed check in the loader's order. The header block alone decides
// "wrong key or not a package", a truncated or extended file and an entry
// table that does not fit: nothing more is read or deciphered then. Only a
// file whose header passes is read and deciphered whole (XOR check, code
// sections). Empty text when the package loads.
std::string PackageFileVerdict(const char* path, const std::uint8_t key[8]);
std::string PackageBytesVerdict(const std::uint8_t* data, std::size_t size, const std::uint8_t key[8]);
// The header block's part of that verdict: `firstBytes` holds the file's
// first min(fileSize, 512) bytes. Empty text when the header passes.
std::string PackageHeaderVerdict(const std::uint8_t* firstBytes, std::size_t available,
                                 std::uint64_t fileSize, const std::uint8_t key[8]);

// A package loaded for one update run: the deciphered buffer and the
// loader's entry table, released with the object on every path. Each command
// set picks its own entry from it; what fits a drive is the family's matter.
struct LoadedPackage {
  std::unique_ptr<std::uint8_t[]> buffer;  // null until loaded
  std::uint32_t length = 0;                // padded to a multiple of 512
  std::vector<std::uint8_t> entryArea = std::vector<std::uint8_t>(kPackageEntryAreaSize, 0);
  std::uint32_t entryCount = 0;   // the header's count, which may exceed the 48 slots
  std::uint32_t headerValue = 0;  // header byte 16

  // LoadPackageFile on `path` with the build's key; returns its code. After
  // a failure the object holds no buffer and a length of 0.
  std::uint8_t Load(const char* path);

  // The entries the table holds: the header's count, cut to 48.
  std::size_t EntriesHeld() const;
  // Entry `index` (below 48) of the table.
  const std::uint8_t* Entry(std::size_t index) const { return entryArea.data() + index * kPackageEntrySize; }
  // Index of the first entry, from `first` on in table order, whose bytes
  // satisfy `fits`.
  template <typename Fits>
  std::optional<std::size_t> FindEntry(Fits&& fits, std::size_t first = 0) const {
    for (std::size_t i = first; i < EntriesHeld(); ++i)
      if (fits(Entry(i))) return i;
    return std::nullopt;
  }

  // The whole deciphered buffer.
  std::span<std::uint8_t> Bytes() { return {buffer.get(), buffer ? length : 0}; }
  // The image (code section 0) of `entry` inside the buffer, or nothing when
  // it does not lie wholly inside. The loader refuses such packages already;
  // checked again because the command sets read, prepare and send the image
  // through this span.
  std::optional<std::span<std::uint8_t>> Image(const std::uint8_t* entry);
};
