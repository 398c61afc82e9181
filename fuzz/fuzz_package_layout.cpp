// libFuzzer target: the loader's work after DES (ParseDecipheredPackage) on
// arbitrary deciphered bytes, without the cost of the cipher. Each input is
// taken as it is (padded with zeros to a multiple of 512, as the loader pads
// a file) and once more with the magic, the file-size field and the XOR
// fix-up byte made right, so that the entry and section checks are reached.
// A loaded package's entries and code sections are then read the way the
// command sets read them; the buffer is exactly its padded length, so the
// sanitizers see any access outside.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/package_walk.h"
#include "package/package_file.h"
#include "package/package_format.h"

namespace {

std::uint32_t sink;

void CheckLoaded(const std::uint8_t* buffer, std::uint32_t length, const std::uint8_t* area,
                 std::uint32_t count) {
  LoadedPackage loaded;
  loaded.buffer = std::make_unique<std::uint8_t[]>(length);
  std::memcpy(loaded.buffer.get(), buffer, length);
  loaded.length = length;
  std::memcpy(loaded.entryArea.data(), area, kPackageEntryAreaSize);
  loaded.entryCount = count;
  sink ^= fuzz_package::WalkEntries(loaded.buffer.get(), loaded.entryArea.data(), count);
  // The loader accepted the package: every held entry's image span exists.
  for (std::size_t i = 0; i < loaded.EntriesHeld(); ++i)
    if (!loaded.Image(loaded.Entry(i))) __builtin_trap();
}

void Parse(const std::vector<std::uint8_t>& padded, std::uint32_t fileSize) {
  const std::uint32_t length = static_cast<std::uint32_t>(padded.size());
  // Exactly `length` bytes on the heap: a read past the end is reported.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length ? length : 1]);
  if (length) std::memcpy(buffer.get(), padded.data(), length);
  static std::vector<std::uint8_t> area(kPackageEntryAreaSize);
  std::memset(area.data(), 0xA5, area.size());
  std::uint32_t count = 0xDEADBEEF, value = 0xDEADBEEF;
  const std::uint8_t code =
      ParseDecipheredPackage(buffer.get(), length, fileSize, area.data(), &count, &value);
  const bool checked = CheckPackageContent(buffer.get(), length, fileSize, nullptr);
  if ((code == kPackageLoaded) != checked) __builtin_trap();  // one set of rules
  std::vector<std::string> problems;
  if (CheckPackageContent(buffer.get(), length, fileSize, &problems) != checked) __builtin_trap();
  if (checked != problems.empty()) __builtin_trap();  // every refusal is named
  if (code != kPackageLoaded) {
    if (count != 0xDEADBEEF || value != 0xDEADBEEF) __builtin_trap();  // outputs untouched
    return;
  }
  CheckLoaded(buffer.get(), length, area.data(), count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const std::uint32_t fileSize = static_cast<std::uint32_t>(size);
  std::vector<std::uint8_t> padded(data, data + size);
  padded.resize((size + kPackageBlockSize - 1) / kPackageBlockSize * kPackageBlockSize, 0);
  Parse(padded, fileSize);
  if (padded.size() < pkgfmt::kHeaderSize) return 0;
  // The same with the header's own checks passed.
  PackageHeaderWriter header(padded.data());
  header.SetMagic();
  header.SetFileSize(fileSize);
  padded[pkgfmt::kXorFixupOffset] = 0;
  std::uint8_t x = 0;
  for (std::uint8_t b : padded) x ^= b;
  padded[pkgfmt::kXorFixupOffset] = x;
  Parse(padded, fileSize);
  return 0;
}
