// The DA5220 image update (an image already in memory), its transfer sizes,
// and the two queries it shares with the other NVMe families.
#include "device/authorize.h"
#include "tests/family5220/family5220_fixture.h"

using testing::ElementsAre;

namespace da5220_test {
namespace {

// On the vendor path the last 7232 bytes go as whole 512-byte sectors: 7232 / 512 = 14.125, which
// rounds up to 15 sectors, or 7680 bytes.
constexpr std::size_t kImageSize = 40000;
const std::string kStart = "Update Fw to DA5220...\nupdate progress:00%";
// On success the 100 % line comes before the end line. A failing run prints its error between
// kStart and kEnd and has no 100 % line.
const std::string kDone = "\rupdate progress:100%\nUpdate Fw to DA5220 end\n";
const std::string kEnd = "Update Fw to DA5220 end\n";

class ImageUpdateTest : public Da5220Test, public testing::WithParamInterface<std::uint8_t> {};

// The image is written with vendor code writes and followed by one 23h request. The drive keeps it
// pending, so the running image changes only at the power cycle. The fixture's handle is the only
// one left open.
TEST_P(ImageUpdateTest, VendorPathRunsTheImageAfterTheNextReset) {
  const std::uint8_t kind = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)});
  Open(kind);
  const auto before = drive.RunningImage();
  const auto image = Image(kImageSize, "V2.3.0.0");

  const Captured c = UpdateFromImage(image, 0);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kStart + kDone);
  EXPECT_TRUE(Drive().VendorMode());
  EXPECT_THAT(CodeWriteLengths(), ElementsAre(16384u, 16384u, 7680u));
  EXPECT_EQ(Requests(0x23).size(), 1u);
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "V2.3.0.0");
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

// Flag 1 downloads and commits the image, and the drive runs it at once.
TEST_P(ImageUpdateTest, StandardPathRunsTheImageAtOnce) {
  const std::uint8_t kind = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)});
  Open(kind);
  const auto image = Image(kImageSize, "V2.3.0.0");

  const Captured c = UpdateFromImage(image, 1);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, kStart + kDone);
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "V2.3.0.0");
  EXPECT_FALSE(Drive().VendorMode());  // no authorization on this path
  // The commit's command word is checked only on the miniport and bridge routes.
  if (kind != IF_NVME_STORAGE && kind != IF_NVME_IRST) {
    ASSERT_EQ(Received(0x10).size(), 1u);
    // 25 = 1 + (3 << 3): firmware slot 1 in bits 2:0 and commit action 3 in bits 5:3 of CDW10.
    EXPECT_EQ(Received(0x10)[0].Cdw(10), 25u);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ImageUpdateTest, family_test::NvmeKinds(), family_test::KindParamName);

// The transfer size `mode` replaces 16384 bytes; it is taken in whole
// sectors, and below one sector it counts as not given.
struct ModeCase {
  std::uint32_t mode;
  std::vector<std::size_t> writes;
};

class TransferSizeTest : public Da5220Test, public testing::WithParamInterface<ModeCase> {};

TEST_P(TransferSizeTest, CodeWritesOfTheGivenSize) {
  sim::Drive& drive = AddDrive({sim::Transport::kMiniport});
  Open(IF_NVME_MINIPORT);
  const auto image = Image(20000, "V2.3.0.0");
  EXPECT_EQ(UpdateFromImage(image, 0, GetParam().mode).result, 0);
  EXPECT_EQ(CodeWriteLengths(), GetParam().writes);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
}

// With a 20000-byte image: mode 0 gives 16384 and then 3616 rounded up to 4096. 8192 gives 8192,
// 8192 and 4096. 8300 rounds down to 8192 whole sectors. 511 is below one sector and falls back to
// 16384. 32768 gives one write of 20000 rounded up to 20480.
INSTANTIATE_TEST_SUITE_P(Modes, TransferSizeTest,
                         testing::Values(ModeCase{0, {16384, 4096}}, ModeCase{8192, {8192, 8192, 4096}},
                                         ModeCase{8300, {8192, 8192, 4096}}, ModeCase{511, {16384, 4096}},
                                         ModeCase{32768, {20480}}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                           return "mode" + std::to_string(info.param.mode);
                         });

// `fault` uses the simulator's fault text; when empty, the change made by `drive` alone causes the
// failure. `line` is the output expected between kStart and kEnd.
struct ImageFault {
  const char* name;
  std::uint8_t kind;
  std::uint8_t flag;
  std::string fault;
  std::function<void(sim::Da5220Personality&)> drive;
  std::string line;
};

class ImageFaultTest : public Da5220Test, public testing::WithParamInterface<ImageFault> {};

TEST_P(ImageFaultTest, FailsWithItsLine) {
  const ImageFault& f = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(f.kind)});
  // Changes the personality before Open, so the command set meets the changed drive from its first
  // command.
  if (f.drive) f.drive(Drive());
  Open(f.kind);
  const auto before = drive.RunningImage();
  if (!f.fault.empty()) AddFault(f.fault);

  const Captured c = UpdateFromImage(Image(kImageSize, "V2.3.0.0"), f.flag);

  // Every case returns -1, and the running image is still the old one even after a reset.
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out, kStart + f.line + kEnd);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
}

// A fault without "every" fails only one command. In "CodeWrite" the later writes still run, and
// the status read reports 0x102. The win=1117 value shows up as errcode=1117 in the download
// message.
INSTANTIATE_TEST_SUITE_P(
    Faults, ImageFaultTest,
    testing::Values(
        ImageFault{"AuthorizationRefused", IF_NVME_STORAGE, 0, "",
                   [](sim::Da5220Personality& p) { p.Config().opensOnGoodResponse = false; },
                   "\nError:Cmd Authorize error.\n"},
        ImageFault{"CodeWrite",
                   IF_NVME_BRIDGE,
                   0,
                   "nvme=0xFD,sub=0x50,nth=2,win=1117",
                   {},
                   "\nError:Update status error, status=0x102.\n.\n"},
        ImageFault{"UpdateStatusUnreadable",
                   IF_NVME_MINIPORT,
                   0,
                   "nvme=0xFE,sub=0x50,nth=4,win=1117",
                   {},
                   "\nError:Read update status  error.\n"},
        ImageFault{
            "StandardDownload",
            IF_NVME_BRIDGE,
            1,
            "nvme=0x11,every,win=1117",
            {},
            "\nError:download code error, DownloadScanCode-->Send download cmd error, errcode=1117.\n"},
        ImageFault{"StandardCommit",
                   IF_NVME_MINIPORT,
                   1,
                   "nvme=0x10,every,nvme_status=0x107",
                   {},
                   "\nError:Fw Commit error.\n"}),
    [](const testing::TestParamInfo<ImageFault>& info) { return std::string(info.param.name); });

// Calls the steps directly, so the update's own output and authorization are bypassed.
TEST_F(Da5220Test, TransferFailureWithAGoodStatusKeepsItsOwnMessage) {
  // The drive takes the image before the last transfer fails; the failed
  // transfer still fails the download, with the transfer's message.
  AddDrive({sim::Transport::kMiniport});
  Open(IF_NVME_MINIPORT);
  const auto image = Image(16384, "V2.3.0.0");
  auto padded = image;
  // Padding to 16484 bytes makes a second, 100-byte code write that the fault can hit.
  padded.resize(16384 + 100, 0);
  // Authorization has to come first here, because WriteCodeImage is called directly, without the
  // update procedure.
  ASSERT_TRUE(CmdAuthorize(&context_));
  AddFault("nvme=0xFD,sub=0x50,nth=2,win=1117");  // the second code write
  // Zero-initialized, so the compared text is only what WriteCodeImage wrote.
  std::array<char, kFlashMessageSize> message{};
  EXPECT_FALSE(WriteCodeImage(&context_, padded, message, false, 0));
  EXPECT_STREQ(message.data(), "WriteCode cmd error, errcode:1117");
  ASSERT_TRUE(Drive().PendingImage().has_value());
  // The pending image equals the first 16384 bytes alone, because the padded tail never reached
  // the drive.
  EXPECT_EQ(*Drive().PendingImage(), image);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

class QueryTest : public Da5220Test, public testing::WithParamInterface<std::uint8_t> {};

// Both queries return pointers to the command set's own buffers. The version is padded with four
// blanks to 12 characters, while the revision is not.
TEST_P(QueryTest, RevisionAndVersion) {
  const std::uint8_t kind = GetParam();
  AddDrive({TransportOf(kind)});
  Open(kind);
  const Captured c = Capture([&] {
    EXPECT_EQ(command_.GetFwRevision(), command_.revisionText);
    EXPECT_EQ(command_.GetFwVersion(), command_.versionText);
    return 0;
  });
  EXPECT_EQ(c.out, "");
  EXPECT_STREQ(command_.revisionText, "V2.0.0.1");
  EXPECT_STREQ(command_.versionText, "V2.0.0.1    ");
  // No authorization is needed for the version.
  EXPECT_FALSE(Drive().VendorMode());
}

INSTANTIATE_TEST_SUITE_P(Transports, QueryTest, family_test::NvmeKinds(), family_test::KindParamName);

// The drive is reachable only through storage but is opened as IRST. Both queries return null,
// print nothing and leave the revision buffer as it was.
TEST_F(Da5220Test, QueriesFailQuietlyOnTheWrongTransport) {
  AddDrive({sim::Transport::kStorage});
  Open(IF_NVME_IRST);
  // Filled beforehand, so the final check proves the failed query wrote nothing into the buffer.
  std::strcpy(command_.revisionText, "OLDREVIS");
  const Captured c = Capture([&] {
    EXPECT_EQ(command_.GetFwRevision(), nullptr);
    EXPECT_EQ(command_.GetFwVersion(), nullptr);
    return 0;
  });
  EXPECT_EQ(c.out, "");
  EXPECT_STREQ(command_.revisionText, "OLDREVIS");
}

}  // namespace
}  // namespace da5220_test
