// The one chunker of the firmware downloads: an image seen as consecutive
// transfers of a fixed size, the last one possibly shorter. A chunk refers
// to the image's own bytes; only a short last chunk that must go out in
// whole units (dwords, sectors or the whole transfer) is copied, once, into
// a zero-filled buffer, so that no byte past the image is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

// One transfer of an image.
struct ImageChunk {
  std::size_t index = 0;               // 0, 1, ... in image order
  std::size_t offset = 0;              // of its first byte in the image
  std::size_t length = 0;              // image bytes in it
  std::span<const std::uint8_t> wire;  // what goes to the drive: `length` image bytes raised to whole units
  bool last = false;                   // the image's final chunk

  // The device calls take data-out buffers as writable memory; they only
  // read them.
  void* out() const { return const_cast<std::uint8_t*>(wire.data()); }
};

// An image in transfers of `transfer` bytes. No chunk at all for an empty
// image or a transfer of 0.
class ChunkView {
 public:
  ChunkView(std::span<const std::uint8_t> image, std::size_t transfer) : image_(image), transfer_(transfer) {}

  std::size_t size() const { return transfer_ == 0 ? 0 : (image_.size() + transfer_ - 1) / transfer_; }
  std::size_t transfer() const { return transfer_; }

  // The image bytes of chunk `index` (below size()).
  std::span<const std::uint8_t> operator[](std::size_t index) const {
    const std::size_t offset = index * transfer_;
    return image_.subspan(offset, std::min(transfer_, image_.size() - offset));
  }

 private:
  std::span<const std::uint8_t> image_;
  std::size_t transfer_;
};

// `length` raised to a whole number of `unit`s (unit 0 or 1: unchanged).
constexpr std::size_t WholeUnits(std::size_t length, std::size_t unit) {
  return unit <= 1 ? length : (length + unit - 1) / unit * unit;
}

// Hands every chunk of `image` in order to `send(const ImageChunk&)`, each
// raised to whole `unit`s, and stops at the first one `send` refuses. True
// when every chunk was sent (an empty image has none); false for a non-empty
// image and a transfer of 0, which could never carry it.
template <typename Send>
bool SendChunks(std::span<const std::uint8_t> image, std::size_t transfer, std::size_t unit, Send&& send) {
  const ChunkView chunks(image, transfer);
  if (chunks.size() == 0) return image.empty();
  std::vector<std::uint8_t> padded;  // the short last chunk only
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::span<const std::uint8_t> bytes = chunks[i];
    ImageChunk chunk{.index = i,
                     .offset = i * transfer,
                     .length = bytes.size(),
                     .wire = bytes,
                     .last = i + 1 == chunks.size()};
    const std::size_t whole = WholeUnits(bytes.size(), unit);
    if (whole != bytes.size()) {
      padded.assign(whole, 0);
      std::memcpy(padded.data(), bytes.data(), bytes.size());
      chunk.wire = padded;
    }
    if (!send(chunk)) return false;
  }
  return true;
}
