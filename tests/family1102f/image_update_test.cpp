// The ZO1102_F image update and the block-wise micro-code download it
// shares with the sector-protocol family: transfer sizes, block offsets,
// the progress line and the failed transfers.
#include "tests/family1102f/family1102f_fixture.h"

using testing::ElementsAreArray;

namespace zo1102f_test {
namespace {

// One download: the image size in bytes, the mode passed to UpdateFromImage, the expected {blocks,
// offset} transfers and the sectors per transfer used to build the expected progress line.
struct DownloadCase {
  const char* name;
  std::size_t size;
  std::uint32_t mode;
  std::vector<Transfer> transfers;
  std::uint32_t perTransfer;
};

// Each download case runs once over the ATA transport and once over SAT.
class DownloadTest : public Zo1102fTest,
                     public testing::WithParamInterface<std::tuple<DownloadCase, std::uint8_t>> {};

TEST_P(DownloadTest, WritesTheImageUnchangedInBlocks) {
  const auto& [d, kind] = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)});
  Open(kind);
  const auto before = drive.RunningImage();
  const auto image = sim::MakeZo1102fImage(d.size, kNewVersion, 5);

  const Captured c = UpdateFromImage(image, d.mode);

  // Rounds up to whole 512-byte sectors: 10000 bytes give 10511 / 512 = 20 blocks, sent as 8 + 8 +
  // 4.
  const auto blocks = static_cast<std::uint32_t>((d.size + 511) / 512);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            "Update Fw to ZO1102_F...\n" + Progress(blocks, d.perTransfer) + "Update Fw to ZO1102_F end\n");
  // Transfers() rebuilds each 0x92 command's block count from the count byte plus the low LBA
  // byte, and its block offset from the LBA bits above that.
  EXPECT_THAT(Transfers(), ElementsAreArray(d.transfers));
  // No authorization, no revision record, nothing started.
  EXPECT_EQ(Personality().AuthorizationAttempts(), 0);
  EXPECT_EQ(Personality().RevisionRecords(), 0);
  // The download only stages the image; the drive keeps running the old one until the power cycle.
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  // The image path writes no revision record, so the revision stays old even though the new image
  // runs.
  EXPECT_EQ(drive.FirmwareRevision(), kOldRevision);
  // The drive reports the running version padded with spaces to 12 characters.
  EXPECT_EQ(Personality().Identity().version, "ZF02.00.00  ");
}

// A nonzero mode is a transfer size in bytes: 0x4000 is 16384 / 512 = 32 blocks, and 60000 bytes
// are 118 blocks, sent as 32 + 32 + 32 + 22. A mode of 511 gives 0 blocks, so 8 applies and 5000
// bytes (10 blocks) go as 8 + 2.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DownloadTest,
    testing::Combine(testing::Values(
                         // A partial last block goes as a whole, zero-padded block.
                         DownloadCase{"PartialBlock", 10000, 0, {{8, 0}, {8, 8}, {4, 16}}, 8},
                         DownloadCase{"OneTransfer", 4096, 0, {{8, 0}}, 8},
                         DownloadCase{"SmallerThanABlock", 100, 0, {{1, 0}}, 8},
                         DownloadCase{
                             "ModeInBytes", 60000, 0x4000, {{32, 0}, {32, 32}, {32, 64}, {22, 96}}, 32},
                         // Below one block the transfer size would be 0: the default applies.
                         DownloadCase{"ModeBelowOneBlock", 5000, 511, {{8, 0}, {2, 8}}, 8}),
                     testing::Values(IF_ATA, IF_SAT)),
    [](const testing::TestParamInfo<std::tuple<DownloadCase, std::uint8_t>>& info) {
      // Names such as "PartialBlock_" followed by the interface's kind name keep each combination
      // distinct.
      return std::string(std::get<0>(info.param).name) + "_" + KindName(std::get<1>(info.param));
    });

// 100 blocks in 8-block transfers give 13 transfers. The offsets 0 to 88 print as percentages, the
// one at 96 would fall in 90–99 and is not shown, and the line ends at 100%.
TEST_F(Zo1102fTest, ProgressNeverShowsNinetyToNinetyNine) {
  AddDrive({sim::Transport::kAta});
  Open(IF_ATA);
  const Captured c = UpdateFromImage(sim::MakeZo1102fImage(100 * 512, kNewVersion));
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            "Update Fw to ZO1102_F...\n"
            "update progress:00%\rupdate progress:08%\rupdate progress:16%\rupdate progress:24%"
            "\rupdate progress:32%\rupdate progress:40%\rupdate progress:48%\rupdate progress:56%"
            "\rupdate progress:64%\rupdate progress:72%\rupdate progress:80%\rupdate progress:88%"
            "\rupdate progress:100%\n"
            "Update Fw to ZO1102_F end\n");
  EXPECT_EQ(Transfers().size(), 13u);
}

TEST_F(Zo1102fTest, ImageWithABadChecksumIsWrittenButNeverStarted) {
  // The image path sends the bytes as they are; the drive refuses to run them.
  sim::Drive& drive = AddDrive({sim::Transport::kAta});
  Open(IF_ATA);
  const auto before = drive.RunningImage();
  // PackageImage leaves the checksum byte wrong; only the package path corrects it, as Fixed
  // shows, and the image path does not.
  const auto image = PackageImage(3000);
  EXPECT_EQ(UpdateFromImage(image).result, 0);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
  // The write itself succeeds, so the result is 0; the failure appears only as the drive's refusal
  // at power-up.
  EXPECT_EQ(Personality().RefusedImages(), 1);
}

// failingTransfer is which 0x92 command fails, counted from 1; empty means no fault is injected.
struct ImageFailure {
  const char* name;
  std::size_t size;
  std::optional<std::uint32_t> failingTransfer;
  std::string lines;  // between the two "Update Fw to" lines
};

class ImageFailureTest : public Zo1102fTest, public testing::WithParamInterface<ImageFailure> {};

TEST_P(ImageFailureTest, ReportsAndReturnsMinusOne) {
  const ImageFailure& f = GetParam();
  sim::Drive& drive = AddDrive({sim::Transport::kSat});
  Open(IF_SAT);
  // The nth DOWNLOAD MICROCODE command is answered with an ATA abort, so the download stops at
  // that transfer.
  if (f.failingTransfer) {
    sim::Fault fault;
    fault.ataCommand = 0x92;
    fault.nth = *f.failingTransfer;
    fault.ataError = sim::kAtaErrorAbort;
    sim_.AddFault(fault);
  }
  // A size of 0 gives an empty image, which is refused before any transfer.
  const auto image = f.size ? sim::MakeZo1102fImage(f.size, kNewVersion) : std::vector<std::uint8_t>();

  const Captured c = UpdateFromImage(image);

  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out, "Update Fw to ZO1102_F...\n" + f.lines + "Update Fw to ZO1102_F end\n");
  drive.PowerCycle();
  // No failed case may leave the drive activating anything, even after a power cycle.
  EXPECT_EQ(drive.ActivationCount(), 0);
}

// 12 blocks go as 8 + 4: failing the second transfer shows 8/12 = 66% and offset 8 × 512 = 4096
// bytes. Whenever the failing transfer is the last one, the error is wrapped as LAST_RUN, even for
// a one-block image.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFailureTest,
    testing::Values(ImageFailure{"Empty", 0, std::nullopt, "Error:the image is empty.\n"},
                    ImageFailure{
                        "FirstTransfer", 12 * 512, 1,
                        "update progress:00%FAILED(VC_STD_DownloadMicroCode), dwBufferOffset = 0\r\n"},
                    ImageFailure{"LastTransfer", 12 * 512, 2,
                                 "update progress:00%\rupdate progress:66%"
                                 "FAILED(LAST_RUN(VC_STD_DownloadMicroCode)[0]), dwBufferOffset = 4096\r\n"},
                    ImageFailure{"OnlyTransferIsTheLast", 512, 1,
                                 "update progress:00%"
                                 "FAILED(LAST_RUN(VC_STD_DownloadMicroCode)[0]), dwBufferOffset = 0\r\n"}),
    [](const testing::TestParamInfo<ImageFailure>& info) { return std::string(info.param.name); });

TEST_F(Zo1102fTest, ImageBeyondSixteenBitsOfBlocksIsRefusedBeforeAnythingIsSent) {
  AddDrive({sim::Transport::kAta});
  Open(IF_ATA);
  // Only the length is looked at before the refusal.
  const std::uint8_t byte = 0;
  // 0x10000 × 512 = 33554432 bytes is 65536 blocks, one more than a 16-bit block count holds, so
  // the call fails on the length alone.
  const Captured c = Capture([&] { return command_.UpdateFromImage(&byte, 0x10000u * 512, 0, 0, 0, 0); });
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out,
            "Update Fw to ZO1102_F...\n"
            "Error:image of 33554432 bytes is too long for the download.\n"
            "Update Fw to ZO1102_F end\n");
  // No 0x92 command reached the drive.
  EXPECT_TRUE(Transfers().empty());
}

}  // namespace
}  // namespace zo1102f_test
