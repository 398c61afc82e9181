// The update run with a stand-in command set: device paths, the transport
// probe, the version lines, the update results, the countdown.
#include "app/controller_table.h"
#include "package/image_bin.h"
#include "tests/app/app_fixture.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

namespace zftest {
namespace {

// Linear search of the controller table by exact name; returns -1 when no row matches.
int RowOf(const char* name) {
  for (int i = 0; i < kControllerRows; ++i)
    if (std::strcmp(ControllerTable[i].name, name) == 0) return i;
  return -1;
}

class RunTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    UseStandIn();
    // Drive id "1" maps to \\.\PHYSICALDRIVE1, the one device present.
    std::strcpy(proc_.driveId, "1");
    std::strcpy(proc_.pkgPath, temp_.Path("fw.pkg").c_str());
    proc_.ctrlIndex = static_cast<std::uint32_t>(RowOf("TK1202"));
    devices_.present = {"\\\\.\\PHYSICALDRIVE1"};
  }
  // Runs proc_.Run once with its output captured, storing the return value in result_.
  Captured RunOnce() {
    return Capture([&] { result_ = proc_.Run(); });
  }
  FwUpdateProc proc_;
  // -100 is not a value Run is expected to return, so it shows whether Run was reached.
  int result_ = -100;
};

// A good update prints the probed interface, the revision, the success line behind a carriage
// return, the power-cycle notice and "success". It opens and closes the drive once, updates the
// package once and destroys the command set once.
TEST_F(RunTest, SuccessfulUpdate) {
  Captured c = RunOnce();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(c.out,
            "interface is 2.\n"
            "Current fw reversion:EDA53W0Q\n"
            "\rupdate fw to 1 success\n"
            "New firmware will take effect after powering off and restart computer.\n"
            "success\n"
            "\n");
  EXPECT_THAT(devices_.opened, ElementsAre("\\\\.\\PHYSICALDRIVE1"));
  EXPECT_EQ(devices_.closes, 1);
  EXPECT_EQ(g_standIn.packageUpdates, 1);
  EXPECT_EQ(g_standIn.packagePath, temp_.Path("fw.pkg"));
  EXPECT_EQ(g_standIn.destroyed, 1);
  // 14 is TK1202's type in the controller table, and the command set is created for that type.
  EXPECT_THAT(g_standIn.createdFor, ElementsAre(14u));
  // The drive record the command set worked with.
  const DriveContext& d = g_standIn.drive;
  // The command set receives the same open handle in both handle fields.
  EXPECT_EQ(d.ownerHandle, d.deviceHandle);
  EXPECT_NE(d.deviceHandle, platform::kInvalidHandle);
  EXPECT_EQ(d.interfaceKind, IF_NVME_STORAGE);
  EXPECT_EQ(d.controllerType, 14);
  EXPECT_STREQ(d.controllerName, "TK1202");
  EXPECT_EQ(d.controllerTypeNumber, 14);
  // 3 is the bus class of TK1202's table row.
  EXPECT_EQ(d.busClass, 3);
  EXPECT_FALSE(d.verbose);
  EXPECT_EQ(g_standIn.commitOption, 1u);  // vendorOption
}

// Result 255 is still a success, but the power-cycle notice is left out.
TEST_F(RunTest, ResultTwoFiftyFiveHasNoPowerCycleNotice) {
  g_standIn.updateResult = 255;
  Captured c = RunOnce();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(c.out, "interface is 2.\nCurrent fw reversion:EDA53W0Q\n\rupdate fw to 1 success\nsuccess\n\n");
}

TEST_F(RunTest, FailedUpdate) {
  // Each of these codes fails with -1 and prints "errcode=" plus the code, with no success line.
  // Every run still closes the drive and destroys the command set, so six runs give six of each.
  for (int code : {5, 6, 8, 9, 2, -1}) {
    g_standIn.updateResult = code;
    Captured c = RunOnce();
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(c.out, "interface is 2.\nCurrent fw reversion:EDA53W0Q\nupdate fw to 1 errcode=" +
                         std::to_string(code) + "\n\n");
  }
  EXPECT_EQ(devices_.closes, 6);
  EXPECT_EQ(g_standIn.destroyed, 6);
}

TEST_F(RunTest, DevicePathForms) {
  const std::string fortyCharacters = "\\\\?\\scsi#disk&ven_qrn&prod_4t256b#000001";
  ASSERT_EQ(fortyCharacters.size(), 40u);
  const std::string at124 = "\\\\?\\" + std::string(120, 'p');
  const struct {
    std::string driveId;
    std::string path;
  } kCases[] = {
      {"1", "\\\\.\\PHYSICALDRIVE1"},
      {"12", "\\\\.\\PHYSICALDRIVE12"},
      {"E", "\\\\.\\E:"},
      {"e", "\\\\.\\e:"},
      {"A", "\\\\.\\PHYSICALDRIVEA"},        // up to 'A' counts as a number
      {"\xC3", "\\\\.\\PHYSICALDRIVE\xC3"},  // bytes above 0x7F too (signed)
      {std::string(32, 'Z'), "\\\\.\\Z:"},
      {fortyCharacters, fortyCharacters},
      {at124, at124},
  };
  for (const auto& k : kCases) {
    devices_.opened.clear();
    // memcpy copies no terminator, so the buffer is zeroed first. Otherwise a shorter id would
    // keep the tail of a longer one from an earlier case.
    std::memset(proc_.driveId, 0, sizeof proc_.driveId);
    std::memcpy(proc_.driveId, k.driveId.data(), k.driveId.size());
    RunOnce();
    EXPECT_THAT(devices_.opened, ElementsAre(k.path)) << k.driveId;
  }
}

// 125 characters plus the terminator exceed the path buffer. The run refuses before any open and
// reports ENAMETOOLONG.
TEST_F(RunTest, DevicePathLongerThanTheBufferIsRefused) {
  const std::string tooLong = "\\\\?\\" + std::string(121, 'p');  // 125 characters
  std::memcpy(proc_.driveId, tooLong.c_str(), tooLong.size() + 1);
  Captured c = RunOnce();
  EXPECT_EQ(result_, -1);
  EXPECT_TRUE(devices_.opened.empty());
  EXPECT_EQ(c.out, "open " + tooLong + " error, errno=" + std::to_string(ENAMETOOLONG) + "\n");
}

// With no device present, the open fails with ENOENT and the run ends before any command set is
// created.
TEST_F(RunTest, DriveThatCannotBeOpened) {
  devices_.present.clear();
  Captured c = RunOnce();
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(c.out, "open 1 error, errno=" + std::to_string(ENOENT) + "\n");
  EXPECT_TRUE(g_standIn.createdFor.empty());
}

TEST_F(RunTest, NoCommandSetForTheControllerType) {
  SetCommandSetFactory(nullptr);  // the product's factory: no family serves type 5 or the end row
  // Three rows have no command set: Edr1092 (type 5), 15 (the "unknown" end row) and 99 (past the
  // table). Each prints the same message. The drive was already open, so it is closed each time,
  // giving 3 closes.
  for (std::uint32_t row : {static_cast<std::uint32_t>(RowOf("Edr1092")), 15u, 99u}) {
    proc_.ctrlIndex = row;
    Captured c = RunOnce();
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(c.out, "please select a ctrltype.\n\n");
  }
  EXPECT_EQ(devices_.closes, 3);
}

// Bus-class 3 rows probe interfaces 2, 5, 4, 3 in that order; bus-class 0 rows probe 1, 0. Probing
// stops at the first answer. For example, TK1202 answering at 5 probes {2, 5}. When nothing
// answers, the interface is 255.
TEST_F(RunTest, ProbeOrder) {
  const struct {
    const char* controller;
    int answering;
    std::vector<int> probes;
    int chosen;
  } kCases[] = {
      {"TK1202", 5, {2, 5}, 5},           // NVMe behind the Intel RST driver
      {"DM2263XT", 3, {2, 5, 4, 3}, 3},   // miniport last
      {"DA5220", -2, {2, 5, 4, 3}, 255},  // nothing answers
      {"DM1160", 4, {2, 5, 4}, 4},
      {"DM1120", 0, {1, 0}, 0},  // SATA behind a USB bridge
      {"DL1079", 1, {1}, 1},
      {"ZO1102", -2, {1, 0}, 255},
      {"DM5216", 2, {2}, 2},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.controller);
    g_standIn = StandIn{};
    g_standIn.answeringInterface = k.answering;
    proc_.ctrlIndex = static_cast<std::uint32_t>(RowOf(k.controller));
    proc_.queryRevision = 0;  // only the probe calls GetFwRevision
    Captured c = RunOnce();
    EXPECT_THAT(g_standIn.probes, ElementsAreArray(k.probes));
    // The chosen interface is the first line of output.
    EXPECT_EQ(c.out.rfind("interface is " + std::to_string(k.chosen) + ".\n", 0), 0u) << c.out;
    EXPECT_EQ(g_standIn.drive.interfaceKind, k.chosen);
  }
}

// Even with interface 255 the run goes on to the revision query, which fails, so no update
// happens.
TEST_F(RunTest, NoInterfaceStillRunsAndReportsTheQueryFailure) {
  g_standIn.answeringInterface = -2;
  // errno is cleared so the errno printed on failure is not left over from earlier code.
  errno = 0;
  Captured c = RunOnce();
  EXPECT_EQ(result_, -1);
  EXPECT_THAT(c.out, HasSubstr("interface is 255.\nGet fw reversion error(errno="));
  EXPECT_EQ(g_standIn.packageUpdates, 0);
}

// -v without an update prints the version after the revision and succeeds. Even with waitSeconds
// set, it does not count down.
TEST_F(RunTest, ShowVersionsWithoutUpdating) {
  proc_.queryVersion = 1;
  proc_.doUpdate = 0;
  proc_.waitSeconds = 30;
  Captured c = RunOnce();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(c.out, "interface is 2.\nCurrent fw reversion:EDA53W0Q\nCurrent fw version:V1.2.3\nsuccess\n\n");
  EXPECT_EQ(g_standIn.packageUpdates, 0);
  EXPECT_TRUE(fakes_.clock.sleeps.empty());  // the countdown follows updates only
}

// A failed version query ends the run with -1 before any update.
TEST_F(RunTest, VersionQueryFailure) {
  proc_.queryVersion = 1;
  g_standIn.versionOk = false;
  Captured c = RunOnce();
  EXPECT_EQ(result_, -1);
  EXPECT_THAT(c.out, HasSubstr("Current fw reversion:EDA53W0Q\nGet fw version error(errno="));
  EXPECT_EQ(g_standIn.packageUpdates, 0);
}

// For 3 seconds the countdown prints "Waiting 3s", "Waiting 2s" and "Waiting 1s", each preceded by
// an erasing blank, sleeping 1000 ms per step. A final blank comes before the success line.
TEST_F(RunTest, CountdownAfterASuccessfulUpdate) {
  proc_.waitSeconds = 3;
  Captured c = RunOnce();
  // A carriage return and 15 spaces overwrite the previous countdown text on the same console
  // line.
  const std::string blank = "\r               ";
  EXPECT_THAT(c.out, HasSubstr(blank + "\rWaiting 3s" + blank + "\rWaiting 2s" + blank + "\rWaiting 1s" +
                               "\rupdate fw to 1 success\n"));
  EXPECT_THAT(fakes_.clock.sleeps, ElementsAre(1000, 1000, 1000));
}

// A failed update ends without a countdown, so no sleep is recorded.
TEST_F(RunTest, NoCountdownAfterAFailure) {
  proc_.waitSeconds = 3;
  g_standIn.updateResult = 5;
  RunOnce();
  EXPECT_TRUE(fakes_.clock.sleeps.empty());
}

// -dbg reaches the command set as the drive's verbose flag, and vendorOption becomes the commit
// option for TK1202.
TEST_F(RunTest, DebugAndCommitOptionReachTheCommandSet) {
  proc_.debug = 1;
  proc_.vendorOption = 7;
  RunOnce();
  EXPECT_TRUE(g_standIn.drive.verbose);
  EXPECT_EQ(g_standIn.commitOption, 7u);
  // Other families keep their construction value.
  proc_.ctrlIndex = static_cast<std::uint32_t>(RowOf("DA5220"));
  RunOnce();
  EXPECT_EQ(g_standIn.commitOption, 1u);
}

// A restart file beside the executable makes the log manager report a pending restart. The run
// then queries the revision, skips the update and still returns 0.
TEST_F(RunTest, PendingRestartSkipsTheUpdate) {
  temp_.WriteText("bin/xepRestartFile.json",
                  "{\"xepLogDir\": \"\", \"xepLogTime\": \"t\", \"xepLogIP\": \"ip\"}");
  // OpenLog reads the restart file. Its output is captured to keep it out of the test log.
  Capture([] { CxepLogMgr::Instance()->OpenLog("ZentraFwConfig.json", nullptr); });
  ASSERT_TRUE(CxepLogMgr::Instance()->RestartPending());
  Captured c = RunOnce();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(c.out, "interface is 2.\nCurrent fw reversion:EDA53W0Q\nsuccess\n\n");
  EXPECT_EQ(g_standIn.packageUpdates, 0);
}

// A file ending in .BIN, matched in either case, is sent as a raw image through the image update
// with the exact file bytes. The package update is not used.
TEST_F(RunTest, PlainBinFileIsTheImage) {
  std::vector<std::uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  temp_.Write("fw.BIN", image);
  std::strcpy(proc_.pkgPath, temp_.Path("fw.BIN").c_str());
  Captured c = RunOnce();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(g_standIn.imageUpdates, 1);
  EXPECT_EQ(g_standIn.packageUpdates, 0);
  EXPECT_EQ(g_standIn.image, image);
  EXPECT_THAT(c.out, HasSubstr("\rupdate fw to 1 success\n"));
}

// A failing image update reports its code the same way as a package failure.
TEST_F(RunTest, ImageUpdateFailure) {
  temp_.Write("fw.bin", {1, 2, 3});
  std::strcpy(proc_.pkgPath, temp_.Path("fw.bin").c_str());
  g_standIn.imageResult = -1;
  Captured c = RunOnce();
  EXPECT_EQ(result_, -1);
  EXPECT_THAT(c.out, HasSubstr("update fw to 1 errcode=-1\n"));
}

// The image file cannot be read, so the run prints the path and the strerror text. The drive,
// already opened, is closed once, and no image update happens.
TEST_F(RunTest, BinFileThatCannotBeOpened) {
  std::strcpy(proc_.pkgPath, temp_.Path("missing.bin").c_str());
  Captured c = RunOnce();
  EXPECT_EQ(result_, -1);
  EXPECT_THAT(c.out,
              HasSubstr("Open " + temp_.Path("missing.bin") + " error, " + std::strerror(ENOENT) + ".\n\n"));
  EXPECT_EQ(g_standIn.imageUpdates, 0);
  EXPECT_EQ(devices_.closes, 1);
}

TEST_F(RunTest, BrokenImageBinIsRefused) {
  // The image-bin magic followed by a header too short to hold a section.
  std::vector<std::uint8_t> bin(kImageBinMagic, kImageBinMagic + 8);
  // Zero padding to 40 bytes gives a header after the magic that holds no usable section. Either
  // of the two error texts is accepted.
  bin.resize(40, 0);
  temp_.Write("fw.bin", bin);
  std::strcpy(proc_.pkgPath, temp_.Path("fw.bin").c_str());
  Captured c = RunOnce();
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(g_standIn.imageUpdates, 0);
  EXPECT_TRUE(c.out.find("PhaseImageBin error, ") != std::string::npos ||
              c.out.find("Image bin error.\n") != std::string::npos)
      << c.out;
  EXPECT_THAT(c.out, Not(HasSubstr("success")));
}

}  // namespace
}  // namespace zftest
