// libFuzzer target: the image-bin reader and the image-bin step on arbitrary
// bytes. Each input runs as it is and once more with its CRCs made right
// (code CRCs along the descriptor chain, then the header CRC), so that the
// chain walk past the CRC tests is reached. The file is copied to a buffer
// of exactly its size so that the sanitizers see any read outside it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "package/image_bin.h"
#include "package/package_format.h"

namespace {

std::uint32_t sink;

void FixCrcs(std::vector<std::uint8_t>& b) {
  const std::uint64_t size = b.size();
  if (size < kImageBinHeaderSize) return;
  const std::uint32_t count = pkgfmt::LoadU32(b.data() + kImageBinSectionCountOffset);
  std::uint64_t d = kImageBinHeaderSize;
  for (std::uint32_t i = 0; i < count && i < kMaxImageSections; ++i) {
    if (d + kSectionSubHeadersOffset > size) break;
    const std::uint32_t h = pkgfmt::LoadU32(b.data() + d);
    const std::uint32_t l = pkgfmt::LoadU32(b.data() + d + kSectionCodeLengthOffset);
    const int index = static_cast<std::int8_t>(b[d + kSectionSubHeaderIndexOffset]);
    if (index < 1) break;
    const std::uint64_t code = d + kSectionSubHeadersOffset + static_cast<std::uint64_t>(index) * h;
    if (code + l > size) break;
    pkgfmt::StoreU32(b.data() + d + kSectionCodeCrcOffset, CalcImageCrc(0xFFFFFFFFu, b.data() + code, l));
    const std::uint32_t next = pkgfmt::LoadU32(b.data() + d + kSectionNextOffset);
    if (next <= d) break;
    d = next;
  }
  pkgfmt::StoreU32(b.data() + kImageBinHeaderCrcOffset,
                   CalcImageCrc(kImageBinHeaderCrcInitial, b.data() + kImageBinHeaderSize,
                                static_cast<std::uint32_t>(size - kImageBinHeaderSize)));
}

void Run(const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(file.get(), bytes.data(), bytes.size());
  const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());

  std::vector<ImageSection> sections(kMaxImageSections);
  std::uint32_t count = 0;
  char error[kImageErrorTextSize] = {};
  if (ReadImgFile(file.get(), size, sections.data(), &count, error) == kImageBinOk) {
    if (count > kMaxImageSections) __builtin_trap();
    for (std::uint32_t i = 0; i < count; ++i) {
      sink ^= CalcImageCrc(0, sections[i].codeStart, sections[i].codeLength);
      sink ^= sections[i].subHeader[0] + static_cast<std::uint32_t>(std::strlen(sections[i].name));
    }
  }
  if (std::memchr(error, 0, sizeof error) == nullptr) __builtin_trap();  // the text stays terminated

  const std::uint8_t* image = nullptr;
  std::uint32_t length = 0;
  if (PhaseImageBin(file.get(), size, &image, &length)) sink ^= CalcImageCrc(0, image, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);
  Run(bytes);
  if (size >= 8) std::memcpy(bytes.data(), kImageBinMagic, 8);
  FixCrcs(bytes);
  Run(bytes);
  return 0;
}
