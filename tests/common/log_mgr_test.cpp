/*
 * Exercises the log manager singleton and its free helpers: time text built from Unix seconds or
 * from the installed clock, result and error records echoed to captured stdout, and how OpenLog
 * chooses the log folder and file names. Each fixture test resets the singleton and places the
 * executable at temp_/zentrafw, so the default folder is xepTestLog/ beside it. Without a restart
 * file, OpenLog names five files by the current time. With xepRestartFile.json present, OpenLog
 * takes the folder, time and address from that file, prints "Restart." and sets RestartPending.
 * The restart-file parser is also checked on its own over several contents.
 */
#include "common/log_mgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/harness/platform_fakes.h"

using testing::HasSubstr;
using zftest::Capture;

namespace {

TEST(LogTime, AsctimeFormWithTabInsteadOfLineEnd) {
  const std::pair<std::int64_t, const char*> kTimes[] = {
      {0, "Thu Jan  1 00:00:00 1970\t"},          {1781308800, "Sat Jun 13 00:00:00 2026\t"},
      {951782400, "Tue Feb 29 00:00:00 2000\t"},  {4107542399, "Sun Feb 28 23:59:59 2100\t"},
      {1767225599, "Wed Dec 31 23:59:59 2025\t"}, {-1, "Wed Dec 31 23:59:59 1969\t"},
  };
  // FormatLogTime renders asctime-style UTC text with the line end replaced by a tab. The cases
  // cover the epoch, a leap day in 2000, a time in 2100 past the signed 32-bit second range, and
  // one second before the epoch.
  for (const auto& [seconds, text] : kTimes) EXPECT_EQ(FormatLogTime(seconds), text) << seconds;
}

class LogMgrTest : public testing::Test {
 protected:
  // ResetForTest runs on both sides of each test so that state left by OpenLog, such as the
  // restart flag or open files, cannot carry into the next test.
  void SetUp() override {
    CxepLogMgr::Instance()->ResetForTest();
    platform::SetExecutablePathOverride(temp_.Path("zentrafw"));
  }
  void TearDown() override { CxepLogMgr::Instance()->ResetForTest(); }
  zftest::InstalledFakes fakes_;
  zftest::TempDir temp_;
};

TEST_F(LogMgrTest, TimeTextFollowsTheVirtualClock) {
  // When nowMs is 0 the fake clock reads Sat Jun 13 00:00:00 2026. Adding 3723000 ms adds 3723 s,
  // which gives 01:02:03.
  fakes_.clock.nowMs = 3723000;  // 1 h 2 min 3 s later
  EXPECT_EQ(LogTimeText(), "Sat Jun 13 01:02:03 2026\t");
}

TEST_F(LogMgrTest, ResultRecordForSuccessIsTwoLines) {
  // With no log file open, Result prints the time text, " res: " and the code's name, then a
  // notice that the log file is disabled.
  zftest::Captured c = Capture([] { CxepLogMgr::Instance()->Result(0); });
  EXPECT_EQ(c.out, "Sat Jun 13 00:00:00 2026\t res: success\nLog file disabled by configuration\n");
}

TEST_F(LogMgrTest, ResultRecordForAFailureIsFourLines) {
  // A nonzero code adds a row of asterisks and a second time-stamp line between the result line
  // and the notice. That makes four lines, against two for success.
  zftest::Captured c = Capture([] { CxepLogMgr::Instance()->Result(13); });
  EXPECT_EQ(c.out,
            "Sat Jun 13 00:00:00 2026\t res: errFileRead\n"
            "*****************************\n"
            "Sat Jun 13 00:00:00 2026\t\n"
            "Log file disabled by configuration\n");
}

TEST_F(LogMgrTest, ResultRecordForACodeWithoutName) {
  // An unnamed code is printed with ErrorCodeTable's fallback text and is still treated as a
  // failure, since the asterisk row follows it.
  zftest::Captured c = Capture([] { CxepLogMgr::Instance()->Result(11); });
  EXPECT_THAT(c.out, HasSubstr("\t res: No find this err code:11\n*****************************\n"));
}

TEST_F(LogMgrTest, ErrorRecord) {
  zftest::Captured c = Capture([] {
    // LogError prints its arguments separated by single spaces after the given time text, which
    // already ends in a tab.
    CxepLogMgr::Instance()->LogError("Sat Jun 13 00:00:00 2026\t", 392, "FwUpdateProc::Init", "res:", 9, 2,
                                     "No such file or directory");
  });
  EXPECT_EQ(c.out, "Sat Jun 13 00:00:00 2026\t 392 FwUpdateProc::Init res: 9 2 No such file or directory\n");
}

TEST_F(LogMgrTest, ErrorRecordOfThisMomentTakesErrno) {
  zftest::Captured c = Capture([] {
    errno = ENOENT;
    // LogErrorNow supplies the current time text, the "res:" label, and errno with its strerror
    // message on its own. That is why errno is set right before the call.
    CxepLogMgr::Instance()->LogErrorNow(77, "FwUpdateProc::Start", -1);
  });
  EXPECT_EQ(c.out, std::string("Sat Jun 13 00:00:00 2026\t 77 FwUpdateProc::Start res: -1 ") +
                       std::to_string(ENOENT) + " " + std::strerror(ENOENT) + "\n");
}

TEST_F(LogMgrTest, NoRestartWithoutTheRestartFile) {
  // With no restart file, OpenLog returns 0 and prints nothing, and it picks xepTestLog/ beside
  // the executable. That folder does not exist, so no files are listed.
  EXPECT_FALSE(CxepLogMgr::Instance()->RestartPending());
  zftest::Captured c =
      Capture([&] { EXPECT_EQ(CxepLogMgr::Instance()->OpenLog("ZentraFwConfig.json", nullptr), 0); });
  EXPECT_EQ(c.out, "");
  EXPECT_FALSE(CxepLogMgr::Instance()->RestartPending());
  EXPECT_EQ(CxepLogMgr::Instance()->LogDirectory(), temp_.Path("xepTestLog/"));
  EXPECT_TRUE(CxepLogMgr::Instance()->LogFilePaths().empty());  // the directory does not exist
}

TEST_F(LogMgrTest, LogFilesInAnExistingLogDirectory) {
  std::filesystem::create_directories(temp_.Path("xepTestLog"));
  EXPECT_EQ(CxepLogMgr::Instance()->OpenLog("ZentraFwConfig.json", nullptr), 0);
  // Once the folder exists, OpenLog creates five files. Each is named by the clock's time as
  // YYYYMMDDhhmmss plus an underscore, with the suffixes in the order below. paths[0] is the file
  // that LogError appends to.
  std::vector<std::string> paths = CxepLogMgr::Instance()->LogFilePaths();
  ASSERT_EQ(paths.size(), 5u);
  const char* kSuffixes[] = {"_log.txt", "_write.txt", "_read.txt", "_info.txt", "_systemInfo.txt"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(paths[i].rfind(temp_.Path("xepTestLog/20260613000000_"), 0), 0u) << paths[i];
    EXPECT_TRUE(paths[i].ends_with(kSuffixes[i])) << paths[i];
    EXPECT_TRUE(std::filesystem::exists(paths[i]));
  }
  Capture([] { CxepLogMgr::Instance()->LogError("T\t", 1, "X::Y", "res:", 3, 0, "Success"); });
  // CloseLogs is called before the file is read back, so the record written by LogError is in the
  // file when it is compared.
  CxepLogMgr::Instance()->CloseLogs();
  std::ifstream log(paths[0]);
  std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "T\t 1 X::Y res: 3 0 Success\n");
}

TEST_F(LogMgrTest, RestartFileNamesTheLogFiles) {
  std::filesystem::create_directories(temp_.Path("logs"));
  // The folder as a JSON string: a Windows path's backslashes escaped.
  std::string logDir;
  for (char c : temp_.Path("logs/")) logDir += c == '\\' ? std::string("\\\\") : std::string(1, c);
  temp_.WriteText("xepRestartFile.json",
                  "{\"xepLogDir\": \"" + logDir + "\", \"xepLogTime\": \"T1\", \"xepLogIP\": \"10.0.0.7\"}");
  zftest::Captured c =
      Capture([&] { EXPECT_EQ(CxepLogMgr::Instance()->OpenLog("ZentraFwConfig.json", nullptr), 0); });
  EXPECT_EQ(c.out, "Restart.\n");
  EXPECT_TRUE(CxepLogMgr::Instance()->RestartPending());
  std::vector<std::string> paths = CxepLogMgr::Instance()->LogFilePaths();
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[0], temp_.Path("logs/T1_10.0.0.7_log.txt"));
}

TEST_F(LogMgrTest, UnreadableRestartFile) {
  // A directory bearing the restart file's name counts as present. The restart flag is therefore
  // set before reading fails with 10, and that failure is logged as an OpenLog error record.
  std::filesystem::create_directories(temp_.Path("xepRestartFile.json"));  // exists, cannot be read as a file
  zftest::Captured c =
      Capture([&] { EXPECT_EQ(CxepLogMgr::Instance()->OpenLog("ZentraFwConfig.json", nullptr), 10); });
  EXPECT_TRUE(CxepLogMgr::Instance()->RestartPending());
  EXPECT_THAT(c.out, HasSubstr("Restart.\n"));
  EXPECT_THAT(c.out, HasSubstr("\t 370 CxepLogMgr::OpenLog res: 10 "));
}

TEST_F(LogMgrTest, RestartFileThatIsNoJsonObject) {
  // Text that does not parse as a JSON object makes OpenLog return 4, the errJSONParse code, which
  // is also logged as an error record.
  temp_.WriteText("xepRestartFile.json", "not json");
  zftest::Captured c =
      Capture([&] { EXPECT_EQ(CxepLogMgr::Instance()->OpenLog("ZentraFwConfig.json", nullptr), 4); });
  EXPECT_THAT(c.out, HasSubstr("CxepLogMgr::OpenLog res: 4 "));
}

TEST_F(LogMgrTest, EmptyLogDirectoryText) {
  // An executable path with no directory part leaves the log folder text empty. OpenLog then fails
  // with 10 from a different error site than the unreadable restart file.
  platform::SetExecutablePathOverride("zentrafw");  // no directory part
  zftest::Captured c =
      Capture([&] { EXPECT_EQ(CxepLogMgr::Instance()->OpenLog("ZentraFwConfig.json", nullptr), 10); });
  EXPECT_THAT(c.out, HasSubstr("\t 421 CxepLogMgr::OpenLog res: 10 "));
}

}  // namespace

namespace {

// The restart file's reader on its own: the three texts, "" for a missing
// or non-text field, and code 4 for anything but a JSON object.
struct RestartCase {
  const char* content;
  int code;
  RestartRecord record;
};

class RestartFileTest : public testing::TestWithParam<RestartCase> {};

TEST_P(RestartFileTest, ReadsTheThreeTexts) {
  const RestartCase& k = GetParam();
  // The "before" values show whether the parser wrote the record. A parsed object overwrites all
  // three fields, while a parse failure leaves them untouched.
  RestartRecord record{"before", "before", "before"};
  EXPECT_EQ(ParseRestartFile(k.content, &record), k.code);
  EXPECT_EQ(record.logDirectory, k.record.logDirectory);
  EXPECT_EQ(record.logTime, k.record.logTime);
  EXPECT_EQ(record.logAddress, k.record.logAddress);
}

// The cases are all three strings present, then a number, a null and a missing key that each give
// "", then an array that parses but is not an object, and finally empty text.
INSTANTIATE_TEST_SUITE_P(
    Contents, RestartFileTest,
    testing::Values(RestartCase{R"({"xepLogDir":"D/","xepLogTime":"T1","xepLogIP":"1.2.3.4"})",
                                0,
                                {"D/", "T1", "1.2.3.4"}},
                    RestartCase{R"({"xepLogDir":5,"xepLogIP":null})", 0, {"", "", ""}},
                    RestartCase{R"(["xepLogDir"])", 4, {"before", "before", "before"}},
                    RestartCase{"", 4, {"before", "before", "before"}}));

}  // namespace
