// The TK1202 family's image update (an image already in memory) and the two
// queries it shares with the other NVMe families.
#include "controllers/nvme_queries.h"
#include "tests/family1202/family1202_fixture.h"

namespace tk1202_test {
namespace {

// 5 * 4096 + 512 = 20992 bytes, which is five full 4096-byte transfers and a sixth of 512 bytes.
// That is why the vendor path below makes six data exchanges.
constexpr std::size_t kImageSize = 5 * 4096 + 512;

// The parameter is the transport kind, so each test runs once for every kind that NvmeKinds
// supplies.
class ImageUpdateTest : public Tk1202Test, public testing::WithParamInterface<std::uint8_t> {};

TEST_P(ImageUpdateTest, VendorPathRunsTheImageAfterTheNextReset) {
  const std::uint8_t kind = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)});
  Open(kind);
  // The image is copied before the update so the vendor path can be shown to leave the running
  // image alone until the power cycle.
  const auto before = drive.RunningImage();
  const auto image = FamilyImage(kImageSize, "ZS05");

  // Flag 0 takes the vendor path. The next test passes 1 for the standard path.
  const Captured c = UpdateFromImage(image, 0);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            "Update Fw to TK1202...\nupdate progress:00%\rupdate progress:100%\nUpdate Fw to TK1202 end\n");
  // Authorized first (with the default key of type 14), then downloaded and
  // committed with (1, 1): the drive switches at its next reset.
  EXPECT_TRUE(Personality().VendorMode());
  // Six data exchanges, because 20992 / 4096 = 5.125 rounds up to six transfers.
  EXPECT_EQ(Exchange(0xC1, 0x44).size(), 6u);
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  // The drive reports the four-character version padded with blanks to eight characters.
  EXPECT_EQ(drive.FirmwareRevision(), "ZS05    ");
  // One handle stays open, the drive's own, so the update closed everything else it opened.
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

TEST_P(ImageUpdateTest, StandardPathRunsTheImageAtOnce) {
  const std::uint8_t kind = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)});
  Open(kind);
  const auto image = FamilyImage(kImageSize, "ZS05");

  const Captured c = UpdateFromImage(image, 1);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            "Update Fw to TK1202...\nupdate progress:00%\rupdate progress:100%\nUpdate Fw to TK1202 end\n");
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "ZS05    ");
  EXPECT_FALSE(Personality().VendorMode());  // no authorization on this path
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ImageUpdateTest, family_test::NvmeKinds(), family_test::KindParamName);

// One failure case: a name for the test, the transport kind, the update flag, the fault text for
// AddFault, and the line expected between the 00% progress and the end line.
struct ImageFault {
  const char* name;
  std::uint8_t kind;
  std::uint8_t flag;
  std::string fault;
  std::string line;
};

class ImageFaultTest : public Tk1202Test, public testing::WithParamInterface<ImageFault> {};

TEST_P(ImageFaultTest, FailsWithItsLine) {
  const ImageFault& f = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(f.kind)});
  Open(f.kind);
  const auto before = drive.RunningImage();
  std::string error;
  // ASSERT makes a fault text the simulator cannot parse stop the test, instead of letting it run
  // without a fault.
  ASSERT_TRUE(sim_.AddFault(f.fault, &error)) << error;

  const Captured c = UpdateFromImage(FamilyImage(kImageSize, "ZS05"), f.flag);

  EXPECT_EQ(c.result, -1);
  // On failure the 100% line never appears, yet the closing "end" line is still printed.
  EXPECT_EQ(c.out, "Update Fw to TK1202...\nupdate progress:00%" + f.line + "Update Fw to TK1202 end\n");
  drive.PowerCycle();
  // After the power cycle the previous image still runs, so a failed download or commit switches
  // nothing.
  EXPECT_EQ(drive.RunningImage(), before);
}

// The vendor commit case uses nth=7 on code FFh. The 20992-byte image sends six transfer blocks
// first, so the seventh FFh-coded command is the commit block.
INSTANTIATE_TEST_SUITE_P(
    Faults, ImageFaultTest,
    testing::Values(ImageFault{"VendorDownload", IF_NVME_MINIPORT, 0,
                               "nvme=0xC1,cdw14=0x00123444,every,win=1117",
                               "\nError:VC download code error.\n"},
                    ImageFault{"VendorCommit", IF_NVME_IRST, 0,
                               "nvme=0xC1,cdw14=0x001234FF,nth=7,every,win=1117",
                               "\nError:VC Fw Commit error.\n"},
                    ImageFault{"StandardDownload", IF_NVME_BRIDGE, 1, "nvme=0x11,every,win=1117",
                               "\nError:download code error, DownloadScanCode-->Send download cmd error, "
                               "errcode=1117.\n"},
                    ImageFault{"StandardCommit", IF_NVME_MINIPORT, 1, "nvme=0x10,every,nvme_status=0x107",
                               "\nError:Fw Commit error.\n"}),
    [](const testing::TestParamInfo<ImageFault>& info) { return std::string(info.param.name); });

TEST_F(Tk1202Test, ImageUpdateGoesOnWhenAuthorizationIsRefused) {
  // The vendor download does not depend on vendor mode.
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  // The drive answers the authorization without entering vendor mode.
  Personality().Config().opensOnGoodResponse = false;
  Open(IF_NVME_STORAGE);
  const auto image = FamilyImage(kImageSize, "ZS05");
  EXPECT_EQ(UpdateFromImage(image, 0).result, 0);
  EXPECT_FALSE(Personality().VendorMode());
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
}

TEST_F(Tk1202Test, VendorDownloadOfAFinalPartialSector) {
  // 4096 + 100 bytes: the second transfer carries 25 dwords in one
  // zero-padded sector; the drive keeps exactly the image.
  AddDrive({sim::Transport::kIrst});
  Open(IF_NVME_IRST);
  Personality().SetCheckImages(false);
  const auto image = sim::MakeTk1202Image(4096 + 100, "", 0, 9);
  // VcDownloadImage is called directly, without the update's console output or commit.
  ASSERT_TRUE(VcDownloadImage(&context_, image));
  const auto data = Exchange(0xC1, 0x44);
  ASSERT_EQ(data.size(), 2u);
  // CDW15 is 1: the 100-byte tail of 25 dwords fits in a single 512-byte sector.
  EXPECT_EQ(data[1].Cdw(15), 1u);
  ASSERT_EQ(data[1].dataToDevice.size(), 512u);
  EXPECT_TRUE(std::all_of(data[1].dataToDevice.begin() + 100, data[1].dataToDevice.end(),
                          [](std::uint8_t b) { return b == 0; }));
  // The staged image equals the 4196 input bytes, so the sector padding is not kept.
  EXPECT_EQ(Personality().VendorStaged(), image);
}

TEST_F(Tk1202Test, VendorDownloadOfNothingSendsNothing) {
  AddDrive({sim::Transport::kIrst});
  Open(IF_NVME_IRST);
  // An empty image counts as success and no command reaches the drive.
  EXPECT_TRUE(VcDownloadImage(&context_, {}));
  EXPECT_TRUE(drive_->Commands().empty());
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

class QueryTest : public Tk1202Test, public testing::WithParamInterface<std::uint8_t> {};

TEST_P(QueryTest, RevisionAndVersion) {
  const std::uint8_t kind = GetParam();
  AddDrive({TransportOf(kind)});
  Open(kind);
  const Captured c = Capture([&] {
    // On success each getter returns the command set's own text buffer.
    EXPECT_EQ(command_.GetFwRevision(), command_.revisionText);
    EXPECT_EQ(command_.GetFwVersion(), command_.versionText);
    return 0;
  });
  EXPECT_EQ(c.out, "");
  EXPECT_STREQ(command_.revisionText, "ZS01    ");
  // 12 characters of the firmware-information block, the rest zero.
  EXPECT_STREQ(command_.versionText, "ZS01        ");
  // Byte 15 is zero, so everything after the 12 characters is cleared up to the buffer's 16th
  // byte.
  EXPECT_EQ(command_.versionText[15], 0);
}

TEST_P(QueryTest, QuietNullOnAnotherTransport) {
  const std::uint8_t kind = GetParam();
  // The drive sits on a transport other than the opened kind. A storage kind gets a bridge drive
  // and any other kind gets a storage drive, so every read fails.
  AddDrive({TransportOf(kind == IF_NVME_STORAGE ? IF_NVME_BRIDGE : IF_NVME_STORAGE)});
  Open(kind);
  std::strcpy(command_.revisionText, "OLDREV01");
  const Captured c =
      Capture([&] { return command_.GetFwRevision() == nullptr && command_.GetFwVersion() == nullptr; });
  // A result of 1 means both getters returned null. The empty output shows the failure prints
  // nothing.
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_STREQ(command_.revisionText, "OLDREV01");  // a failed read leaves the last text
}

INSTANTIATE_TEST_SUITE_P(Transports, QueryTest, family_test::NvmeKinds(), family_test::KindParamName);

TEST_F(Tk1202Test, QueriesAreSharedFreeFunctions) {
  sim::Drive& drive = AddDrive({sim::Transport::kMiniport});
  drive.SetFirmwareRevision("ABCDEFGH");
  Open(IF_NVME_MINIPORT);
  char revision[9] = {};
  char version[16] = {};
  // Each free function returns the buffer it was given. Nine bytes hold eight revision characters
  // plus the terminator.
  EXPECT_EQ(ReadNvmeFwRevision(&context_, revision), revision);
  EXPECT_EQ(ReadVendorFwVersion(&context_, version), version);
  EXPECT_STREQ(revision, "ABCDEFGH");
  EXPECT_STREQ(version, "ZS01        ");
}

}  // namespace
}  // namespace tk1202_test
