// The whole update run (FwUpdateProc::Run with the real command-set
// factory) against simulated drives of the DM1120 family: the factory, the
// transport probe, the version lines, package and image-bin updates and a
// failure code.
#include <fstream>

#include "tests/family1120/family1120_fixture.h"
#include "tests/support/update_run_fixture.h"

namespace dm1120_test {
namespace {

using family_test::RowOf;

// Tail the run prints after a successful update; the leading carriage return writes over the last
// progress line, so it follows kProgressAll directly in the expected output.
constexpr char kRunSuccess[] =
    "\rupdate fw to 1 success\n"
    "New firmware will take effect after powering off and restart computer.\n"
    "success\n"
    "\n";

class RunTest : public family_test::UpdateRunTest<Dm1120Test> {
 protected:
  // Points the run at the controller row named for the same family type as the drive the test
  // added; it has to be set before the base Run, which reads proc_.
  Captured Run(std::uint8_t type, const std::string& path) {
    proc_.ctrlIndex = RowOf(NameOf(type));
    return UpdateRunTest::Run(path);
  }
};

// Types 1, 2 and 6 must each come back as CPrivateCmd1120; a failed dynamic_cast yields null, and
// the type is streamed into the failure message.
TEST_F(RunTest, FactoryServesTheFamily) {
  for (std::uint32_t type : {1u, 2u, 6u}) {
    std::unique_ptr<CPrivateCmd> command(CreateCommandSet(type));
    EXPECT_NE(dynamic_cast<CPrivateCmd1120*>(command.get()), nullptr) << type;
  }
}

// interfaceKind is the number the run prints after "interface is"; standardPath is passed on to
// FamilyEntry.
struct RunCase {
  std::uint8_t type;
  std::set<sim::Transport> transports;
  int interfaceKind;
  std::uint8_t standardPath;
};

class RunPathTest : public RunTest, public testing::WithParamInterface<RunCase> {};

TEST_P(RunPathTest, ProbesUpdatesAndReports) {
  const RunCase& r = GetParam();
  sim::Drive& drive = AddDrive(r.type, r.transports);
  const auto image = MainImage(r.type);
  EntryDefinition entry = FamilyEntry(r.type, image, r.standardPath);
  // Section 2 gets 4096 bytes of SPI code, so each case also writes that section.
  entry.sections[2].data = SpiCode(4096);
  const std::string path = WritePackage({entry});

  const Captured c = Run(r.type, path);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, "interface is " + std::to_string(r.interfaceKind) + ".\nCurrent fw reversion:OLDREV01\n" +
                       kProgressAll + kRunSuccess);
  // The new image and revision are only checked after a power cycle, matching the run's message
  // that new firmware takes effect after powering off.
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  // The run must close every handle it opened on the simulated drives.
  EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

// Test names join the family name and the interface kind; each of the six pairs is distinct, as
// parameter names must be.
INSTANTIATE_TEST_SUITE_P(
    Transports, RunPathTest,
    testing::Values(RunCase{1, {sim::Transport::kAta, sim::Transport::kSat}, 1, 1},
                    // A SATA drive behind a USB bridge answers on the second probe.
                    RunCase{1, {sim::Transport::kSat}, 0, 0}, RunCase{2, {sim::Transport::kStorage}, 2, 1},
                    // Only the Intel RST driver: found on the second probe.
                    RunCase{2, {sim::Transport::kIrst}, 5, 0}, RunCase{6, {sim::Transport::kBridge}, 4, 0},
                    RunCase{6, {sim::Transport::kMiniport}, 3, 1}),
    [](const testing::TestParamInfo<RunCase>& info) {
      return std::string(NameOf(info.param.type)) + "_" + std::to_string(info.param.interfaceKind);
    });

// With queryVersion set and doUpdate cleared, the run prints the version line and succeeds even
// though the package file was never written.
TEST_F(RunTest, VersionLinesWithoutUpdate) {
  sim::Drive& drive = AddDrive(6, {sim::Transport::kStorage});
  const auto before = drive.RunningImage();
  proc_.queryVersion = 1;
  proc_.doUpdate = 0;
  const Captured c = Run(6, (dir_ / "unused.pkg").string());
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            "interface is 2.\n"
            "Current fw reversion:OLDREV01\n"
            "Current fw version:V2.1.0.0\n"
            "success\n"
            "\n");
  EXPECT_EQ(drive.RunningImage(), before);
}

TEST_F(RunTest, ImageBinGoesThroughTheImageUpdate) {
  // A ".bin" file without the image-bin marks is the image itself; the run
  // hands it to the vendor code write.
  sim::Drive& drive = AddDrive(2, {sim::Transport::kMiniport});
  // A 40000-byte image, written raw to a file with an upper-case ".BIN" extension, so the
  // extension check must ignore case.
  const auto image = MainImage(2, 40000);
  const std::string path = (dir_ / "fw.BIN").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());

  const Captured c = Run(2, path);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            "interface is 3.\n"
            "Current fw reversion:OLDREV01\n"
            "Update Fw to DM1160...\n"
            "update progress:00%\rupdate progress:100%\n"
            "Update Fw to DM1160 end\n" +
                std::string(kRunSuccess));
  EXPECT_EQ(drive.RunningImage(), image);
}

// The entry's flash ID differs from the drive's 983C98B37672, so no entry fits: the run returns -1
// with errcode 8 and leaves the running image untouched.
TEST_F(RunTest, NoFittingEntryIsTheRunsErrorCode) {
  sim::Drive& drive = AddDrive(1, {sim::Transport::kAta});
  const auto before = drive.RunningImage();
  EntryDefinition entry = FamilyEntry(1, MainImage(1), 1);
  entry.flashIdText = "000000000000";
  const Captured c = Run(1, WritePackage({entry}));
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(
      c.out,
      "interface is 1.\n"
      "Current fw reversion:OLDREV01\n"
      "update progress: 10%\rupdate progress: 40%\nError: 8 update file can not update current fw(Current "
      "fname= ver=V2.1.0.0,fwRever=OLDREV01, flashid=983C98B37672, chip=4, haveSPI=0).\n"
      "\n"
      "update fw to 1 errcode=8\n"
      "\n");
  EXPECT_EQ(drive.RunningImage(), before);
}

TEST_F(RunTest, DriveOnNoInterface) {
  // An NVMe drive for a SATA controller row: neither ATA kind answers.
  AddDrive(2, {sim::Transport::kStorage});
  // Row for type 1 with only an NVMe drive present: the run reports interface 255 and fails
  // reading the revision; the errno text varies, so only the prefix is matched.
  const Captured c = Run(1, (dir_ / "unused.pkg").string());
  EXPECT_EQ(c.result, -1);
  EXPECT_THAT(c.out, testing::StartsWith("interface is 255.\nGet fw reversion error(errno="));
}

}  // namespace
}  // namespace dm1120_test
