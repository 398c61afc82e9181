// The one chunker: how an image is cut into transfers, what each transfer
// carries to the drive, and that whole transfers are the image's own bytes.
#include "device/image_chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// One chunking case: transfer is the most image bytes a chunk carries, and unit is the size a
// chunk's wire buffer is rounded up to.
struct ChunkCase {
  const char* name;
  std::size_t imageSize;
  std::size_t transfer;
  std::size_t unit;
  // Expected: image bytes per chunk, and the wire size of the last one.
  std::vector<std::size_t> lengths;
  std::size_t lastWire;
};

// Worked example: 4097 bytes with transfer 1024 and unit 512 give four full chunks and a 1-byte
// last chunk padded to 512 wire bytes; 700 bytes give one chunk padded to 1024, and 3001 bytes
// with unit 4 pad to 3004.
const ChunkCase kCases[] = {
    {"multiple of the transfer", 4096, 1024, 512, {1024, 1024, 1024, 1024}, 1024},
    {"one byte over", 4097, 1024, 512, {1024, 1024, 1024, 1024, 1}, 512},
    {"one byte over, dword unit", 4097, 1024, 4, {1024, 1024, 1024, 1024, 1}, 4},
    {"one byte over, no unit", 4097, 1024, 1, {1024, 1024, 1024, 1024, 1}, 1},
    {"one byte over, whole transfers", 4097, 1024, 1024, {1024, 1024, 1024, 1024, 1}, 1024},
    {"smaller than one transfer", 700, 1024, 512, {700}, 1024},
    {"smaller than one transfer, no unit", 700, 1024, 1, {700}, 700},
    {"empty image", 0, 1024, 512, {}, 0},
    {"transfer larger than the image", 3000, 65536, 4, {3000}, 3000},
    {"transfer larger than the image, odd length", 3001, 65536, 4, {3001}, 3004},
};

// Values count up from 1 and wrap every 256 bytes, so the first byte of an image is never zero.
std::vector<std::uint8_t> Image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  std::iota(image.begin(), image.end(), std::uint8_t{1});  // no zero byte at the start
  return image;
}

TEST(ImageChunks, CutsImagesIntoTransfers) {
  for (const ChunkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> image = Image(c.imageSize);
    const ChunkView view(image, c.transfer);
    ASSERT_EQ(c.lengths.size(), view.size());

    std::vector<std::uint8_t> rebuilt;
    std::size_t calls = 0;
    // Per chunk: index follows the call count, offset is index times transfer, only the final
    // chunk is marked last, and every wire size is a multiple of unit.
    const bool sent = SendChunks(image, c.transfer, c.unit, [&](const ImageChunk& chunk) {
      EXPECT_EQ(calls, chunk.index);
      EXPECT_EQ(calls * c.transfer, chunk.offset);
      EXPECT_EQ(c.lengths[calls], chunk.length);
      EXPECT_EQ(view[calls].size(), chunk.length);
      EXPECT_EQ(calls + 1 == c.lengths.size(), chunk.last);
      EXPECT_EQ(0u, chunk.wire.size() % c.unit);
      if (chunk.last) {
        EXPECT_EQ(c.lastWire, chunk.wire.size());
      } else {
        // A whole transfer is the image itself, not a copy.
        EXPECT_EQ(image.data() + chunk.offset, chunk.wire.data());
      }
      // The padding is zeros; the image bytes come first.
      for (std::size_t i = chunk.length; i < chunk.wire.size(); ++i) EXPECT_EQ(0, chunk.wire[i]) << i;
      // Only the first length bytes are image data; appending them and comparing with the image
      // shows that nothing was lost, doubled or reordered.
      rebuilt.insert(rebuilt.end(), chunk.wire.begin(), chunk.wire.begin() + chunk.length);
      ++calls;
      return true;
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(c.lengths.size(), calls);
    EXPECT_EQ(image, rebuilt);
  }
}

// The callback refuses index 2, so offsets 0, 1000 and 2000 are delivered and no further chunk is;
// SendChunks then returns false.
TEST(ImageChunks, StopsAtTheFirstRefusedChunk) {
  const std::vector<std::uint8_t> image = Image(5000);
  std::vector<std::size_t> offsets;
  const bool sent = SendChunks(image, 1000, 1, [&](const ImageChunk& chunk) {
    offsets.push_back(chunk.offset);
    return chunk.index < 2;
  });
  EXPECT_FALSE(sent);
  EXPECT_EQ((std::vector<std::size_t>{0, 1000, 2000}), offsets);
}

// A transfer of zero delivers nothing: a non-empty image fails, and an empty one succeeds.
TEST(ImageChunks, TransferOfZeroCarriesNothing) {
  const std::vector<std::uint8_t> image = Image(10);
  int calls = 0;
  EXPECT_FALSE(SendChunks(image, 0, 1, [&](const ImageChunk&) { return ++calls, true; }));
  EXPECT_TRUE(SendChunks({}, 0, 1, [&](const ImageChunk&) { return ++calls, true; }));
  EXPECT_EQ(0, calls);
  EXPECT_EQ(0u, ChunkView(image, 0).size());
}

// Rounds up to the next multiple of the unit; a unit of 0 or 1 leaves the size as it is.
TEST(ImageChunks, WholeUnits) {
  EXPECT_EQ(0u, WholeUnits(0, 512));
  EXPECT_EQ(512u, WholeUnits(1, 512));
  EXPECT_EQ(512u, WholeUnits(512, 512));
  EXPECT_EQ(1024u, WholeUnits(513, 512));
  EXPECT_EQ(7u, WholeUnits(7, 1));
  EXPECT_EQ(7u, WholeUnits(7, 0));
}

}  // namespace
