// What the fuzz targets of the package do with a loaded package: read every
// entry the table holds and every code section the loader checked, the way
// the command sets read them, so that the sanitizers see any access outside
// the deciphered buffer.
#pragma once

#include <cstdint>

#include "package/package_file.h"
#include "package/package_format.h"

namespace fuzz_package {

// `buffer` the deciphered package, `area` the loader's entry table of
// `count` entries (the header's count; 48 at the most are held).
inline std::uint32_t WalkEntries(const std::uint8_t* buffer, const std::uint8_t* area, std::uint32_t count) {
  std::uint32_t sink = 0;
  const std::uint32_t slots = count < kMaxPackageEntries ? count : kMaxPackageEntries;
  for (std::uint32_t i = 0; i < slots; ++i) {
    const PackageEntry e(area + i * kPackageEntrySize);
    sink +=
        static_cast<std::uint32_t>(e.flashNames().size() + e.flashNames2().size() + e.ctrlName().size() +
                                   e.flashIdText().size() + e.targetVersion().size() + e.newFwRever().size());
    const std::size_t names =
        e.versionNameCount() < e.versionNameCapacity() ? e.versionNameCount() : e.versionNameCapacity();
    for (std::size_t n = 0; n < names; ++n) sink += static_cast<std::uint32_t>(e.versionName(n).size());
    for (std::size_t s = 0; s < pkgfmt::kCodeSectionCount; ++s) {
      const CodeSection c = e.section(s);
      if (s != 0 && c.length == 0) continue;
      sink ^= CalcImageCrc(0xFFFFFFFFu, buffer + c.offset, c.length);
    }
  }
  return sink;
}

}  // namespace fuzz_package
