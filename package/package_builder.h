// In-memory package builder: turns a plain description of a package (header
// values, entries, code sections as bytes) into the deciphered package bytes
// and the enciphered ".pkg" file. Used by zentrapkg, by the tests and by the
// simulator.
//
// Layout produced: 512-byte header, the entry table, then each entry's code
// sections in entry order (sections 0, 1, 2), each starting at a multiple of
// `sectionAlignment`; the section offsets and lengths in the entries are
// filled in by the builder. The deciphered content is zero-padded to a
// multiple of 8 bytes (DES blocks), and that is the size of the ".pkg" file.
//
// XOR check: when `xorCheck` is non-zero the builder sets header byte 511
// (pkgfmt::kXorFixupOffset, a reserved byte nobody reads) so that the XOR of
// all bytes of the buffer the loader deciphers - the content plus the
// deciphered zero padding up to the next multiple of 512 - is 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/package_file.h"
#include "package/package_format.h"
#include "settings.h"

// One code section of an entry.
struct SectionDefinition {
  std::vector<std::uint8_t> data;
  // Present flag written to the entry; unset: 1 when `data` is not empty.
  std::optional<std::uint8_t> present;
  // For malformed packages in tests: written instead of the real values.
  std::optional<std::uint32_t> lengthOverride;
  std::optional<std::uint32_t> offsetOverride;
};

// Raw bytes written over an entry after its fields (for bytes that only a
// controller family reads).
struct EntryPatch {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// Every field of a package entry. Texts may fill their field completely (no
// NUL then), except the two flash name lists, which keep a terminating NUL.
struct EntryDefinition {
  std::string flashNames;                 // up to 227 characters
  std::string flashNames2;                // up to 31 characters
  std::string targetVersion;              // up to 8
  std::string newFwRever;                 // up to 8
  std::string ctrlName;                   // up to 8, such as "TK1202"
  std::string flashIdText;                // up to 12, such as "98DE98921072"
  std::vector<std::string> versionNames;  // each up to the slot width (8, or 16 when wide)
  bool wideVersionNames = false;
  // Written as versionNameCount; unset: versionNames.size().
  std::optional<std::uint16_t> versionNameCount;
  std::uint8_t chipCount = 0;
  std::uint8_t haveSpi = 0;
  std::uint8_t standardPath = 0;
  std::uint8_t hasPhy = 0;
  std::uint8_t twoStage = 0;
  std::uint8_t secondStageDelay = 0;
  std::uint8_t activateAfterUpdate = 0;
  std::array<SectionDefinition, 3> sections;
  std::vector<EntryPatch> patches;
};

struct PackageDefinition {
  std::uint32_t xorCheck = 1;  // non-zero: the loader checks the XOR of all bytes
  std::uint32_t headerValue = 0;
  std::vector<EntryDefinition> entries;
  std::uint32_t sectionAlignment = 16;  // power of two, at least 1
  // For malformed packages in tests: written instead of the real values.
  std::optional<std::uint32_t> entryCountOverride;
  std::optional<std::uint32_t> fileSizeOverride;
  std::optional<std::array<std::uint8_t, 4>> magicOverride;
  // Set: the XOR fix-up byte is written as given (a wrong check in tests).
  std::optional<std::uint8_t> xorFixupOverride;
};

struct BuiltPackage {
  // The deciphered content (a multiple of 8 bytes): what the loader's buffer
  // holds before its padding.
  std::vector<std::uint8_t> plain;
  // The ".pkg" file: `plain` enciphered with the key.
  std::vector<std::uint8_t> enciphered;
  // Per entry, the offsets of its three sections in the deciphered buffer.
  std::vector<std::array<std::uint32_t, 3>> sectionOffsets;
};

// Builds the package. Returns false with a one-line reason in `error` (may be
// null) when a field does not fit or the package would exceed 4 GiB.
bool BuildPackage(const PackageDefinition& definition, BuiltPackage* out, std::string* error,
                  const std::uint8_t key[8] = settings::kPackageKey.data());

// Convenience forms: the ".pkg" bytes (empty on failure), and the ".pkg"
// written to a file (false on failure, with the reason in `error`).
std::vector<std::uint8_t> BuildPackageFile(const PackageDefinition& definition,
                                           const std::uint8_t key[8] = settings::kPackageKey.data());
bool WritePackageFile(const PackageDefinition& definition, const std::string& path, std::string* error,
                      const std::uint8_t key[8] = settings::kPackageKey.data());

// Enciphers (or deciphers) whole bytes with the package cipher; the length is
// rounded up to a multiple of 8 with zero bytes.
std::vector<std::uint8_t> EncipherPackageBytes(const std::vector<std::uint8_t>& plain,
                                               const std::uint8_t key[8]);
std::vector<std::uint8_t> DecipherPackageBytes(const std::vector<std::uint8_t>& cipher,
                                               const std::uint8_t key[8]);
