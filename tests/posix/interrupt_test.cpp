// Interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT) at every stage of a whole run: before
// the drive is written the run ends as a failure; while it is written the
// interrupt waits for the update procedure and the run reports its real
// result; during the countdown the countdown ends at once. The temporary
// package never stays behind, and an interrupted run does not wait for a key.
#include <csignal>

#include "tests/app/app_fixture.h"

using testing::HasSubstr;

namespace zftest {
namespace {

enum class Moment { kDriveSelection, kProbe, kUpdate, kCountdown };

struct InterruptCase {
  const char* name;
  int signal;
  Moment moment;
  bool harness;  // started without arguments
  int updateResult;
  int exitCode;
  int updates;       // update procedures that ran
  std::string tail;  // how the output ends
};

const char kNothingWritten[] = "Interrupted: nothing was written to the drive.\n";
const char kSuccess[] =
    "\rupdate fw to 1 success\n"
    "New firmware will take effect after powering off and restart computer.\n"
    "success\n\n";

class InterruptTest : public AppTest, public testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, RunEndsTruthfullyWithNothingLeftBehind) {
  const InterruptCase& k = GetParam();
  Embed(PackageFor("TK1202"));
  UseStandIn();
  devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
  g_standIn.updateResult = k.updateResult;
  bool raised = false;
  auto interrupt = [&] {
    if (raised) return;
    raised = true;
    std::raise(k.signal);
  };
  switch (k.moment) {
    case Moment::kDriveSelection:
      fakes_.runner.onPipe = [&](const char*) { interrupt(); };
      break;
    case Moment::kProbe:
      g_standIn.onProbe = interrupt;
      break;
    case Moment::kUpdate:
      g_standIn.onUpdate = interrupt;
      break;
    case Moment::kCountdown:
      fakes_.clock.onSleep = [&](std::uint32_t) { interrupt(); };
      break;
  }

  const Captured c =
      k.harness ? RunProgram({"zentrafw"}) : RunProgram({"zentrafw", "1", "fw.pkg", "-t", "30"});

  EXPECT_TRUE(raised);
  EXPECT_TRUE(c.out.ends_with(k.tail)) << c.out;
  EXPECT_EQ(exitCode_, k.exitCode);
  EXPECT_EQ(g_standIn.packageUpdates, k.updates);
  EXPECT_FALSE(std::filesystem::exists(TempPackagePath()));
  EXPECT_TRUE(fakes_.runner.shellCommands.empty());  // no "pause"
  if (k.moment == Moment::kCountdown) {
    EXPECT_EQ(fakes_.clock.sleeps, std::vector<std::uint32_t>{1000});
  }
  // The notice comes only while the drive is written, where the run goes on.
  EXPECT_EQ(c.err.find(kTransferInterruptNotice) != std::string::npos, k.moment == Moment::kUpdate) << c.err;
}

TEST_F(InterruptTest, EveryInterruptWhileTheDriveIsWrittenIsHeardButToldOnce) {
  Embed(PackageFor("TK1202"));
  UseStandIn();
  devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    g_standIn.onUpdate = [&] {
      std::raise(signal);
      std::raise(signal);
    };
    const Captured c = RunProgram({"zentrafw", "1", "fw.pkg"});
    EXPECT_EQ(exitCode_, 0);
    EXPECT_EQ(c.err, kTransferInterruptNotice);  // once, and at once: before the procedure returned
    EXPECT_TRUE(c.out.ends_with(kSuccess)) << c.out;
    EXPECT_FALSE(std::filesystem::exists(TempPackagePath()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptTest,
    testing::Values(
        InterruptCase{"SigintDuringTheDriveSelection", SIGINT, Moment::kDriveSelection, false, 0, 1, 0,
                      std::string("auto-selecting PHYSICALDRIVE1\n") + kNothingWritten},
        InterruptCase{"SigtermDuringTheProbe", SIGTERM, Moment::kProbe, false, 0, 1, 0,
                      std::string("Current fw reversion:EDA53W0Q\n") + kNothingWritten + "\n"},
        InterruptCase{"SighupWhileTheDriveIsWritten", SIGHUP, Moment::kUpdate, false, 0, 0, 1,
                      std::string("Current fw reversion:EDA53W0Q\n") + kSuccess},
        InterruptCase{"SigintWhileTheDriveIsWrittenAndTheUpdateFails", SIGINT, Moment::kUpdate, false, 5, 1,
                      1, "Current fw reversion:EDA53W0Q\nupdate fw to 1 errcode=5\n\n"},
        InterruptCase{"SigquitDuringTheProbe", SIGQUIT, Moment::kProbe, false, 0, 1, 0,
                      std::string("Current fw reversion:EDA53W0Q\n") + kNothingWritten + "\n"},
        InterruptCase{"SigquitWhileTheDriveIsWritten", SIGQUIT, Moment::kUpdate, false, 0, 0, 1,
                      std::string("Current fw reversion:EDA53W0Q\n") + kSuccess},
        InterruptCase{"SigtermDuringTheCountdown", SIGTERM, Moment::kCountdown, false, 0, 0, 1,
                      std::string("\rWaiting 30s") + kSuccess},
        InterruptCase{"SigintWhileTheDriveIsWrittenInHarnessMode", SIGINT, Moment::kUpdate, true, 0, 0, 1,
                      std::string(kSuccess) + "Sat Jun 13 00:00:00 2026\t res: success\n"
                                              "Log file disabled by configuration\nTestFinished\n"},
        InterruptCase{"SigtermDuringTheProbeInHarnessMode", SIGTERM, Moment::kProbe, true, 0, 1, 0,
                      "Sat Jun 13 00:00:00 2026\t res: No find this err code:-1\n"
                      "*****************************\nSat Jun 13 00:00:00 2026\t\n"
                      "Log file disabled by configuration\nTestFinished\n"}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zftest
