// The DM5216 image update (an image already in memory) on DM5216 and
// DM5216F drives, its transfer sizes, and the update run with the real
// command-set factory.
#include "tests/family5216/family5216_fixture.h"
#include "tests/support/update_run_fixture.h"

using testing::ElementsAre;

namespace dm5216_test {
namespace {

// 10000 bytes split as 4096 + 4096 + 1808 by the default transfer size.
constexpr std::size_t kImageSize = 10000;

// Expected console text: Start opens with the 00% line, Done is the 100% line followed by End, and
// failures put their line between Start and End.
std::string Start(const std::string& name) { return "Update Fw to " + name + "...\nupdate progress:00%"; }
std::string End(const std::string& name) { return "Update Fw to " + name + " end\n"; }
std::string Done(const std::string& name) { return "\rupdate progress:100%\n" + End(name); }

struct ImageCase {
  const char* name;
  std::string family;
  std::uint8_t kind;
  std::uint8_t flag;
  // Passed as the third argument of UpdateFromImage; the cases show it sets the DM5216 code
  // download size, rounded down to whole 512-byte sectors, while DM5216F drives ignore it.
  std::uint32_t mode;
  std::vector<std::uint32_t> transfers;  // code download or code write lengths
};

class ImageUpdateTest : public Dm5216Test, public testing::WithParamInterface<ImageCase> {};

TEST_P(ImageUpdateTest, WritesTheImageAsGiven) {
  const ImageCase& k = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(k.kind)}, k.family);
  Open(k.kind, k.family);
  const auto before = drive.RunningImage();
  // No form conversion here: a DM5216 drive later than 1.4 is given the
  // enciphered form directly.
  auto image = PlainImage(kImageSize, k.family, "V1.7.0.0");
  // Only DM5216 drives get the enciphered form; DM5216F drives are given the plain image, since
  // this path converts nothing.
  if (k.family == "DM5216") image = Enciphered(image);

  const Captured c = UpdateFromImage(image, k.flag, k.mode);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, Start(k.family) + Done(k.family));
  // A nonzero flag takes the standard path: vendor mode stays off and one commit (opcode 10h)
  // carries CDW10 = 9.
  if (k.flag != 0) {
    // Standard commit value 9: slot 1, activation at the next reset.
    EXPECT_FALSE(Drive().VendorMode());
    ASSERT_EQ(Received(0x10).size(), 1u);
    EXPECT_EQ(Received(0x10)[0].Cdw(10), 9u);
  } else if (k.family == "DM5216F") {
    // DM5216F vendor path: code writes of the expected lengths and one request 0x23.
    std::vector<std::uint32_t> lengths;
    for (std::size_t n : CodeWriteLengths()) lengths.push_back(static_cast<std::uint32_t>(n));
    EXPECT_EQ(lengths, k.transfers);
    EXPECT_EQ(Requests(0x23).size(), 1u);
  } else {
    std::vector<std::uint32_t> lengths;
    std::uint32_t offset = 0;
    // Each 0xDD transfer gives its byte offset in dwords in CDW11 and its length as dwords minus
    // one in CDW10; e.g. the second 4096-byte piece has CDW11 = 4096/4 = 1024 and CDW10 = 1023,
    // giving (1023 + 1) * 4 = 4096.
    for (const sim::DecodedCommand& d : Received(0xDD)) {
      EXPECT_EQ(d.Cdw(11), offset / 4);
      lengths.push_back((d.Cdw(10) + 1) * 4);
      offset += lengths.back();
    }
    EXPECT_EQ(lengths, k.transfers);
    EXPECT_TRUE(Requests(0x23).empty());
  }
  // On every path the new image runs only after a power cycle.
  EXPECT_EQ(drive.RunningImage(), before);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "V1.7.0.0");
  // One handle stays open: the test's own, from Open.
  EXPECT_EQ(sim_.OpenHandleCount(), 1u);
}

// Default: 10000 = 4096 + 4096 + 1808. Mode 8192 gives 8192 + 1808. Mode 5000 rounds down to 9
// sectors of 512, i.e. 4608, leaving 10000 − 2 × 4608 = 784. DM5216F writes 4096, 4096 and 2048
// whatever the mode, the last 1808 bytes going out as a 2048-byte write.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageUpdateTest,
    testing::Values(ImageCase{"DM5216Vendor", "DM5216", IF_NVME_IRST, 0, 0, {4096, 4096, 1808}},
                    ImageCase{"DM5216VendorMode8192", "DM5216", IF_NVME_STORAGE, 0, 8192, {8192, 1808}},
                    // Whole sectors only: 5000 is taken as 4608.
                    ImageCase{"DM5216VendorMode5000", "DM5216", IF_NVME_BRIDGE, 0, 5000, {4608, 4608, 784}},
                    ImageCase{"DM5216FVendor", "DM5216F", IF_NVME_MINIPORT, 0, 0, {4096, 4096, 2048}},
                    ImageCase{"DM5216FVendorMode300", "DM5216F", IF_NVME_STORAGE, 0, 300, {4096, 4096, 2048}},
                    ImageCase{"DM5216Standard", "DM5216", IF_NVME_MINIPORT, 1, 0, {}},
                    ImageCase{"DM5216FStandard", "DM5216F", IF_NVME_BRIDGE, 1, 0, {}}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

struct ImageFault {
  const char* name;
  std::string family;
  std::uint8_t kind;
  std::uint8_t flag;
  std::string fault;
  std::function<void(sim::Dm5216Personality&)> drive;
  // line holds the text between Start and End, with errcode numbers written as N.
  std::string line;  // errcode numbers masked
};

class ImageFaultTest : public Dm5216Test, public testing::WithParamInterface<ImageFault> {};

TEST_P(ImageFaultTest, FailsWithItsLine) {
  const ImageFault& f = GetParam();
  sim::Drive& drive = AddDrive({TransportOf(f.kind)}, f.family);
  // Personality adjustments run before Open, and the fault is added after it, so opening the
  // device is never the failing step.
  if (f.drive) f.drive(Drive());
  Open(f.kind, f.family);
  const auto before = drive.RunningImage();
  if (!f.fault.empty()) AddFault(f.fault);

  // Both families get the enciphered image; a DM5216F drive refuses it with status 0x102.
  const Captured c = UpdateFromImage(Enciphered(PlainImage(kImageSize, f.family, "V1.7.0.0")), f.flag);

  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(MaskErrno(c.out), Start(f.family) + f.line + End(f.family));
  // After a power cycle the old image must still be running, so no failure leaves a partial update
  // active.
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImageFaultTest,
    testing::Values(
        ImageFault{"AuthorizationRefused", "DM5216", IF_NVME_STORAGE, 0, "",
                   [](sim::Dm5216Personality& p) { p.Config().opensOnGoodResponse = false; },
                   "\nError:Cmd Authorize error.\n"},
        ImageFault{"CodeDownload",
                   "DM5216",
                   IF_NVME_BRIDGE,
                   0,
                   "nvme=0xDD,nth=3,win=1117",
                   {},
                   "\nVcDownloadCode cmd error, errcode:N.\n"},
        // Stored enciphered, the image does not suit a DM5216F drive.
        ImageFault{"CodeWritesRefused",
                   "DM5216F",
                   IF_NVME_MINIPORT,
                   0,
                   "",
                   {},
                   "\nError:Update status error, status=0x102.\n.\n"},
        ImageFault{
            "StandardDownload",
            "DM5216",
            IF_NVME_BRIDGE,
            1,
            "nvme=0x11,every,win=1117",
            {},
            "\nError:download code error, DownloadScanCode-->Send download cmd error, errcode=1117.\n"},
        ImageFault{"StandardCommit",
                   "DM5216F",
                   IF_NVME_MINIPORT,
                   1,
                   "nvme=0x10,every,nvme_status=0x107",
                   {},
                   "\nError:Fw Commit error.\n"}),
    [](const testing::TestParamInfo<ImageFault>& info) { return std::string(info.param.name); });

TEST_F(Dm5216Test, QueriesShareTheNvmeOnes) {
  AddDrive({sim::Transport::kIrst}, "DM5216F");
  Open(IF_NVME_IRST, "DM5216F");
  ASSERT_NE(command_.GetFwRevision(), nullptr);
  ASSERT_NE(command_.GetFwVersion(), nullptr);
  EXPECT_STREQ(command_.revisionText, "V1.5.0.2");
  EXPECT_STREQ(command_.versionText, "V1.5.0.2    ");
}

// ---------------------------------------------------------------------------
// The update run
// ---------------------------------------------------------------------------

using family_test::RowOf;

struct RunCase {
  const char* name;
  std::string family;
  sim::Transport transport;
  int interfaceKind;
  std::uint8_t standardPath;
  // When true, the run prints the power-off notice and the test power-cycles the drive before
  // checking that the new image runs.
  bool notice;  // the power-off notice: the image runs after a power cycle
};

class RunTest : public family_test::UpdateRunTest<Dm5216Test>, public testing::WithParamInterface<RunCase> {};

TEST(FactoryTest, ServesBothControllerTypes) {
  // Controller types 10 and 12 both get the DM5216 command set.
  for (std::uint32_t type : {10u, 12u}) {
    std::unique_ptr<CPrivateCmd> command(CreateCommandSet(type));
    EXPECT_NE(dynamic_cast<CPrivateCmd5216*>(command.get()), nullptr) << type;
  }
}

TEST_P(RunTest, UpdatesAndReportsSuccess) {
  const RunCase& r = GetParam();
  sim::Drive& drive = AddDrive({r.transport}, r.family);
  // The DM5216F row is set directly: the six-character lookup of a
  // package's controller name never reaches it.
  proc_.ctrlIndex = RowOf(r.family.c_str());
  const auto image = PlainImage(3 * 4096 + 2048, r.family);
  const std::string path = WritePackage({FamilyEntry(image, Entry5216(r.family, r.standardPath))});

  const Captured c = Run(path);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            "interface is " + std::to_string(r.interfaceKind) +
                ".\n"
                "Current fw reversion:V1.5.0.2\n" +
                kPackageSuccess + "\rupdate fw to 1 success\n" +
                (r.notice ? "New firmware will take effect after powering off and restart computer.\n" : "") +
                "success\n\n");
  if (r.notice) drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), r.family == "DM5216" ? Enciphered(image) : image);
  EXPECT_EQ(drive.FirmwareRevision(), "V1.6.0.0");
  // The run closes every handle it opened.
  EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

// Storage and miniport, with standardPath 1, need no notice. IRST and bridge, the bridge case with
// standardPath 0, print it, matching the package tests where those take the vendor path. Interface
// kinds print as 2, 5, 4 and 3.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunTest,
    testing::Values(RunCase{"DM5216Storage", "DM5216", sim::Transport::kStorage, 2, 1, false},
                    RunCase{"DM5216Irst", "DM5216", sim::Transport::kIrst, 5, 1, true},
                    RunCase{"DM5216FBridge", "DM5216F", sim::Transport::kBridge, 4, 0, true},
                    RunCase{"DM5216FMiniport", "DM5216F", sim::Transport::kMiniport, 3, 1, false}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dm5216_test
