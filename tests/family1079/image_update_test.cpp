// The DL1079 family's image update (an image already in memory) and its two
// queries against the simulated drive.
#include "device/vendor_channel.h"
#include "tests/family1079/family1079_fixture.h"

namespace dl1079_test {
namespace {

// Each instance plugs a drive reachable only through the transport TransportOf gives for the
// parameter, so the update has to go over that one transport.
class ImageUpdateTest : public Dl1079Test, public testing::WithParamInterface<std::uint8_t> {};

TEST_P(ImageUpdateTest, AuthorizesAndDownloads) {
  const std::uint8_t kind = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(kind)});
  Open(kind);
  const auto before = drive.RunningImage();
  // 5 x 512 + 7 = 2567 bytes fill six sectors, the last only by 7 bytes, so the single chunk
  // counts 6 sectors and the drive ends up holding the image zero-padded to 3072 bytes.
  const auto image = FamilyImage(5 * 512 + 7);  // a partial last sector

  const Captured c = UpdateFromImage(image);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, std::string("Update Fw to DL1079...\n") + kProgressDone + "Update Fw to DL1079 end\n");
  EXPECT_EQ(Personality().ChallengesIssued(), 1);
  EXPECT_TRUE(Personality().VendorMode());
  ASSERT_EQ(Personality().CodeChunks().size(), 1u);
  // Across these tests the offset field fits chunk count x 100h plus chunk index: one chunk here
  // gives 100h, four chunks give 400h-403h.
  EXPECT_EQ(Personality().CodeChunks()[0].offsetField, 0x100u);
  EXPECT_EQ(Personality().CodeChunks()[0].sectors, 6);
  // No record on this path: the revision stays until the drive reports
  // another one.
  EXPECT_TRUE(Personality().FwInfoRecords().empty());
  // The download is only held by the drive; the running image changes at the power cycle, and the
  // reported version after it.
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), Padded(image));
  EXPECT_EQ(Personality().Identity().version, kNewVersion);
  // One handle is left open after the update, so the run opened no handle it did not close.
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

// Instances are named "ata" and "sat" so a failing run shows its transport.
INSTANTIATE_TEST_SUITE_P(Transports, ImageUpdateTest, testing::Values(IF_ATA, IF_SAT),
                         [](const testing::TestParamInfo<std::uint8_t>& info) {
                           return std::string(info.param == IF_ATA ? "ata" : "sat");
                         });

// One failing image update: arrange changes the simulated drive or adds a fault, image is what
// gets downloaded, and out is the exact console text with errno values masked by Comparable.
struct ImageFailure {
  const char* name;
  std::function<void(Dl1079Test&, sim::Dl1079Personality&)> arrange;
  std::vector<std::uint8_t> image;
  std::string out;
  int challenges;  // challenge reads the drive answered
};

class ImageFailureTest : public Dl1079Test, public testing::WithParamInterface<ImageFailure> {};

TEST_P(ImageFailureTest, FailsWithItsLine) {
  const ImageFailure& f = GetParam();
  sim::Drive& drive = AddDrive();
  Open(IF_ATA);
  const auto before = drive.RunningImage();
  // arrange runs after the drive is opened, so its faults and settings are in place for the update
  // itself.
  f.arrange(*this, Personality());

  const Captured c = UpdateFromImage(f.image);

  // The image path reports every failure here as -1, whereas the package path returns a distinct
  // code per stage.
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out, f.out);
  EXPECT_EQ(Personality().ChallengesIssued(), f.challenges);
  // No failure leaves a download pending, so the power cycle below has to keep the earlier running
  // image.
  EXPECT_FALSE(Personality().PendingImage().has_value());
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
}

// The empty and oversized images are refused before the challenge exchange, hence 0 challenges;
// 256 x 65536 + 1 = 16777217 bytes is one byte past what 256 chunks hold, while 65536 + 512 bytes
// give two chunks, of which the second is failed.
INSTANTIATE_TEST_SUITE_P(
    Faults, ImageFailureTest,
    testing::Values(
        // Without the closing line, as the procedure has it.
        ImageFailure{"challenge_refused",
                     [](Dl1079Test&, sim::Dl1079Personality& p) { p.Config().opensOnGoodResponse = false; },
                     FamilyImage(4096), "Update Fw to DL1079...\nError:Cmd Authorize error\n", 1},
        // The second chunk fails; asked for its status, the drive ends the
        // unfinished download.
        ImageFailure{
            "code_write_fails", [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFD, 0x8C, 2); },
            FamilyImage(65536 + 512),
            "Update Fw to DL1079...\n\nError:Update Fw code error, errcode=E.\n"
            "\nError:Update Fw code update status is Failed, FinalErrCode=0xCUpdate Fw to DL1079 end\n",
            1},
        ImageFailure{
            "update_status_failed",
            [](Dl1079Test&, sim::Dl1079Personality& p) {
              // failWith is the final error code the drive reports, shown as FinalErrCode=0x7;
              // with busyPolls at 0 the first status poll already reports the failure, so no
              // progress line comes before it.
              p.Behaviour().failWith = 0x7;
              p.Behaviour().busyPolls = 0;
            },
            FamilyImage(4096),
            "Update Fw to DL1079...\n\nError:Update Fw code update status is Failed, FinalErrCode=0x7"
            "Update Fw to DL1079 end\n",
            1},
        ImageFailure{"image_empty",
                     [](Dl1079Test&, sim::Dl1079Personality&) {},
                     {},
                     "Update Fw to DL1079...\nError:image of 0 bytes is too short to download.\n"
                     "Update Fw to DL1079 end\n",
                     0},
        // 256 chunks of 64 KiB is the most the 8-bit chunk index numbers.
        ImageFailure{
            "image_too_long", [](Dl1079Test&, sim::Dl1079Personality&) {},
            std::vector<std::uint8_t>(256u * 65536 + 1, 0x5A),
            "Update Fw to DL1079...\nError:image of 16777217 bytes needs more than 256 chunks of 65536 "
            "bytes.\nUpdate Fw to DL1079 end\n",
            0}),
    [](const testing::TestParamInfo<ImageFailure>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

TEST_F(Dl1079Test, RevisionFromIdentifyWordsOnBothTransports) {
  // One drive reachable over both transports; each pass opens it with one kind and closes it
  // before the next opens it again.
  AddDrive();
  for (std::uint8_t kind : {IF_ATA, IF_SAT}) {
    Open(kind);
    // GetFwRevision returns null on failure and otherwise fills revisionText, here with the
    // revision the simulated drive was configured with.
    ASSERT_NE(command_.GetFwRevision(), nullptr) << int(kind);
    EXPECT_STREQ(command_.revisionText, kRevision);
    Close();
  }
}

TEST_F(Dl1079Test, RevisionQueryFailsQuietlyOnAnotherTransport) {
  // The drive answers only over SAT, so opened as ATA its revision query fails, and it fails
  // without printing anything.
  AddDrive({sim::Transport::kSat});
  Open(IF_ATA);
  const Captured c = Capture([&] { return command_.GetFwRevision() == nullptr ? 1 : 0; });
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out, "");
  // An unknown interface kind also gives null.
  context_.interfaceKind = IF_UNKNOWN;
  EXPECT_EQ(command_.GetFwRevision(), nullptr);
}

struct VersionCase {
  const char* name;
  std::function<void(Dl1079Test&, sim::Dl1079Personality&)> arrange;
  const char* version;  // null: the query fails
  std::string out;
};

class VersionQueryTest : public Dl1079Test, public testing::WithParamInterface<VersionCase> {};

// The drive is opened over SAT; arrange then changes what the version query meets.
TEST_P(VersionQueryTest, ReadsTheConfigurationTable) {
  const VersionCase& v = GetParam();
  AddDrive();
  Open(IF_SAT);
  v.arrange(*this, Personality());
  const char* got = nullptr;
  // Capture only returns an int and the printed text, so the pointer is carried out through got.
  const Captured c = Capture([&] {
    got = command_.GetFwVersion();
    return 0;
  });
  EXPECT_EQ(c.out, v.out);
  if (v.version) {
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, v.version);
  } else {
    EXPECT_EQ(got, nullptr);
  }
}

// GetFwVersion goes through the challenge exchange and the configuration table: a refused
// challenge and a table without its signature each print a line, while a failed table read (FCh,
// features A0h) returns null silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionQueryTest,
    testing::Values(
        VersionCase{"plain", [](Dl1079Test&, sim::Dl1079Personality&) {}, kVersion, ""},
        // At most 8 characters of the text.
        VersionCase{"long_text",
                    [](Dl1079Test&, sim::Dl1079Personality& p) {
                      // "V1.27.00-beta" has 13 characters; the query returns only its first 8,
                      // "V1.27.00".
                      sim::Dl1079Identity id;
                      id.version = "V1.27.00-beta";
                      p.SetIdentity(id);
                    },
                    "V1.27.00", ""},
        VersionCase{"short_text",
                    [](Dl1079Test&, sim::Dl1079Personality& p) {
                      // A 4-character version comes back as "V2.1", not filled to 8.
                      sim::Dl1079Identity id;
                      id.version = "V2.1";
                      p.SetIdentity(id);
                    },
                    "V2.1", ""},
        VersionCase{"challenge_refused",
                    [](Dl1079Test&, sim::Dl1079Personality& p) { p.Config().opensOnGoodResponse = false; },
                    nullptr, "Error:Cmd Authorize error\n"},
        VersionCase{"signature_missing",
                    [](Dl1079Test&, sim::Dl1079Personality& p) { p.Behaviour().signatureOk = false; },
                    nullptr, "Error:Config data sign error.\n"},
        VersionCase{"configuration_read_fails",
                    [](Dl1079Test& t, sim::Dl1079Personality&) { t.FailCommand(0xFC, 0xA0); }, nullptr, ""}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

// The drive opens for the response to its own challenge only, and takes
// one response per challenge.
TEST_F(Dl1079Test, ChallengeExchangeOpensTheDriveOnlyForTheRightResponse) {
  AddDrive();
  Open(IF_ATA);
  // CmdAuthorize1079 reads the challenge (FCh, 76h) and writes the response (FDh, 77h); success
  // leaves the drive in vendor mode.
  EXPECT_TRUE(CmdAuthorize1079(&context_));
  EXPECT_TRUE(Personality().VendorMode());
  EXPECT_EQ(Personality().ChallengesIssued(), 1);
  EXPECT_EQ(Personality().ResponsesTaken(), 1);

  // One zero-filled sector serves as both the bogus response and the read buffer below.
  std::array<std::uint8_t, 512> sector{};
  // No challenge outstanding: the response is refused.
  EXPECT_EQ(SendVendorCmd(&context_, {.command = 0xFD,
                                      .buffer = sector.data(),
                                      .sectors = 1,
                                      .direction = kVendorDirToDrive,
                                      .features = 0x77}),
            0);
  // A response that is not the enciphered challenge closes the drive.
  ASSERT_NE(
      SendVendorCmd(&context_, {.command = 0xFC, .buffer = sector.data(), .sectors = 1, .features = 0x76}),
      0);
  EXPECT_NE(SendVendorCmd(&context_, {.command = 0xFD,
                                      .buffer = sector.data(),
                                      .sectors = 1,
                                      .direction = kVendorDirToDrive,
                                      .features = 0x77}),
            0);
  // The wrong response has taken the drive out of vendor mode.
  EXPECT_FALSE(Personality().VendorMode());
  ASSERT_NE(SendVendorCmd(&context_, {.command = 0xFC, .buffer = sector.data(), .sectors = 1, .device = 0}),
            0);
  EXPECT_EQ(sector[7], 0);
  // Locked, the drive gives no configuration data.
  std::vector<std::uint8_t> config(4096);
  // Same request as the update's configuration read: FCh, features A0h, 8 sectors into a 4096-byte
  // table.
  EXPECT_EQ(
      SendVendorCmd(&context_,
                    {.command = 0xFC, .buffer = config.data(), .sectors = 8, .features = 0xA0, .device = 0}),
      0);
  // A fresh exchange opens it again.
  EXPECT_TRUE(CmdAuthorize1079(&context_));
  // Three challenges: the first exchange, the one read by hand above, and this one, so challenges
  // sent directly through SendVendorCmd count like those of CmdAuthorize1079.
  EXPECT_EQ(Personality().ChallengesIssued(), 3);
}

}  // namespace
}  // namespace dl1079_test
