// libFuzzer target: the package loader on arbitrary bytes. The input is
// taken twice: as a package file as it is, and as deciphered content that is
// enciphered first, so that the header and entry checks see chosen values.
// A loaded package's entries and code sections are then read the way the
// command sets read them; the sanitizers catch any access outside.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/package_walk.h"
#include "package/package_builder.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "settings.h"

namespace {

std::uint32_t sink;

void LoadAndWalk(const std::vector<std::uint8_t>& file) {
  static std::vector<std::uint8_t> area(kPackageEntryAreaSize);
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0, count = 0, value = 0;
  const std::uint8_t code = LoadPackageBytes(file.data(), file.size(), settings::kPackageKey.data(), &buffer,
                                             &length, area.data(), &count, &value);
  if (code != kPackageLoaded) {
    if (buffer) __builtin_trap();  // no buffer may stay allocated on a failure
    return;
  }
  sink ^= fuzz_package::WalkEntries(buffer, area.data(), count);
  delete[] buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<std::uint8_t> input(data, data + size);
  LoadAndWalk(input);
  LoadAndWalk(EncipherPackageBytes(input, settings::kPackageKey.data()));
  return 0;
}
