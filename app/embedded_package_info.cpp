/*
 * Builds the one line that reports on the package built into the executable, reading resource 101
 * in memory without writing any file. The resource is first found, then loaded, then decoded with
 * the build's key by LoadPackageBytes, which fills the entry area. The distinct controller names
 * of those entries are then joined into the line. Each failure along the way ends in its own fixed
 * wording instead.
 */
#include "app/embedded_package_info.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "settings.h"

namespace {

constexpr int kEmbeddedPackageId = 101;  // RCDATA resource of the executable

}  // namespace

std::string EmbeddedPackageLine() {
  const std::string prefix = "embedded package: ";
  std::span<const std::uint8_t> data;
  if (platform::FindEmbeddedResource(kEmbeddedPackageId) != platform::ResourceStatus::kOk ||
      platform::LoadEmbeddedResource(kEmbeddedPackageId, &data) != platform::ResourceStatus::kOk)
    return prefix + "none";
  // The decoded buffer the loader allocates; `buffer` below takes ownership, so it is freed on
  // every return path.
  std::uint8_t* raw = nullptr;
  std::uint32_t length = 0;
  // The loader fills this area, zeroed and kPackageEntryAreaSize long, with fixed-size entries
  // that are read back at `i * kPackageEntrySize`.
  std::vector<std::uint8_t> entryArea(kPackageEntryAreaSize, 0);
  std::uint32_t entryCount = 0;
  std::uint32_t headerValue = 0;
  const std::uint8_t code = LoadPackageBytes(data.data(), data.size(), settings::kPackageKey.data(), &raw,
                                             &length, entryArea.data(), &entryCount, &headerValue);
  const std::unique_ptr<std::uint8_t[]> buffer(raw);
  if (code != kPackageLoaded)
    return prefix + "present (" + std::to_string(data.size()) +
           " bytes) but not a package for this build's key";
  std::vector<std::string> names;
  // entryCount is clamped to kMaxPackageEntries so that no entry is read past the end of
  // entryArea.
  const std::uint32_t held = std::min<std::uint32_t>(entryCount, kMaxPackageEntries);
  for (std::uint32_t i = 0; i < held; ++i) {
    const PackageEntry entry(entryArea.data() + i * kPackageEntrySize);
    const std::string name(entry.ctrlName());
    // Later duplicates are dropped and first-seen order is kept: entries A, B, A give "A, B".
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) return prefix + "present, without entries";
  std::string line = prefix;
  for (std::size_t i = 0; i < names.size(); ++i)
    line += (i ? ", " : "") + (names[i].empty() ? "\"\"" : names[i]);
  return line;
}
