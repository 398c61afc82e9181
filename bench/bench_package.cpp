// Package decipher speed: our DES against OpenSSL's DES-ECB on the same
// 1.4 MB buffer in the same run, and the whole LoadPackageFile of a 1.4 MB
// package.
#include <benchmark/benchmark.h>

// The low-level DES interface is deprecated in OpenSSL 3 but is the plain
// block function to compare with.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/des_cipher.h"
#include "package/package_file.h"
#include "settings.h"

namespace {

// 1400320 is 2735 × 512 and 175040 × 8, so the 512-byte loop and the 8-byte OpenSSL loop both
// cover the buffer exactly.
constexpr std::size_t kPackageBytes = 1400320;  // the demo package's size

// A linear congruential generator with a fixed seed, so every benchmark deciphers the same bytes
// in every run; each byte is the top byte of the state, since the low bits of such a generator
// repeat with a short period.
std::vector<std::uint8_t> TestData(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  std::uint32_t x = 0x12345678u;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

// One Run call for the whole buffer. The cipher object is built before the timed loop, so only
// deciphering is measured.
void BM_DesCipherDecipher(benchmark::State& state) {
  const auto source = TestData(kPackageBytes);
  std::vector<std::uint8_t> out(source.size());
  DesCipher des;
  for (auto _ : state) {
    des.Run(DesCipher::kDecipher, source.data(), static_cast<std::uint32_t>(source.size()), out.data(),
            settings::kPackageKey.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Lets the library report throughput: iterations × 1400320 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * source.size());
}
BENCHMARK(BM_DesCipherDecipher)->Unit(benchmark::kMillisecond);

// As the loader calls it: 512 bytes per call with one cipher object.
void BM_DesCipherDecipher512PerCall(benchmark::State& state) {
  const auto source = TestData(kPackageBytes);
  std::vector<std::uint8_t> out(source.size());
  for (auto _ : state) {
    // Built inside the timed loop, so one object's construction counts once per pass, as in the
    // loader.
    DesCipher des;
    // 2735 calls per pass.
    for (std::size_t at = 0; at < source.size(); at += 512) {
      des.Run(DesCipher::kDecipher, source.data() + at, 512, out.data() + at, settings::kPackageKey.data());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * source.size());
}
BENCHMARK(BM_DesCipherDecipher512PerCall)->Unit(benchmark::kMillisecond);

// The key schedule is set once, outside the timed loop. DES_set_key_unchecked skips the parity and
// weak-key checks.
void BM_OpenSslDesEcbDecipher(benchmark::State& state) {
  const auto source = TestData(kPackageBytes);
  std::vector<std::uint8_t> out(source.size());
  DES_cblock key;
  std::memcpy(key, settings::kPackageKey.data(), 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  for (auto _ : state) {
    // One 8-byte ECB block per call: 175040 calls per pass.
    for (std::size_t at = 0; at < source.size(); at += 8) {
      DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<std::uint8_t*>(source.data() + at)),
                      reinterpret_cast<DES_cblock*>(out.data() + at), &schedule, DES_DECRYPT);
    }
    // Together these keep the compiler from dropping the writes to out as unused.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * source.size());
}
BENCHMARK(BM_OpenSslDesEcbDecipher)->Unit(benchmark::kMillisecond);

// A 1.4 MB package in a temporary file, removed at exit.
struct PackageFile {
  std::string path;
  // Builds a one-entry package definition and writes it. A write failure is only printed; the load
  // benchmark then stops with an error.
  PackageFile() {
    PackageDefinition def;
    def.entries.emplace_back();
    def.entries[0].ctrlName = "TK1202";
    def.entries[0].flashNames = "SIMFLASH";
    def.entries[0].versionNames = {"ZS01"};
    // The section holds kPackageBytes less 512 bytes and one entry's size.
    def.entries[0].sections[0].data = TestData(kPackageBytes - 512 - kPackageEntrySize);
    path = (std::filesystem::temp_directory_path() / "zentrafw_bench_package.pkg").string();
    std::string error;
    if (!WritePackageFile(def, path, &error)) std::fprintf(stderr, "bench: %s\n", error.c_str());
  }
  ~PackageFile() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(path, ec);
  }
};

void BM_LoadPackageFile(benchmark::State& state) {
  // Static: the package is written once, on the first run of this benchmark, and removed at
  // program exit.
  static PackageFile file;
  // One entry area, reused by every load.
  std::vector<std::uint8_t> area(kPackageEntryAreaSize);
  for (auto _ : state) {
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0, count = 0, value = 0;
    const std::uint8_t code =
        LoadPackageFile(file.path.c_str(), &buffer, &length, area.data(), &count, &value);
    if (code != 0) {
      state.SkipWithError("LoadPackageFile failed");
      // SkipWithError marks the result, and the break leaves the loop so no further loads are
      // timed.
      break;
    }
    benchmark::DoNotOptimize(buffer);
    // Each load hands back a new buffer, freed here so memory does not grow across passes.
    delete[] buffer;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPackageBytes);
}
BENCHMARK(BM_LoadPackageFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
