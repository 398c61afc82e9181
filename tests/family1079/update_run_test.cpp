// The whole update run (FwUpdateProc::Run with the real command-set
// factory) against simulated DL1079 drives: the SATA probe order, the
// closing lines and the run's error code.
#include "tests/family1079/family1079_fixture.h"
#include "tests/support/update_run_fixture.h"

namespace dl1079_test {
namespace {

class RunTest : public family_test::UpdateRunTest<Dl1079Test> {
 protected:
  // Runs with the family name "DL1079"; the tests below use only the fixture's AddDrive,
  // FamilyImage, FamilyEntry, WritePackage, Run and Personality.
  RunTest() : UpdateRunTest("DL1079") {}
};

TEST_F(RunTest, FactoryServesTheFamily) {
  // The factory's kind 4 must yield the DL1079 command class; dynamic_cast gives null for any
  // other CPrivateCmd subclass, which fails the check.
  std::unique_ptr<CPrivateCmd> command(CreateCommandSet(4));
  EXPECT_NE(dynamic_cast<CPrivateCmd1079*>(command.get()), nullptr);
}

struct ProbeCase {
  const char* name;
  std::set<sim::Transport> transports;
  // The number the run prints in "interface is N.": 1 when the drive answers the ATA pass-through,
  // 0 when only SAT is left, because ATA is tried first.
  int interfaceKind;
};

class RunProbeTest : public RunTest, public testing::WithParamInterface<ProbeCase> {};

// The SATA probe tries the ATA pass-through first, then SAT.
TEST_P(RunProbeTest, UpdatesAndAsksForAPowerCycle) {
  const ProbeCase& p = GetParam();
  // The drive accepts only the listed transports, so the sat_only case makes the first probe fail
  // and the run fall back to SAT.
  sim::Drive& drive = AddDrive(p.transports);
  const auto image = FamilyImage();

  const Captured c = Run(WritePackage({FamilyEntry(image)}));

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, "interface is " + std::to_string(p.interfaceKind) +
                       ".\n"
                       "Current fw reversion:DL79R100\n" +
                       kProgressDone +
                       "\rupdate fw to 1 success\n"
                       "New firmware will take effect after powering off and restart computer.\n"
                       "success\n"
                       "\n");
  // The revision changes as soon as the update ends, but the running image changes only after the
  // power cycle, which is why the run asks for one.
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  EXPECT_EQ(Personality().PhyWrites(), 1);
  // Every handle the run opened must be closed again, including those from failed probes.
  EXPECT_EQ(sim_.OpenHandleCount(), 0u);
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(Personality().Identity().version, kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, RunProbeTest,
    testing::Values(ProbeCase{"ata_and_sat", {sim::Transport::kAta, sim::Transport::kSat}, 1},
                    ProbeCase{"sat_only", {sim::Transport::kSat}, 0}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(RunTest, VersionQueryAndFailureCode) {
  sim::Drive& drive = AddDrive();
  const auto before = drive.RunningImage();
  // Makes the run print the extra "Current fw version" line and check the running version against
  // the entry's list.
  proc_.queryVersion = 1;
  EntryDefinition entry = FamilyEntry();
  // The drive runs V1.27.00 and the entry accepts only V1.26.00, so the run refuses with error 8
  // and returns -1 before writing anything.
  entry.versionNames = {"V1.26.00"};

  const Captured c = Run(WritePackage({entry}));

  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out,
            "interface is 1.\n"
            "Current fw reversion:DL79R100\n"
            "Current fw version:V1.27.00\n"
            "\nError: 8 update file can not update current fw(Current fname=DL79-TLC-B27A ver=V1.27.00,"
            "fwRever=DL79R100, flashid=983C98B376F2, chip=8).\n"
            "update fw to 1 errcode=8\n"
            "\n");
  // Nothing was written: after a power cycle the image and the revision are still the old ones.
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
  EXPECT_EQ(drive.FirmwareRevision(), kRevision);
}

TEST_F(RunTest, NeverFinishingDriveFailsTheRun) {
  AddDrive({sim::Transport::kSat});
  // The drive never reports the download finished, so the status poll runs out.
  Personality().Behaviour().neverFinishes = true;

  const Captured c = Run(WritePackage({FamilyEntry()}));

  EXPECT_EQ(c.result, -1);
  EXPECT_THAT(c.out, testing::EndsWith("\nError:Update Fw code update status not finished after 600 polls.\n"
                                       "Error:Update code 0 error.\n"
                                       "update fw to 1 errcode=5\n"
                                       "\n"));
  // 600 polls with 1000 ms each give 600000 ms of recorded sleep.
  EXPECT_EQ(sim_.SleptMs(), 600u * 1000);
}

}  // namespace
}  // namespace dl1079_test
