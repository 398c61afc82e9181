// The DI9343 boot block transform and the sector-protocol image update.
#include "tests/support/sector_family_fixture.h"

namespace sector_test {
namespace {

// Tests the host's scrambling of the DI9343 boot block and the image-path download through
// UpdateFromImage on sector-protocol drives. WordAt reads the 32-bit little-endian word at a given
// index inside the block, and Patterned builds an image whose block area holds varied bytes plus a
// chosen value; the ScrambleImageBlock tests compare the host transform with the simulator's
// TransformBootBlock and RestoreBootBlock. ImagePathImage pairs the image as given with the bytes
// the drive should end up running, and the parameterised tests check output text, authorization
// and device-information counts, staging, and what runs after a power cycle, including failures
// that must leave nothing activated.
std::uint32_t WordAt(const std::vector<std::uint8_t>& image, std::size_t index) {
  const std::uint8_t* p = image.data() + kDi9343BlockAt + 4 * index;
  // Bytes 01 02 03 04 read as 0x04030201; p[3] is widened first so a top byte of 0x80 or more is
  // not shifted into the sign bit of int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::vector<std::uint8_t> Patterned(std::uint32_t value) {
  std::vector<std::uint8_t> image(kDi9343BlockAt + kDi9343BlockSize + 16);
  // The i >> 9 term shifts the filler every 512 bytes, so the byte pattern does not simply repeat
  // every 256 bytes and neighbouring words differ.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 29 + (i >> 9));
  // Stores value little-endian: 0x12345678 becomes bytes 78 56 34 12.
  for (int i = 0; i < 4; ++i) image[kDi9343BlockValueAt + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return image;
}

TEST(ScrambleImageBlock, WithValueZeroEveryWordButTheFirstTakesItsPredecessorAndTheConstant) {
  const auto plain = Patterned(0);
  auto image = plain;
  ASSERT_TRUE(ScrambleImageBlock(image));
  EXPECT_EQ(WordAt(image, 0), WordAt(plain, 0));
  for (std::size_t i = 1; i < kDi9343BlockSize / 4; ++i)
    ASSERT_EQ(WordAt(image, i), WordAt(plain, i) ^ WordAt(plain, i - 1) ^ 0x02040880u) << i;
  // Nothing outside the block changes.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + kDi9343BlockAt, image.begin()));
  // The 16 bytes after the block stay as they were.
  EXPECT_TRUE(std::equal(plain.end() - 16, plain.end(), image.end() - 16));
}

// For each value, the host transform must match the simulator's byte for byte, change the image,
// and be undone exactly by RestoreBootBlock.
TEST(ScrambleImageBlock, AgreesWithTheDrivesOwnTransformAndIsUndone) {
  // Values with the sign bit set exercise the arithmetic shifts.
  for (std::uint32_t value : {0x00000001u, 0x80000000u, 0xFFFFFFFFu, 0x9E3779B9u, 0x12345678u, 0x00008000u}) {
    SCOPED_TRACE(value);
    const auto plain = Patterned(value);
    auto host = plain;
    auto drive = plain;
    ASSERT_TRUE(ScrambleImageBlock(host));
    ASSERT_TRUE(sim::TransformBootBlock(drive));
    EXPECT_EQ(host, drive);
    EXPECT_NE(host, plain);
    ASSERT_TRUE(sim::RestoreBootBlock(host));
    EXPECT_EQ(host, plain);
  }
}

// One byte short of the block's end: ScrambleImageBlock returns false and writes nothing.
TEST(ScrambleImageBlock, ImageShorterThanTheBlockIsLeftAlone) {
  std::vector<std::uint8_t> image(kDi9343BlockAt + kDi9343BlockSize - 1, 0x33);
  const auto before = image;
  EXPECT_FALSE(ScrambleImageBlock(image));
  EXPECT_EQ(image, before);
}

// ---------------------------------------------------------------------------
// UpdateFromImage
// ---------------------------------------------------------------------------

// An image as its producer ships it for the image path: DI9343 boot block in
// the clear, checksum right for the bytes the drive will get.
struct ImageForDrive {
  std::vector<std::uint8_t> given;
  std::vector<std::uint8_t> received;
};
// For DI9343 the received copy gets the block transform and a fresh checksum, whose last byte is
// copied back, so the given image keeps its block in the clear yet carries the checksum of what
// the drive receives. Other families receive the given bytes unchanged.
ImageForDrive ImagePathImage(const std::string& family) {
  sim::SectorImageRecipe recipe;
  recipe.family = family;
  recipe.version = kNewVersion;
  recipe.revision = kNewRevision;
  recipe.fill = 77;
  ImageForDrive image{sim::MakeSectorImage(recipe), {}};
  image.received = image.given;
  if (family == "DI9343") {
    sim::TransformBootBlock(image.received);
    sim::SetSectorImageChecksum(image.received);
    image.given.back() = image.received.back();
  }
  return image;
}

// The family to simulate and the interface kind that picks its transport and how it is opened.
struct ImageCase {
  const char* family;
  std::uint8_t kind;
};

class ImageUpdateTest : public SectorTest, public testing::WithParamInterface<ImageCase> {};

TEST_P(ImageUpdateTest, DownloadsWithoutAuthorizationOrDeviceInformation) {
  const ImageCase& p = GetParam();
  sim::Drive& drive = AddDrive(p.family, {TransportOf(p.kind)});
  Open(p.kind, p.family);
  const auto before = drive.RunningImage();
  const ImageForDrive image = ImagePathImage(p.family);
  // Kept to show afterwards that UpdateFromImage left the caller's bytes alone.
  const auto given = image.given;

  const Captured c = UpdateFromImage(image.given);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, "Update Fw to " + std::string(p.family) + "...\n" + Progress(image.given.size()) +
                       "Update Fw to " + p.family + " end\n");
  EXPECT_EQ(image.given, given);  // the transform worked on a copy
  EXPECT_EQ(Personality().AuthorizationAttempts(), 0);
  EXPECT_EQ(Personality().DeviceInfoWrites(), 0);
  // Before a power cycle the drive still runs its old image; the download only stages the new one.
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(Personality().RefusedImages(), 0);
  // For DI9343 image.received holds the transformed block, so this match shows the host applied
  // the transform.
  EXPECT_EQ(drive.RunningImage(), image.received);
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
}

INSTANTIATE_TEST_SUITE_P(Families, ImageUpdateTest,
                         testing::Values(ImageCase{"DI9343", IF_ATA}, ImageCase{"DI9343", IF_SAT},
                                         ImageCase{"VUZ0902", IF_ATA}, ImageCase{"ZO1102", IF_SAT}),
                         [](const testing::TestParamInfo<ImageCase>& info) {
                           return std::string(info.param.family) + "_" + KindName(info.param.kind);
                         });

TEST_F(SectorTest, OnlyTypeSevenTransformsTheImage) {
  // A DI9343 drive addressed as type 9: the image goes as it is, and the
  // drive's boot loader refuses it.
  sim::Drive& drive = AddDrive("DI9343", {sim::Transport::kAta});
  Open(IF_ATA, 9, "ZO1102");
  const auto before = drive.RunningImage();
  const ImageForDrive image = ImagePathImage("DI9343");
  ASSERT_EQ(UpdateFromImage(image.given).result, 0);
  // Staging rounds up to whole 512-byte sectors: 6000 bytes would stage as 6144, with the given
  // bytes untransformed at the front.
  EXPECT_EQ(drive.StagedImage().size(), (image.given.size() + 511) / 512 * 512);
  EXPECT_TRUE(std::equal(image.given.begin(), image.given.end(), drive.StagedImage().begin()));
  drive.PowerCycle();
  EXPECT_EQ(Personality().RefusedImages(), 1);
  EXPECT_EQ(drive.RunningImage(), before);
}

// One rejected update: the test's name suffix, the family, the image size, whether the transfer is
// made to fail, and the expected middle of the output.
struct ImageFailure {
  const char* name;
  const char* family;
  std::size_t size;  // of a plain image; 0: empty
  bool failTransfer;
  std::string lines;  // between the two "Update Fw to" lines
};

class ImageFailureTest : public SectorTest, public testing::WithParamInterface<ImageFailure> {};

TEST_P(ImageFailureTest, ReportsAndReturnsMinusOne) {
  const ImageFailure& f = GetParam();
  sim::Drive& drive = AddDrive(f.family, {sim::Transport::kAta});
  Open(IF_ATA, f.family);
  if (f.failTransfer) {
    sim::Fault fault;
    // The simulator aborts this ATA command, so the transfer fails on its first chunk, at buffer
    // offset 0 as the expected line shows.
    fault.ataCommand = 0x92;
    fault.ataError = sim::kAtaErrorAbort;
    sim_.AddFault(fault);
  }
  const auto image = f.size ? PlainImage(f.family, f.size) : std::vector<std::uint8_t>();

  const Captured c = UpdateFromImage(image);

  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out, "Update Fw to " + std::string(f.family) + "...\n" + f.lines + "Update Fw to " + f.family +
                       " end\n");
  // Only images rejected before transfer must produce no download; the failing-transfer case did
  // start one.
  if (!f.failTransfer) {
    EXPECT_EQ(Downloads(), 0u);
  }
  drive.PowerCycle();
  // No failure may lead to a new image being activated, even across a power cycle.
  EXPECT_EQ(drive.ActivationCount(), 0);
}

// 6000 bytes is below the 133120 the DI9343 boot block needs, so that image is refused before any
// download.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFailureTest,
    testing::Values(ImageFailure{"Di9343ImageWithoutItsBootBlock", "DI9343", 6000, false,
                                 "Error:image of 6000 bytes is too short, 133120 bytes needed.\n"},
                    ImageFailure{"EmptyImage", "ZO1102", 0, false, "Error:the image is empty.\n"},
                    ImageFailure{
                        "TransferFails", "VUZ0902", 0x2000, true,
                        "update progress:00%FAILED(VC_STD_DownloadMicroCode), dwBufferOffset = 0\r\n"}),
    [](const testing::TestParamInfo<ImageFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sector_test
