// The whole update run (FwUpdateProc::Run with the real command-set
// factory) against simulated DA5220 drives.
#include "tests/family5220/family5220_fixture.h"
#include "tests/support/update_run_fixture.h"

namespace da5220_test {
namespace {

// Drives the whole firmware update run through the shared update-run fixture against simulated
// DA5220 drives, checking both the command-set factory and the text a run prints. The run tests
// add a simulated drive, write a package holding one family entry and call Run on its path. They
// then compare the captured result code and output with the drive's state afterwards: the image it
// runs, its revision and the count of handles still open.
class RunTest : public family_test::UpdateRunTest<Da5220Test> {
 protected:
  RunTest() : UpdateRunTest("DA5220") {}
};

TEST_F(RunTest, FactoryServesTheFamily) {
  // The unique_ptr takes the factory's result so the test releases it, and the cast yields null
  // unless the object is a CPrivateCMD5220 or derives from one.
  std::unique_ptr<CPrivateCmd> command(CreateCommandSet(13));
  EXPECT_NE(dynamic_cast<CPrivateCMD5220*>(command.get()), nullptr);
}

// One transport path: where the simulated drive sits, the interface number the run must print for
// it, and the standardPath written into the package entry.
struct RunCase {
  sim::Transport transport;
  int interfaceKind;
  std::uint8_t standardPath;
  bool notice;  // the power-off notice: the image runs after a power cycle
};

class RunPathTest : public RunTest, public testing::WithParamInterface<RunCase> {};

TEST_P(RunPathTest, UpdatesAndReportsSuccess) {
  const RunCase& r = GetParam();
  sim::Drive& drive = AddDrive({r.transport});
  // 3 * 4096 + 2048 = 14336 bytes, a size that is not a whole multiple of 4096.
  const auto image = Image(3 * 4096 + 2048);
  EntryOptions o;
  o.standardPath = r.standardPath;
  const std::string path = WritePackage({FamilyEntry(image, o)});

  const Captured c = Run(path);

  EXPECT_EQ(c.result, 0);
  // The expected text follows the case: interface number, old revision, package success, and the
  // power-off line only where notice is set.
  EXPECT_EQ(c.out,
            "interface is " + std::to_string(r.interfaceKind) +
                ".\n"
                "Current fw reversion:V2.0.0.1\n" +
                kPackageSuccess + "\rupdate fw to 1 success\n" +
                (r.notice ? "New firmware will take effect after powering off and restart computer.\n" : "") +
                "success\n\n");
  // With the notice the new image runs only after a power cycle, so the cycle must come before
  // RunningImage is compared.
  if (r.notice) drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), image);
  EXPECT_EQ(drive.FirmwareRevision(), "V2.1.0.0");
  // Every handle the run opened must be closed by the time Run returns.
  EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, RunPathTest,
                         testing::Values(RunCase{sim::Transport::kStorage, 2, 1, false},
                                         RunCase{sim::Transport::kIrst, 5, 1, true},
                                         RunCase{sim::Transport::kBridge, 4, 0, true},
                                         RunCase{sim::Transport::kMiniport, 3, 1, false}),
                         [](const testing::TestParamInfo<RunCase>& info) {
                           return std::string(sim::TransportName(info.param.transport));
                         });

// Identify makes the drive report 6 chips while the flash parameters total 8, so the run stops
// with -1 and prints errcode 6.
TEST_F(RunTest, ChipTotalMismatchIsTheRunsErrorCode) {
  sim::Drive& drive = AddDrive({sim::Transport::kStorage});
  Identify([](sim::FlashIdentity& id) { id.chips = 6; });
  const auto before = drive.RunningImage();
  // This adds the padded "Current fw version" line to the expected output.
  proc_.queryVersion = 1;
  const Captured c = Run(WritePackage({FamilyEntry(Image(20000))}));
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(
      c.out,
      "interface is 2.\n"
      "Current fw reversion:V2.0.0.1\n"
      "Current fw version:V2.0.0.1    \n"
      "update progress:10%"
      "\nError:Chip total from id(6) not equal chip total from flash param(CE:2 CH:4 ExtCE:0 Lun:1, total:8)"
      "\n"
      "update fw to 1 errcode=6\n"
      "\n");
  // The failed run leaves the drive on the image it had before.
  EXPECT_EQ(drive.RunningImage(), before);
}

}  // namespace
}  // namespace da5220_test
