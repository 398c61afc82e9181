// Whole runs of the program, in-process: command-line mode, harness mode
// without the component ("Local mode"), and remote mode driven by the test
// harness component. Every wait runs on the virtual clock.
#include <regex>

#include "tests/app/app_fixture.h"
#include "tests/harness/harness_control.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace zftest {
namespace {

const std::string kRule(69, '=');
// A device path as a harness names it: longer than 32 characters, so the
// run opens it unchanged.
const std::string kHarnessDevice = "\\\\?\\scsi#disk&ven_qrn&prod_4t256b#4&1a2b3c4d&0&000100#{53f56307}";

// Every run embeds a package for "TK1202" and resets the harness component to an empty script. The
// component is driven by the fixture's clock, so its waits add to fakes_.clock.sleptMs instead of
// passing in real time.
class EndToEndTest : public AppTest {
 protected:
  EndToEndTest() : harness_(ZF_HARNESS_DIR) {}
  void SetUp() override {
    AppTest::SetUp();
    // Every test here configures or reads the component, so the test stops if the component cannot
    // be loaded.
    ASSERT_TRUE(harness_.Loaded());
    harness_.Configure(ZfHarnessScript{});
    harness_.DriveWith(fakes_.clock);
    Embed(PackageFor("TK1202"));
  }
  void TearDown() override {
    AppTest::TearDown();
    // The script is cleared again after the base teardown, so a test's device path or
    // configuration path never reaches the next test.
    harness_.Configure(ZfHarnessScript{});
  }
  // Places the "executable" next to the test harness component.
  void NextToTheComponent(ZfHarnessScript script, const std::string& device) {
    // The script takes both paths as wide text.
    SetWide(script.devicePath, device);
    SetWide(script.configPath, temp_.Path("ZentraFwConfig.json"));
    harness_.Configure(script);
    // Pointing the executable path into ZF_HARNESS_DIR is what puts the program next to the
    // component. Tests that skip this call run with the executable in the private bin directory.
    platform::SetExecutablePathOverride(std::string(ZF_HARNESS_DIR) + "zentrafw");
  }
  HarnessControl harness_;
};

TEST_F(EndToEndTest, CommandLineRunNeverTouchesTheHarness) {
  UseStandIn();
  // Only this path opens on the fake device backend, and any other open fails.
  devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
  NextToTheComponent(ZfHarnessScript{}, kHarnessDevice);
  // With a drive number on the command line, the run does not attach to the component, even though
  // a component and a device path are configured. It opens the drive the command line names.
  Captured c = RunProgram({"zentrafw", "1", "fw.pkg"});
  EXPECT_EQ(exitCode_, 0);
  EXPECT_EQ(harness_.Record().attached, 0);
  EXPECT_THAT(c.out, Not(HasSubstr("init()")));
  EXPECT_THAT(c.out, Not(HasSubstr("res:")));
  EXPECT_THAT(c.out, Not(HasSubstr("TestFinished")));
  EXPECT_THAT(devices_.opened, ElementsAre("\\\\.\\PHYSICALDRIVE1"));
  EXPECT_TRUE(
      c.out.ends_with("Ctrl type is 14.\ninterface is 2.\nCurrent fw reversion:EDA53W0Q\n"
                      "\rupdate fw to 1 success\n"
                      "New firmware will take effect after powering off and restart computer.\n"
                      "success\n\n"))
      << c.out;
  // The closing "pause" is the only shell command, so no power-cycle command was issued.
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));
}

TEST_F(EndToEndTest, LocalModeWithoutArguments) {
  // No device is present, so opening PHYSICALDRIVE1 fails with ENOENT.
  Captured c = RunProgram({"zentrafw"});  // no drive opens: the run fails
  EXPECT_EQ(exitCode_, 1);
  const std::string size = std::to_string(embedded_.size());
  const std::string tempPackage = TempPackagePath();
  // The output is compared line by line. "BANNER" is skipped, and "ERRNO" and "START RECORD" are
  // matched by regular expression because their numbers vary from run to run.
  std::vector<std::string> lines = Lines(c.out);
  std::vector<std::string> expected = {
      kRule,
      "BANNER",
      kRule,
      "Loaded embedded firmware, size: " + size + " bytes",
      "Using embedded .pkg, size: " + size + " bytes",
      "",
      kRule,
      "All Disk Drives:",
      kRule,
      "[0] PHYSICALDRIVE0 - Model: Samsung SSD 870",
      "[1] PHYSICALDRIVE1 - Model: QRN4T256B NVMe",
      "",
      kRule,
      "Target Model: QRN4T256B",
      kRule,
      "Found 1 matching disk, auto-selecting PHYSICALDRIVE1",
      "init()...",
      "",
      "*********LoaderPath:********* " + ExeDir() + "VOROzerer.dll ",
      "",
      "ERRNO",
      "Local mode",
      "strCfgPaths: " + ExeDir() + "ZentraFwConfig.json",
      "file: " + tempPackage,
      "Ctrl type is 14.",
      "open 1 error, errno=" + std::to_string(ENOENT),
      "START RECORD",
      "Sat Jun 13 00:00:00 2026\t res: No find this err code:-1",
      "*****************************",
      "Sat Jun 13 00:00:00 2026\t",
      "Log file disabled by configuration",
      "TestFinished",
  };
  // The sizes are asserted first so the loop can index both vectors.
  ASSERT_EQ(lines.size(), expected.size()) << c.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (expected[i] == "BANNER") continue;
    if (expected[i] == "ERRNO") {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex("VOROzerer failed -?[0-9]+"))) << lines[i];
    } else if (expected[i] == "START RECORD") {
      EXPECT_TRUE(std::regex_match(lines[i],
                                   std::regex("Sat Jun 13 00:00:00 2026\t [0-9]+ FwUpdateProc::Start res: -1 "
                                              "-?[0-9]+ .*")))
          << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]) << i;
    }
  }
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));
  // The temporary copy of the embedded package is removed even though the run failed.
  EXPECT_FALSE(std::filesystem::exists(tempPackage));
}

TEST_F(EndToEndTest, LocalModeSuccess) {
  UseStandIn();
  devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
  Captured c = RunProgram({"zentrafw"});
  EXPECT_EQ(exitCode_, 0);
  EXPECT_TRUE(
      c.out.ends_with("success\n\nSat Jun 13 00:00:00 2026\t res: success\n"
                      "Log file disabled by configuration\nTestFinished\n"))
      << c.out;
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));  // no power cycle
  EXPECT_FALSE(std::filesystem::exists(TempPackagePath()));
}

TEST_F(EndToEndTest, RemoteModeUpdatesTheHarnessDrive) {
  UseStandIn();
  devices_.present = {kHarnessDevice};
  std::filesystem::create_directories(temp_.Path("xepTestLog"));
  NextToTheComponent(ZfHarnessScript{}, kHarnessDevice);
  Captured c = RunProgram({"zentrafw"});
  EXPECT_EQ(exitCode_, 0);
  // The harness's device path replaces the drive the selection chose.
  EXPECT_THAT(devices_.opened, ElementsAre(kHarnessDevice));
  EXPECT_THAT(c.out, HasSubstr("Found 1 matching disk, auto-selecting PHYSICALDRIVE1\n"));
  EXPECT_THAT(c.out, HasSubstr("Remote mode\n"));
  EXPECT_THAT(c.out, HasSubstr("\rupdate fw to " + kHarnessDevice + " success\n"));
  EXPECT_THAT(
      c.out,
      HasSubstr("res: success\nLog file disabled by configuration\nTestFinished\nCMPGetLogs\nCMPStopTest\n"));

  ZfHarnessRecord record = harness_.Record();
  EXPECT_EQ(record.started, 1);
  EXPECT_EQ(std::wstring(record.lastStatus), L"Finished");
  EXPECT_EQ(record.resultReported, 1);
  EXPECT_EQ(record.result, 0);
  EXPECT_EQ(record.failed, 0);
  EXPECT_EQ(record.logsReturned, 1);
  EXPECT_EQ(record.shortLogsReturned, 0);
  EXPECT_EQ(record.shortLogsLength, record.neededLogsLength);
  // The logs returned to the harness hold five lines.
  EXPECT_EQ(std::count(std::begin(record.logs), std::end(record.logs), L'\n'), 5);
  // Three 50 ms waits for the start, one 10 ms poll for the logs, 100 more
  // for a stop request: about 1.16 s of virtual time, none of it real.
  EXPECT_EQ(fakes_.clock.sleptMs, 3u * 50 + 101u * 10);
  EXPECT_THAT(fakes_.runner.shellCommands, ElementsAre("pause"));
}

TEST_F(EndToEndTest, RemoteModeFailureReachesTheHarness) {
  // In the source, "\\\\?\\" is four characters, so the path is 130 characters long. driveId keeps
  // its first 127, and a length above 124 is refused with ENAMETOOLONG before any open reaches the
  // device backend.
  const std::string tooLong = "\\\\?\\" + std::string(126, 'q');
  NextToTheComponent(ZfHarnessScript{}, tooLong);
  Captured c = RunProgram({"zentrafw"});
  EXPECT_EQ(exitCode_, 1);
  EXPECT_TRUE(devices_.opened.empty());
  // driveId holds 127 characters of the path; more than 124 are refused.
  EXPECT_THAT(c.out, HasSubstr("open " + tooLong.substr(0, 127) +
                               " error, errno=" + std::to_string(ENAMETOOLONG) + "\n"));
  ZfHarnessRecord record = harness_.Record();
  // The failure still reaches the harness: result -1, failed set, and the status ends as
  // "Finished".
  EXPECT_EQ(record.result, -1);
  EXPECT_EQ(record.failed, 1);
  EXPECT_EQ(std::wstring(record.lastStatus), L"Finished");
}

TEST_F(EndToEndTest, HarnessPathListNamesThePackage) {
  UseStandIn();
  devices_.present = {kHarnessDevice};
  temp_.Write("a.pkg", PackageFor("DM1120"));
  temp_.Write("b.pkg", PackageFor("DA5220"));
  temp_.WriteText("Cfg.JSON", "{}");
  ZfHarnessScript script;
  SetWide(script.devicePath, kHarnessDevice);
  // The configuration path is a ';'-separated list. The last ".pkg" entry, b.pkg for DA5220, is
  // the one the run prints, loads and hands to UpdateFromPackage.
  SetWide(script.configPath, temp_.Path("a.pkg") + ";" + temp_.Path("b.pkg") + ";" + temp_.Path("Cfg.JSON"));
  harness_.Configure(script);
  platform::SetExecutablePathOverride(std::string(ZF_HARNESS_DIR) + "zentrafw");
  Captured c = RunProgram({"zentrafw"});
  EXPECT_THAT(c.out, HasSubstr("file: " + temp_.Path("b.pkg") + "\nCtrl type is 13.\n"));
  EXPECT_THAT(c.out, Not(HasSubstr("PowerCycle:")));  // ".JSON" is not a configuration path
  EXPECT_EQ(g_standIn.packagePath, temp_.Path("b.pkg"));
}

TEST_F(EndToEndTest, ExistingConfigurationFileShowsPowerCycle) {
  UseStandIn();
  devices_.present = {kHarnessDevice};
  temp_.WriteText("ZentraFwConfig.json", "{\"powercycle\": 1}");
  NextToTheComponent(ZfHarnessScript{}, kHarnessDevice);
  Captured c = RunProgram({"zentrafw"});
  // An existing configuration file at the configured path adds a PowerCycle line between
  // strCfgPaths and the package's file line.
  EXPECT_THAT(c.out,
              HasSubstr("strCfgPaths: " + temp_.Path("ZentraFwConfig.json") + "\nPowerCycle:0\nfile: "));
}

}  // namespace
}  // namespace zftest
