// In-memory package builder.
#include "package/package_builder.h"

#include <cstdio>
#include <cstring>

#include "package/des_cipher.h"

namespace {

// 2^32 - 512 is itself a multiple of 512, so a plain size up to this bound, padded to 512 by the
// loader, still fits in 32 bits.
constexpr std::uint64_t kMaxPlainSize = 0xFFFFFFFFull - 511;

// Rounds up to a multiple of `a`. For example, AlignUp(1000, 512) = 1511 / 512 * 512 = 1024.
std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Accepts text of at most `maxLength` characters. A longer one fails with a message naming the
// entry, the field and the text.
bool CheckText(std::string* error, std::size_t entry, const char* field, const std::string& text,
               std::size_t maxLength) {
  if (text.size() <= maxLength) return true;
  return Fail(error, "entry " + std::to_string(entry) + ": " + field + " \"" + text + "\" is longer than " +
                         std::to_string(maxLength) + " characters");
}

bool WriteEntry(const EntryDefinition& e, std::size_t index, std::uint8_t* bytes,
                const std::array<std::uint32_t, 3>& offsets, std::string* error) {
  using namespace pkgfmt;
  // flashNames and flashNames2 may hold at most one character less than their fields, so they
  // always keep a terminating zero. The other texts may fill their fields completely.
  if (!CheckText(error, index, "flashNames", e.flashNames, kFlashNamesWidth - 1) ||
      !CheckText(error, index, "flashNames2", e.flashNames2, kFlashNames2Width - 1) ||
      !CheckText(error, index, "targetVersion", e.targetVersion, kTargetVersionWidth) ||
      !CheckText(error, index, "newFwRever", e.newFwRever, kNewFwReverWidth) ||
      !CheckText(error, index, "ctrlName", e.ctrlName, kCtrlNameWidth) ||
      !CheckText(error, index, "flashIdText", e.flashIdText, kFlashIdTextWidth)) {
    return false;
  }
  // Wide version names take 16 bytes each and narrow ones 8, so the fixed field holds half as many
  // wide names.
  const std::size_t width = e.wideVersionNames ? 16 : 8;
  const std::size_t capacity = kVersionNamesWidth / width;
  if (e.versionNames.size() > capacity) {
    return Fail(error, "entry " + std::to_string(index) + ": " + std::to_string(e.versionNames.size()) +
                           " version names, at most " + std::to_string(capacity) + " fit");
  }
  for (const std::string& name : e.versionNames) {
    if (!CheckText(error, index, "version name", name, width)) return false;
  }

  const PackageEntryWriter w(bytes);
  w.SetText(kFlashNamesOffset, kFlashNamesWidth, e.flashNames);
  w.SetText(kFlashNames2Offset, kFlashNames2Width, e.flashNames2);
  w.SetText(kTargetVersionOffset, kTargetVersionWidth, e.targetVersion);
  w.SetText(kNewFwReverOffset, kNewFwReverWidth, e.newFwRever);
  w.SetText(kCtrlNameOffset, kCtrlNameWidth, e.ctrlName);
  w.SetText(kFlashIdTextOffset, kFlashIdTextWidth, e.flashIdText);
  for (std::size_t i = 0; i < e.versionNames.size(); ++i) {
    w.SetText(kVersionNamesOffset + i * width, width, e.versionNames[i]);
  }
  // The stored count defaults to the number of names written. An override can make it disagree
  // with the names actually present.
  w.SetVersionNameCount(e.versionNameCount.value_or(static_cast<std::uint16_t>(e.versionNames.size())));
  w.SetU8(kChipCountOffset, e.chipCount);
  w.SetU8(kHaveSpiOffset, e.haveSpi);
  w.SetU8(kStandardPathOffset, e.standardPath);
  w.SetU8(kHasPhyOffset, e.hasPhy);
  w.SetU8(kWideVersionNamesOffset, e.wideVersionNames ? 1 : 0);
  w.SetU8(kTwoStageOffset, e.twoStage);
  w.SetU8(kSecondStageDelayOffset, e.secondStageDelay);
  w.SetU8(kActivateAfterUpdateOffset, e.activateAfterUpdate);
  for (std::size_t s = 0; s < kCodeSectionCount; ++s) {
    const SectionDefinition& section = e.sections[s];
    CodeSection record;
    // Without overrides, a section records its data length and laid-out offset, and is marked
    // present only if it has data. An empty section keeps offset 0.
    record.length = section.lengthOverride.value_or(static_cast<std::uint32_t>(section.data.size()));
    record.offset = section.offsetOverride.value_or(offsets[s]);
    record.present = section.present.value_or(section.data.empty() ? 0 : 1);
    w.SetSection(s, record);
  }
  // Patches are applied after every field is written, so they overwrite anything they cover.
  for (const EntryPatch& patch : e.patches) {
    // Testing the offset first keeps `kPackageEntrySize - patch.offset` from wrapping. An empty
    // patch exactly at the end of the entry is allowed.
    if (patch.offset > kPackageEntrySize || patch.bytes.size() > kPackageEntrySize - patch.offset) {
      return Fail(error, "entry " + std::to_string(index) + ": patch at byte " +
                             std::to_string(patch.offset) + " runs past the 776-byte entry");
    }
    if (!patch.bytes.empty()) std::memcpy(bytes + patch.offset, patch.bytes.data(), patch.bytes.size());
  }
  return true;
}

std::uint8_t XorOf(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

}  // namespace

bool BuildPackage(const PackageDefinition& definition, BuiltPackage* out, std::string* error,
                  const std::uint8_t key[8]) {
  const std::uint64_t alignment = definition.sectionAlignment;
  // A power of two has exactly one bit set, so `alignment & (alignment - 1)` is zero only for
  // those.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return Fail(error, "section alignment " + std::to_string(alignment) + " is not a power of two");
  }
  // Lay out the sections after the entry table.
  const std::size_t count = definition.entries.size();
  // Sections follow the header and the entry table, placed entry by entry and section by section,
  // each start aligned.
  std::uint64_t pos = pkgfmt::kHeaderSize + static_cast<std::uint64_t>(count) * kPackageEntrySize;
  std::vector<std::array<std::uint32_t, 3>> offsets(count, {0, 0, 0});
  for (std::size_t e = 0; e < count; ++e) {
    for (std::size_t s = 0; s < pkgfmt::kCodeSectionCount; ++s) {
      const std::vector<std::uint8_t>& data = definition.entries[e].sections[s].data;
      if (data.empty()) continue;
      pos = AlignUp(pos, alignment);
      // The break leaves `pos` above the bound, so the check after the loops rejects the package
      // before any offset beyond 32 bits is used.
      if (pos > kMaxPlainSize) break;
      offsets[e][s] = static_cast<std::uint32_t>(pos);
      pos += data.size();
    }
  }
  // The plain size is rounded to whole 8-byte DES blocks.
  const std::uint64_t total = AlignUp(pos, 8);
  if (total > kMaxPlainSize) return Fail(error, "package would exceed 4 GiB");

  std::vector<std::uint8_t> plain(static_cast<std::size_t>(total), 0);
  const PackageHeaderWriter header(plain.data());
  if (definition.magicOverride) {
    std::memcpy(plain.data(), definition.magicOverride->data(), 4);
  } else {
    header.SetMagic();
  }
  header.SetXorCheck(definition.xorCheck);
  // The entry count and file size can be overridden to write a header that disagrees with the
  // actual layout.
  header.SetEntryCount(definition.entryCountOverride.value_or(static_cast<std::uint32_t>(count)));
  header.SetFileSize(definition.fileSizeOverride.value_or(static_cast<std::uint32_t>(total)));
  header.SetHeaderValue(definition.headerValue);

  for (std::size_t e = 0; e < count; ++e) {
    std::uint8_t* bytes = plain.data() + pkgfmt::kHeaderSize + e * kPackageEntrySize;
    if (!WriteEntry(definition.entries[e], e, bytes, offsets[e], error)) return false;
    for (std::size_t s = 0; s < pkgfmt::kCodeSectionCount; ++s) {
      const std::vector<std::uint8_t>& data = definition.entries[e].sections[s].data;
      if (!data.empty()) std::memcpy(plain.data() + offsets[e][s], data.data(), data.size());
    }
  }

  // XORing the total into the fixup byte makes the XOR of all plain bytes zero, header check value
  // included. The deciphered padding blocks are then folded in as well.
  if (definition.xorFixupOverride) {
    plain[pkgfmt::kXorFixupOffset] = *definition.xorFixupOverride;
  } else if (definition.xorCheck != 0) {
    // The loader pads the file with zero bytes to a multiple of 512 and
    // deciphers the padding too; each zero block comes out as the same
    // 8 bytes, so an even number of them cancels in the XOR.
    std::uint8_t x = XorOf(plain);
    // Example: total 1000 pads to 1024, so 24 bytes or 3 blocks are padding. That count is odd, so
    // the bytes of one deciphered zero block are added to `x`.
    const std::uint64_t paddingBlocks = (AlignUp(total, 512) - total) / 8;
    if (paddingBlocks % 2 == 1) {
      const std::uint8_t zero[8] = {};
      std::uint8_t noise[8];
      DesCipher().Run(DesCipher::kDecipher, zero, 8, noise, key);
      for (std::uint8_t b : noise) x ^= b;
    }
    plain[pkgfmt::kXorFixupOffset] ^= x;
  }

  // The plain bytes are enciphered before they are moved into `out` on the next line.
  out->enciphered = EncipherPackageBytes(plain, key);
  out->plain = std::move(plain);
  out->sectionOffsets = std::move(offsets);
  return true;
}

std::vector<std::uint8_t> BuildPackageFile(const PackageDefinition& definition, const std::uint8_t key[8]) {
  BuiltPackage built;
  // On failure this returns an empty vector and gives no error text.
  if (!BuildPackage(definition, &built, nullptr, key)) return {};
  return std::move(built.enciphered);
}

bool WritePackageFile(const PackageDefinition& definition, const std::string& path, std::string* error,
                      const std::uint8_t key[8]) {
  BuiltPackage built;
  if (!BuildPackage(definition, &built, error, key)) return false;
  // fclose is called even when the write fell short, and a failure of either one fails the call.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return Fail(error, "cannot create " + path);
  const bool written =
      std::fwrite(built.enciphered.data(), 1, built.enciphered.size(), file) == built.enciphered.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return Fail(error, "cannot write " + path);
  return true;
}

std::vector<std::uint8_t> EncipherPackageBytes(const std::vector<std::uint8_t>& plain,
                                               const std::uint8_t key[8]) {
  // The output is rounded up to whole blocks, and Run reads the missing source bytes as zero. An
  // empty input gives an empty output without calling the cipher.
  std::vector<std::uint8_t> out((plain.size() + 7) & ~std::size_t{7});
  if (!plain.empty()) {
    DesCipher().Run(DesCipher::kEncipher, plain.data(), static_cast<std::uint32_t>(plain.size()), out.data(),
                    key);
  }
  return out;
}

std::vector<std::uint8_t> DecipherPackageBytes(const std::vector<std::uint8_t>& cipher,
                                               const std::uint8_t key[8]) {
  // The same rounding applies here. The result is the padded plain text, not its original length.
  std::vector<std::uint8_t> out((cipher.size() + 7) & ~std::size_t{7});
  if (!cipher.empty()) {
    DesCipher().Run(DesCipher::kDecipher, cipher.data(), static_cast<std::uint32_t>(cipher.size()),
                    out.data(), key);
  }
  return out;
}
