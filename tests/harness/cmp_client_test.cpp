// The harness client against the test harness component: local mode,
// remote mode driven from the component's thread, the end of a run and the
// power cycle. Every wait runs on the virtual clock.
#include "common/cmp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "common/log_mgr.h"
#include "settings.h"
#include "tests/harness/harness_control.h"
#include "tests/harness/platform_fakes.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using zftest::Capture;
using zftest::Lines;

namespace {

// Local mode expects this file beside the executable; remote mode gets its path from the harness
// script.
constexpr char kConfigName[] = "ZentraFwConfig.json";

// The client and log manager are process-wide singletons, so both SetUp and TearDown reset them
// and clear the harness script; otherwise one test's mode and logs would carry into the next.
class ClientTest : public testing::Test {
 protected:
  ClientTest() : harness_(ZF_HARNESS_DIR) {}
  void SetUp() override {
    ASSERT_TRUE(harness_.Loaded());
    Client()->ResetForTest();
    CxepLogMgr::Instance()->ResetForTest();
    harness_.Configure(ZfHarnessScript{});
    // Ties the harness component to the fake clock, so its steps advance with the client's sleeps
    // and every wait costs no real time.
    harness_.DriveWith(fakes_.clock);
  }
  void TearDown() override {
    Client()->ResetForTest();
    CxepLogMgr::Instance()->ResetForTest();
    harness_.Configure(ZfHarnessScript{});
  }
  static CxepCMPClient* Client() { return CxepCMPClient::Instance(); }

  // Init as the set-up calls it, with the executable placed in `exeDir`.
  zftest::Captured InitFrom(const std::string& exeDir, int argc = 1) {
    // Init looks for the component and the configuration beside this path; exeDir is concatenated
    // directly, so it must end with a separator.
    platform::SetExecutablePathOverride(exeDir + "zentrafw");
    // Static arrays because argv needs mutable char pointers that outlive the call; argc 1 hides
    // the drive argument, argc 2 passes "3".
    static char program[] = "zentrafw";
    static char drive[] = "3";
    static char* argv[] = {program, drive, nullptr};
    return Capture([&] { result_ = Client()->Init(argc, argv, settings::kVersionLabel, kConfigName); });
  }

  // A remote run: the component names `device` and a configuration in the
  // temporary directory, where the log directory exists.
  zftest::Captured InitRemote(ZfHarnessScript script, const std::string& device = "\\\\.\\PHYSICALDRIVE3") {
    // The log directory must exist for remote mode to open its logs; the last fixture test shows
    // the failure without a configuration path.
    std::filesystem::create_directories(temp_.Path("xepTestLog"));
    zftest::SetWide(script.configPath, temp_.Path(kConfigName));
    zftest::SetWide(script.devicePath, device);
    harness_.Configure(script);
    return InitFrom(ZF_HARNESS_DIR);
  }

  zftest::InstalledFakes fakes_;
  zftest::TempDir temp_;
  zftest::HarnessControl harness_;
  int result_ = -1;
};

TEST_F(ClientTest, LocalModeWithoutTheComponent) {
  // The temporary directory holds no component, so loading fails with some code of either sign and
  // the client falls back to local mode.
  zftest::Captured c = InitFrom(temp_.Dir());
  EXPECT_EQ(result_, 0);
  std::vector<std::string> lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 7u) << c.out;
  EXPECT_EQ(lines[0], "init()...");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "*********LoaderPath:********* " + temp_.Dir() + "VOROzerer.dll ");
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("VOROzerer failed -?[0-9]+"))) << lines[4];
  EXPECT_EQ(lines[5], "Local mode");
  EXPECT_EQ(lines[6], "strCfgPaths: " + temp_.Dir() + kConfigName);
  EXPECT_FALSE(Client()->IsRemote());
  EXPECT_THAT(Client()->GetConfigPaths(), ElementsAre(temp_.Dir() + kConfigName));
  EXPECT_TRUE(CxepCMPClient::Running());
  EXPECT_FALSE(CxepCMPClient::StopRequested());
  EXPECT_TRUE(fakes_.clock.sleeps.empty());
  // No log directory next to the executable: no log files.
  EXPECT_TRUE(CxepLogMgr::Instance()->LogFilePaths().empty());
}

TEST_F(ClientTest, LocalModeTakesTheFirstArgumentAsDisk) {
  InitFrom(temp_.Dir(), 2);
  EXPECT_EQ(Client()->GetDevicePath(), "3");
}

TEST_F(ClientTest, LocalModeEndOfRun) {
  InitFrom(temp_.Dir());
  // Result 0, not failed, no power cycle: local mode prints the result record and TestFinished,
  // with no sleep and no shell command.
  zftest::Captured c = Capture([] { Client()->ReportResult(0, false, 1, false); });
  EXPECT_EQ(c.out,
            "Sat Jun 13 00:00:00 2026\t res: success\nLog file disabled by configuration\nTestFinished\n");
  EXPECT_TRUE(fakes_.runner.shellCommands.empty());
  EXPECT_TRUE(fakes_.clock.sleeps.empty());
}

TEST_F(ClientTest, ComponentWithoutEntryPointsIsRefused) {
  // A component without the entry points is refused before any process object is created, so the
  // null-process message never appears.
  zftest::Captured c = InitFrom(ZF_EMPTY_HARNESS_DIR);
  EXPECT_EQ(result_, 0);
  EXPECT_TRUE(std::regex_search(
      c.out, std::regex("\nDllGetClassObject or DllCanUnloadNow failed -?[0-9]+\nLocal mode\n")))
      << c.out;
  EXPECT_THAT(c.out, Not(HasSubstr("m_pCMPClientProcess is null")));
  EXPECT_FALSE(Client()->IsRemote());
}

TEST_F(ClientTest, ProcessObjectRefusingTheClientIsReleased) {
  ZfHarnessScript script;
  // The process object refuses the attach; the client must still release it exactly once and stay
  // local.
  script.attachResult = 0;
  harness_.Configure(script);
  zftest::Captured c = InitFrom(ZF_HARNESS_DIR);
  EXPECT_TRUE(std::regex_search(
      c.out, std::regex("\nCMPClientProcess failed -?[0-9]+\nm_pCMPClientProcess is null\nLocal mode\n")))
      << c.out;
  ZfHarnessRecord record = harness_.Record();
  EXPECT_EQ(record.attached, 1);
  EXPECT_EQ(record.processReleased, 1);
  EXPECT_FALSE(Client()->IsRemote());
}

TEST_F(ClientTest, NoProcessObjectMeansLocalMode) {
  ZfHarnessScript script;
  script.createObject = 0;
  harness_.Configure(script);
  zftest::Captured c = InitFrom(ZF_HARNESS_DIR);
  EXPECT_THAT(c.out, HasSubstr("\nm_pCMPClientProcess is null\nLocal mode\n"));
  EXPECT_EQ(harness_.Record().attached, 0);
}

TEST_F(ClientTest, RemoteInitWaitsForTheStartInFiftyMillisecondSteps) {
  ZfHarnessScript script;
  // Three idle steps before the start in slot 4 make six 50 ms sleeps, one per harness step.
  script.idleStepsBeforeStart = 3;
  script.startSlot = 4;
  zftest::Captured c = InitRemote(script);
  EXPECT_EQ(result_, 0);
  EXPECT_TRUE(Client()->IsRemote());
  // PreStart, AddDisk, three idle steps, StartTest: one step per sleep.
  EXPECT_THAT(fakes_.clock.sleeps, ElementsAre(50, 50, 50, 50, 50, 50));
  EXPECT_EQ(Client()->GetDevicePath(), "\\\\.\\PHYSICALDRIVE3");
  EXPECT_THAT(Client()->GetConfigPaths(), ElementsAre(temp_.Path(kConfigName)));
  const std::string expected =
      "Remote mode\n"
      "CMPPreStart...\n"
      "config-path:" +
      temp_.Path(kConfigName) +
      "\n"
      "CMPAddDisk(\\\\.\\PHYSICALDRIVE3)...\n"
      "CMPStartTest...\n"
      "CMPStartTest\n\n"
      "strCfgPaths: " +
      temp_.Path(kConfigName) + "\n";
  EXPECT_THAT(c.out, HasSubstr(expected));
  ZfHarnessRecord record = harness_.Record();
  EXPECT_EQ(record.queryStateValue, 0);
  EXPECT_EQ(record.started, 1);
  // The harness's test directory holds the log directory: five files.
  EXPECT_EQ(CxepLogMgr::Instance()->LogFilePaths().size(), 5u);
}

TEST_F(ClientTest, StartThroughSlotThree) {
  ZfHarnessScript script;
  // Starting through slot 3 comes one step earlier, so three sleeps and a different start message.
  script.startSlot = 3;
  zftest::Captured c = InitRemote(script);
  EXPECT_THAT(c.out, HasSubstr("CMPStartTest(testedcycle)\n\n"));
  EXPECT_THAT(fakes_.clock.sleeps, ElementsAre(50, 50, 50));
}

TEST_F(ClientTest, InterruptEndsTheWaitForAStartThatNeverComes) {
  ZfHarnessScript script;
  script.startSlot = 0;
  // With no start ever coming, only the signal raised on the twentieth sleep can end the wait,
  // which must then stop at exactly twenty sleeps.
  fakes_.clock.onSleep = [this](std::uint32_t) {
    if (fakes_.clock.sleeps.size() == 20) std::raise(SIGINT);
  };
  InitRemote(script);
  EXPECT_EQ(fakes_.clock.sleeps.size(), 20u);
  EXPECT_TRUE(CxepCMPClient::StopRequested());
  EXPECT_FALSE(CxepCMPClient::Running());
}

TEST_F(ClientTest, RemoteCompletionWaitsForTheLogsThenForAStop) {
  InitRemote(ZfHarnessScript{});
  const std::size_t initSleeps = fakes_.clock.sleeps.size();
  zftest::Captured c = Capture([] { Client()->ReportResult(13, true, 1, false); });
  EXPECT_THAT(c.out, HasSubstr("res: errFileRead\n"));
  EXPECT_THAT(c.out, HasSubstr("TestFinished\nCMPGetLogs\nCMPStopTest\n"));
  // One 10 ms poll until the harness collected the logs, then 100 steps of
  // 10 ms for a stop request that never comes.
  std::vector<std::uint32_t> completion(fakes_.clock.sleeps.begin() + static_cast<long>(initSleeps),
                                        fakes_.clock.sleeps.end());
  // 101 sleeps of 10 ms: one poll until the logs are collected, then 100 waiting for a stop that
  // never comes.
  EXPECT_EQ(completion, std::vector<std::uint32_t>(101, 10));
  EXPECT_FALSE(CxepCMPClient::Running());

  ZfHarnessRecord record = harness_.Record();
  EXPECT_EQ(record.sawFinished, 1);
  EXPECT_EQ(std::wstring(record.lastStatus), L"Finished");
  EXPECT_EQ(record.resultReported, 1);
  EXPECT_EQ(record.result, 13);
  EXPECT_EQ(record.failed, 1);
  EXPECT_EQ(record.stopped, 1);
  std::string expectedLogs;
  for (const std::string& path : CxepLogMgr::Instance()->LogFilePaths()) expectedLogs += path + "\n";
  EXPECT_EQ(zftest::Narrow(record.logs), expectedLogs);
  EXPECT_EQ(record.logsReturned, 1);
  // One character short: refused, with the length it needs.
  EXPECT_EQ(record.neededLogsLength, expectedLogs.size() + 1);
  EXPECT_EQ(record.shortLogsReturned, 0);
  EXPECT_EQ(record.shortLogsLength, expectedLogs.size() + 1);
  // The result record also went to the run's log file.
  std::ifstream log(CxepLogMgr::Instance()->LogFilePaths().front());
  std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(content, HasSubstr("res: errFileRead\n"));
}

TEST_F(ClientTest, GetLogsLengthRules) {
  InitFrom(temp_.Dir());  // local mode, no log files: the list is empty
  std::uint32_t length = 0;
  // A null buffer only reports the needed length: 1 for an empty list, just the NUL.
  EXPECT_FALSE(Client()->CMPGetLogs(nullptr, &length));
  EXPECT_EQ(length, 1u);
  wchar_t buffer[4] = {L'x', L'x', L'x', L'x'};
  length = 1;
  zftest::Captured c = Capture([&] { EXPECT_TRUE(Client()->CMPGetLogs(buffer, &length)); });
  EXPECT_EQ(buffer[0], L'\0');
  EXPECT_EQ(c.out, "CMPGetLogs\n");
  // A null length pointer is refused even with a buffer.
  EXPECT_FALSE(Client()->CMPGetLogs(buffer, nullptr));
}

TEST_F(ClientTest, PowerCycleWithoutHarnessRestartsAtOnce) {
  InitFrom(temp_.Dir());
  // Without a harness the power cycle is requested at once: no countdown, no TestFinished.
  zftest::Captured c = Capture([] { Client()->ReportResult(0, false, 1, true); });
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("shutdown /r /t 0"));
  EXPECT_TRUE(fakes_.clock.sleeps.empty());
  EXPECT_THAT(c.out, HasSubstr("res: success\n"));
  EXPECT_THAT(c.out, Not(HasSubstr("TestFinished")));
  EXPECT_THAT(c.out, Not(HasSubstr("0\n1\n")));
}

TEST_F(ClientTest, PowerCycleWithHarnessReportsFirstAndCountsTen) {
  InitRemote(ZfHarnessScript{});
  const std::size_t initSleeps = fakes_.clock.sleeps.size();
  bool reportedBeforeShutdown = false;
  // Checked inside the shell hook, so it proves the harness was told of the power cycle before the
  // shutdown command ran.
  fakes_.runner.onShell = [&](const char*) {
    reportedBeforeShutdown = harness_.Record().powerCycleCalls == 1;
  };
  zftest::Captured c = Capture([] { Client()->ReportResult(0, false, 1, true); });
  EXPECT_TRUE(reportedBeforeShutdown);
  EXPECT_EQ(harness_.Record().powerCycleResult, 0);
  EXPECT_THAT(c.out, HasSubstr("Log file disabled by configuration\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n"));
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("shutdown /r /t 0"));
  std::vector<std::uint32_t> count(fakes_.clock.sleeps.begin() + static_cast<long>(initSleeps),
                                   fakes_.clock.sleeps.end());
  // The countdown printing 0 to 9 takes ten 1000 ms sleeps.
  EXPECT_EQ(count, std::vector<std::uint32_t>(10, 1000));
  EXPECT_THAT(c.out, Not(HasSubstr("TestFinished")));
}

struct FailureCase {
  int result;
  bool failed;
};
// A power cycle is requested but each parameter has a nonzero result or the failed flag set, so
// the run finishes instead.
class NoPowerCycleOnFailure : public ClientTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(NoPowerCycleOnFailure, FinishesInstead) {
  InitFrom(temp_.Dir());
  zftest::Captured c = Capture([] { Client()->ReportResult(GetParam().result, GetParam().failed, 1, true); });
  EXPECT_TRUE(fakes_.runner.shellCommands.empty());
  EXPECT_THAT(c.out, HasSubstr("TestFinished\n"));
}
INSTANTIATE_TEST_SUITE_P(Results, NoPowerCycleOnFailure,
                         testing::Values(FailureCase{5, true}, FailureCase{-1, true}, FailureCase{0, true},
                                         FailureCase{13, false}));

TEST_F(ClientTest, EventsAreForwardedToTheProcessObject) {
  InitFrom(temp_.Dir());
  // In local mode there is no process object, so both forwards return false.
  EXPECT_FALSE(Client()->ForwardCycleEvent(1));  // local mode: nobody to tell
  EXPECT_FALSE(Client()->ForwardEvent(1, 2));
  Client()->ResetForTest();
  InitRemote(ZfHarnessScript{});
  EXPECT_TRUE(Client()->ForwardCycleEvent(42));
  EXPECT_TRUE(Client()->ForwardEvent(5, 6));
  ZfHarnessRecord record = harness_.Record();
  EXPECT_EQ(record.cycleEvents, 1);
  // The cycle number comes from CMPStartTest, not from the forwarded value 42.
  EXPECT_EQ(record.lastCycle, 7);  // the cycle CMPStartTest gave
  EXPECT_EQ(record.lastCycleValue, 42);
  EXPECT_EQ(record.events, 1);
  EXPECT_EQ(record.lastFirst, 5);
  EXPECT_EQ(record.lastSecond, 6);
}

TEST_F(ClientTest, SmallOperations) {
  InitFrom(temp_.Dir());
  std::int32_t state = -1;
  EXPECT_TRUE(Client()->QueryState(&state));
  EXPECT_EQ(state, 0);
  EXPECT_TRUE(Client()->Acknowledge());
  // Advances the fake clock by 75000 ms, which the duration reports as 75 s.
  fakes_.clock.nowMs += 75000;
  wchar_t duration[32];
  std::uint32_t length = 32;
  EXPECT_TRUE(Client()->GetDuration(duration, &length));
  EXPECT_EQ(std::wstring(duration), L"Duration:75s");
  length = 5;
  EXPECT_FALSE(Client()->GetDuration(duration, &length));
  // "Duration:75s" has 12 characters plus the NUL: 13, which a 5-character buffer cannot hold.
  EXPECT_EQ(length, 13u);
}

TEST_F(ClientTest, InterruptSetsTheStopFlags) {
  InitFrom(temp_.Dir());
  // SIGTERM sets the same stop flags that SIGINT does in the remote wait test.
  std::raise(SIGTERM);
  EXPECT_TRUE(CxepCMPClient::StopRequested());
  EXPECT_FALSE(CxepCMPClient::Running());
}

TEST_F(ClientTest, ConfigurationPathListIsSplit) {
  std::filesystem::create_directories(temp_.Path("xepTestLog"));
  ZfHarnessScript script;
  zftest::SetWide(script.configPath,
                  temp_.Path("a.pkg") + ";" + temp_.Path("b.pkg") + ";" + temp_.Path(kConfigName));
  zftest::SetWide(script.devicePath, "E");
  harness_.Configure(script);
  zftest::Captured c = InitFrom(ZF_HARNESS_DIR);
  // The harness's semicolon-separated list keeps its order, and the log directory is xepTestLog
  // under the directory holding the configuration files.
  EXPECT_THAT(Client()->GetConfigPaths(),
              ElementsAre(temp_.Path("a.pkg"), temp_.Path("b.pkg"), temp_.Path(kConfigName)));
  EXPECT_EQ(CxepLogMgr::Instance()->LogDirectory(), temp_.Path("xepTestLog/"));
}

TEST_F(ClientTest, RemoteWithoutConfigurationPathCannotOpenLogs) {
  ZfHarnessScript script;  // empty configuration path: no test directory
  harness_.Configure(script);
  zftest::Captured c = InitFrom(ZF_HARNESS_DIR);
  // Without a configuration path there is no test directory, so opening the log fails with 10 and
  // Init returns that code.
  EXPECT_EQ(result_, 10);
  EXPECT_THAT(c.out, HasSubstr("\t 421 CxepLogMgr::OpenLog res: 10 "));
  EXPECT_THAT(c.out, HasSubstr("\t 108 CxepCMPClient::Init res: 10 "));
}

}  // namespace

namespace {

// The harness configuration path text: parts between semicolons, as ASCII.
TEST(SplitConfigPaths, PartsBetweenSemicolonsAsAscii) {
  // Empty parts between semicolons are dropped, and a non-ASCII character becomes '?'.
  EXPECT_EQ(SplitConfigPaths(L";C:\\t\\a.json;;C:\\t\\\x00e9.pkg;"),
            (std::vector<std::string>{"C:\\t\\a.json", "C:\\t\\?.pkg"}));
  EXPECT_TRUE(SplitConfigPaths(L"").empty());
}

}  // namespace
