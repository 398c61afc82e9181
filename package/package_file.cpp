// Package loader: read the file whole, pad to 512, decipher, check, copy the
// entry table.
#include "package/package_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "package/des_cipher.h"
#include "platform/platform.h"
#include "settings.h"

namespace {

// The largest file size whose padded length still fits in 32 bits; a larger size would wrap when
// rounded up to a whole block, so both loaders refuse it before narrowing the size.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull - (kPackageBlockSize - 1);

// Rounds up to a multiple of 512, with the addition done in 64 bits so it cannot wrap. For
// example, 1000 gives 1024, 512 stays 512 and 0 stays 0. The result is narrowed back to 32 bits,
// which is exact only for sizes up to kMaxFileSize.
std::uint32_t PaddedLength(std::uint32_t size) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(size) + 511) & ~std::uint64_t{511});
}

// XORs whole 8-byte words, then folds the eight byte lanes of the accumulator into one byte. XOR
// is order-free, so the result is the same on either byte order. memcpy avoids unaligned loads.
// For n = 10, bytes 0-7 go through the word loop and bytes 8 and 9 through the tail loop.
std::uint8_t XorOfBytes(const std::uint8_t* p, std::uint32_t n) {
  std::uint64_t acc = 0;
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc ^= w;
  }
  std::uint8_t x = 0;
  for (int s = 0; s < 64; s += 8) x ^= static_cast<std::uint8_t>(acc >> s);
  for (; i < n; ++i) x ^= p[i];
  return x;
}

// Lets the compiler check the format string against its arguments.
void Report(std::vector<std::string>* problems, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void Report(std::vector<std::string>* problems, const char* format, ...) {
  // Without a list the message is dropped. With one, a message longer than 255 characters is cut
  // by vsnprintf.
  if (!problems) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  problems->emplace_back(text);
}

// Deciphers the padded buffer in place (the file bytes are already in it,
// the padding zeroed), checks it and fills the outputs. Frees the buffer and
// nulls *outBuffer when the package is not valid.
std::uint8_t FinishLoad(std::uint8_t* buffer, std::uint32_t fileSize, std::uint32_t padded,
                        const std::uint8_t key[8], std::uint8_t** outBuffer, std::uint8_t* entryArea,
                        std::uint32_t* outEntryCount, std::uint32_t* outHeaderValue) {
  // Deciphering in place leaves the padding deciphered as well, and the XOR check relies on that.
  DesCipher cipher;
  // One call over the whole buffer: the same result as 512 bytes at a time,
  // since every 8-byte block is deciphered on its own.
  cipher.Run(DesCipher::kDecipher, buffer, padded, buffer, key);

  const std::uint8_t code =
      ParseDecipheredPackage(buffer, padded, fileSize, entryArea, outEntryCount, outHeaderValue);
  // On failure the caller is left owning nothing, although *outLength has already been set by the
  // caller's path.
  if (code != kPackageLoaded) {
    delete[] buffer;
    *outBuffer = nullptr;
  }
  return code;
}

// What the first block alone tells (magic, declared size against the file
// size, an entry table that fits the padded length), checked before the rest
// of a file is read or deciphered, so that a huge file that is no package is
// refused at once. The same rules as CheckPackageContent, on the same bytes:
// each DES block deciphers on its own.
bool HeaderFits(const std::uint8_t* fileStart, std::size_t available, std::uint32_t fileSize,
                std::uint32_t padded, const std::uint8_t key[8]) {
  // Any non-zero size pads to at least 512 bytes, so in practice only an empty file is refused
  // here.
  if (padded < pkgfmt::kHeaderSize) return false;
  // The header starts zeroed, so a file shorter than the header deciphers with the same zero
  // padding the full loader adds.
  std::uint8_t header[pkgfmt::kHeaderSize] = {};
  std::memcpy(header, fileStart, available < sizeof header ? available : sizeof header);
  DesCipher cipher;
  // Deciphers a local copy; the caller's file bytes stay enciphered.
  cipher.Run(DesCipher::kDecipher, header, sizeof header, header, key);
  const PackageHeader view(header);
  if (!view.HasMagic() || view.fileSize() != fileSize) return false;
  // The announced table must fit between the header and the padded end. This is the same bound
  // that CheckPackageContent uses.
  return view.entryCount() <= (padded - pkgfmt::kHeaderSize) / kPackageEntrySize;
}

// Allocates the zeroed, padded buffer for a file of `size` bytes.
std::uint8_t* AllocatePadded(std::uint32_t padded) {
  // An empty file still gets a (header-less) buffer so that every path frees
  // the same way; it is refused as invalid.
  std::uint8_t* buffer = new (std::nothrow) std::uint8_t[padded ? padded : 1];
  // The padding must be zero bytes before deciphering, since the XOR check covers the deciphered
  // padding as the builder computes it.
  if (buffer) std::memset(buffer, 0, padded ? padded : 1);
  return buffer;
}

}  // namespace

bool CheckPackageContent(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t fileSize,
                         std::vector<std::string>* problems) {
  bool ok = true;
  // Without a header no other field can be read, so this check returns even when problems are
  // being collected.
  if (length < pkgfmt::kHeaderSize) {
    Report(problems, "package holds no header (%" PRIu32 " bytes)", length);
    return false;
  }
  const PackageHeader header(buffer);
  if (!header.HasMagic()) {
    Report(problems, "magic is %02X %02X %02X %02X, not \"gkpu\" (wrong key or not a package)", buffer[0],
           buffer[1], buffer[2], buffer[3]);
    // This pattern repeats for each check: with no list the function stops at the first failure;
    // with one it records the failure and goes on. Here that means later checks read header fields
    // even when the magic is wrong.
    if (!problems) return false;
    ok = false;
  }
  // The XOR covers the whole padded buffer, not only fileSize bytes. A zero xorCheck field skips
  // the check.
  if (header.xorCheck() != 0) {
    const std::uint8_t x = XorOfBytes(buffer, length);
    if (x != 0) {
      Report(problems, "XOR check failed: the XOR of all %" PRIu32 " bytes is 0x%02X, not 0", length, x);
      if (!problems) return false;
      ok = false;
    }
  }
  if (header.fileSize() != fileSize) {
    Report(problems, "file size field %" PRIu32 " differs from the file size %" PRIu32, header.fileSize(),
           fileSize);
    if (!problems) return false;
    ok = false;
  }
  // Every entry the header announces must lie inside the buffer.
  const std::uint64_t count = header.entryCount();
  // length is at least the header size here, so the subtraction cannot underflow. The 64-bit count
  // keeps the table end in the message from wrapping.
  const std::uint64_t fits = (length - pkgfmt::kHeaderSize) / kPackageEntrySize;
  std::uint64_t checked = count;
  if (count > fits) {
    Report(problems,
           "entry count %" PRIu64 ": the entry table ends at byte %" PRIu64 ", beyond the %" PRIu32
           "-byte buffer",
           count, pkgfmt::kHeaderSize + count * kPackageEntrySize, length);
    if (!problems) return false;
    ok = false;
    // When problems are collected, section checks run only over the entries that lie inside the
    // buffer.
    checked = fits;
  }
  // Code sections: section 0 always, sections 1 and 2 when not empty.
  for (std::uint64_t e = 0; e < checked; ++e) {
    const PackageEntry entry(buffer + pkgfmt::kHeaderSize + e * kPackageEntrySize);
    for (std::uint32_t s = 0; s < pkgfmt::kCodeSectionCount; ++s) {
      const CodeSection section = entry.section(s);
      // An empty section 1 or 2 is skipped whatever its offset. Section 0 is checked even when it
      // is empty, so its offset may not exceed length.
      if (s != 0 && section.length == 0) continue;
      // The sum is taken in 64 bits. Offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32
      // bits and wrongly pass.
      if (static_cast<std::uint64_t>(section.offset) + section.length > length) {
        Report(problems,
               "entry %" PRIu64 " section %" PRIu32 " (offset %" PRIu32 ", length %" PRIu32
               ") lies outside the %" PRIu32 "-byte buffer",
               e, s, section.offset, section.length, length);
        if (!problems) return false;
        ok = false;
      }
    }
  }
  return ok;
}

std::uint8_t ParseDecipheredPackage(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t fileSize,
                                    std::uint8_t* entryArea, std::uint32_t* outEntryCount,
                                    std::uint32_t* outHeaderValue) {
  // All checks run before any output is written, which is what leaves the outputs untouched on
  // kPackageInvalid.
  if (!CheckPackageContent(buffer, length, fileSize, nullptr)) return kPackageInvalid;
  const PackageHeader header(buffer);
  const std::uint32_t count = header.entryCount();
  *outEntryCount = count;
  // At most kMaxPackageEntries slots are filled even when the header announces more. The remaining
  // slots are zeroed, so nothing from an earlier load stays in the caller's area. The reads stay
  // inside the buffer because the check proved that `count` entries fit.
  for (std::uint32_t slot = 0; slot < kMaxPackageEntries; ++slot) {
    std::uint8_t* dst = entryArea + slot * kPackageEntrySize;
    if (slot < count) {
      std::memcpy(dst, buffer + pkgfmt::kHeaderSize + slot * kPackageEntrySize, kPackageEntrySize);
    } else {
      std::memset(dst, 0, kPackageEntrySize);
    }
  }
  *outHeaderValue = header.headerValue();
  return kPackageLoaded;
}

std::uint8_t LoadPackageBytes(const std::uint8_t* data, std::size_t size, const std::uint8_t key[8],
                              std::uint8_t** outBuffer, std::uint32_t* outLength, std::uint8_t* entryArea,
                              std::uint32_t* outEntryCount, std::uint32_t* outHeaderValue) {
  // The size is checked before the narrowing cast below, so the cast cannot drop high bits.
  if (size > kMaxFileSize) {
    *outBuffer = nullptr;
    return kPackageReadFailed;
  }
  const std::uint32_t fileSize = static_cast<std::uint32_t>(size);
  const std::uint32_t padded = PaddedLength(fileSize);
  *outLength = padded;
  // The header is judged before anything is allocated, so large input that is no package costs no
  // allocation.
  if (!HeaderFits(data, size, fileSize, padded, key)) {
    *outBuffer = nullptr;
    return kPackageInvalid;
  }
  std::uint8_t* buffer = AllocatePadded(padded);
  *outBuffer = buffer;
  // An allocation failure is reported as a read failure; *outBuffer is already null.
  if (!buffer) return kPackageReadFailed;
  if (size) std::memcpy(buffer, data, size);
  return FinishLoad(buffer, fileSize, padded, key, outBuffer, entryArea, outEntryCount, outHeaderValue);
}

std::uint8_t LoadPackageFileWithKey(const char* path, const std::uint8_t key[8], std::uint8_t** outBuffer,
                                    std::uint32_t* outLength, std::uint8_t* entryArea,
                                    std::uint32_t* outEntryCount, std::uint32_t* outHeaderValue) {
  // Never blocks on a FIFO or device; the run's held package file is read
  // as held.
  std::FILE* file = platform::OpenFileForRead(path);
  // Returns before any output is touched, matching the header's promise that *outBuffer stays
  // unchanged on kPackageOpenFailed.
  if (!file) return kPackageOpenFailed;

  // The size as the file reports it; anything odd (a directory, a pipe, a
  // file above 4 GiB) cannot be read whole.
  std::uint64_t end = 0;
  // The reads below expect to start at offset 0, so the position is set back after the size is
  // taken.
  if (!platform::StreamSize(file, &end) || end > kMaxFileSize || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    *outBuffer = nullptr;
    return kPackageReadFailed;
  }
  const std::uint32_t fileSize = static_cast<std::uint32_t>(end);
  const std::uint32_t padded = PaddedLength(fileSize);
  *outLength = padded;
  std::uint8_t first[pkgfmt::kHeaderSize];
  // The first block is min(fileSize, header size) bytes; a shorter file passes its few bytes to
  // HeaderFits, which zero-pads them.
  const std::size_t firstLength = fileSize < sizeof first ? fileSize : sizeof first;
  const bool firstRead = std::fread(first, 1, firstLength, file) == firstLength;
  if (!firstRead || !HeaderFits(first, firstLength, fileSize, padded, key)) {
    std::fclose(file);
    *outBuffer = nullptr;
    // A short read of the first block means the file could not be read, while a header that does
    // not fit means the package is invalid.
    return firstRead ? kPackageInvalid : kPackageReadFailed;
  }
  std::uint8_t* buffer = AllocatePadded(padded);
  *outBuffer = buffer;
  if (!buffer) {
    std::fclose(file);
    return kPackageReadFailed;
  }
  // The bytes already read are reused, so the file is read once, front to back.
  std::memcpy(buffer, first, firstLength);
  const std::size_t rest = fileSize - firstLength;
  const std::size_t got = firstLength + (rest ? std::fread(buffer + firstLength, 1, rest, file) : 0);
  std::fclose(file);
  // A file that shrank, or a read that failed after the size was taken, gives a short count and is
  // refused.
  if (got != fileSize) {
    delete[] buffer;
    *outBuffer = nullptr;
    return kPackageReadFailed;
  }
  return FinishLoad(buffer, fileSize, padded, key, outBuffer, entryArea, outEntryCount, outHeaderValue);
}

std::uint8_t LoadPackageFile(const char* path, std::uint8_t** outBuffer, std::uint32_t* outLength,
                             std::uint8_t* entryArea, std::uint32_t* outEntryCount,
                             std::uint32_t* outHeaderValue) {
  // The same as LoadPackageFileWithKey with the build's key.
  return LoadPackageFileWithKey(path, settings::kPackageKey.data(), outBuffer, outLength, entryArea,
                                outEntryCount, outHeaderValue);
}

std::string PackageHeaderVerdict(const std::uint8_t* firstBytes, std::size_t available,
                                 std::uint64_t fileSize, const std::uint8_t key[8]) {
  // An empty file gets its own message, ahead of the magic check that would otherwise reject its
  // zero-filled header.
  if (fileSize == 0) return "the file is empty";
  if (fileSize > kMaxFileSize) return "the file is larger than a package can be (4 GiB)";
  std::uint8_t header[pkgfmt::kHeaderSize] = {};
  std::memcpy(header, firstBytes, available < sizeof header ? available : sizeof header);
  DesCipher().Run(DesCipher::kDecipher, header, sizeof header, header, key);
  const PackageHeader view(header);
  if (!view.HasMagic()) return "bad magic: wrong key or not a package";
  char text[160];
  // A file smaller than announced is reported as truncated; a larger one is reported as having
  // extra bytes, in the next check.
  if (view.fileSize() > fileSize) {
    std::snprintf(text, sizeof text, "truncated at %" PRIu64 " bytes (the header announces %" PRIu32 ")",
                  fileSize, view.fileSize());
    return text;
  }
  if (view.fileSize() < fileSize) {
    std::snprintf(text, sizeof text,
                  "%" PRIu64 " bytes, but the header announces %" PRIu32 " (bytes added after the package)",
                  fileSize, view.fileSize());
    return text;
  }
  // fileSize is non-zero and below kMaxFileSize here, so the cast is exact and padded is at least
  // 512, which keeps the subtraction from underflowing.
  const std::uint32_t padded = PaddedLength(static_cast<std::uint32_t>(fileSize));
  if (view.entryCount() > (padded - pkgfmt::kHeaderSize) / kPackageEntrySize) {
    std::snprintf(text, sizeof text, "the header announces %" PRIu32 " entries, more than the file holds",
                  view.entryCount());
    return text;
  }
  return {};
}

std::string PackageBytesVerdict(const std::uint8_t* data, std::size_t size, const std::uint8_t key[8]) {
  // The bytes are the whole file, so `size` serves as both the available length and the file size.
  std::string verdict = PackageHeaderVerdict(data, size, size, key);
  if (!verdict.empty()) return verdict;
  const std::uint32_t fileSize = static_cast<std::uint32_t>(size);
  const std::uint32_t padded = PaddedLength(fileSize);
  // The buffer is allocated with new[], and unique_ptr<uint8_t[]> releases it with delete[].
  std::unique_ptr<std::uint8_t[]> buffer(AllocatePadded(padded));
  if (!buffer) return "not enough memory to decipher it";
  std::memcpy(buffer.get(), data, size);
  DesCipher().Run(DesCipher::kDecipher, buffer.get(), padded, buffer.get(), key);
  std::vector<std::string> problems;
  // Problems are recorded in the loader's order of checks, so the first one is the reason the
  // loader would give.
  if (CheckPackageContent(buffer.get(), padded, fileSize, &problems) || problems.empty()) return {};
  return problems.front();
}

std::string PackageFileVerdict(const char* path, const std::uint8_t key[8]) {
  std::FILE* file = platform::OpenFileForRead(path);
  if (!file) {
    // OpenFileForRead refuses what is no regular file with EINVAL.
    return errno == EINVAL ? std::string("not a regular file") : std::string(std::strerror(errno));
  }
  std::uint64_t size = 0;
  if (!platform::StreamSize(file, &size) || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return "its size cannot be read";
  }
  std::uint8_t first[pkgfmt::kHeaderSize] = {};
  // The narrowing cast is exact because the value is below 512 in that branch.
  const std::size_t firstLength = size < sizeof first ? static_cast<std::size_t>(size) : sizeof first;
  if (std::fread(first, 1, firstLength, file) != firstLength) {
    const std::string reason = std::string("reading it failed: ") + std::strerror(errno);
    std::fclose(file);
    return reason;
  }
  std::string verdict = PackageHeaderVerdict(first, firstLength, size, key);
  if (!verdict.empty()) {
    std::fclose(file);
    return verdict;
  }
  // The whole file is read only after the header verdict has matched the announced size to the
  // real size and capped it below 4 GiB.
  std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
  std::memcpy(content.data(), first, firstLength);
  const std::size_t rest = content.size() - firstLength;
  const bool read = rest == 0 || std::fread(content.data() + firstLength, 1, rest, file) == rest;
  std::fclose(file);
  if (!read) return "reading it failed";
  // The header is judged again inside PackageBytesVerdict, which then deciphers and runs the full
  // checks.
  return PackageBytesVerdict(content.data(), content.size(), key);
}

std::uint8_t LoadedPackage::Load(const char* path) {
  // Starts null because LoadPackageFile leaves *outBuffer untouched when the file cannot be
  // opened.
  std::uint8_t* raw = nullptr;
  const std::uint8_t code = LoadPackageFile(path, &raw, &length, entryArea.data(), &entryCount, &headerValue);
  buffer.reset(raw);
  // LoadPackageFile sets the padded length even on failure, so it is cleared here to keep `length`
  // consistent with an empty buffer.
  if (!buffer) length = 0;
  return code;
}

std::size_t LoadedPackage::EntriesHeld() const {
  // The header's count can exceed the slots the table holds, so it is capped at
  // kMaxPackageEntries.
  return entryCount < kMaxPackageEntries ? entryCount : kMaxPackageEntries;
}

std::optional<std::span<std::uint8_t>> LoadedPackage::Image(const std::uint8_t* entry) {
  const PackageEntry view(entry);
  // The end is computed in 64 bits so that a large offset plus length cannot wrap and pass the
  // bound.
  const std::uint64_t end = static_cast<std::uint64_t>(view.imageOffset()) + view.imageLength();
  // Without a loaded buffer every entry gives nothing.
  if (!buffer || end > length) return std::nullopt;
  return std::span<std::uint8_t>(buffer.get() + view.imageOffset(), view.imageLength());
}
