// The whole update run (FwUpdateProc::Run with the product's command-set
// factory) against simulated sector-protocol drives on each SATA transport.
#include "tests/support/sector_family_fixture.h"
#include "tests/support/update_run_fixture.h"

namespace sector_test {
namespace {

using family_test::RowOf;

// Takes the drive simulator, the update procedure proc_ and the Run, package and progress helpers
// from the shared update-run fixture, applied to the sector family.
class RunTest : public family_test::UpdateRunTest<SectorTest> {};

TEST_F(RunTest, FactoryServesTypesSevenToNine) {
  for (std::uint32_t type : {7u, 8u, 9u}) {
    // CreateCommandSet hands back an owned raw pointer; each of types 7, 8 and 9 must yield a
    // CPrivateCmd9343, and the type is streamed so a failure names it.
    std::unique_ptr<CPrivateCmd> command(CreateCommandSet(type));
    EXPECT_NE(dynamic_cast<CPrivateCmd9343*>(command.get()), nullptr) << type;
  }
}

struct RunCase {
  const char* family;
  sim::Transport transport;
  // The number the run prints in "interface is N.": 1 on the ATA transport and 0 on SAT in every
  // case below.
  int interfaceKind;
};

class RunPathTest : public RunTest, public testing::WithParamInterface<RunCase> {};

TEST_P(RunPathTest, UpdatesThroughTheProbedTransport) {
  const RunCase& r = GetParam();
  sim::Drive& drive = AddDrive(r.family, {r.transport});
  proc_.ctrlIndex = RowOf(r.family);
  // Setting queryVersion adds the "Current fw version:" line to the expected output; the failure
  // test below leaves it unset and expects no such line.
  proc_.queryVersion = 1;
  const auto image = PlainImage(r.family);

  const Captured c = Run(WritePackage({FamilyEntry(r.family, image)}));

  EXPECT_EQ(c.result, 0);
  // VUZ0902 reports its version padded with three trailing spaces; the other families print it
  // bare.
  EXPECT_EQ(c.out, "interface is " + std::to_string(r.interfaceKind) +
                       ".\n"
                       "Current fw reversion:SV010000\n"
                       "Current fw version:" +
                       (std::string(r.family) == "VUZ0902" ? "SV0100   " : "SV0100") + "\n" +
                       Progress(image.size()) +
                       "\rupdate fw to 1 success\n"
                       "New firmware will take effect after powering off and restart computer.\n"
                       "success\n\n");
  EXPECT_EQ(sim_.OpenHandleCount(), 0u);
  // The drive is checked after the power cycle, where the running image must equal Prepared(image,
  // family) rather than the raw package bytes.
  drive.PowerCycle();
  EXPECT_EQ(drive.RunningImage(), Prepared(image, r.family));
  EXPECT_EQ(drive.FirmwareRevision(), kNewRevision);
}

INSTANTIATE_TEST_SUITE_P(
    Families, RunPathTest,
    testing::Values(RunCase{"DI9343", sim::Transport::kAta, 1}, RunCase{"DI9343", sim::Transport::kSat, 0},
                    RunCase{"VUZ0902", sim::Transport::kAta, 1}, RunCase{"VUZ0902", sim::Transport::kSat, 0},
                    RunCase{"ZO1102", sim::Transport::kAta, 1}, RunCase{"ZO1102", sim::Transport::kSat, 0}),
    [](const testing::TestParamInfo<RunCase>& info) {
      // Names each test by family and transport, the family first and then the transport's name
      // after an underscore.
      return std::string(info.param.family) + "_" + sim::TransportName(info.param.transport);
    });

TEST_F(RunTest, DeviceInformationFailureIsTheRunsErrorCode) {
  sim::Drive& drive = AddDrive("ZO1102", {sim::Transport::kSat});
  proc_.ctrlIndex = RowOf("ZO1102");
  sim::Fault fault;
  fault.predicate = [](const sim::DecodedCommand& c) { return IsBlockWrite(c, 0x33); };
  fault.winError = 1117;
  sim_.AddFault(fault);
  const auto image = PlainImage("ZO1102");

  const Captured c = Run(WritePackage({FamilyEntry("ZO1102", image)}));

  // The write error 1117 is printed by the device-information step and the run then reports
  // errcode=9 with result -1; no line break separates the two messages, and the drive keeps its
  // old revision.
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.out, "interface is 0.\nCurrent fw reversion:SV010000\n" + Progress(image.size()) +
                       "VC_SYS_SetDeviceInfo error, errcode=1117"
                       "update fw to 1 errcode=9\n"
                       "\n");
  EXPECT_EQ(drive.FirmwareRevision(), kOldRevision);
}

}  // namespace
}  // namespace sector_test
