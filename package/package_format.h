// Layout of the deciphered firmware package and the small routines the
// controller command sets share.
//
// Deciphered package: a 512-byte header, then `entryCount` entries of 776
// bytes back to back, then the code sections the entries point to (offsets
// from the start of the deciphered buffer). All integers little-endian.
//
// PackageHeader and PackageEntry are plain views over bytes: they hold a
// pointer and read (or, for the writer forms, write) the fields at their
// fixed offsets. They never own memory; the caller keeps the bytes alive and
// large enough (512 bytes for a header, 776 for an entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

// One package entry and the number of entries the caller's area holds.
inline constexpr std::size_t kPackageEntrySize = 776;
inline constexpr std::size_t kMaxPackageEntries = 48;
// Size of the caller-supplied entry area: 48 x 776 bytes.
inline constexpr std::size_t kPackageEntryAreaSize = kPackageEntrySize * kMaxPackageEntries;
// The package is padded and deciphered in blocks of this size.
inline constexpr std::size_t kPackageBlockSize = 512;

namespace pkgfmt {

inline std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint16_t LoadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline void StoreU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Text of a fixed-width field: up to the first NUL, or the whole field when
// it holds none.
inline std::string_view FieldText(const std::uint8_t* p, std::size_t width) {
  const char* c = reinterpret_cast<const char*>(p);
  const void* nul = std::memchr(c, 0, width);
  return std::string_view(c, nul ? static_cast<const char*>(nul) - c : width);
}

// ---------------------------------------------------------------------------
// Header (512 bytes)
// ---------------------------------------------------------------------------
inline constexpr std::size_t kHeaderSize = 512;
inline constexpr std::size_t kMagicOffset = 0;         // "gkpu"
inline constexpr std::size_t kXorCheckOffset = 4;      // u32: non-zero = XOR of all bytes must be 0
inline constexpr std::size_t kEntryCountOffset = 8;    // u32
inline constexpr std::size_t kFileSizeOffset = 12;     // u32: file size before padding
inline constexpr std::size_t kHeaderValueOffset = 16;  // u32: handed to the command sets
inline constexpr std::size_t kReservedOffset = 20;     // 492 bytes nobody reads
// The package builder puts the byte that makes the XOR check come out 0 into
// the last reserved byte of the header.
inline constexpr std::size_t kXorFixupOffset = 511;
inline constexpr std::uint8_t kMagic[4] = {0x67, 0x6B, 0x70, 0x75};
static_assert(kReservedOffset + 492 == kHeaderSize);
static_assert(kXorFixupOffset >= kReservedOffset && kXorFixupOffset < kHeaderSize);
static_assert(kHeaderSize == kPackageBlockSize);

// ---------------------------------------------------------------------------
// Entry (776 bytes)
// ---------------------------------------------------------------------------
inline constexpr std::size_t kFlashNamesOffset = 0;  // NUL-terminated list
inline constexpr std::size_t kFlashNamesWidth = 228;
inline constexpr std::size_t kFlashNames2Offset = 228;  // NUL-terminated list (5216/5220 families)
inline constexpr std::size_t kFlashNames2Width = 32;
inline constexpr std::size_t kTargetVersionOffset = 260;  // char[8]
inline constexpr std::size_t kTargetVersionWidth = 8;
inline constexpr std::size_t kNewFwReverOffset = 268;  // 8 bytes
inline constexpr std::size_t kNewFwReverWidth = 8;
inline constexpr std::size_t kCtrlNameOffset = 276;  // char[6..8]
inline constexpr std::size_t kCtrlNameWidth = 8;
inline constexpr std::size_t kFlashIdTextOffset = 284;  // char[12], 12 upper-case hex digits
inline constexpr std::size_t kFlashIdTextWidth = 12;
inline constexpr std::size_t kVersionNamesOffset = 300;  // 8- or 16-byte slots
inline constexpr std::size_t kVersionNamesWidth = 384;
inline constexpr std::size_t kVersionNameCountOffset = 684;  // u16
inline constexpr std::size_t kChipCountOffset = 686;         // u8
inline constexpr std::size_t kHaveSpiOffset = 687;           // u8
inline constexpr std::size_t kCodeSectionsOffset = 688;      // 3 x 24 bytes
inline constexpr std::size_t kCodeSectionStride = 24;
inline constexpr std::size_t kCodeSectionCount = 3;
inline constexpr std::size_t kSectionLengthField = 0;        // u32, within a section record
inline constexpr std::size_t kSectionOffsetField = 4;        // u32, from the start of the deciphered buffer
inline constexpr std::size_t kSectionPresentField = 8;       // u8
inline constexpr std::size_t kStandardPathOffset = 764;      // u8
inline constexpr std::size_t kHasPhyOffset = 765;            // u8
inline constexpr std::size_t kWideVersionNamesOffset = 767;  // u8
inline constexpr std::size_t kTwoStageOffset = 768;          // u8
inline constexpr std::size_t kSecondStageDelayOffset = 769;  // u8
inline constexpr std::size_t kActivateAfterUpdateOffset = 770;  // u8

static_assert(kFlashNamesOffset + kFlashNamesWidth == kFlashNames2Offset);
static_assert(kFlashNames2Offset + kFlashNames2Width == kTargetVersionOffset);
static_assert(kTargetVersionOffset + kTargetVersionWidth == kNewFwReverOffset);
static_assert(kNewFwReverOffset + kNewFwReverWidth == kCtrlNameOffset);
static_assert(kCtrlNameOffset + kCtrlNameWidth == kFlashIdTextOffset);
static_assert(kFlashIdTextOffset + kFlashIdTextWidth <= kVersionNamesOffset);
static_assert(kVersionNamesOffset + kVersionNamesWidth == kVersionNameCountOffset);
static_assert(kCodeSectionsOffset == 688 && kCodeSectionsOffset + 4 == 692);  // imageLength, imageOffset
static_assert(kCodeSectionsOffset + kCodeSectionStride == 712);               // phyLength
static_assert(kCodeSectionsOffset + kCodeSectionStride * kCodeSectionCount <= kStandardPathOffset);
static_assert(kActivateAfterUpdateOffset < kPackageEntrySize);
static_assert(kPackageEntrySize == 776);

}  // namespace pkgfmt

// View over a 512-byte package header. `Byte` is `const std::uint8_t` for
// reading (PackageHeader) or `std::uint8_t` for writing (PackageHeaderWriter).
template <typename Byte>
class BasicPackageHeader {
 public:
  static constexpr bool kWritable = !std::is_const_v<Byte>;
  explicit BasicPackageHeader(Byte* bytes) : p_(bytes) {}
  Byte* bytes() const { return p_; }

  bool HasMagic() const { return std::memcmp(p_ + pkgfmt::kMagicOffset, pkgfmt::kMagic, 4) == 0; }
  std::uint32_t xorCheck() const { return pkgfmt::LoadU32(p_ + pkgfmt::kXorCheckOffset); }
  std::uint32_t entryCount() const { return pkgfmt::LoadU32(p_ + pkgfmt::kEntryCountOffset); }
  std::uint32_t fileSize() const { return pkgfmt::LoadU32(p_ + pkgfmt::kFileSizeOffset); }
  std::uint32_t headerValue() const { return pkgfmt::LoadU32(p_ + pkgfmt::kHeaderValueOffset); }

  void SetMagic() const requires kWritable { std::memcpy(p_ + pkgfmt::kMagicOffset, pkgfmt::kMagic, 4); }
  void SetXorCheck(std::uint32_t v) const requires kWritable {
    pkgfmt::StoreU32(p_ + pkgfmt::kXorCheckOffset, v);
  }
  void SetEntryCount(std::uint32_t v) const requires kWritable {
    pkgfmt::StoreU32(p_ + pkgfmt::kEntryCountOffset, v);
  }
  void SetFileSize(std::uint32_t v) const requires kWritable {
    pkgfmt::StoreU32(p_ + pkgfmt::kFileSizeOffset, v);
  }
  void SetHeaderValue(std::uint32_t v) const requires kWritable {
    pkgfmt::StoreU32(p_ + pkgfmt::kHeaderValueOffset, v);
  }

 private:
  Byte* p_;
};
using PackageHeader = BasicPackageHeader<const std::uint8_t>;
using PackageHeaderWriter = BasicPackageHeader<std::uint8_t>;

// One code section record of an entry.
struct CodeSection {
  std::uint32_t length;
  std::uint32_t offset;  // from the start of the deciphered package buffer
  std::uint8_t present;
};

// View over a 776-byte package entry (in the loader's entry area or in the
// deciphered buffer). Text accessors stop at the first NUL or at the end of
// their field, whichever comes first, so they never read past the entry.
template <typename Byte>
class BasicPackageEntry {
 public:
  static constexpr bool kWritable = !std::is_const_v<Byte>;
  explicit BasicPackageEntry(Byte* bytes) : p_(bytes) {}
  Byte* bytes() const { return p_; }

  std::string_view flashNames() const {
    return pkgfmt::FieldText(p_ + pkgfmt::kFlashNamesOffset, pkgfmt::kFlashNamesWidth);
  }
  std::string_view flashNames2() const {
    return pkgfmt::FieldText(p_ + pkgfmt::kFlashNames2Offset, pkgfmt::kFlashNames2Width);
  }
  std::string_view targetVersion() const {
    return pkgfmt::FieldText(p_ + pkgfmt::kTargetVersionOffset, pkgfmt::kTargetVersionWidth);
  }
  // The 8 raw bytes of the revision to record, and the same as text.
  const std::uint8_t* newFwReverBytes() const { return p_ + pkgfmt::kNewFwReverOffset; }
  std::string_view newFwRever() const {
    return pkgfmt::FieldText(p_ + pkgfmt::kNewFwReverOffset, pkgfmt::kNewFwReverWidth);
  }
  std::string_view ctrlName() const {
    return pkgfmt::FieldText(p_ + pkgfmt::kCtrlNameOffset, pkgfmt::kCtrlNameWidth);
  }
  std::string_view flashIdText() const {
    return pkgfmt::FieldText(p_ + pkgfmt::kFlashIdTextOffset, pkgfmt::kFlashIdTextWidth);
  }
  // Version-name slots: 16 bytes wide when wideVersionNames is set, else 8.
  std::size_t versionNameWidth() const { return wideVersionNames() ? 16 : 8; }
  std::size_t versionNameCapacity() const { return pkgfmt::kVersionNamesWidth / versionNameWidth(); }
  const std::uint8_t* versionNameSlot(std::size_t index) const {
    return p_ + pkgfmt::kVersionNamesOffset + index * versionNameWidth();
  }
  // Slot `index` (below versionNameCapacity()) as text.
  std::string_view versionName(std::size_t index) const {
    return index < versionNameCapacity() ? pkgfmt::FieldText(versionNameSlot(index), versionNameWidth())
                                         : std::string_view();
  }
  std::uint16_t versionNameCount() const { return pkgfmt::LoadU16(p_ + pkgfmt::kVersionNameCountOffset); }
  std::uint8_t chipCount() const { return p_[pkgfmt::kChipCountOffset]; }
  std::uint8_t haveSpi() const { return p_[pkgfmt::kHaveSpiOffset]; }
  CodeSection section(std::size_t i) const {
    const std::uint8_t* s = p_ + pkgfmt::kCodeSectionsOffset + i * pkgfmt::kCodeSectionStride;
    return {pkgfmt::LoadU32(s + pkgfmt::kSectionLengthField),
            pkgfmt::LoadU32(s + pkgfmt::kSectionOffsetField), s[pkgfmt::kSectionPresentField]};
  }
  std::uint32_t imageLength() const { return section(0).length; }
  std::uint32_t imageOffset() const { return section(0).offset; }
  std::uint32_t phyLength() const { return section(1).length; }
  std::uint32_t phyOffset() const { return section(1).offset; }
  std::uint8_t standardPath() const { return p_[pkgfmt::kStandardPathOffset]; }
  std::uint8_t hasPhy() const { return p_[pkgfmt::kHasPhyOffset]; }
  std::uint8_t wideVersionNames() const { return p_[pkgfmt::kWideVersionNamesOffset]; }
  std::uint8_t twoStage() const { return p_[pkgfmt::kTwoStageOffset]; }
  std::uint8_t secondStageDelay() const { return p_[pkgfmt::kSecondStageDelayOffset]; }
  std::uint8_t activateAfterUpdate() const { return p_[pkgfmt::kActivateAfterUpdateOffset]; }

  // Writers (PackageEntryWriter only). Texts are cut at the field width.
  void SetText(std::size_t offset, std::size_t width, std::string_view text) const requires kWritable {
    std::memset(p_ + offset, 0, width);
    std::memcpy(p_ + offset, text.data(), text.size() < width ? text.size() : width);
  }
  void SetU8(std::size_t offset, std::uint8_t v) const requires kWritable { p_[offset] = v; }
  void SetVersionNameCount(std::uint16_t v) const requires kWritable {
    pkgfmt::StoreU16(p_ + pkgfmt::kVersionNameCountOffset, v);
  }
  void SetSection(std::size_t i, const CodeSection& s) const requires kWritable {
    std::uint8_t* r = p_ + pkgfmt::kCodeSectionsOffset + i * pkgfmt::kCodeSectionStride;
    pkgfmt::StoreU32(r + pkgfmt::kSectionLengthField, s.length);
    pkgfmt::StoreU32(r + pkgfmt::kSectionOffsetField, s.offset);
    r[pkgfmt::kSectionPresentField] = s.present;
  }

 private:
  Byte* p_;
};
using PackageEntry = BasicPackageEntry<const std::uint8_t>;
using PackageEntryWriter = BasicPackageEntry<std::uint8_t>;

// ---------------------------------------------------------------------------
// Shared routines
// ---------------------------------------------------------------------------

// CRC-32, reflected, polynomial 0xEDB88320, from `initial`, without a final
// XOR: with initial 0xFFFFFFFF the result is the complement of the usual
// CRC-32. An empty range returns `initial`.
std::uint32_t CalcImageCrc(std::uint32_t initial, const std::uint8_t* data, std::uint32_t length);

// Two's complement of the 8-bit sum of the bytes: the bytes plus the result
// sum to 0 modulo 256. Length 0 gives 0.
std::uint8_t ByteSumComplement(const std::uint8_t* data, std::uint32_t length);

// Splits a version text such as "V1.2.30.4" into four numbers (1, 2, 30, 4).
// A first character that is not a digit is skipped; at most four fields, each
// cut to 7 characters; missing or empty fields give 0. A null text leaves the
// outputs untouched.
void ParseVersionQuad(const char* text, int* a, int* b, int* c, int* d);

// Removes leading and trailing spaces and tabs in place. Null is ignored.
void TrimBlanks(char* text);
