// libFuzzer target: zentrapkg's manifest reader on arbitrary text. Section
// files are looked up in a private directory holding a few small files
// ("a.bin", "b.bin", "empty.bin"); inputs naming a path with a separator are
// skipped, so that the run never reads the machine's other files. A manifest
// that reads is built, and a package built from one without raw patches
// must pass every check of the loader with the entries the manifest named.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/package_file.h"
#include "settings.h"
#include "tools/pkgtool.h"

namespace {

// File scope: destroyed only after the exit handler that removes it ran.
std::string sectionDirectory;

std::string SectionDirectory() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/zf_fuzz_manifest_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    const std::string d = made;
    sectionDirectory = d;
    const auto write = [&](const char* name, std::size_t size, std::uint8_t step) {
      std::FILE* f = std::fopen((d + "/" + name).c_str(), "wb");
      if (!f) std::abort();
      for (std::size_t i = 0; i < size; ++i) std::fputc(static_cast<int>(i * step + 1) & 0xFF, f);
      std::fclose(f);
    };
    write("a.bin", 64, 3);
    write("b.bin", 700, 7);
    write("empty.bin", 0, 1);
    // Removed at exit (left behind after a finding).
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(sectionDirectory, ignored);
    });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::string json(reinterpret_cast<const char*>(data), size);
  if (json.find_first_of("/\\") != std::string::npos) return 0;

  PackageDefinition definition;
  std::string error;
  if (!pkgtool::ParseManifest(json, SectionDirectory(), &definition, &error)) {
    if (error.empty()) __builtin_trap();  // every refusal names its reason
    return 0;
  }
  BuiltPackage built;
  if (!BuildPackage(definition, &built, &error)) return 0;

  bool patched = false;
  for (const EntryDefinition& e : definition.entries) patched |= !e.patches.empty();
  if (patched) return 0;  // raw bytes may make any entry: the layout target covers those
  // What the loader's buffer holds: the file padded with zero bytes and
  // deciphered, so each padding block is the decipher of eight zeros.
  static const std::vector<std::uint8_t> noise =
      DecipherPackageBytes(std::vector<std::uint8_t>(8, 0), settings::kPackageKey.data());
  std::vector<std::uint8_t> padded = built.plain;
  while (padded.size() % kPackageBlockSize != 0) padded.insert(padded.end(), noise.begin(), noise.end());
  static std::vector<std::uint8_t> area(kPackageEntryAreaSize);
  std::uint32_t count = 0, value = 0;
  const std::uint8_t code = ParseDecipheredPackage(padded.data(), static_cast<std::uint32_t>(padded.size()),
                                                   static_cast<std::uint32_t>(built.enciphered.size()),
                                                   area.data(), &count, &value);
  if (code != kPackageLoaded || count != definition.entries.size() || value != definition.headerValue)
    __builtin_trap();
  return 0;
}
