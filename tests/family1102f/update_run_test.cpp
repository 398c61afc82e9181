// The whole update run (FwUpdateProc::Run with the product's command-set
// factory) against a simulated ZO1102_F drive on each SATA transport. The
// controller lookup of the set-up never yields this row; the run is given
// the row directly.
#include "tests/family1102f/family1102f_fixture.h"
#include "tests/support/update_run_fixture.h"

namespace zo1102f_test {
namespace {

// The base is given the row name "ZO1102_F" and runs the whole update with it.
class RunTest : public family_test::UpdateRunTest<Zo1102fTest> {
 protected:
  RunTest() : UpdateRunTest("ZO1102_F") {}
};

TEST_F(RunTest, FactoryServesTypeSeventeen) {
  // Type 17 is the controller type the fixture's Open puts in the drive context.
  std::unique_ptr<CPrivateCmd> command(CreateCommandSet(17));
  EXPECT_NE(dynamic_cast<CPrivateCmd1102_F*>(command.get()), nullptr);
}

struct RunCase {
  sim::Transport transport;
  // The number the run prints after "interface is": 1 for ATA and 0 for SAT.
  int interfaceKind;
  std::uint8_t activate;
};

class RunPathTest : public RunTest, public testing::WithParamInterface<RunCase> {};

TEST_P(RunPathTest, UpdatesThroughTheProbedTransport) {
  const RunCase& r = GetParam();
  sim::Drive& drive = AddDrive({r.transport});
  const auto image = PackageImage(10000);
  // Makes the run print the current version line after the revision line.
  proc_.queryVersion = 1;

  const Captured c = Run(WritePackage({FamilyEntry(image, r.activate)}));

  // The run returns 0 in both cases, although the procedure itself returns 255 when it activates.
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(
      c.out,
      "interface is " + std::to_string(r.interfaceKind) +
          ".\n"
          "Current fw reversion:ZF010000\n"
          "Current fw version:ZF01.00.00  \n" +
          Progress(20) + "\rupdate fw to 1 success\n" +
          (r.activate ? "" : "New firmware will take effect after powering off and restart computer.\n") +
          "success\n\n");
  if (!r.activate) drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), Fixed(image));
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
  // The run must close every device handle it opened.
  EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, RunPathTest,
    testing::Values(RunCase{sim::Transport::kAta, 1, 0}, RunCase{sim::Transport::kSat, 0, 0},
                    RunCase{sim::Transport::kAta, 1, 1}, RunCase{sim::Transport::kSat, 0, 1}),
    [](const testing::TestParamInfo<RunCase>& info) {
      return std::string(sim::TransportName(info.param.transport)) + (info.param.activate ? "_activate" : "");
    });

TEST_F(RunTest, ProcedureFailureIsTheRunsErrorCode) {
  sim::Drive& drive = AddDrive({sim::Transport::kSat});
  const auto before = drive.RunningImage();
  const Captured c = Run(WritePackage({FamilyEntry(PackageImage(10000), 0, {"ZF07.00.00"})}));
  // The procedure's code 8 is printed as errcode=8, and the run itself returns -1.
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out,
            "interface is 0.\n"
            "Current fw reversion:ZF010000\n"
            "Error: 8 update file can not update current fw(Current fname=SIMFW001,fwRever=ZF010000).\n"
            "update fw to 1 errcode=8\n"
            "\n");
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), before);
}

TEST_F(RunTest, ImageBinGoesThroughTheImageUpdate) {
  sim::Drive& drive = AddDrive({sim::Transport::kAta});
  // A 3000-byte image takes 6 blocks, since 3000 / 512 = 5.86, which shows as Progress(6).
  const auto image = sim::MakeZo1102fImage(3000, kNewVersion, 17);
  const std::string path = (dir_ / "fw.bin").string();
  ASSERT_TRUE(family_test::WriteBytes(path, image));

  const Captured c = Run(path);

  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            "interface is 1.\n"
            "Current fw reversion:ZF010000\n"
            "Update Fw to ZO1102_F...\n" +
                Progress(6) +
                "Update Fw to ZO1102_F end\n"
                "\rupdate fw to 1 success\n"
                "New firmware will take effect after powering off and restart computer.\n"
                "success\n\n");
  drive.PowerCycle();
  // The drive gets the file's bytes as they are, with no checksum byte changed.
  EXPECT_EQ(drive.RunningImage(), image);
}

}  // namespace
}  // namespace zo1102f_test
